// The extended handlers: their registration, child reads by option in batches of 500
// parents, recursive reads of data folders, the server record's rules, link parameters
// committed as their list says, the search-index calls after changes, and the rows of a
// revision (data folders, data files, state changes) read only where the caller may read the
// revision; on real stores of both engines.
#include "domain/API_RequestHandlersExt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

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

TEST_P(ExtHandlersTest, LinkParametersAreStoredAsTheirListSays) {
  if (!StoreReady()) return;
  auto newParameter = [](const std::string& AHRID, const std::string& AGUID = {}) {
    auto p = std::make_unique<ZEN_ItemLinkParameter>();
    p->GUID = AGUID;
    p->HRID = AHRID;
    p->ParameterValue = AHRID + " value";
    return p.release();
  };
  auto link = std::make_unique<ZEN_ItemLink>();
  link->ParentItemGUID = GenerateObjectGUID();
  link->ChildItemGUID = GenerateObjectGUID();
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
  SetSearchIndex(index);
  auto file = std::make_unique<ZEN_DataFile>();
  file->HRID = "notes.txt";
  const TWriteOutcome added = Add(ZEN_DataFile::Descriptor(), std::move(file));
  ASSERT_TRUE(added.Success) << added.Message;
  auto again = std::make_unique<ZEN_DataFile>();
  again->GUID = added.GUID;  // a GUID already stored
  EXPECT_FALSE(Add(ZEN_DataFile::Descriptor(), std::move(again)).Success);
  ASSERT_TRUE(Delete(ZEN_DataFile::Descriptor(), added.GUID).Success);
  EXPECT_EQ(index->Calls(),
            (std::vector<std::string>{"Add ZEN_DataFile " + added.GUID, "Delete ZEN_DataFile " + added.GUID}));
  SetSearchIndex(nullptr);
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

}  // namespace
}  // namespace quarn
