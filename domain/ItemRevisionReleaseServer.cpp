#include "domain/ItemRevisionReleaseServer.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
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
#include "base/SystemXML.h"
#include "base/VolumeFull.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Requests.h"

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

// --- zip archive records
constexpr uint32_t cLocalHeader = 0x04034b50;
constexpr uint32_t cCentralHeader = 0x02014b50;
constexpr uint32_t cEndOfCentral = 0x06054b50;
constexpr uint32_t cZip64EndOfCentral = 0x06064b50;
constexpr uint32_t cDataDescriptor = 0x08074b50;
constexpr uint16_t cFlagEncrypted = 1;
constexpr uint16_t cFlagSizesAfterData = 8;

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }
uint64_t Le64(const unsigned char* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// Exactly ACount bytes of the file at APos.
bool ReadAt(int AFile, int64_t APos, void* ABuffer, size_t ACount) {
  auto* p = static_cast<char*>(ABuffer);
  while (ACount > 0) {
    const ssize_t n = ::pread(AFile, p, ACount, APos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    APos += n;
    ACount -= static_cast<size_t>(n);
  }
  return true;
}

// The body written into the file; until the gate is opened, each write is shown to the
// watcher first, which may refuse it (by raising) or open the gate.
class TWatchedBodyStream : public TStream {
 public:
  // AWatch(AStored, AOverBound) is called after bytes were stored and answers whether the
  // gate opens; AMaxBeforeOpen bounds what is stored while the gate is shut: AOverBound
  // tells the watcher that more bytes came than may be stored (it opens or raises).
  TWatchedBodyStream(THandleStream& AFile, int64_t AMaxBeforeOpen, std::function<bool(int64_t, bool)> AWatch)
      : FFile(AFile), FMax(AMaxBeforeOpen), FWatch(std::move(AWatch)) {}
  int64_t Read(void*, int64_t) override { return 0; }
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
  int64_t Seek(int64_t, TSeekOrigin) override { return FTotal; }
  void SetSize(int64_t) override {}
  int64_t GetSize() override { return FTotal; }

 private:
  void Store(const char* AData, int64_t ACount) {
    if (ACount <= 0) return;
    FFile.WriteBuffer(AData, ACount);
    FTotal += ACount;
  }
  THandleStream& FFile;
  int64_t FMax;
  std::function<bool(int64_t, bool)> FWatch;
  int64_t FTotal = 0;
  bool FOpen = false;
};

// CPU seconds of the calling thread.
double ThreadCPUSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Copies the description (if the archive has it) out of the archive into ATarget, within
// cMaxReleaseInfoBytes. False when the file is no readable zip archive; a missing entry is
// no failure (ATarget is then not made); a larger one raises EReleaseRefused.
bool ExtractSingleEntry(const std::string& AZipFile, std::string_view AEntryName, const std::string& ATarget,
                        const TUnzipLimits& ALimits) {
  switch (CopyZipEntry(AZipFile, AEntryName, ATarget, std::min<uint64_t>(ALimits.MaxUnpackedSize, cMaxReleaseInfoBytes))) {
    case TZipEntryCopy::Copied:
    case TZipEntryCopy::Missing:
      return true;
    case TZipEntryCopy::TooLarge:
      throw EReleaseRefused();
    case TZipEntryCopy::Unreadable:
      break;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TZipEntryWatch.

struct TZipEntryWatch::TInflater {
  TInflater() { Ready = inflateInit2(&Z, -MAX_WBITS) == Z_OK; }
  ~TInflater() {
    if (Ready) inflateEnd(&Z);
  }
  z_stream Z{};
  bool Ready = false;
  int64_t ReadPos = 0;  // the file position up to which data was given to the inflater
  std::vector<unsigned char> In = std::vector<unsigned char>(65536);
  std::vector<unsigned char> Out = std::vector<unsigned char>(65536);
};

TZipEntryWatch::TZipEntryWatch(std::string AEntryName, uint64_t AMaxEntryBytes)
    : FEntryName(std::move(AEntryName)), FMaxEntryBytes(AMaxEntryBytes) {}

TZipEntryWatch::~TZipEntryWatch() = default;

bool TZipEntryWatch::Inflate(int AFile, int64_t ASize, bool& AEnded) {
  AEnded = false;
  if (!FInflater) {
    FInflater = std::make_unique<TInflater>();
    FInflater->ReadPos = FPos;
  }
  TInflater& f = *FInflater;
  if (!f.Ready) return false;
  const int64_t end = FDataSize >= 0 ? std::min(ASize, FPos + FDataSize) : ASize;
  const double started = ThreadCPUSeconds();
  // The CPU of this call counts whichever way it ends.
  struct TClock {
    double& Total;
    double Start;
    ~TClock() { Total += ThreadCPUSeconds() - Start; }
  } clock{FInflateSeconds, started};
  while (true) {
    if (f.Z.avail_in == 0) {
      if (f.ReadPos >= end) return FDataSize < 0 || f.ReadPos < FPos + FDataSize;  // more to come
      const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(f.In.size()), end - f.ReadPos));
      if (!ReadAt(AFile, f.ReadPos, f.In.data(), n)) return false;
      f.ReadPos += static_cast<int64_t>(n);
      f.Z.next_in = f.In.data();
      f.Z.avail_in = static_cast<uInt>(n);
    }
    f.Z.next_out = f.Out.data();
    f.Z.avail_out = static_cast<uInt>(f.Out.size());
    const int rc = inflate(&f.Z, Z_NO_FLUSH);
    const size_t produced = f.Out.size() - f.Z.avail_out;
    FInflated += produced;
    if (FTarget) {
      if (FEntry.size() + produced > FMaxEntryBytes) {
        FState = zwTooLarge;
        return false;
      }
      FEntry.append(reinterpret_cast<const char*>(f.Out.data()), produced);
    }
    if (FInflated > MaxInflatedBytes) {
      FReason = Format("the entries before it inflate to more than %d bytes",
                       static_cast<unsigned long long>(MaxInflatedBytes));
      return false;
    }
    if (FInflateSeconds + (ThreadCPUSeconds() - started) > MaxInflateSeconds) {
      FReason = "inflating the entries before it takes too long";
      return false;
    }
    if (rc == Z_STREAM_END) {
      AEnded = true;
      return true;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      FReason = "an entry holds bad deflate data";
      return false;
    }
  }
}

TZipEntryWatch::TState TZipEntryWatch::Unknown(std::string AReason) {
  if (FReason.empty()) FReason = std::move(AReason);
  return FState = zwUnknown;
}

TZipEntryWatch::TState TZipEntryWatch::Advance(int AFile, int64_t ASize) {
  while (FState == zwMore) {
    switch (FPhase) {
      case phHeader: {
        unsigned char h[30];
        if (ASize < FPos + 4) return FState;
        if (!ReadAt(AFile, FPos, h, 4)) return Unknown("the archive cannot be read");
        const uint32_t signature = Le32(h);
        if (signature == cCentralHeader || signature == cEndOfCentral || signature == cZip64EndOfCentral)
          return FState = zwMissing;
        if (signature != cLocalHeader) {
          FNoArchive = FPos == 0;
          return Unknown("an entry does not begin where the one before it ends");
        }
        if (ASize < FPos + 30) return FState;
        if (!ReadAt(AFile, FPos, h, 30)) return Unknown("the archive cannot be read");
        const uint16_t flags = Le16(h + 6);
        const uint16_t method = Le16(h + 8);
        uint64_t packed = Le32(h + 18);
        uint64_t unpacked = Le32(h + 22);
        const uint16_t nameLength = Le16(h + 26);
        const uint16_t extraLength = Le16(h + 28);
        if (ASize < FPos + 30 + nameLength + extraLength) return FState;
        std::string name(nameLength, '\0');
        std::vector<unsigned char> extra(extraLength);
        if (!ReadAt(AFile, FPos + 30, name.data(), nameLength) ||
            !ReadAt(AFile, FPos + 30 + nameLength, extra.data(), extraLength))
          return Unknown("the archive cannot be read");
        // 64-bit sizes: the extra field 1 holds the unpacked and the packed size, each only
        // when its field in the header is all ones.
        FZip64 = false;
        for (size_t i = 0; i + 4 <= extra.size();) {
          const uint16_t id = Le16(&extra[i]);
          const uint16_t length = Le16(&extra[i + 2]);
          if (i + 4 + length > extra.size()) break;
          if (id == 1) {
            FZip64 = true;
            size_t at = i + 4;
            if (unpacked == 0xFFFFFFFFu && at + 8 <= i + 4 + length) {
              unpacked = Le64(&extra[at]);
              at += 8;
            }
            if (packed == 0xFFFFFFFFu && at + 8 <= i + 4 + length) packed = Le64(&extra[at]);
          }
          i += 4 + length;
        }
        FTarget = name == FEntryName;
        FPos += 30 + nameLength + extraLength;
        FSizesAfterData = (flags & cFlagSizesAfterData) != 0;
        if ((flags & cFlagEncrypted) != 0) return Unknown("an entry is encrypted");
        if (packed > static_cast<uint64_t>(INT64_MAX)) return Unknown("an entry's size is out of range");
        const bool sizesKnown = !(FSizesAfterData && packed == 0);
        FDataSize = sizesKnown ? static_cast<int64_t>(packed) : -1;
        // The watched entry tells its size: one larger than the bound is not read at all.
        if (FTarget && sizesKnown && (unpacked > FMaxEntryBytes || (method == 0 && packed > FMaxEntryBytes)))
          return FState = zwTooLarge;
        FInflater.reset();
        if (method == Z_DEFLATED && (FTarget || !sizesKnown)) {
          FPhase = phInflate;
        } else if (!sizesKnown) {
          return Unknown("an entry of unknown size is not deflated");
        } else if (FTarget && method != 0) {
          return Unknown("the description is packed in a way that cannot be read");
        } else {
          // Stored, or any entry whose sizes are known and that is not the one watched
          // for: stepped over unread.
          FPhase = phStored;
        }
        break;
      }
      case phStored:
        if (FTarget) {
          if (ASize < FPos + FDataSize) return FState;
          FEntry.resize(static_cast<size_t>(FDataSize));
          if (!ReadAt(AFile, FPos, FEntry.data(), FEntry.size())) return Unknown("the archive cannot be read");
          return FState = zwFound;
        }
        // Nothing is read: the next header is looked for once its bytes have come.
        FPos += FDataSize;
        FPhase = FSizesAfterData ? phDescriptor : phHeader;
        break;
      case phInflate: {
        bool ended = false;
        if (!Inflate(AFile, ASize, ended)) return FState == zwTooLarge ? FState : Unknown("an entry holds bad deflate data");
        if (!ended) return FState;
        if (FTarget) return FState = zwFound;
        FPos = FDataSize >= 0 ? FPos + FDataSize : FInflater->ReadPos - FInflater->Z.avail_in;
        FInflater.reset();
        FPhase = FSizesAfterData ? phDescriptor : phHeader;
        break;
      }
      case phDescriptor: {
        // An optional signature, the checksum, then both sizes (8 bytes each with 64-bit sizes).
        unsigned char h[4];
        if (ASize < FPos + 4) return FState;
        if (!ReadAt(AFile, FPos, h, 4)) return Unknown("the archive cannot be read");
        FPos += (Le32(h) == cDataDescriptor ? 4 : 0) + (FZip64 ? 20 : 12);
        FPhase = phHeader;
        break;
      }
    }
  }
  return FState;
}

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
    SetErrorMessage(E.what());
    Logger().Error(E, "TItemRevisionReleaseServer");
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
  try {
    fs::create_directories(UnpackFolder());
    return ExtractSingleEntry(InputZipPath(), cInfoFileName, InfoFilePath(UnpackFolder()), UnzipLimits);
  } catch (const EReleaseRefused&) {
    FRefused = true;
    SetErrorMessage(ReleaseInfoTooLargeMessage());
    return false;
  } catch (const std::exception& E) {
    Logger().Error(E, "Unzip of release files");
    const std::string volume = VolumeFailureTextOf(E);
    if (!volume.empty()) throw EInOutError(volume, 0);
    return false;
  }
}

bool TItemRevisionReleaseServer::ReceiveReleaseBody() {
  const std::string path = InputZipPath();
  int64_t received = 0;
  try {
    // Stored whole or not at all: the file goes with the stream unless it is committed.
    TStoredFileStream file(path);
    const int fd = file.Handle();
    if (!FSessionPassed) FWatch = std::make_unique<TZipEntryWatch>(std::string(cInfoFileName), cMaxReleaseInfoBytes);
    // Until then what is stored counts against the bounds on bodies of callers not known yet.
    FAnonymousHold.SetSender(Request->RemoteAddress(), -1);
    TWatchedBodyStream body(file, FSessionPassed ? INT64_MAX : MaxBytesBeforeSession,
                            [this, fd](int64_t AStored, bool AOverBound) {
                              if (FSessionPassed) return true;
                              if (!FAnonymousHold.TryHold(static_cast<uint64_t>(AStored), WorkFolder())) {
                                SetErrorMessage(cSpoolRefusedMessage);
                                throw EReleaseRefused();
                              }
                              WatchBody(fd, AStored, AOverBound);
                              if (FSessionPassed) FAnonymousHold.Release();
                              return FSessionPassed;
                            });
    received = Request->ReadBodyTo(body);
    FBodyRead = true;
    if (received <= 0 || !ReceivedAsAnnounced(received)) return false;
    file.Commit(received);
  } catch (const EReleaseRefused&) {
    FRefused = true;
    return false;
  } catch (const EInOutError&) {
    throw;  // the volume's sentence, logged where it was raised
  } catch (const std::exception& E) {
    // A body that broke off, or more than the request kind allows.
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
  const std::string path = AddBackSlash(WorkFolder()) + std::string(cEarlyInfoFileName);
  TReleaseInfo info;
  std::string error;
  bool read = false;
  try {
    TStoredFileStream file(path);
    file.WriteString(AText);
    file.Commit();
    read = ReadReleaseInfo(info, path, error);
  } catch (const EInOutError&) {
    throw;  // the volume's sentence
  } catch (const std::exception& E) {
    error = E.what();
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (!read) {
    SetErrorMessage(error);
    throw EReleaseRefused();
  }
  if (!ValidateSession(info.SessionHandle)) throw EReleaseRefused();
  FSessionPassed = true;
  FPassedSession = info.SessionHandle;
}

void TItemRevisionReleaseServer::ProcessItemRevisionDataFolder(const std::string& ARootFolder) {
  std::string error;
  if (!ReadReleaseInfo(*FReleaseInfo, InfoFilePath(UnpackFolder()), error)) return SetErrorMessage(error);
  FReleaseInfo->DataFolderFullPath = DataFileFolder(UnpackFolder());
  FReleaseInfo->DataZipFullPath = DataZipPath(ARootFolder);
  FReleaseInfo->ImagesWorkFolder = ImagesTempFolder(ARootFolder);
  // The description's own session, unless that very session has passed already.
  if (!(FSessionPassed && FReleaseInfo->SessionHandle == FPassedSession) &&
      !ValidateSession(FReleaseInfo->SessionHandle))
    return;  // its message is set
  // Only an authenticated caller gets the rest of the archive unpacked.
  try {
    UncompressFile(InputZipPath(), UnpackFolder(), UnzipLimits);
  } catch (const std::exception& E) {
    Logger().Error(E, "Unzip of release files");
    const std::string volume = VolumeFailureTextOf(E);
    return SetErrorMessage(volume.empty() ? std::string("Failed to receive release data.") : volume);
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
  const uintmax_t size = fs::file_size(AInfoFilePath, ec);
  if (ec || size > cMaxReleaseInfoBytes) {
    AErrorMessage = ec ? std::string("Invalid release data.") : ReleaseInfoTooLargeMessage();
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
