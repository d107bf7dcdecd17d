/*
 * Checks the operating-system layer against the real kernel: it starts programs, forks, maps files
 * and opens descriptors, then compares the results with direct system calls or with files left on
 * disk. Parsers and mode checks run over tables of cases, including near misses that must be
 * refused. Process tests see what a child did through marker files in a temporary directory, so
 * the order of launch, wait and check matters. Some tests touch state shared by the whole process
 * (errno, the environment, the current directory, the debug sink), and they set it just before use
 * or put it back afterwards.
 */
#include "base/Winux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/BaseNames.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// ---------------------------------------------------------------------------------------
// Run mode.

TEST(GetServerMode, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    TRunMode expected;
  };
  // An argument has to match as a whole, dash included: "Z", "-ZZ" and "-x2" are passed over and
  // the mode stays rmMaster. An unknown argument does not stop the search, so "other" followed by
  // "--ntservice" still gives rmService.
  const std::vector<Case> cases = {
      {{}, rmMaster},
      {{"-x"}, rmDebug},
      {{"-X"}, rmDebug},
      {{"-Z"}, rmWorker},
      {{"-z"}, rmWorker},
      {{"--ntservice"}, rmService},
      {{"--NTService"}, rmService},
      {{"-x", "-Z"}, rmDebug},  // the first match wins
      {{"-Z", "-x"}, rmWorker},
      {{"Z"}, rmMaster},
      {{"x", "ntservice", "-ZZ", "-x2"}, rmMaster},
      {{"other", "--ntservice", "-x"}, rmService},
  };
  for (const Case& c : cases) {
    // The brackets keep argument boundaries visible in a failure message: {"-x", "-Z"} prints as
    // [-x][-Z].
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(GetServerMode(c.args), c.expected) << joined;
  }
}

TEST(GetServerMode, OwnCommandLine) {
  // The test program runs without any of the switches (or with gtest's own options).
  EXPECT_EQ(GetServerMode(), rmMaster);
  // Pins the numeric values of the enumeration. They count from 0, so inserting or reordering a
  // mode ahead of these two shifts them and fails here.
  EXPECT_EQ(static_cast<int>(rmUnknown), 6);
  EXPECT_EQ(static_cast<int>(rmApacheCmd), 3);
}

// ---------------------------------------------------------------------------------------
// GUIDs.

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Positions count the opening brace as 0. The 8-4-4-4-12 groups then put dashes at 9, 14, 19 and
// 24, and the last digit at 36, just before the closing brace at 37.
TEST(GUID, GeneratedFormIsBracedUpperCaseVersion4) {
  for (int i = 0; i < 50; ++i) {
    TGUID g;
    ASSERT_EQ(GenerateGUID(g), 0);
    std::string s = GUIDToString(g);
    // Fatal on purpose: the fixed indexes below, up to s[36], rely on this length.
    ASSERT_EQ(s.size(), 38u) << s;
    EXPECT_EQ(s.front(), '{');
    EXPECT_EQ(s.back(), '}');
    for (size_t k = 1; k < 37; ++k) {
      if (k == 9 || k == 14 || k == 19 || k == 24)
        EXPECT_EQ(s[k], '-') << s;
      else
        EXPECT_TRUE(IsUpperHex(s[k])) << s;
    }
    EXPECT_EQ(s[15], '4') << s;                                // version
    // The variant is held in the top two bits of the fourth group, which must be binary 10. Its
    // first digit, s[20], can therefore be 8 (1000), 9 (1001), A (1010) or B (1011).
    EXPECT_NE(std::string("89AB").find(s[20]), std::string::npos) << s;  // variant
  }
}

TEST(GUID, UniqueAndRoundTrip) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    TGUID g;
    ASSERT_EQ(GenerateGUID(g), 0);
    std::string s = GUIDToString(g);
    // insert() reports false in `second` when the text is already in the set, which is how a
    // repeated GUID shows up.
    EXPECT_TRUE(seen.insert(s).second) << "duplicate " << s;
    EXPECT_EQ(StringToGUID(s), g);
  }
}

TEST(GUID, KnownValueBothWays) {
  // The second group is given in lower case to show that parsing ignores case while formatting
  // gives upper case. The last two groups fill D4 byte by byte in reading order: "0011" becomes
  // 0x00, 0x11 and "2233445566FF" the other six.
  TGUID g = StringToGUID("{01234567-89ab-CDEF-0011-2233445566FF}");
  EXPECT_EQ(g.D1, 0x01234567u);
  EXPECT_EQ(g.D2, 0x89ABu);
  EXPECT_EQ(g.D3, 0xCDEFu);
  const uint8_t d4[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF};
  EXPECT_EQ(0, std::memcmp(g.D4, d4, 8));
  EXPECT_EQ(GUIDToString(g), "{01234567-89AB-CDEF-0011-2233445566FF}");
}

TEST(GUID, MalformedTextRaisesConvertError) {
  const std::vector<std::string> bad = {
      "",
      "01234567-89AB-CDEF-0011-2233445566FF",     // no braces
      "{01234567-89AB-CDEF-0011-2233445566F}",    // short
      "{01234567-89AB-CDEF-0011-2233445566FFF}",  // long
      "{01234567+89AB-CDEF-0011-2233445566FF}",   // wrong separator
      "{0123456G-89AB-CDEF-0011-2233445566FF}",   // not hex
      "(01234567-89AB-CDEF-0011-2233445566FF)",
      "{01234567-89AB-CDEF-00112-233445566FF}",   // dash misplaced
  };
  for (const std::string& s : bad) {
    try {
      StringToGUID(s);
      // Reached when the call returned normally. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "accepted " << s;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + s + "' is not a valid GUID value");
    }
  }
}

// A child made by fork() must not hand out the GUIDs its parent hands out next.
TEST(GUID, ForkedChildMakesOtherGUIDsThanItsParent) {
  CreateGUIDString();  // the parent holds random bytes not yet handed out
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child starts with a copy of the parent's memory, including random bytes already fetched.
  // Both sides then make eight GUIDs, so a generator that went on from the copied bytes would give
  // the same texts twice.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string out;
    for (int i = 0; i < 8; ++i) out += CreateGUIDString();
    // Eight GUIDs of 36 characters are 288 bytes, which fits in a pipe's buffer, so the child can
    // finish writing before the parent starts to read.
    const bool written = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    // _exit ends the child at once. Returning or calling exit() would run the test program's own
    // cleanup a second time and flush output buffers copied from the parent.
    _exit(written ? 0 : 1);
  }
  // The parent has to drop its copy of the write end before reading. While one is open, read()
  // blocks instead of returning 0, and the loop below would not end.
  close(fds[1]);
  std::string fromChild;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) fromChild.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a child that crashed or could not write apart from one that made bad GUIDs, before its
  // output is compared.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(fromChild.size(), 8u * 36u);
  std::set<std::string> parent;
  for (int i = 0; i < 8; ++i) parent.insert(CreateGUIDString());
  // Cuts the child's output into its eight GUIDs, at offsets 0, 36 and so on up to 252.
  for (size_t at = 0; at < fromChild.size(); at += 36)
    EXPECT_EQ(parent.count(fromChild.substr(at, 36)), 0u) << fromChild.substr(at, 36);
}

TEST(GUID, CreateGUIDStringIs36UpperCaseCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string s = CreateGUIDString();
    ASSERT_EQ(s.size(), 36u) << s;
    // The braces are added because StringToGUID refuses the bare 36-character form, as the table
    // of malformed texts shows.
    EXPECT_NO_THROW(StringToGUID("{" + s + "}")) << s;
    for (char c : s) EXPECT_TRUE(c == '-' || IsUpperHex(c)) << s;
    EXPECT_TRUE(seen.insert(s).second);
  }
}

// The one check of a GUID's text form, which the filters and the requests trust before they
// write a value into a statement or a path.
TEST(GUID, TextFormIs36HexadecimalDigitsInGroupsOfAnyCase) {
  struct Case {
    std::string S;
    bool Guid;
  };
  // Three refused texts are exactly 36 characters long, so a length check alone would accept them:
  // the one with misplaced dashes, the one ending in G, and the braced one, whose last group is
  // cut to ten digits.
  for (const Case& c : std::vector<Case>{{"0F0E0D0C-0B0A-0908-0706-050403020100", true},
                                         {"0f0e0d0c-0b0a-0908-0706-05040302010a", true},
                                         {"0F0E0D0C-0B0A-0908-0706-05040302010", false},
                                         {"0F0E0D0C-0B0A-0908-0706-0504030201000", false},
                                         {"x' OR '1'='1-0000-0000-000000000000", false},
                                         {"0F0E0D0C0B0A-0908-0706-0504030201-00", false},
                                         {"0F0E0D0C-0B0A-0908-0706-05040302010G", false},
                                         {"{0F0E0D0C-0B0A-0908-0706-0504030201}", false},
                                         {"", false}})
    EXPECT_EQ(IsGUIDText(c.S), c.Guid) << c.S;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(IsGUIDText(CreateGUIDString()));
}

// ---------------------------------------------------------------------------------------
// Processes.

TEST(SplitCommandLine, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> args;
  };
  // Read the rows after removing the C++ escapes. In double quotes a backslash before n is kept,
  // so "x\"y\\z\n" gives x"y\z\n. Quotes next to plain text join it: pre"mid dle"post is one
  // argument. An empty pair of quotes still makes an argument, unlike a run of blanks.
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"  lead  trail  ", {"lead", "trail"}},
      {"\"a b\" c", {"a b", "c"}},
      {"'a \"b\" $x' c", {"a \"b\" $x", "c"}},
      {"\"x\\\"y\\\\z\\n\"", {"x\"y\\z\\n"}},
      {"a\\ b c\\'d", {"a b", "c'd"}},
      {"pre\"mid dle\"post", {"premid dlepost"}},
      {"\"\" ''", {"", ""}},
      {"; rm -rf / | echo $HOME `id`", {";", "rm", "-rf", "/", "|", "echo", "$HOME", "`id`"}},
  };
  for (const Case& c : cases) {
    auto got = SplitCommandLine(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.args) << c.text;
  }
  // In the third text the first single quote is plain text because it stands inside double quotes.
  // The one before d is the quote left open.
  for (std::string bad : {"\"open", "'open", "a \"b 'c\" 'd"}) EXPECT_FALSE(SplitCommandLine(bad)) << bad;
  // The explicit length of 3 keeps the zero byte in the string. Without it the string would end at
  // "a", which splits without trouble.
  EXPECT_FALSE(SplitCommandLine(std::string("a\0b", 3)));
}

TEST(RaiseFunctionError, NamesTheFunctionAndTheLastSystemError) {
  struct Case {
    std::string Function;
    int Error;
  };
  const std::vector<Case> cases = {{"CryptHashData", ENOENT}, {"CryptCreateHash", EACCES}, {"Read", EIO}};
  for (const Case& c : cases) {
    // Set right before the call, because the error number is taken from errno and other library
    // calls in between could change it.
    errno = c.Error;
    try {
      RaiseFunctionError(c.Function);
    } catch (const EInOutError& e) {
      EXPECT_EQ(std::string(e.what()), c.Function + " failed. " + SysErrorMessage(c.Error));
      EXPECT_EQ(e.ErrorCode, c.Error);
      // Skips the failure line after the try block, which is meant for a call that returned
      // without raising.
      continue;
    }
    ADD_FAILURE() << c.Function << " raised nothing";
  }
  // Both sides of the message comparison above use SysErrorMessage, so a wrong text would cancel
  // out there. This compares it with a literal.
  EXPECT_EQ(SysErrorMessage(ENOENT), "No such file or directory");
}

TEST(LaunchProcess, SyncWaitsForTheEndAndReturnsZero) {
  TempDir dir;
  const std::string marker = dir / "marker";
  // The script sleeps first: a launch that did not wait would find no marker yet.
  pid_t r = LaunchProcess("/bin/sh", "-c 'sleep 0.2; echo done > \"$0\"' '" + marker + "'", false);
  // A refused launch in the tests below also returns 0, so this value alone does not show that the
  // script ran. The marker's content does.
  EXPECT_EQ(r, 0);
  EXPECT_EQ(ReadFile(marker), "done\n");
}

TEST(LaunchProcess, AsyncReturnsHandleAtOnce) {
  TempDir dir;
  // The shell takes the word after the script as $0, here "sh", which makes the go path $1 and the
  // marker path $2.
  const std::string go = dir / "go", marker = dir / "marker";
  // Waits (bounded) for the go file, then writes the marker.
  const std::string script =
      "i=0; while [ ! -f \"$1\" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done; echo ok > \"$2\"";
  // The script can be wrapped in single quotes because it contains none itself, and its own double
  // quotes reach the shell untouched. Its loop sleeps at most 2000 times 0.01 s, about 20 s, which
  // is inside the 30 s wait below.
  pid_t pid = LaunchProcess("/bin/sh", "-c '" + script + "' sh '" + go + "' '" + marker + "'", true);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(fs::exists(marker));                    // still waiting for go
  EXPECT_EQ(WaitForProcessExit(pid, 20), cWaitTimeout);  // and still running
  // Releases the script. The two checks above must come first, since they depend on the child
  // still waiting for this file.
  WriteFile(go, "");
  EXPECT_EQ(WaitForProcessExit(pid, 30000), cWaitObject0);
  EXPECT_EQ(ReadFile(marker), "ok\n");
  // Collected: waiting again finds no such process.
  EXPECT_EQ(WaitForProcessExit(pid, 0), cWaitObject0);
}

TEST(LaunchProcess, ArgumentsArriveUnchangedWithoutAShell) {
  TempDir dir;
  const std::string out = dir / "args", pwned = dir / "pwned";
  // Here $0 is the output path and "$@" the five words after it. printf repeats its "%s|" format
  // for each of them, so the bars in the file show where one argument ends and the next begins.
  LaunchProcess("/bin/sh",
                "-c 'printf \"%s|\" \"$@\" > \"$0\"' '" + out + "' \"a b\" c\\ d 'e\"f' '$HOME' '; touch " + pwned +
                    "'",
                false);
  EXPECT_EQ(ReadFile(out), "a b|c d|e\"f|$HOME|; touch " + pwned + "|");
  // Shell syntax in the parameters of a program that is not a shell stays text.
  LaunchProcess("/bin/echo", "hi; touch " + pwned + " && touch " + pwned, false);
  // Covers both launches: the first carries a touch command inside a quoted argument, the second
  // as bare words handed to echo.
  EXPECT_FALSE(fs::exists(pwned));
}

TEST(LaunchProcess, RefusesWhatItCannotStart) {
  TempDir dir;
  const std::string marker = dir / "m";
  const std::string touch = "-c 'touch \"$0\"' '" + marker + "'";
  // Over the composed command-line limit (path + parameters + 3 > 8191).
  std::string longParams = touch + std::string(8191 - 3 - 7 - touch.size() + 1, ' ');
  EXPECT_EQ(LaunchProcess("/bin/sh", longParams, true), 0);
  // Needed beside the 0 above: it shows that the over-long command was not run at all, rather than
  // run with its parameters cut.
  EXPECT_FALSE(fs::exists(marker));
  // Exactly at the limit it runs.
  longParams.pop_back();
  // "/bin/sh" is 7 characters. The first try had 8182 characters of parameters, and 7 + 8182 + 3 =
  // 8192 is one over the limit; dropping one blank gives 8191. The padding consists of separators,
  // so the script's arguments are the same in both tries.
  EXPECT_EQ(LaunchProcess("/bin/sh", longParams, false), 0);
  EXPECT_TRUE(fs::exists(marker));

  // The slash and 1023 letters make 1024 characters, one more than cMaxLaunchExePath.
  EXPECT_EQ(LaunchProcess("/" + std::string(1023, 'a'), "", true), 0);  // path over 1,023
  EXPECT_EQ(LaunchProcess("", "", true), 0);
  EXPECT_EQ(LaunchProcess(dir / "no-such-program", "", true), 0);
  EXPECT_EQ(LaunchProcess("/bin/sh", "-c 'unbalanced", true), 0);
}

// Zero and -1 need refusing before they reach the system: to kill() and waitpid() they mean a
// whole process group or a whole set of processes, so passing them on from TerminateProcess could
// signal the test program itself.
TEST(LaunchProcess, WaitForProcessExitRefusesInvalidHandles) {
  EXPECT_EQ(WaitForProcessExit(0, 0), cWaitFailed);
  EXPECT_EQ(WaitForProcessExit(-1, 0), cWaitFailed);
  EXPECT_FALSE(TerminateProcess(0, 1));
  EXPECT_FALSE(TerminateProcess(-1, 1));
}

TEST(LaunchProcess, TerminateProcessEndsIt) {
  pid_t pid = LaunchProcess("/bin/sleep", "30", true);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(TerminateProcess(pid, 1));
  EXPECT_EQ(WaitForProcessExit(pid, 30000), cWaitObject0);
}

TEST(Process, IdsAndNames) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(GetParentProcessID(), static_cast<uint32_t>(getppid()));
  EXPECT_EQ(GetCurrentThreadId(), static_cast<uint32_t>(gettid()));
  char host[256] = {};
  // One byte is held back so that the zero-filled buffer stays terminated even if the host name is
  // cut short.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(GetComputerName(), std::string(host));
  EXPECT_EQ(GetModSSLDir(), "/usr/lib/apache2/modules/");
  EXPECT_EQ(GetActiveUserName(), "");
  EXPECT_EQ(GetActiveUserGroup(), "");
  EXPECT_EQ(GetPublishedRootDirectory(), "");
}

TEST(Process, EnvironmentAndLibraries) {
  setenv("QUARN_WINUX_TEST_VAR", "value 1", 1);
  EXPECT_EQ(GetEnvironmentVariable("QUARN_WINUX_TEST_VAR"), "value 1");
  unsetenv("QUARN_WINUX_TEST_VAR");
  // An unset variable reads as empty text, so a caller cannot tell it from one that is set to
  // nothing.
  EXPECT_EQ(GetEnvironmentVariable("QUARN_WINUX_TEST_VAR"), "");

  // Needs the zlib runtime library on the machine. The fatal check after it keeps the symbol
  // lookups from running on a null handle.
  void* lib = LoadLibrary("libz.so.1");
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(GetProcAddress(lib, "zlibVersion"), nullptr);
  EXPECT_EQ(GetProcAddress(lib, "no_such_symbol_here"), nullptr);
  EXPECT_TRUE(FreeLibrary(lib));
  EXPECT_EQ(LoadLibrary("libno-such-library.so"), nullptr);
  EXPECT_FALSE(FreeLibrary(nullptr));

  // SetResult(false) reports the last system error, so errno is given a known value immediately
  // before it.
  errno = ENOENT;
  EXPECT_EQ(SetResult(false), ENOENT);
  EXPECT_EQ(SetResult(true), 0);
}

TEST(Time, CountersMoveForward) {
  const int64_t f = QueryPerformanceFrequency();
  EXPECT_GT(f, 0);
  const int64_t a = QueryPerformanceCounter();
  const uint32_t t0 = GetTickCount();
  Sleep(20);
  EXPECT_GT(QueryPerformanceCounter(), a);
  // Compared for inequality rather than order because the tick count is an unsigned 32-bit number,
  // which can wrap round to a smaller value between the two readings.
  EXPECT_NE(GetTickCount(), t0);
}

// ---------------------------------------------------------------------------------------
// Named events.

TEST(NamedEvents, CreateOpenIgnoringCase) {
  // Makes sure the name is free first; otherwise the create call below would return an older event
  // with its own kind and state.
  EXPECT_EQ(OpenNamedEvent("Quarn_Test_Event"), nullptr);
  TEventHandle a = CreateNamedEvent("Quarn_Test_Event", false, false);
  ASSERT_TRUE(a);
  EXPECT_EQ(OpenNamedEvent("quarn_test_EVENT"), a);
  // Creating an existing name gives that event, its kind unchanged.
  TEventHandle b = CreateNamedEvent("QUARN_TEST_EVENT", true, true);
  EXPECT_EQ(b, a);
  EXPECT_FALSE(b->ManualReset());
  // The second create asked for a manual-reset event that starts signalled. Timing out shows that
  // neither wish was applied to the existing event; a wait of 0 ms just polls its state.
  EXPECT_EQ(WaitForEvent(b, 0), cWaitTimeout);
  a->SetEvent();
  EXPECT_EQ(WaitForEvent(b, 0), cWaitObject0);
  EXPECT_EQ(WaitForEvent(nullptr, 0), cWaitFailed);
}

TEST(NamedEvents, GoneWhenNoHandleIsLeft) {
  {
    TEventHandle a = CreateNamedEvent("Quarn_Short_Lived", true, true);
    // The handle returned here is a temporary that is released at the end of the statement, so `a`
    // is the last one left when the block closes.
    EXPECT_TRUE(OpenNamedEvent("Quarn_Short_Lived"));
  }
  EXPECT_EQ(OpenNamedEvent("Quarn_Short_Lived"), nullptr);
  // A new event of the old name starts fresh.
  TEventHandle again = CreateNamedEvent("Quarn_Short_Lived", false, false);
  // The earlier event was manual-reset and signalled, so it would have satisfied this wait. A
  // timeout proves the state did not carry over.
  EXPECT_EQ(WaitForEvent(again, 0), cWaitTimeout);
}

TEST(NamedEvents, EmptyNameIsPrivate) {
  TEventHandle a = CreateNamedEvent("", false, true);
  TEventHandle b = CreateNamedEvent("", false, true);
  ASSERT_TRUE(a && b);
  // Compares the pointers: the same empty name given twice makes two separate events.
  EXPECT_NE(a, b);
  EXPECT_EQ(OpenNamedEvent(""), nullptr);
  EXPECT_EQ(WaitForEvent(a, 0), cWaitObject0);
}

// ---------------------------------------------------------------------------------------
// Memory-mapped files.

TEST(MapFileIntoMemory, MapsTheWholeFile) {
  TempDir dir;
  std::string content(100000, '\0');
  // Multiplying by 7 gives a pattern that repeats after 256 bytes, so content shifted by a few
  // bytes would not match. On 4096-byte pages, 100,000 bytes are 24 full pages and 1,696 bytes,
  // which also tests a partly filled last page.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteFile(dir / "data.bin", content);

  int handle = -1;
  void* mapping = nullptr;
  const char* buf = nullptr;
  int64_t size = -1;
  ASSERT_TRUE(MapFileIntoMemory(dir / "data.bin", handle, mapping, buf, size));
  EXPECT_GE(handle, 0);
  EXPECT_NE(mapping, nullptr);
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(size, static_cast<int64_t>(content.size()));
  // Must come before the unmap call, after which the memory behind buf may no longer be read.
  EXPECT_EQ(std::string(buf, size), content);
  UnmapFileFromMemory(handle, mapping, buf, size);
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(mapping, nullptr);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(size, 0);
}

TEST(MapFileIntoMemory, EmptyFileHasNoBuffer) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  int handle = -1;
  // The mapping, buffer and size start with junk values so that the checks below prove the call
  // overwrote them. For an empty file a null buffer still means success; the return value and the
  // handle tell it from a failure.
  void* mapping = reinterpret_cast<void*>(1);
  const char* buf = "x";
  int64_t size = -1;
  ASSERT_TRUE(MapFileIntoMemory(dir / "empty", handle, mapping, buf, size));
  EXPECT_EQ(mapping, nullptr);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(size, 0);
  UnmapFileFromMemory(handle, mapping, buf, size);
  EXPECT_EQ(handle, -1);

  TMappedFile mf;
  ASSERT_TRUE(mf.Open(dir / "empty"));
  EXPECT_TRUE(mf.IsOpen());
  EXPECT_EQ(mf.Size(), 0);
  // With no buffer, View() falls back to a literal "" of length 0, so callers need no null check
  // of their own.
  EXPECT_EQ(mf.View(), "");
}

TEST(MapFileIntoMemory, FailuresLeaveNothingOpen) {
  TempDir dir;
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain
  // blocking open would hang the test.
  mkfifo((dir / "fifo").c_str(), 0600);  // must be refused without blocking
  for (const std::string& name : {dir / "missing", dir.Path(), dir / "fifo"}) {
    int handle = 123;
    void* mapping = reinterpret_cast<void*>(1);
    const char* buf = "x";
    int64_t size = 5;
    EXPECT_FALSE(MapFileIntoMemory(name, handle, mapping, buf, size)) << name;
    EXPECT_EQ(handle, -1) << name;
    EXPECT_EQ(mapping, nullptr);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0);
  }
  // The next descriptor the process gets is the lowest free one: none was leaked above.
  int probe1 = open("/dev/null", O_RDONLY);
  for (int i = 0; i < 3; ++i) {
    int h;
    void* m;
    const char* b;
    int64_t s;
    MapFileIntoMemory(dir / "missing", h, m, b, s);
    MapFileIntoMemory(dir.Path(), h, m, b, s);
  }
  int probe2 = open("/dev/null", O_RDONLY);
  // probe1 is still open, so the next free descriptor is expected right after it. A descriptor
  // leaked by one of the six failed calls in between would push probe2 higher.
  EXPECT_EQ(probe2, probe1 + 1);
  close(probe1);
  close(probe2);
}

TEST(TMappedFile, MapsMovesAndUnmaps) {
  TempDir dir;
  WriteFile(dir / "text.txt", "hello mapped world");
  TMappedFile a;
  ASSERT_TRUE(a.Open(dir / "text.txt"));
  EXPECT_EQ(a.View(), "hello mapped world");
  TMappedFile b(std::move(a));
  // A move has to empty its source. Both objects call Close() in their destructors, and a source
  // that kept its handle would release the same file and mapping twice.
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(b.View(), "hello mapped world");
  // The destructor calls Close() again later, so closing an object that is already closed has to
  // do no harm.
  b.Close();
  EXPECT_FALSE(b.IsOpen());
  EXPECT_EQ(b.View(), "");
}

// ---------------------------------------------------------------------------------------
// Files with UTF-8 names.

TEST(WideFileOpen, ModeRefusalsAndAccess) {
  TempDir dir;
  const std::string name = dir / "f.txt";
  WriteFile(name, "abc");
  struct Case {
    uint16_t mode;
    bool opens;
    bool canRead;
    bool canWrite;
  };
  const std::vector<Case> cases = {
      {fmOpenRead, true, true, false},
      {fmOpenWrite, true, false, true},
      {fmOpenReadWrite, true, true, true},
      {fmOpenRead | fmShareDenyNone, true, true, false},
      {fmOpenReadWrite | fmShareExclusive, true, true, true},
      {fmOpenRead | fmShareDenyWrite, true, true, false},
      {0x0003, false, false, false},  // access bits above 2
      {0x0050, false, false, false},  // sharing above 0x40
      {0x00F2, false, false, false},
      {fmCreate, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    int fd = WideFileOpen(name, c.mode);
    ASSERT_EQ(fd >= 0, c.opens);
    if (fd < 0) continue;
    char ch;
    // The read comes first, at offset 0 of a freshly opened file, so it finds a byte whenever the
    // mode permits reading. An access that the mode does not grant returns -1 instead of 1.
    EXPECT_EQ(read(fd, &ch, 1) == 1, c.canRead);
    EXPECT_EQ(write(fd, "z", 1) == 1, c.canWrite);
    // Close-on-exec keeps the descriptor from being inherited by programs this process starts
    // later.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
  }
  EXPECT_EQ(WideFileOpen(dir / "missing", fmOpenRead), -1);
  // Refused modes never reach the file system: the file is untouched.
  EXPECT_EQ(WideFileOpen(dir / "would-be", 0x0003), -1);
  EXPECT_FALSE(fs::exists(dir / "would-be"));
}

TEST(WideFileCreate, CreatesAndTruncates) {
  TempDir dir;
  const std::string name = dir / "c.txt";
  WriteFile(name, "old content");
  int fd = WideFileCreate(name);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "new", 3), 3);
  // Writing left the offset at 3, the end of the file. Without going back to the start, the read
  // below would return 0 bytes.
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  char buf[8] = {};
  EXPECT_EQ(read(fd, buf, sizeof buf), 3);  // readable too
  close(fd);
  EXPECT_EQ(ReadFile(name), "new");
  EXPECT_EQ(WideFileCreate(dir / "no-dir/x.txt"), -1);
}

TEST(TWideFileStream, NonLatinNameIsTheUnicodeName) {
  TempDir dir;
  const std::string base = "\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB_\xE6\x96\x87\xE4\xBB\xB6_\xCE\xB1\xCE\xB2.txt";  // Файл_文件_αβ
  const std::string name = dir / base;
  {
    TWideFileStream out(name, fmCreate);
    out.WriteString("unicode");
    EXPECT_EQ(out.FileName(), name);
  }
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(dir.Path())) listed.push_back(entry.path().filename().string());
  // A single entry with exactly the given UTF-8 bytes shows that the name reached the file system
  // unconverted. The writing stream is closed by then, since its block has ended.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], base);
  TWideFileStream in(name, fmOpenRead | fmShareDenyWrite);
  EXPECT_EQ(in.ReadAllText(), "unicode");
}

TEST(TWideFileStream, MissingFileErrorNamesTheFullPath) {
  TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.Path());
  // Taken from the current directory after the change, not from dir.Path(), because the system may
  // report a different path for the same place, for example when a symbolic link is involved.
  const std::string full = fs::current_path().string() + "/missing_file.bin";
  std::string message;
  bool openError = false;
  try {
    TWideFileStream s("missing_file.bin", fmOpenRead);
  } catch (const EFOpenError& e) {
    openError = true;
    message = e.Message();
  } catch (...) {
  }
  // The current directory belongs to the whole process, so it is restored before the checks.
  // Catching everything above makes sure this line is reached; another kind of exception then
  // shows as openError still being false.
  fs::current_path(old);
  EXPECT_TRUE(openError);
  EXPECT_EQ(message, "Cannot open file \"" + full + "\". No such file or directory");
}

TEST(TWideFileStream, CreateErrorAndModeErrors) {
  TempDir dir;
  try {
    TWideFileStream s(dir / "no-dir/new.txt", fmCreate);
    ADD_FAILURE() << "no error";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + (dir / "no-dir/new.txt") + "\". No such file or directory");
  }
  WriteFile(dir / "exists.txt", "x");
  // The file exists, so the error must come from the access bits in 0x0003, not from a missing
  // file.
  EXPECT_THROW(TWideFileStream(dir / "exists.txt", 0x0003), EFOpenError);
}

TEST(TWideFileStream, SaveToWideFileWritesTheWholeStream) {
  TempDir dir;
  TMemoryStream ms;
  std::string data(70000, 'q');
  // Different first and last bytes reveal a lost head or tail. A copy starting at position 100
  // would miss the 'A', and the old 100,000-byte file would leave 30,000 extra bytes if it were
  // not cut.
  data[0] = 'A';
  data.back() = 'Z';
  ms.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  ms.SetPosition(100);  // the position does not matter
  const std::string name = dir / "\xC3\xA9t\xC3\xA9.bin";  // été.bin
  WriteFile(name, std::string(100000, 'x'));               // replaced, not overwritten in place
  SaveToWideFile(ms, name);
  EXPECT_EQ(ReadFile(name), data);
}

// ---------------------------------------------------------------------------------------
// Debug channel.

std::vector<std::string>& Received() {
  // The sink is a plain function pointer and cannot carry an object with it, so the collected
  // texts live in this static. It outlasts a single test, which is why the tests clear it first.
  static std::vector<std::string> received;
  return received;
}
void CollectingSink(const std::string& s) { Received().push_back(s); }

TEST(DebugOut, GoesToTheInstalledSinkOnly) {
  Received().clear();
  // Gives a known starting state; the next SetDebugOutSink call is expected to return null as the
  // sink before it.
  SetDebugOutSink(nullptr);
  DebugOut("before any sink");  // dropped
  EXPECT_EQ(SetDebugOutSink(&CollectingSink), nullptr);
  DebugOut("first");
  ShowMessage("second");
  // The kind 42 differs from cDebugOutMessageID, yet the text arrives like the others, since the
  // kind does not decide where it goes.
  SendIPCMessage(42, "third");
  EXPECT_EQ(SetDebugOutSink(nullptr), &CollectingSink);
  DebugOut("after removal");
  EXPECT_EQ(Received(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(DebugOut, PauseDebuggerGoesToStandardErrorNotTheSink) {
  Received().clear();
  SetDebugOutSink(&CollectingSink);
  for (std::string s : {"_PauseDebugger", "_PAUSEDEBUGGER", "_pausedebugger"}) {
    // Capturing is started and ended inside the loop so that each spelling is compared with its
    // own output: the text as given, with its case kept, plus a line end.
    testing::internal::CaptureStderr();
    DebugOut(s);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, s + "\n");
  }
  // Takes the sink out again so that debug text from later tests does not end up in the shared
  // list.
  SetDebugOutSink(nullptr);
  EXPECT_TRUE(Received().empty());
}

}  // namespace
}  // namespace quarn
