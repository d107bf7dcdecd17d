/*
 * Converts between text and lists, numbers, versions, dates and charsets, with functions that keep
 * no state between calls. Parsers report through reference parameters and other functions build on
 * them: SetDelimitedText hands quoted items to ExtractQuotedStr and goes on from the position it
 * leaves, CompareVersionNumbers turns a failed ParseVersionNumber into an exception, and
 * CreateUniqueWorkFolder retries around GenerateRandomString. Inside this namespace a plain
 * TryStrToInt is the one that refuses negative numbers.
 */
#include "base/CommonUtils.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/SystemDigest.h"
#include "base/SystemSerialiser.h"

namespace quarn {
namespace CommonUtils {

namespace {

// Tabs and control characters count as blank too. Without the cast, a UTF-8 byte such as 0xC3
// would be negative where char is signed, and so pass as blank.
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Delimited text and name=value lists

std::string ExtractQuotedStr(std::string_view text, size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return std::string();
  std::string item;
  size_t p = pos + 1;
  while (p < text.size()) {
    if (text[p] == '"') {
      // A quote followed by another is data: both are consumed and one is kept. A quote followed
      // by anything else, or by the end, closes the item.
      if (p + 1 < text.size() && text[p + 1] == '"') {
        item += '"';
        p += 2;
        continue;
      }
      pos = p + 1;  // after the closing quote
      return item;
    }
    item += text[p++];
  }
  // The text ended before the closing quote.
  pos = text.size();
  return std::string();
}

// Here pos starts at 0, so after the scan it equals the number of characters P has to move. A null
// P gives an empty result and stays null.
std::string ExtractQuotedStr(const char*& P) {
  if (P == nullptr) return std::string();
  std::string_view text(P);
  size_t pos = 0;
  std::string result = ExtractQuotedStr(text, pos);
  P += pos;
  return result;
}

// Strings is cleared before Value is read, so Value must not point into one of its items.
void SetDelimitedText(TStringList& Strings, std::string_view Value, char Separator) {
  Strings.BeginUpdate();
  Strings.Clear();
  size_t p = 0;
  const size_t n = Value.size();
  while (p < n && IsBlank(Value[p])) ++p;
  // Each pass takes one item, then at most one separator. An empty item, as between the commas of
  // "b,,c", leaves p on the separator, which is consumed below, so the loop still moves on.
  while (p < n) {
    if (Value[p] == '"') {
      Strings.Add(ExtractQuotedStr(Value, p));
    } else {
      size_t end = Value.find(Separator, p);
      if (end == std::string_view::npos) end = n;
      Strings.Add(std::string(Value.substr(p, end - p)));
      p = end;
    }
    if (p < n && Value[p] == Separator) {
      // A separator at the very end stands for one more, empty item.
      if (p + 1 == n) Strings.Add(std::string());
      // Blanks are skipped only after the test for a final separator, so "a, " yields just "a",
      // while "a," yields "a" and an empty item.
      ++p;
      while (p < n && IsBlank(Value[p])) ++p;
    }
  }
  Strings.EndUpdate();
}

void ConvertToStringList(std::string_view AValues, TStringList& AList) {
  std::string_view rest = AValues;
  for (;;) {
    size_t bar = rest.find('|');
    if (bar == std::string_view::npos) break;
    AList.Add(std::string(rest.substr(0, bar)));
    rest.remove_prefix(bar + 1);
  }
  if (!rest.empty()) AList.Add(std::string(rest));
}

std::string ConvertFromStringList(const TStringList& AList) {
  std::string result;
  for (const auto& item : AList) {
    // The test looks at the text joined so far, not at the item's index, so leading empty entries
    // vanish and do not come back through ConvertToStringList.
    if (!result.empty()) result += '|';
    result += item.Text;
  }
  return result;
}

std::unique_ptr<TStringList> CreateUniqueSortedStringList() {
  auto list = std::make_unique<TStringList>();
  list->SetSorted(true);
  list->SetDuplicates(TDuplicates::dupIgnore);
  return list;
}

// ---------------------------------------------------------------------------------------
// Lists of quoted values

void AppendListItem(std::string& AList, std::string_view AQuoted) {
  if (!AList.empty()) AList += ", ";
  AList += AQuoted;
}

// ---------------------------------------------------------------------------------------
// Numbers, comparisons and versions

bool TryStrToInt(std::string_view AStr, int& N) {
  int value;
  // The qualifier picks the runtime's function; without it the call would find this one and
  // recurse. A negative value is still stored: "-5" leaves -5 in N and returns false.
  N = quarn::TryStrToInt(AStr, value) ? value : -1;
  return N >= 0;
}

int Min(int A, int B) { return A < B ? A : B; }

int CompareIntegers(int A, int B) { return A > B ? 1 : (A < B ? -1 : 0); }

bool ParseVersionNumber(std::string_view AStr, int& AMajor, int& AMinor, int& ARevision) {
  AMajor = 0;
  AMinor = 0;
  ARevision = 0;
  size_t dot = AStr.find('.');
  if (dot == std::string_view::npos) return false;
  if (!TryStrToInt(AStr.substr(0, dot), AMajor)) return false;
  std::string_view rest = AStr.substr(dot + 1);
  size_t dot2 = rest.find('.');
  if (dot2 == std::string_view::npos) return TryStrToInt(rest, AMinor);
  return TryStrToInt(rest.substr(0, dot2), AMinor) && TryStrToInt(rest.substr(dot2 + 1), ARevision);
}

int CompareVersionNumbers(std::string_view AVersionNumberA, std::string_view AVersionNumberB) {
  int a[3], b[3];
  if (!ParseVersionNumber(AVersionNumberA, a[0], a[1], a[2]))
    throw Exception("Invalid version number: " + std::string(AVersionNumberA));
  if (!ParseVersionNumber(AVersionNumberB, b[0], b[1], b[2]))
    throw Exception("Invalid version number: " + std::string(AVersionNumberB));
  // Parts compare as numbers, so "1.10" is above "1.9". A revision left out is 0, which makes
  // "2.0" equal to "2.0.0".
  for (int i = 0; i < 3; ++i) {
    int c = CompareIntegers(a[i], b[i]);
    if (c != 0) return c;
  }
  return 0;
}

void ParseAPIVersion(std::string_view Value, TAPIVersion& aVersion) {
  aVersion = TAPIVersion{1, 0, 0};
  if (Value.empty()) return;
  TStringList pieces;
  pieces.Delimiter = '.';
  pieces.QuoteChar = '"';
  pieces.StrictDelimiter = false;
  pieces.SetDelimitedText(Value);
  // An empty piece keeps the default set above: ".9" gives 1, 9, 0. Pieces after the third are not
  // read.
  int* fields[3] = {&aVersion.Major, &aVersion.Minor, &aVersion.Internal};
  for (int i = 0; i < 3 && i < pieces.Count(); ++i)
    if (!pieces[i].empty()) *fields[i] = StrToInt(pieces[i]);
}

std::string GenerateRandomString(int ALength) {
  if (ALength <= 0) return std::string();
  std::string result = RandomBytes(static_cast<size_t>(ALength));
  // The alphabet has 32 characters: the low five bits of a uniform byte pick one uniformly.
  for (auto& c : result) c = cRandomStringAlphabet[static_cast<unsigned char>(c) & 31u];
  return result;
}

std::string CreateUniqueWorkFolder(std::string_view parent, std::string_view prefix, int length) {
  constexpr int cAttempts = 100;
  std::string base(parent);
  if (!base.empty() && base.back() != '/') base += '/';
  base.append(prefix);
  int err = EEXIST;
  std::string path;
  for (int attempt = 0; attempt < cAttempts; ++attempt) {
    path = base + GenerateRandomString(length);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    err = errno;
    // Only a taken name or an interrupted call is worth another draw; other errors, such as a
    // missing parent, end the loop at once.
    if (err != EEXIST && err != EINTR) break;
  }
  char buf[256] = {0};
  // Relies on the GNU form of strerror_r, which returns the text and may leave buf unused; the
  // POSIX form returns an int.
  const char* text = strerror_r(err, buf, sizeof(buf));
  throw EInOutError("Cannot create work folder \"" + path + "\". " + text, err);
}

// ---------------------------------------------------------------------------------------
// Boolean columns

bool AdapterStringToBoolean(std::string_view S) { return SameText(S, "y") || SameText(S, "true") || S == "1"; }

std::string AdapterBooleanToString(bool B) { return B ? "1" : "0"; }

// ---------------------------------------------------------------------------------------
// Dates

int64_t DateTimeToUnixTimestamp(TDateTime ADateTime) {
  double seconds = (ADateTime - cUnixStartDate) * 86400.0;
  double whole = std::floor(seconds);
  double fraction = seconds - whole;
  // A tie goes up only from an odd number: 337.5 becomes 338, 1012.5 stays 1012. As floor rounds
  // downwards, -337.5 has whole -338 and fraction 0.5, and stays -338.
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
  return static_cast<int64_t>(whole);
}

bool IsZeroDateTime(TDateTime ADateTime) { return ADateTime <= 1.0; }

std::string NotZeroDateTimeToStr(TDateTime AValue) {
  return IsZeroDateTime(AValue) ? std::string() : DateTimeToStr(AValue, 0);
}

// ---------------------------------------------------------------------------------------
// Charsets and HTML

std::string BrowserCharSetToDatabaseCharSet(std::string_view BrowserCharSet) {
  static constexpr std::pair<std::string_view, std::string_view> cTable[] = {
      {"utf-8", "UTF8"},
      {"iso-8859-1", "ISO8859_1"},
      {"windows-1251", "WIN1251"},
      {"windows-1252", "WIN1252"},
  };
  for (const auto& [browser, database] : cTable)
    if (SameText(BrowserCharSet, browser)) return std::string(database);
  return std::string();
}

std::string ChangeEncoding(std::string_view S, std::string_view FromCharset, std::string_view ToCharset) {
  // Equal names skip the decoding, so bytes that are invalid in that charset pass through as they
  // are.
  if (SameText(FromCharset, ToCharset)) return std::string(S);
  return WideStringToAnsiString(AnsiStringToWideString(S, FromCharset, false), ToCharset);
}

std::string ReplaceLineBreaksWithBR(std::string_view AString) {
  std::string result;
  result.reserve(AString.size() + AString.size() / 8);
  for (size_t i = 0; i < AString.size(); ++i) {
    char c = AString[i];
    if (c == '\r') {
      // Swallows the LF of a CR LF pair so that the pair gives one break. LF CR is no pair and
      // gives two.
      if (i + 1 < AString.size() && AString[i + 1] == '\n') ++i;
      result += "<br>";
    } else if (c == '\n') {
      result += "<br>";
    } else {
      result += c;
    }
  }
  return result;
}
}  // namespace CommonUtils
}  // namespace quarn
