// The methods of the built-in types of the framework language. A call such as
// `s.ToUpper()` on a string compiles to `String_ToUpper(s)`: the type name, an underscore
// and the method name, with the receiver as the first argument; class-level methods
// (`Integer.FromString(...)`) take no receiver. Strings are 8-bit character strings and
// positions are 1-based. Apart from Integer_FromString (and String_ToInteger), which raise
// EConvertError on malformed text, none of these functions raises on any string input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/Classes.h"
#include "base/Hooks.h"
#include "base/SystemExt.h"
#include "base/SystemGlobalization.h"
#include "base/SystemSerialiser.h"
#include "base/Winux.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// String. Case-insensitive comparisons fold the letters a to z only.

void String_Clear(std::string& self);
// Same length and equal with a to z folded.
bool String_Equals(std::string_view self, std::string_view aString);
std::string String_ToUpper(std::string_view self);  // a to z only
std::string String_ToLower(std::string_view self);  // A to Z only
int String_Length(std::string_view self);           // bytes
bool String_IsEmpty(std::string_view self);

// The characters from aStartIndex to the end, or at most aLength of them. A start before 1
// counts as 1; a start beyond the end or a length of 0 or less gives the empty string; a
// length beyond the end gives the rest.
std::string String_SubString(std::string_view self, int aStartIndex);
std::string String_SubString(std::string_view self, int aStartIndex, int aLength);

// `self` (from position Pos) begins with aString, a to z folded. False when fewer
// characters than aString has remain from Pos, and for a Pos before 1.
bool String_StartsWith(std::string_view self, std::string_view aString);
bool String_StartsWith(std::string_view self, std::string_view aString, int Pos);
// `self` ends with aString, a to z folded.
bool String_EndsWith(std::string_view self, std::string_view aString);

// 1-based position of the first occurrence of aString (exact case) at or after
// aStartIndex; 0 when there is none.
int String_IndexOf(std::string_view self, std::string_view aString);
int String_IndexOf(std::string_view self, std::string_view aString, int aStartIndex);

int String_ToInteger(std::string_view self);  // Integer_FromString(self)
std::string String_Trim(std::string_view self);  // without leading/trailing codes <= 32

// ---------------------------------------------------------------------------------------
// String list.

// The strings in order with aSeparator between each two neighbours (empty strings
// included); an empty aSeparator means CR LF. aIgnoreBlanks is accepted for the callers'
// sake and does not change the result.
std::string TStringList_ToString(const TStringList& self, std::string_view aSeparator, bool aIgnoreBlanks);

// ---------------------------------------------------------------------------------------
// Numbers and Booleans.

std::string Integer_ToString(int self);
// The integer of aString (see Integer_TryParse); raises EConvertError
// "<aString> is not a valid Integer value." otherwise.
int Integer_FromString(std::string_view aString);
// Optional blanks and sign, decimal digits, or hexadecimal after "$", "x" or "0x".
bool Integer_TryParse(std::string_view aString, int& aResult);
std::string Word_ToString(uint16_t self);
std::string Boolean_ToString(bool self);  // "True" / "False"
// The general decimal form: "." separator, up to 15 significant digits.
std::string Double_ToString(double self);

// ---------------------------------------------------------------------------------------
// Date-time.

TDateTime TDateTime_Now();  // local
std::string TDateTime_ToLongTimeString(TDateTime self);
// self minus TimeZoneOffset minutes, short date, then a blank and the long time unless
// the time is exactly midnight.
std::string TDateTime_ToString(TDateTime self, int TimeZoneOffset);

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
// GUID and exceptions.

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
std::string TGUID_ToString(const TGUID& self);

// A new plain exception whose message is Format filled with Args; the caller raises it.
std::unique_ptr<Exception> Exception_CreateFmt(std::string_view Format, std::span<const TVarRec> Args);

template <class... A>
std::unique_ptr<Exception> Exception_CreateFmt(std::string_view Format, const A&... args) {
  const TVarRec recs[] = {TVarRec(args)..., TVarRec(0)};
  return Exception_CreateFmt(Format, std::span<const TVarRec>(recs, sizeof...(A)));
}

// ---------------------------------------------------------------------------------------
// The browser character set of the application catalog, into which locale texts are
// converted. Filled by the server library's registration (RegisterServerHandlers: the
// catalog's, "utf-8" until the catalog is read); empty: "utf-8".

inline constinit THook<std::string()> BrowserCharSetHook;
// The hook's answer, or "utf-8" while it is empty.
std::string CurrentBrowserCharSet();

}  // namespace quarn
