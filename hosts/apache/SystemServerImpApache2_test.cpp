// The Apache adapter over a request record made here, with the web server's own functions
// played by this program (they take the place of the weak references) and APR's tables real.
#include "hosts/apache/SystemServerImpApache2.h"
#include "server/SystemPlugins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <cstring>
#include <string>
#include <vector>

#include <apr_buckets.h>
#include <apr_file_info.h>
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <httpd.h>
#include <http_config.h>
#include <http_core.h>
#include <http_protocol.h>
#include <util_cfgtree.h>
#include <util_filter.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/SystemUtilities.h"
#include "server/SystemXApp.h"

namespace {

std::string gWritten;
std::string gBody;
size_t gBodyRead = 0;
long gPiece = 5;
bool gReadFails = false;
int gSetupPolicy = -1;
std::set<apr_bucket_brigade*> gBrigades;  // the brigades the body was asked into
apr_off_t gLargestAsk = 0;                // the most bytes one piece was asked for

}  // namespace

extern "C" {

void ap_set_content_type(request_rec* r, const char* ct) { r->content_type = ct; }
int ap_rwrite(const void* buf, int nbyte, request_rec*) {
  gWritten.append(static_cast<const char*>(buf), static_cast<size_t>(nbyte));
  return nbyte;
}
int ap_setup_client_block(request_rec* r, int read_policy) {
  gSetupPolicy = read_policy;
  // As the web server prepares a body of no announced length.
  r->read_chunked = 1;
  return OK;
}
int ap_should_client_block(request_rec*) { return !gBody.empty(); }
// The input filters: at most gPiece bytes of the body, as much as asked, then its end.
apr_status_t ap_get_brigade(ap_filter_t*, apr_bucket_brigade* bb, ap_input_mode_t mode, apr_read_type_e block,
                            apr_off_t readbytes) {
  gBrigades.insert(bb);
  gLargestAsk = std::max<apr_off_t>(gLargestAsk, readbytes);
  if (mode != AP_MODE_READBYTES || block != APR_BLOCK_READ) return APR_EINVAL;
  if (gReadFails && gBodyRead > 0) return APR_EGENERAL;
  // A piece of a few buckets, as the socket gives them.
  size_t n = std::min({gBody.size() - gBodyRead, static_cast<size_t>(readbytes), static_cast<size_t>(gPiece)});
  while (n > 0) {
    const size_t bucket = std::min<size_t>(n, 3000);
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(gBody.data() + gBodyRead, bucket, nullptr, bb->bucket_alloc));
    gBodyRead += bucket;
    n -= bucket;
  }
  if (gBodyRead == gBody.size()) APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(bb->bucket_alloc));
  return APR_SUCCESS;
}
const char* ap_get_server_name(request_rec*) { return "server.example"; }
apr_port_t ap_get_server_port(const request_rec*) { return 8443; }

// The running configuration, with the server root "/srv/web".
ap_directive_t* ap_conftree = nullptr;
char* ap_server_root_relative(apr_pool_t* p, const char* fname) {
  char* path = nullptr;
  // As the web server resolves it.
  if (apr_filepath_merge(&path, "/srv/web", fname, APR_FILEPATH_TRUENAME, p) != APR_SUCCESS) return nullptr;
  return path;
}

}  // extern "C"

namespace quarn {
namespace {

class Apache2AdapterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { apr_initialize(); }
  void SetUp() override {
    apr_pool_create(&pool_, nullptr);
    r_ = static_cast<request_rec*>(apr_pcalloc(pool_, sizeof(request_rec)));
    r_->pool = pool_;
    r_->connection = static_cast<conn_rec*>(apr_pcalloc(pool_, sizeof(conn_rec)));
    r_->connection->bucket_alloc = apr_bucket_alloc_create(pool_);
    r_->headers_in = apr_table_make(pool_, 8);
    r_->headers_out = apr_table_make(pool_, 8);
    r_->err_headers_out = apr_table_make(pool_, 8);
    r_->subprocess_env = apr_table_make(pool_, 8);
    r_->status = HTTP_OK;
    r_->method = "POST";
    r_->uri = const_cast<char*>("/quarn/x.css");
    r_->args = const_cast<char*>("cls=res&a=1");
    r_->path_info = const_cast<char*>("/extra");
    r_->hostname = "quarn.example";
    r_->protocol = const_cast<char*>("HTTP/1.1");
    r_->useragent_ip = const_cast<char*>("10.0.0.5");
    gWritten.clear();
    gBody.clear();
    gBodyRead = 0;
    gPiece = 5;
    gReadFails = false;
    gSetupPolicy = -1;
    gBrigades.clear();
    gLargestAsk = 0;
  }
  void TearDown() override {
    apr_pool_destroy(pool_);
    SetTrustedProxies({});
  }
  std::vector<std::string> Values(apr_table_t* table, const char* name) {
    std::vector<std::string> values;
    apr_table_do(
        [](void* rec, const char*, const char* value) -> int {
          static_cast<std::vector<std::string>*>(rec)->push_back(value);
          return 1;
        },
        &values, table, name, nullptr);
    return values;
  }
  apr_pool_t* pool_ = nullptr;
  request_rec* r_ = nullptr;
};

TEST_F(Apache2AdapterTest, RegistersItselfWhenTheWebServerIsThere) {
  EXPECT_TRUE(TApache2ServerImplementation::ApacheCallbacksOK());
  Apache2ServerImplementationHook = nullptr;
  RegisterApache2Adapter();
  EXPECT_EQ(Apache2ServerImplementationClass(), &TApache2ServerImplementation::CreateInstance);
}

TEST_F(Apache2AdapterTest, RecordProperties) {
  TApache2ServerImplementation adapter(r_);
  EXPECT_STREQ(r_->content_type, "text/html");
  EXPECT_EQ(adapter.RequestMethod(), "POST");
  EXPECT_EQ(adapter.QueryString(), "cls=res&a=1");
  EXPECT_EQ(adapter.PathInfo(), "/extra");
  EXPECT_EQ(adapter.URL(), "/quarn/x.css");
  adapter.SetStatusCode(404);
  EXPECT_EQ(r_->status, 404);
  adapter.SetLogData("Http Error 413 - Request too large");
  EXPECT_EQ(adapter.LogData(), "Http Error 413 - Request too large");
  EXPECT_TRUE(adapter.WantRedirects());
  TXAppPlugIn plugin("p", "/nonexistent.so", "", "/p");
  TRequestResult result = rrOK;
  EXPECT_FALSE(adapter.HandlePlugin(plugin, result));
  adapter.NativeResult = 9;
  EXPECT_EQ(adapter.NativeRequestResult(rrUnknown), 9);
  EXPECT_EQ(adapter.NativeRequestResult(rrOK), OK);
  EXPECT_EQ(adapter.NativeRequestResult(rrDone), DONE);
  EXPECT_EQ(adapter.NativeRequestResult(rrError), DECLINED);
}

TEST_F(Apache2AdapterTest, ServerVariables) {
  // The server as configured (ServerName) and the connection the request came in on.
  auto* server = static_cast<server_rec*>(apr_pcalloc(pool_, sizeof(server_rec)));
  server->server_hostname = const_cast<char*>("server.example");
  r_->server = server;
  auto* connection = static_cast<conn_rec*>(apr_pcalloc(pool_, sizeof(conn_rec)));
  connection->local_ip = const_cast<char*>("127.0.0.1");
  ASSERT_EQ(apr_sockaddr_info_get(&connection->local_addr, "127.0.0.1", APR_INET, 8080, 0, pool_), APR_SUCCESS);
  r_->connection = connection;
  apr_table_set(r_->headers_in, "Host", "quarn.example:8443");
  apr_table_set(r_->headers_in, "Accept-Encoding", "gzip");
  apr_table_set(r_->headers_in, "Content-Length", "12");
  apr_table_set(r_->headers_in, "Content-Type", "text/xml");
  apr_table_set(r_->headers_in, "Cookie", "a=1");
  apr_table_set(r_->headers_in, "User-Agent", "agent");
  apr_table_set(r_->headers_in, "SOAPAction", "\"urn:x\"");
  apr_table_set(r_->headers_in, "Content-Version", "7");
  apr_table_set(r_->headers_in, "X-Forwarded-Proto", "https");
  apr_table_set(r_->subprocess_env, "REMOTE_USER", "alice");
  apr_table_set(r_->subprocess_env, "CUSTOM_VAR", "from env");
  TApache2ServerImplementation adapter(r_);
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"HTTP_HOST", "quarn.example:8443"},
      {"http_accept_encoding", "gzip"},
      {"CONTENT_LENGTH", "12"},
      {"CONTENT_TYPE", "text/xml"},
      {"HTTP_COOKIE", "a=1"},
      {"HTTP_USER_AGENT", "agent"},
      {"HTTP_CONTENT_VERSION", "7"},
      {"SOAPAction", "\"urn:x\""},
      {"URL", "/quarn/x.css"},
      {"UNMAPPED_REMOTE_USER", "alice"},
      {"SERVER_PORT_SECURE", "0"},
      {"REMOTE_ADDR", "10.0.0.5"},
      {"REQUEST_METHOD", "POST"},
      {"QUERY_STRING", "cls=res&a=1"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      // The configured name, never the Host header's; the port the request came in on.
      {"SERVER_NAME", "server.example"},
      {"SERVER_PORT", "8443"},
      {"LOCAL_PORT", "8080"},
      {"CUSTOM_VAR", "from env"},
      {"HTTP_REFERER", ""},
      {"NOTHING_AT_ALL", ""},
      // Not from an untrusted peer.
      {"HTTP_X_FORWARDED_PROTO", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(adapter.GetFieldByName(c.name), c.expected) << c.name;

  SetTrustedProxies({"10.0.0.5"});
  EXPECT_EQ(adapter.GetFieldByName("HTTP_X_FORWARDED_PROTO"), "https");

  // Without a Host header, the record's host name.
  apr_table_unset(r_->headers_in, "Host");
  EXPECT_EQ(adapter.GetFieldByName("HTTP_HOST"), "quarn.example");

  // A configured name that names no host (a wildcard, none): the address the request came in on.
  for (const char* name : {"0.0.0.0", "*", ""}) {
    server->server_hostname = const_cast<char*>(name);
    EXPECT_EQ(adapter.GetFieldByName("SERVER_NAME"), "127.0.0.1") << name;
  }
  connection->local_ip = const_cast<char*>("::1");
  EXPECT_EQ(adapter.GetFieldByName("SERVER_NAME"), "[::1]");
}

TEST_F(Apache2AdapterTest, HeadersGoWhereTheWebServerKeepsThem) {
  TApache2ServerImplementation adapter(r_);
  adapter.SetStatusCode(302);
  TStringList headers;
  headers.Add("Allow: Post");
  headers.Add("Content-Type: Text/HTML; Charset=UTF-8");
  headers.Add("Content-Length: 42");
  headers.Add("Set-Cookie: first=1");
  headers.Add("Set-Cookie: second=2");
  headers.Add("Cache-Control: no-store");
  headers.Add("Cache-Control: private");
  headers.Add("location: https://elsewhere/\r\nX-Injected: yes");
  adapter.SendHeaders(headers);
  EXPECT_TRUE(adapter.HeadersSent());
  EXPECT_STREQ(r_->status_line, "302 Moved Temporarily");
  EXPECT_STREQ(r_->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(Values(r_->headers_out, "Content-Length"), (std::vector<std::string>{"42"}));
  EXPECT_EQ(Values(r_->err_headers_out, "Set-Cookie"), (std::vector<std::string>{"first=1", "second=2"}));
  EXPECT_EQ(Values(r_->err_headers_out, "Cache-Control"), (std::vector<std::string>{"no-store, private"}));
  EXPECT_EQ(Values(r_->err_headers_out, "Allow"), (std::vector<std::string>{"Post"}));
  EXPECT_EQ(Values(r_->err_headers_out, "Location"), (std::vector<std::string>{"https://elsewhere/"}));
  EXPECT_TRUE(Values(r_->err_headers_out, "X-Injected").empty());
  EXPECT_TRUE(Values(r_->err_headers_out, "Content-Type").empty());
}

TEST_F(Apache2AdapterTest, BodyIsReadOnceWithAZeroAfterIt) {
  gBody = "chunked request body";
  TApache2ServerImplementation adapter(r_);
  ASSERT_NE(adapter.Buffer(), nullptr);
  EXPECT_EQ(adapter.BufferSize(), static_cast<int64_t>(gBody.size()) + 1);
  EXPECT_EQ(std::string(adapter.Buffer()), gBody);
  EXPECT_EQ(adapter.GetAsText(), gBody);
  EXPECT_EQ(gSetupPolicy, REQUEST_CHUNKED_DECHUNK);
  // Streaming after the buffer gives the same bytes.
  TStringStream out;
  EXPECT_EQ(adapter.ReadBodyTo(out), static_cast<int64_t>(gBody.size()));
  EXPECT_EQ(out.DataString(), gBody);
}

TEST_F(Apache2AdapterTest, NoBodyAndFailedReads) {
  {
    TApache2ServerImplementation adapter(r_);
    EXPECT_EQ(adapter.Buffer(), nullptr);
    EXPECT_EQ(adapter.BufferSize(), 0);
    EXPECT_EQ(adapter.GetAsText(), "");
  }
}

// A body that breaks off (the read deadline passes, the client goes away) is an error in
// both forms, never a shorter body.
TEST_F(Apache2AdapterTest, ABodyThatBreaksOffIsAnError) {
  const auto message = [](auto&& read) {
    try {
      read();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  gBody = "0123456789";
  gReadFails = true;
  apr_table_set(r_->headers_in, "Content-Length", "10");
  {
    TApache2ServerImplementation adapter(r_);
    EXPECT_EQ(message([&] { adapter.Buffer(); }), "The request body ended after 5 of 10 bytes.");
  }
  gBodyRead = 0;
  {
    TApache2ServerImplementation adapter(r_);
    TStringStream out;
    EXPECT_EQ(message([&] { adapter.ReadBodyTo(out); }), "The request body ended after 5 of 10 bytes.");
  }
  gBodyRead = 0;
  apr_table_unset(r_->headers_in, "Content-Length");
  TApache2ServerImplementation adapter(r_);
  TStringStream out;
  EXPECT_EQ(message([&] { adapter.ReadBodyTo(out); }), "The request body ended after 5 bytes, before its end.");
}

TEST_F(Apache2AdapterTest, BodyStreams) {
  gBody = std::string(100000, 'b');
  gPiece = 4096;
  TApache2ServerImplementation adapter(r_);
  TStringStream out;
  EXPECT_EQ(adapter.ReadBodyTo(out), 100000);
  EXPECT_EQ(out.DataString(), gBody);
  TStringStream again;
  EXPECT_EQ(adapter.ReadBodyTo(again), 0);
}

// A large body is asked for through one brigade, in pieces no larger than two of the web
// server's 8-KB socket blocks, so that the blocks of one piece go back to the connection's
// allocator and serve the next instead of being mapped anew; both forms read it whole.
TEST_F(Apache2AdapterTest, ALargeBodyComesThroughOneBrigadeInSmallPieces) {
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "buffered");
    gBody.clear();
    for (int i = 0; gBody.size() < 1000000; ++i) gBody += std::to_string(i) + ",";
    gBodyRead = 0;
    gPiece = 1 << 20;
    gBrigades.clear();
    gLargestAsk = 0;
    TApache2ServerImplementation adapter(r_);
    if (streamed) {
      TStringStream out;
      EXPECT_EQ(adapter.ReadBodyTo(out), static_cast<int64_t>(gBody.size()));
      EXPECT_EQ(out.DataString(), gBody);
    } else {
      ASSERT_EQ(adapter.BufferSize(), static_cast<int64_t>(gBody.size()) + 1);
      EXPECT_EQ(std::string(adapter.Buffer(), gBody.size()), gBody);
    }
    EXPECT_EQ(gBodyRead, gBody.size());
    EXPECT_EQ(gBrigades.size(), 1u);
    EXPECT_GT(gLargestAsk, 0);
    EXPECT_LE(gLargestAsk, 2 * 8000);
    // Read to its end: the connection may serve the next request.
    EXPECT_EQ(r_->read_length, static_cast<apr_off_t>(gBody.size()));
    EXPECT_EQ(r_->connection->keepalive, AP_CONN_UNKNOWN);
    r_->read_length = 0;
    r_->remaining = 0;
  }
}

TEST_F(Apache2AdapterTest, DataIsWritten) {
  TApache2ServerImplementation adapter(r_);
  EXPECT_TRUE(adapter.SendData("hello", 5));
  EXPECT_TRUE(adapter.HeadersSent());
  EXPECT_EQ(gWritten, "hello");
}

// ---------------------------------------------------------------------------------------
// The configuration file the web server runs with.

// A top-level chain of directives read from `AFiles` (nullptr: a directive without a file).
std::vector<ap_directive_t> MakeTree(const std::vector<const char*>& AFiles) {
  std::vector<ap_directive_t> tree(AFiles.size());
  for (size_t i = 0; i < tree.size(); ++i) {
    tree[i].directive = "Directive";
    tree[i].filename = AFiles[i];
    tree[i].line_num = static_cast<int>(i) + 1;
    if (i + 1 < tree.size()) tree[i].next = &tree[i + 1];
  }
  return tree;
}

TEST_F(Apache2AdapterTest, ConfigurationFileOfTheRunningTree) {
  struct Case {
    std::vector<const char*> files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"/etc/quarn/run/httpd.conf", "/etc/quarn/run/httpd.conf", "/etc/quarn/run/included.conf"},
       "/etc/quarn/run/httpd.conf"},
      // The command line's directives come first.
      {{"-c/-C directives", "/etc/quarn/httpd.conf"}, "/etc/quarn/httpd.conf"},
      {{nullptr, "", "/etc/quarn/httpd.conf"}, "/etc/quarn/httpd.conf"},
      // Relative to the server root, and normalised.
      {{"conf/httpd.conf"}, "/srv/web/conf/httpd.conf"},
      {{"/etc/quarn/./run/../httpd.conf"}, "/etc/quarn/httpd.conf"},
      {{"-c/-C directives"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::vector<ap_directive_t> tree = MakeTree(c.files);
    EXPECT_EQ(ApacheConfigurationFile(tree.empty() ? nullptr : tree.data(), pool_), c.expected)
        << (c.files.empty() || !c.files.back() ? "" : c.files.back());
  }
  // Only the top level counts: a section's directives come from the file the section is in.
  std::vector<ap_directive_t> section = MakeTree({"/etc/quarn/inner.conf"});
  std::vector<ap_directive_t> tree = MakeTree({"/etc/quarn/outer.conf"});
  tree[0].first_child = section.data();
  EXPECT_EQ(ApacheConfigurationFile(tree.data(), pool_), "/etc/quarn/outer.conf");
}

TEST_F(Apache2AdapterTest, PortsAreReadFromTheRunningConfigurationAndOtherHooksStay) {
  namespace fs = std::filesystem;
  std::string folder = (fs::temp_directory_path() / "quarn-apache-conf-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string conf = folder + "/httpd.conf";
  std::ofstream(conf) << "ServerRoot \"" << folder << "\"\nListen 127.0.0.1:8123\nListen 127.0.0.1:8443\n"
                      << "<VirtualHost 127.0.0.1:8443>\n</VirtualHost>\n";

  // The hooks as the product's start fills them: the catalog's ports, then the adapter's
  // registration, whose hook answers the file the first request finds.
  TUtilitiesHost started;
  started.ApplicationName = [] { return std::string("Started"); };
  started.HttpPort = [] { return 81; };
  started.HttpsPort = [] { return 444; };
  const auto start = [&] {
    UtilitiesHost = started;
    RegisterApache2Adapter();
    gv_HttpPort = -1;
    gv_HttpsPort = -1;
  };

  // Without a running configuration nothing is found: the catalog's ports stay.
  start();
  UseApacheConfigurationFile(pool_);
  ASSERT_TRUE(UtilitiesHost.HttpdConfFile);
  EXPECT_EQ(UtilitiesHost.HttpdConfFile(), "");
  std::vector<ap_directive_t> commandLineOnly = MakeTree({"-c/-C directives"});
  ap_conftree = commandLineOnly.data();
  UseApacheConfigurationFile(pool_);
  ap_conftree = nullptr;
  EXPECT_EQ(UtilitiesHost.HttpdConfFile(), "");
  EXPECT_EQ(GetActualHttpPort(), 81);

  struct Case {
    const char* what;
    bool learntBefore;
  };
  for (const Case c : {Case{"ports not learnt yet", false}, Case{"ports learnt before", true}}) {
    UtilitiesHost = started;
    gv_HttpPort = -1;
    gv_HttpsPort = -1;
    if (c.learntBefore) {
      EXPECT_EQ(GetActualHttpPort(), 81);
      EXPECT_EQ(GetActualHttpsPort(), 444);
    }
    RegisterApache2Adapter();
    std::vector<ap_directive_t> tree = MakeTree({"-c/-C directives", conf.c_str()});
    ap_conftree = tree.data();
    UseApacheConfigurationFile(pool_);
    ap_conftree = nullptr;
    const TUtilitiesHost& host = UtilitiesHost;
    ASSERT_TRUE(host.HttpdConfFile) << c.what;
    EXPECT_EQ(host.HttpdConfFile(), conf) << c.what;
    ASSERT_TRUE(host.ApplicationName && host.HttpPort) << c.what;
    EXPECT_EQ(host.ApplicationName(), "Started") << c.what;
    EXPECT_EQ(GetActualHttpPort(), 8123) << c.what;
    EXPECT_EQ(GetActualHttpsPort(), 8443) << c.what;
  }

  // A later call without a running configuration keeps the file found.
  start();
  UseApacheConfigurationFile(pool_);
  EXPECT_EQ(UtilitiesHost.HttpdConfFile(), conf);

  UtilitiesHost = {};
  gv_HttpPort = -1;
  gv_HttpsPort = -1;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace quarn
