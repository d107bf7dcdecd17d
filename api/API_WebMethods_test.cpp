// The object web methods on real stores: the table behind the 49 operations, paging, the
// virtual "Shared with me" folder and the shared items of a caller who is no administrator.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "api/API_AdditionalWebMethods.h"
#include "api/API_WebMethods.h"
#include "base/SystemExt.h"
#include "data/ConnectionPool.h"
#include "domain/API_RequestHandlers.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/ConnectionManager.h"
#include "server/SystemServerJSON.h"
#include "server/SystemWebMethod.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/DomainRequestTests.h"

namespace quarn {
namespace {

using test_support::TDefaultHandlersStoreTest;
using test_support::TTestAccessControl;
using test_support::UseTestCaller;
using test_support::WriteStoredObjects;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();
// They kill the server or lower its limits: on a server of their own.
const bool gOwnServer = KeepOwnMariaDBServer({"*/StoreFaultWebMethodsTest.*"});

TEST(ObjectWebMethodTableTest, FortyNineOperationsInBothForms) {
  const std::vector<TObjectWebMethodInfo>& rows = ObjectWebMethods();
  ASSERT_EQ(rows.size(), 49u);
  std::map<TObjectMethodFamily, int> families;
  std::set<std::string> names;
  for (const TObjectWebMethodInfo& row : rows) {
    ++families[row.Family];
    EXPECT_TRUE(names.insert(row.Name).second) << row.Name;
    // The name is the verb, "ZEN_" and the plural of the class.
    const std::string plural = row.ObjectClass()->ClassName() + "s";
    EXPECT_NE(std::string(row.Name).find(plural), std::string::npos) << row.Name;
    EXPECT_NE(JSONMethods().GetJSONWebMethod(row.Name), nullptr) << row.Name;
    TStubMethod stub;
    EXPECT_TRUE(StubManager().GetStubMethodByName(std::string(row.Name) + "_", stub)) << row.Name;
    EXPECT_EQ(row.PageSize, row.Family != TObjectMethodFamily::omfGet ? 0
                            : std::string(row.Name) == "GetZEN_Folders" || std::string(row.Name) == "GetZEN_Operations"
                                ? 3000
                                : 500)
        << row.Name;
  }
  EXPECT_EQ(families[TObjectMethodFamily::omfGet], 24);
  EXPECT_EQ(families[TObjectMethodFamily::omfAdd], 10);
  EXPECT_EQ(families[TObjectMethodFamily::omfUpdate], 7);
  EXPECT_EQ(families[TObjectMethodFamily::omfDelete], 8);
  // The stub publishes each operation under its name and "_", in table order.
  for (int i = 0; i < StubManager().Count(); ++i)
    if (StubManager().UnitStub(i)->Name() == "_API_WebMethods") {
      const std::vector<std::string>& published = StubManager().UnitStub(i)->PublishedNames();
      ASSERT_EQ(published.size(), rows.size());
      for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(published[r], std::string(rows[r].Name) + "_");
    }
}

// The JSON answers are written without a tree: every class an answer holds (the records of
// each web method, the results, every class the program registers, those with a JSON form of
// their own among them) writes, byte for byte, the text of its tree.
TEST(ObjectWebMethodTableTest, EveryClassOfAnAnswerWritesTheTextOfItsTree) {
  std::set<TSerializableClass> classes = {ZEN_GetResult::StaticClassInfo(), ZEN_EditResultList::StaticClassInfo()};
  for (const TObjectWebMethodInfo& row : ObjectWebMethods()) classes.insert(row.ObjectClass()->ClassInfo());
  for (const TSerializableRegistration& r : SerializableRegistrations()) classes.insert(r.Class);
  int written = 0;
  for (TSerializableClass c : classes) {
    if (c->IsAbstract()) continue;
    std::unique_ptr<TSerializable> object = c->Create();
    if (auto* edits = dynamic_cast<ZEN_EditResultList*>(object.get())) {
      edits->SetError("a \"failed\" write", TStoreFailure{});
      edits->Results.Add(new ZEN_EditResult());
    }
    std::string text;
    TJSONTextWriter w(text);
    WriteJSONObject(w, object.get());
    EXPECT_EQ(text, JSON::Stringify(*CreateJSONObject(object.get()))) << c->ClassName();
    ++written;
  }
  EXPECT_GT(written, 30);
}

TEST(ObjectWebMethodTableTest, CursorsReadAsTheRequestLayerReadsThem) {
  const std::pair<std::string, int32_t> cases[] = {{"", 0}, {"x", 0}, {"-3", 0}, {"500", 500}, {"12a", 0},
                                                   {"3000", 3000}};
  for (const auto& [cursor, offset] : cases) EXPECT_EQ(CursorOffset(cursor), offset) << cursor;
  EXPECT_EQ(PlainText(NilString), "");
  EXPECT_EQ(PlainText("a"), "a");
}

class ObjectWebMethodsTest : public TDefaultHandlersStoreTest {
 protected:
  void SetUp() override {
    TDefaultHandlersStoreTest::SetUp();
    if (!StoreReady()) return;
    Fixture->AddServerRecord(CurrentQuarnVersion());
  }

  // Runs a get method of class M over a fresh list and result; with a test caller when
  // ACaller is given (else the configured access control).
  template <class M>
  void Get(const std::string& AFilter, const std::string& ACursor, ZEN_ObjectList& ARecords, ZEN_GetResult& AResult,
           const bool* AAdmin = nullptr) {
    M method(nullptr);
    if (AAdmin) UseTestCaller(*method.Request).Admin = *AAdmin;
    method.Records = &ARecords;
    method.MethodResult = &AResult;
    method.Filter = AFilter;
    method.InputCursor = ACursor;
    method.SessionHandle = "test";
    method.DoExecute();
  }

  static std::string Guid(int APrefix, int AIndex) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", APrefix, AIndex);
    return text;
  }
};

TEST_P(ObjectWebMethodsTest, RevisionsComeInPagesOf500) {
  if (!StoreReady()) return;
  ZEN_ObjectList revisions(true);
  for (int i = 0; i < 501; ++i) {
    auto r = std::make_unique<ZEN_ItemRevision>();
    r->GUID = Guid(0xA0, i);
    r->HRID = "R-" + std::to_string(i);
    r->RevisionId = std::to_string(i);  // the revisions of one item have IDs of their own
    r->ItemGUID = Guid(0xB0, 1);
    revisions.Add(r.release());
  }
  WriteStoredObjects(revisions);

  struct {
    std::string Cursor;
    int Count;
    bool More;
    std::string Next;
  } const pages[] = {{"", 500, true, "500"}, {"500", 1, false, ""}, {"x", 500, true, "500"}, {"-7", 500, true, "500"},
                     {"501", 0, false, ""}};
  for (const auto& page : pages) {
    ZEN_ObjectList records(ZEN_ItemRevision::StaticClassInfo(), true);
    ZEN_GetResult result;
    Get<GetZEN_ItemRevisions>("", page.Cursor, records, result);
    EXPECT_TRUE(result.Success) << page.Cursor << ": " << result.Message;
    EXPECT_EQ(records.Count(), page.Count) << page.Cursor;
    EXPECT_EQ(static_cast<bool>(result.MoreDataAvailable), page.More) << page.Cursor;
    EXPECT_EQ(result.OutputCursor, page.Next) << page.Cursor;
  }
}

TEST_P(ObjectWebMethodsTest, TheSharedFolderClosesTheFirstPageOfAnUnfilteredListOnce) {
  if (!StoreReady()) return;
  ZEN_ObjectList folders(true);
  for (int i = 0; i < 2; ++i) {
    auto f = std::make_unique<ZEN_Folder>();
    f->GUID = Guid(0xF0, i);
    f->HRID = "Folder " + std::to_string(i);
    folders.Add(f.release());
  }
  WriteStoredObjects(folders);

  const bool member = false, administrator = true;
  struct {
    const char* Case;
    std::string Filter;
    std::string Cursor;
    const bool* Admin;
    bool Virtual;
  } const cases[] = {
      {"first page, empty filter, member", "", "", &member, true},
      {"cursor that is no number reads the first page", "", "x", &member, true},
      {"a later page past the end", "", "3000", &member, false},
      {"a filter of one blank", " ", "", &member, false},
      {"no filter at all (absent in JSON)", NilString, "", &member, false},
      {"administrator", "", "", &administrator, false},
      {"the configured access control, a local administrator", "", "", nullptr, false},
  };
  for (const auto& c : cases) {
    ZEN_ObjectList records(ZEN_Folder::StaticClassInfo(), true);
    ZEN_GetResult result;
    Get<GetZEN_Folders>(c.Filter, c.Cursor, records, result, c.Admin);
    EXPECT_TRUE(result.Success) << c.Case << ": " << result.Message;
    int virtualFolders = 0;
    for (ZEN_Object* record : records) virtualFolders += record->GUID == cSharedFolderGUID ? 1 : 0;
    ASSERT_EQ(virtualFolders, c.Virtual ? 1 : 0) << c.Case;
    if (c.Virtual) {
      auto* shared = dynamic_cast<ZEN_Folder*>(records.GetItems(records.Count() - 1));
      ASSERT_NE(shared, nullptr) << "the virtual folder comes last";
      EXPECT_EQ(shared->GUID, cSharedFolderGUID);
      EXPECT_EQ(shared->HRID, "Shared with me");
      EXPECT_EQ(shared->FolderTypeGUID, cSharedFolderTypeGUID);
      EXPECT_TRUE(shared->IsShared);
      EXPECT_EQ(shared->AccessRights, 1);
      EXPECT_FALSE(result.MoreDataAvailable) << "the read's own paging";
      EXPECT_EQ(result.OutputCursor, "");
    }
  }
  // The local administrator of the configured access control reads the stored folders.
  ZEN_ObjectList all(ZEN_Folder::StaticClassInfo(), true);
  ZEN_GetResult allResult;
  Get<GetZEN_Folders>("", "", all, allResult);
  EXPECT_EQ(all.Count(), 2);
}

// The virtual folder does not depend on what the read answered: a member whose read fails
// (the access lists it is read through are gone) still gets it, after the read's failure.
TEST_P(ObjectWebMethodsTest, TheSharedFolderClosesTheFirstPageOfAFailedReadToo) {
  if (!StoreReady()) return;
  {
    TActionRequest request;
    UseTestCaller(request);
    auto& db = dynamic_cast<TDataConnection_AbstractDB&>(request.Connection());
    std::string error;
    db.StartTransaction();
    ASSERT_TRUE(db.ExecuteStatement("DROP TABLE " + db.GetACLTableName(), error)) << error;
    db.CommitTransaction();
  }
  const bool member = false;
  ZEN_ObjectList records(ZEN_Folder::StaticClassInfo(), true);
  ZEN_GetResult result;
  Get<GetZEN_Folders>("", "", records, result, &member);
  EXPECT_FALSE(result.Success) << "the read itself failed";
  EXPECT_FALSE(result.Message.empty());
  ASSERT_EQ(records.Count(), 1);
  EXPECT_EQ(records.GetItems(0)->GUID, cSharedFolderGUID);
  EXPECT_EQ(records.GetItems(0)->HRID, "Shared with me");
  // A later page of the same listing does not carry it again.
  ZEN_ObjectList later(ZEN_Folder::StaticClassInfo(), true);
  ZEN_GetResult laterResult;
  Get<GetZEN_Folders>("", "3000", later, laterResult, &member);
  EXPECT_EQ(later.Count(), 0);
}

TEST_P(ObjectWebMethodsTest, TheSharedFolderOfAMemberHoldsOnlyWhatIsShared) {
  if (!StoreReady()) return;
  ZEN_ObjectList items(true);
  auto item = std::make_unique<ZEN_Item>();
  item->GUID = Guid(0xC0, 1);
  item->HRID = "Item in the shared folder's name";
  item->FolderGUID = std::string(cSharedFolderGUID);
  items.Add(item.release());
  WriteStoredObjects(items);
  const std::string filter = "FolderGUID = '" + std::string(cSharedFolderGUID) + "'";
  const bool member = false;

  // A member with nothing shared gets an empty page that succeeds (the filter's own match is
  // not read); the local administrator's read runs the filter as given.
  ZEN_ObjectList none(ZEN_Item::StaticClassInfo(), true);
  ZEN_GetResult noneResult;
  Get<GetZEN_Items>(filter, "", none, noneResult, &member);
  EXPECT_TRUE(noneResult.Success) << noneResult.Message;
  EXPECT_EQ(none.Count(), 0);
  EXPECT_FALSE(noneResult.MoreDataAvailable);

  ZEN_ObjectList admin(ZEN_Item::StaticClassInfo(), true);
  ZEN_GetResult adminResult;
  Get<GetZEN_Items>(filter, "", admin, adminResult);
  EXPECT_TRUE(adminResult.Success) << adminResult.Message;
  ASSERT_EQ(admin.Count(), 1);
  EXPECT_EQ(admin.GetItems(0)->GUID, Guid(0xC0, 1));
}

// The data folders of a revision whose payload is shared are read under the caller's access
// lists; those of any other revision, of a GUID that names none, or without a revision, as
// they are stored.
TEST_P(ObjectWebMethodsTest, DataFoldersOfASharedPayloadAreOnlyThoseTheCallerMayRead) {
  if (!StoreReady()) return;
  const std::string shared = Guid(0xE0, 1), plain = Guid(0xE0, 2);
  ZEN_ObjectList objects(true);
  for (const std::string& guid : {shared, plain}) {
    auto r = std::make_unique<ZEN_ItemRevision>();
    r->GUID = guid;
    r->HRID = "R-" + guid.substr(34);
    r->ItemGUID = Guid(0xE1, 1);
    r->RevisionId = guid.substr(34);  // the revisions of one item have IDs of their own
    r->IsPayloadShared = guid == shared;
    objects.Add(r.release());
  }
  for (int i = 1; i <= 2; ++i) {
    auto f = std::make_unique<ZEN_DataFolder>();
    f->GUID = Guid(0xE2, i);
    f->HRID = "F" + std::to_string(i);
    f->OwnerGUID = shared;
    f->Location = f->HRID;
    objects.Add(f.release());
  }
  WriteStoredObjects(objects);
  {
    // The caller may read both revisions and the first folder.
    TActionRequest request;
    const std::string user = UseTestCaller(request).User;
    auto& db = dynamic_cast<TDataConnection_AbstractDB&>(request.Connection());
    std::string error;
    db.StartTransaction();
    for (const std::string& guid : {shared, plain, Guid(0xE2, 1)})
      ASSERT_TRUE(db.ExecuteStatement("INSERT INTO " + db.GetACLTableName() +
                                          " (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + guid +
                                          "', '" + user + "', 1, 1)",
                                      error))
          << error;
    db.CommitTransaction();
  }
  const std::set<std::string> both{Guid(0xE2, 1), Guid(0xE2, 2)};
  const struct {
    const char* Case;
    std::string Revision;
    std::set<std::string> Folders;
  } cases[] = {
      {"the revision's payload is shared", shared, {Guid(0xE2, 1)}},
      {"its GUID in lower case", LowerCase(shared), {Guid(0xE2, 1)}},
      {"a revision whose payload is not shared", plain, both},
      {"no revision", "", both},
      {"a GUID that names no revision", Guid(0xEE, 9), both},
  };
  for (const auto& c : cases) {
    ZEN_ObjectList records(ZEN_DataFolder::StaticClassInfo(), true);
    ZEN_GetResult result;
    GetZEN_DataFolders method(nullptr);
    UseTestCaller(*method.Request);
    method.Records = &records;
    method.MethodResult = &result;
    method.Filter = "OwnerGUID = '" + shared + "'";
    method.RevisionGUID = c.Revision;
    method.SessionHandle = "test";
    method.DoExecute();
    EXPECT_TRUE(result.Success) << c.Case << ": " << result.Message;
    std::set<std::string> folders;
    for (ZEN_Object* record : records) folders.insert(record->GUID);
    EXPECT_EQ(folders, c.Folders) << c.Case;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ObjectWebMethodsTest,
                         ::testing::Values(test_support::TStoreEngine::Firebird, test_support::TStoreEngine::MySQL),
                         test_support::EngineTestName);




// Filters on names that begin with a letter outside ASCII, in either spelling (composed or
// with the combining accent), with ESCAPE, UPPER and LOWER: each finds the folder on both
// engines, never an error of the engine nor a refused function.
TEST_P(ObjectWebMethodsTest, FiltersOnNamesOutsideASCIIFindTheirFolders) {
  if (!StoreReady()) return;
  ZEN_ObjectList folders(true);
  int n = 0;
  // Names that differ in more than their accents (the MariaDB collation ignores accents).
  for (const char* name : {"Z\xC3\xA9ro", "Zulu", "\xC3\x89lan"}) {
    auto f = std::make_unique<ZEN_Folder>();
    f->GUID = Guid(0xD0, n++);
    f->HRID = name;
    folders.Add(f.release());
  }
  WriteStoredObjects(folders);
  const std::string decomposed = "Ze\xCC\x81";  // e and the combining acute accent
  const struct {
    std::string Filter;
    std::vector<std::string> Found;
  } cases[] = {
      {"HRID LIKE 'Z\xC3\xA9%'", {"Z\xC3\xA9ro"}},
      {"HRID LIKE '" + decomposed + "%'", {"Z\xC3\xA9ro"}},
      {"HRID LIKE '\xC3\x89%'", {"\xC3\x89lan"}},
      {"HRID LIKE 'Z\xC3\xA9%' ESCAPE '!'", {"Z\xC3\xA9ro"}},
      {"HRID LIKE 'Z\xC3\xA9_o'", {"Z\xC3\xA9ro"}},
      {"UPPER(HRID) LIKE 'Z\xC3\x89%'", {"Z\xC3\xA9ro"}},
      {"HRID LIKE 'Z%' AND LOWER(HRID) = 'z\xC3\xA9ro'", {"Z\xC3\xA9ro"}},
      {"LOWER(HRID) LIKE 'zu%'", {"Zulu"}},
      {"COALESCE(HRID, '') = 'Zulu'", {"Zulu"}},
      {"HRID IN ('Z\xC3\xA9ro', 'Zulu') AND HRID <> '\xC3\x89lan'", {"Zulu", "Z\xC3\xA9ro"}},
  };
  for (const auto& c : cases) {
    ZEN_ObjectList records(ZEN_Folder::StaticClassInfo(), true);
    ZEN_GetResult result;
    Get<GetZEN_Folders>(c.Filter, "", records, result);
    EXPECT_TRUE(result.Success) << c.Filter << ": " << result.Message;
    std::vector<std::string> found;
    for (const ZEN_Object* record : records) found.push_back(record->HRID);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.Found) << c.Filter;
  }
}

// Every nested list of objects that an add or an update of the table does not write is refused
// when the caller sends it with elements, naming the list, before anything is read or written;
// one level down too, in the elements of the lists that are written (an item's first
// revision). Sent empty, as a read answers a list it did not fill, it passes (see
// MembersOnlyTheServerWritesAreRefusedOnUpdateUnlessEchoed).
TEST_P(ObjectWebMethodsTest, EveryListThatAWriteDoesNotStoreIsRefusedWhenSent) {
  if (!StoreReady()) return;
  // The handlers the product serves the classes with (the next test's set-up registers the
  // default ones again).
  RegisterExtRequestHandlers(GetRequestHandlerManager());
  int refused = 0;
  for (const TObjectWebMethodInfo& row : ObjectWebMethods()) {
    if (row.Family != TObjectMethodFamily::omfAdd && row.Family != TObjectMethodFamily::omfUpdate) continue;
    const bool add = row.Family == TObjectMethodFamily::omfAdd;
    const TZEN_Class objectClass = row.ObjectClass();
    TZEN_RequestHandlerClass handlerClass = GetRequestHandlerByClass(objectClass);
    TActionRequest request;
    UseTestCaller(request).Admin = true;
    const std::vector<std::string> written =
        handlerClass->Create(request, add ? eAction_Add : eAction_Update)->WrittenLists();
    const auto isWritten = [&](const std::string& APath) {
      return std::find(written.begin(), written.end(), APath) != written.end();
    };
    // The object with the list at APath sent (in one element of a written list for a path
    // of two names).
    const auto sendList = [&](ZEN_Object& AObject, const std::string& AOuter, const TMember& AMember) {
      TSerializable* owner = &AObject;
      if (!AOuter.empty()) {
        for (const TMember* m : AObject.ClassInfo()->AllMembers())
          if (m->Name == AOuter) {
            TAbstractList* outer = m->GetList(AObject);
            owner = outer->MemberClass->Create().release();
            outer->AddSerializable(owner);
          }
      }
      TAbstractList* list = AMember.GetList(*owner);
      list->Sent = true;
      list->AddSerializable(list->MemberClass->Create().release());
    };
    std::vector<std::pair<std::string, const TMember*>> cases;  // outer list, list
    const std::unique_ptr<ZEN_Object> probe = objectClass->Create();
    for (const TMember* m : probe->ClassInfo()->AllMembers()) {
      if (m->Storage != TMemberStorage::msList || !m->GetList || !m->GetList(*probe)->MemberClass) continue;
      if (!isWritten(m->Name)) {
        cases.push_back({"", m});
        continue;
      }
      const std::unique_ptr<TSerializable> element = m->GetList(*probe)->MemberClass->Create();
      for (const TMember* inner : element->ClassInfo()->AllMembers())
        if (inner->Storage == TMemberStorage::msList && inner->GetList && inner->GetList(*element)->MemberClass &&
            !isWritten(std::string(m->Name) + "." + inner->Name))
          cases.push_back({m->Name, inner});
    }
    for (const auto& [outer, member] : cases) {
      const std::unique_ptr<ZEN_Object> object = objectClass->Create();
      object->GUID = Guid(0xC0, refused);
      object->HRID = "lists-" + std::to_string(refused);
      sendList(*object, outer, *member);
      ZEN_EditResult result;
      const bool done = add ? handlerClass->AddObject(request, object.get(), result)
                            : handlerClass->UpdateObject(request, object.get(), result);
      const std::string where = std::string(row.Name) + " " + (outer.empty() ? "" : outer + ".") + member->Name;
      EXPECT_FALSE(done) << where;
      EXPECT_FALSE(result.Success) << where;
      std::string owner = objectClass->Caption();
      for (const TMember* m : probe->ClassInfo()->AllMembers())
        if (!outer.empty() && m->Name == outer) {
          const std::unique_ptr<TSerializable> element = m->GetList(*probe)->MemberClass->Create();
          if (const auto* z = dynamic_cast<const ZEN_Object*>(element.get())) owner = z->Caption();
        }
      EXPECT_EQ(result.Message, std::string(member->Name) + " of " + owner + " cannot be written by " +
                                    (add ? "an add." : "an update."))
          << where;
      ++refused;
    }
  }
  // Among them: an item's revisions sent to an update, and the state changes of an item's
  // first revision, a folder's subfolders.
  EXPECT_GE(refused, 3);
}

// ---------------------------------------------------------------------------------------
// A write that the store fails in the middle of the call: the method's answer keeps the kind
// of the store's failure (a lost server reads as the database unavailable, never as "Server
// error."), and no record of the call reads as a success that no stored row backs.

class StoreFaultWebMethodsTest : public ObjectWebMethodsTest {
 protected:
  // Runs a write method of class M over ARecords (or AGUIDs for a delete) as an administrator.
  template <class M>
  void Write(ZEN_ObjectList* ARecords, StringList* AGUIDs, ZEN_EditResultList& AResult) {
    M method(nullptr);
    UseTestCaller(*method.Request).Admin = true;
    if constexpr (requires { method.Records; }) method.Records = ARecords;
    if constexpr (requires { method.GUIDList; }) method.GUIDList = AGUIDs;
    method.MethodResult = &AResult;
    method.SessionHandle = "test";
    method.DoExecute();
  }

  static void Folders(ZEN_ObjectList& folders, const std::string& APrefix, int ACount,
                      const std::vector<std::string>& AGUIDs = {}) {
    for (int i = 0; i < ACount; ++i) {
      auto f = std::make_unique<ZEN_Folder>();
      if (static_cast<size_t>(i) < AGUIDs.size()) f->GUID = AGUIDs[static_cast<size_t>(i)];
      f->HRID = APrefix + std::to_string(i);
      f->Description = AGUIDs.empty() ? "as added" : "changed " + APrefix;
      folders.Add(f.release());
    }
  }

  int StoredFolders(const std::string& AHRIDPrefix) {
    ZEN_ObjectList records(ZEN_Folder::StaticClassInfo(), true);
    ZEN_GetResult result;
    Get<GetZEN_Folders>("HRID LIKE '" + AHRIDPrefix + "%'", "", records, result);
    EXPECT_TRUE(result.Success) << result.Message;
    return records.Count();
  }

  int DescribedFolders(const std::string& ADescription) {
    ZEN_ObjectList records(ZEN_Folder::StaticClassInfo(), true);
    ZEN_GetResult result;
    Get<GetZEN_Folders>("Description = '" + ADescription + "'", "", records, result);
    EXPECT_TRUE(result.Success) << result.Message;
    return records.Count();
  }

  // Every record of a failed call is a failure with the call's message.
  static void ExpectEveryRecordFailed(const ZEN_EditResultList& AResult, int ACount, const std::string& ACase) {
    EXPECT_FALSE(AResult.Success) << ACase;
    ASSERT_EQ(AResult.Results.Count(), ACount) << ACase;
    for (int i = 0; i < ACount; ++i) {
      const ZEN_EditResult& record = *AResult.Results.GetItems(i);
      EXPECT_FALSE(record.Success) << ACase << ": record " << i << " reads as a success (GUID '" << record.GUID << "')";
      EXPECT_FALSE(record.Message.empty()) << ACase << ": record " << i;
    }
  }
};

TEST_P(StoreFaultWebMethodsTest, AWriteWithTheServerGoneAnswersUnavailableForEveryRecord) {
  if (!StoreReady()) return;
  ZEN_ObjectList existing(ZEN_Folder::StaticClassInfo(), true);
  Folders(existing, "gone-existing-", 3);
  ZEN_EditResultList added;
  Write<AddZEN_Folders>(&existing, nullptr, added);
  ASSERT_TRUE(added.Success) << added.GetFirstErrorMessage();
  std::vector<std::string> guids;
  for (int i = 0; i < added.Results.Count(); ++i) guids.push_back(added.Results.GetItems(i)->GUID);

  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  server.Kill();
  ZEN_ObjectList toAdd(ZEN_Folder::StaticClassInfo(), true);
  Folders(toAdd, "gone-new-", 3);
  ZEN_EditResultList addResult;
  Write<AddZEN_Folders>(&toAdd, nullptr, addResult);
  ZEN_ObjectList toUpdate(ZEN_Folder::StaticClassInfo(), true);
  Folders(toUpdate, "gone-existing-", 3, guids);
  ZEN_EditResultList updateResult;
  Write<UpdateZEN_Folders>(&toUpdate, nullptr, updateResult);
  StringList toDelete;
  for (const std::string& guid : guids) toDelete.Add(guid);
  ZEN_EditResultList deleteResult;
  Write<DeleteZEN_Folders>(nullptr, &toDelete, deleteResult);
  ASSERT_TRUE(server.Restart()) << server.StartError();

  for (const auto& [name, result] : {std::pair<std::string, ZEN_EditResultList*>{"add", &addResult},
                                     {"update", &updateResult},
                                     {"delete", &deleteResult}}) {
    ExpectEveryRecordFailed(*result, 3, name);
    EXPECT_EQ(result->GetFirstErrorMessage(), cDatabaseUnavailableMessage) << name;
    for (int i = 0; i < result->Results.Count(); ++i)
      EXPECT_EQ(result->Results.GetItems(i)->Message, cDatabaseUnavailableMessage) << name << " record " << i;
  }
  EXPECT_EQ(StoredFolders("gone-new-"), 0);
  EXPECT_EQ(StoredFolders("gone-existing-"), 3);
  EXPECT_EQ(DescribedFolders("changed gone-existing-"), 0);
}

// A read whose filter the server refuses for what the caller wrote answers that refusal while
// the database is gone, as it does while the database answers: the caller's own fault needs no
// database to be told. A filter the server takes is answered as the database unavailable, and
// a caller whose session is refused is told that first, whatever the filter.
TEST_P(StoreFaultWebMethodsTest, AFilterTheServerRefusesIsAnsweredAsSuchWhileTheDatabaseIsGone) {
  if (!StoreReady()) return;
  const std::vector<std::string> refused = {"HRID ==== 'x'", "HRID = 'x'; DELETE FROM ZEN_Folder", "Password = 'x'",
                                            "(HRID = 'x'", "HRID = 'x' -- and the rest"};
  // What each read answers while the database answers: a folder page and an item count.
  const auto read = [&](const std::string& AFilter, std::string& AFolders, std::string& AItems) {
    ZEN_ObjectList records(ZEN_Folder::StaticClassInfo(), true);
    ZEN_GetResult folders;
    Get<GetZEN_Folders>(AFilter, "", records, folders);
    EXPECT_FALSE(folders.Success) << AFilter;
    AFolders = folders.Message;
    GetZEN_ItemCount count(nullptr);
    ZEN_GetResult items;
    count.Filter = AFilter;
    count.MethodResult = &items;
    count.SessionHandle = "test";
    count.DoExecute();
    EXPECT_FALSE(items.Success) << AFilter;
    AItems = items.Message;
  };
  std::map<std::string, std::pair<std::string, std::string>> answered;
  for (const std::string& filter : refused) {
    read(filter, answered[filter].first, answered[filter].second);
    EXPECT_FALSE(answered[filter].first.empty()) << filter;
    EXPECT_NE(answered[filter].first, cDatabaseUnavailableMessage) << filter;
  }

  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  ASSERT_GT(DataConnectionPool().IdleCount(), 0u) << "the reads above left no connection in the pool";
  server.Kill();
  // The first reads take the connections the pool kept, whose links the kill broke: a read
  // finds that out before its filter is composed, and is still answered by its filter.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& filter : refused) {
      std::string folders, items;
      read(filter, folders, items);
      EXPECT_EQ(folders, answered[filter].first) << filter << " (round " << round << ")";
      EXPECT_EQ(items, answered[filter].second) << filter << " (round " << round << ")";
    }
  }
  // A filter the server takes is answered as the database unavailable.
  for (int i = 0; i < 3; ++i) {
    std::string folders, items;
    read("HRID = 'x'", folders, items);
    EXPECT_EQ(folders, cDatabaseUnavailableMessage);
    EXPECT_EQ(items, cDatabaseUnavailableMessage);
  }
  // A caller whose session is refused hears that first.
  struct TRefusedSession : TTestAccessControl {
    void ValidateSession(const std::string&, ZEN_Result& AResult) override { AResult.SetError("Invalid session."); }
  };
  GetZEN_Folders method(nullptr);
  method.Request->SetAccessControl(std::make_unique<TRefusedSession>());
  ZEN_ObjectList records(ZEN_Folder::StaticClassInfo(), true);
  ZEN_GetResult result;
  method.Records = &records;
  method.MethodResult = &result;
  method.Filter = refused.front();
  method.SessionHandle = "refused";
  method.DoExecute();
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Message, "Invalid session.");
  ASSERT_TRUE(server.Restart()) << server.StartError();
}

TEST_P(StoreFaultWebMethodsTest, AWriteUnderThePreparedStatementLimitAnswersEachRecordAsStoredOrNot) {
  if (!StoreReady()) return;
  ZEN_EditResultList addResult, updateResult;
  std::vector<std::string> guids;
  // The server checked and a read prepared; no write was.
  EXPECT_EQ(StoredFolders("limit-"), 0);
  {
    // Before the connection prepared any write: each of them meets the limit.
    TMariaDBGlobalSetting limit(TMariaDBTestServer::Shared(), "max_prepared_stmt_count");
    limit.Set("0");
    ZEN_ObjectList toAdd(ZEN_Folder::StaticClassInfo(), true);
    Folders(toAdd, "limit-new-", 3);
    Write<AddZEN_Folders>(&toAdd, nullptr, addResult);
    for (int i = 0; i < addResult.Results.Count(); ++i) guids.push_back(addResult.Results.GetItems(i)->GUID);
    ZEN_ObjectList toUpdate(ZEN_Folder::StaticClassInfo(), true);
    Folders(toUpdate, "limit-changed-", 3, guids);
    Write<UpdateZEN_Folders>(&toUpdate, nullptr, updateResult);
  }
  int failed = 0;
  for (const auto& [name, result] :
       {std::pair<std::string, ZEN_EditResultList*>{"add", &addResult}, {"update", &updateResult}}) {
    ASSERT_EQ(result->Results.Count(), 3) << name;
    EXPECT_NE(result->GetFirstErrorMessage(), cServerError) << name;
    for (int i = 0; i < 3; ++i) {
      const ZEN_EditResult& record = *result->Results.GetItems(i);
      if (!record.Success) {
        ++failed;
        EXPECT_FALSE(record.Message.empty()) << name << " record " << i;
        EXPECT_NE(record.Message, cServerError) << name << " record " << i;
      }
    }
  }
  // A record answered as stored is stored, and one answered as refused is not.
  int stored = 0;
  for (int i = 0; i < 3; ++i) {
    const ZEN_EditResult& added = *addResult.Results.GetItems(i);
    ZEN_ObjectList records(ZEN_Folder::StaticClassInfo(), true);
    ZEN_GetResult read;
    if (IsValidGUID(added.GUID))
      Get<GetZEN_Folders>("GUID = '" + added.GUID + "'", "", records, read);
    EXPECT_EQ(records.Count() == 1, static_cast<bool>(added.Success)) << "add record " << i;
    stored += records.Count();
    const ZEN_EditResult& updated = *updateResult.Results.GetItems(i);
    if (records.Count() == 1) {
      EXPECT_EQ(static_cast<const ZEN_Folder*>(records.GetItems(0))->HRID == "limit-changed-" + std::to_string(i),
                static_cast<bool>(updated.Success))
          << "update record " << i;
    }
  }
  EXPECT_EQ(StoredFolders("limit-new-") + StoredFolders("limit-changed-"), stored);
  EXPECT_GT(failed, 0) << "the limit refused nothing";
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreFaultWebMethodsTest, ::testing::Values(test_support::TStoreEngine::MySQL),
                         test_support::EngineTestName);

}  // namespace
}  // namespace quarn
