/*
 * Turns device-independent bitmaps into PDF image objects. DrawImage fits the picture into its
 * rectangle, writes the drawing operators to the page and adds one TPdfImage to the document's
 * list, or two when the bitmap carries alpha. Building a TPdfImage reads the bitmap through a
 * borrowed view, row by row from the top, and keeps just the encoded stream. WritePendingImages
 * later walks that list from its end, and WriteImage turns each stream into an object. A soft mask
 * sits directly before its picture, and the /SMask reference relies on that order.
 */
#include "documents/PdfImage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "documents/DeviceGraphics.h"
#include "documents/PdfDoc.h"
#include "documents/PdfEncoding.h"

namespace quarn {

namespace {

int64_t AbsHeight(const TPdfBitmapView& B) { return B.Height < 0 ? -B.Height : B.Height; }

// The stored row that holds image row `i` (counted from the top).
int64_t StoredRow(const TPdfBitmapView& B, int64_t i) { return B.Height < 0 ? i : AbsHeight(B) - 1 - i; }

}  // namespace

TPdfBitmapView BitmapViewOf(const TDeviceGraphic& Graphic) {
  TPdfBitmapView v;
  // The default view has depth 0 and no bits, so IsPdfBitmapUsable rejects it and nothing is
  // drawn.
  if (Graphic.IsEmpty) return v;
  v.Width = Graphic.tempbmiHeader.biWidth;
  v.Height = Graphic.tempbmiHeader.biHeight;
  v.BitCount = Graphic.tempbmiHeader.biBitCount;
  v.Palette = reinterpret_cast<const uint8_t*>(Graphic.Palette());
  v.PaletteCount = v.Palette ? Graphic.numColors : 0;
  // The view borrows the graphic's pixels and palette, so it must not outlive the graphic or a
  // change to its buffers.
  v.Bits = Graphic.bmBits.data();
  v.BitsSize = static_cast<int64_t>(Graphic.bmBits.size());
  v.HasAlpha = Graphic.HasAlpha;
  return v;
}

int64_t BytesPerScanline(int64_t PixelsPerScanline, int64_t BitsPerPixel, int64_t Alignment) {
  if (PixelsPerScanline < 0 || BitsPerPixel <= 0 || Alignment <= 0) return -1;
  // Bounding the product by a 64th of the range leaves room to add Alignment - 1 below without
  // overflow.
  if (PixelsPerScanline > std::numeric_limits<int64_t>::max() / 64 / BitsPerPixel) return -1;
  // Rounds up to a whole number of alignment units: 3 pixels of 24 bits are 72 bits, 72 + 31 =
  // 103, less 103 % 32 = 7 leaves 96 bits, which is 12 bytes.
  const int64_t bits = PixelsPerScanline * BitsPerPixel + Alignment - 1;
  return (bits - bits % Alignment) / 8;
}

bool IsPdfBitmapUsable(const TPdfBitmapView& B) {
  switch (B.BitCount) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return false;
  }
  const int64_t h = AbsHeight(B);
  if (B.Width <= 0 || h <= 0 || !B.Bits) return false;
  const int64_t cap = GetMaxImagePixels();
  // Each side is held to the cap before the two are multiplied.
  if (B.Width > cap || h > cap || B.Width * h > cap) return false;
  const int64_t stride = BytesPerScanline(B.Width, B.BitCount, 32);
  if (stride <= 0) return false;
  return B.BitsSize >= stride * h;
}

// Nothing here checks X, Y or the row length; the caller passes a usable view, coordinates inside
// it and the stride the rows were stored with.
uint32_t GetPixelAt(const TPdfBitmapView& B, int64_t BytesPerLine, int64_t X, int64_t Y) {
  const uint8_t* row = B.Bits + Y * BytesPerLine;
  auto fromPalette = [&](int64_t index) -> uint32_t {
    if (!B.Palette || index < 0 || index >= B.PaletteCount) return 0;
    const uint8_t* e = B.Palette + index * 4;
    return uint32_t(e[0]) << 16 | uint32_t(e[1]) << 8 | uint32_t(e[2]);
  };
  switch (B.BitCount) {
    // The leftmost pixel is the highest bit: pixel 0 is bit 7 of the first byte, pixel 8 is bit 7
    // of the second.
    case 1: return fromPalette((row[X / 8] >> (7 - X % 8)) & 1);
    case 4: return fromPalette(X % 2 == 0 ? row[X / 2] >> 4 : row[X / 2] & 0x0F);
    case 8: return fromPalette(row[X]);
    case 16: {
      // 5-5-5: bits 10..14 red, 5..9 green, 0..4 blue, each widened to 8 bits.
      const unsigned v = row[2 * X] | unsigned(row[2 * X + 1]) << 8;
      const unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
      // Copying the top bits into the low ones makes the range reach both ends: 31 gives 248 | 7 =
      // 255, 16 gives 128 | 4 = 132, and 0 stays 0.
      return uint32_t((b << 3) | (b >> 2)) << 16 | uint32_t((g << 3) | (g >> 2)) << 8 | uint32_t((r << 3) | (r >> 2));
    }
    case 24: {
      const uint8_t* p = row + 3 * X;
      return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[2]);
    }
    case 32: {
      const uint8_t* p = row + 4 * X;
      return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[2]);
    }
    default: return 0;
  }
}

// The fourth byte is returned whatever HasAlpha says; that flag decides in DrawImage whether a
// mask is made at all.
uint8_t GetAlphaAt(const TPdfBitmapView& B, int64_t BytesPerLine, int64_t X, int64_t Y) {
  if (B.BitCount != 32) return 255;
  return B.Bits[Y * BytesPerLine + 4 * X + 3];
}

TPdfImage::TPdfImage(const TPdfBitmapView& ABitmap, int64_t AWidth, int64_t AHeight,
                     TPdfImageCompressMode ACompressMode, bool AMasked)
    : FBitmap(ABitmap), FHeight(AHeight), FWidth(AWidth), FCompressMode(ACompressMode), FMasked(AMasked) {
  // The samples follow the bitmap's own header, so the image's size is the header's.
  if (IsPdfBitmapUsable(FBitmap)) {
    FWidth = FBitmap.Width;
    FHeight = AbsHeight(FBitmap);
  } else {
    // With a zero size ForEachSampleRow returns before it touches the bits.
    FWidth = 0;
    FHeight = 0;
  }
  CreateStream();
  // The borrowed pointers are dropped once the samples are encoded, since the caller may free the
  // bitmap next; the size stays for WriteImage.
  FBitmap = TPdfBitmapView{};
}

namespace {
// The samples of stored row `Row`: three bytes a pixel (red, green, blue) as GetPixelAt gives
// them, or one byte of alpha a pixel (GetAlphaAt) for a mask. AColors holds the colour table
// as samples (black past its end) for the depths with one.
void SampleRow(const TPdfBitmapView& B, int64_t AStride, int64_t AWidth, int64_t ARow, bool AMask,
               const uint8_t (&AColors)[256][3], char* AOut) {
  const uint8_t* src = B.Bits + ARow * AStride;
  auto* out = reinterpret_cast<uint8_t*>(AOut);
  if (AMask) {
    if (B.BitCount != 32) {
      std::memset(out, 255, static_cast<size_t>(AWidth));
      return;
    }
    for (int64_t j = 0; j < AWidth; ++j) out[j] = src[4 * j + 3];
    return;
  }
  auto put = [&](int64_t j, const uint8_t* rgb) {
    out[3 * j] = rgb[0], out[3 * j + 1] = rgb[1], out[3 * j + 2] = rgb[2];
  };
  switch (B.BitCount) {
    case 24:
    case 32: {
      const int64_t step = B.BitCount / 8;
      for (int64_t j = 0; j < AWidth; ++j) {
        const uint8_t* q = src + step * j;
        // Pixels are stored blue first and PDF wants red first, so bytes 0 and 2 change places;
        // the fourth byte of a 32-bit pixel is left to the mask.
        out[3 * j] = q[2], out[3 * j + 1] = q[1], out[3 * j + 2] = q[0];
      }
      return;
    }
    case 8:
      // A byte index cannot leave the 256 entries, so no bounds check is needed here.
      for (int64_t j = 0; j < AWidth; ++j) put(j, AColors[src[j]]);
      return;
    case 4:
      for (int64_t j = 0; j < AWidth; ++j) put(j, AColors[j % 2 == 0 ? src[j / 2] >> 4 : src[j / 2] & 0x0F]);
      return;
    case 1:
      for (int64_t j = 0; j < AWidth; ++j) put(j, AColors[(src[j / 8] >> (7 - j % 8)) & 1]);
      return;
    default:
      // Of the usable depths just 16 bits arrives here, and GetPixelAt does the widening.
      for (int64_t j = 0; j < AWidth; ++j) {
        const uint32_t v = GetPixelAt(B, AStride, j, ARow);
        out[3 * j] = static_cast<uint8_t>(v & 0xFF);
        out[3 * j + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
        out[3 * j + 2] = static_cast<uint8_t>((v >> 16) & 0xFF);
      }
  }
}

// Hands the samples to ASink a row at a time, rows from the top (see SampleRow). A row is all
// that is held.
template <class TSink>
void ForEachSampleRow(const TPdfBitmapView& B, int64_t AWidth, int64_t AHeight, bool AMask, TSink&& ASink) {
  if (AWidth <= 0 || AHeight <= 0 || !B.Bits) return;
  const int64_t stride = BytesPerScanline(B.Width, B.BitCount, 32);
  // The colour table as samples (GetPixelAt's order: red, green, blue); black past its end.
  uint8_t colors[256][3] = {};
  if (B.BitCount <= 8 && B.Palette)
    for (int64_t i = 0; i < std::min<int64_t>(B.PaletteCount, 256); ++i) {
      const uint8_t* e = B.Palette + i * 4;  // blue, green, red, reserved
      colors[i][0] = e[2], colors[i][1] = e[1], colors[i][2] = e[0];
    }
  // One buffer serves every row, so a sink must use or copy the data before it returns.
  std::string samples(static_cast<size_t>(AWidth * (AMask ? 1 : 3)), '\0');
  for (int64_t i = 0; i < AHeight; ++i) {
    SampleRow(B, stride, AWidth, StoredRow(B, i), AMask, colors, samples.data());
    ASink(samples.data(), static_cast<int64_t>(samples.size()));
  }
}
}  // namespace

void TPdfImage::WriteToStream(TMemoryStream& AStream) const {
  // The bitmap is read only while the image is made.
  ForEachSampleRow(FBitmap, FWidth, FHeight, false,
                   [&](const char* AData, int64_t ASize) { AStream.WriteBuffer(AData, ASize); });
}

void TPdfImage::WriteToMaskStream(TMemoryStream& AStream) const {
  ForEachSampleRow(FBitmap, FWidth, FHeight, true,
                   [&](const char* AData, int64_t ASize) { AStream.WriteBuffer(AData, ASize); });
}

void TPdfImage::CreateStream() {
  FCodeStream = std::make_unique<TMemoryStream>();
  // The samples go to the encoder a row at a time: an image's raw samples (three bytes a
  // pixel) are never held whole, only what they encode to.
  TPdfStreamEncoder encoder(FCompressMode != cmNone, *FCodeStream);
  ForEachSampleRow(FBitmap, FWidth, FHeight, FMasked,
                   [&](const char* AData, int64_t ASize) { encoder.Write(AData, ASize); });
  // Finishing comes after the last row and before WriteImage takes the stream's position as the
  // object's length.
  encoder.Finish();
}

// ---------------------------------------------------------------------------------------
// The page and the document.

std::string TPdfPage::RectToPdfImage(const TPdfRect& Rect) const {
  // An image fills a unit square whose origin is its lower left corner, so the matrix scales by
  // width and height and then moves to Left and Bottom; Bottom is used because PDF's y axis points
  // up.
  return FloatToPdf(WidthToPdfWidth(Rect.Right - Rect.Left - 1)) + " 0 0 " +
         FloatToPdf(WidthToPdfWidth(Rect.Bottom - Rect.Top - 1)) + " " + FloatToPdf(WidthToPdfWidth(Rect.Left)) + " " +
         FloatToPdf(HeightToPdfHeight(Rect.Bottom));
}

void TPdfPage::DrawImage(const TPdfRect& Rect, int64_t Width, int64_t Height, const TPdfBitmapView& Bitmap) {
  if (IsPdfRectEmpty(Rect) || Width <= 0 || Height <= 0 || !IsPdfBitmapUsable(Bitmap)) return;
  TPdfRect r = Rect;
  const int64_t w0 = r.Right - r.Left, h0 = r.Bottom - r.Top;
  const double scaleX = static_cast<double>(w0) / static_cast<double>(Width);
  const double scaleY = static_cast<double>(h0) / static_cast<double>(Height);
  // The smaller scale wins so that the whole picture fits, and the spare room is split evenly. A
  // 50 x 100 picture in a 2000 x 2000 rectangle has scales 40 and 20, becomes 1000 wide and moves
  // to Left 500, Right 1500.
  if (scaleY < scaleX) {
    const int64_t w = PdfRound(static_cast<double>(Width) * scaleY);
    r.Left += PdfRound(static_cast<double>(w0 - w) / 2.0);
    r.Right = r.Left + w;
  } else {
    const int64_t h = PdfRound(static_cast<double>(Height) * scaleX);
    r.Top += PdfRound(static_cast<double>(h0 - h) / 2.0);
    r.Bottom = r.Top + h;
  }
  auto& images = FOwner->Images();
  const bool masked = Bitmap.HasAlpha;
  if (masked)
    images.push_back(TPdfDoc::TImageEntry{
        std::string(), std::make_unique<TPdfImage>(Bitmap, Width, Height, FOwner->ImageCompressMode, true)});
  WriteContent("q");
  WriteContent(RectToPdfImage(r) + " cm");
  // The picture is added below, so the current list size is the index it will get. In an empty
  // list a masked picture's mask takes 0 and the name is /Im1.
  WriteContent("/Im" + std::to_string(images.size()) + " Do");
  WriteContent("Q");
  auto image = std::make_unique<TPdfImage>(Bitmap, Width, Height, FOwner->ImageCompressMode, false);
  image->HasMask = masked;
  images.push_back(TPdfDoc::TImageEntry{std::string(), std::move(image)});
}

void TPdfPage::DrawImage(const TPdfRect& Rect, int64_t Width, int64_t Height, const TDeviceGraphic& Graphic) {
  DrawImage(Rect, Width, Height, BitmapViewOf(Graphic));
}

int TPdfDoc::WriteImage(TPdfImage& AImage) {
  const int n = StartObject("<<");
  WriteStream("/Type /XObject");
  WriteStream("/Subtype /Image");
  WriteStream("/Width " + std::to_string(AImage.Width()));
  WriteStream("/Height " + std::to_string(AImage.Height()));
  // The mask must become the very next object. WritePendingImages ensures this by going down from
  // the picture to the entry before it.
  if (AImage.HasMask) WriteStream("/SMask " + std::to_string(n + 1) + " 0 R");
  WriteStream(AImage.Masked() ? "/ColorSpace /DeviceGray" : "/ColorSpace /DeviceRGB");
  WriteStream("/BitsPerComponent " + std::to_string(AImage.BitsPerComponent()));
  TMemoryStream& code = AImage.CodeStream();
  const int64_t length = code.GetPosition();
  WriteStream("/Length " + std::to_string(length));
  // Filters are listed in the order a reader undoes them: ASCII85 was applied last, so it comes
  // first.
  WriteStream(AImage.CompressMode() == cmZlib ? "/Filter [/ASCII85Decode /FlateDecode]" : "/Filter [/ASCII85Decode]");
  WriteStream(">>");
  WriteStream("stream");
  GetStream().WriteBuffer(code.Memory(), length);
  FinishObject("endstream");
  if (AImage.HasMask) FSoftMaskWritten = true;
  return n;
}

void TPdfDoc::WritePendingImages() {
  for (size_t i = FImages.size(); i-- > 0;) {
    // An entry with text has its object already, and so do those before it; the text is both the
    // resource entry and the mark that the image is written.
    if (!FImages[i].Text.empty()) break;
    const int n = WriteImage(*FImages[i].Image);
    FImages[i].Text = " /Im" + std::to_string(i) + " " + RefString(n);
  }
}

}  // namespace quarn
