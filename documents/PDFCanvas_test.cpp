// The PDF canvas: micrometres to tenths of a millimetre, the document operations, the
// Disabled rules, clips, framed boxes and text heights, checked with qpdf, pdfinfo and
// pdftoppm.
#include "documents/PDFCanvas.h"

#include <gtest/gtest.h>

#include "base/CoreHelpers.h"
#include "documents/DeviceGraphics.h"
#include "tests/support/PdfTestTools.h"
#include "documents/WebControls.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using pdftest::Quote;
using pdftest::RunTool;

constexpr int32_t kA4W = 210000, kA4H = 297000;  // micrometres

std::string Dir() { return test_support::ProgramTempDir("quarn-pdfcanvas-"); }

// The checks do not abort the test, so the path comes back even when qpdf complains and the
// caller's own checks still run. Warnings are searched for in the output as well as judging the
// exit code.
std::string SavePdf(const std::string& ABytes, const std::string& AName) {
  const std::string path = Dir() + "/" + AName;
  test_support::WriteFile(path, ABytes);
  const auto check = RunTool("qpdf --check " + Quote(path));
  EXPECT_EQ(check.ExitCode, 0) << check.Output;
  EXPECT_EQ(check.Output.find("WARNING"), std::string::npos) << check.Output;
  return path;
}

// The document is closed first, since its output is complete only then. The bytes are copied into
// a string because the response they are viewed in ends with this function.
std::string Finish(TDevicePDFCanvas& ACanvas) {
  ACanvas.CloseDocument();
  THttpStream response;
  ACanvas.WriteToResponseStream(response);
  return std::string(response.View());
}

// Records the primitive calls the painter makes, then draws them.
struct TRecordingCanvas : TDevicePDFCanvas {
  // No server and no top document are needed to draw; a canvas without a server never asks whether
  // its client is connected.
  TRecordingCanvas() : TDevicePDFCanvas(nullptr, nullptr) {}
  std::vector<std::string> Calls;
  // The painter reaches this through the virtual call, so the coordinates are recorded in
  // micrometres, before scaling. The call then goes on to the real canvas, so the same test can
  // also examine the PDF.
  void FillRect(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) override {
    Calls.push_back("FillRect " + std::to_string(X1) + " " + std::to_string(Y1) + " " + std::to_string(X2) + " " +
                    std::to_string(Y2));
    TDevicePDFCanvas::FillRect(X1, Y1, X2, Y2);
  }
  // Only the rectangle is recorded. Text, alignment and flags are passed on but do not appear in
  // the list.
  void DrawText(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, TAlignment A, TVertAlignment V, const std::string& T,
                bool W, bool C) override {
    Calls.push_back("DrawText " + std::to_string(X1) + " " + std::to_string(Y1) + " " + std::to_string(X2) + " " +
                    std::to_string(Y2));
    TDevicePDFCanvas::DrawText(X1, Y1, X2, Y2, A, V, T, W, C);
  }
  void MoveTo(int32_t X, int32_t Y) override {
    Calls.push_back("MoveTo " + std::to_string(X) + " " + std::to_string(Y));
    TDevicePDFCanvas::MoveTo(X, Y);
  }
  void LineTo(int32_t X, int32_t Y) override {
    Calls.push_back("LineTo " + std::to_string(X) + " " + std::to_string(Y));
    TDevicePDFCanvas::LineTo(X, Y);
  }
  void Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) override {
    Calls.push_back("Rectangle " + std::to_string(X1) + " " + std::to_string(Y1) + " " + std::to_string(X2) + " " +
                    std::to_string(Y2));
    TDevicePDFCanvas::Rectangle(X1, Y1, X2, Y2);
  }
  // Colours and width are recorded too, because they are what tells a lowered frame from a raised
  // one.
  void Frame3D(int32_t L, int32_t T, int32_t R, int32_t B, int32_t TC, int32_t BC, int32_t W) override {
    Calls.push_back("Frame3D " + std::to_string(L) + " " + std::to_string(T) + " " + std::to_string(R) + " " +
                    std::to_string(B) + " " + std::to_string(TC) + " " + std::to_string(BC) + " " + std::to_string(W));
    TDevicePDFCanvas::Frame3D(L, T, R, B, TC, BC, W);
  }
};

class PDFCanvasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests run these external programs on their files, so the programs are required before
    // anything else is set up.
    QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("qpdf") && pdftest::HaveTool("pdfinfo") && pdftest::HaveTool("pdftoppm"))
        << "qpdf and poppler-utils are not installed";
    // The string literals drawn in these tests are UTF-8.
    SetPDFTextCharset("utf-8");
  }
};

TEST_F(PDFCanvasTest, ScalesMicrometresToTenths) {
  struct Case {
    int64_t In, Out;
  } cases[] = {{150, 2}, {250, 2}, {350, 4}, {49, 0}, {50, 0}, {51, 1}, {0, 0}, {-150, -2}, {-250, -2},
               {-51, -1}, {210000, 2100}, {2147483647, 21474836}};
  // The cases lie on and beside the halves: 150 is 1.5 and goes to 2, 250 is 2.5 and also goes to
  // 2, while 50 is 0.5 and goes to 0. The largest 32-bit input shows that the product with 10 is
  // formed in 64 bits.
  for (const Case& c : cases) EXPECT_EQ(TDevicePDFCanvas::ScaleCoordinateValue(c.In), c.Out) << c.In;
}

TEST_F(PDFCanvasTest, ClipRectangles) {
  TDevicePDFCanvas canvas(nullptr, nullptr);
  canvas.OpenDocument(psA4, poPortrait, kA4W, kA4H);
  // With an empty stack the clip is the whole page in micrometres, not in the writer's tenths.
  EXPECT_TRUE(SameRect(canvas.CurrentClipRect(), Rect(0, 0, kA4W, kA4H)));
  const TRect clip = Rect(1000, 1000, 5000, 5000);
  canvas.PushClipRect(clip);
  EXPECT_TRUE(SameRect(canvas.CurrentClipRect(), clip));
  struct Case {
    TRect BR;
    bool Outside;
  } cases[] = {{Rect(5000, 2000, 6000, 3000), false},  // touches the right edge
               {Rect(0, 0, 1000, 1000), false},        // touches the top-left corner
               {Rect(5001, 2000, 6000, 3000), true},
               {Rect(2000, 0, 3000, 999), true},
               {Rect(2000, 2000, 3000, 3000), false}};
  for (const Case& c : cases) EXPECT_EQ(canvas.IsOutsideClipRect(c.BR), c.Outside) << c.BR.Left << "," << c.BR.Top;
  // This control covers 6000 to 6100 on both axes, past the clip's edge at 5000. The next one
  // covers 4000 to 4100 and lies inside it.
  TWebControl control;
  control.fLeft = 6000;
  control.fTop = 6000;
  control.fWidth = 100;
  control.fHeight = 100;
  EXPECT_TRUE(canvas.IsOutsideClipRect(control));
  TWebControl inside;
  inside.fLeft = 4000;
  inside.fTop = 4000;
  inside.fWidth = 100;
  inside.fHeight = 100;
  EXPECT_FALSE(canvas.IsOutsideClipRect(inside));
  canvas.PopClipRect();
  canvas.PopClipRect();  // empty: nothing
  EXPECT_TRUE(SameRect(canvas.CurrentClipRect(), Rect(0, 0, kA4W, kA4H)));
  SavePdf(Finish(canvas), "clip.pdf");
}

TEST_F(PDFCanvasTest, DocumentOperations) {
  TDevicePDFCanvas canvas(nullptr, nullptr);
  EXPECT_EQ(canvas.PdfDocHandle(), nullptr);
  // Landscape is passed with portrait measurements on purpose: the orientation is merely stored,
  // so the page stays 2100 tenths wide and the MediaBox checked below is upright.
  canvas.OpenDocument(psA4, poLandscape, kA4W, kA4H);
  EXPECT_EQ(canvas.PageSize, psA4);
  EXPECT_EQ(canvas.Orientation, poLandscape);
  ASSERT_NE(canvas.PdfDocHandle(), nullptr);
  EXPECT_TRUE(canvas.PdfDocHandle()->EmbeddFonts);
  EXPECT_EQ(canvas.PdfDocHandle()->PageWidth, 2100);
  canvas.InsertNewPage();
  canvas.Disabled = true;
  canvas.InsertNewPage();  // a measuring pass starts no page
  canvas.Disabled = false;
  canvas.InsertNewPage();
  const std::string file = Finish(canvas);
  // Copying the output block by block into the response must give exactly the bytes the stream
  // holds.
  EXPECT_EQ(file, canvas.OutputStream()->DataString());
  // The box is in points: 210 mm / 25.4 * 72 = 595.276 and 297 mm / 25.4 * 72 = 841.89.
  EXPECT_NE(file.find("/MediaBox [ 0 0 595.276 841.89 ]"), std::string::npos);
  const std::string path = SavePdf(file, "pages.pdf");
  const auto info = RunTool("pdfinfo " + Quote(path));
  // One page exists from OpenDocument and the two enabled InsertNewPage calls add one each. A
  // count of 4 would mean that the disabled call had started a page.
  EXPECT_NE(info.Output.find("Pages:           3"), std::string::npos) << info.Output;
  EXPECT_NE(info.Output.find("PDF version:     1.3"), std::string::npos) << info.Output;
  EXPECT_NE(info.Output.find("Producer:        Polvex version 1.0"), std::string::npos) << info.Output;
}

TEST_F(PDFCanvasTest, DisabledAndEmptyTextDrawNothing) {
  TDevicePDFCanvas canvas(nullptr, nullptr);
  canvas.OpenDocument(psA4, poPortrait, kA4W, kA4H);
  TPdfPage& page = canvas.PdfDocHandle()->Page();
  // Empty text must leave no trace in the page content, even while the canvas is enabled.
  canvas.DrawText(1000, 1000, 50000, 20000, taLeftJustify, vaTopJustify, "", false, false);
  EXPECT_TRUE(page.Content().empty());
  canvas.Disabled = true;
  canvas.DrawText(1000, 1000, 50000, 20000, taLeftJustify, vaTopJustify, "text", false, false);
  // This box has a fill, a border and text, so it shows that RectangleExt stops as a whole and
  // does not merely leave out the text.
  canvas.RectangleExt(1000, 1000, 5000, 5000, bsSingle, cAllBorderSides, 100, 0, 0xFF, "x", taLeftJustify,
                      vaTopJustify, false, false);
  TDeviceGraphic graphic;
  // One graphic is empty and the other is null; neither may add to the page.
  canvas.StretchDraw(0, 0, 1000, 1000, &graphic);
  canvas.StretchDraw(0, 0, 1000, 1000, nullptr);
  EXPECT_TRUE(page.Content().empty());
  // Lines, rectangles and state changes still act while disabled.
  canvas.SelectPen(100, 0, psSolid);
  canvas.Rectangle(1000, 1000, 2000, 2000);
  EXPECT_FALSE(page.Content().empty());
  canvas.Disabled = false;
  SavePdf(Finish(canvas), "disabled.pdf");
}

TEST_F(PDFCanvasTest, VerticalAlignmentsMapByName) {
  struct Case {
    TVertAlignment Canvas;
    TPdfVertAlignment Writer;
  } cases[] = {{vaTopJustify, pdfVaTopJustify}, {vaCenterJustify, pdfVaCenterJustify},
               {vaBottomJustify, pdfVaBottomJustify}};
  for (const Case& c : cases) {
    TDevicePDFCanvas canvas(nullptr, nullptr);
    canvas.OpenDocument(psA4, poPortrait, kA4W, kA4H);
    canvas.SelectFont("DejaVu Sans", 0, 10, false, false, false, false);
    TPdfPage& page = canvas.PdfDocHandle()->Page();
    canvas.DrawText(10000, 10000, 100000, 50000, taCenter, c.Canvas, "middle", false, false);
    // This has to be a copy, because the page's content is cleared and written again below before
    // the two are compared.
    const std::vector<std::string> viaCanvas = page.Content();
    page.Clear();
    // The same text is drawn directly through the writer, with the rectangle already in tenths, so
    // 10000 becomes 100. Equal content shows that the canvas passed on both the scaled rectangle
    // and the right alignment.
    page.DrawMultilineText(TPdfRect{100, 100, 1000, 500}, "middle", pdfTaCenter, c.Writer, false, false);
    EXPECT_EQ(viaCanvas, page.Content()) << int(c.Canvas);
    SavePdf(Finish(canvas), "valign.pdf");
  }
}

TEST_F(PDFCanvasTest, FramedBoxWithLeftAndTopBorder) {
  TRecordingCanvas canvas;
  canvas.OpenDocument(psA4, poPortrait, kA4W, kA4H);
  // Without right and bottom borders the box keeps its full size, so the fill ends at 10000 +
  // 30000 = 40000 and 20000 + 8000 = 28000.
  canvas.RectangleExt(10000, 20000, 30000, 8000, bsSingle, (1 << bsLeft) | (1 << bsTop), 600, 0x000000, 0x00FFFF,
                      "boxed", taLeftJustify, vaTopJustify, false, false);
  const std::vector<std::string> expected = {
      "FillRect 10000 20000 40000 28000",             // the whole box
      "DrawText 10604 20604 39996 27996",             // inset by border + 4 left/top, 4 right/bottom
      "MoveTo 10000 20000", "LineTo 10000 28300",     // left, extended by half the border
      "MoveTo 10000 20000", "LineTo 40300 20000"};    // top
  // The comparison covers order as well as numbers: fill before text, text before border, left
  // line before top line.
  EXPECT_EQ(canvas.Calls, expected);
  SavePdf(Finish(canvas), "framed.pdf");
}

TEST_F(PDFCanvasTest, BevelledBorders) {
  const int32_t grey = 0x808080;
  for (TBorderStyle style : {bsInSet, bsOutSet}) {
    TRecordingCanvas canvas;
    canvas.OpenDocument(psA4, poPortrait, kA4W, kA4H);
    // With no fill colour and no text, Frame3D is the single call the painter makes.
    canvas.RectangleExt(10000, 10000, 20000, 10000, style, cAllBorderSides, 300, grey, clNone, "", taLeftJustify,
                        vaTopJustify, false, false);
    const int32_t darker = ChangeColorBrightness(grey, -40), lighter = ChangeColorBrightness(grey, 40);
    ASSERT_EQ(canvas.Calls.size(), 1u);
    const int32_t top = style == bsInSet ? darker : lighter, bottom = style == bsInSet ? lighter : darker;
    // The right and bottom edges give up the border: 10000 + 20000 - 300 = 29700 and 10000 + 10000
    // - 300 = 19700.
    EXPECT_EQ(canvas.Calls[0], "Frame3D 10000 10000 29700 19700 " + std::to_string(top) + " " + std::to_string(bottom) +
                                   " 300");
    // Three rings of two polylines each, one tenth of a millimetre wide.
    const auto& content = canvas.PdfDocHandle()->Page().Content();
    // In PDF content RG sets the stroke colour, S strokes the path and w sets the line width. Each
    // polyline brings one RG and one S, so three rings of two make six of each.
    int rg = 0, strokes = 0;
    for (const std::string& l : content) {
      if (l.ends_with(" RG")) ++rg;
      if (l == " S") ++strokes;
      if (l.ends_with(" w")) {
        // One tenth of a millimetre is 0.1 / 25.4 * 72 = 0.283 points.
        EXPECT_EQ(l, "0.283 w");
      }
    }
    EXPECT_EQ(rg, 6);
    EXPECT_EQ(strokes, 6);
    // The top and left half of a ring is drawn first, so the first colour on the page must be the
    // top one.
    EXPECT_EQ(content[0], ColorToPdfColor(top) + " RG");
    SavePdf(Finish(canvas), "bevel.pdf");
  }
  // A border far wider than the box stops once the rectangle is empty.
  TDevicePDFCanvas canvas(nullptr, nullptr);
  canvas.OpenDocument(psA4, poPortrait, kA4W, kA4H);
  // This width would ask for 20 million rings, so the loop has to end on the empty rectangle and
  // not on the count.
  canvas.Frame3D(0, 0, 10000, 10000, 0, 0, 2000000000);
  // 51 rings (the rectangle is 101 tenths wide), seven lines a polyline.
  EXPECT_EQ(canvas.PdfDocHandle()->Page().Content().size(), 51u * 14);
  SavePdf(Finish(canvas), "wide.pdf");
}

TEST_F(PDFCanvasTest, BlockTextHeight) {
  TDevicePDFCanvas canvas(nullptr, nullptr);
  canvas.OpenDocument(psA4, poPortrait, kA4W, kA4H);
  canvas.SelectFont("DejaVu Sans", 0, 10, false, false, false, false);
  TPdfPage& page = canvas.PdfDocHandle()->Page();
  const std::string text = "several words that wrap over more than one line in a narrow box";
  // The width of 40000 is 400 tenths. The 100 border is 1 tenth plus an allowance of 4, which
  // makes 5 a side and 10 for both.
  const int64_t bare = page.GetTextHeight(text, 400 - 10, true);
  EXPECT_EQ(canvas.GetBlockTextHeight(40000, bsSingle, cAllBorderSides, 100, text, true), (bare + 10) * 100);
  // With bsNone the sides and the width are still passed but must not count, so the text gets all
  // 400 tenths and nothing is added to the height.
  EXPECT_EQ(canvas.GetBlockTextHeight(40000, bsNone, cAllBorderSides, 100, text, true),
            page.GetTextHeight(text, 400, true) * 100);
  // Makes sure that the text really wrapped; a single line would not show that the narrower width
  // was used.
  EXPECT_GT(bare, page.TextHeight("A"));
  SavePdf(Finish(canvas), "height.pdf");
}

TEST_F(PDFCanvasTest, ClearedClipsLeaveLaterDrawingUnclipped) {
  TDevicePDFCanvas canvas(nullptr, nullptr);
  canvas.OpenDocument(psA4, poPortrait, kA4W, kA4H);
  canvas.PushClipRect(Rect(0, 0, 50000, 50000));
  // The second clip is nested in the first, so clearing has to undo both. One restore would leave
  // the 50000 clip in force.
  canvas.PushClipRect(Rect(10000, 10000, 30000, 30000));
  canvas.ClearClipRectStack();
  canvas.ClearClipRectStack();  // empty: nothing
  // The low byte of a colour is red, so this is pure red: the first channel is 255 and the second
  // 0 in the checks below.
  canvas.SelectBrush(0x0000FF, bsSolid);
  // A clear pen keeps an outline from adding to the filled area.
  canvas.SelectPen(0, 0, psClear);
  canvas.FillRect(0, 0, 200000, 200000);
  canvas.InsertNewPage();
  // The clip is never popped, so closing the document has to end it.
  canvas.PushClipRect(Rect(0, 0, 50000, 50000));  // left open at the end of the document
  canvas.FillRect(0, 0, 200000, 200000);
  const std::string file = Finish(canvas);
  const std::string path = SavePdf(file, "cleared.pdf");
  for (int p = 1; p <= 2; ++p) {
    const auto pm = pdftest::RenderPage(path, p, 36, Dir() + "/cleared" + std::to_string(p));
    ASSERT_GT(pm.Width, 0);
    // Pixel 20 is about 14 mm in, inside every clip used here. Pixel 200 is about 141 mm in,
    // beyond the 50 mm clip but still within the 200 mm fill.
    const auto inside = pm.At(20, 20), outside = pm.At(200, 200);  // 36 dpi: 1 px = 0.7 mm
    EXPECT_EQ(inside[0], 255);
    EXPECT_EQ(inside[1], 0);
    // Page 1: the clips were cleared, so the fill reaches beyond them; page 2 is clipped.
    if (p == 1) {
      // The second channel tells red from white paper: 0 where the fill reached, 255 where the
      // clip held it back.
      EXPECT_EQ(outside[1], 0) << "later drawing was still clipped";
    } else {
      EXPECT_EQ(outside[1], 255);
    }
  }
  // Every page's q and Q balance.
  size_t q = 0, Q = 0;
  // The search moves on by one character, not by the length of the match, so two operators that
  // share a line break are both counted.
  for (size_t at = 0; (at = file.find("\r\nq\r\n", at)) != std::string::npos; ++at) ++q;
  for (size_t at = 0; (at = file.find("\r\nQ\r\n", at)) != std::string::npos; ++at) ++Q;
  // Two clips on the first page and one on the second give three saves, each of which needs its
  // restore.
  EXPECT_EQ(q, 3u);
  EXPECT_EQ(Q, 3u);
}

TEST_F(PDFCanvasTest, ReportPageRendersAsDrawn) {
  TDevicePDFCanvas canvas(nullptr, nullptr);
  canvas.OpenDocument(psA4, poPortrait, kA4W, kA4H);
  canvas.SelectFont("DejaVu Sans", 0x000000, 12, true, false, false, false);
  // The title contains an en dash and two German letters as UTF-8 bytes. The literal is split
  // before the final e because a hex escape takes in every hex digit that follows, and e is one.
  canvas.RectangleExt(10000, 10000, 190000, 20000, bsSingle, cAllBorderSides, 500, 0x000000, 0xE0E0E0,
                      "Quarterly report \xE2\x80\x93 Gr\xC3\xBC\xC3\x9F" "e", taCenter, vaCenterJustify, false, false);
  canvas.SelectFont("Arial", 0x800000, 10, false, false, false, false);
  canvas.RectangleExt(10000, 40000, 90000, 60000, bsInSet, cAllBorderSides, 400, 0x808080, clNone,
                      "A longer paragraph that wraps inside its bevelled box, word by word, as the writer breaks it.",
                      taLeftJustify, vaTopJustify, true, false);
  // Combines what the other two boxes lack: a partial dashed border, right and bottom alignment,
  // and text clipped to its box.
  canvas.RectangleExt(110000, 40000, 90000, 60000, bsDashed, (1 << bsLeft) | (1 << bsBottom), 300, 0x0000FF,
                      0xCCFFCC, "right aligned", taRightJustify, vaBottomJustify, false, true);
  const std::string path = SavePdf(Finish(canvas), "report.pdf");
  const auto pm = pdftest::RenderPage(path, 1, 50, Dir() + "/report");
  ASSERT_GT(pm.Width, 0);
  // When the variable is set, a copy of the PDF goes to the path it names so that the page can be
  // looked at; otherwise nothing is kept.
  if (const char* keep = std::getenv("QUARN_PDF_KEEP")) test_support::WriteFile(keep, test_support::ReadFile(path));
  // The grey title fill, the green box's fill, and text of the title in black.
  const auto title = pm.At(static_cast<int>(15 / 25.4 * 50), static_cast<int>(12 / 25.4 * 50));
  // The point lies 15 mm across and 12 mm down, in the left part of the title box and clear of the
  // centred text, so only the fill is sampled.
  EXPECT_EQ(title[0], 0xE0);
  const auto green = pm.At(static_cast<int>(150 / 25.4 * 50), static_cast<int>(50 / 25.4 * 50));
  // At 50 dpi, 150 mm across and 50 mm down is pixel 295, 98. That is in the upper part of the
  // green box, while its text sits at the bottom right.
  EXPECT_EQ(green[0], 0xCC);
  EXPECT_EQ(green[1], 0xFF);
  const auto txt = RunTool("pdftotext " + Quote(path) + " -");
  // Finding the same UTF-8 bytes in the extracted text shows that the characters can be read back
  // from the PDF and are not just drawn as shapes.
  EXPECT_NE(txt.Output.find("Quarterly report \xE2\x80\x93 Gr\xC3\xBC\xC3\x9F" "e"), std::string::npos) << txt.Output;
  EXPECT_NE(txt.Output.find("right aligned"), std::string::npos);
}

}  // namespace
}  // namespace quarn
