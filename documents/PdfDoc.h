// The PDF document writer: one PDF 1.3 file written sequentially into an output stream.
// Every object goes out once complete and its offset into the object table; the page
// tree (object 2) and the resources (object 3) are reserved at the start and written at
// the end, followed by the cross-reference table and the trailer.
#pragma once

#include <cstdint>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/SystemExt.h"
#include "documents/PdfPage.h"

namespace quarn {

class TPdfFont;
class TPdfImage;

constexpr const char* ERR_FILE_LOCKED = "File locked: %s";
constexpr const char* ERR_CANT_OPEN_FILE = "Can't open file: %s";

// A memory stream for PDF output: the bytes live in blocks of cBlockSize that are never
// moved or zero-filled when the stream grows, so writing a large file costs one copy of
// each byte. Any position up to the size may be read, written or sought.
class TPdfOutputStream : public TStream {
 public:
  static constexpr int64_t cBlockSize = 256 * 1024;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t GetSize() override { return FSize; }

  // The whole content as one text.
  std::string DataString() const;
  // Hands the content, block by block, to a writer of (data, count).
  template <class F>
  void ForEachBlock(F&& AWriter) const {
    int64_t left = FSize;
    for (size_t b = 0; left > 0; ++b) {
      const int64_t n = std::min(left, cBlockSize);
      AWriter(FBlocks[b].get(), n);
      left -= n;
    }
  }

 private:
  std::vector<std::unique_ptr<char[]>> FBlocks;
  int64_t FSize = 0;
  int64_t FPosition = 0;
};

// The catalog root folder, where a document written to a bare file name goes.
std::string DefaultCatalogFolder();
void SetDefaultCatalogFolder(std::string_view AFolder);

class TPdfDoc {
 public:
  struct TFontEntry {
    std::string Text;  // font id "=" object number of the font dictionary
    TPdfFont* Font;    // the font manager's, not owned
  };
  struct TImageEntry {
    std::string Text;  // empty while pending, then " /Im<n> <obj> 0 R"
    std::unique_ptr<TPdfImage> Image;
  };

  TPdfDoc();
  ~TPdfDoc();
  TPdfDoc(const TPdfDoc&) = delete;
  TPdfDoc& operator=(const TPdfDoc&) = delete;

  void BeginDoc();
  void StartPage();
  void EndDoc();

  // Writing.
  void WriteStream(std::string_view Value);
  int StartObject(std::string_view Value);
  void StartObjectEx(int Index, std::string_view Value);
  void FinishObject(std::string_view Value);
  static std::string RefStr(std::string_view S) { return std::string(S) + " 0 R"; }
  static std::string RefString(int64_t Index) { return std::to_string(Index) + " 0 R"; }
  TStream& GetStream();
  bool GetUserStream() const { return FOutStream != nullptr; }

  void SetProperty_PdfUnit(TPdfUnit Value);
  void SetProperty_FileName(std::string_view Value);
  void FileNameChanged();

  // Fonts (the fonts unit).
  int GetPdfFontId(std::string_view FontName, int FontStyle);
  TPdfFont& GetPdfFont(std::string_view FontName, int FontStyle);
  int EmbeddFont(const TPdfFont& Font);
  int WriteFont(int FontId, int EmbeddNo);
  double GetProperty_UnitPerPixel() const;
  bool IsNonEmbeddedFont(std::string_view FontName) const;

  // Images (the images unit).
  int WriteImage(TPdfImage& AImage);

  // Properties.
  std::string Title, Subject, Author, Keywords;
  TStream* OutStream() const { return FOutStream; }
  void SetOutStream(TStream* AStream) { FOutStream = AStream; }
  TPdfPage& Page() { return *FPdfPage; }
  int64_t PageHeight = 0;
  int64_t PageWidth = 0;
  TPdfImageCompressMode ImageCompressMode = cmZlib;
  bool EmbeddFonts = false;
  std::vector<std::string> NonEmbeddedFonts;
  double Scale() const { return FScale; }
  TPdfUnit PdfUnit() const { return FPdfUnit; }
  const std::string& FileName() const { return FFileName; }
  const std::string& FileIdent() const { return FFileIdent; }
  const std::vector<TFontEntry>& Fonts() const { return FFonts; }
  std::vector<TImageEntry>& Images() { return FImages; }
  const std::vector<int64_t>& Objects() const { return FObjects; }
  const std::vector<int>& Pages() const { return FPages; }
  // Where the writer takes the local time of the information object and the file
  // identifier; the local clock unless a test sets another.
  std::function<TDateTime()> Clock;

 private:
  void WriteHeader();
  int WriteCatalog();
  void WritePages();
  void WriteResources();
  void WriteFonts();
  void WriteImages();
  int64_t WriteObjects();
  void WriteTrailer(int CatalogPos, int64_t CrossRefPos);
  void FinishPage();
  void WritePendingImages();
  void OpenOwnFile();
  int FindOrRegisterFont(std::string_view FontName, int FontStyle);

  std::vector<int> FPages;
  std::vector<int64_t> FObjects;
  std::vector<TFontEntry> FFonts;
  std::vector<TImageEntry> FImages;
  std::unique_ptr<TStream> FStream;
  TStream* FOutStream = nullptr;
  TPdfUnit FPdfUnit = pdfuPoint;
  std::unique_ptr<TPdfPage> FPdfPage;
  std::string FFileName;
  std::string FFileIdent;
  double FScale = 1.0;
  bool FSoftMaskWritten = false;
  // The last font looked up (name as asked, bold/italic flags, resource number).
  std::string FLastFontName;
  int FLastFontStyle = 0;
  int FLastFontIndex = -1;
  mutable int FXResolution = 0;  // the font manager's, read on first use
};

}  // namespace quarn
