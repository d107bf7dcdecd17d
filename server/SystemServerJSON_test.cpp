/*
 * Runs the JSON function table, the text helpers, the request reader, the JSON server and proxy
 * and the web-method objects against a fake host and a fake outgoing post. The test functions
 * enter the shared table while the program loads, since the first lookup closes it to
 * registrations. Server tests mostly send a query and a body through Handle, directly or by way of
 * Call, and compare the copied answer; ErrorOf takes an error body apart. Test functions leave
 * their traces in globals, which tests reset before a run, and tests that switch process-wide
 * settings set them back at their end.
 */
#include "server/SystemServerJSON.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemXML.h"
#include "base/Winux.h"
#include "server/SystemInternet.h"
#include "server/SystemXApp.h"
#include "tests/support/FakeWebMethodHost.h"

namespace quarn {
namespace {

// ---------------------------------------------------------------------------------------
// A host adapter holding one request.

using test_support::TFakeAdapter;
using test_support::TTestHost;

// Shared by the tests that run a server. The monitor test switches its Mode, which JSONMonitorOn
// reads through HttpServerHost, and leaves it at rmPlugIn.
TTestHost gHost;

// Owns copies of what the response held, so it stays valid after the adapter, the handler and the
// response of the run are gone.
struct TAnswer {
  std::string Body;
  std::string ContentType;
  std::string ErrorCode;  // the "ErrorCode" header, with its leading blank
  std::string NoSniff;
  int32_t Status = 0;
};

// Runs one request through the handler the application's table holds for its kind.
TAnswer Handle(const std::string& query, const std::string& body) {
  SetHttpServerHost(&gHost);
  TFakeAdapter adapter(query, body);
  test_support::THandlerRun run(adapter);
  // Without a handler run.Server could not be used; the exception fails the test and names the
  // query instead.
  if (!run.MakeHandler()) throw std::runtime_error("no handler for " + query);
  // A failing web method does not throw out of here: the server turns the exception into an answer
  // through HandleException, so tests look for failures in the body and the "ErrorCode" header.
  run.Server->ProcessRequest();
  THttpResponse& response = run.Response;
  return {std::string(response.View()), response.ContentType, response.GetHeader("ErrorCode"),
          response.GetHeader("X-Content-Type-Options"), response.StatusCode()};
}

// The method name goes into the query as it is. A name with characters that need percent escapes
// is passed to Handle already escaped.
TAnswer Call(const std::string& method, const std::string& body) { return Handle("cls=json&jsonmethod=" + method, body); }

// ---------------------------------------------------------------------------------------
// Test functions, registered while the program loads as the product's units do.

std::string gvCalled;

// Reads one value through the request serializer and one through the header serializer. In the
// JSON form both are the same reader over the one body object, so "APIVersion" is an ordinary
// member beside "Value".
std::unique_ptr<TJSONObject> GetItems(TJSONServer& server) {
  gvCalled = "GetZEN_Items";
  std::string value;
  std::string version;
  server.RequestSerializer()->ReadString("Value", value);
  server.RequestHeaderSerializer()->ReadString("APIVersion", version);
  auto result = std::make_unique<TJSONObject>();
  result->AddString("MethodResult", "got " + value);
  result->AddString("APIVersion", version);
  result->AddInteger("Records", 3);
  return result;
}
// Returns no object and leaves AnswerText empty, the case in which the server answers "{}".
std::unique_ptr<TJSONObject> NoAnswer(TJSONServer&) {
  gvCalled = "NoAnswer";
  return nullptr;
}
// The client gets the first text and the code 42; the expected message in the failure test holds
// nothing of the technical text.
std::unique_ptr<TJSONObject> FailFramework(TJSONServer&) { RaiseError("user text", "technical text", 42, llWarn); }
std::unique_ptr<TJSONObject> FailWithCode(TJSONServer&) { throw EExceptionWithCode("coded", 7); }
// A plain standard exception carries no code, so HandleException keeps its default of -1. The text
// mixes a quote, a slash, a line feed and a control character to exercise the escaping.
std::unique_ptr<TJSONObject> FailPlain(TJSONServer&) { throw std::runtime_error("a \"quote\", a / slash\nand \x01 too"); }
// Write their answers into the response as they go: one whole, one failing half-way.
std::unique_ptr<TJSONObject> WriteAnswer(TJSONServer& server, bool AFail) {
  // The writer collects in AnswerText and passes the text on to the response, so parts of the
  // answer can be in the response before the method returns.
  TJSONTextWriter w(server.AnswerText, *server.Response);
  w.BeginObject();
  w.Name("Records");
  w.BeginList();
  for (int i = 0; i < 5000; ++i) {
    w.String("record " + std::to_string(i));
    w.Spill();
  }
  // Leaves with the list and the object still open. Execute must then drop what was already passed
  // to the response, or the error object would follow half an answer.
  if (AFail) throw std::runtime_error("failed mid answer");
  w.EndList();
  w.EndObject();
  w.Finish();
  // Set only after Finish, when the whole text is in the response. Without it Execute would take
  // the nullptr for an empty answer and append "{}".
  server.AnswerWritten = true;
  return nullptr;
}
std::unique_ptr<TJSONObject> WrittenAnswer(TJSONServer& server) { return WriteAnswer(server, false); }
std::unique_ptr<TJSONObject> FailMidAnswer(TJSONServer& server) { return WriteAnswer(server, true); }
// The table tests compare First and Second by address to see which registration a lookup returns.
std::unique_ptr<TJSONObject> First(TJSONServer&) {
  gvCalled = "first";
  return nullptr;
}
std::unique_ptr<TJSONObject> Second(TJSONServer&) {
  gvCalled = "second";
  return nullptr;
}
// Keeps what it saw of the request object.
const TJSONObject* gvSeenRequest = nullptr;
std::unique_ptr<TJSONObject> SeeRequest(TJSONServer& server) {
  // The server frees the request object once the method returns, so the kept pointer may only be
  // compared with nullptr afterwards, not followed.
  gvSeenRequest = server.JSONRequest.get();
  return nullptr;
}

// The initializer runs before main and so before a test can look a name up; a registration after
// that raises ELateRegistration. JSONMethods builds its table on first call, so the order in which
// source files are initialized does not matter.
[[maybe_unused]] const bool gvRegistered = [] {
  TJSONMethods& m = JSONMethods();
  m.RegisterJSONWebMethod("GetZEN_Items", &GetItems);
  m.RegisterJSONWebMethod("NoAnswer", &NoAnswer);
  m.RegisterJSONWebMethod("FailFramework", &FailFramework);
  m.RegisterJSONWebMethod("FailWithCode", &FailWithCode);
  m.RegisterJSONWebMethod("FailPlain", &FailPlain);
  m.RegisterJSONWebMethod("Twice", &First);
  m.RegisterJSONWebMethod("SeeRequest", &SeeRequest);
  m.RegisterJSONWebMethod("WrittenAnswer", &WrittenAnswer);
  m.RegisterJSONWebMethod("FailMidAnswer", &FailMidAnswer);
  return true;
}();

// ---------------------------------------------------------------------------------------
// The table.

TEST(JSONMethodsTest, NamesAreSortedWithoutCase) {
  std::vector<std::string> names = JSONMethods().Names();
  // Strictly less, not less or equal: this also rules out two entries that differ only in case.
  // The binary search of the lookup relies on this order.
  for (size_t i = 1; i < names.size(); ++i) EXPECT_LT(CompareText(names[i - 1], names[i]), 0) << names[i];
  EXPECT_EQ(std::count(names.begin(), names.end(), "Twice"), 1);
  EXPECT_EQ(JSONMethods().GetJSONWebMethod("twice"), &First);
  // The library's own function is there.
  EXPECT_EQ(JSONMethods().GetJSONWebMethod("DummyWebMethod"), &DummyWebMethodJSON);
}

TEST(JSONMethodsTest, LookupIgnoresCase) {
  struct Case {
    std::string name;
    TJSONMethod method;
  };
  // The near misses check the comparison after the binary search: "GetZEN_Item" lands on the entry
  // "GetZEN_Items" and "GetZEN_Items_" just behind it, and both must give nullptr rather than the
  // neighbour's function.
  const std::vector<Case> cases = {
      {"GetZEN_Items", &GetItems}, {"getzen_items", &GetItems}, {"GETZEN_ITEMS", &GetItems},
      {"GetZEN_Items_", nullptr},  {"GetZEN_Item", nullptr},    {"", nullptr},
      {"noanswer", &NoAnswer},     {"dummywebmethod", &DummyWebMethodJSON},
  };
  for (const Case& c : cases) EXPECT_EQ(JSONMethods().GetJSONWebMethod(c.name), c.method) << c.name;
}

TEST(JSONMethodsTest, ARegistrationAfterTheFirstLookupIsRefused) {
  // Closes the table, so the test does not depend on another one having made a lookup before it.
  JSONMethods().GetJSONWebMethod("NoAnswer");
  const int before = JSONMethods().Count();
  EXPECT_THROW(JSONMethods().RegisterJSONWebMethod("Late", &NoAnswer), ELateRegistration);
  EXPECT_EQ(JSONMethods().Count(), before);
  EXPECT_EQ(JSONMethods().GetJSONWebMethod("Late"), nullptr);
}

TEST(JSONMethodsTest, AFreshTableKeepsItsOrderWhateverTheRegistrationOrder) {
  // A table of its own is still open to registrations, whatever lookups were made in the shared
  // one.
  TJSONMethods table;
  for (std::string name : {"b", "A", "c", "_x", "Z9"}) table.RegisterJSONWebMethod(name, &NoAnswer);
  // Letters compare as lower case: '_' is 95 and 'a' is 97, so "_x" leads. Folded to upper case,
  // where 'A' to 'Z' are 65 to 90, it would come last.
  EXPECT_EQ(table.Names(), (std::vector<std::string>{"_x", "A", "b", "c", "Z9"}));
  table.RegisterJSONWebMethod("ignored", nullptr);
  EXPECT_EQ(table.Count(), 5);
}

// A name registered again, in any case and with any function, changes nothing: the first
// function stays and the table keeps one entry.
TEST(JSONMethodsTest, ASecondRegistrationOfOneNameChangesNothing) {
  TJSONMethods table;
  table.RegisterJSONWebMethod("Twice", &First);
  for (std::string name : {"Twice", "TWICE", "twice"}) {
    table.RegisterJSONWebMethod(name, &Second);
    table.RegisterJSONWebMethod(name, &First);
  }
  // A new name still goes in after the ignored ones, and in front of "Twice", as Names shows
  // below.
  table.RegisterJSONWebMethod("Other", &Second);
  EXPECT_EQ(table.Count(), 2);
  EXPECT_EQ(table.Names(), (std::vector<std::string>{"Other", "Twice"}));
  // The lookups come last because the first of them closes this table too; a registration after it
  // would raise.
  for (std::string name : {"Twice", "TWICE", "twice"}) EXPECT_EQ(table.GetJSONWebMethod(name), &First) << name;
  EXPECT_EQ(table.GetJSONWebMethod("other"), &Second);
}

// ---------------------------------------------------------------------------------------
// Texts.

TEST(JSONTextTest, EncodeJsonString) {
  // The string with the zero byte is given its length, as the literal alone would end at that
  // byte. Control characters without a short form become four upper-case hex digits, while 0x7F
  // and bytes that are no UTF-8 pass unchanged. Escaping the slash keeps "</script>" from
  // appearing literally in the output.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\"/\\", "\\\"\\/\\\\"},
      {std::string("\x01\x1f\x00", 3), "\\u0001\\u001F\\u0000"},
      {"\x7f", "\x7f"},
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},
      {"</script>", "<\\/script>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EncodeJsonString(in), out) << in;
}

TEST(JSONTextTest, TheErrorTextHasOneBlankAndTwoStrings) {
  EXPECT_EQ(JSONErrorText("Unknown operation \"X\"!", -1),
            "{\"__jsonerror__\":\"Unknown operation \\\"X\\\"!\", \"__errorcode__\":\"-1\"}");
  EXPECT_EQ(JSONErrorText("", 42), "{\"__jsonerror__\":\"\", \"__errorcode__\":\"42\"}");
}

// ---------------------------------------------------------------------------------------
// The request reader.

TEST(JSONSerializerTest, ReadStringGivesTheValueAsText) {
  std::unique_ptr<TJSONObject> obj = JSON::Parse(
      R"({"s":"text","i":12,"f":1.5,"t":true,"n":null,"o":{"a":[1,"x"]},"l":[1,2],"e":""})");
  ASSERT_NE(obj, nullptr);
  TJSONSerializer reader(obj.get());
  // "S" finds nothing because member names are case-sensitive, unlike method names. In the name
  // with the attribute text only the part before the first blank, "s", is looked up.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s", "text"}, {"i", "12"},  {"f", "1.5"},           {"t", "true"},
      {"n", ""},     {"missing", ""}, {"o", R"({"a":[1,"x"]})"}, {"l", "[1,2]"},
      {"e", ""},     {"s xsi:type=\"xsd:string\"", "text"}, {"S", ""},
  };
  for (const auto& [name, value] : cases) {
    // ReadString has to empty the target even when it finds no value; a leftover "stale" would
    // show that it did not.
    std::string s = "stale";
    reader.ReadString(name, s);
    EXPECT_EQ(s, value) << name;
  }
  int32_t i = 0;
  // TJSONSerializer overrides only ReadString, so this checks the inherited integer reader on top
  // of it.
  reader.ReadInteger("i", i);
  EXPECT_EQ(i, 12);

  TJSONSerializer empty;
  std::string s = "stale";
  empty.ReadString("s", s);
  EXPECT_EQ(s, "");
}

// ---------------------------------------------------------------------------------------
// The JSON server.

TEST(JSONServerTest, AMethodAnswersItsObject) {
  for (std::string name : {"GetZEN_Items", "getzen_items"}) {
    gvCalled.clear();
    TAnswer a = Call(name, R"({"Value":"v\/1","APIVersion":"2.1"})");
    EXPECT_EQ(gvCalled, "GetZEN_Items");
    // The value arrives as "v\/1", is read as "v/1" and is escaped again on the way out. The
    // members stand in the order in which GetItems added them.
    EXPECT_EQ(a.Body, R"({"MethodResult":"got v\/1","APIVersion":"2.1","Records":3})");
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.ErrorCode, "");
    EXPECT_EQ(a.ContentType, "application/json; charset=utf-8");
    EXPECT_EQ(a.NoSniff, " nosniff");
  }
}

TEST(JSONServerTest, AMethodWithoutAnswerGivesAnEmptyObject) {
  // The last body shows that parsing ends with the object: a blank before it and text after it are
  // accepted.
  for (std::string body : {"{}", R"({"a":1})", " {\"a\":1} trailing"}) {
    gvCalled.clear();
    TAnswer a = Call("NoAnswer", body);
    EXPECT_EQ(gvCalled, "NoAnswer") << body;
    EXPECT_EQ(a.Body, "{}") << body;
  }
}

TEST(JSONServerTest, TheRequestObjectLivesOnlyWhileTheMethodRuns) {
  SetHttpServerHost(&gHost);
  TFakeAdapter adapter("cls=json&jsonmethod=SeeRequest", R"({"a":1})");
  THttpRequest request(adapter);
  THttpResponse response(adapter);
  // Built by hand instead of through Handle, so that the server can still be examined after the
  // request has run.
  TJSONServer server(request, response);
  gvSeenRequest = nullptr;
  server.ProcessRequest();
  EXPECT_NE(gvSeenRequest, nullptr);
  EXPECT_EQ(server.JSONRequest, nullptr);
  std::string s = "stale";
  // Execute takes the request object away from the reader as well, so a read at this point gives
  // an empty text and does not touch the freed tree.
  server.RequestSerializer()->ReadString("a", s);
  EXPECT_EQ(s, "");
  EXPECT_EQ(server.ResponseSerializer(), nullptr);
  EXPECT_EQ(server.ResponseHeaderSerializer(), nullptr);
}

// The parts of a JSON error answer.
struct TError {
  std::string Message, Code;
};
TError ErrorOf(const TAnswer& a) {
  // HandleException writes the error with WritelnString, which ends it with a carriage return. The
  // test for an empty body comes first because back() needs at least one character.
  if (a.Body.empty() || a.Body.back() != '\r') throw std::runtime_error("no line end: " + a.Body);
  std::unique_ptr<TJSONObject> obj = JSON::Parse(a.Body);
  if (!obj || obj->Count() != 2) throw std::runtime_error("not an error object: " + a.Body);
  return {JSONObjectToString(*obj, "__jsonerror__"), JSONObjectToString(*obj, "__errorcode__")};
}

TEST(JSONServerTest, FailuresAnswerTheErrorObjectAndHeader) {
  struct Case {
    std::string method, body;
    std::string message, code;
  };
  // An empty body and text that is no JSON give no request object and the "Missing request
  // details" message, while valid JSON of another kind raises the type-cast error during parsing.
  // Codes other than -1 come from the exceptions themselves.
  const std::vector<Case> cases = {
      {"NoSuchMethod", "{}", "Unknown operation \"NoSuchMethod\"!", "-1"},
      {"", "{}", "Unknown operation \"\"!", "-1"},
      {"NoAnswer", "", "Missing request details for \"NoAnswer\"!", "-1"},
      {"NoAnswer", "not json", "Missing request details for \"NoAnswer\"!", "-1"},
      {"NoAnswer", "[1,2]", "Invalid class typecast", "-1"},
      {"NoAnswer", "\"text\"", "Invalid class typecast", "-1"},
      {"NoAnswer", "12", "Invalid class typecast", "-1"},
      {"FailFramework", "{}", "user text", "42"},
      {"FailWithCode", "{}", "coded", "7"},
      {"FailPlain", "{}", "a \"quote\", a / slash\nand \x01 too", "-1"},
      // What it wrote into the response before it failed goes.
      {"FailMidAnswer", "{}", "failed mid answer", "-1"},
      {"DummyWebMethod", R"({"DBObject":[1]})", "Invalid class typecast", "-1"},
      {"DummyWebMethod", R"({"DBObject":null})", "Invalid class typecast", "-1"},  // present, not an object
      {"DummyWebMethod", R"({"DBObject":"x"})", "Invalid class typecast", "-1"},
  };
  for (const Case& c : cases) {
    TAnswer a = Call(c.method, c.body);
    // A failed method still answers with 200; HandleException changes the status only for 413 and
    // 501.
    EXPECT_EQ(a.Status, 200) << c.method << c.body;
    EXPECT_EQ(a.ErrorCode, " " + c.code) << c.method << c.body;
    EXPECT_EQ(a.ContentType, "application/json; charset=utf-8") << c.method;
    EXPECT_EQ(a.NoSniff, " nosniff");
    TError e = ErrorOf(a);
    EXPECT_EQ(e.Message, c.message) << a.Body;
    EXPECT_EQ(e.Code, c.code) << a.Body;
  }
}

// An answer written into the response as it goes is the body, whole and once.
TEST(JSONServerTest, AnAnswerWrittenIntoTheResponseIsTheBody) {
  // The expected text has 68903 bytes: 12 for the opening, 68889 for the 5000 quoted records with
  // their commas, and 2 for the end. Comparing it whole would reveal a lost or repeated part, or a
  // "{}" appended by the server.
  TAnswer a = Call("WrittenAnswer", "{}");
  std::string expected = "{\"Records\":[";
  for (int i = 0; i < 5000; ++i) expected += (i ? ",\"record " : "\"record ") + std::to_string(i) + "\"";
  expected += "]}";
  EXPECT_EQ(a.Body, expected);
  EXPECT_EQ(a.ErrorCode, "");
  EXPECT_EQ(a.Status, 200);
}

TEST(JSONServerTest, EscapesInTheErrorBodyAreTheSystemsOwn) {
  TAnswer a = Call("FailPlain", "{}");
  // Compares the raw body, since ErrorOf decodes the escapes and would hide the form in which they
  // were sent.
  EXPECT_EQ(a.Body,
            "{\"__jsonerror__\":\"a \\\"quote\\\", a \\/ slash\\nand \\u0001 too\", \"__errorcode__\":\"-1\"}\r");
}

TEST(JSONServerTest, AnEchoedMethodNameCannotBecomeAPage) {
  // The escapes decode to a script element, which the error message repeats. The JSON content type
  // and the nosniff header tell a browser not to treat that text as a page.
  TAnswer a = Handle("cls=json&jsonmethod=%3Cscript%3Ealert(1)%3C%2Fscript%3E", "{}");
  EXPECT_EQ(a.ContentType, "application/json; charset=utf-8");
  EXPECT_EQ(a.NoSniff, " nosniff");
  EXPECT_EQ(ErrorOf(a).Message, "Unknown operation \"<script>alert(1)</script>\"!");
}

TEST(JSONServerTest, TheFrameworkNoOpMethodAnswersAnEmptyObject) {
  // The member "dbobject" does not match "DBObject", so it counts as missing and its null is
  // ignored; a null under the exact name is an error, as the failure test shows.
  for (std::string body : {"{}", R"({"DBObject":{"Status":2}})", R"({"dbobject":null})"}) {
    TAnswer a = Call("DummyWebMethod", body);
    EXPECT_EQ(a.Body, "{}") << body;
    EXPECT_EQ(a.ErrorCode, "") << body;
  }
}

TEST(JSONServerTest, ContextAndLogLines) {
  SetHttpServerHost(&gHost);
  // "%0D%0A" decodes to a carriage return and a line feed inside the method name, which
  // FormatErrorText appends unchanged.
  TFakeAdapter adapter("cls=json&jsonmethod=Get%0D%0AFake", "{}");
  THttpRequest request(adapter);
  THttpResponse response(adapter);
  TJSONServer server(request, response);
  EXPECT_EQ(server.JSONMethodName, "Get\r\nFake");
  EXPECT_EQ(server.GetContextDescription(), "JSON HttpServer TJSONServer context");
  std::string text;
  server.FormatErrorText(std::runtime_error("x"), text);
  EXPECT_NE(text.find("TJSONServer exception details:\r\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\r\n  |_JSON METHOD: Get\r\nFake\r\n")) << text;
  // The logger shows the name's line break, so the name cannot start a log line of its own.
  const std::string logged = LogSafeText(text);
  EXPECT_EQ(logged.find_first_of("\r\n"), std::string::npos) << logged;
  // Each pair of carriage return and line feed appears as a single visible "\n", both the one
  // inside the name and those around the line.
  EXPECT_TRUE(logged.ends_with(R"(\n  |_JSON METHOD: Get\nFake\n)")) << logged;
}

// ---------------------------------------------------------------------------------------
// The JSON monitor.

std::vector<std::string> gvDebugLines;
void CaptureDebug(const std::string& text) { gvDebugLines.push_back(text); }

TEST(JSONServerTest, TheMonitorGetsTheExchangeInTheDebugModeOnly) {
  XApp().JSONMonitorEnabled = true;
  TDebugOutSink saved = SetDebugOutSink(&CaptureDebug);
  gvDebugLines.clear();
  // The switch is on but the mode is not rmDebug; JSONMonitorOn needs both.
  gHost.Mode = rmPlugIn;
  Call("NoAnswer", R"({"a":1})");
  EXPECT_TRUE(gvDebugLines.empty());

  gHost.Mode = rmDebug;
  Call("NoAnswer", R"({"a":1})");
  EXPECT_EQ(gvDebugLines, std::vector<std::string>{"JSON~$!@$^NoAnswer@@@@{\"a\":1}@@@@{}"});

  gvDebugLines.clear();
  const std::string big(70000, 'x');
  // Called directly, so neither the switch nor the mode matters. The message is 70019 characters
  // long: 10 for the prefix, 1 for the name, 8 for the two separators and 70000 for the request.
  AddToDebugJSON("M", big, "");
  ASSERT_EQ(gvDebugLines.size(), 1u);
  // The marker is added after the cut and so comes on top of cMaxDebugOutSize. The cut falls
  // inside the request, which is why an "x" stands right before the marker.
  EXPECT_EQ(gvDebugLines[0].size(), cMaxDebugOutSize + std::string("<!-- Message Too Large --!>").size());
  EXPECT_TRUE(gvDebugLines[0].ends_with("x<!-- Message Too Large --!>"));

  gvDebugLines.clear();
  // Now the mode is still rmDebug and only the switch is off, the other half of the condition.
  XApp().JSONMonitorEnabled = false;
  Call("NoAnswer", R"({"a":1})");
  EXPECT_TRUE(gvDebugLines.empty());
  gHost.Mode = rmPlugIn;
  SetDebugOutSink(saved);
}

// ---------------------------------------------------------------------------------------
// Web-method objects.

std::vector<std::string> gvSteps;

class StepMethod : public WebMethod {
 public:
  using WebMethod::WebMethod;
  const char* ClassName() const override { return "StepMethod"; }
  bool Fail = false;
  // Records the context stack as it stands during the call, which lets the test see that DoExecute
  // had already opened its line.
  void ExecuteActions() override { gvSteps.push_back("actions:" + ContextStack().AsString()); }
  void Execute() override {
    gvSteps.push_back("execute");
    if (Fail) throw std::runtime_error("step failed");
  }
};

TEST(WebMethodTest, DoExecuteRunsActionsThenExecuteInsideItsContextLine) {
  const bool savedEnabled = gvContextStackEnabled;
  gvContextStackEnabled = true;
  ContextStack().Initialize("test context");
  for (bool fail : {false, true}) {
    gvSteps.clear();
    // DoExecute does not use the server pointer, so nullptr is enough here.
    StepMethod method(nullptr);
    method.Fail = fail;
    if (fail)
      EXPECT_THROW(method.DoExecute(), std::runtime_error);
    else
      method.DoExecute();
    // Both runs leave two entries, because Execute records its step before it throws. ASSERT stops
    // the test before the indexing below if one is missing.
    ASSERT_EQ(gvSteps.size(), 2u);
    EXPECT_NE(gvSteps[0].find("WebMethod StepMethod.Execute"), std::string::npos) << gvSteps[0];
    EXPECT_EQ(gvSteps[1], "execute");
    // The line is gone afterwards, also after a failure.
    EXPECT_EQ(ContextStack().AsString().find("StepMethod"), std::string::npos) << fail;
  }
  ContextStack().Finalize();
  gvContextStackEnabled = savedEnabled;

  WebMethod plain(nullptr);
  EXPECT_STREQ(plain.ClassName(), "WebMethod");
  EXPECT_EQ(plain.SoapServer(), nullptr);
}

TEST(WebMethodTest, TheDummyObjectClassCanBeSet) {
  // With no hook set and no class registered as "TDBObject", the fallback TSerializable is
  // expected.
  EXPECT_EQ(DummyWebMethodObjectClass(), TSerializable::StaticClassInfo());
  // TJSONSerializer serves only as a class that differs from the fallback.
  DummyWebMethodObjectClassHook = [] { return TJSONSerializer::StaticClassInfo(); };
  EXPECT_EQ(DummyWebMethodObjectClass(), TJSONSerializer::StaticClassInfo());
  // The hook is process-wide; left in place, it would change the object that DummyWebMethod
  // creates in later tests.
  DummyWebMethodObjectClassHook = nullptr;
  EXPECT_EQ(DummyWebMethodObjectClass(), TSerializable::StaticClassInfo());
}

// ---------------------------------------------------------------------------------------
// The JSON proxy.

class JSONProxyTest : public ::testing::Test {
 protected:
  // Stands in for the outgoing HTTP call and names the one permitted target. The fixture is built
  // anew for each test, so recorded calls and replies do not carry over.
  test_support::TFakeHttpPost Post{{"https://json.example.com"}};
};

TEST_F(JSONProxyTest, AnAllowedTargetGetsTheBodyAndItsAnswerIsCopied) {
  Post.Reply = R"({"MethodResult":1})";
  Post.Status = "OK";
  // The target address is percent-escaped so that its own "?cls=json" stays part of ServiceURL and
  // is not read as a parameter of the outer request.
  TAnswer a = Handle("cls=jpxy&ServiceURL=https%3A%2F%2Fjson.example.com%2Fq%3Fcls%3Djson&SSLVersion=lvSSLv23",
                  R"({"x":1})");
  ASSERT_EQ(Post.Calls.size(), 1u);
  EXPECT_EQ(Post.Calls[0].URL, "https://json.example.com/q?cls=json");
  EXPECT_EQ(Post.Calls[0].SoapAction, "");
  EXPECT_EQ(Post.Calls[0].Request, R"({"x":1})");
  EXPECT_EQ(Post.Calls[0].SSLVersion, lvSSLv23);
  EXPECT_EQ(a.Body, Post.Reply + "\r");
  // The proxy's constructor replaces the JSON content type set by its base, while the nosniff
  // header added there stays.
  EXPECT_EQ(a.ContentType, "text/plain");
  EXPECT_EQ(a.NoSniff, " nosniff");
}

TEST_F(JSONProxyTest, ATargetThatIsNotAllowedIsNeverContacted) {
  // In order: another host, the permitted host over http instead of https, no address, and a
  // longer host name that merely begins with the permitted one.
  for (std::string url : {"https%3A%2F%2Fevil.example.com%2F", "http%3A%2F%2Fjson.example.com%2F", "",
                          "https%3A%2F%2Fjson.example.com.evil.org%2F"}) {
    TAnswer a = Handle("cls=jpxy&ServiceURL=" + url, "{}");
    EXPECT_TRUE(Post.Calls.empty()) << url;
    // The 403 is only part of the message text; the exception carries no code, so the header says
    // -1.
    EXPECT_EQ(a.ErrorCode, " -1");
    EXPECT_EQ(ErrorOf(a).Message, "JSON: Error (403 Forbidden). The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini.") << url;
  }
}

TEST_F(JSONProxyTest, AStatusOtherThan2xxBecomesAnError) {
  // 404 / 100 is 4, not 2, so Execute raises. The error is built from the code and the status text
  // alone, and the page the target sent is not passed on.
  Post.Code = 404;
  Post.Status = "Not Found";
  Post.Reply = "<html>not found</html>";
  TAnswer a = Handle("cls=jpxy&ServiceURL=https%3A%2F%2Fjson.example.com%2F", "{}");
  EXPECT_EQ(ErrorOf(a).Message, "JSON: Error (404 Not Found).");
  EXPECT_EQ(a.Body.find("<html>"), std::string::npos);
}

}  // namespace
}  // namespace quarn
