// Business-rule tests on real stores: a fresh store of each engine with the default and the
// extended handlers registered, and the reference objects items need written into it (a
// folder type, two content types, a lifecycle definition with its initial and a released
// state and the transition between them, a naming scheme with "-" as its separator, and a
// root folder). Also: reading stored rows back without any filtering, a search index that
// records what it was given, and an access-control provider that records the access-list
// changes it was asked for.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/API_Objects.h"
#include "domain/API_RequestHandlers.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/DefaultRequestHandlers.h"
#include "domain/SearchIndexHooks.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Requests.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/DomainStores.h"
#include "tests/support/RealPart.h"

namespace quarn::test_support {

// The reference objects.
inline constexpr const char* cFolderTypeGUID = "F01DE700-0000-4000-8000-000000000001";
inline constexpr const char* cContentTypeGUID = "C0A7E700-0000-4000-8000-000000000001";
inline constexpr const char* cOtherContentTypeGUID = "C0A7E700-0000-4000-8000-000000000002";
inline constexpr const char* cLifeCycleGUID = "11FEC7C1-0000-4000-8000-000000000001";
inline constexpr const char* cInitialStateGUID = "1D97B9AF-1021-4C23-B675-6202C29684C9";
inline constexpr const char* cReleasedStateGUID = "11FE57A7-0000-4000-8000-000000000002";
inline constexpr const char* cReleaseTransitionGUID = "11FE7A00-0000-4000-8000-000000000001";
inline constexpr const char* cSchemeGUID = "5C4E3E00-0000-4000-8000-000000000001";
inline constexpr const char* cRootFolderGUID = "F01DE900-0000-4000-8000-000000000001";

// Writes the objects (the list owns them) straight into the configured store.
inline void WriteObjects(std::vector<std::unique_ptr<ZEN_Object>> AObjects) {
  ZEN_ObjectList list(true);
  for (auto& object : AObjects) list.Add(object.release());
  WriteStoredObjects(list);
}

inline void WriteReferenceObjects() {
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  auto folderType = std::make_unique<ZEN_FolderType>();
  folderType->GUID = cFolderTypeGUID;
  folderType->HRID = "Generic";
  objects.push_back(std::move(folderType));
  for (const char* guid : {cContentTypeGUID, cOtherContentTypeGUID}) {
    auto contentType = std::make_unique<ZEN_ContentType>();
    contentType->GUID = guid;
    contentType->HRID = std::string("Type ") + guid;
    objects.push_back(std::move(contentType));
  }
  auto lifeCycle = std::make_unique<ZEN_LifeCycleDefinition>();
  lifeCycle->GUID = cLifeCycleGUID;
  lifeCycle->HRID = "Basic";
  objects.push_back(std::move(lifeCycle));
  for (const char* guid : {cInitialStateGUID, cReleasedStateGUID}) {
    auto state = std::make_unique<ZEN_LifeCycleState>();
    state->GUID = guid;
    state->HRID = guid == cInitialStateGUID ? "Planned" : "Released";
    state->LifeCycleDefinitionGUID = cLifeCycleGUID;
    state->IsInitialState = guid == cInitialStateGUID;
    state->StateIndex = guid == cInitialStateGUID ? 0 : 1;
    objects.push_back(std::move(state));
  }
  auto transition = std::make_unique<ZEN_LifeCycleStateTransition>();
  transition->GUID = cReleaseTransitionGUID;
  transition->HRID = "Release";
  transition->LifeCycleDefinitionGUID = cLifeCycleGUID;
  transition->LifeCycleStateBeforeGUID = cInitialStateGUID;
  transition->LifeCycleStateAfterGUID = cReleasedStateGUID;
  objects.push_back(std::move(transition));
  auto scheme = std::make_unique<ZEN_RevisionNamingScheme>();
  scheme->GUID = cSchemeGUID;
  scheme->HRID = "Numeric";
  scheme->ItemRevisionSeparator = "-";
  objects.push_back(std::move(scheme));
  auto root = std::make_unique<ZEN_Folder>();
  root->GUID = cRootFolderGUID;
  root->HRID = "Root";
  root->FolderTypeGUID = cFolderTypeGUID;
  objects.push_back(std::move(root));
  WriteObjects(std::move(objects));
}

// Every stored row of the class that matches the filter, read without access control.
inline int StoredCount(TZEN_Class AClass, const TSqlCondition& AFilter) {
  TActionRequest reader;
  reader.SetAccessControl(std::make_unique<TAccessControl_None>(true));
  ZEN_ObjectList rows(true);
  ZEN_GetResult read;
  reader.Connection().GetObjects(AFilter, AClass, rows, read, 0, 0);
  EXPECT_TRUE(read.Success) << read.Message;
  return rows.Count();
}

template <class T>
std::unique_ptr<T> StoredObject(const std::string& AGUID) {
  TActionRequest reader;
  reader.SetAccessControl(std::make_unique<TAccessControl_None>(true));
  ZEN_Result r;
  std::unique_ptr<ZEN_Object> o =
      GetSingleObject(reader, T::Descriptor(), TSqlCondition::Equal("GUID", AGUID), r);
  return std::unique_ptr<T>(dynamic_cast<T*>(o.release()));
}

// A search index that records "Add <class> <GUID>", "Update ..." and "Delete ...".
class TRecordingSearchIndex : public TSearchIndex_Abstract {
 public:
  void AddObject(TActionRequest&, const ZEN_Object& AObject) override { Record("Add", AObject); }
  void UpdateObject(TActionRequest&, const ZEN_Object& AObject) override { Record("Update", AObject); }
  void DeleteObject(TActionRequest&, const ZEN_Object& AObject) override { Record("Delete", AObject); }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FCalls;
  }

 private:
  void Record(const char* AVerb, const ZEN_Object& AObject) {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.push_back(std::string(AVerb) + " " + AObject.ClassType()->ClassName() + " " + AObject.GUID);
  }
  mutable std::mutex FLock;
  std::vector<std::string> FCalls;
};

// The access control "None" for a local caller that also records every access-list change.
class TRecordingAccessControl : public TAccessControl_None {
 public:
  TRecordingAccessControl() : TAccessControl_None(true) {}
  void UpdateAccessList(ZEN_Object* AObject, ZEN_Result& AResult, TAccessControl_Mode AMode) override {
    const std::string verb = AMode == eAccessControlMode_Delete ? "Delete " : "Other ";
    Changes.push_back(verb + AObject->GUID);
    ClassChanges.push_back(verb + AObject->ClassType()->ClassName() + " " + AObject->GUID);
    TAccessControl_None::UpdateAccessList(AObject, AResult, AMode);
  }
  std::vector<std::string> Changes;       // "Delete <GUID>"
  std::vector<std::string> ClassChanges;  // "Delete <class> <GUID>"
};

// What one write (or read) through an entry point answered.
struct TWriteOutcome {
  bool Success = false;
  std::string Message;
  std::string GUID;
};

// A test on a fresh store of each engine with every handler registered and the reference
// objects written. A subclass calls this SetUp first and goes on only when StoreReady.
class TBusinessRuleStoreTest : public TDefaultHandlersStoreTest {
 protected:
  void SetUp() override {
    TDefaultHandlersStoreTest::SetUp();
    if (!StoreReady()) return;
    RegisterExtRequestHandlers();
    WriteReferenceObjects();
    Request = std::make_unique<TActionRequest>();
  }
  void TearDown() override {
    SearchIndexHook = nullptr;
    Request.reset();
    TDefaultHandlersStoreTest::TearDown();
  }

  // One object through an entry point; the list owns it. Answers its result.
  TWriteOutcome Add(TZEN_Class AClass, std::unique_ptr<ZEN_Object> AObject) {
    ZEN_ObjectList list(true);
    list.Add(AObject.release());
    return FirstResult([&](ZEN_EditResultList& r) { AddImplementation(AClass, *Request, list, r); });
  }
  TWriteOutcome Update(TZEN_Class AClass, std::unique_ptr<ZEN_Object> AObject) {
    ZEN_ObjectList list(true);
    list.Add(AObject.release());
    return FirstResult([&](ZEN_EditResultList& r) { UpdateImplementation(AClass, *Request, list, r); });
  }
  TWriteOutcome Delete(TZEN_Class AClass, const std::string& AGUID) {
    StringList guids;
    guids.Add(AGUID);
    return FirstResult([&](ZEN_EditResultList& r) { DeleteImplementation(AClass, *Request, guids, r); });
  }
  // A page read through the entry point with the given options.
  TWriteOutcome Read(TZEN_Class AClass, const TSqlCondition& AFilter, ZEN_ObjectList& AObjects,
                     const std::vector<std::string>& AOptions = {}, int32_t APageSize = 500) {
    TActionRequest reader;
    for (const std::string& option : AOptions) {
      const size_t eq = option.find('=');
      reader.Options().AddOption(option.substr(0, eq), option.substr(eq + 1));
    }
    ZEN_GetResult result;
    GetImplementation(AClass, reader, "", AFilter, AObjects, result, APageSize);
    return {static_cast<bool>(result.Success), result.Message, {}};
  }

  std::unique_ptr<TActionRequest> Request;

 private:
  template <class Fn>
  static TWriteOutcome FirstResult(Fn&& ARun) {
    ZEN_EditResultList results;
    ARun(results);
    if (results.Results.Count() == 0) return {false, "no result", {}};
    const ZEN_EditResult& first = *results.Results.GetItems(0);
    return {static_cast<bool>(first.Success), first.Message, first.GUID};
  }
};

}  // namespace quarn::test_support
