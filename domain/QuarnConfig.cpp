#include "domain/QuarnConfig.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "server/SystemCatalog.h"
#include "server/SystemXApp.h"

namespace quarn {

namespace {

// An open file descriptor, closed when it goes.
class TFileHandle {
 public:
  explicit TFileHandle(int AFd = -1) : FFd(AFd) {}
  ~TFileHandle() {
    if (FFd >= 0) ::close(FFd);
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  int Get() const { return FFd; }

 private:
  int FFd;
};

// What tells one state of the file from another: a write renames a new file into place
// (new inode), a hand edit changes size or modification time.
struct TFileStamp {
  bool Exists = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  int64_t ModifiedSec = 0;
  int64_t ModifiedNsec = 0;

  static TFileStamp Of(const struct stat& st) {
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  bool operator==(const TFileStamp&) const = default;
};

TFileStamp StampOfPath(const std::string& AFileName) {
  struct stat st {};
  if (::stat(AFileName.c_str(), &st) != 0) return {};
  return TFileStamp::Of(st);
}

// Reads the whole open file into an ini; false on a read error.
bool ReadIniFromFd(int AFd, TMemIniFile& AIni) {
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(AFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  AIni.SetText(text);
  return true;
}

std::string ErrnoText(int AError) { return std::strerror(AError); }

// Reads the file as it is now; its stamp is that of the very file read. A missing file
// gives an empty ini with a stamp that says so.
TMemIniFile ReadSettingsFileStamped(const std::string& AFileName, TFileStamp& AStamp) {
  TMemIniFile ini;
  ini.SetSourceFile(AFileName);
  AStamp = {};
  const TFileHandle fd(::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno != ENOENT)
      Logger().Error("Cannot read the settings file %s: %s", {AFileName, ErrnoText(errno)});
    return ini;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0) AStamp = TFileStamp::Of(st);
  if (!ReadIniFromFd(fd.Get(), ini)) {
    Logger().Error("Cannot read the settings file %s: %s", {AFileName, ErrnoText(errno)});
    ini = TMemIniFile();
    ini.SetSourceFile(AFileName);
  }
  return ini;
}

// One writer at a time within the process; flock keeps other processes out.
std::mutex& WritersLock() {
  static std::mutex lock;
  return lock;
}

// Opens the settings file (creating it empty, 0600, when missing) and holds flock on it.
// Another writer may have renamed a new file into place while this one waited: then the
// lock is on a file no longer in use, and it is taken again on the current one.
int LockSettingsFile(const std::string& AFileName) {
  constexpr int cMaxAttempts = 1000;
  for (int attempt = 0; attempt < cMaxAttempts; ++attempt) {
    const int fd = ::open(AFileName.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    struct stat held {};
    if (rc != 0 || ::fstat(fd, &held) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    const TFileStamp current = StampOfPath(AFileName);
    if (current.Exists && current.Inode == held.st_ino && current.Device == held.st_dev) return fd;
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

// A name or value that the file's lines can hold unchanged.
bool HasControlBytes(std::string_view AText) {
  for (unsigned char c : AText)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

bool IsValidKeyName(std::string_view AName) {
  return !AName.empty() && !HasControlBytes(AName) && AName.find('=') == std::string_view::npos &&
         AName.front() != ';' && AName.front() != '#' && AName.front() != '[';
}

constexpr std::string_view cServerModeNames[] = {"smPersonal", "smJXR", "smWeb"};
constexpr std::string_view cDefaultAppRegistryServiceURL =
    "http://localhost:9780/appserverregistry/AppRegistryWebService.asmx";

}  // namespace

// ---------------------------------------------------------------------------------------
// The file.

std::string DefaultServerSettingsFileName() {
  return Catalog().RootDirectory() + "/../" + std::string(cLocalQuarnIniFileName);
}

TMemIniFile ReadSettingsFile(const std::string& AFileName) {
  TFileStamp stamp;
  return ReadSettingsFileStamped(AFileName, stamp);
}

bool UpdateSettingsFile(const std::string& AFileName, const std::function<void(TMemIniFile&)>& AChange) {
  std::lock_guard writer(WritersLock());
  const TFileHandle fd(LockSettingsFile(AFileName));
  if (fd.Get() < 0) {
    Logger().Error("Cannot lock the settings file %s: %s", {AFileName, ErrnoText(errno)});
    return false;
  }
  TMemIniFile ini;
  if (!ReadIniFromFd(fd.Get(), ini)) {
    // Writing now would lose whatever could not be read.
    Logger().Error("Cannot read the settings file %s: %s", {AFileName, ErrnoText(errno)});
    return false;
  }
  AChange(ini);
  if (!ini.SaveToFile(AFileName)) {
    Logger().Error("Cannot write the settings file %s", {AFileName});
    return false;
  }
  // Whatever the process's umask: the file holds secrets.
  ::chmod(AFileName.c_str(), 0600);
  return true;
}

// ---------------------------------------------------------------------------------------
// TZentakQuarnConfig

// The file as last read, kept until its stamp changes. File times advance in coarse steps,
// so a change made within the same step as the read would keep the stamp: a file changed
// shortly before it was read is read again every time until it has been quiet for a while.
struct TZentakQuarnConfig::TCache {
  std::shared_mutex Lock;
  bool Reusable = false;
  TFileStamp Stamp;
  TMemIniFile Ini;

  static constexpr int64_t cQuietSeconds = 2;
  void Load(const std::string& AFileName) {
    Ini = ReadSettingsFileStamped(AFileName, Stamp);
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    Reusable = !Stamp.Exists || now.tv_sec - Stamp.ModifiedSec > cQuietSeconds;
  }
};

TZentakQuarnConfig::TZentakQuarnConfig(const std::string& AFileName)
    : FFileName(AFileName.empty() ? DefaultServerSettingsFileName() : AFileName), FCache(std::make_unique<TCache>()) {
  Logger().Info("---- TZentakQuarnConfig: using [" + FFileName + "] file");
}

TZentakQuarnConfig::~TZentakQuarnConfig() = default;

std::string TZentakQuarnConfig::GetValue(std::string_view AGroup, std::string_view AName,
                                         std::string_view ADefault) const {
  const TFileStamp now = StampOfPath(FFileName);
  {
    std::shared_lock reader(FCache->Lock);
    if (FCache->Reusable && FCache->Stamp == now) return FCache->Ini.ReadString(AGroup, AName, ADefault);
  }
  std::unique_lock writer(FCache->Lock);
  if (!FCache->Reusable || !(FCache->Stamp == now)) FCache->Load(FFileName);
  return FCache->Ini.ReadString(AGroup, AName, ADefault);
}

std::string TZentakQuarnConfig::GetValue(std::string_view AName, std::string_view ADefault) const {
  return GetValue(cSection_General, AName, ADefault);
}

void TZentakQuarnConfig::SetValue(std::string_view AName, std::string_view AValue) {
  if (!IsValidKeyName(AName) || HasControlBytes(AValue))
    RaiseError("The setting \"%s\" cannot be written: names and values cannot hold line breaks or control "
               "characters",
               {LogSafeText(AName, 256)}, 0, llError);
  const std::string name(AName), value(AValue);
  if (!UpdateSettingsFile(FFileName, [&](TMemIniFile& AIni) { AIni.WriteString(cSection_General, name, value); }))
    RaiseError("Cannot write the settings file %s", {FFileName}, 0, llError);
}

TServerMode TZentakQuarnConfig::GetServerMode() const {
  const std::string value = GetValue("ServerMode", "smWeb");
  for (size_t i = 0; i < std::size(cServerModeNames); ++i)
    if (SameText(value, cServerModeNames[i])) return static_cast<TServerMode>(i);
  return cServerModeUnknown;
}

bool TZentakQuarnConfig::GetIsInitialized() const { return GetValue("Initialized", "0") == "1"; }

void TZentakQuarnConfig::SetIsInitialized(bool AValue) { SetValue("Initialized", AValue ? "1" : "0"); }

std::string TZentakQuarnConfig::GetQuarnName() const { return GetValue("QuarnName", ""); }

std::string TZentakQuarnConfig::GetQuarnDescription() const { return GetValue("QuarnDescription", ""); }

int32_t TZentakQuarnConfig::GetQuarnPort() const {
  const int32_t port = StrToInt(GetValue("QuarnBroadcastPort", "0"));
  return port == 0 ? GetActualHttpPort() : port;
}

std::string TZentakQuarnConfig::GetDataFolder() const { return GetValue("DataPath", ""); }

std::string TZentakQuarnConfig::GetBuildNumber() const { return GetValue("KWZServerVer", ""); }

bool TZentakQuarnConfig::GetReBuildComponents() const { return GetValue("ReBuildComponents", "0") == "1"; }

std::string TZentakQuarnConfig::GetSiteOrganisation() const { return Trim(GetValue("SiteOrganisation", "")); }

std::string TZentakQuarnConfig::GetIDSServiceUrl() const {
  return XApp().ResolveURL(GetValue(cSection_Services, "IdentityServiceURL", ""));
}

std::string TZentakQuarnConfig::GetSearchServiceUrl() const {
  return XApp().ResolveURL(GetValue(cSection_Services, "SearchServiceURL", ""));
}

std::string TZentakQuarnConfig::GetSecurityServiceURL() const {
  return GetValue(cSection_Services, "SecurityServiceURL", "");
}

std::string TZentakQuarnConfig::GetEDSServiceURL() const { return GetValue(cSection_Services, "EDSServiceURL", ""); }

std::string TZentakQuarnConfig::GetLibraryServiceURL() const {
  return GetValue(cSection_Services, "LibraryServiceURL", "");
}

std::string TZentakQuarnConfig::GetCatalogServiceURL() const {
  return GetValue(cSection_Services, "CatalogServiceURL", "");
}

std::string TZentakQuarnConfig::GetAcquisitionServiceURL() const {
  return GetValue(cSection_Services, "AcquisitionServiceURL", "");
}

std::string TZentakQuarnConfig::GetAppRegistryServiceURL() const {
  return GetValue(cSection_Services, "AppRegistryServiceURL", cDefaultAppRegistryServiceURL);
}

std::string TZentakQuarnConfig::GetSearchIndexName() const {
  return GetValue(cSection_Search, "SearchServiceIndex", "Quarnv1");
}

std::string TZentakQuarnConfig::GetVersion() const {
  const std::string version = GetValue(cSection_Products, "Zentak Quarn", "");
  return version.empty() ? GetValue(cSection_Products, "Zentak Quarn Server", "") : version;
}

// ---------------------------------------------------------------------------------------
// The process-wide instance.

namespace {

std::unique_ptr<TZentakQuarnConfig>& ConfigHolder() {
  static std::unique_ptr<TZentakQuarnConfig> holder;
  return holder;
}

std::atomic<TZentakQuarnConfig*> gv_ZentakQuarnConfig{nullptr};

}  // namespace

TZentakQuarnConfig& ZentakQuarnConfig() {
  TZentakQuarnConfig* config = gv_ZentakQuarnConfig.load(std::memory_order_acquire);
  if (!config) RaiseError("gv_ZentakQuarnConfig is not assigned!", 0, llError);
  return *config;
}

void CreateZentakQuarnConfig(const std::string& AFileName) {
  auto config = std::make_unique<TZentakQuarnConfig>(AFileName);
  gv_ZentakQuarnConfig.store(config.get(), std::memory_order_release);
  ConfigHolder() = std::move(config);
}

void FreeZentakQuarnConfig() {
  gv_ZentakQuarnConfig.store(nullptr, std::memory_order_release);
  ConfigHolder().reset();
}

}  // namespace quarn
