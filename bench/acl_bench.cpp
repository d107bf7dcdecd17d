// A page of 500 folders read through the request pipeline (GetImplementation) on an embedded
// Firebird store of 100,000 folders and 500,000 rows of the access-control cache, in the
// same run:
//
//   BM_Page_IDSClient  the caller signed in under the access control "IDSClient" (the
//                      session validated by the fake identity service once, then answered
//                      from the sessions cache): the page is cut from the folders the
//                      caller's trustees reach through the cache, with each folder's rights
//   BM_SignIn_IDSClient  what BM_Page_IDSClient does before it reads: the request context,
//                      the provider and the cached session
//   BM_Page_None       the same page under the access control "None": no filter
//
// Every folder has five cache rows: two users, a group and an organisation that are not the
// caller's, and a fifth row that names the caller's group on every second folder (another
// group on the others). The folders were created by somebody else, so the caller sees
// 50,000 of them, all through the cache. Each iteration makes a new request context, as
// each request of the server does. The identity and security services are the Python fakes
// (tests/peers/security_peer.py) on loopback; the store is made fresh for the run
// (bench/DomainBenchStore.h).
//
//   BM_Page_Engine     the engine's own statement for the rows of that page (SELECT FIRST 500
//                      SKIP 0 * FROM ZEN_Folder ORDER BY GUID through the client interface,
//                      every column read as text; bench/FirebirdRawClient.h): a page asked for
//                      in no order is read in the key's order, the one in which the pages of
//                      a listing follow each other without a row twice or left out
//   BM_Page_EngineAsTheyLie  the same without the order: the first 500 rows as they lie,
//                      which no second page could follow (printed, without a target)
//
// Where BM_Page_None goes (perf, this store): about four fifths is the engine's fetch of
// the page's statement, "SELECT <rights>, IIF(EXISTS(SELECT 0 FROM ACLDATA C WHERE
// C.ObjectGUID = ZEN_Folder.GUID), 1, 0) AS IsShared, ZEN_Folder.* FROM ZEN_Folder ORDER BY
// ZEN_Folder.GUID ROWS 1 TO 500", a third of it in reading pages from the system's file
// cache; the rest is ours: the rows read into objects and the objects made and freed (about
// a tenth), the statement's composition and preparation and the probe for an empty
// access-control table (2-3 %), the users' names (5 % before they were looked up once per
// user). The engine's counters (isql, SET STATS, connection cache of 256 pages): the
// rows as they lie 0 page reads / 542 fetches; the page in the key's order without the
// shared flag (the reference) 445 / 1,506; with it 887 / 4,485; the same flag as a FIRST 1 subquery the same;
// the keys first and then their rows 840 / 6,498; the flag from the access rows of the
// page's key range 3,353 / 10,010. The order reads one data page per row (the rows lie in
// the order they were written) and the flag one access row per page row: the order is the
// page's own and in the reference, the flag is not, and with a cache of 512 pages the page
// still reads 772 pages, with 1,024 or 2,048 none (the fetches stay). One run at load 17-25:
// None 15.4 ms, the reference 8.1 ms (1.90), the rows as they lie 1.8 ms.
//
// The ratios IDSClient / None (target at most 1.5) and None / the engine's own statement in
// the page's order (target at most 2) are printed at the end, each beside its target; a ratio more than three
// times its target fails the run (bench::CheckRatioTarget).
//
//   BM_LargestFilter_IDSClient, BM_LargestFilter_None  the same page read with the largest
//                      client filter the bounds accept (lists of folder names, IN lists of
//                      1,500 values OR-ed), found before the run: under "IDSClient" the
//                      condition stands in every access branch, so fewer values are taken.
//                      The target is under 2 s each; the number of values is printed.
//
// Nearly all of both pages is the engine's. The filtered page reads the caller's entries,
// the folders they reach and then the page's folders again through their row locators: more
// pages than the 256 of the connection's page cache in the Firebird root the build makes, so
// they come from the system's file cache on every read, and the ratio follows the cache's
// size (DefaultDbCachePages of the root FIREBIRD names). One run each on a loaded machine:
// 256 pages 2.03, 512 pages 1.85, 1024 pages 1.48, 2048 pages 1.41. To see it, copy the
// root, change the setting and run with FIREBIRD naming the copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/pvx_json.h"
#include "bench/BenchSupport.h"
#include "bench/DomainBenchStore.h"
#include "bench/FirebirdRawClient.h"
#include "data/API_Objects.h"
#include "data/SQLParser.h"
#include "data/UniqueKeys.h"
#include "domain/API_RequestHandlers.h"
#include "domain/zen_Requests.h"
#include "server/SystemInternet.h"
#include "services/AccessControlNewIDS.h"
#include "services/pvx_ISClient.h"
#include "services/pvx_SecurityServiceClient.h"
#include "tests/support/SoapPeer.h"

namespace {

using namespace quarn;

const int cFolders = bench::Sized(100000, 2000);
constexpr int cPage = 500;
constexpr int cWriteBatch = 2000;

const char* const cOrg = "0B0B0000-0000-4000-8000-0000000000A1";
const char* const cCaller = "0B0B0000-0000-4000-8000-0000000000B1";
const char* const cCreator = "0B0B0000-0000-4000-8000-0000000000B2";
const char* const cCallerGroup = "0B0B0000-0000-4000-8000-0000000000C1";

void Fail(const std::string& AWhat) {
  std::fprintf(stderr, "acl_bench: %s\n", AWhat.c_str());
  std::exit(1);
}

std::unique_ptr<bench::TDomainBenchStore> gBench;
test_support::TSoapPeer gPeer;
std::string gSession;

// One control request of the peer that must succeed; the text member AField of its answer.
std::string Seed(const std::string& APath, const std::string& AJson, const std::string& AField = {}) {
  std::string error;
  test_support::TPeerReply r =
      test_support::PeerRequest(gPeer.Port, "POST", APath, AJson, error, {"Content-Type: application/json"});
  if (r.Status != 200) Fail(APath + ": " + std::to_string(r.Status) + " " + r.Body + error);
  if (AField.empty()) return {};
  std::unique_ptr<TJSONObject> json = JSON::Parse(r.Body);
  return json ? JSONObjectToString(*json, AField) : std::string();
}

void Execute(const std::string& AStatement) {
  std::string error;
  auto& bare = static_cast<TDataConnection_AbstractDB&>(*gBench->Bare);
  if (!bare.ExecuteStatement(AStatement, error)) Fail(error + "\n" + AStatement);
}

// 100,000 folders (a short run: 2,000) of another user's, then five cache rows for each.
void FillStore() {
  ZEN_ObjectList folders(true);
  for (int start = 0; start < cFolders; start += cWriteBatch) {
    folders.Clear();
    for (int i = start; i < start + cWriteBatch && i < cFolders; ++i) {
      auto folder = std::make_unique<ZEN_Folder>();
      folder->GUID = CreateGUIDString();
      folder->HRID = Format("F%06d", i);
      folder->Description = "A folder of the benchmark";
      folder->CreatedByGUID = cCreator;
      folder->SharingControl = 1;
      folders.Add(folder.release());
    }
    ZEN_EditResultList results;
    gBench->Bare->StartTransaction();
    gBench->Bare->AddObjects(folders, true, results);
    if (!results.Success) Fail("filling: " + results.GetFirstErrorMessage());
    gBench->Bare->CommitTransaction();
  }
  auto& bare = static_cast<TDataConnection_AbstractDB&>(*gBench->Bare);
  const std::string acl = bare.GetACLTableName();
  struct TRow {
    std::string Trustee;
    int Type;
    int Rights;
  };
  const TRow fixed[] = {{"0B0B0000-0000-4000-8000-0000000000D1", 1, 15},
                        {"0B0B0000-0000-4000-8000-0000000000D2", 1, 1},
                        {"0B0B0000-0000-4000-8000-0000000000D3", 2, 3},
                        {"0B0B0000-0000-4000-8000-0000000000D4", 3, 1}};
  for (const TRow& r : fixed)
    Execute("INSERT INTO " + acl + " (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) SELECT GUID, '" + r.Trustee +
            "', " + std::to_string(r.Type) + ", " + std::to_string(r.Rights) + " FROM ZEN_Folder");
  Execute("INSERT INTO " + acl +
          " (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) SELECT GUID, CASE WHEN SUBSTRING(HRID FROM 7 FOR 1) "
          "IN ('0', '2', '4', '6', '8') THEN '" +
          std::string(cCallerGroup) + "' ELSE '0B0B0000-0000-4000-8000-0000000000C9' END, 2, 15 FROM ZEN_Folder");
  // As a server started on this store counts them (and as its pool's sweeper does once rows
  // were added).
  std::string error;
  if (!RefreshIndexStatistics(bare, error)) Fail("counting the index statistics: " + error);
}

// Each iteration reads the first page of 500 folders through a new request context.
template <class TPrepare>
void ReadPage(benchmark::State& state, const char* AWhat, bool AFiltered, TPrepare APrepare) {
  ZEN_ObjectList folders(true);
  for (auto _ : state) {
    folders.Clear();
    TActionRequest request;
    APrepare(request);
    ZEN_GetResult result;
    GetImplementation(ZEN_Folder::Descriptor(), request, "0", "", folders, result, cPage);
    if (!result.Success || folders.Count() != cPage)
      Fail(std::string(AWhat) + ": " + std::to_string(folders.Count()) + " folders, " + result.Message);
    // The caller's group reaches the folders of even number only.
    if (AFiltered)
      for (const ZEN_Object* f : folders)
        if ((static_cast<const ZEN_Folder*>(f)->HRID.back() - '0') % 2 != 0)
          Fail(std::string(AWhat) + ": the page holds " + static_cast<const ZEN_Folder*>(f)->HRID);
  }
  state.SetItemsProcessed(state.iterations() * cPage);
}

void BM_Page_IDSClient(benchmark::State& state) {
  ReadPage(state, "IDSClient", true, [](TActionRequest& ARequest) {
    ARequest.SetAccessControl(std::make_unique<TAccessControl_IDSClient>(&ARequest));
    std::string why;
    if (!ARequest.AuthenticateSession(gSession, why)) Fail("the session was refused: " + why);
    if (ARequest.GetCurrentUserGUID() != cCaller) Fail("the session names another user");
  });
}

// The part of BM_Page_IDSClient before the read: the request context, its provider and the
// session answered from the cache.
void BM_SignIn_IDSClient(benchmark::State& state) {
  for (auto _ : state) {
    TActionRequest request;
    request.SetAccessControl(std::make_unique<TAccessControl_IDSClient>(&request));
    std::string why;
    if (!request.AuthenticateSession(gSession, why)) Fail("the session was refused: " + why);
    benchmark::DoNotOptimize(request.GetCurrentUserGUID());
  }
}

void BM_Page_None(benchmark::State& state) {
  ReadPage(state, "None", false, [](TActionRequest&) {});
}

// The engine's own statement for the page's rows, prepared, run and fetched each time.
void EngineStatement(benchmark::State& state, const std::string& AOrder) {
  size_t bytes = 0;
  try {
    bench::TRawAttachment raw(gBench->Folder + "/Store.fdb");
    for (auto _ : state) {
      bench::TRawStatement statement(raw, "SELECT FIRST " + std::to_string(cPage) + " SKIP 0 * FROM ZEN_Folder" + AOrder,
                                     40);
      if (statement.ExecuteAndReadAll(nullptr, bytes) != cPage) Fail("the engine's own statement read too few rows");
    }
  } catch (const std::exception& e) {
    Fail(std::string("the engine's own statement: ") + e.what());
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * cPage);
}

void BM_Page_Engine(benchmark::State& state) { EngineStatement(state, " ORDER BY GUID"); }

void BM_Page_EngineAsTheyLie(benchmark::State& state) { EngineStatement(state, ""); }

// A filter of AValues folder names, in IN lists of at most cMaxTermValues OR-ed; every
// second name is one the caller's group reaches.
std::string NamesFilter(int AValues) {
  std::string filter;
  for (int i = 0; i < AValues; ++i) {
    if (i % cMaxTermValues == 0) filter += i == 0 ? "HRID IN (" : ") OR HRID IN (";
    else filter += ", ";
    filter += "'" + Format("F%06d", (i * 7) % cFolders) + "'";
  }
  return filter + ")";
}

// The largest filter of names the read accepts (refusals cost no engine time), found once.
template <class TPrepare>
int LargestAcceptedFilter(TPrepare APrepare) {
  int accepted = 0, refused = cMaxFilterValues + 1;
  while (refused - accepted > 1) {
    const int tried = (accepted + refused) / 2;
    TActionRequest request;
    APrepare(request);
    ZEN_ObjectList folders(true);
    ZEN_GetResult result;
    GetImplementation(ZEN_Folder::Descriptor(), request, "0", NamesFilter(tried), folders, result, 1);
    (result.Success ? accepted : refused) = tried;
    if (!result.Success && result.Message.find("values") == std::string::npos) Fail("the filter: " + result.Message);
  }
  return accepted;
}

template <class TPrepare>
void ReadLargestFilter(benchmark::State& state, const char* AWhat, TPrepare APrepare) {
  const int values = LargestAcceptedFilter(APrepare);
  const std::string filter = NamesFilter(values);
  for (auto _ : state) {
    TActionRequest request;
    APrepare(request);
    ZEN_ObjectList folders(true);
    ZEN_GetResult result;
    GetImplementation(ZEN_Folder::Descriptor(), request, "0", filter, folders, result, cPage);
    if (!result.Success || folders.Count() == 0)
      Fail(std::string(AWhat) + ": " + std::to_string(folders.Count()) + " folders, " + result.Message);
  }
  state.counters["values"] = values;
}

void SignIn(TActionRequest& ARequest) {
  ARequest.SetAccessControl(std::make_unique<TAccessControl_IDSClient>(&ARequest));
  std::string why;
  if (!ARequest.AuthenticateSession(gSession, why)) Fail("the session was refused: " + why);
}

void BM_LargestFilter_IDSClient(benchmark::State& state) { ReadLargestFilter(state, "IDSClient filter", SignIn); }
void BM_LargestFilter_None(benchmark::State& state) {
  ReadLargestFilter(state, "None filter", [](TActionRequest&) {});
}

BENCHMARK(BM_Page_IDSClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench::MinSeconds(3));
BENCHMARK(BM_SignIn_IDSClient)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Page_None)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench::MinSeconds(3));
BENCHMARK(BM_Page_Engine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench::MinSeconds(3));
BENCHMARK(BM_Page_EngineAsTheyLie)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench::MinSeconds(3));
BENCHMARK(BM_LargestFilter_IDSClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LargestFilter_None)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string error;
  if (!gPeer.TPythonPeer::Start(test_support::PeerScript("security_peer.py"), {}, error)) {
    return bench::Skipped("acl_bench", error);
  }
  InstallCurlHttpPost();
  InstallISClientKWZ();
  SetIdentityServiceURL(gPeer.URL("/identity/?cls=soap"));
  SetSecurityServiceUrl(gPeer.URL("/security/?cls=soap"));
  Seed("/identity/account", std::string("{\"AccountId\":\"") + cOrg +
                                "\",\"AccountName\":\"Bench\",\"Parameters\":{\"IsActive\":\"True\"}}");
  Seed("/identity/user", std::string("{\"UserId\":\"") + cCaller +
                             "\",\"UserName\":\"reader\",\"Password\":\"pw\",\"AccountId\":\"" + cOrg +
                             "\",\"FullName\":\"Rita Reader\",\"Parameters\":{\"IsActive\":\"True\"}}");
  Seed("/identity/group", std::string("{\"GroupId\":\"") + cCallerGroup + "\",\"Name\":\"Readers\",\"AccountID\":\"" +
                              cOrg + "\",\"Members\":[\"" + cCaller + "\"]}");
  gSession = Seed("/identity/session", std::string("{\"user\":\"") + cCaller + "\"}", "session");
  if (gSession.empty()) Fail("the peer opened no session");

  gBench = bench::MakeDomainBenchStore("quarn-acl-bench-", &Fail);
  std::printf("filling the store: %d folders, %d cache rows...\n", cFolders, 5 * cFolders);
  std::fflush(stdout);
  FillStore();

  bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  bench::PrintRatios("IDSClient / None, a page of 500:", times, {{"BM_Page_IDSClient", "BM_Page_None", 1.5}});
  bench::PrintRatios("None / the engine's own statement, a page of 500:", times, {{"BM_Page_None", "BM_Page_Engine", 2}});
  // The largest filters beside their target, held as the ratios are (a time of this machine,
  // not a same-run ratio: only a gross miss fails).
  std::printf("\nThe largest filters, seconds:\n");
  for (const std::string filter : {"BM_LargestFilter_IDSClient", "BM_LargestFilter_None"}) {
    const double t = times.Find(filter);
    bench::HoldRatio(filter + ", seconds", t > 0 && times.Unit(filter) == "ms" ? t / 1000 : bench::cNotRun, 2);
  }
  gBench.reset();
  benchmark::Shutdown();
  gPeer.Stop();
  return bench::RatioExitCode();
}
