#include "domain/ItemRevisionReleaseServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/Classes.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "base/SystemXML.h"
#include "domain/zen_Requests.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view cReleaseFailed = "Release of item revision failed.\n";
constexpr std::string_view cInfoFileName = "Release.xml";

// Copies the entry named AEntryName (if the archive has it) out of the archive into
// ATarget, within the size limit. False when the file is no readable zip archive; a
// missing entry is no failure (ATarget is then not made).
bool ExtractSingleEntry(const std::string& AZipFile, std::string_view AEntryName, const std::string& ATarget,
                        const TUnzipLimits& ALimits) {
  switch (CopyZipEntry(AZipFile, AEntryName, ATarget, ALimits.MaxUnpackedSize)) {
    case TZipEntryCopy::Copied:
    case TZipEntryCopy::Missing:
      return true;
    case TZipEntryCopy::TooLarge:
      RaiseError("The release description unpacks to more than the %d bytes allowed",
                 {static_cast<unsigned long long>(ALimits.MaxUnpackedSize)}, 0, llError);
    case TZipEntryCopy::Unreadable:
      break;
  }
  return false;
}

}  // namespace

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
    if (ReceiveAndDecompressReleaseData())
      ProcessItemRevisionDataFolder(WorkFolder());
    else
      SetErrorMessage("Failed to receive release data.");
  } catch (const std::exception& E) {
    SetErrorMessage(E.what());
    Logger().Error(E, "TItemRevisionReleaseServer");
  }
  WriteResponse();
}

bool TItemRevisionReleaseServer::ReceiveAndDecompressReleaseData() {
  std::string root;
  try {
    root = WorkFolder();
  } catch (const std::exception& E) {
    Logger().Error(E, "Failed to create folder: " + GetFileCachePath());
    return false;
  }
  if (!ReceiveFile(InputZipPath())) return false;
  try {
    fs::create_directories(UnpackFolder());
    return ExtractSingleEntry(InputZipPath(), cInfoFileName, InfoFilePath(UnpackFolder()), UnzipLimits);
  } catch (const std::exception& E) {
    Logger().Error(E, "Unzip of release files");
    return false;
  }
}

void TItemRevisionReleaseServer::ProcessItemRevisionDataFolder(const std::string& ARootFolder) {
  std::string error;
  if (!ReadReleaseInfo(*FReleaseInfo, InfoFilePath(UnpackFolder()), error)) return SetErrorMessage(error);
  FReleaseInfo->DataFolderFullPath = DataFileFolder(UnpackFolder());
  FReleaseInfo->DataZipFullPath = DataZipPath(ARootFolder);
  FReleaseInfo->ImagesWorkFolder = ImagesTempFolder(ARootFolder);
  if (!ValidateSession(FReleaseInfo->SessionHandle)) return;  // its message is set
  // Only an authenticated caller gets the rest of the archive unpacked.
  try {
    UncompressFile(InputZipPath(), UnpackFolder(), UnzipLimits);
  } catch (const std::exception& E) {
    Logger().Error(E, "Unzip of release files");
    return SetErrorMessage("Failed to receive release data.");
  }
  FReleaser->Release(FReleaseInfo.get(), FRequest.get());
  FSuccess = FReleaser->Result().Success;
  if (!FSuccess) SetErrorMessage(FReleaser->Result().Message);
}

bool TItemRevisionReleaseServer::ReadReleaseInfo(TReleaseInfo& AReleaseInfo, const std::string& AInfoFilePath,
                                                 std::string& AErrorMessage) {
  AErrorMessage.clear();
  std::error_code ec;
  if (!fs::is_regular_file(AInfoFilePath, ec)) {
    AErrorMessage = "Invalid release data.";
    return false;
  }
  TStringList text;
  text.LoadFromFile(AInfoFilePath);
  TXMLDocument document("ReleaseItemRevision");
  document.SetValue(text.Text());
  document.ReadObject("ReleaseInfo", &AReleaseInfo);
  if (AReleaseInfo.ItemRevisionGUID.empty()) {
    AErrorMessage = "Invalid item revision GUID.";
    return false;
  }
  return true;
}

}  // namespace quarn
