// The page of the PDF writer: the content of the page being drawn, one line of PDF
// operators at a time, with the conversions from page units (origin top left, y downward)
// to PDF user space (points, origin bottom left), the path, fill and clip operators, and
// the number, colour and string formats of the file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

class TPdfDoc;
class TPdfFont;
class TDeviceGraphic;
struct TPdfBitmapView;

enum TPdfUnit { pdfuPoint = 0, pdfuTenth = 1 };

constexpr int PDF_PAGE_WIDTH_A4 = 596;   // points
constexpr int PDF_PAGE_HEIGHT_A4 = 842;  // points
constexpr int cPageTree = 2;             // reserved object number of the page tree
constexpr int cResource = 3;             // reserved object number of the resource dictionary

constexpr int pdfBrushStyleSolid = 0;
constexpr int pdfBrushStyleClear = 1;
constexpr int pdfPenStyleSolid = 0;
constexpr int pdfPenStyleClear = 5;

enum TPdfPageState { psHandleValid = 0, psFontValid = 1, psPenValid = 2, psBrushValid = 3 };
// A set of TPdfPageState: bit (1 << state).
using TPdfPageStates = unsigned;
constexpr TPdfPageStates PdfStates(std::initializer_list<TPdfPageState> AStates) {
  TPdfPageStates s = 0;
  for (TPdfPageState st : AStates) s |= 1u << st;
  return s;
}

enum TPdfImageCompressMode { cmNone = 0, cmZlib = 1 };

// Font style flags, summed.
constexpr int pdfFontStyleRegular = 0;
constexpr int pdfFontStyleBold = 1;
constexpr int pdfFontStyleItalic = 2;
constexpr int pdfFontStyleUnderLine = 4;
constexpr int pdfFontStyleStrikeOut = 8;

enum TPdfVertAlignment { pdfVaTopJustify = 0, pdfVaBottomJustify = 1, pdfVaCenterJustify = 2 };
// Horizontal alignments as the framework numbers them (TAlignment): left 0, right 1,
// centre 2, justify 3 (laid out as left).
constexpr int pdfTaLeftJustify = 0;
constexpr int pdfTaRightJustify = 1;
constexpr int pdfTaCenter = 2;
constexpr int pdfTaJustify = 3;

// Page coordinates are integers in page units; 64 bits so that no sum or product of
// them overflows.
struct TPdfPoint {
  int64_t X = 0;
  int64_t Y = 0;
};
struct TPdfRect {
  int64_t Left = 0;
  int64_t Top = 0;
  int64_t Right = 0;
  int64_t Bottom = 0;
};

TPdfPoint PdfPoint(int64_t X, int64_t Y);
bool IsPdfRectEmpty(const TPdfRect& Rect);
inline int64_t Min(int64_t A, int64_t B) { return A < B ? A : B; }
inline int64_t Max(int64_t A, int64_t B) { return A > B ? A : B; }

// The nearest integer, halves to the even neighbour.
int64_t PdfRound(double Value);

// At most three decimals, trailing zeros and point dropped, "." whatever the locale.
std::string FloatToPdf(double Value);
// "r g b", each component over 255; a system colour (negative) is first replaced by the
// colour it stands for (ColorToRGB of the colour helpers).
std::string ColorToPdfColor(int32_t Color);
std::string IntToOctal(int I);

// The character set in which the application's texts arrive ("utf-8" until the catalog
// sets the browser character set at start-up). Safe to read from any thread.
std::string PDFTextCharset();
void SetPDFTextCharset(std::string_view ACharset);
// Fills the catalog's hook so that the catalog hands its browser character set over.
void InstallPdfCatalogServices();

// Text of the application (in PDFTextCharset) as the Windows-1252 bytes written to the
// file; characters outside Windows-1252 become "?".
std::string PdfTextToAnsi(std::string_view Value);
// The reverse, for texts handed back to the application (lines of a word wrap).
std::string PdfAnsiToText(std::string_view Value);
// Windows-1252 bytes as the inside of a PDF literal string.
std::string EscapePdfAnsi(std::string_view Ansi);
// PdfTextToAnsi, then EscapePdfAnsi: the inside of "(" ... ")".
std::string TextToPdfText(std::string_view Value);

class TPdfPage {
 public:
  explicit TPdfPage(TPdfDoc* AOwner);

  void WriteContent(std::string S);
  // Empties the content and moves the pen to (0, 0); every open clip is forgotten.
  void Clear();

  double WidthToPdfWidth(int64_t Value) const;
  double HeightToPdfHeight(int64_t Value) const;
  std::string PointToPdfPoint(const TPdfPoint& Point, bool Inverted) const;
  std::string RectToPdfRect(const TPdfRect& Rect) const;

  bool RequireState(TPdfPageStates States, std::string& Operation);
  void FillRect(const TPdfRect& Rect);
  void Rectangle(int64_t Left, int64_t Top, int64_t Right, int64_t Bottom);
  // "q" and the clip; RemoveClip writes one "Q" for an open clip and nothing when none is
  // open, so the page's q/Q stay balanced whatever the caller does.
  void SetClip(const TPdfRect& Rect);
  void RemoveClip();
  // Writes one "Q" per open clip.
  void RemoveAllClips();
  int ClipDepth() const { return FClipDepth; }
  void MoveTo(int64_t X, int64_t Y);
  void LineTo(int64_t X, int64_t Y);
  void Polyline(const std::vector<TPdfPoint>& Points);

  // Text (the fonts unit). Texts are in PDFTextCharset; they are converted to
  // Windows-1252 once and measured, broken and written as those characters.
  void TextOut(int64_t X, int64_t Y, std::string_view Text);
  int64_t TextWidth(std::string_view Text);
  int64_t TextHeight(std::string_view Text);
  int64_t TextAscent(std::string_view Text);
  // Fills Lines with the lines of Text (in PDFTextCharset) as they are drawn.
  void WordWrapLines(std::vector<std::string>& Lines, std::string_view Text, int64_t Width, bool Wordwrap);
  // Text here is Windows-1252 (as written); Pos counts from 1 and always advances by at
  // least one character when any is left.
  std::string FindWordBreak(std::string_view Text, int64_t& Pos, int64_t Width);
  int64_t GetTextHeight(std::string_view Text, int64_t Width, bool Wordwrap);
  // aAlignment as TAlignment numbers it (pdfTaLeftJustify ...).
  void DrawMultilineText(const TPdfRect& Rect, std::string_view Text, int aAlignment,
                         TPdfVertAlignment aVertAlignment, bool Wordwrap, bool ClipRect);

  // Images (the images unit).
  // Fits the bitmap (Width x Height pixels) into Rect without distorting it. Nothing for an
  // empty rectangle, a size of 0 or less, or a bitmap the writer cannot read.
  void DrawImage(const TPdfRect& Rect, int64_t Width, int64_t Height, const TDeviceGraphic& Graphic);
  void DrawImage(const TPdfRect& Rect, int64_t Width, int64_t Height, const TPdfBitmapView& Bitmap);
  std::string RectToPdfImage(const TPdfRect& Rect) const;

  // Properties.
  int32_t PenColor = 0;
  int64_t PenWidth = 1;
  int PenStyle = pdfPenStyleSolid;
  int32_t BrushColor = 0xFFFFFF;
  int BrushStyle = pdfBrushStyleSolid;
  std::string FontName = "Arial";
  int FontSize = 10;
  int32_t FontColor = 0;
  int FontStyle = pdfFontStyleRegular;
  TPdfPoint PenPos;

  const std::vector<std::string>& Content() const { return FContent; }
  // Bytes of the content with CR LF after each line.
  int64_t ContentLength() const { return FContentLength; }
  TPdfDoc* Owner() const { return FOwner; }

 private:
  friend class TPdfDoc;
  // Text operations on text already in Windows-1252.
  void TextOutAnsi(int64_t X, int64_t Y, std::string_view Ansi);
  int64_t TextWidthAnsi(std::string_view Ansi);
  void WordWrapAnsiLines(std::vector<std::string>& Lines, std::string_view Ansi, int64_t Width, bool Wordwrap);
  void AddLine(std::vector<std::string>& Lines, std::string_view Piece, int64_t Width, bool Wordwrap);
  int64_t ScaleFontUnits(double DevicePixels) const;

  TPdfDoc* FOwner;
  std::vector<std::string> FContent;
  int64_t FContentLength = 0;
  int FClipDepth = 0;
};

}  // namespace quarn
