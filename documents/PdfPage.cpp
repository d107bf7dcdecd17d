/*
 * Turns drawing calls into the operator lines of one PDF page and formats the numbers, colours and
 * strings in them. A drawing call first asks RequireState, which writes the current colour, dash
 * and width and names the paint operator; the call then writes its path followed by that operator.
 * Every line passes through WriteContent, which keeps the byte count in step with the list.
 * Lengths are scaled by the owning document, and y is measured from the bottom of the page. Text
 * goes from a process-wide character set to Windows-1252 and is then escaped.
 */
#include "documents/PdfPage.h"

#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "base/SystemExt.h"
#include "base/TextForms.h"
#include "documents/FontFaces.h"
#include "documents/PdfDoc.h"
#include "documents/SystemColors.h"
#include "server/SystemCatalog.h"

namespace quarn {

namespace {

// Guards gPDFTextCharset. Readers share it and get a copy of the string, so none holds a reference
// after the lock is released.
std::shared_mutex gCharsetLock;
std::string gPDFTextCharset = "utf-8";

bool IsWin1252(std::string_view ACharset) {
  return SameText(ACharset, "windows-1252") || SameText(ACharset, "WIN1252");
}

}  // namespace

TPdfPoint PdfPoint(int64_t X, int64_t Y) { return TPdfPoint{X, Y}; }

bool IsPdfRectEmpty(const TPdfRect& Rect) { return Rect.Left == Rect.Right || Rect.Bottom == Rect.Top; }

// Follows the current rounding mode, by default halves to even: 2.5 gives 2 and 3.5 gives 4. The
// value must fit in 64 bits.
int64_t PdfRound(double Value) { return static_cast<int64_t>(std::nearbyint(Value)); }

std::string FloatToPdf(double Value) {
  if (!std::isfinite(Value)) return "0";
  // The largest finite double has 309 digits before the point; with sign, point and three decimals
  // that still fits.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof(buf), Value, std::chars_format::fixed, 3);
  if (res.ec != std::errc()) return "0";
  std::string s(buf, res.ptr);
  // The point stops the stripping of zeros, so 12.500 becomes 12.5 and 100.000 becomes 100, not 1.
  if (auto dot = s.find('.'); dot != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // A tiny negative such as -0.0004 prints as -0.000 and is trimmed to -0.
  if (s == "-0") s = "0";
  return s;
}

std::string ColorToPdfColor(int32_t Color) {
  // Red is the low byte and blue the third: 0xFF8000 gives "0 0.502 1".
  const uint32_t c = static_cast<uint32_t>(ColorToRGB(Color));
  return FloatToPdf((c & 0xFF) / 255.0) + " " + FloatToPdf(((c >> 8) & 0xFF) / 255.0) + " " +
         FloatToPdf(((c >> 16) & 0xFF) / 255.0);
}

// Three digits are written even for small values, so a digit that follows in the string cannot be
// read as part of the escape. 233 gives 351. Values run from 0 to 511.
std::string IntToOctal(int I) {
  std::string s(3, '0');
  s[0] = static_cast<char>('0' + (I / 64) % 8);
  s[1] = static_cast<char>('0' + (I / 8) % 8);
  s[2] = static_cast<char>('0' + I % 8);
  return s;
}

std::string PDFTextCharset() {
  std::shared_lock lock(gCharsetLock);
  return gPDFTextCharset;
}

void SetPDFTextCharset(std::string_view ACharset) {
  std::unique_lock lock(gCharsetLock);
  gPDFTextCharset = std::string(ACharset);
}

void InstallPdfCatalogServices() {
  CatalogServices.SetPDFTextCharSet = [](std::string_view ACharset) { SetPDFTextCharset(ACharset); };
}

namespace {

// The Windows-1252 code of a character; 0 for characters outside the set.
char Cp1252Of(char32_t cp) {
  // These code points equal their Windows-1252 codes. Only 0x80 to 0x9F differ and need the table,
  // where the euro sign U+20AC is found at 0x80.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  static const auto table = [] {
    std::array<std::pair<char32_t, uint8_t>, 32> t{};
    for (int code = 0x80; code < 0xA0; ++code) t[static_cast<size_t>(code - 0x80)] = {Cp1252ToUnicode(static_cast<uint8_t>(code)), static_cast<uint8_t>(code)};
    return t;
  }();
  for (const auto& [u, code] : table)
    if (u == cp && u != 0) return static_cast<char>(code);
  return 0;
}

// UTF-8 straight to Windows-1252, the common case done without the general converter;
// false for malformed UTF-8 and for characters outside Windows-1252, which the general
// converter then handles (its nearest equivalent, or "?").
bool Utf8ToCp1252(std::string_view In, std::string& Out) {
  Out.clear();
  Out.reserve(In.size());
  for (size_t i = 0; i < In.size();) {
    const unsigned char b = static_cast<unsigned char>(In[i]);
    // Byte 0 is copied here too; Cp1252Of could not tell it from a character outside the set.
    if (b < 0x80) {
      Out += static_cast<char>(b);
      ++i;
      continue;
    }
    const TUtf8Char ch = DecodeUtf8(In, i);
    // Out may be partly filled on failure, so the caller must drop it and start again from the
    // input.
    if (!ch.Valid) return false;
    const char32_t cp = ch.CodePoint;
    const char code = Cp1252Of(cp);
    if (code == 0) return false;
    Out += code;
    i += ch.Length;
  }
  return true;
}

}  // namespace

std::string PdfTextToAnsi(std::string_view Value) {
  const std::string charset = PDFTextCharset();
  if (IsWin1252(charset)) return std::string(Value);
  if (GetCharsetCodepage(charset) == CP_UTF8) {
    std::string out;
    if (Utf8ToCp1252(Value, out)) return out;
  }
  // Plain ASCII is the same in every character set the catalog can name.
  bool ascii = true;
  for (char c : Value)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return std::string(Value);
  return WideStringToAnsiString(AnsiStringToWideString(Value, charset, false), "WIN1252");
}

// There is no direct UTF-8 route in this direction: one byte from 0x80 up sends the whole text
// through both general conversions.
std::string PdfAnsiToText(std::string_view Value) {
  const std::string charset = PDFTextCharset();
  if (IsWin1252(charset)) return std::string(Value);
  bool ascii = true;
  for (char c : Value)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return std::string(Value);
  return WideStringToAnsiString(AnsiStringToWideString(Value, "WIN1252", false), charset);
}

std::string EscapePdfAnsi(std::string_view Ansi) {
  std::string out;
  out.reserve(Ansi.size() + 8);
  for (char ch : Ansi) {
    const unsigned char b = static_cast<unsigned char>(ch);
    switch (b) {
      // A backslash before the raw line break would be a line continuation, which drops
      // the character: the escapes \n and \r keep it.
      case 10: out += "\\n"; break;
      case 13: out += "\\r"; break;
      case '(':
      case ')':
      case '\\':
        out += '\\';
        out += ch;
        break;
      default:
        // Bytes above the letter z are written as octal, braces and tilde included, so 0xE9
        // becomes \351. Control bytes other than the two line breaks go out as they are.
        if (b <= 0x7A) {
          out += ch;
        } else {
          out += '\\';
          out += IntToOctal(b);
        }
    }
  }
  return out;
}

std::string TextToPdfText(std::string_view Value) { return EscapePdfAnsi(PdfTextToAnsi(Value)); }

// ---------------------------------------------------------------------------------------

TPdfPage::TPdfPage(TPdfDoc* AOwner) : FOwner(AOwner) {}

void TPdfPage::WriteContent(std::string S) {
  // Counted before the move, which leaves S without its text; the 2 is the line end.
  FContentLength += static_cast<int64_t>(S.size()) + 2;
  FContent.push_back(std::move(S));
}

// Pen, brush and font settings are left as they are.
void TPdfPage::Clear() {
  FContent.clear();
  FContentLength = 0;
  FClipDepth = 0;
  PenPos = TPdfPoint{0, 0};
}

double TPdfPage::WidthToPdfWidth(int64_t Value) const { return static_cast<double>(Value) * FOwner->Scale(); }

double TPdfPage::HeightToPdfHeight(int64_t Value) const {
  // With a page height of 8420 and a scale of 0.1, y 420 becomes 800 points.
  return static_cast<double>(FOwner->PageHeight - Value) * FOwner->Scale();
}

std::string TPdfPage::PointToPdfPoint(const TPdfPoint& Point, bool Inverted) const {
  return FloatToPdf(WidthToPdfWidth(Point.X)) + " " +
         FloatToPdf(Inverted ? HeightToPdfHeight(Point.Y) : WidthToPdfWidth(Point.Y));
}

std::string TPdfPage::RectToPdfRect(const TPdfRect& Rect) const {
  // PDF rectangles grow upward from the lower left corner, hence Bottom for y. Width and height
  // are only scaled, not flipped.
  return FloatToPdf(WidthToPdfWidth(Rect.Left)) + " " + FloatToPdf(HeightToPdfHeight(Rect.Bottom)) + " " +
         FloatToPdf(WidthToPdfWidth(Rect.Right - Rect.Left)) + " " + FloatToPdf(WidthToPdfWidth(Rect.Bottom - Rect.Top));
}

// False means that nothing would be visible, and the caller then writes no path. Brush alone gives
// f, pen alone S, both together B. The state is written again on each call, so a colour restored
// by Q does no harm.
bool TPdfPage::RequireState(TPdfPageStates States, std::string& Operation) {
  bool result = false;
  Operation.clear();
  if ((States & (1u << psBrushValid)) && BrushStyle != pdfBrushStyleClear) {
    WriteContent(ColorToPdfColor(BrushColor) + " rg");
    result = true;
    Operation = "f";
  }
  if ((States & (1u << psPenValid)) && PenStyle != pdfPenStyleClear && PenWidth > 0) {
    WriteContent(ColorToPdfColor(PenColor) + " RG");
    // The empty dash array is needed to undo a dash left by an earlier line.
    WriteContent(PenStyle == pdfPenStyleSolid ? "[]0 d" : "[3 3]0 d");
    WriteContent(FloatToPdf(WidthToPdfWidth(PenWidth)) + " w");
    result = true;
    Operation = Operation == "f" ? "B" : "S";
  }
  return result;
}

void TPdfPage::FillRect(const TPdfRect& Rect) {
  std::string op;
  if (RequireState(PdfStates({psBrushValid}), op)) WriteContent(RectToPdfRect(Rect) + " re " + op);
}

void TPdfPage::Rectangle(int64_t Left, int64_t Top, int64_t Right, int64_t Bottom) {
  // A rectangle without width or height has no area to fill and is drawn as a line, which also
  // moves the pen.
  if (Right != Left && Bottom != Top) {
    std::string op;
    if (RequireState(PdfStates({psPenValid, psBrushValid}), op))
      WriteContent(RectToPdfRect(TPdfRect{Left, Top, Right, Bottom}) + " re " + op);
  } else if (PenStyle != pdfPenStyleClear) {
    MoveTo(Left, Top);
    LineTo(Right, Bottom);
  }
}

void TPdfPage::SetClip(const TPdfRect& Rect) {
  WriteContent("q");
  WriteContent(RectToPdfRect(Rect) + " re W n");
  ++FClipDepth;
}

void TPdfPage::RemoveClip() {
  if (FClipDepth <= 0) return;
  WriteContent("Q");
  --FClipDepth;
}

void TPdfPage::RemoveAllClips() {
  while (FClipDepth > 0) RemoveClip();
}

void TPdfPage::MoveTo(int64_t X, int64_t Y) { PenPos = TPdfPoint{X, Y}; }

void TPdfPage::LineTo(int64_t X, int64_t Y) {
  std::string op;
  if (RequireState(PdfStates({psPenValid}), op)) {
    WriteContent(PointToPdfPoint(PenPos, true) + " m");
    WriteContent(PointToPdfPoint(TPdfPoint{X, Y}, true) + " l " + op);
  }
  // The pen moves even when the line is invisible, so a chain of lines continues from the right
  // point.
  PenPos = TPdfPoint{X, Y};
}

void TPdfPage::Polyline(const std::vector<TPdfPoint>& Points) {
  if (Points.empty()) return;
  std::string op;
  if (RequireState(PdfStates({psPenValid}), op)) {
    PenPos = Points[0];
    WriteContent(PointToPdfPoint(Points[0], true) + " m");
    for (size_t i = 1; i < Points.size(); ++i) WriteContent(PointToPdfPoint(Points[i], true) + " l");
    // One stroke for the whole path, so that its segments join at the corners.
    WriteContent(" " + op);
  }
  PenPos = Points.back();
}

}  // namespace quarn
