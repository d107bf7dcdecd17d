// A walk of JSON text token by token, without a tree and without a copy of the text: for
// looking at a few members of a large document before it is parsed (pvx_json.h parses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// Reads the first JSON value of a text (after an optional UTF-8 byte-order mark), as the
// parser does: what follows the value is not read. Every token is checked against the
// grammar where it stands (the order of names, values, ":" and ",", the forms of strings,
// numbers and literals); the first that breaks it, and the end of the text inside the
// value, give jtBad, as does nesting deeper than cMaxJSONNestingDepth. The walk reads only as
// far as the token asked for, so it costs the part of the text read and no memory beyond
// the open containers. Escapes in strings are checked only by Text.
class TJSONScan {
 public:
  enum TToken : uint8_t {
    jtObject,     // "{"
    jtObjectEnd,  // "}"
    jtList,       // "["
    jtListEnd,    // "]"
    jtName,       // a member's name (its ":" is read with it)
    jtString,     // a string value
    jtNumber,     // a number
    jtLiteral,    // true, false or null
    jtEnd,        // the value is complete
    jtBad         // the text is no JSON value: the walk ends
  };

  explicit TJSONScan(std::string_view AText);

  TToken Next();
  // The token read last as it stands in the text (a string or name with its quotes).
  std::string_view Raw() const { return FRaw; }
  // The containers open after the token read last (a member's name is inside its object).
  size_t Depth() const { return FOpen.size(); }
  // The text of a name or string token, its escapes resolved as the parser resolves them;
  // false when they do not read.
  bool Text(std::string& AText) const;

 private:
  TToken Bad() { return FToken = jtBad; }
  TToken Token(TToken AToken, size_t AEnd);
  // After a value: what may follow it in its container.
  void ValueDone();
  // The end of the string whose quote is at FPos (past its closing quote); npos when it
  // is cut short or holds a control character.
  size_t StringEnd() const;
  size_t NumberEnd() const;

  std::string_view FText;
  size_t FPos = 0;
  std::string_view FRaw;
  TToken FToken = jtEnd;
  // What may come next.
  enum TExpect : uint8_t { exValue, exFirstValue, exFirstName, exName, exAfterValue, exDone } FExpect = exValue;
  std::vector<bool> FOpen;  // per open container: an object (true) or a list
};

// The deepest nesting a JSON text may have: the parser (base/pvx_json) refuses deeper text as
// unparsable, and TJSONScan gives jtBad for it.
inline constexpr size_t cMaxJSONNestingDepth = 512;

}  // namespace quarn
