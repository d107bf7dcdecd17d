// The first hour under access control "IDSClient" as a person runs it with the project's own
// peers: the launcher makes the store, the services peer (tests/peers/security_peer.py) is
// started by hand on that store (its database file, FIREBIRD and FIREBIRD_LOCK), the
// settings name it, and everything after goes through the web methods and the security
// service's own SOAP operation. The security service writes its grants into the store's
// access-control cache itself: nothing here writes the store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/pvx_json.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/ClientZip.h"
#include "tests/support/DataStores.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/ServicesPeer.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

using test_support::Answer;
using test_support::ClientZip;
using test_support::Field;
using test_support::FirstGUID;
using test_support::FirstMessage;
using test_support::FirstSucceeded;
using test_support::MethodResult;
using test_support::ReadFile;
using test_support::Records;
using test_support::Succeeded;
using test_support::TempDir;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using namespace test_support::shipped;

// The GUID is compared as plain text, with the AccountID of the sign-in and with the trustee
// column of ZEN_ACLCache, so its upper-case spelling matters.
constexpr const char* cOrg = "0D0D0000-0000-4000-8000-0000000000A1";
constexpr const char* cUser = "0D0D0000-0000-4000-8000-0000000000B1";
constexpr const char* cReleasedState = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B03";

// One server, one store and one peer serve both tests of the suite, so folders, items and grants
// of one test are still there in the next. The tests therefore use different folder and item
// names.
class SecurityStoreApacheTest : public test_support::TLaunchedServerTest {
 protected:
  // The first start makes the store; the peer is started on it as the docs say, and the
  // server again with the peer's services in its settings.
  static void SetUpTestSuite() {
    // The callback reports by its return value: an empty string means the server is up, any other
    // text is the reason it is not. The second argument repeats the check of RequireParts.
    StartSuiteServer([](TLaunchedServer& AServer) -> std::string {
      // The order matters: the store file exists only after a first start, and the server is
      // stopped again before the peer opens that file and the settings change, so the second start
      // reads the new settings.
      if (!AServer.Start()) return "the first start failed";
      AServer.Stop();
      const std::string database = AServer.StoreFile();
      if (database.empty()) return "the settings name no database file";
      // The pointer is set before the peer is started, so TearDownTestSuite also frees a peer
      // whose start failed.
      FPeer = new test_support::TServicesPeer();
      std::string error;
      // The qualified name picks the base class's Start, which takes a script and its arguments,
      // instead of the Start(error) that the MariaDB test calls. Peer and server open the same
      // Firebird database, so the peer gets the root and lock directory under the server's own
      // data directory.
      if (!FPeer->TPythonPeer::Start(test_support::PeerScript("security_peer.py"),
                                     {"--firebird-database", database, "--firebird-root", AServer.Data + "/firebird",
                                      "--firebird-lock", AServer.Data + "/firebird/lock"},
                                     error))
        return "the services peer did not start: " + error;
      // The URLs are asked of a peer that is already running, and the settings must hold them
      // before the second start.
      if (!AServer.UseIdentityServices(FPeer->IdentityURL(), FPeer->SecurityURL())) return "no access control to set";
      return AServer.Start() ? "" : "the second start failed";
    }, ::access(test_support::cFirebirdIsql, X_OK) == 0);
  }
  static void TearDownTestSuite() {
    // The base class cleans up while the peer still exists, because the server's settings point at
    // it. Deleting a null pointer does nothing, which covers a set-up that ended before the peer
    // was made.
    test_support::TLaunchedServerTest::TearDownTestSuite();
    delete FPeer;
    FPeer = nullptr;
  }
  void RequireParts() override {
    QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0)
        << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
  }
  void SetUp() override {
    test_support::TLaunchedServerTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the peer is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(FPeer, nullptr);
    // The organisation and its user, as a person makes them on the identity peer.
    Control("/identity/account", std::string("{\"AccountId\":\"") + cOrg +
                                     "\",\"AccountName\":\"Acme\",\"Parameters\":{\"IsActive\":\"True\"}}");
    // The account goes first because the user names it by AccountId. SetUp runs before each test
    // while the peer lives for the whole suite, so the same two records are posted again for the
    // second test and the peer must accept the repeat without an error. SignIn uses this name and
    // password.
    Control("/identity/user", std::string("{\"UserId\":\"") + cUser + "\",\"UserName\":\"ann\",\"Password\":\"pa55word\","
                                  "\"AccountId\":\"" + cOrg + "\",\"Parameters\":{\"IsActive\":\"True\"}}");
  }

  // A failed ASSERT leaves only this function, so a second Control call in SetUp still runs; gtest
  // then leaves out the test body because SetUp had a fatal failure.
  static void Control(const std::string& APath, const std::string& AJson) {
    std::string error;
    FPeer->Control("POST", APath, AJson, error);
    ASSERT_EQ(error, "") << APath;
  }

  // There is no trailing slash, so cutting Domain().size() characters off an absolute URL leaves a
  // path that starts with "/". With port 8080 the prefix is 21 characters long.
  std::string Domain() const { return "http://127.0.0.1:" + std::to_string(Server().Port); }

  // The sign-in; fills Session and Org from its answer.
  void SignIn() {
    // The checks here are fatal but end only this function, so tests call it inside
    // ASSERT_NO_FATAL_FAILURE. Until it has run, Session and Org are empty and the requests built
    // from them carry no session.
    std::unique_ptr<TJSONObject> login =
        Answer(Server().Json("ISQuarnLogin", R"({"Username":"ann","Password":"pa55word","APIVersion":"2.0"})"));
    const TJSONValue* account = login->Field("UserAccount");
    ASSERT_TRUE(account && account->Kind() == TJSONKind::jsObject) << JSON::Stringify(*login);
    Session = JSONObjectToString(account->AsObject(), "SessionID");
    Org = JSONObjectToString(account->AsObject(), "AccountID");
    ASSERT_FALSE(Session.empty()) << JSON::Stringify(*login);
    ASSERT_EQ(Org, cOrg) << JSON::Stringify(*login);
  }

  // A security operation on the access lists of AObjects for the organisation, posted to the
  // security service as the docs post it; the peer's answer.
  THttpAnswer OnOrganisation(const std::string& AOperation, const std::vector<std::string>& AObjects,
                             const std::string& ARights = "1") const {
    // The values go into the XML as they are, without escaping: quotes pass through unchanged,
    // which the refusal test needs, but a value with "<" or "&" would break the envelope. ARights
    // is text so that a test can send a number that is out of range.
    std::string items;
    for (const std::string& o : AObjects) items += "<item>" + o + "</item>";
    // AOperation names both the opening and the closing element of the body, so grant and revoke
    // share one envelope. The session travels in the SOAP header, the organisation in the body.
    const std::string envelope =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<soap:Header><SessionID xmlns=\"urn:quarn:security\">" + Session + "</SessionID></soap:Header>"
        "<soap:Body><" + AOperation + " xmlns=\"urn:quarn:security\"><Objects>" + items +
        "</Objects><ObjectType>Quarn</ObjectType><OrganisationGUID>" + Org + "</OrganisationGUID><AccessRights>" +
        ARights + "</AccessRights></" + AOperation + "></soap:Body></soap:Envelope>";
    // The request goes straight to the peer's port and not through the launched server.
    return test_support::RequestLoopback(FPeer->Port, "POST", "/security/?cls=soap", "text/xml; charset=utf-8",
                                         envelope);
  }

  // This is a bare JSON member without braces or commas; the callers add those around it.
  std::string Sessioned() const { return "\"SessionHandle\":\"" + Session + "\""; }

  // The EXPECT does not stop the test, so callers check the returned GUID for emptiness before
  // they build on it.
  std::string AddFolder(const std::string& AHRID) {
    std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
        "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderTypeGUID\":\"" + cGenericFolderType +
                              "\"}]," + Sessioned() + "}"));
    EXPECT_TRUE(Succeeded(*folder)) << JSON::Stringify(*folder);
    return FirstGUID(*folder);
  }

  // The answer is returned unjudged because the tests expect refusals as well as successes. The
  // item refers to both the lifecycle and the naming scheme, so the session's user needs read
  // access to both for the add to succeed.
  std::unique_ptr<TJSONObject> AddItem(const std::string& AFolder, const std::string& AHRID) {
    return Answer(Server().Json(
        "AddZEN_Items", "{\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderGUID\":\"" + AFolder +
                            "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                            cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                            "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]," + Sessioned() +
                            "}"));
  }

  // gtest makes a new fixture object for each test, so every test has to sign in for itself.
  std::string Session, Org;
  TempDir dir_{"quarn-security-store-"};
  // Static because the suite's set-up and tear-down are static; the peer is created in the one and
  // deleted in the other.
  static inline test_support::TServicesPeer* FPeer = nullptr;
};

// The refusal expected below needs a store in which the lifecycle has not been granted yet. The
// other test leaves its grants in place, so this one has to run before it, as the order of
// declaration gives.
TEST_F(SecurityStoreApacheTest, TheFirstHourRunsToADownloadWithTheProjectsOwnPeers) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const std::string folder = AddFolder("Projects");
  ASSERT_FALSE(folder.empty());

  // Before the grant the shipped definition cannot be read.
  std::unique_ptr<TJSONObject> refused = AddItem(folder, "PUMP");
  EXPECT_FALSE(FirstSucceeded(*refused)) << JSON::Stringify(*refused);
  // Neither definition is granted at this point, and the message names the lifecycle. The naming
  // scheme's own message appears in the next test, where only the scheme is revoked.
  EXPECT_EQ(FirstMessage(*refused), "Invalid lifecycle definition for item.") << JSON::Stringify(*refused);

  // The grant through the security service's own operation; the same add then succeeds,
  // nothing restarted.
  const THttpAnswer granted = OnOrganisation("GrantAccessToOrganization", {cLifeCycle, cNumericScheme});
  ASSERT_EQ(granted.Status, 200) << granted.Body;
  std::unique_ptr<TJSONObject> item = AddItem(folder, "PUMP");
  ASSERT_TRUE(FirstSucceeded(*item)) << JSON::Stringify(*item);
  std::unique_ptr<TJSONObject> revisions =
      Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"HRID = 'PUMP-1'\"," + Sessioned() + "}"));
  // The revision's HRID joins the item's HRID and the RevisionId: "PUMP" and "1" give "PUMP-1".
  ASSERT_EQ(Records(*revisions).Count(), 1) << JSON::Stringify(*revisions);
  const std::string revision = Field(Records(*revisions), 0, "GUID");

  // The release with its file.
  const std::string releaseXML =
      "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" + revision +
      "</ItemRevisionGUID><SessionHandle>" + Session +
      "</SessionHandle><UpdateItemRevision><ZEN_ItemRevision><GUID>" + revision + "</GUID><LifeCycleStateGUID>" +
      cReleasedState + "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n";
  // The upload has no JSON body to carry the session, so Release.xml holds it. The released file
  // lies under "Files/" in the zip, beside Release.xml.
  const THttpAnswer upload = test_support::RequestLoopback(
      Server().Port, "POST", "/quarn/ReleaseItemRevision", "application/octet-stream",
      ClientZip(dir_, {{"Release.xml", releaseXML}, {"Files/Docs/pump.txt", "pump text\n"}}));
  ASSERT_EQ(upload.Body, "OK") << Server().Diagnostics();
  // The stored zip is read from the server's data directory so that the download can be compared
  // with it byte for byte.
  const std::string stored = ReadFile(Server().Data + "/Data/Files/ItemRevisions/PUMP-1/PUMP-1.zip");
  ASSERT_FALSE(stored.empty());

  // The download URL, its redirect and the zip as stored.
  std::unique_ptr<TJSONObject> urls = Answer(Server().Json(
      "GetZEN_ItemRevisionDownloadURLs", "{\"ItemRevisionGUIDList\":[\"" + revision + "\"]," + Sessioned() +
                                             ",\"APIVersion\":\"2.0\"}"));
  ASSERT_TRUE(Succeeded(*urls)) << JSON::Stringify(*urls);
  const TJSONValue* results = MethodResult(*urls).Field("Results");
  // The kind and the count are tested before Child(0) is taken; one GUID was asked for, so one
  // result is expected.
  ASSERT_TRUE(results && results->Kind() == TJSONKind::jsList && results->AsList().Count() == 1)
      << JSON::Stringify(*urls);
  const std::string url = JSONObjectToString(results->AsList().Child(0)->AsObject(), "URL");
  // rfind with position 0 can match only at the start, so this is a "starts with" test.
  ASSERT_EQ(url.rfind(Domain() + "/quarn/DownloadRevision?", 0), 0u) << url;
  const THttpAnswer redirect = Server().Get(url.substr(Domain().size()));
  // Get must hand back the redirect itself and not follow it, since the test reads the Location
  // header.
  ASSERT_EQ(redirect.Status, 302) << redirect.Head << redirect.Body;
  const std::string location = redirect.Header("Location");
  // The "?" at the end of the prefix also requires the redirect to carry a query string.
  ASSERT_EQ(location.rfind(Domain() + "/quarn/ItemRevisions/PUMP-1/PUMP-1.zip?", 0), 0u) << location;
  const THttpAnswer download = Server().Get(location.substr(Domain().size()));
  EXPECT_EQ(download.Status, 200) << download.Head;
  // A plain comparison inside EXPECT_TRUE makes a failure print the two sizes instead of two
  // binary zips.
  EXPECT_TRUE(download.Body == stored) << download.Body.size() << " bytes, stored " << stored.size();
  // A zip keeps its entry names uncompressed in its headers, so the name can be found in the raw
  // bytes.
  EXPECT_NE(download.Body.find("Docs/pump.txt"), std::string::npos);
}

// A revoke removes the entries from the store's cache as a grant writes them; values that are
// no GUIDs are refused with a fault and nothing of the call is kept or written.
TEST_F(SecurityStoreApacheTest, ARevokeReachesTheStoreAndABadValueIsRefused) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const std::string folder = AddFolder("Revoked");
  ASSERT_FALSE(folder.empty());
  // Both grants are made here again, so this test does not depend on what an earlier one left.
  ASSERT_EQ(OnOrganisation("GrantAccessToOrganization", {cLifeCycle, cNumericScheme}).Status, 200);
  // This add shows that folder, session and grants work, so the refusal further down can be put
  // down to the revoke.
  ASSERT_TRUE(FirstSucceeded(*AddItem(folder, "VALVE")));

  // Only the scheme is revoked. The lifecycle stays granted, which is why the refusal then names
  // the scheme.
  const THttpAnswer revoked = OnOrganisation("RevokeAccessFromOrganization", {cNumericScheme});
  ASSERT_EQ(revoked.Status, 200) << revoked.Body;
  std::unique_ptr<TJSONObject> refused = AddItem(folder, "GATE");
  EXPECT_FALSE(FirstSucceeded(*refused)) << JSON::Stringify(*refused);
  EXPECT_EQ(FirstMessage(*refused), "Invalid revision naming scheme for item.") << JSON::Stringify(*refused);

  // The first row puts a valid GUID before a bad one, to show that the valid one is not granted on
  // its own. The second has 11 digits in its last group instead of 12. The third is a number of
  // eleven digits, beyond the range of 32 bits.
  struct {
    std::vector<std::string> Objects;
    std::string Rights;
    const char* Fault;
  } const bad[] = {
      {{cNumericScheme, "x' OR '1'='1"}, "1", "Invalid object GUID"},
      {{"5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B1"}, "1", "Invalid object GUID"},
      {{cNumericScheme}, "99999999999", "Invalid access rights"},
  };
  for (const auto& b : bad) {
    const THttpAnswer answer = OnOrganisation("GrantAccessToOrganization", b.Objects, b.Rights);
    // SOAP 1.1 sends its faults over HTTP with status 500.
    EXPECT_EQ(answer.Status, 500) << answer.Body;
    EXPECT_NE(answer.Body.find(std::string("<faultstring>") + b.Fault + "</faultstring>"), std::string::npos)
        << answer.Body;
  }
  // The refused grants left the scheme revoked, in the peer and in the store.
  std::string error;
  // The text is compared exactly, spaces included. The object is still known with its type, but
  // its list has no entries.
  EXPECT_EQ(FPeer->Control("GET", std::string("/security/acl?object=") + cNumericScheme, "", error),
            "{\"type\": \"Quarn\", \"entries\": []}");
  EXPECT_EQ(error, "");
  // The control path shows the peer's own list; trying the add again checks what the server reads
  // from the store.
  EXPECT_EQ(FirstMessage(*AddItem(folder, "GATE")), "Invalid revision naming scheme for item.");

  // The same HRID "GATE" now goes through, so the two refused adds left no item of that name
  // behind.
  ASSERT_EQ(OnOrganisation("GrantAccessToOrganization", {cNumericScheme}).Status, 200);
  std::unique_ptr<TJSONObject> again = AddItem(folder, "GATE");
  EXPECT_TRUE(FirstSucceeded(*again)) << JSON::Stringify(*again);
}

// The same service on a MariaDB store, named through the control path with the client's
// settings: its lists reach the store's cache (ZEN_ACLCache) and a revoke takes them out.
TEST(SecurityStoreMariaDBTest, GrantsAndRevokesReachTheStoresCache) {
  // No web server runs in this test: the SOAP calls go to the peer and the results are read
  // directly from the database.
  test_support::TDataStore store(test_support::TStoreEngine::MySQL);
  std::string why;
  QUARN_REQUIRE_REAL_PART(store.Open(why)) << why;
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  test_support::TServicesPeer peer;
  std::string error;
  ASSERT_TRUE(peer.Start(error)) << error;
  // The peer was started without a database, so it has to be told of this one before the first
  // grant.
  peer.Control("POST", "/security/store",
               "{\"kind\":\"mariadb\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server.Port()) +
                   ",\"user\":\"" + server.User() + "\",\"password\":\"" + server.Password() + "\",\"database\":\"" +
                   store.DatabaseName + "\"}",
               error);
  ASSERT_EQ(error, "");
  // Each call queries afresh and gives one string per row, in the order object, trustee, trustee
  // type, rights. The ORDER BY fixes the row order so that whole lists can be compared.
  const auto cache = [&] {
    return server.QueryAsRoot("SELECT CONCAT_WS(' ', ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) FROM `" +
                              store.DatabaseName + "`.ZEN_ACLCache ORDER BY ObjectGUID, TrusteeGUID");
  };
  // Unlike OnOrganisation, this envelope has no session header, and whatever follows the objects,
  // such as the organisation or the rights, is passed in AMore.
  const auto post = [&](const std::string& AOperation, const std::string& AObjects, const std::string& AMore) {
    return test_support::RequestLoopback(
        peer.Port, "POST", "/security/?cls=soap", "text/xml; charset=utf-8",
        "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><" +
            AOperation + " xmlns=\"urn:quarn:security\"><Objects>" + AObjects + "</Objects>" + AMore + "</" +
            AOperation + "></soap:Body></soap:Envelope>");
  };
  const std::string objects =
      std::string("<item>") + cLifeCycle + "</item><item>" + cNumericScheme + "</item>";
  ASSERT_EQ(post("GrantAccessToPublic", objects, "<ObjectType>Quarn</ObjectType><AccessRights>1</AccessRights>").Status,
            200);
  // The scheme now has two entries, one for the public and one for the organisation, with
  // different rights, so the later revoke can be seen to remove just one of them.
  ASSERT_EQ(post("GrantAccessToOrganization", std::string("<item>") + cNumericScheme + "</item>",
                 std::string("<OrganisationGUID>") + cOrg + "</OrganisationGUID><AccessRights>3</AccessRights>")
                .Status,
            200);
  // The tail of a public row: the public trustee's GUID, trustee type 0 and rights 1. In the
  // organisation's row, " 3 3" is trustee type 3 followed by rights 3.
  const std::string everybody = " 044927FF-D489-11E1-A429-385E32E0CE67 0 1";
  // For the scheme the public row comes first because "0449..." sorts before "0D0D...".
  EXPECT_EQ(cache(), (std::vector<std::string>{cLifeCycle + everybody, cNumericScheme + everybody,
                                               cNumericScheme + std::string(" ") + cOrg + " 3 3"}));
  // The public entry goes from both objects, while the organisation's entry on the same scheme has
  // to stay.
  ASSERT_EQ(post("RevokeAccessFromPublic", objects, "<AccessRights>1</AccessRights>").Status, 200);
  EXPECT_EQ(cache(), (std::vector<std::string>{cNumericScheme + std::string(" ") + cOrg + " 3 3"}));
  // A refused grant writes nothing.
  const THttpAnswer bad = post("GrantAccessToPublic", "<item>1' OR '1'='1</item>", "<AccessRights>1</AccessRights>");
  EXPECT_EQ(bad.Status, 500) << bad.Body;
  EXPECT_EQ(cache(), (std::vector<std::string>{cNumericScheme + std::string(" ") + cOrg + " 3 3"}));
}

}  // namespace
}  // namespace quarn
