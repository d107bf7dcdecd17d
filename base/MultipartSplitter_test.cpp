#include "base/MultipartSplitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "tests/support/MultipartBodies.h"

namespace quarn {
namespace {

using test_support::Multipart;
using test_support::TPart;

struct TSeen {
  int32_t Index;
  std::string Header;
  std::string Body;
  bool Streamed;
};

// Feeds a body in pieces of `chunk` bytes; sections whose header names "file" go to a
// stream.
std::vector<TSeen> ReadSections(const std::string& boundary, const std::string& body, size_t chunk,
                                TMultipartLimits limits = {}) {
  std::vector<TSeen> seen;
  std::unique_ptr<TMemoryStream> target;
  TMultipartSplitter reader("--" + boundary, limits);
  reader.OnBodyTarget = [&](const TMultipartSection& s) -> TStream* {
    if (s.Header.find("name=\"file\"") == std::string::npos) return nullptr;
    target = std::make_unique<TMemoryStream>();
    return target.get();
  };
  reader.OnSection = [&](TMultipartSection& s) {
    TSeen item{s.Index, s.Header, s.Body, s.BodyStream != nullptr};
    if (s.BodyStream) item.Body = std::string(target->View());
    EXPECT_EQ(s.BodySize, static_cast<int64_t>(item.Body.size()));
    seen.push_back(std::move(item));
  };
  for (size_t at = 0; at < body.size(); at += chunk)
    reader.WriteBuffer(body.data() + at, static_cast<int64_t>(std::min(chunk, body.size() - at)));
  reader.Finish();
  return seen;
}

TEST(MultipartSplitter, SectionsInOrder) {
  const std::string b = "----b0undary";
  const std::string body =
      "preamble to ignore\r\n" +
      Multipart(b, {{"PVX$TABLE_NAME", "Docs"}, {"note", "line one\r\nline two\r\n\r\n"}, {"file", "ab\r\n--x", "a.bin", true}}) +
      "epilogue";
  for (size_t chunk : {body.size(), size_t(1), size_t(2), size_t(3), size_t(7), size_t(13), size_t(64)}) {
    std::vector<TSeen> seen = ReadSections(b, body, chunk);
    ASSERT_EQ(seen.size(), 3u) << chunk;
    EXPECT_EQ(seen[0].Index, 0);
    EXPECT_EQ(seen[0].Header, "\r\nContent-Disposition: form-data; name=\"PVX$TABLE_NAME\"\r\n\r\n");
    EXPECT_EQ(seen[0].Body, "Docs");
    EXPECT_EQ(seen[1].Index, 1);
    // One final CR LF is the boundary's; the others are the value's.
    EXPECT_EQ(seen[1].Body, "line one\r\nline two\r\n\r\n");
    EXPECT_EQ(seen[2].Index, 2);
    EXPECT_TRUE(seen[2].Streamed);
    EXPECT_FALSE(seen[0].Streamed);
    // Text that only looks like a boundary stays in the content.
    EXPECT_EQ(seen[2].Body, "ab\r\n--x");
  }
}

TEST(MultipartSplitter, LargeContentInAnyPieces) {
  const std::string b = "big";
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  // Bytes that begin like the boundary, right before the real one.
  content += "\r\n--bi";
  const std::string body = Multipart(b, {{"file", content, "x.bin", true}, {"after", "ok"}});
  for (size_t chunk : {body.size(), size_t(65536), size_t(65537), size_t(4093)}) {
    std::vector<TSeen> seen = ReadSections(b, body, chunk);
    ASSERT_EQ(seen.size(), 2u) << chunk;
    EXPECT_TRUE(seen[0].Streamed);
    EXPECT_TRUE(seen[0].Body == content) << chunk;
    EXPECT_EQ(seen[1].Body, "ok") << chunk;
  }
}

TEST(MultipartSplitter, OddAndBrokenBodies) {
  const std::string b = "XyZ";
  const std::string B = "--" + b;
  struct Case {
    std::string Title;
    std::string Body;
    std::vector<std::string> Bodies;  // of the sections that count
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"no boundary at all", "just some text\r\n\r\nmore", {}},
      {"only the closing boundary", B + "--\r\n", {}},
      {"a section without a blank line", B + "\r\nContent-Disposition: form-data; name=\"a\"\r\nvalue\r\n" + B + "--", {}},
      {"a section without headers", B + "\r\n\r\nbare\r\n" + B + "--", {"bare"}},
      {"cut off in the header", B + "\r\nContent-Disposition: form-da", {}},
      {"cut off in the body", B + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhalf a val", {}},
      {"a body of one byte", B + "\r\nX: y\r\n\r\nz" + B, {"z"}},
      {"a body of just CR LF", B + "\r\nX: y\r\n\r\n\r\n" + B, {""}},
      {"a body without the final CR LF", B + "\r\nX: y\r\n\r\nvalue" + B, {"value"}},
      {"an empty body", B + "\r\nX: y\r\n\r\n" + B, {""}},
      {"boundaries back to back", B + B + B + "\r\nX: y\r\n\r\nv\r\n" + B, {"v"}},
      {"zero bytes", B + std::string("\r\nX: \0y\r\n\r\n\0\0\r\n", 15) + B + "--", {std::string("\0\0", 2)}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t(1), size_t(5), size_t(4096)}) {
      std::vector<TSeen> seen;
      ASSERT_NO_THROW(seen = ReadSections(b, c.Body, chunk)) << c.Title;
      std::vector<std::string> bodies;
      for (const TSeen& s : seen) bodies.push_back(s.Body);
      EXPECT_EQ(bodies, c.Bodies) << c.Title << " / chunk " << chunk;
    }
  }
}

TEST(MultipartSplitter, LimitsAreKept) {
  const std::string b = "lim";
  TMultipartLimits limits;
  limits.MaxSections = 3;
  limits.MaxFieldSize = 10;
  limits.MaxHeaderSize = 64;
  // Three sections and the closing boundary pass.
  EXPECT_EQ(ReadSections(b, Multipart(b, {{"a", "1"}, {"b", "2"}, {"c", "3"}}), 4096, limits).size(), 3u);
  // A fourth is too many.
  EXPECT_THROW(ReadSections(b, Multipart(b, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}), 7, limits),
               EMultipartError);
  // A field held in memory may not grow without bound...
  EXPECT_THROW(ReadSections(b, Multipart(b, {{"a", std::string(11, 'x')}}), 3, limits), EMultipartError);
  // ... a streamed content may.
  std::vector<TSeen> big = ReadSections(b, Multipart(b, {{"file", std::string(5000, 'x')}}), 100, limits);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].Body.size(), 5000u);
  // An endless header makes its section void and nothing else.
  const std::string longHeader = "--" + b + "\r\nX: " + std::string(1000, 'h') + "\r\n\r\nv\r\n--" + b +
                                 "\r\nContent-Disposition: form-data; name=\"ok\"\r\n\r\nfine\r\n--" + b + "--";
  std::vector<TSeen> seen = ReadSections(b, longHeader, 16, limits);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Body, "fine");
}

TEST(MultipartSplitter, RandomBytesNeverCrashTheReader) {
  const std::string b = "rnd";
  const std::string pieces[] = {"--rnd", "--rnd--", "\r\n", "\r\n\r\n", "name=\"file\"", "x", "\0", "-", "--r"};
  std::mt19937 random(12345);
  for (int round = 0; round < 400; ++round) {
    std::string body;
    const int n = static_cast<int>(random() % 40);
    for (int i = 0; i < n; ++i) body += pieces[random() % std::size(pieces)];
    TMultipartLimits limits;
    limits.MaxSections = 8;
    limits.MaxFieldSize = 16;
    std::vector<TSeen> whole;
    bool wholeThrew = false;
    try {
      whole = ReadSections(b, body, body.size() + 1, limits);
    } catch (const EMultipartError&) {
      wholeThrew = true;
    }
    // Any split of the same bytes gives the same sections.
    const size_t chunk = 1 + random() % 5;
    bool pieceThrew = false;
    std::vector<TSeen> split;
    try {
      split = ReadSections(b, body, chunk, limits);
    } catch (const EMultipartError&) {
      pieceThrew = true;
    }
    ASSERT_EQ(wholeThrew, pieceThrew) << round;
    ASSERT_EQ(whole.size(), split.size()) << round;
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(whole[i].Header, split[i].Header) << round;
      EXPECT_EQ(whole[i].Body, split[i].Body) << round;
    }
  }
}

// The one search: the first occurrence at or after a place; none for an empty text or a
// place past the end.
TEST(MultipartSplitter, TheOneSearchOfABoundary) {
  EXPECT_EQ(TMultipartSplitter::FindBoundary("abcabc", "bc"), 1u);
  EXPECT_EQ(TMultipartSplitter::FindBoundary("abcabc", "bc", 2), 4u);
  EXPECT_EQ(TMultipartSplitter::FindBoundary("abcabc", "bc", 5), std::string_view::npos);
  EXPECT_EQ(TMultipartSplitter::FindBoundary("abcabc", "", 0), std::string_view::npos);
  EXPECT_EQ(TMultipartSplitter::FindBoundary("abc", "c", 9), std::string_view::npos);
  EXPECT_THROW(TMultipartSplitter("--"), EMultipartError);
}

// Each section says where it lies in the body; unsplit, a section is its bytes whole; a
// receiver that stops the reading gets no more sections, whatever comes.
TEST(MultipartSplitter, WhereSectionsLieUnsplitSectionsAndAStop) {
  const std::string body = "pre\r\n--XY\r\nH: a\r\n\r\none\r\n--XY\r\nH: b\r\n\r\ntwo\r\n--XY--\r\n";
  for (const bool split : {true, false}) {
    for (size_t chunk : {body.size(), size_t(1), size_t(3)}) {
      SCOPED_TRACE(std::string(split ? "split" : "whole") + " in pieces of " + std::to_string(chunk));
      TMultipartLimits limits;
      limits.SplitHeaders = split;
      TMultipartSplitter reader("--XY", limits);
      std::vector<TMultipartSection> seen;
      reader.OnSection = [&](TMultipartSection& s) { seen.push_back(s); };
      for (size_t at = 0; at < body.size(); at += chunk)
        reader.WriteBuffer(body.data() + at, static_cast<int64_t>(std::min(chunk, body.size() - at)));
      reader.Finish();
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].Start, 9);
      EXPECT_EQ(seen[0].End, static_cast<int64_t>(body.find("--XY", 9)));
      EXPECT_EQ(seen[1].Start, seen[0].End + 4);
      EXPECT_EQ(seen[1].End, static_cast<int64_t>(body.rfind("--XY")));
      if (split) {
        EXPECT_EQ(seen[0].Header, "\r\nH: a\r\n\r\n");
        EXPECT_EQ(seen[0].Body, "one");
      } else {
        EXPECT_EQ(seen[0].Header, "");
        EXPECT_EQ(seen[0].Body, "\r\nH: a\r\n\r\none\r\n");
        EXPECT_EQ(seen[1].Body, "\r\nH: b\r\n\r\ntwo\r\n");
      }
    }
  }
  TMultipartSplitter reader("--XY");
  int sections = 0;
  reader.OnSection = [&](TMultipartSection&) {
    ++sections;
    reader.Stop();
  };
  EXPECT_EQ(reader.Write(body.data(), static_cast<int64_t>(body.size())), static_cast<int64_t>(body.size()));
  EXPECT_EQ(reader.Write(body.data(), static_cast<int64_t>(body.size())), static_cast<int64_t>(body.size()));
  reader.Finish();
  EXPECT_EQ(sections, 1);
}

// With a stream for fields: a field past what one keeps in memory, or one that would take the
// body's fields together past theirs, moves to the stream whole (what memory held first), in
// any pieces; small ones stay in memory; a moved field is still bounded; without a stream
// (the receiver gives none) a field stays in memory.
TEST(MultipartSplitter, FieldsPastWhatMemoryKeepsMoveToTheirStream) {
  const std::string b = "fld";
  TMultipartLimits limits;
  limits.FieldBytesInMemory = 8;
  limits.FieldsInMemory = 20;
  limits.MaxFieldSize = 64;
  struct TSeen {
    std::string Name, Body;
    bool Moved;
  };
  const auto read = [&](const std::string& ABody, size_t AChunk, bool AGiveStream) {
    std::vector<TSeen> seen;
    TMemoryStream moved;
    int64_t from = 0;
    TMultipartSplitter reader("--" + b, limits);
    reader.OnFieldTarget = [&](const TMultipartSection&) -> TStream* {
      if (!AGiveStream) return nullptr;
      from = moved.GetSize();
      return &moved;
    };
    reader.OnSection = [&](TMultipartSection& s) {
      const size_t at = s.Header.find("name=\"") + 6;
      TSeen item{s.Header.substr(at, s.Header.find('"', at) - at), s.Body, s.BodyStream == &moved};
      if (item.Moved) item.Body = std::string(moved.View().substr(static_cast<size_t>(from), static_cast<size_t>(s.BodySize)));
      EXPECT_EQ(s.BodySize, static_cast<int64_t>(item.Body.size()));
      seen.push_back(item);
    };
    for (size_t at = 0; at < ABody.size(); at += AChunk)
      reader.WriteBuffer(ABody.data() + at, static_cast<int64_t>(std::min(AChunk, ABody.size() - at)));
    reader.Finish();
    return seen;
  };
  const std::string body = Multipart(b, {{"a", "12345678"},            // just what one keeps
                                         {"b", "123456789\r\nxy"},     // past it
                                         {"c", "1234567"},             // fields together: 15
                                         {"d", "12345"},               // ... 20
                                         {"e", "1"}});                 // ... past 20
  for (size_t chunk : {body.size(), size_t(1), size_t(4)}) {
    SCOPED_TRACE(chunk);
    const std::vector<TSeen> seen = read(body, chunk, true);
    ASSERT_EQ(seen.size(), 5u);
    const std::vector<std::string> bodies = {"12345678", "123456789\r\nxy", "1234567", "12345", "1"};
    const std::vector<bool> moved = {false, true, false, false, true};
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].Body, bodies[i]) << seen[i].Name;
      EXPECT_EQ(seen[i].Moved, moved[i]) << seen[i].Name;
    }
    // Without a stream every field stays in memory.
    for (const TSeen& s : read(body, chunk, false)) EXPECT_FALSE(s.Moved) << s.Name;
  }
  // A moved field is still a field: past MaxFieldSize the body is refused.
  EXPECT_THROW(read(Multipart(b, {{"big", std::string(65, 'x')}}), 7, true), EMultipartError);
  EXPECT_EQ(read(Multipart(b, {{"big", std::string(64, 'x')}}), 7, true).at(0).Body, std::string(64, 'x'));
}

}  // namespace
}  // namespace quarn
