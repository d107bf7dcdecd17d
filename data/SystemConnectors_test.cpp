/*
 * Exercises the data layer's blob column values, field formatting and serialisable row object,
 * with memory streams and a temporary folder in place of a database. The blob tests mostly make a
 * round trip: a TDBFileBlob over a raw stream is filled, SaveToDBField writes the column bytes,
 * and another blob built on the same stream parses them back. An embedded column carries the
 * content in those bytes; a linked one carries a header there and keeps the content in a file
 * under the host's root directory. Several tests install callbacks in global hooks, which have to
 * be cleared again before the next test runs.
 */
#include "data/SystemConnectors.h"
#include "server/SystemServerJSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/CommonUtils.h"
#include "base/SystemHelperMethods.h"
#include "base/SystemUtilities.h"
#include "base/pvx_json.h"
#include "server/SystemCatalog.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

std::string Bytes(TMemoryStream& s) { return std::string(s.View()); }

// Appends four bytes, lowest first. The cast to unsigned keeps the shift well defined for negative
// values: -5 becomes FB FF FF FF.
void PutInt(std::string& s, int32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
}
// A string is its byte count followed by the bytes, with no terminator: "txt" becomes 03 00 00 00
// 74 78 74.
void PutStr(std::string& s, const std::string& v) {
  PutInt(s, static_cast<int32_t>(v.size()));
  s += v;
}
// Copies the bit pattern instead of converting the number, then shifts it out lowest byte first,
// so the result doesn't depend on the byte order of the machine. No length is written here; the
// caller puts the 8 in front.
void PutDate(std::string& s, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  for (int i = 0; i < 8; ++i) s += static_cast<char>(bits >> (8 * i));
}

TMemoryStream StreamOf(const std::string& bytes) {
  TMemoryStream m;
  if (!bytes.empty()) m.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position behind the last byte, where a reader would find nothing.
  m.Seek(0, TSeekOrigin::soBeginning);
  return m;
}

// A default column description counts as embedded; linked tests have to switch BlobIsEmbedded off
// themselves.
TDBColumnInfo Embedded() { return TDBColumnInfo{}; }

// ---------------------------------------------------------------------------------------
// The tagged format.

TEST(FileBlob, WritesTheTaggedFormat) {
  TMemoryStream raw;
  TDBFileBlob blob(&raw, Embedded());
  blob.Description = "a.txt";
  blob.Extension = "txt";
  blob.LastModified = 44000.5;
  blob.CreationDate = 43000.25;
  blob.Attributes[0] = 7;
  // The first and last of the sixteen slots are set, one of them negative, so a lost slot, a
  // swapped order or a lost sign would show in the bytes.
  blob.Attributes[15] = -1;
  blob.Data->WriteString("hello");
  ASSERT_TRUE(blob.SaveToDBField(nullptr));
  std::string expected;
  // Each entry is a tag byte, a length and that many bytes. Tag 02, the linked file name, is
  // missing from the expected bytes because the name is empty here.
  expected += '\x01';
  PutStr(expected, "a.txt");
  expected += '\x03';
  PutStr(expected, "txt");
  expected += '\x04';
  // Values of fixed size carry a length too: 8 for a date, 64 for sixteen attributes of 4 bytes.
  // That lets a reader step over a tag it doesn't know.
  PutInt(expected, 8);
  PutDate(expected, 44000.5);
  expected += '\x05';
  PutInt(expected, 8);
  PutDate(expected, 43000.25);
  expected += '\x06';
  PutInt(expected, 64);
  for (int i = 0; i < 16; ++i) PutInt(expected, i == 0 ? 7 : i == 15 ? -1 : 0);
  expected += '\x07';
  PutStr(expected, "hello");
  // The end tag stands alone, without a length.
  expected += '\xFF';
  EXPECT_EQ(Bytes(raw), expected);
  EXPECT_EQ(raw.GetPosition(), 0);

  // The third argument makes the constructor read the stream; the fourth, when true, limits that
  // to the header and leaves Data empty.
  TDBFileBlob back(&raw, Embedded(), true, false);
  EXPECT_EQ(back.Description, "a.txt");
  EXPECT_EQ(back.Extension, "txt");
  EXPECT_EQ(back.LastModified, 44000.5);
  EXPECT_EQ(back.CreationDate, 43000.25);
  EXPECT_EQ(back.Attributes, blob.Attributes);
  EXPECT_EQ(Bytes(*back.Data), "hello");
  EXPECT_FALSE(back.IsModified(&blob));
}

// Whatever was read before the odd spot has to survive it. Each case therefore starts with a good
// description and then skips, ends early or breaks off, without an exception reaching the test.
TEST(FileBlob, ReadingDamagedAndUnusualHeaders) {
  struct Case {
    std::string Name;
    std::string Bytes;
    std::string Description, Extension, Data;
  };
  std::string unknown;
  unknown += '\x01';
  PutStr(unknown, "d");
  unknown += '\x09';  // not in the table: skipped with its length
  PutStr(unknown, "skip me");
  unknown += '\x03';
  PutStr(unknown, ".pdf");  // a leading point is dropped
  unknown += '\x07';
  PutStr(unknown, "xy");
  unknown += '\xFF';
  std::string noEnd;
  noEnd += '\x01';
  PutStr(noEnd, "only");
  std::string damaged;
  damaged += '\x01';
  PutStr(damaged, "kept");
  damaged += '\x03';
  PutInt(damaged, 1 << 30);  // longer than the stream
  // Only these three bytes follow a claimed length of 1073741824. They must not turn up as a
  // partial extension, so the case expects an empty one.
  damaged += "abc";
  std::string negative;
  negative += '\x01';
  PutStr(negative, "kept too");
  negative += '\x07';
  // Taken as unsigned, -5 would be a count of 4294967291. The content has to stay empty and the
  // description read before it has to stay.
  PutInt(negative, -5);
  const std::vector<Case> cases = {
      {"unknown tag", unknown, "d", "pdf", "xy"},
      {"no end tag", noEnd, "only", "", ""},
      {"damaged length", damaged, "kept", "", ""},
      {"negative length", negative, "kept too", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream raw = StreamOf(c.Bytes);
    TDBFileBlob blob(&raw, Embedded(), true, false);
    EXPECT_EQ(blob.Description, c.Description);
    EXPECT_EQ(blob.Extension, c.Extension);
    EXPECT_EQ(Bytes(*blob.Data), c.Data);
  }
}

TEST(FileBlob, EmptyStreamKeepsConstructionDefaults) {
  TMemoryStream raw;
  const TDateTime before = Now();
  TDBFileBlob blob(&raw, Embedded(), true, false);
  EXPECT_TRUE(blob.IsEmpty());
  // A TDateTime counts days, so 1.0 / 86400 allows one second of slack against the time taken
  // before construction.
  EXPECT_GE(blob.LastModified, before - 1.0 / 86400);
  EXPECT_GE(blob.CreationDate, before - 1.0 / 86400);
  EXPECT_EQ(blob.Description, "");
}

// The end tag lies behind the content, so a header read has to step over the 100000 bytes by their
// length instead of stopping at tag 07.
TEST(FileBlob, HeaderOnlySkipsTheContent) {
  TMemoryStream raw;
  {
    TDBFileBlob blob(&raw, Embedded());
    blob.Description = "big.bin";
    blob.Data->WriteString(std::string(100000, 'z'));
    ASSERT_TRUE(blob.SaveToDBField(nullptr));
  }
  TDBFileBlob header(&raw, Embedded(), true, true);
  EXPECT_EQ(header.Description, "big.bin");
  EXPECT_EQ(header.Data->GetSize(), 0);
  EXPECT_EQ(raw.GetPosition(), raw.GetSize());  // past the content, end tag read
}

// Reading at the end gives a default value instead of failing: zero, an empty string or, for a
// date, the present time. That is why a blob read from an empty stream can't be told from a new
// one by its dates.
TEST(FileBlob, StreamPrimitivesAtTheEnd) {
  TMemoryStream empty;
  const TDateTime before = Now();
  EXPECT_TRUE(EOS(empty));
  EXPECT_EQ(ReadInteger(empty), 0);
  EXPECT_EQ(ReadString(empty), "");
  EXPECT_EQ(ReadByte(empty), 0);
  const TDateTime d = ReadServerDateTime(empty);
  EXPECT_GE(d, before - 1.0 / 86400);  // the current time, not zero
  TMemoryStream s;
  WriteInteger(s, -2);
  WriteString(s, "x");
  // 200 is above 127, so it comes back unchanged only if bytes are handled as unsigned.
  WriteByte(s, 200);
  WriteDateTime(s, 1.5);
  s.Seek(0, TSeekOrigin::soBeginning);
  EXPECT_EQ(ReadInteger(s), -2);
  EXPECT_EQ(ReadString(s), "x");
  EXPECT_EQ(ReadByte(s), 200);
  EXPECT_EQ(ReadServerDateTime(s), 1.5);
  EXPECT_TRUE(EOS(s));
}

// SaveToDBField answers false when the header equals that of the blob passed in, and leaves the
// column bytes alone. Since a failed store also answers false, the result alone doesn't tell a
// caller which of the two happened.
TEST(FileBlob, UnchangedBlobIsNotStored) {
  TMemoryStream raw;
  {
    TDBFileBlob blob(&raw, Embedded());
    blob.Description = "a";
    blob.Data->WriteString("1");
    ASSERT_TRUE(blob.SaveToDBField(nullptr));
  }
  const std::string stored = Bytes(raw);
  TDBFileBlob org(&raw, Embedded(), true, false);
  TDBFileBlob same(&raw, Embedded(), true, false);
  same.Data->WriteString("changed content does not count");
  EXPECT_FALSE(same.SaveToDBField(&org));
  EXPECT_EQ(Bytes(raw), stored);
  // An empty blob "stores" without writing anything.
  TMemoryStream untouched = StreamOf("keep");
  TDBFileBlob empty(&untouched, Embedded());
  EXPECT_TRUE(empty.SaveToDBField(nullptr));
  EXPECT_EQ(Bytes(untouched), "keep");
}

TEST(FileBlob, SavingTruncatesTheColumn) {
  // Starts with far more bytes than the new value needs, so anything left from the old value would
  // show behind the end tag.
  TMemoryStream raw = StreamOf(std::string(5000, '#'));
  TDBFileBlob blob(&raw, Embedded());
  blob.Description = "short";
  blob.Data->WriteString("x");
  ASSERT_TRUE(blob.SaveToDBField(nullptr));
  // Laid out as in the format test, the value takes 10 bytes for the description, 26 for the
  // dates, 69 for the attributes, 6 for the content and 1 for the end tag, about 112 in all. 200
  // leaves room for that but not for the old filler.
  EXPECT_LT(raw.GetSize(), 200);
  EXPECT_EQ(static_cast<unsigned char>(Bytes(raw).back()), 255);
  TDBFileBlob back(&raw, Embedded(), true, false);
  EXPECT_EQ(Bytes(*back.Data), "x");
}

TEST(FileBlob, IsModifiedComparesTheHeader) {
  TMemoryStream raw;
  TDBFileBlob a(&raw, Embedded());
  TDBFileBlob b(&raw, Embedded());
  // Each blob takes its dates at its own construction, so they are made equal first; otherwise a
  // and b could differ by the clock alone.
  b.LastModified = a.LastModified;
  b.CreationDate = a.CreationDate;
  // With nothing to compare against, a blob counts as modified, which is what lets a save with
  // nullptr go ahead.
  EXPECT_TRUE(a.IsModified(nullptr));
  EXPECT_FALSE(a.IsModified(&b));
  const std::vector<std::function<void(TDBFileBlob&)>> changes = {
      [](TDBFileBlob& x) { x.Description = "d"; },     [](TDBFileBlob& x) { x.LinkedFileName = "l"; },
      [](TDBFileBlob& x) { x.Extension = "e"; },       [](TDBFileBlob& x) { x.LastModified += 1; },
      [](TDBFileBlob& x) { x.CreationDate += 1; },     [](TDBFileBlob& x) { x.Attributes[9] = 1; },
  };
  // Every round starts from a fresh blob equal to a, so each single difference has to be enough by
  // itself.
  for (const auto& change : changes) {
    TDBFileBlob c(&raw, Embedded());
    c.LastModified = a.LastModified;
    c.CreationDate = a.CreationDate;
    change(c);
    EXPECT_TRUE(c.IsModified(&a));
  }
}

// ---------------------------------------------------------------------------------------
// Linked blobs: files under the blob folder.

class LinkedBlobFixture : public ::testing::Test {
 protected:
  // The tests use fixed file names, so each gets a folder of its own. The blob code learns the
  // root through the host callback and appends BlobPath to it, giving Root/blobs/.
  void SetUp() override {
    Root = CreateUniqueWorkFolder(fs::temp_directory_path().string(), "quarn-blob-", 10);
    TDatabaseCatalogHost host;
    host.RootDirectory = [this] { return Root; };
    host.MIMEType = [](const std::string& ext) { return ext == "pdf" ? std::string("application/pdf") : std::string(); };
    DatabaseCatalogHost = std::move(host);
    Column.BlobIsEmbedded = false;
    Column.BlobPath = "blobs";
  }
  void TearDown() override {
    // The RootDirectory callback holds this, so it must be gone before the fixture is destroyed.
    DatabaseCatalogHost = {};
    // With an error code, a folder that can't be removed doesn't throw out of the teardown.
    std::error_code ec;
    fs::remove_all(Root, ec);
  }
  // Ends in a slash, as LinkedFileNamePath does, so that file names can be appended directly.
  std::string Folder() const { return Root + "/blobs/"; }
  void WriteFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    TStringStream s(content);
    TFileStream f(path, fmCreate);
    // By the stream convention a count of 0 copies the whole source, from its beginning. The file
    // is closed when f leaves the scope.
    f.CopyFrom(s, 0);
  }
  std::string ReadFile(const std::string& path) {
    TMemoryStream m;
    m.LoadFromFile(path);
    return std::string(m.View());
  }
  // A new linked blob value for `name` with `content`, stored into `raw`.
  bool Store(TMemoryStream& raw, const std::string& name, const std::string& content, TDBFileBlob* org = nullptr) {
    TDBFileBlob blob(&raw, Column);
    TStringStream c(content);
    // The name serves as a name only; the content comes from the stream, so no such file has to
    // exist.
    blob.LoadFromFile(name, &c);
    return blob.SaveToDBField(org);
  }

  std::string Root;
  TDBColumnInfo Column;
};

TEST_F(LinkedBlobFixture, StoresTheContentBesideTheColumn) {
  TMemoryStream raw;
  ASSERT_TRUE(Store(raw, "report.pdf", "PDF bytes"));
  EXPECT_EQ(ReadFile(Folder() + "report.pdf"), "PDF bytes");
  TDBFileBlob back(&raw, Column, true, false);
  EXPECT_EQ(back.LinkedFileName, "report.pdf");
  EXPECT_EQ(back.Description, "report.pdf");
  EXPECT_EQ(back.Extension, "pdf");
  EXPECT_EQ(back.GetMimeContentType(), "application/pdf");
  EXPECT_EQ(Bytes(*back.Data), "PDF bytes");
  EXPECT_EQ(back.LinkedFileNamePath(), Folder());
  EXPECT_EQ(back.LinkedfileNameFullPath(), Folder() + "report.pdf");
  // The column holds the header only.
  EXPECT_EQ(Bytes(raw).find("PDF bytes"), std::string::npos);
  // Header only: no content.
  TDBFileBlob header(&raw, Column, true, true);
  EXPECT_EQ(header.Data->GetSize(), 0);
  // A linked blob is judged by its file name, so a header read without content still counts as
  // filled.
  EXPECT_FALSE(header.IsEmpty());
}

// The end tag decides whether the linked file is read. Without it the name is still taken over,
// but the content stays empty; the same bytes with FF added load the file.
TEST_F(LinkedBlobFixture, LinkedBlobWithoutEndTagGetsNoContent) {
  WriteFile(Folder() + "a.txt", "content");
  std::string bytes;
  bytes += '\x02';
  PutStr(bytes, "a.txt");
  TMemoryStream noEnd = StreamOf(bytes);
  TDBFileBlob blob(&noEnd, Column, true, false);
  EXPECT_EQ(blob.LinkedFileName, "a.txt");
  EXPECT_EQ(blob.Data->GetSize(), 0);
  bytes += '\xFF';
  TMemoryStream withEnd = StreamOf(bytes);
  TDBFileBlob complete(&withEnd, Column, true, false);
  EXPECT_EQ(Bytes(*complete.Data), "content");
  // A missing linked file leaves the content empty.
  DeleteFile(Folder() + "a.txt");
  withEnd.Seek(0, TSeekOrigin::soBeginning);
  TDBFileBlob missing(&withEnd, Column, true, false);
  EXPECT_EQ(missing.Data->GetSize(), 0);
}

TEST_F(LinkedBlobFixture, TakesTheColumnFromTheCatalogDescription) {
  TDBFieldInfo field;
  field.BlobIsEmbedded = false;
  field.BlobPath = "from-catalog";
  TMemoryStream raw;
  // The blob keeps the address of the description, as DBFieldInfo shows, so field has to outlive
  // it.
  TDBFileBlob blob(&raw, &field);
  EXPECT_EQ(blob.DBFieldInfo, &field);
  EXPECT_FALSE(blob.IsEmbedded());
  EXPECT_EQ(blob.LinkedFileNamePath(), Root + "/from-catalog/");
}

TEST_F(LinkedBlobFixture, NeverOverwritesAnotherFile) {
  WriteFile(Folder() + "report.pdf", "first");
  WriteFile(Folder() + "report(1).pdf", "second");
  TMemoryStream raw;
  ASSERT_TRUE(Store(raw, "report.pdf", "third"));
  TDBFileBlob back(&raw, Column, true, false);
  // The counter is added to the name tried last, not to the first one: report.pdf is taken, then
  // report(1).pdf is taken, so the next try is report(1)(2).pdf.
  EXPECT_EQ(back.LinkedFileName, "report(1)(2).pdf");
  EXPECT_EQ(ReadFile(Folder() + "report.pdf"), "first");
  EXPECT_EQ(ReadFile(Folder() + "report(1).pdf"), "second");
  EXPECT_EQ(ReadFile(Folder() + "report(1)(2).pdf"), "third");
  // Saving over the blob it was loaded as keeps the same file.
  TDBFileBlob org(&raw, Column, true, false);
  TDBFileBlob changed(&raw, Column, true, false);
  changed.Data->Clear();
  changed.Data->WriteString("fourth");
  // Only the header is compared on saving. Without this change the blob would equal org, the save
  // would answer false and "fourth" would never reach the file.
  changed.Attributes[0] = 1;
  // Passing org marks the existing file as this value's own, so it is rewritten instead of getting
  // another counter.
  ASSERT_TRUE(changed.SaveToDBField(&org));
  EXPECT_EQ(changed.LinkedFileName, "report(1)(2).pdf");
  EXPECT_EQ(ReadFile(Folder() + "report(1)(2).pdf"), "fourth");
}

// LoadFromFile keeps what follows the last separator, with slash and backslash both counting, and
// doesn't resolve the path before it: sub/dir/../../../up.bin simply becomes up.bin.
TEST_F(LinkedBlobFixture, OutsideNamesKeepOnlyTheirBaseName) {
  struct Case {
    std::string Name, Linked;
  };
  const std::vector<Case> cases = {
      {"../../etc/passwd", "passwd"},
      {"/var/tmp/x.txt", "x.txt"},
      {"C:\\Users\\me\\doc.pdf", "doc.pdf"},
      {"sub/dir/../../../up.bin", "up.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream raw;
    TDBFileBlob blob(&raw, Column);
    TStringStream content("x");
    blob.LoadFromFile(c.Name, &content);
    EXPECT_EQ(blob.LinkedFileName, c.Linked);
    EXPECT_EQ(blob.Description, c.Linked);
    ASSERT_TRUE(blob.SaveToDBField(nullptr));
    EXPECT_TRUE(FileExists(Folder() + c.Linked));
  }
  // After the last separator these leave nothing, or only dots, that could name a file. Nothing is
  // loaded then and the blob stays empty.
  for (const std::string bad : {"..", "dir/", ""}) {
    TMemoryStream raw;
    TDBFileBlob blob(&raw, Column);
    TStringStream content("x");
    blob.LoadFromFile(bad, &content);
    EXPECT_TRUE(blob.IsEmpty()) << bad;
  }
}

// A name read from the column is treated differently from one given to LoadFromFile: it is kept as
// stored instead of being cut. If it points out of the blob folder its full path comes back empty,
// and with that nothing is read, written or deleted.
TEST_F(LinkedBlobFixture, StoredNamesCannotLeaveTheBlobFolder) {
  // Lies one level above the blob folder, exactly where ../secret.txt leads. The form
  // a/../../secret.txt ends at the same place, since a/.. cancels out.
  WriteFile(Root + "/secret.txt", "secret");
  for (const std::string stored : {"../secret.txt", "/etc/hostname", "a/../../secret.txt", "..\\secret.txt"}) {
    SCOPED_TRACE(stored);
    std::string bytes;
    bytes += '\x01';
    PutStr(bytes, "x");
    bytes += '\x02';
    PutStr(bytes, stored);
    bytes += '\xFF';
    TMemoryStream raw = StreamOf(bytes);
    TDBFileBlob blob(&raw, Column, true, false);
    EXPECT_EQ(blob.LinkedFileName, stored);
    EXPECT_EQ(blob.LinkedfileNameFullPath(), "");
    EXPECT_EQ(blob.Data->GetSize(), 0);
    blob.Attributes[1] = 1;
    EXPECT_FALSE(blob.SaveToDBField(nullptr));
    blob.Clear(true);
    // Clear(true) only notes the file for deletion and this call carries it out, so both are
    // needed to show that an outside file stays.
    blob.DeleteReplacedFiles();
    EXPECT_TRUE(FileExists(Root + "/secret.txt"));
  }
  // A sub-folder inside the blob folder is fine.
  WriteFile(Folder() + "sub/inner.txt", "inner");
  std::string bytes;
  bytes += '\x02';
  PutStr(bytes, "sub/inner.txt");
  bytes += '\xFF';
  TMemoryStream raw = StreamOf(bytes);
  TDBFileBlob blob(&raw, Column, true, false);
  EXPECT_EQ(Bytes(*blob.Data), "inner");
}

// The order protects the old content: Clear(true) notes the file, the save writes the new one, and
// only a successful save removes the old one. Deleting earlier would leave the column pointing at
// nothing if the store failed.
TEST_F(LinkedBlobFixture, OldFileGoesOnlyAfterTheNewValueIsStored) {
  TMemoryStream raw;
  ASSERT_TRUE(Store(raw, "old.txt", "old"));
  const std::string oldPath = Folder() + "old.txt";
  // The upload path: load the header, clear with deletion, take the new file, store.
  {
    TDBFileBlob blob(&raw, Column, true, true);
    blob.Clear(true);
    EXPECT_TRUE(FileExists(oldPath));  // still there: nothing new stored yet
    TStringStream content("new");
    blob.LoadFromFile("old.txt", &content);
    ASSERT_TRUE(blob.SaveToDBField(nullptr));
    // The old file still exists while the new name is chosen, so even the same name collides and
    // gets a counter.
    EXPECT_EQ(blob.LinkedFileName, "old(1).txt");
    EXPECT_FALSE(FileExists(oldPath));
    EXPECT_EQ(ReadFile(Folder() + "old(1).txt"), "new");
  }
  // A store that fails keeps the old file.
  {
    TDBFileBlob blob(&raw, Column, true, true);
    const std::string current = blob.LinkedfileNameFullPath();
    blob.Clear(true);
    TStringStream content("never");
    blob.LoadFromFile("sub/x.txt", &content);
    // A plain file where BlobPath expects a folder makes it impossible to create the folder, which
    // forces the save to fail.
    WriteFile(Root + "/blocker", "a file where the folder should be");
    TDBColumnInfo blocked = Column;
    blocked.BlobPath = "blocker";
    TDBFileBlob failing(&raw, blocked, true, true);
    failing.Clear(true);
    failing.LoadFromFile("y.txt", &content);
    EXPECT_FALSE(failing.SaveToDBField(nullptr));
    EXPECT_TRUE(FileExists(current));
  }
  // With KeepReplacedFiles the caller deletes after its own commit.
  {
    TDBFileBlob blob(&raw, Column, true, true);
    const std::string current = blob.LinkedfileNameFullPath();
    // Has to be set before the save, which would otherwise delete the replaced file itself, as in
    // the first block. The file then stays listed in ReplacedFiles until DeleteReplacedFiles is
    // called, so a rolled back transaction can still use it.
    blob.KeepReplacedFiles = true;
    blob.Clear(true);
    TStringStream content("newer");
    blob.LoadFromFile("newer.txt", &content);
    ASSERT_TRUE(blob.SaveToDBField(nullptr));
    EXPECT_TRUE(FileExists(current));
    ASSERT_EQ(blob.ReplacedFiles().size(), 1u);
    blob.DeleteReplacedFiles();
    EXPECT_FALSE(FileExists(current));
  }
}

// The failure has to come before the column is truncated, or the previous value would be lost with
// no new file to take its place.
TEST_F(LinkedBlobFixture, FolderThatCannotBeCreatedFailsTheStore) {
  WriteFile(Root + "/blobs", "not a folder");
  TMemoryStream raw = StreamOf("previous value");
  EXPECT_FALSE(Store(raw, "a.txt", "x"));
  EXPECT_EQ(Bytes(raw), "previous value");
}

// A linked column is empty without a file name, whatever Data holds; an embedded one ignores the
// file name and has no folder or path to report.
TEST_F(LinkedBlobFixture, EmptinessFollowsTheColumnKind) {
  TMemoryStream raw;
  TDBFileBlob linked(&raw, Column);
  linked.Data->WriteString("content without a name");
  EXPECT_TRUE(linked.IsEmpty());
  linked.LinkedFileName = "a";
  EXPECT_FALSE(linked.IsEmpty());
  TDBFileBlob embedded(&raw, Embedded());
  embedded.LinkedFileName = "a";
  EXPECT_TRUE(embedded.IsEmpty());
  EXPECT_EQ(embedded.LinkedFileNamePath(), "");
  EXPECT_EQ(embedded.LinkedfileNameFullPath(), "");
  EXPECT_EQ(CorrectFileSeparator("a\\b/c\\d"), "a/b/c/d");
}

// ---------------------------------------------------------------------------------------
// Native fields and formatting: a field whose properties the test sets.

class TFakeField : public TNativeDBField {
 public:
  using TNativeDBField::TNativeDBField;
  // The defaults describe a plain text field that isn't null, so a test sets only the flags that
  // lead the formatter into another branch.
  bool Null = false, Blob = false, Text = true, Numeric = false, DateTime = false, Curr = false, CurrType = false;
  bool Time = false, DateOnly = false;
  std::string Str;
  double Ext = 0;
  TCurrency Cur{};
  TDateTime DT = 0;
  int32_t Offset = 0;
  bool GetProperty_IsNull() override { return Null; }
  bool IsBlob() override { return Blob; }
  bool IsText() override { return Text; }
  bool IsNumeric() override { return Numeric; }
  bool IsDateTime() override { return DateTime; }
  bool IsCurrency() override { return Curr; }
  bool IsCurrencyDataType() override { return CurrType; }
  bool IsTime() override { return Time; }
  bool IsDate() override { return DateOnly; }
  std::string GetProperty_AsString() override { return Str; }
  double GetProperty_AsExtended() override { return Ext; }
  TCurrency GetProperty_AsCurrency() override { return Cur; }
  TDateTime GetProperty_AsDateTime() override { return DT; }
  int32_t GetProperty_TimeZoneOffset() override { return Offset; }
};

// Has no connection behind it; tests add the fields by hand, and code that looks up a field by
// name finds them as in a real recordset.
class TFakeRecordset : public TNativeDBRecordset {
 public:
  TFakeRecordset() : TNativeDBRecordset(nullptr, nullptr, "", "", false) {}
  TFakeField* Add(const std::string& name) {
    auto* f = new TFakeField(name, this, nullptr);
    fFields.Add(f);
    return f;
  }
};

TEST(NativeField, DefaultsOfTheNativeClasses) {
  TFakeRecordset rs;
  TFakeField* f = rs.Add("Doc");
  EXPECT_EQ(f->DisplayName(), "Doc");
  f->SetTimeZoneOffset(30);
  // The qualified call goes past the fake's override to the base class, where the offset stays 0
  // even after 30 was set.
  EXPECT_EQ(f->TNativeDBField::GetProperty_TimeZoneOffset(), 0);
  EXPECT_EQ(f->Recordset, &rs);
  // Empties the field list, so f isn't used after this.
  rs.Done();
  EXPECT_EQ(rs.FieldCount(), 0);
}

TEST(NativeField, BlobURL) {
  TUtilitiesHost utilities;
  utilities.BaseURL = [] { return std::string("http://host/app/"); };
  UtilitiesHost = utilities;
  TDatabaseCatalogHost host;
  // The key field is looked up by TableName, "Docs", while the URL carries TableSysName, "DOCS".
  // The key's value then comes from the recordset's field of that name.
  host.LastKeyFieldSysName = [](const std::string& table) { return table == "Docs" ? std::string("ID") : std::string(); };
  DatabaseCatalogHost = host;
  TFakeRecordset rs;
  TFakeField* blob = rs.Add("Content");
  rs.Add("ID")->Str = "k&1";
  TDBColumnInfo col;
  col.TableName = "Docs";
  col.TableSysName = "DOCS";
  col.SysName = "CONTENT_SYS";
  // The ampersand inside the key value has to be escaped or it would start a new parameter: k&1
  // becomes k%261, that is %26 followed by 1.
  EXPECT_EQ(blob->NativeBlobURL(col, false), "http://host/app/?cls=Blob&ds=DOCS&cn=Content&kn=ID&kv=k%261");
  // The second argument does two things: it writes the separators as &amp; for use in markup, and
  // it names the column by SysName instead of the field's own name.
  EXPECT_EQ(blob->NativeBlobURL(col, true),
            "http://host/app/?cls=Blob&amp;ds=DOCS&amp;cn=CONTENT_SYS&amp;kn=ID&amp;kv=k%261");
  col.TableName = "Unknown";
  // Without a key field the URL is still built, with kn and kv left empty.
  EXPECT_EQ(blob->NativeBlobURL(col, false), "http://host/app/?cls=Blob&ds=DOCS&cn=Content&kn=&kv=");
  // No fixture clears the hooks here, so the test has to do it itself.
  DatabaseCatalogHost = {};
  UtilitiesHost = {};
}

TEST(FormatDBField, ChoosesTheFormByTheField) {
  TFakeRecordset rs;
  struct Case {
    std::string Name;
    std::function<void(TFakeField&)> Setup;
    std::string Format;
    std::string Expected;
  };
  // Where two sources could be used, the wrong one holds a value that would show. TCurrency counts
  // ten-thousandths, so 12500 gives 1.25, while a currency that isn't of the currency type is read
  // from Ext. The date case subtracts the offset in minutes: 01:30 less 120 is 23:30 on the day
  // before. Without a format, numbers and dates fall back to the field's own text.
  const std::vector<Case> cases = {
      {"null", [](TFakeField& f) { f.Null = true; f.Str = "x"; }, "", ""},
      {"binary blob", [](TFakeField& f) { f.Blob = true; f.Text = false; }, "", "( Field )"},
      {"text blob", [](TFakeField& f) { f.Blob = true; f.Text = true; f.Str = "memo"; }, "", "memo"},
      {"number with format", [](TFakeField& f) { f.Numeric = true; f.Ext = 3.14159; f.Str = "raw"; }, "0.00", "3.14"},
      {"number without format", [](TFakeField& f) { f.Numeric = true; f.Ext = 3.14159; f.Str = "raw"; }, "", "raw"},
      {"currency type", [](TFakeField& f) { f.Curr = true; f.CurrType = true; f.Cur = TCurrency{12500}; f.Ext = 99; }, "0.00", "1.25"},
      {"float currency", [](TFakeField& f) { f.Curr = true; f.Ext = 2.5; f.Cur = TCurrency{990000}; }, "0.00", "2.50"},
      {"date with format", [](TFakeField& f) { f.DateTime = true; f.DT = EncodeDateTime(2021, 3, 4, 1, 30, 0, 0); f.Offset = 120; }, "yyyy-mm-dd hh:nn", "2021-03-03 23:30"},
      {"date without format", [](TFakeField& f) { f.DateTime = true; f.Str = "as text"; }, "", "as text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeField f("Field", &rs, nullptr);
    c.Setup(f);
    EXPECT_EQ(FormatDBField(f, nullptr, c.Format, "", "", nullptr), c.Expected);
  }
}

TEST(FormatDBField, RichTextAndCharacterSet) {
  TFakeRecordset rs;
  TFakeField f("Field", &rs, nullptr);
  f.Str = "a<b\r\nc";
  // Points at the field, not at real attributes, so a hook may compare it but must not read
  // through it.
  const TRichTextAttrs* attrs = reinterpret_cast<const TRichTextAttrs*>(&f);  // any non-null set
  EXPECT_EQ(FormatDBField(f, nullptr, "", "HTML", "", nullptr), "a<b\r\nc");  // no attributes: no maker
  // With attributes but no hook, a built-in conversion escapes the text and turns the line break
  // into <br>; TEXT passes it through unchanged.
  EXPECT_EQ(FormatDBField(f, attrs, "", "HTML", "", nullptr), "a&lt;b<br>c");
  EXPECT_EQ(FormatDBField(f, attrs, "", "TEXT", "", nullptr), "a<b\r\nc");
  std::vector<std::string> calls;
  // The lambda refers to calls and attrs on this stack frame, so the hook has to be cleared before
  // the test returns. It receives the text unescaped, and its result is used as it is.
  RichTextMakerHook = [&](const std::string& text, const std::string& format, const TRichTextAttrs* a,
                          const std::string& type) {
    calls.push_back(text + "|" + format + "|" + type + "|" + (a == attrs ? "attrs" : "other"));
    return std::string("made");
  };
  EXPECT_EQ(FormatDBField(f, attrs, "", "HTML", "", nullptr), "made");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "a<b\r\nc||HTML|attrs");
  RichTextMakerHook = nullptr;
  // From the database's character set into the catalog's (utf-8 by default).
  f.Str = "caf\xE9";
  // In Windows-1252 the byte E9 is é, which takes the two bytes C3 A9 in utf-8.
  EXPECT_EQ(FormatDBField(f, nullptr, "", "", "WIN1252", nullptr), "caf\xC3\xA9");
}

TEST(FormatDBField, ModeFollowsTheColumn) {
  TFakeRecordset rs;
  const TDateTime v = EncodeDateTime(2020, 5, 6, 7, 8, 9, 0);
  struct Case {
    bool Time, Date;
    TDateTimeMode Mode;
  };
  // A column that is neither time nor date only falls back to the full timestamp. The expected
  // text is computed with the same locale function, since what "G" prints depends on the locale.
  for (const Case c : {Case{true, false, eTime}, Case{false, true, eDate}, Case{false, false, eTimeStamp}}) {
    TFakeField f("F", &rs, nullptr);
    f.DateTime = true;
    f.Time = c.Time;
    f.DateOnly = c.Date;
    f.DT = v;
    EXPECT_EQ(FormatDBField(f, nullptr, "G", "", "", nullptr),
              TDateTime_ToLocaleString(v, "G", 0, c.Mode, nullptr));
  }
}

// ---------------------------------------------------------------------------------------
// TDBObject.

class TRecordingSerializer : public TSerializer {
 public:
  void WriteString(const std::string& name, const std::string& s) override { Values[name] = s; }
  // Looking up a name that was never written gives an empty string and also adds it to the map.
  void ReadString(const std::string& name, std::string& s) override { s = Values[name]; }
  std::map<std::string, std::string> Values;
};

TEST(DBObject, DefaultsAndChangeState) {
  TDBObject o;
  EXPECT_FALSE(o.IsChanged());
  EXPECT_EQ(o.Status, dbsUnChanged);
  EXPECT_EQ(o.UpdateStatus, dusDeletedByOthers);
  EXPECT_EQ(o.PolvexGUID(), "");
  EXPECT_GT(o.PolvexLMTS(), 40000);
  for (const auto& [status, changed] : std::vector<std::pair<TDBObjectStatus, bool>>{
           {dbsModified, true}, {dbsDeleted, true}, {dbsNew, true}, {dbsUnChanged, false}}) {
    o.Status = status;
    EXPECT_EQ(o.IsChanged(), changed);
  }
  // Creation through the class info has to give the same defaults as the constructor, because
  // UpdateStatus doesn't start at its zero value.
  auto created = TDBObject::StaticClassInfo()->Create();
  EXPECT_EQ(static_cast<TDBObject*>(created.get())->UpdateStatus, dusDeletedByOthers);
}

// The two forms store enums differently: the serializer gets their names, JSON their numbers, such
// as 2 for dbsNew. Renaming a value therefore changes the first form, and reordering the values
// changes the second.
TEST(DBObject, SerialisedForms) {
  TDBObject o;
  o.Status = dbsNew;
  o.UpdateStatus = dusModifiedByOthers;
  TRecordingSerializer xml;
  o.Serialize(xml);
  EXPECT_EQ(xml.Values["Status"], "dbsNew");
  EXPECT_EQ(xml.Values["UpdateStatus"], "dusModifiedByOthers");

  std::unique_ptr<TJSONObject> json = CreateJSONObject(&o);
  EXPECT_EQ(JSONObjectToInteger(*json, "Status"), 2);
  EXPECT_EQ(JSONObjectToInteger(*json, "UpdateStatus"), 1);

  // Reading takes each member only when present.
  TDBObject r;
  TJSONObject partial;
  partial.AddInteger("Status", 1);
  r.DeSerializeJSON(partial);
  EXPECT_EQ(r.Status, dbsDeleted);
  EXPECT_EQ(r.UpdateStatus, dusDeletedByOthers);
  TJSONObject other;
  other.AddInteger("UpdateStatus", 0);
  r.DeSerializeJSON(other);
  EXPECT_EQ(r.Status, dbsDeleted);
  EXPECT_EQ(r.UpdateStatus, dusUnchanged);
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// The framework's DummyWebMethod answers with the data layer's TDBObject.
TEST(DummyWebMethodObject, IsTheDataLayersTDBObject) {
  // Compares class info pointers, so the hook must return the very object of TDBObject; another
  // class with equal members wouldn't pass.
  EXPECT_EQ(DummyWebMethodObjectClass(), TDBObject::StaticClassInfo());
}

}  // namespace
}  // namespace quarn
