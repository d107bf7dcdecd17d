// Adds that race through the stand-alone launcher, a real Apache and mod_quarn on the
// embedded store: 32 clients at once add one folder name under one parent, at the root, and
// one item name; exactly one of each is stored and every other client is answered the rule's
// own message. A store that already holds duplicates (made before its unique indexes)
// starts, keeps them and names them in the log.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/pvx_json.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/WebMethodAnswers.h"
#include "tests/support/ShippedObjects.h"

namespace quarn {
namespace {

using test_support::Answer;
using test_support::FirstMessage;
using test_support::Records;
using test_support::Succeeded;
using test_support::THttpAnswer;

using namespace test_support::shipped;
constexpr int cRacers = 32;

std::string FolderRecord(const std::string& AHRID, const std::string& AParent) {
  return "{\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderTypeGUID\":\"" + cGenericFolderType +
         "\",\"ParentFolderGUID\":\"" + AParent + "\"}]}";
}

std::string ItemRecord(const std::string& AHRID, const std::string& AFolder) {
  return "{\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderGUID\":\"" + AFolder + "\",\"ContentTypeGUID\":\"" +
         cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" +
         cNumericScheme + "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]}";
}

class UniqueApacheTest : public test_support::TFreshServerTest {
 protected:
  // cRacers clients, each on its own connection, post the same call at once. Answers how
  // many stored, and each failure message with how often it came.
  std::pair<int, std::map<std::string, int>> Race(const std::string& AMethod, const std::string& ABody) {
    std::vector<std::string> answers(cRacers);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < cRacers; ++i) {
      clients.emplace_back([&, i] {
        ++ready;
        while (!go) std::this_thread::yield();
        answers[static_cast<size_t>(i)] = Server().Json(AMethod, ABody).Body;
      });
    }
    while (ready < cRacers) std::this_thread::yield();
    go = true;
    for (std::thread& c : clients) c.join();
    int stored = 0;
    std::map<std::string, int> failures;
    for (const std::string& body : answers) {
      std::unique_ptr<TJSONObject> json = JSON::Parse(body);
      if (!json)
        ++failures["not JSON: " + body.substr(0, 200)];
      else if (Succeeded(*json))
        ++stored;
      else
        ++failures[FirstMessage(*json)];
    }
    return {stored, failures};
  }

  static std::string Describe(const std::pair<int, std::map<std::string, int>>& AOutcome) {
    std::string text = std::to_string(AOutcome.first) + " stored;";
    for (const auto& [message, count] : AOutcome.second) text += " " + std::to_string(count) + " x \"" + message + "\"";
    return text;
  }

  void ExpectOneWinner(const std::pair<int, std::map<std::string, int>>& AOutcome, const std::string& AMessage) {
    EXPECT_EQ(AOutcome.first, 1) << Describe(AOutcome);
    EXPECT_EQ(AOutcome.second.size(), 1u) << Describe(AOutcome);
    EXPECT_EQ(AOutcome.second.count(AMessage) ? AOutcome.second.at(AMessage) : 0, cRacers - 1) << Describe(AOutcome);
  }

  int Count(const std::string& AMethod, const std::string& AFilter) {
    std::unique_ptr<TJSONObject> read = Answer(Server().Json(AMethod, "{\"Filter\":\"" + AFilter + "\"}"));
    EXPECT_TRUE(Succeeded(*read)) << JSON::Stringify(*read);
    return Records(*read).Count();
  }
};

TEST_F(UniqueApacheTest, RacingFolderAndItemAddsStoreOneEach) {
  std::unique_ptr<TJSONObject> parent = Answer(Server().Json("AddZEN_Folders", FolderRecord("Race parent", "")));
  ASSERT_TRUE(Succeeded(*parent)) << JSON::Stringify(*parent);
  const std::string parentGUID = test_support::FirstGUID(*parent);
  const size_t logged = Server().AppLogs().size();

  ExpectOneWinner(Race("AddZEN_Folders", FolderRecord("FRa-0", parentGUID)), "Duplicate folder HRID.");
  EXPECT_EQ(Count("GetZEN_Folders", "HRID = 'FRa-0'"), 1);
  ExpectOneWinner(Race("AddZEN_Folders", FolderRecord("FRa-root", "")), "Duplicate folder HRID.");
  EXPECT_EQ(Count("GetZEN_Folders", "HRID = 'FRa-root'"), 1);

  ExpectOneWinner(Race("AddZEN_Items", ItemRecord("IRa-0", parentGUID)), "Duplicate item HRID: IRa-0.");
  EXPECT_EQ(Count("GetZEN_Items", "HRID = 'IRa-0'"), 1);
  // One revision carries the name its released files are stored under.
  EXPECT_EQ(Count("GetZEN_ItemRevisions", "HRID = 'IRa-0-1'"), 1);
  // Losing such a race is the clients' business, answered in the rule's words: the server's
  // log has no error for it.
  const std::string logs = Server().AppLogs();
  EXPECT_EQ(logs.find(" ERROR ", logged), std::string::npos) << logs.substr(logged);
}

TEST_F(UniqueApacheTest, AStoreHoldingDuplicatesStartsAndNamesThem) {
  Server().Stop();
  // The store as a server without the unique index left it: two folders "Twin" at the root.
  std::string output;
  ASSERT_TRUE(Server().RunStoreScript(
      "DROP INDEX UX_Folder_ParentHRID;\nCOMMIT;\n"
      "INSERT INTO ZEN_Folder (GUID, HRID, FolderTypeGUID, ParentFolderGUID, Attributes, SharingControl) VALUES "
      "('7F11E000-0000-4000-8000-000000000001', 'Twin', '" +
          std::string(cGenericFolderType) +
          "', '', 0, 0);\n"
          "INSERT INTO ZEN_Folder (GUID, HRID, FolderTypeGUID, ParentFolderGUID, Attributes, SharingControl) VALUES "
          "('7F11E000-0000-4000-8000-000000000002', 'Twin', '" +
          cGenericFolderType + "', '', 0, 0);\nCOMMIT;\n",
      output))
      << output;
  ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
  const std::string logs = Server().AppLogs();
  EXPECT_NE(logs.find("The store holds folders under one parent with one HRID"), std::string::npos) << logs;
  EXPECT_NE(logs.find("HRID 'Twin': 2 rows"), std::string::npos) << logs;
  // Both are kept and served; the rule's check still refuses a third.
  EXPECT_EQ(Count("GetZEN_Folders", "HRID = 'Twin'"), 2);
  std::unique_ptr<TJSONObject> third = Answer(Server().Json("AddZEN_Folders", FolderRecord("Twin", "")));
  EXPECT_FALSE(Succeeded(*third));
  EXPECT_EQ(FirstMessage(*third), "Duplicate folder HRID.");
  // The other rules have their indexes: items still race to one.
  ExpectOneWinner(Race("AddZEN_Items", ItemRecord("IRc-0", "7F11E000-0000-4000-8000-000000000001")),
                  "Duplicate item HRID: IRc-0.");
}

}  // namespace
}  // namespace quarn
