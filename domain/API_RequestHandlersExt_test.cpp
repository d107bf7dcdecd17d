// The extended handlers: their registration, child reads by option in batches of 500
// parents, recursive reads of data folders, the server record's rules, link parameters
// committed as their list says, the search-index calls after changes, the rows of a
// revision (data folders, data files, state changes) read only where the caller may read the
// revision, and the child ends of links (there in this store, readable, not the link's own
// parent, also while the child is being deleted); on real stores of both engines.
#include "domain/API_RequestHandlersExt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "domain/AccessListChecks.h"
#include "domain/ConnectionManager.h"
#include "domain/QuarnConfig.h"
#include "domain/FolderRequestHandlers.h"
#include "domain/ItemRequestHandlers.h"
#include "domain/ItemRevisionRequestHandlers.h"
#include "tests/support/BusinessRuleStores.h"
#include "tests/support/LogCapture.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

std::string Quoted(const std::string& AText) { return "'" + AText + "'"; }

// The registration order of every extended handler class.
constexpr std::array<const char*, 21> cExtOrder = {
    "ZEN_QuarnRequestHandlerExt",
    "ZEN_ItemRevisionLinkRequestHandlerExt",
    "ZEN_ItemLinkRequestHandlerExt",
    "ZEN_OperationRequestHandlerExt",
    "ZEN_FolderRequestHandlerExt",
    "ZEN_ItemRequestHandlerExt",
    "ZEN_ItemRevisionRequestHandlerExt",
    "ZEN_LifeCycleStageRequestHandlerExt",
    "ZEN_LifeCycleStateTransitionRequestHandlerExt",
    "ZEN_LifeCycleDefinitionRequestHandlerExt",
    "ZEN_LifeCycleStateChangeRequestHandlerExt",
    "ZEN_RevisionNamingSchemeRequestHandlerExt",
    "ZEN_DataFolderRequestHandlerExt",
    "ZEN_DataFileRequestHandlerExt",
    "ZEN_ItemRevisionParameterRequestHandlerExt",
    "ZEN_MoveFolderRequestHandlerExt",
    "ZEN_MoveItemRequestHandlerExt",
    "ZEN_ItemInfoRequestHandlerEx",
    "ZEN_ContentTypeRequestHandlerExt",
    "ZEN_SharedDataFolderRequestHandlerExt",
    "ZEN_NonSharedRequestHandlerExt",
};

TEST(ExtRequestHandlers, AreRegisteredInTheirOrderAndReplaceTheDefaults) {
  std::vector<std::string> names;
  for (TZEN_RequestHandlerClass handler : ExtRequestHandlerClasses()) names.push_back(handler->ClassName());
  EXPECT_EQ(names, std::vector<std::string>(cExtOrder.begin(), cExtOrder.end()));

  TRequestHandlerManager registry;
  RegisterDefaultRequestHandlers(registry);
  const int defaults = registry.Count();
  RegisterExtRequestHandlers(registry);
  // Only the handler of ZEN_ItemInfo is new; every other replaces a default.
  EXPECT_EQ(registry.Count(), defaults + 1);
  const std::pair<TZEN_Class, TZEN_RequestHandlerClass> expected[] = {
      {ZEN_Folder::Descriptor(), ZEN_FolderRequestHandlerExt::ClassInfo()},
      {ZEN_Item::Descriptor(), ZEN_ItemRequestHandlerExt::ClassInfo()},
      {ZEN_NonSharedItem::Descriptor(), ZEN_NonSharedRequestHandlerExt::ClassInfo()},
      {ZEN_ItemRevision::Descriptor(), ZEN_ItemRevisionRequestHandlerExt::ClassInfo()},
      {ZEN_ItemInfo::Descriptor(), ZEN_ItemInfoRequestHandlerEx::ClassInfo()},
      {ZEN_MoveFolder::Descriptor(), ZEN_MoveFolderRequestHandlerExt::ClassInfo()},
      {ZEN_Quarn::Descriptor(), ZEN_QuarnRequestHandlerExt::ClassInfo()},
      {ZEN_FolderParameter::Descriptor(), ZEN_FolderParameterRequestHandler::ClassInfo()},
  };
  for (const auto& [apiClass, handler] : expected)
    EXPECT_EQ(registry.GetRequestHandlerByClass(apiClass), handler) << apiClass->ClassName();
  EXPECT_TRUE(ZEN_NonSharedRequestHandlerExt::ClassInfo()->InheritsFrom(ZEN_ItemRequestHandlerExt::ClassInfo()));
}

// Folder parameters read through a handler that counts the parent GUIDs of each read.
std::vector<int> gParameterBatches;

class ZEN_CountingFolderParameterHandler : public ZEN_FolderParameterRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_CountingFolderParameterHandler, ZEN_FolderParameterRequestHandler)
 public:
  void DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                    int32_t AOffset, int32_t APageSize) override {
    gParameterBatches.push_back(static_cast<int>(AFilter.Values().size()));
    inherited::DoGetObjects(AFilter, AObjects, AMethodResult, AOffset, APageSize);
  }
};

// Folder parameters that cannot be read.
class ZEN_FailingFolderParameterHandler : public ZEN_FolderParameterRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_FailingFolderParameterHandler, ZEN_FolderParameterRequestHandler)
 public:
  void DoGetObjects(const TSqlCondition&, ZEN_ObjectList&, ZEN_GetResult& AMethodResult, int32_t, int32_t) override {
    gParameterBatches.push_back(-1);
    AMethodResult.SetError("Folder parameters are not available.");
  }
};

class ExtHandlersTest : public TBusinessRuleStoreTest {};

TEST_P(ExtHandlersTest, ChildrenAreReadInBatchesOf500Parents) {
  if (!StoreReady()) return;
  GetRequestHandlerManager().AddRequestHandler(ZEN_CountingFolderParameterHandler::ClassInfo());
  gParameterBatches.clear();
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  for (int i = 0; i < 1200; ++i) {
    auto folder = std::make_unique<ZEN_Folder>();
    folder->GUID = GenerateObjectGUID();
    folder->HRID = "F" + std::to_string(i);
    folder->FolderTypeGUID = cFolderTypeGUID;
    folder->ParentFolderGUID = cRootFolderGUID;
    auto parameter = std::make_unique<ZEN_FolderParameter>();
    parameter->GUID = GenerateObjectGUID();
    parameter->HRID = "index";
    parameter->DefaultValue = std::to_string(i);
    parameter->FolderGUID = folder->GUID;
    objects.push_back(std::move(folder));
    objects.push_back(std::move(parameter));
  }
  WriteObjects(std::move(objects));

  ZEN_ObjectList folders(true);
  const TWriteOutcome read = Read(ZEN_Folder::Descriptor(), "ParentFolderGUID = " + Quoted(cRootFolderGUID), folders,
                                  {"IncludeFolderParameters=true"}, 0);
  GetRequestHandlerManager().AddRequestHandler(ZEN_FolderParameterRequestHandler::ClassInfo());
  ASSERT_TRUE(read.Success) << read.Message;
  ASSERT_EQ(folders.Count(), 1200);
  EXPECT_EQ(gParameterBatches, (std::vector<int>{500, 500, 200}));
  for (const ZEN_Object* o : folders) {
    const auto& folder = static_cast<const ZEN_Folder&>(*o);
    ASSERT_EQ(folder.FolderParameters.Count(), 1) << folder.HRID;
    EXPECT_EQ("F" + folder.FolderParameters.GetItems(0)->DefaultValue, folder.HRID);
  }

  gParameterBatches.clear();
  GetRequestHandlerManager().AddRequestHandler(ZEN_CountingFolderParameterHandler::ClassInfo());
  ZEN_ObjectList plain(true);
  const TWriteOutcome excluded = Read(ZEN_Folder::Descriptor(), "ParentFolderGUID = " + Quoted(cRootFolderGUID), plain,
                                      {"IncludeAllChildObjects=true", "ExcludeFolderParameters=true"}, 0);
  GetRequestHandlerManager().AddRequestHandler(ZEN_FolderParameterRequestHandler::ClassInfo());
  ASSERT_TRUE(excluded.Success) << excluded.Message;
  EXPECT_TRUE(gParameterBatches.empty());

  // A failed child read fails the whole read with its message after its first batch; the
  // folders read stay with the caller.
  GetRequestHandlerManager().AddRequestHandler(ZEN_FailingFolderParameterHandler::ClassInfo());
  ZEN_ObjectList kept(true);
  const TWriteOutcome failed = Read(ZEN_Folder::Descriptor(), "ParentFolderGUID = " + Quoted(cRootFolderGUID), kept,
                                    {"IncludeFolderParameters=true"}, 0);
  GetRequestHandlerManager().AddRequestHandler(ZEN_FolderParameterRequestHandler::ClassInfo());
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.Message, "Folder parameters are not available.");
  EXPECT_EQ(kept.Count(), 1200);
  EXPECT_EQ(gParameterBatches, std::vector<int>{-1});
}

TEST_P(ExtHandlersTest, ARecursiveDataFolderReadShowsEveryFolderAndItsSubfolders) {
  if (!StoreReady()) return;
  const std::string d1 = "DA7AF000-0000-4000-8000-000000000001";
  const std::string d2 = "DA7AF000-0000-4000-8000-000000000002";
  const std::string d3 = "DA7AF000-0000-4000-8000-000000000003";
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  for (const auto& [guid, parent] : std::vector<std::pair<std::string, std::string>>{{d1, ""}, {d2, d1}, {d3, d2}}) {
    auto folder = std::make_unique<ZEN_DataFolder>();
    folder->GUID = guid;
    folder->HRID = "D" + guid.substr(guid.size() - 1);
    folder->ParentDataFolderGUID = parent;
    objects.push_back(std::move(folder));
  }
  auto file = std::make_unique<ZEN_DataFile>();
  file->GUID = GenerateObjectGUID();
  file->HRID = "readme";
  file->DataFolderGUID = d2;
  objects.push_back(std::move(file));
  WriteObjects(std::move(objects));

  ZEN_ObjectList folders(true);
  const TWriteOutcome read =
      Read(ZEN_DataFolder::Descriptor(), "", folders, {"Recursive=true", "IncludeDataFiles=true"}, 0);
  ASSERT_TRUE(read.Success) << read.Message;
  ASSERT_EQ(folders.Count(), 3);
  for (const ZEN_Object* o : folders) {
    const auto& folder = static_cast<const ZEN_DataFolder&>(*o);
    const int subfolders = folder.GUID == d3 ? 0 : 1;
    ASSERT_EQ(folder.DataFolders.Count(), subfolders) << folder.HRID;
    EXPECT_EQ(folder.DataFiles.Count(), folder.GUID == d2 ? 1 : 0) << folder.HRID;
    if (folder.GUID == d1) {
      // The next level nests its own next level and files.
      const ZEN_DataFolder& second = *folder.DataFolders.GetItems(0);
      EXPECT_EQ(second.GUID, d2);
      EXPECT_EQ(second.DataFiles.Count(), 1);
      ASSERT_EQ(second.DataFolders.Count(), 1);
      EXPECT_EQ(second.DataFolders.GetItems(0)->GUID, d3);
    }
  }
}

TEST_P(ExtHandlersTest, TheServerRecordIsSingleKeepsItsVersionAndIsChangedByAdministrators) {
  if (!StoreReady()) return;
  // The server's settings name its build, which every read of the record shows.
  ASSERT_TRUE(UpdateSettingsFile(Fixture->SettingsFile,
                                 [](TMemIniFile& AIni) { AIni.WriteString("General", "KWZServerVer", "7.1.2"); }));
  CreateZentakQuarnConfig(Fixture->SettingsFile);
  auto quarn = std::make_unique<ZEN_Quarn>();
  quarn->HRID = "Main";
  quarn->VersionId = "JXRQuarn-0.9";
  const TWriteOutcome added = Add(ZEN_Quarn::Descriptor(), std::move(quarn));
  ASSERT_TRUE(added.Success) << added.Message;
  EXPECT_EQ(StoredObject<ZEN_Quarn>(added.GUID)->VersionId, "JXRQuarn-1.0.1");

  auto second = std::make_unique<ZEN_Quarn>();
  second->HRID = "Second";
  const TWriteOutcome refused = Add(ZEN_Quarn::Descriptor(), std::move(second));
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "A quarn record already exists.");
  auto unnamed = std::make_unique<ZEN_Quarn>();
  EXPECT_EQ(Add(ZEN_Quarn::Descriptor(), std::move(unnamed)).Message, "Invalid quarn HRID.");

  auto change = StoredObject<ZEN_Quarn>(added.GUID);
  change->Description = "renamed";
  change->VersionId = "JXRQuarn-9.9";
  ASSERT_TRUE(Update(ZEN_Quarn::Descriptor(), std::move(change)).Success);
  const auto stored = StoredObject<ZEN_Quarn>(added.GUID);
  EXPECT_EQ(stored->Description, "renamed");
  EXPECT_EQ(stored->VersionId, "JXRQuarn-1.0.1");

  for (const bool admin : {false, true}) {
    TTestAccessControl& caller = UseTestCaller(*Request);
    caller.Admin = admin;
    ZEN_ObjectList records(true);
    ZEN_GetResult read;
    GetImplementation(ZEN_Quarn::Descriptor(), *Request, "", "", records, read, 10);
    ASSERT_TRUE(read.Success) << read.Message;
    ASSERT_EQ(records.Count(), 1);
    EXPECT_EQ(static_cast<const ZEN_Quarn&>(*records.GetItems(0)).AccessRights, admin ? 2147483647 : 1);
    EXPECT_EQ(static_cast<const ZEN_Quarn&>(*records.GetItems(0)).DisplayVersion, "7.1.2");
  }
  UseTestCaller(*Request).Admin = false;
  auto byUser = StoredObject<ZEN_Quarn>(added.GUID);
  byUser->Description = "not allowed";
  const TWriteOutcome denied = Update(ZEN_Quarn::Descriptor(), std::move(byUser));
  EXPECT_FALSE(denied.Success);
  EXPECT_EQ(denied.Message, "You must have administrator privileges in object owner organization for this action.");
  EXPECT_EQ(StoredObject<ZEN_Quarn>(added.GUID)->Description, "renamed");
  FreeZentakQuarnConfig();
}

// The rows every organisation reads and nobody owns (languages, content types, folder types,
// parameter metadata, the server record) are added, changed and deleted by administrators
// only; any other caller is refused and the stored rows stay as they were.
TEST_P(ExtHandlersTest, ServerWideReferenceRowsAreChangedOnlyByAdministrators) {
  if (!StoreReady()) return;
  const std::string refusal(cAccountAdminRequired);
  const std::array<TZEN_Class, 5> classes = {ZEN_Language::Descriptor(), ZEN_ContentType::Descriptor(),
                                              ZEN_FolderType::Descriptor(), ZEN_ParameterMetadata::Descriptor(),
                                              ZEN_Quarn::Descriptor()};
  int n = 0;
  for (TZEN_Class cls : classes) {
    SCOPED_TRACE(cls->ClassName());
    const std::string tag = std::to_string(++n);
    const auto make = [&](const std::string& AGUID, const std::string& AHRID) {
      std::unique_ptr<ZEN_Object> row = cls->Create();
      row->GUID = AGUID;
      row->HRID = AHRID;
      return row;
    };
    // The text member a change writes (the HRID of these rows is not editable).
    const std::string textMember = cls == ZEN_ParameterMetadata::Descriptor() ? "ParameterUserFriendlyName" : "Description";
    const auto changed = [&](const std::string& AGUID, const std::string& AText) {
      std::unique_ptr<ZEN_Object> row = make(AGUID, "Shipped " + tag);
      row->ClassInfo()->FindMember(textMember)->Ref<std::string>(*row) = AText;
      return row;
    };
    const std::string stored = "5EF00000-0000-4000-8000-00000000000" + tag;
    std::vector<std::unique_ptr<ZEN_Object>> rows;
    rows.push_back(make(stored, "Shipped " + tag));
    WriteObjects(std::move(rows));

    UseTestCaller(*Request).Admin = false;
    const TWriteOutcome added = Add(cls, make("", "Added " + tag));
    EXPECT_FALSE(added.Success);
    EXPECT_EQ(added.Message, refusal);
    EXPECT_EQ(StoredCount(cls, TSqlCondition::Equal("HRID", "Added " + tag)), 0);
    const TWriteOutcome renamed = Update(cls, changed(stored, "Changed " + tag));
    EXPECT_FALSE(renamed.Success);
    EXPECT_EQ(renamed.Message, refusal);
    const TWriteOutcome deleted = Delete(cls, stored);
    EXPECT_FALSE(deleted.Success);
    EXPECT_EQ(deleted.Message, refusal);
    EXPECT_EQ(StoredCount(cls, TSqlCondition::Equal("HRID", "Shipped " + tag)), 1);
    EXPECT_EQ(StoredCount(cls, TSqlCondition::Equal(textMember, "Changed " + tag)), 0);

    // The server record keeps rules of its own (one record, its version); the others are
    // the administrator's to change.
    if (cls == ZEN_Quarn::Descriptor()) continue;
    UseTestCaller(*Request).Admin = true;
    const TWriteOutcome changedByAdmin = Update(cls, changed(stored, "Changed " + tag));
    EXPECT_TRUE(changedByAdmin.Success) << changedByAdmin.Message;
    EXPECT_EQ(StoredCount(cls, TSqlCondition::Equal(textMember, "Changed " + tag)), 1);
    const TWriteOutcome byAdmin = Add(cls, make("", "Added " + tag));
    EXPECT_TRUE(byAdmin.Success) << byAdmin.Message;
    EXPECT_TRUE(Delete(cls, stored).Success);
    EXPECT_EQ(StoredCount(cls, TSqlCondition::Equal("GUID", stored)), 0);
  }
}

TEST_P(ExtHandlersTest, LinkParametersAreStoredAsTheirListSays) {
  if (!StoreReady()) return;
  auto newParameter = [](const std::string& AHRID, const std::string& AGUID = {}) {
    auto p = std::make_unique<ZEN_ItemLinkParameter>();
    p->GUID = AGUID;
    p->HRID = AHRID;
    p->ParameterValue = AHRID + " value";
    return p.release();
  };
  // The link's ends are stored items (an add whose parent is gone is refused).
  std::vector<std::unique_ptr<ZEN_Object>> ends;
  for (const char* hrid : {"Parent", "Child"}) {
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = GenerateObjectGUID();
    item->HRID = hrid;
    ends.push_back(std::move(item));
  }
  auto link = std::make_unique<ZEN_ItemLink>();
  link->ParentItemGUID = ends[0]->GUID;
  link->ChildItemGUID = ends[1]->GUID;
  WriteObjects(std::move(ends));
  const std::string unstored = "5EED0000-0000-4000-8000-00000000D001";
  link->LinkParameters.Add(newParameter("Quantity", unstored));
  link->LinkParameters.Add(newParameter("Designator"));
  const TWriteOutcome added = Add(ZEN_ItemLink::Descriptor(), std::move(link));
  ASSERT_TRUE(added.Success) << added.Message;
  const std::string byLink = "ItemLinkGUID = " + Quoted(added.GUID);
  ASSERT_EQ(StoredCount(ZEN_ItemLinkParameter::Descriptor(), byLink), 2);
  // A GUID the caller sent for a new child is replaced.
  EXPECT_EQ(StoredCount(ZEN_ItemLinkParameter::Descriptor(), "GUID = " + Quoted(unstored)), 0);

  ZEN_ObjectList read(true);
  ASSERT_TRUE(Read(ZEN_ItemLink::Descriptor(), "GUID = " + Quoted(added.GUID), read, {"IncludeItemLinkParameters=1"})
                  .Success);
  ASSERT_EQ(read.Count(), 1);
  auto& stored = static_cast<ZEN_ItemLink&>(*read.GetItems(0));
  ASSERT_EQ(stored.LinkParameters.Count(), 2);
  const ZEN_ItemLinkParameter* quantity = stored.LinkParameters.GetItems(0)->HRID == "Quantity"
                                              ? stored.LinkParameters.GetItems(0)
                                              : stored.LinkParameters.GetItems(1);

  auto update = StoredObject<ZEN_ItemLink>(added.GUID);
  update->LinkParameters.Add(newParameter("Quantity", quantity->GUID));
  update->LinkParameters.GetItems(0)->ParameterValue = "3";
  update->LinkParameters.Add(newParameter("Note"));
  ASSERT_TRUE(Update(ZEN_ItemLink::Descriptor(), std::move(update)).Success);
  const auto kept = StoredObject<ZEN_ItemLinkParameter>(quantity->GUID);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ParameterValue, "3");
  EXPECT_EQ(StoredCount(ZEN_ItemLinkParameter::Descriptor(), byLink), 2);
  EXPECT_EQ(StoredCount(ZEN_ItemLinkParameter::Descriptor(), "HRID = 'Designator'"), 0);

  auto pointer = std::make_unique<ZEN_AcquisitionPointer>();
  pointer->GUID = added.GUID;
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  objects.push_back(std::move(pointer));
  WriteObjects(std::move(objects));
  ASSERT_TRUE(Delete(ZEN_ItemLink::Descriptor(), added.GUID).Success);
  EXPECT_EQ(StoredCount(ZEN_ItemLinkParameter::Descriptor(), byLink), 0);
  EXPECT_EQ(StoredCount(ZEN_AcquisitionPointer::Descriptor(), ""), 0);
}

TEST_P(ExtHandlersTest, DataFileChangesReachTheSearchIndexOnlyWhenStored) {
  if (!StoreReady()) return;
  auto index = std::make_shared<TRecordingSearchIndex>();
  SearchIndexHook = WhileKept(index);
  // The file's revision is stored (an add whose owner is gone is refused).
  auto revision = std::make_unique<ZEN_ItemRevision>();
  revision->GUID = GenerateObjectGUID();
  revision->HRID = "R1";
  revision->ItemGUID = GenerateObjectGUID();
  revision->RevisionId = "1";
  auto file = std::make_unique<ZEN_DataFile>();
  file->HRID = "notes.txt";
  file->OwnerGUID = revision->GUID;
  std::vector<std::unique_ptr<ZEN_Object>> owners;
  owners.push_back(std::move(revision));
  WriteObjects(std::move(owners));
  const TWriteOutcome added = Add(ZEN_DataFile::Descriptor(), std::move(file));
  ASSERT_TRUE(added.Success) << added.Message;
  auto again = std::make_unique<ZEN_DataFile>();
  again->GUID = added.GUID;  // a GUID already stored
  EXPECT_FALSE(Add(ZEN_DataFile::Descriptor(), std::move(again)).Success);
  ASSERT_TRUE(Delete(ZEN_DataFile::Descriptor(), added.GUID).Success);
  EXPECT_EQ(index->Calls(),
            (std::vector<std::string>{"Add ZEN_DataFile " + added.GUID, "Delete ZEN_DataFile " + added.GUID}));
  SearchIndexHook = nullptr;
  EXPECT_FALSE(GetSearchIndex());
}

std::vector<std::string> gUpserts;

TEST_P(ExtHandlersTest, AFailedComponentReadByGUIDRewritesTheRecordsOnce) {
  if (!StoreReady()) return;
  const std::string item = "17E00000-0000-4000-8000-000000000001";
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  for (int i = 1; i <= 3; ++i) {
    auto revision = std::make_unique<ZEN_ItemRevision>();
    revision->GUID = GenerateObjectGUID();
    revision->HRID = "C-" + std::to_string(i);
    revision->RevisionId = std::to_string(i);  // the revisions of one item have IDs of their own
    revision->ItemGUID = i < 3 ? item : GenerateObjectGUID();
    objects.push_back(std::move(revision));
  }
  WriteObjects(std::move(objects));
  gUpserts.clear();
  TComponentRecordRules rules;
  rules.UpsertComponent = [](TActionRequest&, ZEN_ItemRevision* ARevision, ZEN_Result& AResult) {
    gUpserts.push_back(ARevision->HRID);
    AResult.SetError("no library");
    return false;
  };
  SetComponentRecordRules(rules);

  // Components cannot be filtered by the revision's item: the read fails, and the filter
  // names a GUID, so the revisions it selects are written again (each failure logged) and
  // the read is tried once more.
  ZEN_ObjectList components(true);
  ZEN_GetResult read;
  TLogCapture log;
  SafeGetComponentImplementation(*Request, "", "ItemGUID = " + Quoted(item), components, read);
  SetComponentRecordRules({});
  std::sort(gUpserts.begin(), gUpserts.end());
  EXPECT_EQ(gUpserts, (std::vector<std::string>{"C-1", "C-2"}));
  EXPECT_EQ(log.Recorder->Count(llError, "Failed to update component C-1. no library"), 1);
  EXPECT_FALSE(read.Success);

  // A failed read whose filter names no GUID is only answered.
  gUpserts.clear();
  ZEN_GetResult plain;
  SafeGetComponentImplementation(*Request, "", "Unknown = 1", components, plain);
  EXPECT_FALSE(plain.Success);
  EXPECT_TRUE(gUpserts.empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, ExtHandlersTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

// ---------------------------------------------------------------------------------------
// The rows of a revision (its data folders, data files and state changes) read by a caller
// who is no administrator: only those of revisions the caller may read.

constexpr const char* cUserA = "A0000000-0000-4000-8000-0000000000A1";
constexpr const char* cOrgA = "A0000000-0000-4000-8000-0000000000A0";
constexpr const char* cUserB = "B0000000-0000-4000-8000-0000000000B1";
constexpr const char* cOrgB = "B0000000-0000-4000-8000-0000000000B0";

class OwnedListsTest : public ExtHandlersTest {
 protected:
  // The rows of one revision of the given creator, with the given number of each.
  struct TRevisionRows {
    std::string Revision;
    std::set<std::string> Rows[3];  // data folders, data files, state changes
  };
  TRevisionRows AddRevisionWithRows(const std::string& ACreator, int ACount) {
    TRevisionRows rows;
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    auto revision = std::make_unique<ZEN_ItemRevision>();
    revision->GUID = rows.Revision = GenerateObjectGUID();
    revision->HRID = "R-" + revision->GUID.substr(0, 8);
    revision->ItemGUID = GenerateObjectGUID();  // each its own item: the store keeps one revision ID per item
    revision->RevisionId = "1";
    revision->CreatedByGUID = ACreator;
    objects.push_back(std::move(revision));
    for (int i = 0; i < ACount; ++i) {
      auto folder = std::make_unique<ZEN_DataFolder>();
      folder->GUID = GenerateObjectGUID();
      folder->HRID = "D" + std::to_string(i);
      folder->OwnerGUID = rows.Revision;
      folder->Location = folder->HRID;
      folder->CreatedByGUID = ACreator;
      auto file = std::make_unique<ZEN_DataFile>();
      file->GUID = GenerateObjectGUID();
      file->HRID = "secret-" + std::to_string(i) + ".txt";
      file->OwnerGUID = rows.Revision;
      file->DataFolderGUID = folder->GUID;
      file->Hash = "0123456789abcdef0123456789abcdef";
      file->CreatedByGUID = ACreator;
      auto change = std::make_unique<ZEN_LifeCycleStateChange>();
      change->GUID = GenerateObjectGUID();
      change->HRID = "C" + std::to_string(i);
      change->ItemRevisionGUID = rows.Revision;
      change->LifeCycleStateTransitionGUID = cReleaseTransitionGUID;
      change->LifeCycleStateAfterGUID = cReleasedStateGUID;
      change->Note = "release note " + std::to_string(i);
      change->CreatedByGUID = ACreator;
      rows.Rows[0].insert(folder->GUID);
      rows.Rows[1].insert(file->GUID);
      rows.Rows[2].insert(change->GUID);
      objects.push_back(std::move(folder));
      objects.push_back(std::move(file));
      objects.push_back(std::move(change));
    }
    WriteObjects(std::move(objects));
    return rows;
  }
  // An entry of the access-control cache.
  void AddEntry(const std::string& AObject, const std::string& ATrustee, int ATrusteeType, int ARights) {
    TActionRequest writer;
    writer.SetAccessControl(std::make_unique<TAccessControl_None>(true));
    auto& db = dynamic_cast<TDataConnection_AbstractDB&>(writer.Connection());
    db.StartTransaction();
    std::string error;
    EXPECT_TRUE(db.ExecuteStatement("INSERT INTO " + db.GetACLTableName() +
                                        " (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + AObject +
                                        "', '" + ATrustee + "', " + std::to_string(ATrusteeType) + ", " +
                                        std::to_string(ARights) + ")",
                                    error))
        << error;
    db.CommitTransaction();
  }

  // Every page of a read through the entry point as the caller; each page's size is
  // checked against the page size: full but for the last.
  std::vector<std::string> ReadAll(TZEN_Class AClass, const std::string& AUser, const std::string& AOrg,
                                   const std::string& AFilter, int32_t APageSize, bool AAdmin = false) {
    std::vector<std::string> guids;
    std::string cursor;
    for (int page = 0; page < 100; ++page) {
      TActionRequest reader;
      TTestAccessControl& caller = UseTestCaller(reader);
      caller.User = AUser;
      caller.Account = AOrg;
      caller.Admin = AAdmin;
      ZEN_ObjectList rows(true);
      ZEN_GetResult result;
      GetImplementation(AClass, reader, cursor, AFilter, rows, result, APageSize);
      EXPECT_TRUE(result.Success) << result.Message;
      if (!result.Success) break;
      for (const ZEN_Object* o : rows) guids.push_back(o->GUID);
      if (!result.MoreDataAvailable) {
        EXPECT_LE(rows.Count(), APageSize);
        break;
      }
      EXPECT_EQ(rows.Count(), APageSize) << "page " << page;
      cursor = result.OutputCursor;
    }
    return guids;
  }
  // The count of the class's rows the caller may read, as the data connection counts them.
  int32_t CountAs(TZEN_Class AClass, const std::string& AUser, const std::string& AOrg, const std::string& AFilter) {
    TActionRequest reader;
    TTestAccessControl& caller = UseTestCaller(reader);
    caller.User = AUser;
    caller.Account = AOrg;
    ZEN_GetResult result;
    const int32_t count = reader.Connection().GetObjectsCount(AFilter, AClass, result);
    EXPECT_TRUE(result.Success) << result.Message;
    return count;
  }
};

TEST_P(OwnedListsTest, ACallerReadsTheRowsOfTheRevisionsItMayReadAndNoOthers) {
  if (!StoreReady()) return;
  const TRevisionRows own = AddRevisionWithRows(cUserA, 5);
  const TRevisionRows foreign = AddRevisionWithRows(cUserB, 6);
  // Shared with organisation A for reading, with A's user for all but reading, with
  // everybody: the first and the last are A's to read.
  const TRevisionRows sharedWithOrg = AddRevisionWithRows(cUserB, 2);
  const TRevisionRows writeOnly = AddRevisionWithRows(cUserB, 2);
  const TRevisionRows everybody = AddRevisionWithRows(cUserB, 1);
  AddEntry(sharedWithOrg.Revision, cOrgA, 3, 1);
  AddEntry(writeOnly.Revision, cUserA, 1, 14);
  AddEntry(everybody.Revision, std::string(cPublicTrusteeGUID), 0, 15);
  const TZEN_Class classes[] = {ZEN_DataFolder::Descriptor(), ZEN_DataFile::Descriptor(),
                                ZEN_LifeCycleStateChange::Descriptor()};
  for (int k = 0; k < 3; ++k) {
    const TZEN_Class cls = classes[k];
    std::set<std::string> visibleToA = own.Rows[k];
    visibleToA.insert(sharedWithOrg.Rows[k].begin(), sharedWithOrg.Rows[k].end());
    visibleToA.insert(everybody.Rows[k].begin(), everybody.Rows[k].end());
    std::set<std::string> visibleToB = foreign.Rows[k];
    for (const auto* r : {&sharedWithOrg, &writeOnly, &everybody}) visibleToB.insert(r->Rows[k].begin(), r->Rows[k].end());
    const size_t all = visibleToB.size() + own.Rows[k].size();

    // One page and pages of 3 across the organisations' rows: the same rows, no row twice.
    for (const int32_t pageSize : {500, 3}) {
      const std::vector<std::string> readByA = ReadAll(cls, cUserA, cOrgA, "", pageSize);
      EXPECT_EQ(std::set<std::string>(readByA.begin(), readByA.end()), visibleToA) << cls->ClassName() << pageSize;
      EXPECT_EQ(readByA.size(), visibleToA.size()) << cls->ClassName() << pageSize;
      const std::vector<std::string> readByB = ReadAll(cls, cUserB, cOrgB, "", pageSize);
      EXPECT_EQ(std::set<std::string>(readByB.begin(), readByB.end()), visibleToB) << cls->ClassName() << pageSize;
      EXPECT_EQ(ReadAll(cls, cUserA, cOrgA, "", pageSize, true).size(), all) << cls->ClassName() << pageSize;
    }
    EXPECT_EQ(CountAs(cls, cUserA, cOrgA, ""), static_cast<int32_t>(visibleToA.size())) << cls->ClassName();
    EXPECT_EQ(CountAs(cls, cUserB, cOrgB, ""), static_cast<int32_t>(visibleToB.size())) << cls->ClassName();

    // Naming the foreign revision or one of its rows answers nothing.
    const std::string ownerColumn = k == 2 ? "ItemRevisionGUID" : "OwnerGUID";
    EXPECT_TRUE(ReadAll(cls, cUserA, cOrgA, ownerColumn + " = " + Quoted(foreign.Revision), 500).empty());
    EXPECT_TRUE(ReadAll(cls, cUserA, cOrgA, "GUID = " + Quoted(*foreign.Rows[k].begin()), 500).empty());
    EXPECT_EQ(ReadAll(cls, cUserA, cOrgA, ownerColumn + " = " + Quoted(own.Revision), 2).size(), own.Rows[k].size());
    // The local administrator of "None" reads every row.
    TActionRequest local;
    local.SetAccessControl(std::make_unique<TAccessControl_None>(true));
    ZEN_ObjectList rows(true);
    ZEN_GetResult result;
    GetImplementation(cls, local, "", "", rows, result, 500);
    EXPECT_TRUE(result.Success) << result.Message;
    EXPECT_EQ(static_cast<size_t>(rows.Count()), all) << cls->ClassName();
  }
}

TEST_P(OwnedListsTest, SharingTheRevisionShowsItsRowsAndTheFilesOfItsFolders) {
  if (!StoreReady()) return;
  const TRevisionRows foreign = AddRevisionWithRows(cUserB, 2);
  EXPECT_TRUE(ReadAll(ZEN_DataFolder::Descriptor(), cUserA, cOrgA, "", 500).empty());
  AddEntry(foreign.Revision, cUserA, 1, 1);
  EXPECT_EQ(ReadAll(ZEN_DataFile::Descriptor(), cUserA, cOrgA, "", 500).size(), 2u);
  EXPECT_EQ(ReadAll(ZEN_LifeCycleStateChange::Descriptor(), cUserA, cOrgA, "", 500).size(), 2u);
  // The data folders with their files, as the client asks for them.
  TActionRequest reader;
  TTestAccessControl& caller = UseTestCaller(reader);
  caller.User = cUserA;
  caller.Account = cOrgA;
  reader.Options().AddOption("IncludeDataFiles", "true");
  ZEN_ObjectList folders(true);
  ZEN_GetResult result;
  GetImplementation(ZEN_DataFolder::Descriptor(), reader, "", "OwnerGUID = " + Quoted(foreign.Revision), folders,
                    result, 500);
  ASSERT_TRUE(result.Success) << result.Message;
  ASSERT_EQ(folders.Count(), 2);
  for (const ZEN_Object* o : folders) EXPECT_EQ(static_cast<const ZEN_DataFolder&>(*o).DataFiles.Count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, OwnedListsTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

// ---------------------------------------------------------------------------------------
// Parameters, links and their parameters, and background tasks: the rows of each owner, read
// and changed only by callers who may read (and change) the owner.

class OwnedRowsTest : public OwnedListsTest {
 protected:
  // What one organisation's user holds: a folder with a parameter, two items with a link
  // (with a parameter) from the first to the second, a revision of each with a link (with a
  // parameter) the same way and a parameter of the first, an operation with a parameter,
  // and a background task; each owned row listed under its class.
  struct TOrgRows {
    std::string Folder, Item, ChildItem, Revision, ChildRevision, ItemLink, RevisionLink, Task;
    std::map<TZEN_Class, std::set<std::string>> Rows;
  };
  static std::string NewGUID() { return GenerateObjectGUID(); }
  template <class T>
  static std::unique_ptr<T> Row(const std::string& ACreator, const std::string& AHRID = {}) {
    auto row = std::make_unique<T>();
    row->GUID = NewGUID();
    row->HRID = AHRID.empty() ? "H-" + row->GUID.substr(0, 8) : AHRID;
    row->CreatedByGUID = ACreator;
    return row;
  }
  TOrgRows AddOrgRows(const std::string& ACreator) {
    TOrgRows o;
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    auto keep = [&](std::unique_ptr<ZEN_Object> ARow) {
      const std::string guid = ARow->GUID;
      o.Rows[ARow->ClassType()].insert(guid);
      objects.push_back(std::move(ARow));
      return guid;
    };
    auto folder = Row<ZEN_Folder>(ACreator);
    folder->FolderTypeGUID = cFolderTypeGUID;
    folder->ParentFolderGUID = cRootFolderGUID;
    o.Folder = folder->GUID;
    objects.push_back(std::move(folder));
    auto folderParameter = Row<ZEN_FolderParameter>(ACreator, "Secret");
    folderParameter->FolderGUID = o.Folder;
    folderParameter->DefaultValue = "confidential default";
    keep(std::move(folderParameter));
    for (std::string* item : {&o.Item, &o.ChildItem}) {
      auto i = Row<ZEN_Item>(ACreator);
      i->FolderGUID = o.Folder;
      *item = i->GUID;
      objects.push_back(std::move(i));
    }
    for (auto [revision, item] : {std::pair{&o.Revision, &o.Item}, std::pair{&o.ChildRevision, &o.ChildItem}}) {
      auto r = Row<ZEN_ItemRevision>(ACreator);
      r->ItemGUID = *item;
      r->RevisionId = "1";
      *revision = r->GUID;
      objects.push_back(std::move(r));
    }
    auto revisionParameter = Row<ZEN_ItemRevisionParameter>(ACreator, "PartNumber");
    revisionParameter->ItemRevisionGUID = o.Revision;
    revisionParameter->ParameterValue = "secret part";
    keep(std::move(revisionParameter));
    auto itemLink = Row<ZEN_ItemLink>(ACreator);
    itemLink->ParentItemGUID = o.Item;
    itemLink->ChildItemGUID = o.ChildItem;
    o.ItemLink = keep(std::move(itemLink));
    auto itemLinkParameter = Row<ZEN_ItemLinkParameter>(ACreator, "Quantity");
    itemLinkParameter->ItemLinkGUID = o.ItemLink;
    itemLinkParameter->ParameterValue = "4";
    keep(std::move(itemLinkParameter));
    auto revisionLink = Row<ZEN_ItemRevisionLink>(ACreator);
    revisionLink->ParentItemRevisionGUID = o.Revision;
    revisionLink->ChildItemRevisionGUID = o.ChildRevision;
    revisionLink->Data = "secret link data";
    o.RevisionLink = keep(std::move(revisionLink));
    auto revisionLinkParameter = Row<ZEN_ItemRevisionLinkParameter>(ACreator, "Designator");
    revisionLinkParameter->ItemRevisionLinkGUID = o.RevisionLink;
    revisionLinkParameter->ParameterValue = "R1";
    keep(std::move(revisionLinkParameter));
    auto operation = Row<ZEN_Operation>(ACreator);
    const std::string operationGUID = operation->GUID;
    objects.push_back(std::move(operation));
    auto operationParameter = Row<ZEN_OperationParameter>(ACreator, "Scope");
    operationParameter->OperationGUID = operationGUID;
    operationParameter->ParameterValue = "private";
    keep(std::move(operationParameter));
    auto task = Row<ZEN_AsyncScriptTask>(ACreator);
    task->ScriptResult = "secret result";
    o.Task = keep(std::move(task));
    WriteObjects(std::move(objects));
    return o;
  }
  // One row straight into the store.
  template <class T>
  std::string Store(std::unique_ptr<T> ARow) {
    const std::string guid = ARow->GUID;
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    objects.push_back(std::move(ARow));
    WriteObjects(std::move(objects));
    return guid;
  }

  // A write of the caller through the entry point; its first result.
  TWriteOutcome WriteAs(const std::string& AUser, const std::string& AOrg, TActionKind AKind, TZEN_Class AClass,
                        std::unique_ptr<ZEN_Object> ARow, const std::set<std::string>& ADenied = {}) {
    TActionRequest writer;
    TTestAccessControl& caller = UseTestCaller(writer);
    caller.User = AUser;
    caller.Account = AOrg;
    caller.DeniedObjects = ADenied;
    return WriteIn(writer, AKind, AClass, std::move(ARow));
  }
  // A write through the entry point in the request given; its first result.
  static TWriteOutcome WriteIn(TActionRequest& AWriter, TActionKind AKind, TZEN_Class AClass,
                               std::unique_ptr<ZEN_Object> ARow) {
    ZEN_EditResultList results;
    ZEN_ObjectList list(true);
    StringList guids;
    guids.Add(ARow->GUID);
    list.Add(ARow.release());
    if (AKind == eAction_Add)
      AddImplementation(AClass, AWriter, list, results);
    else if (AKind == eAction_Update)
      UpdateImplementation(AClass, AWriter, list, results);
    else
      DeleteImplementation(AClass, AWriter, guids, results);
    if (results.Results.Count() == 0) return {static_cast<bool>(results.Success), results.Message, {}};
    const ZEN_EditResult& first = *results.Results.GetItems(0);
    return {static_cast<bool>(first.Success), first.Message, first.GUID};
  }
  // A change of user A's that must be refused, and the refusal it must get.
  struct TAttack {
    const char* Title;
    TActionKind Kind;
    TZEN_Class Class;
    std::unique_ptr<ZEN_Object> Row;
    std::string Message;
  };
  // Runs each attack as A of organisation A (ADenied: the objects A may read but not
  // change), expects each refused with its message, and the stored rows of the watched
  // classes as they were.
  void ExpectRefused(std::span<TAttack> AAttacks, std::initializer_list<TZEN_Class> AWatched,
                     const std::set<std::string>& ADenied) {
    std::map<TZEN_Class, std::set<std::string>> before;
    for (const TZEN_Class cls : AWatched) before[cls] = StoredRows(cls);
    for (TAttack& attack : AAttacks) {
      SCOPED_TRACE(attack.Title);
      const TWriteOutcome outcome =
          WriteAs(cUserA, cOrgA, attack.Kind, attack.Class, std::move(attack.Row), ADenied);
      EXPECT_FALSE(outcome.Success);
      EXPECT_EQ(outcome.Message, attack.Message);
    }
    for (const TZEN_Class cls : AWatched) EXPECT_EQ(StoredRows(cls), before[cls]) << cls->ClassName();
  }
  // Every stored row of the class, as the local caller of "None" reads them.
  std::set<std::string> StoredRows(TZEN_Class AClass) {
    TActionRequest local;
    local.SetAccessControl(std::make_unique<TAccessControl_None>(true));
    ZEN_ObjectList rows(true);
    ZEN_GetResult result;
    GetImplementation(AClass, local, "", "", rows, result, 0);
    EXPECT_TRUE(result.Success) << result.Message;
    std::set<std::string> guids;
    for (const ZEN_Object* o : rows) guids.insert(o->GUID + "|" + o->HRID);
    return guids;
  }
};

const TZEN_Class cOwnedRowClasses[] = {
    ZEN_FolderParameter::Descriptor(),  ZEN_ItemRevisionParameter::Descriptor(),
    ZEN_ItemLink::Descriptor(),         ZEN_ItemLinkParameter::Descriptor(),
    ZEN_ItemRevisionLink::Descriptor(), ZEN_ItemRevisionLinkParameter::Descriptor(),
    ZEN_OperationParameter::Descriptor(), ZEN_AsyncScriptTask::Descriptor(),
};

TEST_P(OwnedRowsTest, EachOrganisationReadsAndCountsOnlyTheRowsOfItsOwnOwners) {
  if (!StoreReady()) return;
  TOrgRows a = AddOrgRows(cUserA);
  TOrgRows b = AddOrgRows(cUserB);
  // B links B's revision and item onto A's: B may not read the child, A not the parent, so
  // neither reads the link. A's link to a revision of another store is A's.
  auto crossRevision = Row<ZEN_ItemRevisionLink>(cUserB);
  crossRevision->ParentItemRevisionGUID = b.Revision;
  crossRevision->ChildItemRevisionGUID = a.Revision;
  Store(std::move(crossRevision));
  auto crossItem = Row<ZEN_ItemLink>(cUserB);
  crossItem->ParentItemGUID = b.Item;
  crossItem->ChildItemGUID = a.Item;
  Store(std::move(crossItem));
  auto elsewhere = Row<ZEN_ItemRevisionLink>(cUserA);
  elsewhere->ParentItemRevisionGUID = a.Revision;
  elsewhere->ChildItemRevisionGUID = NewGUID();
  elsewhere->ChildQuarnGUID = NewGUID();
  a.Rows[ZEN_ItemRevisionLink::Descriptor()].insert(Store(std::move(elsewhere)));

  for (const TZEN_Class cls : cOwnedRowClasses) {
    SCOPED_TRACE(cls->ClassName());
    const std::set<std::string>& ofA = a.Rows[cls];
    const std::set<std::string>& ofB = b.Rows[cls];
    ASSERT_FALSE(ofA.empty());
    for (const int32_t pageSize : {500, 1}) {
      const std::vector<std::string> readByA = ReadAll(cls, cUserA, cOrgA, "", pageSize);
      EXPECT_EQ(std::set<std::string>(readByA.begin(), readByA.end()), ofA) << pageSize;
      EXPECT_EQ(readByA.size(), ofA.size()) << pageSize;
      const std::vector<std::string> readByB = ReadAll(cls, cUserB, cOrgB, "", pageSize);
      EXPECT_EQ(std::set<std::string>(readByB.begin(), readByB.end()), ofB) << pageSize;
    }
    EXPECT_EQ(CountAs(cls, cUserA, cOrgA, ""), static_cast<int32_t>(ofA.size()));
    EXPECT_EQ(CountAs(cls, cUserB, cOrgB, ""), static_cast<int32_t>(ofB.size()));
    // Naming B's row answers A nothing.
    EXPECT_TRUE(ReadAll(cls, cUserA, cOrgA, "GUID = " + Quoted(*ofB.begin()), 500).empty());
    EXPECT_EQ(CountAs(cls, cUserA, cOrgA, "GUID = " + Quoted(*ofB.begin())), 0);
    // An administrator of A reads every row of an owner but only A's own tasks.
    const std::vector<std::string> byAdmin = ReadAll(cls, cUserA, cOrgA, "", 500, true);
    const std::set<std::string> adminSees(byAdmin.begin(), byAdmin.end());
    EXPECT_EQ(adminSees.count(*ofB.begin()), cls == ZEN_AsyncScriptTask::Descriptor() ? 0u : 1u);
  }

  // The child reads of a link agree: B's links read by A with their parameters attached hold none of B's.
  TActionRequest reader;
  TTestAccessControl& caller = UseTestCaller(reader);
  caller.User = cUserA;
  caller.Account = cOrgA;
  reader.Options().AddOption("IncludeAllChildObjects", "true");
  ZEN_ObjectList links(true);
  ZEN_GetResult read;
  GetImplementation(ZEN_ItemRevisionLink::Descriptor(), reader, "", "", links, read, 500);
  ASSERT_TRUE(read.Success) << read.Message;
  for (const ZEN_Object* o : links) {
    const auto& link = static_cast<const ZEN_ItemRevisionLink&>(*o);
    EXPECT_TRUE(a.Rows[ZEN_ItemRevisionLink::Descriptor()].count(link.GUID)) << link.GUID;
    for (const ZEN_ItemRevisionLinkParameter* p : link.LinkParameters)
      EXPECT_TRUE(a.Rows[ZEN_ItemRevisionLinkParameter::Descriptor()].count(p->GUID)) << p->GUID;
  }

  // B shares its revision with A's organisation: its parameter follows, and the link from it
  // to A's revision (both ends now A's to read); B's own link only once its child is shared
  // too, and the link's parameter with it.
  AddEntry(b.Revision, cOrgA, 3, 1);
  EXPECT_EQ(CountAs(ZEN_ItemRevisionParameter::Descriptor(), cUserA, cOrgA, ""), 2);
  EXPECT_EQ(CountAs(ZEN_ItemRevisionLink::Descriptor(), cUserA, cOrgA, ""), 3);
  EXPECT_EQ(CountAs(ZEN_ItemRevisionLinkParameter::Descriptor(), cUserA, cOrgA, ""), 1);
  AddEntry(b.ChildRevision, cOrgA, 3, 1);
  EXPECT_EQ(CountAs(ZEN_ItemRevisionLink::Descriptor(), cUserA, cOrgA, ""), 4);
  EXPECT_EQ(CountAs(ZEN_ItemRevisionLinkParameter::Descriptor(), cUserA, cOrgA, ""), 2);
}

TEST_P(OwnedRowsTest, NoCallerChangesTheLinksOrParametersOfAnOwnerItMayNotChange) {
  if (!StoreReady()) return;
  const TOrgRows a = AddOrgRows(cUserA);
  const TOrgRows b = AddOrgRows(cUserB);
  // B's item and revision shared with A's organisation for reading only.
  const std::string readOnlyItem = Store(Row<ZEN_Item>(cUserB));
  AddEntry(readOnlyItem, cOrgA, 3, 1);
  const std::set<std::string> denied = {readOnlyItem};

  auto revisionLink = [](const std::string& AParent, const std::string& AChild) {
    auto link = Row<ZEN_ItemRevisionLink>(cUserA);
    link->GUID.clear();
    link->ParentItemRevisionGUID = AParent;
    link->ChildItemRevisionGUID = AChild;
    return link;
  };
  auto itemLink = [](const std::string& AGUID, const std::string& AParent, const std::string& AChild,
                     const std::string& AHRID) {
    auto link = Row<ZEN_ItemLink>(cUserA, AHRID);
    link->GUID = AGUID;
    link->ParentItemGUID = AParent;
    link->ChildItemGUID = AChild;
    return link;
  };
  auto revisionParameter = [](const std::string& ARevision) {
    auto p = Row<ZEN_ItemRevisionParameter>(cUserA, "Injected");
    p->GUID.clear();
    p->ItemRevisionGUID = ARevision;
    return p;
  };
  TAttack attacks[] = {
      {"a link onto B's revision", eAction_Add, ZEN_ItemRevisionLink::Descriptor(),
       revisionLink(b.Revision, a.Revision), "Invalid or deleted Item Revision."},
      {"a link to B's revision as child", eAction_Add, ZEN_ItemRevisionLink::Descriptor(),
       revisionLink(a.Revision, b.Revision), "Invalid or deleted Item Revision."},
      {"an item link onto B's item", eAction_Add, ZEN_ItemLink::Descriptor(), itemLink("", b.Item, a.Item, "L1"),
       "Invalid or deleted Item."},
      {"an item link to B's item as child", eAction_Add, ZEN_ItemLink::Descriptor(),
       itemLink("", a.Item, b.Item, "L2"), "Invalid or deleted Item."},
      {"an item link onto an item A may only read", eAction_Add, ZEN_ItemLink::Descriptor(),
       itemLink("", readOnlyItem, a.Item, "L3"), std::string(cAccessDenied)},
      {"B's item link renamed", eAction_Update, ZEN_ItemLink::Descriptor(),
       itemLink(b.ItemLink, b.Item, b.ChildItem, "Renamed"), "Invalid or deleted Item Link."},
      {"A's item link moved onto B's item", eAction_Update, ZEN_ItemLink::Descriptor(),
       itemLink(a.ItemLink, b.Item, a.ChildItem, "Moved"), "Invalid or deleted Item."},
      {"B's item link deleted", eAction_Delete, ZEN_ItemLink::Descriptor(),
       itemLink(b.ItemLink, b.Item, b.ChildItem, ""), "Invalid or deleted Item Link."},
      {"a parameter of B's revision", eAction_Add, ZEN_ItemRevisionParameter::Descriptor(),
       revisionParameter(b.Revision), "Invalid or deleted Item Revision."},
      {"B's task finished", eAction_Update, ZEN_AsyncScriptTask::Descriptor(), Row<ZEN_AsyncScriptTask>(cUserA),
       "Invalid or deleted Task."},
  };
  attacks[std::size(attacks) - 1].Row->GUID = b.Task;
  ExpectRefused(attacks,
                {ZEN_ItemRevisionLink::Descriptor(), ZEN_ItemLink::Descriptor(),
                 ZEN_ItemRevisionParameter::Descriptor(), ZEN_AsyncScriptTask::Descriptor()},
                denied);

  // What A may change it changes: a link between its own items, and one to a revision of
  // another store.
  EXPECT_TRUE(WriteAs(cUserA, cOrgA, eAction_Add, ZEN_ItemLink::Descriptor(),
                      itemLink("", a.ChildItem, a.Item, "Back"))
                  .Success);
  auto elsewhere = revisionLink(a.ChildRevision, NewGUID());
  elsewhere->ChildQuarnGUID = NewGUID();
  const TWriteOutcome linked =
      WriteAs(cUserA, cOrgA, eAction_Add, ZEN_ItemRevisionLink::Descriptor(), std::move(elsewhere));
  EXPECT_TRUE(linked.Success) << linked.Message;
  EXPECT_TRUE(WriteAs(cUserA, cOrgA, eAction_Delete, ZEN_ItemLink::Descriptor(),
                      itemLink(a.ItemLink, a.Item, a.ChildItem, ""))
                  .Success);
}

// The stages, states and transitions of a lifecycle definition, the levels of a naming
// scheme and the content-type links of either are read by every caller, and changed only by
// those who may change the definition or scheme; an acquisition pointer only by those who may
// change its object.
TEST_P(OwnedRowsTest, NoCallerChangesTheSharedRowsOfAnOwnerItMayNotChange) {
  if (!StoreReady()) return;
  struct TDefinition {
    std::string LifeCycle, Stage, State, Transition, Scheme, Level, LifeCycleLink, SchemeLink;
  };
  auto addDefinition = [&](const std::string& ACreator) {
    TDefinition d;
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    auto lifeCycle = Row<ZEN_LifeCycleDefinition>(ACreator);
    d.LifeCycle = lifeCycle->GUID;
    objects.push_back(std::move(lifeCycle));
    auto stage = Row<ZEN_LifeCycleStage>(ACreator);
    stage->LifeCycleDefinitionGUID = d.LifeCycle;
    d.Stage = stage->GUID;
    objects.push_back(std::move(stage));
    auto state = Row<ZEN_LifeCycleState>(ACreator);
    state->LifeCycleDefinitionGUID = d.LifeCycle;
    state->LifeCycleStageGUID = d.Stage;
    d.State = state->GUID;
    objects.push_back(std::move(state));
    auto transition = Row<ZEN_LifeCycleStateTransition>(ACreator);
    transition->LifeCycleDefinitionGUID = d.LifeCycle;
    transition->LifeCycleStateBeforeGUID = d.State;
    transition->LifeCycleStateAfterGUID = d.State;
    d.Transition = transition->GUID;
    objects.push_back(std::move(transition));
    auto scheme = Row<ZEN_RevisionNamingScheme>(ACreator);
    d.Scheme = scheme->GUID;
    objects.push_back(std::move(scheme));
    auto level = Row<ZEN_RevisionNameLevel>(ACreator);
    level->RevisionNamingSchemeGUID = d.Scheme;
    d.Level = level->GUID;
    objects.push_back(std::move(level));
    for (auto [link, owner] : {std::pair{&d.LifeCycleLink, d.LifeCycle}, std::pair{&d.SchemeLink, d.Scheme}}) {
      auto row = Row<ZEN_ContentTypeLink>(ACreator);
      row->ObjectGUID = owner;
      row->ContentTypeGUID = cContentTypeGUID;
      *link = row->GUID;
      objects.push_back(std::move(row));
    }
    WriteObjects(std::move(objects));
    return d;
  };
  const TDefinition a = addDefinition(cUserA);
  const TDefinition b = addDefinition(cUserB);
  const TOrgRows aRows = AddOrgRows(cUserA);
  const TOrgRows bRows = AddOrgRows(cUserB);
  // A third definition B shares with A's organisation for reading only.
  const TDefinition shared = addDefinition(cUserB);
  AddEntry(shared.LifeCycle, cOrgA, 3, 1);
  AddEntry(shared.Scheme, cOrgA, 3, 1);
  const std::set<std::string> denied = {shared.LifeCycle, shared.Scheme};

  auto state = [](const std::string& AGUID, const TDefinition& AOf, const std::string& AHRID) {
    auto row = Row<ZEN_LifeCycleState>(cUserA, AHRID);
    row->GUID = AGUID;
    row->LifeCycleDefinitionGUID = AOf.LifeCycle;
    row->LifeCycleStageGUID = AOf.Stage;
    return std::unique_ptr<ZEN_Object>(std::move(row));
  };
  auto stage = [](const TDefinition& AOf, const std::string& AHRID) {
    auto row = Row<ZEN_LifeCycleStage>(cUserA, AHRID);
    row->GUID = AOf.Stage;
    row->LifeCycleDefinitionGUID = AOf.LifeCycle;
    return std::unique_ptr<ZEN_Object>(std::move(row));
  };
  auto transition = [](const TDefinition& AOf) {
    auto row = Row<ZEN_LifeCycleStateTransition>(cUserA);
    row->GUID = AOf.Transition;
    row->LifeCycleDefinitionGUID = AOf.LifeCycle;
    row->LifeCycleStateBeforeGUID = AOf.State;
    row->LifeCycleStateAfterGUID = AOf.State;
    return std::unique_ptr<ZEN_Object>(std::move(row));
  };
  auto level = [](const std::string& AGUID, const TDefinition& AOf) {
    auto row = Row<ZEN_RevisionNameLevel>(cUserA);
    row->GUID = AGUID;
    row->RevisionNamingSchemeGUID = AOf.Scheme;
    return std::unique_ptr<ZEN_Object>(std::move(row));
  };
  auto contentTypeLink = [](const std::string& AGUID, const std::string& AOwner) {
    auto row = Row<ZEN_ContentTypeLink>(cUserA);
    row->GUID = AGUID;
    row->ObjectGUID = AOwner;
    row->ContentTypeGUID = cContentTypeGUID;
    return std::unique_ptr<ZEN_Object>(std::move(row));
  };
  auto pointer = [](const std::string& AObject) {
    auto row = Row<ZEN_AcquisitionPointer>(cUserA);
    row->GUID = AObject;
    row->SourceQuarnGUID = NewGUID();
    row->SourceGUID = NewGUID();
    return std::unique_ptr<ZEN_Object>(std::move(row));
  };
  const std::string lifeCycleGone = "Invalid or deleted Lifecycle Definition.";
  const std::string schemeGone = "Invalid or deleted " + ZEN_RevisionNamingScheme::Descriptor()->Caption() + ".";
  TAttack attacks[] = {
      {"a state added to B's definition", eAction_Add, ZEN_LifeCycleState::Descriptor(), state("", b, "Injected"),
       lifeCycleGone},
      {"B's stage renamed", eAction_Update, ZEN_LifeCycleStage::Descriptor(), stage(b, "Renamed"), lifeCycleGone},
      {"A's state moved into B's definition", eAction_Update, ZEN_LifeCycleState::Descriptor(),
       state(a.State, b, "Moved"), lifeCycleGone},
      {"B's transition deleted", eAction_Delete, ZEN_LifeCycleStateTransition::Descriptor(), transition(b),
       lifeCycleGone},
      {"a level added to B's scheme", eAction_Add, ZEN_RevisionNameLevel::Descriptor(), level("", b), schemeGone},
      {"B's level deleted", eAction_Delete, ZEN_RevisionNameLevel::Descriptor(), level(b.Level, b), schemeGone},
      {"a content type linked to B's definition", eAction_Add, ZEN_ContentTypeLink::Descriptor(),
       contentTypeLink("", b.LifeCycle), lifeCycleGone},
      {"a content type linked to B's scheme", eAction_Add, ZEN_ContentTypeLink::Descriptor(),
       contentTypeLink("", b.Scheme), schemeGone},
      {"B's content-type link deleted", eAction_Delete, ZEN_ContentTypeLink::Descriptor(),
       contentTypeLink(b.SchemeLink, b.Scheme), schemeGone},
      {"a content type linked to nothing", eAction_Add, ZEN_ContentTypeLink::Descriptor(),
       contentTypeLink("", NewGUID()), lifeCycleGone},
      {"a content type linked to a scheme A may only read", eAction_Add, ZEN_ContentTypeLink::Descriptor(),
       contentTypeLink("", shared.Scheme), std::string(cAccessDenied)},
      {"a source given to B's item", eAction_Add, ZEN_AcquisitionPointer::Descriptor(), pointer(bRows.Item),
       "Invalid or deleted Item."},
      {"a source given to B's revision", eAction_Add, ZEN_AcquisitionPointer::Descriptor(),
       pointer(bRows.Revision), "Invalid or deleted Item Revision."},
      {"a source given to nothing", eAction_Add, ZEN_AcquisitionPointer::Descriptor(), pointer(NewGUID()),
       "Invalid or deleted Item."},
      {"a state added to a definition A may only read", eAction_Add, ZEN_LifeCycleState::Descriptor(),
       state("", shared, "Injected"), std::string(cAccessDenied)},
      {"a level added to a scheme A may only read", eAction_Add, ZEN_RevisionNameLevel::Descriptor(),
       level("", shared), std::string(cAccessDenied)},
  };
  // The new rows carry no GUID (the server gives one), but an acquisition pointer has its
  // object's.
  ExpectRefused(attacks,
                {ZEN_LifeCycleStage::Descriptor(), ZEN_LifeCycleState::Descriptor(),
                 ZEN_LifeCycleStateTransition::Descriptor(), ZEN_RevisionNameLevel::Descriptor(),
                 ZEN_ContentTypeLink::Descriptor(), ZEN_AcquisitionPointer::Descriptor()},
                denied);

  // Every caller still reads them; A changes those of its own definition and scheme.
  EXPECT_EQ(ReadAll(ZEN_LifeCycleState::Descriptor(), cUserA, cOrgA, "GUID = " + Quoted(b.State), 500).size(), 1u);
  const TWriteOutcome added = WriteAs(cUserA, cOrgA, eAction_Add, ZEN_LifeCycleState::Descriptor(),
                                      [&] {
                                        auto row = state("", a, "Added");
                                        row->GUID.clear();
                                        return row;
                                      }());
  EXPECT_TRUE(added.Success) << added.Message;
  const TWriteOutcome renamed =
      WriteAs(cUserA, cOrgA, eAction_Update, ZEN_LifeCycleStage::Descriptor(), stage(a, "Renamed"));
  EXPECT_TRUE(renamed.Success) << renamed.Message;
  const TWriteOutcome removed =
      WriteAs(cUserA, cOrgA, eAction_Delete, ZEN_RevisionNameLevel::Descriptor(), level(a.Level, a));
  EXPECT_TRUE(removed.Success) << removed.Message;
  for (const std::string& owner : {a.LifeCycle, a.Scheme}) {
    const TWriteOutcome linked =
        WriteAs(cUserA, cOrgA, eAction_Add, ZEN_ContentTypeLink::Descriptor(), contentTypeLink("", owner));
    EXPECT_TRUE(linked.Success) << linked.Message;
  }
  const TWriteOutcome unlinked = WriteAs(cUserA, cOrgA, eAction_Delete, ZEN_ContentTypeLink::Descriptor(),
                                         contentTypeLink(a.LifeCycleLink, a.LifeCycle));
  EXPECT_TRUE(unlinked.Success) << unlinked.Message;
  for (const std::string& object : {aRows.Item, aRows.Revision, aRows.Folder}) {
    const TWriteOutcome sourced =
        WriteAs(cUserA, cOrgA, eAction_Add, ZEN_AcquisitionPointer::Descriptor(), pointer(object));
    EXPECT_TRUE(sourced.Success) << sourced.Message;
  }
}

// An acquisition pointer (where an item, revision or folder came from) is read by those who
// may read its object, and by nobody else: another organisation neither lists it nor learns
// from a filter on its GUID whether the object exists. One whose object is gone is nobody's.
TEST_P(OwnedRowsTest, AnAcquisitionPointerIsReadByThoseWhoMayReadItsObject) {
  if (!StoreReady()) return;
  const TOrgRows a = AddOrgRows(cUserA);
  const TOrgRows b = AddOrgRows(cUserB);
  const auto pointers = [&](const TOrgRows& AOrg, const std::string& ACreator) {
    std::set<std::string> guids;
    for (const std::string& object : {AOrg.Folder, AOrg.Item, AOrg.Revision}) {
      auto row = Row<ZEN_AcquisitionPointer>(ACreator);
      row->GUID = object;
      row->SourceQuarnGUID = NewGUID();
      row->SourceGUID = NewGUID();
      guids.insert(Store(std::move(row)));
    }
    return guids;
  };
  const std::set<std::string> ofA = pointers(a, cUserA);
  const std::set<std::string> ofB = pointers(b, cUserB);
  auto orphan = Row<ZEN_AcquisitionPointer>(cUserA);
  const std::string gone = Store(std::move(orphan));
  const TZEN_Class cls = ZEN_AcquisitionPointer::Descriptor();
  for (const int32_t pageSize : {500, 1}) {
    const std::vector<std::string> readByA = ReadAll(cls, cUserA, cOrgA, "", pageSize);
    EXPECT_EQ(std::set<std::string>(readByA.begin(), readByA.end()), ofA) << pageSize;
    const std::vector<std::string> readByB = ReadAll(cls, cUserB, cOrgB, "", pageSize);
    EXPECT_EQ(std::set<std::string>(readByB.begin(), readByB.end()), ofB) << pageSize;
  }
  EXPECT_EQ(CountAs(cls, cUserA, cOrgA, ""), 3);
  // A filter on B's hidden revision answers A as one on a GUID that names nothing.
  for (const std::string& guid : {b.Revision, b.Item, gone, NewGUID()}) {
    EXPECT_TRUE(ReadAll(cls, cUserA, cOrgA, "GUID = " + Quoted(guid), 500).empty()) << guid;
    EXPECT_EQ(CountAs(cls, cUserA, cOrgA, "GUID = " + Quoted(guid)), 0) << guid;
  }
  // B shares its item with A's organisation: the item's pointer follows, the revision's not.
  AddEntry(b.Item, cOrgA, 3, 1);
  const std::vector<std::string> shared = ReadAll(cls, cUserA, cOrgA, "", 500);
  std::set<std::string> expected = ofA;
  expected.insert(b.Item);
  EXPECT_EQ(std::set<std::string>(shared.begin(), shared.end()), expected);

  // A's delete of its item takes the pointers of the item and of its revision with it.
  CreateZentakQuarnConfig(Fixture->SettingsFile);
  struct TConfigEnd {
    ~TConfigEnd() { FreeZentakQuarnConfig(); }
  } configEnd;
  TActionRequest local;
  local.SetAccessControl(std::make_unique<TAccessControl_None>(true));
  ZEN_Result read;
  std::unique_ptr<ZEN_Object> item = GetSingleObject(local, ZEN_Item::Descriptor(), TSqlCondition::Equal("GUID", a.Item), read);
  ASSERT_TRUE(item) << read.Message;
  const TWriteOutcome deleted = WriteAs(cUserA, cOrgA, eAction_Delete, ZEN_Item::Descriptor(), std::move(item));
  ASSERT_TRUE(deleted.Success) << deleted.Message;
  std::set<std::string> left;
  for (const std::string& row : StoredRows(cls)) left.insert(row.substr(0, row.find('|')));
  EXPECT_EQ(left.count(a.Item), 0u);
  EXPECT_EQ(left.count(a.Revision), 0u);
  EXPECT_EQ(left.count(a.Folder), 1u);
}

// Every class of the owner table is checked on every write by the handler base, whichever
// handler serves it: a caller of another organisation is refused the add of a row on B's
// owner, and the update and delete of B's row; B's owner's own writes are not refused.
TEST_P(OwnedRowsTest, EveryClassOfTheOwnerTableIsCheckedOnEveryWrite) {
  if (!StoreReady()) return;
  TOrgRows orgs[] = {AddOrgRows(cUserA), AddOrgRows(cUserB)};
  // The rows of a revision that no handler above checks for itself.
  for (TOrgRows& o : orgs) {
    const std::string creator = &o == &orgs[0] ? cUserA : cUserB;
    auto folder = Row<ZEN_DataFolder>(creator);
    folder->OwnerGUID = o.Revision;
    const std::string folderGUID = Store(std::move(folder));
    o.Rows[ZEN_DataFolder::Descriptor()].insert(folderGUID);
    auto file = Row<ZEN_DataFile>(creator);
    file->OwnerGUID = o.Revision;
    file->DataFolderGUID = folderGUID;
    o.Rows[ZEN_DataFile::Descriptor()].insert(Store(std::move(file)));
    auto change = Row<ZEN_LifeCycleStateChange>(creator);
    change->ItemRevisionGUID = o.Revision;
    change->Note = "secret note";
    o.Rows[ZEN_LifeCycleStateChange::Descriptor()].insert(Store(std::move(change)));
  }
  const TOrgRows& b = orgs[1];
  // The stored row, as the local caller of "None" reads it, to be sent again.
  const auto stored = [](TZEN_Class AClass, const std::string& AGUID) {
    TActionRequest local;
    local.SetAccessControl(std::make_unique<TAccessControl_None>(true));
    ZEN_Result read;
    std::unique_ptr<ZEN_Object> row = GetSingleObject(local, AClass, TSqlCondition::Equal("GUID", AGUID), read);
    EXPECT_TRUE(row) << AClass->ClassName() << " " << read.Message;
    return row;
  };
  int classes = 0;
  for (const TZEN_Class cls : APIObjectClasses()) {
    // A row that has its owner's GUID (an acquisition pointer) is written as above.
    if (RowOwnersOf(cls).empty() || TakesItsOwnersGUID(cls)) continue;
    SCOPED_TRACE(cls->ClassName());
    ++classes;
    ASSERT_EQ(b.Rows.count(cls), 1u) << "no row of B for a class of the owner table";
    const std::string theirs = *b.Rows.at(cls).begin();
    const std::set<std::string> before = StoredRows(cls);
    const std::string ownerGone = "Invalid or deleted " + RowOwnersOf(cls)[0].OwnerClass()->Caption() + ".";
    std::unique_ptr<ZEN_Object> added = stored(cls, theirs);
    ASSERT_TRUE(added);
    added->GUID.clear();
    added->HRID = "Injected";
    const TWriteOutcome add = WriteAs(cUserA, cOrgA, eAction_Add, cls, std::move(added));
    EXPECT_FALSE(add.Success);
    EXPECT_EQ(add.Message, ownerGone);
    std::unique_ptr<ZEN_Object> renamed = stored(cls, theirs);
    ASSERT_TRUE(renamed);
    renamed->HRID = "Renamed";
    const TWriteOutcome update = WriteAs(cUserA, cOrgA, eAction_Update, cls, std::move(renamed));
    EXPECT_FALSE(update.Success);
    EXPECT_TRUE(update.Message.starts_with("Invalid or deleted ")) << update.Message;
    const TWriteOutcome remove = WriteAs(cUserA, cOrgA, eAction_Delete, cls, stored(cls, theirs));
    EXPECT_FALSE(remove.Success);
    EXPECT_TRUE(remove.Message.starts_with("Invalid or deleted ")) << remove.Message;
    EXPECT_EQ(StoredRows(cls), before);

    // B adds, changes and deletes on its own owner.
    std::unique_ptr<ZEN_Object> own = stored(cls, theirs);
    ASSERT_TRUE(own);
    own->GUID.clear();
    own->HRID = "Own";
    const TWriteOutcome ownAdd = WriteAs(cUserB, cOrgB, eAction_Add, cls, std::move(own));
    // A state change also needs a transition of the revision's lifecycle: past the owner
    // check, the owner meets that rule.
    if (cls == ZEN_LifeCycleStateChange::Descriptor())
      EXPECT_EQ(ownAdd.Message, "Invalid state transition.");
    else
      EXPECT_TRUE(ownAdd.Success) << ownAdd.Message;
    std::unique_ptr<ZEN_Object> ownRenamed = stored(cls, theirs);
    ASSERT_TRUE(ownRenamed);
    ownRenamed->HRID = "Renamed";
    const TWriteOutcome ownUpdate = WriteAs(cUserB, cOrgB, eAction_Update, cls, std::move(ownRenamed));
    EXPECT_TRUE(ownUpdate.Success) << ownUpdate.Message;
    if (ownAdd.Success) {
      const TWriteOutcome ownDelete = WriteAs(cUserB, cOrgB, eAction_Delete, cls, stored(cls, ownAdd.GUID));
      EXPECT_TRUE(ownDelete.Success) << ownDelete.Message;
    }
  }
  EXPECT_EQ(classes, 10);
}

INSTANTIATE_TEST_SUITE_P(Engines, OwnedRowsTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

// ---------------------------------------------------------------------------------------
// The child end of a link: one in this store (no store named, or this server's own record)
// must be a row the caller may read, and not the link's own parent; one in another server's
// store is not looked for. Under "None" and as a caller of an organisation.

constexpr const char* cThisServerGUID = "0A11CE00-0000-4000-8000-0000000000C1";
constexpr const char* cOtherServerGUID = "07E4E500-0000-4000-8000-0000000000C2";

class LinkEndsTest : public OwnedRowsTest {
 protected:
  void SetUp() override {
    OwnedRowsTest::SetUp();
    if (!StoreReady()) return;
    Fixture->AddServerRecord(std::string(cCurrentQuarnVersion), cThisServerGUID);
    // The deletes of items here keep no component records (no library service is set up).
    FComponentRules = ComponentRecordRules();
    SetComponentRecordRules({});
  }
  void TearDown() override {
    SetComponentRecordRules(FComponentRules);
    OwnedRowsTest::TearDown();
  }
  TComponentRecordRules FComponentRules;
  enum class TCaller { None, UserA };
  static const char* CallerName(TCaller ACaller) { return ACaller == TCaller::None ? "None" : "user A"; }
  TWriteOutcome WriteBy(TCaller ACaller, TActionKind AKind, TZEN_Class AClass, std::unique_ptr<ZEN_Object> ARow) {
    if (ACaller == TCaller::UserA) return WriteAs(cUserA, cOrgA, AKind, AClass, std::move(ARow));
    TActionRequest writer;
    writer.SetAccessControl(std::make_unique<TAccessControl_None>(true));
    return WriteIn(writer, AKind, AClass, std::move(ARow));
  }
  // A link of either class between the two ends, in the child store given.
  static std::unique_ptr<ZEN_Object> Link(TZEN_Class AClass, const std::string& AParent, const std::string& AChild,
                                          const std::string& AChildStore = {}) {
    if (AClass == ZEN_ItemLink::Descriptor()) {
      auto link = Row<ZEN_ItemLink>(cUserA);
      link->ParentItemGUID = AParent;
      link->ChildItemGUID = AChild;
      link->ChildQuarnGUID = AChildStore;
      return link;
    }
    auto link = Row<ZEN_ItemRevisionLink>(cUserA);
    link->ParentItemRevisionGUID = AParent;
    link->ChildItemRevisionGUID = AChild;
    link->ChildQuarnGUID = AChildStore;
    return link;
  }
  // An item of the creator with one revision, straight into the store: {item, revision}.
  std::pair<std::string, std::string> StoreItem(const std::string& ACreator) {
    auto item = Row<ZEN_Item>(ACreator);
    item->FolderGUID = cRootFolderGUID;
    item->ContentTypeGUID = cContentTypeGUID;
    item->LifeCycleDefinitionGUID = cLifeCycleGUID;
    item->RevisionNamingSchemeGUID = cSchemeGUID;
    auto revision = Row<ZEN_ItemRevision>(ACreator);
    revision->ItemGUID = item->GUID;
    revision->RevisionId = "1";
    revision->LifeCycleStateGUID = cInitialStateGUID;
    const std::pair<std::string, std::string> stored{item->GUID, revision->GUID};
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    objects.push_back(std::move(item));
    objects.push_back(std::move(revision));
    WriteObjects(std::move(objects));
    return stored;
  }
  // The stored links of the class whose child is one of AChildren.
  int LinksTo(TZEN_Class AClass, const std::vector<std::string>& AChildren) {
    if (AChildren.empty()) return 0;
    const char* column = AClass == ZEN_ItemLink::Descriptor() ? "ChildItemGUID" : "ChildItemRevisionGUID";
    return StoredCount(AClass, TSqlCondition::In(column, AChildren));
  }
};

TEST_P(LinkEndsTest, ALocalChildMustBeThereAndReadableAndNotTheParentItself) {
  if (!StoreReady()) return;
  const TOrgRows a = AddOrgRows(cUserA);
  const TOrgRows b = AddOrgRows(cUserB);
  // An item and a revision that were there and are deleted.
  const auto [goneItem, goneItemRevision] = StoreItem(cUserA);
  const auto [keptItem, goneRevision] = StoreItem(cUserA);
  const TWriteOutcome itemGone = Delete(ZEN_Item::Descriptor(), goneItem);
  ASSERT_TRUE(itemGone.Success) << itemGone.Message;
  auto second = Row<ZEN_ItemRevision>(cUserA);
  second->ItemGUID = keptItem;
  second->RevisionId = "2";
  Store(std::move(second));
  const TWriteOutcome revisionGone = Delete(ZEN_ItemRevision::Descriptor(), goneRevision);
  ASSERT_TRUE(revisionGone.Success) << revisionGone.Message;
  const std::string never = NewGUID();
  const std::string thisServer = LowerCase(cThisServerGUID);

  const TZEN_Class items = ZEN_ItemLink::Descriptor(), revisions = ZEN_ItemRevisionLink::Descriptor();
  const std::string noItem = "Invalid or deleted Item.", noRevision = "Invalid or deleted Item Revision.";
  struct TCase {
    const char* Title;
    TZEN_Class Class;
    std::string Parent, Child, ChildStore;
    std::string RefusedForNone, RefusedForA;  // "" where it is stored
  };
  const TCase cases[] = {
      {"an item that never was", items, a.Item, never, "", noItem, noItem},
      {"an item that never was, in this server's store by name", items, a.Item, never, thisServer, noItem, noItem},
      {"a deleted item", items, a.Item, goneItem, "", noItem, noItem},
      {"an item of another server", items, a.Item, never, cOtherServerGUID, "", ""},
      {"no item at all", items, a.Item, "", "", noItem, noItem},
      {"the parent item itself", items, a.Item, a.Item, "", noItem, noItem},
      {"the parent item itself, its GUID in lower case", items, a.Item, LowerCase(a.Item), thisServer, noItem, noItem},
      {"another organisation's item", items, a.Item, b.Item, "", "", noItem},
      {"an item of this store", items, a.Item, a.ChildItem, cThisServerGUID, "", ""},
      {"a revision that never was", revisions, a.Revision, never, "", noRevision, noRevision},
      {"a revision that never was, in this server's store by name", revisions, a.Revision, never, thisServer,
       noRevision, noRevision},
      {"a deleted revision", revisions, a.Revision, goneRevision, "", noRevision, noRevision},
      {"a revision of a deleted item", revisions, a.Revision, goneItemRevision, "", noRevision, noRevision},
      {"a revision of another server", revisions, a.Revision, never, cOtherServerGUID, "", ""},
      {"the parent revision itself", revisions, a.Revision, a.Revision, "", noRevision, noRevision},
      {"another organisation's revision", revisions, a.Revision, b.Revision, "", "", noRevision},
      {"a revision of this store", revisions, a.Revision, a.ChildRevision, "", "", ""},
  };
  for (const TCaller caller : {TCaller::None, TCaller::UserA}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Title) + " as " + CallerName(caller));
      const std::string& refusal = caller == TCaller::None ? c.RefusedForNone : c.RefusedForA;
      std::unique_ptr<ZEN_Object> link = Link(c.Class, c.Parent, c.Child, c.ChildStore);
      const std::string guid = link->GUID;
      const TWriteOutcome added = WriteBy(caller, eAction_Add, c.Class, std::move(link));
      EXPECT_EQ(added.Success, refusal.empty()) << added.Message;
      EXPECT_EQ(added.Message, refusal);
      EXPECT_EQ(StoredCount(c.Class, TSqlCondition::Equal("GUID", guid)), refusal.empty() ? 1 : 0);
      if (!refusal.empty()) continue;
      // The stored link moved onto each refused child is refused alike, and stays as it was.
      for (const TCase& onto : cases) {
        const std::string& movedRefusal = caller == TCaller::None ? onto.RefusedForNone : onto.RefusedForA;
        if (onto.Class != c.Class || movedRefusal.empty() || onto.Child.empty()) continue;
        SCOPED_TRACE(std::string("moved onto ") + onto.Title);
        std::unique_ptr<ZEN_Object> moved = Link(c.Class, onto.Parent, onto.Child, onto.ChildStore);
        moved->GUID = guid;
        const TWriteOutcome update = WriteBy(caller, eAction_Update, c.Class, std::move(moved));
        EXPECT_FALSE(update.Success);
        EXPECT_EQ(update.Message, movedRefusal);
        const char* column = c.Class == items ? "ChildItemGUID" : "ChildItemRevisionGUID";
        EXPECT_EQ(StoredCount(c.Class, TSqlCondition::Equal("GUID", guid) && TSqlCondition::Equal(column, c.Child)),
                  1);
      }
    }
  }
}

// Adds of links to a child racing the delete of the child's item, in rounds: each add ends
// with its link stored while the child stands (the delete then takes the item link along, or
// is refused for the revision link) or refused; no link is left naming a child that is gone.
TEST_P(LinkEndsTest, ALinkAddRacingItsChildsDeleteLeavesNoLinkToAGoneChild) {
  if (!StoreReady()) return;
  const TOrgRows a = AddOrgRows(cUserA);
  constexpr int cRounds = 8;
  constexpr int cAddsPerRound = 4;
  for (const TCaller caller : {TCaller::None, TCaller::UserA}) {
    for (const TZEN_Class cls : {ZEN_ItemLink::Descriptor(), ZEN_ItemRevisionLink::Descriptor()}) {
      SCOPED_TRACE(std::string(cls->ClassName()) + " as " + CallerName(caller));
      const bool itemLinks = cls == ZEN_ItemLink::Descriptor();
      std::vector<std::string> children;
      std::vector<std::string> goneItems;
      int stored = 0, deleted = 0;
      std::map<std::string, int> refusals;
      for (int round = 0; round < cRounds; ++round) {
        const auto [item, revision] = StoreItem(cUserA);
        children.push_back(itemLinks ? item : revision);
        std::atomic<int> ready{0};
        const auto together = [&ready] {
          ready.fetch_add(1);
          for (int spin = 0; ready.load() < 2 && spin < 100000000; ++spin) std::this_thread::yield();
        };
        std::vector<TWriteOutcome> adds(cAddsPerRound);
        std::thread adder([&, item = item, revision = revision] {
          together();
          for (TWriteOutcome& add : adds)
            add = WriteBy(caller, eAction_Add, cls, Link(cls, itemLinks ? a.Item : a.Revision, itemLinks ? item : revision));
        });
        together();
        auto doomed = Row<ZEN_Item>(cUserA);
        doomed->GUID = item;
        const TWriteOutcome removed = WriteBy(caller, eAction_Delete, ZEN_Item::Descriptor(), std::move(doomed));
        adder.join();
        deleted += removed.Success ? 1 : 0;
        if (removed.Success) goneItems.push_back(item);
        for (const TWriteOutcome& add : adds) {
          if (add.Success)
            ++stored;
          else
            ++refusals[add.Message];
        }
      }
      std::vector<std::string> gone;
      for (const std::string& child : children)
        if (StoredCount(itemLinks ? ZEN_Item::Descriptor() : ZEN_ItemRevision::Descriptor(),
                        TSqlCondition::Equal("GUID", child)) == 0)
          gone.push_back(child);
      std::string told;
      for (const auto& [message, count] : refusals) told += " " + std::to_string(count) + " x \"" + message + "\"";
      EXPECT_EQ(LinksTo(cls, gone), 0) << deleted << " deletes, " << stored << " links stored;" << told;
      // Every refusal is one of the two whole outcomes' words.
      for (const auto& [message, count] : refusals)
        EXPECT_TRUE(message == (itemLinks ? "Invalid or deleted Item." : "Invalid or deleted Item Revision."))
            << message;
      std::printf("[race] %s as %s: %d of %d deletes, %d of %d links stored;%s\n", cls->ClassName().c_str(),
                  CallerName(caller), deleted, cRounds, stored, cRounds * cAddsPerRound, told.c_str());
    }
  }
}

TEST_P(LinkEndsTest, AnOwnersDeleteBesideALongAddOfLinksIntoItIsDoneOrRefusedAsBusy) {
  if (!StoreReady()) return;
  // One call adds many links into an owner (each link committed by itself, its owner held
  // only while it is added) while the owner's item is deleted: the delete takes the links
  // along, or is refused as a delete that met open adds is, never told that rows "were added
  // while" it ran and to try again. (On Firebird the owner row's own delete may also meet the
  // hold of an add that came after the delete's read: sent again, and refused in the same
  // words when it never goes through.)
  constexpr int cRounds = 3;
  constexpr int cLinks = 150;
  for (const TZEN_Class cls : {ZEN_ItemLink::Descriptor(), ZEN_ItemRevisionLink::Descriptor()}) {
    SCOPED_TRACE(cls->ClassName());
    const bool itemLinks = cls == ZEN_ItemLink::Descriptor();
    const TZEN_Class owner = itemLinks ? ZEN_Item::Descriptor() : ZEN_ItemRevision::Descriptor();
    const char* parentColumn = itemLinks ? "ParentItemGUID" : "ParentItemRevisionGUID";
    std::map<std::string, int> outcomes;
    for (int round = 0; round < cRounds; ++round) {
      const auto [item, revision] = StoreItem(cUserA);
      const auto [childItem, childRevision] = StoreItem(cUserA);
      const std::string parent = itemLinks ? item : revision;
      ZEN_ObjectList links(true);
      for (int i = 0; i < cLinks; ++i) links.Add(Link(cls, parent, itemLinks ? childItem : childRevision).release());
      std::atomic<bool> ended{false};
      std::thread adder([&] {
        TActionRequest call;
        call.SetAccessControl(std::make_unique<TAccessControl_None>(true));
        ZEN_EditResultList added;
        AddImplementation(cls, call, links, added);
        ended = true;
      });
      // The delete once the add is under way.
      while (!ended && StoredCount(cls, TSqlCondition::Equal(parentColumn, parent)) < 10) std::this_thread::yield();
      auto doomed = Row<ZEN_Item>(cUserA);
      doomed->GUID = item;
      const TWriteOutcome removed = WriteBy(TCaller::None, eAction_Delete, ZEN_Item::Descriptor(), std::move(doomed));
      adder.join();
      ++outcomes[removed.Success ? std::string("deleted") : removed.Message];
      if (removed.Success) {
        EXPECT_EQ(StoredCount(cls, TSqlCondition::Equal(parentColumn, parent)), 0);
      } else {
        EXPECT_EQ(removed.Message.find("were added while"), std::string::npos) << removed.Message;
        EXPECT_EQ(removed.Message, OwnerBusyMessage(owner));
      }
    }
    std::string told;
    for (const auto& [outcome, count] : outcomes) told += " " + std::to_string(count) + " x \"" + outcome + "\"";
    std::printf("[owner busy] deletes beside a long add of %s:%s\n", cls->ClassName().c_str(), told.c_str());
  }
}

// Links may close a cycle of two or three rows (only a link of a row to itself is refused), and
// no read, count or delete follows a link past its other end: a read of the cycle's links with
// every child kind and "Recursive" answers each link once with its own parameter, a count
// counts each once, an item's delete takes the item links at its own ends and leaves the rest
// of the cycle, and a revision that a link of the cycle names as its child is refused its
// delete (its item's too) with nothing lost.
TEST_P(LinkEndsTest, ACycleOfLinksIsStoredReadCountedAndDeletedOneLinkDeep) {
  if (!StoreReady()) return;
  const std::string inRevisionCycle = "Item revision is referenced by parent item revisions. Please delete them first.";
  const std::string inItemsRevisionCycle =
      "Item revisions are referenced by parent item revisions. Please delete them first.";
  for (const TZEN_Class cls : {ZEN_ItemLink::Descriptor(), ZEN_ItemRevisionLink::Descriptor()}) {
    const bool itemLinks = cls == ZEN_ItemLink::Descriptor();
    const char* parentColumn = itemLinks ? "ParentItemGUID" : "ParentItemRevisionGUID";
    for (const int length : {2, 3}) {
      SCOPED_TRACE(cls->ClassName() + ", a cycle of " + std::to_string(length));
      std::vector<std::string> items, ends;
      for (int i = 0; i < length; ++i) {
        const auto [item, revision] = StoreItem(cUserA);
        items.push_back(item);
        ends.push_back(itemLinks ? item : revision);
      }
      std::multiset<std::string> added;
      for (int i = 0; i < length; ++i) {
        std::unique_ptr<ZEN_Object> link = Link(cls, ends[i], ends[(i + 1) % length]);
        if (itemLinks) {
          auto parameter = Row<ZEN_ItemLinkParameter>(cUserA, "Quantity");
          parameter->ItemLinkGUID = link->GUID;
          static_cast<ZEN_ItemLink&>(*link).LinkParameters.Add(parameter.release());
        } else {
          auto parameter = Row<ZEN_ItemRevisionLinkParameter>(cUserA, "Quantity");
          parameter->ItemRevisionLinkGUID = link->GUID;
          static_cast<ZEN_ItemRevisionLink&>(*link).LinkParameters.Add(parameter.release());
        }
        const std::string guid = link->GUID;
        const TWriteOutcome stored = WriteBy(TCaller::None, eAction_Add, cls, std::move(link));
        ASSERT_TRUE(stored.Success) << stored.Message;
        added.insert(guid);
      }
      const TSqlCondition cycle = TSqlCondition::In(parentColumn, ends);

      ZEN_ObjectList rows(true);
      const TWriteOutcome read = Read(cls, cycle, rows, {"IncludeAllChildObjects=true", "Recursive=true"});
      ASSERT_TRUE(read.Success) << read.Message;
      std::multiset<std::string> answered;
      for (const ZEN_Object* row : rows) {
        answered.insert(row->GUID);
        const int parameters = itemLinks ? static_cast<const ZEN_ItemLink*>(row)->LinkParameters.Count()
                                         : static_cast<const ZEN_ItemRevisionLink*>(row)->LinkParameters.Count();
        EXPECT_EQ(parameters, 1) << row->GUID;
      }
      EXPECT_EQ(answered, added);
      TActionRequest counter;
      ZEN_GetResult counted;
      EXPECT_EQ(GetCountImplementation(cls, counter, cycle, counted), length) << counted.Message;

      if (itemLinks) {
        // The first item goes with the links at its two ends; the cycle's other links stay.
        auto doomed = Row<ZEN_Item>(cUserA);
        doomed->GUID = items[0];
        const TWriteOutcome removed = WriteBy(TCaller::None, eAction_Delete, ZEN_Item::Descriptor(), std::move(doomed));
        EXPECT_TRUE(removed.Success) << removed.Message;
        EXPECT_EQ(StoredCount(cls, cycle), length - 2);
        EXPECT_EQ(StoredCount(ZEN_ItemLinkParameter::Descriptor(), TSqlCondition::In("ItemLinkGUID", std::vector<std::string>(
                                                                                                      added.begin(), added.end()))),
                  length - 2);
        continue;
      }
      // Every revision of the cycle is some link's child: neither it nor its item is deleted
      // from under that link, and the cycle stays whole.
      for (int i = 0; i < length; ++i) {
        auto revision = Row<ZEN_ItemRevision>(cUserA);
        revision->GUID = ends[i];
        const TWriteOutcome revisionKept =
            WriteBy(TCaller::None, eAction_Delete, ZEN_ItemRevision::Descriptor(), std::move(revision));
        EXPECT_FALSE(revisionKept.Success);
        EXPECT_EQ(revisionKept.Message, inRevisionCycle);
        auto item = Row<ZEN_Item>(cUserA);
        item->GUID = items[i];
        const TWriteOutcome itemKept = WriteBy(TCaller::None, eAction_Delete, ZEN_Item::Descriptor(), std::move(item));
        EXPECT_FALSE(itemKept.Success);
        EXPECT_EQ(itemKept.Message, inItemsRevisionCycle);
      }
      EXPECT_EQ(StoredCount(cls, cycle), length);
      EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), TSqlCondition::In("GUID", ends)), length);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, LinkEndsTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
