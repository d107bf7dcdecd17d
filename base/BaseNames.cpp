/*
 * Provides text, number, date, path, environment and process helpers, many of them single calls
 * into other base units and the rest worked out here. The functions keep no state of their own;
 * what outlasts a call lies in the file system, the serialisation registries, the list passed in
 * or errno. Failure is told in different ways, by 0, -1 or false, by an exception, or by returning
 * the input unchanged, so a caller has to know which one applies. LaunchProcess leaves its reason
 * in errno, which RaiseFunctionError can then turn into an exception.
 */
#include "base/BaseNames.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ChildProcess.h"
#include "base/CommonUtils.h"
#include "base/CoreHelpers.h"
#include "base/SystemExtHelpers.h"
#include "base/SystemSerialiser.h"
#include "base/SystemSoap.h"
#include "base/SystemUtilities.h"
#include "base/TextForms.h"
#include "base/TypedList.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// An empty `a` gets no delimiter, so a relative `b` stays relative instead of starting at the
// root.
std::string JoinPath(std::string_view a, std::string_view b) {
  std::string r(a);
  if (!r.empty() && r.back() != PathDelim) r += PathDelim;
  r.append(b);
  return r;
}

inline bool IsQuoteMark(char c) { return c == '"' || c == '\''; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Text.

std::string CRLF() { return "\r\n"; }

// The length is tested first because memcmp must not be given null pointers, even for zero bytes.
bool CompareMem(const void* p1, const void* p2, size_t length) {
  return length == 0 || std::memcmp(p1, p2, length) == 0;
}

std::string TrimLeft(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsBlankOrControl(s[b])) ++b;
  return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsBlankOrControl(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

// Two different break characters in a row count as one break, paired from the left: LF CR LF gives
// two breaks (LF CR, then LF), and CR CR gives two as well.
std::string AdjustLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n') {
      out += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\r') ++i;
    } else if (c == '\r') {
      out += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// A 64-bit value has at most 16 hexadecimal digits, so the buffer suffices. 255 with 4 digits
// gives 00FF and with 1 digit FF: a value is never cut, and padding stops at a width of 64.
std::string IntToHex(unsigned long long v, int digits) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  int n = static_cast<int>(r.ptr - buf);
  std::string out;
  if (digits > n) out.append(static_cast<size_t>(std::min(digits, 64) - n), '0');
  for (int i = 0; i < n; ++i) out += AsciiUpper(buf[i]);
  return out;
}

std::string AnsiUpperCase(std::string_view s) { return MapLetterCase(s, true); }

std::string AnsiLowerCase(std::string_view s) { return MapLetterCase(s, false); }

// ---------------------------------------------------------------------------------------
// Numbers.

int Truncate(double v) {
  // The lower bound is one below INT_MIN because -2147483648.5 still truncates to INT_MIN. NaN
  // fails every comparison and ends as 0.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return v > 0 ? INT_MAX : (v < 0 ? INT_MIN : 0);
  return static_cast<int>(v);
}

int Trunc32(double x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return 0;  // also NaN
  return static_cast<int>(x);
}

int Ceil(double x) {
  if (!std::isfinite(x)) return 0;
  int t = Trunc32(x);
  // The fraction is above 0 only for positive values, so 2.1 becomes 3 while -2.1 keeps its
  // truncation, -2.
  if ((x - std::trunc(x)) > 0) {
    if (t == INT_MAX) return 0;  // the ceiling is beyond 32 bits as well
    ++t;
  }
  return t;
}

int Floor(double x) {
  double f = std::floor(x);
  // Tested after rounding down, so 2147483647.5 still fits; NaN fails the test and gives 0.
  if (!(f >= -2147483648.0 && f <= 2147483647.0)) return 0;
  return static_cast<int>(f);
}

double Power(double base, double exponent) { return std::pow(base, exponent); }

double Log2(double x) { return std::log2(x); }

// When either argument is NaN the comparison is false and r2 comes back; MinReal returns r1 in
// that case.
double MaxReal(double r1, double r2) { return r1 > r2 ? r1 : r2; }

double MinReal(double r1, double r2) { return r1 >= r2 ? r2 : r1; }

long long RoundUpMemorySize(long long num) {
  if (num <= 0) return 0;
  if (num > (1LL << 62)) return num;  // no larger power of two fits
  // 5 becomes 8, and 8 stays 8.
  return static_cast<long long>(std::bit_ceil(static_cast<unsigned long long>(num)));
}

std::string CurrToStrF(double v, TFloatFormat format, int digits) { return CurrencyText(v, format, digits); }

bool InflateRect(TRect& rect, int dx, int dy) {
  // All four sides are computed in locals first, so an overflow in the last one leaves the
  // rectangle untouched. Negative amounts shrink it.
  int l, t, r, b;
  if (__builtin_sub_overflow(rect.Left, dx, &l) || __builtin_sub_overflow(rect.Top, dy, &t) ||
      __builtin_add_overflow(rect.Right, dx, &r) || __builtin_add_overflow(rect.Bottom, dy, &b))
    return false;
  rect.Left = l;
  rect.Top = t;
  rect.Right = r;
  rect.Bottom = b;
  return true;
}

// ---------------------------------------------------------------------------------------
// Dates.

void DecodeTime(TDateTime time, int& hour, int& min, int& sec, int& msec) {
  int year, month, day;
  DecodeDateTime(time, year, month, day, hour, min, sec, msec);
}

// Packs the local time, the date in the upper 16 bits and the time in the lower. 5 March 2024,
// 10:20:30 gives the date 44 * 512 + 3 * 32 + 5 = 22629 and the time 10 * 2048 + 20 * 32 + 15 =
// 21135.
int GetFileDate(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0 || S_ISDIR(st.st_mode)) return -1;
  struct tm tmv;
  time_t t = st.st_mtim.tv_sec;
  if (!localtime_r(&t, &tmv)) return -1;
  int year = tmv.tm_year + 1900;
  // The year has seven bits, hence 1980 to 2107. From 2044 on the result is negative, so callers
  // must compare with -1 exactly; no date packs to -1, which would need month 15.
  if (year < 1980 || year > 2107) return -1;
  unsigned dosDate = (static_cast<unsigned>(year - 1980) << 9) | (static_cast<unsigned>(tmv.tm_mon + 1) << 5) |
                     static_cast<unsigned>(tmv.tm_mday);
  // Seconds are stored halved, so odd ones are lost; a leap second counts as 59.
  unsigned dosTime = (static_cast<unsigned>(tmv.tm_hour) << 11) | (static_cast<unsigned>(tmv.tm_min) << 5) |
                     static_cast<unsigned>(std::min(tmv.tm_sec, 59) / 2);
  return static_cast<int>((dosDate << 16) | dosTime);
}

// ---------------------------------------------------------------------------------------
// Files and paths.

bool CreateFolder(const std::string& dir) { return !dir.empty() && ::mkdir(dir.c_str(), 0777) == 0; }

bool DeleteFolder(const std::string& dir) { return !dir.empty() && ::rmdir(dir.c_str()) == 0; }

std::string ExtractFileDrive(std::string_view) { return std::string(); }

// Drops the folders both paths share, climbs out of what is left of the base and descends into the
// rest of the destination: from /a/b/x to /a/c/y gives ../c/y. Names are compared exactly, and any
// ".." inside them is not resolved.
std::string ExtractRelativePath(std::string_view baseName, std::string_view destName) {
  std::string basePath = ExtractFilePath(baseName);
  std::string destPath = ExtractFilePath(destName);
  auto split = [](std::string_view p) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
      size_t j = p.find(PathDelim, i);
      if (j == std::string_view::npos) j = p.size();
      // Empty parts are skipped, so a leading or doubled delimiter does not affect the comparison.
      if (j > i) parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  // The parts are views into basePath and destPath, which must stay unchanged until the result is
  // built.
  std::vector<std::string_view> b = split(basePath), d = split(destPath);
  size_t common = 0;
  while (common < b.size() && common < d.size() && b[common] == d[common]) ++common;
  std::string r;
  for (size_t i = common; i < b.size(); ++i) r += "../";
  for (size_t i = common; i < d.size(); ++i) {
    r.append(d[i]);
    r += PathDelim;
  }
  r += ExtractFileName(destName);
  return r;
}

std::string IncludeTrailingBackslash(std::string_view s) { return IncludeTrailingPathDelimiter(s); }

std::string ExcludeTrailingBackslash(std::string_view s) { return ExcludeTrailingPathDelimiter(s); }

std::string ConvertPathToAbsolute(std::string_view base, std::string_view path) {
  if (path.empty()) return std::string(base);
  if (!PathIsRelative(path)) return std::string(path);
  if (path.substr(0, 2) == "./") return JoinPath(base, path.substr(2));
  if (path.substr(0, 3) == "../") {
    std::string root = ExcludeTrailingPathDelimiter(base);
    // A base that was only the delimiter must not become empty, or the result would turn relative.
    if (root.empty() && !base.empty()) root = "/";
    // Each leading "../" takes one folder off: base /srv/app with ../x/y gives root /srv and the
    // result /srv/x/y. A "../" further inside the path stays in the text.
    while (path.substr(0, 3) == "../") {
      path.remove_prefix(3);
      root = ExtractFileDir(root);
    }
    // The root directory keeps its "/".
    if (root.size() > 1 && root.back() == PathDelim) root.pop_back();
    return JoinPath(root, path);
  }
  return JoinPath(base, path);
}

bool DeleteFolderRecursive(const std::string& APath) {
  if (APath.empty()) return false;
  // Only a real folder is emptied; a link to one is not followed.
  struct stat st {};
  if (::lstat(APath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::vector<fs::path> folders, files;
  std::error_code ec;
  fs::directory_iterator it(APath, ec);
  // When the folder cannot be listed, emptying is skipped and the final rmdir decides, which
  // succeeds only on an empty folder.
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return false;
      // Looks at the link itself, so a link to a folder lands in `files` and is unlinked.
      fs::file_status entry = it->symlink_status(ec);
      if (ec) return false;
      (fs::is_directory(entry) ? folders : files).push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator: the loop just ends, and the
    // error is seen here.
    if (ec) return false;
  }
  for (const auto& f : folders)
    if (!DeleteFolderRecursive(f.string())) return false;
  for (const auto& f : files)
    if (::unlink(f.c_str()) != 0) return false;
  return ::rmdir(APath.c_str()) == 0;
}

// ---------------------------------------------------------------------------------------
// Addresses and the environment.

std::string AddSlashBefore(std::string_view AStr, std::string_view ASlash) {
  if (StartsText(AStr, ASlash)) return std::string(AStr);
  std::string r;
  r.reserve(ASlash.size() + AStr.size());
  r.append(ASlash).append(AStr);
  return r;
}

// Works in one pass, so percent signs inside a substituted value are not expanded again.
// Neighbouring signs pair up from the left: in "100% of %HOME%" the first pair encloses " of ",
// which normally names no variable and stays, and then HOME% is copied with its unclosed sign.
std::string ExpandEnvironmentString(std::string_view S) {
  static constexpr size_t cMaxExpanded = 32768;
  std::string out;
  out.reserve(S.size());
  size_t i = 0;
  while (i < S.size()) {
    size_t open = S.find('%', i);
    if (open == std::string_view::npos) {
      out.append(S.substr(i));
      break;
    }
    out.append(S.substr(i, open - i));
    size_t close = S.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(S.substr(open));
      break;
    }
    // getenv needs a terminated name, hence the copy. "%%" has an empty name and stays as written.
    std::string name(S.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value)
      out.append(value);
    else
      out.append(S.substr(open, close - open + 1));  // an unknown reference stays as written
    i = close + 1;
    // Also tested after each reference, so that many references to a long value stop growing the
    // text early.
    if (out.size() > cMaxExpanded) return std::string(S);
  }
  if (out.size() > cMaxExpanded) return std::string(S);
  return out;
}

std::string GetXAppSoapURL(std::string_view AServiceURL) {
  if (AServiceURL.empty()) return {};
  std::string r;
  if (!StartsText(AServiceURL, "http://") && !StartsText(AServiceURL, "https://")) r = "https://";
  r.append(AServiceURL);
  static constexpr std::string_view cSoapQuery = "?cls=soap";
  if (!(r.size() >= cSoapQuery.size() && r.compare(r.size() - cSoapQuery.size(), cSoapQuery.size(), cSoapQuery) == 0)) {
    r = AddURLSlash(r);
    r.append(cSoapQuery);
  }
  return r;
}

std::string ZDecompressHTTPReply(std::string_view s) {
  std::string out, error;
  // A failure becomes an exception, so the caller never receives partly inflated data.
  if (!InflateBody(s, out, "deflate", HttpReplyLimit(), &error)) throw EHttpTransportError(error);
  return out;
}

// ---------------------------------------------------------------------------------------
// Serialisation registries and JSON.

const std::vector<TSerializableRegistration>& SerializableClasses() { return SerializableRegistrations(); }

void UnregisterSerializables() { ClearSerializableRegistrations(); }

void CleanupIntConst() { ClearIntegerConsts(); }

std::unique_ptr<TJSONList> CreateJSONStrings(const TStringList& strings) {
  std::unique_ptr<TJSONList> json = NewJSONStringList(static_cast<size_t>(strings.Count()));
  AddJSONStrings(*json, strings);
  return json;
}

std::unique_ptr<TJSONList> CreateJSONStrings(const StringList& strings) {
  std::unique_ptr<TJSONList> json = NewJSONStringList(static_cast<size_t>(strings.Count()));
  AddJSONStrings(*json, strings);
  return json;
}

// ---------------------------------------------------------------------------------------
// The operating system.

void Sleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

uint32_t GetTickCount() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  // Wraps after 2^32 milliseconds, about 49.7 days; a difference taken in uint32_t stays right
  // across one wrap.
  return static_cast<uint32_t>(ms.count());
}

int64_t QueryPerformanceCounter() {
  return static_cast<int64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

int64_t QueryPerformanceFrequency() {
  // The period is num/den seconds per tick, so its inverse is the rate: 1/1000000000 gives
  // 1000000000. Dividing a difference of two counter values by it gives seconds.
  return std::chrono::steady_clock::period::den / std::chrono::steady_clock::period::num;
}

int WaitForEvent(const TEventHandle& event, uint32_t milliseconds) {
  if (!event) return cWaitFailed;
  // Any outcome but a signal reads as a timeout; cWaitFailed is kept for the null handle.
  return event->WaitFor(milliseconds) == wrSignaled ? cWaitObject0 : cWaitTimeout;
}

bool TerminateProcess(pid_t process, uint32_t) {
  if (process <= 0) return false;
  // True means the signal was sent, not that the process is gone; a child must still be collected
  // by its parent.
  return ::kill(process, SIGKILL) == 0;
}

std::string GetModSSLDir() { return "/usr/lib/apache2/modules/"; }

std::string GetActiveUserName() { return std::string(); }

std::string GetActiveUserGroup() { return std::string(); }

TGUID StringToGUID(std::string_view s) {
  // Always throws; the return type only lets the checks be written as `return fail()`.
  auto fail = [&]() -> TGUID { throw EConvertError("'" + std::string(s) + "' is not a valid GUID value"); };
  if (s.size() != 38 || s[0] != '{' || s[37] != '}') return fail();
  uint8_t bytes[16];
  int count = 0;
  // Indexes 1 to 36 hold groups of 8, 4, 4, 4 and 12 digits with hyphens between them. Each group
  // has an even length, so reading pairs never runs past a group, and the 32 digits fill `bytes`
  // exactly.
  for (size_t i = 1; i < 37;) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (s[i] != '-') return fail();
      ++i;
      continue;
    }
    int hi = HexDigitValue(s[i]), lo = HexDigitValue(s[i + 1]);
    if (hi < 0 || lo < 0) return fail();
    bytes[count++] = static_cast<uint8_t>((hi << 4) | lo);
    i += 2;
  }
  TGUID g;
  // The first three fields take their bytes in the order written, whatever the machine's byte
  // order: "00112233" gives D1 = 0x00112233. The last eight bytes are copied as they are.
  g.D1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  g.D2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.D3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(g.D4, bytes + 8, 8);
  return g;
}

void ShowMessage(const std::string& s) { DebugOut(s); }

void ThreadSwitch() {}

pid_t LaunchProcess(const std::string& exePath, const std::string& cmdLine, bool async, int showWindow) {
  // These refusals leave errno alone, unlike a failed start below. A NUL would cut the path short
  // once it is passed on as a C string.
  if (exePath.empty() || exePath.size() > cMaxLaunchExePath || cmdLine.size() > cMaxLaunchParams ||
      exePath.size() + cmdLine.size() + 3 > cMaxLaunchCommandLine || exePath.find('\0') != std::string::npos)
    return 0;
  std::optional<std::vector<std::string>> params = SplitCommandLine(cmdLine);
  if (!params) return 0;

  TChildProcessOptions options;
  options.Argv.reserve(params->size() + 1);
  // By convention argument 0 is the program itself, so the parsed parameters follow it.
  options.Argv.push_back(exePath);
  for (std::string& p : *params) options.Argv.push_back(std::move(p));
  int error = 0;
  const pid_t pid = StartChildProcess(options, error);
  if (pid == 0) {
    errno = error;
    return 0;
  }
  if (async) return pid;
  // The wait also collects the child, so its id is of no use afterwards. The 0 returned is the
  // same as for a failed start.
  WaitForProcessExit(pid, INFINITE);
  return 0;
}

void SaveToWideFile(const TMemoryStream& stream, const std::string& fileName) {
  TWideFileStream file(fileName, fmCreate);
  std::string_view data = stream.View();
  file.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
}

void RaiseFunctionError(const std::string& FuncName) {
  // Saved first, because building the message may change errno.
  const int code = errno;
  throw EInOutError(FuncName + " failed. " + SysErrorMessage(code), code);
}

void Abort() { throw EAbort("Operation aborted"); }

void Eval_CallProtected(const std::function<void()>& AProc, bool& AFailed, std::string& AExceptionClass,
                        std::string& AExceptionMessage) {
  // Cleared before the call, so results of an earlier call do not survive a success.
  AFailed = false;
  AExceptionClass.clear();
  AExceptionMessage.clear();
  try {
    AProc();
  } catch (const std::exception& E) {
    AFailed = true;
    AExceptionClass = ExceptionClassName(E);
    AExceptionMessage = E.what();
  }
}

void Eval_SetAnsiString(std::string& AVariable, std::string_view AValue) { AVariable = AValue; }
void Eval_SetWideString(std::u16string& AVariable, std::u16string_view AValue) { AVariable = AValue; }

// ---------------------------------------------------------------------------------------
// The application's small utilities.

namespace CommonUtils {

void SetNameValue(TStringList& Strings, std::string_view AName, std::string_view AValue) {
  // Built before the list is touched, so AName and AValue may refer to text inside the list.
  std::string entry;
  entry.reserve(AName.size() + 1 + AValue.size());
  entry.append(AName).append("=").append(AValue);
  int i = Strings.IndexOfName(AName);
  if (i < 0) {
    Strings.Add(std::move(entry));
  } else if (!Strings.Sorted()) {
    Strings.Put(i, std::move(entry));
  } else {
    // A sorted list cannot be changed in place: take the entry out, keeping its object,
    // and add it again where it belongs.
    TObject* obj = Strings.GetObject(i);
    // Ownership is switched off around Delete, which would otherwise free the object that is about
    // to be added again.
    bool owns = Strings.OwnsObjects();
    Strings.SetOwnsObjects(false);
    Strings.Delete(i);
    Strings.SetOwnsObjects(owns);
    Strings.AddObject(std::move(entry), obj);
  }
}

// A lone quote gives an empty text: start is 1 and end stays 1.
std::string RemoveQuoteMark(std::string_view S) {
  size_t n = S.size();
  size_t start = (n > 0 && IsQuoteMark(S[0])) ? 1 : 0;
  size_t end = (n >= 2 && IsQuoteMark(S[n - 1])) ? n - 1 : n;
  return std::string(S.substr(start, end - start));
}

int JPos(std::string_view SubStr, std::string_view Source, int StartInx) { return PosEx(SubStr, Source, StartInx); }

std::string EnquoteString(std::string_view AStr) { return QuotedStr(AStr); }

void AppendQuotedString(std::string& AList, std::string_view AElement) { AppendListItem(AList, QuotedStr(AElement)); }

// The entries a and b's give 'a', 'b''s'.
std::string EnquoteStrings(const TStringList& AStrings) {
  std::string result;
  for (const auto& item : AStrings) AppendListItem(result, QuotedStr(item.Text));
  return result;
}

bool StringStartsWith(std::string_view ASubstr, std::string_view S, bool ACaseSensitive) {
  // StartsText takes the text first and the prefix second, the reverse of this function.
  return ACaseSensitive ? S.starts_with(ASubstr) : StartsText(S, ASubstr);
}

// 90 minutes become 1:30, which adds 0.0625 of a day.
TDateTime IncMinutes(int AMinutes, TDateTime AStart) { return AStart + EncodeTime(AMinutes / 60, AMinutes % 60, 0, 0); }

// The objects are deleted even if the list did not own them, so nothing else may still hold them.
void FreeStrings(TStringList*& Strings) {
  if (!Strings) return;
  // The list frees each object exactly once, whether or not it owned them before.
  Strings->SetOwnsObjects(true);
  delete Strings;
  Strings = nullptr;
}

void FreeStrings(std::unique_ptr<TStringList>& Strings) {
  if (!Strings) return;
  Strings->SetOwnsObjects(true);
  Strings.reset();
}

}  // namespace CommonUtils

}  // namespace quarn
