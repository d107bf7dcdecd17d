// The server settings file "LocalQuarn.ini", beside the catalog root
// (<root>/../LocalQuarn.ini): every server setting that is not part of the resource
// package, in the classic ini format (sections and keys compare ignoring case).
//
//   TZentakQuarnConfig / ZentakQuarnConfig()   the server's own settings (sections
//                                              "General", "Services", "Search", "Products")
//   ReadSettingsFile / UpdateSettingsFile      the whole file, for the connection manager's
//                                              provider sections ("DataSource", "Quarn",
//                                              "AccessControl")
//
// Reads see the file as it is at the moment of the call (a hand edit is seen by the next
// read); the parsed file is kept until the file changes. A missing file reads as all
// defaults.
//
// The file holds passwords and the S3 secret. It has one writer at a time: writers in this
// process take one lock, other processes are kept out by flock on the file itself. A write
// reads the current file under the lock, changes it and replaces it through a temporary
// file in the same folder, renamed over it, with mode 0600. Concurrent writers lose no key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "data/zen_DataSource.h"

namespace quarn {

// The server modes named by "ServerMode" in section "General". An unknown name reads as a
// value outside the three (static_cast<TServerMode>(-1)).
enum TServerMode : int32_t { smPersonal, smJXR, smWeb };
inline constexpr TServerMode cServerModeUnknown = static_cast<TServerMode>(-1);

// Sections and keys.
inline constexpr std::string_view cLocalQuarnIniFileName = "LocalQuarn.ini";
inline constexpr std::string_view cSection_General = "General";
inline constexpr std::string_view cSection_Services = "Services";
inline constexpr std::string_view cSection_Search = "Search";
inline constexpr std::string_view cSection_Products = "Products";

// <catalog root>/../LocalQuarn.ini
std::string DefaultServerSettingsFileName();

// The file read at this moment (empty when it does not exist).
TMemIniFile ReadSettingsFile(const std::string& AFileName);
// Changes the file under the writers' lock: AChange gets the current content and may read
// and write it; the result is written back (0600, through a renamed temporary file). False
// when the file could not be locked or written (logged); an exception from AChange leaves
// the file as it was and travels on.
bool UpdateSettingsFile(const std::string& AFileName, const std::function<void(TMemIniFile&)>& AChange);

class TZentakQuarnConfig : public TObject {
 public:
  // Uses the file AFileName (DefaultServerSettingsFileName() when empty) and logs at info
  // level "---- TZentakQuarnConfig: using [<file>] file".
  explicit TZentakQuarnConfig(const std::string& AFileName = {});
  ~TZentakQuarnConfig() override;
  TZentakQuarnConfig(const TZentakQuarnConfig&) = delete;
  TZentakQuarnConfig& operator=(const TZentakQuarnConfig&) = delete;

  const std::string& FileName() const { return FFileName; }

  // A key of any section; ADefault when the key is missing.
  std::string GetValue(std::string_view AGroup, std::string_view AName, std::string_view ADefault) const;
  // A key of "General".
  std::string GetValue(std::string_view AName, std::string_view ADefault) const;
  // Writes a key of "General" to the file at once. A value with a line break or another
  // control byte would change the file's lines: it raises and nothing is written.
  void SetValue(std::string_view AName, std::string_view AValue);

  // "General"
  TServerMode GetServerMode() const;          // "ServerMode", default "smWeb"
  bool GetIsInitialized() const;              // "Initialized" is exactly "1"
  void SetIsInitialized(bool AValue);         // writes "1" or "0"
  std::string GetQuarnName() const;           // "QuarnName"
  std::string GetQuarnDescription() const;    // "QuarnDescription"
  int32_t GetQuarnPort() const;               // "QuarnBroadcastPort"; 0 or no number: the HTTP port
  std::string GetDataFolder() const;          // "DataPath"
  std::string GetBuildNumber() const;         // "KWZServerVer"
  bool GetReBuildComponents() const;          // "ReBuildComponents" is "1"
  // "SiteOrganisation": the identity service's account ID (a GUID) of the organisation that
  // runs this server; its administrators administer the server-wide reference data, beside
  // those of the organisation of the server record's creator. Empty when not set.
  std::string GetSiteOrganisation() const;
  // "Services"
  std::string GetIDSServiceUrl() const;       // "IdentityServiceURL", expanded (TXApp::ResolveURL)
  std::string GetSearchServiceUrl() const;    // "SearchServiceURL", expanded
  std::string GetSecurityServiceURL() const;  // "SecurityServiceURL"
  std::string GetEDSServiceURL() const;       // "EDSServiceURL"
  std::string GetLibraryServiceURL() const;   // "LibraryServiceURL"
  std::string GetCatalogServiceURL() const;   // "CatalogServiceURL"
  std::string GetAcquisitionServiceURL() const;  // "AcquisitionServiceURL"
  std::string GetAppRegistryServiceURL() const;  // "AppRegistryServiceURL", default on this machine, port 9780
  // "Search"
  std::string GetSearchIndexName() const;  // "SearchServiceIndex", default "Quarnv1"
  // "Products"
  std::string GetVersion() const;  // "Zentak Quarn", else "Zentak Quarn Server"

 private:
  struct TCache;
  std::string FFileName;
  std::unique_ptr<TCache> FCache;
};

// The process-wide instance. Raises "gv_ZentakQuarnConfig is not assigned!" while there is
// none.
TZentakQuarnConfig& ZentakQuarnConfig();
// Makes the instance over AFileName (the default file when empty), replacing any previous
// one. Start-up calls it when the library loads; tests point it at their own file.
void CreateZentakQuarnConfig(const std::string& AFileName = {});
// Frees the instance (at unload).
void FreeZentakQuarnConfig();

}  // namespace quarn
