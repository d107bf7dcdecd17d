#include "domain/ImageStorageServer.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SafePaths.h"
#include "base/StoredFile.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "base/UnicodeText.h"
#include "base/VolumeFull.h"
#include "domain/BodySessionCheck.h"
#include "domain/MultiPartReader.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_FileStorage.h"
#include "domain/zen_Requests.h"
#include "server/ClientErrorStatus.h"
#include "server/RequestBody.h"
#include "server/SystemXApp.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr int cWorkFolderNameLength = 16;

void RemoveTree(const std::string& AFolder, std::string_view AContext) {
  std::error_code ec;
  fs::remove_all(AFolder, ec);
  if (ec) Logger().Warn("%s: cannot remove %s: %s", {AContext, AFolder, ec.message()});
}

}  // namespace

std::string GetFileCachePath() { return AddBackSlash(XApp().GetPolvexCacheFolder()) + "FileCache"; }

namespace {

// The names of the folders MoveFileCacheAside leaves beside the cache begin so.
constexpr std::string_view cMovedAsideMark = ".cleared-";

}  // namespace

void ClearFileCache() {
  MoveFileCacheAside();
  RemoveFileCacheMovedAside();
}

void MoveFileCacheAside() {
  try {
    const std::string folder = GetFileCachePath();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) return;
    const std::string aside = folder + std::string(cMovedAsideMark) + CreateGUIDString();
    fs::rename(folder, aside, ec);
    if (ec) fs::remove_all(folder);
  } catch (const std::exception& E) {
    Logger().Warn(E, "ClearFileCache");
  }
}

void RemoveFileCacheMovedAside() {
  try {
    const fs::path cache(GetFileCachePath());
    const std::string prefix = cache.filename().string() + std::string(cMovedAsideMark);
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(cache.parent_path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
    for (const fs::path& aside : found) {
      std::error_code removed;
      fs::remove_all(aside, removed);
      // Another process's start may have deleted it meanwhile.
      if (removed && removed != std::errc::no_such_file_or_directory)
        Logger().Warn("ClearFileCache: cannot remove %s: %s", {aside.string(), removed.message()});
    }
  } catch (const std::exception& E) {
    Logger().Warn(E, "ClearFileCache");
  }
}

std::string CreateFileCacheWorkFolder() {
  const std::string cache = GetFileCachePath();
  // Below the data folder the cache is reached without following a link: one that another
  // account left where the cache is made again after a start is refused, never written into.
  TFolderFault fault = TFolderFault::None;
  const TFolderHandle below = OpenFolderBelowTop(cache, 0700, &fault);
  if (fault != TFolderFault::None) {
    const int error = errno;
    throw EInOutError("Cannot create a work folder in \"" + cache + "\": " + std::string(FolderFaultText(fault)), error);
  }
  if (!below.Valid() && !fs::is_directory(cache)) {
    std::error_code ec;
    fs::create_directories(cache, ec);
    ::chmod(cache.c_str(), 0700);
  }
  return CreateUniqueWorkFolder(cache, "", cWorkFolderNameLength);
}

// ---------------------------------------------------------------------------------------
// TAbstractFileUpload.

TAbstractFileUpload::TAbstractFileUpload(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName)
    : THttpServer(ARequest, AResponse, AClassName), FRequest(std::make_unique<TActionRequest>(&ARequest)) {}

TAbstractFileUpload::~TAbstractFileUpload() {
  FRequest.reset();
  if (!FWorkFolder.empty()) RemoveTree(FWorkFolder, "TAbstractFileUpload");
}

const std::string& TAbstractFileUpload::WorkFolder() {
  if (FWorkFolder.empty()) FWorkFolder = CreateFileCacheWorkFolder();
  return FWorkFolder;
}

void TAbstractFileUpload::SetErrorMessage(const std::string& AMsg) {
  FSuccess = false;
  FMessage = AMsg;
}

void TAbstractFileUpload::SetFailure(const std::exception& E) {
  SetErrorMessage(ClientFailureMessage(E));
  FFailureStatus = FailureStatus(E) == 503 ? 503 : 0;
}

void TAbstractFileUpload::WriteResponse() {
  // A part that could not serve (the database, a service, the store) is the server's failure,
  // to be sent again once it is back: 503 with the same text, as the download redirect
  // answers it.
  if (!FSuccess && (FFailureStatus == 503 || TellsFileStorageUnreachable(FMessage))) Response->SetStatusCode(503);
  Response->ContentType = "text/plain";
  Response->ResetTransmitFile();
  Response->WriteString(FSuccess ? std::string("OK") : FMessage);
}

bool TAbstractFileUpload::ValidateSession(const std::string& ASessionHandle) {
  std::string message;
  if (FRequest->AuthenticateRequest(ASessionHandle, message)) {
    FFailureStatus = 0;
    CallerKnown();
    return true;
  }
  SetErrorMessage(message);
  // A check that could not be made (the database or the identity service out of reach) is no
  // refused session.
  FFailureStatus = FRequest->AuthenticationFailureStatus() == 503 ? 503 : 0;
  return false;
}

void TAbstractFileUpload::CallerKnown() { Request->SessionPassed(BodyCallerOf(*FRequest)); }

bool TAbstractFileUpload::ReceivedAsAnnounced(int64_t AReceived) {
  long long announced = -1;
  if (!TryStrToInt64(Trim(Request->ContentLength()), announced) || announced == AReceived) return true;
  Logger().Warn("%s: %d of %d announced bytes came", {ClassName(), static_cast<long long>(AReceived), announced});
  return false;
}

int64_t TAbstractFileUpload::ReadBodyHeld(TStream& ATarget, const std::string& AFolder) {
  // Whoever sends it, what the body leaves on the volume is held: a known caller's against its
  // share, so that one caller never leaves the others without room.
  THeldBodyStream held(ATarget, AFolder, Request->BodyHold());
  return Request->ReadBodyTo(held);
}

bool IsBodyBrokenOff(const std::exception& E) {
  // Of the client errors, the body's read raises only this one with 400 (a multipart form
  // that is none raises EMultipartError), and 501 for a body in transfer codings the server
  // does not decode: it is not read at all.
  const int32_t status = ClientErrorStatus(E);
  return dynamic_cast<const EPVXClientException*>(&E) && (status == 400 || status == 501);
}

bool TAbstractFileUpload::ReceiveFile(const std::string& ADestinationFile) {
  try {
    TStoredFileStream file(ADestinationFile);
    const int64_t received = ReadBodyHeld(file, fs::path(ADestinationFile).parent_path().string());
    // What was stored is what was read, and what was read what the sender announced.
    if (received <= 0 || !ReceivedAsAnnounced(received)) return false;
    file.Commit(received);
    return true;
  } catch (const EInOutError&) {
    throw;  // the volume's sentence, logged where it was raised
  } catch (const ESpooledBodyRefused&) {
    throw;  // answered in the handler's form
  } catch (const std::exception& E) {
    // A body past the bound of its request kind (counted as it came) is the caller's error,
    // answered in the handler's form with its text; so is one that broke off, where the
    // handler tells it.
    if (ClientErrorStatus(E) == 413 || (AnswersBrokenBody() && IsBodyBrokenOff(E))) throw;
    Logger().Error(E, "TAbstractFileUpload.ReceiveFile");
    return false;
  }
}

bool TAbstractFileUpload::ReceiveFiles(const std::string& ADestinationPath) {
  const std::string boundary = Request->BoundaryString();
  if (boundary.size() < 3) return false;
  TMultiPartReader reader(ADestinationPath, boundary);
  TBlockSinkStream sink([&reader](const void* ABlock, int64_t ACount) { reader.ProcessBuffer(ABlock, ACount); });
  const int64_t received = ReadBodyHeld(sink, ADestinationPath);
  if (received <= 0) return false;
  if (!ReceivedAsAnnounced(received)) RaiseError("The request body did not come whole.");
  reader.Finish();
  std::error_code ec;
  return fs::is_regular_file(fs::path(ADestinationPath) / "ExecuteScript.xml", ec);
}

void TAbstractFileUpload::HandleException(const std::exception& E) {
  // Logged once already, by the request run that called this.
  SetFailure(E);
  Response->SetStatusCode(200);
  WriteResponse();
}

// ---------------------------------------------------------------------------------------
// TImageStorageServer.

TImageStorageServer::TImageStorageServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName)
    : TAbstractFileUpload(ARequest, AResponse, AClassName) {}

bool TImageStorageServer::IsImageStorageRequest(const THttpRequest& ARequest) {
  return EndsText(ARequest.UrlFileName(), "UploadImage");
}

std::string TImageStorageServer::GetKeyPrefixForItemRevision(const std::string& AItemRevisionGUID) {
  return "ItemRevisions/" + AItemRevisionGUID;
}

std::string TImageStorageServer::GetKeyPrefixForDataFile(const std::string& ADataFileGUID) {
  return "DataFiles/" + ADataFileGUID;
}

std::string TImageStorageServer::GetImagePath(const std::string& AKey) {
  return AKey.empty() ? std::string("Images") : AddURLSlash("Images") + AKey;
}

std::string TImageStorageServer::GetCallerImagePath(TActionRequest& ARequest, const std::string& AKey) {
  const std::string user = ARequest.GetCurrentUserGUID();
  if (user.empty()) return GetImagePath(AKey);
  if (!IsValidGUID(user)) return {};
  return GetImagePath("Users/" + UpperCase(user) + "/" + AKey);
}

std::string TImageStorageServer::ImageKeyFault(const std::string& AKey) {
  std::string fault;
  if (!AssertValidFilesystemChars(AKey, fault)) return fault;
  // One name under "Images/": dots inside it ("a..b.png") are part of the name.
  switch (SingleNameFault(AKey)) {
    case TPathFault::ControlByte: return "Control characters are not permitted.";
    case TPathFault::EmptyStep:
    case TPathFault::ParentStep: return "The names \".\" and \"..\" are not permitted.";
    case TPathFault::StepTooLong: return Format("A key of more than %d bytes is not permitted.", static_cast<long long>(cMaxFileNameBytes));
    case TPathFault::None:
    case TPathFault::Empty: break;  // an empty key the callers answer themselves
    default: return "The key is not one name.";
  }
  // A key is a text every answer that names the image can carry.
  if (FirstCharacterXMLCannotCarry(AKey) != std::string::npos)
    return "U+FFFE, U+FFFF and text that is not UTF-8 are not permitted.";
  return {};
}

void TImageStorageServer::StoreImage(const std::string& AKey) {
  if (AKey.empty()) return SetErrorMessage("Invalid key for image.");
  ZEN_Result allowed;
  FRequest->AccessControl().ValidateOperation("ZEN_Image", "", TAccessControl_ModeSet{eAccessControlMode_Update},
                                              allowed);
  if (!allowed.Success) {
    SetErrorMessage(allowed.Message);
    if (allowed.Failure.TryAgainLater()) FFailureStatus = 503;
    return;
  }
  const std::string fault = ImageKeyFault(AKey);
  if (!fault.empty()) return SetErrorMessage("Invalid key for image.\n" + fault);
  TFileStorage_Abstract* store = nullptr;
  std::string local;
  try {
    local = AddBackSlash(WorkFolder()) + AKey;
    store = &FRequest->FileStorage();
  } catch (const std::exception& E) {
    Logger().Error(E, "TImageStorageServer");
    // A full or read-only volume is told as such; any other failure leaves "Server error.".
    const std::string volume = VolumeFailureTextOf(E);
    if (!volume.empty()) SetErrorMessage(volume);
    return;
  }
  const std::string path = GetCallerImagePath(*FRequest, AKey);
  if (path.empty()) return SetErrorMessage("Invalid key for image.");
  if (!ReceiveFile(local)) return SetErrorMessage("Failed to receive image file.");
  ZEN_Result uploaded;
  // The image is answered as stored once the store has it whole: this upload's own copy is
  // checked, whatever another upload of the same key stores beside it (the last one stored
  // is the image).
  store->StoreFile(path, local, TFileStorage_Abstract::SentFileOf(local, false, true), uploaded);
  if (!uploaded.Success) return SetErrorMessage("Failed to upload image file.\n" + uploaded.Message);
  FSuccess = true;
}

void TImageStorageServer::Execute() {
  SetErrorMessage("Server error.");
  try {
    const std::string session = Request->GetURLParameterValue("sessionhandle");
    // Blanks and control characters around the key are no part of it.
    const std::string key = Trim(Request->GetURLParameterValue("key"));
    if (ValidateSession(session)) StoreImage(key);
  } catch (const std::exception& E) {
    SetFailure(E);
    LogRequestFailure(E, "TImageStorageServer");
  }
  WriteResponse();
}

}  // namespace quarn
