#include "server/RequestBody.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/StoredFile.h"
#include "base/SystemExt.h"

namespace quarn {

namespace {

std::mutex gSpoolLock;
std::string gSpoolFolder;

[[noreturn]] void RaiseSpoolError(const char* AWhat, int AErrno) {
  RaiseStoredFileFailure(std::string("The request body could not be ") + AWhat + " in", RequestBodySpoolFolder(), AErrno);
}

}  // namespace

void SetRequestBodySpoolFolder(const std::string& AFolder) {
  std::lock_guard<std::mutex> hold(gSpoolLock);
  gSpoolFolder = AFolder;
  while (gSpoolFolder.size() > 1 && gSpoolFolder.back() == '/') gSpoolFolder.pop_back();
}

std::string RequestBodySpoolFolder() {
  std::lock_guard<std::mutex> hold(gSpoolLock);
  return gSpoolFolder;
}

TRequestBody::~TRequestBody() {
  if (FMap) ::munmap(FMap, FSize);
  if (FFile >= 0) ::close(FFile);
}

void TRequestBody::StartSpool() {
  const std::string folder = RequestBodySpoolFolder();
  if (folder.empty()) return;
  const int fd = OpenUnnamedFile(folder);
  if (fd < 0) RaiseSpoolError("stored", errno);
  FFile = fd;
  const std::string kept = std::move(FMemory);
  FMemory = std::string();
  FSize = 0;
  Write(kept.data(), static_cast<int64_t>(kept.size()));
}

int64_t TRequestBody::Write(const void* ABuffer, int64_t ACount) {
  if (ACount <= 0) return 0;
  const auto count = static_cast<size_t>(ACount);
  if (FFile < 0 && FMemory.size() + count > cBodyKeptInMemoryBytes) StartSpool();
  if (FFile < 0) {
    FMemory.append(static_cast<const char*>(ABuffer), count);
    FSize = FMemory.size();
    return ACount;
  }
  WriteAllOrRaise(FFile, ABuffer, count, RequestBodySpoolFolder());
  FSize += count;
  return ACount;
}

void TRequestBody::Finish() {
  if (FFile < 0 || FMap || FSize == 0) return;
  void* map = ::mmap(nullptr, FSize, PROT_READ, MAP_SHARED, FFile, 0);
  if (map == MAP_FAILED) RaiseSpoolError("read", errno);
  FMap = map;
}

std::string_view TRequestBody::View() const {
  if (FFile < 0) return FMemory;
  if (!FMap) return {};
  return {static_cast<const char*>(FMap), FSize};
}

}  // namespace quarn
