// Device graphics: the decoded-image layer under the PDF output and the image kinds of the
// blob server.
//
// TDeviceGraphic turns a BMP, JPEG, GIF or PNG stream into a device-independent bitmap:
// an information header, a colour table for 1, 4 and 8 bits per pixel, and pixel rows stored
// bottom-up, each padded to a multiple of 4 bytes. Decoded JPEG, GIF and PNG images are held
// as 24-bit BGR rows, or as 32-bit BGRA rows when the image can carry transparency (GIF
// transparency, a GIF frame smaller than its screen, PNG alpha or tRNS). BMP files keep their
// colour table for 1, 4 and 8 bits (RLE rows are expanded), are brought to 24 bits from 16-bit
// and bit-field pixels, to 32 bits when the header names an alpha channel, and are otherwise
// kept as they are (24 and 32 bits). HasAlpha is true exactly when a 32-bit image has a pixel
// that is not fully opaque and its fourth byte is alpha (never for a plain 32-bit BMP).
//
// Every decoder reads the picture's size from its header and checks it against the picture
// bounds below before it allocates any pixel buffer; any failure leaves the graphic empty and
// raises nothing (a picture refused for its size says so in Refusal).
//
// The memory device context and its font, pen and brush are plain state at 96 pixels per
// inch: there is no screen here, so nothing is realised.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "documents/SystemColors.h"

namespace quarn {

class TFontFace;

// ---------------------------------------------------------------------------------------
// Image kinds.

// "bmp", "jpg", "gif", "png" or empty, from the first bytes of the stream (read from its
// start; the stream's position is restored):
// - "bmp": at least 14 bytes, "BM", and the 32-bit little-endian value at offset 2 equal to
//   the stream's size;
// - "jpg": at least 10 bytes beginning 0xFF 0xD8;
// - "gif": at least 6 bytes, "GIF" then "87a" or "89a";
// - "png": the 8-byte PNG signature.
std::string GetImageType(TStream& Stream);
std::string GetImageType(std::string_view Bytes);

// The most pixels (width x height) a decoded image may have; larger images are refused before
// any pixel buffer is made. Process-wide; 50 megapixels unless set.
constexpr int64_t cDefaultMaxImagePixels = 50'000'000;
int64_t GetMaxImagePixels();
void SetMaxImagePixels(int64_t APixels);  // a value of 0 or less restores the default

// Pictures are bounded three ways, each checked before a pixel buffer is made:
// - each picture by MaxImagePixels (above);
// - the pictures a render takes from its data (stored files, which callers upload) by
//   MaxRenderImagePixels in all, counted in the render's TImagePixelBudget; the catalog's
//   own pictures (a logo on every page) do not count there;
// - the decoded pictures the process holds at once, of every render together, by
//   MaxHeldImagePixels: a graphic holds its pixels from its decoding until it is freed.
// Process-wide settings; 200 and 100 megapixels unless set (a decoded pixel costs about 12
// bytes on its way into a PDF).
constexpr int64_t cDefaultMaxRenderImagePixels = 200'000'000;
int64_t GetMaxRenderImagePixels();
void SetMaxRenderImagePixels(int64_t APixels);  // a value of 0 or less restores the default
constexpr int64_t cDefaultMaxHeldImagePixels = 100'000'000;
int64_t GetMaxHeldImagePixels();
void SetMaxHeldImagePixels(int64_t APixels);  // a value of 0 or less restores the default
// The pixels decoded graphics hold now.
int64_t HeldImagePixels();

// Why a picture was refused for its size.
enum TPictureRefusal : uint8_t {
  prNone,
  prPictureTooLarge,  // more than MaxImagePixels
  prRenderSpent,      // past what the render's pictures may have in all
  prServerBusy,       // past what the process holds at once
};

// What the pictures of one render have taken from MaxRenderImagePixels. One render's (its
// canvas's); not shared between threads.
class TImagePixelBudget {
 public:
  // Takes APixels from the render's share; false, taking nothing, when they do not fit.
  bool Take(int64_t APixels);
  // Whether APixels would fit now.
  bool Fits(int64_t APixels) const;
  int64_t Spent() const { return FSpent; }

 private:
  int64_t FSpent = 0;
};

// Progressive JPEG images with more scans than this are refused (decoding time per scan
// grows with the image). Process-wide; 100 unless set.
constexpr int cDefaultMaxJpegScans = 100;
int GetMaxJpegScans();
void SetMaxJpegScans(int AScans);  // a value of 0 or less restores the default

// ---------------------------------------------------------------------------------------
// Bitmap structures. The information header and the colour-table entry have the byte layout
// of the BMP format (little-endian on this platform, naturally aligned, no padding); the file
// header holds the 14-byte header's fields but is not packed, so its fields may be bound to
// references safely.

struct TBitmapFileHeader {
  uint16_t bfType = 0;  // "BM"
  uint32_t bfSize = 0;
  uint16_t bfReserved1 = 0;
  uint16_t bfReserved2 = 0;
  uint32_t bfOffBits = 0;
};
struct TBitmapInfoHeader {
  uint32_t biSize = 40;
  int32_t biWidth = 0;
  int32_t biHeight = 0;  // positive: rows stored bottom-up (always so in a loaded graphic)
  uint16_t biPlanes = 1;
  uint16_t biBitCount = 0;  // 1, 4, 8, 24 or 32 in a loaded graphic
  uint32_t biCompression = 0;  // BI_RGB (0) in a loaded graphic
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};
// A colour-table entry.
struct TRGBQuad {
  uint8_t rgbBlue = 0;
  uint8_t rgbGreen = 0;
  uint8_t rgbRed = 0;
  uint8_t rgbReserved = 0;
};
static_assert(sizeof(TBitmapInfoHeader) == 40);
static_assert(sizeof(TRGBQuad) == 4);

// A logical palette entry.
struct TPaletteEntry {
  uint8_t peRed = 0;
  uint8_t peGreen = 0;
  uint8_t peBlue = 0;
  uint8_t peFlags = 0;
};

// Bytes in one row of APixels pixels of ABitsPerPixel bits, padded to 4 bytes; -1 when either
// is negative or the result does not fit in 63 bits.
int64_t BitmapRowStride(int64_t APixels, int64_t ABitsPerPixel);

// ---------------------------------------------------------------------------------------
// The memory device context and its drawing objects (plain state).

class TAbstractDeviceDC;

class TDeviceFont : public TObject {
 public:
  explicit TDeviceFont(TAbstractDeviceDC* aDeviceDC);
  // Stores the state when any part differs (the name without regard to case) or nothing was
  // selected yet, then selects it.
  void SetState(std::string_view aName, int32_t aColor, int32_t aSize, TFontStyles aStyle);
  void SelectIntoScrnDC();

  TAbstractDeviceDC* DeviceDC = nullptr;  // not owned
  std::string fName;
  int32_t fSize = 0;  // points
  TFontStyles fStyle = 0;
  int32_t fColor = 0;
  uint8_t DefFontCharSet = 1;
  // The logical height of the selected font: -(size x YResolution / 72), nearest integer.
  int32_t LogicalHeight() const { return FLogicalHeight; }
  // Weight 700 when bold, else 400.
  int32_t Weight() const { return (fStyle & fsBold) ? 700 : 400; }
  // Nonzero once a font was selected (the count of selections).
  int32_t Handle() const { return FHandle; }
  // The face the font resolves to (loaded through the face cache on first use).
  const TFontFace& Face() const;

 private:
  int32_t FLogicalHeight = 0;
  int32_t FHandle = 0;
};

class TDeviceBrush : public TObject {
 public:
  explicit TDeviceBrush(TAbstractDeviceDC* aDeviceDC);
  void SetState(int32_t aColor, TBrushStyle aStyle);
  void SelectIntoScrnDC();

  TAbstractDeviceDC* DeviceDC = nullptr;
  int32_t fColor = 0;
  TBrushStyle fStyle = bsSolid;
  // What was selected: solid, hollow (bsClear) or hatched with HatchIndex = ordinal - 2;
  // the colour through ColorToRGB.
  bool Hollow() const { return FHollow; }
  int32_t HatchIndex() const { return FHatchIndex; }  // -1 when not hatched
  int32_t RGBColor() const { return FRGBColor; }
  int32_t Handle() const { return FHandle; }

 private:
  bool FHollow = false;
  int32_t FHatchIndex = -1;
  int32_t FRGBColor = 0;
  int32_t FHandle = 0;
};

class TDevicePen : public TObject {
 public:
  explicit TDevicePen(TAbstractDeviceDC* aDeviceDC);
  void SetState(int32_t aColor, TPenStyle aStyle, int32_t aWidth);
  void SelectIntoScrnDC();

  TAbstractDeviceDC* DeviceDC = nullptr;
  int32_t fColor = 0;
  TPenStyle fStyle = psSolid;
  int32_t fWidth = 1;  // pixels
  int32_t RGBColor() const { return FRGBColor; }
  int32_t Handle() const { return FHandle; }

 private:
  int32_t FRGBColor = 0;
  int32_t FHandle = 0;
};

class TAbstractDeviceDC : public TObject {
 public:
  TAbstractDeviceDC();
  ~TAbstractDeviceDC() override;
  virtual void CreateHandle() {}
  virtual void ReleaseHandle() {}

  int32_t Handle = 0;
  int32_t XResolution = 96;
  int32_t YResolution = 96;
  std::unique_ptr<TDeviceBrush> CurrentBrush;
  std::unique_ptr<TDeviceFont> CurrentFont;
  std::unique_ptr<TDevicePen> CurrentPen;

 protected:
  // Creates the three objects; derived constructors call it after CreateHandle.
  void InitObjects();
};

class TMemoryDC : public TAbstractDeviceDC {
 public:
  TMemoryDC();
  ~TMemoryDC() override;
  void CreateHandle() override;
  void ReleaseHandle() override;
  int32_t WinDCHandle = 0;
};

// ---------------------------------------------------------------------------------------
// The device graphic.

enum TDeviceGraphicSource : uint8_t { gsUnknown, gsBitmap, gsJPeg, gsGif, gsPng };

class TDeviceGraphic : public TObject {
 public:
  TDeviceGraphic() = default;
  ~TDeviceGraphic() override;
  TDeviceGraphic(const TDeviceGraphic&) = delete;
  TDeviceGraphic& operator=(const TDeviceGraphic&) = delete;

  // Only while the graphic is empty. AExt "bmp", "jpg", "gif" or "png" (without regard to
  // case) chooses the decoder; any other extension loads nothing. For a JPEG the whole
  // stream is also kept, unchanged, in ImageStream. The stream is read from its start.
  void LoadFromStream(TStream& Stream, std::string_view Ext);
  void LoadFromBitmapStream(TStream& Stream);
  void LoadFromJPegStream(TStream& Stream);
  void LoadFromGifStream(TStream& Stream);
  void LoadFromPngStream(TStream& Stream);
  // The same from bytes in memory.
  void LoadFromBytes(std::string_view Bytes, std::string_view Ext);

  // The render's budget that the picture's pixels are taken from (not owned; it must outlive
  // the load); nullptr for a picture that counts only against the per-picture and held
  // bounds (the catalog's own).
  TImagePixelBudget* Budget = nullptr;
  // Why the last load left the graphic empty for the picture's size, and the size it claimed;
  // prNone when it was loaded or was not a picture this reader takes.
  TPictureRefusal Refusal = prNone;
  int64_t ClaimedWidth = 0;
  int64_t ClaimedHeight = 0;
  // The sentence a document shows in place of a refused picture; empty when nothing was
  // refused.
  std::string RefusalText() const;

  int32_t Width() const { return IsEmpty ? 0 : tempbmiHeader.biWidth; }
  int32_t Height() const { return IsEmpty ? 0 : tempbmiHeader.biHeight; }
  // True when nothing was realised (the memory context exists only for a loaded image).
  bool IsGraphicEmpty() const { return !MemoryDC; }

  // Bytes in one stored row (padded to 4 bytes).
  int64_t RowStride() const;
  // The stored row for image row AY counted from the top (rows are stored bottom-up);
  // nullptr when out of range or empty.
  const uint8_t* TopDownRow(int32_t AY) const;
  // The pixel at (AX, AY) from the top left as 0xAARRGGBB; images without alpha answer 0xFF
  // alpha; 0 when out of range or empty. Palette indices past the colour table give black.
  uint32_t PixelARGB(int32_t AX, int32_t AY) const;
  // The colour table (numColors entries, the four bytes after the header in bmInfo).
  const TRGBQuad* Palette() const;

  TDeviceGraphicSource GraphicSource = gsUnknown;
  TBitmapInfoHeader tempbmiHeader;  // as held: positive height, BI_RGB, biClrUsed = numColors
  TBitmapFileHeader bmFileHeader;   // as it describes the held bitmap
  std::vector<uint8_t> bmInfo;      // header (40 bytes) followed by numColors TRGBQuad entries
  std::vector<uint8_t> bmBits;      // pixel rows, bottom-up, each padded to 4 bytes
  int64_t ImageSize = 0;            // bmBits.size()
  int32_t numColors = 0;
  bool FullLoad = true;
  bool IsEmpty = true;
  std::unique_ptr<TMemoryStream> ImageStream;  // the JPEG stream as loaded
  bool HasAlpha = false;
  std::vector<TPaletteEntry> lpLogPalette;  // numColors entries (red, green, blue, 0)
  std::unique_ptr<TMemoryDC> MemoryDC;

 private:
  friend struct TDeviceGraphicBuilder;
  void Clear();
  void ReleaseHeldPixels();
  int64_t FHeldPixels = 0;  // taken from HeldImagePixels while the pixels are kept
};

}  // namespace quarn
