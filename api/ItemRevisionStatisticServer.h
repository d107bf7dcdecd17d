// The revision statistics endpoint: a request whose resource name ends with "CheckRevision"
// (any case, any method, any body) is answered 200 with one empty line (CR LF). Clients use
// it to learn that the server is there; nothing is read or counted. A request refused before
// that (a body past the request kind's bound) is answered with its status (413) and its text
// on one line.
#pragma once

#include <exception>
#include <string_view>

#include "server/SystemServer.h"

namespace quarn {

inline constexpr std::string_view cStatisticRequestEnding = "CheckRevision";

class TItemRevisionStatisticServer : public THttpServer {
 public:
  TItemRevisionStatisticServer(THttpRequest& ARequest, THttpResponse& AResponse,
                               std::string_view AClassName = "TItemRevisionStatisticServer");
  // The resource name ends with "CheckRevision", any case.
  static bool IsStatisticRequest(const THttpRequest& ARequest);
  // Status 200 and CR LF (written as bytes: WritelnString would end the line with CR only).
  void Execute() override;
  // A failure before Execute: its status (FailureStatus), its text and CR LF, as plain text.
  void HandleException(const std::exception& E) override;
};

}  // namespace quarn
