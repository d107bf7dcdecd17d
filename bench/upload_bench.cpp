// Uploads of 5 MiB and 100 MiB in process: a multipart body made on the fly (never held
// whole) is read through the request into the "upl" handler, which parses it while it
// arrives and stores the file (1) into the upload folder, (2) into a linked file-blob
// column of an embedded Firebird table. Reported per case: the time (Google Benchmark),
// the throughput, the rise of the peak resident set while one upload runs (measured in a
// fresh process of this program, "--peak <target> <MiB>"), and the ratio of the
// throughput to the reference measured in the same run: the same bytes written to a file
// by plain code.
//
// (3) A simple blob column is measured at 5, 20 and 100 MiB as well: its value passes
// through the database connector, which reads the upload's temporary file while the
// statement runs and writes it to the engine in segments, so our own memory stays flat
// whatever the size of the file. What still rises is the engine's page cache filling with
// the new blob pages, up to its size (DefaultDbCachePages of the Firebird root, 256 pages
// of 16 KiB = 4 MiB), after which the peak stays put (aim: a rise under 16 MiB at 100 MiB).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/BaseRegistration.h"
#include "base/CommonUtils.h"
#include "bench/BenchSupport.h"
#include "data/DataRegistration.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemServerBlob.h"
#include "data/SystemServerFileUpload.h"
#include "server/ServerRegistration.h"
#include "server/SystemXApp.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/EmbeddedFirebird.h"

extern char** environ;

namespace {

using namespace quarn;
namespace fs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;
const std::string kBoundary = "----QuarnBenchBoundary5d1f0c7e";

// The content byte at a position: every byte value, no boundary anywhere.
inline char ContentByte(int64_t i) { return static_cast<char>((i * 131 + i / 251) & 0xFF); }

// A host adapter that makes the body while it is read, in 64 KiB pieces, and keeps what is
// sent.
class TStreamingAdapter : public test_support::TMemoryAdapter {
 public:
  TStreamingAdapter(std::string query, std::string prefix, int64_t contentSize, std::string suffix)
      : FPrefix(std::move(prefix)), FContentSize(contentSize), FSuffix(std::move(suffix)) {
    Method = "POST";
    URLText = "/quarn/upload";
    QueryText = std::move(query);
    Vars["CONTENT_TYPE"] = "multipart/form-data; boundary=" + kBoundary;
    Vars["CONTENT_LENGTH"] = std::to_string(static_cast<int64_t>(FPrefix.size()) + FContentSize +
                                            static_cast<int64_t>(FSuffix.size()));
    Vars["HTTP_HOST"] = "localhost";
  }
  int64_t ReadBodyTo(TStream& stream) override {
    stream.WriteBuffer(FPrefix.data(), static_cast<int64_t>(FPrefix.size()));
    std::vector<char> block(65536);
    for (int64_t at = 0; at < FContentSize;) {
      const int64_t n = std::min<int64_t>(static_cast<int64_t>(block.size()), FContentSize - at);
      for (int64_t i = 0; i < n; ++i) block[static_cast<size_t>(i)] = ContentByte(at + i);
      stream.WriteBuffer(block.data(), n);
      at += n;
    }
    stream.WriteBuffer(FSuffix.data(), static_cast<int64_t>(FSuffix.size()));
    return static_cast<int64_t>(FPrefix.size()) + FContentSize + static_cast<int64_t>(FSuffix.size());
  }

 private:
  std::string FPrefix;
  int64_t FContentSize;
  std::string FSuffix;
};

std::string Field(const std::string& name, const std::string& value) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

enum TTarget { tgFolder, tgLinkedBlob, tgSimpleBlob };
const char* const kTargetNames[] = {"folder", "linked_blob", "simple_blob"};

// What each target is held to: its throughput against the plain write, at least (the folder
// 0.45-1.4x; the linked blob 0.6-1.2x at 100 MiB, but 0.02-0.19x at 5 MiB, where the row's
// insert and commit outweigh the bytes; the simple blob, written to the engine in segments,
// 0.02-0.09x), and the peak's rise, at most (0.1-0.2 MiB, 1.6-2.1 MiB, and the engine's page
// cache filling: 4.1-4.7 MiB, aim 16 MiB).
struct TUploadTargets {
  double Throughput;
  double PeakMiB;
};
const TUploadTargets kTargets[] = {{0.4, 1}, {0.03, 4}, {0.01, 16}};

// One process's catalog: a root with an upload folder, a table on an embedded database.
struct TSetup {
  std::string Root;
  std::shared_ptr<TIBOServiceConnector> Connector;

  TSetup() {
    test_support::UseBuildFirebirdRoot();
    Root = CreateUniqueWorkFolder(fs::temp_directory_path().string(), "quarn-upload-bench-", 10);
    setenv("QUARN_ROOT_DIRECTORY", Root.c_str(), 1);
    TCatalog& c = Catalog();
    fs::create_directories(Root + "/Uploads");
    c.URLRoot = "Uploads";
    c.PostLimits.AddLimit("upl", INT32_MAX);
    Connector = test_support::NewEmbeddedStore(Root, "bench.fdb");
    c.AddServiceConnector({Connector, Connector.get(), "Bench"});
    {
      std::unique_ptr<TDatabaseServiceConnection> conn = Connector->CreateConnection();
      conn->SetConnected(true);
      auto* ib = static_cast<TIBOServiceConnection*>(conn.get());
      ib->ExecuteImmediate("CREATE TABLE FILES (ID INTEGER NOT NULL PRIMARY KEY, BODY BLOB SUB_TYPE BINARY, "
                           "LINKED BLOB SUB_TYPE BINARY)");
      ib->ExecuteImmediate("INSERT INTO FILES (ID) VALUES (1)");
    }
    auto table = std::make_unique<TTableData>("Files");
    table->SysName = "FILES";
    table->ServiceConnectorID = "Bench";
    table->AddField("Id", "ID", "ID", true, gdtInteger, "", "", frkNone, "", "", "");
    table->AddField("Body", "BODY", "BODY", false, gdtBlob, "", "", frkNone, "", "", "");
    TDBFieldInfo* linked = table->AddField("Linked", "LINKED", "LINKED", false, gdtLinkedDocument, "", "", frkNone, "", "", "");
    linked->BlobIsEmbedded = false;
    linked->BlobPath = "Blobs";
    TTableData* p = table.get();
    c.TableList.AddValue(p->Name, p);
    c.SysNameTableList.AddValue(p->SysName, p);
    c.TableDataList.push_back(std::move(table));
    BlobAccessCheckHook = [](const TBlobAccessRequest&) { return true; };
    SetUploadTempFolder(Root);
  }
  ~TSetup() {
    std::error_code ec;
    fs::remove_all(Root, ec);
  }
};

TSetup& Setup() {
  static TSetup setup;
  return setup;
}

// One upload through the registered handler; true when the page is told it was stored.
bool UploadOnce(TTarget target, int64_t size) {
  std::string prefix;
  if (target != tgFolder)
    prefix = Field("PVX$TABLE_NAME", "Files") + Field("PVX$FIELD_NAME", target == tgLinkedBlob ? "Linked" : "Body") +
             Field("PVX$KEY_FIELD_NAME", "Id") + Field("PVX$KEY_FIELD_VALUE", "1");
  prefix += "--" + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"PVX$UPLOADCONTENT\"; filename=\"bench.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n";
  TStreamingAdapter adapter("cls=upl&cbf=done&upid=b", prefix, size, "\r\n--" + kBoundary + "--\r\n");
  {
    THttpRequest request(adapter);
    THttpResponse response(adapter);
    std::unique_ptr<THttpServer> server = GetRegisteredHttpServerClass(request.RequestKind())(request, response);
    server->ProcessRequest();
    response.ComposeResponse(&request);
  }
  return adapter.Sent.find("(\"b\",true,") != std::string::npos;
}

// The reference: the same bytes written to a file by plain code.
void PlainWrite(const std::string& path, int64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::vector<char> block(65536);
  for (int64_t at = 0; at < size;) {
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(block.size()), size - at);
    for (int64_t i = 0; i < n; ++i) block[static_cast<size_t>(i)] = ContentByte(at + i);
    std::fwrite(block.data(), 1, static_cast<size_t>(n), f);
    at += n;
  }
  std::fclose(f);
}

long StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return -1;
}

// In a fresh process: the rise of the peak resident set during one upload, in KiB.
int PeakMain(TTarget target, int64_t size) {
  Setup();
  UploadOnce(target, 64 * 1024);  // the engine, the catalog and the connection are warm
  malloc_trim(0);
  const long before = StatusKiB("VmRSS:");
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  const bool ok = UploadOnce(target, size);
  const long peak = StatusKiB("VmHWM:");
  std::printf("%ld %d\n", ok && before >= 0 && peak >= 0 ? peak - before : -1, ok ? 1 : 0);
  return 0;
}

// Runs this program with "--peak" and reads its answer; -1 on failure.
double MeasurePeakMiB(TTarget target, int64_t size) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string self = fs::canonical("/proc/self/exe").string();
  std::string t = std::to_string(static_cast<int>(target));
  std::string s = std::to_string(size);
  char* argv[] = {self.data(), const_cast<char*>("--peak"), t.data(), s.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // The last line is the answer (the engine may print before it).
  const size_t line = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  const long kib = std::strtol(out.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10);
  return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

void BM_Upload(benchmark::State& state, TTarget target, int64_t size) {
  Setup();
  bool ok = true;
  for (auto _ : state) ok = UploadOnce(target, size) && ok;
  if (!ok) state.SkipWithError("the upload was not stored");
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_PlainWrite(benchmark::State& state, int64_t size) {
  const std::string path = Setup().Root + "/plain.bin";
  for (auto _ : state) PlainWrite(path, size);
  state.SetBytesProcessed(state.iterations() * size);
}

// Keeps the mean time of each run for the table.
class TCollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        Times[r.run_name.function_name] = r.GetAdjustedRealTime() / 1000.0;  // milliseconds -> seconds
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  // The upload handlers, as the product's start registers them.
  quarn::RegisterBaseClasses();
  quarn::RegisterServerHandlers();
  quarn::RegisterDataConnectors();
  if (argc == 4 && std::strcmp(argv[1], "--peak") == 0)
    return PeakMain(static_cast<TTarget>(std::atoi(argv[2])), std::atoll(argv[3]));

  struct TCase {
    TTarget Target;
    int64_t MiB;
  };
  // A short run uploads 1 MiB to each target, once.
  const std::vector<TCase> cases =
      bench::ShortRun()
          ? std::vector<TCase>{{tgFolder, 1}, {tgLinkedBlob, 1}, {tgSimpleBlob, 1}}
          : std::vector<TCase>{{tgFolder, 5},       {tgFolder, 100},     {tgLinkedBlob, 5},   {tgLinkedBlob, 100},
                               {tgSimpleBlob, 5}, {tgSimpleBlob, 20}, {tgSimpleBlob, 100}};
  // The plain write each case is set beside.
  auto plainMiB = [](int64_t AMiB) -> int64_t { return bench::ShortRun() ? 1 : AMiB >= 100 ? 100 : 5; };
  auto iterations = [](int64_t AMiB) -> int64_t { return bench::ShortRun() ? 1 : AMiB >= 100 ? 3 : 10; };
  for (const TCase& c : cases) {
    const std::string name = std::string("Upload/") + kTargetNames[c.Target] + "/" + std::to_string(c.MiB) + "MiB";
    benchmark::RegisterBenchmark(name.c_str(), BM_Upload, c.Target, c.MiB * kMiB)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations(c.MiB));
  }
  for (int64_t mib : bench::Sized<std::vector<int64_t>>({5, 100}, {1}))
    benchmark::RegisterBenchmark(("PlainFileWrite/" + std::to_string(mib) + "MiB").c_str(), BM_PlainWrite, mib * kMiB)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations(mib));

  benchmark::Initialize(&argc, argv);
  TCollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nUploads through the \"upl\" handler (peak = rise of the peak resident set while one upload runs,\n"
              "measured in a fresh process; reference = the same bytes written to a file by plain code)\n");
  std::printf("%-22s %8s %12s %12s %10s\n", "case", "size", "time/upload", "throughput", "peak");
  for (const TCase& c : cases) {
    const std::string name = std::string("Upload/") + kTargetNames[c.Target] + "/" + std::to_string(c.MiB) + "MiB";
    const std::string plain = "PlainFileWrite/" + std::to_string(plainMiB(c.MiB)) + "MiB";
    const auto it = reporter.Times.find(name);
    const auto p = reporter.Times.find(plain);
    const double seconds = it != reporter.Times.end() ? it->second : 0;
    const double mibps = seconds > 0 ? static_cast<double>(c.MiB) / seconds : 0;
    const double plainMiBps = p != reporter.Times.end() ? static_cast<double>(plainMiB(c.MiB)) / p->second : 0;
    const double peak = seconds > 0 ? MeasurePeakMiB(c.Target, c.MiB * kMiB) : -1;
    std::printf("%-22s %5lldMiB %10.1fms %8.1fMiB/s %7.1fMiB\n", kTargetNames[c.Target], static_cast<long long>(c.MiB),
                seconds * 1000.0, mibps, peak);
    const std::string label = std::string(kTargetNames[c.Target]) + " " + std::to_string(c.MiB) + " MiB";
    bench::HoldRatio(label + ", throughput / plain write", bench::RatioOf(mibps, plainMiBps),
                     kTargets[c.Target].Throughput, bench::TAim::AtLeast);
    bench::HoldRatio(label + ", peak MiB", peak, kTargets[c.Target].PeakMiB);
  }
  benchmark::Shutdown();
  return bench::RatioExitCode();
}
