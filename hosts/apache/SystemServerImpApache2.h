// The host adapter over an Apache 2.4 request record.
//
// The unit is linked into libQuarn.so. It calls the web server's own API (APR and httpd)
// directly, but through weak references: the library still loads in a process that is not
// the web server (a test, another host), where the adapter simply does not register. Inside
// Apache it registers its class, and the application object then wraps every request record
// that mod_quarn hands to EntryProc in it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/SystemServerImp.h"

struct request_rec;

namespace quarn {

class TApache2ServerImplementation : public THttpServerImplementation {
 public:
  // Sets the content type "text/html" on the record.
  explicit TApache2ServerImplementation(request_rec* AReq);

  // The adapter class (the handle is a request_rec*).
  static std::unique_ptr<THttpServerImplementation> CreateInstance(void* AHandle);
  // Whether the web server's API is present in this process.
  static bool ApacheCallbacksOK();

  request_rec* Req() const { return FReq; }

  int32_t GetProperty_StatusCode() override;
  void SetProperty_StatusCode(int32_t code) override;
  std::string GetProperty_LogData() override { return FLogData; }
  void SetProperty_LogData(const std::string& text) override { FLogData = text; }
  std::string GetProperty_RequestMethod() override;
  std::string GetProperty_PathInfo() override;
  std::string GetProperty_QueryString() override;
  // The body read at first use (chunked bodies decoded) with a zero byte after it; the
  // size counts that zero. No body: nullptr and 0.
  const char* GetProperty_Buffer() override;
  int64_t GetProperty_BufferSize() override;
  std::string GetProperty_URL() override;
  bool SendData(const void* data, int64_t count) override;
  std::string GetFieldByName(const std::string& name) override;
  bool HandlePlugin(TXAppPlugIn& plugin, TRequestResult& result) override { return false; }
  int32_t NativeRequestResult(TRequestResult result) override;
  void SendHeaders(const TStringList& headers) override;
  bool WantRedirects() override { return true; }
  // Streams the body to `stream` without holding it (once; after Buffer it copies that).
  int64_t ReadBodyTo(TStream& stream) override;

 private:
  void ReadBody();
  // Prepares reading the body; false when there is none.
  bool StartBody();
  std::string Header(const char* name) const;
  std::string Env(const char* name) const;

  request_rec* FReq;
  std::unique_ptr<char[]> FData;
  std::string FLogData;
  int64_t FAvailableData = -1;
  bool FBodyStreamed = false;
};

}  // namespace quarn
