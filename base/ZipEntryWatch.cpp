/*
 * Looks for one named entry in a zip archive by walking its local headers from the front, so the
 * answer can come before the whole file has arrived. Advance is called with the file's current
 * size and moves through phases: header, then stored or inflated data, then an optional data
 * descriptor, then the next header. When bytes are still lacking it returns zwMore and keeps its
 * place in FPos, FPhase and the inflater for the next call. Any other state is final. The entry's
 * bytes gather in FEntry, within the bound given to the constructor.
 */
#include "base/ZipEntryWatch.h"

#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/SystemExt.h"

namespace quarn {

namespace {

// --- zip archive records
constexpr uint32_t cLocalHeader = 0x04034b50;
constexpr uint32_t cCentralHeader = 0x02014b50;
constexpr uint32_t cEndOfCentral = 0x06054b50;
constexpr uint32_t cZip64EndOfCentral = 0x06064b50;
constexpr uint32_t cDataDescriptor = 0x08074b50;
constexpr uint16_t cFlagEncrypted = 1;
constexpr uint16_t cFlagSizesAfterData = 8;

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Low byte first: 50 4b 03 04 gives 0x04034b50. The upper half is cast before the shift because
// Le16's result would be promoted to a signed int, which a large value would overflow.
uint32_t Le32(const unsigned char* p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }
uint64_t Le64(const unsigned char* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// Exactly ACount bytes of the file at APos.
bool ReadAt(int AFile, int64_t APos, void* ABuffer, size_t ACount) {
  auto* p = static_cast<char*>(ABuffer);
  while (ACount > 0) {
    const ssize_t n = ::pread(AFile, p, ACount, APos);
    // A read may be interrupted or return fewer bytes than asked for, so the loop goes on from
    // where it got to; end of file before ACount bytes counts as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    APos += n;
    ACount -= static_cast<size_t>(n);
  }
  return true;
}

// CPU seconds of the calling thread.
double ThreadCPUSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TZipEntryWatch.

struct TZipEntryWatch::TInflater {
  // The negative window size selects raw deflate, as zip entries hold it, without zlib's header
  // and checksum. Z is zeroed before this body runs, which gives zlib its default allocators.
  TInflater() { Ready = inflateInit2(&Z, -MAX_WBITS) == Z_OK; }
  ~TInflater() {
    if (Ready) inflateEnd(&Z);
  }
  z_stream Z{};
  bool Ready = false;
  int64_t ReadPos = 0;  // the file position up to which data was given to the inflater
  std::vector<unsigned char> In = std::vector<unsigned char>(65536);
  std::vector<unsigned char> Out = std::vector<unsigned char>(65536);
};

TZipEntryWatch::TZipEntryWatch(std::string AEntryName, uint64_t AMaxEntryBytes)
    : FEntryName(std::move(AEntryName)), FMaxEntryBytes(AMaxEntryBytes) {}

// Defined here because destroying FInflater needs the complete TInflater, which only this file
// has.
TZipEntryWatch::~TZipEntryWatch() = default;

// True with AEnded set means the deflate stream is complete; true without it means the bytes at
// hand are used up and the call is to be repeated when the file has grown. On false, FState is
// zwTooLarge or the caller turns the failure into zwUnknown. FPos stays at the start of the data
// throughout.
bool TZipEntryWatch::Inflate(int AFile, int64_t ASize, bool& AEnded) {
  AEnded = false;
  if (!FInflater) {
    FInflater = std::make_unique<TInflater>();
    FInflater->ReadPos = FPos;
  }
  TInflater& f = *FInflater;
  if (!f.Ready) return false;
  const int64_t end = FDataSize >= 0 ? std::min(ASize, FPos + FDataSize) : ASize;
  const double started = ThreadCPUSeconds();
  // The CPU of this call counts whichever way it ends.
  struct TClock {
    double& Total;
    double Start;
    ~TClock() { Total += ThreadCPUSeconds() - Start; }
  } clock{FInflateSeconds, started};
  while (true) {
    if (f.Z.avail_in == 0) {
      if (f.ReadPos >= end) return FDataSize < 0 || f.ReadPos < FPos + FDataSize;  // more to come
      const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(f.In.size()), end - f.ReadPos));
      if (!ReadAt(AFile, f.ReadPos, f.In.data(), n)) return false;
      f.ReadPos += static_cast<int64_t>(n);
      f.Z.next_in = f.In.data();
      f.Z.avail_in = static_cast<uInt>(n);
    }
    f.Z.next_out = f.Out.data();
    f.Z.avail_out = static_cast<uInt>(f.Out.size());
    const int rc = inflate(&f.Z, Z_NO_FLUSH);
    const size_t produced = f.Out.size() - f.Z.avail_out;
    FInflated += produced;
    if (FTarget) {
      // Tested before appending, so FEntry never grows past the bound, whatever size the header
      // declared.
      if (FEntry.size() + produced > FMaxEntryBytes) {
        FState = zwTooLarge;
        return false;
      }
      FEntry.append(reinterpret_cast<const char*>(f.Out.data()), produced);
    }
    if (FInflated > MaxInflatedBytes) {
      FReason = Format("the entries before it inflate to more than %d bytes",
                       static_cast<unsigned long long>(MaxInflatedBytes));
      return false;
    }
    // FInflateSeconds gets this call's share only when clock is destroyed, so the running part is
    // added here.
    if (FInflateSeconds + (ThreadCPUSeconds() - started) > MaxInflateSeconds) {
      FReason = "inflating the entries before it takes too long";
      return false;
    }
    if (rc == Z_STREAM_END) {
      AEnded = true;
      return true;
    }
    // Z_BUF_ERROR only says that no progress was possible with the present buffers; the loop
    // supplies new ones.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      FReason = "an entry holds bad deflate data";
      return false;
    }
  }
}

TZipEntryWatch::TState TZipEntryWatch::Unknown(std::string AReason) {
  // The first reason stays: a precise one set by Inflate is not replaced by Advance's general one.
  if (FReason.empty()) FReason = std::move(AReason);
  return FState = zwUnknown;
}

TZipEntryWatch::TState TZipEntryWatch::Advance(int AFile, int64_t ASize) {
  while (FState == zwMore) {
    switch (FPhase) {
      case phHeader: {
        unsigned char h[30];
        // Four bytes are awaited first, not thirty: an end-of-directory record can be just 22
        // bytes long, and waiting for a full local header would never recognize it.
        if (ASize < FPos + 4) return FState;
        if (!ReadAt(AFile, FPos, h, 4)) return Unknown("the archive cannot be read");
        const uint32_t signature = Le32(h);
        if (signature == cCentralHeader || signature == cEndOfCentral || signature == cZip64EndOfCentral)
          return FState = zwMissing;
        if (signature != cLocalHeader) {
          FNoArchive = FPos == 0;
          return Unknown("an entry does not begin where the one before it ends");
        }
        if (ASize < FPos + 30) return FState;
        if (!ReadAt(AFile, FPos, h, 30)) return Unknown("the archive cannot be read");
        const uint16_t flags = Le16(h + 6);
        const uint16_t method = Le16(h + 8);
        uint64_t packed = Le32(h + 18);
        uint64_t unpacked = Le32(h + 22);
        const uint16_t nameLength = Le16(h + 26);
        const uint16_t extraLength = Le16(h + 28);
        // Nothing of the walk's state has changed yet, so the next call simply reads this header
        // again.
        if (ASize < FPos + 30 + nameLength + extraLength) return FState;
        std::string name(nameLength, '\0');
        std::vector<unsigned char> extra(extraLength);
        if (!ReadAt(AFile, FPos + 30, name.data(), nameLength) ||
            !ReadAt(AFile, FPos + 30 + nameLength, extra.data(), extraLength))
          return Unknown("the archive cannot be read");
        // 64-bit sizes: the extra field 1 holds the unpacked and the packed size, each only
        // when its field in the header is all ones.
        FZip64 = false;
        // Each extra field is a 2-byte id, a 2-byte length and its data. With both header sizes
        // all ones, the unpacked size is at i + 4 and the packed one at i + 12; with only the
        // packed size all ones, it is at i + 4.
        for (size_t i = 0; i + 4 <= extra.size();) {
          const uint16_t id = Le16(&extra[i]);
          const uint16_t length = Le16(&extra[i + 2]);
          if (i + 4 + length > extra.size()) break;
          if (id == 1) {
            FZip64 = true;
            size_t at = i + 4;
            if (unpacked == 0xFFFFFFFFu && at + 8 <= i + 4 + length) {
              unpacked = Le64(&extra[at]);
              at += 8;
            }
            if (packed == 0xFFFFFFFFu && at + 8 <= i + 4 + length) packed = Le64(&extra[at]);
          }
          i += 4 + length;
        }
        FTarget = name == FEntryName;
        FPos += 30 + nameLength + extraLength;
        FSizesAfterData = (flags & cFlagSizesAfterData) != 0;
        if ((flags & cFlagEncrypted) != 0) return Unknown("an entry is encrypted");
        // Beyond this the cast below would turn negative, and a negative FDataSize stands for an
        // unknown size.
        if (packed > static_cast<uint64_t>(INT64_MAX)) return Unknown("an entry's size is out of range");
        const bool sizesKnown = !(FSizesAfterData && packed == 0);
        FDataSize = sizesKnown ? static_cast<int64_t>(packed) : -1;
        // The watched entry tells its size: one larger than the bound is not read at all.
        if (FTarget && sizesKnown && (unpacked > FMaxEntryBytes || (method == 0 && packed > FMaxEntryBytes)))
          return FState = zwTooLarge;
        FInflater.reset();
        // Without a known size, only the end of the deflate stream tells where the next record
        // begins, so even an unwanted entry must be inflated.
        if (method == Z_DEFLATED && (FTarget || !sizesKnown)) {
          FPhase = phInflate;
        } else if (!sizesKnown) {
          return Unknown("an entry of unknown size is not deflated");
        } else if (FTarget && method != 0) {
          return Unknown("the description is packed in a way that cannot be read");
        } else {
          // Stored, or any entry whose sizes are known and that is not the one watched
          // for: stepped over unread.
          FPhase = phStored;
        }
        break;
      }
      case phStored:
        if (FTarget) {
          if (ASize < FPos + FDataSize) return FState;
          FEntry.resize(static_cast<size_t>(FDataSize));
          if (!ReadAt(AFile, FPos, FEntry.data(), FEntry.size())) return Unknown("the archive cannot be read");
          return FState = zwFound;
        }
        // Nothing is read: the next header is looked for once its bytes have come.
        FPos += FDataSize;
        FPhase = FSizesAfterData ? phDescriptor : phHeader;
        break;
      case phInflate: {
        bool ended = false;
        if (!Inflate(AFile, ASize, ended)) return FState == zwTooLarge ? FState : Unknown("an entry holds bad deflate data");
        if (!ended) return FState;
        if (FTarget) return FState = zwFound;
        // Input read past the stream's end is given back: with data at 100, 1000 bytes read up to
        // and 600 left over, the stream ended at 400.
        FPos = FDataSize >= 0 ? FPos + FDataSize : FInflater->ReadPos - FInflater->Z.avail_in;
        FInflater.reset();
        FPhase = FSizesAfterData ? phDescriptor : phHeader;
        break;
      }
      case phDescriptor: {
        // An optional signature, the checksum, then both sizes (8 bytes each with 64-bit sizes).
        unsigned char h[4];
        if (ASize < FPos + 4) return FState;
        if (!ReadAt(AFile, FPos, h, 4)) return Unknown("the archive cannot be read");
        // The checksum and two sizes take 12 bytes, or 20 with 64-bit sizes; a signature adds 4.
        // Without one, the four bytes just read were the checksum, already counted.
        FPos += (Le32(h) == cDataDescriptor ? 4 : 0) + (FZip64 ? 20 : 12);
        FPhase = phHeader;
        break;
      }
    }
  }
  return FState;
}

}  // namespace quarn
