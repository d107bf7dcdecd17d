// The parameter map: names unique ignoring case, the last value set wins, absent names read
// as empty, and lookups stay right across many names (the list is searched by halves).
#include "domain/ParameterMap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn {
namespace {

TEST(ParameterMapTest, SetsAndGetsByNameIgnoringCase) {
  struct Step {
    std::string Name;
    std::string Value;
  };
  struct Case {
    std::string Title;
    std::vector<Step> Sets;
    std::string Get;
    std::string Expected;
    int Count;
  };
  const std::vector<Case> cases = {
      {"one name", {{"abc", "1"}}, "abc", "1", 1},
      {"other case replaces", {{"abc", "1"}, {"ABC", "2"}}, "abc", "2", 1},
      {"read in any case", {{"State-A", "G1"}}, "sTATE-a", "G1", 1},
      {"never set", {{"abc", "1"}}, "abd", "", 1},
      {"empty value looks absent", {{"abc", ""}}, "abc", "", 1},
      {"distinct names kept", {{"b", "2"}, {"a", "1"}, {"c", "3"}}, "b", "2", 3},
      {"empty map", {}, "x", "", 0},
  };
  for (const Case& c : cases) {
    TParameterMap map;
    for (const Step& s : c.Sets) map.SetParameter(s.Name, s.Value);
    EXPECT_EQ(map.GetParameter(c.Get), c.Expected) << c.Title;
    EXPECT_EQ(map.Count(), c.Count) << c.Title;
  }
}

TEST(ParameterMapTest, FindsEveryNameAmongManyInsertedOutOfOrder) {
  TParameterMap map;
  // Names inserted in a scrambled order, some twice in another case.
  for (int i = 0; i < 300; ++i) {
    const int k = (i * 37) % 300;
    map.SetParameter("State" + std::to_string(k), "old");
    map.SetParameter("STATE" + std::to_string(k), "G" + std::to_string(k));
  }
  EXPECT_EQ(map.Count(), 300);
  for (int k = 0; k < 300; ++k) EXPECT_EQ(map.GetParameter("state" + std::to_string(k)), "G" + std::to_string(k)) << k;
  EXPECT_EQ(map.GetParameter("state300"), "");
}

TEST(ParameterMapTest, ClearEmptiesTheMap) {
  TParameterMap map;
  map.SetParameter("a", "1");
  map.SetParameter("b", "2");
  map.Clear();
  EXPECT_EQ(map.Count(), 0);
  EXPECT_EQ(map.GetParameter("a"), "");
  map.SetParameter("A", "3");
  EXPECT_EQ(map.GetParameter("a"), "3");
}

}  // namespace
}  // namespace quarn
