// The drawing surfaces of web documents. TWebCanvas is the abstract surface the document
// generators hand to the control tree (24 virtual operations, a stack of clip rectangles,
// the final copy into the response); THTMLCanvas collects the HTML text of a form or of a
// page's no-script copy line by line. The PDF canvases derive from TWebCanvas as well.
//
// THTMLCanvas writes the numbers it is given unchanged as CSS pixels. It writes texts,
// link addresses, targets and titles as given, except where a caller could not know it
// is writing into HTML: DrawText text and the anchor's href, target and title are escaped
// here (a link's characters are kept; only the quoting characters are replaced).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/TypedList.h"
#include "documents/SystemColors.h"

namespace quarn {

class THttpServer;
class THttpStream;
class TWebDocument;
class TWebControl;
class TDeviceGraphic;

// TRect is the runtime's (base/SystemExt.h).
inline bool SameRect(const TRect& a, const TRect& b) {
  return a.Left == b.Left && a.Top == b.Top && a.Right == b.Right && a.Bottom == b.Bottom;
}
inline TRect Rect(int32_t l, int32_t t, int32_t r, int32_t b) { return TRect{l, t, r, b}; }

// The typed list of rectangles (values; never serialised).
QUARN_TYPED_LIST(TRectList, TRect, "_TRectList", "TRect");

class TWebCanvas;
// The generator's row events (the canvases never call them).
using TRowEvent = std::function<void(TWebCanvas& Sender)>;

class TWebCanvas : public TObject {
 public:
  // slot 0
  TWebCanvas(THttpServer* aHTTPServer, TWebDocument* aTopDocument);
  ~TWebCanvas() override;
  TWebCanvas(const TWebCanvas&) = delete;
  TWebCanvas& operator=(const TWebCanvas&) = delete;

  THttpServer* HTTPServer;   // not owned
  TWebDocument* TopDocument;  // not owned; may be nullptr
  TRectList ClipRects;
  bool Disabled = false;
  TRowEvent OnNewRow;
  TRowEvent OnEndRow;

  // slots 1..23; the base does nothing (CurrentClipRect and the clip stack excepted).
  // The response is any growable response buffer (THttpResponse is one).
  virtual void WriteToResponseStream(THttpStream& Response);
  virtual void ClearClipRectStack();
  // The top of the stack; (0, 0, 10000, 10000) when empty.
  virtual TRect CurrentClipRect();
  virtual void PopClipRect();
  virtual void PushClipRect(const TRect& R);
  virtual int32_t GetBlockTextHeight(int32_t Width, TBorderStyle BorderStyle, THTMLBorderSides BorderSides,
                                     int32_t BorderWidth, const std::string& Value, bool Wordwrap);
  virtual void SetFontStyle(TWebControl& WebControl);
  virtual void DrawText(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, TAlignment aAlignment,
                        TVertAlignment aVertAlignment, const std::string& Text, bool WordWrap, bool ClipRect);
  virtual void FillRect(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2);
  virtual void Frame3D(int32_t L, int32_t T, int32_t R, int32_t B, int32_t TopColor, int32_t BottomColor,
                       int32_t BWidth);
  virtual void HorizontalLine(int32_t X1, int32_t Y1, int32_t W);
  virtual void LineTo(int32_t X1, int32_t Y1);
  virtual void MoveTo(int32_t X1, int32_t Y1);
  virtual void Point(int32_t X1, int32_t Y1);
  virtual void Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2);
  virtual void SelectBrush(int32_t BColor, TBrushStyle BStyle);
  virtual void SelectFont(const std::string& FName, int32_t FColor, int32_t FSize, bool FBold, bool FItalic,
                          bool FUnderLine, bool FStrikeThrough);
  virtual void SelectPen(int32_t PWidth, int32_t PColor, TPenStyle PStyle);
  virtual void StretchDraw(int32_t L, int32_t T, int32_t R, int32_t B, TDeviceGraphic* Graphic);
  virtual void RectangleExt(int32_t Left, int32_t Top, int32_t Width, int32_t Height, TBorderStyle BorderStyle,
                            THTMLBorderSides BorderSides, int32_t BorderWidth, int32_t BorderColor, int32_t Color,
                            const std::string& Value, TAlignment Alignment, TVertAlignment VertAlignment,
                            bool Wordwrap, bool ClipRect);
  virtual void VerticalLine(int32_t X1, int32_t Y1, int32_t W);
  virtual void WriteString(std::string_view S);
  virtual void WritelnString(std::string_view S);
};

struct THTMLPen {
  int32_t Color = 0;
};
struct THTMLBrush {
  int32_t Color = 0;
};

class THTMLCanvas : public TWebCanvas {
 public:
  THTMLCanvas(THttpServer* aHTTPServer, TWebDocument* aTopDocument);
  ~THTMLCanvas() override;

  std::unique_ptr<std::vector<std::string>> HTMLLines;  // nullptr until OpenDocument
  int32_t CurrentX = 0;
  int32_t CurrentY = 0;
  THTMLPen HTMLPen;
  THTMLBrush HTMLBrush;
  std::unique_ptr<TFont> HtmlFont;

  // Must come before the first write: one empty line.
  void OpenDocument();
  void NewLn();
  void BeginAnchor(std::string_view AHyperlink, std::string_view AHyperLinkTarget,
                   std::string_view AHyperLinkTitle, bool ANoHijax);
  void EndAnchor();
  // The collected text, every line followed by CR LF.
  std::string GetText() const;

  void WriteToResponseStream(THttpStream& Response) override;
  int32_t GetBlockTextHeight(int32_t Width, TBorderStyle BorderStyle, THTMLBorderSides BorderSides,
                             int32_t BorderWidth, const std::string& Value, bool Wordwrap) override;
  void SetFontStyle(TWebControl& WebControl) override;
  void DrawText(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, TAlignment aAlignment, TVertAlignment aVertAlignment,
                const std::string& Text, bool WordWrap, bool ClipRect) override;
  void HorizontalLine(int32_t X1, int32_t Y1, int32_t W) override;
  void LineTo(int32_t X1, int32_t Y1) override;
  void MoveTo(int32_t X1, int32_t Y1) override;
  void Point(int32_t X1, int32_t Y1) override;
  void Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) override;
  void SelectBrush(int32_t BColor, TBrushStyle BStyle) override;
  void SelectFont(const std::string& FName, int32_t FColor, int32_t FSize, bool FBold, bool FItalic, bool FUnderLine,
                  bool FStrikeThrough) override;
  void SelectPen(int32_t PWidth, int32_t PColor, TPenStyle PStyle) override;
  void VerticalLine(int32_t X1, int32_t Y1, int32_t W) override;
  void WriteString(std::string_view S) override;
  void WritelnString(std::string_view S) override;
};

}  // namespace quarn
