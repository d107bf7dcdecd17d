// The walk of XML text by its tags, by the steps of the parser's tokenizer and without a
// tree: for looking at a few elements of a large document before it is parsed (SystemXML.h
// parses). Its code is beside the parser's, in SystemXMLParser.cpp.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/SystemXML.h"

namespace quarn {

// A walk of the tags of XML text in document order, over the tokens of the parser's
// tokenizer (TXMLTokenizer) and without a tree: what the parse would take as an element is
// met here as its start and end tags, and nothing else is (comments, CDATA sections,
// processing instructions and quoted attribute values are the tokenizer's, stepped over as
// the parser steps over them).
// The walk ends at the end of the text and where the parse would fail: a tag cut short or
// malformed, an end tag that does not close the open element, more than
// cMaxXMLNestingDepth open elements. Elements after the first outermost one are walked too.
// Each step reads only as far as its tag, so a walk that stops early has read only that
// far; a tag costs no allocation of its own (names are views of the text).
class TXMLElementScan {
 public:
  explicit TXMLElementScan(std::string_view AText);

  // The next start or end tag; false when the walk has ended.
  bool Next();
  // The next start tag whose name without its prefix is one of ALocalNames, walked to as
  // Next walks; false when the walk ends first. The walk ends too as soon as none of the
  // names stands anywhere in the rest of the text (no such tag can follow).
  bool NextStartTag(std::initializer_list<std::string_view> ALocalNames);
  // The tag read last: an end tag, or a start tag ("/>" closes an empty one).
  bool IsEnd() const { return FEnd; }
  bool IsEmpty() const { return FEmpty; }
  // The element's name as it stands, and without its prefix.
  std::string_view Name() const { return FName; }
  std::string_view LocalName() const;
  // The elements open around the tag's element (0 for an outermost one).
  int Depth() const { return FDepth; }
  // Called after a start tag that is not empty: the element's text when nothing but text
  // (or nothing) is in it before its end tag, unescaped, into AText; false when anything
  // else is, or the text is longer than AMaxBytes in the source. What was read stays read.
  bool ReadText(size_t AMaxBytes, std::string& AText);

 private:
  // The next token: the one held back (read by ReadText), or the tokenizer's next.
  TXMLTokenKind Step();
  // Where the walk stands in the text: after the token read last.
  size_t Position() const;
  // The tag whose "<" (or "</") was read last, up to its end; false where the parse would
  // fail.
  bool ReadStartTag();
  bool ReadEndTag();
  // Ends the walk: false.
  bool Ended();
  std::string_view FText;
  TXMLTokenizer FTokens;
  bool FHeld = false;  // the token read last is the walk's next
  // The start tag read last began an element the tokenizer read whole (ReadPlainElement):
  // its text, and whether its end tag is still to be given.
  bool FPlain = false;
  std::string_view FPlainText;
  bool FPlainEscaped = false;
  bool FEndPending = false;
  bool FEnded = false;
  std::vector<std::string_view> FOpen;  // the names of the open elements, innermost last
  std::string_view FName;
  int FDepth = 0;
  bool FEnd = false;
  bool FEmpty = false;
};

}  // namespace quarn
