/*
 * Exercises the stream, the inflater, the hash list and the timer declared in the header, mostly
 * as tables of cases run through one loop, with SCOPED_TRACE naming the failing row. Compressed
 * data is made and checked by direct zlib calls, so an error shared by Compress and InflateBody
 * cannot hide itself. The tests of buffer reuse work on the process-wide memory keeper and trim it
 * before and after. The timer tests let a callback on the timer thread change state that the test
 * thread waits for under a mutex. That state is declared ahead of the timer, so that the timer and
 * its thread go first.
 */
#include "base/CoreHelpers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/MemoryKeeper.h"

namespace quarn {
namespace {

// ---------------------------------------------------------------------------------------
// zlib helpers of the tests, independent of the code under test.

constexpr int kRaw = -MAX_WBITS, kZlib = MAX_WBITS, kGzip = MAX_WBITS + 16;

// Packs the data in one deflate call. The window bits choose the wrapper: negative for raw
// deflate, 15 for zlib, 15 + 16 = 31 for gzip. The checks are EXPECT because an ASSERT can only
// stand in a function that returns void.
std::string ZCompress(std::string_view data, int windowBits) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives an upper limit for the packed size, which is why a single call with
  // Z_FINISH has to reach Z_STREAM_END; the string is cut to the real length afterwards.
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Inflates with the given window bits; false when zlib refuses the data.
bool ZInflate(std::string_view data, int windowBits, std::string& out) {
  z_stream s{};
  if (inflateInit2(&s, windowBits) != Z_OK) return false;
  // A first guess of eight times the input, at least 65536 bytes, which also gives empty input
  // some room to inflate into.
  out.assign(std::max<size_t>(data.size() * 8, 1 << 16), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    // A full output doubles. The output pointer is then worked out anew from total_out, because
    // resize may have moved the string.
    if (s.total_out == out.size()) out.resize(out.size() * 2);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + s.total_out);
    s.avail_out = static_cast<uInt>(out.size() - s.total_out);
    rc = inflate(&s, Z_NO_FLUSH);
  } while (rc == Z_OK);
  out.resize(s.total_out);
  inflateEnd(&s);
  // Leaving the loop is not yet success: truncated input ends with Z_BUF_ERROR and damaged input
  // with Z_DATA_ERROR. Only Z_STREAM_END means that the whole stream, including a checksum if the
  // format has one, was read.
  return rc == Z_STREAM_END;
}

// A body that compresses but is not trivial: text with numbers and some binary bytes.
std::string SampleBody(size_t size) {
  std::string s;
  s.reserve(size);
  // The fixed seed makes the body repeatable: the same size gives the same bytes, and a shorter
  // body is a prefix of a longer one. The arithmetic is unsigned, so its overflow wraps and is
  // well defined.
  unsigned x = 12345;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += "<item id=\"" + std::to_string(x % 1000) + "\">";
    s.push_back(static_cast<char>(x >> 24));
  }
  // The last item usually runs past the wanted size and is cut. For size 0 the loop does not run
  // and the body is empty.
  s.resize(size);
  return s;
}

// ---------------------------------------------------------------------------------------
// THttpStream: writing

TEST(HttpStream, WriteBufferGrowsGeometricallyInSteps) {
  struct Case {
    const char* name;
    std::vector<int64_t> writes;
    int64_t wantBufferSize;
    int64_t wantSize;
  };
  // The capacity is the smallest power of two that holds the data, but at least 8192. With 4000 +
  // 4000 + 2000 the first two writes fit in 8192, and the third needs 10000 and so gets 16384. A
  // write of 0 bytes to a new stream allocates nothing.
  const std::vector<Case> cases = {
      {"one byte", {1}, 8192, 1},
      {"exactly one step", {8192}, 8192, 8192},
      {"one byte past a step", {8192, 1}, 16384, 8193},
      {"10000 bytes in pieces", {4000, 4000, 2000}, 16384, 10000},
      {"not a power of two", {40000}, 65536, 40000},
      {"large", {1 << 20, 1}, 2 << 20, (1 << 20) + 1},
      {"nothing", {0}, 0, 0},
      {"nothing after something", {3, 0}, 8192, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THttpStream s;
    std::string expected;
    for (int64_t n : c.writes) {
      std::string piece = SampleBody(static_cast<size_t>(n));
      const int64_t written = s.WriteBuffer(piece.data(), n);
      EXPECT_EQ(written, n);
      expected += piece;
    }
    EXPECT_EQ(s.GetBufferSize(), c.wantBufferSize);
    EXPECT_EQ(s.GetSize(), c.wantSize);
    EXPECT_EQ(s.GetPosition(), c.wantSize);
    // Compared through View and not GetAsText, since the sample may contain zero bytes, where the
    // text would stop.
    EXPECT_EQ(s.View(), expected);
    // Two truth values are compared: the buffer must be null exactly when the expected capacity is
    // 0.
    EXPECT_EQ(s.GetBuffer() == nullptr, c.wantBufferSize == 0);
  }
}

TEST(HttpStream, WriteBufferRefusesNegativeCountsAndPositions) {
  THttpStream s;
  s.WriteString("abc");
  EXPECT_EQ(s.WriteBuffer("x", -1), 0);
  s.SetPosition(-5);
  EXPECT_EQ(s.WriteBuffer("x", 1), 0);
  EXPECT_EQ(s.GetSize(), 3);
  EXPECT_EQ(s.View(), "abc");
  // A count that would overflow the position is refused as well.
  s.SetPosition(3);
  // 3 + INT64_MAX does not fit in a signed 64-bit number. The refusal has to come before any
  // copying, because the source is only a one-letter literal.
  EXPECT_EQ(s.WriteBuffer("x", INT64_MAX), 0);
  EXPECT_EQ(s.GetSize(), 3);
}

TEST(HttpStream, OverwriteAndWritePastTheEnd) {
  THttpStream s;
  s.WriteString("hello world");
  s.SetPosition(0);
  s.WriteString("HELLO");
  EXPECT_EQ(s.GetSize(), 11);
  EXPECT_EQ(s.View(), "HELLO world");
  // The text ends at the write position.
  EXPECT_EQ(s.GetAsText(), "HELLO");

  // A write past the end leaves zero bytes in the gap.
  s.SetPosition(s.GetSize() + 3);
  // The size is 11 and the position 14, so bytes 11 to 13 form the gap, the mark lands at 14 and
  // the size becomes 15.
  s.WriteString("!");
  EXPECT_EQ(s.GetSize(), 15);
  // The length is given because the literal contains zero bytes and would otherwise end at the
  // first of them. GetAsText below does stop there, although the write position is 15.
  EXPECT_EQ(s.View(), std::string_view("HELLO world\0\0\0!", 15));
  EXPECT_EQ(s.GetAsText(), "HELLO world");
}

TEST(HttpStream, TruncateCutsTheContentAndPullsThePositionBack) {
  THttpStream s;
  s.WriteString("head:a long partial answer");
  // What was written after the head goes, and the next write follows the head.
  s.Truncate(5);
  EXPECT_EQ(s.GetSize(), 5);
  EXPECT_EQ(s.GetPosition(), 5);
  s.WriteString("error");
  EXPECT_EQ(s.View(), "head:error");
  // A size past the end, or a position before the cut, stays as it is.
  s.Truncate(100);
  EXPECT_EQ(s.View(), "head:error");
  s.SetPosition(2);
  // Bytes 0 to 6 stay. The position of 2 lies before the cut and is not touched, unlike in the
  // first Truncate, which pulled it back from the end.
  s.Truncate(7);
  EXPECT_EQ(s.View(), "head:er");
  EXPECT_EQ(s.GetPosition(), 2);
  // A negative size counts as 0, so the position of 2 now lies past the end and moves back to 0 as
  // well.
  s.Truncate(-1);
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.GetPosition(), 0);
}

TEST(HttpStream, WritelnStringEndsWithALoneCarriageReturn) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abc", "abc\r"},
      {"", "\r"},
      {"line\n", "line\n\r"},
  };
  for (const Case& c : cases) {
    THttpStream s;
    s.WritelnString(c.text);
    EXPECT_EQ(s.View(), c.want) << c.text;
    EXPECT_EQ(s.GetSize(), static_cast<int64_t>(c.want.size()));
  }
  THttpStream s;
  s.WriteString("a");
  s.WritelnString("b");
  // An empty write in the middle must leave no trace: neither a byte nor a moved position.
  s.WriteString("");
  s.WritelnString("c");
  EXPECT_EQ(s.GetAsText(), "ab\rc\r");
}

TEST(HttpStream, GetAsText) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // The contents with zero bytes are built with a length; from the bare literal std::string would
  // take only the part before the first zero.
  const std::vector<Case> cases = {
      {"plain", "some text", "some text"},
      {"cut at the first zero byte", std::string("ab\0cd\0", 6), "ab"},
      {"zero byte first", std::string("\0abc", 4), ""},
      {"bytes above 127 kept", "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THttpStream s;
    s.WriteString(c.content);
    EXPECT_EQ(s.GetAsText(), c.want);
  }
  THttpStream empty;
  EXPECT_EQ(empty.GetAsText(), "");
}

TEST(HttpStream, ClearReleasesEverything) {
  THttpStream s;
  s.WriteString(SampleBody(20000));
  s.Clear();
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.GetPosition(), 0);
  EXPECT_EQ(s.GetBufferSize(), 0);
  EXPECT_EQ(s.GetBuffer(), nullptr);
  EXPECT_EQ(s.GetAsText(), "");
  s.WriteString("again");
  EXPECT_EQ(s.GetAsText(), "again");
  // Growth starts over at the smallest step: the 20000 bytes written before have no influence on
  // the new capacity.
  EXPECT_EQ(s.GetBufferSize(), 8192);
}

// A stream that reuses its buffers, as a response's body does.
class ReusingStream : public THttpStream {
 public:
  // The flag is protected, so a subclass has to set it. It is set in the constructor, before the
  // stream has asked for a buffer.
  ReusingStream() { FReusesBuffers = true; }
};

// A body's buffer goes on to the next one: the same memory, with none of the earlier
// bytes in the new content (a gap left by a write past the end reads as zero bytes, not as
// what the earlier body held there); a stream that does not reuse buffers keeps none.
TEST(HttpStream, AReusedBufferCarriesNoEarlierBytes) {
  TMemoryKeeper& keeper = TMemoryKeeper::Instance();
  // The keeper is shared by the whole process, and buffers left by earlier tests would upset the
  // counts below.
  keeper.TrimNow();
  const char* first = nullptr;
  {
    ReusingStream body;
    // 300000 bytes are rounded up to 37 steps of 8192, which is 303104. The 200000 bytes written
    // next fit in, so the buffer does not move before its address is noted.
    body.Reserve(300000);
    body.WriteString(std::string(200000, 'x'));
    // The address outlives the stream but is only compared afterwards, never read through.
    first = body.GetBuffer();
  }
  EXPECT_EQ(keeper.SpareBuffers(), 1u);
  {
    ReusingStream body;
    body.WriteString("ab");
    EXPECT_EQ(body.GetBuffer(), first);
    // Two bytes would need a capacity of 8192, but the stream takes over the spare buffer with its
    // full size.
    EXPECT_EQ(body.GetBufferSize(), 303104);
    EXPECT_EQ(body.View(), "ab");
    body.SetPosition(10);
    body.WriteString("c");
    // Bytes 2 to 9 of this memory held the letter x in the earlier body. The gap must be cleared
    // explicitly when it is skipped, because reused memory does not arrive zeroed.
    EXPECT_EQ(body.View(), std::string("ab") + std::string(8, '\0') + "c");
    body.Clear();  // Clear gives it back too
    EXPECT_EQ(keeper.SpareBuffers(), 1u);
    body.WriteString("d");
    EXPECT_EQ(body.GetBuffer(), first);
    EXPECT_EQ(body.GetAsText(), "d");
  }
  {
    THttpStream plain;
    plain.WriteString("e");
    // The spare buffer is still allocated and held by the keeper, so the heap cannot hand out the
    // same address to the plain stream by chance.
    EXPECT_NE(plain.GetBuffer(), first);  // taken by no plain stream
  }
  EXPECT_EQ(keeper.SpareBuffers(), 1u);
  {
    ReusingStream compressed;
    compressed.WriteString(std::string(100000, 'y'));
    ASSERT_TRUE(compressed.Compress("gzip"));  // the buffer it replaces is kept
    EXPECT_EQ(keeper.SpareBuffers(), 1u);
    std::string back;
    ASSERT_TRUE(InflateBody(compressed.View(), back, "gzip"));
    EXPECT_EQ(back, std::string(100000, 'y'));
  }
  // The compressed block (some hundred bytes) is smaller than any capacity asked: not kept.
  EXPECT_EQ(keeper.SpareBuffers(), 1u);
  keeper.TrimNow();
  EXPECT_EQ(keeper.SpareBuffers(), 0u);
}

// A small compressed body's block is smaller than any capacity a stream asks for (8192 bytes
// at least), so no later body could take it: kept, a few such blocks (a browser asks every
// answer compressed) would fill the places of the kept buffers, and a page's buffer would go
// back to the heap after each request again.
TEST(HttpStream, ASmallCompressedBodyTakesNoPlaceOfTheKeptBuffers) {
  TMemoryKeeper& keeper = TMemoryKeeper::Instance();
  keeper.TrimNow();
  // One small body for each place the keeper has: if their blocks were kept, they would take up
  // all the places before the page comes.
  for (size_t i = 0; i < TMemoryKeeper::cSpareBuffers; ++i) {
    ReusingStream small;
    small.WriteString(std::string(300, 's'));
    ASSERT_TRUE(small.Compress("gzip"));
    // The precondition of the test: the packed block is below the smallest capacity a stream asks
    // for, so it must go to the heap and not to the keeper.
    ASSERT_LT(small.GetBufferSize(), 8192);
  }
  {
    ReusingStream page;
    page.WriteString(std::string(300000, 'x'));
  }
  // The page's buffer is there for the next page.
  size_t bytes = 0;
  // The page was written without Reserve, so its 300000 bytes took the next power of two, 524288.
  // Taking the buffer passes its ownership to the test, which releases it with std::free, as the
  // stream's own deleter does.
  void* kept = keeper.TakeSpareBuffer(300000, bytes);
  EXPECT_NE(kept, nullptr);
  EXPECT_EQ(bytes, size_t(524288));
  std::free(kept);
  keeper.TrimNow();
}

// A response-like class that counts what goes through the overridden WriteBuffer.
class CountingStream : public THttpStream {
 public:
  // Counts the call and passes it on unchanged, so the stream behaves as usual.
  int64_t WriteBuffer(const void* data, int64_t count) override {
    ++Calls;
    return THttpStream::WriteBuffer(data, count);
  }
  int Calls = 0;
};

TEST(HttpStream, TextWritesGoThroughTheVirtualWriteBuffer) {
  CountingStream s;
  s.WriteString("abc");
  s.WritelnString("def");
  // One call for the first text and two for the second, its characters and its carriage return.
  // Were the text functions to bypass the virtual method, a subclass would miss these writes.
  EXPECT_EQ(s.Calls, 3);
  EXPECT_EQ(s.GetAsText(), "abcdef\r");
}

// ---------------------------------------------------------------------------------------
// THttpStream: compression

TEST(HttpStream, CompressProducesTheFormatOfEachEncoding) {
  struct Case {
    std::string_view encoding;
    int windowBits;  // the format the output must be in
    int wrongWindowBits;  // a format the output must not be in
  };
  const std::vector<Case> cases = {
      {"deflate", kRaw, kZlib},     {"DEFLATE", kRaw, kZlib},  {"gzip", kGzip, kZlib},
      {"GZIP", kGzip, kRaw},        {"GZip", kGzip, kZlib},    {"z-deflate", kZlib, kRaw},
      {"Z-Deflate", kZlib, kGzip},
  };
  // The empty body matters: it still has to become a complete stream that unpacks to nothing, not
  // an empty output.
  const std::vector<std::string> bodies = {"", "x", SampleBody(100000)};
  for (const Case& c : cases) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(std::string(c.encoding) + " of " + std::to_string(body.size()) + " bytes");
      THttpStream s;
      s.WriteString(body);
      ASSERT_TRUE(s.Compress(c.encoding));
      EXPECT_EQ(s.UncompressedSize(), static_cast<int64_t>(body.size()));
      EXPECT_EQ(s.GetPosition(), s.GetSize());
      // The packed buffer fits exactly, with no spare room, so the write of the tail further down
      // has to grow it and keep the packed bytes in front.
      EXPECT_EQ(s.GetBufferSize(), s.GetSize());
      std::string packed(s.View());
      // Only the large body has to shrink; for 0 or 1 byte the format's own framing makes the
      // output longer than the input.
      if (body.size() > 1000) {
        EXPECT_LT(packed.size(), body.size());
      }

      std::string unpacked;
      ASSERT_TRUE(ZInflate(packed, c.windowBits, unpacked));
      EXPECT_EQ(unpacked, body);
      std::string ignored;
      // Unpacking in the right format does not prove enough alone. This also shows, for example,
      // that "deflate" produced raw data that a zlib reader refuses for want of a header.
      EXPECT_FALSE(ZInflate(packed, c.wrongWindowBits, ignored));
      if (c.windowBits == kGzip) {
        ASSERT_GE(packed.size(), 2u);
        // 1F 8B are the two bytes with which a gzip member begins.
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1F);
        EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8B);
      }
      // The compressed body can be written to further and read back.
      s.WriteString("tail");
      EXPECT_EQ(s.View().substr(packed.size()), "tail");
    }
  }
}

TEST(HttpStream, CompressOfAnUnknownEncodingLeavesTheData) {
  // Names must match as a whole: "x-gzip" is no alias and the trailing space in "deflate " is not
  // trimmed. The position is moved to 4 first, to show that a refused call does not send it back
  // to the end.
  for (std::string_view encoding : {"br", "", "x-gzip", "identity", "deflate "}) {
    SCOPED_TRACE(std::string(encoding));
    THttpStream s;
    s.WriteString("some body");
    s.SetPosition(4);
    EXPECT_EQ(s.UncompressedSize(), 9);
    EXPECT_FALSE(s.Compress(encoding));
    EXPECT_EQ(s.View(), "some body");
    EXPECT_EQ(s.GetSize(), 9);
    EXPECT_EQ(s.GetPosition(), 4);
    EXPECT_EQ(s.GetBufferSize(), 8192);
    EXPECT_EQ(s.UncompressedSize(), 9);
  }
}

TEST(HttpStream, UncompressedSizeFollowsTheSizeUntilCompressed) {
  THttpStream s;
  EXPECT_EQ(s.UncompressedSize(), 0);
  s.WriteString("abcdef");
  EXPECT_EQ(s.UncompressedSize(), 6);
  s.WriteString("ghi");
  EXPECT_EQ(s.UncompressedSize(), 9);
  ASSERT_TRUE(s.Compress("gzip"));
  EXPECT_EQ(s.UncompressedSize(), 9);
  // The gzip header and trailer alone take 18 bytes, so the packed size cannot happen to be 9.
  EXPECT_NE(s.GetSize(), 9);
}

// ---------------------------------------------------------------------------------------
// InflateBody

TEST(InflateBody, InflatesEachFormat) {
  const std::string body = SampleBody(50000);
  struct Case {
    const char* name;
    int packedWith;
    std::string_view encoding;
    bool ok;
  };
  // Gzip data fails as "deflate" in both attempts. Its first byte 1F has the three low bits set,
  // which in raw deflate means a block of the reserved type 3, and the low four bits are 15, where
  // a zlib header needs 8 for its method.
  const std::vector<Case> cases = {
      {"raw deflate as deflate", kRaw, "deflate", true},
      {"zlib as deflate (fallback)", kZlib, "deflate", true},
      {"zlib as z-deflate", kZlib, "z-deflate", true},
      {"gzip as gzip", kGzip, "gzip", true},
      {"gzip as GZIP", kGzip, "GZIP", true},
      {"raw as z-deflate", kRaw, "z-deflate", false},
      {"zlib as gzip", kZlib, "gzip", false},
      {"gzip as deflate", kGzip, "deflate", false},
      {"gzip as br", kGzip, "br", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Old content shows two things: success replaces it instead of appending, and failure empties
    // it.
    std::string out = "stale";
    std::string error;
    const bool ok = InflateBody(ZCompress(body, c.packedWith), out, c.encoding, cMaxInflatedBodySize, &error);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(out, body);
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(InflateBody, RefusesDamagedData) {
  const std::string packed = ZCompress(SampleBody(30000), kGzip);
  std::string corrupted = packed;
  // Two neighbouring bytes in the middle of the packed data are altered, leaving the gzip header
  // and trailer intact, so the damage must be noticed in the data or by the checksum.
  corrupted[corrupted.size() / 2] ^= 0x55;
  corrupted[corrupted.size() / 2 + 1] ^= 0x55;
  struct Case {
    const char* name;
    std::string data;
  };
  // A gzip trailer has 8 bytes, the checksum and then the length. With the last 4 cut off all the
  // data can still be unpacked, yet the stream is incomplete and must be refused. Empty input is
  // likewise an error, not an empty body.
  const std::vector<Case> cases = {
      {"truncated", packed.substr(0, packed.size() / 2)},
      {"trailer cut off", packed.substr(0, packed.size() - 4)},
      {"corrupted", corrupted},
      {"not compressed", "plain text, not gzip"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view encoding : {"gzip", "deflate"}) {
      std::string out, error;
      EXPECT_FALSE(InflateBody(c.data, out, encoding, cMaxInflatedBodySize, &error)) << encoding;
      EXPECT_TRUE(out.empty());
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(InflateBody, ReadsEveryGzipMember) {
  // Two complete gzip streams one after the other are valid gzip. A reader that stops at the first
  // end of stream would return only "first,".
  const std::string packed = ZCompress("first,", kGzip) + ZCompress("second", kGzip);
  std::string out;
  ASSERT_TRUE(InflateBody(packed, out, "gzip"));
  EXPECT_EQ(out, "first,second");
}

TEST(InflateBody, RefusesOutputBeyondTheCap) {
  const std::string body = SampleBody(100000);
  struct Case {
    const char* name;
    std::string_view body;
    size_t cap;
    bool ok;
  };
  // Output of exactly the cap is allowed, so a full output is not yet an error: it depends on
  // whether more data follows. With a cap of 0 an empty body passes and a single byte does not.
  const std::vector<Case> cases = {
      {"exactly the cap", body, body.size(), true},
      {"one byte over", body, body.size() - 1, false},
      {"far over", body, 1000, false},
      {"empty body, cap 0", "", 0, true},
      {"one byte, cap 0", "x", 0, false},
  };
  for (const Case& c : cases) {
    for (int windowBits : {kRaw, kZlib, kGzip}) {
      SCOPED_TRACE(std::string(c.name) + " window " + std::to_string(windowBits));
      // Zlib data goes in under the name "deflate" on purpose, so the cap is also tested on the
      // way through the fallback.
      const std::string_view encoding = windowBits == kGzip ? "gzip" : "deflate";
      std::string out, error;
      EXPECT_EQ(InflateBody(ZCompress(c.body, windowBits), out, encoding, c.cap, &error), c.ok);
      if (c.ok) {
        EXPECT_EQ(out, c.body);
      } else {
        EXPECT_TRUE(out.empty());
        // The reason must name the cap in all three formats. For raw data a fallback attempt must
        // not replace it with a complaint about a missing zlib header.
        EXPECT_NE(error.find("exceeds"), std::string::npos) << error;
      }
    }
  }
}

TEST(InflateBody, StopsABombAtTheCap) {
  // 64 MiB of zero bytes pack into about 64 KiB.
  const std::string packed = ZCompress(std::string(64 << 20, '\0'), kGzip);
  ASSERT_LT(packed.size(), 1u << 17);
  std::string out, error;
  EXPECT_FALSE(InflateBody(packed, out, "gzip", 1 << 20, &error));
  EXPECT_TRUE(out.empty());
  // Even the capacity left in the string stays within twice the cap of 1 MiB, so the refused 64
  // MiB were not allocated and left behind.
  EXPECT_LE(out.capacity(), size_t(2) << 20);
}

TEST(InflateBody, RoundTripsWhatCompressMakes) {
  const std::string body = SampleBody(70000);
  // The two functions must agree on what each name means, "deflate" above all, which senders use
  // for two formats.
  for (std::string_view encoding : {"deflate", "gzip", "z-deflate"}) {
    THttpStream s;
    s.WriteString(body);
    ASSERT_TRUE(s.Compress(encoding));
    std::string out;
    ASSERT_TRUE(InflateBody(s.View(), out, encoding)) << encoding;
    EXPECT_EQ(out, body) << encoding;
  }
}

// ---------------------------------------------------------------------------------------
// THashStringList

class Counted : public TObject {
 public:
  // The destructor adds one to the caller's counter, which tells whether an object was destroyed,
  // and whether more than once.
  explicit Counted(int* destroyed) : FDestroyed(destroyed) {}
  ~Counted() override { ++*FDestroyed; }

 private:
  int* FDestroyed;
};

TEST(HashStringList, StringHashAndBuckets) {
  struct Case {
    std::string_view key;
    bool caseSensitive;
    uint32_t hash;
    int bucket;
  };
  // For "abc" with case: 5381 * 33 + 97 = 177670, then * 33 + 98 = 5863208, then * 33 + 99 =
  // 193485963, whose low 8 bits are 139. Without case the letters count as 65, 66 and 67. In the
  // accented word only the t is folded: the hashes differ by 32 * 33 * 33 = 34848, as two bytes
  // follow it.
  const std::vector<Case> cases = {
      {"", false, 5381, 5},
      {"ABC", false, 193450027, 43},
      {"abc", false, 193450027, 43},
      {"abc", true, 193485963, 139},
      {"Key", false, 193461038, 46},
      {"KEY", true, 193461038, 46},
      {"Key", true, 193462126, 110},
      // Bytes above 126 are taken as they are, whatever the case setting.
      {"\xC3\xA9t\xC3\xA9", false, 371578257, 145},
      {"\xC3\xA9t\xC3\xA9", true, 371613105, 177},
      // Long enough to wrap around 32 bits.
      {"ResourceFiles/some/deep/path.html", false, 3795167279u, 47},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.caseSensitive ? " case-sensitive" : ""));
    EXPECT_EQ(THashStringList::StringHash(c.key, c.caseSensitive), c.hash);
    THashStringList list(c.caseSensitive);
    EXPECT_EQ(list.BucketOf(c.key), c.bucket);
    list.AddValue(c.key, nullptr);
    int index;
    // The key must lie in the bucket that the hash names, since a lookup searches no other.
    EXPECT_TRUE(list.GetHashStrings(c.bucket).Find(c.key, index));
    EXPECT_EQ(list.GetHashStrings(c.bucket).Count(), 1);
  }
}

TEST(HashStringList, AddAndGet) {
  int destroyed = 0;
  Counted a(&destroyed), b(&destroyed), c(&destroyed);
  {
    // The inner block ends the list before the counter is checked, while the objects still exist.
    THashStringList list(false);
    EXPECT_EQ(list.GetHashStringsCount(), 256);
    list.AddValue("alpha", &a);
    list.AddValue("beta", &b);
    // A key may be stored with a null object. Only the returned bool tells this from an absent
    // key, which is why the lookups start with a third object as a marker.
    list.AddValue("gamma", nullptr);

    struct Case {
      std::string_view key;
      bool found;
      TObject* want;
    };
    const std::vector<Case> cases = {
        {"alpha", true, &a}, {"ALPHA", true, &a}, {"Beta", true, &b},
        {"gamma", true, nullptr}, {"delta", false, nullptr}, {"", false, nullptr},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.key));
      TObject* value = &c;  // untouched when the key is absent
      EXPECT_EQ(list.GetValue(k.key, value), k.found);
      EXPECT_EQ(value, k.found ? k.want : &c);
      EXPECT_EQ(list.KeyExists(k.key), k.found);
    }
  }
  // The list does not own its objects.
  EXPECT_EQ(destroyed, 0);
}

TEST(HashStringList, AddingAKeyTwiceKeepsTheFirstObject) {
  int destroyed = 0;
  Counted first(&destroyed), second(&destroyed);
  THashStringList list(false);
  list.AddValue("other", nullptr);
  const int index = list.AddValue("Key", &first);
  // Without case both spellings have the same hash and compare equal, so they are one entry. The
  // second object is not taken in and remains the caller's alone.
  EXPECT_EQ(list.AddValue("KEY", &second), index);
  EXPECT_EQ(list.AddValue("Key", &second), index);
  TObject* value = nullptr;
  ASSERT_TRUE(list.GetValue("key", value));
  EXPECT_EQ(value, &first);
  EXPECT_EQ(list.GetHashStrings(list.BucketOf("Key")).Count(), 1);
}

TEST(HashStringList, CaseSensitivity) {
  int destroyed = 0;
  Counted x(&destroyed), y(&destroyed);
  struct Case {
    bool caseSensitive;
    int wantKeys;
    TObject* wantForUpper;
  };
  // Without case the second add finds the key and changes nothing: one key, with the first object.
  // With case the spellings hash to buckets 110 and 46 and are two entries.
  for (const Case& c : std::vector<Case>{{false, 1, &x}, {true, 2, &y}}) {
    SCOPED_TRACE(c.caseSensitive);
    THashStringList list(c.caseSensitive);
    EXPECT_EQ(list.CaseSensitive(), c.caseSensitive);
    list.AddValue("Key", &x);
    list.AddValue("KEY", &y);
    TStringList all;
    list.GetAllValues(all);
    EXPECT_EQ(all.Count(), c.wantKeys);
    TObject* value = nullptr;
    ASSERT_TRUE(list.GetValue("KEY", value));
    EXPECT_EQ(value, c.wantForUpper);
    ASSERT_TRUE(list.GetValue("Key", value));
    EXPECT_EQ(value, &x);
    EXPECT_EQ(list.KeyExists("key"), !c.caseSensitive);
  }
}

TEST(HashStringList, RetrieveValueRemovesOnRequest) {
  int destroyed = 0;
  Counted a(&destroyed);
  THashStringList list(true);
  list.AddValue("a", &a);
  TObject* value = nullptr;
  ASSERT_TRUE(list.RetrieveValue("a", value, false));
  EXPECT_EQ(value, &a);
  EXPECT_TRUE(list.KeyExists("a"));
  value = nullptr;
  ASSERT_TRUE(list.RetrieveValue("a", value, true));
  EXPECT_EQ(value, &a);
  EXPECT_FALSE(list.KeyExists("a"));
  value = nullptr;
  EXPECT_FALSE(list.RetrieveValue("a", value, true));
  EXPECT_FALSE(list.RetrieveValue("A", value, false));
  // Neither failed call has written to the variable.
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(destroyed, 0);  // removing does not free the object
}

TEST(HashStringList, DestroyAllObjectsFreesEachOnce) {
  int destroyed = 0;
  THashStringList list(false);
  auto* shared = new Counted(&destroyed);
  list.AddValue("one", new Counted(&destroyed));
  list.AddValue("two", new Counted(&destroyed));
  list.AddValue("shared-1", shared);
  // The two keys differ by one in their last byte, so their hashes differ by one and they lie in
  // different buckets. Recognising the shared object therefore has to work across the buckets, or
  // it would be destroyed twice.
  list.AddValue("shared-2", shared);
  list.AddValue("no object", nullptr);
  list.DestroyAllObjects();
  // Three objects for five entries: the shared one counts once and the null one is passed over.
  EXPECT_EQ(destroyed, 3);
  for (int i = 0; i < list.GetHashStringsCount(); ++i) EXPECT_EQ(list.GetHashStrings(i).Count(), 0) << i;
  EXPECT_FALSE(list.KeyExists("one"));
  // The list is usable afterwards.
  list.AddValue("one", nullptr);
  EXPECT_TRUE(list.KeyExists("one"));
}

TEST(HashStringList, GetAllValuesInBucketOrder) {
  THashStringList list(false);
  std::vector<std::unique_ptr<Counted>> objects;
  int destroyed = 0;
  // 1000 keys in 256 buckets put at least 4 into one of them, so the order inside a bucket is
  // certain to be tested.
  for (int i = 0; i < 1000; ++i) {
    objects.push_back(std::make_unique<Counted>(&destroyed));
    list.AddValue("key" + std::to_string(i), objects.back().get());
  }
  TStringList all;
  all.Add("left over");  // cleared first
  list.GetAllValues(all);
  ASSERT_EQ(all.Count(), 1000);
  for (int i = 0; i < all.Count(); ++i) {
    const std::string& key = all[i];
    // Each key keeps its own object.
    const int n = std::stoi(key.substr(3));
    EXPECT_EQ(all.GetObject(i), objects[n].get());
    if (i == 0) continue;
    const std::string& prev = all[i - 1];
    const int bucket = list.BucketOf(key), prevBucket = list.BucketOf(prev);
    ASSERT_LE(prevBucket, bucket) << prev << " before " << key;
    if (prevBucket == bucket) {
      // Strictly less, so a key listed twice would fail too. Plain comparison agrees with the
      // list's order here, because the keys are lower-case letters and digits only.
      EXPECT_LT(prev, key);
    }
  }
}

TEST(HashStringList, BucketIndexOutOfRangeRaises) {
  THashStringList list(false);
  // The values just outside both ends; 0 and 255 below are the last valid ones.
  for (int index : {-1, 256, 1000}) EXPECT_THROW(list.GetHashStrings(index), EListError) << index;
  EXPECT_NO_THROW(list.GetHashStrings(0));
  EXPECT_NO_THROW(list.GetHashStrings(255));
}

// ---------------------------------------------------------------------------------------
// TThreadTimer. Waits are bounded (a failing timer fails the test, it does not hang it).

constexpr auto kPatience = std::chrono::seconds(20);

// A counter that threads can wait on.
struct Signal {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;

  // The count changes under the lock, so a waiter cannot miss it between its check and its sleep.
  // The notification follows after unlocking, so that a woken thread does not run straight into
  // the held lock.
  void Bump() {
    {
      std::lock_guard lock(m);
      ++count;
    }
    cv.notify_all();
  }
  // True when the count reached `n` within the patience.
  bool WaitFor(int n, std::chrono::milliseconds patience = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)) {
    std::unique_lock lock(m);
    // The condition is checked before sleeping and after each wake-up, so a count already reached
    // returns at once and a spurious wake-up does no harm. Used to show that nothing happens, the
    // call lasts the whole patience.
    return cv.wait_for(lock, patience, [&] { return count >= n; });
  }
  int Get() {
    std::lock_guard lock(m);
    return count;
  }
};

TEST(ThreadTimer, DefaultsAndRepeatedCalls) {
  {
    TThreadTimer timer;
    EXPECT_TRUE(timer.GetEnabled());
    EXPECT_EQ(timer.GetInterval(), 1000u);
    EXPECT_FALSE(timer.GetOnTimer());
    EXPECT_FALSE(timer.InHandler());
  }
  Signal calls;
  TThreadTimer* seen = nullptr;
  TThreadTimer timer(5);
  timer.SetOnTimer([&](TThreadTimer& t) {
    seen = &t;
    calls.Bump();
  });
  ASSERT_TRUE(calls.WaitFor(5));
  EXPECT_EQ(timer.GetInterval(), 5u);
  EXPECT_TRUE(timer.GetOnTimer());
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.GetEnabled());
  // The variable is written on the timer thread without a lock. Reading it is allowed only here,
  // after SetEnabled(false) has waited for that thread to end.
  EXPECT_EQ(seen, &timer);
  // Disabling ended the thread: the count no longer moves.
  const int stopped = calls.Get();
  // 100 ms are twenty periods of 5 ms, ample time for a thread still running to give itself away.
  EXPECT_FALSE(calls.WaitFor(stopped + 1, std::chrono::milliseconds(100)));

  timer.SetEnabled(true);
  EXPECT_TRUE(calls.WaitFor(stopped + 3));
}

TEST(ThreadTimer, IntervalZeroDisablesTheTimer) {
  TThreadTimer timer(0);
  EXPECT_FALSE(timer.GetEnabled());
  // With a period of 0 a later request to enable has no effect either.
  timer.SetEnabled(true);
  EXPECT_FALSE(timer.GetEnabled());
}

TEST(ThreadTimer, DisablingFromInsideTheCallbackEndsTheThread) {
  Signal calls;
  TThreadTimer timer(2);
  timer.SetOnTimer([&](TThreadTimer& t) {
    // On the timer thread this call cannot wait for the thread to end, as it would wait for
    // itself; the thread stops once the callback returns. The count goes up only afterwards, so
    // the test thread sees the timer already disabled.
    t.SetEnabled(false);
    calls.Bump();
  });
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_FALSE(calls.WaitFor(2, std::chrono::milliseconds(100)));
  EXPECT_EQ(calls.Get(), 1);
  EXPECT_FALSE(timer.GetEnabled());
  // Enabling again starts a new thread.
  timer.SetEnabled(true);
  EXPECT_TRUE(calls.WaitFor(2));
}

TEST(ThreadTimer, DestroyingFromInsideTheCallback) {
  // The counter is shared with the callback: the timer thread outlives the timer.
  auto calls = std::make_shared<Signal>();
  // A weak pointer observes the counter without keeping it alive. It expires only when the
  // callback's copy is gone as well as the test's.
  std::weak_ptr<Signal> watch = calls;
  auto* timer = new TThreadTimer(2);
  timer->SetOnTimer([calls](TThreadTimer& t) {
    delete &t;  // the timer thread ends after this call
    // The captured pointer is used after the timer is deleted, so the callable being run must
    // survive the deletion of its timer.
    calls->Bump();
  });
  ASSERT_TRUE(calls->WaitFor(1));
  EXPECT_FALSE(calls->WaitFor(2, std::chrono::milliseconds(100)));
  // The thread ends and lets go of the callback (and with it the counter).
  calls.reset();
  // No one can join the thread of a timer that no longer exists, so its end is awaited by polling,
  // up to a deadline.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadTimer, DestructionWaitsForARunningCallback) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false, finished = false;
  int calls = 0;
  auto timer = std::make_unique<TThreadTimer>(2);
  timer->SetOnTimer([&](TThreadTimer&) {
    std::unique_lock lock(m);
    ++calls;
    entered = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the test thread see that the callback was entered and
    // lets the releaser set the flag.
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return entered; }));
  }
  // Certain at this point, because the callback cannot return before the releaser thread exists.
  EXPECT_TRUE(timer->InHandler());
  // Let the callback go only some time after the destruction started.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  });
  // Must block until the callback has returned. Without the wait, the check below would come about
  // 50 ms too early and find it unfinished, and the callback would go on using the locals of this
  // test.
  timer.reset();
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(finished);
    // No further call may slip in between the release and the end of the thread.
    EXPECT_EQ(calls, 1);
  }
  releaser.join();
}

TEST(ThreadTimer, DisablingWaitsForARunningCallback) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false, finished = false;
  TThreadTimer timer(2);
  timer.SetOnTimer([&](TThreadTimer&) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return entered; }));
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  });
  // The same promise as for destruction, but the timer object lives on, so the end of the callback
  // can also be seen from InHandler.
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.InHandler());
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(finished);
  }
  releaser.join();
}

TEST(ThreadTimer, AThrowingCallbackDoesNotStopTheTimer) {
  Signal calls;
  TThreadTimer timer(2);
  timer.SetOnTimer([&](TThreadTimer&) {
    // Counted before throwing, so the call that throws is included. Reaching 4 shows that the
    // timer survived an Exception after calls 1 and 3 and a plain int after call 2.
    calls.Bump();
    if (calls.Get() % 2 == 1) throw Exception("odd call");
    throw 42;  // not even an exception class
  });
  EXPECT_TRUE(calls.WaitFor(4));
}

TEST(ThreadTimer, TheCallbackMayReplaceItself) {
  Signal first, second;
  TThreadTimer timer(2);
  timer.SetOnTimer([&](TThreadTimer& t) {
    // Replacing the callback destroys the running one's stored copy: it must stay valid.
    std::string captured = "still here";
    // The new callback captures the second counter itself and nothing of the callback being
    // replaced, whose stored copy goes away here. The running one still uses its own captures two
    // lines on.
    t.SetOnTimer([&second](TThreadTimer&) { second.Bump(); });
    EXPECT_EQ(captured, "still here");
    first.Bump();
  });
  ASSERT_TRUE(second.WaitFor(2));
  // The replacement holds from the next period on, so the first callback ran exactly once.
  EXPECT_EQ(first.Get(), 1);
}

TEST(ThreadTimer, NoCallbackNoCall) {
  Signal calls;
  TThreadTimer timer(2);
  timer.SetOnTimer([&](TThreadTimer&) { calls.Bump(); });
  ASSERT_TRUE(calls.WaitFor(1));
  timer.SetOnTimer(nullptr);
  // Read after the callback was removed. One call that had already begun may still add 1, so only
  // an increase of 2 would prove a new call.
  const int before = calls.Get();
  // Calls already under way may finish; then nothing more happens.
  EXPECT_FALSE(calls.WaitFor(before + 2, std::chrono::milliseconds(100)));
  // Removing the callback does not disable the timer; it goes on without anything to call.
  EXPECT_TRUE(timer.GetEnabled());
}

TEST(ThreadTimer, OwnerAndTimerThreadToggleConcurrently) {
  Signal calls;
  TThreadTimer timer(1);
  timer.SetOnTimer([&](TThreadTimer& t) {
    calls.Bump();
    t.SetEnabled(true);  // no change: nothing happens
  });
  // While the owner waits in SetEnabled(false) for the thread to end, the callback may be inside
  // SetEnabled of the same timer. If it had to wait there for something the owner holds, both
  // would hang. The last round ends enabled, so the calls can go on.
  for (int i = 0; i < 50; ++i) {
    timer.SetEnabled(false);
    timer.SetEnabled(true);
  }
  EXPECT_TRUE(calls.WaitFor(3));
}

}  // namespace
}  // namespace quarn
