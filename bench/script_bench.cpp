// A script of 1000 folder adds (10 atomic groups of 100) through a real Apache, mod_quarn and
// the scripting endpoint, beside the same 1000 adds made straight on a data connection in 10
// transactions of 100, in the same run, each on a store made fresh from the build's template.
// Prints both and the ratio script / data connection (the aim: at most 2).
//
//     build/bench/script_bench [--benchmark_repetitions=N]
//
// The stand-alone launcher and mod_quarn of the same build must be built (the end-to-end
// tests build them); the server listens on loopback only and its folder is removed at the
// end. The archive is written by python3's zipfile.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemUtilities.h"
#include "bench/BenchSupport.h"
#include "data/API_ObjectAdapters.h"
#include "data/API_Objects.h"
#include "data/zen_DataSource.h"

namespace {

// Where this build keeps the launcher and the server root (this program is <build>/bench/).
std::filesystem::path BuildFolder() {
  // The link "/proc/self/exe" names the running program, so the result does not depend on the
  // working directory. Two parent_path() steps turn <build>/bench/script_bench into <build>. If
  // the link cannot be read, the path comes back empty and the names built on it turn relative.
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}
// The string is a function-local static, built on the first call and kept until the program ends,
// so the c_str() pointer that the macro below takes from it stays valid.
const std::string& ServerProgram() {
  static const std::string path = (BuildFolder() / "hosts/standalone/quarn-server").string();
  return path;
}
const std::string& ServerRoot() {
  static const std::string path = (BuildFolder() / "root").string();
  return path;
}

}  // namespace

// Both macros expand to function calls, evaluated wherever they are used, so the paths are found
// at run time rather than fixed when compiling. They stand ahead of the include of
// LaunchedServer.h so that the header sees them.
#define QUARN_SERVER_PROGRAM ServerProgram().c_str()
#define QUARN_SERVER_ROOT ServerRoot().c_str()
#include "tests/support/LaunchedServer.h"
#include "tests/support/ShippedObjects.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;

using namespace test_support::shipped;
// The second value of each pair is for a short run: 2 groups of 10 make 20 adds instead of 1000.
// Both benchmarks use the same two numbers, which keeps their times comparable.
const int cGroups = bench::Sized(10, 2);
const int cPerGroup = bench::Sized(100, 10);

// Ends the whole program, not just the current benchmark. std::exit still destroys the globals, so
// the folder of gRaw is removed on this way out too.
void Fail(const std::string& AWhat) {
  std::cerr << "script_bench: " << AWhat << "\n";
  std::exit(1);
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so each
// one closes the word, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string Quoted(const std::string& AText) {
  std::string quoted = "'";
  for (char c : AText) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The launched server, started once for the whole run.
std::unique_ptr<TLaunchedServer> gServer;
// The scratch folder for the script's XML and archive. It lies inside the server's folder, so it
// goes when that does.
std::string gWork;
// Counted on by both benchmarks and never reset, so each iteration gets HRIDs of its own, also
// under repetitions. With 3 iterations each and no repetitions, the prefixes are S1 to S3, then R4
// to R6.
int gRound = 0;

// A plain text search instead of a JSON parse. It returns the 36 characters after the first "GUID"
// key, or an empty string without one; a body that ends early gives fewer, so the caller checks
// the length.
std::string FirstGUID(const std::string& AJson) {
  const std::string key = "\"GUID\":\"";
  const size_t at = AJson.find(key);
  if (at == std::string::npos) return {};
  return AJson.substr(at + key.size(), 36);
}

// Adds the parent of one round's folders through the server and returns its GUID. AHRID goes into
// the JSON unescaped, so it must hold no quotes or backslashes; prefixes such as "S1" meet this.
std::string NewRootFolder(const std::string& AHRID) {
  const THttpAnswer added = gServer->Json(
      "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderTypeGUID\":\"" + cGenericFolderType + "\"}]}");
  const std::string guid = FirstGUID(added.Body);
  if (guid.size() != 36) Fail("cannot add a folder: " + added.Body.substr(0, 800));
  return guid;
}

// The archive of the script: 10 groups, each one "AddZEN_Folders" of 100 records.
std::string ScriptZip(const std::string& AParent, const std::string& APrefix) {
  // The XML is joined as plain text, so the prefix and the GUID must need no escaping. The HRIDs
  // run from S1-0-0 to S1-9-99 in a full first round.
  std::string groups;
  for (int g = 0; g < cGroups; ++g) {
    std::string records;
    for (int i = 0; i < cPerGroup; ++i)
      records += "<ZEN_Folder><HRID>" + APrefix + "-" + std::to_string(g) + "-" + std::to_string(i) +
                 "</HRID><FolderTypeGUID>" + cGenericFolderType + "</FolderTypeGUID><ParentFolderGUID>" + AParent +
                 "</ParentFolderGUID></ZEN_Folder>";
    groups += "<Group><HRID>g" + std::to_string(g) +
              "</HRID><Commands><Command><Operation>AddZEN_Folders</Operation><Records>" + records +
              "</Records></Command></Commands></Group>";
  }
  const std::string xml = gWork + "/ExecuteScript.xml";
  const std::string zip = gWork + "/script.zip";
  test_support::WriteFile(xml, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>bench"
                               "</SessionHandle><AtomicGroups>" + groups + "</AtomicGroups></ExecuteScript>\n");
  std::error_code ec;
  fs::remove(zip, ec);
  // The Python text sits in single quotes for the shell and therefore uses only double quotes
  // itself. The paths arrive as sys.argv[1] and [2], and the entry is called ExecuteScript.xml
  // wherever the source file lies.
  const std::string command = "/usr/bin/python3 -c 'import sys, zipfile\n"
                              "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                              "  z.write(sys.argv[2], \"ExecuteScript.xml\")\n' " +
                              Quoted(zip) + " " + Quoted(xml);
  if (std::system(command.c_str()) != 0) Fail("python3 could not write the archive");
  return test_support::ReadFile(zip);
}

// Only the POST and the wait for its answer are timed. Adding the parent folder, building the
// archive and checking the answer happen while the clock is paused.
void BM_Script_Through_Apache(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string prefix = "S" + std::to_string(++gRound);
    const std::string body = ScriptZip(NewRootFolder(prefix), prefix);
    state.ResumeTiming();
    const THttpAnswer answer =
        test_support::RequestLoopback(gServer->Port, "POST", "/quarn/ExecuteScript", "application/zip", body);
    state.PauseTiming();
    // The script's own Success comes before those of its groups.
    if (answer.Body.find("<Success>") != answer.Body.find("<Success>true</Success>"))
      Fail("the script answered " + answer.Body.substr(0, 800));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * cGroups * cPerGroup);
}

// The store of the raw adds: made from the same template as the server's.
struct TRawStore {
  std::string Folder;
  std::unique_ptr<TDataSource_Abstract> Source;
  std::unique_ptr<TDataConnection_Abstract> Connection;
  // The connection goes before the source that created it, and the folder last, once neither is
  // using the database file in it. The error code keeps a failed removal from throwing out of the
  // destructor.
  ~TRawStore() {
    Connection.reset();
    Source.reset();
    std::error_code ec;
    if (!Folder.empty()) fs::remove_all(Folder, ec);
  }
};
std::unique_ptr<TRawStore> gRaw;

void MakeRawStore() {
  const std::string resources = (BuildFolder() / "root/_QuarnResources").string();
  if (!fs::exists(resources + "/Private/FirebirdDbTemplate.fdb"))
    Fail("no store template under " + resources + "; build the targets quarn_root and quarn_firebird_template");
  ::setenv("FIREBIRD", (BuildFolder() / "firebird-root").c_str(), 0);
  TUtilitiesHost host;
  // The lambda holds its own copy of the path, because it is called after this function's local is
  // gone.
  host.ResourceFolder = [resources] { return resources; };
  UtilitiesHost = host;
  gRaw = std::make_unique<TRawStore>();
  // The folder is recorded in gRaw at once, so its destructor removes it even if a later step
  // fails.
  gRaw->Folder = CreateUniqueWorkFolder(fs::temp_directory_path().string(), "script-bench-raw-", 10);
  TMemIniFile settings;
  settings.WriteString("DataSource", cParameter_DataSourceType, cDataSourceType_Firebird);
  settings.WriteString("DataSource", cParameter_DatabaseFile, gRaw->Folder + "/Store.fdb");
  settings.WriteString("DataSource", cParameter_DBUser, "SYSDBA");
  gRaw->Source = CreateDataSource(std::string(cDataSourceType_Firebird));
  gRaw->Source->ImportFromIni(settings, "DataSource");
  ZEN_Result made;
  gRaw->Source->Initialize(made);
  if (!made.Success) Fail("cannot make the store: " + made.Message);
  gRaw->Connection = gRaw->Source->CreateConnection();
  static TObjectAdapterManager adapters;  // installed while it lives
  RegisterDefaultAdapters(adapters);
}

// A failed add ends the program before the commit, so a group is never committed in part.
void AddInOneTransaction(ZEN_ObjectList& AFolders) {
  ZEN_EditResultList results;
  gRaw->Connection->StartTransaction();
  gRaw->Connection->AddObjects(AFolders, true, results);
  if (!results.Success) Fail("raw add: " + results.GetFirstErrorMessage());
  gRaw->Connection->CommitTransaction();
}

void BM_Raw_Adds_On_The_Data_Connection(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string prefix = "R" + std::to_string(++gRound);
    ZEN_ObjectList parent(true);
    auto root = std::make_unique<ZEN_Folder>();
    root->GUID = CreateGUIDString();
    root->HRID = prefix;
    root->FolderTypeGUID = cGenericFolderType;
    // Copied before release() empties the pointer; the folders below need it as their parent.
    const std::string parentGUID = root->GUID;
    parent.Add(root.release());
    // The parent is committed first, off the clock, so that it exists when the groups refer to it.
    AddInOneTransaction(parent);
    std::vector<std::unique_ptr<ZEN_ObjectList>> groups;
    for (int g = 0; g < cGroups; ++g) {
      groups.push_back(std::make_unique<ZEN_ObjectList>(true));
      for (int i = 0; i < cPerGroup; ++i) {
        auto folder = std::make_unique<ZEN_Folder>();
        folder->GUID = CreateGUIDString();
        folder->HRID = prefix + "-" + std::to_string(g) + "-" + std::to_string(i);
        folder->FolderTypeGUID = cGenericFolderType;
        folder->ParentFolderGUID = parentGUID;
        groups.back()->Add(folder.release());
      }
    }
    // All objects and their GUIDs are ready by now, so the clock covers the adds and commits but
    // not the building of the records.
    state.ResumeTiming();
    for (auto& group : groups) AddInOneTransaction(*group);
  }
  state.SetItemsProcessed(state.iterations() * cGroups * cPerGroup);
}

// Wall time is needed because the work happens in the server's processes, which this program's CPU
// time would not show.
BENCHMARK(BM_Script_Through_Apache)->Unit(benchmark::kMillisecond)->Iterations(bench::Sized(3, 1))->UseRealTime();
BENCHMARK(BM_Raw_Adds_On_The_Data_Connection)->Unit(benchmark::kMillisecond)->Iterations(bench::Sized(3, 1))->UseRealTime();

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
  using namespace quarn;
  if (!fs::exists(ServerProgram())) Fail("the launcher is not built: " + ServerProgram());
  gServer = std::make_unique<TLaunchedServer>();
  if (!gServer->Start()) Fail("the server did not start:\n" + gServer->Diagnostics());
  // ScriptZip writes here, so the folder must exist before the benchmarks run.
  gWork = gServer->Folder + "/bench";
  fs::create_directories(gWork);
  MakeRawStore();
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken out the library's own flags; whatever is left is reported and
  // ends the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  bench::PrintRatios("Script through Apache / data connection (aim: at most 2):", times,
                     {{"BM_Script_Through_Apache", "BM_Raw_Adds_On_The_Data_Connection", 2}});
  benchmark::Shutdown();
  gRaw.reset();
  gServer.reset();
  return bench::RatioExitCode();
}
