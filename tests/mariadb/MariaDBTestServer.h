// A private MariaDB server for tests, started in a temporary folder on a Unix socket and a
// free loopback port, and stopped by its process id at the end.
//
// Under ctest, the test programs share one server for the whole run: the fixture
// "quarn_mariadb_shared" starts it first (tests/mariadb/MariaDBSharedServer.cpp, a keeper
// that ends it when the run's last test is over or when ctest ends), and every test of a
// program that links this library finds it through QUARN_MARIADB_SHARED_RUNS, each on
// databases of its own. A fault test, one that kills or restarts the server or changes or
// counts what belongs to the whole server (a global variable, the global status, every
// session), keeps a server of its own: it is named with KeepOwnMariaDBServer. A program
// started by hand (without QUARN_MARIADB_SHARED_RUNS) starts its own server for all of its
// tests, as the first test that needs it asks.
//
// Use from a test program:
//   static auto* const gMariaDB = quarn::RegisterMariaDBTestEnvironment();  // at namespace scope
//   ...
//   TMariaDBTestServer& server = TMariaDBTestServer::Shared();
//   QUARN_REQUIRE_REAL_PART(server.Start()) << "no MariaDB server: " << server.StartError();
//                                            // started (or found) by the first test that needs it
//   const std::string db = server.CreateDatabase();   // a fresh database per fixture
//   connector.DBLocation = server.Location();          // "127.0.0.1:<port>"
//   connector.DBUserID = server.User(); connector.DBPassword = server.Password();
//
// The server runs as the current user (with --user=root when that is root), listens only
// on 127.0.0.1, and is sent SIGTERM (then SIGKILL after a bounded wait) when the program's
// tests are over, SIGKILL when the program dies (its keeper's, for the shared one).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace quarn {

class TMariaDBTestServer {
 public:
  // The server of the running test: the test run's shared server when ctest started the
  // program with one and the test does not keep its own (KeepOwnMariaDBServer); else the
  // program's own. Not started until Start (the first test that needs it starts it).
  static TMariaDBTestServer& Shared();
  // The program's own server, whatever the test.
  static TMariaDBTestServer& Own();
  // A server of the caller's own (ARunShared: one that only finds the test run's shared
  // server, see Attach).
  explicit TMariaDBTestServer(bool ARunShared = false) : FRunShared(ARunShared) {}
  ~TMariaDBTestServer();
  TMariaDBTestServer(const TMariaDBTestServer&) = delete;
  TMariaDBTestServer& operator=(const TMariaDBTestServer&) = delete;

  // Installs a data folder and starts the server (nothing when it runs); false (with
  // StartError) when it cannot, and then false at once on later calls. The programs are
  // the ones found when the build was configured, or those that QUARN_MARIADB_INSTALL_DB and
  // QUARN_MARIADBD name (a name without "/" is looked up on PATH). The test run's shared
  // server is found instead (Attach on the run's file).
  bool Start();
  // Uses the shared server that the run file AFile describes (written by WriteRunFile)
  // instead of starting one: false (with StartError) when the file says that the server did
  // not start, or when it does not answer.
  bool Attach(const std::string& AFile);
  // True when this is the test run's shared server: the program only uses it. Kill, Restart,
  // SetExtraOptions and SetFirstPort fail the test then, and Stop only lets go of it.
  bool RunShared() const { return FRunShared; }
  // True when the test owns this server; else (the run's shared server, which AWhat would
  // change for every other test or read as every test's) false with a failure of the
  // running test. Kill, Restart and the global settings ask it; so does a test that counts
  // the server's global status.
  bool OwnedFor(const std::string& AWhat) const;
  // Writes what Attach reads about this running server (or, when it did not start, its
  // StartError) to AFile, whole or not at all; AKeeper is the process that ends it.
  bool WriteRunFile(const std::string& AFile, pid_t AKeeper) const;
  // Server options added to the defaults (a later one wins, e.g.
  // "--innodb-buffer-pool-size=1G"); used by the next Start.
  void SetExtraOptions(std::vector<std::string> Options);
  // The port that the next Start tries first instead of a free one (once). The tests of the
  // start hand it a port that is taken, as when another program takes the free port first.
  void SetFirstPort(int Port);
  // Stops the server and removes its folder. Nothing when it does not run.
  void Stop();
  // Kills the server process at once (SIGKILL), as a crash would, keeping its folder and
  // port: every connection to it is lost. Nothing when it does not run.
  void Kill();
  // Starts the killed server again on its folder and port (its databases and users as they
  // were committed); false (with StartError) when it cannot.
  bool Restart();
  bool Running() const { return FPid > 0 || FAttached; }
  const std::string& StartError() const { return FStartError; }

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return FPort; }
  // The connector's DBLocation for this server over TCP.
  std::string Location() const { return Host() + ":" + std::to_string(FPort); }
  const std::string& Socket() const { return FSocket; }
  // A user with every privilege, reached over TCP from 127.0.0.1.
  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }
  // The server's process (also the shared server's, which this program did not start).
  pid_t Pid() const { return FAttached ? FAttachedPid : FPid; }
  // The folder of a server this program started (data, socket, logs); empty for the shared one.
  const std::string& Folder() const { return FFolder; }

  // A new empty database (utf8mb4) with a name no other call gave.
  std::string CreateDatabase(const std::string& Prefix = "quarn_test");
  // Drops the database (nothing when there is none); raises std::runtime_error when the
  // server refuses, except for a database whose folder the engine is still emptying, which
  // is tried again a while and else left on the server.
  void DropDatabase(const std::string& Name);
  // Runs one statement as root over the socket; raises std::runtime_error on failure.
  void ExecuteAsRoot(const std::string& SQL);
  // The first column of every row of a query run as root.
  std::vector<std::string> QueryAsRoot(const std::string& SQL);

 private:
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
  bool FRunShared = false;
  bool FAttached = false;
  pid_t FAttachedPid = -1;
};

// Names the tests of a program that keep a server of their own instead of the test run's
// shared one: patterns of "Suite.Test" ('*' matches any text; a parameterised test's name is
// "Prefix/Suite.Test/Parameter"). Call at namespace scope; answers true.
//   const bool gOwnServer = KeepOwnMariaDBServer({"MySQLFaultTest.*", "*/PoolTest.Killed*"});
bool KeepOwnMariaDBServer(std::initializer_list<const char*> APatterns);

// The run file of the shared server of the test run that started this process (ctest, found
// among its ancestors) in the folder QUARN_MARIADB_SHARED_RUNS names; empty when that
// variable is not set. The keeper of the run writes it (run-<pid of ctest>.server).
std::string MariaDBRunFile();
// The run file of the run whose ctest (or other starter) is APid, in AFolder.
std::string MariaDBRunFileOf(const std::string& AFolder, pid_t APid);

// A global variable of the server changed for a scope (max_prepared_stmt_count, ...): its
// value is read first and set back at the end, the killed server started again first. The
// test run's shared server is not changed: the test fails (it keeps a server of its own).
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

// Stops the program's own server after the last test (the first test that needs it starts
// it) and lets go of the run's shared one.
class TMariaDBTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// Registers the environment once; call at namespace scope of a test program.
::testing::Environment* RegisterMariaDBTestEnvironment();

}  // namespace quarn
