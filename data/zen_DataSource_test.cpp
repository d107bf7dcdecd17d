// Tests of the data sources and data connections: statement composition in the four
// dialects, the client-filter rules, the script runner and the settings, and, on embedded
// Firebird, the store built from nothing, object round trips through every adapter,
// access-controlled reads, nested transactions and change events.
#include "data/zen_DataSource.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <thread>
#include <atomic>
#include <tuple>

#include "base/CommonUtils.h"
#include "base/SystemExt.h"
#include "base/StoredFile.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "base/VolumeFull.h"
#include "data/API_ObjectAdapters.h"
#include "data/ConnectionPool.h"
#include "data/DatabaseFailureLog.h"
#include "data/RowCounts.h"
#include "data/StoreSchema.h"
#include "data/UserOrganisations.h"
#include "server/ClientErrorStatus.h"
#include "server/SystemCatalog.h"
#include "data/SystemConnectorsIBO.h"
#include "data/pvx_ZeosConnector.h"
#include "server/SystemServer.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RealPart.h"
#include "tests/support/StoreRoot.h"
#include "tests/support/TestFiles.h"

#ifndef QUARN_ISQL_PROGRAM
#define QUARN_ISQL_PROGRAM "isql-fb"
#endif

#ifndef QUARN_FIREBIRD_ROOT
#error "QUARN_FIREBIRD_ROOT names the private Firebird root made by the build"
#endif

namespace quarn {
namespace {

namespace fs = std::filesystem;

// The private MariaDB server of this program, started by the first test that needs it.
::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();
// They kill the server, lower its limits or read every session of it: on a server of their
// own.
const bool gOwnServer = KeepOwnMariaDBServer({"MySQLFaultTest.*"});

// FIREBIRD must name our root before the first call into the client library.
const bool gFirebirdRootSet = [] { return setenv("FIREBIRD", QUARN_FIREBIRD_ROOT, 1) == 0; }();

// ---------------------------------------------------------------------------------------
// Fakes: the caller, the event-dispatch service, a log recorder.

class TFakeCaller : public TDataAccessControl {
 public:
  std::string GetSessionID() override { return Session; }
  std::string GetCurrentUserGUID() override { return User; }
  std::string GetCurrentAccountGUID() override { return Account; }
  void GetCurrentUserGroups(TStringList& AGroups) override {
    for (const std::string& g : Groups) AGroups.Add(g);
  }
  bool IsAdminUser() override { return Admin; }
  bool AdministersEveryOrganisation() override { return Admin && EveryOrganisation; }
  std::string AdministeredOrganisation() override { return Organisation; }

  std::string Session = "session-1";
  std::string User = "U0000000-0000-0000-0000-000000000001";
  std::string Account = "A0000000-0000-0000-0000-000000000001";
  std::vector<std::string> Groups = {"G0000000-0000-0000-0000-000000000001"};
  bool Admin = false;
  // An administrator of one organisation (false) administers the rows of the users the store
  // records for Organisation only.
  bool EveryOrganisation = true;
  std::string Organisation;
};

// Records what the connections post, as the event-dispatch client does: an empty channel
// discards at a flush, a failed post keeps the queue.
struct TEventRecord {
  std::vector<std::vector<std::string>> Posted;  // one entry per post call
  std::vector<std::string> Sessions;
  std::vector<std::pair<std::string, std::string>> RegisteredChannels;
  bool FailPosts = false;
  bool FailRegister = false;
  int QueuedNow = 0;
  size_t EventCount() const {
    size_t n = 0;
    for (const auto& p : Posted) n += p.size();
    return n;
  }
};

class TRecordingClient : public TEventDispatchClient {
 public:
  TRecordingClient(TEventRecord& R, std::string Channel) : FRecord(R), FChannel(std::move(Channel)) {}
  void PostEvent(const std::string& AContent) override {
    FQueue.push_back(AContent);
    FRecord.QueuedNow = static_cast<int>(FQueue.size());
  }
  void SetSessionID(const std::string& ASessionID) override { FRecord.Sessions.push_back(ASessionID); }
  void FlushPostEvents() override {
    if (FChannel.empty()) {
      FQueue.clear();
    } else if (!FQueue.empty()) {
      if (FRecord.FailPosts) throw Exception("event service unavailable");
      FRecord.Posted.push_back(FQueue);
      FQueue.clear();
    }
    FRecord.QueuedNow = static_cast<int>(FQueue.size());
  }
  void ClearPostEvents() override {
    FQueue.clear();
    FRecord.QueuedNow = 0;
  }

 private:
  TEventRecord& FRecord;
  std::string FChannel;
  std::vector<std::string> FQueue;
};

class TRecordingService : public TEventDispatchService {
 public:
  std::unique_ptr<TEventDispatchClient> CreateEDSClient(const std::string& ASource, const std::string& AChannel,
                                                        int32_t AThreshold, const std::string& ASessionID) override {
    EXPECT_EQ(ASource, "");
    EXPECT_EQ(AThreshold, 0);
    EXPECT_EQ(ASessionID, "");
    return std::make_unique<TRecordingClient>(Record, AChannel);
  }
  void RegisterEventChannel(const std::string& ASessionID, const std::string& AChannel) override {
    if (Record.FailRegister) throw Exception("cannot register");
    Record.RegisteredChannels.emplace_back(ASessionID, AChannel);
  }
  TEventRecord Record;
};

class TLogRecorder : public TLogAppender {
 public:
  TLogRecorder() : TLogAppender("DataSourceTestRecorder", llAll) {}
  void AppendEvent(const TLogEvent& AEvent) override {
    Lines.push_back(AEvent.Message + " " + AEvent.Exception.ExceptionMessage);
  }
  bool Contains(const std::string& S) const {
    for (const std::string& l : Lines)
      if (l.find(S) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> Lines;
};

// Installs a log recorder for the lifetime of the object.
class TLogCapture {
 public:
  TLogCapture() {
    auto r = std::make_unique<TLogRecorder>();
    Recorder = r.get();
    Logger().Appenders().RegisterAppender(std::move(r));
  }
  ~TLogCapture() { Logger().Appenders().UnRegisterAppender("DataSourceTestRecorder"); }
  TLogRecorder* Recorder;
};

// The registry of the default adapters for the whole program.
class AdapterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Manager = std::make_unique<TObjectAdapterManager>();
    RegisterDefaultAdapters(*Manager);
  }
  void TearDown() override { Manager.reset(); }
  std::unique_ptr<TObjectAdapterManager> Manager;
};
[[maybe_unused]] AdapterEnvironment* gEnv =
    static_cast<AdapterEnvironment*>(::testing::AddGlobalTestEnvironment(new AdapterEnvironment));

// A data connection of each dialect over a connection that reaches no engine: enough to
// compose statements.
template <class C>
std::unique_ptr<C> DialectConnection() {
  static TDatabaseServiceConnector connector;
  return std::make_unique<C>(connector.CreateConnection());
}

std::string ExceptionText(const std::function<void()>& F) {
  try {
    F();
  } catch (const std::exception& e) {
    return ExceptionMessage(e);
  }
  return "<no exception>";
}

// ---------------------------------------------------------------------------------------
// Registry of engines.

TEST(DataSourceRegistry, KindsAndLookup) {
  EXPECT_EQ(RegisteredDataSourceTypes(), (std::vector<std::string>{"Firebird", "MySQL", "Oracle", "MSSQL"}));
  struct Case {
    std::string Name;
    std::string ClassName;
  };
  const std::vector<Case> cases = {
      {"Firebird", "TDataSource_Firebird"}, {"mysql", "TDataSource_MySql"},     {"MYSQL", "TDataSource_MySql"},
      {"oracle", "TDataSource_Oracle"},     {"MsSql", "TDataSource_MSSQL"},     {"PostgreSQL", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TDataSource_Abstract> ds = CreateDataSource(c.Name);
    EXPECT_EQ(ds ? std::string(ds->ClassName()) : std::string(), c.ClassName) << c.Name;
  }
}

// ---------------------------------------------------------------------------------------
// Statement composition: golden SQL of the three shapes in the four dialects.

struct TGolden {
  std::string PlainPage, PlainCount, AdminPage, AdminCount, ACLPage, ACLCount;
};

const std::map<std::string, TGolden>& Goldens() {
  static const std::map<std::string, TGolden> goldens = {
      {"MySQL",
       {"SELECT ZEN_ItemRevisionEx.* FROM ZEN_ItemRevisionEx WHERE (ZEN_ItemRevisionEx.HRID = 'x') ORDER BY "
        "ZEN_ItemRevisionEx.HRID DESC LIMIT 10,5",
        "SELECT COUNT(0) AS cnt FROM (SELECT 1 AS Counted FROM ZEN_ItemRevisionEx WHERE "
        "(ZEN_ItemRevisionEx.HRID = 'x')) C",
        "SELECT 2147483647 AS AccessRights, IF(EXISTS(SELECT 0 FROM ZEN_ACLCache C WHERE C.ObjectGUID = "
        "ZEN_ItemRevisionEx.GUID), 1, 0) AS IsShared, ZEN_ItemRevisionEx.* FROM ZEN_ItemRevisionEx WHERE "
        "(ZEN_ItemRevisionEx.HRID = 'x') ORDER BY ZEN_ItemRevisionEx.HRID DESC LIMIT 10,5",
        "SELECT COUNT(0) AS cnt FROM (SELECT 1 AS Counted FROM ZEN_ItemRevisionEx WHERE "
        "(ZEN_ItemRevisionEx.HRID = 'x')) C",
        "SELECT ZEN_ItemRevisionEx.*, P.AccessRights, IF(P.HasEntry = 1 OR EXISTS(SELECT 0 FROM ZEN_ACLCache C WHERE "
        "C.ObjectGUID = ZEN_ItemRevisionEx.GUID), 1, 0) AS IsShared FROM (SELECT SQL_BIG_RESULT OriginalGUID, "
        "MAX(AccessRights) AS AccessRights, MAX(HasEntry) AS HasEntry, OrderKey0 FROM (SELECT OriginalGUID, "
        "AccessRights, HasEntry, OrderKey0 FROM (SELECT ZEN_ACLCache.ObjectGUID AS OriginalGUID, "
        "MAX(ZEN_ACLCache.AccessRights) AS AccessRights, 1 AS HasEntry, ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM "
        "ZEN_ACLCache JOIN ZEN_ItemRevisionEx ON ZEN_ACLCache.ObjectGUID = ZEN_ItemRevisionEx.GUID WHERE "
        "ZEN_ACLCache.TrusteeGUID = :pTrustee0 AND ZEN_ACLCache.AccessRights & 1 AND ((ZEN_ItemRevisionEx.HRID = "
        "'x')) GROUP BY ZEN_ACLCache.ObjectGUID, ZEN_ItemRevisionEx.HRID ORDER BY OrderKey0 DESC, OriginalGUID DESC "
        "LIMIT 0,15) B0 UNION ALL SELECT OriginalGUID, AccessRights, HasEntry, OrderKey0 FROM (SELECT "
        "ZEN_ACLCache.ObjectGUID AS OriginalGUID, MAX(ZEN_ACLCache.AccessRights) AS AccessRights, 1 AS HasEntry, "
        "ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ZEN_ACLCache JOIN ZEN_ItemRevisionEx ON ZEN_ACLCache.ObjectGUID = "
        "ZEN_ItemRevisionEx.GUID WHERE ZEN_ACLCache.TrusteeGUID = :pTrustee1 AND ZEN_ACLCache.AccessRights & 1 AND "
        "((ZEN_ItemRevisionEx.HRID = 'x')) GROUP BY ZEN_ACLCache.ObjectGUID, ZEN_ItemRevisionEx.HRID ORDER BY "
        "OrderKey0 DESC, OriginalGUID DESC LIMIT 0,15) B1 UNION ALL SELECT OriginalGUID, AccessRights, HasEntry, "
        "OrderKey0 FROM (SELECT ZEN_ACLCache.ObjectGUID AS OriginalGUID, MAX(ZEN_ACLCache.AccessRights) AS "
        "AccessRights, 1 AS HasEntry, ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ZEN_ACLCache JOIN ZEN_ItemRevisionEx "
        "ON ZEN_ACLCache.ObjectGUID = ZEN_ItemRevisionEx.GUID WHERE ZEN_ACLCache.TrusteeGUID = :pTrustee2 AND "
        "ZEN_ACLCache.AccessRights & 1 AND ((ZEN_ItemRevisionEx.HRID = 'x')) GROUP BY ZEN_ACLCache.ObjectGUID, "
        "ZEN_ItemRevisionEx.HRID ORDER BY OrderKey0 DESC, OriginalGUID DESC LIMIT 0,15) B2 UNION ALL SELECT "
        "OriginalGUID, AccessRights, HasEntry, OrderKey0 FROM (SELECT ZEN_ACLCache.ObjectGUID AS OriginalGUID, "
        "MAX(ZEN_ACLCache.AccessRights) AS AccessRights, 1 AS HasEntry, ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM "
        "ZEN_ACLCache JOIN ZEN_ItemRevisionEx ON ZEN_ACLCache.ObjectGUID = ZEN_ItemRevisionEx.GUID WHERE "
        "ZEN_ACLCache.TrusteeGUID = :pTrustee3 AND ZEN_ACLCache.AccessRights & 1 AND ((ZEN_ItemRevisionEx.HRID = "
        "'x')) GROUP BY ZEN_ACLCache.ObjectGUID, ZEN_ItemRevisionEx.HRID ORDER BY OrderKey0 DESC, OriginalGUID DESC "
        "LIMIT 0,15) B3 UNION ALL SELECT OriginalGUID, AccessRights, HasEntry, OrderKey0 FROM (SELECT "
        "ZEN_ItemRevisionEx.GUID AS OriginalGUID, 2147483647 AS AccessRights, 0 AS HasEntry, ZEN_ItemRevisionEx.HRID "
        "AS OrderKey0 FROM ZEN_ItemRevisionEx WHERE (ZEN_ItemRevisionEx.CreatedByGUID = :pOwnerGUID) AND "
        "((ZEN_ItemRevisionEx.HRID = 'x')) ORDER BY OrderKey0 DESC, OriginalGUID DESC LIMIT 0,15) B4) R GROUP BY "
        "OriginalGUID, OrderKey0 ORDER BY OrderKey0 DESC, OriginalGUID DESC LIMIT 10,5) P LEFT JOIN "
        "ZEN_ItemRevisionEx ON ZEN_ItemRevisionEx.GUID = P.OriginalGUID ORDER BY P.OrderKey0 DESC, P.OriginalGUID "
        "DESC",
        "SELECT COUNT(0) AS cnt FROM (SELECT OriginalGUID FROM (SELECT  ZEN_ItemRevisionEx.GUID AS OriginalGUID FROM "
        "ZEN_ACLCache JOIN ZEN_ItemRevisionEx ON ZEN_ACLCache.ObjectGUID = ZEN_ItemRevisionEx.GUID WHERE "
        "((ZEN_ACLCache.TrusteeGUID IN (:pTrustee0, :pTrustee1, :pTrustee2, :pTrustee3))) AND "
        "ZEN_ACLCache.AccessRights & 1 AND ((ZEN_ItemRevisionEx.HRID = 'x')) UNION ALL SELECT  "
        "ZEN_ItemRevisionEx.GUID AS OriginalGUID FROM ZEN_ItemRevisionEx WHERE (ZEN_ItemRevisionEx.CreatedByGUID = "
        ":pOwnerGUID) AND ((ZEN_ItemRevisionEx.HRID = 'x'))) R GROUP BY R.OriginalGUID) C"}},
      {"Firebird",
       {"SELECT ZEN_ItemRevisionEx.* FROM ZEN_ItemRevisionEx WHERE (ZEN_ItemRevisionEx.HRID = 'x') ORDER BY "
        "ZEN_ItemRevisionEx.HRID DESC ROWS 11 TO 15",
        "SELECT COUNT(0) AS cnt FROM (SELECT 1 AS Counted FROM ZEN_ItemRevisionEx WHERE "
        "(ZEN_ItemRevisionEx.HRID = 'x')) C",
        "SELECT 2147483647 AS AccessRights, IIF(EXISTS(SELECT 0 FROM ACLDATA C WHERE C.ObjectGUID = "
        "ZEN_ItemRevisionEx.GUID), 1, 0) AS IsShared, ZEN_ItemRevisionEx.* FROM ZEN_ItemRevisionEx WHERE "
        "(ZEN_ItemRevisionEx.HRID = 'x') ORDER BY ZEN_ItemRevisionEx.HRID DESC ROWS 11 TO 15",
        "SELECT COUNT(0) AS cnt FROM (SELECT 1 AS Counted FROM ZEN_ItemRevisionEx WHERE "
        "(ZEN_ItemRevisionEx.HRID = 'x')) C",
        "SELECT ZEN_ItemRevisionEx.*, P.AccessRights, IIF(P.HasEntry = 1 OR EXISTS(SELECT 0 FROM ACLDATA C WHERE "
        "C.ObjectGUID = ZEN_ItemRevisionEx.GUID), 1, 0) AS IsShared FROM (SELECT OriginalGUID, MAX(AccessRights) AS "
        "AccessRights, MAX(HasEntry) AS HasEntry, OrderKey0 FROM (SELECT OriginalGUID, AccessRights, HasEntry, "
        "OrderKey0 FROM (SELECT ACLDATA.ObjectGUID AS OriginalGUID, MAX(ACLDATA.AccessRights) AS AccessRights, 1 AS "
        "HasEntry, ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ACLDATA JOIN ZEN_ItemRevisionEx ON ACLDATA.ObjectGUID = "
        "ZEN_ItemRevisionEx.GUID WHERE ACLDATA.TrusteeGUID = :pTrustee0 AND bin_and(ACLDATA.AccessRights,1) = 1 AND "
        "((ZEN_ItemRevisionEx.HRID = 'x')) GROUP BY ACLDATA.ObjectGUID, ZEN_ItemRevisionEx.HRID ORDER BY OrderKey0 "
        "DESC, OriginalGUID DESC ROWS 1 TO 15) B0 UNION ALL SELECT OriginalGUID, AccessRights, HasEntry, OrderKey0 "
        "FROM (SELECT ACLDATA.ObjectGUID AS OriginalGUID, MAX(ACLDATA.AccessRights) AS AccessRights, 1 AS HasEntry, "
        "ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ACLDATA JOIN ZEN_ItemRevisionEx ON ACLDATA.ObjectGUID = "
        "ZEN_ItemRevisionEx.GUID WHERE ACLDATA.TrusteeGUID = :pTrustee1 AND bin_and(ACLDATA.AccessRights,1) = 1 AND "
        "((ZEN_ItemRevisionEx.HRID = 'x')) GROUP BY ACLDATA.ObjectGUID, ZEN_ItemRevisionEx.HRID ORDER BY OrderKey0 "
        "DESC, OriginalGUID DESC ROWS 1 TO 15) B1 UNION ALL SELECT OriginalGUID, AccessRights, HasEntry, OrderKey0 "
        "FROM (SELECT ACLDATA.ObjectGUID AS OriginalGUID, MAX(ACLDATA.AccessRights) AS AccessRights, 1 AS HasEntry, "
        "ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ACLDATA JOIN ZEN_ItemRevisionEx ON ACLDATA.ObjectGUID = "
        "ZEN_ItemRevisionEx.GUID WHERE ACLDATA.TrusteeGUID = :pTrustee2 AND bin_and(ACLDATA.AccessRights,1) = 1 AND "
        "((ZEN_ItemRevisionEx.HRID = 'x')) GROUP BY ACLDATA.ObjectGUID, ZEN_ItemRevisionEx.HRID ORDER BY OrderKey0 "
        "DESC, OriginalGUID DESC ROWS 1 TO 15) B2 UNION ALL SELECT OriginalGUID, AccessRights, HasEntry, OrderKey0 "
        "FROM (SELECT ACLDATA.ObjectGUID AS OriginalGUID, MAX(ACLDATA.AccessRights) AS AccessRights, 1 AS HasEntry, "
        "ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ACLDATA JOIN ZEN_ItemRevisionEx ON ACLDATA.ObjectGUID = "
        "ZEN_ItemRevisionEx.GUID WHERE ACLDATA.TrusteeGUID = :pTrustee3 AND bin_and(ACLDATA.AccessRights,1) = 1 AND "
        "((ZEN_ItemRevisionEx.HRID = 'x')) GROUP BY ACLDATA.ObjectGUID, ZEN_ItemRevisionEx.HRID ORDER BY OrderKey0 "
        "DESC, OriginalGUID DESC ROWS 1 TO 15) B3 UNION ALL SELECT OriginalGUID, AccessRights, HasEntry, OrderKey0 "
        "FROM (SELECT ZEN_ItemRevisionEx.GUID AS OriginalGUID, 2147483647 AS AccessRights, 0 AS HasEntry, "
        "ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ZEN_ItemRevisionEx WHERE (ZEN_ItemRevisionEx.CreatedByGUID = "
        ":pOwnerGUID) AND ((ZEN_ItemRevisionEx.HRID = 'x')) ORDER BY OrderKey0 DESC, OriginalGUID DESC ROWS 1 TO 15) "
        "B4) R GROUP BY OriginalGUID, OrderKey0 ORDER BY OrderKey0 DESC, OriginalGUID DESC ROWS 11 TO 15) P LEFT "
        "JOIN ZEN_ItemRevisionEx ON ZEN_ItemRevisionEx.GUID = P.OriginalGUID",
        "SELECT COUNT(0) AS cnt FROM (SELECT OriginalGUID FROM (SELECT  ZEN_ItemRevisionEx.GUID AS OriginalGUID FROM "
        "ACLDATA JOIN ZEN_ItemRevisionEx ON ACLDATA.ObjectGUID = ZEN_ItemRevisionEx.GUID WHERE "
        "((ACLDATA.TrusteeGUID IN (:pTrustee0, :pTrustee1, :pTrustee2, :pTrustee3))) AND "
        "bin_and(ACLDATA.AccessRights,1) = 1 AND ((ZEN_ItemRevisionEx.HRID = 'x')) UNION ALL SELECT  "
        "ZEN_ItemRevisionEx.GUID AS OriginalGUID FROM ZEN_ItemRevisionEx WHERE (ZEN_ItemRevisionEx.CreatedByGUID = "
        ":pOwnerGUID) AND ((ZEN_ItemRevisionEx.HRID = 'x'))) R GROUP BY R.OriginalGUID) C"}},
      {"MSSQL",
       {"SELECT * FROM (SELECT ROW_NUMBER() OVER (ORDER BY HRID DESC) AS RowNumber, t.* FROM (SELECT "
        "ZEN_ItemRevisionEx.* FROM ZEN_ItemRevisionEx WHERE (ZEN_ItemRevisionEx.HRID = 'x')) t) t2 WHERE RowNumber "
        "BETWEEN 11 AND 15 ORDER BY RowNumber",
        "SELECT COUNT(0) AS cnt FROM (SELECT 1 AS Counted FROM ZEN_ItemRevisionEx WHERE "
        "(ZEN_ItemRevisionEx.HRID = 'x')) C",
        "SELECT * FROM (SELECT ROW_NUMBER() OVER (ORDER BY HRID DESC) AS RowNumber, t.* FROM (SELECT 2147483647 AS "
        "AccessRights, IIF(EXISTS(SELECT 0 FROM ACLDATA C WHERE C.ObjectGUID = ZEN_ItemRevisionEx.GUID), 1, 0) AS "
        "IsShared, ZEN_ItemRevisionEx.* FROM ZEN_ItemRevisionEx WHERE (ZEN_ItemRevisionEx.HRID = 'x')) t) t2 WHERE "
        "RowNumber BETWEEN 11 AND 15 ORDER BY RowNumber",
        "SELECT COUNT(0) AS cnt FROM (SELECT 1 AS Counted FROM ZEN_ItemRevisionEx WHERE "
        "(ZEN_ItemRevisionEx.HRID = 'x')) C",
        "SELECT ZEN_ItemRevisionEx.*, P.AccessRights, IIF(P.HasEntry = 1 OR EXISTS(SELECT 0 FROM ACLDATA C WHERE "
        "C.ObjectGUID = ZEN_ItemRevisionEx.GUID), 1, 0) AS IsShared FROM (SELECT * FROM (SELECT ROW_NUMBER() OVER "
        "(ORDER BY OrderKey0 DESC, OriginalGUID DESC) AS RowNumber, t.* FROM (SELECT OriginalGUID, MAX(AccessRights) "
        "AS AccessRights, MAX(HasEntry) AS HasEntry, OrderKey0 FROM (SELECT OriginalGUID, AccessRights, HasEntry, "
        "OrderKey0 FROM (SELECT * FROM (SELECT ROW_NUMBER() OVER (ORDER BY OrderKey0 DESC, OriginalGUID DESC) AS "
        "RowNumber, t.* FROM (SELECT ACLDATA.ObjectGUID AS OriginalGUID, MAX(ACLDATA.AccessRights) AS AccessRights, "
        "1 AS HasEntry, ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ACLDATA JOIN ZEN_ItemRevisionEx ON "
        "ACLDATA.ObjectGUID = ZEN_ItemRevisionEx.GUID WHERE ACLDATA.TrusteeGUID = :pTrustee0 AND "
        "(ACLDATA.AccessRights & 1) = 1 AND ((ZEN_ItemRevisionEx.HRID = 'x')) GROUP BY ACLDATA.ObjectGUID, "
        "ZEN_ItemRevisionEx.HRID) t) t2 WHERE RowNumber BETWEEN 1 AND 15) B0 UNION ALL SELECT OriginalGUID, "
        "AccessRights, HasEntry, OrderKey0 FROM (SELECT * FROM (SELECT ROW_NUMBER() OVER (ORDER BY OrderKey0 DESC, "
        "OriginalGUID DESC) AS RowNumber, t.* FROM (SELECT ACLDATA.ObjectGUID AS OriginalGUID, "
        "MAX(ACLDATA.AccessRights) AS AccessRights, 1 AS HasEntry, ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ACLDATA "
        "JOIN ZEN_ItemRevisionEx ON ACLDATA.ObjectGUID = ZEN_ItemRevisionEx.GUID WHERE ACLDATA.TrusteeGUID = "
        ":pTrustee1 AND (ACLDATA.AccessRights & 1) = 1 AND ((ZEN_ItemRevisionEx.HRID = 'x')) GROUP BY "
        "ACLDATA.ObjectGUID, ZEN_ItemRevisionEx.HRID) t) t2 WHERE RowNumber BETWEEN 1 AND 15) B1 UNION ALL SELECT "
        "OriginalGUID, AccessRights, HasEntry, OrderKey0 FROM (SELECT * FROM (SELECT ROW_NUMBER() OVER (ORDER BY "
        "OrderKey0 DESC, OriginalGUID DESC) AS RowNumber, t.* FROM (SELECT ACLDATA.ObjectGUID AS OriginalGUID, "
        "MAX(ACLDATA.AccessRights) AS AccessRights, 1 AS HasEntry, ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ACLDATA "
        "JOIN ZEN_ItemRevisionEx ON ACLDATA.ObjectGUID = ZEN_ItemRevisionEx.GUID WHERE ACLDATA.TrusteeGUID = "
        ":pTrustee2 AND (ACLDATA.AccessRights & 1) = 1 AND ((ZEN_ItemRevisionEx.HRID = 'x')) GROUP BY "
        "ACLDATA.ObjectGUID, ZEN_ItemRevisionEx.HRID) t) t2 WHERE RowNumber BETWEEN 1 AND 15) B2 UNION ALL SELECT "
        "OriginalGUID, AccessRights, HasEntry, OrderKey0 FROM (SELECT * FROM (SELECT ROW_NUMBER() OVER (ORDER BY "
        "OrderKey0 DESC, OriginalGUID DESC) AS RowNumber, t.* FROM (SELECT ACLDATA.ObjectGUID AS OriginalGUID, "
        "MAX(ACLDATA.AccessRights) AS AccessRights, 1 AS HasEntry, ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ACLDATA "
        "JOIN ZEN_ItemRevisionEx ON ACLDATA.ObjectGUID = ZEN_ItemRevisionEx.GUID WHERE ACLDATA.TrusteeGUID = "
        ":pTrustee3 AND (ACLDATA.AccessRights & 1) = 1 AND ((ZEN_ItemRevisionEx.HRID = 'x')) GROUP BY "
        "ACLDATA.ObjectGUID, ZEN_ItemRevisionEx.HRID) t) t2 WHERE RowNumber BETWEEN 1 AND 15) B3 UNION ALL SELECT "
        "OriginalGUID, AccessRights, HasEntry, OrderKey0 FROM (SELECT * FROM (SELECT ROW_NUMBER() OVER (ORDER BY "
        "OrderKey0 DESC, OriginalGUID DESC) AS RowNumber, t.* FROM (SELECT ZEN_ItemRevisionEx.GUID AS OriginalGUID, "
        "2147483647 AS AccessRights, 0 AS HasEntry, ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ZEN_ItemRevisionEx "
        "WHERE (ZEN_ItemRevisionEx.CreatedByGUID = :pOwnerGUID) AND ((ZEN_ItemRevisionEx.HRID = 'x'))) t) t2 WHERE "
        "RowNumber BETWEEN 1 AND 15) B4) R GROUP BY OriginalGUID, OrderKey0) t) t2 WHERE RowNumber BETWEEN 11 AND "
        "15) P LEFT JOIN ZEN_ItemRevisionEx ON ZEN_ItemRevisionEx.GUID = P.OriginalGUID ORDER BY P.OrderKey0 DESC, "
        "P.OriginalGUID DESC",
        "SELECT COUNT(0) AS cnt FROM (SELECT OriginalGUID FROM (SELECT  ZEN_ItemRevisionEx.GUID AS OriginalGUID FROM "
        "ACLDATA JOIN ZEN_ItemRevisionEx ON ACLDATA.ObjectGUID = ZEN_ItemRevisionEx.GUID WHERE "
        "((ACLDATA.TrusteeGUID IN (:pTrustee0, :pTrustee1, :pTrustee2, :pTrustee3))) AND (ACLDATA.AccessRights & 1) = "
        "1 AND ((ZEN_ItemRevisionEx.HRID = 'x')) UNION ALL SELECT  ZEN_ItemRevisionEx.GUID AS OriginalGUID FROM "
        "ZEN_ItemRevisionEx WHERE (ZEN_ItemRevisionEx.CreatedByGUID = :pOwnerGUID) AND ((ZEN_ItemRevisionEx.HRID = "
        "'x'))) R GROUP BY R.OriginalGUID) C"}},
      {"Oracle",
       {"SELECT * FROM (SELECT ROWNUM AS RowNumber, t.* FROM (SELECT ZEN_ItemRevisionEx.* FROM ZEN_ItemRevisionEx "
        "WHERE (ZEN_ItemRevisionEx.HRID = 'x') ORDER BY ZEN_ItemRevisionEx.HRID DESC) t WHERE ROWNUM <= 15) WHERE "
        "RowNumber > 10 ORDER BY RowNumber",
        "SELECT COUNT(0) AS cnt FROM (SELECT 1 AS Counted FROM ZEN_ItemRevisionEx WHERE "
        "(ZEN_ItemRevisionEx.HRID = 'x')) C",
        "SELECT * FROM (SELECT ROWNUM AS RowNumber, t.* FROM (SELECT 2147483647 AS AccessRights, (CASE WHEN "
        "EXISTS(SELECT 0 FROM ACLDATA C WHERE C.ObjectGUID = ZEN_ItemRevisionEx.GUID) THEN 1 ELSE 0 END) AS IsShared, "
        "ZEN_ItemRevisionEx.* FROM ZEN_ItemRevisionEx WHERE (ZEN_ItemRevisionEx.HRID = 'x') ORDER BY "
        "ZEN_ItemRevisionEx.HRID DESC) t WHERE ROWNUM <= 15) WHERE RowNumber > 10 ORDER BY RowNumber",
        "SELECT COUNT(0) AS cnt FROM (SELECT 1 AS Counted FROM ZEN_ItemRevisionEx WHERE "
        "(ZEN_ItemRevisionEx.HRID = 'x')) C",
        "SELECT ZEN_ItemRevisionEx.*, P.AccessRights, (CASE WHEN P.HasEntry = 1 OR EXISTS(SELECT 0 FROM ACLDATA C "
        "WHERE C.ObjectGUID = ZEN_ItemRevisionEx.GUID) THEN 1 ELSE 0 END) AS IsShared FROM (SELECT * FROM (SELECT "
        "ROWNUM AS RowNumber, t.* FROM (SELECT OriginalGUID, MAX(AccessRights) AS AccessRights, MAX(HasEntry) AS "
        "HasEntry, OrderKey0 FROM (SELECT OriginalGUID, AccessRights, HasEntry, OrderKey0 FROM (SELECT * FROM "
        "(SELECT ROWNUM AS RowNumber, t.* FROM (SELECT ACLDATA.ObjectGUID AS OriginalGUID, MAX(ACLDATA.AccessRights) "
        "AS AccessRights, 1 AS HasEntry, ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ACLDATA JOIN ZEN_ItemRevisionEx "
        "ON ACLDATA.ObjectGUID = ZEN_ItemRevisionEx.GUID WHERE ACLDATA.TrusteeGUID = :pTrustee0 AND "
        "BITAND(ACLDATA.AccessRights, 1) = 1 AND ((ZEN_ItemRevisionEx.HRID = 'x')) GROUP BY ACLDATA.ObjectGUID, "
        "ZEN_ItemRevisionEx.HRID ORDER BY OrderKey0 DESC, OriginalGUID DESC) t WHERE ROWNUM <= 15) WHERE RowNumber > "
        "0) B0 UNION ALL SELECT OriginalGUID, AccessRights, HasEntry, OrderKey0 FROM (SELECT * FROM (SELECT ROWNUM "
        "AS RowNumber, t.* FROM (SELECT ACLDATA.ObjectGUID AS OriginalGUID, MAX(ACLDATA.AccessRights) AS "
        "AccessRights, 1 AS HasEntry, ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ACLDATA JOIN ZEN_ItemRevisionEx ON "
        "ACLDATA.ObjectGUID = ZEN_ItemRevisionEx.GUID WHERE ACLDATA.TrusteeGUID = :pTrustee1 AND "
        "BITAND(ACLDATA.AccessRights, 1) = 1 AND ((ZEN_ItemRevisionEx.HRID = 'x')) GROUP BY ACLDATA.ObjectGUID, "
        "ZEN_ItemRevisionEx.HRID ORDER BY OrderKey0 DESC, OriginalGUID DESC) t WHERE ROWNUM <= 15) WHERE RowNumber > "
        "0) B1 UNION ALL SELECT OriginalGUID, AccessRights, HasEntry, OrderKey0 FROM (SELECT * FROM (SELECT ROWNUM "
        "AS RowNumber, t.* FROM (SELECT ACLDATA.ObjectGUID AS OriginalGUID, MAX(ACLDATA.AccessRights) AS "
        "AccessRights, 1 AS HasEntry, ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ACLDATA JOIN ZEN_ItemRevisionEx ON "
        "ACLDATA.ObjectGUID = ZEN_ItemRevisionEx.GUID WHERE ACLDATA.TrusteeGUID = :pTrustee2 AND "
        "BITAND(ACLDATA.AccessRights, 1) = 1 AND ((ZEN_ItemRevisionEx.HRID = 'x')) GROUP BY ACLDATA.ObjectGUID, "
        "ZEN_ItemRevisionEx.HRID ORDER BY OrderKey0 DESC, OriginalGUID DESC) t WHERE ROWNUM <= 15) WHERE RowNumber > "
        "0) B2 UNION ALL SELECT OriginalGUID, AccessRights, HasEntry, OrderKey0 FROM (SELECT * FROM (SELECT ROWNUM "
        "AS RowNumber, t.* FROM (SELECT ACLDATA.ObjectGUID AS OriginalGUID, MAX(ACLDATA.AccessRights) AS "
        "AccessRights, 1 AS HasEntry, ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ACLDATA JOIN ZEN_ItemRevisionEx ON "
        "ACLDATA.ObjectGUID = ZEN_ItemRevisionEx.GUID WHERE ACLDATA.TrusteeGUID = :pTrustee3 AND "
        "BITAND(ACLDATA.AccessRights, 1) = 1 AND ((ZEN_ItemRevisionEx.HRID = 'x')) GROUP BY ACLDATA.ObjectGUID, "
        "ZEN_ItemRevisionEx.HRID ORDER BY OrderKey0 DESC, OriginalGUID DESC) t WHERE ROWNUM <= 15) WHERE RowNumber > "
        "0) B3 UNION ALL SELECT OriginalGUID, AccessRights, HasEntry, OrderKey0 FROM (SELECT * FROM (SELECT ROWNUM "
        "AS RowNumber, t.* FROM (SELECT ZEN_ItemRevisionEx.GUID AS OriginalGUID, 2147483647 AS AccessRights, 0 AS "
        "HasEntry, ZEN_ItemRevisionEx.HRID AS OrderKey0 FROM ZEN_ItemRevisionEx WHERE "
        "(ZEN_ItemRevisionEx.CreatedByGUID = :pOwnerGUID) AND ((ZEN_ItemRevisionEx.HRID = 'x')) ORDER BY OrderKey0 "
        "DESC, OriginalGUID DESC) t WHERE ROWNUM <= 15) WHERE RowNumber > 0) B4) R GROUP BY OriginalGUID, OrderKey0 "
        "ORDER BY OrderKey0 DESC, OriginalGUID DESC) t WHERE ROWNUM <= 15) WHERE RowNumber > 10) P LEFT JOIN "
        "ZEN_ItemRevisionEx ON ZEN_ItemRevisionEx.GUID = P.OriginalGUID ORDER BY P.OrderKey0 DESC, P.OriginalGUID "
        "DESC",
        "SELECT COUNT(0) AS cnt FROM (SELECT OriginalGUID FROM (SELECT  ZEN_ItemRevisionEx.GUID AS OriginalGUID FROM "
        "ACLDATA JOIN ZEN_ItemRevisionEx ON ACLDATA.ObjectGUID = ZEN_ItemRevisionEx.GUID WHERE "
        "((ACLDATA.TrusteeGUID IN (:pTrustee0, :pTrustee1, :pTrustee2, :pTrustee3))) AND BITAND(ACLDATA.AccessRights, "
        "1) = 1 AND ((ZEN_ItemRevisionEx.HRID = 'x')) UNION ALL SELECT  ZEN_ItemRevisionEx.GUID AS OriginalGUID FROM "
        "ZEN_ItemRevisionEx WHERE (ZEN_ItemRevisionEx.CreatedByGUID = :pOwnerGUID) AND ((ZEN_ItemRevisionEx.HRID = "
        "'x'))) R GROUP BY R.OriginalGUID) C"}},
  };
  return goldens;
}

void CheckGolden(TDataConnection_AbstractDB& C, const TGolden& G, const std::string& Dialect) {
  TZEN_AdapterClass a = ZEN_ItemRevisionAdapter::Instance();
  const std::string cond = "(ZEN_ItemRevisionEx.HRID = 'x')";
  const std::string order = "order by HRID DESC";
  TFakeCaller caller;
  C.SetAccessControl(nullptr);
  EXPECT_EQ(C.ConstructSelectStatement(a, cond, order, 10, 5, false), G.PlainPage) << Dialect;
  EXPECT_EQ(C.ConstructSelectStatement(a, cond, order, 10, 5, true), G.PlainCount) << Dialect;
  caller.Admin = true;
  C.SetAccessControl(&caller);
  EXPECT_EQ(C.ConstructSelectStatement(a, cond, order, 10, 5, false), G.AdminPage) << Dialect;
  EXPECT_EQ(C.ConstructSelectStatement(a, cond, order, 10, 5, true), G.AdminCount) << Dialect;
  caller.Admin = false;
  TSQLParams params;
  EXPECT_EQ(C.ConstructSelectStatement(a, cond, order, 10, 5, false, params), G.ACLPage) << Dialect;
  // The caller's identities are parameters: groups, user, account, the public trustee,
  // then the owner.
  const TSQLParams expected = {{"pTrustee0", caller.Groups[0]},
                               {"pTrustee1", caller.User},
                               {"pTrustee2", caller.Account},
                               {"pTrustee3", std::string(cPublicTrusteeGUID)},
                               {"pOwnerGUID", caller.User}};
  EXPECT_EQ(params, expected) << Dialect;
  EXPECT_EQ(C.ConstructSelectStatement(a, cond, order, 10, 5, true), G.ACLCount) << Dialect;
  C.SetAccessControl(nullptr);
}

TEST(Composition, GoldenShapesInFourDialects) {
  CheckGolden(*DialectConnection<TDataConnection_MySql>(), Goldens().at("MySQL"), "MySQL");
  CheckGolden(*DialectConnection<TDataConnection_Firebird>(), Goldens().at("Firebird"), "Firebird");
  CheckGolden(*DialectConnection<TDataConnection_MSSQL>(), Goldens().at("MSSQL"), "MSSQL");
  CheckGolden(*DialectConnection<TDataConnection_Oracle>(), Goldens().at("Oracle"), "Oracle");
}

// A typed condition composes the very statement of the same client filter in every shape
// and dialect, its value a parameter where the literal stood.
TEST(Composition, TypedConditionsComposeTheClientFiltersStatementsWithMarkers) {
  TZEN_AdapterClass a = ZEN_ItemRevisionAdapter::Instance();
  struct Dialect {
    const char* Name;
    std::unique_ptr<TDataConnection_AbstractDB> C;
    std::string ClientValue, TypedValue;
  };
  Dialect dialects[] = {
      {"MySQL", DialectConnection<TDataConnection_MySql>(), "'x'", ":pValue0"},
      {"Firebird", DialectConnection<TDataConnection_Firebird>(), "CAST(:pFilterText0 AS VARCHAR(8191))",
       "CAST(:pValue0 AS VARCHAR(64))"},
      {"MSSQL", DialectConnection<TDataConnection_MSSQL>(), "'x'", ":pValue0"},
      {"Oracle", DialectConnection<TDataConnection_Oracle>(), "'x'", ":pValue0"},
  };
  const TSqlCondition typed = TSqlCondition::Equal("HRID", "x").OrderedBy("HRID", true);
  for (Dialect& d : dialects) {
    TFakeCaller caller;
    for (int shape = 0; shape < 3; ++shape) {
      caller.Admin = shape == 1;
      d.C->SetAccessControl(shape == 0 ? nullptr : &caller);
      for (const bool count : {false, true}) {
        std::string client, mine, error;
        TSQLParams clientParams, params;
        ASSERT_TRUE(d.C->ComposeClientSelect(a, a->GetAPIClass(), "HRID = 'x' order by HRID desc", 10, 5, count,
                                             client, clientParams, error))
            << error;
        ASSERT_TRUE(d.C->ComposeClientSelect(a, a->GetAPIClass(), typed, 10, 5, count, mine, params, error)) << error;
        ASSERT_NE(client.find(d.ClientValue), std::string::npos) << d.Name << ": " << client;
        EXPECT_EQ(mine, ReplaceString(client, d.ClientValue, d.TypedValue)) << d.Name << shape;
        EXPECT_EQ(mine.find("'x'"), std::string::npos) << d.Name;
        ASSERT_FALSE(params.empty());
        EXPECT_EQ(params.front(), (std::pair<std::string, std::string>("pValue0", "x"))) << d.Name;
      }
    }
    d.C->SetAccessControl(nullptr);
  }
  // A limit of the typed condition caps the page as a client's limit does.
  auto my = DialectConnection<TDataConnection_MySql>();
  std::string statement, error;
  TSQLParams params;
  ASSERT_TRUE(my->ComposeClientSelect(a, a->GetAPIClass(), TSqlCondition::Equal("GUID", "g").Limited(1), 0, 0, false,
                                      statement, params, error));
  EXPECT_EQ(statement, "SELECT ZEN_ItemRevisionEx.* FROM ZEN_ItemRevisionEx WHERE (ZEN_ItemRevisionEx.GUID = :pValue0) "
                       "ORDER BY ZEN_ItemRevisionEx.GUID LIMIT 0,1");
  // A column outside the view is refused before anything is composed.
  EXPECT_FALSE(my->ComposeClientSelect(a, a->GetAPIClass(), TSqlCondition::Equal("Password", "g"), 0, 0, false,
                                       statement, params, error));
  EXPECT_EQ(statement, "");
  EXPECT_NE(error.find("Unknown column"), std::string::npos) << error;
}

// The start of a long text is written as each engine's index over it is (Firebird: the
// expression of a computed index, RPAD to the length; MySQL: LEFT, its prefix index serves
// the comparison of the whole text), each cut value bound.
TEST(Composition, StartOfATextAsTheEngineIndexesIt) {
  TZEN_AdapterClass a = ZEN_ItemRevisionParameterAdapter::Instance();
  const std::string wide = "\u00fc\u00fc\u00fc";  // three characters, six bytes
  const TSqlCondition lookup = TSqlCondition::PrefixIn("ParameterValue", 2, {"PN-7", wide}) &&
                               TSqlCondition::In("ParameterValue", {"PN-7", wide}) &&
                               TSqlCondition::Equal("HRID", "Part No.");
  struct Case {
    const char* Name;
    std::unique_ptr<TDataConnection_AbstractDB> C;
    std::string Statement;
  };
  Case cases[] = {
      {"Firebird", DialectConnection<TDataConnection_Firebird>(),
       "SELECT ZEN_ItemRevisionParameter.* FROM ZEN_ItemRevisionParameter WHERE ((RPAD(ZEN_ItemRevisionParameter."
       "ParameterValue, 2) IN (CAST(:pValue0 AS VARCHAR(64)), CAST(:pValue1 AS VARCHAR(64)))) AND "
       "(ZEN_ItemRevisionParameter.ParameterValue IN (CAST(:pValue2 AS VARCHAR(64)), CAST(:pValue3 AS VARCHAR(64)))) "
       "AND (ZEN_ItemRevisionParameter.HRID = CAST(:pValue4 AS VARCHAR(64)))) "},
      {"MySQL", DialectConnection<TDataConnection_MySql>(),
       "SELECT ZEN_ItemRevisionParameter.* FROM ZEN_ItemRevisionParameter WHERE ((LEFT(ZEN_ItemRevisionParameter."
       "ParameterValue, 2) IN (:pValue0, :pValue1)) AND (ZEN_ItemRevisionParameter.ParameterValue IN (:pValue2, "
       ":pValue3)) AND (ZEN_ItemRevisionParameter.HRID = :pValue4)) "},
      {"Oracle", DialectConnection<TDataConnection_Oracle>(),
       "SELECT ZEN_ItemRevisionParameter.* FROM ZEN_ItemRevisionParameter WHERE ((SUBSTR(ZEN_ItemRevisionParameter."
       "ParameterValue, 1, 2) IN (:pValue0, :pValue1)) AND (ZEN_ItemRevisionParameter.ParameterValue IN (:pValue2, "
       ":pValue3)) AND (ZEN_ItemRevisionParameter.HRID = :pValue4)) "},
  };
  const TSQLParams expected = {{"pValue0", "PN"},     {"pValue1", "\u00fc\u00fc"}, {"pValue2", "PN-7"},
                               {"pValue3", wide},     {"pValue4", "Part No."}};
  for (Case& k : cases) {
    std::string statement, error;
    TSQLParams params;
    ASSERT_TRUE(k.C->ComposeClientSelect(a, a->GetAPIClass(), lookup, 0, 0, false, statement, params, error))
        << k.Name << ": " << error;
    EXPECT_EQ(statement, k.Statement) << k.Name;
    EXPECT_EQ(params, expected) << k.Name;
  }
}

// The access-controlled page in its variants: how it is cut, how many trustee branches it
// has, and when the grouped union of the whole read is composed instead.
TEST(Composition, AccessPageVariants) {
  auto my = DialectConnection<TDataConnection_MySql>();
  auto fb = DialectConnection<TDataConnection_Firebird>();
  TZEN_AdapterClass a = ZEN_ItemRevisionAdapter::Instance();
  auto occurrences = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  struct Case {
    const char* Name;
    TDataConnection_AbstractDB* C;
    int Groups;
    std::string Order;
    int32_t Offset, Limit;
    std::vector<std::string> Has, HasNot;
    size_t Branches;  // trustee branches and the caller's own rows
    bool Table = false;  // a class read from its table (folders) rather than from a view
  };
  const std::vector<Case> cases = {
      {"MySQL, no order", my.get(), 1, "", 20, 10,
       {"GROUP BY ZEN_ACLCache.ObjectGUID ORDER BY OriginalGUID LIMIT 0,30) B0",
        "ZEN_ACLCache.TrusteeGUID = :pTrustee3 AND", "ORDER BY OriginalGUID LIMIT 20,10) P LEFT JOIN",
        "= P.OriginalGUID ORDER BY P.OriginalGUID"},
       {"OrderKey", "IN ("},
       5},
      {"Firebird, no order", fb.get(), 1, "", 20, 10,
       {"GROUP BY ACLDATA.ObjectGUID ORDER BY OriginalGUID ROWS 1 TO 30) B0",
        "ORDER BY OriginalGUID ROWS 21 TO 30) P LEFT JOIN"},
       {"P.OriginalGUID ORDER BY", "RowLocator", "RDB$DB_KEY"},
       5},
      // Read from its table, a Firebird page carries each row's locator and reads the page's
      // rows again through it, the GUID compared as well; MySQL has none.
      {"Firebird, a table", fb.get(), 1, "order by HRID", 0, 5,
       {"1 AS HasEntry, MAX(ZEN_Folder.RDB$DB_KEY) AS RowLocator, ZEN_Folder.HRID AS OrderKey0 FROM",
        "0 AS HasEntry, ZEN_Folder.RDB$DB_KEY AS RowLocator, ZEN_Folder.HRID AS OrderKey0 FROM ZEN_Folder WHERE",
        "SELECT OriginalGUID, AccessRights, HasEntry, RowLocator, OrderKey0 FROM (",
        "MAX(HasEntry) AS HasEntry, MAX(RowLocator) AS RowLocator, OrderKey0 FROM (",
        ") P LEFT JOIN ZEN_Folder ON ZEN_Folder.RDB$DB_KEY = P.RowLocator AND ZEN_Folder.GUID = P.OriginalGUID"},
       {},
       5,
       true},
      {"MySQL, a table", my.get(), 1, "", 0, 5,
       {") P LEFT JOIN ZEN_Folder ON ZEN_Folder.GUID = P.OriginalGUID ORDER BY P.OriginalGUID"},
       {"RowLocator", "DB_KEY"},
       5,
       true},
      {"MySQL, every row", my.get(), 1, "order by HRID", 20, 0,
       {"GROUP BY ZEN_ACLCache.ObjectGUID, ZEN_ItemRevisionEx.HRID) B0",
        "GROUP BY OriginalGUID, OrderKey0) P LEFT JOIN", "ORDER BY P.OrderKey0, P.OriginalGUID"},
       {"LIMIT"},
       5},
      {"Firebird, every row", fb.get(), 1, "order by HRID", 20, 0,
       {"GROUP BY ACLDATA.ObjectGUID, ZEN_ItemRevisionEx.HRID) B0",
        "GROUP BY OriginalGUID, OrderKey0 ORDER BY OrderKey0, OriginalGUID) P LEFT JOIN"},
       {"ROWS", "P.OriginalGUID ORDER BY"},
       5},
      {"two qualified columns", my.get(), 1, "order by ZEN_ItemRevisionEx.HRID desc, Comment", 0, 5,
       {"ZEN_ItemRevisionEx.HRID AS OrderKey0, ZEN_ItemRevisionEx.Comment AS OrderKey1 FROM",
        "ORDER BY OrderKey0 DESC, OrderKey1, OriginalGUID LIMIT 0,5) P",
        "ORDER BY P.OrderKey0 DESC, P.OrderKey1, P.OriginalGUID"},
       {},
       5},
      {"sixteen trustees", my.get(), 13, "", 0, 5, {"ZEN_ACLCache.TrusteeGUID = :pTrustee15 AND"}, {"IN ("}, 17},
      {"seventeen trustees", my.get(), 14, "", 0, 5,
       {"ZEN_ACLCache.TrusteeGUID IN (:pTrustee0, :pTrustee1, :pTrustee2, :pTrustee3, :pTrustee4, :pTrustee5, "
        ":pTrustee6, :pTrustee7, :pTrustee8, :pTrustee9, :pTrustee10, :pTrustee11, :pTrustee12, :pTrustee13, "
        ":pTrustee14, :pTrustee15, :pTrustee16) AND"},
       {"TrusteeGUID ="},
       2},
      // An order by more than columns keeps the grouped union of the whole read, cut after it.
      {"ordered by an expression", my.get(), 1, "order by UPPER(HRID)", 0, 5,
       {"R2.AccessRights, R2.IsShared FROM", "order by UPPER(HRID), GUID LIMIT 0,5"},
       {"OrderKey", "P.OriginalGUID"},
       2},
  };
  for (const Case& c : cases) {
    TFakeCaller caller;
    caller.Groups.clear();
    for (int g = 0; g < c.Groups; ++g) caller.Groups.push_back(Format("G0000000-0000-0000-0000-%012d", g));
    c.C->SetAccessControl(&caller);
    TSQLParams params;
    const std::string sql = c.C->ConstructSelectStatement(c.Table ? ZEN_FolderAdapter::Instance() : a, "", c.Order,
                                                          c.Offset, c.Limit, false, params);
    for (const std::string& part : c.Has)
      EXPECT_NE(sql.find(part), std::string::npos) << c.Name << ": " << part << "\n" << sql;
    for (const std::string& part : c.HasNot)
      EXPECT_EQ(sql.find(part), std::string::npos) << c.Name << ": " << part << "\n" << sql;
    EXPECT_EQ(occurrences(sql, " UNION ALL ") + 1, c.Branches) << c.Name;
    // Every trustee once, then the owner, whatever the shape.
    ASSERT_EQ(params.size(), static_cast<size_t>(c.Groups + 4)) << c.Name;
    EXPECT_EQ(params[static_cast<size_t>(c.Groups)],
              (std::pair<std::string, std::string>{"pTrustee" + IntToStr(c.Groups), caller.User}))
        << c.Name;
    EXPECT_EQ(params.back(), (std::pair<std::string, std::string>{"pOwnerGUID", caller.User})) << c.Name;
    c.C->SetAccessControl(nullptr);
  }
}

TEST(Composition, TheMySQLExampleToTheByte) {
  auto c = DialectConnection<TDataConnection_MySql>();
  const TParsedFilter f = TDataConnection_AbstractDB::ParseFilter(
      "ZEN_Folder", "HRID like 'A%' order by HRID limit 10", [&](const std::string& n) { return c->WrapFieldName(n); });
  EXPECT_EQ(f.Condition, "ZEN_Folder.HRID like 'A%' ");
  EXPECT_EQ(f.OrderBy, "order by HRID ");
  EXPECT_EQ(f.Limit, 10);
  // The page's order ends with the key, so that rows of one HRID could not change places
  // between pages.
  EXPECT_EQ(c->ConstructSelectStatement(ZEN_FolderAdapter::Instance(), f.Condition, f.OrderBy, 0, 10, false),
            "SELECT ZEN_Folder.* FROM ZEN_Folder WHERE ZEN_Folder.HRID like 'A%'  ORDER BY ZEN_Folder.HRID, "
            "ZEN_Folder.GUID LIMIT 0,10");
  // The system's argument form gives the same.
  std::string filter = "HRID like 'A%' order by HRID limit 10", order;
  int32_t limit = 0;
  c->ParseFilter("ZEN_Folder", filter, order, [&](const std::string& n) { return c->WrapFieldName(n); }, limit);
  EXPECT_EQ(filter, f.Condition);
  EXPECT_EQ(order, f.OrderBy);
  EXPECT_EQ(limit, 10);
}

TEST(Composition, PlainShapeDetails) {
  auto c = DialectConnection<TDataConnection_MySql>();
  TZEN_AdapterClass folder = ZEN_FolderAdapter::Instance();
  struct Case {
    std::string Condition;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      // An empty condition: all columns of the view, one blank, no WHERE.
      {"", "SELECT ZEN_Folder.* FROM ZEN_Folder  "},
      {"order by HRID", "SELECT ZEN_Folder.* FROM ZEN_Folder order by HRID "},
      {" limit 3", "SELECT ZEN_Folder.* FROM ZEN_Folder  limit 3 "},
      {"(ZEN_Folder.HRID = 'a')", "SELECT ZEN_Folder.* FROM ZEN_Folder WHERE (ZEN_Folder.HRID = 'a') "},
  };
  for (const Case& k : cases) EXPECT_EQ(c->ConstructSelectStatement(folder, k.Condition, "", 0, 0, false), k.Expected);
  // A class without access control reads plainly even for a caller that is no admin.
  TFakeCaller caller;
  c->SetAccessControl(&caller);
  EXPECT_EQ(c->ConstructSelectStatement(ZEN_LanguageAdapter::Instance(), "", "", 0, 0, false),
            "SELECT ZEN_Language.* FROM ZEN_Language  ");
  EXPECT_EQ(c->ConstructSelectStatement(ZEN_LanguageAdapter::Instance(), "", "", 0, 0, true),
            "SELECT COUNT(0) AS cnt FROM (SELECT 1 AS Counted FROM ZEN_Language ) C");
}

TEST(Composition, DialectOperations) {
  auto my = DialectConnection<TDataConnection_MySql>();
  auto fb = DialectConnection<TDataConnection_Firebird>();
  auto ms = DialectConnection<TDataConnection_MSSQL>();
  auto ora = DialectConnection<TDataConnection_Oracle>();
  struct Case {
    TDataConnection_AbstractDB* C;
    std::string ACL, If, BitAnd, Wrapped, LimitedNoRows, Limited, LimitedNoOrder;
  };
  const std::string s = "SELECT X";
  const std::vector<Case> cases = {
      {my.get(), "ZEN_ACLCache", "IF(a = 1, 1, 0)", "x & 4", "comment", "SELECT X order by HRID",
       "SELECT X order by HRID LIMIT 20,10", "SELECT X ORDER BY GUID LIMIT 20,10"},
      {fb.get(), "ACLDATA", "IIF(a = 1, 1, 0)", "bin_and(x,4) = 4", "comment", "SELECT X order by HRID",
       "SELECT FIRST 10 SKIP 20 * FROM (SELECT X) order by HRID",
       "SELECT FIRST 10 SKIP 20 * FROM (SELECT X) ORDER BY GUID"},
      {ms.get(), "ACLDATA", "IIF(a = 1, 1, 0)", "(x & 4) = 4", "comment", "SELECT X order by HRID",
       "SELECT * FROM (SELECT ROW_NUMBER() OVER (ORDER BY HRID) AS RowNumber, t.* FROM (SELECT X) t) t2 WHERE "
       "RowNumber BETWEEN 21 AND 30 ORDER BY RowNumber",
       // Without an order clause pages are still ordered, by GUID.
       "SELECT * FROM (SELECT ROW_NUMBER() OVER (ORDER BY GUID) AS RowNumber, t.* FROM (SELECT X) t) t2 WHERE "
       "RowNumber BETWEEN 21 AND 30 ORDER BY RowNumber"},
      {ora.get(), "ACLDATA", "(CASE WHEN a = 1 THEN 1 ELSE 0 END)", "BITAND(x, 4) = 4", "\"COMMENT\"",
       "SELECT X order by HRID",
       "SELECT * FROM (SELECT ROWNUM AS RowNumber, t.* FROM (SELECT X order by HRID) t) WHERE RowNumber BETWEEN "
       "21 AND 30",
       "SELECT * FROM (SELECT ROWNUM AS RowNumber, t.* FROM (SELECT X ORDER BY GUID) t) WHERE RowNumber BETWEEN 21 AND "
       "30"},
  };
  for (const Case& k : cases) {
    const std::string name = k.C->ClassName();
    EXPECT_EQ(k.C->GetACLTableName(), k.ACL) << name;
    EXPECT_EQ(k.C->GetIfSQL("a = 1"), k.If) << name;
    EXPECT_EQ(k.C->GetBitAndSql("x", "4"), k.BitAnd) << name;
    EXPECT_EQ(k.C->WrapFieldName("comment"), k.Wrapped) << name;
    EXPECT_EQ(k.C->WrapFieldName("Description"), "Description") << name;
    // The view's name before a column of the order clause is dropped (any case).
    TZEN_AdapterClass item = ZEN_ItemAdapter::Instance();
    EXPECT_EQ(k.C->GetLimited(s, 20, 0, "order by zen_item.HRID", item), k.LimitedNoRows) << name;
    EXPECT_EQ(k.C->GetLimited(s, 20, 10, "order by ZEN_Item.HRID", item), k.Limited) << name;
    EXPECT_EQ(k.C->GetLimited(s, 20, 10, "", item), k.LimitedNoOrder) << name;
  }
}

TEST(Composition, InsertUpdateAndDeleteStatements) {
  auto my = DialectConnection<TDataConnection_MySql>();
  auto ora = DialectConnection<TDataConnection_Oracle>();
  ZEN_Language language;
  EXPECT_EQ(my->ConstructInsertStatement(ZEN_LanguageAdapter::Instance(), language),
            "insert into ZEN_Language (GUID,CreatedAt,CreatedByGUID,HRID,LastModifiedAt,LastModifiedByGUID,Description) "
            "values (:pGUID,:pCreatedAt,:pCreatedByGUID,:pHRID,:pLastModifiedAt,:pLastModifiedByGUID,:pDescription)");
  EXPECT_EQ(my->ConstructUpdateStatement(ZEN_LanguageAdapter::Instance(), language),
            "update ZEN_Language set HRID = :pHRID,LastModifiedAt = :pLastModifiedAt,LastModifiedByGUID = "
            ":pLastModifiedByGUID,Description = :pDescription where GUID = :pGUID");
  // Oracle writes the column Comment as "COMMENT"; its parameter keeps its name.
  ZEN_ItemRevision revision;
  EXPECT_EQ(ora->ConstructUpdateStatement(ZEN_ItemRevisionAdapter::Instance(), revision),
            "update ZEN_ItemRevision set LastModifiedAt = :pLastModifiedAt,LastModifiedByGUID = "
            ":pLastModifiedByGUID,SharingControl = :pSharingControl,AncestorItemRevisionGUID = "
            ":pAncestorItemRevisionGUID,Description = :pDescription,\"COMMENT\" = :pComment,LifeCycleStateGUID = "
            ":pLifeCycleStateGUID,ReleaseDate = :pReleaseDate,IsPayloadShared = :pIsPayloadShared where GUID = :pGUID");
  EXPECT_NE(ora->ConstructInsertStatement(ZEN_ItemRevisionAdapter::Instance(), revision).find(",\"COMMENT\","),
            std::string::npos);
  EXPECT_EQ(my->ConstructDeleteStatement(ZEN_ItemAdapter::Instance(), {"a", "b", "c"}),
            "delete from ZEN_Item where GUID in (:pGUID0, :pGUID1, :pGUID2)");
}

// ---------------------------------------------------------------------------------------
// Client filters.

TEST(Filters, ParseFilterEdgeCases) {
  struct Case {
    std::string Filter;
    std::string Condition, OrderBy;
    int32_t Limit;
  };
  const std::vector<Case> cases = {
      {"", "", "", 0},
      {"limit 5", "", "", 5},
      {"LIMIT 7", "", "", 7},
      {"Limit x", "", "", cFilter_MaxLimit},
      {"order by HRID", "", "order by HRID", 0},
      {"HRID = 'a' ORDER BY HRID asc, Description desc", "ZEN_Item.HRID = 'a' ", "order by HRID asc, Description desc",
       0},
      // "order" not followed by "by" is dropped with the next word.
      {"HRID = 'a' order HRID", "ZEN_Item.HRID = 'a' ", "", 0},
      // A reserved word after the order clause ends it and is lost.
      {"order by HRID AND HRID = 'b'", " ZEN_Item.HRID = 'b'", "order by HRID ", 0},
      {"order by HRID limit 3", "", "order by HRID ", 3},
      // Qualified names stay; reserved words (Level, UPPER) are neither qualified nor
      // wrapped; other function names are qualified like columns.
      {"ZEN_Item.HRID = 'a'", "ZEN_Item.HRID = 'a'", "", 0},
      {"Level = 2", "Level = 2", "", 0},
      {"UPPER(HRID) = 'A'", "UPPER(ZEN_Item.HRID) = 'A'", "", 0},
      // The functions that are no reserved words stay functions, never columns of the view.
      {"LOWER(HRID) = 'a'", "LOWER(ZEN_Item.HRID) = 'a'", "", 0},
      {"coalesce(HRID, Description) = 'a'", "coalesce(ZEN_Item.HRID, ZEN_Item.Description) = 'a'", "", 0},
      // Two lines lose the line break between them.
      {"HRID = 'a' AND\nDescription = 'b'", "ZEN_Item.HRID = 'a' ANDZEN_Item.Description = 'b'", "", 0},
  };
  for (const Case& c : cases) {
    const TParsedFilter f = TDataConnection_AbstractDB::ParseFilter("ZEN_Item", c.Filter, nullptr);
    EXPECT_EQ(f.Condition, c.Condition) << c.Filter;
    EXPECT_EQ(f.OrderBy, c.OrderBy) << c.Filter;
    EXPECT_EQ(f.Limit, c.Limit) << c.Filter;
  }
  // Oracle: the qualifier, then the wrapped name.
  auto ora = DialectConnection<TDataConnection_Oracle>();
  EXPECT_EQ(TDataConnection_AbstractDB::ParseFilter("ZEN_ItemRevisionEx", "Comment = 'x'",
                                                    [&](const std::string& n) { return ora->WrapFieldName(n); })
                .Condition,
            "ZEN_ItemRevisionEx.\"COMMENT\" = 'x'");
}

// The server rewrites a client's filter before the whitelist reads it (names qualified and
// wrapped, the order and limit clauses taken out, lines joined): the position a refusal gives
// counts the client's own text all the same, on every engine.
TEST(Filters, RefusalsPointIntoTheClientsOwnText) {
  struct Case {
    std::string Filter;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"HRID = 1 AND Zzz = 1", "Unknown column \"Zzz\" in the filter (at position 14)"},
      {"ZEN_Item.HRID = 'a' AND Description = 'b' AND Zzz = 1",
       "Unknown column \"Zzz\" in the filter (at position 47)"},
      {"HRID = 'a' AND\r\n\r\n Zzz = 1", "Unknown column \"Zzz\" in the filter (at position 20)"},
      // Lines are joined as they stand: the name the joined tokens make is where the first began.
      {"HRID = 'a' AND\nZzz = 1", "Unknown qualifier \"ANDZEN_Item\" in the filter (at position 12)"},
      {"HRID AND Description = 'x'", "A value that is not a condition in the filter (at position 1)"},
      {"Description = 'x' AND NOT HRID", "A value that is not a condition in the filter (at position 27)"},
      {"HRID LIKE 'a%' ESCAPE ''", "An escape of other than one character in the filter (at position 23)"},
      {"HRID = 'x' AND Description = 1e999", "The number \"1e999\" is out of range in the filter (at position 30)"},
      {"HRID = 'x' order by Zzz", "Unknown column \"Zzz\" in the order clause (at position 21)"},
      {"HRID = 'x' limit 5 ORDER  BY HRID, Zzz desc", "Unknown column \"Zzz\" in the order clause (at position 36)"},
      {"order by HRID, 'a'", "A string in the order clause (at position 16)"},
  };
  const std::vector<std::pair<std::string, std::unique_ptr<TDataConnection_AbstractDB>>> engines = [] {
    std::vector<std::pair<std::string, std::unique_ptr<TDataConnection_AbstractDB>>> v;
    v.emplace_back("MySQL", DialectConnection<TDataConnection_MySql>());
    v.emplace_back("Firebird", DialectConnection<TDataConnection_Firebird>());
    v.emplace_back("MSSQL", DialectConnection<TDataConnection_MSSQL>());
    v.emplace_back("Oracle", DialectConnection<TDataConnection_Oracle>());
    return v;
  }();
  TZEN_AdapterClass item = ZEN_ItemAdapter::Instance();
  for (const auto& [name, connection] : engines)
    for (const Case& c : cases) {
      std::string statement, error;
      TSQLParams params;
      EXPECT_FALSE(connection->ComposeClientSelect(item, item->GetAPIClass(), c.Filter, 0, 0, false, statement,
                                                   params, error))
          << name << ": " << c.Filter;
      EXPECT_EQ(error, c.Error) << name << ": " << c.Filter;
    }
}

TEST(Filters, ClientFiltersPassTheWhitelistAndStayInParentheses) {
  auto fb = DialectConnection<TDataConnection_Firebird>();
  auto ora = DialectConnection<TDataConnection_Oracle>();
  auto my = DialectConnection<TDataConnection_MySql>();
  TZEN_AdapterClass item = ZEN_ItemAdapter::Instance();
  struct Case {
    TDataConnection_AbstractDB* C;
    TZEN_AdapterClass Adapter;
    std::string Filter;
    bool Accepted;
    std::string Statement;  // when accepted
  };
  const std::vector<Case> cases = {
      // Firebird binds the values compared with columns (see FilterLiteralsCompared...).
      {fb.get(), item, "HRID = 'a' OR HRID = 'b' order by HRID desc", true,
       "SELECT ZEN_Item.* FROM ZEN_Item WHERE (ZEN_Item.HRID = CAST(:pFilterText0 AS VARCHAR(8191)) OR ZEN_Item.HRID = "
       "CAST(:pFilterText1 AS VARCHAR(8191))) ORDER BY ZEN_Item.HRID DESC ROWS 1 TO 5"},
      {fb.get(), item, "", true, "SELECT ZEN_Item.* FROM ZEN_Item  ORDER BY ZEN_Item.GUID ROWS 1 TO 5"},
      // MySQL literals are read as MySQL reads them and written back through its escaping:
      // an escaped backslash stays one backslash, an escaped quote one quote.
      {my.get(), item, "Description = 'a\\\\' OR HRID = 'b'", true,
       "SELECT ZEN_Item.* FROM ZEN_Item WHERE (ZEN_Item.Description = 'a\\\\' OR ZEN_Item.HRID = 'b') ORDER BY "
       "ZEN_Item.GUID LIMIT 0,5"},
      {my.get(), item, "Description = 'a\\'' OR ''='' ", true,
       "SELECT ZEN_Item.* FROM ZEN_Item WHERE (ZEN_Item.Description = 'a''' OR '' = '') ORDER BY ZEN_Item.GUID "
       "LIMIT 0,5"},
      {ora.get(), ZEN_ItemRevisionAdapter::Instance(), "Comment = 'x'", true,
       "SELECT * FROM (SELECT ROWNUM AS RowNumber, t.* FROM (SELECT ZEN_ItemRevisionEx.* FROM ZEN_ItemRevisionEx WHERE "
       "(ZEN_ItemRevisionEx.\"COMMENT\" = 'x') ORDER BY ZEN_ItemRevisionEx.GUID) t WHERE ROWNUM <= 5) WHERE "
       "RowNumber > 0 ORDER BY RowNumber"},
      // Read as MySQL reads it, this literal never ends: refused.
      {my.get(), item, "Description = 'a\\' OR HRID = 'b'", false, ""},
      // Break-outs and everything beyond a condition over the view's columns are refused.
      {fb.get(), item, "1=1) OR (1=1", false, ""},
      {fb.get(), item, "HRID = 'a') OR ('1'='1", false, ""},
      {fb.get(), item, "HRID = 'a'; DELETE FROM ZEN_Item", false, ""},
      {fb.get(), item, "HRID = 'a' /* comment */", false, ""},
      {fb.get(), item, "HRID = 'a' -- comment", false, ""},
      {fb.get(), item, "HRID = 'a' UNION SELECT * FROM ACLDATA", false, ""},
      {fb.get(), item, "EXISTS(SELECT 1 FROM RDB$DATABASE)", false, ""},
      {fb.get(), item, "GUID IN (SELECT ObjectGUID FROM ACLDATA)", false, ""},
      {fb.get(), item, "ACLDATA.TrusteeGUID = 'x'", false, ""},
      {fb.get(), item, "NoSuchColumn = 1", false, ""},
      {fb.get(), item, "HRID = 'a' order by HRID; DROP TABLE ZEN_Item", false, ""},
      {fb.get(), item, "order by NoSuchColumn", false, ""},
  };
  for (const Case& k : cases) {
    std::string statement = "unchanged", error;
    TSQLParams params;
    const bool ok = k.C->ComposeClientSelect(k.Adapter, k.Adapter->GetAPIClass(), k.Filter, 0, 5, false, statement,
                                             params, error);
    EXPECT_EQ(ok, k.Accepted) << k.Filter << " -> " << statement;
    if (k.Accepted) {
      EXPECT_EQ(statement, k.Statement) << k.Filter;
    } else {
      EXPECT_FALSE(error.empty()) << k.Filter;
      EXPECT_EQ(statement, "") << k.Filter;
    }
  }
}

// Firebird binds the string a column is compared with ("=", "<>"), so that reads that
// differ only in their values share one prepared statement; every other literal stays in
// the statement (LIKE patterns keep their index use).
TEST(Filters, FilterLiteralsComparedWithColumnsAreBound) {
  auto fb = DialectConnection<TDataConnection_Firebird>();
  auto my = DialectConnection<TDataConnection_MySql>();
  TZEN_AdapterClass item = ZEN_ItemAdapter::Instance();
  const std::string bound0 = "CAST(:pFilterText0 AS VARCHAR(8191))";
  const std::string bound1 = "CAST(:pFilterText1 AS VARCHAR(8191))";
  const std::string longest(cMaxComparedValueBytes, 'x');
  const std::string longText(8192, 'x');
  struct Case {
    TDataConnection_AbstractDB* C;
    std::string Filter;
    std::string Condition;  // between "WHERE (" and the closing parenthesis
    TSQLParams Params;
  };
  const std::vector<Case> cases = {
      {fb.get(), "HRID = 'O''Brien' and GUID <> 'g'",
       "ZEN_Item.HRID = " + bound0 + " AND ZEN_Item.GUID <> " + bound1,
       {{"pFilterText0", "O'Brien"}, {"pFilterText1", "g"}}},
      {fb.get(), "(HRID = 'a') or not Description = 'b'",
       "(ZEN_Item.HRID = " + bound0 + ") OR NOT ZEN_Item.Description = " + bound1,
       {{"pFilterText0", "a"}, {"pFilterText1", "b"}}},
      {fb.get(), "HRID like 'a%' and Description = 'd'", "ZEN_Item.HRID LIKE 'a%' AND ZEN_Item.Description = " + bound1,
       {{"pFilterText1", "d"}}},
      {fb.get(), "'a' = HRID", "'a' = ZEN_Item.HRID", {}},
      {fb.get(), "UPPER(HRID) = 'A'", "UPPER(ZEN_Item.HRID) = 'A'", {}},
      {fb.get(), "HRID = 'a' || 'b'", "ZEN_Item.HRID = 'a' || 'b'", {}},
      {fb.get(), "HRID in ('a', 'b')", "ZEN_Item.HRID IN ('a', 'b')", {}},
      {fb.get(), "HRID >= 'a' and HRID <= 'b'", "ZEN_Item.HRID >= 'a' AND ZEN_Item.HRID <= 'b'", {}},
      {fb.get(), "Description || HRID = 'ab'", "ZEN_Item.Description || ZEN_Item.HRID = 'ab'", {}},
      {fb.get(), "HRID = '" + longest + "'", "ZEN_Item.HRID = " + bound0, {{"pFilterText0", longest}}},
      // A value longer than a bound one may be stays a literal (one that no column is
      // compared with alone: that is refused past cMaxComparedValueBytes).
      {fb.get(), "UPPER(HRID) = '" + longText + "'", "UPPER(ZEN_Item.HRID) = '" + longText + "'", {}},
      // Engines whose statements are not kept read the literals as before.
      {my.get(), "HRID = 'a'", "ZEN_Item.HRID = 'a'", {}},
  };
  for (const Case& k : cases) {
    std::string statement, error;
    TSQLParams params;
    ASSERT_TRUE(k.C->ComposeClientSelect(item, item->GetAPIClass(), k.Filter, 0, 0, false, statement, params, error))
        << k.Filter << ": " << error;
    EXPECT_NE(statement.find("WHERE (" + k.Condition + ")"), std::string::npos) << k.Filter << "\n" << statement;
    EXPECT_EQ(params, k.Params) << k.Filter;
  }
}

// A condition of many literals binds none of them: each bound value would take its whole
// declared length in the statement's message, and the engine refuses a message of some
// thousand of them. Up to the bound every comparison is bound, past it none is.
TEST(Filters, ManyLiteralsStayInTheStatement) {
  auto fb = DialectConnection<TDataConnection_Firebird>();
  TZEN_AdapterClass item = ZEN_ItemAdapter::Instance();
  auto terms = [](int ACount) {
    std::string f;
    for (int i = 0; i < ACount; ++i) f += (i ? " OR HRID = 'v" : "HRID = 'v") + std::to_string(i) + "'";
    return f;
  };
  for (const int count : {32, 33, 1000}) {
    std::string statement, error;
    TSQLParams params;
    ASSERT_TRUE(fb->ComposeClientSelect(item, item->GetAPIClass(), terms(count), 0, 0, false, statement, params, error))
        << count << ": " << error;
    const bool bound = count <= 32;
    EXPECT_EQ(params.size(), bound ? static_cast<size_t>(count) : 0u) << count;
    EXPECT_EQ(statement.find("ZEN_Item.HRID = 'v" + std::to_string(count - 1) + "'") == std::string::npos, bound)
        << count;
  }
}

TEST(Filters, LimitsAndPages) {
  auto my = DialectConnection<TDataConnection_MySql>();
  TZEN_AdapterClass item = ZEN_ItemAdapter::Instance();
  struct Case {
    std::string Filter;
    int32_t Offset, PageSize;
    std::string Tail;  // the end of the statement; empty: no statement (an empty page)
  };
  const std::vector<Case> cases = {
      {"limit 600", 0, 500, " ORDER BY ZEN_Item.GUID LIMIT 0,500"},
      {"limit 600", 500, 500, " ORDER BY ZEN_Item.GUID LIMIT 500,100"},
      // A limit reached or passed by the offset is an empty page, not every row.
      {"limit 600", 600, 500, ""},
      {"limit 3", 5, 500, ""},
      // Page size 0 reads all rows, within a limit when one is given.
      {"", 0, 0, "ZEN_Item  "},
      {"limit 4", 0, 0, " ORDER BY ZEN_Item.GUID LIMIT 0,4"},
      {"limit 4", 1, 0, " ORDER BY ZEN_Item.GUID LIMIT 1,3"},
      {"", -5, 10, " ORDER BY ZEN_Item.GUID LIMIT 0,10"},
  };
  for (const Case& k : cases) {
    std::string statement, error;
    TSQLParams params;
    ASSERT_TRUE(my->ComposeClientSelect(item, ZEN_Item::Descriptor(), k.Filter, k.Offset, k.PageSize, false,
                                        statement, params, error))
        << error;
    if (k.Tail.empty()) {
      EXPECT_EQ(statement, "") << k.Filter << " " << k.Offset;
    } else {
      ASSERT_GE(statement.size(), k.Tail.size());
      EXPECT_EQ(statement.substr(statement.size() - k.Tail.size()), k.Tail) << statement;
    }
  }
}

TEST(Filters, LiteralsAndBooleans) {
  auto my = DialectConnection<TDataConnection_MySql>();
  auto fb = DialectConnection<TDataConnection_Firebird>();
  EXPECT_EQ(my->EnquoteString("O'Brien \\ x"), "'O''Brien \\\\ x'");
  EXPECT_EQ(my->EnquoteString("\\'"), "'\\\\'''");
  EXPECT_EQ(fb->EnquoteString("O'Brien \\ x"), "'O''Brien \\ x'");
  EXPECT_EQ(fb->GetBooleanFilter("IsVisible", true), "IsVisible = '1'");
  EXPECT_EQ(my->GetBooleanFilter("IsApplicable", false), "IsApplicable = '0'");
}

TEST(Exceptions, DeadlocksMapToOneTextPerEngine) {
  auto my = DialectConnection<TDataConnection_MySql>();
  auto fb = DialectConnection<TDataConnection_Firebird>();
  auto ms = DialectConnection<TDataConnection_MSSQL>();
  auto ora = DialectConnection<TDataConnection_Oracle>();
  struct Case {
    TDataConnection_AbstractDB* C;
    std::string Message;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {my.get(), "Deadlock found when trying to get lock", "A deadlock occurred in the database."},
      {my.get(), "deadlock found when trying", "EDatabaseTest deadlock found when trying"},
      {fb.get(), "ISC ERROR CODE:335544336 lock conflict", "A deadlock occurred in the database."},
      {fb.get(), "ISC ERROR CODE:335544349 duplicate", "EDatabaseTest ISC ERROR CODE:335544349 duplicate"},
      {ms.get(), "Msg 1205, Level 13", "A deadlock occurred in the database."},
      {ora.get(), "ORA-00060: deadlock detected", "A deadlock occurred in the database."},
      {ora.get(), "ORA-00001: unique", "EDatabaseTest ORA-00001: unique"},
  };
  QUARN_EXCEPTION_CLASS(EDatabaseTest, Exception);
  for (const Case& c : cases) {
    ZEN_Result r;
    r.Success = true;
    c.C->HandleException(EDatabaseTest(c.Message), r);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, c.Expected) << c.C->ClassName();
    // The layers above act on the kind, never on the text.
    EXPECT_EQ(r.Failure.Is(TStoreFailureKind::Deadlock), c.Expected == cDatabaseDeadlockMessage) << c.Message;
  }
  // MySQL names a deadlock by its error number too, whatever the language of its messages; a
  // lock wait that ended at its bound is a conflict with another transaction as well.
  struct CodeCase {
    int32_t Code;
    std::string Expected;
  };
  for (const CodeCase& c : std::vector<CodeCase>{{1213, "A deadlock occurred in the database."},
                                                 {1205, "A deadlock occurred in the database."},
                                                 {1206, "The database reported error 1206; the server's log has the details."}}) {
    ZEN_Result r;
    my->HandleException(EZSQLException("Bloqueo", c.Code, "40001"), r);
    EXPECT_EQ(r.Message, c.Expected) << c.Code;
    EXPECT_EQ(r.Failure.Is(TStoreFailureKind::Deadlock), c.Expected == cDatabaseDeadlockMessage) << c.Code;
  }
}

// A data source's failure to connect with AEngineError as its cause, as CreateConnection
// raises it.
template <class E>
[[noreturn]] void RaiseConnected(const E& AEngineError) {
  try {
    throw AEngineError;
  } catch (const std::exception&) {
    throw EDataConnectionFailure("Invalid connection to MySQL.", std::current_exception());
  }
}

// An engine's own text (files of the server, statements) never becomes a client's text: the
// result and the error answer name the failure and its code, and a lock conflict stays the
// deadlock the retries look for.
TEST(Exceptions, EngineTextsBecomeNeutralTextsForClients) {
  const std::string path = "/srv/quarn/data/Data/EmbFirebirdDb.fdb";
  const std::string fbText = "ISC ERROR CODE:335544344\r\n\r\nISC ERROR MESSAGE:\r\nI/O error during \"write\" "
                             "operation for file \"" + path + "\"\r\nError while trying to write to file\r\nNo space left";
  const std::string neutralPrefix = "The database reported error ";
  struct Case {
    std::function<void()> Raise;
    std::string Expected;  // "" for an exception that is not the engine's
  };
  const std::vector<Case> cases = {
      {[&] { throw EFirebirdError(fbText, 335544344, -902, {335544344, 335544737}); },
       "The database reported error 335544344; the server's log has the details."},
      // An engine's error that a tracked function wrapped on its way out.
      {[&] {
         try {
           throw EFirebirdError(fbText, 335544469, -902, {335544469});
         } catch (const std::exception& e) {
           RaiseError(e, 0, llError);
         }
       },
       "The database reported error 335544469; the server's log has the details."},
      // An I/O error whose system error number is that of a full volume, whatever its text.
      {[&] {
         EFirebirdError error("ISC ERROR CODE:335544344 I/O error during \"write\" for " + path, 335544344, -902,
                              {335544344, 335544737});
         error.SystemError = ENOSPC;
         throw error;
       },
       std::string(cDataVolumeFullMessage)},
      // A retried write refused after a full volume: the engine's layer tells it as one.
      {[&] {
         EFirebirdError error("ISC ERROR CODE:335544344 I/O error during \"write_retry\" for " + path, 335544344,
                              -902, {335544344, 335544737});
         error.SystemError = EACCES;
         error.VolumeFull = true;
         throw error;
       },
       std::string(cDataVolumeFullMessage)},
      {[&] { throw EFirebirdError("ISC ERROR CODE:335544336 deadlock " + path, cFirebirdDeadlockCode, -913, {}); },
       std::string(cDatabaseDeadlockMessage)},
      {[&] { throw EZSQLException("Deadlock found when trying to get lock", 0); }, std::string(cDatabaseDeadlockMessage)},
      {[&] { throw EZSQLException("Bloqueo", 1213, "40001"); }, std::string(cDatabaseDeadlockMessage)},
      {[&] { throw EZSQLException("Msg 1205, Level 13: deadlocked", 0); }, std::string(cDatabaseDeadlockMessage)},
      {[&] { throw EZSQLException("Can't create/write to file '" + path + "' (Errcode: 28)", 1, "HY000"); },
       "The database reported error 1; the server's log has the details."},
      {[&] { throw EZSQLException("The table '" + path + "' is full", 0); },
       "The database reported an error; the server's log has the details."},
      // A table that cannot grow, a disk the server waits on: the data volume's sentence; the
      // server's limit of prepared statements: said in the server's words.
      {[&] { throw EZSQLException("The table '" + path + "' is full", 1114, "HY000"); },
       std::string(cDataVolumeFullMessage)},
      {[&] { throw EZSQLException("Disk full (" + path + "); waiting for someone to free some space...", 1021); },
       std::string(cDataVolumeFullMessage)},
      {[&] {
         throw EZSQLException("Can't create more than max_prepared_stmt_count statements (current value: 0)", 1461,
                              "42000");
       },
       std::string(cDatabaseStatementLimitMessage)},
      // The link to the server lost: nothing changed, or a commit's outcome unknown.
      {[&] {
         EZSQLException lost("Lost connection to server during query", 2013, "HY000");
         lost.ConnectionLost = true;
         throw lost;
       },
       std::string(cDatabaseUnavailableMessage)},
      {[&] {
         EZSQLException lost("Lost connection to server during query", 2013, "HY000");
         lost.ConnectionLost = true;
         lost.OutcomeUnknown = true;
         throw lost;
       },
       std::string(cOutcomeUnknownMessage)},
      {[&] { throw Exception("Invalid Folder GUID."); }, ""},
      // A data source that could not connect, by what its engine said (RaiseConnected below
      // raises it while the engine's error is handled, as every engine's CreateConnection
      // does): a server that cannot be reached or has no connection to spare, and a pool
      // with none free, are the database unavailable; the embedded engine's shared memory
      // and a full volume their own sentences; an account or database refused says that the
      // server could not connect, with the engine's number, and nothing else.
      {[&] {
         EZSQLException refused("Cannot connect to MySQL at 127.0.0.1:1 (database \"q\", user \"u\"): Can't "
                                "connect to server on '127.0.0.1' (111) (error 2003)", 2003, "HY000");
         refused.ConnectionLost = true;
         RaiseConnected(refused);
       },
       std::string(cDatabaseUnavailableMessage)},
      {[&] { RaiseConnected(EZSQLException("Cannot connect to MySQL at db: Too many connections", 1040, "08004")); },
       std::string(cDatabaseUnavailableMessage)},
      {[&] {
         EZSQLException exhausted("Timeout expired waiting for pooled connection. Total connections opened 100");
         exhausted.PoolExhausted = true;
         RaiseConnected(exhausted);
       },
       std::string(cDatabaseUnavailableMessage)},
      {[&] {
         RaiseConnected(EZSQLException("Cannot connect to MySQL at db (database \"q\", user \"u\"): Access denied "
                                       "for user 'u'@'localhost' (using password: YES) (error 1045)", 1045, "28000"));
       },
       "The server could not connect to the database (error 1045): nothing was changed; the server's log has the "
       "details."},
      {[&] { RaiseConnected(EZSQLException("Requested database driver was not found: mysql")); },
       std::string(cDatabaseConnectFailedMessage)},
      {[&] { RaiseConnected(Exception("A MySQL connection needs a connector of that engine")); },
       std::string(cDatabaseConnectFailedMessage)},
      {[&] {
         EFirebirdError lost("ISC ERROR CODE:335544721 Unable to complete network request to host", 335544721, -902,
                             {335544721});
         lost.ConnectionLost = true;
         RaiseConnected(lost);
       },
       std::string(cDatabaseUnavailableMessage)},
      {[&] {
         EFirebirdError memory("ISC ERROR CODE:335544344 lock manager: no room in " + path, 335544344, -902, {});
         memory.EngineMemoryFull = true;
         RaiseConnected(memory);
       },
       std::string(cEngineMemoryFullMessage)},
      {[&] { RaiseConnected(EFirebirdError("ISC ERROR CODE:335544344 open " + path, 335544344, -902, {})); },
       "The server could not connect to the database (error 335544344): nothing was changed; the server's log has "
       "the details."},
      // The same wrapped by a tracked function on its way out.
      {[&] {
         try {
           EZSQLException refused("Lost connection to server at 'handshake'", 2013, "HY000");
           refused.ConnectionLost = true;
           RaiseConnected(refused);
         } catch (const std::exception& e) {
           RaiseError(e, 0, llError);
         }
       },
       std::string(cDatabaseUnavailableMessage)},
  };
  InstallDatabaseFailureTexts();
  for (const Case& c : cases) {
    try {
      c.Raise();
      FAIL() << "nothing raised";
    } catch (const std::exception& e) {
      SCOPED_TRACE(ExceptionMessage(e));
      EXPECT_EQ(DatabaseFailureTextForClient(e), c.Expected);
      const std::string shown = c.Expected.empty() ? ExceptionMessage(e) : c.Expected;
      EXPECT_EQ(ClientFailureMessage(e), shown);
      // The error answers of every run mode, the debug mode's too.
      for (TRunMode mode : {rmMaster, rmDebug}) {
        if (!c.Expected.empty()) {
          EXPECT_EQ(GetClientErrorText(e, mode), c.Expected);
        }
      }
      EXPECT_EQ(InternalFailureText(e), c.Expected);
      // The kind of the failure goes with its text, whoever tells it.
      TStoreFailureKind kind = TStoreFailureKind::None;
      if (c.Expected == cDatabaseDeadlockMessage) kind = TStoreFailureKind::Deadlock;
      if (c.Expected == cDatabaseUnavailableMessage || c.Expected == cEngineMemoryFullMessage)
        kind = TStoreFailureKind::Unavailable;
      if (c.Expected == cOutcomeUnknownMessage) kind = TStoreFailureKind::OutcomeUnknown;
      EXPECT_EQ(static_cast<int>(StoreFailureOf(e).Kind), static_cast<int>(kind));
      ZEN_Result told;
      SetClientFailure(told, e);
      EXPECT_FALSE(told.Success);
      EXPECT_EQ(told.Message, shown);
      EXPECT_EQ(static_cast<int>(told.Failure.Kind), static_cast<int>(kind));
      // The result of a failed read or write, as every engine's connection writes it.
      auto my = DialectConnection<TDataConnection_MySql>();
      auto fb = DialectConnection<TDataConnection_Firebird>();
      for (TDataConnection_AbstractDB* connection : {static_cast<TDataConnection_AbstractDB*>(my.get()),
                                                     static_cast<TDataConnection_AbstractDB*>(fb.get())}) {
        ZEN_Result r;
        connection->HandleException(e, r);
        EXPECT_FALSE(r.Success);
        EXPECT_EQ(r.Message.find(path), std::string::npos) << r.Message;
        if (!c.Expected.empty()) {
          EXPECT_EQ(r.Message, c.Expected);
        }
        EXPECT_EQ(static_cast<int>(r.Failure.Kind), static_cast<int>(kind)) << connection->ClassName();
      }
    }
  }
  InternalFailureTextHook = nullptr;
  EXPECT_EQ(InternalFailureText(EFirebirdError(fbText, 335544344, -902, {})), "");
}

// A value that a unique key of the store's rules refused reads as that key's refusal, named in
// upper case, on both engines whose schema the server makes; a primary key (a GUID someone
// holds) is refused in words that name no key; a lock conflict stays a deadlock to retry.
TEST(Exceptions, UniqueKeyRefusalsNameTheirKey) {
  auto my = DialectConnection<TDataConnection_MySql>();
  auto fb = DialectConnection<TDataConnection_Firebird>();
  const std::string refused = std::string(cDuplicateKeyMessage) + "UX_ITEM_HRID";
  struct Case {
    std::string Text;
    int32_t Code;
    std::string Expected;
  };
  for (const Case& c : std::vector<Case>{
           {"Duplicate entry 'IRa-0' for key 'UX_Item_HRID'", 1062, refused},
           {"Duplicate entry 'IRa-0' for key 'zen_item.UX_Item_HRID'", 1062, refused},
           {"Duplicate entry 'for key 'x'' for key 'UX_Item_HRID'", 1586, refused},
           {"Duplicate entry '5A4E0000-0000-4000-8000-0000000000F1' for key 'PRIMARY'", 1062,
            std::string(cDuplicateRowMessage)},
           {"Duplicate entry '5A4E0000-0000-4000-8000-0000000000F1' for key 'zen_folder.PRIMARY'", 1062,
            std::string(cDuplicateRowMessage)},
           // Any other refusal is the engine's: the client reads its neutral text.
           {"Duplicate entry 'IRa-0'", 1062, "The database reported error 1062; the server's log has the details."},
           {"Duplicate entry 'IRa-0' for key 'UX_Item_HRID'", 1206,
            "The database reported error 1206; the server's log has the details."},
       }) {
    ZEN_Result r;
    my->HandleException(EZSQLException(c.Text, c.Code, "23000"), r);
    EXPECT_EQ(r.Message, c.Expected) << c.Text;
    EXPECT_EQ(RefusedUniqueKey(r), c.Expected == refused ? "UX_ITEM_HRID" : "") << c.Text;
    EXPECT_EQ(r.Failure.Is(TStoreFailureKind::DuplicateRow), c.Expected == cDuplicateRowMessage) << c.Text;
  }
  EFirebirdError duplicate("ISC ERROR CODE:335544349 attempt to store duplicate value", 335544349, -803, {335544349});
  duplicate.DuplicateKey = "UX_ITEM_HRID";
  ZEN_Result r;
  fb->HandleException(duplicate, r);
  EXPECT_EQ(r.Message, refused);
  EXPECT_EQ(RefusedUniqueKey(r), "UX_ITEM_HRID");
  duplicate.DuplicateKey = "PK_FOLDER";
  fb->HandleException(duplicate, r);
  EXPECT_EQ(r.Message, std::string(cDuplicateRowMessage));
  EXPECT_EQ(RefusedUniqueKey(r), "");
  fb->HandleException(EFirebirdError("ISC ERROR CODE:335544336 lock conflict", cFirebirdDeadlockCode, -913,
                                     {335544345, 335544349}),
                      r);
  EXPECT_EQ(r.Message, std::string(cDatabaseDeadlockMessage));
  EXPECT_EQ(RefusedUniqueKey(r), "");
  EXPECT_TRUE(r.Failure.Is(TStoreFailureKind::Deadlock));
  // A message that reads like a refusal is no refusal: only the kind tells.
  r.SetError(refused);
  EXPECT_EQ(RefusedUniqueKey(r), "");
  r.SetError("Duplicate folder HRID.");
  EXPECT_EQ(RefusedUniqueKey(r), "");
}

// A failing operation reaches the caller as a framework exception whose context names the
// operations it passed through, outermost first, each with its arguments.
TEST(Exceptions, FailuresCarryTheOperationsInTheirContext) {
  auto my = DialectConnection<TDataConnection_MySql>();
  struct TContextScope {
    TContextScope() { ContextStack().Initialize("D"); }
    ~TContextScope() { ContextStack().Finalize(); }
  } scope;
  const std::string op = "_zen_DataSource.TDataConnection_AbstractDB.";
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message, lines;
  };
  const std::vector<Case> cases = {
      {"nested operations", [&] { my->GetRecordSet("SELECT 1", true); },
       "Exception - The database connection makes no record sets",
       "    |____" + op + "GetRecordSet(ASQL=SELECT 1, AForUpdate=True)\r\n        |____" + op +
           "CreateRecordSet(ASQL=SELECT 1, AForUpdate=True)\r\n"},
      {"no arguments", [&] { my->StartTransaction(); }, "Exception - The database connection makes no transactions",
       "    |_____zen_DataSource.TDataConnection_Abstract.StartTransaction()\r\n"},
      {"refused filter", [&] { my->IsItemExists("Nothing = 1"); },
       "Exception - Unknown column \"Nothing\" in the filter (at position 1)",
       "    |____" + op + "IsItemExists(AFilter=Nothing = 1)\r\n"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const EPVXException& e) {
      EXPECT_EQ(e.Message(), c.message) << c.what;
      EXPECT_EQ(e.Context, "D\r\n" + c.lines) << c.what;
    }
    EXPECT_EQ(ContextStack().AsString(), "D\r\n") << c.what;
  }
}

// ---------------------------------------------------------------------------------------
// Script runner.

TStringList Lines(std::initializer_list<const char*> l) {
  TStringList r;
  for (const char* s : l) r.Add(s);
  return r;
}

TEST(Scripts, StatementsOfAScript) {
  TStringList script = Lines({"/* comment one */", "/* comment two */", "", "CREATE TABLE A (", "  X INT,",
                              "  Y INT);", "", "", "INSERT INTO A VALUES (1, 2);", "/* a", "inner line", "*/",
                              "SELECT 1 FROM A;", "[Version 1.1]", "DELETE FROM A", "[Version 2.0]", "DROP TABLE A;"});
  const std::vector<std::string> expected = {
      "CREATE TABLE A ( X INT, Y INT);",
      "INSERT INTO A VALUES (1, 2);",
      // A comment over several lines is not skipped: its lines start the next statement.
      "inner line */ SELECT 1 FROM A;",
      "[Version 1.1]",
      // A marker after a statement without ";" is joined to it.
      "DELETE FROM A [Version 2.0]",
      "DROP TABLE A;",
  };
  std::vector<std::string> got;
  for (;;) {
    const std::string s = TDataSource_AbstractDB::GetNextSQLCommand(script);
    if (s.empty()) break;
    got.push_back(s);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(script.Count(), 0);
}

TEST(Scripts, VersionMarkers) {
  struct Case {
    std::string Statement, Current;
    bool Start;
  };
  const std::vector<Case> cases = {
      {"[Version 2.0]", "1.1", true},  {"[Version 1.1]", "1.1", false}, {"[version 1.2]", "1.1", true},
      {"[Version 1.0]", "0.9", true},  {"[Version x]", "1.0", false},   {"[Version 2.0]", "", false},
      {"CREATE TABLE A;", "0.1", false}, {"[Version 1.10]", "1.9", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TDataSource_AbstractDB::ShouldStartExecution(c.Statement, c.Current), c.Start)
        << c.Statement << " / " << c.Current;
  EXPECT_TRUE(TDataSource_AbstractDB::IsVersionMarker("[VERSION 3]"));
  EXPECT_FALSE(TDataSource_AbstractDB::IsVersionMarker(" [Version 3]x"));
}

// ---------------------------------------------------------------------------------------
// Settings.

// The launcher (TIniFileReader) and the server (TMemIniFile) read a settings file alike:
// one grammar, whatever odd form a person or another tool gave the file.
TEST(Settings, TheLauncherAndTheServerReadOneGrammar) {
  struct TCase {
    const char* Name;
    std::string Text;
    std::vector<std::tuple<std::string, std::string, std::string>> Reads;  // section, key, value ("" absent)
  };
  const std::vector<TCase> cases = {
      {"a byte-order mark", "\xEF\xBB\xBF[AccessControl]\nAccessControlType=IDSClient\n",
       {{"AccessControl", "AccessControlType", "IDSClient"}}},
      {"a quoted path with a blank", "[General]\nDataPath=\"/srv/quarn data\"\nOther='single'\nHalf=\"open\n",
       {{"General", "DataPath", "/srv/quarn data"}, {"General", "Other", "single"}, {"General", "Half", "\"open"}}},
      {"CR LF and lone CR line ends", "[General]\r\nDataPath=/a\r\nMore=b\r[Next]\rKey = c \r\n",
       {{"General", "DataPath", "/a"}, {"General", "More", "b"}, {"Next", "Key", "c"}}},
      {"a key given twice", "[General]\nDataPath=/first\nDataPath=/second\n", {{"General", "DataPath", "/first"}}},
      {"a section given twice", "[General]\nA=1\n[Other]\nX=9\n[general]\nA=2\nB=3\n",
       {{"General", "A", "1"}, {"GENERAL", "B", "3"}, {"other", "x", "9"}}},
      {"comments, blanks and a value before any section", "DataPath=/outside\n; DataPath=/comment\n\n[General]\n"
       "  # Key=hidden\n  DataPath = /inside  \nlone line\n",
       {{"General", "DataPath", "/inside"}, {"General", "Key", ""}, {"", "DataPath", ""}}},
      {"no line end at the end", "[s]\nk=v", {{"s", "k", "v"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TIniFileReader launcher;
    launcher.SetText(c.Text);
    TMemIniFile server;
    server.SetText(c.Text);
    // What the server writes back reads the same again.
    TMemIniFile rewritten;
    rewritten.SetText(server.Text());
    for (const auto& [section, key, value] : c.Reads) {
      SCOPED_TRACE(section + "/" + key);
      EXPECT_EQ(launcher.ReadString(section, key), value);
      EXPECT_EQ(server.ReadString(section, key, ""), value);
      EXPECT_EQ(rewritten.ReadString(section, key, ""), value);
    }
  }
  // A value the server writes that reading would change (blanks at its ends, enclosing
  // quotes) is written so that both read it back as it was.
  const std::vector<std::string> values = {" padded ", "\"quoted\"", "'single'", "plain", "a \"middle\" quote", ""};
  TMemIniFile written;
  for (size_t i = 0; i < values.size(); ++i) written.WriteString("General", "K" + std::to_string(i), values[i]);
  TIniFileReader launcher;
  launcher.SetText(written.Text());
  TMemIniFile server;
  server.SetText(written.Text());
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string key = "K" + std::to_string(i);
    EXPECT_EQ(launcher.ReadString("General", key), values[i]) << written.Text();
    EXPECT_EQ(server.ReadString("General", key, "absent"), values[i]) << written.Text();
  }
}

TEST(Settings, ImportAndExportPerEngine) {
  const std::string root = CreateUniqueWorkFolder(fs::temp_directory_path().string(), "quarn-ds-root-", 10);
  TDatabaseCatalogHost host;
  host.RootDirectory = [root] { return root; };
  DatabaseCatalogHost = host;
  TMemIniFile in;
  in.SetText(
      "[DataSource]\nDataSourceType=MySQL\nDBLocation=db.local\nUser=quarn\nPassword=s3cret\nDatabaseName=store\n"
      "DatabaseFile=Data\\Store.fdb\n");

  TDataSource_MySql my;
  my.ImportFromIni(in, "DataSource");
  EXPECT_EQ(my.Connector().DBLocation, "db.local");
  EXPECT_EQ(my.Connector().DBUserID, "quarn");
  EXPECT_EQ(my.Connector().DBPassword, "s3cret");
  EXPECT_EQ(my.Connector().DBName, "store");
  EXPECT_EQ(my.Connector().DBIdentifierLeftQuote, "`");
  EXPECT_EQ(my.Connector().DBCharSet, "UTF8");
  EXPECT_EQ(my.Connector().GetSQLID("my`store"), "`my``store`");
  TMemIniFile outMy;
  my.ExportToIni(outMy, "DS");
  EXPECT_EQ(outMy.Text(),
            "[DS]\nDataSourceType=MySQL\nDBLocation=db.local\nUser=quarn\nPassword=s3cret\nDatabaseName=store\n\n");

  // Firebird: a relative file under the catalog root; user and password read, not written.
  TDataSource_Firebird fb;
  fb.ImportFromIni(in, "DataSource");
  EXPECT_EQ(fb.DatabaseFile(), "Data\\Store.fdb");
  EXPECT_EQ(fb.DatabasePath(), root + "/Data/Store.fdb");
  EXPECT_EQ(fb.Connector().DBName, "Store.fdb");
  EXPECT_EQ(fb.Connector().DBLocation, root + "/Data");
  EXPECT_EQ(fb.Connector().DBUserID, "quarn");
  EXPECT_EQ(fb.Connector().DBDriverID, "IBO-Firebird");
  TMemIniFile outFb;
  fb.ExportToIni(outFb, "DS");
  EXPECT_EQ(outFb.Text(), "[DS]\nDataSourceType=Firebird\nDatabaseFile=Data\\Store.fdb\n\n");
  fb.SetDatabaseFile("/srv/stores/a.fdb");
  EXPECT_EQ(fb.DatabasePath(), "/srv/stores/a.fdb");

  // SQL Server and Oracle are read, never written back.
  TDataSource_MSSQL ms;
  TDataSource_Oracle ora;
  ms.ImportFromIni(in, "DataSource");
  ora.ImportFromIni(in, "DataSource");
  EXPECT_EQ(ms.Connector().DBLocation, "db.local");
  EXPECT_EQ(ora.Connector().DBLocation, "");
  EXPECT_EQ(ora.Connector().DBName, "store");
  TMemIniFile outOther;
  ms.ExportToIni(outOther, "DS");
  ora.ExportToIni(outOther, "DS");
  EXPECT_EQ(outOther.Text(), "");

  // The settings file holds a password: it is written readable by its owner only.
  const std::string file = root + "/Quarn.settings";
  ASSERT_TRUE(outMy.SaveToFile(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(TMemIniFile(file).ReadString("ds", "password", ""), "s3cret");
  fs::remove_all(root);
  DatabaseCatalogHost = {};
}

// The process's one log of the database's failures, given back as the process has it (its
// interval, no fault held) when the test ends, whatever fails.
struct TRestoredFailureLog {
  TRepeatedFaultLog& Log = DatabaseFailureLog();
  ~TRestoredFailureLog() {
    Log.SetInterval(cDatabaseFailureLogInterval);
    Log.Over();
  }
};

// Every engine's failure to connect goes through the one log of the database's failures: one
// that says the database is unavailable (a server that refuses the connection) is logged once
// an interval, whichever engine met it; any other is logged each time.
TEST(Settings, EveryEnginesFailureToConnectIsLoggedThroughTheDatabaseFailureLog) {
  const TRestoredFailureLog restore;
  TRepeatedFaultLog& faults = restore.Log;
  struct TCase {
    std::unique_ptr<TDataSource_AbstractDB> DS;
    std::string Context;
  };
  std::vector<TCase> cases;
  cases.push_back({std::make_unique<TDataSource_MySql>(), "TDataSource_MySql.CreateConnection"});
  cases.push_back({std::make_unique<TDataSource_MSSQL>(), "TDataSource_MsSql.CreateConnection"});
  cases.push_back({std::make_unique<TDataSource_Oracle>(), "TDataSource_Oracle.CreateConnection"});
  constexpr int cCalls = 4;
  for (TCase& c : cases) {
    SCOPED_TRACE(c.Context);
    faults.SetInterval(std::chrono::hours(1));
    faults.Over();
    // Complete settings; nothing listens on the port.
    c.DS->Connector().DBLocation = "127.0.0.1:1";
    c.DS->Connector().DBName = "x";
    c.DS->Connector().DBUserID = "u";
    c.DS->Connector().DBPassword = "p";
    test_support::TLogCapture log("EngineConnectFailures");
    int unavailable = 0;
    for (int i = 0; i < cCalls; ++i) {
      try {
        c.DS->CreateConnection();
        ADD_FAILURE() << "connected to nothing";
      } catch (const std::exception& e) {
        if (StoreFailureOf(e).Is(TStoreFailureKind::Unavailable)) ++unavailable;
      }
    }
    const int lines = log.Recorder->Count(llError, c.Context);
    if (unavailable == cCalls) {
      EXPECT_EQ(lines, 1);
      EXPECT_TRUE(faults.Faulty());
    } else {
      EXPECT_EQ(lines, cCalls);
    }
  }
}

// While the database is gone every call meets it, whatever step it was at: a link lost before
// a statement (unavailable) and one lost while a commit was on its way (its outcome unknown)
// are one family, each place and reason logged once an interval, by the data layer's own
// lines and by the request handlers' (the hook the web methods and routes log through); a
// statement that waited behind another session (busy) and any other failure are logged
// each time.
TEST(Settings, EveryFailureOfTheDatabaseGoneIsLoggedOnceAnInterval) {
  const TRestoredFailureLog restore;
  TRepeatedFaultLog& faults = restore.Log;
  const auto failure = [](const std::string& AText, int32_t ACode, bool ALost, bool AOutcomeUnknown, bool ABusy) {
    EZSQLException e(AText, ACode);
    e.ConnectionLost = ALost;
    e.OutcomeUnknown = AOutcomeUnknown;
    e.TimedOut = ABusy;
    e.Busy = ABusy;
    return e;
  };
  struct TCase {
    std::string Name;
    EZSQLException Failure;
    bool Held;  // once an interval (else each time)
  };
  const std::vector<TCase> cases = {
      {"unavailable", failure("Server has gone away", 2006, true, false, false), true},
      {"outcome unknown", failure("Lost connection to server during query", 2013, true, true, false), true},
      {"busy", failure("The database server answers, but not this call's statement within its bound", 2013, true,
                       false, true),
       false},
      {"refused", failure("You have an error in your SQL syntax", 1064, false, false, false), false},
  };
  ASSERT_TRUE(static_cast<bool>(HoldDatabaseFailureLineHook));
  constexpr int cCalls = 4;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    faults.SetInterval(std::chrono::hours(1));
    faults.Over();
    test_support::TLogCapture log("GoneFamily");
    for (int i = 0; i < cCalls; ++i) {
      LogDatabaseFailure(c.Failure, "Add ZEN_Folder");
      std::string note;
      if (!HoldDatabaseFailureLineHook(c.Failure, "TJSONServer", note)) Logger().Error(c.Failure, "TJSONServer" + note);
    }
    const int expected = c.Held ? 1 : cCalls;
    EXPECT_EQ(log.Recorder->Count(llError, "Add ZEN_Folder"), expected);
    EXPECT_EQ(log.Recorder->Count(llError, "TJSONServer"), expected);
    EXPECT_EQ(faults.Faulty(), c.Held);
  }
}

TEST(Settings, IncompleteSettingsFailTheConnectionTest) {
  struct Case {
    std::unique_ptr<TDataSource_Abstract> DS;
    std::string Message;
  };
  // Each says which of the keys a connection needs its settings lack.
  std::vector<Case> cases;
  cases.push_back({std::make_unique<TDataSource_MySql>(),
                   "Invalid connection to MySQL. The data source's settings lack DBLocation, DatabaseName, User and "
                   "Password."});
  cases.push_back({std::make_unique<TDataSource_MSSQL>(),
                   "Invalid connection to MSSQL. The data source's settings lack DBLocation, DatabaseName, User and "
                   "Password."});
  cases.push_back({std::make_unique<TDataSource_Oracle>(),
                   "Invalid connection to Oracle. The data source's settings lack DatabaseName, User and Password."});
  cases.push_back({std::make_unique<TDataSource_Firebird>(),
                   "Invalid connection to Firebird. The data source's settings lack DatabaseFile."});
  for (Case& c : cases) {
    ZEN_Result r;
    r.Success = true;
    c.DS->TestConnection(r);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, c.Message);
  }
  // A MySQL store without a password (the others given) is refused naming it, by the test
  // and by the store's creation alike.
  {
    TDataSource_MySql noPassword;
    noPassword.Connector().DBLocation = "127.0.0.1:1";
    noPassword.Connector().DBName = "x";
    noPassword.Connector().DBUserID = "u";
    for (const bool create : {false, true}) {
      ZEN_Result refused;
      if (create)
        noPassword.Initialize(refused);
      else
        noPassword.TestConnection(refused);
      EXPECT_FALSE(refused.Success);
      EXPECT_EQ(refused.Message, "Invalid connection to MySQL. The data source's settings lack Password.");
    }
  }
  // A Firebird file that is not there.
  {
    TDataSource_Firebird missing;
    missing.SetDatabaseFile("/nonexistent-quarn-folder/store.fdb");
    ZEN_Result refused;
    missing.TestConnection(refused);
    EXPECT_EQ(refused.Message, "Invalid connection to Firebird. The database file that DatabaseFile names does not exist.");
  }
  // Complete settings that reach no server: the engine's failure is the test's result.
  TDataSource_MySql my;
  my.Connector().DBLocation = "127.0.0.1:1";
  my.Connector().DBName = "x";
  my.Connector().DBUserID = "u";
  my.Connector().DBPassword = "p";
  ZEN_Result r;
  my.TestConnection(r);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "Invalid connection to MySQL.");
  ZEN_Result init;
  my.Initialize(init);
  EXPECT_FALSE(init.Success);
  EXPECT_EQ(init.Message.rfind("Failed to create MySQL database.\n", 0), 0u) << init.Message;
  // SQL Server and Oracle neither create nor upgrade a schema, and say so
  // (StoreInitialization.EnginesWithoutScriptsRefuseAndSaySo).
  TDataSource_Oracle ora;
  ZEN_Result untouched;
  untouched.Message = "as before";
  ora.Initialize(untouched);
  EXPECT_FALSE(untouched.Success);
  EXPECT_NE(untouched.Message, "as before");
}

TEST(EventChannel, RegistrationNeverFailsTheCaller) {
  TLogCapture log;
  TRecordingService service;
  EventDispatchServiceHook = [&] { return &service; };
  SetEventDispatcherChannelName("session-7", "channel-7");
  EXPECT_EQ(EventDispatcherChannelName(), "channel-7");
  ASSERT_EQ(service.Record.RegisteredChannels.size(), 1u);
  EXPECT_EQ(service.Record.RegisteredChannels[0], std::make_pair(std::string("session-7"), std::string("channel-7")));
  service.Record.FailRegister = true;
  SetEventDispatcherChannelName("session-8", "channel-8");
  EXPECT_EQ(EventDispatcherChannelName(), "channel-8");
  EXPECT_TRUE(log.Recorder->Contains("cannot register"));
  SetEventDispatcherChannelName("session-9", "");  // an empty name registers nothing
  EXPECT_EQ(service.Record.RegisteredChannels.size(), 1u);
  SetEventDispatcherChannelName("");
  EventDispatchServiceHook = nullptr;
}

// ---------------------------------------------------------------------------------------
// Embedded Firebird: a catalog root with the scripts and the template, and a store built
// from it once; every test works on its own copy.

class StoreEnvironment {
 public:
  static StoreEnvironment& Get() {
    static StoreEnvironment env;
    return env;
  }
  bool Ready() const { return FReady; }
  const std::string& Error() const { return FError; }
  const std::string& Root() const { return FRoot; }
  // A fresh copy of the built store; answers its path.
  std::string CopyStore() { return test_support::CopyBuiltStore(FRoot, FStore); }
  // A new catalog root with the scripts (optionally a creation script of its own) and the
  // template; the hooks point at it until the next call.
  static std::string MakeRoot(const std::string& ACreateScript = {}) {
    return test_support::MakeStoreRoot("quarn-store-", ACreateScript);
  }
  static void PointHooksAt(const std::string& root) { test_support::PointStoreHooksAt(root); }
  void UseOwnRoot() { PointHooksAt(FRoot); }

 private:
  StoreEnvironment() {
    if (!gFirebirdRootSet || !test_support::FirebirdTemplateBuilt()) {
      FError = "no Firebird template was built";
      return;
    }
    FRoot = MakeRoot();
    const test_support::TBuiltStore store = test_support::BuildFirebirdStore("Data/Store.fdb");
    FReady = store.Ready;
    FError = store.Error;
    FStore = store.Path;
  }
  ~StoreEnvironment() {
    std::error_code ec;
    if (!FRoot.empty()) fs::remove_all(FRoot, ec);
  }
  bool FReady = false;
  std::string FError;
  std::string FRoot;
  std::string FStore;
};

std::unique_ptr<StringList> GUIDs(std::initializer_list<std::string> l) {
  auto r = std::make_unique<StringList>();
  for (const std::string& s : l) r->Add(s);
  return r;
}

std::string NewGUID() {
  static int n = 0;
  ++n;
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%08X-0000-4000-8000-%012X", 0x5EED0000 + n, n * 7919);
  return buf;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreEnvironment& env = StoreEnvironment::Get();
    QUARN_REQUIRE_REAL_PART(env.Ready()) << "no store: " << env.Error();
    env.UseOwnRoot();
    Path = env.CopyStore();
    DS = std::make_unique<TDataSource_Firebird>();
    DS->Connector().DBUserID = "SYSDBA";
    static_cast<TIBOServiceConnector&>(DS->Connector()).LockTimeout = 1;
    DS->SetDatabaseFile(Path);
    Conn = NewConnection();
  }
  void TearDown() override {
    Conn.reset();
    DS.reset();
    std::error_code ec;
    if (!Path.empty()) fs::remove(Path, ec);
  }
  std::unique_ptr<TDataConnection_AbstractDB> NewConnection() {
    std::unique_ptr<TDataConnection_Abstract> c = DS->CreateConnection();
    return std::unique_ptr<TDataConnection_AbstractDB>(static_cast<TDataConnection_AbstractDB*>(c.release()));
  }
  void Exec(const std::string& sql) {
    std::string error;
    ASSERT_TRUE(Conn->ExecuteStatement(sql, error)) << sql << ": " << error;
  }
  int Scalar(const std::string& sql) {
    auto other = NewConnection();  // a separate attachment sees only committed data
    auto rs = other->GetRecordSet(sql, false);
    rs->Open();
    return rs->Fields(0)->AsInteger();
  }

  std::unique_ptr<ZEN_Item> MakeItem(const std::string& hrid, const std::string& creator = "") {
    auto i = std::make_unique<ZEN_Item>();
    i->GUID = NewGUID();
    i->HRID = hrid;
    i->CreatedByGUID = creator;
    i->Description = "item " + hrid;
    return i;
  }
  // Adds the objects; the list owns them.
  void Add(ZEN_ObjectList& list, bool expectSuccess = true) {
    ZEN_EditResultList r;
    Conn->AddObjects(list, false, r);
    if (expectSuccess) {
      ASSERT_TRUE(r.Success) << r.GetFirstErrorMessage();
    }
  }
  std::vector<ZEN_Object*> Get(TZEN_Class cls, const std::string& filter, ZEN_ObjectList& into,
                               ZEN_GetResult& result, int offset = 0, int pageSize = 0) {
    into.Clear();
    Conn->GetObjects(filter, cls, into, result, offset, pageSize);
    return std::vector<ZEN_Object*>(into.begin(), into.end());
  }

  std::string Path;
  std::unique_ptr<TDataSource_Firebird> DS;
  std::unique_ptr<TDataConnection_AbstractDB> Conn;
};

// ---------------------------------------------------------------------------------------
// The store from nothing.

std::set<std::string> RelationColumns(TDataConnection_AbstractDB& C, const std::string& relation) {
  std::set<std::string> r;
  auto rs = C.GetRecordSet(
      "SELECT TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = '" + UpperCase(relation) + "'",
      false);
  rs->Open();
  while (!rs->Eof()) {
    r.insert(rs->Fields(0)->AsString());
    rs->Next();
  }
  return r;
}

TEST_F(StoreTest, InitializeBuildsTheSchemaOfEveryAdapter) {
  // The shared store was built by Initialize from the template; every adapter finds its
  // view and table with every column.
  for (TZEN_AdapterClass a : DefaultAdapters()) {
    const std::set<std::string> view = RelationColumns(*Conn, a->GetTableName());
    ASSERT_FALSE(view.empty()) << a->GetTableName();
    for (const TAdapterColumn* c : a->ReadColumns())
      EXPECT_EQ(view.count(UpperCase(c->Name)), c->Write == acwComputed ? 0u : 1u) << a->GetTableName() << "." << c->Name;
  }
  EXPECT_EQ(RelationColumns(*Conn, "ACLDATA"),
            (std::set<std::string>{"OBJECTGUID", "TRUSTEEGUID", "TRUSTEETYPE", "ACCESSRIGHTS"}));
}

TEST(StoreInitialization, FromNothingAndAfterAFailure) {
  QUARN_REQUIRE_REAL_PART(StoreEnvironment::Get().Ready()) << "no store: " << StoreEnvironment::Get().Error();
  // A creation script that fails half way: no store is left behind to block the next try.
  TStringList broken;
  broken.LoadFromFile(std::string(QUARN_INIT_SCRIPT_DIR) + "/Firebird_CreateTables.sql");
  broken.Add("CREATE TABLE BROKEN (;");
  const std::string root = StoreEnvironment::MakeRoot(broken.Text());
  {
    TDataSource_Firebird ds;
    ds.Connector().DBUserID = "SYSDBA";
    ZEN_Result r;
    ds.Initialize(r);  // the default file under the catalog root
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message.rfind("Database initialization script failed.\n", 0), 0u) << r.Message;
    EXPECT_EQ(ds.DatabasePath(), root + "/Data/EmbFirebirdDb.fdb");
    EXPECT_FALSE(fs::exists(ds.DatabasePath()));
    EXPECT_TRUE(fs::is_empty(root + "/Data"));  // no temporary file left either
  }
  // With the script mended, the next start builds the store.
  fs::copy_file(std::string(QUARN_INIT_SCRIPT_DIR) + "/Firebird_CreateTables.sql",
                root + "/_QuarnResources/Private/Init/Firebird_CreateTables.sql", fs::copy_options::overwrite_existing);
  {
    TDataSource_Firebird ds;
    ds.Connector().DBUserID = "SYSDBA";
    ZEN_Result r;
    ds.Initialize(r);
    EXPECT_TRUE(r.Success) << r.Message;
    EXPECT_TRUE(fs::exists(ds.DatabasePath()));
    ZEN_Result t;
    ds.TestConnection(t);
    EXPECT_TRUE(t.Success) << t.Message;
    // Initializing an existing store with its tables (another server may just have made
    // it) takes it as it is.
    const auto size = fs::file_size(ds.DatabasePath());
    ZEN_Result again;
    ds.Initialize(again);
    EXPECT_TRUE(again.Success) << again.Message;
    EXPECT_EQ(fs::file_size(ds.DatabasePath()), size);
  }
  // Without a template no store can be made.
  fs::remove(root + "/_QuarnResources/Private/FirebirdDbTemplate.fdb");
  {
    TDataSource_Firebird ds;
    ds.SetDatabaseFile("Data/Other.fdb");
    ZEN_Result r;
    ds.Initialize(r);
    EXPECT_EQ(r.Message, "Failed to create embedded Firebird database.");
  }
  fs::remove_all(root);
  StoreEnvironment::Get().UseOwnRoot();
}

// The data folder (here the catalog root) writable by another account: a link it planted where
// the store's folder is made, to an empty folder or to one holding a store of its own, is not
// followed. Nothing is made or opened there; without the link the store is made as ever, in a
// folder of the account's alone.
TEST(StoreInitialization, ALinkPlantedAtTheStoresFolderIsNotFollowed) {
  QUARN_REQUIRE_REAL_PART(StoreEnvironment::Get().Ready()) << "no store: " << StoreEnvironment::Get().Error();
  const std::string root = StoreEnvironment::MakeRoot();
  const std::string outside = root + "-outside";
  fs::create_directories(outside);
  fs::remove_all(root + "/Data");
  SetFolderTop(root);
  for (const bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "a store planted behind the link" : "an empty folder behind the link");
    if (planted) test_support::WriteFile(outside + "/EmbFirebirdDb.fdb", "not a store of ours");
    fs::create_directory_symlink(outside, root + "/Data");
    TDataSource_Firebird ds;
    ds.Connector().DBUserID = "SYSDBA";
    ZEN_Result r;
    ds.Initialize(r);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, "Failed to create embedded Firebird database.\nThe store's folder " + root +
                             "/Data is a symbolic link, which is not followed: nothing was made there.");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, planted ? std::vector<std::string>{"EmbFirebirdDb.fdb"} : std::vector<std::string>{});
    if (planted) {
      EXPECT_EQ(test_support::ReadFile(outside + "/EmbFirebirdDb.fdb"), "not a store of ours");
    }
    fs::remove(root + "/Data");
  }
  {
    TDataSource_Firebird ds;
    ds.Connector().DBUserID = "SYSDBA";
    ZEN_Result r;
    ds.Initialize(r);
    EXPECT_TRUE(r.Success) << r.Message;
    struct stat st {};
    ASSERT_EQ(::lstat((root + "/Data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    EXPECT_TRUE(fs::exists(root + "/Data/EmbFirebirdDb.fdb"));
  }
  SetFolderTop("");
  fs::remove_all(root);
  fs::remove_all(outside);
  StoreEnvironment::Get().UseOwnRoot();
}

// Servers started at once on an empty catalog root each make the store from the template:
// one copy is renamed into place, the others take it as made; every one succeeds and no
// temporary copy is left.
TEST(StoreInitialization, ServersMakingTheStoreAtOnceAllSucceed) {
  QUARN_REQUIRE_REAL_PART(StoreEnvironment::Get().Ready()) << "no store: " << StoreEnvironment::Get().Error();
  const std::string root = StoreEnvironment::MakeRoot();
  constexpr int cServers = 3;
  std::vector<ZEN_Result> results(cServers);
  std::vector<std::string> paths(cServers);
  std::vector<std::thread> starts;
  for (int i = 0; i < cServers; ++i)
    starts.emplace_back([&, i] {
      TDataSource_Firebird ds;
      ds.Connector().DBUserID = "SYSDBA";
      ds.Initialize(results[static_cast<size_t>(i)]);
      paths[static_cast<size_t>(i)] = ds.DatabasePath();
    });
  for (std::thread& t : starts) t.join();
  for (const ZEN_Result& r : results) EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_TRUE(fs::exists(root + "/Data/EmbFirebirdDb.fdb"));
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(root + "/Data")) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "EmbFirebirdDb.fdb");
  }
  EXPECT_EQ(files, 1u);
  fs::remove_all(root);
  StoreEnvironment::Get().UseOwnRoot();
}

// ---------------------------------------------------------------------------------------
// The store's schema table (data/StoreSchema.h): a new store gets it from the table, never
// from the scripts.

// A store just made by its data source has every object of the store's schema table: setting
// the schema up once more finds each of them there and adds nothing.
void ExpectEveryStoreSchemaObject(TDataSource_Abstract& ASource) {
  TLogCapture log;
  const std::vector<TSchemaObjectState> states = SetUpStoreSchema(ASource);
  const std::span<const TStoreSchemaObject> objects = StoreSchemaObjects();
  ASSERT_EQ(states.size(), objects.size());
  for (size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i], TSchemaObjectState::Present) << objects[i].Name;
  EXPECT_FALSE(log.Recorder->Contains("---- Added")) << "the new store lacked an object";
}

// The identifiers of a script's statements (its comment lines left out), in capitals.
std::set<std::string> ScriptIdentifiers(const std::string& AFile) {
  TStringList lines;
  lines.LoadFromFile(AFile);
  std::set<std::string> words;
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string line = Trim(lines[i]);
    if (line.rfind("/*", 0) == 0) continue;
    std::string word;
    for (const char c : line + " ") {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
        word += c;
      } else if (!word.empty()) {
        words.insert(UpperCase(word));
        word.clear();
      }
    }
  }
  return words;
}

// No script writes an object of the store's schema table (a table, an index or a trigger of
// it): a new store gets every one from the table, so the two cannot make it differently.
TEST(SchemaScripts, WriteNoObjectOfTheStoreSchemaTable) {
  int checked = 0;
  for (const char* file : {"Firebird_CreateTables.sql", "MySQL_CreateTables.sql", "Firebird_UpgradeTables.sql",
                           "MySQL_UpgradeTables.sql"}) {
    const std::set<std::string> words = ScriptIdentifiers(std::string(QUARN_INIT_SCRIPT_DIR) + "/" + file);
    ASSERT_TRUE(words.count("CREATE")) << file;
    for (const TStoreSchemaObject& object : StoreSchemaObjects()) {
      // A seed is a row of the row counts' seed table, which is an object of its own.
      if (object.Kind == TSchemaObjectKind::RowCountSeed) continue;
      EXPECT_FALSE(words.count(UpperCase(std::string(object.Name)))) << file << " writes " << object.Name;
      ++checked;
    }
  }
  EXPECT_GT(checked, 4 * 20);
}

// A new embedded store, made in a new file or in an empty database at its place, is whole
// when its creation answers: every object of the schema table is there. A creation script
// that keeps an object of the table from being made leaves no store and says what it lacks.
TEST(StoreInitialization, ANewStoreHasEveryObjectOfTheSchemaTable) {
  QUARN_REQUIRE_REAL_PART(StoreEnvironment::Get().Ready()) << "no store: " << StoreEnvironment::Get().Error();
  TStringList shipped;
  shipped.LoadFromFile(std::string(QUARN_INIT_SCRIPT_DIR) + "/Firebird_CreateTables.sql");
  // A table of the row counts made another way: its index (over a column it lacks) cannot be
  // made, nor anything of the row counts after it.
  TStringList foreign;
  foreign.Assign(shipped);
  foreign.Add("CREATE TABLE " + std::string(cRowCountDeltaTable) + " (X INTEGER);");
  const struct {
    std::string Name;
    std::string Script;  // empty: the shipped one
    bool EmptyDatabaseFirst;
    std::string Failure;  // empty: made whole
  } cases[] = {
      {"a new file", "", false, ""},
      {"an empty database at its place", "", true, ""},
      {"a new file, the row counts' table made by the script", foreign.Text(), false,
       "Database initialization failed.\nThe new store lacks its index IX_RowCountDelta_TableID, table "
       "ZEN_RowCountSeed, trigger TR_Item_CountAdd, trigger TR_Item_CountDel, trigger TR_ItemRevision_CountAdd, "
       "trigger TR_ItemRevision_CountDel, trigger TR_ItemRevisionLink_CountAdd, trigger TR_ItemRevisionLink_CountDel, "
       "row count of ZEN_Item, row count of ZEN_ItemRevision, row count of ZEN_ItemRevisionLink, which could not be "
       "made (see the server log)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string root = StoreEnvironment::MakeRoot(c.Script);
    const std::string place = root + "/Data/EmbFirebirdDb.fdb";
    if (c.EmptyDatabaseFirst) fs::copy_file(root + "/_QuarnResources/Private/FirebirdDbTemplate.fdb", place);
    TDataSource_Firebird ds;
    ds.Connector().DBUserID = "SYSDBA";
    ZEN_Result r;
    ds.Initialize(r);
    ASSERT_EQ(ds.DatabasePath(), place);
    if (c.Failure.empty()) {
      ASSERT_TRUE(r.Success) << r.Message;
      ExpectEveryStoreSchemaObject(ds);
    } else {
      EXPECT_FALSE(r.Success);
      EXPECT_EQ(r.Message, c.Failure);
      EXPECT_TRUE(fs::is_empty(root + "/Data")) << "a store that lacks objects was left";
    }
    fs::remove_all(root);
  }
  StoreEnvironment::Get().UseOwnRoot();
}

// ---------------------------------------------------------------------------------------
// A store whose creation stopped part-way (its process killed): the next start completes it.

// Every statement of each creation script names the object it makes, so that a start can
// tell which of them a store made part-way has; the names read are the script's.
TEST(SchemaScripts, EveryCreationStatementNamesTheObjectItMakes) {
  const struct {
    std::string Statement;
    bool Known;
    TSchemaObjectKind Kind;
    std::string What, Name, Table;
  } cases[] = {
      {"CREATE TABLE ZEN_Quarn ( GUID VARCHAR(36) NOT NULL, CONSTRAINT PK_Quarn PRIMARY KEY (GUID));", true,
       TSchemaObjectKind::Table, "table", "ZEN_Quarn", ""},
      {"create view ZEN_ItemInfo (GUID, HRID) AS SELECT GUID, HRID FROM ZEN_Item;", true, TSchemaObjectKind::Table,
       "view", "ZEN_ItemInfo", ""},
      {"CREATE INDEX IX_Item_Folder ON ZEN_Item (FolderGUID);", true, TSchemaObjectKind::Index, "index",
       "IX_Item_Folder", "ZEN_Item"},
      {"CREATE UNIQUE INDEX UX_A ON ZEN_A (B);", true, TSchemaObjectKind::Index, "index", "UX_A", "ZEN_A"},
      {"CREATE TRIGGER TR_A FOR ZEN_A ACTIVE AFTER INSERT POSITION 0 AS BEGIN X; END", true,
       TSchemaObjectKind::Trigger, "trigger", "TR_A", "ZEN_A"},
      {"CREATE TRIGGER TR_A AFTER DELETE ON ZEN_A FOR EACH ROW X;", true, TSchemaObjectKind::Trigger, "trigger",
       "TR_A", "ZEN_A"},
      {"INSERT INTO ZEN_A (B) VALUES (1);", false, TSchemaObjectKind::Table, "", "", ""},
      {"CREATE INDEX IX_A (B);", false, TSchemaObjectKind::Index, "index", "", ""},
      {"CREATE TABLE `odd name` (B INT);", false, TSchemaObjectKind::Table, "table", "`odd", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Statement);
    const TDataSource_AbstractDB::TCreatedObject object = TDataSource_AbstractDB::CreatedObjectOf(c.Statement);
    EXPECT_EQ(object.Known, c.Known);
    if (!c.Known) continue;
    EXPECT_EQ(object.Kind, c.Kind);
    EXPECT_EQ(object.What, c.What);
    EXPECT_EQ(object.Name, c.Name);
    EXPECT_EQ(object.Table, c.Table);
  }
  for (const char* file : {"Firebird_CreateTables.sql", "MySQL_CreateTables.sql"}) {
    SCOPED_TRACE(file);
    TStringList script;
    script.LoadFromFile(std::string(QUARN_INIT_SCRIPT_DIR) + "/" + file);
    std::map<std::string, int> kinds;
    for (std::string statement; !(statement = TDataSource_AbstractDB::GetNextSQLCommand(script)).empty();) {
      const TDataSource_AbstractDB::TCreatedObject object = TDataSource_AbstractDB::CreatedObjectOf(statement);
      EXPECT_TRUE(object.Known) << statement;
      ++kinds[object.What];
    }
    EXPECT_EQ(kinds["table"], 30);
    EXPECT_EQ(kinds["view"], 3);
    EXPECT_GE(kinds["index"], 30);
  }
}

int CountLines(const TLogRecorder& ARecorder, const std::string& AText) {
  int n = 0;
  for (const std::string& line : ARecorder.Lines) n += line.find(AText) != std::string::npos ? 1 : 0;
  return n;
}

// Runs the first ACount statements of the shipped creation script AFile on AConnection, as
// a creation killed after them left the store.
void RunFirstStatements(TDataConnection_AbstractDB& AConnection, const std::string& AFile, size_t ACount) {
  TStringList script;
  script.LoadFromFile(std::string(QUARN_INIT_SCRIPT_DIR) + "/" + AFile);
  for (size_t i = 0; i < ACount; ++i) {
    const std::string statement = TDataSource_AbstractDB::GetNextSQLCommand(script);
    ASSERT_FALSE(statement.empty()) << "the script has fewer than " << ACount << " statements";
    std::string error;
    ASSERT_TRUE(AConnection.ExecuteStatement(statement, error)) << statement << ": " << error;
  }
}

size_t StatementCount(const std::string& AFile) {
  TStringList script;
  script.LoadFromFile(std::string(QUARN_INIT_SCRIPT_DIR) + "/" + AFile);
  size_t n = 0;
  while (!TDataSource_AbstractDB::GetNextSQLCommand(script).empty()) ++n;
  return n;
}

// Every object of the shipped creation script AFile is in the store of AConnection.
void ExpectEveryScriptObject(TDataConnection_AbstractDB& AConnection, const std::string& AFile) {
  TStringList script;
  script.LoadFromFile(std::string(QUARN_INIT_SCRIPT_DIR) + "/" + AFile);
  int checked = 0;
  for (std::string statement; !(statement = TDataSource_AbstractDB::GetNextSQLCommand(script)).empty();) {
    const TDataSource_AbstractDB::TCreatedObject object = TDataSource_AbstractDB::CreatedObjectOf(statement);
    EXPECT_TRUE(AConnection.SchemaObjectExists(object.Kind, object.Name, object.Table))
        << "the store lacks its " << object.What << " " << object.Name;
    ++checked;
  }
  EXPECT_GT(checked, 60);
}

// What a store that holds its records lacks of its creation (a start killed part-way made
// it, and an older server took it as made) is made at the next start, with the schema
// table's objects; what it has stays.
void ExpectStartCompletesTheCreation(TDataSource_AbstractDB& ASource, TDataConnection_AbstractDB& AConnection,
                                     const std::string& AScript, bool AMySQL) {
  for (const std::string& drop : {std::string("DROP VIEW ZEN_ItemInfo"),
                                   std::string(AMySQL ? "DROP INDEX IX_Item_Folder ON ZEN_Item" : "DROP INDEX IX_Item_Folder"),
                                   std::string("DROP TABLE ZEN_AsyncScriptTask")}) {
    std::string error;
    ASSERT_TRUE(AConnection.ExecuteStatement(drop, error)) << drop << ": " << error;
  }
  DataConnectionPool().Clear();
  DetachPooledAttachments();
  TLogCapture log;
  SetUpStoreSchema(ASource);
  EXPECT_EQ(CountLines(*log.Recorder, "---- The store was made in part only"), 1);
  EXPECT_TRUE(log.Recorder->Contains("making what it lacks of its creation: table ZEN_AsyncScriptTask, index "
                                     "IX_Item_Folder, view ZEN_ItemInfo"))
      << "the lacking objects are named in the script's order";
  std::unique_ptr<TDataConnection_Abstract> c = ASource.CreateConnection();
  ExpectEveryScriptObject(dynamic_cast<TDataConnection_AbstractDB&>(*c), AScript);
  // A whole store is left as it is.
  TLogCapture again;
  SetUpStoreSchema(ASource);
  EXPECT_EQ(CountLines(*again.Recorder, "---- The store was made in part only"), 0);
}

TEST_F(StoreTest, AStartCompletesTheCreationOfAStoreThatHoldsItsRecords) {
  ExpectStartCompletesTheCreation(*DS, *Conn, "Firebird_CreateTables.sql", false);
}


// The points where a creation may stop: after so many statements of the script (counted
// from its end when negative, so that only the views are left), and whether the unique
// keys of the schema table were made too.
struct TCreationCut {
  std::string Name;
  long Statements;  // of the script; <= 0: all but -Statements
  bool UniqueKeys;
  bool Completed;   // the start logs that it makes what the store lacks of its creation
};

const TCreationCut cCreationCuts[] = {
    {"its first table only", 1, false, true},
    {"12 tables", 12, false, true},
    {"22 tables", 22, false, true},
    {"every table, some indexes", 40, false, true},
    {"all but its views", -3, false, true},
    {"all but its last view", -1, false, true},
    {"the whole script, none of the schema table", 0, false, false},
    {"the whole script and the unique keys", 0, true, false},
};

size_t CutStatements(const TCreationCut& ACut, const std::string& AFile) {
  return ACut.Statements > 0 ? static_cast<size_t>(ACut.Statements)
                             : StatementCount(AFile) - static_cast<size_t>(-ACut.Statements);
}

// An embedded store at its place whose creation stopped part-way (a start killed while it
// made the store in place) is made whole by the next start, whatever it has.
TEST(StoreInitialization, AStoreLeftPartMadeIsCompletedAtTheNextStart) {
  QUARN_REQUIRE_REAL_PART(StoreEnvironment::Get().Ready()) << "no store: " << StoreEnvironment::Get().Error();
  for (const TCreationCut& cut : cCreationCuts) {
    SCOPED_TRACE(cut.Name);
    const std::string root = StoreEnvironment::MakeRoot();
    const std::string place = root + "/Data/EmbFirebirdDb.fdb";
    fs::copy_file(root + "/_QuarnResources/Private/FirebirdDbTemplate.fdb", place);
    TDataSource_Firebird ds;
    ds.Connector().DBUserID = "SYSDBA";
    ds.SetDatabaseFile(place);
    {
      std::unique_ptr<TDataConnection_Abstract> c = ds.CreateConnection();
      auto& db = dynamic_cast<TDataConnection_AbstractDB&>(*c);
      RunFirstStatements(db, "Firebird_CreateTables.sql", CutStatements(cut, "Firebird_CreateTables.sql"));
      if (cut.UniqueKeys) SetUpStoreSchemaPart(db, TSchemaPart::UniqueKeys);
    }
    DataConnectionPool().Clear();
    DetachPooledAttachments();
    TLogCapture log;
    ZEN_Result r;
    ds.Initialize(r);
    ASSERT_TRUE(r.Success) << r.Message;
    EXPECT_EQ(CountLines(*log.Recorder, "---- The store was made in part only"), cut.Completed ? 1 : 0);
    EXPECT_EQ(CountLines(*log.Recorder, "---- The store's tables were made already"), cut.Completed ? 0 : 1);
    {
      std::unique_ptr<TDataConnection_Abstract> c = ds.CreateConnection();
      ExpectEveryScriptObject(dynamic_cast<TDataConnection_AbstractDB&>(*c), "Firebird_CreateTables.sql");
    }
    ExpectEveryStoreSchemaObject(ds);
    DataConnectionPool().Clear();
    DetachPooledAttachments();
    fs::remove_all(root);
  }
  StoreEnvironment::Get().UseOwnRoot();
}

// The copies of the template that killed starts left next to the store (each start makes its
// new store in a copy of its own) go at the next start; other files stay.
TEST(StoreInitialization, CopiesLeftByKilledStartsAreRemoved) {
  QUARN_REQUIRE_REAL_PART(StoreEnvironment::Get().Ready()) << "no store: " << StoreEnvironment::Get().Error();
  const std::string root = StoreEnvironment::MakeRoot();
  const std::string data = root + "/Data";
  const std::string templ = root + "/_QuarnResources/Private/FirebirdDbTemplate.fdb";
  // Copies made for this store (however recent), as WorkFileNameBeside names them.
  for (int i = 0; i < 2; ++i) fs::copy_file(templ, WorkFileNameBeside(data + "/EmbFirebirdDb.fdb"));
  // Work files of other targets, which other processes may still be writing, and files that
  // only look like copies.
  for (const char* kept : {".EmbFirebirdDb.fdb.quarn-short.tmp", ".Other.fdb.quarn-A1b2C3d4e5f6g7h8.tmp",
                           ".quarn-A1b2C3d4e5f6g7h8.tmp", ".EmbFirebirdDb.fdb.quarn-A1b2C3d4e5f6g7h8.bak"})
    fs::copy_file(templ, data + "/" + kept);
  TDataSource_Firebird ds;
  ds.Connector().DBUserID = "SYSDBA";
  ZEN_Result r;
  ds.Initialize(r);
  ASSERT_TRUE(r.Success) << r.Message;
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(data)) files.insert(entry.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"EmbFirebirdDb.fdb", ".EmbFirebirdDb.fdb.quarn-short.tmp",
                                          ".Other.fdb.quarn-A1b2C3d4e5f6g7h8.tmp", ".quarn-A1b2C3d4e5f6g7h8.tmp",
                                          ".EmbFirebirdDb.fdb.quarn-A1b2C3d4e5f6g7h8.bak"}));
  DataConnectionPool().Clear();
  DetachPooledAttachments();
  fs::remove_all(root);
  StoreEnvironment::Get().UseOwnRoot();
}

// A copy of the template that fails after part of it was written leaves no file: neither a
// store at the place nor a copy beside it; the next start with a sound template makes the
// store. (The template here is a file that says it is empty and then reads as more: the
// copy raises once its bytes went out.)
TEST(StoreInitialization, ATemplateCopyThatFailsHalfWayLeavesNoStore) {
  QUARN_REQUIRE_REAL_PART(StoreEnvironment::Get().Ready()) << "no store: " << StoreEnvironment::Get().Error();
  const std::string root = StoreEnvironment::MakeRoot();
  const std::string data = root + "/Data";
  const std::string templ = root + "/_QuarnResources/Private/FirebirdDbTemplate.fdb";
  const std::string sound = templ + ".sound";
  fs::rename(templ, sound);
  fs::create_symlink("/proc/self/status", templ);
  {
    TDataSource_Firebird ds;
    ds.Connector().DBUserID = "SYSDBA";
    ZEN_Result r;
    ds.Initialize(r);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, "Failed to create embedded Firebird database.");
    EXPECT_FALSE(fs::exists(fs::symlink_status(ds.DatabasePath())));
    EXPECT_TRUE(fs::is_empty(data));
  }
  fs::remove(templ);
  fs::rename(sound, templ);
  {
    TDataSource_Firebird ds;
    ds.Connector().DBUserID = "SYSDBA";
    ZEN_Result r;
    ds.Initialize(r);
    ASSERT_TRUE(r.Success) << r.Message;
    ZEN_Result t;
    ds.TestConnection(t);
    EXPECT_TRUE(t.Success) << t.Message;
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(data)) files.insert(entry.path().filename().string());
    EXPECT_EQ(files, std::set<std::string>{"EmbFirebirdDb.fdb"});
  }
  DataConnectionPool().Clear();
  DetachPooledAttachments();
  fs::remove_all(root);
  StoreEnvironment::Get().UseOwnRoot();
}

// A start while another one is still making the embedded store in place waits for it (the
// lock of the store's folder), then takes the store as that one made it.
TEST(StoreInitialization, AStartWaitsForAnEmbeddedCreatorStillAtWork) {
  QUARN_REQUIRE_REAL_PART(StoreEnvironment::Get().Ready()) << "no store: " << StoreEnvironment::Get().Error();
  const std::string root = StoreEnvironment::MakeRoot();
  const std::string place = root + "/Data/EmbFirebirdDb.fdb";
  fs::copy_file(root + "/_QuarnResources/Private/FirebirdDbTemplate.fdb", place);
  TDataSource_Firebird creator;
  creator.Connector().DBUserID = "SYSDBA";
  creator.SetDatabaseFile(place);
  const int folder = ::open((root + "/Data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  TLogCapture log;
  ZEN_Result r;
  std::thread start([&] {
    TDataSource_Firebird ds;
    ds.Connector().DBUserID = "SYSDBA";
    ds.SetDatabaseFile(place);
    ds.Initialize(r);
  });
  {
    std::unique_ptr<TDataConnection_Abstract> c = creator.CreateConnection();
    auto& db = dynamic_cast<TDataConnection_AbstractDB&>(*c);
    RunFirstStatements(db, "Firebird_CreateTables.sql", StatementCount("Firebird_CreateTables.sql"));
  }
  const std::vector<TSchemaObjectState> made = SetUpStoreSchema(creator);
  EXPECT_TRUE(StoreSchemaObjectsMissing(made).empty());
  ::close(folder);  // lets the lock go
  start.join();
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(CountLines(*log.Recorder, "---- The store's tables were made already"), 1);
  EXPECT_EQ(CountLines(*log.Recorder, "---- The store was made in part only"), 0);
  ExpectEveryStoreSchemaObject(creator);
  DataConnectionPool().Clear();
  DetachPooledAttachments();
  fs::remove_all(root);
  StoreEnvironment::Get().UseOwnRoot();
}

// SQL Server and Oracle stores get their tables from their administrator: a set-up or an
// upgrade there fails with what to do, whatever the result said before.
TEST(StoreInitialization, EnginesWithoutScriptsRefuseAndSaySo) {
  TDataSource_MSSQL mssql;
  TDataSource_Oracle oracle;
  const struct {
    TDataSource_Abstract* Source;
    std::string Engine;
  } cases[] = {{&mssql, "SQL Server"}, {&oracle, "Oracle"}};
  const std::string folder = TDataSource_AbstractDB::ScriptFolder();
  for (const auto& c : cases) {
    ZEN_Result created;
    created.Success = true;  // as the file store's set-up leaves it
    c.Source->Initialize(created);
    EXPECT_FALSE(created.Success) << c.Engine;
    EXPECT_EQ(created.Message, "This server cannot create the store's tables on " + c.Engine +
                                   ": it has scripts for MySQL and Firebird only (in " + folder + "). Create them on " +
                                   c.Engine + " yourself, following MySQL_CreateTables.sql, then start the server again.");
    ZEN_Result upgraded;
    upgraded.Success = true;
    c.Source->Upgrade("JXRQuarn-1.0.0", upgraded);
    EXPECT_FALSE(upgraded.Success) << c.Engine;
    EXPECT_EQ(upgraded.Message, "This server cannot upgrade the store's tables on " + c.Engine +
                                    ": it has scripts for MySQL and Firebird only (in " + folder + "). Upgrade them on " +
                                    c.Engine + " yourself, following MySQL_UpgradeTables.sql, then start the server again.");
  }
}

// ---------------------------------------------------------------------------------------
// Upgrade scripts.

// Copies a file aside on construction and puts it back on destruction, also when the test
// fails half way or removed the file meanwhile.
class TFileRestorer {
 public:
  explicit TFileRestorer(std::string APath) : FPath(std::move(APath)), FSaved(FPath + ".saved") {
    fs::copy_file(FPath, FSaved, fs::copy_options::overwrite_existing);
  }
  ~TFileRestorer() {
    std::error_code ec;
    fs::rename(FSaved, FPath, ec);
    if (ec) ADD_FAILURE() << "could not put back " << FPath << ": " << ec.message();
  }
  TFileRestorer(const TFileRestorer&) = delete;
  TFileRestorer& operator=(const TFileRestorer&) = delete;

 private:
  std::string FPath;
  std::string FSaved;
};

class UpgradeTest : public StoreTest {
 protected:
  // A script of tables of its own: U_<tag>_00 before the first marker, then one table after
  // each of the markers 1.0, 1.1 and 2.0 (U_<tag>_10, _11 and _20).
  static std::string MarkedScript(const std::string& tag) {
    const std::string path = StoreEnvironment::Get().Root() + "/upgrade-" + tag + ".sql";
    const std::string create = "CREATE TABLE U_" + tag;
    const std::vector<std::string> lines = {
        "/* upgrade */", create + "_00 (X INTEGER);", "[Version 1.0]", create + "_10", "(X INTEGER);",
        "[Version 1.1]", create + "_11 (X INTEGER);", "[Version 2.0]", create + "_20 (X INTEGER);"};
    TStringList script;
    for (const std::string& line : lines) script.Add(line);
    script.SaveToFile(path);
    return path;
  }
  bool TableExists(const std::string& table) {
    return Scalar("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = '" + table + "'") == 1;
  }
  // The engine's own upgrade script under the catalog root.
  static std::string EngineScript() {
    return StoreEnvironment::Get().Root() + "/_QuarnResources/Private/Init/Firebird_UpgradeTables.sql";
  }
};

TEST_F(UpgradeTest, RunsWhatFollowsTheCurrentVersion) {
  struct Case {
    std::string Tag, Current;
    std::set<std::string> Created;  // of _00, _10, _11 and _20
  };
  const std::vector<Case> cases = {
      {.Tag = "A", .Current = "1.1", .Created = {"_20"}},                // only what follows the 2.0 marker
      {.Tag = "B", .Current = "0.9", .Created = {"_10", "_11", "_20"}},  // what follows 1.0, 1.1 and 2.0
      {.Tag = "C", .Current = "7.0", .Created = {}},                     // nothing newer: nothing runs
  };
  for (const Case& c : cases) {
    ZEN_Result r;
    DS->UpgradeTables(MarkedScript(c.Tag), c.Current, false, r);
    EXPECT_TRUE(r.Success) << c.Tag << ": " << r.Message;
    for (const char* suffix : {"_00", "_10", "_11", "_20"})
      EXPECT_EQ(TableExists("U_" + c.Tag + suffix), c.Created.count(suffix) == 1) << c.Tag << suffix;
  }
}

TEST_F(UpgradeTest, AMissingScriptIsReported) {
  ZEN_Result r;
  DS->UpgradeTables(StoreEnvironment::Get().Root() + "/upgrade-none.sql", "1.0", false, r);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "Database upgrade script missing.");
}

// The engine's own script brings a store of schema 1.0 (no trustee kinds in the access-control
// cache) to the current one: the rows of everybody's trustee become kind 0, the others 1.
TEST_F(UpgradeTest, TheShippedEngineScriptBringsAVersion10StoreUpToDate) {
  std::string error;
  ASSERT_TRUE(Conn->ExecuteStatement("ALTER TABLE ACLDATA DROP TrusteeType", error)) << error;
  ASSERT_TRUE(Conn->ExecuteStatement("DROP INDEX IX_Folder_ParentFolderHRID", error)) << error;
  ASSERT_TRUE(Conn->ExecuteStatement("INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, AccessRights) VALUES "
                                     "('0B1EC700-0000-4000-8000-000000000001', "
                                     "'044927FF-D489-11E1-A429-385E32E0CE67', 1)",
                                     error))
      << error;
  ASSERT_TRUE(Conn->ExecuteStatement("INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, AccessRights) VALUES "
                                     "('0B1EC700-0000-4000-8000-000000000001', 'some-user', 3)",
                                     error))
      << error;
  TLogCapture log;
  ZEN_Result r;
  DS->Upgrade("1.0", r);
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_FALSE(log.Recorder->Contains("WARNING: Upgrade table script is missing"));  // it was found and run
  EXPECT_EQ(RelationColumns(*Conn, "ACLDATA"),
            (std::set<std::string>{"OBJECTGUID", "TRUSTEEGUID", "TRUSTEETYPE", "ACCESSRIGHTS"}));
  EXPECT_EQ(Scalar("SELECT TrusteeType FROM ACLDATA WHERE TrusteeGUID = '044927FF-D489-11E1-A429-385E32E0CE67'"), 0);
  EXPECT_EQ(Scalar("SELECT TrusteeType FROM ACLDATA WHERE TrusteeGUID = 'some-user'"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'IX_FOLDER_PARENTFOLDERHRID'"), 1);
}

TEST_F(UpgradeTest, AFailingEngineScriptIsReportedAndWhatRanStays) {
  const TFileRestorer restorer(EngineScript());
  Lines({"[Version 3.0]", "CREATE TABLE U_30 (X INTEGER);", "CREATE TABLE U_30 (X INTEGER);"}).SaveToFile(EngineScript());
  ZEN_Result r;
  DS->Upgrade("2.5", r);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message.rfind("Database upgrade script failed.\n", 0), 0u) << r.Message;
  EXPECT_TRUE(TableExists("U_30"));  // Firebird runs it without a transaction: what ran stays
}

TEST_F(UpgradeTest, AMissingEngineScriptWarnsAndSucceeds) {
  const TFileRestorer restorer(EngineScript());
  fs::remove(EngineScript());
  TLogCapture log;
  ZEN_Result r;
  DS->Upgrade("2.5", r);
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_TRUE(log.Recorder->Contains("WARNING: Upgrade table script is missing"));
}

TEST_F(StoreTest, AFailingScriptInATransactionLeavesNothing) {
  TStringList script = Lines({"INSERT INTO ZEN_Language (GUID, HRID) VALUES ('L-TX-1', 'tx');",
                              "INSERT INTO ZEN_Language (GUID, HRID) VALUES ('L-TX-1', 'again');"});
  ZEN_Result r;
  DS->RunSQLScript(script, true, r);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Language WHERE GUID = 'L-TX-1'"), 0);
}

// ---------------------------------------------------------------------------------------
// Round trips of every stored column of every adapter.

// A field standing for a stored value, to fill objects through the adapters' own readers.
class TValueField : public TAnyDBField {
 public:
  explicit TValueField(TDBValue v) : TAnyDBField(nullptr, "v"), V(std::move(v)) {}
  std::string GetProperty_AsString() override { return DBValueToString(V); }
  int32_t GetProperty_AsInteger() override { return static_cast<int32_t>(DBValueToInt64(V)); }
  TDateTime GetProperty_AsDateTime() override { return DBValueToDateTime(V); }
  bool GetProperty_IsNull() override { return DBValueIsNull(V); }
  TDBValue V;
};

// Distinct values per column and seed.
TDBValue SampleValue(const TAdapterColumn& c, int seed, int index) {
  switch (c.Type) {
    case actInteger:
      return int64_t{(seed * 31 + index) % 2};  // also a valid ordinal of the task status
    case actDateTime:
      return TDBDateTime{EncodeDateTime(2020 + seed, 1 + index % 12, 1 + index, 10, 20 + seed, 30, 125 * seed)};
    case actBoolean:
      return std::string((seed + index) % 2 ? "1" : "0");
    case actList:
      return std::string(seed == 1 ? "A|B|C" : "X|Y");
    case actLongText:
      return std::string(3000 + seed, static_cast<char>('a' + index % 26)) + "-" + c.Name;
    default:
      return std::string(c.Name).substr(0, 28) + "-" + IntToStr(seed);
  }
}

void Fill(ZEN_Object& obj, TZEN_AdapterClass a, int seed) {
  std::vector<const TAdapterColumn*> cols;
  a->CollectColumns(obj.ClassType(), cols);
  int index = 0;
  for (const TAdapterColumn* c : cols) {
    ++index;
    if (c->Write == acwReadOnly || c->Write == acwComputed || std::string(c->Name) == "GUID") continue;
    if (std::string(c->Name) == "RawData") {
      auto& comp = static_cast<ZEN_Component&>(obj);
      comp.Revision->HRID = "CMP-" + IntToStr(seed);
      comp.Revision->Description = "component revision " + IntToStr(seed);
      continue;
    }
    TValueField f(SampleValue(*c, seed, index));
    c->Read(obj, f);
  }
}

// The stored value of a column as comparable text.
std::string StoredText(const TAdapterColumn& c, const ZEN_Object& obj) {
  const TDBValue v = c.Value(obj);
  if (const auto* d = std::get_if<TDBDateTime>(&v)) return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", d->Value);
  return DBValueToString(v);
}

void ExpectSameStored(TZEN_AdapterClass a, const ZEN_Object& expected, const ZEN_Object& actual) {
  std::vector<const TAdapterColumn*> cols;
  a->CollectColumns(expected.ClassType(), cols);
  for (const TAdapterColumn* c : cols) {
    if (c->Write == acwReadOnly || c->Write == acwComputed) continue;
    EXPECT_EQ(StoredText(*c, actual), StoredText(*c, expected)) << a->ClassName() << "." << c->Name;
  }
}

TEST_F(StoreTest, EveryAdapterRoundTripsEveryStoredColumn) {
  for (TZEN_AdapterClass a : DefaultAdapters()) {
    if (a->UpdateTableName().empty()) continue;  // read only
    SCOPED_TRACE(a->ClassName());
    TZEN_Class cls = a->GetAPIClass();
    ZEN_ObjectList list(true);
    std::unique_ptr<ZEN_Object> original = cls->Create();
    Fill(*original, a, 1);
    original->GUID = NewGUID();
    ZEN_Object* added = cls->Create().release();
    Fill(*added, a, 1);
    added->GUID = original->GUID;
    list.Add(added);
    ZEN_EditResultList addResult;
    Conn->AddObjects(list, true, addResult);
    ASSERT_TRUE(addResult.Success) << addResult.GetFirstErrorMessage();
    ASSERT_EQ(addResult.Results.Count(), 1);
    EXPECT_EQ(addResult.Results.GetItems(0)->GUID, original->GUID);

    // Read back without a caller: shareable classes too.
    const std::string filter = "GUID = '" + original->GUID + "'";
    ZEN_ObjectList read(true);
    ZEN_GetResult gr;
    Get(cls, filter, read, gr);
    ASSERT_TRUE(gr.Success) << gr.Message;
    ASSERT_EQ(read.Count(), 1);
    EXPECT_EQ(read.GetItems(0)->ClassType(), cls);
    ExpectSameStored(a, *original, *read.GetItems(0));
    if (cls == ZEN_Component::Descriptor()) {
      EXPECT_EQ(static_cast<ZEN_Component*>(read.GetItems(0))->ToRawData(),
                static_cast<ZEN_Component*>(original.get())->ToRawData());
    }

    // Update with other values: insert-only columns (and HRID where the class forbids
    // changing it) keep the first ones.
    ZEN_ObjectList changed(true);
    ZEN_Object* update = cls->Create().release();
    Fill(*update, a, 2);
    update->GUID = original->GUID;
    changed.Add(update);
    ZEN_EditResultList ur;
    Conn->UpdateObjects(changed, true, ur);
    ASSERT_TRUE(ur.Success) << ur.GetFirstErrorMessage();
    EXPECT_EQ(ur.Results.GetItems(0)->GUID, original->GUID);
    std::unique_ptr<ZEN_Object> expected = cls->Create();
    Fill(*expected, a, 2);
    expected->GUID = original->GUID;
    std::vector<const TAdapterColumn*> cols;
    a->CollectColumns(cls, cols);
    for (const TAdapterColumn* c : cols) {
      const bool keepsFirst =
          c->Write == acwInsertOnly || (c->Write == acwHRID && !a->AllowHRIDUpdate());
      if (keepsFirst) {
        TValueField f(c->Value(*original));
        if (c->Type == actDateTime) f.V = TDBDateTime{DBValueToDateTime(c->Value(*original))};
        c->Read(*expected, f);
      }
    }
    Get(cls, filter, read, gr);
    ASSERT_EQ(read.Count(), 1);
    ExpectSameStored(a, *expected, *read.GetItems(0));

    // Delete.
    ZEN_EditResultList dr;
    Conn->DeleteObjects(*GUIDs({original->GUID}), cls, false, dr);
    EXPECT_TRUE(dr.Success) << dr.Message;
    Get(cls, filter, read, gr);
    EXPECT_TRUE(gr.Success);
    EXPECT_EQ(read.Count(), 0);
  }
}

TEST_F(StoreTest, ViewsSupplyTheColumnsOfOtherTables) {
  ZEN_ObjectList list(true);
  auto item = MakeItem("ITEM-V");
  item->ContentTypeGUID = "CT-1";
  item->FolderGUID = "F-1";
  auto* state = new ZEN_LifeCycleState();
  state->GUID = NewGUID();
  state->IsVisible = false;
  state->IsApplicable = true;
  auto* rev = new ZEN_ItemRevision();
  rev->GUID = NewGUID();
  rev->ItemGUID = item->GUID;
  rev->LifeCycleStateGUID = state->GUID;
  rev->Comment = "the comment";
  rev->LastModifiedAt = EncodeDateTime(2022, 2, 2, 2, 2, 2, 0);
  auto* pointer = new ZEN_AcquisitionPointer();
  pointer->GUID = rev->GUID;
  pointer->SourceQuarnGUID = "SRC-Q";
  pointer->SourceGUID = "SRC-G";
  list.Add(item.release());
  list.Add(state);
  list.Add(rev);
  list.Add(pointer);
  Add(list);
  ZEN_ObjectList read(true);
  ZEN_GetResult gr;
  Get(ZEN_ItemRevision::Descriptor(), "", read, gr);
  ASSERT_EQ(read.Count(), 1) << gr.Message;
  auto* r = static_cast<ZEN_ItemRevision*>(read.GetItems(0));
  EXPECT_EQ(r->ItemHRID, "ITEM-V");
  EXPECT_EQ(r->ItemDescription, "item ITEM-V");
  EXPECT_EQ(r->ContentTypeGUID, "CT-1");
  EXPECT_EQ(r->FolderGUID, "F-1");
  EXPECT_EQ(r->SourceQuarnGUID, "SRC-Q");
  EXPECT_EQ(r->SourceGUID, "SRC-G");
  EXPECT_FALSE(r->IsVisible);
  EXPECT_TRUE(r->IsApplicable);
  Get(ZEN_ItemInfo::Descriptor(), "HRID = 'ITEM-V'", read, gr);
  ASSERT_EQ(read.Count(), 1) << gr.Message;
  auto* info = static_cast<ZEN_ItemInfo*>(read.GetItems(0));
  EXPECT_EQ(info->RevComment, "the comment");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", info->RevLastModifiedAt), "2022-02-02 02:02:02");
}

// ---------------------------------------------------------------------------------------
// Access control.

class AccessTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string other = "O0000000-0000-0000-0000-000000000009";
    // item1: an entry for the user; item2: a group entry and a public one; item3: an
    // entry without the get bit; item4: created by the user; item5: created by the user
    // and shared with someone else; item6: someone else's entry only; item7: an entry for
    // the account.
    const char* creators[] = {"", "", "", "U", "U", "", ""};
    ZEN_ObjectList list(true);
    for (int i = 0; i < 7; ++i) {
      auto item = MakeItem("I-" + IntToStr(i + 1), std::string(creators[i]) == "U" ? Caller.User : other);
      Items.push_back(item->GUID);
      list.Add(item.release());
    }
    Add(list);
    auto entry = [&](int item, const std::string& trustee, int rights) {
      Exec("INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, AccessRights) VALUES ('" + Items[item - 1] + "', '" +
           trustee + "', " + IntToStr(rights) + ")");
    };
    entry(1, Caller.User, 3);
    entry(2, Caller.Groups[0], 1);
    entry(2, std::string(cPublicTrusteeGUID), 5);
    entry(3, Caller.User, 2);
    entry(5, other, 1);
    entry(6, other, 7);
    entry(7, Caller.Account, 9);
  }
  // HRID -> (AccessRights, IsShared) of what the caller reads.
  std::map<std::string, std::pair<int, bool>> Read(TZEN_Class cls, const std::string& filter = "") {
    ZEN_ObjectList read(true);
    ZEN_GetResult gr;
    Get(cls, filter, read, gr);
    EXPECT_TRUE(gr.Success) << gr.Message;
    std::map<std::string, std::pair<int, bool>> r;
    for (ZEN_Object* o : read) {
      auto* i = static_cast<ZEN_Item*>(o);
      r[i->HRID] = {i->AccessRights, static_cast<bool>(i->IsShared)};
    }
    return r;
  }
  std::map<std::string, int> ReadFolderlessRights(TZEN_Class cls) {
    std::map<std::string, int> r;
    for (auto& [k, v] : Read(cls)) r[k] = v.first;
    return r;
  }
  TFakeCaller Caller;
  std::vector<std::string> Items;
};

TEST_F(AccessTest, EntriesOwnersAndAdministrators) {
  const int full = cFullAccessRights;
  Conn->SetAccessControl(&Caller);
  EXPECT_EQ(ReadFolderlessRights(ZEN_Item::Descriptor()),
            (std::map<std::string, int>{{"I-1", 3}, {"I-2", 5}, {"I-4", full}, {"I-5", full}, {"I-7", 9}}));
  ZEN_GetResult cr;
  EXPECT_EQ(Conn->GetObjectsCount("", ZEN_Item::Descriptor(), cr), 5);
  EXPECT_TRUE(cr.Success) << cr.Message;

  // Shared flags: an item is shared when it has any entry. Items do not store IsShared;
  // folders read it from the statement.
  ZEN_ObjectList list(true);
  auto* folder = new ZEN_Folder();
  folder->GUID = NewGUID();
  folder->HRID = "F-OWN";
  folder->CreatedByGUID = Caller.User;
  list.Add(folder);
  Add(list);
  ZEN_ObjectList read(true);
  ZEN_GetResult gr;
  Get(ZEN_Folder::Descriptor(), "", read, gr);
  ASSERT_EQ(read.Count(), 1) << gr.Message;
  EXPECT_FALSE(static_cast<ZEN_Folder*>(read.GetItems(0))->IsShared);
  EXPECT_EQ(static_cast<ZEN_Folder*>(read.GetItems(0))->AccessRights, full);
  Exec("INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, AccessRights) VALUES ('" + folder->GUID + "', 'someone', 1)");
  Get(ZEN_Folder::Descriptor(), "", read, gr);
  ASSERT_EQ(read.Count(), 1);
  EXPECT_TRUE(static_cast<ZEN_Folder*>(read.GetItems(0))->IsShared);

  // An administrator reads everything with full rights.
  Caller.Admin = true;
  EXPECT_EQ(ReadFolderlessRights(ZEN_Item::Descriptor()),
            (std::map<std::string, int>{{"I-1", full}, {"I-2", full}, {"I-3", full}, {"I-4", full}, {"I-5", full},
                                        {"I-6", full}, {"I-7", full}}));
  EXPECT_EQ(Conn->GetObjectsCount("", ZEN_Item::Descriptor(), cr), 7);
  Get(ZEN_Folder::Descriptor(), "", read, gr);
  EXPECT_TRUE(static_cast<ZEN_Folder*>(read.GetItems(0))->IsShared);

  // A class that suppresses access control reads every object with the largest entry.
  Caller.Admin = false;
  EXPECT_EQ(ReadFolderlessRights(ZEN_NonSharedItem::Descriptor()),
            (std::map<std::string, int>{{"I-1", 3}, {"I-2", 5}, {"I-3", 2}, {"I-4", full}, {"I-5", full}, {"I-6", 7},
                                        {"I-7", 9}}));

  // Without a caller (a plain read) every object is read, rights left unset.
  Conn->SetAccessControl(nullptr);
  EXPECT_EQ(ReadFolderlessRights(ZEN_Item::Descriptor()).size(), 7u);
}

// An administrator of one organisation reads as everyone does, and the rows of the users the
// store records for his organisation as his own: never another organisation's rows that no
// entry of his reaches, nor those of a user recorded for another organisation since.
TEST_F(AccessTest, AnAdministratorOfOneOrganisationReadsItsRowsOnly) {
  const int full = cFullAccessRights;
  const std::string other = "O0000000-0000-0000-0000-000000000009";  // the creator of I-1..I-3, I-6, I-7
  const std::string his = "A0000000-0000-0000-0000-0000000000A1", another = "A0000000-0000-0000-0000-0000000000A2";
  // Many users of his organisation besides (more than one statement's list of values).
  std::vector<std::string> users;
  for (int i = 0; i < 2500; ++i) users.push_back(NewGUID());
  users.push_back(other);
  auto record = NewConnection();
  EXPECT_EQ(RecordOrganisationUsers(*record, his, users).Added, 2501);
  Caller.Admin = true;
  Caller.EveryOrganisation = false;
  Conn->SetAccessControl(&Caller);
  const std::map<std::string, int> asUser = {{"I-1", 3}, {"I-2", 5}, {"I-4", full}, {"I-5", full}, {"I-7", 9}};
  const std::map<std::string, int> asAdministrator = {{"I-1", full}, {"I-2", full}, {"I-3", full}, {"I-4", full},
                                                      {"I-5", full}, {"I-6", full}, {"I-7", full}};
  struct TCase {
    const char* Name;
    std::string Organisation;
    std::vector<std::string> HisUsers;  // recorded for his organisation before the read
    std::map<std::string, int> Rights;
  };
  for (const TCase& c : std::vector<TCase>{
           {"another organisation's administrator", another, users, asUser},
           {"his organisation's administrator", his, users, asAdministrator},
           {"his organisation without the creator", his, {users.begin(), users.end() - 1}, asUser},
           {"his organisation with the creator again", his, users, asAdministrator}}) {
    SCOPED_TRACE(c.Name);
    RecordOrganisationUsers(*record, his, c.HisUsers);
    Caller.Organisation = c.Organisation;
    EXPECT_EQ(ReadFolderlessRights(ZEN_Item::Descriptor()), c.Rights);
    ZEN_GetResult cr;
    EXPECT_EQ(Conn->GetObjectsCount("", ZEN_Item::Descriptor(), cr), static_cast<int>(c.Rights.size()));
    EXPECT_TRUE(cr.Success) << cr.Message;
    // A page of the ordered read (the read driven from the access entries) agrees.
    ZEN_ObjectList page(true);
    ZEN_GetResult pr;
    Get(ZEN_Item::Descriptor(), "order by HRID", page, pr, 0, 100);
    EXPECT_EQ(page.Count(), static_cast<int>(c.Rights.size())) << pr.Message;
  }
  // A user the record moves to another organisation is no longer his.
  RecordOrganisationUsers(*record, another, {other});
  Caller.Organisation = his;
  EXPECT_EQ(ReadFolderlessRights(ZEN_Item::Descriptor()), asUser);
  EXPECT_EQ(RecordedOrganisationOf(*record, other), another);
}

// The record of an organisation's users follows the list it is given: listed users are
// added or moved from another organisation, users no longer listed leave it, and other
// organisations' users stay as they were.
TEST_F(StoreTest, TheRecordOfAnOrganisationsUsersFollowsItsList) {
  const std::string a = "A0000000-0000-0000-0000-0000000000A1", b = "A0000000-0000-0000-0000-0000000000A2";
  const std::string u1 = NewGUID(), u2 = NewGUID(), u3 = NewGUID(), u4 = NewGUID();
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  struct TStep {
    const char* Name;
    std::string Account;
    std::vector<std::string> Listed;
    int64_t Added, Moved, Removed;
    std::vector<std::string> A, B;  // the record after it
  };
  for (const TStep& step : std::vector<TStep>{
           {"a's first list", a, {u1, u2, u2, ""}, 2, 0, 0, {u1, u2}, {}},
           {"b's first list", b, {u3, u4}, 2, 0, 0, {u1, u2}, {u3, u4}},
           {"u2 moves to b", b, {u2, u3, u4}, 0, 1, 0, {u1}, {u2, u3, u4}},
           {"u4 leaves b, in another case", b, {LowerCase(u2), u3}, 0, 0, 1, {u1}, {u2, u3}},
           {"the same list again", b, {u2, u3}, 0, 0, 0, {u1}, {u2, u3}},
           {"a empty", a, {}, 0, 0, 1, {}, {u2, u3}}}) {
    SCOPED_TRACE(step.Name);
    const TOrganisationRecordChange change = RecordOrganisationUsers(*Conn, step.Account, step.Listed);
    EXPECT_EQ(change.Added, step.Added);
    EXPECT_EQ(change.Moved, step.Moved);
    EXPECT_EQ(change.Removed, step.Removed);
    EXPECT_EQ(sorted(RecordedOrganisationUsers(*Conn, a)), sorted(step.A));
    EXPECT_EQ(sorted(RecordedOrganisationUsers(*Conn, b)), sorted(step.B));
  }
  EXPECT_EQ(RecordedOrganisationOf(*Conn, u3), b);
  EXPECT_EQ(RecordedOrganisationOf(*Conn, u1), "");
  // Inside a transaction nothing is recorded.
  Conn->StartTransaction();
  EXPECT_THROW(RecordOrganisationUsers(*Conn, a, {u1}), std::exception);
  Conn->RollbackTransaction();
  EXPECT_EQ(RecordedOrganisationOf(*Conn, u1), "");
}

// The rows a caller may read, asked without reading them, are the rows a read gives him: for
// every kind of caller, for a class with access lists, one that suppresses them and one whose
// rows hang on an owner; the owner's column comes with each row.
TEST_F(AccessTest, ReadableRowsAreTheRowsAReadGives) {
  const std::string other = "O0000000-0000-0000-0000-000000000009";
  const std::string his = "A0000000-0000-0000-0000-0000000000A1";
  // A revision of each item, created by the item's creator with the item's entries, and a
  // parameter of each; one parameter more whose revision is not in the store.
  ZEN_ObjectList list(true);
  std::vector<std::string> revisions, parameters;
  for (size_t i = 0; i < Items.size(); ++i) {
    auto* revision = new ZEN_ItemRevision();
    revision->GUID = NewGUID();
    revision->ItemGUID = Items[i];
    revision->HRID = "R-" + IntToStr(static_cast<int>(i + 1));
    revision->RevisionId = "1";
    revision->CreatedByGUID = i == 3 || i == 4 ? Caller.User : other;
    revisions.push_back(revision->GUID);
    list.Add(revision);
    Exec("INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, AccessRights) SELECT '" + revision->GUID +
         "', TrusteeGUID, AccessRights FROM ACLDATA WHERE ObjectGUID = '" + Items[i] + "'");
  }
  for (size_t i = 0; i <= revisions.size(); ++i) {
    auto* parameter = new ZEN_ItemRevisionParameter();
    parameter->GUID = NewGUID();
    parameter->ItemRevisionGUID = i < revisions.size() ? revisions[i] : NewGUID();
    parameter->HRID = "Maker";
    parameter->ParameterValue = "M" + IntToStr(static_cast<int>(i));
    parameters.push_back(parameter->GUID);
    list.Add(parameter);
  }
  Add(list);
  auto record = NewConnection();
  RecordOrganisationUsers(*record, his, {other});
  struct TCaller {
    const char* Name;
    bool Present, Admin, Every;
    std::string Organisation;
    std::vector<std::string> Groups;
    size_t Items;  // readable items, so that the callers differ
  };
  for (const TCaller& c : std::vector<TCaller>{{"a user", true, false, false, "", Caller.Groups, 5},
                                               {"a user without groups", true, false, false, "", {}, 5},
                                               {"his organisation's administrator", true, true, false, his, {}, 7},
                                               {"another organisation's administrator", true, true, false,
                                                "A0000000-0000-0000-0000-0000000000A2", {}, 5},
                                               {"an administrator of every organisation", true, true, true, "", {}, 7},
                                               {"no caller", false, false, false, "", {}, 7}}) {
    SCOPED_TRACE(c.Name);
    Caller.Admin = c.Admin;
    Caller.EveryOrganisation = c.Every;
    Caller.Organisation = c.Organisation;
    Caller.Groups = c.Groups;
    Conn->SetAccessControl(c.Present ? &Caller : nullptr);
    for (const auto& [cls, guids, column] :
         std::vector<std::tuple<TZEN_Class, std::vector<std::string>, std::string>>{
             {ZEN_Item::Descriptor(), Items, ""},
             {ZEN_NonSharedItem::Descriptor(), Items, ""},
             {ZEN_ItemRevision::Descriptor(), revisions, "ItemGUID"},
             {ZEN_ItemRevisionParameter::Descriptor(), parameters, "ItemRevisionGUID"}}) {
      SCOPED_TRACE(cls->ClassName());
      ZEN_ObjectList read(true);
      ZEN_GetResult gr;
      Conn->GetObjects(TSqlCondition::In("GUID", guids), cls, read, gr, 0, 0);
      ASSERT_TRUE(gr.Success) << gr.Message;
      std::map<std::string, std::string> expected;  // GUID -> the column's value
      for (ZEN_Object* o : read) {
        std::string value;
        if (auto* r = dynamic_cast<ZEN_ItemRevision*>(o)) value = r->ItemGUID;
        if (auto* p = dynamic_cast<ZEN_ItemRevisionParameter*>(o)) value = p->ItemRevisionGUID;
        expected[o->GUID] = value;
      }
      TReadableRows rows;
      ZEN_GetResult rr;
      Conn->GetReadableRows(TSqlCondition::In("GUID", guids), cls,
                            column.empty() ? std::vector<std::string>{} : std::vector<std::string>{column}, rows, rr);
      ASSERT_TRUE(rr.Success) << rr.Message;
      std::map<std::string, std::string> readable;
      for (const TReadableRow& row : rows) readable[row.GUID] = column.empty() ? std::string() : row.Values.at(0);
      EXPECT_EQ(readable, expected);
      if (cls == ZEN_Item::Descriptor()) {
        EXPECT_EQ(readable.size(), c.Items);
      }
    }
  }
  // What the read takes: a typed condition without order or limit, the view's columns.
  Conn->SetAccessControl(&Caller);
  for (const auto& [name, filter, columns] : std::vector<std::tuple<const char*, TSqlCondition, std::vector<std::string>>>{
           {"a client's text", TSqlCondition("HRID = 'I-1'"), {}},
           {"an order", TSqlCondition::In("GUID", Items).OrderedBy("HRID"), {}},
           {"a limit", TSqlCondition::In("GUID", Items).Limited(2), {}},
           {"an unknown column", TSqlCondition::In("GUID", Items), {"NoSuchColumn"}},
           {"a column that is no name", TSqlCondition::In("GUID", Items), {"HRID FROM ZEN_Item --"}}}) {
    SCOPED_TRACE(name);
    TReadableRows rows;
    ZEN_GetResult rr;
    Conn->GetReadableRows(filter, ZEN_Item::Descriptor(), columns, rows, rr);
    EXPECT_FALSE(rr.Success);
    EXPECT_FALSE(rr.Message.empty());
    EXPECT_TRUE(rows.empty());
  }
}

// A list of GUIDs longer than one statement holds on an engine that reads it in chunks, with
// each item twice in different chunks among GUIDs of no row, gives each readable row once,
// alone and as a part of a wider condition.
TEST_F(AccessTest, ALongListGivesEachReadableRowOnce) {
  std::vector<std::string> guids;
  for (size_t i = 0; i < 150; ++i) guids.push_back(i % 20 == 0 ? Items[(i / 20) % Items.size()] : NewGUID());
  guids.insert(guids.end(), Items.rbegin(), Items.rend());
  Conn->SetAccessControl(&Caller);
  ZEN_ObjectList read(true);
  ZEN_GetResult gr;
  Conn->GetObjects(TSqlCondition::In("GUID", Items), ZEN_Item::Descriptor(), read, gr, 0, 0);
  ASSERT_TRUE(gr.Success) << gr.Message;
  std::map<std::string, std::string> readable;  // GUID -> HRID
  for (ZEN_Object* o : read) readable[o->GUID] = static_cast<ZEN_Item*>(o)->HRID;
  ASSERT_EQ(readable.size(), 5u);
  for (const bool wider : {false, true}) {
    SCOPED_TRACE(wider ? "beside another condition" : "alone");
    std::map<std::string, std::string> expected = readable;
    TSqlCondition filter = TSqlCondition::In("GUID", guids);
    if (wider) {
      filter = TSqlCondition::NotEqual("HRID", "I-4") && std::move(filter);
      std::erase_if(expected, [](const auto& AEntry) { return AEntry.second == "I-4"; });
      ASSERT_EQ(expected.size(), 4u);
    }
    TReadableRows rows;
    ZEN_GetResult rr;
    Conn->GetReadableRows(filter, ZEN_Item::Descriptor(), {"HRID"}, rows, rr);
    ASSERT_TRUE(rr.Success) << rr.Message;
    std::map<std::string, std::string> got;
    for (const TReadableRow& row : rows) EXPECT_TRUE(got.emplace(row.GUID, row.Values.at(0)).second) << row.GUID;
    EXPECT_EQ(got, expected);
  }
}

// An administrator's read gives the shared flag as a constant while the access-control
// table is empty; the next read after an entry is written sees it. (Folders carry the flag
// from the statement.)
TEST_F(AccessTest, AdministratorsSharedFlagFollowsTheTable) {
  Caller.Admin = true;
  Conn->SetAccessControl(&Caller);
  ZEN_ObjectList folders(true);
  std::vector<std::string> guids;
  for (const char* hrid : {"F-A", "F-B"}) {
    auto* folder = new ZEN_Folder();
    folder->GUID = NewGUID();
    folder->HRID = hrid;
    folder->CreatedByGUID = Caller.User;
    guids.push_back(folder->GUID);
    folders.Add(folder);
  }
  Add(folders);
  auto shared = [&] {
    ZEN_ObjectList read(true);
    ZEN_GetResult gr;
    Get(ZEN_Folder::Descriptor(), "", read, gr);
    EXPECT_TRUE(gr.Success) << gr.Message;
    std::map<std::string, bool> r;
    for (ZEN_Object* o : read) r[static_cast<ZEN_Folder*>(o)->HRID] = static_cast<ZEN_Folder*>(o)->IsShared;
    return r;
  };
  auto entry = [&](const std::string& AGUID) {
    Exec("INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, AccessRights) VALUES ('" + AGUID + "', 'someone', 1)");
  };
  // Other objects' entries: the table is not empty, the folders are not shared.
  EXPECT_EQ(shared(), (std::map<std::string, bool>{{"F-A", false}, {"F-B", false}}));
  entry(guids[0]);
  EXPECT_EQ(shared(), (std::map<std::string, bool>{{"F-A", true}, {"F-B", false}}));

  Exec("DELETE FROM ACLDATA");
  EXPECT_EQ(shared(), (std::map<std::string, bool>{{"F-A", false}, {"F-B", false}}));
  entry(guids[1]);
  EXPECT_EQ(shared(), (std::map<std::string, bool>{{"F-A", false}, {"F-B", true}}));
}

TEST_F(AccessTest, FiltersNeverWidenTheAccessFilter) {
  Conn->SetAccessControl(&Caller);
  // Inside parentheses an OR stays within the caller's rows.
  EXPECT_EQ(ReadFolderlessRights(ZEN_Item::Descriptor()).size(), 5u);
  auto read = Read(ZEN_Item::Descriptor(), "HRID = 'I-3' OR HRID = 'I-4' OR HRID = 'I-6'");
  EXPECT_EQ(read.size(), 1u);
  EXPECT_TRUE(read.count("I-4"));
  for (const std::string& f : {std::string("1=1) OR (1=1"), std::string("HRID = 'x') OR ('1'='1"),
                               std::string("HRID = 'I-1'; DELETE FROM ZEN_Item"),
                               std::string("GUID IN (SELECT ObjectGUID FROM ACLDATA)"),
                               std::string("HRID = 'I-1' UNION SELECT * FROM ZEN_Item"),
                               std::string("HRID = 'I-1' order by HRID; DROP TABLE ZEN_Item")}) {
    ZEN_ObjectList objs(true);
    ZEN_GetResult gr;
    Get(ZEN_Item::Descriptor(), f, objs, gr);
    EXPECT_FALSE(gr.Success) << f;
    EXPECT_FALSE(gr.Message.empty()) << f;
    EXPECT_EQ(objs.Count(), 0) << f;
    ZEN_GetResult cr;
    EXPECT_EQ(Conn->GetObjectsCount(f, ZEN_Item::Descriptor(), cr), 0) << f;
    EXPECT_FALSE(cr.Success) << f;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item"), 7);
  // The existence test takes conditions through the same whitelist.
  EXPECT_TRUE(Conn->IsItemExists(""));
  EXPECT_TRUE(Conn->IsItemExists("HRID = 'I-3'"));
  EXPECT_FALSE(Conn->IsItemExists("HRID = 'none'"));
  EXPECT_THROW(Conn->IsItemExists("1=1) OR (1=1"), std::exception);
}

TEST_F(AccessTest, PagesAndLimits) {
  Caller.Admin = true;
  Conn->SetAccessControl(&Caller);
  struct Case {
    std::string Filter;
    int Offset, PageSize;
    std::vector<std::string> HRIDs;
    bool More;
    std::string Cursor;
  };
  const std::vector<Case> cases = {
      {"order by HRID limit 6", 0, 4, {"I-1", "I-2", "I-3", "I-4"}, true, "4"},
      {"order by HRID limit 6", 4, 4, {"I-5", "I-6"}, false, ""},
      {"order by HRID limit 6", 6, 4, {}, false, ""},
      {"order by HRID limit 2", 5, 4, {}, false, ""},
      {"order by HRID desc", 0, 3, {"I-7", "I-6", "I-5"}, true, "3"},
      {"order by HRID", 6, 3, {"I-7"}, false, ""},
      {"order by HRID", 0, 0, {"I-1", "I-2", "I-3", "I-4", "I-5", "I-6", "I-7"}, false, ""},
      {"HRID > 'I-5' order by HRID limit 1", 0, 0, {"I-6"}, false, ""},
  };
  for (const Case& c : cases) {
    ZEN_ObjectList objs(true);
    ZEN_GetResult gr;
    Get(ZEN_Item::Descriptor(), c.Filter, objs, gr, c.Offset, c.PageSize);
    EXPECT_TRUE(gr.Success) << c.Filter << ": " << gr.Message;
    std::vector<std::string> hrids;
    for (ZEN_Object* o : objs) hrids.push_back(o->HRID);
    EXPECT_EQ(hrids, c.HRIDs) << c.Filter << " @" << c.Offset;
    EXPECT_EQ(static_cast<bool>(gr.MoreDataAvailable), c.More) << c.Filter << " @" << c.Offset;
    EXPECT_EQ(gr.OutputCursor, c.Cursor) << c.Filter << " @" << c.Offset;
  }
}

// ---------------------------------------------------------------------------------------
// The access-controlled page against the grouped union it replaced, on a real engine.

// Folders for one caller: some created by the caller (one without any entry, one shared with
// others only, one whose entry for the caller lacks the get bit), entries of each of the caller's
// trustees with and without the get bit, two entries of one trustee for one object, entries
// of other trustees, and entries of the caller's group for objects that do not exist (they
// sort among the real ones). Attributes takes three values, so an order by it has ties; the
// HRIDs are unique and unrelated to the GUID order.
void FillAccessStore(TDataConnection_AbstractDB& AConn, const TFakeCaller& ACaller) {
  const std::string other = "O0000000-0000-0000-0000-000000000009";
  const std::string acl = AConn.GetACLTableName();
  std::vector<std::string> entries;  // one statement each: Firebird inserts one row at a time
  auto entry = [&](const std::string& object, const std::string& trustee, int rights) {
    entries.push_back("INSERT INTO " + acl + " (ObjectGUID, TrusteeGUID, AccessRights) VALUES ('" + object + "', '" +
                      trustee + "', " + IntToStr(rights) + ")");
  };
  ZEN_ObjectList list(true);
  for (int i = 0; i < 40; ++i) {
    if (i % 8 == 6) entry(NewGUID(), ACaller.Groups[0], 3);  // no such object
    auto* f = new ZEN_Folder();
    f->GUID = NewGUID();
    f->HRID = Format("F-%02d", (i * 13) % 40);
    f->CreatedByGUID = i % 5 == 0 ? ACaller.User : other;
    f->Attributes = (i * 7) % 3;
    f->Description = "folder";
    list.Add(f);
    if (i % 3 == 0) entry(f->GUID, ACaller.Groups[0], 3);
    if (i % 6 == 0) entry(f->GUID, ACaller.Groups[0], 9);
    if (i % 4 == 1) entry(f->GUID, ACaller.User, 2);
    if (i % 4 == 2) entry(f->GUID, ACaller.User, 7);
    if (i % 7 == 3) entry(f->GUID, std::string(cPublicTrusteeGUID), 5);
    if (i % 9 == 4) entry(f->GUID, ACaller.Account, 1);
    if (i % 2 == 1) entry(f->GUID, other, 15);
  }
  ZEN_EditResultList ar;
  AConn.AddObjects(list, true, ar);
  ASSERT_TRUE(ar.Success) << ar.GetFirstErrorMessage();
  std::string error;
  for (const std::string& e : entries) ASSERT_TRUE(AConn.ExecuteStatement(e, error)) << e << ": " << error;
}

struct TPageRow {
  std::string GUID;
  int Rights = 0;
  bool Shared = false;
  bool operator==(const TPageRow&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TPageRow& r) {
  return os << r.GUID << "/" << r.Rights << "/" << r.Shared;
}

// A page as the grouped union reads it: every row reached through the caller's entries
// and every row the caller created, grouped into one row per object with the largest rights
// and shared when any row says so, then ordered by AOrder and the GUID and cut by the
// engine's own paging. ACondition is the condition as the connection composes it.
std::vector<TPageRow> GroupedUnionPage(TDataConnection_AbstractDB& AConn, const TFakeCaller& ACaller,
                                       const std::string& ACondition, const std::string& AOrder, int32_t AOffset,
                                       int32_t ACount) {
  const std::string acl = AConn.GetACLTableName(), t = "ZEN_Folder";
  std::string trustees;
  std::vector<std::string> all = ACaller.Groups;
  all.insert(all.end(), {ACaller.User, ACaller.Account, std::string(cPublicTrusteeGUID)});
  for (const std::string& g : all) trustees += (trustees.empty() ? "" : ", ") + AConn.EnquoteString(g);
  const std::string condition = ACondition.empty() ? "" : " AND (" + ACondition + ")";
  const std::string entries = "SELECT 1 AS OriginalIsShared, " + acl + ".AccessRights AS OriginalAccessRights, " + t +
                              ".GUID AS OriginalGUID FROM " + acl + " JOIN " + t + " ON " + acl + ".ObjectGUID = " + t +
                              ".GUID WHERE " + acl + ".TrusteeGUID IN (" + trustees + ") AND " +
                              AConn.GetBitAndSql(acl + ".AccessRights", "1") + condition;
  const std::string own =
      "SELECT " + AConn.GetIfSQL("EXISTS(SELECT 0 FROM " + acl + " C WHERE C.ObjectGUID = " + t + ".GUID)") +
      " AS OriginalIsShared, 2147483647 AS OriginalAccessRights, " + t + ".GUID AS OriginalGUID FROM " + t + " WHERE " +
      t + ".CreatedByGUID = " + AConn.EnquoteString(ACaller.User) + condition;
  const std::string grouped = "SELECT " + t +
                              ".*, R2.AccessRights, R2.IsShared FROM (SELECT OriginalGUID, "
                              "MAX(OriginalIsShared) AS IsShared, MAX(OriginalAccessRights) AS AccessRights FROM (" +
                              entries + " UNION ALL " + own + ") R GROUP BY R.OriginalGUID) R2 LEFT JOIN " + t +
                              " ON " + t + ".GUID = R2.OriginalGUID";
  // The key last, in the direction of the order's last column.
  const bool descending = AOrder.size() >= 4 && SameText(AOrder.substr(AOrder.size() - 4), "DESC");
  const std::string order =
      "order by " + (AOrder.empty() ? std::string() : AOrder + ", ") + "GUID" + (descending ? " DESC" : "");
  auto rs = AConn.GetRecordSet(AConn.GetLimited(grouped, AOffset, ACount, order, ZEN_FolderAdapter::Instance()), false);
  rs->Open();
  std::vector<TPageRow> rows;
  for (; !rs->Eof(); rs->Next())
    rows.push_back({rs->FindField("GUID")->AsString(), rs->FindField("AccessRights")->AsInteger(),
                    rs->FindField("IsShared")->AsInteger() != 0});
  return rows;
}

// Every page of every case read through the data connection is the page of the grouped
// union, row for row, with the same rights and shared flags; so is the whole read at page
// size 0, and the count is its length. Run with a caller of a few trustees (one branch of
// the index each) and with one of many (one branch for all).
void ExpectPagesOfTheGroupedUnion(TDataConnection_AbstractDB& AConn) {
  TFakeCaller caller;
  caller.Groups.push_back("G0000000-0000-0000-0000-000000000002");  // a group without entries
  FillAccessStore(AConn, caller);
  if (::testing::Test::HasFatalFailure()) return;
  struct Case {
    std::string Filter, Condition, Order;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"order by Attributes", "", "Attributes"},
      {"order by Attributes DESC, HRID", "", "Attributes DESC, HRID"},
      {"order by HRID desc", "", "HRID DESC"},
      {"Attributes <> 1 order by ZEN_Folder.Attributes desc", "(ZEN_Folder.Attributes <> 1)", "Attributes DESC"},
      {"Attributes = 2", "(ZEN_Folder.Attributes = 2)", ""},
  };
  constexpr int32_t cPage = 7;
  for (int many = 0; many < 2; ++many) {
    if (many)
      for (int g = 0; g < 17; ++g) caller.Groups.push_back(Format("G1000000-0000-0000-0000-%012d", g));
    AConn.SetAccessControl(&caller);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Filter + (many ? " (many trustees)" : ""));
      const std::vector<TPageRow> expected = GroupedUnionPage(AConn, caller, c.Condition, c.Order, 0, 0);
      ASSERT_GT(expected.size(), static_cast<size_t>(cPage));
      auto read = [&](int32_t offset, int32_t count) {
        ZEN_ObjectList objs(true);
        ZEN_GetResult gr;
        AConn.GetObjects(c.Filter, ZEN_Folder::Descriptor(), objs, gr, offset, count);
        EXPECT_TRUE(gr.Success) << gr.Message;
        std::vector<TPageRow> rows;
        for (ZEN_Object* o : objs) {
          auto* f = static_cast<ZEN_Folder*>(o);
          rows.push_back({f->GUID, f->AccessRights, static_cast<bool>(f->IsShared)});
        }
        return rows;
      };
      std::vector<TPageRow> paged;
      for (int32_t offset = 0; offset <= static_cast<int32_t>(expected.size()); offset += cPage) {
        const std::vector<TPageRow> page = read(offset, cPage);
        EXPECT_EQ(page, GroupedUnionPage(AConn, caller, c.Condition, c.Order, offset, cPage)) << "@" << offset;
        paged.insert(paged.end(), page.begin(), page.end());
      }
      EXPECT_EQ(paged, expected);
      EXPECT_EQ(read(0, 0), expected);
      ZEN_GetResult cr;
      EXPECT_EQ(AConn.GetObjectsCount(c.Filter, ZEN_Folder::Descriptor(), cr), static_cast<int32_t>(expected.size()));
    }
  }
  AConn.SetAccessControl(nullptr);
}

TEST_F(StoreTest, AccessPagesAreThoseOfTheGroupedUnion) { ExpectPagesOfTheGroupedUnion(*Conn); }

// Pages read one after the other with no order, and with orders in which many rows are equal,
// hold every row once: the page's order ends with the key. Without a caller, for an
// administrator (the privileged read), and for a class that returns every object.
void ExpectPagesHoldEveryRowOnce(TDataConnection_AbstractDB& AConn) {
  constexpr int cRows = 230;
  ZEN_ObjectList items(true);
  std::set<std::string> added;
  for (int i = 0; i < cRows; ++i) {
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = NewGUID();
    item->HRID = Format("PAGED-%04d", (i * 37) % cRows);
    // Three descriptions among all the rows: long runs of equal values.
    item->Description = "same " + IntToStr(i % 3);
    added.insert(item->HRID);
    items.Add(item.release());
  }
  ZEN_EditResultList r;
  AConn.AddObjects(items, false, r);
  ASSERT_TRUE(r.Success) << r.GetFirstErrorMessage();
  TFakeCaller admin;
  admin.Admin = true;
  for (TDataAccessControl* caller : {static_cast<TDataAccessControl*>(nullptr), static_cast<TDataAccessControl*>(&admin)})
    for (const std::string& filter :
         {std::string("HRID LIKE 'PAGED-%'"), std::string("HRID LIKE 'PAGED-%' order by Description"),
          std::string("HRID LIKE 'PAGED-%' order by Description desc"),
          std::string("HRID LIKE 'PAGED-%' order by ZEN_Item.Description, CreatedByGUID")}) {
      SCOPED_TRACE(filter + (caller ? " (administrator)" : ""));
      AConn.SetAccessControl(caller);
      for (const int32_t page : {7, 50}) {
        std::multiset<std::string> seen;
        std::vector<std::string> descriptions;
        for (int32_t offset = 0; offset < cRows + page; offset += page) {
          ZEN_ObjectList objs(true);
          ZEN_GetResult gr;
          AConn.GetObjects(filter, ZEN_Item::Descriptor(), objs, gr, offset, page);
          ASSERT_TRUE(gr.Success) << gr.Message;
          for (ZEN_Object* o : objs) {
            seen.insert(static_cast<ZEN_Item*>(o)->HRID);
            descriptions.push_back(static_cast<ZEN_Item*>(o)->Description);
          }
        }
        EXPECT_EQ(seen.size(), added.size()) << "page " << page;
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), added) << "page " << page;
        // The client's order holds across the pages.
        if (filter.find("desc") != std::string::npos) {
          EXPECT_TRUE(std::is_sorted(descriptions.rbegin(), descriptions.rend())) << "page " << page;
        } else if (filter.find("order by") != std::string::npos) {
          EXPECT_TRUE(std::is_sorted(descriptions.begin(), descriptions.end())) << "page " << page;
        }
      }
    }
  AConn.SetAccessControl(nullptr);
}

TEST_F(StoreTest, PagesHoldEveryRowOnce) { ExpectPagesHoldEveryRowOnce(*Conn); }

// A page cut inside the statement (ordered by the view's own columns, the key last) holds the
// rows of the page that the outer select of the whole read cut before (GetLimited), row for
// row with the same rights and shared flags; the pages one after the other are the whole
// read in its total order. Every class of the table (folders: access lists; items; the
// revisions' view), without a caller, for an administrator (the access control "None" reads
// so), for a restricted caller, with and without a condition, with and without a client's
// order in both directions.
void ExpectPagesCutInsideTheStatementAsAroundIt(TDataConnection_AbstractDB& AConn) {
  TFakeCaller restricted;
  FillAccessStore(AConn, restricted);
  if (::testing::Test::HasFatalFailure()) return;
  {
    ZEN_ObjectList items(true);
    for (int i = 0; i < 30; ++i) {
      auto item = std::make_unique<ZEN_Item>();
      item->GUID = NewGUID();
      item->HRID = Format("KP-%04d", (i * 11) % 30);
      item->Description = "same " + IntToStr(i % 3);
      item->CreatedByGUID = i % 4 == 0 ? restricted.User : std::string("O0000000-0000-0000-0000-000000000009");
      items.Add(item.release());
    }
    const std::string first = items.GetItems(0)->GUID;
    ZEN_EditResultList r;
    AConn.AddObjects(items, false, r);
    ASSERT_TRUE(r.Success) << r.GetFirstErrorMessage();
    ZEN_ObjectList revisions(true);
    for (int i = 0; i < 20; ++i) {
      auto revision = std::make_unique<ZEN_ItemRevision>();
      revision->GUID = NewGUID();
      revision->HRID = Format("KP-0000-%02d", (i * 7) % 20);
      revision->CreatedByGUID = i % 2 == 0 ? restricted.User : std::string("O0000000-0000-0000-0000-000000000009");
      revision->ItemGUID = first;
      revision->RevisionId = IntToStr(i + 1);
      revisions.Add(revision.release());
    }
    ZEN_EditResultList rr;
    AConn.AddObjects(revisions, false, rr);
    ASSERT_TRUE(rr.Success) << rr.GetFirstErrorMessage();
  }
  TFakeCaller admin;
  admin.Admin = true;
  struct TRead {
    TZEN_Class Class;
    TZEN_AdapterClass Adapter;
    std::string Condition, Order;  // the client's text: its condition, its order clause
  };
  {
    // Folders of one HRID under two parents: ties in the order of their HRID.
    ZEN_ObjectList folders(true);
    for (int i = 0; i < 16; ++i) {
      auto folder = std::make_unique<ZEN_Folder>();
      folder->GUID = NewGUID();
      folder->HRID = Format("F-%02d", (i * 5) % 8);
      folder->ParentFolderGUID = Format("P0000000-0000-0000-0000-00000000000%d", i / 8);
      folder->CreatedByGUID = i % 3 == 0 ? restricted.User : std::string("O0000000-0000-0000-0000-000000000009");
      folders.Add(folder.release());
    }
    ZEN_EditResultList r;
    AConn.AddObjects(folders, false, r);
    ASSERT_TRUE(r.Success) << r.GetFirstErrorMessage();
  }
  const std::vector<TRead> reads = {
      {ZEN_Folder::Descriptor(), ZEN_FolderAdapter::Instance(), "", ""},
      {ZEN_Folder::Descriptor(), ZEN_FolderAdapter::Instance(), "", "order by HRID"},
      {ZEN_Folder::Descriptor(), ZEN_FolderAdapter::Instance(), "", "order by HRID desc"},
      {ZEN_Folder::Descriptor(), ZEN_FolderAdapter::Instance(), "HRID <> 'F-03'", "order by ZEN_Folder.HRID DESC"},
      {ZEN_Folder::Descriptor(), ZEN_FolderAdapter::Instance(), "", "order by Attributes"},
      {ZEN_Folder::Descriptor(), ZEN_FolderAdapter::Instance(), "", "order by Attributes DESC, HRID"},
      {ZEN_Folder::Descriptor(), ZEN_FolderAdapter::Instance(), "Attributes <> 1", "order by ZEN_Folder.Attributes desc"},
      {ZEN_Folder::Descriptor(), ZEN_FolderAdapter::Instance(), "Attributes = 2", ""},
      {ZEN_Item::Descriptor(), ZEN_ItemAdapter::Instance(), "", ""},
      {ZEN_Item::Descriptor(), ZEN_ItemAdapter::Instance(), "HRID LIKE 'KP-%'", "order by Description"},
      {ZEN_Item::Descriptor(), ZEN_ItemAdapter::Instance(), "HRID LIKE 'KP-%'", "order by Description desc, CreatedByGUID"},
      {ZEN_Item::Descriptor(), ZEN_ItemAdapter::Instance(), "", "order by HRID desc"},
      {ZEN_ItemRevision::Descriptor(), ZEN_ItemRevisionAdapter::Instance(), "", ""},
      {ZEN_ItemRevision::Descriptor(), ZEN_ItemRevisionAdapter::Instance(), "RevisionId <> '3'", "order by HRID desc"},
  };
  auto rowsOf = [&](const std::string& ASQL, const TSQLParams& AParams) {
    auto rs = AConn.GetRecordSet(ASQL, false);
    rs->Prepare();
    SetParamValues(*rs, AParams);
    rs->Open();
    std::vector<TPageRow> rows;
    for (; !rs->Eof(); rs->Next()) {
      TPageRow row{rs->FindField("GUID")->AsString()};
      if (auto* f = rs->FindField("AccessRights")) row.Rights = f->AsInteger();
      if (auto* f = rs->FindField("IsShared")) row.Shared = f->AsInteger() != 0;
      rows.push_back(row);
    }
    return rows;
  };
  constexpr int32_t cPage = 7;
  for (TDataAccessControl* caller : {static_cast<TDataAccessControl*>(nullptr), static_cast<TDataAccessControl*>(&admin),
                                     static_cast<TDataAccessControl*>(&restricted)})
    for (const TRead& read : reads) {
      SCOPED_TRACE(std::string(read.Class->ClassName()) + " " + read.Condition + " " + read.Order +
                   (caller == &admin ? " (administrator)" : caller ? " (restricted)" : ""));
      AConn.SetAccessControl(caller);
      TZEN_AdapterClass adapter = read.Adapter;
      const std::string filter = read.Condition + (read.Order.empty() ? "" : " " + read.Order);
      // The whole read in the page's total order (the client's order, then the key).
      const std::string order = TDataConnection_AbstractDB::PageOrderText(read.Order, adapter);
      std::string whole, error;
      TSQLParams wholeParams;
      ASSERT_TRUE(AConn.ComposeClientSelect(adapter, read.Class, TSqlCondition(read.Condition + " " + order), 0, 0,
                                            false, whole, wholeParams, error))
          << error;
      const std::vector<TPageRow> expected = rowsOf(whole, wholeParams);
      ASSERT_GT(expected.size(), static_cast<size_t>(cPage)) << whole;
      // The read without its order, as the outer select took it.
      std::string inner;
      TSQLParams innerParams;
      ASSERT_TRUE(AConn.ComposeClientSelect(adapter, read.Class, TSqlCondition(read.Condition), 0, 0, false, inner,
                                            innerParams, error))
          << error;
      std::vector<TPageRow> paged;
      for (int32_t offset = 0; offset <= static_cast<int32_t>(expected.size()); offset += cPage) {
        std::string page;
        TSQLParams params;
        ASSERT_TRUE(AConn.ComposeClientSelect(adapter, read.Class, TSqlCondition(filter), offset, cPage, false, page,
                                              params, error))
            << error;
        const std::vector<TPageRow> rows = rowsOf(page, params);
        if (caller != &restricted) {
          EXPECT_EQ(rows, rowsOf(AConn.GetLimited(inner, offset, cPage, read.Order, adapter), innerParams))
              << "@" << offset << ": " << page;
        }
        paged.insert(paged.end(), rows.begin(), rows.end());
      }
      EXPECT_EQ(paged, expected);
    }
  AConn.SetAccessControl(nullptr);
}

TEST_F(StoreTest, PagesCutInsideTheStatementAreThoseCutAroundIt) { ExpectPagesCutInsideTheStatementAsAroundIt(*Conn); }

// The plans the engine chooses for AStatements on the store at APath, one list of plan lines
// for each statement, as its own tool prints them without running anything.
std::vector<std::vector<std::string>> FirebirdPlans(const std::string& APath, const std::vector<std::string>& AStatements) {
  std::string script = "SET PLANONLY ON;\n";
  for (const std::string& statement : AStatements) script += statement + ";\nSELECT 'END OF PLAN' FROM RDB$DATABASE;\n";
  const std::string scriptFile = APath + ".plans.sql";
  {
    std::ofstream out(scriptFile);
    out << script;
  }
  const std::string command = std::string(QUARN_ISQL_PROGRAM) + " -q -user SYSDBA -i '" + scriptFile + "' '" + APath + "' 2>&1";
  std::string output;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) output.append(buffer, n);
    EXPECT_EQ(::pclose(p), 0) << output;
  } else {
    ADD_FAILURE() << "cannot run " << command;
  }
  std::error_code ec;
  fs::remove(scriptFile, ec);
  // Each statement's plans come before the marker's own plan (of RDB$DATABASE).
  std::vector<std::vector<std::string>> plans(1);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("PLAN") == std::string::npos) continue;
    if (line.find("RDB$DATABASE") != std::string::npos)
      plans.emplace_back();
    else
      plans.back().push_back(line);
  }
  plans.pop_back();
  EXPECT_EQ(plans.size(), AStatements.size()) << output;
  plans.resize(AStatements.size());
  return plans;
}

// The page of a read in the order of the key (and of an order a unique key serves, or an
// index whose columns end with the key) is served by the index of that order: the engine
// walks it and stops at the page, and sorts nothing.
// Pages as an administrator reads them (the access control "None" reads so), on the store's
// folders and items, read through the engine's own tool.
TEST_F(StoreTest, APageInTheKeysOrderIsServedByItsIndex) {
  TFakeCaller admin;
  admin.Admin = true;
  Conn->SetAccessControl(&admin);
  struct TCase {
    TZEN_Class Class;
    TZEN_AdapterClass Adapter;
    std::string Filter;
  };
  const std::vector<TCase> cases = {{ZEN_Folder::Descriptor(), ZEN_FolderAdapter::Instance(), ""},
                                    {ZEN_Item::Descriptor(), ZEN_ItemAdapter::Instance(), ""},
                                    {ZEN_Item::Descriptor(), ZEN_ItemAdapter::Instance(), "order by HRID"},
                                    {ZEN_Folder::Descriptor(), ZEN_FolderAdapter::Instance(), "order by HRID"}};
  std::vector<std::string> statements;
  for (const TCase& c : cases) {
    std::string statement, error;
    TSQLParams params;
    ASSERT_TRUE(Conn->ComposeClientSelect(c.Adapter, c.Class, TSqlCondition(c.Filter), 1000, 500, false, statement,
                                          params, error))
        << error;
    ASSERT_TRUE(params.empty()) << statement;
    statements.push_back(statement);
  }
  Conn->SetAccessControl(nullptr);
  std::vector<std::string> plans;
  std::string output;
  for (const std::vector<std::string>& statementPlans : FirebirdPlans(Path, statements))
    for (const std::string& plan : statementPlans) {
      plans.push_back(plan);
      output += plan + "\n";
    }
  std::string script;
  for (const std::string& statement : statements) script += statement + ";\n";
  // Each statement: the plan of the shared test's look-up (an index) and of the page.
  EXPECT_EQ(plans.size(), 2 * cases.size()) << output;
  for (const std::string& plan : plans) {
    EXPECT_EQ(plan.find("SORT"), std::string::npos) << plan << "\n" << script;
    EXPECT_EQ(plan.find("NATURAL"), std::string::npos) << plan << "\n" << script;
  }
  const std::string all = output;
  EXPECT_NE(all.find("ZEN_FOLDER ORDER"), std::string::npos) << output;
  EXPECT_NE(all.find("ZEN_ITEM ORDER"), std::string::npos) << output;
  EXPECT_NE(all.find("ZEN_FOLDER ORDER IX_FOLDER_HRIDKEY"), std::string::npos) << output;
}

// The columns of the classes a client reads in pages that an index serves, and that a
// client's page is likely ordered by: the first page in that order, up or down, walks the
// index and sorts nothing.
struct TIndexedOrder {
  TZEN_Class Class;
  TZEN_AdapterClass Adapter;
  std::string Order;     // the client's order clause
  std::string Walk;      // the walk of an index in the page's plan, as Firebird prints it
  std::string Table;     // the table the index is on
};

const std::vector<TIndexedOrder>& IndexedOrders() {
  static const std::vector<TIndexedOrder> orders = {
      {ZEN_Folder::Descriptor(), ZEN_FolderAdapter::Instance(), "order by HRID", "ZEN_FOLDER ORDER IX_FOLDER_HRIDKEY)",
       "ZEN_Folder"},
      {ZEN_Folder::Descriptor(), ZEN_FolderAdapter::Instance(), "order by HRID desc",
       "ZEN_FOLDER ORDER IX_FOLDER_HRIDKEYDESC)", "ZEN_Folder"},
      {ZEN_Folder::Descriptor(), ZEN_FolderAdapter::Instance(), "order by ZEN_Folder.HRID DESC",
       "ZEN_FOLDER ORDER IX_FOLDER_HRIDKEYDESC)", "ZEN_Folder"},
      {ZEN_Item::Descriptor(), ZEN_ItemAdapter::Instance(), "order by HRID", "ZEN_ITEM ORDER UX_ITEM_HRID)", "ZEN_Item"},
      {ZEN_Item::Descriptor(), ZEN_ItemAdapter::Instance(), "order by HRID desc", "ZEN_ITEM ORDER IX_ITEM_HRIDDESC)",
       "ZEN_Item"},
      {ZEN_ItemRevision::Descriptor(), ZEN_ItemRevisionAdapter::Instance(), "order by HRID", " R ORDER ",
       "ZEN_ItemRevision"},
      {ZEN_ItemRevision::Descriptor(), ZEN_ItemRevisionAdapter::Instance(), "order by HRID desc",
       " R ORDER IX_ITEMREVISION_HRIDDESC)", "ZEN_ItemRevision"},
      // The reference data by HRID (few rows; their unique keys serve the order up).
      {ZEN_LifeCycleDefinition::Descriptor(), ZEN_LifeCycleDefinitionAdapter::Instance(), "order by HRID",
       "ZEN_LIFECYCLEDEFINITION ORDER UX_LIFECYCLEDEFINITION_HRID)", "ZEN_LifeCycleDefinition"},
      {ZEN_RevisionNamingScheme::Descriptor(), ZEN_RevisionNamingSchemeAdapter::Instance(), "order by HRID",
       "ZEN_REVISIONNAMINGSCHEME ORDER UX_REVISIONNAMINGSCHEME_HRID)", "ZEN_RevisionNamingScheme"},
      {ZEN_ContentType::Descriptor(), ZEN_ContentTypeAdapter::Instance(), "order by HRID",
       "ZEN_CONTENTTYPE ORDER UX_CONTENTTYPE_HRID)", "ZEN_ContentType"},
  };
  return orders;
}

// The page statements of the indexed orders, as an administrator reads them (the access
// control "None" reads so), ARowCount rows from AOffset.
std::vector<std::string> IndexedOrderPages(TDataConnection_AbstractDB& AConn, int32_t AOffset, int32_t ARowCount) {
  TFakeCaller admin;
  admin.Admin = true;
  AConn.SetAccessControl(&admin);
  std::vector<std::string> statements;
  for (const TIndexedOrder& c : IndexedOrders()) {
    std::string statement, error;
    TSQLParams params;
    EXPECT_TRUE(AConn.ComposeClientSelect(c.Adapter, c.Class, TSqlCondition(c.Order), AOffset, ARowCount, false,
                                          statement, params, error))
        << error;
    EXPECT_TRUE(params.empty()) << statement;
    statements.push_back(statement);
  }
  AConn.SetAccessControl(nullptr);
  return statements;
}

TEST_F(StoreTest, APageInAnIndexedOrderWalksTheIndexUpOrDown) {
  const std::vector<std::string> statements = IndexedOrderPages(*Conn, 0, 500);
  ASSERT_EQ(statements.size(), IndexedOrders().size());
  const std::vector<std::vector<std::string>> plans = FirebirdPlans(Path, statements);
  for (size_t i = 0; i < plans.size(); ++i) {
    const TIndexedOrder& c = IndexedOrders()[i];
    std::string all;
    for (const std::string& plan : plans[i]) all += plan + "\n";
    EXPECT_EQ(all.find("SORT"), std::string::npos) << c.Order << ": " << all << statements[i];
    EXPECT_EQ(all.find("NATURAL"), std::string::npos) << c.Order << ": " << all << statements[i];
    EXPECT_NE(all.find(c.Walk), std::string::npos) << c.Order << ": " << all << statements[i];
  }
}

// The order of a page: the client's order (without the view's name), then the key unless the
// order ends with it; the key alone without an order.
TEST(Composition, EveryPageIsOrderedByTheKeyLast) {
  TZEN_AdapterClass a = ZEN_FolderAdapter::Instance();
  // An item's HRID is a unique key: its order is total already (and its index serves it).
  TZEN_AdapterClass item = ZEN_ItemAdapter::Instance();
  EXPECT_EQ(TDataConnection_AbstractDB::PageOrderText("order by HRID desc", item), "order by HRID desc");
  EXPECT_EQ(TDataConnection_AbstractDB::PageOrderText("order by Description, ZEN_Item.HRID", item),
            "order by Description, HRID");
  EXPECT_EQ(TDataConnection_AbstractDB::PageOrderText("order by Description", item), "order by Description, GUID");
  // A revision's HRID through its view, whose table holds the key.
  EXPECT_EQ(TDataConnection_AbstractDB::PageOrderText("order by HRID", ZEN_ItemRevisionAdapter::Instance()),
            "order by HRID");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "ORDER BY GUID"},
      {"   ", "ORDER BY GUID"},
      {"order by HRID", "order by HRID, GUID"},
      {"order by HRID DESC ", "order by HRID DESC, GUID DESC"},
      {"order by HRID asc", "order by HRID asc, GUID"},
      {"order by Attributes, HRID desc", "order by Attributes, HRID desc, GUID DESC"},
      {"order by ZEN_Folder.HRID desc, Attributes", "order by HRID desc, Attributes, GUID"},
      {"order by GUID", "order by GUID"},
      {"order by HRID, GUID DESC", "order by HRID, GUID DESC"},
      {"order by ZEN_Folder.GUID", "order by GUID"},
      {"order by GUIDS", "order by GUIDS, GUID"},
      {"order by UPPER(HRID)", "order by UPPER(HRID), GUID"},
      {"order by UPPER(HRID) desc", "order by UPPER(HRID) desc, GUID"},
  };
  for (const auto& [order, expected] : cases) EXPECT_EQ(TDataConnection_AbstractDB::PageOrderText(order, a), expected) << order;
  // Every dialect pages in that order; a read of every row keeps the client's order alone.
  EXPECT_EQ(DialectConnection<TDataConnection_MySql>()->GetLimited("SELECT X", 20, 10, "order by HRID", a),
            "SELECT X order by HRID, GUID LIMIT 20,10");
  EXPECT_EQ(DialectConnection<TDataConnection_Firebird>()->GetLimited("SELECT X", 20, 10, "", a),
            "SELECT FIRST 10 SKIP 20 * FROM (SELECT X) ORDER BY GUID");
  EXPECT_EQ(DialectConnection<TDataConnection_MSSQL>()->GetLimited("SELECT X", 20, 10, "order by HRID", a),
            "SELECT * FROM (SELECT ROW_NUMBER() OVER (ORDER BY HRID, GUID) AS RowNumber, t.* FROM (SELECT X) t) t2 "
            "WHERE RowNumber BETWEEN 21 AND 30 ORDER BY RowNumber");
  EXPECT_EQ(DialectConnection<TDataConnection_Oracle>()->GetLimited("SELECT X", 20, 10, "", a),
            "SELECT * FROM (SELECT ROWNUM AS RowNumber, t.* FROM (SELECT X ORDER BY GUID) t) WHERE RowNumber BETWEEN "
            "21 AND 30");
  EXPECT_EQ(DialectConnection<TDataConnection_MySql>()->GetLimited("SELECT X", 0, 0, "order by HRID", a),
            "SELECT X order by HRID");
}

// ---------------------------------------------------------------------------------------
// Writes.

TEST_F(StoreTest, WritesReportEveryObject) {
  ZEN_ObjectList first(true);
  auto existing = MakeItem("W-1");
  const std::string existingGUID = existing->GUID;
  first.Add(existing.release());
  Add(first);

  // Stop on error: the second object is not written and its result stays empty.
  for (bool stop : {true, false}) {
    ZEN_ObjectList list(true);
    auto dup = MakeItem("W-dup");
    dup->GUID = existingGUID;
    auto next = MakeItem(stop ? "W-stop" : "W-go");
    list.Add(dup.release());
    list.Add(next.release());
    ZEN_EditResultList r;
    Conn->AddObjects(list, stop, r);
    EXPECT_FALSE(r.Success);
    ASSERT_EQ(r.Results.Count(), 2);
    EXPECT_FALSE(r.Results.GetItems(0)->Success);
    EXPECT_FALSE(r.Results.GetItems(0)->Message.empty());
    EXPECT_EQ(static_cast<bool>(r.Results.GetItems(1)->Success), !stop);
    if (stop) {
      EXPECT_EQ(r.Results.GetItems(1)->Message, "");
    }
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item WHERE HRID = 'W-stop'"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item WHERE HRID = 'W-go'"), 1);

  // A list of mixed classes: each object through its own adapter, into its own table.
  ZEN_ObjectList mixed(true);
  auto* lang = new ZEN_Language();
  lang->GUID = NewGUID();
  lang->Description = "English";
  auto* ct = new ZEN_ContentType();
  ct->GUID = NewGUID();
  ct->Description = "Schematic";
  auto item = MakeItem("W-mixed");
  item->FolderGUID = "folder-x";
  mixed.Add(lang);
  mixed.Add(ct);
  mixed.Add(item.release());
  Add(mixed);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Language WHERE Description = 'English'"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_ContentType WHERE Description = 'Schematic'"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item WHERE HRID = 'W-mixed' AND FolderGUID = 'folder-x'"), 1);

  // Updating objects that do not exist, or without a GUID, is not a success.
  ZEN_ObjectList updates(true);
  auto ghost = MakeItem("W-ghost");
  auto noGuid = MakeItem("W-noguid");
  noGuid->GUID.clear();
  auto real = MakeItem("W-1-changed");
  real->GUID = existingGUID;
  real->Description = "changed";
  const std::string ghostGUID = ghost->GUID;
  updates.Add(ghost.release());
  updates.Add(noGuid.release());
  updates.Add(real.release());
  ZEN_EditResultList ur;
  Conn->UpdateObjects(updates, false, ur);
  EXPECT_FALSE(ur.Success);
  EXPECT_FALSE(ur.Results.GetItems(0)->Success);
  EXPECT_EQ(ur.Results.GetItems(0)->Message, "Item " + ghostGUID + " not found.");
  EXPECT_TRUE(ur.Results.GetItems(0)->Failure.Is(TStoreFailureKind::NotFound));
  EXPECT_EQ(ur.Results.GetItems(1)->Message, "Invalid Item GUID.");
  EXPECT_TRUE(ur.Results.GetItems(2)->Success);
  // Items keep their HRID on update.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item WHERE GUID = '" + existingGUID +
                   "' AND HRID = 'W-1' AND Description = 'changed'"),
            1);

  // Deleting: existing GUIDs go, missing ones and malformed ones are reported.
  const std::string missing = "00000000-0000-4000-8000-00000000dead";
  ZEN_EditResultList dr;
  Conn->DeleteObjects(*GUIDs({existingGUID, missing, "x' OR '1'='1", ""}), ZEN_Item::Descriptor(), false, dr);
  EXPECT_FALSE(dr.Success);
  ASSERT_EQ(dr.Results.Count(), 4);
  EXPECT_TRUE(dr.Results.GetItems(0)->Success);
  EXPECT_EQ(dr.Results.GetItems(1)->Message, "Item " + missing + " not found.");
  EXPECT_TRUE(dr.Results.GetItems(1)->Failure.Is(TStoreFailureKind::NotFound));
  EXPECT_EQ(dr.Results.GetItems(2)->Message, "Invalid Item GUID.");
  EXPECT_EQ(dr.Results.GetItems(2)->GUID, "x' OR '1'='1");
  EXPECT_EQ(dr.Results.GetItems(3)->Message, "Invalid Item GUID.");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item WHERE GUID = '" + existingGUID + "'"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item"), 2);  // W-go and W-mixed

  // An unknown class raises out of the call.
  ZEN_EditResultList none;
  EXPECT_EQ(ExceptionText([&] { Conn->DeleteObjects(*GUIDs({missing}), ZEN_Facet::Descriptor(), false, none); })
                .find("Adapter for class ZEN_Facet not found") != std::string::npos,
            true);
}

// The folders a client filter reads, by HRID.
std::set<std::string> FoldersRead(TDataConnection_AbstractDB& AConn, const std::string& AFilter) {
  ZEN_ObjectList read(true);
  ZEN_GetResult gr;
  AConn.GetObjects(AFilter, ZEN_Folder::Descriptor(), read, gr, 0, 0);
  EXPECT_TRUE(gr.Success) << AFilter << ": " << gr.Message;
  std::set<std::string> hrids;
  for (ZEN_Object* o : read) hrids.insert(o->HRID);
  return hrids;
}

// The engine's own bit test in a filter (as reads that leave out system folders once added
// it) passes the whitelist and selects on the engine; so does each other spelling of the bit
// test, alone (any bit set) or compared, written in the engine's form.
std::set<std::string> FoldersWithoutBit(TDataConnection_AbstractDB& AConn) {
  const std::set<std::string> read = FoldersRead(AConn, "(Not " + AConn.GetBitAndSql("Attributes", "1") + ")");
  for (const std::string filter : {"(Not Attributes & 1)", "NOT (Attributes & 1)", "(Attributes & 1) = 0",
                                   "NOT BIN_AND(Attributes, 1) = 1", "not bitand(Attributes, 1)",
                                   "NOT ((Attributes & 3)) OR Attributes & 2 = 2 AND NOT Attributes & 1"})
    EXPECT_EQ(FoldersRead(AConn, filter), read) << filter;
  EXPECT_EQ(FoldersRead(AConn, "Attributes & 2"), (std::set<std::string>{"F-2", "F-3"}));
  return read;
}

void AddFolders(TDataConnection_AbstractDB& AConn) {
  ZEN_ObjectList list(true);
  for (int attributes : {0, 1, 2, 3}) {
    auto* f = new ZEN_Folder();
    f->GUID = NewGUID();
    f->HRID = "F-" + IntToStr(attributes);
    f->Attributes = attributes;
    list.Add(f);
  }
  ZEN_EditResultList r;
  AConn.AddObjects(list, false, r);
  ASSERT_TRUE(r.Success) << r.GetFirstErrorMessage();
}

// Bound comparison values select what the literals selected: quotes, trailing blanks
// (equal to the value without them), a value longer than its column (no row, no error),
// and "<>"; a read run again with other values reads the rows of its own values.
TEST_F(StoreTest, BoundFilterValuesSelectWhatTheLiteralsSelected) {
  ZEN_ObjectList items(true);
  for (const std::string hrid : {"O'Brien", "plain", "plain2"}) items.Add(MakeItem(hrid).release());
  Add(items);
  struct Case {
    std::string Filter;
    std::set<std::string> HRIDs;
  };
  const std::vector<Case> cases = {
      {"HRID = 'O''Brien'", {"O'Brien"}},
      {"HRID = 'plain   '", {"plain"}},
      {"HRID = '" + std::string(300, 'p') + "'", {}},
      {"HRID = 'plain2'", {"plain2"}},
      {"HRID <> 'plain' and HRID <> 'plain2'", {"O'Brien"}},
      {"(HRID = 'plain') or Description = 'item plain2'", {"plain", "plain2"}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& k : cases) {
      ZEN_ObjectList into(true);
      ZEN_GetResult result;
      std::set<std::string> got;
      for (ZEN_Object* o : Get(ZEN_Item::Descriptor(), k.Filter, into, result)) got.insert(o->HRID);
      EXPECT_TRUE(result.Success) << k.Filter << ": " << result.Message;
      EXPECT_EQ(got, k.HRIDs) << k.Filter;
    }
  }
}

// The bound form compares as the literal did on every kind of column a filter may name:
// text, integer, timestamp and text blob, with matching and other values.
TEST_F(StoreTest, BoundComparisonsMatchTheLiteralsOnEveryColumnType) {
  Exec("INSERT INTO ZEN_Item (GUID, HRID, SharingControl, CreatedAt) VALUES "
       "('0B1EC700-0000-4000-8000-0000000000F1', 'typed', 5, '2021-03-04 05:06:07.0890')");
  Exec("INSERT INTO ZEN_ItemRevisionLink (GUID, Data) VALUES ('0B1EC700-0000-4000-8000-0000000000F2', 'blob text')");
  struct Case {
    std::string Table, Column, Value;
    int Equal;  // rows "=" finds
  };
  const std::vector<Case> cases = {
      {"ZEN_Item", "HRID", "typed", 1},
      {"ZEN_Item", "HRID", "typed  ", 1},
      {"ZEN_Item", "HRID", "other", 0},
      {"ZEN_Item", "SharingControl", "5", 1},
      {"ZEN_Item", "SharingControl", "6", 0},
      {"ZEN_Item", "SharingControl", " 5", 1},
      {"ZEN_Item", "CreatedAt", "2021-03-04 05:06:07.0890", 1},
      {"ZEN_Item", "CreatedAt", "2021-03-04 05:06:07", 0},
      {"ZEN_ItemRevisionLink", "Data", "blob text", 1},
      {"ZEN_ItemRevisionLink", "Data", "blob", 0},
  };
  for (const Case& k : cases) {
    for (const char* op : {" = ", " <> "}) {
      const std::string where = " FROM " + k.Table + " WHERE " + k.Column + op;
      auto literal = Conn->GetRecordSet("SELECT COUNT(*)" + where + Conn->EnquoteString(k.Value), false);
      literal->Open();
      auto bound = Conn->GetRecordSet("SELECT COUNT(*)" + where + "CAST(:pFilterText0 AS VARCHAR(8191))", false);
      bound->Prepare();
      SetParamValues(*bound, {{"pFilterText0", k.Value}});
      bound->Open();
      EXPECT_EQ(bound->Fields(0)->AsInteger(), literal->Fields(0)->AsInteger()) << k.Column << op << k.Value;
      if (std::string(op) == " = ") {
        EXPECT_EQ(literal->Fields(0)->AsInteger(), k.Equal) << k.Column << " = " << k.Value;
      }
    }
  }
}

TEST_F(StoreTest, TheEnginesBitTestPassesTheFilter) {
  AddFolders(*Conn);
  EXPECT_EQ(FoldersWithoutBit(*Conn), (std::set<std::string>{"F-0", "F-2"}));
}

TEST_F(StoreTest, LockConflictsReadAsDeadlocks) {
  ZEN_ObjectList list(true);
  auto item = MakeItem("D-1");
  const std::string guid = item->GUID;
  list.Add(item.release());
  Add(list);
  auto other = NewConnection();
  Conn->StartTransaction();
  other->StartTransaction();
  auto update = [&](TDataConnection_AbstractDB& c, const std::string& description) {
    ZEN_ObjectList l(true);
    auto i = MakeItem("D-1");
    i->GUID = guid;
    i->Description = description;
    l.Add(i.release());
    ZEN_EditResultList r;
    c.UpdateObjects(l, true, r);
    return r.Results.GetItems(0)->Message;
  };
  EXPECT_EQ(update(*Conn, "first"), "");
  // The second waits for the lock (one second here) and fails with the deadlock text.
  EXPECT_EQ(update(*other, "second"), "A deadlock occurred in the database.");
  EXPECT_TRUE(other->IsInTransaction());
  other->RollbackTransaction();
  Conn->CommitTransaction();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item WHERE Description = 'first'"), 1);
}

// ---------------------------------------------------------------------------------------
// The rows one transaction remembers.

TEST_F(StoreTest, RowsAreRememberedOnlyWithinTheirOwnTransaction) {
  const TZEN_Class cls = ZEN_Item::Descriptor();
  const auto item = MakeItem("M-1");
  const std::string guid = item->GUID;
  // Outside a transaction nothing is kept.
  Conn->RememberRow(cls, guid, *item);
  EXPECT_FALSE(Conn->RemembersRow(cls, guid));

  Conn->StartTransaction();
  Conn->RememberRow(cls, guid, *item);
  ASSERT_NE(Conn->RememberedRow(cls, guid), nullptr);
  EXPECT_NE(Conn->RememberedRow(cls, guid), item.get()) << "a copy is kept";
  EXPECT_EQ(static_cast<const ZEN_Item*>(Conn->RememberedRow(cls, guid))->Description, "item M-1");
  // Keyed by class and GUID text.
  EXPECT_FALSE(Conn->RemembersRow(ZEN_Folder::Descriptor(), guid));
  EXPECT_FALSE(Conn->RemembersRow(cls, NewGUID()));
  // An inner level's commit keeps them; the outermost commit forgets them.
  Conn->StartTransaction();
  Conn->CommitTransaction();
  EXPECT_TRUE(Conn->RemembersRow(cls, guid));
  Conn->CommitTransaction();
  EXPECT_FALSE(Conn->RemembersRow(cls, guid));

  // A rollback at any level forgets them.
  Conn->StartTransaction();
  Conn->RememberRow(cls, guid, *item);
  Conn->StartTransaction();
  Conn->RollbackTransaction();
  EXPECT_FALSE(Conn->RemembersRow(cls, guid));
  Conn->RollbackTransaction();

  // What the transaction added is known to be there, but no stored copy of it is kept.
  Conn->StartTransaction();
  ZEN_ObjectList added(true);
  auto fresh = MakeItem("M-2");
  const std::string freshGUID = fresh->GUID;
  added.Add(fresh.release());
  Add(added);
  EXPECT_TRUE(Conn->RemembersRow(cls, freshGUID));
  EXPECT_EQ(Conn->RememberedRow(cls, freshGUID), nullptr);
  Conn->RollbackTransaction();
  EXPECT_FALSE(Conn->RemembersRow(cls, freshGUID));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item WHERE HRID = 'M-2'"), 0);
}

// What a transaction wrote outside the store is taken back exactly when it does not commit,
// and what waits for the commit runs only after one. Each case: how the transaction ends,
// whether the take-back ran (and how often) and whether the after-commit action ran.
TEST_F(StoreTest, WritesOutsideTheStoreFollowTheCommit) {
  struct TCase {
    const char* Name;
    std::function<void(TDataConnection_AbstractDB&)> End;  // the transaction is open at depth 1
    int TakenBack;
    int AfterCommit;
  };
  const std::vector<TCase> cases = {
      {"committed", [](TDataConnection_AbstractDB& c) { c.CommitTransaction(); }, 0, 1},
      {"rolled back", [](TDataConnection_AbstractDB& c) { c.RollbackTransaction(); }, 1, 0},
      {"an inner level rolled back, then the commit failed and the caller rolled back",
       [](TDataConnection_AbstractDB& c) {
         c.StartTransaction();
         c.RollbackTransaction();
         EXPECT_ANY_THROW(c.CommitTransaction());
         c.RollbackTransaction();
       },
       1, 0},
      {"an inner level committed, then the outer rolled back",
       [](TDataConnection_AbstractDB& c) {
         c.StartTransaction();
         c.CommitTransaction();
         c.RollbackTransaction();
       },
       1, 0},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    int takenBack = 0, afterCommit = 0;
    Conn->StartTransaction();
    ZEN_ObjectList list(true);
    list.Add(MakeItem(std::string("T-") + std::to_string(&test - cases.data())).release());
    Add(list);
    Conn->RunIfNotCommitted([&] { ++takenBack; });
    Conn->RunAfterCommit([&] { ++afterCommit; });
    test.End(*Conn);
    EXPECT_FALSE(Conn->IsInTransaction());
    EXPECT_EQ(takenBack, test.TakenBack);
    EXPECT_EQ(afterCommit, test.AfterCommit);
    // The next transaction neither repeats nor inherits them.
    Conn->StartTransaction();
    Conn->CommitTransaction();
    EXPECT_EQ(takenBack, test.TakenBack);
    EXPECT_EQ(afterCommit, test.AfterCommit);
  }

  // Outside a transaction there is nothing to take back: the write it follows is committed.
  int outside = 0;
  Conn->RunIfNotCommitted([&] { ++outside; });
  Conn->StartTransaction();
  Conn->RollbackTransaction();
  EXPECT_EQ(outside, 0);

  // A failing take-back is logged and the others still run.
  int after = 0;
  Conn->StartTransaction();
  Conn->RunIfNotCommitted([] { throw Exception("the service is down"); });
  Conn->RunIfNotCommitted([&] { ++after; });
  Conn->RollbackTransaction();
  EXPECT_EQ(after, 1);

  // A connection freed with its transaction open takes back what it wrote outside.
  int freed = 0;
  {
    auto other = NewConnection();
    other->StartTransaction();
    other->RunIfNotCommitted([&] { ++freed; });
  }
  EXPECT_EQ(freed, 1);
}

// The adds of one transaction reuse one prepared insert from call to call (the request path
// adds one record a call); a failed insert, an update between adds, a rollback and the next
// transaction all leave later adds stored in their own transaction.
TEST_F(StoreTest, AddsOfOneTransactionShareTheirInsertAndNoOtherTransactionUsesIt) {
  const auto addOne = [&](const std::string& AHRID, bool AExpectSuccess = true) {
    ZEN_ObjectList list(true);
    list.Add(MakeItem(AHRID).release());
    Add(list, AExpectSuccess);
    return list.GetItems(0)->GUID;
  };
  Conn->StartTransaction();
  const std::string first = addOne("P-1");
  addOne("P-2");
  ZEN_ObjectList twin(true);
  auto again = MakeItem("P-twin");
  again->GUID = first;  // the key is taken: the insert fails
  twin.Add(again.release());
  ZEN_EditResultList refused;
  Conn->AddObjects(twin, false, refused);
  EXPECT_FALSE(refused.Success);
  addOne("P-3");
  ZEN_ObjectList changed(true);
  auto update = MakeItem("P-1");
  update->GUID = first;
  update->Description = "changed";
  changed.Add(update.release());
  ZEN_EditResultList updated;
  Conn->UpdateObjects(changed, false, updated);
  EXPECT_TRUE(updated.Success) << updated.GetFirstErrorMessage();
  addOne("P-4");
  Conn->CommitTransaction();

  Conn->StartTransaction();
  addOne("P-5");
  Conn->RollbackTransaction();
  Conn->StartTransaction();
  addOne("P-6");
  Conn->CommitTransaction();
  addOne("P-7");  // outside any transaction
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item WHERE HRID LIKE 'P-%'"), 6);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item WHERE HRID IN ('P-twin', 'P-5')"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item WHERE HRID = 'P-1' AND Description = 'changed'"), 1);
}

TEST_F(StoreTest, EveryChangeButAnAddAndEveryNewCallerForgetTheRememberedRows) {
  const TZEN_Class cls = ZEN_Item::Descriptor();
  ZEN_ObjectList stored(true);
  auto item = MakeItem("F-1");
  const std::string guid = item->GUID;
  stored.Add(item.release());
  Add(stored);
  TFakeCaller first, second;
  first.Admin = second.Admin = true;  // both read every row
  Conn->SetAccessControl(&first);
  struct TCase {
    const char* Name;
    std::function<void()> Change;
    bool Forgets;
  };
  const std::vector<TCase> cases = {
      {"an add", [&] { ZEN_ObjectList l(true); l.Add(MakeItem("F-2").release()); Add(l); }, false},
      {"the same caller again", [&] { Conn->SetAccessControl(&first); }, false},
      {"an update",
       [&] {
         ZEN_ObjectList l(true);
         auto i = MakeItem("F-1");
         i->GUID = guid;
         l.Add(i.release());
         ZEN_EditResultList r;
         Conn->UpdateObjects(l, true, r);
         EXPECT_TRUE(r.Success) << r.GetFirstErrorMessage();
       },
       true},
      {"a delete",
       [&] {
         ZEN_EditResultList r;
         Conn->DeleteObjects(*GUIDs({NewGUID()}), cls, true, r);
       },
       true},
      {"a statement", [&] { Exec("UPDATE ZEN_Item SET Description = 'x' WHERE HRID = 'none'"); }, true},
      {"a record set", [&] { Conn->GetRecordSet("SELECT COUNT(*) FROM ZEN_Item", false); }, true},
      {"another caller", [&] { Conn->SetAccessControl(&second); }, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Conn->SetAccessControl(&first);
    Conn->StartTransaction();
    ZEN_ObjectList read(true);
    ZEN_GetResult result;
    ASSERT_EQ(Get(cls, "GUID = " + Conn->EnquoteString(guid), read, result).size(), 1u);
    Conn->RememberRow(cls, guid, *read.GetItems(0));
    c.Change();
    EXPECT_EQ(Conn->RemembersRow(cls, guid), !c.Forgets);
    Conn->RollbackTransaction();
  }
  Conn->SetAccessControl(nullptr);
}

// ---------------------------------------------------------------------------------------
// Nested transactions and change events.

class EventTest : public StoreTest {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(StoreEnvironment::Get().Ready()) << "no store: " << StoreEnvironment::Get().Error();
    EventDispatchServiceHook = [this] { return &Service; };
    SetEventDispatcherChannelName("quarn-events");
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Conn->SetAccessControl(&Caller);
    Caller.Admin = true;
  }
  void TearDown() override {
    StoreTest::TearDown();
    SetEventDispatcherChannelName("");
    EventDispatchServiceHook = nullptr;
  }
  void AddItem(const std::string& hrid) {
    ZEN_ObjectList l(true);
    l.Add(MakeItem(hrid, Caller.User).release());
    Add(l);
  }
  TRecordingService Service;
  TFakeCaller Caller;
};

TEST_F(EventTest, EventsLeaveOnlyWithTheOutermostCommit) {
  ASSERT_EQ(Service.Record.Sessions.back(), "session-1");
  Conn->StartTransaction();
  Conn->StartTransaction();
  AddItem("E-1");
  EXPECT_EQ(Service.Record.QueuedNow, 1);
  Conn->CommitTransaction();  // inner: nothing leaves, nothing is committed yet
  EXPECT_EQ(Service.Record.EventCount(), 0u);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item"), 0);
  AddItem("E-2");
  Conn->CommitTransaction();
  ASSERT_EQ(Service.Record.Posted.size(), 1u);
  EXPECT_EQ(Service.Record.Posted[0].size(), 2u);  // one post call with both events
  EXPECT_NE(Service.Record.Posted[0][0].find("\"Add\""), std::string::npos) << Service.Record.Posted[0][0];
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item"), 2);

  // A rollback drops the events with the data.
  Conn->StartTransaction();
  AddItem("E-3");
  Conn->RollbackTransaction();
  EXPECT_EQ(Service.Record.QueuedNow, 0);
  Conn->StartTransaction();
  Conn->CommitTransaction();
  EXPECT_EQ(Service.Record.EventCount(), 2u);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item"), 2);

  // A write outside any transaction is committed at once, and so are its events.
  AddItem("E-4");
  EXPECT_EQ(Service.Record.EventCount(), 3u);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item"), 3);
}

TEST_F(EventTest, NestedTransactionErrors) {
  TLogCapture log;
  // start, start, rollback, commit: the commit raises; a further rollback ends it.
  Conn->StartTransaction();
  Conn->StartTransaction();
  AddItem("N-1");
  Conn->RollbackTransaction();
  EXPECT_EQ(Conn->TransactionDepth(), 1);
  EXPECT_NE(ExceptionText([&] { Conn->CommitTransaction(); }).find("Server transaction management error"),
            std::string::npos);
  EXPECT_TRUE(log.Recorder->Contains(
      "TRANSACTION ERROR: Committed a transaction after rollback. Nested transactions are not supported."));
  EXPECT_EQ(Conn->TransactionDepth(), 1);
  // start after an inner rollback raises; the depth stays.
  EXPECT_NE(ExceptionText([&] { Conn->StartTransaction(); }).find("Server transaction management error"),
            std::string::npos);
  EXPECT_TRUE(log.Recorder->Contains(
      "TRANSACTION ERROR: Started a transaction after rollback. Nested transactions are not supported."));
  EXPECT_EQ(Conn->TransactionDepth(), 1);
  Conn->RollbackTransaction();
  EXPECT_FALSE(Conn->IsInTransaction());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item"), 0);
  EXPECT_EQ(Service.Record.EventCount(), 0u);
  // Commit without a start raises; rollback without one does nothing.
  EXPECT_NE(ExceptionText([&] { Conn->CommitTransaction(); }).find("Server transaction management error"),
            std::string::npos);
  EXPECT_TRUE(log.Recorder->Contains("TRANSACTION ERROR: Committed a transaction that was not started."));
  Conn->RollbackTransaction();
  EXPECT_FALSE(Conn->IsInTransaction());
  // The connection works again afterwards.
  Conn->StartTransaction();
  AddItem("N-2");
  Conn->CommitTransaction();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item"), 1);
  EXPECT_EQ(Service.Record.EventCount(), 1u);
}

TEST_F(EventTest, AFailedPostDoesNotFailACommit) {
  TLogCapture log;
  Service.Record.FailPosts = true;
  Conn->StartTransaction();
  AddItem("P-1");
  EXPECT_NO_THROW(Conn->CommitTransaction());
  EXPECT_FALSE(Conn->IsInTransaction());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item"), 1);
  EXPECT_TRUE(log.Recorder->Contains("event service unavailable"));
  // A write outside a transaction: its result stays a success.
  ZEN_ObjectList l(true);
  l.Add(MakeItem("P-2").release());
  ZEN_EditResultList r;
  Conn->AddObjects(l, true, r);
  EXPECT_TRUE(r.Success);
}

TEST_F(EventTest, ConnectionsKeepTheChannelTheyWereMadeWith) {
  SetEventDispatcherChannelName("");
  auto early = NewConnection();  // no channel: its events are discarded at every commit
  SetEventDispatcherChannelName("quarn-events");
  early->StartTransaction();
  ZEN_ObjectList l(true);
  l.Add(MakeItem("C-1").release());
  ZEN_EditResultList r;
  early->AddObjects(l, true, r);
  early->CommitTransaction();
  EXPECT_EQ(Service.Record.EventCount(), 0u);
  EXPECT_EQ(early->EventChannel(), "");
  EXPECT_EQ(Conn->EventChannel(), "quarn-events");
  // Freeing a connection with queued events sends none of them.
  Conn->StartTransaction();
  AddItem("C-2");
  Conn.reset();
  EXPECT_EQ(Service.Record.EventCount(), 0u);
}

TEST_F(EventTest, UpdateAndDeleteEvents) {
  // Revisions post on add, on release (which compares with the stored state) and on delete.
  ZEN_ObjectList l(true);
  auto* rev = new ZEN_ItemRevision();
  rev->GUID = NewGUID();
  rev->HRID = "R-1";
  rev->CreatedByGUID = Caller.User;
  l.Add(rev);
  Add(l);
  EXPECT_EQ(Service.Record.EventCount(), 1u);
  auto update = [&](bool release) {
    ZEN_ObjectList u(true);
    auto* r = new ZEN_ItemRevision();
    r->GUID = rev->GUID;
    r->HRID = "R-1";
    r->Description = release ? "released" : "edited";
    if (release) r->ReleaseDate = EncodeDate(2023, 3, 3);
    u.Add(r);
    ZEN_EditResultList res;
    Conn->UpdateObjects(u, true, res);
    EXPECT_TRUE(res.Success) << res.GetFirstErrorMessage();
  };
  update(false);
  EXPECT_EQ(Service.Record.EventCount(), 1u);
  update(true);
  EXPECT_EQ(Service.Record.EventCount(), 2u);

  // 1200 items deleted in one call: one event each, read in batches before the delete.
  Conn->StartTransaction();
  StringList guids;
  ZEN_ObjectList many(true);
  for (int i = 0; i < 1200; ++i) {
    auto item = MakeItem("M-" + IntToStr(i), Caller.User);
    guids.Add(item->GUID);
    many.Add(item.release());
  }
  Add(many);
  Conn->CommitTransaction();
  const size_t before = Service.Record.EventCount();
  EXPECT_EQ(before, 2u + 1200u);
  ZEN_EditResultList dr;
  Conn->DeleteObjects(guids, ZEN_Item::Descriptor(), false, dr);
  EXPECT_TRUE(dr.Success) << dr.GetFirstErrorMessage();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item"), 0);
  EXPECT_EQ(Service.Record.EventCount() - before, 1200u);
  EXPECT_NE(Service.Record.Posted.back().back().find("\"Delete\""), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// MySQL (MariaDB): the same store on the private server.

// Values of typed conditions reach the engine as bound values: quotes of both kinds,
// backslashes (an escape to MySQL) and NUL select exactly the rows that hold them, and a
// list of many values is one statement.
void ExpectTypedValuesAreBound(TDataConnection_AbstractDB& AConn) {
  const std::vector<std::string> stored = {"O'Brien", "back\\slash", "a\\' OR HRID <> '", "\"dq\"", "plain"};
  ZEN_ObjectList items(true);
  for (const std::string& hrid : stored) {
    auto i = std::make_unique<ZEN_Item>();
    i->GUID = NewGUID();
    i->HRID = hrid;
    items.Add(i.release());
  }
  ZEN_EditResultList added;
  AConn.AddObjects(items, false, added);
  ASSERT_TRUE(added.Success) << added.GetFirstErrorMessage();
  auto read = [&](const TSqlCondition& c) {
    ZEN_ObjectList into(true);
    ZEN_GetResult result;
    AConn.GetObjects(c, ZEN_Item::Descriptor(), into, result, 0, 0);
    EXPECT_TRUE(result.Success) << c.Describe() << ": " << result.Message;
    std::set<std::string> r;
    for (ZEN_Object* o : into) r.insert(o->HRID);
    return r;
  };
  for (const std::string& hrid : stored) {
    EXPECT_EQ(read(TSqlCondition::Equal("HRID", hrid)), std::set<std::string>{hrid}) << hrid;
    EXPECT_EQ(read(TSqlCondition::In("HRID", {hrid, "none"})), std::set<std::string>{hrid}) << hrid;
    EXPECT_EQ(read(TSqlCondition::Equal("HRID", hrid) && TSqlCondition::NotEqual("HRID", hrid)).size(), 0u);
  }
  EXPECT_EQ(read(TSqlCondition::Equal("HRID", std::string("plain\0x", 7))).size(), 0u);
  EXPECT_EQ(read(TSqlCondition::Equal("HRID", std::string(300, 'p'))).size(), 0u);
  std::vector<std::string> many(500, "none");
  many[499] = "plain";
  EXPECT_EQ(read(TSqlCondition::In("HRID", many)), std::set<std::string>{"plain"});
  // A client's filter and a typed part together.
  EXPECT_EQ(read(TSqlCondition("HRID <> 'plain'") && TSqlCondition::In("HRID", {"plain", "O'Brien"})),
            std::set<std::string>{"O'Brien"});
  EXPECT_TRUE(AConn.IsItemExists(TSqlCondition::Equal("HRID", "O'Brien")));
  EXPECT_FALSE(AConn.IsItemExists(TSqlCondition::Equal("HRID", "O'Brien' OR '1'='1")));
  ZEN_GetResult counted;
  EXPECT_EQ(AConn.GetObjectsCount(TSqlCondition::In("HRID", stored), ZEN_Item::Descriptor(), counted),
            static_cast<int32_t>(stored.size()));
  EXPECT_TRUE(counted.Success) << counted.Message;
}

TEST_F(StoreTest, TypedConditionValuesAreBound) { ExpectTypedValuesAreBound(*Conn); }

class MySQLStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TMariaDBTestServer& server = TMariaDBTestServer::Shared();
    QUARN_REQUIRE_REAL_PART(server.Start()) << "no MariaDB server: " << server.StartError();
    Root = StoreEnvironment::MakeRoot();
    DS = std::make_unique<TDataSource_MySql>();
    DS->Connector().DBLocation = server.Location();
    DS->Connector().DBUserID = server.User();
    DS->Connector().DBPassword = server.Password();
    // A database that does not exist yet: Initialize creates it.
    DBName = "quarn_ds_" + LowerCase(GenerateRandomString(10));
    DS->Connector().DBName = DBName;
  }
  void TearDown() override {
    Conn.reset();
    if (!DBName.empty() && TMariaDBTestServer::Shared().Running()) TMariaDBTestServer::Shared().DropDatabase(DBName);
    DS.reset();
    std::error_code ec;
    if (!Root.empty()) fs::remove_all(Root, ec);
    if (StoreEnvironment::Get().Ready()) StoreEnvironment::Get().UseOwnRoot();
  }
  void Initialize() {
    ZEN_Result r;
    DS->Initialize(r);
    ASSERT_TRUE(r.Success) << r.Message;
    std::unique_ptr<TDataConnection_Abstract> c = DS->CreateConnection();
    Conn.reset(static_cast<TDataConnection_AbstractDB*>(c.release()));
  }
  int Scalar(const std::string& sql) {
    std::unique_ptr<TDataConnection_Abstract> c = DS->CreateConnection();
    auto rs = static_cast<TDataConnection_AbstractDB&>(*c).GetRecordSet(sql, false);
    rs->Open();
    return rs->Fields(0)->AsInteger();
  }
  std::string Root, DBName;
  std::unique_ptr<TDataSource_MySql> DS;
  std::unique_ptr<TDataConnection_AbstractDB> Conn;
};

TEST_F(MySQLStoreTest, InitializeAndRoundTripEveryAdapter) {
  Initialize();
  if (HasFatalFailure()) return;
  ZEN_Result t;
  DS->TestConnection(t);
  EXPECT_TRUE(t.Success) << t.Message;
  for (TZEN_AdapterClass a : DefaultAdapters()) {
    if (a->UpdateTableName().empty()) continue;
    SCOPED_TRACE(a->ClassName());
    TZEN_Class cls = a->GetAPIClass();
    std::unique_ptr<ZEN_Object> original = cls->Create();
    Fill(*original, a, 1);
    original->GUID = NewGUID();
    ZEN_ObjectList list(true);
    ZEN_Object* added = cls->Create().release();
    Fill(*added, a, 1);
    added->GUID = original->GUID;
    list.Add(added);
    ZEN_EditResultList ar;
    Conn->AddObjects(list, true, ar);
    ASSERT_TRUE(ar.Success) << ar.GetFirstErrorMessage();
    ZEN_ObjectList read(true);
    ZEN_GetResult gr;
    Conn->GetObjects("GUID = '" + original->GUID + "'", cls, read, gr, 0, 0);
    ASSERT_TRUE(gr.Success) << gr.Message;
    ASSERT_EQ(read.Count(), 1);
    ExpectSameStored(a, *original, *read.GetItems(0));
    ZEN_EditResultList dr;
    Conn->DeleteObjects(*GUIDs({original->GUID}), cls, false, dr);
    EXPECT_TRUE(dr.Success) << dr.GetFirstErrorMessage();
  }
  // An existing database: the database statement passes (IF NOT EXISTS); the tables
  // exist (another server may just have made them), so the store is taken as it is.
  ZEN_Result again;
  DS->Initialize(again);
  EXPECT_TRUE(again.Success) << again.Message;
  ZEN_Result tested;
  DS->TestConnection(tested);
  EXPECT_TRUE(tested.Success) << tested.Message;
}

// A new MySQL store is whole when its creation answers: every object of the schema table is
// there.
TEST_F(MySQLStoreTest, ANewStoreHasEveryObjectOfTheSchemaTable) {
  Initialize();
  if (HasFatalFailure()) return;
  ExpectEveryStoreSchemaObject(*DS);
}

// A MySQL store whose creation stopped part-way (MariaDB commits each statement at once,
// so a start killed while it made the store leaves what it had made) is made whole by the
// next start, whatever it has.
TEST_F(MySQLStoreTest, AStoreLeftPartMadeIsCompletedAtTheNextStart) {
  for (const TCreationCut& cut : cCreationCuts) {
    SCOPED_TRACE(cut.Name);
    TMariaDBTestServer& server = TMariaDBTestServer::Shared();
    const std::string db = server.CreateDatabase("quarn_cut");
    DS->Connector().DBName = db;
    {
      std::unique_ptr<TDataConnection_Abstract> c = DS->CreateConnection();
      auto& conn = dynamic_cast<TDataConnection_AbstractDB&>(*c);
      RunFirstStatements(conn, "MySQL_CreateTables.sql", CutStatements(cut, "MySQL_CreateTables.sql"));
      if (cut.UniqueKeys) SetUpStoreSchemaPart(conn, TSchemaPart::UniqueKeys);
    }
    TLogCapture log;
    ZEN_Result r;
    DS->Initialize(r);
    EXPECT_TRUE(r.Success) << r.Message;
    EXPECT_EQ(CountLines(*log.Recorder, "---- The store was made in part only"), cut.Completed ? 1 : 0);
    EXPECT_EQ(CountLines(*log.Recorder, "---- The store's tables were made already"), cut.Completed ? 0 : 1);
    if (r.Success) {
      std::unique_ptr<TDataConnection_Abstract> c = DS->CreateConnection();
      ExpectEveryScriptObject(dynamic_cast<TDataConnection_AbstractDB&>(*c), "MySQL_CreateTables.sql");
      ExpectEveryStoreSchemaObject(*DS);
    }
    DataConnectionPool().Clear();
    server.DropDatabase(db);
  }
  DS->Connector().DBName = DBName;
}

// A start while another server is still making the store waits for it (the store's
// creation lock), then takes the store as that server made it: it makes nothing of it.
TEST_F(MySQLStoreTest, AStartWaitsForACreatorStillAtWork) {
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  server.ExecuteAsRoot("CREATE DATABASE `" + DBName + "`");
  std::unique_ptr<TDataConnection_Abstract> creator = DS->CreateConnection();
  auto& conn = dynamic_cast<TDataConnection_AbstractDB&>(*creator);
  std::string error;
  ASSERT_TRUE(conn.ExecuteStatement("DO GET_LOCK(CONCAT('quarn_create_', MD5(DATABASE())), 0)", error)) << error;
  RunFirstStatements(conn, "MySQL_CreateTables.sql", 12);
  TLogCapture log;
  ZEN_Result r;
  std::thread start([&] { DS->Initialize(r); });
  // The start waits on the lock.
  bool waiting = false;
  for (int i = 0; i < 600 && !waiting; ++i) {
    waiting = !server.QueryAsRoot("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '%GET_LOCK%' AND "
                                  "STATE = 'User lock' AND DB = '" + DBName + "'").empty();
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(waiting) << "the start did not wait for the creator";
  // The creator goes on to the end of its script and of the schema table, then lets go.
  TStringList script;
  script.LoadFromFile(std::string(QUARN_INIT_SCRIPT_DIR) + "/MySQL_CreateTables.sql");
  for (int i = 0; i < 12; ++i) TDataSource_AbstractDB::GetNextSQLCommand(script);
  for (std::string statement; !(statement = TDataSource_AbstractDB::GetNextSQLCommand(script)).empty();)
    ASSERT_TRUE(conn.ExecuteStatement(statement, error)) << statement << ": " << error;
  for (const TSchemaPart part : {TSchemaPart::UniqueKeys, TSchemaPart::RowCounts, TSchemaPart::ReleasesInProgress,
                                 TSchemaPart::GUIDClaims, TSchemaPart::UserOrganisations})
    SetUpStoreSchemaPart(conn, part);
  ASSERT_TRUE(conn.ExecuteStatement("DO RELEASE_LOCK(CONCAT('quarn_create_', MD5(DATABASE())))", error)) << error;
  start.join();
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(CountLines(*log.Recorder, "---- The store's tables were made already"), 1);
  EXPECT_EQ(CountLines(*log.Recorder, "---- The store was made in part only"), 0);
  // Nothing was made after the start took the store.
  bool taken = false;
  for (const std::string& line : log.Recorder->Lines) {
    taken = taken || line.find("---- The store's tables were made already") != std::string::npos;
    EXPECT_FALSE(taken && line.find("---- Added") != std::string::npos) << "the start made what the creator made";
  }
  ExpectEveryStoreSchemaObject(*DS);
  creator.reset();
}

TEST_F(MySQLStoreTest, AStartCompletesTheCreationOfAStoreThatHoldsItsRecords) {
  Initialize();
  if (HasFatalFailure()) return;
  ExpectStartCompletesTheCreation(*DS, *Conn, "MySQL_CreateTables.sql", true);
}

TEST_F(MySQLStoreTest, AccessControlFiltersAndTransactions) {
  Initialize();
  if (HasFatalFailure()) return;
  TFakeCaller caller;
  const std::string other = "O0000000-0000-0000-0000-000000000009";
  ZEN_ObjectList list(true);
  std::vector<std::string> guids;
  for (int i = 0; i < 4; ++i) {
    auto* item = new ZEN_Item();
    item->GUID = NewGUID();
    item->HRID = "I-" + IntToStr(i + 1);
    item->CreatedByGUID = i == 3 ? caller.User : other;
    item->Description = i == 0 ? "back\\slash" : "plain";
    guids.push_back(item->GUID);
    list.Add(item);
  }
  ZEN_EditResultList ar;
  Conn->AddObjects(list, true, ar);
  ASSERT_TRUE(ar.Success) << ar.GetFirstErrorMessage();
  std::string error;
  ASSERT_TRUE(Conn->ExecuteStatement("INSERT INTO ZEN_ACLCache (ObjectGUID, TrusteeGUID, AccessRights) VALUES ('" +
                                         guids[0] + "', '" + caller.Groups[0] + "', 3), ('" + guids[1] + "', '" +
                                         caller.User + "', 2), ('" + guids[2] + "', '" + other + "', 1)",
                                     error))
      << error;
  Conn->SetAccessControl(&caller);
  std::map<std::string, int> rights;
  ZEN_ObjectList read(true);
  ZEN_GetResult gr;
  Conn->GetObjects("order by HRID", ZEN_Item::Descriptor(), read, gr, 0, 10);
  ASSERT_TRUE(gr.Success) << gr.Message;
  for (ZEN_Object* o : read) rights[o->HRID] = static_cast<ZEN_Item*>(o)->AccessRights;
  EXPECT_EQ(rights, (std::map<std::string, int>{{"I-1", 3}, {"I-4", cFullAccessRights}}));
  ZEN_GetResult cr;
  EXPECT_EQ(Conn->GetObjectsCount("", ZEN_Item::Descriptor(), cr), 2);
  // Literals are read as the server reads them: an escaped backslash is one backslash, and
  // an escaped quote never ends the literal ("OR HRID = " below stays text, and what follows
  // the literal is then refused or matches nothing).
  read.Clear();
  Conn->GetObjects("Description = 'back\\\\slash'", ZEN_Item::Descriptor(), read, gr, 0, 10);
  ASSERT_TRUE(gr.Success) << gr.Message;
  EXPECT_EQ(read.Count(), 1);
  read.Clear();
  Conn->GetObjects("Description = 'x\\' OR HRID = 'I-2'", ZEN_Item::Descriptor(), read, gr, 0, 10);
  EXPECT_FALSE(gr.Success);
  EXPECT_EQ(read.Count(), 0);
  read.Clear();
  Conn->GetObjects("Description = 'x\\' OR HRID = '", ZEN_Item::Descriptor(), read, gr, 0, 10);
  ASSERT_TRUE(gr.Success) << gr.Message;
  EXPECT_EQ(read.Count(), 0);
  read.Clear();
  Conn->GetObjects("1=1) OR (1=1", ZEN_Item::Descriptor(), read, gr, 0, 10);
  EXPECT_FALSE(gr.Success);
  EXPECT_EQ(read.Count(), 0);

  // Nested transactions: an inner rollback dooms the whole transaction.
  Conn->StartTransaction();
  Conn->StartTransaction();
  ZEN_ObjectList more(true);
  auto* item = new ZEN_Item();
  item->GUID = NewGUID();
  item->HRID = "I-5";
  more.Add(item);
  Conn->AddObjects(more, true, ar);
  EXPECT_TRUE(ar.Success) << ar.GetFirstErrorMessage();
  Conn->RollbackTransaction();
  EXPECT_THROW(Conn->CommitTransaction(), std::exception);
  Conn->RollbackTransaction();
  EXPECT_FALSE(Conn->IsInTransaction());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ZEN_Item WHERE HRID = 'I-5'"), 0);
  // Updates of missing rows are failures here too (the connector counts matched rows).
  ZEN_ObjectList ghost(true);
  auto* g = new ZEN_Item();
  g->GUID = NewGUID();
  ghost.Add(g);
  ZEN_EditResultList ur;
  Conn->UpdateObjects(ghost, true, ur);
  EXPECT_FALSE(ur.Success);
  // An update that changes nothing still finds its row.
  ZEN_ObjectList same(true);
  auto* s1 = new ZEN_Item();
  s1->GUID = guids[1];
  s1->Description = "plain";
  s1->CreatedByGUID = other;
  same.Add(s1);
  Conn->UpdateObjects(same, true, ur);
  Conn->UpdateObjects(same, true, ur);
  EXPECT_TRUE(ur.Success) << ur.GetFirstErrorMessage();
}

TEST_F(MySQLStoreTest, AccessPagesAreThoseOfTheGroupedUnion) {
  Initialize();
  if (HasFatalFailure()) return;
  ExpectPagesOfTheGroupedUnion(*Conn);
}

TEST_F(MySQLStoreTest, PagesHoldEveryRowOnce) {
  Initialize();
  if (HasFatalFailure()) return;
  ExpectPagesHoldEveryRowOnce(*Conn);
}

TEST_F(MySQLStoreTest, PagesCutInsideTheStatementAreThoseCutAroundIt) {
  Initialize();
  if (HasFatalFailure()) return;
  ExpectPagesCutInsideTheStatementAsAroundIt(*Conn);
}

// A page in an order an index serves walks that index on MariaDB too, forward or backward:
// the key after the client's order runs the way of the order's last column, as the index
// holds it (the primary key ends every index), and nothing is sorted.
TEST_F(MySQLStoreTest, APageInAnIndexedOrderIsServedByItsIndex) {
  Initialize();
  if (HasFatalFailure()) return;
  // Enough folders (each HRID under two parents) that the engine's costs favour the index
  // over a sort, as they do in a store of some size.
  std::string error;
  for (int from = 0; from < 20000; from += 500)
    ASSERT_TRUE(Conn->ExecuteStatement(
        "INSERT INTO ZEN_Folder (GUID, HRID, ParentFolderGUID, Attributes) WITH RECURSIVE seq(n) AS (SELECT " +
            IntToStr(from) + " UNION ALL SELECT n + 1 FROM seq WHERE n + 1 < " + IntToStr(from + 500) +
            ") SELECT UPPER(UUID()), CONCAT('F-', LPAD(n DIV 2, 5, '0')), CONCAT('P0000000-0000-0000-0000-00000000000', "
            "n MOD 2), 0 FROM seq",
        error))
        << error;
  ASSERT_TRUE(Conn->ExecuteStatement("ANALYZE TABLE ZEN_Folder", error)) << error;
  TFakeCaller admin;
  admin.Admin = true;
  Conn->SetAccessControl(&admin);
  for (const std::string filter : {"", "order by HRID", "order by HRID desc", "HRID > 'F-1' order by HRID DESC"}) {
    std::string statement;
    TSQLParams params;
    ASSERT_TRUE(Conn->ComposeClientSelect(ZEN_FolderAdapter::Instance(), ZEN_Folder::Descriptor(), TSqlCondition(filter),
                                          100, 20, false, statement, params, error))
        << error;
    std::unique_ptr<TAnyDBRecordset> rs = Conn->GetRecordSet("EXPLAIN " + statement, false);
    rs->Prepare();
    SetParamValues(*rs, params);
    rs->Open();
    int rows = 0;
    for (; !rs->Eof(); rs->Next(), ++rows) {
      TAnyDBField* extra = rs->FindField("Extra");
      ASSERT_NE(extra, nullptr);
      EXPECT_EQ(extra->AsString().find("filesort"), std::string::npos) << extra->AsString() << ": " << statement;
    }
    EXPECT_GT(rows, 0) << statement;
  }
  Conn->SetAccessControl(nullptr);
}

// The pages of the indexed orders walk their indexes on MariaDB too, up or down (an index is
// walked backward there): EXPLAIN shows no sort.
TEST_F(MySQLStoreTest, APageInAnIndexedOrderWalksTheIndexUpOrDown) {
  Initialize();
  if (HasFatalFailure()) return;
  // Enough rows that the engine's costs favour the index over a sort, as they do in a store of
  // some size (at 20,000 items it still sorted their page): folders (each HRID under two
  // parents), items and a revision of each.
  std::string error;
  for (int from = 0; from < 60000; from += 500) {
    const std::string rows = "WITH RECURSIVE seq(n) AS (SELECT " + IntToStr(from) +
                             " UNION ALL SELECT n + 1 FROM seq WHERE n + 1 < " + IntToStr(from + 500) + ") ";
    ASSERT_TRUE(Conn->ExecuteStatement(
        "INSERT INTO ZEN_Folder (GUID, HRID, ParentFolderGUID, Attributes) " + rows +
            "SELECT UPPER(UUID()), CONCAT('F-', LPAD(n DIV 2, 5, '0')), CONCAT('P0000000-0000-0000-0000-00000000000', "
            "n MOD 2), 0 FROM seq",
        error))
        << error;
    ASSERT_TRUE(Conn->ExecuteStatement("INSERT INTO ZEN_Item (GUID, HRID) " + rows +
                                           "SELECT CONCAT('I0000000-0000-0000-0000-', LPAD(n, 12, '0')), "
                                           "CONCAT('I-', LPAD(n, 5, '0')) FROM seq",
                                       error))
        << error;
    ASSERT_TRUE(Conn->ExecuteStatement(
        "INSERT INTO ZEN_ItemRevision (GUID, HRID, ItemGUID, RevisionId) " + rows +
            "SELECT UPPER(UUID()), CONCAT('I-', LPAD(n, 5, '0'), '-1'), CONCAT('I0000000-0000-0000-0000-', "
            "LPAD(n, 12, '0')), '1' FROM seq",
        error))
        << error;
  }
  for (const char* table : {"ZEN_Folder", "ZEN_Item", "ZEN_ItemRevision"})
    ASSERT_TRUE(Conn->ExecuteStatement(std::string("ANALYZE TABLE ") + table, error)) << error;
  const std::vector<std::string> statements = IndexedOrderPages(*Conn, 100, 20);
  ASSERT_EQ(statements.size(), IndexedOrders().size());
  for (size_t i = 0; i < statements.size(); ++i) {
    std::unique_ptr<TAnyDBRecordset> rs = Conn->GetRecordSet("EXPLAIN " + statements[i], false);
    rs->Open();
    int rows = 0;
    bool read = false;  // the index's table is read
    for (; !rs->Eof(); rs->Next(), ++rows) {
      TAnyDBField* extra = rs->FindField("Extra");
      TAnyDBField* table = rs->FindField("table");
      ASSERT_NE(extra, nullptr);
      ASSERT_NE(table, nullptr);
      EXPECT_EQ(extra->AsString().find("filesort"), std::string::npos)
          << extra->AsString() << ": " << statements[i];
      read = read || SameText(table->AsString(), IndexedOrders()[i].Table) || SameText(table->AsString(), "R");
    }
    EXPECT_TRUE(read) << statements[i];
    EXPECT_GT(rows, 0) << statements[i];
  }
}

TEST_F(MySQLStoreTest, TheEnginesBitTestPassesTheFilter) {
  Initialize();
  if (HasFatalFailure()) return;
  AddFolders(*Conn);
  EXPECT_EQ(FoldersWithoutBit(*Conn), (std::set<std::string>{"F-0", "F-2"}));
}

TEST_F(MySQLStoreTest, TypedConditionValuesAreBound) {
  Initialize();
  if (HasFatalFailure()) return;
  ExpectTypedValuesAreBound(*Conn);
}

// ---------------------------------------------------------------------------------------
// MySQL: the server lost, restarted, or at its limits.

class MySQLFaultTest : public MySQLStoreTest {
 protected:
  void TearDown() override {
    // The process's log of the database's failures keeps its usual interval for the next test.
    DatabaseFailureLog().SetInterval(cDatabaseFailureLogInterval);
    // The program's other tests need the server: started again when a test left it down.
    TMariaDBTestServer& server = TMariaDBTestServer::Shared();
    if (!server.Running()) {
      EXPECT_TRUE(server.Restart()) << server.StartError();
    }
    MySQLStoreTest::TearDown();
  }
  // The fixture's own connection let go, the log of the database's failures with no failure
  // under way and an interval that does not pass by itself (a test sets it to 0 to pass it),
  // and the server killed: the log, for the test to read and steer.
  TRepeatedFaultLog& KillTheServerWithTheFailureLogHeld() {
    Conn.reset();
    TRepeatedFaultLog& faults = DatabaseFailureLog();
    faults.SetInterval(std::chrono::hours(1));
    faults.Over();
    TMariaDBTestServer::Shared().Kill();
    return faults;
  }
  // A data source of the fixture's store that a data connection pool can hold.
  std::shared_ptr<TDataSource_MySql> SharedSource() const {
    auto source = std::make_shared<TDataSource_MySql>();
    source->Connector().DBLocation = DS->Connector().DBLocation;
    source->Connector().DBUserID = DS->Connector().DBUserID;
    source->Connector().DBPassword = DS->Connector().DBPassword;
    source->Connector().DBName = DS->Connector().DBName;
    return source;
  }
  static std::unique_ptr<ZEN_Item> NewItem(const std::string& AHRID) {
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = NewGUID();
    item->HRID = AHRID;
    return item;
  }
  // What an add answered.
  struct TAdded {
    bool Success = false;
    std::string GUID;
    std::string Message;
    TStoreFailure Failure;
  };
  // Adds an item named AHRID on AConnection (in its transaction, if any).
  static TAdded AddItem(TDataConnection_Abstract& AConnection, const std::string& AHRID) {
    ZEN_ObjectList list(true);
    list.Add(NewItem(AHRID).release());
    ZEN_EditResultList result;
    AConnection.AddObjects(list, true, result);
    TAdded added;
    added.Success = result.Success;
    added.Message = result.GetFirstErrorMessage();
    added.Failure = result.GetFirstFailure();
    if (result.Results.Count() > 0) added.GUID = result.Results.GetItems(0)->GUID;
    return added;
  }
  // The items named AHRID in the store, read on a new connection.
  int StoredItems(const std::string& AHRID) {
    std::unique_ptr<TDataConnection_Abstract> c = DS->CreateConnection();
    ZEN_ObjectList found(true);
    ZEN_GetResult read;
    c->GetObjects(TSqlCondition::Equal("HRID", AHRID), ZEN_Item::Descriptor(), found, read, 0, 0);
    EXPECT_TRUE(read.Success) << read.Message;
    return found.Count();
  }
};

// The server killed under pooled connections and started again: the connection that met the
// lost link is broken and no pool keeps it (with its kept statements); while the server is
// down the answers say the database is unavailable (or, for a write on its way, that its
// outcome is unknown); and the first add after the server is back is stored.
TEST_F(MySQLFaultTest, ALostServerIsAnsweredAsUnavailableAndUsedAgainOnceBack) {
  Initialize();
  if (HasFatalFailure()) return;
  Conn.reset();
  const std::shared_ptr<TDataSource_MySql> source = SharedSource();
  TDataConnectionPool pool(4);
  // One add on a pooled connection; whether the connection was broken by it.
  const auto addPooled = [&](const std::string& AHRID, TAdded& AResult) {
    std::unique_ptr<TDataConnection_Abstract> c = pool.Take(source);
    AResult = AddItem(*c, AHRID);
    const bool broken = c->IsBroken();
    pool.Give(source, std::move(c));
    return broken;
  };
  TAdded before;
  EXPECT_FALSE(addPooled("before", before));
  ASSERT_TRUE(before.Success) << before.Message;
  ASSERT_EQ(pool.IdleCount(), 1u);

  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  server.Kill();
  TAdded lost;
  EXPECT_TRUE(addPooled("while down", lost));
  EXPECT_FALSE(lost.Success);
  const std::string& message = lost.Message;
  EXPECT_TRUE(message == cDatabaseUnavailableMessage || message == cOutcomeUnknownMessage) << message;
  EXPECT_EQ(pool.IdleCount(), 0u) << "a broken connection was kept";
  // A new connection cannot be made meanwhile: said so too.
  try {
    std::unique_ptr<TDataConnection_Abstract> c = pool.Take(source);
    pool.Give(source, std::move(c));
    ADD_FAILURE() << "a connection was made to a server that is down";
  } catch (const std::exception& e) {
    EXPECT_EQ(ClientFailureMessage(e), cDatabaseUnavailableMessage) << ExceptionMessage(e);
  }

  ASSERT_TRUE(server.Restart()) << server.StartError();
  TAdded after;
  EXPECT_FALSE(addPooled("after", after));
  EXPECT_TRUE(after.Success) << after.Message;
  EXPECT_EQ(StoredItems("after"), 1);
  EXPECT_EQ(StoredItems("before"), 1);
}

// The server down under many calls: the first failure to connect is logged with its reason
// and the others of the interval are counted, not logged one by one; the next line after the
// interval (none here) says how many calls it stands for; once a connection is made again,
// that is said once, and the next failure would be said at once.
TEST_F(MySQLFaultTest, AServerThatIsDownIsLoggedOnceAnIntervalWithTheCallsItFailed) {
  Initialize();
  if (HasFatalFailure()) return;
  TRepeatedFaultLog& faults = KillTheServerWithTheFailureLogHeld();
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  test_support::TLogCapture log("DatabaseDownLog");
  // A call: a connection (a pooled one may still be lent) and a read on it. Counts the calls
  // refused a connection.
  int refused = 0;
  const auto connect = [&] {
    std::unique_ptr<TDataConnection_Abstract> c;
    try {
      c = DS->CreateConnection();
    } catch (const std::exception& e) {
      ++refused;
      EXPECT_EQ(ClientFailureMessage(e), cDatabaseUnavailableMessage) << ExceptionMessage(e);
      return;
    }
    try {
      ZEN_ObjectList items(true);
      ZEN_GetResult read;
      c->GetObjects("", ZEN_Item::Descriptor(), items, read, 0, 1);
      EXPECT_FALSE(read.Success) << "a read was answered by a server that is down";
      EXPECT_TRUE(read.Failure.Is(TStoreFailureKind::Unavailable)) << read.Message;
    } catch (const std::exception& e) {
      EXPECT_EQ(ClientFailureMessage(e), cDatabaseUnavailableMessage) << ExceptionMessage(e);
    }
  };
  const auto errors = [&] { return log.Recorder->Count(llError, "TDataSource_MySql.CreateConnection"); };
  constexpr int cCalls = 40;
  for (int i = 0; i < cCalls; ++i) connect();
  EXPECT_GE(refused, cCalls - 1);
  EXPECT_EQ(errors(), 1);
  // At most one line more: the read that met the lost link of a pooled connection.
  EXPECT_LE(log.Recorder->Count(llError, ""), 2);
  // The first line names the reason.
  std::string first;
  for (const test_support::TLogRecorder::TLine& line : log.Recorder->Lines())
    if (line.Level == llError && first.empty()) first = line.Message;
  EXPECT_NE(first.find("Cannot connect to MySQL at " + server.Location()), std::string::npos) << first;
  EXPECT_TRUE(faults.Faulty());

  const int held = refused - 1;
  faults.SetInterval(std::chrono::seconds(0));
  connect();
  EXPECT_EQ(errors(), 2);
  EXPECT_EQ(log.Recorder->Count(llError, "(" + std::to_string(held) +
                                             " more failures for the same reason in the last "),
            1);
  faults.SetInterval(std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) connect();
  EXPECT_EQ(errors(), 2);

  ASSERT_TRUE(server.Restart()) << server.StartError();
  EXPECT_NE(DS->CreateConnection(), nullptr);
  // Answering once is not back yet (not within the interval): lost again at once, it is the
  // same failure, held as before, and its end is not said in between.
  EXPECT_EQ(log.Recorder->Count(llWarn, "The database answers again"), 0);
  EXPECT_TRUE(faults.Faulty());
  server.Kill();
  for (int i = 0; i < 3; ++i) connect();
  EXPECT_EQ(errors(), 2);
  ASSERT_TRUE(server.Restart()) << server.StartError();
  EXPECT_NE(DS->CreateConnection(), nullptr);
  NoteDatabaseSettled();
  EXPECT_EQ(log.Recorder->Count(llWarn, "The database answers again"), 0);
  // Once it has answered for the interval (none here), that is said once, by the next
  // connection or by the pool's sweeper when none is made.
  faults.SetInterval(std::chrono::seconds(0));
  EXPECT_NE(DS->CreateConnection(), nullptr);
  EXPECT_NE(DS->CreateConnection(), nullptr);
  NoteDatabaseSettled();
  std::string said;
  for (const test_support::TLogRecorder::TLine& line : log.Recorder->Lines())
    if (line.Message.find("answers again") != std::string::npos) said += line.Message + "\n";
  EXPECT_EQ(log.Recorder->Count(llWarn, "The database answers again (TDataSource_MySql.CreateConnection): the "
                                        "failures for want of it are over (7 of them counted without a line of "
                                        "their own)."),
            1) << said;
  EXPECT_EQ(log.Recorder->Count(llWarn, "The database answers again"), 1);
  EXPECT_FALSE(faults.Faulty());
}

// The end of a failure said by the pool's sweeper: once the database has answered for the
// interval, no new connection is needed for the line.
TEST_F(MySQLFaultTest, TheEndOfAnOutageIsSaidBySweepingWhenNoConnectionIsMade) {
  Initialize();
  if (HasFatalFailure()) return;
  TRepeatedFaultLog& faults = KillTheServerWithTheFailureLogHeld();
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  test_support::TLogCapture log("DatabaseSettledLog");
  // Connections the data layer kept may still be lent first: each is found broken by a read.
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    std::unique_ptr<TDataConnection_Abstract> c;
    try {
      c = DS->CreateConnection();
    } catch (const std::exception&) {
      refused = true;
      continue;
    }
    ZEN_ObjectList items(true);
    ZEN_GetResult read;
    c->GetObjects("", ZEN_Item::Descriptor(), items, read, 0, 1);
    EXPECT_FALSE(read.Success);
  }
  EXPECT_TRUE(refused);
  ASSERT_TRUE(server.Restart()) << server.StartError();
  EXPECT_NE(DS->CreateConnection(), nullptr);
  EXPECT_TRUE(faults.Faulty());
  // The pool's sweeper (started with the pool's first connection) asks every few seconds:
  // waited for as a condition, bounded. The connection is made before the fault's end is due.
  TDataConnectionPool& pool = DataConnectionPool();
  const std::shared_ptr<TDataSource_MySql> source = SharedSource();
  pool.Give(source, pool.Take(source));
  faults.SetInterval(std::chrono::seconds(0));
  for (int i = 0; i < 600 && faults.Faulty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(faults.Faulty());
  EXPECT_EQ(log.Recorder->Count(llWarn, "The database answers again (TDataSource_MySql.CreateConnection)"), 1);
  pool.Clear();
}

// The server dies while a change is on its way to being committed (held up on the server: a
// commit behind a global read lock, an insert outside a transaction behind a row lock): the
// answer says that the change may or may not be stored, and the connection is broken. A
// retry of the same add is safe: the name is unique in the store, so the add is stored once
// and refused as a duplicate when sent once more.
TEST_F(MySQLFaultTest, TheServerLostWhileAChangeIsCommittedLeavesItsOutcomeUnknown) {
  struct TCase {
    std::string Name;
    bool InTransaction;
    // Holds the change up on the server, on a session of its own.
    std::function<void(TZConnection& ABlocker, TDataConnection_Abstract& AOther)> Hold;
    // Counts the sessions held up.
    std::string HeldQuery;
  };
  const std::vector<TCase> cases = {
      {"commit", true,
       [](TZConnection& ABlocker, TDataConnection_Abstract&) { ABlocker.ExecuteDirect("FLUSH TABLES WITH READ LOCK"); },
       "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'COMMIT'"},
      {"insert", false,
       [](TZConnection&, TDataConnection_Abstract& AOther) {
         AOther.StartTransaction();
         ASSERT_TRUE(AddItem(AOther, "pending").Success);
       },
       // The add's statement on the server, waiting (on the other's row, or on a lock that
       // shows as no lock wait of the engine's); its answer below tells that it never ended.
       "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND <> 'Sleep' AND INFO IS NOT NULL "
       "AND INFO NOT LIKE '%information_schema%'"},
  };
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Conn.reset();
    if (!DBName.empty()) server.DropDatabase(DBName);
    Initialize();
    if (HasFatalFailure()) return;
    std::unique_ptr<TZConnection> blocker =
        CreateZeosConnection("mysql", server.Location(), server.User(), server.Password(), DBName);
    std::unique_ptr<TDataConnection_Abstract> other = DS->CreateConnection();
    if (c.InTransaction) {
      Conn->StartTransaction();
      ASSERT_TRUE(AddItem(*Conn, "pending").Success);
    }
    c.Hold(*blocker, *other);
    if (HasFatalFailure()) return;
    // The change waits on the server until it is killed, however long a loaded machine takes
    // to see it waiting (the driver's own lock wait is a few seconds).
    std::string raised;
    ASSERT_TRUE(dynamic_cast<TDataConnection_AbstractDB&>(*Conn).ExecuteStatement(
        "SET SESSION innodb_lock_wait_timeout = 600", raised))
        << raised;
    std::string answer;
    std::thread change([&] {
      try {
        if (c.InTransaction) {
          Conn->CommitTransaction();
          answer = "committed";
        } else {
          const TAdded added = AddItem(*Conn, "pending");
          answer = added.Success ? "stored" : added.Message;
        }
      } catch (const std::exception& e) {
        answer = ClientFailureMessage(e);
      }
    });
    bool held = false;
    for (int i = 0; i < 1200 && !held; ++i) {
      held = server.QueryAsRoot(c.HeldQuery).at(0) != "0";
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!held) {
      std::string sessions;
      for (const std::string& row : server.QueryAsRoot("SELECT CONCAT(COMMAND, ' ', IFNULL(STATE, ''), ' ', "
                                                       "IFNULL(INFO, '')) FROM information_schema.PROCESSLIST"))
        sessions += "\n  " + row;
      ADD_FAILURE() << "the change was not held up; the server's sessions:" << sessions;
    }
    server.Kill();
    change.join();
    EXPECT_EQ(answer, cOutcomeUnknownMessage);
    EXPECT_TRUE(Conn->IsBroken());
    try {
      if (Conn->IsInTransaction()) Conn->RollbackTransaction();
    } catch (const std::exception&) {
      // The link is gone, and the transaction with it.
    }
    Conn.reset();
    other.reset();
    blocker.reset();
    ASSERT_TRUE(server.Restart()) << server.StartError();

    std::unique_ptr<TDataConnection_Abstract> again = DS->CreateConnection();
    const TAdded retried = AddItem(*again, "pending");
    EXPECT_TRUE(retried.Success) << retried.Message;
    const TAdded twice = AddItem(*again, "pending");
    EXPECT_FALSE(twice.Success);
    EXPECT_TRUE(twice.Failure.Is(TStoreFailureKind::UniqueKey)) << twice.Message;
    EXPECT_NE(twice.Failure.Key, "") << twice.Message;
    EXPECT_EQ(StoredItems("pending"), 1);
  }
}

// The engine refuses the outermost commit (the server turned read-only while the transaction
// was open, and the store's account may not write then): the transaction ends with the
// failure, nothing of it is stored, what was to follow its commit never runs, and the next
// start opens a transaction of its own rather than joining what the failed one left.
TEST_F(MySQLFaultTest, ACommitTheServerRefusesLeavesTheConnectionOutsideAnyTransaction) {
  Initialize();
  if (HasFatalFailure()) return;
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  const std::string user = "qro_" + LowerCase(GenerateRandomString(8));
  const std::string password = GenerateRandomString(16);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    server.ExecuteAsRoot("CREATE USER '" + user + "'@'" + host + "' IDENTIFIED BY '" + password + "'");
    server.ExecuteAsRoot("GRANT ALL PRIVILEGES ON `" + DBName + "`.* TO '" + user + "'@'" + host + "'");
  }
  std::shared_ptr<TDataSource_MySql> source = SharedSource();
  source->Connector().DBUserID = user;
  source->Connector().DBPassword = password;
  std::unique_ptr<TDataConnection_Abstract> connection = source->CreateConnection();
  TMariaDBGlobalSetting readOnly(server, "read_only");
  int afterCommit = 0, takenBack = 0;
  connection->StartTransaction();
  connection->StartTransaction();
  ASSERT_TRUE(AddItem(*connection, "refused-1").Success);
  connection->RunAfterCommit([&] { ++afterCommit; });
  connection->RunIfNotCommitted([&] { ++takenBack; });
  connection->CommitTransaction();  // the inner level
  readOnly.Set("1");
  std::string refusal;
  try {
    connection->CommitTransaction();
  } catch (const std::exception& e) {
    refusal = ClientFailureMessage(e);
  }
  EXPECT_NE(refusal, "");
  EXPECT_FALSE(connection->IsInTransaction());
  EXPECT_EQ(afterCommit, 0);
  EXPECT_EQ(takenBack, 1);
  readOnly.Set("0");
  connection->StartTransaction();
  ASSERT_TRUE(AddItem(*connection, "after-1").Success);
  connection->RollbackTransaction();
  connection->StartTransaction();
  ASSERT_TRUE(AddItem(*connection, "after-2").Success);
  connection->CommitTransaction();
  EXPECT_EQ(afterCommit, 0);
  EXPECT_EQ(StoredItems("refused-1"), 0);
  EXPECT_EQ(StoredItems("after-1"), 0);
  EXPECT_EQ(StoredItems("after-2"), 1);
  connection.reset();
  for (const char* host : {"127.0.0.1", "localhost"}) server.ExecuteAsRoot("DROP USER '" + user + "'@'" + host + "'");
}

// What a transaction wrote outside the store and takes back only when it surely stored
// nothing: taken back after a rollback and after a commit the engine refused, kept after a
// commit whose link was lost on its way (the server holds every commit and is killed once
// this one waits there), when the transaction may be stored. The plain take-back runs in
// every one of these cases.
TEST_F(MySQLFaultTest, WhatIsTakenBackOnlyWhenSurelyNotCommittedStaysAfterALostCommit) {
  Initialize();
  if (HasFatalFailure()) return;
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  std::unique_ptr<TDataConnection_Abstract> connection = DS->CreateConnection();
  int surely = 0, plain = 0;
  const auto open = [&](const std::string& AHRID) {
    connection->StartTransaction();
    ASSERT_TRUE(AddItem(*connection, AHRID).Success);
    connection->RunIfSurelyNotCommitted([&] { ++surely; });
    connection->RunIfNotCommitted([&] { ++plain; });
  };
  open("surely-1");
  connection->RollbackTransaction();
  EXPECT_EQ(surely, 1);
  EXPECT_EQ(plain, 1);
  open("surely-2");
  connection->CommitTransaction();
  EXPECT_EQ(surely, 1);
  EXPECT_EQ(plain, 1);
  open("surely-3");
  std::unique_ptr<TMariaDBCommitHold> hold = std::make_unique<TMariaDBCommitHold>(server);
  std::atomic<bool> held{false};
  std::thread killer([&] {
    held = hold->WaitForHeldCommit();
    server.Kill();
  });
  TStoreFailure failure;
  try {
    connection->CommitTransaction();
  } catch (const std::exception& e) {
    failure = StoreFailureOf(e);
  }
  killer.join();
  hold.reset();
  EXPECT_TRUE(held);
  EXPECT_TRUE(failure.Is(TStoreFailureKind::OutcomeUnknown));
  EXPECT_EQ(surely, 1);
  EXPECT_EQ(plain, 2);
  connection.reset();
  ASSERT_TRUE(server.Restart()) << server.StartError();
  EXPECT_EQ(StoredItems("surely-1"), 0);
  EXPECT_EQ(StoredItems("surely-2"), 1);
}

// Every kept statement of every connection counts against the server's limit of prepared
// statements. At the limit, an add either succeeds with the GUID of a row that a read finds
// or fails with the engine's error; none is a success without its row, and the connections
// stay usable once the limit is raised.
TEST_F(MySQLFaultTest, AtTheLimitOfPreparedStatementsNoAddIsAFalseSuccess) {
  Initialize();
  if (HasFatalFailure()) return;
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  TMariaDBGlobalSetting limit(server, "max_prepared_stmt_count");
  const std::shared_ptr<TDataSource_MySql> source = SharedSource();
  constexpr int cClients = 6;
  constexpr int cAddsEach = 12;
  std::vector<std::unique_ptr<TDataConnection_Abstract>> connections;
  for (int i = 0; i < cClients; ++i) connections.push_back(source->CreateConnection());
  // Each connection keeps a few statements of its own first.
  for (int i = 0; i < cClients; ++i) {
    const TAdded r = AddItem(*connections[static_cast<size_t>(i)], "warm-" + IntToStr(i));
    ASSERT_TRUE(r.Success) << r.Message;
  }
  limit.Set(IntToStr(cClients * 2));
  struct TOutcome {
    std::string GUID, HRID, Message;
    bool Success = false;
  };
  std::vector<std::vector<TOutcome>> outcomes(cClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < cClients; ++c) {
    clients.emplace_back([&, c] {
      TDataConnection_Abstract& connection = *connections[static_cast<size_t>(c)];
      for (int n = 0; n < cAddsEach; ++n) {
        const std::string hrid = "limit-" + IntToStr(c) + "-" + IntToStr(n);
        // Half the adds in a transaction of their own, as the request path writes.
        const bool inTransaction = n % 2 == 0;
        TOutcome outcome;
        outcome.HRID = hrid;
        try {
          if (inTransaction) connection.StartTransaction();
          const TAdded r = AddItem(connection, hrid);
          outcome.Success = r.Success;
          outcome.Message = r.Message;
          outcome.GUID = r.GUID;
          if (inTransaction) {
            if (r.Success)
              connection.CommitTransaction();
            else
              connection.RollbackTransaction();
          }
        } catch (const std::exception& e) {
          outcome.Success = false;
          outcome.Message = ClientFailureMessage(e);
          try {
            if (connection.IsInTransaction()) connection.RollbackTransaction();
          } catch (...) {
          }
        }
        outcomes[static_cast<size_t>(c)].push_back(outcome);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  limit.Set(limit.Original());
  int succeeded = 0, failed = 0;
  for (const auto& list : outcomes)
    for (const TOutcome& o : list) {
      SCOPED_TRACE(o.HRID);
      if (o.Success) {
        ++succeeded;
        EXPECT_FALSE(o.GUID.empty());
        EXPECT_EQ(StoredItems(o.HRID), 1);
      } else {
        ++failed;
        EXPECT_FALSE(o.Message.empty());
        EXPECT_EQ(StoredItems(o.HRID), 0);
      }
    }
  EXPECT_EQ(succeeded + failed, cClients * cAddsEach);
  // Every connection works again once the limit is back.
  for (int i = 0; i < cClients; ++i) {
    const TAdded r = AddItem(*connections[static_cast<size_t>(i)], "back-" + IntToStr(i));
    EXPECT_TRUE(r.Success) << r.Message;
  }
}

// Two servers started at once on an empty store: both initialise it, one makes the tables
// and the other takes them as made; both succeed and the store is whole.
TEST_F(MySQLFaultTest, TwoServersMakingTheStoreAtOnceBothSucceed) {
  constexpr int cServers = 3;
  std::vector<std::shared_ptr<TDataSource_MySql>> sources;
  for (int i = 0; i < cServers; ++i) sources.push_back(SharedSource());
  std::vector<ZEN_Result> results(cServers);
  std::vector<std::thread> starts;
  for (int i = 0; i < cServers; ++i)
    starts.emplace_back([&, i] { sources[static_cast<size_t>(i)]->Initialize(results[static_cast<size_t>(i)]); });
  for (std::thread& t : starts) t.join();
  for (const ZEN_Result& r : results) EXPECT_TRUE(r.Success) << r.Message;
  std::unique_ptr<TDataConnection_Abstract> c = DS->CreateConnection();
  const TAdded added = AddItem(*c, "whole");
  EXPECT_TRUE(added.Success) << added.Message;
}

}  // namespace
}  // namespace quarn
