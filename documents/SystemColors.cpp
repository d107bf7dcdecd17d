/*
 * Turns the colours, fonts, borders and cursors of web documents into CSS text, and template
 * identifiers into numbers. A negative colour becomes plain RGB in ColorToRGB, can be lightened or
 * darkened by way of hue, saturation and luminance, and ends as hex text. RegisterStyleIdentifiers
 * registers the name converters and fills the system entries of the shared Colors table; until
 * then those names yield bare indices. The attribute parsers cut pieces from the front of the
 * caller's string, so repeated calls walk through it. THtmlStyler gathers declarations in Content
 * in call order, and Get wraps them as a style attribute.
 */
#include "documents/SystemColors.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/SystemExt.h"
#include "base/TextForms.h"

namespace quarn {

int64_t RoundHalfEven(double x) {
  // NaN and the infinities give 0, since they have no nearest integer and casting them would be
  // undefined.
  if (!std::isfinite(x)) return 0;
  const double f = std::floor(x);
  // The difference from the floor lies in 0 to 1 for negative x too, so one test serves both
  // signs: 2.5 gives 2, 3.5 gives 4, and -2.5 has floor -3, which is odd, so it gives -2.
  const double diff = x - f;
  double r;
  if (diff > 0.5)
    r = f + 1;
  else if (diff < 0.5)
    r = f;
  else
    r = (std::fmod(f, 2.0) == 0.0) ? f : f + 1;
  // The limits sit just inside the int64_t range (about 9.22e18), so the cast below cannot
  // overflow; larger magnitudes saturate.
  if (r > 9.2e18) return INT64_MAX;
  if (r < -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(r);
}

double MaximumDouble(double a, double b, double c) { return std::max(a, std::max(b, c)); }
double MinimumDouble(double a, double b, double c) { return std::min(a, std::min(b, c)); }

namespace {

// A classic light desktop scheme for the 31 system colour indices (colour layout: red in
// the low byte).
constexpr int32_t cSysColors[31] = {
    0xC8C8C8,  // 0 scroll bar
    0xA56E3A,  // 1 background
    0xD1B499,  // 2 active caption
    0xDBCDBF,  // 3 inactive caption
    0xF0F0F0,  // 4 menu
    0xFFFFFF,  // 5 window
    0x646464,  // 6 window frame
    0x000000,  // 7 menu text
    0x000000,  // 8 window text
    0x000000,  // 9 caption text
    0xB4B4B4,  // 10 active border
    0xFCF7F4,  // 11 inactive border
    0xABABAB,  // 12 application workspace
    0xFF9933,  // 13 highlight
    0xFFFFFF,  // 14 highlight text
    0xF0F0F0,  // 15 button face
    0xA0A0A0,  // 16 button shadow
    0x6D6D6D,  // 17 grey text
    0x000000,  // 18 button text
    0x000000,  // 19 inactive caption text
    0xFFFFFF,  // 20 button highlight
    0x696969,  // 21 3D dark shadow
    0xE3E3E3,  // 22 3D light
    0x000000,  // 23 info text
    0xE1FFFF,  // 24 info background
    0xB5B5B5,  // 25 (unused)
    0xCC6600,  // 26 hot light
    0xEAD1B9,  // 27 gradient active caption
    0xF2E4D7,  // 28 gradient inactive caption
    0xFF9933,  // 29 menu highlight
    0xF0F0F0,  // 30 menu bar
};

}  // namespace

int32_t GetSysColor(int index) {
  // An index outside the table gives 0, which is black, so a caller cannot tell it from a real
  // black entry.
  if (index < 0 || index > 30) return 0;
  return cSysColors[index];
}

int32_t ColorToRGB(int32_t Color) {
  // Only the low byte counts: 0x8000000F selects index 15, the button face 0xF0F0F0. clNone is
  // positive and passes through unchanged.
  if (Color < 0) return GetSysColor(Color & 0xFF);
  return Color;
}

void RGBtoHSL(const VXRGBColor& rgb, VXHSLColor& hsl) {
  const double r = rgb.Red / 255.0, g = rgb.Green / 255.0, b = rgb.Blue / 255.0;
  const double mx = MaximumDouble(r, g, b), mn = MinimumDouble(r, g, b);
  double s, h;
  const double l = (mx + mn) / 2;
  // Greys have no hue. Both values are set to exactly 0, which HSLtoRGB tests for, and the
  // divisions by d below are avoided.
  if (mx == mn) {
    s = 0;
    h = 0;
  } else {
    const double d = mx - mn;
    s = (l <= 0.5) ? d / (mx + mn) : d / (2 - mx - mn);
    h = 0;
    // The tests are not exclusive, but ties agree. For magenta (red and blue both 1) the red
    // branch gives -1 and the blue one 5, and both mean 300 degrees once wrapped.
    if (mx == r) h = (g - b) / d;
    if (mx == g) h = (b - r) / d + 2;
    if (mx == b) h = (r - g) / d + 4;
    h *= 60;
    if (h < 0) h += 360;
  }
  hsl.saturation = s * 255;
  hsl.hue = h * 255;
  hsl.Lum = l * 255;
}

// Gives one channel's level at a hue in degrees: rising from low to high over 0 to 60, high up to
// 180, falling until 240, then low. Only one turn is added or removed, which is enough for
// HSLtoRGB, whose hues run from -120 to 480.
double valore(double low, double high, double hue) {
  if (hue >= 360)
    hue -= 360;
  else if (hue < 0)
    hue += 360;
  if (hue < 60) return low + (high - low) * hue / 60;
  if (hue < 180) return high;
  if (hue < 240) return low + (high - low) * (240 - hue) / 60;
  return low;
}

void HSLtoRGB(const VXHSLColor& hsl, VXRGBColor& rgb) {
  const double L = hsl.Lum / 255, S = hsl.saturation / 255, H = hsl.hue / 255;
  // m2 is the level of the strongest channel and m1 that of the weakest; their mean is L. The
  // three channels then read the same curve, shifted by 120 degrees.
  const double m2 = (L <= 0.5) ? L * (1 + S) : L + S * (1 - L);
  const double m1 = 2 * L - m2;
  double r, g, b;
  if (S == 0 && H == 0) {
    r = g = b = L;
  } else {
    r = valore(m1, m2, H + 120);
    g = valore(m1, m2, H);
    b = valore(m1, m2, H - 120);
  }
  rgb.Red = static_cast<int32_t>(RoundHalfEven(r * 255));
  rgb.Green = static_cast<int32_t>(RoundHalfEven(g * 255));
  rgb.Blue = static_cast<int32_t>(RoundHalfEven(b * 255));
}

// Delta is on the 0 to 255 luminance scale, not a percentage. For 0xFF9933 (red 51, green 153,
// blue 255) the luminance is 153 and the hue 210; a Delta of -40 gives luminance 113 and the
// channels 0, 113 and 226. The result is always plain RGB, even when C was a system colour.
int32_t ChangeColorBrightness(int32_t C, double Delta) {
  const int32_t c = ColorToRGB(C);
  VXRGBColor rgb{c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF};
  VXHSLColor hsl;
  RGBtoHSL(rgb, hsl);
  hsl.Lum = std::max(0.0, std::min(255.0, hsl.Lum + Delta));
  HSLtoRGB(hsl, rgb);
  auto clamp = [](int32_t v) { return std::clamp(v, 0, 255); };
  return clamp(rgb.Red) | (clamp(rgb.Green) << 8) | (clamp(rgb.Blue) << 16);
}

std::string ColorToHtmlHex(int32_t C) {
  if (C == clNone) return {};
  static constexpr char digits[] = "0123456789ABCDEF";
  // The string starts as seven '#' characters; the loop overwrites all but the first. Red is the
  // low byte and comes first in the text, so 0xFF9933 becomes "#3399FF".
  std::string r(7, '#');
  for (int i = 0; i < 3; ++i) {
    const int v = (C >> (8 * i)) & 0xFF;
    r[1 + 2 * i] = digits[v >> 4];
    r[2 + 2 * i] = digits[v & 15];
  }
  return r;
}

// ---------------------------------------------------------------------------------------
// Tables.

TIdentMapEntry Colors[54] = {
    {0x808000, "clteal"}, {0x800080, "clpurple"}, {0x800000, "clnavy"}, {0x008080, "clolive"},
    {0x008000, "clgreen"}, {0x000080, "clmaroon"}, {0x000000, "clblack"}, {0xFF00FF, "clfuchsia"},
    {0x00FF00, "cllime"}, {0xFF0000, "clblue"}, {0x0000FF, "clred"}, {0x00FFFF, "clyellow"},
    {0xC0C0C0, "clsilver"}, {0x808080, "clgray"}, {0x808080, "cldkgray"}, {0xFFFFFF, "clwhite"},
    {0xC0C0C0, "clltgray"}, {0xFFFF00, "claqua"}, {0xC0DCC0, "clmoneygreen"}, {0xF0CAA6, "clskyblue"},
    {0xF0FBFF, "clcream"}, {0xA4A0A0, "clmedgray"}, {0x1FFFFFFF, "clNone"}, {0xFFFFFF, "clDefault"},
    {15, "clbtnface"}, {0, "clscrollbar"}, {6, "clwindowframe"}, {13, "clhighlight"},
    {12, "clappworkspace"}, {11, "clinactiveborder"}, {10, "clactiveborder"}, {9, "clcaptiontext"},
    {7, "clmenutext"}, {14, "clhighlighttext"}, {5, "clwindow"}, {4, "clmenu"},
    {8, "clwindowtext"}, {3, "clinactivecaption"}, {2, "clactivecaption"}, {1, "clbackground"},
    {24, "clinfobk"}, {23, "clinfotext"}, {20, "clbtnhighlight"}, {22, "cl3dlight"},
    {21, "cl3ddkshadow"}, {19, "clinactivecaptiontext"}, {18, "clbtntext"}, {17, "clgraytext"},
    {16, "clbtnshadow"}, {27, "clGradientActiveCaption"}, {28, "clGradientInactiveCaption"}, {26, "clHotLight"},
    {30, "clMenuBar"}, {29, "clMenuHighlight"},
};

// The last three names are further spellings for values listed above: bbs3D is bsOutSet, bbsFlat
// is bsSingle and bbsNone is bsNone. They must stay at the end, because a search by value returns
// the first match.
const TIdentMapEntry BorderStyles[9] = {
    {bsNone, "bsNone"}, {bsDotted, "bsDotted"}, {bsDashed, "bsDashed"}, {bsSingle, "bsSingle"}, {bsInSet, "bsInSet"},
    {bsOutSet, "bsOutSet"}, {3, "bbs3D"}, {1, "bbsFlat"}, {0, "bbsNone"},
};

// Values 0 and 25 have two names each. Either name is found, but a search by value yields the
// Document form because it stands first.
const TIdentMapEntry BandTypes[28] = {
    {0, "DocumentHeader"}, {0, "ReportHeader"}, {1, "PageHeader"}, {2, "GHeader9"}, {3, "GHeader8"},
    {4, "GHeader7"}, {5, "GHeader6"}, {6, "GHeader5"}, {7, "GHeader4"}, {8, "GHeader3"},
    {9, "GHeader2"}, {10, "GHeader1"}, {11, "GHeader0"}, {12, "Detail"}, {13, "DetailEditable"},
    {14, "GFooter0"}, {15, "GFooter1"}, {16, "GFooter2"}, {17, "GFooter3"}, {18, "GFooter4"},
    {19, "GFooter5"}, {20, "GFooter6"}, {21, "GFooter7"}, {22, "GFooter8"}, {23, "GFooter9"},
    {24, "PageFooter"}, {25, "DocumentFooter"}, {25, "ReportFooter"},
};

const TIdentMapEntry Cursors[22] = {
    {0, "crDefault"}, {-2, "crArrow"}, {-3, "crCross"}, {-4, "crIBeam"}, {-6, "crSizeNESW"},
    {-7, "crSizeNS"}, {-8, "crSizeNWSE"}, {-9, "crSizeWE"}, {-10, "crUpArrow"}, {-11, "crHourGlass"},
    {-12, "crDrag"}, {-13, "crNoDrop"}, {-14, "crHSplit"}, {-15, "crVSplit"}, {-16, "crMultiDrag"},
    {-17, "crSQLWait"}, {-18, "crNo"}, {-19, "crAppStart"}, {-20, "crHelp"}, {-21, "crHandPoint"},
    {-22, "crSizeAll"}, {-22, "crSize"},
};

// Keyed by the same numbers as Cursors but meant for searching by value. Several CSS names occur
// more than once, so a search by name would find just the first of them.
const TIdentMapEntry WebCursors[23] = {
    {0, "default"}, {-1, "auto"}, {-2, "default"}, {-3, "crosshair"}, {-4, "text"}, {-6, "sw-resize"},
    {-7, "s-resize"}, {-8, "nw-resize"}, {-9, "w-resize"}, {-10, "n-resize"}, {-11, "wait"}, {-12, "move"},
    {-13, "no-drop"}, {-14, "col-resize"}, {-15, "row-resize"}, {-16, "move"}, {-17, "wait"},
    {-18, "not-allowed"}, {-19, "progress"}, {-20, "help"}, {-21, "pointer"}, {-22, "all-scroll"},
    {-22, "all-scroll"},
};

// High is the last index, not the count, so a table of 54 entries is passed with 53. Int keeps its
// old value when nothing matches.
bool IdentToInt(std::string_view Ident, const TIdentMapEntry* Map, int High, int32_t& Int) {
  for (int i = 0; i <= High; ++i)
    if (SameText(Ident, Map[i].Name)) {
      Int = Map[i].Value;
      return true;
    }
  return false;
}

bool IntToIdent(int32_t Value, const TIdentMapEntry* Map, int High, std::string& Ident) {
  for (int i = 0; i <= High; ++i)
    if (Map[i].Value == Value) {
      Ident = Map[i].Name;
      return true;
    }
  return false;
}

bool ColorIdentToInt(const std::string& Ident, int32_t& Value) { return IdentToInt(Ident, Colors, 53, Value); }

// Unlike the other converters this one never reports failure: an unknown name becomes bsNone and
// still returns true.
bool BorderStyleToInt(const std::string& Ident, int32_t& Value) {
  if (!IdentToInt(Ident, BorderStyles, 8, Value)) Value = bsNone;
  return true;
}

bool BooleanToInt(const std::string& Ident, int32_t& Value) {
  if (SameText(Ident, "True")) {
    Value = 1;
    return true;
  }
  if (SameText(Ident, "False")) {
    Value = 0;
    return true;
  }
  return false;
}

bool CursorToInt(const std::string& Ident, int32_t& Value) { return IdentToInt(Ident, Cursors, 21, Value); }

TBorderStyle StringToBorderStyle(std::string_view S, TBorderStyle ADefault) {
  int32_t v;
  if (IdentToInt(S, BorderStyles, 8, v)) return static_cast<TBorderStyle>(v);
  return ADefault;
}

// The mask drops bits beyond the four sides, so 21 (binary 10101) becomes 5, left and right.
THTMLBorderSides IntegerToBorderSides(int32_t Value) { return Value & 15; }
int32_t BorderSidesToInteger(THTMLBorderSides Sides) { return Sides & 15; }

// Values without an entry, such as -5 or any positive number, fall back to the default cursor.
std::string CursorToString(int32_t C) {
  std::string s;
  if (IntToIdent(C, WebCursors, 22, s)) return s;
  return "default";
}

void LoadColors() {
  // The system entries hold their index until loaded; keep the indices, so that loading
  // twice gives the same colours.
  static const std::vector<int32_t> indices = [] {
    std::vector<int32_t> v(54, 0);
    // The lambda runs on the first call only, while the entries still hold indices. Slots 0 to 23
    // are fixed colours and are never read from this vector.
    for (int k = 24; k < 54; ++k) v[static_cast<size_t>(k)] = Colors[k].Value;
    return v;
  }();
  // Entry 24, clbtnface, has index 15 and becomes 0xF0F0F0. Looking up the entry itself on a
  // second load would pass 0xF0F0F0 as an index, which is out of range and would turn the colour
  // black.
  for (int i = 24; i < 54; ++i) Colors[i].Value = GetSysColor(indices[static_cast<size_t>(i)]);
}

void RegisterStyleIdentifiers() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterIntegerConst("Integer", &ColorIdentToInt);
    RegisterIntegerConst("TColor", &ColorIdentToInt);
    RegisterIntegerConst("TBorderStyle", &BorderStyleToInt);
    RegisterIntegerConst("Boolean", &BooleanToInt);
    RegisterIntegerConst("TCursor", &CursorToInt);
    LoadColors();
  });
}

// ---------------------------------------------------------------------------------------
// Attribute strings.

std::string GetNextAttr(std::string& S) {
  // Cuts at the first colon and removes it too: "a=1:b" returns "a=1" and leaves "b". An empty
  // result does not mean the end, since "::" holds empty attributes; test S itself.
  const size_t p = S.find(':');
  std::string r;
  if (p == std::string::npos) {
    r = std::move(S);
    S.clear();
  } else {
    r = S.substr(0, p);
    S.erase(0, p + 1);
  }
  return r;
}

// Splits the attribute at its first '=', so later ones stay in the value: "k=x=y" gives "k" and
// "x=y". Without '=' the whole attribute is the name. A value cannot contain a colon, because
// GetNextAttr has already cut there.
void GetNextParam(std::string& S, std::string& n, std::string& v) {
  const std::string a = GetNextAttr(S);
  const size_t p = a.find('=');
  if (p == std::string::npos) {
    n = a;
    v.clear();
  } else {
    n = a.substr(0, p);
    v = a.substr(p + 1);
  }
}

int32_t GetNextAttrAsInteger(std::string& S) { return StrToIntDef(Trim(GetNextAttr(S)), 0); }

std::string ReplaceChar(std::string_view S, char FromC, char ToC) {
  std::string r(S);
  // Only the first occurrence is replaced: with '-' to '+', "a-b-c" becomes "a+b-c".
  const size_t p = r.find(FromC);
  if (p != std::string::npos) r[p] = ToC;
  return r;
}

// Letters may come in any order and must be upper case; others are ignored. "UB" gives 4 + 1 = 5.
TFontStyles GetStyleFromStr(std::string_view Style) {
  TFontStyles s = 0;
  if (Style.find('B') != std::string_view::npos) s |= fsBold;
  if (Style.find('I') != std::string_view::npos) s |= fsItalic;
  if (Style.find('U') != std::string_view::npos) s |= fsUnderline;
  if (Style.find('S') != std::string_view::npos) s |= fsStrikeOut;
  return s;
}

std::string GetHTMLAlignment(TAlignment Alignment) {
  if (Alignment == taRightJustify) return "right";
  if (Alignment == taCenter) return "center";
  // Everything else ends here, taJustify included.
  return "left";
}

// ---------------------------------------------------------------------------------------
// TFont.

QUARN_DEFINE_CLASS(TFont, TSerializable,
                   QMemberAs(TFont, fName, "Name"),
                   QMemberAs(TFont, fStyle, "Style").Type("TFontStyles"),
                   QMemberAs(TFont, fColor, "Color").Type("TColor"),
                   QMemberAs(TFont, fHeight, "Height"),
                   QMemberAs(TFont, fProperties, "Properties"))

int32_t TFont::GetProperty_Size() const {
  if (fHeight == cNoFontSizeSpecified) return cDefaultFontHeight;
  // Heights are negative pixel counts at 96 per inch, hence the sign change: -11 gives 8.25 and so
  // 8 points. Halves go to the even size, so -6 (4.5) gives 4.
  return static_cast<int32_t>(RoundHalfEven(fHeight * -72.0 / 96.0));
}

// Size 10 is stored as -13 (from -13.33) and reads back as 9.75, rounded to 10. The rounding here
// loses at most a third of a pixel, a quarter point, so usual sizes survive the round trip.
void TFont::SetProperty_Size(int32_t Value) { fHeight = static_cast<int32_t>(RoundHalfEven(Value * -96.0 / 72.0)); }

void TFont::Assign(const TFont& Source) {
  if (&Source == this) return;
  fProperties.Assign(Source.fProperties);
  fName = Source.fName;
  // The raw height is copied rather than the size, so an unspecified size stays unspecified in the
  // copy.
  fHeight = Source.fHeight;
  fStyle = Source.fStyle;
  fColor = Source.fColor;
}

// ---------------------------------------------------------------------------------------
// THtmlStyler.

void THtmlStyler::AddString(std::string_view N, std::string_view V) {
  // The separator goes before every declaration but the first, so Content never ends in a
  // semicolon and any method can append through here.
  if (!Content.empty()) Content += ';';
  Content.append(N);
  Content += ':';
  Content.append(V);
}

void THtmlStyler::AddColor(std::string_view N, int32_t C) {
  // clNone skips the whole declaration; its hex form is empty and would leave a property without a
  // value.
  if (C != clNone) AddString(N, ColorToHtmlHex(C));
}

void THtmlStyler::SetBackground(std::string_view aImage, std::string_view aRepeat, std::string_view aPosition) {
  // Without an image the repeat and position are dropped as well.
  if (aImage.empty()) return;
  AddString("background-image", "url('" + std::string(aImage) + "')");
  // CSS tiles a background image by default, so an empty repeat has to be written out as
  // no-repeat.
  AddString("background-repeat", aRepeat.empty() ? std::string_view("no-repeat") : aRepeat);
  if (!aPosition.empty()) AddString("background-position", aPosition);
}

void THtmlStyler::SetFont(const TFont& Font) {
  // Passes points, not fHeight. An unspecified size arrives as 8 and is written as 8pt.
  SetFontExt(Font.fName, Font.GetProperty_Size(), Font.fStyle, Font.fColor);
}

void THtmlStyler::SetFontExt(std::string_view Name, int32_t Height, TFontStyles Style, int32_t Color) {
  AddString("font-family", "'" + CSSStringEscape(Name) + "'");
  AddColor("color", Color);
  // Height is in points here, and -1 leaves the size to the surrounding page.
  if (Height != -1) AddString("font-size", std::to_string(Height) + "pt");
  // Style and weight are written even when normal, so that the element does not inherit italic or
  // bold from its parent.
  AddString("font-style", (Style & fsItalic) ? "italic" : "normal");
  AddString("font-weight", (Style & fsBold) ? "bold" : "normal");
  const bool u = Style & fsUnderline, s = Style & fsStrikeOut;
  // Both lines must share one declaration, because a second text-decoration would replace the
  // first.
  AddString("text-decoration", u && s ? "underline line-through" : u ? "underline" : s ? "line-through" : "none");
}

namespace {

std::string WidthText(double Width) {
  // Whole numbers are written without decimals; a fraction with "." whatever the locale.
  if (Width == std::floor(Width) && std::fabs(Width) < 1e15) return std::to_string(static_cast<long long>(Width));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", Width);
  std::string s = buf;
  for (char& c : s)
    if (c == ',') c = '.';
  return s;
}

}  // namespace

void THtmlStyler::SetBorder(int32_t Color, double Width, TBorderStyle BorderStyle, THTMLBorderSides Sides,
                            bool Transparent) {
  const std::string w = WidthText(Width) + CoordUnit;
  std::string main, darker, lighter;
  if (Transparent) {
    // A transparent border keeps its width, so the element takes the same space as with a visible
    // one.
    main = darker = lighter = "transparent";
  } else {
    main = ColorToHtmlHex(Color);
    darker = ColorToHtmlHex(ChangeColorBrightness(Color, -40));
    lighter = ColorToHtmlHex(ChangeColorBrightness(Color, 40));
  }
  struct Side {
    THTMLBorderSide side;
    const char* name;
    bool darkForInset;
  };
  // THTMLBorderSide values are bit numbers, not masks, as HasSide expects. Left and top are the
  // dark sides of a sunken box, as if light fell from the top left.
  static constexpr Side order[4] = {
      {bsLeft, "border-left", true}, {bsBottom, "border-bottom", false},
      {bsRight, "border-right", false}, {bsTop, "border-top", true}};
  switch (BorderStyle) {
    case bsNone:
      AddString("border-style", "none");
      break;
    case bsSingle:
    case bsDotted:
    case bsDashed: {
      const char* line = BorderStyle == bsSingle ? "solid" : BorderStyle == bsDotted ? "dotted" : "dashed";
      // Four equal sides fit in the single border shorthand; a partial set needs one declaration
      // per side.
      if ((Sides & cAllBorderSides) == cAllBorderSides) {
        AddString("border", main + " " + w + " " + line);
      } else {
        for (const Side& s : order)
          if (HasSide(Sides, s.side)) AddString(s.name, main + " " + w + " " + line);
      }
      break;
    }
    case bsInSet:
    case bsOutSet:
      for (const Side& s : order)
        if (HasSide(Sides, s.side)) {
          // The comparison flips the shading for bsOutSet: left is dark when inset and light when
          // outset, while right and bottom do the opposite.
          const bool dark = (BorderStyle == bsInSet) == s.darkForInset;
          AddString(s.name, (dark ? darker : lighter) + " " + w + " solid");
        }
      break;
    case bsCtrlInset:
      AddString("border-style", "inset");
      AddString("border-width", "2");
      break;
  }
}

// The value is enclosed in double quotes, which is why the styler's own quoting of URLs and font
// names uses single ones. With no declarations the attribute is still returned, with an empty
// value.
std::string THtmlStyler::Get() const { return "style=\"" + Content + "\""; }

}  // namespace quarn
