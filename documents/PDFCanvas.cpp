/*
 * Turns report drawing calls into operations on the current page of a PDF document and copies the
 * finished bytes into an HTTP response. A framed box passes from RectangleExt to the painter,
 * which stores its values and calls back into the canvas's virtual drawing methods; these scale
 * the coordinates and act on the page. Pen, brush and font are state on the page, so they must be
 * selected before the drawing that uses them. OpenDocument comes first, then drawing, then
 * CloseDocument, then WriteToResponseStream; without a document the drawing calls do nothing.
 * Clips are kept both on the canvas's stack and on the page, and the two must move together.
 */
#include "documents/PDFCanvas.h"

#include <limits>

#include "base/CoreHelpers.h"
#include "documents/DeviceGraphics.h"
#include "documents/WebControls.h"
#include "server/SystemServer.h"
#include "server/SystemServerImp.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// TPDFPainter

void TPDFPainter::SetupBorderValues(int32_t aLeft, int32_t aTop, int32_t aWidth, int32_t aHeight,
                                    TBorderStyle aBorderStyle, THTMLBorderSides aBorderSides, int32_t aBorderWidth,
                                    int32_t aBorderColor, int32_t aColor, const std::string& aValue,
                                    TAlignment aAlignment, TVertAlignment aVertAlignment, bool aWordwrap,
                                    bool aClipRect) {
  // Every value that Paint reads is overwritten, apart from the canvas, so one painter serves box
  // after box and nothing carries over from the last one.
  Left = aLeft;
  Top = aTop;
  Width = aWidth;
  Height = aHeight;
  BorderStyle = aBorderStyle;
  BorderSides = aBorderSides;
  BorderWidth = aBorderWidth;
  BorderColor = aBorderColor;
  Color = aColor;
  Value = aValue;
  Alignment = aAlignment;
  VertAlignment = aVertAlignment;
  Wordwrap = aWordwrap;
  ClipRect = aClipRect;
}

void TPDFPainter::GetBorderCoordinates(int32_t& X1, int32_t& Y1, int32_t& X2, int32_t& Y2) const {
  // Only the right and bottom edges move in, and only when that side has a border. A box at left
  // 10000 with width 20000 and a 300 border on the right gives X2 = 29700.
  X1 = Left;
  Y1 = Top;
  X2 = Left + Width - (HasSide(BorderSides, bsRight) ? BorderWidth : 0);
  Y2 = Top + Height - (HasSide(BorderSides, bsBottom) ? BorderWidth : 0);
}

void TPDFPainter::ConvertBorderStyleToBevelStyle(TBorderStyle ABorderStyle, int32_t ABorderWidth,
                                                 TPanelBevel& BevelOuter, TPanelBevel& BevelInner,
                                                 int32_t& Bevelwidth) {
  // The inner bevel is none for every style. Styles other than inset and outset yield no outer
  // bevel and width 1; Paint does not come here with those.
  BevelInner = bvNone;
  if (ABorderStyle == bsInSet || ABorderStyle == bsOutSet) {
    BevelOuter = ABorderStyle == bsInSet ? bvLowered : bvRaised;
    Bevelwidth = ABorderWidth;
  } else {
    BevelOuter = bvNone;
    Bevelwidth = 1;
  }
}

void TPDFPainter::Paint() {
  // The order is fill, text, border: a later fill would cover the text, and the border has to lie
  // on top of both.
  const int32_t l = Left, t = Top;
  int32_t w = Width, h = Height;
  const bool border = BorderWidth != 0 && BorderStyle != bsNone;
  if (border) {
    // From here on w and h exclude the right and bottom border, so the fill and the text both stop
    // where those borders begin.
    if (HasSide(BorderSides, bsRight)) w -= BorderWidth;
    if (HasSide(BorderSides, bsBottom)) h -= BorderWidth;
  }
  // With clNone there is no fill, and whatever is already on the page shows through the box.
  if (Color != clNone) {
    Canvas->SelectBrush(Color, bsSolid);
    Canvas->FillRect(l, t, l + w, t + h);
  }
  if (!Value.empty()) {
    if (border) {
      // The left and top insets add the border width only for sides that are drawn. With left
      // 10000 and a 600 left border the text starts at 10000 + 4 + 600 = 10604. On the right only
      // cMargin is subtracted, since w has already lost its border.
      const int32_t left = l + cMargin + (HasSide(BorderSides, bsLeft) ? BorderWidth : 0);
      const int32_t top = t + cMargin + (HasSide(BorderSides, bsTop) ? BorderWidth : 0);
      Canvas->DrawText(left, top, l + w - cMargin, t + h - cMargin, Alignment, VertAlignment, Value, Wordwrap,
                       ClipRect);
    } else {
      // Without a border the text gets the full box, with no cMargin.
      Canvas->DrawText(l, t, l + w, t + h, Alignment, VertAlignment, Value, Wordwrap, ClipRect);
    }
  }
  if (!border) return;
  // The brush is cleared after the fill so that the outline that follows is drawn without filling
  // over the text.
  Canvas->SelectBrush(Color, bsClear);
  if (BorderStyle == bsInSet || BorderStyle == bsOutSet)
    Paint3DBorder(BorderStyle);
  else
    PaintFlatBorder(BorderStyle);
}

void TPDFPainter::PaintFlatBorder(TBorderStyle aBorderStyle) {
  TPenStyle style;
  // A style that is not listed returns before a pen is selected and draws nothing.
  switch (aBorderStyle) {
    case bsSingle: style = psSolid; break;
    case bsDotted: style = psDot; break;
    case bsDashed: style = psDash; break;
    default: return;
  }
  int32_t x1, y1, x2, y2;
  GetBorderCoordinates(x1, y1, x2, y2);
  Canvas->SelectPen(BorderWidth, BorderColor, style);
  // A full frame is drawn as one rectangle, so its corners join by themselves. Any smaller set of
  // sides is drawn line by line below.
  if ((BorderSides & cAllBorderSides) == cAllBorderSides) {
    Canvas->Rectangle(x1, y1, x2, y2);
    return;
  }
  // A line is centred on its coordinates, so each one runs half a border further at its far end to
  // fill the corner. With a 600 border and y2 = 28000 the left line ends at 28300.
  const int32_t half = BorderWidth / 2;
  if (HasSide(BorderSides, bsLeft)) {
    Canvas->MoveTo(x1, y1);
    Canvas->LineTo(x1, y2 + half);
  }
  if (HasSide(BorderSides, bsTop)) {
    Canvas->MoveTo(x1, y1);
    Canvas->LineTo(x2 + half, y1);
  }
  if (HasSide(BorderSides, bsRight)) {
    Canvas->MoveTo(x2, y1);
    Canvas->LineTo(x2, y2 + half);
  }
  if (HasSide(BorderSides, bsBottom)) {
    Canvas->MoveTo(x1, y2);
    Canvas->LineTo(x2 + half, y2);
  }
}

void TPDFPainter::Paint3DBorder(TBorderStyle aBorderStyle) {
  TPanelBevel outer, inner;
  int32_t width;
  ConvertBorderStyleToBevelStyle(aBorderStyle, BorderWidth, outer, inner, width);
  int32_t x1, y1, x2, y2;
  GetBorderCoordinates(x1, y1, x2, y2);
  // The device canvas's Frame3D sets pen width and colour for itself, so what lasts from this call
  // is the solid style, which replaces a dash left by an earlier border.
  Canvas->SelectPen(BorderWidth, BorderColor, psSolid);
  const int32_t darker = ChangeColorBrightness(BorderColor, -40), lighter = ChangeColorBrightness(BorderColor, 40);
  // A lowered box has its dark shade at the top and left and its light shade at the bottom and
  // right; a raised one is the reverse. Both shades derive from BorderColor, 40 down and 40 up.
  const bool lowered = outer == bvLowered;
  Canvas->Frame3D(x1, y1, x2, y2, lowered ? darker : lighter, lowered ? lighter : darker, width);
}

// ---------------------------------------------------------------------------------------
// TPDFCanvas

TPDFCanvas::TPDFCanvas(THttpServer* aHTTPServer, TWebDocument* aTopDocument)
    : TWebCanvas(aHTTPServer, aTopDocument), Painter(std::make_unique<TPDFPainter>(this)) {}

TPDFCanvas::~TPDFCanvas() = default;

void TPDFCanvas::CheckClientConnected(bool AAlways) {
  if (!HTTPServer || !HTTPServer->Request || !HTTPServer->Request->ServerImplementation) return;
  const auto now = std::chrono::steady_clock::now();
  // The first call always asks, because FClientAskedOnce is still false. The steady clock keeps
  // the interval right when the system time is changed.
  if (!AAlways && FClientAskedOnce && now - FClientAsked < cClientCheckInterval) return;
  // A forced check also restarts the interval, so an ordinary call right after it does not ask
  // again.
  FClientAskedOnce = true;
  FClientAsked = now;
  if (HTTPServer->Request->ServerImplementation->ClientConnected()) return;
  const std::string name = TopDocument ? TopDocument->Name : std::string();
  throw EClientGone("The client has gone away: the render of '" + name + "' stopped.");
}

TRect TPDFCanvas::CurrentClipRect() {
  if (ClipRects.Count() == 0) return Rect(0, 0, PageWidth, PageHeight);
  return ClipRects.GetItems(ClipRects.Count() - 1);
}

bool TPDFCanvas::IsOutsideClipRect(const TRect& BR) {
  const TRect cr = CurrentClipRect();
  // Two rectangles meet when each one starts no later than the other ends, on both axes. With a
  // clip ending at 5000, a box starting at 5000 still meets it and one starting at 5001 does not.
  return !(cr.Right >= BR.Left && cr.Bottom >= BR.Top && BR.Right >= cr.Left && BR.Bottom >= cr.Top);
}

bool TPDFCanvas::IsOutsideClipRect(TWebControl& WebControl) { return IsOutsideClipRect(WebControl.absBoundingRect()); }

// ---------------------------------------------------------------------------------------
// TDevicePDFCanvas

TDevicePDFCanvas::TDevicePDFCanvas(THttpServer* aHTTPServer, TWebDocument* aTopDocument)
    : TPDFCanvas(aHTTPServer, aTopDocument) {}

TDevicePDFCanvas::~TDevicePDFCanvas() {
  // The document holds a raw pointer to the output stream, so it has to go before the stream does.
  FPdfDoc.reset();
  FOutput.reset();
}

int64_t TDevicePDFCanvas::ScaleCoordinateValue(int64_t L, int64_t Res) {
  // Exact in integers: the quotient, then the remainder against half the divisor.
  const int64_t num = L * Res;
  int64_t q = num / 1000, r = num % 1000;
  // Division in C++ truncates towards zero, so a negative remainder is shifted to make q the
  // floor. For L = -150 the product is -1500, q = -1 and r = -500, which become q = -2 and r =
  // 500.
  if (r < 0) {
    r += 1000;
    --q;
  }
  // On an exact half the quotient goes up only when it is odd: 250 gives q = 2 and stays 2, while
  // 350 gives q = 3 and becomes 4. Comparing with 0 also works for negative odd values, whose
  // remainder is -1.
  if (r > 500 || (r == 500 && (q % 2 != 0))) ++q;
  return q;
}

TPdfRect TDevicePDFCanvas::ScaleRect(int64_t X1, int64_t Y1, int64_t X2, int64_t Y2) const {
  // Edges are scaled one by one, not as an origin and a size, so boxes that share an edge in
  // micrometres still share it after rounding.
  return TPdfRect{ScaleCoordinateValue(X1), ScaleCoordinateValue(Y1), ScaleCoordinateValue(X2),
                  ScaleCoordinateValue(Y2)};
}

void TDevicePDFCanvas::OpenDocument(TReportPageType aPageSize, TReportPageOrientation aOrientation,
                                    int32_t aPageWidth, int32_t aPageHeight) {
  // The size is kept unscaled, because CurrentClipRect returns it in micrometres. The orientation
  // is just stored: width and height are used as given and are not swapped.
  PageSize = aPageSize;
  PageWidth = aPageWidth;
  PageHeight = aPageHeight;
  Orientation = aOrientation;
  // When a canvas is opened again, the old document must go before its stream is replaced, or it
  // would be left pointing at freed memory.
  FPdfDoc.reset();
  FOutput = std::make_unique<TPdfOutputStream>();
  FPdfDoc = std::make_unique<TPdfDoc>();
  FPdfDoc->Title.clear();
  FPdfDoc->Subject.clear();
  FPdfDoc->Author.clear();
  // The writer's unit matches the result of ScaleCoordinateValue, so scaled values pass to it as
  // they are. An A4 width of 210000 becomes 2100.
  FPdfDoc->SetProperty_PdfUnit(pdfuTenth);
  FPdfDoc->SetProperty_FileName("");
  FPdfDoc->SetOutStream(FOutput.get());
  FPdfDoc->EmbeddFonts = true;
  FPdfDoc->PageWidth = ScaleCoordinateValue(PageWidth);
  FPdfDoc->PageHeight = ScaleCoordinateValue(PageHeight);
  FPdfDoc->BeginDoc();
}

void TDevicePDFCanvas::CloseDocument() {
  // EndDoc completes the output, so this must run before WriteToResponseStream.
  if (FPdfDoc) FPdfDoc->EndDoc();
}

void TDevicePDFCanvas::InsertNewPage() {
  // While Disabled is set no page is started, so a measuring pass does not add pages to the
  // document.
  if (!Disabled && FPdfDoc) FPdfDoc->StartPage();
}

void TDevicePDFCanvas::WriteToResponseStream(THttpStream& Response) {
  if (!FOutput || FOutput->GetSize() == 0) return;
  // The response grows once to its final size (an empty write at the end position), then
  // takes the blocks in order.
  const int64_t start = Response.GetPosition();
  Response.SetPosition(start + FOutput->GetSize());
  Response.WriteBuffer("", 0);
  Response.SetPosition(start);
  FOutput->ForEachBlock([&](const char* AData, int64_t ACount) { Response.WriteBuffer(AData, ACount); });
}

void TDevicePDFCanvas::PushClipRect(const TRect& R) {
  TPDFCanvas::PushClipRect(R);
  // The stack keeps micrometres for IsOutsideClipRect, while the page gets the scaled rectangle.
  if (TPdfPage* page = CurrentPage()) page->SetClip(ScaleRect(R.Left, R.Top, R.Right, R.Bottom));
}

void TDevicePDFCanvas::PopClipRect() {
  // Popping an empty stack does nothing. Without this test the page would get a restore with no
  // matching clip.
  if (ClipRects.Count() == 0) return;
  if (TPdfPage* page = CurrentPage()) page->RemoveClip();
  TPDFCanvas::PopClipRect();
}

void TDevicePDFCanvas::ClearClipRectStack() {
  // One restore per clip pushed, so the outer clips end too.
  if (TPdfPage* page = CurrentPage())
    for (int i = 0; i < ClipRects.Count(); ++i) page->RemoveClip();
  // The stack is emptied last, because the loop above takes the number of restores from its count.
  TPDFCanvas::ClearClipRectStack();
}

int32_t TDevicePDFCanvas::GetBlockTextHeight(int32_t Width, TBorderStyle BorderStyle, THTMLBorderSides BorderSides,
                                             int32_t BorderWidth, const std::string& Value, bool Wordwrap) {
  TPdfPage* page = CurrentPage();
  if (!page) return 0;
  int64_t w = ScaleCoordinateValue(Width);
  const int64_t bw = ScaleCoordinateValue(BorderWidth);
  // Each bordered side takes the border plus 4 tenths, from the width before measuring and onto
  // the height afterwards. A width of 40000 with a 100 border on all sides is 400 - 2 * 5 = 390
  // tenths for the text.
  const int64_t allowance = bw + 4;
  // The test uses the scaled width, so a border of 50 micrometres or less rounds to 0 and counts
  // as none.
  const bool border = bw != 0 && BorderStyle != bsNone;
  if (border) {
    if (HasSide(BorderSides, bsLeft)) w -= allowance;
    if (HasSide(BorderSides, bsRight)) w -= allowance;
  }
  int64_t h = page->GetTextHeight(Value, w, Wordwrap);
  if (border) {
    if (HasSide(BorderSides, bsTop)) h += allowance;
    if (HasSide(BorderSides, bsBottom)) h += allowance;
  }
  // Converts tenths of a millimetre back to micrometres. The cap below keeps a huge height from
  // wrapping in the 32-bit result.
  const int64_t result = h * 100;
  return static_cast<int32_t>(std::min<int64_t>(result, std::numeric_limits<int32_t>::max()));
}

void TDevicePDFCanvas::SetFontStyle(TWebControl& WebControl) {
  if (!WebControl.fFont) return;
  const TFont& f = *WebControl.fFont;
  SelectFont(f.fName, f.fColor, f.GetProperty_Size(), f.Bold(), f.Italic(), f.Underline(), f.StrikeOut());
}

void TDevicePDFCanvas::DrawText(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, TAlignment aAlignment,
                                TVertAlignment aVertAlignment, const std::string& Text, bool WordWrap,
                                bool ClipRect) {
  TPdfPage* page = CurrentPage();
  if (Disabled || Text.empty() || !page) return;
  // Alignments are matched by name and an unlisted value falls back to the top. The horizontal
  // alignment below is passed as a number, so TAlignment must number its values as the writer
  // does.
  TPdfVertAlignment v = pdfVaTopJustify;
  if (aVertAlignment == vaCenterJustify)
    v = pdfVaCenterJustify;
  else if (aVertAlignment == vaBottomJustify)
    v = pdfVaBottomJustify;
  page->DrawMultilineText(ScaleRect(X1, Y1, X2, Y2), Text, static_cast<int>(aAlignment), v, WordWrap, ClipRect);
}

void TDevicePDFCanvas::FillRect(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  // Disabled is not tested here, nor in the line, frame and selection calls. Callers that must
  // draw nothing while measuring have to check it themselves, as RectangleExt does.
  if (TPdfPage* page = CurrentPage()) page->FillRect(ScaleRect(X1, Y1, X2, Y2));
}

void TDevicePDFCanvas::Frame3D(int32_t L, int32_t T, int32_t R, int32_t B, int32_t TopColor, int32_t BottomColor,
                               int32_t BWidth) {
  TPdfPage* page = CurrentPage();
  if (!page) return;
  int64_t l = ScaleCoordinateValue(L), t = ScaleCoordinateValue(T);
  // The extra tenth puts the right and bottom lines one unit beyond the scaled edge, so a
  // rectangle from 0 to 10000 is 101 tenths wide here.
  int64_t r = ScaleCoordinateValue(R) + 1, b = ScaleCoordinateValue(B) + 1;
  const int64_t width = ScaleCoordinateValue(BWidth);
  page->PenWidth = 1;
  // One ring per tenth of a millimetre of border, and none once the rectangle is empty.
  for (int64_t k = 0; k < width && l < r && t < b; ++k) {
    page->PenColor = TopColor;
    page->Polyline({PdfPoint(l, b), PdfPoint(l, t), PdfPoint(r, t)});
    page->PenColor = BottomColor;
    page->Polyline({PdfPoint(r, t), PdfPoint(r, b), PdfPoint(l, b)});
    // Each ring moves in by one tenth on all sides, the width of the pen, so the rings lie side by
    // side. A 300 border makes three.
    ++l;
    ++t;
    --r;
    --b;
  }
}

void TDevicePDFCanvas::LineTo(int32_t X1, int32_t Y1) {
  if (TPdfPage* page = CurrentPage()) page->LineTo(ScaleCoordinateValue(X1), ScaleCoordinateValue(Y1));
}

void TDevicePDFCanvas::MoveTo(int32_t X1, int32_t Y1) {
  if (TPdfPage* page = CurrentPage()) page->MoveTo(ScaleCoordinateValue(X1), ScaleCoordinateValue(Y1));
}

void TDevicePDFCanvas::Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  if (TPdfPage* page = CurrentPage()) {
    const TPdfRect r = ScaleRect(X1, Y1, X2, Y2);
    page->Rectangle(r.Left, r.Top, r.Right, r.Bottom);
  }
}

void TDevicePDFCanvas::SelectBrush(int32_t BColor, TBrushStyle BStyle) {
  if (TPdfPage* page = CurrentPage()) {
    page->BrushColor = BColor;
    page->BrushStyle = static_cast<int>(BStyle);
  }
}

void TDevicePDFCanvas::SelectFont(const std::string& FName, int32_t FColor, int32_t FSize, bool FBold, bool FItalic,
                                  bool FUnderLine, bool FStrikeThrough) {
  if (TPdfPage* page = CurrentPage()) {
    page->FontName = FName;
    page->FontColor = FColor;
    page->FontSize = FSize;
    // The four flags are combined as bits into one style value, and every call replaces the whole
    // of it.
    page->FontStyle = (FBold ? pdfFontStyleBold : 0) | (FItalic ? pdfFontStyleItalic : 0) |
                      (FUnderLine ? pdfFontStyleUnderLine : 0) | (FStrikeThrough ? pdfFontStyleStrikeOut : 0);
  }
}

void TDevicePDFCanvas::SelectPen(int32_t PWidth, int32_t PColor, TPenStyle PStyle) {
  if (TPdfPage* page = CurrentPage()) {
    page->PenWidth = ScaleCoordinateValue(PWidth);
    page->PenColor = PColor;
    page->PenStyle = static_cast<int>(PStyle);
  }
}

void TDevicePDFCanvas::StretchDraw(int32_t L, int32_t T, int32_t R, int32_t B, TDeviceGraphic* Graphic) {
  TPdfPage* page = CurrentPage();
  // A missing or empty picture is skipped quietly, as is any picture while Disabled is set.
  if (Disabled || !Graphic || Graphic->IsGraphicEmpty() || !page) return;
  page->DrawImage(ScaleRect(L, T, R, B), Graphic->Width(), Graphic->Height(), *Graphic);
}

void TDevicePDFCanvas::RectangleExt(int32_t Left, int32_t Top, int32_t Width, int32_t Height,
                                    TBorderStyle BorderStyle, THTMLBorderSides BorderSides, int32_t BorderWidth,
                                    int32_t BorderColor, int32_t Color, const std::string& Value,
                                    TAlignment Alignment, TVertAlignment VertAlignment, bool Wordwrap,
                                    bool ClipRect) {
  // The whole box is skipped here, because the fill and border calls the painter makes do not test
  // Disabled themselves.
  if (Disabled) return;
  Painter->SetupBorderValues(Left, Top, Width, Height, BorderStyle, BorderSides, BorderWidth, BorderColor, Color,
                             Value, Alignment, VertAlignment, Wordwrap, ClipRect);
  Painter->Paint();
}

}  // namespace quarn
