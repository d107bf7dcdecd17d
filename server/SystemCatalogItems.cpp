/*
 * Works out what catalog items need beyond their stored definitions: data connectors, SQL text,
 * entity tags, URL masks, sub-forms and background CSS. The derived parts are built by explicit
 * calls and do not follow later changes to their sources, so ProcessQEB must run after QEB is
 * filled, BuildUrlMask before MatchesURL, and BuildSubformsList before GetPageSubform. Connectors
 * are different: they are looked up on first use and then cached in the item. Backgrounds compose
 * their CSS on each call, from their own fields and the catalog's themes and resources.
 */
#include "server/SystemCatalogItems.h"


#include <algorithm>
#include <cstring>

#include "base/StoredFile.h"
#include "base/SystemDigest.h"
#include "base/SystemExceptions.h"
#include "base/TextForms.h"
#include "server/SystemCatalog.h"

namespace quarn {

namespace {

const TCatalog& CatalogOf(const TCatalog* AOwner) { return AOwner ? *AOwner : Catalog(); }

}  // namespace

// Indexed by the ordinal of TGenericDBDataType, so a new data type has to go in at the same
// position in both places and the size has to grow with it. For example, index 15 is
// gdtAutoNumberGUIDString in the enumeration and here.
const char* const cGenericDBDataTypeStrings[28] = {
    "gdtYesNo",          "gdtText",           "gdtInteger",
    "gdtSmallInt",       "gdtBigInt",         "gdtSingle",
    "gdtDouble",         "gdtFixedDecimal",   "gdtCurrency",
    "gdtDate",           "gdtTimeStamp",      "gdtTime",
    "gdtTimeStampFloat", "gdtTimeFloat",      "gdtHyperLink",
    "gdtAutoNumberGUIDString", "gdtAutoNumberInt", "gdtMemo",
    "gdtBlob",           "gdtPicture",        "gdtLinkedPicture",
    "gdtMultiMedia",     "gdtLinkedMultiMedia", "gdtDocument",
    "gdtLinkedDocument", "gdtManualGUIDString", "gdtAutoNumberGUIDOctets",
    "gdtManualGUIDOctets"};

// The package's numbers are not the ordinals of TBrowserCachingStyle, so a plain cast would give
// the wrong style: 0 in the package becomes bcsAllowed (ordinal 1), 1 becomes bcsForbidden
// (ordinal 2), and any other number, negative ones included, becomes bcsAuto (ordinal 0).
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

// ---------------------------------------------------------------------------------------
// Connectors of an item.

const TCatalog& TItemData::GetCatalog() const { return CatalogOf(OwnerCatalog); }

// The results depend only on the catalog's connectors, which are fixed once requests are
// served, so threads that work them out at the same time store the same pointers. Nothing
// is kept while the default connector is still missing.
TCatalogDataConnector* TItemData::GetProperty_ServiceConnector() const {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees what was written before it was stored. Once a connector is cached, a change to
  // ServiceConnectorID has no effect on this item.
  if (TCatalogDataConnector* cached = fServiceConnector.load(std::memory_order_acquire)) return cached;
  const TCatalog& catalog = GetCatalog();
  const TCatalogConnector* entry = ServiceConnectorID.empty() ? nullptr : catalog.FindServiceConnector(ServiceConnectorID);
  // The default stands in only when the identifier is empty or has no entry. An entry that is
  // found decides the result by itself.
  TCatalogDataConnector* connector = entry ? entry->Service() : catalog.GetDefaultServiceConnector();
  if (connector) fServiceConnector.store(connector, std::memory_order_release);
  return connector;
}

// Has its own cache because the answer can differ from GetProperty_ServiceConnector for the same
// identifier: an entry that is not a database connector is returned there but replaced by the
// default here.
TCatalogDataConnector* TItemData::GetProperty_DBServiceConnector() const {
  if (TCatalogDataConnector* cached = fDBServiceConnector.load(std::memory_order_acquire)) return cached;
  const TCatalog& catalog = GetCatalog();
  const TCatalogConnector* entry = ServiceConnectorID.empty() ? nullptr : catalog.FindServiceConnector(ServiceConnectorID);
  // Database is nullptr for an entry of another kind, so an unknown identifier and a connector
  // that is no database connector both end at the default.
  TCatalogDataConnector* connector = entry && entry->Database ? entry->Database : catalog.GetDefaultDBConnector();
  if (connector) fDBServiceConnector.store(connector, std::memory_order_release);
  return connector;
}

// Documents choose their database connector by DataSourceConnectorID, while ServiceConnectorID
// still governs GetProperty_ServiceConnector. The result goes into fDatasourceConnector, and the
// base class's fDBServiceConnector is not touched by this override.
TCatalogDataConnector* TWebDocumentData::GetProperty_DBServiceConnector() const {
  if (TCatalogDataConnector* cached = fDatasourceConnector.load(std::memory_order_acquire)) return cached;
  const TCatalog& catalog = GetCatalog();
  const TCatalogConnector* entry =
      DataSourceConnectorID.empty() ? nullptr : catalog.FindServiceConnector(DataSourceConnectorID);
  TCatalogDataConnector* connector = entry && entry->Database ? entry->Database : catalog.GetDefaultDBConnector();
  if (connector) fDatasourceConnector.store(connector, std::memory_order_release);
  return connector;
}

// ---------------------------------------------------------------------------------------
// Documents.

bool TWebDocumentData::IsAggregateCtrl(std::string_view AControlName) const {
  return AggregateCtrls.IndexOfName(AControlName) >= 0;
}

// Headers count down and footers count up, hence the two opposite subtractions. Kind 2
// (btGroupHeader9) gives 11 - 2 = 9, kind 10 gives 1, and the matching footer, kind 15, gives 15 -
// 14 = 1. The detail, page and document bands fall through to 0. Renumbering TBandKind must keep
// both runs contiguous and in these directions.
int TWebDocumentData::GroupIndexOfBand(TBandKind ABandKind) {
  const int kind = static_cast<int>(ABandKind);
  if (kind >= btGroupHeader9 && kind <= btGroupHeader0) return btGroupHeader0 - kind;  // header of level 9 .. 0
  if (kind >= btGroupFooter0 && kind <= btGroupFooter9) return kind - btGroupFooter0;  // footer of level 0 .. 9
  return 0;
}

TDocumentGroup* TWebDocumentData::GetProperty_Group(TBandKind ABandKind) const {
  // The index is never negative, so the cast cannot wrap. The size check below covers a document
  // with fewer groups than the level asks for, as well as one with none.
  const size_t index = static_cast<size_t>(GroupIndexOfBand(ABandKind));
  return index < DocGroups.size() ? DocGroups[index].get() : nullptr;
}

void TWebDocumentData::LoadTemplate() { (OwnerCatalog ? *OwnerCatalog : Catalog()).LoadDocumentTemplate(*this); }

// ---------------------------------------------------------------------------------------
// Tables and queries.

TDBFieldInfo* TTableData::AddField(std::string AName, std::string ASysName, std::string AOriginalName, bool AIsKey,
                                   TGenericDBDataType ADataType, std::string AFormat, std::string ADefaultValue,
                                   TFieldRelationshipKind ARelationshipKind, std::string ARelatedTable,
                                   std::string ARelatedKeyField, std::string ARelatedLabelField) {
  auto field = std::make_unique<TDBFieldInfo>();
  // Must come before the next line, which moves the text out of AName.
  field->SystemField = StartsText(AName, "PVX$");
  field->Name = std::move(AName);
  field->SysName = std::move(ASysName);
  field->OriginalName = std::move(AOriginalName);
  // The table's names are copied as they are now. Set Name and SysName of the table before adding
  // fields, since a later change does not reach the fields already made.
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
  // The field stays owned by Fields. The pointer remains valid when the vector grows, because only
  // the owning pointers move and not the field itself.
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

// The definition is ini text in which each statement has a section of its own, with its lines
// under the keys 0, 1, 2 and so on and their number under Count. A section without a usable Count
// gives an empty statement.
void TQueryData::ProcessQEB() {
  TIniFileReader ini;
  // Set before any value is read, because quotes around a line of SQL belong to the statement.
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
      // Lines are trimmed, so a blank has to be put back between them: "SELECT a" and "FROM t"
      // become "SELECT a FROM t". The test on the last character keeps an empty line from adding a
      // second blank.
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
  // Only the pointer is kept, so the memory behind AData must outlive this resource. Pointer and
  // size have to be set before ComputeETag, which reads the bytes through View().
  FResourceData = AData;
  FResourceSize = ASize;
  FSharedMem = true;
  FETag = ComputeETag(View());
}

TResourceData::TResourceData(std::string AName, std::string AFileExt, std::string_view AData,
                             TDateTime ALastModified)
    : TItemData(std::move(AName)), LastModified(ALastModified), FileExt(std::move(AFileExt)) {
  // Checked before the copy, because the size is kept as an int32_t and a larger one would not
  // survive the cast below.
  if (AData.size() > static_cast<size_t>(INT32_MAX)) RaiseError("A resource cannot exceed 2 GiB");
  // The extra byte is zeroed by make_unique, so the copy is followed by a NUL that FResourceSize
  // does not count. It also gives an empty resource a real buffer.
  FOwnedData = std::make_unique<char[]>(AData.size() + 1);
  std::memcpy(FOwnedData.get(), AData.data(), AData.size());
  FResourceData = FOwnedData.get();
  FResourceSize = static_cast<int32_t>(AData.size());
  FSharedMem = false;
  FETag = ComputeETag(AData);
}

std::string TResourceData::ComputeETag(std::string_view AData) {
  // The limit itself is excluded: 1048575 bytes still get a tag, 1048576 do not. Callers must be
  // ready for an empty tag.
  if (AData.size() >= static_cast<size_t>(cETagSizeLimit)) return {};
  return Base64Encode(MD5Digest(AData));
}

void TResourceData::SaveToStream(TStream& AStream) const { AStream.WriteBuffer(FResourceData, FResourceSize); }

void TResourceData::SaveToFile(const std::string& AFileName) const {
  // A new file replaced whole: never a part of the resource under the name.
  ReplaceFileWhole(AFileName, View(), 0644);
}

// ---------------------------------------------------------------------------------------
// Pages.

bool TPageSubformParameters::AddList(std::string_view AText) {
  // Scans with one position that moves past each item. For the text "a=1", "b=2" (quotes included)
  // it stops at the first quote, cuts the name a at the "=", cuts the value 1 at the closing
  // quote, and carries on after the comma. Empty text and a trailing comma both count as a
  // complete list.
  size_t pos = 0;
  const size_t len = AText.size();
  auto skipBlanks = [&] {
    while (pos < len && (AText[pos] == ' ' || AText[pos] == '\t')) ++pos;
  };
  // The next `c` that no backslash stands before.
  auto findUnescaped = [&](char c, size_t from) -> size_t {
    // A backslash only keeps the character after it from ending a name or value; it is not
    // removed, so it stays in the stored text.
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
    // The item is stored before the text after it is checked, which is why a missing comma returns
    // false yet leaves this item in place.
    Update(name, value);
    skipBlanks();
    if (pos >= len) return true;
    if (AText[pos] != ',') return false;
    ++pos;
  }
}

void TPageSubformParameters::Update(std::string_view AName, std::string_view AValue) {
  // A repeated name, whatever its case, gets the new value but keeps its old position and
  // spelling, so a list filled through Update holds each name once.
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

// Because the order is reversed, a=1 followed by b=2 comes out as "b=2","a=1", and reading that
// text into an empty list with AddList stores b first.
std::string TPageSubformParameters::AsString() const {
  std::string s;
  for (auto it = Items.rbegin(); it != Items.rend(); ++it) {
    if (!s.empty()) s.push_back(',');
    s += "\"" + (*it)->Name + "=" + (*it)->Value + "\"";
  }
  return s;
}

// A mask is the path pieces followed by the parameter names. With Name "shop/item" and Params
// "id`lang" the mask is shop, item, id, lang and its entry in ParamMaskIndices is 2. UrlMasks and
// ParamMaskIndices run in parallel, so they are cleared and extended together.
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
        // Empty pieces are dropped, as in SplitURLPieces. The two must agree, or the positions in
        // a mask would no longer line up with those of a request.
        if (end > start) mask.emplace_back(text.substr(start, end - start));
        start = end + 1;
      }
    };
    split(pattern, '/');
    // Taken between the two splits, when the mask holds just its path pieces.
    ParamMaskIndices.push_back(static_cast<int32_t>(mask.size()));
    split(params, '`');
    UrlMasks.push_back(std::move(mask));
  };
  addMask(Name, Params);
  // A URL without a Parameters entry of the same index gets a mask of path pieces only.
  for (int i = 0; i < URLs.Count(); ++i) addMask(URLs[i], i < Parameters.Count() ? Parameters[i] : std::string());
}

// Reads groups of the form (instance:class!location!parameters) joined by "I". From
// (F1:Form1!Body!"a=1")I(Form2!Side) come an instance F1 of class Form1 at Body with a=1, and then
// Form2 at Side, where the name serves as both instance and class because it has no colon.
void TPageData::BuildSubformsList() {
  Subforms.clear();
  std::string rest = PercentDecode(State, TPercentDecode::Path);
  while (true) {
    size_t open = rest.find('(');
    if (open == std::string::npos) break;
    rest.erase(0, open + 1);
    std::string entry;
    // Groups are separated at the three characters ")I(" rather than at a bare ")", so a
    // parenthesis inside a parameter value does not end the group.
    size_t sep = rest.find(")I(");
    bool last = sep == std::string::npos;
    if (last) {
      entry = rest;
    } else {
      entry = rest.substr(0, sep);
      rest.erase(0, sep + 1);  // carry on from the "I"
    }
    auto subform = std::make_unique<TPageSubform>();
    size_t bang = entry.find('!');
    std::string head = entry.substr(0, bang);
    std::string tail = bang == std::string::npos ? std::string() : entry.substr(bang + 1);
    // The closing ")" of the last sub-form belongs to none of its parts: "(Body)" names the
    // form Body, not "Body)".
    if (bang == std::string::npos && !head.empty() && head.back() == ')') head.pop_back();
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
    // Rebuilt from the parsed items instead of copied from State, so it holds just what AddList
    // accepted, in AsString's reversed order.
    subform->ParameterStr = subform->Parameters.AsString();
    Subforms.push_back(std::move(subform));
    if (last) break;
  }
}

bool TPageData::MatchesURL(std::span<const std::string> AURLPieces, std::string& APageName,
                           std::vector<std::unique_ptr<TURLParameter>>& AParams) const {
  for (size_t m = 0; m < UrlMasks.size(); ++m) {
    const std::vector<std::string>& mask = UrlMasks[m];
    // Without an entry for this mask, the whole mask counts as path and no parameters are taken.
    const size_t pathCount = m < ParamMaskIndices.size() ? static_cast<size_t>(ParamMaskIndices[m]) : mask.size();
    // This check also keeps mask[i] in range when the parameters are appended below, and the one
    // on pathCount does the same for AURLPieces[i] in the comparison.
    if (AURLPieces.size() > mask.size()) continue;
    if (!OpenParams && AURLPieces.size() != mask.size()) continue;
    if (AURLPieces.size() < pathCount) continue;
    bool same = true;
    for (size_t i = 0; i < pathCount && same; ++i) same = SameText(mask[i], AURLPieces[i]);
    if (!same) continue;
    APageName = Name;
    // Runs only once the mask has matched, so a rejected mask leaves no parameters behind. With
    // the mask shop, item, id, lang (two path pieces) and OpenParams, the pieces shop, ITEM, 7
    // append id=7 and nothing for lang. Entries already in AParams stay.
    for (size_t i = pathCount; i < AURLPieces.size(); ++i)
      AParams.push_back(std::make_unique<TPageParameter>(mask[i], AURLPieces[i]));
    return true;
  }
  return false;
}

TPageSubform* TPageData::GetPageSubform(std::string_view AName) const {
  for (const auto& subform : Subforms)
    if (SameText(subform->Location, AName)) return subform.get();
  return nullptr;
}

std::vector<std::string> SplitURLPieces(std::string_view AResourceName) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // The "<=" lets the scan finish at the end of the text, where start becomes size + 1 and the
  // loop stops. "a//b/" gives a and b, and empty text gives no pieces.
  while (start <= AResourceName.size()) {
    size_t end = AResourceName.find('/', start);
    if (end == std::string_view::npos) end = AResourceName.size();
    if (end > start) pieces.emplace_back(AResourceName.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// ---------------------------------------------------------------------------------------
// Backgrounds.

namespace {

// A file name put into url('...') of a style: "\" taken as "/" (a backslash would start an
// escape there), and quotes, parentheses, angle brackets, blanks and control characters
// percent-encoded so that the name cannot end the url() or the style around it.
std::string CSSURLText(std::string_view AURL) {
  std::string slashed(AURL);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  return EncodeCSSURL(slashed);
}

// A CSS keyword or length of the package (repeat style, position): only the characters such
// values are made of stay.
std::string CSSKeyword(std::string_view AText) {
  std::string out;
  out.reserve(AText.size());
  // Other characters are dropped, not replaced, so "10px; top" becomes "10px top". Without this
  // filter a semicolon or quote could end the declaration the value is placed in.
  for (char c : AText)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '%' ||
        c == '.' || c == ' ')
      out.push_back(c);
  return out;
}

// The extension of the last part of a path ("" when it has none).
std::string_view FileExtension(std::string_view AFileName) {
  // Only the last path part is searched, so the dot in "a.b/logo" does not count as an extension.
  size_t slash = AFileName.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? AFileName : AFileName.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

int32_t ColorFromString(std::string_view AText) { return StrToIntDef(AText, cDefaultBackgroundColor); }

// The four reads follow the layout of the package, so their order must not change.
void TBackgroundImage::ReadFromCatalogBuf(TPackageReader& AReader) {
  FileName = AReader.ReadString();
  RepeatStyle = AReader.ReadString();
  XPos = AReader.ReadString();
  YPos = AReader.ReadString();
}

void TPNGBackgroundImage::ReadFromCatalogBuf(TPackageReader& AReader) {
  // The base part comes first because the transparency follows the four strings in the package.
  TBackgroundImage::ReadFromCatalogBuf(AReader);
  Transparency = AReader.ReadInteger();
}

std::string TBackgroundImage::ValidateExtension(std::string_view AFileName) const { return std::string(AFileName); }

std::string TPNGBackgroundImage::ValidateExtension(std::string_view AFileName) const {
  std::string name(AFileName);
  // An empty name stays empty instead of turning into a file called ".png"; "logo" becomes
  // "logo.png" and "logo.gif" is left alone.
  if (!name.empty() && FileExtension(name).empty()) name += ".png";
  return name;
}

bool TBackgroundImage::IsPngFile() const { return SameText(FileExtension(FileName), ".png"); }

bool TBackgroundImage::IsFixed() const {
  // The comparison ignores case, so the default YPos "Top" counts as top. With "no-repeat" or
  // "repeat-x" that gives false; with the default "repeat", or with any other vertical position,
  // it gives true.
  return !(SameText(YPos, "top") && !SameText(RepeatStyle, "repeat-y") && !SameText(RepeatStyle, "repeat"));
}

std::string TBackgroundImage::CSSURL(const TCatalog& ACatalog) const {
  return "url('" + CSSURLText(ACatalog.ComposeResourceURL(ValidateExtension(FileName))) + "')";
}

// Passes on to the virtual overload, so a glare image called without a catalog still gets its own
// fixed style.
std::string TBackgroundImage::CSSStyle() const { return CSSStyle(CatalogOf(OwnerCatalog)); }

std::string TBackgroundImage::CSSStyle(const TCatalog& ACatalog) const {
  if (FileName.empty()) return {};
  return CSSURL(ACatalog) + " " + CSSKeyword(RepeatStyle) + " " + CSSKeyword(XPos) + " " + CSSKeyword(YPos);
}

// RepeatStyle, XPos and YPos are still read from the package for a glare image, but they play no
// part in its style.
std::string TGlareImage::CSSStyle(const TCatalog& ACatalog) const {
  if (FileName.empty()) return {};
  return CSSURL(ACatalog) + " no-repeat 0% 0%";
}

void TBackground::ReadFromCatalogBuf(TPackageReader& AReader) {
  ColorString = AReader.ReadString();
  ImageEffectHeight = AReader.ReadInteger();
  // The images follow one another in the package without separators, and the texture and glare
  // images each carry a transparency that the custom image lacks. Changing this order, or what one
  // image reads, would shift the data of those after it.
  CustomImage.ReadFromCatalogBuf(AReader);
  TextureImage.ReadFromCatalogBuf(AReader);
  GlareImage.ReadFromCatalogBuf(AReader);
}

// Each image resolves its URLs through its own pointer, so the four are set together. The catalog
// is not owned and must outlive the background; nullptr brings back the process's catalog.
void TBackground::SetCatalog(const TCatalog* ACatalog) {
  FCatalog = ACatalog;
  CustomImage.OwnerCatalog = ACatalog;
  TextureImage.OwnerCatalog = ACatalog;
  GlareImage.OwnerCatalog = ACatalog;
}

const TCatalog& TBackground::GetCatalog() const { return CatalogOf(FCatalog); }

int32_t TBackground::Color(std::string_view AThemeName) const { return Color(GetCatalog(), AThemeName); }

int32_t TBackground::Color(const TCatalog& ACatalog, std::string_view AThemeName) const {
  if (!TCatalog::IsThemedValue(ColorString)) return ColorFromString(ColorString);
  std::string value;
  // A theme value that is found but is not a number also ends up white, through ColorFromString.
  if (!ACatalog.GetThemedValue(AThemeName, ColorString, value)) return cDefaultBackgroundColor;
  return ColorFromString(value);
}

std::string TBackground::EffectImage(const TCatalog& ACatalog) const {
  // A configured image is returned without asking whether the catalog has it; only the
  // application's default image below is looked up first.
  if (!BackgroundEffect.empty()) return BackgroundEffect;
  std::string resource = "ProjectTheme/System_Styles_" + ACatalog.ApplicationName() + "XApp_Background.png";
  return ACatalog.GetProperty_ResourceData(resource) ? resource : std::string();
}

bool TBackground::BackgroundEffectDefined() const { return BackgroundEffectDefined(GetCatalog()); }

bool TBackground::BackgroundEffectDefined(const TCatalog& ACatalog) const { return !EffectImage(ACatalog).empty(); }

std::string TBackground::GetEffectCssStyle() const { return GetEffectCssStyle(GetCatalog()); }

std::string TBackground::GetEffectCssStyle(const TCatalog& ACatalog) const {
  std::string image = EffectImage(ACatalog);
  if (image.empty()) return {};
  // Picks the edge the strip is repeated along: 0% 100% is the bottom and 0% 0% the top. The
  // default height of 300 therefore puts it at the top, and the height itself is not written into
  // the style.
  return "url('" + CSSURLText(ACatalog.ComposeResourceURL(image)) + "')" +
         (ImageEffectHeight <= 0 ? " repeat-x 0% 100%" : " repeat-x 0% 0%");
}

}  // namespace quarn
