#include "api/ParamServer.h"

#include <unordered_map>
#include <unordered_set>

#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/TextForms.h"
#include "data/API_Objects.h"
#include "data/UniqueKeys.h"
#include "domain/API_RequestHandlers.h"
#include "domain/zen_Requests.h"
#include "server/ClientErrorStatus.h"

namespace quarn {

namespace {

// The most pages one read follows (a cursor that never ends).
constexpr int cMaxPages = 100000;

bool IsIdentifierStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}
bool IsIdentifierPart(char c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9'); }

// A read that failed ends the lookup with what happened.
[[noreturn]] void FailLookup(const ZEN_Result& ARead) { throw EParamLookupFailed(ARead.Message, ARead.Failure); }

// The object GetSingleObject read, or nullptr when there is none; a failed read ends the
// lookup.
std::unique_ptr<ZEN_Object> SingleObject(TActionRequest& ARequest, TZEN_Class AClass, const TSqlCondition& AFilter) {
  ZEN_Result found;
  std::unique_ptr<ZEN_Object> object = GetSingleObject(ARequest, AClass, AFilter, found);
  if (!object && !found.Failure.Is(TStoreFailureKind::NotFound)) FailLookup(found);
  return object;
}

// Every page of the filter, each object handed to AOnObject. A page that could not be read
// ends the lookup (the pages before it were handed on).
template <class Fn>
void ReadPages(TActionRequest& ARequest, TZEN_Class AClass, const TSqlCondition& AFilter, Fn&& AOnObject) {
  std::string cursor;
  for (int page = 0; page < cMaxPages; ++page) {
    ZEN_ObjectList objects(true);
    ZEN_GetResult read;
    GetImplementation(AClass, ARequest, cursor, AFilter, objects, read, cParamLookupPageSize);
    if (!read.Success) FailLookup(read);
    for (ZEN_Object* object : objects)
      if (object) AOnObject(*object);
    if (!read.MoreDataAvailable || objects.Count() == 0 || read.OutputCursor.empty() || read.OutputCursor == cursor)
      return;
    cursor = read.OutputCursor;
  }
}

// Runs ARead once per block of at most ABlockSize values with the block.
template <class Fn>
void ForEachBlock(const std::vector<std::string>& AValues, size_t ABlockSize, Fn&& ARead) {
  for (size_t from = 0; from < AValues.size(); from += ABlockSize) {
    const size_t end = std::min(AValues.size(), from + ABlockSize);
    ARead(std::vector<std::string>(AValues.begin() + static_cast<std::ptrdiff_t>(from),
                                   AValues.begin() + static_cast<std::ptrdiff_t>(end)));
  }
}

}  // namespace

bool IsJSONPFunctionName(std::string_view AName) {
  if (AName.empty() || AName.size() > cMaxFunctionNameLength) return false;
  bool atStart = true;
  for (char c : AName) {
    if (atStart) {
      if (!IsIdentifierStart(c)) return false;
      atStart = false;
    } else if (c == '.') {
      atStart = true;
    } else if (!IsIdentifierPart(c)) {
      return false;
    }
  }
  return !atStart;
}

std::string ScriptStringText(std::string_view AText) {
  return ScriptStringEscape(AText, TScriptForm::CallbackArgument);
}

std::string JSONStringText(std::string_view AText) { return JSONEscape(AText, TJSONSlash::Kept); }

std::vector<std::string> SplitParamValues(std::string_view AText) {
  // The text ends at a zero byte, as the list's own parser reads it.
  AText = AText.substr(0, AText.find('\0'));
  std::vector<std::string> values;
  auto blank = [&](size_t at) { return at < AText.size() && static_cast<unsigned char>(AText[at]) <= ' '; };
  size_t at = 0;
  while (blank(at)) ++at;
  while (at < AText.size()) {
    std::string value;
    if (AText[at] == '"') {
      ++at;
      while (at < AText.size()) {
        if (AText[at] == '"') {
          ++at;
          if (at < AText.size() && AText[at] == '"') {
            value += '"';
            ++at;
          } else {
            break;
          }
        } else {
          value += AText[at++];
        }
      }
    } else {
      const size_t from = at;
      while (at < AText.size() && static_cast<unsigned char>(AText[at]) > ' ' && AText[at] != ',') ++at;
      value.assign(AText.substr(from, at - from));
    }
    values.push_back(std::move(value));
    while (blank(at)) ++at;
    if (at < AText.size() && AText[at] == ',') {
      if (at + 1 == AText.size()) values.emplace_back();
      do {
        ++at;
      } while (blank(at));
    }
  }
  return values;
}

std::string FindItemByParam(TActionRequest& ARequest, const std::string& AName, const std::string& AValue) {
  ZEN_ObjectList parameters(true);
  ZEN_GetResult read;
  GetImplementation(ZEN_ItemRevisionParameter::Descriptor(), ARequest, "",
                    TSqlCondition::PrefixIn("ParameterValue", cParameterValueKeyLength, {AValue}) &&
                        TSqlCondition::Equal("ParameterValue", AValue) && TSqlCondition::Equal("HRID", AName),
                    parameters, read, 1);
  if (!read.Success) FailLookup(read);
  const auto* parameter =
      parameters.Count() > 0 ? dynamic_cast<const ZEN_ItemRevisionParameter*>(parameters[0]) : nullptr;
  if (!parameter) return {};
  const std::unique_ptr<ZEN_Object> revision = SingleObject(
      ARequest, ZEN_ItemRevision::Descriptor(), TSqlCondition::Equal("GUID", parameter->ItemRevisionGUID));
  const auto* itemRevision = dynamic_cast<const ZEN_ItemRevision*>(revision.get());
  if (!itemRevision) return {};
  const std::unique_ptr<ZEN_Object> liveRevision =
      SingleObject(ARequest, ZEN_ItemRevision::Descriptor(),
                   TSqlCondition::Equal("ItemGUID", itemRevision->ItemGUID) &&
                       TSqlCondition::NotEqual("LifeCycleStateGUID", std::string(cPlannedStateGUID)));
  return liveRevision ? itemRevision->ItemGUID : std::string();
}

bool FindItemsByParam(TActionRequest& ARequest, const std::string& AName, const std::vector<std::string>& AValues,
                      std::vector<TParamItem>& AItems) {
  AItems.clear();
  // The values once each (compared without regard to case), in their order.
  std::vector<std::string> values;
  std::unordered_set<std::string> listed;
  for (const std::string& value : AValues)
    if (listed.insert(UpperCase(value)).second) values.push_back(value);

  // 1. Parameters: the first parameter found for a value wins.
  std::unordered_map<std::string, std::string> revisionOfValue;  // upper-case value -> revision GUID
  std::unordered_map<std::string, std::string> valueOfRevision;  // upper-case revision GUID -> value
  ForEachBlock(values, cParamLookupValueBlockSize, [&](std::vector<std::string> ABlock) {
    TSqlCondition keys = TSqlCondition::PrefixIn("ParameterValue", cParameterValueKeyLength, ABlock);
    ReadPages(ARequest, ZEN_ItemRevisionParameter::Descriptor(),
              std::move(keys) && TSqlCondition::In("ParameterValue", std::move(ABlock)) &&
                  TSqlCondition::Equal("HRID", AName),
              [&](const ZEN_Object& AObject) {
                const auto* parameter = dynamic_cast<const ZEN_ItemRevisionParameter*>(&AObject);
                if (!parameter || parameter->ItemRevisionGUID.empty()) return;
                if (!revisionOfValue.emplace(UpperCase(parameter->ParameterValue), parameter->ItemRevisionGUID).second)
                  return;
                valueOfRevision.emplace(UpperCase(parameter->ItemRevisionGUID), parameter->ParameterValue);
              });
  });
  // The revisions in the order of the values.
  std::vector<std::string> revisions;
  std::unordered_set<std::string> revisionListed;
  for (const std::string& value : values) {
    const auto found = revisionOfValue.find(UpperCase(value));
    if (found != revisionOfValue.end() && revisionListed.insert(UpperCase(found->second)).second)
      revisions.push_back(found->second);
  }
  if (revisions.empty()) return false;

  // 2. Revisions: their items, each item with the value of its first revision.
  std::unordered_map<std::string, std::string> itemOfRevision;  // upper-case revision GUID -> item GUID
  ForEachBlock(revisions, cParamLookupBlockSize, [&](std::vector<std::string> ABlock) {
    ReadPages(ARequest, ZEN_ItemRevision::Descriptor(), TSqlCondition::In("GUID", std::move(ABlock)),
              [&](const ZEN_Object& AObject) {
      const auto* revision = dynamic_cast<const ZEN_ItemRevision*>(&AObject);
      if (revision && !revision->ItemGUID.empty()) itemOfRevision.emplace(UpperCase(revision->GUID), revision->ItemGUID);
    });
  });
  std::vector<std::string> items;
  std::unordered_map<std::string, std::string> valueOfItem;  // upper-case item GUID -> value
  for (const std::string& revision : revisions) {
    const auto item = itemOfRevision.find(UpperCase(revision));
    if (item == itemOfRevision.end()) continue;
    if (valueOfItem.emplace(UpperCase(item->second), valueOfRevision[UpperCase(revision)]).second)
      items.push_back(item->second);
  }
  if (items.empty()) return false;

  // 3. The items that have a revision that is not planned: every page of every block.
  const TSqlCondition notPlanned = TSqlCondition::NotEqual("LifeCycleStateGUID", std::string(cPlannedStateGUID));
  std::unordered_set<std::string> live;
  ForEachBlock(items, cParamLookupBlockSize, [&](std::vector<std::string> ABlock) {
    ReadPages(ARequest, ZEN_ItemRevision::Descriptor(), TSqlCondition::In("ItemGUID", std::move(ABlock)) && notPlanned,
              [&](const ZEN_Object& AObject) {
                if (const auto* revision = dynamic_cast<const ZEN_ItemRevision*>(&AObject))
                  live.insert(UpperCase(revision->ItemGUID));
              });
  });
  for (const std::string& item : items)
    if (live.count(UpperCase(item))) AItems.push_back({valueOfItem[UpperCase(item)], item});
  return true;
}

std::string ItemsJSONText(const std::vector<TParamItem>& AItems) {
  std::string text = "{\"items\":[";
  for (size_t i = 0; i < AItems.size(); ++i) {
    if (i > 0) text += ",";
    text += "{\"brenquilUid\": \"" + JSONStringText(AItems[i].Value) + "\", \"itemGUID\": \"" +
            JSONStringText(AItems[i].ItemGUID) + "\"}";
  }
  return text + "]}";
}

// ---------------------------------------------------------------------------------------
// TItemByParamServer.

TItemByParamServer::TItemByParamServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName)
    : THttpServer(ARequest, AResponse, AClassName), FRequest(std::make_unique<TActionRequest>(&ARequest)) {}

TItemByParamServer::~TItemByParamServer() = default;

bool TItemByParamServer::IsParamRequest(const THttpRequest& ARequest) {
  return EndsText(ARequest.UrlFileName(), "GetItemByParam") || EndsText(ARequest.UrlFileName(), "GetItemByParam2");
}

void TItemByParamServer::Execute() {
  Response->SetStatusCode(200);
  Response->ContentType = "application/json";
  // A page runs the answer as its script: a browser would refuse it under "nosniff".
  Response->SniffingAllowed = true;
  // The answer depends on the caller's session: no cache keeps it.
  Response->CarriesSecret = true;
  if (!Request->GetURLParameterByName(cParamValue) || !Request->GetURLParameterByName(cParamName) ||
      !Request->GetURLParameterByName(cParamFunc))
    return;
  // Under "None" every caller on this machine is let in without a session, and a page of
  // any site can make the browser fetch the answer as its script: such a request is not
  // answered.
  if (dynamic_cast<TAccessControl_None*>(&FRequest->AccessControl()) && IsCrossSiteRequest(*Request)) {
    Logger().Warn("Parameter lookup refused: a page of another site asked for it.");
    Response->SetStatusCode(403);
    return;
  }
  const std::string funcName = Request->GetURLParameterValue(cParamFunc);
  if (!IsJSONPFunctionName(funcName)) {
    Logger().Warn("Parameter lookup refused: the function name is not an identifier.");
    return;
  }
  const std::string name = Request->GetURLParameterValue(cParamName);
  const std::string value = Request->GetURLParameterValue(cParamValue);
  if (EndsText(Request->UrlFileName(), "GetItemByParam2"))
    GetItemByParam2(name, value, funcName);
  else
    GetItemByParam(name, value, funcName);
}

bool TItemByParamServer::Authenticate() {
  // The session ID is a secret: it appears in no message and no log line.
  const std::string session = Request->GetURLParameterValue(cParamSessionID);
  if (session.empty()) return false;
  std::string message;
  if (FRequest->AuthenticateSession(session, message)) return true;
  Logger().Debug("Parameter lookup refused: " + message);
  return false;
}

void TItemByParamServer::WriteAnswer(const std::string& AFuncName, const std::string& AArgument) {
  Response->WriteString(AFuncName + "('" + ScriptStringText(AArgument) + "');");
}

void TItemByParamServer::HandleException(const std::exception& E) {
  // Logged once already, by the request run that called this.
  Response->Clear();
  WriteFailure(FailureStatus(E), ClientFailureMessage(E));
}

void TItemByParamServer::WriteFailure(const EParamLookupFailed& E) {
  // The reads logged the engine's own error; the caller learns what happened.
  WriteFailure(E.Failure.TryAgainLater() ? 503 : 500, E.Message());
}

void TItemByParamServer::WriteFailure(int32_t AStatus, const std::string& AText) {
  Response->SetStatusCode(AStatus);
  Response->ContentType = "text/plain; charset=utf-8";
  Response->SniffingAllowed = false;
  Response->WriteString(AText);
}

void TItemByParamServer::GetItemByParam(const std::string& AParamName, const std::string& AParamValue,
                                        const std::string& AFuncName) {
  if (!Authenticate()) return;
  std::string item;
  try {
    item = FindItemByParam(*FRequest, AParamName, AParamValue);
  } catch (const EParamLookupFailed& E) {
    WriteFailure(E);
    return;
  }
  WriteAnswer(AFuncName, item);
}

void TItemByParamServer::GetItemByParam2(const std::string& AParamName, const std::string& AParamValue,
                                         const std::string& AFuncName) {
  if (!Authenticate()) return;
  const std::vector<std::string> values = SplitParamValues(AParamValue);
  if (values.empty()) return;
  std::vector<TParamItem> items;
  try {
    if (!FindItemsByParam(*FRequest, AParamName, values, items)) return;
  } catch (const EParamLookupFailed& E) {
    WriteFailure(E);
    return;
  }
  WriteAnswer(AFuncName, ItemsJSONText(items));
}

}  // namespace quarn
