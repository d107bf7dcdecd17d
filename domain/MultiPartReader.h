// The multipart form reader of the upload handlers: a multipart/form-data body, fed in
// blocks of any size, becomes files of one folder, one file per part, named by the part's
// "filename" value. Memory does not grow with the body: part data goes straight to its file;
// only a part's header (at most 4096 bytes together with its boundary line) and the bytes
// that may start a delimiter are held.
//
// The body is split by the one multipart reader (TMultipartSplitter, base/MultipartSplitter.h),
// which the upload handlers read their bodies with too. File rules:
// - A part's file name is its "filename" value made a relative path: "\" and "/" both
//   separate, empty, "." and ".." steps are dropped ("..\..\x.txt" is "x.txt"), and what is
//   left must not be empty, start with a drive or hold a control byte (UploadedFilePath of
//   base/SafePaths.h); otherwise the request fails.
//   Sub-folders are made under the destination folder. A second part of the same name
//   replaces the first.
// - Parts without a "filename" value (plain form fields) are read and skipped.
// - A part header (boundary line to blank line) over 4096 bytes fails the request.
// - A part whose data grows beyond its "filesize" value (when that is a number above 0) fails
//   the request with "File size is invalid".
// - Only file names and sizes are logged, never the body's bytes (they hold sessions).
// Failures raise; the files written so far stay (the caller removes its work folder).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/StoredFile.h"
#include "base/SystemExt.h"
#include "base/MultipartSplitter.h"

namespace quarn {

// A write-only stream that hands every block written to it to a function (nothing: the
// bytes are dropped) and counts them.
class TBlockSinkStream : public TWriteOnlyStream {
 public:
  explicit TBlockSinkStream(std::function<void(const void*, int64_t)> AOnBlock = {}) : FOnBlock(std::move(AOnBlock)) {}
  int64_t Write(const void* buffer, int64_t count) override {
    if (FOnBlock) FOnBlock(buffer, count);
    FSize += count;
    return count;
  }
  int64_t GetSize() override { return FSize; }

 private:
  std::function<void(const void*, int64_t)> FOnBlock;
  int64_t FSize = 0;
};

class TMultiPartReader {
 public:
  static constexpr size_t cHeaderBufferSize = 4096;
  static constexpr int32_t cMaxParts = 4096;

  // AFilePath: the destination folder (made when missing); ABoundary: the boundary line, "--"
  // followed by the boundary of the request's content type.
  TMultiPartReader(std::string AFilePath, std::string ABoundary);
  ~TMultiPartReader();
  TMultiPartReader(const TMultiPartReader&) = delete;
  TMultiPartReader& operator=(const TMultiPartReader&) = delete;

  // One block of the body, in order.
  void ProcessBuffer(const void* Buffer, int64_t Count);
  // The end of the body: closes the last file and fails when a part was refused on the way.
  void Finish();

  // The relative names ("/"-separated) of the files written, in the order their parts came;
  // a name written twice is listed once.
  const std::vector<std::string>& FileNames() const { return FFileNames; }

  // A part's header value: the text after the first AValueName + "=" (case-sensitive) up to
  // the first ";" or the end; when that holds a double quote, the text between its first and
  // second double quotes (empty without a second one). Empty when the name does not occur.
  static std::string ExtractValueFromHeader(std::string_view AHeader, std::string_view AValueName);
  // The relative path a "filename" value stands for (see above); false when there is none.
  static bool PartFileName(std::string_view AValue, std::string& ARelativePath);

 private:
  class TPartStream;
  TStream* StartNewFile(const TMultipartSection& ASection);
  void CloseFile();

  std::string FFilePath;
  TMultipartSplitter FSplitter;
  std::unique_ptr<TPartStream> FPart;
  std::unique_ptr<TStream> FSkip;
  int32_t FNextIndex = 0;
  std::vector<std::string> FFileNames;
};

}  // namespace quarn
