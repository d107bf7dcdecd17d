// Where a released item revision's payload lives in the file store, the reduced payloads
// of users who may see only some of its shared data folders, and the release itself.
//
// A release runs in two phases. Prepare turns the payload tree into data-folder and data-file
// records, sorts the images, zips the payload and uploads zip and images into a private
// pre-upload area of the store (PreUploads/R), with no transaction open. The tree is an
// unpacked folder (a script's), the entries of the received archive under "Files/"
// (TReleaseInfo::DataArchive), or the whole of a script's ready payload zip (IsPayloadFile),
// all read by one walk (TPayloadSource) with the same refusals: a release whose payload
// holds a link, or no data file at all, is refused with its reason before anything is stored.
// Of an archive only the image tree is unpacked and each data file is read once for its
// digest. The payload zip is made of the data files the walk found (a folder's files, an
// archive's entries with their compressed bytes as they came: WriteZipArchive) and the
// sorted images, nothing else; it is checked once, where it is stored. Execute
// checks the release right and the revision, then, in one transaction that first locks the
// revision's row and reads its state again, moves the pre-uploaded files to their released
// places and writes the metadata; a deadlock gives up to three attempts. From before the
// upload until the pre-upload area goes (inside a transaction open around the release, until
// that transaction has ended), the store holds a record of the release in progress, so that
// the start's clean-up of another server leaves its area alone. An attempt keeps
// what an earlier attempt of the same release moved, a release that loses a race for the
// revision never touches the release location, and the pre-upload area goes at the end,
// whatever the outcome. What the release moved goes again when its commit surely did not
// store it: a commit whose outcome is unknown (the database link lost on its way) leaves the
// moved payload where the stored row, if it was stored, names it (the leftovers of the
// releases, ReleaseLeftovers.h, are judged by that row at start). Inside a transaction that
// is already open (a script's group), the group's outcome decides, and so alike.
//
// Keys (E: the revision's HRID in its storage form, G: its GUID, R: the random name of a
// pre-upload area, H: a payload hash):
//
//   ItemRevisions/E/E.zip                 released payload
//   ItemRevisions/E                       release location
//   ItemRevisions/H/E/E.zip               reduced payload for payload hash H
//   PreUploads/R/ItemRevisions/G/G.zip    pre-uploaded payload
//   Images/ItemRevisions/G/...            revision images
//
// The storage form of an HRID (StorageHRID) percent-encodes, with upper-case hexadecimal
// digits, the nine characters " * / : < > ? \ | (so an ordinary HRID such as "A/B" is stored
// as "A%2FB"), and also "%" itself and the control bytes, so that no two HRIDs share a folder
// ("A/B" and "A%2FB" are "A%2FB" and "A%252FB"); a whole HRID of "." or ".." becomes "%2E" or
// "%2E%2E", so that it never names the folder itself or its parent.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/SystemUtilities.h"
#include "data/API_Objects.h"
#include "data/zen_Objects.h"
#include "domain/zen_FileStorage.h"

namespace quarn {

// The answer to a release description (Release.xml, or a script's release command) that holds
// no UpdateItemRevision.
inline constexpr std::string_view cReleaseWithoutUpdateMessage =
    "The release description holds no UpdateItemRevision: the revision's new values are missing.";

// The answer of a release whose failing step reported no text of its own.
inline constexpr std::string_view cReleaseFailedMessage =
    "The release of the item revision failed; the server's log has the details.";

class TActionRequest;
class THttpRequest;
class THttpResponse;

// The release description (the element "ReleaseInfo" of a "ReleaseItemRevision" document)
// and the local paths the caller sets for it.
class TReleaseInfo : public TSerializable {
  QUARN_CLASS(TReleaseInfo, TSerializable)
 public:
  std::string ItemRevisionGUID;
  std::string SessionHandle;
  std::string DataFolder;
  std::string ReleaseNote;
  ZEN_ItemRevisionList UpdateItemRevision{true};     // only the first element is used
  ZEN_ItemRevisionLinkList ItemRevisionLinks{true};  // added from the released revision

  std::string DataFolderFullPath;  // the payload tree, or the ready zip when IsPayloadFile;
                                   // with DataArchive, only the sorted images go there
  std::string DataZipFullPath;     // the payload zip to build, or the ready zip
  std::string ImagesWorkFolder;    // where the uploaded image tree goes while images are sorted
  // DataZipFullPath is a ready payload zip (a script's): its whole content is the payload
  // tree, read as every payload is (its work goes to a folder of the release's own).
  bool IsPayloadFile = false;
  // The received archive, its directory read: its entries under "Files/" are the payload tree.
  std::shared_ptr<TZipArchiveReader> DataArchive;

  // Empties the lists and every text field except ReleaseNote.
  void Reset();
  // DataFolderFullPath + "/Images".
  std::string ImageFolderFullPath() const;

  // A description is only ever read: Serialize writes nothing.
  void Serialize(TSerializer& serializer) override;
  void DeSerialize(TSerializer& serializer) override;
};

// The payload tree of a release as the release walks it: the folders and files of an
// unpacked folder (a script's), the entries under "Files/" of the received archive, or the
// whole of a ready payload zip (a script's). It is read whole before the walk changes
// anything. The walk is one for all (TItemRevisionReleaserAbstract::PreparePayload): the
// top-level image trees (folders named "Images" in any case) go to the images' work folder,
// each other folder becomes a data folder, each file in a folder a data file whose digest is
// read once from the source; a data file whose digest cannot be read refuses the release.
// Files directly under the top are no part of the payload: they are left out beside data
// files. A payload that holds a link anywhere, or no data file at all (nothing there, empty
// folders, images alone, files at the top alone), is refused: a release stores data files.
class TPayloadSource {
 public:
  struct TNode {
    std::map<std::string, std::unique_ptr<TNode>> Children;  // by name, as a folder lists them
    bool Folder = true;
    size_t Entry = 0;  // an archive's file: its entry, the last of its path (as unpacking leaves it)
  };
  virtual ~TPayloadSource() = default;
  // The tree's top: its folders and files, the image trees not among them.
  const TNode& Root() const { return FRoot; }
  // The links anywhere in the tree (image trees too), by their paths under the top.
  const std::vector<std::string>& Links() const { return FLinks; }
  // Where the tree lies, as the client named it ("under Files/", "inside ready.zip").
  const std::string& Where() const { return FWhere; }
  // The image trees into AImagesWorkFolder; false with the reason in AError. An archive that
  // does not read raises.
  virtual bool TakeImages(const std::string& AImagesWorkFolder, std::string& AError) = 0;
  // The MD5 digest of a data file (ALocation: its "/"-separated path under the top) as 32
  // upper-case hexadecimal digits; raises when its bytes cannot be read whole.
  virtual std::string Digest(const std::string& ALocation, const TNode& AFile) = 0;
  // The payload zip's entry of a data file: an archive's entry as it came, or the local file.
  virtual TZipArchiveEntry Packed(const std::string& ALocation, const TNode& AFile) = 0;

 protected:
  explicit TPayloadSource(std::string AWhere) : FWhere(std::move(AWhere)) {}
  TNode FRoot;
  std::vector<std::string> FLinks;
  std::string FWhere;
};

// The payload tree of an unpacked folder; AWhere as TPayloadSource::Where.
std::unique_ptr<TPayloadSource> FolderPayload(const std::string& APath, const std::string& AWhere);
// The payload tree in the archive's entries under ATop ("Files"), or in all of them (ATop
// empty: a ready payload zip); the archive outlives the source.
std::unique_ptr<TPayloadSource> ArchivePayload(TZipArchiveReader& AArchive, const std::string& ATop,
                                               const std::string& AWhere);

// The storage form of an HRID (above). Ordinary HRIDs (no "%", no control byte, not "." or
// "..") get the same text as EncodeHRID(AHRID, false).
std::string StorageHRID(std::string_view AHRID);

// The MD5 digest of a text as 32 lower-case hexadecimal digits: the payload hash of a set of
// visible data folders is that of their GUIDs joined with ",".
std::string PayloadHashOf(std::string_view AText);

class TItemRevisionReleaserAbstract {
 public:
  TItemRevisionReleaserAbstract();
  virtual ~TItemRevisionReleaserAbstract();
  TItemRevisionReleaserAbstract(const TItemRevisionReleaserAbstract&) = delete;
  TItemRevisionReleaserAbstract& operator=(const TItemRevisionReleaserAbstract&) = delete;

  virtual void Release(TReleaseInfo* AReleaseInfo, TActionRequest* ARequest) = 0;

  // The outcome of the release; its GUID is the revision's.
  const ZEN_EditResult& Result() const { return FResult; }
  // Whether the release failed for a part the server depends on that could not serve (the
  // database unavailable, the file storage or a service out of reach): the request may be
  // sent again once it is back (answered 503 where the answer has a status).
  bool FailedToBeSentAgain() const;
  const ZEN_ObjectList& Files() const { return FFiles; }
  const ZEN_ObjectList& Folders() const { return FFolders; }
  const std::string& PreUploadFolder() const { return FPreUploadFolder; }

  // APrefix with a trailing "/" (when not empty), "ItemRevisions/", APayLoadHash with a
  // trailing "/" (when not empty), then the HRID's storage form, URL-encoded as well when
  // AsURL (EncodeHRID of the storage form with AsURL). Raises "Empty item HRID are not allowed
  // when generating revision path!" for an empty HRID.
  static std::string GetItemRevisionRootPath(const ZEN_ItemRevision& AItemRevision, bool AsURL,
                                             const std::string& APrefix = {}, const std::string& APayLoadHash = {});
  // The same with the revision's GUID in place of the HRID. Raises "Empty item GUID are not
  // allowed when generating revision path!" for an empty GUID.
  static std::string GetItemRevisionRootPathGUID(const ZEN_ItemRevision& AItemRevision, const std::string& APrefix = {},
                                                 const std::string& APayLoadHash = {});
  // The root path, "/", the (encoded) HRID and ".zip".
  static std::string GetItemRevisionZipPath(const ZEN_ItemRevision& AItemRevision, bool AsURL,
                                            const std::string& APrefix = {}, const std::string& APayLoadHash = {});
  // The GUID root path, "/", the GUID and ".zip". Raises "ItemRevision could not be empty!"
  // for an empty GUID.
  static std::string GetItemRevisionZipPathGUID(const ZEN_ItemRevision& AItemRevision, const std::string& APrefix = {},
                                                const std::string& APayLoadHash = {});

  // The payload hash of the current user for the revision; empty means the full payload
  // (an administrator, a revision whose payload is not shared, or a user who sees every
  // data folder of it). Otherwise the hash of the GUIDs of the shared data folders the user
  // sees (all pages of them, joined with "," in the order read); the reduced payload is
  // built in the store when its zip is missing. Raises when the shared data folders cannot be
  // read or counted (never an empty hash for them: that would serve the full payload) and when
  // the reduced payload cannot be built and stored whole; as EServerFailure 503 where the
  // database was unavailable or the file storage could not be reached (the caller may try
  // again).
  static std::string GetItemRevisionPayloadHash(TActionRequest& ARequest, const ZEN_ItemRevision& AItemRevision);
  // Builds the reduced payload of the revision for the hash: the full payload zip without
  // the folders that are no visible data folder (DataFolders: ZEN_DataFolder records, their
  // Location "/"-separated), stored under the payload hash. Raises with the store's message
  // on failure (logged; EServerFailure, 503 where the store could not be reached); the local
  // work folder goes in every case.
  static void SplitPayload(TActionRequest& ARequest, const ZEN_ItemRevision& AItemRevision,
                           const ZEN_ObjectList& DataFolders, const std::string& PayloadHash);

 protected:
  // Clears the result and forgets the revision and transition of the last attempt.
  void ResetIteration();
  // ResetIteration, the data records and the pre-upload area's name.
  void ResetAll();
  void SetErrorMessage(const std::string& AMsg);
  // SetErrorMessage, keeping the kind of the store's failure that AMsg tells of (a deadlock
  // lets the release try again).
  void SetErrorMessage(const std::string& AMsg, const TStoreFailure& AFailure);
  // The failure E of a step: SetErrorMessage of AWhat and the client's text of E (with
  // AFailure), and whether the request may be sent again (FailedToBeSentAgain).
  void SetStepFailure(std::string_view AWhat, const std::exception& E, const TStoreFailure& AFailure = {});

  // The release right ("ZEN_ItemRevisionRelease", update).
  bool ValidatePermissions();
  // Reads the revision (with its parameters) and its state, checks the operation, the
  // access list and that the revision is in its lifecycle's initial state, reads the
  // transition out of it and validates the client's new values.
  bool ValidateItemRevision();
  // The records of a payload tree and its images sorted into the image folder (the walk of
  // TPayloadSource); false with the reason in the result, and then nothing of the release is
  // stored. PayloadEntries() then tells what the payload zip takes: the data files.
  bool PreparePayload(TPayloadSource& ASource);
  // PreparePayload of the payload folder.
  bool PrepareData(const std::string& ADataPath);
  // PreparePayload of the payload tree in the archive: its entries under "Files/", or all of
  // them for a ready payload zip (IsPayloadFile). Only the image tree is unpacked, each data
  // file read once for its digest.
  bool PrepareArchive(TZipArchiveReader& AArchive);
  const std::vector<TZipArchiveEntry>& PayloadEntries() const { return FPayloadEntries; }
  // The local paths of this release: the description's (ImagesWorkFolder,
  // ImageFolderFullPath, DataZipFullPath), or for a ready payload zip those of a work folder
  // of the release's own.
  void UseLocalPaths(const std::string& AImagesWorkFolder, const std::string& AImageFolder,
                     const std::string& APayloadZip);
  const std::string& ImageFolder() const { return FImageFolder; }
  const std::string& PayloadZip() const { return FPayloadZip; }
  // The client's name of the payload at APath, for the answers: the script's DataFolder
  // ("P", "ready.zip"), else the path's last step ("Files").
  std::string PayloadName(const std::string& APath) const;
  // Clears the release location of the revision.
  bool ClearFileStorage(bool AIgnoreError);
  // In one transaction: locks the revision row and checks its state again, runs
  // AMoveFiles (the store's moves), then writes the metadata.
  bool CommitMetadata(const std::function<bool()>& AMoveFiles);

  ZEN_EditResult FResult;
  // The status (FailureStatus) of the exception that failed the last attempt; 0: none.
  int32_t FFailureStatus = 0;
  ZEN_ObjectList FFiles{true};
  ZEN_ObjectList FFolders{true};
  std::unique_ptr<ZEN_ItemRevision> FItemRevision;
  std::unique_ptr<ZEN_LifeCycleStateTransition> FStateTransition;
  std::string FPreUploadFolder;
  TReleaseInfo* FReleaseInfo = nullptr;
  TActionRequest* FRequest = nullptr;

 private:
  // The walk below a data folder.
  bool ScanPayload(TPayloadSource& ASource, const ZEN_DataFolder* AParent, const TPayloadSource::TNode& ANode);
  // The new data folder ANode of the tree under AParent (null at the top), in FFolders.
  const ZEN_DataFolder* AddFolder(const ZEN_DataFolder* AParent, const std::string& AName);
  void PrepareLinks();
  // "Failed to receive release data." (or the volume's sentence) for an archive that did
  // not read; false.
  bool ArchiveUnreadable(const std::exception& E);
  bool CopyImages(const std::string& ASourceRelative, const std::string& ADestinationKey);
  // The revision to write: the client's first revision on the stored one's fixed fields,
  // or the stored revision.
  ZEN_ItemRevision* RevisionToWrite(std::unique_ptr<ZEN_ItemRevision>& AOwned);
  bool LockAndRecheckRevision();
  bool WriteMetadata(ZEN_ItemRevision& ARevision, ZEN_LifeCycleStateChange& AStateChange);

  std::vector<TZipArchiveEntry> FPayloadEntries;
  std::string FImagesWorkFolder;
  std::string FImageFolder;
  std::string FPayloadZip;
};

class TItemRevisionReleaserTwoPhase : public TItemRevisionReleaserAbstract {
 public:
  TItemRevisionReleaserTwoPhase() = default;
  // The record of a release in progress that its transaction kept (a script's group) goes
  // here, once that transaction has ended.
  ~TItemRevisionReleaserTwoPhase() override;
  // Prepare, then Execute when Prepare succeeded.
  void Release(TReleaseInfo* AReleaseInfo, TActionRequest* ARequest) override;
  void Prepare(TReleaseInfo* AReleaseInfo, TActionRequest* ARequest);
  // Raises "Execute method should be run only after preupload step!" without a Prepare.
  void Execute();

  bool HasFiles() const { return FHasFiles; }

 protected:
  void GeneratePreUploadFolder();
  bool UploadToFileStorage(const std::string& ADataFolder, const std::string& ADataZipPath);
  bool UploadImages(const std::string& AImageFolder);
  bool MoveFilesToRelease();

 private:
  void PrepareSteps();
  void ExecuteSteps();
  // Writes the store's record of this release in progress (see data/ReleasesInProgress.h),
  // committed before anything is copied into the pre-upload area; false, with the
  // database's failure text in the result, when it could not.
  bool RecordInProgress();
  // Removes PreUploads/R and Images/PreUploads/R from the store, then the record of the
  // release in progress (unless a transaction is open around the release: then when the
  // releaser goes); failures are logged.
  void RemovePreUploadArea();
  // Removes the record of the release in progress when it is kept and no transaction is open.
  void ForgetRecord();
  // A ready payload zip (IsPayloadFile), checked and opened, its work in a folder of the
  // release's own; false with the reason in the result.
  bool OpenReadyPayload();

  // Writes the payload zip of an archive's tree: its data files as they came and the sorted
  // images, in the order of a zipped folder.
  void WritePayloadZip();
  // The payload zip as it was sent to the store: each place it is stored is checked
  // against it before the release goes on; its directory (AWhole) where it was uploaded, its
  // size (and digest, where the store tells it) where it was moved to.
  bool CheckStoredPayload(const std::string& ARepositoryPath, std::string_view AFailure, bool AWhole);

  bool FHasFiles = false;
  TFileStorage_Abstract::TSentFile FSentPayload;
  bool FHasImages = false;   // an image tree was pre-uploaded
  bool FFilesMoved = false;  // an attempt of this release moved the pre-uploaded files
  bool FRecorded = false;    // the store holds the record of this release in progress
  bool FInOpenTransaction = false;  // Execute runs inside a transaction open before it
  std::string FMovedLocation;       // the release location the payload was moved to
  // A ready payload zip: its reader and the work folder of its images and payload zip, for
  // the preparation only.
  std::unique_ptr<TZipArchiveReader> FReadyPayload;
  std::string FReadyWorkFolder;
};

// A new two-phase releaser; the arguments are not used.
std::unique_ptr<TItemRevisionReleaserAbstract> CreateItemReleaser(THttpRequest* ARequest, THttpResponse* AResponse);

}  // namespace quarn
