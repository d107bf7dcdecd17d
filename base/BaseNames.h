// Operations of the runtime base that nothing in the product calls: each is a thin call of
// the one implementation in the base layer (or, where the base has no other of its kind,
// that implementation itself), kept under the name the framework's runtime gives it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/SystemExt.h"
#include "base/SystemSerialiser.h"
#include "base/Winux.h"
#include "base/pvx_json.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Text.

std::string CRLF();  // "\r\n"
bool CompareMem(const void* p1, const void* p2, size_t length);  // equal bytes
std::string TrimLeft(std::string_view s);   // without the leading characters up to code 32
std::string TrimRight(std::string_view s);  // without the trailing characters up to code 32
std::string AdjustLineBreaks(std::string_view s);  // every CR, LF or LF CR becomes CR LF
std::string IntToHex(unsigned long long v, int digits);  // upper-case, at least `digits`
std::string AnsiUpperCase(std::string_view s);  // MapLetterCase: UTF-8 aware
std::string AnsiLowerCase(std::string_view s);

// ---------------------------------------------------------------------------------------
// Numbers.

int Truncate(double v);  // toward zero, clamped to the 32-bit range
int Trunc32(double x);   // toward zero when in the 32-bit range, else 0
int Ceil(double x);      // Trunc32, plus 1 when the fraction is above 0
int Floor(double x);
double Power(double base, double exponent);
double Log2(double x);
double MaxReal(double r1, double r2);
double MinReal(double r1, double r2);
long long RoundUpMemorySize(long long num);  // smallest power of two not below num
std::string CurrToStrF(double v, TFloatFormat format, int digits);  // CurrencyText
// The rectangle grown by dx on the left and right and dy at the top and bottom; false (the
// rectangle unchanged) when a side would leave the 32-bit range.
bool InflateRect(TRect& rect, int dx, int dy);

// ---------------------------------------------------------------------------------------
// Dates.

void DecodeTime(TDateTime time, int& hour, int& min, int& sec, int& msec);
// Last-write time of a file as a packed DOS date-time; -1 when it cannot be read.
int GetFileDate(const std::string& fileName);

// ---------------------------------------------------------------------------------------
// Files and paths.

bool CreateFolder(const std::string& dir);  // one level
bool DeleteFolder(const std::string& dir);  // an empty folder
std::string ExtractFileDrive(std::string_view fileName);  // always empty: no drives here
std::string ExtractRelativePath(std::string_view baseName, std::string_view destName);
std::string IncludeTrailingBackslash(std::string_view s);  // IncludeTrailingPathDelimiter
std::string ExcludeTrailingBackslash(std::string_view s);  // ExcludeTrailingPathDelimiter
// `path` made absolute against the folder `base`: "./" and "../" at its start are taken off
// `base`; an absolute path stays as it is, an empty one gives `base`.
std::string ConvertPathToAbsolute(std::string_view base, std::string_view path);
// Deletes the sub-folders (recursively), then the files, then the folder itself. Symbolic
// links are removed, never followed. False for an empty path and at the first failure; the
// result says whether the folder was removed.
bool DeleteFolderRecursive(const std::string& APath);

// ---------------------------------------------------------------------------------------
// Addresses and the environment.

// `AStr` with `ASlash` put in front unless it already starts with it (ignoring case).
std::string AddSlashBefore(std::string_view AStr, std::string_view ASlash);
// `S` with every %NAME% reference to a set environment variable replaced by its value; a
// reference to an unset variable stays as written. `S` unchanged when the result would be
// longer than 32,768 characters.
std::string ExpandEnvironmentString(std::string_view S);
// The SOAP address of an application server: "https://" in front unless the text starts
// with "http://" or "https://" (ignoring case); "/" (when missing) and "?cls=soap" at the end
// unless it already ends with exactly "?cls=soap". Empty stays empty.
std::string GetXAppSoapURL(std::string_view AServiceURL);
// Inflates a "deflate" reply: a raw deflate stream, or a zlib stream as the fallback.
// Raises EHttpTransportError when neither works or the result passes HttpReplyLimit().
std::string ZDecompressHTTPReply(std::string_view s);

// ---------------------------------------------------------------------------------------
// Serialisation registries and JSON.

// SerializableRegistrations: every registration, in registration order.
const std::vector<TSerializableRegistration>& SerializableClasses();
// ClearSerializableRegistrations.
void UnregisterSerializables();
// ClearIntegerConsts: every identifier-to-integer converter is forgotten.
void CleanupIntConst();
// A new array holding each string of the list as a JSON string (NewJSONStringList, filled
// by AddJSONStrings).
std::unique_ptr<TJSONList> CreateJSONStrings(const TStringList& strings);
std::unique_ptr<TJSONList> CreateJSONStrings(const StringList& strings);

// ---------------------------------------------------------------------------------------
// The operating system.

void Sleep(uint32_t milliseconds);
uint32_t GetTickCount();              // milliseconds of the monotonic clock, wrapping
int64_t QueryPerformanceCounter();    // ticks of the monotonic clock
int64_t QueryPerformanceFrequency();  // ticks per second of that clock
// Waits for one event: cWaitObject0 when signalled, cWaitTimeout when the time ran out,
// cWaitFailed for a null handle.
int WaitForEvent(const TEventHandle& event, uint32_t milliseconds);
// Kills the process at once (SIGKILL); true on success. False for 0 and negative ids, which
// name process groups. The exit code cannot be chosen here.
bool TerminateProcess(pid_t process, uint32_t exitCode);
std::string GetModSSLDir();        // the folder of the web server's modules
std::string GetActiveUserName();   // always empty: no user is signed on to a server
std::string GetActiveUserGroup();  // always empty
// The GUID of "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hexadecimal digits in either case),
// the reverse of GUIDToString; raises EConvertError on malformed text.
TGUID StringToGUID(std::string_view s);
// DebugOut: a server shows no message boxes.
void ShowMessage(const std::string& s);
// Does nothing: the scheduler switches threads without being asked.
void ThreadSwitch();
// Starts `exePath` with the arguments of `cmdLine` (no shell is involved). `showWindow` has
// no meaning here. Returns 0 when the program cannot be started or the path or parameters
// are longer than the limits above. Not async: waits until the program has ended and
// returns 0. Async: returns the process handle at once; the caller must end its life with
// WaitForProcessExit, which also collects the ended process.
pid_t LaunchProcess(const std::string& exePath, const std::string& cmdLine, bool async, int showWindow = 1);
// Writes the whole memory stream to a new file (created with fmCreate).
void SaveToWideFile(const TMemoryStream& stream, const std::string& fileName);
// Raises EInOutError "<FuncName> failed. <the message of the last error>" (errno as it is
// now), carrying that error number.
[[noreturn]] void RaiseFunctionError(const std::string& FuncName);
// Raises EAbort (the silent abort).
[[noreturn]] void Abort();

// ---------------------------------------------------------------------------------------
// The expression evaluator's routines. A development host's debugger calls them inside a
// stopped program (no such host runs here); the reserved underscores of their names are
// left out.

// Runs AProc; when it raises an exception, AFailed becomes true and the exception's class
// name and message are answered. Anything raised that is no exception passes through.
void Eval_CallProtected(const std::function<void()>& AProc, bool& AFailed, std::string& AExceptionClass,
                        std::string& AExceptionMessage);
void Eval_SetAnsiString(std::string& AVariable, std::string_view AValue);
void Eval_SetWideString(std::u16string& AVariable, std::u16string_view AValue);

// ---------------------------------------------------------------------------------------
// The application's small utilities (CommonUtils).

namespace CommonUtils {

// Replaces the first entry whose name is `AName` (the list's name lookup) with
// `AName`=`AValue`, or appends it.
void SetNameValue(TStringList& Strings, std::string_view AName, std::string_view AValue);
// Removes one leading quote (double or single) and, when `S` has at least two characters,
// one trailing quote; the two need not match.
std::string RemoveQuoteMark(std::string_view S);
// PosEx: 1-based position of `SubStr` in `Source` from `StartInx`, 0 when absent.
int JPos(std::string_view SubStr, std::string_view Source, int StartInx);

// Quoted texts: QuotedStr (single quotes, a quote inside doubled), in a list joined with
// ", " by AppendListItem. Not an engine's literals: those are the data connection's
// EnquoteString (domain/DomainNames.h has the lists of them).
std::string EnquoteString(std::string_view AStr);
// Appends ", " when `AList` is not empty, then EnquoteString(`AElement`).
void AppendQuotedString(std::string& AList, std::string_view AElement);
std::string EnquoteStrings(const TStringList& AStrings);

// True when `S` starts with `ASubstr`, exactly or ignoring the case of ASCII letters.
bool StringStartsWith(std::string_view ASubstr, std::string_view S, bool ACaseSensitive);
// `AStart` plus `AMinutes` (0 ... 1439); raises EConvertError outside that range.
TDateTime IncMinutes(int AMinutes, TDateTime AStart);
// Frees the object of every entry, then the list, and clears the reference. Nothing for none.
void FreeStrings(TStringList*& Strings);
void FreeStrings(std::unique_ptr<TStringList>& Strings);

}  // namespace CommonUtils

using CommonUtils::SetNameValue;
using CommonUtils::RemoveQuoteMark;
using CommonUtils::JPos;
using CommonUtils::EnquoteString;
using CommonUtils::AppendQuotedString;
using CommonUtils::EnquoteStrings;
using CommonUtils::StringStartsWith;
using CommonUtils::IncMinutes;
using CommonUtils::FreeStrings;

}  // namespace quarn
