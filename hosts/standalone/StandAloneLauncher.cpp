#include "hosts/standalone/StandAloneLauncher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
void Complain(const std::string& AText) { std::cerr << "quarn-server: " << AText << std::endl; }

// Waits (bounded) until no process of the group is left; kills what remains.
void WaitForGroupToEnd(pid_t AGroup) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (::kill(-AGroup, 0) != 0 && errno == ESRCH) return;
    ::usleep(100 * 1000);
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
         "  --configure-only     write the configuration and stop\n"
         "  -d<port>, -e<port>   use exactly this HTTP or HTTPS port (no check, no fallback)\n"
         "  -x                   the debug run mode (20 threads)\n"
         "  -h, --help           this text\n";
}

TLauncherOptions ParseLauncherOptions(std::span<const std::string> AArgs, const TEnvironmentReader& AGetEnv) {
  TLauncherOptions options;
  bool dataGiven = false;
  bool portGiven = false;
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
                                           "--db-connections", "--db-cache-pages"};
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
  return options;
}

int RunLauncher(const TLauncherOptions& AOptions) {
  // --- the catalog root, and from its package the ports, the MIME table and the TLS files
  if (!AOptions.RootDirectory.empty()) ::setenv("QUARN_ROOT_DIRECTORY", Absolute(AOptions.RootDirectory).c_str(), 1);
  TCatalogHost host;
  // The command run mode: the catalog reads only its global data (no database check).
  host.ServerMode = [] { return rmApacheCmd; };
  host.ProgramFolder = [] {
    std::error_code ec;
    std::string built = QUARN_SERVER_DEFAULT_ROOT;
    return !built.empty() && fs::is_directory(built, ec) ? built : ProgramFolder();
  };
  SetCatalogHost(std::move(host));
  TCatalog& catalog = Catalog();
  const std::string root = Absolute(catalog.RootDirectory());
  if (!fs::is_regular_file(catalog.GetPackageFileName()))
    throw EStandAloneError("The catalog root " + root + " holds no " + catalog.ApplicationName() +
                           ".Pxr; name the root with --root or QUARN_ROOT_DIRECTORY");
  try {
    catalog.LoadResourcesFromPXRFile();
  } catch (const EPVXException& e) {
    throw EStandAloneError(e.Message());
  }

  // --- the data folder and the settings file
  const std::string settingsFile = GetLocalSettingsFileName(root);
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
  if (data.empty()) data = (fs::path(root).parent_path() / "QuarnData").string();
  CheckConfigPath("The data folder", data);

  // --- ports and TLS
  TApacheSettings settings;
  settings.RootDirectory = root;
  settings.DataFolder = data;
  settings.ConfigFolder = data + "/run";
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
  settings.RotateLogsProgram = QUARN_SERVER_ROTATELOGS;
  settings.ApacheModulesFolder =
      AOptions.ApacheModulesFolder.empty() ? QUARN_SERVER_APACHE_MODULES : AOptions.ApacheModulesFolder;
  settings.ModQuarnFile = Absolute(AOptions.ModQuarnFile.empty() ? QUARN_SERVER_MOD_QUARN : AOptions.ModQuarnFile);
  for (const auto& row : catalog.MIMETypes) settings.MIMETypes.emplace_back(row->MimeType, row->Extension);
  const std::string apache = AOptions.ApacheProgram.empty() ? QUARN_SERVER_APACHE : AOptions.ApacheProgram;

  TServerPorts ports;
  ports.HttpPort = AOptions.HttpPort.value_or(catalog.HttpPort);
  ports.HttpsPort = AOptions.HttpsPort.value_or(catalog.HttpsPort);
  ports.UseHttps = settings.UseHttps();
  const TServerPorts configuredPorts = ports;
  // -d<port> and -e<port> take their ports as given: no port is tried then.
  TServerPorts given = ports;
  const bool portsTried = !ApplyCommandLinePorts(AOptions.ServerArgs, given);
  CheckXAppPorts(AOptions.ServerArgs, ports);
  settings.HttpPort = ports.HttpPort;
  settings.HttpsPort = ports.HttpsPort;

  // --- the programs
  if (::access(apache.c_str(), X_OK) != 0)
    throw EStandAloneError("The web server " + apache + " is missing; install apache2 (bash scripts/setup)");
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

  // --- the account of the child process, and the folders it owns
  std::vector<std::string> notes;
  std::optional<TServiceAccount> account;
  if (::geteuid() == 0) {
    account = ChooseServiceAccount(AOptions.User, LookupAccount, RunProgram, notes);
    settings.User = account->User;
    settings.Group = account->Group;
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
  const TFirebirdSetup firebird =
      PrepareFirebirdRoot(data, ReadEnvironment("FIREBIRD"), account ? &*account : nullptr, cSystemFirebirdFolders,
                          AOptions.DbCachePages.value_or(cDefaultFirebirdCachePages));
  bool settingsWritten = WriteDefaultLocalSettings(settingsFile, data);
  if (account) {
    GiveSettingsFileToAccount(settingsFile, *account);
    // The application's cache folder under the catalog root, where it keeps its cache
    // while no data folder has been applied to it. A read-only root does not stop the
    // launcher: the application then needs its data folder.
    const std::string rootCache = root + "/_" + catalog.ApplicationName() + "Cache";
    try {
      GiveFolderToAccount(rootCache, *account);
    } catch (const EStandAloneError& e) {
      notes.push_back(std::string("Note: ") + e.what());
    }
    std::vector<std::string> needed = {settingsFile, GetDataStoreFolder(data)};
    if (!firebird.Root.empty()) needed.insert(needed.end(), {firebird.Root + "/firebird.conf", firebird.LockFolder});
    CheckAccountReaches(needed, *account);
  }

  GenerateApacheConfigurationFile(settings);
  // Whatever the launcher left open itself is narrowed too (and not counted).
  TightenDataFolder(data);
  if (tightened)
    notes.push_back("Note: narrowed the modes of " + std::to_string(tightened) + " files and folders under " + data +
                    " that other accounts could reach.");
  const std::string confFile = GetHttpdConfFileName(settings);
  std::string probeAddress = settings.ListenAddress;
  int32_t probePort = settings.HttpPort;
  const bool manual = fs::is_regular_file(GetManualHttpdConfFileName(settings));
  if (manual) {
    std::ifstream in(confFile);
    std::stringstream text;
    text << in.rdbuf();
    if (!ReadListenAddress(text.str(), probeAddress, probePort))
      throw EStandAloneError("The hand-written " + GetManualHttpdConfFileName(settings) + " has no Listen line");
  }
  // The address served, as the configuration names it.
  const std::string servedAddress = probeAddress;
  if (probeAddress.empty() || probeAddress == "0.0.0.0" || probeAddress == "*") probeAddress = "127.0.0.1";
  const std::string url = "http://" + probeAddress + ":" + std::to_string(probePort) + "/quarn/";

  Say("Quarn stand-alone server");
  Say("  catalog root:    " + root);
  Say("  data folder:     " + data);
  Say("  settings file:   " + settingsFile + (settingsWritten ? " (written with the embedded defaults)" : ""));
  Say("  configuration:   " + confFile + (manual ? " (copied from the hand-written " +
                                                        GetManualHttpdConfFileName(settings) + ")"
                                                  : ""));
  Say("  application log: " + GetAppLogFolder(data));
  Say("  web server log:  " + GetErrorLogFileName(settings) +
      (manual ? std::string() : " (rotated in " + GetApacheLogFolder(settings) + "/)"));
  if (account) Say("  runs as:         " + account->User + ":" + account->Group);
  if (!firebird.Root.empty())
    Say("  firebird root:   " + firebird.Root + " (lock folder " + firebird.LockFolder + ")");
  else if (firebird.Inherited)
    Say("  firebird root:   " + ReadEnvironment("FIREBIRD") + " (FIREBIRD of this environment)");
  else
    Complain("warning: " + firebird.Warning);
  if (!manual && portsTried && ports.HttpPort != configuredPorts.HttpPort)
    Say("  port " + std::to_string(configuredPorts.HttpPort) + " " + PortRefusal(configuredPorts.HttpPort) +
        "; using " + std::to_string(ports.HttpPort));
  if (!manual && portsTried && ports.UseHttps && ports.HttpsPort != configuredPorts.HttpsPort)
    Say("  port " + std::to_string(configuredPorts.HttpsPort) + " " + PortRefusal(configuredPorts.HttpsPort) +
        "; using " + std::to_string(ports.HttpsPort) + " for HTTPS");
  for (const std::string& note : notes) Say("  " + note);

  if (AOptions.ConfigureOnly) {
    Say("The configuration is written. Start the web server with:");
    Say("  " +
        (firebird.Root.empty() ? std::string()
                               : "FIREBIRD=" + ShellQuoted(firebird.Root) +
                                     " FIREBIRD_LOCK=" + ShellQuoted(firebird.LockFolder) + " ") +
        apache + " -DFOREGROUND -f " + confFile);
    return 0;
  }

  Say("There is no desktop shell here: no tray icon and no Windows service. Quarn runs in the");
  Say("foreground of this terminal; press Ctrl-C to stop it.");

  // --- the web server
  std::vector<std::string> inherited;
  for (char** e = environ; *e; ++e) inherited.emplace_back(*e);
  TServerEnvironment values;
  values.RootDirectory = root;
  values.LogFolder = GetAppLogFolder(data);
  values.FirebirdRoot = firebird.Root;
  values.FirebirdLock = firebird.LockFolder;
  values.HttpPort = settings.HttpPort;
  if (settings.UseHttps()) values.HttpsPort = settings.HttpsPort;
  values.ServedAddress = servedAddress;
  values.DataConnections = AOptions.DbConnections.value_or(cDefaultDbConnections);
  const std::vector<std::string> env = ComposeServerEnvironment(inherited, values);

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stopSignals, s);
  sigset_t waited = stopSignals;
  sigaddset(&waited, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);

  // The web server and the rotation program of its logs make their files readable by the
  // account and its group only; the launcher makes nothing after this point.
  ::umask(027);
  Say("Starting " + apache + " -DFOREGROUND -f " + confFile);
  const pid_t pid = StartServerProcess({apache, "-DFOREGROUND", "-f", confFile}, env, stopSignals);

  bool ready = false;
  bool stopping = false;
  int exitCode = 0;
  const auto readyDeadline = Clock::now() + std::chrono::seconds(AOptions.StartTimeoutSeconds);
  auto killDeadline = Clock::time_point::max();
  auto stop = [&](int ACode) {
    if (stopping) return;
    stopping = true;
    exitCode = ACode;
    ::kill(pid, SIGTERM);
    killDeadline = Clock::now() + std::chrono::seconds(30);
  };

  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) break;
    if (!ready && !stopping) {
      int code = ProbeHttp(probeAddress, probePort, cTestRequestPath, 2000);
      if (code == 200) {
        ready = true;
        // The web server writes its process id readable by everybody.
        struct stat pidFile {};
        const std::string pidFileName = GetHttpdPidFileName(settings);
        if (::lstat(pidFileName.c_str(), &pidFile) == 0 && S_ISREG(pidFile.st_mode) && (pidFile.st_mode & 027) != 0)
          ::chmod(pidFileName.c_str(), pidFile.st_mode & 07750);
        Say("Quarn is listening on " + url);
        if (!manual && settings.UseHttps())
          Say("Quarn is listening on https://" + probeAddress + ":" + std::to_string(settings.HttpsPort) + "/quarn/");
      } else if (code != 0) {
        Complain("the test request " + std::string(cTestRequestPath) + " was answered with status " +
                 std::to_string(code) + " instead of 200: the application did not start. See " +
                 GetAppLogFolder(data) + " and " + GetErrorLogFileName(settings));
        stop(1);
      } else if (Clock::now() > readyDeadline) {
        Complain("Quarn did not answer on " + url + " within " + std::to_string(AOptions.StartTimeoutSeconds) +
                 " seconds. See " + GetErrorLogFileName(settings));
        stop(1);
      }
    }
    if (stopping && Clock::now() > killDeadline) {
      ::kill(-pid, SIGKILL);
      killDeadline = Clock::time_point::max();
    }
    timespec wait{0, ready || stopping ? 500 * 1000 * 1000 : 250 * 1000 * 1000};
    siginfo_t info{};
    int sig = ::sigtimedwait(&waited, &info, &wait);
    if (sig > 0 && sig != SIGCHLD) {
      if (!stopping) {
        Say("Stopping Quarn...");
        stop(0);
      } else {
        // Asked again: no more waiting.
        ::kill(-pid, SIGKILL);
      }
    }
  }
  WaitForGroupToEnd(pid);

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

}  // namespace quarn
