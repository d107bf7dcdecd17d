/*
 * Feeds hand-built multipart bodies to TMultiPartReader and compares the files it leaves on disk,
 * or the text of the exception it raises, with what the parts held. Body joins parts into one
 * request body; Read pushes it through a reader on a fresh folder, calls Finish and returns a map
 * from relative name to content. Block sizes come from a callback, so one body can be cut in
 * different ways and the results compared. The random engines have fixed seeds, so a run's block
 * sizes can be repeated.
 */
#include "domain/MultiPartReader.h"

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemDigest.h"
#include "domain/CryptUtils.h"

#include "tests/support/LocalFileStore.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::PatternBytes;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::ThrownMessage;
using TFiles = std::map<std::string, std::string>;

// The boundary starts with four dashes of its own, so a delimiter line, which puts "--" in front,
// starts with six.
const std::string cBoundary = "----QuarnFormBoundary7MA4YWxkTrZu0gW";

struct TPart {
  std::string Header;  // the header lines, each ending in CR LF
  std::string Data;
};

// AName goes between the quotes unescaped, so a test can pass backslashes, ".." or control bytes
// just as a client would send them.
TPart FilePart(const std::string& AName, const std::string& AData) {
  return {"Content-Disposition: form-data; name=\"file\"; filename=\"" + AName +
              "\"\r\nContent-Type: application/octet-stream\r\n",
          AData};
}

std::string Body(const std::vector<TPart>& AParts) {
  std::string body = "--" + cBoundary + "\r\n";
  for (size_t i = 0; i < AParts.size(); ++i) {
    // The CR LF after the data belongs to the delimiter, not to the file: data "line\r\n" is
    // followed by a second CR LF, and only that one is taken away.
    body += AParts[i].Header + "\r\n" + AParts[i].Data + "\r\n--" + cBoundary;
    // Only the last boundary gets the closing "--"; the others end in CR LF and open the next
    // part.
    body += i + 1 < AParts.size() ? "\r\n" : "--\r\n";
  }
  return body;
}

// Reads ABody in blocks whose sizes ANextBlock chooses into a fresh folder; the files made.
TFiles Read(const std::string& ABody, const std::function<size_t()>& ANextBlock = {}) {
  TempDir dir("quarn-multipart-");
  TMultiPartReader reader(dir.Path(), "--" + cBoundary);
  for (size_t at = 0; at < ABody.size();) {
    // ANextBlock must return at least 1, since a block of 0 would never move the loop on. A size
    // past the end is cut to what is left.
    const size_t n = std::min(ANextBlock ? ANextBlock() : ABody.size(), ABody.size() - at);
    reader.ProcessBuffer(ABody.data() + at, static_cast<int64_t>(n));
    at += n;
  }
  // Finish closes the last file, so the folder is listed only after it.
  reader.Finish();
  return test_support::FilesUnder(dir.Path());
}

// Data full of near-delimiters: CR LF, "--", the boundary without its last byte.
std::string TrickyData(size_t ASize, unsigned ASeed) {
  std::string data = PatternBytes(ASize, ASeed);
  // (Every one is followed by a byte that cannot complete a boundary line.)
  const std::string near[] = {"\r\n--" + cBoundary.substr(0, cBoundary.size() - 1) + "#", "\r\n-#", "\r\n", "\r",
                              "--" + cBoundary.substr(0, 9) + "#"};
  std::mt19937 rng(ASeed);
  // The longest near-delimiter is 40 bytes (CR LF, "--", 35 bytes of the boundary, "#"), so
  // stopping 64 bytes before the end keeps each replacement inside the data and its size
  // unchanged.
  for (size_t at = 0; at + 64 < data.size(); at += 1 + rng() % 512) {
    const std::string& n = near[rng() % 5];
    data.replace(at, n.size(), n);
  }
  return data;
}

TEST(MultiPartReader, FilesOfABodyInOneBlock) {
  const std::vector<TPart> parts = {
      FilePart("a.txt", "alpha"),
      {"Content-Disposition: form-data; name=\"SessionID\"\r\n", "secret-session"},  // a field: skipped
      FilePart("sub/dir/b.bin", std::string("\0\r\n\r\n\0", 6)),
      FilePart("ends-in-crlf.txt", "line\r\n"),
      FilePart("empty.txt", ""),
      FilePart("a.txt", "replaced"),
  };
  // Six parts leave four files: the field has no "filename" value, and the second "a.txt" replaces
  // the first.
  const TFiles expected = {{"a.txt", "replaced"},
                           {"sub/dir/b.bin", std::string("\0\r\n\r\n\0", 6)},
                           {"ends-in-crlf.txt", "line\r\n"},
                           {"empty.txt", ""}};
  EXPECT_EQ(Read(Body(parts)), expected);
}

TEST(MultiPartReader, RandomBlockSizesGiveIdenticalFiles) {
  std::vector<TPart> parts;
  for (unsigned i = 0; i < 6; ++i) parts.push_back(FilePart("part" + std::to_string(i) + ".dat", TrickyData(300000 + i * 77777, i)));
  const std::string body = Body(parts);
  const TFiles whole = Read(body);
  ASSERT_EQ(whole.size(), 6u);
  // The single-block result is checked against the source data first; only then can it serve as
  // the reference for the other block sizes.
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(whole.at("part" + std::to_string(i) + ".dat"), parts[i].Data);
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> size(1, 65536);
    EXPECT_EQ(Read(body, [&] { return size(rng); }), whole) << "seed " << seed;
  }
  // A whole delimiter (CR LF, "--" and the 36-byte boundary) is 40 bytes, so with blocks of at
  // most 16 bytes each one is spread over three blocks or more.
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> small(1, 16);
  EXPECT_EQ(Read(body, [&] { return small(rng); }), whole);
}

TEST(MultiPartReader, ALargeBodyPassesInRandomBlocks) {
  // Two parts of 16 MiB each, fed in random blocks of 1 to 65536 bytes.
  const std::vector<TPart> parts = {FilePart("big/one.bin", TrickyData(16u << 20, 11)),
                                    FilePart("big/two.bin", TrickyData((16u << 20) + 3, 12))};
  const std::string body = Body(parts);
  std::mt19937 rng(99);
  std::uniform_int_distribution<size_t> size(1, 65536);
  const TFiles files = Read(body, [&] { return size(rng); });
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.at("big/one.bin") == parts[0].Data);
  EXPECT_TRUE(files.at("big/two.bin") == parts[1].Data);
}

TEST(MultiPartReader, AGibibyteBodyInRandomBlocksGivesIdenticalFiles) {
  // Four parts of 256 MiB (and a few bytes) each, made and fed a mebibyte at a time: the body
  // is never whole in memory. Each part's digest is taken while it is made and compared with
  // the file's.
  constexpr size_t cChunk = 1u << 20;
  constexpr int cParts = 4;
  TempDir dir("quarn-multipart-large-");
  TMultiPartReader reader(dir.Path(), "--" + cBoundary);
  std::mt19937 rng(2026);
  std::uniform_int_distribution<size_t> block(1, 65536);
  std::string pending;
  uint64_t total = 0;
  // Feeds all of `pending` but its last AKeep bytes, in random blocks.
  auto feed = [&](size_t AKeep) {
    size_t at = 0;
    // AKeep is subtracted only while more than that is left, so the unsigned arithmetic in the
    // next line cannot wrap; with less pending, nothing is fed.
    while (pending.size() - at > AKeep) {
      const size_t n = std::min(block(rng), pending.size() - at - AKeep);
      reader.ProcessBuffer(pending.data() + at, static_cast<int64_t>(n));
      at += n;
    }
    total += at;
    pending.erase(0, at);
  };
  std::vector<std::string> digests;
  pending = "--" + cBoundary + "\r\n";
  for (int p = 0; p < cParts; ++p) {
    pending += FilePart("large/part" + std::to_string(p) + ".bin", "").Header + "\r\n";
    TMD5Context md5;
    for (size_t k = 0; k < 256; ++k) {
      // The last chunk of part p is p bytes longer, so the four parts have different sizes and do
      // not all end on a mebibyte. The seed p * 1000 + k is different for every chunk, as k stays
      // below 256.
      std::string chunk = TrickyData(cChunk + (k == 255 ? size_t(p) : 0), static_cast<unsigned>(p * 1000 + k));
      md5.Update(chunk);
      pending += chunk;
      // The last 64 KiB stay pending so that the end of a part is fed together with the delimiter
      // and the next header, and random blocks can run across that border.
      feed(65536);
    }
    digests.push_back(BytesToHex(md5.Final(), true));
    pending += "\r\n--" + cBoundary + (p + 1 < cParts ? "\r\n" : "--\r\n");
  }
  // Nothing follows the closing boundary, so the held bytes must go out before Finish.
  feed(0);
  reader.Finish();
  EXPECT_GE(total, uint64_t(1) << 30);
  for (int p = 0; p < cParts; ++p) {
    const std::string file = dir / ("large/part" + std::to_string(p) + ".bin");
    std::error_code ec;
    // With an error code, a missing file yields a size that cannot match and fails the check
    // instead of throwing.
    EXPECT_EQ(fs::file_size(file, ec), cChunk * 256 + size_t(p)) << file;
    EXPECT_EQ(CalcFileMD5(file), digests[p]) << file;
  }
}

TEST(MultiPartReader, ADelimiterSplitAtEveryOffsetGivesTheSameFiles) {
  // The data of "x.txt" holds CR LF, "--" and five boundary bytes before it turns into "more", so
  // the reader must give back bytes it held as a possible delimiter.
  const std::string body = Body({FilePart("x.txt", "data\r\n--" + cBoundary.substr(0, 5) + "more"), FilePart("y.txt", "why")});
  const TFiles whole = Read(body);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole.at("x.txt"), "data\r\n--" + cBoundary.substr(0, 5) + "more");
  for (size_t cut = 1; cut < body.size(); ++cut) {
    bool first = true;
    EXPECT_EQ(Read(body, [&] {
                // The first block is cut bytes long; the second asks for the whole body and Read
                // trims it to the rest.
                const size_t n = first ? cut : body.size();
                first = false;
                return n;
              }),
              whole)
        << "cut at " << cut;
  }
  EXPECT_EQ(Read(body, [] { return size_t{1}; }), whole);
}

TEST(MultiPartReader, FileNamesStayUnderTheFolder) {
  // ".." steps are dropped, not resolved: "a/./../b.txt" becomes "a/b.txt", with "a" still there.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"..\\..\\x.txt", "x.txt"},   {"../../etc/passwd", "etc/passwd"}, {"/abs/olute.txt", "abs/olute.txt"},
      {".\\a\\\\b//c.txt", "a/b/c.txt"}, {"a/./../b.txt", "a/b.txt"},   {"plain name.txt", "plain name.txt"}};
  for (const auto& [given, stored] : names) {
    const TFiles files = Read(Body({FilePart(given, "content")}));
    EXPECT_EQ(files, (TFiles{{stored, "content"}})) << given;
  }
  // One name for each refusal: a drive, a control byte, and a name with nothing left once ".." is
  // dropped.
  for (const std::string& bad : std::vector<std::string>{"C:\\x.txt", "a\x01.txt", ".."}) {
    const std::string message = ThrownMessage([&] { Read(Body({FilePart(bad, "content")})); });
    EXPECT_NE(message.find("Invalid file name"), std::string::npos) << message;
  }
}

TEST(MultiPartReader, HeaderValues) {
  const std::string h = "Content-Disposition: form-data; name=\"f\"; filename=\"a;b.txt\"; filesize=12\r\n";
  EXPECT_EQ(TMultiPartReader::ExtractValueFromHeader(h, "name"), "f");
  EXPECT_EQ(TMultiPartReader::ExtractValueFromHeader(h, "filename"), "");  // cut at ";": no closing quote
  // No ";" follows, so the value runs to the end of the header and takes the line end with it.
  EXPECT_EQ(TMultiPartReader::ExtractValueFromHeader(h, "filesize"), "12\r\n");
  EXPECT_EQ(TMultiPartReader::ExtractValueFromHeader("x; filename=plain.txt; y", "filename"), "plain.txt");
  EXPECT_EQ(TMultiPartReader::ExtractValueFromHeader("x; nofile", "filename"), "");
}

TEST(MultiPartReader, AnnouncedSizesAreKept) {
  auto sized = [](const std::string& ASize, const std::string& AData) {
    TPart p = FilePart("s.bin", AData);
    p.Header = "Content-Disposition: form-data; name=\"f\"; filename=\"s.bin\"; filesize=" + ASize + "\r\n";
    return Body({p});
  };
  EXPECT_EQ(Read(sized("5", "12345")), (TFiles{{"s.bin", "12345"}}));
  EXPECT_EQ(Read(sized("0", "12345")), (TFiles{{"s.bin", "12345"}}));
  // "0" and "abc" are not numbers above 0, so they set no limit and all five bytes are stored.
  EXPECT_EQ(Read(sized("abc", "12345")), (TFiles{{"s.bin", "12345"}}));
  EXPECT_EQ(ThrownMessage([&] { Read(sized("4", "12345")); }), "File size is invalid");
  // Every oversized part fails, not only the first.
  TPart ok = FilePart("ok.bin", "1");
  TPart big = FilePart("big.bin", "123");
  big.Header = "Content-Disposition: form-data; filename=\"big.bin\"; filesize=2\r\n";
  EXPECT_EQ(ThrownMessage([&] { Read(Body({ok, big, big})); }), "File size is invalid");
}

TEST(MultiPartReader, AHeaderOverTheBufferFailsTheRequest) {
  const std::string line = "--" + cBoundary + "\r\n";
  auto withHeaderOf = [&](size_t ATotal) {
    TPart p = FilePart("h.txt", "data");
    // Pad with one more header line so that boundary line + header + blank line is ATotal.
    const size_t used = line.size() + p.Header.size() + 2;
    // The 9 is "X-Pad: " (7 bytes) plus CR LF. For 4096, 145 bytes are already used, so 3942 "p"
    // are added.
    p.Header += "X-Pad: " + std::string(ATotal - used - 9, 'p') + "\r\n";
    return Body({p, FilePart("after.txt", "after")});
  };
  // The limit is inclusive: 4096 bytes pass, 4097 fail.
  EXPECT_EQ(Read(withHeaderOf(4096)).size(), 2u);
  for (size_t total : {4097u, 9000u, 20000u})
    EXPECT_EQ(ThrownMessage([&] { Read(withHeaderOf(total)); }), "The header of a multipart section is too long") << total;
  // The last part's header too.
  TPart last = FilePart("last.txt", "data");
  last.Header += "X-Pad: " + std::string(5000, 'p') + "\r\n";
  EXPECT_EQ(ThrownMessage([&] { Read(Body({last})); }), "The header of a multipart section is too long");
}

}  // namespace
}  // namespace quarn
