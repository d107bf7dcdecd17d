// A full data volume: the launched server with its data folder on a small volume of its own
// (a tmpfs mounted for the test, which needs root), filled up while several clients add
// folders. The web server's child lives through it (the engine's lock files, which it maps,
// lie in a runtime folder the full volume does not reach), every add that fails says that
// the data volume is full, and once space is freed the store holds exactly the adds that
// were answered with success, and takes new ones.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

using namespace test_support::shipped;

std::string AddFolderBody(const std::string& AHRID) {
  return "{\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderTypeGUID\":\"" + std::string(cGenericFolderType) + "\"}]}";
}

// The answer's first failure text ("" for success).
std::string FailureText(const THttpAnswer& AAnswer) {
  std::unique_ptr<TJSONObject> got = Answer(AAnswer);
  if (Succeeded(*got)) return {};
  const std::string text = JSON::Stringify(*got);
  return text.empty() ? AAnswer.Head + "\n" + AAnswer.Body : text;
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
  // Eight clients add until the engine has used up what it had free in its file, and on.
  std::atomic<int> next{0}, succeeded{0}, failed{0};
  std::mutex lockTexts;
  std::vector<std::string> otherFailures;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < until; ++i) {
        const std::string hrid = "FV-" + std::to_string(next++);
        const THttpAnswer a = server.Json("AddZEN_Folders", AddFolderBody(hrid));
        const std::string failure = a.Status == 200 ? FailureText(a) : a.Head + "\n" + a.Body;
        if (failure.empty()) {
          ++succeeded;
          continue;
        }
        ++failed;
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

}  // namespace
}  // namespace quarn
