// Host adapters: the abstract view of one host request that the request and response
// objects work on, and its implementation over the extension control block.
//
// There is no extension interface on Linux, so the control block is our own C struct in
// the shape of the one that hosts of that interface pass: only what the adapter uses
// (method, query, path, server variables, the body the host already holds, reading the
// rest of the body, writing to the client and the support calls). The in-process test
// harness and any other host that speaks it fill one per request. The Apache 2 adapter
// lives with the Apache module in hosts/apache/ and registers its class here when the
// library runs inside Apache (Apache2ServerImplementationHook).
//
// Forwarded-request headers (X-Forwarded-Proto and its kin) say how a proxy was reached;
// an adapter answers them only when the peer is a configured proxy
// (SetTrustedProxies), so that a client cannot claim a secure channel it did not use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/Hooks.h"

namespace quarn {

// The outcome of ProcessHttpRequest, mapped to the host's own code by the adapter.
enum TRequestResult : uint8_t { rrUnknown, rrOK, rrDone, rrError };

class TXAppPlugIn;  // a plug-in application of the catalog (hand-over target)
using TPluginApplication = TXAppPlugIn;

}  // namespace quarn

// ---------------------------------------------------------------------------------------
// The extension control block.

extern "C" {

struct QUARN_EXTENSION_CONTROL_BLOCK;
typedef struct QUARN_EXTENSION_CONTROL_BLOCK* QuarnHConn;

// Support calls (ServerSupportFunction request codes) the adapter makes.
enum : uint32_t {
  QUARN_HSE_REQ_SEND_RESPONSE_HEADER = 3,  // data: status line; dataType: header text
  QUARN_HSE_REQ_SET_FLUSH_FLAG = 1043,     // data: non-zero to flush every write
  QUARN_HSE_REQ_IS_CONNECTED = 1018,       // data: a uint32_t the host sets to 0 once the client is gone
};

// Results a request gives back to the host.
enum : uint32_t {
  QUARN_HSE_STATUS_SUCCESS = 1,
  QUARN_HSE_STATUS_ERROR = 4,
};

// cbTotalBytes of a body whose length is not known in advance (a chunked body): the
// reader reads until ReadClient gives no more bytes.
#define QUARN_BODY_LENGTH_UNKNOWN UINT64_MAX

// The version a host writes into dwVersion.
#define QUARN_ECB_VERSION 0x00010000u

struct QUARN_EXTENSION_CONTROL_BLOCK {
  uint32_t cbSize;            // size of this struct
  uint32_t dwVersion;
  QuarnHConn ConnID;          // the block itself, for the callbacks
  uint32_t dwHttpStatusCode;  // set by the application
  char lpszLogData[80];       // set by the application (zero-terminated)
  const char* lpszMethod;
  const char* lpszQueryString;
  const char* lpszPathInfo;
  const char* lpszPathTranslated;
  uint64_t cbTotalBytes;      // the whole body's length, or QUARN_BODY_LENGTH_UNKNOWN
  uint64_t cbAvailable;       // bytes of the body already in lpbData
  const unsigned char* lpbData;
  const char* lpszContentType;
  void* pHostContext;         // the host's own per-request data

  // Copies the server variable `name` into `buffer` (size in/out, including the zero);
  // false when there is no such variable or the buffer is too small.
  int (*GetServerVariable)(QuarnHConn conn, const char* name, char* buffer, uint32_t* size);
  // Writes `*bytes` bytes to the client; false on failure.
  int (*WriteClient)(QuarnHConn conn, const void* buffer, uint32_t* bytes, uint32_t reserved);
  // Reads up to `*size` more body bytes; *size becomes the count read (0 at the end).
  int (*ReadClient)(QuarnHConn conn, void* buffer, uint32_t* size);
  // Support calls (see the request codes above).
  int (*ServerSupportFunction)(QuarnHConn conn, uint32_t request, void* data, uint32_t* size, void* dataType);
};

}  // extern "C"

namespace quarn {

// ---------------------------------------------------------------------------------------
// THttpServerImplementation: the abstract view of one host request.

class THttpServerImplementation : public TObject {
 public:
  ~THttpServerImplementation() override = default;

  // The host's own result code of a request handed to a plug-in application.
  int32_t NativeResult = 0;

  virtual int32_t GetProperty_StatusCode() = 0;
  virtual void SetProperty_StatusCode(int32_t code) = 0;
  virtual std::string GetProperty_LogData() = 0;
  virtual void SetProperty_LogData(const std::string& text) = 0;
  virtual std::string GetProperty_RequestMethod() = 0;
  virtual std::string GetProperty_PathInfo() = 0;
  virtual std::string GetProperty_QueryString() = 0;
  // The request body bytes the host holds (see each adapter) and their count.
  virtual const char* GetProperty_Buffer() = 0;
  virtual int64_t GetProperty_BufferSize() = 0;
  virtual std::string GetProperty_URL() = 0;
  // Writes `count` bytes to the client; false when the client is gone.
  virtual bool SendData(const void* data, int64_t count) = 0;
  // A server variable ("HTTP_HOST", "CONTENT_LENGTH", ...); empty when absent.
  virtual std::string GetFieldByName(const std::string& name) = 0;
  // Hands the request to a plug-in application; false when it has no entry point.
  virtual bool HandlePlugin(TXAppPlugIn& plugin, TRequestResult& result) = 0;
  virtual int32_t NativeRequestResult(TRequestResult result) = 0;
  // Header lines, each "Name: value". A line break inside a line ends it there: a value
  // can never start a header of its own.
  virtual void SendHeaders(const TStringList& headers) = 0;
  virtual bool WantRedirects() = 0;
  virtual void DisableBuffering() {}
  // Whether the client is still there to take the answer: false once the host knows that it
  // has gone (it closed its connection). A host that cannot tell answers true. Long work (a
  // report's render) asks between its steps and stops when no one waits for it.
  virtual bool ClientConnected() { return true; }
  // The request body as text: the bytes of Buffer up to BufferSize or the first zero byte.
  virtual std::string GetAsText();

  // Reads the whole body into `stream` without holding it in memory as one piece (the
  // hosts that can stream it override this; the base copies Buffer). Returns the count.
  // Under the web server, a body that breaks off (the client stops sending, a read
  // deadline passes, the connection drops) raises RaiseIncompleteBody: a cut upload must
  // never pass for a whole one.
  virtual int64_t ReadBodyTo(TStream& stream);
  // Raises the error of a body that ended early; `declared` is -1 when no length was
  // announced.
  [[noreturn]] static void RaiseIncompleteBody(int64_t received, int64_t declared);

  // "<code> <reason>" from the table of reasons ("200 OK" for an unknown code), with
  // `extra` after one blank when not empty.
  static std::string GetStatusString(int32_t code, std::string_view extra = {});
  std::string GetStatusString(std::string_view extra = {}) { return GetStatusString(StatusCode(), extra); }

  int32_t StatusCode() { return GetProperty_StatusCode(); }
  void SetStatusCode(int32_t code) { SetProperty_StatusCode(code); }
  std::string LogData() { return GetProperty_LogData(); }
  void SetLogData(const std::string& text) { SetProperty_LogData(text); }
  std::string RequestMethod() { return GetProperty_RequestMethod(); }
  std::string PathInfo() { return GetProperty_PathInfo(); }
  std::string QueryString() { return GetProperty_QueryString(); }
  const char* Buffer() { return GetProperty_Buffer(); }
  int64_t BufferSize() { return GetProperty_BufferSize(); }
  std::string URL() { return GetProperty_URL(); }

  // Whether a server variable describes how a proxy forwarded the request
  // ("HTTP_X_FORWARDED_PROTO", "HTTP_X_FORWARDED_FOR", "HTTP_X_FORWARDED_HOST",
  // "HTTP_FORWARDED", any case): adapters answer those only for trusted peers.
  static bool IsForwardingVariable(std::string_view name);

  // Whether the adapter has sent anything of the answer (headers or body): after that, a
  // failure can no longer be answered with a status of its own.
  bool HeadersSent() const { return FHeadersSent; }

 protected:
  bool FHeadersSent = false;
};

// The trusted proxies: peer addresses (as REMOTE_ADDR gives them) whose forwarding
// headers are believed. Set at start from the application ini; empty trusts no one.
void SetTrustedProxies(std::vector<std::string> addresses);
bool IsTrustedProxy(std::string_view remoteAddress);
// True for the text of a loopback IP address alone (no brackets, port or blanks):
// 127.0.0.0/8, ::1 and the IPv4-mapped form of a 127.x.x.x address.
bool IsLoopbackIPAddress(std::string_view address);

// An adapter class: makes the adapter of one request from the host's request handle.
using TServerImplementationClass = std::unique_ptr<THttpServerImplementation> (*)(void* handle);

// The Apache adapter's class. Filled by the Apache adapter's registration when the library
// runs inside Apache (the module's start, before the first request); empty elsewhere.
inline constinit THook<std::unique_ptr<THttpServerImplementation>(void* handle)> Apache2ServerImplementationHook;
// The class the hook makes adapters with; nullptr while it is empty.
TServerImplementationClass Apache2ServerImplementationClass();

// The adapter over our extension control block.
class TISAPIServerImplementation : public THttpServerImplementation {
 public:
  explicit TISAPIServerImplementation(QUARN_EXTENSION_CONTROL_BLOCK* ecb);

  // The adapter class (the handle is a QUARN_EXTENSION_CONTROL_BLOCK*).
  static std::unique_ptr<THttpServerImplementation> CreateInstance(void* handle);

  QUARN_EXTENSION_CONTROL_BLOCK* ECB() const { return FECB; }

  int32_t GetProperty_StatusCode() override;
  void SetProperty_StatusCode(int32_t code) override;
  std::string GetProperty_LogData() override;
  void SetProperty_LogData(const std::string& text) override;
  std::string GetProperty_RequestMethod() override;
  std::string GetProperty_PathInfo() override;
  std::string GetProperty_QueryString() override;
  const char* GetProperty_Buffer() override;
  int64_t GetProperty_BufferSize() override;
  std::string GetProperty_URL() override;
  bool SendData(const void* data, int64_t count) override;
  std::string GetFieldByName(const std::string& name) override;
  bool HandlePlugin(TXAppPlugIn& plugin, TRequestResult& result) override;
  int32_t NativeRequestResult(TRequestResult result) override;
  void SendHeaders(const TStringList& headers) override;
  bool WantRedirects() override;
  void DisableBuffering() override;
  // QUARN_HSE_REQ_IS_CONNECTED; true when the host does not answer that call.
  bool ClientConnected() override;
  // Read once and kept; after ReadBodyTo has taken the body it is empty.
  std::string GetAsText() override;
  // Streams the body; after GetAsText it writes the text read then. Once only.
  int64_t ReadBodyTo(TStream& stream) override;

  // The largest server variable the adapter reads; a longer one reads as empty.
  static constexpr uint32_t cServerVariableBufferSize = 8192;

 private:
  std::string ReadServerVariable(const char* name);

  QUARN_EXTENSION_CONTROL_BLOCK* FECB;
  std::string FBuf;
  bool FBufRead = false;
  bool FBodyStreamed = false;
};

// Joins header lines with CR LF (no trailing line end), each line cut at a line break
// inside it.
std::string JoinHeaderLines(const TStringList& headers);

}  // namespace quarn
