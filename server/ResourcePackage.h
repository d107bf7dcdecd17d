// The resource package "Quarn.Pxr": one file that carries the application's settings, its
// item catalogs and every packaged resource file.
//
// The file begins with a 32-bit entry count; each entry is a name, an extension, a data size
// and that many data bytes. Integers are 32-bit signed little-endian; a string is a 32-bit
// length and that many bytes (a length of zero or less is the empty string); a Boolean is a
// 32-bit integer (non-zero is true); a string list is a count and that many strings. An entry
// whose name starts with the byte 0x01 is a section (the rest of the name says which), one
// whose name starts with 0x02 is a browser debug module, any other is a resource file.
//
// Reading never trusts the file: every count, length and size is checked against the bytes
// that are really there, and a package that does not add up is refused with an EPVXException
// (level llFatal) that names the package file and the entry or section at fault.
//
// Writing (TResourcePackageWriter) is what the build's resource packer and the tests use;
// the server itself never writes a package.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Classes.h"
#include "base/StoredFile.h"
#include "base/Winux.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Names.

inline constexpr char cPackageSectionMarker = '\x01';
inline constexpr char cPackageDebugModuleMarker = '\x02';

inline constexpr std::string_view cSectionGlobalCatalog = "GlobalCatalog";
inline constexpr std::string_view cSectionModuleCatalog = "ModuleCatalog";
inline constexpr std::string_view cSectionTableCatalog = "TableCatalog";
inline constexpr std::string_view cSectionDocumentCatalog = "DocumentCatalog";
inline constexpr std::string_view cSectionPageCatalog = "PageCatalog";
inline constexpr std::string_view cSectionXAppGUID = "XAPPGUID";
inline constexpr std::string_view cSectionThemeData = "ThemeData";
inline constexpr std::string_view cSectionLocalConstsBrowser = "LocalConstsBrowser";  // a prefix
inline constexpr std::string_view cSectionJavaScriptFilesInfo = "JavaScriptFilesInfo";
inline constexpr std::string_view cSectionPackagesConfig = "PackagesConfig";
inline constexpr std::string_view cSectionLocales = "Locales";

// Raises the error of a package that cannot be read: EPVXException, level llFatal, with the
// message "Resource package \"<file>\" is damaged: <part>: <detail>".
[[noreturn]] void RaisePackageError(std::string_view APackageName, std::string_view APart, std::string_view ADetail);

// A readable name for an entry in messages: sections as "section <word>", debug modules as
// "debug module <name>", resources as "resource <name>"; control bytes never reach the log.
std::string DescribePackageEntry(std::string_view ARawName);

// ---------------------------------------------------------------------------------------
// Reading.

// A cursor over the bytes of one entry (or of the whole file) that refuses to step past
// their end.
class TPackageReader {
 public:
  // `APackageName` and `APart` only name the place in error messages.
  TPackageReader(std::string_view AData, std::string_view APackageName, std::string APart);

  int32_t ReadInteger();
  bool ReadBoolean();
  // A string; the view points into the package and lives as long as its mapping.
  std::string_view ReadStringView();
  std::string ReadString() { return std::string(ReadStringView()); }
  // Clears `AList` and fills it with a string list.
  void ReadStringList(TStringList& AList);
  // A count that is not negative and leaves room for at least `AMinElementSize` bytes per
  // element in what remains; `AWhat` names the count in the error message.
  int32_t ReadCount(std::string_view AWhat, size_t AMinElementSize = 4);
  // An ordinal in 0 ... AMax.
  int32_t ReadOrdinal(std::string_view AWhat, int32_t AMax);
  std::string_view ReadBytes(size_t ACount);

  size_t Position() const { return FPos; }
  size_t Remaining() const { return FData.size() - FPos; }
  bool AtEnd() const { return FPos >= FData.size(); }
  const std::string& Part() const { return FPart; }

  // Raises the package error for this part, adding the read position.
  [[noreturn]] void Fail(std::string_view ADetail) const;

 private:
  void Need(size_t ACount, std::string_view AWhat);

  std::string_view FData;
  std::string_view FPackageName;
  std::string FPart;
  size_t FPos = 0;
};

// One entry of a package. The views point into the package's bytes.
struct TPackageEntry {
  std::string_view Name;       // as written, with its marker byte
  std::string_view Extension;  // the resource's extension as written (with its dot)
  std::string_view Data;
  int64_t DataOffset = 0;      // where Data starts in the file

  bool IsSection() const { return !Name.empty() && Name.front() == cPackageSectionMarker; }
  // The section's word (the name without its marker); empty for other entries.
  std::string_view SectionName() const { return IsSection() ? Name.substr(1) : std::string_view(); }
};

// Reads the entry table of a whole package held in `AData`; every entry must lie inside it.
// Bytes after the last entry are ignored.
std::vector<TPackageEntry> ParsePackageEntries(std::string_view AData, std::string_view APackageName);

// A package file mapped into memory with its checked entry table. The bytes stay mapped,
// unchanged, for the life of the object.
class TResourcePackage {
 public:
  TResourcePackage() = default;
  TResourcePackage(const TResourcePackage&) = delete;
  TResourcePackage& operator=(const TResourcePackage&) = delete;

  // Maps the file and reads its entry table. Raises EPVXException (llFatal) when the file
  // cannot be mapped or its entries do not fit in it.
  void Open(const std::string& AFileName);
  void Close();

  bool IsOpen() const { return FFile.IsOpen(); }
  const std::string& FileName() const { return FFileName; }
  const char* Memory() const { return FFile.Data(); }
  int64_t Size() const { return FFile.Size(); }
  const std::vector<TPackageEntry>& Entries() const { return FEntries; }

 private:
  TMappedFile FFile;
  std::string FFileName;
  std::vector<TPackageEntry> FEntries;
};

// ---------------------------------------------------------------------------------------
// Writing.

// Builds the bytes of one section.
class TPackageSectionWriter {
 public:
  void WriteInteger(int32_t AValue);
  void WriteBoolean(bool AValue) { WriteInteger(AValue ? 1 : 0); }
  void WriteString(std::string_view AValue);
  void WriteStringList(const std::vector<std::string>& AList);
  void WriteStringList(const TStringList& AList);
  void WriteRaw(std::string_view ABytes) { FData.append(ABytes); }

  const std::string& Data() const { return FData; }
  std::string& Data() { return FData; }

 private:
  std::string FData;
};

// Writes a package entry by entry, streaming resource files from disk. The package is built
// in a temporary file beside the target and renamed over it by Finish, so a server that has
// the old package mapped never sees it change. A writer that is destroyed unfinished removes
// its temporary file. Failures raise EPVXException.
class TResourcePackageWriter {
 public:
  explicit TResourcePackageWriter(std::string AFileName);
  ~TResourcePackageWriter();
  TResourcePackageWriter(const TResourcePackageWriter&) = delete;
  TResourcePackageWriter& operator=(const TResourcePackageWriter&) = delete;

  // A section; `ASectionName` is the word without its marker.
  void AddSection(std::string_view ASectionName, std::string_view AData);
  // A resource named `AName` (folders separated by "\"); `AExtension` with its dot.
  void AddResource(std::string_view AName, std::string_view AExtension, std::string_view AData);
  void AddResourceFromFile(std::string_view AName, std::string_view AExtension, const std::string& AFileName);
  void AddDebugModule(std::string_view AName, std::string_view AExtension, std::string_view AData);
  // Any entry, name as written.
  void AddEntry(std::string_view ARawName, std::string_view AExtension, std::string_view AData);

  // Writes the entry count, closes the file and moves it into place.
  void Finish();

  int32_t Count() const { return FCount; }
  const std::string& FileName() const { return FFileName; }

 private:
  void WriteHeader(std::string_view ARawName, std::string_view AExtension, int64_t ASize);
  void Write(const void* AData, size_t ACount);

  std::string FFileName;
  // Written beside the package and renamed onto it by Finish; gone when not finished.
  std::unique_ptr<TReplacedFileStream> FFile;
  int32_t FCount = 0;
};

// ---------------------------------------------------------------------------------------
// The global data section, as the packer fills it. Field names are the catalog's.

struct TPackageBackgroundImage {
  std::string FileName;
  std::string RepeatStyle = "repeat";
  std::string XPos = "Left";
  std::string YPos = "Top";
  int32_t Transparency = 50;  // written for the texture and glare images only
};

struct TGlobalCatalogSource {
  std::string XAppTitle;
  std::string XAppBrowserCharSet = "utf-8";
  int32_t XAppType = 0;
  // The default database connector.
  std::string DBName;
  bool DBSettings = false;  // the connector settings below are written
  std::string DBDriverID;
  std::string DBUserID;
  std::string DBPassword;   // the packer refuses to fill it: secrets stay out of packages
  std::string DBConnectionString;
  bool DBNeedToSetDir = false;
  std::string DBIdentifierLeftQuote = "\"";
  std::string DBIdentifierRightQuote = "\"";
  std::string DBParameterLeftQuote = "\"";
  std::string DBParameterRightQuote = "\"";
  std::string DBCharSet;
  std::string DefaultPageName;
  std::string DefaultiPhonePage;
  std::string DefaultiPadPage;
  std::string DefaultMobilePage;
  bool UseFormAsDefaultPage = false;
  bool UseIPhonePage = false;
  bool UseIPadPage = false;
  bool UseMobilePage = false;
  bool EncryptDataInTransit = false;
  bool LogoutIfIdle = false;
  bool UseCompression = false;
  bool ResourcesPackaged = true;
  std::string CertificateFile;
  std::string CertificateKeyFile;
  int32_t IdleTimeBeforeLogout = 0;
  int32_t HttpPort = 80;
  int32_t HttpsPort = 443;
  std::string BackgroundColor = "#THEME#Colors.Color1";
  int32_t ImageEffectHeight = 300;
  TPackageBackgroundImage CustomImage;
  TPackageBackgroundImage TextureImage;
  TPackageBackgroundImage GlareImage;
  int32_t WebPageAlignment = 0;
  bool LogStartupSteps = false;
  int32_t PageMargins[4] = {50, 0, 50, 0};  // left, top, right, bottom
  bool IE6Support = true;
  std::vector<std::pair<std::string, std::string>> MIMETypes;  // extension (no dot), MIME type
  std::string PublishedBaseURL;
  std::string DefaultTheme;
  std::vector<std::string> HTMLHeaders;
  std::string CompilerVersion;
  bool RequiresPXD = true;
  bool XAppVersionAvailable = false;
  int32_t XAppVersion[4] = {0, 0, 0, 0};  // major, minor, release, build
  bool EnableAnimations = false;
  bool EnableScreenDimming = false;
  std::string SharedFrameworkURL;
};

// The bytes of the global data section.
std::string EncodeGlobalCatalog(const TGlobalCatalogSource& ASource);
// The bytes of the identifier section.
std::string EncodeXAppGUID(std::string_view AGUID);

// ---------------------------------------------------------------------------------------
// Packing our sources: a manifest (an ini file, described in resources/README.md) and the
// files it names become a package. Raises EPVXException naming the manifest and the
// setting at fault.
void PackResources(const std::string& AManifestFile, const std::string& APackageFile);

}  // namespace quarn
