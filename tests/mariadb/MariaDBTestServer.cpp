#include "tests/mariadb/MariaDBTestServer.h"

#include "tests/support/ChildEnd.h"

#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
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

// Starts a program with its output in LogFile; the child is ended with the test program.
pid_t Spawn(const std::vector<std::string>& Args, const std::string& LogFile) {
  std::vector<char*> argv;
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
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

TMySQLHandle ConnectRoot(const std::string& Socket, std::string* Error) {
  TMySQLHandle h(mysql_init(nullptr));
  const unsigned int timeout = 5;
  mysql_options(h.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (!mysql_real_connect(h.get(), "localhost", "root", "", nullptr, 0, Socket.c_str(), 0)) {
    if (Error) *Error = mysql_error(h.get());
    return nullptr;
  }
  return h;
}

}  // namespace

TMariaDBTestServer& TMariaDBTestServer::Shared() {
  static TMariaDBTestServer server;
  return server;
}

TMariaDBTestServer::~TMariaDBTestServer() { Stop(); }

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
    if (std::filesystem::exists(FSocket)) admin = ConnectRoot(FSocket, &error);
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
  if (FPid <= 0) return;
  ::kill(FPid, SIGKILL);
  WaitFor(FPid, std::chrono::seconds(30));
  FPid = -1;
}

bool TMariaDBTestServer::Restart() {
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

void TMariaDBTestServer::DropDatabase(const std::string& Name) { ExecuteAsRoot("DROP DATABASE IF EXISTS `" + Name + "`"); }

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
}

TMariaDBGlobalSetting::~TMariaDBGlobalSetting() {
  if (!FServer.Running()) {
    EXPECT_TRUE(FServer.Restart()) << FServer.StartError();
  }
  try {
    if (FServer.Running()) Set(FOriginal);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "cannot set " << FName << " back: " << e.what();
  }
}

void TMariaDBGlobalSetting::Set(const std::string& AValue) { FServer.ExecuteAsRoot("SET GLOBAL " + FName + " = " + AValue); }

TMariaDBCommitHold::TMariaDBCommitHold(TMariaDBTestServer& AServer) : FServer(AServer) {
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

void TMariaDBTestEnvironment::TearDown() { TMariaDBTestServer::Shared().Stop(); }

::testing::Environment* RegisterMariaDBTestEnvironment() {
  static ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new TMariaDBTestEnvironment);
  return env;
}

}  // namespace quarn
