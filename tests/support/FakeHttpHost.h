// Host adapters that hold one request in memory (one that keeps the answer's bytes, for the
// benchmarks, and one that records everything the answer did, for the tests), the host side
// whose run mode and cache folder a test chooses, and a run of one request through the
// handler the application registered for its kind: what the request handlers' tests and
// benchmarks run through.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/SystemExt.h"
#include "server/SystemServer.h"
#include "server/SystemServerImp.h"
#include "server/SystemXApp.h"

namespace quarn::test_support {

// The value of the header `name` (any case) among lines "Name: value", without the blank
// after the colon; empty when there is no such line.
inline std::string FindHeader(const std::vector<std::string>& lines, std::string_view name) {
  for (const std::string& line : lines) {
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    if (!StartsText(line, name)) continue;
    size_t at = name.size() + 1;
    if (at < line.size() && line[at] == ' ') ++at;
    return line.substr(at);
  }
  return {};
}

inline bool HasHeader(const std::vector<std::string>& lines, std::string_view name) {
  return std::any_of(lines.begin(), lines.end(), [name](const std::string& line) {
    return line.size() > name.size() && line[name.size()] == ':' && StartsText(line, name);
  });
}

// A host adapter with the request in memory (method, path, query, body, server variables)
// that keeps the status, the log text and the bytes sent; the benchmarks' adapter, and the
// base of the tests' recording one. Headers are not kept.
class TMemoryAdapter : public THttpServerImplementation {
 public:
  // The request.
  std::string Method = "GET";
  std::string URLText;
  std::string QueryText;
  std::string Body;
  std::map<std::string, std::string> Vars;

  // The answer.
  int32_t Status = 200;
  std::string LogText;
  // The bytes sent; nothing is kept when KeepSent is off.
  bool KeepSent = true;
  std::string Sent;

  int32_t GetProperty_StatusCode() override { return Status; }
  void SetProperty_StatusCode(int32_t code) override { Status = code; }
  std::string GetProperty_LogData() override { return LogText; }
  void SetProperty_LogData(const std::string& text) override { LogText = text; }
  std::string GetProperty_RequestMethod() override { return Method; }
  std::string GetProperty_PathInfo() override { return URLText; }
  std::string GetProperty_QueryString() override { return QueryText; }
  const char* GetProperty_Buffer() override { return Body.data(); }
  int64_t GetProperty_BufferSize() override { return static_cast<int64_t>(Body.size()); }
  std::string GetProperty_URL() override { return URLText; }
  bool SendData(const void* data, int64_t count) override {
    FHeadersSent = true;
    if (KeepSent) Sent.append(static_cast<const char*>(data), static_cast<size_t>(count));
    return true;
  }
  std::string GetFieldByName(const std::string& name) override {
    auto it = Vars.find(name);
    return it == Vars.end() ? std::string() : it->second;
  }
  bool HandlePlugin(TPluginApplication&, TRequestResult&) override { return false; }
  int32_t NativeRequestResult(TRequestResult) override { return 0; }
  void SendHeaders(const TStringList&) override { FHeadersSent = true; }
  bool WantRedirects() override { return false; }
};

// The memory adapter that records everything the answer did to it as well: each write,
// each header call with its lines, whether buffering was turned off. It can hand out the
// body in pieces and play a client that has gone.
class TRecordingAdapter : public TMemoryAdapter {
 public:
  // 0: ReadBodyTo reads the body as the base class does (its text, up to a zero byte);
  // else the whole body in pieces of this size, as a host reading it from the client.
  size_t BodyPiece = 0;
  // Every write fails after it is recorded, as when the client has gone, and the adapter
  // says the client is gone.
  bool ClientGone = false;
  // The client goes (ClientGone) once the adapter was asked this many times whether it is
  // there; -1: never by itself.
  int GoneAfterQuestions = -1;
  int Questions = 0;

  int HeaderCalls = 0;
  std::vector<std::string> SentHeaders;  // the lines of the last SendHeaders
  std::vector<int64_t> Writes;  // the size of each SendData
  bool BuffersOff = false;
  int64_t BodyBytesRead = 0;

  bool SendData(const void* data, int64_t count) override {
    Writes.push_back(count);
    TMemoryAdapter::SendData(data, count);
    return !ClientGone;
  }
  void SendHeaders(const TStringList& headers) override {
    TMemoryAdapter::SendHeaders(headers);
    ++HeaderCalls;
    SentHeaders.clear();
    for (const auto& h : headers) SentHeaders.push_back(h.Text);
  }
  void DisableBuffering() override { BuffersOff = true; }
  bool ClientConnected() override {
    if (GoneAfterQuestions >= 0 && Questions >= GoneAfterQuestions) ClientGone = true;
    ++Questions;
    return !ClientGone;
  }
  int64_t ReadBodyTo(TStream& stream) override {
    if (BodyPiece == 0) return THttpServerImplementation::ReadBodyTo(stream);
    for (size_t at = 0; at < Body.size(); at += BodyPiece) {
      const size_t n = std::min(BodyPiece, Body.size() - at);
      stream.WriteBuffer(Body.data() + at, static_cast<int64_t>(n));
      BodyBytesRead += static_cast<int64_t>(n);
    }
    return static_cast<int64_t>(Body.size());
  }

  // The value of a header sent (see FindHeader).
  std::string Header(std::string_view name) const { return FindHeader(SentHeaders, name); }
  bool HasHeader(std::string_view name) const { return test_support::HasHeader(SentHeaders, name); }
};

// The host side: a run mode the test chooses and, when Folder is set, the server cache in
// a folder of the test's own.
class TTestHost : public THttpServerHost {
 public:
  TRunMode Mode = rmPlugIn;
  std::string Folder;
  TRunMode GetServerMode() override { return Mode; }
  std::string PolvexServerCacheFolder() override {
    return Folder.empty() ? THttpServerHost::PolvexServerCacheFolder() : Folder;
  }
};

// One request through the handler the application registered for its kind, as the
// application object runs it: the request and response over the adapter, then the handler.
struct THandlerRun {
  explicit THandlerRun(THttpServerImplementation& adapter) : Request(adapter), Response(adapter) {}

  // Makes the handler registered for the request's kind; false when there is none.
  bool MakeHandler() {
    THttpServerClass cls = GetRegisteredHttpServerClass(Request.RequestKind());
    if (cls) Server = cls(Request, Response);
    return Server != nullptr;
  }
  std::string HandlerName() const { return Server ? Server->ClassName() : std::string(); }
  // Lets the handler answer and writes the answer to the adapter.
  void ProcessAndCompose() {
    Server->ProcessRequest();
    Response.ComposeResponse(&Request);
  }

  THttpRequest Request;
  THttpResponse Response;
  std::unique_ptr<THttpServer> Server;
};

// Runs the adapter's request through the handler registered for its kind and writes the
// answer to the adapter. Returns the handler's class name; empty when there is no handler.
inline std::string RunRegisteredHandler(THttpServerImplementation& adapter) {
  THandlerRun run(adapter);
  if (!run.MakeHandler()) return {};
  run.ProcessAndCompose();
  return run.HandlerName();
}

}  // namespace quarn::test_support
