// A host adapter holding one POST request, a host whose run mode a test chooses, and a
// stand-in for the outgoing POST of the proxy handlers: what the web-method servers' tests
// run their requests through.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/SystemSoap.h"
#include "server/SystemInternet.h"
#include "tests/support/FakeHttpHost.h"

namespace quarn::test_support {

// The recording adapter holding one POST of `body` to "/quarn/ws" with `query`.
class TFakeAdapter : public TRecordingAdapter {
 public:
  TFakeAdapter(std::string query, std::string body) {
    Status = 0;
    Method = "POST";
    URLText = "/quarn/ws";
    QueryText = std::move(query);
    Body = std::move(body);
  }
};

// One call of the outgoing POST.
struct TPostCall {
  std::string URL, SoapAction, Request;
  TSoapSSLVersion SSLVersion = lvSSLv2;
};

// Takes the place of the outgoing POST while it lives (and allows the proxy targets given):
// records every call and answers with Code, Reply and Status.
class TFakeHttpPost {
 public:
  explicit TFakeHttpPost(std::vector<std::string> allowedTargets) : FSaved(HttpPostImpl) {
    HttpPostImpl = &Post;
    Calls.clear();
    Code = 200;
    Reply.clear();
    Status.clear();
    SetProxyAllowedTargets(std::move(allowedTargets));
  }
  ~TFakeHttpPost() {
    HttpPostImpl = FSaved;
    SetProxyAllowedTargets({});
  }
  TFakeHttpPost(const TFakeHttpPost&) = delete;
  TFakeHttpPost& operator=(const TFakeHttpPost&) = delete;

  // The hook holds a plain function, so what it records and answers is shared.
  static inline std::vector<TPostCall> Calls;
  static inline int32_t Code = 200;
  static inline std::string Reply;
  static inline std::string Status;

 private:
  static int32_t Post(const std::string& URL, const std::string& SoapAction, TSoapSSLVersion SSLVersion,
                      const std::string& Request, std::string& AReply, std::string& AStatus, std::string& Encoding) {
    Calls.push_back({URL, SoapAction, Request, SSLVersion});
    AReply = Reply;
    AStatus = Status;
    Encoding.clear();
    return Code;
  }

  decltype(HttpPostImpl) FSaved;
};

}  // namespace quarn::test_support
