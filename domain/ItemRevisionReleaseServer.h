// The release endpoint ("ReleaseItemRevision"): the body is one zip archive holding the
// release description "Release.xml" and the payload tree "Files"; the handler releases the
// revision in both phases (ItemRevisionReleaseTwoPhase.h) and answers in plain text, "OK" or
// "Release of item revision failed." and the reason on the next line.
//
// Nothing of the archive but the description is unpacked before the session it names is
// checked; the rest follows with the entry and size limits of the zip support. Work files:
//
//   <work>/__InputData.zip   the received body
//   <work>/Unpacked/         the archive's entries (Release.xml, Files/...)
//   <work>/__Files.zip       the payload zip built by the release
//   <work>/__Images          the image tree while images are sorted
//
// so that no entry of the archive can overwrite the body being read or a file the release
// makes. The work folder goes with the handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/SystemUtilities.h"
#include "domain/ImageStorageServer.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"

namespace quarn {

class TItemRevisionReleaseServer : public TAbstractFileUpload {
 public:
  TItemRevisionReleaseServer(THttpRequest& ARequest, THttpResponse& AResponse,
                             std::string_view AClassName = "TItemRevisionReleaseServer");
  ~TItemRevisionReleaseServer() override;

  // The resource name ends with "ReleaseItemRevision", any case.
  static bool IsReleaseRequest(const THttpRequest& ARequest);

  void Execute() override;
  // "Release of item revision failed." + LF + AMsg.
  void SetErrorMessage(const std::string& AMsg) override;

  // Reads the description from the file; false with "Invalid release data." when there is
  // none and "Invalid item revision GUID." when it names no revision. Malformed XML raises.
  static bool ReadReleaseInfo(TReleaseInfo& AReleaseInfo, const std::string& AInfoFilePath,
                              std::string& AErrorMessage);
  static std::string InfoFilePath(const std::string& ARootFolder);
  static std::string DataFileFolder(const std::string& ARootFolder);
  static std::string DataZipPath(const std::string& ARootFolder);
  static std::string ImagesTempFolder(const std::string& ARootFolder);

  // Limits of unpacking the archive.
  TUnzipLimits UnzipLimits;

 private:
  // The body into the work folder and the description out of it; false when the body
  // did not arrive or is no zip archive.
  bool ReceiveAndDecompressReleaseData();
  void ProcessItemRevisionDataFolder(const std::string& ARootFolder);
  std::string InputZipPath() { return AddBackSlash(WorkFolder()) + "__InputData.zip"; }
  std::string UnpackFolder() { return AddBackSlash(WorkFolder()) + "Unpacked"; }

  std::unique_ptr<TReleaseInfo> FReleaseInfo;
  std::unique_ptr<TItemRevisionReleaserAbstract> FReleaser;
};

}  // namespace quarn
