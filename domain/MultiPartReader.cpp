#include "domain/MultiPartReader.h"

#include <filesystem>
#include <system_error>

#include "base/SafePaths.h"
#include "base/StoredFile.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

TMultipartLimits ReaderLimits(const std::string& ABoundary) {
  if (ABoundary.size() < 3 || ABoundary.size() + 8 > TMultiPartReader::cHeaderBufferSize)
    throw EMultipartError("The request has no valid multipart boundary");
  TMultipartLimits limits;
  limits.MaxSections = TMultiPartReader::cMaxParts;
  // The splitter's header starts after the boundary line's "--boundary"; ours holds it too.
  limits.MaxHeaderSize = TMultiPartReader::cHeaderBufferSize - ABoundary.size();
  limits.MaxFieldSize = 0;  // every part goes to a stream
  return limits;
}

}  // namespace

// The current part's file: counts what is written against the announced size. Its file is
// stored whole (TStoredFileStream) and goes unless the part ends as announced.
class TMultiPartReader::TPartStream : public TWriteOnlyStream {
 public:
  TPartStream(const std::string& AFileName, std::string ARelativeName, int64_t AAnnouncedSize)
      : File(AFileName), Name(std::move(ARelativeName)), AnnouncedSize(AAnnouncedSize) {}
  int64_t Write(const void* buffer, int64_t count) override {
    if (AnnouncedSize > 0 && Written + count > AnnouncedSize) RaiseError("File size is invalid");
    File.WriteBuffer(buffer, count);
    Written += count;
    return count;
  }
  int64_t GetSize() override { return Written; }

  TStoredFileStream File;
  std::string Name;
  int64_t AnnouncedSize;
  int64_t Written = 0;
};

TMultiPartReader::TMultiPartReader(std::string AFilePath, std::string ABoundary)
    : FFilePath(std::move(AFilePath)), FSplitter(ABoundary, ReaderLimits(ABoundary)) {
  FSplitter.OnBodyTarget = [this](const TMultipartSection& ASection) { return StartNewFile(ASection); };
  FSplitter.OnSection = [this](TMultipartSection&) { CloseFile(); };
}

TMultiPartReader::~TMultiPartReader() = default;

void TMultiPartReader::ProcessBuffer(const void* Buffer, int64_t Count) {
  if (Count < 0) RaiseError("Negative result of GetBoundaryPartPosInDataTail method!");
  if (Count > 0) FSplitter.WriteBuffer(Buffer, Count);
}

void TMultiPartReader::Finish() {
  FSplitter.Finish();
  CloseFile();
  // A part closed by a boundary whose header never completed within the buffer.
  if (FSplitter.SectionCount() > FNextIndex) RaiseError("The header of a multipart section is too long");
}

std::string TMultiPartReader::ExtractValueFromHeader(std::string_view AHeader, std::string_view AValueName) {
  const std::string key = std::string(AValueName) + "=";
  const size_t at = AHeader.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view value = AHeader.substr(at + key.size());
  value = value.substr(0, value.find(';'));
  const size_t quote = value.find('"');
  if (quote != std::string_view::npos) {
    const size_t close = value.find('"', quote + 1);
    if (close == std::string_view::npos) return {};
    return std::string(value.substr(quote + 1, close - quote - 1));
  }
  return std::string(value);
}

bool TMultiPartReader::PartFileName(std::string_view AValue, std::string& ARelativePath) {
  return UploadedFilePath(AValue, ARelativePath);
}

TStream* TMultiPartReader::StartNewFile(const TMultipartSection& ASection) {
  CloseFile();
  // A section index that skips one: the splitter dropped a part whose header was too long.
  if (ASection.Index != FNextIndex) RaiseError("The header of a multipart section is too long");
  ++FNextIndex;
  const std::string value = ExtractValueFromHeader(ASection.Header, "filename");
  if (value.empty()) {
    if (!FSkip) FSkip = std::make_unique<TBlockSinkStream>();  // read and dropped
    return FSkip.get();
  }
  std::string name;
  if (!PartFileName(value, name)) RaiseError("Invalid file name in multipart request: " + LogSafeText(value, 256));
  Logger().Debug("TMultiPartReader.GetFileNameFromHeaders=%s", {name});
  int64_t announced = 0;
  long long size = 0;
  // The value runs to the end of the header when no ";" follows it: its line end is no part
  // of the number.
  if (TryStrToInt64(Trim(ExtractValueFromHeader(ASection.Header, "filesize")), size)) announced = size;
  const fs::path file = fs::path(FFilePath) / name;
  std::error_code ec;
  fs::remove(file, ec);
  fs::create_directories(file.parent_path(), ec);
  FPart = std::make_unique<TPartStream>(file.string(), name, announced);
  bool known = false;
  for (const auto& n : FFileNames) known = known || n == name;
  if (!known) FFileNames.push_back(name);
  return FPart.get();
}

void TMultiPartReader::CloseFile() {
  if (!FPart) return;
  Logger().Debug("TMultiPartReader: %s, %d bytes", {FPart->Name, FPart->Written});
  // The file is kept only as whole as its header announced it.
  std::unique_ptr<TPartStream> part = std::move(FPart);
  if (part->AnnouncedSize > 0 && part->Written != part->AnnouncedSize) RaiseError("File size is invalid");
  part->File.Commit(part->Written);
}

}  // namespace quarn
