#include "base/JSONScan.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/ByteSearch.h"
#include "base/pvx_json.h"
#include "base/pvx_json_reader.h"

namespace quarn {

namespace {

constexpr size_t cNowhere = std::string_view::npos;

inline char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// Whether `what` (of lower-case letters) stands at `at` in `text`, ASCII case ignored.
inline bool SameFolded(std::string_view text, size_t at, std::string_view what) {
  if (text.size() - at < what.size()) return false;
  for (size_t k = 0; k < what.size(); ++k)
    if (FoldCase(text[at + k]) != what[k]) return false;
  return true;
}

// The first place at or after `pos` and before `limit` where a name that begins with
// `prefix` (of at least two lower-case letters, ASCII case ignored) may stand: where `prefix`
// stands, case ignored, or an escape of an ASCII letter ("\\u00" and a digit from 4 to 7);
// cNowhere when none. Only what lies before `limit` is matched. One pass over the text, the
// places tried by their first and last characters (bytesearch, with the wider vectors where
// the processor has them).
size_t FindNameOrEscape(std::string_view text, size_t pos, size_t limit, std::string_view prefix) {
  const char* const p = text.data();
  const size_t n = text.size();
  auto escapeAt = [&](size_t at) {
    return p[at] == '\\' && at + 4 < n && p[at + 1] == 'u' && p[at + 2] == '0' && p[at + 3] == '0' && p[at + 4] >= '4' &&
           p[at + 4] <= '7';
  };
  const std::array<bytesearch::TWordEnds, 2> ends{bytesearch::TWordEnds{prefix.front(), prefix.back(), prefix.size() - 1, true},
                                                  bytesearch::TWordEnds{'\\', 'u', 1}};
  return bytesearch::FindWordWide(ends, p, pos, limit, [&](size_t at) { return escapeAt(at) || SameFolded(text, at, prefix); });
}

// The last such place at or after `pos` (cNowhere when none): the text is searched from its
// end back, a block at a time, so that a place near the end is found at once.
size_t FindLastNameOrEscape(std::string_view text, size_t pos, std::string_view prefix) {
  constexpr size_t cBlock = 16384;
  // A place in a block is matched on the bytes after it up to the length of what is looked
  // for ("\\u00" and a digit, or the prefix).
  const size_t reach = std::max<size_t>(prefix.size(), 5);
  const size_t n = text.size();
  auto find = [&](size_t from, size_t limit) { return FindNameOrEscape(text, from, limit, prefix); };
  for (size_t hi = n; hi > pos;) {
    const size_t lo = hi - pos > cBlock ? hi - cBlock : pos;
    const size_t limit = std::min(n, hi + reach);
    size_t last = cNowhere;
    for (size_t at = find(lo, limit); at != cNowhere && at < hi; at = find(at + 1, limit))
      last = at;
    if (last != cNowhere) return last;
    hi = lo;
  }
  return cNowhere;
}

}  // namespace

size_t jsonreader::PlainRunLength(const char* AText, size_t ALength) {
  return bytesearch::FindInWide<kStringStops>(AText, 0, ALength);
}

TJSONScan::TJSONScan(std::string_view AText) : FText(AText) {
  if (FText.starts_with("\xEF\xBB\xBF")) FText.remove_prefix(3);
}

// The reader's events as tokens. A name is given once the reader is past its ":" (at the
// event after it, or at the end of the walk when the value after it breaks the grammar),
// so that a name without its ":" gives jtBad in its place.
struct TJSONScanHandler {
  using TToken = TJSONScan::TToken;
  TJSONScan& Scan;
  const jsonreader::TViewStream& Stream;
  void* Visitor;
  bool (*Visit)(void*, TToken);
  // Why the reader was stopped: the visitor (at Stopped) or the nesting bound.
  bool VisitorStopped = false;
  TToken Stopped = TJSONScan::jtEnd;
  // A name read, not yet given.
  bool NamePending = false;
  size_t NameStart = 0;

  bool Give(TToken AToken, size_t AStart, size_t AEnd) {
    Scan.FToken = AToken;
    Scan.FStart = AStart;
    Scan.FEnd = AEnd;
    if (Visit(Visitor, AToken)) return true;
    VisitorStopped = true;
    Stopped = AToken;
    return false;
  }
  bool GivePendingName() {
    if (!NamePending) return true;
    NamePending = false;
    return Give(TJSONScan::jtName, NameStart, std::string_view::npos);
  }
  // A token that ends where the reader stands, `ALength` long.
  bool GiveHere(TToken AToken, size_t ALength) {
    if (!GivePendingName()) return false;
    const size_t end = Stream.Tell();
    return Give(AToken, end - ALength, end);
  }
  // A bracket: the reader takes it after its event.
  bool GiveBracket(TToken AToken) {
    if (!GivePendingName()) return false;
    const size_t start = Stream.Tell();
    return Give(AToken, start, start + 1);
  }
  // A string read in place: from its opening quote, where the reader's stream stands at
  // its event; where it ends is found when it is asked for (see TJSONScan::Raw).
  size_t StringStart() const { return Stream.Tell(); }

  bool Null() { return GiveHere(TJSONScan::jtLiteral, 4); }
  bool Bool(bool b) { return GiveHere(TJSONScan::jtLiteral, b ? 4 : 5); }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    if (!GivePendingName()) return false;
    const size_t start = static_cast<size_t>(s - Scan.FText.data());
    return Give(TJSONScan::jtNumber, start, start + len);
  }
  // Not called: every number comes through RawNumber.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (!GivePendingName()) return false;
    return Give(TJSONScan::jtString, StringStart(), std::string_view::npos);
  }
  bool Key(const char*, rapidjson::SizeType, bool) {
    NameStart = StringStart();
    NamePending = true;
    return true;
  }
  bool Open(TToken AToken) {
    if (!GivePendingName()) return false;
    // Deeper than the parser reads: the text is no JSON value.
    if (Scan.FDepth >= cMaxJSONNestingDepth) return false;
    ++Scan.FDepth;
    return GiveBracket(AToken);
  }
  bool Close(TToken AToken) {
    --Scan.FDepth;
    return GiveBracket(AToken);
  }
  bool StartObject() { return Open(TJSONScan::jtObject); }
  bool StartArray() { return Open(TJSONScan::jtList); }
  bool EndObject(rapidjson::SizeType) { return Close(TJSONScan::jtObjectEnd); }
  bool EndArray(rapidjson::SizeType) { return Close(TJSONScan::jtListEnd); }
};

TJSONScan::TToken TJSONScan::WalkBy(void* AVisitor, bool (*AVisit)(void*, TToken)) {
  FDepth = 0;
  FLooked = false;
  FCandidate = cNowhere;
  jsonreader::TViewStream stream(FText);
  TJSONScanHandler handler{*this, stream, AVisitor, AVisit};
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<jsonreader::kReadFlags>(stream, handler);
  if (!result.IsError()) return jtEnd;
  if (handler.VisitorStopped) return handler.Stopped;
  // A name whose ":" was read is given before the place that breaks the grammar after it.
  if (handler.NamePending && result.Code() != rapidjson::kParseErrorObjectMissColon && !handler.GivePendingName())
    return handler.Stopped;
  FToken = jtBad;
  FStart = FEnd = 0;
  return jtBad;
}

std::string_view TJSONScan::Raw() const {
  if (FEnd == std::string_view::npos) {
    // A string the reader has read whole: it ends at the first quote after its opening one
    // that no backslash escapes (one after an odd run of them).
    const char* const p = FText.data();
    size_t at = FStart + 1;
    for (;;) {
      const void* q = std::memchr(p + at, '"', FText.size() - at);
      if (!q) {
        FEnd = FText.size();
        break;
      }
      const size_t quote = static_cast<size_t>(static_cast<const char*>(q) - p);
      size_t run = quote;
      while (run > FStart + 1 && p[run - 1] == '\\') --run;
      if ((quote - run) % 2 == 0) {
        FEnd = quote + 1;
        break;
      }
      at = quote + 1;
    }
  }
  return FText.substr(FStart, FEnd - FStart);
}

bool TJSONScan::LookFor(std::initializer_list<std::string_view> ANames) const {
  const size_t pos = FStart;
  // What the names begin with alike, as lower-case letters: the names are looked for by it.
  std::string prefix;
  for (std::string_view name : ANames) {
    if (name.size() < 2) return false;
    if (prefix.empty() && name.data() == ANames.begin()->data()) prefix.assign(name);
    size_t k = 0;
    while (k < prefix.size() && k < name.size() && FoldCase(prefix[k]) == FoldCase(name[k])) ++k;
    prefix.resize(k);
  }
  for (char& c : prefix) {
    if (FoldCase(c) < 'a' || FoldCase(c) > 'z') return false;
    c = FoldCase(c);
  }
  if (prefix.size() < 2) return false;
  FLooked = true;
  FCandidate = FindLastNameOrEscape(FText, pos, prefix);
  return FCandidate == cNowhere;
}

bool TJSONScan::Text(std::string& AText) const {
  AText.clear();
  if (FToken != jtName && FToken != jtString) return false;
  const std::string_view raw = Raw();
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    AText = inner;
    return true;
  }
  // Escapes are resolved by the parser, on the literal alone.
  const std::unique_ptr<TJSONValue> value = JSON::ParseValue(raw);
  if (!value || value->Kind() != TJSONKind::jsString) return false;
  AText = JSONValueToString(value.get());
  return true;
}

}  // namespace quarn
