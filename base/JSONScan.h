// A walk of JSON text token by token, without a tree and without a copy of the text: for
// looking at a few members of a large document before it is parsed (pvx_json.h parses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/ParseBudget.h"

namespace quarn {

// Reads the first JSON value of a text (after an optional UTF-8 byte-order mark) with the
// parser's own reader (base/pvx_json_reader.h), by its events: what follows the value is not
// read, and the text is checked as the parser checks it. The first place that breaks the
// grammar (a misplaced token, a malformed string, escape, number or literal, the end of the
// text inside the value, nesting deeper than cMaxJSONNestingDepth) gives jtBad and ends the
// walk. A walk reads only as far as its visitor asks, so it costs the part of the text read
// and no memory beyond the reader's record of the open containers.
class TJSONScan {
 public:
  enum TToken : uint8_t {
    jtObject,     // "{"
    jtObjectEnd,  // "}"
    jtList,       // "["
    jtListEnd,    // "]"
    jtName,       // a member's name (given once its ":" is read)
    jtString,     // a string value
    jtNumber,     // a number
    jtLiteral,    // true, false or null
    jtEnd,        // the value is complete
    jtBad         // the text is no JSON value: the walk ends
  };

  explicit TJSONScan(std::string_view AText);

  // Gives each token in order to AVisit (a callable taking the token and answering whether
  // to go on; Raw, Depth and Text tell about the token while it runs) until it answers
  // false. The answer: the token it stopped at, jtEnd when the value is complete, jtBad
  // where the text is no JSON value (no token after that place is given).
  template <class F>
  TToken Walk(F&& AVisit) {
    return WalkBy(&AVisit, [](void* f, TToken t) -> bool { return (*static_cast<std::remove_reference_t<F>*>(f))(t); });
  }
  // The token given last as it stands in the text (a string or name with its quotes).
  std::string_view Raw() const;
  // The containers open after the token given last (a member's name is inside its object).
  size_t Depth() const { return FDepth; }
  // The text of a name or string token, its escapes resolved as the parser resolves them.
  bool Text(std::string& AText) const;
  // No name that equals one of ANames (ASCII names of two letters or more alike at their
  // start; ASCII case ignored, after its escapes are resolved) can stand after the token
  // given last: what they begin with alike does not stand in the rest of the text, case
  // ignored, and no escape of an ASCII letter does. A walk for such a name stops there.
  // Near the start of the text it answers false without looking: the name looked for mostly
  // stands there, and the search would cost more than the walk. The rest of the text is
  // looked at once in a walk, from its end back to the last place where such a name may
  // stand: so a name late in the text costs the walk no second pass over what comes before
  // it. A walk asks for the same names each time.
  bool NoneCanFollow(std::initializer_list<std::string_view> ANames) const {
    if (FLooked) return FCandidate == std::string_view::npos || FCandidate < FStart;
    if (FStart < cScanLookFromBytes) return false;
    return LookFor(ANames);
  }

 private:
  friend struct TJSONScanHandler;
  TToken WalkBy(void* AVisitor, bool (*AVisit)(void*, TToken));
  // NoneCanFollow's one look at the rest of the text, from the token given last.
  bool LookFor(std::initializer_list<std::string_view> ANames) const;

  std::string_view FText;
  // The token given last: where it stands (the end of a name or string is found when it is
  // first asked for: npos until then).
  TToken FToken = jtEnd;
  size_t FStart = 0;
  mutable size_t FEnd = 0;
  size_t FDepth = 0;
  // Whether NoneCanFollow looked at the rest of the text, and the last place there where one
  // of the names (or an escape) may stand (npos: none).
  mutable bool FLooked = false;
  mutable size_t FCandidate = std::string_view::npos;
};

// The deepest nesting a JSON text may have: the parser (base/pvx_json) refuses deeper text as
// unparsable, and TJSONScan gives jtBad for it.
inline constexpr size_t cMaxJSONNestingDepth = 512;

}  // namespace quarn
