/*
 * Checks the identity caches' copying, expiry, key handling and sweeping. Most tests use a fixture
 * with a cache of its own, a session limit of 20 s, an idle limit of 600 s and a clock moved by
 * hand, so ages are exact and no test waits for an entry to grow old. The sweeper tests run real
 * threads, and the last one works on the process's shared caches. Account supplies a filled-in
 * user record for them.
 */
#include "services/pvx_ISCache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/SystemExceptions.h"
#include "services/pvx_ISClient.h"
#include "tests/support/IdentityClock.h"
#include "tests/support/SerialForms.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

using test_support::TIdentityCacheSettings;
using test_support::TIdentityClock;
using test_support::ToJSON;

// Fills strings, a flag, a date, a nested group and a string list, so the comparison after a round
// trip covers several kinds of member. No password is set; tests that need one add it.
std::unique_ptr<TISUserAccount> Account(const std::string& AUserID, const std::string& ASession = "s-1") {
  auto user = std::make_unique<TISUserAccount>();
  user->UserID = AUserID;
  user->SessionID = ASession;
  user->Username = "ann";
  user->PrimaryAdministrator = true;
  user->LastModifiedDate = 44000.5;
  auto* group = new TISParameters;
  auto* p = new TISParameter;
  p->Name = "Name";
  p->Value = "Editors";
  group->Add(p);
  user->Groups->Add(group);
  user->AllowedFeatures.Add("search");
  return user;
}

class IdentityCache : public ::testing::Test {
 protected:
  // With 20 s against 600 s, the session limit is reached long before the idle limit, so tests of
  // idling have to set other values.
  TIdentityCacheSettings Settings{20000, 600000};
  TIdentityClock Clock;
  TISObjectCache Cache;
};

TEST_F(IdentityCache, AccountComesBackEqualButWithoutItsPassword) {
  auto user = Account("U-1");
  user->Password = "secret";
  Cache.AddObject("k", "U-1", *user);
  TISUserAccount back;
  ASSERT_TRUE(Cache.GetObject("k", back));
  EXPECT_EQ(back.Password, "");
  EXPECT_EQ(user->Password, "secret") << "the caller's record is left as it was";
  // The copy has no password, so the original's is cleared before the two are compared as a whole.
  user->Password.clear();
  EXPECT_EQ(ToJSON(back), ToJSON(*user));
  EXPECT_EQ(back.Groups->Count(), 1);
  EXPECT_EQ(back.AllowedFeatures.Count(), 1);
}

TEST_F(IdentityCache, ReadsNeverAnswerExpiredEntries) {
  struct Case {
    const char* Name;
    double StoredAgoMs;    // advance after storing, before the last read
    double SinceReadMs;    // advance after the last read
    bool Live;
  };
  // Ages since storing add up: 10000 + 10000 = 20000 is just on the limit and live, while 19000 +
  // 1001 = 20001 is past it despite the read in between. In the last row the idle age of 600000
  // would still pass, and the session limit alone ends the entry.
  const Case cases[] = {
      {"fresh", 0, 0, true},
      {"at the session limit", 10000, 10000, true},
      {"past the session limit though read", 19000, 1001, false},
      {"at the idle limit", 0, 600000, false},  // also past the 20 s session limit
  };
  for (const Case& c : cases) {
    // Each case starts from an empty cache and a fresh storing time, although the clock keeps
    // running from one case to the next.
    Cache.Clear();
    Cache.AddObject("k", "", *Account("U-1"));
    Clock.AdvanceMs(c.StoredAgoMs);
    TISUserAccount read;
    // This read has to succeed in each row: at most 19000 ms have passed since storing. It also
    // resets the idle age to zero.
    ASSERT_TRUE(Cache.GetObject("k", read)) << c.Name;
    Clock.AdvanceMs(c.SinceReadMs);
    TISUserAccount again;
    EXPECT_EQ(Cache.GetObject("k", again), c.Live) << c.Name;
    EXPECT_EQ(again.UserID, c.Live ? "U-1" : "") << c.Name << ": an expired entry leaves the record untouched";
    // When the read above found the entry expired it also dropped it, so this check then meets a
    // missing key.
    EXPECT_EQ(Cache.ObjectExists("k"), c.Live) << c.Name;
  }
}

TEST_F(IdentityCache, IdleLimitCountsFromTheLastRead) {
  // A session limit of an hour keeps it out of the way: the whole test covers 3 * 599000 + 600001
  // = 2397001 ms, less than 3600000, so only idling can expire the entry.
  cMaxSessionTime = 3600000;
  cMaxSessionIdleTime = 600000;
  Cache.AddObject("k", "", *Account("U-1"));
  TISUserAccount read;
  for (int i = 0; i < 3; ++i) {
    Clock.AdvanceMs(599000);  // within the limit: live, and the read renews it
    ASSERT_TRUE(Cache.GetObject("k", read)) << i;
  }
  Clock.AdvanceMs(600001);
  EXPECT_FALSE(Cache.GetObject("k", read));
  EXPECT_EQ(Cache.Count(), 0) << "the expired entry is dropped by the read";
}

TEST_F(IdentityCache, SweepDropsOnlyExpiredEntries) {
  Cache.AddObject("old", "", *Account("U-1"));
  // "young" is stored at 15000. At 20000 "old" is exactly at the limit and stays; one millisecond
  // later its age is 20001 and it goes, while "young" is 5001 old.
  Clock.AdvanceMs(15000);
  Cache.AddObject("young", "", *Account("U-2"));
  Clock.AdvanceMs(5000);
  Cache.Sweep();
  EXPECT_EQ(Cache.Count(), 2) << "exactly at the limit stays";
  // Count is used here because it reports what the map holds. ObjectExists would itself drop an
  // expired entry and hide whether Sweep had done so.
  Clock.AdvanceMs(1);
  Cache.Sweep();
  EXPECT_EQ(Cache.Count(), 1);
  EXPECT_TRUE(Cache.ObjectExists("young"));
}

TEST_F(IdentityCache, StoringAKeyAgainReplacesTheEntryAndItsAge) {
  Cache.AddObject("k", "", *Account("U-1"));
  Clock.AdvanceMs(15000);
  // The key differs in case, so this also shows that replacing ignores case. At the read the clock
  // stands at 30000: the first snapshot would be expired, the second is 15000 old.
  Cache.AddObject("K", "", *Account("U-2"));
  EXPECT_EQ(Cache.Count(), 1);
  Clock.AdvanceMs(15000);
  TISUserAccount read;
  ASSERT_TRUE(Cache.GetObject("k", read)) << "the new snapshot has a new storing time";
  EXPECT_EQ(read.UserID, "U-2");
}

TEST_F(IdentityCache, KeysIgnoreCase) {
  Cache.AddObject("ABC", "", *Account("U-1"));
  TISUserAccount read;
  EXPECT_TRUE(Cache.GetObject("abc", read));
  EXPECT_TRUE(Cache.ObjectExists("aBc"));
  Cache.KillObject("abC");
  EXPECT_EQ(Cache.Count(), 0);
}

TEST_F(IdentityCache, InvalidateDropsEveryEntryOfThatUserData) {
  Cache.AddObject("s1", "U-1", *Account("U-1"));
  // The user data differs from "U-1" in case only, and the entry has to go all the same.
  Cache.AddObject("s2", "u-1", *Account("U-1"));
  Cache.AddObject("s3", "U-2", *Account("U-2"));
  Cache.AddObject("plain", "", *Account("U-3"));
  Cache.Invalidate("U-1");
  EXPECT_FALSE(Cache.ObjectExists("s1"));
  EXPECT_FALSE(Cache.ObjectExists("s2"));
  EXPECT_TRUE(Cache.ObjectExists("s3"));
  Cache.Invalidate("");
  EXPECT_FALSE(Cache.ObjectExists("plain"));
  EXPECT_EQ(Cache.Count(), 1);
}

TEST_F(IdentityCache, BaseCacheCannotTakeCollections) {
  TISUserAccounts users;
  EXPECT_EQ(test_support::ThrownMessage([&] { Cache.AddObjects(users.Users); }),
            "TISObjectCache.AddObjects Not implemented!");
}

TEST_F(IdentityCache, UserAndOrgCachesStoreCollectionsByTheirIds) {
  TISUserCache users;
  TISUserAccounts list;
  list.Add(Account("U-1").release());
  list.Add(Account("U-2").release());
  // Set on a record inside the collection, to show that storing a whole list removes passwords
  // just as storing one record does.
  list.Users[1]->Password = "pw";
  users.AddObjects(list.Users);
  TISUserAccount read;
  // Read with the key in lower case; the UserID that comes back keeps its own spelling, because it
  // is taken from the snapshot and not from the key.
  ASSERT_TRUE(users.GetObject("u-2", read));
  EXPECT_EQ(read.UserID, "U-2");
  EXPECT_EQ(read.Password, "");
  EXPECT_EQ(users.Count(), 2);

  TISOrgCache orgs;
  TISOrgAccounts orgList;
  auto org = NewOrgAccount();
  org->AccountID = "ORG-1";
  org->AccountName = "Org";
  orgList.Add(org.release());
  orgs.AddObjects(orgList.Organisations);
  TISOrgAccount readOrg;
  ASSERT_TRUE(orgs.GetObject("org-1", readOrg));
  EXPECT_EQ(readOrg.AccountName, "Org");
}

TEST_F(IdentityCache, SessionKeysStayOutOfContextLines) {
  // The context stack switch is global, so its old value is put back at the end for the tests that
  // follow.
  const bool saved = gvContextStackEnabled;
  gvContextStackEnabled = true;
  ContextStack().Initialize("cache test");
  // A record that cannot read itself makes the read fail inside the cache's context.
  struct TUnreadable : TSerializable {
    void DeSerialize(TSerializer&) override { RaiseError("unreadable"); }
  };
  // Two caches differ in the secret-key setting only. The plain one acts as the control: its
  // context must show the key, which proves that keys do reach the context when they are not
  // hidden.
  TISObjectCache sessions(false, cSessionSweepInterval, true);
  sessions.AddObject("SECRET-SESSION-ID", "U-1", *Account("U-1"));
  TISObjectCache users;
  users.AddObject("U-1", "", *Account("U-1"));
  std::string sessionContext, userContext;
  TUnreadable unreadable;
  try {
    // The entry must exist, otherwise GetObject would answer false without calling DeSerialize and
    // nothing would be raised.
    sessions.GetObject("SECRET-SESSION-ID", unreadable);
  } catch (const EPVXException& e) {
    sessionContext = e.Context;
  }
  try {
    users.GetObject("U-1", unreadable);
  } catch (const EPVXException& e) {
    userContext = e.Context;
  }
  ContextStack().Finalize();
  gvContextStackEnabled = saved;
  // Finding the method name shows that a context was captured. Without this check an empty text
  // would satisfy the next line, which looks for the absence of the key.
  EXPECT_NE(sessionContext.find("TISObjectCache.GetObject"), std::string::npos) << sessionContext;
  EXPECT_EQ(sessionContext.find("SECRET-SESSION-ID"), std::string::npos) << sessionContext;
  EXPECT_NE(userContext.find("U-1"), std::string::npos) << userContext;
}

TEST(IdentityCacheSweeper, SweepsWhileRunningAndStopsAtOnce) {
  TIdentityCacheSettings settings{20000, 600000};
  TIdentityClock clock;
  // A real thread with a 5 ms interval; the entry's age still comes from the test clock, so 20001
  // ms pass at once.
  TISObjectCache cache(true, 5);
  EXPECT_TRUE(cache.SweeperRunning());
  cache.AddObject("k", "", *Account("U-1"));
  clock.AdvanceMs(20001);
  // Polls for up to 2000 * 5 ms = 10 s and leaves as soon as the entry is gone. Count does not
  // drop expired entries, so a zero can only come from the sweeper.
  for (int i = 0; i < 2000 && cache.Count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cache.Count(), 0) << "the sweeper dropped the expired entry";
  cache.StopSweeper();
  EXPECT_FALSE(cache.SweeperRunning());

  // A sweeper waiting out a long interval is woken and joined by the destructor.
  auto waiting = std::make_unique<TISObjectCache>(true, cSessionSweepInterval);
  EXPECT_TRUE(waiting->SweeperRunning());
  // The interval is ten minutes, so a destructor that did not wake the thread would hold the test
  // up for that long.
  waiting.reset();
}

TEST(IdentityCacheSweeper, ProcessCachesSweepOnlyWhenStarted) {
  // The casts give the list one element type, which the loop needs to deduce it. The check relies
  // on no earlier test having left these shared sweepers running.
  for (TISObjectCache* cache : {&SessionsCache(), static_cast<TISObjectCache*>(&UserCache()),
                                static_cast<TISObjectCache*>(&OrgCache()), &SpaceCache()})
    EXPECT_FALSE(cache->SweeperRunning());
  StartIdentityCacheSweepers();
  // The second call must be harmless: the sweepers run already and keep their threads.
  StartIdentityCacheSweepers();
  EXPECT_TRUE(SessionsCache().SweeperRunning());
  EXPECT_TRUE(SpaceCache().SweeperRunning());
  EXPECT_EQ(UserCache().SweepInterval(), cSessionSweepInterval);
  // Stopping also leaves the shared caches without threads for whatever runs next in this process.
  StopIdentityCacheSweepers();
  for (TISObjectCache* cache : {&SessionsCache(), static_cast<TISObjectCache*>(&UserCache()),
                                static_cast<TISObjectCache*>(&OrgCache()), &SpaceCache()})
    EXPECT_FALSE(cache->SweeperRunning());
}

}  // namespace
}  // namespace quarn
