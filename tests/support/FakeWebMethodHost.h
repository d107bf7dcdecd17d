// A host adapter holding one POST request, and a host whose run mode a test chooses: what
// the web-method servers' tests run their requests through.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "server/SystemServer.h"
#include "server/SystemServerImp.h"

namespace quarn::test_support {

class TFakeAdapter : public THttpServerImplementation {
 public:
  TFakeAdapter(std::string query, std::string body) : Query(std::move(query)), Body(std::move(body)) {}

  int32_t Status = 0;
  std::string LogData;
  std::string Method = "POST";
  std::string URLText = "/quarn/ws";
  std::string Query;
  std::string Body;
  std::map<std::string, std::string> Vars;

  int32_t GetProperty_StatusCode() override { return Status; }
  void SetProperty_StatusCode(int32_t code) override { Status = code; }
  std::string GetProperty_LogData() override { return LogData; }
  void SetProperty_LogData(const std::string& text) override { LogData = text; }
  std::string GetProperty_RequestMethod() override { return Method; }
  std::string GetProperty_PathInfo() override { return URLText; }
  std::string GetProperty_QueryString() override { return Query; }
  const char* GetProperty_Buffer() override { return Body.data(); }
  int64_t GetProperty_BufferSize() override { return static_cast<int64_t>(Body.size()); }
  std::string GetProperty_URL() override { return URLText; }
  bool SendData(const void*, int64_t) override { return true; }
  std::string GetFieldByName(const std::string& name) override {
    auto it = Vars.find(name);
    return it == Vars.end() ? std::string() : it->second;
  }
  bool HandlePlugin(TPluginApplication&, TRequestResult&) override { return false; }
  int32_t NativeRequestResult(TRequestResult) override { return 0; }
  void SendHeaders(const TStringList&) override {}
  bool WantRedirects() override { return false; }
};

// The host side: a run mode the test chooses.
class TTestHost : public THttpServerHost {
 public:
  TRunMode Mode = rmPlugIn;
  TRunMode GetServerMode() override { return Mode; }
};

}  // namespace quarn::test_support
