// The entry points on real stores of both engines: folders added, read in pages, updated,
// moved and deleted through the handler pipeline with their exact messages; callers off this
// machine refused by the access control "None"; and, on both engines, a real lock conflict
// retried outside a transaction (on MariaDB not retried inside one).
#include "domain/API_RequestHandlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/SystemExceptions.h"
#include "data/API_Objects.h"
#include "data/DatabaseCallBound.h"
#include "data/pvx_ZeosConnector.h"
#include "domain/AccessListChecks.h"
#include "domain/ConnectionManager.h"
#include "domain/ItemRevisionRequestHandlers.h"
#include "domain/WebMethodCommon.h"
#include "domain/zen_Manager.h"
#include "server/SystemServer.h"
#include "tests/support/DomainStores.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RealPart.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();
// They lower the server's limits and kill it: on a server of their own.
const bool gOwnServer = KeepOwnMariaDBServer({"EngineFaultTest.*"});

// The GUID of a second folder that a folder update also writes, in its own transaction;
// empty: none.
std::string gCompanionFolderGUID;
// Set when a folder update holds its own row and is about to write the companion.
std::atomic<bool> gHoldsOwnRow{false};
// Called by a folder update before it writes anything, on every attempt; empty: nothing.
std::function<void()> gBeforeFolderUpdate;
// Called by the checks of a folder add (after its rights were granted) with its HRID; empty:
// nothing.
std::function<void(const std::string&)> gCheckingFolderAdd;
// Whether a folder add also checks, by a read, that no folder has its HRID.
bool gCheckNameFree = false;

// A plain handler for folders; an update also writes the companion folder as its child.
class ZEN_FolderTestHandler : public ZEN_ShareableObjectRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_FolderTestHandler, ZEN_ShareableObjectRequestHandler)
 public:
  static TZEN_Class GetAPIClass() { return ZEN_Folder::Descriptor(); }
  static TActionKindSet ValidAPIActions() { return cAllDataActions; }

  bool PreprocessObject(ZEN_Object* AObject, ZEN_Result& AResult) override {
    if (FRequestKind == eAction_Update && gBeforeFolderUpdate) gBeforeFolderUpdate();
    return ZEN_ShareableObjectRequestHandler::PreprocessObject(AObject, AResult);
  }

  bool Validate(ZEN_Object* AObject, ZEN_Result& AResult) override {
    if (FRequestKind == eAction_Add && gCheckingFolderAdd) gCheckingFolderAdd(AObject->HRID);
    if (FRequestKind == eAction_Add && gCheckNameFree &&
        !AssertObjectNotExists(FRequest.Connection(), TSqlCondition::Equal("HRID", AObject->HRID),
                               ZEN_Folder::Descriptor(), AResult, ""))
      return false;
    return ZEN_ShareableObjectRequestHandler::Validate(AObject, AResult);
  }

  bool CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) override {
    if (FRequestKind != eAction_Update || gCompanionFolderGUID.empty()) return true;
    gHoldsOwnRow = true;
    std::unique_ptr<ZEN_Object> companion =
        GetSingleObject(FRequest, ZEN_Folder::Descriptor(), TSqlCondition::Equal("GUID", gCompanionFolderGUID),
                        AResult);
    if (!companion) return false;
    static_cast<ZEN_Folder&>(*companion).Description = "touched by " + AObject->GUID;
    return UpdateSingleObject(FRequest, companion.get(), AResult);
  }
};

class ZEN_MoveFolderTestHandler : public ZEN_ObjectRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_MoveFolderTestHandler, ZEN_ObjectRequestHandler)
 public:
  static TZEN_Class GetAPIClass() { return ZEN_MoveFolder::Descriptor(); }
  static TActionKindSet ValidAPIActions() { return {eAction_Update}; }
};

std::unique_ptr<ZEN_Folder> NewFolder(const std::string& AHRID, const std::string& AGUID = {},
                                      const std::string& AParent = {}) {
  auto folder = std::make_unique<ZEN_Folder>();
  folder->GUID = AGUID;
  folder->HRID = AHRID;
  folder->Description = "folder " + AHRID;
  folder->ParentFolderGUID = AParent;
  return folder;
}

class EntryPointTest : public ::testing::TestWithParam<TStoreEngine> {
 protected:
  void SetUp() override { OpenFor(GetParam()); }

  void OpenFor(TStoreEngine AEngine) {
    Fixture = std::make_unique<TDomainFixture>(AEngine);
    std::string why;
    QUARN_REQUIRE_REAL_PART(Fixture->Open(why)) << why;
    static const bool registered = [] {
      GetRequestHandlerManager().AddRequestHandler(ZEN_FolderTestHandler::ClassInfo());
      GetRequestHandlerManager().AddRequestHandler(ZEN_MoveFolderTestHandler::ClassInfo());
      return true;
    }();
    (void)registered;
    gCompanionFolderGUID.clear();
    Request = std::make_unique<TActionRequest>();
  }

  void TearDown() override {
    gCompanionFolderGUID.clear();
    gBeforeFolderUpdate = nullptr;
    gCheckingFolderAdd = nullptr;
    gCheckNameFree = false;
    Request.reset();
    Fixture.reset();
  }

  // Adds the folders through the entry point; the list owns them.
  ZEN_EditResultList& Add(ZEN_ObjectList& AFolders) {
    AddImplementation(ZEN_Folder::Descriptor(), *Request, AFolders, Results);
    return Results;
  }
  std::string AddOne(const std::string& AHRID, const std::string& AParent = {}) {
    ZEN_ObjectList list(true);
    list.Add(NewFolder(AHRID, {}, AParent).release());
    Add(list);
    EXPECT_TRUE(Results.Success) << Results.GetFirstErrorMessage();
    return Results.Results.GetItems(0)->GUID;
  }
  // The stored folder, read through a request of its own.
  std::unique_ptr<ZEN_Folder> Stored(const std::string& AGUID) {
    TActionRequest reader;
    ZEN_Result r;
    std::unique_ptr<ZEN_Object> o =
        GetSingleObject(reader, ZEN_Folder::Descriptor(), TSqlCondition::Equal("GUID", AGUID), r);
    return std::unique_ptr<ZEN_Folder>(static_cast<ZEN_Folder*>(o.release()));
  }
  int Count() {
    ZEN_GetResult r;
    const int n = GetCountImplementation(ZEN_Folder::Descriptor(), *Request, "", r);
    EXPECT_TRUE(r.Success) << r.Message;
    return n;
  }

  std::unique_ptr<TDomainFixture> Fixture;
  std::unique_ptr<TActionRequest> Request;
  ZEN_EditResultList Results;
};

TEST_P(EntryPointTest, AddsEveryFolderWithItsOwnResult) {
  const std::string given = "5eed0000-0000-4000-8000-0000000000a2";
  ZEN_ObjectList list(true);
  list.Add(NewFolder("F-1").release());
  list.Add(NewFolder("F-2", given).release());
  list.Add(NewFolder("F-3", "not-a-guid").release());
  list.Add(NewFolder("F-4", given).release());
  Add(list);

  EXPECT_FALSE(Results.Success);
  ASSERT_EQ(Results.Results.Count(), 4);
  const ZEN_EditResult& first = *Results.Results.GetItems(0);
  EXPECT_TRUE(first.Success) << first.Message;
  EXPECT_TRUE(IsValidGUID(first.GUID)) << first.GUID;
  EXPECT_EQ(first.GUID, UpperCase(first.GUID));
  EXPECT_TRUE(Results.Results.GetItems(1)->Success) << Results.Results.GetItems(1)->Message;
  // A GUID is stored in upper case whatever case the client sent it in.
  EXPECT_EQ(Results.Results.GetItems(1)->GUID, UpperCase(given));
  EXPECT_EQ(Results.Results.GetItems(2)->Message, "Invalid Folder GUID.");
  EXPECT_EQ(Results.Results.GetItems(3)->Message, "Duplicate Folder GUID.");
  EXPECT_EQ(Count(), 2);

  // The new folder carries its stamps, and the duplicate kept the GUID it came with (in the
  // one form GUIDs are stored in).
  std::unique_ptr<ZEN_Folder> stored = Stored(first.GUID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->HRID, "F-1");
  EXPECT_GT(stored->CreatedAt, 1.0);
  EXPECT_DOUBLE_EQ(stored->CreatedAt, stored->LastModifiedAt);
  EXPECT_EQ(list.GetItems(3)->GUID, UpperCase(given));
}

TEST_P(EntryPointTest, ReadsPagesFromTheCursor) {
  // 503 folders written in one go through the request's connection.
  {
    ZEN_ObjectList seed(true);
    for (int i = 0; i < 503; ++i) {
      auto f = NewFolder("P-" + ZeroPadded(i, 3), GenerateObjectGUID());
      seed.Add(f.release());
    }
    ZEN_EditResultList written;
    Request->Connection().AddObjects(seed, true, written);
    ASSERT_TRUE(written.Success) << written.GetFirstErrorMessage();
  }
  struct Case {
    std::string Cursor;
    int Rows;
    bool More;
    std::string NextCursor;
    std::string FirstHRID;
  };
  const std::vector<Case> cases = {
      {"", 500, true, "500", "P-000"},
      {"500", 3, false, "", "P-500"},
      {"abc", 500, true, "500", "P-000"},
      {"502", 1, false, "", "P-502"},
  };
  for (const Case& c : cases) {
    ZEN_ObjectList page(true);
    ZEN_GetResult result;
    GetImplementation(ZEN_Folder::Descriptor(), *Request, c.Cursor, "HRID like 'P-%' order by HRID asc", page, result,
                      500);
    ASSERT_TRUE(result.Success) << c.Cursor << ": " << result.Message;
    ASSERT_EQ(page.Count(), c.Rows) << c.Cursor;
    EXPECT_EQ(static_cast<bool>(result.MoreDataAvailable), c.More) << c.Cursor;
    EXPECT_EQ(result.OutputCursor, c.NextCursor) << c.Cursor;
    EXPECT_EQ(page.GetItems(0)->HRID, c.FirstHRID) << c.Cursor;
  }
}

TEST_P(EntryPointTest, UpdatesKeepTheStoredCreationStampAndRefuseUnknownFolders) {
  const std::string guid = AddOne("U-1");
  const std::string other = AddOne("U-2");
  std::unique_ptr<ZEN_Folder> before = Stored(guid);
  ASSERT_TRUE(before);

  ZEN_ObjectList list(true);
  auto changed = NewFolder("U-1", guid);
  changed->Description = "changed";
  changed->CreatedAt = 12345.0;
  changed->CreatedByGUID = "0BAD0000-0000-4000-8000-000000000000";
  list.Add(changed.release());
  // An unknown GUID, and one that tries to widen the filter.
  list.Add(NewFolder("U-3", "5eed0000-0000-4000-8000-0000000000ff").release());
  list.Add(NewFolder("U-4", "x' OR '1'='1").release());
  UpdateImplementation(ZEN_Folder::Descriptor(), *Request, list, Results);

  EXPECT_FALSE(Results.Success);
  ASSERT_EQ(Results.Results.Count(), 3);
  // Who made the object and when is the server's to write: the stored values stay, and the
  // rest of the update is taken.
  EXPECT_TRUE(Results.Results.GetItems(0)->Success) << Results.Results.GetItems(0)->Message;
  EXPECT_EQ(Results.Results.GetItems(0)->Message, "");
  EXPECT_EQ(Results.Results.GetItems(0)->GUID, guid);
  EXPECT_EQ(Results.Results.GetItems(1)->Message, "Invalid or deleted Folder.");
  // The quoted GUID matches nothing; where the engine escapes the quote with a backslash,
  // the filter whitelist refuses the read instead. Either way nothing else is touched.
  const std::string quoted = Results.Results.GetItems(2)->Message;
  EXPECT_TRUE(quoted == "Invalid or deleted Folder." || StartsText(quoted, "Failed to retrieve Folder. ")) << quoted;
  EXPECT_FALSE(Results.Results.GetItems(2)->Success);
  EXPECT_EQ(Results.Results.GetItems(2)->GUID, "x' OR '1'='1");

  std::unique_ptr<ZEN_Folder> after = Stored(guid);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Description, "changed");
  EXPECT_DOUBLE_EQ(after->CreatedAt, before->CreatedAt);
  EXPECT_EQ(after->CreatedByGUID, before->CreatedByGUID);
  EXPECT_GE(after->LastModifiedAt, before->LastModifiedAt);
  EXPECT_EQ(Stored(other)->Description, "folder U-2");
}

TEST_P(EntryPointTest, MovesAFolderUnderAnotherParent) {
  const std::string moved = AddOne("M-1");
  const std::string parent = AddOne("M-2");
  ZEN_ObjectList list(true);
  auto move = std::make_unique<ZEN_MoveFolder>();
  move->GUID = moved;
  move->HRID = "M-1";
  move->ParentFolderGUID = parent;
  list.Add(move.release());
  UpdateImplementation(ZEN_MoveFolder::Descriptor(), *Request, list, Results);
  ASSERT_TRUE(Results.Success) << Results.GetFirstErrorMessage();
  std::unique_ptr<ZEN_Folder> stored = Stored(moved);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ParentFolderGUID, parent);
  EXPECT_EQ(stored->Description, "folder M-1");
}

TEST_P(EntryPointTest, DeletesEachGUIDWithItsOwnResult) {
  const std::string a = AddOne("D-1");
  const std::string b = AddOne("D-2");
  StringList guids;
  guids.Add(a);
  guids.Add("5eed0000-0000-4000-8000-0000000000dd");
  guids.Add(b);
  DeleteImplementation(ZEN_Folder::Descriptor(), *Request, guids, Results);
  EXPECT_FALSE(Results.Success);
  ASSERT_EQ(Results.Results.Count(), 3);
  EXPECT_TRUE(Results.Results.GetItems(0)->Success) << Results.Results.GetItems(0)->Message;
  EXPECT_EQ(Results.Results.GetItems(1)->Message, "Invalid or deleted Folder.");
  EXPECT_EQ(Results.Results.GetItems(1)->GUID, "5eed0000-0000-4000-8000-0000000000dd");
  EXPECT_TRUE(Results.Results.GetItems(2)->Success) << Results.Results.GetItems(2)->Message;
  EXPECT_EQ(Count(), 0);

  DeleteImplementation(ZEN_Folder::Descriptor(), *Request, StringList(), Results);
  EXPECT_TRUE(Results.Success);
  EXPECT_EQ(Results.Results.Count(), 0);
}

TEST_P(EntryPointTest, RefusesCallersOffThisMachineWhateverTheirHostHeader) {
  AddOne("R-1");
  struct Case {
    std::string Peer;
    std::string Host;
    bool Served;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", "localhost", false},
      {"192.0.2.7", "127.0.0.1:80", false},
      {"127.0.0.1", "quarn.example", true},
      {"::1", "", true},
  };
  for (const Case& c : cases) {
    TMemoryAdapter adapter;
    adapter.Vars["REMOTE_ADDR"] = c.Peer;
    adapter.Vars["HTTP_HOST"] = c.Host;
    THttpRequest http(adapter);
    TActionRequest request(&http);
    ZEN_ObjectList found(true);
    ZEN_GetResult read;
    GetImplementation(ZEN_Folder::Descriptor(), request, "", "", found, read, 500);
    ZEN_ObjectList add(true);
    add.Add(NewFolder("R-" + c.Peer).release());
    ZEN_EditResultList added;
    AddImplementation(ZEN_Folder::Descriptor(), request, add, added);
    if (c.Served) {
      EXPECT_TRUE(read.Success) << c.Peer << ": " << read.Message;
      EXPECT_TRUE(added.Success) << c.Peer << ": " << added.GetFirstErrorMessage();
    } else {
      EXPECT_EQ(read.Message, "Failed to retrieve Folders.\nAccess denied!") << c.Peer;
      EXPECT_EQ(found.Count(), 0);
      EXPECT_EQ(added.GetFirstErrorMessage(), "Failed to add Folder.\nAccess denied!") << c.Peer;
    }
  }
}

TEST_P(EntryPointTest, AClassWithoutAHandlerRaises) {
  ZEN_ObjectList found(true);
  ZEN_GetResult read;
  // The server's start registers no handler of facets.
  EXPECT_NE(ThrownMessage([&] { GetImplementation(ZEN_Facet::Descriptor(), *Request, "", "", found, read, 500); })
                .find("Request handler for class ZEN_Facet not found"),
            std::string::npos);
}

// The store lost in the middle of a call, after the checks of a record granted its rights:
// the records written before it keep their answers, and that record and every one after it
// say the store's failure with its kind, never a success that no stored row backs. The call's
// own message says how many were written where the database failed (each record was
// committed by itself), never that nothing was changed.
TEST_P(EntryPointTest, ALostStoreInTheMiddleOfACallLeavesNoUnstoredRecordASuccess) {
  struct TCase {
    const char* Name;
    std::function<void()> Throw;
    std::string Message;
    TStoreFailureKind Kind;
  } const cases[] = {
      {"lost",
       [] {
         EZSQLException lost("Lost connection to server during query", 2013, "HY000");
         lost.ConnectionLost = true;
         throw lost;
       },
       std::string(cDatabaseUnavailableMessage), TStoreFailureKind::Unavailable},
      {"lost, wrapped",
       [] {
         WithContext("wrapper", [] {
           EZSQLException lost("Server has gone away", 2006, "HY000");
           lost.ConnectionLost = true;
           throw lost;
         });
       },
       std::string(cDatabaseUnavailableMessage), TStoreFailureKind::Unavailable},
      {"other", [] { throw std::runtime_error("no store"); }, "", TStoreFailureKind::None},
  };
  int n = 0;
  for (const TCase& c : cases) {
    const std::string prefix = "mid-" + IntToStr(n++) + "-";
    gCheckingFolderAdd = [&](const std::string& AHRID) {
      if (AHRID == prefix + "1") c.Throw();
    };
    ZEN_ObjectList list(true);
    for (int i = 0; i < 3; ++i) list.Add(NewFolder(prefix + IntToStr(i)).release());
    EXPECT_THROW(Add(list), std::exception) << c.Name;
    gCheckingFolderAdd = nullptr;
    EXPECT_FALSE(Results.Success) << c.Name;
    ASSERT_EQ(Results.Results.Count(), 3) << c.Name;
    const ZEN_EditResult& first = *Results.Results.GetItems(0);
    EXPECT_TRUE(first.Success) << c.Name << ": " << first.Message;
    EXPECT_TRUE(IsValidGUID(first.GUID) && Stored(first.GUID)) << c.Name;
    for (int i = 1; i < 3; ++i) {
      const ZEN_EditResult& record = *Results.Results.GetItems(i);
      EXPECT_FALSE(record.Success) << c.Name << ": record " << i << " (GUID '" << record.GUID << "')";
      EXPECT_EQ(record.Message, c.Message) << c.Name << ": record " << i;
      EXPECT_TRUE(record.Failure.Is(c.Kind)) << c.Name << ": record " << i;
    }
    EXPECT_EQ(Results.Message, c.Kind == TStoreFailureKind::None
                                   ? c.Message
                                   : "1 of the 3 records were written and the others were not: each record's result "
                                     "says whether it was, and why not.")
        << c.Name;
    EXPECT_TRUE(Results.Failure.Is(c.Kind)) << c.Name;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, EntryPointTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

// ---------------------------------------------------------------------------------------
// The database gone while a record's checks read: the check fails with the read's kind (the
// database unavailable), as a failed write does, so that a call that wrote some records
// before it says how many, and none of the others reads as a success.

class CheckReadFailureTest : public EntryPointTest {
 protected:
  void SetUp() override { OpenFor(TStoreEngine::MySQL); }
  void TearDown() override {
    SetDatabaseCallBounds(0, 0);
    EntryPointTest::TearDown();
  }

  // Ends every session the server holds on the store's database (the pool's idle ones
  // included) and waits, bounded, until they are gone.
  void EndStoreSessions() {
    TMariaDBTestServer& server = TMariaDBTestServer::Shared();
    const std::string sessions =
        "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + Fixture->Store.DatabaseName + "'";
    for (const std::string& id : server.QueryAsRoot(sessions)) {
      try {
        server.ExecuteAsRoot("KILL " + id);
      } catch (const std::exception&) {
      }
    }
    for (int i = 0; i < 200 && !server.QueryAsRoot(sessions).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(server.QueryAsRoot(sessions).empty());
  }
};

// Each check that reads, on a transaction whose link the server ended (so that its read is not
// run again on a new session): false, with the database's failure and its kind.
TEST_F(CheckReadFailureTest, EachCheckThatReadsKeepsTheKindOfItsReadsFailure) {
  const std::string folder = AddOne("checked");
  using TCheck = std::function<bool(TActionRequest&, ZEN_Result&)>;
  const struct {
    const char* Name;
    TCheck Check;
  } cases[] = {
      {"the stored object",
       [&](TActionRequest& r, ZEN_Result& res) {
         return ExistingObject(r.Connection(), TSqlCondition::Equal("GUID", folder), ZEN_Folder::Descriptor(), res,
                               "") != nullptr;
       }},
      {"an object that must exist",
       [&](TActionRequest& r, ZEN_Result& res) {
         return AssertObjectExists(r.Connection(), folder, ZEN_Folder::Descriptor(), res, "");
       }},
      {"an object that must not exist",
       [&](TActionRequest& r, ZEN_Result& res) {
         return AssertObjectNotExists(r.Connection(), TSqlCondition::Equal("HRID", "none"), ZEN_Folder::Descriptor(),
                                      res, "");
       }},
      {"a GUID held by an object with rights",
       [&](TActionRequest& r, ZEN_Result& res) { return AccessListGUIDHeld(r.Connection(), folder, res) >= 0; }},
      {"what a GUID names", [&](TActionRequest& r, ZEN_Result& res) {
         bool named = false;
         return ValidateCanReachACL(r, folder, named, res);
       }},
      {"the stored children",
       [&](TActionRequest& r, ZEN_Result& res) {
         ZEN_ObjectList stored(true);
         return ReadStoredChildren(r, ZEN_FolderParameter::Descriptor(), "FolderGUID", folder, stored, res);
       }},
      {"the other revisions of an item",
       [&](TActionRequest& r, ZEN_Result& res) {
         ItemHasOnlyOneRevision(r.Connection(), folder, "", res);
         return res.Success;
       }},
  };
  for (const auto& c : cases) {
    TActionRequest request;
    request.Connection().StartTransaction();
    EndStoreSessions();
    ZEN_Result result;
    result.Success = true;
    EXPECT_FALSE(c.Check(request, result)) << c.Name;
    EXPECT_FALSE(result.Success) << c.Name;
    EXPECT_TRUE(result.Failure.Is(TStoreFailureKind::Unavailable)) << c.Name << ": " << result.Message;
    EXPECT_NE(result.Message.find(cDatabaseUnavailableMessage), std::string::npos) << c.Name << ": " << result.Message;
    try {
      request.Connection().RollbackTransaction();
    } catch (const std::exception&) {
    }
  }
}

// The read of the second record's check is never answered (another session holds the table,
// the call bound is a second): the first record stays written, the second and third are not,
// and the call says how many were written and that the database is busy (it answers, on a
// link of its own), by its kind.
TEST_F(CheckReadFailureTest, AnAddWhoseCheckCannotReadSaysHowManyRecordsWereWritten) {
  std::unique_ptr<TDataSource_Abstract> source = Fixture->Store.NewDataSource();
  std::unique_ptr<TDataConnection_Abstract> holder = source->CreateConnection();
  auto& other = static_cast<TDataConnection_AbstractDB&>(*holder);
  bool locked = false;
  // The table is given back whatever fails, once the request has given back its connection
  // (until then this thread's call has spent its bound, and no wait of it is begun).
  struct TAtExit {
    std::function<void()> Run;
    ~TAtExit() { Run(); }
  };
  const auto release = [&] {
    Request.reset();
    std::string error;
    if (locked) {
      EXPECT_TRUE(other.ExecuteStatement("UNLOCK TABLES", error)) << error;
    }
    locked = false;
    SetDatabaseCallBounds(0, 0);
  };
  // Set once the request's data source has read its settings (which set the bounds too). The
  // question whether the server answers has a generous bound: a busy machine's slow log-in is
  // no cause to call the server unavailable.
  Request->Connection();
  SetDatabaseCallBounds(1, 60, 120);
  gCheckNameFree = true;
  gCheckingFolderAdd = [&](const std::string& AHRID) {
    std::string error;
    if (AHRID == "held-1") locked = other.ExecuteStatement("LOCK TABLES ZEN_Folder WRITE", error);
    EXPECT_TRUE(AHRID != "held-1" || locked) << error;
  };
  {
    TAtExit atExit{release};
    ZEN_ObjectList list(true);
    for (int i = 0; i < 3; ++i) list.Add(NewFolder("held-" + IntToStr(i)).release());
    try {
      Add(list);
    } catch (const std::exception&) {
      // What left the call is answered in its results all the same.
    }
    gCheckingFolderAdd = nullptr;
    ASSERT_TRUE(locked);
  }
  EXPECT_FALSE(Results.Success);
  ASSERT_EQ(Results.Results.Count(), 3);
  const ZEN_EditResult& first = *Results.Results.GetItems(0);
  EXPECT_TRUE(first.Success) << first.Message;
  EXPECT_TRUE(IsValidGUID(first.GUID) && Stored(first.GUID));
  for (int i = 1; i < 3; ++i) {
    const ZEN_EditResult& record = *Results.Results.GetItems(i);
    EXPECT_FALSE(record.Success) << "record " << i;
    EXPECT_TRUE(record.Failure.Is(TStoreFailureKind::Busy)) << "record " << i << ": " << record.Message;
    EXPECT_NE(record.Message.find(cDatabaseBusyMessage), std::string::npos) << "record " << i << ": " << record.Message;
  }
  EXPECT_EQ(Results.Message,
            "1 of the 3 records were written and the others were not: each record's result says whether it was, "
            "and why not.");
  EXPECT_TRUE(Results.Failure.Is(TStoreFailureKind::Busy));
}

// ---------------------------------------------------------------------------------------
// A real lock conflict. Another session holds the companion folder B and has changed more
// rows than the pipeline will (so that MariaDB picks the pipeline as the victim); once the
// pipeline, holding A, waits for B, the other session asks for A. Whichever of the two the
// engine refuses, the pipeline's first attempt fails: refused itself, or (Firebird) finding B
// changed by the other session's commit while it waited. A retry starts only after the other
// session has finished, so that it meets no lock.

class DeadlockTest : public EntryPointTest {
 protected:
  void SetUp() override { OpenFor(TStoreEngine::MySQL); }

  // Runs AWrite while the other session closes the cycle; answers whether the other
  // session's update of A went through.
  bool WithDeadlock(const std::string& A, const std::string& B, const std::function<void()>& AWrite) {
    std::unique_ptr<TDataSource_Abstract> source = Fixture->Store.NewDataSource();
    std::unique_ptr<TDataConnection_Abstract> connection = source->CreateConnection();
    auto& other = static_cast<TDataConnection_AbstractDB&>(*connection);
    std::string error;
    other.StartTransaction();
    EXPECT_TRUE(other.ExecuteStatement("UPDATE ZEN_Folder SET Description = 'other' WHERE GUID = '" + B + "'", error))
        << error;
    // Each by its key, so that the other session locks no row but these.
    for (const std::string& guid : Ballast)
      EXPECT_TRUE(other.ExecuteStatement("UPDATE ZEN_Folder SET Description = 'ballast' WHERE GUID = '" + guid + "'",
                                         error))
          << error;
    std::atomic<bool> otherUpdatedA{false};
    std::atomic<bool> otherDone{false};
    std::atomic<int> attempts{0};
    gHoldsOwnRow = false;
    gBeforeFolderUpdate = [&] {
      if (attempts++ == 0) return;
      for (int i = 0; i < 6000 && !otherDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    std::thread closer([&] {
      // Once the pipeline holds A, asking for A closes the cycle, whichever of the two
      // waits first; the engine rolls back the lighter transaction, the pipeline's.
      for (int i = 0; i < 2000 && !gHoldsOwnRow; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::string closeError;
      otherUpdatedA = other.ExecuteStatement("UPDATE ZEN_Folder SET Description = 'other' WHERE GUID = '" + A + "'",
                                             closeError);
      other.CommitTransaction();
      otherDone = true;
    });
    AWrite();
    closer.join();
    gBeforeFolderUpdate = nullptr;
    return otherUpdatedA;
  }

  void MakeFolders(std::string& A, std::string& B) {
    A = AddOne("A");
    B = AddOne("B");
    for (int i = 0; i < 10; ++i) Ballast.push_back(AddOne("C-" + IntToStr(i)));
    gCompanionFolderGUID = B;
  }

  // The pipeline's change of A.
  static std::unique_ptr<ZEN_Folder> PipelineChange(const std::string& A) {
    auto changed = NewFolder("A", A);
    changed->Description = "pipeline";
    return changed;
  }

  std::vector<std::string> Ballast;
};

class DeadlockRetryTest : public DeadlockTest {
 protected:
  void SetUp() override { OpenFor(GetParam()); }
};

TEST_P(DeadlockRetryTest, AnUpdateSucceedsOnItsSecondAttempt) {
  std::string A, B;
  MakeFolders(A, B);
  TLogCapture log("DeadlockRetries");
  ZEN_ObjectList list(true);
  list.Add(PipelineChange(A).release());
  const bool otherWent = WithDeadlock(A, B, [&] { UpdateImplementation(ZEN_Folder::Descriptor(), *Request, list, Results); });

  // MariaDB refuses the lighter transaction, the pipeline's; Firebird may refuse either.
  if (GetParam() == TStoreEngine::MySQL) {
    EXPECT_TRUE(otherWent);
  }
  ASSERT_TRUE(Results.Success) << Results.GetFirstErrorMessage();
  // The retry is logged as information naming the record, never as an error of the server.
  EXPECT_EQ(log.Recorder->Count(llInfo, "attempt 1 to update Folder " + A + " met a deadlock; it is tried again."), 1);
  EXPECT_EQ(log.Recorder->Count(llInfo, "met a deadlock"), 1);
  EXPECT_EQ(log.Recorder->Count(llError, "Failed to update ("), 0);
  // The second attempt ran after the other session committed: its values win.
  EXPECT_EQ(Stored(A)->Description, "pipeline");
  EXPECT_EQ(Stored(B)->Description, "touched by " + A);
}

INSTANTIATE_TEST_SUITE_P(Engines, DeadlockRetryTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

TEST_F(DeadlockTest, InsideAnOuterTransactionNothingIsRetried) {
  std::string A, B;
  MakeFolders(A, B);
  TLogCapture log("DeadlockNoRetries");
  ZEN_ObjectList list(true);
  list.Add(PipelineChange(A).release());
  TDataConnection_Abstract& connection = Request->Connection();
  connection.StartTransaction();
  const bool otherWent = WithDeadlock(A, B, [&] { UpdateImplementation(ZEN_Folder::Descriptor(), *Request, list, Results); });

  EXPECT_TRUE(otherWent);
  EXPECT_FALSE(Results.Success);
  EXPECT_EQ(Results.GetFirstErrorMessage(), "A deadlock occurred in the database.");
  EXPECT_EQ(log.Recorder->Count(llError, "Failed to update ("), 0);
  EXPECT_EQ(log.Recorder->Count(llInfo, "met a deadlock"), 0);
  EXPECT_NE(ThrownMessage([&] { connection.CommitTransaction(); }).find("Server transaction management error"),
            std::string::npos);
  connection.RollbackTransaction();
  EXPECT_FALSE(connection.IsInTransaction());
  EXPECT_EQ(Stored(A)->Description, "other");
  EXPECT_EQ(Stored(B)->Description, "other");
}

// ---------------------------------------------------------------------------------------
// Faults of the engine under many callers: the server's prepared statements at their limit,
// then the server killed and started again. Every add answered as a success carries the GUID
// of a folder that a read finds; every other answer is a failure with its message.

class EngineFaultTest : public EntryPointTest {
 protected:
  void SetUp() override { OpenFor(TStoreEngine::MySQL); }
};

TEST_F(EngineFaultTest, EveryAddAnsweredAsASuccessIsStored) {
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  TMariaDBGlobalSetting limit(server, "max_prepared_stmt_count");
  constexpr int cCallers = 8;
  constexpr int cAddsEach = 30;
  struct TAnswer {
    bool Success = false;
    std::string GUID, Message;
  };
  std::vector<std::vector<TAnswer>> answers(cCallers);
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < cCallers; ++c)
    callers.emplace_back([&, c] {
      for (int n = 0; n < cAddsEach; ++n) {
        TActionRequest request;
        ZEN_ObjectList list(true);
        list.Add(NewFolder("fault-" + IntToStr(c) + "-" + IntToStr(n)).release());
        ZEN_EditResultList result;
        TAnswer answer;
        try {
          AddImplementation(ZEN_Folder::Descriptor(), request, list, result);
          answer.Success = result.Success;
          answer.Message = result.GetFirstErrorMessage();
          if (result.Results.Count() > 0) answer.GUID = result.Results.GetItems(0)->GUID;
        } catch (const std::exception& e) {
          answer.Message = ClientFailureMessage(e);
        }
        answers[static_cast<size_t>(c)].push_back(answer);
        ++done;
      }
    });
  const auto waitFor = [&](int AAnswers) {
    for (int i = 0; i < 4000 && done < AAnswers; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  waitFor(cCallers * 2);
  limit.Set("0");
  waitFor(cCallers * 10);
  limit.Set(limit.Original());
  waitFor(cCallers * 14);
  server.Kill();
  waitFor(cCallers * 18);
  EXPECT_TRUE(server.Restart()) << server.StartError();
  for (std::thread& t : callers) t.join();
  int succeeded = 0;
  for (const auto& list : answers)
    for (const TAnswer& a : list) {
      if (!a.Success) {
        EXPECT_FALSE(a.Message.empty());
        continue;
      }
      ++succeeded;
      EXPECT_TRUE(IsValidGUID(a.GUID)) << "a success without its GUID: " << a.Message;
      if (!IsValidGUID(a.GUID)) continue;
      // A read that failed says nothing of the row: told apart from a row that is missing.
      TActionRequest reader;
      ZEN_Result read;
      const std::unique_ptr<ZEN_Object> stored =
          GetSingleObject(reader, ZEN_Folder::Descriptor(), TSqlCondition::Equal("GUID", a.GUID), read);
      if (!stored && !read.Failure.Is(TStoreFailureKind::NotFound)) {
        ADD_FAILURE() << "the read of " << a.GUID << " failed: " << read.Message;
        continue;
      }
      EXPECT_TRUE(stored) << "a folder answered as added is not stored: " << a.GUID << " (" << read.Message << ")";
    }
  EXPECT_GT(succeeded, 0);
}

}  // namespace
}  // namespace quarn
