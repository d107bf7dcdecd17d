// The drawing surfaces: the clip stack, the HTML canvas's lines, rectangles, lines,
// anchors and text.
#include "documents/WebCanvas.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/CoreHelpers.h"
#include "documents/FontFaces.h"
#include "documents/WebControls.h"
#include "documents/WebDocumentUtils.h"

namespace quarn {
namespace {

// The lines written since OpenDocument, without the last (open) line.
std::vector<std::string> Lines(const THTMLCanvas& c) {
  // Needs OpenDocument to have run: HTMLLines is dereferenced unchecked, and pop_back needs at
  // least one line.
  std::vector<std::string> r(c.HTMLLines->begin(), c.HTMLLines->end());
  r.pop_back();
  return r;
}

// Builds the markup of Rectangle's thin branch. That branch has no space after "font-size:1px;"
// while the bordered one has, and the comparisons are exact, so changing either string in the
// canvas breaks these tests.
std::string Thin(int x, int y, int w, int h, const std::string& color = "#000000") {
  return "<div style=\"position:absolute;Top:" + std::to_string(y) + "px;Left:" + std::to_string(x) +
         "px;font-size:1px;line-height:1px;width:" + std::to_string(w) + "px;height:" + std::to_string(h) +
         "px;background-color:" + color + ";\">&nbsp</div>";
}

TEST(WebCanvas, ClipStack) {
  // The base class can be created by itself, and the clip stack works without a server or
  // document.
  TWebCanvas c(nullptr, nullptr);
  EXPECT_TRUE(SameRect(c.CurrentClipRect(), Rect(0, 0, 10000, 10000)));
  c.PushClipRect(Rect(1, 2, 3, 4));
  c.PushClipRect(Rect(5, 6, 7, 8));
  EXPECT_TRUE(SameRect(c.CurrentClipRect(), Rect(5, 6, 7, 8)));
  c.PopClipRect();
  EXPECT_TRUE(SameRect(c.CurrentClipRect(), Rect(1, 2, 3, 4)));
  c.PopClipRect();
  EXPECT_TRUE(SameRect(c.CurrentClipRect(), Rect(0, 0, 10000, 10000)));
  c.PopClipRect();  // empty: nothing happens
  EXPECT_EQ(c.ClipRects.Count(), 0);
  c.PushClipRect(Rect(1, 1, 1, 1));
  c.ClearClipRectStack();
  EXPECT_EQ(c.ClipRects.Count(), 0);
  EXPECT_FALSE(c.Disabled);
  // The index is out of range on an empty list. The message must name the list and the method,
  // which pins the name given to QUARN_TYPED_LIST in the header.
  try {
    c.ClipRects.GetItems(3);
    ADD_FAILURE() << "no index error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Index error: _TRectList.GetItems(3)");
  }
}

TEST(HTMLCanvas, LinesEndWithCRLF) {
  THTMLCanvas c(nullptr, nullptr);
  c.OpenDocument();
  c.WriteString("a");
  c.WriteString("b");
  c.WritelnString("c");
  // "d" is never ended by WritelnString, yet GetText closes it with CR LF too.
  c.WriteString("d");
  EXPECT_EQ(c.GetText(), "abc\r\nd\r\n");
  THttpStream out;
  c.WriteToResponseStream(out);
  EXPECT_EQ(out.GetAsText(), "abc\r\nd\r\n");
}

TEST(HTMLCanvas, Rectangles) {
  THTMLCanvas c(nullptr, nullptr);
  c.OpenDocument();
  // The low byte of a colour is red: 0x0000FF must come out as #FF0000, while the brush 0x00FF00
  // reads the same both ways.
  c.SelectPen(1, 0x0000FF, psSolid);
  c.SelectBrush(0x00FF00, bsSolid);
  c.Rectangle(0, 0, 2, 2);
  c.Rectangle(0, 0, 1, 5);
  // This call and the next leave no line, because the second corner is negative. Seven calls
  // therefore give five expected entries.
  c.Rectangle(0, 0, -1, 5);
  c.Rectangle(-5, -5, -1, -1);
  // Normalised to x 2 to 12 and y 4 to 9, that is 11 by 6 pixels, written as 9 by 4 plus the
  // border.
  c.Rectangle(12, 9, 2, 4);  // corners in any order
  c.Point(3, 4);
  // clNone turns into an empty colour text, so the expected markup has "background-color:" with no
  // value and only the pen's border shows.
  c.SelectBrush(clNone, bsClear);
  c.Rectangle(0, 0, 4, 4);
  const std::vector<std::string> expected = {
      "<div style=\"position:absolute;Top:0px;Left:0px;font-size:1px; line-height:1px;width:1px;height:1px;"
      "background-color:#00FF00;border:1px solid #FF0000;\">&nbsp</div>",
      Thin(0, 0, 2, 6, "#FF0000"),
      "<div style=\"position:absolute;Top:4px;Left:2px;font-size:1px; line-height:1px;width:9px;height:4px;"
      "background-color:#00FF00;border:1px solid #FF0000;\">&nbsp</div>",
      Thin(3, 4, 1, 1, "#FF0000"),
      "<div style=\"position:absolute;Top:0px;Left:0px;font-size:1px; line-height:1px;width:3px;height:3px;"
      "background-color:;border:1px solid #FF0000;\">&nbsp</div>",
  };
  EXPECT_EQ(Lines(c), expected);
}

TEST(HTMLCanvas, HorizontalAndVerticalLines) {
  // The sign of w gives the direction. Lengths 1 and -1 must both yield just the start pixel, and
  // 0 must yield no line at all.
  struct Case {
    bool vertical;
    int x, y, w;
    std::vector<std::string> expected;
  } cases[] = {
      {false, 10, 5, 1, {Thin(10, 5, 1, 1)}},
      {false, 10, 5, -1, {Thin(10, 5, 1, 1)}},
      {false, 10, 5, 0, {}},
      {false, 10, 5, -3, {Thin(8, 5, 3, 1)}},
      {false, 10, 5, 4, {Thin(10, 5, 4, 1)}},
      {true, 10, 5, 3, {Thin(10, 5, 1, 3)}},
      {true, 10, 5, -2, {Thin(10, 4, 1, 2)}},
      {true, 10, 5, 0, {}},
  };
  for (const Case& k : cases) {
    THTMLCanvas c(nullptr, nullptr);
    c.OpenDocument();
    if (k.vertical)
      c.VerticalLine(k.x, k.y, k.w);
    else
      c.HorizontalLine(k.x, k.y, k.w);
    EXPECT_EQ(Lines(c), k.expected) << k.vertical << " " << k.w;
  }
}

TEST(HTMLCanvas, LineToIsAStaircase) {
  // The first two cases are the same line drawn from either end and must give identical segments
  // in identical order, since LineTo swaps the ends. The next two have the longer vertical extent,
  // one downwards and one upwards. Equal ends give a single pixel.
  struct Case {
    int x0, y0, x1, y1;
    std::vector<std::string> expected;
  } cases[] = {
      {0, 0, 3, 1, {Thin(0, 0, 2, 1), Thin(2, 1, 2, 1)}},
      {3, 1, 0, 0, {Thin(0, 0, 2, 1), Thin(2, 1, 2, 1)}},
      {0, 0, 1, 3, {Thin(0, 0, 1, 2), Thin(1, 2, 1, 2)}},
      {0, 3, 1, 0, {Thin(0, 2, 1, 2), Thin(1, 0, 1, 2)}},
      {2, 2, 2, 2, {Thin(2, 2, 1, 1)}},
      {0, 0, 4, 0, {Thin(0, 0, 5, 1)}},
  };
  for (const Case& k : cases) {
    THTMLCanvas c(nullptr, nullptr);
    c.OpenDocument();
    c.MoveTo(k.x0, k.y0);
    c.LineTo(k.x1, k.y1);
    EXPECT_EQ(Lines(c), k.expected) << k.x0 << "," << k.y0 << " -> " << k.x1 << "," << k.y1;
    EXPECT_EQ(c.CurrentX, k.x0);  // only MoveTo moves the pen
    EXPECT_EQ(c.CurrentY, k.y0);
  }
}

TEST(HTMLCanvas, DrawTextAt9PointsWithTheTextEscaped) {
  THTMLCanvas c(nullptr, nullptr);
  c.OpenDocument();
  // Size 20 and bold must leave no trace in the markup, which stays at 9pt.
  c.SelectFont("Courier New", 0, 20, true, false, false, false);
  c.DrawText(10, 20, 110, 40, taCenter, vaBottomJustify, "a<b>&c", true, true);
  // Swapped corners and the opposite wrap and clip flags must produce the same line as the call
  // before.
  c.DrawText(110, 40, 10, 20, taCenter, vaBottomJustify, "a<b>&c", false, false);
  const std::string expected =
      "<div style=\"position:absolute;left:10px;top:20px;width:100px;height:20px;text-align:Center;"
      "vertical-align:Bottom;font-size:9pt \">  a&lt;b&gt;&amp;c</div>";
  EXPECT_EQ(Lines(c), (std::vector<std::string>{expected, expected}));
}

TEST(HTMLCanvas, Anchors) {
  TWebDocument msDoc;
  msDoc.EngineIdentifier = "MS";
  // Relative hijacked links are checked only up to the opening quote of the href, because the base
  // URL is put in front of them. In the last case the absolute address must come through unchanged
  // although it is hijacked.
  struct Case {
    const char* name;
    TWebDocument* doc;
    std::string link, target, title;
    bool noHijax;
    std::string prefix;  // what the line starts with
    bool hijacked;
  } cases[] = {
      {"always hijacked", nullptr, "page_hijax_", "", "", true, "<a href=\"", true},
      {"relative", nullptr, "page.html", "", "", false, "<a href=\"", true},
      {"relative, no hijax", nullptr, " page.html ", "", "", true, "<a href=\"page.html\"", false},
      {"absolute", nullptr, "http://x.org/a", "", "", false, "<a href=\"http://x.org/a\"", false},
      {"absolute for MS", &msDoc, "http://x.org/a", "", "", false, "<a href=\"http://x.org/a\"", true},
  };
  for (const Case& k : cases) {
    THTMLCanvas c(nullptr, k.doc);
    c.OpenDocument();
    c.BeginAnchor(k.link, k.target, k.title, k.noHijax);
    // BeginAnchor ends its line, so the tag is complete at index 0 and index 1 is the new open
    // line.
    const std::string line = c.HTMLLines->at(0);
    EXPECT_EQ(line.rfind(k.prefix, 0), 0u) << k.name << ": " << line;
    EXPECT_EQ(line.find("class=\"HijaxLink\"") != std::string::npos, k.hijacked) << k.name << ": " << line;
    EXPECT_EQ(line.back(), '>') << k.name;
  }
  THTMLCanvas c(nullptr, nullptr);
  c.OpenDocument();
  c.BeginAnchor("page_HIJAX_", "", "", true);
  // The suffix is recognised in capitals as well, is cut off, and overrides the true passed for
  // ANoHijax.
  EXPECT_NE(c.HTMLLines->at(0).find("page\" class=\"HijaxLink\">"), std::string::npos) << c.HTMLLines->at(0);
  // Quotes and angle brackets in the link, target and title must become entities, or they would
  // end the attribute early and spill into the page as markup.
  c.BeginAnchor("http://x.org/\"><img src=x>", "_blank\"x", "t<\"", false);
  EXPECT_EQ(c.HTMLLines->at(1),
            "<a href=\"http://x.org/&quot;&gt;&lt;img src=x&gt;\" target=\"_blank&quot;x\" title=\"t&lt;&quot;\">");
  c.EndAnchor();
  EXPECT_EQ(c.HTMLLines->at(2), "</a>");
}

TEST(HTMLCanvas, BlockTextHeightIsMeasuredInTheSelectedFont) {
  // No OpenDocument is needed here, since measuring writes no lines.
  THTMLCanvas c(nullptr, nullptr);
  c.SelectFont("Arial", 0, 10, false, false, false, false);
  const std::string text = "The quick brown fox jumps over the lazy dog";
  const int32_t wide = Pixel(1000);  // micrometres
  const int32_t oneLine = c.GetBlockTextHeight(wide, bsNone, 15, 0, text, false);
  // 10 points at 96 pixels per inch: an em of 13 pixels, a line somewhat taller.
  EXPECT_EQ(oneLine, Pixel(GetMultLineTextHeight(text, 1000, "Arial", -13, false, false, false, false, false)));
  // The bounds hold whichever face Arial resolves to: at least the em of 13 pixels, at most 20.
  EXPECT_GE(oneLine, Pixel(13));
  EXPECT_LE(oneLine, Pixel(20));
  THTMLCanvas unsized(nullptr, nullptr);  // Arial without a size: 8 points
  EXPECT_EQ(unsized.GetBlockTextHeight(wide, bsNone, 15, 0, text, false),
            Pixel(GetMultLineTextHeight(text, 1000, "Arial", -11, false, false, false, false, false)));
  // At 60 pixels the wrapped sentence needs more than two lines. Without wrapping the same width
  // must not change the height.
  const int32_t narrow = c.GetBlockTextHeight(Pixel(60), bsNone, 15, 0, text, true);
  EXPECT_GT(narrow, 2 * oneLine);
  EXPECT_EQ(c.GetBlockTextHeight(Pixel(60), bsNone, 15, 0, text, false), oneLine);
}

}  // namespace
}  // namespace quarn
