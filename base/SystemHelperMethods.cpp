/*
 * Implements the built-in type methods of the framework language as free functions, for the most
 * part thin wrappers that fix argument order, defaults and edge cases before handing over to
 * shared conversion routines. The locale-aware formatters take an optional locale: with one, a
 * pattern is looked up, filled in, and the UTF-8 result is re-encoded for the browser; with
 * nullptr, the plain formatting routines answer and no re-encoding takes place. The target
 * character set comes from a process-wide hook, asked anew at each conversion.
 */
#include "base/SystemHelperMethods.h"

#include <utility>

#include "base/CommonUtils.h"

namespace quarn {

namespace {

// Locale texts are UTF-8; the pages they go into are in the browser character set.
std::string ToBrowserCharSet(std::string text) {
  const std::string target = BrowserCharSetToDatabaseCharSet(CurrentBrowserCharSet());
  // An unknown browser character set maps to no name, which the converter reads as
  // UTF-8 as well; UTF-8 to UTF-8 is the identity, so skip the round trip.
  if (GetCharsetCodepage(target) == CP_UTF8) return text;
  return ChangeEncoding(text, "UTF-8", target);
}

// Works in two steps: the format key is turned into the locale's pattern, then the pattern is
// filled with the value. Callers replace an empty key with their own default first, so number and
// currency formatting can differ in it.
std::string NumberToLocaleString(double value, std::string_view format, const TLocaleInfo& locale,
                                 std::string_view currCode) {
  const TNumericLocale& numeric = locale.NumericLocale();
  return ToBrowserCharSet(numeric.ToString(numeric.GetNumericFormat(format), currCode, value));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// String

void String_Clear(std::string& self) { self.clear(); }

bool String_Equals(std::string_view self, std::string_view aString) {
  return SameText(self, aString);
}

std::string String_ToUpper(std::string_view self) { return UpperCase(self); }

std::string String_ToLower(std::string_view self) { return LowerCase(self); }

int String_Length(std::string_view self) { return static_cast<int>(self.size()); }

bool String_IsEmpty(std::string_view self) { return self.empty(); }

std::string String_SubString(std::string_view self, int aStartIndex) {
  const long long start = aStartIndex < 1 ? 0 : static_cast<long long>(aStartIndex) - 1;
  // This test must come before substr, which throws when the offset is past the end. For "abcde",
  // start 3 becomes offset 2 and gives "cde"; start 6 becomes offset 5 and returns empty here.
  if (start >= static_cast<long long>(self.size())) return std::string();
  return std::string(self.substr(static_cast<size_t>(start)));
}

std::string String_SubString(std::string_view self, int aStartIndex, int aLength) {
  const long long start = aStartIndex < 1 ? 0 : static_cast<long long>(aStartIndex) - 1;
  // A negative length has to be caught before the cast to size_t below, where it would turn into a
  // huge number and return the whole rest of the string.
  if (aLength <= 0 || start >= static_cast<long long>(self.size())) return std::string();
  // substr clips a length beyond the end to the rest of the string.
  return std::string(self.substr(static_cast<size_t>(start), static_cast<size_t>(aLength)));
}

bool String_StartsWith(std::string_view self, std::string_view aString) { return StartsText(self, aString); }

bool String_StartsWith(std::string_view self, std::string_view aString, int Pos) {
  // There is no character before position 1.
  if (Pos < 1) return false;
  // An offset equal to the size is let through, since substr accepts it and yields an empty tail.
  // For "abc", Pos 4 compares against that empty tail, while Pos 5 returns false.
  if (static_cast<size_t>(Pos - 1) > self.size()) return false;
  return StartsText(self.substr(static_cast<size_t>(Pos - 1)), aString);
}

bool String_EndsWith(std::string_view self, std::string_view aString) { return EndsText(self, aString); }

// PosEx takes the text to look for first and the text to search second, the reverse of the
// parameter order here.
int String_IndexOf(std::string_view self, std::string_view aString) { return PosEx(aString, self, 1); }

int String_IndexOf(std::string_view self, std::string_view aString, int aStartIndex) {
  return PosEx(aString, self, aStartIndex);
}

int String_ToInteger(std::string_view self) { return Integer_FromString(self); }

std::string String_Trim(std::string_view self) { return Trim(self); }

// ---------------------------------------------------------------------------------------
// String list

std::string TStringList_ToString(const TStringList& self, std::string_view aSeparator, bool /*aIgnoreBlanks*/) {
  const std::string_view separator = aSeparator.empty() ? std::string_view("\r\n") : aSeparator;
  const int count = self.Count();
  if (count == 0) return std::string();
  // The early return for an empty list keeps count - 1 from going negative and becoming a huge
  // size_t. Three strings with a two-byte separator need 4 bytes on top of their own lengths.
  size_t size = separator.size() * static_cast<size_t>(count - 1);
  for (int i = 0; i < count; ++i) size += self[i].size();
  std::string result;
  result.reserve(size);
  for (int i = 0; i < count; ++i) {
    // The separator depends on the index, not on what has been written so far, so blank entries
    // keep their place: "a", "", "b" joined with "," gives "a,,b".
    if (i > 0) result += separator;
    result += self[i];
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Numbers and Booleans

std::string Integer_ToString(int self) { return IntToStr(self); }

int Integer_FromString(std::string_view aString) {
  // Left unset on purpose of the flow below: it is read only after the parse has succeeded.
  int result;
  if (!Integer_TryParse(aString, result))
    throw EConvertError(Format("%s is not a valid Integer value.", aString));
  return result;
}

bool Integer_TryParse(std::string_view aString, int& aResult) { return TryStrToInt_(aString, aResult); }

std::string Word_ToString(uint16_t self) { return IntToStr(self); }

std::string Boolean_ToString(bool self) { return self ? "True" : "False"; }

std::string Double_ToString(double self) { return FloatToXMLText(self); }

// ---------------------------------------------------------------------------------------
// Date-time

TDateTime TDateTime_Now() { return Now_(); }

std::string TDateTime_ToLongTimeString(TDateTime self) { return TimeToLongTimeString(self); }

std::string TDateTime_ToString(TDateTime self, int TimeZoneOffset) { return DateTimeToStr(self, TimeZoneOffset); }

std::string TDateTime_ToLocaleString(TDateTime self, std::string_view Format, int TimeZoneOffset,
                                     TDateTimeMode Mode, const TLocaleInfo* Locale) {
  if (Locale) {
    const TDateTimeLocale& dtLocale = Locale->DateTimeLocale();
    const std::string pattern = dtLocale.GetDateTimeFormat(Format.empty() ? std::string_view("G") : Format, Mode);
    // A TDateTime counts in days, so minutes are divided by the 1440 in a day: an offset of 90
    // subtracts 0.0625. The shift is made here, whereas the path without a locale passes self
    // unshifted and leaves the offset to DateTimeToString.
    return ToBrowserCharSet(dtLocale.ToString(pattern, TimeZoneOffset, self - TimeZoneOffset / 1440.0));
  }

  // Fixed English forms; the quoted separators stay as written whatever the settings say.
  std::string_view datePart, timePart;
  // The comparison is case-sensitive, and the case matters: "D" spells out the weekday and shows
  // seconds, while "d" is numeric with the day first. "g" differs from "d" in putting the month
  // first.
  if (Format == "D") {
    datePart = "dddd, d mmm yyyy";
    timePart = "hh\":\"nn\":\"ss AM/PM";
  } else if (Format == "G") {
    datePart = "d mmm yyyy";
    timePart = "hh\":\"nn AM/PM";
  } else if (Format == "d") {
    datePart = "d\"/\"m\"/\"yyyy";
    timePart = "hh\":\"nn";
  } else if (Format == "g") {
    datePart = "m\"/\"d\"/\"yyyy";
    timePart = "hh\":\"nn";
  }

  std::string pattern;
  // An empty datePart doubles as the sign that no named format matched, so a new named form must
  // set it. An empty Format also ends up here, because the "G" default applies only with a locale.
  if (datePart.empty()) {
    pattern = Format;
  } else if (Mode == eDate) {
    pattern = datePart;
  } else if (Mode == eTime) {
    pattern = timePart;
  } else {
    pattern.reserve(datePart.size() + 1 + timePart.size());
    // Reached for a Mode other than eDate and eTime; "G" then gives the date part, one blank and
    // the time part.
    pattern.append(datePart).append(1, ' ').append(timePart);
  }
  std::string result;
  DateTimeToString(result, pattern, self, TimeZoneOffset);
  return result;
}

std::string Extended_ToLocaleString(double self, std::string_view Format, const TLocaleInfo* Locale,
                                    std::string_view CurrCode) {
  // Without a locale, CurrCode is ignored and an empty Format is passed on as it is.
  if (!Locale) return FormatFloat(Format, self);
  return NumberToLocaleString(self, Format.empty() ? std::string_view("g") : Format, *Locale, CurrCode);
}

std::string Currency_ToLocaleString(TCurrency self, std::string_view Format, const TLocaleInfo* Locale,
                                    std::string_view CurrCode) {
  // The currency is a fixed-point number with four decimals.
  const double amount = static_cast<double>(self.Scaled) / 10000.0;
  // Both paths work on the unscaled amount: a Scaled of 12500 is formatted as 1.25.
  if (!Locale) return FormatCurr(Format, amount);
  return NumberToLocaleString(amount, Format.empty() ? std::string_view("c") : Format, *Locale, CurrCode);
}

// ---------------------------------------------------------------------------------------
// GUID and exceptions

std::string TGUID_ToString(const TGUID& self) { return GUIDToString(self); }

// The variadic overload in the header ends up here. Its array has one extra element so that it is
// never zero-sized, and its span leaves that element out.
std::unique_ptr<Exception> Exception_CreateFmt(std::string_view Format, std::span<const TVarRec> Args) {
  return std::make_unique<Exception>(FormatV(Format, Args));
}

// ---------------------------------------------------------------------------------------
// Browser character set

std::string CurrentBrowserCharSet() {
  // The hook is copied first so that the test and the call use the same value.
  const auto provider = BrowserCharSetHook;
  return provider ? provider() : std::string("utf-8");
}

}  // namespace quarn
