#include "base/SystemLog.h"

#include "base/BaseRegistration.h"
#include "base/StoredFile.h"
#include "base/TextForms.h"
#include "base/VolumeFull.h"
#include "base/Winux.h"

#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <thread>
#include <utility>

namespace quarn {

const std::string_view cLogLevelNames[8] = {"ALL  ", "TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL", "OFF  "};

namespace {

constexpr long long cMsPerDay = 86400000;
constexpr TDateTime cUnixDateDelta = 25569;  // 1970-01-01 as a TDateTime

// Minutes to add to UTC to get local time at the Unix second `t`. Asked of the C library
// at most once per second and thread: localtime_r takes a process-wide lock.
int BiasMinutesAt(time_t t) {
  thread_local time_t tCachedSecond = -1;
  thread_local int tCachedBias = 0;
  if (t != tCachedSecond) {
    struct tm tmLocal;
    tCachedBias = localtime_r(&t, &tmLocal) ? static_cast<int>(tmLocal.tm_gmtoff / 60) : 0;
    tCachedSecond = t;
  }
  return tCachedBias;
}

int CurrentBiasMinutes() { return BiasMinutesAt(::time(nullptr)); }

// The identifier of the calling thread as the system's tools show it.
int CurrentThreadId() {
  thread_local int tId = static_cast<int>(::gettid());
  return tId;
}

// Date and time fields of a TDateTime, to the second (the milliseconds rounded first).
struct TStamp {
  int Year, Month, Day, Hour, Min, Sec;
};

TStamp DecodeStamp(TDateTime dt) {
  long long ms = std::llround(dt * static_cast<double>(cMsPerDay));
  long long days = ms >= 0 ? ms / cMsPerDay : -((-ms + cMsPerDay - 1) / cMsPerDay);
  long long msOfDay = ms - days * cMsPerDay;
  // Civil date from the days since 1970-01-01 (proleptic Gregorian calendar).
  long long z = days - static_cast<long long>(cUnixDateDelta) + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  TStamp s;
  s.Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  s.Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  s.Year = static_cast<int>(yoe + era * 400 + (s.Month <= 2 ? 1 : 0));
  long long secOfDay = msOfDay / 1000;
  s.Hour = static_cast<int>(secOfDay / 3600);
  s.Min = static_cast<int>(secOfDay / 60 % 60);
  s.Sec = static_cast<int>(secOfDay % 60);
  return s;
}

void PutDigits(char*& p, int v, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  p += digits;
}

// "yyyy-mm-dd" into buf (10 characters).
std::string_view FormatDate(char* buf, TDateTime dt) {
  TStamp s = DecodeStamp(dt);
  char* p = buf;
  PutDigits(p, s.Year, 4);
  *p++ = '-';
  PutDigits(p, s.Month, 2);
  *p++ = '-';
  PutDigits(p, s.Day, 2);
  return std::string_view(buf, 10);
}

// "hh:nn:ss" into buf (8 characters).
std::string_view FormatTime(char* buf, TDateTime dt) {
  TStamp s = DecodeStamp(dt);
  char* p = buf;
  PutDigits(p, s.Hour, 2);
  *p++ = ':';
  PutDigits(p, s.Min, 2);
  *p++ = ':';
  PutDigits(p, s.Sec, 2);
  return std::string_view(buf, 8);
}

std::string_view LevelName(TLogLevel level) {
  return level < std::size(cLogLevelNames) ? cLogLevelNames[level] : std::string_view("?????");
}

// The arguments of the pattern's format, in their order.
enum : int {
  argDate,
  argTime,
  argLevel,
  argProcess,
  argThread,
  argMessage,
  argException,
  argApplication,
  argClass,
  argLDate,
  argLTime,
  argCount
};

bool IsIntegerArg(int arg) { return arg == argProcess || arg == argThread; }

// Replaces the first occurrence of `token` in `s` by `by`.
void ReplaceFirst(std::string& s, std::string_view token, std::string_view by) {
  size_t at = s.find(token);
  if (at != std::string::npos) s.replace(at, token.size(), by);
}

void AppendPadded(std::string& out, std::string_view v, int width, bool left) {
  size_t pad = width > 0 && static_cast<size_t>(width) > v.size() ? width - v.size() : 0;
  if (!left) out.append(pad, ' ');
  out.append(v);
  if (left) out.append(pad, ' ');
}

std::string_view IntText(char* buf, size_t size, long long v) {
  auto r = std::to_chars(buf, buf + size, v);
  return std::string_view(buf, r.ptr - buf);
}

// Per-thread depth of dispatches, so that an appender that logs cannot recurse without end.
thread_local int tDispatchDepth = 0;
constexpr int cMaxDispatchDepth = 3;

std::string ErrnoText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

// A file descriptor closed on every exit.
struct TFd {
  int Fd;
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
};

// Log files and the log folder are for the service account and its group only.
constexpr mode_t cLogFileMode = 0640;
constexpr mode_t cLogFolderMode = 0750;

// The umask may take bits away from a new file or folder: its mode is set as a whole once
// it is ours.

// Makes the log folder (one level); nothing when that fails.
void MakeLogFolder(const std::string& APath) {
  if (::mkdir(APath.c_str(), cLogFolderMode) != 0) return;
  TFd folder{::open(APath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (folder.Fd >= 0) ::fchmod(folder.Fd, cLogFolderMode);
}

// Creates the log file `APath` and opens it with `AFlags`; a file that another thread made
// first is opened as it is. -1 with errno set when neither works.
int CreateLogFile(const std::string& APath, int AFlags) {
  int fd = ::open(APath.c_str(), AFlags | O_CREAT | O_EXCL, cLogFileMode);
  if (fd < 0) return errno == EEXIST ? ::open(APath.c_str(), AFlags) : -1;
  ::fchmod(fd, cLogFileMode);
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Logged text: secrets masked, control characters escaped, length bounded.

namespace {

constexpr std::string_view cMask = "***";

// Characters of a parameter name as it stands before "=", percent escapes included.
bool IsParamNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '%';
}

// Whether a parameter name is a secret one, judged on its decoded form ("pass%77ord").
bool IsSecretParamName(std::string_view AName) {
  if (AName.find('%') == std::string_view::npos) return IsSecretArgName(AName);
  const std::string decoded = PercentDecode(AName, TPercentDecode::Path);
  return IsSecretArgName(decoded);
}

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; }

size_t SkipBlanks(std::string_view s, size_t at) {
  while (at < s.size() && s[at] == ' ') ++at;
  return at;
}

// The value that starts at `at` (after blanks), as [first, last): the inside of a quoted
// string ('"' or "'", with backslash escapes); otherwise, unless `AQuotedOnly`, the run up to
// the next "&", double quote, blank or control character. Empty when there is none.
std::pair<size_t, size_t> ValueAt(std::string_view s, size_t at, bool AQuotedOnly) {
  at = SkipBlanks(s, at);
  if (at < s.size() && (s[at] == '"' || s[at] == '\'')) {
    size_t close = at + 1;
    while (close < s.size() && s[close] != s[at]) close += s[close] == '\\' ? 2 : 1;
    return {at + 1, std::min(close, s.size())};
  }
  if (AQuotedOnly) return {at, at};
  size_t end = at;
  while (end < s.size() && s[end] != '&' && s[end] != '"' && !IsBlankOrControl(s[end])) ++end;
  return {at, end};
}

// The span of secret text that an "=", a ":", "://" or a ">" at `at` opens, as [first,
// last); an empty span when there is none.
//   name=value        the value (a plain run or a quoted string; blanks around "=" allowed),
//                     when the name is a secret one (after decoding)
//   "name": "value"   the JSON string value, when the name is a secret one
//   scheme://user:password@host   the password of the URL's user information
//   <name ...>value   the text of an XML element (up to the next "<") whose name, less its
//                     prefix, is a secret one: SOAP headers and bodies in the monitor lines
std::pair<size_t, size_t> SecretAt(std::string_view s, size_t at) {
  const size_t none = at;
  if (s[at] == '>') {
    // The start tag is looked for only a little way back: tags are short.
    constexpr size_t cMaxTagBytes = 512;
    const size_t from = at > cMaxTagBytes ? at - cMaxTagBytes : 0;
    const size_t open = s.substr(from, at - from).rfind('<');
    if (open == std::string_view::npos || s[at - 1] == '/') return {none, none};
    const size_t nameStart = from + open + 1;
    size_t nameEnd = nameStart;
    while (nameEnd < at && s[nameEnd] != '/' && s[nameEnd] != '>' && !IsBlankOrControl(s[nameEnd])) ++nameEnd;
    std::string_view name = s.substr(nameStart, nameEnd - nameStart);
    name.remove_prefix(name.rfind(':') + 1);  // npos + 1 is 0: no prefix
    if (name.empty() || !IsSecretArgName(name)) return {none, none};
    const size_t end = std::min(s.find('<', at + 1), s.size());
    // Only blanks and line breaks before the next tag: the element holds children, no text.
    if (s.substr(at + 1, end - at - 1).find_first_not_of(" \t\r\n") == std::string_view::npos) return {none, none};
    return {at + 1, end};
  }
  if (s[at] == '=') {
    size_t nameEnd = at;
    while (nameEnd > 0 && s[nameEnd - 1] == ' ') --nameEnd;
    size_t start = nameEnd;
    while (start > 0 && IsParamNameChar(s[start - 1])) --start;
    if (start == nameEnd || !IsSecretParamName(s.substr(start, nameEnd - start))) return {none, none};
    return ValueAt(s, at + 1, false);
  }
  // s[at] == ':'
  if (s.substr(at, 3) == "://") {
    const size_t host = at + 3;
    size_t end = host;
    while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' && s[end] != '"' &&
           !IsBlankOrControl(s[end]))
      ++end;
    const size_t atSign = s.substr(host, end - host).rfind('@');
    if (atSign == std::string_view::npos) return {none, none};
    const size_t colon = s.substr(host, atSign).find(':');
    if (colon == std::string_view::npos) return {none, none};
    return {host + colon + 1, host + atSign};
  }
  size_t q = at;
  while (q > 0 && s[q - 1] == ' ') --q;
  if (q < 2 || s[q - 1] != '"') return {none, none};
  const size_t nameEnd = q - 1;
  const size_t open = s.rfind('"', nameEnd - 1);
  if (open == std::string_view::npos || !IsSecretArgName(s.substr(open + 1, nameEnd - open - 1))) return {none, none};
  return ValueAt(s, at + 1, true);
}

// `s` with every secret span (SecretAt) replaced by "***"; `s` itself when there is none.
std::string_view MaskSecrets(std::string_view s, std::string& buffer) {
  size_t copied = 0;
  bool masked = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=' && s[i] != ':' && s[i] != '>') continue;
    auto [first, last] = SecretAt(s, i);
    if (first >= last) continue;
    if (!masked) {
      buffer.clear();
      buffer.reserve(s.size());
      masked = true;
    }
    buffer.append(s.substr(copied, first - copied)).append(cMask);
    copied = last;
    i = last - 1;
  }
  if (!masked) return s;
  buffer.append(s.substr(copied));
  return buffer;
}

// Bytes that a plain ASCII text may hold without any escaping: printable ASCII but "\".
constexpr bool IsPlainByte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

// How a piece of logged text is written: `Length` input bytes as `Text`.
struct TEscapedUnit {
  size_t Length;
  std::string_view Text;
};

// The unit at `i`: a plain byte or well-formed character as it is; a line break, LF or CR LF,
// as "\n" (one form for every line break, whoever made it); a lone CR and a tab as "\r" and
// "\t"; other C0 controls, DEL and bytes that are not well-formed UTF-8 as "\xHH"; the
// C1 controls and U+2028, U+2029 as "\uHHHH". A backslash is doubled only where the text
// after it would otherwise read as an escape: before "\", "r", "n", "t", "x", "u" or an
// escaped character.
TEscapedUnit EscapedUnitAt(std::string_view s, size_t i, char (&buf)[8]) {
  static constexpr char cHex[] = "0123456789ABCDEF";
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (IsPlainByte(c)) return {1, s.substr(i, 1)};
  if (c == '\\') {
    char nextBuf[8];
    const bool doubled = i + 1 < s.size() && (std::string_view("\\rntxu").find(s[i + 1]) != std::string_view::npos ||
                                              EscapedUnitAt(s, i + 1, nextBuf).Text.front() == '\\');
    return {1, doubled ? std::string_view("\\\\") : s.substr(i, 1)};
  }
  if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? TEscapedUnit{2, "\\n"} : TEscapedUnit{1, "\\r"};
  if (c == '\n') return {1, "\\n"};
  if (c == '\t') return {1, "\\t"};
  if (c < 0x80) {
    buf[0] = '\\', buf[1] = 'x', buf[2] = cHex[c >> 4], buf[3] = cHex[c & 15];
    return {1, std::string_view(buf, 4)};
  }
  const TUtf8Char ch = DecodeUtf8(s, i);
  const uint32_t cp = ch.CodePoint;
  const size_t n = ch.Length;
  if (!ch.Valid) {
    buf[0] = '\\', buf[1] = 'x', buf[2] = cHex[c >> 4], buf[3] = cHex[c & 15];
    return {1, std::string_view(buf, 4)};
  }
  if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {
    buf[0] = '\\', buf[1] = 'u';
    for (int k = 0; k < 4; ++k) buf[2 + k] = cHex[(cp >> (12 - 4 * k)) & 15];
    return {n, std::string_view(buf, 6)};
  }
  return {n, s.substr(i, n)};
}


std::string_view WithoutFinalLineBreaks(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Bytes that let a text be logged as it is: plain, and not starting anything to mask.
constexpr auto cReadyBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = IsPlainByte(static_cast<unsigned char>(c)) && c != '=' && c != ':' && c != '>';
  return t;
}();

// Whether `s` can be logged as it is: ready bytes only and short enough.
bool IsLogReady(std::string_view s, size_t AMaxBytes) {
  if (s.size() > AMaxBytes) return false;
  for (char c : s) {
    if (!cReadyBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// `AText` made safe for a log line into `buffer` (or `AText` itself when it already is).
std::string_view LogSafeView(std::string_view AText, size_t AMaxBytes, std::string& buffer) {
  if (IsLogReady(AText, AMaxBytes)) return AText;
  // Text far beyond the cut is never written, so only a window of it is searched for secrets;
  // the margin keeps a secret that straddles the cut whole.
  constexpr size_t cMaskMargin = 4096;
  const size_t window = AMaxBytes < AText.size() - std::min(AText.size(), cMaskMargin) ? AMaxBytes + cMaskMargin
                                                                                       : AText.size();
  std::string masked;
  std::string_view s = MaskSecrets(AText.substr(0, window), masked);
  const size_t leftBeyondWindow = AText.size() - window;
  buffer.clear();
  buffer.reserve(std::min(s.size(), AMaxBytes) + 32);
  char unitBuf[8];
  for (size_t i = 0; i < s.size();) {
    // A run of plain bytes goes in one piece, as far as it fits.
    size_t run = i;
    while (run < s.size() && IsPlainByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      const size_t fits = std::min(run - i, AMaxBytes - std::min(AMaxBytes, buffer.size()));
      buffer.append(s.substr(i, fits));
      i += fits;
      if (i < run) {
        AppendCutMarker(buffer, s.size() - i + leftBeyondWindow);
        return buffer;
      }
      continue;
    }
    TEscapedUnit unit = EscapedUnitAt(s, i, unitBuf);
    if (buffer.size() + unit.Text.size() > AMaxBytes) {
      AppendCutMarker(buffer, s.size() - i + leftBeyondWindow);
      return buffer;
    }
    buffer.append(unit.Text);
    i += unit.Length;
  }
  if (leftBeyondWindow > 0) AppendCutMarker(buffer, leftBeyondWindow);
  return buffer;
}

// The first `AMaxBytes` bytes of `s` at most, ending on a UTF-8 character boundary, with the
// cut marker; `s` itself when it is not longer.
std::string_view CutValue(std::string_view s, size_t AMaxBytes, std::string& buffer) {
  if (s.size() <= AMaxBytes) return s;
  buffer.assign(CutUtf8Text(s, AMaxBytes));
  AppendCutMarker(buffer, s.size() - buffer.size());
  return buffer;
}

// `AMessage` formatted with `AData`, each text argument cut on its own first, so that one
// huge value cannot crowd the others out of the line. Kept out of line: the caller's early
// return for a filtered level stays as cheap as a plain test.
[[gnu::noinline]] std::string FormatLogMessage(std::string_view AMessage, std::initializer_list<TVarRec> AData) {
  const bool anyLong = std::any_of(AData.begin(), AData.end(), [](const TVarRec& r) {
    return r.GetKind() == TVarRec::Kind::String && r.AsString().size() > cLogMaxValueBytes;
  });
  if (!anyLong) return FormatV(AMessage, std::span<const TVarRec>(AData.begin(), AData.size()));
  std::vector<TVarRec> args(AData.begin(), AData.end());
  std::vector<std::string> cuts(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].GetKind() == TVarRec::Kind::String) args[i] = CutValue(args[i].AsString(), cLogMaxValueBytes, cuts[i]);
  }
  return FormatV(AMessage, args);
}

}  // namespace

std::string LogSafeText(std::string_view AText, size_t AMaxBytes) {
  std::string buffer;
  std::string_view safe = LogSafeView(AText, AMaxBytes, buffer);
  return safe.data() == buffer.data() ? std::move(buffer) : std::string(safe);
}

// ---------------------------------------------------------------------------------------
// Events.

TLogEvent::TLogEvent(TLogLevel ALevel, std::string AMessage) : Level(ALevel), Message(std::move(AMessage)) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  FStartTime = static_cast<double>(ms) / cMsPerDay + cUnixDateDelta;
  FStartTimeLocal = FStartTime + BiasMinutesAt(ts.tv_sec) / 1440.0;
}

TLogEvent::TLogEvent(TLogLevel ALevel, const std::exception& E) : TLogEvent(ALevel, std::string()) {
  Exception.ExceptionClass = ExceptionClassName(E);
  std::string& text = Exception.ExceptionMessage;
  text = quarn::ExceptionMessage(E);
  text.append("\r\n");
  if (const auto* pvx = dynamic_cast<const EPVXException*>(&E)) {
    text.append(pvx->Context);
  } else {
    text.append(ContextStack().AsString());
  }
}

void TLogEvent::SetStartTime(TDateTime AStartTime) {
  FStartTime = AStartTime;
  FStartTimeLocal = AStartTime + CurrentBiasMinutes() / 1440.0;
}

// ---------------------------------------------------------------------------------------
// Pattern appender.

TLogAppenderPattern::TLogAppenderPattern(std::string AName, TLogLevel ALogLevel, std::string_view APattern)
    : TLogAppender(std::move(AName), ALogLevel) {
  TLogAppenderPattern::SetPatternString(APattern);
  FApplicationName = GetLogApplicationName();
}

void TLogAppenderPattern::SetPatternString(std::string_view APatternStr) {
  FPatternString.assign(APatternStr);
  std::string f(APatternStr);
  ReplaceFirst(f, "{date}", "%0:s");
  ReplaceFirst(f, "{time}", "%1:s");
  ReplaceFirst(f, "{level}", "%2:s");
  ReplaceFirst(f, "{process}", "%3:10d");
  ReplaceFirst(f, "{thread}", "%4:10d");
  ReplaceFirst(f, "{message}", "%5:s");
  ReplaceFirst(f, "{exception}", "%6:s");
  ReplaceFirst(f, "{application}", "%7:s");
  ReplaceFirst(f, "{class}", "%8:s");
  ReplaceFirst(f, "{ldate}", "%9:s");
  ReplaceFirst(f, "{ltime}", "%10:s");
  for (size_t at = f.find("{n}"); at != std::string::npos; at = f.find("{n}", at + 2)) f.replace(at, 3, "\r\n");
  FFormatString = std::move(f);
  CompileFormat();
}

// Splits the format into literal runs and directives. Only "%%" and directives of the form
// "%<index>:[-][width]s|d" whose type fits their argument are done here; any other directive
// (no index, a precision, "*", another type, a misfit) leaves the whole format to FormatV,
// which also raises the error for a directive that does not fit.
void TLogAppenderPattern::CompileFormat() {
  FParts.clear();
  FArgsUsed = 0;
  FLiteralSize = 0;
  FFastPath = true;
  const std::string& f = FFormatString;
  TPart part;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      part.Literal.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      part.Literal.push_back('%');
      i += 2;
      continue;
    }
    size_t j = i + 1;
    int index = 0, digits = 0;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9' && digits < 4) index = index * 10 + (f[j++] - '0'), ++digits;
    if (digits == 0 || j >= f.size() || f[j] != ':' || index >= argCount) {
      FFastPath = false;
      break;
    }
    ++j;
    bool left = false;
    if (j < f.size() && f[j] == '-') left = true, ++j;
    int width = 0;
    digits = 0;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9' && digits < 4) width = width * 10 + (f[j++] - '0'), ++digits;
    char type = j < f.size() ? f[j] : '\0';
    if (!((type == 's' && !IsIntegerArg(index)) || (type == 'd' && IsIntegerArg(index)))) {
      FFastPath = false;
      break;
    }
    part.Arg = index;
    part.Width = width;
    part.Left = left;
    FLiteralSize += part.Literal.size();
    FArgsUsed |= 1u << index;
    FParts.push_back(std::move(part));
    part = TPart();
    i = j + 1;
  }
  if (!FFastPath) {
    FParts.clear();
    FArgsUsed = (1u << argCount) - 1;
    return;
  }
  FLiteralSize += part.Literal.size();
  FParts.push_back(std::move(part));
}

std::string TLogAppenderPattern::GetEventString(const TLogEvent& AEvent) {
  // The arguments, made only when the format prints them.
  std::string_view args[argCount];
  char dateBuf[16], timeBuf[16], ldateBuf[16], ltimeBuf[16], pidBuf[24], tidBuf[24];
  long long pid = 0, tid = 0;
  std::string exceptionText;
  const uint32_t used = FArgsUsed;
  if (used & (1u << argDate)) args[argDate] = FormatDate(dateBuf, AEvent.StartTime());
  if (used & (1u << argTime)) args[argTime] = FormatTime(timeBuf, AEvent.StartTime());
  args[argLevel] = LevelName(AEvent.Level);
  if (used & (1u << argProcess)) {
    pid = ::getpid();
    args[argProcess] = IntText(pidBuf, sizeof pidBuf, pid);
  }
  if (used & (1u << argThread)) {
    tid = CurrentThreadId();
    args[argThread] = IntText(tidBuf, sizeof tidBuf, tid);
  }
  // Every text that comes from outside the logger is made safe here, for whatever pattern:
  // one event is one line, whatever its texts hold. Line breaks at the end of the message or
  // the exception text carry nothing in one line and are left out.
  std::string messageBuf, exceptionBuf, applicationBuf, classBuf;
  args[argMessage] = LogSafeView(WithoutFinalLineBreaks(AEvent.Message), cLogMaxTextBytes, messageBuf);
  if (used & (1u << argException)) {
    const TExceptionInfo& e = AEvent.Exception;
    exceptionText.reserve(e.ExceptionClass.size() + 1 + e.ExceptionMessage.size());
    exceptionText.append(e.ExceptionClass).append(" ").append(e.ExceptionMessage);
    args[argException] = LogSafeView(WithoutFinalLineBreaks(exceptionText), cLogMaxTextBytes, exceptionBuf);
  }
  args[argApplication] = LogSafeView(FApplicationName, cLogMaxValueBytes, applicationBuf);
  args[argClass] = LogSafeView(AEvent.EventClass, cLogMaxValueBytes, classBuf);
  if (used & (1u << argLDate)) args[argLDate] = FormatDate(ldateBuf, AEvent.StartTimeLocal());
  if (used & (1u << argLTime)) args[argLTime] = FormatTime(ltimeBuf, AEvent.StartTimeLocal());

  if (!FFastPath) {
    TVarRec recs[argCount] = {args[0], args[1], args[2], pid,     tid,     args[5],
                              args[6], args[7], args[8], args[9], args[10]};
    return FormatV(FFormatString, std::span<const TVarRec>(recs, argCount));
  }

  size_t size = FLiteralSize + 2;  // room for the line end the appenders add
  for (const TPart& p : FParts) {
    if (p.Arg >= 0) size += std::max<size_t>(args[p.Arg].size(), static_cast<size_t>(p.Width));
  }
  std::string out;
  out.reserve(size);
  for (const TPart& p : FParts) {
    out.append(p.Literal);
    if (p.Arg >= 0) AppendPadded(out, args[p.Arg], p.Width, p.Left);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Debug and file appenders.

namespace {

// Writes every byte of ALine (WriteAll) at the end of AFd (opened for appending, or a
// stream): 0, or the error number of the write that failed. A line is in a file whole or not
// at all: a full volume takes part of a line and refuses the rest, and the next line would
// run on from the cut, so what this write added is taken back then, as long as nothing else
// was appended after it. A file on a volume whose free space is kept for the store's engine
// (VolumeKeptForStore) is written nothing, as on a full volume. Nothing is allocated and
// nothing raised here.
int WriteWholeLine(int AFd, std::string_view ALine) {
  struct stat st;
  off_t start = -1;
  if (::fstat(AFd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (VolumeKeptForStore(st.st_dev)) return ENOSPC;
    start = (::fcntl(AFd, F_GETFL) & O_APPEND) != 0 ? st.st_size : ::lseek(AFd, 0, SEEK_CUR);
  }
  size_t done = 0;
  if (WriteAll(AFd, ALine.data(), ALine.size(), &done)) return 0;
  const int err = errno;
  const off_t written = static_cast<off_t>(done);
  if (written > 0 && start >= 0 && ::fstat(AFd, &st) == 0 && st.st_size == start + written &&
      ::ftruncate(AFd, start) == 0)
    ::lseek(AFd, start, SEEK_SET);
  return err;
}

}  // namespace

void TPolvexDebugAppender::AppendEvent(const TLogEvent& AEvent) {
  std::string line = GetEventString(AEvent);
  line.push_back('\n');
  std::fflush(stderr);
  WriteWholeLine(::fileno(stderr), line);
}

std::string TPolvexLogFileAppender::GetLogFileName(TDateTime ALocalTime) {
  std::string folder = GetLogFilesPath();
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) MakeLogFolder(folder);  // one level only
  char dateBuf[16];
  std::string name;
  name.reserve(folder.size() + FApplicationName.size() + 16);
  name.append(folder).append(FApplicationName).append("_").append(FormatDate(dateBuf, ALocalTime)).append(".log");
  return name;
}

std::string TPolvexLogFileAppender::GetLogFileName() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  TDateTime local = (static_cast<double>(ts.tv_sec) + BiasMinutesAt(ts.tv_sec) * 60.0) / 86400.0 + cUnixDateDelta;
  return GetLogFileName(local);
}

void TPolvexLogFileAppender::AppendEvent(const TLogEvent& AEvent) {
  std::string fileName = GetLogFileName(AEvent.StartTimeLocal());
  // Not through a link: the name is ours, and a planted link must not redirect the log.
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  TFd file{::open(fileName.c_str(), flags)};
  if (file.Fd < 0 && errno == ENOENT) file.Fd = CreateLogFile(fileName, flags);
  if (file.Fd < 0) {
    int err = errno;
    throw EFOpenError(Format("Cannot open file \"%s\". %s", fileName, ErrnoText(err)));
  }
  std::string line = GetEventString(AEvent);
  line.append("\r\n");
  if (const int err = WriteWholeLine(file.Fd, line); err != 0)
    throw EInOutError(Format("Cannot write file \"%s\". %s", fileName, ErrnoText(err)), err);
}

// ---------------------------------------------------------------------------------------
// Appender manager.

TLogAppenderManager::~TLogAppenderManager() = default;

void TLogAppenderManager::RegisterAppender(std::unique_ptr<TLogAppender> AAppender) {
  if (!AAppender) return;
  std::lock_guard lock(FCS);
  FAppenderList.push_back(std::move(AAppender));
}

std::unique_ptr<TLogAppender> TLogAppenderManager::UnRegisterAppender(std::string_view AName) {
  std::lock_guard lock(FCS);
  for (auto it = FAppenderList.begin(); it != FAppenderList.end(); ++it) {
    if (SameText((*it)->Name(), AName)) {
      std::unique_ptr<TLogAppender> found = std::move(*it);
      FAppenderList.erase(it);
      return found;
    }
  }
  return nullptr;
}

TLogAppender* TLogAppenderManager::GetAppenderByName(std::string_view AName) {
  std::lock_guard lock(FCS);
  for (const auto& a : FAppenderList) {
    if (SameText(a->Name(), AName)) return a.get();
  }
  return nullptr;
}

int TLogAppenderManager::Count() {
  std::lock_guard lock(FCS);
  return static_cast<int>(FAppenderList.size());
}

TLogAppender* TLogAppenderManager::GetAppenderByIndex(int AIndex) {
  std::lock_guard lock(FCS);
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FAppenderList.size())
    throw EListError(Format("Index error: _TLogAppenderList.GetItems(%d)", AIndex));
  return FAppenderList[AIndex].get();
}

// ---------------------------------------------------------------------------------------
// Logger.

TLogger::TLogger() : FAppenders(std::make_unique<TLogAppenderManager>()) {}

TLogger::~TLogger() = default;

void TLogger::LogFormatted(TLogLevel ALogLevel, std::string_view AMessage, std::initializer_list<TVarRec> AData,
                           std::string_view AClass) {
  // A message that would be dropped is not formatted at all.
  if (ALogLevel < LogLevel()) return;
  DoLog(ALogLevel, FormatLogMessage(AMessage, AData), AClass);
}

void TLogger::Fatal(std::string_view AMessage, std::initializer_list<TVarRec> AData, std::string_view AClass) {
  LogFormatted(llFatal, AMessage, AData, AClass);
}
void TLogger::Fatal(const std::exception& AException, std::string_view ADetailMessage, std::string_view AClass) {
  DoLog(llFatal, ADetailMessage, AException, AClass);
}
void TLogger::Fatal(std::string_view AMessage, std::string_view AClass) { DoLog(llFatal, AMessage, AClass); }

void TLogger::Error(std::string_view AMessage, std::initializer_list<TVarRec> AData, std::string_view AClass) {
  LogFormatted(llError, AMessage, AData, AClass);
}
void TLogger::Error(const std::exception& AException, std::string_view ADetailMessage, std::string_view AClass) {
  DoLog(llError, ADetailMessage, AException, AClass);
}
void TLogger::Error(std::string_view AMessage, std::string_view AClass) { DoLog(llError, AMessage, AClass); }

void TLogger::Warn(std::string_view AMessage, std::initializer_list<TVarRec> AData, std::string_view AClass) {
  LogFormatted(llWarn, AMessage, AData, AClass);
}
void TLogger::Warn(const std::exception& AException, std::string_view ADetailMessage, std::string_view AClass) {
  DoLog(llWarn, ADetailMessage, AException, AClass);
}
void TLogger::Warn(std::string_view AMessage, std::string_view AClass) { DoLog(llWarn, AMessage, AClass); }

void TLogger::Info(std::string_view AMessage, std::initializer_list<TVarRec> AData, std::string_view AClass) {
  LogFormatted(llInfo, AMessage, AData, AClass);
}
void TLogger::Info(std::string_view AMessage, std::string_view AClass) { DoLog(llInfo, AMessage, AClass); }

void TLogger::Debug(std::string_view AMessage, std::initializer_list<TVarRec> AData, std::string_view AClass) {
  LogFormatted(llDebug, AMessage, AData, AClass);
}
void TLogger::Debug(std::string_view AMessage, std::string_view AClass) { DoLog(llDebug, AMessage, AClass); }

void TLogger::Trace(std::string_view AMessage, std::string_view AClass) { DoLog(llTrace, AMessage, AClass); }

void TLogger::DoLog(TLogLevel ALogLevel, std::string_view AMessage, std::string_view AClass) {
  if (ALogLevel < LogLevel() || AMessage.empty()) return;
  TLogEvent event(ALogLevel, std::string(AMessage));
  event.EventClass.assign(AClass);
  DoLog(event);
}

void TLogger::DoLog(TLogLevel ALogLevel, std::string_view AMessage, const std::exception& E,
                    std::string_view AClass) {
  if (ALogLevel < LogLevel()) return;
  TLogEvent event(ALogLevel, E);
  event.EventClass.assign(AClass);
  event.Message.assign(AMessage);
  DoLog(event);
}

void TLogger::SetDispatchWait(std::chrono::milliseconds AWait) {
  FDispatchWaitMs.store(AWait.count() < 0 ? int64_t{cLogDispatchWaitSeconds} * 1000 : AWait.count());
}

namespace {

#if defined(__SANITIZE_THREAD__)
#define QUARN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARN_THREAD_SANITIZER 1
#endif
#endif

// Takes AMutex within AWait; false when it could not. Under the thread sanitizer the wait is
// made of plain tries: its runtime does not see a lock taken by a timed wait (the system's
// clocked lock), and would report the unlock of a mutex it thinks is not held.
bool LockWithin(std::recursive_timed_mutex& AMutex, std::chrono::milliseconds AWait) {
#ifdef QUARN_THREAD_SANITIZER
  const auto deadline = std::chrono::steady_clock::now() + AWait;
  for (auto pause = std::chrono::microseconds(50);; pause = std::min(pause * 2, std::chrono::microseconds(2000))) {
    if (AMutex.try_lock()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
#else
  return AMutex.try_lock_for(AWait);
#endif
}

}  // namespace

void TLogger::DoLog(const TLogEvent& AEvent) {
  if (AEvent.Level < LogLevel()) return;
  if (tDispatchDepth >= cMaxDispatchDepth) return;
  // The logger's lock, then the manager's, held for the whole dispatch: lines never
  // interleave, and an appender cannot be unregistered and freed while it writes. An event
  // that waits too long for the lock is lost (see the header).
  if (!LockWithin(FCS, std::chrono::milliseconds(FDispatchWaitMs.load(std::memory_order_relaxed)))) return;
  std::unique_lock lock(FCS, std::adopt_lock);
  std::lock_guard appendersLock(FAppenders->FCS);
  ++tDispatchDepth;
  struct TDepthGuard {
    ~TDepthGuard() { --tDispatchDepth; }
  } depthGuard;
  // The count is taken once; an appender that unregisters others while it runs only makes
  // the loop skip the positions that are gone.
  std::vector<std::unique_ptr<TLogAppender>>& list = FAppenders->FAppenderList;
  const size_t count = list.size();
  for (size_t i = 0; i < count && i < list.size(); ++i) {
    try {
      TLogAppender* appender = list[i].get();
      if (AEvent.Level >= appender->LogLevel()) appender->AppendEvent(AEvent);
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must go on unwinding
    } catch (...) {
      // A failing appender never reaches the caller; the others still get the event.
    }
  }
}

// ---------------------------------------------------------------------------------------
// Host hooks.

namespace {

std::string WithTrailingSlash(std::string s) {
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}

}  // namespace

std::string GetLogApplicationName() {
  if (LogHost.ApplicationName) return LogHost.ApplicationName();
  return "Quarn";
}

std::string GetLogFilesPath() {
  if (LogHost.LogFilesPath) {
    std::string path = LogHost.LogFilesPath();
    if (!path.empty()) return WithTrailingSlash(std::move(path));
  }
  if (const char* env = std::getenv("QUARN_LOG_DIR"); env && *env) return WithTrailingSlash(env);
  char buf[4096];
  std::string dir = ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
  return WithTrailingSlash(std::move(dir)) + "Log/";
}

// ---------------------------------------------------------------------------------------
// Module functions.

namespace {

std::mutex gInitLock;
bool gDefaultAppendersRegistered = false;

void RegisterDefaultAppenders(TLogger& logger) {
  logger.SetLogLevel(llDebug);
  logger.Appenders().RegisterAppender(
      std::make_unique<TPolvexLogFileAppender>("PolvexLogFile", llAll, "{ltime}: {level} {message} {exception}"));
  logger.Appenders().RegisterAppender(
      std::make_unique<TPolvexDebugAppender>("PolvexDebugOut", llAll, "{level} {message} {exception}"));
  gDefaultAppendersRegistered = true;
}

}  // namespace

TLogger& Logger() {
  // Made on first use, whichever file's static initialisation comes first, and never
  // destroyed, so that code running late in shut-down can still log.
  static TLogger* const root = [] {
    auto* logger = new TLogger();
    std::lock_guard lock(gInitLock);
    RegisterDefaultAppenders(*logger);
    return logger;
  }();
  return *root;
}

namespace {

// Text for the development host's debug window (DebugOut) goes to the log at trace level:
// there is no such window here.
void DebugOutToLog(const std::string& text) { Logger().Trace(text); }

}  // namespace

// The log's start (BaseRegistration.h): the root logger with its default appenders, and the
// debug-window text into it from then on.
void StartLogging() {
  InitializeLog();
  SetDebugOutSink(&DebugOutToLog);
}

void InitializeLog() {
  TLogger& logger = Logger();
  std::lock_guard lock(gInitLock);
  if (!gDefaultAppendersRegistered) RegisterDefaultAppenders(logger);
}

void FinalizeLog() {
  TLogger& logger = Logger();
  std::lock_guard lock(gInitLock);
  if (!gDefaultAppendersRegistered) return;
  logger.Appenders().UnRegisterAppender("PolvexDebugOut").reset();
  logger.Appenders().UnRegisterAppender("PolvexLogFile").reset();
  gDefaultAppendersRegistered = false;
}

void RemoveOldLogFiles(TDateTime ANow) {
  std::string folder;
  try {
    folder = GetLogFilesPath();
  } catch (...) {
    return;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  // Ages are compared in milliseconds of real time; "now" is local, as file times are shown.
  const long long nowLocalMs = std::llround((ANow - cUnixDateDelta) * static_cast<double>(cMsPerDay));
  const long long nowMs = nowLocalMs - static_cast<long long>(CurrentBiasMinutes()) * 60000;
  const long long maxAgeMs = 30 * cMsPerDay;
  const int dfd = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".log") continue;
    struct stat st;
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    long long fileMs = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (nowMs - fileMs > maxAgeMs) ::unlinkat(dfd, entry->d_name, 0);  // a failure is ignored
  }
  ::closedir(dir);
}

void WriteToXAppLog(std::string_view S, bool ShutdownXAppNow) {
  if (ShutdownXAppNow) {
    Logger().Fatal(S);
    RaiseError(S, 0, llFatal);
  }
  if (LogHost.IsXAppRunning()) Logger().Info(S);
}

// ---------------------------------------------------------------------------------------

namespace {

// The default appenders go when the library unloads.
struct TLogUnit {
  ~TLogUnit() { FinalizeLog(); }
} gLogUnit;

}  // namespace

}  // namespace quarn
