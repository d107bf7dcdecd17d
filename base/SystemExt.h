// Runtime extensions: the text, number, date, path and character-set functions that the
// rest of Quarn calls instead of the C++ or C library directly. The number and date
// format settings are fixed (decimal ".", thousands ",", short date "dd/mm/yyyy") so that
// text produced or parsed with them is the same on every machine.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// ---------------------------------------------------------------------------------------
// Base exception classes of the runtime. Every exception of the system derives from
// `Exception`, which carries the message and answers its class name (the name that error
// texts print, such as "EConvertError").

class Exception : public std::exception {
 public:
  explicit Exception(std::string msg) : FMessage(std::move(msg)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string msg) { FMessage = std::move(msg); }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string FMessage;
};

#define QUARN_EXCEPTION_CLASS(Name, Base)                              \
  class Name : public Base {                                           \
   public:                                                             \
    using Base::Base;                                                  \
    const char* ClassName() const noexcept override { return #Name; } \
  }

QUARN_EXCEPTION_CLASS(EConvertError, Exception);  // malformed text for a conversion, bad Format
QUARN_EXCEPTION_CLASS(EAbort, Exception);         // the silent abort
QUARN_EXCEPTION_CLASS(EStreamError, Exception);
QUARN_EXCEPTION_CLASS(EFCreateError, EStreamError);  // "Cannot create file \"%s\". %s"
QUARN_EXCEPTION_CLASS(EFOpenError, EStreamError);    // "Cannot open file \"%s\". %s"
QUARN_EXCEPTION_CLASS(EListError, Exception);        // typed-list index errors

// Input/output failure with the operating system's error code.
class EInOutError : public Exception {
 public:
  EInOutError(std::string msg, int errorCode) : Exception(std::move(msg)), ErrorCode(errorCode) {}
  const char* ClassName() const noexcept override { return "EInOutError"; }
  int ErrorCode;
};

// The class name of any exception: ClassName() for ours, the demangled type name for
// foreign ones ("std::runtime_error").
std::string ExceptionClassName(const std::exception& e);


// ---------------------------------------------------------------------------------------
// Format arguments. `Format` copies its pattern and replaces each directive
//   "%" [index ":"] ["-"] [width] ["." precision] type
// with the text of an argument. The type letter (either case) says what the argument is
// and how it is written: d signed decimal, u unsigned decimal, x upper-case hexadecimal,
// e exponent form, f fixed, g general, n fixed with thousands separators, m currency,
// p pointer (16 hexadecimal digits), s text. The index (0-based) picks the argument and
// the ones after it; width pads with blanks, on the left unless "-" is given; precision is
// the least number of digits for d u x (led by zeros), the decimals for f n m, the
// significant digits for e g and the most characters for s. "*" in place of a number takes
// it from the next argument; "%%" writes one percent sign. A directive that does not fit
// its argument raises EConvertError.

class TVarRec {
 public:
  enum class Kind { Integer, Unsigned, Float, String, Pointer, Boolean, Char };

  TVarRec(int v) : FKind(Kind::Integer), FInt(v) {}
  TVarRec(long v) : FKind(Kind::Integer), FInt(v) {}
  TVarRec(long long v) : FKind(Kind::Integer), FInt(v) {}
  TVarRec(unsigned v) : FKind(Kind::Unsigned), FUInt(v) {}
  TVarRec(unsigned long v) : FKind(Kind::Unsigned), FUInt(v) {}
  TVarRec(unsigned long long v) : FKind(Kind::Unsigned), FUInt(v) {}
  TVarRec(double v) : FKind(Kind::Float), FFloat(v) {}
  TVarRec(float v) : FKind(Kind::Float), FFloat(v) {}
  TVarRec(bool v) : FKind(Kind::Boolean), FInt(v ? 1 : 0) {}
  TVarRec(char v) : FKind(Kind::Char), FInt(static_cast<unsigned char>(v)), FCharBuf(v) {}
  TVarRec(const char* v) : FKind(Kind::String), FStr(v ? std::string_view(v) : std::string_view()) {}
  TVarRec(std::string_view v) : FKind(Kind::String), FStr(v) {}
  TVarRec(const std::string& v) : FKind(Kind::String), FStr(v) {}
  TVarRec(const void* v) : FKind(Kind::Pointer), FPtr(v) {}
  TVarRec(const TVarRec&) = default;
  TVarRec& operator=(const TVarRec&) = default;

  Kind GetKind() const { return FKind; }
  long long AsInt64() const { return FInt; }
  unsigned long long AsUInt64() const { return FUInt; }
  double AsFloat() const { return FFloat; }
  // The text of a String or Char argument.
  std::string_view AsString() const { return FKind == Kind::Char ? std::string_view(&FCharBuf, 1) : FStr; }
  const void* AsPointer() const { return FPtr; }

 private:
  Kind FKind;
  long long FInt = 0;
  unsigned long long FUInt = 0;
  double FFloat = 0;
  std::string_view FStr;
  const void* FPtr = nullptr;
  char FCharBuf = 0;
};

std::string FormatV(std::string_view fmt, std::span<const TVarRec> args);

template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  const TVarRec recs[] = {TVarRec(args)..., TVarRec(0)};
  return FormatV(fmt, std::span<const TVarRec>(recs, sizeof...(A)));
}

// ---------------------------------------------------------------------------------------
// Process-wide format settings, fixed when the library loads.

struct TFormatSettings {
  std::string CurrencyString = "$";
  int CurrencyFormat = 0;     // symbol before the amount, no blank
  int NegCurrFormat = 0;      // "($1)"
  int CurrencyDecimals = 0;
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  char DateSeparator = '/';
  std::string ShortDateFormat = "dd/mm/yyyy";
  std::string LongDateFormat = "ddd, dd mmm yyyy";
  char TimeSeparator = ':';
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string ShortTimeFormat = "hh:nn";
  std::string LongTimeFormat = "hh:nn:ss AMPM";
  std::string ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string LongMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};
  std::string ShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string LongDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
};

// The settings every default conversion uses. Read-only.
const TFormatSettings& FormatSettings();

// ---------------------------------------------------------------------------------------
// Text.

extern const char* const cMonthNames[12];  // "Jan" ... "Dec"

int StrComp(std::string_view a, std::string_view b);          // ordinal, -1/0/1
int AnsiCompareText(std::string_view a, std::string_view b);  // ignoring case, -1/0/1
int AnsiCompareStr(std::string_view a, std::string_view b);   // respecting case, -1/0/1
int CompareText(std::string_view a, std::string_view b);      // ASCII case folded, <0/0/>0
bool SameText(std::string_view a, std::string_view b);        // ASCII case folded
bool StartsText(std::string_view s, std::string_view prefix);  // ASCII case folded, as SameText
bool EndsText(std::string_view s, std::string_view suffix);    // ASCII case folded, as SameText
bool StringsEqual(std::string_view a, std::string_view b);    // ASCII case folded
bool StringsEqual(std::u16string_view a, std::u16string_view b);

std::string Trim(std::string_view s);       // removes characters with codes up to 32
std::string UpperCase(std::string_view s);  // ASCII letters only
std::string LowerCase(std::string_view s);
// Every letter of the UTF-8 text in upper case (or lower case), beyond ASCII too; bytes that
// are not UTF-8 stay as they are.
std::string MapLetterCase(std::string_view s, bool upper);

// 1-based position of `sub` in `s` starting at `offset` (1-based); 0 when absent.
int Pos(std::string_view sub, std::string_view s);
int PosEx(std::string_view sub, std::string_view s, int offset = 1);

enum TReplaceFlag : unsigned { rfNone = 0, rfReplaceAll = 1, rfIgnoreCase = 2 };
std::string StringReplace(std::string_view s, std::string_view oldPattern, std::string_view newPattern,
                          unsigned flags);
std::string ReplaceString(std::string_view s, std::string_view oldSub, std::string_view newSub);  // all, case-sensitive

bool IsValidIdent(std::string_view s);
std::string ConvertToPolvexIdentifier(std::string_view id);  // blank, "$", "." and "~" become "_"

// ---------------------------------------------------------------------------------------
// Numbers.

std::string IntToStr(long long v);
std::string FloatToStr(double v);                        // general format, 15 significant digits
enum TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };
std::string FloatToStrF(double v, TFloatFormat format, int precision, int digits);
std::string FormatFloat(std::string_view format, double v);
// A currency value in the format, as FloatToStrF writes it with 18 significant digits, but
// with four decimals at most.
std::string CurrencyText(double v, TFloatFormat format, int digits);
std::string CurrToStr(double v);  // CurrencyText in the general format
std::string FormatCurr(std::string_view format, double v);
std::string BoolToStr(bool v);  // "True" / "False"

// `v` in decimal, led by as many "0" as it lacks digits to reach `width`: (7, 3) gives
// "007", (1234, 3) gives "1234". A sign, where one is wanted, is the caller's to write.
void AppendZeroPadded(std::string& out, unsigned long long v, int width);
std::string ZeroPadded(unsigned long long v, int width);

int StrToInt(std::string_view s);       // 0 when empty or not a 32-bit integer; never fails
double StrToFloat(std::string_view s);  // 0 when not a number; never fails
bool StrToBool(std::string_view s);     // true exactly for "True" ignoring case
long long StrToInt64(std::string_view s);   // raises EConvertError on malformed text
double StrToCurr(std::string_view s);       // raises EConvertError on malformed text
int StrToIntDef(std::string_view s, int def);
// Whole of `s` an integer: optional leading blanks, optional sign, decimal digits, or
// hexadecimal after "$", "x" or "0x".
bool TryStrToInt(std::string_view s, int& value);
bool TryStrToInt_(std::string_view s, int& value);
bool TryStrToInt64(std::string_view s, long long& value);
bool TryStrToFloat(std::string_view s, double& value);

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// ---------------------------------------------------------------------------------------
// Dates and times. A TDateTime counts days since 1899-12-30 with the time of day as the
// fraction; 0 also stands for "no date". Local time unless a name says UTC. Time-zone
// offsets are signed minutes.

using TDateTime = double;

constexpr TDateTime cDateDelta = 693594;  // days between 0001-01-01 and 1899-12-30

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool TryEncodeDate(int year, int month, int day, TDateTime& date);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& time);
TDateTime EncodeDate(int year, int month, int day);                    // raises EConvertError
TDateTime EncodeTime(int hour, int min, int sec, int msec);           // raises EConvertError
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec);
void DecodeDate(TDateTime date, int& year, int& month, int& day);
void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec);
int DayOfWeek(TDateTime date);  // Sunday 1 ... Saturday 7

TDateTime Now();      // local
TDateTime Date();     // local, midnight
TDateTime Time();     // local, time of day only
TDateTime Now_();     // same as Now
TDateTime UTCNow();   // UTC with milliseconds
int TimeZoneBias();   // minutes to add to UTC to get local time

// Unix seconds (UTC) -> TDateTime, exact to the millisecond.
TDateTime UnixTimeToDateTime(double unixSeconds);

// Formatting with the format letters of the fixed settings: yyyy yy mmmm mmm mm m dddd ddd
// dd d hh h nn n ss s zzz z AMPM am/pm a/p "/" ":", quoted text copied. The value printed
// is `dt` - timeZoneOffset/1440.
void DateTimeToString(std::string& result, std::string_view format, TDateTime dt, int timeZoneOffset = 0);
std::string FormatDateTime(std::string_view format, TDateTime dt, int timeZoneOffset = 0);
std::string DateTimeToStr(TDateTime dt, int timeZoneOffset = 0);  // short date [+ " " + long time]
std::string TimeToStr(TDateTime t, int timeZoneOffset = 0);       // long time
std::string DateToStr(TDateTime d);                               // short date
std::string TimeToLongTimeString(TDateTime t);

// Parsing. StrToDateTime reads RFC 822 text (holding "GMT" and a comma) or the short date
// with an optional time; it raises EConvertError on malformed text; the offset is added.
TDateTime StrToDateTime(std::string_view s, int timeZoneOffset = 0);
TDateTime StrToTime(std::string_view s, int timeZoneOffset = 0);
TDateTime StrToDate(std::string_view s);
bool TryStrToDateTime(std::string_view s, TDateTime& value);
TDateTime RFC822StrToDateTime(std::string_view s);
int GetMonthNumber(std::string_view s);  // 1..12 for "Jan".."Dec" ignoring case, else 0

// ---------------------------------------------------------------------------------------
// Files and paths. Linux rules: "/" separates, a path is absolute when it starts with "/".

constexpr char PathDelim = '/';

bool FileExists(const std::string& fileName);    // a regular file (or link to one)
bool FolderExists(const std::string& dir);       // a directory
bool DirectoryExists(const std::string& dir);    // same as FolderExists
bool DeleteFile(const std::string& fileName);
bool RenameFile(const std::string& oldName, const std::string& newName);
bool ForceDirectories(const std::string& dir);   // EInOutError code 3 for an empty name
std::string ChangeFileExt(std::string_view fileName, std::string_view ext);
std::string ExtractFilePath(std::string_view fileName);  // with the trailing "/"
std::string ExtractFileDir(std::string_view fileName);   // without the trailing "/"
std::string ExtractFileName(std::string_view fileName);
std::string ExtractFileExt(std::string_view fileName);   // with the dot
std::string ExtractFileNameWithoutExt(std::string_view fileName);
std::string IncludeTrailingPathDelimiter(std::string_view s);
std::string ExcludeTrailingPathDelimiter(std::string_view s);
std::string ExpandFileName(std::string_view fileName);     // absolute, "." and ".." folded
bool PathIsRelative(std::string_view p);                   // no leading "/"
std::string GetCurrentDir();

// Last-write time in UTC with milliseconds; 0 for a directory or a path that cannot be read.
TDateTime GetFileModificationTimestamp(const std::string& fileName);
// Last-write time in local time; 0 when it cannot be read.
TDateTime GetFileAge(const std::string& fileName);
bool SetFileModificationTime(const std::string& fileName, TDateTime localTime);

// ---------------------------------------------------------------------------------------
// Character sets. Text is UTF-8; wide text is UTF-16. Code page 65001 is UTF-8.

constexpr int CP_UTF8 = 65001;

int GetCharsetCodepage(std::string_view charset);  // table, number, else 65001
std::string CodePageToIconvName(int codePage);     // "WINDOWS-1252", "ISO-8859-1", "UTF-8" ...

std::u16string AnsiToWideString(std::string_view s, int codePage);    // empty on failure
std::string WideToAnsiString(std::u16string_view s, int codePage);    // empty on failure
std::u16string AnsiStringToWideString(std::string_view s, std::string_view charset, bool strict = false);
std::string WideStringToAnsiString(std::u16string_view s, std::string_view charset);
std::string UTF8StringToLatinString(std::string_view s, std::string_view charset);
std::string LatinStringToUTF8String(std::string_view s, std::string_view charset);

// UTF-8 <-> UTF-16. Characters outside the Basic Multilingual Plane are encoded as proper
// four-byte UTF-8 (a surrogate pair in UTF-16). Malformed input decodes to empty text.
std::string WideStringToUtf8(std::u16string_view s);
// Appends the UTF-8 bytes of code point `cp`. Callers pass Unicode scalar values; a
// surrogate or a value above U+10FFFF has no UTF-8 form and is written with the same bit
// layout all the same (a surrogate in three bytes, anything from U+10000 on in four).
void AppendUtf8(std::string& out, char32_t cp);
// At most `AMaxBytes` bytes of `AText`, never ending inside a UTF-8 sequence (the cut
// moves back over at most three continuation bytes).
std::string_view CutUtf8Text(std::string_view AText, size_t AMaxBytes);
// Appends the marker of a cut text: "...[cut N bytes]", N the bytes left out.
void AppendCutMarker(std::string& out, size_t ALeftOut);
std::u16string Utf8ToWideString(std::string_view s);
bool IsValidUtf8(std::string_view s);

}  // namespace quarn
