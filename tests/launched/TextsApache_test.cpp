// The texts callers write, through the stand-alone launcher, a real Apache with mod_quarn, the
// access control "IDSClient" with the fake identity and security services, and the fake search
// service: two organisations, Acme (Ann, and Ada its administrator) and Evil (Eve).
//   - A text that XML 1.0 cannot carry (U+FFFE, U+FFFF, a control character other than tab,
//     CR and LF) is refused in every text member, on every route; one stored before that rule
//     leaves every SOAP answer well-formed, and a store holding one builds its search index.
//   - One update the search service refuses holds back no other organisation's updates.
//   - A name shows a visible character that is not a dot, takes no look-alike dots, lone
//     combining mark, format, private-use or noncharacter, and no blank at either end.
//   - An administrator of an organisation of more than 1,000 users administers all its rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/TextForms.h"
#include "base/pvx_json.h"
#include "server/SystemInternet.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/RealPart.h"
#include "tests/support/SearchPeer.h"
#include "tests/support/ServicesPeer.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::Answer;
using test_support::FirstMessage;
using test_support::FirstSucceeded;
using test_support::Records;
using test_support::Sessioned;
using test_support::TLaunchedServer;
using test_support::TSearchCall;
using test_support::TSearchPeer;
using test_support::WriteFile;
using namespace test_support::shipped;

constexpr const char* cIndexName = "Quarnv1";
constexpr const char* cNoFacet = "C623975962814A5FAAD7FA1CD85DA0DB";
constexpr const char* cAcme = "7E470000-0000-4000-8000-0000000000A1";
constexpr const char* cEvil = "7E470000-0000-4000-8000-0000000000A2";
constexpr const char* cAnn = "7E470000-0000-4000-8000-0000000000B1";
constexpr const char* cAda = "7E470000-0000-4000-8000-0000000000B2";
constexpr const char* cEve = "7E470000-0000-4000-8000-0000000000C1";
constexpr const char* cPublicTrustee = "044927FF-D489-11E1-A429-385E32E0CE67";
constexpr const char* cUncarriable = "holds a character that cannot be stored";

bool WaitFor(const std::function<bool()>& ACheck, int ASeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ACheck()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return ACheck();
}

std::string SoapCall(const std::string& AOperation, const std::string& AContent, const std::string& ASession) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><" +
         AOperation + ">" + AContent + "<SessionHandle>" + ASession + "</SessionHandle></" + AOperation +
         "></soap:Body></soap:Envelope>";
}

// The offset of the first character of AText that is no XML 1.0 character (the Char
// production: tab, LF, CR, U+0020..U+D7FF, U+E000..U+FFFD, U+10000..U+10FFFF, as valid UTF-8);
// npos when every one is.
size_t FirstNonXMLChar(std::string_view AText) {
  for (size_t at = 0; at < AText.size();) {
    const TUtf8Char c = DecodeUtf8(AText, at);
    const char32_t cp = c.CodePoint;
    const bool ok = c.Valid && (cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                                (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000);
    if (!ok) return at;
    at += c.Length;
  }
  return std::string_view::npos;
}

// The suite's tests share one server (each names its own folders and items); the tests that
// write into the store beside the server or name the search service in its settings
// (TextsOwnServerApacheTest) start a server of their own.
class TextsApacheTest : public test_support::TServicesPeerTest {
 protected:
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
    TServicesPeerTest::TearDownTestSuite();
  }
  virtual bool OwnServer() const { return false; }

  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(fs::exists(QUARN_SERVER_PROGRAM) && fs::exists(QUARN_SERVER_MODULE))
        << "the launcher or mod_quarn is not built";
    QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0)
        << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
    TServicesPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    InstallCurlHttpPost();
    std::string error;
    QUARN_REQUIRE_REAL_PART(search_.Start(error)) << "the search peer did not start: " << error;
    ASSERT_TRUE(search_.ResetCalls());
    if (OwnServer()) {
      own_ = std::make_unique<TLaunchedServer>();
      server_ = own_.get();
    } else if (!shared_) {
      // The suite's first test starts its server; one that did not start is started again by
      // the next test.
      shared_ = new TLaunchedServer();
      if (!shared_->StartWithIdentityServices(Peer().IdentityURL(), Peer().SecurityURL())) {
        const std::string diagnostics = shared_->Diagnostics();
        delete shared_;
        shared_ = nullptr;
        FAIL() << diagnostics;
      }
      server_ = shared_;
    } else {
      server_ = shared_;
    }
    if (OwnServer()) {
      ASSERT_TRUE(server_->StartWithIdentityServices(Peer().IdentityURL(), Peer().SecurityURL()))
          << server_->Diagnostics();
    }
    for (const auto& [account, name] : {std::pair{cAcme, "Acme"}, std::pair{cEvil, "Evil"}})
      Seed("/identity/account", std::string("{\"AccountId\":\"") + account + "\",\"AccountName\":\"" + name +
                                    "\",\"Parameters\":{\"IsActive\":\"True\"}}");
    Ann = User(cAnn, cAcme, "Acme", "ann");
    Ada = User(cAda, cAcme, "Acme", "ada");
    Eve = User(cEve, cEvil, "Evil", "eve");
    Seed("/identity/group", std::string("{\"GroupId\":\"7E470000-0000-4000-8000-0000000000E1\",\"Name\":"
                                        "\"Administrators\",\"AccountID\":\"") +
                                cAcme + "\",\"Members\":[\"" + cAda + "\"]}");
    ASSERT_FALSE(Ann.empty() || Ada.empty() || Eve.empty());
  }

  static std::string User(const std::string& AUser, const std::string& AAccount, const std::string& AOrg,
                          const std::string& AName) {
    Seed("/identity/user", "{\"UserId\":\"" + AUser + "\",\"UserName\":\"" + AName + "\",\"Password\":\"pw\"," +
                               "\"AccountId\":\"" + AAccount + "\",\"FullName\":\"" + AName + "\",\"Organisation\":\"" +
                               AOrg + "\",\"Parameters\":{\"IsActive\":\"True\"}}");
    return Seed("/identity/session", "{\"user\":\"" + AUser + "\"}", "session");
  }

  // Stops the server, names the search service in its settings and starts it again.
  void UseSearchService() {
    server_->Stop();
    std::string settings = server_->Settings();
    const size_t section = settings.find("[Services]\n");
    ASSERT_NE(section, std::string::npos) << settings;
    settings.insert(section + std::string_view("[Services]\n").size(), "SearchServiceURL=" + search_.ServiceURL() + "\n");
    WriteFile(server_->Folder + "/LocalQuarn.ini", settings);
    ASSERT_TRUE(server_->Start()) << server_->Diagnostics();
  }

  bool IndexReady() const { return server_->Json("IsSearchIndexReady", "{}").Body == "{\"Result\":1}"; }

  std::unique_ptr<TJSONObject> Call(const std::string& AMethod, const std::string& ASession, const std::string& ARest) {
    return Answer(server_->Json(AMethod, Sessioned(ASession, ARest)));
  }

  std::string AddFolder(const std::string& ASession, const std::string& AHRID, const std::string& ADescription = "") {
    std::unique_ptr<TJSONObject> added =
        Call("AddZEN_Folders", ASession,
             "\"Records\":[{\"HRID\":\"" + AHRID + "\",\"Description\":\"" + ADescription + "\",\"FolderTypeGUID\":\"" +
                 cGenericFolderType + "\"}]");
    EXPECT_TRUE(FirstSucceeded(*added)) << JSON::Stringify(*added);
    return test_support::FirstGUID(*added);
  }

  // The folders of that HRID the session reads.
  int FoldersNamed(const std::string& ASession, const std::string& AHRID) {
    std::unique_ptr<TJSONObject> read = Call("GetZEN_Folders", ASession, "\"Filter\":\"HRID = '" + AHRID + "'\"");
    return Records(*read).Count();
  }

  // The fields of the search peer's document of the key (none while it has no such one).
  std::map<std::string, std::string> Document(const std::string& AKey) {
    return search_.Document(cIndexName, std::string("Id") + cNoFacet, AKey);
  }

  // The AddDocument calls the search peer received for the key.
  int AddDocumentCallsFor(const std::string& AKey) {
    std::string error;
    int n = 0;
    for (const TSearchCall& c : search_.SearchCalls(error))
      n += c.Operation == "AddDocument" && c.Request.Body.find(AKey) != std::string::npos;
    return n;
  }

  TSearchPeer search_;
  static inline TLaunchedServer* shared_ = nullptr;
  std::unique_ptr<TLaunchedServer> own_;
  TLaunchedServer* server_ = nullptr;
  std::string Ann, Ada, Eve;
};

class TextsOwnServerApacheTest : public TextsApacheTest {
 protected:
  bool OwnServer() const override { return true; }
};

// Every text member on every route: names, descriptions, comments, parameter names and values,
// sent in JSON (as escapes) or in SOAP (as raw UTF-8), by an add or an update. None is stored.
TEST_F(TextsApacheTest, ATextXMLCannotCarryIsRefusedInEveryMemberOnEveryRoute) {
  const std::string existing = AddFolder(Ann, "Kept", "as it was");
  ASSERT_FALSE(existing.empty());
  const std::string item = [&] {
    return std::string("{\"HRID\":\"BAD-ITEM\",\"FolderGUID\":\"") + existing + "\",\"ContentTypeGUID\":\"" +
           cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" +
           cNumericScheme + "\",";
  }();
  struct TCase {
    const char* What;
    const char* Method;  // JSON method, or "SOAP"
    std::string Body;
  };
  const std::string folder = std::string("\"FolderTypeGUID\":\"") + cGenericFolderType + "\"";
  const std::vector<TCase> cases = {
      {"a folder's description holding U+FFFF", "AddZEN_Folders",
       "\"Records\":[{\"HRID\":\"BAD1\",\"Description\":\"a\\uFFFFb\"," + folder + "}]"},
      {"a folder's description holding U+FFFE", "AddZEN_Folders",
       "\"Records\":[{\"HRID\":\"BAD2\",\"Description\":\"\\uFFFE\"," + folder + "}]"},
      {"a folder's description holding U+0001", "AddZEN_Folders",
       "\"Records\":[{\"HRID\":\"BAD3\",\"Description\":\"x\\u0001\"," + folder + "}]"},
      {"a folder's name holding U+FFFF", "AddZEN_Folders", "\"Records\":[{\"HRID\":\"BAD4\\uFFFF\"," + folder + "}]"},
      {"an update of a folder's description", "UpdateZEN_Folders",
       "\"Records\":[{\"GUID\":\"" + existing + "\",\"HRID\":\"Kept\",\"Description\":\"\\uFFFF\"," + folder + "}]"},
      {"an item's description", "AddZEN_Items", "\"Records\":[" + item + "\"Description\":\"\\uFFFF\"}]"},
      {"a revision's description", "AddZEN_Items",
       "\"Records\":[" + item + "\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"],\"Description\":\"\\uFFFF\"}]}]"},
      {"a revision's comment", "AddZEN_Items",
       "\"Records\":[" + item + "\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"],\"Comment\":\"\\uFFFE\"}]}]"},
      {"a parameter's value", "AddZEN_Items",
       "\"Records\":[" + item +
           "\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"],\"RevisionParameters\":[{\"HRID\":\"P\","
           "\"ParameterValue\":\"\\uFFFF\"}]}]}]"},
      {"a parameter's name", "AddZEN_Items",
       "\"Records\":[" + item +
           "\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"],\"RevisionParameters\":[{\"HRID\":\"P\\uFFFF\","
           "\"ParameterValue\":\"v\"}]}]}]"},
      {"a SOAP folder's description", "SOAP",
       std::string("<Records><item><HRID>BAD5</HRID><Description>a\xEF\xBF\xBF</Description><FolderTypeGUID>") +
           cGenericFolderType + "</FolderTypeGUID></item></Records>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    if (std::string(c.Method) == "SOAP") {
      const std::string body = server_->Soap(SoapCall("AddZEN_Folders", c.Body, Ann)).Body;
      EXPECT_NE(body.find(cUncarriable), std::string::npos) << body;
      EXPECT_NE(body.find("<Success>false</Success>"), std::string::npos) << body;
      continue;
    }
    std::unique_ptr<TJSONObject> answer = Call(c.Method, Ann, c.Body);
    EXPECT_FALSE(FirstSucceeded(*answer)) << JSON::Stringify(*answer);
    const std::string message = FirstMessage(*answer);
    EXPECT_TRUE(message.find(cUncarriable) != std::string::npos || message.find("Invalid") == 0) << message;
  }
  for (const char* name : {"BAD1", "BAD2", "BAD3", "BAD5"}) EXPECT_EQ(FoldersNamed(Ann, name), 0) << name;
  std::unique_ptr<TJSONObject> items = Call("GetZEN_Items", Ann, "\"Filter\":\"HRID = 'BAD-ITEM'\"");
  EXPECT_EQ(Records(*items).Count(), 0) << JSON::Stringify(*items);
  std::unique_ptr<TJSONObject> kept = Call("GetZEN_Folders", Ann, "\"Filter\":\"GUID = '" + existing + "'\"");
  ASSERT_EQ(Records(*kept).Count(), 1);
  EXPECT_EQ(test_support::Field(Records(*kept), 0, "Description"), "as it was");
}

// Under "IDSClient" too, a GUID a record names or a delete names with bytes that are no UTF-8
// is refused by its member's name before any statement (no engine error, no ERROR line), and
// no answer repeats the bytes.
TEST_F(TextsApacheTest, AGUIDThatIsNoUTF8IsRefusedBeforeAnyStatement) {
  const std::string bad = "7E470000-0000-4000-8000-\xFF\xFE" "0000000001";
  const size_t logged = server_->AppLogs().size();
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"AddZEN_Folders", "\"Records\":[{\"HRID\":\"BadParent\",\"FolderTypeGUID\":\"" + std::string(cGenericFolderType) +
                             "\",\"ParentFolderGUID\":\"" + bad + "\"}]"},
      {"DeleteZEN_Folders", "\"GUIDList\":[\"" + bad + "\"]"},
  };
  for (const auto& [method, rest] : calls) {
    SCOPED_TRACE(method);
    const test_support::THttpAnswer answer = server_->Json(method, Sessioned(Ann, rest));
    EXPECT_EQ(FirstInvalidUtf8(answer.Body), std::string::npos) << answer.Body;
    std::unique_ptr<TJSONObject> json = Answer(answer);
    EXPECT_FALSE(FirstSucceeded(*json)) << answer.Body;
    EXPECT_NE(FirstMessage(*json).find(cUncarriable), std::string::npos) << answer.Body;
  }
  EXPECT_EQ(server_->AppLogs().find(" ERROR ", logged), std::string::npos) << server_->AppLogs().substr(logged);
  EXPECT_EQ(FoldersNamed(Ann, "BadParent"), 0);
}

// Texts stored before the rule (written here straight into the store): every SOAP answer
// that lists them, another organisation's user's included, stays well-formed XML, each such
// character written as U+FFFD.
TEST_F(TextsOwnServerApacheTest, TextsStoredEarlierLeaveEveryXMLAnswerWellFormed) {
  const std::string guid = AddFolder(Ann, "Legacy", "plain");
  ASSERT_FALSE(guid.empty());
  std::string output;
  ASSERT_TRUE(server_->RunStoreScript(
      "UPDATE ZEN_Folder SET Description = _UTF8 'a\xEF\xBF\xBF" "b\x01" "c\xEF\xBF\xBE', HRID = _UTF8 'Legacy\xEF\xBF\xBF' "
      "WHERE GUID = '" + guid + "';\nINSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" +
          guid + "', '" + cPublicTrustee + "', 0, 1);\nCOMMIT;\n",
      output))
      << output;
  for (const auto& [who, session] : {std::pair{"its owner", Ann}, std::pair{"another organisation's user", Eve}}) {
    SCOPED_TRACE(who);
    const std::string body =
        server_->Soap(SoapCall("GetZEN_Folders", "<Filter>GUID = '" + guid + "'</Filter>", session)).Body;
    ASSERT_NE(body.find("<Success>true</Success>"), std::string::npos) << body;
    EXPECT_EQ(FirstNonXMLChar(body), std::string::npos) << body;
    EXPECT_NE(body.find("<Description>a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD</Description>"), std::string::npos)
        << body;
    EXPECT_NE(body.find("<HRID>Legacy\xEF\xBF\xBD</HRID>"), std::string::npos) << body;
  }
}

// A store that holds such a name builds its search index: the document carries U+FFFD where
// the service could not take the character.
TEST_F(TextsOwnServerApacheTest, AStoreHoldingATextXMLCannotCarryBuildsItsSearchIndex) {
  const std::string guid = AddFolder(Ann, "Indexed", "plain");
  ASSERT_FALSE(guid.empty());
  std::string output;
  ASSERT_TRUE(server_->RunStoreScript("UPDATE ZEN_Folder SET HRID = _UTF8 'Indexed\xEF\xBF\xBF' WHERE GUID = '" + guid +
                                          "';\nCOMMIT;\n",
                                      output))
      << output;
  UseSearchService();
  ASSERT_TRUE(WaitFor([&] { return IndexReady(); }, 60)) << server_->AppLogs();
  EXPECT_EQ(server_->AppLogs().find("Creating the search index failed"), std::string::npos) << server_->AppLogs();
  EXPECT_EQ(Document("F_" + guid)[std::string("HRID") + cNoFacet], "Indexed\xEF\xBF\xBD");
}

// One organisation's update that the search service refuses holds back no other's: Eve's
// folder's update is refused once and set aside; Ann's folder is indexed while Eve's update
// waits for its next try (a minute later), and the log says so.
TEST_F(TextsOwnServerApacheTest, AnUpdateTheSearchServiceRefusesHoldsBackNoOtherOrganisation) {
  UseSearchService();
  ASSERT_TRUE(WaitFor([&] { return IndexReady(); }, 60)) << server_->AppLogs();
  std::string error;
  ASSERT_TRUE(search_.Script("AddDocument", "fault", 1, "Malformed request", error)) << error;
  const std::string evils = AddFolder(Eve, "Evil's");
  ASSERT_TRUE(WaitFor([&] { return AddDocumentCallsFor("F_" + evils) == 1; }, 30));
  const std::string acmes = AddFolder(Ann, "Acme's");
  ASSERT_FALSE(evils.empty() || acmes.empty());
  EXPECT_TRUE(WaitFor([&] { return !Document("F_" + acmes).empty() && AddDocumentCallsFor("F_" + evils) == 1; }, 50))
      << server_->AppLogs();
  EXPECT_TRUE(Document("F_" + evils).empty());
  EXPECT_NE(server_->AppLogs().find("The search service refused the index update of F_" + evils), std::string::npos)
      << server_->AppLogs();
}

// Names: a visible character that is not a dot, no look-alike dots, no lone combining mark,
// no format, private-use or noncharacter, no blank at either end; for folders (JSON and
// SOAP), items and parameters alike. Ordinary names pass.
TEST_F(TextsApacheTest, ANameShowsAVisibleCharacterOtherThanADot) {
  const std::string parent = AddFolder(Ann, "Names");
  ASSERT_FALSE(parent.empty());
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"fullwidth dots", "\\uFF0E\\uFF0E"},
      {"one-dot leaders", "\\u2024\\u2024"},
      {"a two-dot leader", "\\u2025"},
      {"a lone combining mark", "\\u0301"},
      {"a mark before its letter", "\\u0301a"},
      {"an interlinear annotation", "A\\uFFF9B"},
      {"a private-use character", "\\uE000"},
      {"a noncharacter", "x\\uFDD0"},
      {"a leading blank", " A"},
      {"a trailing blank", "A "},
      {"a trailing no-break space", "A\\u00A0"},
  };
  int n = 0;
  for (const auto& [what, name] : refused) {
    SCOPED_TRACE(what);
    const std::string tag = std::to_string(++n);
    std::unique_ptr<TJSONObject> folder = Call(
        "AddZEN_Folders", Ann,
        "\"Records\":[{\"HRID\":\"" + name + "\",\"FolderTypeGUID\":\"" + std::string(cGenericFolderType) + "\"}]");
    EXPECT_FALSE(FirstSucceeded(*folder)) << JSON::Stringify(*folder);
    EXPECT_EQ(FirstMessage(*folder).rfind("Invalid folder HRID.", 0), 0u) << FirstMessage(*folder);
    std::unique_ptr<TJSONObject> item = Call(
        "AddZEN_Items", Ann,
        "\"Records\":[{\"HRID\":\"" + name + "\",\"FolderGUID\":\"" + parent + "\",\"ContentTypeGUID\":\"" +
            cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" +
            cNumericScheme + "\"}]");
    EXPECT_FALSE(FirstSucceeded(*item)) << JSON::Stringify(*item);
    std::unique_ptr<TJSONObject> parameter = Call(
        "AddZEN_Items", Ann,
        "\"Records\":[{\"HRID\":\"NAMED-" + tag + "\",\"FolderGUID\":\"" + parent + "\",\"ContentTypeGUID\":\"" +
            cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" +
            cNumericScheme + "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"],"
            "\"RevisionParameters\":[{\"HRID\":\"" + name + "\",\"ParameterValue\":\"v\"}]}]}]");
    EXPECT_FALSE(FirstSucceeded(*parameter)) << JSON::Stringify(*parameter);
  }
  // The same through SOAP, as raw UTF-8.
  const std::string soap = server_->Soap(SoapCall("AddZEN_Folders",
                                                  std::string("<Records><item><HRID>\xEF\xBC\x8E\xEF\xBC\x8E</HRID>"
                                                              "<FolderTypeGUID>") +
                                                      cGenericFolderType + "</FolderTypeGUID></item></Records>",
                                                  Ann))
                               .Body;
  EXPECT_NE(soap.find("A name must hold a visible character other than a dot."), std::string::npos) << soap;
  std::unique_ptr<TJSONObject> all = Call("GetZEN_Items", Ann, "\"Filter\":\"HRID LIKE 'NAMED-%'\"");
  EXPECT_EQ(Records(*all).Count(), 0) << JSON::Stringify(*all);
  // Ordinary names pass: dots among other characters, accents, a look-alike dot beside a letter.
  for (const std::string& name : {std::string("v1.2"), std::string("\\u00C9t\\u00E9"), std::string(".hidden"),
                                  std::string("a\\uFF0E")}) {
    std::unique_ptr<TJSONObject> folder = Call(
        "AddZEN_Folders", Ann,
        "\"Records\":[{\"HRID\":\"" + name + "\",\"FolderTypeGUID\":\"" + std::string(cGenericFolderType) + "\"}]");
    EXPECT_TRUE(FirstSucceeded(*folder)) << name << " " << JSON::Stringify(*folder);
  }
}

// An administrator of an organisation of more than 1,000 users administers every one of its
// users' rows, the last user's among them; another organisation's user still reads nothing.
TEST_F(TextsApacheTest, AnAdministratorOfALargeOrganisationAdministersEveryUsersRows) {
  constexpr int cUsers = 1100;
  std::string users;
  std::string last;
  for (int i = 0; i < cUsers; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "7E470000-0000-4000-9000-%012X", i);
    last = id;
    users += std::string(i ? "," : "") + "{\"UserId\":\"" + id + "\",\"UserName\":\"u" + std::to_string(i) +
             "\",\"Password\":\"pw\",\"AccountId\":\"" + cAcme + "\",\"FullName\":\"U " + std::to_string(i) +
             "\",\"Organisation\":\"Acme\",\"Parameters\":{\"IsActive\":\"True\"}}";
  }
  Seed("/identity/users", "{\"users\":[" + users + "]}");
  const std::string lateSession = Seed("/identity/session", "{\"user\":\"" + last + "\"}", "session");
  ASSERT_FALSE(lateSession.empty());
  const std::string folder = AddFolder(lateSession, "Late's");
  ASSERT_FALSE(folder.empty());

  std::unique_ptr<TJSONObject> listed = Call("GetZEN_Folders", Ada, "\"Filter\":\"GUID = '" + folder + "'\"");
  EXPECT_EQ(Records(*listed).Count(), 1) << JSON::Stringify(*listed);
  std::unique_ptr<TJSONObject> renamed = Call(
      "UpdateZEN_Folders", Ada,
      "\"Records\":[{\"GUID\":\"" + folder + "\",\"HRID\":\"Renamed by Ada\",\"FolderTypeGUID\":\"" +
          std::string(cGenericFolderType) + "\"}]");
  EXPECT_TRUE(FirstSucceeded(*renamed)) << JSON::Stringify(*renamed);
  EXPECT_EQ(FoldersNamed(lateSession, "Renamed by Ada"), 1);
  // Another organisation's user neither reads nor changes it.
  EXPECT_EQ(FoldersNamed(Eve, "Renamed by Ada"), 0);
  std::unique_ptr<TJSONObject> evil = Call(
      "UpdateZEN_Folders", Eve,
      "\"Records\":[{\"GUID\":\"" + folder + "\",\"HRID\":\"Eve's\",\"FolderTypeGUID\":\"" +
          std::string(cGenericFolderType) + "\"}]");
  EXPECT_FALSE(FirstSucceeded(*evil)) << JSON::Stringify(*evil);
  // A plain user of the organisation administers nothing of the late user's.
  std::unique_ptr<TJSONObject> ann = Call("DeleteZEN_Folders", Ann, "\"GUIDList\":[\"" + folder + "\"]");
  EXPECT_FALSE(FirstSucceeded(*ann)) << JSON::Stringify(*ann);
  std::unique_ptr<TJSONObject> deleted = Call("DeleteZEN_Folders", Ada, "\"GUIDList\":[\"" + folder + "\"]");
  EXPECT_TRUE(FirstSucceeded(*deleted)) << JSON::Stringify(*deleted);
}

}  // namespace
}  // namespace quarn
