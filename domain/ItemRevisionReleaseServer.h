// The release endpoint ("ReleaseItemRevision"): the body is one zip archive holding the
// release description "Release.xml" and the payload tree "Files"; the handler releases the
// revision in both phases (ItemRevisionReleaseTwoPhase.h) and answers in plain text, "OK" or
// "Release of item revision failed." and the reason on the next line (with status 503 where
// the file store could not be reached, as every upload handler answers it).
//
// Nothing of the archive but the description is unpacked before the session it names is
// checked. Then its directory is read once and checked with the entry and size limits of the
// zip support; of its entries only the image tree is unpacked, each data file is read once
// for its digest, and the payload zip takes the data files' compressed bytes as they came
// (ItemRevisionReleaseTwoPhase.h). Work files:
//
//   <work>/__InputData.zip   the received body
//   <work>/__Images          the image tree while images are sorted
//   <work>/Files/Images      the sorted images
//   <work>/__Files.zip       the payload zip built by the release
//
// so that no entry of the archive can overwrite the body being read or a file the release
// makes. The work folder is removed before the answer goes out, on every outcome.
//
// Who may make the server store a body is settled as early as the request allows:
//
//   - a session given with the request (the URL parameter "sessionhandle", as the image
//     upload takes it) is checked before a byte of the body is read; so is, under the
//     access control "None", the caller's place: it must be on this machine;
//   - otherwise, while the body arrives, the archive's entries are walked and the session
//     of "Release.xml" is checked as soon as that entry is complete (clients put it
//     first); until a session has passed, at most MaxBytesBeforeSession bytes are stored,
//     and they count against the bounds on bodies of callers not known yet
//     (server/RequestBody.h), past which the body is refused;
//   - once a session has passed, what the archive takes counts under its caller, within the
//     caller's share of the data volume, past which the body is refused too.
//
// A refusal answers at once (the connection is closed, the rest of the body is not read)
// and leaves nothing in the file cache. The session of the archive's "Release.xml" is
// checked in every case before anything is unpacked or released: a body whose description
// the walk did not find (its entries end, or cannot be followed, before it) is refused
// once it has arrived, and nothing of it is extracted or parsed.
//
// A description is small (a few KB of XML and its links): one whose entry is larger than
// cMaxReleaseInfoBytes is refused, from the sizes in its entry's header when it has them
// and in any case while it is inflated.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/SystemUtilities.h"
#include "base/ZipEntryWatch.h"
#include "domain/ImageStorageServer.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "server/RequestBody.h"

namespace quarn {

// The largest release description ("Release.xml", unpacked) that is read.
inline constexpr uint64_t cMaxReleaseInfoBytes = uint64_t(1) << 20;

// "The release description Release.xml is larger than the 1048576 bytes allowed."
std::string ReleaseInfoTooLargeMessage();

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

  // Reads the description from its text (a leading UTF-8 byte-order mark is skipped); false
  // with "Invalid item revision GUID." when it names no revision. Malformed XML raises.
  static bool ReadReleaseInfoText(TReleaseInfo& AReleaseInfo, std::string_view AText, std::string& AErrorMessage);
  static std::string InfoFilePath(const std::string& ARootFolder);
  static std::string DataFileFolder(const std::string& ARootFolder);
  static std::string DataZipPath(const std::string& ARootFolder);
  static std::string ImagesTempFolder(const std::string& ARootFolder);

  // Limits of unpacking the archive.
  TUnzipLimits UnzipLimits;
  // The most bytes of a body stored before a session has passed.
  int64_t MaxBytesBeforeSession = int64_t(8) << 20;

 private:
  // The body into the work folder and the description out of it; false when the body
  // did not arrive or is no zip archive.
  bool ReceiveAndDecompressReleaseData();
  // The checks made before the body is read; false (with the answer set) refuses.
  bool CheckCallerBeforeBody();
  // The body into the file, the description's session checked while it arrives.
  bool ReceiveReleaseBody();
  // Called with the bytes stored so far until a session has passed (AOverBound: more came
  // than may be stored without one); raises a refusal.
  void WatchBody(int AFile, int64_t AStored, bool AOverBound);
  // The early description's session; raises a refusal when it does not pass.
  void CheckEarlyDescription(const std::string& AText);
  void ProcessItemRevisionDataFolder(const std::string& ARootFolder);
  std::string InputZipPath() { return AddBackSlash(WorkFolder()) + "__InputData.zip"; }

  std::unique_ptr<TReleaseInfo> FReleaseInfo;
  bool FInfoRead = false;     // FReleaseInfo holds the parsed description
  std::string FInfoText;      // the description out of the whole archive, until it is parsed
  bool FInfoMissing = false;  // the whole archive holds no description
  std::unique_ptr<TZipEntryWatch> FWatch;
  bool FSessionPassed = false;     // a session (or the local caller under "None") passed
  std::string FPassedSession;      // the session handle that passed, when one did
  bool FRefused = false;           // refused before the whole body was read
  bool FBodyRead = false;          // the body was read to its end
  std::unique_ptr<TItemRevisionReleaserAbstract> FReleaser;
};

}  // namespace quarn
