#include "domain/Components.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "domain/API_RequestHandlers.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/ComponentLibrary.h"
#include "domain/QuarnConfig.h"
#include "server/SystemXApp.h"

namespace quarn {

namespace {

// The page size of the component reads.
constexpr int32_t cComponentPageSize = 500;
// The most pages one of them reads before it gives up (a cursor that never ends).
constexpr int cComponentMaxPages = 10000;

// The request's options cleared for a nested read and put back afterwards, however it ends.
class TClearedOptions {
 public:
  explicit TClearedOptions(TActionRequest& ARequest) : FOptions(ARequest.Options()), FSaved(FOptions.Save()) {
    FOptions.Clear();
  }
  ~TClearedOptions() { FOptions.Restore(std::move(FSaved)); }
  TClearedOptions(const TClearedOptions&) = delete;
  TClearedOptions& operator=(const TClearedOptions&) = delete;

 private:
  TOptionList& FOptions;
  TOptionList::TSavedOptions FSaved;
};

// Every object of the filter, page by page through the class's handler; false when a page
// could not be read.
bool ReadAllPages(TActionRequest& ARequest, TZEN_Class AClass, const TSqlCondition& AFilter, ZEN_ObjectList& AObjects) {
  std::string cursor;
  for (int page = 0; page < cComponentMaxPages; ++page) {
    ZEN_GetResult read;
    GetImplementation(AClass, ARequest, cursor, AFilter, AObjects, read, cComponentPageSize);
    if (!read.Success) return false;
    if (!read.MoreDataAvailable || read.OutputCursor.empty() || read.OutputCursor == cursor) return true;
    cursor = read.OutputCursor;
  }
  Logger().Warn("A component read did not end within " + std::to_string(cComponentMaxPages) + " pages.");
  return true;
}

// The library service when one is configured: a client whose URL is the setting expanded.
std::unique_ptr<TComponentLibrary> ConfiguredLibrary() {
  const std::string url = ZentakQuarnConfig().GetLibraryServiceURL();
  if (url.empty()) return nullptr;
  return NewComponentLibrary(XApp().ResolveURL(url));
}

// RemoveItem for each revision in order; the first failure stops, logged, and answers false
// with cLibraryRemoveFailed. Inside a transaction the library is told once the outermost level
// has committed (a script's group that fails after the delete keeps its items, as it keeps the
// records); a failure then is logged.
bool RemoveLibraryItems(TActionRequest& ARequest, const StringList& ARevisionGUIDs, ZEN_Result& AResult) {
  std::unique_ptr<TComponentLibrary> library = ConfiguredLibrary();
  if (!library) return true;
  if (TDataConnection_Abstract& connection = ARequest.Connection(); connection.IsInTransaction()) {
    std::shared_ptr<TComponentLibrary> shared(std::move(library));
    std::vector<std::string> guids(ARevisionGUIDs.begin(), ARevisionGUIDs.end());
    connection.RunAfterCommit([shared, session = ARequest.SessionHandle(), guids] {
      try {
        for (const std::string& guid : guids) shared->RemoveItem(session, guid);
      } catch (const std::exception& e) {
        Logger().Error(e, std::string(cLibraryRemoveFailed));
      }
    });
    return true;
  }
  try {
    for (const std::string& guid : ARevisionGUIDs) library->RemoveItem(ARequest.SessionHandle(), guid);
  } catch (const std::exception& e) {
    Logger().Error(e, std::string(cLibraryRemoveFailed));
    SetResultError(AResult, std::string(cLibraryRemoveFailed));
    return false;
  }
  return true;
}

bool IsComponentRevision(const ZEN_ItemRevision& ARevision) {
  return ARevision.ContentTypeGUID == cComponentContentTypeGUID && !IsZeroDateTime(ARevision.ReleaseDate);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The library service's client.

std::unique_ptr<TComponentLibrary> NewComponentLibrary(const std::string& AURL) {
  const auto factory = ComponentLibraryFactoryHook;
  if (!factory) RaiseError("No library service client is installed.");
  return factory(AURL);
}

// ---------------------------------------------------------------------------------------
// Reads.

void GetChildrenForComponent(TActionRequest& ARequest, const std::string& ARevisionGUID,
                             ZEN_ItemRevisionList& ASymbols, ZEN_ItemRevisionList& AFootprints,
                             ZEN_ItemRevisionList& ASimulations) {
  TClearedOptions cleared(ARequest);
  ZEN_ObjectList links(true);
  if (!ReadAllPages(ARequest, ZEN_ItemRevisionLink::Descriptor(),
                    TSqlCondition::Equal("ParentItemRevisionGUID", ARevisionGUID), links))
    return;
  StringList children;
  for (const ZEN_Object* object : links)
    if (const auto* link = dynamic_cast<const ZEN_ItemRevisionLink*>(object))
      if (!link->ChildItemRevisionGUID.empty()) children.Add(link->ChildItemRevisionGUID);
  ZEN_ObjectList revisions(true);
  for (int start = 0; start < children.size(); start += cChildFilterBatchSize)
    if (!ReadAllPages(ARequest, ZEN_ItemRevision::Descriptor(),
                      TSqlCondition::In("GUID", StringsOf(children, start, cChildFilterBatchSize)),
                      revisions))
      return;
  for (ZEN_Object*& object : revisions) {
    auto* revision = dynamic_cast<ZEN_ItemRevision*>(object);
    if (!revision) continue;
    ZEN_ItemRevisionList* target = revision->ContentTypeGUID == cSymbolContentTypeGUID      ? &ASymbols
                                   : revision->ContentTypeGUID == cFootprintContentTypeGUID ? &AFootprints
                                   : revision->ContentTypeGUID == cSimulationContentTypeGUID ? &ASimulations
                                                                                              : nullptr;
    if (!target) continue;
    target->Add(revision);
    object = nullptr;  // moved
  }
}

void LoadRevisionParameters(TActionRequest& ARequest, ZEN_ItemRevision& ARevision) {
  TClearedOptions cleared(ARequest);
  ARevision.RevisionParameters.Clear();
  ZEN_ObjectList parameters(true);
  if (!ReadAllPages(ARequest, ZEN_ItemRevisionParameter::Descriptor(),
                    TSqlCondition::Equal("ItemRevisionGUID", ARevision.GUID), parameters))
    RaiseError(Format("Failed to get parameters for %s", ARevision.HRID), 0, llError);
  for (ZEN_Object*& object : parameters)
    if (auto* parameter = dynamic_cast<ZEN_ItemRevisionParameter*>(object)) {
      ARevision.RevisionParameters.Add(parameter);
      object = nullptr;  // moved
    }
}

// ---------------------------------------------------------------------------------------
// Writes.

bool UpsertComponent(TActionRequest& ARequest, ZEN_ItemRevision* ARevision, ZEN_Result& AResult) {
  return WithContext("_API_RequestHandlersExt.UpsertComponent", [&] {
    if (!ARevision || !IsComponentRevision(*ARevision)) return true;
    if (ARevision->RevisionParameters.empty()) LoadRevisionParameters(ARequest, *ARevision);
    std::unique_ptr<ZEN_Component> component = ZEN_Component::CreateFromRevision(*ARevision);
    GetChildrenForComponent(ARequest, ARevision->GUID, component->Symbols, component->Footprints,
                            component->Simulations);
    ZEN_GetResult count;
    const int32_t stored = RetrieveCount(ARequest, TSqlCondition::Equal("GUID", ARevision->GUID),
                                         ZEN_Component::Descriptor(), count);
    if (!count.Success) {
      AResult.SetError(count.Message, count.Failure);
      return false;
    }
    if (stored > 0) return UpdateSingleObject(ARequest, component.get(), AResult);
    if (!AddSingleObject(ARequest, component.get(), AResult)) return false;
    std::unique_ptr<TComponentLibrary> library = ConfiguredLibrary();
    if (!library) return true;
    try {
      // An item left by an earlier attempt whose transaction rolled back goes first, so that
      // a retried release or update leaves one item; that it fails is only logged.
      try {
        library->RemoveItem(ARequest.SessionHandle(), ARevision->GUID);
      } catch (const std::exception& e) {
        Logger().Warn(e, "Removing an earlier library item failed");
      }
      library->CreateItem(ARequest.SessionHandle(), ARevision->GUID);
      // The item follows the store's commit: a transaction that surely does not commit (a
      // script's group failing after the release) takes it back; one whose commit met a lost
      // link may have stored the revision, whose item then stays.
      if (TDataConnection_Abstract& connection = ARequest.Connection(); connection.IsInTransaction()) {
        std::shared_ptr<TComponentLibrary> shared(std::move(library));
        connection.RunIfSurelyNotCommitted([shared, session = ARequest.SessionHandle(), guid = ARevision->GUID] {
          shared->RemoveItem(session, guid);
        });
      }
    } catch (const std::exception& e) {
      Logger().Error(e, std::string(cLibraryAddFailed));
      SetResultError(AResult, std::string(cLibraryAddFailed));
      return false;
    }
    return true;
  });
}

namespace {

// Removes the stored component records of the revisions, those that have one (a revision
// that never was a released component has none, and that is no failure), with the access
// lists of the records removed (a list delete has no access-list step of its own); then the
// library is told about every revision. The record class has no caption, so a failure is
// reported with a name of its own rather than the connection's bare text.
bool DeleteComponentsOf(TActionRequest& ARequest, const StringList& ARevisionGUIDs, ZEN_Result& AResult) {
  bool deleted = true;
  if (!ARevisionGUIDs.empty()) {
    ZEN_EditResultList results;
    ARequest.Connection().DeleteObjects(ARevisionGUIDs, ZEN_Component::Descriptor(), false, results);
    for (const ZEN_EditResult* r : results.Results) {
      if (r->Success || r->Failure.Is(TStoreFailureKind::NotFound)) continue;
      AResult.SetError("Failed to delete component records. " + Trim(r->Message), r->Failure);
      deleted = false;
      break;
    }
    // The access lists of the records that were there.
    for (const ZEN_EditResult* r : results.Results) {
      if (!deleted) break;
      if (!r->Success) continue;
      ZEN_Component record;
      record.GUID = r->GUID;
      ZEN_Result list;
      list.Success = true;
      ARequest.AccessControl().UpdateAccessList(&record, list, eAccessControlMode_Delete);
      if (list.Success) continue;
      AResult.SetError(list.Message, list.Failure);
      deleted = false;
    }
  }
  if (deleted) AResult.Success = true;
  return RemoveLibraryItems(ARequest, ARevisionGUIDs, AResult) && deleted;
}

}  // namespace

bool DeleteComponent(TActionRequest& ARequest, ZEN_ItemRevision* ARevision, ZEN_Result& AResult) {
  StringList guids;
  if (ARevision) guids.Add(ARevision->GUID);
  return DeleteComponentsOf(ARequest, guids, AResult);
}

bool DeleteComponents(TActionRequest& ARequest, const ZEN_ObjectList& ARevisions, ZEN_Result& AResult) {
  StringList guids;
  for (const ZEN_Object* revision : ARevisions)
    if (revision) guids.Add(revision->GUID);
  return DeleteComponentsOf(ARequest, guids, AResult);
}

void InstallComponentRecordRules() {
  TComponentRecordRules rules;
  rules.UpsertComponent = &UpsertComponent;
  rules.DeleteComponent = &DeleteComponent;
  rules.DeleteComponents = &DeleteComponents;
  SetComponentRecordRules(rules);
}

}  // namespace quarn
