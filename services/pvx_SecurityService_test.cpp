/*
 * Tests the security service client from both ends of the wire. Two plain tests write a record as
 * XML and JSON and read a query page from XML, with no service involved. The fixture tests point a
 * proxy at a fake peer that keeps the calls it receives, so they can compare the SOAP action,
 * header and arguments sent, or seed rights in the peer and read the answers back. Reply objects
 * returned as pointers are also tracked by the proxy, and a service fault is kept there as text
 * rather than thrown, so FaultString has to be read after a call.
 */
#include "services/pvx_SecurityService.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "tests/support/SerialForms.h"
#include "tests/support/ServicesPeer.h"

namespace quarn {
namespace {

using test_support::FromXML;
using test_support::ToJSON;
using test_support::ToXML;
using test_support::TServiceCall;
using test_support::TServicesPeerTest;

// ---------------------------------------------------------------------------------------
// The records.

TEST(SecurityServiceRecords, ObjectRightWritesItsPartsAsPlainElements) {
  // The trustee text holds the three characters that XML must escape, so the XML form shows
  // entities while the JSON form below shows the same text unchanged. Read and Delete combine to 9
  // in both.
  TSS_ACLObjectRight right;
  right.ACLObject->ObjectGUID = "6F1C2A4E-0000-4000-8000-000000000001";
  right.ACLObject->ObjectType = "Quarn";
  right.ACLRight->TrusteeType = ttGroup;
  right.ACLRight->TrusteeGUID = "AB<&>";
  right.ACLRight->AccessRights = cSSRight_Read | cSSRight_Delete;

  // The whole text is compared, so the CRLF line ends, the four-space indentation and the order of
  // the members are all part of the expected form. The enumeration is written by its name here.
  EXPECT_EQ(ToXML(right, "Root"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<Root xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\r\n"
            "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\r\n"
            "    <ACLObject>\r\n"
            "        <ObjectGUID>6F1C2A4E-0000-4000-8000-000000000001</ObjectGUID>\r\n"
            "        <ObjectType>Quarn</ObjectType>\r\n"
            "    </ACLObject>\r\n"
            "    <ACLRight>\r\n"
            "        <TrusteeType>ttGroup</TrusteeType>\r\n"
            "        <TrusteeGUID>AB&lt;&amp;&gt;</TrusteeGUID>\r\n"
            "        <AccessRights>9</AccessRights>\r\n"
            "    </ACLRight>\r\n"
            "</Root>\r\n");
  // JSON writes an enumeration by its number.
  EXPECT_EQ(ToJSON(right),
            "{\"ACLObject\":{\"ObjectGUID\":\"6F1C2A4E-0000-4000-8000-000000000001\",\"ObjectType\":\"Quarn\"},"
            "\"ACLRight\":{\"TrusteeType\":2,\"TrusteeGUID\":\"AB<&>\",\"AccessRights\":9}}");
}

// The records are found by their "item" elements inside Records. The second item leaves out
// ObjectType, TrusteeGUID and AccessRights on purpose, to show what a partly filled record reads
// as.
TEST(SecurityServiceRecords, QueryPageReadsItsRecordsFromItems) {
  TSS_QueryACLs page;
  FromXML(page,
          "<QueryResult><Done>true</Done><RecordLocator>L2</RecordLocator><Records>"
          "<item><ObjectGUID>G1</ObjectGUID><ObjectType>Quarn</ObjectType><TrusteeType>ttOrganization</TrusteeType>"
          "<TrusteeGUID>O1</TrusteeGUID><AccessRights>6</AccessRights></item>"
          "<item><ObjectGUID>G2</ObjectGUID><TrusteeType>ttCollaborator</TrusteeType></item>"
          "</Records></QueryResult>");
  EXPECT_TRUE(page.Done);
  EXPECT_EQ(page.RecordLocator, "L2");
  // This has to be an ASSERT: the lines below index records 0 and 1 and must not run on a shorter
  // list.
  ASSERT_EQ(page.Records.Count(), 2);
  EXPECT_EQ(page.Records[0]->ObjectGUID, "G1");
  EXPECT_EQ(page.Records[0]->ObjectType, "Quarn");
  EXPECT_EQ(page.Records[0]->TrusteeType, ttOrganization);
  EXPECT_EQ(page.Records[0]->TrusteeGUID, "O1");
  // The text "6" is a bit mask, so this also pins Update and Create to the two bits that make up
  // 6, next to the 9 of Read and Delete in the test above.
  EXPECT_EQ(page.Records[0]->AccessRights, cSSRight_Update | cSSRight_Create);
  // Missing members keep their construction values.
  EXPECT_EQ(page.Records[1]->TrusteeType, ttCollaborator);
  EXPECT_EQ(page.Records[1]->ObjectType, "");
  EXPECT_EQ(page.Records[1]->AccessRights, 0);
}

// ---------------------------------------------------------------------------------------
// The proxy against the fake service.

class SecurityServiceProxy : public TServicesPeerTest {
 protected:
  // A skip or fatal failure in the base SetUp only returns from that function, so it is tested
  // here before Peer() is used.
  void SetUp() override {
    TServicesPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Proxy.SetURL(Peer().SecurityURL());
    Proxy.SessionID = "SESSION-7f3e";
  }

  static void Fill(StringList& AList, std::initializer_list<const char*> ATexts) {
    for (const char* t : ATexts) AList.Add(t);
  }

  // Seeds an object's access list in the peer.
  void SeedAcl(const std::string& AObject, const std::string& AEntries) {
    // The JSON is joined without escaping: AObject must hold no quotes or backslashes, and
    // AEntries must already be a JSON array. The ASSERT below leaves only this helper, so a test
    // that calls it carries on after a failure.
    std::string error;
    Peer().Control("POST", "/security/acl",
                   "{\"object\":\"" + AObject + "\",\"type\":\"Quarn\",\"entries\":" + AEntries + "}", error);
    ASSERT_EQ(error, "");
  }

  TSecurityServiceServiceSoapIntf Proxy;
};

// Every operation: its SOAPAction, the operation element and the SessionID header in the
// service's namespace, and the arguments in their order.
TEST_F(SecurityServiceProxy, EveryOperationSpeaksTheServicesWireForm) {
  StringList guids, trustees;
  Fill(guids, {"G1", "G2"});
  Fill(trustees, {"U1"});
  TSS_ACLObjectList objects(true);
  objects.Add(new TSS_ACLObject());
  objects[0]->ObjectGUID = "G1";
  objects[0]->ObjectType = "Quarn";
  TSS_ACLRightList rights(true);
  rights.Add(new TSS_ACLRight());
  rights[0]->TrusteeType = ttUser;
  rights[0]->TrusteeGUID = "U1";
  rights[0]->AccessRights = 3;
  TSS_ACLObjectRightList objectRights(true);
  objectRights.Add(new TSS_ACLObjectRight());
  TSS_ACLFilter filter;
  Fill(filter.ObjectGUIDs, {"G1"});
  // Receives the overall answer of the two list checks. Its value is not looked at in this test,
  // which compares only what was sent.
  bool total = false;
  TSS_ACLChangeEvent* event = nullptr;

  // One row per operation. Args lists the argument names in the order they must be sent, and Call
  // runs the operation. Rows whose operation returns a pointer delete it at once. The calls
  // capture the locals above by reference, so those must live until the loop has ended.
  struct TCase {
    const char* Operation;
    std::vector<std::string> Args;
    std::function<void()> Call;
  };
  TSecurityServiceServiceSoapIntf& p = Proxy;
  const std::vector<TCase> cases = {
      {"AssignAccessRights",
       {"ParentGUID", "Objects", "AssignMode"},
       [&] { p.AssignAccessRights("P", objects, amCopy); }},
      {"CheckAccessRights", {"ObjectGUID", "TrusteeGUID", "AccessRights"}, [&] { p.CheckAccessRights("G1", "U1", 1); }},
      {"CheckAccessRightsList",
       {"ObjectGUIDs", "TrusteeGUIDs", "AccessRights"},
       [&] { delete p.CheckAccessRightsList(guids, trustees, 1, total); }},
      {"CheckSessionRights",
       {"ObjectGUID", "SessionGUID", "AccessRights"},
       [&] { p.CheckSessionRights("G1", "S", 1); }},
      {"CheckSessionRightsList",
       {"ObjectGUIDs", "SessionGUID", "AccessRights"},
       [&] { delete p.CheckSessionRightsList(guids, "S", 1, total); }},
      {"GetAccessList", {"ObjectGUID"}, [&] { delete p.GetAccessList("G1"); }},
      {"GrantAccessToGroup",
       {"Objects", "ObjectType", "GroupGUID", "AccessRights"},
       [&] { p.GrantAccessToGroup(guids, "Quarn", "GR", 1); }},
      {"GrantAccessToOrganization",
       {"Objects", "ObjectType", "OrganisationGUID", "AccessRights"},
       [&] { p.GrantAccessToOrganization(guids, "Quarn", "OR", 1); }},
      {"GrantAccessToPublic",
       {"Objects", "ObjectType", "AccessRights"},
       [&] { p.GrantAccessToPublic(guids, "Quarn", 1); }},
      {"GrantAccessToUser",
       {"Objects", "ObjectType", "UserGUID", "AccessRights"},
       [&] { p.GrantAccessToUser(guids, "Quarn", "U1", 1); }},
      {"QueryAccessList",
       {"Filter", "BatchSize", "RecordLocator"},
       [&] { delete p.QueryAccessList(filter, 10, "", event); }},
      {"RevokeAccess", {"Objects"}, [&] { p.RevokeAccess(guids); }},
      {"RevokeAccessFromGroup",
       {"Objects", "GroupGUID", "AccessRights"},
       [&] { p.RevokeAccessFromGroup(guids, "GR", 1); }},
      {"RevokeAccessFromOrganization",
       {"Objects", "OrganisationGUID", "AccessRights"},
       [&] { p.RevokeAccessFromOrganization(guids, "OR", 1); }},
      {"RevokeAccessFromPublic", {"Objects", "AccessRights"}, [&] { p.RevokeAccessFromPublic(guids, 1); }},
      {"RevokeAccessFromUser",
       {"Objects", "UserGUID", "AccessRights"},
       [&] { p.RevokeAccessFromUser(guids, "U1", 1); }},
      {"SetAccessRights", {"Rights", "Objects"}, [&] { p.SetAccessRights(rights, objects); }},
      {"SetAccessRightsList", {"ObjectRights"}, [&] { p.SetAccessRightsList(objectRights); }},
  };
  // Guards the table itself: a row dropped by mistake would otherwise go unnoticed, because the
  // loop checks only the rows it is given.
  ASSERT_EQ(cases.size(), 18u);
  for (const TCase& c : cases) {
    // The peer's record is emptied before each operation, so the single call expected below can
    // only be the one made in this round.
    ASSERT_TRUE(Peer().ResetCalls());
    c.Call();
    // The proxy does not throw on a fault, so a refused call would pass silently without this
    // check.
    EXPECT_EQ(p.FaultString(), "") << c.Operation;
    std::vector<TServiceCall> calls = Calls();
    ASSERT_EQ(calls.size(), 1u) << c.Operation;
    const TServiceCall& call = calls[0];
    EXPECT_EQ(call.Request.Method, "POST") << c.Operation;
    EXPECT_EQ(call.Request.Path, "/security/?cls=soap") << c.Operation;
    // The operation's name travels twice, in the SOAPAction and as the element in the body, and
    // both must agree with the row.
    EXPECT_EQ(call.SoapAction, c.Operation);
    EXPECT_EQ(call.Operation, c.Operation);
    EXPECT_EQ(call.BodyNamespace, cSecurityServiceNamespace) << c.Operation;
    EXPECT_TRUE(call.HasSessionID) << c.Operation;
    EXPECT_EQ(call.SessionID, "SESSION-7f3e") << c.Operation;
    EXPECT_EQ(call.HeaderNamespace, cSecurityServiceNamespace) << c.Operation;
    // If the arguments are missing or not an object, names stays empty and the comparison fails,
    // since every row expects at least one name. Comparing vectors checks the order as well as the
    // names.
    std::vector<std::string> names;
    if (call.Args && call.Args->Kind() == TJSONKind::jsObject)
      for (int i = 0; i < call.Args->AsObject().Count(); ++i) names.push_back(call.Args->AsObject().NameOf(i));
    EXPECT_EQ(names, c.Args) << c.Operation;
  }
}

TEST_F(SecurityServiceProxy, ListsAndRecordsTravelAsItems) {
  TSS_ACLRightList rights(true);
  // Both tuples must have one type to share an initializer list. They do, because std::tuple
  // deduces const char* from the literals whatever their length. The public right has no trustee,
  // so its GUID is empty.
  for (auto [type, guid, bits] : {std::tuple{ttUser, "U1", 3}, std::tuple{ttPublic, "", 1}}) {
    auto* right = new TSS_ACLRight();
    right->TrusteeType = type;
    right->TrusteeGUID = guid;
    right->AccessRights = bits;
    rights.Add(right);
  }
  TSS_ACLObjectList objects(true);
  objects.Add(new TSS_ACLObject());
  objects[0]->ObjectGUID = "G1";
  objects[0]->ObjectType = "Quarn";
  Proxy.SetAccessRights(rights, objects);
  ASSERT_EQ(Proxy.FaultString(), "");

  std::vector<TServiceCall> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The peer shows what was on the wire: enumerations by name and numbers as text, so 3 becomes
  // "3". The empty trustee GUID is still sent as a member and not left out.
  EXPECT_EQ(calls[0].ArgItems("Rights"),
            (std::vector<std::string>{"{\"TrusteeType\":\"ttUser\",\"TrusteeGUID\":\"U1\",\"AccessRights\":\"3\"}",
                                      "{\"TrusteeType\":\"ttPublic\",\"TrusteeGUID\":\"\",\"AccessRights\":\"1\"}"}));
  EXPECT_EQ(calls[0].ArgItems("Objects"),
            (std::vector<std::string>{"{\"ObjectGUID\":\"G1\",\"ObjectType\":\"Quarn\"}"}));

  // The service applied them: the list reads back through GetAccessList.
  std::unique_ptr<TSS_ACLEntries> list(Proxy.GetAccessList("G1"));
  // The pointer is dereferenced next, so a null reply has to end the test here.
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Records.Count(), 2);
  EXPECT_EQ(list->Records[0]->ObjectGUID, "G1");
  EXPECT_EQ(list->Records[0]->TrusteeType, ttUser);
  EXPECT_EQ(list->Records[0]->TrusteeGUID, "U1");
  EXPECT_EQ(list->Records[0]->AccessRights, 3);
  EXPECT_EQ(list->Records[1]->TrusteeType, ttPublic);
}

TEST_F(SecurityServiceProxy, ReplyValuesBelongToTheProxyUntilTheCallerFreesThem) {
  // Rights 15 hold all the bits of 9 and 6, so U1 may do everything on G1. Session S-1 is then
  // tied to U1, which lets the session checks below find these rights. G2 is left without a list.
  SeedAcl("G1", R"([{"trustee_type":"ttUser","trustee":"U1","rights":15}])");
  std::string error;
  Peer().Control("POST", "/security/session", R"({"session":"S-1","user":"U1"})", error);
  ASSERT_EQ(error, "");

  StringList guids;
  Fill(guids, {"G1", "G2"});
  // Starts as true, so the false expected after the call must have been written by the call.
  bool total = true;
  TSS_ACLCheckRightsResultList* checks = Proxy.CheckSessionRightsList(guids, "S-1", cSSRight_Update, total);
  ASSERT_NE(checks, nullptr);
  EXPECT_FALSE(total);  // G2 has no list
  ASSERT_EQ(checks->Count(), 2);
  EXPECT_EQ((*checks)[0]->ObjectGUID, "G1");
  EXPECT_TRUE((*checks)[0]->AccessGranted);
  EXPECT_EQ((*checks)[1]->ObjectGUID, "G2");
  EXPECT_FALSE((*checks)[1]->AccessGranted);
  // The seeded 15 covers the full mask. A session the peer was never told about is refused even
  // the right to read.
  EXPECT_TRUE(Proxy.CheckSessionRights("G1", "S-1", cSSRight_Full));
  EXPECT_FALSE(Proxy.CheckSessionRights("G1", "S-other", cSSRight_Read));

  TSS_ACLEntries* entries = Proxy.GetAccessList("G1");
  // The two pointer replies are held, checks and entries. The Boolean checks made in between add
  // nothing.
  ASSERT_EQ(Proxy.GarbageCollector().size(), 2u);
  delete entries;  // freed early: no longer the proxy's
  ASSERT_EQ(Proxy.GarbageCollector().size(), 1u);
  // Deleting entries took it off the proxy's list, so it cannot be freed a second time from there.
  // The test does not delete checks, which is still listed.
  EXPECT_EQ(Proxy.GarbageCollector()[0], checks);
}

TEST_F(SecurityServiceProxy, FaultStaysInTheProxy) {
  std::string error;
  // The scripted fault is used up by one call: the same operation succeeds when it is repeated
  // below.
  ASSERT_TRUE(Peer().ScriptFault("RevokeAccess", "Object is locked", error)) << error;
  StringList guids;
  Fill(guids, {"G1"});
  // Callers get no exception for a service fault and have to look at FaultString themselves.
  EXPECT_NO_THROW(Proxy.RevokeAccess(guids));
  EXPECT_EQ(Proxy.FaultString(), "Object is locked");
  // The next call clears it.
  Proxy.RevokeAccess(guids);
  EXPECT_EQ(Proxy.FaultString(), "");
}

TEST_F(SecurityServiceProxy, WithoutURLNothingIsSent) {
  // A fresh proxy is needed, because SetUp has already given the fixture's Proxy a URL.
  TSecurityServiceServiceSoapIntf proxy;
  proxy.SessionID = "SESSION-must-not-travel";
  StringList guids;
  Fill(guids, {"G1"});
  try {
    proxy.GrantAccessToPublic(guids, "Quarn", cSSRight_Full);
    // Reached only if the call did not throw. A missing URL is thrown as an exception, unlike a
    // service fault, which stays in FaultString.
    FAIL() << "no error";
  } catch (const EPVXException& e) {
    EXPECT_EQ(e.Message(), cSecurityServiceURLNotSet);
  }
  EXPECT_EQ(proxy.Method(), nullptr);  // no call was opened
}

}  // namespace
}  // namespace quarn
