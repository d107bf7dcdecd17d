// What the server answers while the identity service it checks sessions with cannot be
// reached, through the launched server (the launcher, real Apache and mod_quarn) under access
// control "IDSClient" with the services peer (tests/peers/) as its identity service: a session
// the service refuses is the caller's fault (DownloadRevision 403), a service that does not
// answer is the server's (DownloadRevision 503, the web methods in their own forms, the image
// and release uploads their text with status 503), and no answer names the service's address,
// which the application's log keeps.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/Winux.h"
#include "base/pvx_json.h"
#include "services/AccessControlNewIDS.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/ServicesPeer.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

using test_support::RequestLoopback;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;

class IdentityGoneApacheTest : public test_support::TServicesPeerTest {
 protected:
  void SetUp() override {
    TServicesPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
    server_ = std::make_unique<TLaunchedServer>();
    ASSERT_TRUE(server_->StartWithIdentityServices(Peer().IdentityURL(), Peer().SecurityURL()))
        << server_->Diagnostics();
    peerAddress_ = Peer().HostPort();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  THttpAnswer Download(const std::string& ASession) const {
    return server_->Get("/quarn/DownloadRevision?SessionID=" + ASession + "&RevisionGUID=" + CreateGUIDString());
  }
  // A session ID no check has seen yet (nothing of it is cached).
  static std::string FreshSession() { return CreateGUIDString(); }

  // The answer names nothing of where the service is.
  void ExpectNoAddress(const THttpAnswer& AAnswer) const {
    EXPECT_EQ(AAnswer.Body.find(peerAddress_), std::string::npos) << AAnswer.Body;
    EXPECT_EQ(AAnswer.Body.find("http://"), std::string::npos) << AAnswer.Body;
    EXPECT_EQ(AAnswer.Body.find("SOAP error"), std::string::npos) << AAnswer.Body;
  }

  std::unique_ptr<TLaunchedServer> server_;
  std::string peerAddress_;
};

// While the service answers: a session it does not know is refused (403, its reason), a blank
// one never reaches it (403); a live session passes the check (the revision is then not
// found, 404).
TEST_F(IdentityGoneApacheTest, ASessionTheServiceRefusesIsTheCallersFault) {
  const THttpAnswer refused = Download(FreshSession());
  EXPECT_EQ(refused.Status, 403) << refused.Body;
  ExpectNoAddress(refused);
  const THttpAnswer blank = Download("");
  EXPECT_EQ(blank.Status, 403) << blank.Body;
  Seed("/identity/user", R"({"UserId":"U-GONE-1","UserName":"gone","Password":"pw","AccountId":"A1"})");
  const std::string session = Seed("/identity/session", R"({"user":"U-GONE-1"})", "session");
  ASSERT_FALSE(session.empty());
  const THttpAnswer missing = Download(session);
  EXPECT_EQ(missing.Status, 404) << missing.Body;
}

// The service stopped: every path that checks a session says that the identity service could
// not be reached, in the server's words and without its address; DownloadRevision answers 503
// (the caller may try again), never 403. The log says where the server tried.
TEST_F(IdentityGoneApacheTest, AServiceThatCannotBeReachedIsTheServersFault) {
  Peer().Stop();
  const std::string sentence(cIdentityServiceUnreachableMessage);

  const THttpAnswer download = Download(FreshSession());
  EXPECT_EQ(download.Status, 503) << download.Body;
  EXPECT_EQ(download.Body, sentence + "\r\n");
  ExpectNoAddress(download);

  const THttpAnswer json =
      server_->Json("GetZEN_Folders", "{\"SessionHandle\":\"" + FreshSession() + "\",\"Filter\":\"\"}");
  std::unique_ptr<TJSONObject> read = test_support::Answer(json);
  EXPECT_EQ(JSONObjectToString(test_support::MethodResult(*read), "Message"), sentence) << json.Body;
  ExpectNoAddress(json);

  const THttpAnswer soap = server_->Soap(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/"
      "envelope/\"><soap:Body><GetZEN_Folders><SessionHandle>" + FreshSession() +
      "</SessionHandle><Filter></Filter></GetZEN_Folders></soap:Body></soap:Envelope>");
  EXPECT_NE(soap.Body.find(sentence), std::string::npos) << soap.Body;
  EXPECT_EQ(soap.Body.find(peerAddress_), std::string::npos) << soap.Body;

  const THttpAnswer image = RequestLoopback(server_->Port, "POST",
                                            "/quarn/UploadImage?sessionhandle=" + FreshSession() + "&key=gone.png",
                                            "application/octet-stream", std::string("\x89PNG\r\n\x1a\n", 8) + "image");
  EXPECT_EQ(image.Body, sentence) << image.Body;
  EXPECT_EQ(image.Status, 503) << image.Body;
  ExpectNoAddress(image);

  // A release's session is checked the same way: its text after the release's first line.
  const THttpAnswer release = RequestLoopback(server_->Port, "POST",
                                              "/quarn/ReleaseItemRevision?sessionhandle=" + FreshSession(),
                                              "application/zip", "PK");
  EXPECT_EQ(release.Body, "Release of item revision failed.\n" + sentence) << release.Body;
  EXPECT_EQ(release.Status, 503) << release.Body;
  ExpectNoAddress(release);

  // The anonymous caller (no session at all) is refused before the service is asked.
  const THttpAnswer blank = Download("");
  EXPECT_EQ(blank.Status, 403) << blank.Body;
  ExpectNoAddress(blank);

  EXPECT_NE(server_->AppLogs().find("unable to connect to server http://" + peerAddress_), std::string::npos)
      << server_->AppLogs();
}

}  // namespace
}  // namespace quarn
