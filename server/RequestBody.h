// The body of a request as the server holds it once read. A small body stays in memory; a
// larger one goes, as it arrives, into an unnamed file of the spool folder and is mapped from
// it. Until its sender is known a request holds nothing of the process's own memory beyond a
// small buffer: the mapped pages are the system's file cache, which the system takes back
// when it needs them, and only the pages that are read come in at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Classes.h"

namespace quarn {

// A body larger than this goes to the spool folder (when one is set).
inline constexpr size_t cBodyKeptInMemoryBytes = size_t(1) << 20;

// The folder of the bodies' unnamed files (empty: every body stays in memory). Set at start;
// the folder is made (mode 0700) when the first body needs it.
void SetRequestBodySpoolFolder(const std::string& AFolder);
std::string RequestBodySpoolFolder();

class TRequestBody : public TStream {
 public:
  TRequestBody() = default;
  ~TRequestBody() override;
  TRequestBody(const TRequestBody&) = delete;
  TRequestBody& operator=(const TRequestBody&) = delete;

  int64_t Read(void*, int64_t) override { return 0; }
  // Appends; past cBodyKeptInMemoryBytes the bytes go to the spool file. A spool file that
  // cannot be written raises EInOutError with the system's reason (cDataVolumeFullMessage on a full volume).
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(FSize); }
  void SetSize(int64_t) override {}
  int64_t GetSize() override { return static_cast<int64_t>(FSize); }

  // Ends the writing: a spooled body is mapped. Raises EInOutError when it cannot be.
  void Finish();
  // The bytes (after Finish); valid while the body is.
  std::string_view View() const;
  // Whether the body went to the spool folder.
  bool Spooled() const { return FFile >= 0; }

 private:
  void StartSpool();

  std::string FMemory;
  int FFile = -1;
  size_t FSize = 0;
  void* FMap = nullptr;
};

}  // namespace quarn
