#include "tests/mariadb/MariaDBTestServer.h"

#include "tests/support/BuildPaths.h"
#include "tests/support/ChildEnd.h"

#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#ifndef QUARN_MARIADB_INSTALL_DB
#define QUARN_MARIADB_INSTALL_DB "mariadb-install-db"
#endif
#ifndef QUARN_MARIADBD
#define QUARN_MARIADBD "mariadbd"
#endif
// Where the first program that installs a data folder leaves a copy for the later ones
// (empty: every program installs its own).
#ifndef QUARN_MARIADB_INSTALLED_DIR
#define QUARN_MARIADB_INSTALLED_DIR ""
#endif

namespace quarn {

namespace {

using Clock = std::chrono::steady_clock;

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string RandomHex(size_t Bytes) {
  std::string r;
  std::ifstream in("/dev/urandom", std::ios::binary);
  static const char* const hex = "0123456789abcdef";
  for (size_t i = 0; i < Bytes; ++i) {
    const int c = in.get();
    r += hex[(c >> 4) & 15];
    r += hex[c & 15];
  }
  return r;
}

// Starts a program with its output in LogFile; the child is ended with the test program (its
// starter), however that ends.
pid_t Spawn(const std::vector<std::string>& Args, const std::string& LogFile) {
  std::vector<char*> argv;
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // SIGKILL: a server a test stopped (SIGSTOP) acts on no other signal, and its data is
    // thrown away. A starter that ended between the fork and the prctl would tell the child
    // nothing.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
    const int fd = ::open(LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execv(argv[0], argv.data());
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for a child at most Limit; its exit status, or -1 when it still runs.
int WaitFor(pid_t Pid, std::chrono::milliseconds Limit) {
  int status = 0;
  const pid_t r = test_support::WaitForChildEnd(Pid, Limit, &status);
  if (r == Pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r < 0 ? 255 : -1;
}

// The program named by the environment variable `Variable` when it is set, else the one
// found when the build was configured.
std::string ProgramName(const char* Variable, const char* Configured) {
  const char* chosen = std::getenv(Variable);
  return chosen && *chosen ? std::string(chosen) : std::string(Configured);
}

// The executable file of a program; a name without "/" is looked up on PATH. Empty when
// there is none.
std::string FindProgram(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "";
  for (size_t at = 0; at <= folders.size();) {
    size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = end > at ? folders.substr(at, end - at) : std::string(".");
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
    at = end + 1;
  }
  return {};
}

struct TMySQLCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using TMySQLHandle = std::unique_ptr<MYSQL, TMySQLCloser>;

// The bound of a root connection that the caller needs (a statement, the test user, an attach):
// on a busy machine the server may take many seconds to greet, so it only catches a hang. The
// start's polling passes a short one of its own, under the start's own bound.
constexpr unsigned int cRootConnectHangSeconds = 300;

TMySQLHandle ConnectRoot(const std::string& Socket, std::string* Error,
                         unsigned int ATimeoutSeconds = cRootConnectHangSeconds) {
  TMySQLHandle h(mysql_init(nullptr));
  mysql_options(h.get(), MYSQL_OPT_CONNECT_TIMEOUT, &ATimeoutSeconds);
  if (!mysql_real_connect(h.get(), "localhost", "root", "", nullptr, 0, Socket.c_str(), 0)) {
    if (Error) *Error = mysql_error(h.get());
    return nullptr;
  }
  return h;
}

}  // namespace

namespace {

std::vector<std::string>& OwnServerPatterns() {
  static std::vector<std::string> patterns;
  return patterns;
}

// '*' matches any text, every other character itself.
bool GlobMatches(const char* APattern, const char* AText) {
  if (*APattern == '\0') return *AText == '\0';
  if (*APattern == '*') return GlobMatches(APattern + 1, AText) || (*AText != '\0' && GlobMatches(APattern, AText + 1));
  return *AText == *APattern && GlobMatches(APattern + 1, AText + 1);
}

// True when the running test is one that the program named to keep a server of its own.
bool CurrentTestKeepsOwnServer() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!test) return false;
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  for (const std::string& pattern : OwnServerPatterns())
    if (GlobMatches(pattern.c_str(), name.c_str())) return true;
  return false;
}

// The parent of process APid (0 when it cannot be read).
pid_t ParentOf(pid_t APid) {
  std::ifstream in("/proc/" + std::to_string(APid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (name) state ppid ...": the name may hold blanks and parentheses.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long parent = 0;
  rest >> state >> parent;
  return static_cast<pid_t>(parent);
}

}  // namespace

bool KeepOwnMariaDBServer(std::initializer_list<const char*> APatterns) {
  for (const char* pattern : APatterns) OwnServerPatterns().emplace_back(pattern);
  return true;
}

std::string MariaDBRunFileOf(const std::string& AFolder, pid_t APid) {
  return AFolder + "/run-" + std::to_string(APid) + ".server";
}

std::string MariaDBRunFile() {
  const char* folder = std::getenv("QUARN_MARIADB_SHARED_RUNS");
  if (!folder || !*folder) return {};
  // The run's ctest is the parent of the test program, or further up when something stands
  // between them; bounded by the depth of the process tree.
  pid_t first = ::getppid();
  for (pid_t p = first; p > 1; p = ParentOf(p)) {
    const std::string file = MariaDBRunFileOf(folder, p);
    if (std::filesystem::exists(file)) return file;
  }
  return MariaDBRunFileOf(folder, first);
}

TMariaDBTestServer& TMariaDBTestServer::Own() {
  static TMariaDBTestServer server;
  return server;
}

TMariaDBTestServer& TMariaDBTestServer::Shared() {
  static TMariaDBTestServer run(true);
  static const bool shared = !MariaDBRunFile().empty();
  if (!shared || CurrentTestKeepsOwnServer()) return Own();
  return run;
}

TMariaDBTestServer::~TMariaDBTestServer() { Stop(); }

bool TMariaDBTestServer::OwnedFor(const std::string& AWhat) const {
  if (!FRunShared) return true;
  ADD_FAILURE() << "the test would " << AWhat
                << " on the MariaDB server that every test of the run shares: name it with KeepOwnMariaDBServer "
                   "so that it starts a server of its own";
  return false;
}

void TMariaDBTestServer::SetExtraOptions(std::vector<std::string> Options) {
  if (OwnedFor("set options")) FExtraOptions = std::move(Options);
}

void TMariaDBTestServer::SetFirstPort(int Port) {
  if (OwnedFor("choose the port")) FFirstPort = Port;
}

bool TMariaDBTestServer::WriteRunFile(const std::string& AFile, pid_t AKeeper) const {
  const std::string staging = AFile + ".new";
  {
    std::ofstream out(staging, std::ios::trunc);
    if (!FStartError.empty()) {
      // One line: the reason (its line ends kept as "\n" escapes).
      std::string reason;
      for (const char c : FStartError) reason += c == '\n' ? std::string("\\n") : std::string(1, c);
      out << "error=" << reason << "\n";
    } else {
      out << "port=" << FPort << "\nsocket=" << FSocket << "\nuser=" << FUser << "\npassword=" << FPassword
          << "\npid=" << FPid << "\n";
    }
    out << "keeper=" << AKeeper << "\n";
    out.flush();
    if (!out) return false;
  }
  ::chmod(staging.c_str(), 0600);
  return ::rename(staging.c_str(), AFile.c_str()) == 0;
}

bool TMariaDBTestServer::Attach(const std::string& AFile) {
  FStartError.clear();
  std::ifstream in(AFile);
  if (!in) {
    FStartError = "the shared MariaDB server of the test run is not there (no " + AFile +
                  "): its keeper (the test MariaDBSharedServerStart) did not run or ended";
    FTried = true;
    return false;
  }
  std::string error, port, socket, user, password, pid;
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "error") error = value;
    else if (key == "port") port = value;
    else if (key == "socket") socket = value;
    else if (key == "user") user = value;
    else if (key == "password") password = value;
    else if (key == "pid") pid = value;
  }
  if (!error.empty()) {
    for (size_t at = 0; (at = error.find("\\n", at)) != std::string::npos;) error.replace(at, 2, "\n");
    FStartError = "the shared MariaDB server of the test run did not start: " + error;
    FTried = true;
    return false;
  }
  if (port.empty() || socket.empty() || user.empty() || pid.empty()) {
    FStartError = "the run file " + AFile + " of the shared MariaDB server is incomplete";
    FTried = true;
    return false;
  }
  std::string why;
  if (!ConnectRoot(socket, &why)) {
    FStartError = "the shared MariaDB server of the test run does not answer on " + socket + ": " + why;
    FTried = true;
    return false;
  }
  FPort = std::stoi(port);
  FSocket = socket;
  FUser = user;
  FPassword = password;
  FAttachedPid = static_cast<pid_t>(std::stol(pid));
  FAttached = true;
  return true;
}

bool TMariaDBTestServer::Fail(const std::string& Why) {
  FStartError = Why;
  const std::string log = ErrorLogTail();
  if (!log.empty()) FStartError += "\n--- server log ---\n" + log;
  Stop();
  // A server that failed once is not tried again by every test of the program.
  FTried = true;
  return false;
}

std::string TMariaDBTestServer::ErrorLogTail() const {
  std::string text;
  if (FFolder.empty()) return text;
  for (const char* name : {"/install.log", "/error.log"}) {
    std::ifstream in(FFolder + name);
    if (!in) continue;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.size() > 3000) content = content.substr(content.size() - 3000);
    text += content;
  }
  return text;
}

bool TMariaDBTestServer::Start() {
  if (Running()) return true;
  if (FTried) return false;
  if (FRunShared) return Attach(MariaDBRunFile());
  FStartError.clear();
  const std::string installDb = ProgramName("QUARN_MARIADB_INSTALL_DB", QUARN_MARIADB_INSTALL_DB);
  const std::string serverProgram = ProgramName("QUARN_MARIADBD", QUARN_MARIADBD);
  FInstallDb = FindProgram(installDb);
  FServerProgram = FindProgram(serverProgram);
  if (FInstallDb.empty()) return Fail("mariadb-install-db is not installed (no program \"" + installDb + "\")");
  if (FServerProgram.empty()) return Fail("mariadbd is not installed (no program \"" + serverProgram + "\")");
  std::string why;
  if (!Install(why)) return Fail(why);
  // The port is free when it is picked but released before the server binds it, so another
  // program may take it in between: then the server is started once more on a fresh port.
  if (!Launch(why)) {
    const std::string first = why;
    StopServerProcess();
    if (!Launch(why)) return Fail(why + " (the first start failed too: " + first + ")");
  }
  return CreateTestUser();
}

bool TMariaDBTestServer::Install(std::string& Why) {
  char pattern[] = "/tmp/quarn-mariadb-XXXXXX";
  if (!::mkdtemp(pattern)) {
    Why = "cannot make a temporary folder";
    return false;
  }
  FFolder = pattern;
  FSocket = FFolder + "/sock";
  std::vector<std::string> install = {FInstallDb, "--no-defaults", "--datadir=" + FFolder + "/data",
                                      "--auth-root-authentication-method=normal", "--skip-test-db",
                                      "--skip-name-resolve",
                                      // Its own temporary folder: installers running side by side
                                      // would otherwise clash over temporary tables in /tmp.
                                      "--tmpdir=" + FFolder};
  if (::geteuid() == 0) install.push_back("--user=root");
  // A data folder that an earlier program of this build installed, copied, saves the install.
  if (CopyInstalled()) return true;
  const pid_t installer = Spawn(install, FFolder + "/install.log");
  if (installer <= 0) {
    Why = "cannot start " + FInstallDb;
    return false;
  }
  const int installed = WaitFor(installer, std::chrono::seconds(180));
  if (installed < 0) {
    ::kill(installer, SIGKILL);
    WaitFor(installer, std::chrono::seconds(10));
  }
  if (installed != 0) {
    Why = "mariadb-install-db failed (" + std::to_string(installed) + ")";
    return false;
  }
  PublishInstalled();
  return true;
}

std::string TMariaDBTestServer::InstalledCopyFolder() const {
  const std::string root = QUARN_MARIADB_INSTALLED_DIR;
  if (root.empty()) return {};
  // One copy per pair of programs and account: another installer or server, or another
  // user, installs afresh.
  const size_t key = std::hash<std::string>()(FInstallDb + "\n" + FServerProgram + "\n" + std::to_string(::geteuid()));
  return root + "/" + std::to_string(key);
}

bool TMariaDBTestServer::CopyInstalled() {
  const std::string from = InstalledCopyFolder();
  if (from.empty() || !std::filesystem::is_directory(from + "/data/mysql")) return false;
  // The redo log is mostly holes: the copy keeps them.
  const pid_t copier =
      Spawn({"cp", "-a", "--sparse=always", from + "/data", FFolder + "/data"}, FFolder + "/install.log");
  if (copier <= 0) return false;
  const int copied = WaitFor(copier, std::chrono::seconds(60));
  if (copied < 0) {
    ::kill(copier, SIGKILL);
    WaitFor(copier, std::chrono::seconds(10));
  }
  if (copied == 0) return true;
  std::error_code ec;
  std::filesystem::remove_all(FFolder + "/data", ec);
  return false;
}

void TMariaDBTestServer::PublishInstalled() const {
  const std::string to = InstalledCopyFolder();
  if (to.empty() || std::filesystem::exists(to)) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
  std::string staging = to + ".XXXXXX";
  if (!::mkdtemp(staging.data())) return;
  const pid_t copier =
      Spawn({"cp", "-a", "--sparse=always", FFolder + "/data", staging + "/data"}, FFolder + "/install.log");
  int copied = copier > 0 ? WaitFor(copier, std::chrono::seconds(60)) : -1;
  if (copier > 0 && copied < 0) {
    ::kill(copier, SIGKILL);
    WaitFor(copier, std::chrono::seconds(10));
  }
  // Whole or not at all: a program that installed at the same time may have published first.
  if (copied != 0 || ::rename(staging.c_str(), to.c_str()) != 0) std::filesystem::remove_all(staging, ec);
}

bool TMariaDBTestServer::Launch(std::string& Why) {
  FPort = FFirstPort > 0 ? std::exchange(FFirstPort, 0) : FreeLoopbackPort();
  if (FPort == 0) {
    Why = "no free loopback port";
    return false;
  }
  std::vector<std::string> server = {FServerProgram,
                                     "--no-defaults",
                                     "--datadir=" + FFolder + "/data",
                                     "--socket=" + FSocket,
                                     "--port=" + std::to_string(FPort),
                                     "--bind-address=127.0.0.1",
                                     "--pid-file=" + FFolder + "/mariadbd.pid",
                                     "--log-error=" + FFolder + "/error.log",
                                     "--tmpdir=" + FFolder,
                                     "--lower-case-table-names=1",
                                     "--character-set-server=utf8mb4",
                                     "--collation-server=utf8mb4_general_ci",
                                     "--skip-name-resolve",
                                     "--max-connections=400",
                                     "--performance-schema=OFF",
                                     "--innodb-buffer-pool-size=128M",
                                     "--innodb-flush-log-at-trx-commit=2",
                                     // A test's data is thrown away: nothing waits for the disk.
                                     "--innodb-doublewrite=0",
                                     "--innodb-flush-method=nosync",
                                     "--innodb-lock-wait-timeout=10"};
  if (::geteuid() == 0) server.push_back("--user=root");
  server.insert(server.end(), FExtraOptions.begin(), FExtraOptions.end());
  FPid = Spawn(server, FFolder + "/server.log");
  if (FPid <= 0) {
    FPid = -1;
    Why = "cannot start " + FServerProgram;
    return false;
  }

  // Ready when root can log in over the socket; bounded.
  const auto end = Clock::now() + std::chrono::seconds(90);
  std::string error;
  TMySQLHandle admin;
  // Tried every fiftieth of a second; the server's end wakes the wait at once.
  for (bool first = true; !admin; first = false) {
    if (const int status = WaitFor(FPid, std::chrono::milliseconds(first ? 0 : 20)); status >= 0) {
      FPid = -1;
      Why = "mariadbd stopped while starting on port " + std::to_string(FPort) + " (" + std::to_string(status) + ")";
      return false;
    }
    if (Clock::now() >= end) {
      Why = "mariadbd did not accept connections on port " + std::to_string(FPort) + " in time: " + error;
      return false;
    }
    if (std::filesystem::exists(FSocket)) admin = ConnectRoot(FSocket, &error, 5);
  }
  return true;
}

bool TMariaDBTestServer::CreateTestUser() {
  std::string error;
  TMySQLHandle admin = ConnectRoot(FSocket, &error);
  if (!admin) return Fail("cannot log in as root: " + error);
  FPassword = RandomHex(12);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const std::string account = "'" + FUser + "'@'" + std::string(host) + "'";
    const std::string sql[] = {"CREATE USER " + account + " IDENTIFIED BY '" + FPassword + "'",
                               "GRANT ALL PRIVILEGES ON *.* TO " + account + " WITH GRANT OPTION"};
    for (const std::string& s : sql)
      if (mysql_query(admin.get(), s.c_str()) != 0) return Fail("cannot create the test user: " + std::string(mysql_error(admin.get())));
  }
  return true;
}

void TMariaDBTestServer::StopServerProcess() {
  if (FPid > 0) {
    ::kill(FPid, SIGTERM);
    if (WaitFor(FPid, std::chrono::seconds(30)) < 0) {
      ::kill(FPid, SIGKILL);
      WaitFor(FPid, std::chrono::seconds(10));
    }
  }
  FPid = -1;
}

void TMariaDBTestServer::Kill() {
  if (!OwnedFor("kill the server")) return;
  if (FPid <= 0) return;
  ::kill(FPid, SIGKILL);
  WaitFor(FPid, std::chrono::seconds(30));
  FPid = -1;
}

bool TMariaDBTestServer::Restart() {
  if (!OwnedFor("restart the server")) return false;
  if (Running()) return true;
  if (FFolder.empty() || FPort == 0) {
    FStartError = "the server was never started";
    return false;
  }
  FFirstPort = FPort;
  std::string why;
  if (!Launch(why)) {
    FStartError = why + "\n--- server log ---\n" + ErrorLogTail();
    StopServerProcess();
    return false;
  }
  return true;
}

void TMariaDBTestServer::Stop() {
  FTried = false;  // a later Start begins afresh
  if (FRunShared) {
    // Only let go: the run's keeper ends the server.
    FAttached = false;
    FAttachedPid = -1;
    return;
  }
  StopServerProcess();
  if (!FFolder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
    FFolder.clear();
  }
}

std::string TMariaDBTestServer::CreateDatabase(const std::string& Prefix) {
  const std::string name = Prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++FDatabaseCounter);
  ExecuteAsRoot("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4");
  return name;
}

void TMariaDBTestServer::DropDatabase(const std::string& Name) {
  // A table dropped or rebuilt just before may leave a file behind that the engine removes a
  // moment later; the drop then fails with "Directory not empty" (errno 39) and is tried
  // again once that file is gone (bounded). A database that still cannot go stays on the
  // server, which is thrown away with its folder.
  for (int attempt = 1;; ++attempt) {
    try {
      ExecuteAsRoot("DROP DATABASE IF EXISTS `" + Name + "`");
      return;
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()).find("errno: 39") == std::string::npos) throw;
      if (attempt == 100) {
        std::fprintf(stderr, "the test database %s stays on the server: %s\n", Name.c_str(), e.what());
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void TMariaDBTestServer::ExecuteAsRoot(const std::string& SQL) {
  std::string error;
  TMySQLHandle h = ConnectRoot(FSocket, &error);
  if (!h) throw std::runtime_error("cannot connect as root: " + error);
  if (mysql_real_query(h.get(), SQL.data(), SQL.size()) != 0) throw std::runtime_error(mysql_error(h.get()));
  if (MYSQL_RES* res = mysql_store_result(h.get())) mysql_free_result(res);
}

std::vector<std::string> TMariaDBTestServer::QueryAsRoot(const std::string& SQL) {
  std::string error;
  TMySQLHandle h = ConnectRoot(FSocket, &error);
  if (!h) throw std::runtime_error("cannot connect as root: " + error);
  if (mysql_real_query(h.get(), SQL.data(), SQL.size()) != 0) throw std::runtime_error(mysql_error(h.get()));
  std::vector<std::string> rows;
  MYSQL_RES* res = mysql_store_result(h.get());
  if (!res) return rows;
  while (MYSQL_ROW row = mysql_fetch_row(res)) rows.emplace_back(row[0] ? row[0] : "");
  mysql_free_result(res);
  return rows;
}

TMariaDBGlobalSetting::TMariaDBGlobalSetting(TMariaDBTestServer& AServer, std::string AName)
    : FServer(AServer), FName(std::move(AName)) {
  FOriginal = FServer.QueryAsRoot("SELECT @@GLOBAL." + FName).at(0);
  FServer.OwnedFor("set the global variable " + FName);
}

TMariaDBGlobalSetting::~TMariaDBGlobalSetting() {
  if (FServer.RunShared()) return;
  if (!FServer.Running()) {
    EXPECT_TRUE(FServer.Restart()) << FServer.StartError();
  }
  try {
    if (FServer.Running()) Set(FOriginal);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "cannot set " << FName << " back: " << e.what();
  }
}

void TMariaDBGlobalSetting::Set(const std::string& AValue) {
  if (FServer.RunShared()) throw std::runtime_error("the run's shared server keeps its " + FName);
  FServer.ExecuteAsRoot("SET GLOBAL " + FName + " = " + AValue);
}

TMariaDBCommitHold::TMariaDBCommitHold(TMariaDBTestServer& AServer) : FServer(AServer) {
  if (FServer.RunShared()) throw std::runtime_error("the run's shared server holds no test's commits");
  std::string error;
  TMySQLHandle h = ConnectRoot(FServer.Socket(), &error);
  if (!h) throw std::runtime_error("cannot connect as root: " + error);
  for (const char* statement : {"BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT"})
    if (mysql_query(h.get(), statement) != 0) throw std::runtime_error(mysql_error(h.get()));
  FSession = h.release();
}

TMariaDBCommitHold::~TMariaDBCommitHold() {
  // A killed server's session is gone already: closing it only frees the handle.
  mysql_close(static_cast<MYSQL*>(FSession));
}

bool TMariaDBCommitHold::WaitForHeldCommit(int ABoundSeconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(ABoundSeconds);
  while (std::chrono::steady_clock::now() < until) {
    const std::vector<std::string> waiting = FServer.QueryAsRoot(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'Waiting for backup lock' AND "
        "UPPER(INFO) = 'COMMIT'");
    if (!waiting.empty() && waiting.front() != "0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void TMariaDBTestEnvironment::SetUp() {}

void TMariaDBTestEnvironment::TearDown() {
  TMariaDBTestServer::Own().Stop();
  TMariaDBTestServer::Shared().Stop();
}

::testing::Environment* RegisterMariaDBTestEnvironment() {
  static ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new TMariaDBTestEnvironment);
  return env;
}

}  // namespace quarn
