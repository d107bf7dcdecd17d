/*
 * Turns drawing calls into absolutely positioned HTML div elements and collects the markup as a
 * list of lines until it is copied into a response. The base surface only keeps a stack of clip
 * rectangles and leaves its drawing calls empty, so a derived surface overrides what it supports.
 * On the HTML surface points, straight lines and slanted lines all end in Rectangle, and the
 * markup goes through WriteString onto the last, still open line. Pen, brush, font and current
 * position are shared state: select or move first, then draw. The HTML drawing methods do not
 * consult the clip stack.
 */
#include "documents/WebCanvas.h"

#include <algorithm>
#include <cstdlib>

#include "base/CoreHelpers.h"
#include "base/SystemExt.h"
#include "base/SystemUtilities.h"
#include "base/TextForms.h"
#include "documents/FontFaces.h"
#include "documents/WebControls.h"
#include "documents/WebDocumentUtils.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// TWebCanvas.

TWebCanvas::TWebCanvas(THttpServer* aHTTPServer, TWebDocument* aTopDocument)
    : HTTPServer(aHTTPServer), TopDocument(aTopDocument) {}

TWebCanvas::~TWebCanvas() = default;

void TWebCanvas::WriteToResponseStream(THttpStream&) {}
void TWebCanvas::ClearClipRectStack() { ClipRects.Clear(); }

TRect TWebCanvas::CurrentClipRect() {
  if (ClipRects.Count() == 0) return Rect(0, 0, 10000, 10000);
  return ClipRects.GetItems(ClipRects.Count() - 1);
}

void TWebCanvas::PopClipRect() {
  // A pop without a matching push leaves the empty stack as it is, so Delete never gets index -1.
  if (ClipRects.Count() > 0) ClipRects.Delete(ClipRects.Count() - 1);
}

void TWebCanvas::PushClipRect(const TRect& R) { ClipRects.Add(R); }

int32_t TWebCanvas::GetBlockTextHeight(int32_t, TBorderStyle, THTMLBorderSides, int32_t, const std::string&, bool) {
  return 0;
}
void TWebCanvas::SetFontStyle(TWebControl&) {}
void TWebCanvas::DrawText(int32_t, int32_t, int32_t, int32_t, TAlignment, TVertAlignment, const std::string&, bool,
                          bool) {}
void TWebCanvas::FillRect(int32_t, int32_t, int32_t, int32_t) {}
void TWebCanvas::Frame3D(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void TWebCanvas::HorizontalLine(int32_t, int32_t, int32_t) {}
void TWebCanvas::LineTo(int32_t, int32_t) {}
void TWebCanvas::MoveTo(int32_t, int32_t) {}
void TWebCanvas::Point(int32_t, int32_t) {}
void TWebCanvas::Rectangle(int32_t, int32_t, int32_t, int32_t) {}
void TWebCanvas::SelectBrush(int32_t, TBrushStyle) {}
void TWebCanvas::SelectFont(const std::string&, int32_t, int32_t, bool, bool, bool, bool) {}
void TWebCanvas::SelectPen(int32_t, int32_t, TPenStyle) {}
void TWebCanvas::StretchDraw(int32_t, int32_t, int32_t, int32_t, TDeviceGraphic*) {}
void TWebCanvas::RectangleExt(int32_t, int32_t, int32_t, int32_t, TBorderStyle, THTMLBorderSides, int32_t, int32_t,
                              int32_t, const std::string&, TAlignment, TVertAlignment, bool, bool) {}
void TWebCanvas::VerticalLine(int32_t, int32_t, int32_t) {}
void TWebCanvas::WriteString(std::string_view) {}
void TWebCanvas::WritelnString(std::string_view) {}

// ---------------------------------------------------------------------------------------
// THTMLCanvas.

THTMLCanvas::THTMLCanvas(THttpServer* aHTTPServer, TWebDocument* aTopDocument)
    : TWebCanvas(aHTTPServer, aTopDocument), HtmlFont(std::make_unique<TFont>()) {
  // The calls name the class because virtual dispatch in a constructor stops at this class anyway.
  // They give a black pen and a white brush, so Rectangle has defined colours before a caller
  // selects some.
  THTMLCanvas::SelectPen(1, 0, psSolid);
  THTMLCanvas::SelectBrush(0xFFFFFF, bsSolid);
}

THTMLCanvas::~THTMLCanvas() = default;

void THTMLCanvas::OpenDocument() {
  // Opening again replaces the vector and drops the lines collected so far. The one empty line
  // matters: WriteString appends to back(), which needs an element.
  HTMLLines = std::make_unique<std::vector<std::string>>();
  HTMLLines->emplace_back();
}

void THTMLCanvas::WriteString(std::string_view S) {
  if (!HTMLLines) OpenDocument();  // a write before OpenDocument opens it
  // S is appended whole. A line break inside it does not start a new entry in HTMLLines; only
  // NewLn does.
  HTMLLines->back().append(S);
}

void THTMLCanvas::NewLn() {
  if (!HTMLLines) OpenDocument();
  HTMLLines->emplace_back();
}

void THTMLCanvas::WritelnString(std::string_view S) {
  WriteString(S);
  NewLn();
}

std::string THTMLCanvas::GetText() const {
  std::string text;
  if (!HTMLLines) return text;
  size_t size = 0;
  // The extra 2 per line is room for CR LF, so the loop below fills the string without growing it.
  for (const std::string& l : *HTMLLines) size += l.size() + 2;
  text.reserve(size);
  for (const std::string& l : *HTMLLines) {
    text += l;
    text += "\r\n";
  }
  return text;
}

void THTMLCanvas::WriteToResponseStream(THttpStream& Response) {
  const std::string text = GetText();
  Response.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

// Three cases in order: the _hijax_ suffix forces the HijaxLink class, else ANoHijax prevents it,
// else relative links get it and absolute ones only when the top document's engine is "MS". The
// suffix therefore wins over ANoHijax.
void THTMLCanvas::BeginAnchor(std::string_view AHyperlink, std::string_view AHyperLinkTarget,
                              std::string_view AHyperLinkTitle, bool ANoHijax) {
  std::string link(AHyperlink);
  bool always = false;
  if (EndsText(link, "_hijax_")) {
    // The suffix is a marker of 7 characters and must not reach the href: "page_hijax_" becomes
    // "page".
    link.resize(link.size() - 7);
    always = true;
  }
  const bool ie = TopDocument && TopDocument->EngineIdentifier == "MS";
  bool hijack;
  if (always)
    hijack = true;
  else if (ANoHijax)
    hijack = false;
  else
    hijack = !IsURLAbsolute(link) || ie;
  // The two branches treat the address differently: a hijacked link goes through
  // PrependURLWithBaseURL, any other is only trimmed, so " page.html " is written as "page.html"
  // and stays relative.
  if (hijack)
    WriteString("<a href=\"" + HTMLAttributeEscape(PrependURLWithBaseURL(link)) + "\" class=\"HijaxLink\"");
  else
    WriteString("<a href=\"" + HTMLAttributeEscape(Trim(link)) + "\"");
  if (!AHyperLinkTarget.empty()) WriteString(" target=\"" + HTMLAttributeEscape(AHyperLinkTarget) + "\"");
  if (!AHyperLinkTitle.empty()) WriteString(" title=\"" + HTMLAttributeEscape(AHyperLinkTitle) + "\"");
  WritelnString(">");
}

void THTMLCanvas::EndAnchor() { WritelnString("</a>"); }

// Only the colour is kept. Width and style are dropped, and Rectangle writes a fixed solid border
// of 1px.
void THTMLCanvas::SelectPen(int32_t, int32_t PColor, TPenStyle) { HTMLPen.Color = PColor; }
void THTMLCanvas::SelectBrush(int32_t BColor, TBrushStyle) { HTMLBrush.Color = BColor; }

void THTMLCanvas::SelectFont(const std::string& FName, int32_t FColor, int32_t FSize, bool FBold, bool FItalic,
                             bool FUnderLine, bool FStrikeThrough) {
  HtmlFont->fName = FName;
  HtmlFont->fColor = FColor;
  HtmlFont->SetProperty_Size(FSize);
  // The four flags are combined into one bit set that replaces the former style, so a flag passed
  // as false clears that style.
  HtmlFont->fStyle = (FBold ? fsBold : 0) | (FItalic ? fsItalic : 0) | (FUnderLine ? fsUnderline : 0) |
                     (FStrikeThrough ? fsStrikeOut : 0);
}

void THTMLCanvas::SetFontStyle(TWebControl& WebControl) {
  const TFont& f = *WebControl.fFont;
  SelectFont(f.fName, f.fColor, f.GetProperty_Size(), f.Bold(), f.Italic(), f.Underline(), f.StrikeOut());
}

// Measures in whole pixels: Width is converted to pixels, the text is measured in the font last
// selected, and Pixel converts the result back to the caller's unit. The border arguments are
// ignored, so the result is the height of the text alone.
int32_t THTMLCanvas::GetBlockTextHeight(int32_t Width, TBorderStyle, THTMLBorderSides, int32_t,
                                        const std::string& Value, bool Wordwrap) {
  const TFont& f = *HtmlFont;
  // The font's logical height (negative: the em size in pixels); a font without a size set
  // measures at its default size.
  int height = f.fHeight;
  // Points become pixels at 96 per inch, negative to mean the em size: 8 points give -10.67,
  // rounded to -11.
  if (height == cNoFontSizeSpecified) height = static_cast<int>(RoundHalfEven(cDefaultFontHeight * -96.0 / 72.0));
  const int pixels = GetMultLineTextHeight(Value, GetCoordIntInPixel(Width), f.fName, height, f.Bold(), f.Italic(),
                                           f.Underline(), f.StrikeOut(), Wordwrap);
  return Pixel(pixels);
}

void THTMLCanvas::MoveTo(int32_t X1, int32_t Y1) {
  CurrentX = X1;
  CurrentY = Y1;
}

// Equal corners give a width and height of 1, so the dot comes out of Rectangle's thin branch in
// the pen colour.
void THTMLCanvas::Point(int32_t X1, int32_t Y1) { Rectangle(X1, Y1, X1, Y1); }

namespace {
// Both tables are indexed by enumerator value, so their order must follow TAlignment and
// TVertAlignment.
const char* const cAlignNames[4] = {"Left", "Right", "Center", "Justify"};
const char* const cVertAlignNames[3] = {"Top", "Center", "Bottom"};
}  // namespace

void THTMLCanvas::DrawText(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, TAlignment aAlignment,
                           TVertAlignment aVertAlignment, const std::string& Text, bool, bool) {
  // Corners may come in any order. The 64-bit type keeps right - left from overflowing when the
  // coordinates lie far apart.
  const int64_t left = std::min(X1, X2), right = std::max(X1, X2);
  const int64_t top = std::min(Y1, Y2), bottom = std::max(Y1, Y2);
  // A value past the last enumerator falls back to entry 0, Left here and Top below, instead of
  // reading beyond the table.
  const char* align = cAlignNames[aAlignment <= taJustify ? aAlignment : 0];
  const char* valign = cVertAlignNames[aVertAlignment <= vaBottomJustify ? aVertAlignment : 0];
  WritelnString("<div style=\"position:absolute;left:" + std::to_string(left) + "px;top:" + std::to_string(top) +
                "px;width:" + std::to_string(right - left) + "px;height:" + std::to_string(bottom - top) +
                "px;text-align:" + align + ";vertical-align:" + valign + ";font-size:9pt \">  " + HTMLEscape(Text) +
                "</div>");
}

// Both corners belong to the rectangle, hence the + 1: (0,0) to (2,2) is 3 pixels wide and high.
// The CSS border lies outside the given width, so the div is written as 1 by 1 plus a border of 1
// on each side.
void THTMLCanvas::Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  const int64_t x0 = std::min(X1, X2), x1 = std::max(X1, X2);
  const int64_t y0 = std::min(Y1, Y2), y1 = std::max(Y1, Y2);
  // Off screen: the larger corner, or the given end corner, lies at a negative coordinate.
  if (x1 < 0 || y1 < 0 || X2 < 0 || Y2 < 0) return;
  const int64_t width = x1 - x0 + 1, height = y1 - y0 + 1;
  const std::string head =
      "<div style=\"position:absolute;Top:" + std::to_string(y0) + "px;Left:" + std::to_string(x0) + "px;";
  // Below 3 pixels in either direction no interior is left between the borders, so the whole area
  // is one block in the pen colour and the brush is not used.
  if (width >= 3 && height >= 3)
    WritelnString(head + "font-size:1px; line-height:1px;width:" + std::to_string(width - 2) +
                  "px;height:" + std::to_string(height - 2) + "px;background-color:" + ColorToHtmlHex(HTMLBrush.Color) +
                  ";border:1px solid " + ColorToHtmlHex(HTMLPen.Color) + ";\">&nbsp</div>");
  else
    WritelnString(head + "font-size:1px;line-height:1px;width:" + std::to_string(width) + "px;height:" +
                  std::to_string(height) + "px;background-color:" + ColorToHtmlHex(HTMLPen.Color) +
                  ";\">&nbsp</div>");
}

// W is a signed length that counts the start pixel: X1 = 10 with W = -3 covers 8 to 10, W = 4
// covers 10 to 13, and 0 draws nothing.
void THTMLCanvas::HorizontalLine(int32_t X1, int32_t Y1, int32_t W) {
  if (W > 0)
    Rectangle(X1, Y1, static_cast<int32_t>(int64_t(X1) + W - 1), Y1);
  else if (W < 0)
    Rectangle(static_cast<int32_t>(int64_t(X1) + W + 1), Y1, X1, Y1);
}

// Same rule downwards: Y1 = 5 with W = -2 covers 4 to 5.
void THTMLCanvas::VerticalLine(int32_t X1, int32_t Y1, int32_t W) {
  if (W > 0)
    Rectangle(X1, Y1, X1, static_cast<int32_t>(int64_t(Y1) + W - 1));
  else if (W < 0)
    Rectangle(X1, static_cast<int32_t>(int64_t(Y1) + W + 1), X1, Y1);
}

// Draws a slanted line as a staircase of straight segments, one for each pixel of the shorter
// axis. CurrentX and CurrentY stay as they are, so a polyline needs a MoveTo before each LineTo.
void THTMLCanvas::LineTo(int32_t X1, int32_t Y1) {
  int64_t xs = CurrentX, ys = CurrentY, xe = X1, ye = Y1;
  const int64_t dx = std::llabs(xe - xs) + 1, dy = std::llabs(ye - ys) + 1;
  if (dx < dy) {
    // The loop walks the shorter axis upwards from xs, so the ends are swapped when they run the
    // other way.
    if (xe < xs) {
      std::swap(xs, xe);
      std::swap(ys, ye);
    }
    const int64_t n = dx;
    // e is the signed segment length per column, both end pixels included. From (0,3) to (1,0) it
    // is (0 - 3 - 1) / 2 = -2, giving y 2 to 3 in column 0 and y 0 to 1 in column 1.
    const double e = static_cast<double>(ye >= ys ? ye - ys + 1 : ye - ys - 1) / static_cast<double>(n);
    for (int64_t f = 1; f <= n; ++f) {
      // Each segment starts at the rounded point where the previous one ended, so rounding leaves
      // neither gaps nor overlaps along the longer axis.
      const int64_t g = RoundHalfEven(static_cast<double>(f - 1) * e);
      VerticalLine(static_cast<int32_t>(xs + f - 1), static_cast<int32_t>(ys + g),
                   static_cast<int32_t>(RoundHalfEven(static_cast<double>(f) * e) - g));
    }
  } else {
    if (ye < ys) {
      std::swap(xs, xe);
      std::swap(ys, ye);
    }
    const int64_t n = dy;
    // Equal extents also come here. From (0,0) to (3,1), e is 4 / 2 = 2: row 0 gets x 0 to 1, row
    // 1 gets x 2 to 3.
    const double e = static_cast<double>(xe >= xs ? xe - xs + 1 : xe - xs - 1) / static_cast<double>(n);
    for (int64_t f = 1; f <= n; ++f) {
      const int64_t g = RoundHalfEven(static_cast<double>(f - 1) * e);
      HorizontalLine(static_cast<int32_t>(xs + g), static_cast<int32_t>(ys + f - 1),
                     static_cast<int32_t>(RoundHalfEven(static_cast<double>(f) * e) - g));
    }
  }
}

}  // namespace quarn
