// What the everyday operations cost as the store grows, in one run: a store grown to 1,000,
// 10,000 and 100,000 items of one revision each, and at each size, through the stand-alone
// launcher, a real Apache and mod_quarn on loopback (JSON over HTTP, the caller's session,
// access control "None"), on embedded Firebird and on MariaDB (the tests' private server):
//
//   add 1        AddZEN_Items with one item and its revision
//   add 100      AddZEN_Items with 100 items and their revisions in one call
//   item by HRID GetZEN_Items with the filter HRID = '...'
//   revision     GetZEN_ItemRevisions with the filter GUID = '...'
//   folder       GetZEN_Folders with the filter HRID = '...' alone (no parent named)
//   count        GetZEN_ItemCount without a filter
//   release      a "ReleaseItemRevision" upload (Release.xml and a file) of a new revision
//
// Each seeded item comes with a folder of its own under the bench's folder (made by the
// bench's user, as the bench's folder is), so that the folders grow with the items and a
// folder read that scans them shows.
//
// The count without a filter is the sum of the row count the store keeps for the items (the
// deltas its triggers write, folded into one row by the server's sweeper once a count saw
// many of them), so it is held to the target like the others. The store grown by the engine
// brings one delta for each row it wrote: after each growth the bench counts, which asks for
// their fold, and waits until the sweeper has folded them before the rounds (see Settle).
// Its figure per 1,000 items is printed beside it.
//
// Two servers run side by side on the engine: one whose store stays small (1,000 items, plus
// the few the measured adds leave) and one whose store grows. At each size the rounds
// alternate between them, so a change in the machine's load during the run falls on both,
// and each figure of the growing store is printed with its ratio to the small store's figure
// of the same rounds (each the median of its rounds); the target is at most 1.5 at the
// largest. The store is grown between the sizes by the engine itself (rows written in one
// statement, not through the server): on Firebird with the system's Firebird tool, on
// MariaDB with a recursive INSERT run as the private server's administrator.
//
//     cmake --build build --target growth_bench quarn-server Quarn mod_quarn quarn_root
//         quarn_firebird_template
//     build/bench/growth_bench [rounds] [firebird|mysql|both] [largest]
//
// Without an engine both run, Firebird first. The largest size is 100,000 items unless named
// (up to 1,000,000: the sizes go up tenfold from 1,000 to it).
//
// With QUARN_BENCH_SHORT=1 (the test run's short run) the work is small and fixed, so that a
// slow or busy machine takes longer but does no more: the sizes are 500 and 1,000 and there
// is one round after the warming one. The build folder is found from this program's own path
// (build/bench/...). Setting QUARN_KEEP_SERVER keeps the launched server's folder for a look
// afterwards.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/SystemUtilities.h"
#include "base/pvx_json.h"
#include "bench/BenchSupport.h"
#include "data/RowCounts.h"
#include "data/zen_DataSource.h"
#include "tests/mariadb/MariaDBTestServer.h"

#include "bench/BenchLaunchedServer.h"
#include "tests/support/ShippedObjects.h"

namespace {

using namespace quarn;
namespace fs = std::filesystem;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using Clock = std::chrono::steady_clock;

using namespace test_support::shipped;
constexpr int cBatch = 100;
// The page cache of the Firebird tool that grows the store (256 MiB of 16 KiB pages).
constexpr int cGrowCachePages = 16384;

struct EBenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& AWhat) { throw EBenchFailure(AWhat); }

bool ShortMode() {
  const char* value = std::getenv("QUARN_BENCH_SHORT");
  return value && std::strcmp(value, "1") == 0;
}

double Seconds(Clock::time_point AFrom) { return std::chrono::duration<double>(Clock::now() - AFrom).count(); }

double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  return AValues[AValues.size() / 2];
}

std::unique_ptr<TJSONObject> Parsed(const THttpAnswer& AAnswer, const std::string& AWhat) {
  std::unique_ptr<TJSONObject> json = AAnswer.Status == 200 ? JSON::Parse(AAnswer.Body) : nullptr;
  if (!json) Fail(AWhat + " answered " + AAnswer.Head + "\n" + AAnswer.Body.substr(0, 600));
  return json;
}

const TJSONList& ListField(const TJSONObject& AObject, const char* AName, const std::string& AWhat) {
  const TJSONValue* v = AObject.Field(AName);
  if (!v || v->Kind() != TJSONKind::jsList) Fail(AWhat + ": no list \"" + AName + "\"");
  return v->AsList();
}

const TJSONObject& MethodResult(const TJSONObject& AAnswer, const std::string& AWhat) {
  const TJSONValue* v = AAnswer.Field("MethodResult");
  if (!v || v->Kind() != TJSONKind::jsObject) Fail(AWhat + ": no MethodResult in " + JSON::Stringify(AAnswer));
  return v->AsObject();
}

void RequireSuccess(const TJSONObject& AAnswer, const std::string& AWhat) {
  if (JSONObjectToBoolean(MethodResult(AAnswer, AWhat), "Success") != 1)
    Fail(AWhat + " failed: " + JSON::Stringify(AAnswer).substr(0, 600));
}

// The server with a session, the bench's folder and the released state.
struct TBench {
  TLaunchedServer Server;
  std::string Session, Sessioned, Folder, Released;

  // Answers the answer's records (or the add's results) after checking its success.
  std::unique_ptr<TJSONObject> Call(const std::string& AMethod, const std::string& ABody) const {
    const THttpAnswer http = Server.Json(AMethod, "{" + ABody + "," + Sessioned + "}");
    if (http.Status != 200) {
      const std::string log = test_support::ReadFile(Server.Data + "/run/error.log");
      Fail(AMethod + " answered status " + std::to_string(http.Status) + ":\n" + http.Body.substr(0, 600) +
           "\nweb server log (end):\n" + log.substr(log.size() > 2000 ? log.size() - 2000 : 0));
    }
    std::unique_ptr<TJSONObject> answer = Parsed(http, AMethod);
    RequireSuccess(*answer, AMethod);
    return answer;
  }

  std::string ItemRecord(const std::string& AHRID) const {
    return "{\"HRID\":\"" + AHRID + "\",\"FolderGUID\":\"" + Folder + "\",\"ContentTypeGUID\":\"" + cComponentType +
           "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
           "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}";
  }

  // Adds the items; answers the GUIDs of the items.
  std::vector<std::string> Add(const std::vector<std::string>& AHRIDs) const {
    std::string records;
    for (const std::string& hrid : AHRIDs) records += (records.empty() ? "" : ",") + ItemRecord(hrid);
    const std::unique_ptr<TJSONObject> added = Call("AddZEN_Items", "\"Records\":[" + records + "]");
    const TJSONList& results = ListField(MethodResult(*added, "AddZEN_Items"), "Results", "AddZEN_Items");
    if (results.Count() != static_cast<int>(AHRIDs.size())) Fail("AddZEN_Items answered too few results");
    std::vector<std::string> guids;
    for (int i = 0; i < results.Count(); ++i) guids.push_back(JSONObjectToString(results.Child(i)->AsObject(), "GUID"));
    return guids;
  }

  // The records of a read with the filter, which must find exactly one.
  std::string ReadOne(const std::string& AMethod, const std::string& AFilter, const char* AField) const {
    const std::unique_ptr<TJSONObject> read = Call(AMethod, "\"Filter\":\"" + AFilter + "\"");
    const TJSONList& records = ListField(*read, "Records", AMethod);
    if (records.Count() != 1)
      Fail(AMethod + " " + AFilter + " found " + std::to_string(records.Count()) + " records: " +
           JSON::Stringify(*read).substr(0, 600));
    return JSONObjectToString(records.Child(0)->AsObject(), AField);
  }

  void Release(const std::string& ARevisionGUID, const std::string& AHRID) const {
    const std::string work = Server.Folder + "/upload";
    std::error_code ec;
    fs::remove_all(work, ec);
    const std::string release =
        "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" + ARevisionGUID +
        "</ItemRevisionGUID><SessionHandle>" + Session + "</SessionHandle><ReleaseNote>growth bench</ReleaseNote>"
        "<UpdateItemRevision><ZEN_ItemRevision><GUID>" + ARevisionGUID + "</GUID><LifeCycleStateGUID>" + Released +
        "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n";
    test_support::WriteFile(work + "/src/Release.xml", release);
    test_support::WriteFile(work + "/src/Files/Docs/" + AHRID + ".txt", "the files of " + AHRID + "\n");
    CompressFolder(work + "/src", work + "/release.zip");
    const THttpAnswer answer =
        test_support::RequestLoopback(Server.Port, "POST", "/quarn/ReleaseItemRevision", "application/octet-stream",
                                      test_support::ReadFile(work + "/release.zip"));
    if (answer.Body != "OK") Fail("the release of " + AHRID + " answered " + answer.Head + "\n" + answer.Body.substr(0, 600));
  }
};

// The seeded items' HRIDs.
std::string SeededHRID(int AIndex) {
  char text[16];
  std::snprintf(text, sizeof text, "G%07d", AIndex);
  return text;
}

// The seeded folders' HRIDs.
std::string SeededFolderHRID(int AIndex) {
  char text[16];
  std::snprintf(text, sizeof text, "F%07d", AIndex);
  return text;
}

// Items AFrom..ATo-1 of one released revision each, in the bench's folder, and as many
// folders under it, written by the engine in one block.
std::string GrowScript(int AFrom, int ATo, const std::string& AFolder, const std::string& AReleased) {
  return "SET TERM ^ ;\n"
         "EXECUTE BLOCK AS\n"
         "  DECLARE i INTEGER = " + std::to_string(AFrom) + ";\n"
         "  DECLARE item VARCHAR(36);\n"
         "  DECLARE hrid VARCHAR(16);\n"
         "  DECLARE owner VARCHAR(36);\n"
         "BEGIN\n"
         "  SELECT CreatedByGUID FROM ZEN_Folder WHERE GUID = '" + AFolder + "' INTO :owner;\n"
         "  WHILE (i < " + std::to_string(ATo) + ") DO BEGIN\n"
         "    item = UUID_TO_CHAR(GEN_UUID());\n"
         "    hrid = 'G' || LPAD(i, 7, '0');\n"
         "    INSERT INTO ZEN_Item (GUID, HRID, FolderGUID, ContentTypeGUID, LifeCycleDefinitionGUID,\n"
         "      RevisionNamingSchemeGUID, SharingControl) VALUES (:item, :hrid, '" + AFolder + "', '" + cComponentType +
         "', '" + cLifeCycle + "', '" + cNumericScheme + "', 0);\n"
         "    INSERT INTO ZEN_ItemRevision (GUID, HRID, ItemGUID, RevisionId, RevisionIdLevels, LifeCycleStateGUID,\n"
         "      SharingControl) VALUES (UUID_TO_CHAR(GEN_UUID()), :hrid || '-1', :item, '1', '1', '" + AReleased +
         "', 0);\n"
         "    INSERT INTO ZEN_Folder (GUID, HRID, FolderTypeGUID, ParentFolderGUID, SharingControl, CreatedByGUID,\n"
         "      Attributes) VALUES (UUID_TO_CHAR(GEN_UUID()), 'F' || LPAD(:i, 7, '0'), '" +
         std::string(cGenericFolderType) + "', '" + AFolder + "', 0, :owner, 0);\n"
         "    i = i + 1;\n"
         "  END\n"
         "END^\n"
         "SET TERM ; ^\n"
         "COMMIT;\n";
}

// The same rows on MariaDB: the items in one statement, then their revisions in another,
// run as the private server's administrator on the store ADatabase.
void GrowMariaDB(const std::string& ADatabase, int AFrom, int ATo, const std::string& AFolder,
                 const std::string& AReleased) {
  quarn::TMariaDBTestServer& server = quarn::TMariaDBTestServer::Shared();
  const std::string db = "`" + ADatabase + "`.";
  const auto hrid = [](const std::string& ANumber) { return "CONCAT('G', LPAD(" + ANumber + ", 7, '0'))"; };
  server.ExecuteAsRoot("INSERT INTO " + db +
                       "ZEN_Item (GUID, HRID, FolderGUID, ContentTypeGUID, LifeCycleDefinitionGUID, "
                       "RevisionNamingSchemeGUID, SharingControl) WITH RECURSIVE seq(n) AS (SELECT " +
                       std::to_string(AFrom) + " UNION ALL SELECT n + 1 FROM seq WHERE n + 1 < " +
                       std::to_string(ATo) + ") SELECT UPPER(UUID()), " + hrid("n") + ", '" + AFolder + "', '" +
                       cComponentType + "', '" + cLifeCycle + "', '" + cNumericScheme + "', 0 FROM seq");
  server.ExecuteAsRoot("INSERT INTO " + db +
                       "ZEN_ItemRevision (GUID, HRID, ItemGUID, RevisionId, RevisionIdLevels, LifeCycleStateGUID, "
                       "SharingControl) SELECT UPPER(UUID()), CONCAT(HRID, '-1'), GUID, '1', '1', '" + AReleased +
                       "', 0 FROM " + db + "ZEN_Item WHERE HRID >= " + hrid(std::to_string(AFrom)) + " AND HRID < " +
                       hrid(std::to_string(ATo)) + " AND HRID LIKE 'G_______'");
  // The folders belong to whoever made the bench's folder, as if the bench had added them.
  const std::vector<std::string> owner =
      server.QueryAsRoot("SELECT COALESCE(CreatedByGUID, '') FROM " + db + "ZEN_Folder WHERE GUID = '" + AFolder + "'");
  if (owner.empty()) Fail("the bench's folder is not in the store");
  server.ExecuteAsRoot("INSERT INTO " + db +
                       "ZEN_Folder (GUID, HRID, FolderTypeGUID, ParentFolderGUID, SharingControl, CreatedByGUID, Attributes) WITH "
                       "RECURSIVE seq(n) AS (SELECT " + std::to_string(AFrom) + " UNION ALL SELECT n + 1 FROM seq "
                       "WHERE n + 1 < " + std::to_string(ATo) + ") SELECT UPPER(UUID()), CONCAT('F', LPAD(n, 7, '0')), '" +
                       std::string(cGenericFolderType) + "', '" + AFolder + "', 0, '" + owner[0] + "', 0 FROM seq");
  const std::vector<std::string> count =
      server.QueryAsRoot("SELECT COUNT(*) FROM " + db + "ZEN_ItemRevision WHERE HRID LIKE 'G_______-1'");
  if (count.empty() || count[0] != std::to_string(ATo))
    Fail("the store does not hold " + std::to_string(ATo) + " seeded revisions");
}

enum class TEngine { Firebird, MySQL };

const char* EngineName(TEngine AEngine) { return AEngine == TEngine::Firebird ? "embedded Firebird" : "MariaDB"; }

struct TFigures {
  int Size = 0;
  double AddOne = 0, AddBatch = 0, ByHRID = 0, Revision = 0, Folder = 0, Count = 0, Release = 0;
};

constexpr size_t cOperations = 7;

// The operations' times of one round on ABench, whose store holds ASize seeded items;
// ATag makes the round's new HRIDs unique.
std::vector<double> MeasureRound(const TBench& ABench, int ASize, int ARound, const std::string& ATag) {
  const std::string prefix = ATag + std::to_string(ARound) + "-";
  auto started = Clock::now();
  const std::vector<std::string> one = ABench.Add({prefix + "one"});
  const double addOneTook = Seconds(started);

  std::vector<std::string> hrids;
  for (int i = 0; i < cBatch; ++i) hrids.push_back(prefix + "batch" + std::to_string(i));
  started = Clock::now();
  ABench.Add(hrids);
  const double addBatchTook = Seconds(started);

  // A seeded item spread over the store, a different one each round.
  const std::string hrid = SeededHRID((ARound * 7919 + ASize / 2) % ASize);
  started = Clock::now();
  ABench.ReadOne("GetZEN_Items", "HRID = '" + hrid + "'", "GUID");
  const double byHRIDTook = Seconds(started);

  const std::string revisionGUID = ABench.ReadOne("GetZEN_ItemRevisions", "ItemGUID = '" + one[0] + "'", "GUID");
  started = Clock::now();
  ABench.ReadOne("GetZEN_ItemRevisions", "GUID = '" + revisionGUID + "'", "GUID");
  const double revisionTook = Seconds(started);

  const std::string folderHRID = SeededFolderHRID((ARound * 6007 + ASize / 3) % ASize);
  started = Clock::now();
  ABench.ReadOne("GetZEN_Folders", "HRID = '" + folderHRID + "'", "GUID");
  const double folderTook = Seconds(started);

  started = Clock::now();
  const std::unique_ptr<TJSONObject> counted = ABench.Call("GetZEN_ItemCount", "\"Filter\":\"\"");
  const double countTook = Seconds(started);
  const TJSONValue* records = counted->Field("RecordsCount");
  if (!records || records->Kind() != TJSONKind::jsNumber || JSONObjectToInteger(*counted, "RecordsCount") < ASize)
    Fail("GetZEN_ItemCount answered " + JSON::Stringify(*counted).substr(0, 600) + " for a store of " +
         std::to_string(ASize) + " seeded items");

  started = Clock::now();
  ABench.Release(revisionGUID, prefix + "one-1");
  const double releaseTook = Seconds(started);
  return {addOneTook, addBatchTook, byHRIDTook, revisionTook, folderTook, countTook, releaseTook};
}

TFigures Medians(int ASize, const std::vector<std::vector<double>>& ARounds) {
  std::vector<double> column[cOperations];
  for (const std::vector<double>& round : ARounds)
    for (size_t i = 0; i < cOperations; ++i) column[i].push_back(round[i]);
  return {ASize,           Median(column[0]), Median(column[1]), Median(column[2]), Median(column[3]),
          Median(column[4]), Median(column[5]), Median(column[6])};
}

// The figures of the small store (ASmallSize seeded items) and of the grown one (ASize), their
// rounds alternating (which goes first alternates too); a first round on each warms it up.
std::pair<TFigures, TFigures> Measure(const TBench& ASmall, int ASmallSize, const TBench& AGrown, int ASize,
                                      int ARounds) {
  std::vector<std::vector<double>> small, grown;
  const std::string tag = "S" + std::to_string(ASize) + "-";
  for (int round = 0; round <= ARounds; ++round) {
    std::vector<double> s, g;
    if (round % 2 == 0) {
      s = MeasureRound(ASmall, ASmallSize, round, tag);
      g = MeasureRound(AGrown, ASize, round, tag);
    } else {
      g = MeasureRound(AGrown, ASize, round, tag);
      s = MeasureRound(ASmall, ASmallSize, round, tag);
    }
    if (round == 0) continue;
    small.push_back(std::move(s));
    grown.push_back(std::move(g));
  }
  return {Medians(ASmallSize, small), Medians(ASize, grown)};
}

// Each size's figures of the grown store, with their ratios to the small store's figures
// of the same rounds; then the operations held to the target that miss it at the largest
// size, and what the count costs for each 1,000 items more.
void Print(const std::vector<std::pair<TFigures, TFigures>>& AFigures, int ARounds) {
  std::printf("\nmedians of %d rounds, ms (ratio to a %d-item store in the same rounds); target: at most 1.5 at "
              "the largest\n",
              ARounds, AFigures.front().first.Size);
  const char* names[cOperations] = {"add 1",  "add 100", "item by HRID", "revision by GUID",
                                    "folder by HRID", "count", "release"};
  const auto values = [](const TFigures& F) {
    return std::vector<double>{F.AddOne, F.AddBatch, F.ByHRID, F.Revision, F.Folder, F.Count, F.Release};
  };
  std::printf("%8s", "items");
  for (const char* name : names) std::printf(" %17s", name);
  std::printf("\n");
  for (const auto& [base, f] : AFigures) {
    const std::vector<double> grown = values(f), small = values(base);
    std::printf("%8d", f.Size);
    for (size_t i = 0; i < cOperations; ++i) {
      char text[32];
      std::snprintf(text, sizeof text, "%.1f (%.2fx)", grown[i] * 1000, grown[i] / small[i]);
      std::printf(" %17s", text);
    }
    std::printf("\n");
  }
  const auto& [base, largest] = AFigures.back();
  const std::vector<double> grown = values(largest), small = values(base);
  std::string missed;
  for (size_t i = 0; i < cOperations; ++i)
    if (grown[i] / small[i] > 1.5) missed += std::string(missed.empty() ? "" : ", ") + names[i];
  std::printf("over 1.5x at %d items: %s\n", largest.Size, missed.empty() ? "none" : missed.c_str());
  for (size_t i = 0; i < cOperations; ++i)
    quarn::bench::HoldRatio(std::string(names[i]) + " at " + std::to_string(largest.Size) + " items",
                            grown[i] / small[i], 1.5);
  if (largest.Size > base.Size)
    std::printf("count: %.2f ms for each 1,000 items more\n",
                (largest.Count - base.Count) * 1000 * 1000 / (largest.Size - base.Size));
}

// The settings file with its [DataSource] section replaced by ASection.
std::string WithDataSource(const std::string& ASettings, const std::string& ASection) {
  const size_t from = ASettings.find("[DataSource]");
  if (from == std::string::npos) Fail("the settings file has no [DataSource] section:\n" + ASettings);
  const size_t to = ASettings.find("\n[", from);
  return ASettings.substr(0, from) + ASection + (to == std::string::npos ? "" : ASettings.substr(to));
}

// The launched server on the engine's store; on MariaDB a new database of the private server,
// whose tables the server's first start makes. Answers the database's name (MariaDB).
std::string StartServer(TBench& ABench, TEngine AEngine) {
  if (!ABench.Server.Start()) Fail("the server did not start:\n" + ABench.Server.Diagnostics());
  if (AEngine == TEngine::Firebird) return {};
  TMariaDBTestServer& mariadb = TMariaDBTestServer::Shared();
  if (!mariadb.Start()) Fail("the private MariaDB server did not start: " + mariadb.StartError());
  // The store is grown by recursive statements of up to 100,000 rows.
  mariadb.ExecuteAsRoot("SET GLOBAL max_recursive_iterations = 1000000");
  const std::string database = mariadb.CreateDatabase("quarn_growth");
  // The first start wrote the settings for embedded Firebird and marked that store set up;
  // the store moves to MariaDB, whose tables and first records the next start makes.
  ABench.Server.Stop();
  std::string settings = ABench.Server.Settings();
  const size_t initialized = settings.find("Initialized=1");
  if (initialized != std::string::npos) settings.replace(initialized, 13, "Initialized=0");
  test_support::WriteFile(ABench.Server.Folder + "/LocalQuarn.ini",
                          WithDataSource(settings,
                                         "[DataSource]\n" + std::string(cParameter_DataSourceType) + "=" +
                                             std::string(cDataSourceType_MySql) + "\n" +
                                             std::string(cParameter_DBLocation) + "=" + mariadb.Location() + "\n" +
                                             std::string(cParameter_DBUser) + "=" + mariadb.User() + "\n" +
                                             std::string(cParameter_DBPassword) + "=" + mariadb.Password() + "\n" +
                                             std::string(cParameter_DBName) + "=" + database + "\n"));
  if (!ABench.Server.Start()) Fail("the server did not start on MariaDB:\n" + ABench.Server.Diagnostics());
  return database;
}

// Starts ABench's server on the engine, signs in, finds the released state and adds the
// bench's folder. Answers the MariaDB database's name (empty on Firebird).
std::string Prepare(TBench& ABench, TEngine AEngine) {
  const std::string database = StartServer(ABench, AEngine);
  const std::unique_ptr<TJSONObject> login =
      Parsed(ABench.Server.Json("ISQuarnLogin", R"({"APIVersion":"2.0"})"), "ISQuarnLogin");
  const TJSONValue* account = login->Field("UserAccount");
  ABench.Session =
      account && account->Kind() == TJSONKind::jsObject ? JSONObjectToString(account->AsObject(), "SessionID") : "";
  if (ABench.Session.empty()) Fail("no session: " + JSON::Stringify(*login));
  ABench.Sessioned = "\"SessionHandle\":\"" + ABench.Session + "\"";

  const std::unique_ptr<TJSONObject> states = ABench.Call("GetZEN_LifeCycleStates", "\"Filter\":\"\"");
  const TJSONList& stateRecords = ListField(*states, "Records", "GetZEN_LifeCycleStates");
  for (int i = 0; i < stateRecords.Count(); ++i)
    if (JSONObjectToString(stateRecords.Child(i)->AsObject(), "HRID") == "Released")
      ABench.Released = JSONObjectToString(stateRecords.Child(i)->AsObject(), "GUID");
  if (ABench.Released.empty()) Fail("no state \"Released\": " + JSON::Stringify(*states));
  const std::unique_ptr<TJSONObject> folder =
      ABench.Call("AddZEN_Folders", "\"Records\":[{\"HRID\":\"GrowthBench\",\"FolderTypeGUID\":\"" +
                                        std::string(cGenericFolderType) + "\"}]");
  ABench.Folder = JSONObjectToString(
      ListField(MethodResult(*folder, "AddZEN_Folders"), "Results", "AddZEN_Folders").Child(0)->AsObject(), "GUID");
  return database;
}

// Seeds items AFrom..ATo-1 into ABench's store.
void Grow(TBench& ABench, TEngine AEngine, const std::string& ADatabase, int AFrom, int ATo) {
  if (AEngine == TEngine::Firebird) {
    // The tool's attachment gets a page cache of its own large enough for the indexes the
    // block writes into (cGrowCachePages pages of 16 KiB). With the store's default cache
    // (256 pages) every insert into the random GUID indexes evicts a dirty page: the growth
    // from 10,000 to 100,000 items took more than 17 minutes at load 20 (stopped there;
    // 10,000 to 40,000 alone: 211 s, against 31 s with this cache).
    const TLaunchedServer& server = ABench.Server;
    const std::string script = server.Folder + "/grow.sql";
    test_support::WriteFile(script, "SET AUTODDL OFF;\n" + GrowScript(AFrom, ATo, ABench.Folder, ABench.Released));
    ::chmod(script.c_str(), 0644);
    const std::string database = server.StoreFile();
    if (database.empty()) Fail("the store's file is not named in the settings");
    std::string output;
    if (!test_support::RunIsqlAsServerAccount({"-q", "-b", "-c", std::to_string(cGrowCachePages), "-user", "SYSDBA",
                                               "-i", script, database},
                                              server.Data + "/firebird", server.Data + "/firebird/lock",
                                              server.Folder + "/grow.out", output))
      Fail("cannot grow the store:\n" + output);
  } else {
    GrowMariaDB(ADatabase, AFrom, ATo, ABench.Folder, ABench.Released);
  }
}

// The rows of the kept counts' deltas in ABench's store, read by the engine's own tool (on
// MariaDB as the private server's administrator).
int64_t DeltaRows(const TBench& ABench, TEngine AEngine, const std::string& ADatabase) {
  const std::string query = "SELECT COUNT(*) FROM " +
                            (ADatabase.empty() ? std::string() : "`" + ADatabase + "`.") + "ZEN_RowCountDelta";
  std::string text;
  if (AEngine == TEngine::Firebird) {
    if (!ABench.Server.RunStoreScript(query + ";\n", text)) Fail("the deltas could not be counted:\n" + text);
  } else {
    const std::vector<std::string> rows = TMariaDBTestServer::Shared().QueryAsRoot(query);
    if (!rows.empty()) text = rows[0];
  }
  // The last whole number the tool wrote.
  int64_t count = -1;
  std::istringstream words(text);
  for (std::string word; words >> word;)
    if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) count = std::stoll(word);
  if (count < 0) Fail("the deltas could not be counted: " + text);
  return count;
}

// A store grown by the engine holds a delta of the kept counts for every row written. A count
// that sums many asks the server's sweeper to fold them, which it does a batch at a time; on
// Firebird the deleted ones are then collected. The rounds measure the store once that is
// done (each counted table down to fewer deltas than make a count ask for a fold), as a server
// finds itself a little while after a bulk load: the bench counts and looks again until then.
void Settle(const TBench& ABench, TEngine AEngine, const std::string& ADatabase) {
  const auto started = Clock::now();
  const int64_t few = 3 * cCountDeltasToConsolidate;
  int64_t rows = 0;
  for (int i = 0; i < 1200; ++i) {
    ABench.Call("GetZEN_ItemCount", "\"Filter\":\"\"");
    rows = DeltaRows(ABench, AEngine, ADatabase);
    if (rows < few) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (rows >= few) Fail("the kept counts' deltas were not folded: " + std::to_string(rows) + " rows");
  std::printf("  deltas folded in %.1f s (%lld rows left)\n", Seconds(started), static_cast<long long>(rows));
  // The collection of what the fold deleted, which the sweeper's next full passes do.
  if (AEngine == TEngine::Firebird) std::this_thread::sleep_for(std::chrono::seconds(ShortMode() ? 1 : 6));
}

// How the engine reads the folder by HRID alone and the count, in the grown store: the
// plans the bench's figures come from (an index for the folder; for the count, the index of
// the kept deltas by table).
void PrintPlans(const TBench& ABench, TEngine AEngine, const std::string& ADatabase) {
  const std::string folder = "SELECT ZEN_Folder.GUID FROM ZEN_Folder WHERE (ZEN_Folder.HRID = '" +
                             SeededFolderHRID(1) + "')";
  const std::string count = std::string("SELECT CAST(COALESCE(SUM(Delta), 0) AS ") +
                            (AEngine == TEngine::Firebird ? "BIGINT" : "SIGNED") +
                            "), COUNT(*) FROM ZEN_RowCountDelta WHERE TableName = 'ZEN_Item'";
  // Pages as the server cuts them (every page's order total, the key last where the order
  // is not a unique key already): the last page of every item, the first of the folder's
  // items, the first by HRID (a unique key), the first by folder (no unique key).
  const std::string inFolder = "(ZEN_Item.FolderGUID = '" + ABench.Folder + "')";
  std::vector<std::string> pages;
  if (AEngine == TEngine::Firebird)
    pages = {"SELECT ZEN_Item.* FROM ZEN_Item  ORDER BY ZEN_Item.GUID ROWS 99001 TO 99500",
             "SELECT ZEN_Item.* FROM ZEN_Item WHERE " + inFolder + " ORDER BY ZEN_Item.GUID ROWS 1 TO 500",
             "SELECT ZEN_Item.* FROM ZEN_Item  ORDER BY ZEN_Item.HRID ROWS 1 TO 500",
             "SELECT ZEN_Item.* FROM ZEN_Item  ORDER BY ZEN_Item.FolderGUID, ZEN_Item.GUID ROWS 1 TO 500"};
  else
    pages = {"SELECT ZEN_Item.* FROM ZEN_Item  ORDER BY ZEN_Item.GUID LIMIT 99000,500",
             "SELECT ZEN_Item.* FROM ZEN_Item WHERE " + inFolder + " ORDER BY ZEN_Item.GUID LIMIT 0,500",
             "SELECT ZEN_Item.* FROM ZEN_Item  ORDER BY ZEN_Item.HRID LIMIT 0,500",
             "SELECT ZEN_Item.* FROM ZEN_Item  ORDER BY ZEN_Item.FolderGUID, ZEN_Item.GUID LIMIT 0,500"};
  if (AEngine == TEngine::Firebird) {
    std::string output, script = "SET PLANONLY ON;\n" + folder + ";\n" + count + ";\n";
    for (const std::string& page : pages) script += page + ";\n";
    if (!ABench.Server.RunStoreScript(script, output))
      Fail("the plans could not be read:\n" + output);
    std::printf("plans:\n");
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
      if (line.find("PLAN") != std::string::npos) std::printf("  %s\n", Trim(line).c_str());
    return;
  }
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  const std::string use = "`" + ADatabase + "`.";
  std::vector<std::string> statements = {folder, count};
  statements.insert(statements.end(), pages.begin(), pages.end());
  for (const std::string& statement : statements) {
    std::string text = StringReplace(statement, "FROM ZEN_", "FROM " + use + "ZEN_", rfReplaceAll);
    const std::vector<std::string> plan = server.QueryAsRoot("EXPLAIN FORMAT=JSON " + text);
    std::string compact;
    for (const std::string& row : plan)
      for (char c : row)
        if (c != '\n' && !(c == ' ' && !compact.empty() && compact.back() == ' ')) compact += c;
    std::printf("plan of %s:\n  %s\n", statement.c_str(), compact.c_str());
  }
}

void Run(TEngine AEngine, int ARounds, int ALargest) {
  const bool quick = ShortMode();
  std::vector<int> sizes = {500, 1000};
  if (!quick) {
    sizes = {1000};
    while (sizes.back() < ALargest) sizes.push_back(std::min(sizes.back() * 10, ALargest));
  }
  const int rounds = quick ? 1 : ARounds;
  if (!fs::exists(QUARN_SERVER_PROGRAM)) Fail("the launcher is not built");
  if (!fs::exists(QUARN_SERVER_ROOT + "/_QuarnResources/Private/FirebirdDbTemplate.fdb"))
    Fail("the store template is not built (target quarn_firebird_template)");
  std::cout << "\n" << EngineName(AEngine) << std::endl;

  TBench small, grown;
  const std::string smallDatabase = Prepare(small, AEngine);
  const std::string grownDatabase = Prepare(grown, AEngine);
  const int smallSize = sizes.front();
  Grow(small, AEngine, smallDatabase, 0, smallSize);
  Settle(small, AEngine, smallDatabase);

  std::vector<std::pair<TFigures, TFigures>> figures;
  int seeded = 0;
  for (const int size : sizes) {
    const auto growing = Clock::now();
    Grow(grown, AEngine, grownDatabase, seeded, size);
    seeded = size;
    std::cout << "store grown to " << size << " items in " << Seconds(growing) << " s" << std::endl;
    Settle(grown, AEngine, grownDatabase);
    figures.push_back(Measure(small, smallSize, grown, size, rounds));
    const TFigures& f = figures.back().second;
    std::printf("  add 1 %.1f ms, add 100 %.1f ms, item by HRID %.1f ms, revision by GUID %.1f ms, folder by HRID "
                "%.1f ms, count %.1f ms, release %.1f ms\n",
                f.AddOne * 1000, f.AddBatch * 1000, f.ByHRID * 1000, f.Revision * 1000, f.Folder * 1000,
                f.Count * 1000, f.Release * 1000);
    std::fflush(stdout);
  }
  PrintPlans(grown, AEngine, grownDatabase);
  small.Server.Stop();
  grown.Server.Stop();
  for (const std::string& database : {smallDatabase, grownDatabase})
    if (!database.empty()) TMariaDBTestServer::Shared().DropDatabase(database);
  std::cout << "\n" << EngineName(AEngine) << ":";
  Print(figures, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string engine = argc > 2 ? LowerCase(argv[2]) : "both";
  const int largest = argc > 3 ? std::atoi(argv[3]) : 100000;
  if (largest < 1000 || largest > 1000000) {
    std::cerr << "growth_bench: the largest size is 1000 to 1000000 items, not " << argv[3] << "\n";
    return 2;
  }
  if (engine != "firebird" && engine != "mysql" && engine != "both") {
    std::cerr << "growth_bench: the engine is firebird, mysql or both, not " << argv[2] << "\n";
    return 2;
  }
  int failed = 0;
  for (const TEngine e : {TEngine::Firebird, TEngine::MySQL}) {
    if (engine != "both" && engine != (e == TEngine::Firebird ? "firebird" : "mysql")) continue;
    try {
      Run(e, rounds, largest);
    } catch (const std::exception& E) {
      std::cerr << "growth_bench (" << EngineName(e) << "): " << E.what() << "\n";
      failed = 1;
    }
  }
  TMariaDBTestServer::Shared().Stop();
  return quarn::bench::RatioExitCode(failed);
}
