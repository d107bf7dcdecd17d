/*
 * Tests the security service client in two settings. The first fixture runs it against a scripted
 * peer that records calls, holds access lists and can be told to fault, stall or serve chosen
 * pages; its tests check both what was sent and what came back. The second needs no peer: it
 * changes the URL template and the catalog's domain, and counts posts to show that deciding where
 * the service is sends nothing. Template, timeouts, transport and domain are process-wide, so the
 * fixtures put them back after each test.
 */
#include "services/pvx_SecurityServiceClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "server/SystemCatalog.h"
#include "server/SystemInternet.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ServicesPeer.h"

namespace quarn {
namespace {

using test_support::TLogCapture;
using test_support::TServiceCall;
using test_support::TServicesPeerTest;

// The transport with a count of the posts that went through it.
std::atomic<int> gPosts{0};
// Filled by the SecurityServiceURL fixture before CountingPost is installed; CountingPost must not
// run earlier, as it would have nothing to forward to.
decltype(HttpPostImpl) gRealPost;

int32_t CountingPost(const std::string& URL, const std::string& SoapAction, TSoapSSLVersion SSLVersion,
                     const std::string& Request, std::string& Reply, std::string& Status, std::string& Encoding) {
  // Counted before forwarding, so a post that fails is counted as well.
  ++gPosts;
  return gRealPost(URL, SoapAction, SSLVersion, Request, Reply, Status, Encoding);
}

class SecurityServiceClient : public TServicesPeerTest {
 protected:
  void SetUp() override {
    TServicesPeerTest::SetUp();
    // The base set-up may have skipped or failed the test, in which case there is no peer to rely
    // on. Client then stays null.
    if (IsSkipped() || HasFatalFailure()) return;
    // Must come before the client is made, because the constructor resolves the template and keeps
    // the result.
    SetSecurityServiceUrl(Peer().SecurityURL());
    Client = std::make_unique<TSecurityServiceClient>();
    Client->SetSessionID("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  }
  void TearDown() override {
    // Runs after a skipped or failed set-up too; resetting a null pointer does nothing.
    Client.reset();
    ResetSecurityServiceUrl();
    // One test shortens the timeouts, which would otherwise carry over into later tests.
    SetOutgoingTimeouts(cDefaultTimeout, cReadTimeout);
  }

  // Returns nothing because ASSERT_EQ needs a void function. A failure ends this helper and marks
  // the test as failed, but the calling test goes on.
  void Control(const std::string& APath, const std::string& AJson) {
    std::string error;
    Peer().Control("POST", APath, AJson, error);
    ASSERT_EQ(error, "") << APath;
  }
  // The JSON is joined without escaping: AObject must contain no quotes or backslashes, and
  // AEntries must already be a JSON array.
  void SeedAcl(const std::string& AObject, const std::string& AEntries) {
    Control("/security/acl", "{\"object\":\"" + AObject + "\",\"type\":\"Quarn\",\"entries\":" + AEntries + "}");
  }
  static void Fill(StringList& AList, std::initializer_list<const char*> ATexts) {
    for (const char* t : ATexts) AList.Add(t);
  }
  // Gives "object/trustee" for each record in list order, so one comparison covers content and
  // order, for example "G1/U1".
  static std::vector<std::string> Guids(const TSS_ACLList& AList) {
    std::vector<std::string> guids;
    for (const TSS_ACL* record : AList) guids.push_back(record->ObjectGUID + "/" + record->TrusteeGUID);
    return guids;
  }

  std::unique_ptr<TSecurityServiceClient> Client;
};

TEST_F(SecurityServiceClient, GrantAccessToPublicOfOneGuidSendsOneItem) {
  Client->GrantAccessToPublic("6F1C2A4E-0000-4000-8000-000000000001", std::string(cSSObjectType_Quarn), cSSRight_Full);

  std::vector<TServiceCall> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Operation, "GrantAccessToPublic");
  // The overload for a single GUID must still send a list, here with exactly one item.
  EXPECT_EQ(calls[0].ArgItems("Objects"), std::vector<std::string>{"6F1C2A4E-0000-4000-8000-000000000001"});
  EXPECT_EQ(calls[0].Arg("ObjectType"), "Quarn");
  EXPECT_EQ(calls[0].Arg("AccessRights"), "15");
  // The service holds it as the public trustee's full rights.
  std::string error;
  // Reads the stored state back through the peer's control channel, not through the client under
  // test. The comparison is by text, so the blanks after colons and commas count.
  EXPECT_EQ(Peer().Control("GET", "/security/acl?object=6F1C2A4E-0000-4000-8000-000000000001", "", error),
            "{\"type\": \"Quarn\", \"entries\": [{\"trustee_type\": \"ttPublic\", \"trustee\": "
            "\"044927FF-D489-11E1-A429-385E32E0CE67\", \"rights\": 15}]}");
  EXPECT_EQ(error, "");
}

TEST_F(SecurityServiceClient, EveryOperationRaisesTheServicesFaultWithTheEndpoint) {
  StringList guids;
  Fill(guids, {"G1"});
  // Empty lists are enough, since the scripted fault is the answer whatever the arguments hold.
  TSS_ACLRightList rights(true);
  TSS_ACLObjectList objects(true);
  TSS_ACLObjectRightList objectRights(true);
  // Starts as true so that the check after the loop can tell a reset value from an untouched one.
  bool total = true;
  TSecurityServiceClient& c = *Client;
  // Wrapping each call in a function without arguments lets operations with different signatures
  // share one loop. The name selects which operation the peer faults.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"GrantAccessToPublic", [&] { c.GrantAccessToPublic("G1", "Quarn", 15); }},
      {"RevokeAccess", [&] { c.RevokeAccess(guids); }},
      {"SetAccessRights", [&] { c.SetAccessRights(rights, objects); }},
      {"SetAccessRightsList", [&] { c.SetAccessRightsList(objectRights); }},
      {"AssignAccessRights", [&] { c.AssignAccessRights("P", "G1", "Quarn", amCopy); }},
      {"GetAccessList", [&] { c.GetAccessList("G1"); }},
      {"QueryAccessList", [&] { c.QueryAccessList(guids, "Quarn", 10); }},
      {"CheckSessionRights", [&] { c.CheckSessionRights("G1", "S", 1); }},
      {"CheckSessionRightsList", [&] { c.CheckSessionRightsList(guids, "S", 1, total); }},
  };
  for (const auto& [operation, call] : cases) {
    std::string error;
    ASSERT_TRUE(Peer().ScriptFault(operation, "Object <G1> is locked", error)) << error;
    try {
      call();
      // Does not leave the loop, so one operation that fails to raise does not hide the results of
      // the others.
      ADD_FAILURE() << operation << ": no error";
    } catch (const EPVXException& e) {
      EXPECT_EQ(e.Message(), "Remote error: Object <G1> is locked (" + Peer().SecurityURL() + ")") << operation;
      EXPECT_EQ(e.ErrorCode, 611) << operation;
      EXPECT_EQ(e.LogLevel, llError) << operation;
    }
  }
  EXPECT_FALSE(total);  // set to false before the call
}

TEST_F(SecurityServiceClient, FailedExchangesRaiseTheSoapClientsError) {
  std::string error;
  // An HTTP failure is reported by the SOAP client itself, so the text differs from the "Remote
  // error" form of a fault and carries the status code.
  ASSERT_TRUE(Peer().ScriptHttp500("RevokeAccess", error)) << error;
  try {
    Client->RevokeAccess("G1");
    FAIL() << "no error";
  } catch (const EPVXException& e) {
    EXPECT_EQ(e.Message(),
              "SOAP error in RevokeAccess : unable to connect to server " + Peer().SecurityURL() + " with code 500");
  }

  // A peer that stalls longer than the transport waits: the call ends with the transport's
  // failure instead of the peer's late answer.
  SetOutgoingTimeouts(3000, 1000);
  ASSERT_TRUE(Peer().ScriptStall("GrantAccessToPublic", 8, error)) << error;
  try {
    Client->GrantAccessToPublic("G1", "Quarn", cSSRight_Full);
    FAIL() << "no error";
  } catch (const EPVXException& e) {
    // The code is 0 here, not 500, because the wait ended before any HTTP status arrived.
    EXPECT_EQ(e.Message(), "SOAP error in GrantAccessToPublic : unable to connect to server " + Peer().SecurityURL() +
                               " with code 0");
  }
}

TEST_F(SecurityServiceClient, PagedQueryFollowsTheLocatorAcrossPages) {
  SeedAcl("G1", R"([{"trustee_type":"ttUser","trustee":"U1","rights":1},
                    {"trustee_type":"ttUser","trustee":"U2","rights":3},
                    {"trustee_type":"ttGroup","trustee":"R1","rights":15}])");
  SeedAcl("G2", R"([{"trustee_type":"ttUser","trustee":"U3","rights":1},
                    {"trustee_type":"ttOrganization","trustee":"O1","rights":1},
                    {"trustee_type":"ttPublic","trustee":"P","rights":1}])");
  SeedAcl("G3", R"([{"trustee_type":"ttOwner","trustee":"W1","rights":15}])");
  SeedAcl("G4", R"([{"trustee_type":"ttUser","trustee":"U9","rights":15}])");  // not asked for

  StringList guids;
  Fill(guids, {"G1", "G2", "G3"});
  // Seven records match the three GUIDs, so batches of three come as 3, 3 and 1.
  std::unique_ptr<TSS_ACLList> list = Client->QueryAccessList(guids, std::string(cSSObjectType_Quarn), 3);
  ASSERT_TRUE(list);
  EXPECT_EQ(Guids(*list), (std::vector<std::string>{"G1/U1", "G1/U2", "G1/R1", "G2/U3", "G2/O1", "G2/P", "G3/W1"}));
  // Index 2 is G1/R1, the one group entry; this checks the fields that Guids leaves out.
  EXPECT_EQ((*list)[2]->TrusteeType, ttGroup);
  EXPECT_EQ((*list)[2]->AccessRights, 15);

  std::vector<TServiceCall> calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The peer's locator is the number of records already delivered: none on the first request, then
  // 3, then 6. The client passes it back as it came.
  const char* locators[] = {"", "3", "6"};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].Arg("RecordLocator"), locators[i]) << i;
    EXPECT_EQ(calls[i].Arg("BatchSize"), "3") << i;
    const TJSONValue* filter = calls[i].ArgValue("Filter");
    ASSERT_TRUE(filter && filter->Kind() == TJSONKind::jsObject) << i;
    // Repeating the whole filter on each request matters because a position makes sense only
    // within the same query.
    EXPECT_EQ(JSON::Stringify(*filter), R"({"ObjectGUIDs":["G1","G2","G3"],"ObjectTypes":["Quarn"]})") << i;
  }
}

// How a paged query ends with a service that misbehaves.
TEST_F(SecurityServiceClient, PagedQueryEndsWhateverTheServiceAnswers) {
  // Builds one scripted page as JSON. An empty guid gives an empty record array, and page("L1",
  // "A") gives one record for A that is not done and has the locator L1.
  auto page = [](const std::string& locator, const std::string& guid, bool done = false) {
    std::string records =
        guid.empty() ? "[]"
                     : R"([{"ObjectGUID":")" + guid +
                           R"(","ObjectType":"Quarn","TrusteeType":"ttUser","TrusteeGUID":"U","AccessRights":1}])";
    return "{\"done\":" + std::string(done ? "true" : "false") + ",\"locator\":\"" + locator +
           "\",\"records\":" + records + "}";
  };
  std::string endless;
  // Nine pages with different locators, more than the limit of 4 used below. Neither the done flag
  // nor the repeated-locator check can stop the query first, which leaves the page limit.
  for (int i = 1; i <= 9; ++i) endless += (i > 1 ? "," : "") + page("L" + std::to_string(i), "E" + std::to_string(i));
  struct TCase {
    const char* Name;
    std::string Pages;
    bool RepeatLast;
    int MaxPages;
    size_t Calls;
    std::vector<std::string> Records;
    std::string Error;
    int Warnings;
  };
  // In the third case the locators sent are "" and then L1; the second answer repeats L1, so the
  // query ends after two calls with both records kept. In the last case the fourth page still is
  // not done and the error comes without a fifth call.
  const std::vector<TCase> cases = {
      {"first page empty and not done", page("L1", ""), true, 1000, 1, {}, "", 0},
      {"done on a page with records",
       page("L1", "A") + "," + page("L2", "B", true),
       false,
       1000,
       2,
       {"A/U", "B/U"},
       "",
       0},
      {"locator does not advance", page("L1", "A") + "," + page("L1", "B"), true, 1000, 2, {"A/U", "B/U"}, "", 1},
      {"never done", endless, true, 4, 4, {}, "The security service's access lists did not end within 4 pages.", 0},
  };
  StringList guids;
  Fill(guids, {"A"});
  for (const TCase& c : cases) {
    // The peer and the client are shared by all cases, so the recorded calls are cleared and the
    // page limit is set anew each time.
    ASSERT_TRUE(Peer().ResetCalls());
    Control("/security/pages",
            "{\"pages\":[" + c.Pages + "],\"repeat_last\":" + (c.RepeatLast ? "true" : "false") + "}");
    Client->MaxQueryPages = c.MaxPages;
    // A fresh capture for each case keeps the warning count from including earlier cases.
    TLogCapture log;
    try {
      std::unique_ptr<TSS_ACLList> list = Client->QueryAccessList(guids, "Quarn", 1);
      // Together with the check in the handler this pins down the outcome: a case that expects an
      // error fails here if none is raised, and a case that expects none fails there, where its
      // empty text cannot match the message.
      EXPECT_EQ(c.Error, "") << c.Name;
      EXPECT_EQ(Guids(*list), c.Records) << c.Name;
    } catch (const EPVXException& e) {
      EXPECT_EQ(e.Message(), c.Error) << c.Name;
    }
    EXPECT_EQ(Calls().size(), c.Calls) << c.Name;
    EXPECT_EQ(log.Recorder->Count(llWarn, "with the locator it was asked for"), c.Warnings) << c.Name;
  }
}

TEST_F(SecurityServiceClient, SessionHeaderCarriesTheGivenSession) {
  // The second session is empty and must still produce a header; the third holds the characters
  // that are special in XML and must arrive unchanged after escaping.
  const std::vector<std::string> sessions = {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", "", "a<b&c>\"d' e"};
  for (const std::string& session : sessions) {
    // The session is state of the proxy, so changing it between calls affects the calls that
    // follow without a new client.
    Client->SetSessionID(session);
    Client->RevokeAccess("G1");
  }
  std::vector<TServiceCall> calls = Calls();
  ASSERT_EQ(calls.size(), sessions.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].HasSessionID) << i;
    EXPECT_EQ(calls[i].SessionID, sessions[i]) << i;
    EXPECT_EQ(calls[i].ArgItems("Objects"), std::vector<std::string>{"G1"}) << i;
  }
}

TEST_F(SecurityServiceClient, AccessListsRoundTripThroughTheService) {
  TSS_ACLRightList rights(true);
  rights.Add(new TSS_ACLRight());
  rights[0]->TrusteeType = ttUser;
  rights[0]->TrusteeGUID = "U1";
  // The two rights combine to 3, the value read back from the child below.
  rights[0]->AccessRights = cSSRight_Read | cSSRight_Update;
  TSS_ACLObjectList objects(true);
  objects.Add(new TSS_ACLObject());
  objects[0]->ObjectGUID = "PARENT";
  objects[0]->ObjectType = "Quarn";
  Client->SetAccessRights(rights, objects);
  // Gives CHILD its parent's entries by copying, so the two lists can change apart from each other
  // afterwards.
  Client->AssignAccessRights("PARENT", "CHILD", "Quarn", amCopy);

  std::unique_ptr<TSS_ACLList> child = Client->GetAccessList("CHILD");
  ASSERT_EQ(child->Count(), 1);
  EXPECT_EQ((*child)[0]->TrusteeType, ttUser);
  EXPECT_EQ((*child)[0]->TrusteeGUID, "U1");
  EXPECT_EQ((*child)[0]->AccessRights, 3);

  // Ties the session to U1, the user granted rights above; without it the service could not match
  // the session to an entry.
  Control("/security/session", R"({"session":"S-1","user":"U1"})");
  StringList guids;
  Fill(guids, {"PARENT", "CHILD"});
  bool total = false;
  std::unique_ptr<TSS_ACLCheckRightsResultList> checks =
      Client->CheckSessionRightsList(guids, "S-1", cSSRight_Update, total);
  // True because both objects give U1 the value 3, which includes the update right.
  EXPECT_TRUE(total);
  ASSERT_EQ(checks->Count(), 2);
  EXPECT_TRUE((*checks)[1]->AccessGranted);
  // Delete is not part of 3, so a right that was not granted is refused for the same session.
  EXPECT_FALSE(Client->CheckSessionRights("CHILD", "S-1", cSSRight_Delete));

  Client->RevokeAccess("CHILD");
  EXPECT_EQ(Client->GetAccessList("CHILD")->Count(), 0);
  // The parent keeps its entry, which shows that the child held a copy and that revoking touched
  // just the named object.
  EXPECT_EQ(Client->GetAccessList("PARENT")->Count(), 1);
  // The lists handed out are the caller's alone.
  EXPECT_TRUE(Client->Intf().GarbageCollector().empty());
}

TEST_F(SecurityServiceClient, SessionIdsStayOutOfTheLog) {
  const std::string session = "7C1D0E55-SECRET-SESSION";
  Client->SetSessionID(session);
  const TLogLevel level = Logger().LogLevel();
  // Full logging and an active SOAP monitor put the request envelopes into the log, the place
  // where a session could show up. Both settings are global and are put back before the lines are
  // examined.
  Logger().SetLogLevel(llAll);
  SoapMonitorHook = [] { return true; };
  TLogCapture log;
  std::string error;
  ASSERT_TRUE(Peer().ScriptFault("CheckSessionRights", "No such session", error)) << error;
  try {
    // The session travels twice here, in the header and as an argument of the call, so hiding the
    // header alone would not be enough.
    Client->CheckSessionRights("G1", session, cSSRight_Read);
    ADD_FAILURE() << "no error";
  } catch (const EPVXException& e) {
    // CheckSessionRights passes ASessionGUID to its error context, so the value has to be masked
    // there as well.
    EXPECT_EQ(e.Context.find(session), std::string::npos) << e.Context;
    Logger().Error(e, "Check failed");
  }
  Client->RevokeAccess("G1");
  SoapMonitorHook = nullptr;
  Logger().SetLogLevel(level);

  // The monitor saw the envelopes with the header; what a log line shows of them hides it.
  int envelopes = 0;
  for (const auto& line : log.Recorder->Lines()) {
    // The capture holds the raw messages, so the masking is applied here before looking at what
    // would be shown.
    const std::string shown = LogSafeText(line.Message);
    if (line.Message.find("<SessionID") != std::string::npos) {
      ++envelopes;
      EXPECT_NE(shown.find("<SessionID xmlns=\"urn:quarn:security\">***</SessionID>"), std::string::npos) << shown;
    }
    // Applies to each captured line, including the logged exception, and not just to the
    // envelopes.
    EXPECT_EQ(shown.find(session), std::string::npos) << shown;
  }
  // Two operations were sent, so at least two envelopes must have been seen; without this check
  // the loop would pass on a log that holds none.
  EXPECT_GE(envelopes, 2);
}

// ---------------------------------------------------------------------------------------
// Where the service is.

class SecurityServiceURL : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the real transport is installed, then remembered, then replaced.
    // Remembering it after the replacement would make CountingPost call itself without end.
    InstallCurlHttpPost();
    gRealPost = HttpPostImpl;
    HttpPostImpl = &CountingPost;
    gPosts = 0;
    FDomain = Catalog().WebsiteDomainName;
    // Starts each test without a domain, whatever the catalog held; the old value returns in
    // TearDown.
    Catalog().WebsiteDomainName.clear();
  }
  void TearDown() override {
    HttpPostImpl = gRealPost;
    Catalog().WebsiteDomainName = FDomain;
    ResetSecurityServiceUrl();
  }

  // Checks the query function and the constructor together, since both rest on the same resolved
  // URL and must agree. AName tells the cases apart in a failure message.
  static void ExpectNoClient(const char* AName) {
    EXPECT_FALSE(SecurityServiceConfigured()) << AName;
    try {
      TSecurityServiceClient client;
      ADD_FAILURE() << AName << ": a client was made";
    } catch (const EPVXException& e) {
      EXPECT_EQ(e.Message(), cSecurityServiceURLNotSet) << AName;
    }
  }

  std::string FDomain;
};

TEST_F(SecurityServiceURL, WithoutAServiceNoClientIsMadeAndNothingIsPosted) {
  ResetSecurityServiceUrl();
  ExpectNoClient("built-in template without a domain");
  ClearSecurityServiceUrl();
  ExpectNoClient("template cleared");
  // Relies on the clearing just before: the empty value leaves the template as it was, which here
  // means none.
  SetSecurityServiceUrl("");
  ExpectNoClient("an empty setting keeps the cleared template");
  EXPECT_EQ(gPosts.load(), 0);
}

TEST_F(SecurityServiceURL, TemplateIsResolvedWhenTheClientIsMade) {
  ResetSecurityServiceUrl();
  Catalog().WebsiteDomainName = "example.com";
  EXPECT_EQ(ResolvedSecurityServiceURL(), "http://securityservice.example.com/?cls=soap");
  // The temporary client lasts to the end of the statement, long enough to read the URL it was
  // given at construction.
  EXPECT_EQ(TSecurityServiceClient().Intf().URL(), "http://securityservice.example.com/?cls=soap");

  SetSecurityServiceUrl("https://acl.$domain/svc?cls=soap");
  SetSecurityServiceUrl("");  // keeps the previous one
  EXPECT_EQ(SecurityServiceURLTemplate(), "https://acl.$domain/svc?cls=soap");
  // The domain is filled in for a configured template too, and the rest of the text, such as the
  // scheme and path, stays as written.
  EXPECT_EQ(ResolvedSecurityServiceURL(), "https://acl.example.com/svc?cls=soap");
  // A set template is used as written, domain or not.
  Catalog().WebsiteDomainName.clear();
  SetSecurityServiceUrl("http://127.0.0.1:1/?cls=soap");
  EXPECT_TRUE(SecurityServiceConfigured());
  // Resolving URLs and making a client send nothing; a post happens when an operation is called.
  EXPECT_EQ(gPosts.load(), 0);
}

}  // namespace
}  // namespace quarn
