// Encoders of the PDF writer: ASCII85 (no start marker, no line breaks, "~>" at the end)
// and Flate (zlib format, default level) followed by ASCII85, the form in which embedded
// font files and image samples are stored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Classes.h"

namespace quarn {

// Encodes one group of four bytes into `Out` (room for five characters); returns the
// number of characters written: 1 ("z") for four zero bytes when `EncodeZ`, else 5.
int EncodeBuf(const uint8_t ABuf[4], bool EncodeZ, char* Out);

// The whole of `Source` (from its start) as ASCII85 into `Dest` from its start, ending
// with "~>". Dest's position afterwards is the number of encoded bytes.
void EncodeAscii85(TMemoryStream& Source, TMemoryStream& Dest);
// The same over plain bytes, appended at Dest's position.
void EncodeAscii85(const void* Buffer, int64_t Size, TStream& Dest);

// Deflates `Size` bytes (zlib format with header and Adler-32, default level) and writes
// them ASCII85-encoded into `Dest` at its position. Nothing for a null buffer.
void CompressZlib(const void* Buffer, int64_t Size, TStream& Dest);

// The same two encodings of bytes given in pieces, so that large data (an image's samples)
// need not be held whole: the pieces together give exactly what EncodeAscii85 or CompressZlib
// give for their concatenation. Deflated data is held until Finish (it is what is written);
// ASCII85 goes to Dest as it is made. Finish writes the rest and the end marker, once.
class TPdfStreamEncoder {
 public:
  TPdfStreamEncoder(bool ADeflate, TStream& ADest);
  ~TPdfStreamEncoder();
  TPdfStreamEncoder(const TPdfStreamEncoder&) = delete;
  TPdfStreamEncoder& operator=(const TPdfStreamEncoder&) = delete;

  void Write(const void* Buffer, int64_t Size);
  void Finish();

 private:
  void Ascii85(const uint8_t* ABytes, size_t ASize);
  void Deflate(const uint8_t* ABytes, size_t ASize, bool AFinish);

  TStream& FDest;
  struct TZState;
  std::unique_ptr<TZState> FZ;  // null for plain ASCII85
  uint8_t FCarry[4] = {0, 0, 0, 0};  // ASCII85 bytes short of a group
  int FCarried = 0;
  std::string FText;  // ASCII85 made and not yet written
  bool FFinished = false;
};

}  // namespace quarn
