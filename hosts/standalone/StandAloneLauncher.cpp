#include "hosts/standalone/StandAloneLauncher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/SystemExceptions.h"
#include "hosts/standalone/StandAloneServer.h"
#include "server/SystemCatalog.h"

extern char** environ;

// Where the build put the web server, its modules, mod_quarn and the catalog root.
#ifndef QUARN_SERVER_DEFAULT_ROOT
#define QUARN_SERVER_DEFAULT_ROOT ""
#endif
#ifndef QUARN_SERVER_APACHE
#define QUARN_SERVER_APACHE "/usr/sbin/apache2"
#endif
#ifndef QUARN_SERVER_APACHE_MODULES
#define QUARN_SERVER_APACHE_MODULES "/usr/lib/apache2/modules"
#endif
#ifndef QUARN_SERVER_MOD_QUARN
#define QUARN_SERVER_MOD_QUARN ""
#endif
#ifndef QUARN_SERVER_ROTATELOGS
#define QUARN_SERVER_ROTATELOGS "/usr/bin/rotatelogs"
#endif

namespace quarn {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* cTestRequestPath = "/quarn/x?cls=test";
// How long after a cut the children of the web server that still hold connections of
// clients (calls the cut could not end) are killed, and how long after it those that still
// run at all: a child whose calls have all ended stops its application (a few tenths of a
// second) and ends by itself; it got SIGTERM at the cut.
constexpr std::chrono::milliseconds cChildrenInCallsKilledAfterCut{250};
constexpr std::chrono::milliseconds cChildrenKilledAfterCut{1000};
constexpr const char* cStopTimeoutVariable = "QUARN_STOP_TIMEOUT";

int32_t ParsePortValue(const std::string& AWhat, const std::string& AValue) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(AValue.c_str(), &end, 10);
  if (AValue.empty() || *end != '\0' || errno != 0 || value < 1 || value > 65535)
    throw EStandAloneError(AWhat + " \"" + AValue + "\" is not a port number (1 to 65535)");
  return static_cast<int32_t>(value);
}

int32_t ParseCount(const std::string& AWhat, const std::string& AValue, long AMin, long AMax) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(AValue.c_str(), &end, 10);
  if (AValue.empty() || *end != '\0' || errno != 0 || value < AMin || value > AMax)
    throw EStandAloneError(AWhat + " \"" + AValue + "\" is not a number from " + std::to_string(AMin) + " to " +
                           std::to_string(AMax));
  return static_cast<int32_t>(value);
}

std::string Absolute(const std::string& APath) {
  if (APath.empty()) return APath;
  std::string result = fs::absolute(APath).lexically_normal().string();
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

std::string RealPath(const std::string& APath) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::path(APath), ec);
  if (ec) throw EStandAloneError("Cannot resolve the path " + APath + ": " + ec.message());
  std::string result = real.string();
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

std::string ProgramFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path(ec).string() : exe.parent_path().string();
}

// The last lines of a file, for the terminal when the web server ends at start.
std::string TailOfFile(const std::string& AFileName, size_t ALines) {
  std::ifstream in(AFileName);
  std::deque<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
    if (lines.size() > ALines) lines.pop_front();
  }
  std::string text;
  for (const std::string& l : lines) text += "    " + l + "\n";
  return text;
}

// The last error lines of the newest file of the application's log folder, for the terminal
// when the application did not start: why it did not (a database that cannot be reached,
// with where and the engine's reason).
std::string AppLogErrors(const std::string& AFolder, size_t ALines) {
  std::error_code ec;
  fs::path newest;
  fs::file_time_type newestTime{};
  for (const auto& e : fs::directory_iterator(AFolder, ec)) {
    std::error_code timeError;
    const auto t = e.last_write_time(timeError);
    if (!timeError && e.is_regular_file(timeError) && (newest.empty() || t > newestTime)) {
      newest = e.path();
      newestTime = t;
    }
  }
  if (newest.empty()) return {};
  std::ifstream in(newest);
  std::deque<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" ERROR ") == std::string::npos && line.find(" FATAL ") == std::string::npos) continue;
    lines.push_back(line);
    if (lines.size() > ALines) lines.pop_front();
  }
  std::string text;
  for (const std::string& l : lines) text += "    " + l + "\n";
  return text;
}

// A word for a shell command line.
std::string ShellQuoted(const std::string& AText) {
  std::string quoted = "'";
  for (char c : AText) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Why the web server cannot listen on a port of every address: "is busy" (another program
// listens on it), "needs root" (a port below the first one an ordinary account may take), or
// the system's own words.
std::string PortRefusal(int32_t APort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("cannot be tried (") + std::strerror(errno) + ")";
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(APort));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::close(fd);
  if (result == 0 || error == EADDRINUSE) return "is busy";
  if (error == EACCES) return "needs root (this account may not listen on ports below 1024)";
  return std::string("cannot be listened on (") + std::strerror(error) + ")";
}

void Say(const std::string& AText) { std::cout << AText << std::endl; }

// SIGKILL to APid; answers APid.
pid_t KillProcess(pid_t APid) {
  ::kill(APid, SIGKILL);
  return APid;
}

// Whether the process APid has ended (its parent may not have noted it yet).
bool ProcessEnded(pid_t APid) {
  std::ifstream in("/proc/" + std::to_string(APid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // "pid (name) state ...": the name may hold anything, the state follows its last ")".
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

void Complain(const std::string& AText) { std::cerr << "quarn-server: " << AText << std::endl; }

// Waits (bounded) until no process of the group is left; kills what remains. The processes
// the web server left behind (it may end before it has noted the end of its log programs)
// are this process's to note, as it is their subreaper (RunLauncher): noted here, none of
// them waits for the system's first process to note it.
void WaitForGroupToEnd(pid_t AGroup) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (::kill(-AGroup, 0) != 0 && errno == ESRCH) return;
    ::usleep(20 * 1000);
  }
  ::kill(-AGroup, SIGKILL);
}

}  // namespace

std::string ReadEnvironment(const char* AName) {
  const char* value = std::getenv(AName);
  return value ? std::string(value) : std::string();
}

std::string LauncherUsage() {
  return "Usage: quarn-server [options] [-d<port>] [-e<port>] [-x]\n"
         "\n"
         "Runs Quarn in Apache httpd in the foreground of this terminal; Ctrl-C stops it.\n"
         "\n"
         "  --root DIR           the catalog root (default: QUARN_ROOT_DIRECTORY, the key\n"
         "                       RootDirectory of /etc/Quarn.ini, else the root of the build)\n"
         "  --data DIR           the data folder: database, stored files, logs, caches, the\n"
         "                       web server's configuration and the private Firebird root\n"
         "                       (default: QUARN_DATA_DIR, the DataPath of LocalQuarn.ini,\n"
         "                       else QuarnData beside the root)\n"
         "  --port N             the first HTTP port tried (default: QUARN_HTTP_PORT, else the\n"
         "                       catalog's); when busy, the first free one of 9119-9218\n"
         "  --https-port N       the same for HTTPS (9443-9542); only with TLS files\n"
         "  --address ADDR       the IPv4 address listened on (default 127.0.0.1)\n"
         "  --threads N          threads of the one child process (default 500; 20 with -x)\n"
         "  --db-connections N   database connections the child process holds at once, in\n"
         "                       use and idle (default 16); more requests wait for one\n"
         "  --db-cache-pages N   page cache of each database connection, in pages of 16 KiB\n"
         "                       (default 256; the private Firebird root's DefaultDbCachePages)\n"
         "  --user NAME          the account of the child process when started as root\n"
         "                       (default quarn, made as a system account when missing);\n"
         "                       it is given the data folders and LocalQuarn.ini, and must\n"
         "                       read the root and write into the folder that holds it\n"
         "  --tls-cert FILE      TLS certificate (default: the catalog's CertificateFile)\n"
         "  --tls-key FILE       TLS key, readable by its owner only (default: the catalog's\n"
         "                       CertificateKeyFile)\n"
         "  --apache FILE        the web server program\n"
         "  --apache-modules DIR the folder of its modules\n"
         "  --module FILE        mod_quarn.so\n"
         "  --timeout S          seconds the web server waits for a client that neither sends\n"
         "                       nor takes data (default 30)\n"
         "  --keepalive-timeout S  seconds an idle connection stays open (default 5)\n"
         "  --header-timeout S   seconds for a request's line and headers (default 20; up to\n"
         "                       twice that while they come at 500 bytes a second or more)\n"
         "  --body-timeout S     seconds for a request's body (default 20; one more for every\n"
         "                       500 bytes received, at most 30 times as long)\n"
         "  --start-timeout S    seconds to wait for the first answer (default 180)\n"
         "  --stop-timeout S     seconds a stop lets the calls under way end and answer\n"
         "                       while new connections are refused; those left are cut\n"
         "                       (default: QUARN_STOP_TIMEOUT, else " + std::to_string(cDefaultStopTimeoutSeconds) + "; 0: cut at once)\n"
         "  --restart-pause S    the longest pause, in seconds, before a new child of the web\n"
         "                       server starts Quarn after children that ended early; the\n"
         "                       first is 1, each next one in a row twice as long, and callers\n"
         "                       are answered 503 meanwhile (default: QUARN_CHILD_PAUSE_BOUND,\n"
         "                       else " + std::to_string(cDefaultRestartPauseSeconds) + "; 0: no pause)\n"
         "  --configure-only     write the configuration and stop\n"
         "  -d<port>, -e<port>   use exactly this HTTP or HTTPS port, never another: when it\n"
         "                       is busy the launcher names it and stops\n"
         "  -x                   the debug run mode (20 threads)\n"
         "  -h, --help           this text\n"
         "\n"
         "Ctrl-C (or SIGTERM) stops the server: new connections are refused, and the calls\n"
         "under way end and answer within --stop-timeout; Ctrl-C again cuts them.\n"
         "\n"
         "Exit codes: 0 when stopped by a signal; 1 when the server could not start (a\n"
         "setting refused, a port taken, the test request not answered with 200 in time)\n"
         "or the web server ended by itself; the web server's own code when it ended by\n"
         "itself with one. Once Quarn has answered, the launcher never stops it by itself:\n"
         "children of the web server that end early are started again after pauses.\n";
}

TLauncherOptions ParseLauncherOptions(std::span<const std::string> AArgs, const TEnvironmentReader& AGetEnv) {
  TLauncherOptions options;
  bool dataGiven = false;
  bool portGiven = false;
  bool stopTimeoutGiven = false;
  for (size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& arg = AArgs[i];
    if (arg == "-h" || arg == "--help") {
      options.Help = true;
      continue;
    }
    if (arg.rfind("--", 0) == 0 && arg != "--ntservice") {
      std::string name = arg;
      std::string value;
      bool hasValue = false;
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        hasValue = true;
      }
      if (name == "--configure-only") {
        if (hasValue) throw EStandAloneError("The option --configure-only takes no value");
        options.ConfigureOnly = true;
        continue;
      }
      static const char* const valued[] = {"--root",   "--data",     "--port",   "--https-port",     "--address",
                                           "--threads", "--user",    "--tls-cert", "--tls-key",      "--apache",
                                           "--apache-modules", "--module", "--start-timeout", "--timeout",
                                           "--keepalive-timeout", "--header-timeout", "--body-timeout",
                                           "--db-connections", "--db-cache-pages", "--restart-pause",
                                           "--stop-timeout"};
      bool known = false;
      for (const char* v : valued) known = known || name == v;
      if (!known) throw EStandAloneError("Unknown option " + name + "\n\n" + LauncherUsage());
      if (!hasValue) {
        if (i + 1 >= AArgs.size()) throw EStandAloneError("The option " + name + " needs a value");
        value = AArgs[++i];
      }
      if (name == "--root") options.RootDirectory = value;
      else if (name == "--data") { options.DataFolder = value; dataGiven = true; }
      else if (name == "--port") { options.HttpPort = ParsePortValue("The port", value); portGiven = true; }
      else if (name == "--https-port") options.HttpsPort = ParsePortValue("The HTTPS port", value);
      else if (name == "--address") {
        // The web server's configuration and the check of who may reach it both need the
        // address itself: a name would be looked up by the web server, where the launcher
        // cannot tell which machines reach it.
        in_addr parsed{};
        if (!value.empty() && ::inet_pton(AF_INET, value.c_str(), &parsed) != 1)
          throw EStandAloneError("The address \"" + value +
                                 "\" is not an IPv4 address: --address takes the address itself, not a host name "
                                 "(127.0.0.1 for this machine only, 0.0.0.0 for every network it is on)");
        options.ListenAddress = value;
      }
      else if (name == "--threads") options.ThreadsPerChild = ParseCount("The thread count", value, 1, 20000);
      else if (name == "--db-connections")
        options.DbConnections = ParseCount("The database connection count", value, 1, cMaxDbConnections);
      else if (name == "--db-cache-pages")
        options.DbCachePages =
            ParseCount("The database page cache", value, cMinFirebirdCachePages, cMaxFirebirdCachePages);
      else if (name == "--user") options.User = value;
      else if (name == "--tls-cert") options.CertificateFile = value;
      else if (name == "--tls-key") options.CertificateKeyFile = value;
      else if (name == "--apache") options.ApacheProgram = value;
      else if (name == "--apache-modules") options.ApacheModulesFolder = value;
      else if (name == "--module") options.ModQuarnFile = value;
      else if (name == "--start-timeout") options.StartTimeoutSeconds = ParseCount("The start timeout", value, 1, 3600);
      else if (name == "--stop-timeout") {
        options.StopTimeoutSeconds = ParseCount("The stop timeout", value, 0, cMaxStopTimeoutSeconds);
        stopTimeoutGiven = true;
      }
      else if (name == "--restart-pause")
        options.RestartPauseSeconds = ParseCount("The restart pause", value, 0, cMaxRestartPauseSeconds);
      else if (name == "--timeout") options.Timeouts.Timeout = ParseCount("The timeout", value, 1, cMaxTimeoutSeconds);
      else if (name == "--keepalive-timeout")
        options.Timeouts.KeepAlive = ParseCount("The keep-alive timeout", value, 1, cMaxTimeoutSeconds);
      else if (name == "--header-timeout")
        options.Timeouts.Header = ParseCount("The header timeout", value, 1, cMaxTimeoutSeconds);
      else if (name == "--body-timeout")
        options.Timeouts.Body = ParseCount("The body timeout", value, 1, cMaxTimeoutSeconds);
      if (value.empty()) throw EStandAloneError("The option " + name + " needs a value");
      continue;
    }
    // The stand-alone switches.
    if (SameText(arg, "-i") || SameText(arg, "-u") || SameText(arg, "--ntservice"))
      throw EStandAloneError("There is no Windows service here to install, remove or run: quarn-server runs in the "
                             "foreground (run it from a service manager such as systemd to keep it running)");
    if (SameText(arg, "-z"))
      throw EStandAloneError("There is no worker process mode here: run quarn-server without -Z");
    if (SameText(arg, "-x") || SameText(arg, "-nb") ||
        StartsText(arg, "-d") || StartsText(arg, "-e")) {
      options.ServerArgs.push_back(arg);
      continue;
    }
    throw EStandAloneError("Unknown argument " + arg + "\n\n" + LauncherUsage());
  }
  if (!dataGiven) options.DataFolder = AGetEnv("QUARN_DATA_DIR");
  if (!portGiven) {
    std::string port = AGetEnv("QUARN_HTTP_PORT");
    if (!port.empty()) options.HttpPort = ParsePortValue("QUARN_HTTP_PORT", port);
  }
  if (!stopTimeoutGiven) {
    const std::string bound = AGetEnv(cStopTimeoutVariable);
    if (!bound.empty())
      options.StopTimeoutSeconds = ParseCount(cStopTimeoutVariable, bound, 0, cMaxStopTimeoutSeconds);
  }
  if (!options.RestartPauseSeconds) {
    const std::string pause = AGetEnv(std::string(cChildPauseVariable).c_str());
    if (!pause.empty())
      options.RestartPauseSeconds =
          ParseCount(std::string(cChildPauseVariable), pause, 0, cMaxRestartPauseSeconds);
  }
  return options;
}

namespace {

// What the steps of a launch find out and hand on to the steps after them.
struct TLaunch {
  std::string Root;
  std::string SettingsFile;
  std::string Data;
  TApacheSettings Settings;
  std::string Apache;
  // The ports of the catalog or the options, and those the server listens on.
  TServerPorts ConfiguredPorts;
  TServerPorts Ports;
  bool PortsTried = false;
  std::optional<TServiceAccount> Account;
  // What the person should know, said with the summary.
  std::vector<std::string> Notes;
  TFirebirdSetup Firebird;
  bool SettingsWritten = false;
  std::string ConfFile;
  // A hand-written configuration of the web server is in use.
  bool Manual = false;
  // The address served, as the configuration names it; the address and port the test
  // request goes to, and the application's URL there.
  std::string ServedAddress;
  std::string ProbeAddress;
  int32_t ProbePort = 0;
  std::string Url;
  // The web server's children's record of their starts (GetChildRecordFileName).
  std::string ChildRecord;
};

// The catalog root, and from its package the ports, the MIME table and the TLS files.
void LoadCatalog(const TLauncherOptions& AOptions, TLaunch& ALaunch) {
  if (!AOptions.RootDirectory.empty()) ::setenv("QUARN_ROOT_DIRECTORY", Absolute(AOptions.RootDirectory).c_str(), 1);
  // The command run mode: the catalog reads only its global data (no database check).
  CatalogHost.ServerMode = [] { return rmApacheCmd; };
  CatalogHost.ProgramFolder = [] {
    std::error_code ec;
    std::string built = QUARN_SERVER_DEFAULT_ROOT;
    return !built.empty() && fs::is_directory(built, ec) ? built : ProgramFolder();
  };
  TCatalog& catalog = Catalog();
  ALaunch.Root = Absolute(catalog.RootDirectory());
  if (!fs::is_regular_file(catalog.GetPackageFileName()))
    throw EStandAloneError("The catalog root " + ALaunch.Root + " holds no " + catalog.ApplicationName() +
                           ".Pxr; name the root with --root or QUARN_ROOT_DIRECTORY");
  try {
    catalog.LoadResourcesFromPXRFile();
  } catch (const EPVXException& e) {
    throw EStandAloneError(e.Message());
  }
}

// The data folder and the settings file.
void ChooseDataFolder(const TLauncherOptions& AOptions, TLaunch& ALaunch) {
  ALaunch.SettingsFile = GetLocalSettingsFileName(ALaunch.Root);
  const std::string& settingsFile = ALaunch.SettingsFile;
  // Nobody on the network may reach an application that checks no caller.
  CheckListenAddressForAccessControl(AOptions.ListenAddress, ReadAccessControlType(settingsFile), settingsFile);
  std::string configuredData = ReadDataPath(settingsFile);
  if (!configuredData.empty() && configuredData.front() != '/')
    throw EStandAloneError("The DataPath \"" + configuredData + "\" in " + settingsFile + " is not an absolute path");
  configuredData = Absolute(configuredData);
  std::string data = Absolute(AOptions.DataFolder);
  if (!data.empty() && !configuredData.empty() && data != configuredData)
    throw EStandAloneError(settingsFile + " names the data folder " + configuredData +
                           "; the application keeps its logs and caches there. Edit that file, or leave out "
                           "the data folder option (and QUARN_DATA_DIR).");
  if (data.empty()) data = configuredData;
  if (data.empty()) data = (fs::path(ALaunch.Root).parent_path() / "QuarnData").string();
  // The folder by its path without links: what is derived from it (the name of the engine's
  // lock folder, the web server's configuration and the check for a server already running
  // it) is then the same however the folder is reached.
  data = RealPath(data);
  CheckConfigPath("The data folder", data);
  ALaunch.Data = data;
}

// The web server's settings: ports and TLS, its programs and modules.
void ChooseServerSettings(const TLauncherOptions& AOptions, TLaunch& ALaunch) {
  const TCatalog& catalog = Catalog();
  TApacheSettings& settings = ALaunch.Settings;
  settings.RootDirectory = ALaunch.Root;
  settings.DataFolder = ALaunch.Data;
  settings.ConfigFolder = ALaunch.Data + "/run";
  settings.ListenAddress = AOptions.ListenAddress;
  // A web server of this data folder that outlived its launcher (killed outright) holds the
  // port and the pid file: it ends first, so that the new one can start.
  if (!AOptions.ConfigureOnly)
    if (const std::string earlier = EndEarlierServer(GetHttpdConfFileName(settings)); !earlier.empty())
      Say(earlier);
  settings.CertificateFile = AOptions.CertificateFile.empty() ? catalog.CertificateFile : AOptions.CertificateFile;
  settings.CertificateKeyFile =
      AOptions.CertificateKeyFile.empty() ? catalog.CertificateKeyFile : AOptions.CertificateKeyFile;
  bool debug = false;
  for (const std::string& a : AOptions.ServerArgs) debug = debug || SameText(a, "-x");
  settings.ThreadsPerChild = AOptions.ThreadsPerChild.value_or(debug ? 20 : 500);
  settings.Timeouts = AOptions.Timeouts;
  settings.StopTimeout = AOptions.StopTimeoutSeconds;
  settings.RotateLogsProgram = QUARN_SERVER_ROTATELOGS;
  settings.ApacheModulesFolder =
      AOptions.ApacheModulesFolder.empty() ? QUARN_SERVER_APACHE_MODULES : AOptions.ApacheModulesFolder;
  settings.ModQuarnFile = Absolute(AOptions.ModQuarnFile.empty() ? QUARN_SERVER_MOD_QUARN : AOptions.ModQuarnFile);
  for (const auto& row : catalog.MIMETypes) settings.MIMETypes.emplace_back(row->MimeType, row->Extension);
  ALaunch.Apache = AOptions.ApacheProgram.empty() ? QUARN_SERVER_APACHE : AOptions.ApacheProgram;

  TServerPorts& ports = ALaunch.Ports;
  ports.HttpPort = AOptions.HttpPort.value_or(catalog.HttpPort);
  ports.HttpsPort = AOptions.HttpsPort.value_or(catalog.HttpsPort);
  ports.UseHttps = settings.UseHttps();
  ALaunch.ConfiguredPorts = ports;
  // -d<port> and -e<port> take their ports as given: no port is tried then.
  TServerPorts given = ports;
  ALaunch.PortsTried = !ApplyCommandLinePorts(AOptions.ServerArgs, given);
  CheckXAppPorts(AOptions.ServerArgs, ports);
  // A port given with -d or -e is not moved; one another program holds stops the start here
  // (a launch that only writes the configuration starts nothing and checks nothing).
  if (!AOptions.ConfigureOnly) CheckGivenPorts(AOptions.ServerArgs, ports);
  settings.HttpPort = ports.HttpPort;
  settings.HttpsPort = ports.HttpsPort;
}

// The programs the launch needs are there.
void CheckPrograms(const TLaunch& ALaunch) {
  const TApacheSettings& settings = ALaunch.Settings;
  if (::access(ALaunch.Apache.c_str(), X_OK) != 0)
    throw EStandAloneError("The web server " + ALaunch.Apache + " is missing; install apache2 (bash scripts/setup)");
  if (!fs::is_regular_file(settings.ApacheModulesFolder + "/mod_mpm_event.so"))
    throw EStandAloneError("The web server's modules are not in " + settings.ApacheModulesFolder +
                           "; name their folder with --apache-modules");
  if (settings.ModQuarnFile.empty() || !fs::is_regular_file(settings.ModQuarnFile))
    throw EStandAloneError("mod_quarn is not built" +
                           (settings.ModQuarnFile.empty() ? std::string() : " (" + settings.ModQuarnFile + " is missing)") +
                           "; build it (cmake --build <build folder>) or name it with --module");
  if (::access(settings.RotateLogsProgram.c_str(), X_OK) != 0)
    throw EStandAloneError("The web server's log rotation program " + settings.RotateLogsProgram +
                           " is missing; install apache2-utils (bash scripts/setup)");
}

// The account of the child process (when the launcher runs as root), and the folders it
// owns: the data folder, the private Firebird root, the settings file.
void PrepareAccountAndFolders(const TLauncherOptions& AOptions, TLaunch& ALaunch) {
  const TCatalog& catalog = Catalog();
  const std::string& root = ALaunch.Root;
  const std::string& data = ALaunch.Data;
  const std::string& settingsFile = ALaunch.SettingsFile;
  std::optional<TServiceAccount>& account = ALaunch.Account;
  if (::geteuid() == 0) {
    account = ChooseServiceAccount(AOptions.User, LookupAccount, RunProgram, ALaunch.Notes);
    ALaunch.Settings.User = account->User;
    ALaunch.Settings.Group = account->Group;
    // What the person named is theirs: before anything is made, the account must already
    // read the catalog and the template of a new store, and write where the settings live.
    const std::string firebirdTemplate = catalog.GetResourceFolder() + "/Private/FirebirdDbTemplate.fdb";
    std::vector<std::string> reads = {root, catalog.GetPackageFileName()};
    if (fs::exists(firebirdTemplate)) reads.push_back(firebirdTemplate);
    CheckAccountReaches(reads, *account);
    CheckSettingsFolderForAccount(settingsFile, *account);
  }
  // What an earlier version or another program left open to other accounts, counted before
  // the folders the launcher makes are given their modes below.
  std::error_code dataState;
  const size_t tightened = fs::exists(data, dataState) ? TightenDataFolder(data) : 0;
  PrepareDataFolders(data, account ? &*account : nullptr);
  // The private Firebird root of the child processes, unless the launcher was given one.
  ALaunch.Firebird =
      PrepareFirebirdRoot(data, ReadEnvironment("FIREBIRD"), account ? &*account : nullptr, cSystemFirebirdFolders,
                          AOptions.DbCachePages.value_or(cDefaultFirebirdCachePages));
  // A full volume under the engine's lock files would stop every start of the application.
  if (!ALaunch.Firebird.LockFolder.empty()) CheckEngineLockRoom(ALaunch.Firebird.LockFolder);
  ALaunch.SettingsWritten = WriteDefaultLocalSettings(settingsFile, data);
  if (account) {
    GiveSettingsFileToAccount(settingsFile, *account);
    // The application's cache folder under the catalog root, where it keeps its cache
    // while no data folder has been applied to it. A read-only root does not stop the
    // launcher: the application then needs its data folder.
    const std::string rootCache = root + "/_" + catalog.ApplicationName() + "Cache";
    try {
      GiveFolderToAccount(rootCache, *account);
    } catch (const EStandAloneError& e) {
      ALaunch.Notes.push_back(std::string("Note: ") + e.what());
    }
    std::vector<std::string> needed = {settingsFile, GetDataStoreFolder(data)};
    if (!ALaunch.Firebird.Root.empty())
      needed.insert(needed.end(), {ALaunch.Firebird.Root + "/firebird.conf", ALaunch.Firebird.LockFolder});
    CheckAccountReaches(needed, *account);
  }

  GenerateApacheConfigurationFile(ALaunch.Settings);
  // Whatever the launcher left open itself is narrowed too (and not counted).
  TightenDataFolder(data);
  if (tightened)
    ALaunch.Notes.push_back("Note: narrowed the modes of " + std::to_string(tightened) + " files and folders under " +
                            data + " that other accounts could reach.");
}

// Where the configuration written (or the hand-written one) listens, and the URL there.
void FindServedAddress(TLaunch& ALaunch) {
  const TApacheSettings& settings = ALaunch.Settings;
  ALaunch.ConfFile = GetHttpdConfFileName(settings);
  std::string probeAddress = settings.ListenAddress;
  int32_t probePort = settings.HttpPort;
  ALaunch.Manual = fs::is_regular_file(GetManualHttpdConfFileName(settings));
  if (ALaunch.Manual) {
    std::ifstream in(ALaunch.ConfFile);
    std::stringstream text;
    text << in.rdbuf();
    if (!ReadListenAddress(text.str(), probeAddress, probePort))
      throw EStandAloneError("The hand-written " + GetManualHttpdConfFileName(settings) + " has no Listen line");
  }
  ALaunch.ServedAddress = probeAddress;
  if (probeAddress.empty() || probeAddress == "0.0.0.0" || probeAddress == "*") probeAddress = "127.0.0.1";
  ALaunch.ProbeAddress = probeAddress;
  ALaunch.ProbePort = probePort;
  ALaunch.Url = "http://" + probeAddress + ":" + std::to_string(probePort) + "/quarn/";
}

// What the launch made and where, said to the person.
void SaySummary(const TLaunch& ALaunch) {
  const TApacheSettings& settings = ALaunch.Settings;
  const bool manual = ALaunch.Manual;
  Say("Quarn stand-alone server");
  Say("  catalog root:    " + ALaunch.Root);
  Say("  data folder:     " + ALaunch.Data);
  Say("  settings file:   " + ALaunch.SettingsFile +
      (ALaunch.SettingsWritten ? " (written with the embedded defaults)" : ""));
  Say("  configuration:   " + ALaunch.ConfFile + (manual ? " (copied from the hand-written " +
                                                               GetManualHttpdConfFileName(settings) + ")"
                                                         : ""));
  Say("  application log: " + GetAppLogFolder(ALaunch.Data));
  Say("  web server log:  " + GetErrorLogFileName(settings) +
      (manual ? std::string() : " (rotated in " + GetApacheLogFolder(settings) + "/)"));
  if (ALaunch.Account) Say("  runs as:         " + ALaunch.Account->User + ":" + ALaunch.Account->Group);
  if (!ALaunch.Firebird.Root.empty()) {
    Say("  firebird root:   " + ALaunch.Firebird.Root + " (lock folder " + ALaunch.Firebird.LockFolder + ")");
    if (!FolderInMemory(ALaunch.Firebird.LockFolder))
      Complain("warning: the database engine's lock folder " + ALaunch.Firebird.LockFolder +
               " lies on a disk volume (no runtime folder in memory could be used): when that volume is full, "
               "the web server's child ends (SIGBUS) at each request that needs a new page of a lock file");
  } else if (ALaunch.Firebird.Inherited)
    Say("  firebird root:   " + ReadEnvironment("FIREBIRD") + " (FIREBIRD of this environment)");
  else
    Complain("warning: " + ALaunch.Firebird.Warning);
  const TServerPorts& ports = ALaunch.Ports;
  const TServerPorts& configured = ALaunch.ConfiguredPorts;
  if (!manual && ALaunch.PortsTried && ports.HttpPort != configured.HttpPort)
    Say("  port " + std::to_string(configured.HttpPort) + " " + PortRefusal(configured.HttpPort) + "; using " +
        std::to_string(ports.HttpPort));
  if (!manual && ALaunch.PortsTried && ports.UseHttps && ports.HttpsPort != configured.HttpsPort)
    Say("  port " + std::to_string(configured.HttpsPort) + " " + PortRefusal(configured.HttpsPort) + "; using " +
        std::to_string(ports.HttpsPort) + " for HTTPS");
  for (const std::string& note : ALaunch.Notes) Say("  " + note);
}

// The command that starts the web server configured, for a launch that only configures.
void SayManualStart(const TLaunch& ALaunch) {
  Say("The configuration is written. Start the web server with:");
  Say("  " +
      (ALaunch.Firebird.Root.empty() ? std::string()
                                     : "FIREBIRD=" + ShellQuoted(ALaunch.Firebird.Root) +
                                           " FIREBIRD_LOCK=" + ShellQuoted(ALaunch.Firebird.LockFolder) + " ") +
      ALaunch.Apache + " -DFOREGROUND -f " + ALaunch.ConfFile);
}

// The environment of the web server: this process's, with the application's values.
std::vector<std::string> WebServerEnvironment(const TLauncherOptions& AOptions, const TLaunch& ALaunch) {
  std::vector<std::string> inherited;
  for (char** e = environ; *e; ++e) inherited.emplace_back(*e);
  TServerEnvironment values;
  values.RootDirectory = ALaunch.Root;
  values.LogFolder = GetAppLogFolder(ALaunch.Data);
  values.FirebirdRoot = ALaunch.Firebird.Root;
  values.FirebirdLock = ALaunch.Firebird.LockFolder;
  values.HttpPort = ALaunch.Settings.HttpPort;
  if (ALaunch.Settings.UseHttps()) values.HttpsPort = ALaunch.Settings.HttpsPort;
  values.ServedAddress = ALaunch.ServedAddress;
  values.DataConnections = AOptions.DbConnections.value_or(cDefaultDbConnections);
  values.ChildRecord = ALaunch.ChildRecord;
  values.RestartPauseSeconds = AOptions.RestartPauseSeconds;
  return ComposeServerEnvironment(inherited, values);
}

// Says what the record of children tells: a child that begins after children that ended
// early, and the first that answers after them.
void SayChildEvents(const TLaunch& ALaunch, const std::vector<TChildEvent>& AEvents) {
  for (const TChildEvent& event : AEvents) {
    if (event.EndedEarly == 0) {
      Say("Quarn answers again (the web server's child " + std::to_string(event.Pid) + ").");
      continue;
    }
    const std::string errors = event.EndedEarly == 1 ? AppLogErrors(GetAppLogFolder(ALaunch.Data), 8) : std::string();
    // What the web server's log says of its end (nothing for a kill): a crash, say.
    const std::string how = ChildEndInServerLog(TailOfFile(GetErrorLogFileName(ALaunch.Settings), 200), event.EndedPid);
    const std::string times =
        event.EndedEarly == 1 ? std::string() : ", " + std::to_string(event.EndedEarly) + " times in a row";
    const std::string next = "the next one, process " + std::to_string(event.Pid) + ", ";
    Complain("the web server's child ended early (before Quarn answered in it" +
             (how.empty() ? std::string() : "; the web server's log says: " + how) + ")" + times + ": " +
             (event.PauseMs > 0 ? next + "starts Quarn after a pause of " + std::to_string((event.PauseMs + 999) / 1000) +
                                      " s, and callers are answered 503 meanwhile"
                                : next + "starts Quarn at once") +
             ". Why it ended: see " + GetAppLogFolder(ALaunch.Data) + " and " + GetErrorLogFileName(ALaunch.Settings) +
             (errors.empty() ? std::string() : ". The last errors of the application's log:\n" + errors));
  }
}

// Watches the web server started as APid until it ends: tells when the application answers
// its test request, stops the server when it does not answer (in time, or with 200), and on
// a stop signal. Says what the record of children tells meanwhile. Answers the launcher's
// exit code.
//
// A stop signal stops the web server gracefully (SIGWINCH): it closes its listening sockets at
// once, so that new connections are refused, and its child ends once the calls under way have
// ended and answered. Once no child serves any more, or the stop's bound has passed (the calls
// still under way are then cut), the web server gets SIGTERM, which ends it at once: it would
// otherwise look for its ended child only a second later. A second stop signal cuts the calls
// without waiting for the bound, a third kills the web server. A start that failed is stopped
// with SIGTERM at once. A child whose thread is still in a call does not end at SIGTERM (it
// waits for its threads): the web server itself would kill it only some ten seconds later, so
// the launcher kills the children still in calls itself, cChildrenInCallsKilledAfterCut after
// a cut (and any child still running cChildrenKilledAfterCut after it). What their calls had
// not committed is rolled back by the store, as for any child that ends early. The web server
// looks for its ended children only once a second by then: once none serves any more, it gets
// SIGTERM again, which wakes it to note their end and finish.
int SuperviseWebServer(const TLauncherOptions& AOptions, const TLaunch& ALaunch, pid_t APid, const sigset_t& AWaited) {
  const TApacheSettings& settings = ALaunch.Settings;
  bool ready = false;
  bool stopping = false;
  int exitCode = 0;
  // What the last answer 503 to the test request said, while the start is waited for.
  std::string lastRefusal;
  const auto readyDeadline = Clock::now() + std::chrono::seconds(AOptions.StartTimeoutSeconds);
  auto killDeadline = Clock::time_point::max();
  // A graceful stop under way, and when its bound passes.
  bool graceful = false;
  auto gracefulDeadline = Clock::time_point::max();
  // When SIGTERM is sent again: the web server ignores one that comes while it is still
  // turning to its graceful stop.
  auto nextTerminate = Clock::time_point::max();
  // When the children still in calls, and then those still running at all, are killed, once
  // the calls have been cut.
  auto childrenInCallsKilled = Clock::time_point::max();
  auto childrenKilled = Clock::time_point::max();
  // The ports of the web server's connections.
  std::vector<int> ports = {ALaunch.ProbePort};
  if (settings.HttpPort > 0) ports.push_back(settings.HttpPort);
  if (settings.UseHttps() && settings.HttpsPort > 0) ports.push_back(settings.HttpsPort);
  // The children were killed (those named), and the web server is woken once none of them
  // serves any more.
  bool wakeWhenChildrenGone = false;
  std::vector<pid_t> killed;
  // Ends the web server at once, whatever runs in it; SIGKILL when that takes over 30 s.
  // ACalls: calls under way are cut, and the children still in them are killed
  // cChildrenInCallsKilledAfterCut later.
  auto cut = [&](bool ACalls) {
    graceful = false;
    ::kill(APid, SIGTERM);
    nextTerminate = Clock::now() + std::chrono::seconds(1);
    killDeadline = Clock::now() + std::chrono::seconds(30);
    if (ACalls) {
      childrenInCallsKilled = Clock::now() + cChildrenInCallsKilledAfterCut;
      childrenKilled = Clock::now() + cChildrenKilledAfterCut;
    }
  };
  auto stop = [&](int ACode) {
    if (stopping) return;
    stopping = true;
    exitCode = ACode;
    cut(false);
  };
  auto stopGracefully = [&] {
    stopping = true;
    exitCode = 0;
    if (AOptions.StopTimeoutSeconds <= 0) {
      cut(true);
      return;
    }
    Say("New connections are refused; the calls under way end and answer (for " +
        std::to_string(AOptions.StopTimeoutSeconds) + " s at most; a second Ctrl-C or SIGTERM cuts them without waiting).");
    graceful = true;
    gracefulDeadline = Clock::now() + std::chrono::seconds(AOptions.StopTimeoutSeconds);
    ::kill(APid, SIGWINCH);
  };

  // The web server starts a new child whenever one ends; those that follow children that
  // ended early wait before they start the application. The launcher only says so.
  TChildStartWatch children;
  std::ifstream record(ALaunch.ChildRecord, std::ios::binary);
  int status = 0;
  for (;;) {
    // The web server's end; and the ends of what it left behind, which come to this process
    // (RunLauncher), noted as they come.
    bool ended = false;
    for (;;) {
      int reaped = 0;
      const pid_t r = ::waitpid(-1, &reaped, WNOHANG);
      if (r == 0 || (r < 0 && errno != ECHILD && errno != EINTR)) break;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || r == APid) {
        if (r == APid) status = reaped;
        ended = true;
        break;
      }
    }
    if (ended) break;
    if (!stopping && record.is_open()) {
      char block[4096];
      record.clear();
      while (record.read(block, sizeof block) || record.gcount() > 0)
        SayChildEvents(ALaunch, children.Read(std::string_view(block, static_cast<size_t>(record.gcount()))));
    }
    if (!ready && !stopping) {
      std::string answer;
      int code = ProbeHttp(ALaunch.ProbeAddress, ALaunch.ProbePort, cTestRequestPath, 2000, &answer);
      if (code == 200) {
        ready = true;
        // The web server writes its process id readable by everybody.
        struct stat pidFile {};
        const std::string pidFileName = GetHttpdPidFileName(settings);
        if (::lstat(pidFileName.c_str(), &pidFile) == 0 && S_ISREG(pidFile.st_mode) && (pidFile.st_mode & 027) != 0)
          ::chmod(pidFileName.c_str(), pidFile.st_mode & 07750);
        Say("Quarn is listening on " + ALaunch.Url);
        if (!ALaunch.Manual && settings.UseHttps())
          Say("Quarn is listening on https://" + ALaunch.ProbeAddress + ":" + std::to_string(settings.HttpsPort) +
              "/quarn/");
      } else if (code == 503 && SaysRetryLater(answer)) {
        // "Not now", which is waited for: a child that ended early is started again after its
        // pause; or the sender's share of the request threads is held, by this launcher's own
        // earlier test requests, which the web server answers only once the application has
        // started (a slow start on a busy machine leaves several behind).
        lastRefusal = AnswerBodyLine(answer);
      } else if (code != 0) {
        const std::string errors = AppLogErrors(GetAppLogFolder(ALaunch.Data), 8);
        Complain("the test request " + std::string(cTestRequestPath) + " was answered with status " +
                 std::to_string(code) + " instead of 200: the application did not start. See " +
                 GetAppLogFolder(ALaunch.Data) + " and " + GetErrorLogFileName(settings) +
                 (errors.empty() ? std::string() : ". The last errors of the application's log:\n" + errors));
        stop(1);
      } else if (Clock::now() > readyDeadline) {
        Complain("Quarn did not answer on " + ALaunch.Url + " within " + std::to_string(AOptions.StartTimeoutSeconds) +
                 " seconds" + (lastRefusal.empty() ? std::string() : " (its last answer was 503: " + lastRefusal + ")") +
                 ". See " + GetErrorLogFileName(settings));
        stop(1);
      }
    }
    if (graceful) {
      const bool bound = Clock::now() >= gracefulDeadline;
      if (bound)
        Complain("the calls still under way after " + std::to_string(AOptions.StopTimeoutSeconds) + " s were cut.");
      if (bound) cut(true);
      else if (ServingProcesses(APid, ALaunch.ConfFile).empty()) cut(false);
    } else if (stopping && Clock::now() >= nextTerminate && killDeadline != Clock::time_point::max()) {
      ::kill(APid, SIGTERM);
      nextTerminate = Clock::now() + std::chrono::seconds(1);
    }
    if (stopping && Clock::now() >= childrenKilled) {
      childrenInCallsKilled = childrenKilled = Clock::time_point::max();
      for (pid_t child : ServingProcesses(APid, ALaunch.ConfFile)) killed.push_back(KillProcess(child));
      wakeWhenChildrenGone = true;
    } else if (stopping && Clock::now() >= childrenInCallsKilled) {
      childrenInCallsKilled = Clock::time_point::max();
      const std::vector<pid_t> children = ServingProcesses(APid, ALaunch.ConfFile);
      for (pid_t child : ProcessesHoldingConnections(children, ports)) killed.push_back(KillProcess(child));
      wakeWhenChildrenGone = true;
    } else if (wakeWhenChildrenGone && std::all_of(killed.begin(), killed.end(), ProcessEnded) &&
               ServingProcesses(APid, ALaunch.ConfFile).empty()) {
      // Their ends wait for the web server to note them: it does so at once when woken.
      wakeWhenChildrenGone = false;
      killed.clear();
      ::kill(APid, SIGTERM);
      nextTerminate = Clock::now() + std::chrono::seconds(1);
    }
    if (stopping && Clock::now() > killDeadline) {
      ::kill(-APid, SIGKILL);
      killDeadline = Clock::time_point::max();
    }
    const bool watching = graceful || childrenKilled != Clock::time_point::max() || wakeWhenChildrenGone;
    timespec wait{0, watching ? 50 * 1000 * 1000 : ready || stopping ? 500 * 1000 * 1000 : 250 * 1000 * 1000};
    siginfo_t info{};
    int sig = ::sigtimedwait(&AWaited, &info, &wait);
    if (sig > 0 && sig != SIGCHLD) {
      if (!stopping) {
        Say("Stopping Quarn...");
        stopGracefully();
      } else if (graceful) {
        // Asked again: the calls under way are not waited for.
        Say("Cutting the calls under way...");
        cut(true);
      } else {
        // Asked once more: no more waiting.
        ::kill(-APid, SIGKILL);
      }
    }
  }
  WaitForGroupToEnd(APid);

  if (stopping) {
    Say(exitCode == 0 ? "Quarn has stopped." : "The web server has stopped.");
    return exitCode;
  }
  // The web server ended by itself.
  std::string how = WIFEXITED(status) ? "with exit code " + std::to_string(WEXITSTATUS(status))
                                      : "by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  Complain("the web server ended " + how + ". The end of " + GetErrorLogFileName(settings) + ":\n" +
           TailOfFile(GetErrorLogFileName(settings), 20));
  return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
}

}  // namespace

int RunLauncher(const TLauncherOptions& AOptions) {
  TLaunch launch;
  LoadCatalog(AOptions, launch);
  ChooseDataFolder(AOptions, launch);
  ChooseServerSettings(AOptions, launch);
  CheckPrograms(launch);
  PrepareAccountAndFolders(AOptions, launch);
  FindServedAddress(launch);
  SaySummary(launch);
  if (AOptions.ConfigureOnly) {
    SayManualStart(launch);
    return 0;
  }

  Say("There is no desktop shell here: no tray icon and no Windows service. Quarn runs in the");
  Say("foreground of this terminal; press Ctrl-C to stop it.");
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int s : cLauncherStopSignals) sigaddset(&stopSignals, s);
  sigset_t waited = stopSignals;
  sigaddset(&waited, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);
  // A stop asked for before the web server starts: nothing is started.
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) == 0)
    for (int s : cLauncherStopSignals)
      if (sigismember(&pending, s)) {
        Say("Quarn has stopped.");
        return 0;
      }

  // The record of the web server's children, written by them (its account's), read here.
  launch.ChildRecord = GetChildRecordFileName(launch.Data, launch.Firebird.LockFolder);
  {
    const int fd = ::open(launch.ChildRecord.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      throw EStandAloneError("Cannot make " + launch.ChildRecord + ": " + std::strerror(errno));
    const bool given = !launch.Account || ::fchown(fd, launch.Account->Uid, launch.Account->Gid) == 0;
    ::close(fd);
    if (!given) throw EStandAloneError("Cannot give " + launch.ChildRecord + " to the service account");
  }
  // The web server and the rotation program of its logs make their files readable by the
  // account and its group only; the launcher makes nothing after this point.
  ::umask(027);
  const std::vector<std::string> env = WebServerEnvironment(AOptions, launch);
  Say("Starting " + launch.Apache + " -DFOREGROUND -f " + launch.ConfFile);
  // What the web server leaves behind when it ends comes to this process, which notes its end.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t pid = StartServerProcess({launch.Apache, "-DFOREGROUND", "-f", launch.ConfFile}, env, stopSignals);
  const int exitCode = SuperviseWebServer(AOptions, launch, pid, waited);
  // Nothing of the web server runs any more: what its engines left in their lock folder is
  // of no use (unless a tool still has it).
  if (!launch.Firebird.LockFolder.empty()) ClearFirebirdLockFolder(launch.Firebird.LockFolder);
  return exitCode;
}

}  // namespace quarn
