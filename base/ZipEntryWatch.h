// The walk of a zip archive while it arrives: entry by entry from the start of the file,
// by the entries' own headers, before the archive's directory at its end has come. The
// archive once whole is read through the zip support (SystemUtilities.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quarn {

// What the walk of a body may inflate before a session has passed: bytes out over all
// entries, and seconds of the thread's CPU.
inline constexpr uint64_t cMaxInflatedBeforeSession = uint64_t(32) << 20;
inline constexpr double cMaxInflateSecondsBeforeSession = 0.5;

// Follows a zip archive while it is written to a file, entry by entry from the start, until
// the entry of the given name is complete; the entry's unpacked bytes are then at hand.
// Entries with their sizes in the local header are stepped over without being read;
// deflated entries whose sizes come after the data are inflated to find their end, within
// MaxInflatedBytes (bytes out, over all entries) and MaxInflateSeconds (CPU of the thread).
class TZipEntryWatch {
 public:
  enum TState : uint8_t {
    zwMore,     // the entry may still come: more bytes are needed
    zwFound,    // the entry is complete (Entry())
    zwMissing,  // the entries ended (the central directory began) without it
    zwUnknown,  // the archive cannot be followed from the start (no local header, an
                // encrypted entry, a stored entry of unknown size, bad deflate data, more
                // inflating than the bounds allow): Reason() tells which
    zwTooLarge  // the entry is larger than its bound
  };
  TZipEntryWatch(std::string AEntryName, uint64_t AMaxEntryBytes);
  ~TZipEntryWatch();
  // The archive's first ASize bytes are in the file open for reading as AFile.
  TState Advance(int AFile, int64_t ASize);
  TState State() const { return FState; }
  const std::string& Entry() const { return FEntry; }
  // Why the walk answered zwUnknown.
  const std::string& Reason() const { return FReason; }
  // The body does not begin with an entry: it is no zip archive.
  bool NoArchive() const { return FNoArchive; }
  // Bytes inflated so far, over all entries.
  uint64_t Inflated() const { return FInflated; }

  uint64_t MaxInflatedBytes = cMaxInflatedBeforeSession;
  double MaxInflateSeconds = cMaxInflateSecondsBeforeSession;

 private:
  bool Inflate(int AFile, int64_t ASize, bool& AEnded);
  TState Unknown(std::string AReason);
  std::string FEntryName;
  uint64_t FMaxEntryBytes;
  TState FState = zwMore;
  enum TPhase : uint8_t { phHeader, phStored, phInflate, phDescriptor } FPhase = phHeader;
  int64_t FPos = 0;          // the next local header, or the data of the current entry
  int64_t FDataSize = -1;    // compressed size of the current entry; -1 unknown
  bool FTarget = false;      // the current entry is the one watched for
  bool FZip64 = false;       // the current entry has 64-bit sizes
  bool FSizesAfterData = false;  // a data descriptor follows the current entry's data
  struct TInflater;
  std::unique_ptr<TInflater> FInflater;
  std::string FEntry;
  std::string FReason;
  uint64_t FInflated = 0;
  double FInflateSeconds = 0;  // CPU of the thread spent inflating
  bool FNoArchive = false;
};

}  // namespace quarn
