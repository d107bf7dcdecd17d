// The in-process host of the end-to-end tests: it plays the web server for one request at a
// time. A whole HTTP request (method, path, query, headers, body; chunked or not) becomes a
// QUARN_EXTENSION_CONTROL_BLOCK with its server variables and body reader, EntryProc (or any
// entry point of that shape, such as one taken from libQuarn.so) answers it, and the
// harness collects what the application wrote: the status line, the headers in order and
// the body. No socket and no web server are involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::test {

struct THarnessRequest {
  std::string Method = "GET";
  // The URL path as the client sent it (not decoded), e.g. "/quarn/x.css".
  std::string Path = "/quarn/";
  // The query without "?" (not decoded).
  std::string Query;
  // Request headers in order, names as sent.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // The body arrives with no length known in advance (Transfer-Encoding: chunked): no
  // CONTENT_LENGTH, and the reader gets it in small pieces until there is no more.
  bool Chunked = false;
  // How many body bytes the host hands over with the control block; the rest is read
  // through ReadClient. Default: up to 4 KiB.
  size_t PreloadedBytes = 4096;
  // The largest piece one ReadClient call gives (to exercise the readers' loops).
  uint32_t ReadPieceSize = 4096;
  std::string RemoteAddress = "127.0.0.1";
  std::string ServerName = "localhost";
  std::string ServerPort = "80";
  bool Https = false;

  // Adds a header (kept in order, duplicates allowed).
  THarnessRequest& Header(std::string AName, std::string AValue);

  // A request from the whole text of an HTTP/1.x request: request line, headers, empty
  // line, body. A chunked body is decoded (and Chunked set); otherwise the body is what
  // follows the headers, cut to Content-Length when given. Throws std::invalid_argument for
  // text that is not a request.
  static THarnessRequest Parse(std::string_view ARaw);
};

struct THarnessResponse {
  // What the entry point returned.
  int32_t ReturnCode = 0;
  // The status as the headers gave it ("404 Not Found" -> 404); without headers, the
  // control block's status code.
  int StatusCode = 0;
  std::string StatusLine;  // "200 OK"; empty when no headers were sent
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool HeadersSent = false;
  // The control block's log data after the request.
  std::string LogData;
  // How often the application asked the host to flush every write.
  int FlushRequests = 0;

  // The first header of that name (any case); empty when absent.
  std::string Header(std::string_view AName) const;
  std::vector<std::string> HeaderValues(std::string_view AName) const;
  size_t HeaderCount(std::string_view AName) const;
  bool HasHeader(std::string_view AName) const { return HeaderCount(AName) > 0; }
};

// An entry point of the shape of EntryProc.
using TEntryPoint = int32_t (*)(void* AHandle);

// Runs one request through the entry point.
THarnessResponse RunRequest(const THarnessRequest& ARequest, TEntryPoint AEntry);

// The catalog root of a test: a fresh folder with the application's package (Quarn.Pxr of
// the build), an application ini with the given text and an empty resource folder
// (_QuarnResources/Private/Init). Returns its path (no trailing "/"). Throws
// std::runtime_error when the package of the build is missing.
std::string MakeTestRoot(std::string_view AQuarnIni);

// A fresh empty temporary folder.
std::string MakeTempFolder(std::string_view APrefix);

}  // namespace quarn::test
