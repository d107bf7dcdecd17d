// A private MariaDB server for tests: one per test program, started in a temporary folder
// on a Unix socket and a free loopback port, and stopped by its process id at the end.
//
// Use from a test program:
//   static auto* const gMariaDB = quarn::RegisterMariaDBTestEnvironment();  // at namespace scope
//   ...
//   TMariaDBTestServer& server = TMariaDBTestServer::Shared();
//   QUARN_REQUIRE_REAL_PART(server.Start()) << "no MariaDB server: " << server.StartError();
//                                            // started by the first test that needs it
//   const std::string db = server.CreateDatabase();   // a fresh database per fixture
//   connector.DBLocation = server.Location();          // "127.0.0.1:<port>"
//   connector.DBUserID = server.User(); connector.DBPassword = server.Password();
//
// The server runs as the current user (with --user=root when that is root), listens only
// on 127.0.0.1, and is sent SIGTERM (then SIGKILL after a bounded wait) when the program's
// tests are over or the program dies.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarn {

class TMariaDBTestServer {
 public:
  // The server of this program; not started until Start (the environment starts it).
  static TMariaDBTestServer& Shared();
  ~TMariaDBTestServer();

  // Installs a data folder and starts the server (nothing when it runs); false (with
  // StartError) when it cannot, and then false at once on later calls. The programs are
  // the ones found when the build was configured, or those that QUARN_MARIADB_INSTALL_DB and
  // QUARN_MARIADBD name (a name without "/" is looked up on PATH).
  bool Start();
  // Server options added to the defaults (a later one wins, e.g.
  // "--innodb-buffer-pool-size=1G"); used by the next Start.
  void SetExtraOptions(std::vector<std::string> Options) { FExtraOptions = std::move(Options); }
  // The port that the next Start tries first instead of a free one (once). The tests of the
  // start hand it a port that is taken, as when another program takes the free port first.
  void SetFirstPort(int Port) { FFirstPort = Port; }
  // Stops the server and removes its folder. Nothing when it does not run.
  void Stop();
  // Kills the server process at once (SIGKILL), as a crash would, keeping its folder and
  // port: every connection to it is lost. Nothing when it does not run.
  void Kill();
  // Starts the killed server again on its folder and port (its databases and users as they
  // were committed); false (with StartError) when it cannot.
  bool Restart();
  bool Running() const { return FPid > 0; }
  const std::string& StartError() const { return FStartError; }

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return FPort; }
  // The connector's DBLocation for this server over TCP.
  std::string Location() const { return Host() + ":" + std::to_string(FPort); }
  const std::string& Socket() const { return FSocket; }
  // A user with every privilege, reached over TCP from 127.0.0.1.
  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }
  pid_t Pid() const { return FPid; }

  // A new empty database (utf8mb4) with a name no other call gave.
  std::string CreateDatabase(const std::string& Prefix = "quarn_test");
  void DropDatabase(const std::string& Name);
  // Runs one statement as root over the socket; raises std::runtime_error on failure.
  void ExecuteAsRoot(const std::string& SQL);
  // The first column of every row of a query run as root.
  std::vector<std::string> QueryAsRoot(const std::string& SQL);

 private:
  TMariaDBTestServer() = default;
  bool Fail(const std::string& Why);
  std::string ErrorLogTail() const;
  // The steps of Start; each sets Why when it fails.
  bool Install(std::string& Why);
  // The build's copy of an installed data folder: its folder, a copy of it as this server's
  // data folder (false when there is none), and leaving one after an install (once, whole).
  std::string InstalledCopyFolder() const;
  bool CopyInstalled();
  void PublishInstalled() const;
  bool Launch(std::string& Why);
  bool CreateTestUser();
  // Ends the server process (not its folder).
  void StopServerProcess();

  std::vector<std::string> FExtraOptions;
  std::string FInstallDb;
  std::string FServerProgram;
  std::string FFolder;
  std::string FSocket;
  int FPort = 0;
  int FFirstPort = 0;
  pid_t FPid = -1;
  std::string FUser = "quarn_test";
  std::string FPassword;
  std::string FStartError;
  int FDatabaseCounter = 0;
  bool FTried = false;
};

// A global variable of the server changed for a scope (max_prepared_stmt_count, ...): its
// value is read first and set back at the end, the killed server started again first.
class TMariaDBGlobalSetting {
 public:
  TMariaDBGlobalSetting(TMariaDBTestServer& AServer, std::string AName);
  ~TMariaDBGlobalSetting();
  TMariaDBGlobalSetting(const TMariaDBGlobalSetting&) = delete;
  TMariaDBGlobalSetting& operator=(const TMariaDBGlobalSetting&) = delete;
  // Sets the variable (a number or another SQL literal).
  void Set(const std::string& AValue);
  const std::string& Original() const { return FOriginal; }

 private:
  TMariaDBTestServer& FServer;
  std::string FName;
  std::string FOriginal;
};

// Every commit held at the server while one lives, as when the server stalls: a root session
// of its own holds the backup stage that blocks commits; the statements before a commit
// still run. The commit of a connection can so be caught on its way: once it waits, the
// server killed (Kill) loses its link after it was sent, and its outcome is unknown.
class TMariaDBCommitHold {
 public:
  // Raises std::runtime_error when the hold cannot be taken.
  explicit TMariaDBCommitHold(TMariaDBTestServer& AServer);
  // Ends the session, and the hold with it (nothing when the server was killed).
  ~TMariaDBCommitHold();
  TMariaDBCommitHold(const TMariaDBCommitHold&) = delete;
  TMariaDBCommitHold& operator=(const TMariaDBCommitHold&) = delete;
  // Waits until a commit waits for the hold; false when none did within ABoundSeconds.
  bool WaitForHeldCommit(int ABoundSeconds = 120);

 private:
  TMariaDBTestServer& FServer;
  void* FSession = nullptr;  // the MYSQL handle
};

// Stops the shared server after the last test (the first test that needs it starts it).
class TMariaDBTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// Registers the environment once; call at namespace scope of a test program.
::testing::Environment* RegisterMariaDBTestEnvironment();

}  // namespace quarn
