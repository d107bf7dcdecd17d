#include "server/SystemCatalog.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"

namespace quarn {

namespace {

namespace fs = std::filesystem;

bool StartsWithText(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsWithText(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

// Strict integer reading of ini values: decimal, or hexadecimal after "$" or "0x".
bool ParseIniInteger(std::string_view text, int32_t& value) {
  std::string s = Trim(text);
  if (s.empty()) return false;
  bool negative = false;
  size_t i = 0;
  if (s[i] == '-' || s[i] == '+') {
    negative = s[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return false;
  int64_t v = 0;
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
    v = v * base + d;
    if (v > (int64_t(1) << 32)) return false;
  }
  if (negative) v = -v;
  if (base == 16 && !negative && v <= 0xFFFFFFFFll && v > 0x7FFFFFFFll) v -= (int64_t(1) << 32);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// Percent escapes decoded; everything else kept as it is.
std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The folder that contains `path` (without its trailing "/").
std::string ParentFolder(const std::string& path) {
  std::string dir = ExtractFileDir(path);
  return dir.empty() ? std::string("/") : dir;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string s(folder);
  if (s.empty() || s.back() != '/') s.push_back('/');
  s.append(name);
  return s;
}

// ---------------------------------------------------------------------------------------
// Hooks.

std::mutex gHookLock;
std::shared_ptr<const TCatalogHost> gCatalogHost = std::make_shared<TCatalogHost>();
std::shared_ptr<const TCatalogServices> gCatalogServices = std::make_shared<TCatalogServices>();

std::shared_ptr<const TCatalogHost> CurrentCatalogHost() {
  std::lock_guard<std::mutex> lock(gHookLock);
  return gCatalogHost;
}

std::shared_ptr<const TCatalogServices> CurrentCatalogServices() {
  std::lock_guard<std::mutex> lock(gHookLock);
  return gCatalogServices;
}

// ---------------------------------------------------------------------------------------
// The base URL of the request that the calling thread serves, per catalog.

std::atomic<uint64_t> gCatalogSerial{0};

struct TThreadBaseURL {
  uint64_t Serial = 0;  // the catalog it belongs to; 0 for none
  std::string URL;
};
thread_local TThreadBaseURL tlBaseURL;

}  // namespace

void SetCatalogHost(TCatalogHost AHost) {
  auto host = std::make_shared<const TCatalogHost>(std::move(AHost));
  std::lock_guard<std::mutex> lock(gHookLock);
  gCatalogHost = std::move(host);
}

void SetCatalogServices(TCatalogServices AServices) {
  auto services = std::make_shared<const TCatalogServices>(std::move(AServices));
  std::lock_guard<std::mutex> lock(gHookLock);
  gCatalogServices = std::move(services);
}

// ---------------------------------------------------------------------------------------
// Ini files.

bool TIniFileReader::LoadFromFile(const std::string& AFileName) {
  FFileName = AFileName;
  FSections.clear();
  FExists = false;
  std::ifstream in(AFileName, std::ios::binary);
  if (!in || !FileExists(AFileName)) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SetText(text);
  FExists = true;
  return true;
}

void TIniFileReader::SetText(std::string_view AText) {
  FSections.clear();
  if (AText.size() >= 3 && AText.substr(0, 3) == "\xEF\xBB\xBF") AText.remove_prefix(3);
  TSection* current = nullptr;
  size_t pos = 0;
  while (pos <= AText.size()) {
    size_t end = AText.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = AText.size();
    std::string line = Trim(AText.substr(pos, end - pos));
    pos = end + 1;
    if (end < AText.size() && AText[end] == '\r' && pos < AText.size() && AText[pos] == '\n') ++pos;
    if (line.empty() || line[0] == ';' || line[0] == '#') {
      if (end >= AText.size()) break;
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
      current = nullptr;
      for (auto& section : FSections)
        if (SameText(section.Name, name)) current = &section;
      if (!current) {
        FSections.push_back(TSection{name, {}});
        current = &FSections.back();
      }
    } else if (current) {
      TEntry entry;
      size_t eq = line.find('=');
      if (eq == std::string::npos) {
        entry.Name = line;
      } else {
        entry.Name = Trim(std::string_view(line).substr(0, eq));
        entry.Value = Trim(std::string_view(line).substr(eq + 1));
        entry.HasValue = true;
        if (StripQuotes && entry.Value.size() >= 2 &&
            (entry.Value.front() == '"' || entry.Value.front() == '\'') &&
            entry.Value.back() == entry.Value.front())
          entry.Value = entry.Value.substr(1, entry.Value.size() - 2);
      }
      current->Entries.push_back(std::move(entry));
    }
    if (end >= AText.size()) break;
  }
}

const TIniFileReader::TSection* TIniFileReader::FindSection(std::string_view ASection) const {
  for (const auto& section : FSections)
    if (SameText(section.Name, ASection)) return &section;
  return nullptr;
}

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

int32_t TIniFileReader::ReadInteger(std::string_view ASection, std::string_view AKey, int32_t ADefault) const {
  const TEntry* entry = FindEntry(ASection, AKey);
  int32_t value;
  if (entry && ParseIniInteger(entry->Value, value)) return value;
  return ADefault;
}

bool TIniFileReader::ReadBool(std::string_view ASection, std::string_view AKey, bool ADefault) const {
  const TEntry* entry = FindEntry(ASection, AKey);
  if (!entry) return ADefault;
  int32_t value;
  if (ParseIniInteger(entry->Value, value)) return value != 0;
  if (SameText(entry->Value, "true") || SameText(entry->Value, "yes")) return true;
  if (SameText(entry->Value, "false") || SameText(entry->Value, "no")) return false;
  return ADefault;
}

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

TBrowserCachingStyle BrowserCachingStyleFromPackage(int32_t AValue) {
  switch (AValue) {
    case 0:
      return bcsAllowed;
    case 1:
      return bcsForbidden;
    default:
      return bcsAuto;
  }
}

std::string NormalizeResourceURL(std::string_view AName) {
  std::string s(AName);
  std::replace(s.begin(), s.end(), '/', '\\');
  if (!s.empty() && s.front() == '\\') s.erase(0, 1);
  return s;
}

bool URLMatchesVirtualFolder(std::string_view AURL, std::string_view AVirtualFolder) {
  if (!AURL.empty() && AURL.front() == '/') AURL.remove_prefix(1);
  if (!AVirtualFolder.empty() && AVirtualFolder.front() == '/') AVirtualFolder.remove_prefix(1);
  // A folder written with a trailing "/" ("/quarn/") means the same folder.
  if (!AVirtualFolder.empty() && AVirtualFolder.back() == '/') AVirtualFolder.remove_suffix(1);
  if (!StartsWithText(AURL, AVirtualFolder)) return false;
  if (AURL.size() == AVirtualFolder.size()) return true;
  char next = AURL[AVirtualFolder.size()];
  return next == '/' || next == '?';
}

// ---------------------------------------------------------------------------------------
// POST limits.

TPostSubmitLimits::TPostSubmitLimits() {
  AddLimit("soap", 1048576);
  AddLimit("blob", 1048576);
  AddLimit("upl", 5242880);
  AddLimit("*", 1048576);
}

int TPostSubmitLimits::IndexOf(std::string_view ARequestType) const {
  auto it = std::lower_bound(FLimits.begin(), FLimits.end(), ARequestType,
                             [](const auto& entry, std::string_view key) { return CompareText(entry.first, key) < 0; });
  if (it != FLimits.end() && CompareText(it->first, ARequestType) == 0) return static_cast<int>(it - FLimits.begin());
  return -1;
}

void TPostSubmitLimits::AddLimit(std::string_view ARequestType, int32_t ALimit) {
  int i = IndexOf(ARequestType);
  if (i >= 0) {
    FLimits[static_cast<size_t>(i)].second = ALimit;
    return;
  }
  auto it = std::lower_bound(FLimits.begin(), FLimits.end(), ARequestType,
                             [](const auto& entry, std::string_view key) { return CompareText(entry.first, key) < 0; });
  FLimits.insert(it, {std::string(ARequestType), ALimit});
}

bool TPostSubmitLimits::GetLimit(std::string_view ARequestType, int32_t& ALimit) const {
  int i = IndexOf(ARequestType);
  if (i < 0) return false;
  ALimit = FLimits[static_cast<size_t>(i)].second;
  return true;
}

bool TPostSubmitLimits::CanAccept(std::string_view ARequestType, int64_t ARequestSize) const {
  int32_t limit;
  if (!GetLimit(ARequestType, limit) && !GetLimit("*", limit)) return true;
  if (limit < 0) return false;
  return ARequestSize < limit;
}

// ---------------------------------------------------------------------------------------
// Tables and queries.

TDBFieldInfo* TTableData::AddField(std::string AName, std::string ASysName, std::string AOriginalName, bool AIsKey,
                                   TGenericDBDataType ADataType, std::string AFormat, std::string ADefaultValue,
                                   TFieldRelationshipKind ARelationshipKind, std::string ARelatedTable,
                                   std::string ARelatedKeyField, std::string ARelatedLabelField) {
  auto field = std::make_unique<TDBFieldInfo>();
  field->SystemField = StartsWithText(AName, "PVX$");
  field->Name = std::move(AName);
  field->SysName = std::move(ASysName);
  field->OriginalName = std::move(AOriginalName);
  field->TableName = Name;
  field->TableSysName = SysName;
  field->IsKeyField = AIsKey;
  field->DataType = ADataType;
  field->Format = std::move(AFormat);
  field->DefaultValue = std::move(ADefaultValue);
  field->FieldRelationshipKind = ARelationshipKind;
  field->RelatedTable = std::move(ARelatedTable);
  field->RelatedKeyField = std::move(ARelatedKeyField);
  field->RelatedLabelField = std::move(ARelatedLabelField);
  Fields.push_back(std::move(field));
  return Fields.back().get();
}

TDBFieldInfo* TTableData::GetFieldByName(std::string_view AName) const {
  for (const auto& field : Fields)
    if (SameText(field->Name, AName)) return field.get();
  return nullptr;
}

TDBFieldInfo* TTableData::GetFieldBysysName(std::string_view ASysName) const {
  for (const auto& field : Fields)
    if (SameText(field->SysName, ASysName)) return field.get();
  return nullptr;
}

bool TTableData::HasRelationshipFields() const {
  return std::any_of(Fields.begin(), Fields.end(),
                     [](const auto& field) { return field->FieldRelationshipKind != frkNone; });
}

void TQueryData::ProcessQEB() {
  TIniFileReader ini;
  ini.StripQuotes = false;
  ini.SetText(QEB.Text());
  auto build = [&ini](std::string_view section) {
    std::string sql;
    TStringList keys;
    ini.ReadSection(section, keys);
    // No more lines can be named than the section holds.
    int32_t count = std::min<int32_t>(ini.ReadInteger(section, "Count", 0), keys.Count());
    for (int32_t i = 0; i < count; ++i) {
      std::string line = Trim(ini.ReadString(section, std::to_string(i)));
      if (!sql.empty() && sql.back() != ' ') sql.push_back(' ');
      sql += line;
    }
    return sql;
  };
  UserSQL = build("$QEB_FULLSQL");
  IsParametric = ini.ReadBool("$QEB_PROPERTIES", "IsParametric", false);
  SystemSQL = build("$QEB_SYSTEMSQL");
}

// ---------------------------------------------------------------------------------------
// Resources.

TResourceData::TResourceData(std::string AName, std::string AFileExt, const char* AData, int32_t ASize,
                             TDateTime ALastModified)
    : TItemData(std::move(AName)), LastModified(ALastModified), FileExt(std::move(AFileExt)) {
  FResourceData = AData;
  FResourceSize = ASize;
  FSharedMem = true;
  FETag = ComputeETag(View());
}

TResourceData::TResourceData(std::string AName, std::string AFileExt, std::string_view AData,
                             TDateTime ALastModified)
    : TItemData(std::move(AName)), LastModified(ALastModified), FileExt(std::move(AFileExt)) {
  if (AData.size() > static_cast<size_t>(INT32_MAX)) RaiseError("A resource cannot exceed 2 GiB");
  FOwnedData = std::make_unique<char[]>(AData.size() + 1);
  std::memcpy(FOwnedData.get(), AData.data(), AData.size());
  FResourceData = FOwnedData.get();
  FResourceSize = static_cast<int32_t>(AData.size());
  FSharedMem = false;
  FETag = ComputeETag(AData);
}

std::string TResourceData::ComputeETag(std::string_view AData) {
  if (AData.size() >= static_cast<size_t>(cETagSizeLimit)) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(AData.data(), AData.size(), digest, &digestLen, EVP_md5(), nullptr) != 1)
    RaiseError("Cannot compute the MD5 digest of a resource");
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(digestLen));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

void TResourceData::SaveToStream(TStream& AStream) const { AStream.WriteBuffer(FResourceData, FResourceSize); }

void TResourceData::SaveToFile(const std::string& AFileName) const {
  TFileStream stream(AFileName, fmCreate);
  SaveToStream(stream);
}

// ---------------------------------------------------------------------------------------
// Pages.

bool TPageSubformParameters::AddList(std::string_view AText) {
  size_t pos = 0;
  const size_t len = AText.size();
  auto skipBlanks = [&] {
    while (pos < len && (AText[pos] == ' ' || AText[pos] == '\t')) ++pos;
  };
  // The next `c` that no backslash stands before.
  auto findUnescaped = [&](char c, size_t from) -> size_t {
    for (size_t i = from; i < len; ++i)
      if (AText[i] == c && (i == 0 || AText[i - 1] != '\\')) return i;
    return std::string_view::npos;
  };
  while (true) {
    skipBlanks();
    if (pos >= len) return true;
    if (AText[pos] != '"') return false;
    ++pos;
    size_t eq = findUnescaped('=', pos);
    if (eq == std::string_view::npos) return false;
    std::string name = Trim(AText.substr(pos, eq - pos));
    size_t quote = findUnescaped('"', eq + 1);
    if (quote == std::string_view::npos) return false;
    std::string value = Trim(AText.substr(eq + 1, quote - eq - 1));
    pos = quote + 1;
    Update(name, value);
    skipBlanks();
    if (pos >= len) return true;
    if (AText[pos] != ',') return false;
    ++pos;
  }
}

void TPageSubformParameters::Update(std::string_view AName, std::string_view AValue) {
  if (TPageParameter* param = GetParamByName(AName)) {
    param->Value = AValue;
    return;
  }
  Items.push_back(std::make_unique<TPageParameter>(std::string(AName), std::string(AValue)));
}

TPageParameter* TPageSubformParameters::GetParamByName(std::string_view AName) const {
  for (auto it = Items.rbegin(); it != Items.rend(); ++it)
    if (SameText((*it)->Name, AName)) return it->get();
  return nullptr;
}

std::string TPageSubformParameters::AsString() const {
  std::string s;
  for (auto it = Items.rbegin(); it != Items.rend(); ++it) {
    if (!s.empty()) s.push_back(',');
    s += "\"" + (*it)->Name + "=" + (*it)->Value + "\"";
  }
  return s;
}

void TPageData::BuildUrlMask() {
  UrlMasks.clear();
  ParamMaskIndices.clear();
  auto addMask = [this](std::string_view pattern, std::string_view params) {
    std::vector<std::string> mask;
    auto split = [&mask](std::string_view text, char sep) {
      size_t start = 0;
      while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) mask.emplace_back(text.substr(start, end - start));
        start = end + 1;
      }
    };
    split(pattern, '/');
    ParamMaskIndices.push_back(static_cast<int32_t>(mask.size()));
    split(params, '`');
    UrlMasks.push_back(std::move(mask));
  };
  addMask(Name, Params);
  for (int i = 0; i < URLs.Count(); ++i) addMask(URLs[i], i < Parameters.Count() ? Parameters[i] : std::string());
}

void TPageData::BuildSubformsList() {
  Subforms.clear();
  std::string rest = PercentDecode(State);
  while (true) {
    size_t open = rest.find('(');
    if (open == std::string::npos) break;
    rest.erase(0, open + 1);
    std::string spec;
    size_t sep = rest.find(")I(");
    bool last = sep == std::string::npos;
    if (last) {
      spec = rest;
    } else {
      spec = rest.substr(0, sep);
      rest.erase(0, sep + 1);  // carry on from the "I"
    }
    auto subform = std::make_unique<TPageSubform>();
    size_t bang = spec.find('!');
    std::string head = spec.substr(0, bang);
    std::string tail = bang == std::string::npos ? std::string() : spec.substr(bang + 1);
    size_t colon = head.find(':');
    if (colon == std::string::npos) {
      subform->FormInstanceName = head;
      subform->FormClassName = head;
    } else {
      subform->FormInstanceName = head.substr(0, colon);
      subform->FormClassName = head.substr(colon + 1);
    }
    if (!tail.empty() && tail.back() == ')') tail.pop_back();
    size_t bang2 = tail.find('!');
    subform->Location = tail.substr(0, bang2);
    std::string params = bang2 == std::string::npos ? std::string() : tail.substr(bang2 + 1);
    subform->Parameters.AddList(params);
    subform->ParameterStr = subform->Parameters.AsString();
    Subforms.push_back(std::move(subform));
    if (last) break;
  }
}

// ---------------------------------------------------------------------------------------
// Backgrounds.

void TBackgroundImage::ReadFromCatalogBuf(TPackageReader& AReader) {
  FileName = AReader.ReadString();
  RepeatStyle = AReader.ReadString();
  XPos = AReader.ReadString();
  YPos = AReader.ReadString();
}

void TPNGBackgroundImage::ReadFromCatalogBuf(TPackageReader& AReader) {
  TBackgroundImage::ReadFromCatalogBuf(AReader);
  Transparency = AReader.ReadInteger();
}

void TBackground::ReadFromCatalogBuf(TPackageReader& AReader) {
  ColorString = AReader.ReadString();
  ImageEffectHeight = AReader.ReadInteger();
  CustomImage.ReadFromCatalogBuf(AReader);
  TextureImage.ReadFromCatalogBuf(AReader);
  GlareImage.ReadFromCatalogBuf(AReader);
}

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

TJScriptManager::TJScriptManager() = default;

void TJScriptManager::AddBrowserLocalizableConstsInfo(std::unique_ptr<TBrowserLocalizableConstsInfo> AInfo) {
  std::string_view name = AInfo->ScriptName;
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  FConstsIndex.AddValue(name, AInfo.get());
  FConsts.push_back(std::move(AInfo));
}

TBrowserLocalizableConstsInfo* TJScriptManager::GetBrowserLocalizableConstsInfo(std::string_view AScriptName) const {
  TObject* obj = nullptr;
  return FConstsIndex.GetValue(AScriptName, obj) ? static_cast<TBrowserLocalizableConstsInfo*>(obj) : nullptr;
}

TJavaScriptFile* TJScriptManager::AddJScriptFile(std::unique_ptr<TJavaScriptFile> AFile) {
  TJavaScriptFile* file = AFile.get();
  FFileIndex.AddValue(file->Name, file);
  FFiles.push_back(std::move(AFile));
  return file;
}

TJavaScriptFile* TJScriptManager::GetJScriptFile(std::string_view AName) const {
  TObject* obj = nullptr;
  return FFileIndex.GetValue(AName, obj) ? static_cast<TJavaScriptFile*>(obj) : nullptr;
}

// ---------------------------------------------------------------------------------------
// Plug-in applications.

TXAppPlugIn::TXAppPlugIn(std::string AName, std::string AAddr, std::string AHost, std::string AVirtualFolder)
    : FName(std::move(AName)), FVirtualFolder(std::move(AVirtualFolder)), FAddr(std::move(AAddr)),
      FHost(std::move(AHost)) {}

TXAppPlugIn::~TXAppPlugIn() = default;

void TXAppPlugIn::StartUp() {
  if (!FileExists(FAddr)) return;
  void* handle = LoadLibrary(FAddr);
  if (!handle) return;
  FDLLHandle = handle;
  FEntryProc = GetProcAddress(handle, "EntryProc");
  FPluginConfProc = GetProcAddress(handle, "PluginConfProc");
  FShutdownProc = GetProcAddress(handle, "ShutdownProc");
  if (void* startup = GetProcAddress(handle, "StartupProc")) reinterpret_cast<void (*)()>(startup)();
}

void TXAppPlugIn::ShutDown() {
  if (!FDLLHandle) return;
  if (FShutdownProc) reinterpret_cast<void (*)()>(FShutdownProc)();
  FreeLibrary(FDLLHandle);
  FDLLHandle = nullptr;
  FEntryProc = nullptr;
  FPluginConfProc = nullptr;
  FShutdownProc = nullptr;
}

void TXAppPlugins::Add(std::unique_ptr<TXAppPlugIn> APlugin) {
  FSynchronizer.BeginWrite();
  TXAppPlugIn* plugin = APlugin.get();
  FPlugins.push_back(std::move(APlugin));
  if (!plugin->Host().empty()) FPluginsByHost.AddValue(plugin->Host(), plugin);
  FSynchronizer.EndWrite();
}

void TXAppPlugins::GetPlugins(std::vector<TXAppPlugIn*>& AList) const {
  TRWLockReadGuard guard(FSynchronizer);
  AList.clear();
  for (const auto& plugin : FPlugins) AList.push_back(plugin.get());
}

TXAppPlugIn* TXAppPlugins::GetPluginByHost(std::string_view AHostName, std::string_view AURL) const {
  TRWLockReadGuard guard(FSynchronizer);
  TObject* obj = nullptr;
  if (!AHostName.empty() && FPluginsByHost.GetValue(AHostName, obj)) return static_cast<TXAppPlugIn*>(obj);
  for (const auto& plugin : FPlugins)
    if (!plugin->VirtualFolder().empty() && URLMatchesVirtualFolder(AURL, plugin->VirtualFolder()))
      return plugin.get();
  return nullptr;
}

void TXAppPlugins::ClearPluginsList() {
  FSynchronizer.BeginWrite();
  for (int b = 0; b < THashStringList::cHashBucketCount; ++b) FPluginsByHost.GetHashStrings(b).Clear();
  while (!FPlugins.empty()) FPlugins.pop_back();
  FSynchronizer.EndWrite();
}

int TXAppPlugins::Count() const {
  TRWLockReadGuard guard(FSynchronizer);
  return static_cast<int>(FPlugins.size());
}

// ---------------------------------------------------------------------------------------
// The catalog.

TCatalog::TCatalog() : FSerial(++gCatalogSerial) {}

TCatalog::~TCatalog() {
  // A thread that served requests for this catalog must not answer its base URL later.
  if (tlBaseURL.Serial == FSerial) tlBaseURL = {};
}

void TCatalog::FatalStop(const std::string& AMessage) const {
  // Logged at fatal level and raised for the host to report; the process goes on.
  WriteToXAppLog(AMessage, true);
  RaiseError(AMessage, 0, llFatal);  // not reached
}

std::string TCatalog::GetProperty_ApplicationName() const {
  auto host = CurrentCatalogHost();
  return host->ApplicationName ? host->ApplicationName() : std::string("Quarn");
}

TRunMode TCatalog::GetServerMode() const {
  auto host = CurrentCatalogHost();
  return host->ServerMode ? host->ServerMode() : quarn::GetServerMode();
}

TRunMode TCatalog::GetRunMode() const { return XAppType != xtStandAlone ? rmPlugIn : GetServerMode(); }

// ----- root and folders

void TCatalog::LoadRoot() const {
  std::call_once(FRootOnce, [this] {
    auto host = CurrentCatalogHost();
    const std::string app = GetProperty_ApplicationName();
    std::string root = GetEnvironmentVariable(UpperCase(app) + "_ROOT_DIRECTORY");
    if (root.empty()) {
      std::string machineIni = host->MachineIniFile ? host->MachineIniFile() : "/etc/" + app + ".ini";
      TIniFileReader ini(machineIni);
      root = ini.ReadString("Configuration", "RootDirectory");
    }
    if (root.empty()) root = GetPublishedRootDirectory();
    if (root.empty()) {
      if (host->ProgramFolder) {
        root = host->ProgramFolder();
      } else {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        root = ec ? GetCurrentDir() : exe.parent_path().string();
      }
    }
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    fRootDirectory = root;
    fModuleFileName = XAppType != xtStandAlone ? JoinPath(root, "lib" + app + ".so") : JoinPath(root, app);
    fLoaded = true;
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
  const std::string& root = GetProperty_RootDirectory();
  bool systemApp = GetIsSystemApp();
  std::lock_guard<std::mutex> lock(FLazyLock);
  if (fLogDirectory.empty()) {
    std::string base = systemApp ? ParentFolder(root) : root;
    fLogDirectory = IncludeTrailingPathDelimiter(base) + "Log/";
  }
  return fLogDirectory;
}

void TCatalog::SetProperty_LogDirectory(std::string_view APath) {
  std::lock_guard<std::mutex> lock(FLazyLock);
  fLogDirectory = APath;
}

std::string TCatalog::GetProperty_LanguagesDirectory() const {
  return JoinPath(GetProperty_RootDirectory(), "_" + GetProperty_ApplicationName() + "Languages") + "/";
}

std::string TCatalog::GetResourceFolder() const {
  auto host = CurrentCatalogHost();
  if (host->ResourceFolder) return host->ResourceFolder(*this);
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
  if (fNodeID.empty()) fNodeID = TIniFileReader(file).ReadString("General", "NodeID");
  return fNodeID;
}

const TIniFileReader& TCatalog::ApplicationIni() const {
  std::call_once(FAppIniOnce, [this] { FAppIni.LoadFromFile(GetApplicationIniFileName()); });
  return FAppIni;
}

// The account of "system.node" replaces the default connector's. Its password is taken only
// when no one but the file's owner can read the file.
void TCatalog::ReadSystemNodeAccount() {
  std::string file = GetSystemNodeFileName();
  TIniFileReader node(file);
  if (!node.Exists()) return;
  if (node.ValueExists("General", "WindowsUserName"))
    DefaultDBConnector.DBUserID = node.ReadString("General", "WindowsUserName");
  if (node.ValueExists("General", "WindowsPassword")) {
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && (st.st_mode & 077) == 0) {
      DefaultDBConnector.DBPassword = node.ReadString("General", "WindowsPassword");
    } else {
      Logger().Warn("The password in \"%s\" is not used: others can read the file (make it mode 0600)", {file});
    }
  }
}

// ----- base URLs

const TStringList& TCatalog::GetProperty_BaseURLs() const {
  std::call_once(FBaseURLsOnce, [this] {
    const TIniFileReader& ini = ApplicationIni();
    if (ini.Exists()) {
      std::string url = ini.ReadString("Configuration", "BaseURL");
      if (!url.empty()) fBaseURLs.Add(url);
      TStringList keys;
      ini.ReadSection("Configuration", keys);
      // No more URLs can be named than the section has keys.
      int32_t count = std::min<int32_t>(ini.ReadInteger("Configuration", "BaseURLCount", 0), keys.Count());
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
  GetProperty_BaseURLs();
  fBaseURLs.Add(std::string(AURL));
}

const std::string& TCatalog::DetectCurrentBaseURL(std::string_view ARequestURL) {
  const TStringList& urls = GetProperty_BaseURLs();
  TThreadBaseURL& current = tlBaseURL;
  current.Serial = FSerial;
  if (urls.Empty()) {
    current.URL = FBaseURL;
    return current.URL;
  }
  std::string_view url = ARequestURL.substr(0, ARequestURL.find('?'));
  if (!url.empty() && url.front() == '/') url.remove_prefix(1);
  for (const auto& item : urls) {
    if (URLMatchesVirtualFolder(url, item.Text)) {
      current.URL = item.Text;
      if (current.URL.empty() || current.URL.back() != '/') current.URL.push_back('/');
      return current.URL;
    }
  }
  current.URL = "/";
  return current.URL;
}

const std::string& TCatalog::GetProperty_BaseURL() const {
  const TThreadBaseURL& current = tlBaseURL;
  return current.Serial == FSerial ? current.URL : FBaseURL;
}

void TCatalog::ResetCurrentBaseURL() const {
  if (tlBaseURL.Serial == FSerial) tlBaseURL = {};
}

void TCatalog::SetBaseURL() {
  FBaseURL = "/";
  if ((XAppType == xtIISPlugin || XAppType == xtApachePlugin) && !GetIsSystemApp() && !fPublishedBaseURL.empty()) {
    std::string_view published = fPublishedBaseURL;
    if (published.front() == '/') published.remove_prefix(1);
    FBaseURL += published;
    if (FBaseURL.back() != '/') FBaseURL.push_back('/');
  }
}

std::string TCatalog::ComposeResourceURL(std::string_view AFileName) const {
  if (IsURLAbsolute(AFileName)) return std::string(AFileName);
  return GetProperty_BaseURL() + std::string(AFileName) + "?cls=res&xid=" + XAppGUID;
}

// ----- lookups

namespace {

template <class T>
T* Lookup(const THashStringList& list, std::string_view key) {
  TObject* obj = nullptr;
  return list.GetValue(key, obj) ? static_cast<T*>(obj) : nullptr;
}

}  // namespace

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
  if (TWebDocumentData* report = GetProperty_ReportData(AName)) return report;
  return GetProperty_FormData(AName);
}

TPageData* TCatalog::GetProperty_PageData(std::string_view AName) const {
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
  if (TTableData* table = GetProperty_TableData(AName)) return table;
  return GetProperty_QueryData(AName);
}

TTableData* TCatalog::GetTableBySysName(std::string_view ASysName) const {
  return Lookup<TTableData>(SysNameTableList, ASysName);
}

TLocaleInfo* TCatalog::GetProperty_LocaleInfo(std::string_view AName) const {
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

TModuleData* TCatalog::AddModule(std::string AName) {
  auto module = std::make_unique<TModuleData>(std::move(AName));
  TModuleData* p = module.get();
  ModuleList.AddValue(p->Name, p);
  ModuleDataList.push_back(std::move(module));
  return p;
}

TReportData* TCatalog::AddReport(std::string AName) {
  auto report = std::make_unique<TReportData>(std::move(AName));
  TReportData* p = report.get();
  ReportList.AddValue(p->Name, p);
  FWebDocs.push_back(std::move(report));
  return p;
}

TFormData* TCatalog::AddForm(std::string AName) {
  auto form = std::make_unique<TFormData>(std::move(AName));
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
  FInitState = isFailed;
  Logger().Info("Loading Application Resources (PXR)...");
  LoadResourcesFromPXRFile();
  Logger().Info("Loading Documents catalog data...");
  Logger().Info("Loading Service Connectors catalog data...");
  Logger().Info("Loading locales...");
  LoadLocales();
  Logger().Info("Loading image bundles...");
  LoadImageBundles();
  Logger().Info("Loading localized data...");
  if (auto services = CurrentCatalogServices(); services->LoadLanguages) services->LoadLanguages(*this);
  Logger().Info("Scanning resource files...");
  LoadResourceFiles();
  Logger().Info("Loading document templates...");
  LoadDocumentTemplates();
  TRunMode mode = GetRunMode();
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
      if (FRequiresPXD) CheckConnectionToDatabase();
      continue;
    }
    if (apacheCommand) continue;
    if (!entry.IsSection()) {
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
    } else if (StartsWithText(section, cSectionLocalConstsBrowser)) {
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
  const bool debugModule = !name.empty() && name.front() == cPackageDebugModuleMarker;
  if (debugModule) name.remove_prefix(1);
  auto resource = std::make_unique<TResourceData>(std::string(name), std::string(AEntry.Extension),
                                                  AEntry.Data.data(), static_cast<int32_t>(AEntry.Data.size()),
                                                  ALoadTime);
  // The digest has read the bytes in; give their pages back until a request needs them.
  if (!resource->ETag().empty() && AEntry.Data.size() >= 2 * static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t begin = (reinterpret_cast<uintptr_t>(AEntry.Data.data()) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(AEntry.Data.data()) + AEntry.Data.size()) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
  TResourceData* p = resource.get();
  if (debugModule) {
    BrowserDebugModuleList.AddValue(p->Name, p);
    BrowserDebugModuleDataList.push_back(std::move(resource));
  } else {
    ResourceList.AddValue(p->Name, p);
    ResourceDataList.push_back(std::move(resource));
  }
}

void TCatalog::LoadGlobalCatalogData(TPackageReader& R) {
  const std::string& root = GetProperty_RootDirectory();
  XAppTitle = R.ReadString();
  XAppBrowserCharSet = R.ReadString();
  if (auto services = CurrentCatalogServices(); services->SetPDFTextCharSet)
    services->SetPDFTextCharSet(XAppBrowserCharSet);
  XAppType = static_cast<TXAppType>(R.ReadOrdinal("XAppType", xtApachePlugin));
  TDBConnectorSettings& db = DefaultDBConnector;
  db.DBName = R.ReadString();
  db.DBLocation = "localhost:" + root;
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
  Background.ReadFromCatalogBuf(R);
  int32_t alignment = R.ReadInteger();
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
  DefaultLanguage = "en";
  SetBaseURL();
}

void TCatalog::LoadModulesCatalogData(TPackageReader& R) {
  Logger().Info("Loading Modules catalog data...");
  int32_t count = R.ReadCount("module count", 20);
  for (int32_t i = 0; i < count; ++i) {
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
  return count;
}

}  // namespace

void TCatalog::LoadTableQueryData(TPackageReader& R) {
  Logger().Info("Loading Table/Query catalog data...");
  int32_t tableCount = R.ReadCount("table count", 24);
  for (int32_t i = 0; i < tableCount; ++i) {
    auto table = std::make_unique<TTableData>(R.ReadString());
    table->SysName = R.ReadString();
    table->OriginalName = R.ReadString();
    table->ServiceConnectorID = R.ReadString();
    ReadFieldList(R, *table);
    table->IsParametric = ReadParamDefaults(R, table->ParamDefaults) > 0;
    TTableData* p = table.get();
    TableList.AddValue(p->Name, p);
    TableDataList.push_back(std::move(table));
    SysNameTableList.AddValue(p->SysName, p);
  }
  int32_t queryCount = R.ReadCount("query count", 40);
  for (int32_t i = 0; i < queryCount; ++i) {
    auto query = std::make_unique<TQueryData>(R.ReadString());
    query->SysName = R.ReadString();
    query->ServiceConnectorID = R.ReadString();
    ReadFieldList(R, *query);
    R.ReadStringList(query->BaseTables);
    R.ReadStringList(query->BaseFields);
    ReadParamDefaults(R, query->ParamDefaults);
    query->IsPassThrough = R.ReadBoolean();
    R.ReadStringList(query->QEB);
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
    page->State = R.ReadString();
    page->Params = R.ReadString();
    page->WebDocName = R.ReadString();
    page->Title = R.ReadString();
    page->Description = R.ReadString();
    page->PageWidth = R.ReadInteger();
    for (int option = seoIndexURL; option <= seoAllowODP; ++option)
      if (R.ReadBoolean()) page->SEOOptions |= static_cast<TSEOOptions>(1u << option);
    R.ReadStringList(page->URLs);
    R.ReadStringList(page->Parameters);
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
    if (settingCount > 0) FPackageConfigs.emplace_back(std::move(id), std::move(settings));
  }
}

void TCatalog::LoadLocalesList(TPackageReader& R) { R.ReadStringList(FLocales); }

// ----- the other start-up steps

std::unique_ptr<TLocaleInfo> TCatalog::LoadLocaleResource(std::string_view AName) {
  TResourceData* resource = GetProperty_ResourceData(ChangeFileExt(AName, ".xml"));
  if (!resource) return nullptr;
  auto services = CurrentCatalogServices();
  if (!services->LoadLocale) return nullptr;
  auto locale = std::make_unique<TLocaleInfo>();
  if (!services->LoadLocale(*locale, *resource)) return nullptr;
  locale->Loaded();
  return locale;
}

void TCatalog::LoadLocales() {
  if (auto locale = LoadLocaleResource("DefaultLocale")) {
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
  auto services = CurrentCatalogServices();
  if (!services->CreateImageBundle) return;
  TStringList names;
  ResourceList.GetAllValues(names);
  for (const auto& item : names) {
    const std::string& name = item.Text;
    if (!StartsWithText(name, "ImageBundle_") || !EndsWithText(name, ".dat")) continue;
    std::string bundleName = ChangeFileExt(name, "").substr(12);
    auto bundle = services->CreateImageBundle(*this, *static_cast<TResourceData*>(item.Object));
    if (!bundle) continue;
    ImageBundleList.AddValue(bundleName, bundle.get());
    FImageBundles.push_back(std::move(bundle));
  }
}

TObject* TCatalog::GetProperty_NavigatorImages() {
  std::call_once(FNavigatorImagesOnce, [this] {
    auto services = CurrentCatalogServices();
    TResourceData* resource = GetProperty_ResourceData("ImageBundle_Navigator_Styles.dat");
    if (resource && services->CreateImageBundle) FNavigatorImages = services->CreateImageBundle(*this, *resource);
  });
  return FNavigatorImages.get();
}

void TCatalog::LoadResourceFiles() {
  const std::string folder = GetResourceFolder();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  const fs::path base(folder);
  fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    std::string relative = it->path().lexically_relative(base).generic_string();
    std::replace(relative.begin(), relative.end(), '/', '\\');
    ResourceFiles.AddValue(relative, nullptr);
  }
}

void TCatalog::LoadDocumentTemplates() {
  auto services = CurrentCatalogServices();
  if (!services->LoadDocumentTemplate) return;
  for (const auto& doc : FWebDocs) {
    TResourceData* resource = GetProperty_ResourceData(doc->TemplateName);
    if (!resource) continue;
    TObject* bundle = GetProperty_ImageBundle(ChangeFileExt(doc->TemplateName, ""));
    doc->Template = services->LoadDocumentTemplate(*this, *doc, *resource, bundle);
  }
}

void TCatalog::LoadConfigFromIniFile() {
  HasPlugins = false;
  const TIniFileReader& ini = ApplicationIni();
  if (!ini.Exists()) return;
  WebForwardingTable.Clear();
  ini.ReadSectionValues("WebForwarding", WebForwardingTable);

  TStringList plugins;
  ini.ReadSectionValues("XAppPlugins", plugins);
  for (const auto& line : plugins) {
    size_t eq = line.Text.find('=');
    if (eq == std::string::npos) continue;
    std::string section = line.Text.substr(eq + 1);
    std::string name = ini.ReadString(section, "Name");
    std::string path = ini.ReadString(section, "Path");
    std::string host = ini.ReadString(section, "Host");
    std::string folder = ini.ReadString(section, "VirtualFolder");
    if (name.empty() || path.empty() || (host.empty() && folder.empty())) continue;
    XAppPlugIns.Add(
        std::make_unique<TXAppPlugIn>(std::move(name), std::move(path), std::move(host), std::move(folder)));
  }
  HasPlugins = XAppPlugIns.Count() > 0;

  TStringList keys;
  ini.ReadSection("PostLimits", keys);
  for (const auto& key : keys) PostLimits.AddLimit(key.Text, ini.ReadInteger("PostLimits", key.Text, 0));
}

TXAppPlugIn* TCatalog::GetPluginXApp(std::string_view AHost, std::string_view AURL) const {
  if (!HasPlugins) return nullptr;
  std::string_view hostName = AHost.substr(0, AHost.find(':'));
  return XAppPlugIns.GetPluginByHost(hostName, AURL);
}

void TCatalog::LoadPlugInXApps() {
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
  auto services = CurrentCatalogServices();
  if (!services->CheckDefaultConnection) return;
  bool connected = false;
  try {
    connected = services->CheckDefaultConnection(DefaultDBConnector);
  } catch (const std::exception& e) {
    std::string detail = ExceptionMessage(e);
    // What the database layer reports must not carry the password into the log.
    if (!DefaultDBConnector.DBPassword.empty()) detail = ReplaceString(detail, DefaultDBConnector.DBPassword, "***");
    FatalStop(Format("Unable to connect to the Firebird database server; the XApp will now terminate. %s - %s",
                     ExceptionClassName(e), detail));
  }
  if (!connected) FatalStop("Unable to connect to the Firebird database server; the XApp will now terminate");
}

void TCatalog::FillUtilitiesHost(TUtilitiesHost& AHost) {
  AHost.BaseURL = [this] { return GetProperty_BaseURL(); };
  AHost.HttpPort = [this] { return static_cast<int>(HttpPort); };
  AHost.HttpsPort = [this] { return static_cast<int>(HttpsPort); };
  AHost.ResourceFolder = [this] { return GetResourceFolder(); };
  AHost.ApplicationName = [this] { return GetProperty_ApplicationName(); };
  AHost.SetLogFolder = [this](const std::string& folder) { SetProperty_LogDirectory(folder); };
}

TCatalog& Catalog() {
  static TCatalog catalog;
  return catalog;
}

}  // namespace quarn
