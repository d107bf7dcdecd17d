// Images of the PDF writer: fitting, samples, soft masks and the object order, checked with
// pdfimages and pdftoppm on pictures made by a real encoder.
#include "documents/PdfImage.h"

#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <zlib.h>

#include "documents/DeviceGraphics.h"
#include "documents/PdfDoc.h"
#include "tests/support/PdfTestTools.h"
#include "tests/support/PictureBombs.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using pdftest::Quote;
using pdftest::RunTool;

const char* kConvert = "/usr/bin/convert";

// Out is declared before Doc, so it is destroyed after it and the pointer handed to SetOutStream
// stays valid for the document's whole life.
struct TDocFixture {
  TMemoryStream Out;
  TPdfDoc Doc;
  TDocFixture() {
    Doc.SetOutStream(&Out);
    Doc.BeginDoc();
  }
  std::string Finish() {
    Doc.EndDoc();
    return std::string(Out.View());
  }
};

std::string Dir() { return test_support::ProgramTempDir("quarn-pdfimage-"); }

// Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function with a
// result; the path comes back even when the check fails. Callers that loop reuse one name and
// overwrite the file.
std::string SavePdf(const std::string& ABytes, const std::string& AName) {
  const std::string path = Dir() + "/" + AName;
  test_support::WriteFile(path, ABytes);
  const auto check = RunTool("qpdf --check " + Quote(path));
  EXPECT_EQ(check.ExitCode, 0) << check.Output;
  EXPECT_EQ(check.Output.find("WARNING"), std::string::npos) << check.Output;
  return path;
}

// A bitmap held in memory: rows padded to 4 bytes, stored bottom-up unless TopDown.
struct TBitmap {
  int64_t W = 0, H = 0;
  int Bits = 24;
  bool TopDown = false;
  std::vector<uint8_t> Palette;  // BGRX entries
  std::vector<uint8_t> Data;
  bool Alpha = false;
  // The view points into Palette and Data, so the bitmap must stay alive and must not be resized
  // while the view is in use.
  TPdfBitmapView View() const {
    TPdfBitmapView v;
    v.Width = W;
    v.Height = TopDown ? -H : H;
    v.BitCount = Bits;
    v.Palette = Palette.empty() ? nullptr : Palette.data();
    v.PaletteCount = static_cast<int64_t>(Palette.size() / 4);
    v.Bits = Data.data();
    v.BitsSize = static_cast<int64_t>(Data.size());
    v.HasAlpha = Alpha;
    return v;
  }
  int64_t Stride() const { return BytesPerScanline(W, Bits, 32); }
  // The bytes of image row y (from the top).
  uint8_t* Row(int64_t y) { return Data.data() + (TopDown ? y : H - 1 - y) * Stride(); }
};

TBitmap MakeBitmap(int64_t w, int64_t h, int bits, bool topDown = false) {
  TBitmap b;
  b.W = w;
  b.H = h;
  b.Bits = bits;
  b.TopDown = topDown;
  // Stride reads W and Bits, so they are set first. The zeroed data means black pixels, and alpha
  // 0 at 32 bits.
  b.Data.assign(static_cast<size_t>(b.Stride() * h), 0);
  return b;
}

// The raw samples of an image: ASCII85 and Flate undone.
std::string Samples(TPdfImage& AImage) {
  std::string_view s = AImage.CodeStream().View();
  std::string bytes;
  uint32_t v = 0;
  int n = 0;
  for (char c : s) {
    // The tilde opens the end marker of ASCII85 data.
    if (c == '~') break;
    // A lone z stands for four zero bytes, and only between groups.
    if (c == 'z' && n == 0) {
      bytes.append(4, '\0');
      continue;
    }
    // Five base-85 digits, counted from the character 33, build one 32-bit value that is written
    // out high byte first.
    v = v * 85 + static_cast<uint32_t>(c - 33);
    if (++n == 5) {
      for (int k = 3; k >= 0; --k) bytes += static_cast<char>((v >> (8 * k)) & 0xFF);
      v = 0;
      n = 0;
    }
  }
  if (n > 0) {
    // A short last group of n digits carries n - 1 bytes. It is padded with the highest digit, 84,
    // so that the kept high bytes come out right: two digits give one byte, taken from bits 24 to
    // 31.
    const int keep = n - 1;
    for (; n < 5; ++n) v = v * 85 + 84;
    for (int k = 3; k >= 4 - keep; --k) bytes += static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  if (AImage.CompressMode() == cmNone) return bytes;
  // The expected size is known from the image, so a stream that unpacks to more makes uncompress
  // fail, and one that unpacks to less shows up in the resized string.
  std::string out(static_cast<size_t>(AImage.Width() * AImage.Height() * (AImage.Masked() ? 1 : 3)), '\0');
  uLongf len = static_cast<uLongf>(out.size());
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(bytes.data()),
                 static_cast<uLong>(bytes.size())) != Z_OK)
    return "<bad flate>";
  out.resize(len);
  return out;
}

class PdfImageTest : public ::testing::Test {
 protected:
  // The tests depend on real external tools, so their presence is checked before each one runs.
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("qpdf") && pdftest::HaveTool("pdfimages") && pdftest::HaveTool("pdftoppm"))
        << "qpdf and poppler-utils are not installed";
    QUARN_REQUIRE_REAL_PART(pdftest::HaveTool(kConvert)) << "imagemagick is not installed";
  }
};

TEST_F(PdfImageTest, FitsWithoutDistorting) {
  struct Case {
    int64_t W, H;
    // A wide, a tall and a square picture in the same square. The first scales by 20 to 2000 x
    // 1000 and leaves 500 units free above and below.
    TPdfRect Placed;
  } cases[] = {{100, 50, {0, 500, 2000, 1500}}, {50, 100, {500, 0, 1500, 2000}}, {40, 40, {0, 0, 2000, 2000}}};
  for (const Case& c : cases) {
    TDocFixture f;
    TBitmap b = MakeBitmap(c.W, c.H, 24);
    f.Doc.Page().DrawImage(TPdfRect{0, 0, 2000, 2000}, c.W, c.H, b.View());
    const auto& content = f.Doc.Page().Content();
    ASSERT_EQ(content.size(), 4u);
    EXPECT_EQ(content[0], "q");
    EXPECT_EQ(content[1], f.Doc.Page().RectToPdfImage(c.Placed) + " cm");
    EXPECT_EQ(content[2], "/Im0 Do");
    EXPECT_EQ(content[3], "Q");
    SavePdf(f.Finish(), "fit.pdf");
  }
  TDocFixture f;
  // The loop takes its expected matrix from RectToPdfImage itself, so this literal pins down the
  // numbers: the width of 2000 less 1 is 1999 units, or 566.646 points.
  EXPECT_EQ(f.Doc.Page().RectToPdfImage(TPdfRect{0, 500, 2000, 1500}), "566.646 0 0 283.181 0 416.693");
  f.Finish();
}

TEST_F(PdfImageTest, NothingForUnusableBitmaps) {
  TBitmap good = MakeBitmap(4, 4, 24);
  TBitmap shortData = good;
  // Four rows of 12 bytes need 48; one byte less must be refused.
  shortData.Data.resize(shortData.Data.size() - 1);
  TBitmap twoBit = MakeBitmap(4, 4, 2);
  TBitmap zero = MakeBitmap(0, 0, 24);
  TBitmap huge = good;
  // The size is changed after the data was made, so the bitmap claims ten billion pixels without
  // allocating them.
  huge.W = 100000;
  huge.H = 100000;
  struct Case {
    const char* Name;
    TPdfRect Rect;
    int64_t W, H;
    // These views borrow from the bitmaps above, which therefore have to outlive the loop.
    TPdfBitmapView View;
  } cases[] = {{"empty rect", {10, 10, 10, 100}, 4, 4, good.View()},
               {"short pixel data", {0, 0, 100, 100}, 4, 4, shortData.View()},
               {"2-bit depth", {0, 0, 100, 100}, 4, 4, twoBit.View()},
               {"zero size", {0, 0, 100, 100}, 0, 0, zero.View()},
               {"past the pixel cap", {0, 0, 100, 100}, 100000, 100000, huge.View()}};
  for (const Case& c : cases) {
    TDocFixture f;
    f.Doc.Page().DrawImage(c.Rect, c.W, c.H, c.View);
    EXPECT_TRUE(f.Doc.Page().Content().empty()) << c.Name;
    // The image list is checked as well as the content, since an entry added before a refusal
    // would still be written to the file.
    EXPECT_TRUE(f.Doc.Images().empty()) << c.Name;
    SavePdf(f.Finish(), "unusable.pdf");
  }
}

TEST_F(PdfImageTest, SamplesPerDepth) {
  // 8-bit palette: three bytes a pixel from the colour table; an index past it is black.
  TBitmap pal = MakeBitmap(3, 1, 8);
  pal.Palette = {0x10, 0x20, 0x30, 0, 0xFF, 0x00, 0x00, 0};  // (B,G,R): #302010, blue
  pal.Row(0)[0] = 0;
  pal.Row(0)[1] = 1;
  // The table has two entries, so index 7 lies past its end.
  pal.Row(0)[2] = 7;
  TPdfImage palImage(pal.View(), 3, 1, cmZlib, false);
  // The length is given explicitly because the samples contain zero bytes, which would end a plain
  // literal early.
  EXPECT_EQ(Samples(palImage), std::string("\x30\x20\x10\x00\x00\xFF\x00\x00\x00", 9));
  // 1 and 4 bits.
  TBitmap mono = MakeBitmap(9, 1, 1);
  mono.Palette = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
  // Nine pixels spill into a second byte: 0x80 in each byte sets pixels 0 and 8 and leaves 1 to 7
  // clear.
  mono.Row(0)[0] = 0x80;
  mono.Row(0)[1] = 0x80;
  TPdfImage monoImage(mono.View(), 9, 1, cmNone, false);
  const std::string ms = Samples(monoImage);
  ASSERT_EQ(ms.size(), 27u);
  EXPECT_EQ(ms.substr(0, 3), "\xFF\xFF\xFF");
  EXPECT_EQ(ms.substr(3, 3), std::string(3, '\0'));
  EXPECT_EQ(ms.substr(24, 3), "\xFF\xFF\xFF");
  TBitmap nib = MakeBitmap(2, 1, 4);
  nib.Palette = {1, 2, 3, 0, 4, 5, 6, 0};
  // The high nibble is the left pixel, so the indices are 1 and then 0, and the second table entry
  // comes out first.
  nib.Row(0)[0] = 0x10;
  TPdfImage nibImage(nib.View(), 2, 1, cmZlib, false);
  EXPECT_EQ(Samples(nibImage), std::string("\x06\x05\x04\x03\x02\x01", 6));
  // 24 and 32 bits; the mask of a 24-bit bitmap is opaque, of a 32-bit one its alpha.
  TBitmap rgb = MakeBitmap(1, 2, 24);
  rgb.Row(0)[0] = 3, rgb.Row(0)[1] = 2, rgb.Row(0)[2] = 1;  // top row (B,G,R)
  TPdfImage rgbImage(rgb.View(), 1, 2, cmZlib, false);
  EXPECT_EQ(Samples(rgbImage), std::string("\x01\x02\x03\x00\x00\x00", 6));  // the top row first
  TPdfImage rgbMask(rgb.View(), 1, 2, cmZlib, true);
  EXPECT_EQ(Samples(rgbMask), "\xFF\xFF");
  TBitmap argb = MakeBitmap(1, 2, 32);
  argb.Row(0)[3] = 0x40;
  argb.Row(1)[3] = 0xC0;
  // Alpha is left false on this bitmap; the last constructor argument alone asks for the alpha
  // samples.
  TPdfImage argbMask(argb.View(), 1, 2, cmNone, true);
  EXPECT_EQ(Samples(argbMask), "\x40\xC0");
  // 16 bits (5-5-5) are widened, never read as garbage.
  TBitmap hi = MakeBitmap(1, 1, 16);
  hi.Row(0)[0] = 0x00;
  // Together the two bytes are 0x7C00, little-endian: the five red bits are all set, and 31 widens
  // to 255.
  hi.Row(0)[1] = 0x7C;  // pure red
  TPdfImage hiImage(hi.View(), 1, 1, cmZlib, false);
  EXPECT_EQ(Samples(hiImage), std::string("\xFF\x00\x00", 3));
  // Top-down rows: the same samples as the bottom-up twin.
  TBitmap up = MakeBitmap(2, 3, 24), down = MakeBitmap(2, 3, 24, true);
  for (int y = 0; y < 3; ++y)
    for (int k = 0; k < 6; ++k) up.Row(y)[k] = down.Row(y)[k] = static_cast<uint8_t>(y * 40 + k);
  TPdfImage upImage(up.View(), 2, 3, cmZlib, false), downImage(down.View(), 2, 3, cmZlib, false);
  EXPECT_EQ(Samples(upImage), Samples(downImage));
  // The header says -3 here, but the image must report a positive height.
  EXPECT_EQ(downImage.Height(), 3);
}

TEST_F(PdfImageTest, SamplesAreEachPixelsOwnAtEveryDepth) {
  // Bitmaps of every depth, odd widths, both row orders, colour tables shorter than their
  // indices: every sample is what GetPixelAt and GetAlphaAt give for its pixel.
  uint32_t seed = 12345;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  auto next = [&seed] { return static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16); };
  for (const int bits : {1, 4, 8, 16, 24, 32})
    for (const int64_t w : {1, 3, 13, 37})
      for (const bool topDown : {false, true}) {
        const int64_t h = 5;
        TBitmap b = MakeBitmap(w, h, bits, topDown);
        for (uint8_t& byte : b.Data) byte = next();
        // A 1-bit bitmap gets a single entry, so index 1 is already past the table; the other
        // depths get 11 entries for 16 or 256 possible indices.
        if (bits <= 8) b.Palette.resize(4 * (bits == 1 ? 1 : 11));  // indices past it are black
        for (uint8_t& byte : b.Palette) byte = next();
        b.Alpha = bits == 32;
        const std::string what = std::to_string(bits) + " bits, " + std::to_string(w) + " wide" + (topDown ? ", top down" : "");
        std::string colour, alpha;
        const TPdfBitmapView v = b.View();
        for (int64_t y = 0; y < h; ++y)
          for (int64_t x = 0; x < w; ++x) {
            // The row mapping is worked out here on its own, so a mistake in the writer's mapping
            // cannot cancel itself out.
            const int64_t stored = topDown ? y : h - 1 - y;
            const uint32_t c = GetPixelAt(v, b.Stride(), x, stored);
            colour += static_cast<char>(c & 0xFF), colour += static_cast<char>((c >> 8) & 0xFF);
            colour += static_cast<char>((c >> 16) & 0xFF);
            alpha += static_cast<char>(GetAlphaAt(v, b.Stride(), x, stored));
          }
        // The mask is built at every depth, including those without alpha, where it has to be 255
        // throughout.
        for (const TPdfImageCompressMode mode : {cmNone, cmZlib}) {
          TPdfImage image(v, w, h, mode, false), mask(v, w, h, mode, true);
          EXPECT_EQ(Samples(image), colour) << what;
          EXPECT_EQ(Samples(mask), alpha) << what;
        }
      }
}

TEST_F(PdfImageTest, PicturesOfFewBytesAreWrittenWhole) {
  // Pictures that claim millions of pixels from a few dozen bytes are drawn whole, every
  // pixel as its picture gives it (the cost of such a picture is the report benchmark's).
  constexpr int32_t w = 4000, h = 3000;
  struct Case {
    const char* Name;
    std::string Bytes;
    const char* Ext;
    bool Masked;
  } cases[] = {
      {"screen around one pixel", test_support::ScreenGif(w, h), "gif", true},
      {"RLE ended at once", test_support::RleBmp(w, h, test_support::RleEnded()), "bmp", false},
      {"RLE with two far pixels", test_support::RleBmp(w, h, test_support::RleTwoCorners(w, h)), "bmp", false},
  };
  for (const Case& c : cases) {
    // Guards the premise of the test: the input has to stay tiny next to its 12 million pixels.
    ASSERT_LT(c.Bytes.size(), 200u) << c.Name;
    TDeviceGraphic graphic;
    graphic.LoadFromBytes(c.Bytes, c.Ext);
    ASSERT_FALSE(graphic.IsGraphicEmpty()) << c.Name;
    ASSERT_EQ(graphic.Width(), w);
    ASSERT_EQ(graphic.Height(), h);
    TDocFixture f;
    f.Doc.Page().DrawImage(TPdfRect{0, 0, 500, 500}, w, h, graphic);
    ASSERT_EQ(f.Doc.Images().size(), c.Masked ? 2u : 1u) << c.Name;
    // The picture is the last entry; when there is a mask, that is the first one.
    TPdfImage& picture = *f.Doc.Images().back().Image;
    EXPECT_EQ(picture.Width(), w);
    EXPECT_EQ(picture.Height(), h);
    const std::string samples = Samples(picture);
    ASSERT_EQ(samples.size(), static_cast<size_t>(w) * h * 3) << c.Name;
    // The pixels each picture sets, then every other one: white for the BMPs; for the GIF
    // black and transparent but for its one white pixel.
    std::string expected(static_cast<size_t>(w) * h * 3, c.Masked ? '\0' : '\xFF');
    if (c.Masked) expected.replace(0, 3, std::string(3, '\xFF'));
    // The case is recognised by its name, so rewording that name would drop the two red pixels
    // from the expected samples.
    if (std::string(c.Name).find("two far") != std::string::npos) {
      // Byte offsets of the two corners: 3999 * 3 = 11997 for the top right and 2999 * 4000 * 3 =
      // 35988000 for the bottom left.
      const size_t topRight = (static_cast<size_t>(w) - 1) * 3, bottomLeft = static_cast<size_t>(h - 1) * w * 3;
      for (const size_t at : {topRight, bottomLeft}) expected.replace(at, 3, std::string("\xFF\0\0", 3));
    }
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 36 million
    // bytes.
    EXPECT_TRUE(samples == expected) << c.Name;
    if (c.Masked) {
      std::string alpha(static_cast<size_t>(w) * h, '\0');
      alpha[0] = '\xFF';
      EXPECT_TRUE(Samples(*f.Doc.Images().front().Image) == alpha) << c.Name;
    }
    SavePdf(f.Finish(), "few-bytes.pdf");
  }
}

TEST_F(PdfImageTest, SoftMaskObjectsAndOrder) {
  TBitmap opaque = MakeBitmap(2, 2, 24);
  TBitmap alpha = MakeBitmap(2, 2, 32);
  alpha.Alpha = true;
  {
    TDocFixture f;
    f.Doc.Page().DrawImage(TPdfRect{0, 0, 100, 100}, 2, 2, alpha.View());
    ASSERT_EQ(f.Doc.Images().size(), 2u);
    EXPECT_TRUE(f.Doc.Images()[0].Image->Masked());
    EXPECT_TRUE(f.Doc.Images()[1].Image->HasMask);
    // The mask was added first and took index 0, so the page has to draw /Im1.
    EXPECT_EQ(f.Doc.Page().Content()[2], "/Im1 Do");
    const std::string file = f.Finish();
    // The picture first, naming the next object (the grey mask) as its soft mask.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(file, m, std::regex("\r\n([0-9]+) 0 obj\r\n<<\r\n/Type /XObject\r\n/Subtype "
                                                      "/Image\r\n/Width 2\r\n/Height 2\r\n/SMask ([0-9]+) 0 R\r\n")));
    const int picture = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), picture + 1);
    EXPECT_NE(file.find(std::to_string(picture + 1) + " 0 obj\r\n<<\r\n/Type /XObject\r\n/Subtype /Image\r\n/Width "
                                                      "2\r\n/Height 2\r\n/ColorSpace /DeviceGray\r\n"),
              std::string::npos);
    // Names follow the list order while object numbers run the other way, so /Im0, the mask, has
    // the higher number.
    EXPECT_NE(file.find("/XObject <<\r\n /Im0 " + std::to_string(picture + 1) + " 0 R\r\n /Im1 " +
                        std::to_string(picture) + " 0 R\r\n >>\r\n"),
              std::string::npos);
    // The header line stays at 1.3, and the catalog raises the version to 1.4, where soft masks
    // were introduced.
    EXPECT_EQ(file.rfind("%PDF-1.3\r\n", 0), 0u);
    EXPECT_NE(file.find("/Type /Catalog\r\n/Pages 2 0 R\r\n/Version /1.4\r\n"), std::string::npos);
    SavePdf(file, "mask.pdf");
  }
  {
    TDocFixture f;
    // Set before drawing, because DrawImage encodes the samples at once with the mode in force.
    f.Doc.ImageCompressMode = cmNone;
    f.Doc.Page().DrawImage(TPdfRect{0, 0, 100, 100}, 2, 2, opaque.View());  // A
    f.Doc.Page().DrawImage(TPdfRect{0, 200, 100, 300}, 2, 2, alpha.View());  // B
    EXPECT_EQ(f.Doc.Page().Content()[2], "/Im0 Do");
    EXPECT_EQ(f.Doc.Page().Content()[6], "/Im2 Do");
    const std::string file = f.Finish();
    EXPECT_NE(file.find("/Version /1.4"), std::string::npos);
    // Written in the order B, mask of B, A.
    const size_t b = file.find("/SMask "), mask = file.find("/DeviceGray"), a = file.rfind("/ColorSpace /DeviceRGB");
    EXPECT_LT(b, mask);
    EXPECT_LT(mask, a);
    EXPECT_NE(file.find("/Filter [/ASCII85Decode]\r\n"), std::string::npos);
    EXPECT_EQ(file.find("/FlateDecode"), std::string::npos);
    SavePdf(file, "order.pdf");
  }
  {
    // A 32-bit bitmap without alpha gets no mask and leaves the version alone.
    TBitmap plain32 = MakeBitmap(2, 2, 32);
    TDocFixture f;
    f.Doc.Page().DrawImage(TPdfRect{0, 0, 100, 100}, 2, 2, plain32.View());
    EXPECT_EQ(f.Doc.Images().size(), 1u);
    const std::string file = f.Finish();
    EXPECT_EQ(file.find("/SMask"), std::string::npos);
    EXPECT_EQ(file.find("/Version"), std::string::npos);
  }
}

TEST_F(PdfImageTest, PngWithAlphaOverRed) {
  const std::string png = Dir() + "/alpha.png";
  // 40 x 20: the top two rows green, below them the left half blue and the right half
  // transparent.
  ASSERT_EQ(RunTool(std::string(kConvert) + " -size 40x20 xc:none -fill blue -draw 'rectangle 0,0 19,19' -fill "
                                             "lime -draw 'rectangle 0,0 39,1' png32:" + Quote(png))
                .ExitCode,
            0);
  TDeviceGraphic graphic;
  graphic.LoadFromBytes(test_support::ReadFile(png), "png");
  ASSERT_FALSE(graphic.IsGraphicEmpty());
  ASSERT_TRUE(graphic.HasAlpha);
  TDocFixture f;
  f.Doc.PageWidth = 2100;
  f.Doc.PageHeight = 2970;
  TPdfPage& page = f.Doc.Page();
  // Colours keep red in the low byte. The red area lies under the picture, so anything transparent
  // must show it.
  page.BrushColor = 0x0000FF;  // red
  page.FillRect(TPdfRect{0, 0, 2000, 1000});
  page.DrawImage(TPdfRect{0, 0, 2000, 1000}, graphic.Width(), graphic.Height(), graphic);
  const std::string path = SavePdf(f.Finish(), "alpha.pdf");
  const auto list = RunTool("pdfimages -list " + Quote(path));
  ASSERT_EQ(list.ExitCode, 0) << list.Output;
  // The columns are page, number, type, width, height, colour space, components and bits per
  // component.
  EXPECT_TRUE(std::regex_search(list.Output, std::regex("\\n +1 +0 image +40 +20 +rgb +3 +8")))
      << list.Output;
  EXPECT_TRUE(std::regex_search(list.Output, std::regex("\\n +1 +1 smask +40 +20 +gray +1 +8"))) << list.Output;
  // 72 dpi: one pixel a point; the picture covers 567 x 283 points from the top left.
  const auto pm = pdftest::RenderPage(path, 1, 72, Dir() + "/alpha");
  ASSERT_GT(pm.Width, 500);
  struct Probe {
    int X, Y;
    std::array<int, 3> Rgb;
  } probes[] = {{100, 5, {0, 255, 0}},   {450, 5, {0, 255, 0}},  // the top row at the top
                {100, 150, {0, 0, 255}}, {450, 150, {255, 0, 0}},  // red through the transparent half
                {580, 150, {255, 255, 255}}};
  for (const Probe& p : probes) {
    const auto c = pm.At(p.X, p.Y);
    // A small tolerance allows for rounding in the renderer.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(c[k], p.Rgb[k], 8) << p.X << "," << p.Y << " channel " << k;
  }
}

// A BMP file written by hand: 24 bits, rows bottom-up or top-down.
std::string BmpFile(int w, int h, bool topDown, const std::function<std::array<uint8_t, 3>(int, int)>& rgbAt) {
  // Rounds a row up to a multiple of 4 bytes: one pixel takes 3 bytes and is stored in 4, while 20
  // pixels take exactly 60.
  const int stride = (w * 3 + 3) / 4 * 4;
  // The pixels follow a 14-byte file header and a 40-byte information header, 54 bytes in all; the
  // same number is stored below as the pixel offset.
  std::string f(54 + static_cast<size_t>(stride) * h, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) f[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  f[0] = 'B';
  f[1] = 'M';
  put32(2, static_cast<uint32_t>(f.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(w));
  // A negative height marks top-down rows; the cast stores it in two's complement.
  put32(22, static_cast<uint32_t>(topDown ? -h : h));
  f[26] = 1;
  f[28] = 24;
  for (int y = 0; y < h; ++y) {
    const int stored = topDown ? y : h - 1 - y;
    for (int x = 0; x < w; ++x) {
      const auto c = rgbAt(x, y);
      const size_t at = 54 + static_cast<size_t>(stored) * stride + x * 3;
      f[at] = static_cast<char>(c[2]);
      f[at + 1] = static_cast<char>(c[1]);
      f[at + 2] = static_cast<char>(c[0]);
    }
  }
  return f;
}

TEST_F(PdfImageTest, TopDownBmpRendersAsItsBottomUpTwin) {
  auto colour = [](int x, int y) -> std::array<uint8_t, 3> {
    // The products stay within a byte for this 20 x 12 picture: at most 19 * 12 = 228 and 11 * 20
    // = 220. Every row differs, so a flipped picture cannot pass.
    return {static_cast<uint8_t>(y < 5 ? 255 : 0), static_cast<uint8_t>(x * 12), static_cast<uint8_t>(y * 20)};
  };
  std::vector<pdftest::TPixmap> pages;
  for (bool topDown : {false, true}) {
    TDeviceGraphic graphic;
    graphic.LoadFromBytes(BmpFile(20, 12, topDown, colour), "bmp");
    ASSERT_FALSE(graphic.IsGraphicEmpty()) << topDown;
    TDocFixture f;
    f.Doc.Page().DrawImage(TPdfRect{100, 100, 1100, 700}, graphic.Width(), graphic.Height(), graphic);
    const std::string path = SavePdf(f.Finish(), topDown ? "down.pdf" : "up.pdf");
    pages.push_back(pdftest::RenderPage(path, 1, 50, Dir() + (topDown ? "/down" : "/up")));
    ASSERT_GT(pages.back().Width, 0);
  }
  // Whole pages are compared, so position and size have to agree as well as the colours.
  EXPECT_EQ(pages[0].Rgb, pages[1].Rgb);
  // The red rows (the first five) are at the top of the picture.
  const int x = static_cast<int>(150 / 254.0 * 50), yTop = static_cast<int>(120 / 254.0 * 50),
            yBottom = static_cast<int>(680 / 254.0 * 50);
  EXPECT_GT(pages[0].At(x, yTop)[0], 200);
  EXPECT_LT(pages[0].At(x, yBottom)[0], 60);
}

}  // namespace
}  // namespace quarn
