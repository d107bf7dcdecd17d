// Links that close a cycle (A links to B and B back to A, or round three items or revisions),
// through the stand-alone launcher, a real Apache and mod_quarn: the cycle is stored, a read of
// its links with every child list and "Recursive" answers each link once, a count counts each
// once, the items and revisions read with their children answer as they do without a cycle, and
// an item's delete takes the item links at its own ends; every answer comes whole, since no
// call follows a link past its other end.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/pvx_json.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

using test_support::Answer;
using test_support::Field;
using test_support::FirstGUID;
using test_support::FirstSucceeded;
using test_support::Records;
using test_support::Succeeded;

using namespace test_support::shipped;

class LinkCyclesApacheTest : public test_support::TLaunchedServerTest {
 protected:
  struct TNode {
    std::string Item, Revision;
  };

  // A folder of its own and ACount items in it, each with its first revision.
  static std::vector<TNode> AddItems(const std::string& AName, int ACount) {
    std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
        "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"" + AName + "\",\"FolderTypeGUID\":\"" +
                              std::string(cGenericFolderType) + "\"}]}"));
    EXPECT_TRUE(Succeeded(*folder)) << JSON::Stringify(*folder);
    std::vector<TNode> nodes;
    for (int i = 0; i < ACount; ++i) {
      const std::string hrid = AName + "-" + std::to_string(i);
      std::unique_ptr<TJSONObject> item = Answer(Server().Json(
          "AddZEN_Items", "{\"Records\":[{\"HRID\":\"" + hrid + "\",\"FolderGUID\":\"" + FirstGUID(*folder) +
                              "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                              cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                              "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]}"));
      EXPECT_TRUE(FirstSucceeded(*item)) << JSON::Stringify(*item);
      std::unique_ptr<TJSONObject> read =
          Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"HRID = '" + hrid + "-1'\"}"));
      EXPECT_EQ(Records(*read).Count(), 1) << JSON::Stringify(*read);
      if (Records(*read).Count() != 1) return {};
      nodes.push_back({FirstGUID(*item), Field(Records(*read), 0, "GUID")});
    }
    return nodes;
  }

  static std::string InList(const std::vector<std::string>& AGUIDs) {
    std::string list;
    for (const std::string& guid : AGUIDs) list += (list.empty() ? "'" : ", '") + guid + "'";
    return list;
  }
};

TEST_F(LinkCyclesApacheTest, CyclesOfLinksAreStoredReadCountedAndDeletedWhole) {
  for (const bool itemLinks : {true, false}) {
    for (const int length : {2, 3}) {
      const std::string kind = itemLinks ? "Item" : "ItemRevision";
      SCOPED_TRACE(kind + " links, a cycle of " + std::to_string(length));
      const std::vector<TNode> nodes = AddItems(kind + "Cycle" + std::to_string(length), length);
      ASSERT_EQ(nodes.size(), static_cast<size_t>(length));
      std::vector<std::string> ends;
      for (const TNode& node : nodes) ends.push_back(itemLinks ? node.Item : node.Revision);

      // Each link with a parameter of its own, closing the cycle with the last.
      std::set<std::string> added;
      for (int i = 0; i < length; ++i) {
        const std::string record = itemLinks ? "{\"ParentItemGUID\":\"" + ends[i] + "\",\"ChildItemGUID\":\"" +
                                                   ends[(i + 1) % length] + "\",\"LinkParameters\":[{\"HRID\":\"Qty\"}]}"
                                             : "{\"ParentItemRevisionGUID\":\"" + ends[i] +
                                                   "\",\"ChildItemRevisionGUID\":\"" + ends[(i + 1) % length] +
                                                   "\",\"LinkParameters\":[{\"HRID\":\"Qty\"}]}";
        std::unique_ptr<TJSONObject> link = Answer(Server().Json("AddZEN_" + kind + "Links", "{\"Records\":[" + record + "]}"));
        ASSERT_TRUE(FirstSucceeded(*link)) << JSON::Stringify(*link);
        added.insert(FirstGUID(*link));
      }
      const std::string parents = std::string(itemLinks ? "ParentItemGUID" : "ParentItemRevisionGUID") + " IN (" +
                                  InList(ends) + ")";

      std::unique_ptr<TJSONObject> read = Answer(Server().Json(
          "GetZEN_" + kind + "Links",
          "{\"Filter\":\"" + parents + "\",\"Options\":[\"IncludeAllChildObjects=true\",\"Recursive=true\"]}"));
      ASSERT_TRUE(Succeeded(*read)) << JSON::Stringify(*read);
      std::multiset<std::string> answered;
      for (int i = 0; i < Records(*read).Count(); ++i) {
        const TJSONObject& link = Records(*read).Child(i)->AsObject();
        answered.insert(JSONObjectToString(link, "GUID"));
        const TJSONValue* parameters = link.Field("LinkParameters");
        ASSERT_TRUE(parameters && parameters->Kind() == TJSONKind::jsList) << JSON::Stringify(link);
        EXPECT_EQ(parameters->AsList().Count(), 1) << JSON::Stringify(link);
      }
      EXPECT_EQ(answered, std::multiset<std::string>(added.begin(), added.end()));
      if (!itemLinks) {
        std::unique_ptr<TJSONObject> counted =
            Answer(Server().Json("GetZEN_ItemRevisionLinksCount", "{\"Filter\":\"" + parents + "\"}"));
        EXPECT_EQ(JSONObjectToInteger(*counted, "RecordsCount"), length) << JSON::Stringify(*counted);
      }

      // The items of the cycle with every child list: each once, with its one revision.
      std::vector<std::string> items;
      for (const TNode& node : nodes) items.push_back(node.Item);
      std::unique_ptr<TJSONObject> withChildren = Answer(Server().Json(
          "GetZEN_Items", "{\"Filter\":\"GUID IN (" + InList(items) +
                              ")\",\"Options\":[\"IncludeAllChildObjects=true\",\"IncludeAllItemRevisions=true\","
                              "\"Recursive=true\"]}"));
      ASSERT_TRUE(Succeeded(*withChildren)) << JSON::Stringify(*withChildren);
      ASSERT_EQ(Records(*withChildren).Count(), length) << JSON::Stringify(*withChildren);
      for (int i = 0; i < length; ++i) {
        const TJSONValue* revisions = Records(*withChildren).Child(i)->AsObject().Field("Revisions");
        ASSERT_TRUE(revisions && revisions->Kind() == TJSONKind::jsList);
        EXPECT_EQ(revisions->AsList().Count(), 1);
      }

      if (itemLinks) {
        // The first item goes with the links at its two ends; the others of the cycle stay.
        std::unique_ptr<TJSONObject> deleted =
            Answer(Server().Json("DeleteZEN_Items", "{\"GUIDList\":[\"" + nodes[0].Item + "\"]}"));
        EXPECT_TRUE(FirstSucceeded(*deleted)) << JSON::Stringify(*deleted);
        std::unique_ptr<TJSONObject> left =
            Answer(Server().Json("GetZEN_ItemLinks", "{\"Filter\":\"" + parents + "\"}"));
        EXPECT_EQ(Records(*left).Count(), length - 2) << JSON::Stringify(*left);
      }
    }
  }
}

}  // namespace
}  // namespace quarn
