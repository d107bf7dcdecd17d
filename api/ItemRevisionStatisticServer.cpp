/*
 * Answers a presence check with a bare line end, and turns a failure into a one-line plain-text
 * reply under the status that fits it.
 */
#include "api/ItemRevisionStatisticServer.h"

#include "base/SystemExt.h"
#include "data/zen_DataSource.h"
#include "server/ClientErrorStatus.h"

namespace quarn {

TItemRevisionStatisticServer::TItemRevisionStatisticServer(THttpRequest& ARequest, THttpResponse& AResponse,
                                                           std::string_view AClassName)
    : THttpServer(ARequest, AResponse, AClassName) {}

bool TItemRevisionStatisticServer::IsStatisticRequest(const THttpRequest& ARequest) {
  return EndsText(ARequest.UrlFileName(), cStatisticRequestEnding);
}

void TItemRevisionStatisticServer::Execute() {
  Response->SetStatusCode(200);
  Response->WriteString("\r\n");
}

// The reply is started afresh, so nothing written before the failure stays in front of its text or
// keeps its status at 200.
void TItemRevisionStatisticServer::HandleException(const std::exception& E) {
  // Logged once already, by the request run that called this.
  Response->Clear();
  Response->SetStatusCode(FailureStatus(E));
  Response->ContentType = "text/plain";
  Response->WriteString(ClientFailureMessage(E) + "\r\n");
}

}  // namespace quarn
