/*
 * Sends fake requests through the SOAP server and the SOAP proxy and checks the answers, the stub
 * registry, and the limits on who may call and what a body may cost to parse. A request goes from
 * Envelope through Handle to the registered handler, and Parse or FaultOf reads the answer back;
 * stub methods leave a trace in gvCalled, which tests clear before a call where a stale trace
 * could mislead. Three test stubs enter the process's registry before main, because the first
 * lookup closes it. The host, the post limits, the session hook and the parse budgets belong to
 * the whole process, so tests that change them set them back.
 */
#include "server/SystemWebMethod.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemXML.h"
#include "base/TextForms.h"
#include "base/Winux.h"
#include "server/SystemInternet.h"
#include "server/SystemServerJSON.h"
#include "server/SystemXApp.h"
#include "tests/support/FakeWebMethodHost.h"

namespace quarn {
namespace {

// ---------------------------------------------------------------------------------------
// A host adapter holding one request.

using test_support::TFakeAdapter;
using test_support::TTestHost;

// One host serves every test of the file. Its Mode decides whether the SOAP monitor is fed, so a
// test that changes it must set it back.
TTestHost gHost;

// What a handler answered.
struct TAnswer {
  std::string Body;
  std::string ContentType;
  int32_t Status = 0;
};

// Runs one request of the kind "soap" (or the given query) through the handler the
// application's table holds for its kind.
TAnswer Handle(const std::string& body, const std::string& query = "cls=soap") {
  // The host is set before the adapter and the handler exist, so that whatever they ask of it
  // already has an answer. Setting the same host again for each request lets a test run alone or
  // in any order.
  SetHttpServerHost(&gHost);
  TFakeAdapter adapter(query, body);
  test_support::THandlerRun run(adapter);
  // A query whose kind has no handler ends the test with the query in the message, instead of
  // running on with a null Server.
  if (!run.MakeHandler()) throw std::runtime_error("no handler for " + query);
  run.Server->ProcessRequest();
  THttpResponse& response = run.Response;
  // The body is copied into a string because View() only looks into the response, which ends with
  // `run` when this function returns.
  return {std::string(response.View()), response.ContentType, response.StatusCode()};
}

// Builds a SOAP envelope around the given content. Both arguments go in as they are, so a caller
// escapes its own text, as in "7 &amp; 8". With an empty header the Header element is left out
// altogether rather than written empty.
std::string Envelope(const std::string& bodyContent, const std::string& header = {}) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">" +
         (header.empty() ? std::string() : "<soap:Header>" + header + "</soap:Header>") + "<soap:Body>" +
         bodyContent + "</soap:Body></soap:Envelope>";
}

// The answer as an envelope.
std::unique_ptr<TSoapDocument> Parse(const TAnswer& a) {
  // The answer is parsed with the carriage return that ends it still in place. Texts read from
  // this document are unescaped, while a.Body holds them as sent.
  auto doc = std::make_unique<TSoapDocument>();
  doc->SetValue(a.Body);
  return doc;
}

// ---------------------------------------------------------------------------------------
// Test stubs, registered while the program loads as the product's units do.

// Which stub and method answered the last call.
std::string gvCalled;

// Stub whose methods cover success, header access and three kinds of failure. Most names end in
// "_" while the requests leave it out, so the calls run through the server's second attempt with
// "_" added; "Get_Items" has none and is the target of names such as "Get.Items".
class TestStubA : public TUnitStub {
 public:
  TestStubA() : TUnitStub("_TestWebMethodsA") {
    PublishMethod<&TestStubA::GetZEN_Items_>("GetZEN_Items_");
    PublishMethod<&TestStubA::Get_Items>("Get_Items");
    PublishMethod<&TestStubA::Headers_>("Headers_");
    // The lambda captures nothing, which is what lets it convert to the plain function pointer
    // TStubMethodProc. It writes "Partial" before it raises, so that a test can show that output
    // written before a failure does not reach the answer.
    PublishMethod("FailFramework_", [](TUnitStub&, TSoapServer& server) {
      server.ResponseSerializer()->WriteString("Partial", "written before the failure");
      RaiseError("Technical <detail> & more", 42, llWarn);
    });
    // A standard exception carries no error code, so the fault's detail is the plain text. The
    // markup in the text shows whether the fault is escaped.
    PublishMethod("FailPlain_", [](TUnitStub&, TSoapServer&) { throw std::runtime_error("plain <b>failure</b> & co"); });
    // Raises the text that the request sent in "Message", so a test chooses the exact length at
    // which the fault's texts are cut.
    PublishMethod("FailLong_", [](TUnitStub&, TSoapServer& server) {
      std::string value;
      server.RequestSerializer()->ReadString("Message", value);
      throw Exception(value);
    });
  }
  // Puts the stub's own name into the trace, because TestStubB publishes the same operation and
  // the trace must tell which of the two ran.
  void GetZEN_Items_(TSoapServer& server) {
    gvCalled = Name() + ".GetZEN_Items_";
    std::string value;
    server.RequestSerializer()->ReadString("Value", value);
    server.ResponseSerializer()->WriteString("MethodResult", "got " + value);
  }
  void Get_Items(TSoapServer&) { gvCalled = Name() + ".Get_Items"; }
  void Headers_(TSoapServer& server) {
    gvCalled = Name() + ".Headers_";
    std::string version;
    // The version is read from the request's header and written to the response's header with "!"
    // added: the mark proves that the value went through this method and was not just copied
    // along.
    server.RequestHeaderSerializer()->ReadString("APIVersion", version);
    server.ResponseHeaderSerializer()->WriteString("APIVersion", version + "!");
  }
};

// Registered after TestStubA: its GetZEN_Items_ is never reached.
class TestStubB : public TUnitStub {
 public:
  // Both lambdas take the name from the stub they are called with, so the trace also proves that
  // the lookup handed over the right object along with the code.
  TestStubB() : TUnitStub("_TestWebMethodsB") {
    PublishMethod("GetZEN_Items_", [](TUnitStub& stub, TSoapServer&) { gvCalled = stub.Name() + ".GetZEN_Items_"; });
    PublishMethod("OnlyInB", [](TUnitStub& stub, TSoapServer&) { gvCalled = stub.Name() + ".OnlyInB"; });
  }
  // A web method that does nothing, used to fill a TStubMethod with a non-null code before a
  // lookup.
  static void Ignore(TUnitStub&, TSoapServer&) {}
};

// A stub class derived from another: its own methods and its base's, its own winning.
class TestBaseStub : public TUnitStub {
 public:
  // The base constructor runs before that of the derived class, so these two entries exist when
  // the derived stub publishes, and a name it publishes again replaces the one from here.
  explicit TestBaseStub(std::string_view name) : TUnitStub(name) {
    PublishMethod("FromBase_", [](TUnitStub&, TSoapServer&) { gvCalled = "base.FromBase_"; });
    PublishMethod("Overridden_", [](TUnitStub&, TSoapServer&) { gvCalled = "base.Overridden_"; });
  }
};
class TestDerivedStub : public TestBaseStub {
 public:
  TestDerivedStub() : TestBaseStub("_TestWebMethodsDerived") {
    // Spelled in capitals on purpose: published names are compared without regard to case, so this
    // replaces the base's "Overridden_" instead of standing beside it.
    PublishMethod("OVERRIDDEN_", [](TUnitStub&, TSoapServer&) { gvCalled = "derived.Overridden_"; });
  }
};

// The variable exists only so that its initialiser runs before main, ahead of any test's lookup; a
// later registration would raise ELateRegistration. The order counts too: TestStubA comes before
// TestStubB and so answers the operation that both publish.
[[maybe_unused]] const bool gvStubsRegistered = [] {
  StubManager().RegisterUnitStub(std::make_unique<TestStubA>());
  StubManager().RegisterUnitStub(std::make_unique<TestStubB>());
  StubManager().RegisterUnitStub(std::make_unique<TestDerivedStub>());
  return true;
}();

// A SOAP server over a request of no operation, for calling stub methods directly.
struct TDirectSoapServer {
  // Members are initialised in the order they are declared, so this one sets the host before the
  // adapter, request, response and server are made. The comma expression calls the function and
  // then yields true as the member's value.
  bool HostSet = (SetHttpServerHost(&gHost), true);
  // "Any" is not published by the stubs here and need not be: the operation is looked up in
  // Execute, which users of this struct do not call. They run a found method against Server
  // directly.
  TFakeAdapter Adapter{"cls=soap", Envelope("<Any/>")};
  THttpRequest Request{Adapter};
  THttpResponse Response{Adapter};
  TSoapServer Server{Request, Response};
};

// ---------------------------------------------------------------------------------------
// The registry.

TEST(StubRegistryTest, TheFrameworkStubIsRegisteredUnderItsUnitName) {
  // Three test stubs and the framework's own stub make four. The number must change with each stub
  // that this test program registers.
  ASSERT_EQ(StubManager().Count(), 4);
  int found = 0;
  for (int i = 0; i < StubManager().Count(); ++i) {
    // The framework stub is searched for by name, so the test does not depend on its place among
    // the test stubs.
    TUnitStub* stub = StubManager().UnitStub(i);
    if (stub->Name() != "_SystemWebMethod") continue;
    ++found;
    EXPECT_NE(dynamic_cast<SystemWebMethodStub*>(stub), nullptr);
    EXPECT_EQ(stub->PublishedNames(), std::vector<std::string>{"DummyWebMethod_"});
    EXPECT_EQ(stub->ProviderClass(), nullptr);
  }
  EXPECT_EQ(found, 1);
}

TEST(StubRegistryTest, NamesAreFoundByRulesOfCaseAndIdentifiers) {
  struct Case {
    std::string name;
    bool found;
    std::string called;
  };
  // The registry turns characters that no identifier may hold into "_", so "Get.Items",
  // "Get$Items" and "Get Items" all become "Get_Items". It tries a name once: "GetZEN_Items" fails
  // here although the SOAP server would find it.
  const std::vector<Case> cases = {
      {"GetZEN_Items_", true, "_TestWebMethodsA.GetZEN_Items_"},
      {"getzen_items_", true, "_TestWebMethodsA.GetZEN_Items_"},
      {"GETZEN_ITEMS_", true, "_TestWebMethodsA.GetZEN_Items_"},
      {"GetZEN_Items", false, ""},  // the "_" retry is the server's, not the registry's
      {"Get.Items", true, "_TestWebMethodsA.Get_Items"},
      {"Get$Items", true, "_TestWebMethodsA.Get_Items"},
      {"Get Items", true, "_TestWebMethodsA.Get_Items"},
      {"Get~Items", true, "_TestWebMethodsA.Get_Items"},
      {"OnlyInB", true, "_TestWebMethodsB.OnlyInB"},
      {"FromBase_", true, "base.FromBase_"},
      {"overridden_", true, "derived.Overridden_"},
      {"Nothing", false, ""},
      {"", false, ""},
  };
  TDirectSoapServer direct;
  TSoapServer& server = direct.Server;
  for (const Case& c : cases) {
    TStubMethod m;
    m.Code = &TestStubB::Ignore;  // must be reset when nothing is found
    m.Data = StubManager().UnitStub(0);
    EXPECT_EQ(StubManager().GetStubMethodByName(c.name, m), c.found) << c.name;
    EXPECT_EQ(static_cast<bool>(m), c.found) << c.name;
    // Nothing more can be checked for a name that was not found: running an empty TStubMethod
    // would call through a null pointer.
    if (!m) continue;
    gvCalled.clear();
    m(server);
    EXPECT_EQ(gvCalled, c.called) << c.name;
  }
}

TEST(StubRegistryTest, LongNamesAreComparedOnTheirFirst255Characters) {
  class LongStub : public TUnitStub {
   public:
    // This stub is asked directly and not registered, since the process's registry is closed by
    // any earlier lookup. The 300 characters are cut to 255 and match the published name; 254
    // characters stay as they are and do not.
    LongStub() : TUnitStub("_Long") {
      PublishMethod(std::string(255, 'a'), [](TUnitStub&, TSoapServer&) { gvCalled = "long"; });
    }
  };
  LongStub stub;
  EXPECT_NE(stub.FindPublishedMethod(std::string(255, 'a')), nullptr);
  EXPECT_NE(stub.FindPublishedMethod(std::string(300, 'a')), nullptr);
  EXPECT_EQ(stub.FindPublishedMethod(std::string(254, 'a')), nullptr);
}

// A second stub of a name, in any case, is appended like any other; lookups ask the stubs
// in registration order, so the first stub that publishes a method still answers it, and a
// method only the later stub publishes is found there.
TEST(StubRegistryTest, ASecondStubOfOneNameIsAppendedAndTheFirstStillAnswers) {
  // Each stub publishes one shared name and one name of its own, so the trace can tell whether the
  // first stub answers for all or a later one was reached.
  struct TNamedStub : TUnitStub {
    TNamedStub(const char* AName, const char* AMethod) : TUnitStub(AName) {
      PublishMethod("Shared_", [](TUnitStub& stub, TSoapServer&) { gvCalled = stub.Name() + ".Shared_"; });
      PublishMethod(AMethod, [](TUnitStub& stub, TSoapServer&) { gvCalled = stub.Name() + ".Own"; });
    }
  };
  // A registry of its own is still open for registration, whatever lookups other tests have made
  // in the process's registry.
  TUnitStubManager registry;
  registry.RegisterUnitStub(std::make_unique<TNamedStub>("_API_WebMethods", "First_"));
  registry.RegisterUnitStub(std::make_unique<TNamedStub>("_api_webmethods", "Second_"));
  registry.RegisterUnitStub(std::make_unique<TNamedStub>("_API_WEBMETHODS", "Third_"));
  // The count is asserted because UnitStub(2) below raises on an index past the end.
  ASSERT_EQ(registry.Count(), 3);
  EXPECT_EQ(registry.UnitStub(0)->Name(), "_API_WebMethods");
  EXPECT_EQ(registry.UnitStub(2)->Name(), "_API_WEBMETHODS");
  struct Case {
    const char* Method;
    const char* Called;  // empty: not found
  };
  // "Shared_" is published by all three and answered by the first; "Second_" and "THIRD_" pass
  // over the stubs that lack them; "Fourth_" is published by none.
  const std::vector<Case> cases = {
      {"Shared_", "_API_WebMethods.Shared_"}, {"shared_", "_API_WebMethods.Shared_"},
      {"First_", "_API_WebMethods.Own"},      {"Second_", "_api_webmethods.Own"},
      {"THIRD_", "_API_WEBMETHODS.Own"},      {"Fourth_", ""},
  };
  TDirectSoapServer direct;
  TSoapServer& server = direct.Server;
  for (const Case& c : cases) {
    gvCalled.clear();
    TStubMethod m;
    // An empty Called means that the lookup must fail, so testing its first character gives the
    // expected result. The assertion also keeps `m` from being run when it was not filled.
    ASSERT_EQ(registry.GetStubMethodByName(c.Method, m), *c.Called != 0) << c.Method;
    if (*c.Called) {
      m(server);
      EXPECT_EQ(gvCalled, c.Called) << c.Method;
    }
  }
}

TEST(StubRegistryTest, ARegistrationAfterTheFirstLookupIsRefused) {
  TStubMethod m;
  // The result does not matter. The lookup is made here so that the registry is closed even when
  // this test runs alone.
  StubManager().GetStubMethodByName("GetZEN_Items_", m);
  const int before = StubManager().Count();
  EXPECT_THROW(StubManager().RegisterUnitStub(std::make_unique<TestStubB>()), ELateRegistration);
  // The refused stub must not have been appended before the exception was raised.
  EXPECT_EQ(StubManager().Count(), before);
}

TEST(StubRegistryTest, TheStubNameIsStoredUnchanged) {
  TUnitStub stub("_API_WebMethods");
  // Blanks and a dot would be changed in an operation name that is looked up, but the name of a
  // unit is kept as given.
  stub.SetName("not an identifier.at all");
  EXPECT_EQ(stub.Name(), "not an identifier.at all");
}

TEST(StubRegistryTest, FaultCodes) {
  EXPECT_EQ(TAbstractSoapServer::FaultCode(sfcVesionMismatch), "soap:VersionMismatch");
  EXPECT_EQ(TAbstractSoapServer::FaultCode(sfcMustUnderstand), "soap:MustUnderstand");
  EXPECT_EQ(TAbstractSoapServer::FaultCode(sfcClient), "soap:Client");
  EXPECT_EQ(TAbstractSoapServer::FaultCode(sfcServer), "soap:Server");
  // The enumeration has a fixed underlying type, so 9 is a valid value of it that none of its
  // enumerators has. FaultCode answers it with an empty text.
  EXPECT_EQ(TAbstractSoapServer::FaultCode(static_cast<TSoapFaultCode>(9)), "");
}

TEST(StubRegistryTest, SSLVersionNames) {
  // Case is ignored but blanks are not trimmed: "lvSSLv2 " with its trailing blank is an unknown
  // name and gets the fallback lvSSLv3, as does the empty text.
  const std::vector<std::pair<std::string, TSoapSSLVersion>> cases = {
      {"lvSSLv3", lvSSLv3}, {"lvsslv2", lvSSLv2}, {"LVSSLV23", lvSSLv23}, {"lvTLSv1", lvTLSv1},
      {"", lvSSLv3},        {"TLS1.3", lvSSLv3},  {"lvSSLv2 ", lvSSLv3},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(SSLVersionFromText(text), version) << text;
}

TEST(StubRegistryTest, TheHandlersAreRegisteredForTheirKinds) {
  // The handlers are only made, not run, so the proxy needs no ServiceURL here.
  for (auto [query, kind] : {std::pair{"cls=soap", "TSoapServer"}, std::pair{"cls=spxy", "TSoapProxyServer"}}) {
    TFakeAdapter adapter(query, Envelope("<M/>"));
    THttpRequest request(adapter);
    THttpResponse response(adapter);
    THttpServerClass cls = GetRegisteredHttpServerClass(request.RequestKind());
    ASSERT_NE(cls, nullptr) << query;
    EXPECT_EQ(cls(request, response)->ClassName(), kind);
  }
}

// ---------------------------------------------------------------------------------------
// The SOAP server.

TEST(SoapServerTest, AnOperationIsFoundWithPrefixCaseAndTheUnderscoreRetry) {
  // "GetZEN_Items" is not published, so the server tries "GetZEN_Items_" next; the last tag
  // matches at the first attempt. The prefix "q:" is dropped before the lookup.
  for (std::string tag : {"GetZEN_Items", "getzen_items", "q:GetZEN_Items", "GetZEN_Items_"}) {
    gvCalled.clear();
    const std::string closing = tag;
    TAnswer a = Handle(Envelope("<" + tag + " xmlns:q=\"urn:x\"><Value>7 &amp; 8</Value></" + closing + ">"));
    EXPECT_EQ(gvCalled, "_TestWebMethodsA.GetZEN_Items_") << tag;
    EXPECT_EQ(a.ContentType, "text/xml") << tag;
    EXPECT_EQ(a.Status, 200);
    ASSERT_FALSE(a.Body.empty());
    // One carriage return ends the body, and nothing else after the envelope.
    EXPECT_EQ(a.Body.back(), '\r') << tag;
    EXPECT_EQ(a.Body.substr(a.Body.size() - 2), ">\r") << tag;
    auto reply = Parse(a);
    EXPECT_EQ(reply->FindSoapFault(), nullptr) << a.Body;
    // The response element repeats the operation as the caller spelled it, without its prefix:
    // "q:GetZEN_Items" has its colon at 1, so the name starts at 2, and the element is
    // "GetZEN_ItemsResponse". "getzen_items" keeps its lower case.
    std::string name = tag.substr(tag.find(':') == std::string::npos ? 0 : tag.find(':') + 1);
    TXMLElement* message = reply->FindSoapBody()->Children(name + "Response");
    ASSERT_NE(message, nullptr) << a.Body;
    // "7 &amp; 8" reaches the method as "7 & 8", is escaped again in the answer and is read back
    // here, so a text escaped twice or not at all would show.
    EXPECT_EQ(message->ChildData("MethodResult"), "got 7 & 8");
  }
}

TEST(SoapServerTest, TheHeaderIsReadAndWrittenThroughTheHeaderSerializers) {
  TAnswer a = Handle(Envelope("<Headers/>", "<APIVersion>2.1</APIVersion>"));
  EXPECT_EQ(gvCalled, "_TestWebMethodsA.Headers_");
  auto reply = Parse(a);
  ASSERT_NE(reply->Children("Header"), nullptr) << a.Body;
  // "2.1" came from the request's header and "!" from the method, so both header serializers were
  // at work.
  EXPECT_EQ(reply->Children("Header")->ChildData("APIVersion"), "2.1!");
  EXPECT_NE(reply->FindSoapBody()->Children("HeadersResponse"), nullptr);
}

TEST(SoapServerTest, DotsAndDollarsInTheOperationAreLookedUpAsUnderscores) {
  // "." cannot start a name in XML text, but may stand inside one.
  gvCalled.clear();
  // "Get.Items" becomes "Get_Items" for the lookup only and is found without the attempt with "_"
  // added. The response element keeps the dot.
  TAnswer a = Handle(Envelope("<Get.Items/>"));
  EXPECT_EQ(gvCalled, "_TestWebMethodsA.Get_Items") << a.Body;
  EXPECT_NE(Parse(a)->FindSoapBody()->Children("Get.ItemsResponse"), nullptr) << a.Body;
}

// The fault of an answer: code, string, actor, detail.
struct TFault {
  std::string Code, String, Actor, Detail, ErrorCode, ErrorMessage;
};
// Reads the parts of a SOAP fault. An answer without a fault raises with its body in the message,
// which ends the test and shows what came instead.
TFault FaultOf(const TAnswer& a) {
  TFault f;
  auto reply = Parse(a);
  if (!reply->FindSoapFault()) throw std::runtime_error("no fault in " + a.Body);
  auto data = [&](int which) {
    TXMLElement* e = reply->FindFaultChild(which);
    // A part that is not there is given as "<missing>", so that tests can tell it from one that is
    // there but empty, such as the actor.
    return e ? e->ElementData.str() : std::string("<missing>");
  };
  f.Code = data(0);
  f.String = data(1);
  f.Actor = data(2);
  f.Detail = data(3);
  // ErrorCode and ErrorMessage stand inside the detail for framework exceptions only. For others
  // the detail holds plain text, and both fields read "<missing>".
  if (TXMLElement* d = reply->FindFaultChild(3)) {
    f.ErrorCode = d->Children("ErrorCode") ? d->ChildData("ErrorCode") : "<missing>";
    f.ErrorMessage = d->Children("ErrorMessage") ? d->ChildData("ErrorMessage") : "<missing>";
  }
  return f;
}

TEST(SoapServerTest, UnknownOperationsAnswerAServerFault) {
  struct Case {
    std::string body;
    std::string message;
  };
  // With no element in the SOAP body, or no body at all, the operation name keeps its initial
  // value "Unknown", and the message names that.
  const std::vector<Case> cases = {
      {Envelope("<NoSuchOperation><x/></NoSuchOperation>"), "Unknown operation \"NoSuchOperation\"!"},
      {Envelope("<ns1:NoSuchOperation xmlns:ns1=\"urn:a\"/>"), "Unknown operation \"NoSuchOperation\"!"},
      {Envelope(""), "Unknown operation \"Unknown\"!"},
      {Envelope("<!-- only a comment -->"), "Unknown operation \"Unknown\"!"},
      {"<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"/>", "Unknown operation \"Unknown\"!"},
  };
  for (const Case& c : cases) {
    TAnswer a = Handle(c.body);
    // A failed operation still answers with status 200. Callers have to look for the fault in the
    // body.
    EXPECT_EQ(a.Status, 200) << c.body;
    EXPECT_EQ(a.ContentType, "text/xml") << c.body;
    EXPECT_EQ(a.Body.back(), '\r');
    TFault f = FaultOf(a);
    EXPECT_EQ(f.Code, "soap:Server") << c.body;
    EXPECT_EQ(f.String, c.message) << c.body;
    EXPECT_EQ(f.Actor, "") << c.body;
    // A plain exception: the detail is the message itself.
    EXPECT_EQ(f.Detail, c.message) << c.body;
    EXPECT_EQ(f.ErrorCode, "<missing>");
  }
}

// A fault is the body's only child: what the operation wrote into its response element
// before it failed is not answered beside it, nor is an empty response element.
TEST(SoapServerTest, AFaultIsTheOnlyChildOfTheBody) {
  // The first method fails after it wrote output, the second before it wrote any, and the third
  // name is never found, so the fault is checked at three different states of the response.
  for (const char* request : {"<FailFramework/>", "<FailPlain/>", "<NoSuchOperation/>"}) {
    TAnswer a = Handle(Envelope(request));
    auto reply = Parse(a);
    TXMLElement* body = reply->FindSoapBody();
    ASSERT_NE(body, nullptr) << request;
    EXPECT_EQ(body->ChildCount(), 1) << a.Body;
    EXPECT_NE(body->Children("Fault"), nullptr) << a.Body;
    EXPECT_EQ(a.Body.find("written before the failure"), std::string::npos) << a.Body;
    // None of the three failure texts contains this word, so finding it would mean that the
    // operation's response element is still there.
    EXPECT_EQ(a.Body.find("Response"), std::string::npos) << a.Body;
  }
}

TEST(SoapServerTest, FrameworkExceptionsCarryTheirCodeInTheDetail) {
  TFault f = FaultOf(Handle(Envelope("<FailFramework/>")));
  EXPECT_EQ(f.Code, "soap:Server");
  EXPECT_EQ(f.String, "Technical <detail> & more");
  // 42 is the code given to RaiseError in the stub. It arrives as text in the detail, while the
  // fault code stays "soap:Server".
  EXPECT_EQ(f.ErrorCode, "42");
  EXPECT_EQ(f.ErrorMessage, "Technical <detail> & more");
}

TEST(SoapServerTest, FaultTextsAreEscapedInTheEnvelope) {
  TAnswer a = Handle(Envelope("<FailPlain/>"));
  // The raw body is searched first, because parsing it would turn the escaped text back into
  // markup and hide the difference.
  EXPECT_EQ(a.Body.find("<b>"), std::string::npos) << a.Body;
  EXPECT_NE(a.Body.find("plain &lt;b&gt;failure&lt;/b&gt; &amp; co"), std::string::npos) << a.Body;
  TFault f = FaultOf(a);
  EXPECT_EQ(f.String, "plain <b>failure</b> & co");
  EXPECT_EQ(f.Detail, "plain <b>failure</b> & co");
}

TEST(SoapServerTest, TheFaultStringIsCutTo255CharactersAndTheDetailTo4096Bytes) {
  struct Case {
    std::string message;
    std::string faultString;
    std::string detail;
  };
  const std::string e2 = "\xC3\xA9";  // a two-byte character
  // The two cuts are independent. With 254 one-byte characters the two-byte character would end at
  // byte 256, so the fault string stops at 254; with 253 it ends at 255 and stays. In the detail,
  // 5000 bytes keep 4096 and report 904 as cut, while 4095 and a two-byte character make 4097, so
  // both bytes of that character go.
  const std::vector<Case> cases = {
      {std::string(255, 'x'), std::string(255, 'x'), std::string(255, 'x')},
      {std::string(256, 'x'), std::string(255, 'x'), std::string(256, 'x')},
      {std::string(1000, 'y'), std::string(255, 'y'), std::string(1000, 'y')},
      // Never inside a character: the cut falls before one that would be split.
      {std::string(254, 'z') + e2 + "tail", std::string(254, 'z'), std::string(254, 'z') + e2 + "tail"},
      {std::string(253, 'z') + e2 + "tail", std::string(253, 'z') + e2, std::string(253, 'z') + e2 + "tail"},
      {std::string(4096, 'w'), std::string(255, 'w'), std::string(4096, 'w')},
      {std::string(5000, 'w'), std::string(255, 'w'), std::string(4096, 'w') + "...[cut 904 bytes]"},
      {std::string(4095, 'v') + e2, std::string(255, 'v'), std::string(4095, 'v') + "...[cut 2 bytes]"},
  };
  for (const Case& c : cases) {
    // The message goes into the request unescaped, which works because none of the cases holds
    // markup.
    TFault f = FaultOf(Handle(Envelope("<FailLong><Message>" + c.message + "</Message></FailLong>")));
    EXPECT_EQ(f.String, c.faultString) << c.message.size();
    EXPECT_EQ(f.Detail, c.detail) << c.message.size();
  }
}

// ---------------------------------------------------------------------------------------
// Who may call a web method.

TEST(WebMethodCallerTest, TheOriginIsTheRequestsOwnOnlyWhenSchemeHostAndPortAreTheSame) {
  struct Case {
    std::string origin;
    bool https;
    std::string host;
    bool own;
  };
  // A port left out counts as the default of the scheme, 80 for http and 443 for https, on either
  // side. Port 65536 is refused even though origin and Host agree, because it is above the highest
  // port, 65535.
  const std::vector<Case> cases = {
      {"http://localhost", false, "localhost", true},
      {"http://localhost:80", false, "localhost", true},
      {"http://localhost", false, "localhost:80", true},
      {"HTTP://LocalHost", false, "LOCALHOST", true},
      {"https://quarn.example:8443", true, "Quarn.Example:8443", true},
      {"https://quarn.example", true, "quarn.example:443", true},
      {"http://[::1]:8080", false, "[::1]:8080", true},
      {"http://[::1]", false, "[::1]", true},
      // Another scheme, host or port.
      {"https://localhost", false, "localhost", false},
      {"http://localhost", true, "localhost", false},
      {"http://localhost:443", true, "localhost", false},
      {"ftp://localhost", false, "localhost", false},
      {"http://localhost:8080", false, "localhost", false},
      {"http://localhost", false, "localhost:8080", false},
      {"http://evil.example", false, "localhost", false},
      {"http://localhost.evil.example", false, "localhost", false},
      {"http://[::1]:8080", false, "[::2]:8080", false},
      // No origin, or more than one.
      {"null", false, "localhost", false},
      {"", false, "localhost", false},
      {"localhost", false, "localhost", false},
      {"http://", false, "", false},
      {"http://localhost/", false, "localhost", false},
      {"http://localhost/path", false, "localhost", false},
      {"http://localhost?x", false, "localhost", false},
      {"http://localhost#x", false, "localhost", false},
      {"http://user@localhost", false, "localhost", false},
      {"http://localhost http://localhost", false, "localhost", false},
      {"http://localhost:", false, "localhost", false},
      {"http://localhost:80x", false, "localhost", false},
      {"http://localhost:65536", false, "localhost:65536", false},
      {"http://localhost:-80", false, "localhost", false},
      {"http://:80", false, ":80", false},
      // A Host header that names no host has no origin either.
      {"http://localhost", false, "", false},
      {"http://localhost", false, "localhost:", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsRequestOrigin(c.origin, c.https, c.host), c.own)
        << "Origin " << c.origin << ", Host " << c.host << (c.https ? " over HTTPS" : "");
}

TEST(WebMethodCallerTest, TheRefusalComesBeforeTheBodyIsRead) {
  struct Case {
    std::string method, origin;
    int32_t refusal;
  };
  // The method is compared with its case, so "post" gets 405. An empty origin stands for a request
  // without the Origin header, which passes as a program's call.
  const std::vector<Case> cases = {
      {"POST", "", 0},           {"post", "", 405}, {"POST", "http://quarn.example", 0},
      {"GET", "", 405},          {"HEAD", "", 405}, {"OPTIONS", "http://quarn.example", 405},
      {"POST", "http://evil.example", 403},        {"POST", "null", 403},
  };
  SetHttpServerHost(&gHost);
  for (const Case& c : cases) {
    // The body is no XML: reading it would raise.
    TFakeAdapter adapter("cls=soap", "not xml");
    adapter.Method = c.method;
    adapter.Vars["HTTP_HOST"] = "quarn.example";
    if (!c.origin.empty()) adapter.Vars["HTTP_ORIGIN"] = c.origin;
    THttpRequest request(adapter);
    THttpResponse response(adapter);
    EXPECT_EQ(WebMethodRefusal(request), c.refusal) << c.method << " " << c.origin;
    if (c.refusal == 0) {
      // Read, and kept for the run: the body's failure is the call's.
      TSoapServer server(request, response);
      EXPECT_THROW(server.Execute(), EXMLParseError) << c.method << " " << c.origin;
      continue;
    }
    // Made without reading the body.
    TSoapServer server(request, response);
    // The name still has its initial value, as no operation was taken from the body.
    EXPECT_EQ(server.WebMethodName, "Unknown");
    // ProcessRequest turns the refusal into an answer instead of letting it out as an exception,
    // so the status and the fault can be read from the response.
    server.ProcessRequest();
    EXPECT_EQ(response.StatusCode(), c.refusal) << c.method << " " << c.origin;
    // The refusal writes "POST" only together with status 405. With 403 the field still reads
    // "Post", and the different spelling tells the two apart.
    EXPECT_EQ(response.Allow, c.refusal == 405 ? "POST" : "Post");
    TFault f = FaultOf({std::string(response.View()), response.ContentType, response.StatusCode()});
    EXPECT_EQ(f.Code, "soap:Server");
    EXPECT_EQ(f.String, c.refusal == 405 ? "Web methods are called with POST only."
                                         : "Web methods are not called from pages of another origin.");
  }
}

// A body that is no XML, or an envelope cut short, fails the call: the server is made, and
// its run answers a SOAP fault naming the reader's error, with nothing in it that no XML
// document may hold (the reader's end-of-text mark, the body's own control bytes).
TEST(SoapServerTest, ABodyThatIsNotXMLIsAnsweredWithAFault) {
  SetHttpServerHost(&gHost);
  // Covers an empty body, plain text, an envelope that ends too early, and one holding a control
  // byte and a byte that is not valid UTF-8.
  for (std::string body : {"", "not xml at all", "<soap:Envelope><unclosed>", "<a>\x01\xff"}) {
    TFakeAdapter adapter("cls=soap", body);
    THttpRequest request(adapter);
    THttpResponse response(adapter);
    TSoapServer server(request, response);
    // Execute is called directly to see the type of the exception, which ProcessRequest would turn
    // into a fault. The same body is then sent again through Handle for the answer.
    EXPECT_THROW(server.Execute(), EXMLParseError) << body;
    const TAnswer a = Handle(body);
    EXPECT_EQ(a.Status, 200) << body;
    EXPECT_EQ(a.ContentType, "text/xml") << body;
    TFault f = FaultOf(a);
    EXPECT_EQ(f.Code, "soap:Server") << body;
    // rfind with start position 0 can match only at the beginning, so this tests that the text
    // starts with the reader's message.
    EXPECT_EQ(f.String.rfind("XML Parse error ( ", 0), 0u) << f.String;
    // XML 1.0 allows tab, carriage return and line feed as the only characters below 0x20. If the
    // fault repeated the body's own byte 0x01, a client could not parse the answer.
    for (char c : a.Body)
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n') << a.Body;
    EXPECT_EQ(FirstInvalidUtf8(a.Body), std::string::npos) << a.Body;
  }
}

TEST(SoapServerTest, TheFieldsAfterConstruction) {
  SetHttpServerHost(&gHost);
  TFakeAdapter adapter("cls=soap", Envelope("<p:GetZEN_Items xmlns:p=\"urn:p\"/>"));
  THttpRequest request(adapter);
  THttpResponse response(adapter);
  TSoapServer server(request, response);
  EXPECT_EQ(server.WebMethodName, "GetZEN_Items");
  ASSERT_NE(server.TopXMLElement, nullptr);
  // The element keeps its prefix, while the operation name and SoapBodyName are without it; the
  // response's name is that name with "Response" added.
  EXPECT_EQ(server.TopXMLElement->ElementName, "p:GetZEN_Items");
  EXPECT_EQ(server.XMLSoapRequest->SoapBodyName, "GetZEN_Items");
  EXPECT_EQ(server.XMLSoapResponse->SoapBodyName, "GetZEN_ItemsResponse");
  EXPECT_EQ(server.SoapStyle, ssRPC);
  EXPECT_FALSE(server.IsEncoded);
  EXPECT_EQ(server.SoapAction, "");
  EXPECT_EQ(server.GetContextDescription(), "TSoapServer.GetZEN_Items");
  // The serializers are the message elements of the envelopes themselves, not copies, so what a
  // web method writes goes straight into the response tree.
  EXPECT_EQ(server.RequestSerializer(), server.XMLSoapRequest->SoapMessage());
  EXPECT_EQ(server.ResponseSerializer(), server.XMLSoapResponse->SoapMessage());

  std::string text;
  server.FormatErrorText(std::runtime_error("boom"), text);
  EXPECT_NE(text.find("TSoapServer exception details:\r\n"), std::string::npos) << text;
  // The operation's name must be the last line of the log text, after the query, so an entry shows
  // which web method failed.
  EXPECT_TRUE(text.ends_with("  |_QUERY: cls=soap\r\n  |_SOAP METHOD: GetZEN_Items\r\n")) << text;
}

TEST(SoapServerTest, AnEmptyBodyKeepsTheNameUnknown) {
  SetHttpServerHost(&gHost);
  TFakeAdapter adapter("cls=soap", Envelope(""));
  THttpRequest request(adapter);
  THttpResponse response(adapter);
  TSoapServer server(request, response);
  EXPECT_EQ(server.WebMethodName, "Unknown");
  EXPECT_EQ(server.TopXMLElement, nullptr);
  EXPECT_EQ(server.XMLSoapRequest->SoapBodyName, "");
  // Without an operation the response's name stays empty too: "Response" is not added to nothing.
  EXPECT_EQ(server.XMLSoapResponse->SoapBodyName, "");
}

TEST(SoapServerTest, TheFrameworkNoOpMethodAnswersAnEmptyResponseElement) {
  // A request without DBObject is as good as one with it: a missing element is no failure for this
  // method.
  for (std::string inner : {"", "<DBObject><Status>dbsNew</Status></DBObject>"}) {
    TAnswer a = Handle(Envelope("<DummyWebMethod>" + inner + "</DummyWebMethod>"));
    auto reply = Parse(a);
    EXPECT_EQ(reply->FindSoapFault(), nullptr) << a.Body;
    TXMLElement* message = reply->FindSoapBody()->Children("DummyWebMethodResponse");
    ASSERT_NE(message, nullptr) << a.Body;
    EXPECT_EQ(message->ChildCount(), 0);
  }
}

// A body past the limit of "soap" is answered with a SOAP fault and status 413: refused by the
// length it announces before a byte of it is read, or as it is counted when it announces none.
TEST(SoapServerTest, APostOverTheLimitIsAnsweredWithAFaultAndStatus413) {
  SetHttpServerHost(&gHost);
  // The limits belong to the whole process. They are copied here and put back at the end, so that
  // the limit of 100 bytes does not refuse the bodies of later tests.
  TPostSubmitLimits saved = Catalog().PostLimits;
  Catalog().PostLimits.AddLimit("soap", 100);
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "counted");
    TFakeAdapter adapter("cls=soap",
                         Envelope("<GetZEN_Items><Value>" + std::string(500, 'v') + "</Value></GetZEN_Items>"));
    // The adapter hands out the body in pieces of 16 bytes, which makes visible how far the reader
    // gets before it stops.
    adapter.BodyPiece = 16;
    if (announced) adapter.Vars["CONTENT_LENGTH"] = std::to_string(adapter.Body.size());
    // The handler is run here and not through Handle, because the test needs the adapter
    // afterwards for its count of bytes read.
    test_support::THandlerRun run(adapter);
    ASSERT_TRUE(run.MakeHandler());
    run.Server->ProcessRequest();
    const TAnswer a{std::string(run.Response.View()), run.Response.ContentType, run.Response.StatusCode()};
    EXPECT_EQ(a.Status, 413);
    EXPECT_EQ(FaultOf(a).String, "Http Error 413 - Request too large") << a.Body;
    if (announced)
      EXPECT_EQ(adapter.BodyBytesRead, 0);
    else
      EXPECT_LE(adapter.BodyBytesRead, 100 + 16);
  }
  Catalog().PostLimits = saved;
}

// ---------------------------------------------------------------------------------------
// The SOAP monitor of the development host.

std::vector<std::string> gvDebugLines;
void CaptureDebug(const std::string& text) { gvDebugLines.push_back(text); }

// The exchange is sent only when both conditions hold: the host runs in rmDebug and
// SOAPMonitorEnabled is set. The test takes away one at a time and expects silence in both cases.
TEST(SoapServerTest, TheMonitorGetsTheExchangeInTheDebugModeOnly) {
  XApp().SOAPMonitorEnabled = true;
  // The sink in use is kept and set again at the end, so that debug output of later tests does not
  // land in gvDebugLines.
  TDebugOutSink saved = SetDebugOutSink(&CaptureDebug);
  const std::string body = Envelope("<GetZEN_Items><Value>1</Value></GetZEN_Items>");

  gvDebugLines.clear();
  gHost.Mode = rmPlugIn;
  Handle(body);
  EXPECT_TRUE(gvDebugLines.empty());

  gHost.Mode = rmDebug;
  TAnswer a = Handle(body);
  ASSERT_EQ(gvDebugLines.size(), 1u);
  // The monitor gets the request as it came and the reply as it was before the final carriage
  // return was added, hence the body without its last character.
  std::string expected = "XML~$!@$^" + body + "@@@@" + a.Body.substr(0, a.Body.size() - 1);
  EXPECT_EQ(gvDebugLines[0], expected);

  gvDebugLines.clear();
  XApp().SOAPMonitorEnabled = false;
  Handle(body);
  EXPECT_TRUE(gvDebugLines.empty());

  gHost.Mode = rmPlugIn;
  SetDebugOutSink(saved);
}

// ---------------------------------------------------------------------------------------
// The SOAP proxy.

class SoapProxyTest : public ::testing::Test {
 protected:
  // Stands in for the HTTP client and allows this one target. GoogleTest makes a new fixture for
  // each test, so Calls starts empty and no reply is carried over from the test before.
  test_support::TFakeHttpPost Post{{"http://127.0.0.1:8099"}};
};

TEST_F(SoapProxyTest, AnAllowedTargetGetsTheRequestAndItsAnswerIsCopied) {
  Post.Code = 200;
  Post.Status = "OK";
  Post.Reply = "<?xml version=\"1.0\"?><Envelope><Body><AResponse/></Body></Envelope>";
  const std::string body = Envelope("<A/>");
  TAnswer a = Handle(body, "cls=spxy&ServiceURL=http%3A%2F%2F127.0.0.1%3A8099%2Fws&soapaction=urn%3AA&SSLVersion=lvTLSv1");
  ASSERT_EQ(Post.Calls.size(), 1u);
  EXPECT_EQ(Post.Calls[0].URL, "http://127.0.0.1:8099/ws");
  EXPECT_EQ(Post.Calls[0].SoapAction, "urn:A");
  // The body is passed on as it was received, not built again from a parsed envelope.
  EXPECT_EQ(Post.Calls[0].Request, body);
  EXPECT_EQ(Post.Calls[0].SSLVersion, lvTLSv1);
  EXPECT_EQ(a.Body, Post.Reply + "\r");
  EXPECT_EQ(a.ContentType, "text/xml");

  // A reply that is not XML text is sent on as plain text.
  Post.Reply = "plain words";
  a = Handle(body, "cls=spxy&ServiceURL=http%3A%2F%2F127.0.0.1%3A8099%2Fws");
  EXPECT_EQ(a.Body, "plain words\r");
  EXPECT_EQ(a.ContentType, "text/plain");
  // Without the parameter SSLVersion the empty text falls back to lvSSLv3.
  EXPECT_EQ(Post.Calls.back().SSLVersion, lvSSLv3);
}

TEST_F(SoapProxyTest, ATargetThatIsNotAllowedIsNeverContacted) {
  // The first three differ from the allowed target in host, port or scheme alone, so each part
  // must match. An empty address and one of the scheme "file" are refused in the same way.
  for (std::string url : {"http%3A%2F%2F10.1.2.3%2Fws", "http%3A%2F%2F127.0.0.1%3A8100%2Fws", "https%3A%2F%2F127.0.0.1%3A8099",
                          "", "file%3A%2F%2F%2Fetc%2Fpasswd"}) {
    TAnswer a = Handle(Envelope("<A/>"), "cls=spxy&ServiceURL=" + url);
    EXPECT_TRUE(Post.Calls.empty()) << url;
    TFault f = FaultOf(a);
    EXPECT_EQ(f.Code, "soap:Server");
    EXPECT_EQ(f.String, "SOAP: Error (403 Forbidden). The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini.") << url;
  }
}

TEST_F(SoapProxyTest, AStatusOtherThan2xxBecomesAFault) {
  struct Case {
    int32_t code;
    std::string status;
    std::string message;
  };
  // A redirect counts as a failure and is not followed. The code -1 comes with an empty status
  // text, and the blank between the two stays, giving "(-1 )".
  for (const Case& c : std::vector<Case>{{500, "Internal Server Error", "SOAP: Error (500 Internal Server Error)."},
                                         {302, "Found", "SOAP: Error (302 Found)."},
                                         {-1, "", "SOAP: Error (-1 )."}}) {
    Post.Code = c.code;
    Post.Status = c.status;
    // The text of a failed reply does not reach the caller: the fault string and the detail hold
    // only the code and the status.
    Post.Reply = "ignored";
    TFault f = FaultOf(Handle(Envelope("<A/>"), "cls=spxy&ServiceURL=http%3A%2F%2F127.0.0.1%3A8099%2F"));
    EXPECT_EQ(f.String, c.message);
    EXPECT_EQ(f.Detail, c.message);
  }
  Post.Code = 200;
}

TEST_F(SoapProxyTest, TheFieldsAndTheLogLine) {
  SetHttpServerHost(&gHost);
  // This address is not among the allowed targets, and the body is empty. Neither matters until
  // Execute runs, so the fields can be read from a handler that was only made.
  TFakeAdapter adapter("cls=spxy&ServiceURL=http%3A%2F%2Fa%2F&soapaction=Act", "");
  THttpRequest request(adapter);
  THttpResponse response(adapter);
  TSoapProxyServer server(request, response);
  EXPECT_EQ(server.ServiceURL, "http://a/");
  EXPECT_EQ(server.SoapAction, "Act");
  EXPECT_EQ(server.SSLVersion, lvSSLv3);
  EXPECT_EQ(response.ContentType, "text/xml");
  std::string text;
  server.FormatErrorText(std::runtime_error("x"), text);
  EXPECT_TRUE(text.ends_with("\r\n  |_SOAP ACTION    : Act\r\n")) << text;
}

// ---------------------------------------------------------------------------------------
// What parsing a body may cost.

TEST(BodySessionTest, TheSessionIsFoundInABodyWithoutParsingIt) {
  // Used for both lists: in the second one XMLSession holds the session expected from the JSON
  // text. An empty value means that none may be found.
  struct TCase {
    std::string Text;
    std::string XMLSession;
  };
  // The element name must match as a whole after its prefix, so "MySessionHandle" does not count.
  // 5000 characters are more than cMaxBodySessionBytes, 4096, and give an empty result instead of
  // a cut one. The walk goes on after the first element has ended, which is how "late" is found.
  const std::vector<TCase> xml = {
      {Envelope("<m:Add xmlns:m=\"urn:m\"><Records/><SessionHandle>abc</SessionHandle></m:Add>"), "abc"},
      {Envelope("<Add><SessionHandle xsi:type=\"xsd:string\">a&amp;b</SessionHandle></Add>"), "a&b"},
      {Envelope("<Add/>", "<h:SessionID>hdr</h:SessionID>"), "hdr"},
      {Envelope("<Add><SessionHandleX>no</SessionHandleX><MySessionHandle>no</MySessionHandle></Add>"), ""},
      {Envelope("<Add><SessionHandle/></Add>"), ""},
      {Envelope("<Add><SessionHandle>" + std::string(5000, 'x') + "</SessionHandle></Add>"), ""},
      {"<a>SessionHandle</a><SessionHandle>late</SessionHandle>", "late"},
      {"<SessionHandle>unclosed", ""},
      {"", ""},
      // Where the parse sees no element, neither does the search.
      {Envelope("<Add><!--<SessionHandle>c</SessionHandle>--><SessionHandle>real</SessionHandle></Add>"), "real"},
      {Envelope("<Add><![CDATA[<SessionHandle>c</SessionHandle>]]><SessionHandle>real</SessionHandle></Add>"), "real"},
      {Envelope("<Add x=\"<SessionHandle>a</SessionHandle>\"><SessionHandle>real</SessionHandle></Add>"), "real"},
  };
  for (const auto& c : xml) EXPECT_EQ(SessionInXMLBody(c.Text), c.XMLSession) << c.Text;
  const std::vector<TCase> json = {
      {R"({"Records":[{"SessionHandle":"inner"}],"SessionHandle":"abc"})", "abc"},
      {R"({"sessionid" : "low", "SessionHandle":"second"})", "low"},
      {R"({"Filter":"SessionHandle","SessionHandle":"a\"b"})", "a\"b"},
      {R"({"SessionHandle":12})", ""},
      {R"({"a":{"SessionHandle":"deep"}})", ""},
      {R"({"SessionHandle":")" + std::string(5000, 'x') + "\"}", ""},
      {R"({"SessionHandle":"unclosed)", ""},
      {R"({"a":1} {"SessionHandle":"after"})", ""},
      {R"({"Session\u0048andle":"escaped name"})", "escaped name"},
      {R"(["SessionHandle":"in a list"])", ""},
  };
  for (const auto& c : json) EXPECT_EQ(SessionInJSONBody(c.Text), c.XMLSession) << c.Text;
}

// A large body whose session does not pass is parsed within a small fixed budget; one whose
// session passes within a multiple of its size; without a registered check, within that
// multiple too.
TEST(BodySessionTest, ABodyIsParsedWithinTheBudgetOfItsSender) {
  SetHttpServerHost(&gHost);
  const TPostSubmitLimits saved = Catalog().PostLimits;
  // 100 shifted by 20 bits is 104857600 bytes, more than any body here, so a refusal comes from
  // the parse budget and not from the post limit.
  for (const char* kind : {"soap", "json", "*"}) Catalog().PostLimits.AddLimit(kind, int64_t(100) << 20);
  // Stands in for the session check: only the session "good" passes. The caller is left empty,
  // which means the sender's address.
  BodySessionCheckHook = [](THttpRequest&, const std::string& ASession, std::string&) { return ASession == "good"; };
  const auto items = [](size_t ACount, const std::string& AItem) {
    std::string text;
    for (size_t i = 0; i < ACount; ++i) text += AItem;
    return text;
  };
  // About 2.3 MB of records, and 1 MB of empty elements.
  const std::string records = items(20000, "<item><HRID>ITEM-1</HRID><Description>a part of the frame</Description>"
                                           "<GUID>1E7E0000-0000-4000-8000-000000000001</GUID></item>");
  // An element of four bytes costs far more as a tree than as text, so these 1000000 bytes are too
  // dear even within the limit that a good session gets.
  const std::string empty = items(250000, "<a/>");
  const auto soap = [](const std::string& AContent, const std::string& ASession) {
    return Envelope("<p:GetZEN_Items xmlns:p=\"urn:p\"><Records>" + AContent + "</Records><SessionHandle>" + ASession +
                    "</SessionHandle></p:GetZEN_Items>");
  };
  const std::string anonymous = "The request is too large to be read: its parsed form would take more than the " +
                                std::to_string(cAnonymousParseBytes) + " bytes allowed for it.";
  struct TCase {
    std::string Name;
    std::string Body;
    std::string Refusal;  // empty: parsed
  };
  // Kept in a variable because the refusal names the limit, which is worked out from the size of
  // this very body.
  const std::string bigEmpty = soap(empty, "good");
  const std::vector<TCase> cases = {
      {"records, good session", soap(records, "good"), ""},
      {"records, bad session", soap(records, "bad"), anonymous},
      {"records, no session", soap(records, ""), anonymous},
      {"empty elements, bad session", soap(empty, "bad"), anonymous},
      {"empty elements, good session", bigEmpty,
       "The request is too large to be read: its parsed form would take more than the " +
           std::to_string(TParseBudget::LimitForText(bigEmpty.size())) + " bytes allowed for it."},
      {"a small body, no session", soap(items(100, "<a/>"), ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeAdapter adapter("cls=soap", c.Body);
    THttpRequest request(adapter);
    THttpResponse response(adapter);
    // A parse that runs out of its budget does not raise here: the failure is kept and answered
    // when the request is run.
    TSoapServer server(request, response);
    // Holds for refused bodies too: the parse stops before its cost passes the limit of the body's
    // size.
    EXPECT_LE(server.ParseBudget.Charged(), TParseBudget::LimitForText(c.Body.size()));
    // The refusal is the call's answer, a SOAP fault, as any failure of the call is.
    const TAnswer a = Handle(c.Body);
    if (c.Refusal.empty()) {
      EXPECT_EQ(a.Body.find("too large to be read"), std::string::npos) << a.Body.substr(0, 300);
    } else {
      EXPECT_NE(a.Body.find(c.Refusal), std::string::npos) << a.Body.substr(0, 300);
      EXPECT_NE(Parse(a)->FindSoapFault(), nullptr) << a.Body.substr(0, 300);
    }
  }
  // The same in JSON: the refusal is the answer.
  const auto json = [&](const std::string& AItem, size_t ACount, const std::string& ASession) {
    // Each item ends with a comma, so the closing 1 makes the list valid JSON: two items "1," give
    // [1,1,1].
    return "{\"Records\":[" + items(ACount, AItem) + "1],\"SessionHandle\":\"" + ASession + "\"}";
  };
  const std::string jsonRecord = "{\"HRID\":\"ITEM-1\",\"Description\":\"a part of the frame\"},";
  // As with the empty elements above, a list of a million short numbers is refused even with a
  // good session, while records with longer texts are parsed.
  const std::vector<std::pair<std::string, bool>> jsonCases = {
      {json(jsonRecord, 200000, "good"), false},
      {json(jsonRecord, 200000, "bad"), true},
      {json("1,", 1000000, "good"), true},
      {json("1,", 1000000, "bad"), true},
      {json("1,", 100, ""), false},
  };
  for (const auto& [body, refused] : jsonCases) {
    const TAnswer a = Handle(body, "cls=json&jsonmethod=DummyWebMethod");
    EXPECT_EQ(a.Body.find("too large to be read") != std::string::npos, refused)
        << body.size() << " bytes " << body.substr(body.size() - 40) << ": " << a.Body.substr(0, 300);
  }
  // With an empty hook there is no check to fail, so a body with the session "bad" gets the limit
  // of its size as well. This also clears the hook for the tests that follow.
  BodySessionCheckHook = nullptr;
  TFakeAdapter adapter("cls=soap", soap(records, "bad"));
  THttpRequest request(adapter);
  THttpResponse response(adapter);
  EXPECT_NO_THROW(TSoapServer(request, response));
  Catalog().PostLimits = saved;
}

// A parse past its time is refused in the caller's own form (a SOAP fault, a JSON error);
// while large bodies hold all that their pool gives, a small call is still parsed and
// answered, and a large one is asked to come again later.
TEST(BodySessionTest, AParsePastItsTimeIsRefusedAndSmallCallsOutliveLargeOnes) {
  SetHttpServerHost(&gHost);
  const TPostSubmitLimits saved = Catalog().PostLimits;
  for (const char* kind : {"soap", "json", "*"}) Catalog().PostLimits.AddLimit(kind, int64_t(100) << 20);
  const auto items = [](size_t ACount, const std::string& AItem) {
    std::string text;
    for (size_t i = 0; i < ACount; ++i) text += AItem;
    return text;
  };
  const auto soap = [](const std::string& AContent) {
    return Envelope("<p:GetZEN_Items xmlns:p=\"urn:p\"><Records>" + AContent +
                    "</Records><SessionHandle>s</SessionHandle></p:GetZEN_Items>");
  };
  const auto json = [](const std::string& AContent) {
    return "{\"Records\":[" + AContent + "1],\"SessionHandle\":\"s\"}";
  };
  const std::string record = "<item><HRID>ITEM-1</HRID><Description>a part of the frame</Description></item>";
  const std::string jsonRecord = "{\"HRID\":\"ITEM-1\",\"Description\":\"a part of the frame\"},";
  // Only the beginning of the refusal's text. It is searched for within the answer, so the rest
  // may vary.
  const std::string tooLong = "The request takes too long to be read";
  const std::string busy = "The server is reading too many large requests at once; send this one again later.";
  struct TCase {
    std::string Name;
    std::string Body;
    bool Json;
    bool NoTime;        // the parse has no time at all
    bool LargePoolSpent;
    std::string Refusal;  // empty: parsed
  };
  // One record has 78 bytes, so 2000 of them make about 156 KB and 20000 about 1.56 MB. The first
  // size must get through while the pool for large texts is used up; the second draws on that pool
  // and is refused.
  const std::vector<TCase> cases = {
      {"SOAP, no time", soap(items(20000, record)), false, true, false, tooLong},
      {"JSON, no time", json(items(20000, jsonRecord)), true, true, false, tooLong},
      {"small SOAP, large pool spent", soap(items(2000, record)), false, false, true, ""},
      {"small JSON, large pool spent", json(items(2000, jsonRecord)), true, false, true, ""},
      {"large SOAP, large pool spent", soap(items(20000, record)), false, false, true, busy},
      {"large JSON, large pool spent", json(items(20000, jsonRecord)), true, false, true, busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const uint64_t before = TParseBudget::ProcessLimit(ppLargeTexts);
    // The limit is set to what is already drawn from the pool, which leaves nothing for another
    // large body without having to hold real ones in memory.
    if (c.LargePoolSpent) TParseBudget::SetProcessLimit(TParseBudget::ProcessDrawn(ppLargeTexts), ppLargeTexts);
    if (c.NoTime) TParseBudget::SetDefaultCpuLimit(0);
    const TAnswer a = Handle(c.Body, c.Json ? "cls=json&jsonmethod=DummyWebMethod" : "cls=soap");
    // Both settings go back before the answer is checked, so neither the `continue` below nor a
    // failed expectation leaves later cases without time or pool.
    TParseBudget::SetDefaultCpuLimit(cParseCpuSeconds);
    TParseBudget::SetProcessLimit(before, ppLargeTexts);
    if (c.Refusal.empty()) {
      EXPECT_EQ(a.Body.find("too many"), std::string::npos) << a.Body.substr(0, 300);
      EXPECT_EQ(a.Body.find(tooLong), std::string::npos) << a.Body.substr(0, 300);
      continue;
    }
    EXPECT_NE(a.Body.find(c.Refusal), std::string::npos) << a.Body.substr(0, 300);
    if (c.Json) {
      // The two refusals differ for the caller: 503 asks to send the same request again later,
      // while 413 means that this request takes too much.
      EXPECT_NE(a.Body.find(c.Refusal == busy ? "\"__errorcode__\":\"503\"" : "\"__errorcode__\":\"413\""),
                std::string::npos)
          << a.Body.substr(0, 300);
    } else {
      EXPECT_NE(Parse(a)->FindSoapFault(), nullptr) << a.Body.substr(0, 300);
    }
  }
  Catalog().PostLimits = saved;
}

}  // namespace
}  // namespace quarn
