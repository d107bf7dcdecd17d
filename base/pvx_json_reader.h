// The one reader of JSON text, for the parser (pvx_json.cpp) and the walk that looks into a
// body before it is parsed (JSONScan.cpp): RapidJSON's SAX reader with the flags below, so
// that both read the same grammar. Internal to those units.
#pragma once

#include <rapidjson/reader.h>

#include <cstddef>
#include <string_view>

#include "base/ByteSearch.h"

namespace quarn::jsonreader {

// Strings carry the system's 8-bit text, so bytes are not checked as UTF-8. The first value
// is read and what follows it is not. The iterative reader keeps deep nesting off the call
// stack. The reader checks each number against the JSON grammar and hands over its text.
// Strings and numbers are read in place: the parser reads a copy of the text it decodes
// into; the walk reads the text itself through TViewStream, which writes nothing.
constexpr unsigned kReadFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag;

// The length of the run of characters at AText that a string takes as they stand (up to the
// first '"', '\\' or control character; ALength when none), with the widest vectors the
// processor has (JSONScan.cpp).
size_t PlainRunLength(const char* AText, size_t ALength);

// A view of text as the reader's input, read in place without being written: a string's
// events carry its text as it stands (escapes not resolved), from after its opening quote,
// and no length. The end of the view, or a NUL byte, ends the text (as the zero byte after
// the parser's copy does). The reader reads strings and numbers on a copy of the stream
// and updates the one it was given after their events: a string's event finds that one at
// the string's opening quote.
class TViewStream {
 public:
  using Ch = char;
  explicit TViewStream(std::string_view AText)
      : FBegin(AText.data()), FPos(AText.data()), FEnd(AText.data() + AText.size()) {}
  Ch Peek() const { return FPos != FEnd ? *FPos : '\0'; }
  // The reader takes only what it peeked at: never past the end.
  Ch Take() { return *FPos++; }
  size_t Tell() const { return static_cast<size_t>(FPos - FBegin); }
  Ch* PutBegin() { return const_cast<Ch*>(FPos); }
  // In a string, at a character the reader takes as it stands: takes it and those after it
  // up to the next that the reader looks at ('"', '\\' or a control character), by the
  // byte search. (The reader decodes such a run one character at a time, writing each;
  // here nothing is written.)
  // A long run (a file's text) is searched on by PlainRunLength.
  void TakePlainRun() {
    const size_t n = static_cast<size_t>(FEnd - FPos - 1);
    if (n < 64) {
      FPos += 1 + bytesearch::FindIn<kStringStops>(FPos + 1, 0, n);
      return;
    }
    size_t at = bytesearch::FindIn<kStringStops>(FPos + 1, 0, 16);
    if (at == 16) at += PlainRunLength(FPos + 17, n - 16);
    FPos += 1 + at;
  }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 1; }

 private:
  static constexpr bytesearch::TByteClass<3> kStringStops{{{'"', '"'}, {'\\', '\\'}, {0, 0x1F}}};
  const char* FBegin;
  const char* FPos;
  const char* FEnd;
};

}  // namespace quarn::jsonreader

// The reader copies the stream where it reads strings and numbers (three pointers).
template <>
struct rapidjson::StreamTraits<quarn::jsonreader::TViewStream> {
  enum { copyOptimization = 1 };
};

// The reader's step over a character of a string that it takes as it stands, on the view:
// the run of such characters at once (see TakePlainRun).
template <>
template <>
inline bool rapidjson::Transcoder<rapidjson::UTF8<>, rapidjson::UTF8<>>::Transcode(quarn::jsonreader::TViewStream& is,
                                                                                  quarn::jsonreader::TViewStream&) {
  is.TakePlainRun();
  return true;
}
