/*
 * Loads translated texts from language files, keeps them per language, and builds the script and
 * link tags and the constant declarations that carry them to the browser. Files feed
 * TPolvexLanguages, which gives each language code one TLanguageData; that splits entries into
 * plain texts, server-side table slots and browser constants. Slots are found through a
 * mutex-guarded registry of string tables, and browser constants are keyed by the script file that
 * TJScriptManager names for a module. Tables and script files therefore have to be registered
 * before languages are loaded, because both are resolved while an entry is read. Name lookups
 * ignore ASCII case throughout the language data.
 */
#include "server/SystemLanguages.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/CommonUtils.h"
#include "base/SystemExt.h"
#include "base/TextForms.h"
#include "server/SystemCatalog.h"

namespace quarn {

namespace {

namespace fs = std::filesystem;

// The address of a providing host: as written when it names its scheme, otherwise
// "//<host>", which the browser completes with the scheme of the page (a page served over
// TLS never loads its scripts in the clear).
std::string ProviderAddress(std::string_view AProvider) {
  if (StartsText(AProvider, "http://") || StartsText(AProvider, "https://")) {
    std::string s(AProvider);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  return "//" + std::string(AProvider);
}

// Guards names that BuildLocalizedConstsDeclaration writes into a script as bare code, where
// escaping cannot help. Only ASCII letters, digits, "_" and "$" pass, and a digit may not come
// first: "a1" passes, "1a" does not.
bool IsScriptIdentifier(std::string_view s) {
  if (s.empty()) return false;
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; };
  if (!head(s.front())) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

// The lines of a text split at CR LF, CR or LF.
std::vector<std::string_view> SplitLines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. Blank lines in the middle are
  // kept as empty views, but a final line break adds no empty line.
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
    // CR LF counts as one break. In "a\r\nb" the CR is found at 1, pos becomes 2, and the LF there
    // moves it to 3, where "b" starts.
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return lines;
}

const TCatalog& CatalogOf(const TCatalog* AOwner) { return AOwner ? *AOwner : Catalog(); }

// ---------------------------------------------------------------------------------------
// The registry of server-side string tables.

struct TStringTableRegistry {
  // Guards both vectors. They run in parallel, so index i in Names and in Tables is the same
  // table, and each change must touch both.
  std::mutex Lock;
  std::vector<std::shared_ptr<const TStringTableInfo>> Tables;
  std::vector<std::string> Names;
};

TStringTableRegistry& StringTables() {
  // A function-local static is built on first use, so tables can register during static
  // initialisation of other units, whatever order those run in.
  static TStringTableRegistry registry;
  return registry;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Escaping.

std::string EscapeJScriptString(std::string_view AText) { return ScriptStringEscape(AText, TScriptForm::Stored); }

std::string JScriptLiteralText(std::string_view AEscapedText) {
  return ScriptStringEscape(AEscapedText, TScriptForm::PreEscaped);
}

// Letters are folded before mixing because TTextKeyEqual ignores their case: keys that compare
// equal must hash equally, or a lookup would search the wrong bucket. Change the two together.
size_t TTextKeyHash::operator()(std::string_view AKey) const noexcept {
  uint64_t h = 1469598103934665603ull;
  for (char c : AKey) {
    // The cast keeps bytes above 127 from being sign-extended, which would flip all the upper bits
    // of h on platforms where char is signed.
    h ^= static_cast<unsigned char>(AsciiLower(c));
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

bool TTextKeyEqual::operator()(std::string_view A, std::string_view B) const noexcept { return SameText(A, B); }

// ---------------------------------------------------------------------------------------
// Browser scripts.

void TJavaScriptFile::Load(TPackageReader& AReader) {
  Name = AReader.ReadString();
  Generic = AReader.ReadBoolean();
  IsDynamic = AReader.ReadBoolean();
  ServiceProvider = AReader.ReadString();
  AReader.ReadStringList(ModuleNames);
}

bool TJavaScriptFile::IsFrameworkScript() const { return SameText(Name, "pvx_framework"); }
bool TJavaScriptFile::IsXAppScript() const { return SameText(Name, "pvx_xapp"); }

std::string TJavaScriptFile::ScriptID() const {
  std::string id = ServiceProvider.empty() ? Name : ServiceProvider + ":" + Name;
  return "_" + id + "_";
}

std::string TJavaScriptFile::GetHTML(std::string_view ALanguage) const {
  return GetHTML(CatalogOf(OwnerCatalog), ALanguage);
}

std::string TJavaScriptFile::GetHTML(const TCatalog& ACatalog, std::string_view ALanguage) const {
  std::string src;
  // The shared address is tried first, so it also wins over a ServiceProvider set on the framework
  // script. In debug mode the script falls through to the two cases below.
  if (IsFrameworkScript() && ACatalog.GetRunMode() != rmDebug && !ACatalog.SharedFrameworkURL.empty()) {
    src = ACatalog.SharedFrameworkURL;
  } else if (!ServiceProvider.empty()) {
    src = ProviderAddress(ServiceProvider) + "/" + Name + ".js";
  } else {
    // The query opens here with a fixed parameter, so the optional language and the identifier can
    // both be joined with "&".
    src = ACatalog.BaseURL() + Name + ".js?cls=code";
    if (!ALanguage.empty()) src += "&lng=" + EncodeURLComponent(ALanguage);
    src += "&xid=" + ACatalog.XAppGUID;
  }
  // The whole address is escaped once, after it is put together. Its "&" separators become "&amp;"
  // in the attribute and the browser turns them back.
  return "<script src=\"" + HTMLEscape(src) + "\" id=\"" + HTMLEscape(ScriptID()) +
         "\" type=\"text/javascript\" defer=\"defer\"></script>";
}

TJScriptManager::TJScriptManager() = default;

void TJScriptManager::AddBrowserLocalizableConstsInfo(std::unique_ptr<TBrowserLocalizableConstsInfo> AInfo) {
  std::string_view name = AInfo->ScriptName;
  size_t slash = name.find_last_of("/\\");
  // The folder goes before the dot is looked for, so a dot in a folder name cannot cut the name
  // short: "js.v2/main.js" gives "main", and "main.min.js" gives "main.min".
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  // The index holds a plain pointer and FConsts owns the record, so this must come before the move
  // empties AInfo. The record itself stays put on the heap when FConsts grows.
  FConstsIndex.AddValue(name, AInfo.get());
  FConsts.push_back(std::move(AInfo));
}

TBrowserLocalizableConstsInfo* TJScriptManager::GetBrowserLocalizableConstsInfo(std::string_view AScriptName) const {
  TObject* obj = nullptr;
  // The cast holds because AddBrowserLocalizableConstsInfo puts nothing but these records into the
  // index. The name is looked up as given, so it must come without folder and extension.
  return FConstsIndex.GetValue(AScriptName, obj) ? static_cast<TBrowserLocalizableConstsInfo*>(obj) : nullptr;
}

TJavaScriptFile* TJScriptManager::AddJScriptFile(std::unique_ptr<TJavaScriptFile> AFile) {
  TJavaScriptFile* file = AFile.get();
  // A catalog already set on the file is kept. The manager's own OwnerCatalog has to be set before
  // files are added, since later changes to it do not reach them.
  if (!file->OwnerCatalog) file->OwnerCatalog = OwnerCatalog;
  // The file is indexed under the name it has now; changing Name afterwards does not move the
  // entry.
  FFileIndex.AddValue(file->Name, file);
  FFiles.push_back(std::move(AFile));
  return file;
}

TJavaScriptFile* TJScriptManager::GetJScriptFile(std::string_view AName) const {
  TObject* obj = nullptr;
  return FFileIndex.GetValue(AName, obj) ? static_cast<TJavaScriptFile*>(obj) : nullptr;
}

std::string TJScriptManager::GetJavaScriptFileByModuleName(std::string_view AModuleName) const {
  // Answers in the caller's spelling, not the file's. That is harmless for browser constants,
  // whose index folds case.
  if (FFileIndex.KeyExists(AModuleName)) return std::string(AModuleName);
  for (const auto& file : FFiles)
    if (file->ModuleNames.IndexOf(AModuleName) >= 0) return file->Name;
  return ApplicationName;
}

std::string THTMLHeaderLink::GetHTML() const { return GetHTML(CatalogOf(OwnerCatalog)); }

std::string THTMLHeaderLink::GetHTML(const TCatalog& ACatalog) const {
  std::string address = ServiceProvider.empty()
                            ? ACatalog.BaseURL() + FileName + "?cls=res&xid=" + ACatalog.XAppGUID
                            : ProviderAddress(ServiceProvider) + "/" + FileName;
  return "<link rel=\"" + HTMLEscape(Relationship) + "\" type=\"" + HTMLEscape(LinkType) + "\" href=\"" +
         HTMLEscape(address) + "\" />";
}

// ---------------------------------------------------------------------------------------
// Server-side string tables.

int32_t TStringTableInfo::IndexOfConst(std::string_view AName) const {
  // Names are scanned in order, so if a constant is listed twice the lower slot answers.
  for (const auto& item : ConstNames)
    if (SameText(item.Name, AName)) return item.Slot;
  return -1;
}

void RegisterDefaultStringTable(std::string_view ATableName, std::vector<std::string> ADefaultTexts,
                                const std::vector<std::string>& AConstNames) {
  auto info = std::make_shared<TStringTableInfo>();
  // With 3 texts and 5 names the table gets 5 slots, and the resize below fills the last two with
  // empty texts. Each name thus has a slot.
  info->TableSize = static_cast<int32_t>(std::max(ADefaultTexts.size(), AConstNames.size()));
  ADefaultTexts.resize(static_cast<size_t>(info->TableSize));
  info->TablePtr = std::move(ADefaultTexts);
  for (size_t i = 0; i < AConstNames.size(); ++i)
    info->ConstNames.push_back({AConstNames[i], static_cast<int32_t>(i)});
  TStringTableRegistry& registry = StringTables();
  // The table is complete before the lock is taken, so other threads never see it half filled and
  // the lock is held briefly.
  std::lock_guard<std::mutex> lock(registry.Lock);
  for (size_t i = 0; i < registry.Names.size(); ++i) {
    if (SameText(registry.Names[i], ATableName)) {
      // Only the registry's pointer changes. Whoever still holds the former table through its
      // shared_ptr can go on reading it.
      registry.Tables[i] = std::move(info);
      return;
    }
  }
  registry.Names.emplace_back(ATableName);
  registry.Tables.push_back(std::move(info));
}

void UnregisterDefaultStringTable(std::string_view ATableName) {
  TStringTableRegistry& registry = StringTables();
  std::lock_guard<std::mutex> lock(registry.Lock);
  for (size_t i = 0; i < registry.Names.size(); ++i) {
    if (SameText(registry.Names[i], ATableName)) {
      // Both vectors lose the same index to stay in step. Registration keeps names unique, so one
      // removal is enough.
      registry.Names.erase(registry.Names.begin() + static_cast<std::ptrdiff_t>(i));
      registry.Tables.erase(registry.Tables.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

std::shared_ptr<const TStringTableInfo> FindDefaultStringTable(std::string_view ATableName) {
  TStringTableRegistry& registry = StringTables();
  std::lock_guard<std::mutex> lock(registry.Lock);
  // The shared_ptr is copied under the lock, so the caller's table stays alive even if it is
  // unregistered or replaced right afterwards.
  for (size_t i = 0; i < registry.Names.size(); ++i)
    if (SameText(registry.Names[i], ATableName)) return registry.Tables[i];
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// One language.

void TLanguageData::AddLanguageFile(const std::string& AFileName) {
  TFileStream stream(AFileName, fmOpenRead | fmShareDenyWrite);
  // A negative size is treated as an empty file, since converting it to size_t would ask for a
  // huge string.
  std::string text(static_cast<size_t>(std::max<int64_t>(stream.GetSize(), 0)), '\0');
  if (!text.empty()) stream.ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
  AddLanguageText(text);
}

void TLanguageData::AddLanguageText(std::string_view AText) {
  static constexpr std::string_view cBOM = "\xEF\xBB\xBF";
  const std::vector<std::string_view> lines = SplitLines(AText);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The first "=" separates, so the text itself may contain more of them. Lines without one,
    // such as blank lines, are passed over.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view rawID = line.substr(0, eq);
    if (rawID.substr(0, cBOM.size()) == cBOM) rawID.remove_prefix(cBOM.size());
    std::string identifier = Trim(rawID);
    std::string value = Trim(line.substr(eq + 1));
    // Two characters are the least that can hold both quotes, which the substr below relies on
    // when it takes size - 2 characters.
    if (value.size() < 2 || value.front() != '"') continue;
    // A text that does not close on its line goes on over the following lines.
    while (value.back() != '"' && i + 1 < lines.size()) {
      value += "\r\n";
      // Advancing i uses up the continuation line, so an "=" inside a text does not start a new
      // entry. These lines are added untrimmed, and the text closes where a quote is the last
      // character of a line.
      value.append(lines[++i]);
    }
    // The input ended before the text was closed, so the entry is dropped.
    if (value.back() != '"') continue;
    std::string text = value.substr(1, value.size() - 2);
    // This must precede the escaping, so that the new quotes get their backslash too: Say `hi` is
    // stored as Say \"hi\".
    std::replace(text.begin(), text.end(), '`', '"');
    AddLocalizedString(identifier, EscapeJScriptString(text));
  }
}

void TLanguageData::AddLocalizedString(std::string_view AIdentifier, std::string_view AText) {
  if (AIdentifier.empty()) return;
  if (AIdentifier.front() == '#') {
    AddStringTableItem(AIdentifier, AText);
    return;
  }
  // The first text of an identifier stays in force.
  FValues.emplace_back(AText);
  // emplace leaves an existing key alone. If a second text for the same identifier lands at index
  // 1, the key still points to index 0.
  FIDs.emplace(std::string(AIdentifier), static_cast<int32_t>(FValues.size() - 1));
}

void TLanguageData::AddStringTableItem(std::string_view AIdentifier, std::string_view AText) {
  std::string_view rest = AIdentifier;
  if (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
  if (rest.empty()) return;
  // For "#s.Main.Hello" rest is now "s.Main.Hello". The kind is compared exactly, so a capital "S"
  // makes a browser constant. Dropping two characters leaves "Main.Hello", which the first dot
  // splits into table "Main" and constant "Hello"; a constant may contain dots, a table name may
  // not.
  const bool serverSide = rest.front() == 's';
  if (rest.size() <= 2) return;  // the kind letter and its separator, and nothing after
  rest.remove_prefix(2);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return;
  std::string_view table = rest.substr(0, dot);
  std::string_view constant = rest.substr(dot + 1);
  if (serverSide) {
    int32_t slot = -1;
    if (FOwner) {
      slot = FOwner->GetServerLocalizableConstIndex(table, constant);
    } else if (auto info = FindDefaultStringTable(table)) {
      slot = info->IndexOfConst(constant);
    }
    if (slot < 0) return;
    std::vector<std::string>* slots = GetStringTable(table, true);
    // The slot comes from the table as registered now, while the vector got its size when this
    // language first used the table, so the bound is checked in case the table was replaced by a
    // larger one. A later text overwrites an earlier one here, unlike plain texts and browser
    // constants.
    if (slots && static_cast<size_t>(slot) < slots->size()) (*slots)[static_cast<size_t>(slot)] = AText;
    return;
  }
  // The script file is settled at load time and becomes part of the key. If script files were
  // added after the languages, texts of their modules would stay filed under the fallback name.
  std::string scriptFile = FOwner ? FOwner->GetJavaScriptFileByModuleName(table) : std::string("Quarn");
  FBrowserConsts.emplace_back(AText);
  FBrowserIndex.emplace(scriptFile + "." + std::string(constant), static_cast<int32_t>(FBrowserConsts.size() - 1));
}

std::vector<std::string>* TLanguageData::GetStringTable(std::string_view ATable, bool AAddIfMissing) {
  for (auto& [name, slots] : FStringTables)
    if (SameText(name, ATable)) return &slots;
  if (!AAddIfMissing) return nullptr;
  auto info = FindDefaultStringTable(ATable);
  if (!info) return nullptr;
  // The slots start empty instead of taking the default texts, so an empty slot shows that no
  // translation was loaded. Adding another table may move the vector's elements, so the returned
  // pointer should not be kept across such a call.
  FStringTables.emplace_back(std::string(ATable), std::vector<std::string>(static_cast<size_t>(info->TableSize)));
  return &FStringTables.back().second;
}

const std::vector<std::string>* TLanguageData::GetStringTable(std::string_view ATable) const {
  for (const auto& [name, slots] : FStringTables)
    if (SameText(name, ATable)) return &slots;
  return nullptr;
}

bool TLanguageData::GetLocalizedString(std::string_view AIdentifier, std::string& AText) const {
  auto it = FIDs.find(AIdentifier);
  // AText is left untouched when the identifier is missing.
  if (it == FIDs.end()) return false;
  AText = FValues[static_cast<size_t>(it->second)];
  return true;
}

bool TLanguageData::GetLocalizedBrowserString(std::string_view AScriptFile, std::string_view AConstant,
                                              std::string& AText) const {
  std::string key;
  key.reserve(AScriptFile.size() + 1 + AConstant.size());
  // The key must be joined exactly as AddStringTableItem joins it, or nothing would be found.
  key.append(AScriptFile).append(".").append(AConstant);
  auto it = FBrowserIndex.find(key);
  if (it == FBrowserIndex.end()) return false;
  AText = FBrowserConsts[static_cast<size_t>(it->second)];
  return true;
}

// ---------------------------------------------------------------------------------------
// All languages.

void TPolvexLanguages::LoadLanguages() { LoadLanguages(CatalogOf(OwnerCatalog).GetProperty_LanguagesDirectory()); }

void TPolvexLanguages::LoadLanguages(const std::string& AFolder) {
  std::error_code ec;
  // A missing folder is no error: the call returns and no language is added. The error_code
  // overloads keep the folder scan from throwing.
  if (!fs::is_directory(AFolder, ec)) return;
  std::vector<std::string> names;
  for (fs::directory_iterator it(AFolder, ec), end; !ec && it != end; it.increment(ec)) {
    // Has its own error variable, because a failure stored in ec would end the loop. An entry
    // whose type cannot be read is treated as a file.
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    std::string name = it->path().filename().string();
    if (!EndsText(name, ".txt")) continue;
    names.push_back(std::move(name));
  }
  // Directory order is unspecified, yet order decides between duplicates: the first plain text or
  // browser constant wins, and the last server-side one does. With "en_a.txt" and "en_b.txt", the
  // plain texts of "en_a.txt" prevail.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The length test comes first so that name[2] exists. "en_main.txt" is filed under "en";
    // "eng_main.txt" has "g" in third place and is skipped.
    if (name.size() <= 3 || name[2] != '_') continue;
    // Files with the same code add to one TLanguageData. It is created before the file is read, so
    // a language counts as available even if its file holds no usable entry.
    GetLanguageData(std::string_view(name).substr(0, 2), true)->AddLanguageFile((fs::path(AFolder) / name).string());
  }
}

TLanguageData* TPolvexLanguages::GetLanguageData(std::string_view ACode, bool AAddIfMissing) {
  for (auto& [code, data] : FLanguages)
    if (SameText(code, ACode)) return data.get();
  if (!AAddIfMissing) return nullptr;
  // The language keeps a pointer to this object as its owner. The unique_ptr keeps each
  // TLanguageData at its address while the vector grows, so returned pointers hold until Clear.
  FLanguages.emplace_back(std::string(ACode), std::make_unique<TLanguageData>(this));
  return FLanguages.back().second.get();
}

const TLanguageData* TPolvexLanguages::FindLanguageData(std::string_view ACode) const {
  for (const auto& [code, data] : FLanguages)
    if (SameText(code, ACode)) return data.get();
  return nullptr;
}

bool TPolvexLanguages::IsLanguageAvailable(std::string_view ACode) const {
  return !ACode.empty() && FindLanguageData(ACode) != nullptr;
}

bool TPolvexLanguages::GetLocalizedString(std::string_view ACode, std::string_view AIdentifier,
                                          std::string& AText) const {
  const TLanguageData* data = FindLanguageData(ACode);
  // False means either an unknown language or a language without this identifier.
  return data && data->GetLocalizedString(AIdentifier, AText);
}

bool TPolvexLanguages::GetLocalizedBrowserString(std::string_view ACode, std::string_view AScriptFile,
                                                 std::string_view AConstant, std::string& AText) const {
  const TLanguageData* data = FindLanguageData(ACode);
  return data && data->GetLocalizedBrowserString(AScriptFile, AConstant, AText);
}

int32_t TPolvexLanguages::GetServerLocalizableConstIndex(std::string_view ATable, std::string_view AConstant) const {
  auto info = FindDefaultStringTable(ATable);
  return info ? info->IndexOfConst(AConstant) : -1;
}

std::string TPolvexLanguages::GetJavaScriptFileByModuleName(std::string_view AModuleName) const {
  if (ScriptManager) return ScriptManager->GetJavaScriptFileByModuleName(AModuleName);
  return CatalogOf(OwnerCatalog).ApplicationName();
}

std::string BuildLocalizedConstsDeclaration(const TBrowserLocalizableConstsInfo& AInfo,
                                            const TPolvexLanguages& ALanguages, std::string_view ALanguage,
                                            std::string_view AScriptFile) {
  const TLanguageData* data = ALanguages.FindLanguageData(ALanguage);
  if (!data) return {};
  std::string out;
  std::string text;
  // The two lists are paired by index, so only positions present in both are used.
  const int count = std::min(AInfo.OriginalNames.Count(), AInfo.UsedNames.Count());
  for (int i = 0; i < count; ++i) {
    const std::string& used = AInfo.UsedNames[i];
    if (!IsScriptIdentifier(used)) continue;
    // AScriptFile has to be the name that GetJavaScriptFileByModuleName gave when the languages
    // were loaded, apart from case.
    if (!data->GetLocalizedBrowserString(AScriptFile, AInfo.OriginalNames[i], text)) continue;
    // Testing out rather than i keeps the list right when leading constants are skipped: the first
    // one written gets "var ", later ones a comma, as in var a="x",b="y";
    out += out.empty() ? "var " : ",";
    out += used;
    out += "=\"";
    // The stored text already carries its backslashes, so the pre-escaped form is used; escaping
    // it as raw text would double them.
    out += JScriptLiteralText(text);
    out += '"';
  }
  if (!out.empty()) out += ';';
  return out;
}

}  // namespace quarn
