#include "api/ItemRevisionStatisticServer.h"

#include "base/SystemExt.h"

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

}  // namespace quarn
