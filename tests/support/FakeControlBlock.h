// The web server's side of one request's control block, for the tests of the entry points
// and of the control-block adapter: server variables, a body handed out in pieces, and
// everything the application writes or asks for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "server/SystemServerImp.h"

namespace quarn::test_support {

struct TFakeControlBlock {
  QUARN_EXTENSION_CONTROL_BLOCK ecb{};
  // The server variables, by name.
  std::vector<std::pair<std::string, std::string>> vars;
  // The request body: `preload` bytes come with the block, the rest through ReadClient in
  // pieces of at most `piece` bytes.
  std::string body;
  size_t read = 0;
  uint32_t piece = 4096;
  int failReadAfter = -1;  // reads that succeed before one fails; -1: never fails
  int reads = 0;
  // What the application did.
  std::string output;  // every byte written
  int headerCalls = 0;
  std::string headerStatus;  // of the last header call, e.g. "200 OK"
  std::string headerText;
  std::vector<uint32_t> flushValues;
  // The answer to QUARN_HSE_REQ_IS_CONNECTED: -1 leaves the call unanswered, else 0 or 1.
  int connected = -1;

  // A GET of "" with no query; the test sets ecb.lpszMethod, lpszQueryString and
  // lpszPathInfo to other texts of its own as it needs.
  explicit TFakeControlBlock(std::string aBody = {}, size_t preload = SIZE_MAX, bool unknownLength = false)
      : body(std::move(aBody)) {
    ecb.cbSize = sizeof ecb;
    ecb.ConnID = &ecb;
    ecb.pHostContext = this;
    ecb.dwHttpStatusCode = 200;
    ecb.lpszMethod = "GET";
    ecb.lpszQueryString = "";
    ecb.lpszPathInfo = "";
    ecb.cbTotalBytes = unknownLength ? QUARN_BODY_LENGTH_UNKNOWN : body.size();
    const size_t pre = std::min(preload, body.size());
    ecb.cbAvailable = pre;
    ecb.lpbData = pre ? reinterpret_cast<const unsigned char*>(body.data()) : nullptr;
    read = pre;
    ecb.GetServerVariable = [](QuarnHConn c, const char* name, char* buf, uint32_t* size) -> int {
      for (auto& [n, v] : Of(c).vars) {
        if (n != name) continue;
        if (*size < v.size() + 1) {
          *size = static_cast<uint32_t>(v.size() + 1);
          return 0;
        }
        std::memcpy(buf, v.c_str(), v.size() + 1);
        *size = static_cast<uint32_t>(v.size() + 1);
        return 1;
      }
      return 0;
    };
    ecb.WriteClient = [](QuarnHConn c, const void* buf, uint32_t* bytes, uint32_t) -> int {
      Of(c).output.append(static_cast<const char*>(buf), *bytes);
      return 1;
    };
    ecb.ReadClient = [](QuarnHConn c, void* buf, uint32_t* size) -> int {
      TFakeControlBlock& h = Of(c);
      if (h.failReadAfter >= 0 && h.reads++ >= h.failReadAfter) return 0;
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>({h.body.size() - h.read, *size, h.piece}));
      std::memcpy(buf, h.body.data() + h.read, n);
      h.read += n;
      *size = n;
      return 1;
    };
    ecb.ServerSupportFunction = [](QuarnHConn c, uint32_t req, void* data, uint32_t*, void* type) -> int {
      TFakeControlBlock& h = Of(c);
      if (req == QUARN_HSE_REQ_SEND_RESPONSE_HEADER) {
        ++h.headerCalls;
        h.headerStatus = static_cast<const char*>(data);
        h.headerText = static_cast<const char*>(type);
        return 1;
      }
      if (req == QUARN_HSE_REQ_SET_FLUSH_FLAG) {
        h.flushValues.push_back(*static_cast<uint32_t*>(data));
        return 1;
      }
      if (req == QUARN_HSE_REQ_IS_CONNECTED && h.connected >= 0) {
        *static_cast<uint32_t*>(data) = static_cast<uint32_t>(h.connected);
        return 1;
      }
      return 0;
    };
  }
  // The block points at the object itself.
  TFakeControlBlock(const TFakeControlBlock&) = delete;
  TFakeControlBlock& operator=(const TFakeControlBlock&) = delete;

 private:
  static TFakeControlBlock& Of(QuarnHConn c) { return *static_cast<TFakeControlBlock*>(c->pHostContext); }
};

}  // namespace quarn::test_support
