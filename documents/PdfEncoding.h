// Encoders of the PDF writer: ASCII85 (no start marker, no line breaks, "~>" at the end)
// and Flate (zlib format, default level) followed by ASCII85, the form in which embedded
// font files and image samples are stored.
#pragma once

#include <cstdint>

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

}  // namespace quarn
