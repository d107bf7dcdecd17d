// The caller's own errors are answered 4xx, in the route's own form, through the stand-alone
// launcher, a real Apache and mod_quarn: an "uplS3" body past the limit (announced, or counted
// as it comes in chunks) is answered 413 and one that is no multipart form 400, with the text
// of what happened; "uplS3" and "DownloadRevision" answer a refused session 403, and
// "DownloadRevision" a revision that is not there (or not released) 404, without a redirect.
// Under "None" and under "IDSClient".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/IdentityServerTest.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"

namespace quarn {
namespace {

using test_support::SendLoopback;
using test_support::THttpAnswer;

struct TStatusCase {
  std::string Name;
  std::string Request;  // the whole request, but for the Host header
  int Status;
  std::string Text;  // what the answer's body holds
};

// The request's head with a Host line for APort.
std::string WithHost(const std::string& ARequest, int APort) {
  const size_t lineEnd = ARequest.find("\r\n");
  return ARequest.substr(0, lineEnd + 2) + "Host: 127.0.0.1:" + std::to_string(APort) + "\r\n" +
         ARequest.substr(lineEnd + 2);
}

// A POST of ABody to ATarget with AContentType and its length.
std::string Post(const std::string& ATarget, const std::string& AContentType, const std::string& ABody) {
  return "POST " + ATarget + " HTTP/1.1\r\nContent-Type: " + AContentType + "\r\nContent-Length: " +
         std::to_string(ABody.size()) + "\r\nConnection: close\r\n\r\n" + ABody;
}

// The cases every access control answers alike; ASession: a session that passes.
std::vector<TStatusCase> CommonCases(const std::string& ASession) {
  const std::string boundary = "----status-boundary-8Lw";
  const std::string multipart = "multipart/form-data; boundary=" + boundary;
  const std::string upload = "/quarn/?cls=uplS3&SessionID=" + ASession;
  // A chunked body of 1.5 MiB, past the 1 MiB that "uplS3" takes: counted as it comes.
  std::string chunked = "POST " + upload + " HTTP/1.1\r\nContent-Type: " + multipart +
                        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string chunk(256 * 1024, 'c');
  for (int i = 0; i < 6; ++i) chunked += "40000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string tooLarge = "Http Error 413 - Request too large";
  const std::string download = "/quarn/DownloadRevision?SessionID=" + ASession + "&RevisionGUID=";
  return {
      {"uplS3, a length past the limit",
       "POST " + upload + " HTTP/1.1\r\nContent-Type: " + multipart +
           "\r\nContent-Length: 2000000\r\nConnection: close\r\n\r\n",
       413, tooLarge},
      {"uplS3, a chunked body past the limit", chunked, 413, tooLarge},
      {"uplS3, a body that is no multipart form", Post(upload, "text/plain", "just text"), 400,
       "The upload is not a multipart form"},
      {"DownloadRevision, a text that is no GUID", "GET " + download + "x HTTP/1.1\r\nConnection: close\r\n\r\n", 404,
       "Could not find ItemRevision"},
      {"DownloadRevision, a revision that is not there",
       "GET " + download + "0B0D0000-0000-4000-8000-00000000D0D0 HTTP/1.1\r\nConnection: close\r\n\r\n", 404,
       "Could not find ItemRevision"},
  };
}

void ExpectStatuses(int APort, const std::vector<TStatusCase>& ACases) {
  for (const TStatusCase& c : ACases) {
    SCOPED_TRACE(c.Name);
    const THttpAnswer answer = SendLoopback(APort, WithHost(c.Request, APort));
    EXPECT_EQ(answer.Status, c.Status) << answer.Head << answer.Body.substr(0, 600);
    EXPECT_NE(answer.Body.find(c.Text), std::string::npos) << answer.Head << answer.Body.substr(0, 600);
    EXPECT_EQ(answer.Header("location"), "") << answer.Head;
  }
}

class ClientErrorStatusesNoneTest : public test_support::TLaunchedServerTest {};

TEST_F(ClientErrorStatusesNoneTest, TheCallersErrorsAreAnswered4xx) { ExpectStatuses(Server().Port, CommonCases("local")); }

class ClientErrorStatusesIdsTest : public test_support::TIdentityServerTest {};

TEST_F(ClientErrorStatusesIdsTest, TheCallersErrorsAreAnswered4xxAndARefusedSession403) {
  const std::string session = SeedSignedInUser("0B0D0000-0000-4000-8000-0000000000F1", "Statuses",
                                               "0B0D0000-0000-4000-8000-0000000000F2", "stan", "Stan Status");
  ASSERT_FALSE(session.empty());
  std::vector<TStatusCase> cases = CommonCases(session);
  for (const std::string& refused : {std::string("not-a-session"), std::string()}) {
    cases.push_back({"uplS3, the session \"" + refused + "\"",
                     Post("/quarn/?cls=uplS3&SessionID=" + refused, "multipart/form-data; boundary=x",
                          "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nb\r\n--x--\r\n"),
                     403, "The upload's session is refused: nothing was taken."});
    cases.push_back({"DownloadRevision, the session \"" + refused + "\"",
                     "GET /quarn/DownloadRevision?SessionID=" + refused +
                         "&RevisionGUID=0B0D0000-0000-4000-8000-00000000D0D0 HTTP/1.1\r\nConnection: close\r\n\r\n",
                     403, ""});
  }
  ExpectStatuses(Server().Port, cases);
}

}  // namespace
}  // namespace quarn
