// The free helpers that controls, canvases and the catalog share: unit conversion between
// the micrometres of control geometry and CSS pixels (96 pixels per inch), small CSS
// builders, themed values, data-field placeholders, resource URLs, image bundles, and the
// two process-wide registries.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/Classes.h"
#include "documents/ControlStyles.h"
#include "documents/SystemColors.h"

namespace quarn {

class TAnyDBRecordset;
class TDBFieldInfo;
class TCatalog;
class TResourceData;

constexpr int32_t cScreenPixelsPerInch = 96;

// Set when the application runs as a script application.
extern std::atomic<bool> isScriptorApp;

// Micrometres to pixels: nearest(v x 96 / 25400), halves to even; 64-bit arithmetic.
int32_t GetCoordIntInPixel(int64_t v);
// Pixels to micrometres: nearest(v x 25400 / 96).
int32_t Pixel(int64_t v);
std::string GetCoordStrInPixel(int64_t v);
inline std::string GetCoordStr(int64_t v) { return GetCoordStrInPixel(v); }
std::string ToPx(int64_t Value);
int32_t GetCoordFromPixelStr(std::string_view S);
std::string GetPaddingOrMarginStr(int32_t ALeft, int32_t ATop, int32_t ARight, int32_t ABottom);

// Themes.
bool Theme_IsThemedValue(std::string_view PropValue);
std::string Theme_RemoveThemePrefix(std::string_view PropName);
bool GetPropValue(const TStringList& Items, std::string_view PropName, std::string& Value);
bool Theme_GetThemedValue(std::string_view ThemeName, std::string_view PropName, std::string& PropValue);

// One entry that points a property into the theme: Name + "=" + Prefix + "." + Name.
void AddStyledProp(TStringList& Props, std::string_view AName, std::string_view APrefix);
// The entries of a style string: "Style|Name,Name" without a prefix (a "Style" entry too,
// under "#Theme#Styles." + the style), or the names alone under the given prefix.
void AddStyleProps(TStringList& Props, std::string_view AStyleProps, std::string_view AStylePrefix);
TFontStyles StringToFontStyles(std::string_view S);

// The text with its "[$Field]" placeholders replaced by the current record's values.
// Values are expanded in turn; a placeholder met inside its own expansion stays as
// written, and the result is capped at cMaxSpecialStringSize bytes (what would pass it
// stays unexpanded).
constexpr size_t cMaxSpecialStringSize = 1 << 20;
std::string EvaluateSpecialStrings(const std::string& txtSpecial, const std::string& DataSource,
                                   TAnyDBRecordset* DBRecordSet);
// The catalog's description of a field of a data source (query or table); nullptr when none.
TDBFieldInfo* GetDBFieldInfo(const std::string& DataSource, const std::string& SName);
bool IsHyperText(const TDBFieldInfo* FieldInfo);

std::string ComposeResourceURL(std::string_view ResID);
// The bundle of the catalog resource "ImageBundle_" + ResourceID (extension ".dat");
// nullptr when there is none or it cannot be read.
std::unique_ptr<TImageBundle> CreateImageBundle(std::string_view ResourceID);
std::unique_ptr<TImageBundle> CreateImageBundleFromResource(const TResourceData& AResource);

// Fills the catalog's hooks of this layer (image bundles); the library's registration calls
// it, before the catalog is initialised. The identifier converters, system colours and the rich-text
// maker are installed by RegisterDocumentControls.
void InstallDocumentCatalogServices();

}  // namespace quarn
