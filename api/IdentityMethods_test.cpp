/*
 * Sends JSON and SOAP requests for the identity methods through the handler registered for their
 * kind and checks both the answer and what reached the identity service. Json and Soap wrap a
 * body, hand it to Handle and parse the reply into an answer whose Error is empty when the call
 * succeeded. One fixture works on the in-process TestService, whose log and call counts show
 * whether a cache or a blank-session refusal came first; the other swaps in the remote client and
 * talks to a fake service. Both share process-wide state, so each test relies on its fixture to
 * set that up.
 */
#include "api/IdentityMethods.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/SystemSoap.h"
#include "base/SystemXML.h"
#include "base/pvx_json.h"
#include "services/pvx_ISCache.h"
#include "services/pvx_ISMD5.h"
#include "services/pvx_ISRemoteClient.h"
#include "tests/support/FakeWebMethodHost.h"
#include "tests/support/IdentityClock.h"
#include "tests/support/IdentityLoginCalls.h"
#include "tests/support/IdentityTestClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ServicesPeer.h"

namespace quarn {
namespace {

using test_support::TestService;
using test_support::TFakeAdapter;
using test_support::TIdentityCacheSettings;
using test_support::TIdentityClock;
using test_support::TTestHost;
using test_support::TTestISClientScope;

// Lives at namespace scope because Handle passes its address to the server, which must find it
// valid during each request.
TTestHost gHost;

// One request through the handler the application registered for its kind; the body as
// answered.
std::string Handle(const std::string& query, const std::string& body) {
  SetHttpServerHost(&gHost);
  TFakeAdapter adapter(query, body);
  test_support::THandlerRun run(adapter);
  // A query that no registered handler takes throws here, so a missing registration shows up as an
  // error and not as an empty body.
  if (!run.MakeHandler()) throw std::runtime_error("no handler for " + query);
  run.Server->ProcessRequest();
  // The body is copied into its own string because the run, and the response with it, ends when
  // this function returns.
  return std::string(run.Response.View());
}

// A JSON call: the answer object, or the error text in Error.
struct TJsonAnswer {
  std::unique_ptr<TJSONObject> Object;
  std::string Error;
  std::string Text;
  // Throws with the whole answer text when the member is absent or the answer did not parse, so a
  // failing test shows what came back instead of following a null pointer.
  const TJSONObject& Member(const char* AName) const {
    const TJSONValue* v = Object ? Object->Field(AName) : nullptr;
    if (!v) throw std::runtime_error(std::string("no member ") + AName + " in " + Text);
    return v->AsObject();
  }
};

TJsonAnswer Json(const std::string& method, const std::string& body) {
  TJsonAnswer a;
  a.Text = Handle("cls=json&jsonmethod=" + method, body);
  a.Object = JSON::Parse(a.Text);
  // Error stays empty unless the reply carries this member. A refused operation that reports in
  // its result record therefore still counts as an answered call, and tests look at both places.
  if (a.Object && a.Object->Field("__jsonerror__")) a.Error = JSONObjectToString(*a.Object, "__jsonerror__");
  return a;
}

// A SOAP call: the response message element's text, or the fault string in Error.
struct TSoapAnswer {
  // Owns the parsed document that Message points into, so a TSoapAnswer has to be kept for as long
  // as its Message is used.
  std::unique_ptr<TSoapDocument> Doc;
  TXMLElement* Message = nullptr;
  std::string Error;
  std::string Text;
};

// The inner and header texts go into the envelope unescaped, so callers must pass well-formed XML.
// An empty header leaves the soap:Header element out altogether, which lets a test tell a missing
// header from one with a blank SessionID.
TSoapAnswer Soap(const std::string& operation, const std::string& inner, const std::string& header = {}) {
  const std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">" +
                           (header.empty() ? std::string() : "<soap:Header>" + header + "</soap:Header>") +
                           "<soap:Body><" + operation + ">" + inner + "</" + operation +
                           "></soap:Body></soap:Envelope>";
  TSoapAnswer a;
  a.Text = Handle("cls=soap", body);
  a.Doc = std::make_unique<TSoapDocument>();
  a.Doc->SetValue(a.Text);
  // On a fault Message stays null, which is why tests assert it before they read any child from
  // it.
  if (a.Doc->FindSoapFault()) {
    a.Error = a.Doc->FindFaultChild(1)->ElementData;
  } else {
    a.Message = a.Doc->FindSoapBody()->Children(operation + "Response");
  }
  return a;
}

std::string SessionHeader(const std::string& id) { return "<SessionID>" + id + "</SessionID>"; }

// The members are built before SetUp runs and destroyed after the test, in reverse order. Adding
// the user and opening the session go straight to the service object and are not counted as calls,
// so a test starts with Calls() at 0.
class IdentityMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    TestService().AddUser("ann", "pw");
    Session = TestService().OpenSession("ann");
  }
  int Calls() const { return TestService().TotalCalls(); }
  TIdentityCacheSettings Settings{20000, 600000};
  TIdentityClock Clock;
  TTestISClientScope Scope;
  std::string Session;
};

const char* const kBlank = "Access denied! Session ID cannot be blank.";

// Checks the order as well as the presence of the methods: the list must match the registration
// order. The SOAP name has a trailing underscore and the JSON name has none, as in "ISLogin_" and
// "ISLogin".
TEST(IdentityMethodsRegistration, StubAndJSONFunctionsAreThere) {
  const std::vector<std::string> names = {
      "ISLogin",           "ISResetPassword",     "ISLogout",           "ISUpdatePassword", "ISGetSessionInfo",
      "ISDeleteUserAccount", "ISLogoutUserAccount", "ISGetUserAccount", "ISCreateUserAccount", "ISAddUserAccount",
      "ISUpdateUserAccount", "ISQueryUserAccount",  "ISCreateGroup",    "ISDeleteGroup",    "ISGetOrgAccount",
      "ISUpdateOrgAccount", "ISGetUserSpaces"};
  const TUnitStub* stub = nullptr;
  for (int i = 0; i < StubManager().Count(); ++i)
    if (StubManager().UnitStub(i)->Name() == "_pvx_ISClientMethods") stub = StubManager().UnitStub(i);
  ASSERT_NE(stub, nullptr);
  // The sizes are asserted first because the loop below indexes both lists with the same i.
  ASSERT_EQ(stub->PublishedNames().size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(stub->PublishedNames()[i], names[i] + "_");
    EXPECT_NE(JSONMethods().GetJSONWebMethod(names[i]), nullptr) << names[i];
  }
}

// Covers the fourteen methods that need a session, each with three JSON bodies and three SOAP
// headers. ISLogin, ISResetPassword and ISCreateUserAccount are left out because they run without
// one.
TEST_F(IdentityMethods, BlankSessionIsRefusedInBothEncodingsBeforeAnyCall) {
  const std::vector<std::string> secure = {
      "ISLogout",         "ISUpdatePassword",    "ISGetSessionInfo", "ISDeleteUserAccount", "ISLogoutUserAccount",
      "ISGetUserAccount", "ISAddUserAccount",    "ISUpdateUserAccount", "ISQueryUserAccount", "ISCreateGroup",
      "ISDeleteGroup",    "ISGetOrgAccount",     "ISUpdateOrgAccount", "ISGetUserSpaces"};
  for (const std::string& method : secure) {
    // The three forms of no session are a blank text, an absent member and a null one, the last
    // beside another input that must not change the outcome.
    for (const char* body : {R"({"SessionID":""})", "{}", R"({"SessionID":null,"UserID":"U-ann"})"}) {
      TJsonAnswer a = Json(method, body);
      EXPECT_EQ(a.Error, kBlank) << method << " " << body << ": " << a.Text;
    }
    for (const std::string& header : {std::string(), SessionHeader(""), std::string("<Other>x</Other>")}) {
      // The message itself carries a good session id and is still refused, because a secure method
      // takes the id from the SOAP header alone.
      TSoapAnswer a = Soap(method, "<SessionID>" + Session + "</SessionID>", header);
      EXPECT_EQ(a.Error, kBlank) << method << " [" << header << "]: " << a.Text;
    }
  }
  EXPECT_EQ(Calls(), 0) << "nothing reached the service";
}

TEST_F(IdentityMethods, LoginWithPasswordInBothEncodings) {
  TJsonAnswer plain = Json("ISLogin", R"({"Username":"ann","Password":"pw"})");
  ASSERT_EQ(plain.Error, "") << plain.Text;
  EXPECT_EQ(JSONObjectToString(plain.Member("UserAccount"), "UserID"), "U-ann");
  EXPECT_EQ(TestService().Log.back(), "Login ann plain") << "an absent PasswordEncoded is false";

  // The caller sends the digest itself and says so with the number 1, which reads as true. The log
  // entry then ends in "encoded" where the first call's ended in "plain".
  TJsonAnswer encoded =
      Json("ISLogin", R"({"Username":"ann","Password":")" + String_MD5Digest("pw") + R"(","PasswordEncoded":1})");
  ASSERT_EQ(encoded.Error, "") << encoded.Text;
  EXPECT_EQ(TestService().Log.back(), "Login ann encoded");

  TSoapAnswer soap = Soap("ISLogin", "<Username>ann</Username><Password>pw</Password>");
  ASSERT_NE(soap.Message, nullptr) << soap.Text;
  EXPECT_EQ(soap.Message->Children("UserAccount")->ChildData("UserID"), "U-ann");
  EXPECT_EQ(TestService().CallsOf("GetSessionInfo"), 0) << "no session given, none tried";

  // ISLogin has no result record, so a wrong password fails the whole call and its text arrives in
  // Error.
  TJsonAnswer wrong = Json("ISLogin", R"({"Username":"ann","Password":"nope"})");
  EXPECT_EQ(wrong.Error, "Invalid user name or password.");
}

// The password is wrong on purpose in the first two calls, so only the session can have let them
// in. The third gives a session the service does not know and a good password.
TEST_F(IdentityMethods, LoginPrefersAGoodSessionAndFallsBackToThePassword) {
  TJsonAnswer bySession =
      Json("ISLogin", R"({"Username":"ann","Password":"wrong","SessionID":")" + Session + R"("})");
  ASSERT_EQ(bySession.Error, "") << bySession.Text;
  EXPECT_EQ(JSONObjectToString(bySession.Member("UserAccount"), "SessionID"), Session);
  EXPECT_EQ(TestService().CallsOf("Login"), 0);

  TSoapAnswer soapSession =
      Soap("ISLogin", "<Username>ann</Username><Password>wrong</Password><SessionID>" + Session + "</SessionID>");
  ASSERT_NE(soapSession.Message, nullptr) << soapSession.Text;
  // One call came from the JSON sign-in and one from the SOAP sign-in. With the same session id
  // both times, a cached answer would have left the count at 1.
  EXPECT_EQ(TestService().CallsOf("GetSessionInfo"), 2) << "a sign-in by session always asks the service";

  TJsonAnswer byPassword = Json("ISLogin", R"({"Username":"ann","Password":"pw","SessionID":"S-gone"})");
  ASSERT_EQ(byPassword.Error, "") << byPassword.Text;
  // The account comes back with a session of its own, not the dead id that was sent in.
  EXPECT_NE(JSONObjectToString(byPassword.Member("UserAccount"), "SessionID"), "S-gone");
  EXPECT_EQ(TestService().CallsOf("Login"), 1);
}

// The count of GetSessionInfo calls tells who answered: two plain calls cost 1, two more with
// DontUseCache bring it to 3, and the SOAP call with "true" makes it 4.
TEST_F(IdentityMethods, SessionInfoIsCachedUnlessTheCallerSaysNot) {
  const std::string body = R"({"SessionID":")" + Session + R"("})";
  for (int i = 0; i < 2; ++i) {
    TJsonAnswer a = Json("ISGetSessionInfo", body);
    ASSERT_EQ(a.Error, "") << a.Text;
    EXPECT_EQ(JSONObjectToString(a.Member("UserAccount"), "UserID"), "U-ann");
    EXPECT_EQ(JSONObjectToString(a.Member("UserAccount"), "Password"), "") << "an account goes out without its password";
  }
  EXPECT_EQ(TestService().CallsOf("GetSessionInfo"), 1);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Json("ISGetSessionInfo", R"({"DontUseCache":1,"SessionID":")" + Session + R"("})").Error, "");
  EXPECT_EQ(TestService().CallsOf("GetSessionInfo"), 3);
  TSoapAnswer soap = Soap("ISGetSessionInfo", "<DontUseCache>true</DontUseCache>", SessionHeader(Session));
  ASSERT_NE(soap.Message, nullptr) << soap.Text;
  EXPECT_EQ(TestService().CallsOf("GetSessionInfo"), 4);
}

TEST_F(IdentityMethods, LogoutAnswersAnEmptyObjectAndEndsTheSession) {
  const std::string body = R"({"SessionID":")" + Session + R"("})";
  // This call puts the session in the cache. Without it, the refusal after the logout would not
  // show that a cached entry stops answering too.
  ASSERT_EQ(Json("ISGetSessionInfo", body).Error, "");
  TJsonAnswer out = Json("ISLogout", body);
  EXPECT_EQ(out.Text, "{}");
  EXPECT_EQ(TestService().Log.back(), "Logout " + Session);
  EXPECT_EQ(Json("ISGetSessionInfo", body).Error, "Invalid session.");

  // The first session has ended, so the SOAP half needs a fresh one.
  const std::string other = TestService().OpenSession("ann");
  TSoapAnswer soap = Soap("ISLogout", "", SessionHeader(other));
  ASSERT_NE(soap.Message, nullptr) << soap.Text;
  // ISLogout has no outputs, so its response element is present but has no children, matching the
  // "{}" of the JSON answer.
  EXPECT_EQ(soap.Message->ChildCount(), 0);
}

// The service answers for a different id than the one asked about. The session's account must
// carry the id that was sent, otherwise the call fails before the operation runs.
TEST_F(IdentityMethods, SessionAnsweredForAnotherIdIsRefused) {
  TestService().AnswerSessionAs = "S-other";
  TJsonAnswer a = Json("ISGetUserAccount", R"({"SessionID":")" + Session + R"("})");
  EXPECT_EQ(a.Error, "Bad Session ID! Expected " + Session + ", Got S-other");
}

// The refusal hits the deletion but not the session check before it, so the call as a whole
// succeeds and Error stays empty while the record holds the failure.
TEST_F(IdentityMethods, RefusedOperationsAnswerInTheirResultRecord) {
  TestService().Refusal = "Failed to delete user account: not allowed";
  TJsonAnswer json = Json("ISDeleteUserAccount", R"({"SessionID":")" + Session + R"(","UserID":"U-bob"})");
  ASSERT_EQ(json.Error, "") << json.Text;
  // Matching the raw text pins the member order and the Boolean form: JSON writes Success as the
  // number 0, while the SOAP answer below writes "false".
  EXPECT_NE(json.Text.find(R"("DeleteResult":{"Success":0,"Message":"Failed to delete user account: not allowed"})"),
            std::string::npos)
      << json.Text;
  EXPECT_EQ(JSONObjectToInteger(json.Member("DeleteResult"), "Success"), 0);
  EXPECT_EQ(JSONObjectToString(json.Member("DeleteResult"), "Message"), "Failed to delete user account: not allowed");

  TSoapAnswer soap = Soap("ISDeleteUserAccount", "<UserID>U-bob</UserID>", SessionHeader(Session));
  ASSERT_NE(soap.Message, nullptr) << soap.Text;
  EXPECT_EQ(soap.Message->Children("DeleteResult")->ChildData("Success"), "false");
  EXPECT_EQ(soap.Message->Children("DeleteResult")->ChildData("Message"), "Failed to delete user account: not allowed");
}

TEST_F(IdentityMethods, ResultRecordsOfSuccessfulOperations) {
  // Kept without braces so that each row can add its own members after it, giving for example
  // {"SessionID":"...","UserID":"U-x"}.
  const std::string s = R"("SessionID":")" + Session + R"(")";
  struct Case {
    const char* Method;
    std::string Body;
    const char* Result;
    const char* Operation;    // as the service logged it
    std::string Id;           // the result's Id, when it has one
    int Success;
  };
  // Each row names the method, its body, the record to look in and the expected log entry. An
  // empty Id means the Id is not checked. The ISDeleteGroup row expects Success 0 with no call
  // error, and the ISCreateUserAccount row sends no session.
  const Case cases[] = {
      {"ISLogoutUserAccount", "{" + s + R"(,"UserID":"U-x"})", "LogoutResult", "LogoutUser U-x", "", 1},
      {"ISAddUserAccount", "{" + s + R"(,"UserAccount":{"Username":"cy"}})", "AddResult", "AddUser cy",
       "U-added-cy", 1},
      {"ISUpdateUserAccount", "{" + s + R"(,"UserAccount":{"UserID":"U-ann"}})", "UpdateResult",
       "UpdateUser U-ann", "", 1},
      {"ISCreateGroup", "{" + s + R"(,"GroupName":"Team"})", "CreateResult", "CreateGroup Team", "G-Team", 1},
      {"ISDeleteGroup", "{" + s + R"(,"GroupId":"G-keep"})", "DeleteResult", "DeleteGroup G-keep", "", 0},
      {"ISUpdateOrgAccount", "{" + s + R"(,"OrgAccount":{"AccountID":"ORG-1"}})", "UpdateResult",
       "UpdateOrganisation ORG-1", "", 1},
      {"ISCreateUserAccount", R"({"UserAccount":{"Username":"dee","Password":"x"}})", "CreateResult",
       "CreateUser dee", "U-new-dee", 1},
  };
  for (const Case& c : cases) {
    TJsonAnswer a = Json(c.Method, c.Body);
    ASSERT_EQ(a.Error, "") << c.Method << ": " << a.Text;
    // Any session check comes before the operation, so the operation is the last entry in the log.
    EXPECT_EQ(TestService().Log.back(), c.Operation) << c.Method;
    EXPECT_EQ(JSONObjectToInteger(a.Member(c.Result), "Success"), c.Success) << c.Method << ": " << a.Text;
    if (!c.Id.empty()) {
      EXPECT_EQ(JSONObjectToString(a.Member(c.Result), "Id"), c.Id) << c.Method;
    }
  }
}

TEST_F(IdentityMethods, ReadingMethodsFillTheirRecords) {
  TestService().Spaces["example.test"] = "ab";
  const std::string body = R"({"SessionID":")" + Session + R"("})";
  TJsonAnswer user = Json("ISGetUserAccount", body);
  ASSERT_EQ(user.Error, "") << user.Text;
  EXPECT_EQ(JSONObjectToString(user.Member("UserAccount"), "Username"), "ann");
  EXPECT_EQ(JSONObjectToInteger(user.Member("UserResult"), "Success"), 1);

  TJsonAnswer org = Json("ISGetOrgAccount", body);
  EXPECT_EQ(JSONObjectToString(org.Member("OrgAccount"), "AccountName"), "Org One") << org.Text;

  TJsonAnswer spaces = Json("ISGetUserSpaces", body);
  EXPECT_NE(spaces.Text.find("CookieBase=ab"), std::string::npos) << spaces.Text;
  EXPECT_EQ(JSONObjectToInteger(spaces.Member("GetResult"), "Success"), 1);

  TJsonAnswer query = Json("ISQueryUserAccount", R"({"SessionID":")" + Session + R"(","Query":"an","AccountId":"ORG-1"})");
  ASSERT_EQ(query.Error, "") << query.Text;
  // The logged fields are the query text, the account id, the exact flag and the maximum count, in
  // that order.
  EXPECT_EQ(TestService().Log.back(), "QueryUsers an|ORG-1|0|0") << "Exact absent is false; no maximum count";
  EXPECT_NE(query.Text.find("\"Username\":\"an\""), std::string::npos) << query.Text;
  // Searches the whole answer rather than one member, so the text is caught wherever it might
  // appear.
  EXPECT_EQ(query.Text.find("should-not-travel"), std::string::npos) << query.Text;

  TSoapAnswer soap = Soap("ISGetUserSpaces", "", SessionHeader(Session));
  ASSERT_NE(soap.Message, nullptr) << soap.Text;
  EXPECT_NE(soap.Message->Children("Spaces"), nullptr) << soap.Text;
}

// Neither method has a result record, so success is an empty object and a failure has to come back
// as the call's error. Refusal stays set once assigned, so the successful calls must come first
// and both later ones fail with the same text.
TEST_F(IdentityMethods, PasswordMethodsPassEveryFailureOn) {
  EXPECT_EQ(Json("ISResetPassword", R"({"UserName":"ann"})").Text, "{}");
  EXPECT_EQ(TestService().Log.back(), "ResetPassword ann");
  EXPECT_EQ(Json("ISUpdatePassword", R"({"SessionID":")" + Session + R"(","Password":"new"})").Text, "{}");
  TestService().Refusal = "Password too short.";
  EXPECT_EQ(Json("ISUpdatePassword", R"({"SessionID":")" + Session + R"(","Password":"n"})").Error,
            "Password too short.");
  EXPECT_EQ(Json("ISResetPassword", R"({"UserName":"ann"})").Error, "Password too short.");
}

// Provokes four failures, each involving a session id or a digest, and then searches the captured
// messages for those values. The capture has to exist before the first call or its lines would be
// missed.
TEST_F(IdentityMethods, SessionIdsAndDigestsStayOutOfTheLog) {
  test_support::TLogCapture capture;
  const std::string digest = String_MD5Digest("not the password");
  TestService().AnswerSessionAs = "S-ANSWERED-FOR";
  EXPECT_NE(Json("ISGetUserAccount", R"({"SessionID":")" + Session + R"("})").Error, "");
  EXPECT_NE(Soap("ISGetUserSpaces", "", SessionHeader(Session)).Error, "");
  // Without this reset the service would go on answering under the other id, and the unknown
  // session below would not be tested for itself.
  TestService().AnswerSessionAs.clear();
  EXPECT_NE(Json("ISLogin", R"({"Username":"ann","PasswordEncoded":1,"Password":")" + digest + R"("})").Error, "");
  EXPECT_NE(Json("ISGetSessionInfo", R"({"SessionID":"S-UNKNOWN-SESSION"})").Error, "");
  const auto lines = capture.Recorder->Lines();
  // With no lines at all the loop below would pass without checking anything.
  ASSERT_FALSE(lines.empty()) << "the failures were logged";
  for (const auto& line : lines) {
    for (const std::string& secret : {Session, std::string("S-ANSWERED-FOR"), digest, std::string("S-UNKNOWN-SESSION")})
      EXPECT_EQ(line.Message.find(secret), std::string::npos) << line.Message;
  }
}

// ---------------------------------------------------------------------------------------
// The methods over the remote client, against the fake identity service.

class IdentityMethodsOverTheService : public test_support::TServicesPeerTest {
 protected:
  void SetUp() override {
    TServicesPeerTest::SetUp();
    // A skip or fatal failure in the base SetUp ends only that function, so it has to be tested
    // here before Peer() is used. SavedClass is then still null, which tells TearDown that nothing
    // was replaced.
    if (IsSkipped() || HasFatalFailure()) return;
    SavedClass = ISClientClass;
    ISClientClass = &ISClientFactory<TISRemoteClient>;
    SetIdentityServiceURL(Peer().IdentityURL());
    // The cache outlives a single client object, as a temporary one can clear it. Emptying it
    // keeps sessions from earlier tests from answering in place of the fake service.
    TISClient().InvalidateCache();
    UserId = Seed("/identity/user", R"({"UserName":"ann","Password":"pa55word","AccountId":"A1"})", "UserId");
  }
  // GoogleTest runs this even after a skipped or failed SetUp, hence the check before the client
  // class is put back.
  void TearDown() override {
    TISClient().InvalidateCache();
    ResetIdentityServiceURL();
    if (SavedClass) ISClientClass = SavedClass;
  }
  // Creates the session directly in the fake service and returns its id. Seeding is not recorded
  // among the calls, so tests that count calls see only what the client sent.
  std::string OpenSession() { return Seed("/identity/session", R"({"user":")" + UserId + R"("})", "session"); }

  TISClientClass SavedClass = nullptr;
  std::string UserId;
  TIdentityCacheSettings Settings{20000, 600000};
};

TEST_F(IdentityMethodsOverTheService, LoginSendsTheDigestInBothEncodings) {
  TJsonAnswer json = Json("ISLogin", R"({"Username":"ann","Password":"pa55word"})");
  ASSERT_EQ(json.Error, "") << json.Text;
  EXPECT_EQ(JSONObjectToString(json.Member("UserAccount"), "UserID"), UserId);
  TSoapAnswer soap = Soap("ISLogin", "<Username>ann</Username><Password>pa55word</Password>");
  ASSERT_NE(soap.Message, nullptr) << soap.Text;
  EXPECT_EQ(soap.Message->Children("UserAccount")->ChildData("UserID"), UserId);

  // Two logins are expected, one for each encoding, although both callers sent the password in
  // plain form.
  test_support::ExpectDigestLogins(Calls(), 2, "pa55word");
}

TEST_F(IdentityMethodsOverTheService, SessionInfoReachesTheServiceOnceUnlessTheCacheIsBypassed) {
  const std::string body = R"({"SessionID":")" + OpenSession() + R"("})";
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Json("ISGetSessionInfo", body).Error, "");
  EXPECT_EQ(CallsOf("GetSessionInfo"), 1);
  // Drops the closing brace and adds the flag, turning {"SessionID":"X"} into
  // {"SessionID":"X","DontUseCache":1}.
  const std::string bypass = body.substr(0, body.size() - 1) + R"(,"DontUseCache":1})";
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Json("ISGetSessionInfo", bypass).Error, "");
  // The one call from the cached pair plus two that bypassed the cache.
  EXPECT_EQ(CallsOf("GetSessionInfo"), 3);
}

TEST_F(IdentityMethodsOverTheService, AfterLogoutTheSessionIsRefused) {
  const std::string body = R"({"SessionID":")" + OpenSession() + R"("})";
  ASSERT_EQ(Json("ISGetSessionInfo", body).Error, "");
  EXPECT_EQ(Json("ISLogout", body).Text, "{}");
  EXPECT_EQ(CallsOf("Logout"), 1);
  // Only the presence of an error is checked, not its wording.
  EXPECT_NE(Json("ISGetSessionInfo", body).Error, "");
}

TEST_F(IdentityMethodsOverTheService, BlankSessionNeverReachesTheService) {
  for (const char* body : {R"({"SessionID":""})", "{}"}) EXPECT_EQ(Json("ISLogout", body).Error, kBlank) << body;
  EXPECT_EQ(Soap("ISLogout", "").Error, kBlank);
  // The user seeded in SetUp leaves no trace here, so an empty list means the three refused calls
  // sent nothing.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(IdentityMethodsOverTheService, RefusedDeletionAnswersInItsResult) {
  const std::string session = OpenSession();
  std::string error;
  // The fault carries only "not allowed"; the words "Failed to delete user account: " expected
  // below are put in front of it on this side of the connection.
  ASSERT_TRUE(Peer().ScriptFault("DeleteUser", "not allowed", error)) << error;
  TJsonAnswer a = Json("ISDeleteUserAccount", R"({"SessionID":")" + session + R"(","UserID":"U-x"})");
  ASSERT_EQ(a.Error, "") << a.Text;
  EXPECT_EQ(JSONObjectToInteger(a.Member("DeleteResult"), "Success"), 0);
  EXPECT_EQ(JSONObjectToString(a.Member("DeleteResult"), "Message"), "Failed to delete user account: not allowed");
}

}  // namespace
}  // namespace quarn
