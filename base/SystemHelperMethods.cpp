#include "base/SystemHelperMethods.h"

#include <utility>

#include "base/CommonUtils.h"

namespace quarn {

namespace {

// The catalog's browser character set. Written while the application starts, read
// without a lock afterwards.
std::function<std::string()>& BrowserCharSetProvider() {
  static std::function<std::string()> provider;
  return provider;
}

// Locale texts are UTF-8; the pages they go into are in the browser character set.
std::string ToBrowserCharSet(std::string text) {
  const std::string target = BrowserCharSetToDatabaseCharSet(CurrentBrowserCharSet());
  // An unknown browser character set maps to no name, which the converter reads as
  // UTF-8 as well; UTF-8 to UTF-8 is the identity, so skip the round trip.
  if (GetCharsetCodepage(target) == CP_UTF8) return text;
  return ChangeEncoding(text, "UTF-8", target);
}

std::string NumberToLocaleString(double value, std::string_view format, const TLocaleInfo& locale,
                                 std::string_view currCode) {
  const TNumericLocale& numeric = locale.NumericLocale();
  return ToBrowserCharSet(numeric.ToString(numeric.GetNumericFormat(format), currCode, value));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Date-time and numbers

std::string TDateTime_ToLocaleString(TDateTime self, std::string_view Format, int TimeZoneOffset,
                                     TDateTimeMode Mode, const TLocaleInfo* Locale) {
  if (Locale) {
    const TDateTimeLocale& dtLocale = Locale->DateTimeLocale();
    const std::string pattern = dtLocale.GetDateTimeFormat(Format.empty() ? std::string_view("G") : Format, Mode);
    return ToBrowserCharSet(dtLocale.ToString(pattern, TimeZoneOffset, self - TimeZoneOffset / 1440.0));
  }

  // Fixed English forms; the quoted separators stay as written whatever the settings say.
  std::string_view datePart, timePart;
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
  if (datePart.empty()) {
    pattern = Format;
  } else if (Mode == eDate) {
    pattern = datePart;
  } else if (Mode == eTime) {
    pattern = timePart;
  } else {
    pattern.reserve(datePart.size() + 1 + timePart.size());
    pattern.append(datePart).append(1, ' ').append(timePart);
  }
  std::string result;
  DateTimeToString(result, pattern, self, TimeZoneOffset);
  return result;
}

std::string Extended_ToLocaleString(double self, std::string_view Format, const TLocaleInfo* Locale,
                                    std::string_view CurrCode) {
  if (!Locale) return FormatFloat(Format, self);
  return NumberToLocaleString(self, Format.empty() ? std::string_view("g") : Format, *Locale, CurrCode);
}

std::string Currency_ToLocaleString(TCurrency self, std::string_view Format, const TLocaleInfo* Locale,
                                    std::string_view CurrCode) {
  // The currency is a fixed-point number with four decimals.
  const double amount = static_cast<double>(self.Scaled) / 10000.0;
  if (!Locale) return FormatCurr(Format, amount);
  return NumberToLocaleString(amount, Format.empty() ? std::string_view("c") : Format, *Locale, CurrCode);
}

// ---------------------------------------------------------------------------------------
// Browser character set

void SetBrowserCharSetProvider(std::function<std::string()> provider) {
  BrowserCharSetProvider() = std::move(provider);
}

std::string CurrentBrowserCharSet() {
  const auto& provider = BrowserCharSetProvider();
  return provider ? provider() : std::string("utf-8");
}

}  // namespace quarn
