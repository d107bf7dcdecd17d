// The full indexing of the product's search index against a raw read of the same rows, on an
// embedded Firebird store, in the same run:
//
//   BM_FullIndexing   a new index on the fake search service (tests/peers/search_peer.py in
//                     discard mode: documents are counted, not parsed): its creation, then
//                     every folder, item revision (with its parameters and newest-revision
//                     flag) and item read page by page (revisions in item order, the next
//                     page read while the documents of one are built) and sent 500
//                     documents at a time
//   BM_RawRead        the revisions' rows (the view the index reads) and their parameters
//                     read with the raw Firebird client, every column as text
//
// 10,000 revisions (1,000 items of 10 revisions) with 5 parameters each in 10 folders; a
// short run: 20 items, 2 parameters per revision. One
// run each; the ratio is printed at the end, the target is at most 5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "bench/BenchSupport.h"
#include "bench/DomainBenchStore.h"
#include "bench/FirebirdRawClient.h"
#include "data/API_Objects.h"
#include "server/SystemInternet.h"
#include "services/QuarnSearch.h"
#include "tests/support/SoapPeer.h"

namespace {

using namespace quarn;

constexpr int cFolders = 10;
const int cItems = bench::Sized(1000, 20);
constexpr int cRevisionsPerItem = 10;
const int cParameters = bench::Sized(5, 2);

void Fail(const std::string& AWhat) {
  std::cerr << "search_bench: " << AWhat << "\n";
  std::exit(1);
}

std::unique_ptr<bench::TDomainBenchStore> gBench;
test_support::TSoapPeer gPeer;

std::string Guid(int AKind, int AIndex) {
  char text[40];
  std::snprintf(text, sizeof text, "5EA%05X-0000-4000-8000-%012X", AKind, AIndex);
  return text;
}

void Write(ZEN_ObjectList& AObjects, const char* AWhat) {
  ZEN_EditResultList written;
  gBench->Bare->AddObjects(AObjects, true, written);
  if (!written.Success) Fail(std::string("cannot write the ") + AWhat + ": " + written.GetFirstErrorMessage());
}

void Prepare() {
  ZEN_ObjectList folders(true), items(true);
  for (int f = 0; f < cFolders; ++f) {
    auto folder = std::make_unique<ZEN_Folder>();
    folder->GUID = Guid(1, f);
    folder->HRID = "Folder" + std::to_string(f);
    folders.Add(folder.release());
  }
  Write(folders, "folders");
  for (int i = 0; i < cItems; ++i) {
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = Guid(2, i);
    item->HRID = "ITEM" + std::to_string(i);
    item->FolderGUID = Guid(1, i % cFolders);
    items.Add(item.release());
  }
  Write(items, "items");
  for (int i = 0; i < cItems; ++i) {
    ZEN_ObjectList revisions(true), parameters(true);
    for (int r = 0; r < cRevisionsPerItem; ++r) {
      const int n = i * cRevisionsPerItem + r;
      auto revision = std::make_unique<ZEN_ItemRevision>();
      revision->GUID = Guid(3, n);
      revision->HRID = "ITEM" + std::to_string(i) + "-" + std::to_string(r + 1);
      revision->ItemGUID = Guid(2, i);
      revision->RevisionId = std::to_string(r + 1);
      revision->Description = "Revision " + std::to_string(n);
      revision->CreatedAt = 46000 + n / 86400.0;
      revisions.Add(revision.release());
      for (int p = 0; p < cParameters; ++p) {
        auto parameter = std::make_unique<ZEN_ItemRevisionParameter>();
        parameter->GUID = Guid(4, n * cParameters + p);
        parameter->HRID = "Param " + std::to_string(p);
        parameter->ItemRevisionGUID = Guid(3, n);
        parameter->ParameterValue = "V" + std::to_string(n) + "." + std::to_string(p);
        parameters.Add(parameter.release());
      }
    }
    Write(revisions, "revisions");
    Write(parameters, "parameters");
  }
}

void Control(const std::string& APath, const std::string& ABody) {
  std::string error;
  const test_support::TPeerReply r = test_support::PeerRequest(
      gPeer.Port, ABody.empty() ? "GET" : "POST", APath, ABody, error, {"Content-Type: application/json"});
  if (r.Status != 200) Fail(APath + " answered " + std::to_string(r.Status) + " " + error);
}

void BM_FullIndexing(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Control("/reset", "");
    Control("/discard", "{\"on\":true}");
    state.ResumeTiming();
    TQuarnSearch index("Bench", "Quarn");
    index.Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!index.IndexReady() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!index.IndexReady()) Fail("the index was not built");
    index.Stop();
  }
}

void BM_RawRead(benchmark::State& state) {
  const std::string file = gBench->Folder + "/Store.fdb";
  for (auto _ : state) {
    bench::TRawAttachment raw(file);
    size_t bytes = 0;
    int rows = 0;
    {
      bench::TRawStatement revisions(raw, "SELECT * FROM ZEN_ItemRevisionEx", 80);
      rows += revisions.ExecuteAndReadAll(nullptr, bytes);
    }
    {
      bench::TRawStatement parameters(raw, "SELECT * FROM ZEN_ItemRevisionParameter", 40);
      rows += parameters.ExecuteAndReadAll(nullptr, bytes);
    }
    if (rows != cItems * cRevisionsPerItem * (1 + cParameters)) Fail("the raw read gave " + std::to_string(rows));
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(BM_FullIndexing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  InstallCurlHttpPost();
  std::string error;
  if (!gPeer.TPythonPeer::Start(test_support::PeerScript("search_peer.py"), {}, error)) {
    return bench::Skipped("search_bench", "the search peer did not start: " + error);
  }
  SetServicePath(gPeer.URL("/SearchService.asmx"));
  gBench = bench::MakeDomainBenchStore("quarn-search-bench-", &Fail);
  Prepare();

  bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  bench::PrintRatios("Full indexing / raw read (target <= 5):", times, {{"BM_FullIndexing", "BM_RawRead", 5}});
  gBench.reset();
  gPeer.Stop();
  benchmark::Shutdown();
  return bench::RatioExitCode();
}
