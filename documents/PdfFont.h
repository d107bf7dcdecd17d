// Fonts of the PDF writer. One process-wide font manager loads each face (family name and
// bold/italic) once from the face cache at the measuring size of 1000 points on a 96-dpi
// device and keeps its metrics and Windows-1252 widths; each document registers the fonts
// it uses and writes a widths array, a descriptor and a TrueType font dictionary with
// WinAnsiEncoding for each, with the whole font file when it may and is to be embedded.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quarn {

class TFontFace;

struct TPdfAbc {
  int A = 0;
  int B = 0;
  int C = 0;
};

class TPdfFont {
 public:
  TPdfFont(std::string AFontName, int AFontStyle, const TFontFace& AFace, double AScale);

  int FirstChar() const { return FFirstChar; }
  int LastChar() const { return FLastChar; }
  int Charset() const { return FCharset; }
  double Ascent() const { return FAscent; }    // glyph units (thousandths of the em)
  double Descent() const { return FDescent; }  // glyph units, positive
  int ItalicAngle() const { return FItalicAngle; }  // tenths of a degree
  int UnderscoreSize() const { return FUnderscoreSize; }
  int UnderscorePosition() const { return FUnderscorePosition; }
  // The face allows embedding and its file is a single-face TrueType file, the only kind
  // written as /FontFile2.
  bool Embedded() const { return FEmbedded; }
  const std::string& FontData() const;
  int64_t FontDataSize() const { return static_cast<int64_t>(FontData().size()); }
  const std::string& FontName() const { return FFontName; }
  int FontSize() const { return 1000; }
  int FontStyle() const { return FFontStyle; }
  int TextHeight() const { return FTextHeight; }  // device pixels at the measuring size
  int CharWidth(uint8_t ACode) const { return FCharWidths[ACode]; }
  const TPdfAbc& Abc(int AIndex) const { return FAbcs[static_cast<size_t>(AIndex)]; }
  const TFontFace& Face() const { return *FFace; }

  // The widths array: one width in glyph units per code FirstChar..LastChar, sixteen to a
  // line.
  std::string GetWidthData() const;

 private:
  int FFirstChar = 32;
  int FLastChar = 255;
  int FCharset = 0;
  double FAscent = 0;
  double FDescent = 0;
  int FItalicAngle = 0;
  int FUnderscoreSize = 0;
  int FUnderscorePosition = 0;
  bool FEmbedded = false;
  std::string FFontName;
  int FFontStyle = 0;
  int FTextHeight = 0;
  std::array<int, 256> FCharWidths{};
  std::array<TPdfAbc, 256> FAbcs{};
  const TFontFace* FFace;  // the face cache's; lives as long as the process
  double FScale;
};

struct TPdfSize {
  int64_t Width = 0;
  int64_t Height = 0;
};

// The process-wide font manager. A face is loaded once under the manager's lock; loaded
// fonts are never changed or freed while the process runs, so readers keep them without a
// lock.
class TPdfFontManager {
 public:
  TPdfFontManager();
  ~TPdfFontManager();

  void InitScreenResolution();
  double Scale() const { return FScale; }
  int XResolution() const { return FXResolution; }
  int YResolution() const { return FYResolution; }

  static std::string MakeFontID(std::string_view FontName, int FontStyle);
  int SizeToPdfSize(int Size) const;
  // A new font, not listed (the caller owns it).
  std::unique_ptr<TPdfFont> LoadFont(std::string_view FontName, int FontStyle) const;
  // The listed font of that id, loaded and listed on first request.
  TPdfFont& GetFont(std::string_view FontName, int FontStyle);
  int FontCount() const;
  // Frees every listed font. Only for the end of the process (or a test): fonts handed out
  // earlier must no longer be in use.
  void ReleaseFonts();

  // On Windows-1252 text.
  TPdfSize TextExtent(const TPdfFont& Font, std::string_view Text) const;
  int TextAscent(const TPdfFont& Font, std::string_view Text) const;
  int64_t TextFit(const TPdfFont& Font, std::string_view Text, int64_t Width) const;

 private:
  double FScale = 0.75;
  int FXResolution = 96;
  int FYResolution = 96;
  mutable std::shared_mutex FLock;
  std::unordered_map<std::string, std::unique_ptr<TPdfFont>> FFonts;  // by upper-case id
};

// The one font manager of the process, made on first call.
TPdfFontManager& PdfFontManager();

// A PDF name: every byte outside "!" to "~", the delimiters ( ) < > [ ] { } / % and "#"
// itself become "#" and two hexadecimal digits (a blank "#20").
std::string EncodeSpaces(std::string_view Value);

}  // namespace quarn
