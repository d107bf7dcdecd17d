#include "domain/URLRedirector.h"

#include <memory>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "data/API_Objects.h"
#include "data/DatabaseFailureLog.h"
#include "data/zen_DataSource.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "domain/zen_FileStorage.h"
#include "domain/zen_Requests.h"
#include "server/ClientErrorStatus.h"

namespace quarn {

std::string MissingPayloadMessage(const std::string& AHRID) {
  return "The payload of item revision " + AHRID + " is missing from the file storage.";
}

std::string GetItemRevisionDownloadURL(TActionRequest& ARequest, const std::string& AItemRevisionGUID) {
  static constexpr std::string_view cNotFound = "Could not find ItemRevision";
  // What the caller asks for that is not there is the caller's error (404); what the store
  // cannot tell or serve is the server's.
  if (!IsValidGUID(AItemRevisionGUID)) RaiseClientError(cNotFound, 404, llWarn);
  ZEN_ObjectList revisions(true);
  ZEN_GetResult read;
  ARequest.Connection().GetObjects(TSqlCondition::Equal("GUID", AItemRevisionGUID),
                                   ZEN_ItemRevision::Descriptor(), revisions, read, 0, 0);
  // A read that failed says why (the database's failure, told as the client may see it); only
  // a read that found no revision the caller may see is "not found".
  if (!read.Success)
    throw EServerFailure(read.Message.empty() ? std::string("The item revision could not be read.") : read.Message,
                         read.Failure.TryAgainLater() ? 503 : 500);
  const auto* revision = revisions.Count() == 1 ? dynamic_cast<const ZEN_ItemRevision*>(revisions[0]) : nullptr;
  if (!revision) RaiseClientError(cNotFound, 404, llWarn);
  // Only a released revision has a payload to serve: whatever lies under the HRID of one
  // that is not (what a release killed before its commit moved there) is never served.
  if (IsZeroDateTime(revision->ReleaseDate))
    RaiseClientError("Item revision " + revision->HRID + " has not been released.", 404, llWarn);
  const std::string hash = TItemRevisionReleaserAbstract::GetItemRevisionPayloadHash(ARequest, *revision);
  const std::string path = TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*revision, false, "", hash);
  TFileStorage_Abstract& store = ARequest.FileStorage();
  int64_t size = 0;
  std::string failure;
  switch (store.StoredFileState(path, size, failure)) {
    case TFileStorage_Abstract::TStoredFileState::Present: break;
    case TFileStorage_Abstract::TStoredFileState::Missing: RaiseError(MissingPayloadMessage(revision->HRID));
    case TFileStorage_Abstract::TStoredFileState::Unknown: RaiseError(failure);
    // The store's to blame, and the request may be sent again once it is back.
    case TFileStorage_Abstract::TStoredFileState::Unreachable: throw EServerFailure(failure, 503);
  }
  ZEN_URLResult url;
  store.GetFileDownloadURL(path, TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*revision, true, "", hash),
                           ARequest.GetRequestDomain(), url);
  if (!url.Success) RaiseError(url.Message);
  return url.URL;
}

TRedirectorServer::TRedirectorServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName)
    : THttpServer(ARequest, AResponse, AClassName) {}

bool TRedirectorServer::IsReleaseRequest(const THttpRequest& ARequest) {
  return EndsText(ARequest.UrlFileName(), cRedirectorDownloadRevision);
}

void TRedirectorServer::Execute() {
  int32_t status = 0;
  std::string text;
  try {
    TActionRequest request(Request);
    std::string message;
    // The session ID is a secret: it appears in no message and no log line.
    if (!request.AuthenticateRequest(Request->GetURLParameterValue("SessionID"), message)) {
      // A session refused is the caller's error; a check that could not be made (the identity
      // service unreachable, the database unavailable) the server's, told in its own words
      // (logged where it failed).
      status = request.AuthenticationFailureStatus();
      if (status == 0) status = 403;
      text = message;
      if (status < 500)
        Logger().Warn("The session was refused: " + message, "TRedirectorServer");
      else
        Logger().Error("The session could not be checked: " + message, "TRedirectorServer");
    } else {
      const std::string url = GetItemRevisionDownloadURL(request, Request->GetURLParameterValue("RevisionGUID"));
      Response->AddHeader("location", url);
      Response->SetStatusCode(302);
      return;
    }
  } catch (const std::exception& E) {
    // A revision that is not there is the caller's error: answered with its status, logged as
    // a warning; the database unavailable 503; any other failure of the server's 500.
    status = FailureStatus(E);
    if (status < 500)
      Logger().Warn(E, "TRedirectorServer");
    else
      LogDatabaseFailure(E, "TRedirectorServer");
    // An engine's own text (a connection that failed on the way) stays in the log.
    text = ClientFailureMessage(E);
  }
  AnswerFailure(status, text);
}

void TRedirectorServer::HandleException(const std::exception& E) {
  // Logged once already, by the request run that called this.
  AnswerFailure(FailureStatus(E), ClientFailureMessage(E));
}

void TRedirectorServer::AnswerFailure(int32_t AStatus, const std::string& AText) {
  Response->RemoveHeader("location");
  Response->SetStatusCode(AStatus);
  Response->ContentType = "text/plain";
  Response->WriteString(AText + "\r\n");
}

}  // namespace quarn
