/*
 * Turns binary data into the text form of PDF streams: ASCII85, alone or over zlib's deflate,
 * ending in "~>". The free functions take the data as a whole, while TPdfStreamEncoder takes it in
 * pieces and gives the same bytes. EncodeBuf underlies both and codes one group of four. The
 * encoder is used as any number of Write calls and then one Finish, which writes the remaining
 * bytes and the marker; when deflating, nothing reaches the destination before Finish.
 */
#include "documents/PdfEncoding.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn {

// Reads the four bytes as one big-endian number and writes its base-85 digits from the last to the
// first, each raised by 33 into printable characters. "Man " is 1298230816, whose digits 24 73 80
// 78 61 become "9jqo^". Returns the number of characters used, so Out needs room for five.
int EncodeBuf(const uint8_t ABuf[4], bool EncodeZ, char* Out) {
  uint32_t v = (uint32_t(ABuf[0]) << 24) | (uint32_t(ABuf[1]) << 16) | (uint32_t(ABuf[2]) << 8) | uint32_t(ABuf[3]);
  if (v == 0 && EncodeZ) {
    Out[0] = 'z';
    return 1;
  }
  for (int i = 4; i >= 0; --i) {
    Out[i] = static_cast<char>(v % 85 + 33);
    v /= 85;
  }
  return 5;
}

void EncodeAscii85(const void* Buffer, int64_t Size, TStream& Dest) {
  const auto* src = static_cast<const uint8_t*>(Buffer);
  const int64_t full = Size / 4;
  // Room for the encoded data is reserved at once: five characters a group, the last
  // partial group and the end marker.
  std::string out;
  out.reserve(static_cast<size_t>(full) * 5 + 8);
  char group[5];
  for (int64_t g = 0; g < full; ++g) {
    int n = EncodeBuf(src + g * 4, true, group);
    out.append(group, static_cast<size_t>(n));
  }
  const int rest = static_cast<int>(Size % 4);
  if (rest != 0) {
    uint8_t last[4] = {0, 0, 0, 0};
    for (int i = 0; i < rest; ++i) last[i] = src[full * 4 + i];
    // No "z" here: a short group has to keep rest + 1 characters for the reader to tell its
    // length. One zero byte gives "!!".
    EncodeBuf(last, false, group);
    out.append(group, static_cast<size_t>(rest + 1));
  }
  out += "~>";
  Dest.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
}

void EncodeAscii85(TMemoryStream& Source, TMemoryStream& Dest) {
  Source.SetPosition(0);
  Dest.SetPosition(0);
  std::string_view data = Source.View();
  EncodeAscii85(data.data(), static_cast<int64_t>(data.size()), Dest);
}

// The deflated data is collected in full before it is encoded, so a zlib failure throws with Dest
// untouched. Size 0 still writes a valid empty zlib stream, but a null buffer writes nothing.
void CompressZlib(const void* Buffer, int64_t Size, TStream& Dest) {
  if (!Buffer) return;
  if (Size < 0) Size = 0;
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("zlib: deflateInit failed");
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(Size / 2) + 64);
  uint8_t chunk[65536];
  const auto* in = static_cast<const uint8_t*>(Buffer);
  int64_t left = Size;
  int rc = Z_OK;
  // deflate's counters are 32-bit: the input goes in slices, the output in chunks, and the
  // last slice finishes the stream so that every byte is flushed.
  do {
    const uInt slice = static_cast<uInt>(std::min<int64_t>(left, int64_t(1) << 30));
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = slice;
    in += slice;
    left -= slice;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full chunk may mean that deflate holds more output, so it is called again until it leaves
    // room.
    do {
      zs.next_out = chunk;
      zs.avail_out = sizeof(chunk);
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) break;
      out.insert(out.end(), chunk, chunk + (sizeof(chunk) - zs.avail_out));
    } while (zs.avail_out == 0);
  } while (left > 0 && rc != Z_STREAM_ERROR);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate failed");
  EncodeAscii85(out.data(), static_cast<int64_t>(out.size()), Dest);
}

// ---------------------------------------------------------------------------------------
// The encoder of data in pieces.

struct TPdfStreamEncoder::TZState {
  z_stream Stream{};
  // True from a successful deflateInit until Finish, so deflateEnd runs once and only on a stream
  // that was set up.
  bool Open = false;
  std::vector<uint8_t> Out;
  ~TZState() {
    if (Open) deflateEnd(&Stream);
  }
};

TPdfStreamEncoder::TPdfStreamEncoder(bool ADeflate, TStream& ADest) : FDest(ADest) {
  // From here on FZ being null means plain ASCII85.
  if (!ADeflate) return;
  FZ = std::make_unique<TZState>();
  if (deflateInit(&FZ->Stream, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("zlib: deflateInit failed");
  FZ->Open = true;
}

// Defined here, where TZState is complete, as the unique_ptr needs. It does not call Finish.
TPdfStreamEncoder::~TPdfStreamEncoder() = default;

void TPdfStreamEncoder::Write(const void* Buffer, int64_t Size) {
  if (FFinished || !Buffer || Size <= 0) return;
  const auto* bytes = static_cast<const uint8_t*>(Buffer);
  if (FZ)
    Deflate(bytes, static_cast<size_t>(Size), false);
  else
    Ascii85(bytes, static_cast<size_t>(Size));
}

void TPdfStreamEncoder::Deflate(const uint8_t* ABytes, size_t ASize, bool AFinish) {
  z_stream& zs = FZ->Stream;
  uint8_t chunk[65536];
  // deflate's counters are 32-bit: the input goes in slices of at most 1 GiB.
  do {
    const size_t slice = std::min<size_t>(ASize, size_t(1) << 30);
    zs.next_in = const_cast<Bytef*>(ABytes);
    zs.avail_in = static_cast<uInt>(slice);
    ABytes += slice;
    ASize -= slice;
    // Only the last slice of the finishing call may end the stream; with no input left, the loop
    // still runs once for that.
    const int flush = AFinish && ASize == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      zs.next_out = chunk;
      zs.avail_out = sizeof(chunk);
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("zlib: deflate failed");
      FZ->Out.insert(FZ->Out.end(), chunk, chunk + (sizeof(chunk) - zs.avail_out));
    } while (zs.avail_out == 0);
    if (flush == Z_FINISH && rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate failed");
  } while (ASize > 0);
}

// With pieces of three bytes, the first waits in FCarry, and the second gives one byte to complete
// the group and leaves two.
void TPdfStreamEncoder::Ascii85(const uint8_t* ABytes, size_t ASize) {
  char group[5];
  // Full groups count from the first byte written: bytes short of one wait for the next piece.
  while (FCarried > 0 && FCarried < 4 && ASize > 0) FCarry[FCarried++] = *ABytes++, --ASize;
  if (FCarried == 4) {
    FText.append(group, static_cast<size_t>(EncodeBuf(FCarry, true, group)));
    FCarried = 0;
  }
  const size_t full = ASize / 4;
  if (FText.capacity() < FText.size() + full * 5) FText.reserve(FText.size() + full * 5);
  for (size_t g = 0; g < full; ++g) FText.append(group, static_cast<size_t>(EncodeBuf(ABytes + g * 4, true, group)));
  // FCarry is empty if any bytes are left here, so at most three are stored.
  for (size_t i = full * 4; i < ASize; ++i) FCarry[FCarried++] = ABytes[i];
  if (FText.size() >= 65536) {
    FDest.WriteBuffer(FText.data(), static_cast<int64_t>(FText.size()));
    FText.clear();
  }
}

void TPdfStreamEncoder::Finish() {
  if (FFinished) return;
  FFinished = true;
  if (FZ) {
    static const uint8_t none = 0;
    // Adds no data; it makes deflate flush what it holds and end the stream.
    Deflate(&none, 0, true);
    deflateEnd(&FZ->Stream);
    FZ->Open = false;
    EncodeAscii85(FZ->Out.data(), static_cast<int64_t>(FZ->Out.size()), FDest);
    FZ->Out = {};
    return;
  }
  if (FCarried > 0) {
    uint8_t last[4] = {0, 0, 0, 0};
    for (int i = 0; i < FCarried; ++i) last[i] = FCarry[i];
    char group[5];
    EncodeBuf(last, false, group);
    FText.append(group, static_cast<size_t>(FCarried + 1));
  }
  FText += "~>";
  FDest.WriteBuffer(FText.data(), static_cast<int64_t>(FText.size()));
  FText.clear();
}

}  // namespace quarn
