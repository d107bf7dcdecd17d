// Device graphics against images written by encoders no one here wrote (ImageMagick's
// convert, giflib's encoder), with ImageMagick's own decoding as the second opinion on every
// pixel; hostile headers; the image kinds of the blob server.
#include "documents/DeviceGraphics.h"

#include <sys/resource.h>

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "documents/FontFaces.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// ImageMagick itself, not a wrapper that may stand in for it elsewhere on the path.
const char* const kConvert = "/usr/bin/convert";

// Runs a shell command (fixed text and paths in our own temporary folder) and returns its
// standard output; `status` gets the exit status.
std::string RunShell(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    // A pipe that cannot be opened reports -1, so callers that compare the status with 0 see a
    // failure and not an empty success.
    status = -1;
    return out;
  }
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The pipe is read to its end before pclose, which closes it and waits for the shell; output not
  // yet read by then would be lost. The result is a wait status: 0 means the command exited with
  // 0.
  status = ::pclose(pipe);
  return out;
}

bool HaveImageMagick() {
  int status = 0;
  const std::string version = RunShell(std::string(kConvert) + " -version 2>/dev/null", status);
  // The name in the version text is checked as well as the exit status, so a different program at
  // that path does not pass for ImageMagick.
  return status == 0 && version.find("ImageMagick") != std::string::npos;
}

// ImageMagick's reading of the first frame: size, RGBA bytes and whether it is opaque.
struct TImReading {
  // A failed reading leaves Rgba empty, which ExpectSamePixels then reports as a mismatch in size
  // or in byte count.
  int Width = 0, Height = 0;
  std::string Rgba;
  bool Opaque = true;
};

// Runs convert twice: first for the size and opacity as text, then for the raw pixels. The "[0]"
// picks the first frame in both; without it an animated GIF would give the pixels of all its
// frames, and the byte count would no longer be width x height x 4.
TImReading ImRead(const std::string& path) {
  TImReading r;
  int status = 0;
  const std::string info = RunShell(std::string(kConvert) + " '" + path + "[0]' -format '%w %h %[opaque]' info:", status);
  char opaque[16] = {};
  // The width of 15 leaves room for the terminating zero in the 16-byte array.
  if (std::sscanf(info.c_str(), "%d %d %15s", &r.Width, &r.Height, opaque) != 3) return r;
  // Either spelling of the word is taken as opaque; any other answer counts as transparent.
  r.Opaque = std::string(opaque) == "True" || std::string(opaque) == "true";
  // A depth of 8 makes 16-bit sources come out as one byte per channel, so each pixel is 4 bytes
  // whatever the file held.
  r.Rgba = RunShell(std::string(kConvert) + " '" + path + "[0]' -depth 8 rgba:-", status);
  return r;
}

// Writes `out` from convert's arguments; a last argument ending in ":" ("BMP3:") names the
// format the file is written in.
void Convert(std::string args, const std::string& out) {
  // With "-type TrueColor BMP3:" the prefix becomes "BMP3:" and the arguments "-type TrueColor",
  // so the output is named 'BMP3:<path>'. The format needs a blank and other arguments before it.
  // Without a prefix, convert chooses the format from the file's extension.
  std::string prefix;
  if (!args.empty() && args.back() == ':') {
    const size_t blank = args.rfind(' ');
    prefix = args.substr(blank + 1);
    args = args.substr(0, blank);
  }
  int status = 0;
  RunShell(std::string(kConvert) + " " + args + " '" + prefix + out + "' 2>&1", status);
  // A failed ASSERT returns from this helper only: the calling test is marked failed but carries
  // on. That kind of ASSERT also needs a function returning void.
  ASSERT_EQ(status, 0) << args;
  ASSERT_TRUE(std::filesystem::exists(out)) << args;
}

TDeviceGraphic* LoadFile(TDeviceGraphic& g, const std::string& path, std::string_view ext) {
  // The stream ends with this function, so the graphic can rely afterwards only on what it has
  // kept itself, such as ImageStream for a JPEG.
  TMemoryStream stream;
  stream.LoadFromFile(path);
  g.LoadFromStream(stream, ext);
  return &g;
}

// Compares every pixel with ImageMagick's; RGB of fully transparent pixels is not compared.
void ExpectSamePixels(const TDeviceGraphic& g, const TImReading& im, int tolerance, const std::string& name) {
  // The order matters: an empty graphic is ruled out first, then the sizes must agree, then the
  // byte count must match the size. Only after that are the loop's offsets into Rgba known to be
  // in range.
  ASSERT_FALSE(g.IsEmpty) << name;
  ASSERT_EQ(g.Width(), im.Width) << name;
  ASSERT_EQ(g.Height(), im.Height) << name;
  ASSERT_EQ(im.Rgba.size(), static_cast<size_t>(im.Width) * im.Height * 4) << name;
  int mismatches = 0;
  // Both loops stop at the fifth mismatch, so a picture that is wrong throughout does not flood
  // the output with a failure per pixel.
  for (int y = 0; y < im.Height && mismatches < 5; ++y)
    for (int x = 0; x < im.Width && mismatches < 5; ++x) {
      // Rgba holds rows from the top without padding: in a 41-pixel-wide picture, pixel (2, 1)
      // starts at (41 + 2) x 4 = 172.
      const auto* e = reinterpret_cast<const uint8_t*>(im.Rgba.data()) + (static_cast<size_t>(y) * im.Width + x) * 4;
      const uint32_t p = g.PixelARGB(x, y);
      // PixelARGB packs alpha in the top byte: 0x80102030 splits into alpha 128, red 16, green 32
      // and blue 48.
      const int a = p >> 24, r = (p >> 16) & 0xFF, gr = (p >> 8) & 0xFF, b = p & 0xFF;
      bool same = std::abs(a - e[3]) <= tolerance;
      // The colour beneath a fully transparent pixel is never seen and decoders may fill it
      // differently, so there only alpha has to agree.
      if (e[3] != 0) same = same && std::abs(r - e[0]) <= tolerance && std::abs(gr - e[1]) <= tolerance && std::abs(b - e[2]) <= tolerance;
      if (!same) {
        ++mismatches;
        ADD_FAILURE() << name << " pixel (" << x << "," << y << "): ours " << r << "," << gr << "," << b << "," << a
                      << " ImageMagick's " << int(e[0]) << "," << int(e[1]) << "," << int(e[2]) << "," << int(e[3]);
      }
    }
}

class DeviceGraphicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(HaveImageMagick()) << "ImageMagick's convert is not at " << kConvert;
  }
  // The bounds are process-wide, so a test that stops at an ASSERT with a small bound set would
  // otherwise make later tests refuse their pictures. TearDown still runs then, and 0 restores
  // each default.
  void TearDown() override {
    SetMaxImagePixels(0);
    SetMaxRenderImagePixels(0);
    SetMaxHeldImagePixels(0);
    SetMaxJpegScans(0);
  }
  // A new fixture object is made for each test, so this folder object is too, and tests may reuse
  // file names such as "b.bmp".
  TempDir Dir{"quarn-devgraphics-"};
};

struct TImageCase {
  const char* Name;
  const char* Args;  // convert arguments before the output file
  const char* File;  // output file name; its prefix (as "BMP3:") is given in Args' end
  const char* Ext;
  // The depth the loaded graphic holds, which may differ from the file's: a 16-bit RGB565 bitmap
  // and a 16-bit grey PNG are both expected as 24.
  int BitCount;
  // Whether some pixel is really not opaque, not whether the format has an alpha channel: the
  // opaque PNG32 case is held at 32 bits with false here.
  bool Transparent;
  // The largest difference allowed in a channel. It is 1 for the PNG files with 16-bit samples,
  // where two decoders may round to 8 bits differently, and 0 elsewhere.
  int Tolerance;
};

// The fixed seed makes the same picture on each run. At 41 pixels a 24-bit row is 123 bytes and
// needs one byte of padding, so an error in the row stride shows as shifted pixels.
const char* const kPlasma = "-seed 5 -size 41x27 plasma: -alpha off";

// The widths are odd, so rows need padding at the depths used: 37 pixels take 5 bytes at 1 bit
// (stored as 8), 19 at 4 bits (20), 37 at 8 bits (40) and 111 at 24 bits (112). The parentheses
// are quoted because the arguments pass through a shell. A new case must end with a blank and a
// format prefix, since the test below splits there.
const TImageCase kImageCases[] = {
    {"png-rgba", "-size 37x23 gradient:red-blue '(' -size 37x23 gradient:white-black ')' -alpha off -compose CopyOpacity -composite PNG32:", "rgba.png", "png", 32, true, 0},
    {"png-opaque-rgba", "-seed 5 -size 41x27 plasma: -alpha off -alpha opaque PNG32:", "opaque32.png", "png", 32, false, 0},
    {"png-palette-trns", "-size 29x17 xc:none -fill red -draw 'rectangle 2,2 12,12' -fill blue -draw 'circle 20,8 24,8' PNG8:", "pal.png", "png", 32, true, 0},
    {"png-palette", "-seed 5 -size 41x27 plasma: -alpha off -colors 50 PNG8:", "palopaque.png", "png", 24, false, 0},
    {"png-grey16", "-size 31x19 gradient:black-white -colorspace Gray -depth 16 -define png:color-type=0 -define png:bit-depth=16 PNG:", "grey16.png", "png", 24, false, 1},
    {"png-grey2", "-size 31x19 gradient:black-white -colorspace Gray -depth 2 -define png:color-type=0 -define png:bit-depth=2 PNG:", "grey2.png", "png", 24, false, 0},
    {"png-interlaced", "-seed 5 -size 41x27 plasma: -alpha off -interlace PNG PNG24:", "inter.png", "png", 24, false, 0},
    {"png-grey-alpha", "-size 31x19 gradient:black-white -colorspace Gray '(' -size 31x19 gradient:white-black ')' -alpha off -compose CopyOpacity -composite -depth 8 -define png:color-type=4 -define png:bit-depth=8 PNG:", "ga.png", "png", 32, true, 0},
    {"png-rgba64", "-size 37x23 gradient:red-blue '(' -size 37x23 gradient:white-black ')' -alpha off -compose CopyOpacity -composite -depth 16 PNG64:", "rgba64.png", "png", 32, true, 1},
    {"jpg-rgb", "-seed 5 -size 41x27 plasma: -alpha off -quality 90 JPEG:", "rgb.jpg", "jpg", 24, false, 0},
    {"jpg-grey", "-seed 5 -size 41x27 plasma: -alpha off -colorspace Gray JPEG:", "grey.jpg", "jpg", 24, false, 0},
    {"jpg-progressive", "-seed 5 -size 41x27 plasma: -alpha off -interlace JPEG JPEG:", "prog.jpg", "jpg", 24, false, 0},
    {"jpg-cmyk", "-seed 5 -size 41x27 plasma: -alpha off -colorspace CMYK JPEG:", "cmyk.jpg", "jpg", 24, false, 0},
    {"gif-animated", "-size 20x20 xc:red xc:blue GIF:", "anim.gif", "gif", 24, false, 0},
    {"gif-transparent", "-size 25x21 xc:none -fill green -draw 'circle 12,10 18,10' GIF:", "trans.gif", "gif", 32, true, 0},
    {"gif-interlaced", "-size 33x29 gradient:red-yellow -interlace GIF GIF:", "inter.gif", "gif", 24, false, 0},
    {"bmp-1", "-size 37x23 gradient:red-blue -monochrome BMP3:", "b1.bmp", "bmp", 1, false, 0},
    {"bmp-4", "-size 37x23 gradient:red-blue -colors 16 -type Palette BMP3:", "b4.bmp", "bmp", 4, false, 0},
    {"bmp-8", "-size 37x23 gradient:red-blue -colors 200 -type Palette -compress None BMP3:", "b8.bmp", "bmp", 8, false, 0},
    {"bmp-8-rle", "-size 37x23 gradient:red-blue -colors 200 -type Palette -compress RLE BMP3:", "b8rle.bmp", "bmp", 8, false, 0},
    {"bmp-16-555", "-size 37x23 gradient:red-blue -define bmp:subtype=RGB555 BMP:", "b555.bmp", "bmp", 24, false, 0},
    {"bmp-16-565", "-size 37x23 gradient:red-blue -define bmp:subtype=RGB565 BMP:", "b565.bmp", "bmp", 24, false, 0},
    {"bmp-24", "-seed 5 -size 41x27 plasma: -alpha off -type TrueColor BMP3:", "b24.bmp", "bmp", 24, false, 0},
    {"bmp-24-core", "-seed 5 -size 41x27 plasma: -alpha off -type TrueColor BMP2:", "b24core.bmp", "bmp", 24, false, 0},
    {"bmp-32-alpha", "-size 37x23 gradient:red-blue '(' -size 37x23 gradient:white-black ')' -alpha off -compose CopyOpacity -composite -type TrueColorAlpha BMP:", "b32.bmp", "bmp", 32, true, 0},
};

TEST_F(DeviceGraphicsTest, DecodesRealEncodersToImageMagicksPixels) {
  for (const TImageCase& c : kImageCases) {
    SCOPED_TRACE(c.Name);
    const std::string path = Dir / c.File;
    // The format prefix ends Args ("PNG32:"), so the file follows it without a blank.
    std::string args = c.Args;
    // Despite its name this holds the position of the last blank: "-interlace PNG PNG24:" is split
    // into "-interlace PNG" and the prefix "PNG24:".
    const size_t colon = args.rfind(' ');
    const std::string prefix = args.substr(colon + 1);
    args = args.substr(0, colon);
    int status = 0;
    RunShell(std::string(kConvert) + " " + args + " '" + prefix + path + "' 2>&1", status);
    // A conversion that fails here ends the whole test, so the cases after it in the table are not
    // run.
    ASSERT_EQ(status, 0);
    const TImReading im = ImRead(path);
    TDeviceGraphic g;
    LoadFile(g, path, c.Ext);
    ExpectSamePixels(g, im, c.Tolerance, c.Name);
    EXPECT_EQ(g.tempbmiHeader.biBitCount, c.BitCount);
    // Transparency is checked against the table and against ImageMagick separately, so a wrong
    // entry in the table cannot hide a wrong decoder.
    EXPECT_EQ(g.HasAlpha, c.Transparent);
    EXPECT_EQ(g.HasAlpha, !im.Opaque) << "ImageMagick's opinion of transparency";
    EXPECT_FALSE(g.IsGraphicEmpty());
    // What the PDF writer reads: rows padded to 4 bytes, bottom-up, positive height.
    EXPECT_GT(g.tempbmiHeader.biHeight, 0);
    EXPECT_EQ(g.RowStride() % 4, 0);
    // No bytes may follow the last row: 37 x 23 at 24 bits must be exactly 112 x 23 = 2576 bytes.
    EXPECT_EQ(static_cast<int64_t>(g.bmBits.size()), g.RowStride() * g.Height());
    EXPECT_EQ(g.ImageSize, static_cast<int64_t>(g.bmBits.size()));
    EXPECT_EQ(g.bmInfo.size(), 40 + 4 * static_cast<size_t>(g.numColors));
    // 0x4D42 is "BM" read as a little-endian 16-bit value, with 'B' (0x42) in the low byte.
    EXPECT_EQ(g.bmFileHeader.bfType, 0x4D42);
    // The 14 is the header's size in a file. sizeof(TBitmapFileHeader) would give 16, because the
    // struct is padded after bfType. A 24-bit image has no colour table, so its offset is 14 + 40
    // = 54.
    EXPECT_EQ(g.bmFileHeader.bfOffBits, 14 + g.bmInfo.size());
    EXPECT_EQ(g.bmFileHeader.bfSize, g.bmFileHeader.bfOffBits + g.bmBits.size());
    // A byte comparison is valid because the information header has no padding, so both copies
    // must agree in each field.
    EXPECT_EQ(0, std::memcmp(g.bmInfo.data(), &g.tempbmiHeader, 40));
    // Depths up to 8 bits index a colour table; the deeper ones carry their colour in the pixel
    // and must have no palette in either form.
    if (c.BitCount <= 8) {
      EXPECT_GT(g.numColors, 0);
      EXPECT_EQ(static_cast<int>(g.lpLogPalette.size()), g.numColors);
    } else {
      EXPECT_EQ(g.numColors, 0);
      EXPECT_TRUE(g.lpLogPalette.empty());
    }
    // The extensions in the table are spelled exactly as the kinds GetImageType returns, so the
    // two can be compared directly.
    EXPECT_EQ(GetImageType(ReadFile(path)), c.Ext) << "the kind of the file's bytes";
    EXPECT_EQ(g.ImageStream != nullptr, std::string(c.Ext) == "jpg");
    if (g.ImageStream) {
      // The kept stream must equal the file byte for byte, so a re-encoded JPEG would fail even if
      // it looked the same.
      EXPECT_EQ(g.ImageStream->View(), ReadFile(path));
    }
  }
}

// A top-down bitmap (negative height) made from a real encoder's bottom-up one by reversing
// its rows: it decodes to the same picture, held bottom-up.
TEST_F(DeviceGraphicsTest, TopDownBitmapsReadAsTheirBottomUpTwins) {
  struct TCase {
    const char* Args;
    // Must match the depth convert writes, since the row length used for the flip comes from it:
    // 124 bytes for 41 pixels at 24 bits, 40 for 37 at 8 bits and 8 for 37 at 1 bit.
    int Bits;
  } cases[] = {{"-seed 5 -size 41x27 plasma: -alpha off -type TrueColor BMP3:", 24},
               {"-size 37x23 gradient:red-blue -colors 200 -type Palette -compress None BMP3:", 8},
               {"-size 37x23 gradient:red-blue -monochrome BMP3:", 1}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args);
    std::string args = c.Args;
    const size_t colon = args.rfind(' ');
    const std::string bottomUp = Dir / "up.bmp", topDown = Dir / "down.bmp";
    int status = 0;
    RunShell(std::string(kConvert) + " " + args.substr(0, colon) + " '" + args.substr(colon + 1) + bottomUp + "'", status);
    ASSERT_EQ(status, 0);
    std::string bytes = ReadFile(bottomUp);
    // Each byte goes through uint8_t first: where char is signed, a byte of 0x80 or more would
    // otherwise extend its sign into the higher bytes. The bytes 36 04 00 00 give 0x436 = 1078.
    auto le32 = [&](size_t o) {
      return static_cast<uint32_t>(static_cast<uint8_t>(bytes[o])) | static_cast<uint32_t>(static_cast<uint8_t>(bytes[o + 1])) << 8 |
             static_cast<uint32_t>(static_cast<uint8_t>(bytes[o + 2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[o + 3])) << 24;
    };
    // The pixel offset is read from the file, so the flip starts at the first row whether or not a
    // colour table comes before it.
    const uint32_t offset = le32(10);
    const int32_t width = static_cast<int32_t>(le32(18)), height = static_cast<int32_t>(le32(22));
    const size_t stride = static_cast<size_t>(BitmapRowStride(width, c.Bits));
    // Rows are copied from the untouched bytes into a second string; swapping in place would
    // overwrite rows still to be read. With 27 rows, row 0 receives row 26. Whole strides are
    // replaced by whole strides, so no offset moves.
    std::string flipped = bytes;
    for (int32_t r = 0; r < height; ++r)
      flipped.replace(offset + r * stride, stride, bytes, offset + (height - 1 - r) * stride, stride);
    // A negative height is how a BMP says that its rows run from the top; without it the reversed
    // rows would read as an upside-down picture.
    const int32_t negative = -height;
    std::memcpy(flipped.data() + 22, &negative, 4);
    WriteFile(topDown, flipped);

    TDeviceGraphic up, down;
    LoadFile(up, bottomUp, "bmp");
    // The upper-case extension also checks that the decoder is chosen without regard to case.
    LoadFile(down, topDown, "BMP");
    ExpectSamePixels(down, ImRead(bottomUp), 0, "top-down against the bottom-up original");
    ExpectSamePixels(down, ImRead(topDown), 0, "top-down against ImageMagick's reading of it");
    EXPECT_EQ(down.Height(), height);
    // Stronger than equal pixels: the stored rows agree byte for byte, padding included, so the
    // top-down file was turned round on loading and not merely read in another order.
    EXPECT_EQ(down.bmBits, up.bmBits);
  }
}

// The 108-byte information header: a real encoder's 124-byte one less its last 16 bytes
// (rendering intent and colour profile), everything after it moved up.
TEST_F(DeviceGraphicsTest, InfoHeaderOf108Bytes) {
  // One file carries alpha and the other 5-6-5 bit fields, so both depend on the channel masks
  // inside the longer header being found.
  for (const char* args : {"-size 37x23 gradient:red-blue '(' -size 37x23 gradient:white-black ')' -alpha off "
                           "-compose CopyOpacity -composite -type TrueColorAlpha BMP:",
                           "-size 37x23 gradient:red-blue -define bmp:subtype=RGB565 BMP:"}) {
    SCOPED_TRACE(args);
    const std::string v5 = Dir / "v5.bmp", v4 = Dir / "v4.bmp";
    Convert(args, v5);
    std::string bytes = ReadFile(v5);
    // The cut below is right only for a 124-byte header; had convert written another kind, it
    // would remove other bytes.
    ASSERT_EQ(static_cast<uint8_t>(bytes[14]), 124);
    // The information header begins at byte 14, so its last 16 bytes are 122 to 137.
    bytes.erase(14 + 108, 16);
    uint32_t size = static_cast<uint32_t>(bytes.size()), header = 108, offset = 0;
    std::memcpy(&offset, bytes.data() + 10, 4);
    // The pixels have moved up by 16 bytes, so an offset of 138 becomes 122. The size needs no
    // such step, because it was taken after the cut.
    offset -= 16;
    std::memcpy(bytes.data() + 2, &size, 4);
    std::memcpy(bytes.data() + 10, &offset, 4);
    std::memcpy(bytes.data() + 14, &header, 4);
    WriteFile(v4, bytes);
    TDeviceGraphic g4, g5;
    LoadFile(g4, v4, "bmp");
    LoadFile(g5, v5, "bmp");
    ExpectSamePixels(g4, ImRead(v4), 0, "108-byte header");
    EXPECT_EQ(g4.bmBits, g5.bmBits);
    EXPECT_EQ(g4.HasAlpha, g5.HasAlpha);
  }
}

// Run-length encoded bitmaps with every kind of record (runs, absolute runs with their
// padding, line ends, a delta, the bitmap's end), written by hand; ImageMagick reads the same
// files as the second opinion.
std::string RleBitmap(int32_t w, int32_t h, int bits, const std::string& data) {
  // 16 or 256 colour-table entries, which put the pixel data at 54 + 64 = 118 or at 54 + 1024 =
  // 1078.
  const uint32_t colors = 1u << bits;
  std::string b(54, '\0');
  // The lambda asks for b.data() on each call, so it still works after the appends below have
  // moved the string's storage.
  auto put32 = [&](size_t o, uint32_t v) { std::memcpy(b.data() + o, &v, 4); };
  b[0] = 'B', b[1] = 'M';
  put32(10, 54 + colors * 4);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(w));
  put32(22, static_cast<uint32_t>(h));
  b[26] = 1;
  b[28] = static_cast<char>(bits);
  // Compression 1 is BI_RLE8 and 2 is BI_RLE4; each belongs to its own depth.
  put32(30, bits == 8 ? 1 : 2);
  put32(34, static_cast<uint32_t>(data.size()));
  put32(46, colors);
  for (uint32_t i = 0; i < colors; ++i) {
    // Stored as blue, green, red and a zero. Entry 9 is blue 72, green 255 - 144 = 111 and red
    // 144. Entries 0 to 15 all differ, which covers the indices the cases use; blue, green and red
    // repeat from entry 32 on.
    const char e[4] = {static_cast<char>(i * 8), static_cast<char>(255 - i * 16 % 256), static_cast<char>(i * 16 % 256), 0};
    b.append(e, 4);
  }
  b += data;
  // The file size is written last, when the colour table and the data have been appended.
  put32(2, static_cast<uint32_t>(b.size()));
  return b;
}

TEST_F(DeviceGraphicsTest, RunLengthEncodedBitmaps) {
  using S = std::string;
  // The data runs from the bottom row up while Rows lists the top row first. Lengths are passed to
  // S because the records contain zero bytes, which would end a plain literal. Pixels a delta
  // skips keep index 0. In the last case a run of 9 fills only the 3 pixels of its row, the delta
  // then moves up 7 rows, out of a 2-row bitmap, and the run of 5 writes nothing; it also loads
  // without an end record.
  const struct {
    const char* Name;
    std::string Bytes;
    std::vector<std::vector<int>> Rows;  // expected palette indices, top row first
  } cases[] = {
      {"rle4", RleBitmap(6, 3, 4,
                         S("\x06\x12", 2) + S("\0\0", 2) +                       // bottom row: 1 2 1 2 1 2
                             S("\0\x05\x34\x56\x70\0", 6) + S("\0\0", 2) +       // absolute 3 4 5 6 7, padded
                             S("\0\x02\x02\0", 4) + S("\x02\xFF", 2) + S("\0\x01", 2)),  // delta 2, then 15 15
       {{0, 0, 15, 15, 0, 0}, {3, 4, 5, 6, 7, 0}, {1, 2, 1, 2, 1, 2}}},
      {"rle8", RleBitmap(5, 3, 8,
                         S("\x05\x09", 2) + S("\0\0", 2) +                       // 9 9 9 9 9
                             S("\0\x03\x0A\x0B\x0C\0", 6) + S("\x02\x0D", 2) + S("\0\0", 2) +  // 10 11 12 13 13
                             S("\0\x02\x01\0", 4) + S("\x01\x0E", 2) + S("\0\x01", 2)),  // delta 1, then 14
       {{0, 14, 0, 0, 0}, {10, 11, 12, 13, 13}, {9, 9, 9, 9, 9}}},
      {"rle8 running past the row and the bitmap", RleBitmap(3, 2, 8, S("\x09\x04", 2) + S("\0\x02\x00\x07", 4) + S("\x05\x05", 2)),
       {{0, 0, 0}, {4, 4, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = Dir / "rle.bmp";
    // The file serves only ImageMagick's reading; the graphic is loaded from the same bytes in
    // memory.
    WriteFile(path, c.Bytes);
    TDeviceGraphic g;
    g.LoadFromBytes(c.Bytes, "bmp");
    ASSERT_FALSE(g.IsEmpty);
    const TRGBQuad* palette = g.Palette();
    ASSERT_NE(palette, nullptr);
    for (size_t y = 0; y < c.Rows.size(); ++y)
      for (size_t x = 0; x < c.Rows[y].size(); ++x) {
        // PixelARGB answers colours and not indices, so the expected index is looked up in the
        // loaded colour table and given full alpha.
        const TRGBQuad& e = palette[c.Rows[y][x]];
        EXPECT_EQ(g.PixelARGB(static_cast<int>(x), static_cast<int>(y)),
                  0xFF000000u | (uint32_t(e.rgbRed) << 16) | (uint32_t(e.rgbGreen) << 8) | e.rgbBlue)
            << x << "," << y;
      }
    // The overrunning case is judged by its expected rows alone, since decoders may treat data
    // beyond the edge in their own ways.
    if (std::string(c.Name).find("past") == std::string::npos) ExpectSamePixels(g, ImRead(path), 0, c.Name);
  }
}

// -- Hostile headers ---------------------------------------------------------------------

uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : data) {
    crc ^= ch;
    // The subtraction gives all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch. The checksum has to be right, or a PNG reader could reject the
    // chunk for that and not for its size.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

std::string Be32(uint32_t v) {
  // PNG stores numbers with the high byte first: 100000 = 0x000186A0 becomes 00 01 86 A0. The
  // braces build the string from four characters, so zero bytes are kept.
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string PngChunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  // The length counts the data alone, while the checksum covers type and data. For the empty IEND
  // the length is 0 and the checksum runs over the four letters of the type.
  return Be32(static_cast<uint32_t>(data.size())) + body + Be32(Crc32(body));
}

// A PNG whose header claims the size; an IDAT follows so that the reader reaches its data.
std::string PngClaiming(uint32_t w, uint32_t h) {
  // After the two sizes come 8 bits per sample, colour type 2 (RGB) and three zeros, which makes
  // the 13 bytes an IHDR must have.
  std::string ihdr = Be32(w) + Be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1A\n", 8) + PngChunk("IHDR", ihdr) + PngChunk("IDAT", std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8)) +
         PngChunk("IEND", "");
}

// A GIF written by giflib's encoder: screen sw x sh, one frame at (left, top) of fw x fh in
// colour 1 (red), with colour 0 transparent when `transparent`.
std::string GifFromEncoder(int sw, int sh, int left, int top, int fw, int fh, bool transparent) {
  std::string out;
  // The lambda captures nothing, so it converts to the plain function pointer giflib takes; the
  // target string arrives through UserData, which is the &out given to EGifOpen. It returns the
  // full length because giflib treats a shorter count as a failed write.
  auto write = [](GifFileType* gif, const GifByteType* data, int len) -> int {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    return len;
  };
  int error = 0;
  GifFileType* gif = EGifOpen(&out, write, &error);
  if (!gif) return {};
  GifColorType colors[2] = {{0, 0, 0}, {255, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  // Selects GIF89a, the format that has the graphics control extension written below.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, sw, sh, 1, 0, map);
  if (transparent) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.TransparentColor = 0;
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    // The extension has to be written before the image descriptor, because it applies to the image
    // that follows it.
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
  }
  EGifPutImageDesc(gif, left, top, fw, fh, false, nullptr);
  // Every pixel is index 1, so even with `transparent` set no pixel uses the transparent colour 0.
  std::vector<GifPixelType> line(static_cast<size_t>(fw), 1);
  for (int r = 0; r < fh; ++r) EGifPutLine(gif, line.data(), fw);
  // Closing writes the GIF's trailer through the callback, so `out` is complete only after this.
  // It also frees `gif`; the colour map is still ours and is freed separately, since giflib works
  // from its own copy.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

std::string BmpClaiming(int32_t w, int32_t h, uint16_t bits) {
  std::string b(54, '\0');
  auto put32 = [&](size_t o, uint32_t v) { std::memcpy(b.data() + o, &v, 4); };
  b[0] = 'B', b[1] = 'M';
  // The file size is truthful whatever dimensions are claimed, so a refusal comes from the claim.
  // The 1024 filler bytes are enough for small pictures: 8 x 8 at 24 bits needs 24 x 8 = 192.
  put32(2, 54 + 1024);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(w));
  put32(22, static_cast<uint32_t>(h));
  b[26] = 1;
  b[28] = static_cast<char>(bits);
  b += std::string(1024, '\x55');
  return b;
}

// The JPEG with its frame header's size replaced.
std::string JpegClaiming(std::string jpeg, uint16_t w, uint16_t h) {
  // Starts after the two-byte start marker and looks for a frame header, 0xC0 to 0xC3. The bound i
  // + 9 keeps the last byte written, i + 8, inside the string. When no frame header is found the
  // result is empty.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF && (static_cast<uint8_t>(jpeg[i + 1]) & 0xFC) == 0xC0 &&
        static_cast<uint8_t>(jpeg[i + 1]) != 0xC4) {
      // After the marker come two bytes of length and one of precision, so the height is at i + 5
      // and the width at i + 7, high byte first: 65500 is stored as FF DC.
      jpeg[i + 5] = static_cast<char>(h >> 8), jpeg[i + 6] = static_cast<char>(h);
      jpeg[i + 7] = static_cast<char>(w >> 8), jpeg[i + 8] = static_cast<char>(w);
      return jpeg;
    }
  return {};
}

long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // On Linux this is in kilobytes. It is a high-water mark that never falls, so a buffer made and
  // freed again between two readings can still be seen.
  return u.ru_maxrss;
}

TEST_F(DeviceGraphicsTest, OversizedHeadersLeaveTheGraphicEmptyBeforeAnyBuffer) {
  const std::string jpegPath = Dir / "small.jpg";
  Convert("-seed 5 -size 41x27 plasma: -alpha off", jpegPath);
  const std::string jpeg = ReadFile(jpegPath);
  // Only the screen is huge here, the frame being a single pixel, so a check of the frame's size
  // alone would let it through.
  const std::string hugeGif = GifFromEncoder(65535, 65535, 0, 0, 1, 1, false);
  ASSERT_FALSE(hugeGif.empty());
  // The last case is about arithmetic: INT32_MIN has no positive int32_t counterpart, so its
  // height must be taken in a wider type. With a width of 1 it still claims 2,147,483,648 pixels,
  // far over the default of 50,000,000.
  const struct {
    const char* Name;
    std::string Bytes;
    const char* Ext;
  } cases[] = {
      {"png 100000 x 100000", PngClaiming(100000, 100000), "png"},
      {"gif 65535 x 65535", hugeGif, "gif"},
      {"jpg 65500 x 65500", JpegClaiming(jpeg, 65500, 65500), "jpg"},
      {"bmp 65536 x 65536", BmpClaiming(65536, 65536, 24), "bmp"},
      {"bmp 65536 x -65536", BmpClaiming(65536, -65536, 32), "bmp"},
      {"bmp 1 x INT32_MIN", BmpClaiming(1, INT32_MIN, 24), "bmp"},
  };
  // Read after the inputs have been built, so the difference below covers the loads and not the
  // preparation.
  const long before = PeakRssKb();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // JpegClaiming returns an empty string when it finds no frame header, and an empty input would
    // leave the graphic empty for the wrong reason.
    ASSERT_GT(c.Bytes.size(), 20u);
    TDeviceGraphic g;
    g.LoadFromBytes(c.Bytes, c.Ext);
    EXPECT_TRUE(g.IsEmpty);
    EXPECT_TRUE(g.IsGraphicEmpty());
    EXPECT_EQ(g.Width(), 0);
    EXPECT_EQ(g.Height(), 0);
    EXPECT_TRUE(g.bmBits.empty());
    // A JPEG refused for its size must not keep its stream either.
    EXPECT_FALSE(g.ImageStream);
  }
  // Not one of them made a pixel buffer (the smallest would be 4 GB).
  EXPECT_LT(PeakRssKb() - before, 200 * 1024);
}

TEST_F(DeviceGraphicsTest, ThePixelCapIsASetting) {
  // 41 x 27 = 1107 pixels of each kind: allowed under the default, refused under 1000.
  const char* files[] = {"cap.png", "cap.jpg", "cap.gif", "cap.bmp"};
  for (const char* f : files) Convert(kPlasma, Dir / f);
  // The exact pixel count and one less show that the bound is inclusive: 1107 pixels pass under
  // 1107 and fail under 1106.
  for (int64_t cap : {int64_t(1107), int64_t(1106)}) {
    SetMaxImagePixels(cap);
    for (const char* f : files) {
      SCOPED_TRACE(std::string(f) + " under " + std::to_string(cap));
      TDeviceGraphic g;
      // extension() answers ".png", so the dot is dropped. The temporary string lives until the
      // call returns, which is as long as the string_view is needed.
      LoadFile(g, Dir / f, std::filesystem::path(f).extension().string().substr(1));
      EXPECT_EQ(g.IsEmpty, cap < 1107);
      EXPECT_EQ(g.Refusal, cap < 1107 ? prPictureTooLarge : prNone);
      // The claimed size is filled in only for a refusal; after a successful load it stays 0.
      EXPECT_EQ(g.ClaimedWidth, cap < 1107 ? 41 : 0);
      EXPECT_EQ(g.ClaimedHeight, cap < 1107 ? 27 : 0);
      EXPECT_EQ(g.RefusalText(), cap < 1107 ? "Picture left out: its 41 x 27 pixels are more than the 1106 a picture may have." : "");
    }
  }
  SetMaxImagePixels(0);
  EXPECT_EQ(GetMaxImagePixels(), cDefaultMaxImagePixels);
}

TEST_F(DeviceGraphicsTest, TheRendersAndTheProcesssBoundsCoverEveryDecoder) {
  // 41 x 27 = 1107 pixels of each kind.
  const char* files[] = {"b.png", "b.jpg", "b.gif", "b.bmp"};
  for (const char* f : files) Convert(kPlasma, Dir / f);
  // Other live graphics may already hold pixels, so the held bound below is set relative to this
  // count and not to zero.
  const int64_t held = HeldImagePixels();
  for (const char* f : files) {
    SCOPED_TRACE(f);
    const std::string ext = std::filesystem::path(f).extension().string().substr(1);
    // A render's pictures: two at the bound decode, a third is refused; one pixel under two,
    // the second is.
    for (const int64_t bound : {int64_t(2 * 1107), int64_t(2 * 1107 - 1)}) {
      SetMaxRenderImagePixels(bound);
      // A budget only adds up, so each bound starts with a new one. It is declared before the
      // graphics that point to it and so outlives them.
      TImagePixelBudget budget;
      TDeviceGraphic first, second;
      first.Budget = second.Budget = &budget;
      LoadFile(first, Dir / f, ext);
      LoadFile(second, Dir / f, ext);
      EXPECT_FALSE(first.IsEmpty);
      EXPECT_EQ(second.IsEmpty, bound < 2 * 1107);
      EXPECT_EQ(second.Refusal, bound < 2 * 1107 ? prRenderSpent : prNone);
      // A refused picture takes nothing from the budget: after one load and one refusal it still
      // stands at 1107.
      EXPECT_EQ(budget.Spent(), bound < 2 * 1107 ? 1107 : 2 * 1107);
      // A picture outside the render's budget does not count there.
      TDeviceGraphic own;
      LoadFile(own, Dir / f, ext);
      EXPECT_FALSE(own.IsEmpty);
    }
    // The render bound goes back to its default first, so that only the held bound can refuse what
    // follows.
    SetMaxRenderImagePixels(0);
    // The process's decoded pictures: one at the bound is held; a second waits for its room.
    SetMaxHeldImagePixels(held + 1107);
    {
      TDeviceGraphic first, second;
      LoadFile(first, Dir / f, ext);
      ASSERT_FALSE(first.IsEmpty);
      EXPECT_EQ(HeldImagePixels(), held + 1107);
      LoadFile(second, Dir / f, ext);
      EXPECT_TRUE(second.IsEmpty);
      EXPECT_EQ(second.Refusal, prServerBusy);
      // rfind from position 0 tests for a beginning; the figures later in the sentence depend on
      // the process's state and are left out.
      EXPECT_EQ(second.RefusalText().rfind("Picture left out: the server holds", 0), 0u);
      first.LoadFromBytes("", ext);  // a loaded graphic takes nothing more
      EXPECT_EQ(HeldImagePixels(), held + 1107);
    }
    // Checked after the block has closed, because pixels are given back when the graphics are
    // destroyed. The load that follows runs under the same bound and succeeds only if that room is
    // free again.
    EXPECT_EQ(HeldImagePixels(), held) << "freed graphics give their pixels back";
    TDeviceGraphic again;
    LoadFile(again, Dir / f, ext);
    EXPECT_FALSE(again.IsEmpty);
    SetMaxHeldImagePixels(0);
  }
  EXPECT_EQ(GetMaxRenderImagePixels(), cDefaultMaxRenderImagePixels);
  EXPECT_EQ(GetMaxHeldImagePixels(), cDefaultMaxHeldImagePixels);
}

TEST_F(DeviceGraphicsTest, AGifScreenAroundATinyFrameIsRefusedBeforeItsBuffer) {
  // 35 bytes for a 7000 x 7000 screen: refused by a render that has less room left, and by a
  // process that holds less, without the 196 MB buffer being made.
  const std::string bomb = GifFromEncoder(7000, 7000, 0, 0, 1, 1, false);
  // Confirms how small the input is: it is the screen size in the header, not the data, that asks
  // for the memory.
  ASSERT_EQ(bomb.size(), 35u);
  const long before = PeakRssKb();
  // 7000 x 7000 is 49,000,000 pixels, just under the default of 50,000,000 for one picture, so the
  // per-picture bound does not step in and the refusal has to come from the render's bound.
  SetMaxRenderImagePixels(7000 * 7000 - 1);
  TImagePixelBudget budget;
  TDeviceGraphic spent;
  spent.Budget = &budget;
  spent.LoadFromBytes(bomb, "gif");
  EXPECT_EQ(spent.Refusal, prRenderSpent);
  EXPECT_EQ(spent.ClaimedWidth, 7000);
  EXPECT_EQ(budget.Spent(), 0);
  // With the render bound restored and no budget set on the second graphic, only the held bound
  // can refuse it.
  SetMaxRenderImagePixels(0);
  SetMaxHeldImagePixels(7000 * 7000 - 1);
  TDeviceGraphic busy;
  busy.LoadFromBytes(bomb, "gif");
  EXPECT_EQ(busy.Refusal, prServerBusy);
  EXPECT_LT(PeakRssKb() - before, 100 * 1024);
}

TEST_F(DeviceGraphicsTest, ProgressiveScansAreBounded) {
  Convert(std::string(kPlasma) + " -interlace JPEG", Dir / "p.jpg");
  Convert(kPlasma, Dir / "b.jpg");
  // The progressive file has more than two scans and is refused, while the baseline file still
  // loads. Loading the progressive one again under the default shows that the setting alone made
  // the difference.
  SetMaxJpegScans(2);
  TDeviceGraphic progressive, baseline;
  LoadFile(progressive, Dir / "p.jpg", "jpg");
  LoadFile(baseline, Dir / "b.jpg", "jpg");
  EXPECT_TRUE(progressive.IsEmpty);
  EXPECT_FALSE(baseline.IsEmpty);
  SetMaxJpegScans(0);
  TDeviceGraphic again;
  LoadFile(again, Dir / "p.jpg", "jpg");
  EXPECT_FALSE(again.IsEmpty);
}

TEST_F(DeviceGraphicsTest, TruncatedAndBrokenStreamsLeaveItEmpty) {
  Convert(kPlasma, Dir / "t.jpg");
  Convert(std::string(kPlasma) + " -interlace JPEG", Dir / "tp.jpg");
  Convert(kPlasma, Dir / "t.png");
  Convert("-size 33x29 gradient:red-yellow", Dir / "t.gif");
  Convert(std::string(kPlasma) + " -type TrueColor BMP3:", Dir / "t.bmp");
  for (const char* f : {"t.jpg", "tp.jpg", "t.png", "t.gif", "t.bmp"}) {
    const std::string bytes = ReadFile(Dir / f);
    const std::string ext = std::filesystem::path(f).extension().string().substr(1);
    // Two cuts fall inside the picture's data or headers. At 12 bytes even a BMP's 14-byte file
    // header is incomplete, at 3 no format's signature is whole except the JPEG start marker, and
    // 0 is an empty stream.
    for (size_t cut : {bytes.size() * 6 / 10, bytes.size() / 3, size_t(12), size_t(3), size_t(0)}) {
      SCOPED_TRACE(std::string(f) + " cut at " + std::to_string(cut));
      TDeviceGraphic g;
      g.LoadFromBytes(std::string_view(bytes).substr(0, cut), ext);
      EXPECT_TRUE(g.IsEmpty);
      EXPECT_EQ(g.Width(), 0);
    }
  }
  // Garbage after a JPEG start, and bytes of one kind given as another.
  TDeviceGraphic g1, g2;
  g1.LoadFromBytes(std::string("\xFF\xD8\xFF\xE0") + std::string(200, '\x13'), "jpg");
  EXPECT_TRUE(g1.IsEmpty);
  // The extension chooses the decoder, not the content, so a valid PNG given as "gif" fails in the
  // GIF reader.
  g2.LoadFromBytes(ReadFile(Dir / "t.png"), "gif");
  EXPECT_TRUE(g2.IsEmpty);
}

TEST_F(DeviceGraphicsTest, GifFramesAreClippedToTheScreen) {
  // A 10 x 10 frame at (5, 5) on a 10 x 10 screen: only its top-left quarter shows; the
  // rest of the screen, which no frame covers, is transparent.
  const std::string gif = GifFromEncoder(10, 10, 5, 5, 10, 10, false);
  ASSERT_FALSE(gif.empty());
  TDeviceGraphic g;
  g.LoadFromBytes(gif, "gif");
  ASSERT_FALSE(g.IsEmpty);
  EXPECT_EQ(g.Width(), 10);
  EXPECT_EQ(g.Height(), 10);
  // Nothing in this file is marked transparent; the alpha comes only from the 75 screen pixels
  // that the clipped frame leaves uncovered.
  EXPECT_TRUE(g.HasAlpha);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x)
      EXPECT_EQ(g.PixelARGB(x, y), (x >= 5 && y >= 5) ? 0xFFFF0000u : 0u) << x << "," << y;

  // A transparent colour on a covering frame: transparent wherever it is used.
  TDeviceGraphic t;
  t.LoadFromBytes(GifFromEncoder(4, 3, 0, 0, 4, 3, true), "gif");
  ASSERT_FALSE(t.IsEmpty);
  // The file names a transparent colour and its frame covers the screen, yet HasAlpha follows the
  // pixels, all of which use colour 1.
  EXPECT_FALSE(t.HasAlpha) << "colour 0 is transparent but no pixel uses it";
  EXPECT_EQ(t.PixelARGB(3, 2), 0xFFFF0000u);
}

TEST_F(DeviceGraphicsTest, LoadingRules) {
  Convert(std::string(kPlasma) + " -type TrueColor BMP3:", Dir / "a.bmp");
  // 37 pixels wide against the first picture's 41, so the width checked below tells which of the
  // two the graphic holds.
  Convert("-size 37x23 gradient:red-blue BMP3:", Dir / "b.bmp");
  const std::string a = ReadFile(Dir / "a.bmp");

  // A second image into a graphic that holds one changes nothing.
  TDeviceGraphic g;
  g.LoadFromBytes(a, "bmp");
  ASSERT_FALSE(g.IsEmpty);
  // A copy of the rows, since the second load must be compared with what was there before it.
  const auto bits = g.bmBits;
  g.LoadFromBytes(ReadFile(Dir / "b.bmp"), "bmp");
  EXPECT_EQ(g.Width(), 41);
  EXPECT_EQ(g.bmBits, bits);
  EXPECT_EQ(g.GraphicSource, gsBitmap);

  // An unlisted extension loads nothing.
  TDeviceGraphic tif;
  tif.LoadFromBytes(a, "tif");
  EXPECT_TRUE(tif.IsEmpty);
  EXPECT_EQ(tif.GraphicSource, gsUnknown);

  // A 24-bit bitmap has no palette.
  EXPECT_EQ(g.numColors, 0);
  EXPECT_TRUE(g.lpLogPalette.empty());
  EXPECT_EQ(g.Palette(), nullptr);

  // Without FullLoad the header and palette are read, the pixels are not realised.
  TDeviceGraphic header;
  // Has to be set before the load, which is where it takes effect.
  header.FullLoad = false;
  header.LoadFromBytes(a, "bmp");
  EXPECT_FALSE(header.IsEmpty);
  // The two tests of emptiness differ here: IsEmpty is false because the header was read, while
  // IsGraphicEmpty is true because no memory context was made.
  EXPECT_TRUE(header.IsGraphicEmpty());
  EXPECT_EQ(header.Width(), 41);
  EXPECT_TRUE(header.bmBits.empty());

  // Pixels begin at the file header's offset, not right after the palette: a gap between
  // them is skipped. The data must cover rows x stride.
  std::string gap = a;
  const uint32_t offset = 54 + 16;
  gap.insert(54, 16, '\x7F');
  // The pixel offset becomes 54 + 16 = 70. The file size at offset 2 keeps its old value, and the
  // load is still expected to succeed.
  std::memcpy(gap.data() + 10, &offset, 4);
  TDeviceGraphic gapped;
  gapped.LoadFromBytes(gap, "bmp");
  ASSERT_FALSE(gapped.IsEmpty);
  EXPECT_EQ(gapped.bmBits, bits);
  TDeviceGraphic shortData;
  // One byte less than rows x stride is enough for a refusal; the last row is not filled up.
  shortData.LoadFromBytes(std::string_view(a).substr(0, a.size() - 1), "bmp");
  EXPECT_TRUE(shortData.IsEmpty);
}

// A 1 x 1 32-bit bitmap with a 52-byte information header (its red, green and blue masks
// inside it) and alpha bit fields, whose alpha mask follows the header; `tail` is all
// that follows the header, the pixels starting at `pixelsAt` bytes into it.
std::string Bmp52AlphaBitFields(const std::string& tail, uint32_t pixelsAt) {
  // 14 bytes of file header and 52 of information header. The three masks at 54, 58 and 62 are its
  // last 12 bytes.
  std::string b(66, '\0');
  auto put32 = [&](size_t o, uint32_t v) { std::memcpy(b.data() + o, &v, 4); };
  b[0] = 'B', b[1] = 'M';
  // Counted from the start of the file: with the 4-byte alpha mask in front, the pixel is at 66 +
  // 4 = 70.
  put32(10, 66 + pixelsAt);
  put32(14, 52);
  put32(18, 1);
  put32(22, 1);
  b[26] = 1;
  b[28] = 32;
  put32(30, 6);  // alpha bit fields
  put32(54, 0x00FF0000), put32(58, 0x0000FF00), put32(62, 0x000000FF);
  b += tail;
  put32(2, static_cast<uint32_t>(b.size()));
  return b;
}

TEST_F(DeviceGraphicsTest, BadBitmapHeadersAreRefused) {
  // Loads as it stands, so each refusal below is due to the field or fields changed in its copy.
  const std::string good = BmpClaiming(8, 8, 24);
  auto with = [&](size_t offset, uint32_t value, size_t width) {
    std::string b = good;
    // `width` must be the field's own size: writing the two planes at offset 26 with 4 bytes would
    // also clear the bit count at 28.
    std::memcpy(b.data() + offset, &value, width);
    return b;
  };
  const struct {
    const char* Name;
    std::string Bytes;
    bool Loads;
  } cases[] = {
      {"plain 8 x 8 x 24", good, true},
      {"info header of 64 bytes", with(14, 64, 4), false},
      {"info header of 20 bytes", with(14, 20, 4), false},
      {"palette of 257 entries", with(28, 8, 2).replace(46, 4, std::string("\x01\x01\0\0", 4)), false},
      {"palette of 256 entries", with(28, 8, 2).replace(46, 4, std::string("\0\x01\0\0", 4)), true},
      {"2 bits per pixel", with(28, 2, 2), false},
      {"zero width", with(18, 0, 4), false},
      {"negative width", with(18, static_cast<uint32_t>(-8), 4), false},
      {"zero height", with(22, 0, 4), false},
      {"two planes", with(26, 2, 2), false},
      {"JPEG compression", with(30, 4, 4), false},
      {"RLE8 on 24 bits", with(30, 1, 4), false},
      {"pixel offset past the end", with(10, 5000, 4), false},
      {"pixel offset inside the header", with(10, 20, 4), false},
      // The alpha mask that a 52-byte header has no room for lies after it: a file that ends
      // before it, or inside it, is refused without a byte read past its end.
      {"52-byte header, alpha bit fields, file ends at the header", Bmp52AlphaBitFields("", 0), false},
      {"52-byte header, alpha bit fields, 3 bytes after it", Bmp52AlphaBitFields("\xFF\xFF\xFF", 0), false},
      {"52-byte header, alpha bit fields, mask and pixel", Bmp52AlphaBitFields(std::string("\0\0\0\xFF\x30\x20\x10\x80", 8), 4), true},
  };
  for (const auto& c : cases) {
    TDeviceGraphic g;
    g.LoadFromBytes(c.Bytes, "bmp");
    EXPECT_EQ(!g.IsEmpty, c.Loads) << c.Name;
  }
  // The alpha mask after the 52-byte header is the one used.
  TDeviceGraphic v2;
  v2.LoadFromBytes(Bmp52AlphaBitFields(std::string("\0\0\0\xFF\x30\x20\x10\x80", 8), 4), "bmp");
  ASSERT_FALSE(v2.IsEmpty);
  // The pixel bytes 30 20 10 80 read as 0x80102030. The mask 0xFF000000 after the header takes
  // 0x80 from them as alpha, and the masks inside the header give red 0x10, green 0x20 and blue
  // 0x30.
  EXPECT_EQ(v2.PixelARGB(0, 0), 0x80102030u);
  EXPECT_TRUE(v2.HasAlpha);
  // An 8-bit bitmap whose pixels index past its 2-entry palette reads them as black.
  std::string pal = BmpClaiming(4, 1, 8);
  // Two entries take 8 bytes after the 54 of headers, so the pixels begin at 62.
  const uint32_t two = 2, offBits = 54 + 8;
  std::memcpy(pal.data() + 46, &two, 4);
  std::memcpy(pal.data() + 10, &offBits, 4);
  // Entries are blue, green, red, reserved, so these are pure red and pure green.
  const char palette[8] = {0, 0, static_cast<char>(255), 0, 0, static_cast<char>(255), 0, 0};
  std::memcpy(pal.data() + 54, palette, 8);
  // One row of 4 bytes needs no padding. Index 2 is the first past the table and 200 is far beyond
  // it.
  const char pixels[4] = {0, 1, 2, static_cast<char>(200)};
  std::memcpy(pal.data() + 62, pixels, 4);
  TDeviceGraphic p;
  p.LoadFromBytes(pal, "bmp");
  ASSERT_FALSE(p.IsEmpty);
  EXPECT_EQ(p.numColors, 2);
  EXPECT_EQ(p.PixelARGB(0, 0), 0xFFFF0000u);
  EXPECT_EQ(p.PixelARGB(1, 0), 0xFF00FF00u);
  EXPECT_EQ(p.PixelARGB(2, 0), 0xFF000000u);
  EXPECT_EQ(p.PixelARGB(3, 0), 0xFF000000u);
}

// -- Image kinds (no outside part needed) --------------------------------------------------

TEST(GetImageType, RecognisesByTheFirstBytes) {
  std::string bmp(20, '\0');
  bmp[0] = 'B', bmp[1] = 'M', bmp[2] = 20;
  std::string bmpWrongSize = bmp;
  bmpWrongSize[2] = 21;
  // Kinds are tried at their shortest valid length and at one byte less. The 13-byte "BM" input
  // states its own size correctly, so only the minimum of 14 bytes can refuse it.
  const struct {
    std::string Bytes;
    const char* Kind;
  } cases[] = {
      {"", ""},
      {bmp, "bmp"},
      {bmpWrongSize, ""},
      {std::string("BM\x0E\0\0\0\0\0\0\0\0\0\0\0", 14), "bmp"},
      {std::string("BM\x0D\0\0\0\0\0\0\0\0\0\0", 13), ""},
      {std::string("\xFF\xD8\xFF\xE0\0\0\0\0\0\0", 10), "jpg"},
      {std::string("\xFF\xD8\xFF\xE0\0\0\0\0\0", 9), ""},
      {"GIF87a", "gif"},
      {"GIF89a......", "gif"},
      {"GIF88a......", ""},
      {"GIF8", ""},
      {std::string("\x89PNG\r\n\x1A\n", 8), "png"},
      {std::string("\x89PNG\r\n\x1A", 7), ""},
      {"<html>", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetImageType(c.Bytes), c.Kind) << testing::PrintToString(c.Bytes);
    TStringStream stream(c.Bytes);
    // Starting in the middle shows both that the first bytes are still the ones examined and that
    // the position is put back.
    stream.SetPosition(static_cast<int64_t>(c.Bytes.size() / 2));
    EXPECT_EQ(GetImageType(stream), c.Kind) << testing::PrintToString(c.Bytes);
    EXPECT_EQ(stream.GetPosition(), static_cast<int64_t>(c.Bytes.size() / 2)) << "the position is restored";
  }
}

// -- The device context's objects ------------------------------------------------------------

TEST(DeviceDC, ObjectsAreStateAt96Dpi) {
  TMemoryDC dc;
  EXPECT_EQ(dc.XResolution, 96);
  EXPECT_EQ(dc.YResolution, 96);
  ASSERT_TRUE(dc.CurrentFont && dc.CurrentPen && dc.CurrentBrush);
  TDeviceFont& font = *dc.CurrentFont;
  EXPECT_EQ(font.fName, "Arial");
  EXPECT_EQ(font.fSize, 10);
  EXPECT_EQ(font.LogicalHeight(), -13);  // 10 x 96 / 72 = 13.33
  const int32_t handle = font.Handle();
  // Only the case of the name differs from the state the constructor selected, so the count of
  // selections must not move.
  font.SetState("ARIAL", 0, 10, 0);
  EXPECT_EQ(font.Handle(), handle) << "an unchanged state selects nothing";
  font.SetState("Arial", 0, 12, fsBold | fsItalic);
  EXPECT_NE(font.Handle(), handle);
  // 12 x 96 / 72 is exactly 16; the negative sign follows the convention for a font's logical
  // height.
  EXPECT_EQ(font.LogicalHeight(), -16);
  EXPECT_EQ(font.Weight(), 700);
  EXPECT_TRUE(font.Face().Bold());
  EXPECT_TRUE(font.Face().Italic());

  TDeviceBrush& brush = *dc.CurrentBrush;
  EXPECT_FALSE(brush.Hollow());
  EXPECT_EQ(brush.HatchIndex(), -1);
  // The hatch index is the style's ordinal less 2, so bsHorizontal, the third style, gives 0,
  // while solid and clear answer -1.
  const struct {
    TBrushStyle Style;
    bool Hollow;
    int Hatch;
  } brushes[] = {{bsSolid, false, -1}, {bsClear, true, -1}, {bsHorizontal, false, 0}, {bsVertical, false, 1},
                 {bsFDiagonal, false, 2}, {bsBDiagonal, false, 3}, {bsCross, false, 4}, {bsDiagCross, false, 5}};
  for (const auto& b : brushes) {
    brush.SetState(0x123456, b.Style);
    EXPECT_EQ(brush.Hollow(), b.Hollow) << int(b.Style);
    EXPECT_EQ(brush.HatchIndex(), b.Hatch) << int(b.Style);
    EXPECT_EQ(brush.RGBColor(), 0x123456);
  }
  TDevicePen& pen = *dc.CurrentPen;
  EXPECT_EQ(pen.fWidth, 1);
  EXPECT_EQ(pen.fStyle, psSolid);
  const int32_t penHandle = pen.Handle();
  pen.SetState(0, psSolid, 1);
  EXPECT_EQ(pen.Handle(), penHandle);
  pen.SetState(0xFF, psDot, 3);
  EXPECT_NE(pen.Handle(), penHandle);
  EXPECT_EQ(pen.RGBColor(), 0xFF);
  // A system colour is drawn as the colour it stands for (ColorToRGB).
  brush.SetState(static_cast<int32_t>(0xFF00000F), bsSolid);
  EXPECT_EQ(brush.RGBColor(), GetSysColor(15));
  pen.SetState(static_cast<int32_t>(0xFF000008), psSolid, 1);
  EXPECT_EQ(pen.RGBColor(), GetSysColor(8));
}

TEST(BitmapRowStride, PadsToFourBytesIn64Bits) {
  // 33 pixels at 1 bit need 5 bytes and are padded to 8; 37 at 24 bits need 111 and become 112.
  // The case of 2^40 pixels passes only with 64-bit arithmetic, and INT64_MAX / 8 pixels at 32
  // bits would overflow even that, so it answers -1.
  const struct {
    int64_t Pixels, Bits, Stride;
  } cases[] = {{1, 1, 4}, {33, 1, 8}, {7, 4, 4}, {9, 4, 8}, {5, 8, 8}, {37, 24, 112}, {37, 32, 148},
               {65536, 32, 262144}, {int64_t(1) << 40, 32, int64_t(1) << 42}, {-1, 24, -1}, {INT64_MAX / 8, 32, -1}};
  for (const auto& c : cases) EXPECT_EQ(BitmapRowStride(c.Pixels, c.Bits), c.Stride) << c.Pixels << " x " << c.Bits;
}

}  // namespace
}  // namespace quarn
