/*
 * Checks the handle, file, memory and string streams and the string list against real pipes, files
 * in temporary folders and texts in memory. Many tests walk a table of inputs and expected
 * results, and print the failing row where the values alone would not identify it. Expected errors
 * go through MessageOf, which turns an exception into its text, and list contents through Items,
 * which turns a list into a plain vector. Two counters are shared between tests and set to zero by
 * the tests that use them. The umask, the current folder and the handling of SIGUSR1 belong to the
 * whole process, so the tests that change them put them back and must not run beside others in one
 * process.
 */
#include "base/Classes.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// Builds n bytes that repeat from run to run, zero bytes included. Byte 7 is 7 * 131 + 7 / 7 =
// 918, and 918 & 0xFF gives 150. Without the i / 7 term the bytes would repeat every 256
// positions, and a 64 KB block copied twice or out of order would go unnoticed.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// Runs f and returns the text of the E it raises; a class derived from E is caught too. An
// exception of another type passes through and fails the test. E is named by the caller and F is
// deduced, so E has to come first.
template <class E, class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  // Differs from every message the tests expect, so a call that wrongly succeeds shows up as a
  // mismatch.
  return "<no exception>";
}

// ---------------------------------------------------------------------------------------
// Handle streams

TEST(HandleStream, ReadsAndWritesFullCountsThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data = Pattern(1 << 20);  // far more than a pipe holds at once
  THandleStream reader(fds[0], true);
  // The writer needs its own thread: once the pipe is full, Write blocks until the other end
  // reads, so one thread doing both in turn would hang.
  std::thread writerThread([&] {
    // Owning the descriptor matters here. The destructor closes the write end, and only that gives
    // the reader its end of file.
    THandleStream writer(fds[1], true);
    EXPECT_EQ(writer.Write(data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()));
  });
  // Asks for 100 bytes more than are sent, so Read must carry on until end of file instead of
  // stopping when the data is complete.
  std::string got(data.size() + 100, 'x');
  int64_t n = reader.Read(got.data(), static_cast<int64_t>(got.size()));
  // Join before the ASSERT below: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable terminates the program.
  writerThread.join();
  ASSERT_EQ(n, static_cast<int64_t>(data.size()));  // stops at end of file, not at the first short read
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, data);
}

// Atomic because the handler can interrupt the test at any point between two of its own steps.
std::atomic<int> gSignals{0};
// SIGUSR1 needs a real handler. The default action would end the process, and an ignored signal
// would not interrupt a blocked read.
void CountSignal(int) { gSignals.fetch_add(1); }

TEST(HandleStream, ReadSurvivesInterruptingSignals) {
  struct sigaction sa {}, old {};
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocked reads come back with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  THandleStream reader(fds[0], true);
  // Taken outside the lambda, where it names the thread that will block in Read; inside, it would
  // name the writer.
  pthread_t mainThread = pthread_self();
  const std::string data = Pattern(3000);
  gSignals = 0;
  std::thread writerThread([&] {
    THandleStream writer(fds[1], true);
    for (int piece = 0; piece < 3; ++piece) {
      // Five signals about 2 ms apart come before each 1000-byte piece, while the reader is likely
      // to be waiting. Read therefore has to get past both interruptions and short reads to
      // collect all 3 * 1000 bytes.
      for (int k = 0; k < 5; ++k) {
        pthread_kill(mainThread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      writer.WriteBuffer(data.data() + piece * 1000, 1000);
    }
  });
  std::string got(data.size(), '\0');
  int64_t n = reader.Read(got.data(), static_cast<int64_t>(got.size()));
  // The writer thread sends the signals, so none can be sent after the join, when the earlier
  // handling of SIGUSR1 is put back.
  writerThread.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  // Signals that arrive while one is pending merge, so fewer than 15 may be counted. At least one
  // is required, or the test would show nothing.
  EXPECT_GT(gSignals.load(), 0);
  EXPECT_EQ(n, static_cast<int64_t>(data.size()));
  EXPECT_EQ(got, data);
}

TEST(HandleStream, ReadBufferAndWriteBufferRaiseOnShortTransfers) {
  TempDir dir;
  WriteFile(dir / "a", "12345");
  TFileStream in(dir / "a", fmOpenRead);
  char buf[10];
  EXPECT_EQ(in.Read(buf, 10), 5);  // a short read at end of file is a count, not an error
  in.SetPosition(0);
  // The file holds 5 bytes, so the same shortfall that Read reports as a count becomes an
  // exception when 6 are demanded.
  EXPECT_EQ(MessageOf<EReadError>([&] { in.ReadBuffer(buf, 6); }), "Stream read error");
  // The file is open for reading only, so nothing can be written.
  EXPECT_EQ(in.Write("x", 1), 0);
  // Write reports the refused transfer as 0 bytes moved, not as a negative number, and WriteBuffer
  // turns that shortfall into the exception.
  EXPECT_EQ(MessageOf<EWriteError>([&] { in.WriteBuffer("x", 1); }), "Stream write error");
  EXPECT_THROW(in.ReadBuffer(buf, 6), EStreamError);  // both derive from the stream error
}

TEST(HandleStream, SeekSizeAndTruncate) {
  TempDir dir;
  TFileStream f(dir / "s", fmCreate);
  f.WriteString("hello world");
  EXPECT_EQ(f.GetSize(), 11);
  EXPECT_EQ(f.GetPosition(), 11);  // GetSize keeps the position
  // 11 - 5 = 6, and the relative move below adds 2 to give 8. The three bytes from there, 8 to 10,
  // are "rld" and bring the position back to 11.
  EXPECT_EQ(f.Seek(-5, TSeekOrigin::soEnd), 6);
  EXPECT_EQ(f.Seek(2, TSeekOrigin::soCurrent), 8);
  char buf[3];
  f.ReadBuffer(buf, 3);
  EXPECT_EQ(std::string(buf, 3), "rld");
  // Cuts the file while the position, 11, lies beyond the new end. ReadAllText still returns
  // everything because it starts from the beginning.
  f.SetSize(5);
  EXPECT_EQ(f.GetSize(), 5);
  EXPECT_EQ(f.ReadAllText(), "hello");
  EXPECT_EQ(f.GetPosition(), 5);
  // Reads the file by name while f is still open, so the stream must not hold written bytes back
  // in a buffer of its own.
  EXPECT_EQ(ReadFile(dir / "s"), "hello");
}

TEST(HandleStream, DoesNotCloseABorrowedHandle) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  { THandleStream s(fds[1]); }
  // F_GETFD returns the descriptor's flags, so 0 means open with no flag set; on a closed
  // descriptor it returns -1, as expected after the owning stream below.
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), 0);  // still open, no close-on-exec set by us
  { THandleStream s(fds[1], true); }
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
  ::close(fds[0]);
}

// ---------------------------------------------------------------------------------------
// File streams

TEST(FileStream, CreatesWithMode0644AndCloseOnExec) {
  TempDir dir;
  // With the umask at 0 the file gets exactly the mode the stream asked for. Under the common 022
  // a request for 0666 would also end as 0644, and the test could not tell them apart.
  mode_t oldMask = ::umask(0);
  {
    TFileStream f(dir / "new.txt", fmCreate);
    EXPECT_NE(::fcntl(f.Handle(), F_GETFD) & FD_CLOEXEC, 0);
    f.WriteString("abc");
  }
  ::umask(oldMask);
  struct stat st;
  ASSERT_EQ(::stat((dir / "new.txt").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  TFileStream r(dir / "new.txt", fmOpenRead | fmShareDenyNone);
  EXPECT_NE(::fcntl(r.Handle(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(r.FileName(), dir / "new.txt");
}

TEST(FileStream, CreateTruncatesAnExistingFile) {
  TempDir dir;
  // The old text begins with a word as long as the new one, so without truncation the file would
  // read "new content".
  WriteFile(dir / "t", "old content");
  { TFileStream f(dir / "t", fmCreate); f.WriteString("new"); }
  EXPECT_EQ(ReadFile(dir / "t"), "new");
}

TEST(FileStream, AccessModes) {
  TempDir dir;
  WriteFile(dir / "m", "abcdef");
  {
    // The mode is 0x0011: the low two bits give 1, write only, and the sharing bits must not
    // disturb that choice.
    TFileStream w(dir / "m", fmOpenWrite | fmShareExclusive);
    char c;
    // The refused read moves nothing and leaves the position at 0, so "XY" replaces the first two
    // of the six bytes.
    EXPECT_EQ(w.Read(&c, 1), 0);  // write-only
    w.WriteString("XY");           // no truncation on open
  }
  EXPECT_EQ(ReadFile(dir / "m"), "XYcdef");
  {
    TFileStream rw(dir / "m", fmOpenReadWrite);
    rw.Seek(0, TSeekOrigin::soEnd);
    rw.WriteString("gh");
    EXPECT_EQ(rw.ReadAllText(), "XYcdefgh");
  }
}

TEST(FileStream, ErrorTextsNameTheAbsolutePathAndTheReason) {
  TempDir dir;
  std::string oldCwd = fs::current_path().string();
  // Relative names are opened from inside the temporary folder, so the absolute path in the
  // messages can only come from the stream expanding the name.
  fs::current_path(dir.Path());
  std::string openMsg = MessageOf<EFOpenError>([] { TFileStream f("missing.txt", fmOpenRead); });
  std::string createMsg = MessageOf<EFCreateError>([] { TFileStream f("no/such/dir/x.txt", fmCreate); });
  // Asked from the system instead of taken from dir.Path(), since the temporary path may lead
  // through a symbolic link. The old folder is restored before the checks.
  std::string base = fs::current_path().string();
  fs::current_path(oldCwd);
  EXPECT_EQ(openMsg, "Cannot open file \"" + base + "/missing.txt\". No such file or directory");
  EXPECT_EQ(createMsg, "Cannot create file \"" + base + "/no/such/dir/x.txt\". No such file or directory");
  // On Linux a directory can be opened for reading, so a successful open() is not enough for the
  // stream to accept the name.
  EXPECT_EQ(MessageOf<EFOpenError>([&] { TFileStream f(dir.Path(), fmOpenRead); }),
            "Cannot open file \"" + dir.Path() + "\". Is a directory");
}

// ---------------------------------------------------------------------------------------
// Memory and string streams

TEST(MemoryStream, GrowsAcrossManySmallWrites) {
  TMemoryStream m;
  std::string expected;
  // Pieces run from 2 bytes ("0;") to 6 ("19999;"), 108890 bytes in all, so the buffer has to grow
  // many times without losing earlier content.
  for (int i = 0; i < 20000; ++i) {
    std::string piece = std::to_string(i) + ";";
    m.WriteString(piece);
    expected += piece;
  }
  EXPECT_EQ(m.GetSize(), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(m.View(), expected);
  EXPECT_EQ(m.ReadAllText(), expected);
}

TEST(MemoryStream, SeekPastEndLeavesAZeroGap) {
  TMemoryStream m;
  m.WriteString("abc");
  // The position was 3 and is pulled back to the new end, 1.
  m.SetSize(1);  // the old bytes must not come back
  EXPECT_EQ(m.GetPosition(), 1);
  EXPECT_EQ(m.Seek(2, TSeekOrigin::soCurrent), 3);
  // Written at 3 while the size is 1, which makes the size 4. Bytes 1 and 2 held "bc" before the
  // cut and must now read as zeros.
  m.WriteString("Z");
  // The length is given because the literal contains zero bytes, at which a plain conversion would
  // stop.
  EXPECT_EQ(m.View(), std::string("a\0\0Z", 4));
  EXPECT_EQ(m.Seek(-1, TSeekOrigin::soBeginning), -1);  // before the start: refused
  EXPECT_EQ(m.GetPosition(), 4);
  m.SetSize(6);
  EXPECT_EQ(m.View(), std::string("a\0\0Z\0\0", 6));
  char buf[8];
  m.SetPosition(4);
  // Only 6 - 4 = 2 bytes remain, so the count is short; at the end itself the next read gives 0.
  EXPECT_EQ(m.Read(buf, 8), 2);
  EXPECT_EQ(m.Read(buf, 8), 0);
  m.Clear();
  EXPECT_EQ(m.GetSize(), 0);
  EXPECT_EQ(m.GetPosition(), 0);
}

TEST(MemoryStream, FileRoundTripAndLoadFromStream) {
  TempDir dir;
  const std::string data = Pattern(100000);
  TMemoryStream m;
  m.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  // The position is at the end after the write above, yet the whole content must be saved.
  m.SaveToFile(dir / "mem.bin");
  EXPECT_EQ(ReadFile(dir / "mem.bin"), data);

  TMemoryStream back;
  back.WriteString("previous content that is longer than nothing");
  back.LoadFromFile(dir / "mem.bin");
  EXPECT_EQ(back.View(), data);
  // Loading leaves the position at the start, so the content can be read straight away.
  EXPECT_EQ(back.GetPosition(), 0);

  TStringStream src("stream text");
  src.SetPosition(5);  // the whole source counts, not only what follows the position
  back.LoadFromStream(src);
  // Eleven bytes replace 100000, so this also shows that nothing of the longer content stays
  // visible.
  EXPECT_EQ(back.View(), "stream text");
  EXPECT_THROW(back.LoadFromFile(dir / "absent"), EFOpenError);
}

TEST(StringStream, WritesOverwriteWithoutTruncating) {
  TStringStream s("0123456789");
  s.SetPosition(2);
  s.WriteString("ab");
  EXPECT_EQ(s.DataString(), "01ab456789");
  // Moves to 9, the last character. "XYZ" then replaces it and extends the text from 10 to 12
  // characters.
  s.Seek(-1, TSeekOrigin::soEnd);
  s.WriteString("XYZ");
  EXPECT_EQ(s.DataString(), "01ab45678XYZ");
  s.SetSize(3);
  // The position was 12, after the write, and is pulled back to the new end.
  EXPECT_EQ(s.GetPosition(), 3);
  EXPECT_EQ(s.ReadAllText(), "01a");
  char c;
  EXPECT_EQ(s.Read(&c, 1), 0);
}

TEST(Stream, CopyFromInBlocks) {
  const std::string data = Pattern(3 * 65536 + 123);
  // `count` is what CopyFrom is asked for, while its result must be the length of `expected`; the
  // two differ when count is 0. In the second row 70000 bytes make one block of 65536 and a rest
  // of 4464.
  struct Case {
    int64_t startPos;
    int64_t count;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {1000, 0, data},                                   // 0 copies all from the start
      {7, 70000, data.substr(7, 70000)},                 // more than one block from the position
      {0, 65536, data.substr(0, 65536)},                 // exactly one block
      {static_cast<int64_t>(data.size()), 0, data},
  };
  for (const auto& c : cases) {
    TStringStream src(data);
    src.SetPosition(c.startPos);
    TMemoryStream dst;
    EXPECT_EQ(dst.CopyFrom(src, c.count), static_cast<int64_t>(c.expected.size()));
    EXPECT_EQ(dst.View(), c.expected) << c.startPos << " " << c.count;
  }
  TStringStream shortSrc("abc");
  TMemoryStream dst;
  // A count above what the source holds raises instead of returning the 3 bytes that were there.
  EXPECT_THROW(dst.CopyFrom(shortSrc, 4), EReadError);
}

// ---------------------------------------------------------------------------------------
// String list

std::vector<std::string> Items(const TStringList& l) {
  std::vector<std::string> v;
  for (const auto& item : l) v.push_back(item.Text);
  return v;
}

using V = std::vector<std::string>;

// Only a CR directly followed by LF counts as one break. In "a\n\rb" the LF ends "a", the CR ends
// an empty line, and "b" is left as the third entry.
TEST(StringList, SetTextSplitsAtEveryLineBreakForm) {
  struct Case {
    std::string text;
    V expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},  // no trailing empty line
      {"a\rb\nc", {"a", "b", "c"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},  // LF then CR are two breaks
      {"\r\n", {""}},
      {"\n\n", {"", ""}},
      {"x \r\n y", {"x ", " y"}},
  };
  for (const auto& c : cases) {
    TStringList l;
    // An entry already present must be gone afterwards: SetText replaces the content and does not
    // append.
    l.Add("old");
    l.SetText(c.text);
    EXPECT_EQ(Items(l), c.expected) << c.text;
  }
  TStringList l;
  l.SetText("a\nb");
  // The input had a bare LF, but the output uses CR LF after each line, the last one included.
  EXPECT_EQ(l.Text(), "a\r\nb\r\n");
  EXPECT_EQ(TStringList().Text(), "");
}

// A closing quote ends the item even when no delimiter follows: "\"a,b\"c,d" gives "a,b", then
// "c", then "d". A missing closing quote lets the item run to the end of the text.
TEST(StringList, SetDelimitedTextRules) {
  struct Case {
    std::string text;
    char delimiter;
    bool strict;
    V expected;
  };
  const std::vector<Case> cases = {
      {"", ',', false, {}},
      {"   ", ',', false, {}},
      {"a,b,c", ',', false, {"a", "b", "c"}},
      {"  a, b ,c", ',', false, {"a", "b", "c"}},   // leading blanks skipped
      {"a b,c", ',', false, {"a", "b", "c"}},       // blanks separate
      {"a b,c", ',', true, {"a b", "c"}},           // ...unless strict
      {" a , b", ',', true, {" a ", " b"}},
      {"a,", ',', false, {"a", ""}},                // delimiter at the end: one empty item
      {"a, ", ',', false, {"a"}},                   // ...but not when blanks follow it
      {",a", ',', false, {"", "a"}},
      {"a,,b", ',', false, {"a", "", "b"}},
      {"\"a b\",c", ',', false, {"a b", "c"}},      // quotes group
      {"\"say \"\"hi\"\"\",x", ',', false, {"say \"hi\"", "x"}},  // doubled quote = one
      {"\"a,b\"c,d", ',', false, {"a,b", "c", "d"}},
      {"\"unterminated", ',', false, {"unterminated"}},
      {"\"\"", ',', false, {""}},
      {"a;b c;\"d;e\"", ';', false, {"a", "b", "c", "d;e"}},
      {"a|\"b|c\"|d", '|', true, {"a", "b|c", "d"}},
      {"a\tb", ',', false, {"a", "b"}},             // control characters are blanks
      {std::string("a\0b", 3), ',', false, {"a", "b"}},
  };
  for (const auto& c : cases) {
    TStringList l;
    // Both settings must be in place before SetDelimitedText, which reads them while it splits.
    l.Delimiter = c.delimiter;
    l.StrictDelimiter = c.strict;
    l.SetDelimitedText(c.text);
    EXPECT_EQ(Items(l), c.expected) << "[" << c.text << "] strict=" << c.strict;
  }
}

// Here `expected` is the text fed to the parser and `items` is what must come out. With ';' as the
// delimiter, the comma in "c,d" is ordinary text and needs no quotes.
TEST(StringList, DelimitedTextQuotesReadBack) {
  struct Case {
    V items;
    char delimiter;
    bool strict;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, ',', false, ""},
      {{""}, ',', false, "\"\""},
      {{"a", "b"}, ',', false, "a,b"},
      {{"a", "", "b"}, ',', false, "a,,b"},
      {{"a b", "c"}, ',', false, "\"a b\",c"},
      {{"a b", "c"}, ',', true, "a b,c"},
      {{"x,y"}, ',', true, "\"x,y\""},
      {{"say \"hi\""}, ',', false, "\"say \"\"hi\"\"\""},
      {{"a;b", "c,d"}, ';', false, "\"a;b\";c,d"},
      {{"tab\there"}, ',', false, "\"tab\there\""},
  };
  // The empty list and the list of one empty text are passed over; SetDelimitedTextRules has both
  // of their texts in its table.
  for (const auto& c : cases) {
    // Quoted text reads back as the items it quotes.
    if (c.items.empty() || (c.items.size() == 1 && c.items[0].empty())) continue;
    TStringList back;
    back.Delimiter = c.delimiter;
    back.StrictDelimiter = c.strict;
    back.SetDelimitedText(c.expected);
    EXPECT_EQ(Items(back), c.items) << c.expected;
  }
}

TEST(StringList, CommaTextIgnoresTheListSettings) {
  TStringList l;
  l.Delimiter = ';';
  l.QuoteChar = '\'';
  l.StrictDelimiter = true;
  // The list's own settings would keep "a b" together and split at ';'. In comma form the blank
  // separates, '"' groups, and ";e" is plain text that starts a new item after the closing quote.
  l.SetCommaText("a b,\"c,d\";e");
  EXPECT_EQ(Items(l), (V{"a", "b", "c,d", ";e"}));
}

TEST(StringList, IndexErrors) {
  TStringList l;
  l.Add("a");
  struct Case {
    // The calls differ in type and result, and std::function lets them share one table. They all
    // act on the same list, which keeps its single entry because each call fails, so 0 stays the
    // only valid index.
    std::function<void()> op;
    std::string message;
  };
  TObject obj;
  const std::vector<Case> cases = {
      {[&] { l.Get(1); }, "List index out of bounds (1)"},
      {[&] { l.Get(-1); }, "List index out of bounds (-1)"},
      {[&] { l.Put(3, "x"); }, "List index out of bounds (3)"},
      {[&] { l.GetObject(2); }, "List index out of bounds (2)"},
      {[&] { l.PutObject(5, &obj); }, "List index out of bounds (5)"},
      {[&] { l.Delete(1); }, "List index out of bounds (1)"},
      {[&] { l.Names(9); }, "List index out of bounds (9)"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf<EStringListError>(c.op), c.message);
}

TEST(StringList, SortedAddAndDuplicates) {
  struct Case {
    TDuplicates dup;
    V expected;
  };
  const std::vector<Case> cases = {
      {TDuplicates::dupIgnore, {"apple", "kiwi", "pear"}},
      {TDuplicates::dupAccept, {"apple", "kiwi", "kiwi", "pear"}},
  };
  for (const auto& c : cases) {
    TStringList l;
    l.SetSorted(true);
    l.SetDuplicates(c.dup);
    l.Add("pear");
    l.Add("apple");
    l.Add("kiwi");
    // With dupIgnore nothing is inserted and Add returns the place of the entry already there, so
    // l[i] is "kiwi" in both rows.
    int i = l.Add("kiwi");
    EXPECT_EQ(l[i], "kiwi");
    EXPECT_EQ(Items(l), c.expected);
  }
  TStringList l;
  l.SetSorted(true);
  l.SetDuplicates(TDuplicates::dupError);
  l.Add("b");
  // "B" counts as a duplicate of "b" because comparisons ignore case by default. The failed Add
  // leaves the count at 1.
  EXPECT_EQ(MessageOf<EStringListError>([&] { l.Add("B"); }), "String list does not allow duplicates");
  EXPECT_EQ(l.Count(), 1);
  // Replacing "b" with "c" would not even upset the order of this one-entry list; Put is refused
  // on a sorted list whatever the text.
  EXPECT_EQ(MessageOf<EStringListError>([&] { l.Put(0, "c"); }), "Operation not allowed on sorted list");
}

TEST(StringList, FindReportsMatchOrInsertionPlace) {
  TStringList l;
  for (auto s : {"delta", "alpha", "charlie", "echo"}) l.Add(s);
  // The entries were added in no order; switching Sorted on sorts them, which the binary search in
  // Find depends on.
  l.SetSorted(true);
  EXPECT_EQ(Items(l), (V{"alpha", "charlie", "delta", "echo"}));
  struct Case {
    std::string key;
    bool found;
    int index;
  };
  const std::vector<Case> cases = {
      {"alpha", true, 0}, {"ALPHA", true, 0}, {"bravo", false, 1}, {"echo", true, 3},
      {"foxtrot", false, 4}, {"a", false, 0}, {"delta", true, 2},
  };
  for (const auto& c : cases) {
    // Starts at a value no search may return, so Find has to set the index on a miss too. "bravo"
    // falls between entries 0 and 1 and gives 1; "foxtrot" comes after all four and gives 4, the
    // count.
    int index = -1;
    EXPECT_EQ(l.Find(c.key, index), c.found) << c.key;
    EXPECT_EQ(index, c.index) << c.key;
  }
  EXPECT_EQ(l.IndexOf("CHARLIE"), 1);
  EXPECT_EQ(l.IndexOf("zulu"), -1);
  l.SetCaseSensitive(true);
  EXPECT_EQ(l.IndexOf("CHARLIE"), -1);
  EXPECT_EQ(l.IndexOf("charlie"), 1);
}

TEST(StringList, NameValueRules) {
  TStringList l;
  l.Add("plain");
  l.Add("Key=one");
  l.Add("key2=a=b");
  l.Add("=empty name");
  EXPECT_EQ(l.IndexOfName("KEY"), 1);
  EXPECT_EQ(l.IndexOfName("plain"), -1);  // no separator: no name
  // Entry 3 has an empty name before its separator. Entry 0 is not a match, although Names(0) is
  // empty as well, because it has no separator.
  EXPECT_EQ(l.IndexOfName(""), 3);
  EXPECT_EQ(l.Names(0), "");
  EXPECT_EQ(l.Names(2), "key2");
  EXPECT_EQ(l.ValueFromIndex(2), "a=b");
  EXPECT_EQ(l.ValueFromIndex(0), "");
  EXPECT_EQ(l.Values("key"), "one");
  EXPECT_EQ(l.Values("absent"), "");

  l.SetValue("KEY", "two");  // replaces in place, with the name as given
  EXPECT_EQ(l[1], "KEY=two");
  l.SetValue("new", "v");
  EXPECT_EQ(l[4], "new=v");
  l.SetValue("key2", "");  // an empty value removes the entry
  EXPECT_EQ(Items(l), (V{"plain", "KEY=two", "=empty name", "new=v"}));
  // Removing a name that is not in the list changes nothing and raises nothing.
  l.SetValue("nothing", "");
  EXPECT_EQ(l.Count(), 4);

  // Entries are stored as whole texts and split when looked up, so a new separator takes effect at
  // the next call.
  l.NameValueSeparator = ':';
  l.Add("host:example");
  EXPECT_EQ(l.Values("host"), "example");

  TStringList sorted;
  sorted.SetSorted(true);
  sorted.SetValue("b", "1");
  sorted.SetValue("a", "1");
  // Put raises on a sorted list, so SetValue cannot simply go through it here. The old "b=1" must
  // be replaced and the order kept.
  sorted.SetValue("b", "2");
  EXPECT_EQ(Items(sorted), (V{"a=1", "b=2"}));
}

int gLiveObjects = 0;
// Counts its live instances. The list frees objects through TObject pointers, and the virtual
// destructor makes sure the count goes down then.
struct Counted : TObject {
  Counted() { ++gLiveObjects; }
  ~Counted() override { --gLiveObjects; }
};

TEST(StringList, OwnedObjectsAreFreed) {
  gLiveObjects = 0;
  {
    TStringList l(true);
    l.AddObject("a", new Counted);
    l.AddObject("b", new Counted);
    l.AddObject("c", new Counted);
    l.AddObject("d", new Counted);
    EXPECT_EQ(gLiveObjects, 4);
    l.Delete(0);
    EXPECT_EQ(gLiveObjects, 3);
    EXPECT_EQ(Items(l), (V{"b", "c", "d"}));
    // The count goes from 3 to 4 here and back to 3 when the entry is removed by its empty value.
    // SetText then frees the remaining three, and the destructor frees "e".
    l.AddObject("k=v", new Counted);
    l.SetValue("k", "");  // a removal by value frees the object too
    EXPECT_EQ(gLiveObjects, 3);
    l.SetText("x");
    EXPECT_EQ(gLiveObjects, 0);
    l.AddObject("e", new Counted);
  }
  EXPECT_EQ(gLiveObjects, 0);

  // Lives on the stack, so neither the list nor its copy may free it; the count stays at 1 until
  // the test ends.
  Counted kept;
  {
    TStringList notOwning;
    notOwning.AddObject("k", &kept);
    TStringList copy(notOwning);
    EXPECT_EQ(copy.GetObject(0), &kept);
  }
  EXPECT_EQ(gLiveObjects, 1);
}

TEST(StringList, CopiesDoNotTakeOwnership) {
  gLiveObjects = 0;
  {
    TStringList owner(true);
    owner.AddObject("a", new Counted);
    TStringList copy(owner);
    // The object pointers are copied but the ownership flag is not. The copies are destroyed
    // before `owner`, so if they owned the object it would be freed more than once.
    EXPECT_FALSE(copy.OwnsObjects());
    EXPECT_EQ(copy.GetObject(0), owner.GetObject(0));
    TStringList assigned;
    assigned.Add("old");
    assigned = owner;
    EXPECT_EQ(Items(assigned), (V{"a"}));
  }
  EXPECT_EQ(gLiveObjects, 0);
}

TEST(StringList, PutAndAddStrings) {
  TStringList l;
  TObject o1;
  for (auto s : {"c", "a"}) l.Add(s);
  l.AddObject("b", &o1);
  l.Add("z");
  l.Put(1, "A");
  EXPECT_EQ(l[1], "A");
  TStringList other;
  other.Add("q");
  l.AddStrings(other);
  // Adding a list to itself must stop at the entries it had at the start: 5 become 10, without
  // chasing its own growing end. Objects go along, so the one at 2 appears again at 7.
  l.AddStrings(l);
  EXPECT_EQ(Items(l), (V{"c", "A", "b", "z", "q", "c", "A", "b", "z", "q"}));
  EXPECT_EQ(l.GetObject(2), &o1);
  EXPECT_EQ(l.GetObject(7), &o1);
}

TEST(StringList, SetSortedSortsTheEntries) {
  TStringList l;
  for (auto s : {"d", "B", "a", "C", "e", "a"}) l.Add(s);
  l.SetSorted(true);
  // Case is ignored, so "B" and "C" stand between "a" and "d". Both "a" entries stay although
  // Duplicates is dupIgnore, since that rule applies to Add and not to sorting.
  EXPECT_EQ(Items(l), (V{"a", "a", "B", "C", "d", "e"}));

  // A larger list against the standard sort.
  TStringList big;
  std::vector<std::string> expected;
  for (int i = 0; i < 2000; ++i) {
    // 7919 shares no factor with 2000, so each number from 0 to 1999 comes up exactly once, in
    // scattered order. With no equal texts there is only one right result to compare.
    std::string s = "k" + std::to_string((i * 7919) % 2000);
    big.Add(s);
    expected.push_back(s);
  }
  std::sort(expected.begin(), expected.end(),
            [](const std::string& a, const std::string& b) { return AnsiCompareText(a, b) < 0; });
  big.SetSorted(true);
  EXPECT_EQ(Items(big), expected);
}

TEST(StringList, LoadAndSaveFiles) {
  TempDir dir;
  struct Case {
    std::string content;
    V expected;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBFone\r\ntwo\r\n", {"one", "two"}},  // the byte-order mark is skipped
      {"one\ntwo", {"one", "two"}},
      {"\xC3\xA9t\xC3\xA9\n", {"\xC3\xA9t\xC3\xA9"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "in.txt", c.content);
    TStringList l;
    l.LoadFromFile(dir / "in.txt");
    EXPECT_EQ(Items(l), c.expected);
  }
  TStringList l;
  l.Add("first");
  l.Add("\xC3\xA9");
  l.SaveToFile(dir / "out.txt");
  // The text is saved as UTF-8 bytes with no byte-order mark in front, and the last line gets its
  // CR LF too.
  EXPECT_EQ(ReadFile(dir / "out.txt"), "first\r\n\xC3\xA9\r\n");
  EXPECT_THROW(l.LoadFromFile(dir / "missing.txt"), EFOpenError);
  EXPECT_THROW(l.SaveToFile(dir / "no/dir/out.txt"), EFCreateError);
  // A folder under the name: refused, and nothing of the write is left beside it.
  std::filesystem::create_directory(dir / "folder");
  EXPECT_THROW(l.SaveToFile(dir / "folder"), EFCreateError);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  // The folder is listed to catch a leftover temporary file from the refused save. The names are
  // sorted because directory iteration has no fixed order.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder", "in.txt", "out.txt"}));
  EXPECT_EQ(l.Count(), 2);  // a failed load leaves the list alone

  TStringStream s("ab\r\ncd");
  // "ab" and its CR LF take 4 bytes, so only "cd" is left to load. TMemoryStream::LoadFromStream
  // differs: it takes the whole source wherever the position is.
  s.SetPosition(4);  // loads from the position on
  l.LoadFromStream(s);
  EXPECT_EQ(Items(l), (V{"cd"}));
}

}  // namespace
}  // namespace quarn
