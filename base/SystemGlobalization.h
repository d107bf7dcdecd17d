// Locale formatting of dates, times, numbers and currencies. A locale (TLocaleInfo) holds
// a date-time part (names of months, days, eras, AM/PM, four date and four time patterns)
// and a numeric part (symbols, digits and five number patterns). Every locale text, and
// every text these formatters produce, is UTF-8.
//
// Date-time patterns repeat a letter to select a form ("dddd", "MMMM", "yyyy", "h:mm a");
// number patterns use "#", "0", ",", ".", "E", "%", "‰" and "¤" with an optional negative
// sub-pattern after ";". Patterns are parsed anew on every call; formatting only reads the
// locale, so one locale serves any number of threads once it is loaded.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/SystemExt.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Currencies.

struct TCurrencyRecord {
  std::string_view Name;   // ISO code
  std::string_view Value;  // symbol, UTF-8
};

constexpr int cCurrencyCount = 91;
extern const TCurrencyRecord Currencies[cCurrencyCount];

// The currency code of a locale that names none.
inline constexpr std::string_view DefaultCurrencyCode = "USD";

// The currencies as texts "CODE=symbol", sorted; built once on first use (thread-safe).
const std::vector<std::string>& CurrencyList();

// The symbol of a currency code (ASCII case ignored): the value of the first entry of
// CurrencyList with that code, or empty text when the code is not listed.
std::string_view FindCurrencySymbol(std::string_view code);

// ---------------------------------------------------------------------------------------
// Date-time locale.

// One part of a parsed date-time pattern.
struct TDateTimePattern {
  std::string Text;        // the literal text, or the pattern letter
  int Count = 0;           // how often the letter is repeated
  bool Formatted = false;  // true for a pattern letter, false for literal text
};

enum TDateTimeMode { eTimeStamp = 0, eDate = 1, eTime = 2 };

class TDateTimeLocale : public TObject {
 public:
  TDateTimeLocale() { InitInvariant(); }

  // Resets every property to the invariant (English) locale.
  void InitInvariant();
  // Copies every property of `Source` through the setters.
  void Assign(const TDateTimeLocale& Source);

  // List properties: comma-separated entries. A comma preceded by a backslash belongs to
  // the entry; "\\," inside an entry stands for a comma. Setting a list stores the text
  // and fills the entries it names; a text without a separating comma changes no entry.
  const std::string& EraNames() const { return FEraNames; }
  void SetEraNames(std::string_view Value);
  const std::string& ShortEraNames() const { return FShortEraNames; }
  void SetShortEraNames(std::string_view Value);
  const std::string& DayNames() const { return FDayNames; }  // Sunday first
  void SetDayNames(std::string_view Value);
  const std::string& ShortDayNames() const { return FShortDayNames; }
  void SetShortDayNames(std::string_view Value);
  const std::string& AbbreviatedDayNames() const { return FAbbreviatedDayNames; }
  void SetAbbreviatedDayNames(std::string_view Value);
  const std::string& MonthNames() const { return FMonthNames; }
  void SetMonthNames(std::string_view Value);
  const std::string& ShortMonthNames() const { return FShortMonthNames; }
  void SetShortMonthNames(std::string_view Value);
  const std::string& AbbreviatedMonthNames() const { return FAbbreviatedMonthNames; }
  void SetAbbreviatedMonthNames(std::string_view Value);
  const std::string& AMPMDesignators() const { return FAMPMDesignators; }
  void SetAMPMDesignators(std::string_view Value);
  const std::string& DateFormats() const { return FDateFormats; }  // long, medium, short, compact
  void SetDateFormats(std::string_view Value);
  const std::string& TimeFormats() const { return FTimeFormats; }  // long, medium, short, compact
  void SetTimeFormats(std::string_view Value);

  // Stored and copied; not used by the formatter.
  const std::string& TodayName() const { return FTodayName; }
  void SetTodayName(std::string_view Value) { FTodayName = Value; }
  int FirstDayOfTheWeek() const { return FFirstDayOfTheWeek; }
  void SetFirstDayOfTheWeek(int Value) { FFirstDayOfTheWeek = Value; }

  // Single entries by 0-based index (std::out_of_range outside the array).
  const std::string& EraName(int Index) const { return FEraArray.at(Index); }
  const std::string& ShortEraName(int Index) const { return FShortEraArray.at(Index); }
  const std::string& DayName(int Index) const { return FDayArray.at(Index); }
  const std::string& ShortDayName(int Index) const { return FShortDayArray.at(Index); }
  const std::string& AbbreviatedDayName(int Index) const { return FAbbreviatedDayArray.at(Index); }
  const std::string& MonthName(int Index) const { return FMonthArray.at(Index); }
  const std::string& ShortMonthName(int Index) const { return FShortMonthArray.at(Index); }
  const std::string& AbbreviatedMonthName(int Index) const { return FAbbreviatedMonthArray.at(Index); }
  const std::string& LongDateFormat() const { return FDateFormatArray[0]; }
  const std::string& MediumDateFormat() const { return FDateFormatArray[1]; }
  const std::string& ShortDateFormat() const { return FDateFormatArray[2]; }
  const std::string& CompactDateFormat() const { return FDateFormatArray[3]; }
  const std::string& LongTimeFormat() const { return FTimeFormatArray[0]; }
  const std::string& MediumTimeFormat() const { return FTimeFormatArray[1]; }
  const std::string& ShortTimeFormat() const { return FTimeFormatArray[2]; }
  const std::string& CompactTimeFormat() const { return FTimeFormatArray[3]; }
  const std::string& AMDesignator() const { return FAMPMArray[0]; }
  const std::string& PMDesignator() const { return FAMPMArray[1]; }

  // The pattern for a standard format: "D" long, "G" medium, "d" short, "g" compact
  // (exact case). eDate gives the date pattern, eTime the time pattern, eTimeStamp both
  // joined by one blank. Any other Format is a pattern itself and returned unchanged.
  std::string GetDateTimeFormat(std::string_view Format, TDateTimeMode Mode) const;

  // Formats DateTime (no conversion) with the pattern Format. TimeZoneOffset (minutes) is
  // used by the "z" letter only.
  std::string ToString(std::string_view Format, int TimeZoneOffset, TDateTime DateTime) const;

  // Splits a date-time pattern into its literal and formatted parts.
  static std::vector<TDateTimePattern> CreatePattern(std::string_view Format);

 private:
  std::string FEraNames, FShortEraNames, FDayNames, FShortDayNames, FAbbreviatedDayNames;
  std::string FMonthNames, FShortMonthNames, FAbbreviatedMonthNames, FAMPMDesignators;
  std::string FDateFormats, FTimeFormats;
  std::string FTodayName;
  int FFirstDayOfTheWeek = 1;

  std::array<std::string, 2> FEraArray, FShortEraArray;
  std::array<std::string, 7> FDayArray, FShortDayArray, FAbbreviatedDayArray;
  std::array<std::string, 12> FMonthArray, FShortMonthArray, FAbbreviatedMonthArray;
  std::array<std::string, 2> FAMPMArray;
  std::array<std::string, 4> FDateFormatArray, FTimeFormatArray;
};

// ---------------------------------------------------------------------------------------
// Numeric locale.

// A parsed number pattern.
struct TNumericRec {
  std::string NegativePrefix = "-";
  std::string PositivePrefix;
  std::string NegativeSuffix;
  std::string PositiveSuffix;
  bool Exponential = false;
  bool CurrencyFormat = false;
  bool DecimalVisible = false;
  int Multiplier = 1;
  int GroupingSize = 3;
  int MaxIntegerDigits = 40;
  int MinIntegerDigits = 1;
  int ExponentDigits = 0;
  int MaxFractionDigits = 3;
  int MinFractionDigits = 0;
  std::string CurrencyCode;
  std::string CurrencySymbol;
};

class TNumericLocale : public TObject {
 public:
  TNumericLocale() { InitInvariant(); }

  // Resets every property to the invariant locale and rebuilds the digits.
  void InitInvariant();
  // Rebuilds the ten digit texts from ZeroDigit.
  void InitDigits();
  // Copies every property of `Source` and its digits, except CurrencyCode and
  // GeneralFormat, which keep the values this locale had.
  void Assign(const TNumericLocale& Source);

  const std::string& Percent() const { return FPercent; }
  void SetPercent(std::string_view Value) { FPercent = Value; }
  const std::string& PerMill() const { return FPerMill; }
  void SetPerMill(std::string_view Value) { FPerMill = Value; }
  const std::string& PlusSign() const { return FPlusSign; }
  void SetPlusSign(std::string_view Value) { FPlusSign = Value; }
  const std::string& MinusSign() const { return FMinusSign; }
  void SetMinusSign(std::string_view Value) { FMinusSign = Value; }
  // Setting ZeroDigit takes effect on the digits at the next InitDigits (TLocaleInfo's
  // Loaded calls it).
  const std::string& ZeroDigit() const { return FZeroDigit; }
  void SetZeroDigit(std::string_view Value) { FZeroDigit = Value; }
  const std::string& DecimalSeparator() const { return FDecimalSeparator; }
  void SetDecimalSeparator(std::string_view Value) { FDecimalSeparator = Value; }
  const std::string& GroupingSeparator() const { return FGroupingSeparator; }
  void SetGroupingSeparator(std::string_view Value) { FGroupingSeparator = Value; }
  const std::string& MonetarySeparator() const { return FMonetarySeparator; }
  void SetMonetarySeparator(std::string_view Value) { FMonetarySeparator = Value; }
  const std::string& MonetaryGroupingSeparator() const { return FMonetaryGroupingSeparator; }
  void SetMonetaryGroupingSeparator(std::string_view Value) { FMonetaryGroupingSeparator = Value; }
  const std::string& ExponentialSymbol() const { return FExponentialSymbol; }
  void SetExponentialSymbol(std::string_view Value) { FExponentialSymbol = Value; }
  const std::string& CurrencyCode() const { return FCurrencyCode; }
  void SetCurrencyCode(std::string_view Value) { FCurrencyCode = Value; }
  const std::string& DecimalFormat() const { return FDecimalFormat; }
  void SetDecimalFormat(std::string_view Value) { FDecimalFormat = Value; }
  const std::string& ScientificFormat() const { return FScientificFormat; }
  void SetScientificFormat(std::string_view Value) { FScientificFormat = Value; }
  const std::string& PercentFormat() const { return FPercentFormat; }
  void SetPercentFormat(std::string_view Value) { FPercentFormat = Value; }
  const std::string& CurrencyFormat() const { return FCurrencyFormat; }
  void SetCurrencyFormat(std::string_view Value) { FCurrencyFormat = Value; }
  const std::string& GeneralFormat() const { return FGeneralFormat; }
  void SetGeneralFormat(std::string_view Value) { FGeneralFormat = Value; }

  const std::array<std::string, 10>& Digits() const { return FDigits; }
  // The text of a digit 0 ... 9 (std::out_of_range otherwise).
  const std::string& DigitToString(int Digit) const { return FDigits.at(Digit); }

  // The pattern for a standard format: "c"/"C" currency, "d"/"D" decimal, "e"/"E"
  // scientific, "g"/"G" general; any other Format is returned unchanged.
  std::string GetNumericFormat(std::string_view Format) const;

  // Formats Value with the number pattern Format; empty text when the pattern is invalid
  // or the value is not finite. An empty CurrCode means this locale's CurrencyCode.
  std::string ToString(std::string_view Format, std::string_view CurrCode, double Value) const;

  // Parses a number pattern into Rec; false when the pattern is invalid.
  bool CreatePattern(std::string_view Format, std::string_view CurrCode, TNumericRec& Rec) const;

 private:
  bool ReadAffix(std::string_view Format, size_t& Pos, bool Positive, TNumericRec& Rec,
                 std::string& Affix) const;
  void WriteFixed(std::string& Out, const TNumericRec& Rec, double Value, int IntegerDigits) const;
  void WriteExponential(std::string& Out, const TNumericRec& Rec, double Value) const;
  void WriteDigits(std::string& Out, std::string_view AsciiDigits) const;

  std::string FPercent, FPerMill, FPlusSign, FMinusSign, FZeroDigit;
  std::string FDecimalSeparator, FGroupingSeparator, FMonetarySeparator, FMonetaryGroupingSeparator;
  std::string FExponentialSymbol, FCurrencyCode;
  std::string FDecimalFormat, FScientificFormat, FPercentFormat, FCurrencyFormat, FGeneralFormat;
  std::array<std::string, 10> FDigits;
};

// ---------------------------------------------------------------------------------------
// A locale: its date-time and numeric parts (owned), its name and language.

class TLocaleInfo : public TObject {
 public:
  TLocaleInfo() = default;

  TDateTimeLocale& DateTimeLocale() { return FDateTimeLocale; }
  const TDateTimeLocale& DateTimeLocale() const { return FDateTimeLocale; }
  void SetDateTimeLocale(const TDateTimeLocale& Value) { FDateTimeLocale.Assign(Value); }
  TNumericLocale& NumericLocale() { return FNumericLocale; }
  const TNumericLocale& NumericLocale() const { return FNumericLocale; }
  void SetNumericLocale(const TNumericLocale& Value) { FNumericLocale.Assign(Value); }
  const std::string& Name() const { return FName; }
  void SetName(std::string_view Value) { FName = Value; }
  const std::string& Language() const { return FLanguage; }
  void SetLanguage(std::string_view Value) { FLanguage = Value; }

  // Called after the properties were read from a resource: rebuilds the numeric digits.
  void Loaded() { FNumericLocale.InitDigits(); }

  // The abbreviated name of a weekday, 0 Sunday ... 6 Saturday.
  const std::string& GetAbbreviatedDayName(int Day) const { return FDateTimeLocale.AbbreviatedDayName(Day); }

 private:
  TDateTimeLocale FDateTimeLocale;
  TNumericLocale FNumericLocale;
  std::string FName;
  std::string FLanguage;
};

}  // namespace quarn
