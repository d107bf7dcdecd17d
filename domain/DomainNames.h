// Operations of the request layer that nothing in the product calls: each is a thin call of
// the one implementation in the domain and data layers, kept under the name the request
// layer gives it.
#pragma once

#include <string>
#include <vector>

#include "base/Classes.h"
#include "domain/ItemRevisionReleaseServer.h"
#include "domain/zen_Manager.h"
#include "domain/zen_Requests.h"

namespace quarn {

// Lists of an engine's literals: each value through the data connection's EnquoteString
// (the engine's own quoting: in single quotes, escaped as the engine reads them), joined
// with ", " by AppendListItem. Not plain quoted texts: those are QuotedStr and the lists of
// base/BaseNames.h. Reads and writes never take these: they state typed conditions whose
// values the data layer binds (GUIDsOf, ChildObjectGUIDRuns, StringsOf).
std::string EngineQuotedList(TDataConnection_Abstract& AConnection, const std::vector<std::string>& AValues);
void AppendQuotedString(TDataConnection_Abstract& AConnection, std::string& AList, const std::string& AElement);
void AppendQuotedString(TActionRequest& ARequest, std::string& AList, const std::string& AElement);
std::string GetCommaSeparatedGUIDList(TDataConnection_Abstract& AConnection, const ZEN_ObjectList& ARecords);
std::string GetCommaSeparatedGUIDList(TActionRequest& ARequest, const ZEN_ObjectList& ARecords);
// Appends one entry per run of cChildFilterBatchSize parents: their quoted GUIDs.
void GetChildObjectFilters(TActionRequest& ARequest, const ZEN_ObjectList& AParentRecords, TStringList& AFilters);
// The quoted strings of StringsOf.
std::string EnquoteStringList(TActionRequest& ARequest, const StringList& AStrings, int AStartIndex, int ACount);
std::string EnquoteStringList(TActionRequest& ARequest, const StringList& AStrings);
std::string EnquoteStrings(TActionRequest& ARequest, const TStringList& AStrings);

// Whether the filter finds an object (ExistingObject): true with the result's Success, else
// false with its error. An empty message argument means the default text.
bool AssertObjectExistsWithFilter(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter,
                                  TZEN_Class AObjectClass, ZEN_Result& AResult,
                                  const std::string& AErrorIfNotExists = {});

// A release description read from its file (the release reads it from memory,
// ReadReleaseInfoText); false with "Invalid release data." when there is none and
// ReleaseInfoTooLargeMessage() when it is larger than cMaxReleaseInfoBytes.
bool ReadReleaseInfo(TReleaseInfo& AReleaseInfo, const std::string& AInfoFilePath, std::string& AErrorMessage);

}  // namespace quarn
