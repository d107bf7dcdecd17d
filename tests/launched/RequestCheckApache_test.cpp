// Pages of other sites against a server on the user's own machine: the stand-alone launcher,
// a real Apache and mod_quarn, access control "None" on loopback. Every kind of request that
// changes state (a JSON and a SOAP add, a script as a zip sent as "text/plain" and as a
// multipart upload, the release upload, the image upload, a form post) is sent as a page of
// another origin, as a cross-site fetch and as a page whose own name points at 127.0.0.1
// (DNS rebinding) would send it: each is refused and changes nothing, while the same request
// from a program on this machine, or from the server's own pages, does its work. Every answer
// says "X-Content-Type-Options: nosniff".
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/pvx_json.h"
#include "tests/support/ClientZip.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"
#include "tests/support/ShippedObjects.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::Answer;
using test_support::ClientZip;
using test_support::Field;
using test_support::Records;
using test_support::RunCommand;
using test_support::ShellQuoted;
using test_support::Succeeded;
using test_support::TempDir;
using test_support::THttpAnswer;
using test_support::WriteFile;
using THeaders = std::vector<std::pair<std::string, std::string>>;

using namespace test_support::shipped;

// The tests look for these texts as substrings of a refusal's body, so a reworded server message
// fails them even when the status is still right. Keep both sides in step.
const std::string cForeignHost = "This server does not answer requests for that host.";
const std::string cForeignPage = "Pages of another origin cannot send this request.";
const std::string cForeignPageWebMethod = "Web methods are not called from pages of another origin.";

// One request to 127.0.0.1:APort with exactly the given headers (and Content-Length,
// "Connection: close"); the answer read to its end.
THttpAnswer Send(int APort, const std::string& AMethod, const std::string& ATarget, const THeaders& AHeaders,
                 const std::string& ABody) {
  // No Host header is added here, so the caller has to pass one. That is what lets a test name a
  // foreign host while the connection itself still goes to loopback.
  std::string request = AMethod + " " + ATarget + " HTTP/1.1\r\n";
  for (const auto& [name, value] : AHeaders) request += name + ": " + value + "\r\n";
  // The length is the body's byte count, so a zip with zero bytes in it is announced in full, and
  // an empty body gives "Content-Length: 0". "Connection: close" makes the end of the connection
  // mark the end of the answer.
  request += "Content-Length: " + std::to_string(ABody.size()) + "\r\nConnection: close\r\n\r\n" + ABody;
  return test_support::SendLoopback(APort, request);
}

// One request that changes state when it is accepted.
struct TStateChange {
  // The kinds below fill this struct by position, so the order of its members is part of its use.
  std::string Method = "POST";
  std::string Target;
  std::string ContentType;
  std::string Body;
  // Whether the change it asks for is there; empty: it changes nothing that can be seen (a
  // form post), only its answer tells.
  std::function<bool()> Done;
};

// A kind of request that changes state: its name, whether it is a web method (which answers
// refusals in its own form) and the request for a change of its own (`ATag` names it).
struct TPostKind {
  std::string Name;
  bool WebMethod;
  // Making a request can itself call the server: the release upload first adds an item. It is
  // therefore called once for each request sent, with a tag not used before.
  std::function<TStateChange(const std::string& ATag)> Make;
};

// Who sends: the headers besides Content-Type, and whether the server refuses them.
struct TSender {
  std::string Name;
  std::function<THeaders(int APort)> Headers;
  bool Refused;
  // Chooses the expected text and is read only when Refused is set. A foreign host name outranks a
  // foreign page, so a sender that is both expects the host message.
  bool ForeignHost;
};

// The tests share one parent folder and do not clean up after themselves. Their objects are kept
// apart by tags instead, with the prefix "RC" in one test and "RM" in another, so a new test that
// adds objects needs a prefix of its own.
class RequestCheckApacheTest : public test_support::TLaunchedServerTest {
 protected:
  void RequireParts() override {
    std::string probe;
    // Exit status 0 means that python3 runs and can import zipfile. Otherwise the text in probe
    // goes with the unmet requirement.
    QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import zipfile'", probe) == 0) << probe;
  }

  void SetUp() override {
    test_support::TLaunchedServerTest::SetUp();
    // A skip or a fatal failure in the base SetUp leaves only that function, so it has to be asked
    // for here before a request goes out.
    if (IsSkipped() || HasFatalFailure()) return;
    // Only the first test to run creates the folder, whichever that is under a test filter. Later
    // tests find the GUID already set, which relies on the server's data outliving a single test.
    if (FParent.empty()) {
      std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
          "AddZEN_Folders", std::string("{\"Records\":[{\"HRID\":\"Guarded\",\"FolderTypeGUID\":\"") +
                                cGenericFolderType + "\"}]}"));
      ASSERT_TRUE(Succeeded(*folder)) << JSON::Stringify(*folder);
      FParent = test_support::FirstGUID(*folder);
      std::unique_ptr<TJSONObject> states = Answer(Server().Json("GetZEN_LifeCycleStates", "{}"));
      // The state's GUID is looked up by its name. If no state is called "Released", FReleased
      // stays empty and the assertion below stops the test.
      for (int i = 0; i < Records(*states).Count(); ++i)
        if (Field(Records(*states), i, "HRID") == "Released") FReleased = Field(Records(*states), i, "GUID");
    }
    // With an empty parent the filter in FolderExists would search under no folder and could
    // report "not there" for each refused request, so the refusal checks could pass without
    // proving anything.
    ASSERT_FALSE(FParent.empty());
    // RevisionState returns an empty string for a revision it cannot find. Compared with an empty
    // FReleased, that would look like a finished release.
    ASSERT_FALSE(FReleased.empty());
  }

  int Port() const { return Server().Port; }

  // Whether the folder of that HRID is under the guarded folder.
  static bool FolderExists(const std::string& AHRID) {
    // The question goes through the launched server's own client call and not through Send, so the
    // sender headers under test play no part in it. The HRID is put into the filter unescaped,
    // which suits tags made of letters, digits and hyphens.
    std::unique_ptr<TJSONObject> got = Answer(Server().Json(
        "GetZEN_Folders", "{\"Filter\":\"ParentFolderGUID = '" + FParent + "' AND HRID = '" + AHRID + "'\"}"));
    return Records(*got).Count() == 1;
  }
  // A new item with one revision in the guarded folder; the revision's GUID.
  static std::string NewRevision(const std::string& AItemHRID) {
    // One nested add creates the item together with its revision "1". Its answer is used for the
    // item's GUID only, so the revision's GUID takes a second query, filtered by that item.
    std::unique_ptr<TJSONObject> item = Answer(Server().Json(
        "AddZEN_Items", "{\"Records\":[{\"HRID\":\"" + AItemHRID + "\",\"FolderGUID\":\"" + FParent +
                            "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                            cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                            "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]}"));
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed add is
    // reported and the function runs on. The caller has to be ready for an empty GUID.
    EXPECT_TRUE(Succeeded(*item)) << JSON::Stringify(*item);
    std::unique_ptr<TJSONObject> revisions = Answer(Server().Json(
        "GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = '" + test_support::FirstGUID(*item) + "'\"}"));
    return Records(*revisions).Count() == 1 ? Field(Records(*revisions), 0, "GUID") : std::string();
  }
  static std::string RevisionState(const std::string& AGUID) {
    std::unique_ptr<TJSONObject> got =
        Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"GUID = '" + AGUID + "'\"}"));
    // Anything but exactly one match gives an empty string, which no caller may take for a state.
    return Records(*got).Count() == 1 ? Field(Records(*got), 0, "LifeCycleStateGUID") : std::string();
  }
  // The script runs the same AddZEN_Folders command as the JSON and SOAP adds, under the same
  // parent, so FolderExists can judge all of these ways in. The HRID goes into the XML unescaped.
  static std::string ScriptAddingFolder(const std::string& AHRID) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>"
           "<AtomicGroups><Group><HRID>g</HRID><Commands><Command><Operation>AddZEN_Folders</Operation><Records>"
           "<ZEN_Folder><HRID>" + AHRID + "</HRID><FolderTypeGUID>" + cGenericFolderType +
           "</FolderTypeGUID><ParentFolderGUID>" + FParent +
           "</ParentFolderGUID></ZEN_Folder></Records></Command></Commands></Group></AtomicGroups></ExecuteScript>\n";
  }

  // Every kind of request that changes state.
  std::vector<TPostKind> PostKinds() {
    // Both closures hold copies because they outlive the scope they come from: Make runs after
    // PostKinds has returned, and the inner check runs after Make has returned.
    auto folderDone = [](std::string AHRID) { return [AHRID] { return FolderExists(AHRID); }; };
    return {
        {"JSON add", true,
         [folderDone](const std::string& ATag) {
           // A browser sends "text/plain" to another origin without a CORS preflight, as it does
           // form and multipart bodies. With "application/json" it would ask first, and the
           // request would no longer be one that a foreign page can simply send.
           return TStateChange{"POST", "/quarn/?cls=json&jsonmethod=AddZEN_Folders", "text/plain",
                               "{\"Records\":[{\"HRID\":\"" + ATag + "\",\"FolderTypeGUID\":\"" + cGenericFolderType +
                                   "\",\"ParentFolderGUID\":\"" + FParent + "\"}]}",
                               folderDone(ATag)};
         }},
        {"SOAP add", true,
         [folderDone](const std::string& ATag) {
           // The address says only "cls=soap". The operation is named by the element inside the
           // Body, so the server has to refuse this add without the method name being in the URL.
           return TStateChange{
               "POST", "/quarn/?cls=soap", "text/plain",
               "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
               "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><AddZEN_Folders><Records><item>"
               "<HRID>" + ATag + "</HRID><FolderTypeGUID>" + cGenericFolderType + "</FolderTypeGUID><ParentFolderGUID>" +
                   FParent + "</ParentFolderGUID></item></Records><SessionHandle>local</SessionHandle>"
                   "</AddZEN_Folders></soap:Body></soap:Envelope>",
               folderDone(ATag)};
         }},
        {"script zip as text/plain", false,
         [this, folderDone](const std::string& ATag) {
           return TStateChange{"POST", "/quarn/ExecuteScript", "text/plain",
                               ClientZip(dir_, {{"ExecuteScript.xml", ScriptAddingFolder(ATag)}}), folderDone(ATag)};
         }},
        {"script as multipart upload", false,
         [folderDone](const std::string& ATag) {
           // The dashes at the front belong to the boundary. A delimiter line puts two more before
           // it, so it starts with six, and the closing line also ends with two.
           const std::string boundary = "----page-form-boundary-7MA4YWxkTrZu0gW";
           return TStateChange{"POST", "/quarn/ExecuteScript", "multipart/form-data; boundary=" + boundary,
                               "--" + boundary +
                                   "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ExecuteScript.xml\""
                                   "\r\nContent-Type: text/xml\r\n\r\n" +
                                   ScriptAddingFolder(ATag) + "\r\n--" + boundary + "--\r\n",
                               folderDone(ATag)};
         }},
        {"release upload", false,
         [this](const std::string& ATag) {
           // The item and its revision are made through the server's own client before the tested
           // request is sent, so they exist for refused senders too. The change being watched is
           // the revision's state alone.
           const std::string revision = NewRevision(ATag);
           EXPECT_FALSE(revision.empty()) << ATag;
           const std::string release =
               "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" + revision +
               "</ItemRevisionGUID><SessionHandle>local</SessionHandle><UpdateItemRevision><ZEN_ItemRevision><GUID>" +
               revision + "</GUID><LifeCycleStateGUID>" + FReleased +
               "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n";
           // The check can tell the two outcomes apart because a new revision does not start in
           // the Released state. The test for an empty GUID keeps a failed NewRevision from
           // counting as a release.
           return TStateChange{"POST", "/quarn/ReleaseItemRevision", "text/plain",
                               ClientZip(dir_, {{"Release.xml", release}, {"Files/Docs/a.txt", "payload\r\n"}}),
                               [revision] { return !revision.empty() && RevisionState(revision) == FReleased; }};
         }},
        {"image upload", false,
         [](const std::string& ATag) {
           // This change is looked for on disk, in the server's data directory, and only the
           // file's presence counts. The key gives the name: "RC56.png" is expected as
           // Data/Files/Images/RC56.png.
           const std::string stored = Server().Data + "/Data/Files/Images/" + ATag + ".png";
           return TStateChange{"POST", "/quarn/UploadImage?sessionhandle=local&key=" + ATag + ".png", "text/plain",
                               "image bytes\r\n", [stored] { return fs::exists(stored); }};
         }},
        {"form post", false,
         [](const std::string& ATag) {
           // The tag serves as the name of a form that does not exist, so an accepted post gets
           // the "not found" answer. Done is left empty because there is no change to look for.
           return TStateChange{"POST", "/quarn/" + ATag + "?cls=form", "application/x-www-form-urlencoded",
                               "Field=value", {}};
         }},
    };
  }

  static std::vector<TSender> Senders() {
    // The port is part of an origin. That is why the senders are built from the running server's
    // port, and why p + 1 on the same address stands for a different origin.
    auto own = [](int APort) { return "127.0.0.1:" + std::to_string(APort); };
    auto rebound = [](int APort) { return "rebind.example:" + std::to_string(APort); };
    return {
        {"a page of another origin", [own](int p) { return THeaders{{"Host", own(p)}, {"Origin", "http://evil.example"}}; },
         true, false},
        {"a page of another origin on this machine",
         [own](int p) { return THeaders{{"Host", own(p)}, {"Origin", "http://localhost:" + std::to_string(p + 1)}}; },
         true, false},
        {"a cross-site fetch",
         [own](int p) { return THeaders{{"Host", own(p)}, {"Sec-Fetch-Site", "cross-site"}}; }, true, false},
        {"a rebinding page",
         [rebound](int p) {
           // After a rebinding the browser takes the page and the server for one origin, so Origin
           // agrees with Host and the fetch is marked "same-origin". Only the host name gives the
           // page away, and a check that merely compared Origin with Host would let it through.
           return THeaders{{"Host", rebound(p)},
                           {"Origin", "http://" + rebound(p)},
                           {"Sec-Fetch-Site", "same-origin"}};
         },
         true, true},
        {"a rebinding host without Origin", [rebound](int p) { return THeaders{{"Host", rebound(p)}}; }, true, true},
        {"a page of another origin named by its Referer alone",
         [own](int p) { return THeaders{{"Host", own(p)}, {"Referer", "http://evil.example/page.html?a=1"}}; }, true,
         false},
        {"a page of another port on this machine named by its Referer alone",
         [own](int p) { return THeaders{{"Host", own(p)}, {"Referer", "http://" + own(p + 1) + "/"}}; }, true, false},
        {"a program on this machine", [own](int p) { return THeaders{{"Host", own(p)}}; }, false, false},
        {"a page of this server named by its Referer",
         [own](int p) { return THeaders{{"Host", own(p)}, {"Referer", "http://" + own(p) + "/quarn/page?x=1"}}; },
         false, false},
        {"a page of this server",
         [own](int p) {
           // The headers agree with each other just as those of the rebinding page do. The
           // difference is that the host is a loopback address.
           return THeaders{{"Host", own(p)}, {"Origin", "http://" + own(p)}, {"Sec-Fetch-Site", "same-origin"}};
         },
         false, false},
        {"an address typed by the user",
         [](int p) { return THeaders{{"Host", "localhost:" + std::to_string(p)}, {"Sec-Fetch-Site", "none"}}; }, false,
         false},
    };
  }

  // These are static because googletest builds a new fixture object for each test, and because the
  // static helpers above read them.
  static std::string FParent, FReleased;
  // A directory of this test's own, handed to ClientZip. The kinds that build a zip capture this
  // to reach it, so they must not be used after the test has ended.
  TempDir dir_{"quarn-request-check-"};
};

std::string RequestCheckApacheTest::FParent, RequestCheckApacheTest::FReleased;

TEST_F(RequestCheckApacheTest, PagesOfOtherSitesChangeNothingWhatTheServersOwnCallersDo) {
  int n = 0;
  for (const TPostKind& kind : PostKinds()) {
    for (const TSender& sender : Senders()) {
      // Each pair of kind and sender gets its own tag, so a change made for an accepted sender
      // cannot be mistaken for one made by a refused sender. With 11 senders, the JSON add takes
      // RC1 to RC11 and the SOAP add RC12 to RC22.
      const std::string tag = "RC" + std::to_string(++n);
      const std::string what = kind.Name + " from " + sender.Name + " (" + tag + ")";
      const TStateChange change = kind.Make(tag);
      THeaders headers = sender.Headers(Port());
      headers.emplace_back("Content-Type", change.ContentType);
      const THttpAnswer a = Send(Port(), change.Method, change.Target, headers, change.Body);
      // Checked before the branch, since refusals must carry the header as well as answers to
      // accepted requests.
      EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff") << what << "\n" << a.Head;
      if (sender.Refused) {
        EXPECT_EQ(a.Status, 403) << what << "\n" << a.Head << "\n" << a.Body;
        // The host decides first, then the kind. A JSON add from the rebinding page expects the
        // host text, the same add from evil.example expects the web method text, and an image
        // upload from there expects the general page text.
        const std::string message =
            sender.ForeignHost ? cForeignHost : kind.WebMethod ? cForeignPageWebMethod : cForeignPage;
        EXPECT_NE(a.Body.find(message), std::string::npos) << what << "\n" << a.Body;
        // Calling an empty std::function throws, so a kind without a visible change is judged by
        // its answer alone.
        if (change.Done) {
          EXPECT_FALSE(change.Done()) << what << ": the change was made";
        }
      } else {
        // The kinds may answer with different success codes, so the status only has to differ from
        // the refusal. The proof that the request did its work is the change itself.
        EXPECT_NE(a.Status, 403) << what << "\n" << a.Head << "\n" << a.Body;
        if (change.Done) {
          EXPECT_TRUE(change.Done()) << what << ": the change was not made\n" << a.Head << "\n" << a.Body;
        } else {
          // The form does not exist: its own answer, not the refusal.
          EXPECT_EQ(a.Status, 400) << what << "\n" << a.Body;
          // For the form post from a program on this machine the tag is RC74, so the body must
          // contain "Form 'RC74' not found in catalog!". The name in the text shows that the
          // request got as far as the form lookup.
          EXPECT_NE(a.Body.find("Form '" + tag + "' not found in catalog!"), std::string::npos) << what << a.Body;
        }
      }
    }
  }
}

TEST_F(RequestCheckApacheTest, OnlyPostReachesAHandlerThatChangesState) {
  int n = 0;
  std::vector<TPostKind> kinds = PostKinds();
  // The background script answers at once and runs later: its refusal must come first.
  kinds.push_back({"background script", false, [this](const std::string& ATag) {
                     return TStateChange{"POST", "/quarn/ExecuteScriptAsync", "text/plain",
                                         ClientZip(dir_, {{"ExecuteScript.xml", ScriptAddingFolder(ATag)}}),
                                         [ATag] { return FolderExists(ATag); }};
                   }});
  // Seven kinds with six methods each give 42 requests. The skipped form post uses up no tags.
  for (const TPostKind& kind : kinds) {
    if (kind.Name == "form post") continue;  // a form is shown by GET
    // HTTP method names are case-sensitive, so "post" and "Post" are not POST and have to be
    // refused like GET.
    for (const std::string method : {"GET", "OPTIONS", "PUT", "get", "post", "Post"}) {
      const std::string tag = "RM" + std::to_string(++n);
      const std::string what = kind.Name + " by " + method + " (" + tag + ")";
      const TStateChange change = kind.Make(tag);
      const THttpAnswer a =
          Send(Port(), method, change.Target,
               {{"Host", "127.0.0.1:" + std::to_string(Port())}, {"Content-Type", change.ContentType}}, change.Body);
      EXPECT_EQ(a.Status, 405) << what << "\n" << a.Head << "\n" << a.Body;
      // HTTP requires a 405 to list the permitted methods in Allow.
      EXPECT_EQ(a.Header("Allow"), "POST") << what << "\n" << a.Head;
      EXPECT_NE(a.Body.find(kind.WebMethod ? "Web methods are called with POST only." : "This request is sent with POST only."),
                std::string::npos)
          << what << "\n" << a.Body;
      // A background task would have had a second to run.
      if (kind.Name == "background script") std::this_thread::sleep_for(std::chrono::seconds(1));
      if (change.Done) {
        EXPECT_FALSE(change.Done()) << what << ": the change was made";
      }
    }
  }
  // The same background script by POST does its work.
  const std::string tag = "RM-post";
  // The counterpart to the refusals above. If the background script did not work at all, the
  // missing folders would prove nothing.
  const THttpAnswer a = Send(Port(), "POST", "/quarn/ExecuteScriptAsync",
                             {{"Host", "127.0.0.1:" + std::to_string(Port())}, {"Content-Type", "text/plain"}},
                             ClientZip(dir_, {{"ExecuteScript.xml", ScriptAddingFolder(tag)}}));
  // This status comes before the work is known to be done, so the folder has to be waited for
  // separately.
  EXPECT_EQ(a.Status, 200) << a.Head << "\n" << a.Body;
  bool done = false;
  // Up to 100 looks with a pause of 200 ms allow about 20 seconds plus the time of the queries.
  // The loop ends as soon as the folder is found.
  for (int i = 0; i < 100 && !done; ++i) {
    done = FolderExists(tag);
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(done) << a.Body;
}

// The head of a request alone, its announced body never sent: the answer as it comes within
// 15 s (status 0 when none came), well before the web server's body deadline (20 s) ends
// the wait.
THttpAnswer SendHeadOnly(int APort, const std::string& AHead) { return test_support::SendLoopback(APort, AHead, 15); }

TEST_F(RequestCheckApacheTest, ARefusalBeforeTheBodyIsAnsweredAtOnceAndEndsTheConnection) {
  // The heads below are written by hand, so this piece carries its own line end.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(Port()) + "\r\n";
  struct Case {
    std::string Name, Head, Message;
    int Status;
  };
  // Each head ends with an empty line and nothing follows it, so the server has to decide from the
  // head alone. The first case calls a reading method from an allowed sender, leaving the
  // announced 2000000000 bytes as the reason to refuse. The second announces no length at all.
  const std::vector<Case> cases = {
      // A web method answers in its own form: the status is in the JSON error too.
      {"a body over the web methods' limit",
       "POST /quarn/?cls=json&jsonmethod=GetZEN_Folders HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 2000000000\r\n\r\n",
       "\"__errorcode__\":\"413\"", 413},
      {"a chunked body of a method that changes state, by GET",
       "GET /quarn/ExecuteScriptAsync HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       "This request is sent with POST only.", 405},
      {"a body from a page of another origin",
       "POST /quarn/ExecuteScript HTTP/1.1\r\n" + host +
           "Origin: http://evil.example\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n",
       "Pages of another origin cannot send this request.", 403},
  };
  for (const Case& c : cases) {
    const THttpAnswer a = SendHeadOnly(Port(), c.Head);
    // A server that waited for the body would give no answer in time, and the resulting status 0
    // fails here.
    EXPECT_EQ(a.Status, c.Status) << c.Name << "\n" << a.Head << "\n" << a.Body;
    EXPECT_NE(a.Body.find(c.Message), std::string::npos) << c.Name << "\n" << a.Body;
    // The connection has to end because the announced body is still unread. On a connection kept
    // open, bytes arriving later could be taken for the start of the next request.
    EXPECT_NE(a.Header("Connection").find("close"), std::string::npos) << c.Name << "\n" << a.Head;
  }
}

TEST_F(RequestCheckApacheTest, TheParameterLookupAnswersNoPageOfAnotherSite) {
  const std::string target = "/quarn/GetItemByParam2?ParamName=Part%20No.&ParamValue=P-1,P-2&FunctionName=steal&SessionID=x";
  // All cases name the server's own host, so the host check cannot be what refuses them. Only the
  // headers that tell about the calling page differ.
  const std::string own = "127.0.0.1:" + std::to_string(Port());
  struct Case {
    std::string Name;
    THeaders Headers;
    bool Refused;
  };
  // "same-site" is refused as well: another port on the same address is the same site to a
  // browser, yet a different origin.
  const std::vector<Case> cases = {
      {"a script element of another site", {{"Host", own}, {"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://evil.example/"}}, true},
      {"a cross-site fetch alone", {{"Host", own}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"an older browser naming the page by its Referer", {{"Host", own}, {"Referer", "http://evil.example/x.html"}}, true},
      {"a page of another port on this machine", {{"Host", own}, {"Sec-Fetch-Site", "same-site"}, {"Referer", "http://127.0.0.1:1/"}}, true},
      {"a page of another origin by Origin", {{"Host", own}, {"Origin", "http://evil.example"}}, true},
      {"a program on this machine", {{"Host", own}}, false},
      {"a page of this server", {{"Host", own}, {"Sec-Fetch-Site", "same-origin"}, {"Referer", "http://" + own + "/quarn/p"}}, false},
  };
  for (const Case& c : cases) {
    const THttpAnswer a = Send(Port(), "GET", target, c.Headers, "");
    if (c.Refused) {
      EXPECT_EQ(a.Status, 403) << c.Name << "\n" << a.Head;
      // A script element may load from another site, and an answer wrapped in a call of the
      // function named in the request would run in that page and hand it the data. The refusal
      // must therefore not contain that call.
      EXPECT_EQ(a.Body.find("steal("), std::string::npos) << c.Name << "\n" << a.Body;
    } else {
      EXPECT_EQ(a.Status, 200) << c.Name << "\n" << a.Head << "\n" << a.Body;
    }
  }
}

TEST_F(RequestCheckApacheTest, ARebindingHostIsRefusedForEveryMethod) {
  for (const std::string method : {"GET", "HEAD", "OPTIONS", "POST"}) {
    for (const std::string target : {"/quarn/?cls=json&jsonmethod=GetZEN_Folders", "/quarn/x?cls=test",
                                     "/quarn/Nope?cls=form", "/quarn/DownloadRevision?SessionID=local"}) {
      const THttpAnswer a = Send(Port(), method, target, {{"Host", "rebind.example:" + std::to_string(Port())}}, "");
      // A web method refuses other methods than POST first, as it always did.
      const bool webMethodGet = method != "POST" && target.find("cls=json") != std::string::npos;
      // Of the 16 combinations, three expect 405: the JSON target by GET, HEAD and OPTIONS, all of
      // which webMethodGet covers. The same target by POST gets past the method check and is
      // refused with 403 for its host.
      EXPECT_EQ(a.Status, webMethodGet ? 405 : 403) << method << " " << target << "\n" << a.Head;
      // An answer to HEAD has no body, so only its status can be compared.
      if (method != "HEAD") {
        EXPECT_NE(a.Body.find(webMethodGet ? "Web methods are called with POST only." : cForeignHost), std::string::npos)
            << method << " " << target << "\n" << a.Body;
        // "Guarded" is the folder made in SetUp. Its name in the body would mean that stored data
        // had reached the foreign host name despite the refusal.
        EXPECT_EQ(a.Body.find("Guarded"), std::string::npos) << method << " " << target << "\n" << a.Body;
      }
    }
  }
  // The same names as this machine's own are served.
  for (const std::string host : {"127.0.0.1", "localhost", "LOCALHOST.", "127.9.8.7"}) {
    const THttpAnswer a = Send(Port(), "POST", "/quarn/?cls=json&jsonmethod=GetZEN_Folders",
                               {{"Host", host + ":" + std::to_string(Port())}, {"Content-Type", "application/json"}},
                               "{\"Filter\":\"HRID = 'Guarded'\"}");
    EXPECT_EQ(a.Status, 200) << host << "\n" << a.Head;
    // The filter asks for the folder by name, so finding it shows that the request was carried out
    // and not just answered with 200.
    EXPECT_NE(a.Body.find("Guarded"), std::string::npos) << host << "\n" << a.Body;
  }
}

TEST_F(RequestCheckApacheTest, EveryAnswerSaysNosniff) {
  struct Case {
    std::string name, method, target, contentType, body;
    int status;
  };
  // Errors are included because their text can repeat what was asked for. "%3Cb%3E" is an encoded
  // "<b>", which a browser guessing at the content type might show as markup. Several of the
  // failures answer with 200, so the status alone does not tell them from successes.
  const std::vector<Case> cases = {
      {"a JSON answer", "POST", "/quarn/?cls=json&jsonmethod=GetZEN_Folders", "application/json", "{}", 200},
      {"a JSON error", "GET", "/quarn/?cls=json&jsonmethod=GetZEN_Folders", "application/json", "", 405},
      {"a SOAP fault", "POST", "/quarn/?cls=soap", "text/xml", "not xml", 200},
      {"the unknown form's plain text", "GET", "/quarn/%3Cb%3EUnknown?cls=form", "text/plain", "", 400},
      {"the error page of an unknown request", "GET", "/quarn/Private/Init/x.sql", "text/plain", "", 200},
      {"a script answer", "POST", "/quarn/ExecuteScript", "application/zip", "no zip", 200},
      {"the test request", "GET", "/quarn/x?cls=test", "text/plain", "", 200},
  };
  for (const Case& c : cases) {
    const THttpAnswer a = Send(
        Port(), c.method, c.target, {{"Host", "127.0.0.1:" + std::to_string(Port())}, {"Content-Type", c.contentType}},
        c.body);
    // The status confirms that the request reached the intended kind of answer before the header
    // on it is judged.
    EXPECT_EQ(a.Status, c.status) << c.name << "\n" << a.Head << "\n" << a.Body;
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff") << c.name << "\n" << a.Head;
  }
}

}  // namespace
}  // namespace quarn
