/*
 * Turns values into comma-separated lists of the data connection's own string literals, and adds
 * an existence check and a bounded reader for release files. The list functions gather plain
 * strings first, from records, parent runs or string lists, and hand them to EngineQuotedList,
 * where quoting and joining happen. Overloads taking a request only fetch its connection and pass
 * the work on. Nothing is kept between calls.
 */
#include "domain/DomainNames.h"

#include <filesystem>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"

namespace quarn {

// Each value is quoted before it is joined, so a comma inside a value stays within its literal. No
// values give an empty string, which does not form a valid SQL IN () list; callers must handle
// that case.
std::string EngineQuotedList(TDataConnection_Abstract& AConnection, const std::vector<std::string>& AValues) {
  std::string list;
  for (const std::string& v : AValues) AppendListItem(list, AConnection.EnquoteString(v));
  return list;
}

void AppendQuotedString(TDataConnection_Abstract& AConnection, std::string& AList, const std::string& AElement) {
  AppendListItem(AList, AConnection.EnquoteString(AElement));
}

void AppendQuotedString(TActionRequest& ARequest, std::string& AList, const std::string& AElement) {
  AppendQuotedString(ARequest.Connection(), AList, AElement);
}

std::string GetCommaSeparatedGUIDList(TDataConnection_Abstract& AConnection, const ZEN_ObjectList& ARecords) {
  return EngineQuotedList(AConnection, GUIDsOf(ARecords));
}

std::string GetCommaSeparatedGUIDList(TActionRequest& ARequest, const ZEN_ObjectList& ARecords) {
  // With no records the request is not asked for its connection.
  if (ARecords.Count() == 0) return {};
  return GetCommaSeparatedGUIDList(ARequest.Connection(), ARecords);
}

void GetChildObjectFilters(TActionRequest& ARequest, const ZEN_ObjectList& AParentRecords, TStringList& AFilters) {
  // No parents add no filter at all, rather than an empty one.
  if (AParentRecords.Count() == 0) return;
  TDataConnection_Abstract& connection = ARequest.Connection();
  for (const std::vector<std::string>& run : ChildObjectGUIDRuns(AParentRecords))
    AFilters.Add(EngineQuotedList(connection, run));
}

std::string EnquoteStringList(TActionRequest& ARequest, const StringList& AStrings, int AStartIndex, int ACount) {
  // The range may run past the end: start 1 and count 5 over x, y, z yield y and z.
  const std::vector<std::string> values = StringsOf(AStrings, AStartIndex, ACount);
  return values.empty() ? std::string() : EngineQuotedList(ARequest.Connection(), values);
}

std::string EnquoteStringList(TActionRequest& ARequest, const StringList& AStrings) {
  return EnquoteStringList(ARequest, AStrings, 0, AStrings.Count());
}

std::string EnquoteStrings(TActionRequest& ARequest, const TStringList& AStrings) {
  const std::vector<std::string> values = StringsOf(AStrings);
  return values.empty() ? std::string() : EngineQuotedList(ARequest.Connection(), values);
}

bool AssertObjectExistsWithFilter(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter,
                                  TZEN_Class AObjectClass, ZEN_Result& AResult, const std::string& AErrorIfNotExists) {
  return WithContext("_zen_Requests.AssertObjectExistsWithFilter",
                     {{"AFilter", AFilter.Describe()},
                      {"AObjectClass", static_cast<const void*>(AObjectClass)},
                      {"AResult", static_cast<const void*>(&AResult)}},
                     [&] {
                       // On a miss AResult stays as ExistingObject left it, carrying the error.
                       if (!ExistingObject(AConnection, AFilter, AObjectClass, AResult, AErrorIfNotExists)) return false;
                       AResult.Success = true;
                       return true;
                     });
}

bool ReadReleaseInfo(TReleaseInfo& AReleaseInfo, const std::string& AInfoFilePath, std::string& AErrorMessage) {
  AErrorMessage.clear();
  std::error_code ec;
  // The error_code overload reports a missing path or a folder as false instead of throwing.
  if (!std::filesystem::is_regular_file(AInfoFilePath, ec)) {
    AErrorMessage = "Invalid release data.";
    return false;
  }
  const uintmax_t size = std::filesystem::file_size(AInfoFilePath, ec);
  // The size is checked before reading, so an oversized file is not loaded; exactly
  // cMaxReleaseInfoBytes still passes.
  if (ec || size > cMaxReleaseInfoBytes) {
    // A failed file_size returns the largest uintmax_t, so ec must decide the message.
    AErrorMessage = ec ? std::string("Invalid release data.") : ReleaseInfoTooLargeMessage();
    return false;
  }
  TFileStream file(AInfoFilePath, fmOpenRead | fmShareDenyWrite);
  return TItemRevisionReleaseServer::ReadReleaseInfoText(AReleaseInfo, file.ReadAllText(), AErrorMessage);
}

}  // namespace quarn
