/*
 * Converts control geometry between micrometres and CSS pixels, builds style and theme property
 * text, expands data-field placeholders and turns catalog resources into URLs or image bundles.
 * Placeholder text runs from EvaluateSpecialStrings into Expand, which gets each value through
 * FieldValue and then calls itself on that value, so stored text may hold placeholders too.
 * FieldValue asks GetDBFieldInfo and IsHyperText whether a field is shown as a URL or as plain
 * text. Besides the process's catalog, the only state kept between calls is the isScriptorApp
 * flag.
 */
#include "documents/WebDocumentUtils.h"

#include <cstring>
#include <vector>

#include "base/SystemExt.h"
#include "base/SystemUtilities.h"
#include "data/SystemDatabase.h"
#include "documents/RichText.h"
#include "server/SystemCatalog.h"

namespace quarn {

std::atomic<bool> isScriptorApp{false};

int32_t GetCoordIntInPixel(int64_t v) {
  // Exact: nearest(v * 96 / 25400) with halves to even, in integers.
  const int64_t num = v * cScreenPixelsPerInch;
  const int64_t den = 25400;
  int64_t q = num / den, r = num % den;
  // Integer division truncates toward zero, so a negative value leaves a negative remainder.
  // Moving to the floor puts r in 0..den-1 and lets one rounding rule serve both signs: -133 gives
  // q = -1 and r = 12632, below half, so -1.
  if (r < 0) {
    r += den;
    --q;
  }
  if (2 * r > den || (2 * r == den && (q & 1))) ++q;
  return static_cast<int32_t>(q);
}

int32_t Pixel(int64_t v) {
  const int64_t num = v * 25400;
  const int64_t den = cScreenPixelsPerInch;
  int64_t q = num / den, r = num % den;
  if (r < 0) {
    r += den;
    --q;
  }
  // A tie goes to the even neighbour: 6 pixels are 1587.5 and become 1588, 18 pixels are 4762.5
  // and become 4762.
  if (2 * r > den || (2 * r == den && (q & 1))) ++q;
  return static_cast<int32_t>(q);
}

std::string GetCoordStrInPixel(int64_t v) { return std::to_string(GetCoordIntInPixel(v)) + "px"; }
std::string ToPx(int64_t Value) { return std::to_string(Value) + "px"; }

int32_t GetCoordFromPixelStr(std::string_view S) {
  const std::string upper = UpperCase(S);
  const size_t p = upper.find("PX");
  // Text after the unit is ignored, and without a unit the whole text is the number, so "12" and
  // "12px" both give 3175.
  const std::string number(S.substr(0, p == std::string::npos ? S.size() : p));
  int value;
  if (!TryStrToInt(number, value)) value = 0;
  return Pixel(value);
}

// The arguments start at the left but CSS starts at the top, so (1, 2, 3, 4) becomes "2px 3px 4px
// 1px". Four equal sides shrink to one value, and four zeros to an empty string.
std::string GetPaddingOrMarginStr(int32_t ALeft, int32_t ATop, int32_t ARight, int32_t ABottom) {
  if (ALeft == ATop && ATop == ARight && ARight == ABottom) return ALeft == 0 ? std::string() : ToPx(ALeft);
  return ToPx(ATop) + " " + ToPx(ARight) + " " + ToPx(ABottom) + " " + ToPx(ALeft);
}

// ---------------------------------------------------------------------------------------
// Themes.

bool Theme_IsThemedValue(std::string_view PropValue) {
  return !PropValue.empty() && StartsText(PropValue, "#THEME#");
}

std::string Theme_RemoveThemePrefix(std::string_view PropName) {
  // 7 is the length of "#THEME#"; the prefix matches in any letter case.
  if (Theme_IsThemedValue(PropName)) return std::string(PropName.substr(7));
  return std::string(PropName);
}

bool GetPropValue(const TStringList& Items, std::string_view PropName, std::string& Value) {
  // Names sit at even indexes and their values right after them. The bound i + 1 skips a last name
  // without a value, and a miss leaves Value untouched.
  for (int i = 0; i + 1 < Items.Count(); i += 2)
    if (SameText(Items[i], PropName)) {
      Value = Items[i + 1];
      return true;
    }
  return false;
}

bool Theme_GetThemedValue(std::string_view ThemeName, std::string_view PropName, std::string& PropValue) {
  return Catalog().GetThemedValue(ThemeName, Theme_RemoveThemePrefix(PropName), PropValue);
}

void AddStyledProp(TStringList& Props, std::string_view AName, std::string_view APrefix) {
  Props.Add(std::string(AName) + "=" + std::string(APrefix) + "." + std::string(AName));
}

void AddStyleProps(TStringList& Props, std::string_view AStyleProps, std::string_view AStylePrefix) {
  std::string prefix, names;
  if (AStylePrefix.empty()) {
    const size_t bar = AStyleProps.find('|');
    // Without a bar the whole text is the style name, and only the "Style" entry is added.
    const std::string style(AStyleProps.substr(0, bar));
    names = bar == std::string_view::npos ? std::string() : std::string(AStyleProps.substr(bar + 1));
    prefix = "#Theme#Styles." + style;
    AddStyledProp(Props, "Style", prefix);
  } else {
    names = std::string(AStyleProps);
    prefix = std::string(AStylePrefix);
  }
  TStringList list;
  list.SetCommaText(names);
  for (const auto& n : list) AddStyledProp(Props, n.Text, prefix);
}

TFontStyles StringToFontStyles(std::string_view S) {
  // Words are searched for anywhere in the text, so "[fsItalic,fsUnderline]" works as well as
  // "bold, StrikeOut"; unknown words add nothing.
  const std::string u = UpperCase(S);
  TFontStyles r = 0;
  if (u.find("BOLD") != std::string::npos) r |= fsBold;
  if (u.find("ITALIC") != std::string::npos) r |= fsItalic;
  if (u.find("UNDERLINE") != std::string::npos) r |= fsUnderline;
  if (u.find("STRIKEOUT") != std::string::npos) r |= fsStrikeOut;
  return r;
}

// ---------------------------------------------------------------------------------------
// Placeholders.

TDBFieldInfo* GetDBFieldInfo(const std::string& DataSource, const std::string& SName) {
  if (SName.empty()) return nullptr;
  const TCatalog& catalog = Catalog();
  TTableData* table = nullptr;
  std::string field = SName;
  if (TQueryData* query = catalog.GetProperty_QueryData(DataSource)) {
    // A query's column name is mapped to the base table and base field it comes from, since only
    // tables describe fields.
    table = catalog.GetProperty_TableData(query->BaseTables.Values(SName));
    field = query->BaseFields.Values(SName);
  } else {
    table = catalog.GetProperty_TableData(DataSource);
  }
  if (!table || field.empty()) return nullptr;
  return table->GetFieldByName(field);
}

bool IsHyperText(const TDBFieldInfo* FieldInfo) {
  if (!FieldInfo) return false;
  switch (FieldInfo->DataType) {
    case gdtHyperLink:
    case gdtBlob:
    case gdtPicture:
    case gdtLinkedPicture:
    case gdtMultiMedia:
    case gdtLinkedMultiMedia:
    case gdtDocument:
    case gdtLinkedDocument:
      return true;
    default:
      return false;
  }
}

namespace {

// State shared by every recursion level of one evaluation. The count spans all levels because the
// list of active fields stops cycles but not values that fan out into many others.
struct TExpansion {
  const std::string& DataSource;
  TAnyDBRecordset* RecordSet;
  size_t Work = 0;  // placeholders replaced so far
  static constexpr size_t cMaxReplacements = 100000;
};

std::string FieldValue(TExpansion& ex, const std::string& name) {
  TAnyDBField* field = ex.RecordSet->FindField(name);
  if (!field) return "[ERROR: " + name + " UNKNOWN]";
  const TDBFieldInfo* info = GetDBFieldInfo(ex.DataSource, name);
  if (IsHyperText(info)) return field->AsURL(info, true, true);
  return field->AsString();
}

// Appends `text` with its placeholders expanded to `out`. `active` holds the fields whose
// values are being expanded: their placeholders stay as written.
void Expand(TExpansion& ex, std::string_view text, std::vector<std::string>& active, std::string& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t k1 = text.find("[$", pos);
    if (k1 == std::string_view::npos) break;
    const size_t k2 = text.find(']', k1 + 2);
    // An unclosed placeholder ends the scan, and the final append copies it as written.
    if (k2 == std::string_view::npos) break;
    const std::string name(text.substr(k1 + 2, k2 - k1 - 2));
    out.append(text.substr(pos, k1 - pos));
    pos = k2 + 1;
    bool own = false;
    for (const std::string& a : active)
      if (SameText(a, name)) own = true;
    // The size test alone would not bound the work, since empty values add no output; the
    // replacement count does. The loop goes on so that the text between placeholders is still
    // copied.
    if (own || ex.Work >= TExpansion::cMaxReplacements || out.size() >= cMaxSpecialStringSize) {
      out.append(text.substr(k1, k2 + 1 - k1));
      continue;
    }
    ++ex.Work;
    const std::string value = FieldValue(ex, name);
    const size_t mark = out.size();
    // The name is active only during the nested call, so the same field can be expanded again
    // further on in the text.
    active.push_back(name);
    Expand(ex, value, active, out);
    active.pop_back();
    // The value is dropped as a whole back to the mark, never cut in the middle, which leaves room
    // for shorter values that follow.
    if (out.size() > cMaxSpecialStringSize) {
      out.resize(mark);
      out.append(text.substr(k1, k2 + 1 - k1));
    }
  }
  out.append(text.substr(pos));
}

}  // namespace

std::string EvaluateSpecialStrings(const std::string& txtSpecial, const std::string& DataSource,
                                   TAnyDBRecordset* DBRecordSet) {
  if (!DBRecordSet) return txtSpecial;
  TExpansion ex{DataSource, DBRecordSet};
  std::vector<std::string> active;
  std::string out;
  Expand(ex, txtSpecial, active, out);
  return out;
}

// ---------------------------------------------------------------------------------------
// Resources.

std::string ComposeResourceURL(std::string_view ResID) {
  // Absolute URLs are tested first and stay unchanged even in a script application.
  if (IsURLAbsolute(ResID)) return std::string(ResID);
  if (isScriptorApp) return "Images/System/" + std::string(ResID);
  return Catalog().BaseURL() + std::string(ResID) + "?cls=res&xid=" + Catalog().XAppGUID;
}

std::unique_ptr<TImageBundle> CreateImageBundleFromResource(const TResourceData& AResource) {
  auto bundle = std::make_unique<TImageBundle>();
  // A negative size is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned length.
  if (!bundle->LoadFromBuffer(AResource.GetDataMemory(), static_cast<size_t>(std::max(0, AResource.GetDataSize()))))
    return nullptr;
  return bundle;
}

std::unique_ptr<TImageBundle> CreateImageBundle(std::string_view ResourceID) {
  // The given extension is replaced, so "Main.png" looks up "ImageBundle_Main.dat".
  const TResourceData* res = Catalog().GetProperty_ResourceData("ImageBundle_" + ChangeFileExt(ResourceID, ".dat"));
  if (!res) return nullptr;
  return CreateImageBundleFromResource(*res);
}

// ---------------------------------------------------------------------------------------
// Installation.

void InstallDocumentCatalogServices() {
  CatalogServices.CreateImageBundle = [](TCatalog&, const TResourceData& res) -> std::unique_ptr<TObject> {
    return CreateImageBundleFromResource(res);
  };
}

// The identifier converters, the system colours and the data layer's rich-text maker. The
// catalog's hooks are filled at the end of the library's registration
// (InstallDocumentCatalogServices).
void RegisterWebDocumentUtilities() {
  RegisterStyleIdentifiers();
  InstallRichTextMaker();
}

}  // namespace quarn
