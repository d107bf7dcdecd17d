// The download redirect: a stable link to an item revision's payload that carries the
// caller's session ("SessionID") and the revision's GUID ("RevisionGUID") answers with a
// redirect (302, "location") to a fresh signed download URL of the payload zip. Every
// failure answers 500 with its message and a line break, and no redirect.
#pragma once

#include <string>
#include <string_view>

#include "server/SystemServer.h"

namespace quarn {

class TActionRequest;

inline constexpr std::string_view cRedirectorDownloadRevision = "DownloadRevision";

// The signed download URL of the revision's payload zip (the reduced payload of the current
// user where there is one). Raises "Could not find ItemRevision" unless exactly one revision
// has that GUID (a text that is no GUID is not looked up), and the store's message when it
// makes no URL.
std::string GetItemRevisionDownloadURL(TActionRequest& ARequest, const std::string& AItemRevisionGUID);

class TRedirectorServer : public THttpServer {
 public:
  TRedirectorServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName = "TRedirectorServer");
  // The URL file name ends with "DownloadRevision", any case.
  static bool IsReleaseRequest(const THttpRequest& ARequest);
  void Execute() override;
};

}  // namespace quarn
