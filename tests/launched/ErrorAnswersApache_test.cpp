// Error answers through the stand-alone launcher, a real Apache and mod_quarn: a SOAP body
// that is cut short or no XML is answered with a SOAP fault (one in UTF-16 is read, one that is
// no well-formed UTF-16 gets a fault saying so), a script cut short with the
// script's answer, and both documents are well-formed (no control character, all UTF-8,
// whatever the request held); a request of a kind no handler serves is answered 404; TRACE is
// refused; and browsing the boot page with everything it loads logs no ERROR.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/SystemExt.h"
#include "base/SystemSoap.h"
#include "base/SystemXML.h"
#include "base/TextForms.h"
#include "tests/support/ClientZip.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

using test_support::RequestLoopback;
using test_support::SendLoopback;
using test_support::THttpAnswer;

// Whether AText may stand in an XML 1.0 document: UTF-8, and no control character other
// than tab, CR and LF. Empty when so; otherwise where and what the first fault is.
std::string XMLCharacterFault(const std::string& AText) {
  if (const size_t bad = FirstInvalidUtf8(AText); bad != std::string::npos)
    return "a byte that is no UTF-8 at " + std::to_string(bad);
  for (size_t i = 0; i < AText.size(); ++i) {
    const auto c = static_cast<unsigned char>(AText[i]);
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return "control byte " + std::to_string(c) + " at " + std::to_string(i);
  }
  return {};
}

// What a strict XML reader (python3's expat) says of the document: empty when it is
// well-formed, its error otherwise.
std::string StrictXMLError(const test_support::TempDir& ADir, const std::string& AXML) {
  static int n = 0;
  const std::string file = ADir / ("answer-" + std::to_string(++n) + ".xml");
  test_support::WriteFile(file, AXML);
  std::string output;
  const int status = test_support::RunCommand(
      "/usr/bin/python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' " + file, output);
  return status == 0 ? std::string() : output.empty() ? "status " + std::to_string(status) : output;
}

class ErrorAnswersApacheTest : public test_support::TLaunchedServerTest {
 protected:
  THttpAnswer Soap(const std::string& ABody) const { return Server().Soap(ABody); }
  test_support::TempDir dir_{"quarn-error-answers-"};
};

TEST_F(ErrorAnswersApacheTest, SoapBodiesThatCannotBeReadGetAWellFormedFault) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                           "<soap:Body><GetZEN_Folders><Filter>HRID = 'x'</Filter>";
  struct TCase {
    const char* Name;
    std::string Body;
  };
  const std::vector<TCase> cases = {
      {"an envelope cut after an element", head},
      {"an envelope cut inside a tag", head.substr(0, 70)},
      {"an envelope cut after the declaration", "<?xml version=\"1.0\"?>"},
      {"a control byte and a byte that is no UTF-8 on the line", "<?xml version=\"1.0\"?>\x01\xFF<a>"},
      {"no XML at all", "this is not xml"},
      {"an empty body", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const THttpAnswer answer = Soap(c.Body);
    EXPECT_EQ(answer.Status, 200) << answer.Head;
    EXPECT_EQ(answer.Header("Content-Type").rfind("text/xml", 0), 0u) << answer.Head << answer.Body;
    EXPECT_EQ(XMLCharacterFault(answer.Body), "") << answer.Body;
    EXPECT_EQ(StrictXMLError(dir_, answer.Body), "") << answer.Body;
    TSoapDocument document;
    document.SetValue(answer.Body);
    ASSERT_NE(document.FindSoapFault(), nullptr) << answer.Body;
    EXPECT_EQ(document.FindFaultChild(0)->ElementData.str(), "soap:Server");
    const std::string text = document.FindFaultChild(1)->ElementData.str();
    EXPECT_NE(text.find("XML Parse error"), std::string::npos) << text;
    // The reader's end-of-text mark is shown, not sent.
    if (c.Body.size() > 30) {
      EXPECT_NE(text.find("\\x1A"), std::string::npos) << text;
    }
  }
  // What the request's line held is shown as well.
  const std::string quoted = Soap(cases[3].Body).Body;
  EXPECT_NE(quoted.find("\\x01\\xFF"), std::string::npos) << quoted;
}

// The bytes of a UTF-8 text in UTF-16 of either byte order, with a byte order mark or none.
std::string Utf16Bytes(const std::string& AText, bool ABigEndian, bool AMark) {
  std::u16string units = Utf8ToWideString(AText);
  if (AMark) units.insert(units.begin(), u'\uFEFF');
  std::string bytes;
  for (const char16_t u : units) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    bytes += ABigEndian ? hi : lo;
    bytes += ABigEndian ? lo : hi;
  }
  return bytes;
}

// A body in UTF-16, as an XML 1.0 reader takes it, is read as in UTF-8 in either byte order,
// with a byte order mark or with none ("<?" in two bytes each); one that is no well-formed
// UTF-16 (a lone surrogate, a byte left over) gets a fault saying so and runs nothing.
TEST_F(ErrorAnswersApacheTest, ASoapBodyInUtf16IsReadInEitherByteOrder) {
  // A name outside ASCII, one of its characters beyond the Basic Multilingual Plane (a
  // surrogate pair in UTF-16).
  const std::string name = "Kl\xC3\xA4ppe \xF0\x9F\x94\xA7";
  const THttpAnswer added = Server().Json(
      "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"" + name + "\",\"FolderTypeGUID\":\"5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41\"}]}");
  ASSERT_NE(added.Body.find("\"Success\":1"), std::string::npos) << added.Body;
  const std::string envelope = "<?xml version=\"1.0\" encoding=\"utf-16\"?>\n"
                               "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                               "<soap:Body><GetZEN_Folders><Filter>HRID = '" + name +
                               "'</Filter><SessionHandle>local</SessionHandle></GetZEN_Folders></soap:Body></soap:Envelope>";
  struct TCase {
    const char* Name;
    bool BigEndian, Mark;
  };
  for (const TCase& c : {TCase{"little-endian with a mark", false, true}, TCase{"big-endian with a mark", true, true},
                         TCase{"little-endian without a mark", false, false},
                         TCase{"big-endian without a mark", true, false}}) {
    SCOPED_TRACE(c.Name);
    const THttpAnswer answer = Soap(Utf16Bytes(envelope, c.BigEndian, c.Mark));
    EXPECT_EQ(answer.Status, 200) << answer.Head;
    EXPECT_EQ(answer.Body.find(":Fault>"), std::string::npos) << answer.Body;
    EXPECT_NE(answer.Body.find("<Success>true</Success>"), std::string::npos) << answer.Body;
    EXPECT_NE(answer.Body.find("<HRID>" + name + "</HRID>"), std::string::npos) << answer.Body;
  }
  // A lone high surrogate in the name, a low one alone, and a byte left over at the end.
  std::string lone = Utf16Bytes(envelope, false, true);
  const size_t pair = lone.find(std::string("\x3D\xD8", 2));
  ASSERT_NE(pair, std::string::npos);
  std::string highAlone = lone;
  highAlone.replace(pair + 2, 2, std::string("A\0", 2));
  std::string lowAlone = Utf16Bytes(envelope, true, true);
  const size_t high = lowAlone.find(std::string("\xD8\x3D", 2));
  ASSERT_NE(high, std::string::npos);
  lowAlone.replace(high, 2, std::string("\0A", 2));
  struct TBadCase {
    const char* Name;
    std::string Body;
    size_t At;
  };
  for (const TBadCase& c : {TBadCase{"a high surrogate alone", highAlone, pair},
                            TBadCase{"a low surrogate alone", lowAlone, high + 2},
                            TBadCase{"a byte left over", Utf16Bytes(envelope, true, true) + "x", lone.size()}}) {
    SCOPED_TRACE(c.Name);
    const THttpAnswer answer = Soap(c.Body);
    EXPECT_EQ(answer.Status, 200) << answer.Head;
    EXPECT_EQ(XMLCharacterFault(answer.Body), "") << answer.Body;
    TSoapDocument document;
    document.SetValue(answer.Body);
    ASSERT_NE(document.FindSoapFault(), nullptr) << answer.Body;
    const std::string text = document.FindFaultChild(1)->ElementData.str();
    EXPECT_NE(text.find("The request body is no well-formed UTF-16 (byte " + std::to_string(c.At) +
                        "): send it in UTF-8, or in UTF-16 whole."),
              std::string::npos)
        << text;
  }
}

TEST_F(ErrorAnswersApacheTest, AScriptCutShortGetsAWellFormedScriptAnswer) {
  const std::string script = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local"
                             "</SessionHandle><AtomicGroups><Group><HRID>g\x02</HRID>";
  for (const std::string& body : {script, script.substr(0, 80)}) {
    const THttpAnswer answer = RequestLoopback(Server().Port, "POST", "/quarn/ExecuteScript", "application/zip",
                                               test_support::ClientZip(dir_, {{"ExecuteScript.xml", body}}));
    EXPECT_EQ(answer.Status, 200) << answer.Head;
    EXPECT_EQ(XMLCharacterFault(answer.Body), "") << answer.Body;
    EXPECT_EQ(StrictXMLError(dir_, answer.Body), "") << answer.Body;
    TXMLDocument document;
    document.SetValue(answer.Body);
    EXPECT_EQ(document.ShortName(), "ExecuteScriptResult") << answer.Body;
    const std::string message = document.ChildData("Message");
    EXPECT_NE(message.find("XML Parse error"), std::string::npos) << message;
    EXPECT_EQ(document.ChildData("Success"), "false");
    // Cut after an element: the reader's end-of-text mark and the control byte of the line
    // it quotes are shown, not sent.
    if (body == script) {
      EXPECT_NE(message.find("\\x1A"), std::string::npos) << message;
      EXPECT_NE(message.find("g\\x02"), std::string::npos) << message;
    }
  }
}

TEST_F(ErrorAnswersApacheTest, ARequestKindNoHandlerServesIsNotFound) {
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const THttpAnswer answer = RequestLoopback(Server().Port, method, "/quarn/?cls=nosuchkind", "text/plain", "x");
    EXPECT_EQ(answer.Status, 404) << answer.Head;
    EXPECT_EQ(answer.Header("Content-Type"), "text/html") << answer.Head;
    EXPECT_NE(answer.Body.find("The resource cannot be found"), std::string::npos) << answer.Body;
  }
  // A known kind still answers.
  EXPECT_EQ(Server().Get("/quarn/").Status, 200);
}

TEST_F(ErrorAnswersApacheTest, TraceIsRefused) {
  const THttpAnswer answer =
      SendLoopback(Server().Port, "TRACE /quarn/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Echo-Me: secret-value\r\n"
                                  "Connection: close\r\n\r\n");
  EXPECT_EQ(answer.Status, 405) << answer.Head << answer.Body;
  EXPECT_EQ(answer.Body.find("secret-value"), std::string::npos) << answer.Body;
}

// A server of its own: its log holds its start and the visit only.
class BootPageApacheTest : public test_support::TFreshServerTest {};

TEST_F(BootPageApacheTest, BrowsingTheBootPageLogsNoError) {
  const THttpAnswer page = Server().Get("/quarn/");
  ASSERT_EQ(page.Status, 200) << page.Head;
  // Every script the page loads is named: no "/quarn/.js".
  std::vector<std::string> sources;
  const std::regex src("src=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(page.Body.begin(), page.Body.end(), src); it != std::sregex_iterator(); ++it)
    sources.push_back((*it)[1]);
  for (const std::string& s : sources) {
    EXPECT_EQ(s.find("/.js"), std::string::npos) << s;
    std::string target = s;
    for (size_t at = target.find("&amp;"); at != std::string::npos; at = target.find("&amp;", at + 1))
      target.replace(at, 5, "&");
    Server().Get(target);
  }
  // A script the catalog does not have is the client's mistake: answered, not an ERROR.
  Server().Get("/quarn/NoSuchScript.js?cls=code");
  Server().Get("/quarn/NoSuchImage.png");
  const std::string logs = Server().AppLogs();
  EXPECT_EQ(logs.find("ERROR"), std::string::npos) << logs;
  EXPECT_NE(logs.find("NoSuchScript.js"), std::string::npos) << logs;
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// The upload proxy refuses a target that the list of proxy targets does not name (none is
// listed here) with a refusal that names the list: in the page's callback when the request
// names one, as the answer's text otherwise; never an empty script.
TEST_F(ErrorAnswersApacheTest, TheUploadProxyRefusesATargetByNamingTheTargetList) {
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"PVX$UPLOADCONTENT\"; filename=\"a.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nx\r\n--b--\r\n";
  const std::string refusal = "HttpProxy: Error (403). The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini.";
  struct TCase {
    std::string Query;
    std::string Type;
    bool Callback;
  };
  const std::vector<TCase> cases = {
      {"cbf=done&upid=p1&ServiceURL=127.0.0.1:9", "multipart/form-data; boundary=b", true},
      {"cbf=done&upid=p1&ServiceURL=evil.example/x", "application/octet-stream", true},
      {"cbf=done&upid=p1&ServiceURL=http://127.0.0.1:9", "multipart/form-data; boundary=b", true},
      {"cbf=done&upid=p1", "multipart/form-data; boundary=b", true},
      {"ServiceURL=127.0.0.1:9", "multipart/form-data; boundary=b", false},
      {"cbf=alert(1)&upid=p1&ServiceURL=127.0.0.1:9", "text/plain", false},
      {"cbf=done&ServiceURL=evil.example", "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    const THttpAnswer answer =
        RequestLoopback(Server().Port, "POST", "/quarn/upload.htm?cls=upxy&" + c.Query, c.Type, multipart);
    EXPECT_EQ(answer.Status, 403) << answer.Head;
    if (c.Callback)
      EXPECT_NE(answer.Body.find("window.top.window.done(\"p1\",false,\"" + refusal + "\");"), std::string::npos)
          << answer.Body;
    else
      EXPECT_EQ(answer.Body.substr(0, answer.Body.find_last_not_of("\r\n") + 1), refusal);
  }
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// The shipped application ini keeps Quarn's own log at info: a new store's first start writes
// no DEBUG line. A site that names debug in [Log] Level gets them, the probes of the store
// that is not made yet among them.
TEST(LogLevelApacheTest, TheShippedSettingsLogNoDebugLinesAndASiteMayAskForThem) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "[Log] Level=debug" : "as shipped");
    test_support::TLaunchedServer server;
    if (debug) {
      ASSERT_TRUE(server.LogAt("Debug")) << test_support::ReadFile(server.Root + "/Quarn.ini");
    }
    ASSERT_TRUE(server.Start()) << server.Diagnostics();
    const std::string logs = server.AppLogs();
    EXPECT_NE(logs.find("Startup Completed"), std::string::npos) << logs;
    if (debug)
      EXPECT_NE(logs.find("DEBUG"), std::string::npos) << logs;
    else
      EXPECT_EQ(logs.find("DEBUG"), std::string::npos) << logs;
  }
}

}  // namespace
}  // namespace quarn
