// The face cache over the installed fonts (fonts-liberation2, fonts-dejavu-core): what
// fontconfig picks, the face's tables as read by a small reader of our own here, widths
// against the published metrics of the faces Liberation is metric-compatible with, many
// threads asking at once, and the multi-line text height.
#include "documents/FontFaces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

// The few sfnt fields the tests compare, read straight from the file's tables.
struct TSfntFacts {
  bool Ok = false;
  int UnitsPerEm = 0;
  int WinAscent = 0, WinDescent = 0;
  int FsType = 0;
  double ItalicAngle = 0;
  int FirstAdvance = 0;  // hmtx entry 0
};

TSfntFacts ReadSfnt(const std::string& bytes) {
  TSfntFacts f;
  auto u16 = [&](size_t o) { return (static_cast<uint8_t>(bytes[o]) << 8) | static_cast<uint8_t>(bytes[o + 1]); };
  auto u32 = [&](size_t o) { return (static_cast<uint32_t>(u16(o)) << 16) | static_cast<uint32_t>(u16(o + 2)); };
  if (bytes.size() < 12) return f;
  const int tables = u16(4);
  size_t os2 = 0, head = 0, post = 0, hmtx = 0;
  for (int i = 0; i < tables; ++i) {
    const size_t rec = 12 + 16 * static_cast<size_t>(i);
    if (rec + 16 > bytes.size()) return f;
    const std::string tag = bytes.substr(rec, 4);
    const size_t offset = u32(rec + 8);
    if (tag == "OS/2") os2 = offset;
    if (tag == "head") head = offset;
    if (tag == "post") post = offset;
    if (tag == "hmtx") hmtx = offset;
  }
  if (!os2 || !head || !post || !hmtx) return f;
  f.UnitsPerEm = u16(head + 18);
  f.FsType = u16(os2 + 8);
  f.WinAscent = u16(os2 + 74);
  f.WinDescent = u16(os2 + 76);
  f.ItalicAngle = static_cast<int32_t>(u32(post + 4)) / 65536.0;
  f.FirstAdvance = u16(hmtx);
  f.Ok = true;
  return f;
}

class FontFacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(std::filesystem::exists("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf") &&
                            std::filesystem::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
        << "fonts-liberation2 and fonts-dejavu-core are not installed";
  }
};

TEST_F(FontFacesTest, FontconfigPicksTheMetricCompatibleFaces) {
  const struct {
    const char* Asked;
    bool Bold, Italic;
    const char* Family;
    const char* Style;
  } cases[] = {
      {"Arial", false, false, "Liberation Sans", "Regular"},
      {"arial", true, false, "Liberation Sans", "Bold"},
      {"Arial", true, true, "Liberation Sans", "Bold Italic"},
      {"Times New Roman", false, false, "Liberation Serif", "Regular"},
      {"Times New Roman", false, true, "Liberation Serif", "Italic"},
      {"Courier New", false, false, "Liberation Mono", "Regular"},
      {"DejaVu Sans", false, false, "DejaVu Sans", "Book"},
      {"DejaVu Sans", false, true, "DejaVu Sans", "Oblique"},
  };
  for (const auto& c : cases) {
    const TFontFace& face = GetFontFace(c.Asked, c.Bold, c.Italic);
    EXPECT_EQ(face.FamilyName(), c.Family) << c.Asked;
    EXPECT_EQ(face.StyleName(), c.Style) << c.Asked;
    EXPECT_EQ(face.AskedName(), c.Asked);
    EXPECT_EQ(face.Bold(), c.Bold);
    EXPECT_EQ(face.Italic(), c.Italic);
  }
  // The name is compared without regard to case: one entry for "Arial" and "ARIAL".
  EXPECT_EQ(&GetFontFace("Arial"), &GetFontFace("ARIAL"));
  EXPECT_NE(&GetFontFace("Arial"), &GetFontFace("Arial", true));
  // A family nobody installed gets a substitute, not an error; "" is the default face.
  EXPECT_FALSE(GetFontFace("No Such Family 7f3a").FamilyName().empty());
  EXPECT_FALSE(GetFontFace("").FamilyName().empty());
  EXPECT_FALSE(GetFontFace(std::string_view("Arial\0:bold", 11)).Bold());
}

TEST_F(FontFacesTest, TablesAreThoseOfTheFile) {
  for (const auto& [asked, italic] : {std::pair{"Arial", false}, std::pair{"DejaVu Sans", true},
                                      std::pair{"Courier New", false}, std::pair{"Times New Roman", true}}) {
    const TFontFace& face = GetFontFace(asked, false, italic);
    SCOPED_TRACE(face.FilePath());
    const std::string file = test_support::ReadFile(face.FilePath());
    const TSfntFacts facts = ReadSfnt(file);
    ASSERT_TRUE(facts.Ok);
    EXPECT_EQ(face.FontData(), file);
    EXPECT_TRUE(face.IsSingleTrueType());
    EXPECT_EQ(face.FaceIndex(), 0);
    EXPECT_EQ(face.UnitsPerEm(), facts.UnitsPerEm);
    EXPECT_EQ(face.WinAscent(), facts.WinAscent);
    EXPECT_EQ(face.WinDescent(), facts.WinDescent);
    EXPECT_EQ(face.FsType(), facts.FsType);
    EXPECT_EQ(face.Embeddable(), (facts.FsType & 0x0202) == 0);
    EXPECT_DOUBLE_EQ(face.ItalicAngle(), facts.ItalicAngle);
  }
  EXPECT_LT(GetFontFace("DejaVu Sans", false, true).ItalicAngle(), -5);
}

// Liberation Sans has the advance widths of the face it stands in for; these are that face's
// published widths in thousandths of the em.
TEST_F(FontFacesTest, WidthsAt1000PointsAreSane) {
  const TFontFace& sans = GetFontFace("Arial");
  const auto& widths = sans.Cp1252Widths1000();
  const struct {
    uint8_t Code;
    int Width;
  } arial[] = {{' ', 278}, {'a', 556}, {'W', 944}, {'i', 222}, {'M', 833}, {'1', 556}, {0xE9, 556},
               {0xDF, 611}, {0x80, 556}, {0x97, 1000}, {0x95, 350}, {0x85, 1000}, {0xFC, 556}};
  for (const auto& c : arial)
    EXPECT_NEAR(widths[c.Code] * 72.0 / 96, c.Width, 1.0) << "code " << int(c.Code);
  // The device pixels are those of 1000 points on a 96-dpi device (1333 to the em).
  EXPECT_EQ(TFontFace::EmPixelsOfPoints(1000), 1333);
  EXPECT_EQ(TFontFace::EmPixelsOfPoints(10), 13);
  EXPECT_EQ(widths['a'], sans.CharWidth(U'a', 1333));
  // Ascent and descent from the OS/2 Windows metrics, in thousandths of the em: 905 and 212.
  const TFaceLineMetrics m = sans.Metrics1000();
  EXPECT_NEAR(m.Ascent * 0.75, 905, 1);
  EXPECT_NEAR(m.Descent * 0.75, 212, 1);
  EXPECT_EQ(m.Height, m.Ascent + m.Descent);

  // Every printable code of the mono face is 600 thousandths wide.
  const auto& mono = GetFontFace("Courier New").Cp1252Widths1000();
  for (int c = 32; c < 127; ++c) EXPECT_NEAR(mono[c] * 0.75, 600, 1) << c;
  // Undefined codes of Windows-1252 get the missing glyph's width, not 0.
  EXPECT_EQ(Cp1252ToUnicode(0x81), 0u);
  EXPECT_EQ(widths[0x81], sans.CharWidth(0x10FFFD, 1333));
  EXPECT_GT(widths[0x81], 0);
  EXPECT_EQ(Cp1252ToUnicode(0x80), 0x20ACu);
  EXPECT_EQ(Cp1252ToUnicode(0xE9), 0xE9u);

  // UTF-8 text is measured by character: "é" once, not its two bytes.
  EXPECT_EQ(sans.TextWidth("\xC3\xA9", 1333), widths[0xE9]);
  EXPECT_EQ(sans.TextWidth("Gr\xC3\xBC\xC3\x9F" "e", 16),
            sans.CharWidth(U'G', 16) + sans.CharWidth(U'r', 16) + sans.CharWidth(0xFC, 16) + sans.CharWidth(0xDF, 16) +
                sans.CharWidth(U'e', 16));
  // A broken sequence is one replacement character per byte, never a read past the end.
  EXPECT_EQ(Utf8ToCodePoints("a\xC3"), (std::u32string{U'a', 0xFFFD}));
  EXPECT_EQ(Utf8ToCodePoints("\xE0\x80\xAF"), (std::u32string{0xFFFD, 0xFFFD, 0xFFFD}));
  EXPECT_EQ(Utf8ToCodePoints("\xED\xA0\x80"), (std::u32string{0xFFFD, 0xFFFD, 0xFFFD}));
  EXPECT_EQ(Utf8ToCodePoints("\xF0\x9F\x98\x80"), std::u32string{0x1F600});
}

TEST_F(FontFacesTest, SixteenThreadsAskingAtOnceLoadTheFaceOnce) {
  TFontFaceCache& cache = TFontFaceCache::Instance();
  const int loadsBefore = cache.FileLoads();
  const int facesBefore = cache.FaceCount();
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<const TFontFace*> got(kThreads, nullptr);
  std::vector<int> widths(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const TFontFace& face = GetFontFace("DejaVu Serif", true, true);
      got[i] = &face;
      widths[i] = face.TextWidth("Quarn reports", 1333);
    });
  for (auto& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(got[i], got[0]);
    EXPECT_EQ(widths[i], widths[0]);
  }
  EXPECT_EQ(got[0]->FamilyName(), "DejaVu Serif");
  EXPECT_EQ(got[0]->StyleName(), "Bold Italic");
  EXPECT_EQ(cache.FileLoads() - loadsBefore, 1);
  EXPECT_EQ(cache.FaceCount() - facesBefore, 1);
}

// Line counts of the mono face ("Courier New"), whose characters are all one width: at 16
// pixels to the em a character is round(16 x advance / em) pixels wide.
TEST_F(FontFacesTest, MultiLineTextHeight) {
  const TFontFace& mono = GetFontFace("Courier New");
  const TSfntFacts facts = ReadSfnt(mono.FontData());
  ASSERT_TRUE(facts.Ok);
  const int cw = static_cast<int>(std::lround(16.0 * facts.FirstAdvance / facts.UnitsPerEm));
  const int lh = static_cast<int>(std::lround(16.0 * facts.WinAscent / facts.UnitsPerEm) +
                                  std::lround(16.0 * facts.WinDescent / facts.UnitsPerEm));
  ASSERT_EQ(cw, 10);
  const struct {
    const char* Text;
    int MaxWidth;  // in characters of the mono face
    bool Wordwrap;
    int Lines;
  } cases[] = {
      {"aaaa bbbb cccc", 9, true, 2},     // "aaaa bbbb" fills nine characters
      {"aaaa bbbb cccc", 8, true, 3},
      {"aaaa bbbb cccc", 14, true, 1},
      {"aaaa bbbb cccc", 13, true, 2},
      {"", 5, true, 1},
      {"", 5, false, 1},
      {"abc\r\ndef", 20, true, 2},
      {"abc\r\ndef", 20, false, 1},       // one line without word wrap
      {"abc\n", 20, true, 1},             // a break at the end opens no line
      {"abc\r\n\r\n", 20, true, 2},
      {"a\n\nb", 20, true, 3},
      {"a\n\rb", 20, true, 3},            // LF then CR: two breaks
      {"a\r\rb", 20, true, 3},
      {"averyveryverylongword x", 5, true, 2},  // a long word keeps a line of its own, unbroken
      {"x averyveryverylongword", 5, true, 2},
      {"   aaaa", 6, true, 1},            // the first word of a line never moves
      {"aaaa          ", 4, true, 1},     // trailing blanks open no line
      {"aa bb cc dd ee", 0, true, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetMultLineTextHeight(c.Text, c.MaxWidth * cw, "Courier New", -16, false, false, false, false, c.Wordwrap),
              c.Lines * lh)
        << testing::PrintToString(std::string(c.Text)) << " in " << c.MaxWidth;
  }
  // A positive size is the cell height: ascent + descent of 18 pixels is 16 to the em here.
  EXPECT_EQ(mono.EmPixelsOfHeight(lh), 16);
  EXPECT_EQ(GetMultLineTextHeight("aaaa bbbb", 9 * cw, "Courier New", lh, false, false, true, true, true), lh);
  // Underline and strike-out change no measure; bold picks the bold face.
  EXPECT_EQ(GetMultLineTextHeight("a b", 100, "Arial", -13, false, false, true, true, true),
            GetMultLineTextHeight("a b", 100, "Arial", -13, false, false, false, false, true));
}

}  // namespace
}  // namespace quarn
