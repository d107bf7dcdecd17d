// The PDF document writer: file layout, numbers, colours, strings, path operators and
// encoders, with every written file checked by qpdf and pdfinfo.
#include "documents/PdfDoc.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "documents/DocumentNames.h"
#include "documents/PdfEncoding.h"
#include "documents/PdfPage.h"
#include "tests/support/PdfTestTools.h"
#include "server/SystemCatalog.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using pdftest::Quote;
using pdftest::RunTool;

// A document begun on a memory stream; EndDoc and the text are the caller's.
struct TDocFixture {
  // The stream is declared before the document that keeps a pointer to it, so it is destroyed
  // after the document.
  TMemoryStream Out;
  TPdfDoc Doc;
  // The fixed clock makes the creation date and the file identifier the same on every run. The
  // stream is set here because a document begun without one opens a file of its own.
  TDocFixture() {
    Doc.SetOutStream(&Out);
    Doc.Clock = [] { return EncodeDateTime(2026, 12, 11, 6, 0, 0, 0); };
  }
  // The text is returned as a copy, so it can be searched after the fixture is gone.
  std::string Finish() {
    Doc.EndDoc();
    return std::string(Out.View());
  }
};

// qpdf --check passes without a warning, and pdfinfo reads it.
void ExpectValidPdf(const std::string& ABytes, const std::string& AName, std::string* AInfo = nullptr) {
  // The path depends on AName alone, so a loop that passes the same name checks one file after
  // another under the same path.
  const std::string path = test_support::ProgramTempDir("quarn-pdfdoc-") + "/" + AName;
  test_support::WriteFile(path, ABytes);
  const auto check = RunTool("qpdf --check " + Quote(path));
  EXPECT_EQ(check.ExitCode, 0) << check.Output;
  EXPECT_EQ(check.Output.find("WARNING"), std::string::npos) << check.Output;
  const auto info = RunTool("pdfinfo " + Quote(path));
  EXPECT_EQ(info.ExitCode, 0) << info.Output;
  if (AInfo) *AInfo = info.Output;
}

// The value of one field of pdfinfo's output ("Title", "Producer", ...).
std::string InfoField(const std::string& AInfo, const std::string& AField) {
  // The added line break lets a field on the first line be found by the same search, and anchoring
  // on it keeps AField from matching inside another line. With "Pages:   3" the search lands on
  // the break, the step of size + 2 passes the break, the name and the colon, and the blanks are
  // skipped, which leaves "3".
  const std::string all = "\n" + AInfo;
  size_t v = all.find("\n" + AField + ":");
  if (v == std::string::npos) return "<missing>";
  v += AField.size() + 2;
  while (v < all.size() && all[v] == ' ') ++v;
  // On a last line without a break, find gives npos and substr stops at the end of the text.
  return all.substr(v, all.find('\n', v) - v);
}

// Lists the object numbers as they stand in the file, not in numeric order. An object heading has
// to fill a line of its own, so a reference such as "4 0 R" is not counted.
std::vector<int> ObjectOrder(const std::string& AFile) {
  std::vector<int> order;
  // The iterator keeps a pointer to the expression, so it needs a named object that outlives the
  // loop.
  std::regex re("\r\n([0-9]+) 0 obj\r\n");
  for (auto it = std::sregex_iterator(AFile.begin(), AFile.end(), re); it != std::sregex_iterator(); ++it)
    order.push_back(std::stoi((*it)[1]));
  return order;
}

// Base of the document tests. Nearly all of them hand their files to the two external tools, so
// the tools are required before any test body runs.
class PdfDocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("qpdf") && pdftest::HaveTool("pdfinfo"))
        << "qpdf and poppler-utils are not installed";
    // The charset is one setting for the whole program and some tests change it. Setting it here
    // keeps the result of a test independent of the order they run in.
    SetPDFTextCharset("utf-8");
  }
};

// Pins the bytes of the smallest document. BeginDoc opens the first page by itself, so a document
// with no StartPage still has one page.
TEST_F(PdfDocTest, EmptyDocumentLayout) {
  TDocFixture f;
  f.Doc.BeginDoc();
  const std::string file = f.Finish();
  EXPECT_EQ(file.rfind("%PDF-1.3\r\n", 0), 0u);
  // Object 1 is the information object, 4 the content of the page, 5 the page and 6 the catalog.
  // Objects 2 and 3 have their numbers reserved at the start but are written last, when all pages
  // and resources are known.
  EXPECT_EQ(ObjectOrder(file), (std::vector<int>{1, 4, 5, 6, 2, 3}));
  EXPECT_NE(file.find("4 0 obj\r\n<<\r\n/Length 0\r\n>>\r\nstream\r\nendstream\r\nendobj\r\n"), std::string::npos);
  // Seven entries: the free entry 0 and the six objects.
  EXPECT_NE(file.find("\r\nxref\r\n0 7\r\n0000000000 65535 f\r\n"), std::string::npos);
  EXPECT_NE(file.find("/Size 7\r\n/Root 6 0 R\r\n/Info 1 0 R\r\n"), std::string::npos);
  EXPECT_NE(file.find("/ProcSet [ /PDF/Text/ImageC ]\r\n/Font <<\r\n>>\r\n"), std::string::npos);
  EXPECT_NE(file.find("/Producer(Polvex version 1.0)\r\n"), std::string::npos);
  EXPECT_NE(file.find("/CreationDate(D:20261211060000)\r\n"), std::string::npos);
  // An empty title is still written, while an empty author is left out.
  EXPECT_NE(file.find("/Title()\r\n"), std::string::npos);
  EXPECT_EQ(file.find("/Author"), std::string::npos);
  // Every cross-reference entry is 20 bytes and names the offset of its object.
  const size_t xref = file.find("\r\nxref\r\n") + 2;
  size_t pos = file.find("0000000000 65535 f\r\n", xref);
  ASSERT_NE(pos, std::string::npos);
  for (int obj = 1; obj <= 6; ++obj) {
    // Steps from one 20-byte entry to the next; the first step passes the free entry. An entry is
    // ten digits of offset followed by the ten characters compared below, line break included.
    pos += 20;
    const std::string entry = file.substr(pos, 20);
    ASSERT_EQ(entry.substr(10), " 00000 n\r\n") << entry;
    const size_t offset = std::stoul(entry.substr(0, 10));
    // The 6 is the length of " 0 obj", so exactly the heading of the object is compared at the
    // offset read from the table.
    EXPECT_EQ(file.compare(offset, std::to_string(obj).size() + 6, std::to_string(obj) + " 0 obj"), 0) << obj;
  }
  // "startxref" names the offset of the "xref" line.
  const size_t sx = file.find("startxref\r\n");
  // The 11 passes "startxref" and its line break, and stoul stops at the break after the digits.
  // The offset has to name the "x" itself, which is why xref was moved past the break in front of
  // it.
  EXPECT_EQ(std::stoul(file.substr(sx + 11)), xref);
  EXPECT_TRUE(file.ends_with("%%EOF\r\n"));
  std::string info;
  ExpectValidPdf(file, "empty.pdf", &info);
  EXPECT_EQ(InfoField(info, "PDF version"), "1.3");
  EXPECT_EQ(InfoField(info, "Producer"), "Polvex version 1.0");
  EXPECT_EQ(InfoField(info, "Pages"), "1");
}

// Page sizes are in tenths of a millimetre and become points by 72/254: 2103 gives 596.126, 2100
// gives 595.276 and 2970 gives 841.89.
TEST_F(PdfDocTest, MediaBoxOfPageSizes) {
  struct Case {
    int64_t W, H;
    const char* Box;
  } cases[] = {{2103, 2970, "/MediaBox [ 0 0 596.126 841.89 ]"}, {2100, 2970, "/MediaBox [ 0 0 595.276 841.89 ]"}};
  for (const Case& c : cases) {
    TDocFixture f;
    // The size replaces the constructor's default and is set before BeginDoc, which opens the
    // first page.
    f.Doc.PageWidth = c.W;
    f.Doc.PageHeight = c.H;
    f.Doc.BeginDoc();
    const std::string file = f.Finish();
    EXPECT_NE(file.find(std::string(c.Box) + "\r\n"), std::string::npos) << c.Box;
    std::string info;
    ExpectValidPdf(file, "media.pdf", &info);
    EXPECT_NE(info.find("595.276 x 841.89") != std::string::npos || info.find("596.126 x 841.89") != std::string::npos,
              false)
        << info;
  }
}

// A new document measures in tenths of a millimetre. Changing the unit converts the page size as
// well and rounds it to whole units: 2103 * 72/254 = 596.126 becomes 596, and 2970 becomes 842.
TEST_F(PdfDocTest, UnitSwitchRoundTrips) {
  TPdfDoc doc;
  EXPECT_EQ(doc.PdfUnit(), pdfuTenth);
  EXPECT_EQ(doc.PageWidth, 2103);
  EXPECT_EQ(doc.PageHeight, 2970);
  EXPECT_DOUBLE_EQ(doc.Scale(), 72.0 / 254.0);
  doc.SetProperty_PdfUnit(pdfuPoint);
  EXPECT_EQ(doc.PageWidth, 596);
  EXPECT_EQ(doc.PageHeight, 842);
  EXPECT_DOUBLE_EQ(doc.Scale(), 1.0);
  doc.SetProperty_PdfUnit(pdfuPoint);  // unchanged unit: nothing
  EXPECT_EQ(doc.PageWidth, 596);
}

// Pen and brush together choose the closing operator: B fills and strokes, S only strokes, f only
// fills, and with neither nothing is written. A pen of width 0 counts as no pen, and colours, dash
// and width go out only for the part that is drawn.
TEST_F(PdfDocTest, RectangleOperatorsByPenAndBrush) {
  struct Case {
    int PenStyle;
    int64_t PenWidth;
    int BrushStyle;
    std::vector<std::string> Lines;
  } cases[] = {
      {pdfPenStyleSolid, 1, pdfBrushStyleSolid,
       {"1 1 1 rg", "0 0 0 RG", "[]0 d", "0.283 w", "28.346 785.197 28.346 28.346 re B"}},
      {pdfPenStyleSolid, 1, pdfBrushStyleClear, {"0 0 0 RG", "[]0 d", "0.283 w", "28.346 785.197 28.346 28.346 re S"}},
      {pdfPenStyleClear, 1, pdfBrushStyleSolid, {"1 1 1 rg", "28.346 785.197 28.346 28.346 re f"}},
      {pdfPenStyleSolid, 0, pdfBrushStyleSolid, {"1 1 1 rg", "28.346 785.197 28.346 28.346 re f"}},
      {pdfPenStyleClear, 1, pdfBrushStyleClear, {}},
      {2, 3, pdfBrushStyleClear, {"0 0 0 RG", "[3 3]0 d", "0.85 w", "28.346 785.197 28.346 28.346 re S"}},
  };
  // PDF measures upwards from the bottom of the page, so the y written is that of the lower edge:
  // 841.89 - 200 * 72/254 = 785.197. The widths are scaled too, 1 to 0.283 and 3 to 0.85.
  for (const Case& c : cases) {
    TDocFixture f;
    // The y values in the table hold for this page height only.
    f.Doc.PageHeight = 2970;
    f.Doc.BeginDoc();
    TPdfPage& page = f.Doc.Page();
    page.PenStyle = c.PenStyle;
    page.PenWidth = c.PenWidth;
    page.BrushStyle = c.BrushStyle;
    page.Rectangle(100, 100, 200, 200);
    EXPECT_EQ(page.Content(), c.Lines) << c.PenStyle << "/" << c.PenWidth << "/" << c.BrushStyle;
    ExpectValidPdf(f.Finish(), "rect.pdf");
  }
}

TEST_F(PdfDocTest, LinesAndFlatRectangles) {
  TDocFixture f;
  f.Doc.BeginDoc();
  TPdfPage& page = f.Doc.Page();
  // A flat rectangle is a line from (Left, Top) to (Right, Bottom).
  page.Rectangle(100, 100, 100, 200);
  // Top 100 becomes 841.89 - 28.346 = 813.543, and bottom 200 becomes 785.197.
  EXPECT_EQ(page.Content(), (std::vector<std::string>{"0 0 0 RG", "[]0 d", "0.283 w", "28.346 813.543 m",
                                                      "28.346 785.197 l S"}));
  // Clear empties the content, so the next checks see only what is drawn after it.
  page.Clear();
  page.PenStyle = pdfPenStyleClear;
  page.Rectangle(100, 100, 100, 200);
  page.MoveTo(10, 10);
  page.LineTo(50, 60);  // a clear pen writes nothing but moves the pen
  EXPECT_TRUE(page.Content().empty());
  EXPECT_EQ(page.PenPos.X, 50);
  EXPECT_EQ(page.PenPos.Y, 60);
  page.PenStyle = pdfPenStyleSolid;
  page.Polyline({PdfPoint(0, 0), PdfPoint(100, 0), PdfPoint(100, 100)});
  // Three lines set up the pen, one moves to the first point, two draw the lines and the last
  // strokes the whole path at once.
  ASSERT_EQ(page.Content().size(), 7u);
  EXPECT_EQ(page.Content()[3], "0 841.89 m");
  EXPECT_EQ(page.Content()[4], "28.346 841.89 l");
  EXPECT_EQ(page.Content()[5], "28.346 813.543 l");
  EXPECT_EQ(page.Content()[6], " S");
  // A polyline leaves the pen at its last point.
  EXPECT_EQ(page.PenPos.X, 100);
  page.FillRect(PdfRect(0, 0, 100, 100));
  EXPECT_EQ(page.Content().back(), "0 813.543 28.346 28.346 re f");
  ExpectValidPdf(f.Finish(), "lines.pdf");
}

// Each clip opened by "q" has to be closed by one "Q" on the same page, whatever the caller
// forgets or repeats.
TEST_F(PdfDocTest, ClipsStayBalanced) {
  TDocFixture f;
  f.Doc.BeginDoc();
  TPdfPage& page = f.Doc.Page();
  page.RemoveClip();  // nothing open: no stray "Q"
  EXPECT_TRUE(page.Content().empty());
  page.SetClip(PdfRect(0, 0, 100, 100));
  page.SetClip(PdfRect(10, 10, 50, 50));
  EXPECT_EQ(page.ClipDepth(), 2);
  page.RemoveClip();
  page.RemoveClip();
  // The third call finds no clip open and writes nothing; a "Q" here would make the count below
  // four.
  page.RemoveClip();
  page.SetClip(PdfRect(0, 0, 10, 10));  // left open: closed when the page ends
  f.Doc.StartPage();
  // The reference taken before StartPage is still used here: the document goes on with the same
  // page object.
  EXPECT_EQ(page.ClipDepth(), 0);
  const std::string file = f.Finish();
  size_t q = 0, Q = 0;
  // Two lines in a row share the line break between them, so the search moves on by one character
  // instead of the length of the match. Otherwise the second of two adjacent "q" lines would be
  // missed.
  for (size_t p = 0; (p = file.find("\r\nq\r\n", p)) != std::string::npos; ++p) ++q;
  for (size_t p = 0; (p = file.find("\r\nQ\r\n", p)) != std::string::npos; ++p) ++Q;
  EXPECT_EQ(q, 3u);
  EXPECT_EQ(Q, 3u);
  ExpectValidPdf(file, "clips.pdf");
}

// Parentheses and backslashes get a backslash, a line break becomes \n, and characters beyond
// ASCII go out as the octal code of their Windows-1252 byte, as ü is 0xFC and so \374. pdfinfo
// then has to read the original text back.
TEST_F(PdfDocTest, InformationEntriesAreEscaped) {
  TDocFixture f;
  f.Doc.Title = "Q3 (draft) \\ final";
  f.Doc.Author = "A (b)";
  f.Doc.Subject = "line1\nline2";
  f.Doc.Keywords = "Grüße";
  f.Doc.SetProperty_FileName("ab(cd)ef)");
  f.Doc.BeginDoc();
  const std::string file = f.Finish();
  EXPECT_NE(file.find("/Title(Q3 \\(draft\\) \\\\ final)\r\n"), std::string::npos);
  EXPECT_NE(file.find("/Author(A \\(b\\))\r\n/Subject(line1\\nline2)\r\n/Keywords(Gr\\374\\337e)\r\n"),
            std::string::npos);
  // Positions 3, 6 and 9 of the file name go into the identifier, escaped.
  EXPECT_NE(file.find("/ID [(463672500\\(\\)\\)) (463672500\\(\\)\\))]"), std::string::npos)
      << file.substr(file.size() - 200);
  std::string info;
  ExpectValidPdf(file, "title.pdf", &info);
  EXPECT_EQ(InfoField(info, "Title"), "Q3 (draft) \\ final");
  EXPECT_EQ(InfoField(info, "Author"), "A (b)");
  EXPECT_EQ(InfoField(info, "Keywords"), "Grüße");
}

// The identifier is the date and time as a day number with four decimals and no point, followed by
// characters 3, 6 and 9 of the file name, counted from 1. 11 December 2026 is day 46367 and six
// o'clock is 0.2500 of it, which gives 463672500; "report.pdf" adds p, t and d.
TEST_F(PdfDocTest, FileIdentifier) {
  TPdfDoc doc;
  doc.Clock = [] { return EncodeDateTime(2026, 12, 11, 6, 0, 0, 0); };
  doc.FileNameChanged();
  EXPECT_EQ(doc.FileIdent(), "463672500");
  doc.SetProperty_FileName("report.pdf");
  EXPECT_EQ(doc.FileIdent(), "463672500ptd");
  // The clock moves on by an hour first, so an identifier made anew for the same name would show.
  // Seven o'clock is 0.2917 of the day, as the next name proves.
  doc.Clock = [] { return EncodeDateTime(2026, 12, 11, 7, 0, 0, 0); };
  doc.SetProperty_FileName("report.pdf");  // unchanged name: identifier kept
  EXPECT_EQ(doc.FileIdent(), "463672500ptd");
  doc.SetProperty_FileName("a b c d");  // "b" at position 3; the blank at 6 is skipped
  // The name has only seven characters, so position 9 adds nothing.
  EXPECT_EQ(doc.FileIdent(), "463672917b");
}

// Numbers are rounded to three decimals and lose their trailing zeros, and a small negative value
// becomes "0", never "-0". Colours hold red in the lowest byte, so 0x0000FF is red, and each byte
// is divided by 255: 0x80 gives 128/255 = 0.502.
TEST_F(PdfDocTest, NumbersAndColours) {
  struct Num {
    double V;
    const char* Text;
  } nums[] = {{1.0, "1"},      {0.5, "0.5"},         {28.346456, "28.346"}, {0, "0"},
              {-0.0001, "0"},  {-12.25, "-12.25"},   {841.889763, "841.89"}, {1234567.0, "1234567"},
              {0.0005, "0.001"}, {2.0 / 3.0, "0.667"}};
  for (const Num& n : nums) EXPECT_EQ(FloatToPdf(n.V), n.Text) << n.V;
  struct Col {
    int32_t C;
    const char* Text;
  } cols[] = {{0x0000FF, "1 0 0"}, {0x808080, "0.502 0.502 0.502"}, {0xFFFFFF, "1 1 1"}, {0xFF0000, "0 0 1"},
              {-2147483643, "1 1 1"} /* system colour 5, the window colour */};
  for (const Col& c : cols) EXPECT_EQ(ColorToPdfColor(c.C), c.Text) << c.C;
}

// PDF numbers need a point and no grouping whatever the locale. Under this one a number written
// through a stream would come out as "1.234,5" for 1234.5.
TEST_F(PdfDocTest, CommaLocaleChangesNoNumber) {
  struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The locale takes ownership of the facet. The combined locale has no name, so making it global
  // leaves the C locale as it was, and that one has to be switched separately below.
  const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  // A C locale with "," decimals as well, when the machine can build one.
  test_support::TempDir dir("quarn-locale-");
  std::string cLocale;
  if (RunTool("localedef -i de_DE -f UTF-8 " + Quote(dir.Path() + "/de_DE.UTF-8")).ExitCode == 0) {
    ::setenv("LOCPATH", dir.Path().c_str(), 1);
    // The name is kept only if the switch worked, so the check of the probe is skipped on a
    // machine without the locale.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8")) cLocale = "de_DE.UTF-8";
  }
  char probe[32];
  // Taken while the locale is active and compared after it is restored: "0,5" proves that the
  // numbers above and below were really written under a comma locale.
  std::snprintf(probe, sizeof(probe), "%.1f", 0.5);
  EXPECT_EQ(FloatToPdf(28.346456), "28.346");
  EXPECT_EQ(FloatToPdf(1234.5), "1234.5");
  TDocFixture f;
  f.Doc.BeginDoc();
  f.Doc.Page().Rectangle(100, 100, 200, 200);
  const std::string file = f.Finish();
  // Both locales and the environment go back before the checks, because the tools started by
  // ExpectValidPdf inherit the environment.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  std::locale::global(saved);
  EXPECT_NE(file.find("28.346 785.197 28.346 28.346 re B"), std::string::npos);
  EXPECT_NE(file.find("/MediaBox [ 0 0 596.126 841.89 ]"), std::string::npos);
  if (!cLocale.empty()) {
    EXPECT_STREQ(probe, "0,5") << "the C locale did not change";
  }
  ExpectValidPdf(file, "locale.pdf");
}

// Text is read in the current charset and written as Windows-1252, with octal escapes beyond
// ASCII. Braces are escaped in octal too, and a character that Windows-1252 lacks becomes "?".
TEST_F(PdfDocTest, TextStrings) {
  struct Case {
    const char* Charset;
    std::string In;
    std::string Out;
  } cases[] = {
      {"utf-8", "\xC3\xA9", "\\351"},
      {"", "\xC3\xA9", "\\351"},
      {"windows-1252", "\xE9", "\\351"},
      {"WIN1252", "\xE9", "\\351"},
      {"iso-8859-1", "\xE9", "\\351"},
      {"utf-8", "a{b}", "a\\173b\\175"},
      {"utf-8", "(x)\\", "\\(x\\)\\\\"},
      {"utf-8", "a\nb\rc", "a\\nb\\rc"},
      {"utf-8", "\xE2\x82\xAC", "\\200"},          // the euro sign is 0x80 in Windows-1252
      {"utf-8", "\xE6\x97\xA5", "?"},              // outside Windows-1252
      {"utf-8", "z", "z"},
  };
  for (const Case& c : cases) {
    SetPDFTextCharset(c.Charset);
    EXPECT_EQ(TextToPdfText(c.In), c.Out) << c.Charset << " " << c.In;
  }
  SetPDFTextCharset("utf-8");
  // 0xE9 is 233 = 3 * 64 + 5 * 8 + 1.
  EXPECT_EQ(IntToOctal(0xE9), "351");
}

// The catalog reaches the charset through a table of services; a call through the table has to
// change the same setting the writer reads.
TEST_F(PdfDocTest, CatalogHookSetsTheCharset) {
  InstallPdfCatalogServices();
  const TCatalogServices& services = CatalogServices;
  // Stops the test before an unset service would be called.
  ASSERT_TRUE(services.SetPDFTextCharSet);
  services.SetPDFTextCharSet("iso-8859-1");
  EXPECT_EQ(PDFTextCharset(), "iso-8859-1");
  SetPDFTextCharset("utf-8");
}

// ASCII85 back to bytes, for the round trips below.
std::string DecodeAscii85(std::string_view s) {
  std::string out;
  // v gathers the base-85 digits of the current group and n counts them; after the fifth digit the
  // four bytes are taken out from the highest down.
  uint32_t v = 0;
  int n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '~') break;
    // "z" stands for four zero bytes, and only between groups.
    if (s[i] == 'z' && n == 0) {
      out.append(4, '\0');
      continue;
    }
    v = v * 85 + static_cast<uint32_t>(s[i] - 33);
    if (++n == 5) {
      for (int k = 3; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
      v = 0;
      n = 0;
    }
  }
  if (n > 0) {
    const int keep = n - 1;
    // A short group of n characters holds n - 1 bytes. The missing digits are filled with 84, the
    // highest, because the encoder cut them off; filling with 0 could make the last kept byte one
    // too low.
    for (; n < 5; ++n) v = v * 85 + 84;
    for (int k = 3; k >= 4 - keep; --k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  return out;
}

// Covers the short forms: four zero bytes shrink to "z", but a single zero byte gives "!!", since
// a shortened group may not use "z". Five zero bytes show both in one text.
TEST_F(PdfDocTest, Ascii85Table) {
  struct Case {
    std::string In;
    std::string Out;
  } cases[] = {{std::string(4, '\0'), "z~>"}, {"", "~>"}, {std::string(1, '\0'), "!!~>"}, {"xyz", "G^4T~>"},
               {std::string(8, '\0'), "zz~>"}, {std::string("\0\0\0\0\0", 5), "z!!~>"},
               {"Man ", "9jqo^~>"}};
  for (const Case& c : cases) {
    TMemoryStream src, dst;
    src.WriteString(c.In);
    EncodeAscii85(src, dst);
    EXPECT_EQ(std::string(dst.View()), c.Out);
    // The destination is left at its end, ready for more output.
    EXPECT_EQ(dst.GetPosition(), static_cast<int64_t>(c.Out.size()));
    EXPECT_EQ(DecodeAscii85(dst.View()), c.In);
  }
}

TEST_F(PdfDocTest, FlateRoundTrip) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>((i * 7919) % 251);
  TMemoryStream dst;
  CompressZlib(data.data(), static_cast<int64_t>(data.size()), dst);
  EXPECT_TRUE(std::string(dst.View()).ends_with("~>"));
  const std::string deflated = DecodeAscii85(dst.View());
  // Guards the look at the first byte below.
  ASSERT_GE(deflated.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(deflated[0]), 0x78);  // zlib header
  std::string back(data.size(), '\0');
  // Goes in as the room available and comes back as the number of bytes unpacked.
  uLongf len = static_cast<uLongf>(back.size());
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &len,
                       reinterpret_cast<const Bytef*>(deflated.data()), static_cast<uLong>(deflated.size())),
            Z_OK);
  EXPECT_EQ(back, data);
  TMemoryStream none;
  // Without a buffer nothing is written, not even the end marker, whatever the size says.
  CompressZlib(nullptr, 10, none);
  EXPECT_EQ(none.GetSize(), 0);
}

TEST_F(PdfDocTest, PiecesEncodeAsTheirWhole) {
  // Data of several kinds and lengths, given to the encoder in pieces of several sizes: the
  // result is byte for byte what the whole gives, in both encodings.
  std::string pattern;
  // Unsigned on purpose: the last product, 300006 * 7919 = 2375747514, is too large for a signed
  // 32-bit int but fits here.
  for (uint32_t i = 0; i < 300007; ++i) pattern += static_cast<char>((i * 7919u) % 251u);
  // Long runs of zeros give mostly "z" groups. The odd length leaves three bytes over for the
  // shortened last group.
  std::string sparse(200003, '\0');
  sparse[0] = sparse[100000] = '\x7F';
  const std::vector<std::pair<std::string, std::string>> data = {
      {"empty", ""}, {"one", "x"}, {"five zeros", std::string(5, '\0')}, {"pattern", pattern}, {"sparse", sparse}};
  for (const auto& [name, bytes] : data)
    for (const bool deflate : {false, true}) {
      TMemoryStream whole;
      if (deflate)
        CompressZlib(bytes.data(), static_cast<int64_t>(bytes.size()), whole);
      else
        EncodeAscii85(bytes.data(), static_cast<int64_t>(bytes.size()), whole);
      // Sizes 1, 3, 7 and 65539 cut through the groups of four, 4 keeps to them, and the last size
      // hands over everything in one call. For the empty data no Write happens at all, and Finish
      // alone has to produce the result.
      for (const size_t piece : {size_t(1), size_t(3), size_t(4), size_t(7), size_t(65539), bytes.size() + 1}) {
        if (piece < 7 && bytes.size() > 100000 && deflate) continue;  // deflate in single bytes is slow, not different
        TMemoryStream pieces;
        TPdfStreamEncoder encoder(deflate, pieces);
        for (size_t at = 0; at < bytes.size(); at += piece)
          encoder.Write(bytes.data() + at, static_cast<int64_t>(std::min(piece, bytes.size() - at)));
        encoder.Finish();
        // A second end marker would make the result differ from the whole.
        encoder.Finish();  // once only
        EXPECT_TRUE(pieces.View() == whole.View())
            << name << (deflate ? " deflated" : "") << " in pieces of " << piece << ": " << pieces.View().size()
            << " bytes against " << whole.View().size();
      }
    }
}

// Without a stream the document writes a file of its own, here under the default name in the
// catalog root folder. It appears under its name only when EndDoc has completed it.
TEST_F(PdfDocTest, WritesAFileWhenNoStreamIsSet) {
  test_support::TempDir dir("quarn-pdffile-");
  SetDefaultCatalogFolder(dir.Path());
  {
    TPdfDoc doc;
    doc.BeginDoc();
    EXPECT_FALSE(std::filesystem::exists(dir / "File.pdf")) << "no part of a document under its name";
    doc.EndDoc();
  }
  // Read now, because the next document removes the file when it begins.
  const std::string bytes = test_support::ReadFile(dir / "File.pdf");
  {
    // A document that is not ended leaves no part of it, under its name or beside it (the
    // old file went when the new one began).
    TPdfDoc doc;
    doc.SetProperty_FileName(dir / "File.pdf");
    doc.BeginDoc();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "File.pdf"));
  std::vector<std::string> left;
  // The document above is already destroyed here; its destructor has to have cleared away the
  // partial file.
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(bytes.rfind("%PDF-1.3", 0), 0u);
  ExpectValidPdf(bytes, "file.pdf");
  {
    TPdfDoc doc;
    doc.SetProperty_FileName(dir / "missing-folder/x.pdf");
    EXPECT_THROW(doc.BeginDoc(), Exception);
  }
  // The folder is a setting of the whole program and would otherwise still point into this test's
  // directory.
  SetDefaultCatalogFolder("");
}

TEST_F(PdfDocTest, PagesInOrder) {
  TDocFixture f;
  f.Doc.BeginDoc();
  f.Doc.Page().FillRect(PdfRect(0, 0, 100, 100));
  f.Doc.StartPage();
  f.Doc.StartPage();
  const std::string file = f.Finish();
  // Each page takes two numbers, its content first and then the page object, so three pages
  // starting at object 4 are 5, 7 and 9.
  EXPECT_EQ(f.Doc.Pages(), (std::vector<int>{5, 7, 9}));
  EXPECT_NE(file.find("/Kids [\r\n5 0 R\r\n7 0 R\r\n9 0 R\r\n]\r\n/Count 3\r\n"), std::string::npos);
  std::string info;
  ExpectValidPdf(file, "pages.pdf", &info);
  EXPECT_EQ(InfoField(info, "Pages"), "3");
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Runs the same changes on the stream and on a plain string and compares the two, with positions
// chosen around the block boundaries.
TEST(PdfOutputStreamTest, BlocksBehaveAsOneBuffer) {
  TPdfOutputStream s;
  std::string expected;
  const int64_t b = TPdfOutputStream::cBlockSize;
  // Writes across block boundaries, an overwrite in the middle, and a gap past the end.
  std::string chunk;
  for (int i = 0; i < 7000; ++i) chunk += static_cast<char>('a' + i % 26);
  for (int k = 0; k < 80; ++k) {
    s.WriteBuffer(chunk.data(), static_cast<int64_t>(chunk.size()));
    expected += chunk;
  }
  // 80 * 7000 = 560000 bytes against 2 * 262144 = 524288, so the data reaches a third block.
  ASSERT_GT(s.GetSize(), 2 * b);
  // Three bytes fall into the first block and three into the second; the size must not change.
  s.SetPosition(b - 3);
  s.WriteString("XXXXXX");
  expected.replace(static_cast<size_t>(b - 3), 6, "XXXXXX");
  // Seeking past the end is allowed, and the write then fills the ten skipped bytes with zeros.
  s.SetPosition(s.GetSize() + 10);
  s.WriteString("end");
  expected += std::string(10, '\0') + "end";
  EXPECT_EQ(s.GetSize(), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(s.DataString(), expected);
  s.SetPosition(b - 5);
  char buf[10];
  ASSERT_EQ(s.Read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), expected.substr(static_cast<size_t>(b - 5), 10));
  s.SetSize(5);
  EXPECT_EQ(s.DataString(), expected.substr(0, 5));
  // Growing again must show zeros, not the bytes "fgh" that stood there before the stream was cut
  // to five.
  s.SetSize(8);
  EXPECT_EQ(s.DataString(), expected.substr(0, 5) + std::string(3, '\0'));
}

}  // namespace
}  // namespace quarn
