// The discovery responder and the component rebuild as the product runs them: the stand-alone
// launcher, a real Apache with mod_quarn, and a real multicast client
// (tests/discovery_client.py). The start answers discovery queries with
// General/QuarnBroadcastPort, from the network only under an access control that checks its
// callers; with General/ReBuildComponents = "1" it rebuilds the component records; once the
// server has stopped nothing answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/pvx_json.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/DiscoveryPort.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/ServicesPeer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"
#include "tests/support/ShippedObjects.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::Answer;
using test_support::RunCommand;
using test_support::Succeeded;
using test_support::TLaunchedServer;
using test_support::WriteFile;

using namespace test_support::shipped;
constexpr const char* cReleasedState = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B03";

// The servers of this program answer on a discovery port of its own (QUARN_DISCOVERY_PORT,
// which the launched server passes on), so that a test run beside this one cannot answer.
const uint16_t gPort = test_support::ProgramDiscoveryPort();

struct TReply {
  std::string Query, Host, Address;
  int Http = 0;
};

// The replies announcing AHttpPort to one query through the interface (other servers of this
// machine may answer as well).
std::vector<TReply> Discover(const std::string& AVia, int AHttpPort, double AWait = 3.0) {
  std::string output;
  const int rc = RunCommand(std::string("/usr/bin/python3 ") + QUARN_SOURCE_ROOT + "/tests/discovery_client.py --via " + AVia +
                                " --wait " + std::to_string(AWait) + " --port " + std::to_string(gPort),
                            output);
  EXPECT_EQ(rc, 0) << output;
  std::vector<TReply> replies;
  std::unique_ptr<TJSONObject> json = JSON::Parse(output);
  const TJSONValue* list = json ? json->Field("replies") : nullptr;
  if (!list || list->Kind() != TJSONKind::jsList) {
    ADD_FAILURE() << output;
    return replies;
  }
  for (const auto& item : list->AsList().Items()) {
    const TJSONObject& o = item->AsObject();
    TReply r{JSONObjectToString(o, "query"), JSONObjectToString(o, "host"), JSONObjectToString(o, "address"),
             std::stoi("0" + JSONObjectToString(o, "http"))};
    if (r.Http == AHttpPort) replies.push_back(r);
  }
  return replies;
}

class DiscoveryApacheTest : public test_support::TFreshServerTest {
 protected:
  void RequireParts() override {
    QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0)
        << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
    std::string probe;
    QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import socket, struct, json'", probe) == 0) << probe;
  }

  // Adds the keys to the section [General] of the server's settings file.
  void AddGeneralSettings(const std::string& AKeys) {
    std::string settings = Server().Settings();
    const size_t general = settings.find("[General]\n");
    if (general == std::string::npos)
      settings += "\n[General]\n" + AKeys;
    else
      settings.insert(general + std::string_view("[General]\n").size(), AKeys);
    WriteFile(Server().Folder + "/LocalQuarn.ini", settings);
  }
};

TEST_F(DiscoveryApacheTest, TheStartAnswersDiscoveryAndRebuildsComponentsWhenAsked) {
  // Without QuarnBroadcastPort the reply carries the port the web server actually listens on.
  ASSERT_EQ(Discover("127.0.0.1", Server().Port).size(), 1u) << Server().Diagnostics();

  // A released component revision, then a start with QuarnBroadcastPort 8080 and the rebuild.
  const std::string session = JSONObjectToString(
      Answer(Server().Json("ISQuarnLogin", R"({"APIVersion":"2.0"})"))->Field("UserAccount")->AsObject(), "SessionID");
  const std::string sessioned = "\"SessionHandle\":\"" + session + "\"";
  std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
      "AddZEN_Folders", std::string("{\"Records\":[{\"HRID\":\"Parts\",\"FolderTypeGUID\":\"") + cGenericFolderType +
                            "\"}]," + sessioned + "}"));
  ASSERT_TRUE(Succeeded(*folder)) << JSON::Stringify(*folder);
  std::unique_ptr<TJSONObject> item = Answer(Server().Json(
      "AddZEN_Items", "{\"Records\":[{\"HRID\":\"RES\",\"FolderGUID\":\"" + test_support::FirstGUID(*folder) +
                          "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle +
                          "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                          "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]," + sessioned + "}"));
  ASSERT_TRUE(Succeeded(*item)) << JSON::Stringify(*item);
  Server().Stop();
  std::string output;
  ASSERT_TRUE(Server().RunStoreScript(std::string("UPDATE ZEN_ItemRevision SET LifeCycleStateGUID = '") + cReleasedState +
                                          "', ReleaseDate = CURRENT_TIMESTAMP WHERE ItemGUID = '" +
                                          test_support::FirstGUID(*item) + "';\nCOMMIT;\n",
                                      output))
      << output;
  AddGeneralSettings("QuarnBroadcastPort=8080\nReBuildComponents=1\n");
  ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
  // The port of the settings, through loopback. Access control "None" serves this machine
  // only: a query through the default interface comes from the network and is not answered.
  const std::vector<TReply> local = Discover("127.0.0.1", 8080);
  ASSERT_EQ(local.size(), 1u) << Server().Diagnostics();
  EXPECT_EQ(local[0].Query, "QueryZentakQuarnInternal");
  EXPECT_FALSE(local[0].Host.empty());
  EXPECT_EQ(local[0].Address, "127.0.0.1");
  EXPECT_TRUE(Discover("default", 8080).empty());
  for (int i = 0; i < 100 && Server().AppLogs().find("Rebuilding components - Done") == std::string::npos; ++i)
    ::usleep(100000);
  const std::string logs = Server().AppLogs();
  EXPECT_NE(logs.find("Rebuilding components "), std::string::npos);
  EXPECT_NE(logs.find("Components processed - 1"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Rebuilding components - Done"), std::string::npos);
  ASSERT_TRUE(Server().RunStoreScript("SELECT 'COUNT=' || COUNT(*) FROM ZEN_Component;\n", output)) << output;
  EXPECT_NE(output.find("COUNT=1"), std::string::npos) << output;

  // Stopped: nothing answers.
  Server().Stop();
  EXPECT_TRUE(Discover("127.0.0.1", 8080, 2.0).empty());
}

// Under the access control "IDSClient" a server that listens on loopback can be reached from
// this machine only: it answers queries from loopback, and a query through the network,
// which could not reach its HTTP port, is not answered either.
class DiscoveryIdentityApacheTest : public test_support::TServicesPeerTest {};

TEST_F(DiscoveryIdentityApacheTest, AServerOnLoopbackAnswersThisMachineOnly) {
  QUARN_REQUIRE_REAL_PART(fs::exists(QUARN_SERVER_PROGRAM) && fs::exists(QUARN_SERVER_MODULE))
      << "the launcher or mod_quarn is not built";
  QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0)
      << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
  TLaunchedServer server;
  ASSERT_TRUE(server.StartWithIdentityServices(Peer().IdentityURL(), Peer().SecurityURL())) << server.Diagnostics();
  const std::vector<TReply> local = Discover("127.0.0.1", server.Port);
  ASSERT_EQ(local.size(), 1u) << server.Diagnostics();
  EXPECT_EQ(local[0].Address, "127.0.0.1");
  EXPECT_TRUE(Discover("default", server.Port).empty()) << server.Diagnostics();
}

}  // namespace
}  // namespace quarn
