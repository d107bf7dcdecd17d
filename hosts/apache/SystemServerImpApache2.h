// The host adapter over an Apache 2.4 request record.
//
// The unit is linked into libQuarn.so. It calls the web server's own API (APR and httpd)
// directly, but through weak references: the library still loads in a process that is not
// the web server (a test, another host), where the adapter simply does not register. Inside
// Apache the product's start registers its class (RegisterApache2Adapter), and the
// application object then wraps every request record that mod_quarn hands to EntryProc in
// it. It also tells the application which configuration file the web server runs with (for
// its ports), which the library cannot learn otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/SystemServerImp.h"

struct request_rec;
struct ap_directive_t;
struct apr_pool_t;

namespace quarn {

class TBodyBound;

// The configuration file the web server runs with, from its configuration tree `ATree`: the
// file of the first top-level directive read from a file (the command line's -C and -c
// directives come first, under a name of their own that starts with "-"), made absolute to
// the server root with ap_server_root_relative on `APool`. Empty when the tree names no
// file or the name is not a valid path.
std::string ApacheConfigurationFile(const ap_directive_t* ATree, apr_pool_t* APool);

// Records the configuration file the web server runs with (ApacheConfigurationFile of its
// running configuration tree) as the answer of the utilities' HttpdConfFile hook, which
// InitializePorts reads the ports from; ports learnt before are learnt again from that
// file. Does nothing outside the web server or when the file is unknown (the file recorded
// before stays). The adapter does this once, at the first request it is made for.
void UseApacheConfigurationFile(apr_pool_t* APool);

// Makes the adapter the application's class for Apache request records when the web
// server's API is present in this process (ApacheCallbacksOK), installs how the child
// leaves when it cannot go on serving (base/ProcessRestart.h: it ends at once, and the web
// server starts a fresh one), and fills the utilities' HttpdConfFile hook with the file
// UseApacheConfigurationFile records (empty until then). Elsewhere does nothing.
void RegisterApache2Adapter();

class TApache2ServerImplementation : public THttpServerImplementation {
 public:
  // The most bytes one piece of a body is asked for. The web server reads a socket into
  // blocks of 8 KB that go back to the connection's allocator once they are taken; the
  // allocator keeps MaxMemFree bytes of them (the launcher writes 32 KB) and gives the rest
  // back to the system. A piece of two blocks stays within what it keeps, so that a large
  // body reuses the same few blocks instead of mapping and unmapping one per 8 KB.
  static constexpr size_t cBodyReadBytes = 16000;

  // Sets the content type "text/html" on the record.
  explicit TApache2ServerImplementation(request_rec* AReq);
  // A body the request announced and the application did not read to its end (a refusal
  // before the body: over a limit, a refused session, a request refused before its
  // handler) is not read by the web server either: the connection ends with the answer.
  // Apache would otherwise read and discard the rest before it answers, and a client that
  // waits for the answer before sending more is answered only when Apache's body deadline
  // ends the wait (with 408 instead of the application's answer).
  ~TApache2ServerImplementation() override;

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
  // False once the connection was aborted (a write failed) or its socket shows that the
  // client closed it (it hung up, or shut down its side). Data the client sent ahead (a
  // pipelined request) does not count as gone.
  bool ClientConnected() override;
  // Streams the body to `stream` without holding it (once; after Buffer it copies that).
  int64_t ReadBodyTo(TStream& stream) override;

 private:
  void ReadBody();
  // Reads the rest of the body through one brigade, handing each bucket's bytes to ATake as
  // they are (nothing copied on the way), the brigade emptied after each piece; false when the
  // body broke off (the connection then is not kept). What ATake raises passes through. A
  // chunked body is read under mod_quarn's watch of its framing (hosts/apache/BodyWatch.h):
  // with ABound (a TBodyBound's; -1: none) a size line that takes it to its bound fails the
  // read before the chunk's bytes are waited for, and a framing the web server refuses fails
  // it without the web server's own error page; either past the bound (the web server's 413
  // for an overlong size line) sets FBodyPastBound.
  bool ReadBodyPieces(const std::function<void(const char*, size_t)>& ATake, int64_t ABound);
  // Raises for a body whose read failed after AReceived bytes: past its bound, ABound's
  // refusal (the request's 413 refusal without one); else RaiseIncompleteBody (400).
  [[noreturn]] void RaiseBrokenBody(int64_t AReceived, TBodyBound* ABound);
  // Prepares reading the body; false when there is none.
  bool StartBody();
  std::string Header(const char* name) const;
  // The Content-Length announced, -1 when there is none.
  int64_t DeclaredLength() const;
  std::string Env(const char* name) const;

  request_rec* FReq;
  std::unique_ptr<char[]> FData;
  std::string FLogData;
  int64_t FAvailableData = -1;
  bool FBodyStreamed = false;
  // The body was read to its end (or there was none).
  bool FBodyEnded = false;
  // The body's read failed as past its bound.
  bool FBodyPastBound = false;
};

}  // namespace quarn
