// Archives read once and written from entries: the reader checks the directory before
// anything is unpacked and unpacks only the entries asked for, each checked as it comes; an
// archive written from a reader's entries takes their compressed bytes as they are, and only
// entries of a method that not every client reads are packed again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/SystemUtilities.h"
#include "tests/support/CraftedZip.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::CraftZip;
using test_support::ReadFile;
using test_support::StoredZipEntries;
using test_support::TCraftedEntry;
using test_support::TempDir;
using test_support::ThrownMessage;
using test_support::TStoredZipEntry;

// Text that deflates: level 1 and level 9 give different bytes for it.
std::string Text(size_t ALines) {
  std::string text;
  for (size_t i = 0; i < ALines; ++i)
    text += "line " + std::to_string(i * 7919 % 1000) + " of a design file, net N" + std::to_string(i % 613) + "\n";
  return text;
}

// Bytes that deflate does not make smaller.
std::string Noise(size_t ASize) {
  std::string bytes(ASize, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return bytes;
}

// The message of what AAction raised; empty when it raised nothing.
std::string Raised(const std::function<void()>& AAction) {
  const std::string message = ThrownMessage(AAction);
  return message == "<no exception>" ? std::string() : message;
}

const TStoredZipEntry* Find(const std::vector<TStoredZipEntry>& AEntries, const std::string& AName) {
  for (const TStoredZipEntry& e : AEntries)
    if (e.Name == AName) return &e;
  return nullptr;
}

constexpr uint32_t cPlainFile = static_cast<uint32_t>(S_IFREG | 0644) << 16;

TEST(ZipArchiveCopy, CopiedEntriesKeepTheirCompressedBytesAndOnlyOtherMethodsArePackedAgain) {
  TempDir dir("quarn-zipcopy-");
  const std::string text = Text(20000);
  const std::string noise = Noise(100000);
  const time_t dated = 1700000000;
  CraftZip(dir / "sent.zip",
           {{"Release.xml", "<x/>"},
            {"Files/A/level1.txt", text, ZIP_CM_DEFLATE, 1, 0, false, dated},
            {"Files/A/level9.txt", text, ZIP_CM_DEFLATE, 9},
            {"Files/A/stored.bin", noise, ZIP_CM_STORE, 0},
            {"Files/B/bzip2.txt", text, ZIP_CM_BZIP2, 9},
            // A sender's link: copied, it is a plain file all the same.
            {"Files/B/link", "../../etc/passwd", ZIP_CM_STORE, 0, static_cast<uint32_t>(S_IFLNK | 0777) << 16}});
  const std::vector<TStoredZipEntry> sent = StoredZipEntries(dir / "sent.zip");
  ASSERT_EQ(sent.size(), 6u);

  TZipArchiveReader reader(dir / "sent.zip");
  ASSERT_EQ(reader.Entries().size(), 6u);
  std::vector<TZipArchiveEntry> entries;
  for (size_t i = 1; i < reader.Entries().size(); ++i)
    entries.push_back({reader.Entries()[i].Path.substr(6), &reader, i, {}});
  WriteZipArchive(dir / "copy.zip", entries);

  const std::vector<TStoredZipEntry> copied = StoredZipEntries(dir / "copy.zip");
  ASSERT_EQ(copied.size(), 5u);
  for (size_t i = 0; i < copied.size(); ++i) {
    const TStoredZipEntry& from = sent[i + 1];
    const TStoredZipEntry& to = copied[i];
    SCOPED_TRACE(from.Name);
    EXPECT_EQ(to.Name, from.Name.substr(6));  // in the order given
    EXPECT_EQ(to.Bytes, from.Bytes);
    EXPECT_EQ(to.MTime, from.MTime);
    EXPECT_EQ(to.Attributes, cPlainFile);
    if (from.Method == ZIP_CM_BZIP2) {
      EXPECT_EQ(to.Method, ZIP_CM_DEFLATE);
    } else {
      EXPECT_EQ(to.Method, from.Method);
      EXPECT_EQ(to.Compressed, from.Compressed);
    }
  }
  EXPECT_EQ(copied[0].MTime, dated);
  // Level 1 and level 9 bytes differ: each copy kept its own.
  EXPECT_NE(Find(copied, "A/level1.txt")->Compressed, Find(copied, "A/level9.txt")->Compressed);
  EXPECT_EQ(ZipArchiveFault(dir / "copy.zip"), "");
}

TEST(ZipArchiveCopy, CopiesAndLocalFilesMixInTheOrderGiven) {
  TempDir dir("quarn-zipcopy-");
  CraftZip(dir / "sent.zip", {{"a.txt", "from the archive"}, {"b.txt", "second"}});
  test_support::WriteFile(dir / "local.png", "a local image");
  TZipArchiveReader reader(dir / "sent.zip");
  WriteZipArchive(dir / "out.zip", {{"z/b.txt", &reader, 1, {}},
                                    {"Images/x.png", nullptr, 0, dir / "local.png"},
                                    {"a.txt", &reader, 0, {}}});
  const std::vector<TStoredZipEntry> out = StoredZipEntries(dir / "out.zip");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Name, "z/b.txt");
  EXPECT_EQ(out[0].Bytes, "second");
  EXPECT_EQ(out[1].Name, "Images/x.png");
  EXPECT_EQ(out[1].Bytes, "a local image");
  EXPECT_EQ(out[1].Method, ZIP_CM_DEFLATE);
  EXPECT_EQ(out[2].Bytes, "from the archive");
  // No entry at all: the end-of-directory record alone, replacing what was there.
  WriteZipArchive(dir / "out.zip", {});
  EXPECT_EQ(ReadFile(dir / "out.zip").size(), 22u);
}

TEST(ZipArchiveCopy, EncryptedAndFolderEntriesAreNeverCopied) {
  TempDir dir("quarn-zipcopy-");
  CraftZip(dir / "sent.zip", {{"secret.txt", "hidden", ZIP_CM_DEFLATE, 1, 0, true}, {"folder/", ""}});
  TZipArchiveReader reader(dir / "sent.zip");
  for (size_t i = 0; i < 2; ++i) {
    const std::string message = Raised([&] { WriteZipArchive(dir / "out.zip", {{"x", &reader, i, {}}}); });
    EXPECT_NE(message, "") << i;
    EXPECT_FALSE(fs::exists(dir / "out.zip")) << i;
  }
}

TEST(ZipArchiveReader, ThePathsOfAnArchiveAreCheckedBeforeAnythingIsUnpacked) {
  TempDir dir("quarn-zipread-");
  struct TCase {
    std::string Name;
    std::vector<TCraftedEntry> Entries;
    std::string Fault;  // in the message; empty: opens
  };
  const std::vector<TCase> cases = {
      {"a file and a folder of one name", {{"A/x", "1"}, {"A/x/y", "2"}}, "\"A/x\" both as a file and as a folder"},
      {"a folder entry and a file of one name", {{"A/", ""}, {"A", "1"}}, "\"A\" both as a file and as a folder"},
      {"a name that climbs out", {{"ok", "1"}, {"../x", "2"}}, "leads outside the target folder"},
      {"one path twice, the same way", {{"A/x", "1"}, {"A//x", "2"}, {"A/", ""}}, ""},
      // No volume takes a name of more than 255 bytes: refused as such, never as the volume's
      // failure where the file would be made.
      {"a name of more than 255 bytes",
       {{"ok", "1"}, {"Files/" + std::string(256, 'n') + ".txt", "2"}},
       "holds the entry \"Files/" + std::string(58, 'n') + "...[cut 202 bytes]\", a name with a part of more than 255 "
       "bytes"},
      {"a folder of more than 255 bytes", {{std::string(300, 'd') + "/x", "2"}}, "a name with a part of more than 255"},
      {"a name of 255 bytes", {{"A/x", "1"}, {"A//x", "2"}, {std::string(255, 'n'), "3"}}, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CraftZip(dir / "case.zip", c.Entries);
    const std::string message = Raised([&] {
      TZipArchiveReader reader(dir / "case.zip");
      ZIP_SynUncompressFile(dir / "case.zip", dir / "out");
    });
    if (c.Fault.empty()) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(ReadFile(dir / "out/A/x"), "2");  // the last of a path is what stays
    } else {
      EXPECT_NE(message.find(c.Fault), std::string::npos) << message;
      EXPECT_FALSE(fs::exists(dir / "out")) << "nothing unpacked";
    }
    fs::remove_all(dir / "out");
  }
}

// A link is told from the attributes a Unix sender gave it; what other senders wrote, or a
// Unix sender's files and folders, are no links.
TEST(ZipArchiveReader, TellsTheLinksOfAUnixSender) {
  TempDir dir("quarn-zipread-");
  const auto mode = [](mode_t AMode) { return static_cast<uint32_t>(AMode) << 16; };
  CraftZip(dir / "links.zip", {{"A/link", "/etc/passwd", ZIP_CM_STORE, 0, mode(S_IFLNK | 0777)},
                               {"A/file", "bytes", ZIP_CM_DEFLATE, 1, mode(S_IFREG | 0644)},
                               {"A/plain", "bytes"},
                               {"B/", ""}});
  TZipArchiveReader reader(dir / "links.zip");
  std::vector<std::string> links;
  for (const TZipArchiveReader::TEntry& entry : reader.Entries())
    if (entry.Link) links.push_back(entry.Path);
  EXPECT_EQ(links, (std::vector<std::string>{"A/link"}));
}

// Only the entries asked for are unpacked: an entry whose bytes are broken fails only when it
// is read, and then with no file of its name left.
TEST(ZipArchiveReader, EachEntryIsCheckedWhenItIsReadAndOnlyThen) {
  TempDir dir("quarn-zipread-");
  const std::string good = Text(200);
  const std::string stored = "these bytes are stored as they are, and one of them is changed";
  CraftZip(dir / "sent.zip", {{"good.txt", good}, {"broken.txt", stored, ZIP_CM_STORE, 0}});
  std::string bytes = ReadFile(dir / "sent.zip");
  const size_t at = bytes.find(stored);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 5] = 'X';
  test_support::WriteFile(dir / "sent.zip", bytes);

  TZipArchiveReader reader(dir / "sent.zip");
  std::string read;
  reader.ReadEntry(0, [&](const char* AData, size_t ACount) { read.append(AData, ACount); });
  EXPECT_EQ(read, good);
  const std::string message = Raised([&] { reader.ReadEntry(1, [](const char*, size_t) {}); });
  EXPECT_NE(message.find("broken.txt"), std::string::npos) << message;
  EXPECT_NE(Raised([&] { reader.ExtractEntry(1, dir.Path(), "broken.txt"); }), "");
  EXPECT_FALSE(fs::exists(dir / "broken.txt"));
  reader.ExtractEntry(0, dir.Path(), "sub/good.txt");
  EXPECT_EQ(ReadFile(dir / "sub/good.txt"), good);
  // A target that is no plain relative path is refused.
  for (const std::string target : {"../good.txt", "/tmp/good.txt", "a/./b", ""})
    EXPECT_NE(Raised([&] { reader.ExtractEntry(0, dir.Path(), target); }), "") << target;
}

// What the entries unpack to is counted against the limits over every entry read, whatever
// their directory declares.
TEST(ZipArchiveReader, TheLimitsCountWhatIsUnpacked) {
  TempDir dir("quarn-zipread-");
  const std::string text = Text(100);
  CraftZip(dir / "sent.zip", {{"a.txt", text}, {"b.txt", text}});
  EXPECT_NE(Raised([&] { TZipArchiveReader reader(dir / "sent.zip", {1, uint64_t(1) << 20}); }), "");
  EXPECT_NE(Raised([&] { TZipArchiveReader reader(dir / "sent.zip", {10, text.size() * 2 - 1}); }), "");
  TZipArchiveReader reader(dir / "sent.zip", {10, text.size() * 2});
  for (int round = 0; round < 2; ++round) reader.ReadEntry(round, [](const char*, size_t) {});
  // Read once more, the same bytes count again.
  const std::string message = Raised([&] { reader.ReadEntry(0, [](const char*, size_t) {}); });
  EXPECT_NE(message.find("more than the size allowed"), std::string::npos) << message;
}

}  // namespace
}  // namespace quarn
