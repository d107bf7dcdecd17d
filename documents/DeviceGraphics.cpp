/*
 * Decodes BMP, JPEG, GIF and PNG data into uncompressed bottom-up bitmaps within pixel bounds, and
 * keeps the font, pen and brush state of a screenless device context. A load turns the stream into
 * a byte view, runs the decoder for its format into a TDecoded, and hands that to the graphic
 * through TDeviceGraphicBuilder. A TPixelGate follows each load: the decoder asks it before making
 * the pixel buffer, and what it took from the process-wide count passes to the graphic on success
 * or goes back on failure. A graphic takes a load only while it is empty, so Clear comes before a
 * second one. Failures end in an empty graphic, with a refusal recorded when a bound was the
 * reason.
 */
#include "documents/DeviceGraphics.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <utility>

#include "data/SystemServerBlob.h"
#include "documents/FontFaces.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Settings.

namespace {
std::atomic<int64_t> gMaxImagePixels{cDefaultMaxImagePixels};
std::atomic<int64_t> gMaxRenderImagePixels{cDefaultMaxRenderImagePixels};
std::atomic<int64_t> gMaxHeldImagePixels{cDefaultMaxHeldImagePixels};
// Pixels taken by loads under way and by graphics that still hold their bitmap. Each amount added
// by TakeHeldPixels has to be given back exactly once, or the process drifts towards refusing
// pictures.
std::atomic<int64_t> gHeldImagePixels{0};
std::atomic<int> gMaxJpegScans{cDefaultMaxJpegScans};

// Takes APixels from the process's held pixels; false, taking nothing, past the bound.
bool TakeHeldPixels(int64_t APixels) {
  const int64_t bound = gMaxHeldImagePixels.load(std::memory_order_relaxed);
  // Relaxed order is enough because the counter guards no other data. A failed exchange reloads
  // held, so the bound is tested again against the newest count.
  int64_t held = gHeldImagePixels.load(std::memory_order_relaxed);
  do {
    // Written as a subtraction so that held + APixels can't overflow before the test. With a bound
    // of 100 and 70 held, 30 more pass and 31 are refused.
    if (APixels > bound - held) return false;
  } while (!gHeldImagePixels.compare_exchange_weak(held, held + APixels, std::memory_order_relaxed));
  return true;
}
void GiveBackHeldPixels(int64_t APixels) {
  if (APixels > 0) gHeldImagePixels.fetch_sub(APixels, std::memory_order_relaxed);
}

// The bounds of one load, asked by the decoder once it has read the picture's size: Allow
// for a size that only costs time (a frame, a header read without its pixels), Take for the
// size of the one pixel buffer it is about to make. What Take took from the process's held
// pixels is given back when the gate ends, unless the graphic keeps the pixels (Keep).
struct TPixelGate {
  TImagePixelBudget* Budget = nullptr;
  TPictureRefusal Refusal = prNone;
  int64_t Width = 0, Height = 0;
  // What this gate still owes the process count; zero before Take and after Keep.
  int64_t Held = 0;

  TPixelGate() = default;
  // A copy would give the same held pixels back twice.
  TPixelGate(const TPixelGate&) = delete;
  TPixelGate& operator=(const TPixelGate&) = delete;
  ~TPixelGate() { GiveBackHeldPixels(Held); }

  bool Allow(int64_t AWidth, int64_t AHeight) {
    // An empty or negative size fails without a refusal, so the graphic later shows prNone: the
    // data is unusable rather than too large.
    if (AWidth <= 0 || AHeight <= 0) return false;
    // Both sides are limited to 31 bits before they are multiplied, so the product stays below
    // 2^62 and the decoders can narrow the size to int32_t.
    if (AWidth > INT32_MAX || AHeight > INT32_MAX || AWidth * AHeight > gMaxImagePixels.load(std::memory_order_relaxed))
      return Refuse(prPictureTooLarge, AWidth, AHeight);
    return true;
  }
  bool Take(int64_t AWidth, int64_t AHeight) {
    if (!Allow(AWidth, AHeight)) return false;
    const int64_t pixels = AWidth * AHeight;
    // The budget is only asked here and charged after the process count has agreed, so a
    // prServerBusy refusal costs the document nothing.
    if (Budget && !Budget->Fits(pixels)) return Refuse(prRenderSpent, AWidth, AHeight);
    if (!TakeHeldPixels(pixels)) return Refuse(prServerBusy, AWidth, AHeight);
    Held = pixels;
    // Nothing gives this back: a picture that fails later in its decoding still counts against the
    // budget, while its held pixels return with the gate.
    if (Budget) Budget->Take(pixels);
    return true;
  }
  // Passes the debt to the caller and zeroes it, so the destructor then gives back nothing.
  int64_t Keep() { return std::exchange(Held, 0); }

 private:
  // Notes the reason and the claimed size for RefusalText, and returns false so that callers can
  // refuse in one statement.
  bool Refuse(TPictureRefusal AWhy, int64_t AWidth, int64_t AHeight) {
    Refusal = AWhy;
    Width = AWidth;
    Height = AHeight;
    return false;
  }
};
}  // namespace

int64_t GetMaxImagePixels() { return gMaxImagePixels.load(); }
// Zero or a negative value restores the default, here and in the other setters; there is no way to
// switch a bound off.
void SetMaxImagePixels(int64_t APixels) { gMaxImagePixels = APixels > 0 ? APixels : cDefaultMaxImagePixels; }
int64_t GetMaxRenderImagePixels() { return gMaxRenderImagePixels.load(); }
void SetMaxRenderImagePixels(int64_t APixels) {
  gMaxRenderImagePixels = APixels > 0 ? APixels : cDefaultMaxRenderImagePixels;
}
int64_t GetMaxHeldImagePixels() { return gMaxHeldImagePixels.load(); }
void SetMaxHeldImagePixels(int64_t APixels) { gMaxHeldImagePixels = APixels > 0 ? APixels : cDefaultMaxHeldImagePixels; }
int64_t HeldImagePixels() { return gHeldImagePixels.load(); }

bool TImagePixelBudget::Fits(int64_t APixels) const {
  // When the setting is lowered below what is already spent, the difference is negative and
  // nothing fits, not even zero pixels.
  return APixels >= 0 && APixels <= gMaxRenderImagePixels.load(std::memory_order_relaxed) - FSpent;
}

bool TImagePixelBudget::Take(int64_t APixels) {
  if (!Fits(APixels)) return false;
  FSpent += APixels;
  return true;
}

int GetMaxJpegScans() { return gMaxJpegScans.load(); }
void SetMaxJpegScans(int AScans) { gMaxJpegScans = AScans > 0 ? AScans : cDefaultMaxJpegScans; }

// Bytes in a bitmap row, rounded up to a multiple of four. Three pixels of 24 bits are 72 bits:
// (72 + 31) / 32 gives 3 words, so 12 bytes. Negative input or a product that would overflow gives
// -1.
int64_t BitmapRowStride(int64_t APixels, int64_t ABitsPerPixel) {
  if (APixels < 0 || ABitsPerPixel < 0) return -1;
  if (ABitsPerPixel != 0 && APixels > (INT64_MAX - 31) / ABitsPerPixel) return -1;
  return ((APixels * ABitsPerPixel + 31) / 32) * 4;
}

// ---------------------------------------------------------------------------------------
// Image kinds.

// One rule for the blob server and the image controls.
std::string GetImageType(std::string_view Bytes) { return ImageKindOfBytes(Bytes); }

// Names the kind from the first 14 bytes and the total size, then puts the stream back where it
// was. An empty stream, or one that throws, gives an empty string.
std::string GetImageType(TStream& Stream) {
  try {
    const int64_t position = Stream.GetPosition();
    const int64_t size = Stream.GetSize();
    if (size <= 0) return {};
    char head[14];
    Stream.SetPosition(0);
    int64_t got = 0;
    // Read may return fewer bytes than asked for, so it is repeated until the head is full or the
    // stream ends; a short head is passed on with its true length.
    while (got < static_cast<int64_t>(sizeof head)) {
      const int64_t n = Stream.Read(head + got, static_cast<int64_t>(sizeof head) - got);
      if (n <= 0) break;
      got += n;
    }
    Stream.SetPosition(position);
    return ImageKindOfHead(std::string_view(head, static_cast<size_t>(got)), static_cast<uint64_t>(size));
  } catch (...) {
    return {};
  }
}

// ---------------------------------------------------------------------------------------
// Device context objects.

namespace {
// Folds only the letters A to Z; other bytes have to match exactly.
bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The product over the divisor, halves away from zero, in 64 bits.
int32_t MulDiv(int64_t a, int64_t b, int64_t c) {
  // A zero divisor gives -1 instead of a division fault, as the Windows function of this name
  // does.
  if (c == 0) return -1;
  const int64_t p = a * b;
  const bool negative = (p < 0) != (c < 0);
  const int64_t ap = p < 0 ? -p : p, ac = c < 0 ? -c : c;
  // Half the divisor is added to the magnitude, and the sign is put back afterwards. For 10 points
  // at 96 dpi, 960 over 72 becomes (960 + 36) / 72 = 13.
  const int64_t q = (ap + ac / 2) / ac;
  return static_cast<int32_t>(std::clamp<int64_t>(negative ? -q : q, INT32_MIN, INT32_MAX));
}
}  // namespace

TDeviceFont::TDeviceFont(TAbstractDeviceDC* aDeviceDC) : DeviceDC(aDeviceDC) {
  // There is no stock system font to ask for its character set: the default set stays.
  DefFontCharSet = 1;
  SetState("Arial", 0, 10, 0);
}

void TDeviceFont::SetState(std::string_view aName, int32_t aColor, int32_t aSize, TFontStyles aStyle) {
  // FHandle is zero until the first selection, so the call from the constructor goes through even
  // if the fields already hold the same values. Later calls that change nothing keep the handle.
  if (FHandle != 0 && SameTextIgnoringCase(aName, fName) && aColor == fColor && aSize == fSize && aStyle == fStyle)
    return;
  fName = std::string(aName);
  fColor = aColor;
  fSize = aSize;
  fStyle = aStyle;
  SelectIntoScrnDC();
}

// Derives the height from the size in points and the context's vertical resolution, 96 when there
// is no context. It is negative, which in GDI means character height rather than cell height: 10
// points at 96 dpi give -13.
void TDeviceFont::SelectIntoScrnDC() {
  const int32_t dpi = DeviceDC ? DeviceDC->YResolution : 96;
  FLogicalHeight = -MulDiv(fSize, dpi, 72);
  // The handle is a counter, not a system object; a new value tells that the font has changed.
  ++FHandle;
}

const TFontFace& TDeviceFont::Face() const { return GetFontFace(fName, (fStyle & fsBold) != 0, (fStyle & fsItalic) != 0); }

TDeviceBrush::TDeviceBrush(TAbstractDeviceDC* aDeviceDC) : DeviceDC(aDeviceDC) { SetState(0, bsSolid); }

void TDeviceBrush::SetState(int32_t aColor, TBrushStyle aStyle) {
  if (FHandle != 0 && aColor == fColor && aStyle == fStyle) return;
  fColor = aColor;
  fStyle = aStyle;
  SelectIntoScrnDC();
}

void TDeviceBrush::SelectIntoScrnDC() {
  FHollow = fStyle == bsClear;
  // Hatch styles, from bsHorizontal on, get an index two below their enum value; the others get -1
  // for no hatch.
  FHatchIndex = fStyle >= bsHorizontal ? static_cast<int32_t>(fStyle) - 2 : -1;
  FRGBColor = ColorToRGB(fColor);
  ++FHandle;
}

TDevicePen::TDevicePen(TAbstractDeviceDC* aDeviceDC) : DeviceDC(aDeviceDC) { SetState(0, psSolid, 1); }

void TDevicePen::SetState(int32_t aColor, TPenStyle aStyle, int32_t aWidth) {
  if (FHandle != 0 && aColor == fColor && aStyle == fStyle && aWidth == fWidth) return;
  fColor = aColor;
  fStyle = aStyle;
  fWidth = aWidth;
  SelectIntoScrnDC();
}

void TDevicePen::SelectIntoScrnDC() {
  FRGBColor = ColorToRGB(fColor);
  ++FHandle;
}

TAbstractDeviceDC::TAbstractDeviceDC() = default;

TAbstractDeviceDC::~TAbstractDeviceDC() {
  CurrentFont.reset();
  CurrentPen.reset();
  CurrentBrush.reset();
}

// The three objects keep a pointer to this context, and the font reads YResolution while it is
// being constructed, so the resolution has to be set before this runs.
void TAbstractDeviceDC::InitObjects() {
  CurrentFont = std::make_unique<TDeviceFont>(this);
  CurrentPen = std::make_unique<TDevicePen>(this);
  CurrentBrush = std::make_unique<TDeviceBrush>(this);
}

TMemoryDC::TMemoryDC() {
  // Goes before InitObjects because it sets the resolution from which the first font height is
  // computed.
  CreateHandle();
  InitObjects();
}

TMemoryDC::~TMemoryDC() {
  // The objects point back to this context, so they go before its handle is released.
  CurrentFont.reset();
  CurrentPen.reset();
  CurrentBrush.reset();
  ReleaseHandle();
}

// No screen: the contexts are notional, at 96 pixels per inch.
void TMemoryDC::CreateHandle() {
  WinDCHandle = 1;
  Handle = 1;
  XResolution = 96;
  YResolution = 96;
}

void TMemoryDC::ReleaseHandle() {
  WinDCHandle = 0;
  Handle = 0;
}

// ---------------------------------------------------------------------------------------
// Decoded bitmaps.

namespace {

// A decoded image on its way into the graphic.
struct TDecoded {
  int32_t Width = 0;
  int32_t Height = 0;  // positive: rows bottom-up
  int BitCount = 0;    // 1, 4, 8, 24 or 32
  std::vector<TRGBQuad> Palette;
  std::vector<uint8_t> Bits;
  bool HasAlpha = false;
};

// Put together byte by byte, so neither the alignment of p nor the byte order of the machine
// matters.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// True when some 32-bit pixel's fourth byte is below 255.
bool AnyTranslucent(const TDecoded& d) {
  if (d.BitCount != 32) return false;
  // Rows of 32-bit pixels have no padding, so every fourth byte from index 3 on is an alpha byte.
  for (size_t i = 3; i < d.Bits.size(); i += 4)
    if (d.Bits[i] != 0xFF) return true;
  return false;
}

// -- BMP ------------------------------------------------------------------------------

constexpr uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6;

// A channel mask: the shift of its lowest bit and its width; a mask whose bits are not
// contiguous is refused.
struct TMask {
  uint32_t Mask = 0;
  int Shift = 0;
  int Bits = 0;
  // For 0x7C00 the shift is 10 and five bits remain, v = 0x1F. A contiguous run of ones shares no
  // bit with itself plus one: 0x1F & 0x20 is 0. A zero mask is accepted and stands for a channel
  // that isn't there.
  bool Set(uint32_t m) {
    Mask = m;
    if (m == 0) return true;
    Shift = std::countr_zero(m);
    const uint32_t v = m >> Shift;
    Bits = std::popcount(v);
    return (v & (v + 1)) == 0;  // contiguous
  }
  // Brings the channel to 8 bits; absent is what a channel without a mask yields. Wider channels
  // keep their top 8 bits.
  uint8_t Of(uint32_t px, uint8_t absent) const {
    if (Mask == 0) return absent;
    const uint32_t v = (px & Mask) >> Shift;
    if (Bits >= 8) return static_cast<uint8_t>(v >> (Bits - 8));
    // Fewer than 8 bits: the bits repeated from the top (5 bits abcde give abcdeabc).
    uint32_t r = 0;
    // A nonzero mask has at least one bit, so the loop ends. The five bits 10110 become 1011010110
    // after two rounds, and dropping the lowest two leaves 10110101. This way full intensity, 31
    // of 31, gives 255.
    int filled = 0;
    while (filled < 8) r = (r << Bits) | v, filled += Bits;
    return static_cast<uint8_t>(r >> (filled - 8));
  }
};

// Expands RLE8 or RLE4 data into bottom-up index rows of `stride` bytes. Pixels the data
// leaves out (skipped by a delta, or past an early end of the data) keep index 0; runs past
// the end of a row or of the bitmap are dropped.
void DecodeRle(const uint8_t* src, size_t n, bool rle4, int32_t w, int32_t h, int64_t stride, std::vector<uint8_t>& out) {
  int64_t x = 0, y = 0;  // y counts stored rows (bottom-up)
  size_t i = 0;
  // Writes one pixel if it lies inside the bitmap and moves on either way, so an overlong run
  // doesn't shift what follows. In RLE4 two pixels share a byte, the left one in the high half,
  // and the other half is kept.
  auto put = [&](uint8_t index) {
    if (x < w && y < h) {
      uint8_t* row = out.data() + y * stride;
      if (rle4) {
        uint8_t& b = row[x / 2];
        b = (x % 2 == 0) ? static_cast<uint8_t>((b & 0x0F) | (index << 4)) : static_cast<uint8_t>((b & 0xF0) | (index & 0x0F));
      } else {
        row[x] = index;
      }
    }
    ++x;
  };
  // Codes come in pairs of bytes; a lone last byte is ignored.
  while (i + 1 < n && y < h) {
    const uint8_t count = src[i], value = src[i + 1];
    i += 2;
    if (count > 0) {
      // An RLE4 run alternates the two halves of its value: count 5 with value 0xAB gives A, B, A,
      // B, A.
      for (int k = 0; k < count; ++k) put(rle4 ? ((k % 2 == 0) ? (value >> 4) : (value & 0x0F)) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      break;
    } else if (value == 2) {  // delta
      if (i + 1 >= n) break;
      // Moves right and up without writing. The result may lie outside the bitmap; put and the
      // loop condition check for that.
      x += src[i];
      y += src[i + 1];
      i += 2;
    } else {  // absolute run of `value` pixels, padded to 2 bytes
      // Five RLE4 pixels take (5 + 1) / 2 = 3 bytes, and the pad makes it 4. A run cut short by
      // the end of the data is dropped whole.
      const size_t bytes = rle4 ? (value + 1) / 2 : value;
      if (i + bytes > n) break;
      for (int k = 0; k < value; ++k) put(rle4 ? ((k % 2 == 0) ? (src[i + k / 2] >> 4) : (src[i + k / 2] & 0x0F)) : src[i + k]);
      i += bytes + (bytes & 1);
    }
  }
}

// Checks the headers, masks and colour table before making the pixel buffer. With fullLoad off it
// stops there, leaving size, depth and palette but no pixels, and takes nothing from the gate.
// Otherwise the pixels are unpacked from RLE, copied as they are, or converted through the channel
// masks.
bool DecodeBmp(std::string_view bytes, bool fullLoad, TDecoded& d, TBitmapFileHeader& fileHeader, TPixelGate& gate) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t size = bytes.size();
  // The file header takes 14 bytes and the smallest info header 12; shorter data can't hold both.
  if (size < 14 + 12 || p[0] != 'B' || p[1] != 'M') return false;
  fileHeader.bfType = Le16(p);
  fileHeader.bfSize = Le32(p + 2);
  fileHeader.bfOffBits = Le32(p + 10);
  const uint32_t infoSize = Le32(p + 14);
  const bool core = infoSize == 12;
  if (!(core || infoSize == 40 || infoSize == 52 || infoSize == 56 || infoSize == 108 || infoSize == 124)) return false;
  // From here on the whole info header lies inside the data, so its fields can be read without
  // further checks.
  if (14 + static_cast<uint64_t>(infoSize) > size) return false;
  const uint8_t* ih = p + 14;

  int64_t width, height;
  int bits;
  uint32_t compression = BI_RGB, clrUsed = 0;
  // The 12-byte header has 16-bit sizes and no fields for compression or colours used, so those
  // keep their defaults.
  if (core) {
    width = Le16(ih + 4);
    height = static_cast<int16_t>(Le16(ih + 6));
    if (Le16(ih + 8) != 1) return false;
    bits = Le16(ih + 10);
  } else {
    width = static_cast<int32_t>(Le32(ih + 4));
    height = static_cast<int32_t>(Le32(ih + 8));
    if (Le16(ih + 12) != 1) return false;
    bits = Le16(ih + 14);
    compression = Le32(ih + 16);
    clrUsed = Le32(ih + 32);
  }
  const bool topDown = height < 0;
  // Negated in 64 bits: a height of -2147483648 becomes 2147483648, which the gate then refuses,
  // where 32 bits would overflow.
  const int64_t absHeight = topDown ? -height : height;
  if (!(bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32)) return false;
  switch (compression) {
    case BI_RGB: break;
    case BI_RLE8:
      // DecodeRle fills rows from the bottom up, so run-length data with a top-down height is
      // refused.
      if (bits != 8 || topDown) return false;
      break;
    case BI_RLE4:
      if (bits != 4 || topDown) return false;
      break;
    case BI_BITFIELDS:
    case BI_ALPHABITFIELDS:
      if (bits != 16 && bits != 32) return false;
      break;
    default: return false;
  }
  // The size is checked before anything is allocated.
  if (!gate.Allow(width, absHeight)) return false;

  // Channel masks: in the header from 52 bytes on, else after a 40-byte header.
  size_t afterHeader = 14 + infoSize;
  TMask red, green, blue, alpha;
  bool masks = false;
  if (compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS) {
    // Masks the header has no room for follow it: all of them after a 40-byte header, the
    // alpha mask after a 52-byte one.
    const uint8_t* m = infoSize == 40 ? p + afterHeader : ih + 40;
    size_t following = 0;
    if (infoSize == 40) following = compression == BI_ALPHABITFIELDS ? 16 : 12;
    if (infoSize == 52 && compression == BI_ALPHABITFIELDS) following = 4;
    if (afterHeader + following > size) return false;
    afterHeader += following;
    // Without an alpha mask the fourth value may belong to something else, so it is not read and
    // alpha counts as absent.
    const bool hasAlphaMask = infoSize >= 56 || compression == BI_ALPHABITFIELDS;
    if (!red.Set(Le32(m)) || !green.Set(Le32(m + 4)) || !blue.Set(Le32(m + 8)) || !alpha.Set(hasAlphaMask ? Le32(m + 12) : 0))
      return false;
    masks = true;
  } else if (bits == 16) {
    // 16 bits without masks of their own mean five bits for each colour, with the top bit unused.
    red.Set(0x7C00), green.Set(0x03E0), blue.Set(0x001F);
    masks = true;
  } else if (bits == 32 && infoSize >= 56 && Le32(ih + 52) != 0) {
    // A 32-bit BI_RGB bitmap whose header names an alpha channel.
    red.Set(0x00FF0000), green.Set(0x0000FF00), blue.Set(0x000000FF);
    if (!alpha.Set(Le32(ih + 52))) return false;
    masks = true;
  }

  // Colour table (1, 4 and 8 bits only): at most 256 entries, all inside the file.
  if (bits <= 8) {
    // Zero colours used means the full table for the depth: 16 entries for 4 bits. A shorter table
    // is allowed; PixelARGB shows indices past its end as black.
    const uint64_t count = clrUsed ? clrUsed : (1u << bits);
    if (count > 256) return false;
    // The 12-byte header goes with entries of three bytes, the others with four, of which the last
    // is not used.
    const size_t entry = core ? 3 : 4;
    if (afterHeader + count * entry > size) return false;
    d.Palette.resize(count);
    for (size_t k = 0; k < count; ++k) {
      const uint8_t* e = p + afterHeader + k * entry;
      d.Palette[k] = TRGBQuad{e[0], e[1], e[2], 0};
    }
  }

  d.Width = static_cast<int32_t>(width);
  d.Height = static_cast<int32_t>(absHeight);
  const uint64_t offset = fileHeader.bfOffBits;
  // The pixels may not start within the two headers nor past the end of the data.
  if (offset < 14 + infoSize || offset > size) return false;
  if (!fullLoad) {
    d.BitCount = (bits <= 8 || bits == 24) ? bits : (bits == 16 ? 24 : 32);
    return true;
  }
  // Asked last, after the cheap checks, so a file with broken headers takes nothing from the
  // budget or the process count.
  if (!gate.Take(width, absHeight)) return false;

  const uint8_t* pixels = p + offset;
  const uint64_t available = size - offset;
  if (compression == BI_RLE8 || compression == BI_RLE4) {
    const int64_t stride = BitmapRowStride(width, bits);
    d.BitCount = bits;
    // Zeroed because DecodeRle leaves skipped pixels untouched.
    d.Bits.assign(static_cast<size_t>(stride * absHeight), 0);
    DecodeRle(pixels, static_cast<size_t>(available), compression == BI_RLE4, d.Width, d.Height, stride, d.Bits);
    return true;
  }

  const int64_t srcStride = BitmapRowStride(width, bits);
  // The full pixel array has to be present. Otherwise the row copies below would read past the end
  // of the data.
  if (srcStride <= 0 || static_cast<uint64_t>(srcStride) * static_cast<uint64_t>(absHeight) > available) return false;
  auto srcRow = [&](int64_t storedBottomUp) {
    // The source row that holds bottom-up row `storedBottomUp`.
    const int64_t r = topDown ? absHeight - 1 - storedBottomUp : storedBottomUp;
    return pixels + r * srcStride;
  };

  // Source and stored rows have the same stride here, so only the order of the rows may change.
  // The fourth byte of plain 32-bit pixels is copied but HasAlpha stays false, so PixelARGB treats
  // them as opaque.
  if (!masks) {  // 1, 4, 8, 24 and plain 32 bits: the rows as they are
    d.BitCount = bits;
    d.Bits.resize(static_cast<size_t>(srcStride * absHeight));
    for (int64_t y = 0; y < absHeight; ++y) std::memcpy(d.Bits.data() + y * srcStride, srcRow(y), static_cast<size_t>(srcStride));
    return true;
  }

  // 16 bits and bit fields: brought to 24 bits, or to 32 bits when there is an alpha mask.
  const bool withAlpha = alpha.Mask != 0;
  // 32-bit sources keep 32 bits even without an alpha mask, their fourth byte then being 255. A
  // 16-bit source with an alpha mask widens to 32 bits, one without it to 24.
  d.BitCount = (bits == 32 || withAlpha) ? 32 : 24;
  const int64_t dstStride = BitmapRowStride(width, d.BitCount);
  // The zeros also fill the padding at the end of each row, which the loop doesn't write.
  d.Bits.assign(static_cast<size_t>(dstStride * absHeight), 0);
  const int bytesPerPixel = bits / 8;
  for (int64_t y = 0; y < absHeight; ++y) {
    const uint8_t* s = srcRow(y);
    uint8_t* o = d.Bits.data() + y * dstStride;
    for (int64_t x = 0; x < width; ++x) {
      const uint32_t px = bytesPerPixel == 2 ? Le16(s + x * 2) : Le32(s + x * 4);
      uint8_t* q = o + x * (d.BitCount / 8);
      q[0] = blue.Of(px, 0);
      q[1] = green.Of(px, 0);
      q[2] = red.Of(px, 0);
      if (d.BitCount == 32) q[3] = alpha.Of(px, 0xFF);
    }
  }
  d.HasAlpha = withAlpha && AnyTranslucent(d);
  return true;
}

// -- JPEG -----------------------------------------------------------------------------

struct TJpegError {
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
};

// libjpeg requires that error_exit doesn't return, so it jumps to the setjmp armed last.
[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<TJpegError*>(cinfo->err)->Jump, 1);
}

// Warnings are counted; running out of data is an error (the image would be incomplete).
void JpegEmitMessage(j_common_ptr cinfo, int level) {
  // Negative levels are warnings; the rest are trace messages and are ignored. One hundred
  // warnings are tolerated, and the next one ends the decoding.
  if (level >= 0) return;
  if (cinfo->err->msg_code == JWRN_JPEG_EOF || ++cinfo->err->num_warnings > 100)
    std::longjmp(reinterpret_cast<TJpegError*>(cinfo->err)->Jump, 1);
}

// Replaces the default, which prints to standard error.
void JpegOutputMessage(j_common_ptr) {}

// A progressive image with too many scans is refused while it is read.
void JpegProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > GetMaxJpegScans()) std::longjmp(reinterpret_cast<TJpegError*>(cinfo->err)->Jump, 1);
}

// Lives in DecodeJpeg, outside the function that is jumped out of, so that CmykRow is still
// destroyed normally after an error.
struct TJpegState {
  jpeg_decompress_struct Info;
  TJpegError Error;
  jpeg_progress_mgr Progress;
  std::vector<uint8_t> CmykRow;
};

// The part between setjmp and the end: no object with a destructor is made in it.
bool DecodeJpegGuarded(TJpegState& s, std::string_view bytes, TDecoded& d, TPixelGate& gate) {
  j_decompress_ptr cinfo = &s.Info;
  // Arms the jump anew, so errors from here on end as a plain false and DecodeJpeg still gets to
  // destroy the decompressor.
  if (setjmp(s.Error.Jump)) return false;
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
  // The frame header gives the size; nothing of the image is allocated before
  // jpeg_start_decompress.
  if (!gate.Take(cinfo->image_width, cinfo->image_height)) return false;
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  // Has to be set before jpeg_start_decompress, which picks the conversion. BGR is the byte order
  // of the bitmap rows. libjpeg turns YCCK into CMYK but not CMYK into RGB, so the loop below does
  // that last step.
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  jpeg_start_decompress(cinfo);
  const int64_t w = cinfo->output_width, h = cinfo->output_height;
  if (w != cinfo->image_width || h != cinfo->image_height) return false;  // no scaling is asked for
  const int64_t stride = BitmapRowStride(w, 24);
  d.Width = static_cast<int32_t>(w);
  d.Height = static_cast<int32_t>(h);
  d.BitCount = 24;
  d.Bits.assign(static_cast<size_t>(stride * h), 0);
  if (cmyk) s.CmykRow.resize(static_cast<size_t>(w * 4));
  // Adobe's CMYK JPEGs store the inks inverted.
  const bool inverted = cinfo->saw_Adobe_marker;
  while (cinfo->output_scanline < cinfo->output_height) {
    const int64_t y = cinfo->output_scanline;
    // JPEG rows arrive from the top: with h = 10, scanline 0 goes to stored row 9.
    uint8_t* row = d.Bits.data() + (h - 1 - y) * stride;
    JSAMPROW target = cmyk ? s.CmykRow.data() : row;
    if (jpeg_read_scanlines(cinfo, &target, 1) != 1) return false;
    if (cmyk) {
      for (int64_t x = 0; x < w; ++x) {
        const uint8_t* c = s.CmykRow.data() + x * 4;
        int cc = c[0], mm = c[1], yy = c[2], kk = c[3];
        // After this each value is the light the ink lets through, 255 meaning no ink, whichever
        // way the file stores it.
        if (!inverted) cc = 255 - cc, mm = 255 - mm, yy = 255 - yy, kk = 255 - kk;
        // Multiplies the light left by the ink with that left by black, and rounds to nearest: 200
        // and 128 give (25600 + 127) / 255 = 100. Yellow governs blue, magenta green and cyan red.
        row[x * 3 + 0] = static_cast<uint8_t>((yy * kk + 127) / 255);
        row[x * 3 + 1] = static_cast<uint8_t>((mm * kk + 127) / 255);
        row[x * 3 + 2] = static_cast<uint8_t>((cc * kk + 127) / 255);
      }
    }
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

bool DecodeJpeg(std::string_view bytes, TDecoded& d, TPixelGate& gate) {
  auto s = std::make_unique<TJpegState>();
  s->Info.err = jpeg_std_error(&s->Error.Manager);
  s->Error.Manager.error_exit = JpegErrorExit;
  s->Error.Manager.emit_message = JpegEmitMessage;
  s->Error.Manager.output_message = JpegOutputMessage;
  // Creating the object may itself fail (out of memory): it reports through the handler.
  if (setjmp(s->Error.Jump)) return false;
  jpeg_create_decompress(&s->Info);
  s->Progress.progress_monitor = JpegProgress;
  s->Info.progress = &s->Progress;
  const bool ok = DecodeJpegGuarded(*s, bytes, d, gate);
  // Runs after success and failure alike and frees what libjpeg allocated.
  jpeg_destroy_decompress(&s->Info);
  return ok;
}

// -- GIF ------------------------------------------------------------------------------

struct TGifReader {
  const uint8_t* Data;
  size_t Size;
  size_t Position;
};

// Hands giflib the next bytes. At the end of the data it returns fewer than asked for, which
// giflib takes as a read error. Position never passes Size, so the subtraction can't wrap.
int GifRead(GifFileType* gif, GifByteType* buffer, int length) {
  auto* r = static_cast<TGifReader*>(gif->UserData);
  if (length <= 0) return 0;
  const size_t n = std::min(static_cast<size_t>(length), r->Size - r->Position);
  std::memcpy(buffer, r->Data + r->Position, n);
  r->Position += n;
  return static_cast<int>(n);
}

// Lets a unique_ptr close the file on each of DecodeGif's early returns.
struct TGifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    if (gif) DGifCloseFile(gif, &error);
  }
};

// Decodes the first image only and places it on the logical screen, whose size becomes the size of
// the bitmap. Extensions before it are read for the transparent colour; later frames are not
// looked at.
bool DecodeGif(std::string_view bytes, TDecoded& d, TPixelGate& gate) {
  TGifReader reader{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0};
  int error = 0;
  std::unique_ptr<GifFileType, TGifCloser> gif(DGifOpen(&reader, GifRead, &error));
  if (!gif) return false;
  const int64_t screenW = gif->SWidth, screenH = gif->SHeight;
  if (!gate.Allow(screenW, screenH)) return false;

  int transparent = NO_TRANSPARENT_COLOR;
  // Extensions before the first image are bounded in number; the first image ends the read.
  for (int records = 0; records < 100000; ++records) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return false;
    if (type == TERMINATE_RECORD_TYPE) return false;  // no image at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return false;
      // The first byte is the length of the block, and a graphics control block needs four. If
      // several come before the image, the last one decides.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks have to be read before the next record can be; giflib sets ext to
      // null after the last.
      for (int blocks = 0; ext && blocks < 100000; ++blocks)
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return false;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return false;
    const GifImageDesc& frame = gif->Image;
    // The image's own colour map goes before the one shared by the whole file.
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!map || map->ColorCount <= 0 || !map->Colors) return false;
    // The frame's size costs time only (its rows are read one at a time); the screen's is the
    // buffer.
    const int64_t fw = frame.Width, fh = frame.Height;
    if (!gate.Allow(fw, fh) || !gate.Take(screenW, screenH)) return false;

    // The frame is clipped to the screen; screen pixels it leaves uncovered are transparent.
    const bool covers = frame.Left == 0 && frame.Top == 0 && fw >= screenW && fh >= screenH;
    d.Width = static_cast<int32_t>(screenW);
    d.Height = static_cast<int32_t>(screenH);
    d.BitCount = (transparent != NO_TRANSPARENT_COLOR || !covers) ? 32 : 24;
    const int64_t stride = BitmapRowStride(screenW, d.BitCount);
    const int bpp = d.BitCount / 8;
    // In a 32-bit bitmap zero is transparent black, so pixels the image doesn't reach are already
    // right.
    d.Bits.assign(static_cast<size_t>(stride * screenH), 0);
    std::vector<GifPixelType> line(static_cast<size_t>(fw));
    // Places the row held in line on the screen. With Top = 2 and a screen 10 high, image row 0 is
    // screen row 2 and stored row 7. Parts outside the screen are skipped.
    auto emitRow = [&](int64_t frameRow) {
      const int64_t y = frame.Top + frameRow;
      if (y < 0 || y >= screenH) return;
      uint8_t* out = d.Bits.data() + (screenH - 1 - y) * stride;
      for (int64_t i = 0; i < fw; ++i) {
        const int64_t x = frame.Left + i;
        if (x < 0 || x >= screenW) continue;
        uint8_t* q = out + x * bpp;
        const int index = line[static_cast<size_t>(i)];
        // Indices run from 0 to 255, so they can't match the negative value that stands for no
        // transparent colour.
        if (index == transparent) {
          if (bpp == 4) q[0] = q[1] = q[2] = q[3] = 0;
          continue;
        }
        if (index < map->ColorCount) {
          const GifColorType& c = map->Colors[index];
          q[0] = c.Blue, q[1] = c.Green, q[2] = c.Red;
        } else {
          q[0] = q[1] = q[2] = 0;  // past the colour map: black
        }
        if (bpp == 4) q[3] = 0xFF;
      }
    };
    // Interlaced rows are stored in four passes. For 10 rows the order is 0, 8, then 4, then 2, 6,
    // then 1, 3, 5, 7, 9.
    if (frame.Interlace) {
      static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int64_t r = kStart[pass]; r < fh; r += kStep[pass]) {
          if (DGifGetLine(gif.get(), line.data(), static_cast<int>(fw)) == GIF_ERROR) return false;
          emitRow(r);
        }
    } else {
      for (int64_t r = 0; r < fh; ++r) {
        // Rows that fall outside the screen are decoded too, because the compressed data can only
        // be read in sequence.
        if (DGifGetLine(gif.get(), line.data(), static_cast<int>(fw)) == GIF_ERROR) return false;
        emitRow(r);
      }
    }
    d.HasAlpha = AnyTranslucent(d);
    return true;
  }
  return false;
}

// -- PNG ------------------------------------------------------------------------------

struct TPngReader {
  const uint8_t* Data;
  size_t Size;
  size_t Position;
};

// libpng doesn't allow its error function to return; this goes to the setjmp in DecodePngGuarded.
[[noreturn]] void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* r = static_cast<TPngReader*>(png_get_io_ptr(png));
  // libpng expects the full length or an error, since the callback has no way to report a short
  // read.
  if (length > r->Size - r->Position) png_error(png, "truncated");
  std::memcpy(out, r->Data + r->Position, length);
  r->Position += length;
}

// Kept by DecodePng, so that the row pointers and the libpng structures are released there even
// after a jump out of the guarded part.
struct TPngState {
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  TPngReader Reader{};
  std::vector<png_bytep> Rows;
};

bool DecodePngGuarded(TPngState& s, TDecoded& d, TPixelGate& gate) {
  png_structp png = s.Png;
  png_infop info = s.Info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &s.Reader, PngRead);
  // Reads the chunks up to the first pixel data, so the size, the colour type and any tRNS chunk
  // are known before the bitmap is allocated.
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colorType, &interlace, nullptr, nullptr);
  if (!gate.Take(w, h)) return false;
  // Transparency comes either from an alpha channel or from a tRNS chunk, which png_set_expand
  // turns into one.
  const bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  if (depth == 16) png_set_scale_16(png);
  if (!(colorType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_interlace_handling(png);
  // Goes after all the png_set calls: it applies them to info, so that png_get_rowbytes tells the
  // size of the converted rows.
  png_read_update_info(png, info);
  d.Width = static_cast<int32_t>(w);
  d.Height = static_cast<int32_t>(h);
  d.BitCount = alpha ? 32 : 24;
  const int64_t stride = BitmapRowStride(w, d.BitCount);
  // libpng writes this many bytes through each row pointer. If that weren't 3 or 4 per pixel, it
  // would not fit the rows laid out below.
  if (static_cast<int64_t>(png_get_rowbytes(png, info)) != static_cast<int64_t>(w) * (d.BitCount / 8)) return false;
  d.Bits.assign(static_cast<size_t>(stride * h), 0);
  s.Rows.resize(h);
  // Pointing image row 0 at the last stored row makes libpng write the bitmap bottom-up without a
  // second pass.
  for (png_uint_32 y = 0; y < h; ++y) s.Rows[y] = d.Bits.data() + (static_cast<int64_t>(h) - 1 - y) * stride;
  // Returns once the pixels are in; chunks after them are not read.
  png_read_image(png, s.Rows.data());
  return true;
}

bool DecodePng(std::string_view bytes, TDecoded& d, TPixelGate& gate) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) return false;
  TPngState s;
  // The version string lets libpng refuse to work with headers that don't match the library.
  s.Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (!s.Png) return false;
  s.Info = png_create_info_struct(s.Png);
  if (!s.Info) {
    png_destroy_read_struct(&s.Png, nullptr, nullptr);
    return false;
  }
  s.Reader = TPngReader{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0};
  const bool ok = DecodePngGuarded(s, d, gate);
  png_destroy_read_struct(&s.Png, &s.Info, nullptr);
  if (ok) d.HasAlpha = AnyTranslucent(d);
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TDeviceGraphic.

struct TDeviceGraphicBuilder {
  // The gate of a load into the graphic.
  static void Open(TDeviceGraphic& g, TPixelGate& gate) {
    g.Refusal = prNone;
    g.ClaimedWidth = g.ClaimedHeight = 0;
    gate.Budget = g.Budget;
  }
  // A load that failed: the graphic stays empty, with the gate's refusal.
  static void Fail(TDeviceGraphic& g, const TPixelGate& gate) {
    // Clear also resets the refusal and the claimed size, so the gate's values have to be copied
    // after it.
    g.Clear();
    g.Refusal = gate.Refusal;
    g.ClaimedWidth = gate.Width;
    g.ClaimedHeight = gate.Height;
  }
  // Takes a decoded bitmap into the graphic, which is no longer empty and holds the pixels
  // the gate took.
  static void Take(TDeviceGraphic& g, TDecoded& d, TDeviceGraphicSource source, bool realise, TPixelGate& gate) {
    // The graphic owes the pixels from here on. If a later line throws, Fail calls Clear, which
    // gives them back.
    g.FHeldPixels = gate.Keep();
    g.GraphicSource = source;
    g.numColors = static_cast<int32_t>(d.Palette.size());
    TBitmapInfoHeader& h = g.tempbmiHeader;
    // Whatever the file's layout was, the header describes the decoded one: uncompressed, with a
    // positive height for bottom-up rows.
    h = TBitmapInfoHeader{};
    h.biWidth = d.Width;
    h.biHeight = d.Height;
    h.biBitCount = static_cast<uint16_t>(d.BitCount);
    h.biCompression = BI_RGB;
    // The header fields hold 32 bits, so a larger size is capped here; ImageSize keeps the real
    // one. After a header-only load both are zero.
    h.biSizeImage = static_cast<uint32_t>(std::min<size_t>(d.Bits.size(), UINT32_MAX));
    h.biXPelsPerMeter = h.biYPelsPerMeter = 3780;  // 96 pixels per inch
    h.biClrUsed = static_cast<uint32_t>(g.numColors);
    g.bmInfo.resize(sizeof(TBitmapInfoHeader) + d.Palette.size() * sizeof(TRGBQuad));
    std::memcpy(g.bmInfo.data(), &h, sizeof h);
    if (!d.Palette.empty())
      std::memcpy(g.bmInfo.data() + sizeof h, d.Palette.data(), d.Palette.size() * sizeof(TRGBQuad));
    const uint64_t offBits = 14 + g.bmInfo.size();  // the file header takes 14 bytes in a file
    g.bmFileHeader = TBitmapFileHeader{};
    // The letters BM read as a little-endian number.
    g.bmFileHeader.bfType = 0x4D42;
    g.bmFileHeader.bfOffBits = static_cast<uint32_t>(offBits);
    g.bmFileHeader.bfSize = static_cast<uint32_t>(std::min<uint64_t>(offBits + d.Bits.size(), UINT32_MAX));
    g.lpLogPalette.clear();
    // Palette entries go red first, the colour table blue first, so the fields are copied by name.
    for (const TRGBQuad& q : d.Palette) g.lpLogPalette.push_back(TPaletteEntry{q.rgbRed, q.rgbGreen, q.rgbBlue, 0});
    g.bmBits = std::move(d.Bits);
    g.ImageSize = static_cast<int64_t>(g.bmBits.size());
    g.HasAlpha = d.HasAlpha;
    if (realise) g.MemoryDC = std::make_unique<TMemoryDC>();
    // From here on further loads return at once until Clear is called.
    g.IsEmpty = false;
  }
};

TDeviceGraphic::~TDeviceGraphic() { ReleaseHeldPixels(); }

// Zeroes the count as it gives it back, so Clear followed by the destructor doesn't return the
// pixels twice.
void TDeviceGraphic::ReleaseHeldPixels() { GiveBackHeldPixels(std::exchange(FHeldPixels, 0)); }

// Brings the graphic back to the state in which a load is accepted. FullLoad and Budget are left
// as they are, so they hold for the next load too.
void TDeviceGraphic::Clear() {
  ReleaseHeldPixels();
  Refusal = prNone;
  ClaimedWidth = ClaimedHeight = 0;
  GraphicSource = gsUnknown;
  tempbmiHeader = TBitmapInfoHeader{};
  bmFileHeader = TBitmapFileHeader{};
  bmInfo.clear();
  bmBits.clear();
  ImageSize = 0;
  numColors = 0;
  IsEmpty = true;
  ImageStream.reset();
  HasAlpha = false;
  lpLogPalette.clear();
  MemoryDC.reset();
}

namespace {
// The whole stream from its start (without a copy for memory streams when possible).
std::string_view StreamBytes(TStream& Stream, std::string& holder) {
  if (auto* memory = dynamic_cast<TMemoryStream*>(&Stream)) return memory->View();
  if (auto* text = dynamic_cast<TStringStream*>(&Stream)) return text->DataString();
  const int64_t size = Stream.GetSize();
  if (size <= 0) return {};
  holder.resize(static_cast<size_t>(size));
  Stream.SetPosition(0);
  int64_t got = 0;
  while (got < size) {
    const int64_t n = Stream.Read(holder.data() + got, size - got);
    if (n <= 0) break;
    got += n;
  }
  holder.resize(static_cast<size_t>(got));
  return holder;
}
}  // namespace

void TDeviceGraphic::LoadFromStream(TStream& Stream, std::string_view Ext) {
  // A graphic that already has a picture keeps it, and the call does nothing.
  if (!IsEmpty) return;
  std::string ext(Ext);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The extension is compared without a dot and in lower case. Anything but these four, "jpeg"
  // included, leaves the graphic as it was, with no refusal set.
  if (ext == "bmp") {
    LoadFromBitmapStream(Stream);
  } else if (ext == "jpg") {
    LoadFromJPegStream(Stream);
  } else if (ext == "gif") {
    LoadFromGifStream(Stream);
  } else if (ext == "png") {
    LoadFromPngStream(Stream);
  }
}

void TDeviceGraphic::LoadFromBytes(std::string_view Bytes, std::string_view Ext) {
  TStringStream stream{std::string(Bytes)};
  LoadFromStream(stream, Ext);
}

void TDeviceGraphic::LoadFromBitmapStream(TStream& Stream) {
  if (!IsEmpty) return;
  // Declared outside the try so that the handler can still pass its refusal to Fail. Its
  // destructor gives back what the graphic didn't keep.
  TPixelGate gate;
  TDeviceGraphicBuilder::Open(*this, gate);
  try {
    std::string holder;
    const std::string_view bytes = StreamBytes(Stream, holder);
    TDecoded d;
    TBitmapFileHeader fileHeader;
    // With FullLoad off only the headers and the colour table are read. The other three formats
    // are decoded in full either way, and there FullLoad decides only whether a MemoryDC is made.
    if (!DecodeBmp(bytes, FullLoad, d, fileHeader, gate)) return TDeviceGraphicBuilder::Fail(*this, gate);
    TDeviceGraphicBuilder::Take(*this, d, gsBitmap, FullLoad, gate);
  } catch (...) {
    TDeviceGraphicBuilder::Fail(*this, gate);
  }
}

void TDeviceGraphic::LoadFromJPegStream(TStream& Stream) {
  if (!IsEmpty) return;
  TPixelGate gate;
  TDeviceGraphicBuilder::Open(*this, gate);
  try {
    std::string holder;
    const std::string_view bytes = StreamBytes(Stream, holder);
    TDecoded d;
    if (!DecodeJpeg(bytes, d, gate)) return TDeviceGraphicBuilder::Fail(*this, gate);
    // A JPEG keeps its encoded bytes beside the decoded pixels. They are copied because the view
    // ends with the caller's stream or the local holder.
    auto copy = std::make_unique<TMemoryStream>();
    copy->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    TDeviceGraphicBuilder::Take(*this, d, gsJPeg, FullLoad, gate);
    ImageStream = std::move(copy);
  } catch (...) {
    TDeviceGraphicBuilder::Fail(*this, gate);
  }
}

void TDeviceGraphic::LoadFromGifStream(TStream& Stream) {
  if (!IsEmpty) return;
  TPixelGate gate;
  TDeviceGraphicBuilder::Open(*this, gate);
  try {
    std::string holder;
    TDecoded d;
    if (!DecodeGif(StreamBytes(Stream, holder), d, gate)) return TDeviceGraphicBuilder::Fail(*this, gate);
    TDeviceGraphicBuilder::Take(*this, d, gsGif, FullLoad, gate);
  } catch (...) {
    TDeviceGraphicBuilder::Fail(*this, gate);
  }
}

void TDeviceGraphic::LoadFromPngStream(TStream& Stream) {
  if (!IsEmpty) return;
  TPixelGate gate;
  TDeviceGraphicBuilder::Open(*this, gate);
  try {
    std::string holder;
    TDecoded d;
    if (!DecodePng(StreamBytes(Stream, holder), d, gate)) return TDeviceGraphicBuilder::Fail(*this, gate);
    TDeviceGraphicBuilder::Take(*this, d, gsPng, FullLoad, gate);
  } catch (...) {
    TDeviceGraphicBuilder::Fail(*this, gate);
  }
}

int64_t TDeviceGraphic::RowStride() const {
  if (IsEmpty) return 0;
  return BitmapRowStride(tempbmiHeader.biWidth, tempbmiHeader.biBitCount);
}

// Row AY counted from the top: with a height of 10, row 0 is stored row 9. Gives null outside the
// picture and after a header-only load, where there are no bits. The pointer holds until the
// graphic is cleared.
const uint8_t* TDeviceGraphic::TopDownRow(int32_t AY) const {
  if (IsEmpty || AY < 0 || AY >= tempbmiHeader.biHeight) return nullptr;
  const int64_t stride = RowStride();
  const int64_t offset = static_cast<int64_t>(tempbmiHeader.biHeight - 1 - AY) * stride;
  if (offset < 0 || offset + stride > static_cast<int64_t>(bmBits.size())) return nullptr;
  return bmBits.data() + offset;
}

// The bounds are read when the text is made, not when the load was refused, so a setting changed
// in between shows its new value.
std::string TDeviceGraphic::RefusalText() const {
  const std::string size = std::to_string(ClaimedWidth) + " x " + std::to_string(ClaimedHeight) + " pixels";
  switch (Refusal) {
    case prNone: return {};
    case prPictureTooLarge:
      return "Picture left out: its " + size + " are more than the " + std::to_string(GetMaxImagePixels()) +
             " a picture may have.";
    case prRenderSpent:
      return "Picture left out: its " + size + " would take this document's pictures past the " +
             std::to_string(GetMaxRenderImagePixels()) + " pixels they may have in all.";
    case prServerBusy:
      return "Picture left out: the server holds as many decoded pictures as it takes at once; ask for the "
             "document again later.";
  }
  return {};
}

// Points at the colour table behind the header in bmInfo, or gives null when there is none, as for
// 24 and 32 bits.
const TRGBQuad* TDeviceGraphic::Palette() const {
  if (numColors <= 0 || bmInfo.size() < sizeof(TBitmapInfoHeader) + numColors * sizeof(TRGBQuad)) return nullptr;
  return reinterpret_cast<const TRGBQuad*>(bmInfo.data() + sizeof(TBitmapInfoHeader));
}

// Outside the picture, or without pixels, the result is 0, transparent black. An index without a
// palette entry gives opaque black instead.
uint32_t TDeviceGraphic::PixelARGB(int32_t AX, int32_t AY) const {
  const uint8_t* row = TopDownRow(AY);
  if (!row || AX < 0 || AX >= tempbmiHeader.biWidth) return 0;
  auto argb = [](uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return (a << 24) | (r << 16) | (g << 8) | b; };
  int index = -1;
  switch (tempbmiHeader.biBitCount) {
    // The leftmost pixel is in the highest bit: pixel 10 is in byte 1, shifted down by 7 - 2 = 5.
    case 1: index = (row[AX / 8] >> (7 - AX % 8)) & 1; break;
    case 4: index = (AX % 2 == 0) ? (row[AX / 2] >> 4) : (row[AX / 2] & 0x0F); break;
    case 8: index = row[AX]; break;
    case 24: {
      const uint8_t* q = row + AX * 3;
      return argb(0xFF, q[2], q[1], q[0]);
    }
    case 32: {
      const uint8_t* q = row + AX * 4;
      // Without HasAlpha the fourth byte may be unused filler, often zero, which would make the
      // picture vanish if taken as alpha.
      return argb(HasAlpha ? q[3] : 0xFF, q[2], q[1], q[0]);
    }
    default: return 0;
  }
  const TRGBQuad* palette = Palette();
  if (!palette || index >= numColors) return argb(0xFF, 0, 0, 0);
  const TRGBQuad& e = palette[index];
  return argb(0xFF, e.rgbRed, e.rgbGreen, e.rgbBlue);
}

}  // namespace quarn
