// The one cache of idle prepared statements that every engine keeps (and the data source's
// prepared insert): which statement a look-up lends, the bound and which statement it makes
// go, dropping all, and the end of a generation (a connection that broke or ended).
#include "data/IdleStatementCache.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/SystemConnectorsIBOInternal.h"

namespace quarn {
namespace {

// A statement is a number; freeing it writes the number into the log.
struct TFakeFree {
  std::vector<int>* Log = nullptr;
  void operator()(int* AStatement) const {
    if (Log) Log->push_back(*AStatement);
    delete AStatement;
  }
};
using TFakeStatement = std::unique_ptr<int, TFakeFree>;
using TFakeCache = TIdleStatementCache<std::string, TFakeStatement>;

enum class TOp {
  Prepare,  // a new statement Id, lent to the user in the current generation
  Keep,     // the user gives statement Id back under Key
  Take,     // the user asks for Key: Id is the statement expected, 0 none
  DropAll,
  EndGeneration,
};

struct TStep {
  TOp Op;
  std::string Key;
  int Id = 0;
};

TEST(IdleStatementCache, LendsKeepsAndFreesEachStatementAsItsRulesSay) {
  struct TCase {
    const char* Name;
    size_t Bound;
    std::vector<TStep> Steps;
    std::vector<int> Freed;            // in the order they were freed
    std::vector<std::string> IdleKeys;  // least recently kept first
    uint64_t Generation;
  };
  using enum TOp;
  const std::vector<TCase> cases = {
      {"a hit lends the statement once, a miss lends none",
       4,
       {{Prepare, "", 1}, {Keep, "a", 1}, {Take, "b", 0}, {Take, "a", 1}, {Take, "a", 0}},
       {},
       {},
       0},
      {"two statements of one key: the most recently kept is lent first",
       4,
       {{Prepare, "", 1}, {Prepare, "", 2}, {Keep, "a", 1}, {Keep, "a", 2}, {Take, "a", 2}, {Keep, "a", 2},
        {Take, "a", 2}, {Take, "a", 1}},
       {},
       {},
       0},
      {"a full cache lets the least recently kept go",
       3,
       {{Prepare, "", 1}, {Prepare, "", 2}, {Prepare, "", 3}, {Prepare, "", 4}, {Prepare, "", 5},
        {Keep, "a", 1}, {Keep, "b", 2}, {Keep, "c", 3}, {Keep, "d", 4},  // 1 goes
        {Take, "b", 2}, {Keep, "b", 2},                                // b is now the most recent
        {Keep, "e", 5},                                                // c goes, not b
        {Take, "a", 0}, {Take, "c", 0}},
       {1, 3},
       {"d", "b", "e"},
       0},
      {"a bound of one keeps the last statement only",
       1,
       {{Prepare, "", 1}, {Prepare, "", 2}, {Keep, "a", 1}, {Keep, "b", 2}, {Take, "a", 0}},
       {1},
       {"b"},
       0},
      {"a bound of nought keeps nothing",
       0,
       {{Prepare, "", 1}, {Keep, "a", 1}, {Take, "a", 0}},
       {1},
       {},
       0},
      {"dropping all frees the idle ones; one lent out is kept when given back",
       4,
       {{Prepare, "", 1}, {Prepare, "", 2}, {Prepare, "", 3}, {Keep, "a", 1}, {Keep, "b", 2}, {Keep, "c", 3},
        {Take, "a", 1}, {DropAll, "", 0}, {Take, "b", 0}, {Keep, "a", 1}, {Take, "a", 1}, {Keep, "a", 1}},
       {2, 3},
       {"a"},
       0},
      {"the end of a generation frees the idle ones and each one lent out before it",
       4,
       {{Prepare, "", 1}, {Prepare, "", 2}, {Prepare, "", 3}, {Keep, "a", 1}, {Keep, "b", 2}, {Take, "a", 1},
        {EndGeneration, "", 0}, {Take, "b", 0}, {Keep, "a", 1}, {Keep, "c", 3},  // 3 was prepared before the end too
        {Prepare, "", 4}, {Keep, "d", 4}, {Take, "d", 4}, {Keep, "d", 4}},
       {2, 1, 3},
       {"d"},
       1},
      {"only a statement of the current generation is kept, however many have ended",
       4,
       {{Prepare, "", 1}, {EndGeneration, "", 0}, {Keep, "a", 1}, {Prepare, "", 2}, {Keep, "a", 2},
        {EndGeneration, "", 0}, {EndGeneration, "", 0}, {Prepare, "", 3}, {Keep, "a", 3}, {Take, "a", 3},
        {Keep, "a", 3}},
       {1, 2},
       {"a"},
       3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<int> freed;
    std::map<int, TFakeStatement> lent;
    std::map<int, uint64_t> lentIn;  // the generation each statement was lent in
    {
      TFakeCache cache(c.Bound);
      EXPECT_EQ(cache.Bound(), c.Bound);
      for (const TStep& step : c.Steps) {
        switch (step.Op) {
          case TOp::Prepare:
            lent[step.Id] = TFakeStatement(new int(step.Id), TFakeFree{&freed});
            lentIn[step.Id] = cache.Generation();
            break;
          case TOp::Keep: {
            ASSERT_TRUE(lent.count(step.Id)) << "statement " << step.Id << " is not lent out";
            TFakeStatement given = std::move(lent[step.Id]);
            lent.erase(step.Id);
            cache.Keep(step.Key, std::move(given), lentIn[step.Id]);
            break;
          }
          case TOp::Take: {
            const uint64_t generation = cache.Generation();
            TFakeStatement taken = cache.Take(step.Key);
            EXPECT_EQ(taken ? *taken : 0, step.Id) << "take " << step.Key;
            if (taken) {
              lentIn[*taken] = generation;
              lent[*taken] = std::move(taken);
            }
            break;
          }
          case TOp::DropAll: cache.DropAll(); break;
          case TOp::EndGeneration: cache.EndGeneration(); break;
        }
      }
      EXPECT_EQ(freed, c.Freed);
      std::vector<std::string> idle;
      cache.ForEachIdle([&](const std::string& AKey, TFakeStatement& AStatement) {
        EXPECT_TRUE(AStatement != nullptr);
        idle.push_back(AKey);
      });
      EXPECT_EQ(idle, c.IdleKeys);
      EXPECT_EQ(cache.Count(), c.IdleKeys.size());
      EXPECT_EQ(cache.Generation(), c.Generation);
      lent.clear();
      freed.clear();
    }
    // The cache frees what it still holds when it goes.
    EXPECT_EQ(freed.size(), c.IdleKeys.size());
  }
}

// A look-up may use any value the key compares with: Firebird finds a statement by its text
// and whether it runs for update, without copying the text.
TEST(IdleStatementCache, ALookUpComparesItsProbeWithTheKeys) {
  TIdleStatementCache<TFBStatementKey, std::unique_ptr<int>> cache(4);
  cache.Keep(TFBStatementKey{"SELECT 1", false}, std::make_unique<int>(1), cache.Generation());
  cache.Keep(TFBStatementKey{"SELECT 1", true}, std::make_unique<int>(2), cache.Generation());
  const std::string text = "SELECT 1";
  EXPECT_EQ(cache.Take(TFBStatementProbe{"SELECT 2", false}), nullptr);
  std::unique_ptr<int> forUpdate = cache.Take(TFBStatementProbe{text, true});
  ASSERT_NE(forUpdate, nullptr);
  EXPECT_EQ(*forUpdate, 2);
  std::unique_ptr<int> plain = cache.Take(TFBStatementProbe{text, false});
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(*plain, 1);
  EXPECT_EQ(cache.Count(), 0u);
}

}  // namespace
}  // namespace quarn
