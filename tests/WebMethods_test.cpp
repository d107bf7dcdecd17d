// Web methods called as clients call them: whole HTTP requests of the kinds "soap", "json",
// "spxy" and "jpxy" through EntryProc, in-process, answered by the registered stubs and
// JSON functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/Quarn.h"
#include "base/SystemExceptions.h"
#include "base/SystemSoap.h"
#include "base/pvx_json.h"
#include "server/SystemServerJSON.h"
#include "server/SystemWebMethod.h"
#include "tests/harness/QuarnHarness.h"

namespace quarn {
namespace {

using test::RunRequest;
using test::THarnessRequest;
using test::THarnessResponse;

// ---------------------------------------------------------------------------------------
// One operation in both forms, registered as a generated unit registers its own.

class WebMethodsTestStub : public TUnitStub {
 public:
  WebMethodsTestStub() : TUnitStub("_WebMethodsTest") {
    PublishMethod<&WebMethodsTestStub::AddNumbers_>("AddNumbers_");
    PublishMethod<&WebMethodsTestStub::Fail_>("Fail_");
  }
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
  void Fail_(TSoapServer&) { RaiseError("The <operation> failed & said so.", 17, llWarn); }
};

std::unique_ptr<TJSONObject> AddNumbers(TJSONServer& Server) {
  int32_t a = 0;
  int32_t b = 0;
  std::string version;
  Server.RequestSerializer()->ReadInteger("A", a);
  Server.RequestSerializer()->ReadInteger("B", b);
  Server.RequestHeaderSerializer()->ReadString("APIVersion", version);
  auto result = std::make_unique<TJSONObject>();
  result->AddInteger("MethodResult", a + b);
  result->AddString("APIVersion", version);
  return result;
}

std::unique_ptr<TJSONObject> Fail(TJSONServer&) { RaiseError("The <operation> failed & said so.", 17, llWarn); }

[[maybe_unused]] const bool gvRegistered = [] {
  StubManager().RegisterUnitStub(std::make_unique<WebMethodsTestStub>());
  JSONMethods().RegisterJSONWebMethod("AddNumbers", &AddNumbers);
  JSONMethods().RegisterJSONWebMethod("Fail", &Fail);
  return true;
}();

class ApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root = test::MakeTestRoot("");
    setenv("QUARN_ROOT_DIRECTORY", root.c_str(), 1);
    StartupProc();
  }
  void TearDown() override {
    ShutdownProc();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
};

[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

THarnessResponse Post(const std::string& query, const std::string& body, const std::string& contentType) {
  THarnessRequest r;
  r.Method = "POST";
  r.Path = "/quarn/ws";
  r.Query = query;
  r.Header("Host", "localhost");
  r.Header("Content-Type", contentType);
  r.Header("Content-Length", std::to_string(body.size()));
  r.Body = body;
  return RunRequest(r, &::EntryProc);
}

THarnessResponse Soap(const std::string& operationXML, const std::string& header = {}) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">" +
      (header.empty() ? std::string() : "<soap:Header>" + header + "</soap:Header>") + "<soap:Body>" + operationXML +
      "</soap:Body></soap:Envelope>";
  return Post("cls=soap", body, "text/xml; charset=utf-8");
}

THarnessResponse Json(const std::string& method, const std::string& body) {
  return Post("cls=json&jsonmethod=" + method, body, "application/json");
}

std::unique_ptr<TSoapDocument> Envelope(const THarnessResponse& r) {
  auto doc = std::make_unique<TSoapDocument>();
  doc->SetValue(r.Body);
  return doc;
}

// ---------------------------------------------------------------------------------------
// SOAP.

TEST(WebMethodsTest, ASoapCallIsAnswered) {
  THarnessResponse r = Soap("<q:AddNumbers xmlns:q=\"urn:quarn:services\"><A>2</A><B>40</B></q:AddNumbers>",
                            "<APIVersion>3</APIVersion>");
  EXPECT_EQ(r.ReturnCode, 1);
  EXPECT_EQ(r.StatusLine, "200 OK");
  EXPECT_EQ(r.Header("Content-Type"), "text/xml");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  ASSERT_FALSE(r.Body.empty());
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
  THarnessResponse soap = Soap("<DummyWebMethod><DBObject/></DummyWebMethod>");
  auto reply = Envelope(soap);
  EXPECT_EQ(reply->FindSoapFault(), nullptr) << soap.Body;
  EXPECT_NE(reply->FindSoapBody()->Children("DummyWebMethodResponse"), nullptr) << soap.Body;

  THarnessResponse json = Json("dummywebmethod", "{}");
  EXPECT_EQ(json.Body, "{}");
  EXPECT_FALSE(json.HasHeader("ErrorCode"));
}

TEST(WebMethodsTest, ASoapBodyThatIsNotXMLGetsTheErrorPage) {
  THarnessResponse r = Post("cls=soap", "this is not xml", "text/xml");
  EXPECT_EQ(r.StatusLine, "200 OK");
  EXPECT_EQ(r.Header("Content-Type"), "text/html");
  EXPECT_NE(r.Body.find("The resource cannot be found"), std::string::npos) << r.Body.substr(0, 300);
}

TEST(WebMethodsTest, ASoapBodyOverTheLimitIsRefusedUnread) {
  std::string big = "<AddNumbers><A>" + std::string(1100000, '1') + "</A></AddNumbers>";
  THarnessResponse r = Soap(big);
  EXPECT_NE(r.Body.find("Http Error 413 - Request too large"), std::string::npos) << r.Body.substr(0, 300);
  EXPECT_EQ(r.LogData, "Http Error 413 - Request too large");
}

// ---------------------------------------------------------------------------------------
// JSON.

TEST(WebMethodsTest, AJsonCallIsAnswered) {
  for (std::string name : {"AddNumbers", "addnumbers"}) {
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
// Proxies: no target is configured, so nothing is forwarded.

TEST(WebMethodsTest, TheProxiesForwardNowhereUnlessConfigured) {
  THarnessResponse soap = Post("cls=spxy&ServiceURL=http%3A%2F%2F127.0.0.1%3A9%2F", "<x/>", "text/xml");
  auto reply = Envelope(soap);
  ASSERT_NE(reply->FindSoapFault(), nullptr) << soap.Body;
  EXPECT_EQ(reply->FindFaultChild(1)->ElementData, "SOAP: Error (403 Forbidden).");

  THarnessResponse json = Post("cls=jpxy&ServiceURL=http%3A%2F%2F127.0.0.1%3A9%2F", "{}", "application/json");
  EXPECT_EQ(json.Header("ErrorCode"), "-1");
  EXPECT_EQ(json.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(json.Body, "{\"__jsonerror__\":\"JSON: Error (403 Forbidden).\", \"__errorcode__\":\"-1\"}\r");
}

}  // namespace
}  // namespace quarn
