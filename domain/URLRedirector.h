// The download redirect: a stable link to an item revision's payload that carries the
// caller's session ("SessionID") and the revision's GUID ("RevisionGUID") answers with a
// redirect (302, "location") to a fresh signed download URL of the payload zip. Every
// failure answers its message and a line break, and no redirect: the caller's own errors 4xx
// (a refused session 403, a revision that is not there or not released 404); a part the
// server depends on that cannot serve now 503 (the identity service or the file storage
// unreachable, the database unavailable: the caller may try again), with no address of it;
// the server's other failures 500 (a database failure with the text the client may see of it,
// a payload missing from the file storage with MissingPayloadMessage, a file storage that
// refused the request).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "server/SystemServer.h"

namespace quarn {

class TActionRequest;

inline constexpr std::string_view cRedirectorDownloadRevision = "DownloadRevision";

// The signed download URL of the revision's payload zip (the reduced payload of the current
// user where there is one). Raises "Could not find ItemRevision" unless exactly one revision
// the caller may read has that GUID (a text that is no GUID is not looked up), the read's
// failure when the database could not be read (EServerFailure, 503 for the database
// unavailable), MissingPayloadMessage when the store does not hold the payload, and the
// store's message when it cannot tell or makes no URL (EServerFailure 503 when it could not
// be reached).
std::string GetItemRevisionDownloadURL(TActionRequest& ARequest, const std::string& AItemRevisionGUID);
// "The payload of item revision <HRID> is missing from the file storage."
std::string MissingPayloadMessage(const std::string& AHRID);

class TRedirectorServer : public THttpServer {
 public:
  TRedirectorServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName = "TRedirectorServer");
  // The URL file name ends with "DownloadRevision", any case.
  static bool IsReleaseRequest(const THttpRequest& ARequest);
  void Execute() override;
  // A failure before Execute (a body past the request kind's bound, 413) is answered as
  // Execute answers its own: its status (FailureStatus), its text and a line break.
  void HandleException(const std::exception& E) override;

 private:
  void AnswerFailure(int32_t AStatus, const std::string& AText);
};

}  // namespace quarn
