// What the upload endpoints share, and the image upload.
//
// The file cache folder (GetFileCachePath) holds one private work folder per upload handler
// (mode 0700, named and made in one step by CreateUniqueWorkFolder); it is emptied once at
// start-up (ClearFileCache), so work folders of an interrupted process do not survive: the
// start moves it aside at once (MoveFileCacheAside) and deletes what it held once it serves
// (RemoveFileCacheMovedAside), since that takes as long as the cache holds files.
//
// TAbstractFileUpload is the base of the upload handlers: the work folder (made on first
// use, removed with the handler), the session check, the request body streamed into one
// file (ReceiveFile) or, for a multipart body, into a folder of files (ReceiveFiles), and the
// answer: "text/plain", "OK" or the error text, in every case (failures that reach the
// handler's exception handling answer the same way), with status 200, or 503 where a part the
// server depends on could not serve (the database unavailable, the identity service or the
// file store out of reach: the request may be sent again).
//
// TImageStorageServer ("UploadImage"): stores the body as the caller's image of the key
// (GetCallerImagePath) in the file store. URL parameters "sessionhandle" and "key".
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "server/SystemServer.h"

namespace quarn {

class TActionRequest;

// The application's cache folder and "FileCache".
std::string GetFileCachePath();
// Deletes the file cache folder with all its content; a failure is logged as a warning.
// The same as MoveFileCacheAside and then RemoveFileCacheMovedAside.
void ClearFileCache();
// Empties the file cache at once, whatever it holds: the folder is renamed to a name of its
// own beside it ("FileCache.cleared-" and a GUID), so that no file of it is found at its
// place from then on and a work folder made after it is made in a new, empty cache; where the
// rename fails the folder is deleted in place. A failure is logged as a warning.
void MoveFileCacheAside();
// Deletes every folder MoveFileCacheAside left beside the cache, of this process and of
// processes that stopped before they deleted theirs. A failure is logged as a warning.
void RemoveFileCacheMovedAside();
// Makes a new private work folder (0700, 16 random characters) in the file cache folder and
// answers its path; raises when none can be made.
std::string CreateFileCacheWorkFolder();

enum TUploadMode : uint8_t { umDefault, umMultiPart };

// Whether E tells that the request body ended before its end (cut short, closed half-way, a
// bad chunk): the sender's fault that the body's read raises (ClientErrorStatus 400).
bool IsBodyBrokenOff(const std::exception& E);

class TAbstractFileUpload : public THttpServer {
 public:
  TAbstractFileUpload(THttpRequest& ARequest, THttpResponse& AResponse,
                      std::string_view AClassName = "TAbstractFileUpload");
  // Removes the work folder with everything in it.
  ~TAbstractFileUpload() override;
  // The body is read as it comes, counted against its bound.
  bool ReadsItsOwnBody() const override { return true; }

  virtual void SetErrorMessage(const std::string& AMsg);
  // The failure E: its client's text (SetErrorMessage), and 503 where it may be sent again
  // (FailureStatus).
  void SetFailure(const std::exception& E);
  // Answers "OK" or the message as "text/plain"; the status stays as it is, but for a failure
  // to send again (a failure of status 503, or a message that tells of a file store that could
  // not be reached): 503.
  void WriteResponse();
  // Authenticates the session on the request context; refused: false with its message set.
  // One that passes makes the request's sender known (CallerKnown).
  bool ValidateSession(const std::string& ASessionHandle);
  // The request context has authenticated its caller: what the body holds of the data volume,
  // and writes from now on, counts under the caller (BodyCallerOf, THttpRequest::SessionPassed).
  void CallerKnown();
  // Streams the whole body into the file (created or replaced), flushed and checked against
  // the announced length; what it writes is held on the request's hold against the bounds on
  // request bodies (server/RequestBody.h), under the caller once one is known, and a body past
  // them raises ESpooledBodyRefused. False (and no file) for an empty body or one that did not come
  // whole, which is logged; a file that cannot be stored raises EInOutError with the data
  // volume's sentence, and a body past the bound of its request kind the caller's error
  // (ClientErrorStatus 413), each leaving no file. A body that broke off before its end
  // (IsBodyBrokenOff) raises as well where the handler answers it in its own form
  // (AnswersBrokenBody).
  bool ReceiveFile(const std::string& ADestinationFile);
  // Whether the handler answers a body that broke off as the sender's fault in its own form;
  // else ReceiveFile logs it and answers false, as for a body that did not come.
  virtual bool AnswersBrokenBody() const { return false; }
  // Whether the body's bytes read (AReceived) are those its Content-Length announced (or it
  // announced none); a difference is logged.
  bool ReceivedAsAnnounced(int64_t AReceived);
  // Reads a multipart body into files of the folder (TMultiPartReader), held as ReceiveFile
  // holds its file; true when the body was read whole and the folder then holds
  // "ExecuteScript.xml". Failures of the body raise (a file that cannot be stored: EInOutError
  // with the data volume's sentence; past the bounds on bodies: ESpooledBodyRefused).
  bool ReceiveFiles(const std::string& ADestinationPath);

  // Any failure outside Execute's own handling: its message as the plain-text answer.
  void HandleException(const std::exception& E) override;

  // The work folder, made (0700, under the file cache folder) on the first call; raises when
  // it cannot be made.
  const std::string& WorkFolder();
  bool HasWorkFolder() const { return !FWorkFolder.empty(); }
  TActionRequest& ActionRequest() { return *FRequest; }
  bool Succeeded() const { return FSuccess; }
  const std::string& Message() const { return FMessage; }

  TUploadMode FUploadMode = umDefault;

 protected:
  bool FSuccess = false;
  std::string FMessage;
  // 503 when the failure may be sent again once the part that failed is back; else 0.
  int32_t FFailureStatus = 0;
  std::string FWorkFolder;
  std::unique_ptr<TActionRequest> FRequest;

 private:
  // The body into ATarget (a file of AFolder), held on the request's hold.
  int64_t ReadBodyHeld(TStream& ATarget, const std::string& AFolder);
};

class TImageStorageServer : public TAbstractFileUpload {
 public:
  TImageStorageServer(THttpRequest& ARequest, THttpResponse& AResponse,
                      std::string_view AClassName = "TImageStorageServer");

  // The resource name ends with "UploadImage", any case.
  static bool IsImageStorageRequest(const THttpRequest& ARequest);
  static std::string GetKeyPrefixForItemRevision(const std::string& AItemRevisionGUID);
  static std::string GetKeyPrefixForDataFile(const std::string& ADataFileGUID);
  // "Images", or "Images/" + key.
  static std::string GetImagePath(const std::string& AKey);
  // Empty when the key may name an image; otherwise the reason (after "Invalid key for
  // image." and a line feed): one of the nine characters \ / : * ? " < > |, a control byte,
  // a key of "." or "..", or a character XML cannot carry (U+FFFE, U+FFFF, bytes that are
  // no UTF-8: FirstCharacterXMLCannotCarry).
  static std::string ImageKeyFault(const std::string& AKey);
  // Where the image of a key lies for the caller of the request. An image stored through
  // this endpoint belongs to the user who stored it: under a caller with a user its path
  // is "Images/Users/" + the user's GUID + "/" + key, so that one user's key never names
  // another's image, neither to store nor to sign; a caller without a user (the local
  // caller of "None") keeps "Images/" + key. Empty when the caller's user is no GUID.
  static std::string GetCallerImagePath(TActionRequest& ARequest, const std::string& AKey);

  void Execute() override;

 protected:
  // A body cut short is answered with its reason.
  bool AnswersBrokenBody() const override { return true; }

 private:
  // The steps after the session check; each failure sets its answer.
  void StoreImage(const std::string& AKey);
};

}  // namespace quarn
