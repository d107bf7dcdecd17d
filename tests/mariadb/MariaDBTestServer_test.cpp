// The private MariaDB server's start: a port taken between picking and binding, a server
// program that is not there; and the test run's shared server: its keeper, the programs
// that use it without owning it, and its end with the stop or with the run.
#include "tests/mariadb/MariaDBTestServer.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BuildPaths.h"
#include "tests/support/ChildEnd.h"
#include "tests/support/RealPart.h"

#ifndef QUARN_MARIADB_SHARED_SERVER_PROGRAM
#error "the build defines QUARN_MARIADB_SHARED_SERVER_PROGRAM"
#endif

extern char** environ;

namespace quarn {
namespace {

[[maybe_unused]] auto* const gMariaDB = RegisterMariaDBTestEnvironment();

// A socket listening on a free loopback port until it is destroyed.
class TTakenPort {
 public:
  TTakenPort() {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (FSocket >= 0 && ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(FSocket, 1) == 0 &&
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      FPort = ntohs(a.sin_port);
  }
  ~TTakenPort() {
    if (FSocket >= 0) ::close(FSocket);
  }
  TTakenPort(const TTakenPort&) = delete;
  TTakenPort& operator=(const TTakenPort&) = delete;
  int Port() const { return FPort; }

 private:
  int FSocket = -1;
  int FPort = 0;
};

// Sets an environment variable for the life of the object, then puts back what was there.
class TEnvironmentValue {
 public:
  TEnvironmentValue(const char* name, const char* value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    ::setenv(name, value, 1);
  }
  ~TEnvironmentValue() {
    if (FOld) ::setenv(FName, FOld->c_str(), 1);
    else ::unsetenv(FName);
  }
  TEnvironmentValue(const TEnvironmentValue&) = delete;
  TEnvironmentValue& operator=(const TEnvironmentValue&) = delete;

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

class MariaDBStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(Server().Start()) << "no MariaDB server: " << Server().StartError();
  }
  // Whatever a test did, the server of the program runs again afterwards.
  void TearDown() override {
    Server().SetFirstPort(0);
    if (!Server().Running()) {
      Server().Stop();
      EXPECT_TRUE(Server().Start()) << Server().StartError();
    }
  }
  static TMariaDBTestServer& Server() { return TMariaDBTestServer::Shared(); }
};

TEST_F(MariaDBStartTest, AStartWhosePortIsTakenTriesOnceMoreOnAnotherPort) {
  TTakenPort taken;
  ASSERT_GT(taken.Port(), 0);
  Server().Stop();
  Server().SetFirstPort(taken.Port());
  ASSERT_TRUE(Server().Start()) << Server().StartError();
  EXPECT_NE(Server().Port(), taken.Port());
  EXPECT_GT(Server().Port(), 0);
  // The server listens where it says, and the test user works there.
  EXPECT_EQ(Server().QueryAsRoot("SELECT @@port"), std::vector<std::string>{std::to_string(Server().Port())});
  const std::string db = Server().CreateDatabase();
  EXPECT_EQ(Server().QueryAsRoot("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = '" + db + "'"),
            std::vector<std::string>{"1"});
  Server().DropDatabase(db);
}

TEST_F(MariaDBStartTest, AMissingServerProgramIsNamedAndNotTriedAgain) {
  struct TCase {
    const char* Variable;
    const char* Value;
    std::string Expected;
  };
  const TCase cases[] = {
      {.Variable = "QUARN_MARIADBD",
       .Value = "/nonexistent/mariadbd",
       .Expected = "mariadbd is not installed (no program \"/nonexistent/mariadbd\")"},
      {.Variable = "QUARN_MARIADBD",
       .Value = "quarn-no-such-mariadbd",
       .Expected = "mariadbd is not installed (no program \"quarn-no-such-mariadbd\")"},
      {.Variable = "QUARN_MARIADB_INSTALL_DB",
       .Value = "/nonexistent/mariadb-install-db",
       .Expected = "mariadb-install-db is not installed (no program \"/nonexistent/mariadb-install-db\")"},
  };
  for (const TCase& c : cases) {
    Server().Stop();
    {
      TEnvironmentValue missing(c.Variable, c.Value);
      EXPECT_FALSE(Server().Start()) << c.Value;
      EXPECT_EQ(Server().StartError(), c.Expected);
      EXPECT_FALSE(Server().Running());
    }
    // A failed start is not repeated by later callers, even when the program is back.
    EXPECT_FALSE(Server().Start()) << c.Value;
    EXPECT_EQ(Server().StartError(), c.Expected);
  }
  // Stop begins afresh.
  Server().Stop();
  EXPECT_TRUE(Server().Start()) << Server().StartError();
}

// ---------------------------------------------------------------------------------------
// The test run's shared server. This program stands in for ctest: the keeper it starts keys
// the run file by this process.

// A folder of run files, removed at the end.
class TRunFolder {
 public:
  TRunFolder() {
    char pattern[] = "/tmp/quarn-mariadb-runs-XXXXXX";
    if (::mkdtemp(pattern)) Path = pattern;
  }
  ~TRunFolder() {
    std::error_code ec;
    if (!Path.empty()) std::filesystem::remove_all(Path, ec);
  }
  TRunFolder(const TRunFolder&) = delete;
  TRunFolder& operator=(const TRunFolder&) = delete;
  std::string Path;
};

// Starts AArgv with the environment of this process plus AEnvironment ("NAME=value" each);
// its process id, or -1.
pid_t SpawnWith(const std::vector<std::string>& AArgv, const std::vector<std::string>& AEnvironment = {}) {
  std::vector<char*> argv, envp;
  for (const std::string& a : AArgv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : AEnvironment) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  // It ends with this program however that ends (a run's shell would else wait on for long).
  const pid_t pid = test_support::SpawnEndingWithParent(argv[0], argv.data(), envp.data(), -1, -1);
  return pid > 0 ? pid : -1;
}

// Runs the keeper program with AArgs to its end (bounded: its start waits for the server's);
// its exit status, or -1.
int RunKeeper(const std::vector<std::string>& AArgs, const std::vector<std::string>& AEnvironment = {}) {
  std::vector<std::string> argv = {QUARN_MARIADB_SHARED_SERVER_PROGRAM};
  argv.insert(argv.end(), AArgs.begin(), AArgs.end());
  const pid_t pid = SpawnWith(argv, AEnvironment);
  if (pid <= 0) return -1;
  int status = 0;
  if (test_support::WaitForChildEnd(pid, std::chrono::minutes(10), &status) != pid) {
    ::kill(pid, SIGKILL);
    test_support::WaitForChildEnd(pid, std::chrono::seconds(30));
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process that has ended but is not reaped yet (its parent gone, the system's first
// process not yet at it) does not live.
bool ProcessLives(pid_t APid) {
  if (APid <= 0 || ::kill(APid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(APid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(") ");
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Waits, bounded, until ACondition holds; whether it did.
template <typename F>
bool WaitUntil(F ACondition, std::chrono::seconds ALimit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + ALimit;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(MariaDBSharedServerTest, ProgramsOfTheRunShareOneServerTheyCannotStopOrChange) {
  TRunFolder runs;
  ASSERT_FALSE(runs.Path.empty());
  ASSERT_EQ(RunKeeper({"start", runs.Path}), 0);
  const std::string file = MariaDBRunFileOf(runs.Path, ::getpid());
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  {
    TMariaDBTestServer first(true), second(true);
    QUARN_REQUIRE_REAL_PART(first.Attach(file)) << first.StartError();
    ASSERT_TRUE(second.Attach(file)) << second.StartError();
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(first.Port(), second.Port());
    EXPECT_EQ(first.Pid(), second.Pid());
    EXPECT_TRUE(ProcessLives(first.Pid()));
    // Not this program's child: the keeper's.
    EXPECT_EQ(::waitpid(first.Pid(), nullptr, WNOHANG), -1);
    // A database one of them makes, the other sees.
    const std::string db = first.CreateDatabase();
    EXPECT_EQ(second.QueryAsRoot("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = '" + db + "'"),
              std::vector<std::string>{"1"});
    // What would change the server for every other test fails the test that tries it, and
    // changes nothing.
    const std::string connections = first.QueryAsRoot("SELECT @@GLOBAL.max_connections").at(0);
    EXPECT_NONFATAL_FAILURE(first.Kill(), "KeepOwnMariaDBServer");
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(first.Restart()), "KeepOwnMariaDBServer");
    EXPECT_NONFATAL_FAILURE(first.SetExtraOptions({"--max-connections=5"}), "KeepOwnMariaDBServer");
    EXPECT_NONFATAL_FAILURE(
        {
          TMariaDBGlobalSetting setting(first, "max_connections");
          EXPECT_ANY_THROW(setting.Set("5"));
        },
        "KeepOwnMariaDBServer");
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(first.OwnedFor("count every statement")), "KeepOwnMariaDBServer");
    EXPECT_EQ(second.QueryAsRoot("SELECT @@GLOBAL.max_connections").at(0), connections);
    EXPECT_TRUE(ProcessLives(first.Pid()));
    // A program's end (Stop) lets go of the server only.
    first.Stop();
    EXPECT_FALSE(first.Running());
    EXPECT_EQ(second.QueryAsRoot("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = '" + db + "'"),
              std::vector<std::string>{"1"});
    second.DropDatabase(db);
    // The program's own server is another one.
    EXPECT_FALSE(TMariaDBTestServer::Own().RunShared());
  }
  // The run's cleanup stops the server and removes the run file.
  TMariaDBTestServer attached(true);
  ASSERT_TRUE(attached.Attach(file)) << attached.StartError();
  const pid_t mariadbd = attached.Pid();
  attached.Stop();
  EXPECT_EQ(RunKeeper({"stop", runs.Path}), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessLives(mariadbd); })) << "mariadbd " << mariadbd << " still runs";
  EXPECT_FALSE(attached.Attach(file));
  EXPECT_NE(attached.StartError().find("is not there"), std::string::npos) << attached.StartError();
}

// A run that ends without its cleanup (ctest killed, or stopped early) takes its server with
// it; so does a keeper killed outright (the server is told by the system when its starter is
// gone), which leaves only its run file (the next run's start removes it).
TEST(MariaDBSharedServerTest, TheServerEndsWithItsRunOrItsKeeper) {
  for (const bool keeperKilled : {false, true}) {
    SCOPED_TRACE(keeperKilled ? "the keeper killed" : "the run killed");
    TRunFolder runs;
    ASSERT_FALSE(runs.Path.empty());
    // The run: a shell that starts the keeper and then waits, as ctest would, until it is killed.
    const pid_t run = SpawnWith({"/bin/sh", "-c", std::string("\"$0\" start \"$1\" || exit 1; exec sleep 600"),
                                 QUARN_MARIADB_SHARED_SERVER_PROGRAM, runs.Path});
    ASSERT_GT(run, 0);
    const std::string file = MariaDBRunFileOf(runs.Path, run);
    TMariaDBTestServer attached(true);
    const bool started = WaitUntil([&] { return std::filesystem::exists(file) || !ProcessLives(run); },
                                   std::chrono::seconds(600));
    if (!started || !attached.Attach(file)) {
      ::kill(run, SIGKILL);
      test_support::WaitForChildEnd(run, std::chrono::seconds(30));
      QUARN_REQUIRE_REAL_PART(false) << attached.StartError();
    }
    const pid_t mariadbd = attached.Pid();
    // The server's folder (its socket's): a keeper killed outright leaves it, removed below.
    const std::filesystem::path serverFolder = std::filesystem::path(attached.Socket()).parent_path();
    EXPECT_TRUE(ProcessLives(mariadbd));
    pid_t keeper = 0;
    {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);)
        if (line.rfind("keeper=", 0) == 0) keeper = static_cast<pid_t>(std::atol(line.c_str() + 7));
    }
    ASSERT_GT(keeper, 0) << file;
    attached.Stop();
    ASSERT_EQ(::kill(keeperKilled ? keeper : run, SIGKILL), 0);
    if (!keeperKilled) {
      ASSERT_EQ(test_support::WaitForChildEnd(run, std::chrono::seconds(30)), run);
    }
    EXPECT_TRUE(WaitUntil([&] {
      return !ProcessLives(mariadbd) && !ProcessLives(keeper) && (keeperKilled || !std::filesystem::exists(file));
    })) << "mariadbd " << mariadbd << " outlived its " << (keeperKilled ? "keeper" : "run");
    if (keeperKilled) {
      ::kill(run, SIGKILL);
      ASSERT_EQ(test_support::WaitForChildEnd(run, std::chrono::seconds(30)), run);
      if (!ProcessLives(mariadbd) && serverFolder.filename().string().rfind("quarn-mariadb-", 0) == 0) {
        std::error_code ec;
        std::filesystem::remove_all(serverFolder, ec);
      }
    } else {
      // A keeper that sees its run end stops the server and removes its folder.
      EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(serverFolder); })) << serverFolder;
    }
  }
}

// A server that cannot start: the run file holds the reason, which every test that needs the
// server reports; the start fails the run only when the real parts are required.
TEST(MariaDBSharedServerTest, AServerThatCannotStartIsReportedByEveryTestThatNeedsIt) {
  for (const bool required : {false, true}) {
    TRunFolder runs;
    ASSERT_FALSE(runs.Path.empty());
    EXPECT_EQ(RunKeeper({"start", runs.Path}, {"QUARN_MARIADBD=/nonexistent/mariadbd",
                                                std::string("QUARN_REQUIRE_REAL_PARTS=") + (required ? "1" : "0")}),
              required ? 1 : 0);
    TMariaDBTestServer attached(true);
    EXPECT_FALSE(attached.Attach(MariaDBRunFileOf(runs.Path, ::getpid())));
    EXPECT_EQ(attached.StartError(), "the shared MariaDB server of the test run did not start: mariadbd is not "
                                     "installed (no program \"/nonexistent/mariadbd\")");
    EXPECT_EQ(RunKeeper({"stop", runs.Path}), 0);
  }
}

}  // namespace
}  // namespace quarn
