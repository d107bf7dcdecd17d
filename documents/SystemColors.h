// The styling vocabulary of web documents: colour values and their brightness change, the
// CSS colour form, the identifier tables of templates (colours, border styles, cursors,
// band kinds, Booleans), the document font TFont and the CSS declaration builder
// THtmlStyler. The enumerations that controls and canvases share live here too.
//
// Colours are 32-bit values: red in the low byte, green in the next, blue in the third.
// A negative value is a system colour (its low byte indexes the system colour table);
// clNone (0x1FFFFFFF) means no colour.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Classes.h"
#include "base/SystemSerialiser.h"
#include "server/SystemCatalogItems.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Shared enumerations.

enum TAlignment : uint8_t { taLeftJustify, taRightJustify, taCenter, taJustify };
QUARN_ENUM(TAlignment, "taLeftJustify|taRightJustify|taCenter|taJustify");
enum TVertAlignment : uint8_t { vaTopJustify, vaCenterJustify, vaBottomJustify };
QUARN_ENUM(TVertAlignment, "vaTopJustify|vaCenterJustify|vaBottomJustify");
enum TBorderStyle : uint8_t { bsNone, bsSingle, bsInSet, bsOutSet, bsDotted, bsDashed, bsCtrlInset };
QUARN_ENUM(TBorderStyle, "bsNone|bsSingle|bsInSet|bsOutSet|bsDotted|bsDashed|bsCtrlInset");

// Border sides: a set held as bits (left 1, top 2, right 4, bottom 8).
using THTMLBorderSides = int32_t;
enum THTMLBorderSide : int32_t { bsLeft = 0, bsTop = 1, bsRight = 2, bsBottom = 3 };
constexpr THTMLBorderSides cAllBorderSides = 15;
constexpr bool HasSide(THTMLBorderSides sides, THTMLBorderSide side) { return (sides >> side) & 1; }

// Font styles: a set held as bits (bold 1, italic 2, underline 4, strike-out 8).
using TFontStyles = int32_t;
enum TFontStyle : int32_t { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };

enum TPenStyle : uint8_t { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear, psInsideFrame };
enum TBrushStyle : uint8_t { bsSolid, bsClear, bsHorizontal, bsVertical, bsFDiagonal, bsBDiagonal, bsCross, bsDiagCross };

// The 26 band kinds: the catalog's TBandKind with every level named.
using TBandType = TBandKind;
constexpr TBandType btGroupHeader8 = TBandType(3), btGroupHeader7 = TBandType(4), btGroupHeader6 = TBandType(5),
                    btGroupHeader5 = TBandType(6), btGroupHeader4 = TBandType(7), btGroupHeader3 = TBandType(8),
                    btGroupHeader2 = TBandType(9), btGroupHeader1 = TBandType(10);
constexpr TBandType btGroupFooter1 = TBandType(15), btGroupFooter2 = TBandType(16), btGroupFooter3 = TBandType(17),
                    btGroupFooter4 = TBandType(18), btGroupFooter5 = TBandType(19), btGroupFooter6 = TBandType(20),
                    btGroupFooter7 = TBandType(21), btGroupFooter8 = TBandType(22);

// ---------------------------------------------------------------------------------------
// Colours.

constexpr int32_t clNone = 0x1FFFFFFF;
constexpr int32_t clTransparent = clNone;
constexpr int32_t cNoColorSpecified = clNone;
constexpr int32_t cldefault = 0xFFFFFF;
constexpr int32_t clBlack = 0x000000;
constexpr int32_t clWhite = 0xFFFFFF;

struct VXRGBColor {
  int32_t Red = 0, Green = 0, Blue = 0;
};
// Every component is stored multiplied by 255 (hue 0 to 360 x 255).
struct VXHSLColor {
  double saturation = 0, hue = 0, Lum = 0;
};

// The integer nearest to x, halves going to the even neighbour.
int64_t RoundHalfEven(double x);

double MaximumDouble(double a, double b, double c);
double MinimumDouble(double a, double b, double c);
// A system colour (negative) replaced by the system table's colour for its low byte; any
// other value unchanged. The one conversion of the document layer: device pens and brushes,
// the themed colours of controls and PDF pages use it (the HTML colour form writes bytes as
// they are, so a system colour must be converted before it gets there).
int32_t ColorToRGB(int32_t Color);
void RGBtoHSL(const VXRGBColor& rgb, VXHSLColor& hsl);
double valore(double low, double high, double hue);
void HSLtoRGB(const VXHSLColor& hsl, VXRGBColor& rgb);
int32_t ChangeColorBrightness(int32_t C, double Delta);
// "#RRGGBB" in upper-case hexadecimal; empty for clNone.
std::string ColorToHtmlHex(int32_t C);

// The system colour table (31 indices, 0 to 30); there is no desktop colour scheme here,
// so these are fixed values of a classic light scheme.
int32_t GetSysColor(int index);

// ---------------------------------------------------------------------------------------
// Identifier tables.

struct TIdentMapEntry {
  int32_t Value;
  const char* Name;
};

// Searches entries 0 to High for a name (case ignored) or a value (first match).
bool IdentToInt(std::string_view Ident, const TIdentMapEntry* Map, int High, int32_t& Int);
bool IntToIdent(int32_t Value, const TIdentMapEntry* Map, int High, std::string& Ident);

// The tables; Colors has 54 entries, of which 24..53 are system colours whose values
// LoadColors fills.
extern TIdentMapEntry Colors[54];
extern const TIdentMapEntry BorderStyles[9];
extern const TIdentMapEntry BandTypes[28];
extern const TIdentMapEntry Cursors[22];
extern const TIdentMapEntry WebCursors[23];

bool ColorIdentToInt(const std::string& Ident, int32_t& Value);
bool BorderStyleToInt(const std::string& Ident, int32_t& Value);
bool BooleanToInt(const std::string& Ident, int32_t& Value);
bool CursorToInt(const std::string& Ident, int32_t& Value);

TBorderStyle StringToBorderStyle(std::string_view S, TBorderStyle ADefault = bsNone);
THTMLBorderSides IntegerToBorderSides(int32_t Value);
int32_t BorderSidesToInteger(THTMLBorderSides Sides);
std::string CursorToString(int32_t C);
// Replaces the system colours of the colour table by the system table's colours.
void LoadColors();
// Registers the identifier converters and loads the colours (once; the library's
// initialisation calls it).
void RegisterStyleIdentifiers();

// ---------------------------------------------------------------------------------------
// Attribute strings of the rich-text markup (each consumes S).

std::string GetNextAttr(std::string& S);
void GetNextParam(std::string& S, std::string& n, std::string& v);
int32_t GetNextAttrAsInteger(std::string& S);
std::string ReplaceChar(std::string_view S, char FromC, char ToC);
TFontStyles GetStyleFromStr(std::string_view Style);
std::string GetHTMLAlignment(TAlignment Alignment);

// ---------------------------------------------------------------------------------------
// TFont: the document font. Size is in points at 96 pixels per inch.

constexpr int32_t cNoFontSizeSpecified = -1;
constexpr int32_t cDefaultFontHeight = 8;

class TFont : public TSerializable {
  QUARN_CLASS(TFont, TSerializable)
 public:
  std::string fName = "Arial";
  TFontStyles fStyle = 0;
  int32_t fColor = 0;
  int32_t fHeight = cNoFontSizeSpecified;
  TStringList fProperties;

  int32_t GetProperty_Size() const;
  void SetProperty_Size(int32_t Value);
  void SetProperty_Properties(const TStringList& Value) { fProperties.Assign(Value); }
  virtual void Assign(const TFont& Source);

  bool Bold() const { return fStyle & fsBold; }
  bool Italic() const { return fStyle & fsItalic; }
  bool Underline() const { return fStyle & fsUnderline; }
  bool StrikeOut() const { return fStyle & fsStrikeOut; }
};

// ---------------------------------------------------------------------------------------
// THtmlStyler: builds a list of CSS declarations.

class THtmlStyler : public TObject {
 public:
  std::string Content;
  std::string CoordUnit = "px";

  void AddString(std::string_view N, std::string_view V);
  void AddColor(std::string_view N, int32_t C);
  void SetBackground(std::string_view aImage, std::string_view aRepeat, std::string_view aPosition);
  void SetFont(const TFont& Font);
  void SetFontExt(std::string_view Name, int32_t Height, TFontStyles Style, int32_t Color);
  void SetBorder(int32_t Color, double Width, TBorderStyle BorderStyle, THTMLBorderSides Sides, bool Transparent);
  // style="<Content>"
  std::string Get() const;
};

}  // namespace quarn
