/*
 * Runs one request against an entry point in the test's own process. RunRequest fills a control
 * block and a variable list from a THarnessRequest, calls the entry point, and turns what came
 * back into a THarnessResponse. While the entry point runs, it calls back into the four static
 * functions set in the block; they share one TExchange, found through the block's host context.
 * THarnessRequest::Parse can build the request from raw HTTP text, and MakeTestRoot prepares the
 * folder an application under test starts from.
 */
#include "tests/harness/QuarnHarness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "server/SystemServerImp.h"
#include "tests/support/BuildPaths.h"

#ifndef QUARN_TEST_PACKAGE
#define QUARN_TEST_PACKAGE ""
#endif

namespace quarn::test {

namespace {

// The sizes are compared first because std::equal takes its length from a alone and would read
// past the end of a shorter b.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Text of only blanks and tabs gives an empty string. A carriage return is cut at the end only, so
// " text/css \r" becomes "text/css".
std::string Trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// The state of one request while it runs; the callbacks find it through the control
// block's host context.
struct TExchange {
  QUARN_EXTENSION_CONTROL_BLOCK Ecb{};
  // Borrowed: the caller's request has to outlive the exchange, since the body is read from it in
  // place.
  const THarnessRequest* Request = nullptr;
  std::vector<std::pair<std::string, std::string>> Variables;
  size_t BodyRead = 0;  // body bytes handed out so far
  std::string Output;   // everything written to the client
  // Tells RunRequest whether Output is the body alone or may hold a whole raw answer with its own
  // status line.
  bool HeaderCallMade = false;
  std::string HeaderStatus;
  std::string HeaderText;
  int FlushRequests = 0;
};

// The connection handle is the control block itself, as RunRequest sets ConnID to the block's
// address.
TExchange& ExchangeOf(QuarnHConn conn) { return *static_cast<TExchange*>(conn->pHostContext); }

// Names are matched exactly, case included. An unknown name returns 0 and leaves *size alone,
// while a buffer that is missing or too small returns 0 with *size set to the bytes needed, so a
// caller can ask for the size first and then call again.
int GetServerVariable(QuarnHConn conn, const char* name, char* buffer, uint32_t* size) {
  TExchange& ex = ExchangeOf(conn);
  for (const auto& [var, value] : ex.Variables) {
    if (var != name) continue;
    // The terminating zero is counted: "off" needs 4 bytes.
    uint32_t needed = static_cast<uint32_t>(value.size() + 1);
    if (!buffer || *size < needed) {
      *size = needed;
      return 0;
    }
    std::memcpy(buffer, value.c_str(), needed);
    *size = needed;
    return 1;
  }
  return 0;
}

int WriteClient(QuarnHConn conn, const void* buffer, uint32_t* bytes, uint32_t) {
  TExchange& ex = ExchangeOf(conn);
  ex.Output.append(static_cast<const char*>(buffer), *bytes);
  return 1;
}

// Gives the smallest of what is left, what the buffer holds and the request's piece limit. With 10
// bytes unread, a limit of 7 and a large buffer, successive calls give 7, 3 and 0 bytes. The end
// of the body is thus a successful call with *size 0, not a failure.
int ReadClient(QuarnHConn conn, void* buffer, uint32_t* size) {
  TExchange& ex = ExchangeOf(conn);
  const std::string& body = ex.Request->Body;
  size_t left = body.size() - ex.BodyRead;
  uint32_t piece = static_cast<uint32_t>(std::min<size_t>({left, *size, ex.Request->ReadPieceSize}));
  std::memcpy(buffer, body.data() + ex.BodyRead, piece);
  ex.BodyRead += piece;
  *size = piece;
  return 1;
}

int ServerSupportFunction(QuarnHConn conn, uint32_t request, void* data, uint32_t*, void* dataType) {
  TExchange& ex = ExchangeOf(conn);
  switch (request) {
    // The status line comes in data and the header lines in dataType. A null of either is kept as
    // empty text, and a second call replaces what the first one left.
    case QUARN_HSE_REQ_SEND_RESPONSE_HEADER:
      ex.HeaderCallMade = true;
      ex.HeaderStatus = data ? static_cast<const char*>(data) : "";
      ex.HeaderText = dataType ? static_cast<const char*>(dataType) : "";
      return 1;
    case QUARN_HSE_REQ_SET_FLUSH_FLAG:
      ++ex.FlushRequests;
      return 1;
    default:
      return 0;
  }
}

// Appends to headers in order and keeps duplicates. Empty lines are skipped, and a line without a
// colon becomes a name with an empty value.
void ParseHeaderLines(std::string_view text, std::vector<std::pair<std::string, std::string>>& headers) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // After a last line without a line break this lies beyond the text, which ends the loop.
    at = end + 2;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      headers.emplace_back(std::string(line), std::string());
    } else {
      headers.emplace_back(std::string(line.substr(0, colon)), Trimmed(line.substr(colon + 1)));
    }
  }
}

// Reads the leading digits only: "404 Not Found" gives 404, and text that starts with no digit
// gives 0.
int StatusOf(std::string_view statusLine) {
  int code = 0;
  for (char c : statusLine) {
    if (c < '0' || c > '9') break;
    code = code * 10 + (c - '0');
  }
  return code;
}

// For example, "Accept-Language" becomes "HTTP_ACCEPT_LANGUAGE".
std::string VariableName(std::string_view header) {
  std::string name = "HTTP_";
  for (char c : header) name.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return name;
}

}  // namespace

THarnessRequest& THarnessRequest::Header(std::string AName, std::string AValue) {
  Headers.emplace_back(std::move(AName), std::move(AValue));
  return *this;
}

THarnessRequest THarnessRequest::Parse(std::string_view ARaw) {
  THarnessRequest r;
  r.Headers.clear();
  size_t headEnd = ARaw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) throw std::invalid_argument("no end of the header block");
  std::string_view head = ARaw.substr(0, headEnd);
  std::string_view rest = ARaw.substr(headEnd + 4);
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  // The target lies between the first and the last space, so one that itself contains spaces stays
  // whole. A line with a single space has no version part and is rejected below.
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) throw std::invalid_argument("malformed request line");
  r.Method = std::string(requestLine.substr(0, sp1));
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // Only the first question mark splits: "/quarn/?cls=json" gives the path "/quarn/" and the query
  // "cls=json".
  size_t q = target.find('?');
  r.Path = std::string(target.substr(0, q));
  r.Query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  if (lineEnd != std::string_view::npos) ParseHeaderLines(head.substr(lineEnd + 2), r.Headers);

  std::string te, cl;
  for (const auto& [name, value] : r.Headers) {
    if (SameName(name, "Transfer-Encoding")) te = value;
    if (SameName(name, "Content-Length")) cl = value;
  }
  // Chunked coding wins over a Content-Length that is also present.
  if (te.find("chunked") != std::string::npos) {
    r.Chunked = true;
    size_t at = 0;
    for (;;) {
      size_t eol = rest.find("\r\n", at);
      if (eol == std::string_view::npos) throw std::invalid_argument("truncated chunk size");
      std::string sizeText(rest.substr(at, eol - at));
      // Drops a chunk extension before the hexadecimal size is read: "1A;x=y" gives 26.
      sizeText = sizeText.substr(0, sizeText.find(';'));
      size_t chunk = std::stoul(sizeText, nullptr, 16);
      at = eol + 2;
      // The zero-size chunk ends the body; trailer lines after it are ignored.
      if (chunk == 0) break;
      if (at + chunk > rest.size()) throw std::invalid_argument("truncated chunk");
      r.Body.append(rest.substr(at, chunk));
      // Steps over the chunk's data and the line break that follows it.
      at += chunk + 2;
    }
    // Small pieces make a body of more than 7 bytes take several ReadClient calls.
    r.ReadPieceSize = 7;
  } else if (!cl.empty()) {
    // A body shorter than its declared length is kept as it is, without an error.
    r.Body = std::string(rest.substr(0, std::min<size_t>(rest.size(), std::stoul(cl))));
  } else {
    r.Body = std::string(rest);
  }
  return r;
}

std::string THarnessResponse::Header(std::string_view AName) const {
  for (const auto& [name, value] : Headers)
    if (SameName(name, AName)) return value;
  return {};
}

std::vector<std::string> THarnessResponse::HeaderValues(std::string_view AName) const {
  std::vector<std::string> values;
  for (const auto& [name, value] : Headers)
    if (SameName(name, AName)) values.push_back(value);
  return values;
}

size_t THarnessResponse::HeaderCount(std::string_view AName) const { return HeaderValues(AName).size(); }

// The control block points into ARequest's strings, so these must stay unchanged until the entry
// point returns.
THarnessResponse RunRequest(const THarnessRequest& ARequest, TEntryPoint AEntry) {
  auto ex = std::make_unique<TExchange>();
  ex->Request = &ARequest;
  QUARN_EXTENSION_CONTROL_BLOCK& ecb = ex->Ecb;
  ecb.cbSize = sizeof ecb;
  ecb.dwVersion = QUARN_ECB_VERSION;
  ecb.ConnID = &ecb;
  ecb.pHostContext = ex.get();
  // Stays the result when the entry point neither sends a status nor changes this field.
  ecb.dwHttpStatusCode = 200;
  ecb.lpszMethod = ARequest.Method.c_str();
  ecb.lpszQueryString = ARequest.Query.c_str();
  ecb.lpszPathInfo = ARequest.Path.c_str();
  ecb.lpszPathTranslated = "";
  if (ARequest.Chunked) {
    ecb.cbTotalBytes = QUARN_BODY_LENGTH_UNKNOWN;
  } else {
    ecb.cbTotalBytes = ARequest.Body.size();
  }
  // A chunked body is never preloaded, so all of it has to come through ReadClient.
  size_t preload = ARequest.Chunked ? 0 : std::min(ARequest.PreloadedBytes, ARequest.Body.size());
  ecb.cbAvailable = preload;
  ecb.lpbData = preload > 0 ? reinterpret_cast<const unsigned char*>(ARequest.Body.data()) : nullptr;
  // ReadClient goes on where the preloaded part ends: of 5000 bytes with 4096 preloaded, it has
  // 904 left to give.
  ex->BodyRead = preload;
  std::string contentType;
  for (const auto& [name, value] : ARequest.Headers)
    if (SameName(name, "Content-Type")) contentType = value;
  ecb.lpszContentType = nullptr;
  ecb.GetServerVariable = &GetServerVariable;
  ecb.WriteClient = &WriteClient;
  ecb.ReadClient = &ReadClient;
  ecb.ServerSupportFunction = &ServerSupportFunction;

  auto& vars = ex->Variables;
  vars.emplace_back("URL", ARequest.Path);
  vars.emplace_back("PATH_INFO", ARequest.Path);
  vars.emplace_back("QUERY_STRING", ARequest.Query);
  vars.emplace_back("REQUEST_METHOD", ARequest.Method);
  vars.emplace_back("SERVER_PROTOCOL", "HTTP/1.1");
  vars.emplace_back("SERVER_NAME", ARequest.ServerName);
  vars.emplace_back("SERVER_PORT", ARequest.ServerPort);
  vars.emplace_back("REMOTE_ADDR", ARequest.RemoteAddress);
  vars.emplace_back("REMOTE_HOST", ARequest.RemoteAddress);
  vars.emplace_back("SCRIPT_NAME", "");
  vars.emplace_back("HTTPS", ARequest.Https ? "on" : "off");
  vars.emplace_back("SERVER_PORT_SECURE", ARequest.Https ? "1" : "0");
  if (!contentType.empty()) vars.emplace_back("CONTENT_TYPE", contentType);
  // The request's own Content-Length header goes first, even where it differs from the body's real
  // size; without one the size is computed. An empty body with no such header gets no
  // CONTENT_LENGTH at all.
  if (!ARequest.Chunked) {
    std::string declared;
    for (const auto& [name, value] : ARequest.Headers)
      if (SameName(name, "Content-Length")) declared = value;
    if (declared.empty() && !ARequest.Body.empty()) declared = std::to_string(ARequest.Body.size());
    if (!declared.empty()) vars.emplace_back("CONTENT_LENGTH", declared);
  }
  for (const auto& [name, value] : ARequest.Headers) {
    // These two are already listed under their names without the HTTP_ prefix.
    if (SameName(name, "Content-Length") || SameName(name, "Content-Type")) continue;
    std::string var = VariableName(name);
    // A repeated header is one variable with the values joined, as web servers do.
    auto it = std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.first == var; });
    if (it != vars.end()) {
      it->second += ", " + value;
    } else {
      vars.emplace_back(var, value);
    }
  }

  THarnessResponse response;
  response.ReturnCode = AEntry(&ecb);
  // The length is bounded by the field's size, in case the log text fills it without a terminating
  // zero.
  response.LogData = std::string(ecb.lpszLogData, strnlen(ecb.lpszLogData, sizeof ecb.lpszLogData));
  response.FlushRequests = ex->FlushRequests;
  if (ex->HeaderCallMade) {
    response.HeadersSent = true;
    response.StatusLine = ex->HeaderStatus;
    ParseHeaderLines(ex->HeaderText, response.Headers);
    response.Body = std::move(ex->Output);
  } else if (ex->Output.rfind("HTTP/", 0) == 0) {
    // The whole answer written raw: status line, headers, empty line, body.
    response.HeadersSent = true;
    // Without an empty line the whole output counts as head and the body stays empty.
    size_t headEnd = ex->Output.find("\r\n\r\n");
    std::string_view all = ex->Output;
    std::string_view head = all.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    // Drops the protocol version: "HTTP/1.1 200 OK" leaves "200 OK", the same form the header
    // callback delivers.
    response.StatusLine = std::string(statusLine.substr(statusLine.find(' ') + 1));
    if (lineEnd != std::string_view::npos) ParseHeaderLines(head.substr(lineEnd + 2), response.Headers);
    response.Body = headEnd == std::string::npos ? std::string() : std::string(all.substr(headEnd + 4));
  } else {
    response.Body = std::move(ex->Output);
  }
  // An empty status line, whether no headers were sent or the header call gave no status, falls
  // back to the code in the control block.
  response.StatusCode = response.StatusLine.empty() ? static_cast<int>(ecb.dwHttpStatusCode)
                                                    : StatusOf(response.StatusLine);
  return response;
}

// mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards. The
// folder outlives the call, and removing it is left to the caller.
std::string MakeTempFolder(std::string_view APrefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(APrefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  return pattern;
}

std::string MakeTestRoot(std::string_view AQuarnIni) {
  namespace fs = std::filesystem;
  fs::path package = QUARN_TEST_PACKAGE;
  // Checked before the folder is made, so a missing package leaves nothing behind on disk.
  if (package.empty() || !fs::exists(package))
    throw std::runtime_error("the application package of the build is missing: " + package.string());
  fs::path root = MakeTempFolder("quarn-root-");
  // A copy, so that a test working in its root does not touch the build's own package.
  fs::copy_file(package, root / "Quarn.Pxr");
  // The temporary stream closes at the end of this statement, so the settings are written out
  // before the root is returned.
  std::ofstream(root / "Quarn.ini") << AQuarnIni;
  fs::create_directories(root / "_QuarnResources" / "Private" / "Init");
  return root.string();
}

}  // namespace quarn::test
