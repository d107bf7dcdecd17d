// The stand-alone server: what quarn-server (QuarnServer.cpp) needs to run Quarn in its own
// Apache httpd 2.4 on this machine.
//
//  - the ports: the catalog's (or the command line's) HTTP and HTTPS ports, replaced by the
//    first free port of a fallback range when busy (CheckXAppPorts);
//  - the web server's configuration for the catalog, written into the configuration folder
//    (the run folder): httpd.conf, mime.types, and the checks of the TLS files
//    (GenerateApacheConfigurationFile), with deadlines for slow clients and rotated logs
//    that keep no query strings. A hand-written "httpd.conf" in the catalog root is used
//    instead, unchanged, when it belongs to the launcher's account (or root) and no other
//    account can change it;
//  - who may reach the server: with access control "None", a loop-back address only
//    (CheckListenAddressForAccessControl);
//  - the data folder with its Data, logs and cache folders, the default settings file
//    "LocalQuarn.ini" beside the catalog root, and the service account that the web
//    server's child runs as when the launcher is started as root;
//  - the private Firebird root under the data folder (firebird.conf with ServerMode =
//    SuperClassic and links to the system's engine), named by FIREBIRD in the web server's
//    environment, so that all its child processes can open the embedded database;
//  - the readiness probe (a GET of "/quarn/x?cls=test") and the web server process itself,
//    run in the foreground, with the stop signals passed on to it; it ends with the
//    launcher even when the launcher is killed.
//
// Every value written into the configuration passes CheckConfigValue: paths are absolute and
// hold no control characters, quotes, backslashes or "${" (which the web server would
// expand); a value that fails stops the launcher with EStandAloneError. Nothing read from the
// network reaches the launcher except the status line of its own probe.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosts/apache/ChildRecord.h"

namespace quarn {

// A condition that stops the launcher; the message is written for the person at the
// terminal.
class EStandAloneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------
// Ports.

// The ports tried, in order, when a configured port is busy.
struct TPortRange {
  int32_t First = 0;
  int32_t Last = -1;
};
constexpr TPortRange cHttpFallbackPorts{9119, 9218};
constexpr TPortRange cHttpsFallbackPorts{9443, 9542};

// Whether a port can be listened on: an answer of IsPortFree both on the loop-back address
// and on all addresses.
using TPortFreeTest = std::function<bool(int32_t APort)>;
bool PortIsFree(int32_t APort);

struct TServerPorts {
  int32_t HttpPort = 80;
  int32_t HttpsPort = 443;
  // The HTTPS port is checked (and listened on) only when the server has TLS files.
  bool UseHttps = false;
};

// Applies the command line's ports: every argument longer than two characters that begins
// with "-d" (any case) sets the HTTP port to the number after it, "-e" the HTTPS port. A
// value that is not a number leaves the port unchanged; a number outside 1..65535 raises.
// True when any such argument was present (the ports are then taken as given).
bool ApplyCommandLinePorts(std::span<const std::string> AArgs, TServerPorts& APorts);

// `APort` when it is free, else the first free port of the range; -1 when none is.
int32_t FindFreePort(int32_t APort, TPortRange ARange, const TPortFreeTest& AIsFree);

// Nothing when an argument is "-i" or "-u" (any case) or the command line sets a port.
// Otherwise the HTTP port, and with UseHttps the HTTPS port, stay when free and are
// replaced by the first free port of their fallback range when busy. Raises
// EStandAloneError "Port %d is busy and no alternative port is available; the XApp will now
// terminate" (with the configured port) when the whole range is busy too.
void CheckXAppPorts(std::span<const std::string> AArgs, TServerPorts& APorts, const TPortFreeTest& AIsFree = PortIsFree,
                    TPortRange AHttpRange = cHttpFallbackPorts, TPortRange AHttpsRange = cHttpsFallbackPorts);
// The run modes' signals to a development host are not here: SignalWorkerReady and
// SignalDebugeeReady (a worker or a debuggee telling the host that it is ready),
// SetupDebugEventReceiver and TerminateDebugEventReceiver (the receiver of the host's "break"
// and "new monitor settings" events) and UpdateSQLMonitorSettings (which read the settings of
// that event from "Monitor.txt"). No development host runs on Linux: Apache's child serves
// the application in the plug-in run mode whatever the launcher's mode ("-x" only sets 20
// threads), and a named event (base/Winux.h) is seen only inside the process that made it, so
// no other process could send or receive these signals. The debug event receiver itself is in
// base/SystemDebug.h.
// The ports given with -d<port> and -e<port> (which CheckXAppPorts takes as they are, moving
// none) must be free: a busy one raises EStandAloneError naming it, before the web server
// starts, which could not listen there while the test request reached the other program.
// Nothing with -i or -u, nor for a port no argument gave.
void CheckGivenPorts(std::span<const std::string> AArgs, const TServerPorts& APorts,
                     const TPortFreeTest& AIsFree = PortIsFree);

// ---------------------------------------------------------------------------------------
// The web server's configuration.

// How long the web server waits for its clients, in seconds. A client that sends its
// request slower than the minimum rate is cut off, so that a few hundred slow connections
// cannot hold every worker thread of the one child process for long.
struct TRequestTimeouts {
  // Any single wait on the network: a read or a write that makes no progress.
  int32_t Timeout = 30;
  // An idle connection kept open between two requests.
  int32_t KeepAlive = 5;
  // The request line and headers: this long, extended while they arrive at MinRate bytes a
  // second or faster, but never beyond twice as long.
  int32_t Header = 20;
  // The body: this long, and one second more for every MinRate bytes received, but never
  // beyond 30 times as long. The application's own reads of the body go through the same
  // check.
  int32_t Body = 20;
  int32_t MinRate = 500;
};

// The largest value of each timeout (seconds) and of the minimum rate (bytes a second).
constexpr int32_t cMaxTimeoutSeconds = 3600;
constexpr int32_t cMaxMinRate = 1000000;

// How long a stop lets the calls under way end and answer, in seconds (--stop-timeout, else
// QUARN_STOP_TIMEOUT): the default and the largest value; 0 cuts them at once.
constexpr int32_t cDefaultStopTimeoutSeconds = 30;
constexpr int32_t cMaxStopTimeoutSeconds = 3600;

struct TApacheSettings {
  // The catalog root (QuarnRootDirectory) and the application's data folder.
  std::string RootDirectory;
  std::string DataFolder;
  // The configuration folder: httpd.conf, mime.types, the pid file, the web server's logs.
  std::string ConfigFolder;
  // The address the server listens on (IPv4): the loop-back address by default.
  std::string ListenAddress = "127.0.0.1";
  int32_t HttpPort = 80;
  int32_t HttpsPort = 443;
  // Both set: the HTTPS port is served with these files (paths as configured; relative ones
  // are taken from the catalog root).
  std::string CertificateFile;
  std::string CertificateKeyFile;
  // The threads of the one child process.
  int32_t ThreadsPerChild = 500;
  // The account of the child process; both empty: the account that starts the server.
  std::string User;
  std::string Group;
  // The folder of the web server's own modules, and mod_quarn.
  std::string ApacheModulesFolder;
  std::string ModQuarnFile;
  TRequestTimeouts Timeouts;
  // How long a stop lets the calls under way end before it cuts them, in seconds
  // (GracefulShutdownTimeout); 0: none is written, and the launcher stops the web server at
  // once.
  int32_t StopTimeout = cDefaultStopTimeoutSeconds;
  // The web server's logs go through this program, which starts a new file when one
  // reaches LogFileSizeMB and keeps LogFileCount files of each log (the oldest is
  // overwritten).
  std::string RotateLogsProgram = "/usr/bin/rotatelogs";
  int32_t LogFileCount = 10;
  int32_t LogFileSizeMB = 10;
  // The catalog's MIME table: (MIME type, extension without its dot), in catalog order.
  std::vector<std::pair<std::string, std::string>> MIMETypes;

  bool UseHttps() const { return !CertificateFile.empty() || !CertificateKeyFile.empty(); }
};

// The files of the configuration folder and the catalog root.
std::string GetServerRoot(const TApacheSettings& ASettings);
std::string GetHttpdConfFileName(const TApacheSettings& ASettings);
std::string GetManualHttpdConfFileName(const TApacheSettings& ASettings);
std::string GetMimeTypesFileName(const TApacheSettings& ASettings);
// The web server's logs: each name in the configuration folder is a link to the file being
// written, which is one of the rotated files of the log folder ("logs" in the configuration
// folder): "error.log", then "error.log.1" and so on, round and round.
std::string GetSSLReqLogFileName(const TApacheSettings& ASettings);
std::string GetErrorLogFileName(const TApacheSettings& ASettings);
std::string GetAccessLogfileName(const TApacheSettings& ASettings);
std::string GetApacheLogFolder(const TApacheSettings& ASettings);
std::string GetHttpdPidFileName(const TApacheSettings& ASettings);
// "Index.htm" and "httpd.lock" of the configuration folder: the files of the web server's
// configuration (Generate_HttpdConf), where an empty "Index.htm" is made first and a
// "LockFile" line names the lock file. Apache httpd 2.4 no longer takes "LockFile" (it refuses
// to start on it; its locks are set with "Mutex" and its default serves), and every request
// goes to the application, never to an index page: so the generated configuration names
// neither file and neither is made. Nothing else uses these names.
std::string GetHttpdAutoFileName(const TApacheSettings& ASettings);
std::string GetHttpdLockFileName(const TApacheSettings& ASettings);
// The document root: an empty folder in the configuration folder (every request goes to
// the application; no file is served from disk).
std::string GetDocumentRoot(const TApacheSettings& ASettings);
std::string GetCertificateFileName(const TApacheSettings& ASettings);
std::string GetCertificateKeyFileName(const TApacheSettings& ASettings);

// A relative file name made absolute against `AServerRoot`, normalised ("." and ".."
// folded).
std::string FormatFileNameForApache(std::string_view AFileName, std::string_view AServerRoot);

// Raises EStandAloneError naming `AWhat` when `AValue` cannot be written into the
// configuration: empty, or holding a control character, a double quote, a backslash or "${".
void CheckConfigValue(std::string_view AWhat, std::string_view AValue);
// The same, and the value must be an absolute path.
void CheckConfigPath(std::string_view AWhat, std::string_view AValue);

// One line of the configuration: a directive name and its value (empty for lines such as
// "</Location>").
using TDirective = std::pair<std::string, std::string>;

// The directives of the generated configuration, in order. Raises EStandAloneError for a
// value that fails CheckConfigValue, an address that is not an IPv4 address, a port
// outside 1..65535, a thread count outside 1..20000, a timeout outside 1..3600 seconds, a
// minimum rate outside 1..1000000, a log file count outside 1..1000 or size outside
// 1..4096 MB, a configuration folder whose name holds "'" or "%" (the log rotation
// program would read them), or a user without a group.
std::vector<TDirective> HttpdConfDirectives(const TApacheSettings& ASettings);
// The lines: each name padded with blanks to the length of the longest name plus six, then
// the value (a line with an empty value keeps only the padded name); each line ends with
// a line feed.
std::string FormatDirectives(const std::vector<TDirective>& ADirectives);
// The whole generated httpd.conf: a comment header and FormatDirectives.
std::string ComposeHttpdConf(const TApacheSettings& ASettings);
// One line per MIME row: the type, one blank, the extension. Rows whose type or extension
// is not a plain token are left out.
std::string ComposeMimeTypes(const TApacheSettings& ASettings);

// Writes `AText` to `AFileName` with mode `AMode`, replacing it (through a temporary file in
// the same folder and a rename); the folder must not be a link. Raises EStandAloneError on
// failure.
void WriteConfigFile(const std::string& AFileName, std::string_view AText, mode_t AMode = 0640);

// A hand-written configuration is taken only from the person who starts the launcher: the
// file (and, where it is a link, what it names) must belong to the launcher's account or to
// root, and no other account may change it (not writable by its group or by others). An
// account the web server runs as could otherwise hand the web server a configuration of its
// own. Raises EStandAloneError saying what to change.
void CheckManualHttpdConf(const std::string& AFileName);
// httpd.conf: the manual file's bytes when it exists (CheckManualHttpdConf), else
// ComposeHttpdConf.
void Generate_HttpdConf(const TApacheSettings& ASettings);
void Generate_MimeTypes(const TApacheSettings& ASettings);
// The TLS files are used where they are: both must be given and be readable files, and the
// key must not be readable or writable by every user of the machine.
void Generate_CertificateFiles(const TApacheSettings& ASettings);
// Makes the configuration folder and the log folder in it (neither may be a link) readable
// by the launcher's account and the service account's group only: mode 0750, with the
// group of ASettings.Group when one is set (the log folder then passes its group on to the
// files made in it). The files of the log folder get mode 0640 (at most) and that group. A
// log of an earlier version, a plain file in the configuration folder, is moved into the
// log folder as the first file of its series when that does not exist yet.
void PrepareApacheLogFolders(const TApacheSettings& ASettings);
// PrepareApacheLogFolders, Generate_HttpdConf, Generate_MimeTypes,
// Generate_CertificateFiles; makes the document root first (mode 0750, the group of
// ASettings.Group when one is set).
void GenerateApacheConfigurationFile(const TApacheSettings& ASettings);

// The HTTP address and port of a configuration's first "Listen" line ("Listen 8080",
// "Listen 10.0.0.1:8080 http"); false when it has none.
bool ReadListenAddress(std::string_view AConfText, std::string& AAddress, int32_t& APort);

// ---------------------------------------------------------------------------------------
// Who may reach the server.

// Whether an address (IPv4 or IPv6, an IPv6 one with or without brackets) is one of this
// machine's loop-back addresses: 127.0.0.0/8, ::1, or ::ffff:127.x.x.x. Anything else,
// including 0.0.0.0 and :: (every address) and text that is no address, is not.
bool IsLoopbackAddress(std::string_view AAddress);

// The kind of access control a settings file names (section "AccessControl", key
// "AccessControlType"): "None" when the file does not exist yet (the first run writes
// that), empty when the file names none.
std::string ReadAccessControlType(const std::string& ASettingsFileName);

// Raises EStandAloneError when the server would listen on `AAddress`, which is not a
// loop-back address, while `AAccessControlType` is "None" (any case) or empty: every
// caller who reaches the address would use the application unchecked. The message names
// the key to change in `ASettingsFileName`.
void CheckListenAddressForAccessControl(std::string_view AAddress, std::string_view AAccessControlType,
                                        std::string_view ASettingsFileName);

// ---------------------------------------------------------------------------------------
// Data folder, settings file and service account.

// "LocalQuarn.ini" in the folder that holds the catalog root.
std::string GetLocalSettingsFileName(std::string_view ARootDirectory);
// The settings of the embedded first run: the data folder, Firebird embedded on
// "Data/EmbFirebirdDb.fdb" and file storage in "Data/Files" under it, access control
// "None". No secrets.
std::string ComposeDefaultLocalSettings(std::string_view ADataFolder);
// Writes ComposeDefaultLocalSettings to `AFileName` (mode 0600) when no file of that name
// exists; false when one does (it is left as it is).
bool WriteDefaultLocalSettings(const std::string& AFileName, std::string_view ADataFolder);
// The data folder a settings file names (section "General", key "DataPath"); empty when
// the file or the key is missing.
std::string ReadDataPath(const std::string& ASettingsFileName);

// The folders under the data folder.
std::string GetDataStoreFolder(std::string_view ADataFolder);  // <data>/Data
std::string GetAppLogFolder(std::string_view ADataFolder);     // <data>/logs/Quarn/
std::string GetAppCacheFolder(std::string_view ADataFolder);   // <data>/cache/

struct TServiceAccount {
  std::string User;
  std::string Group;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// The account of a user name with its primary group; nothing when there is no such user.
std::optional<TServiceAccount> LookupAccount(const std::string& AUser);
using TAccountLookup = std::function<std::optional<TServiceAccount>(const std::string& AUser)>;
// Runs a program (argv[0] a full path, no shell; RunChildProcess of base/ChildProcess.h) and
// answers its exit code; -1 when it could not run or did not end normally.
using TProgramRunner = std::function<int(const std::vector<std::string>& AArgv)>;
int RunProgram(const std::vector<std::string>& AArgv);

constexpr std::string_view cDefaultServiceUser = "quarn";

// The account the web server's child runs as when the launcher runs as root. `AUser` is
// the account asked for; when it is the default account and does not exist, it is made a
// system account (useradd --system, its own group, no home, no login shell); when that
// fails, "nobody" with group "nogroup". An account asked for by name that does not exist,
// or "root", raises EStandAloneError. `AWarnings` collects what the person should know.
TServiceAccount ChooseServiceAccount(const std::string& AUser, const TAccountLookup& ALookup,
                                     const TProgramRunner& ARunner, std::vector<std::string>& AWarnings);

// Whether the account can walk down to `APath` (search right on every folder above it) and
// read it (and, for a folder, search it).
bool AccountCanReach(const std::string& APath, const TServiceAccount& AAccount);

// Whether the account can walk down to the folder and create and rename entries in it
// (search right on every folder above it, write and search right on the folder itself).
bool AccountCanWriteInto(const std::string& AFolder, const TServiceAccount& AAccount);

// Raises EStandAloneError naming the first of APaths that the account cannot reach
// (AccountCanReach), and the account.
void CheckAccountReaches(const std::vector<std::string>& APaths, const TServiceAccount& AAccount);

// The settings file beside the catalog root is the application's: it rewrites it through a
// new file renamed over the old one. The file (a plain file with one name, when there is
// one) is given to the account. Its folder holds the catalog root the person named and is
// never changed: when the account cannot write into it, EStandAloneError names the folder,
// the file and the account.
void CheckSettingsFolderForAccount(const std::string& ASettingsFile, const TServiceAccount& AAccount);
void GiveSettingsFileToAccount(const std::string& ASettingsFile, const TServiceAccount& AAccount);

// Makes the folder (it must not be a link) and gives it to the account; when the account
// did not own it yet, everything below it too (links themselves, never their targets).
void GiveFolderToAccount(const std::string& AFolder, const TServiceAccount& AAccount);

// Makes the data folder with Data, logs/Quarn and cache under it. With an account, those
// three folders (and, the first time, what they hold) are given to it; the data folder
// itself stays with the caller, but gets the account's group (unless the account owns it or
// is in its group already). The data folder and the log folders get mode 0750 (the data
// folder: at most), Data and cache 0700. Raises EStandAloneError when a folder cannot be
// made or one of them is a link.
void PrepareDataFolders(const std::string& ADataFolder, const TServiceAccount* AAccount);

// The widest mode (permission and special bits) an entry under the data folder may have, by
// its path relative to the data folder ("" for the data folder itself): 07750 for the data
// folder and what is under logs/, run/ and firebird/ (the service account's group reads
// them), 07700 for the Firebird lock folder and everything else, 07770 for what the engine
// keeps in its lock folder (it gives its files to its group itself).
mode_t DataEntryModeLimit(std::string_view ARelativePath);
// Takes from every entry under the data folder (and from the folder itself) the permission
// bits beyond DataEntryModeLimit; never adds one. Links are neither followed nor changed;
// folders the caller cannot read are skipped. Answers how many entries were changed; raises
// EStandAloneError when a mode cannot be changed.
size_t TightenDataFolder(const std::string& ADataFolder);

// ---------------------------------------------------------------------------------------
// The private Firebird root.
//
// The web server runs the application in several child processes, and each one opens the
// embedded database itself. Under the system's Firebird configuration (ServerMode = Super)
// the first process would take the database file for itself; the private root says
// ServerMode = SuperClassic, so that the processes share the file through one lock folder.
// FIREBIRD names the root and FIREBIRD_LOCK the lock folder in the web server's
// environment. A tool that opens the database while the server runs must be given the
// same two values.

// The system's Firebird folders, tried in order.
inline constexpr std::string_view cSystemFirebirdFolders[] = {
    "/usr/lib/x86_64-linux-gnu/firebird/3.0", "/usr/lib/aarch64-linux-gnu/firebird/3.0", "/usr/lib/firebird/3.0",
    "/opt/firebird"};

// The first of `ACandidates` that holds the embedded engine (plugins/libEngine12.so); empty
// when none does.
std::string FindSystemFirebirdFolder(std::span<const std::string_view> ACandidates = cSystemFirebirdFolders);

std::string GetFirebirdRootFolder(std::string_view ADataFolder);  // <data>/firebird
// <data>/firebird/lock: the name by which tools reach the lock folder. It is a symbolic
// link to the lock folder itself (FirebirdLockFolderIn), which lies outside the data
// folder.
std::string GetFirebirdLockFolder(std::string_view ADataFolder);

// The engine maps its lock files into memory: a page of such a file that cannot be had on
// a full volume ends the process that touches it (SIGBUS), and with it every request of the
// web server's child. The lock files therefore live in a runtime folder, in memory, that a
// full data volume cannot reach: as root "/run/quarn" (mode 0711, root's), else
// "$XDG_RUNTIME_DIR/quarn" when that variable names an absolute folder of the launcher's
// account, else "quarn-<uid>" in /dev/shm (or, without it, in the temporary folder), mode
// 0700 (0711 as root). The first of those whose parent is in memory (FolderInMemory) is taken; only when
// none is, the first that can be used (the launcher then says at start that the lock folder
// lies on a disk volume). A folder that is a link, belongs to another account, or that other
// accounts could change is passed over. `AXdgRuntimeDir` is the value of XDG_RUNTIME_DIR; `ARunFolder` and
// `AShmFolder` stand for /run and /dev/shm. Raises EStandAloneError, naming why each
// candidate failed, when none can be used.
// Whether AFolder lies on a file system in memory (tmpfs, ramfs).
bool FolderInMemory(const std::string& AFolder);
std::string PrepareRuntimeFolder(uid_t AEffectiveUid, std::string_view AXdgRuntimeDir,
                                 std::string_view ARunFolder = "/run", std::string_view AShmFolder = "/dev/shm");
// The room the engine's first lock files take in its lock folder (the lock table, the event
// table, the monitoring snapshots, with room to grow: the product refuses to call the engine
// with less, see EngineLockFilesHaveRoom in data/SystemConnectorsIBO.h).
inline constexpr uint64_t cEngineLockFolderRoomBytes = 8 << 20;
// Raises EStandAloneError, saying how much is free and where, when the volume of the lock
// folder `ALockFolder` has less than `ANeeded` bytes free: a start there would fail (the
// engine's shared memory full). Nothing when it cannot be looked at.
void CheckEngineLockRoom(const std::string& ALockFolder, uint64_t ANeeded = cEngineLockFolderRoomBytes);
// The lock folder of the data folder `ADataFolder` in the runtime folder `ARuntimeFolder`:
// "firebird-lock-" and 16 hexadecimal digits of a hash of the data folder's path, so that
// two data folders never share one. The launcher gives the path without links, so that a data
// folder reached through a link has the one lock folder all the same.
std::string FirebirdLockFolderIn(std::string_view ARuntimeFolder, std::string_view ADataFolder);

// The entries of the system's Firebird folder that the root links to (those that exist).
inline constexpr std::string_view cFirebirdRootLinks[] = {"plugins", "intl", "UDF", "firebird.msg", "plugins.conf"};

// The page cache of one database attachment, in pages of the database (16 KiB in the stores
// Quarn makes): every attachment of the web server's child has a cache of its own, so the
// child's memory grows by this much for each attachment it holds (--db-cache-pages).
inline constexpr int32_t cDefaultFirebirdCachePages = 256;
inline constexpr int32_t cMinFirebirdCachePages = 50;
inline constexpr int32_t cMaxFirebirdCachePages = 131072;
// The database connections the web server's child holds at once, in use and idle together
// (--db-connections; QUARN_DB_CONNECTIONS in its environment).
inline constexpr int32_t cDefaultDbConnections = 16;
inline constexpr int32_t cMaxDbConnections = 1000;

// The root's firebird.conf, with a page cache of `ACachePages` pages an attachment. Its
// settings must stay alike to those that tests/firebird/make-root.sh writes for the tests
// (with the default cache).
std::string ComposeFirebirdConf(int32_t ACachePages = cDefaultFirebirdCachePages);

// Makes the root folder (it must not be a link, and must belong to the account running the
// launcher), replaces its links to `ASystemFolder` (a link whose target is gone is removed;
// an entry that is not a link is refused) and then writes firebird.conf (WriteConfigFile),
// the sign that the root is complete. With `AReaderGroup` (the service account's group)
// the folder gets that group and mode 0750, firebird.conf that group and 0640, and the
// other plain files in the folder (an alias list added by hand) that group and at most
// 0640; without (-1), 0700, 0600 and at most 0600. Running it again gives the same root.
// Raises EStandAloneError.
void MakeFirebirdRoot(const std::string& ARootFolder, const std::string& ASystemFolder,
                      gid_t AReaderGroup = static_cast<gid_t>(-1),
                      int32_t ACachePages = cDefaultFirebirdCachePages);

// Makes the lock folder (not a link) with mode 0700; with an account, gives it to the
// account (the child processes write their lock files there).
void PrepareFirebirdLockFolder(const std::string& ALockFolder, const TServiceAccount* AAccount);

// Makes `ALinkName` (<data>/firebird/lock) a symbolic link to `ALockFolder`. A real folder
// there (the lock folder of an earlier version) is removed with the engine's files in it,
// unless a process still has one of them open or mapped: then EStandAloneError names the
// process, since a second lock folder beside it would let two engines change the database
// unaware of each other.
void LinkFirebirdLockFolder(const std::string& ALinkName, const std::string& ALockFolder);

// The name of the engine's lock of its start in a lock folder: kept open by every process of
// the engine for its whole life, and left in place by the engine's own end.
inline constexpr std::string_view cEngineStartLockFile = "fb_init";

// Once the web server and every process it started have ended: removes what is left in the
// lock folder `ALockFolder` (the lock files of children that were killed, the files the
// engine keeps for its trace, the record of children), unless a process still uses the
// folder. The engine's files mean something only while a process has them open or mapped:
// every process of the engine holds its start lock (cEngineStartLockFile) open, and a shared
// lock (flock) on each file it maps. So nothing is removed when any process has a file of the
// folder open or mapped, or when an exclusive lock cannot be had on each of them; the files
// are removed while those locks are held, as the engine removes its own at its end. The
// start lock, the folder and the data folder's link to it stay (0 bytes): a tool that opens
// the store later through the link needs the folder. Answers the number of files removed; 0
// when the folder is in use, holds anything but plain files, or is missing.
size_t ClearFirebirdLockFolder(const std::string& ALockFolder);

// Whether a process other than this one has a file under `AFolder` open or mapped (among the
// processes this one may look at); its id, else 0.
pid_t ProcessUsingFolder(const std::string& AFolder);

struct TFirebirdSetup {
  // The root and the lock folder the web server is given; both empty: FIREBIRD and
  // FIREBIRD_LOCK are passed on as the launcher has them.
  std::string Root;
  std::string LockFolder;
  // The launcher's own FIREBIRD was set: it is passed on unchanged, nothing is made.
  bool Inherited = false;
  // Why there is no root (no engine found); for the person at the terminal.
  std::string Warning;
};

// The Firebird root of the web server: `AInheritedRoot` (the launcher's FIREBIRD) when it
// is set; else the private root under the data folder, made from the first system folder of
// `ACandidates` that holds the engine, with its lock folder (given to `AAccount`) in
// `ARuntimeFolder` (empty: PrepareRuntimeFolder for this process) and the link to it
// (LinkFirebirdLockFolder); else nothing, with a warning.
TFirebirdSetup PrepareFirebirdRoot(const std::string& ADataFolder, std::string_view AInheritedRoot,
                                   const TServiceAccount* AAccount,
                                   std::span<const std::string_view> ACandidates = cSystemFirebirdFolders,
                                   int32_t ACachePages = cDefaultFirebirdCachePages,
                                   std::string_view ARuntimeFolder = {});

// What the launcher sets in the web server's environment.
struct TServerEnvironment {
  std::string RootDirectory;  // QUARN_ROOT_DIRECTORY
  std::string LogFolder;      // QUARN_LOG_DIR
  // FIREBIRD and FIREBIRD_LOCK; empty: the inherited values (if any) stay.
  std::string FirebirdRoot;
  std::string FirebirdLock;
  // The ports the web server listens on (QUARN_SERVED_HTTP_PORT, QUARN_SERVED_HTTPS_PORT);
  // 0: not set. The launcher may take other ports than the catalog names.
  int HttpPort = 0;
  int HttpsPort = 0;
  // The address the web server listens on (QUARN_SERVED_ADDRESS): under the access control
  // "None" the application answers requests for it besides the loopback names; empty
  // (also for a wildcard address): not set.
  std::string ServedAddress;
  // The bound of the child's database connections (QUARN_DB_CONNECTIONS); 0: not set.
  int DataConnections = 0;
  // The launcher's record of children (cChildRecordVariable); empty: not set.
  std::string ChildRecord;
  // The bound of the pauses before a child starts the application again after children that
  // ended early, in seconds (cChildPauseVariable); empty: not set (the default).
  std::optional<int> RestartPauseSeconds;
};

// The heap settings of the web server's processes (GLIBC_TUNABLES): a per-thread cache of
// freed small blocks only (at most 7 of each size up to 256 bytes, some 17 KiB a thread at
// most).
inline constexpr std::string_view cServerHeapTunables = "glibc.malloc.tcache_count=7:glibc.malloc.tcache_max=256";

// The web server's environment: `AInherited` ("NAME=value" entries) without the entries
// that `AValues` sets, then those, then GLIBC_TUNABLES: cServerHeapTunables followed by the
// inherited settings (which win).
std::vector<std::string> ComposeServerEnvironment(std::span<const std::string> AInherited,
                                                  const TServerEnvironment& AValues);

// ---------------------------------------------------------------------------------------
// The running server.

// Starts `AArgv` (argv[0] the program's full path, no shell) with the environment `AEnv`
// ("NAME=value" entries) as the web server is run: in a process group of its own, its
// standard input from /dev/null, the signals of `ADefaultSignals` and SIGPIPE at their
// default actions and no signal blocked; other file descriptors are inherited. The process
// gets SIGTERM as soon as the thread that started it ends (call it from the main thread: the
// launcher's end, even by SIGKILL, then stops the web server), and one whose starter has
// already gone when it would be started ends at once. Raises EStandAloneError "Cannot start
// <program>: <reason>" when the program cannot be run. The start is StartChildProcess's
// (base/ChildProcess.h).
pid_t StartServerProcess(const std::vector<std::string>& AArgv, const std::vector<std::string>& AEnv,
                         const sigset_t& ADefaultSignals);

// The processes that run the web server with the configuration file `AConfFile` ("-f" and
// that path on their command line, or one that names the same file through links): an
// earlier web server of the same data folder,
// its main process and its children. This process is never among them.
std::vector<pid_t> ProcessesRunningConfiguration(const std::string& AConfFile);

// The processes of the web server `AServer` (its main process, running the configuration
// file `AConfFile`) that serve requests: its children that run the same configuration, not
// the programs of its piped logs. A child that has ended (and waits for its parent to note
// it) is not among them.
std::vector<pid_t> ServingProcesses(pid_t AServer, const std::string& AConfFile);

// Those of `APids` that hold a connection of a client: a TCP socket (not a listening one)
// whose own port is one of `APorts`, as this process's network lists them. A child of the web
// server holds one for every call it still serves; one that is stopping its application
// holds none.
std::vector<pid_t> ProcessesHoldingConnections(std::span<const pid_t> APids, std::span<const int> APorts);

// How long the launcher lets an earlier web server of its data folder end by itself (it got
// SIGTERM when its launcher ended), then how long after SIGTERM, then after SIGKILL.
struct TEarlierServerWait {
  int EndSeconds = 15;
  int TerminateSeconds = 10;
  int KillSeconds = 5;
};

// Before the web server is started: an earlier web server of the same configuration file
// (its launcher was killed, and it is still ending, or stopped) would keep the port and make
// the new one refuse to start ("already running"). Waits until no process runs
// `AConfFile`, within AWait.EndSeconds; then ends what is left (SIGTERM and SIGCONT, then
// SIGKILL). Answers what happened, as the launcher says it; empty when none ran. Raises
// EStandAloneError when the earlier web server is still served by a launcher (a process of
// the same program as this one is its parent: that server is not ended), or when it does
// not end even after SIGKILL.
std::string EndEarlierServer(const std::string& AConfFile, const TEarlierServerWait& AWait = {});

// The web server starts a new child whenever one ends. A child whose predecessors ended early
// (before the application answered in them, soon after their start: a store the engine fails
// on, a volume full under what it needs, kills) waits before it starts the application, longer
// for each in a row up to a bound, and answers 503 meanwhile; one that answers sets the count
// back (hosts/apache/ChildRecord.h). The launcher names the record of children the children
// write (cChildRecordVariable) and says what happens; it never stops the server for it.
inline constexpr std::string_view cChildRecordVariable = QUARN_CHILD_RECORD_VARIABLE;
// The bound of those pauses in seconds (--restart-pause), and its default.
inline constexpr std::string_view cChildPauseVariable = QUARN_CHILD_PAUSE_VARIABLE;
inline constexpr int cDefaultRestartPauseSeconds = QUARN_CHILD_PAUSE_DEFAULT_SECONDS;
inline constexpr int cMaxRestartPauseSeconds = QUARN_CHILD_PAUSE_MAX_SECONDS;

// The record of children: "quarn-children" in the engine's lock folder, which lies in memory
// where the system has a runtime folder (a full data volume must not keep children from
// writing it); "logs/children" in the data folder without a lock folder of the launcher's.
std::string GetChildRecordFileName(std::string_view ADataFolder, std::string_view ALockFolder);

// What the record tells the launcher: a child that began after children that ended early
// (EndedEarly of them in a row, the last EndedPid when the record names it; it starts the
// application after PauseMs), or the first child that answered after such children
// (EndedEarly 0).
struct TChildEvent {
  pid_t Pid = 0;
  int EndedEarly = 0;
  int64_t PauseMs = 0;
  pid_t EndedPid = 0;
  bool operator==(const TChildEvent&) const = default;
};

class TChildStartWatch {
 public:
  // Takes the record's new text: whole lines are read, the rest is kept for the next call.
  // Answers what they tell, in their order.
  std::vector<TChildEvent> Read(std::string_view AText);

 private:
  std::string FPartial;
  pid_t FNewest = 0;        // the child that began last
  bool FRestarting = false;  // it began after children that ended early, and has not answered
};

// How the web server's log ALogText says that its child APid ended, from the last line
// "... child pid <APid> exit <how>": "exit signal Segmentation fault (11)", say. Empty when
// it says nothing (the web server logs no child that SIGKILL or SIGTERM ended).
std::string ChildEndInServerLog(std::string_view ALogText, pid_t APid);

// Whether an answer's text (as ProbeHttp gives it) is that of a child that waits before it
// starts the application again, or starts it after such a wait.
bool IsRestartingAnswer(std::string_view AAnswer);
// Whether an answer's text says when to send the request again (a Retry-After header): a
// refusal that passes, such as a child's that starts again after a pause or a sender's whose
// share of the request threads is held, where a server that could not start says no such thing.
bool SaysRetryLater(std::string_view AAnswer);
// The first line of an answer's body after its status line's repetition ("503 Service
// Unavailable"), at most 200 bytes: what it says, for a message.
std::string AnswerBodyLine(std::string_view AAnswer);

// Sends "GET <APath> HTTP/1.0" to the address and port and answers the status code of the
// answer; 0 when nothing answered within `ATimeoutMs` (connection refused, closed, or no
// status line). Reads at most the first 4 KiB of the answer: into `AAnswer` when given (what
// came within the time, up to the server's close), else only its status line.
int ProbeHttp(const std::string& AAddress, int32_t APort, const std::string& APath, int ATimeoutMs,
              std::string* AAnswer = nullptr);

}  // namespace quarn
