// The parameter lookup and the revision statistics endpoint as a browser meets them: the
// stand-alone launcher, a real Apache with mod_quarn, access control "None" on loopback, a
// session from the sign-in web method, items made through the object web methods, their
// parameters and releases written into the store with the system's Firebird tool. The JSONP answers are
// run by node with a callback that parses its argument.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/pvx_json.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/QueryEncoding.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"
#include "tests/support/ShippedObjects.h"

namespace quarn {
namespace {

using test_support::Answer;
using test_support::Encoded;
using test_support::Records;
using test_support::RunCommand;
using test_support::ShellQuoted;
using test_support::Succeeded;
using test_support::TempDir;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using test_support::WriteFile;

using namespace test_support::shipped;
// State that Seed writes into the first revisions of LIVE, TWO and ODD. The lookups answer those
// items, while PLANNED keeps the state it was created with and comes back empty.
constexpr const char* cReleasedState = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B03";
constexpr const char* cPlannedState = "1D97B9AF-1021-4C23-B675-6202C29684C9";
constexpr const char* cNode = "/usr/bin/node";
// A stored value with every character that could end a script string or element.
const std::string cOddValue = "a'b\"c</script>\\";

// One server and one seeding serve the whole suite, so the session and the item GUIDs are static
// and shared. The tests only read the seeded items, which keeps them independent of their order; a
// test that changes an item would break that. The temporary folder belongs to a single test
// object.
class ParamApacheTest : public test_support::TLaunchedServerTest {
 protected:
  // The server, seeded with the suite's items; a failed seeding is reported as a failed start.
  static void SetUpTestSuite() {
    // The callback answers an empty string for success and the reason otherwise, so Seed has to
    // fill its error text on every path that returns false.
    StartSuiteServer([](TLaunchedServer& AServer) -> std::string {
      // Starting comes first because Seed signs in and creates its items over HTTP.
      if (!AServer.Start()) return "the server did not start";
      std::string error;
      return Seed(error) ? std::string() : error;
    });
  }
  void RequireParts() override {
    QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0)
        << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
    QUARN_REQUIRE_REAL_PART(::access(cNode, X_OK) == 0) << "node is missing";
  }

  // An item with one revision; its parameters "Part No." = each value are written into the
  // store by the seeding script (AScript). Answers the item's GUID; its revision's GUID into
  // ARevision.
  static std::string AddItem(const std::string& AHRID, const std::vector<std::string>& AValues,
                             std::string& ARevision, std::string& AScript, std::string& AError) {
    // Needs FSession and FFolder, so Seed calls this after the sign-in and the folder. The name
    // goes into the JSON unescaped and must hold no quote or backslash. The item is made by the
    // web method, which gives it its GUID; the parameters follow later by script.
    std::unique_ptr<TJSONObject> item = Answer(Server().Json(
        "AddZEN_Items", "{\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderGUID\":\"" + FFolder +
                            "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                            cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                            "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]," +
                            Sessioned() + "}"));
    // A failure leaves its text in AError and answers an empty GUID. Success does not clear
    // AError, so Seed can make all four items and check once afterwards; if several fail, the last
    // text remains.
    if (!Succeeded(*item)) {
      AError = "AddZEN_Items " + AHRID + ": " + JSON::Stringify(*item);
      return {};
    }
    const std::string guid = test_support::FirstGUID(*item);
    // Parameter rows refer to a revision, not to the item, so the revision's GUID is read back by
    // the item it belongs to.
    std::unique_ptr<TJSONObject> read = Answer(
        Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = '" + guid + "'\"," + Sessioned() + "}"));
    // The item was just made with one revision. Any other count would leave it unclear which
    // revision should carry the parameters.
    if (Records(*read).Count() != 1) {
      AError = "revisions of " + AHRID + ": " + JSON::Stringify(*read);
      return {};
    }
    ARevision = test_support::Field(Records(*read), 0, "GUID");
    // This only collects text; the rows reach the store when Seed runs the finished script.
    for (const std::string& value : AValues) AScript += ParameterRow(ARevision, value);
    return guid;
  }

  // Builds the INSERT for one parameter row. The counter runs across all items and is not reset,
  // so the row GUIDs stay distinct: the first call ends in 000000000001, the second in
  // 000000000002.
  static std::string ParameterRow(const std::string& ARevision, const std::string& AValue) {
    static int made = 0;
    std::string quoted;
    // Doubles single quotes so that the value stays inside its SQL literal: a'b becomes a''b.
    // Double quotes and backslashes pass through unchanged.
    for (char c : AValue) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    char guid[40];
    std::snprintf(guid, sizeof guid, "5EC0B000-0000-4000-8000-%012d", ++made);
    return std::string("INSERT INTO ZEN_ItemRevisionParameter (GUID, HRID, ItemRevisionGUID, ParameterValue) VALUES ('") +
           guid + "', 'Part No.', '" + ARevision + "', '" + quoted + "');\n";
  }

  // A bare JSON member without braces or commas; the caller puts the comma before it. It reads
  // FSession at the time of the call, so a request built before the sign-in would carry an empty
  // handle.
  static std::string Sessioned() { return "\"SessionHandle\":\"" + FSession + "\""; }

  // The order matters: the session is needed for the folder, the folder for the items, and the
  // GUIDs of the items and revisions for the script. Store changes are gathered in one script and
  // run together at the end.
  static bool Seed(std::string& AError) {
    std::unique_ptr<TJSONObject> login = Answer(Server().Json("ISQuarnLogin", R"({"APIVersion":"2.0"})"));
    const TJSONValue* account = login->Field("UserAccount");
    // The kind is checked before AsObject, so an answer without an account becomes a readable
    // seeding error.
    if (!account || account->Kind() != TJSONKind::jsObject) {
      AError = "no sign-in: " + JSON::Stringify(*login);
      return false;
    }
    FSession = JSONObjectToString(account->AsObject(), "SessionID");
    std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
        "AddZEN_Folders", std::string("{\"Records\":[{\"HRID\":\"Lookups\",\"FolderTypeGUID\":\"") + cGenericFolderType +
                              "\"}]," + Sessioned() + "}"));
    if (!Succeeded(*folder)) {
      AError = "no folder: " + JSON::Stringify(*folder);
      return false;
    }
    FFolder = test_support::FirstGUID(*folder);
    std::string live, planned, two, odd, script;
    FLive = AddItem("LIVE", {"PN-100"}, live, script, AError);
    FPlanned = AddItem("PLANNED", {"PN-200"}, planned, script, AError);
    FTwo = AddItem("TWO", {"PN-301"}, two, script, AError);
    FOdd = AddItem("ODD", {cOddValue}, odd, script, AError);
    if (!AError.empty()) return false;
    // Released in the store, as a release would leave them.
    for (const std::string* revision : {&live, &two, &odd})
      script += std::string("UPDATE ZEN_ItemRevision SET LifeCycleStateGUID = '") + cReleasedState +
                "' WHERE GUID = '" + *revision + "';\n";
    // TWO gets a second revision, planned, carrying the second value.
    const std::string second = "5EC0A000-0000-4000-8000-000000000002";
    // PN-301 sits on TWO's released first revision and PN-302 on this planned one. Asking for both
    // values therefore shows whether an unreleased revision adds an entry of its own.
    script += "INSERT INTO ZEN_ItemRevision (GUID, HRID, ItemGUID, RevisionId, LifeCycleStateGUID) VALUES ('" + second +
              "', 'TWO-2', '" + FTwo + "', '2', '" + std::string(cPlannedState) + "');\n" +
              ParameterRow(second, "PN-302");
    std::string output;
    if (!Server().RunStoreScript(script + "COMMIT;\n", output)) {
      AError = "isql: " + output;
      return false;
    }
    return true;
  }

  // The default session is read at each call, so it is the one Seed stored. Name, value and
  // function are percent-encoded, which lets quotes, commas and script text arrive as plain
  // parameter values.
  static THttpAnswer Lookup(const std::string& AEndpoint, const std::string& AValue, const std::string& AFunction = "cb",
                            const std::string& ASession = FSession, const std::string& AName = "Part No.") {
    std::string target = "/quarn/" + AEndpoint + "?ParamName=" + Encoded(AName) + "&ParamValue=" + Encoded(AValue) +
                         "&FunctionName=" + Encoded(AFunction);
    // An empty session leaves the parameter out of the request altogether instead of sending it
    // empty.
    if (!ASession.empty()) target += "&SessionID=" + Encoded(ASession);
    return Server().Get(target);
  }

  // What node makes of the answer: the callback parses its argument when it can (JSON) and
  // prints the argument's "items" (or the argument itself) as JSON.
  std::string RunInNode(const std::string& AAnswer) {
    // The result is an array with one entry per callback call, so a second call would show. A bare
    // GUID is not JSON and stays a string, giving ["GUID"]; cb('{"items":[]}') gives
    // [{"items":[]}].
    const std::string script = dir_ / "answer.js";
    WriteFile(script,
              "let seen = [];\n"
              "function cb(a) { let v; try { v = JSON.parse(a); } catch (e) { v = a; } seen.push(v); }\n" +
                  AAnswer + "\nprocess.stdout.write(JSON.stringify(seen));\n");
    std::string output;
    const int rc = RunCommand(std::string(cNode) + " " + ShellQuoted(script), output);
    EXPECT_EQ(rc, 0) << output;
    return output;
  }

  static std::string FSession, FFolder, FLive, FPlanned, FTwo, FOdd;
  TempDir dir_{"quarn-param-apache-"};
};

std::string ParamApacheTest::FSession, ParamApacheTest::FFolder,
    ParamApacheTest::FLive, ParamApacheTest::FPlanned, ParamApacheTest::FTwo, ParamApacheTest::FOdd;

TEST_F(ParamApacheTest, OneValueAnswersTheLiveItemAsAScriptCall) {
  // An unreleased item, an unknown value and a value with SQL quotes all answer the callback with
  // an empty string. Without a session, or with a function name that is more than a plain name,
  // the body itself is empty. The status is 200 in every case.
  for (const auto& [value, function, session, body] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"PN-100", "cb", FSession, "cb('" + FLive + "');"},
           {"PN-200", "cb", FSession, "cb('');"},
           {"PN-404", "cb", FSession, "cb('');"},
           {"x' or '1'='1", "cb", FSession, "cb('');"},
           {"PN-100", "cb", "", ""},
           {"PN-100", "alert(1)//", FSession, ""},
       }) {
    const THttpAnswer answer = Lookup("GetItemByParam", value, function, session);
    EXPECT_EQ(answer.Status, 200) << answer.Head;
    // Searching backwards from position 0 matches only at the start, so a charset after the type
    // is accepted.
    EXPECT_EQ(answer.Header("Content-Type").rfind("application/json", 0), 0u) << answer.Head;
    // With nosniff in this header a browser refuses to run application/json as a script, which
    // would stop the JSONP call.
    EXPECT_EQ(answer.Header("X-Content-Type-Options"), "") << "a page must be able to run the answer";
    EXPECT_EQ(answer.Body, body) << value << " " << function;
  }
  // Missing parameters: no answer.
  for (const char* query : {"ParamName=Part%20No.&FunctionName=cb", "ParamValue=PN-100&FunctionName=cb",
                                   "ParamName=Part%20No.&ParamValue=PN-100"}) {
    const THttpAnswer answer = Server().Get(std::string("/quarn/GetItemByParam?") + query + "&SessionID=" + FSession);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, "") << query;
  }
  EXPECT_EQ(RunInNode(Lookup("GetItemByParam", "PN-100").Body), "[\"" + FLive + "\"]");
  // The session never reaches the log.
  EXPECT_EQ(Server().AppLogs().find(FSession), std::string::npos);
}

TEST_F(ParamApacheTest, ManyValuesAnswerEachLiveItemOnceAndStoredTextComesBackAsItself) {
  const THttpAnswer two = Lookup("getitembyparam2", "PN-301,PN-302");
  EXPECT_EQ(two.Header("Content-Type").rfind("application/json", 0), 0u) << two.Head;
  // PN-302 belongs to the planned revision and adds nothing, so TWO appears once, under PN-301.
  // The lower-case endpoint name checks that its spelling does not matter.
  EXPECT_EQ(two.Body, "cb('{\"items\":[{\"brenquilUid\": \"PN-301\", \"itemGUID\": \"" + FTwo + "\"}]}');");
  // A stored value on an unreleased item answers an empty list, whereas PN-404 below, which no
  // item carries, answers an empty body.
  EXPECT_EQ(Lookup("GetItemByParam2", "PN-200").Body, "cb('{\"items\":[]}');");
  for (const auto& [value, function, session] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PN-404", "cb", FSession},
           {"PN-100", "cb", ""},
           {"PN-100", "alert(1)//", FSession},
           {"x' or '1'='1", "cb", FSession},
       })
    EXPECT_EQ(Lookup("GetItemByParam2", value, function, session).Body, "") << value << " " << function;

  // node runs the answer: the stored value arrives exactly as stored.
  const std::string quoted = "\"" + std::string("a'b\"\"c</script>\\") + "\"";
  // A comma separates the values. The odd one is therefore wrapped in double quotes with its inner
  // double quote doubled, and must come back in its stored form, cOddValue.
  const THttpAnswer odd = Lookup("GetItemByParam2", "PN-100," + quoted);
  EXPECT_EQ(odd.Body.find("</script>"), std::string::npos) << odd.Body;
  // Node prints an array, which is wrapped as member "a" so that it parses as an object.
  std::unique_ptr<TJSONObject> parsed = JSON::Parse("{\"a\":" + RunInNode(odd.Body) + "}");
  ASSERT_TRUE(parsed) << odd.Body;
  const TJSONValue* seen = parsed->Field("a");
  ASSERT_TRUE(seen && seen->Kind() == TJSONKind::jsList && seen->AsList().Count() == 1) << odd.Body;
  const TJSONValue* items = seen->AsList().Child(0)->AsObject().Field("items");
  // The count is asserted before the children are read. The entries are expected in the order of
  // the request: PN-100 first, then the odd value.
  ASSERT_TRUE(items && items->Kind() == TJSONKind::jsList && items->AsList().Count() == 2) << odd.Body;
  EXPECT_EQ(JSONObjectToString(items->AsList().Child(0)->AsObject(), "brenquilUid"), "PN-100");
  EXPECT_EQ(JSONObjectToString(items->AsList().Child(0)->AsObject(), "itemGUID"), FLive);
  EXPECT_EQ(JSONObjectToString(items->AsList().Child(1)->AsObject(), "brenquilUid"), cOddValue);
  EXPECT_EQ(JSONObjectToString(items->AsList().Child(1)->AsObject(), "itemGUID"), FOdd);
}

TEST_F(ParamApacheTest, CheckRevisionAnswersOneEmptyLine) {
  // Neither the method, the posted body, the extra path segment nor the upper-case name changes
  // the answer, and no session is sent.
  for (const auto& [method, body] :
       std::vector<std::tuple<std::string, std::string>>{{"GET", ""}, {"POST", "some=body&more=1"}}) {
    const THttpAnswer answer =
        test_support::RequestLoopback(Server().Port, method, "/quarn/x/CHECKREVISION", "text/plain", body);
    EXPECT_EQ(answer.Status, 200) << method << answer.Head;
    EXPECT_EQ(answer.Body, "\r\n") << method;
  }
}

}  // namespace
}  // namespace quarn
