#include "base/ProcessRestart.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/userfaultfd.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemLog.h"
#include "tests/support/LogCapture.h"

namespace quarn {
namespace {

std::string gHandled;

// Without a handler a request is only recorded; with one, the handler gets the reason; with
// none again, nothing more is handed on.
TEST(ProcessRestart, ARequestIsRecordedAndHandedToTheHostsHandler) {
  const size_t before = ProcessRestartRequests();
  RequestProcessRestart("the engine is wedged");
  EXPECT_EQ(ProcessRestartRequests(), before + 1);
  EXPECT_EQ(LastProcessRestartReason(), "the engine is wedged");

  ProcessRestartHook = [](const std::string& AReason) { gHandled = AReason; };
  RequestProcessRestart("a second reason");
  EXPECT_EQ(gHandled, "a second reason");
  EXPECT_EQ(ProcessRestartRequests(), before + 2);

  ProcessRestartHook = nullptr;
  RequestProcessRestart("a third reason");
  EXPECT_EQ(gHandled, "a second reason");
  EXPECT_EQ(LastProcessRestartReason(), "a third reason");
}

// A log line is written by a thread of its own: the caller waits for it, but no longer than its
// bound when the log holds it (as a log on a frozen volume does); the line is written once the
// log lets it.
TEST(ProcessRestart, ALogLineHeldByTheLogDoesNotHoldTheCallerPastItsBound) {
  struct THeldLog : TLogAppender {
    THeldLog() : TLogAppender("HeldLog", llAll) {}
    void AppendEvent(const TLogEvent& AEvent) override {
      std::unique_lock<std::mutex> lock(Lock);
      Let.wait(lock, [&] { return Open; });
      Lines.push_back(AEvent.Message);
      Written.notify_all();
    }
    std::mutex Lock;
    std::condition_variable Let, Written;
    bool Open = true;
    std::vector<std::string> Lines;
    size_t Sent = 0;  // lines sent to it
  };
  auto appender = std::make_unique<THeldLog>();
  THeldLog& log = *appender;
  Logger().Appenders().RegisterAppender(std::move(appender));
  struct TUnregister {
    THeldLog& Log;
    ~TUnregister() {
      {
        std::lock_guard<std::mutex> lock(Log.Lock);
        Log.Open = true;
      }
      Log.Let.notify_all();
      // Taken back once the held line is written: its thread is inside the appender until then.
      std::unique_lock<std::mutex> lock(Log.Lock);
      Log.Written.wait(lock, [&] { return Log.Lines.size() >= Log.Sent; });
      lock.unlock();
      Logger().Appenders().UnRegisterAppender("HeldLog");
    }
  } unregister{log};
  // A log that takes the line: written before the call returns.
  log.Sent = 1;
  LogWithinBound(llWarn, "a line written at once", std::chrono::hours(24));
  {
    std::lock_guard<std::mutex> lock(log.Lock);
    ASSERT_EQ(log.Lines.size(), 1u);
    EXPECT_EQ(log.Lines[0], "a line written at once");
    log.Open = false;
    log.Sent = 2;
  }
  // A log that holds it: the call returns after its bound all the same.
  LogWithinBound(llWarn, "a line the log holds", std::chrono::milliseconds(1));
  {
    std::lock_guard<std::mutex> lock(log.Lock);
    EXPECT_EQ(log.Lines.size(), 1u);
    log.Open = true;
  }
  log.Let.notify_all();
  std::unique_lock<std::mutex> lock(log.Lock);
  log.Written.wait(lock, [&] { return log.Lines.size() >= 2; });
  EXPECT_EQ(log.Lines[1], "a line the log holds");
}

// A thread held inside a write to a regular file: the bytes it writes come from a page whose
// first touch the test answers itself (userfaultfd), so the write waits in the kernel until
// the test lets it go.
class THeldFileWrite {
 public:
  explicit THeldFileWrite(const std::string& AFile) {
    Fault = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC));
    if (Fault < 0) return;
    uffdio_api api{};
    api.api = UFFD_API;
    if (::ioctl(Fault, UFFDIO_API, &api) != 0) return;
    Page = ::mmap(nullptr, cPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Page == MAP_FAILED) return;
    uffdio_register reg{};
    reg.range.start = reinterpret_cast<unsigned long>(Page);
    reg.range.len = cPage;
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (::ioctl(Fault, UFFDIO_REGISTER, &reg) != 0) return;
    File = ::open(AFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (File < 0) return;
    Writer = std::thread([this] { Written = ::pwrite(File, Page, cPage, 0); });
    Held = true;
  }
  // Answers the page's first touch: the write goes on and ends.
  void Release() {
    if (!Held) return;
    Held = false;
    uffdio_zeropage zero{};
    zero.range.start = reinterpret_cast<unsigned long>(Page);
    zero.range.len = cPage;
    ::ioctl(Fault, UFFDIO_ZEROPAGE, &zero);
    Writer.join();
  }
  ~THeldFileWrite() {
    Release();
    if (File >= 0) ::close(File);
    if (Page && Page != MAP_FAILED) ::munmap(Page, cPage);
    if (Fault >= 0) ::close(Fault);
  }

  static constexpr size_t cPage = 4096;
  int Fault = -1;
  int File = -1;
  void* Page = nullptr;
  std::thread Writer;
  std::atomic<ssize_t> Written{-2};
  bool Held = false;
};

// A leave waits while another thread is inside a write to a file, and goes on once it ended.
TEST(ProcessRestart, ALeaveWaitsForAThreadInsideAFileWrite) {
  EXPECT_EQ(ThreadsWritingFiles(), "");
  const std::string file = (std::filesystem::temp_directory_path() / ("restart-write-" + std::to_string(::getpid()))).string();
  struct TRemove {
    std::string Name;
    ~TRemove() { std::filesystem::remove(Name); }
  } remove{file};
  THeldFileWrite held(file);
  if (!held.Held) GTEST_SKIP() << "this system lets no process answer its own page faults (userfaultfd)";
  // The writer is inside its write once the system says so.
  std::string writing;
  for (int i = 0; i < 1000 && writing.empty(); ++i) {
    writing = ThreadsWritingFiles();
    if (writing.empty()) std::this_thread::yield();
  }
  ASSERT_NE(writing.find(file), std::string::npos) << writing;

  test_support::TLogCapture log;
  std::atomic<bool> left{false};
  ProcessRestartHook = [](const std::string&) {};
  // A bound that the test cannot reach.
  SetProcessRestartWriteWait(std::chrono::hours(24));
  struct THookBack {
    ~THookBack() {
      ProcessRestartHook = nullptr;
      SetProcessRestartWriteWait(std::chrono::milliseconds(-1));
    }
  } hookBack;
  std::thread leaver([&] {
    RequestProcessRestart("the engine is wedged");
    left = true;
  });
  // It says that it waits, and does not leave while the write is held.
  for (int i = 0; i < 100000 && log.Recorder->Count(llWarn, "leaves once no thread of it writes a file") == 0; ++i)
    std::this_thread::yield();
  EXPECT_EQ(log.Recorder->Count(llWarn, "leaves once no thread of it writes a file"), 1);
  EXPECT_FALSE(left.load());
  EXPECT_EQ(held.Written.load(), -2);
  held.Release();
  leaver.join();
  EXPECT_TRUE(left.load());
  EXPECT_EQ(held.Written.load(), static_cast<ssize_t>(THeldFileWrite::cPage));
}

// A write the volume holds past the bound (here 0) does not keep the process from leaving:
// it says so, and its connections are ended first, since the held thread keeps its
// descriptors open after the process ended. A listening socket, which the web server's
// parent shares, still takes connections. The leave runs in a process of its own, which
// shares the test's end of a connection and the listening socket as a web server's child
// does.
TEST(ProcessRestart, ALeaveHeldByAWriteEndsTheConnectionsAfterItsBound) {
  int connection[2], said[2], go[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, connection), 0);
  ASSERT_EQ(::pipe(said), 0);
  ASSERT_EQ(::pipe(go), 0);
  // A listening socket of an abstract name of its own.
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "quarn-restart-" + std::to_string(::getpid());
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listening, 8), 0);
  const std::string file =
      (std::filesystem::temp_directory_path() / ("restart-bound-" + std::to_string(::getpid()))).string();
  struct TRemove {
    std::string Name;
    ~TRemove() { std::filesystem::remove(Name); }
  } remove{file};
  const pid_t leaver = ::fork();
  ASSERT_GE(leaver, 0);
  if (leaver == 0) {
    // 10: no held write here; 3: not said; 4: the write ended; 5: the connection's number was
    // let go or still names it; 1: other failures.
    ::close(connection[0]);
    char word = 0;
    int code = 0;
    {
      THeldFileWrite held(file);
      if (!held.Held) ::_exit(10);
      while (ThreadsWritingFiles().empty()) std::this_thread::yield();
      test_support::TLogCapture log;
      SetProcessRestartWriteWait(std::chrono::milliseconds(0));
      ProcessRestartHook = [](const std::string&) {};
      RequestProcessRestart("the engine is wedged");
      // The line is written by a thread of its own.
      for (int i = 0; i < 600000 && log.Recorder->Count(llWarn, "leaves although a thread of it") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (log.Recorder->Count(llWarn, "leaves although a thread of it is still inside a write") != 1) code = 3;
      if (held.Written.load() != -2) code = 4;
      // The connection's number stays taken, by no socket: no other file gets it meanwhile.
      struct stat st {};
      if (::fstat(connection[1], &st) != 0 || S_ISSOCK(st.st_mode)) code = 5;
      if (::write(said[1], "x", 1) != 1 || ::read(go[0], &word, 1) != 1) code = 1;
    }
    ::_exit(code);
  }
  ::close(connection[1]);
  ::close(said[1]);
  ::close(go[0]);
  char word = 0;
  const bool left = ::read(said[0], &word, 1) == 1;
  // The connection ended while the process is still there; the listening socket listens.
  const ssize_t got = ::recv(connection[0], &word, 1, MSG_DONTWAIT);
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), size) == 0;
  (void)!::write(go[1], "x", 1);
  int status = -1;
  ASSERT_EQ(::waitpid(leaver, &status, 0), leaver);
  for (const int fd : {client, listening, connection[0], said[0], go[1]}) ::close(fd);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "this system lets no process answer its own page faults (userfaultfd)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the leave was not said; 4: the held write ended before the leave; 5: the "
                                       "connection's number was let go or still names it";
  EXPECT_TRUE(left);
  EXPECT_EQ(got, 0) << "the connection was not ended";
  EXPECT_TRUE(connected) << std::strerror(errno);
}

// A process that changed its account may not read its threads' calls: a thread held
// uninterruptibly in the kernel is taken for a write. Here a thread waits for the process it
// started with vfork(), which the system shows as such a wait, in a process that took the
// account "nobody" (the web server's child takes another account the same way).
TEST(ProcessRestart, AProcessThatChangedItsAccountTakesAThreadHeldInTheKernelForAWrite) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "taking another account needs root and the account nobody";
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    // 1: setup failed; 2: the calls were readable; 3: not found while held; 4: found after.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(1);
    if (::access("/proc/self/syscall", R_OK) == 0) ::_exit(2);
    std::atomic<bool> started{false};
    std::thread holder([&] {
      started = true;
      const pid_t waited = ::vfork();
      if (waited == 0) {
        char byte = 0;
        // The vfork()ed process waits for the test's word, then ends; its parent thread is
        // held until then.
        if (::read(release[0], &byte, 1) < 0) ::_exit(1);
        ::_exit(0);
      }
      if (waited > 0) ::waitpid(waited, nullptr, 0);
    });
    std::string held;
    for (int i = 0; i < 100000 && held.empty(); ++i) {
      held = started ? ThreadsWritingFiles() : std::string();
      if (held.empty()) std::this_thread::yield();
    }
    const bool found = held.find("held in the kernel") != std::string::npos;
    if (::write(release[1], "x", 1) != 1) ::_exit(1);
    holder.join();
    if (!found) ::_exit(3);
    ::_exit(ThreadsWritingFiles().empty() ? 0 : 4);
  }
  ::close(release[0]);
  ::close(release[1]);
  int status = -1;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: could not take the account; 2: the calls were readable; 3: the held "
                                       "thread was not found; 4: a thread was found after it was let go";
}

}  // namespace
}  // namespace quarn
