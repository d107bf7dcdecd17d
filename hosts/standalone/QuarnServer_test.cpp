// End to end: the built quarn-server on a free loopback port with a fresh catalog root and
// data folder. It must say that it listens, serve the test request through Apache and
// mod_quarn, and on SIGTERM stop Apache and all its children. Killed outright, it must not
// leave Apache behind either. Apache runs with the private Firebird root under the data
// folder, with which two processes of the service account open one database at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/BuildPaths.h"
#include "tests/support/ChildEnd.h"
#include "tests/support/LockFolder.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const cLauncher = QUARN_SERVER_PROGRAM;
const char* const cBuiltRoot = QUARN_SERVER_ROOT;
#ifdef QUARN_SERVER_MODULE
const char* const cModule = QUARN_SERVER_MODULE;
#else
const char* const cModule = "";
#endif
#ifdef QUARN_SERVER_LIBRARY
const char* const cLibrary = QUARN_SERVER_LIBRARY;
#else
const char* const cLibrary = "";
#endif

using quarn::test_support::ReadFile;

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

bool CanListen(int APort) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(APort));
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 1) == 0;
  ::close(s);
  return ok;
}

// A connection to the loop-back address's `APort` that has sent `AText`; -1 when it could
// not be made or the text not sent.
int ConnectAndSend(int APort, const std::string& AText) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(APort));
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(s, AText.data(), AText.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(AText.size())) {
    if (s >= 0) ::close(s);
    return -1;
  }
  return s;
}

// Reads what the server sends on `AFd` into `ARead` until it holds `AUntil` (empty: until
// the end), the server closes or resets the connection, or `ASeconds` pass. True when the
// server closed the connection.
bool ReadFromServer(int AFd, int ASeconds, std::string& ARead, const std::string& AUntil = {}) {
  auto deadline = Clock::now() + std::chrono::seconds(ASeconds);
  char buffer[4096];
  while (Clock::now() < deadline && (AUntil.empty() || ARead.find(AUntil) == std::string::npos)) {
    pollfd p{AFd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    ssize_t n = ::recv(AFd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    ARead.append(buffer, static_cast<size_t>(n));
  }
  return false;
}

// The status line of a GET (empty when nothing answered within 30 seconds). `AHeaders`:
// more header lines, each ending in CR LF.
std::string GetStatusLine(int APort, const std::string& ATarget, const std::string& AHeaders = {}) {
  const int s = ConnectAndSend(
      APort, "GET " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AHeaders + "Connection: close\r\n\r\n");
  if (s < 0) return {};
  std::string answer;
  ReadFromServer(s, 30, answer, "\r\n");
  ::close(s);
  return answer.substr(0, answer.find("\r\n"));
}

// The entries of a file of /proc that separates them by zero bytes.
std::vector<std::string> ZeroSeparated(const std::string& AText) {
  std::vector<std::string> entries;
  for (size_t from = 0; from < AText.size();) {
    size_t end = AText.find('\0', from);
    if (end == std::string::npos) end = AText.size();
    entries.push_back(AText.substr(from, end - from));
    from = end + 1;
  }
  return entries;
}

// The environment a process was started with ("NAME=value" entries).
std::vector<std::string> EnvironmentOf(pid_t APid) {
  return ZeroSeparated(ReadFile("/proc/" + std::to_string(APid) + "/environ"));
}

// Whether this machine has the Firebird engine in one of the folders the launcher looks in.
bool HasFirebirdEngine() {
  for (const char* folder : {"/usr/lib/x86_64-linux-gnu/firebird/3.0", "/usr/lib/aarch64-linux-gnu/firebird/3.0",
                             "/usr/lib/firebird/3.0", "/opt/firebird"})
    if (fs::is_regular_file(fs::path(folder) / "plugins/libEngine12.so")) return true;
  return false;
}

// A program run with its input and output on pipes.
struct Program {
  pid_t Pid = 0;
  int Input = -1;
  int Output = -1;  // standard output and error
  std::string Read;  // what was read of the output

  void CloseInput() {
    if (Input >= 0) ::close(Input);
    Input = -1;
  }
  void Send(const std::string& AText) {
    ASSERT_EQ(::write(Input, AText.data(), AText.size()), static_cast<ssize_t>(AText.size()));
  }
  // Reads until `AText` appears in what was read (empty: until the output ends), the
  // output ends or `ASeconds` pass.
  bool ReadUntil(const std::string& AText, int ASeconds) {
    auto deadline = Clock::now() + std::chrono::seconds(ASeconds);
    auto found = [&] { return !AText.empty() && Read.find(AText) != std::string::npos; };
    while (!found() && Output >= 0 && Clock::now() < deadline) {
      pollfd p{Output, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(Output, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(Output);
        Output = -1;
        break;
      }
      Read.append(buffer, static_cast<size_t>(n));
    }
    return found();
  }
  // Ends its input and answers the exit code once it ends within `ASeconds`; -1 otherwise
  // (it is then killed). The rest of its output is read.
  int Wait(int ASeconds) {
    CloseInput();
    ReadUntil("", ASeconds);
    auto deadline = Clock::now() + std::chrono::seconds(ASeconds);
    int status = 0;
    while (Clock::now() < deadline) {
      if (::waitpid(Pid, &status, WNOHANG) == Pid) {
        Pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, nullptr, 0);
    Pid = 0;
    return -1;
  }
  ~Program() {
    CloseInput();
    if (Output >= 0) ::close(Output);
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
  }
};

// Starts `AArgv` with the environment `AEnv`, as the account `AUid`/`AGid` when the test
// runs as root.
void StartProgram(Program& AProgram, const std::vector<std::string>& AArgv, const std::vector<std::string>& AEnv,
                  uid_t AUid, gid_t AGid) {
  std::vector<char*> argv, envp;
  for (const std::string& a : AArgv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : AEnv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const bool switchAccount = ::geteuid() == 0;
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(out[1], STDERR_FILENO) < 0)
      ::_exit(126);
    if (switchAccount && (::setgroups(0, nullptr) != 0 || ::setgid(AGid) != 0 || ::setuid(AUid) != 0)) ::_exit(126);
    // It ends with this program however that ends (asked after the change of account, which clears it).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  AProgram.Pid = pid;
  AProgram.Input = in[1];
  AProgram.Output = out[0];
}

// The processes whose process group is `AGroup`.
std::vector<pid_t> ProcessesOfGroup(pid_t AGroup) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == AGroup && state != "Z") found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

class QuarnServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& file : {std::string(cModule), std::string(cLibrary)})
      QUARN_REQUIRE_REAL_PART(!file.empty() && fs::exists(file))
          << "mod_quarn.so or libQuarn.so is not built (" << (file.empty() ? "no target" : file)
          << " is missing): the stand-alone server cannot be started";
    ASSERT_TRUE(fs::exists(cLauncher)) << cLauncher;
    ASSERT_TRUE(fs::exists(fs::path(cBuiltRoot) / "Quarn.Pxr")) << cBuiltRoot;

    std::string pattern = (fs::temp_directory_path() / "quarn-server-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // The web server's child runs as "nobody" when the test runs as root: it must reach the
    // catalog root through these folders, and rewrite the settings beside the root in the
    // folder given to it, as a person would give it.
    ::chmod(folder_.c_str(), 0755);
    if (const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr) {
      ASSERT_EQ(::chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    root_ = folder_ + "/root";
    fs::copy(cBuiltRoot, root_, fs::copy_options::recursive);
    // Readable by every account, as an installed catalog is.
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      fs::permissions(entry.path(),
                      entry.is_directory() ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec
                                           : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                 fs::perms::others_read);
    data_ = folder_ + "/data";
  }

  void TearDown() override {
    if (launcher_ > 0) {
      ::kill(launcher_, SIGKILL);
      ::waitpid(launcher_, nullptr, 0);
    }
    if (apacheGroup_ > 0) ::kill(-apacheGroup_, SIGKILL);
    if (output_ >= 0) ::close(output_);
    if (folder_.empty() || std::getenv("QUARN_KEEP_SERVER")) return;
    // The engine's lock folder goes too once the killed web server's processes have let go of
    // it (looked at for ten seconds at most).
    std::error_code lockError;
    const fs::path lock = fs::canonical(data_ + "/firebird/lock", lockError);
    for (int look = 0; look < 500 && !lockError && quarn::test_support::FolderInUse(lock); ++look)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    quarn::test_support::RemoveLockFolderOf(data_);
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Starts the launcher with its output on a pipe, in this environment without the
  // variables of Quarn and Firebird, plus `AMoreEnv`.
  void StartLauncher(const std::vector<std::string>& AArgs, const std::vector<std::string>& AMoreEnv = {}) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "QUARN_", 6) != 0 && std::strncmp(*e, "FIREBIRD=", 9) != 0 &&
          std::strncmp(*e, "FIREBIRD_LOCK=", 14) != 0)
        env.emplace_back(*e);
    env.insert(env.end(), AMoreEnv.begin(), AMoreEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = AArgs;
    args.insert(args.begin(), cLauncher);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The launcher (and with it the web server) ends with this program however it ends.
    launcher_ = quarn::test_support::SpawnEndingWithParent(cLauncher, argv.data(), envp.data(), pipeFds[1], pipeFds[1]);
    ::close(pipeFds[1]);
    output_ = pipeFds[0];
    ASSERT_GT(launcher_, 0);
  }

  // Reads the launcher's output until a line starts with `APrefix` or the output ends;
  // bounded by `ASeconds`.
  bool WaitForLine(const std::string& APrefix, int ASeconds, std::string& ALine) {
    auto deadline = Clock::now() + std::chrono::seconds(ASeconds);
    for (;;) {
      size_t from = 0;
      while (true) {
        size_t end = text_.find('\n', from);
        if (end == std::string::npos) break;
        std::string line = text_.substr(from, end - from);
        if (line.rfind(APrefix, 0) == 0 && seen_.insert(line).second) {
          ALine = line;
          return true;
        }
        from = end + 1;
      }
      if (Clock::now() > deadline || output_ < 0) return false;
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(output_);
        output_ = -1;
        continue;
      }
      text_.append(buffer, static_cast<size_t>(n));
    }
  }

  // Waits (bounded) for the launcher to end; its wait status, or -1.
  int WaitForLauncher(int ASeconds) {
    auto deadline = Clock::now() + std::chrono::seconds(ASeconds);
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(launcher_, &status, WNOHANG) == launcher_) {
        launcher_ = 0;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

  // The options of a launcher that serves on `APort`.
  std::vector<std::string> ServerArgs(int APort) const {
    std::vector<std::string> args = {"--root",  root_, "--data",          data_, "--port", std::to_string(APort),
                                     "--threads", "8", "--start-timeout", "150"};
    // Started as root, the child runs as a service account: an existing one, so that the
    // test makes no account on the machine.
    if (::geteuid() == 0) args.insert(args.end(), {"--user", "nobody"});
    return args;
  }

  // Starts the launcher on a free port with `AMoreArgs` and waits until it serves; the
  // port is in `APort`, the web server's process group in apacheGroup_.
  void StartServer(int& APort, const std::vector<std::string>& AMoreArgs = {}) {
    APort = FreePort();
    ASSERT_GT(APort, 0);
    std::vector<std::string> args = ServerArgs(APort);
    args.insert(args.end(), AMoreArgs.begin(), AMoreArgs.end());
    StartLauncher(args);
    std::string line;
    ASSERT_TRUE(WaitForLine("Quarn is listening on ", 200, line)) << Diagnostics();
    apacheGroup_ = static_cast<pid_t>(std::atol(ReadFile(data_ + "/run/httpd.pid").c_str()));
    ASSERT_GT(apacheGroup_, 1);
  }

  // The parent process id of a process; 0 when it is gone.
  static pid_t ParentOf(pid_t APid) {
    std::string stat = ReadFile("/proc/" + std::to_string(APid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    return static_cast<pid_t>(ppid);
  }

  // The application's log files, one after the other.
  std::string AppLogs() {
    std::string text;
    std::error_code ec;
    if (fs::is_directory(data_ + "/logs/Quarn", ec))
      for (const auto& e : fs::directory_iterator(data_ + "/logs/Quarn", ec)) text += ReadFile(e.path());
    return text;
  }

  std::string Diagnostics() {
    std::string more;
    // What the launcher wrote and nobody read yet.
    while (output_ >= 0) {
      pollfd p{output_, POLLIN, 0};
      char buffer[4096];
      ssize_t n = ::poll(&p, 1, 0) > 0 ? ::read(output_, buffer, sizeof buffer) : 0;
      if (n <= 0) break;
      text_.append(buffer, static_cast<size_t>(n));
    }
    more += "launcher output:\n" + text_;
    more += "\nweb server log:\n" + ReadFile(data_ + "/run/error.log");
    std::error_code ec;
    if (fs::is_directory(data_ + "/logs/Quarn", ec))
      for (const auto& e : fs::directory_iterator(data_ + "/logs/Quarn", ec))
        more += "\n" + e.path().string() + ":\n" + ReadFile(e.path());
    return more;
  }

  std::string folder_;
  std::string root_;
  std::string data_;
  pid_t launcher_ = 0;
  pid_t apacheGroup_ = 0;
  int output_ = -1;
  std::string text_;
  std::set<std::string> seen_;
};

TEST_F(QuarnServerTest, ServesTheTestRequestAndStopsEverythingOnSigterm) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  StartLauncher(ServerArgs(port));

  std::string line;
  ASSERT_TRUE(WaitForLine("Quarn is listening on ", 200, line)) << Diagnostics();
  EXPECT_EQ(line, "Quarn is listening on http://127.0.0.1:" + std::to_string(port) + "/quarn/");
  EXPECT_NE(text_.find("There is no desktop shell here: no tray icon and no Windows service."), std::string::npos)
      << text_;
  EXPECT_NE(text_.find("press Ctrl-C to stop it."), std::string::npos) << text_;

  EXPECT_EQ(GetStatusLine(port, "/quarn/x?cls=test"), "HTTP/1.1 200 OK") << Diagnostics();

  // The web server: its parent's id is in the pid file; it leads its own process group,
  // which holds at least the parent and the one child.
  std::string pidText = ReadFile(data_ + "/run/httpd.pid");
  apacheGroup_ = static_cast<pid_t>(std::atol(pidText.c_str()));
  ASSERT_GT(apacheGroup_, 1) << pidText;
  EXPECT_GE(ProcessesOfGroup(apacheGroup_).size(), 2u);

  // What the launcher wrote.
  const std::string settings = folder_ + "/LocalQuarn.ini";
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // (The application's first start writes the file again, its lines ended with CR LF.)
  const std::string written = ReadFile(settings);
  EXPECT_TRUE(written.find("DataPath=" + data_ + "\n") != std::string::npos ||
              written.find("DataPath=" + data_ + "\r\n") != std::string::npos)
      << written;
  const std::string conf = ReadFile(data_ + "/run/httpd.conf");
  EXPECT_NE(conf.find("127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
  EXPECT_EQ(conf.find("\nUser ") != std::string::npos, ::geteuid() == 0);

  // The web server, and so the application in each child, runs with the private Firebird
  // root under the data folder, in which several processes can open one database.
  const std::vector<std::string> env = EnvironmentOf(apacheGroup_);
  if (HasFirebirdEngine()) {
    EXPECT_THAT(env, testing::Contains("FIREBIRD=" + data_ + "/firebird")) << Diagnostics();
    // The lock files, which the engine maps, lie in a runtime folder that a full data volume
    // cannot reach; the data folder names it by a link.
    const std::string lock = fs::read_symlink(data_ + "/firebird/lock").string();
    EXPECT_EQ(fs::path(lock).filename().string().rfind("firebird-lock-", 0), 0u) << lock;
    EXPECT_FALSE(lock.starts_with(data_ + "/")) << lock;
    EXPECT_THAT(env, testing::Contains("FIREBIRD_LOCK=" + lock));
    EXPECT_NE(ReadFile(data_ + "/firebird/firebird.conf").find("\nServerMode = SuperClassic\n"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(data_ + "/firebird/plugins"));
    EXPECT_TRUE(fs::is_regular_file(data_ + "/firebird/plugins/libEngine12.so"));
    EXPECT_TRUE(fs::is_directory(lock));
    EXPECT_NE(text_.find("  firebird root:   " + data_ + "/firebird (lock folder " + lock + ")"), std::string::npos)
        << text_;
  } else {
    EXPECT_THAT(env, testing::Not(testing::Contains(testing::StartsWith("FIREBIRD="))));
    EXPECT_NE(text_.find("quarn-server: warning: no Firebird engine"), std::string::npos) << text_;
  }

  // Stop.
  ASSERT_EQ(::kill(launcher_, SIGTERM), 0);
  int status = WaitForLauncher(90);
  ASSERT_NE(status, -1) << "the launcher did not end\n" << Diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Diagnostics();
  EXPECT_TRUE(WaitForLine("Quarn has stopped.", 5, line)) << Diagnostics();
  // The application reads its ports from the configuration the web server ran with.
  EXPECT_NE(AppLogs().find("The web server runs with the configuration file " + data_ + "/run/httpd.conf"),
            std::string::npos)
      << Diagnostics();

  // Nothing of the web server is left, and the port is free again.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!ProcessesOfGroup(apacheGroup_).empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ProcessesOfGroup(apacheGroup_).empty());
  errno = 0;
  EXPECT_TRUE(::kill(-apacheGroup_, 0) != 0 && errno == ESRCH);
  apacheGroup_ = 0;
  EXPECT_TRUE(CanListen(port));
}

// Whether the process APid blocks the signal ASignal (its "SigBlk" mask in /proc).
bool BlocksSignal(pid_t APid, int ASignal) {
  std::ifstream status("/proc/" + std::to_string(APid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigBlk:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (ASignal - 1)) & 1;
    }
  return false;
}

// A stop that comes in the launcher's first moments, before it watches the web server, ends it
// with 0, "Quarn has stopped.", and nothing of the web server left, also when the signal was
// ignored by what started the launcher (nohup ignores SIGHUP, a background job SIGINT and
// SIGQUIT): it was neither fatal (exit by the signal) nor lost (a server left running).
TEST_F(QuarnServerTest, AStopInTheLaunchersFirstMomentsEndsItAndLeavesNothing) {
  for (const int signal : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    const bool ignored = signal != SIGTERM;
    // What the launcher inherits: the signal ignored while it is started.
    struct sigaction before {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (ignored) {
      ASSERT_EQ(::sigaction(signal, &ignore, &before), 0);
    }
    StartLauncher(ServerArgs(FreePort()));
    if (ignored) ::sigaction(signal, &before, nullptr);
    // Sent as soon as the launcher has taken its stop signals in hand (bounded wait).
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!BlocksSignal(launcher_, signal) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(BlocksSignal(launcher_, signal)) << Diagnostics();
    ASSERT_EQ(::kill(launcher_, signal), 0);
    const int status = WaitForLauncher(120);
    ASSERT_NE(status, -1) << "the launcher did not end\n" << Diagnostics();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Diagnostics();
    std::string line;
    EXPECT_TRUE(WaitForLine("Quarn has stopped.", 30, line)) << Diagnostics();
    // Whether or not the web server had started, nothing of it is left.
    const std::string pidText = ReadFile(data_ + "/run/httpd.pid");
    const pid_t group = static_cast<pid_t>(std::atol(pidText.c_str()));
    if (group > 1) {
      const auto gone = Clock::now() + std::chrono::seconds(30);
      while (!ProcessesOfGroup(group).empty() && Clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(ProcessesOfGroup(group).empty());
    }
    if (output_ >= 0) ::close(output_);
    output_ = -1;
    text_.clear();
    seen_.clear();
  }
}

TEST_F(QuarnServerTest, AKilledLauncherTakesTheWebServerWithIt) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  StartLauncher(ServerArgs(port));
  std::string line;
  ASSERT_TRUE(WaitForLine("Quarn is listening on ", 200, line)) << Diagnostics();

  // The web server named by the pid file is the launcher's own child.
  std::string pidText = ReadFile(data_ + "/run/httpd.pid");
  apacheGroup_ = static_cast<pid_t>(std::atol(pidText.c_str()));
  ASSERT_GT(apacheGroup_, 1) << pidText;
  ASSERT_EQ(ParentOf(apacheGroup_), launcher_);
  ASSERT_FALSE(ProcessesOfGroup(apacheGroup_).empty());
  EXPECT_FALSE(CanListen(port));

  // SIGKILL gives the launcher no chance to stop anything itself.
  ASSERT_EQ(::kill(launcher_, SIGKILL), 0);
  int status = WaitForLauncher(30);
  ASSERT_NE(status, -1) << "the launcher did not end";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // The web server and all its processes end by themselves, and the port is free again.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while ((!ProcessesOfGroup(apacheGroup_).empty() || !CanListen(port)) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ProcessesOfGroup(apacheGroup_).empty()) << "the web server outlived its launcher\n" << Diagnostics();
  EXPECT_TRUE(CanListen(port));
  // What is left (after a failure) is killed by TearDown.
  if (ProcessesOfGroup(apacheGroup_).empty()) apacheGroup_ = 0;
}

TEST_F(QuarnServerTest, TwoProcessesWithTheWebServersEnvironmentOpenOneDatabase) {
  const std::string isql = "/usr/bin/isql-fb";
  QUARN_REQUIRE_REAL_PART(HasFirebirdEngine() && ::access(isql.c_str(), X_OK) == 0)
      << "the Firebird engine or " << isql << " is not installed";
  const int port = FreePort();
  ASSERT_GT(port, 0);
  StartLauncher(ServerArgs(port));
  std::string line;
  ASSERT_TRUE(WaitForLine("Quarn is listening on ", 200, line)) << Diagnostics();
  apacheGroup_ = static_cast<pid_t>(std::atol(ReadFile(data_ + "/run/httpd.pid").c_str()));
  ASSERT_GT(apacheGroup_, 1);

  // As the web server's children do: the account they run as (the owner of the data
  // store) and the environment the web server was given.
  const std::vector<std::string> env = EnvironmentOf(apacheGroup_);
  ASSERT_THAT(env, testing::Contains("FIREBIRD=" + data_ + "/firebird"));
  struct stat store {};
  ASSERT_EQ(::stat((data_ + "/Data").c_str(), &store), 0);
  const std::string database = data_ + "/Data/Shared.fdb";

  {
    Program create;
    StartProgram(create, {isql, "-q", "-b"}, env, store.st_uid, store.st_gid);
    create.Send("CREATE DATABASE '" + database + "';\nCREATE TABLE T (N INTEGER);\nCOMMIT;\n");
    ASSERT_EQ(create.Wait(60), 0) << create.Read;
  }

  // The first process keeps its attachment while the second one opens the file, writes
  // and reads.
  Program first;
  StartProgram(first, {isql, "-q", "-b", database}, env, store.st_uid, store.st_gid);
  first.Send("SELECT 'first' || 'attached' FROM RDB$DATABASE;\n");
  ASSERT_TRUE(first.ReadUntil("firstattached", 60)) << first.Read;

  Program second;
  StartProgram(second, {isql, "-q", "-b", database}, env, store.st_uid, store.st_gid);
  second.Send("INSERT INTO T VALUES (41);\nCOMMIT;\nSELECT 'second' || 'sees' || (N + 1) FROM T;\n");
  ASSERT_TRUE(second.ReadUntil("secondsees42", 60)) << second.Read;
  EXPECT_EQ(second.Wait(60), 0) << second.Read;

  // And the first one sees what the second one wrote.
  first.Send("COMMIT;\nSELECT 'first' || 'sees' || N FROM T;\n");
  EXPECT_TRUE(first.ReadUntil("firstsees41", 60)) << first.Read;
  EXPECT_EQ(first.Wait(60), 0) << first.Read;
  // The engines kept their lock table in the lock folder.
  EXPECT_FALSE(fs::is_empty(data_ + "/firebird/lock"));
}

TEST_F(QuarnServerTest, TheDatabaseBoundsReachTheEngineAndTheChild) {
  const std::string isql = "/usr/bin/isql-fb";
  QUARN_REQUIRE_REAL_PART(HasFirebirdEngine() && ::access(isql.c_str(), X_OK) == 0)
      << "the Firebird engine or " << isql << " is not installed";
  int port = 0;
  StartServer(port, {"--db-connections", "2", "--db-cache-pages", "300"});
  EXPECT_THAT(ReadFile(data_ + "/firebird/firebird.conf"), testing::HasSubstr("\nDefaultDbCachePages = 300\n"));
  const std::vector<std::string> env = EnvironmentOf(apacheGroup_);
  EXPECT_THAT(env, testing::Contains("QUARN_DB_CONNECTIONS=2")) << Diagnostics();

  // More requests at once than the child holds connections: each is answered in full.
  constexpr int cClients = 10;
  std::vector<std::string> answers(cClients);
  std::vector<std::thread> clients;
  const std::string body = "{}";
  for (int i = 0; i < cClients; ++i)
    clients.emplace_back([&, i] {
      const int s = ConnectAndSend(port, "POST /quarn/?cls=json&jsonmethod=GetZEN_Folders HTTP/1.1\r\nHost: "
                                         "127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      if (s < 0) return;
      ReadFromServer(s, 120, answers[static_cast<size_t>(i)]);
      ::close(s);
    });
  for (std::thread& t : clients) t.join();
  for (const std::string& answer : answers) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 300) << "\n" << Diagnostics();
    EXPECT_THAT(answer, testing::HasSubstr("\"Records\"")) << answer.substr(0, 600);
  }

  // A tool with the web server's environment opens the store with the same page cache.
  struct stat store {};
  ASSERT_EQ(::stat((data_ + "/Data").c_str(), &store), 0);
  Program tool;
  StartProgram(tool, {isql, "-q", "-b", data_ + "/Data/EmbFirebirdDb.fdb"}, env, store.st_uid, store.st_gid);
  tool.Send("SELECT 'pages=' || MON$PAGE_BUFFERS FROM MON$DATABASE;\n");
  EXPECT_TRUE(tool.ReadUntil("pages=300", 60)) << tool.Read;
  EXPECT_EQ(tool.Wait(60), 0) << tool.Read;
}

TEST_F(QuarnServerTest, AFirebirdRootOfItsEnvironmentIsKept) {
  // The configuration only: the launcher says which root the web server would get and
  // makes none of its own.
  std::vector<std::string> args = ServerArgs(FreePort());
  args.push_back("--configure-only");
  StartLauncher(args, {"FIREBIRD=/opt/quarn-test-firebird", "FIREBIRD_LOCK=/var/quarn-test-lock"});
  int status = WaitForLauncher(60);
  ASSERT_NE(status, -1) << Diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Diagnostics();
  std::string line;
  EXPECT_TRUE(WaitForLine("  firebird root:   /opt/quarn-test-firebird (FIREBIRD of this environment)", 5, line))
      << Diagnostics();
  EXPECT_TRUE(fs::is_regular_file(data_ + "/run/httpd.conf")) << Diagnostics();
  EXPECT_FALSE(fs::exists(data_ + "/firebird"));
}

// The short form -d<port> on a port another HTTP server holds (answering 200 to anything):
// the launcher stops before it starts the web server, naming the port, and never says that
// Quarn listens there on the other server's answer.
TEST_F(QuarnServerTest, AGivenPortThatAnotherServerHoldsStopsTheStart) {
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 16), 0);
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  std::atomic<bool> done{false};
  std::thread answering([&] {
    // Bounded: until the test is done, each wait at most 200 ms.
    while (!done) {
      pollfd p{other, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const int client = ::accept(other, nullptr, nullptr);
      if (client < 0) continue;
      char buffer[2048];
      pollfd r{client, POLLIN, 0};
      if (::poll(&r, 1, 1000) > 0) (void)::read(client, buffer, sizeof buffer);
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
      (void)::write(client, answer, sizeof answer - 1);
      ::close(client);
    }
  });
  std::vector<std::string> args = ServerArgs(FreePort());
  args.push_back("-d" + std::to_string(port));
  StartLauncher(args);
  const int status = WaitForLauncher(60);
  done = true;
  answering.join();
  ::close(other);
  ASSERT_NE(status, -1) << Diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << Diagnostics();
  std::string line;
  EXPECT_TRUE(WaitForLine("quarn-server: Port " + std::to_string(port) + " given with -d" + std::to_string(port) +
                              " is busy",
                          5, line))
      << Diagnostics();
  EXPECT_FALSE(WaitForLine("Quarn is listening on ", 1, line)) << line;
  EXPECT_FALSE(fs::exists(data_ + "/run/httpd.pid"));
}

TEST_F(QuarnServerTest, RefusesAWorldReadableTlsKeyBeforeStartingAnything) {
  const std::string key = folder_ + "/server.key";
  std::ofstream(folder_ + "/server.crt") << "certificate";
  std::ofstream(key) << "key";
  ::chmod(key.c_str(), 0644);
  std::vector<std::string> args = {"--root",     root_, "--data",    data_, "--port", std::to_string(FreePort()),
                                   "--tls-cert", folder_ + "/server.crt", "--tls-key", key};
  if (::geteuid() == 0) args.insert(args.end(), {"--user", "nobody"});
  StartLauncher(args);
  int status = WaitForLauncher(60);
  ASSERT_NE(status, -1) << Diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::string line;
  EXPECT_TRUE(WaitForLine("quarn-server: The TLS key file " + key + " can be read or changed by every user", 5, line))
      << Diagnostics();
  EXPECT_FALSE(fs::exists(data_ + "/run/httpd.pid"));
}

// Started as root, the launcher gives the service account what the application writes and
// changes nothing it was given: what the account cannot read, or the folder of the settings
// when the account cannot write there, stops it before anything is made, naming the path and
// the account.
TEST_F(QuarnServerTest, AsRootTheFoldersItIsGivenStayAsTheyAre) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service account is chosen when the launcher runs as root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string settings = folder_ + "/LocalQuarn.ini";
  const std::string package = root_ + "/Quarn.Pxr";
  const std::string templ = root_ + "/_QuarnResources/Private/FirebirdDbTemplate.fdb";
  ASSERT_TRUE(fs::is_regular_file(templ));
  auto owner = [](const std::string& APath) {
    struct stat st {};
    return ::lstat(APath.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };
  const std::string account = "quarn-server: The account \"nobody\", which the web server's child process runs as, ";
  struct Case {
    std::string Name;
    std::function<void()> Arrange;
    std::string Refusal;
    std::function<void()> Restore;
  };
  const std::vector<Case> cases = {
      {"the folder of the settings is root's",
       [&] { ASSERT_EQ(::chown(folder_.c_str(), 0, 0), 0); },
       account + "cannot write into " + folder_ + ", where the application rewrites its settings file " + settings +
           ": give it write access to that folder",
       [&] { ASSERT_EQ(::chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid), 0); }},
      {"the catalog root is closed", [&] { ::chmod(root_.c_str(), 0700); }, account + "cannot reach " + root_ + ":",
       [&] { ::chmod(root_.c_str(), 0755); }},
      {"the package is closed", [&] { ::chmod(package.c_str(), 0600); }, account + "cannot reach " + package + ":",
       [&] { ::chmod(package.c_str(), 0644); }},
      {"the store's template is closed", [&] { ::chmod(templ.c_str(), 0600); }, account + "cannot reach " + templ + ":",
       [&] { ::chmod(templ.c_str(), 0644); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Arrange();
    const uid_t holder = owner(folder_);
    StartLauncher(ServerArgs(FreePort()));
    int status = WaitForLauncher(60);
    ASSERT_NE(status, -1) << Diagnostics();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << Diagnostics();
    std::string line;
    EXPECT_TRUE(WaitForLine(c.Refusal, 5, line)) << Diagnostics();
    // Nothing was made, and the folder holding the root kept its owner.
    EXPECT_FALSE(fs::exists(data_));
    EXPECT_FALSE(fs::exists(settings));
    EXPECT_EQ(owner(folder_), holder);
    ::close(output_);
    output_ = -1;
    text_.clear();
    c.Restore();
  }

  // Given what it needs, it gives the account the settings file it wrote and the data, and
  // the catalog root and the folder holding it stay whose they were.
  std::vector<std::string> args = ServerArgs(FreePort());
  args.push_back("--configure-only");
  StartLauncher(args);
  int status = WaitForLauncher(60);
  ASSERT_NE(status, -1) << Diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Diagnostics();
  EXPECT_EQ(owner(settings), nobody->pw_uid);
  EXPECT_EQ(owner(data_ + "/Data"), nobody->pw_uid);
  EXPECT_EQ(owner(folder_), nobody->pw_uid);
  EXPECT_EQ(owner(root_), 0u);
  EXPECT_EQ(owner(package), 0u);
}

TEST_F(QuarnServerTest, AccessControlNoneIsNotOpenedToTheNetwork) {
  // Refused before anything is made: no settings file, no data folder.
  for (const std::string address : {"0.0.0.0", "192.0.2.7"}) {
    std::vector<std::string> args = ServerArgs(FreePort());
    args.insert(args.end(), {"--address", address});
    StartLauncher(args);
    int status = WaitForLauncher(60);
    ASSERT_NE(status, -1) << Diagnostics();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << address << " " << status << "\n" << Diagnostics();
    std::string line;
    EXPECT_TRUE(WaitForLine("quarn-server: The address " + address + " can be reached from other machines, but access "
                            "control is \"None\"", 5, line))
        << Diagnostics();
    EXPECT_THAT(line, testing::HasSubstr("the key AccessControlType in the section [AccessControl] of " + folder_ +
                                         "/LocalQuarn.ini"));
    EXPECT_FALSE(fs::exists(data_)) << address;
    EXPECT_FALSE(fs::exists(folder_ + "/LocalQuarn.ini")) << address;
    ::close(output_);
    output_ = -1;
    text_.clear();
  }

  // Another kind of access control may be reached from the network.
  std::ofstream(folder_ + "/LocalQuarn.ini") << "[General]\nDataPath=" << data_
                                             << "\n[AccessControl]\nAccessControlType=IDSClient\n";
  const int port = FreePort();
  std::vector<std::string> args = ServerArgs(port);
  args.insert(args.end(), {"--address", "0.0.0.0", "--configure-only"});
  StartLauncher(args);
  int status = WaitForLauncher(60);
  ASSERT_NE(status, -1) << Diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Diagnostics();
  EXPECT_NE(ReadFile(data_ + "/run/httpd.conf").find("0.0.0.0:" + std::to_string(port) + "\n"), std::string::npos)
      << Diagnostics();
}

// The permission bits of a path (not followed when it is a link).
mode_t PermissionsOf(const std::string& APath) {
  struct stat st {};
  return ::lstat(APath.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The regular files in a folder.
std::vector<std::string> FilesIn(const std::string& AFolder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(AFolder, ec))
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path().string());
  return files;
}

TEST_F(QuarnServerTest, TheLogsKeepNoQueryStringAndOnlyTheirAccountsReadThem) {
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(StartServer(port));

  EXPECT_EQ(GetStatusLine(port, "/quarn/x?cls=test&password=x", "User-Agent: quarn-log-check\r\n"),
            "HTTP/1.1 200 OK")
      << Diagnostics();
  // The line of the request reaches the access log through the rotation program.
  const std::string access = data_ + "/run/access.log";
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (ReadFile(access).find("quarn-log-check") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_THAT(ReadFile(access), testing::HasSubstr("\"GET /quarn/x HTTP/1.1\" 200 "));
  EXPECT_THAT(ReadFile(access), testing::HasSubstr("\"quarn-log-check\""));
  // No log of the web server keeps the query string.
  const std::vector<std::string> apacheLogs = FilesIn(data_ + "/run/logs");
  for (const std::string& file : apacheLogs) {
    EXPECT_EQ(ReadFile(file).find("password"), std::string::npos) << file << ":\n" << ReadFile(file);
    EXPECT_EQ(ReadFile(file).find("cls="), std::string::npos) << file;
  }

  // The names in the configuration folder are the files being written.
  for (const char* name : {"error.log", "access.log"}) {
    struct stat link {};
    struct stat current {};
    ASSERT_EQ(::lstat((data_ + "/run/" + name).c_str(), &link), 0) << name;
    ASSERT_EQ(::lstat((data_ + "/run/logs/" + name).c_str(), &current), 0) << name;
    EXPECT_EQ(link.st_ino, current.st_ino) << name;
  }

  // The logs and their folders: their account and its group only.
  deadline = Clock::now() + std::chrono::seconds(30);
  while (FilesIn(data_ + "/logs/Quarn").empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::string> appLogs = FilesIn(data_ + "/logs/Quarn");
  EXPECT_FALSE(appLogs.empty());
  EXPECT_GE(apacheLogs.size(), 2u);
  for (const char* folder : {"/run", "/run/logs", "/logs", "/logs/Quarn"})
    EXPECT_EQ(PermissionsOf(data_ + folder), 0750u) << folder;
  for (const std::vector<std::string>* files : {&apacheLogs, &appLogs})
    for (const std::string& file : *files) EXPECT_EQ(PermissionsOf(file), 0640u) << file;
  if (::geteuid() == 0) {
    // The web server writes as root, the application as the service account; the service
    // account's group reads both.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const std::vector<std::string>* files : {&apacheLogs, &appLogs})
      for (const std::string& file : *files) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, nobody->pw_gid) << file;
      }
  }
}

TEST_F(QuarnServerTest, SlowClientsAreCutOffAndOthersAreServed) {
  // As many slow clients as the child has threads. A single network wait may last five
  // minutes: only the deadlines of the request's headers and body can free the threads.
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(StartServer(port, {"--timeout", "300", "--header-timeout", "2", "--body-timeout", "2"}));

  struct Slow {
    const char* what;
    std::string sent;
    // What the server answers before it closes the connection.
    std::string answer;
    int fd = -1;
  };
  std::vector<Slow> slow;
  for (int i = 0; i < 4; ++i) {
    // Headers that never end: the web server gives up on them.
    slow.push_back({"headers", "GET /quarn/x?cls=test HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ",
                    "HTTP/1.1 408 Request Timeout\r\n"});
    // A body of 1000 bytes of which one comes. The application reads it itself (a JSON
    // method reads its request before anything else); its read fails at the deadline, and
    // the cut body is answered as the error it is, never taken for a whole one.
    slow.push_back({"body",
                    "POST /quarn/x?cls=json&jsonmethod=DummyWebMethod HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{",
                    "The request body ended after 1 of 1000 bytes."});
  }
  for (Slow& client : slow) {
    client.fd = ConnectAndSend(port, client.sent);
    ASSERT_GE(client.fd, 0) << client.what;
  }
  // A client that sends its request at once is answered, once the slow ones are gone.
  EXPECT_EQ(GetStatusLine(port, "/quarn/x?cls=test"), "HTTP/1.1 200 OK") << Diagnostics();
  for (Slow& client : slow) {
    std::string read;
    EXPECT_TRUE(ReadFromServer(client.fd, 60, read)) << "a slow client's " << client.what << " was not cut off";
    EXPECT_THAT(read, testing::HasSubstr(client.answer)) << client.what;
    ::close(client.fd);
  }
  // The error log names the clients cut off, by the deadline that cut them off.
  const std::string errors = data_ + "/run/error.log";
  auto deadline = Clock::now() + std::chrono::seconds(30);
  auto named = [&](const std::string& AText) { return ReadFile(errors).find(AText) != std::string::npos; };
  while (!(named("Request header read timeout") && named("Request body read timeout")) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(named("Request header read timeout")) << ReadFile(errors);
  EXPECT_TRUE(named("Request body read timeout")) << ReadFile(errors);
}

TEST_F(QuarnServerTest, TheStartWarnsOnceThatAccessControlNoneServesThisMachineOnly) {
  StartLauncher(ServerArgs(FreePort()));
  // The launcher says that Quarn listens once the application answered its test request;
  // otherwise it ends. Either way the application's start has run by then.
  std::string line;
  const bool listening = WaitForLine("Quarn is listening on ", 200, line);
  apacheGroup_ = static_cast<pid_t>(std::atol(ReadFile(data_ + "/run/httpd.pid").c_str()));
  const std::string warning =
      "Access control \"None\" is in use: only callers on this machine are served, every other caller is refused";
  const std::string logs = AppLogs();
  size_t count = 0;
  for (size_t at = logs.find(warning); at != std::string::npos; at = logs.find(warning, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << (listening ? "" : "the application did not start\n") << Diagnostics();
}

// The arguments a process was started with.
std::vector<std::string> CommandLineOf(pid_t APid) {
  return ZeroSeparated(ReadFile("/proc/" + std::to_string(APid) + "/cmdline"));
}

// The status of a GET and its body (status 0 when nothing answered within 30 seconds).
std::pair<int, std::string> Fetch(int APort, const std::string& ATarget) {
  const int s = ConnectAndSend(APort, "GET " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (s < 0) return {0, {}};
  std::string answer;
  ReadFromServer(s, 30, answer);
  ::close(s);
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return {0, {}};
  const size_t split = answer.find("\r\n\r\n");
  return {std::atoi(answer.c_str() + 9), split == std::string::npos ? std::string() : answer.substr(split + 4)};
}

// A web server's child that started while its database refused serves by itself once the
// database is back: the start is tried again by later requests, in the same process.
TEST_F(QuarnServerTest, AStartThatTheDatabaseRefusedIsTriedAgainUntilItServes) {
  QUARN_REQUIRE_REAL_PART(HasFirebirdEngine()) << "the Firebird engine is not installed";
  // A first start makes the store and writes the configuration; the web server's command
  // line and environment are then used to run it without the launcher (which ends at once
  // when the application does not answer its test request).
  int port = 0;
  StartServer(port);
  const std::vector<std::string> argv = CommandLineOf(apacheGroup_);
  const std::vector<std::string> env = EnvironmentOf(apacheGroup_);
  ASSERT_GE(argv.size(), 2u);
  ::kill(launcher_, SIGTERM);
  ASSERT_NE(WaitForLauncher(90), -1) << Diagnostics();
  auto gone = Clock::now() + std::chrono::seconds(60);
  while (!ProcessesOfGroup(apacheGroup_).empty() && Clock::now() < gone)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(ProcessesOfGroup(apacheGroup_).empty());
  apacheGroup_ = 0;

  // The database refuses: its file cannot be read by the account of the web server's child.
  const std::string database = data_ + "/Data/EmbFirebirdDb.fdb";
  struct stat store {};
  ASSERT_EQ(::stat(database.c_str(), &store), 0);
  ASSERT_EQ(::chmod(database.c_str(), 0), 0);

  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // In a process group of its own, as the launcher starts it, and ending with this program
  // however it ends.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  const pid_t parent = ::getpid();
  const pid_t apache = ::fork();
  if (apache == 0) {
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent ||
        ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0)
      ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(null);
  ASSERT_GT(apache, 0);
  // The group exists once the child has made it (the test's kill of the group needs it).
  ::setpgid(apache, apache);
  apacheGroup_ = apache;

  // The child's start fails; its answers say so.
  std::pair<int, std::string> answer;
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while ((answer = Fetch(port, "/quarn/?cls=test")).first == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(answer.first, 503) << answer.second << "\n" << Diagnostics();
  EXPECT_THAT(answer.second, testing::HasSubstr("Quarn could not start")) << Diagnostics();
  std::vector<pid_t> before = ProcessesOfGroup(apache);
  // Tried again while the database still refuses: still refused, by the same process.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  answer = Fetch(port, "/quarn/?cls=test");
  EXPECT_EQ(answer.first, 503) << answer.second;

  // The database is back: normal answers within seconds, from the same child.
  ASSERT_EQ(::chmod(database.c_str(), store.st_mode & 07777), 0);
  deadline = Clock::now() + std::chrono::seconds(60);
  while ((answer = Fetch(port, "/quarn/?cls=test")).first != 200 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(answer.first, 200) << answer.second << "\n" << Diagnostics();
  const std::string body = "{}";
  const int s = ConnectAndSend(port, "POST /quarn/?cls=json&jsonmethod=GetZEN_Folders HTTP/1.1\r\nHost: "
                                     "127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ASSERT_GE(s, 0);
  std::string folders;
  ReadFromServer(s, 60, folders);
  ::close(s);
  EXPECT_TRUE(folders.starts_with("HTTP/1.1 200 ")) << folders.substr(0, 400);
  EXPECT_THAT(folders, testing::HasSubstr("\"Records\"")) << folders.substr(0, 600);
  EXPECT_EQ(ProcessesOfGroup(apache), before) << "the web server's processes changed";
  EXPECT_THAT(AppLogs(), testing::HasSubstr("Trying the failed start again"));

  // Stopped as the launcher stops it.
  ::kill(apache, SIGTERM);
  deadline = Clock::now() + std::chrono::seconds(60);
  while (::waitpid(apache, nullptr, WNOHANG) != apache && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  while (!ProcessesOfGroup(apache).empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (ProcessesOfGroup(apache).empty()) apacheGroup_ = 0;
}

// A launcher killed outright leaves its web server ending (or, here, stopped): a new start
// on the same data folder ends that one first and then serves, on the same port, and says
// what it did.
TEST_F(QuarnServerTest, AStartAfterAKilledLauncherEndsTheEarlierWebServerFirst) {
  // The web server left by its launcher becomes this program's child, so that its process
  // group, stopped, is not orphaned (the system would let it go on).
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct TSubreaperEnd {
    ~TSubreaperEnd() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } subreaperEnd;
  int port = 0;
  StartServer(port);
  const pid_t earlier = apacheGroup_;
  // The earlier web server cannot end by itself: stopped, with all its processes.
  ASSERT_EQ(::kill(-earlier, SIGSTOP), 0);
  ASSERT_EQ(::kill(launcher_, SIGKILL), 0);
  ASSERT_NE(WaitForLauncher(30), -1);
  ::close(output_);
  output_ = -1;
  text_.clear();
  seen_.clear();
  ASSERT_FALSE(ProcessesOfGroup(earlier).empty());

  StartLauncher(ServerArgs(port));
  std::string line;
  const bool listening = WaitForLine("Quarn is listening on ", 200, line);
  // Whatever happened, the earlier server is not left stopped.
  ::kill(-earlier, SIGCONT);
  ASSERT_TRUE(listening) << Diagnostics();
  EXPECT_THAT(line, testing::HasSubstr(":" + std::to_string(port) + "/")) << line;
  EXPECT_THAT(text_, testing::HasSubstr("An earlier web server of this data folder (process " +
                                        std::to_string(earlier) + ")"))
      << Diagnostics();
  EXPECT_THAT(text_, testing::HasSubstr("it was stopped (SIGTERM).")) << Diagnostics();
  // Its log rotation programs (stopped with it, continued above) end on their own; this
  // program, their parent now, lets them go.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (ProcessesOfGroup(earlier).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ProcessesOfGroup(earlier).empty());
  apacheGroup_ = static_cast<pid_t>(std::atol(ReadFile(data_ + "/run/httpd.pid").c_str()));
  EXPECT_NE(apacheGroup_, earlier);
  EXPECT_EQ(GetStatusLine(port, "/quarn/?cls=test"), "HTTP/1.1 200 OK");

  ::kill(launcher_, SIGTERM);
  EXPECT_NE(WaitForLauncher(90), -1);
}

}  // namespace
