// quarn-server: the stand-alone server's launcher. It finds the catalog root, prepares the
// data folder, the settings file and the private Firebird root, checks the ports, writes
// the web server's configuration and runs Apache httpd in the foreground of the terminal,
// passing the stop signals on to it as a graceful stop (RunLauncher), until it ends. Apache
// never outlives the launcher: it gets SIGTERM when the launcher ends, even when the launcher
// is killed.
//
// There is no desktop shell: no tray icon, no browser started, no Windows service. The
// launcher says so at start; Ctrl-C (or SIGTERM) stops the server.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hosts/standalone/StandAloneServer.h"

namespace quarn {

struct TLauncherOptions {
  // The catalog root; empty: the catalog's rules (QUARN_ROOT_DIRECTORY, the machine-wide
  // ini, else the root the build made).
  std::string RootDirectory;
  // The data folder; empty: the settings file's "DataPath", else "QuarnData" beside the
  // catalog root.
  std::string DataFolder;
  // The first HTTP and HTTPS ports tried (busy ones are replaced from the fallback ranges);
  // empty: the catalog's.
  std::optional<int32_t> HttpPort;
  std::optional<int32_t> HttpsPort;
  std::string ListenAddress = "127.0.0.1";
  // Threads of the one child process; empty: 500, or 20 in the debug run mode ("-x").
  std::optional<int32_t> ThreadsPerChild;
  // The page cache of each database attachment, in pages (the private Firebird root's
  // DefaultDbCachePages); empty: cDefaultFirebirdCachePages.
  std::optional<int32_t> DbCachePages;
  // The database connections the child holds at once, in use and idle; empty:
  // cDefaultDbConnections.
  std::optional<int32_t> DbConnections;
  // The service account when started as root.
  std::string User = "quarn";
  // TLS files; empty: the catalog's CertificateFile and CertificateKeyFile.
  std::string CertificateFile;
  std::string CertificateKeyFile;
  // The web server, its modules' folder and mod_quarn; empty: those the build found.
  std::string ApacheProgram;
  std::string ApacheModulesFolder;
  std::string ModQuarnFile;
  // How long the web server waits for its clients (--timeout, --keepalive-timeout,
  // --header-timeout, --body-timeout).
  TRequestTimeouts Timeouts;
  // How long the launcher waits for the first answer of the application.
  int StartTimeoutSeconds = 180;
  // How long a stop signal lets the calls under way end and answer before they are cut
  // (--stop-timeout, else QUARN_STOP_TIMEOUT); 0: they are cut at once.
  int StopTimeoutSeconds = cDefaultStopTimeoutSeconds;
  // The longest pause before a new child of the web server starts the application after
  // children that ended early (--restart-pause, else QUARN_CHILD_PAUSE_BOUND); empty: the
  // children's default, cDefaultRestartPauseSeconds.
  std::optional<int32_t> RestartPauseSeconds;
  // Write the configuration and stop (the command run mode).
  bool ConfigureOnly = false;
  bool Help = false;
  // The stand-alone switches, as given: "-d<port>", "-e<port>", "-x", "-nb".
  std::vector<std::string> ServerArgs;
};

// The environment's value of a variable; empty when unset.
using TEnvironmentReader = std::function<std::string(const char* AName)>;
std::string ReadEnvironment(const char* AName);

// Reads the command line (without the program name). Options take their value as the next
// argument or after "=". The environment gives QUARN_DATA_DIR (the data folder),
// QUARN_HTTP_PORT (the first HTTP port), QUARN_CHILD_PAUSE_BOUND (the restart pause) and
// QUARN_STOP_TIMEOUT (the stop's bound) when the options do not. Raises EStandAloneError
// for an unknown option, a missing or malformed value, and for the switches of modes that
// do not exist here ("-i", "-u", "-Z", "--ntservice").
//
// RunLauncher refuses to listen on an address other machines can reach while the settings
// file's access control is "None" (CheckListenAddressForAccessControl), before it makes
// anything.
TLauncherOptions ParseLauncherOptions(std::span<const std::string> AArgs,
                                      const TEnvironmentReader& AGetEnv = ReadEnvironment);

// The usage text.
std::string LauncherUsage();

// The signals that stop the launcher (its program blocks them from its first moment).
inline constexpr int cLauncherStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs the launcher; answers the process exit code: 0 when stopped by a signal (also one that
// came before the web server started: then nothing is started), 1 when the server could not
// start or the web server ended by itself (or the web server's own nonzero code). A stop
// signal stops the web server gracefully: it refuses new connections at once and lets the
// calls under way end and answer, for StopTimeoutSeconds at most, then cuts those left (as a
// second stop signal does without waiting; a third kills the web server). While it runs it
// says when the web server's children end early and when the application answers again after
// them (TChildStartWatch); it never stops the server for that.
int RunLauncher(const TLauncherOptions& AOptions);

}  // namespace quarn
