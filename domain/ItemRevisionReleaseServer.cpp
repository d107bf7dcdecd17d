#include "domain/ItemRevisionReleaseServer.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/Classes.h"
#include "base/StoredFile.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "base/UnicodeText.h"
#include "base/SystemXML.h"
#include "base/VolumeFull.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Requests.h"
#include "server/ClientErrorStatus.h"

namespace quarn {

namespace fs = std::filesystem;

std::string ReleaseInfoTooLargeMessage() {
  return Format("The release description %s is larger than the %d bytes allowed.", std::string("Release.xml"),
                static_cast<unsigned long long>(cMaxReleaseInfoBytes));
}

namespace {

constexpr std::string_view cReleaseFailed = "Release of item revision failed.\n";
constexpr std::string_view cInfoFileName = "Release.xml";
constexpr std::string_view cEarlyInfoFileName = "__Release.xml";

// Raised from inside the body's stream when the caller is refused; the answer is set.
class EReleaseRefused : public std::runtime_error {
 public:
  EReleaseRefused() : std::runtime_error("release refused") {}
};

// The body written into the file; until the gate is opened, each write is shown to the
// watcher first, which may refuse it (by raising) or open the gate.
class TWatchedBodyStream : public TWriteOnlyStream {
 public:
  // AWatch(AStored, AOverBound) is called after bytes were stored and answers whether the
  // gate opens; AMaxBeforeOpen bounds what is stored while the gate is shut: AOverBound
  // tells the watcher that more bytes came than may be stored (it opens or raises).
  TWatchedBodyStream(TStream& AFile, int64_t AMaxBeforeOpen, std::function<bool(int64_t, bool)> AWatch)
      : FFile(AFile), FMax(AMaxBeforeOpen), FWatch(std::move(AWatch)) {}
  int64_t Write(const void* ABuffer, int64_t ACount) override {
    if (ACount <= 0) return 0;
    const char* p = static_cast<const char*>(ABuffer);
    int64_t rest = ACount;
    if (!FOpen) {
      const int64_t room = std::max<int64_t>(0, FMax - FTotal);
      const int64_t now = std::min(rest, room);
      Store(p, now);
      p += now;
      rest -= now;
      FOpen = FWatch(FTotal, rest > 0);
      if (!FOpen) return ACount - rest;  // the watcher let it be: nothing was left over
    }
    Store(p, rest);
    return ACount;
  }
  int64_t GetSize() override { return FTotal; }

 private:
  void Store(const char* AData, int64_t ACount) {
    if (ACount <= 0) return;
    FFile.WriteBuffer(AData, ACount);
    FTotal += ACount;
  }
  TStream& FFile;
  int64_t FMax;
  std::function<bool(int64_t, bool)> FWatch;
  int64_t FTotal = 0;
  bool FOpen = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// TItemRevisionReleaseServer.

TItemRevisionReleaseServer::TItemRevisionReleaseServer(THttpRequest& ARequest, THttpResponse& AResponse,
                                                       std::string_view AClassName)
    : TAbstractFileUpload(ARequest, AResponse, AClassName),
      FReleaseInfo(std::make_unique<TReleaseInfo>()),
      FReleaser(CreateItemReleaser(&ARequest, &AResponse)) {}

TItemRevisionReleaseServer::~TItemRevisionReleaseServer() {
  FReleaser.reset();
  FReleaseInfo.reset();
}

bool TItemRevisionReleaseServer::IsReleaseRequest(const THttpRequest& ARequest) {
  return EndsText(ARequest.UrlFileName(), "ReleaseItemRevision");
}

void TItemRevisionReleaseServer::SetErrorMessage(const std::string& AMsg) {
  TAbstractFileUpload::SetErrorMessage(std::string(cReleaseFailed) + AMsg);
}

std::string TItemRevisionReleaseServer::InfoFilePath(const std::string& ARootFolder) {
  return AddBackSlash(ARootFolder) + std::string(cInfoFileName);
}
std::string TItemRevisionReleaseServer::DataFileFolder(const std::string& ARootFolder) {
  return AddBackSlash(ARootFolder) + "Files";
}
std::string TItemRevisionReleaseServer::DataZipPath(const std::string& ARootFolder) {
  return AddBackSlash(ARootFolder) + "__Files.zip";
}
std::string TItemRevisionReleaseServer::ImagesTempFolder(const std::string& ARootFolder) {
  return AddBackSlash(ARootFolder) + "__Images";
}

void TItemRevisionReleaseServer::Execute() {
  SetErrorMessage("Server error.");
  TContextLine context("Begin TItemRevisionReleaseServer.Execute");
  try {
    if (CheckCallerBeforeBody()) {
      if (ReceiveAndDecompressReleaseData())
        ProcessItemRevisionDataFolder(WorkFolder());
      else if (!FRefused)
        SetErrorMessage("Failed to receive release data.");
    }
  } catch (const std::exception& E) {
    SetFailure(E);
    LogRequestFailure(E, "TItemRevisionReleaseServer");
  }
  // What was received goes before the answer: nothing of a refused, broken or finished
  // release stays in the file cache once the client has its answer.
  if (HasWorkFolder()) {
    std::error_code ec;
    fs::remove_all(FWorkFolder, ec);
    if (ec) Logger().Warn("TItemRevisionReleaseServer: cannot remove %s: %s", {FWorkFolder, ec.message()});
    else FWorkFolder.clear();
  }
  // A body left unread is not waited for: the connection ends with the answer.
  if (!FBodyRead) Response->AddHeader("Connection", "close");
  WriteResponse();
}

bool TItemRevisionReleaseServer::CheckCallerBeforeBody() {
  const std::string session = Request->GetURLParameterValue("sessionhandle");
  // Under "None" the session check is the check of the caller's place: on this machine.
  const bool none = dynamic_cast<TAccessControl_None*>(&FRequest->AccessControl()) != nullptr;
  if (!none && session.empty()) return true;  // the archive's description names it
  if (!ValidateSession(session)) return false;
  FSessionPassed = true;
  FPassedSession = session;
  return true;
}

bool TItemRevisionReleaseServer::ReceiveAndDecompressReleaseData() {
  std::string root;
  try {
    root = WorkFolder();
  } catch (const std::exception& E) {
    Logger().Error(E, "Failed to create folder: " + GetFileCachePath());
    const std::string volume = VolumeFailureTextOf(E);
    if (!volume.empty()) throw EInOutError(volume, 0);
    return false;
  }
  if (!ReceiveReleaseBody()) return false;
  // The whole body came and no session passed: its description was never complete. Nothing
  // of it is extracted or parsed.
  if (!FSessionPassed) {
    FRefused = true;
    SetErrorMessage("Invalid release data.");
    std::error_code ec;
    fs::remove(InputZipPath(), ec);
    return false;
  }
  // The description the walk found while the body arrived was read and parsed then.
  if (FInfoRead) return true;
  // The description only, out of the archive into memory, within its bound.
  switch (ReadZipEntryHead(InputZipPath(), cInfoFileName,
                           static_cast<size_t>(std::min<uint64_t>(UnzipLimits.MaxUnpackedSize, cMaxReleaseInfoBytes)),
                           FInfoText)) {
    case TZipEntryCopy::Copied:
      return true;
    case TZipEntryCopy::Missing:
      // Answered as a description that says nothing (ReadReleaseInfoText).
      FInfoText.clear();
      FInfoMissing = true;
      return true;
    case TZipEntryCopy::TooLarge:
      FRefused = true;
      SetErrorMessage(ReleaseInfoTooLargeMessage());
      return false;
    case TZipEntryCopy::Unreadable:
      break;
  }
  Logger().Warn("TItemRevisionReleaseServer: the received body is no readable zip archive");
  return false;
}

bool TItemRevisionReleaseServer::ReceiveReleaseBody() {
  const std::string path = InputZipPath();
  int64_t received = 0;
  try {
    // Stored whole or not at all: the file goes with the stream unless it is committed.
    TStoredFileStream file(path);
    const int fd = file.Handle();
    if (!FSessionPassed) FWatch = std::make_unique<TZipEntryWatch>(std::string(cInfoFileName), cMaxReleaseInfoBytes);
    // What is stored counts on the request's hold: against the bounds on bodies of callers not
    // known yet until a session passes (ValidateSession), then under that caller.
    THeldBodyStream held(file, WorkFolder(), Request->BodyHold());
    TWatchedBodyStream body(held, FSessionPassed ? INT64_MAX : MaxBytesBeforeSession,
                            [this, fd](int64_t AStored, bool AOverBound) {
                              if (FSessionPassed) return true;
                              WatchBody(fd, AStored, AOverBound);
                              return FSessionPassed;
                            });
    received = Request->ReadBodyTo(body);
    FBodyRead = true;
    if (received <= 0 || !ReceivedAsAnnounced(received)) return false;
    file.Commit(received);
  } catch (const EReleaseRefused&) {
    FRefused = true;
    return false;
  } catch (const ESpooledBodyRefused& E) {
    SetErrorMessage(E.what());  // the bound that refused it
    FRefused = true;
    return false;
  } catch (const EInOutError&) {
    throw;  // the volume's sentence, logged where it was raised
  } catch (const std::exception& E) {
    // More than the request kind allows is the caller's error, answered with its text; so is a
    // body that broke off before its end (the reason told).
    if (ClientErrorStatus(E) == 413 || IsBodyBrokenOff(E)) throw;
    Logger().Error(E, "TItemRevisionReleaseServer.ReceiveFile");
    return false;
  }
  FWatch.reset();
  return true;
}

void TItemRevisionReleaseServer::WatchBody(int AFile, int64_t AStored, bool AOverBound) {
  switch (FWatch->Advance(AFile, AStored)) {
    case TZipEntryWatch::zwFound:
      CheckEarlyDescription(FWatch->Entry());
      FWatch.reset();
      return;
    case TZipEntryWatch::zwMissing:
      SetErrorMessage("Invalid release data.");
      throw EReleaseRefused();
    case TZipEntryWatch::zwTooLarge:
      SetErrorMessage(ReleaseInfoTooLargeMessage());
      throw EReleaseRefused();
    case TZipEntryWatch::zwUnknown:
      // Nothing the rest of the body brings can change it: the description cannot be
      // reached before its session is known. A body that is no archive at all is answered
      // as one that did not arrive.
      if (FWatch->NoArchive()) {
        SetErrorMessage("Failed to receive release data.");
        throw EReleaseRefused();
      }
      Logger().Warn("TItemRevisionReleaseServer: the body cannot be followed to its description (%s); refused",
                    {FWatch->Reason()});
      SetErrorMessage(Format("The release description with its session must be readable from the start of the "
                             "archive: %s.",
                             FWatch->Reason()));
      throw EReleaseRefused();
    case TZipEntryWatch::zwMore:
      break;
  }
  if (!AOverBound) return;  // the end of the body may still bring it
  Logger().Warn("TItemRevisionReleaseServer: no session within the first %d bytes of the body; refused",
                {static_cast<long long>(MaxBytesBeforeSession)});
  SetErrorMessage(Format("The release description with its session must come within the first %d bytes of the "
                         "archive.",
                         static_cast<long long>(MaxBytesBeforeSession)));
  throw EReleaseRefused();
}

void TItemRevisionReleaseServer::CheckEarlyDescription(const std::string& AText) {
  std::string error;
  bool read = false;
  try {
    read = ReadReleaseInfoText(*FReleaseInfo, AText, error);
  } catch (const std::exception& E) {
    error = E.what();
  }
  if (!read) {
    SetErrorMessage(error);
    throw EReleaseRefused();
  }
  FInfoRead = true;
  if (!ValidateSession(FReleaseInfo->SessionHandle)) throw EReleaseRefused();
  FSessionPassed = true;
  FPassedSession = FReleaseInfo->SessionHandle;
}

void TItemRevisionReleaseServer::ProcessItemRevisionDataFolder(const std::string& ARootFolder) {
  if (!FInfoRead) {
    std::string error;
    const bool read = !FInfoMissing && ReadReleaseInfoText(*FReleaseInfo, FInfoText, error);
    std::string().swap(FInfoText);
    if (!read) return SetErrorMessage(FInfoMissing ? std::string("Invalid release data.") : error);
    FInfoRead = true;
  }
  // Nothing of the archive is unpacked here: its payload tree is read by the release.
  FReleaseInfo->DataFolderFullPath = DataFileFolder(ARootFolder);
  FReleaseInfo->DataZipFullPath = DataZipPath(ARootFolder);
  FReleaseInfo->ImagesWorkFolder = ImagesTempFolder(ARootFolder);
  // The description's own session, unless that very session has passed already.
  if (!(FSessionPassed && FReleaseInfo->SessionHandle == FPassedSession) &&
      !ValidateSession(FReleaseInfo->SessionHandle))
    return;  // its message is set
  // Only an authenticated caller gets the archive's directory read and checked (names, paths,
  // the entry and size limits), once; the release then unpacks the images alone, reads each
  // data file once for its digest and stores the payload's entries as they came.
  try {
    // What the archive's directory holds past the limits, or a name no volume takes, is the
    // caller's to hear as it is.
    if (const std::string fault = ZipLimitsFault(InputZipPath(), UnzipLimits); !fault.empty())
      return SetErrorMessage("The release archive " + fault + ".");
    FReleaseInfo->DataArchive = std::make_shared<TZipArchiveReader>(InputZipPath(), UnzipLimits);
  } catch (const std::exception& E) {
    Logger().Error(E, "Unzip of release files");
    const std::string volume = VolumeFailureTextOf(E);
    return SetErrorMessage(volume.empty() ? std::string("Failed to receive release data.") : volume);
  }
  FReleaser->Release(FReleaseInfo.get(), FRequest.get());
  FReleaseInfo->DataArchive.reset();
  FSuccess = FReleaser->Result().Success;
  if (FSuccess) return;
  SetErrorMessage(FReleaser->Result().Message);
  if (FReleaser->FailedToBeSentAgain()) FFailureStatus = 503;
}

bool TItemRevisionReleaseServer::ReadReleaseInfoText(TReleaseInfo& AReleaseInfo, std::string_view AText,
                                                     std::string& AErrorMessage) {
  AErrorMessage.clear();
  if (AText.size() > cMaxReleaseInfoBytes) {
    AErrorMessage = ReleaseInfoTooLargeMessage();
    return false;
  }
  if (AText.starts_with("\xEF\xBB\xBF")) AText.remove_prefix(3);
  TXMLDocument document("ReleaseItemRevision");
  document.SetValue(AText);
  document.ReadObject("ReleaseInfo", &AReleaseInfo);
  if (AReleaseInfo.ItemRevisionGUID.empty()) {
    AErrorMessage = "Invalid item revision GUID.";
    return false;
  }
  // The note (which the release stores with the state change), the revision's texts and its
  // links' are the caller's as in any write.
  ZEN_Result texts;
  bool carried = true;
  if (FirstCharacterXMLCannotCarry(AReleaseInfo.ReleaseNote) != std::string::npos) {
    SetResultError(texts, "ReleaseNote holds a character that cannot be stored: control characters other than "
                          "tab, CR and LF, U+FFFE, U+FFFF and text that is not UTF-8 are not permitted.");
    carried = false;
  }
  for (ZEN_Object* revision : AReleaseInfo.UpdateItemRevision)
    carried = carried && (!revision || AssertTextsCarriable(*revision, texts));
  for (ZEN_Object* link : AReleaseInfo.ItemRevisionLinks) carried = carried && (!link || AssertTextsCarriable(*link, texts));
  if (!carried) {
    AErrorMessage = "Invalid release data. " + texts.Message;
    return false;
  }
  return true;
}

}  // namespace quarn
