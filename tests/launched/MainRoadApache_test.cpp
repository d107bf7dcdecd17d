// The main road of a design client through the stand-alone launcher, a real Apache and
// mod_quarn on a fresh data folder, access control "None" on loopback: sign in, a folder, an
// item with its revision, the release upload and a second release by script, the download URLs,
// "DownloadRevision"'s redirect and the payload byte for byte; the server record and the task
// query in both forms; the same road under the access control "IDSClient".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/SystemExt.h"
#include "base/SystemSoap.h"
#include "base/SystemUtilities.h"
#include "base/SystemXML.h"
#include "base/pvx_json.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ClientZip.h"
#include "tests/support/IdentityServerTest.h"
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
using test_support::ClientZip;
using test_support::Field;
using test_support::MethodResult;
using test_support::ReadFile;
using test_support::Records;
using test_support::RunCommand;
using test_support::Succeeded;
using test_support::TempDir;
using test_support::THttpAnswer;
using test_support::WriteFile;

using namespace test_support::shipped;
// The same value stands in for a revision, a task, an item and a session the server has never
// seen, so the checks built on it need a store and an identity service that hold nothing under it.
constexpr const char* cUnknownGUID = "0000E0E0-0000-4000-8000-000000000001";
// Goes into ACLDATA as the trustee of the shipped definitions, in the test that adds an item under
// the identity service.
constexpr const char* cPublicTrustee = "044927FF-D489-11E1-A429-385E32E0CE67";

// Both arguments are pasted in as they are, without escaping, so they must be well-formed XML. The
// envelope declares just the "soap" prefix, so an operation has to bring its own "xmlns:q". An
// empty AHeader leaves an empty header element, which the calls without a version or session use.
std::string SoapEnvelope(const std::string& AOperation, const std::string& AHeader) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header>" +
         AHeader + "</soap:Header><soap:Body>" + AOperation + "</soap:Body></soap:Envelope>";
}

// Parses the body whatever the HTTP status was, so a fault comes back as a document too and is
// told apart with FindSoapFault. The caller owns the document and keeps it in a local while it
// works with element pointers taken from it.
std::unique_ptr<TSoapDocument> Envelope(const THttpAnswer& AAnswer) {
  auto doc = std::make_unique<TSoapDocument>();
  doc->SetValue(AAnswer.Body);
  return doc;
}

// The names of the children of an element, in order.
std::vector<std::string> ChildNames(TXMLElement* AElement) {
  std::vector<std::string> names;
  // A missing element gives an empty list, so a comparison with the expected names fails readably
  // instead of crashing.
  if (!AElement) return names;
  // Nodes that are not elements are passed over, so white space between the tags does not disturb
  // the comparison of the order.
  for (int i = 0; i < AElement->ChildCount(); ++i)
    if (AElement->ChildByIndex(i)->NodeKind() == TXMLNodeKind::nkElement) names.push_back(AElement->ChildByIndex(i)->ShortName());
  return names;
}

// The fixture for the road without an identity service. Its helpers join what a test expects, the
// URL prefix and the zips sent, to the server that the base class provides.
class MainRoadApacheTest : public test_support::TFreshServerTest {
 protected:
  // The tests need a python3 that can import zipfile. Exit code 0 means that the import worked;
  // otherwise the command's own output goes into the message.
  void RequireParts() override {
    std::string probe;
    QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import zipfile'", probe) == 0) << probe;
  }

  // There is no slash at the end, so cutting this prefix off a URL leaves a path that Get takes.
  // With port 8080 the prefix has 21 characters, and the rest begins with "/quarn/".
  std::string Domain() const { return "http://127.0.0.1:" + std::to_string(Server().Port); }

  // Each pair is a name inside the archive and the content of that entry. Within the class this
  // member hides the helper of the same name, so the call below has to be qualified.
  std::string ClientZip(const std::vector<std::pair<std::string, std::string>>& AFiles) {
    return test_support::ClientZip(dir_, AFiles);
  }

  // Also takes the downloaded zip of the scripted release and the files unpacked from it.
  TempDir dir_{"quarn-main-road-"};
};

// One session runs through the whole test. Sign-out therefore has to follow the last call that
// needs the session, and the search of the logs comes at the very end so that it covers all the
// requests before it.
TEST_F(MainRoadApacheTest, ANewUserSignsInReleasesAndDownloadsThePayload) {
  // Sign-in without a session: the server's own, for the caller's address.
  std::unique_ptr<TJSONObject> login = Answer(Server().Json("ISQuarnLogin", R"({"APIVersion":"2.0"})"));
  EXPECT_EQ(JSONObjectToString(*login, "Mode"), "Network") << JSON::Stringify(*login);
  EXPECT_EQ(JSONObjectToString(*login, "ErrorMsg"), "");
  const TJSONValue* account = login->Field("UserAccount");
  ASSERT_TRUE(account && account->Kind() == TJSONKind::jsObject) << JSON::Stringify(*login);
  const std::string session = JSONObjectToString(account->AsObject(), "SessionID");
  // 36 characters are a GUID in text form without braces: 32 hex digits and 4 hyphens. The check
  // is fatal because the value is pasted unescaped into the JSON, XML and URLs that follow.
  ASSERT_EQ(session.size(), 36u) << JSON::Stringify(*login);
  EXPECT_EQ(JSONObjectToString(account->AsObject(), "Username"), "127.0.0.1");
  EXPECT_EQ(JSONObjectToString(account->AsObject(), "Password"), "");
  // The session confirmed.
  std::unique_ptr<TJSONObject> confirmed =
      Answer(Server().Json("ISQuarnLogin", "{\"SessionID\":\"" + session + "\",\"APIVersion\":\"2.0\"}"));
  EXPECT_EQ(JSONObjectToString(confirmed->Field("UserAccount")->AsObject(), "SessionID"), session);

  // A folder, an item with its revision.
  const std::string sessioned = "\"SessionHandle\":\"" + session + "\"";
  // The records travel as a list even when there is just one. The folder's GUID is taken from the
  // answer, and both items of this test are put into that folder.
  std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
      "AddZEN_Folders", std::string("{\"Records\":[{\"HRID\":\"Road\",\"FolderTypeGUID\":\"") + cGenericFolderType +
                            "\"}]," + sessioned + "}"));
  ASSERT_TRUE(Succeeded(*folder)) << JSON::Stringify(*folder);
  const std::string folderGUID = test_support::FirstGUID(*folder);
  // The item and its first revision are made in one call, the revision nested in the item's
  // record. The three shipped GUIDs give the content type, the life cycle and the naming scheme,
  // and the later steps build on that revision.
  std::unique_ptr<TJSONObject> item = Answer(Server().Json(
      "AddZEN_Items", "{\"Records\":[{\"HRID\":\"ROAD\",\"FolderGUID\":\"" + folderGUID + "\",\"ContentTypeGUID\":\"" +
                          cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle +
                          "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                          "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]," + sessioned + "}"));
  ASSERT_TRUE(Succeeded(*item)) << JSON::Stringify(*item);
  // The revision is found through its item: the filter compares ItemGUID with the GUID just
  // returned. Exactly one record may come back, since one revision was sent.
  std::unique_ptr<TJSONObject> revisions = Answer(Server().Json(
      "GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = '" + test_support::FirstGUID(*item) + "'\"," + sessioned + "}"));
  ASSERT_EQ(Records(*revisions).Count(), 1) << JSON::Stringify(*revisions);
  const std::string revision = Field(Records(*revisions), 0, "GUID");
  // The revision's name is the item's HRID and the RevisionId joined by a hyphen, "ROAD" and "1"
  // giving "ROAD-1". The folder and the zip in the store carry this name, so the paths below
  // depend on it.
  ASSERT_EQ(Field(Records(*revisions), 0, "HRID"), "ROAD-1");

  // The release with its files.
  std::unique_ptr<TJSONObject> states = Answer(Server().Json("GetZEN_LifeCycleStates", "{" + sessioned + "}"));
  std::string released;
  // The state is looked up by its name, because its GUID is not among the constants used here.
  // Should several states be called "Released", the last one in the answer is taken; if there is
  // none, the assertion below stops the test.
  for (int i = 0; i < Records(*states).Count(); ++i)
    if (Field(Records(*states), i, "HRID") == "Released") released = Field(Records(*states), i, "GUID");
  ASSERT_FALSE(released.empty());
  // The revision's GUID appears twice: once to name what is released, and once in the record that
  // moves it to the new life cycle state. The session handle sits inside the document, since this
  // upload has no JSON members that could carry it.
  const std::string releaseXML =
      "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" + revision +
      "</ItemRevisionGUID><SessionHandle>" + session +
      "</SessionHandle><UpdateItemRevision><ZEN_ItemRevision><GUID>" + revision + "</GUID><LifeCycleStateGUID>" +
      released + "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n";
  // The release goes up as one raw POST of a zip, with the description in "Release.xml" at the
  // root and the payload below "Files/".
  const THttpAnswer upload =
      test_support::RequestLoopback(Server().Port, "POST", "/quarn/ReleaseItemRevision", "application/octet-stream",
                                    ClientZip({{"Release.xml", releaseXML}, {"Files/Docs/road.txt", "the road\r\n"}}));
  ASSERT_EQ(upload.Body, "OK") << Server().Diagnostics();
  // Read straight from the server's data folder, this is the reference for both the size reported
  // with the URL and the bytes downloaded. It must not be empty, or an empty download would count
  // as a match.
  const std::string stored = ReadFile(Server().Data + "/Data/Files/ItemRevisions/ROAD-1/ROAD-1.zip");
  ASSERT_FALSE(stored.empty());

  // The download URLs: three asked, the middle unknown.
  const THttpAnswer urlAnswer = Server().Json(
      "GetZEN_ItemRevisionDownloadURLs", "{\"ItemRevisionGUIDList\":[\"" + revision + "\",\"" + cUnknownGUID +
                                             "\",\"" + revision + "\"]," + sessioned + ",\"APIVersion\":\"2.0\"}");
  // URLs that carry a session are kept by no cache.
  EXPECT_EQ(urlAnswer.Header("Cache-Control"), "no-store") << urlAnswer.Head;
  std::unique_ptr<TJSONObject> urls = Answer(urlAnswer);
  // One bad revision makes the call as a whole report failure, although the other two entries
  // succeed. A client has to look at the entries one by one.
  EXPECT_FALSE(Succeeded(*urls));
  // The list has one entry for each GUID asked, in the order asked, so the position alone ties an
  // entry to its revision. The count is checked before any entry is reached by index.
  const TJSONValue* results = MethodResult(*urls).Field("Results");
  ASSERT_TRUE(results && results->Kind() == TJSONKind::jsList && results->AsList().Count() == 3)
      << JSON::Stringify(*urls);
  const std::string expected =
      Domain() + "/quarn/DownloadRevision?SessionID=" + session + "&RevisionGUID=" + revision;
  // Positions 0 and 2 ask for the same revision. A GUID asked twice is not merged into one entry,
  // and both answers are complete.
  for (int i : {0, 2}) {
    const TJSONObject& entry = results->AsList().Child(i)->AsObject();
    EXPECT_EQ(JSONObjectToString(entry, "URL"), expected);
    EXPECT_EQ(JSONObjectToString(entry, "Size"), std::to_string(stored.size()));
    EXPECT_EQ(JSONObjectToBoolean(entry, "Success"), 1);
  }
  EXPECT_EQ(JSONObjectToString(results->AsList().Child(1)->AsObject(), "Message"), "Invalid item revision.");

  // The URL answers 302 to a signed URL of the store, which answers the zip byte for byte.
  const THttpAnswer redirect = Server().Get(expected.substr(Domain().size()));
  // Get hands back the redirect itself and does not follow it, which lets the test look at the
  // target before fetching it. The check is fatal because the Location header is taken apart next.
  ASSERT_EQ(redirect.Status, 302) << redirect.Head << redirect.Body;
  const std::string location = redirect.Header("Location");
  const std::string start = Domain() + "/quarn/ItemRevisions/ROAD-1/ROAD-1.zip?server=fs&expire=";
  // rfind with position 0 can match at the very start and nowhere else, so this is a test for a
  // prefix. The expiry and the signature differ from run to run, so the fixed part is compared
  // exactly and the signature is just looked for.
  ASSERT_EQ(location.rfind(start, 0), 0u) << location;
  EXPECT_NE(location.find("&signature="), std::string::npos) << location;
  const THttpAnswer download = Server().Get(location.substr(Domain().size()));
  EXPECT_EQ(download.Status, 200) << download.Head;
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of two binary
  // zips.
  EXPECT_TRUE(download.Body == stored) << download.Body.size() << " bytes, stored " << stored.size();

  // The second release, once more through ExecuteScript: the script's release command releases
  // another revision with the files of its data folder, which the server zips.
  std::unique_ptr<TJSONObject> second = Answer(Server().Json(
      "AddZEN_Items", "{\"Records\":[{\"HRID\":\"ROAD2\",\"FolderGUID\":\"" + folderGUID + "\",\"ContentTypeGUID\":\"" +
                          cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle +
                          "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                          "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]," + sessioned + "}"));
  ASSERT_TRUE(Succeeded(*second)) << JSON::Stringify(*second);
  std::unique_ptr<TJSONObject> secondRevisions = Answer(Server().Json(
      "GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = '" + test_support::FirstGUID(*second) + "'\"," + sessioned + "}"));
  ASSERT_EQ(Records(*secondRevisions).Count(), 1) << JSON::Stringify(*secondRevisions);
  const std::string scripted = Field(Records(*secondRevisions), 0, "GUID");
  // The session handle belongs to the script as a whole, not to a single command. DataFolder names
  // a folder at the root of the zip that carries the script, so "Payload" here has to match the
  // "Payload/" prefix of the entry uploaded below.
  const std::string script =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>" + session +
      "</SessionHandle><AtomicGroups><Group><HRID>release</HRID><Commands><Command><Operation>"
      "ReleaseZEN_ItemRevisions</Operation><Records><ReleaseInfo><ItemRevisionGUID>" + scripted +
      "</ItemRevisionGUID><DataFolder>Payload</DataFolder><ReleaseNote>by script</ReleaseNote><UpdateItemRevision>"
      "<ZEN_ItemRevision><GUID>" + scripted + "</GUID><LifeCycleStateGUID>" + released +
      "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></Records></Command></Commands>"
      "</Group></AtomicGroups></ExecuteScript>\n";
  const THttpAnswer executed = test_support::RequestLoopback(
      Server().Port, "POST", "/quarn/ExecuteScript", "application/zip",
      ClientZip({{"ExecuteScript.xml", script}, {"Payload/Docs/second.txt", "the second road\r\n"}}));
  ASSERT_EQ(executed.Status, 200) << executed.Head << Server().Diagnostics();
  {
    // The HTTP status says just that the script was answered. Whether its commands worked is told
    // by the "Success" element of the result document.
    TXMLDocument result;
    result.SetValue(executed.Body);
    ASSERT_EQ(result.ChildData("Success"), "true") << executed.Body;
  }
  // The script is given loose files, so this zip was put together by the server. The test can
  // therefore compare the download with the stored file, but not with anything it sent.
  const std::string scriptedStored = ReadFile(Server().Data + "/Data/Files/ItemRevisions/ROAD2-1/ROAD2-1.zip");
  ASSERT_FALSE(scriptedStored.empty()) << executed.Body;
  std::unique_ptr<TJSONObject> scriptedURLs = Answer(Server().Json(
      "GetZEN_ItemRevisionDownloadURLs",
      "{\"ItemRevisionGUIDList\":[\"" + scripted + "\"]," + sessioned + ",\"APIVersion\":\"2.0\"}"));
  // With no unknown revision in the list, the call as a whole succeeds, unlike the three asked
  // above.
  EXPECT_TRUE(Succeeded(*scriptedURLs)) << JSON::Stringify(*scriptedURLs);
  const TJSONValue* scriptedResults = MethodResult(*scriptedURLs).Field("Results");
  ASSERT_TRUE(scriptedResults && scriptedResults->Kind() == TJSONKind::jsList && scriptedResults->AsList().Count() == 1)
      << JSON::Stringify(*scriptedURLs);
  const TJSONObject& scriptedEntry = scriptedResults->AsList().Child(0)->AsObject();
  const std::string scriptedURL = JSONObjectToString(scriptedEntry, "URL");
  EXPECT_EQ(scriptedURL, Domain() + "/quarn/DownloadRevision?SessionID=" + session + "&RevisionGUID=" + scripted);
  EXPECT_EQ(JSONObjectToString(scriptedEntry, "Size"), std::to_string(scriptedStored.size()));
  // The comparison above is not fatal, so the prefix is asserted here before it is cut off: substr
  // throws std::out_of_range when the text is shorter than the start position.
  ASSERT_EQ(scriptedURL.rfind(Domain(), 0), 0u) << scriptedURL;
  const THttpAnswer scriptedRedirect = Server().Get(scriptedURL.substr(Domain().size()));
  ASSERT_EQ(scriptedRedirect.Status, 302) << scriptedRedirect.Head << scriptedRedirect.Body;
  const std::string scriptedLocation = scriptedRedirect.Header("Location");
  ASSERT_EQ(scriptedLocation.rfind(Domain() + "/quarn/ItemRevisions/ROAD2-1/ROAD2-1.zip?server=fs&expire=", 0), 0u)
      << scriptedLocation;
  const THttpAnswer scriptedDownload = Server().Get(scriptedLocation.substr(Domain().size()));
  EXPECT_EQ(scriptedDownload.Status, 200) << scriptedDownload.Head;
  EXPECT_TRUE(scriptedDownload.Body == scriptedStored)
      << scriptedDownload.Body.size() << " bytes, stored " << scriptedStored.size();
  // The payload holds the data folder's file.
  WriteFile(dir_ / "scripted.zip", scriptedDownload.Body);
  // The data folder's own name is not part of the payload. What went up as
  // "Payload/Docs/second.txt" has to come out as "Docs/second.txt".
  UncompressFile(dir_ / "scripted.zip", dir_ / "scripted");
  EXPECT_EQ(ReadFile(dir_ / "scripted/Docs/second.txt"), "the second road\r\n");

  // A foreign SOAP client from the WSDL: sign-in, server record, download URLs.
  std::string probe;
  // The SOAP client runs where python3 can import zeep. Elsewhere this part is passed over
  // silently, unless QUARN_REQUIRE_REAL_PARTS is set to whatever value; then the missing module is
  // a failure, though not a fatal one, so the sign-out and log checks still run.
  if (RunCommand("/usr/bin/python3 -c 'import zeep'", probe) == 0) {
    std::string output;
    // The script gets the endpoint, the revision's GUID and the size expected for it. The quotes
    // keep the shell from treating the "?" in the URL as a wildcard.
    const int status = RunCommand(std::string("/usr/bin/python3 ") + QUARN_SOURCE_ROOT + "/tests/soap/additional_methods_client.py "
                                  "'" + Domain() + "/quarn/?cls=soap' " + revision + " " + std::to_string(stored.size()),
                                  output);
    EXPECT_EQ(status, 0) << output;
    // The exit code alone would not show how far the client came, so its line about the unknown
    // revision has to be in the output too.
    EXPECT_NE(output.find("ok: the unknown revision's message"), std::string::npos) << output;
  } else if (std::getenv("QUARN_REQUIRE_REAL_PARTS")) {
    ADD_FAILURE() << "python3-zeep is not installed: " << probe;
  }

  // Sign-out ends the session: a later confirmation is refused with its code.
  EXPECT_EQ(Server().Json("ISQuarnLogout", "{\"SessionID\":\"" + session + "\"}").Body.substr(0, 2), "{}");
  // This is the same request that confirmed the session at the start of the test, so the sign-out
  // is what makes the difference.
  const THttpAnswer refused =
      Server().Json("ISQuarnLogin", "{\"SessionID\":\"" + session + "\",\"APIVersion\":\"2.0\"}");
  // A refused sign-in shows in two places: the code in the "ErrorCode" header and the text in the
  // "__jsonerror__" member of the body. The body is parsed directly and checked for null before it
  // is read.
  EXPECT_EQ(refused.Header("ErrorCode"), "-1") << refused.Head;
  std::unique_ptr<TJSONObject> error = JSON::Parse(refused.Body);
  ASSERT_NE(error, nullptr) << refused.Body;
  EXPECT_EQ(JSONObjectToString(*error, "__jsonerror__"), "Access denied! Unknown session.");
  // The session has already ended, yet an old client gets the text about the version and not
  // "Unknown session". The version is thus judged before the session.
  const THttpAnswer old = Server().Json("ISQuarnLogin", "{\"SessionID\":\"" + session + "\",\"APIVersion\":\"1.9\"}");
  EXPECT_NE(old.Body.find("This version of the Quarn Service can be used with Drevant 2013 or later"),
            std::string::npos)
      << old.Body;

  // The session never reaches a log line.
  EXPECT_EQ(Server().AppLogs().find(session), std::string::npos);
  std::string webLogs;
  std::error_code ec;
  // Files with ".log" anywhere in their names are read, so a name such as "error.log.1" would
  // count too. With the error code passed in, a folder that cannot be opened gives an empty range
  // instead of an exception, and the next check then fails.
  for (const auto& e : fs::directory_iterator(Server().Data + "/run", ec))
    if (e.path().filename().string().find(".log") != std::string::npos) webLogs += ReadFile(e.path());
  // This has to hold for the search below to mean anything, as empty logs would contain no session
  // either. The download requests carried the session in their query, so their path must be logged
  // and the session's value must not.
  EXPECT_NE(webLogs.find("/quarn/DownloadRevision"), std::string::npos) << "the web server logged no request";
  EXPECT_EQ(webLogs.find(session), std::string::npos);
}

// No sign-in comes first: the calls send the made-up handle "s" and still expect full answers. The
// item count of 0 further down holds as long as nothing has added an item to this server's store.
TEST_F(MainRoadApacheTest, TheServerRecordAndTheTaskQueryInBothForms) {
  // The server record: "Quarn" before "MethodResult", the flags at the end.
  const THttpAnswer soap = Server().Soap(SoapEnvelope(
      "<q:GetZEN_QuarnRecord xmlns:q=\"urn:quarn:services\"><SessionHandle>s</SessionHandle></q:GetZEN_QuarnRecord>",
      "<APIVersion>2.0</APIVersion>"));
  EXPECT_EQ(soap.Header("Cache-Control"), "no-store");
  auto reply = Envelope(soap);
  // The body is looked up before its child, so a reply without one ends in a null pointer that the
  // assertion reports together with the whole answer.
  TXMLElement* response = reply->FindSoapBody() ? reply->FindSoapBody()->Children("GetZEN_QuarnRecordResponse") : nullptr;
  ASSERT_NE(response, nullptr) << soap.Body;
  // Comparing the whole list catches a swapped order as well as a missing or an additional
  // element.
  EXPECT_EQ(ChildNames(response), (std::vector<std::string>{"Quarn", "MethodResult"})) << soap.Body;
  TXMLElement* quarn = response->Children("Quarn");
  ASSERT_NE(quarn, nullptr);
  EXPECT_EQ(quarn->ChildData("VersionId"), "JXRQuarn-1.0.1");
  // Parameters is one text made of "|Name=Value" parts, and this flag must be the last of them.
  EXPECT_TRUE(EndsText(quarn->ChildData("Parameters"), "|VarnoltPCBServicesSupport=True")) << soap.Body;
  // The first run's settings name the product's version, which the record gives.
  const std::string parameters = quarn->ChildData("Parameters");
  const size_t version = parameters.find("|ProductVersion=");
  ASSERT_NE(version, std::string::npos) << parameters;
  // "|ProductVersion=" is 16 characters long, so this is the first character of the value. A "|"
  // there would mean that the next part follows at once and the version is empty. The flag
  // expected at the end of the text means another part does follow.
  EXPECT_NE(parameters.substr(version + 16, 1), "|") << parameters;
  // The registry URL names the host the client used.
  EXPECT_EQ(quarn->ChildData("AppRegistryServiceURL").rfind("http://127.0.0.1:9780/", 0), 0u) << soap.Body;

  // The service URLs: none configured under "None" answers an empty URL that succeeds.
  for (const char* method : {"GetIdentityServiceURL", "GetCatalogServiceURL"}) {
    std::unique_ptr<TJSONObject> url = Answer(Server().Json(method, "{}"));
    EXPECT_TRUE(Succeeded(*url)) << method << ": " << JSON::Stringify(*url);
    // Dropping the three letters of "Get" gives the member that holds the URL:
    // "GetIdentityServiceURL" answers "IdentityServiceURL" inside its method result.
    const std::string member = std::string(method).substr(3);
    EXPECT_EQ(JSONObjectToString(MethodResult(*url), member.c_str()), "") << JSON::Stringify(*url);
  }

  // A count answers "RecordsCount" before "MethodResult".
  auto counted = Envelope(Server().Soap(SoapEnvelope(
      "<q:GetZEN_ItemCount xmlns:q=\"urn:quarn:services\"><Filter></Filter><SessionHandle>s</SessionHandle>"
      "</q:GetZEN_ItemCount>",
      "")));
  TXMLElement* count = counted->FindSoapBody() ? counted->FindSoapBody()->Children("GetZEN_ItemCountResponse") : nullptr;
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(ChildNames(count), (std::vector<std::string>{"RecordsCount", "MethodResult"}));
  EXPECT_EQ(count->ChildData("RecordsCount"), "0");

  // An unknown task fails the call in both forms.
  const THttpAnswer fault = Server().Soap(SoapEnvelope(
      std::string("<q:GetZEN_AsyncScriptTask xmlns:q=\"urn:quarn:services\"><TaskGUID>") + cUnknownGUID +
          "</TaskGUID><SessionHandle>s</SessionHandle></q:GetZEN_AsyncScriptTask>",
      ""));
  // In SOAP the failure is a fault element in the body, while in JSON the same text stands in
  // "__jsonerror__". The JSON call below sends no session handle and still gets the message about
  // the task.
  auto faulted = Envelope(fault);
  ASSERT_NE(faulted->FindSoapFault(), nullptr) << fault.Body;
  EXPECT_NE(fault.Body.find("No task record found."), std::string::npos) << fault.Body;
  const THttpAnswer json =
      Server().Json("GetZEN_AsyncScriptTask", std::string("{\"TaskGUID\":\"") + cUnknownGUID + "\"}");
  std::unique_ptr<TJSONObject> error = JSON::Parse(json.Body);
  ASSERT_NE(error, nullptr) << json.Body;
  EXPECT_EQ(JSONObjectToString(*error, "__jsonerror__"), "No task record found.");

  // Sign-out in SOAP: an empty response element, under either name (the response is named
  // after the operation as called).
  for (const char* name : {"ISQuarnLogout", "ISQuarnLogout_"}) {
    // The operation element is empty and the session travels in the SOAP header. "none" is not an
    // open session, yet signing it out is answered without a fault.
    const THttpAnswer out = Server().Soap(SoapEnvelope(
        std::string("<q:") + name + " xmlns:q=\"urn:quarn:services\"/>", "<SessionID>none</SessionID>"));
    auto done = Envelope(out);
    EXPECT_EQ(done->FindSoapFault(), nullptr) << out.Body;
    // The expected name is the called name with "Response" added, so "ISQuarnLogout_" has to
    // answer "ISQuarnLogout_Response".
    TXMLElement* element = done->FindSoapBody() ? done->FindSoapBody()->Children(std::string(name) + "Response") : nullptr;
    ASSERT_NE(element, nullptr) << out.Body;
    EXPECT_EQ(element->ChildCount(), 0) << out.Body;
  }
}


// The same sign-in and road with the access control "IDSClient" and the fake identity service:
// the service's own refusal for a current client, the version text for an old one.
class MainRoadIdentityApacheTest : public test_support::TIdentityServerTest {
 protected:
  void SetUp() override {
    TIdentityServerTest::SetUp();
    // A skip or a fatal failure inside the base SetUp returns from that function alone, and this
    // one would carry on. Without the check, the user would be seeded into a service that may not
    // be running.
    if (IsSkipped() || HasFatalFailure()) return;
    UserId = Seed("/identity/user", R"({"UserName":"ann","Password":"pa55word","AccountId":"A1"})", "UserId");
  }

  std::string Domain() const { return "http://127.0.0.1:" + std::to_string(Server().Port); }

  // Passes the script to the launched server's store and fills AOutput for the failure message.
  // The return value tells whether it worked.
  static bool RunStoreScript(const std::string& AScript, std::string& AOutput) {
    return Server().RunStoreScript(AScript, AOutput);
  }

  // The identifier the identity service gave the seeded user, set anew in SetUp. Sign-in has to
  // answer with it, and a session can be opened for it directly at the service.
  std::string UserId;
  TempDir dir_{"quarn-main-road-ids-"};
};

TEST_F(MainRoadIdentityApacheTest, TheIdentityServiceSignsInAndItsRefusalReachesTheClient) {
  std::unique_ptr<TJSONObject> login =
      Answer(Server().Json("ISQuarnLogin", R"({"Username":"ann","Password":"pa55word","APIVersion":"2.0"})"));
  EXPECT_EQ(JSONObjectToString(*login, "Mode"), "Network") << JSON::Stringify(*login);
  const TJSONValue* account = login->Field("UserAccount");
  ASSERT_TRUE(account && account->Kind() == TJSONKind::jsObject) << JSON::Stringify(*login);
  // The account carries the identifier that the service handed out when the user was seeded, which
  // shows that the sign-in was answered from there.
  EXPECT_EQ(JSONObjectToString(account->AsObject(), "UserID"), UserId);
  EXPECT_EQ(JSONObjectToString(account->AsObject(), "Password"), "");
  const std::string session = JSONObjectToString(account->AsObject(), "SessionID");
  ASSERT_FALSE(session.empty());
  // The session confirmed; the names sent are not read.
  std::unique_ptr<TJSONObject> confirmed = Answer(Server().Json(
      "ISQuarnLogin", "{\"SessionID\":\"" + session + "\",\"Username\":\"x\",\"APIVersion\":\"2.0\"}"));
  EXPECT_EQ(JSONObjectToString(confirmed->Field("UserAccount")->AsObject(), "UserID"), UserId);

  // Each row is a request body and the text expected for it. The second row has both a wrong
  // password and an old version and expects the version text, so the version is judged before the
  // password is.
  struct {
    std::string Body;
    std::string Message;
  } const refusals[] = {
      {R"({"Username":"ann","Password":"wrong","APIVersion":"2.0"})", "Invalid user name or password"},
      {R"({"Username":"ann","Password":"wrong","APIVersion":"1.9"})",
       "This version of the Quarn Service can be used with Drevant 2013 or later"},
      // No version at all is an old client, not a failed number conversion.
      {R"({"Username":"ann","Password":"wrong"})",
       "This version of the Quarn Service can be used with Drevant 2013 or later"},
  };
  for (const auto& r : refusals) {
    const THttpAnswer refused = Server().Json("ISQuarnLogin", r.Body);
    EXPECT_EQ(refused.Header("ErrorCode"), "-1") << r.Body << "\n" << refused.Head;
    std::unique_ptr<TJSONObject> error = JSON::Parse(refused.Body);
    ASSERT_NE(error, nullptr) << refused.Body;
    EXPECT_EQ(JSONObjectToString(*error, "__jsonerror__"), r.Message) << r.Body;
  }
  // SOAP: the same refusal as a fault.
  const THttpAnswer fault = Server().Soap(SoapEnvelope(
      "<q:ISQuarnLogin xmlns:q=\"urn:quarn:services\"><Username>ann</Username><Password>wrong</Password>"
      "</q:ISQuarnLogin>",
      "<APIVersion>2.0</APIVersion>"));
  // The temporary document lives until the end of the full expression, so the element pointer is
  // still valid while it is compared with null.
  EXPECT_NE(Envelope(fault)->FindSoapFault(), nullptr) << fault.Body;
  EXPECT_NE(fault.Body.find("Invalid user name or password"), std::string::npos) << fault.Body;

  // The signed-in session opens the server record and the download URLs.
  std::unique_ptr<TJSONObject> record =
      Answer(Server().Json("GetZEN_QuarnRecord", "{\"SessionHandle\":\"" + session + "\"}"));
  EXPECT_TRUE(Succeeded(*record)) << JSON::Stringify(*record);
  const TJSONValue* quarn = record->Field("Quarn");
  ASSERT_TRUE(quarn && quarn->Kind() == TJSONKind::jsObject) << JSON::Stringify(*record);
  EXPECT_EQ(JSONObjectToString(quarn->AsObject(), "VersionId"), "JXRQuarn-1.0.1");
  std::unique_ptr<TJSONObject> urls = Answer(Server().Json(
      "GetZEN_ItemRevisionDownloadURLs",
      std::string("{\"ItemRevisionGUIDList\":[\"") + cUnknownGUID + "\"],\"SessionHandle\":\"" + session + "\"}"));
  const TJSONValue* entries = MethodResult(*urls).Field("Results");
  ASSERT_TRUE(entries && entries->Kind() == TJSONKind::jsList && entries->AsList().Count() == 1)
      << JSON::Stringify(*urls);
  EXPECT_EQ(JSONObjectToString(entries->AsList().Child(0)->AsObject(), "Message"), "Invalid item revision.");
  // A session the service does not know opens nothing.
  std::unique_ptr<TJSONObject> stranger =
      Answer(Server().Json("GetZEN_QuarnRecord", std::string("{\"SessionHandle\":\"") + cUnknownGUID + "\"}"));
  // An unknown session does not fail the call with a "__jsonerror__" here. The answer is an
  // ordinary one whose method result reports the failure.
  EXPECT_FALSE(Succeeded(*stranger)) << JSON::Stringify(*stranger);

  // The identity service's URL as a client reaches it: without the SOAP query.
  std::unique_ptr<TJSONObject> identity = Answer(Server().Json("GetIdentityServiceURL", "{}"));
  EXPECT_TRUE(Succeeded(*identity)) << JSON::Stringify(*identity);
  const std::string identityURL = JSONObjectToString(MethodResult(*identity), "IdentityServiceURL");
  EXPECT_EQ(identityURL.rfind("http://127.0.0.1:", 0), 0u) << identityURL;
  // The URL is lowered first so that the query is found in whatever case it is written.
  EXPECT_EQ(LowerCase(identityURL).find("cls=soap"), std::string::npos) << identityURL;

  // Sign-out reaches the service; the session is refused afterwards.
  EXPECT_EQ(Server().Json("ISQuarnLogout", "{\"SessionID\":\"" + session + "\"}").Body.substr(0, 2), "{}");
  // Exactly one call means that the sign-out was passed on once and that none of the earlier
  // steps, refused sign-ins included, had caused one.
  EXPECT_EQ(CallsOf("Logout"), 1);
  const THttpAnswer late = Server().Json("ISQuarnLogin", "{\"SessionID\":\"" + session + "\",\"APIVersion\":\"2.0\"}");
  EXPECT_EQ(late.Header("ErrorCode"), "-1") << late.Body;
  // Neither the password nor the session reached a log.
  const std::string logs = Server().AppLogs() + Server().LauncherOutput();
  EXPECT_EQ(logs.find("pa55word"), std::string::npos);
  EXPECT_EQ(logs.find(session), std::string::npos);
}

// A session the service never opened, and one it ended before the server met it: every
// object web method, the moves and the folder delete answer the session's refusal, and
// nothing is read or changed.
TEST_F(MainRoadIdentityApacheTest, ABadOrEndedSessionOpensNoObjectMethod) {
  // This good session prepares the folders and reads them back at the end. The sessions under test
  // are used for nothing but the calls that must be refused.
  std::unique_ptr<TJSONObject> login =
      Answer(Server().Json("ISQuarnLogin", R"({"Username":"ann","Password":"pa55word","APIVersion":"2.0"})"));
  const TJSONValue* account = login->Field("UserAccount");
  ASSERT_TRUE(account && account->Kind() == TJSONKind::jsObject) << JSON::Stringify(*login);
  const std::string good = "\"SessionHandle\":\"" + JSONObjectToString(account->AsObject(), "SessionID") + "\"";
  // The lambda returns a value, and the fatal assertions of GoogleTest need a function returning
  // void. A failure is therefore recorded here without stopping, and the check for empty GUIDs
  // after the two calls ends the test.
  auto addFolder = [&](const std::string& AHRID) {
    std::unique_ptr<TJSONObject> added = Answer(Server().Json(
        "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderTypeGUID\":\"" + cGenericFolderType +
                              "\"}]," + good + "}"));
    EXPECT_TRUE(Succeeded(*added)) << JSON::Stringify(*added);
    return test_support::FirstGUID(*added);
  };
  const std::string a = addFolder("Session A"), b = addFolder("Session B");
  ASSERT_FALSE(a.empty() || b.empty());
  // The session is opened and revoked directly at the identity service, without a request to the
  // server in between. The server cannot know it from an earlier call and has to learn from the
  // service that it is over.
  const std::string ended = Seed("/identity/session", "{\"user\":\"" + UserId + "\"}", "session");
  ASSERT_FALSE(ended.empty());
  Seed("/identity/revoke", "{\"session\":\"" + ended + "\"}");

  // If the update got through, folder A would be called "Changed", which the comparison of the
  // names at the end would show.
  const std::string record = "{\"GUID\":\"" + a + "\",\"HRID\":\"Changed\",\"FolderTypeGUID\":\"" +
                             std::string(cGenericFolderType) + "\"}";
  // Each entry is a method and its members without braces or session, which the loop adds. The
  // folder calls aim at the two real folders, so one that got through would leave a trace: a new
  // name, a missing folder, a new parent or a stray folder.
  const std::pair<std::string, std::string> calls[] = {
      {"GetZEN_Folders", "\"Filter\":\"GUID = '" + a + "'\""},
      {"GetZEN_Items", "\"Filter\":\"\""},
      {"AddZEN_Folders", "\"Records\":[{\"HRID\":\"Stray\",\"FolderTypeGUID\":\"" + std::string(cGenericFolderType) +
                             "\"}]"},
      {"UpdateZEN_Folders", "\"Records\":[" + record + "]"},
      {"DeleteZEN_Folders", "\"GUIDList\":[\"" + b + "\"]"},
      {"MoveZEN_Folders", "\"Records\":[{\"GUID\":\"" + b + "\",\"ParentFolderGUID\":\"" + a + "\"}]"},
      {"MoveZEN_Items", "\"Records\":[{\"GUID\":\"" + std::string(cUnknownGUID) + "\",\"FolderGUID\":\"" + a + "\"}]"},
      {"DeleteZEN_Folder", "\"FolderGUID\":\"" + b + "\""},
  };
  for (const std::string& session : {std::string(cUnknownGUID), ended}) {
    // The session check's own message, as the server record meets it.
    std::unique_ptr<TJSONObject> refusal =
        Answer(Server().Json("GetZEN_QuarnRecord", "{\"SessionHandle\":\"" + session + "\"}"));
    // The message is taken from the server record's refusal and not written out here, so the loop
    // checks that the object methods give the very same one. It must not be empty, or methods
    // answering without a message would pass.
    ASSERT_FALSE(Succeeded(*refusal)) << JSON::Stringify(*refusal);
    const std::string refused = JSONObjectToString(MethodResult(*refusal), "Message");
    ASSERT_FALSE(refused.empty());
    for (const auto& [method, members] : calls) {
      // Names the method and the kind of session in each failure below, since the same checks run
      // for sixteen combinations of two sessions and eight calls.
      SCOPED_TRACE(method + " with " + (session == ended ? "the ended session" : "an unknown session"));
      std::unique_ptr<TJSONObject> answer =
          Answer(Server().Json(method, "{" + members + ",\"SessionHandle\":\"" + session + "\"}"));
      EXPECT_FALSE(Succeeded(*answer)) << JSON::Stringify(*answer);
      EXPECT_EQ(JSONObjectToString(MethodResult(*answer), "Message"), refused) << JSON::Stringify(*answer);
      const TJSONValue* records = answer->Field("Records");
      // A missing member, one that is not a list and an empty list all count as nothing read.
      EXPECT_TRUE(!records || records->Kind() != TJSONKind::jsList || records->AsList().Count() == 0)
          << JSON::Stringify(*answer);
    }
  }
  // Nothing changed: both folders as they were, no stray one.
  std::unique_ptr<TJSONObject> folders = Answer(Server().Json(
      "GetZEN_Folders", "{\"Filter\":\"GUID = '" + a + "' OR GUID = '" + b + "' OR HRID = 'Stray'\"," + good + "}"));
  ASSERT_TRUE(Succeeded(*folders)) << JSON::Stringify(*folders);
  // The filter also asks for the stray folder, so an added one would raise the count and a deleted
  // one would lower it. Should both happen, the count would still be 2, but the name check below
  // would meet "Stray" where it expects "Session B".
  ASSERT_EQ(Records(*folders).Count(), 2) << JSON::Stringify(*folders);
  for (int i = 0; i < 2; ++i) {
    const std::string guid = Field(Records(*folders), i, "GUID");
    EXPECT_EQ(Field(Records(*folders), i, "HRID"), guid == a ? "Session A" : "Session B");
    // Folder B was to be moved into folder A, so A must not have become its parent.
    EXPECT_NE(Field(Records(*folders), i, "ParentFolderGUID"), a);
  }
}

TEST_F(MainRoadIdentityApacheTest, TheMainRoadUnderTheIdentityServiceEndsInTheSamePayload) {
  // access returns 0 when the tool exists and this user may run it. The test needs it because it
  // writes rows straight into the store.
  QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0) << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
  // "A1" is the account that the user seeded in SetUp belongs to. It is put in place before the
  // sign-in below.
  Seed("/identity/account", R"({"AccountId":"A1","AccountName":"Road","Parameters":{"IsActive":"True"}})");
  // Sign-in through the identity service.
  std::unique_ptr<TJSONObject> login =
      Answer(Server().Json("ISQuarnLogin", R"({"Username":"ann","Password":"pa55word","APIVersion":"2.0"})"));
  const TJSONValue* account = login->Field("UserAccount");
  ASSERT_TRUE(account && account->Kind() == TJSONKind::jsObject) << JSON::Stringify(*login);
  const std::string session = JSONObjectToString(account->AsObject(), "SessionID");
  ASSERT_FALSE(session.empty()) << JSON::Stringify(*login);
  const std::string sessioned = "\"SessionHandle\":\"" + session + "\"";

  // The shipped definitions an item names are everybody's to read, as the security service of
  // a new installation lists them.
  std::string output;
  std::string shipped;
  // Adds one INSERT for each of the three definitions the item below refers to, so the rows have
  // to be in place before that item is added.
  for (const char* guid : {cComponentType, cLifeCycle, cNumericScheme})
    shipped += std::string("INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('") +
               guid + "', '" + cPublicTrustee + "', 0, 1);\n";
  // The commit ends the script's transaction. Until then, the server's own connection to the
  // database would not see the rows.
  ASSERT_TRUE(RunStoreScript(shipped + "COMMIT;\n", output)) << output;

  // A folder, an item with its revision.
  std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
      "AddZEN_Folders", std::string("{\"Records\":[{\"HRID\":\"Road\",\"FolderTypeGUID\":\"") + cGenericFolderType +
                            "\"}]," + sessioned + "}"));
  ASSERT_TRUE(Succeeded(*folder)) << JSON::Stringify(*folder);
  // The item names exactly the three definitions opened above, and its revision becomes "IDS-1",
  // the name under which the zip is stored.
  std::unique_ptr<TJSONObject> item = Answer(Server().Json(
      "AddZEN_Items", "{\"Records\":[{\"HRID\":\"IDS\",\"FolderGUID\":\"" + test_support::FirstGUID(*folder) +
                          "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                          cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                          "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]," + sessioned + "}"));
  ASSERT_TRUE(Succeeded(*item)) << JSON::Stringify(*item);
  std::unique_ptr<TJSONObject> revisions = Answer(Server().Json(
      "GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = '" + test_support::FirstGUID(*item) + "'\"," + sessioned + "}"));
  ASSERT_EQ(Records(*revisions).Count(), 1) << JSON::Stringify(*revisions);
  const std::string revision = Field(Records(*revisions), 0, "GUID");

  // The release with its files.
  std::unique_ptr<TJSONObject> states = Answer(Server().Json("GetZEN_LifeCycleStates", "{" + sessioned + "}"));
  std::string released;
  for (int i = 0; i < Records(*states).Count(); ++i)
    if (Field(Records(*states), i, "HRID") == "Released") released = Field(Records(*states), i, "GUID");
  // The states are read with the signed-in session, so the answer is printed on failure to show
  // what this user was given.
  ASSERT_FALSE(released.empty()) << JSON::Stringify(*states);
  const std::string releaseXML =
      "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" + revision +
      "</ItemRevisionGUID><SessionHandle>" + session +
      "</SessionHandle><UpdateItemRevision><ZEN_ItemRevision><GUID>" + revision + "</GUID><LifeCycleStateGUID>" +
      released + "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n";
  // The zip has the same layout as without the identity service. The session handle inside
  // "Release.xml" is now one that the service issued.
  const THttpAnswer upload = test_support::RequestLoopback(
      Server().Port, "POST", "/quarn/ReleaseItemRevision", "application/octet-stream",
      ClientZip(dir_, {{"Release.xml", releaseXML}, {"Files/Docs/ids.txt", "signed in elsewhere\r\n"}}));
  ASSERT_EQ(upload.Body, "OK") << Server().Diagnostics();
  const std::string stored = ReadFile(Server().Data + "/Data/Files/ItemRevisions/IDS-1/IDS-1.zip");
  ASSERT_FALSE(stored.empty());

  // The download URL, its 302 and the zip byte for byte.
  std::unique_ptr<TJSONObject> urls = Answer(Server().Json(
      "GetZEN_ItemRevisionDownloadURLs",
      "{\"ItemRevisionGUIDList\":[\"" + revision + "\"]," + sessioned + ",\"APIVersion\":\"2.0\"}"));
  EXPECT_TRUE(Succeeded(*urls)) << JSON::Stringify(*urls);
  const TJSONValue* results = MethodResult(*urls).Field("Results");
  ASSERT_TRUE(results && results->Kind() == TJSONKind::jsList && results->AsList().Count() == 1)
      << JSON::Stringify(*urls);
  const TJSONObject& entry = results->AsList().Child(0)->AsObject();
  const std::string url = JSONObjectToString(entry, "URL");
  // Fatal, because the prefix is cut off this URL next and the request is built from what is left.
  ASSERT_EQ(url, Domain() + "/quarn/DownloadRevision?SessionID=" + session + "&RevisionGUID=" + revision);
  EXPECT_EQ(JSONObjectToString(entry, "Size"), std::to_string(stored.size()));
  const THttpAnswer redirect = Server().Get(url.substr(Domain().size()));
  ASSERT_EQ(redirect.Status, 302) << redirect.Head << redirect.Body;
  const std::string location = redirect.Header("Location");
  ASSERT_EQ(location.rfind(Domain() + "/quarn/ItemRevisions/IDS-1/IDS-1.zip?server=fs&expire=", 0), 0u) << location;
  EXPECT_NE(location.find("&signature="), std::string::npos) << location;
  // The signed URL is fetched without its host and carries no session of its own. What it returns
  // must equal the stored file.
  const THttpAnswer download = Server().Get(location.substr(Domain().size()));
  EXPECT_EQ(download.Status, 200) << download.Head;
  EXPECT_TRUE(download.Body == stored) << download.Body.size() << " bytes, stored " << stored.size();

  // A session the identity service does not know is not redirected.
  const THttpAnswer stranger =
      Server().Get(std::string("/quarn/DownloadRevision?SessionID=") + cUnknownGUID + "&RevisionGUID=" + revision);
  // No particular status is asked for. What counts is that there is no redirect and no Location
  // header, which would give away a signed URL.
  EXPECT_NE(stranger.Status, 302) << stranger.Head;
  EXPECT_EQ(stranger.Header("Location"), "") << stranger.Head;
  // The session never reaches a log.
  EXPECT_EQ((Server().AppLogs() + Server().LauncherOutput()).find(session), std::string::npos);
}

}  // namespace
}  // namespace quarn
