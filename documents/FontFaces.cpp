/*
 * Turns a family name and style into measurable text widths and heights. A request first looks for
 * a ready face under a shared lock; if none is there, one thread at a time asks fontconfig for a
 * file, has FreeType read its metrics and every character's advance into plain tables, and stores
 * the face under the asked name. After that, measuring is arithmetic on those tables: font units
 * times pixels to the em over units per em, rounded per glyph. The text height function at the end
 * builds on this by counting lines, wrapped between words on request, and multiplying by the
 * face's line height.
 */
#include "documents/FontFaces.h"

#include "base/TextForms.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H
#include FT_ADVANCES_H
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace quarn {

// ---------------------------------------------------------------------------------------
// Characters.

namespace {

// Windows-1252 codes 0x80 to 0x9F; 0 where the set defines no character.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The character at `i`, `i` moved past it; U+FFFD for a byte that begins no valid character.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  // Callers loop until `i` reaches the end of the text, so they rely on Length being at least 1
  // even for an invalid byte.
  const TUtf8Char ch = DecodeUtf8(s, i);
  i += ch.Length;
  return ch.CodePoint;
}

// lround takes halves away from zero whatever the rounding mode: 2.5 gives 3 and -2.5 gives -3.
int RoundToInt(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// Outside 0x80 to 0x9F the code is its own code point; inside, 0x80 gives 0x20AC and 0x81 gives 0.
// Code 0 also gives 0, so a caller that must tell it from an undefined code has to look at ACode
// too.
char32_t Cp1252ToUnicode(uint8_t ACode) {
  if (ACode >= 0x80 && ACode < 0xA0) return kCp1252High[ACode - 0x80];
  return ACode;
}

std::u32string Utf8ToCodePoints(std::string_view AText) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound and the string never
  // grows in the loop.
  out.reserve(AText.size());
  for (size_t i = 0; i < AText.size();) out.push_back(NextCodePoint(AText, i));
  return out;
}

// ---------------------------------------------------------------------------------------
// What is read of a face file.

struct TFontFaceData {
  std::string Family, Style, Path;
  int Index = 0;
  bool SingleTrueType = false;
  std::string Data;

  // ReadFace replaces this with the face's own value and refuses a face where it is 0, so the
  // divisions by it below have a nonzero divisor.
  int UnitsPerEm = 2048;
  int WinAscent = 0;
  int WinDescent = 0;
  uint16_t FsType = 0;
  double ItalicAngle = 0;
  int UnderlinePosition = 0;
  int UnderlineThickness = 0;

  // Advance of glyph 0 in font units, which stands in for characters the face lacks; it stays 0
  // when FreeType cannot give it.
  int MissingAdvance = 0;
  // Advances in font units: a dense table for the first code points, -1 where the face has no
  // glyph, and a sorted list for the rest.
  static constexpr char32_t cDense = 0x2200;
  // ReadFace sizes this to cDense entries before anything is looked up; Advance and Has index it
  // without a bounds check.
  std::vector<int32_t> Dense;
  // Must be sorted by code point with no code twice, since the lookups search it by halves.
  std::vector<std::pair<char32_t, int32_t>> Sparse;

  // Filled at the end of ReadFace, once the advances and vertical metrics they are computed from
  // are in place.
  std::array<int, 256> Widths1000{};
  TFaceLineMetrics Metrics1000;

  // Code points below cDense are read straight from the table, the rest by binary search. Either
  // way a character without a glyph gets MissingAdvance, so the result does not tell whether the
  // character exists; Has does.
  int Advance(char32_t cp) const {
    if (cp < cDense) {
      const int32_t a = Dense[cp];
      return a >= 0 ? a : MissingAdvance;
    }
    auto it = std::lower_bound(Sparse.begin(), Sparse.end(), cp,
                               [](const std::pair<char32_t, int32_t>& e, char32_t c) { return e.first < c; });
    return (it != Sparse.end() && it->first == cp) ? it->second : MissingAdvance;
  }
  // An advance of 0 counts as present, as for a combining mark; only -1 in the dense table, or no
  // entry in the sparse list, means absent.
  bool Has(char32_t cp) const {
    if (cp < cDense) return Dense[cp] >= 0;
    auto it = std::lower_bound(Sparse.begin(), Sparse.end(), cp,
                               [](const std::pair<char32_t, int32_t>& e, char32_t c) { return e.first < c; });
    return it != Sparse.end() && it->first == cp;
  }
  // Height is the sum of the two rounded parts, not the rounded sum, so that it agrees with Ascent
  // and Descent. With 1854 up and 434 down of 2048 units at 16 pixels, 14.48 and 3.39 give 14 + 3
  // = 17, where rounding 17.875 would give 18.
  TFaceLineMetrics AtEm(int em) const {
    TFaceLineMetrics m;
    m.EmPixels = em;
    m.Ascent = RoundToInt(static_cast<double>(WinAscent) * em / UnitsPerEm);
    m.Descent = RoundToInt(static_cast<double>(WinDescent) * em / UnitsPerEm);
    m.Height = m.Ascent + m.Descent;
    return m;
  }
  // An advance of 1139 in a 2048-unit face at 16 pixels to the em is 8.9, so 9 pixels.
  int Width(char32_t cp, int em) const { return RoundToInt(static_cast<double>(Advance(cp)) * em / UnitsPerEm); }
};

// ---------------------------------------------------------------------------------------
// TFontFace.

TFontFace::TFontFace(std::string AAskedName, bool ABold, bool AItalic, std::shared_ptr<const TFontFaceData> AData)
    : FAskedName(std::move(AAskedName)), FBold(ABold), FItalic(AItalic), FData(std::move(AData)) {}

// These accessors are defined here because the header only declares TFontFaceData; its layout can
// change without touching the header's users.
const std::string& TFontFace::FamilyName() const { return FData->Family; }
const std::string& TFontFace::StyleName() const { return FData->Style; }
const std::string& TFontFace::FilePath() const { return FData->Path; }
int TFontFace::FaceIndex() const { return FData->Index; }
bool TFontFace::IsSingleTrueType() const { return FData->SingleTrueType; }
const std::string& TFontFace::FontData() const { return FData->Data; }
int TFontFace::UnitsPerEm() const { return FData->UnitsPerEm; }
int TFontFace::WinAscent() const { return FData->WinAscent; }
int TFontFace::WinDescent() const { return FData->WinDescent; }
uint16_t TFontFace::FsType() const { return FData->FsType; }
// The mask tests both forbidding bits at once: 0x0008 passes, while 0x0002, 0x0200 or both do not.
bool TFontFace::Embeddable() const { return (FData->FsType & 0x0202) == 0; }
double TFontFace::ItalicAngle() const { return FData->ItalicAngle; }
int TFontFace::UnderlinePosition() const { return FData->UnderlinePosition; }
int TFontFace::UnderlineThickness() const { return FData->UnderlineThickness; }
int TFontFace::AdvanceUnits(char32_t ACodePoint) const { return FData->Advance(ACodePoint); }
bool TFontFace::HasChar(char32_t ACodePoint) const { return FData->Has(ACodePoint); }

// The product is taken in 64 bits so that a large size does not overflow before the division. 10
// points give (960 + 36) / 72 = 13, and 1000 points give 96036 / 72 = 1333.
int TFontFace::EmPixelsOfPoints(int APoints) {
  // The product over the divisor, halves away from zero.
  const int64_t p = static_cast<int64_t>(APoints) * cFontDeviceDpi;
  const int64_t q = p >= 0 ? (p + 36) / 72 : -((-p + 36) / 72);
  return static_cast<int>(std::clamp<int64_t>(q, INT32_MIN, INT32_MAX));
}

int TFontFace::EmPixelsOfHeight(int ALogicalHeight) const {
  // INT32_MIN has no positive counterpart in an int, so it is answered with the largest one.
  if (ALogicalHeight < 0) return ALogicalHeight == INT32_MIN ? INT32_MAX : -ALogicalHeight;
  if (ALogicalHeight == 0) return 16;
  const int cell = FData->WinAscent + FData->WinDescent;
  // Without usable vertical metrics there is no cell to scale by, and the height is taken as the
  // em size.
  if (cell <= 0) return ALogicalHeight;
  // For a cell of 2288 units in a 2048-unit em, a height of 16 gives 16 * 2048 / 2288 = 14.3, so
  // 14 pixels to the em. The floor of 1 keeps a tiny height from giving an em of zero.
  return std::max(1, RoundToInt(static_cast<double>(ALogicalHeight) * FData->UnitsPerEm / cell));
}

TFaceLineMetrics TFontFace::MetricsAtEm(int AEmPixels) const { return FData->AtEm(AEmPixels); }

int TFontFace::CharWidth(char32_t ACodePoint, int AEmPixels) const { return FData->Width(ACodePoint, AEmPixels); }

// Each character is rounded before it is added, so a run always equals the sum of its CharWidth
// values. Five characters of 8.9 pixels measure 5 * 9 = 45, not the 44 that rounding the total
// would give. The sum is kept in 64 bits and clamped on return.
int TFontFace::TextWidth(std::string_view AUtf8, int AEmPixels) const {
  int64_t w = 0;
  for (size_t i = 0; i < AUtf8.size();) w += FData->Width(NextCodePoint(AUtf8, i), AEmPixels);
  return static_cast<int>(std::clamp<int64_t>(w, INT32_MIN, INT32_MAX));
}

int TFontFace::TextWidth(std::u32string_view AText, int AEmPixels) const {
  int64_t w = 0;
  for (char32_t c : AText) w += FData->Width(c, AEmPixels);
  return static_cast<int>(std::clamp<int64_t>(w, INT32_MIN, INT32_MAX));
}

const std::array<int, 256>& TFontFace::Cp1252Widths1000() const { return FData->Widths1000; }
TFaceLineMetrics TFontFace::Metrics1000() const { return FData->Metrics1000; }

// ---------------------------------------------------------------------------------------
// Loading.

namespace {

struct TFaceFile {
  std::string Path;
  int Index = 0;
};

// The file fontconfig matches to the family and style; false when it matches nothing.
bool MatchFaceFile(const std::string& AFamily, bool ABold, bool AItalic, TFaceFile& AOut) {
  // An empty family adds no name to the pattern, which leaves the choice to fontconfig's
  // configuration. Both substitutions have to run before FcFontMatch, as they apply the configured
  // aliases and fill in the properties left open. Scalability is a wish in the match, not a
  // guarantee, so ReadFace checks it again.
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return false;
  if (!AFamily.empty()) FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(AFamily.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, ABold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, AItalic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return false;
  FcChar8* file = nullptr;
  int index = 0;
  bool ok = FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file;
  if (ok) {
    if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
    // `file` points into `match`, so the path is copied before the pattern is destroyed below.
    AOut.Path = reinterpret_cast<const char*>(file);
    AOut.Index = index;
  }
  FcPatternDestroy(match);
  return ok;
}

// The stream opens at its end, so tellg gives the size and a file over AMax is refused before any
// memory is set aside. On a failed read AOut may hold partial data; the caller clears it.
bool ReadWholeFile(const std::string& APath, std::string& AOut, int64_t AMax) {
  std::ifstream in(APath, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0 || size > AMax) return false;
  AOut.resize(static_cast<size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(AOut.data(), size));
}

// Lets every return in ReadFace release the FreeType face.
struct TFtFaceCloser {
  void operator()(FT_Face f) const {
    if (f) FT_Done_Face(f);
  }
};

// Reads a face file; nullptr when FreeType cannot read it as a scalable face.
std::shared_ptr<TFontFaceData> ReadFace(FT_Library ALib, const TFaceFile& AFile) {
  auto data = std::make_shared<TFontFaceData>();
  data->Path = AFile.Path;
  data->Index = AFile.Index;
  // A file that is too large or cannot be read whole is opened by path instead: it can still be
  // measured, but FontData stays empty and SingleTrueType false.
  const bool inMemory = ReadWholeFile(AFile.Path, data->Data, TFontFace::cMaxFontFileBytes);
  if (!inMemory) data->Data.clear();

  FT_Face raw = nullptr;
  // FreeType reads from this buffer without copying it, so Data must not change while the face is
  // open. The face is closed when ReadFace returns; the tables and the buffer live on in `data`.
  FT_Error err = inMemory ? FT_New_Memory_Face(ALib, reinterpret_cast<const FT_Byte*>(data->Data.data()),
                                               static_cast<FT_Long>(data->Data.size()), AFile.Index, &raw)
                          : FT_New_Face(ALib, AFile.Path.c_str(), AFile.Index, &raw);
  if (err || !raw) return nullptr;
  std::unique_ptr<FT_FaceRec_, TFtFaceCloser> face(raw);
  if (!FT_IS_SCALABLE(raw) || raw->units_per_EM == 0) return nullptr;

  data->Family = raw->family_name ? raw->family_name : "";
  data->Style = raw->style_name ? raw->style_name : "";
  data->UnitsPerEm = raw->units_per_EM;

  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(raw, FT_SFNT_OS2));
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(raw, FT_SFNT_HHEA));
  const auto* post = static_cast<const TT_Postscript*>(FT_Get_Sfnt_Table(raw, FT_SFNT_POST));
  // FreeType marks a missing OS/2 table with version 0xFFFF. A table whose two Windows values are
  // both 0 is passed over as well, since it would give lines of no height.
  if (os2 && os2->version != 0xFFFF && (os2->usWinAscent || os2->usWinDescent)) {
    data->WinAscent = os2->usWinAscent;
    data->WinDescent = os2->usWinDescent;
  } else if (hhea) {
    data->WinAscent = hhea->Ascender;
    // Descender is negative below the baseline in hhea, as in FreeType's own field further down,
    // while WinDescent is kept positive: -434 becomes 434.
    data->WinDescent = -hhea->Descender;
  } else {
    data->WinAscent = raw->ascender;
    data->WinDescent = -raw->descender;
  }
  if (os2 && os2->version != 0xFFFF) data->FsType = os2->fsType;
  if (post) {
    // The angle is a 16.16 fixed-point number: -786432 / 65536 gives -12 degrees.
    data->ItalicAngle = static_cast<double>(post->italicAngle) / 65536.0;
    data->UnderlinePosition = post->underlinePosition;
    data->UnderlineThickness = post->underlineThickness;
  } else {
    data->UnderlinePosition = raw->underline_position;
    data->UnderlineThickness = raw->underline_thickness;
  }

  // One TrueType face with glyf outlines, alone in its file.
  if (inMemory && data->Data.size() >= 4 && raw->num_faces == 1) {
    const std::string_view tag(data->Data.data(), 4);
    FT_ULong glyfLength = 0;
    // With no buffer and a length of 0, FreeType only reports the table's length and loads
    // nothing.
    const bool hasGlyf = FT_Load_Sfnt_Table(raw, TTAG_glyf, 0, nullptr, &glyfLength) == 0 && glyfLength > 0;
    // The tag begins with a NUL, so its length is given explicitly; taken as a C string it would
    // be empty.
    data->SingleTrueType = (tag == std::string_view("\0\1\0\0", 4) || tag == "true") && hasGlyf;
  }

  // Advances of every character of the face's Unicode map (or of its symbol map, whose codes
  // 0xF020 to 0xF0FF also answer for 0x20 to 0xFF).
  data->Dense.assign(TFontFaceData::cDense, -1);
  // Glyph 0 is the missing glyph. FT_LOAD_NO_SCALE keeps advances in font units, so no pixel size
  // has to be set on the face and one table serves every em size.
  FT_Fixed missing = 0;
  if (FT_Get_Advance(raw, 0, FT_LOAD_NO_SCALE, &missing) == 0) data->MissingAdvance = static_cast<int>(missing);
  bool symbol = false;
  // The charmap must be chosen before the walk below, which goes through the selected map. Unicode
  // is preferred, then the symbol map; a face with neither has the codes of its first map used as
  // they come.
  if (FT_Select_Charmap(raw, FT_ENCODING_UNICODE) != 0) {
    symbol = FT_Select_Charmap(raw, FT_ENCODING_MS_SYMBOL) == 0;
    if (!symbol && raw->num_charmaps > 0) FT_Set_Charmap(raw, raw->charmaps[0]);
  }
  FT_UInt glyph = 0;
  FT_ULong code = FT_Get_First_Char(raw, &glyph);
  size_t guard = 0;
  // FreeType sets the glyph to 0 after the last character. The guard ends the walk after as many
  // steps as Unicode has code points, even if a damaged map never gets there.
  while (glyph != 0 && guard++ < 0x110000) {
    FT_Fixed advance = 0;
    if (FT_Get_Advance(raw, glyph, FT_LOAD_NO_SCALE, &advance) == 0) {
      const auto a = static_cast<int32_t>(advance);
      auto put = [&](char32_t cp) {
        if (cp < TFontFaceData::cDense) {
          // The first advance stored for a code stays. Codes come in ascending order, so a symbol
          // face's own entry for 0x41 wins over the alias made from 0xF041.
          if (data->Dense[cp] < 0) data->Dense[cp] = a;
        } else if (cp <= 0x10FFFF) {
          data->Sparse.emplace_back(cp, a);
        }
      };
      put(static_cast<char32_t>(code));
      if (symbol && code >= 0xF020 && code <= 0xF0FF) put(static_cast<char32_t>(code - 0xF000));
    }
    code = FT_Get_Next_Char(raw, code, &glyph);
  }
  // Advance and Has depend on this order. Pairs sort by code point first, which puts equal codes
  // side by side for the erase that follows.
  std::sort(data->Sparse.begin(), data->Sparse.end());
  data->Sparse.erase(std::unique(data->Sparse.begin(), data->Sparse.end(),
                                 [](const auto& x, const auto& y) { return x.first == y.first; }),
                     data->Sparse.end());

  // 1000 points come to 1333 pixels to the em. This step needs the finished advance tables and
  // vertical metrics, so it comes last.
  const int em1000 = TFontFace::EmPixelsOfPoints(cFontMeasuringPoints);
  data->Metrics1000 = data->AtEm(em1000);
  for (int c = 0; c < 256; ++c) {
    const char32_t cp = Cp1252ToUnicode(static_cast<uint8_t>(c));
    // A result of 0 for any code but 0 itself means an undefined code, which takes the missing
    // glyph's advance; code 0 is looked up like any other character.
    data->Widths1000[c] = (cp == 0 && c != 0) ? RoundToInt(static_cast<double>(data->MissingAdvance) * em1000 / data->UnitsPerEm)
                                              : data->Width(cp, em1000);
  }
  return data;
}

}  // namespace

// Two locks keep measuring threads from waiting on file work: MapLock covers lookups and the brief
// insertion, LoadLock the slow loading. GetFace takes LoadLock first and MapLock inside it; taking
// them the other way round elsewhere could deadlock.
struct TFontFaceCache::TImpl {
  mutable std::shared_mutex MapLock;                                    // guards Faces
  // Faces are held by pointer and never removed, so a reference handed out stays valid when the
  // map grows.
  std::unordered_map<std::string, std::unique_ptr<TFontFace>> Faces;   // key: lower-case name + style
  std::mutex LoadLock;  // one load at a time; fontconfig, FreeType and Files only under it
  FT_Library Library = nullptr;
  std::unordered_map<std::string, std::shared_ptr<const TFontFaceData>> Files;  // path + index
  // Atomic because FileLoads() reads it without taking LoadLock.
  std::atomic<int> FileLoads{0};

  const TFontFace* Find(const std::string& key) const {
    std::shared_lock lock(MapLock);
    auto it = Faces.find(key);
    return it == Faces.end() ? nullptr : it->second.get();
  }

  // Call with LoadLock held, since it uses fontconfig, FreeType and Files. Different names that
  // match the same file and index get the same data. A file that cannot be read is not remembered,
  // so a later request tries it again.
  std::shared_ptr<const TFontFaceData> DataFor(const std::string& family, bool bold, bool italic) {
    TFaceFile file;
    if (!MatchFaceFile(family, bold, italic, file)) return nullptr;
    // The index is part of the key because a collection file holds several faces under one path.
    const std::string fileKey = file.Path + "\n" + std::to_string(file.Index);
    auto it = Files.find(fileKey);
    if (it != Files.end()) return it->second;
    std::shared_ptr<const TFontFaceData> data = ReadFace(Library, file);
    if (!data) return nullptr;
    ++FileLoads;
    Files.emplace(fileKey, data);
    return data;
  }
};

TFontFaceCache::TFontFaceCache() : FImpl(std::make_unique<TImpl>()) {}

// The cache lives as long as the process; the FreeType library and fontconfig's state with it.
TFontFaceCache::~TFontFaceCache() = default;

TFontFaceCache& TFontFaceCache::Instance() {
  // Initialised once even when several threads come here first, and never deleted, so faces can
  // still be used while other static objects are being destroyed.
  static TFontFaceCache* cache = new TFontFaceCache();
  return *cache;
}

const TFontFace& TFontFaceCache::GetFace(std::string_view AFamily, bool ABold, bool AItalic) {
  // A family name ends at an embedded NUL, as fontconfig would read it.
  std::string family(AFamily.substr(0, AFamily.find('\0')));
  // "Arial" in bold gives "arial\n10". The line break keeps the style digits apart from a name
  // that itself ends in digits.
  const std::string key = LowerCase(family) + (ABold ? "\n1" : "\n0") + (AItalic ? "1" : "0");
  if (const TFontFace* found = FImpl->Find(key)) return *found;

  std::lock_guard load(FImpl->LoadLock);
  // Another thread may have loaded this face while we waited for the lock; without the second look
  // it would be matched again.
  if (const TFontFace* found = FImpl->Find(key)) return *found;
  if (!FImpl->Library) {
    if (!FcInit()) throw EFontFaceError("Cannot initialise fontconfig");
    if (FT_Init_FreeType(&FImpl->Library) != 0) {
      // Back to null, so that the next request tries to initialise again.
      FImpl->Library = nullptr;
      throw EFontFaceError("Cannot initialise FreeType");
    }
  }
  std::shared_ptr<const TFontFaceData> data = FImpl->DataFor(family, ABold, AItalic);
  // A family whose file cannot be read falls back to sans-serif in the same style, then to
  // whatever regular face fontconfig offers. The result is stored under the asked name, so the
  // fallback runs once per name and style; a total failure raises and stores nothing.
  if (!data) data = FImpl->DataFor("sans-serif", ABold, AItalic);
  if (!data) data = FImpl->DataFor("", false, false);
  if (!data) throw EFontFaceError("No scalable font face is installed for \"" + family + "\"");

  auto face = std::make_unique<TFontFace>(family, ABold, AItalic, std::move(data));
  // Taken only now, with the face complete, so readers wait for the insertion and not for the
  // load.
  std::unique_lock write(FImpl->MapLock);
  auto [it, inserted] = FImpl->Faces.emplace(key, std::move(face));
  return *it->second;
}

int TFontFaceCache::FaceCount() const {
  std::shared_lock lock(FImpl->MapLock);
  return static_cast<int>(FImpl->Faces.size());
}

int TFontFaceCache::FileLoads() const { return FImpl->FileLoads.load(); }

const TFontFace& GetFontFace(std::string_view AFamily, bool ABold, bool AItalic) {
  return TFontFaceCache::Instance().GetFace(AFamily, ABold, AItalic);
}

// ---------------------------------------------------------------------------------------
// Multi-line text height.

namespace {

// Lines of one paragraph (a text without line breaks) broken between words at AMaxWidth.
int64_t WrappedLineCount(const TFontFace& AFace, std::u32string_view APara, int AEm, int AMaxWidth) {
  // Starts at 1, so an empty paragraph still takes a line. Only U+0020 separates words; a tab or
  // no-break space counts as part of its word.
  int64_t lines = 1;
  int64_t lineWidth = 0;
  bool lineHasWord = false;
  size_t i = 0;
  const size_t n = APara.size();
  while (i < n) {
    int64_t spaces = 0;
    while (i < n && APara[i] == U' ') spaces += AFace.CharWidth(APara[i++], AEm);
    if (i >= n) break;  // trailing blanks never open a line
    int64_t word = 0;
    while (i < n && APara[i] != U' ') word += AFace.CharWidth(APara[i++], AEm);
    // With words of 30, blanks of 5 and a MaxWidth of 70, two words make 65 and the third would
    // make 100, so it opens line two at width 30. Requiring a word already on the line keeps an
    // overlong word from leaving an empty line before it.
    if (lineHasWord && lineWidth + spaces + word > AMaxWidth) {
      ++lines;  // the blanks at the break are dropped
      lineWidth = word;
    } else {
      lineWidth += spaces + word;
    }
    lineHasWord = true;
  }
  return lines;
}

}  // namespace

int GetMultLineTextHeight(std::string_view S, int MaxWidth, std::string_view FontFamily, int FontSize, bool Bold,
                          bool Italic, bool Underline, bool StrikeOut, bool Wordwrap) {
  const TFontFace& face = GetFontFace(FontFamily, Bold, Italic);
  const int em = face.EmPixelsOfHeight(FontSize);
  const int64_t lineHeight = face.MetricsAtEm(em).Height;
  // Without Wordwrap the text is not looked at, so line breaks in it add no height and MaxWidth
  // plays no part.
  if (!Wordwrap || S.empty()) return static_cast<int>(std::min<int64_t>(lineHeight, INT32_MAX));

  const std::u32string text = Utf8ToCodePoints(S);
  int64_t lines = 0;
  size_t start = 0;
  const size_t n = text.size();
  while (true) {
    size_t end = start;
    while (end < n && text[end] != U'\r' && text[end] != U'\n') ++end;
    lines += WrappedLineCount(face, std::u32string_view(text).substr(start, end - start), em, MaxWidth);
    if (end >= n) break;
    size_t next = end + 1;
    // CR LF is one break. "a\r\n\r\nb" gives the paragraphs "a", "" and "b", three lines, while
    // "a\n" gives one.
    if (text[end] == U'\r' && next < n && text[next] == U'\n') ++next;
    if (next >= n) break;  // a break at the very end opens no line
    start = next;
  }
  // Lines and height are multiplied in 64 bits and capped, so a huge text gives INT32_MAX instead
  // of wrapping round.
  return static_cast<int>(std::min<int64_t>(lines * lineHeight, INT32_MAX));
}

}  // namespace quarn
