// The download URLs of 500 released revisions end to end against what they cost at the least,
// in one run:
//
//   download URLs   GetZEN_ItemRevisionDownloadURLs for the 500 GUIDs as JSON over HTTP,
//                   through the stand-alone launcher, a real Apache and mod_quarn on loopback
//                   (the caller's session, the read right, one read of the listed GUIDs, per
//                   revision its payload hash, URL and the size of its payload zip from the
//                   local file store, the JSON answer)
//   raw             the same 500 rows (every column as text) read with the bare Firebird
//                   client on the same store after the server has stopped, and the 500
//                   payload zips' sizes asked of the file system with stat()
//
// The revisions are made through the server: items with one revision each added over JSON,
// then each revision released by a "ReleaseItemRevision" upload of a zip archive (Release.xml
// and a few files), so that every payload zip is one the release wrote. The URL answers are
// checked against the zips on disk. Prints the median of each and their ratio; the target is
// at most 5.
//
//     cmake --build build --target download_urls_http_bench quarn-server Quarn mod_quarn
//         quarn_root quarn_firebird_template
//     build/bench/download_urls_http_bench [rounds]
//
// The build folder is found from this program's own path (build/bench/...). Setting
// QUARN_BENCH_SHORT=1 makes a short run (50 revisions, one round). Setting
// QUARN_KEEP_SERVER keeps the launched server's folder for a look afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/SystemUtilities.h"
#include "base/pvx_json.h"
#include "bench/BenchSupport.h"
#include "bench/FirebirdRawClient.h"

#include "bench/BenchLaunchedServer.h"
#include "tests/support/ShippedObjects.h"

namespace {

using namespace quarn;
namespace fs = std::filesystem;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using Clock = std::chrono::steady_clock;

const int cRevisions = bench::Sized(500, 50);
constexpr int cItemsPerCall = 50;
using namespace test_support::shipped;

// A failed run; raised so that the launched server is stopped and its folder removed on the
// way out.
struct EBenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& AWhat) { throw EBenchFailure(AWhat); }

double Seconds(Clock::time_point AFrom) { return std::chrono::duration<double>(Clock::now() - AFrom).count(); }

double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  return AValues[AValues.size() / 2];
}

struct TRevision {
  std::string GUID;
  std::string HRID;
};

// The JSON object of an answer that must be one; fails the run otherwise.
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

std::string QuotedList(const std::vector<std::string>& AValues, const char* AQuote) {
  std::string list;
  for (size_t i = 0; i < AValues.size(); ++i) list += (i ? "," : "") + std::string(AQuote) + AValues[i] + AQuote;
  return list;
}

// Adds the 500 items with one revision each; answers the revisions in order.
std::vector<TRevision> AddRevisions(const TLaunchedServer& AServer, const std::string& ASessioned) {
  const std::unique_ptr<TJSONObject> folder =
      Parsed(AServer.Json("AddZEN_Folders", "{\"Records\":[{\"HRID\":\"DownloadBench\",\"FolderTypeGUID\":\"" +
                                                std::string(cGenericFolderType) + "\"}]," + ASessioned + "}"),
             "AddZEN_Folders");
  RequireSuccess(*folder, "AddZEN_Folders");
  const std::string folderGUID =
      JSONObjectToString(ListField(MethodResult(*folder, "AddZEN_Folders"), "Results", "AddZEN_Folders")
                             .Child(0)
                             ->AsObject(),
                         "GUID");
  std::vector<TRevision> revisions;
  for (int from = 0; from < cRevisions; from += cItemsPerCall) {
    std::string records;
    for (int i = from; i < from + cItemsPerCall; ++i)
      records += std::string(i > from ? "," : "") + "{\"HRID\":\"DLB" + std::to_string(i) + "\",\"FolderGUID\":\"" +
                 folderGUID + "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                 cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                 "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}";
    const std::unique_ptr<TJSONObject> added =
        Parsed(AServer.Json("AddZEN_Items", "{\"Records\":[" + records + "]," + ASessioned + "}"), "AddZEN_Items");
    RequireSuccess(*added, "AddZEN_Items");
    const TJSONList& results = ListField(MethodResult(*added, "AddZEN_Items"), "Results", "AddZEN_Items");
    std::vector<std::string> items;
    for (int i = 0; i < results.Count(); ++i) items.push_back(JSONObjectToString(results.Child(i)->AsObject(), "GUID"));
    if (items.size() != static_cast<size_t>(cItemsPerCall)) Fail("AddZEN_Items answered too few results");
    const std::unique_ptr<TJSONObject> read = Parsed(
        AServer.Json("GetZEN_ItemRevisions",
                     "{\"Filter\":\"ItemGUID IN (" + QuotedList(items, "'") + ")\"," + ASessioned + "}"),
        "GetZEN_ItemRevisions");
    const TJSONList& records2 = ListField(*read, "Records", "GetZEN_ItemRevisions");
    std::map<std::string, TRevision> byItem;
    for (int i = 0; i < records2.Count(); ++i) {
      const TJSONObject& r = records2.Child(i)->AsObject();
      byItem[JSONObjectToString(r, "ItemGUID")] = {JSONObjectToString(r, "GUID"), JSONObjectToString(r, "HRID")};
    }
    for (const std::string& item : items) {
      const auto found = byItem.find(item);
      if (found == byItem.end()) Fail("no revision of item " + item + ": " + JSON::Stringify(*read).substr(0, 600));
      revisions.push_back(found->second);
    }
  }
  return revisions;
}

// Releases the revision with a zip archive of Release.xml and three files of the revision.
void Release(const TLaunchedServer& AServer, const TRevision& ARevision, int AIndex, const std::string& ASession,
             const std::string& AReleasedState) {
  const std::string work = AServer.Folder + "/upload";
  std::error_code ec;
  fs::remove_all(work, ec);
  const std::string release =
      "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" + ARevision.GUID +
      "</ItemRevisionGUID><SessionHandle>" + ASession + "</SessionHandle><ReleaseNote>download bench</ReleaseNote>"
      "<UpdateItemRevision><ZEN_ItemRevision><GUID>" + ARevision.GUID + "</GUID><LifeCycleStateGUID>" +
      AReleasedState + "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo>"
      "</ReleaseItemRevision>\n";
  test_support::WriteFile(work + "/src/Release.xml", release);
  std::string text;
  for (int line = 0; line < 40 + AIndex % 60; ++line)
    text += "net N" + std::to_string(line * 7 + AIndex) + " to pad P" + std::to_string(line % 13) + " of " +
            ARevision.HRID + "\n";
  test_support::WriteFile(work + "/src/Files/Docs/" + ARevision.HRID + ".txt", text);
  test_support::WriteFile(work + "/src/Files/Model/part.dat",
                          std::string(static_cast<size_t>(1024 + AIndex), static_cast<char>('a' + AIndex % 26)));
  test_support::WriteFile(work + "/src/Files/Model/notes.txt", "revision " + ARevision.GUID + "\n");
  CompressFolder(work + "/src", work + "/release.zip");
  const THttpAnswer answer =
      test_support::RequestLoopback(AServer.Port, "POST", "/quarn/ReleaseItemRevision", "application/octet-stream",
                                    test_support::ReadFile(work + "/release.zip"));
  if (answer.Body != "OK")
    Fail("the release of " + ARevision.HRID + " answered " + answer.Head + "\n" + answer.Body.substr(0, 600) + "\n" +
         AServer.Diagnostics());
}

// The payload zip of a revision in the local file store.
std::string ZipPath(const std::string& AStoreRoot, const std::string& AHRID) {
  return AStoreRoot + "/ItemRevisions/" + AHRID + "/" + AHRID + ".zip";
}

// The 500 rows with the bare client and the size of each row's payload zip; answers the
// number of zips found, their bytes together into ABytes and the time of the stat() calls
// into AStatSeconds.
int RawRowsAndSizes(bench::TRawAttachment& AAttachment, const std::string& AGUIDs, const std::string& AStoreRoot,
                    uint64_t& ABytes, double& AStatSeconds) {
  bench::TRawStatement read(AAttachment, "SELECT * FROM ZEN_ItemRevisionEx WHERE GUID IN (" + AGUIDs + ")", 60);
  read.Execute(nullptr);
  int found = 0;
  ABytes = 0;
  AStatSeconds = 0;
  while (read.Fetch()) {
    const std::string hrid = read.RowText("HRID");
    const auto started = Clock::now();
    struct stat st{};
    if (::stat(ZipPath(AStoreRoot, hrid).c_str(), &st) == 0) {
      ++found;
      ABytes += static_cast<uint64_t>(st.st_size);
    }
    AStatSeconds += Seconds(started);
  }
  return found;
}

void Run(int ARounds) {
  const int rounds = ARounds;
  if (!fs::exists(QUARN_SERVER_PROGRAM)) Fail("the launcher is not built");
  if (!fs::exists(QUARN_SERVER_ROOT + "/_QuarnResources/Private/FirebirdDbTemplate.fdb"))
    Fail("the store template is not built (target quarn_firebird_template)");

  TLaunchedServer server;
  if (!server.Start()) Fail("the server did not start:\n" + server.Diagnostics());
  const std::unique_ptr<TJSONObject> login =
      Parsed(server.Json("ISQuarnLogin", R"({"APIVersion":"2.0"})"), "ISQuarnLogin");
  const TJSONValue* account = login->Field("UserAccount");
  const std::string session =
      account && account->Kind() == TJSONKind::jsObject ? JSONObjectToString(account->AsObject(), "SessionID") : "";
  if (session.empty()) Fail("no session: " + JSON::Stringify(*login));
  const std::string sessioned = "\"SessionHandle\":\"" + session + "\"";

  const std::unique_ptr<TJSONObject> states =
      Parsed(server.Json("GetZEN_LifeCycleStates", "{" + sessioned + "}"), "GetZEN_LifeCycleStates");
  std::string releasedState;
  const TJSONList& stateRecords = ListField(*states, "Records", "GetZEN_LifeCycleStates");
  for (int i = 0; i < stateRecords.Count(); ++i)
    if (JSONObjectToString(stateRecords.Child(i)->AsObject(), "HRID") == "Released")
      releasedState = JSONObjectToString(stateRecords.Child(i)->AsObject(), "GUID");
  if (releasedState.empty()) Fail("no state \"Released\": " + JSON::Stringify(*states));

  auto preparing = Clock::now();
  const std::vector<TRevision> revisions = AddRevisions(server, sessioned);
  std::cout << cRevisions << " items with a revision added in " << Seconds(preparing) << " s\n";
  preparing = Clock::now();
  for (int i = 0; i < cRevisions; ++i) Release(server, revisions[static_cast<size_t>(i)], i, session, releasedState);
  std::cout << cRevisions << " revisions released by upload in " << Seconds(preparing) << " s\n";

  const std::string storeRoot = server.Data + "/Data/Files";
  std::vector<std::string> guids;
  uint64_t zipBytes = 0;
  for (const TRevision& r : revisions) {
    guids.push_back(r.GUID);
    std::error_code ec;
    const uintmax_t size = fs::file_size(ZipPath(storeRoot, r.HRID), ec);
    if (ec) Fail("no payload zip for " + r.HRID + " at " + ZipPath(storeRoot, r.HRID));
    zipBytes += size;
  }
  const std::string body =
      "{\"ItemRevisionGUIDList\":[" + QuotedList(guids, "\"") + "]," + sessioned + ",\"APIVersion\":\"2.0\"}";
  const std::string expectedStart = "http://127.0.0.1:" + std::to_string(server.Port) +
                                    "/quarn/DownloadRevision?SessionID=" + session + "&RevisionGUID=";

  std::vector<double> calls;
  for (int round = 0; round <= rounds; ++round) {
    const auto started = Clock::now();
    const THttpAnswer answer = server.Json("GetZEN_ItemRevisionDownloadURLs", body);
    const double took = Seconds(started);
    // Every answer is checked: 500 entries in order, each URL and Size that of its zip.
    const std::unique_ptr<TJSONObject> urls = Parsed(answer, "GetZEN_ItemRevisionDownloadURLs");
    RequireSuccess(*urls, "GetZEN_ItemRevisionDownloadURLs");
    const TJSONList& results =
        ListField(MethodResult(*urls, "GetZEN_ItemRevisionDownloadURLs"), "Results", "GetZEN_ItemRevisionDownloadURLs");
    if (results.Count() != cRevisions) Fail("the URLs answered " + std::to_string(results.Count()) + " entries");
    for (int i = 0; i < cRevisions; ++i) {
      const TJSONObject& entry = results.Child(i)->AsObject();
      const TRevision& r = revisions[static_cast<size_t>(i)];
      const std::string url = JSONObjectToString(entry, "URL");
      const std::string size = JSONObjectToString(entry, "Size");
      std::error_code ec;
      const std::string onDisk = std::to_string(fs::file_size(ZipPath(storeRoot, r.HRID), ec));
      if (url.rfind(expectedStart + r.GUID, 0) != 0 || size != onDisk)
        Fail("entry " + std::to_string(i) + " answered URL " + url + ", Size " + size + " (zip: " + onDisk + " bytes)");
    }
    if (round > 0) calls.push_back(took);  // the first warms the server up
  }
  server.Stop();

  // The bare client on the same store, with the server's Firebird root and lock folder.
  const std::string settings = server.Settings();
  const size_t key = settings.find("\nDatabaseFile=");
  if (key == std::string::npos) Fail("no store in the settings");
  std::string database = settings.substr(key + 14, settings.find('\n', key + 14) - key - 14);
  while (!database.empty() && std::isspace(static_cast<unsigned char>(database.back()))) database.pop_back();
  ::setenv("FIREBIRD", (server.Data + "/firebird").c_str(), 1);
  ::setenv("FIREBIRD_LOCK", (server.Data + "/firebird/lock").c_str(), 1);
  const std::string quoted = QuotedList(guids, "'");
  std::vector<double> raws, stats;
  {
    bench::TRawAttachment attachment(database);
    for (int round = 0; round <= rounds; ++round) {
      const auto started = Clock::now();
      uint64_t bytes = 0;
      double statSeconds = 0;
      const int found = RawRowsAndSizes(attachment, quoted, storeRoot, bytes, statSeconds);
      const double took = Seconds(started);
      if (found != cRevisions || bytes != zipBytes)
        Fail("the raw reads found " + std::to_string(found) + " zips of " + std::to_string(bytes) + " bytes");
      if (round > 0) {
        raws.push_back(took);
        stats.push_back(statSeconds);
      }
    }
  }
  const double call = Median(calls), raw = Median(raws);
  std::printf("GetZEN_ItemRevisionDownloadURLs, %d released revisions, JSON through Apache: %.2f ms (median of %d)\n",
              cRevisions, call * 1000, rounds);
  std::printf("the same rows with the bare Firebird client plus %d stat() of the zips:    %.2f ms (median of %d)\n",
              cRevisions, raw * 1000, rounds);
  std::printf("  of which the stat() calls:                                                %.2f ms\n",
              Median(stats) * 1000);
  bench::HoldRatio("download URLs through Apache / bare client", bench::RatioOf(call, raw), 5);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Run(argc > 1 ? std::max(1, std::atoi(argv[1])) : quarn::bench::Sized(7, 1));
  } catch (const std::exception& E) {
    std::cerr << "download_urls_http_bench: " << E.what() << "\n";
    return 1;
  }
  return quarn::bench::RatioExitCode();
}
