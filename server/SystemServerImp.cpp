/*
 * Carries requests and answers between the application and a host that hands over an extension
 * control block. The adapter works directly on the host's block through FECB: request values are
 * read from it or asked of its callbacks, and status, log text, headers and data go back the same
 * way. The body can be taken as text or streamed; FBufRead and FBodyStreamed record which came
 * first, because the host delivers it once. The process-wide list of trusted proxies decides
 * whether forwarding headers are shown to the application.
 */
#include "server/SystemServerImp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "server/SystemCatalog.h"

namespace quarn {

namespace {

// The reason phrases the status line knows; any other code is sent as "200 OK".
std::string_view StatusReason(int32_t code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 400: return "Bad Remote Call";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "None Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Remote Call Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Unless True";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // The empty reason is the signal by which GetStatusString recognises an unknown code.
    default: return {};
  }
}

// The trusted proxies, replaced whole at start; readers take a snapshot.
std::mutex gvProxiesLock;
// Null until SetTrustedProxies is called, which counts as trusting nobody. The list itself is
// const, so the lock guards only the pointer.
std::shared_ptr<const std::vector<std::string>> gvTrustedProxies;

// A line up to its first CR or LF.
std::string_view HeaderLineHead(std::string_view line) {
  // Without the cut, a line break inside a value would begin a header of its own: "X: a\r\nY: b"
  // is reduced to "X: a".
  size_t cut = line.find_first_of("\r\n");
  return cut == std::string_view::npos ? line : line.substr(0, cut);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Base.

std::string THttpServerImplementation::GetStatusString(int32_t code, std::string_view extra) {
  std::string_view reason = StatusReason(code);
  std::string line;
  // 404 with the extra text "here" gives "404 Not Found here"; an unlisted code such as 299 gives
  // "200 OK", and the extra text is still added behind it.
  if (reason.empty()) {
    line = "200 OK";
  } else {
    line = IntToStr(code);
    line.push_back(' ');
    line.append(reason);
  }
  if (!extra.empty()) {
    line.push_back(' ');
    line.append(extra);
  }
  return line;
}

// The text ends at the first zero byte or at the end of the buffer: six bytes "abc", zero, "de"
// give "abc". The search is bounded by the size because the buffer need not contain a zero.
std::string THttpServerImplementation::GetAsText() {
  const char* buf = GetProperty_Buffer();
  if (!buf) return {};
  int64_t size = GetProperty_BufferSize();
  if (size <= 0) return {};
  const void* zero = std::memchr(buf, 0, static_cast<size_t>(size));
  size_t len = zero ? static_cast<size_t>(static_cast<const char*>(zero) - buf) : static_cast<size_t>(size);
  return std::string(buf, len);
}

// A negative `declared` means that the length was not known, and the message then leaves it out.
// With 10 of 50 bytes it reads "The request body ended after 10 of 50 bytes."
void THttpServerImplementation::RaiseIncompleteBody(int64_t received, int64_t declared) {
  // The sender's fault (a body cut short, a bad chunk, a read deadline passed): a client error.
  if (declared >= 0)
    RaiseClientError("The request body ended after " + std::to_string(received) + " of " + std::to_string(declared) +
                         " bytes.",
                     400, llWarn);
  RaiseClientError("The request body ended after " + std::to_string(received) + " bytes, before its end.", 400, llWarn);
}

// Writes what GetAsText returns, so with the base version of that method the stream also ends at
// the first zero byte. An adapter that must pass binary bodies needs its own version.
int64_t THttpServerImplementation::ReadBodyTo(TStream& stream) {
  std::string text = GetAsText();
  if (!text.empty()) stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  return static_cast<int64_t>(text.size());
}

// These are headers that a proxy adds to describe the original client. They are given in the
// server-variable spelling, and letter case does not matter.
bool THttpServerImplementation::IsForwardingVariable(std::string_view name) {
  return SameText(name, "HTTP_X_FORWARDED_PROTO") || SameText(name, "HTTP_X_FORWARDED_FOR") ||
         SameText(name, "HTTP_X_FORWARDED_HOST") || SameText(name, "HTTP_X_FORWARDED_PORT") ||
         SameText(name, "HTTP_FORWARDED");
}

void SetTrustedProxies(std::vector<std::string> addresses) {
  // The new list is built before the lock is taken, so readers wait only for the pointer to be
  // exchanged. A reader that still holds the old list keeps it alive until it is done.
  auto list = std::make_shared<const std::vector<std::string>>(std::move(addresses));
  std::lock_guard lock(gvProxiesLock);
  gvTrustedProxies = std::move(list);
}

// The addresses are compared as text, ignoring letter case, so the list has to spell an address
// just as the host reports it. An empty address is never trusted, even if the list holds an empty
// entry.
bool IsTrustedProxy(std::string_view remoteAddress) {
  std::shared_ptr<const std::vector<std::string>> list;
  {
    std::lock_guard lock(gvProxiesLock);
    list = gvTrustedProxies;
  }
  if (!list || remoteAddress.empty()) return false;
  return std::any_of(list->begin(), list->end(), [&](const std::string& a) { return SameText(a, remoteAddress); });
}


// Null when the hook holds no such function, so the caller has to test the result before using it.
TServerImplementationClass Apache2ServerImplementationClass() {
  const TServerImplementationClass* made = Apache2ServerImplementationHook.Target<TServerImplementationClass>();
  return made ? *made : nullptr;
}

// The line ends stand between the lines and not after the last one; a caller that needs a closing
// CR LF adds it itself, as SendHeaders does.
std::string JoinHeaderLines(const TStringList& headers) {
  std::string text;
  for (int i = 0; i < headers.Count(); ++i) {
    if (i > 0) text.append("\r\n");
    text.append(HeaderLineHead(headers[i]));
  }
  return text;
}

// ---------------------------------------------------------------------------------------
// The extension control block adapter.

TISAPIServerImplementation::TISAPIServerImplementation(QUARN_EXTENSION_CONTROL_BLOCK* ecb) : FECB(ecb) {}

// The cast cannot be checked: the handle must really be a control block. The adapter keeps the
// bare pointer, so the block has to outlive it.
std::unique_ptr<THttpServerImplementation> TISAPIServerImplementation::CreateInstance(void* handle) {
  return std::make_unique<TISAPIServerImplementation>(static_cast<QUARN_EXTENSION_CONTROL_BLOCK*>(handle));
}

// The status has no copy in the adapter; it lives in the block, where the host can read it after
// the request.
int32_t TISAPIServerImplementation::GetProperty_StatusCode() { return static_cast<int32_t>(FECB->dwHttpStatusCode); }

void TISAPIServerImplementation::SetProperty_StatusCode(int32_t code) {
  FECB->dwHttpStatusCode = static_cast<uint32_t>(code);
}

std::string TISAPIServerImplementation::GetProperty_LogData() {
  // The length is bounded by the array, since a host may have filled it to the last byte without a
  // closing zero.
  return std::string(FECB->lpszLogData, strnlen(FECB->lpszLogData, sizeof FECB->lpszLogData));
}

void TISAPIServerImplementation::SetProperty_LogData(const std::string& text) {
  // Longer text is cut so that one byte is left for the zero; nothing is written past the array.
  size_t n = std::min(text.size(), sizeof FECB->lpszLogData - 1);
  std::memcpy(FECB->lpszLogData, text.data(), n);
  FECB->lpszLogData[n] = 0;
}

std::string TISAPIServerImplementation::GetProperty_RequestMethod() {
  // A std::string must not be built from a null pointer, so a field the host left null becomes an
  // empty string here and in the two getters below.
  return FECB->lpszMethod ? FECB->lpszMethod : "";
}

std::string TISAPIServerImplementation::GetProperty_PathInfo() {
  return FECB->lpszPathInfo ? FECB->lpszPathInfo : "";
}

std::string TISAPIServerImplementation::GetProperty_QueryString() {
  return FECB->lpszQueryString ? FECB->lpszQueryString : "";
}

const char* TISAPIServerImplementation::GetProperty_Buffer() {
  return reinterpret_cast<const char*>(FECB->lpbData);
}

// Counts only the bytes that came along with the block, not the whole body. Without a data pointer
// it is 0, whatever cbAvailable says.
int64_t TISAPIServerImplementation::GetProperty_BufferSize() {
  return FECB->lpbData ? static_cast<int64_t>(FECB->cbAvailable) : 0;
}

// For an IIS plug-in that is not the system application, the path info is joined to the URL unless
// it already starts with it. With the URL "/app", the path info "/x" gives "/app/x", while
// "/app/x" replaces the URL and is not doubled.
std::string TISAPIServerImplementation::GetProperty_URL() {
  std::string url = ReadServerVariable("URL");
  TCatalog& catalog = Catalog();
  std::string_view pathInfo = FECB->lpszPathInfo ? FECB->lpszPathInfo : "";
  if (catalog.XAppType == xtIISPlugin && !catalog.GetIsSystemApp() && !pathInfo.empty()) {
    if (StartsText(pathInfo, url)) {
      url = pathInfo;
    } else {
      url.append(pathInfo);
    }
  }
  return url;
}

bool TISAPIServerImplementation::SendData(const void* data, int64_t count) {
  // Set before the first write, so a failed send counts as begun too and no second set of headers
  // should follow.
  FHeadersSent = true;
  if (!FECB->WriteClient) return false;
  const char* p = static_cast<const char*>(data);
  // The host's write takes 32-bit counts: larger blocks go in pieces.
  while (count > 0) {
    // The largest piece is 0x40000000 bytes (1 GiB), so 2.5 GiB goes out as 1, 1 and 0.5 GiB. A
    // count of zero writes nothing and succeeds.
    uint32_t piece = static_cast<uint32_t>(std::min<int64_t>(count, 0x40000000));
    uint32_t written = piece;
    if (!FECB->WriteClient(FECB->ConnID ? FECB->ConnID : FECB, p, &written, 0)) return false;
    p += piece;
    count -= piece;
  }
  return true;
}

// Gives an empty string when the host has no such callback or the call fails, so callers cannot
// tell a missing variable from an empty one.
std::string TISAPIServerImplementation::ReadServerVariable(const char* name) {
  if (!FECB->GetServerVariable) return {};
  char buffer[cServerVariableBufferSize];
  uint32_t size = sizeof buffer;
  if (!FECB->GetServerVariable(FECB->ConnID ? FECB->ConnID : FECB, name, buffer, &size)) return {};
  // The size counts the closing zero; a host that leaves it out still gives a string.
  size = std::min<uint32_t>(size, sizeof buffer);
  return std::string(buffer, strnlen(buffer, size));
}

std::string TISAPIServerImplementation::GetFieldByName(const std::string& name) {
  // A client can send these headers itself, so they are believed only when the direct peer is a
  // listed proxy. From others they look as if they had not been sent.
  if (IsForwardingVariable(name) && !IsTrustedProxy(ReadServerVariable("REMOTE_ADDR"))) return {};
  return ReadServerVariable(name.c_str());
}

bool TISAPIServerImplementation::HandlePlugin(TXAppPlugIn& plugin, TRequestResult& result) {
  // The plug-in's library stays loaded while its entry point runs.
  uint32_t code = 0;
  // False means that the entry point gave no code; `result` and NativeResult are then left as they
  // were.
  if (!plugin.CallEntryProc(FECB, code)) return false;
  // The raw code is kept because TRequestResult has no value for the codes that end up as
  // rrUnknown; NativeRequestResult hands it back to the host unchanged.
  NativeResult = static_cast<int32_t>(code);
  switch (code) {
    case QUARN_HSE_STATUS_SUCCESS: result = rrOK; break;
    case QUARN_HSE_STATUS_ERROR: result = rrError; break;
    default: result = rrUnknown; break;
  }
  return true;
}

// The way back from HandlePlugin: rrUnknown returns the stored code, rrError the host's error
// status, and the remaining results count as success.
int32_t TISAPIServerImplementation::NativeRequestResult(TRequestResult result) {
  switch (result) {
    case rrUnknown: return NativeResult;
    case rrError: return QUARN_HSE_STATUS_ERROR;
    default: return QUARN_HSE_STATUS_SUCCESS;
  }
}

void TISAPIServerImplementation::SendHeaders(const TStringList& headers) {
  FHeadersSent = true;
  std::string text = JoinHeaderLines(headers);
  // In this mode the adapter writes the status line, the headers and the blank line itself, as
  // ordinary data. Otherwise the host's support function builds the header from the two texts.
  if (Catalog().XAppType == xtIISPlugin) {
    SetProperty_LogData("");
    std::string block = "HTTP/1.0 " + GetStatusString(StatusCode()) + "\r\n" + text + "\r\nContent:\r\n\r\n";
    SendData(block.data(), static_cast<int64_t>(block.size()));
    return;
  }
  if (!FECB->ServerSupportFunction) return;
  std::string status = GetStatusString(StatusCode());
  // The size belongs to the status text alone. The header text is passed without a length and
  // relies on the closing zero that std::string keeps behind its data.
  uint32_t size = static_cast<uint32_t>(status.size());
  FECB->ServerSupportFunction(FECB->ConnID ? FECB->ConnID : FECB, QUARN_HSE_REQ_SEND_RESPONSE_HEADER, status.data(),
                              &size, text.data());
}

bool TISAPIServerImplementation::WantRedirects() {
  TXAppType type = Catalog().XAppType;
  return type == xtPolvexPlugin || type == xtIISPlugin;
}

// Asks the host to flush as it goes; a host without the support function keeps its own buffering,
// and no error is reported.
void TISAPIServerImplementation::DisableBuffering() {
  if (!FECB->ServerSupportFunction) return;
  uint32_t flag = 1;
  uint32_t size = sizeof flag;
  FECB->ServerSupportFunction(FECB->ConnID ? FECB->ConnID : FECB, QUARN_HSE_REQ_SET_FLUSH_FLAG, &flag, &size, nullptr);
}

// The client counts as gone only when the host answers the question and says so. A missing
// function or a failed call gives true, so a host that cannot tell does not cut requests short.
bool TISAPIServerImplementation::ClientConnected() {
  if (!FECB->ServerSupportFunction) return true;
  uint32_t connected = 1;
  uint32_t size = sizeof connected;
  if (!FECB->ServerSupportFunction(FECB->ConnID ? FECB->ConnID : FECB, QUARN_HSE_REQ_IS_CONNECTED, &connected, &size,
                                   nullptr))
    return true;
  return connected != 0;
}

// Reads the whole body into FBuf on the first call and returns that text from then on. After
// ReadBodyTo has streamed the body, FBuf was never filled and the result is empty.
std::string TISAPIServerImplementation::GetAsText() {
  if (FBufRead || FBodyStreamed) return FBuf;
  FBufRead = true;
  uint64_t total = FECB->cbTotalBytes;
  if (!FECB->lpbData && !FECB->ReadClient) return FBuf;
  if (total == 0) return FBuf;
  bool unknown = total == QUARN_BODY_LENGTH_UNKNOWN;
  uint64_t available = FECB->lpbData ? FECB->cbAvailable : 0;
  // Never takes more than the declared length: with 100 bytes declared and 120 in the block, 100
  // are used.
  if (!unknown) available = std::min(available, total);
  if (!unknown) FBuf.reserve(static_cast<size_t>(total));
  FBuf.assign(reinterpret_cast<const char*>(FECB->lpbData), static_cast<size_t>(available));
  uint64_t read = available;
  if (FECB->ReadClient) {
    constexpr uint32_t cBlock = 65536;
    while (unknown || read < total) {
      // With 200000 bytes declared and 50000 already in the block, the reads ask for 65536, 65536
      // and 18928 bytes.
      uint32_t want = unknown ? cBlock : static_cast<uint32_t>(std::min<uint64_t>(total - read, cBlock));
      size_t at = FBuf.size();
      // The buffer is grown first so that the host writes straight into it, then cut back to what
      // arrived; otherwise unread zero bytes would stay at the end of the text.
      FBuf.resize(at + want);
      uint32_t got = want;
      // A failed read or one of zero bytes ends the loop. For a body of unknown length this is its
      // only way out.
      if (!FECB->ReadClient(FECB->ConnID ? FECB->ConnID : FECB, FBuf.data() + at, &got) || got == 0) {
        FBuf.resize(at);
        break;
      }
      // `got` is set by the host, so it is capped at the amount asked for before it is used as a
      // length.
      got = std::min(got, want);
      FBuf.resize(at + got);
      read += got;
    }
  }
  // A body that ends with a zero byte gives its text without it.
  if (!FBuf.empty() && FBuf.back() == 0) FBuf.pop_back();
  return FBuf;
}

// Streams the body without keeping it, which leaves GetAsText empty afterwards. If the text was
// read first, that text is written instead, without a closing zero byte it may have dropped. A
// second streaming call returns 0, since the host's data is used up.
int64_t TISAPIServerImplementation::ReadBodyTo(TStream& stream) {
  if (FBufRead) {
    if (!FBuf.empty()) stream.WriteBuffer(FBuf.data(), static_cast<int64_t>(FBuf.size()));
    return static_cast<int64_t>(FBuf.size());
  }
  if (FBodyStreamed) return 0;
  FBodyStreamed = true;
  uint64_t total = FECB->cbTotalBytes;
  if (total == 0) return 0;
  bool unknown = total == QUARN_BODY_LENGTH_UNKNOWN;
  uint64_t available = FECB->lpbData ? FECB->cbAvailable : 0;
  if (!unknown) available = std::min(available, total);
  if (available > 0) stream.WriteBuffer(FECB->lpbData, static_cast<int64_t>(available));
  uint64_t read = available;
  if (FECB->ReadClient) {
    constexpr uint32_t cBlock = 65536;
    // One block is reused for each read, so memory use stays at 64 KB however large the body is.
    std::unique_ptr<char[]> block(new char[cBlock]);
    while (unknown || read < total) {
      uint32_t want = unknown ? cBlock : static_cast<uint32_t>(std::min<uint64_t>(total - read, cBlock));
      uint32_t got = want;
      if (!FECB->ReadClient(FECB->ConnID ? FECB->ConnID : FECB, block.get(), &got) || got == 0) break;
      got = std::min(got, want);
      stream.WriteBuffer(block.get(), got);
      read += got;
    }
  }
  // The number of bytes that really arrived, which is less than the declared length when the host
  // stopped early.
  return static_cast<int64_t>(read);
}

// True for IPv4 addresses whose first byte is 127, for the IPv6 loopback address, and for IPv4
// loopback addresses mapped into IPv6. Text that is no IP address, such as a host name or an empty
// string, gives false.
bool IsLoopbackIPAddress(std::string_view address) {
  // inet_pton needs a closing zero, which a string_view does not promise.
  const std::string text(address);
  in_addr v4{};
  // In host byte order the first part of the address is the top byte, so the shift by 24 leaves
  // just that part.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A mapped address keeps its four IPv4 bytes at positions 12 to 15, so byte 12 is the one to
  // compare with 127.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace quarn
