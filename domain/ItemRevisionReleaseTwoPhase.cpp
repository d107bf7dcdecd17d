#include "domain/ItemRevisionReleaseTwoPhase.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemDigest.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "base/VolumeFull.h"
#include "data/API_Objects.h"
#include "domain/API_RequestHandlers.h"
#include "data/API_ObjectAdapters.h"
#include "data/DatabaseFailureLog.h"
#include "data/ReleasesInProgress.h"
#include "data/RetryPolicy.h"
#include "data/SystemDatabase.h"
#include "data/zen_DataSource.h"
#include "domain/Components.h"
#include "domain/ConnectionManager.h"
#include "domain/CryptUtils.h"
#include "domain/FileServer.h"
#include "domain/ImageStorageServer.h"
#include "domain/WebMethodCommon.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_FileStorage.h"
#include "domain/zen_Requests.h"
#include "server/ClientErrorStatus.h"

namespace quarn {

std::string StorageHRID(std::string_view AHRID) {
  std::string result = EncodeStoredName(AHRID, true);
  if (result == ".") return "%2E";
  if (result == "..") return "%2E%2E";
  return result;
}

std::string PayloadHashOf(std::string_view AText) { return MD5HexLower(AText); }

namespace {

// APrefix/ItemRevisions/APayLoadHash/AName, each "/" added only where missing.
std::string RevisionRootPath(const std::string& APrefix, const std::string& APayLoadHash, const std::string& AName) {
  std::string path = APrefix.empty() ? std::string() : AddURLSlash(APrefix);
  path += "ItemRevisions/";
  if (!APayLoadHash.empty()) path += AddURLSlash(APayLoadHash);
  return path + AName;
}

std::string RevisionGUIDName(const ZEN_ItemRevision& AItemRevision) {
  if (AItemRevision.GUID.empty()) RaiseError("Empty item GUID are not allowed when generating revision path!");
  return AItemRevision.GUID;
}

std::string RevisionHRIDName(const ZEN_ItemRevision& AItemRevision, bool AsURL) {
  if (AItemRevision.HRID.empty()) RaiseError("Empty item HRID are not allowed when generating revision path!");
  // The storage form holds no character EncodeHRID's first step would change, so this only
  // adds the URL step.
  return EncodeHRID(StorageHRID(AItemRevision.HRID), AsURL);
}

}  // namespace

std::string TItemRevisionReleaserAbstract::GetItemRevisionRootPath(const ZEN_ItemRevision& AItemRevision, bool AsURL,
                                                                   const std::string& APrefix,
                                                                   const std::string& APayLoadHash) {
  return RevisionRootPath(APrefix, APayLoadHash, RevisionHRIDName(AItemRevision, AsURL));
}

std::string TItemRevisionReleaserAbstract::GetItemRevisionRootPathGUID(const ZEN_ItemRevision& AItemRevision,
                                                                       const std::string& APrefix,
                                                                       const std::string& APayLoadHash) {
  return RevisionRootPath(APrefix, APayLoadHash, RevisionGUIDName(AItemRevision));
}

std::string TItemRevisionReleaserAbstract::GetItemRevisionZipPath(const ZEN_ItemRevision& AItemRevision, bool AsURL,
                                                                  const std::string& APrefix,
                                                                  const std::string& APayLoadHash) {
  return AddURLSlash(GetItemRevisionRootPath(AItemRevision, AsURL, APrefix, APayLoadHash)) +
         RevisionHRIDName(AItemRevision, AsURL) + ".zip";
}

std::string TItemRevisionReleaserAbstract::GetItemRevisionZipPathGUID(const ZEN_ItemRevision& AItemRevision,
                                                                      const std::string& APrefix,
                                                                      const std::string& APayLoadHash) {
  if (AItemRevision.GUID.empty()) RaiseError("ItemRevision could not be empty!");
  return GetItemRevisionRootPathGUID(AItemRevision, APrefix, APayLoadHash) + "/" + AItemRevision.GUID + ".zip";
}

namespace {

constexpr int32_t cSharedFolderPage = 500;

// The order of a payload zip's entries: that of a zipped folder, each folder's entries by
// name and a folder's files where its name falls (so "A/x" comes before "A-b/y").
bool PayloadOrder(const TZipArchiveEntry& A, const TZipArchiveEntry& B) {
  const std::string& a = A.Name;
  const std::string& b = B.Name;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // A name that ends here comes before every longer one.
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Whether a file of the payload (its relative, "/"-separated path) lies in visible data
// folders only: every folder on its way is the Location of one of them (case ignored). Files
// at the top stay; the top-level image tree is no data folder and goes.
bool InVisibleFolders(const std::string& APath, const std::vector<std::string>& AVisible) {
  for (size_t slash = APath.find('/'); slash != std::string::npos; slash = APath.find('/', slash + 1)) {
    const std::string folder = APath.substr(0, slash);
    if (std::none_of(AVisible.begin(), AVisible.end(),
                     [&](const std::string& ALocation) { return SameText(ALocation, folder); }))
      return false;
  }
  return true;
}

// The answer to a payload hash whose shared data folders could not be read: 503 where the
// database was unavailable, else 500.
[[noreturn]] void RaisePayloadReadFailure(const ZEN_ItemRevision& AItemRevision, const ZEN_Result& ARead) {
  throw EServerFailure("Failed to read the shared data folders of item revision " + AItemRevision.HRID + "." +
                           (ARead.Message.empty() ? std::string() : " " + ARead.Message),
                       ARead.Failure.TryAgainLater() ? 503 : 500);
}

// A failure the file storage answered: 503 where it could not be reached (the request may be
// sent again once it is back), else 500.
[[noreturn]] void RaiseStoreFailure(const std::string& AMessage) {
  throw EServerFailure(AMessage, TellsFileStorageUnreachable(AMessage) ? 503 : 500);
}

}  // namespace

std::string TItemRevisionReleaserAbstract::GetItemRevisionPayloadHash(TActionRequest& ARequest,
                                                                      const ZEN_ItemRevision& AItemRevision) {
  if (!AItemRevision.IsPayloadShared || ARequest.AdministersEveryOrganisation()) return {};
  const TSqlCondition filter = TSqlCondition::Equal("OwnerGUID", AItemRevision.GUID);
  // Every page of the folders shared with the user, in the order read.
  ZEN_ObjectList visible(true);
  std::string cursor;
  for (;;) {
    ZEN_ObjectList page(false);
    ZEN_GetResult read;
    GetImplementation(ZEN_SharedDataFolder::Descriptor(), ARequest, cursor, filter, page, read, cSharedFolderPage);
    // A hash made of what could not be read would hand out the full payload, or a part of
    // it the caller may not see: the failure is the answer.
    if (!read.Success) RaisePayloadReadFailure(AItemRevision, read);
    for (ZEN_Object* folder : page) visible.Add(folder);
    if (!read.MoreDataAvailable || page.Count() == 0 || read.OutputCursor == cursor) break;
    cursor = read.OutputCursor;
  }
  ZEN_GetResult counted;
  const int32_t all = ARequest.Connection().GetObjectsCount(filter, ZEN_DataFolder::Descriptor(), counted);
  if (!counted.Success) RaisePayloadReadFailure(AItemRevision, counted);
  if (all == visible.Count()) return {};
  std::string guids;
  for (const ZEN_Object* folder : visible) guids += (guids.empty() ? "" : ",") + folder->GUID;
  const std::string hash = PayloadHashOf(guids);
  // A local store keeps files, not folders: the reduced payload is there when its zip is.
  int64_t size = 0;
  std::string failure;
  switch (ARequest.FileStorage().StoredFileState(GetItemRevisionZipPath(AItemRevision, false, "", hash), size,
                                                 failure)) {
    case TFileStorage_Abstract::TStoredFileState::Present: break;
    case TFileStorage_Abstract::TStoredFileState::Missing: SplitPayload(ARequest, AItemRevision, visible, hash); break;
    case TFileStorage_Abstract::TStoredFileState::Unknown: RaiseError(failure);
    case TFileStorage_Abstract::TStoredFileState::Unreachable: throw EServerFailure(failure, 503);
  }
  return hash;
}

void TItemRevisionReleaserAbstract::SplitPayload(TActionRequest& ARequest, const ZEN_ItemRevision& AItemRevision,
                                                 const ZEN_ObjectList& DataFolders, const std::string& PayloadHash) {
  namespace fs = std::filesystem;
  // The local work folder goes whatever happens.
  struct TWorkFolder {
    std::string Path = CreateFileCacheWorkFolder();
    ~TWorkFolder() {
      std::error_code ec;
      fs::remove_all(Path, ec);
    }
  } work;
  try {
    TFileStorage_Abstract& store = ARequest.FileStorage();
    const std::string input = work.Path + "/__InputData.zip";
    ZEN_Result result;
    store.DownloadFile(GetItemRevisionZipPath(AItemRevision, false), input, result);
    if (!result.Success) RaiseStoreFailure(result.Message);
    // The full payload's directory is read once; the files of the visible folders are copied
    // into the reduced payload as they are stored there, nothing unpacked or packed again.
    TZipArchiveReader full(input);
    std::vector<std::string> visible;
    for (const ZEN_Object* object : DataFolders)
      if (const auto* folder = dynamic_cast<const ZEN_DataFolder*>(object))
        visible.push_back(ConvertSlashes(folder->Location, "\\", "/"));
    // The last entry of a path is the one kept, as unpacking the archive would leave it.
    std::map<std::string, size_t> kept;
    for (size_t i = 0; i < full.Entries().size(); ++i) {
      const TZipArchiveReader::TEntry& entry = full.Entries()[i];
      if (!entry.Folder && InVisibleFolders(entry.Path, visible)) kept[entry.Path] = i;
    }
    std::vector<TZipArchiveEntry> entries;
    for (const auto& [path, index] : kept) entries.push_back({path, &full, index, {}});
    std::stable_sort(entries.begin(), entries.end(), PayloadOrder);
    const std::string reduced = work.Path + "/__Payload.zip";
    WriteZipArchive(reduced, entries);
    // The reduced payload is stored whole, or not answered at all: it is checked once, where
    // it is stored.
    const TFileStorage_Abstract::TSentFile sent = TFileStorage_Abstract::SentFileOf(reduced, true, true);
    const std::string key = GetItemRevisionZipPath(AItemRevision, false, "", PayloadHash);
    store.StoreFile(key, reduced, sent, result);
    if (!result.Success) {
      // What did not arrive whole is not left to be served as the reduced payload.
      ZEN_Result removed;
      store.ClearFolder(GetItemRevisionRootPath(AItemRevision, false, PayloadHash), removed);
      RaiseStoreFailure(result.Message);
    }
  } catch (const std::exception& E) {
    Logger().Error(E, "TItemRevisionReleaserAbstract.SplitPayload");
    throw;
  }
}


// ---------------------------------------------------------------------------------------
// TReleaseInfo.

QUARN_DEFINE_CLASS(TReleaseInfo, TSerializable)

void TReleaseInfo::Reset() {
  UpdateItemRevision.Clear();
  ItemRevisionLinks.Clear();
  ItemRevisionGUID.clear();
  SessionHandle.clear();
  DataFolder.clear();
  DataFolderFullPath.clear();
  DataZipFullPath.clear();
  ImagesWorkFolder.clear();
  DataArchive.reset();
}

std::string TReleaseInfo::ImageFolderFullPath() const { return AddBackSlash(DataFolderFullPath) + "Images"; }

void TReleaseInfo::Serialize(TSerializer&) {}

void TReleaseInfo::DeSerialize(TSerializer& serializer) {
  serializer.ReadString("ItemRevisionGUID", ItemRevisionGUID);
  serializer.ReadString("SessionHandle", SessionHandle);
  serializer.ReadString("DataFolder", DataFolder);
  serializer.ReadString("ReleaseNote", ReleaseNote);
  serializer.ReadEncodedArray("UpdateItemRevision", &UpdateItemRevision);
  serializer.ReadEncodedArray("ItemRevisionLinks", &ItemRevisionLinks);
}

// ---------------------------------------------------------------------------------------
// TItemRevisionReleaserAbstract: the steps.

namespace {

namespace fs = std::filesystem;

constexpr int cPreUploadNameLength = 18;

bool IsLocalFolder(const std::string& APath) {
  std::error_code ec;
  return !APath.empty() && fs::is_directory(fs::symlink_status(APath, ec));
}

bool FileExistsLocally(const std::string& APath) {
  std::error_code ec;
  return !APath.empty() && fs::is_regular_file(fs::symlink_status(APath, ec));
}

// "PreUploads/R/" without its trailing slash.
std::string WithoutTrailingSlash(std::string APath) {
  while (!APath.empty() && APath.back() == '/') APath.pop_back();
  return APath;
}

// The pre-upload key of a release's payload zip: named by the GUID of the revision released.
std::string PreUploadZipKey(const std::string& AGUID, const std::string& APreUploadFolder) {
  ZEN_ItemRevision revision;
  revision.GUID = AGUID;
  return TItemRevisionReleaserAbstract::GetItemRevisionZipPathGUID(revision, APreUploadFolder);
}

}  // namespace

TItemRevisionReleaserAbstract::TItemRevisionReleaserAbstract() = default;

TItemRevisionReleaserAbstract::~TItemRevisionReleaserAbstract() { ResetAll(); }

void TItemRevisionReleaserAbstract::ResetIteration() {
  FResult.Clear();
  FFailureStatus = 0;
  FItemRevision.reset();
  FStateTransition.reset();
}

void TItemRevisionReleaserAbstract::ResetAll() {
  ResetIteration();
  FFiles.Clear();
  FFolders.Clear();
  FPreUploadFolder.clear();
  FPayloadEntries.clear();
}

void TItemRevisionReleaserAbstract::SetErrorMessage(const std::string& AMsg) { SetErrorMessage(AMsg, {}); }

void TItemRevisionReleaserAbstract::SetErrorMessage(const std::string& AMsg, const TStoreFailure& AFailure) {
  // Every failure names what failed: a step that reports no text of its own still says
  // that the release failed.
  FResult.SetError(Trim(AMsg).empty() ? std::string(cReleaseFailedMessage) : AMsg, AFailure);
}

namespace {

// The text a client is given for a failure of a release step: the full volume, an engine's
// neutral text, or the exception's own message.
std::string ReleaseFailureText(std::string_view AWhat, const std::exception& E) {
  const std::string reason = ClientFailureMessage(E);
  return std::string(AWhat) + (reason.empty() ? std::string() : "\n" + reason);
}

}  // namespace

void TItemRevisionReleaserAbstract::SetStepFailure(std::string_view AWhat, const std::exception& E,
                                                   const TStoreFailure& AFailure) {
  SetErrorMessage(ReleaseFailureText(AWhat, E), AFailure);
  FFailureStatus = FailureStatus(E);
}

bool TItemRevisionReleaserAbstract::FailedToBeSentAgain() const {
  if (FResult.Success) return false;
  return FFailureStatus == 503 || FResult.Failure.TryAgainLater() ||
         TellsFileStorageUnreachable(FResult.Message);
}

bool TItemRevisionReleaserAbstract::ValidatePermissions() {
  FRequest->AccessControl().ValidateOperation("ZEN_ItemRevisionRelease", "",
                                              TAccessControl_ModeSet{eAccessControlMode_Update}, FResult);
  return FResult.Success;
}

bool TItemRevisionReleaserAbstract::ValidateItemRevision() {
  TActionRequest& request = *FRequest;
  const std::string parameters = ZEN_ItemRevisionParameter::Descriptor()->PluralObjectName();
  if (!request.Options().ShouldIncludeChildObject(parameters)) request.Options().AddOption("Include" + parameters, "true");
  ZEN_Result step;
  std::unique_ptr<ZEN_Object> stored = GetSingleObject(
      request, ZEN_ItemRevision::Descriptor(), TSqlCondition::Equal("GUID", FReleaseInfo->ItemRevisionGUID), step);
  FItemRevision.reset(dynamic_cast<ZEN_ItemRevision*>(stored.release()));
  if (!FItemRevision) {
    SetErrorMessage(step.Message, step.Failure);
    return false;
  }
  ZEN_ObjectRequestHandler handler(request, eAction_Release);
  if (!handler.OperationIsAllowed(FItemRevision.get(), step) ||
      !ValidateACL(request, ZEN_ItemRevision::Descriptor(), FItemRevision.get(),
                   TAccessControl_ModeSet{eAccessControlMode_Update}, step, false)) {
    SetErrorMessage(step.Message, step.Failure);
    return false;
  }
  std::unique_ptr<ZEN_Object> state = GetSingleObject(
      request, ZEN_LifeCycleState::Descriptor(), TSqlCondition::Equal("GUID", FItemRevision->LifeCycleStateGUID),
      step);
  auto* lifeCycleState = dynamic_cast<ZEN_LifeCycleState*>(state.get());
  if (!lifeCycleState) {
    SetErrorMessage(step.Message, step.Failure);
    return false;
  }
  if (!lifeCycleState->IsInitialState) {
    SetErrorMessage("Item revision " + FItemRevision->HRID + " has already been released.");
    return false;
  }
  std::unique_ptr<ZEN_Object> transition =
      GetSingleObject(request, ZEN_LifeCycleStateTransition::Descriptor(),
                      TSqlCondition::Equal("LifeCycleStateBeforeGUID", lifeCycleState->GUID), step);
  FStateTransition.reset(dynamic_cast<ZEN_LifeCycleStateTransition*>(transition.release()));
  if (!FStateTransition) {
    SetErrorMessage(step.Message, step.Failure);
    return false;
  }
  if (FReleaseInfo->UpdateItemRevision.Count() > 0 &&
      !::quarn::ValidateItemRevision(request.Connection(), *FReleaseInfo->UpdateItemRevision.GetItems(0), step,
                                     false)) {
    SetErrorMessage(step.Message, step.Failure);
    return false;
  }
  return true;
}

bool TItemRevisionReleaserAbstract::CopyImages(const std::string& ASourceRelative, const std::string& ADestinationKey) {
  const std::string source = JoinPaths(FImagesWorkFolder, ASourceRelative, "/");
  if (!IsLocalFolder(source)) return true;
  const std::string destination = JoinPaths(FImageFolder, ADestinationKey, "/");
  if (ForceDirectories(destination) && CopyFolder(source, destination)) return true;
  SetErrorMessage("Failed to copy image files.");
  return false;
}

void TItemRevisionReleaserAbstract::PrepareLinks() {
  const std::string quarnGUID = FReleaseInfo->ItemRevisionLinks.Count() > 0 ? GetQuarnGUID() : std::string();
  for (ZEN_ItemRevisionLink* link : FReleaseInfo->ItemRevisionLinks) {
    link->ParentItemRevisionGUID = FReleaseInfo->ItemRevisionGUID;
    link->ParentQuarnGUID = quarnGUID;
  }
}

void TItemRevisionReleaserAbstract::UseLocalPaths(const std::string& AImagesWorkFolder, const std::string& AImageFolder,
                                                  const std::string& APayloadZip) {
  FImagesWorkFolder = AImagesWorkFolder;
  FImageFolder = AImageFolder;
  FPayloadZip = APayloadZip;
}

// ---------------------------------------------------------------------------------------
// The payload tree: an unpacked folder, the received archive or a ready payload zip.

namespace {

bool IsImageTreeName(const std::string& AName) { return SameText(AName, "Images"); }

// The payload folder, listed whole at once; links are listed, never followed.
class TFolderPayload : public TPayloadSource {
 public:
  TFolderPayload(const std::string& APath, const std::string& AWhere) : TPayloadSource(AWhere), FPath(APath) {
    if (!IsLocalFolder(APath)) return;
    for (const TFolderEntry& entry : Listing(APath)) {
      if (entry.IsLink) {
        FLinks.push_back(entry.Name);
      } else if (entry.IsFolder && IsImageTreeName(entry.Name)) {
        FImageTrees.push_back(entry.Name);
        // Not walked as data, but a link in it refuses the payload as one anywhere else does.
        TNode images;
        Fill(images, APath + "/" + entry.Name, entry.Name + "/");
      } else {
        FRoot.Children[entry.Name] = Listed(APath + "/" + entry.Name, entry.Name, entry.IsFolder);
      }
    }
  }
  bool TakeImages(const std::string& AImagesWorkFolder, std::string& AError) override {
    // Trees whose names differ in case only: the first by name goes, a later one finds the
    // place taken unless the first holds nothing.
    for (const std::string& name : FImageTrees) {
      std::error_code ec;
      fs::rename(FPath + "/" + name, AImagesWorkFolder, ec);
      if (ec) {
        AError = "Failed to move image files.";
        return false;
      }
    }
    return true;
  }
  std::string Digest(const std::string& ALocation, const TNode&) override { return CalcFileMD5(FPath + "/" + ALocation); }
  TZipArchiveEntry Packed(const std::string& ALocation, const TNode&) override {
    return {ALocation, nullptr, 0, FPath + "/" + ALocation};
  }

 private:
  static std::vector<TFolderEntry> Listing(const std::string& APath) { return ListFolder(APath, true, true, true, true); }
  // The folder's children into ANode; links by their paths (APrefix: the folder's own).
  void Fill(TNode& ANode, const std::string& APath, const std::string& APrefix) {
    for (const TFolderEntry& entry : Listing(APath)) {
      if (entry.IsLink)
        FLinks.push_back(APrefix + entry.Name);
      else
        ANode.Children[entry.Name] = Listed(APath + "/" + entry.Name, APrefix + entry.Name, entry.IsFolder);
    }
  }
  std::unique_ptr<TNode> Listed(const std::string& APath, const std::string& ALocation, bool AFolder) {
    auto node = std::make_unique<TNode>();
    node->Folder = AFolder;
    if (AFolder) Fill(*node, APath, ALocation + "/");
    return node;
  }
  std::string FPath;
  std::vector<std::string> FImageTrees;  // by name
};

// The entries under ATop, as unpacking the archive would make the folder; all of them when
// ATop is empty.
class TArchivePayload : public TPayloadSource {
 public:
  TArchivePayload(TZipArchiveReader& AArchive, const std::string& ATop, const std::string& AWhere)
      : TPayloadSource(AWhere), FArchive(AArchive), FTop(ATop.empty() ? 0 : 1) {
    const std::vector<TZipArchiveReader::TEntry>& entries = AArchive.Entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      const TZipArchiveReader::TEntry& entry = entries[i];
      const std::vector<std::string> path = Steps(entry.Path);
      // The description, and whatever lies beside the tree.
      if (FTop && path.front() != ATop) continue;
      if (path.size() == FTop) continue;  // the top's own folder
      if (entry.Link) {
        FLinks.push_back(entry.Path.substr(FTop ? ATop.size() + 1 : 0));
        continue;
      }
      if (IsImageTreeName(path[FTop]) && (path.size() > FTop + 1 || entry.Folder)) {
        FImageTrees[path[FTop]].push_back(i);
        continue;
      }
      TNode* node = &FRoot;
      for (size_t k = FTop; k < path.size(); ++k) {
        std::unique_ptr<TNode>& child = node->Children[path[k]];
        if (!child) child = std::make_unique<TNode>();
        node = child.get();
      }
      if (!entry.Folder) {
        node->Folder = false;
        node->Entry = i;
      }
    }
  }
  bool TakeImages(const std::string& AImagesWorkFolder, std::string& AError) override {
    const std::vector<TZipArchiveReader::TEntry>& entries = FArchive.Entries();
    // An entry inside its image tree, not the tree's own folder.
    const auto holdsSomething = [&](size_t AIndex) {
      return static_cast<size_t>(std::count(entries[AIndex].Path.begin(), entries[AIndex].Path.end(), '/')) >= FTop + 1;
    };
    // As the folder's trees: the first by name goes, a later one finds the place taken unless
    // the first holds nothing.
    const std::vector<size_t>* images = nullptr;
    for (const auto& [name, tree] : FImageTrees) {
      if (images && std::any_of(images->begin(), images->end(), holdsSomething)) {
        AError = "Failed to move image files.";
        return false;
      }
      images = &tree;
    }
    if (!images) return true;
    if (!ForceDirectories(AImagesWorkFolder)) {
      AError = "Failed to move image files.";
      return false;
    }
    // Only the image tree is unpacked: the store keeps the images as files.
    for (size_t i : *images) {
      if (!holdsSomething(i)) continue;
      const std::string& path = entries[i].Path;
      size_t start = 0;
      for (size_t step = 0; step <= FTop; ++step) start = path.find('/', start) + 1;
      FArchive.ExtractEntry(i, AImagesWorkFolder, path.substr(start));
    }
    return true;
  }
  std::string Digest(const std::string&, const TNode& AFile) override {
    // The file's one reading: its digest, and the check of its bytes (their checksum, their
    // size and the archive's bounds) before they are stored as they came.
    TMD5Context md5;
    FArchive.ReadEntry(AFile.Entry, [&](const char* AData, size_t ACount) { md5.Update(AData, ACount); });
    return BytesToHex(md5.Final(), true);
  }
  TZipArchiveEntry Packed(const std::string& ALocation, const TNode& AFile) override {
    return {ALocation, &FArchive, AFile.Entry, {}};
  }

 private:
  static std::vector<std::string> Steps(const std::string& APath) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      const size_t slash = APath.find('/', start);
      parts.push_back(APath.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) return parts;
      start = slash + 1;
    }
  }
  TZipArchiveReader& FArchive;
  size_t FTop;  // the steps of the top's own path: 1 under "Files/", 0 for a whole archive
  std::map<std::string, std::vector<size_t>> FImageTrees;  // by the name of each, as sent
};

// Whether a folder of the tree holds a file at any depth.
bool HoldsFile(const TPayloadSource::TNode& ANode) {
  return std::any_of(ANode.Children.begin(), ANode.Children.end(),
                     [](const auto& AChild) { return !AChild.second->Folder || HoldsFile(*AChild.second); });
}

// "a.txt, b.txt", at most a few names and how many more.
std::string NameList(const std::vector<std::string>& ANames) {
  constexpr size_t cShown = 5;
  std::string text;
  for (size_t i = 0; i < ANames.size() && i < cShown; ++i) text += (i ? ", " : "") + ANames[i];
  if (ANames.size() > cShown) text += Format(" and %d more", static_cast<long long>(ANames.size() - cShown));
  return text;
}

}  // namespace

std::unique_ptr<TPayloadSource> FolderPayload(const std::string& APath, const std::string& AWhere) {
  return std::make_unique<TFolderPayload>(APath, AWhere);
}

std::unique_ptr<TPayloadSource> ArchivePayload(TZipArchiveReader& AArchive, const std::string& ATop,
                                               const std::string& AWhere) {
  return std::make_unique<TArchivePayload>(AArchive, ATop, AWhere);
}

bool TItemRevisionReleaserAbstract::ArchiveUnreadable(const std::exception& E) {
  Logger().Error(E, "Unzip of release files");
  const std::string volume = VolumeFailureTextOf(E);
  SetErrorMessage(volume.empty() ? std::string("Failed to receive release data.") : volume);
  return false;
}

const ZEN_DataFolder* TItemRevisionReleaserAbstract::AddFolder(const ZEN_DataFolder* AParent,
                                                              const std::string& AName) {
  auto folder = std::make_unique<ZEN_DataFolder>();
  InitializeNewObject(*FRequest, *folder, true);
  folder->HRID = AName;
  folder->Location = AParent ? AParent->Location + "/" + AName : AName;
  if (AParent) folder->ParentDataFolderGUID = AParent->GUID;
  folder->OwnerGUID = FReleaseInfo->ItemRevisionGUID;
  const ZEN_DataFolder* added = folder.get();
  FFolders.Add(folder.release());
  return added;
}

bool TItemRevisionReleaserAbstract::PreparePayload(TPayloadSource& ASource) {
  PrepareLinks();
  FPayloadEntries.clear();
  // A link names something outside what was sent: nothing of such a payload is stored.
  if (!ASource.Links().empty()) {
    SetErrorMessage("The payload holds the link " + NameList(ASource.Links()) +
                    ": a payload holds folders and files only.");
    return false;
  }
  // Files directly under the top are no part of the payload. Beside data files they are left
  // out; a payload without a data file is refused: it would be answered OK with nothing
  // stored to download.
  std::vector<std::string> outside;
  bool dataFiles = false;
  for (const auto& [name, node] : ASource.Root().Children) {
    if (!node->Folder)
      outside.push_back(name);
    else
      dataFiles = dataFiles || HoldsFile(*node);
  }
  if (!dataFiles) {
    SetErrorMessage("The payload holds no data file: " +
                    (outside.empty() ? std::string()
                                     : "the files directly " + ASource.Where() + " (" + NameList(outside) +
                                           ") are no part of it; ") +
                    "a data file lies in a folder " + ASource.Where() + ".");
    return false;
  }
  if (!outside.empty())
    Logger().Warn("The release of %s leaves out the files directly %s, which are no part of its payload: %s",
                  {FReleaseInfo->ItemRevisionGUID, ASource.Where(), NameList(outside)});
  // The image tree leaves the payload before any data folder is looked into, so its files are
  // never data files and every data file finds its images.
  try {
    std::string error;
    if (!ASource.TakeImages(FImagesWorkFolder, error)) {
      SetErrorMessage(error);
      return false;
    }
  } catch (const std::exception& E) {
    return ArchiveUnreadable(E);
  }
  for (const auto& [name, node] : ASource.Root().Children)
    if (node->Folder && !ScanPayload(ASource, AddFolder(nullptr, name), *node)) return false;
  return CopyImages("ItemRevision",
                    TImageStorageServer::GetKeyPrefixForItemRevision(FReleaseInfo->ItemRevisionGUID));
}

bool TItemRevisionReleaserAbstract::ScanPayload(TPayloadSource& ASource, const ZEN_DataFolder* AParent,
                                                const TPayloadSource::TNode& ANode) {
  for (const auto& [name, node] : ANode.Children) {
    if (node->Folder) {
      if (!ScanPayload(ASource, AddFolder(AParent, name), *node)) return false;
      continue;
    }
    const std::string location = AParent->Location + "/" + name;
    auto file = std::make_unique<ZEN_DataFile>();
    InitializeNewObject(*FRequest, *file, true);
    file->HRID = name;
    file->Location = location;
    file->DataFolderGUID = AParent->GUID;
    file->OwnerGUID = FReleaseInfo->ItemRevisionGUID;
    // A data file is released with its digest or not at all.
    try {
      file->Hash = ASource.Digest(location, *node);
    } catch (const std::exception& E) {
      Logger().Error(E, "Digest of the data file " + location + " of a release");
      const std::string volume = VolumeFailureTextOf(E);
      SetErrorMessage(volume.empty() ? "Failed to receive release data.\nThe data file " + location + " cannot be read."
                                     : volume);
      return false;
    }
    FPayloadEntries.push_back(ASource.Packed(location, *node));
    const std::string key = TImageStorageServer::GetKeyPrefixForDataFile(file->GUID);
    FFiles.Add(file.release());
    if (!CopyImages(location, key)) return false;
  }
  return true;
}

std::string TItemRevisionReleaserAbstract::PayloadName(const std::string& APath) const {
  return FReleaseInfo->DataFolder.empty() ? fs::path(APath).filename().string() : FReleaseInfo->DataFolder;
}

bool TItemRevisionReleaserAbstract::PrepareData(const std::string& ADataPath) {
  const std::unique_ptr<TPayloadSource> source = FolderPayload(ADataPath, "under " + PayloadName(ADataPath) + "/");
  return PreparePayload(*source);
}

bool TItemRevisionReleaserAbstract::PrepareArchive(TZipArchiveReader& AArchive) {
  const std::unique_ptr<TPayloadSource> source =
      FReleaseInfo->IsPayloadFile ? ArchivePayload(AArchive, "", "inside " + PayloadName(AArchive.FileName()))
                                  : ArchivePayload(AArchive, "Files", "under Files/");
  return PreparePayload(*source);
}

bool TItemRevisionReleaserAbstract::ClearFileStorage(bool AIgnoreError) {
  TFileStorage_Abstract& store = FRequest->FileStorage();
  const std::string path = GetItemRevisionRootPath(*FItemRevision, false);
  if (path.empty() || path == "/" || EndsText(path, "ItemRevisions") || EndsText(path, "ItemRevisions/"))
    RaiseError("Invalid path %s to clear!!!", {path}, 0, llError);
  ZEN_Result cleared;
  store.ClearFolder(path, cleared);
  if (!cleared.Success && !AIgnoreError) SetErrorMessage("Failed to clear folders for revision.\n" + cleared.Message);
  return cleared.Success;
}

ZEN_ItemRevision* TItemRevisionReleaserAbstract::RevisionToWrite(std::unique_ptr<ZEN_ItemRevision>& AOwned) {
  if (FReleaseInfo->UpdateItemRevision.Count() == 0) return FItemRevision.get();
  const ZEN_ItemRevision& stored = *FItemRevision;
  ZEN_ItemRevision& update = *FReleaseInfo->UpdateItemRevision.GetItems(0);
  AOwned.reset(static_cast<ZEN_ItemRevision*>(update.Clone().release()));
  ZEN_ItemRevision& revision = *AOwned;
  // What names the revision, where it lies and where it comes from is the stored one's.
  revision.GUID = stored.GUID;
  revision.HRID = stored.HRID;
  revision.CreatedByGUID = stored.CreatedByGUID;
  revision.CreatedAt = stored.CreatedAt;
  revision.Comment = stored.Comment;
  revision.Description = stored.Description;
  revision.FolderGUID = stored.FolderGUID;
  revision.ItemGUID = stored.ItemGUID;
  revision.ContentTypeGUID = stored.ContentTypeGUID;
  revision.RevisionId = stored.RevisionId;
  revision.RevisionIdLevels.Assign(stored.RevisionIdLevels);
  revision.RevisionIdSeparators.Assign(stored.RevisionIdSeparators);
  revision.LifeCycleStateGUID = stored.LifeCycleStateGUID;
  // The sharing changes only as an update of the revision may change it.
  ZEN_ObjectRequestHandler handler(*FRequest, eAction_Update);
  handler.SetExistingObject(FItemRevision.get());
  ZEN_Result ignored;
  handler.ValidateForUpdate(&revision, ignored);
  return &revision;
}

bool TItemRevisionReleaserAbstract::LockAndRecheckRevision() {
  // Changing the row to itself takes its write lock until the transaction ends: a second
  // release of the same revision waits here (or fails with a lock conflict) and then finds
  // it released.
  // The engine's lock conflict reads as a deadlock, so that the attempt is retried.
  if (!FRequest->Connection().LockRow(ZEN_ItemRevision::Descriptor(), FReleaseInfo->ItemRevisionGUID, FResult))
    return false;
  ZEN_Result step;
  std::unique_ptr<ZEN_Object> stored = GetSingleObject(*FRequest, ZEN_ItemRevision::Descriptor(),
                                                       TSqlCondition::Equal("GUID", FItemRevision->GUID), step);
  auto* revision = dynamic_cast<ZEN_ItemRevision*>(stored.get());
  if (!revision) {
    SetErrorMessage(step.Message, step.Failure);
    return false;
  }
  if (revision->LifeCycleStateGUID != FItemRevision->LifeCycleStateGUID || revision->ReleaseDate != 0) {
    SetErrorMessage("Item revision " + FItemRevision->HRID + " has already been released.");
    return false;
  }
  return true;
}

bool TItemRevisionReleaserAbstract::WriteMetadata(ZEN_ItemRevision& ARevision, ZEN_LifeCycleStateChange& AStateChange) {
  ZEN_Result step;
  const auto fail = [&] {
    SetErrorMessage(step.Message, step.Failure);
    return false;
  };
  if (!UpdateSingleObject(*FRequest, &ARevision, step)) return fail();
  if (&ARevision != FItemRevision.get() && !CommitItemRevisionChildren(*FRequest, false, ARevision, step))
    return fail();
  if (!AddSingleObject(*FRequest, &AStateChange, step)) return fail();
  // One record per call, so that nothing is written after the first failure: after a
  // deadlock the engine has already ended the transaction, and a later statement would be
  // committed on its own.
  const auto addAll = [&](TZEN_Class AClass, const ZEN_ObjectList& AList) {
    for (ZEN_Object* object : AList) {
      ZEN_ObjectList one(false);
      one.Add(object);
      ZEN_EditResultList added;
      AddImplementation(AClass, *FRequest, one, added);
      if (!added.Success) {
        SetErrorMessage(added.GetFirstErrorMessage(), added.GetFirstFailure());
        return false;
      }
    }
    return true;
  };
  ZEN_ObjectList links(false);
  for (ZEN_ItemRevisionLink* link : FReleaseInfo->ItemRevisionLinks) links.Add(link);
  if (!addAll(ZEN_ItemRevisionLink::Descriptor(), links) || !addAll(ZEN_DataFolder::Descriptor(), FFolders) ||
      !addAll(ZEN_DataFile::Descriptor(), FFiles))
    return false;
  if (!UpsertComponent(*FRequest, &ARevision, step)) return fail();
  return true;
}

bool TItemRevisionReleaserAbstract::CommitMetadata(const std::function<bool()>& AMoveFiles) {
  TDataConnection_Abstract& connection = FRequest->Connection();
  bool started = false;
  bool committed = false;
  try {
    std::unique_ptr<ZEN_ItemRevision> owned;
    ZEN_ItemRevision* revision = RevisionToWrite(owned);
    revision->ReleaseDate = UTCNow();
    ZEN_LifeCycleStateChange stateChange;
    stateChange.Note = FReleaseInfo->ReleaseNote;
    PrepareItemRevisionStateChange(*FRequest, *revision, *FStateTransition, stateChange);
    connection.StartTransaction();
    started = true;
    if (LockAndRecheckRevision() && AMoveFiles() && WriteMetadata(*revision, stateChange)) {
      connection.CommitTransaction();
      committed = true;
      FResult.Success = true;
    } else {
      started = false;
      connection.RollbackTransaction();
    }
  } catch (const std::exception& E) {
    if (started) connection.RollbackTransaction();
    SetStepFailure("Failed to store the release of the revision.", E, StoreFailureOf(E));
    Logger().Error(E, "TItemRevisionReleaseServer.CommitMetadata");
  }
  Logger().Debug("CommitMetadata done");
  return committed;
}

// ---------------------------------------------------------------------------------------
// TItemRevisionReleaserTwoPhase.

void TItemRevisionReleaserTwoPhase::Release(TReleaseInfo* AReleaseInfo, TActionRequest* ARequest) {
  try {
    Prepare(AReleaseInfo, ARequest);
    if (FResult.Success) Execute();
  } catch (const std::exception& E) {
    HandleContextException(&E);
  }
}

void TItemRevisionReleaserTwoPhase::GeneratePreUploadFolder() {
  FPreUploadFolder = "PreUploads/" + GenerateRandomString(cPreUploadNameLength) + "/";
}

void TItemRevisionReleaserTwoPhase::Prepare(TReleaseInfo* AReleaseInfo, TActionRequest* ARequest) {
  FHasFiles = false;
  FHasImages = false;
  FFilesMoved = false;
  FMovedLocation.clear();
  ForgetRecord();
  FRecorded = false;
  FReleaseInfo = AReleaseInfo;
  FRequest = ARequest;
  if (!FReleaseInfo || !FRequest) return;
  ResetAll();
  GeneratePreUploadFolder();
  try {
    PrepareSteps();
  } catch (const std::exception& E) {
    LogDatabaseFailure(E, "TItemRevisionReleaserTwoPhase.Prepare");
    SetStepFailure("Failed to prepare the release of the revision.", E);
  }
  FItemRevision.reset();
  // A ready payload's work is done once its files wait in the pre-upload area.
  FReadyPayload.reset();
  if (!FReadyWorkFolder.empty()) {
    std::error_code ec;
    fs::remove_all(FReadyWorkFolder, ec);
    if (ec) Logger().Warn("Cannot remove the work folder %s of a release: %s", {FReadyWorkFolder, ec.message()});
    FReadyWorkFolder.clear();
  }
  if (!FResult.Success) RemovePreUploadArea();
}

bool TItemRevisionReleaserTwoPhase::OpenReadyPayload() {
  const std::string& zip = FReleaseInfo->DataZipFullPath;
  // Only an archive that reads whole is read at all.
  if (const std::string fault = ZipArchiveFault(zip); !fault.empty()) {
    Logger().Error("The payload zip of the release of %s does not read whole: %s", {FReleaseInfo->ItemRevisionGUID, fault},
                   "TItemRevisionReleaserTwoPhase.Prepare");
    SetErrorMessage("The payload of the revision is no readable zip archive: " + fault + ".");
    return false;
  }
  try {
    // Names that lead outside its folder, a path both file and folder, more than the bounds.
    FReadyPayload = std::make_unique<TZipArchiveReader>(zip);
  } catch (const std::exception& E) {
    Logger().Warn("The payload zip of the release of %s is refused: %s", {FReleaseInfo->ItemRevisionGUID, E.what()});
    // The archive as the client named it, not where it lies on the server.
    SetErrorMessage("The payload of the revision is refused. " +
                    ReplaceString(E.what(), "\"" + zip + "\"", "\"" + PayloadName(zip) + "\""));
    return false;
  }
  FReadyWorkFolder = CreateFileCacheWorkFolder();
  UseLocalPaths(FReadyWorkFolder + "/__Images", FReadyWorkFolder + "/Images", FReadyWorkFolder + "/__Payload.zip");
  return true;
}

void TItemRevisionReleaserTwoPhase::PrepareSteps() {
  const std::string& guid = FReleaseInfo->ItemRevisionGUID;
  if (guid.empty()) return SetErrorMessage("Invalid item revision. Empty ItemRevisionGUID");
  // The GUID names storage keys: nothing but a well-formed GUID may.
  if (!IsValidGUID(guid)) return SetErrorMessage("Invalid item revision GUID.");
  // Every payload is read one way (TPayloadSource), and the payload zip is made of the data
  // files it found and the sorted images, nothing else: a folder's files, a received
  // archive's or a ready payload zip's entries as they came.
  UseLocalPaths(FReleaseInfo->ImagesWorkFolder, FReleaseInfo->ImageFolderFullPath(), FReleaseInfo->DataZipFullPath);
  if (FReleaseInfo->IsPayloadFile && !FReleaseInfo->DataArchive) {
    if (!OpenReadyPayload() || !PrepareArchive(*FReadyPayload)) return;
  } else if (FReleaseInfo->DataArchive) {
    if (!PrepareArchive(*FReleaseInfo->DataArchive)) return;
  } else if (!PrepareData(FReleaseInfo->DataFolderFullPath)) {
    return;
  }
  try {
    WritePayloadZip();
  } catch (const std::exception& E) {
    Logger().Error(E, "Zip of release data");
    return SetStepFailure("Failed to pack the files of the revision.", E);
  }
  FHasFiles = FileExistsLocally(PayloadZip());
  if (!FHasFiles) return SetErrorMessage("Failed to pack the files of the revision.");
  // The payload zip written here is checked once, where it is stored (CheckStoredPayload).
  FSentPayload = TFileStorage_Abstract::SentFileOf(PayloadZip(), true, true);
  // The description carries the revision's new values; one without them says so.
  if (FReleaseInfo->UpdateItemRevision.Count() == 0)
    return SetErrorMessage(std::string(cReleaseWithoutUpdateMessage));
  FResult.GUID = guid;
  if (!RecordInProgress()) return;
  if (!UploadToFileStorage(FReleaseInfo->DataFolderFullPath, PayloadZip())) return;
  FHasImages = IsLocalFolder(ImageFolder());
  if (FHasImages && !UploadImages(ImageFolder())) return;
  FResult.Success = true;
}

void TItemRevisionReleaserTwoPhase::WritePayloadZip() {
  std::vector<TZipArchiveEntry> entries = PayloadEntries();
  // The sorted images, as files under "Images/".
  const std::function<void(const std::string&, const std::string&)> addImages = [&](const std::string& AFolder,
                                                                                     const std::string& AName) {
    for (const TFolderEntry& entry : ListFolder(AFolder, true, true, true)) {
      if (entry.IsFolder)
        addImages(AFolder + "/" + entry.Name, AName + entry.Name + "/");
      else
        entries.push_back({AName + entry.Name, nullptr, 0, AFolder + "/" + entry.Name});
    }
  };
  if (IsLocalFolder(ImageFolder())) addImages(ImageFolder(), "Images/");
  std::stable_sort(entries.begin(), entries.end(), PayloadOrder);
  WriteZipArchive(PayloadZip(), entries);
}

bool TItemRevisionReleaserTwoPhase::UploadToFileStorage(const std::string&, const std::string& ADataZipPath) {
  const auto started = std::chrono::steady_clock::now();
  TFileStorage_Abstract& store = FRequest->FileStorage();
  ZEN_Result uploaded;
  store.UploadFile(PreUploadZipKey(FReleaseInfo->ItemRevisionGUID, FPreUploadFolder),
                   ADataZipPath, uploaded);
  if (!uploaded.Success) {
    SetErrorMessage("Failed to upload files for revision.\n" + uploaded.Message);
    return false;
  }
  if (!CheckStoredPayload(PreUploadZipKey(FReleaseInfo->ItemRevisionGUID, FPreUploadFolder),
                          "Failed to upload files for revision.", true))
    return false;
  std::error_code ec;
  const double size = static_cast<double>(fs::file_size(ADataZipPath, ec)) / 1024.0;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Logger().Debug("%s (%f) uploaded in %fc", {fs::path(ADataZipPath).filename().string(), size, elapsed});
  return true;
}

bool TItemRevisionReleaserTwoPhase::CheckStoredPayload(const std::string& ARepositoryPath, std::string_view AFailure,
                                                       bool AWhole) {
  // The directory was read where the zip was uploaded; a move within the store keeps its
  // bytes, so there its size (and digest) tell that it arrived.
  TFileStorage_Abstract::TSentFile sent = FSentPayload;
  sent.Archive = sent.Archive && AWhole;
  ZEN_Result checked;
  FRequest->FileStorage().CheckStoredFile(ARepositoryPath, sent, checked);
  if (checked.Success) return true;
  SetErrorMessage(std::string(AFailure) + "\n" + checked.Message);
  return false;
}

bool TItemRevisionReleaserTwoPhase::UploadImages(const std::string& AImageFolder) {
  const auto started = std::chrono::steady_clock::now();
  TFileStorage_Abstract& store = FRequest->FileStorage();
  ZEN_Result uploaded;
  store.UploadFolder(TImageStorageServer::GetImagePath(FPreUploadFolder), AImageFolder, uploaded);
  if (!uploaded.Success) {
    SetErrorMessage("Failed to upload images for revision.\n" + uploaded.Message);
    return false;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Logger().Debug("Images uploaded in %fc", {elapsed});
  return true;
}

bool TItemRevisionReleaserTwoPhase::MoveFilesToRelease() {
  // A retry of this release finds its files where the failed attempt put them.
  if (!FHasFiles || FFilesMoved) return true;
  if (!ClearFileStorage(false)) return false;
  TFileStorage_Abstract& store = FRequest->FileStorage();
  ZEN_Result moved;
  store.MoveFile(PreUploadZipKey(FReleaseInfo->ItemRevisionGUID, FPreUploadFolder),
                 GetItemRevisionZipPath(*FItemRevision, false), moved);
  if (!moved.Success) {
    SetErrorMessage("Failed to move temporary files for revision.\n" + moved.Message);
    return false;
  }
  FFilesMoved = true;
  FMovedLocation = GetItemRevisionRootPath(*FItemRevision, false);
  if (FInOpenTransaction) {
    // The transaction open around the release (a script's group) decides whether it is
    // stored: its payload goes when that transaction surely stores nothing, and stays when
    // the outcome of its commit is unknown.
    std::shared_ptr<TFileStorage_Abstract> storage = FRequest->SharedFileStorage();
    FRequest->Connection().RunIfSurelyNotCommitted([storage, location = FMovedLocation] {
      ZEN_Result cleared;
      storage->ClearFolder(location, cleared);
      if (!cleared.Success)
        Logger().Error("Failed to remove the payload of a release that was not stored from %s: %s",
                       {location, cleared.Message});
    });
  }
  if (!CheckStoredPayload(GetItemRevisionZipPath(*FItemRevision, false), "Failed to move temporary files for revision.",
                          false))
    return false;
  const std::string images = TImageStorageServer::GetImagePath(FPreUploadFolder);
  if (FHasImages) {
    ZEN_Result imagesMoved;
    store.MoveFolder(images, "Images/", imagesMoved);
    if (!imagesMoved.Success) {
      SetErrorMessage("Failed to move temporary images for revision.\n" + imagesMoved.Message);
      return false;
    }
  }
  return true;
}

void TItemRevisionReleaserTwoPhase::Execute() {
  if (FPreUploadFolder.empty()) RaiseError("Execute method should be run only after preupload step!", 0, llError);
  if (!FReleaseInfo || !FRequest) return;
  try {
    ExecuteSteps();
  } catch (const std::exception& E) {
    Logger().Error(E, "TItemRevisionReleaserTwoPhase.Execute");
    SetStepFailure("Failed to release the revision.", E);
  }
  RemovePreUploadArea();
}

void TItemRevisionReleaserTwoPhase::ExecuteSteps() {
  if (FReleaseInfo->ItemRevisionGUID.empty()) return SetErrorMessage("Invalid item revision.");
  if (!ValidatePermissions()) return;
  FInOpenTransaction = FRequest->Connection().IsInTransaction();
  TRetries retries(cDeadlockRetries);
  for (;;) {
    ResetIteration();
    FResult.GUID = FReleaseInfo->ItemRevisionGUID;
    if (!ValidateItemRevision()) break;
    if (CommitMetadata([this] { return MoveFilesToRelease(); })) return;
    const int failed = retries.Attempt();
    if (!retries.AgainIf([this] { return CanRetryRequest(FRequest->Connection(), FResult.Failure); })) break;
    Logger().Error("Failed to release (%d)", {failed});
  }
  // Only what this release moved goes: a release that lost the race for the revision
  // leaves the winner's payload alone.
  if (!FFilesMoved) return;
  // A commit that met a lost link may have stored the release, whose row then names the
  // payload: it stays. Whether it is needed is told by that row (the leftovers of releases
  // are judged by it at start).
  if (FResult.Failure.Is(TStoreFailureKind::OutcomeUnknown)) {
    Logger().Warn("The outcome of the release of %s is unknown: its payload stays in %s",
                  {FReleaseInfo->ItemRevisionGUID, FMovedLocation});
    return;
  }
  ZEN_Result cleared;
  FRequest->FileStorage().ClearFolder(FMovedLocation, cleared);
  if (!cleared.Success)
    Logger().Error("Failed to remove the payload of a release that was not stored from %s: %s",
                   {FMovedLocation, cleared.Message});
}

namespace {

// The name of a pre-upload area ("PreUploads/R/"): R.
std::string PreUploadAreaName(const std::string& APreUploadFolder) {
  std::string name = WithoutTrailingSlash(APreUploadFolder);
  return name.substr(name.find('/') + 1);
}

}  // namespace

bool TItemRevisionReleaserTwoPhase::RecordInProgress() {
  std::string error;
  TStoreFailure failure;
  if (!RecordReleaseInProgress(FRequest->Connection(), PreUploadAreaName(FPreUploadFolder),
                               FReleaseInfo->ItemRevisionGUID, error, &failure)) {
    SetErrorMessage("Failed to record the release of the revision.\n" + error, failure);
    return false;
  }
  FRecorded = true;
  return true;
}

void TItemRevisionReleaserTwoPhase::RemovePreUploadArea() {
  if (FPreUploadFolder.empty() || !FRequest) return;
  try {
    TFileStorage_Abstract& store = FRequest->FileStorage();
    for (const std::string& path : {WithoutTrailingSlash(FPreUploadFolder),
                                    WithoutTrailingSlash(TImageStorageServer::GetImagePath(FPreUploadFolder))}) {
      ZEN_Result cleared;
      store.ClearFolder(path, cleared);
      if (!cleared.Success) Logger().Error("Failed to remove the pre-upload folder %s: %s", {path, cleared.Message});
    }
  } catch (const std::exception& E) {
    Logger().Error(E, "TItemRevisionReleaserTwoPhase.RemovePreUploadArea");
  }
  // The release has ended: what it could not remove is judged by its file times. Inside a
  // transaction open around the release the record waits for its end (the releaser's).
  ForgetRecord();
}

void TItemRevisionReleaserTwoPhase::ForgetRecord() {
  if (!FRecorded || !FRequest) return;
  try {
    if (FRequest->Connection().IsInTransaction()) return;
    std::string error;
    const std::string area = PreUploadAreaName(FPreUploadFolder);
    FRecorded = false;
    if (ForgetReleaseInProgress(FRequest->Connection(), area, error)) {
      // The database answers: the records that earlier releases could not remove go now.
      ForgetReleaseRecordsLeft(FRequest->Connection());
      return;
    }
    // The release has ended all the same: its record goes once the database answers again.
    NoteReleaseRecordLeft(area);
    Logger().Warn("The record of the release in progress %s could not be removed now (%s): it is removed once the "
                  "database answers again",
                  {FPreUploadFolder, error});
  } catch (const std::exception& E) {
    Logger().Error(E, "TItemRevisionReleaserTwoPhase.ForgetRecord");
  }
}

TItemRevisionReleaserTwoPhase::~TItemRevisionReleaserTwoPhase() { ForgetRecord(); }

std::unique_ptr<TItemRevisionReleaserAbstract> CreateItemReleaser(THttpRequest*, THttpResponse*) {
  return std::make_unique<TItemRevisionReleaserTwoPhase>();
}

}  // namespace quarn
