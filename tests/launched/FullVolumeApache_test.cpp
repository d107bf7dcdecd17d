// A full data volume: the launched server with its data folder on a small volume of its own
// (a tmpfs mounted for the test, which needs root), filled up while several clients add
// folders. The web server's child lives through it (the engine's lock files, which it maps,
// lie in a runtime folder the full volume does not reach), every add that fails says that
// the data volume is full, and once space is freed the store holds exactly the adds that
// were answered with success, and takes new ones. Also a volume whose free space comes and
// goes under clients of every kind of call, and a child whose database engine stays wedged
// after such a fault: it leaves, and the web server's fresh child takes over. The same on a
// copy-on-write volume (btrfs), where even an overwrite takes new space unless the store is
// written in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/pvx_json.h"
#include "base/VolumeFull.h"
#include "data/SystemConnectorsIBO.h"
#include "data/zen_DataSource.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ClientZip.h"
#include "tests/support/HeldIsql.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/SmallDataVolume.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::Answer;
using test_support::Records;
using test_support::Succeeded;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using test_support::TServerOnSmallVolume;
using test_support::TVolumeKind;

using namespace test_support::shipped;

// The mixed copy-on-write volume of the test below: room for the store as the first start
// makes it, the room it keeps ahead of its file, its reserve and the logs.
constexpr const char* cMixedVolumeSize = "64m";

std::string AddFolderBody(const std::string& AHRID) {
  return "{\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderTypeGUID\":\"" + std::string(cGenericFolderType) + "\"}]}";
}

// A call's worth of folders, ACount of them named after APrefix.
std::string FolderBatchBody(const std::string& APrefix, int ACount) {
  std::string records;
  for (int k = 0; k < ACount; ++k)
    records += std::string(k ? "," : "") + "{\"HRID\":\"" + APrefix + "-" + std::to_string(k) +
               "\",\"FolderTypeGUID\":\"" + std::string(cGenericFolderType) + "\"}";
  return "{\"Records\":[" + records + "]}";
}

// A server's diagnostics cut to their start (the launcher's report) and their end (what the
// application and the web server logged last), where a fault shows.
std::string Shortened(const std::string& ADiagnostics) {
  constexpr size_t cHead = 3000, cTail = 17000;
  if (ADiagnostics.size() <= cHead + cTail) return ADiagnostics;
  return ADiagnostics.substr(0, cHead) + "\n[...]\n" + ADiagnostics.substr(ADiagnostics.size() - cTail);
}

// The answer's first failure text ("" for success).
std::string FailureText(const THttpAnswer& AAnswer) {
  std::unique_ptr<TJSONObject> got = Answer(AAnswer);
  if (Succeeded(*got)) return {};
  const std::string text = JSON::Stringify(*got);
  return text.empty() ? AAnswer.Head + "\n" + AAnswer.Body : text;
}

// On a full volume: adds batches of folders until one is refused with the full volume's
// sentence, which uses up the room the store keeps ahead of its file. Whether one was.
bool AddUntilTheVolumeRefuses(const TLaunchedServer& AServer, const std::string& APrefix) {
  for (int i = 0; i < 2000; ++i) {
    const THttpAnswer a = AServer.Json("AddZEN_Folders", FolderBatchBody(APrefix + std::to_string(i), 20));
    if (a.Status == 200 && FailureText(a).find(cDataVolumeFullMessage) != std::string::npos) return true;
  }
  return false;
}

TEST(FullVolumeApacheTest, TheChildLivesThroughAFullDataVolumeAndTheStoreKeepsWhatWasAnswered) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  QUARN_REQUIRE_REAL_PART(::geteuid() == 0) << "mounting a volume of its own needs root";
  TServerOnSmallVolume volume("48m");
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << "cannot mount a tmpfs: " << volume.MountError;
  TLaunchedServer& server = volume.Server;
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  // The engine's lock files are not on the data volume.
  const std::string lock = fs::read_symlink(server.Data + "/firebird/lock").string();
  EXPECT_FALSE(lock.starts_with(server.Data + "/")) << lock;

  ASSERT_EQ(FailureText(server.Json("AddZEN_Folders", AddFolderBody("FV-before"))), "");
  const pid_t child = test_support::ApacheChild(server.Launcher);
  ASSERT_GT(child, 0);

  ASSERT_GT(volume.Fill(), 0u);
  // The store uses up the room it keeps ahead of its file first.
  ASSERT_TRUE(AddUntilTheVolumeRefuses(server, "FU-1-")) << Shortened(server.Diagnostics());
  // Eight clients add until the engine has used up what it had free in its file, and on: each
  // until it has met a few refused adds of its own.
  std::atomic<int> next{0}, succeeded{0}, failed{0};
  std::mutex lockTexts;
  std::vector<std::string> otherFailures;
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&] {
      for (int i = 0, refused = 0; i < 2000 && refused < 5; ++i) {
        const std::string hrid = "FV-" + std::to_string(next++);
        const THttpAnswer a = server.Json("AddZEN_Folders", AddFolderBody(hrid));
        const std::string failure = a.Status == 200 ? FailureText(a) : a.Head + "\n" + a.Body;
        if (failure.empty()) {
          ++succeeded;
          continue;
        }
        ++failed;
        ++refused;
        if (failure.find(cDataVolumeFullMessage) == std::string::npos) {
          std::lock_guard<std::mutex> guard(lockTexts);
          if (otherFailures.size() < 5) otherFailures.push_back(hrid + ": " + failure);
        }
      }
    });
  for (std::thread& t : clients) t.join();

  EXPECT_GT(failed.load(), 0) << "the volume never filled (" << succeeded.load() << " adds)";
  EXPECT_TRUE(otherFailures.empty()) << otherFailures.front();
  // The same child answered throughout.
  EXPECT_EQ(test_support::ApacheChild(server.Launcher), child) << server.Diagnostics();

  // Space freed: new adds succeed, and the store holds what was answered with success.
  volume.Free();
  ASSERT_EQ(FailureText(server.Json("AddZEN_Folders", AddFolderBody("FV-after"))), "") << server.Diagnostics();
  int stored = 0;
  std::string cursor;
  for (int page = 0; page < 100; ++page) {
    std::unique_ptr<TJSONObject> got = Answer(server.Json(
        "GetZEN_Folders", "{\"Filter\":\"HRID LIKE 'FV-%'\",\"InputCursor\":\"" + cursor + "\"}"));
    ASSERT_TRUE(Succeeded(*got)) << JSON::Stringify(*got);
    stored += Records(*got).Count();
    if (JSONObjectToBoolean(test_support::MethodResult(*got), "MoreDataAvailable") != 1) break;
    cursor = JSONObjectToString(test_support::MethodResult(*got), "OutputCursor");
  }
  EXPECT_EQ(stored, succeeded.load() + 2);
  EXPECT_EQ(test_support::ApacheChild(server.Launcher), child);
}


// The first GUID of each edit result of an answer.
std::vector<std::string> ResultGUIDs(const THttpAnswer& AAnswer) {
  std::vector<std::string> guids;
  std::unique_ptr<TJSONObject> got = JSON::Parse(AAnswer.Body);
  if (!got) return guids;
  const TJSONValue* results = test_support::MethodResult(*got).Field("Results");
  if (!results || results->Kind() != TJSONKind::jsList) return guids;
  for (int i = 0; i < results->AsList().Count(); ++i) {
    const TJSONValue* r = results->AsList().Child(i);
    if (r->Kind() == TJSONKind::jsObject && JSONObjectToBoolean(r->AsObject(), "Success") == 1)
      guids.push_back(JSONObjectToString(r->AsObject(), "GUID"));
  }
  return guids;
}

// A JSON web method's answer, waited for at most ASeconds (no answer: status 0).
THttpAnswer JsonWithin(const TLaunchedServer& AServer, const std::string& AMethod, const std::string& ABody,
                       int ASeconds) {
  return test_support::SendLoopback(
      AServer.Port, "POST /quarn/?cls=json&jsonmethod=" + AMethod + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(AServer.Port) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(ABody.size()) + "\r\nConnection: close\r\n\r\n" + ABody,
      ASeconds);
}

// The answers a request may get while the data volume fails under it: success, or one of
// the fault's own sentences.
bool IsFaultAnswer(std::string AFailure) {
  // A JSON answer writes every "/" as "\/" ("input\/output error").
  for (size_t at = AFailure.find("\\/"); at != std::string::npos; at = AFailure.find("\\/", at)) AFailure.erase(at, 1);
  for (std::string_view expected : {cDataVolumeFullMessage, cDataVolumeIOErrorMessage, cDatabaseUnavailableMessage,
                                    cDatabaseDeadlockMessage})
    if (AFailure.find(expected) != std::string::npos) return true;
  return false;
}

// The free space of the data volume flips between none and a little while eight clients add,
// read, link, move and delete; then space is freed. Every request is answered (each client
// waits a bounded time for each), and once space is freed the reads and adds that a wedged
// engine used to stop answering answer normally again, within a bounded number of tries.
TEST(FullVolumeApacheTest, AVolumeWhoseSpaceComesAndGoesLeavesTheStoreServing) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  QUARN_REQUIRE_REAL_PART(::geteuid() == 0) << "mounting a volume of its own needs root";
  TServerOnSmallVolume volume("56m");
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << "cannot mount a tmpfs: " << volume.MountError;
  TLaunchedServer& server = volume.Server;
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  const THttpAnswer home = server.Json("AddZEN_Folders", AddFolderBody("FF-home"));
  ASSERT_EQ(FailureText(home), "");
  const std::string homeFolder = ResultGUIDs(home).at(0);

  ASSERT_GT(volume.Fill(), 0u);
  // The store uses up the room it keeps ahead of its file first.
  ASSERT_TRUE(AddUntilTheVolumeRefuses(server, "FU-2-")) << Shortened(server.Diagnostics());

  // A child whose engine stays wedged leaves, and the requests it held lose their connection
  // at once: cut off, not left waiting (only a child that left may cut any off, see below).
  const pid_t firstChild = test_support::ApacheChild(server.Launcher);
  const auto call = [&](const std::string& AMethod, const std::string& ABody) {
    const auto sent = std::chrono::steady_clock::now();
    THttpAnswer a = JsonWithin(server, AMethod, ABody, 90);
    if (a.Status == 0 && std::chrono::steady_clock::now() - sent < std::chrono::seconds(88)) a.Head = "(cut off)";
    return a;
  };
  std::atomic<int> answered{0}, unanswered{0}, faults{0}, cut{0}, stored{0};
  std::mutex lockTexts;
  std::vector<std::string> unexpected, lost;
  const auto note = [&](const std::string& AMethod, const THttpAnswer& AAnswer) {
    if (AAnswer.Status == 0 && AAnswer.Head == "(cut off)") {
      ++cut;
      return;
    }
    if (AAnswer.Status == 0) {
      ++unanswered;
      std::lock_guard<std::mutex> guard(lockTexts);
      lost.push_back(AMethod);
      return;
    }
    ++answered;
    const std::string failure = AAnswer.Status == 200 ? FailureText(AAnswer) : AAnswer.Head + "\n" + AAnswer.Body;
    if (failure.empty()) {
      if (AMethod.starts_with("Add")) ++stored;
      return;
    }
    // A folder that got items meanwhile is refused for its own reason.
    if (failure.find("Cannot delete folder. It contains items.") != std::string::npos) return;
    ++faults;
    if (IsFaultAnswer(failure)) return;
    std::lock_guard<std::mutex> guard(lockTexts);
    if (unexpected.size() < 5) unexpected.push_back(AMethod + ": " + failure.substr(0, 600));
  };
  // Some space is freed, then taken again, in steps that the clients' own calls move on, not
  // the clock: 128 KiB (less than the store takes at once as room ahead of its file, so that
  // its writes stay refused) until a write is refused; filled until a write is refused; 1 MiB
  // until an add is stored; filled until a write is refused; four times over. A step whose sign
  // does not come moves on after a fixed number of answered calls (and the test then fails
  // on what it missed). The clients go on until the last step is over.
  std::atomic<bool> stop{false}, flipped{false};
  const auto calls = [&] { return answered.load() + cut.load() + unanswered.load(); };
  std::thread flipper([&] {
    constexpr int cFlips = 16, cCallsAStep = 3000;
    for (int flip = 0; flip < cFlips && !stop; ++flip) {
      const int faultsBefore = faults, storedBefore = stored, callsBefore = calls();
      if (flip % 2 == 0) {
        const uintmax_t give = flip % 4 == 0 ? (128u << 10) : (1u << 20);
        std::error_code ec;
        const uintmax_t size = fs::file_size(volume.FillerFile(), ec);
        if (!ec) fs::resize_file(volume.FillerFile(), size > give ? size - give : 0, ec);
      } else {
        volume.Fill();
      }
      const bool untilStored = flip % 4 == 2;
      while (!stop && calls() - callsBefore < cCallsAStep &&
             !(untilStored ? stored > storedBefore : faults > faultsBefore))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    flipped = true;
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      std::vector<std::string> folders = {homeFolder}, items, revisions;
      // A request left unanswered fails the test: the clients stop there.
      for (int i = 0; i < 100000 && !flipped && unanswered == 0; ++i) {
        const std::string tag = "FF-" + std::to_string(c) + "-" + std::to_string(i);
        switch (i % 7) {
          case 0: {
            std::string records;
            for (int k = 0; k < 3; ++k)
              records += std::string(k ? "," : "") + "{\"HRID\":\"" + tag + "-" + std::to_string(k) +
                         "\",\"FolderTypeGUID\":\"" + cGenericFolderType + "\"}";
            const THttpAnswer a = call("AddZEN_Folders", "{\"Records\":[" + records + "]}");
            note("AddZEN_Folders", a);
            for (const std::string& g : ResultGUIDs(a)) folders.push_back(g);
            break;
          }
          case 1: {
            std::string records;
            for (int k = 0; k < 3; ++k)
              records += std::string(k ? "," : "") + "{\"HRID\":\"" + tag + "-" + std::to_string(k) +
                         "\",\"FolderGUID\":\"" + folders.back() + "\",\"ContentTypeGUID\":\"" + cComponentType +
                         "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" +
                         cNumericScheme + "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}";
            const THttpAnswer a = call("AddZEN_Items", "{\"Records\":[" + records + "]}");
            note("AddZEN_Items", a);
            for (const std::string& g : ResultGUIDs(a)) items.push_back(g);
            break;
          }
          case 2: {
            const std::string filter = items.empty() ? "" : "ItemGUID = '" + items.back() + "'";
            const THttpAnswer a = call("GetZEN_ItemRevisions", "{\"Filter\":\"" + filter + "\"}");
            note("GetZEN_ItemRevisions", a);
            if (std::unique_ptr<TJSONObject> got = JSON::Parse(a.Body))
              for (int k = 0; k < Records(*got).Count() && k < 4; ++k) {
                // Each revision once: a link of a revision to itself is refused.
                const std::string revision = test_support::Field(Records(*got), k, "GUID");
                if (std::find(revisions.begin(), revisions.end(), revision) == revisions.end())
                  revisions.push_back(revision);
              }
            break;
          }
          case 3:
            note("GetZEN_ItemCount", call("GetZEN_ItemCount", "{\"Filter\":\"\"}"));
            note("GetZEN_ItemRevisionCount", call("GetZEN_ItemRevisionCount", "{\"Filter\":\"\"}"));
            break;
          case 4:
            if (revisions.size() >= 2)
              note("AddZEN_ItemRevisionLinks",
                   call("AddZEN_ItemRevisionLinks", "{\"Records\":[{\"HRID\":\"" + tag + "\",\"ParentItemRevisionGUID\":\"" +
                                                        revisions[revisions.size() - 2] +
                                                        "\",\"ChildItemRevisionGUID\":\"" + revisions.back() + "\"}]}"));
            break;
          case 5:
            if (!items.empty() && folders.size() >= 2)
              note("MoveZEN_Items", call("MoveZEN_Items", "{\"Records\":[{\"GUID\":\"" + items.back() +
                                                              "\",\"FolderGUID\":\"" + folders[folders.size() - 2] +
                                                              "\"}]}"));
            break;
          case 6:
            // Never the shared home folder, which the other clients' items may be added to.
            if (folders.size() >= 4) {
              // A folder of the last batch, which holds nothing.
              note("DeleteZEN_Folders", call("DeleteZEN_Folders", "{\"GUIDList\":[\"" + folders[folders.size() - 3] + "\"]}"));
              folders.erase(folders.end() - 3);
            }
            note("GetZEN_Folders", call("GetZEN_Folders", "{\"Filter\":\"HRID LIKE 'FF-" + std::to_string(c) + "-%'\"}"));
            break;
        }
      }
    });
  for (std::thread& t : clients) t.join();
  stop = true;
  flipper.join();

  EXPECT_EQ(unanswered.load(), 0) << "of " << answered.load() << " answered; first: " << (lost.empty() ? "" : lost[0])
                                  << "\n" << Shortened(server.Diagnostics());
  if (cut.load() > 0) {
    EXPECT_NE(test_support::ApacheChild(server.Launcher), firstChild)
        << cut.load() << " requests lost their connection, but the child did not leave";
  }
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_GT(faults.load(), 0) << "the volume never failed a write (" << answered.load() << " answers, "
                               << stored.load() << " adds stored)";

  // Space freed: the reads and an add answer normally within a bounded number of tries (a
  // fresh child may be taking over meanwhile).
  volume.Free();
  const std::pair<const char*, std::string> reads[] = {
      {"GetZEN_ItemRevisions", "{\"Filter\":\"\"}"},
      {"GetZEN_ItemCount", "{\"Filter\":\"\"}"},
      {"GetZEN_ItemRevisionCount", "{\"Filter\":\"\"}"},
      {"GetZEN_Folders", "{\"Filter\":\"HRID LIKE 'FF-%'\"}"},
      {"AddZEN_Folders", AddFolderBody("FF-after")},
  };
  for (const auto& [method, body] : reads) {
    std::string failure = "never answered";
    for (int attempt = 0; attempt < 30 && !failure.empty(); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      const THttpAnswer a = call(method, body);
      failure = a.Status == 200 ? FailureText(a) : a.Status == 0 ? "no answer" : a.Head + "\n" + a.Body;
    }
    EXPECT_EQ(failure, "") << method << "\n" << Shortened(server.Diagnostics());
  }
}


// A new store (whose sweeper sums and collects the kept row counts every few seconds while
// rows are added) on a volume whose free space flips between none and a few MiB under eight
// clients that add folders and items and count and read them: the full volume arrives
// while the counts are being collected. Every request is answered within the bound the
// engine-call watch keeps (a call waiting inside the engine past it is cancelled, and a child
// whose cancelled call does not end leaves), and once space is freed the counts, the reads
// and an add answer again within a bounded number of tries.
TEST(FullVolumeApacheTest, AFullVolumeDuringTheRowCountCollectionLeavesTheStoreServing) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  QUARN_REQUIRE_REAL_PART(::geteuid() == 0) << "mounting a volume of its own needs root";
  TServerOnSmallVolume volume("256m");
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << "cannot mount a tmpfs: " << volume.MountError;
  TLaunchedServer& server = volume.Server;
  // The store as the server makes it (its pages written through to the disk), not the tests'.
  std::error_code ec;
  fs::copy_file(std::string(QUARN_SERVER_ROOT) + "/_QuarnResources/Private/FirebirdDbTemplate.fdb",
                server.Root + "/_QuarnResources/Private/FirebirdDbTemplate.fdb", fs::copy_options::overwrite_existing,
                ec);
  ASSERT_FALSE(ec) << ec.message();
  ::chmod((server.Root + "/_QuarnResources/Private/FirebirdDbTemplate.fdb").c_str(), 0644);
  // The web server's threads as the launcher has them by default.
  server.ExtraArguments = {"--threads", "500"};
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  const THttpAnswer home = server.Json("AddZEN_Folders", AddFolderBody("FC-home"));
  ASSERT_EQ(FailureText(home), "");
  const std::string homeFolder = ResultGUIDs(home).at(0);
  const pid_t firstChild = test_support::ApacheChild(server.Launcher);
  test_support::TempDir zips;

  std::atomic<bool> stop{false};
  // The free space steps through none and up to 4 MiB every few seconds.
  std::thread flipper([&] {
    const uint64_t steps[] = {0, 256u << 10, 1u << 20, 0, 2u << 20, 512u << 10, 4u << 20};
    for (int k = 0; !stop; ++k) {
      volume.Free();
      volume.Fill();
      if (steps[k % 7] > 0) volume.Leave(steps[k % 7]);
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // The longest a request may wait: the engine-call watch's bound for a call of the
  // launched store (its lock timeout is the default), its grace, a fresh child's start and
  // a margin; a client that waited that long had no answer.
  const int bound = cEngineWaitSeconds + cDefaultLockTimeout + cEngineCancelSeconds + 30;
  // A request the leaving child cuts off ends without an answer too, but at once: only one
  // that waited out the whole bound had none.
  std::atomic<int> answered{0}, cut{0}, unanswered{0};
  std::mutex lockTexts;
  std::vector<std::string> lost;
  const auto noted = [&](const std::string& AMethod, std::chrono::steady_clock::time_point ASent,
                         const THttpAnswer& AAnswer) {
    if (AAnswer.Status != 0) {
      ++answered;
    } else if (std::chrono::steady_clock::now() - ASent < std::chrono::seconds(bound - 2)) {
      ++cut;
    } else {
      ++unanswered;
      std::lock_guard<std::mutex> guard(lockTexts);
      lost.push_back(AMethod);
    }
    return AAnswer;
  };
  const auto call = [&](const std::string& AMethod, const std::string& ABody) {
    const auto sent = std::chrono::steady_clock::now();
    return noted(AMethod, sent, JsonWithin(server, AMethod, ABody, bound));
  };
  const auto itemRecord = [&](const std::string& AHRID) {
    return "{\"HRID\":\"" + AHRID + "\",\"FolderGUID\":\"" + homeFolder + "\",\"ContentTypeGUID\":\"" +
           cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" +
           cNumericScheme + "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}";
  };
  // Eight clients, as a busy site's: batches of folders, batches of items with a first
  // revision, and items released each with a file of 5 to 60 KiB.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(75);
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < until; ++i) {
        const std::string tag = "FC-" + std::to_string(c) + "-" + std::to_string(i);
        const int kind = (i * 7 + c * 3) % 10;
        if (kind < 3) {
          std::string records;
          for (int k = 0; k < 200; ++k)
            records += std::string(k ? "," : "") + "{\"HRID\":\"" + tag + "-" + std::to_string(k) +
                       "\",\"FolderTypeGUID\":\"" + cGenericFolderType + "\",\"ParentFolderGUID\":\"" + homeFolder +
                       "\"}";
          call("AddZEN_Folders", "{\"Records\":[" + records + "]}");
        } else if (kind < 7) {
          std::string records;
          for (int k = 0; k < 1 + (i * 13 + c) % 50; ++k)
            records += std::string(k ? "," : "") + itemRecord(tag + "-" + std::to_string(k));
          call("AddZEN_Items", "{\"Records\":[" + records + "]}");
        } else {
          const std::vector<std::string> added =
              ResultGUIDs(call("AddZEN_Items", "{\"Records\":[" + itemRecord(tag) + "]}"));
          if (added.empty()) continue;
          std::unique_ptr<TJSONObject> revisions = JSON::Parse(
              call("GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = '" + added[0] + "'\"}").Body);
          if (!revisions || Records(*revisions).Count() == 0) continue;
          const std::string revision = test_support::Field(Records(*revisions), 0, "GUID");
          const std::string xml =
              "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" + revision +
              "</ItemRevisionGUID><UpdateItemRevision><ZEN_ItemRevision><GUID>" + revision +
              "</GUID><LifeCycleStateGUID>5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B03</LifeCycleStateGUID>"
              "</ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n";
          std::string file(static_cast<size_t>(5 + (i * 31 + c) % 56) << 10, '\0');
          for (size_t b = 0; b < file.size(); ++b) file[b] = static_cast<char>((b * 2654435761u + i) >> 13);
          const std::string zip = test_support::ClientZip(zips, {{"Release.xml", xml}, {"Files/Docs/a.bin", file}});
          const auto sent = std::chrono::steady_clock::now();
          noted("ReleaseItemRevision", sent,
                test_support::SendLoopback(
                    server.Port, "POST /quarn/ReleaseItemRevision HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(server.Port) +
                                     "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                     std::to_string(zip.size()) + "\r\nConnection: close\r\n\r\n" + zip,
                    bound));
        }
      }
    });
  for (std::thread& t : clients) t.join();
  stop = true;
  flipper.join();
  volume.Free();

  EXPECT_EQ(unanswered.load(), 0) << "of " << answered.load() << " answered (" << cut.load() << " cut off); first: "
                                  << (lost.empty() ? "" : lost[0]) << "\n" << Shortened(server.Diagnostics());
  // Only a child that left cuts requests off.
  if (cut.load() > 0) {
    EXPECT_NE(test_support::ApacheChild(server.Launcher), firstChild)
        << cut.load() << " requests lost their connection, but the child did not leave";
  }
  // Space freed: the counts, the reads and an add answer normally within a bounded number of
  // tries (a fresh child may be taking over meanwhile).
  const std::pair<const char*, std::string> reads[] = {
      {"GetZEN_ItemRevisionCount", "{\"Filter\":\"\"}"},
      {"GetZEN_ItemCount", "{\"Filter\":\"\"}"},
      {"GetZEN_ItemRevisions", "{\"Filter\":\"HRID = 'nothing'\"}"},
      {"GetZEN_Folders", "{\"Filter\":\"HRID = 'nothing'\"}"},
      {"AddZEN_Folders", AddFolderBody("FC-after")},
  };
  for (const auto& [method, body] : reads) {
    std::string failure = "never answered";
    for (int attempt = 0; attempt < 10 && !failure.empty(); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
      const THttpAnswer a = JsonWithin(server, method, body, bound);
      failure = a.Status == 200 ? FailureText(a) : a.Status == 0 ? "no answer" : a.Head + "\n" + a.Body;
    }
    EXPECT_EQ(failure, "") << method << "\n" << Shortened(server.Diagnostics());
  }
}

// The engine of the web server's child wedged on purpose: another process on the store (the
// system's Firebird tool, as the child's account, on its Firebird root and lock folder)
// changes the row the engine's probe reads and is stopped while it holds its page. An add that
// meets the full volume has the engine probed; the probe gets no answer, and the
// child leaves, saying why in the log, so that the web server starts a fresh one, which
// answers once the stopped process is gone and space is freed.
TEST(FullVolumeApacheTest, AChildWhoseEngineStaysWedgedLeavesAndAFreshOneTakesOver) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  QUARN_REQUIRE_REAL_PART(::geteuid() == 0) << "mounting a volume of its own needs root";
  QUARN_REQUIRE_REAL_PART(fs::exists(test_support::cFirebirdIsql)) << "no " << test_support::cFirebirdIsql;
  TServerOnSmallVolume volume("48m");
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << "cannot mount a tmpfs: " << volume.MountError;
  TLaunchedServer& server = volume.Server;
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  ASSERT_EQ(FailureText(server.Json("AddZEN_Folders", AddFolderBody("FW-before"))), "");
  const pid_t child = test_support::ApacheChild(server.Launcher);
  ASSERT_GT(child, 0);
  const std::string store = server.StoreFile();
  ASSERT_FALSE(store.empty()) << server.Settings();

  // The tool attaches first; it changes the row only once the fault is met, since a request
  // may read that row too.
  test_support::THeldIsql held(
      {test_support::cFirebirdIsql, "-q", "-user", "SYSDBA", store},
      {"PATH=/usr/bin:/bin", "FIREBIRD=" + server.Data + "/firebird", "FIREBIRD_LOCK=" + server.Data + "/firebird/lock"},
      "nobody", "");
  ASSERT_TRUE(held.Ready) << held.Output;
  // Adds on a full volume until one meets it.
  ASSERT_GT(volume.Fill(), 0u);
  ASSERT_TRUE(AddUntilTheVolumeRefuses(server, "FW-")) << Shortened(server.Diagnostics());
  // Well within the probe's delay after the fault.
  ASSERT_TRUE(held.Run("COMMENT ON DATABASE IS 'held';\n")) << held.Output;
  ASSERT_TRUE(held.Freeze()) << held.Output;
  // Space for the log; the engine stays wedged.
  volume.Free();
  // The probe follows the fault, and the child leaves when it has no answer: looked for in
  // steps of a second, at most twice as long as that takes.
  bool left = false;
  for (int i = 0; i < 2 * (cEngineProbeDelaySeconds + cEngineWedgeSeconds) && !left; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    left = ::kill(child, 0) != 0 || test_support::ApacheChild(server.Launcher) != child;
  }
  EXPECT_TRUE(left) << server.Diagnostics();
  EXPECT_NE(server.AppLogs().find("This process leaves so that a fresh one takes over: the database engine"),
            std::string::npos)
      << server.Diagnostics();

  // The stopped process gone, a fresh child answers.
  held.Kill();
  std::string failure = "never answered";
  for (int attempt = 0; attempt < 120 && !failure.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    const THttpAnswer a = JsonWithin(server, "AddZEN_Folders", AddFolderBody("FW-after"), 30);
    failure = a.Status == 200 ? FailureText(a) : a.Status == 0 ? "no answer" : a.Head + "\n" + a.Body;
  }
  EXPECT_EQ(failure, "") << server.Diagnostics();
  const pid_t fresh = test_support::ApacheChild(server.Launcher);
  EXPECT_GT(fresh, 0);
  EXPECT_NE(fresh, child);
}

// What a full volume left the engine doing during the row-count collection, made at will:
// another process on the store (the system's Firebird tool, as the child's account) writes a
// delta of the kept counts while the volume is full and is stopped while it holds that page.
// The sweeper's collection and every count then wait inside the engine for good, while a read
// of one row on a fresh attachment (the probe after a fault) still answers. The child's own
// waiting calls are what make it leave, saying why in the log; once the stopped process is
// gone and space is freed, a fresh child counts again.
TEST(FullVolumeApacheTest, ACountWaitingForGoodAfterAFullVolumeMakesTheChildLeave) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  QUARN_REQUIRE_REAL_PART(::geteuid() == 0) << "mounting a volume of its own needs root";
  QUARN_REQUIRE_REAL_PART(fs::exists(test_support::cFirebirdIsql)) << "no " << test_support::cFirebirdIsql;
  TServerOnSmallVolume volume("64m");
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << "cannot mount a tmpfs: " << volume.MountError;
  TLaunchedServer& server = volume.Server;
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  const THttpAnswer home = server.Json("AddZEN_Folders", AddFolderBody("FK-home"));
  ASSERT_EQ(FailureText(home), "");
  const std::string homeFolder = ResultGUIDs(home).at(0);
  // Enough items for the sweeper to sum the counts and collect after it.
  for (int batch = 0; batch < 24; ++batch) {
    std::string records;
    for (int k = 0; k < 50; ++k)
      records += std::string(k ? "," : "") + "{\"HRID\":\"FK-" + std::to_string(batch) + "-" + std::to_string(k) +
                 "\",\"FolderGUID\":\"" + homeFolder + "\",\"ContentTypeGUID\":\"" + cComponentType +
                 "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" +
                 cNumericScheme + "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}";
    ASSERT_EQ(FailureText(server.Json("AddZEN_Items", "{\"Records\":[" + records + "]}")), "");
  }
  ASSERT_EQ(FailureText(server.Json("GetZEN_ItemRevisionCount", "{\"Filter\":\"\"}")), "");
  const pid_t child = test_support::ApacheChild(server.Launcher);
  ASSERT_GT(child, 0);
  const std::string store = server.StoreFile();
  ASSERT_FALSE(store.empty()) << server.Settings();
  test_support::THeldIsql held(
      {test_support::cFirebirdIsql, "-q", "-user", "SYSDBA", store},
      {"PATH=/usr/bin:/bin", "FIREBIRD=" + server.Data + "/firebird", "FIREBIRD_LOCK=" + server.Data + "/firebird/lock"},
      "nobody", "");
  ASSERT_TRUE(held.Ready) << held.Output;

  // The volume fills; an add meets it; the tool writes a delta and is stopped holding its page.
  ASSERT_GT(volume.Fill(), 0u);
  ASSERT_TRUE(AddUntilTheVolumeRefuses(server, "FK-")) << Shortened(server.Diagnostics());
  ASSERT_TRUE(held.Run("INSERT INTO ZEN_RowCountDelta (TableName, Delta) VALUES ('ZEN_ItemRevision', 0);\n"))
      << held.Output;
  // Another attachment of the tool's takes back what every attachment and transaction needs
  // (the page their starts write), so that only what the counts read stays held.
  {
    test_support::THeldIsql other(
        {test_support::cFirebirdIsql, "-q", "-user", "SYSDBA", store},
        {"PATH=/usr/bin:/bin", "FIREBIRD=" + server.Data + "/firebird", "FIREBIRD_LOCK=" + server.Data + "/firebird/lock"},
        "nobody", "SELECT COUNT(*) FROM RDB$DATABASE;\n");
    ASSERT_TRUE(other.Ready) << other.Output;
  }
  ASSERT_TRUE(held.Freeze()) << held.Output;
  // A read that reads no counts still answers: the engine is wedged for the counts alone.
  ASSERT_EQ(FailureText(JsonWithin(server, "GetZEN_Folders", "{\"Filter\":\"HRID = 'FK-home'\"}", 30)), "")
      << Shortened(server.Diagnostics());
  // Space for the log; the engine keeps the counts waiting.
  volume.Free();

  // A count is sent; it waits, and the child leaves within the watch's bound (looked for in
  // steps of a second, at most twice as long).
  const int bound = cEngineWaitSeconds + cDefaultLockTimeout + cEngineCancelSeconds;
  std::thread counter([&] { JsonWithin(server, "GetZEN_ItemRevisionCount", "{\"Filter\":\"\"}", 2 * bound); });
  bool left = false;
  for (int i = 0; i < 2 * bound && !left; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    left = ::kill(child, 0) != 0 || test_support::ApacheChild(server.Launcher) != child;
  }
  counter.join();
  EXPECT_TRUE(left) << Shortened(server.Diagnostics());
  EXPECT_NE(server.AppLogs().find("This process leaves so that a fresh one takes over: the database engine has kept a "
                                  "call waiting"),
            std::string::npos)
      << Shortened(server.Diagnostics());

  // The stopped process gone, a fresh child counts.
  held.Kill();
  std::string failure = "never answered";
  for (int attempt = 0; attempt < 60 && !failure.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    const THttpAnswer a = JsonWithin(server, "GetZEN_ItemRevisionCount", "{\"Filter\":\"\"}", 30);
    failure = a.Status == 200 ? FailureText(a) : a.Status == 0 ? "no answer" : a.Head + "\n" + a.Body;
  }
  EXPECT_EQ(failure, "") << Shortened(server.Diagnostics());
  EXPECT_NE(test_support::ApacheChild(server.Launcher), child);
}

// Whether the file or folder has the in-place mark of its volume (no copy-on-write).
bool WrittenInPlace(const std::string& APath) {
  const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  int flags = 0;
  const bool read = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  return read && (flags & FS_NOCOW_FL) != 0;
}

// Every folder whose name starts with APrefix, read page by page; -1 when a read fails (the
// failure in AFailure).
int CountFolders(const TLaunchedServer& AServer, const std::string& APrefix, std::string& AFailure) {
  int stored = 0;
  std::string cursor;
  for (int page = 0; page < 200; ++page) {
    std::unique_ptr<TJSONObject> got = Answer(AServer.Json(
        "GetZEN_Folders", "{\"Filter\":\"HRID LIKE '" + APrefix + "%'\",\"InputCursor\":\"" + cursor + "\"}"));
    if (!Succeeded(*got)) {
      AFailure = JSON::Stringify(*got);
      return -1;
    }
    stored += Records(*got).Count();
    if (JSONObjectToBoolean(test_support::MethodResult(*got), "MoreDataAvailable") != 1) break;
    cursor = JSONObjectToString(test_support::MethodResult(*got), "OutputCursor");
  }
  return stored;
}

// The data folder on a copy-on-write volume (a btrfs image on a loop device), held full while
// four clients add, in two rounds with space freed between (a store on such a volume that was
// not written in place met "I/O error during write" at its first read after the volume filled,
// and its next child could not start). The store's folder and file are
// written in place, so that the engine's writes into pages it has stored need no new space
// (the volume is slow to give them while it is full, but gives them): every add is stored or
// refused with the full volume's sentence, the same child answers throughout, and the store
// holds exactly what was answered with success, read by this child and, after a new start, by
// a fresh process.
TEST(FullVolumeApacheTest, AFullCopyOnWriteVolumeLeavesTheStoreWholeAndTheChildServing) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  QUARN_REQUIRE_REAL_PART(::geteuid() == 0) << "mounting a volume of its own needs root";
  TServerOnSmallVolume volume("192m", TVolumeKind::CopyOnWrite);
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << "cannot mount a btrfs image: " << volume.MountError;
  TLaunchedServer& server = volume.Server;
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  ASSERT_EQ(FailureText(server.Json("AddZEN_Folders", AddFolderBody("CW-before"))), "");
  const std::string store = server.StoreFile();
  ASSERT_FALSE(store.empty()) << server.Settings();
  EXPECT_TRUE(WrittenInPlace(fs::path(store).parent_path().string())) << store;
  EXPECT_TRUE(WrittenInPlace(store)) << store;
  const pid_t child = test_support::ApacheChild(server.Launcher);
  ASSERT_GT(child, 0);

  std::atomic<int> next{0}, succeeded{0};
  std::mutex lockTexts;
  std::vector<std::string> otherFailures;
  for (int round = 0; round < 2; ++round) {
    // Full: the engine's writes into the pages it has stored, and into the room kept ahead of
    // its file, meet a volume without a free block.
    ASSERT_GT(volume.Fill(), 0u);
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&] {
        for (int i = 0; i < 15; ++i) {
          const std::string hrid = "CW-" + std::to_string(next++);
          const THttpAnswer a = server.Json("AddZEN_Folders", AddFolderBody(hrid));
          const std::string failure = a.Status == 200 ? FailureText(a) : a.Head + "\n" + a.Body;
          if (failure.empty()) {
            ++succeeded;
            continue;
          }
          if (failure.find(cDataVolumeFullMessage) == std::string::npos) {
            std::lock_guard<std::mutex> guard(lockTexts);
            if (otherFailures.size() < 5) otherFailures.push_back(hrid + ": " + failure.substr(0, 600));
          }
        }
      });
    for (std::thread& t : clients) t.join();
    volume.Free();
    const THttpAnswer after = server.Json("AddZEN_Folders", AddFolderBody("CW-after-" + std::to_string(round)));
    ASSERT_EQ(after.Status == 200 ? FailureText(after) : after.Head + "\n" + after.Body, "")
        << Shortened(server.Diagnostics());
  }
  EXPECT_TRUE(otherFailures.empty()) << otherFailures.front() << "\n" << Shortened(server.Diagnostics());
  EXPECT_EQ(test_support::ApacheChild(server.Launcher), child) << Shortened(server.Diagnostics());

  // Three more than were answered while it was full: the one before and one after each round.
  std::string failure;
  EXPECT_EQ(CountFolders(server, "CW-", failure), succeeded.load() + 3) << failure;
  server.Stop();
  ASSERT_TRUE(server.Start()) << Shortened(server.Diagnostics());
  EXPECT_EQ(CountFolders(server, "CW-", failure), succeeded.load() + 3) << failure;
  EXPECT_EQ(FailureText(server.Json("AddZEN_Folders", AddFolderBody("CW-restarted"))), "");
}


// What the volume has allocated to a file (0 when it is missing).
off_t AllocatedBytes(const std::string& APath) {
  struct stat st {};
  return ::stat(APath.c_str(), &st) == 0 ? static_cast<off_t>(st.st_blocks) * 512 : 0;
}

// An add of several folders, record by record: how many were stored, how many refused with
// the full volume's sentence; any other answer in AOther.
void CountAddOutcome(const THttpAnswer& AAnswer, int ARecords, int& AStored, int& ARefused, std::string& AOther) {
  AStored = ARefused = 0;
  std::unique_ptr<TJSONObject> got = AAnswer.Status == 200 ? JSON::Parse(AAnswer.Body) : nullptr;
  const TJSONValue* results = got ? test_support::MethodResult(*got).Field("Results") : nullptr;
  if (!results || results->Kind() != TJSONKind::jsList || results->AsList().Count() != ARecords) {
    AOther = AAnswer.Head + "\n" + AAnswer.Body;
    return;
  }
  for (int i = 0; i < ARecords; ++i) {
    const TJSONValue* r = results->AsList().Child(i);
    if (r->Kind() != TJSONKind::jsObject) continue;
    if (JSONObjectToBoolean(r->AsObject(), "Success") == 1)
      ++AStored;
    else if (JSONObjectToString(r->AsObject(), "Message").find(cDataVolumeFullMessage) != std::string::npos)
      ++ARefused;
  }
  if (AStored + ARefused != ARecords) AOther = AAnswer.Body;
}

// The data folder on a small copy-on-write volume whose records of its blocks share the data's
// space (btrfs made --mixed): even the engine's writes into pages it holds ask it for room, so
// a store there keeps a reserve beside it, given back once the volume fills. A file grows
// until the volume refuses it while four clients add; the volume is held full while they go
// on (each until it has been refused 10 times, reading folders between its adds); then the
// file is removed. Every add is stored or refused with the full volume's sentence, reads answer while
// it is full, the same child answers throughout, the reserve was given back and is taken
// again once the space freed shows (the volume commits on its own only every 300 s here, the
// server sees to it), the store holds exactly what was answered with success, the engine's
// own check finds nothing wrong in it, and a new start reads it all.
TEST(FullVolumeApacheTest, AFullMixedCopyOnWriteVolumeGivesTheStoreItsReserveAndLeavesItWhole) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  QUARN_REQUIRE_REAL_PART(::geteuid() == 0) << "mounting a volume of its own needs root";
  TServerOnSmallVolume volume(cMixedVolumeSize, TVolumeKind::MixedCopyOnWrite);
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << "cannot mount a mixed btrfs image: " << volume.MountError;
  TLaunchedServer& server = volume.Server;
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  ASSERT_EQ(FailureText(server.Json("AddZEN_Folders", AddFolderBody("MX-before"))), "");
  const std::string store = server.StoreFile();
  ASSERT_FALSE(store.empty()) << server.Settings();
  EXPECT_TRUE(WrittenInPlace(store)) << store;
  const std::string reserve = (fs::path(store).parent_path() / std::string(cStoreVolumeReserveName)).string();
  EXPECT_GE(AllocatedBytes(reserve), cStoreVolumeReserveBytes) << Shortened(server.Diagnostics());
  const pid_t child = test_support::ApacheChild(server.Launcher);
  ASSERT_GT(child, 0);

  constexpr int cBatch = 5;
  std::atomic<bool> filled{false};
  std::atomic<int> next{0}, stored{0}, refused{0};
  std::mutex lockTexts;
  std::vector<std::string> otherAnswers;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&] {
      // Until the volume has filled and this client has been refused a number of times since,
      // reading between its adds while it is full.
      int refusedWhileFull = 0;
      for (int i = 0; i < 400 && refusedWhileFull < 10; ++i) {
        const bool full = filled.load();
        const std::string hrid = "MX-" + std::to_string(next++);
        int in = 0, out = 0;
        std::string other;
        CountAddOutcome(server.Json("AddZEN_Folders", FolderBatchBody(hrid, cBatch)), cBatch, in, out, other);
        stored += in;
        refused += out;
        if (full && out > 0) ++refusedWhileFull;
        if (full && other.empty()) {
          std::unique_ptr<TJSONObject> read =
              Answer(server.Json("GetZEN_Folders", "{\"Filter\":\"HRID LIKE 'MX-%'\"}"));
          if (!Succeeded(*read)) other = "a read: " + JSON::Stringify(*read);
        }
        if (!other.empty()) {
          std::lock_guard<std::mutex> guard(lockTexts);
          if (otherAnswers.size() < 5) otherAnswers.push_back(hrid + ": " + other.substr(0, 600));
        }
      }
    });
  // Another file takes the volume's space while the clients add, until the volume refuses it.
  const uint64_t taken = volume.Fill();
  filled = true;
  for (std::thread& t : clients) t.join();
  EXPECT_GT(taken, 0u);
  EXPECT_GT(refused.load(), 0);
  EXPECT_TRUE(otherAnswers.empty()) << otherAnswers.front() << "\n" << Shortened(server.Diagnostics());
  // Held full: reads answer, and the store's reserve was given back for the engine's writes.
  std::string failure;
  EXPECT_EQ(CountFolders(server, "MX-", failure), stored.load() + 1) << failure;
  EXPECT_NE(server.Diagnostics().find("is full: the store's reserve"), std::string::npos)
      << Shortened(server.Diagnostics());
  EXPECT_NE(FailureText(server.Json("AddZEN_Folders", AddFolderBody("MX-held"))).find(cDataVolumeFullMessage),
            std::string::npos);

  // Freed: adds are refused with the sentence until the server sees the space, then stored.
  volume.Free();
  std::string after = "(none tried)";
  const auto freed = std::chrono::steady_clock::now();
  while (!after.empty() && std::chrono::steady_clock::now() - freed < std::chrono::seconds(120)) {
    const THttpAnswer a = server.Json("AddZEN_Folders", AddFolderBody("MX-after"));
    after = a.Status == 200 ? FailureText(a) : a.Head + "\n" + a.Body;
    if (!after.empty() && after.find(cDataVolumeFullMessage) == std::string::npos) break;
  }
  ASSERT_EQ(after, "") << Shortened(server.Diagnostics());
  EXPECT_GE(AllocatedBytes(reserve), cStoreVolumeReserveBytes);
  EXPECT_EQ(test_support::ApacheChild(server.Launcher), child) << Shortened(server.Diagnostics());
  // Two more than were answered while it filled: the one before and the one after.
  EXPECT_EQ(CountFolders(server, "MX-", failure), stored.load() + 2) << failure;

  server.Stop();
  std::string check;
  EXPECT_TRUE(server.CheckStore(check)) << check;
  ASSERT_TRUE(server.Start()) << Shortened(server.Diagnostics());
  EXPECT_EQ(CountFolders(server, "MX-", failure), stored.load() + 2) << failure;
  EXPECT_EQ(FailureText(server.Json("AddZEN_Folders", AddFolderBody("MX-restarted"))), "");
}

}  // namespace
}  // namespace quarn
