// Images of the PDF writer: a device-independent bitmap turned into 8-bit RGB samples (or
// the 8-bit alpha samples of its soft mask), encoded at once, and written as an image
// object when the page it was drawn on is finished.
#pragma once

#include <cstdint>
#include <memory>

#include "base/Classes.h"
#include "documents/PdfPage.h"

namespace quarn {

class TDeviceGraphic;

// What the writer reads of a bitmap: the information header's width, height (positive for
// rows stored bottom-up, negative for top-down) and bits per pixel, the colour table
// (4-byte entries: blue, green, red, reserved), the pixel rows padded to 4 bytes, and
// whether the fourth byte of 32-bit pixels is alpha.
struct TPdfBitmapView {
  int64_t Width = 0;
  int64_t Height = 0;
  int BitCount = 0;
  const uint8_t* Palette = nullptr;
  int64_t PaletteCount = 0;
  const uint8_t* Bits = nullptr;
  int64_t BitsSize = 0;
  bool HasAlpha = false;
};

// The view of a device graphic's bitmap.
TPdfBitmapView BitmapViewOf(const TDeviceGraphic& Graphic);

// Row length in bytes of a bitmap row padded to Alignment bits; -1 when it overflows.
int64_t BytesPerScanline(int64_t PixelsPerScanline, int64_t BitsPerPixel, int64_t Alignment);
// Whether the writer can read the view: a known depth (1, 4, 8, 16, 24, 32), width x height
// (in 64 bits) within the image decoders' pixel cap (GetMaxImagePixels), and pixel data of
// at least rows x stride bytes.
bool IsPdfBitmapUsable(const TPdfBitmapView& Bitmap);
// One pixel of the stored row `Y` as 0x00BBGGRR (red in the low byte); indices past the
// colour table give black.
uint32_t GetPixelAt(const TPdfBitmapView& Bitmap, int64_t BytesPerLine, int64_t X, int64_t Y);
// The alpha of one pixel: the fourth byte of a 32-bit pixel, 255 otherwise.
uint8_t GetAlphaAt(const TPdfBitmapView& Bitmap, int64_t BytesPerLine, int64_t X, int64_t Y);

class TPdfImage {
 public:
  // Encodes the samples at once; the bitmap is not read afterwards. An unusable bitmap
  // (see IsPdfBitmapUsable) gives no samples; the page does not draw such a bitmap.
  TPdfImage(const TPdfBitmapView& ABitmap, int64_t AWidth, int64_t AHeight, TPdfImageCompressMode ACompressMode,
            bool AMasked);

  // Raw samples, image rows from the top: 3 bytes a pixel (red, green, blue), or one
  // byte of alpha a pixel for a mask.
  void WriteToStream(TMemoryStream& AStream) const;
  void WriteToMaskStream(TMemoryStream& AStream) const;

  TMemoryStream& CodeStream() { return *FCodeStream; }
  int64_t Width() const { return FWidth; }
  int64_t Height() const { return FHeight; }
  int BitsPerComponent() const { return 8; }
  TPdfImageCompressMode CompressMode() const { return FCompressMode; }
  bool Masked() const { return FMasked; }
  bool HasMask = false;

 private:
  void CreateStream();

  TPdfBitmapView FBitmap;  // valid only while the constructor runs
  std::unique_ptr<TMemoryStream> FCodeStream;
  int64_t FHeight;
  int64_t FWidth;
  TPdfImageCompressMode FCompressMode;
  bool FMasked;
};

}  // namespace quarn
