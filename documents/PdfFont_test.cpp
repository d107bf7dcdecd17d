// Fonts and text of the PDF writer: the font manager over the face cache, the font objects,
// measuring, line breaking and text boxes, checked with pdffonts and pdftotext.
#include "documents/PdfFont.h"

#include <regex>

#include <gtest/gtest.h>

#include "base/BaseNames.h"
#include "documents/DocumentNames.h"
#include "documents/FontFaces.h"
#include "documents/PdfDoc.h"
#include "tests/support/PdfTestTools.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using pdftest::Quote;
using pdftest::RunTool;

// A document open for writing into memory. Out is declared before Doc and so destroyed after it,
// which keeps the stream alive as long as the document that points to it.
struct TDocFixture {
  TMemoryStream Out;
  TPdfDoc Doc;
  TDocFixture() {
    Doc.SetOutStream(&Out);
    Doc.BeginDoc();
  }
  // Closes the document and returns a copy of its bytes, which stays valid after the fixture is
  // gone. The tests call it once, after their last drawing.
  std::string Finish() {
    Doc.EndDoc();
    return std::string(Out.View());
  }
};

// Besides writing the file this is a check of its own: qpdf has to accept the structure without
// error or warning. A failure is recorded and the path still returned, so the caller's other
// checks run too.
std::string SavePdf(const std::string& ABytes, const std::string& AName) {
  const std::string path = test_support::ProgramTempDir("quarn-pdffont-") + "/" + AName;
  test_support::WriteFile(path, ABytes);
  const auto check = RunTool("qpdf --check " + Quote(path));
  EXPECT_EQ(check.ExitCode, 0) << check.Output;
  EXPECT_EQ(check.Output.find("WARNING"), std::string::npos) << check.Output;
  return path;
}

// Form feeds are dropped because pdftotext puts one at the end of each page, where it would stick
// to the next page's first line. A last line without a line feed is kept.
std::vector<std::string> SplitLines(const std::string& AText) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : AText) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else if (c != '\f') {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

// Wrapped lines keep the blank they were broken at, and text read back from the PDF need not show
// it, so both sides are trimmed before they are compared.
std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

class PdfFontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("qpdf") && pdftest::HaveTool("pdffonts") && pdftest::HaveTool("pdftotext"))
        << "qpdf and poppler-utils are not installed";
    // GetFontFace is asked for the family it really found, so that a substitute face does not pass
    // for DejaVu Sans.
    QUARN_REQUIRE_REAL_PART(GetFontFace("DejaVu Sans").FamilyName() == "DejaVu Sans")
        << "fonts-dejavu-core is not installed";
    // The string literals below are UTF-8, so the conversion to Windows-1252 has to read them as
    // such.
    SetPDFTextCharset("utf-8");
  }
};

// Bold and italic appear in the id, underline and strike-out leave no trace in it, and the size
// conversion rounds halves away from zero.
TEST_F(PdfFontTest, FontIdsAndSizes) {
  struct Case {
    const char* Name;
    int Style;
    const char* Id;
  } cases[] = {{"Arial", pdfFontStyleBold | pdfFontStyleItalic, "Arial,BoldItalic"},
               {"Arial", pdfFontStyleBold, "Arial,Bold"},
               {"Arial", pdfFontStyleItalic | pdfFontStyleStrikeOut, "Arial,Italic"},
               {"Arial", pdfFontStyleUnderLine, "Arial"},
               {"DejaVu Sans", 0, "DejaVu Sans"}};
  for (const Case& c : cases) EXPECT_EQ(TPdfFontManager::MakeFontID(c.Name, c.Style), c.Id);
  // 10 * 72 / 96 = 7.5 rounds to 8 and is then negated; 12 gives exactly 9.
  EXPECT_EQ(PdfFontManager().SizeToPdfSize(10), -8);
  EXPECT_EQ(PdfFontManager().SizeToPdfSize(12), -9);
  EXPECT_EQ(PdfFontManager().SizeToPdfSize(0), 0);
  EXPECT_DOUBLE_EQ(PdfFontManager().Scale(), 0.75);
  // Underline shares the entry of the plain face, also in a document.
  TDocFixture f;
  EXPECT_EQ(f.Doc.GetPdfFontId("Arial", pdfFontStyleUnderLine), 0);
  // The other spelling misses the document's remembered name but matches the listed entry without
  // regard to case.
  EXPECT_EQ(f.Doc.GetPdfFontId("arial", 0), 0);
  EXPECT_EQ(f.Doc.GetPdfFontId("Arial", pdfFontStyleBold), 1);
  // Comparing addresses shows that the manager holds one object for both requests, not two equal
  // ones.
  EXPECT_EQ(&PdfFontManager().GetFont("ARIAL", 0), &PdfFontManager().GetFont("Arial", pdfFontStyleUnderLine));
  SavePdf(f.Finish(), "ids.pdf");
}

// Each byte is escaped by itself, so the two UTF-8 bytes of "ü" give two escapes. The comma stays
// plain, which keeps ids such as "Arial,Bold" readable as names.
TEST_F(PdfFontTest, EncodeSpacesEscapesNameDelimiters) {
  struct Case {
    std::string In, Out;
  } cases[] = {{"Times New Roman", "Times#20New#20Roman"}, {"A(b)/c", "A#28b#29#2Fc"}, {"x#y%z", "x#23y#25z"},
               {"[<>]{}", "#5B#3C#3E#5D#7B#7D"}, {"Gr\xC3\xBC", "Gr#C3#BC"}, {"Plain,Bold", "Plain,Bold"}};
  for (const Case& c : cases) EXPECT_EQ(EncodeSpaces(c.In), c.Out);
}

// Draws one word per case and looks at the objects in the file, then lets pdffonts read them. A
// font file is expected just when embedding is switched on and the font is not kept out: Times New
// Roman is on a new document's list of fonts not to embed, as the last check shows.
TEST_F(PdfFontTest, FontObjectsAndEmbedding) {
  struct Case {
    const char* Name;
    int Style;
    bool Embedd;
    bool ExpectFile;
  } cases[] = {{"Times New Roman", pdfFontStyleBold, true, false},
               {"DejaVu Sans", 0, true, true},
               {"DejaVu Sans", 0, false, false},
               {"Arial", 0, true, false}};
  for (const Case& c : cases) {
    TDocFixture f;
    f.Doc.EmbeddFonts = c.Embedd;
    f.Doc.Page().FontName = c.Name;
    f.Doc.Page().FontStyle = c.Style;
    // Drawing registers the font, which writes its objects into the document.
    f.Doc.Page().TextOut(100, 100, "Hello");
    const std::string file = f.Finish();
    EXPECT_EQ(file.find("/FontFile2") != std::string::npos, c.ExpectFile) << c.Name << " " << c.Embedd;
    EXPECT_EQ(file.find("/Length1 ") != std::string::npos, c.ExpectFile) << c.Name;
    if (c.ExpectFile) {
      // The font file object comes first, then widths, descriptor and dictionary.
      EXPECT_LT(file.find("/Length1 "), file.find("/Type /FontDescriptor"));
      // ASCII85 comes first because readers undo the filters from left to right.
      EXPECT_NE(file.find("/Filter [/ASCII85Decode /FlateDecode]\r\n/Length "), std::string::npos);
    }
    const std::string id = EncodeSpaces(TPdfFontManager::MakeFontID(c.Name, c.Style));
    // One search string for several lines fixes their order as well as their values.
    EXPECT_NE(file.find("/BaseFont /" + id + "\r\n/Encoding /WinAnsiEncoding\r\n/FirstChar 32\r\n/LastChar 255\r\n"),
              std::string::npos);
    EXPECT_NE(file.find("/FontName /" + EncodeSpaces(c.Name) + "\r\n"), std::string::npos);
    // No size is set on the page, so this also fixes the default of 10; F0 is the first entry of
    // the document's font list.
    EXPECT_NE(file.find("/F0 10 Tf"), std::string::npos);
    EXPECT_NE(file.find("/Font <<\r\n/F0 "), std::string::npos);
    // The font objects come before the page's content stream.
    EXPECT_LT(file.find("/Type /FontDescriptor"), file.find("BT\r\n"));
    const std::string path = SavePdf(file, "embed.pdf");
    const auto fonts = RunTool("pdffonts " + Quote(path));
    ASSERT_EQ(fonts.ExitCode, 0) << fonts.Output;
    EXPECT_NE(fonts.Output.find("TrueType"), std::string::npos) << fonts.Output;
    EXPECT_NE(fonts.Output.find("WinAnsi"), std::string::npos) << fonts.Output;
    // pdffonts has to agree with the search in the bytes on whether the font is embedded.
    EXPECT_NE(fonts.Output.find(c.ExpectFile ? " yes " : " no  "), std::string::npos) << fonts.Output;
  }
  // Lower case on purpose: the list is compared without regard to case.
  EXPECT_TRUE(TPdfDoc().IsNonEmbeddedFont("times new roman"));
}

// Counts the numbers by the blank that follows each: codes 32 to 255 are 224 widths, and sixteen
// to a line make 14 lines.
TEST_F(PdfFontTest, WidthsArray) {
  TPdfFont& font = PdfFontManager().GetFont("DejaVu Sans", 0);
  const std::string widths = font.GetWidthData();
  int numbers = 0, lines = 0;
  for (size_t i = 0; i < widths.size(); ++i) {
    if (widths[i] == ' ') ++numbers;
    if (widths[i] == '\n') ++lines;
  }
  EXPECT_EQ(numbers, 224);
  EXPECT_EQ(lines, 14);
  // The face's own advance: "A" in DejaVu Sans is 1401 of 2048 units, 684 thousandths.
  const TFontFace& face = GetFontFace("DejaVu Sans");
  const double thousandths = face.AdvanceUnits(U'A') * 1000.0 / face.UnitsPerEm();
  // 0.75 turns device pixels into thousandths of the em. Widths are whole pixels, so rounding
  // moves the result by a fraction of a unit, which the tolerance of 1 covers.
  EXPECT_NEAR(font.CharWidth('A') * 0.75, thousandths, 1.0);
  EXPECT_GT(font.Ascent(), 700);
  EXPECT_LT(font.Ascent(), 1100);
  EXPECT_GT(font.Descent(), 100);
  // Ascent plus descent as the font adds them must equal the height the face reports, both in
  // device pixels.
  EXPECT_EQ(font.TextHeight(), face.Metrics1000().Height);
  EXPECT_TRUE(font.Embedded());
  // A face leaning to the right has a negative angle.
  EXPECT_EQ(PdfFontManager().GetFont("DejaVu Sans", pdfFontStyleItalic).ItalicAngle() < 0, true);
}

// Width is measured on the converted text, so that it matches the characters the content stream
// shows. Size 100 makes the values large enough for a wrong character to change the rounded
// result.
TEST_F(PdfFontTest, MeasuresTheCharactersWritten) {
  TDocFixture f;
  TPdfPage& page = f.Doc.Page();
  page.FontName = "DejaVu Sans";
  page.FontSize = 100;
  TPdfFont& font = f.Doc.GetPdfFont("DejaVu Sans", 0);
  // "é" arrives as two UTF-8 bytes and is measured as the one character 0xE9.
  const int64_t expected = PdfRound(100 / 1000.0 * font.CharWidth(0xE9) * f.Doc.GetProperty_UnitPerPixel());
  EXPECT_EQ(page.TextWidth("\xC3\xA9"), expected);
  // The advances are added before the one rounding, as the page does it; rounding each letter
  // first could differ by a unit.
  EXPECT_EQ(page.TextWidth("ab"), PdfRound(100 / 1000.0 * (font.CharWidth('a') + font.CharWidth('b')) *
                                           f.Doc.GetProperty_UnitPerPixel()));
  page.TextOut(0, 0, "\xC3\xA9");
  // A text block is written as BT, Tf, rg, Td, Tj, ET, so index 4 is the shown string. 351 is
  // octal for 0xE9.
  EXPECT_EQ(page.Content()[4], "(\\351) Tj");
  SavePdf(f.Finish(), "measure.pdf");
}

// Word wrap is off, so the width has no effect and just the line break characters split the text.
// A final lone line feed stays in its line, CR LF is one break, LF CR is two, and empty text is
// one empty line.
TEST_F(PdfFontTest, LineBreaksTable) {
  struct Case {
    std::string Text;
    std::vector<std::string> Lines;
  } cases[] = {{"abc\r\ndef", {"abc", "def"}},
               {"abc\n", {"abc\n"}},
               {"abc\r\n", {"abc", ""}},
               {"a\n\rb", {"a", "", "b"}},
               {"", {""}},
               {"a\rb\nc", {"a", "b", "c"}}};
  TDocFixture f;
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    f.Doc.Page().WordWrapLines(lines, c.Text, 100000, false);
    EXPECT_EQ(lines, c.Lines) << c.Text;
  }
  f.Finish();
}

// Box widths are given as the width of a sample text, which keeps the table independent of the
// font's actual metrics. In the first case 8 characters fit and the last delimiter among them is
// the blank at 6, so the line is "alpha "; without a delimiter the cut falls where the box ends.
TEST_F(PdfFontTest, WordWrapTable) {
  TDocFixture f;
  TPdfPage& page = f.Doc.Page();
  page.FontName = "DejaVu Sans";
  page.FontSize = 12;
  struct Case {
    std::string Text;
    std::string FitsWidthOf;  // the box is as wide as this text
    std::vector<std::string> Lines;
  } cases[] = {{"alpha beta", "alpha be", {"alpha ", "beta"}},
               {"abcdefgh", "abcde", {"abcde", "fgh"}},
               {"one-two", "one-t", {"one-", "two"}},
               {"abc", "", {"a", "b", "c"}},  // narrower than any character: one a line
               {"W\xC3\xA9W", "", {"W", "\xC3\xA9", "W"}}};
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    // An empty sample stands for a box one unit wide, narrower than any character here.
    const int64_t width = c.FitsWidthOf.empty() ? 1 : page.TextWidth(c.FitsWidthOf);
    page.WordWrapLines(lines, c.Text, width, true);
    EXPECT_EQ(lines, c.Lines) << c.Text;
  }
  // Zero and negative widths end too.
  std::vector<std::string> lines;
  // No character fits, yet each break takes at least one, so three characters give three lines and
  // the loop ends.
  page.WordWrapLines(lines, "xyz", 0, true);
  EXPECT_EQ(lines.size(), 3u);
  page.WordWrapLines(lines, "xyz", -50, true);
  EXPECT_EQ(lines.size(), 3u);
  f.Finish();
}

// Sizes of 0 and below must leave the content empty, measure 0 and still let the line breaking
// finish.
TEST_F(PdfFontTest, SizeZeroDrawsNothingAndMeasuresZero) {
  for (int size : {0, -3}) {
    TDocFixture f;
    TPdfPage& page = f.Doc.Page();
    page.FontSize = size;
    page.DrawMultilineText(PdfRect(0, 0, 500, 500), "some text", pdfTaLeftJustify, pdfVaCenterJustify, true, false);
    page.TextOut(10, 10, "x");
    EXPECT_TRUE(page.Content().empty());
    EXPECT_EQ(page.GetTextHeight("a b c", 10, true), 0);
    EXPECT_EQ(page.TextWidth("abc"), 0);
    int64_t pos = 1;
    // Everything measures 0, so the whole text comes back at once although the box is one unit
    // wide, and the position ends one past the 7 characters.
    EXPECT_EQ(page.FindWordBreak("abc def", pos, 1), "abc def");
    EXPECT_EQ(pos, 8);
    // A page without any text still has to be a valid document.
    SavePdf(f.Finish(), "size0.pdf");
  }
}

// The Td lines of the page's text blocks, as (x, y).
std::vector<std::pair<double, double>> TextPositions(const TPdfPage& APage) {
  std::vector<std::pair<double, double>> out;
  for (const std::string& line : APage.Content())
    if (line.ends_with(" Td")) {
      double x = 0, y = 0;
      // The operator is left unread; just the two numbers in front of it are taken.
      std::sscanf(line.c_str(), "%lf %lf", &x, &y);
      out.emplace_back(x, y);
    }
  return out;
}

// Checks which lines a box draws and where the first one starts. Expected values are built from
// the page's own measuring and conversion methods, so the test fixes the arithmetic of the box
// rather than the metrics of the font.
TEST_F(PdfFontTest, TextBoxPlacement) {
  TDocFixture f;
  TPdfPage& page = f.Doc.Page();
  page.FontName = "DejaVu Sans";
  page.FontSize = 10;
  const int64_t lh = page.TextHeight("A");
  ASSERT_GT(lh, 0);
  // 8 is the absolute value of SizeToPdfSize(10), the size by which TextOutAnsi scales the ascent.
  const double a = 8 * f.Doc.GetPdfFont("DejaVu Sans", 0).Ascent() / 1000.0;
  // Turns the top of a line into the baseline that Td should show.
  auto yOf = [&](int64_t top) { return page.HeightToPdfHeight(top) - a; };
  struct Case {
    TPdfVertAlignment V;
    int H;
    int64_t BoxHeight;
    // The number of lines drawn, not of the text, which has three: a box of 2.5 line heights shows
    // two and a box of one line height shows one.
    size_t Lines;
    // Top of the first drawn line. At the bottom of a box of 5 line heights, three lines start 2
    // line heights below its top.
    int64_t FirstTop;
  } cases[] = {{pdfVaTopJustify, pdfTaLeftJustify, 2 * lh + lh / 2, 2, 100},
               {pdfVaBottomJustify, pdfTaLeftJustify, 5 * lh, 3, 100 + 5 * lh - 3 * lh},
               {pdfVaCenterJustify, pdfTaLeftJustify, lh, 1,
                std::max<int64_t>(100, PdfRound((100 + lh + 100 - lh) / 2.0) + lh - page.TextAscent("A"))}};
  for (const Case& c : cases) {
    // Without this the positions of the case before would be counted again.
    page.Clear();
    page.DrawMultilineText(TPdfRect{100, 100, 1500, 100 + c.BoxHeight}, "one\ntwo\nthree", c.H, c.V, false, false);
    const auto pos = TextPositions(page);
    // ASSERT rather than EXPECT, because the next checks read the first position.
    ASSERT_EQ(pos.size(), c.Lines) << c.V;
    EXPECT_NEAR(pos[0].second, yOf(c.FirstTop), 0.001) << c.V;
    EXPECT_NEAR(pos[0].first, page.WidthToPdfWidth(100), 0.001);
  }
  // Right and centre alignment.
  page.Clear();
  page.DrawMultilineText(TPdfRect{100, 100, 1500, 1000}, "abc", pdfTaRightJustify, pdfVaTopJustify, false, false);
  // The right edge of the text meets the right edge of the box, so its start is 1500 less the
  // width.
  EXPECT_NEAR(TextPositions(page)[0].first, page.WidthToPdfWidth(1500 - page.TextWidth("abc")), 0.001);
  page.Clear();
  page.DrawMultilineText(TPdfRect{100, 100, 1500, 1000}, "abc", pdfTaCenter, pdfVaTopJustify, false, false);
  // 1600 is the sum of the left and right edges; half of it less the width centres the text.
  EXPECT_NEAR(TextPositions(page)[0].first, page.WidthToPdfWidth(PdfRound((1600 - page.TextWidth("abc")) / 2.0)), 0.001);
  // Clipping only with ClipRect and without word wrap.
  page.Clear();
  page.DrawMultilineText(TPdfRect{100, 100, 1500, 1000}, "abc", pdfTaLeftJustify, pdfVaTopJustify, false, true);
  // The clip is opened before the first text block and closed after the last: "q" saves the
  // graphics state and "Q" restores it.
  EXPECT_EQ(page.Content().front(), "q");
  EXPECT_EQ(page.Content().back(), "Q");
  page.Clear();
  page.DrawMultilineText(TPdfRect{100, 100, 1500, 1000}, "abc", pdfTaLeftJustify, pdfVaTopJustify, true, true);
  EXPECT_EQ(page.Content().front(), "BT");
  // A line below PageHeight - LH ends the box.
  page.Clear();
  // The box itself has room for all three lines. The first top lies one unit above the limit of
  // PageHeight - lh and is drawn; the second, a line height lower, is beyond it and ends the
  // drawing.
  page.DrawMultilineText(TPdfRect{100, f.Doc.PageHeight - lh - 1, 1500, f.Doc.PageHeight + 5 * lh}, "a\nb\nc",
                         pdfTaLeftJustify, pdfVaTopJustify, false, false);
  EXPECT_EQ(TextPositions(page).size(), 1u);
  page.Clear();
  SavePdf(f.Finish(), "placement.pdf");
}

// Sends wrapped text with umlauts through the whole writer and reads it back. The lines pdftotext
// finds must be those WordWrapLines announced, in the same order, which ties measuring, breaking
// and drawing together.
TEST_F(PdfFontTest, ThreePagesReadBackAsBroken) {
  TDocFixture f;
  f.Doc.EmbeddFonts = true;
  TPdfPage& page = f.Doc.Page();
  // The literal is split after \x9F because a hexadecimal escape takes in all digits that follow,
  // and the "e" would become part of it.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F" "e, \xC3\xA9 The quick brown fox jumps over the lazy dog, again and again; "
      "reports wrap their words at delimiters: commas, blanks+plus signs and slashes/too.";
  std::vector<std::string> expected;
  const char* faces[] = {"DejaVu Sans", "Arial", "DejaVu Sans"};
  for (int p = 0; p < 3; ++p) {
    // The document already starts with a page, so the first round must not open another.
    if (p > 0) f.Doc.StartPage();
    page.FontName = faces[p];
    page.FontSize = 11;
    const TPdfRect box{200, 200, 1000, 2800};
    std::vector<std::string> lines;
    // The same text, width and font as in the drawing below, so both break it at the same places.
    page.WordWrapLines(lines, text, box.Right - box.Left, true);
    ASSERT_GT(lines.size(), 3u);
    for (const std::string& l : lines) expected.push_back(TrimRight(l));
    page.DrawMultilineText(box, text, pdfTaLeftJustify, pdfVaTopJustify, true, false);
    // A one-character box: one character a line.
    if (p == 2) {
      // The narrow box gets a page of its own, which makes four pages in all, the number pdfinfo
      // must report.
      f.Doc.StartPage();
      page.FontSize = 10;
      std::vector<std::string> narrow;
      page.WordWrapLines(narrow, "xyz", 1, true);
      EXPECT_EQ(narrow, (std::vector<std::string>{"x", "y", "z"}));
      // The box is one unit wide and high enough for all three lines.
      page.DrawMultilineText(TPdfRect{1500, 200, 1501, 1000}, "xyz", pdfTaLeftJustify, pdfVaTopJustify, true, false);
      for (const auto& l : narrow) expected.push_back(l);
    }
  }
  const std::string path = SavePdf(f.Finish(), "three.pdf");
  const auto fonts = RunTool("pdffonts " + Quote(path));
  ASSERT_EQ(fonts.ExitCode, 0);
  EXPECT_NE(RunTool("pdfinfo " + Quote(path)).Output.find("Pages:           4"), std::string::npos);
  bool dejavu = false, arial = false;
  for (const std::string& line : SplitLines(fonts.Output)) {
    // Either spelling of the family is accepted as the name that pdffonts prints.
    if (line.rfind("DejaVuSans ", 0) == 0 || line.rfind("DejaVu Sans ", 0) == 0) {
      dejavu = true;
      EXPECT_NE(line.find("TrueType"), std::string::npos) << line;
      EXPECT_NE(line.find("WinAnsi"), std::string::npos) << line;
      // The columns after the encoding tell whether the font is embedded and whether it is a
      // subset: yes and no mean the complete file.
      EXPECT_TRUE(std::regex_search(line, std::regex("WinAnsi +yes +no "))) << line;  // embedded whole
    }
    if (line.rfind("Arial ", 0) == 0) {
      arial = true;
      // Arial stays out of the file although EmbeddFonts is set.
      EXPECT_TRUE(std::regex_search(line, std::regex("WinAnsi +no "))) << line;  // not embedded
    }
  }
  EXPECT_TRUE(dejavu) << fonts.Output;
  EXPECT_TRUE(arial) << fonts.Output;
  // With -layout the text keeps its lines as they stand on the page, which the comparison line by
  // line needs.
  const auto txt = RunTool("pdftotext -layout " + Quote(path) + " -");
  ASSERT_EQ(txt.ExitCode, 0) << txt.Output;
  std::vector<std::string> got;
  for (std::string line : SplitLines(txt.Output)) {
    // Strip the layout's leading blanks; empty lines are spacing.
    line = TrimRight(line);
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    got.push_back(line.substr(first));
  }
  EXPECT_EQ(got, expected) << txt.Output;
  // Shows that the codes above 0x7F, written as Windows-1252, are read back as the right
  // characters.
  EXPECT_NE(txt.Output.find("Gr\xC3\xBC\xC3\x9F" "e, \xC3\xA9"), std::string::npos);
}

}  // namespace
}  // namespace quarn
