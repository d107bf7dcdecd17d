// The PDF canvases: TPDFCanvas is the abstract PDF surface (page geometry, clipping bounded
// by the page, the three document operations); TDevicePDFCanvas turns each drawing call
// into calls on the PDF document writer and its current page; TPDFPainter paints a framed
// text box (fill, text, flat or 3-D border) with the canvas's own operations.
//
// Coordinates reaching a PDF canvas are micrometres; the writer works in tenths of a
// millimetre (ScaleCoordinateValue), font sizes are points and pass unscaled.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Classes.h"
#include "documents/DeviceGraphics.h"
#include "documents/PdfDoc.h"
#include "documents/WebCanvas.h"

namespace quarn {

class THttpStream;

enum TReportPageType : uint8_t {
  psA2, psA3, psA4, psA5, psLetter, psLedger, psFolio, psExecutive, psLegal,
  psB2, psB3, psB4, psB5, psC2, psC3, psC4, psC5, psCustom
};
enum TReportPageOrientation : uint8_t { poPortrait, poLandscape };
enum TPanelBevel : uint8_t { bvNone, bvLowered, bvRaised, bvSpace };

// The inner margin of a bordered text box, micrometres.
constexpr int32_t cMargin = 4;

class TPDFCanvas;

// A render stopped because its client has gone away: what it would write has no one to take
// it.
QUARN_EXCEPTION_CLASS(EClientGone, Exception);

class TPDFPainter : public TObject {
 public:
  explicit TPDFPainter(TPDFCanvas* aCanvas) : Canvas(aCanvas) {}

  void SetupBorderValues(int32_t aLeft, int32_t aTop, int32_t aWidth, int32_t aHeight, TBorderStyle aBorderStyle,
                         THTMLBorderSides aBorderSides, int32_t aBorderWidth, int32_t aBorderColor, int32_t aColor,
                         const std::string& aValue, TAlignment aAlignment, TVertAlignment aVertAlignment,
                         bool aWordwrap, bool aClipRect);
  void Paint();
  void GetBorderCoordinates(int32_t& X1, int32_t& Y1, int32_t& X2, int32_t& Y2) const;
  static void ConvertBorderStyleToBevelStyle(TBorderStyle BorderStyle, int32_t BorderWidth, TPanelBevel& BevelOuter,
                                             TPanelBevel& BevelInner, int32_t& Bevelwidth);
  void PaintFlatBorder(TBorderStyle aBorderStyle);
  void Paint3DBorder(TBorderStyle aBorderStyle);

  TPDFCanvas* Canvas;  // not owned
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;
  TBorderStyle BorderStyle = bsNone;
  int32_t BorderWidth = 0;
  THTMLBorderSides BorderSides = 0;
  int32_t BorderColor = 0;
  int32_t Color = clNone;
  std::string Value;
  TAlignment Alignment = taLeftJustify;
  TVertAlignment VertAlignment = vaTopJustify;
  bool Wordwrap = false;
  bool ClipRect = false;
};

class TPDFCanvas : public TWebCanvas {
 public:
  TPDFCanvas(THttpServer* aHTTPServer, TWebDocument* aTopDocument);
  ~TPDFCanvas() override;

  std::unique_ptr<TPDFPainter> Painter;
  TReportPageType PageSize = psA4;  // kept for the caller
  int32_t PageWidth = 0;             // micrometres
  int32_t PageHeight = 0;
  TReportPageOrientation Orientation = poPortrait;  // kept for the caller
  int32_t PageCount = 0;

  virtual void OpenDocument(TReportPageType aPageSize, TReportPageOrientation aOrientation, int32_t aPageWidth,
                            int32_t aPageHeight) {}
  virtual void CloseDocument() {}
  virtual void InsertNewPage() {}

  // The top of the clip stack; the whole page when the stack is empty.
  TRect CurrentClipRect() override;
  // Whether the control's bounding rectangle lies wholly outside the current clip
  // rectangle (touching edges count as inside).
  bool IsOutsideClipRect(TWebControl& WebControl);
  bool IsOutsideClipRect(const TRect& BR);

  // What the render's pictures from its data have taken of MaxRenderImagePixels (a
  // sub-report draws on its parent's canvas and so shares it).
  TImagePixelBudget PictureBudget;
  // Raises EClientGone once the client of the canvas's request has gone away (the host's
  // ClientConnected). The host is asked at most every cClientCheckInterval, unless AAlways
  // (before a picture is decoded); a canvas without a request never raises.
  static constexpr std::chrono::milliseconds cClientCheckInterval{50};
  void CheckClientConnected(bool AAlways = false);

 private:
  std::chrono::steady_clock::time_point FClientAsked{};
  bool FClientAskedOnce = false;
};

class TDevicePDFCanvas : public TPDFCanvas {
 public:
  TDevicePDFCanvas(THttpServer* aHTTPServer, TWebDocument* aTopDocument);
  ~TDevicePDFCanvas() override;

  // nearest(L x Res / 1000), halves to the even neighbour; Res is 10 (micrometres to tenths
  // of a millimetre).
  static int64_t ScaleCoordinateValue(int64_t L, int64_t Res = 10);

  void OpenDocument(TReportPageType aPageSize, TReportPageOrientation aOrientation, int32_t aPageWidth,
                    int32_t aPageHeight) override;
  void CloseDocument() override;
  void InsertNewPage() override;

  void WriteToResponseStream(THttpStream& Response) override;
  void ClearClipRectStack() override;
  void PopClipRect() override;
  void PushClipRect(const TRect& R) override;
  int32_t GetBlockTextHeight(int32_t Width, TBorderStyle BorderStyle, THTMLBorderSides BorderSides,
                             int32_t BorderWidth, const std::string& Value, bool Wordwrap) override;
  void SetFontStyle(TWebControl& WebControl) override;
  void DrawText(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, TAlignment aAlignment, TVertAlignment aVertAlignment,
                const std::string& Text, bool WordWrap, bool ClipRect) override;
  void FillRect(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) override;
  void Frame3D(int32_t L, int32_t T, int32_t R, int32_t B, int32_t TopColor, int32_t BottomColor,
               int32_t BWidth) override;
  void LineTo(int32_t X1, int32_t Y1) override;
  void MoveTo(int32_t X1, int32_t Y1) override;
  void Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) override;
  void SelectBrush(int32_t BColor, TBrushStyle BStyle) override;
  void SelectFont(const std::string& FName, int32_t FColor, int32_t FSize, bool FBold, bool FItalic, bool FUnderLine,
                  bool FStrikeThrough) override;
  void SelectPen(int32_t PWidth, int32_t PColor, TPenStyle PStyle) override;
  void StretchDraw(int32_t L, int32_t T, int32_t R, int32_t B, TDeviceGraphic* Graphic) override;
  void RectangleExt(int32_t Left, int32_t Top, int32_t Width, int32_t Height, TBorderStyle BorderStyle,
                    THTMLBorderSides BorderSides, int32_t BorderWidth, int32_t BorderColor, int32_t Color,
                    const std::string& Value, TAlignment Alignment, TVertAlignment VertAlignment, bool Wordwrap,
                    bool ClipRect) override;

  // The document being written (nullptr until OpenDocument) and its output.
  TPdfDoc* PdfDocHandle() const { return FPdfDoc.get(); }
  TPdfOutputStream* OutputStream() const { return FOutput.get(); }

 private:
  TPdfPage* CurrentPage() const { return FPdfDoc ? &FPdfDoc->Page() : nullptr; }
  TPdfRect ScaleRect(int64_t X1, int64_t Y1, int64_t X2, int64_t Y2) const;

  std::unique_ptr<TPdfOutputStream> FOutput;  // declared first: freed after the document
  std::unique_ptr<TPdfDoc> FPdfDoc;
};

}  // namespace quarn
