// The one reader of JSON text, for the parser (pvx_json.cpp) and the walk that looks into a
// body before it is parsed (JSONScan.cpp): RapidJSON's SAX reader with the flags below, on
// the streams below, so that both read the same grammar and find the end of the characters a
// string takes as they stand the same way (PlainRun): a raw control character (0x00 to 0x1F)
// in a string fails both, wherever it stands. (The reader's own vector scan of its in-place
// stream misses the bytes 0x1A to 0x1F past a string's first sixteen bytes: it is not used.)
// Internal to those units.
#pragma once

#include <rapidjson/reader.h>

#include <cstddef>
#include <cstring>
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

// The same one byte at a time: what PlainRunLength answers (the tests hold it to it).
inline size_t PlainRunLengthPortable(const char* AText, size_t ALength) {
  for (size_t i = 0; i < ALength; ++i)
    if (AText[i] == '"' || AText[i] == '\\' || static_cast<unsigned char>(AText[i]) < 0x20) return i;
  return ALength;
}

// What ends a run of a string's characters: '"', '\\' and the control characters.
inline constexpr bytesearch::TByteClass<3> kStringStops{{{'"', '"'}, {'\\', '\\'}, {0, 0x1F}}};

// PlainRunLength for the run at AText of at most ALength bytes: a short text by the byte
// search, the rest of a long one (past its first sixteen bytes) by the wider vectors.
inline size_t PlainRun(const char* AText, size_t ALength) {
  if (ALength < 64) return bytesearch::FindIn<kStringStops>(AText, 0, ALength);
  const size_t at = bytesearch::FindIn<kStringStops>(AText, 0, 16);
  return at < 16 ? at : 16 + PlainRunLength(AText + 16, ALength - 16);
}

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
  void TakePlainRun() { FPos += 1 + PlainRun(FPos + 1, static_cast<size_t>(FEnd - FPos - 1)); }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 1; }

 private:
  const char* FBegin;
  const char* FPos;
  const char* FEnd;
};

// The parser's copy of the text as the reader's input, read and decoded in place: a string
// is written over itself as its escapes are resolved (from PutBegin on). The zero byte at
// AEnd ends the text.
class TInsituStream {
 public:
  using Ch = char;
  TInsituStream(char* AText, const char* AEnd) : FHead(AText), FSrc(AText), FEnd(AEnd) {}
  Ch Peek() const { return *FSrc; }
  Ch Take() { return *FSrc++; }
  size_t Tell() const { return static_cast<size_t>(FSrc - FHead); }
  Ch* PutBegin() { return FDst = FSrc; }
  void Put(Ch c) { *FDst++ = c; }
  size_t PutEnd(Ch* ABegin) const { return static_cast<size_t>(FDst - ABegin); }
  void Flush() {}
  // In a string, at a character the reader takes as it stands: moves it and those after it
  // up to the next that the reader looks at, at once (they stay where they are until an
  // escape has shortened the string).
  void CopyPlainRun() {
    const size_t n = 1 + PlainRun(FSrc + 1, static_cast<size_t>(FEnd - FSrc - 1));
    if (FDst != FSrc) std::memmove(FDst, FSrc, n);
    FSrc += n;
    FDst += n;
  }

 private:
  char* FHead;
  char* FSrc;
  char* FDst = nullptr;
  const char* FEnd;
};

}  // namespace quarn::jsonreader

// The reader copies the streams where it reads strings and numbers (a few pointers).
template <>
struct rapidjson::StreamTraits<quarn::jsonreader::TViewStream> {
  enum { copyOptimization = 1 };
};
template <>
struct rapidjson::StreamTraits<quarn::jsonreader::TInsituStream> {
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

// The same on the parser's copy: the run of such characters moved at once (see
// CopyPlainRun).
template <>
template <>
inline bool rapidjson::Transcoder<rapidjson::UTF8<>, rapidjson::UTF8<>>::Transcode(
    quarn::jsonreader::TInsituStream& is, quarn::jsonreader::TInsituStream&) {
  is.CopyPlainRun();
  return true;
}
