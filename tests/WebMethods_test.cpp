// Web methods called as clients call them: whole HTTP requests of the kinds "soap", "json",
// "spxy" and "jpxy" through EntryProc, in-process, answered by the registered stubs and
// JSON functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hosts/Quarn.h"
#include "base/SystemExceptions.h"
#include "base/SystemSoap.h"
#include "base/pvx_json.h"
#include "server/SystemServerJSON.h"
#include "server/SystemWebMethod.h"
#include "tests/harness/QuarnHarness.h"
#include "tests/support/TestApplication.h"

namespace quarn {
namespace {

using test::RunRequest;
using test::THarnessRequest;
using test::THarnessResponse;

// ---------------------------------------------------------------------------------------
// One operation in both forms, registered as a generated unit registers its own.

class WebMethodsTestStub : public TUnitStub {
 public:
  // The methods are published with a trailing underscore, while requests name the operation
  // without it: the element AddNumbers reaches AddNumbers_ and is answered by AddNumbersResponse.
  WebMethodsTestStub() : TUnitStub("_WebMethodsTest") {
    PublishMethod<&WebMethodsTestStub::AddNumbers_>("AddNumbers_");
    PublishMethod<&WebMethodsTestStub::Fail_>("Fail_");
    PublishMethod<&WebMethodsTestStub::Record_>("Record_");
  }
  // A and B come from the request's body, but APIVersion comes from the header serializer, so one
  // call exercises both readers. With A=2, B=40 and version "3" in the header, the response
  // carries MethodResult 42 and APIVersion "3".
  void AddNumbers_(TSoapServer& Server) {
    int32_t a = 0;
    int32_t b = 0;
    std::string version;
    Server.RequestSerializer()->ReadInteger("A", a);
    Server.RequestSerializer()->ReadInteger("B", b);
    Server.RequestHeaderSerializer()->ReadString("APIVersion", version);
    Server.ResponseSerializer()->WriteInteger("MethodResult", a + b);
    Server.ResponseSerializer()->WriteString("APIVersion", version);
  }
  // The text holds "<", ">" and "&" on purpose, so the tests can check that a raised message is
  // escaped in the reply. Text and code 17 must match those of the JSON function Fail, since both
  // forms' tests expect them.
  void Fail_(TSoapServer&) { RaiseError("The <operation> failed & said so.", 17, llWarn); }
  void Record_(TSoapServer&);
};

// The calls of the operation "Record" in each form.
int gvSoapRecordCalls = 0;
// Each form has its own counter, so a call that arrived through the wrong form would show up as a
// missing count.
int gvJsonRecordCalls = 0;

void WebMethodsTestStub::Record_(TSoapServer&) { ++gvSoapRecordCalls; }

// Returning no object must still count as success: the origin and method tests expect "200 OK" and
// no error object from this function.
std::unique_ptr<TJSONObject> Record(TJSONServer&) {
  ++gvJsonRecordCalls;
  return nullptr;
}

// The JSON twin of AddNumbers_. Here APIVersion is read through the header serializer too,
// although the test sends it as a member of the same body object as A and B.
std::unique_ptr<TJSONObject> AddNumbers(TJSONServer& Server) {
  int32_t a = 0;
  int32_t b = 0;
  std::string version;
  Server.RequestSerializer()->ReadInteger("A", a);
  Server.RequestSerializer()->ReadInteger("B", b);
  Server.RequestHeaderSerializer()->ReadString("APIVersion", version);
  auto result = std::make_unique<TJSONObject>();
  // The order of these two additions matters: the test compares the whole reply text, with
  // MethodResult before APIVersion.
  result->AddInteger("MethodResult", a + b);
  result->AddString("APIVersion", version);
  return result;
}

std::unique_ptr<TJSONObject> Fail(TJSONServer&) { RaiseError("The <operation> failed & said so.", 17, llWarn); }

// Initialising this constant runs the registrations during static initialisation, before
// GoogleTest calls ApplicationEnvironment::SetUp, so the stub and the functions are in place when
// the application starts. The JSON names carry no underscore, unlike the stub's.
[[maybe_unused]] const bool gvRegistered = [] {
  StubManager().RegisterUnitStub(std::make_unique<WebMethodsTestStub>());
  JSONMethods().RegisterJSONWebMethod("AddNumbers", &AddNumbers);
  JSONMethods().RegisterJSONWebMethod("Fail", &Fail);
  JSONMethods().RegisterJSONWebMethod("Record", &Record);
  return true;
}();

// Starts the application once before the first test and stops it after the last. The root returned
// by the start is kept because the stop needs it.
class ApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { root = test_support::StartTestApplication(""); }
  void TearDown() override { test_support::StopTestApplication(root); }
  std::string root;
};

// GoogleTest takes ownership of the environment and deletes it itself, so it must be created with
// new and not be deleted here.
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

// A request to "/quarn/ws" with the Host header "localhost" unless `headers` names one.
THarnessRequest Request(const std::string& method, const std::string& query, const std::string& body,
                        const std::string& contentType,
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  THarnessRequest r;
  r.Method = method;
  r.Path = "/quarn/ws";
  r.Query = query;
  bool hasHost = false;
  for (const auto& [name, value] : headers) {
    r.Header(name, value);
    // The name is compared exactly: a caller that passes "host" in another case would get a second
    // Host header with "localhost".
    hasHost = hasHost || name == "Host";
  }
  if (!hasHost) r.Header("Host", "localhost");
  r.Header("Content-Type", contentType);
  // The length is derived from the body, so the two agree whatever a test sends; "{}" gives 2.
  r.Header("Content-Length", std::to_string(body.size()));
  r.Body = body;
  return r;
}

THarnessResponse Post(const std::string& query, const std::string& body, const std::string& contentType) {
  return RunRequest(Request("POST", query, body, contentType), &::EntryProc);
}

// Both arguments are inserted as raw XML without escaping, so the caller must pass well-formed
// markup. An empty header leaves out the soap:Header element altogether, and an empty operation
// gives an empty soap:Body, which the fault test uses.
std::string SoapEnvelope(const std::string& operationXML, const std::string& header = {}) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">" +
         (header.empty() ? std::string() : "<soap:Header>" + header + "</soap:Header>") + "<soap:Body>" +
         operationXML + "</soap:Body></soap:Envelope>";
}

THarnessResponse Soap(const std::string& operationXML, const std::string& header = {}) {
  return Post("cls=soap", SoapEnvelope(operationXML, header), "text/xml; charset=utf-8");
}

// The method name goes into the query as it stands, so a caller must percent-encode characters
// that are special there, as the "%3Cimg..." case does.
THarnessResponse Json(const std::string& method, const std::string& body) {
  return Post("cls=json&jsonmethod=" + method, body, "application/json");
}

// The caller owns the parsed reply and keeps it in a local variable while reading elements found
// in it, since those are plain pointers.
std::unique_ptr<TSoapDocument> Envelope(const THarnessResponse& r) {
  auto doc = std::make_unique<TSoapDocument>();
  doc->SetValue(r.Body);
  return doc;
}

// ---------------------------------------------------------------------------------------
// SOAP.

TEST(WebMethodsTest, ASoapCallIsAnswered) {
  // The operation element has a namespace prefix, yet the answer is looked up by the bare name
  // AddNumbersResponse: the prefix takes no part in finding the method.
  THarnessResponse r = Soap("<q:AddNumbers xmlns:q=\"urn:quarn:services\"><A>2</A><B>40</B></q:AddNumbers>",
                            "<APIVersion>3</APIVersion>");
  EXPECT_EQ(r.ReturnCode, 1);
  EXPECT_EQ(r.StatusLine, "200 OK");
  EXPECT_EQ(r.Header("Content-Type"), "text/xml");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  ASSERT_FALSE(r.Body.empty());
  // A SOAP reply ends with a carriage return after the envelope, and so does a JSON error object,
  // whereas a successful JSON reply has none.
  EXPECT_EQ(r.Body.back(), '\r');
  auto reply = Envelope(r);
  EXPECT_EQ(reply->FindSoapFault(), nullptr) << r.Body;
  TXMLElement* message = reply->FindSoapBody()->Children("AddNumbersResponse");
  ASSERT_NE(message, nullptr) << r.Body;
  EXPECT_EQ(message->ChildData("MethodResult"), "42");
  EXPECT_EQ(message->ChildData("APIVersion"), "3");
}

TEST(WebMethodsTest, TheSoapClientReadsTheFaults) {
  struct Case {
    std::string operation;
    std::string faultString, errorCode, errorMessage, detail;
  };
  // An empty errorCode marks the cases whose detail is plain text. An error raised by a method
  // gives ErrorCode and ErrorMessage children instead, and an empty soap:Body is reported as an
  // operation called "Unknown".
  const std::vector<Case> cases = {
      {"<Fail/>", "The <operation> failed & said so.", "17", "The <operation> failed & said so.", ""},
      {"<NoSuchOperation/>", "Unknown operation \"NoSuchOperation\"!", "", "", "Unknown operation \"NoSuchOperation\"!"},
      {"", "Unknown operation \"Unknown\"!", "", "", "Unknown operation \"Unknown\"!"},
  };
  for (const Case& c : cases) {
    THarnessResponse r = Soap(c.operation);
    EXPECT_EQ(r.StatusLine, "200 OK") << c.operation;
    EXPECT_EQ(r.Header("Content-Type"), "text/xml");
    auto reply = Envelope(r);
    ASSERT_NE(reply->FindSoapFault(), nullptr) << r.Body;
    // The fault's children are read by position: 0 is the fault code, 1 the fault string and 3 the
    // detail.
    EXPECT_EQ(reply->FindFaultChild(0)->ElementData, "soap:Server");
    EXPECT_EQ(reply->FindFaultChild(1)->ElementData, c.faultString);
    TXMLElement* detail = reply->FindFaultChild(3);
    ASSERT_NE(detail, nullptr);
    if (c.errorCode.empty()) {
      EXPECT_EQ(detail->ElementData, c.detail);
    } else {
      EXPECT_EQ(detail->ChildData("ErrorCode"), c.errorCode);
      EXPECT_EQ(detail->ChildData("ErrorMessage"), c.errorMessage);
    }
    // The message's markup stays text.
    EXPECT_EQ(r.Body.find("<operation>"), std::string::npos) << r.Body;
  }
}

TEST(WebMethodsTest, TheFrameworkNoOpMethodAnswersInBothForms) {
  // This operation is not registered in this unit, so the reply shows that the application brings
  // its own. The JSON call uses the name in lower case.
  THarnessResponse soap = Soap("<DummyWebMethod><DBObject/></DummyWebMethod>");
  auto reply = Envelope(soap);
  EXPECT_EQ(reply->FindSoapFault(), nullptr) << soap.Body;
  EXPECT_NE(reply->FindSoapBody()->Children("DummyWebMethodResponse"), nullptr) << soap.Body;

  THarnessResponse json = Json("dummywebmethod", "{}");
  EXPECT_EQ(json.Body, "{}");
  EXPECT_FALSE(json.HasHeader("ErrorCode"));
}

TEST(WebMethodsTest, ASoapBodyThatIsNotXMLGetsAFault) {
  // The reader's message quotes the line it failed on: of a long line, the fault repeats the
  // first bytes only.
  for (const std::string& body : {std::string("this is not xml"), "<a " + std::string(1000000, 'x') + "\"/>"}) {
    // The body is posted directly, because Soap() would wrap it in a valid envelope and the parse
    // failure would move inside it.
    THarnessResponse r = Post("cls=soap", body, "text/xml");
    EXPECT_EQ(r.StatusLine, "200 OK");
    EXPECT_EQ(r.Header("Content-Type"), "text/xml");
    auto reply = Envelope(r);
    ASSERT_NE(reply->FindSoapFault(), nullptr) << r.Body.substr(0, 300);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the reader's message may vary.
    EXPECT_EQ(reply->FindFaultChild(1)->ElementData.str().rfind("XML Parse error", 0), 0u) << r.Body.substr(0, 300);
    EXPECT_LT(r.Body.size(), 4 * cMaxEchoedTextBytes) << body.size();
    // The cut marker must appear exactly when the body is longer than the limit. The first body
    // has 15 bytes, the second 1,000,006.
    EXPECT_EQ(r.Body.find("...[cut ") != std::string::npos, body.size() > cMaxEchoedTextBytes) << r.Body.substr(0, 300);
  }
}

TEST(WebMethodsTest, ASoapBodyOverTheLimitIsRefusedUnread) {
  // With 1,100,000 digits the body passes the size limit, while the previous test's body of
  // 1,000,006 bytes still reaches the XML reader. A changed limit must stay between the two sizes
  // or these tests need new ones.
  std::string big = "<AddNumbers><A>" + std::string(1100000, '1') + "</A></AddNumbers>";
  THarnessResponse r = Soap(big);
  // The refusal is searched for as text and not parsed as a SOAP fault, and the log entry must be
  // exactly that text.
  EXPECT_NE(r.Body.find("Http Error 413 - Request too large"), std::string::npos) << r.Body.substr(0, 300);
  EXPECT_EQ(r.LogData, "Http Error 413 - Request too large");
}

// ---------------------------------------------------------------------------------------
// JSON.

TEST(WebMethodsTest, AJsonCallIsAnswered) {
  for (std::string name : {"AddNumbers", "addnumbers"}) {
    // B is sent as a string and still read as the integer 40, so the sum is 42. The loop around it
    // shows that the method name is matched without regard to case.
    THarnessResponse r = Json(name, R"({"A":2,"B":"40","APIVersion":"3"})");
    EXPECT_EQ(r.StatusLine, "200 OK");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r.HasHeader("ErrorCode"));
    EXPECT_EQ(r.Body, R"({"MethodResult":42,"APIVersion":"3"})");
  }
}

TEST(WebMethodsTest, JsonFailuresAnswerTheErrorObject) {
  struct Case {
    std::string method, body;
    std::string message, code;
  };
  // Errors that carry no code of their own are reported as "-1"; Fail keeps its 17. An empty body
  // and a body that is an array fail differently, and the last name comes back decoded, as plain
  // text inside the JSON string.
  const std::vector<Case> cases = {
      {"Fail", "{}", "The <operation> failed & said so.", "17"},
      {"NoSuchMethod", "{}", "Unknown operation \"NoSuchMethod\"!", "-1"},
      {"AddNumbers", "", "Missing request details for \"AddNumbers\"!", "-1"},
      {"AddNumbers", "[1]", "Invalid class typecast", "-1"},
      {"%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", "{}", "Unknown operation \"<img src=x onerror=alert(1)>\"!", "-1"},
  };
  for (const Case& c : cases) {
    THarnessResponse r = Json(c.method, c.body);
    EXPECT_EQ(r.StatusLine, "200 OK") << c.method;
    // The code is given twice, in this header and in the object's "__errorcode__", and both must
    // agree. The HTTP status stays 200 for these failures.
    EXPECT_EQ(r.Header("ErrorCode"), c.code) << c.method;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << c.method;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.method;
    ASSERT_FALSE(r.Body.empty());
    EXPECT_EQ(r.Body.back(), '\r');
    std::unique_ptr<TJSONObject> error = JSON::Parse(r.Body);
    ASSERT_NE(error, nullptr) << r.Body;
    EXPECT_EQ(JSONObjectToString(*error, "__jsonerror__"), c.message) << r.Body;
    EXPECT_EQ(JSONObjectToString(*error, "__errorcode__"), c.code) << r.Body;
  }
}

// ---------------------------------------------------------------------------------------
// An overlong operation name is repeated cut, in both forms.

TEST(WebMethodsTest, AnOverlongOperationNameIsRepeatedCut) {
  const std::string name(1000000, 'A');
  // The kept part is cMaxEchoedNameBytes long, and the marker counts the bytes left out: 1,000,000
  // less that constant.
  const std::string message = "Unknown operation \"" + std::string(cMaxEchoedNameBytes, 'A') + "...[cut " +
                              std::to_string(name.size() - cMaxEchoedNameBytes) + " bytes]\"!";

  THarnessResponse soap = Soap("<" + name + "/>");
  EXPECT_EQ(soap.StatusLine, "200 OK");
  EXPECT_LT(soap.Body.size(), 4096u);
  auto reply = Envelope(soap);
  ASSERT_NE(reply->FindSoapFault(), nullptr) << soap.Body.substr(0, 300);
  // The fault string holds no more than the first 255 characters of the message, while the detail
  // below carries all of it.
  EXPECT_EQ(reply->FindFaultChild(1)->ElementData, message.substr(0, 255));
  EXPECT_EQ(reply->FindFaultChild(3)->ElementData, message);

  THarnessResponse json = Json(name, "{}");
  EXPECT_EQ(json.StatusLine, "200 OK");
  EXPECT_LT(json.Body.size(), 4096u);
  std::unique_ptr<TJSONObject> error = JSON::Parse(json.Body);
  ASSERT_NE(error, nullptr) << json.Body.substr(0, 300);
  EXPECT_EQ(JSONObjectToString(*error, "__jsonerror__"), message);
}

// ---------------------------------------------------------------------------------------
// Who may call a web method: a program with POST, or a page of the server's own origin.

// The operation "Record" in one form, and the count of its calls.
struct TForm {
  std::string Name;
  std::string Query;
  std::string Body;
  std::string ContentType;
  // Points at the live counter, so a test reads it before and after a request to see whether the
  // method ran.
  int* Calls;
};

std::vector<TForm> RecordForms() {
  return {{"soap", "cls=soap", SoapEnvelope("<Record/>"), "text/xml", &gvSoapRecordCalls},
          {"json", "cls=json&jsonmethod=Record", "{}", "application/json", &gvJsonRecordCalls}};
}

// The message of an error answer in the form's own shape (the fault string of a SOAP
// fault, the message of the JSON error object); empty for an answer that is no error.
std::string ErrorMessageOf(const TForm& form, const THarnessResponse& r) {
  if (form.Name == "soap") {
    auto reply = Envelope(r);
    // The text is copied into a string of its own, because the parsed reply is destroyed on
    // return.
    return reply->FindSoapFault() ? reply->FindFaultChild(1)->ElementData.str() : std::string();
  }
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  std::unique_ptr<TJSONObject> error = JSON::Parse(r.Body);
  // A reply without "__jsonerror__" is a success and gives an empty message.
  if (!error || !error->Field("__jsonerror__")) return {};
  // The code of the refusal is its status.
  EXPECT_EQ(JSONObjectToString(*error, "__errorcode__"), std::to_string(r.StatusCode)) << r.Body;
  // This holds for refusals by method or origin, such as 405 with code "405". Errors raised inside
  // a method answer 200 with another code, so this helper does not suit them.
  EXPECT_EQ(r.Header("ErrorCode"), std::to_string(r.StatusCode));
  return JSONObjectToString(*error, "__jsonerror__");
}

TEST(WebMethodsTest, WebMethodsAnswerPostOnly) {
  for (const TForm& form : RecordForms()) {
    for (std::string method : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
      const int calls = *form.Calls;
      THarnessResponse r = RunRequest(Request(method, form.Query, form.Body, form.ContentType), &::EntryProc);
      EXPECT_EQ(r.StatusLine, "405 Method Not Allowed") << form.Name << " " << method;
      EXPECT_EQ(r.Header("Allow"), "POST") << form.Name << " " << method;
      // A reply to HEAD carries no body in HTTP, so only its status and headers are checked.
      if (method != "HEAD") {
        EXPECT_EQ(ErrorMessageOf(form, r), "Web methods are called with POST only.") << r.Body;
      }
      EXPECT_EQ(*form.Calls, calls) << form.Name << " " << method;
    }
    // The same request sent with POST must succeed and raise the count by one, which shows that
    // the refusals above came from the method alone.
    const int calls = *form.Calls;
    THarnessResponse r = RunRequest(Request("POST", form.Query, form.Body, form.ContentType), &::EntryProc);
    EXPECT_EQ(r.StatusLine, "200 OK") << form.Name;
    EXPECT_EQ(ErrorMessageOf(form, r), "") << r.Body;
    EXPECT_EQ(*form.Calls, calls + 1) << form.Name;
  }
  // The proxies of both forms refuse before they look at the target.
  for (std::string kind : {"spxy", "jpxy"}) {
    // The 405 shows the order of the checks: with POST, the same target gets the proxy's own "403
    // Forbidden" message instead.
    THarnessResponse r =
        RunRequest(Request("GET", "cls=" + kind + "&ServiceURL=http%3A%2F%2F127.0.0.1%3A9%2F", "", "text/plain"),
                   &::EntryProc);
    EXPECT_EQ(r.StatusLine, "405 Method Not Allowed") << kind;
    EXPECT_NE(r.Body.find("Web methods are called with POST only."), std::string::npos) << r.Body;
  }
}

TEST(WebMethodsTest, APageOfAnotherOriginCannotCallAWebMethod) {
  struct Case {
    std::string host;
    bool https;
    std::string origin;  // empty: no Origin header
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"localhost", false, "", true},
      {"localhost", false, "http://localhost", true},
      {"LocalHost", false, "HTTP://LOCALHOST:80", true},
      {"localhost:8080", false, "http://localhost:8080", true},
      {"127.0.0.1:8080", true, "https://127.0.0.1:8080", true},
      {"localhost", true, "https://localhost:443", true},
      {"[::1]", false, "http://[::1]:80", true},
      {"localhost", true, "", true},
      {"localhost", false, "null", false},
      {"localhost", false, "http://evil.example", false},
      {"localhost", false, "http://localhost.evil.example", false},
      {"localhost", false, "http://localhost:8080", false},
      {"localhost:8080", false, "http://localhost", false},
      {"localhost", false, "https://localhost", false},
      {"localhost", true, "http://localhost", false},
      {"localhost", false, "http://localhost/", false},
  };
  for (const TForm& form : RecordForms()) {
    for (const Case& c : cases) {
      std::vector<std::pair<std::string, std::string>> headers = {{"Host", c.host}};
      // An empty origin leaves the header out instead of sending it empty, which would be a
      // different case.
      if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
      THarnessRequest request = Request("POST", form.Query, form.Body, form.ContentType, headers);
      // The Host header names no scheme, so this flag supplies the one the origin is compared
      // with.
      request.Https = c.https;
      const int calls = *form.Calls;
      THarnessResponse r = RunRequest(request, &::EntryProc);
      const std::string what = form.Name + " Host " + c.host + (c.https ? " (https)" : "") + " Origin " + c.origin;
      EXPECT_EQ(r.StatusLine, c.accepted ? "200 OK" : "403 Forbidden") << what;
      EXPECT_EQ(ErrorMessageOf(form, r), c.accepted ? "" : "Web methods are not called from pages of another origin.")
          << what << ": " << r.Body;
      // A refused request must leave the counter alone: the status by itself would not show that
      // the method had not run.
      EXPECT_EQ(*form.Calls, calls + (c.accepted ? 1 : 0)) << what;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Proxies: no target is configured, so nothing is forwarded.

TEST(WebMethodsTest, TheProxiesForwardNowhereUnlessConfigured) {
  THarnessResponse soap = Post("cls=spxy&ServiceURL=http%3A%2F%2F127.0.0.1%3A9%2F", "<x/>", "text/xml");
  auto reply = Envelope(soap);
  ASSERT_NE(reply->FindSoapFault(), nullptr) << soap.Body;
  EXPECT_EQ(reply->FindFaultChild(1)->ElementData, "SOAP: Error (403 Forbidden). The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini.");

  THarnessResponse json = Post("cls=jpxy&ServiceURL=http%3A%2F%2F127.0.0.1%3A9%2F", "{}", "application/json");
  // The proxy's refusal has the general code "-1" and names the 403 only in its text, unlike the
  // refusals by method or origin, whose code is the status.
  EXPECT_EQ(json.Header("ErrorCode"), "-1");
  EXPECT_EQ(json.Header("X-Content-Type-Options"), "nosniff");
  // The whole text is compared, including the space after the comma and the closing carriage
  // return, so a change to how the error object is written shows here.
  EXPECT_EQ(json.Body, "{\"__jsonerror__\":\"JSON: Error (403 Forbidden). The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini.\", \"__errorcode__\":\"-1\"}\r");
}

}  // namespace
}  // namespace quarn
