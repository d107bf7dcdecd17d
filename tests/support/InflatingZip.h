// Zip archives whose entries inflate to far more than they take: each entry is its bytes
// followed by a run of zero bytes, deflated at the best level (about 1,000 to 1), with its
// sizes in its local header or after its data (as a client writing a stream makes them).
// The run of zeros is never held in memory, so that tests can send entries of gigabytes.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn::test_support {

struct TInflatingEntry {
  std::string Name;
  std::string Bytes;        // the entry begins with these
  uint64_t Zeros = 0;       // then this many zero bytes (below 4 GiB in all)
  bool SizesAfterData = true;
};

inline std::string InflatingZip(const std::vector<TInflatingEntry>& AEntries) {
  const auto put16 = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  const auto put32 = [&](std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
  };
  std::string zip;
  std::string central;
  for (const TInflatingEntry& e : AEntries) {
    // The entry's deflated data and its checksum. Each piece is deflated on its own and
    // ends on a full flush, so that pieces join into one stream and one piece of a MiB of
    // zeros serves every MiB of them.
    const auto piece = [](const char* AData, size_t ACount, int AFlush) {
      z_stream z{};
      if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_RLE) != Z_OK)
        throw std::runtime_error("deflateInit2");
      std::string packed;
      std::vector<unsigned char> out(1 << 16);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AData));
      z.avail_in = static_cast<uInt>(ACount);
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, AFlush);
        packed.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
      } while (z.avail_out == 0 || z.avail_in > 0);
      deflateEnd(&z);
      return packed;
    };
    const auto zeroCRC = [](size_t ACount) {
      const std::string zeros(ACount, '\0');
      return crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(ACount));
    };
    const size_t mib = 1 << 20;
    uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(e.Bytes.data()),
                      static_cast<uInt>(e.Bytes.size()));
    std::string packed = piece(e.Bytes.data(), e.Bytes.size(), Z_FULL_FLUSH);
    if (e.Zeros >= mib) {
      const std::string zeros(mib, '\0');
      const std::string block = piece(zeros.data(), mib, Z_FULL_FLUSH);
      const uLong blockCRC = zeroCRC(mib);
      for (uint64_t i = 0; i < e.Zeros / mib; ++i) {
        packed += block;
        crc = crc32_combine(crc, blockCRC, static_cast<z_off_t>(mib));
      }
    }
    if (const size_t rest = static_cast<size_t>(e.Zeros % mib); rest > 0) {
      const std::string zeros(rest, '\0');
      packed += piece(zeros.data(), rest, Z_FULL_FLUSH);
      crc = crc32_combine(crc, zeroCRC(rest), static_cast<z_off_t>(rest));
    }
    packed += piece(nullptr, 0, Z_FINISH);
    const uint64_t size = e.Bytes.size() + e.Zeros;
    const uint32_t offset = static_cast<uint32_t>(zip.size());
    const uint16_t flags = e.SizesAfterData ? 8 : 0;
    // Local header.
    put32(zip, 0x04034b50);
    put16(zip, 20);
    put16(zip, flags);
    put16(zip, 8);
    put32(zip, 0);  // time and date
    put32(zip, e.SizesAfterData ? 0 : static_cast<uint32_t>(crc));
    put32(zip, e.SizesAfterData ? 0 : static_cast<uint32_t>(packed.size()));
    put32(zip, e.SizesAfterData ? 0 : static_cast<uint32_t>(size));
    put16(zip, static_cast<uint32_t>(e.Name.size()));
    put16(zip, 0);
    zip += e.Name;
    zip += packed;
    if (e.SizesAfterData) {
      put32(zip, 0x08074b50);
      put32(zip, static_cast<uint32_t>(crc));
      put32(zip, static_cast<uint32_t>(packed.size()));
      put32(zip, static_cast<uint32_t>(size));
    }
    // Its central header.
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, flags);
    put16(central, 8);
    put32(central, 0);
    put32(central, static_cast<uint32_t>(crc));
    put32(central, static_cast<uint32_t>(packed.size()));
    put32(central, static_cast<uint32_t>(size));
    put16(central, static_cast<uint32_t>(e.Name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += e.Name;
  }
  const uint32_t centralAt = static_cast<uint32_t>(zip.size());
  zip += central;
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, static_cast<uint32_t>(AEntries.size()));
  put16(zip, static_cast<uint32_t>(AEntries.size()));
  put32(zip, static_cast<uint32_t>(central.size()));
  put32(zip, centralAt);
  put16(zip, 0);
  return zip;
}

}  // namespace quarn::test_support
