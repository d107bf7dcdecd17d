#include "data/DataNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/API_Objects.h"

namespace quarn {
namespace {

TEST(DataNames, EachNameReachesItsImplementation) {
  TSortedGUIDLists lists;
  lists.Add(ZEN_Folder::Descriptor(), "A0000000-0000-0000-0000-000000000001");
  struct Case {
    TZEN_Class Class;
    int GUIDs;  // in the class's list
    int Lists;  // in the collection afterwards
  };
  // A known class answers its own list; a class not seen yet gets an empty one, once.
  const std::vector<Case> cases = {
      {ZEN_Folder::Descriptor(), 1, 1},
      {ZEN_Item::Descriptor(), 0, 2},
      {ZEN_Item::Descriptor(), 0, 2},
  };
  for (const Case& c : cases) {
    TGUIDList* list = GetListByClass(lists, c.Class);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list, lists.ListByClass(c.Class));
    EXPECT_EQ(list->ObjectClass, c.Class);
    EXPECT_EQ(list->GUIDs.Count(), c.GUIDs);
    EXPECT_EQ(lists.Count(), c.Lists);
  }
}

}  // namespace
}  // namespace quarn
