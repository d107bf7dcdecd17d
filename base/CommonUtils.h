// Small utilities shared by the application's own code: delimited text and name=value
// lists, quoted lists of texts, version numbers, random work-folder names, the stored form
// of Booleans, Unix timestamps, charset names and conversions.
//
// They live in quarn::CommonUtils. TryStrToInt and Min differ from the runtime's functions
// of the same name (this TryStrToInt fails on negative numbers), so callers spell them
// CommonUtils::TryStrToInt and CommonUtils::Min; every other name is also visible in quarn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/Classes.h"
#include "base/SystemExt.h"
#include "base/TextForms.h"

namespace quarn {
namespace CommonUtils {

struct TAPIVersion {
  int Major = 0;
  int Minor = 0;
  int Internal = 0;
};

// 1 January 1970 00:00.
constexpr TDateTime cUnixStartDate = 25569.0;

// The 32 characters random strings are made of: no I, O, 0 or 1, which readers confuse.
constexpr std::string_view cRandomStringAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// ---------------------------------------------------------------------------------------
// Delimited text and name=value lists.

// Clears `Strings` and fills it with the items of `Value` split at `Separator`. Leading
// blanks are skipped; an item starting with a double quote runs to its closing quote (a
// doubled quote inside stands for one); a separator at the very end adds one empty item;
// blanks after a separator are skipped, blanks before one stay part of the item.
void SetDelimitedText(TStringList& Strings, std::string_view Value, char Separator);

// The quoted item starting at `pos` (an opening double quote) with doubled quotes reduced to
// one; `pos` is left after the closing quote. Without a closing quote the result is empty
// and `pos` is left at the end. Empty, with `pos` unchanged, when `pos` is not at a quote.
std::string ExtractQuotedStr(std::string_view text, size_t& pos);
// The same over a zero-terminated text; `P` is advanced.
std::string ExtractQuotedStr(const char*& P);

// Appends the pieces of `AValues` split at every "|"; an empty piece after the last bar is
// left out ("a||b|" gives "a", "", "b").
void ConvertToStringList(std::string_view AValues, TStringList& AList);
// Joins the entries with "|", writing a bar only after non-empty text ("", "b" gives "b").
std::string ConvertFromStringList(const TStringList& AList);

// A new sorted list that silently ignores duplicates.
std::unique_ptr<TStringList> CreateUniqueSortedStringList();

// ---------------------------------------------------------------------------------------
// Lists of quoted values: each value is quoted by the caller, by the quoting its target
// reads (QuotedStr of base/SystemSerialiser.h for plain texts, the data connection's
// EnquoteString for an engine's literals), and joined with ", ". Statements never take
// these: their values are bound by the data layer.

// Appends ", " when `AList` is not empty, then `AQuoted` as it is.
void AppendListItem(std::string& AList, std::string_view AQuoted);

// ---------------------------------------------------------------------------------------
// Numbers, comparisons and versions.

// `N` is the integer value of `AStr`, or -1 when it is not an integer; true when `N` >= 0.
bool TryStrToInt(std::string_view AStr, int& N);
int Min(int A, int B);
// 1 when A > B, -1 when A < B, else 0.
int CompareIntegers(int A, int B);

// "major.minor" or "major.minor.revision", each a non-negative integer.
bool ParseVersionNumber(std::string_view AStr, int& AMajor, int& AMinor, int& ARevision);
// Compares major, then minor, then revision. Raises Exception "Invalid version number: "
// followed by the text when either does not parse.
int CompareVersionNumbers(std::string_view AVersionNumberA, std::string_view AVersionNumberB);
// Major 1, minor 0, internal 0, overridden by the non-empty pieces of `Value` split at "."
// (blanks also separate, double quotes group); a piece that is no number counts 0.
void ParseAPIVersion(std::string_view Value, TAPIVersion& aVersion);

// `ALength` characters drawn uniformly from cRandomStringAlphabet with the system's
// cryptographic generator; empty for `ALength` <= 0.
std::string GenerateRandomString(int ALength);
// Creates the folder `parent`/`prefix` + GenerateRandomString(`length`) with mode 0700 and
// returns its path. The name is chosen and the folder created in one step (mkdir), so two
// callers never share a folder; a name already taken is retried a bounded number of times.
// Raises EInOutError when no folder could be created.
std::string CreateUniqueWorkFolder(std::string_view parent, std::string_view prefix, int length);

// ---------------------------------------------------------------------------------------
// Boolean columns: stored as "1" / "0"; "y", "true" (any case) and "1" read as true.

bool AdapterStringToBoolean(std::string_view S);
std::string AdapterBooleanToString(bool B);

// ---------------------------------------------------------------------------------------
// Dates.

// Seconds since 1970-01-01 00:00 of `ADateTime` taken as UTC, rounded half to even.
int64_t DateTimeToUnixTimestamp(TDateTime ADateTime);
// True for values up to 1 (no date).
bool IsZeroDateTime(TDateTime ADateTime);
// Empty for no date, else DateTimeToStr.
std::string NotZeroDateTimeToStr(TDateTime AValue);

// ---------------------------------------------------------------------------------------
// Lists of objects.

// Frees every item of a list of object pointers and empties it. Items held by value or by
// smart pointer are released by emptying the list.
template <class L>
void ClearList(L& list) {
  for (auto&& item : list) {
    if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(item)>>) delete item;
  }
  if constexpr (requires { list.clear(); })
    list.clear();
  else
    list.Clear();
}

// ClearList, then frees the list and clears the reference.
template <class L>
void FreeList(L*& list) {
  if (!list) return;
  ClearList(*list);
  delete list;
  list = nullptr;
}
template <class L>
void FreeList(std::unique_ptr<L>& list) {
  if (!list) return;
  ClearList(*list);
  list.reset();
}

// ---------------------------------------------------------------------------------------
// Charsets and HTML.

// "utf-8" -> "UTF8", "iso-8859-1" -> "ISO8859_1", "windows-1251" -> "WIN1251",
// "windows-1252" -> "WIN1252" (any case); anything else -> "".
std::string BrowserCharSetToDatabaseCharSet(std::string_view BrowserCharSet);
// `S` decoded from `FromCharset` and encoded in `ToCharset`; unchanged when the names are
// the same (any case).
std::string ChangeEncoding(std::string_view S, std::string_view FromCharset, std::string_view ToCharset);
// Every CR LF, CR and LF becomes "<br>".
std::string ReplaceLineBreaksWithBR(std::string_view AString);
// HTML escaping (HTMLEscape) is in base/TextForms.h, which this header brings in.

}  // namespace CommonUtils

// The names that do not clash with the runtime's are also visible directly in quarn.
using CommonUtils::TAPIVersion;
using CommonUtils::cUnixStartDate;
using CommonUtils::SetDelimitedText;
using CommonUtils::ExtractQuotedStr;
using CommonUtils::ConvertToStringList;
using CommonUtils::ConvertFromStringList;
using CommonUtils::CreateUniqueSortedStringList;
using CommonUtils::AppendListItem;
using CommonUtils::CompareIntegers;
using CommonUtils::ParseVersionNumber;
using CommonUtils::CompareVersionNumbers;
using CommonUtils::ParseAPIVersion;
using CommonUtils::GenerateRandomString;
using CommonUtils::CreateUniqueWorkFolder;
using CommonUtils::AdapterStringToBoolean;
using CommonUtils::AdapterBooleanToString;
using CommonUtils::DateTimeToUnixTimestamp;
using CommonUtils::IsZeroDateTime;
using CommonUtils::NotZeroDateTimeToStr;
using CommonUtils::ClearList;
using CommonUtils::FreeList;
using CommonUtils::BrowserCharSetToDatabaseCharSet;
using CommonUtils::ChangeEncoding;
using CommonUtils::ReplaceLineBreaksWithBR;

}  // namespace quarn
