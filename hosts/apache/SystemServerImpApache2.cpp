#include "hosts/apache/SystemServerImpApache2.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/ProcessRestart.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "hosts/apache/BodyWatch.h"
#include "server/BodyBound.h"
#include "server/SystemXApp.h"

// The web server's API.
#include <apr_buckets.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <httpd.h>
#include <http_config.h>
#include <http_core.h>
#include <http_protocol.h>
#include <util_cfgtree.h>
#include <util_filter.h>

// Weak: outside the web server these resolve to null and the adapter stays unregistered.
#pragma weak ap_set_content_type
#pragma weak ap_rwrite
#pragma weak ap_setup_client_block
#pragma weak ap_should_client_block
#pragma weak ap_get_brigade
#pragma weak apr_brigade_create
#pragma weak apr_brigade_cleanup
#pragma weak apr_brigade_destroy
#pragma weak apr_bucket_type_eos
#pragma weak ap_get_server_name
#pragma weak ap_get_server_port
#pragma weak apr_pstrdup
#pragma weak apr_table_get
#pragma weak apr_table_set
#pragma weak apr_table_add
#pragma weak apr_table_merge
// Whether the client is still there: optional (without them it counts as there).
#pragma weak ap_get_conn_socket
#pragma weak apr_os_sock_get
// The running configuration: optional (without them the ports come from the catalog).
#pragma weak ap_conftree
#pragma weak ap_server_root_relative
// The watch over a chunked body's framing (mod_quarn's filters): optional (without them a
// chunk is waited for until its bytes come, and the web server answers a framing it refuses).
#pragma weak ap_get_input_filter_handle
#pragma weak ap_get_output_filter_handle
#pragma weak ap_add_input_filter_handle
#pragma weak ap_add_output_filter_handle
#pragma weak ap_remove_input_filter
#pragma weak ap_remove_output_filter

namespace quarn {

namespace {

// A body sent in transfer codings the web server does not decode (any but chunked alone).
constexpr std::string_view cUnsupportedTransferCodingMessage =
    "The transfer coding of the request body is not supported: send it chunked alone, or with its length.";

// The request headers that the server variables of the usual CGI names stand for.
struct TVariableHeader {
  std::string_view Variable;
  const char* Header;
};
constexpr TVariableHeader cVariableHeaders[] = {
    {"HTTP_ACCEPT", "Accept"},
    {"HTTP_ACCEPT_ENCODING", "Accept-Encoding"},
    {"CONTENT_LENGTH", "Content-Length"},
    {"CONTENT_TYPE", "Content-Type"},
    {"HTTP_IF_MODIFIED_SINCE", "If-Modified-Since"},
    {"HTTP_REFERER", "Referer"},
    {"HTTP_COOKIE", "Cookie"},
    {"HTTP_FROM", "From"},
    {"HTTP_DATE", "Date"},
    {"HTTP_USER_AGENT", "User-Agent"},
    {"HTTP_CONNECTION", "Connection"},
    {"HTTP_AUTHORIZATION", "Authorization"},
    {"HTTP_EXPIRES", "Expires"},
    {"HTTP_CACHE_CONTROL", "Cache-Control"},
};

const char* OrEmpty(const char* s) { return s ? s : ""; }

// The web server's child that cannot go on serving ends, and the web server's parent starts
// a fresh one (mpm_event replaces a child that ended with status 0 at its next round of
// upkeep, about a second later). A clean stop would run the application's shut-down, which
// waits on the very engine that is the reason for leaving: the child ends at once instead
// (RequestProcessRestart has logged why). What the engine wrote stays whole, as it writes in
// careful order, and the lock tables it shares with other processes drop what a process
// that is gone held; what this child had not committed is rolled back. Requests still in
// progress lose their connection without an answer.
void LeaveWebServerChild(const std::string& AReason) {
  static std::atomic<bool> leaving{false};
  if (leaving.exchange(true)) return;
  // Also in the web server's error log.
  std::fprintf(stderr, "Quarn: the web server's child %d leaves: %.500s\n", static_cast<int>(::getpid()),
               AReason.c_str());
  std::fflush(nullptr);
  ::_exit(0);
}

// mod_quarn's filters that watch a chunked body (hosts/apache/BodyWatch.h); null outside
// the web server or without them.
struct TBodyWatchFilters {
  ap_filter_rec_t* Sizes = nullptr;
  ap_filter_rec_t* Error = nullptr;
};

const TBodyWatchFilters& BodyWatchFilters() {
  static const TBodyWatchFilters filters = [] {
    TBodyWatchFilters found;
    if (!&ap_get_input_filter_handle || !&ap_get_output_filter_handle || !&ap_add_input_filter_handle ||
        !&ap_add_output_filter_handle || !&ap_remove_input_filter || !&ap_remove_output_filter)
      return found;
    found.Sizes = ap_get_input_filter_handle(QUARN_BODY_SIZES_FILTER);
    found.Error = ap_get_output_filter_handle(QUARN_BODY_ERROR_FILTER);
    if (!found.Sizes || !found.Error) found = {};
    return found;
  }();
  return filters;
}

// The configuration file the web server runs with, once the first request has found it.
std::mutex gConfigurationFileLock;
std::string gConfigurationFile;  // under gConfigurationFileLock

std::string RunningConfigurationFile() {
  std::lock_guard lock(gConfigurationFileLock);
  return gConfigurationFile;
}

}  // namespace

void RegisterApache2Adapter() {
  if (!TApache2ServerImplementation::ApacheCallbacksOK()) return;
  Apache2ServerImplementationHook = &TApache2ServerImplementation::CreateInstance;
  ProcessRestartHook = &LeaveWebServerChild;
  UtilitiesHost.HttpdConfFile = &RunningConfigurationFile;
}

std::string ApacheConfigurationFile(const ap_directive_t* ATree, apr_pool_t* APool) {
  for (const ap_directive_t* directive = ATree; directive; directive = directive->next) {
    const char* name = directive->filename;
    if (!name || !*name || *name == '-') continue;
    if (&ap_server_root_relative && APool) {
      const char* full = ap_server_root_relative(APool, name);
      return full ? std::string(full) : std::string();
    }
    return *name == '/' ? std::string(name) : std::string();
  }
  return {};
}

void UseApacheConfigurationFile(apr_pool_t* APool) {
  try {
    if (!&ap_conftree) return;
    std::string file = ApacheConfigurationFile(ap_conftree, APool);
    if (file.empty()) return;
    {
      std::lock_guard lock(gConfigurationFileLock);
      gConfigurationFile = file;
    }
    if (gv_HttpPort != -1 || gv_HttpsPort != -1) InitializePorts();
    Logger().Info("The web server runs with the configuration file " + file);
  } catch (...) {
    // The ports stay as the catalog gives them.
  }
}

bool TApache2ServerImplementation::ApacheCallbacksOK() {
  // Each weak reference is null outside the web server.
  const void* api[] = {
      reinterpret_cast<const void*>(&ap_set_content_type),   reinterpret_cast<const void*>(&ap_rwrite),
      reinterpret_cast<const void*>(&ap_setup_client_block), reinterpret_cast<const void*>(&ap_should_client_block),
      reinterpret_cast<const void*>(&ap_get_brigade),        reinterpret_cast<const void*>(&ap_get_server_name),
      reinterpret_cast<const void*>(&apr_brigade_create),    reinterpret_cast<const void*>(&apr_brigade_cleanup),
      reinterpret_cast<const void*>(&apr_brigade_destroy),   reinterpret_cast<const void*>(&apr_bucket_type_eos),
      reinterpret_cast<const void*>(&ap_get_server_port),    reinterpret_cast<const void*>(&apr_pstrdup),
      reinterpret_cast<const void*>(&apr_table_get),         reinterpret_cast<const void*>(&apr_table_set),
      reinterpret_cast<const void*>(&apr_table_add),         reinterpret_cast<const void*>(&apr_table_merge),
  };
  return std::all_of(std::begin(api), std::end(api), [](const void* p) { return p != nullptr; });
}

TApache2ServerImplementation::TApache2ServerImplementation(request_rec* AReq) : FReq(AReq) {
  ap_set_content_type(FReq, "text/html");
}

TApache2ServerImplementation::~TApache2ServerImplementation() {
  if (FBodyEnded || !FReq->connection) return;
  const bool announced = DeclaredLength() > 0 || !Header("Transfer-Encoding").empty();
  // The web server then neither reads the rest nor keeps the connection: it answers at once
  // with "Connection: close".
  if (announced) FReq->connection->keepalive = AP_CONN_CLOSE;
}

std::unique_ptr<THttpServerImplementation> TApache2ServerImplementation::CreateInstance(void* AHandle) {
  auto* req = static_cast<request_rec*>(AHandle);
  // mod_quarn reaches the library only through its entry points: the first request is the
  // first moment after the start where the adapter runs in the child.
  static std::once_flag configurationFile;
  std::call_once(configurationFile, [req] { UseApacheConfigurationFile(req->pool); });
  return std::make_unique<TApache2ServerImplementation>(req);
}

int32_t TApache2ServerImplementation::GetProperty_StatusCode() { return FReq->status; }

void TApache2ServerImplementation::SetProperty_StatusCode(int32_t code) { FReq->status = code; }

std::string TApache2ServerImplementation::GetProperty_RequestMethod() { return OrEmpty(FReq->method); }

std::string TApache2ServerImplementation::GetProperty_PathInfo() { return OrEmpty(FReq->path_info); }

std::string TApache2ServerImplementation::GetProperty_QueryString() { return OrEmpty(FReq->args); }

std::string TApache2ServerImplementation::GetProperty_URL() { return GetFieldByName("URL"); }

std::string TApache2ServerImplementation::Header(const char* name) const {
  return OrEmpty(apr_table_get(FReq->headers_in, name));
}

std::string TApache2ServerImplementation::Env(const char* name) const {
  return FReq->subprocess_env ? OrEmpty(apr_table_get(FReq->subprocess_env, name)) : "";
}

// ---------------------------------------------------------------------------------------
// Body.

bool TApache2ServerImplementation::StartBody() {
  // Chunked bodies are decoded by the web server.
  const int setup = ap_setup_client_block(FReq, REQUEST_CHUNKED_DECHUNK);
  if (setup == HTTP_NOT_IMPLEMENTED) {
    // Transfer codings that end in chunked but hold another ("gzip, chunked"): the body is not
    // read, so the connection is not kept.
    FReq->connection->keepalive = AP_CONN_CLOSE;
    SetProperty_LogData(std::string(cUnsupportedTransferCodingMessage));
    RaiseClientError(cUnsupportedTransferCodingMessage, HTTP_NOT_IMPLEMENTED, llWarn);
  }
  if (setup != OK) return false;
  if (ap_should_client_block(FReq) != 0) return true;
  FBodyEnded = true;
  return false;
}

int64_t TApache2ServerImplementation::DeclaredLength() const {
  long long declared = -1;
  if (!TryStrToInt64(Header("Content-Length"), declared) || declared < 0) return -1;
  return declared;
}

void TApache2ServerImplementation::ReadBody() {
  if (FAvailableData >= 0) return;
  FAvailableData = 0;
  if (FBodyStreamed || !StartBody()) return;
  std::string data;
  // A declared length is reserved at once (bounded, so that a lie costs nothing).
  long long declared = 0;
  if (TryStrToInt64(Header("Content-Length"), declared) && declared > 0)
    data.reserve(static_cast<size_t>(std::min<long long>(declared, 16 << 20)));
  if (!ReadBodyPieces([&](const char* AData, size_t ACount) { data.append(AData, ACount); }, -1))
    RaiseBrokenBody(static_cast<int64_t>(data.size()), nullptr);
  FBodyEnded = true;
  if (data.empty()) return;
  FData.reset(new char[data.size() + 1]);
  std::memcpy(FData.get(), data.data(), data.size());
  FData[data.size()] = 0;
  FAvailableData = static_cast<int64_t>(data.size()) + 1;
}

void TApache2ServerImplementation::RaiseBrokenBody(int64_t AReceived, TBodyBound* ABound) {
  if (FBodyPastBound) {
    // In the words of the route's bound, as when its bytes are counted.
    if (ABound) ABound->RefuseBodyPastBound();
    SetProperty_LogData(std::string(cRequestTooLargeMessage));
    RaiseClientError(cRequestTooLargeMessage, 413, llWarn);
  }
  RaiseIncompleteBody(AReceived, DeclaredLength());
}

bool TApache2ServerImplementation::ReadBodyPieces(const std::function<void(const char*, size_t)>& ATake,
                                                  int64_t ABound) {
  request_rec* r = FReq;
  if (r->remaining < 0 || (!r->read_chunked && r->remaining == 0)) return true;
  apr_bucket_brigade* pieces = apr_brigade_create(r->pool, r->connection->bucket_alloc);
  if (!pieces) return false;
  // The brigade goes with its buckets whatever the taker raises.
  struct TBrigade {
    apr_bucket_brigade* Pieces;
    ~TBrigade() { apr_brigade_destroy(Pieces); }
  } owned{pieces};
  // A chunked body is read under the watch of its framing: a size line that takes it to its
  // bound is refused before its bytes are waited for, and a framing the web server refuses is
  // answered here in the route's form. The filters come off before the read returns.
  quarn_body_watch watch{};
  watch.bound = -1;
  struct TWatch {
    ap_filter_t* Sizes = nullptr;
    ap_filter_t* Error = nullptr;
    ~TWatch() {
      if (Sizes) ap_remove_input_filter(Sizes);
      if (Error) ap_remove_output_filter(Error);
    }
  } watching;
  if (r->read_chunked) {
    const TBodyWatchFilters& filters = BodyWatchFilters();
    if (filters.Error) {
      watching.Error = ap_add_output_filter_handle(filters.Error, &watch, r, r->connection);
      if (ABound >= 0) {
        watch.bound = ABound;
        watching.Sizes = ap_add_input_filter_handle(filters.Sizes, &watch, r, r->connection);
      }
    }
  }
  for (;;) {
    const apr_status_t read =
        ap_get_brigade(r->input_filters, pieces, AP_MODE_READBYTES, APR_BLOCK_READ, cBodyReadBytes);
    // A filter that failed (a bad chunk, a read deadline, a lost connection, a size past the
    // bound) has said so: the connection is not kept.
    if (read != APR_SUCCESS || APR_BRIGADE_EMPTY(pieces)) {
      r->connection->keepalive = AP_CONN_CLOSE;
      FBodyPastBound = watch.past != 0 || watch.error_status == HTTP_REQUEST_ENTITY_TOO_LARGE;
      // The route answers the broken body with its own status: not one the web server set
      // while it read (a trailer it refused leaves 400 on the request).
      r->status = HTTP_OK;
      return false;
    }
    bool ended = false;
    for (apr_bucket* bucket = APR_BRIGADE_FIRST(pieces); bucket != APR_BRIGADE_SENTINEL(pieces);
         bucket = APR_BUCKET_NEXT(bucket)) {
      if (APR_BUCKET_IS_EOS(bucket)) {
        ended = true;
        break;
      }
      if (APR_BUCKET_IS_METADATA(bucket)) continue;
      const char* data = nullptr;
      apr_size_t length = 0;
      if (apr_bucket_read(bucket, &data, &length, APR_BLOCK_READ) != APR_SUCCESS) {
        r->connection->keepalive = AP_CONN_CLOSE;
        return false;
      }
      if (length == 0) continue;
      r->read_length += static_cast<apr_off_t>(length);
      ATake(data, length);
    }
    // The buckets' blocks go back to the connection's allocator, which hands them out again
    // for the next piece.
    apr_brigade_cleanup(pieces);
    if (ended) {
      // As the web server marks a body read to its end.
      r->remaining = r->read_chunked ? -1 : 0;
      return true;
    }
  }
}

const char* TApache2ServerImplementation::GetProperty_Buffer() {
  ReadBody();
  return FData.get();
}

int64_t TApache2ServerImplementation::GetProperty_BufferSize() {
  ReadBody();
  return FAvailableData;
}

int64_t TApache2ServerImplementation::ReadBodyTo(TStream& stream) {
  if (FAvailableData >= 0) {
    int64_t size = FData ? FAvailableData - 1 : 0;
    if (size > 0) stream.WriteBuffer(FData.get(), size);
    return size;
  }
  if (FBodyStreamed) return 0;
  FBodyStreamed = true;
  if (!StartBody()) return 0;
  int64_t total = 0;
  // The stream that counts the body against its bound tells the bound, which a chunk's size
  // is held to before its bytes come.
  TBodyBound* bound = dynamic_cast<TBodyBound*>(&stream);
  // The web server reports a body that broke off (a read deadline, a dropped connection, a
  // bad chunk) as a failed read.
  if (!ReadBodyPieces(
          [&](const char* AData, size_t ACount) {
            stream.WriteBuffer(AData, static_cast<int64_t>(ACount));
            total += static_cast<int64_t>(ACount);
          },
          bound ? bound->BodyBound() : -1))
    RaiseBrokenBody(total, bound);
  FBodyEnded = true;
  return total;
}

// ---------------------------------------------------------------------------------------
// Answer.

bool TApache2ServerImplementation::ClientConnected() {
  conn_rec* connection = FReq ? FReq->connection : nullptr;
  if (!connection) return true;
  if (connection->aborted) return false;
  if (!&ap_get_conn_socket || !&apr_os_sock_get) return true;
  apr_socket_t* socket = ap_get_conn_socket(connection);
  apr_os_sock_t fd = -1;
  if (!socket || apr_os_sock_get(&fd, socket) != APR_SUCCESS || fd < 0) return true;
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

bool TApache2ServerImplementation::SendData(const void* data, int64_t count) {
  FHeadersSent = true;
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    int piece = static_cast<int>(std::min<int64_t>(count, INT_MAX));
    if (ap_rwrite(p, piece, FReq) < 0) return false;
    p += piece;
    count -= piece;
  }
  return true;
}

void TApache2ServerImplementation::SendHeaders(const TStringList& headers) {
  FHeadersSent = true;
  FReq->status_line = apr_pstrdup(FReq->pool, GetStatusString(FReq->status).c_str());
  for (int i = 0; i < headers.Count(); ++i) {
    std::string_view line = headers[i];
    // A line break inside a line ends it: a value never starts a header of its own.
    line = line.substr(0, line.find_first_of("\r\n"));
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name(line.substr(0, colon));
    std::string_view rest = line.substr(colon + 1);
    // The web server writes ": " itself.
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::string value(rest);
    if (SameText(name, "content-type")) {
      ap_set_content_type(FReq, apr_pstrdup(FReq->pool, LowerCase(value).c_str()));
    } else if (SameText(name, "content-length") || SameText(name, "transfer-encoding")) {
      apr_table_set(FReq->headers_out, name.c_str(), value.c_str());
    } else if (SameText(name, "set-cookie")) {
      // Every cookie stays a header of its own.
      apr_table_add(FReq->err_headers_out, name.c_str(), value.c_str());
    } else {
      apr_table_merge(FReq->err_headers_out, name.c_str(), value.c_str());
    }
  }
}

int32_t TApache2ServerImplementation::NativeRequestResult(TRequestResult result) {
  switch (result) {
    case rrUnknown: return NativeResult;
    case rrDone: return DONE;
    case rrError: return DECLINED;
    default: return OK;
  }
}

// ---------------------------------------------------------------------------------------
// Server variables.

std::string TApache2ServerImplementation::GetFieldByName(const std::string& name) {
  const std::string upper = UpperCase(name);
  if (upper == "UNMAPPED_REMOTE_USER") {
    std::string user = Env("REMOTE_USER");
    return user.empty() ? OrEmpty(FReq->user) : user;
  }
  if (upper == "SERVER_PORT_SECURE") return Env("HTTPS") == "on" ? "1" : "0";
  if (upper == "URL") return OrEmpty(FReq->uri);
  // The Host header as the client sent it (with its port); the record's host name lacks it.
  if (upper == "HTTP_HOST") {
    std::string host = Header("Host");
    return host.empty() ? OrEmpty(FReq->hostname) : host;
  }
  if (IsForwardingVariable(upper) && !IsTrustedProxy(OrEmpty(FReq->useragent_ip))) return {};
  // What the web server knows without the CGI environment.
  if (upper == "REMOTE_ADDR") return OrEmpty(FReq->useragent_ip);
  if (upper == "REQUEST_METHOD") return OrEmpty(FReq->method);
  if (upper == "QUERY_STRING") return OrEmpty(FReq->args);
  if (upper == "PATH_INFO") return OrEmpty(FReq->path_info);
  if (upper == "SERVER_PROTOCOL") return OrEmpty(FReq->protocol);
  // The name this server is configured with (ServerName; the launcher writes its listen
  // address there), never the Host header (as ap_get_server_name gives it under
  // "UseCanonicalName Off"); for a name that is no name (none, a wildcard address) the
  // address the request came in on.
  if (upper == "SERVER_NAME") {
    const std::string configured = FReq->server ? OrEmpty(FReq->server->server_hostname) : std::string();
    if (!configured.empty() && configured != "0.0.0.0" && configured != "::" && configured != "*") return configured;
    const std::string local = FReq->connection ? OrEmpty(FReq->connection->local_ip) : std::string();
    return local.find(':') != std::string::npos ? "[" + local + "]" : local;
  }
  if (upper == "SERVER_PORT") return IntToStr(ap_get_server_port(FReq));
  // The port the request came in on (the one the server listens on).
  if (upper == "LOCAL_PORT")
    return FReq->connection && FReq->connection->local_addr ? IntToStr(FReq->connection->local_addr->port)
                                                           : std::string();

  for (const TVariableHeader& entry : cVariableHeaders)
    if (entry.Variable == upper) {
      std::string value = Header(entry.Header);
      return value.empty() ? Env(name.c_str()) : value;
    }
  // Any other request header: HTTP_X_FOO_BAR is the header X-Foo-Bar.
  if (upper.size() > 5 && upper.compare(0, 5, "HTTP_") == 0) {
    std::string header = upper.substr(5);
    std::replace(header.begin(), header.end(), '_', '-');
    std::string value = Header(header.c_str());
    if (!value.empty()) return value;
  }
  std::string value = Header(name.c_str());
  return value.empty() ? Env(name.c_str()) : value;
}

}  // namespace quarn
