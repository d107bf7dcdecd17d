/*
 * Writes a PDF document to a stream as it is drawn, object by object, and finishes it with the
 * cross-reference table. BeginDoc, StartPage for each further page and EndDoc must be called in
 * that order. FObjects ties the steps together: it holds the byte offset of object n at index n -
 * 1, from which EndDoc writes the table. Objects 1 to 3 are fixed as document information, page
 * tree and resources; the last two are written at the end, when pages, fonts and images are known.
 * The output stream used for in-memory documents keeps its bytes in blocks of equal size, so
 * growing never moves what is already written.
 */
#include "documents/PdfDoc.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/StoredFile.h"
#include "documents/PdfFont.h"
#include "documents/PdfImage.h"

namespace quarn {

namespace {

// Guards the folder below, which all documents share. The getter returns a copy made under the
// lock, so a caller never holds a reference into a string that is being replaced.
std::mutex gFolderLock;
std::string gDefaultCatalogFolder;

// Pads with zeros to the ten digits a cross-reference entry needs: 17 becomes "0000000017".
std::string Digits10(int64_t Value) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%010lld", static_cast<long long>(Value));
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TPdfOutputStream

int64_t TPdfOutputStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || FPosition >= FSize) return 0;
  const int64_t total = std::min(count, FSize - FPosition);
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < total) {
    const int64_t at = FPosition + done;
    // Each step stops at the end of a block. If blocks had 8 bytes, 10 bytes from position 6 would
    // be copied as 2 and then 8.
    const int64_t n = std::min(total - done, cBlockSize - at % cBlockSize);
    std::memcpy(out + done, FBlocks[static_cast<size_t>(at / cBlockSize)].get() + at % cBlockSize,
                static_cast<size_t>(n));
    done += n;
  }
  FPosition += total;
  return total;
}

int64_t TPdfOutputStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = FPosition + count;
  if (end > FSize) {
    // A gap before the write reads as zeros; the written bytes need no clearing.
    const int64_t written = FPosition;
    // With 10 bytes stored, position 15 and a write of 4, this clears bytes 10 to 14, and the size
    // then becomes 19. When the position is not past the end, it changes nothing.
    SetSize(std::max(FSize, written));
    while (static_cast<int64_t>(FBlocks.size()) * cBlockSize < end)
      FBlocks.push_back(std::make_unique_for_overwrite<char[]>(cBlockSize));
    FSize = end;
  }
  const auto* in = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const int64_t at = FPosition + done;
    const int64_t n = std::min(count - done, cBlockSize - at % cBlockSize);
    std::memcpy(FBlocks[static_cast<size_t>(at / cBlockSize)].get() + at % cBlockSize, in + done,
                static_cast<size_t>(n));
    done += n;
  }
  FPosition = end;
  return count;
}

int64_t TPdfOutputStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t pos = origin == TSeekOrigin::soBeginning ? offset : origin == TSeekOrigin::soCurrent ? FPosition + offset
                                                                                                : FSize + offset;
  // A target before the start is refused and the position kept. One past the end is allowed: reads
  // there give 0 bytes, and a write fills the gap.
  if (pos < 0) return -1;
  FPosition = pos;
  return pos;
}

// Shrinking keeps the blocks, so old bytes may lie beyond the end. That is why growing clears the
// range explicitly and does not rely on new blocks being empty.
void TPdfOutputStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  const size_t blocks = static_cast<size_t>((newSize + cBlockSize - 1) / cBlockSize);
  while (FBlocks.size() < blocks) FBlocks.push_back(std::make_unique_for_overwrite<char[]>(cBlockSize));
  // Bytes between the old and the new end read as zeros.
  for (int64_t at = FSize; at < newSize;) {
    const int64_t n = std::min(newSize - at, cBlockSize - at % cBlockSize);
    std::memset(FBlocks[static_cast<size_t>(at / cBlockSize)].get() + at % cBlockSize, 0, static_cast<size_t>(n));
    at += n;
  }
  FSize = newSize;
}

std::string TPdfOutputStream::DataString() const {
  std::string out;
  out.reserve(static_cast<size_t>(FSize));
  ForEachBlock([&](const char* data, int64_t n) { out.append(data, static_cast<size_t>(n)); });
  return out;
}

// ---------------------------------------------------------------------------------------

std::string DefaultCatalogFolder() {
  std::lock_guard lock(gFolderLock);
  return gDefaultCatalogFolder;
}

void SetDefaultCatalogFolder(std::string_view AFolder) {
  std::lock_guard lock(gFolderLock);
  gDefaultCatalogFolder = std::string(AFolder);
}

TPdfDoc::TPdfDoc() : Clock([] { return Now(); }) {
  FPdfPage = std::make_unique<TPdfPage>(this);
  PageWidth = PDF_PAGE_WIDTH_A4;
  PageHeight = PDF_PAGE_HEIGHT_A4;
  // Comes after the page size, because a change of unit converts the size that is set at that
  // moment.
  SetProperty_PdfUnit(pdfuTenth);
  ImageCompressMode = cmZlib;
  NonEmbeddedFonts = {"Arial", "Courier New", "Symbol", "Times New Roman"};
}

TPdfDoc::~TPdfDoc() = default;

TStream& TPdfDoc::GetStream() {
  // A stream given from outside takes precedence. Otherwise the file is opened at the first
  // access, so the file name has to be set before then.
  if (FOutStream) return *FOutStream;
  if (!FStream) OpenOwnFile();
  return *FStream;
}

void TPdfDoc::OpenOwnFile() {
  std::string name = FFileName.empty() ? std::string("File.pdf") : FFileName;
  // The default folder applies only to a bare name; a name with any slash in it is used as it
  // stands.
  if (name.find('/') == std::string::npos) {
    const std::string folder = DefaultCatalogFolder();
    if (!folder.empty()) name = IncludeTrailingPathDelimiter(folder) + name;
  }
  std::error_code ec;
  if (std::filesystem::exists(name, ec)) {
    std::filesystem::remove(name, ec);
    if (ec) throw Exception(Format(ERR_FILE_LOCKED, name));
  }
  try {
    // Written beside the name and put under it whole by EndDoc: a document that is not
    // ended leaves nothing behind.
    FStream = std::make_unique<TReplacedFileStream>(name, 0644);
  } catch (const std::exception&) {
    throw Exception(Format(ERR_CANT_OPEN_FILE, name));
  }
}

void TPdfDoc::WriteStream(std::string_view Value) {
  std::string line;
  line.reserve(Value.size() + 2);
  line.append(Value);
  line += "\r\n";
  GetStream().WriteBuffer(line.data(), static_cast<int64_t>(line.size()));
}

int TPdfDoc::StartObject(std::string_view Value) {
  // The offset is taken before the "n 0 obj" line is written, since the table must point at that
  // line.
  FObjects.push_back(GetStream().GetPosition());
  const int number = static_cast<int>(FObjects.size());
  WriteStream(std::to_string(number) + " 0 obj");
  WriteStream(Value);
  return number;
}

void TPdfDoc::StartObjectEx(int Index, std::string_view Value) {
  if (Index < 1) return;
  // Numbers skipped by the growth get offset 0 until they are written themselves.
  if (static_cast<size_t>(Index) > FObjects.size()) FObjects.resize(static_cast<size_t>(Index), 0);
  FObjects[static_cast<size_t>(Index) - 1] = GetStream().GetPosition();
  WriteStream(std::to_string(Index) + " 0 obj");
  WriteStream(Value);
}

void TPdfDoc::FinishObject(std::string_view Value) {
  WriteStream(Value);
  WriteStream("endobj");
}

void TPdfDoc::SetProperty_PdfUnit(TPdfUnit Value) {
  if (Value == FPdfUnit) return;
  if (Value == pdfuTenth) {
    // 254 tenths of a millimetre are one inch, or 72 points. A width of 595 points thus becomes
    // 2099 tenths.
    FScale = 72.0 / 254.0;
    PageHeight = PdfRound(static_cast<double>(PageHeight) * 254.0 / 72.0);
    PageWidth = PdfRound(static_cast<double>(PageWidth) * 254.0 / 72.0);
  } else {
    FScale = 1.0;
    PageHeight = PdfRound(static_cast<double>(PageHeight) * 72.0 / 254.0);
    PageWidth = PdfRound(static_cast<double>(PageWidth) * 72.0 / 254.0);
  }
  FPdfUnit = Value;
}

void TPdfDoc::SetProperty_FileName(std::string_view Value) {
  if (Value == FFileName) return;
  FFileName = std::string(Value);
  FileNameChanged();
}

void TPdfDoc::FileNameChanged() {
  FFileIdent = std::to_string(PdfRound(Clock() * 10000.0));
  // Adds every third character of the name, counted from 1, and leaves out spaces: "Report.pdf"
  // adds "ptd" to the time.
  for (size_t i = 3; i <= FFileName.size(); i += 3)
    if (FFileName[i - 1] != ' ') FFileIdent += FFileName[i - 1];
}

void TPdfDoc::WriteHeader() {
  WriteStream("%PDF-1.3");
  StartObject("<<");
  WriteStream("/CreationDate(D:" + FormatDateTime("yyyymmddhhnnss", Clock()) + ")");
  // The title is escaped like every other entry: a ")" in it would end the string early.
  WriteStream("/Title(" + TextToPdfText(Title) + ")");
  if (!Author.empty()) WriteStream("/Author(" + TextToPdfText(Author) + ")");
  if (!Subject.empty()) WriteStream("/Subject(" + TextToPdfText(Subject) + ")");
  if (!Keywords.empty()) WriteStream("/Keywords(" + TextToPdfText(Keywords) + ")");
  WriteStream("/Producer(Polvex version 1.0)");
  FinishObject(">>");
}

void TPdfDoc::BeginDoc() {
  GetStream().SetPosition(0);
  FFonts.clear();
  FLastFontIndex = -1;
  FileNameChanged();
  // Must write the first object of the document, because the trailer names the information as
  // object 1.
  WriteHeader();
  // Reserves numbers 2 and 3 for the page tree and the resources, which pages refer to long before
  // they are written.
  FObjects.push_back(0);
  FObjects.push_back(0);
  StartPage();
}

void TPdfDoc::StartPage() {
  if (!FPages.empty()) FinishPage();
  // A placeholder for the page's object number, which FinishPage fills in.
  FPages.push_back(0);
}

void TPdfDoc::FinishPage() {
  // Clips left open are closed here, so every page's q and Q balance.
  FPdfPage->RemoveAllClips();
  // The content goes out before the page object, which needs its number. Without fonts or images,
  // the first page has content 4 and page 5, the second 6 and 7.
  const int content = StartObject("<<");
  WriteStream("/Length " + std::to_string(FPdfPage->ContentLength()));
  WriteStream(">>");
  WriteStream("stream");
  for (const std::string& line : FPdfPage->Content()) WriteStream(line);
  FinishObject("endstream");
  WritePendingImages();
  const int page = StartObject("<<");
  if (!FPages.empty()) FPages.back() = page;
  WriteStream("/Type /Page");
  WriteStream("/Parent 2 0 R");
  WriteStream("/Contents " + RefString(content));
  FinishObject(">>");
  FPdfPage->Clear();
}

void TPdfDoc::EndDoc() {
  FinishPage();
  const int catalog = WriteCatalog();
  WritePages();
  WriteResources();
  // Every object has to be written by now, as the table lists the offsets recorded so far.
  const int64_t crossRef = WriteObjects();
  WriteTrailer(catalog, crossRef);
  // An outside stream is never put in FStream, so the cast gives null for it and the stream is
  // left to its owner.
  if (auto* own = dynamic_cast<TReplacedFileStream*>(FStream.get())) {
    own->Replace();
    // The next document is a file of its own.
    FStream.reset();
  }
}

int TPdfDoc::WriteCatalog() {
  const int n = StartObject("<<");
  WriteStream("/Type /Catalog");
  WriteStream("/Pages 2 0 R");
  // Soft masks are a PDF 1.4 feature: the catalog raises the version when one was written.
  if (FSoftMaskWritten) WriteStream("/Version /1.4");
  FinishObject(">>");
  return n;
}

void TPdfDoc::WritePages() {
  StartObjectEx(cPageTree, "<<");
  WriteStream("/Type /Pages");
  WriteStream("/Kids [");
  for (int p : FPages) WriteStream(RefString(p));
  WriteStream("]");
  WriteStream("/Count " + std::to_string(FPages.size()));
  WriteStream("/Resources 3 0 R");
  // Size and resources stand on the tree node and are inherited by its pages, so the page size in
  // force at EndDoc applies to all of them.
  WriteStream("/MediaBox [ 0 0 " + FPdfPage->PointToPdfPoint(TPdfPoint{PageWidth, PageHeight}, false) + " ]");
  FinishObject(">>");
}

void TPdfDoc::WriteResources() {
  StartObjectEx(cResource, "<<");
  WriteFonts();
  WriteImages();
  FinishObject(">>");
}

void TPdfDoc::WriteFonts() {
  WriteStream("/ProcSet [ /PDF/Text/ImageC ]");
  WriteStream("/Font <<");
  for (size_t i = 0; i < FFonts.size(); ++i) {
    const std::string& text = FFonts[i].Text;
    // The text after the first "=" is the font's object number, and the position in the list gives
    // the name: an entry ending in "=7" at index 0 is written as /F0 with a reference to object 7.
    const size_t eq = text.find('=');
    WriteStream("/F" + std::to_string(i) + " " + RefStr(eq == std::string::npos ? "0" : text.substr(eq + 1)));
  }
  WriteStream(">>");
}

void TPdfDoc::WriteImages() {
  if (FImages.empty()) return;
  WriteStream("/XObject <<");
  for (const TImageEntry& e : FImages) WriteStream(e.Text);
  WriteStream(" >>");
}

int64_t TPdfDoc::WriteObjects() {
  const int64_t pos = GetStream().GetPosition();
  WriteStream("xref");
  // The count includes the free entry 0, so 8 objects give "0 9".
  WriteStream("0 " + std::to_string(FObjects.size() + 1));
  WriteStream("0000000000 65535 f");
  // With the CR LF from WriteStream each entry is exactly 20 bytes long, which readers rely on to
  // jump to an entry by its number.
  for (int64_t offset : FObjects) WriteStream(Digits10(offset) + " 00000 n");
  return pos;
}

void TPdfDoc::WriteTrailer(int CatalogPos, int64_t CrossRefPos) {
  WriteStream("trailer");
  WriteStream("<<");
  WriteStream("/Size " + std::to_string(FObjects.size() + 1));
  WriteStream("/Root " + RefString(CatalogPos));
  WriteStream("/Info 1 0 R");
  const std::string ident = TextToPdfText(FFileIdent);
  WriteStream("/ID [(" + ident + ") (" + ident + ")]");
  WriteStream(">>");
  WriteStream("startxref");
  WriteStream(std::to_string(CrossRefPos));
  WriteStream("%%EOF");
}

}  // namespace quarn
