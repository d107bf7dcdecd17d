// The download URLs of 500 released revisions against what they cost at the least, on an
// embedded Firebird store with the local file store, in the same run:
//
//   BM_DownloadURLs      GetZEN_ItemRevisionDownloadURLs for the 500 GUIDs, as a call runs it:
//                        a new request context, the store and session checks, the operation
//                        right, one read of the listed GUIDs, per revision its payload hash
//                        and URL, and the size of its payload zip from the file store
//   BM_RawRowsAndSizes   the same 500 rows read by the bare data connection with the same
//                        filter, and the 500 zip files' sizes asked of the file system
//
// The store is made fresh for the run (bench/DomainBenchStore.h); each revision's payload is
// a small zip file under the store's root. The ratio is printed at the end; the target is at
// most 5.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "api/API_AdditionalWebMethods.h"
#include "bench/BenchSupport.h"
#include "bench/DomainBenchStore.h"
#include "data/API_Objects.h"
#include "domain/QuarnConfig.h"

namespace {

using namespace quarn;
namespace fs = std::filesystem;

const int cRevisions = bench::Sized(500, 50);

void Fail(const std::string& AWhat) {
  std::cerr << "download_urls_bench: " << AWhat << "\n";
  std::exit(1);
}

std::unique_ptr<bench::TDomainBenchStore> gBench;
StringList gGUIDs;
std::string gFilter;
std::string gFiles;

std::string Guid(int AIndex) {
  char text[40];
  std::snprintf(text, sizeof text, "B0B0B0B0-0000-4000-8000-%012X", AIndex);
  return text;
}

std::string HRID(int AIndex) { return "BENCH-" + std::to_string(AIndex); }

void Prepare() {
  gFiles = gBench->Folder + "/files";
  if (!UpdateSettingsFile(GlobalConfig().ConfigFileName, [](TMemIniFile& AIni) {
        AIni.WriteString("FileStorage", "FileStorageType", "FileSystem");
        AIni.WriteString("FileStorage", "RootFolder", gFiles);
      }))
    Fail("cannot write the file store's settings");
  GlobalConfig().FileStorageSection = "FileStorage";
  ZEN_ObjectList revisions(true);
  std::string quoted;
  for (int i = 0; i < cRevisions; ++i) {
    auto r = std::make_unique<ZEN_ItemRevision>();
    r->GUID = Guid(i);
    r->HRID = HRID(i);
    r->ItemGUID = Guid(100000);
    r->RevisionId = std::to_string(i + 1);  // the revisions of one item have IDs of their own
    r->ReleaseDate = 45000.5;  // released: only a released revision has a payload to download
    revisions.Add(r.release());
    gGUIDs.Add(Guid(i));
    quoted += (i ? ", '" : "'") + Guid(i) + "'";
    const fs::path folder = fs::path(gFiles) / "ItemRevisions" / HRID(i);
    fs::create_directories(folder);
    std::ofstream(folder / (HRID(i) + ".zip"), std::ios::binary) << std::string(4096 + i, 'z');
  }
  gFilter = "GUID in (" + quoted + ")";
  ZEN_EditResultList written;
  gBench->Bare->AddObjects(revisions, true, written);
  if (!written.Success) Fail("cannot write the revisions: " + written.GetFirstErrorMessage());
}

void BM_DownloadURLs(benchmark::State& state) {
  for (auto _ : state) {
    ZEN_URLResultList result;
    GetZEN_ItemRevisionDownloadURLs method(nullptr);
    method.SessionHandle = "bench";
    method.ItemRevisionGUIDList = &gGUIDs;
    method.MethodResult = &result;
    method.DoExecute();
    if (!result.Success || result.Results.Count() != cRevisions || result.Results[0]->Size != 4096)
      Fail("the URLs were not answered: " + result.Message);
    benchmark::DoNotOptimize(result);
  }
}

void BM_RawRowsAndSizes(benchmark::State& state) {
  for (auto _ : state) {
    ZEN_ObjectList rows(ZEN_ItemRevision::StaticClassInfo(), true);
    ZEN_GetResult read;
    gBench->Bare->GetObjects(gFilter, ZEN_ItemRevision::Descriptor(), rows, read, 0, 0);
    if (!read.Success || rows.Count() != cRevisions) Fail("the raw read failed: " + read.Message);
    uintmax_t total = 0;
    for (int i = 0; i < rows.Count(); ++i) {
      std::error_code ec;
      const std::string& hrid = rows[i]->HRID;
      total += fs::file_size(fs::path(gFiles) / "ItemRevisions" / hrid / (hrid + ".zip"), ec);
    }
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(BM_DownloadURLs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench::MinSeconds(2));
BENCHMARK(BM_RawRowsAndSizes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench::MinSeconds(2));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gBench = bench::MakeDomainBenchStore("quarn-download-urls-bench-", &Fail);
  Prepare();

  bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  bench::PrintRatios("Download URLs / raw rows and sizes (target <= 5):", times,
                     {{"BM_DownloadURLs", "BM_RawRowsAndSizes", 5}});
  gBench.reset();
  benchmark::Shutdown();
  return bench::RatioExitCode();
}
