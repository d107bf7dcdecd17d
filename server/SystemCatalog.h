// The application catalog: the server's description of the one application it runs.
//
// TCatalog holds the application's identity and settings (title, identifier, character set,
// hosting kind, ports, default pages, page layout), every item it can serve (resources,
// modules, tables and queries, forms, reports, pages, themes, locales, image bundles,
// browser scripts), the folders it lives in, its base URLs, web forwarding, plug-in
// applications, POST size limits and MIME types. There is one per process (Catalog()),
// built once by Initialize from the resource package Quarn.Pxr, the language files, the
// resource folder and the application ini Quarn.ini, and read by every request without
// locks afterwards.
//
// Two things change after start-up and are safe to use from many threads:
//  - the base URL of the current request: DetectCurrentBaseURL stores it for the calling
//    thread only, and BaseURL() answers the calling thread's value (the package's default
//    until the thread has parsed a request), so concurrent requests never see each other's;
//  - the plug-in list, which has its own reader/writer lock.
//
// Fatal start conditions (no package, a damaged package, an unreachable default database)
// are logged at fatal level and raised as EPVXException with level llFatal: the host
// reports the failed start, the process is not ended here.
//
// Database passwords are secrets: the catalog keeps them in memory for the connection only,
// never logs them, and takes the node password only from a "system.node" that no one but
// its owner can read (mode 0600).
//
// What the catalog needs of the application object and of higher subsystems comes through
// two hook tables with working defaults: TCatalogHost (application name, server mode,
// folders) and TCatalogServices (database check and connectors, web documents, image
// bundles). The data connectors of the items are the database layer's objects: that layer
// makes the default connector (CreateDefaultDBConnector) and registers any others
// (LoadServiceConnectors, AddServiceConnector) through these hooks, since this layer cannot
// call it.
//
// The item classes are in server/SystemCatalogItems.h, languages and browser scripts in
// server/SystemLanguages.h, plug-in applications in server/SystemPlugins.h; this header
// includes all three.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Classes.h"
#include "base/CoreHelpers.h"
#include "base/Hooks.h"
#include "base/RWLocks.h"
#include "base/SystemExt.h"
#include "base/SystemGlobalization.h"
#include "base/Winux.h"
#include "server/ResourcePackage.h"
#include "server/SystemCatalogItems.h"
#include "server/SystemLanguages.h"
#include "server/SystemPlugins.h"

namespace quarn {

class TCatalog;
struct TUtilitiesHost;

// ---------------------------------------------------------------------------------------
// Ini files (read only), in the one grammar of base/IniText.h: section and key names compare
// without regard to case; the first occurrence of a key wins; a section named twice continues
// the first; (unless StripQuotes is off) a value enclosed in a pair of quotes loses them.

class TIniFileReader {
 public:
  TIniFileReader() = default;
  // Reads the file; a missing or unreadable file gives an empty reader (Exists() false).
  explicit TIniFileReader(const std::string& AFileName) { LoadFromFile(AFileName); }

  // Set before loading: whether enclosing quotes are removed from values (on by default;
  // text that holds SQL keeps its quotes).
  bool StripQuotes = true;

  bool LoadFromFile(const std::string& AFileName);
  void SetText(std::string_view AText);

  bool Exists() const { return FExists; }
  const std::string& FileName() const { return FFileName; }

  bool SectionExists(std::string_view ASection) const;
  bool ValueExists(std::string_view ASection, std::string_view AKey) const;
  std::string ReadString(std::string_view ASection, std::string_view AKey, std::string_view ADefault = {}) const;
  // Decimal, or hexadecimal after "$" or "0x"; the default for anything else.
  int32_t ReadInteger(std::string_view ASection, std::string_view AKey, int32_t ADefault) const;
  // The same for a 64-bit value (sizes beyond 4 GiB).
  int64_t ReadInt64(std::string_view ASection, std::string_view AKey, int64_t ADefault) const;
  // An integer that is not 0 ("1"), or "true"/"yes" in any case.
  bool ReadBool(std::string_view ASection, std::string_view AKey, bool ADefault) const;
  // The keys of the section in file order (duplicates once).
  void ReadSection(std::string_view ASection, TStringList& AKeys) const;
  // The section's lines in file order: "name=value" for lines with "=" (first occurrence of
  // a name only), other lines as written (trimmed).
  void ReadSectionValues(std::string_view ASection, TStringList& ALines) const;
  // Every section name in file order.
  void ReadSections(TStringList& ASections) const;

 private:
  struct TEntry {
    std::string Name;
    std::string Value;
    bool HasValue = false;
  };
  struct TSection {
    std::string Name;
    std::vector<TEntry> Entries;
  };
  const TSection* FindSection(std::string_view ASection) const;
  const TEntry* FindEntry(std::string_view ASection, std::string_view AKey) const;

  std::vector<TSection> FSections;
  std::string FFileName;
  bool FExists = false;
};

// ---------------------------------------------------------------------------------------
// Enumerations.

enum TXAppType : int32_t { xtStandAlone = 0, xtPolvexPlugin = 1, xtIISPlugin = 2, xtApachePlugin = 3 };
enum TWebPageAlignment : int32_t { paLeft = 0, paRight = 1, paCenter = 2, paStretched = 3, paHStretched = 4 };

struct TVersion {
  int32_t Major = 0;
  int32_t Minor = 0;
  int32_t Release = 0;
  int32_t Build = 0;
};

// ---------------------------------------------------------------------------------------
// Settings of the default database connector, as the package and "system.node" give them.
// The database layer builds its connector from these. DBPassword is a secret: nothing
// prints it.

struct TDBConnectorSettings {
  std::string DBDriverID;
  std::string DBName;
  std::string DBLocation;
  std::string DBUserID;
  std::string DBPassword;
  std::string DBConnectionString;
  bool DBNeedToSetDir = false;
  std::string DBIdentifierLeftQuote = "\"";
  std::string DBIdentifierRightQuote = "\"";
  std::string DBParameterLeftQuote = "\"";
  std::string DBParameterRightQuote = "\"";
  std::string DBCharSet;
};

// ---------------------------------------------------------------------------------------
// MIME types and POST limits.

// One row of the MIME table; TCatalog::AddMIMEType makes and registers it.
class TMIMEType : public TObject {
 public:
  TMIMEType(std::string AExtension, std::string AMimeType)
      : Extension(std::move(AExtension)), MimeType(std::move(AMimeType)) {}

  std::string Extension;  // without a leading dot, e.g. "css"
  std::string MimeType;
};

// The largest accepted POST body per request type (the URL parameter "cls"), types compared
// without regard to case. Filled at start-up; read by request threads afterwards.
class TPostSubmitLimits : public TObject {
 public:
  // The defaults: "soap" 1 MiB, "blob" 1 MiB, "upl" 5 MiB, "*" (every other type) 1 MiB.
  TPostSubmitLimits();

  // Sets the limit of a type in bytes (64-bit: a limit beyond 4 GiB is kept whole), replacing
  // the one it has.
  void AddLimit(std::string_view ARequestType, int64_t ALimit);
  // Whether a body of `ARequestSize` bytes may be posted to `ARequestType`: the type's limit,
  // else the limit of "*", else yes. A negative limit refuses every body; otherwise the body
  // must be smaller than the limit.
  bool CanAccept(std::string_view ARequestType, int64_t ARequestSize) const;
  // The type's own limit; false when the type has none.
  bool GetLimit(std::string_view ARequestType, int64_t& ALimit) const;
  int Count() const { return static_cast<int>(FLimits.size()); }

 private:
  // Sorted by type without regard to case, no duplicates.
  std::vector<std::pair<std::string, int64_t>> FLimits;
  int IndexOf(std::string_view ARequestType) const;
};

// ---------------------------------------------------------------------------------------
// Hooks.

// What the catalog needs of the program that runs it: hooks filled by a host that is not the
// product's library (the stand-alone launcher's start; benchmarks); empty ones take the
// defaults.
struct TCatalogHost {
  // Default "Quarn".
  THook<std::string()> ApplicationName;
  // The server mode from the host's command line. Default: GetServerMode().
  THook<TRunMode()> ServerMode;
  // The application's resource folder. Default: <root>/_<application name>Resources.
  THook<std::string(const TCatalog&)> ResourceFolder;
  // The machine-wide ini file. Default: "/etc/<application name>.ini".
  THook<std::string()> MachineIniFile;
  // The folder of the running program. Default: the folder of /proc/self/exe.
  THook<std::string()> ProgramFolder;
};
inline constinit TCatalogHost CatalogHost;

// What the catalog uses of the libraries above it: hooks that each library fills in its
// registration function (the database layer's in RegisterDataConnectors, the web
// documents' in RegisterDocumentControls), before the product's start reads the package. A
// hook left empty does what its own comment below says for "Empty".
struct TCatalogServices {
  // Database layer: connects to the default database and disconnects again; false when it
  // cannot connect (it may also raise). Empty: the check is skipped.
  THook<bool(const TDBConnectorSettings&)> CheckDefaultConnection;
  // Web documents: the image bundle held by a resource (nullptr when none can be made).
  // Empty: no bundles.
  THook<std::unique_ptr<TObject>(TCatalog&, const TResourceData&)> CreateImageBundle;
  // Web documents: fills the locale from an XML resource; false when it cannot. Empty: no
  // locales are loaded.
  THook<bool(TLocaleInfo&, const TResourceData&)> LoadLocale;
  // Web documents: the form or report built from the document's template resource, with
  // the image bundle named like the template (nullptr when there is none). Empty: documents
  // keep no template.
  THook<std::unique_ptr<TObject>(TCatalog&, TWebDocumentData&, const TResourceData&, TObject*)>
      LoadDocumentTemplate;
  // Web documents: the PDF writer's text character set. Empty: nothing.
  THook<void(std::string_view)> SetPDFTextCharSet;
  // Languages: further localized data, loaded after the language files of the catalog's
  // languages folder (which the catalog reads itself). Empty: nothing.
  THook<void(TCatalog&)> LoadLanguages;
  // Database layer: the default database connector (a Firebird connector) made from the
  // package's settings, with its database view set. Empty: items have no connector.
  THook<TCatalogConnector(const TDBConnectorSettings&)> CreateDefaultDBConnector;
  // Database layer: the connector catalog, read at start-up ("Loading Service Connectors
  // catalog data..."); registers connectors with TCatalog::AddServiceConnector. Empty:
  // none (every item then uses the default connector).
  THook<void(TCatalog&)> LoadServiceConnectors;
};
inline constinit TCatalogServices CatalogServices;

// ---------------------------------------------------------------------------------------
// Helpers.

// "/" becomes "\" and one leading "\" is removed: the form in which resource names are kept.
std::string NormalizeResourceURL(std::string_view AName);
// Whether the URL lies in the virtual folder: both lose one leading "/" (and the folder one
// trailing "/"); the URL begins with the folder (without regard to case) and is that long or
// continues with "/" or "?".
bool URLMatchesVirtualFolder(std::string_view AURL, std::string_view AVirtualFolder);

// ---------------------------------------------------------------------------------------
// The catalog.

class TCatalog : public TObject {
 public:
  TCatalog();
  ~TCatalog() override;
  TCatalog(const TCatalog&) = delete;
  TCatalog& operator=(const TCatalog&) = delete;

  // Loads everything, announcing each step in the log. Raises EPVXException (llFatal) for
  // a missing or damaged package or an unreachable default database. Runs once; after a
  // failed run every further call raises again.
  void Initialize();

  // --- lookups (nullptr when absent)
  TResourceData* GetProperty_ResourceData(std::string_view AName) const;
  TResourceData* GetProperty_BrowserDebugModule(std::string_view AName) const;
  TReportData* GetProperty_ReportData(std::string_view AName) const;
  TFormData* GetProperty_FormData(std::string_view AName) const;
  TWebDocumentData* GetProperty_DocumentData(std::string_view AName) const;
  TPageData* GetProperty_PageData(std::string_view AName) const;
  TTableData* GetProperty_TableData(std::string_view AName) const;
  TQueryData* GetProperty_QueryData(std::string_view AName) const;
  TTableData* GetProperty_DatasetData(std::string_view AName) const;
  TTableData* GetTableBySysName(std::string_view ASysName) const;
  TLocaleInfo* GetProperty_LocaleInfo(std::string_view AName) const;
  TObject* GetProperty_ImageBundle(std::string_view AName) const;
  TTheme* GetProperty_Theme(std::string_view AName) const;
  TModuleData* GetProperty_ModuleData(std::string_view AName) const;
  TDBFieldInfo* GetTableFieldByName(std::string_view ATableName, std::string_view AFieldName) const;
  TDBFieldInfo* GetTableFieldBySysName(std::string_view ATableSysName, std::string_view AFieldSysName) const;
  // The MIME type of an extension (without its dot); empty when none is registered.
  std::string GetMIMEType(std::string_view AExtension) const;
  // nullptr when UseFormAsDefaultPage, else the page named DefaultPageName.
  TPageData* DefaultPage() const;
  // The package settings of a package, or nullptr.
  const TStringList* GetPackageConfig(std::string_view APackageID) const;
  // Whether the scan of the resource folder found the file ("/" or "\" between folders).
  bool ResourceFileExists(std::string_view ARelativePath) const;

  TModuleData* AddModule(std::string AName);
  TReportData* AddReport(std::string AName);
  TFormData* AddForm(std::string AName);
  // A MIME row: registered under its extension (the first row of an extension answers
  // lookups) and appended to MIMETypes.
  TMIMEType* AddMIMEType(std::string AExtension, std::string AMimeType);
  void AddHTMLHeader(std::string_view ALine);

  // --- folders and identity
  std::string GetProperty_ApplicationName() const;
  std::string ApplicationName() const { return GetProperty_ApplicationName(); }
  // Worked out on first use: QUARN_ROOT_DIRECTORY, else the key "RootDirectory" of section
  // "Configuration" of the machine-wide ini, else the program's folder; without a trailing
  // "/".
  const std::string& GetProperty_RootDirectory() const;
  const std::string& RootDirectory() const { return GetProperty_RootDirectory(); }
  const std::string& GetProperty_ModuleFileName() const;
  bool GetIsSystemApp() const;
  std::string GetProperty_LogDirectory() const;
  void SetProperty_LogDirectory(std::string_view APath);
  std::string LogDirectory() const { return GetProperty_LogDirectory(); }
  std::string GetProperty_LanguagesDirectory() const;
  std::string GetResourceFolder() const;
  std::string GetProperty_NodeID() const;
  // The package file: <root>/<application name>.Pxr.
  std::string GetPackageFileName() const;
  // The application ini: <root>/<application name>.ini.
  std::string GetApplicationIniFileName() const;
  // "system.node" in the folder that contains the root directory.
  std::string GetSystemNodeFileName() const;

  // The server mode of the host's command line, and the application's run mode: rmPlugIn
  // when the package gives a hosted application type, else the server mode.
  TRunMode GetServerMode() const;
  TRunMode GetRunMode() const;

  // --- base URLs
  // The base URLs, built on first use from the application ini (section "Configuration":
  // "BaseURL", then "BaseURL0" ... up to "BaseURLCount"), else QUARN_BASE_URL, else the
  // package's published base URL.
  const TStringList& GetProperty_BaseURLs() const;
  const TStringList& BaseURLs() const { return GetProperty_BaseURLs(); }
  // Adds a base URL (start-up only).
  void AddBaseURL(std::string_view AURL);
  // Works out the base URL of a request URL and makes it the calling thread's current base
  // URL; returns it. With no base URLs the package's default stays.
  const std::string& DetectCurrentBaseURL(std::string_view ARequestURL);
  // The calling thread's current base URL: the one its last request detected, else the
  // package's default.
  const std::string& GetProperty_BaseURL() const;
  const std::string& BaseURL() const { return GetProperty_BaseURL(); }
  // Forgets the calling thread's base URL (end of a request).
  void ResetCurrentBaseURL() const;
  // The package's default base URL.
  const std::string& DefaultBaseURL() const { return FBaseURL; }
  // An absolute URL unchanged; otherwise the current base URL, the file name,
  // "?cls=res&xid=" and XAppGUID.
  std::string ComposeResourceURL(std::string_view AFileName) const;

  // --- pages and themes
  // The page that a request's resource name addresses: the name is split at "/" (empty
  // pieces dropped) and every page is asked in load order (TPageData::MatchesURL); of the
  // pages that match, the one with the longest name wins (the earlier of equally long
  // names). Its URL parameters are appended to `AParams`; nullptr, `AParams` unchanged,
  // when no page matches.
  TPageData* FindPageByURL(std::string_view AResourceName, std::vector<std::unique_ptr<TURLParameter>>& AParams) const;
  // Whether a value is themed: upper-cased, it begins with "#THEME#".
  static bool IsThemedValue(std::string_view AValue);
  // The value that a themed value ("#THEME#" + a name) has in the theme of that name (the
  // default theme when there is no theme of that name): the name looked up in the theme's
  // name=value data. False when there is no such theme or value.
  bool GetThemedValue(std::string_view AThemeName, std::string_view AThemedValue, std::string& AValue) const;

  // --- data connectors
  // Registers a connector of the connector catalog (start-up only).
  void AddServiceConnector(TCatalogConnector AConnector);
  // The first registered connector whose ConnectorID equals the identifier exactly, or
  // nullptr.
  TCatalogDataConnector* GetServiceConnectorByGUID(std::string_view AConnectorID) const;
  const TCatalogConnector* FindServiceConnector(std::string_view AConnectorID) const;
  // The default database connector, made on first use by the database layer from the
  // DefaultDBConnector settings (TCatalogServices::CreateDefaultDBConnector); nullptr while
  // that layer has not installed its hook.
  TCatalogDataConnector* GetDefaultDBConnector() const;
  TCatalogDataConnector* GetDefaultServiceConnector() const;
  const TCatalogConnector* GetDefaultConnectorEntry() const;

  // --- languages and header links
  TPolvexLanguages& GetProperty_Languages() { return FLanguages; }
  TPolvexLanguages& Languages() { return FLanguages; }
  const TPolvexLanguages& Languages() const { return FLanguages; }
  const std::vector<std::unique_ptr<THTMLHeaderLink>>& HTMLHeaderLinks() const { return FHTMLHeaderLinks; }
  // Takes a header link (start-up only).
  THTMLHeaderLink* AddHTMLHeaderLink(std::unique_ptr<THTMLHeaderLink> ALink);

  // --- plug-ins, images, settings
  // The plug-in for a request's host ("Host" header, port dropped) and URL; nullptr when
  // the ini names none or none matches. To hand the request over, enter the plug-in
  // (AcquirePluginXApp, or TXAppPlugIn::CallEntryProc): never call its entry point bare.
  TXAppPlugIn* GetPluginXApp(std::string_view AHost, std::string_view AURL) const;
  // The same plug-in, entered for the request when its library is loaded: the use keeps
  // the library loaded and the plug-in alive until it is released.
  TXAppPlugInUse AcquirePluginXApp(std::string_view AHost, std::string_view AURL) const;
  // The library file a plug-in's configured "Path" names: an absolute path as written
  // (normalised), a relative one under the root directory. Empty when a relative path
  // leaves the root directory.
  std::string ResolvePluginPath(std::string_view APath) const;
  void LoadPlugInXApps();
  void UnloadPlugInXApps();
  TObject* GetProperty_NavigatorImages();

  // Connects to the default database through the database services; raises EPVXException
  // (llFatal) when it cannot.
  void CheckConnectionToDatabase();

  // Fills the utilities' hooks with the catalog's base URL, ports, resource folder,
  // application name and log folder.
  void FillUtilitiesHost(TUtilitiesHost& AHost);

  // --- the loaders (steps of Initialize)
  void LoadResourcesFromPXRFile();
  void LoadServiceConnectors();
  void LoadLanguages();
  void LoadLocales();
  void LoadImageBundles();
  void LoadResourceFiles();
  void LoadDocumentTemplates();
  // The template of one document (see TWebDocumentData::LoadTemplate).
  void LoadDocumentTemplate(TWebDocumentData& ADoc);
  void LoadConfigFromIniFile();
  void SetBaseURL();

  // --- settings from the package
  std::string DefaultPageName;
  std::string DefaultiPhonePage;
  std::string DefaultiPadPage;
  std::string DefaultMobilePage;
  bool UseFormAsDefaultPage = false;
  bool UseIPhonePage = false;
  bool UseIPadPage = false;
  bool UseMobilePage = false;
  std::string XAppTitle;
  std::string XAppGUID;
  std::string XAppBrowserCharSet = "utf-8";
  TDBConnectorSettings DefaultDBConnector;
  std::string URLRoot;
  bool EncryptDataInTransit = false;
  int32_t IdleTimeBeforeLogout = 0;
  bool LogoutIfIdle = false;
  bool UseCompression = false;
  std::string CertificateFile;
  std::string CertificateKeyFile;
  int32_t HttpPort = 80;
  int32_t HttpsPort = 443;
  TStringList WebForwardingTable;
  bool LogStartupSteps = false;
  TXAppType XAppType = xtStandAlone;
  TXAppPlugins XAppPlugIns;
  TStringList HTMLHeaders;
  std::vector<std::unique_ptr<TTheme>> AvailableThemes;
  // The connector catalog: registered at start-up by the database layer (none in this
  // system, so every item uses the default connector).
  std::vector<TCatalogConnector> ServiceConnectors;
  std::vector<std::shared_ptr<TServiceConnectorType>> ServiceConnectorTypes;
  TPostSubmitLimits PostLimits;
  bool ResourcesPackaged = true;
  std::string DefaultTheme;
  std::string DefaultLanguage;
  bool IE6Support = true;
  std::string CompilerVersion;
  bool XAppVersionAvailable = false;
  TVersion XAppVersion;
  TBackground Background;
  bool EnableAnimations = false;
  bool EnableScreenDimming = false;
  std::string SharedFrameworkURL;
  std::vector<std::unique_ptr<TMIMEType>> MIMETypes;  // in package order
  bool HasPlugins = false;
  std::string WebsiteDomainName;
  std::string WebServiceDomainName;
  bool RequiresPXD() const { return FRequiresPXD; }
  TWebPageAlignment WebPageAlignment() const { return fWebPageAlignment; }
  const TRect& PageMargins() const { return fPageMargins; }
  const std::string& PublishedBaseURL() const { return fPublishedBaseURL; }
  const TStringList& Locales() const { return FLocales; }

  // --- the item lists, in load order (owned)
  std::vector<std::unique_ptr<TModuleData>> ModuleDataList;
  std::vector<std::unique_ptr<TPageData>> PageDataList;
  std::vector<std::unique_ptr<TResourceData>> ResourceDataList;
  std::vector<std::unique_ptr<TResourceData>> BrowserDebugModuleDataList;
  std::vector<std::unique_ptr<TWebDocumentData>> FWebDocs;
  std::vector<std::unique_ptr<TTableData>> TableDataList;
  std::vector<std::unique_ptr<TQueryData>> QueryDataList;

  // --- the name registries (keys compared without regard to case, objects not owned)
  THashStringList ResourceList{false};
  THashStringList BrowserDebugModuleList{false};
  THashStringList ModuleList{false};
  THashStringList ReportList{false};
  THashStringList FormList{false};
  THashStringList PageList{false};
  THashStringList TableList{false};
  THashStringList SysNameTableList{false};
  THashStringList QueryList{false};
  THashStringList MIMETypeList{false};
  THashStringList ResourceFiles{false};
  THashStringList LocaleList{false};
  THashStringList ImageBundleList{false};

  TJScriptManager& JScriptManager() { return FJScriptManager; }
  const TJScriptManager& JScriptManager() const { return FJScriptManager; }
  const TResourcePackage& Package() const { return FPackage; }
  bool Loaded() const { return fLoaded; }

 private:
  void LoadRoot() const;
  const TIniFileReader& ApplicationIni() const;
  void ReadSystemNodeAccount();
  std::unique_ptr<TLocaleInfo> LoadLocaleResource(std::string_view AName);

  // Section readers.
  void LoadGlobalCatalogData(TPackageReader& R);
  void LoadModulesCatalogData(TPackageReader& R);
  void LoadTableQueryData(TPackageReader& R);
  void ReadFieldList(TPackageReader& R, TTableData& ATable);
  void LoadDocCatalogData(TPackageReader& R);
  void ReadWebDocument(TPackageReader& R, TWebDocumentData& ADoc);
  void LoadPageCatalogData(TPackageReader& R);
  void LoadThemesData(TPackageReader& R);
  void LoadLocalConstsBrowserData(TPackageReader& R);
  void LoadJavaScriptFilesInfo(TPackageReader& R);
  void LoadPackagesConfig(TPackageReader& R);
  void LoadLocalesList(TPackageReader& R);
  void AddResourceEntry(const TPackageEntry& AEntry, TDateTime ALoadTime);

  [[noreturn]] void FatalStop(const std::string& AMessage) const;

  // Identity of this catalog for the calling thread's base URL.
  uint64_t FSerial;

  // Worked out on first use.
  mutable std::once_flag FRootOnce;
  mutable std::string fModuleFileName;
  mutable std::string fRootDirectory;
  mutable bool fLoaded = false;
  mutable bool FIsSystemApp = false;
  mutable std::mutex FLazyLock;  // guards fLogDirectory and fNodeID
  mutable std::string fLogDirectory;
  mutable std::string fNodeID;
  mutable std::once_flag FBaseURLsOnce;
  mutable TStringList fBaseURLs;
  mutable std::once_flag FAppIniOnce;
  mutable TIniFileReader FAppIni;
  std::once_flag FNavigatorImagesOnce;
  std::unique_ptr<TObject> FNavigatorImages;

  std::string fPublishedBaseURL;
  std::unique_ptr<TLocaleInfo> FDefaultLocaleOwned;
  TLocaleInfo* FDefaultLocale = nullptr;
  std::vector<std::unique_ptr<TLocaleInfo>> FLocaleObjects;
  std::vector<std::unique_ptr<TObject>> FImageBundles;
  TWebPageAlignment fWebPageAlignment = paLeft;
  TRect fPageMargins{50, 0, 50, 0};
  bool FRequiresPXD = true;
  std::string FBaseURL;  // the package's default; requests keep theirs per thread
  TJScriptManager FJScriptManager;
  TPolvexLanguages FLanguages;
  std::vector<std::unique_ptr<THTMLHeaderLink>> FHTMLHeaderLinks;
  mutable std::mutex FConnectorLock;  // guards making the default connector
  mutable std::atomic<bool> FDefaultConnectorMade{false};
  mutable TCatalogConnector FDefaultConnector;
  bool FGlobalDataRead = false;  // the package's global data (the connector settings) is in
  std::vector<std::pair<std::string, TStringList>> FPackageConfigs;
  TStringList FLocales;
  TResourcePackage FPackage;
  enum { isNone, isFailed, isDone } FInitState = isNone;
};

// The process's catalog, created on first use.
TCatalog& Catalog();

}  // namespace quarn
