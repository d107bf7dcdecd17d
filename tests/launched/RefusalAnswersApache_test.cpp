// How refusals are answered, through the stand-alone launcher and a real Apache with
// mod_quarn: a SOAP fault is the only child of the answer's body; under "None" a caller who is
// not on this machine is told "Access denied!" by GetZEN_QuarnRecord (by JSON and SOAP), with
// no server record; under "IDSClient" with the fake identity and security services, an update
// that sends another creator or creation time keeps the stored ones, and a member's listing
// of the folders without a filter ends with the virtual shared folder in both forms. An
// "uplS3" upload is handed on only for a caller whose session passes (under "None", a caller
// on this machine), and refused 403 with its refusal otherwise, under either.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/pvx_json.h"
#include "data/SystemServerFileUpload.h"
#include "tests/support/IdentityServerTest.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/RealPart.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

using test_support::Answer;
using test_support::FirstGUID;
using test_support::FirstMessage;
using test_support::FirstSucceeded;
using test_support::SendLoopback;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using namespace test_support::shipped;

constexpr const char* cAcme = "5EF00000-0000-4000-8000-0000000000A1";
constexpr const char* cAnn = "5EF00000-0000-4000-8000-0000000000B1";  // Acme
constexpr const char* cEvil = "5EF00000-0000-4000-8000-0000000000A2";
constexpr const char* cEve = "5EF00000-0000-4000-8000-0000000000C1";  // Evil's administrator

std::string SoapCall(const std::string& AOperation, const std::string& AInner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><" +
         AOperation + ">" + AInner + "</" + AOperation + "></soap:Body></soap:Envelope>";
}

// The children of the answer's SOAP body, by their local names.
std::vector<std::string> BodyChildren(const std::string& AEnvelope) {
  std::vector<std::string> names;
  const size_t open = AEnvelope.find(":Body");
  if (open == std::string::npos) return names;
  size_t at = AEnvelope.find('>', open);
  const size_t close = AEnvelope.find(":Body>", at);
  int depth = 0;
  while (at != std::string::npos && at < close) {
    at = AEnvelope.find('<', at);
    if (at == std::string::npos || at >= close) break;
    const size_t end = AEnvelope.find('>', at);
    const std::string tag = AEnvelope.substr(at + 1, end - at - 1);
    if (tag.starts_with('/')) {
      --depth;
    } else {
      if (depth == 0) {
        std::string name = tag.substr(0, tag.find_first_of(" /"));
        names.push_back(name.substr(name.find(':') + 1));
      }
      if (!tag.ends_with('/')) ++depth;
    }
    at = end;
  }
  return names;
}

// An "uplS3" body of one field.
std::string UploadS3Body() {
  return "--x\r\nContent-Disposition: form-data; name=\"PVX$UPLOADCONTENT\"; filename=\"a.txt\"\r\n\r\nbytes\r\n--x--\r\n";
}

// Under "None", behind the site's trusted proxy: a caller on another machine, and one on this.
TEST(RefusalAnswersNoneApacheTest, ACallerNotOnThisMachineIsToldAccessDeniedAndAFaultStandsAlone) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  TLaunchedServer server;
  const std::string ini = server.Root + "/Quarn.ini";
  test_support::WriteFile(ini, test_support::ReadFile(ini) + "\n[Proxies]\nTrusted=127.0.0.1\n");
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  const auto send = [&](const std::string& ATarget, const std::string& AType, const std::string& ABody,
                        const std::string& AClient) {
    return SendLoopback(server.Port, "POST " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port) +
                                         "\r\nContent-Type: " + AType + "\r\nContent-Length: " +
                                         std::to_string(ABody.size()) + "\r\nConnection: close\r\nX-Forwarded-For: " +
                                         AClient + "\r\n\r\n" + ABody);
  };
  // JSON: the refusal, and no server record.
  const THttpAnswer far = send("/quarn/?cls=json&jsonmethod=GetZEN_QuarnRecord", "application/json", "{}",
                               "198.51.100.7");
  std::unique_ptr<TJSONObject> refused = Answer(far);
  EXPECT_FALSE(test_support::Succeeded(*refused)) << far.Body;
  EXPECT_EQ(FirstMessage(*refused), "Access denied!") << far.Body;
  EXPECT_EQ(refused->Field("Quarn"), nullptr) << far.Body;
  // SOAP: the same.
  const THttpAnswer farSoap =
      send("/quarn/?cls=soap", "text/xml; charset=utf-8", SoapCall("GetZEN_QuarnRecord", ""), "198.51.100.7");
  EXPECT_NE(farSoap.Body.find("Access denied!"), std::string::npos) << farSoap.Body;
  EXPECT_EQ(farSoap.Body.find("<Quarn"), std::string::npos) << farSoap.Body;
  // The caller on this machine reads the record.
  const THttpAnswer near = send("/quarn/?cls=json&jsonmethod=GetZEN_QuarnRecord", "application/json", "{}",
                                "127.0.0.5");
  std::unique_ptr<TJSONObject> record = Answer(near);
  EXPECT_TRUE(test_support::Succeeded(*record)) << near.Body;
  const TJSONValue* quarn = record->Field("Quarn");
  ASSERT_TRUE(quarn && quarn->Kind() == TJSONKind::jsObject) << near.Body;
  EXPECT_FALSE(JSONObjectToString(quarn->AsObject(), "GUID").empty()) << near.Body;

  // A fault is the only child of the body.
  const THttpAnswer fault =
      send("/quarn/?cls=soap", "text/xml; charset=utf-8", SoapCall("NoSuchOperation", ""), "127.0.0.5");
  EXPECT_EQ(BodyChildren(fault.Body), std::vector<std::string>{"Fault"}) << fault.Body;

  // "uplS3": the caller on another machine is refused, the one on this handed on.
  const THttpAnswer farUpload = send("/quarn/?cls=uplS3&SessionID=any", "multipart/form-data; boundary=x",
                                     UploadS3Body(), "198.51.100.7");
  EXPECT_EQ(farUpload.Status, 403) << farUpload.Head << farUpload.Body;
  EXPECT_EQ(farUpload.Body, "\r" + std::string(cUploadSessionRefused) + "\r");
  const THttpAnswer nearUpload = send("/quarn/?cls=uplS3&SessionID=any", "multipart/form-data; boundary=x",
                                      UploadS3Body(), "127.0.0.5");
  EXPECT_EQ(nearUpload.Status, 200) << nearUpload.Head << nearUpload.Body;
  EXPECT_EQ(nearUpload.Body, "\r");
}

class RefusalAnswersApacheTest : public test_support::TIdentityServerTest {
 protected:
  void SetUp() override {
    TIdentityServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Ann = SeedSignedInUser(cAcme, "Acme", cAnn, "ann", "Ann Archer");
    Eve = SeedSignedInUser(cEvil, "Evil", cEve, "eve", "Eve Evil");
    Seed("/identity/group", std::string("{\"GroupId\":\"5EF00000-0000-4000-8000-0000000000E2\",\"Name\":"
                                        "\"Administrators\",\"AccountID\":\"") +
                                cEvil + "\",\"Members\":[\"" + cEve + "\"]}");
    ASSERT_FALSE(Ann.empty() || Eve.empty());
  }
  std::string Ann, Eve;
};

// Who made an object and when are the stored ones whatever an update sends: the update is
// taken with its other members, and the creator (whose organisation owns the object) stays.
TEST_F(RefusalAnswersApacheTest, AnUpdateSendingAnotherCreatorOrCreationTimeKeepsTheStoredOnes) {
  std::unique_ptr<TJSONObject> added = Answer(Server().Json(
      "AddZEN_Folders", "{\"SessionHandle\":\"" + Ann + "\",\"Records\":[{\"HRID\":\"Acme stamped\",\"FolderTypeGUID\":\"" +
                            cGenericFolderType + "\"}]}"));
  ASSERT_TRUE(FirstSucceeded(*added)) << JSON::Stringify(*added);
  const std::string folder = FirstGUID(*added);
  const auto read = [&] {
    std::unique_ptr<TJSONObject> answer = Answer(
        Server().Json("GetZEN_Folders", "{\"SessionHandle\":\"" + Ann + "\",\"Filter\":\"GUID = '" + folder + "'\"}"));
    EXPECT_EQ(test_support::Records(*answer).Count(), 1) << JSON::Stringify(*answer);
    return answer;
  };
  std::unique_ptr<TJSONObject> before = read();
  ASSERT_EQ(test_support::Records(*before).Count(), 1);
  const std::string createdAt = test_support::Field(test_support::Records(*before), 0, "CreatedAt");
  ASSERT_FALSE(createdAt.empty());
  const auto update = [&](const std::string& ASession, const std::string& ADescription, const std::string& AStamp) {
    return Answer(Server().Json("UpdateZEN_Folders", "{\"SessionHandle\":\"" + ASession + "\",\"Records\":[{\"GUID\":\"" +
                                                         folder + "\",\"HRID\":\"Acme stamped\",\"FolderTypeGUID\":\"" +
                                                         cGenericFolderType + "\",\"Description\":\"" + ADescription +
                                                         "\"," + AStamp + "}]}"));
  };
  struct TCase {
    const char* Stamp;
    std::string Member;
  };
  const std::vector<TCase> cases = {
      {"creator", "\"CreatedByGUID\":\"" + std::string(cEve) + "\""},
      {"creation time", "\"CreatedAt\":\"2001-01-01T00:00:00.000Z\""},
      {"both", "\"CreatedByGUID\":\"" + std::string(cEve) + "\",\"CreatedAt\":\"2001-01-01T00:00:00.000Z\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Stamp);
    std::unique_ptr<TJSONObject> answer = update(Ann, c.Stamp, c.Member);
    EXPECT_TRUE(FirstSucceeded(*answer)) << JSON::Stringify(*answer);
    EXPECT_EQ(FirstMessage(*answer), "") << JSON::Stringify(*answer);
    std::unique_ptr<TJSONObject> after = read();
    EXPECT_EQ(test_support::Field(test_support::Records(*after), 0, "Description"), c.Stamp);
    EXPECT_EQ(test_support::Field(test_support::Records(*after), 0, "CreatedByGUID"), cAnn);
    EXPECT_EQ(test_support::Field(test_support::Records(*after), 0, "CreatedAt"), createdAt);
    // Another organisation's administrator naming himself the creator gains nothing: his
    // rights are those on the stored object, which he may not change.
    std::unique_ptr<TJSONObject> foreign = update(Eve, "Eve's", "\"CreatedByGUID\":\"" + std::string(cEve) + "\"");
    EXPECT_FALSE(FirstSucceeded(*foreign)) << JSON::Stringify(*foreign);
  }
  std::unique_ptr<TJSONObject> after = read();
  EXPECT_EQ(test_support::Field(test_support::Records(*after), 0, "CreatedByGUID"), cAnn);
  EXPECT_EQ(test_support::Field(test_support::Records(*after), 0, "Description"), "both");
}

// A member of an organisation (no administrator) lists the folders with an empty filter: the
// first page ends with the virtual "Shared with me" folder, once, whether the call comes by
// JSON (the member empty) or by SOAP (the element empty or left out). A JSON call that leaves
// the member out or sends null sends no filter text at all, and gets the stored folders alone.
TEST_F(RefusalAnswersApacheTest, AListingWithAnEmptyFilterEndsWithTheSharedFolderInBothForms) {
  const std::string shared = "ABD8DBAB-2E14-4439-8CBB-43548F1CFB43";
  const auto count = [&](const std::string& AText) {
    int n = 0;
    for (size_t at = AText.find(shared); at != std::string::npos; at = AText.find(shared, at + 1)) ++n;
    return n;
  };
  struct TCase {
    const char* Name;
    std::string Json;  // empty: the SOAP call below
    std::string Soap;
    int Shared;  // times the virtual folder is listed
  };
  const std::vector<TCase> cases = {
      {"JSON without a filter", "{\"SessionHandle\":\"" + Ann + "\"}", "", 0},
      {"JSON with an empty filter", "{\"SessionHandle\":\"" + Ann + "\",\"Filter\":\"\"}", "", 1},
      {"JSON with a null filter", "{\"SessionHandle\":\"" + Ann + "\",\"Filter\":null}", "", 0},
      {"SOAP without a filter", "", "<SessionHandle>" + Ann + "</SessionHandle>", 1},
      {"SOAP with an empty filter", "", "<Filter/><SessionHandle>" + Ann + "</SessionHandle>", 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.Json.empty()) {
      std::unique_ptr<TJSONObject> answer = Answer(Server().Json("GetZEN_Folders", c.Json));
      const std::string text = JSON::Stringify(*answer);
      EXPECT_EQ(count(text), c.Shared) << text;
      EXPECT_EQ(text.find("\"Shared with me\"") != std::string::npos, c.Shared > 0) << text;
    } else {
      const THttpAnswer answer = Server().Soap(SoapCall("GetZEN_Folders", c.Soap));
      EXPECT_EQ(answer.Status, 200) << answer.Head;
      EXPECT_EQ(count(answer.Body), c.Shared) << answer.Body;
      EXPECT_NE(answer.Body.find(">Shared with me<"), std::string::npos) << answer.Body;
    }
  }
  // A filter lists the stored folders alone.
  std::unique_ptr<TJSONObject> filtered =
      Answer(Server().Json("GetZEN_Folders", "{\"SessionHandle\":\"" + Ann + "\",\"Filter\":\"HRID = 'none'\"}"));
  EXPECT_EQ(count(JSON::Stringify(*filtered)), 0) << JSON::Stringify(*filtered);
}

// "uplS3" under "IDSClient": a signed-in user's session passes and the upload is handed on;
// a session the identity service does not know, and none, are refused before the body is read.
TEST_F(RefusalAnswersApacheTest, AnS3UploadIsHandedOnOnlyForASessionThatPasses) {
  struct TCase {
    std::string Session;
    int Status;
    std::string Body;
  };
  const std::string refused = "\r" + std::string(cUploadSessionRefused) + "\r";
  for (const TCase& c : std::vector<TCase>{{Ann, 200, "\r"}, {"5EF00000-0000-4000-8000-00000000DEAD", 403, refused},
                                           {"", 403, refused}}) {
    const THttpAnswer a = test_support::RequestLoopback(Server().Port, "POST", "/quarn/?cls=uplS3&SessionID=" + c.Session,
                                                        "multipart/form-data; boundary=x", UploadS3Body());
    EXPECT_EQ(a.Status, c.Status) << c.Session << "\n" << a.Head << a.Body;
    EXPECT_EQ(a.Body, c.Body) << c.Session;
  }
}

}  // namespace
}  // namespace quarn
