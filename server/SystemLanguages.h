// Translations of the application's texts, and what the catalog knows of the application's
// browser scripts.
//
// Language files lie in the catalog's languages folder (<root>/_QuarnLanguages/), one or
// more per language, named "<code>_<anything>.txt" with a two-letter code. Each line reads
//   identifier = "text"
// and a text may run over several lines (the line breaks are kept as CR LF). Texts are
// stored escaped for a script string literal (EscapeJScriptString) after every grave accent
// became a double quote. An identifier "#<kind><sep><table>.<constant>" files the text
// under a string table: kind "s" a server-side table registered with
// RegisterDefaultStringTable (entries of unregistered tables are skipped), any other kind
// a browser constant of the script file that holds the module <table>.
//
// TPolvexLanguages is loaded once at start-up and read without locks afterwards.
//
// TJScriptManager holds the script files of the package (TJavaScriptFile), the framework
// and application scripts and the localisable-constant records of each script. The HTML
// that loads a script (TJavaScriptFile::GetHTML) or a header link (THTMLHeaderLink::GetHTML)
// escapes everything it inserts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Classes.h"
#include "base/CoreHelpers.h"
#include "server/ResourcePackage.h"

namespace quarn {

class TCatalog;

// ---------------------------------------------------------------------------------------
// Escaping.

// Every backslash doubled, then a backslash put before every double quote.
std::string EscapeJScriptString(std::string_view AText);
// A text already escaped by EscapeJScriptString made safe between the quotes of a script
// string in a page: ScriptStringEscape's PreEscaped form (base/TextForms.h).
std::string JScriptLiteralText(std::string_view AEscapedText);

// Keys compared with ASCII letters folded, as the catalog compares names.
struct TTextKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view AKey) const noexcept;
};
struct TTextKeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view A, std::string_view B) const noexcept;
};
// A map from names (any case) to indices.
using TTextIndex = std::unordered_map<std::string, int32_t, TTextKeyHash, TTextKeyEqual>;

// ---------------------------------------------------------------------------------------
// Browser scripts.

class TJavaScriptFile : public TObject {
 public:
  // Reads name, Generic, IsDynamic, ServiceProvider and the module names.
  void Load(TPackageReader& AReader);
  bool IsStatic() const { return !IsDynamic; }
  bool IsFrameworkScript() const;  // named "pvx_framework"
  bool IsXAppScript() const;       // named "pvx_xapp"
  // "_" + ServiceProvider + ":" + Name + "_", or "_" + Name + "_" without a provider.
  std::string ScriptID() const;
  // The tag that loads the script:
  //   <script src="S" id="I" type="text/javascript" defer="defer"></script>
  // S is the provider's address ("//<provider>/<name>.js"), else the catalog's current base
  // URL + name + ".js?cls=code", "&lng=" + the language code when there is one, and
  // "&xid=" + the application identifier; the framework script comes from the catalog's
  // SharedFrameworkURL when that is set and the run mode is not debug. Both attribute
  // values are HTML-escaped, the language code is percent-encoded first.
  std::string GetHTML(std::string_view ALanguage) const;
  std::string GetHTML(const TCatalog& ACatalog, std::string_view ALanguage) const;

  // The catalog whose base URL and identifier the tag uses (set when the catalog's script
  // manager takes the file); nullptr: the process's catalog.
  const TCatalog* OwnerCatalog = nullptr;

  std::string Name;  // without ".js"
  bool Generic = false;
  bool IsDynamic = false;
  std::string ServiceProvider;  // a host that serves the file instead of this server
  TStringList ModuleNames;
};

class TBrowserLocalizableConstsInfo : public TObject {
 public:
  std::string ScriptName;
  int32_t StartPos = 0;
  int32_t Length = 0;
  TStringList OriginalNames;  // the constants as the language files name them
  TStringList UsedNames;      // the names the script uses for them (same index)
};

class TJScriptManager : public TObject {
 public:
  TJScriptManager();

  // Takes the record; registers it under its script name without folder and extension.
  void AddBrowserLocalizableConstsInfo(std::unique_ptr<TBrowserLocalizableConstsInfo> AInfo);
  TBrowserLocalizableConstsInfo* GetBrowserLocalizableConstsInfo(std::string_view AScriptName) const;
  // Takes the file and registers it under its name.
  TJavaScriptFile* AddJScriptFile(std::unique_ptr<TJavaScriptFile> AFile);
  TJavaScriptFile* GetJScriptFile(std::string_view AName) const;
  const std::vector<std::unique_ptr<TJavaScriptFile>>& JScriptFiles() const { return FFiles; }
  int BrowserLocalizableConstsCount() const { return static_cast<int>(FConsts.size()); }
  // The script file that holds a module: the module's own name when a script file has
  // that name, else the first file (in the order added) that lists the module, else
  // ApplicationName. Names compared without regard to case.
  std::string GetJavaScriptFileByModuleName(std::string_view AModuleName) const;

  TJavaScriptFile* FrameworkScript = nullptr;
  TJavaScriptFile* XAppScript = nullptr;
  // The script file of modules that no file lists.
  std::string ApplicationName = "Quarn";
  // Given to every file added (see TJavaScriptFile::OwnerCatalog).
  const TCatalog* OwnerCatalog = nullptr;

 private:
  std::vector<std::unique_ptr<TJavaScriptFile>> FFiles;
  THashStringList FFileIndex{false};
  std::vector<std::unique_ptr<TBrowserLocalizableConstsInfo>> FConsts;
  THashStringList FConstsIndex{false};
};

// A link of a page's HTML header.
class THTMLHeaderLink : public TObject {
 public:
  // <link rel="R" type="T" href="A" />, each value HTML-escaped; A is the provider's
  // address ("//<provider>/<file name>") or the catalog's current base URL + the file name
  // + "?cls=res&xid=" + the application identifier.
  std::string GetHTML() const;
  std::string GetHTML(const TCatalog& ACatalog) const;

  const TCatalog* OwnerCatalog = nullptr;  // nullptr: the process's catalog
  std::string FileName;
  std::string ServiceProvider;
  std::string Relationship;
  std::string LinkType;
};

// ---------------------------------------------------------------------------------------
// Server-side string tables.

// A string table that the server's code declares: its slots' default texts and the names
// of its constants.
class TStringTableInfo : public TObject {
 public:
  struct TConst {
    std::string Name;
    int32_t Slot = 0;
  };
  // The slot of a constant (name without regard to case), or -1.
  int32_t IndexOfConst(std::string_view AName) const;

  int32_t TableSize = 0;              // the number of text slots
  std::vector<std::string> TablePtr;  // the default texts, TableSize of them
  std::vector<TConst> ConstNames;
};

// Registers a table (replacing one of the same name, compared without regard to case):
// constant i names slot i; the table has as many slots as the longer of the two lists.
// Done while the library loads.
void RegisterDefaultStringTable(std::string_view ATableName, std::vector<std::string> ADefaultTexts,
                                const std::vector<std::string>& AConstNames);
void UnregisterDefaultStringTable(std::string_view ATableName);
// The registered table, or nullptr.
std::shared_ptr<const TStringTableInfo> FindDefaultStringTable(std::string_view ATableName);

// ---------------------------------------------------------------------------------------
// Languages.

class TPolvexLanguages;

// The texts of one language.
class TLanguageData : public TObject {
 public:
  explicit TLanguageData(const TPolvexLanguages* AOwner = nullptr) : FOwner(AOwner) {}

  // Reads one language file (see the unit's comment); raises EFOpenError when it cannot be
  // read.
  void AddLanguageFile(const std::string& AFileName);
  // The same for the text of a file.
  void AddLanguageText(std::string_view AText);
  // An empty identifier is ignored, one beginning with "#" is a string-table entry; of
  // two texts with the same identifier the first stays in force.
  void AddLocalizedString(std::string_view AIdentifier, std::string_view AText);
  void AddStringTableItem(std::string_view AIdentifier, std::string_view AText);
  // A server-side table's slots, created empty with the registered size when asked to add;
  // nullptr when missing.
  std::vector<std::string>* GetStringTable(std::string_view ATable, bool AAddIfMissing);
  const std::vector<std::string>* GetStringTable(std::string_view ATable) const;
  bool GetLocalizedString(std::string_view AIdentifier, std::string& AText) const;
  bool GetLocalizedBrowserString(std::string_view AScriptFile, std::string_view AConstant, std::string& AText) const;

  int StringCount() const { return static_cast<int>(FIDs.size()); }
  int BrowserConstCount() const { return static_cast<int>(FBrowserIndex.size()); }

 private:
  const TPolvexLanguages* FOwner;
  TTextIndex FIDs;  // identifier -> index into FValues
  std::vector<std::string> FValues;
  std::vector<std::pair<std::string, std::vector<std::string>>> FStringTables;
  TTextIndex FBrowserIndex;  // "<script file>.<constant>" -> index into FBrowserConsts
  std::vector<std::string> FBrowserConsts;
};

class TPolvexLanguages : public TObject {
 public:
  TPolvexLanguages() = default;
  TPolvexLanguages(const TPolvexLanguages&) = delete;
  TPolvexLanguages& operator=(const TPolvexLanguages&) = delete;

  // Every "*.txt" file of the owner catalog's languages folder (or of `AFolder`), in name
  // order, whose name is longer than 3 characters and has "_" third: the first two
  // characters name the language. A file that cannot be read raises.
  void LoadLanguages();
  void LoadLanguages(const std::string& AFolder);

  TLanguageData* GetLanguageData(std::string_view ACode, bool AAddIfMissing);
  const TLanguageData* FindLanguageData(std::string_view ACode) const;
  bool IsLanguageAvailable(std::string_view ACode) const;
  virtual bool GetLocalizedString(std::string_view ACode, std::string_view AIdentifier, std::string& AText) const;
  bool GetLocalizedBrowserString(std::string_view ACode, std::string_view AScriptFile, std::string_view AConstant,
                                 std::string& AText) const;
  // The slot of a constant of a registered server-side table, or -1.
  int32_t GetServerLocalizableConstIndex(std::string_view ATable, std::string_view AConstant) const;
  // The script file of a module (ScriptManager's answer; the application name without one).
  std::string GetJavaScriptFileByModuleName(std::string_view AModuleName) const;
  int Count() const { return static_cast<int>(FLanguages.size()); }
  void Clear() { FLanguages.clear(); }

  // Set by the catalog: its script files and its languages folder.
  const TJScriptManager* ScriptManager = nullptr;
  const TCatalog* OwnerCatalog = nullptr;

 private:
  std::vector<std::pair<std::string, std::unique_ptr<TLanguageData>>> FLanguages;
};

// The declaration of a script's localised constants in one language, for the script
// handler: "var ", then <used name>="<text>" for every constant of the record that the
// language has for the script file, separated by ",", and ";". Empty when the language
// has none of them (a bare "var ;" would not be a script). Used names that are not script
// identifiers are left out.
std::string BuildLocalizedConstsDeclaration(const TBrowserLocalizableConstsInfo& AInfo,
                                            const TPolvexLanguages& ALanguages, std::string_view ALanguage,
                                            std::string_view AScriptFile);

}  // namespace quarn
