/*
 * Tests the envelope, the client and the outgoing POST against a scripted transport, so no test
 * opens a connection. The fixture puts FakePost into HttpPostImpl; a test sets gAnswer, makes its
 * call, and then compares what was sent (gCalls), what was logged (gDebugLines) and what the
 * client holds or raises. The envelope tests work on TSoapDocument directly, the call tests go
 * through BeginInvoke, Invoke and EndInvoke, and the compression tests call SendSoapHTTPRequest
 * itself. The script, the recordings and the hooks are process-wide, so SetUp resets them before a
 * test and TearDown takes the fakes out again.
 */
#include "base/SystemSoap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/BaseNames.h"
#include "base/CoreHelpers.h"
#include "base/Winux.h"

namespace quarn {
namespace {

// ---------------------------------------------------------------------------------------
// A scripted transport, installed in HttpPostImpl by the tests.

struct TFakeCall {
  // FakePost fills this struct by position, in member order, which is not the order of the
  // transport's parameters (there SSLVersion comes before Request). Swapping two of these strings
  // would still compile and would make the tests compare the wrong texts.
  std::string URL, SoapAction, Request;
  TSoapSSLVersion SSLVersion = lvSSLv2;
};

// One scripted answer. The default is status 200 with an empty body, which Invoke treats as no
// usable reply, so a test that expects success has to set Body first.
struct TFakeAnswer {
  // Must be spelled out: the constructor below suppresses the implicit one, and gAnswer and SetUp
  // need an answer without arguments.
  TFakeAnswer() = default;
  // The status text stays "OK" unless given, whatever the code is; tables that want a realistic
  // 404 or 500 pass their own.
  TFakeAnswer(int32_t code, std::string body, std::string status = "OK", std::string encoding = {})
      : Code(code), Body(std::move(body)), Status(std::move(status)), Encoding(std::move(encoding)) {}
  // The code 0 given here is not returned by FakePost, which throws first. The 0 that a failed
  // call reports comes from the client.
  static TFakeAnswer Failure() {
    TFakeAnswer a(0, "", "");
    a.Raise = true;
    return a;
  }
  int32_t Code = 200;
  std::string Body;
  std::string Status = "OK";
  std::string Encoding;
  bool Raise = false;  // fail like a refused connection
};

// One entry per post. A post that is scripted to fail is recorded too, because FakePost adds the
// entry before it looks at Raise.
std::vector<TFakeCall> gCalls;
// Not used up by a call: every post gets the same answer until a test assigns another.
TFakeAnswer gAnswer;

int32_t FakePost(const std::string& URL, const std::string& SoapAction, TSoapSSLVersion SSLVersion,
                 const std::string& Request, std::string& Reply, std::string& Status, std::string& Encoding) {
  // Listed as URL, SoapAction, Request, SSLVersion to match the members of TFakeCall.
  gCalls.push_back({URL, SoapAction, Request, SSLVersion});
  if (gAnswer.Raise) {
    // Leaves half a body behind before throwing, so that
    // TransportFailurePassesThroughWithEmptyReply can tell whether SendSoapHTTPRequest empties the
    // reply on the way out. Status keeps its text.
    Reply = "partial";
    Status = "Connection refused";
    throw EHttpTransportError("Connection refused");
  }
  Reply = gAnswer.Body;
  Status = gAnswer.Status;
  Encoding = gAnswer.Encoding;
  return gAnswer.Code;
}

std::vector<std::string> gDebugLines;
void CaptureDebug(const std::string& s) { gDebugLines.push_back(s); }

// Read through MonitorEnabled each time the hook is asked, so a test can switch the monitor
// between two calls without installing the hook again.
bool gMonitorOn = false;
bool MonitorEnabled() { return gMonitorOn; }

class SoapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installed transport has to be saved before the next line overwrites it; TearDown puts it
    // back.
    FOldImpl = HttpPostImpl;
    HttpPostImpl = &FakePost;
    // SetDebugOutSink hands back the sink it replaces, which TearDown installs again.
    FOldSink = SetDebugOutSink(&CaptureDebug);
    gCalls.clear();
    gDebugLines.clear();
    gAnswer = TFakeAnswer();
    gMonitorOn = false;
    SoapMonitorHook = &MonitorEnabled;
  }
  void TearDown() override {
    HttpPostImpl = FOldImpl;
    SetDebugOutSink(FOldSink);
    // Goes back to empty, which counts as monitor off, rather than to a saved value as the other
    // two do.
    SoapMonitorHook = nullptr;
    // The limit is process-wide. Resetting it here keeps a test that lowers it and then ends early
    // from failing later tests that receive larger replies.
    SetHttpReplyLimit(cDefaultHttpReplyLimit);
  }

  // True when the text occurs anywhere in a captured line. Lines of earlier calls in the same test
  // count as well, so the tests that loop over cases and look for a line clear gDebugLines in
  // every round.
  static bool DebugSaid(std::string_view text) {
    for (const auto& l : gDebugLines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Has the type of the hook itself, not of a plain function pointer, so whatever form of
  // transport was installed is kept as it was.
  decltype(HttpPostImpl) FOldImpl;
  TDebugOutSink FOldSink = nullptr;
};

// Compresses a body for a scripted reply. The tests use "gzip", "deflate" for a raw deflate stream
// and "z-deflate" for a zlib-wrapped one. An encoding that Compress refuses fails the running test
// but does not stop it. The bytes are copied into the result because the stream dies with this
// function.
std::string Compressed(std::string_view body, const char* encoding) {
  THttpStream s;
  s.WriteString(body);
  EXPECT_TRUE(s.Compress(encoding));
  return std::string(s.View());
}

// The prefixes soap and ns1 differ from the SOAP-ENV that the client writes, so reading this reply
// depends on finding elements by their short names.
const char* const kEchoReply =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
    "  <soap:Body>\r\n"
    "    <ns1:EchoResponse xmlns:ns1=\"urn:quarn:services\"><Result>hello</Result></ns1:EchoResponse>\r\n"
    "  </soap:Body>\r\n"
    "</soap:Envelope>\r\n";

// A SOAP 1.1 fault as other services write it: lower-case names and a plain "detail".
const char* const kStandardFault =
    "<?xml version=\"1.0\"?>"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
    "<faultcode>s:Server</faultcode><faultstring>Boom happened</faultstring><faultactor>svc</faultactor>"
    "<detail><ErrorCode>611</ErrorCode><ErrorMessage>Boom</ErrorMessage></detail>"
    "</s:Fault></s:Body></s:Envelope>";

// A fault as this system's own SOAP server writes it (answered with status 200).
const char* const kOwnFault =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
    "<SOAP-ENV:Fault><SOAP-ENV:FaultCode>soap:Server</SOAP-ENV:FaultCode>"
    "<SOAP-ENV:FaultString>No such user</SOAP-ENV:FaultString><SOAP-ENV:FaultActor />"
    "<SOAP-ENV:FaultDetail><ErrorCode>404</ErrorCode><ErrorMessage>No such user</ErrorMessage>"
    "</SOAP-ENV:FaultDetail></SOAP-ENV:Fault><EchoResponse /></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// ---------------------------------------------------------------------------------------
// The envelope.

TEST_F(SoapTest, NewEnvelopeHasTheThreeNamespacesInOrder) {
  TSoapDocument doc("GetItem");
  EXPECT_EQ(doc.ElementName, "SOAP-ENV:Envelope");
  // Stops the test on a wrong count, since the lines below dereference the attributes at index 0
  // to 2.
  ASSERT_EQ(doc.AttributesCount(), 3);
  EXPECT_EQ(doc.GetProperty_AttributeByIndex(0)->AttributeName, "xmlns:xsd");
  EXPECT_EQ(doc.GetProperty_AttributeByIndex(1)->AttributeName, "xmlns:xsi");
  EXPECT_EQ(doc.GetProperty_AttributeByIndex(2)->AttributeName, "xmlns:SOAP-ENV");
  EXPECT_EQ(doc.Attribute("xmlns:SOAP-ENV"), "http://schemas.xmlsoap.org/soap/envelope/");
  EXPECT_EQ(doc.SoapBodyName, "GetItem");
  EXPECT_EQ(doc.SoapStyle, ssRPC);
}

TEST_F(SoapTest, ElementsAreCreatedOnceAndRemembered) {
  // The name carries attribute text: SoapMessage has to split it into the element name GetItem and
  // an xmlns attribute.
  TSoapDocument doc("GetItem xmlns=\"urn:quarn:services\"");
  TXMLElement* body = doc.SoapBody();
  EXPECT_EQ(body->ElementName, "SOAP-ENV:Body");
  EXPECT_EQ(body->Attribute("xmlns"), cSoapServiceNamespace);
  TXMLElement* message = doc.SoapMessage();
  EXPECT_EQ(message->ElementName, "GetItem");
  EXPECT_EQ(message->Attribute("xmlns"), "urn:quarn:services");
  EXPECT_EQ(message->Parent, body);
  TXMLElement* fault = doc.SoapFault();
  EXPECT_EQ(fault->ElementName, "SOAP-ENV:Fault");
  EXPECT_EQ(doc.FaultString()->ElementName, "SOAP-ENV:FaultString");
  EXPECT_EQ(doc.Faultdetail()->ElementName, "SOAP-ENV:FaultDetail");

  // Asked again, the same elements, and nothing added.
  EXPECT_EQ(doc.SoapBody(), body);
  EXPECT_EQ(doc.SoapMessage(), message);
  EXPECT_EQ(doc.SoapFault(), fault);
  EXPECT_EQ(doc.FaultString(), doc.FaultString());
  // Just the body. No header was asked for, so none was created.
  EXPECT_EQ(doc.ChildCount(), 1);
  EXPECT_EQ(body->ChildCount(), 2);  // message and fault
  // The fault code and actor were not asked for, so they are missing; asking for a fault child
  // creates that child alone.
  EXPECT_EQ(fault->ChildCount(), 2);  // string and detail
}

TEST_F(SoapTest, DocumentStyleMessageIsTheBody) {
  TSoapDocument doc("GetItem");
  doc.SoapStyle = ssDocument;
  // In this style the message has no element of its own, so the request leaves the body without
  // children.
  EXPECT_EQ(doc.SoapMessage(), doc.SoapBody());
  EXPECT_EQ(doc.SoapBody()->ChildCount(), 0);
  // Changes the style after a message was already remembered. The remembered element is the body,
  // found for ssDocument; it must not be reused, or the message would still be the body instead of
  // a new GetItem child.
  doc.SoapStyle = ssDocumentWrapped;
  EXPECT_EQ(doc.SoapMessage()->ElementName, "GetItem");
}

TEST_F(SoapTest, HeaderGoesBeforeTheBodyWhicheverIsAskedFirst) {
  for (bool bodyFirst : {false, true}) {
    TSoapDocument doc("Op");
    if (bodyFirst) doc.SoapBody();
    TXMLElement* header = doc.SoapHeader();
    // With bodyFirst set, this finds the body created above, so the count stays at 2. Otherwise it
    // creates the body behind the header.
    doc.SoapBody();
    ASSERT_EQ(doc.ChildCount(), 2) << bodyFirst;
    EXPECT_EQ(doc.ChildByIndex(0), header) << bodyFirst;
    EXPECT_EQ(doc.ChildByIndex(1)->ElementName, "SOAP-ENV:Body") << bodyFirst;
    EXPECT_EQ(doc.SoapHeader(), header);
  }
}

TEST_F(SoapTest, ParsedElementsWithOtherPrefixesAreFound) {
  struct TCase {
    std::string Text;
    std::string BodyName;   // SoapBodyName of the document
    std::string Message;    // expected name of the message element ("" for none created)
    std::string FaultString;
  };
  // Row 1 matches although the asked name has no prefix and another xmlns; row 2 although the
  // prefixes ns9 and ns1 differ. Row 3 holds a fault and no message, row 4 a fault with an empty
  // message beside it.
  const std::vector<TCase> cases = {
      {kEchoReply, "EchoResponse xmlns=\"urn:x\"", "ns1:EchoResponse", ""},
      {kEchoReply, "ns9:EchoResponse", "ns1:EchoResponse", ""},
      {kStandardFault, "EchoResponse", "", "Boom happened"},
      {kOwnFault, "EchoResponse", "EchoResponse", "No such user"},
  };
  for (const auto& c : cases) {
    TSoapDocument doc(c.BodyName);
    doc.SetValue(c.Text);
    TXMLElement* body = doc.FindSoapBody();
    ASSERT_NE(body, nullptr) << c.Text;
    EXPECT_EQ(doc.SoapBody(), body);
    // Taken before SoapMessage is called, because a failed lookup would not return null: it would
    // add a new child, and the count would grow by one.
    const int before = body->ChildCount();
    // Skipped for the reply without a message, where asking would create one.
    if (!c.Message.empty()) {
      EXPECT_EQ(doc.SoapMessage()->ElementName, c.Message);
      EXPECT_EQ(body->ChildCount(), before) << "found, not created";
    }
    // Index 1 is the fault string. The Find variant gives null for the reply without a fault,
    // where FaultString() would create both the fault and its string.
    TXMLElement* fs = doc.FindFaultChild(1);
    EXPECT_EQ(fs ? fs->ElementData.str() : std::string(), c.FaultString);
    if (!c.FaultString.empty()) {
      EXPECT_EQ(doc.FaultString()->ElementData, c.FaultString);
    }
  }
}

TEST_F(SoapTest, FaultDetailIsFoundUnderEachName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"FaultDetail", "FaultDetail"}, {"faultdetail", "faultdetail"}, {"detail", "detail"}, {"e:detail", "e:detail"}};
  for (const auto& [name, expected] : cases) {
    TSoapDocument doc("Op");
    // Builds an envelope around one spelling of the detail element, for example
    // <e:detail>d</e:detail>. The prefixes E and e are declared nowhere, so the lookup can go by
    // element names alone.
    doc.SetValue("<E:Envelope><E:Body><E:Fault><faultstring>x</faultstring><" + name + ">d</" + name +
                 "></E:Fault></E:Body></E:Envelope>");
    ASSERT_NE(doc.FindFaultChild(3), nullptr) << name;
    EXPECT_EQ(doc.Faultdetail()->ElementName, expected);
    EXPECT_EQ(doc.Faultdetail()->ElementData, "d");
  }
}

TEST_F(SoapTest, ParsingAnewForgetsTheRememberedElements) {
  TSoapDocument doc("EchoResponse");
  // Points into the tree that Clear below throws away, so it must not be used after that.
  TXMLElement* created = doc.SoapMessage();
  ASSERT_NE(created, nullptr);
  doc.Clear();
  doc.SetValue(kEchoReply);
  // A remembered element would show here as the plain EchoResponse created above, or as a dangling
  // pointer; the prefixed name proves that the parsed one was found.
  EXPECT_EQ(doc.SoapMessage()->ElementName, "ns1:EchoResponse");
  EXPECT_EQ(doc.SoapMessage()->ChildData("Result"), "hello");
}

TEST_F(SoapTest, RequestAsSentHasHeaderThenBodyWithMessage) {
  TSoapHttpClient client;
  client.BeginInvoke("http://svc/", "GetItem xmlns=\"urn:quarn:services\"", "GetItemResponse", "GetItem",
                     ssDocumentWrapped);
  // The name is passed with attribute text, yet the expected output holds a plain <SessionID>:
  // this way of writing a value does not put the xsi:type on the wire.
  client.RequestHeader()->WriteString("SessionID xsi:type=\"xsd:string\"", "S1");
  client.RequestBody()->WriteString("ID", "7");
  // RequestBody above has already created the message, so this adds nothing. For an operation
  // without parameters it is the call that puts the message element into the body.
  client.Request->ValidateSoapMessage();
  // Compared as a whole, so line ends, four-space indents, attribute order and the line breaks
  // between the root's attributes are all part of what is checked. A change to the serialiser's
  // layout shows up here.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<SOAP-ENV:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\r\n"
      "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n"
      "    xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
      "    <SOAP-ENV:Header>\r\n"
      "        <SessionID>S1</SessionID>\r\n"
      "    </SOAP-ENV:Header>\r\n"
      "    <SOAP-ENV:Body xmlns=\"urn:quarn:services\">\r\n"
      "        <GetItem xmlns=\"urn:quarn:services\">\r\n"
      "            <ID>7</ID>\r\n"
      "        </GetItem>\r\n"
      "    </SOAP-ENV:Body>\r\n"
      "</SOAP-ENV:Envelope>\r\n";
  EXPECT_EQ(client.Request->Value(), expected);
  client.EndInvoke();
}

// ---------------------------------------------------------------------------------------
// Opening a call.

TEST_F(SoapTest, BeginInvokeAdjustsTheScheme) {
  struct TCase {
    TSoapClientSSLMode Mode;
    std::string ClientURL, ServiceURL, Expected;
  };
  const std::vector<TCase> cases = {
      {smSSLRequired, "", "http://a.example/x?y=http:", "https://a.example/x?y=http:"},
      {smSSLRequired, "", "HTTP://a.example/x", "https://a.example/x"},
      {smSSLRequired, "", "https://a.example/x", "https://a.example/x"},
      {smSSLDisabled, "", "HTTPS://a.example/x", "http://a.example/x"},
      {smSSLDisabled, "", "hTTps://a.example/x", "http://a.example/x"},
      {smSSLDisabled, "", "http://a.example/x", "http://a.example/x"},
      {smSSLDefault, "", "HTTP://a.example/x", "HTTP://a.example/x"},
      {smSSLDefault, "", "https://a.example/x", "https://a.example/x"},
      {smSSLRequired, "http://b.example/", "http://a.example/x", "https://b.example/"},
      {smSSLDisabled, "HTTPS://b.example/", "https://a.example/x", "http://b.example/"},
      {smSSLDefault, "http://b.example/", "https://a.example/x", "http://b.example/"},
  };
  for (const auto& c : cases) {
    TSoapHttpClient client;
    // The mode, the URL and the TLS choice have to be set before BeginInvoke, which takes them
    // into the call.
    client.SSLMode = c.Mode;
    client.SetURL(c.ClientURL);
    client.SSLVersion = lvTLSv1;
    client.BeginInvoke(c.ServiceURL, "Op", "OpResponse", "Op", ssDocumentWrapped);
    ASSERT_NE(client.Method(), nullptr);
    EXPECT_EQ(client.Method()->ServiceURL, c.Expected) << c.ServiceURL << " mode " << int(c.Mode);
    EXPECT_EQ(client.Method()->SoapAction, "Op");
    EXPECT_EQ(client.Method()->SSLVersion, lvTLSv1);
    // Request and Reply are borrowed pointers into the method object, which owns both envelopes.
    // That is why EndInvoke must null them together with the method.
    EXPECT_EQ(client.Request, client.Method()->Request.get());
    EXPECT_EQ(client.Reply, client.Method()->Reply.get());
    EXPECT_EQ(client.Request->SoapStyle, ssDocumentWrapped);
    EXPECT_EQ(client.Reply->SoapStyle, ssDocumentWrapped);
    EXPECT_EQ(client.Reply->SoapBodyName, "OpResponse");
    client.EndInvoke();
    EXPECT_EQ(client.Method(), nullptr);
    EXPECT_EQ(client.Request, nullptr);
    EXPECT_EQ(client.Reply, nullptr);
    EXPECT_EQ(client.RequestBody(), nullptr);
  }
}

TEST_F(SoapTest, NewClientDefaults) {
  TSoapHttpClient client;
  EXPECT_EQ(client.SSLVersion, lvSSLv3);
  EXPECT_EQ(client.SSLMode, smSSLDefault);
  EXPECT_TRUE(client.URL().empty());
  EXPECT_TRUE(client.FaultString().empty());
  EXPECT_TRUE(client.GarbageCollector().empty());
}

// ---------------------------------------------------------------------------------------
// Calls.

class TRecordingClient : public TSoapHttpClient {
 public:
  // Keeps the codes in the order reported, so a test can check both that a failure was reported
  // exactly once and that an answered call reported nothing.
  void ReportSoapError(int32_t ReplyCode) override { Reported.push_back(ReplyCode); }
  std::vector<int32_t> Reported;
};

TEST_F(SoapTest, SuccessfulCallSendsTheEnvelopeAndReadsTheReply) {
  gAnswer.Body = kEchoReply;
  TRecordingClient client;
  client.SSLVersion = lvTLSv1;
  client.BeginInvoke("http://svc.example/soap", "Echo xmlns=\"urn:quarn:services\"",
                     "EchoResponse xmlns=\"urn:quarn:services\"", "Echo", ssRPC);
  client.RequestBody()->WriteString("Text", "hello");
  client.Invoke();
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].URL, "http://svc.example/soap");
  EXPECT_EQ(gCalls[0].SoapAction, "Echo");
  EXPECT_EQ(gCalls[0].SSLVersion, lvTLSv1);
  // The request envelope stays alive until EndInvoke, so the bytes that were posted can be
  // compared with its text after the call.
  EXPECT_EQ(gCalls[0].Request, client.Request->Value());
  EXPECT_NE(gCalls[0].Request.find("<Text>hello</Text>"), std::string::npos);
  std::string result;
  // Copies the value out while the reply exists; EndInvoke destroys both envelopes, and ReplyBody
  // then gives null.
  client.ReplyBody()->ReadString("Result", result);
  EXPECT_EQ(result, "hello");
  EXPECT_TRUE(client.FaultString().empty());
  EXPECT_TRUE(client.Reported.empty());
  EXPECT_TRUE(DebugSaid("SOAP: Send request (" + std::to_string(gCalls[0].Request.size()) + " bytes)."));
  EXPECT_TRUE(DebugSaid("SOAP: Got reply (" + std::to_string(strlen(kEchoReply)) + " bytes)."));
  EXPECT_TRUE(DebugSaid("SOAP: XML processed . ("));
  EXPECT_FALSE(DebugSaid("SOAP: Error ("));
  client.EndInvoke();
}

// Every answer that is not a usable reply raises the connection error, after ReportSoapError.
TEST_F(SoapTest, UnansweredCallsRaiseTheConnectionError) {
  struct TCase {
    const char* Name;
    TFakeAnswer Answer;
    bool NoTransport;
    int32_t Code;
  };
  // A 500 counts as answered when its fault has a fault string: the second row has only a
  // faultcode and is treated as unreachable. A 200 needs a SOAP envelope, and a 404 fails even
  // with a good one. The last two rows give codes that are no HTTP status: 0 when the transport
  // throws and -1 when none is installed.
  const std::vector<TCase> cases = {
      {"500 without fault", {500, "<html><body>Internal error</body></html>", "Internal Server Error"}, false, 500},
      {"500 envelope, empty fault string",
       {500, "<?xml version=\"1.0\"?><E:Envelope><E:Body><E:Fault><faultcode>x</faultcode></E:Fault></E:Body></E:Envelope>"},
       false, 500},
      {"200 with plain text", {200, "Service is up"}, false, 200},
      {"200 with an empty body", {200, ""}, false, 200},
      {"200 with XML that is not an envelope", {200, "<?xml version=\"1.0\"?><html><p>hi</p></html>"}, false, 200},
      {"404 with an envelope", {404, kEchoReply, "Not Found"}, false, 404},
      {"302 redirect", {302, "", "Found"}, false, 302},
      {"transport failure", TFakeAnswer::Failure(), false, 0},
      {"no transport", TFakeAnswer(), true, -1},
  };
  for (const auto& c : cases) {
    gAnswer = c.Answer;
    gDebugLines.clear();
    // Empties the hook for this round only; the end of the loop body installs FakePost again for
    // the next one.
    if (c.NoTransport) HttpPostImpl = nullptr;
    TRecordingClient client;
    client.BeginInvoke("http://svc.example/soap", "Echo", "EchoResponse", "Echo", ssRPC);
    try {
      client.Invoke();
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const EPVXException& e) {
      // The address is for the log; the caller is told a sentence without it.
      EXPECT_EQ(std::string(e.ClassName()), "EServiceUnreachable") << c.Name;
      EXPECT_EQ(e.UserMessage, cServiceUnreachableMessage) << c.Name;
      // The error is not wrapped here, so the helper must return the caught object itself, not a
      // copy.
      EXPECT_EQ(ServiceUnreachableOf(e), &e) << c.Name;
      EXPECT_EQ(e.Message(), "SOAP error in Echo : unable to connect to server http://svc.example/soap with code " +
                                 std::to_string(c.Code))
          << c.Name;
      // The status code appears in the message and in ReportSoapError. The exception's own
      // ErrorCode stays 0, so a handler cannot read the HTTP status from it.
      EXPECT_EQ(e.ErrorCode, 0);
      EXPECT_EQ(e.LogLevel, llError);
    }
    // Exactly one report per failed call, with the same code as in the message.
    EXPECT_EQ(client.Reported, std::vector<int32_t>{c.Code}) << c.Name;
    EXPECT_TRUE(DebugSaid("SOAP: Error (" + std::to_string(c.Code))) << c.Name;
    EXPECT_TRUE(DebugSaid("SOAP error : unable to connect to server.")) << c.Name;
    HttpPostImpl = &FakePost;
  }
}

TEST_F(SoapTest, FaultsRaiseTheRemoteErrorWithTheirTexts) {
  struct TCase {
    const char* Name;
    int32_t Code;
    const char* Body;
    std::string FaultCode, FaultString, FaultActor, ErrorCode, ErrorMessage;
  };
  const std::vector<TCase> cases = {
      {"500 standard fault", 500, kStandardFault, "s:Server", "Boom happened", "svc", "611", "Boom"},
      {"200 own fault", 200, kOwnFault, "soap:Server", "No such user", "", "404", "No such user"},
  };
  for (const auto& c : cases) {
    // Runs each fault both ways, because the texts must end up in the client whether or not Invoke
    // raises.
    for (bool raise : {true, false}) {
      gAnswer = TFakeAnswer{c.Code, c.Body, c.Code == 500 ? "Internal Server Error" : "OK"};
      TRecordingClient client;
      client.RaiseFaults = raise;
      client.BeginInvoke("http://svc.example/soap", "Echo", "EchoResponse", "Echo", ssRPC);
      if (raise) {
        try {
          client.Invoke();
          ADD_FAILURE() << c.Name << ": no error";
        } catch (const ESoapFault& e) {
          EXPECT_EQ(e.Message(), "Remote error: " + c.FaultString + " (http://svc.example/soap)") << c.Name;
          // The same 611 in both rows, although the second fault's detail says 404: the
          // exception's ErrorCode is fixed, and the code sent by the service is in FaultErrorCode.
          EXPECT_EQ(e.ErrorCode, 611);
          EXPECT_EQ(e.LogLevel, llError);
          EXPECT_EQ(e.FaultCode, c.FaultCode);
          EXPECT_EQ(e.FaultErrorCode, c.ErrorCode);
          EXPECT_EQ(e.FaultErrorMessage, c.ErrorMessage);
        }
      } else {
        EXPECT_NO_THROW(client.Invoke()) << c.Name;
      }
      // Either way the client holds the fault texts.
      EXPECT_EQ(client.FaultCode(), c.FaultCode) << c.Name;
      EXPECT_EQ(client.FaultString(), c.FaultString) << c.Name;
      EXPECT_EQ(client.FaultActor(), c.FaultActor) << c.Name;
      EXPECT_EQ(client.ErrorCode(), c.ErrorCode) << c.Name;
      EXPECT_EQ(client.ErrorMessage(), c.ErrorMessage) << c.Name;
      // A fault is an answer, even with status 500, so the hook for failed calls stays silent.
      EXPECT_TRUE(client.Reported.empty()) << c.Name;
      client.EndInvoke();
    }
  }
}

TEST_F(SoapTest, FaultTextsOfAnEarlierCallDoNotStay) {
  TSoapHttpClient client;
  client.RaiseFaults = false;
  gAnswer = TFakeAnswer{500, kStandardFault};
  client.BeginInvoke("http://svc/", "Echo", "EchoResponse", "Echo", ssRPC);
  client.Invoke();
  client.EndInvoke();
  // The fault texts belong to the client, not to the call, so they can still be read after
  // EndInvoke. They go when a later call is made, which the second half checks.
  EXPECT_EQ(client.FaultString(), "Boom happened");
  gAnswer = TFakeAnswer{200, kEchoReply};
  client.BeginInvoke("http://svc/", "Echo", "EchoResponse", "Echo", ssRPC);
  client.Invoke();
  client.EndInvoke();
  // Takes addresses of what the getters return; this works because they return references to the
  // client's fields, not temporaries.
  for (const std::string* s : {&client.FaultCode(), &client.FaultString(), &client.FaultActor(),
                               &client.FaultDetail(), &client.ErrorCode(), &client.ErrorMessage()})
    EXPECT_TRUE(s->empty());
}

TEST_F(SoapTest, RepliesThatStartLikeXMLAreParsed) {
  struct TCase {
    const char* Name;
    std::string Body;
  };
  // The client looks at how a reply starts before it parses it. A missing XML declaration must not
  // matter, nor a byte-order mark, line break and blanks in front of one.
  const std::vector<TCase> cases = {
      {"declaration", kEchoReply},
      {"upper-case SOAP prefix, no declaration",
       "<SOAP:Envelope xmlns:SOAP=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP:Body>"
       "<EchoResponse><Result>hello</Result></EchoResponse></SOAP:Body></SOAP:Envelope>"},
      {"byte-order mark and blank line", std::string("\xEF\xBB\xBF\r\n  ") + kEchoReply},
  };
  for (const auto& c : cases) {
    gAnswer = TFakeAnswer{200, c.Body};
    TSoapHttpClient client;
    client.BeginInvoke("http://svc/", "Echo", "EchoResponse", "Echo", ssRPC);
    // Ends the test on a throw, since the reply read below would then hold no parsed result.
    ASSERT_NO_THROW(client.Invoke()) << c.Name;
    std::string result;
    client.ReplyBody()->ReadString("Result", result);
    EXPECT_EQ(result, "hello") << c.Name;
    client.EndInvoke();
  }
}

TEST_F(SoapTest, MalformedXMLReplyRaisesTheParseError) {
  // The closing E:Wrong does not match the open E:Body. Because the text starts like XML, the
  // caller gets the parser's error and not the "unable to connect" one that plain text with status
  // 200 leads to.
  gAnswer = TFakeAnswer{200, "<?xml version=\"1.0\"?><E:Envelope><E:Body></E:Wrong></E:Envelope>"};
  TSoapHttpClient client;
  client.BeginInvoke("http://svc/", "Echo", "EchoResponse", "Echo", ssRPC);
  EXPECT_THROW(client.Invoke(), EXMLParseError);
  // Invoke leaves the call open when it throws, so the caller still has to close it.
  client.EndInvoke();
}

TEST_F(SoapTest, CompressedRepliesAreInflated) {
  // The name "deflate" is used for both raw and zlib-wrapped streams, and both must inflate.
  // Encoding names match in any letter case, while "identity" and an absent encoding hand the body
  // on unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gzip", Compressed(kEchoReply, "gzip")},
      {"deflate", Compressed(kEchoReply, "deflate")},    // raw deflate
      {"deflate", Compressed(kEchoReply, "z-deflate")},  // zlib-wrapped
      {"GZIP", Compressed(kEchoReply, "gzip")},
      {"identity", kEchoReply},
      {"", kEchoReply},
  };
  for (const auto& [encoding, body] : cases) {
    gAnswer = TFakeAnswer{200, body, "OK", encoding};
    std::string reply, status;
    EXPECT_EQ(SendSoapHTTPRequest("http://svc/", "A", lvSSLv3, "req", reply, status), 200);
    EXPECT_EQ(reply, kEchoReply) << encoding;
    EXPECT_EQ(status, "OK");
  }
}

TEST_F(SoapTest, BadOrOversizedCompressedRepliesRaise) {
  // 1 << 20 is 1,048,576 zero bytes, which gzip shrinks to a small fraction of the 100,000 byte
  // limit used below. The body therefore passes as received, and only the check made while
  // inflating can stop it.
  const std::string bomb = Compressed(std::string(1 << 20, '\0'), "gzip");
  struct TCase {
    const char* Name;
    std::string Body, Encoding;
    size_t Limit;
  };
  const std::vector<TCase> cases = {
      {"garbage gzip", "this is not gzip data", "gzip", cDefaultHttpReplyLimit},
      {"garbage deflate", "\xff\xfe\xfd not deflate", "deflate", cDefaultHttpReplyLimit},
      {"inflates past the limit", bomb, "gzip", 100000},
      {"plain body past the limit", std::string(5000, 'x'), "", 1000},
  };
  for (const auto& c : cases) {
    SetHttpReplyLimit(c.Limit);
    gAnswer = TFakeAnswer{200, c.Body, "OK", c.Encoding};
    // Starts with old text, so the emptiness check below proves that a failed call clears the
    // reply.
    std::string reply = "old", status;
    EXPECT_THROW(SendSoapHTTPRequest("http://svc/", "A", lvSSLv3, "req", reply, status), EHttpTransportError)
        << c.Name;
    EXPECT_TRUE(reply.empty()) << c.Name;
  }
  // Lifts the last row's limit of 1000 bytes before the inflating function is called directly.
  SetHttpReplyLimit(cDefaultHttpReplyLimit);
  EXPECT_THROW(ZDecompressHTTPReply("nonsense"), EHttpTransportError);
  // This call is given no encoding name, so the function has to accept the zlib-wrapped and the
  // raw form by itself.
  EXPECT_EQ(ZDecompressHTTPReply(Compressed("abc", "z-deflate")), "abc");
  EXPECT_EQ(ZDecompressHTTPReply(Compressed("abc", "deflate")), "abc");
}

TEST_F(SoapTest, SendWithoutTransportAnswersMinusOne) {
  HttpPostImpl = nullptr;
  // Both start non-empty, to show that they are cleared even though nothing was posted.
  std::string reply = "x", status = "y";
  EXPECT_EQ(SendSoapHTTPRequest("http://svc/", "A", lvSSLv3, "req", reply, status), -1);
  EXPECT_TRUE(reply.empty());
  EXPECT_TRUE(status.empty());
}

TEST_F(SoapTest, TransportFailurePassesThroughWithEmptyReply) {
  gAnswer.Raise = true;
  std::string reply, status;
  try {
    SendSoapHTTPRequest("http://svc/", "A", lvSSLv3, "req", reply, status);
    ADD_FAILURE() << "no exception";
  } catch (const EHttpTransportError& e) {
    EXPECT_EQ(e.Message(), "Connection refused");
  }
  EXPECT_TRUE(reply.empty());
  // Reply and status are treated differently on a failure: the partial body is dropped, while the
  // transport's failure text stays for the caller.
  EXPECT_EQ(status, "Connection refused");
}

TEST_F(SoapTest, MonitorGetsRequestAndReplyWhenSwitchedOn) {
  gAnswer.Body = kEchoReply;
  for (bool on : {false, true}) {
    gMonitorOn = on;
    // Needed in every round, or lines from one round could satisfy or spoil the check of the next.
    gDebugLines.clear();
    TSoapHttpClient client;
    client.BeginInvoke("http://svc/", "Echo", "EchoResponse", "Echo", ssRPC);
    client.Invoke();
    // Compares with `on`, so this checks the silent case as well as the noisy one.
    EXPECT_EQ(DebugSaid("XML~$!@$^"), on);
    if (on) {
      EXPECT_TRUE(DebugSaid("@@@@"));
    }
    client.EndInvoke();
  }
}

// ---------------------------------------------------------------------------------------
// Registered objects.

class TCounted : public TSerializable {
 public:
  // Counts destructions through a pointer, so the counter must outlive every object that was given
  // it.
  explicit TCounted(int* counter) : FCounter(counter) {}
  ~TCounted() override { ++*FCounter; }

 private:
  int* FCounter;
};

TEST_F(SoapTest, RegisteredObjectsAreFreedWithTheClient) {
  int destroyed = 0;
  auto* kept = new TCounted(&destroyed);
  auto* early = new TCounted(&destroyed);
  auto* unregistered = new TCounted(&destroyed);
  {
    TSoapHttpClient client;
    client.RegisterObject(kept);
    client.RegisterObject(early);
    client.RegisterObject(unregistered);
    EXPECT_EQ(client.GarbageCollector().size(), 3u);
    // The destructor tells the client through OnDestroy, which takes the object off the list.
    // Without that the client would delete it a second time.
    delete early;  // unregisters itself
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(client.GarbageCollector(), (std::vector<TSerializable*>{kept, unregistered}));
    // Hands ownership back to the test, which deletes the object itself at the end.
    client.UnRegisterObject(unregistered);
    // The handler must be gone too: the object outlives the client here, and a handler left in
    // place would call into a destroyed client.
    EXPECT_FALSE(unregistered->OnDestroy);
    EXPECT_EQ(client.GarbageCollector(), std::vector<TSerializable*>{kept});
  }
  // One for `early`, deleted by the test, and one for `kept`; `unregistered` is still alive.
  EXPECT_EQ(destroyed, 2);  // the client freed `kept`
  delete unregistered;
  EXPECT_EQ(destroyed, 3);
}

}  // namespace
}  // namespace quarn
