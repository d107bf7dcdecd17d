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

#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::TempDir;
using test_support::WriteFile;

// ---------------------------------------------------------------------------------------
// Run mode.

TEST(GetServerMode, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    TRunMode expected;
  };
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
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(GetServerMode(c.args), c.expected) << joined;
  }
}

TEST(GetServerMode, OwnCommandLine) {
  // The test program runs without any of the switches (or with gtest's own options).
  EXPECT_EQ(GetServerMode(), rmMaster);
  EXPECT_EQ(static_cast<int>(rmUnknown), 6);
  EXPECT_EQ(static_cast<int>(rmApacheCmd), 3);
}

// ---------------------------------------------------------------------------------------
// GUIDs.

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

TEST(GUID, GeneratedIsVersion4) {
  for (int i = 0; i < 50; ++i) {
    TGUID g;
    ASSERT_EQ(GenerateGUID(g), 0);
    EXPECT_EQ(g.D3 >> 12, 4);              // version
    EXPECT_EQ(g.D4[0] & 0xC0, 0x80);       // variant 10xx
  }
}

TEST(GUID, Unique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string s = CreateGUIDString();
    EXPECT_TRUE(seen.insert(s).second) << "duplicate " << s;
  }
}

// A child made by fork() must not hand out the GUIDs its parent hands out next.
TEST(GUID, ForkedChildMakesOtherGUIDsThanItsParent) {
  CreateGUIDString();  // the parent holds random bytes not yet handed out
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string out;
    for (int i = 0; i < 8; ++i) out += CreateGUIDString();
    const bool written = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::string fromChild;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) fromChild.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(fromChild.size(), 8u * 36u);
  std::set<std::string> parent;
  for (int i = 0; i < 8; ++i) parent.insert(CreateGUIDString());
  for (size_t at = 0; at < fromChild.size(); at += 36)
    EXPECT_EQ(parent.count(fromChild.substr(at, 36)), 0u) << fromChild.substr(at, 36);
}

TEST(GUID, CreateGUIDStringIs36UpperCaseCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string s = CreateGUIDString();
    ASSERT_EQ(s.size(), 36u) << s;
    for (size_t k = 0; k < s.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        EXPECT_EQ(s[k], '-') << s;
      else
        EXPECT_TRUE(IsUpperHex(s[k])) << s;
    }
    EXPECT_EQ(s[14], '4') << s;                                          // version
    EXPECT_NE(std::string("89AB").find(s[19]), std::string::npos) << s;  // variant
    EXPECT_TRUE(seen.insert(s).second);
  }
}

TEST(Process, IdsAndNames) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(GetParentProcessID(), static_cast<uint32_t>(getppid()));
  EXPECT_EQ(GetCurrentThreadId(), static_cast<uint32_t>(gettid()));
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(GetComputerName(), std::string(host));
  EXPECT_EQ(GetPublishedRootDirectory(), "");
}

TEST(Process, EnvironmentAndLibraries) {
  setenv("QUARN_WINUX_TEST_VAR", "value 1", 1);
  EXPECT_EQ(GetEnvironmentVariable("QUARN_WINUX_TEST_VAR"), "value 1");
  unsetenv("QUARN_WINUX_TEST_VAR");
  EXPECT_EQ(GetEnvironmentVariable("QUARN_WINUX_TEST_VAR"), "");

  void* lib = LoadLibrary("libz.so.1");
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(GetProcAddress(lib, "zlibVersion"), nullptr);
  EXPECT_EQ(GetProcAddress(lib, "no_such_symbol_here"), nullptr);
  EXPECT_TRUE(FreeLibrary(lib));
  EXPECT_EQ(LoadLibrary("libno-such-library.so"), nullptr);
  EXPECT_FALSE(FreeLibrary(nullptr));
}

// ---------------------------------------------------------------------------------------
// Named events.

TEST(NamedEvents, CreateOpenIgnoringCase) {
  EXPECT_EQ(OpenNamedEvent("Quarn_Test_Event"), nullptr);
  TEventHandle a = CreateNamedEvent("Quarn_Test_Event", false, false);
  ASSERT_TRUE(a);
  EXPECT_EQ(OpenNamedEvent("quarn_test_EVENT"), a);
  // Creating an existing name gives that event, its kind unchanged.
  TEventHandle b = CreateNamedEvent("QUARN_TEST_EVENT", true, true);
  EXPECT_EQ(b, a);
  EXPECT_FALSE(b->ManualReset());
  EXPECT_EQ(b->WaitFor(0), wrTimeout);
  a->SetEvent();
  EXPECT_EQ(b->WaitFor(0), wrSignaled);
}

TEST(NamedEvents, GoneWhenNoHandleIsLeft) {
  {
    TEventHandle a = CreateNamedEvent("Quarn_Short_Lived", true, true);
    EXPECT_TRUE(OpenNamedEvent("Quarn_Short_Lived"));
  }
  EXPECT_EQ(OpenNamedEvent("Quarn_Short_Lived"), nullptr);
  // A new event of the old name starts fresh.
  TEventHandle again = CreateNamedEvent("Quarn_Short_Lived", false, false);
  EXPECT_EQ(again->WaitFor(0), wrTimeout);
}

TEST(NamedEvents, EmptyNameIsPrivate) {
  TEventHandle a = CreateNamedEvent("", false, true);
  TEventHandle b = CreateNamedEvent("", false, true);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(OpenNamedEvent(""), nullptr);
  EXPECT_EQ(a->WaitFor(0), wrSignaled);
}

// ---------------------------------------------------------------------------------------
// Memory-mapped files.

TEST(MapFileIntoMemory, MapsTheWholeFile) {
  TempDir dir;
  std::string content(100000, '\0');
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
  EXPECT_EQ(mf.View(), "");
}

TEST(MapFileIntoMemory, FailuresLeaveNothingOpen) {
  TempDir dir;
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
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(b.View(), "hello mapped world");
  b.Close();
  EXPECT_FALSE(b.IsOpen());
  EXPECT_EQ(b.View(), "");
}

// ---------------------------------------------------------------------------------------
// Debug channel.

std::vector<std::string>& Received() {
  static std::vector<std::string> received;
  return received;
}
void CollectingSink(const std::string& s) { Received().push_back(s); }

TEST(DebugOut, GoesToTheInstalledSinkOnly) {
  Received().clear();
  SetDebugOutSink(nullptr);
  DebugOut("before any sink");  // dropped
  EXPECT_EQ(SetDebugOutSink(&CollectingSink), nullptr);
  DebugOut("first");
  DebugOut("second");
  SendIPCMessage(42, "third");
  EXPECT_EQ(SetDebugOutSink(nullptr), &CollectingSink);
  DebugOut("after removal");
  EXPECT_EQ(Received(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(DebugOut, PauseDebuggerGoesToStandardErrorNotTheSink) {
  Received().clear();
  SetDebugOutSink(&CollectingSink);
  for (std::string s : {"_PauseDebugger", "_PAUSEDEBUGGER", "_pausedebugger"}) {
    testing::internal::CaptureStderr();
    DebugOut(s);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, s + "\n");
  }
  SetDebugOutSink(nullptr);
  EXPECT_TRUE(Received().empty());
}

}  // namespace
}  // namespace quarn
