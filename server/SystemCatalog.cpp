/*
 * Builds the application catalog from the PXR package and the ini files around it, then answers
 * lookups by name, URL and host. Initialize drives the start: package sections fill owning lists
 * and hash lists that point into them, and locales, image bundles, languages, resource files,
 * templates and ini settings follow in an order that later steps rely on. Settings that may be
 * wanted earlier, such as the root folder and the base URLs, are worked out on first use under a
 * once flag or a lock. The base URL of a running request is kept per thread, marked with the
 * serial of its catalog.
 */
#include "server/SystemCatalog.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/IniText.h"
#include "base/SafePaths.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"

namespace quarn {

namespace {

namespace fs = std::filesystem;

// Strict integer reading of ini values: decimal, or hexadecimal after "$" or "0x". The sign,
// the base and the magnitude (false beyond `limit`).
bool ParseIniNumber(std::string_view text, uint64_t limit, bool& negative, int& base, uint64_t& magnitude) {
  std::string s = Trim(text);
  if (s.empty()) return false;
  negative = false;
  size_t i = 0;
  // One sign may stand before the base prefix, so "-$10" is minus sixteen. A sign or prefix with
  // no digit after it is refused by the length check below.
  if (s[i] == '-' || s[i] == '+') {
    negative = s[i] == '-';
    ++i;
  }
  base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    // Tests whether v * base + d stays within the limit without forming the product, which could
    // wrap. With a limit of 4294967296 and v = 429496729, the digit 6 passes because (4294967296 -
    // 6) / 10 is 429496729; the digit 7 gives 429496728 and is refused.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  magnitude = v;
  return true;
}

// Reads a 32-bit value and leaves `value` untouched when it returns false, so a caller must not
// use it then.
bool ParseIniInteger(std::string_view text, int32_t& value) {
  bool negative;
  int base;
  uint64_t magnitude;
  // The limit is wider than 32 signed bits on purpose: hexadecimal patterns up to $FFFFFFFF have
  // to get through to the step that turns them negative. The range check at the end refuses what
  // is still too large.
  if (!ParseIniNumber(text, uint64_t(1) << 32, negative, base, magnitude)) return false;
  int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  // Unsigned hexadecimal is read as a 32-bit pattern: $FFFFFFFF becomes 4294967295 - 4294967296 =
  // -1. Decimal 4294967295 is not converted and fails the range check, and so does $100000000.
  if (base == 16 && !negative && v <= 0xFFFFFFFFll && v > 0x7FFFFFFFll) v -= (int64_t(1) << 32);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// The folder that contains `path` (without its trailing "/").
std::string ParentFolder(const std::string& path) {
  std::string dir = ExtractFileDir(path);
  // When no folder part is left the root stands in, so that a file name can still be joined on to
  // the result.
  return dir.empty() ? std::string("/") : dir;
}

// Puts exactly one "/" in when the folder does not end with one. An empty folder gives a path from
// the root: "" and "a" become "/a".
std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string s(folder);
  if (s.empty() || s.back() != '/') s.push_back('/');
  s.append(name);
  return s;
}

// ---------------------------------------------------------------------------------------
// Hooks.

const TCatalogHost& CurrentCatalogHost() { return CatalogHost; }
const TCatalogServices& CurrentCatalogServices() { return CatalogServices; }

// ---------------------------------------------------------------------------------------
// The base URL of the request that the calling thread serves, per catalog.

std::atomic<uint64_t> gCatalogSerial{0};

// The slot names its catalog by serial and not by address, since a later catalog could be built at
// the address of a destroyed one. The first serial given out is 1, so 0 matches no catalog.
struct TThreadBaseURL {
  uint64_t Serial = 0;  // the catalog it belongs to; 0 for none
  std::string URL;
};
// There is one slot per thread, not one per catalog. When a thread turns to a second catalog, the
// URL it held for the first is overwritten, and the first answers with its FBaseURL again.
thread_local TThreadBaseURL tlBaseURL;

}  // namespace

// ---------------------------------------------------------------------------------------
// Ini files.

bool TIniFileReader::LoadFromFile(const std::string& AFileName) {
  // The old content goes before the file is read, so a failed load leaves an empty reader that
  // does not exist, and not the values of the file before. FExists is set last, after the text has
  // been taken in.
  FFileName = AFileName;
  FSections.clear();
  FExists = false;
  std::string text;
  if (!ReadIniFile(AFileName, text)) return false;
  SetText(text);
  FExists = true;
  return true;
}

void TIniFileReader::SetText(std::string_view AText) {
  FSections.clear();
  TSection* current = nullptr;
  ScanIniText(AText, StripQuotes, [&](const TIniLine& ALine) {
    switch (ALine.Kind) {
      case TIniLine::TKind::Section:
        current = nullptr;
        // A section name that comes again, in whatever letter case, continues the first one: [A]
        // with x=1 and a later [a] with y=2 make one section that holds both keys.
        for (auto& section : FSections)
          if (SameText(section.Name, ALine.Name)) current = &section;
        if (!current) {
          FSections.push_back(TSection{ALine.Name, {}});
          // Adding a section may move the others in memory, so the pointer is taken after the
          // insertion and one from before it must not be used.
          current = &FSections.back();
        }
        break;
      case TIniLine::TKind::Value:
        // Repeated keys are all kept here, in file order. FindEntry stops at the first, so the
        // first value in the file is the one that counts.
        current->Entries.push_back(TEntry{ALine.Name, ALine.Value, true});
        break;
      case TIniLine::TKind::Other:
        // A line without a value is kept, marked as such, because ReadSectionValues hands it out;
        // key lookups skip it. Such a line before the first section has nowhere to go and is
        // dropped.
        if (current) current->Entries.push_back(TEntry{ALine.Name, {}, false});
        break;
      default:
        break;
    }
  });
}

const TIniFileReader::TSection* TIniFileReader::FindSection(std::string_view ASection) const {
  for (const auto& section : FSections)
    if (SameText(section.Name, ASection)) return &section;
  return nullptr;
}

// Finds the first entry with a value under the key, ignoring letter case. The typed readers all go
// through here, so they agree on which of several equal keys wins. The pointer lasts until the
// next SetText or LoadFromFile.
const TIniFileReader::TEntry* TIniFileReader::FindEntry(std::string_view ASection, std::string_view AKey) const {
  const TSection* section = FindSection(ASection);
  if (!section) return nullptr;
  for (const auto& entry : section->Entries)
    if (entry.HasValue && SameText(entry.Name, AKey)) return &entry;
  return nullptr;
}

bool TIniFileReader::SectionExists(std::string_view ASection) const { return FindSection(ASection) != nullptr; }

bool TIniFileReader::ValueExists(std::string_view ASection, std::string_view AKey) const {
  return FindEntry(ASection, AKey) != nullptr;
}

std::string TIniFileReader::ReadString(std::string_view ASection, std::string_view AKey,
                                       std::string_view ADefault) const {
  const TEntry* entry = FindEntry(ASection, AKey);
  return entry ? entry->Value : std::string(ADefault);
}

// A value that is there but is no valid number is treated like a missing one: the caller gets the
// default and no sign of the difference.
int32_t TIniFileReader::ReadInteger(std::string_view ASection, std::string_view AKey, int32_t ADefault) const {
  const TEntry* entry = FindEntry(ASection, AKey);
  int32_t value;
  if (entry && ParseIniInteger(entry->Value, value)) return value;
  return ADefault;
}

int64_t TIniFileReader::ReadInt64(std::string_view ASection, std::string_view AKey, int64_t ADefault) const {
  const TEntry* entry = FindEntry(ASection, AKey);
  bool negative;
  int base;
  uint64_t magnitude;
  // The magnitude is bounded by INT64_MAX for both signs, so the lowest 64-bit value reads as the
  // default. Hexadecimal is not taken as a bit pattern here, unlike in ReadInteger: sixteen F
  // digits also give the default.
  if (!entry || !ParseIniNumber(entry->Value, uint64_t(INT64_MAX), negative, base, magnitude)) return ADefault;
  return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

bool TIniFileReader::ReadBool(std::string_view ASection, std::string_view AKey, bool ADefault) const {
  const TEntry* entry = FindEntry(ASection, AKey);
  if (!entry) return ADefault;
  int32_t value;
  // Numbers are tried first, and any number but zero means true, so "2" and "-1" are true. Only
  // then are the four words compared; other text, or a number beyond 32 bits, gives the default.
  if (ParseIniInteger(entry->Value, value)) return value != 0;
  if (SameText(entry->Value, "true") || SameText(entry->Value, "yes")) return true;
  if (SameText(entry->Value, "false") || SameText(entry->Value, "no")) return false;
  return ADefault;
}

// Lists the names of the keys that have a value, in file order. The caller's list is emptied
// first, so an unknown section gives an empty list and not the old content.
void TIniFileReader::ReadSection(std::string_view ASection, TStringList& AKeys) const {
  AKeys.Clear();
  const TSection* section = FindSection(ASection);
  if (!section) return;
  for (const auto& entry : section->Entries)
    if (entry.HasValue && AKeys.IndexOf(entry.Name) < 0) AKeys.Add(entry.Name);
}

void TIniFileReader::ReadSectionValues(std::string_view ASection, TStringList& ALines) const {
  ALines.Clear();
  const TSection* section = FindSection(ASection);
  if (!section) return;
  // Lines with a key follow the same rule as FindEntry, the first value winning, while lines
  // without a value are added even when they repeat. "a=1", "b", "a=2", "b" come out as "a=1",
  // "b", "b".
  for (const auto& entry : section->Entries) {
    if (!entry.HasValue) {
      ALines.Add(entry.Name);
    } else if (ALines.IndexOfName(entry.Name) < 0) {
      ALines.Add(entry.Name + "=" + entry.Value);
    }
  }
}

void TIniFileReader::ReadSections(TStringList& ASections) const {
  ASections.Clear();
  for (const auto& section : FSections) ASections.Add(section.Name);
}

// ---------------------------------------------------------------------------------------
// Helpers.

std::string NormalizeResourceURL(std::string_view AName) {
  // Brings a name to the form of the resource keys: "/js/app.js" becomes "js\app.js". Just one
  // leading separator is removed, so "//a" becomes "\a". Lookups must use the same form that
  // LoadResourceFiles stores.
  std::string s(AName);
  std::replace(s.begin(), s.end(), '/', '\\');
  if (!s.empty() && s.front() == '\\') s.erase(0, 1);
  return s;
}

// Tells whether the URL is the folder itself or lies under it. For the folder "/quarn/" the URLs
// "quarn", "/quarn/page" and "quarn?x=1" match. The folder "/" is reduced to nothing, and an
// ordinary URL such as "page" does not match it.
bool URLMatchesVirtualFolder(std::string_view AURL, std::string_view AVirtualFolder) {
  if (!AURL.empty() && AURL.front() == '/') AURL.remove_prefix(1);
  if (!AVirtualFolder.empty() && AVirtualFolder.front() == '/') AVirtualFolder.remove_prefix(1);
  // A folder written with a trailing "/" ("/quarn/") means the same folder.
  if (!AVirtualFolder.empty() && AVirtualFolder.back() == '/') AVirtualFolder.remove_suffix(1);
  if (!StartsText(AURL, AVirtualFolder)) return false;
  if (AURL.size() == AVirtualFolder.size()) return true;
  // The URL starts with the folder and differs from it in length, so there is a character at this
  // place. Without looking at it, "quarnold/x" would pass as part of the folder "quarn".
  char next = AURL[AVirtualFolder.size()];
  return next == '/' || next == '?';
}

// ---------------------------------------------------------------------------------------
// POST limits.

TPostSubmitLimits::TPostSubmitLimits() {
  // The limits are in bytes, 1048576 being 1 MiB and 5242880 being 5 MiB. "*" serves request types
  // that have no limit of their own. The ini section "PostLimits" can replace these or add others.
  AddLimit("soap", 1048576);
  AddLimit("blob", 1048576);
  AddLimit("upl", 5242880);
  AddLimit("*", 1048576);
}

int TPostSubmitLimits::IndexOf(std::string_view ARequestType) const {
  // The binary search needs FLimits sorted by CompareText, which AddLimit keeps up by where it
  // inserts. A different comparison in either place would make entries impossible to find.
  auto it = std::lower_bound(FLimits.begin(), FLimits.end(), ARequestType,
                             [](const auto& entry, std::string_view key) { return CompareText(entry.first, key) < 0; });
  if (it != FLimits.end() && CompareText(it->first, ARequestType) == 0) return static_cast<int>(it - FLimits.begin());
  return -1;
}

// Sets a limit, replacing the one of the same type if there is one, so a type has a single entry
// whatever its letter case.
void TPostSubmitLimits::AddLimit(std::string_view ARequestType, int64_t ALimit) {
  int i = IndexOf(ARequestType);
  if (i >= 0) {
    FLimits[static_cast<size_t>(i)].second = ALimit;
    return;
  }
  // The type is new, so this is the place of the first greater entry; inserting there keeps the
  // order that IndexOf searches by.
  auto it = std::lower_bound(FLimits.begin(), FLimits.end(), ARequestType,
                             [](const auto& entry, std::string_view key) { return CompareText(entry.first, key) < 0; });
  FLimits.insert(it, {std::string(ARequestType), ALimit});
}

bool TPostSubmitLimits::GetLimit(std::string_view ARequestType, int64_t& ALimit) const {
  int i = IndexOf(ARequestType);
  if (i < 0) return false;
  ALimit = FLimits[static_cast<size_t>(i)].second;
  return true;
}

// The limit itself is already too much: "upl" takes 5242879 bytes and refuses 5242880. A limit of
// zero or less refuses every request of non-negative size, and a type with neither its own limit
// nor "*" is accepted.
bool TPostSubmitLimits::CanAccept(std::string_view ARequestType, int64_t ARequestSize) const {
  int64_t limit;
  if (!GetLimit(ARequestType, limit) && !GetLimit("*", limit)) return true;
  if (limit < 0) return false;
  return ARequestSize < limit;
}

// ---------------------------------------------------------------------------------------
// The catalog.

TCatalog::TCatalog() : FSerial(++gCatalogSerial) {
  // The members keep a plain pointer to this catalog, so it has to stay at one address for as long
  // as they live.
  Background.SetCatalog(this);
  FJScriptManager.OwnerCatalog = this;
  FLanguages.ScriptManager = &FJScriptManager;
  FLanguages.OwnerCatalog = this;
}

// Only the slot of the thread that destroys the catalog can be cleared from here. Slots of other
// threads may keep the old URL, but no later catalog gets that serial.
TCatalog::~TCatalog() {
  // A thread that served requests for this catalog must not answer its base URL later.
  if (tlBaseURL.Serial == FSerial) tlBaseURL = {};
}

void TCatalog::FatalStop(const std::string& AMessage) const {
  // Logged at fatal level and raised for the host to report; the process goes on.
  WriteToXAppLog(AMessage, true);
  RaiseError(AMessage, 0, llFatal);  // not reached
}

// The name goes into file names, folder names and environment variables alike, so a different
// answer from the host moves them together. Without the hook it is "Quarn".
std::string TCatalog::GetProperty_ApplicationName() const {
  const TCatalogHost& host = CurrentCatalogHost();
  return host.ApplicationName ? host.ApplicationName() : std::string("Quarn");
}

TRunMode TCatalog::GetServerMode() const {
  const TCatalogHost& host = CurrentCatalogHost();
  return host.ServerMode ? host.ServerMode() : quarn::GetServerMode();
}

// A type other than stand-alone counts as a plug-in whatever mode the server reports. XAppType
// comes from the package's global section, so callers that depend on the mode belong after it.
TRunMode TCatalog::GetRunMode() const { return XAppType != xtStandAlone ? rmPlugIn : GetServerMode(); }

// ----- root and folders

void TCatalog::LoadRoot() const {
  // The first source that names a root wins: the environment variable, the machine's ini file, the
  // published root, the host's program folder, and last the folder of the running executable. The
  // once flag fixes the answer, so later changes to these sources have no effect on this catalog.
  std::call_once(FRootOnce, [this] {
    const TCatalogHost& host = CurrentCatalogHost();
    const std::string app = GetProperty_ApplicationName();
    // For the application name "Quarn" the variable is QUARN_ROOT_DIRECTORY.
    std::string root = GetEnvironmentVariable(UpperCase(app) + "_ROOT_DIRECTORY");
    if (root.empty()) {
      std::string machineIni = host.MachineIniFile ? host.MachineIniFile() : "/etc/" + app + ".ini";
      TIniFileReader ini(machineIni);
      root = ini.ReadString("Configuration", "RootDirectory");
    }
    if (root.empty()) root = GetPublishedRootDirectory();
    if (root.empty()) {
      if (host.ProgramFolder) {
        root = host.ProgramFolder();
      } else {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        // If the link to the executable cannot be read, the current directory is used instead, so
        // a root is still found.
        root = ec ? GetCurrentDir() : exe.parent_path().string();
      }
    }
    // One trailing "/" goes, because ParentFolder works on a path without it: the parent of
    // "/srv/quarn" is "/srv". The root "/" itself is left as it is.
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    fRootDirectory = root;
    fModuleFileName = XAppType != xtStandAlone ? JoinPath(root, "lib" + app + ".so") : JoinPath(root, app);
    fLoaded = true;
    // A system application is known by a "system.node" file beside its root folder or by its path.
    // The answer moves the log folder up one level and keeps SetBaseURL from using the published
    // URL.
    FIsSystemApp = FileExists(JoinPath(ParentFolder(root), "system.node")) ||
                   LowerCase(root).find("polvex/agent") != std::string::npos;
  });
}

const std::string& TCatalog::GetProperty_RootDirectory() const {
  LoadRoot();
  return fRootDirectory;
}

const std::string& TCatalog::GetProperty_ModuleFileName() const {
  LoadRoot();
  return fModuleFileName;
}

bool TCatalog::GetIsSystemApp() const {
  LoadRoot();
  return FIsSystemApp;
}

std::string TCatalog::GetProperty_LogDirectory() const {
  // Both values are fetched before the lock is taken. They are guarded by their own once flag, so
  // FLazyLock has to cover just the cached path.
  const std::string& root = GetProperty_RootDirectory();
  bool systemApp = GetIsSystemApp();
  std::lock_guard<std::mutex> lock(FLazyLock);
  if (fLogDirectory.empty()) {
    // With the root "/srv/quarn" the folder is "/srv/quarn/Log/", and for a system application
    // "/srv/Log/".
    std::string base = systemApp ? ParentFolder(root) : root;
    fLogDirectory = IncludeTrailingPathDelimiter(base) + "Log/";
  }
  return fLogDirectory;
}

// Replaces the log folder from now on. An empty path counts as not set, so the next read works out
// the default again.
void TCatalog::SetProperty_LogDirectory(std::string_view APath) {
  std::lock_guard<std::mutex> lock(FLazyLock);
  fLogDirectory = APath;
}

// For the root "/srv/quarn" and the name "Quarn" this is "/srv/quarn/_QuarnLanguages/", with the
// trailing "/".
std::string TCatalog::GetProperty_LanguagesDirectory() const {
  return JoinPath(GetProperty_RootDirectory(), "_" + GetProperty_ApplicationName() + "Languages") + "/";
}

std::string TCatalog::GetResourceFolder() const {
  const TCatalogHost& host = CurrentCatalogHost();
  if (host.ResourceFolder) return host.ResourceFolder(*this);
  return JoinPath(GetProperty_RootDirectory(), "_" + GetProperty_ApplicationName() + "Resources");
}

std::string TCatalog::GetPackageFileName() const {
  return JoinPath(GetProperty_RootDirectory(), GetProperty_ApplicationName() + ".Pxr");
}

std::string TCatalog::GetApplicationIniFileName() const {
  return JoinPath(GetProperty_RootDirectory(), GetProperty_ApplicationName() + ".ini");
}

std::string TCatalog::GetSystemNodeFileName() const {
  return JoinPath(ParentFolder(GetProperty_RootDirectory()), "system.node");
}

std::string TCatalog::GetProperty_NodeID() const {
  std::string file = GetSystemNodeFileName();
  std::lock_guard<std::mutex> lock(FLazyLock);
  // An empty result is not remembered: while the file or its key is missing, each call reads the
  // file again, and an ID written later is picked up. The lock is held during the read, and the
  // caller gets a copy.
  if (fNodeID.empty()) fNodeID = TIniFileReader(file).ReadString("General", "NodeID");
  return fNodeID;
}

const TIniFileReader& TCatalog::ApplicationIni() const {
  // The file is read once for the catalog's life, so later edits to it are not seen. When it is
  // missing the reader stays empty and Exists() tells so.
  std::call_once(FAppIniOnce, [this] { FAppIni.LoadFromFile(GetApplicationIniFileName()); });
  return FAppIni;
}

// The account of "system.node" replaces the default connector's. Its password is taken only
// when no one but the file's owner can read the file.
void TCatalog::ReadSystemNodeAccount() {
  std::string file = GetSystemNodeFileName();
  TIniFileReader node(file);
  if (!node.Exists()) return;
  // A key that is absent leaves the package's user name in place. The name is taken whatever the
  // file's mode; the mode decides about the password alone.
  if (node.ValueExists("General", "WindowsUserName"))
    DefaultDBConnector.DBUserID = node.ReadString("General", "WindowsUserName");
  if (node.ValueExists("General", "WindowsPassword")) {
    struct stat st;
    // The mask covers the rights of the group and of others: mode 0600 gives 0 and passes, while
    // 0640 leaves 040 and the password is refused. A failing stat refuses it too.
    if (stat(file.c_str(), &st) == 0 && (st.st_mode & 077) == 0) {
      DefaultDBConnector.DBPassword = node.ReadString("General", "WindowsPassword");
    } else {
      Logger().Warn("The password in \"%s\" is not used: others can read the file (make it mode 0600)", {file});
    }
  }
}

// ----- base URLs

const TStringList& TCatalog::GetProperty_BaseURLs() const {
  // The ini file's URLs come first, then the environment variable, then the package's published
  // URL, each later source being asked only if the list is still empty. The list is made once, so
  // a first call before the global section is read would miss the published URL.
  std::call_once(FBaseURLsOnce, [this] {
    const TIniFileReader& ini = ApplicationIni();
    if (ini.Exists()) {
      std::string url = ini.ReadString("Configuration", "BaseURL");
      if (!url.empty()) fBaseURLs.Add(url);
      TStringList keys;
      ini.ReadSection("Configuration", keys);
      // No more URLs can be named than the section has keys.
      int32_t count = std::min<int32_t>(ini.ReadInteger("Configuration", "BaseURLCount", 0), keys.Count());
      // With BaseURLCount=3 the keys BaseURL0 to BaseURL2 are read. A gap in the numbering is
      // skipped, and a negative count makes no pass at all.
      for (int32_t i = 0; i < count; ++i) {
        url = ini.ReadString("Configuration", "BaseURL" + std::to_string(i));
        if (!url.empty()) fBaseURLs.Add(url);
      }
    }
    if (fBaseURLs.Empty()) {
      std::string url = GetEnvironmentVariable(UpperCase(GetProperty_ApplicationName()) + "_BASE_URL");
      if (!url.empty()) fBaseURLs.Add(url);
    }
    if (fBaseURLs.Empty() && !fPublishedBaseURL.empty()) fBaseURLs.Add(fPublishedBaseURL);
  });
  return fBaseURLs;
}

void TCatalog::AddBaseURL(std::string_view AURL) {
  // Fills the list from its sources first. Otherwise the added URL would make the list non-empty
  // and the later first read would pass over the environment variable and the published URL.
  // Requests walk the list without a lock, so URLs are to be added before serving begins.
  GetProperty_BaseURLs();
  fBaseURLs.Add(std::string(AURL));
}

// Picks the base URL of a request and stores it in the calling thread's slot, where
// GetProperty_BaseURL finds it later. The reference points into that slot and changes with the
// next detection or reset on this thread.
const std::string& TCatalog::DetectCurrentBaseURL(std::string_view ARequestURL) {
  const TStringList& urls = GetProperty_BaseURLs();
  TThreadBaseURL& current = tlBaseURL;
  current.Serial = FSerial;
  // Without a configured URL the one that SetBaseURL made stands in.
  if (urls.Empty()) {
    current.URL = FBaseURL;
    return current.URL;
  }
  // The query is cut off so that its content plays no part in the match; a URL without "?" stays
  // whole.
  std::string_view url = ARequestURL.substr(0, ARequestURL.find('?'));
  if (!url.empty() && url.front() == '/') url.remove_prefix(1);
  for (const auto& item : urls) {
    // The first match in list order wins, not the longest. With "/app" listed before "/app/admin",
    // the URL "/app/admin/x" gets "/app/", so the more specific folder has to be listed first.
    if (URLMatchesVirtualFolder(url, item.Text)) {
      current.URL = item.Text;
      if (current.URL.empty() || current.URL.back() != '/') current.URL.push_back('/');
      return current.URL;
    }
  }
  // When no listed folder matches, the request is served from "/" and not from FBaseURL.
  current.URL = "/";
  return current.URL;
}

// A thread that has detected no URL for this catalog gets the catalog's own FBaseURL. Otherwise
// the reference is to the thread's slot, so copy it if it must outlast the request.
const std::string& TCatalog::GetProperty_BaseURL() const {
  const TThreadBaseURL& current = tlBaseURL;
  return current.Serial == FSerial ? current.URL : FBaseURL;
}

// Empties the thread's slot so that its next work does not inherit this request's URL. A slot that
// belongs to another catalog is left alone.
void TCatalog::ResetCurrentBaseURL() const {
  if (tlBaseURL.Serial == FSerial) tlBaseURL = {};
}

void TCatalog::SetBaseURL() {
  FBaseURL = "/";
  // The published URL is used just for the two web server plug-in types and not for a system
  // application; the others keep "/". Both "quarn" and "/quarn/" become "/quarn/". The test for an
  // empty URL also makes the look at its first character below valid.
  if ((XAppType == xtIISPlugin || XAppType == xtApachePlugin) && !GetIsSystemApp() && !fPublishedBaseURL.empty()) {
    std::string_view published = fPublishedBaseURL;
    if (published.front() == '/') published.remove_prefix(1);
    FBaseURL += published;
    if (FBaseURL.back() != '/') FBaseURL.push_back('/');
  }
}

// An absolute URL is returned as it is. With the base "/quarn/", "js/app.js" becomes
// "/quarn/js/app.js?cls=res&xid=" and the GUID. The base depends on the calling thread, so the
// same name can give different results on different threads.
std::string TCatalog::ComposeResourceURL(std::string_view AFileName) const {
  if (IsURLAbsolute(AFileName)) return std::string(AFileName);
  return GetProperty_BaseURL() + std::string(AFileName) + "?cls=res&xid=" + XAppGUID;
}

// ----- pages and themes

TPageData* TCatalog::FindPageByURL(std::string_view AResourceName,
                                   std::vector<std::unique_ptr<TURLParameter>>& AParams) const {
  // The URL is split once and tried against the pages in turn. Among the pages that match, the one
  // with the longest name wins, and the earlier one if the lengths are equal.
  const std::vector<std::string> pieces = SplitURLPieces(AResourceName);
  TPageData* best = nullptr;
  std::vector<std::unique_ptr<TURLParameter>> bestParams;
  std::vector<std::unique_ptr<TURLParameter>> params;
  std::string name;
  for (const auto& page : PageDataList) {
    params.clear();
    if (!page->MatchesURL(pieces, name, params)) continue;
    if (!best || page->Name.size() > best->Name.size()) {
      best = page.get();
      // Keeps the winner's parameters. The swap leaves those of the previous best in `params`,
      // which the next pass clears.
      bestParams.swap(params);
    }
  }
  // The parameters are appended to what the caller's list holds already, and nothing is added when
  // no page matched.
  for (auto& param : bestParams) AParams.push_back(std::move(param));
  return best;
}

bool TCatalog::IsThemedValue(std::string_view AValue) { return StartsText(AValue, "#THEME#"); }

bool TCatalog::GetThemedValue(std::string_view AThemeName, std::string_view AThemedValue, std::string& AValue) const {
  const TTheme* theme = GetProperty_Theme(AThemeName);
  // The default theme stands in for an unknown theme, not for a missing value: a theme that exists
  // but lacks the name gives false.
  if (!theme) theme = GetProperty_Theme(DefaultTheme);
  if (!theme) return false;
  std::string_view name = AThemedValue;
  // The marker "#THEME#" is seven characters long. A name without it is looked up as it stands.
  if (IsThemedValue(name)) name.remove_prefix(7);
  int index = theme->Data.IndexOfName(name);
  if (index < 0) return false;
  AValue = theme->Data.ValueFromIndex(index);
  return true;
}

// ----- data connectors

void TCatalog::AddServiceConnector(TCatalogConnector AConnector) { ServiceConnectors.push_back(std::move(AConnector)); }

// The ID is compared exactly, letter case included, unlike the names of themes and packages. The
// result points into ServiceConnectors and is not to be kept across AddServiceConnector.
const TCatalogConnector* TCatalog::FindServiceConnector(std::string_view AConnectorID) const {
  for (const auto& entry : ServiceConnectors)
    if (entry.ConnectorID == AConnectorID) return &entry;
  return nullptr;
}

TCatalogDataConnector* TCatalog::GetServiceConnectorByGUID(std::string_view AConnectorID) const {
  const TCatalogConnector* entry = FindServiceConnector(AConnectorID);
  return entry ? entry->Service() : nullptr;
}

const TCatalogConnector* TCatalog::GetDefaultConnectorEntry() const {
  // The quick way without the lock. This acquire pairs with the release store below, so a thread
  // that sees the flag also sees the finished FDefaultConnector.
  if (FDefaultConnectorMade.load(std::memory_order_acquire)) return &FDefaultConnector;
  // Made from the package's settings: not before they are read.
  if (!FGlobalDataRead) return nullptr;
  std::lock_guard<std::mutex> lock(FConnectorLock);
  // Another thread may have made the connector while this one waited, so the flag is read again.
  // The lock already orders the memory, which is why a relaxed read is enough.
  if (!FDefaultConnectorMade.load(std::memory_order_relaxed)) {
    const TCatalogServices& services = CurrentCatalogServices();
    if (!services.CreateDefaultDBConnector) return nullptr;
    TCatalogConnector made = services.CreateDefaultDBConnector(DefaultDBConnector);
    // A failed attempt leaves the flag unset, so the next call tries again.
    if (!made.Connector) return nullptr;
    FDefaultConnector = std::move(made);
    // Set last: once the flag is up, readers use FDefaultConnector without the lock, so it must
    // not change after this.
    FDefaultConnectorMade.store(true, std::memory_order_release);
  }
  return &FDefaultConnector;
}

TCatalogDataConnector* TCatalog::GetDefaultDBConnector() const {
  const TCatalogConnector* entry = GetDefaultConnectorEntry();
  return entry ? entry->Database : nullptr;
}

TCatalogDataConnector* TCatalog::GetDefaultServiceConnector() const {
  const TCatalogConnector* entry = GetDefaultConnectorEntry();
  return entry ? entry->Service() : nullptr;
}

// Takes over the link and sets its owner unless it has one already. The pointer returned is to the
// link itself, which stays where it is when the list grows.
THTMLHeaderLink* TCatalog::AddHTMLHeaderLink(std::unique_ptr<THTMLHeaderLink> ALink) {
  if (!ALink->OwnerCatalog) ALink->OwnerCatalog = this;
  FHTMLHeaderLinks.push_back(std::move(ALink));
  return FHTMLHeaderLinks.back().get();
}

// ----- lookups

namespace {

template <class T>
T* Lookup(const THashStringList& list, std::string_view key) {
  // The cast to T is not checked, so a caller must name the type whose objects were put into that
  // list. A missing key and a key stored with a null object both give null.
  TObject* obj = nullptr;
  return list.GetValue(key, obj) ? static_cast<T*>(obj) : nullptr;
}

}  // namespace

// The name may be written with "/" or "\" and with or without one in front: "/js/app.js" finds the
// resource "js\app.js".
TResourceData* TCatalog::GetProperty_ResourceData(std::string_view AName) const {
  return Lookup<TResourceData>(ResourceList, NormalizeResourceURL(AName));
}

TResourceData* TCatalog::GetProperty_BrowserDebugModule(std::string_view AName) const {
  return Lookup<TResourceData>(BrowserDebugModuleList, NormalizeResourceURL(AName));
}

TReportData* TCatalog::GetProperty_ReportData(std::string_view AName) const {
  return Lookup<TReportData>(ReportList, NormalizeResourceURL(AName));
}

TFormData* TCatalog::GetProperty_FormData(std::string_view AName) const {
  return Lookup<TFormData>(FormList, NormalizeResourceURL(AName));
}

TWebDocumentData* TCatalog::GetProperty_DocumentData(std::string_view AName) const {
  // Reports come first, so a report hides a form of the same name.
  if (TWebDocumentData* report = GetProperty_ReportData(AName)) return report;
  return GetProperty_FormData(AName);
}

TPageData* TCatalog::GetProperty_PageData(std::string_view AName) const {
  // Page names are not normalized like resource names: one leading "\" is dropped, and a "/" stays
  // part of the name.
  if (!AName.empty() && AName.front() == '\\') AName.remove_prefix(1);
  return Lookup<TPageData>(PageList, AName);
}

TTableData* TCatalog::GetProperty_TableData(std::string_view AName) const {
  return Lookup<TTableData>(TableList, NormalizeResourceURL(AName));
}

TQueryData* TCatalog::GetProperty_QueryData(std::string_view AName) const {
  return Lookup<TQueryData>(QueryList, NormalizeResourceURL(AName));
}

TTableData* TCatalog::GetProperty_DatasetData(std::string_view AName) const {
  // Tables come first, so a table hides a query of the same name; the query can still be had
  // through GetProperty_QueryData.
  if (TTableData* table = GetProperty_TableData(AName)) return table;
  return GetProperty_QueryData(AName);
}

TTableData* TCatalog::GetTableBySysName(std::string_view ASysName) const {
  return Lookup<TTableData>(SysNameTableList, ASysName);
}

TLocaleInfo* TCatalog::GetProperty_LocaleInfo(std::string_view AName) const {
  // An empty name asks for the default locale, which LoadLocales sets.
  if (AName.empty()) return FDefaultLocale;
  return Lookup<TLocaleInfo>(LocaleList, AName);
}

TObject* TCatalog::GetProperty_ImageBundle(std::string_view AName) const {
  return Lookup<TObject>(ImageBundleList, AName);
}

TTheme* TCatalog::GetProperty_Theme(std::string_view AName) const {
  std::string name = NormalizeResourceURL(AName);
  for (const auto& theme : AvailableThemes)
    if (SameText(theme->Name, name)) return theme.get();
  return nullptr;
}

TModuleData* TCatalog::GetProperty_ModuleData(std::string_view AName) const {
  return Lookup<TModuleData>(ModuleList, AName);
}

TDBFieldInfo* TCatalog::GetTableFieldByName(std::string_view ATableName, std::string_view AFieldName) const {
  // Only tables are searched here, not queries. An unknown table gives null, just as the lookup
  // before it does.
  TTableData* table = GetProperty_TableData(ATableName);
  return table ? table->GetFieldByName(AFieldName) : nullptr;
}

TDBFieldInfo* TCatalog::GetTableFieldBySysName(std::string_view ATableSysName,
                                               std::string_view AFieldSysName) const {
  TTableData* table = GetTableBySysName(ATableSysName);
  return table ? table->GetFieldBysysName(AFieldSysName) : nullptr;
}

std::string TCatalog::GetMIMEType(std::string_view AExtension) const {
  TMIMEType* row = Lookup<TMIMEType>(MIMETypeList, AExtension);
  return row ? row->MimeType : std::string();
}

// Null has a meaning here: a form and not a page is the default, or the named page is not in the
// catalog.
TPageData* TCatalog::DefaultPage() const {
  return UseFormAsDefaultPage ? nullptr : GetProperty_PageData(DefaultPageName);
}

const TStringList* TCatalog::GetPackageConfig(std::string_view APackageID) const {
  for (const auto& [id, settings] : FPackageConfigs)
    if (SameText(id, APackageID)) return &settings;
  return nullptr;
}

bool TCatalog::ResourceFileExists(std::string_view ARelativePath) const {
  return ResourceFiles.KeyExists(NormalizeResourceURL(ARelativePath));
}

// Makes the module and returns a pointer to it. ModuleDataList owns it, while ModuleList just
// points to it, keyed by name. The object does not move when the owning list grows, so both
// pointers stay good.
TModuleData* TCatalog::AddModule(std::string AName) {
  auto module = std::make_unique<TModuleData>(std::move(AName));
  module->OwnerCatalog = this;
  TModuleData* p = module.get();
  ModuleList.AddValue(p->Name, p);
  ModuleDataList.push_back(std::move(module));
  return p;
}

// Reports and forms are indexed in separate lists but owned together by FWebDocs, so
// LoadDocumentTemplates reaches both in one loop.
TReportData* TCatalog::AddReport(std::string AName) {
  auto report = std::make_unique<TReportData>(std::move(AName));
  report->OwnerCatalog = this;
  TReportData* p = report.get();
  ReportList.AddValue(p->Name, p);
  FWebDocs.push_back(std::move(report));
  return p;
}

TFormData* TCatalog::AddForm(std::string AName) {
  auto form = std::make_unique<TFormData>(std::move(AName));
  form->OwnerCatalog = this;
  TFormData* p = form.get();
  FormList.AddValue(p->Name, p);
  FWebDocs.push_back(std::move(form));
  return p;
}

TMIMEType* TCatalog::AddMIMEType(std::string AExtension, std::string AMimeType) {
  auto row = std::make_unique<TMIMEType>(std::move(AExtension), std::move(AMimeType));
  TMIMEType* p = row.get();
  MIMETypeList.AddValue(p->Extension, p);
  MIMETypes.push_back(std::move(row));
  return p;
}

void TCatalog::AddHTMLHeader(std::string_view ALine) {
  if (HTMLHeaders.IndexOf(ALine) < 0) HTMLHeaders.Add(std::string(ALine));
}

// ----- start-up

void TCatalog::Initialize() {
  if (FInitState == isDone) return;
  // A start that failed half-way leaves a catalog that must not pass for a loaded one.
  if (FInitState != isNone) RaiseError("The application catalog failed to load and cannot be used", 0, llFatal);
  // The state is failed until the last step is through. If a step raises, a second call is refused
  // above and does not load the lists a second time on top of half-filled ones.
  FInitState = isFailed;
  Logger().Info("Loading Application Resources (PXR)...");
  // The package comes first: locales, image bundles and document templates are all looked up among
  // the resources it registers, and the run mode depends on its XAppType.
  LoadResourcesFromPXRFile();
  Logger().Info("Loading Documents catalog data...");
  Logger().Info("Loading Service Connectors catalog data...");
  LoadServiceConnectors();
  Logger().Info("Loading locales...");
  LoadLocales();
  Logger().Info("Loading image bundles...");
  LoadImageBundles();
  Logger().Info("Loading localized data...");
  LoadLanguages();
  Logger().Info("Scanning resource files...");
  LoadResourceFiles();
  Logger().Info("Loading document templates...");
  // Comes after the image bundles, since a template is handed the bundle that shares its name.
  LoadDocumentTemplates();
  TRunMode mode = GetRunMode();
  // In another run mode the forwarding table, the plug-ins and the POST limits of the ini file are
  // not read. A catalog of a plug-in type counts as rmPlugIn and reads them.
  if (mode == rmMaster || mode == rmWorker || mode == rmDebug || mode == rmPlugIn) {
    Logger().Info("Loading configuration from ini file...");
    LoadConfigFromIniFile();
  }
  Logger().Info("Catalog initialization complete");
  FInitState = isDone;
}

void TCatalog::LoadResourcesFromPXRFile() {
  const std::string file = GetPackageFileName();
  if (!FileExists(file)) FatalStop(Format("PXR file \"%s\" not found! The XApp will now terminate", file));
  try {
    FPackage.Open(file);
  } catch (const EPVXException& e) {
    FatalStop(e.Message());
  }
  const TDateTime loadTime = Now();
  // The Apache command mode needs the global section alone: entries before it are passed over, and
  // the loop ends as soon as it has been read.
  const bool apacheCommand = GetServerMode() == rmApacheCmd;

  // Section errors name the package and the section; they stop the start.
  auto readSection = [&](const TPackageEntry& entry, auto&& read) {
    TPackageReader reader(entry.Data, file, DescribePackageEntry(entry.Name));
    try {
      read(reader);
    } catch (const EPVXException& e) {
      FatalStop(e.Message());
    }
  };

  for (const TPackageEntry& entry : FPackage.Entries()) {
    std::string_view section = entry.SectionName();
    if (entry.IsSection() && section == cSectionGlobalCatalog) {
      readSection(entry, [this](TPackageReader& r) { LoadGlobalCatalogData(r); });
      if (apacheCommand) return;
      // Checked as soon as the settings are known, so a start without its database stops before
      // the entries that follow are loaded.
      if (FRequiresPXD) CheckConnectionToDatabase();
      continue;
    }
    if (apacheCommand) continue;
    if (!entry.IsSection()) {
      // A section is read at its place in the package, so one that depends on another, as the
      // browser constants do on XAppType, has to stand after it.
      AddResourceEntry(entry, loadTime);
    } else if (section == cSectionModuleCatalog) {
      readSection(entry, [this](TPackageReader& r) { LoadModulesCatalogData(r); });
    } else if (section == cSectionTableCatalog) {
      readSection(entry, [this](TPackageReader& r) { LoadTableQueryData(r); });
    } else if (section == cSectionDocumentCatalog) {
      readSection(entry, [this](TPackageReader& r) { LoadDocCatalogData(r); });
    } else if (section == cSectionPageCatalog) {
      readSection(entry, [this](TPackageReader& r) { LoadPageCatalogData(r); });
    } else if (section == cSectionXAppGUID) {
      readSection(entry, [this](TPackageReader& r) { XAppGUID = r.ReadString(); });
    } else if (section == cSectionThemeData) {
      readSection(entry, [this](TPackageReader& r) { LoadThemesData(r); });
    } else if (StartsText(section, cSectionLocalConstsBrowser)) {
      readSection(entry, [this](TPackageReader& r) { LoadLocalConstsBrowserData(r); });
    } else if (section == cSectionJavaScriptFilesInfo) {
      readSection(entry, [this](TPackageReader& r) { LoadJavaScriptFilesInfo(r); });
    } else if (section == cSectionPackagesConfig) {
      readSection(entry, [this](TPackageReader& r) { LoadPackagesConfig(r); });
    } else if (section == cSectionLocales) {
      readSection(entry, [this](TPackageReader& r) { LoadLocalesList(r); });
    } else {
      AddResourceEntry(entry, loadTime);  // a name that only looks like a section
    }
  }
}

void TCatalog::AddResourceEntry(const TPackageEntry& AEntry, TDateTime ALoadTime) {
  std::string_view name = AEntry.Name;
  // The marker in front of the name sends the entry to the debug modules. It is cut off, so
  // GetProperty_BrowserDebugModule finds the module by its plain name and the resource of the same
  // name stays separate.
  const bool debugModule = !name.empty() && name.front() == cPackageDebugModuleMarker;
  if (debugModule) name.remove_prefix(1);
  auto resource = std::make_unique<TResourceData>(std::string(name), std::string(AEntry.Extension),
                                                  AEntry.Data.data(), static_cast<int32_t>(AEntry.Data.size()),
                                                  ALoadTime);
  // The digest has read the bytes in; give their pages back until a request needs them.
  if (!resource->ETag().empty() && AEntry.Data.size() >= 2 * static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounds the start up and the end down to whole pages, so that pages shared with neighbouring
    // entries are left alone. With pages of 4096 bytes, data at 5000 of length 10000 gives 8192 to
    // 12288, one page.
    uintptr_t begin = (reinterpret_cast<uintptr_t>(AEntry.Data.data()) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(AEntry.Data.data()) + AEntry.Data.size()) & ~(page - 1);
    // For a file mapping the next read brings the pages back from the file. The entry's data has
    // to be such a mapping, with no changes in memory: dropped anonymous memory would read as
    // zeros.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
  TResourceData* p = resource.get();
  p->OwnerCatalog = this;
  if (debugModule) {
    BrowserDebugModuleList.AddValue(p->Name, p);
    BrowserDebugModuleDataList.push_back(std::move(resource));
  } else {
    ResourceList.AddValue(p->Name, p);
    ResourceDataList.push_back(std::move(resource));
  }
}

// The values carry no names in the package: the order and kind of the reads here are the format.
// Moving, adding or leaving out a read shifts all that follows, so it has to change together with
// what writes the package.
void TCatalog::LoadGlobalCatalogData(TPackageReader& R) {
  const std::string& root = GetProperty_RootDirectory();
  XAppTitle = R.ReadString();
  XAppBrowserCharSet = R.ReadString();
  if (const TCatalogServices& services = CurrentCatalogServices(); services.SetPDFTextCharSet)
    services.SetPDFTextCharSet(XAppBrowserCharSet);
  XAppType = static_cast<TXAppType>(R.ReadOrdinal("XAppType", xtApachePlugin));
  TDBConnectorSettings& db = DefaultDBConnector;
  db.DBName = R.ReadString();
  // The default database is the file DBName in the root folder, opened by the embedded
  // engine in this process (a "host:" prefix would ask for a database server that an
  // embedded installation does not run). A connection string in the package is used as it
  // is written.
  db.DBLocation = root;
  // The connection block is optional. When the flag is false none of its values are in the
  // package, and the next read is the default page name.
  if (R.ReadBoolean()) {
    db.DBDriverID = R.ReadString();
    db.DBUserID = R.ReadString();
    db.DBPassword = R.ReadString();
    if (!db.DBPassword.empty())
      Logger().Warn("The resource package \"%s\" carries a database password; keep it in \"%s\" (mode 0600) instead",
                    {FPackage.FileName(), GetSystemNodeFileName()});
    db.DBConnectionString = R.ReadString();
    db.DBNeedToSetDir = R.ReadBoolean();
    db.DBIdentifierLeftQuote = R.ReadString();
    db.DBIdentifierRightQuote = R.ReadString();
    db.DBParameterLeftQuote = R.ReadString();
    db.DBParameterRightQuote = R.ReadString();
    db.DBCharSet = R.ReadString();
  }
  // Runs after the package's own account has been read, so that the one in "system.node" wins.
  ReadSystemNodeAccount();
  URLRoot = root;
  DefaultPageName = R.ReadString();
  DefaultiPhonePage = R.ReadString();
  DefaultiPadPage = R.ReadString();
  DefaultMobilePage = R.ReadString();
  UseFormAsDefaultPage = R.ReadBoolean();
  UseIPhonePage = R.ReadBoolean();
  UseIPadPage = R.ReadBoolean();
  UseMobilePage = R.ReadBoolean();
  EncryptDataInTransit = R.ReadBoolean();
  LogoutIfIdle = R.ReadBoolean();
  UseCompression = R.ReadBoolean();
  ResourcesPackaged = R.ReadBoolean();
  CertificateFile = R.ReadString();
  CertificateKeyFile = R.ReadString();
  IdleTimeBeforeLogout = R.ReadInteger();
  HttpPort = R.ReadInteger();
  HttpsPort = R.ReadInteger();
  // Reads its values from the same reader, so it has to stay between the ports and the alignment.
  Background.ReadFromCatalogBuf(R);
  int32_t alignment = R.ReadInteger();
  // An alignment outside the known range becomes left and does not stop the start.
  fWebPageAlignment =
      alignment >= paLeft && alignment <= paHStretched ? static_cast<TWebPageAlignment>(alignment) : paLeft;
  LogStartupSteps = R.ReadBoolean();
  fPageMargins.Left = R.ReadInteger();
  fPageMargins.Top = R.ReadInteger();
  fPageMargins.Right = R.ReadInteger();
  fPageMargins.Bottom = R.ReadInteger();
  IE6Support = R.ReadBoolean();
  int32_t mimeCount = R.ReadCount("MIME type count", 8);
  for (int32_t i = 0; i < mimeCount; ++i) {
    // The package has the type before the extension, while AddMIMEType takes the extension first.
    // Reading into locals keeps the order of the reads fixed.
    std::string mimeType = R.ReadString();
    std::string extension = R.ReadString();
    AddMIMEType(std::move(extension), std::move(mimeType));
  }
  fPublishedBaseURL = R.ReadString();
  DefaultTheme = R.ReadString();
  int32_t headerCount = R.ReadCount("HTML header count");
  for (int32_t i = 0; i < headerCount; ++i) AddHTMLHeader(R.ReadStringView());
  CompilerVersion = R.ReadString();
  FRequiresPXD = R.ReadBoolean();
  XAppVersionAvailable = R.ReadBoolean();
  if (XAppVersionAvailable) {
    XAppVersion.Major = R.ReadInteger();
    XAppVersion.Minor = R.ReadInteger();
    XAppVersion.Release = R.ReadInteger();
    XAppVersion.Build = R.ReadInteger();
  }
  EnableAnimations = R.ReadBoolean();
  EnableScreenDimming = R.ReadBoolean();
  SharedFrameworkURL = R.ReadString();
  // Holds until LoadLocales finds a default locale and puts that locale's language in its place.
  DefaultLanguage = "en";
  // Needs XAppType and the published URL, so it cannot move above their reads.
  SetBaseURL();
  // Set last, because GetDefaultConnectorEntry makes no connector before it. If a read above
  // raises, it stays false.
  FGlobalDataRead = true;
}

void TCatalog::LoadModulesCatalogData(TPackageReader& R) {
  Logger().Info("Loading Modules catalog data...");
  int32_t count = R.ReadCount("module count", 20);
  for (int32_t i = 0; i < count; ++i) {
    // The connector comes before the name in the package, but the module is made from its name, so
    // the connector waits in a local.
    std::string connector = R.ReadString();
    TModuleData* module = AddModule(R.ReadString());
    module->ServiceConnectorID = std::move(connector);
    module->IsStatic = R.ReadBoolean();
    module->ModuleKind = R.ReadInteger();
    module->UserDefined = R.ReadBoolean();
  }
}

void TCatalog::ReadFieldList(TPackageReader& R, TTableData& ATable) {
  int32_t count = R.ReadCount("field count", 48);
  for (int32_t i = 0; i < count; ++i) {
    // The values are read one by one into locals because C++ does not fix the order in which call
    // arguments are evaluated. Reads written straight into the AddField call could take the
    // strings in the wrong order.
    std::string name = R.ReadString();
    std::string sysName = R.ReadString();
    std::string originalName = R.ReadString();
    bool isKey = R.ReadBoolean();
    auto dataType = static_cast<TGenericDBDataType>(R.ReadOrdinal("field data type", gdtManualGUIDOctets));
    std::string format = R.ReadString();
    std::string defaultValue = R.ReadString();
    auto relationship = static_cast<TFieldRelationshipKind>(R.ReadOrdinal("field relationship kind", frkLookup));
    std::string relatedTable = R.ReadString();
    std::string relatedKey = R.ReadString();
    std::string relatedLabel = R.ReadString();
    TDBFieldInfo* field = ATable.AddField(std::move(name), std::move(sysName), std::move(originalName), isKey, dataType,
                                          std::move(format), std::move(defaultValue), relationship,
                                          std::move(relatedTable), std::move(relatedKey), std::move(relatedLabel));
    // The blob settings follow only when this flag is true; otherwise the field keeps its defaults
    // and the next field begins here.
    if (R.ReadBoolean()) {
      field->BlobIsEmbedded = R.ReadBoolean();
      field->BlobPath = R.ReadString();
      field->BrowserCachingStyle = BrowserCachingStyleFromPackage(R.ReadInteger());
      field->AllowProxyCaching = R.ReadBoolean();
      field->LifeTimeInServerCache = R.ReadInteger();
    }
  }
}

namespace {

// Pairs of strings set into a name=value list; a repeated name replaces the earlier value.
int32_t ReadParamDefaults(TPackageReader& R, TStringList& AList) {
  int32_t count = R.ReadCount("parameter default count", 8);
  for (int32_t i = 0; i < count; ++i) {
    std::string name = R.ReadString();
    std::string value = R.ReadString();
    std::string line = name + "=" + value;
    int index = AList.IndexOfName(name);
    if (index >= 0)
      AList.Put(index, std::move(line));
    else
      AList.Add(std::move(line));
  }
  // The number of pairs read, not the length of the list: "a=1" and "a=2" leave the one line "a=2"
  // but return 2. The table loader just asks whether it is above zero.
  return count;
}

}  // namespace

void TCatalog::LoadTableQueryData(TPackageReader& R) {
  Logger().Info("Loading Table/Query catalog data...");
  int32_t tableCount = R.ReadCount("table count", 24);
  for (int32_t i = 0; i < tableCount; ++i) {
    auto table = std::make_unique<TTableData>(R.ReadString());
    table->OwnerCatalog = this;
    table->SysName = R.ReadString();
    table->OriginalName = R.ReadString();
    table->ServiceConnectorID = R.ReadString();
    ReadFieldList(R, *table);
    table->IsParametric = ReadParamDefaults(R, table->ParamDefaults) > 0;
    TTableData* p = table.get();
    TableList.AddValue(p->Name, p);
    TableDataList.push_back(std::move(table));
    // Tables can be found by system name as well, which GetTableBySysName uses. Queries are
    // entered under their name alone.
    SysNameTableList.AddValue(p->SysName, p);
  }
  int32_t queryCount = R.ReadCount("query count", 40);
  for (int32_t i = 0; i < queryCount; ++i) {
    auto query = std::make_unique<TQueryData>(R.ReadString());
    query->OwnerCatalog = this;
    query->SysName = R.ReadString();
    query->ServiceConnectorID = R.ReadString();
    ReadFieldList(R, *query);
    R.ReadStringList(query->BaseTables);
    R.ReadStringList(query->BaseFields);
    ReadParamDefaults(R, query->ParamDefaults);
    query->IsPassThrough = R.ReadBoolean();
    R.ReadStringList(query->QEB);
    // Called once the QEB lines are in. The key fields come after them in the package and are read
    // afterwards.
    query->ProcessQEB();
    R.ReadStringList(query->KeyFields);
    TQueryData* p = query.get();
    QueryList.AddValue(p->Name, p);
    QueryDataList.push_back(std::move(query));
  }
}

void TCatalog::ReadWebDocument(TPackageReader& R, TWebDocumentData& ADoc) {
  ADoc.AllowProxyCaching = R.ReadBoolean();
  ADoc.LifeTimeInServerCache = R.ReadInteger();
  ADoc.BrowserCachingStyle = BrowserCachingStyleFromPackage(R.ReadInteger());
  // A document always gets ten groups. One whose flag is false is stored with its defaults, so the
  // position in DocGroups is the group's level and no level is left out.
  for (int level = 0; level < 10; ++level) {
    auto group = std::make_unique<TDocumentGroup>();
    if (R.ReadBoolean()) {
      group->DataField = R.ReadString();
      group->SortType = static_cast<TOrderByType>(R.ReadOrdinal("group sort type", otDescending));
      group->ShowHeaderFooter = R.ReadBoolean();
      group->KeepTogether = static_cast<TGroupKeepTogether>(R.ReadOrdinal("group keep-together", gktHearWithFirstBand));
      group->Expression = R.ReadString();
    }
    ADoc.DocGroups.push_back(std::move(group));
  }
  R.ReadStringList(ADoc.AggregateCtrls);
  R.ReadStringList(ADoc.ComplexCtrls);
  int32_t paramCount = R.ReadCount("document parameter count", 20);
  for (int32_t i = 0; i < paramCount; ++i) {
    auto param = std::make_unique<TWebParameter>();
    param->ParamKind = static_cast<TParameterKind>(R.ReadOrdinal("parameter kind", pkQuery));
    param->Name = R.ReadString();
    param->DataType = R.ReadString();
    param->InOut = R.ReadString();
    param->Value = R.ReadString();
    ADoc.Parameters.push_back(std::move(param));
  }
}

void TCatalog::LoadDocCatalogData(TPackageReader& R) {
  // All forms come first and then all reports, both in the same layout. The pass decides only the
  // count's name and the kind of object made.
  for (int kind = 0; kind < 2; ++kind) {
    int32_t count = R.ReadCount(kind == 0 ? "form count" : "report count", 80);
    for (int32_t i = 0; i < count; ++i) {
      std::string connector = R.ReadString();
      std::string dataSourceConnector = R.ReadString();
      std::string name = R.ReadString();
      TWebDocumentData* doc = kind == 0 ? static_cast<TWebDocumentData*>(AddForm(std::move(name)))
                                        : static_cast<TWebDocumentData*>(AddReport(std::move(name)));
      doc->ServiceConnectorID = std::move(connector);
      doc->DataSourceConnectorID = std::move(dataSourceConnector);
      doc->TemplateName = R.ReadString();
      ReadWebDocument(R, *doc);
    }
  }
}

void TCatalog::LoadPageCatalogData(TPackageReader& R) {
  int32_t count = R.ReadCount("page count", 52);
  for (int32_t i = 0; i < count; ++i) {
    auto page = std::make_unique<TPageData>(R.ReadString());
    page->OwnerCatalog = this;
    page->State = R.ReadString();
    page->Params = R.ReadString();
    page->WebDocName = R.ReadString();
    page->Title = R.ReadString();
    page->Description = R.ReadString();
    page->PageWidth = R.ReadInteger();
    // The package has one boolean for each option in turn, and option n sets bit n: option 3 adds
    // 1 << 3 = 8.
    for (int option = seoIndexURL; option <= seoAllowODP; ++option)
      if (R.ReadBoolean()) page->SEOOptions |= static_cast<TSEOOptions>(1u << option);
    R.ReadStringList(page->URLs);
    R.ReadStringList(page->Parameters);
    // Both calls wait until the page's lists and texts have been read.
    page->BuildUrlMask();
    page->BuildSubformsList();
    TPageData* p = page.get();
    PageList.AddValue(p->Name, p);
    PageDataList.push_back(std::move(page));
  }
}

void TCatalog::LoadThemesData(TPackageReader& R) {
  int32_t count = R.ReadCount("theme count", 8);
  for (int32_t i = 0; i < count; ++i) {
    auto theme = std::make_unique<TTheme>();
    theme->Name = R.ReadString();
    R.ReadStringList(theme->Data);
    AvailableThemes.push_back(std::move(theme));
  }
}

void TCatalog::LoadLocalConstsBrowserData(TPackageReader& R) {
  bool forDebug = R.ReadBoolean();
  bool forRelease = R.ReadBoolean();
  auto info = std::make_unique<TBrowserLocalizableConstsInfo>();
  info->ScriptName = R.ReadString();
  info->StartPos = R.ReadInteger();
  info->Length = R.ReadInteger();
  R.ReadStringList(info->OriginalNames);
  R.ReadStringList(info->UsedNames);
  // The run mode depends on XAppType, so the global section has to come before this one. The
  // constants are kept if they are meant for the current kind of run; a set marked for both is
  // kept in either.
  bool debug = GetRunMode() == rmDebug;
  if ((debug && forDebug) || (!debug && forRelease)) FJScriptManager.AddBrowserLocalizableConstsInfo(std::move(info));
}

void TCatalog::LoadJavaScriptFilesInfo(TPackageReader& R) {
  for (int group = 0; group < 2; ++group) {
    int32_t count = R.ReadCount("script file count", 20);
    for (int32_t i = 0; i < count; ++i) {
      auto file = std::make_unique<TJavaScriptFile>();
      file->Load(R);
      TJavaScriptFile* p = FJScriptManager.AddJScriptFile(std::move(file));
      // Scripts of both groups go to the same manager, but just the second group can supply the
      // framework and application scripts. If several qualify, the last one read stays.
      if (group == 1 && p->IsFrameworkScript()) FJScriptManager.FrameworkScript = p;
      if (group == 1 && p->IsXAppScript()) FJScriptManager.XAppScript = p;
    }
  }
}

void TCatalog::LoadPackagesConfig(TPackageReader& R) {
  int32_t count = R.ReadCount("package count", 8);
  for (int32_t i = 0; i < count; ++i) {
    std::string id = R.ReadString();
    int32_t settingCount = R.ReadCount("package setting count", 8);
    TStringList settings;
    for (int32_t k = 0; k < settingCount; ++k) {
      std::string name = R.ReadString();
      std::string value = R.ReadString();
      settings.Add(name + "=" + value);
    }
    // A package without settings leaves no entry, so GetPackageConfig gives null for it as for an
    // unknown one. Repeated setting names are kept, unlike parameter defaults.
    if (settingCount > 0) FPackageConfigs.emplace_back(std::move(id), std::move(settings));
  }
}

// Takes in just the names. The locales themselves are loaded after the whole package, when their
// resources can be found wherever they stood in it.
void TCatalog::LoadLocalesList(TPackageReader& R) { R.ReadStringList(FLocales); }

// ----- the other start-up steps

std::unique_ptr<TLocaleInfo> TCatalog::LoadLocaleResource(std::string_view AName) {
  // The extension is replaced, so "DefaultLocale" is looked up as the resource
  // "DefaultLocale.xml". A missing resource, a missing loader or a failed load gives null, and the
  // start goes on without that locale.
  TResourceData* resource = GetProperty_ResourceData(ChangeFileExt(AName, ".xml"));
  if (!resource) return nullptr;
  const TCatalogServices& services = CurrentCatalogServices();
  if (!services.LoadLocale) return nullptr;
  auto locale = std::make_unique<TLocaleInfo>();
  if (!services.LoadLocale(*locale, *resource)) return nullptr;
  locale->Loaded();
  return locale;
}

void TCatalog::LoadLocales() {
  if (auto locale = LoadLocaleResource("DefaultLocale")) {
    // The plain pointers are taken before the locale is moved into FLocaleObjects, which owns it
    // from then on; the object itself stays where it is.
    FDefaultLocale = locale.get();
    DefaultLanguage = locale->Language();
    LocaleList.AddValue("DefaultLocale", locale.get());
    FLocaleObjects.push_back(std::move(locale));
  }
  for (const auto& item : FLocales) {
    if (auto locale = LoadLocaleResource(item.Text)) {
      LocaleList.AddValue(item.Text, locale.get());
      FLocaleObjects.push_back(std::move(locale));
    }
  }
}

void TCatalog::LoadImageBundles() {
  const TCatalogServices& services = CurrentCatalogServices();
  if (!services.CreateImageBundle) return;
  TStringList names;
  ResourceList.GetAllValues(names);
  for (const auto& item : names) {
    const std::string& name = item.Text;
    if (!StartsText(name, "ImageBundle_") || !EndsText(name, ".dat")) continue;
    // "ImageBundle_" has 12 characters, so "ImageBundle_Main.dat" becomes the bundle "Main".
    // LoadDocumentTemplate finds it under the template's name without its extension.
    std::string bundleName = ChangeFileExt(name, "").substr(12);
    auto bundle = services.CreateImageBundle(*this, *static_cast<TResourceData*>(item.Object));
    if (!bundle) continue;
    ImageBundleList.AddValue(bundleName, bundle.get());
    FImageBundles.push_back(std::move(bundle));
  }
}

// Made on first use and kept apart from the bundles that LoadImageBundles registers. The once flag
// covers a miss too: without the resource or the service the answer stays null.
TObject* TCatalog::GetProperty_NavigatorImages() {
  std::call_once(FNavigatorImagesOnce, [this] {
    const TCatalogServices& services = CurrentCatalogServices();
    TResourceData* resource = GetProperty_ResourceData("ImageBundle_Navigator_Styles.dat");
    if (resource && services.CreateImageBundle) FNavigatorImages = services.CreateImageBundle(*this, *resource);
  });
  return FNavigatorImages.get();
}

void TCatalog::LoadResourceFiles() {
  const std::string folder = GetResourceFolder();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  const fs::path base(folder);
  fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
  // The error code is checked in each pass, so a failure while walking ends the loop without
  // raising, and the files found up to then stay listed.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    std::string relative = it->path().lexically_relative(base).generic_string();
    // Written with "\" like the names from NormalizeResourceURL, so "css/site.css" on disk is
    // found by ResourceFileExists. The value is null because only the key's presence is asked for.
    std::replace(relative.begin(), relative.end(), '/', '\\');
    ResourceFiles.AddValue(relative, nullptr);
  }
}

void TCatalog::LoadDocumentTemplates() {
  for (const auto& doc : FWebDocs) LoadDocumentTemplate(*doc);
}

void TCatalog::LoadDocumentTemplate(TWebDocumentData& ADoc) {
  const TCatalogServices& services = CurrentCatalogServices();
  if (!services.LoadDocumentTemplate) return;
  // A document whose template is not in the package is left without one; that does not stop the
  // start.
  TResourceData* resource = GetProperty_ResourceData(ADoc.TemplateName);
  if (!resource) return;
  // The bundle has the template's name without its extension. It may be null, and the service is
  // called all the same.
  TObject* bundle = GetProperty_ImageBundle(ChangeFileExt(ADoc.TemplateName, ""));
  ADoc.Template = services.LoadDocumentTemplate(*this, ADoc, *resource, bundle);
}

void TCatalog::LoadServiceConnectors() {
  if (const TCatalogServices& services = CurrentCatalogServices(); services.LoadServiceConnectors) services.LoadServiceConnectors(*this);
}

void TCatalog::LoadLanguages() {
  FJScriptManager.ApplicationName = GetProperty_ApplicationName();
  FLanguages.LoadLanguages(GetProperty_LanguagesDirectory());
  if (const TCatalogServices& services = CurrentCatalogServices(); services.LoadLanguages) services.LoadLanguages(*this);
}

void TCatalog::LoadConfigFromIniFile() {
  // Cleared first, so without an ini file the plug-in lookups return at once.
  HasPlugins = false;
  const TIniFileReader& ini = ApplicationIni();
  if (!ini.Exists()) return;
  WebForwardingTable.Clear();
  ini.ReadSectionValues("WebForwarding", WebForwardingTable);

  TStringList plugins;
  ini.ReadSectionValues("XAppPlugins", plugins);
  for (const auto& line : plugins) {
    // Each line names a section that describes the plug-in: "1=Shop" sends the reads below to
    // [Shop]. The part before the "=" is not used, and a line without "=" is skipped.
    size_t eq = line.Text.find('=');
    if (eq == std::string::npos) continue;
    std::string section = line.Text.substr(eq + 1);
    std::string name = ini.ReadString(section, "Name");
    std::string path = ini.ReadString(section, "Path");
    std::string host = ini.ReadString(section, "Host");
    std::string folder = ini.ReadString(section, "VirtualFolder");
    // A plug-in needs a name, a path and at least a host or a virtual folder to be reached by. One
    // that lacks these is passed over without a log line.
    if (name.empty() || path.empty() || (host.empty() && folder.empty())) continue;
    std::string library = ResolvePluginPath(path);
    if (library.empty()) {
      Logger().Warn("Plug-in application \"%s\" is skipped: its library path leaves the root directory", {name});
      continue;
    }
    XAppPlugIns.Add(
        std::make_unique<TXAppPlugIn>(std::move(name), std::move(library), std::move(host), std::move(folder)));
  }
  HasPlugins = XAppPlugIns.Count() > 0;

  TStringList keys;
  ini.ReadSection("PostLimits", keys);
  // A limit replaces the built-in one of the same type, whatever the letter case. Text that is no
  // number, such as "1M", reads as 0, and CanAccept then refuses that type altogether.
  for (const auto& key : keys) PostLimits.AddLimit(key.Text, ini.ReadInt64("PostLimits", key.Text, 0));
}

std::string TCatalog::ResolvePluginPath(std::string_view APath) const {
  std::string path = Trim(APath);
  std::replace(path.begin(), path.end(), '\\', '/');
  // A zero byte would end the path early for system calls that take C strings, so such a path is
  // refused like an empty one.
  if (path.empty() || path.find('\0') != std::string::npos) return {};
  // An absolute path may lie outside the root directory; it is just tidied, so
  // "/opt/shop/../shop.so" becomes "/opt/shop.so".
  if (path.front() == '/') return fs::path(path).lexically_normal().string();
  // A relative path stays under the root directory: ".." may take back a step, never climb
  // above it.
  static constexpr TPathRules cRules{.ParentStep = TParentStep::Fold, .RefuseDrive = false};
  std::string relative;
  if (ResolveRelativePath(path, cRules, relative) != TPathFault::None) return {};
  // Under the root "/srv/quarn", "plugins/shop.so" becomes "/srv/quarn/plugins/shop.so". A path
  // that would climb out has already given an empty result, which the caller logs and skips.
  return (fs::path(GetProperty_RootDirectory()).lexically_normal() / relative).string();
}

TXAppPlugIn* TCatalog::GetPluginXApp(std::string_view AHost, std::string_view AURL) const {
  if (!HasPlugins) return nullptr;
  // The port is cut off before the search, so a request for "shop:8080" finds the plug-in set up
  // for the host "shop".
  return XAppPlugIns.GetPluginByHost(HostNameWithoutPort(AHost), AURL);
}

TXAppPlugInUse TCatalog::AcquirePluginXApp(std::string_view AHost, std::string_view AURL) const {
  if (!HasPlugins) return {};
  return XAppPlugIns.AcquirePluginByHost(HostNameWithoutPort(AHost), AURL);
}

void TCatalog::LoadPlugInXApps() {
  // The plug-ins are copied to a list of their own first, so the loop does not walk XAppPlugIns
  // itself while a plug-in starts.
  std::vector<TXAppPlugIn*> plugins;
  XAppPlugIns.GetPlugins(plugins);
  for (TXAppPlugIn* plugin : plugins) plugin->StartUp();
}

void TCatalog::UnloadPlugInXApps() {
  std::vector<TXAppPlugIn*> plugins;
  XAppPlugIns.GetPlugins(plugins);
  for (TXAppPlugIn* plugin : plugins) plugin->ShutDown();
}

void TCatalog::CheckConnectionToDatabase() {
  const TCatalogServices& services = CurrentCatalogServices();
  // Without the service no check can be made, and the start goes on as if the database had
  // answered.
  if (!services.CheckDefaultConnection) return;
  bool connected = false;
  try {
    // Failure comes in two ways: an exception, whose class and text go into the message, or false,
    // which is reported below without a cause.
    connected = services.CheckDefaultConnection(DefaultDBConnector);
  } catch (const std::exception& e) {
    std::string detail = ExceptionMessage(e);
    // What the database layer reports must not carry the password into the log.
    if (!DefaultDBConnector.DBPassword.empty()) detail = ReplaceString(detail, DefaultDBConnector.DBPassword, "***");
    FatalStop(Format("Unable to connect to the Firebird database server; the XApp will now terminate. %s - %s",
                     ExceptionClassName(e), detail));
  }
  if (!connected) FatalStop("Unable to connect to the Firebird database server; the XApp will now terminate");
}

namespace {
// The port in the environment variable when it holds one (1 to 65535), else ADefault.
int ServedPort(const char* AVariable, int ADefault) {
  const char* text = std::getenv(AVariable);
  if (!text || !*text) return ADefault;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  // The whole text must be a number: "8080x" stops at the "x" and gives the default, as do 0 and
  // 70000. A number too large for strtol comes back as its greatest value and fails the upper
  // bound.
  return *end == '\0' && port > 0 && port <= 65535 ? static_cast<int>(port) : ADefault;
}
}  // namespace

// The functions ask the catalog anew at each call, so the base URL is that of the calling thread
// and a changed folder is seen. They hold a plain pointer, so the catalog must outlive their use.
void TCatalog::FillUtilitiesHost(TUtilitiesHost& AHost) {
  AHost.BaseURL = [this] { return GetProperty_BaseURL(); };
  // Under the stand-alone launcher the web server listens where the launcher found free
  // ports, which it passes on; otherwise the catalog's ports.
  AHost.HttpPort = [this] { return ServedPort("QUARN_SERVED_HTTP_PORT", static_cast<int>(HttpPort)); };
  AHost.HttpsPort = [this] { return ServedPort("QUARN_SERVED_HTTPS_PORT", static_cast<int>(HttpsPort)); };
  AHost.ResourceFolder = [this] { return GetResourceFolder(); };
  AHost.ApplicationName = [this] { return GetProperty_ApplicationName(); };
  AHost.SetLogFolder = [this](const std::string& folder) { SetProperty_LogDirectory(folder); };
}

TCatalog& Catalog() {
  // Made on the first call, which C++ lets just one thread do while others wait. It is empty then;
  // Initialize still has to be called to load it.
  static TCatalog catalog;
  return catalog;
}

}  // namespace quarn
