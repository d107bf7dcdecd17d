// Loading the application catalog from a large resource package.
//
//   BM_LoadCatalog        TCatalog::Initialize over a 100 MiB package (100 resources of
//                         512 KiB with entity tags, 50 of 1 MiB without), package mapped
//   BM_ReadAndDigest      the reference: the plain way of doing the same work, reading the
//                         whole file into memory and computing the same MD5 digests
//
// Counters of BM_LoadCatalog: heap_MiB and mapped_MiB are the growth of the process's
// anonymous and file-backed resident memory while the loaded catalog is alive. The package
// is mapped, not copied, so heap_MiB stays far below the 100 MiB of resources; mapped_MiB
// stays low too because the pages read for the digests are handed back after hashing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/SystemLog.h"
#include "bench/BenchSupport.h"
#include "server/ResourcePackage.h"
#include "server/SystemCatalog.h"

namespace {

using namespace quarn;

constexpr int cSmallCount = 100;
constexpr size_t cSmallSize = 512 * 1024;
constexpr int cLargeCount = 50;
constexpr size_t cLargeSize = 1024 * 1024;

struct TBenchRoot {
  std::string Folder;
  std::string Package;
  size_t ResourceBytes = 0;

  TBenchRoot() {
    Folder = (std::filesystem::temp_directory_path() / ("quarn-catalog-bench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(Folder + "/root");
    Package = Folder + "/root/Quarn.Pxr";
    TResourcePackageWriter writer(Package);
    TGlobalCatalogSource global;
    global.XAppTitle = "Quarn";
    global.RequiresPXD = false;
    writer.AddSection(cSectionGlobalCatalog, EncodeGlobalCatalog(global));
    std::string data(cLargeSize, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int i = 0; i < cSmallCount; ++i) {
      data[0] = static_cast<char>(i);
      writer.AddResource("Small\\r" + std::to_string(i) + ".bin", ".bin", std::string_view(data).substr(0, cSmallSize));
      ResourceBytes += cSmallSize;
    }
    for (int i = 0; i < cLargeCount; ++i) {
      data[0] = static_cast<char>(i);
      writer.AddResource("Large\\r" + std::to_string(i) + ".bin", ".bin", data);
      ResourceBytes += cLargeSize;
    }
    writer.Finish();
    setenv("QUARN_ROOT_DIRECTORY", (Folder + "/root").c_str(), 1);
    TCatalogHost host;
    host.MachineIniFile = [this] { return Folder + "/no-machine.ini"; };
    CatalogHost = host;
  }
  ~TBenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(Folder, ec);
  }
};

TBenchRoot& BenchRoot() {
  static TBenchRoot root;
  return root;
}

// Resident memory of this process in KiB: anonymous and file-backed.
void ResidentKiB(long& anon, long& file) {
  anon = file = 0;
  std::ifstream status("/proc/self/status");
  std::string key;
  long value;
  std::string unit;
  while (status >> key >> value >> unit) {
    if (key == "RssAnon:") anon = value;
    if (key == "RssFile:") file = value;
  }
}

void BM_LoadCatalog(benchmark::State& state) {
  TBenchRoot& root = BenchRoot();
  double heapMiB = 0, mappedMiB = 0;
  for (auto _ : state) {
    long anon0, file0, anon1, file1;
    ResidentKiB(anon0, file0);
    auto catalog = std::make_unique<TCatalog>();
    catalog->Initialize();
    ResidentKiB(anon1, file1);
    benchmark::DoNotOptimize(catalog->GetProperty_ResourceData("Small/r1.bin"));
    heapMiB = std::max(heapMiB, (anon1 - anon0) / 1024.0);
    mappedMiB = std::max(mappedMiB, (file1 - file0) / 1024.0);
    state.PauseTiming();
    catalog.reset();
    state.ResumeTiming();
  }
  state.counters["resources_MiB"] = static_cast<double>(root.ResourceBytes) / (1 << 20);
  state.counters["heap_MiB"] = heapMiB;
  state.counters["mapped_MiB"] = mappedMiB;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(root.ResourceBytes));
}
BENCHMARK(BM_LoadCatalog)->Unit(benchmark::kMillisecond);

void BM_ReadAndDigest(benchmark::State& state) {
  TBenchRoot& root = BenchRoot();
  for (auto _ : state) {
    int fd = open(root.Package.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
    size_t done = 0;
    ssize_t n;
    while (done < bytes.size() &&
           (n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done))) > 0)
      done += static_cast<size_t>(n);
    close(fd);
    auto entries = ParsePackageEntries(bytes, root.Package);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    for (const auto& entry : entries)
      if (!entry.IsSection() && entry.Data.size() < 1048576)
        EVP_Digest(entry.Data.data(), entry.Data.size(), digest, &digestLen, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(root.ResourceBytes));
}
BENCHMARK(BM_ReadAndDigest)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The start-up lines would go to standard error and the log file on every iteration.
  quarn::Logger().Appenders().UnRegisterAppender("PolvexDebugOut");
  quarn::Logger().Appenders().UnRegisterAppender("PolvexLogFile");
  quarn::bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  benchmark::Shutdown();
  // Target: twice the quiet figure (0.15).
  quarn::bench::PrintRatios("Ratio to the reference (ours / reference):", times,
                            {{"BM_LoadCatalog", "BM_ReadAndDigest", 0.3}});
  return quarn::bench::RatioExitCode();
}
