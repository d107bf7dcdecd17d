/*
 * Turns a font name and style into measured metrics, font objects in the document and text
 * operators on the page. The manager measures a face once at size 1000 in device pixels; the
 * document lists that font under an index and writes its objects; the page scales the pixel sums
 * to its own units and draws with the index as the /F name. Measuring on a page also goes through
 * the document's list, so a mere width query can register a font and write its objects. Text is
 * measured, broken and drawn as single-byte Windows-1252, converted from and to the caller's
 * encoding at the outer methods.
 */
#include "documents/PdfFont.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/SystemExt.h"
#include "documents/FontFaces.h"
#include "documents/PdfDoc.h"
#include "documents/PdfEncoding.h"
#include "documents/PdfPage.h"

namespace quarn {

namespace {

// MulDiv: the product over the divisor, to the nearest integer, halves away from zero.
int64_t MulDiv(int64_t A, int64_t B, int64_t C) {
  // A zero divisor gives -1 instead of a division by zero.
  if (C == 0) return -1;
  const double v = static_cast<double>(A) * static_cast<double>(B) / static_cast<double>(C);
  // std::round takes halves away from zero: 10 * 72 / 96 = 7.5 becomes 8.
  return static_cast<int64_t>(std::round(v));
}

// Characters after which FindWordBreak may end a line; the delimiter itself stays on the line it
// ends.
constexpr std::string_view cDelimSet = " !*+,-./:;=?";

bool IsDelim(char c) { return cDelimSet.find(c) != std::string_view::npos; }

}  // namespace

// ---------------------------------------------------------------------------------------
// TPdfFont

TPdfFont::TPdfFont(std::string AFontName, int AFontStyle, const TFontFace& AFace, double AScale)
    : FFontName(std::move(AFontName)), FFontStyle(AFontStyle), FFace(&AFace), FScale(AScale) {
  // The metrics are device pixels at the measuring size. AScale (72/96 = 0.75) turns them into
  // thousandths of the em for ascent and descent, while FTextHeight stays in pixels, the unit
  // ScaleFontUnits expects.
  const TFaceLineMetrics m = AFace.Metrics1000();
  FAscent = m.Ascent * AScale;
  FDescent = m.Descent * AScale;
  FTextHeight = m.Ascent + m.Descent;
  FCharset = 0;
  // Kept in tenths of a degree, so WriteFont divides by ten again.
  FItalicAngle = static_cast<int>(std::lround(AFace.ItalicAngle() * 10.0));
  // A face that reports no units per em counts as 1000, which keeps the two divisions below
  // defined.
  const int upm = AFace.UnitsPerEm() > 0 ? AFace.UnitsPerEm() : 1000;
  FUnderscoreSize = static_cast<int>(std::lround(double(AFace.UnderlineThickness()) * m.EmPixels / upm));
  FUnderscorePosition = static_cast<int>(std::lround(double(AFace.UnderlinePosition()) * m.EmPixels / upm));
  // Only a single-face TrueType file can go into the document whole as /FontFile2.
  FEmbedded = AFace.Embeddable() && AFace.IsSingleTrueType() && !AFace.FontData().empty();
  FCharWidths = AFace.Cp1252Widths1000();
  // The two arrays are indexed differently: FCharWidths by the character code, FAbcs by the code
  // less FFirstChar, so code 65 is at 33. The full advance goes into B with A and C zero, so that
  // their sum is the advance.
  for (int i = 0; i <= FLastChar - FFirstChar; ++i) FAbcs[static_cast<size_t>(i)] = TPdfAbc{0, FCharWidths[static_cast<size_t>(FFirstChar + i)], 0};
}

const std::string& TPdfFont::FontData() const { return FFace->FontData(); }

// Scales each pixel advance to glyph units, so 912 pixels give 684. Codes 32 to 255 make 224
// numbers, and a break after every sixteenth gives 14 lines.
std::string TPdfFont::GetWidthData() const {
  std::string out;
  out.reserve(1200);
  for (int i = 0; i <= FLastChar - FFirstChar; ++i) {
    const TPdfAbc& abc = FAbcs[static_cast<size_t>(i)];
    out += std::to_string(PdfRound((abc.A + abc.B + abc.C) * FScale));
    out += ' ';
    if (i % 16 == 15) out += "\r\n";
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// TPdfFontManager

TPdfFontManager::TPdfFontManager() { InitScreenResolution(); }

TPdfFontManager::~TPdfFontManager() = default;

// Fixes the device all measuring refers to; at 96 dpi the scale is 72 / 96 = 0.75. A font takes
// the scale when it is loaded, so fonts already listed would not follow a later change.
void TPdfFontManager::InitScreenResolution() {
  FXResolution = cFontDeviceDpi;
  FYResolution = cFontDeviceDpi;
  FScale = 72.0 / FXResolution;
}

// Only bold and italic reach the id. Underline and strike-out are masked out by the tests here, so
// such text shares the entry of its plain face.
std::string TPdfFontManager::MakeFontID(std::string_view FontName, int FontStyle) {
  std::string id(FontName);
  const bool bold = FontStyle & pdfFontStyleBold, italic = FontStyle & pdfFontStyleItalic;
  if (bold && italic)
    id += ",BoldItalic";
  else if (bold)
    id += ",Bold";
  else if (italic)
    id += ",Italic";
  return id;
}

// The result is negative for a positive size: 12 gives -9 and 10 gives -8. TextOutAnsi takes the
// absolute value.
int TPdfFontManager::SizeToPdfSize(int Size) const { return static_cast<int>(-MulDiv(Size, 72, FYResolution)); }

std::unique_ptr<TPdfFont> TPdfFontManager::LoadFont(std::string_view FontName, int FontStyle) const {
  const TFontFace& face =
      GetFontFace(FontName, (FontStyle & pdfFontStyleBold) != 0, (FontStyle & pdfFontStyleItalic) != 0);
  return std::make_unique<TPdfFont>(std::string(FontName), FontStyle, face, FScale);
}

// Looks the font up under a shared lock first, so that threads asking for a listed font do not
// block each other. The key is upper-case, so "arial" and "Arial" share one font.
TPdfFont& TPdfFontManager::GetFont(std::string_view FontName, int FontStyle) {
  const std::string key = UpperCase(MakeFontID(FontName, FontStyle));
  {
    std::shared_lock lock(FLock);
    if (auto it = FFonts.find(key); it != FFonts.end()) return *it->second;
  }
  std::unique_lock lock(FLock);
  // Another thread may have listed the font between the release of the shared lock and this one,
  // so the lookup is repeated before loading.
  if (auto it = FFonts.find(key); it != FFonts.end()) return *it->second;
  auto font = LoadFont(FontName, FontStyle);
  // Taken before the pointer is moved into the map. The font lives on the heap, so the reference
  // survives later growth of the map and ends only with ReleaseFonts or the manager.
  TPdfFont& result = *font;
  FFonts.emplace(key, std::move(font));
  return result;
}

int TPdfFontManager::FontCount() const {
  std::shared_lock lock(FLock);
  return static_cast<int>(FFonts.size());
}

void TPdfFontManager::ReleaseFonts() {
  std::unique_lock lock(FLock);
  FFonts.clear();
}

// Adds the advances of the single bytes without kerning, in device pixels at the measuring size.
// The height is that of one line whatever the text holds; empty text has width 0.
TPdfSize TPdfFontManager::TextExtent(const TPdfFont& Font, std::string_view Text) const {
  int64_t w = 0;
  for (char c : Text) w += Font.CharWidth(static_cast<uint8_t>(c));
  return TPdfSize{w, Font.TextHeight()};
}

int TPdfFontManager::TextAscent(const TPdfFont& Font, std::string_view) const {
  // Dividing by the scale undoes the constructor's scaling and gives device pixels again, so that
  // the page can treat the ascent like any other measured length.
  return static_cast<int>(PdfRound(Font.Ascent() / FScale));
}

// Counts the leading characters whose summed advance is at most Width: an exact fit still counts,
// and a negative Width gives 0.
int64_t TPdfFontManager::TextFit(const TPdfFont& Font, std::string_view Text, int64_t Width) const {
  int64_t n = 0;
  for (char c : Text) {
    Width -= Font.CharWidth(static_cast<uint8_t>(c));
    if (Width < 0) break;
    ++n;
  }
  return n;
}

TPdfFontManager& PdfFontManager() {
  // Initialisation of a local static is thread-safe, so simultaneous first calls still make one
  // manager.
  static TPdfFontManager manager;
  return manager;
}

std::string EncodeSpaces(std::string_view Value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Value.size() + 8);
  for (char ch : Value) {
    // Through unsigned, so that bytes from 0x80 up give a digit index of 0 to 15 in the shift
    // below; 0xE9 becomes "#E9".
    const unsigned char b = static_cast<unsigned char>(ch);
    const bool plain = b >= 0x21 && b <= 0x7E && std::string_view("()<>[]{}/%#").find(ch) == std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '#';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The document's fonts.

bool TPdfDoc::IsNonEmbeddedFont(std::string_view FontName) const {
  for (const std::string& name : NonEmbeddedFonts)
    if (SameText(name, FontName)) return true;
  return false;
}

// Returns the index of the font in the document's list, remembering the last answer. The
// remembered name is compared exactly, so another spelling in case takes the slower path and still
// finds the same entry there.
int TPdfDoc::GetPdfFontId(std::string_view FontName, int FontStyle) {
  // The page asks for the same font many times in a row.
  const int idStyle = FontStyle & (pdfFontStyleBold | pdfFontStyleItalic);
  // The size check rejects a remembered index that the list no longer reaches.
  if (FLastFontIndex >= 0 && static_cast<size_t>(FLastFontIndex) < FFonts.size() && FLastFontStyle == idStyle &&
      FLastFontName == FontName)
    return FLastFontIndex;
  const int index = FindOrRegisterFont(FontName, FontStyle);
  FLastFontName = std::string(FontName);
  FLastFontStyle = idStyle;
  FLastFontIndex = index;
  return index;
}

// Finds the font by its id without regard to case, or lists it and writes its objects at once. An
// entry's text is "id=number", the number being that of the font dictionary, so just the part
// before "=" is compared.
int TPdfDoc::FindOrRegisterFont(std::string_view FontName, int FontStyle) {
  const std::string id = TPdfFontManager::MakeFontID(FontName, FontStyle);
  for (size_t i = 0; i < FFonts.size(); ++i) {
    const std::string& text = FFonts[i].Text;
    const size_t eq = text.find('=');
    if (SameText(std::string_view(text).substr(0, eq == std::string::npos ? text.size() : eq), id))
      return static_cast<int>(i);
  }
  TPdfFont& font = PdfFontManager().GetFont(FontName, FontStyle);
  const int n = static_cast<int>(FFonts.size());
  // Listed before it is written because WriteFont reads the font back from the list by this index.
  // The number after "=" follows once it is known.
  FFonts.push_back(TFontEntry{id, &font});
  // 0 means no font file. The file has to be written before the descriptor, which needs its object
  // number.
  int embeddNo = 0;
  if (font.Embedded() && EmbeddFonts && !IsNonEmbeddedFont(FontName)) embeddNo = EmbeddFont(font);
  const int fontNo = WriteFont(n, embeddNo);
  FFonts[static_cast<size_t>(n)].Text = id + "=" + std::to_string(fontNo);
  return n;
}

TPdfFont& TPdfDoc::GetPdfFont(std::string_view FontName, int FontStyle) {
  return *FFonts[static_cast<size_t>(GetPdfFontId(FontName, FontStyle))].Font;
}

// Writes the font file as a stream object and returns the object's number, or 0 without writing
// anything when the face has no data.
int TPdfDoc::EmbeddFont(const TPdfFont& Font) {
  const std::string& data = Font.FontData();
  if (data.empty()) return 0;
  // Encoded into memory first, because /Length stands ahead of the data and needs the encoded
  // size.
  TMemoryStream encoded;
  CompressZlib(data.data(), static_cast<int64_t>(data.size()), encoded);
  const int e = StartObject("<<");
  // Filters are listed in decoding order, the reverse of the encoding: ASCII85 is undone first,
  // then Flate.
  WriteStream("/Filter [/ASCII85Decode /FlateDecode]");
  WriteStream("/Length " + std::to_string(encoded.GetPosition()));
  // /Length1 is the size of the font file before compression, unlike /Length above.
  WriteStream("/Length1 " + std::to_string(data.size()));
  WriteStream(">>");
  WriteStream("stream");
  GetStream().WriteBuffer(encoded.Memory(), encoded.GetPosition());
  FinishObject("endstream");
  return e;
}

// Writes widths, descriptor and dictionary in this order, so that the dictionary can refer to the
// numbers of the two before it, and returns the dictionary's number.
int TPdfDoc::WriteFont(int FontId, int EmbeddNo) {
  const TPdfFont& font = *FFonts[static_cast<size_t>(FontId)].Font;
  const int w = StartObject("[");
  WriteStream(font.GetWidthData());
  FinishObject("]");
  const int d = StartObject("<<");
  WriteStream("/Type /FontDescriptor");
  WriteStream("/FontName /" + EncodeSpaces(font.FontName()));
  WriteStream("/Ascent " + std::to_string(PdfRound(font.Ascent())));
  // The font keeps the descent positive; PDF wants it negative below the baseline.
  WriteStream("/Descent " + std::to_string(PdfRound(-font.Descent())));
  WriteStream("/ItalicAngle " + std::to_string(PdfRound(font.ItalicAngle() / 10.0)));
  WriteStream("/CapHeight " + std::to_string(PdfRound(font.Ascent())));
  // In PDF's descriptor flags 32 marks a nonsymbolic font and 4 a symbolic one.
  WriteStream(std::string("/Flags ") + (font.Charset() == 0 ? "32" : "4"));
  WriteStream("/FontBBox [0 0 0 0]");
  if (EmbeddNo > 0) WriteStream("/FontFile2 " + RefString(EmbeddNo));
  FinishObject(">>");
  const int f = StartObject("<<");
  WriteStream("/Type /Font");
  WriteStream("/Subtype /TrueType");
  // Has to be the same /F name that TextOutAnsi puts before Tf, so both are built from the list
  // index.
  WriteStream("/Name /F" + std::to_string(FontId));
  WriteStream("/BaseFont /" + EncodeSpaces(TPdfFontManager::MakeFontID(font.FontName(), font.FontStyle())));
  WriteStream("/Encoding /WinAnsiEncoding");
  WriteStream("/FirstChar " + std::to_string(font.FirstChar()));
  WriteStream("/LastChar " + std::to_string(font.LastChar()));
  WriteStream("/Widths " + RefString(w));
  WriteStream("/FontDescriptor " + RefString(d));
  FinishObject(">>");
  return f;
}

double TPdfDoc::GetProperty_UnitPerPixel() const {
  // The resolution is fetched from the font manager on first use and then kept.
  if (FXResolution == 0) FXResolution = PdfFontManager().XResolution();
  // An inch has 254 tenths of a millimetre or 72 points, so at 96 dpi a pixel is about 2.646 or
  // 0.75 units.
  return FPdfUnit == pdfuTenth ? 254.0 / FXResolution : 72.0 / FXResolution;
}

// ---------------------------------------------------------------------------------------
// Text on the page.

int64_t TPdfPage::ScaleFontUnits(double DevicePixels) const {
  if (FontSize <= 0) return 0;
  // Goes from the measuring size of 1000 to FontSize and from pixels to page units, rounding once
  // at the end. At size 12 in tenths, 912 pixels give 0.012 * 912 * 2.6458 = 28.96, so 29.
  return PdfRound(FontSize / 1000.0 * (DevicePixels * FOwner->GetProperty_UnitPerPixel()));
}

// The pixel sum is scaled as a whole; rounding character by character would let the error grow
// with the length of the text.
int64_t TPdfPage::TextWidthAnsi(std::string_view Ansi) {
  if (FontSize <= 0) return 0;
  TPdfFont& font = FOwner->GetPdfFont(FontName, FontStyle);
  return ScaleFontUnits(static_cast<double>(PdfFontManager().TextExtent(font, Ansi).Width));
}

int64_t TPdfPage::TextWidth(std::string_view Text) { return TextWidthAnsi(PdfTextToAnsi(Text)); }

int64_t TPdfPage::TextHeight(std::string_view) {
  if (FontSize <= 0) return 0;
  TPdfFont& font = FOwner->GetPdfFont(FontName, FontStyle);
  return ScaleFontUnits(font.TextHeight());
}

int64_t TPdfPage::TextAscent(std::string_view Text) {
  if (FontSize <= 0) return 0;
  TPdfFont& font = FOwner->GetPdfFont(FontName, FontStyle);
  return ScaleFontUnits(PdfFontManager().TextAscent(font, Text));
}

// X and Y are the top left corner of the line in page units, whereas Td wants the baseline.
void TPdfPage::TextOutAnsi(int64_t X, int64_t Y, std::string_view Ansi) {
  if (FontSize <= 0) return;
  // Registers the font if needed, so its objects exist before the content names it.
  const int fontId = FOwner->GetPdfFontId(FontName, FontStyle);
  const TPdfFont& font = *FOwner->Fonts()[static_cast<size_t>(fontId)].Font;
  const int a = std::abs(PdfFontManager().SizeToPdfSize(FontSize));
  WriteContent("BT");
  WriteContent("/F" + std::to_string(fontId) + " " + std::to_string(FontSize) + " Tf");
  WriteContent(ColorToPdfColor(FontColor) + " rg");
  // Moves down from the top by the ascent, taken at the size SizeToPdfSize gives: 8 for a FontSize
  // of 10.
  WriteContent(FloatToPdf(WidthToPdfWidth(X)) + " " + FloatToPdf(HeightToPdfHeight(Y) - a * font.Ascent() / 1000.0) +
               " Td");
  WriteContent("(" + EscapePdfAnsi(Ansi) + ") Tj");
  WriteContent("ET");
}

void TPdfPage::TextOut(int64_t X, int64_t Y, std::string_view Text) { TextOutAnsi(X, Y, PdfTextToAnsi(Text)); }

// Pos is 1-based and moves past the returned piece. The piece ends after the last delimiter that
// fits, or in the middle of a word when there is none: "alpha beta" with room for 8 characters
// gives "alpha " and leaves Pos at 7.
std::string TPdfPage::FindWordBreak(std::string_view Text, int64_t& Pos, int64_t Width) {
  if (Pos < 1) Pos = 1;
  if (Pos > static_cast<int64_t>(Text.size())) return std::string();
  const std::string_view rest = Text.substr(static_cast<size_t>(Pos - 1));
  // A size of 0 or less measures 0: everything fits.
  if (FontSize <= 0) {
    Pos += static_cast<int64_t>(rest.size());
    return std::string(rest);
  }
  TPdfFont& font = FOwner->GetPdfFont(FontName, FontStyle);
  // Whether the whole rest fits (its measured width at most Width): summed only as far as
  // the width stays within the box, so a long text is not measured to its end per line.
  const double upp = FOwner->GetProperty_UnitPerPixel();
  // Page units per measured pixel at this font size; it is above zero here because sizes of 0 or
  // less have returned already.
  const double perPixel = upp * FontSize / 1000.0;
  {
    int64_t pixels = 0;
    bool fits = true;
    for (char c : rest) {
      pixels += font.CharWidth(static_cast<uint8_t>(c));
      if (PdfRound(FontSize / 1000.0 * (static_cast<double>(pixels) * upp)) > Width) {
        fits = false;
        break;
      }
    }
    if (fits) {
      Pos += static_cast<int64_t>(rest.size());
      return std::string(rest);
    }
  }
  // TextFit counts in measured pixels, so the box width is converted back with the same factor.
  int64_t n = PdfFontManager().TextFit(font, rest, PdfRound(static_cast<double>(Width) / perPixel));
  if (n > static_cast<int64_t>(rest.size())) n = static_cast<int64_t>(rest.size());
  // Searches backwards from the last fitting character, so that the longest piece ending in a
  // delimiter wins.
  for (int64_t k = n; k >= 1; --k)
    if (IsDelim(rest[static_cast<size_t>(k - 1)])) {
      n = k;
      break;
    }
  // A first character wider than the box still makes a line of its own: every break
  // consumes at least one character.
  if (n < 1) n = 1;
  Pos += n;
  return std::string(rest.substr(0, static_cast<size_t>(n)));
}

void TPdfPage::AddLine(std::vector<std::string>& Lines, std::string_view Piece, int64_t Width, bool Wordwrap) {
  // An empty piece has to become a line here, since the loop below would add none and blank lines
  // would vanish.
  if (Piece.empty() || !Wordwrap) {
    Lines.emplace_back(Piece);
    return;
  }
  int64_t p = 1;
  const int64_t len = static_cast<int64_t>(Piece.size());
  while (p <= len) {
    const int64_t before = p;
    Lines.push_back(FindWordBreak(Piece, p, Width));
    if (p <= before) break;  // cannot happen: FindWordBreak always advances
  }
}

// Splits at CR, LF or CR LF and passes each piece to AddLine. Positions are 1-based.
void TPdfPage::WordWrapAnsiLines(std::vector<std::string>& Lines, std::string_view Ansi, int64_t Width, bool Wordwrap) {
  Lines.clear();
  const int64_t n = static_cast<int64_t>(Ansi.size());
  int64_t i = 1, start = 1;
  auto at = [&](int64_t k) { return Ansi[static_cast<size_t>(k - 1)]; };
  // The last character is not examined as a break, so "abc\n" stays one line with its line feed,
  // while "abc\r\n" breaks at the CR and gives "abc" and an empty line.
  while (i < n) {
    const char c = at(i);
    if (c == '\n' || c == '\r') {
      AddLine(Lines, Ansi.substr(static_cast<size_t>(start - 1), static_cast<size_t>(i - start)), Width, Wordwrap);
      // CR LF counts as one break; LF CR counts as two and leaves an empty line between.
      if (c == '\r' && i < n && at(i + 1) == '\n') ++i;
      start = i + 1;
    }
    ++i;
  }
  // The remainder is added even when empty, so empty text still gives one line.
  AddLine(Lines, start - 1 < n ? Ansi.substr(static_cast<size_t>(start - 1)) : std::string_view(), Width, Wordwrap);
}

void TPdfPage::WordWrapLines(std::vector<std::string>& Lines, std::string_view Text, int64_t Width, bool Wordwrap) {
  WordWrapAnsiLines(Lines, PdfTextToAnsi(Text), Width, Wordwrap);
  for (std::string& line : Lines) line = PdfAnsiToText(line);
}

int64_t TPdfPage::GetTextHeight(std::string_view Text, int64_t Width, bool Wordwrap) {
  if (FontSize <= 0) return 0;
  std::vector<std::string> lines;
  WordWrapAnsiLines(lines, PdfTextToAnsi(Text), Width, Wordwrap);
  // Uses the same line breaking as DrawMultilineText, so empty text counts as one line.
  return static_cast<int64_t>(lines.size()) * TextHeight("A");
}

void TPdfPage::DrawMultilineText(const TPdfRect& Rect, std::string_view Text, int aAlignment,
                                 TPdfVertAlignment aVertAlignment, bool Wordwrap, bool ClipRect) {
  if (Text.empty() || FontSize <= 0) return;
  const int64_t lh = TextHeight("A");
  if (lh <= 0) return;
  const std::string ansi = PdfTextToAnsi(Text);
  std::vector<std::string> lines;
  WordWrapAnsiLines(lines, ansi, Rect.Right - Rect.Left, Wordwrap);
  // Whole lines only: a box 2.5 lines high draws two, and one lower than a single line draws
  // nothing.
  const int64_t fit = (Rect.Bottom - Rect.Top) / lh;
  const int64_t count = Min(static_cast<int64_t>(lines.size()), fit);
  if (count <= 0) return;
  // Wrapped text is broken to the box width, so clipping is applied just to unwrapped lines.
  const bool clip = ClipRect && !Wordwrap;
  if (clip) SetClip(Rect);
  int64_t top = Rect.Top;
  if (aVertAlignment == pdfVaBottomJustify)
    top = Max(Rect.Top, Rect.Bottom - count * lh);
  else if (aVertAlignment == pdfVaCenterJustify)
    top = Max(Rect.Top, PdfRound(static_cast<double>(Rect.Bottom + Rect.Top - count * lh) / 2.0) + lh - TextAscent("A"));
  for (int64_t k = 0; k < count; ++k) {
    const std::string& line = lines[static_cast<size_t>(k)];
    int64_t left = Rect.Left;
    if (aAlignment == pdfTaRightJustify)
      left = Max(Rect.Left, Rect.Right - TextWidthAnsi(line));
    else if (aAlignment == pdfTaCenter)
      left = Max(Rect.Left, PdfRound(static_cast<double>(Rect.Left + Rect.Right - TextWidthAnsi(line)) / 2.0));
    // Stops at the first line that would leave the page. It leaves the loop rather than the
    // method, so that RemoveClip below still pairs with SetClip.
    if (top < 0 || top > FOwner->PageHeight - lh) break;
    TextOutAnsi(left, top, line);
    top += lh;
  }
  if (clip) RemoveClip();
}

}  // namespace quarn
