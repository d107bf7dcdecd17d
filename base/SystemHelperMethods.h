// The locale forms of date-times, numbers and currency amounts, named after their types
// (`TDateTime_ToLocaleString` formats a TDateTime), and the browser character set their
// texts are converted into. None of these functions raises on any string input.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/Classes.h"
#include "base/SystemExt.h"
#include "base/SystemGlobalization.h"
#include "base/SystemSerialiser.h"
#include "base/Winux.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Date-time and numbers in a locale.

// With a locale: the locale's pattern for Format ("G" when empty) and Mode, filled with
// self minus TimeZoneOffset minutes, in the browser character set. Without one (nullptr):
// "D", "G", "d" and "g" choose fixed English date and time parts (colons and slashes
// literal), any other Format is the pattern itself.
std::string TDateTime_ToLocaleString(TDateTime self, std::string_view Format, int TimeZoneOffset,
                                     TDateTimeMode Mode, const TLocaleInfo* Locale);

// With a locale: the locale's number pattern for Format ("g" when empty) in the currency
// CurrCode (empty: the locale's own), in the browser character set. Without one:
// FormatFloat(Format, self).
std::string Extended_ToLocaleString(double self, std::string_view Format, const TLocaleInfo* Locale,
                                    std::string_view CurrCode);
// The same for a currency amount, with the default format "c" and FormatCurr without a
// locale.
std::string Currency_ToLocaleString(TCurrency self, std::string_view Format, const TLocaleInfo* Locale,
                                    std::string_view CurrCode);

// ---------------------------------------------------------------------------------------
// The browser character set of the application catalog, into which locale texts are
// converted. The catalog installs its provider while the application starts (later calls
// race with the readers); until then, and for an empty provider, it is "utf-8".

void SetBrowserCharSetProvider(std::function<std::string()> provider);
std::string CurrentBrowserCharSet();

}  // namespace quarn
