// The hand-written web methods on real stores: the local sign-in of the access control
// "None", the server record and its write-back, download URLs, moves, counts and the
// asynchronous task query; and their table of operations in both forms.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "api/API_AdditionalWebMethods.h"
#include "api/ScriptingServer.h"
#include "base/SystemExceptions.h"
#include "base/SystemUtilities.h"
#include "base/SystemXML.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/ConnectionManager.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "domain/QuarnConfig.h"
#include "domain/URLRedirector.h"
#include "server/SystemServerJSON.h"
#include "server/SystemWebMethod.h"
#include "services/pvx_ISCache.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/TestFiles.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/LogCapture.h"

namespace quarn {
namespace {

using test_support::TDefaultHandlersStoreTest;
using test_support::TTestAccessControl;
using test_support::UseTestCaller;
using test_support::TLogCapture;
using test_support::TMemoryAdapter;
using test_support::WriteStoredObjects;

// The operation table in the header is the one source of both forms, so this test compares three
// things: the name list, the JSON registry and the published methods of the SOAP stub. Clients
// reach an operation by name, so a lost registration would otherwise show only at run time.
TEST(AdditionalWebMethodTableTest, EveryOperationInBothFormsInTableOrder) {
  const std::vector<std::string>& names = AdditionalWebMethodNames();
  // Fatal on purpose, because positions 7 and 20 are read just below. Adding an operation to the
  // table changes this count, and inserting one before those positions shifts the names expected
  // there.
  ASSERT_EQ(names.size(), 24u);
  EXPECT_EQ(names.front(), "GetIdentityServiceURL");
  EXPECT_EQ(names[7], "ZEN_SearchQuarn");
  EXPECT_EQ(names[20], "GetZEN_ParametersMetadata");
  EXPECT_EQ(names.back(), "IsSearchIndexReady");
  for (const std::string& name : names) {
    // The same operation is looked up by its plain name in the JSON registry and by its name with
    // "_" among the stub methods; ZEN_SearchQuarn, for example, is published as ZEN_SearchQuarn_.
    EXPECT_NE(JSONMethods().GetJSONWebMethod(name), nullptr) << name;
    TStubMethod stub;
    EXPECT_TRUE(StubManager().GetStubMethodByName(name + "_", stub)) << name;
  }
  // Without this flag the loop would pass when no stub of that name is registered, since its
  // checks run only inside the match.
  bool found = false;
  for (int i = 0; i < StubManager().Count(); ++i)
    if (StubManager().UnitStub(i)->Name() == "_API_AdditionalWebMethods") {
      found = true;
      const std::vector<std::string>& published = StubManager().UnitStub(i)->PublishedNames();
      // The sizes must agree before the loop, which indexes the published names by positions of
      // the table.
      ASSERT_EQ(published.size(), names.size());
      for (size_t r = 0; r < names.size(); ++r) EXPECT_EQ(published[r], names[r] + "_");
    }
  EXPECT_TRUE(found);
}

TEST(AdditionalWebMethodRoutinesTest, HostsKeysAndTheServerRecordText) {
  // The cut is at the first colon, so "a:b:c" gives "a", except inside brackets, where the colons
  // belong to the IPv6 address: "[::1]:8080" gives "[::1]". The second argument is 80 throughout,
  // although the hosts name other ports or none.
  const std::pair<std::string, std::string> hosts[] = {
      {"srv", "srv"}, {"srv:8080", "srv"}, {"", ""}, {"[::1]:8080", "[::1]"}, {"[fe80::2]", "[fe80::2]"}, {"a:b:c", "a"}};
  for (const auto& [host, name] : hosts) EXPECT_EQ(GetRequestHost(host, "80"), name) << host;
  // Without a request "localhost" goes, once.
  EXPECT_EQ(GetHostURL(nullptr, "http://LocalHost:9780/x/localhost"), "http://:9780/x/localhost");
  // A URL that does not name localhost must come through unchanged, even when there is no request
  // to take a host name from.
  EXPECT_EQ(GetHostURL(nullptr, "http://other/x"), "http://other/x");

  // Only the exact names "." and ".." are refused for their dots; "a..png" and "..." are ordinary
  // file names. Either kind of slash, a colon or a line break makes a key invalid wherever it
  // stands.
  const std::pair<std::string, bool> keys[] = {{"a.png", true},       {"", false},          {"../ItemRevisions/X", false},
                                               {"a/b.png", false},    {"a\\b.png", false},  {"a..png", true},
                                               {"a\nb", false},       {"KEY-1_x", true},    {"..", false},
                                               {".", false},          {"a:b.png", false},   {"...", true}};
  for (const auto& [key, valid] : keys) EXPECT_EQ(IsValidImageKey(key), valid) << key;

  const std::string flags(cQuarnCapabilityFlags);
  // The tail goes only when the text ends with the flags and nothing but a version value stands
  // between them and the last "|ProductVersion=". In the fourth row "|B=2" comes in between, so
  // all of it stays. In the fifth only the last version goes, and "A=1|ProductVersion=1" is left.
  const std::pair<std::string, std::string> stored[] = {
      {"A=1|ProductVersion=2.0" + flags, "A=1"},
      {"|ProductVersion=" + flags, ""},
      {"A=1", "A=1"},
      {"A=1|ProductVersion=2.0|B=2" + flags, "A=1|ProductVersion=2.0|B=2" + flags},
      {"A=1|ProductVersion=1|ProductVersion=2" + flags, "A=1|ProductVersion=1"},
  };
  for (const auto& [text, kept] : stored) EXPECT_EQ(StripQuarnCapabilities(text), kept) << text;
}

// Gives each test a fresh store with the extended request handlers, a configuration over the
// fixture's settings file and one server record. The tests call the method objects directly, with
// a null object server, so no SOAP or JSON layer takes part.
class AdditionalWebMethodsTest : public TDefaultHandlersStoreTest {
 protected:
  void SetUp() override {
    TDefaultHandlersStoreTest::SetUp();
    // Returning here does not stop the test body, which googletest still runs. That is why each
    // test of this fixture starts with the same check.
    if (!StoreReady()) return;
    RegisterExtRequestHandlers();
    // A real file store over the fixture's folder, so that sizes are the files' own.
    ASSERT_TRUE(UpdateSettingsFile(Fixture->SettingsFile, [&](TMemIniFile& AIni) {
      AIni.WriteString("FileStorage", "FileStorageType", "FileSystem");
      AIni.WriteString("FileStorage", "RootFolder", Fixture->StorageFolder);
    }));
    // The file storage settings above are written first, so that the configuration is created over
    // a file that already names the real folder.
    CreateZentakQuarnConfig(Fixture->SettingsFile);
    FConfigMade = true;
    Fixture->AddServerRecord(CurrentQuarnVersion());
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that left early or failed an assertion, so the
    // configuration is freed only if it was made. It goes before the base fixture is torn down,
    // the reverse of the order of creation.
    if (FConfigMade) FreeZentakQuarnConfig();
    TDefaultHandlersStoreTest::TearDown();
  }

  // Builds a readable GUID from two numbers, so a test can name the same object again without
  // keeping the text: Guid(0xD0, 1) is "000000D0-0000-4000-8000-000000000001". Its 36 characters
  // and the terminator fit the buffer. The hex digits are upper case, which matters where a test
  // asks in lower case.
  static std::string Guid(int APrefix, int AIndex) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", APrefix, AIndex);
    return text;
  }

  bool FConfigMade = false;
};

// Follows local sessions through their whole life: made, refused to a remote caller, confirmed,
// made a second time, ended and then refused. The steps share the session cache and the first
// account, so their order matters.
TEST_P(AdditionalWebMethodsTest, LocalSignInKeepsTheSessionHereAndNeverAPassword) {
  if (!StoreReady()) return;
  TISUserAccount account;
  ISQuarnLogin login(nullptr);
  login.Username = "someone";
  login.Password = "secret";
  login.UserAccount = &account;
  login.APIVersion = "2.0";
  login.DoExecute();
  EXPECT_EQ(login.Mode, "Network");
  EXPECT_EQ(login.ErrorMsg, "");
  EXPECT_TRUE(IsValidGUID(account.SessionID)) << account.SessionID;
  // The password was sent as "secret", so an empty field here shows that it is not echoed in the
  // answer.
  EXPECT_EQ(account.Password, "");
  EXPECT_TRUE(SessionsCache().ObjectExists(account.SessionID));

  // A caller from another machine gets no session.
  TISUserAccount remote;
  ISQuarnLogin fromAfar(nullptr);
  // Replaces the request's access control with one whose caller does not count as local, so the
  // refusal can be tested without a real remote connection.
  fromAfar.Request->SetAccessControl(std::make_unique<TAccessControl_None>(false));
  fromAfar.UserAccount = &remote;
  fromAfar.APIVersion = "2.0";
  try {
    // If the call returns, the next line records the failure. An exception of another type is not
    // caught below and fails the test as well.
    fromAfar.DoExecute();
    ADD_FAILURE() << "a remote caller signed in";
  } catch (const EPVXClientException& E) {
    EXPECT_EQ(std::string(E.what()), "Access denied!");
  }
  EXPECT_EQ(remote.SessionID, "");

  // The session confirmed: the same account, the names sent are not read.
  TISUserAccount again;
  ISQuarnLogin confirm(nullptr);
  confirm.SessionID = account.SessionID;
  confirm.Username = "other";
  confirm.UserAccount = &again;
  confirm.APIVersion = "2.0";
  confirm.DoExecute();
  EXPECT_EQ(again.SessionID, account.SessionID);
  EXPECT_EQ(again.Username, account.Username);

  // A second sign-in is another session.
  TISUserAccount second;
  ISQuarnLogin other(nullptr);
  other.UserAccount = &second;
  // No APIVersion is set on this method, yet the sign-in must succeed: the client's version
  // decides the text of a failure, not whether a caller may sign in.
  other.DoExecute();
  EXPECT_NE(second.SessionID, account.SessionID);

  ISQuarnLogout logout(nullptr);
  logout.SessionID = account.SessionID;
  logout.DoExecute();
  EXPECT_FALSE(SessionsCache().ObjectExists(account.SessionID));
  // Signing out ends only the session it names; the second session of the same local caller stays
  // usable.
  EXPECT_TRUE(SessionsCache().ObjectExists(second.SessionID));

  // The ended session is refused: its own text for a current client, the version text for an
  // old one or one that named no version.
  const std::pair<std::string, std::string> versions[] = {{"2.0", std::string(cUnknownLocalSession)},
                                                          {"3", std::string(cUnknownLocalSession)},
                                                          {"1.9", std::string(cOldClientVersion)},
                                                          {"", std::string(cOldClientVersion)},
                                                          {NilString, std::string(cOldClientVersion)}};
  // All rows send the same ended session, so only the version can change the text. "3" shows that
  // a version without a dot is understood, and "1.9" that anything below 2 is old; an empty or nil
  // version is treated like an old one.
  for (const auto& [version, message] : versions) {
    TISUserAccount refused;
    ISQuarnLogin late(nullptr);
    late.SessionID = account.SessionID;
    late.UserAccount = &refused;
    late.APIVersion = version;
    try {
      late.DoExecute();
      ADD_FAILURE() << "no error for " << version;
    } catch (const EPVXClientException& E) {
      EXPECT_EQ(std::string(E.what()), message) << version;
      EXPECT_EQ(E.ErrorCode, -1) << version;
    }
    // Mode is filled by a successful sign-in, as "Network" above, so a refused one must leave it
    // empty.
    EXPECT_EQ(late.Mode, "") << version;
  }
}

TEST_P(AdditionalWebMethodsTest, TheServerRecordCarriesTheFlagsOnceAfterAWriteBack) {
  if (!StoreReady()) return;
  // The method receives the address of the unique_ptr because it may put another object in its
  // place. The record must therefore be taken from the pointer after the call, and no raw pointer
  // to the first object may be kept.
  auto read = [&](ZEN_Result& AResult) {
    auto quarn = std::make_unique<ZEN_Quarn>();
    GetZEN_QuarnRecord method(nullptr);
    method.SessionHandle = "s";
    method.Quarn = &quarn;
    method.MethodResult = &AResult;
    method.DoExecute();
    return quarn;
  };
  ZEN_Result first;
  std::unique_ptr<ZEN_Quarn> quarn = read(first);
  ASSERT_TRUE(first.Success) << first.Message;
  EXPECT_EQ(quarn->VersionId, "JXRQuarn-1.0.1");
  EXPECT_EQ(quarn->HRID, "TestQuarn");
  const std::string flags(cQuarnCapabilityFlags);
  ASSERT_TRUE(EndsText(quarn->Parameters, "|VarnoltPCBServicesSupport=True"));
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. With
  // nothing stored, the text begins directly with the appended part.
  EXPECT_EQ(quarn->Parameters.rfind("|ProductVersion=", 0), 0u) << "empty stored Parameters: " << quarn->Parameters;
  // The default registry URL without a request: its host goes, port 9780 stays.
  EXPECT_NE(quarn->AppRegistryServiceURL.find(":9780/"), std::string::npos) << quarn->AppRegistryServiceURL;

  // Written back as read, then read again: the text once.
  quarn->Parameters = "Site=Lab" + quarn->Parameters;
  ZEN_Result written;
  UpdateZEN_QuarnRecord update(nullptr);
  update.SessionHandle = "s";
  update.Quarn = quarn.get();
  update.MethodResult = &written;
  update.DoExecute();
  ASSERT_TRUE(written.Success) << written.Message;
  ZEN_Result second;
  std::unique_ptr<ZEN_Quarn> after = read(second);
  ASSERT_TRUE(second.Success) << second.Message;
  // The record was sent back with the appended tail still on it. Had that been stored as sent,
  // this read would append a second one, and the text would grow with every round trip of a client
  // that edits the record.
  EXPECT_EQ(after->Parameters.rfind("Site=Lab|ProductVersion=", 0), 0u) << after->Parameters;
  // The first and the last occurrence are at the same position, so the flag is there exactly once.
  EXPECT_EQ(after->Parameters.find("VarnoltPCBServicesSupport"), after->Parameters.rfind("VarnoltPCBServicesSupport"))
      << after->Parameters;

  // An empty HRID is refused by the pipeline.
  after->HRID = "";
  ZEN_Result refused;
  UpdateZEN_QuarnRecord bad(nullptr);
  bad.SessionHandle = "s";
  bad.Quarn = after.get();
  bad.MethodResult = &refused;
  bad.DoExecute();
  // The refusal arrives in the result and not as an exception, unlike the sign-in and the
  // asynchronous task query.
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "Invalid quarn HRID.");
}

// Read over HTTP, the record's service URLs are rewritten for the request and logged. An
// acquisition service left unset has the empty URL, which is no error; a URL without a
// protocol still is one.
TEST_P(AdditionalWebMethodsTest, AnUnsetServiceURLIsNoErrorAMalformedOneIs) {
  if (!StoreReady()) return;
  TMemoryAdapter adapter;
  adapter.Method = "POST";
  adapter.URLText = "/quarn/ws";
  // The request arrives on port 8080 while the default registry URL names 9780, so a rewritten
  // port can be told from an untouched one.
  adapter.Vars = {{"REMOTE_ADDR", "127.0.0.1"}, {"HTTP_HOST", "127.0.0.1:8080"}, {"SERVER_PORT", "8080"}};
  THttpRequest http(adapter);
  auto read = [&](ZEN_Result& AResult) {
    auto quarn = std::make_unique<ZEN_Quarn>();
    GetZEN_QuarnRecord method(nullptr);
    // Replaces the method's own request with one over the HTTP request, which gives the rewriting
    // a host and port to work with. The adapter and the HTTP request are declared outside the
    // lambda, so they outlive each method that uses them.
    method.Request = std::make_unique<TActionRequest>(&http);
    method.SessionHandle = "s";
    method.Quarn = &quarn;
    method.MethodResult = &AResult;
    method.DoExecute();
    return quarn;
  };
  {
    // This capture ends with its block, before the second one starts, so the lines of the two
    // reads are counted apart.
    TLogCapture log;
    ZEN_Result result;
    std::unique_ptr<ZEN_Quarn> quarn = read(result);
    ASSERT_TRUE(result.Success) << result.Message;
    EXPECT_EQ(quarn->AcquisitionServiceURL, "");
    EXPECT_EQ(log.Recorder->Count(llError, ""), 0);
    EXPECT_EQ(log.Recorder->Count(llInfo, "Original: ; Target: "), 1);
    // The registry's default names port 9780: its target is the request's port.
    EXPECT_EQ(log.Recorder->Count(llInfo, ":8080/"), 1);
  }
  // The settings change while the configuration stays in place, and the next read must already
  // show the new URL without a restart.
  ASSERT_TRUE(UpdateSettingsFile(Fixture->SettingsFile, [&](TMemIniFile& AIni) {
    AIni.WriteString("Services", "AcquisitionServiceURL", "acquisition.example.com/service");
  }));
  TLogCapture log;
  ZEN_Result result;
  std::unique_ptr<ZEN_Quarn> quarn = read(result);
  ASSERT_TRUE(result.Success) << result.Message;
  // A malformed URL is still handed out exactly as configured, and the call succeeds; the fault is
  // told only in the log.
  EXPECT_EQ(quarn->AcquisitionServiceURL, "acquisition.example.com/service");
  EXPECT_EQ(log.Recorder->Count(llError, ""), 1);
  EXPECT_EQ(
      log.Recorder->Count(llError, "Wrong url format (can't identify protocol): acquisition.example.com/service"), 1);
}

TEST_P(AdditionalWebMethodsTest, DownloadURLsAnswerEveryRequestInOrder) {
  if (!StoreReady()) return;
  ZEN_ObjectList revisions(true);
  for (int i = 0; i < 3; ++i) {
    auto r = std::make_unique<ZEN_ItemRevision>();
    r->GUID = Guid(0xD0, i);
    r->HRID = "REV" + std::to_string(i);
    r->RevisionId = std::to_string(i);  // the revisions of one item have IDs of their own
    r->ItemGUID = Guid(0xD1, 1);
    // The first and the third were released; the third's payload was removed by hand.
    if (i != 1) r->ReleaseDate = 45000.5;
    revisions.Add(r.release());
  }
  WriteStoredObjects(revisions);
  // The payload zip of the first revision.
  const std::string zipFolder = Fixture->StorageFolder + "/ItemRevisions/REV0";
  std::filesystem::create_directories(zipFolder);
  // The content is no real archive. Only its length matters here, and 1234 is the Size expected in
  // the first row below.
  std::ofstream(zipFolder + "/REV0.zip", std::ios::binary) << std::string(1234, 'z');

  // The four GUIDs stand for the four outcomes, in this order: released with its payload, unknown,
  // not released, and released without its payload. The answer must keep one row for each, at the
  // same index.
  StringList guids;
  guids.Add(Guid(0xD0, 0));
  guids.Add(Guid(0xEE, 9));
  // Asked in lower case: found, answered in the stored case.
  std::string lower = Guid(0xD0, 1);
  // The prefix D0 holds a letter, so the lower-case text really differs from the stored one. The
  // cast to unsigned char is needed because tolower is undefined for negative values other than
  // EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  guids.Add(lower);
  guids.Add(Guid(0xD0, 2));
  ZEN_URLResultList result;
  GetZEN_ItemRevisionDownloadURLs method(nullptr);
  method.SessionHandle = "S1";
  method.ItemRevisionGUIDList = &guids;
  method.MethodResult = &result;
  method.DoExecute();
  // One failed row makes the whole result unsuccessful although the first row has a usable URL, so
  // a caller must look at the rows and not only at the overall flag.
  EXPECT_FALSE(result.Success);
  ASSERT_EQ(result.Results.Count(), 4);
  EXPECT_TRUE(result.Results[0]->Success) << result.Results[0]->Message;
  EXPECT_EQ(result.Results[0]->URL, "/DownloadRevision?SessionID=S1&RevisionGUID=" + Guid(0xD0, 0));
  EXPECT_EQ(result.Results[0]->Size, 1234);
  EXPECT_FALSE(result.Results[1]->Success);
  EXPECT_EQ(result.Results[1]->Message, "Invalid item revision.");
  EXPECT_EQ(result.Results[1]->URL, "");
  // Not released: no URL that could only fail, the failure in its row.
  EXPECT_FALSE(result.Results[2]->Success);
  EXPECT_EQ(result.Results[2]->Message, "Item revision REV1 has not been released.");
  EXPECT_EQ(result.Results[2]->URL, "");
  EXPECT_EQ(result.Results[2]->Size, 0);
  // Released, but its payload is not in the store: told missing, with no URL of size 0.
  EXPECT_FALSE(result.Results[3]->Success);
  EXPECT_EQ(result.Results[3]->Message, MissingPayloadMessage("REV2"));
  EXPECT_EQ(result.Results[3]->URL, "");

  // Nothing asked; images with keys that would leave Images/.
  StringList none;
  ZEN_URLResultList empty;
  GetZEN_ItemRevisionDownloadURLs nothing(nullptr);
  nothing.SessionHandle = "S1";
  nothing.ItemRevisionGUIDList = &none;
  nothing.MethodResult = &empty;
  nothing.DoExecute();
  // An empty request is answered with a message and no rows; there is nothing for a row to stand
  // for.
  EXPECT_EQ(empty.Message, "No revisions specified.");
  EXPECT_EQ(empty.Results.Count(), 0);

  StringList keys;
  // The first two keys break the key rule. "missing.png" is a valid key with no file behind it, so
  // its row gives another message, and the two causes can be told apart.
  for (const char* key : {"", "../ItemRevisions/REV0/REV0.zip", "missing.png"}) keys.Add(key);
  ZEN_URLResultList images;
  GetZEN_ImageDownloadURLs imageMethod(nullptr);
  imageMethod.SessionHandle = "S1";
  imageMethod.ImageKeyList = &keys;
  imageMethod.MethodResult = &images;
  imageMethod.DoExecute();
  EXPECT_FALSE(images.Success);
  ASSERT_EQ(images.Results.Count(), 3);
  EXPECT_EQ(images.Results[0]->Message, "Invalid image key.");
  EXPECT_EQ(images.Results[1]->Message, "Invalid image key.");
  EXPECT_EQ(images.Results[1]->URL, "");
  EXPECT_EQ(images.Results[2]->Message, "File does not exist.");
}

// A caller who may read a revision with a shared payload but none of its data folders gets
// the reduced payload: its hash in the URL and the size of that payload; an administrator
// gets the whole payload without a hash.
TEST_P(AdditionalWebMethodsTest, APartlySeenSharedPayloadCarriesItsHash) {
  if (!StoreReady()) return;
  const std::string guid = Guid(0xD5, 1);
  ZEN_ObjectList objects(true);
  auto revision = std::make_unique<ZEN_ItemRevision>();
  revision->GUID = guid;
  revision->HRID = "SHARED1";
  revision->ItemGUID = Guid(0xD5, 9);
  revision->ReleaseDate = 45000.5;
  revision->IsPayloadShared = true;
  // Taken before the pointer is released to the list. It stays valid as long as the list keeps the
  // object, and is used further down to work out the payload paths.
  const ZEN_ItemRevision& stored = *revision;
  objects.Add(revision.release());
  // Each folder's Location equals its HRID, F1 or F2, and so matches a folder in the payload built
  // below. The file top.txt lies in neither of them.
  for (int i = 1; i <= 2; ++i) {
    auto f = std::make_unique<ZEN_DataFolder>();
    f->GUID = Guid(0xD6, i);
    f->HRID = "F" + std::to_string(i);
    f->OwnerGUID = guid;
    f->Location = f->HRID;
    objects.Add(f.release());
  }
  WriteStoredObjects(objects);
  const std::string payload = Fixture->StorageFolder + "/payload-src";
  for (const char* file : {"top.txt", "F1/a.txt", "F2/b.txt"}) test_support::WriteFile(payload + "/" + file, file);
  const std::string full = Fixture->StorageFolder + "/" + TItemRevisionReleaserAbstract::GetItemRevisionZipPath(stored, false);
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  CompressFolder(payload, full);
  // The unpacked source lay inside the storage folder; with it gone, only the zip remains for the
  // method to find.
  std::filesystem::remove_all(payload);

  for (const bool admin : {false, true}) {
    SCOPED_TRACE(admin ? "administrator" : "member");
    StringList guids;
    guids.Add(guid);
    ZEN_URLResultList result;
    GetZEN_ItemRevisionDownloadURLs method(nullptr);
    // The caller is set on the request this method already owns, so it must be in place before
    // DoExecute checks the rights.
    TTestAccessControl& caller = UseTestCaller(*method.Request);
    caller.Admin = admin;
    if (!admin) {
      // The member may read the revision, not its folders.
      auto& db = dynamic_cast<TDataConnection_AbstractDB&>(method.Request->Connection());
      std::string error;
      // The rights row is written straight into the access table for the revision alone. The two
      // data folders get no row, and that is what makes the member's view of the payload a partial
      // one.
      db.StartTransaction();
      ASSERT_TRUE(db.ExecuteStatement("INSERT INTO " + db.GetACLTableName() +
                                          " (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + guid +
                                          "', '" + caller.User + "', 1, 1)",
                                      error))
          << error;
      db.CommitTransaction();
    }
    method.SessionHandle = "S1";
    method.ItemRevisionGUIDList = &guids;
    method.MethodResult = &result;
    method.DoExecute();
    EXPECT_TRUE(result.Success) << result.Message;
    ASSERT_EQ(result.Results.Count(), 1);
    const ZEN_URLResult& entry = *result.Results[0];
    EXPECT_TRUE(entry.Success) << entry.Message;
    const std::string hash = admin ? std::string() : PayloadHashOf("");
    // For an administrator the PayloadHash parameter is absent altogether, not present with an
    // empty value.
    EXPECT_EQ(entry.URL, "/DownloadRevision?SessionID=S1&RevisionGUID=" + guid +
                             (admin ? std::string() : "&PayloadHash=" + hash));
    // The test made only the full zip. For the member the file under the hashed path must
    // therefore have been made during the call, which also needs it to tell the size.
    const std::string served =
        Fixture->StorageFolder + "/" + TItemRevisionReleaserAbstract::GetItemRevisionZipPath(stored, false, "", hash);
    ASSERT_TRUE(std::filesystem::exists(served)) << served;
    EXPECT_EQ(entry.Size, static_cast<decltype(entry.Size)>(std::filesystem::file_size(served)));
    if (!admin) {
      // A smaller file shows that content was really left out, and that the full payload was not
      // merely served under another name.
      EXPECT_LT(entry.Size, static_cast<decltype(entry.Size)>(std::filesystem::file_size(full)));
    }
  }
}

// Moves folders and an item through one small tree, then counts, summarises and deletes in the
// tree those moves left behind. Later steps rely on the earlier ones.
TEST_P(AdditionalWebMethodsTest, MovesKeepTheTreeSound) {
  if (!StoreReady()) return;
  // A, B under A, C; a sibling of C's HRID under A; an item in C.
  ZEN_ObjectList stored(true);
  auto folder = [&](int i, const std::string& AHRID, const std::string& AParent) {
    auto f = std::make_unique<ZEN_Folder>();
    f->GUID = Guid(0xF0, i);
    f->HRID = AHRID;
    f->ParentFolderGUID = AParent;
    stored.Add(f.release());
  };
  folder(1, "A", "");
  folder(2, "B", Guid(0xF0, 1));
  folder(3, "C", "");
  folder(4, "C", Guid(0xF0, 1));
  auto item = std::make_unique<ZEN_Item>();
  item->GUID = Guid(0x17, 1);
  item->HRID = "Item";
  item->FolderGUID = Guid(0xF0, 3);
  stored.Add(item.release());
  WriteStoredObjects(stored);

  // The rows run in order on one store. The refused moves come first and must change nothing. Then
  // B goes to the top and A goes under the top-level C, which leaves C above A above the second C.
  // Moving B earlier would make the first row a legal move, as B would no longer be under A.
  struct {
    const char* Case;
    int Folder;
    std::string Target;
    std::string Message;  // empty: moved
  } const folderMoves[] = {
      {"under its own child", 1, Guid(0xF0, 2), "Invalid parent folder. Infinite recursion detected."},
      {"under itself", 1, Guid(0xF0, 1), "Invalid parent folder. Infinite recursion detected."},
      {"next to a folder of its HRID", 3, Guid(0xF0, 1), "Duplicate folder HRID."},
      {"under no folder that exists", 3, Guid(0xEE, 1), "Invalid or deleted parent folder."},
      {"to the top", 2, "", ""},
      {"under another", 1, Guid(0xF0, 3), ""},
  };
  for (const auto& c : folderMoves) {
    ZEN_ObjectList records(ZEN_MoveFolder::StaticClassInfo(), true);
    auto move = std::make_unique<ZEN_MoveFolder>();
    move->GUID = Guid(0xF0, c.Folder);
    // The HRID sent with a move is not used. The third row shows it: the move is refused because
    // the stored name "C" is already taken under A, although the record says "ignored".
    move->HRID = "ignored";
    move->ParentFolderGUID = c.Target;
    records.Add(move.release());
    ZEN_EditResultList result;
    MoveZEN_Folders method(nullptr);
    method.SessionHandle = "s";
    method.Records = &records;
    method.MethodResult = &result;
    method.DoExecute();
    // A refused move gets its row too, so there must be exactly one in either case before it is
    // read.
    ASSERT_EQ(result.Results.Count(), 1) << c.Case << ": " << result.Message;
    EXPECT_EQ(static_cast<bool>(result.Success), c.Message.empty()) << c.Case << ": " << result.Results[0]->Message;
    EXPECT_EQ(result.Results[0]->Message, c.Message) << c.Case;
  }

  const std::pair<std::string, std::string> itemMoves[] = {{Guid(0xEE, 2), "Invalid folder for item."},
                                                           {Guid(0xF0, 2), ""}};
  for (const auto& [target, message] : itemMoves) {
    ZEN_ObjectList records(ZEN_MoveItem::StaticClassInfo(), true);
    auto move = std::make_unique<ZEN_MoveItem>();
    // Both rounds move the same item. The refused first one must leave it where it was, and the
    // second then takes it from C to B.
    move->GUID = Guid(0x17, 1);
    move->FolderGUID = target;
    records.Add(move.release());
    ZEN_EditResultList result;
    MoveZEN_Items method(nullptr);
    method.SessionHandle = "s";
    method.Records = &records;
    method.MethodResult = &result;
    method.DoExecute();
    ASSERT_EQ(result.Results.Count(), 1) << target;
    EXPECT_EQ(result.Results[0]->Message, message) << target;
  }

  // The item now sits in B; the count sees it there and nowhere else.
  const std::pair<std::string, int32_t> counts[] = {{"FolderGUID = '" + Guid(0xF0, 2) + "'", 1},
                                                    {"FolderGUID = '" + Guid(0xF0, 3) + "'", 0}};
  for (const auto& [filter, expected] : counts) {
    ZEN_GetResult result;
    GetZEN_ItemCount count(nullptr);
    count.SessionHandle = "s";
    // The filter is a condition over stored fields. A count of 1 in B and 0 in C shows that the
    // item was moved and not copied.
    count.Filter = filter;
    count.MethodResult = &result;
    count.DoExecute();
    EXPECT_TRUE(result.Success) << result.Message;
    EXPECT_EQ(count.RecordsCount, expected) << filter;
  }

  // The item's summary, and components of a filter that matches none.
  ZEN_ObjectList infos(ZEN_ItemInfo::StaticClassInfo(), true);
  ZEN_GetResult infoResult;
  GetZEN_ItemsInfo info(nullptr);
  info.SessionHandle = "s";
  info.Filter = "GUID = '" + Guid(0x17, 1) + "'";
  info.Records = &infos;
  info.MethodResult = &infoResult;
  info.DoExecute();
  EXPECT_TRUE(infoResult.Success) << infoResult.Message;
  ASSERT_EQ(infos.Count(), 1);
  EXPECT_EQ(infos[0]->HRID, "Item");
  EXPECT_FALSE(infoResult.MoreDataAvailable);
  ZEN_ObjectList components(ZEN_Component::StaticClassInfo(), true);
  ZEN_GetResult componentResult;
  GetZEN_Components component(nullptr);
  component.SessionHandle = "s";
  component.Filter = "GUID = '" + Guid(0xEE, 4) + "'";
  component.Records = &components;
  component.MethodResult = &componentResult;
  component.DoExecute();
  // A filter that matches nothing is a successful read with an empty list, not a failure.
  EXPECT_TRUE(componentResult.Success) << componentResult.Message;
  EXPECT_EQ(components.Count(), 0);

  // One folder deleted by its GUID; an unknown one fails its entry.
  for (const auto& [guid, deleted] : {std::pair{Guid(0xF0, 4), true}, std::pair{Guid(0xEE, 3), false}}) {
    ZEN_EditResultList result;
    DeleteZEN_Folder method(nullptr);
    method.SessionHandle = "s";
    // Folder 4 is the C under A. It has no subfolders and no items at this point, so its deletion
    // concerns that one folder. The unknown GUID still gets a row of its own, which carries the
    // failure.
    method.FolderGUID = guid;
    method.MethodResult = &result;
    method.DoExecute();
    ASSERT_EQ(result.Results.Count(), 1) << guid;
    EXPECT_EQ(static_cast<bool>(result.Results[0]->Success), deleted) << guid << ": " << result.Results[0]->Message;
  }
}

TEST_P(AdditionalWebMethodsTest, ATaskIsReadOrTheCallFails) {
  if (!StoreReady()) return;
  ZEN_ObjectList tasks(true);
  auto task = std::make_unique<ZEN_AsyncScriptTask>();
  task->GUID = Guid(0x7A, 1);
  task->HRID = "task";
  task->Status = atsFinished;
  task->ScriptResult = "done";
  tasks.Add(task.release());
  WriteStoredObjects(tasks);

  // The method replaces the record behind the pointer, so the lambda hands back the pointer's
  // content after the call. A failed read leaves the lambda by exception and gives no record.
  auto ask = [&](const std::string& AGUID) {
    auto record = std::make_unique<ZEN_AsyncScriptTask>();
    GetZEN_AsyncScriptTask method(nullptr);
    method.SessionHandle = "s";
    method.TaskGUID = AGUID;
    method.MethodResult = &record;
    method.DoExecute();
    return record;
  };
  std::unique_ptr<ZEN_AsyncScriptTask> found = ask(Guid(0x7A, 1));
  EXPECT_EQ(found->Status, atsFinished);
  EXPECT_EQ(found->ScriptResult, "done");
  // An unknown GUID, a text with quotes and an empty text must all end in the same message. The
  // quoted text would match every row if it were joined into the filter unescaped; the stored task
  // must not be found by it.
  for (const std::string& guid : {Guid(0x7A, 2), std::string("x' or '1'='1"), std::string()}) {
    try {
      ask(guid);
      ADD_FAILURE() << "no error for " << guid;
    } catch (const std::exception& E) {
      EXPECT_EQ(ExceptionMessage(E), "No task record found.") << guid;
    }
  }
}

// The start leaves the sweep of abandoned tasks for after it: a read of a task its process
// left working finishes it first and answers it finished; a task still at work elsewhere, or
// of this process, reads as it is.
TEST_P(AdditionalWebMethodsTest, ATaskLeftWorkingReadsFinishedBeforeAnySweep) {
  // Uses real processes, because whether a task was abandoned depends on the process that its
  // record names.
  if (!StoreReady()) return;
  // Processes started for the test (sleep), stopped by their ids.
  pid_t ended = 0, running = 0;
  char program[] = "/bin/sleep";
  char seconds[] = "300";
  char* argv[] = {program, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&ended, program, nullptr, nullptr, argv, nullptr), 0);
  const auto stop = [](pid_t& APid) {
    // The guard matters: kill with 0 signals the caller's whole process group, and with -1 every
    // process it may signal. Setting the id to 0 at the end makes a second call harmless.
    if (APid <= 0) return;
    ::kill(APid, SIGKILL);
    int status = 0;
    ::waitpid(APid, &status, 0);
    APid = 0;
  };
  // The identity has to be read while the process is alive. Only then is it killed and waited for,
  // so that the record names a process that has really ended.
  const std::string endedIdentity = ScriptProcessIdentity(ended);
  stop(ended);
  ASSERT_FALSE(endedIdentity.empty());
  ASSERT_EQ(::posix_spawn(&running, program, nullptr, nullptr, argv, nullptr), 0);
  const std::string runningIdentity = ScriptProcessIdentity(running);
  // Ends the second process however the test is left. A failed ASSERT returns from the function at
  // once, which would otherwise leave the sleep running.
  struct TStop {
    std::function<void()> Run;
    ~TStop() { Run(); }
  } stopRunning{[&] { stop(running); }};
  ASSERT_FALSE(runningIdentity.empty());
  struct Case {
    const char* GUID;
    std::string Process;
    bool Beaten;  // a heartbeat just now
    bool Finished;
  };
  // Two things keep a task working: its process is alive and its heartbeat is recent. An ended
  // process finishes the task in spite of a fresh heartbeat, and a missing heartbeat finishes it
  // although the process lives. The last row is this test's own process.
  const Case cases[] = {
      {"5EED0000-0000-4000-8000-00000000AF01", endedIdentity, true, true},
      {"5EED0000-0000-4000-8000-00000000AF02", runningIdentity, true, false},
      {"5EED0000-0000-4000-8000-00000000AF03", runningIdentity, false, true},
      {"5EED0000-0000-4000-8000-00000000AF04", OwnScriptProcessIdentity(), true, false},
  };
  ZEN_ObjectList tasks(true);
  for (const Case& c : cases) {
    auto task = std::make_unique<ZEN_AsyncScriptTask>();
    task->GUID = c.GUID;
    // A working task carries the identity of its process in HRID, which is how the read can tell
    // whose task it is.
    task->HRID = c.Process;
    task->Status = atsWorking;
    task->ScriptResult = "<ExecuteScriptResult><Message>Groups that committed: 1.</Message></ExecuteScriptResult>";
    // LastModifiedAt serves as the heartbeat. The third case leaves it unset, which must count as
    // silence.
    if (c.Beaten) task->LastModifiedAt = UTCNow();
    tasks.Add(task.release());
  }
  WriteStoredObjects(tasks);
  for (const Case& c : cases) {
    auto record = std::make_unique<ZEN_AsyncScriptTask>();
    GetZEN_AsyncScriptTask method(nullptr);
    method.SessionHandle = "s";
    method.TaskGUID = c.GUID;
    method.MethodResult = &record;
    method.DoExecute();
    EXPECT_EQ(record->Status, c.Finished ? atsFinished : atsWorking) << c.GUID;
    if (!c.Finished) continue;
    // The stored result already had a message about committed groups. Finishing the task puts the
    // server-stopped text in front and keeps that message, so the caller still learns what was
    // done. It also adds the TaskGUID, which the stored text lacked.
    TXMLDocument doc;
    doc.SetValue(record->ScriptResult);
    EXPECT_EQ(doc.ChildData("Message"),
              std::string(cServerStoppedBeforeScript) + " Groups that committed: 1.") << record->ScriptResult;
    EXPECT_EQ(doc.ChildData("TaskGUID"), c.GUID);
  }
  // The reads finished them in the store: the sweep finds none of them left.
  EXPECT_EQ(FinishAbandonedAsyncTasks(), 0);
}

// Runs every test of the fixture once for each engine, so a statement that only one SQL dialect
// accepts shows up as a failure under that engine's name.
INSTANTIATE_TEST_SUITE_P(Engines, AdditionalWebMethodsTest,
                         ::testing::Values(test_support::TStoreEngine::Firebird, test_support::TStoreEngine::MySQL),
                         test_support::EngineTestName);

}  // namespace
}  // namespace quarn
