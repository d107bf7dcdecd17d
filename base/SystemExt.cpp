// Runtime extensions: text, numbers, dates, paths and character sets.
#include "base/SystemExt.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <iconv.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/SystemExtHelpers.h"

namespace quarn {

// =======================================================================================
// Exceptions

std::string ExceptionClassName(const std::exception& e) {
  // The pointer form of dynamic_cast gives null for a foreign exception instead of throwing, so
  // the code falls through to the type name.
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the deleter must be std::free and not
  // delete. The return below copies the text into a std::string before the buffer is released.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                  std::free);
  if (status == 0 && demangled) return demangled.get();
  // When demangling fails, the caller still gets a usable name in its raw form.
  return mangled;
}


namespace {

// ---------------------------------------------------------------------------------------
// UTF-8 code points. DecodeOne reads one well-formed character (DecodeUtf8) and answers
// its length, or 0 when the bytes at `i` do not start one.

inline int DecodeOne(std::string_view s, size_t i, char32_t& cp) {
  const TUtf8Char ch = DecodeUtf8(s, i);
  cp = ch.CodePoint;
  return ch.Valid ? static_cast<int>(ch.Length) : 0;
}

// Writes the UTF-8 bytes of `cp` at `p` (room for four) and moves `p` past them.
inline void PutUtf8(char*& p, char32_t cp) {
  // The four ranges match the 7, 11, 16 and 21 payload bits of one to four bytes. U+00E9 takes the
  // second: 0xC0 | 3 gives 0xC3, and 0x80 | 0x29 gives 0xA9. There is no range check, so an
  // invalid code point is written with the same layout.
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Lenient decoding for case mapping and comparison: a byte that does not start a
// well-formed sequence stands for itself.
inline int DecodeLenient(std::string_view s, size_t i, char32_t& cp) {
  int n = DecodeOne(s, i, cp);
  if (n == 0) {
    // The stray byte takes the code point of its own value, so 0xE9 counts as U+00E9 and folds
    // like that letter. Answering a length of 1 keeps the calling loops moving forward.
    cp = static_cast<unsigned char>(s[i]);
    n = 1;
  }
  return n;
}

// The C.UTF-8 locale for wide-character case mapping; created once, never freed.
locale_t Utf8Locale() {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls create one
  // locale. newlocale answers null when the system lacks C.UTF-8; the fold functions test for that
  // and use their Latin-1 rules.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Maps one code point to one code point, in three stages: ASCII without any locale, then the
// C.UTF-8 tables, then fixed Latin-1 rules. A letter whose upper case needs several characters
// therefore can't be expanded here.
char32_t FoldUpper(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(AsciiUpper(static_cast<char>(c)));
  if (locale_t loc = Utf8Locale()) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
  // Latin-1 letters when the locale is missing.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  // The upper-case form of U+00FF lies outside Latin-1, so the offset of 0x20 used above doesn't
  // apply. U+00F7 is left out of that range because it is the division sign.
  if (c == 0xFF) return 0x178;
  return c;
}

// The counterpart of FoldUpper. The comparison functions fold through it, so its result also
// decides the order of letters that differ beyond case.
char32_t FoldLower(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(AsciiLower(static_cast<char>(c)));
  if (locale_t loc = Utf8Locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
  // U+00C9 becomes U+00E9 this way. U+00D7 is excluded because it is the multiplication sign, and
  // U+00DF lies past the range since it is already lower case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c == 0x178) return 0xFF;
  return c;
}

// Beyond ASCII, a character counts as upper case when lower-casing changes it, so digits, signs
// and letters without case answer false.
bool IsUpperCp(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return FoldLower(c) != c;
}

}  // namespace

// Works through the text one character at a time and appends to a new string, because a mapped
// character may take a different number of bytes than the original. The reserved size is thus a
// first estimate and not a limit.
std::string MapLetterCase(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += upper ? AsciiUpper(static_cast<char>(b)) : AsciiLower(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp;
    int n = DecodeOne(s, i, cp);
    if (n == 0) {
      out += static_cast<char>(b);  // not UTF-8: left as it is
      ++i;
      continue;
    }
    AppendUtf8(out, upper ? FoldUpper(cp) : FoldLower(cp));
    i += static_cast<size_t>(n);
  }
  return out;
}

// =======================================================================================
// Format settings

const TFormatSettings& FormatSettings() {
  // Built on the first call and constant afterwards, so threads can read it without a lock.
  static const TFormatSettings settings;
  return settings;
}

// =======================================================================================
// Text

const char* const cMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int StrComp(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
  // compare() promises no more than a sign, so the result is brought to -1, 0 or 1.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int AnsiCompareText(std::string_view a, std::string_view b) {
  // The two positions advance separately, since equal letters may differ in byte length between
  // the texts, for instance a raw byte 0xE9 against the two-byte form of U+00E9.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca, cb;
    i += static_cast<size_t>(DecodeLenient(a, i, ca));
    j += static_cast<size_t>(DecodeLenient(b, j, cb));
    ca = FoldLower(ca);
    cb = FoldLower(cb);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // One text ran out with everything equal so far: the longer one sorts after the shorter, and 0
  // means both ended together.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

int AnsiCompareStr(std::string_view a, std::string_view b) {
  // Letters order as in a dictionary: first ignoring case, then lower case before upper
  // case at the first place where only the case differs.
  int folded = AnsiCompareText(a, b);
  // Case matters only as a tie-break: "a" against "B" is settled here as -1, although "B" has the
  // smaller byte.
  if (folded != 0) return folded;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca, cb;
    i += static_cast<size_t>(DecodeLenient(a, i, ca));
    j += static_cast<size_t>(DecodeLenient(b, j, cb));
    if (ca != cb) {
      // For "abc" against "aBc" the folded comparison gives 0; here "b" is not upper case and "B"
      // is, so the answer is -1.
      bool ua = IsUpperCp(ca), ub = IsUpperCp(cb);
      if (ua != ub) return ua ? 1 : -1;
      return ca < cb ? -1 : 1;
    }
  }
  // Reached when all decoded characters match. The bytes can still differ, as a stray byte 0xE9
  // and a well-formed U+00E9 decode alike, so the byte order decides and 0 is left for identical
  // texts.
  return StrComp(a, b);
}

// Answers a difference, not -1, 0 or 1: callers may rely on its sign alone. Bytes are widened
// through unsigned char so that those from 0x80 up sort after ASCII.
int CompareText(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = static_cast<unsigned char>(AsciiLower(a[i]));
    int cb = static_cast<unsigned char>(AsciiLower(b[i]));
    if (ca != cb) return ca - cb;
  }
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

bool SameText(std::string_view a, std::string_view b) {
  // ASCII folding keeps the byte count, so texts of different length can't be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool StartsText(std::string_view s, std::string_view prefix) {
  // An empty prefix matches every text.
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsText(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a longer suffix the unsigned subtraction would wrap round
  // and substr would throw.
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

bool StringsEqual(std::string_view a, std::string_view b) { return SameText(a, b); }

// Unlike the narrow overload, this one folds letters beyond ASCII too. It compares unit by unit,
// so both texts need the same number of UTF-16 units.
bool StringsEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t ca = a[i], cb = b[i];
    if (ca == cb) continue;
    // Half of a surrogate pair is no character and can't be folded, so characters outside the
    // Basic Multilingual Plane must match exactly.
    if ((ca >= 0xD800 && ca <= 0xDFFF) || (cb >= 0xD800 && cb <= 0xDFFF)) return false;
    if (FoldLower(ca) != FoldLower(cb)) return false;
  }
  return true;
}

std::string Trim(std::string_view s) {
  // The second loop stops at b, so a text of blanks alone leaves an empty range.
  size_t b = 0, e = s.size();
  while (b < e && IsBlankOrControl(s[b])) ++b;
  while (e > b && IsBlankOrControl(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiUpper(c);
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiLower(c);
  return r;
}

int Pos(std::string_view sub, std::string_view s) { return PosEx(sub, s, 1); }

int PosEx(std::string_view sub, std::string_view s, int offset) {
  // An empty `sub` counts as absent. An offset past the end gives 0 too, which also covers an
  // empty `s`.
  if (sub.empty() || offset < 1 || static_cast<size_t>(offset) > s.size()) return 0;
  // Converts between the 1-based interface and the 0-based find: "b" in "abab" from offset 3
  // searches from index 2, finds index 3 and answers 4.
  size_t at = s.find(sub, static_cast<size_t>(offset - 1));
  return at == std::string_view::npos ? 0 : static_cast<int>(at + 1);
}

namespace {

// Length of the text in `s` at `i` that equals `pattern` ignoring case, or npos.
size_t MatchIgnoreCase(std::string_view s, size_t i, std::string_view pattern) {
  // k walks the text and j the pattern, each by its own character lengths. The matched length can
  // therefore differ from pattern.size(), which is why the caller gets it back.
  size_t j = 0, k = i;
  while (j < pattern.size()) {
    // The text ends before the pattern does, so a partial match at the end doesn't count.
    if (k >= s.size()) return std::string_view::npos;
    unsigned char a = static_cast<unsigned char>(s[k]), b = static_cast<unsigned char>(pattern[j]);
    if (a < 0x80 && b < 0x80) {
      if (AsciiLower(static_cast<char>(a)) != AsciiLower(static_cast<char>(b))) return std::string_view::npos;
      ++k;
      ++j;
      continue;
    }
    char32_t ca, cb;
    k += static_cast<size_t>(DecodeLenient(s, k, ca));
    j += static_cast<size_t>(DecodeLenient(pattern, j, cb));
    if (ca != cb && FoldLower(ca) != FoldLower(cb)) return std::string_view::npos;
  }
  return k - i;
}

}  // namespace

std::string StringReplace(std::string_view s, std::string_view oldPattern, std::string_view newPattern,
                          unsigned flags) {
  // An empty pattern would match at every position with length 0, and the loop below would not
  // move on.
  if (oldPattern.empty()) return std::string(s);
  const bool all = (flags & rfReplaceAll) != 0;
  const bool ignoreCase = (flags & rfIgnoreCase) != 0;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t at, len;
    if (!ignoreCase) {
      at = s.find(oldPattern, i);
      len = oldPattern.size();
    } else {
      at = std::string_view::npos;
      len = 0;
      // Tries each position in turn, so the cost grows with text length times pattern length.
      for (size_t k = i; k < s.size(); ++k) {
        // Only start a match at the beginning of a character.
        if ((static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) continue;
        size_t m = MatchIgnoreCase(s, k, oldPattern);
        if (m != std::string_view::npos) {
          at = k;
          len = m;
          break;
        }
      }
    }
    if (at == std::string_view::npos) break;
    out.append(s.substr(i, at - i));
    out.append(newPattern);
    // Continues after the matched text and doesn't look at the inserted text again, so a
    // replacement that contains the pattern can't loop. Replacing all "aa" in "aaa" by "b" gives
    // "ba".
    i = at + len;
    if (!all) break;
  }
  // Copies what follows the last match, or the whole text when nothing matched.
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

std::string ReplaceString(std::string_view s, std::string_view oldSub, std::string_view newSub) {
  return StringReplace(s, oldSub, newSub, rfReplaceAll);
}

bool IsValidIdent(std::string_view s) {
  if (s.empty()) return false;
  // Only ASCII letters and "_" count; a digit is accepted from the second character on.
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!alpha(s[i]) && !IsDigit(s[i])) return false;
  return true;
}

std::string ConvertToPolvexIdentifier(std::string_view id) {
  // Each character is replaced in place, so the length stays the same and different names can
  // meet: "a b" and "a.b" both become "a_b".
  std::string r(id);
  for (char& c : r)
    if (c == ' ' || c == '$' || c == '.' || c == '~') c = '_';
  return r;
}

// =======================================================================================
// =======================================================================================
// Character sets

namespace {

// Name must be written in upper case, because GetCharsetCodepage upper-cases its argument and then
// compares exactly.
struct TCharsetRow {
  const char* Name;
  int CodePage;
};

// Searched from the top by whole name. A name that is missing here isn't rejected: the lookup goes
// on to treat it as a number and then falls back to UTF-8.
constexpr TCharsetRow kCharset2CodePage[] = {
    {"ISO-8859-1", 28591}, {"WINDOWS-1252", 1252}, {"WINDOWS-1251", 1251}, {"US-ASCII", 20127},
    {"ISO8859_1", 28591},  {"ISO8859_2", 28592},   {"ISO8859_3", 28593},   {"ISO8859_4", 28594},
    {"ISO8859_5", 28595},  {"ISO8859_6", 28596},   {"ISO8859_7", 28597},   {"ISO8859_8", 28598},
    {"ISO8859_9", 28599},  {"ISO8859_13", 28603},  {"WIN1250", 1250},      {"WIN1251", 1251},
    {"WIN1252", 1252},     {"WIN1253", 1253},      {"WIN1254", 1254},      {"WIN1255", 1255},
    {"WIN1256", 1256},     {"WIN1257", 1257},      {"WIN1258", 1258},
};

// The native byte order lets iconv read and write char16_t buffers directly. Naming the order
// explicitly also keeps iconv from adding a byte order mark.
constexpr const char* kWideName = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// Conversion descriptors are costly to open: every thread keeps the few it used last.
class TIconvCache {
 public:
  ~TIconvCache() {
    // FEntries holds only descriptors that opened successfully, so each can be closed without a
    // check. For the per-thread cache this runs when the thread ends.
    for (auto& e : FEntries) iconv_close(e.Cd);
  }
  // A descriptor from `codePage` to UTF-16 (toWide) or back; (iconv_t)-1 when unknown.
  iconv_t Get(int codePage, bool toWide) {
    for (size_t i = 0; i < FEntries.size(); ++i) {
      if (FEntries[i].CodePage == codePage && FEntries[i].ToWide == toWide) {
        iconv_t cd = FEntries[i].Cd;
        // Resets the shift state, since an earlier conversion may have stopped in the middle of a
        // sequence.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return cd;
      }
    }
    std::string name = CodePageToIconvName(codePage);
    iconv_t cd;
    if (toWide) {
      cd = iconv_open(kWideName, name.c_str());
    } else {
      // "//TRANSLIT" asks iconv to approximate characters the target set lacks instead of failing
      // on them.
      std::string target = name + "//TRANSLIT";
      cd = iconv_open(target.c_str(), kWideName);
    }
    // A failed open isn't remembered, so an unknown code page is tried again on each call.
    if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
    // At most eight descriptors stay open. A hit doesn't reorder the list, so the front one is the
    // earliest opened. A descriptor from Get may thus be closed by a later Get on the same thread
    // and shouldn't be kept.
    if (FEntries.size() >= 8) {
      iconv_close(FEntries.front().Cd);
      FEntries.erase(FEntries.begin());
    }
    FEntries.push_back({codePage, toWide, cd});
    return cd;
  }

 private:
  struct TEntry {
    int CodePage;
    bool ToWide;
    iconv_t Cd;
  };
  std::vector<TEntry> FEntries;
};

TIconvCache& ThreadIconv() {
  // A descriptor carries conversion state, so two threads must not use the same one at once; one
  // cache per thread avoids locking.
  thread_local TIconvCache cache;
  return cache;
}

inline int NormaliseCodePage(int codePage) { return codePage == 0 ? CP_UTF8 : codePage; }

}  // namespace

// Tries the table, then a number, then UTF-8: "windows-1252" gives 1252 from the table, "1250"
// gives 1250 as a number, and "KOI8-R", being neither, gives 65001.
int GetCharsetCodepage(std::string_view charset) {
  std::string upper = UpperCase(charset);
  for (const auto& row : kCharset2CodePage)
    if (upper == row.Name) return row.CodePage;
  int cp = StrToIntDef(charset, 0);
  return cp == 0 ? CP_UTF8 : cp;
}

std::string CodePageToIconvName(int codePage) {
  switch (codePage) {
    case 0:
    case CP_UTF8:
      return "UTF-8";
    case 20127:
      return "ASCII";
    case 1200:
      return "UTF-16LE";
    case 1201:
      return "UTF-16BE";
    case 12000:
      return "UTF-32LE";
    case 12001:
      return "UTF-32BE";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 28603:
      return "ISO-8859-13";
    case 28605:
      return "ISO-8859-15";
    case 50220:
      return "ISO-2022-JP";
    case 51932:
      return "EUC-JP";
    case 51949:
      return "EUC-KR";
    case 54936:
      return "GB18030";
    case 936:
      return "GBK";
    case 950:
      return "BIG5";
    case 10000:
      return "MACINTOSH";
    default:
      break;
  }
  // The three families below are computed: 1251 gives "WINDOWS-1251", 28592 gives "ISO-8859-2"
  // (28592 - 28590), and 866 gives "CP866". Whether such a name exists is left for iconv_open to
  // decide.
  if (codePage >= 1250 && codePage <= 1258) return "WINDOWS-" + std::to_string(codePage);
  if (codePage >= 28591 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
  return "CP" + std::to_string(codePage);
}

std::u16string AnsiToWideString(std::string_view s, int codePage) {
  codePage = NormaliseCodePage(codePage);
  if (s.empty()) return std::u16string();
  if (codePage == CP_UTF8) return Utf8ToWideString(s);
  // Latin-1 bytes equal their code points, so widening each byte is the whole conversion.
  if (codePage == 28591) {
    std::u16string w(s.size(), u'\0');
    for (size_t i = 0; i < s.size(); ++i) w[i] = static_cast<unsigned char>(s[i]);
    return w;
  }
  iconv_t cd = ThreadIconv().Get(codePage, true);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::u16string();
  std::u16string w;
  // A first estimate; the loop grows the buffer on E2BIG.
  w.resize(s.size() + 4);
  char* in = const_cast<char*>(s.data());
  size_t inLeft = s.size();
  size_t written = 0;
  while (inLeft > 0) {
    // Taken afresh on each pass, because resize may have moved the buffer. `written` counts units,
    // while iconv counts bytes.
    char* out = reinterpret_cast<char*>(w.data() + written);
    size_t outLeft = (w.size() - written) * sizeof(char16_t);
    size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
    written = (reinterpret_cast<char16_t*>(out) - w.data());
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      // iconv has already moved `in` and `inLeft` past what it converted, so the next pass resumes
      // there.
      w.resize(w.size() * 2 + 8);
    } else if (errno == EILSEQ || errno == EINVAL) {
      // A byte with no character in this code page: the replacement character.
      if (written + 1 > w.size()) w.resize(w.size() * 2 + 8);
      w[written++] = 0xFFFD;
      // Skips a single byte and resumes at the next one, so a truncated sequence of several bytes
      // can yield more than one character.
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      return std::u16string();
    }
  }
  // Stateful decoders (Vietnamese, for one) hold back the last character until flushed.
  for (;;) {
    if (w.size() - written < 4) w.resize(w.size() + 8);
    char* out = reinterpret_cast<char*>(w.data() + written);
    size_t outLeft = (w.size() - written) * sizeof(char16_t);
    size_t rc = iconv(cd, nullptr, nullptr, &out, &outLeft);
    written = (reinterpret_cast<char16_t*>(out) - w.data());
    if (rc != static_cast<size_t>(-1) || errno != E2BIG) break;
    w.resize(w.size() * 2);
  }
  // Drops the unused tail, which would otherwise remain as zero units.
  w.resize(written);
  return w;
}

std::string WideToAnsiString(std::u16string_view s, int codePage) {
  codePage = NormaliseCodePage(codePage);
  if (s.empty()) return std::string();
  if (codePage == CP_UTF8) return WideStringToUtf8(s);
  if (codePage == 28591) {
    std::string r(s.size(), '\0');
    // Works by unit, so a character stored as a surrogate pair becomes two "?".
    for (size_t i = 0; i < s.size(); ++i) r[i] = s[i] <= 0xFF ? static_cast<char>(s[i]) : '?';
    return r;
  }
  iconv_t cd = ThreadIconv().Get(codePage, false);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string r;
  r.resize(s.size() * 2 + 8);
  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(s.data()));
  size_t inLeft = s.size() * sizeof(char16_t);
  size_t written = 0;
  while (inLeft > 0) {
    char* out = r.data() + written;
    size_t outLeft = r.size() - written;
    size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
    written = static_cast<size_t>(out - r.data());
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      r.resize(r.size() * 2 + 8);
    } else if (errno == EILSEQ || errno == EINVAL) {
      // Not representable even approximately (a lone surrogate, for one): "?".
      if (written + 1 > r.size()) r.resize(r.size() * 2 + 8);
      r[written++] = '?';
      // Input is skipped by a whole UTF-16 unit, two bytes, to stay aligned with the units that
      // follow.
      size_t skip = std::min(inLeft, sizeof(char16_t));
      in += skip;
      inLeft -= skip;
    } else {
      return std::string();
    }
  }
  // Stateful encoders write their closing shift sequence on the flush.
  for (;;) {
    if (r.size() - written < 8) r.resize(r.size() + 16);
    char* out = r.data() + written;
    size_t outLeft = r.size() - written;
    size_t rc = iconv(cd, nullptr, nullptr, &out, &outLeft);
    written = static_cast<size_t>(out - r.data());
    if (rc != static_cast<size_t>(-1) || errno != E2BIG) break;
    r.resize(r.size() * 2);
  }
  r.resize(written);
  return r;
}

std::u16string AnsiStringToWideString(std::string_view s, std::string_view charset, bool strict) {
  if (s.empty()) return std::u16string();
  int cp = GetCharsetCodepage(charset);
  if (cp == CP_UTF8) {
    std::u16string w = Utf8ToWideString(s);
    // `s` isn't empty here, so an empty result means malformed UTF-8. Unless `strict` is set, the
    // bytes are then read as Latin-1: a lone 0xE9 becomes U+00E9. `strict` has no effect on other
    // code pages.
    if (w.empty() && !strict) {
      w.resize(s.size());
      for (size_t i = 0; i < s.size(); ++i) w[i] = static_cast<unsigned char>(s[i]);
    }
    return w;
  }
  return AnsiToWideString(s, cp);
}

std::string WideStringToAnsiString(std::u16string_view s, std::string_view charset) {
  if (s.empty()) return std::string();
  int cp = GetCharsetCodepage(charset);
  if (cp == CP_UTF8) return WideStringToUtf8(s);
  return WideToAnsiString(s, cp);
}

std::string UTF8StringToLatinString(std::string_view s, std::string_view charset) {
  // Goes through UTF-16. Malformed UTF-8 decodes to empty text, so the answer is empty as well.
  return WideStringToAnsiString(Utf8ToWideString(s), charset);
}

std::string LatinStringToUTF8String(std::string_view s, std::string_view charset) {
  // With `strict` off, malformed input under a UTF-8 charset is taken as Latin-1 and comes out as
  // well-formed UTF-8.
  return WideStringToUtf8(AnsiStringToWideString(s, charset, false));
}

// ---------------------------------------------------------------------------------------
// UTF-8 <-> UTF-16

void AppendUtf8(std::string& out, char32_t cp) {
  char buf[4];
  char* p = buf;
  PutUtf8(p, cp);
  out.append(buf, p);
}

std::string_view CutUtf8Text(std::string_view AText, size_t AMaxBytes) {
  // The result is a view into the caller's text and lives no longer than that text.
  if (AText.size() <= AMaxBytes) return AText;
  size_t n = AMaxBytes;
  // AText[n] is the first byte left out; while it continues a character, leave out its start
  // too (a character has at most three continuation bytes).
  while (n > 0 && AMaxBytes - n < 3 && (static_cast<unsigned char>(AText[n]) & 0xC0) == 0x80) --n;
  // For the bytes 61 E2 82 AC and a limit of 3, n steps back over AC and 82 to 1, where E2 starts
  // the character, leaving just 61.
  return AText.substr(0, n);
}

void AppendCutMarker(std::string& out, size_t ALeftOut) {
  out.append("...[cut ").append(std::to_string(ALeftOut)).append(" bytes]");
}

std::string WideStringToUtf8(std::u16string_view s) {
  // Three bytes a unit at the most: a pair of units makes four.
  std::string out;
  // Sized for the worst case up front, because PutUtf8 writes through a bare pointer without
  // checking the room.
  out.resize(s.size() * 3);
  char* p = out.data();
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;  // a lone surrogate has no UTF-8 form
      }
    }
    PutUtf8(p, c);
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

std::u16string Utf8ToWideString(std::string_view s) {
  std::u16string out;
  // One unit per byte is enough: even a four-byte character makes only two units.
  out.resize(s.size());
  char16_t* q = out.data();
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      *q++ = b;
      ++i;
      continue;
    }
    char32_t cp;
    int len = DecodeOne(s, i, cp);
    // One malformed sequence discards the whole result. Callers that must tell this from empty
    // input have to check the input themselves, as AnsiStringToWideString does.
    if (len == 0) return std::u16string();
    i += static_cast<size_t>(len);
    if (cp >= 0x10000) {
      // The reverse of the pairing in WideStringToUtf8: 0x1F600 leaves 0xF600, whose upper bits
      // 0x3D give D83D and lower bits 0x200 give DE00.
      cp -= 0x10000;
      *q++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *q++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *q++ = static_cast<char16_t>(cp);
    }
  }
  out.resize(static_cast<size_t>(q - out.data()));
  return out;
}

bool IsValidUtf8(std::string_view s) {
  // Empty text counts as valid, since the loop finds nothing to reject.
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    int len = DecodeOne(s, i, cp);
    if (len == 0) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

}  // namespace quarn
