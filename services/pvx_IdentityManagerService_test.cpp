/*
 * Checks the identity records and their SOAP proxy at two levels. The record tests turn literal
 * XML into objects and objects back into XML, with no service involved. The fixture tests send
 * calls through a proxy to the fake service of the test peer and read the recorded calls back with
 * Calls(), so both the reply objects and the request on the wire can be compared. Whatever a test
 * seeds or scripts has to be in place before the call that depends on it, and the recorded calls
 * are matched by the order in which they were made. The last test runs without the peer and looks
 * at the address used when none was set.
 */
#include "services/pvx_IdentityManagerService.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "tests/support/SerialForms.h"
#include "tests/support/ServicesPeer.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

using test_support::FromXML;
using test_support::ThrownMessage;
using test_support::ToXML;
using test_support::TServiceCall;
using test_support::TServicesPeerTest;

// ---------------------------------------------------------------------------------------
// The records.

TEST(IdentityServiceRecords, LoginResultReadsItsUserByTheTypeTheElementNames) {
  // Pairs the attribute text pasted into the User start tag with whether the object read must be a
  // TIDS_CreateUser.
  struct TCase {
    const char* TypeAttribute;
    bool CreateUser;
  };
  // The prefix before the colon does not count: "ns1:IDS_CreateUser" gives the same class as the
  // bare name. A name that is not known, such as "IDS_Nothing", is no error and gives a plain
  // user, as does a missing attribute.
  const std::vector<TCase> cases = {
      {"", false},
      {" xsi:type=\"IDS_CreateUser\"", true},
      {" xsi:type=\"ns1:IDS_CreateUser\"", true},
      {" xsi:type=\"IDS_User\"", false},
      {" xsi:type=\"IDS_Nothing\"", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.TypeAttribute);
    TIDS_LoginResult result;
    // Kept for its address alone, since reading may free this user. The comparison below needs the
    // replacement to be built while the old user is still alive, or the allocator could hand out
    // the same address twice.
    TIDS_User* before = result.User.get();
    FromXML(result, std::string("<LoginResult xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
                                "<SessionId>S1</SessionId><User") +
                        c.TypeAttribute +
                        "><UserId>U1</UserId><UserName>ann</UserName><Password>pw</Password>"
                        "<Groups><Records><item><Records><item><Name>Name</Name><Value>Eng</Value></item></Records>"
                        "</item><item><Records></Records></item></Records></Groups></User>"
                        "<LastUseDate>2026-03-04T05:06:07.089Z</LastUseDate><PasswordExpired>true</PasswordExpired>"
                        "<AllowedFeatures><item>A</item><item></item></AllowedFeatures></LoginResult>");
    EXPECT_NE(result.User.get(), before) << "the user is read into a new object";
    EXPECT_EQ(result.SessionId, "S1");
    EXPECT_EQ(result.User->UserId, "U1");
    EXPECT_EQ(result.User->UserName, "ann");
    // The runtime class is what the case decides. Password is read through the derived class; for
    // a plain user the Password element in the XML is passed over without an error.
    auto* created = dynamic_cast<TIDS_CreateUser*>(result.User.get());
    EXPECT_EQ(created != nullptr, c.CreateUser);
    if (created) {
      EXPECT_EQ(created->Password, "pw");
    }
    // Counts are asserted, not just expected, because the next lines index into the lists.
    ASSERT_EQ(result.User->Groups->Records.Count(), 2);
    ASSERT_EQ(result.User->Groups->Records[0]->Records.Count(), 1);
    EXPECT_EQ(result.User->Groups->Records[0]->Records[0]->Value, "Eng");
    EXPECT_EQ(result.User->Groups->Records[1]->Records.Count(), 0);
    EXPECT_EQ(DateTimeToXML(result.LastUseDate), "2026-03-04T05:06:07.089Z");
    EXPECT_TRUE(result.PasswordExpired);
    // An empty item still counts as an entry, so two items give a count of 2 with "" at index 1.
    ASSERT_EQ(result.AllowedFeatures.Count(), 2);
    EXPECT_EQ(result.AllowedFeatures[0], "A");
    EXPECT_EQ(result.AllowedFeatures[1], "");
    // A missing date reads as none and is left out when written back.
    EXPECT_EQ(result.User->LastLoginDate, 0);
  }
}

TEST(IdentityServiceRecords, LoginResultWithoutUserElementStillHasAUser) {
  TIDS_LoginResult result;
  FromXML(result, "<LoginResult><SessionId>S1</SessionId></LoginResult>");
  // Callers may use result->User without a null check even when the reply leaves the element out.
  ASSERT_NE(result.User, nullptr);
  EXPECT_EQ(result.User->UserId, "");
}

TEST(IdentityServiceRecords, UserWritesEmptyTextsButLeavesOutNilsAndZeroDates) {
  TIDS_CreateUser user;
  // Nil and empty differ on the wire: the nil UserId writes no element at all, while the untouched
  // AccountId is empty text and is written as an empty element.
  user.UserId = NilString;
  user.UserName = "a<b";
  user.LastModifiedDate = XMLToDateTime("2026-01-02T03:04:05.006Z");
  user.Parameters->Records.Add(new TIDS_Parameter());
  user.Parameters->Records[0]->Name = "Color";
  user.Parameters->Records[0]->Value = "red";
  user.Password = "secret";
  const std::string xml = ToXML(user, "User");
  EXPECT_EQ(xml.find("<UserId"), std::string::npos);
  // LastLoginDate was left at its zero default, which stands for no date, so no element is
  // written; LastModifiedDate was set and must appear down to its milliseconds.
  EXPECT_EQ(xml.find("LastLoginDate"), std::string::npos);
  EXPECT_NE(xml.find("<UserName>a&lt;b</UserName>"), std::string::npos);
  EXPECT_NE(xml.find("<AccountId />"), std::string::npos);
  EXPECT_NE(xml.find("<PrimaryAdministrator>false</PrimaryAdministrator>"), std::string::npos);
  EXPECT_NE(xml.find("<LastModifiedDate>2026-01-02T03:04:05.006Z</LastModifiedDate>"), std::string::npos);
  // Pins the layout too: CRLF line ends and four spaces a level. User is at 0, Parameters at 4,
  // Records at 8, so item stands at 12 and Name at 16.
  EXPECT_NE(xml.find("<Records>\r\n            <item>\r\n                <Name>Color</Name>"), std::string::npos);
  // A registration user is the user's properties, then its password; no types anywhere.
  EXPECT_GT(xml.find("<Password>secret</Password>"), xml.find("</Groups>"));
  EXPECT_EQ(xml.find("xsi:type"), std::string::npos);
}

TEST(IdentityServiceRecords, ListsAreEmptiedBeforeReading) {
  TIDS_QueryUsers page;
  // A leftover record from an earlier read; it must not be mixed into the next page.
  page.Records.Add(new TIDS_User());
  FromXML(page, "<QueryResult><Done>false</Done><RecordLocator>4</RecordLocator><Records></Records></QueryResult>");
  EXPECT_EQ(page.Records.Count(), 0);
  // The locator is text, although it looks like a number here.
  EXPECT_EQ(page.RecordLocator, "4");
  page.Records.Add(new TIDS_User());
  // This reply has no Records element at all, and the list must still come out empty. Emptying
  // therefore cannot depend on meeting the element.
  FromXML(page, "<QueryResult><Done>true</Done></QueryResult>");
  EXPECT_EQ(page.Records.Count(), 0);
  EXPECT_TRUE(page.Done);
}

// ---------------------------------------------------------------------------------------
// The proxy against the fake service.

class IdentityServiceProxy : public TServicesPeerTest {
 protected:
  // The base set-up may skip the test or fail it. In that case the peer is not asked for its
  // address and the proxy stays unset.
  void SetUp() override {
    TServicesPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Proxy.SetURL(Peer().IdentityURL());
    // Fixed values that the wire tests look for in the recorded headers.
    Proxy.APIVersion = "3.0";
    Proxy.SessionID = "SESSION-1";
  }

  // A user of the fake service; answers its ID.
  static std::string SeedUser(const std::string& AJson) { return Seed("/identity/user", AJson, "UserId"); }
  // Takes a user ID, so the user has to be seeded first. The answer goes into Proxy.SessionID
  // before calls that act for that user.
  static std::string OpenSession(const std::string& AUser) {
    return Seed("/identity/session", "{\"user\":\"" + AUser + "\"}", "session");
  }

  // Built anew for each test, since gtest makes a new fixture object every time. It owns the
  // records it returns, so the tests leave them undeleted.
  TIdentityManagerServiceSoapIntf Proxy;
};

// Every operation: its SOAPAction, the request element and the header elements in the
// services' namespace, APIVersion always, SessionID where the operation acts for a session,
// and the arguments in their order.
TEST_F(IdentityServiceProxy, EveryOperationSpeaksTheServicesWireForm) {
  // Default-built records are enough here, because only the names and order of the elements are
  // compared, not their contents.
  TIDS_Space space;
  TIDS_Tool tool;
  TIDS_User user;
  TIDS_CreateUser newUser;
  TIDS_Account account;
  TIDS_AccountFilter accountFilter;
  TIDS_GroupFilter groupFilter;
  TIDS_GroupMembershipFilter membershipFilter;
  TIDS_UserFilter userFilter;
  TIdentityManagerServiceSoapIntf& p = Proxy;

  // Session tells whether the header must carry a SessionID, and Args lists the argument elements
  // in wire order. Call holds references to the proxy and the records above, so it must run while
  // they are in scope.
  struct TCase {
    const char* Operation;
    bool Session;
    std::vector<std::string> Args;
    std::function<void()> Call;
  };
  const std::vector<TCase> cases = {
      {"ActivateUser", true, {"UserID", "NewPassword", "ProfilePicture"}, [&] { p.ActivateUser("U", "N", "P"); }},
      {"AddIDSEvent", true, {"EventKind"}, [&] { p.AddIDSEvent("E"); }},
      {"AddSpace", true, {"Space"}, [&] { p.AddSpace(space); }},
      {"AddTool", true, {"Tool"}, [&] { p.AddTool(tool); }},
      {"AddUser", true, {"User"}, [&] { p.AddUser(user); }},
      {"AddUsersToGroup", true, {"GroupId", "UserIds"}, [&] { p.AddUsersToGroup("G", "U1,U2"); }},
      {"AddUserToGroups", true, {"UserId", "GroupIds"}, [&] { p.AddUserToGroups("U", "G1,G2"); }},
      {"CreateGroup", true, {"GroupName"}, [&] { p.CreateGroup("N"); }},
      {"CreateNewUser", false, {"NewUser"}, [&] { p.CreateNewUser(newUser); }},
      {"DeactivateUser", true, {"UserID"}, [&] { p.DeactivateUser("U"); }},
      {"DeleteGroup", true, {"GroupId"}, [&] { p.DeleteGroup("G"); }},
      {"DeleteUser", true, {"UserID"}, [&] { p.DeleteUser("U"); }},
      {"GainReputationPoints", true, {"AccountID", "Points"}, [&] { p.GainReputationPoints("A", 3); }},
      {"GainReputationPointsForUser", true, {"UserID", "Points"}, [&] { p.GainReputationPointsForUser("U", 3); }},
      {"GetAccountInfo", true, {}, [&] { p.GetAccountInfo(); }},
      {"GetSessionInfo", true, {}, [&] { p.GetSessionInfo(); }},
      {"GetSpace", false, {"SpaceID"}, [&] { p.GetSpace("S"); }},
      {"GetSpaceByDomain", true, {"Domain"}, [&] { p.GetSpaceByDomain("D"); }},
      {"GetTool", false, {"ToolID"}, [&] { p.GetTool("T"); }},
      {"GetTools", false, {"SpaceID"}, [&] { p.GetTools("S"); }},
      {"GetUserIDBySession", true, {}, [&] { p.GetUserIDBySession(); }},
      {"GetUserInfo", true, {}, [&] { p.GetUserInfo(); }},
      {"GetUserSpaces", true, {}, [&] { p.GetUserSpaces(); }},
      {"Login", false, {"Username", "Password", "SecureLogin"}, [&] { p.Login("u", "p", true); }},
      {"Logout", true, {}, [&] { p.Logout(); }},
      {"LogoutUser", true, {"UserID"}, [&] { p.LogoutUser("U"); }},
      {"QueryAccountDetails",
       true,
       {"Filter", "BatchSize", "RecordLocator"},
       [&] { p.QueryAccountDetails(accountFilter, 5, "L"); }},
      {"QueryApplicationInstanceOwnerAccountID",
       false,
       {"AppInstanceID"},
       [&] { p.QueryApplicationInstanceOwnerAccountID("I"); }},
      {"QueryApplicationInstances",
       true,
       {"BatchSize", "RecordLocator"},
       [&] { p.QueryApplicationInstances(5, "L"); }},
      {"QueryFullUserDetails", true, {"UserID"}, [&] { p.QueryFullUserDetails("U"); }},
      {"QueryGroupDetails",
       true,
       {"Filter", "BatchSize", "RecordLocator"},
       [&] { p.QueryGroupDetails(groupFilter, 5, "L"); }},
      {"QueryGroupMembershipDetails",
       true,
       {"Filter", "BatchSize", "RecordLocator"},
       [&] { p.QueryGroupMembershipDetails(membershipFilter, 5, "L"); }},
      {"QueryUsersDetails",
       true,
       {"Filter", "BatchSize", "RecordLocator"},
       [&] { p.QueryUsersDetails(userFilter, 5, "L"); }},
      {"RegisterApplicationInstance",
       true,
       {"AppInstanceID", "AppName", "URL", "Description", "Parameters"},
       [&] { p.RegisterApplicationInstance("I", "N", "http://u", "D", "P"); }},
      {"RemoveSpace", true, {"SpaceID"}, [&] { p.RemoveSpace("S"); }},
      {"RemoveTool", true, {"ToolID"}, [&] { p.RemoveTool("T"); }},
      {"RemoveUserFromGroups", true, {"UserId", "GroupIds"}, [&] { p.RemoveUserFromGroups("U", "G"); }},
      {"RemoveUsersFromGroup", true, {"GroupId", "UserIds"}, [&] { p.RemoveUsersFromGroup("G", "U"); }},
      {"ResetPassword", false, {"Username"}, [&] { p.ResetPassword("u"); }},
      {"SpendReputationPoints", true, {"AccountID", "Points"}, [&] { p.SpendReputationPoints("A", 1); }},
      {"SpendReputationPointsForUser", true, {"UserID", "Points"}, [&] { p.SpendReputationPointsForUser("U", 1); }},
      {"TestConnection", false, {}, [&] { p.TestConnection(); }},
      {"UnregisterApplicationInstance", true, {"AppInstanceID"}, [&] { p.UnregisterApplicationInstance("I"); }},
      {"UpdateAccount", true, {"Account"}, [&] { p.UpdateAccount(account); }},
      {"UpdateGroup", true, {"GroupId", "GroupName"}, [&] { p.UpdateGroup("G", "N"); }},
      {"UpdatePassword", true, {"NewPassword"}, [&] { p.UpdatePassword("N"); }},
      {"UpdateSpace", true, {"Space"}, [&] { p.UpdateSpace(space); }},
      {"UpdateTool", true, {"Tool"}, [&] { p.UpdateTool(tool); }},
      {"UpdateUser", true, {"User"}, [&] { p.UpdateUser(user); }},
  };
  // Guards against a row being lost. A new operation needs its row and a higher number here.
  ASSERT_EQ(cases.size(), 49u);
  // The replies are ignored. A service fault, such as one for the unknown session, is kept in the
  // proxy and does not throw, so the loop reaches the last row.
  for (const TCase& c : cases) c.Call();

  const std::vector<TServiceCall> calls = Calls();
  // The loop below pairs a case with a call by index, which makes sense only if no call was lost
  // or sent twice.
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    const TServiceCall& call = calls[i];
    SCOPED_TRACE(c.Operation);
    EXPECT_EQ(call.Service, "identity");
    EXPECT_EQ(call.Operation, c.Operation);
    EXPECT_EQ(call.SoapAction, c.Operation);
    EXPECT_EQ(call.BodyNamespace, cSoapServiceNamespace);
    EXPECT_TRUE(call.HasAPIVersion);
    EXPECT_EQ(call.APIVersion, "3.0");
    // Checked in both directions: a SessionID sent by Login or GetSpace fails just as a missing
    // one does in Logout.
    EXPECT_EQ(call.HasSessionID, c.Session);
    if (c.Session) {
      EXPECT_EQ(call.SessionID, "SESSION-1");
      EXPECT_EQ(call.HeaderNamespace, cSoapServiceNamespace);
    }
    // Each search starts at the previous hit, which is what proves the order: for
    // GainReputationPoints, "<Points" must come at or after "<AccountID". The needle has no
    // closing bracket, so elements with attributes and empty elements match too.
    size_t at = 0;
    for (const std::string& arg : c.Args) {
      const size_t found = call.Request.Body.find("<" + arg, at);
      EXPECT_NE(found, std::string::npos) << arg << " missing or out of order";
      // A missing argument leaves the position where it was, so the arguments after it are still
      // checked.
      if (found != std::string::npos) at = found;
    }
  }
}

TEST_F(IdentityServiceProxy, OnlyTheUserOfAddAndUpdateNamesItsType) {
  TIDS_User user;
  user.UserName = "plain";
  TIDS_CreateUser created;
  created.UserName = "new";
  created.Password = "pw";
  Proxy.AddUser(created);
  Proxy.AddUser(user);
  Proxy.UpdateUser(created);
  Proxy.CreateNewUser(created);
  const std::vector<TServiceCall> calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  // AddUser and UpdateUser accept both user classes, so the element has to say which one was
  // passed. CreateNewUser takes just the one class and names none, which the null entry stands
  // for.
  const char* expected[] = {"IDS_CreateUser", "IDS_User", "IDS_CreateUser", nullptr};
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& types = calls[i].ArgTypes;
    if (expected[i]) {
      ASSERT_EQ(types.count("User"), 1u);
      EXPECT_EQ(types.at("User"), expected[i]);
      // No other argument may name a type either.
      EXPECT_EQ(types.size(), 1u);
    } else {
      EXPECT_TRUE(types.empty());
    }
  }
  // The password shows that the derived record is written whole even though AddUser also takes
  // plain users; the second call, with a plain user, has none.
  EXPECT_NE(calls[0].Request.Body.find("<Password>pw</Password>"), std::string::npos);
  EXPECT_EQ(calls[1].Request.Body.find("Password"), std::string::npos);
}

TEST_F(IdentityServiceProxy, LoginSendsNoSessionAndReadsTheResult) {
  const std::string id = SeedUser(
      "{\"UserName\":\"ann\",\"Password\":\"pw\",\"AccountId\":\"A1\",\"Email\":\"ann@example.org\","
      "\"Parameters\":{\"Color\":\"red\"}}");
  // The group names its members by ID, so it can be seeded only after the user. This membership is
  // what gives the user one group in the login reply.
  Seed("/identity/group", "{\"GroupId\":\"G1\",\"Name\":\"Eng\",\"AccountID\":\"A1\",\"Members\":[\"" + id + "\"]}");

  // This reply is read again after GetSessionInfo below, so a later call must not free or reuse an
  // earlier reply.
  TIDS_LoginResult* result = Proxy.Login("ann", "pw", false);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Proxy.FaultString(), "");
  EXPECT_FALSE(result->SessionId.empty());
  EXPECT_EQ(result->User->UserId, id);
  EXPECT_EQ(result->User->Email, "ann@example.org");
  ASSERT_EQ(result->User->Parameters->Records.Count(), 1);
  EXPECT_EQ(result->User->Parameters->Records[0]->Value, "red");
  ASSERT_EQ(result->User->Groups->Records.Count(), 1);
  EXPECT_GT(result->LastUseDate, 0);
  EXPECT_EQ(result->AllowedFeatures.Count(), 2);

  // The session the service opened answers for the same user.
  Proxy.SessionID = result->SessionId;
  TIDS_LoginResult* info = Proxy.GetSessionInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(Proxy.FaultString(), "");
  EXPECT_EQ(info->SessionId, result->SessionId);
  EXPECT_EQ(info->User->UserName, "ann");

  const std::vector<TServiceCall> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The fixture had set SESSION-1 before Login, so the missing header shows that the operation
  // leaves it out, not that there was nothing to send.
  EXPECT_FALSE(calls[0].HasSessionID);
  EXPECT_EQ(calls[0].Arg("SecureLogin"), "false");
  EXPECT_EQ(calls[1].SessionID, result->SessionId);
}

TEST_F(IdentityServiceProxy, GetSessionInfoSendsAnEmptySessionAsAnEmptyElementAndNilNotAtAll) {
  // The pair shows the rule for the session header: empty text is still sent, as an empty element,
  // and nil drops the element.
  Proxy.SessionID = "";
  Proxy.GetSessionInfo();
  Proxy.SessionID = NilString;
  Proxy.GetSessionInfo();
  const std::vector<TServiceCall> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].HasSessionID);
  EXPECT_EQ(calls[0].SessionID, "");
  EXPECT_FALSE(calls[1].HasSessionID);
  // The unknown session is a fault with the service's code; the call itself returns.
  EXPECT_EQ(Proxy.ErrorCode(), "402");
  EXPECT_EQ(Proxy.FaultString(), "Session expired or invalid");
}

TEST_F(IdentityServiceProxy, FaultsLeaveTheirTextsAndEmptyReplies) {
  std::string error;
  // A scripted answer has to be set before the call it is meant for. This overload also gives the
  // fault a code.
  ASSERT_TRUE(Peer().ScriptFault("Login", "Wrong password", "401", error)) << error;
  TIDS_LoginResult* login = Proxy.Login("ann", "x", true);
  // A fault still gives an object with default values, so callers can read it, but they learn of
  // the failure just from FaultString() and ErrorCode().
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(Proxy.FaultString(), "Wrong password");
  EXPECT_EQ(Proxy.ErrorCode(), "401");
  EXPECT_EQ(login->SessionId, "");

  // A space the service does not know: an empty space, owned by the proxy.
  TIDS_Space* space = Proxy.GetSpace("nowhere");
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(Proxy.ErrorCode(), "404");
  EXPECT_EQ(space->SpaceID, "");
  EXPECT_FALSE(space->IsPublic);
  EXPECT_EQ(space->Tools->Records.Count(), 0);

  // The overload without a code. The "404" left by GetSpace must be gone afterwards, so the texts
  // belong to the latest call.
  ASSERT_TRUE(Peer().ScriptFault("GainReputationPoints", "No points", error)) << error;
  // Where an operation answers a number, a fault gives 0.
  EXPECT_EQ(Proxy.GainReputationPoints("A1", 5), 0);
  EXPECT_EQ(Proxy.FaultString(), "No points");
  EXPECT_EQ(Proxy.ErrorCode(), "");

  // Status 500 without a fault is a failed exchange.
  ASSERT_TRUE(Peer().ScriptHttp500("TestConnection", error)) << error;
  // Unlike a fault, a failed exchange throws, and the message names the operation, the address and
  // the status.
  EXPECT_EQ(ThrownMessage([&] { Proxy.TestConnection(); }),
            "SOAP error in TestConnection : unable to connect to server " + Peer().IdentityURL() + " with code 500");
  // The scripted failure served one call; the same proxy works again on the next.
  EXPECT_GT(Proxy.TestConnection(), 0);
  // A service that went down.
  ASSERT_TRUE(Peer().ScriptDown("TestConnection", error)) << error;
  // Just the first part of the message is compared here, since there is no status code to expect.
  const std::string down = ThrownMessage([&] { Proxy.TestConnection(); });
  EXPECT_NE(down.find("SOAP error in TestConnection : unable to connect to server"), std::string::npos) << down;
}

TEST_F(IdentityServiceProxy, PagedQueriesSendFilterSizeAndLocator) {
  for (const char* name : {"u1", "u2", "u3"}) SeedUser(std::string("{\"UserName\":\"") + name + "\",\"AccountId\":\"A1\"}");
  // The caller belongs to another account on purpose. In A1 it would be a fourth match and the
  // second page would hold 2 records instead of 1.
  const std::string caller = SeedUser("{\"UserName\":\"boss\",\"AccountId\":\"A9\"}");
  Proxy.SessionID = OpenSession(caller);
  TIDS_UserFilter filter;
  filter.AccountId = "A1";
  // Three users match and the batch size is 2: the first page holds 2 and points on with locator
  // "2", the second starts there, holds the last one and is done.
  TIDS_QueryUsers* first = Proxy.QueryUsersDetails(filter, 2, "");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Proxy.FaultString(), "");
  EXPECT_FALSE(first->Done);
  EXPECT_EQ(first->RecordLocator, "2");
  EXPECT_EQ(first->Records.Count(), 2);
  TIDS_QueryUsers* second = Proxy.QueryUsersDetails(filter, 2, first->RecordLocator);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->Done);
  EXPECT_EQ(second->Records.Count(), 1);

  const std::vector<TServiceCall> calls = Calls();
  // Seeding the users and opening the session do not show up among the recorded calls, so the two
  // queries have the indexes 0 and 1.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Arg("BatchSize"), "2");
  EXPECT_EQ(calls[1].Arg("RecordLocator"), "2");
  // The filter is looked at as a parsed value, since the question is which elements exist at all,
  // not just what they hold.
  const TJSONValue* sent = calls[0].ArgValue("Filter");
  ASSERT_NE(sent, nullptr);
  ASSERT_EQ(sent->Kind(), TJSONKind::jsObject);
  EXPECT_NE(sent->AsObject().Field("AccountId"), nullptr);
  EXPECT_NE(sent->AsObject().Field("UserIds"), nullptr) << "an empty list is an empty element";
  EXPECT_EQ(sent->AsObject().Field("Modified"), nullptr) << "no date, no element";
}

TEST_F(IdentityServiceProxy, ARecordFreedBeforeTheProxyUnregistersItself) {
  // A proxy of its own, so that the test can destroy it and see what happens to the records it
  // still holds.
  auto proxy = std::make_unique<TIdentityManagerServiceSoapIntf>();
  proxy->SetURL(Peer().IdentityURL());
  TIDS_Space* first = proxy->GetSpace("S1");
  TIDS_Space* second = proxy->GetSpace("S2");
  // Both replies are registered, although neither space was seeded: a faulted call registers its
  // empty record as well.
  ASSERT_EQ(proxy->GarbageCollector().size(), 2u);
  // The record's destructor has to take it off the proxy's list, otherwise the proxy would free it
  // again when it goes.
  delete first;
  ASSERT_EQ(proxy->GarbageCollector().size(), 1u);
  EXPECT_EQ(proxy->GarbageCollector()[0], second);
  proxy.reset();  // frees the second once; the sanitizers see a double free
}

TEST(IdentityServiceProxyEndpoint, WithoutURLTheCallGoesToThePlaceholder) {
  // There is no fixture here, so the test installs the HTTP transport itself before the first
  // call.
  InstallCurlHttpPost();
  TIdentityManagerServiceSoapIntf proxy;
  // SetURL is left out on purpose; the address in the error text shows where the call would have
  // gone.
  const std::string message = ThrownMessage([&] { proxy.TestConnection(); });
  EXPECT_NE(message.find(std::string("unable to connect to server ") + cIdentityServicePlaceholderURL),
            std::string::npos)
      << message;
}

}  // namespace
}  // namespace quarn
