// The web server's children that end early, through the launched server (the launcher, real
// Apache and mod_quarn): killed by the test again and again as each begins, before the
// application answers in it, as children end whose engine fails on a damaged store at its
// first attachment. The web server starts each again; the child after those that ended early
// waits before it starts the application, twice as long after each in a row up to the bound
// the launcher was given, and answers 503 with the reason meanwhile. Once they are left
// alone the server serves again by itself: the launcher never stops it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hosts/apache/ChildRecord.h"
#include "tests/support/ChildEnd.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"

namespace quarn {
namespace {

using test_support::NextRecordedChild;
using test_support::RecordedChildren;
using test_support::ServesAgain;
using test_support::TLaunchedServer;
using test_support::TRecordedChild;
using test_support::THttpAnswer;

// How a restarting child's answers begin: the status's text line, then why.
const std::string cRestartingAnswer = std::string("503 Service Unavailable\r\n") + QUARN_CHILD_PAUSE_ANSWER;

TEST(ChildRestartsApacheTest, ChildrenThatEndAtEachStartPauseLongerUntilLeftAloneAndTheServerServesAgain) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  TLaunchedServer server;
  constexpr long long cBoundMs = 16000;
  server.ExtraArguments = {"--restart-pause", std::to_string(cBoundMs / 1000)};
  ASSERT_TRUE(server.Start()) << server.Diagnostics();

  // The first child answered the launcher's test request.
  std::vector<TRecordedChild> children = RecordedChildren(server);
  ASSERT_EQ(children.size(), 1u) << server.Diagnostics();
  ASSERT_TRUE(children.back().Answered);
  TRecordedChild child = children.back();
  // It is killed, then each child after it as it begins, before it answers: one more every
  // time, up to the one whose pause reached the bound (1, 2, 4, 8, 16 s), which is left alone.
  constexpr int cEndedEarly = 5;
  for (int ended = 0; ended <= cEndedEarly; ++ended) {
    ASSERT_EQ(::kill(child.Pid, SIGKILL), 0) << child.Pid;
    child = NextRecordedChild(server, child.Pid);
    ASSERT_NE(child.Pid, 0) << "no child began after " << ended << " ended early\n" << server.Diagnostics();
    // The one that had answered does not count.
    EXPECT_EQ(child.EndedEarly, ended);
    EXPECT_EQ(child.PauseMs, ended == 0 ? 0 : std::min(1000LL << (ended - 1), cBoundMs)) << ended;
  }
  // While the last one pauses, callers are told why and when to try again (looked at only
  // when the answer came before the pause's end, which the record's clock tells).
  const THttpAnswer paused = server.Get("/quarn/?cls=test");
  if (test_support::MonotonicMs() < child.BegunMs + child.PauseMs) {
    EXPECT_EQ(paused.Status, 503) << paused.Head;
    EXPECT_EQ(paused.Body.rfind(cRestartingAnswer + " (5 times in a row): it starts again in ", 0), 0u)
        << paused.Body;
    const int retry = std::atoi(paused.Header("Retry-After").c_str());
    EXPECT_GE(retry, 1) << paused.Head;
    EXPECT_LE(retry, cBoundMs / 1000) << paused.Head;
    EXPECT_EQ(paused.Header("Cache-Control"), "no-store");
  } else {
    EXPECT_TRUE(paused.Status == 200 || paused.Body.rfind(cRestartingAnswer, 0) == 0) << paused.Status << paused.Body;
  }

  // Left alone, it serves by itself; the launcher never stopped, and said what happened.
  ASSERT_TRUE(ServesAgain(server)) << server.Diagnostics();
  ASSERT_EQ(test_support::WaitForChildEnd(server.Launcher, std::chrono::milliseconds(0)), 0) << server.Diagnostics();
  children = RecordedChildren(server);
  ASSERT_FALSE(children.empty());
  EXPECT_EQ(children.back().Pid, child.Pid) << "another child began after it was left alone";
  // The launcher reads the record every half second at most.
  std::string said;
  for (int look = 0; look < 600 && said.find("Quarn answers again") == std::string::npos; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    said = server.LauncherOutput();
  }
  EXPECT_NE(said.find("Quarn answers again (the web server's child " + std::to_string(child.Pid) + ")"),
            std::string::npos)
      << said;
  for (int ended = 1; ended <= cEndedEarly; ++ended)
    EXPECT_NE(said.find("the web server's child ended early (before Quarn answered in it)" +
                        (ended == 1 ? std::string() : ", " + std::to_string(ended) + " times in a row") + ": "),
              std::string::npos)
        << ended << "\n" << said;
  EXPECT_NE(said.find("starts Quarn after a pause of 16 s, and callers are answered 503 meanwhile"), std::string::npos)
      << said;

  // One that answered sets the count back: the child after it starts at once.
  ASSERT_EQ(::kill(child.Pid, SIGKILL), 0);
  const TRecordedChild after = NextRecordedChild(server, child.Pid);
  ASSERT_NE(after.Pid, 0) << server.Diagnostics();
  EXPECT_EQ(after.EndedEarly, 0);
  EXPECT_EQ(after.PauseMs, 0);
  EXPECT_TRUE(ServesAgain(server)) << server.Diagnostics();
  server.Stop();
}

// A first start whose children end before the application answers in them waits for the one
// after their pause instead of stopping; a stop while a child pauses ends the pause at once
// (the child ends by itself, and the web server does not have to kill it).
TEST(ChildRestartsApacheTest, AFirstStartWaitsForThePausedChildAndAStopEndsAPauseAtOnce) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  TLaunchedServer server;
  server.ExtraArguments = {"--restart-pause", "3600"};
  // The first two children are killed as they begin: the third waits 2 s. (The launcher is
  // started by this thread, whose end would end it.)
  std::thread killer([&] {
    pid_t child = 0;
    for (int ended = 0; ended < 2; ++ended) {
      TRecordedChild next;
      for (int look = 0; look < 12000 && next.Pid == 0; ++look) {
        const std::vector<TRecordedChild> children = RecordedChildren(server);
        if (!children.empty() && children.back().Pid != child) next = children.back();
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (next.Pid == 0) return;
      child = next.Pid;
      ::kill(child, SIGKILL);
    }
  });
  const bool listening = server.Start();
  killer.join();
  ASSERT_TRUE(listening) << server.Diagnostics();
  std::vector<TRecordedChild> children = RecordedChildren(server);
  ASSERT_EQ(children.size(), 3u) << server.Diagnostics();
  EXPECT_FALSE(children[0].Answered || children[1].Answered);
  EXPECT_EQ(children.back().EndedEarly, 2);
  EXPECT_EQ(children.back().PauseMs, 2000);
  EXPECT_EQ(server.LauncherOutput().find("instead of 200"), std::string::npos) << server.LauncherOutput();

  // Children killed as they begin until one pauses 8 s; the server is stopped during that pause.
  TRecordedChild paused = children.back();
  for (int kills = 0; kills < 8 && paused.PauseMs < 8000; ++kills) {
    ASSERT_EQ(::kill(paused.Pid, SIGKILL), 0);
    paused = NextRecordedChild(server, paused.Pid);
    ASSERT_NE(paused.Pid, 0) << server.Diagnostics();
  }
  ASSERT_EQ(paused.PauseMs, 8000) << server.Diagnostics();
  const pid_t launcher = server.Launcher;
  server.Stop();
  EXPECT_EQ(server.Launcher, 0);
  EXPECT_NE(::kill(paused.Pid, 0), 0) << "the paused child outlived the stop";
  EXPECT_EQ(test_support::ReadFile(server.Data + "/run/error.log").find("still did not exit"), std::string::npos)
      << server.Diagnostics();
  EXPECT_TRUE(test_support::Descendants(launcher).empty());
}

}  // namespace
}  // namespace quarn
