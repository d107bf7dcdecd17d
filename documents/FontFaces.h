// The process-wide cache of font faces: fontconfig chooses the file for a family name and
// style ("Arial" resolves to Liberation Sans where that is what is installed), FreeType
// reads the face once, and every thread then measures with the face's tables without a
// lock. Measurements are those of a 96-dpi device: a size of S points is S * 96 / 72 pixels
// to the em.
//
// Widths are unhinted advances scaled to whole device pixels, one rounding per glyph, as a
// device measures a run of text. Kerning is not applied.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/SystemExt.h"

namespace quarn {

QUARN_EXCEPTION_CLASS(EFontFaceError, Exception);  // no face could be found or read

// The device resolution every measurement here assumes, in pixels per inch.
constexpr int cFontDeviceDpi = 96;
// The size at which the PDF writer measures its faces, in points.
constexpr int cFontMeasuringPoints = 1000;

// The Unicode character of a Windows-1252 code; 0 for the five codes the set leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D).
char32_t Cp1252ToUnicode(uint8_t ACode);

// The code points of UTF-8 text; a byte that does not begin a valid sequence gives U+FFFD and
// the decoding goes on with the next byte.
std::u32string Utf8ToCodePoints(std::string_view AText);

// Whole-pixel vertical metrics of a face at one em size.
struct TFaceLineMetrics {
  int EmPixels = 0;  // pixels to the em
  int Ascent = 0;    // above the baseline (from the OS/2 Windows ascent)
  int Descent = 0;   // below the baseline, positive (from the OS/2 Windows descent)
  int Height = 0;    // Ascent + Descent: the height of one line of text
};

// What was read of one font file's face; shared by every name and style that resolves to it.
struct TFontFaceData;

// One face as asked for (family name and bold/italic), resolved to an installed face file.
// Immutable once the cache hands it out, so any thread may read it without a lock.
class TFontFace {
 public:
  TFontFace(std::string AAskedName, bool ABold, bool AItalic, std::shared_ptr<const TFontFaceData> AData);

  // What was asked.
  const std::string& AskedName() const { return FAskedName; }
  bool Bold() const { return FBold; }
  bool Italic() const { return FItalic; }

  // What fontconfig chose.
  const std::string& FamilyName() const;  // "Liberation Sans"
  const std::string& StyleName() const;   // "Bold Italic"
  const std::string& FilePath() const;
  int FaceIndex() const;  // the face's index in its file
  // True when the file holds exactly this one face with TrueType ("glyf") outlines: the kind
  // of file a PDF may carry whole as a TrueType font program.
  bool IsSingleTrueType() const;
  // The whole font file as read (kept in memory for embedding); empty when the file is larger
  // than cMaxFontFileBytes.
  const std::string& FontData() const;
  static constexpr int64_t cMaxFontFileBytes = int64_t(64) << 20;

  // Design metrics in font units.
  int UnitsPerEm() const;
  int WinAscent() const;   // OS/2 usWinAscent (the hhea ascender when the face has no OS/2 table)
  int WinDescent() const;  // OS/2 usWinDescent, positive (likewise from hhea)
  uint16_t FsType() const;  // OS/2 fsType, the embedding licensing bits (0 without an OS/2 table)
  // True when fsType lets the outlines be embedded: neither "restricted licence" (0x0002)
  // nor "bitmap embedding only" (0x0200) is set.
  bool Embeddable() const;
  double ItalicAngle() const;     // post table, degrees, negative for right-leaning faces
  int UnderlinePosition() const;  // post table, font units (negative below the baseline)
  int UnderlineThickness() const;  // post table, font units

  // The advance of a character in font units; the missing glyph's for a character the face
  // does not have.
  int AdvanceUnits(char32_t ACodePoint) const;
  bool HasChar(char32_t ACodePoint) const;

  // Pixels to the em of a size in points: S * 96 / 72 taken to the nearest integer.
  static int EmPixelsOfPoints(int APoints);
  // Pixels to the em of a logical font height as a device takes it: a negative height is the
  // em size itself, a positive one the height of the character cell (ascent + descent), and 0
  // a default of 16 pixels to the em.
  int EmPixelsOfHeight(int ALogicalHeight) const;

  TFaceLineMetrics MetricsAtEm(int AEmPixels) const;
  TFaceLineMetrics MetricsForHeight(int ALogicalHeight) const { return MetricsAtEm(EmPixelsOfHeight(ALogicalHeight)); }

  // The advance of one character at AEmPixels, in whole pixels.
  int CharWidth(char32_t ACodePoint, int AEmPixels) const;
  // The width of UTF-8 text at AEmPixels: the sum of its characters' whole-pixel advances.
  int TextWidth(std::string_view AUtf8, int AEmPixels) const;
  int TextWidth(std::u32string_view AText, int AEmPixels) const;

  // At 1000 points (1333 pixels to the em on the 96-dpi device), as the PDF writer measures:
  // the advance of each Windows-1252 code 0 to 255 in whole device pixels (the five
  // undefined codes get the missing glyph's advance), and the line metrics.
  const std::array<int, 256>& Cp1252Widths1000() const;
  TFaceLineMetrics Metrics1000() const;

 private:
  std::string FAskedName;
  bool FBold = false;
  bool FItalic = false;
  std::shared_ptr<const TFontFaceData> FData;
};

// The process-wide cache. A face is looked for under the family name (compared without
// regard to case) and its bold and italic flags; the first request loads it under the cache's
// lock, every later one finds it without waiting for other loads. Faces live until the process
// ends, so the references handed out stay valid. Two names resolving to the same file share
// what was read of it.
class TFontFaceCache {
 public:
  static TFontFaceCache& Instance();

  // The face for the family and style. An unknown family gets fontconfig's substitute (its
  // metrics then stand for the asked name). Raises EFontFaceError only when no scalable face
  // can be found or read at all.
  const TFontFace& GetFace(std::string_view AFamily, bool ABold = false, bool AItalic = false);

  int FaceCount() const;  // entries (asked name and style)
  int FileLoads() const;  // font files read so far

  TFontFaceCache(const TFontFaceCache&) = delete;
  TFontFaceCache& operator=(const TFontFaceCache&) = delete;
  ~TFontFaceCache();

 private:
  TFontFaceCache();
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Shorthand for TFontFaceCache::Instance().GetFace.
const TFontFace& GetFontFace(std::string_view AFamily, bool ABold = false, bool AItalic = false);

// The height in pixels that S takes when set in the font (family, logical height FontSize as
// the device takes it: negative for the em size, positive for the cell height; bold, italic;
// underline and strike-out change no measure) within MaxWidth pixels. Lines end at CR LF, CR
// or LF (a break at the very end of the text opens no further line); with Wordwrap a line is
// also broken between words where the next word would pass MaxWidth, and a word wider than
// MaxWidth keeps a line of its own unbroken. Without Wordwrap the text is one line. The result
// is the number of lines times the line height; an empty text is one line.
int GetMultLineTextHeight(std::string_view S, int MaxWidth, std::string_view FontFamily, int FontSize, bool Bold,
                          bool Italic, bool Underline, bool StrikeOut, bool Wordwrap);

}  // namespace quarn
