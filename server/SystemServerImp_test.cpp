/*
 * Runs the control block adapter and the static helpers of its base class in-process, with a fake
 * control block in the host's place. A typical test fills a FakeHost, builds an adapter on its
 * block, calls the adapter, then compares the return values and what the fake recorded (output,
 * header text, flush values). The hosting kind, the trusted proxy list and the Apache hook are
 * process-wide and outlive a test: a guard object restores the first, and the tests that set the
 * other two empty them again before they end.
 */
#include "server/SystemServerImp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "server/SystemCatalog.h"
#include "tests/support/FakeControlBlock.h"

namespace quarn {
namespace {

// The control block of a POST with the query "a=1".
struct FakeHost : test_support::TFakeControlBlock {
  // By default the host holds the whole body from the start. A smaller preload leaves the rest to
  // be fetched with ReadClient, and unknownLength makes it a body with no announced length.
  explicit FakeHost(std::string aBody = {}, size_t preload = SIZE_MAX, bool unknownLength = false)
      : TFakeControlBlock(std::move(aBody), preload, unknownLength) {
    ecb.lpszMethod = "POST";
    ecb.lpszQueryString = "a=1";
  }
};

// Keeps the catalog's hosting kind as it was.
class HostingKind {
 public:
  // The initialiser runs before the body, so saved_ takes the old kind before the new one is
  // written.
  explicit HostingKind(TXAppType type) : saved_(Catalog().XAppType) { Catalog().XAppType = type; }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT, so
  // the next test does not inherit the kind.
  ~HostingKind() { Catalog().XAppType = saved_; }

 private:
  TXAppType saved_;
};

TEST(StatusStringTest, ReasonTableAndFallback) {
  struct Case {
    int32_t code;
    std::string extra;
    std::string expected;
  };
  // The reasons are the table's own wording, so they are compared letter for letter. The fallback
  // replaces the number as well as the reason but still takes the extra text: 299 with "x" gives
  // "200 OK x".
  const std::vector<Case> cases = {
      {200, "", "200 OK"},
      {299, "", "200 OK"},
      {404, "", "404 Not Found"},
      {100, "", "100 Continue"},
      {101, "", "101 Switching Protocols"},
      {203, "", "203 Non-Authoritative Information"},
      {206, "", "206 Partial Content"},
      {302, "", "302 Moved Temporarily"},
      {304, "", "304 Not Modified"},
      {305, "", "305 Use Proxy"},
      {400, "", "400 Bad Remote Call"},
      {406, "", "406 None Acceptable"},
      {408, "", "408 Remote Call Timeout"},
      {412, "", "412 Unless True"},
      {413, "", "200 OK"},
      {500, "", "500 Internal Server Error"},
      {503, "", "503 Service Unavailable"},
      {504, "", "504 Gateway Timeout"},
      {0, "", "200 OK"},
      {-1, "", "200 OK"},
      {404, "gone away", "404 Not Found gone away"},
      {299, "x", "200 OK x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(THttpServerImplementation::GetStatusString(c.code, c.extra), c.expected) << c.code;
}

// An adapter whose body is a given buffer, to try the base class's text rule.
class BufferAdapter : public TISAPIServerImplementation {
 public:
  // Keeps the pointer without copying, so the bytes must outlive the adapter.
  BufferAdapter(QUARN_EXTENSION_CONTROL_BLOCK* ecb, const char* data, int64_t size)
      : TISAPIServerImplementation(ecb), data_(data), size_(size) {}
  const char* GetProperty_Buffer() override { return data_; }
  int64_t GetProperty_BufferSize() override { return size_; }
  // Goes past the control block adapter's override, which does not stop at a zero byte, to reach
  // the base rule built on Buffer and BufferSize.
  std::string GetAsText() override { return THttpServerImplementation::GetAsText(); }

 private:
  const char* data_;
  int64_t size_;
};

TEST(ServerImplementationTest, BaseTextStopsAtSizeOrZeroByte) {
  FakeHost host;
  // There is no closing zero after 'd'. The row that starts at bytes + 3 with size 2 therefore
  // ends by the size alone, while size 5 from the start ends at the zero in third place and gives
  // "ab".
  const char bytes[] = {'a', 'b', 0, 'c', 'd'};
  struct Case {
    const char* data;
    int64_t size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {nullptr, 5, ""},
      {bytes, 0, ""},
      {bytes, 1, "a"},
      {bytes, 5, "ab"},
      {bytes + 3, 2, "cd"},
  };
  for (const Case& c : cases) {
    BufferAdapter adapter(&host.ecb, c.data, c.size);
    EXPECT_EQ(adapter.GetAsText(), c.expected) << c.size;
  }
}

TEST(ISAPIServerImplementationTest, BodyTextIsReadWhole) {
  const std::string big(200000, 'x');
  // The length is given because a plain literal would end at the zero inside and leave only "ab".
  std::string binary("ab\0cd", 5);
  struct Case {
    std::string name;
    std::string body;
    size_t preload;
    uint32_t piece;
    bool unknownLength;
    std::string expected;
  };
  // Unlike the base rule, this adapter keeps a zero in the middle of the text and drops a single
  // one at the very end: the four bytes of "abc\0" become three characters. The other rows vary
  // how much the host holds and how much one read gives, and neither may change the text.
  const std::vector<Case> cases = {
      {"all held by the host", "hello", SIZE_MAX, 4096, false, "hello"},
      {"nothing held, small pieces", "hello world", 0, 3, false, "hello world"},
      {"part held", "hello world", 4, 2, false, "hello world"},
      {"large body", big, 1000, 65536, false, big},
      {"length unknown", "chunked body", 0, 5, true, "chunked body"},
      {"zero inside is kept", binary, SIZE_MAX, 4096, false, binary},
      {"one final zero is dropped", std::string("abc\0", 4), 1, 1, false, "abc"},
      {"empty", "", 0, 4096, false, ""},
  };
  for (const Case& c : cases) {
    FakeHost host(c.body, c.preload, c.unknownLength);
    host.piece = c.piece;
    TISAPIServerImplementation adapter(&host.ecb);
    EXPECT_EQ(adapter.GetAsText(), c.expected) << c.name;
    // Read once: asking again does not read the host again.
    EXPECT_EQ(adapter.GetAsText(), c.expected) << c.name;
  }
}

TEST(ISAPIServerImplementationTest, BodyStopsWhenTheHostFails) {
  FakeHost host("0123456789", 2);
  host.piece = 3;
  // One read succeeds and the next fails: 2 bytes held plus 3 read give "01234". With the hosting
  // kind left as it is, the text simply ends there and no error is raised.
  host.failReadAfter = 1;
  TISAPIServerImplementation adapter(&host.ecb);
  EXPECT_EQ(adapter.GetAsText(), "01234");
}

TEST(ISAPIServerImplementationTest, BodyStreamsWithoutTheText) {
  const std::string body(300000, 'q');
  FakeHost host(body, 100, false);
  // 100 bytes are held and 299900 remain, so at 7000 a read the adapter has to loop at least 43
  // times and keep the order of the pieces.
  host.piece = 7000;
  TISAPIServerImplementation adapter(&host.ecb);
  TStringStream out;
  EXPECT_EQ(adapter.ReadBodyTo(out), static_cast<int64_t>(body.size()));
  EXPECT_EQ(out.DataString(), body);
  // The body is gone now: a second read gives nothing, and no text either.
  TStringStream again;
  EXPECT_EQ(adapter.ReadBodyTo(again), 0);
  EXPECT_EQ(adapter.GetAsText(), "");
}

TEST(ISAPIServerImplementationTest, StreamingAfterTextGivesTheText) {
  FakeHost host("payload", 0, true);
  // The reads give 2, 2, 2 and 1 bytes, and with no length announced only an empty read marks the
  // end. The host then has nothing left, so the stream must be filled from the kept text.
  host.piece = 2;
  TISAPIServerImplementation adapter(&host.ecb);
  EXPECT_EQ(adapter.GetAsText(), "payload");
  TStringStream out;
  EXPECT_EQ(adapter.ReadBodyTo(out), 7);
  EXPECT_EQ(out.DataString(), "payload");
}

TEST(ISAPIServerImplementationTest, ServerVariables) {
  FakeHost host;
  // The adapter's buffer of 8192 bytes must also hold the closing zero: 8191 characters just fit,
  // 8192 do not. A caller cannot tell a missing, an empty and an overlong variable apart, since
  // each reads as "".
  host.vars = {{"HTTP_HOST", "example.com:8080"},
               {"LONG_OK", std::string(8191, 'a')},
               {"LONG_TOO", std::string(8192, 'b')},
               {"EMPTY", ""}};
  TISAPIServerImplementation adapter(&host.ecb);
  EXPECT_EQ(adapter.GetFieldByName("HTTP_HOST"), "example.com:8080");
  EXPECT_EQ(adapter.GetFieldByName("MISSING"), "");
  EXPECT_EQ(adapter.GetFieldByName("EMPTY"), "");
  EXPECT_EQ(adapter.GetFieldByName("LONG_OK"), std::string(8191, 'a'));
  // A value that does not fit the adapter's buffer reads as empty.
  EXPECT_EQ(adapter.GetFieldByName("LONG_TOO"), "");
}

TEST(ISAPIServerImplementationTest, ForwardingHeadersOnlyFromTrustedProxies) {
  struct Case {
    std::vector<std::string> trusted;
    std::string remote;
    std::string variable;
    std::string expected;
  };
  // Trust depends on REMOTE_ADDR being in the list, and an empty address does not match. The
  // lower-case row shows that the spelling of the name does not matter.
  const std::vector<Case> cases = {
      {{}, "127.0.0.1", "HTTP_X_FORWARDED_PROTO", ""},
      {{"10.0.0.1"}, "127.0.0.1", "HTTP_X_FORWARDED_PROTO", ""},
      {{"10.0.0.1", "127.0.0.1"}, "127.0.0.1", "HTTP_X_FORWARDED_PROTO", "https"},
      {{"127.0.0.1"}, "127.0.0.1", "http_x_forwarded_proto", "https"},
      {{"127.0.0.1"}, "10.9.9.9", "HTTP_X_FORWARDED_FOR", ""},
      {{"127.0.0.1"}, "127.0.0.1", "HTTP_X_FORWARDED_FOR", "1.2.3.4"},
      {{"127.0.0.1"}, "", "HTTP_FORWARDED", ""},
      // Other headers do not depend on the peer.
      {{}, "10.9.9.9", "HTTP_USER_AGENT", "agent"},
  };
  for (const Case& c : cases) {
    SetTrustedProxies(c.trusted);
    FakeHost host;
    // Every variable asked for has a value here, so an empty result comes from the trust check and
    // not from a missing variable.
    host.vars = {{"REMOTE_ADDR", c.remote},
                 {"http_x_forwarded_proto", "https"},
                 {"HTTP_X_FORWARDED_PROTO", "https"},
                 {"HTTP_X_FORWARDED_FOR", "1.2.3.4"},
                 {"HTTP_FORWARDED", "proto=https"},
                 {"HTTP_USER_AGENT", "agent"}};
    TISAPIServerImplementation adapter(&host.ecb);
    EXPECT_EQ(adapter.GetFieldByName(c.variable), c.expected) << c.variable << " from " << c.remote;
  }
  // The checks in the loop are EXPECTs, which carry on after a failure, so this reset is still
  // reached.
  SetTrustedProxies({});
}

TEST(ISAPIServerImplementationTest, HeadersGoThroughTheSupportCall) {
  // The hosting kind picks the way out: under this one the headers go to the host's support call
  // and nothing is written as output.
  HostingKind kind(xtApachePlugin);
  FakeHost host;
  TISAPIServerImplementation adapter(&host.ecb);
  // The status has to be set before SendHeaders, which makes the status line from the code it
  // finds then.
  adapter.SetStatusCode(404);
  TStringList headers;
  headers.Add("Content-Type: text/html");
  headers.Add("Set-Cookie: a=1");
  headers.Add("Set-Cookie: b=2");
  headers.Add("X-Value: one\r\nX-Injected: two");
  EXPECT_FALSE(adapter.HeadersSent());
  adapter.SendHeaders(headers);
  EXPECT_TRUE(adapter.HeadersSent());
  EXPECT_EQ(host.headerCalls, 1);
  EXPECT_EQ(host.headerStatus, "404 Not Found");
  // Joined by CR LF without a final line end; a line break inside a value ends the line.
  EXPECT_EQ(host.headerText, "Content-Type: text/html\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Value: one");
  EXPECT_EQ(host.output, "");
}

TEST(ISAPIServerImplementationTest, HeadersWrittenRawUnderTheExtensionHost) {
  HostingKind kind(xtIISPlugin);
  FakeHost host;
  TISAPIServerImplementation adapter(&host.ecb);
  // Set only so that the last check can show the log text is empty again once the headers have
  // gone out this way.
  adapter.SetLogData("something");
  adapter.SetStatusCode(404);
  TStringList headers;
  headers.Add("Content-Type: text/html");
  adapter.SendHeaders(headers);
  EXPECT_EQ(host.headerCalls, 0);
  // Here the adapter writes the status line itself and adds a "Content:" line after the given
  // headers; the blank line then ends the header block.
  EXPECT_EQ(host.output, "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent:\r\n\r\n");
  EXPECT_EQ(adapter.LogData(), "");
}

TEST(ISAPIServerImplementationTest, URLUnderEachHostingKind) {
  struct Case {
    TXAppType type;
    std::string url;
    std::string pathInfo;
    std::string expected;
  };
  // Under Apache the URL variable is the answer and the path info is ignored. Under the extension
  // host a path info that already begins with the URL, in any case, is taken alone; otherwise it
  // is appended, so "/quarn/lib.so" and "/x.css" give "/quarn/lib.so/x.css".
  const std::vector<Case> cases = {
      {xtApachePlugin, "/quarn/x", "/other", "/quarn/x"},
      {xtIISPlugin, "/quarn", "/QUARN/x.css", "/QUARN/x.css"},
      {xtIISPlugin, "/quarn/lib.so", "/x.css", "/quarn/lib.so/x.css"},
      {xtIISPlugin, "/quarn", "", "/quarn"},
  };
  for (const Case& c : cases) {
    HostingKind kind(c.type);
    FakeHost host;
    host.vars = {{"URL", c.url}};
    // The block only points at the row's string, which lives in cases and so outlasts the adapter.
    host.ecb.lpszPathInfo = c.pathInfo.c_str();
    TISAPIServerImplementation adapter(&host.ecb);
    EXPECT_EQ(adapter.URL(), c.expected) << c.url << " " << c.pathInfo;
  }
}

TEST(ISAPIServerImplementationTest, ResultCodes) {
  FakeHost host;
  TISAPIServerImplementation adapter(&host.ecb);
  // rrUnknown passes on this stored host code, while the other results map to fixed ones: rrOK and
  // rrDone to success (1), rrError to error (4).
  adapter.NativeResult = 7;
  EXPECT_EQ(adapter.NativeRequestResult(rrUnknown), 7);
  EXPECT_EQ(adapter.NativeRequestResult(rrOK), 1);
  EXPECT_EQ(adapter.NativeRequestResult(rrDone), 1);
  EXPECT_EQ(adapter.NativeRequestResult(rrError), 4);
}

TEST(ISAPIServerImplementationTest, PluginWithoutEntryPointIsNotHandedOver) {
  FakeHost host;
  TISAPIServerImplementation adapter(&host.ecb);
  TXAppPlugIn plugin("Reports", "/nonexistent/libReports.so", "", "/reports");
  // Set beforehand so that the last check can show a refused hand-over leaves the caller's result
  // untouched.
  TRequestResult result = rrOK;
  EXPECT_FALSE(adapter.HandlePlugin(plugin, result));
  EXPECT_EQ(result, rrOK);
}

TEST(ISAPIServerImplementationTest, RequestPropertiesAndLogData) {
  FakeHost host;
  host.ecb.lpszPathInfo = "/p";
  TISAPIServerImplementation adapter(&host.ecb);
  EXPECT_EQ(adapter.RequestMethod(), "POST");
  EXPECT_EQ(adapter.QueryString(), "a=1");
  EXPECT_EQ(adapter.PathInfo(), "/p");
  adapter.SetStatusCode(302);
  EXPECT_EQ(host.ecb.dwHttpStatusCode, 302u);
  EXPECT_EQ(adapter.StatusCode(), 302);
  // The log buffer holds 79 characters and the zero.
  adapter.SetLogData(std::string(100, 'L'));
  EXPECT_EQ(adapter.LogData(), std::string(79, 'L'));
  // A shorter text must fully replace the 79 characters before it, with none of them left after
  // its end.
  adapter.SetLogData("Http Error 413 - Request too large");
  EXPECT_EQ(adapter.LogData(), "Http Error 413 - Request too large");

  // The adapter reads the block at each call and not once at construction, so the change shows at
  // once; a null pointer reads as an empty string.
  host.ecb.lpszMethod = nullptr;
  host.ecb.lpszQueryString = nullptr;
  EXPECT_EQ(adapter.RequestMethod(), "");
  EXPECT_EQ(adapter.QueryString(), "");
}

TEST(ISAPIServerImplementationTest, DataAndBuffering) {
  FakeHost host;
  TISAPIServerImplementation adapter(&host.ecb);
  EXPECT_TRUE(adapter.SendData("abc", 3));
  // Body bytes alone set the flag, even though SendHeaders was not called.
  EXPECT_TRUE(adapter.HeadersSent());
  EXPECT_EQ(host.output, "abc");
  adapter.DisableBuffering();
  // An ASSERT, because reading element 0 of an empty list on the next line would be undefined.
  ASSERT_EQ(host.flushValues.size(), 1u);
  EXPECT_EQ(host.flushValues[0], 1u);
  EXPECT_TRUE(adapter.WantRedirects() == (Catalog().XAppType == xtPolvexPlugin || Catalog().XAppType == xtIISPlugin));
}

TEST(ISAPIServerImplementationTest, ClientConnectedAsTheHostSays) {
  // A host that does not answer the call: the client counts as there.
  const struct {
    int Answer;
    bool Connected;
  } cases[] = {{-1, true}, {1, true}, {0, false}};
  for (const auto& c : cases) {
    FakeHost host;
    host.connected = c.Answer;
    TISAPIServerImplementation adapter(&host.ecb);
    EXPECT_EQ(adapter.ClientConnected(), c.Connected) << c.Answer;
  }
  FakeHost bare;
  // A host may leave the support call out altogether; the adapter must test the pointer before
  // calling it and then counts the client as connected.
  bare.ecb.ServerSupportFunction = nullptr;
  EXPECT_TRUE(TISAPIServerImplementation(&bare.ecb).ClientConnected());
}

TEST(ISAPIServerImplementationTest, WantRedirectsByHostingKind) {
  const std::vector<std::pair<TXAppType, bool>> cases = {
      {xtStandAlone, false}, {xtPolvexPlugin, true}, {xtIISPlugin, true}, {xtApachePlugin, false}};
  for (auto [type, expected] : cases) {
    HostingKind kind(type);
    FakeHost host;
    TISAPIServerImplementation adapter(&host.ecb);
    EXPECT_EQ(adapter.WantRedirects(), expected) << type;
  }
}

TEST(ServerImplementationClassTest, ApacheClassRegistry) {
  // Holds only while nothing in the test process has registered an adapter class before.
  EXPECT_EQ(Apache2ServerImplementationClass(), nullptr);
  Apache2ServerImplementationHook = &TISAPIServerImplementation::CreateInstance;
  EXPECT_EQ(Apache2ServerImplementationClass(), &TISAPIServerImplementation::CreateInstance);
  Apache2ServerImplementationHook = nullptr;
  EXPECT_EQ(Apache2ServerImplementationClass(), nullptr);
}

TEST(ServerImplementationClassTest, ForwardingVariableNames) {
  for (std::string name : {"HTTP_X_FORWARDED_PROTO", "http_x_forwarded_for", "HTTP_X_FORWARDED_HOST",
                           "HTTP_X_FORWARDED_PORT", "HTTP_FORWARDED"})
    EXPECT_TRUE(THttpServerImplementation::IsForwardingVariable(name)) << name;
  // Near misses: a forwarding name needs the HTTP_ in front, and HTTP_X_FORWARDED without a
  // further part does not count.
  for (std::string name : {"HTTP_HOST", "REMOTE_ADDR", "HTTP_X_FORWARDED", "X_FORWARDED_PROTO"})
    EXPECT_FALSE(THttpServerImplementation::IsForwardingVariable(name)) << name;
}

}  // namespace
}  // namespace quarn
