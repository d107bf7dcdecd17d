// The index update queue against the fake search service: last change wins, nothing lost
// while the service is down, a change dropped at its third fault, the cap, and stopping.
#include "services/QuarnSearchQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/StoredFile.h"
#include "base/pvx_json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RealPart.h"
#include "tests/support/SearchPeer.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using test_support::TSearchCall;
using test_support::TSearchPeerTest;

std::unique_ptr<TIndexedDocument> Doc(const std::string& AKey, const std::string& AName) {
  auto d = std::make_unique<TIndexedDocument>();
  d->Fields.AddField("Key", AKey);
  d->Fields.AddField("Name", AName);
  return d;
}

template <class Condition>
bool WaitUntil(Condition ACondition, int ASeconds = 30) {
  for (int i = 0; i < ASeconds * 50; ++i) {
    if (ACondition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ACondition();
}

class SearchQueueTest : public TSearchPeerTest {
 protected:
  void SetUp() override {
    TSearchPeerTest::SetUp();
    SetServicePath(Peer().ServiceURL());
    TSearchServiceSoapIntf proxy;
    proxy.SetURL(Peer().ServiceURL());
    TSchema schema;
    auto* key = new TSchemaField();
    key->Name = "Key";
    key->IsKey = true;
    schema.Fields.Add(key);
    ASSERT_TRUE(proxy.AddIndex("Quarn", schema, "Quarn"));
    Options.FirstPause = 50ms;
    Options.LongestPause = 200ms;
    Options.PendingFile = (std::filesystem::temp_directory_path() /
                           ("quarn-search-pending-" + std::to_string(::getpid()) + "-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                              .string();
    std::filesystem::remove(Options.PendingFile);
  }
  void TearDown() override { std::filesystem::remove(Options.PendingFile); }

  // The indexed documents as "key=name" texts.
  std::vector<std::string> Indexed() {
    std::string error;
    std::vector<std::string> out;
    std::unique_ptr<TJSONValue> docs = Peer().Get("/documents?index=Quarn", error);
    EXPECT_EQ(error, "");
    if (!docs || docs->Kind() != TJSONKind::jsList) return out;
    for (const auto& d : docs->AsList().Items()) {
      const TJSONObject& o = d->AsObject();
      out.push_back(test_support::soap_peer_detail::StringField(o, "Key") + "=" +
                    test_support::soap_peer_detail::StringField(o, "Name"));
    }
    return out;
  }

  TSearchUpdateQueue::TOptions Options;
};

TEST_F(SearchQueueTest, TheLastChangeOfAKeyWins) {
  TSearchUpdateQueue queue("Quarn", Options);
  queue.PushAdd("K1", Doc("K1", "first"));
  queue.PushAdd("K2", Doc("K2", "second"));
  queue.PushAdd("K1", Doc("K1", "first, changed"));
  queue.PushDelete("K3");
  queue.PushAdd("K3", Doc("K3", "third"));
  queue.PushDelete("K2");
  EXPECT_EQ(queue.PendingCount(), 3u);
  queue.Start();
  ASSERT_TRUE(WaitUntil([&] { return CallsOf("AddDocument") + CallsOf("RemoveDocument") == 4; }));
  EXPECT_EQ(Indexed(), (std::vector<std::string>{"K1=first, changed", "K3=third"}));
  std::vector<std::string> ops;
  for (const TSearchCall& c : Calls()) ops.push_back(c.Operation);
  // K3's removal is sent before its addition (an update is both); K1's two additions are one.
  EXPECT_EQ(ops, (std::vector<std::string>{"AddIndex", "AddDocument", "RemoveDocument", "RemoveDocument",
                                           "AddDocument"}))
      << "in the order the keys were first queued";
}

TEST_F(SearchQueueTest, ChangesMadeWhileTheServiceIsDownAllArriveAfter) {
  TSearchUpdateQueue queue("Quarn", Options);
  queue.Start();
  std::string error;
  ASSERT_TRUE(Peer().Post("/down", "{}", error)) << error;
  for (int i = 0; i < 100; ++i) queue.PushAdd("K" + std::to_string(i), Doc("K" + std::to_string(i), "part"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Indexed().size(), 0u);
  ASSERT_TRUE(Peer().Post("/up", "{}", error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return Indexed().size() == 100u; })) << Indexed().size();
  EXPECT_TRUE(queue.DroppedKeys().empty());
  std::vector<std::string> indexed = Indexed();
  EXPECT_EQ(indexed.front(), "K0=part");
  EXPECT_EQ(indexed.back(), "K99=part");
}

TEST_F(SearchQueueTest, AChangeFaultedThreeTimesIsTheOnlyOneDropped) {
  std::string error;
  // The service refuses K0's document three times (and only K0's).
  ASSERT_TRUE(Peer().Post("/script",
                          R"({"operation":"AddDocument","kind":"fault","times":3,"fault":"Bad document",)"
                          R"("match":">K0<"})",
                          error))
      << error;
  TSearchUpdateQueue queue("Quarn", Options);
  for (int i = 0; i < 5; ++i) queue.PushAdd("K" + std::to_string(i), Doc("K" + std::to_string(i), "part"));
  queue.Start();
  ASSERT_TRUE(WaitUntil([&] { return Indexed().size() == 4u; }));
  // K0 is tried again apart from the others, and dropped at its third fault.
  ASSERT_TRUE(WaitUntil([&] { return !queue.DroppedKeys().empty(); }));
  EXPECT_EQ(queue.DroppedKeys(), std::vector<std::string>{"K0"});
  EXPECT_EQ(Indexed(), (std::vector<std::string>{"K1=part", "K2=part", "K3=part", "K4=part"}));
  EXPECT_EQ(CallsOf("AddDocument"), 7);
}

TEST_F(SearchQueueTest, TwoFaultsAreRetriedNotDropped) {
  std::string error;
  ASSERT_TRUE(Peer().Script("AddDocument", "fault", 2, "Busy", error)) << error;
  TSearchUpdateQueue queue("Quarn", Options);
  queue.PushAdd("K0", Doc("K0", "part"));
  queue.PushAdd("K1", Doc("K1", "part"));
  queue.Start();
  ASSERT_TRUE(WaitUntil([&] { return Indexed().size() == 2u; }));
  EXPECT_TRUE(queue.DroppedKeys().empty());
}

TEST_F(SearchQueueTest, TheChangesTheSenderHoldsCountTowardsTheCap) {
  Options.Cap = 3;
  std::string error;
  // K0's document is kept waiting by the service: the sender holds it, taken out of the queue.
  ASSERT_TRUE(Peer().Script("AddDocument", "hold", 1, "", error)) << error;
  TSearchUpdateQueue queue("Quarn", Options);
  queue.Start();
  queue.PushAdd("K0", Doc("K0", "held"));
  ASSERT_TRUE(WaitUntil([&] { return CallsOf("AddDocument") == 1; }));
  queue.PushDelete("K1");
  queue.PushDelete("K2");
  EXPECT_FALSE(queue.RebuildMarked()) << "three changes are within the cap";
  queue.PushDelete("K3");
  EXPECT_TRUE(queue.RebuildMarked()) << "the held change was not counted";
  ASSERT_TRUE(Peer().Post("/release", R"({"operation":"*"})", error)) << error;
  queue.Stop();
}

TEST_F(SearchQueueTest, MoreKeysThanTheCapBecomeOneRebuildMark) {
  Options.Cap = 3;
  TSearchUpdateQueue queue("Quarn", Options);
  for (int i = 0; i < 3; ++i) queue.PushDelete("K" + std::to_string(i));
  queue.PushDelete("K1");
  EXPECT_FALSE(queue.RebuildMarked()) << "a key already pending takes no room";
  queue.PushDelete("K3");
  EXPECT_TRUE(queue.RebuildMarked());
  EXPECT_EQ(queue.PendingCount(), 0u);
  queue.PushDelete("K4");
  EXPECT_EQ(queue.PendingCount(), 0u) << "the rebuild takes later changes too";
  queue.Stop();
  EXPECT_EQ(TSearchUpdateQueue::LoadPendingKeys(Options.PendingFile), std::vector<std::string>{cSearchRebuildMark});
  EXPECT_TRUE(queue.TakeRebuildMark());
  EXPECT_FALSE(queue.RebuildMarked());
}

TEST_F(SearchQueueTest, StopEndsAPauseAndKeepsWhatIsPending) {
  std::string error;
  ASSERT_TRUE(Peer().Post("/down", "{}", error)) << error;
  Options.FirstPause = 10min;
  Options.LongestPause = 10min;
  TSearchUpdateQueue queue("Quarn", Options);
  queue.Start();
  queue.PushAdd("K1", Doc("K1", "a"));
  queue.PushDelete("K2");
  std::this_thread::sleep_for(300ms);
  // Returns at once: a pause not cut short would outlast the test's time-out.
  queue.Stop();
  ASSERT_TRUE(Peer().Post("/up", "{}", error)) << error;
  EXPECT_EQ(TSearchUpdateQueue::LoadPendingKeys(Options.PendingFile), (std::vector<std::string>{"K1", "K2"}));
  EXPECT_FALSE(std::filesystem::exists(Options.PendingFile)) << "read once";
  EXPECT_EQ(Indexed().size(), 0u);
}

// A change the service refuses is set aside at once: the changes queued after it go on
// without waiting for its next try, however long the pause before that try.
TEST_F(SearchQueueTest, AChangeTheServiceRefusesHoldsBackNoOther) {
  std::string error;
  ASSERT_TRUE(Peer().Script("AddDocument", "fault", 1, "Malformed request", error)) << error;
  Options.FirstPause = 10min;
  Options.LongestPause = 10min;
  test_support::TLogCapture log;
  TSearchUpdateQueue queue("Quarn", Options);
  queue.PushAdd("EVIL", Doc("EVIL", "refused"));
  queue.Start();
  for (int i = 0; i < 3; ++i) queue.PushAdd("ACME" + std::to_string(i), Doc("ACME" + std::to_string(i), "part"));
  ASSERT_TRUE(WaitUntil([&] { return Indexed().size() == 3u; })) << Indexed().size();
  EXPECT_EQ(Indexed(), (std::vector<std::string>{"ACME0=part", "ACME1=part", "ACME2=part"}));
  EXPECT_EQ(queue.ParkedCount(), 1u);
  EXPECT_EQ(CallsOf("AddDocument"), 4) << "the refused change is not tried again before its pause";
  EXPECT_EQ(log.Recorder->Count(llWarn, "The search service refused the index update of EVIL"), 1);
  // A newer change of its key takes its place at once.
  queue.PushAdd("EVIL", Doc("EVIL", "mended"));
  ASSERT_TRUE(WaitUntil([&] { return Indexed().size() == 4u; })) << Indexed().size();
  EXPECT_EQ(Indexed().back(), "EVIL=mended");
  EXPECT_EQ(queue.ParkedCount(), 0u);
  EXPECT_TRUE(queue.DroppedKeys().empty());
}

// A change set aside is kept over a stop like any pending one.
TEST_F(SearchQueueTest, AChangeSetAsideIsKeptOverAStop) {
  std::string error;
  ASSERT_TRUE(Peer().Script("AddDocument", "fault", 1, "Malformed request", error)) << error;
  Options.FirstPause = 10min;
  Options.LongestPause = 10min;
  TSearchUpdateQueue queue("Quarn", Options);
  queue.Start();
  queue.PushAdd("K1", Doc("K1", "a"));
  ASSERT_TRUE(WaitUntil([&] { return queue.ParkedCount() == 1u; }));
  queue.Stop();
  EXPECT_EQ(TSearchUpdateQueue::LoadPendingKeys(Options.PendingFile), std::vector<std::string>{"K1"});
}

// The pending keys are written as a whole new file: a stop on a full volume leaves the file
// of the last stop as it was (a file cut short in place would lose the keys it held).
TEST_F(SearchQueueTest, APendingFileTheVolumeCannotHoldLeavesTheLastOneWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small volume needs root";
  test_support::TempDir dir("quarn-search-volume-");
  const bool mounted =
      ::mount("tmpfs", dir.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") == 0;
  QUARN_REQUIRE_REAL_PART(mounted) << "cannot mount a tmpfs: " << std::strerror(errno);
  struct TUnmount {
    std::string Path;
    ~TUnmount() {
      if (::umount2(Path.c_str(), 0) != 0) ::umount2(Path.c_str(), MNT_DETACH);
    }
  } unmount{dir.Path()};
  Options.PendingFile = dir / "pending";
  {
    TSearchUpdateQueue queue("Quarn", Options);
    queue.PushDelete("OLD");
    queue.Stop();
  }
  ASSERT_EQ(test_support::ReadFile(Options.PendingFile), "OLD\n");

  // The rest of the volume is taken.
  const int filler = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'f');
  int blocks = 0;
  while (blocks < 64 && WriteAll(filler, block.data(), block.size())) ++blocks;
  ASSERT_EQ(errno, ENOSPC) << "the volume is full after " << blocks << " blocks";
  ::close(filler);

  test_support::TLogCapture log;
  {
    // More keys than the page the old file holds.
    TSearchUpdateQueue queue("Quarn", Options);
    for (int i = 0; i < 2000; ++i) queue.PushDelete("KEY-" + std::to_string(i));
    queue.Stop();
  }
  EXPECT_EQ(log.Recorder->Count(llError, "The pending search index updates could not be written to"), 1);
  EXPECT_EQ(test_support::ReadFile(Options.PendingFile), "OLD\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"filler", "pending"})) << "nothing of the failed write is left";

  // With room again, the next stop replaces it.
  std::filesystem::remove(dir / "filler");
  {
    TSearchUpdateQueue queue("Quarn", Options);
    queue.PushDelete("NEW");
    queue.Stop();
  }
  EXPECT_EQ(TSearchUpdateQueue::LoadPendingKeys(Options.PendingFile), std::vector<std::string>{"NEW"});
}

}  // namespace
}  // namespace quarn
