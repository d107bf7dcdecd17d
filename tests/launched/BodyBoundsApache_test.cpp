// A body past its route's bound, through the stand-alone launcher, a real Apache and
// mod_quarn: each route answers it in its own form (a SOAP fault or the JSON error object with
// status 413, the upload's and the release's plain text, the script's result, the form
// upload's callback, the download redirect's, the local-storage download's, the parameter
// lookup's and the statistics' text with status 413, a form's or a report's "####" text with
// status 413, the HTML error page with status 413 for any other page) and keeps nothing of
// it, whether the bound is passed by the length the request announces (refused before the
// body is read) or by the bytes of a chunked body (refused as they are counted, before the
// route runs where the route itself reads no body), or by the size a chunk announces (refused
// at its size line, before its bytes are waited for). The web methods' bound (100 MB) has no
// setting: their chunked bodies are sent just past it; the uploads' bounds are set small.
// A chunked framing the web server refuses is answered in the route's form too. The body
// deadline is an hour: an answer to a body whose bytes never come can come from nothing else.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/QuarnXApp.h"
#include "base/pvx_json.h"
#include "tests/support/ClientZip.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/TestBytes.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::SendLoopback;
using test_support::THttpAnswer;

// The bound set for the uploads, the scripts and the form upload.
constexpr int64_t cSmallBound = 65536;
// A local-storage download whose bound (under its file's name) is 0.
constexpr const char* cNoByteFile = "nobyte.png";
const std::string cTooLarge = "Http Error 413 - Request too large";

// A POST of ABody to ATarget: its length announced (Content-Length) and the head alone sent,
// since the length alone is refused and a body the server leaves unread could cut its answer
// short; or chunked (64 KiB chunks), the whole body sent.
std::string Post(int APort, const std::string& ATarget, const std::string& AType, const std::string& ABody,
                 bool AChunked) {
  std::string request = "POST " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(APort) +
                        "\r\nContent-Type: " + AType + "\r\nConnection: close\r\n";
  if (!AChunked) return request + "Content-Length: " + std::to_string(ABody.size()) + "\r\n\r\n";
  request += "Transfer-Encoding: chunked\r\n\r\n";
  constexpr size_t cChunk = 65536;
  for (size_t at = 0; at < ABody.size(); at += cChunk) {
    const size_t n = std::min(cChunk, ABody.size() - at);
    request += Format("%x", static_cast<unsigned long long>(n)) + "\r\n";
    request.append(ABody, at, n);
    request += "\r\n";
  }
  return request + "0\r\n\r\n";
}

class BodyBoundsApacheTest : public test_support::TFreshServerTest {
 protected:
  BodyBoundsApacheTest() : TFreshServerTest(false) {}

  void SetUp() override {
    TFreshServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Server().ExtraArguments.insert(Server().ExtraArguments.end(), {"--body-timeout", "3600"});
    const std::string bound = std::to_string(cSmallBound);
    Server().AddToApplicationIni("PostLimits", "UploadImage=" + bound + "\nReleaseItemRevision=" + bound +
                                                   "\nExecuteScript=" + bound + "\nExecuteScriptAsync=" + bound +
                                                   "\nupl=" + bound + "\nGetItemByParam=" + bound +
                                                   "\nGetItemByParam2=" + bound + "\nCheckRevision=" + bound +
                                                   "\nform=" + bound + "\nrep=" + bound + "\n" + cNoByteFile + "=0\n");
    ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
    std::unique_ptr<TJSONObject> folder = test_support::Answer(Server().Json(
        "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"Bounds\",\"FolderTypeGUID\":\"" +
                              std::string(test_support::shipped::cGenericFolderType) + "\"}]}"));
    ASSERT_TRUE(test_support::Succeeded(*folder)) << JSON::Stringify(*folder);
    FFolder = test_support::FirstGUID(*folder);
  }

  // A folder record under the test's folder.
  std::string FolderRecord(const std::string& AHRID) const {
    return "<ZEN_Folder><HRID>" + AHRID + "</HRID><FolderTypeGUID>" + test_support::shipped::cGenericFolderType +
           "</FolderTypeGUID><ParentFolderGUID>" + FFolder + "</ParentFolderGUID></ZEN_Folder>";
  }
  // How many folders are named AHRID.
  int Folders(const std::string& AHRID) const {
    std::unique_ptr<TJSONObject> read =
        test_support::Answer(Server().Json("GetZEN_Folders", "{\"Filter\":\"HRID = '" + AHRID + "'\"}"));
    return test_support::Records(*read).Count();
  }
  // The regular files of the file store.
  size_t StoredFiles() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Server().Data + "/Data/Files", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) ++n;
    return n;
  }

  std::string FFolder;
  test_support::TempDir FDir{"quarn-bounds-apache-"};
};

TEST_F(BodyBoundsApacheTest, EveryRouteAnswersABodyPastItsBoundInItsOwnFormAndKeepsNothing) {
  const size_t webMethodBody = static_cast<size_t>(cWebMethodPostLimit) + 1;
  // Calls that would each add a folder of their own name, made just past their bound.
  const auto soap = [&](const std::string& AHRID) {
    std::string envelope = "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://schemas."
                           "xmlsoap.org/soap/envelope/\"><soap:Body><AddZEN_Folders><Records>" +
                           FolderRecord(AHRID) + "</Records></AddZEN_Folders></soap:Body></soap:Envelope>";
    return envelope + std::string(webMethodBody - envelope.size(), ' ');
  };
  const auto json = [&](const std::string& AHRID) {
    const std::string call = "{\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderTypeGUID\":\"" +
                             test_support::shipped::cGenericFolderType + "\",\"ParentFolderGUID\":\"" + FFolder +
                             "\"}]}";
    return std::string(webMethodBody - call.size(), ' ') + call;
  };
  const auto script = [&](const std::string& AHRID) {
    return test_support::ClientZip(
        FDir, {{"ExecuteScript.xml",
                "<?xml version=\"1.0\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle><AtomicGroups><Group>"
                "<HRID>g</HRID><Commands><Command><Operation>AddZEN_Folders</Operation><Records>" +
                    FolderRecord(AHRID) + "</Records></Command></Commands></Group></AtomicGroups></ExecuteScript>\n"},
               {"pad.bin", test_support::PatternBytes(cSmallBound, 7)}});
  };
  const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + test_support::PatternBytes(cSmallBound, 7);
  const std::string release = test_support::ClientZip(
      FDir, {{"Release.xml", "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>"
                             "0B0D0000-0000-4000-8000-00000000B0B0</ItemRevisionGUID><SessionHandle>local"
                             "</SessionHandle></ReleaseInfo></ReleaseItemRevision>\n"},
             {"Files/A/part.dat", test_support::PatternBytes(cSmallBound, 7)}});
  const std::string boundary = "----bounds-boundary-3Tz";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"PVX$UPLOADCONTENT\"; filename=\"a.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           test_support::PatternBytes(cSmallBound, 7) + "\r\n--" + boundary + "--\r\n";
  const auto urlencoded = [](const std::string& AHRID) {
    return "HRID=" + AHRID + "&pad=" + std::string(static_cast<size_t>(cSmallBound), 'p');
  };
  const std::string fault = "<SOAP-ENV:FaultString>" + cTooLarge + "</SOAP-ENV:FaultString>";
  const std::string jsonError = "{\"__jsonerror__\":\"" + cTooLarge + "\", \"__errorcode__\":\"413\"}";

  struct TRoute {
    std::string Name, Target, Type;
    int64_t Bound;
    std::function<std::string(const std::string& AHRID)> Body;
    int Status;
    std::string Form;  // the answer's body is this, or (with Holds) holds it
    bool Holds;
    bool Counted;      // its chunked body is refused as it is counted (else only its announced length)
  };
  const std::vector<TRoute> routes = {
      {"SOAP", "/quarn/?cls=soap", "text/xml", cWebMethodPostLimit, soap, 413, fault, true, true},
      // (A chunked body to the proxy is refused for its target, not allowed here, before it is read.)
      {"SOAP through the proxy", "/quarn/?cls=spxy&ServiceURL=http://127.0.0.1:1/x", "text/xml", 1048576,
       [&](const std::string&) { return std::string(1048576, ' '); }, 413, fault, true, false},
      {"JSON", "/quarn/?cls=json&jsonmethod=AddZEN_Folders", "application/json", cWebMethodPostLimit, json, 413,
       jsonError, true, true},
      {"JSON through the proxy", "/quarn/?cls=jpxy&ServiceURL=http://127.0.0.1:1/x", "application/json", 1048576,
       [&](const std::string&) { return std::string(1048576, ' '); }, 413, jsonError, true, false},
      {"UploadImage", "/quarn/UploadImage?sessionhandle=local&key=bound.png", "application/octet-stream",
       cSmallBound, [&](const std::string&) { return image; }, 200, cTooLarge, false, true},
      {"ReleaseItemRevision", "/quarn/ReleaseItemRevision?sessionhandle=local", "application/zip", cSmallBound,
       [&](const std::string&) { return release; }, 200, "Release of item revision failed.\n" + cTooLarge, false,
       true},
      {"ExecuteScript", "/quarn/ExecuteScript", "application/zip", cSmallBound, script, 200,
       "<Message>" + cTooLarge + "</Message>", true, true},
      {"ExecuteScriptAsync", "/quarn/ExecuteScriptAsync?SessionID=local", "application/zip", cSmallBound, script, 200,
       "<Message>" + cTooLarge + "</Message>", true, true},
      {"DownloadRevision", "/quarn/DownloadRevision?SessionID=local&RevisionGUID=x", "text/plain", 1048576,
       [&](const std::string&) { return std::string(1048576, ' '); }, 413, cTooLarge + "\r\n", false, true},
      {"the form upload", "/quarn/?cls=upl&cbf=uploaded&upid=u1", "multipart/form-data; boundary=" + boundary, cSmallBound,
       [&](const std::string&) { return form; }, 200,
       "window.top.window.uploaded(\"u1\",false,\"" + cTooLarge + "\");", true, true},
      // The lookup and the statistics read no body: a chunked one is read through its bound
      // before they run, and refused there as an announced length is.
      {"GetItemByParam", "/quarn/GetItemByParam?ParamName=a&ParamValue=b&FunctionName=cb&SessionID=local",
       "application/x-www-form-urlencoded", cSmallBound, urlencoded, 413, cTooLarge, false, true},
      {"GetItemByParam2", "/quarn/GetItemByParam2?ParamName=a&ParamValue=b&FunctionName=cb&SessionID=local",
       "application/x-www-form-urlencoded", cSmallBound, urlencoded, 413, cTooLarge, false, true},
      // (Its resource name is the file's: the default bound holds.)
      {"a local-storage download", "/quarn/Images/a.png?server=fs", "text/plain", 1048576,
       [&](const std::string&) { return std::string(1048576, ' '); }, 413, cTooLarge, false, true},
      {"CheckRevision", "/quarn/CheckRevision", "application/x-www-form-urlencoded", cSmallBound, urlencoded, 413,
       cTooLarge + "\r\n", false, true},
      // (A form or report that the catalog lacks never reads its body.)
      {"a form post", "/quarn/Orders?cls=form", "application/x-www-form-urlencoded", cSmallBound, urlencoded, 413,
       "####\r" + cTooLarge, true, true},
      {"a report post", "/quarn/Orders?cls=rep", "application/x-www-form-urlencoded", cSmallBound, urlencoded, 413,
       "####\r" + cTooLarge, true, true},
      // Pages of the default error form: the boot page, the debug console (the default bound).
      {"the boot page", "/quarn/", "text/plain", 1048576, [&](const std::string&) { return std::string(1048576, ' '); },
       413, "<b> Description: </b>" + cTooLarge, true, true},
      {"the debug console", "/quarn/?cls=dbg", "text/plain", 1048576,
       [&](const std::string&) { return std::string(1048576, ' '); }, 413, "<b> Description: </b>" + cTooLarge, true,
       true},
  };
  int n = 0;
  for (const TRoute& route : routes) {
    for (const bool chunked : {false, true}) {
      if (chunked && !route.Counted) continue;
      const std::string hrid = "Bound" + std::to_string(++n);
      SCOPED_TRACE(route.Name + (chunked ? ", chunked" : ", announced"));
      const std::string body = route.Body(hrid);
      ASSERT_GE(body.size(), static_cast<size_t>(route.Bound));
      const THttpAnswer answer = SendLoopback(Server().Port, Post(Server().Port, route.Target, route.Type, body, chunked));
      EXPECT_EQ(answer.Status, route.Status) << answer.Head << "\n" << answer.Body.substr(0, 900);
      if (route.Holds)
        EXPECT_NE(answer.Body.find(route.Form), std::string::npos) << answer.Body.substr(0, 900);
      else
        EXPECT_EQ(answer.Body, route.Form) << answer.Body.substr(0, 900);
      EXPECT_EQ(Folders(hrid), 0);
    }
  }
  EXPECT_EQ(StoredFiles(), 0u);
}

// A chunked body within its bound, read before a route that reads no body runs, leaves that
// route's answer as it is without a body.
TEST_F(BodyBoundsApacheTest, AChunkedBodyWithinItsBoundLeavesTheAnswerOfARouteThatReadsNone) {
  const std::string body = "HRID=Within&pad=" + std::string(static_cast<size_t>(cSmallBound) / 2, 'p');
  for (const std::string target :
       {"/quarn/GetItemByParam?ParamName=a&ParamValue=b&FunctionName=cb&SessionID=local",
        "/quarn/GetItemByParam2?ParamName=a&ParamValue=b&FunctionName=cb&SessionID=local", "/quarn/CheckRevision"}) {
    SCOPED_TRACE(target);
    const THttpAnswer bare =
        SendLoopback(Server().Port, Post(Server().Port, target, "application/x-www-form-urlencoded", "", false));
    const THttpAnswer chunked =
        SendLoopback(Server().Port, Post(Server().Port, target, "application/x-www-form-urlencoded", body, true));
    ASSERT_NE(bare.Status, 0) << bare.Head;
    EXPECT_NE(bare.Status, 413);
    EXPECT_EQ(chunked.Status, bare.Status) << chunked.Head << "\n" << chunked.Body.substr(0, 900);
    EXPECT_EQ(chunked.Body, bare.Body);
  }
}

// A body of another method than POST is held to the same bound: the debug console, which reads
// whatever body comes, never reads one past it.
TEST_F(BodyBoundsApacheTest, ABodyOfAnotherMethodIsHeldToTheSameBound) {
  const std::string past(1048576, ' ');
  for (const std::string method : {"GET", "PUT", "DELETE"}) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(method + (chunked ? ", chunked" : ", announced"));
      std::string request = Post(Server().Port, "/quarn/?cls=dbg", "text/plain", past, chunked);
      request.replace(0, 4, method);
      const THttpAnswer answer = SendLoopback(Server().Port, request);
      EXPECT_EQ(answer.Status, 413) << answer.Head;
      EXPECT_NE(answer.Body.find(cTooLarge), std::string::npos) << answer.Body.substr(0, 900);
    }
  }
  // Without a body nothing changes.
  const THttpAnswer plain = Server().Get("/quarn/GetItemByParam?ParamName=a&ParamValue=b&FunctionName=cb&SessionID=local");
  EXPECT_EQ(plain.Status, 200) << plain.Head;
}

// A chunked body cut short is the sender's fault, told as such (400) by a route that reads no
// body as by one that does; a JSON call in its own error object, a script (a zip or a
// multipart body) in its result document, without running or registering anything.
TEST_F(BodyBoundsApacheTest, AChunkedBodyCutShortIsTheSendersFault) {
  const std::string cut = "The request body ended after 5 bytes, before its end.";
  const struct {
    std::string Target;
    int Status;
    std::string Form;  // the answer's body holds this
    std::string Type = "text/plain";
    std::string Bytes = "HRID=";  // the 5 bytes that come of the 10 announced
  } routes[] = {
      {"/quarn/GetItemByParam?ParamName=a&ParamValue=b&FunctionName=cb&SessionID=local", 400, cut},
      {"/quarn/CheckRevision", 400, cut},
      {"/quarn/DownloadRevision?SessionID=local&RevisionGUID=x", 400, cut},
      {"/quarn/", 400, "<b> Description: </b>" + cut},
      {"/quarn/Orders?cls=rep", 400, "####\r" + cut},
      {"/quarn/?cls=json&jsonmethod=GetZEN_Folders", 200, "{\"__jsonerror__\":\"" + cut + "\", \"__errorcode__\":\"400\"}"},
      // A script answers its result document (HTTP 200) whatever became of it: nothing ran,
      // and a background script registered no task.
      {"/quarn/ExecuteScript", 200, "<Message>" + cut + "</Message>\r\n    <Success>false</Success>"},
      {"/quarn/ExecuteScriptAsync?SessionID=local", 200,
       "<Message>" + cut + "</Message>\r\n    <Success>false</Success>\r\n    <AtomicGroups />\r\n    <TaskGUID />"},
      {"/quarn/ExecuteScript", 200, "<Message>" + cut + "</Message>\r\n    <Success>false</Success>",
       "multipart/form-data; boundary=----cut-boundary"},
      {"/quarn/ExecuteScriptAsync?SessionID=local", 200,
       "<Message>" + cut + "</Message>\r\n    <Success>false</Success>\r\n    <AtomicGroups />\r\n    <TaskGUID />",
       "multipart/form-data; boundary=----cut-boundary"},
      // The uploads answer their plain text with the reason, and store nothing.
      {"/quarn/UploadImage?sessionhandle=local&key=cut.png", 200, cut, "application/octet-stream"},
      {"/quarn/ReleaseItemRevision?sessionhandle=local", 200, "Release of item revision failed.\n" + cut,
       "application/zip", std::string("PK\x03\x04x", 5)},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.Target + " as " + route.Type);
    const std::string request = "POST " + route.Target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(Server().Port) + "\r\nContent-Type: " + route.Type +
                                "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "a\r\n" + route.Bytes;
    const THttpAnswer answer = SendLoopback(Server().Port, request, test_support::cLoopbackReceiveSeconds, {}, true);
    EXPECT_EQ(answer.Status, route.Status) << answer.Head << "\n" << answer.Body.substr(0, 900);
    EXPECT_NE(answer.Body.find(route.Form), std::string::npos) << answer.Body.substr(0, 900);
  }
  EXPECT_EQ(StoredFiles(), 0u);
}

// The head of a chunked POST to ATarget with AFraming after it; the sending side stays open.
std::string ChunkedHead(int APort, const std::string& ATarget, const std::string& AType, const std::string& AFraming) {
  return "POST " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(APort) + "\r\nContent-Type: " + AType +
         "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + AFraming;
}

// A chunked body sent to a route, and how the route answers it.
struct TChunkedCase {
  std::string Name, Target, Type, Framing;
  int Status;
  std::string Form;  // the answer's body holds this
};

// Sends each case on a connection of its own: it is answered with its status and in its
// route's form, never with the web server's own error page.
void ExpectEachAnsweredInItsForm(int APort, const std::vector<TChunkedCase>& ACases) {
  for (const TChunkedCase& route : ACases) {
    SCOPED_TRACE(route.Name);
    const THttpAnswer answer = SendLoopback(APort, ChunkedHead(APort, route.Target, route.Type, route.Framing));
    EXPECT_EQ(answer.Status, route.Status) << answer.Head << "\n" << answer.Body.substr(0, 900);
    EXPECT_NE(answer.Body.find(route.Form), std::string::npos) << answer.Body.substr(0, 900);
    EXPECT_EQ(answer.Body.find("<address>Apache"), std::string::npos) << answer.Body.substr(0, 900);
  }
}

// A chunk whose size takes the body to its bound is refused at its size line, in the route's
// own form, though none of its bytes come: the answer cannot come from the body deadline
// (an hour), nor from a count of bytes.
TEST_F(BodyBoundsApacheTest, AChunkSizePastTheBoundIsRefusedAtItsLineInTheRoutesOwnForm) {
  const size_t logged = Server().AppLogs().size();
  const std::string webMethods = Format("%x", static_cast<unsigned long long>(cWebMethodPostLimit));
  const std::string small = Format("%x", static_cast<unsigned long long>(cSmallBound));
  const std::string half = Format("%x", static_cast<unsigned long long>(cSmallBound / 2));
  const std::string fault = "<SOAP-ENV:FaultString>" + cTooLarge + "</SOAP-ENV:FaultString>";
  const std::string jsonError = "{\"__jsonerror__\":\"" + cTooLarge + "\", \"__errorcode__\":\"413\"}";
  const std::vector<TChunkedCase> routes = {
      {"SOAP", "/quarn/?cls=soap", "text/xml", webMethods + "\r\n<soap", 413, fault},
      {"JSON", "/quarn/?cls=json&jsonmethod=AddZEN_Folders", "application/json", webMethods + "\r\n{", 413, jsonError},
      // A size past what 64 bits hold, and one with an extension.
      {"JSON, a size of 80 bits", "/quarn/?cls=json&jsonmethod=AddZEN_Folders", "application/json",
       "ffffffffffffffffffff\r\n", 413, jsonError},
      {"JSON, with an extension", "/quarn/?cls=json&jsonmethod=AddZEN_Folders", "application/json",
       webMethods + ";name=value\r\n", 413, jsonError},
      {"UploadImage", "/quarn/UploadImage?sessionhandle=local&key=sized.png", "application/octet-stream",
       small + "\r\n\x89PNG", 200, cTooLarge},
      // Two chunks that come whole and a third whose size takes them to the bound.
      {"UploadImage, the third chunk", "/quarn/UploadImage?sessionhandle=local&key=sized.png",
       "application/octet-stream",
       "4\r\n\x89PNG\r\n" + half + "\r\n" + std::string(cSmallBound / 2, 'p') + "\r\n" + half + "\r\n", 200,
       cTooLarge},
      {"ReleaseItemRevision", "/quarn/ReleaseItemRevision?sessionhandle=local", "application/zip",
       small + "\r\nPK\x03\x04", 200, "Release of item revision failed.\n" + cTooLarge},
      {"ExecuteScript", "/quarn/ExecuteScript", "application/zip", small + "\r\n", 200,
       "<Message>" + cTooLarge + "</Message>"},
      // Read before a route that reads no body runs.
      {"GetItemByParam", "/quarn/GetItemByParam?ParamName=a&ParamValue=b&FunctionName=cb&SessionID=local",
       "application/x-www-form-urlencoded", small + "\r\nHRID=", 413, cTooLarge},
      {"the boot page", "/quarn/", "text/plain", "100000\r\n", 413, "<b> Description: </b>" + cTooLarge},
  };
  ExpectEachAnsweredInItsForm(Server().Port, routes);
  EXPECT_EQ(StoredFiles(), 0u);
  const std::string logs = Server().AppLogs();
  EXPECT_EQ(logs.find(" ERROR ", logged), std::string::npos) << logs.substr(logged);
  // A body whose sizes stay within the bound is read as before.
  const std::string within = "HRID=Within&pad=" + std::string(static_cast<size_t>(cSmallBound) / 2, 'p');
  const std::string target = "/quarn/GetItemByParam?ParamName=a&ParamValue=b&FunctionName=cb&SessionID=local";
  const THttpAnswer bare =
      SendLoopback(Server().Port, Post(Server().Port, target, "application/x-www-form-urlencoded", "", false));
  const THttpAnswer chunked =
      SendLoopback(Server().Port, Post(Server().Port, target, "application/x-www-form-urlencoded", within, true));
  EXPECT_EQ(chunked.Status, bare.Status) << chunked.Head;
  EXPECT_EQ(chunked.Body, bare.Body);
}

// A chunked framing the web server refuses is answered in the route's own form, never with the
// web server's own error page: a malformed size line or chunk end as a body cut short (400),
// a size line past the web server's line limit (its extension of 9000 bytes) as past the bound
// (413). An extension within the limit is read as none.
TEST_F(BodyBoundsApacheTest, AChunkedFramingTheWebServerRefusesIsAnsweredInTheRoutesOwnForm) {
  const auto cut = [](int AReceived) {
    return "The request body ended after " + std::to_string(AReceived) + " bytes, before its end.";
  };
  const std::string json = "/quarn/?cls=json&jsonmethod=GetZEN_Folders";
  const auto jsonError = [](const std::string& AMessage, int AStatus) {
    return "{\"__jsonerror__\":\"" + AMessage + "\", \"__errorcode__\":\"" + std::to_string(AStatus) + "\"}";
  };
  const std::string longExtension = "2;" + std::string(9000, 'x') + "\r\n{}\r\n0\r\n\r\n";
  const std::vector<TChunkedCase> routes = {
      {"JSON, a size that is none", json, "application/json", "zz\r\n{}\r\n0\r\n\r\n", 200, jsonError(cut(0), 400)},
      {"JSON, a chunk longer than its size", json, "application/json", "5\r\nHRID=XX\r\n0\r\n\r\n", 200,
       jsonError(cut(5), 400)},
      {"JSON, an extension past the line limit", json, "application/json", longExtension, 413,
       jsonError(cTooLarge, 413)},
      {"the boot page, a size that is none", "/quarn/", "text/plain", "zz\r\n", 400,
       "<b> Description: </b>" + cut(0)},
      {"the boot page, an extension past the line limit", "/quarn/", "text/plain", longExtension, 413,
       "<b> Description: </b>" + cTooLarge},
      {"ExecuteScript, a size that is none", "/quarn/ExecuteScript", "application/zip", "zz\r\n", 200,
       "<Message>" + cut(0) + "</Message>"},
      {"UploadImage, a chunk longer than its size", "/quarn/UploadImage?sessionhandle=local&key=framed.png",
       "application/octet-stream", "4\r\n\x89PNGXX\r\n", 200, cut(4)},
      {"GetItemByParam, an extension past the line limit",
       "/quarn/GetItemByParam?ParamName=a&ParamValue=b&FunctionName=cb&SessionID=local",
       "application/x-www-form-urlencoded", longExtension, 413, cTooLarge},
  };
  ExpectEachAnsweredInItsForm(Server().Port, routes);
  EXPECT_EQ(StoredFiles(), 0u);
  const THttpAnswer within = SendLoopback(
      Server().Port, ChunkedHead(Server().Port, json, "application/json",
                                 "2;" + std::string(8000, 'x') + "\r\n{}\r\n0\r\n\r\n"));
  EXPECT_EQ(within.Status, 200) << within.Head;
  EXPECT_NE(within.Body.find("\"Success\":1"), std::string::npos) << within.Body.substr(0, 900);
}

// A chunked body whose chunks come whole but whose trailer the web server refuses (a line without
// a colon) is a body that ended before its end, answered as any other: in the route's own form
// and with the route's own status (200 for a web method, an upload, a release, a script and the
// form upload; 400 for the lookup), never with the status the web server set while it read the
// trailer. Nothing is kept.
TEST_F(BodyBoundsApacheTest, ARefusedTrailerIsABodyCutShortAnsweredWithTheRoutesOwnStatus) {
  const size_t logged = Server().AppLogs().size();
  const std::string cut = "The request body ended after 2 bytes, before its end.";
  const std::string framing = "2\r\nab\r\n0\r\nbad trailer\r\n\r\n";
  ExpectEachAnsweredInItsForm(
      Server().Port,
      {{"JSON", "/quarn/?cls=json&jsonmethod=GetZEN_Folders", "application/json", framing, 200,
        "{\"__jsonerror__\":\"" + cut + "\", \"__errorcode__\":\"400\"}"},
       {"SOAP", "/quarn/?cls=soap", "text/xml", framing, 200, cut},
       {"UploadImage", "/quarn/UploadImage?sessionhandle=local&key=trailer.png", "application/octet-stream", framing,
        200, cut},
       {"ReleaseItemRevision", "/quarn/ReleaseItemRevision?sessionhandle=local", "application/zip", framing, 200,
        "Release of item revision failed.\n" + cut},
       {"ExecuteScript", "/quarn/ExecuteScript", "application/zip", framing, 200, "<Message>" + cut + "</Message>"},
       {"the form upload", "/quarn/?cls=upl&cbf=uploaded&upid=u1", "multipart/form-data; boundary=xx", framing, 200,
        "window.top.window.uploaded(\"u1\",false,\"" + cut + "\");"},
       {"GetItemByParam", "/quarn/GetItemByParam?ParamName=a&ParamValue=b&FunctionName=cb&SessionID=local",
        "application/x-www-form-urlencoded", framing, 400, cut}});
  EXPECT_EQ(StoredFiles(), 0u);
  // The sender's fault, on every route: no error in the server's log.
  const std::string logs = Server().AppLogs();
  EXPECT_EQ(logs.find(" ERROR ", logged), std::string::npos) << logs.substr(logged);
}

// A bound of 0 refuses every body, however it comes: an empty chunked body as an announced empty
// one (a body of exactly the bound's size is refused), before the route runs; a request that
// announces no body is not refused.
TEST_F(BodyBoundsApacheTest, ABoundOfNoByteRefusesAnEmptyChunkedBodyAsAnAnnouncedOne) {
  const std::string target = std::string("/quarn/Images/") + cNoByteFile + "?server=fs";
  const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Server().Port) +
                           "\r\nContent-Type: text/plain\r\nConnection: close\r\n";
  const struct {
    const char* Name;
    std::string Framing;
    bool Refused;
  } cases[] = {
      {"announced empty", "Content-Length: 0\r\n\r\n", true},
      {"chunked empty", "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
      {"chunked with bytes", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
      {"none announced", "\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const THttpAnswer answer = SendLoopback(Server().Port, head + c.Framing);
    ASSERT_NE(answer.Status, 0) << answer.Head;
    EXPECT_EQ(answer.Status == 413, c.Refused) << answer.Head << "\n" << answer.Body.substr(0, 900);
    EXPECT_EQ(answer.Body == cTooLarge, c.Refused) << answer.Body.substr(0, 900);
  }
}

// TRACE is refused (405, the web server's page) at once, its body never read: the body never
// comes whole, and the body deadline is an hour. The connection ends with the answer.
TEST_F(BodyBoundsApacheTest, TraceWithABodyIsRefusedWithoutReadingTheBody) {
  for (const std::string framing :
       {"Content-Length: 100\r\n\r\nq7", "Transfer-Encoding: chunked\r\n\r\n5\r\nq7"}) {
    SCOPED_TRACE(framing);
    const THttpAnswer answer = SendLoopback(
        Server().Port, "TRACE /quarn/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Server().Port) + "\r\n" + framing);
    EXPECT_EQ(answer.Status, 405) << answer.Head;
    EXPECT_EQ(answer.Header("Connection"), "close") << answer.Head;
    EXPECT_EQ(answer.Body.find("q7"), std::string::npos) << answer.Body;
  }
  // Without a body the connection is kept: a second request on it is answered.
  const std::string trace = "TRACE /quarn/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Server().Port) + "\r\n\r\n";
  const THttpAnswer two = SendLoopback(Server().Port, trace + trace.substr(0, trace.size() - 2) +
                                                          "Connection: close\r\n\r\n");
  EXPECT_EQ(two.Status, 405) << two.Head;
  EXPECT_NE(two.Body.find("HTTP/1.1 405"), std::string::npos) << two.Body;
}

// Transfer codings that end in chunked but hold another ("gzip, chunked") are answered 501 in the
// route's own form (a web method, an upload, a release and a script with their status as for a
// body cut short), the body unread and the connection closed; nothing runs and nothing is kept.
// Codings that do not end in chunked are the web server's own refusal (400), as before.
TEST_F(BodyBoundsApacheTest, TransferCodingsOtherThanChunkedAloneAreAnswered501InTheRoutesForm) {
  const size_t logged = Server().AppLogs().size();
  const std::string unsupported =
      "The transfer coding of the request body is not supported: send it chunked alone, or with its length.";
  // A call that would add a folder, sent as the body's one chunk; the last chunk never comes.
  const std::string call = "{\"Records\":[{\"HRID\":\"Coded\",\"FolderTypeGUID\":\"" +
                           std::string(test_support::shipped::cGenericFolderType) + "\",\"ParentFolderGUID\":\"" +
                           FFolder + "\"}]}";
  const std::string chunk = Format("%x", static_cast<unsigned long long>(call.size())) + "\r\n" + call + "\r\n";
  const struct {
    std::string Name, Target, Type, Coding;
    int Status;
    std::string Form;  // the answer's body holds this
  } routes[] = {
      {"JSON", "/quarn/?cls=json&jsonmethod=AddZEN_Folders", "application/json", "gzip, chunked", 501,
       "{\"__jsonerror__\":\"" + unsupported + "\", \"__errorcode__\":\"501\"}"},
      {"JSON, chunked twice", "/quarn/?cls=json&jsonmethod=AddZEN_Folders", "application/json", "chunked, chunked", 501,
       "{\"__jsonerror__\":\"" + unsupported + "\", \"__errorcode__\":\"501\"}"},
      {"SOAP", "/quarn/?cls=soap", "text/xml", "gzip, chunked", 501, unsupported + "</SOAP-ENV:FaultDetail>"},
      {"the boot page", "/quarn/", "text/plain", "deflate, chunked", 501, "<b> Description: </b>" + unsupported},
      {"UploadImage", "/quarn/UploadImage?sessionhandle=local&key=coded.png", "application/octet-stream",
       "gzip, chunked", 200, unsupported},
      {"ReleaseItemRevision", "/quarn/ReleaseItemRevision?sessionhandle=local", "application/zip", "gzip, chunked",
       200, "Release of item revision failed.\n" + unsupported},
      {"ExecuteScript", "/quarn/ExecuteScript", "application/zip", "gzip, chunked", 200,
       "<Message>" + unsupported + "</Message>"},
      {"GetItemByParam", "/quarn/GetItemByParam?ParamName=a&ParamValue=b&FunctionName=cb&SessionID=local",
       "application/x-www-form-urlencoded", "gzip, chunked", 501, unsupported},
      {"a report post", "/quarn/Orders?cls=rep", "text/plain", "gzip, chunked", 501, "####\r" + unsupported},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.Name);
    // Kept alive unless the server ends it.
    const std::string request = "POST " + route.Target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(Server().Port) + "\r\nContent-Type: " + route.Type +
                                "\r\nTransfer-Encoding: " + route.Coding + "\r\n\r\n" + chunk;
    const THttpAnswer answer = SendLoopback(Server().Port, request);
    EXPECT_EQ(answer.Status, route.Status) << answer.Head << "\n" << answer.Body.substr(0, 900);
    EXPECT_NE(answer.Body.find(route.Form), std::string::npos) << answer.Body.substr(0, 900);
    EXPECT_EQ(answer.Header("Connection"), "close") << answer.Head;
  }
  EXPECT_EQ(Folders("Coded"), 0);
  EXPECT_EQ(StoredFiles(), 0u);
  const std::string logs = Server().AppLogs();
  EXPECT_EQ(logs.find(" ERROR ", logged), std::string::npos) << logs.substr(logged);
  const THttpAnswer gzip =
      SendLoopback(Server().Port, "POST /quarn/?cls=json&jsonmethod=GetZEN_Folders HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(Server().Port) +
                                      "\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip\r\n\r\n" + chunk);
  EXPECT_EQ(gzip.Status, 400) << gzip.Head;
  EXPECT_EQ(gzip.Header("Connection"), "close") << gzip.Head;
}

}  // namespace

}  // namespace quarn
