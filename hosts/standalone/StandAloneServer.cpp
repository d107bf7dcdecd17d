#include "hosts/standalone/StandAloneServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/ChildProcess.h"
#include "base/StoredFile.h"
#include "base/SystemExt.h"
#include "server/SystemCatalog.h"
#include "server/SystemInternet.h"
#include "server/SystemServerImp.h"

#ifndef QUARN_PRODUCT_VERSION
#define QUARN_PRODUCT_VERSION ""
#endif

namespace quarn {

namespace fs = std::filesystem;

namespace {

// The whole text is a decimal number that fits an int32_t.
bool ParseNumber(std::string_view AText, int64_t& AValue) {
  if (AText.empty() || AText.size() > 10) return false;
  int64_t value = 0;
  for (char c : AText) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  AValue = value;
  return true;
}

std::string Quoted(std::string_view AValue) { return "\"" + std::string(AValue) + "\""; }

std::string Join(std::string_view AFolder, std::string_view AName) {
  std::string result(AFolder);
  if (result.empty() || result.back() != '/') result += '/';
  result += AName;
  return result;
}

std::string WithoutTrailingSlash(std::string AFolder) {
  while (AFolder.size() > 1 && AFolder.back() == '/') AFolder.pop_back();
  return AFolder;
}

void CheckPortNumber(std::string_view AWhat, int64_t APort) {
  if (APort < 1 || APort > 65535)
    throw EStandAloneError(std::string(AWhat) + " " + std::to_string(APort) + " is not a port number (1 to 65535)");
}

// A plain token of a MIME table row: letters, digits and the punctuation that media types
// and extensions use.
bool IsMimeToken(std::string_view AText, bool ASlashAllowed) {
  if (AText.empty() || AText.size() > 255) return false;
  int slashes = 0;
  for (char c : AText) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (c == '/' && ASlashAllowed) {
      ++slashes;
      continue;
    }
    if (std::strchr("!#$&^_.+-", c) == nullptr) return false;
  }
  return ASlashAllowed ? slashes == 1 && AText.front() != '/' && AText.back() != '/' : true;
}

bool IsAccountName(std::string_view AName) {
  if (AName.empty() || AName.size() > 32) return false;
  if (!(std::islower(static_cast<unsigned char>(AName[0])) || AName[0] == '_')) return false;
  for (char c : AName)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// The folder exists (made when missing) and is a real folder, not a link.
void MakeRealFolder(const std::string& AFolder) {
  std::error_code ec;
  fs::create_directories(AFolder, ec);
  struct stat st {};
  if (::lstat(AFolder.c_str(), &st) != 0)
    throw EStandAloneError("Cannot create the folder " + AFolder + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) throw EStandAloneError("The folder " + AFolder + " is a symbolic link; refusing to use it");
  if (!S_ISDIR(st.st_mode)) throw EStandAloneError(AFolder + " is not a folder");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Ports.

bool PortIsFree(int32_t APort) {
  if (APort < 1 || APort > 65535) return false;
  auto port = static_cast<uint16_t>(APort);
  return IsPortFree(port, true) && IsPortFree(port, false);
}

bool ApplyCommandLinePorts(std::span<const std::string> AArgs, TServerPorts& APorts) {
  bool set = false;
  for (const std::string& arg : AArgs) {
    if (arg.size() <= 2) continue;
    int32_t* port = nullptr;
    if (StartsText(arg, "-d"))
      port = &APorts.HttpPort;
    else if (StartsText(arg, "-e"))
      port = &APorts.HttpsPort;
    else
      continue;
    set = true;
    int64_t value = 0;
    if (!ParseNumber(std::string_view(arg).substr(2), value)) continue;
    CheckPortNumber(port == &APorts.HttpPort ? "The HTTP port" : "The HTTPS port", value);
    *port = static_cast<int32_t>(value);
  }
  return set;
}

int32_t FindFreePort(int32_t APort, TPortRange ARange, const TPortFreeTest& AIsFree) {
  if (AIsFree(APort)) return APort;
  for (int32_t p = ARange.First; p <= ARange.Last; ++p)
    if (AIsFree(p)) return p;
  return -1;
}

void CheckXAppPorts(std::span<const std::string> AArgs, TServerPorts& APorts, const TPortFreeTest& AIsFree,
                    TPortRange AHttpRange, TPortRange AHttpsRange) {
  for (const std::string& arg : AArgs)
    if (SameText(arg, "-i") || SameText(arg, "-u")) return;
  if (ApplyCommandLinePorts(AArgs, APorts)) return;

  auto check = [&](int32_t& APort, TPortRange ARange) {
    int32_t port = FindFreePort(APort, ARange, AIsFree);
    if (port < 0)
      throw EStandAloneError("Port " + std::to_string(APort) +
                             " is busy and no alternative port is available; the XApp will now terminate");
    APort = port;
  };
  check(APorts.HttpPort, AHttpRange);
  if (APorts.UseHttps) check(APorts.HttpsPort, AHttpsRange);
}

void CheckGivenPorts(std::span<const std::string> AArgs, const TServerPorts& APorts, const TPortFreeTest& AIsFree) {
  for (const std::string& arg : AArgs)
    if (SameText(arg, "-i") || SameText(arg, "-u")) return;
  TServerPorts given = APorts;
  if (!ApplyCommandLinePorts(AArgs, given)) return;
  const auto refuse = [&](int32_t APort, const char* AOption) {
    if (AIsFree(APort)) return;
    throw EStandAloneError("Port " + std::to_string(APort) + " given with " + AOption + std::to_string(APort) +
                           " is busy (another program listens on it); give a free port, or --port " +
                           std::to_string(APort) + " to take the first free one of the fallback ports");
  };
  bool http = false, https = false;
  for (const std::string& arg : AArgs) {
    if (arg.size() <= 2) continue;
    int64_t value = 0;
    if (!ParseNumber(std::string_view(arg).substr(2), value)) continue;
    http = http || StartsText(arg, "-d");
    https = https || StartsText(arg, "-e");
  }
  if (http) refuse(APorts.HttpPort, "-d");
  if (https && APorts.UseHttps) refuse(APorts.HttpsPort, "-e");
}

// ---------------------------------------------------------------------------------------
// File names.

std::string GetServerRoot(const TApacheSettings& ASettings) { return WithoutTrailingSlash(ASettings.RootDirectory); }
std::string GetHttpdConfFileName(const TApacheSettings& ASettings) { return Join(ASettings.ConfigFolder, "httpd.conf"); }
std::string GetManualHttpdConfFileName(const TApacheSettings& ASettings) {
  return Join(GetServerRoot(ASettings), "httpd.conf");
}
std::string GetMimeTypesFileName(const TApacheSettings& ASettings) { return Join(ASettings.ConfigFolder, "mime.types"); }
std::string GetSSLReqLogFileName(const TApacheSettings& ASettings) {
  return Join(ASettings.ConfigFolder, "ssl_request.log");
}
std::string GetErrorLogFileName(const TApacheSettings& ASettings) { return Join(ASettings.ConfigFolder, "error.log"); }
std::string GetAccessLogfileName(const TApacheSettings& ASettings) { return Join(ASettings.ConfigFolder, "access.log"); }
std::string GetApacheLogFolder(const TApacheSettings& ASettings) { return Join(ASettings.ConfigFolder, "logs"); }
std::string GetHttpdPidFileName(const TApacheSettings& ASettings) { return Join(ASettings.ConfigFolder, "httpd.pid"); }
std::string GetHttpdAutoFileName(const TApacheSettings& ASettings) { return Join(ASettings.ConfigFolder, "Index.htm"); }
std::string GetHttpdLockFileName(const TApacheSettings& ASettings) { return Join(ASettings.ConfigFolder, "httpd.lock"); }
std::string GetDocumentRoot(const TApacheSettings& ASettings) { return Join(ASettings.ConfigFolder, "htdocs"); }
std::string GetCertificateFileName(const TApacheSettings& ASettings) {
  return ASettings.CertificateFile.empty() ? std::string()
                                           : FormatFileNameForApache(ASettings.CertificateFile, GetServerRoot(ASettings));
}
std::string GetCertificateKeyFileName(const TApacheSettings& ASettings) {
  return ASettings.CertificateKeyFile.empty()
             ? std::string()
             : FormatFileNameForApache(ASettings.CertificateKeyFile, GetServerRoot(ASettings));
}

std::string FormatFileNameForApache(std::string_view AFileName, std::string_view AServerRoot) {
  fs::path path(AFileName);
  if (path.is_relative()) path = fs::path(AServerRoot) / path;
  return path.lexically_normal().string();
}

// ---------------------------------------------------------------------------------------
// Checks of what goes into the configuration.

void CheckConfigValue(std::string_view AWhat, std::string_view AValue) {
  if (AValue.empty()) throw EStandAloneError(std::string(AWhat) + " is empty");
  for (char c : AValue) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      throw EStandAloneError(std::string(AWhat) + " holds a control character (a line break, tab or the like): " +
                             "it cannot be written into the web server's configuration");
    if (c == '"' || c == '\\')
      throw EStandAloneError(std::string(AWhat) + " \"" + std::string(AValue) +
                             "\" holds a quote or a backslash: it cannot be written into the web server's "
                             "configuration");
  }
  if (AValue.find("${") != std::string_view::npos)
    throw EStandAloneError(std::string(AWhat) + " \"" + std::string(AValue) +
                           "\" holds \"${\", which the web server would expand");
}

void CheckConfigPath(std::string_view AWhat, std::string_view AValue) {
  CheckConfigValue(AWhat, AValue);
  if (AValue.front() != '/') throw EStandAloneError(std::string(AWhat) + " \"" + std::string(AValue) + "\" is not an absolute path");
}

// ---------------------------------------------------------------------------------------
// The configuration.

namespace {

void CheckRange(std::string_view AWhat, int64_t AValue, int64_t AMin, int64_t AMax) {
  if (AValue < AMin || AValue > AMax)
    throw EStandAloneError(std::string(AWhat) + " " + std::to_string(AValue) + " is not between " +
                           std::to_string(AMin) + " and " + std::to_string(AMax));
}

void CheckTimeouts(const TRequestTimeouts& T) {
  CheckRange("The timeout", T.Timeout, 1, cMaxTimeoutSeconds);
  CheckRange("The keep-alive timeout", T.KeepAlive, 1, cMaxTimeoutSeconds);
  CheckRange("The header timeout", T.Header, 1, cMaxTimeoutSeconds);
  CheckRange("The body timeout", T.Body, 1, cMaxTimeoutSeconds);
  CheckRange("The minimum rate", T.MinRate, 1, cMaxMinRate);
}

// The value of RequestReadTimeout: the request line and headers, then the body, each with
// its first deadline, the rate that extends it and the most it is extended to; with TLS also
// the handshake, which is given as long as the headers. A body is read within 30 times its
// first deadline (10 minutes by default), however fast it comes: a sender who first sends
// quickly and then trickles holds a worker that long at most.
std::string RequestReadTimeout(const TRequestTimeouts& T, bool AHttps) {
  const std::string rate = ",MinRate=" + std::to_string(T.MinRate);
  const std::string header = std::to_string(T.Header) + "-" + std::to_string(2 * T.Header) + rate;
  return (AHttps ? "handshake=" + header + " " : std::string()) + "header=" + header +
         " body=" + std::to_string(T.Body) + "-" + std::to_string(30 * T.Body) + rate;
}

// A log written through the rotation program: `AFileName` (in the configuration folder) is
// kept a link to the file being written, the rotated files of the same name are in the log
// folder. The program is run without a shell; its arguments are quoted for the web
// server's word splitting.
std::string RotatedLog(const TApacheSettings& S, const std::string& AFileName) {
  const std::string series = Join(GetApacheLogFolder(S), fs::path(AFileName).filename().string());
  return Quoted("|'" + S.RotateLogsProgram + "' -f -n " + std::to_string(S.LogFileCount) + " -L '" + AFileName +
                "' '" + series + "' " + std::to_string(S.LogFileSizeMB) + "M");
}

}  // namespace

std::vector<TDirective> HttpdConfDirectives(const TApacheSettings& S) {
  const std::string root = GetServerRoot(S);
  const std::string conf = WithoutTrailingSlash(S.ConfigFolder);
  CheckConfigPath("The catalog root", root);
  CheckConfigPath("The configuration folder", conf);
  CheckConfigPath("The folder of the web server's modules", S.ApacheModulesFolder);
  CheckConfigPath("The module file mod_quarn", S.ModQuarnFile);
  CheckConfigValue("The listen address", S.ListenAddress);
  in_addr address{};
  if (inet_pton(AF_INET, S.ListenAddress.c_str(), &address) != 1)
    throw EStandAloneError("The listen address \"" + S.ListenAddress + "\" is not an IPv4 address");
  CheckPortNumber("The HTTP port", S.HttpPort);
  if (S.ThreadsPerChild < 1 || S.ThreadsPerChild > 20000)
    throw EStandAloneError("The thread count " + std::to_string(S.ThreadsPerChild) + " is not between 1 and 20000");
  CheckTimeouts(S.Timeouts);
  CheckConfigPath("The log rotation program", S.RotateLogsProgram);
  CheckRange("The number of log files", S.LogFileCount, 1, 1000);
  CheckRange("The stop timeout", S.StopTimeout, 0, cMaxStopTimeoutSeconds);
  CheckRange("The size of a log file (MB)", S.LogFileSizeMB, 1, 4096);
  if (S.RotateLogsProgram.find('\'') != std::string::npos)
    throw EStandAloneError("The log rotation program \"" + S.RotateLogsProgram + "\" holds \"'\"");
  if (conf.find_first_of("'%") != std::string::npos)
    throw EStandAloneError("The configuration folder \"" + conf +
                           "\" holds \"'\" or \"%\", which the log rotation program would read as quoting or as a "
                           "date format; choose another data folder");
  if (S.User.empty() != S.Group.empty()) throw EStandAloneError("The service account needs both a user and a group");
  if (!S.User.empty()) {
    if (!IsAccountName(S.User)) throw EStandAloneError("The user name \"" + S.User + "\" is not a plain account name");
    if (!IsAccountName(S.Group)) throw EStandAloneError("The group name \"" + S.Group + "\" is not a plain account name");
  }
  std::string certificate, key;
  if (S.UseHttps()) {
    CheckPortNumber("The HTTPS port", S.HttpsPort);
    if (S.HttpsPort == S.HttpPort) throw EStandAloneError("The HTTP and HTTPS ports are the same");
    if (S.CertificateFile.empty() || S.CertificateKeyFile.empty())
      throw EStandAloneError("TLS needs both a certificate file and a key file");
    certificate = GetCertificateFileName(S);
    key = GetCertificateKeyFileName(S);
    CheckConfigPath("The TLS certificate file", certificate);
    CheckConfigPath("The TLS key file", key);
  }

  const std::string modules = WithoutTrailingSlash(S.ApacheModulesFolder) + "/";
  const std::string http = S.ListenAddress + ":" + std::to_string(S.HttpPort);
  const std::string https = S.ListenAddress + ":" + std::to_string(S.HttpsPort);
  const std::string threads = std::to_string(S.ThreadsPerChild);

  std::vector<TDirective> d;
  d.emplace_back("ServerRoot", Quoted(conf));
  d.emplace_back("DefaultRuntimeDir", Quoted(conf));
  d.emplace_back("PidFile", Quoted(GetHttpdPidFileName(S)));
  d.emplace_back("LoadModule", "mpm_event_module " + Quoted(modules + "mod_mpm_event.so"));
  d.emplace_back("LoadModule", "authz_core_module " + Quoted(modules + "mod_authz_core.so"));
  d.emplace_back("LoadModule", "mime_module " + Quoted(modules + "mod_mime.so"));
  d.emplace_back("LoadModule", "reqtimeout_module " + Quoted(modules + "mod_reqtimeout.so"));
  if (S.UseHttps()) {
    d.emplace_back("LoadModule", "socache_shmcb_module " + Quoted(modules + "mod_socache_shmcb.so"));
    d.emplace_back("LoadModule", "ssl_module " + Quoted(modules + "mod_ssl.so"));
  }
  d.emplace_back("LoadModule", "quarn_module " + Quoted(S.ModQuarnFile));
  d.emplace_back("Listen", http);
  if (S.UseHttps()) d.emplace_back("Listen", https + " https");
  d.emplace_back("ServerName", S.ListenAddress);
  if (!S.User.empty()) {
    d.emplace_back("User", S.User);
    d.emplace_back("Group", S.Group);
  }
  d.emplace_back("QuarnRootDirectory", Quoted(root));
  d.emplace_back("DocumentRoot", Quoted(GetDocumentRoot(S)));
  d.emplace_back("TypesConfig", Quoted(GetMimeTypesFileName(S)));
  d.emplace_back("ErrorLog", RotatedLog(S, GetErrorLogFileName(S)));
  d.emplace_back("CustomLog", RotatedLog(S, GetAccessLogfileName(S)) + " quarn");
  // No file is served from disk: every request goes to the application, which refuses
  // its private files itself.
  d.emplace_back("<Directory", "\"/\">");
  d.emplace_back("    Options", "None");
  d.emplace_back("    AllowOverride", "None");
  d.emplace_back("    Require", "all denied");
  d.emplace_back("</Directory>", "");
  d.emplace_back("<Location", "\"/\">");
  d.emplace_back("    SetHandler", "quarn");
  d.emplace_back("    Require", "all granted");
  d.emplace_back("</Location>", "");
  // Slow clients are cut off (see TRequestTimeouts).
  d.emplace_back("Timeout", std::to_string(S.Timeouts.Timeout));
  d.emplace_back("KeepAlive", "On");
  d.emplace_back("MaxKeepAliveRequests", "100");
  d.emplace_back("KeepAliveTimeout", std::to_string(S.Timeouts.KeepAlive));
  d.emplace_back("RequestReadTimeout", RequestReadTimeout(S.Timeouts, S.UseHttps()));
  // Apache's own cap on request bodies (1 GiB unless set) is lifted: the application bounds
  // each kind of request while it reads the body ([PostLimits] of Quarn.ini), and a release
  // may be larger than that.
  d.emplace_back("LimitRequestBody", "0");
  // One child process with many threads: the application's caches, timers and background
  // threads live in one process, which is never recycled.
  d.emplace_back("ServerLimit", "1");
  d.emplace_back("StartServers", "1");
  d.emplace_back("ThreadLimit", threads);
  d.emplace_back("ThreadsPerChild", threads);
  d.emplace_back("MaxRequestWorkers", threads);
  d.emplace_back("MinSpareThreads", "1");
  d.emplace_back("MaxSpareThreads", std::to_string(S.ThreadsPerChild + 1));
  d.emplace_back("MaxConnectionsPerChild", "0");
  // A graceful stop (the launcher's, on a stop signal) lets the calls under way end this long.
  if (S.StopTimeout > 0) d.emplace_back("GracefulShutdownTimeout", std::to_string(S.StopTimeout));
  // Each thread's and connection's memory pool keeps at most this many KiB free for the
  // next request (by default 2 MiB each: with hundreds of threads, a burst would stay
  // resident for good).
  d.emplace_back("MaxMemFree", "32");
  d.emplace_back("UseCanonicalName", "Off");
  d.emplace_back("HostnameLookups", "Off");
  // A TRACE request would be echoed whole, headers and all: it is refused (405).
  d.emplace_back("TraceEnable", "Off");
  // The clients that were cut off for being slow are named in the error log.
  d.emplace_back("LogLevel", "warn reqtimeout:info");
  // The access log names the path of each request without its query string (%U, not %r),
  // and leaves out the Referer, which holds the query string of the page before: query
  // strings carry session IDs and passwords.
  d.emplace_back("LogFormat", R"("%h %l %u %t \"%m %U %H\" %>s %b \"%{User-Agent}i\"" quarn)");
  d.emplace_back("ServerSignature", "On");
  if (S.UseHttps()) {
    d.emplace_back("SSLProtocol", "-all +TLSv1.2 +TLSv1.3");
    d.emplace_back("SSLSessionCache", Quoted("shmcb:" + Join(conf, "ssl_scache(512000)")));
    d.emplace_back("<VirtualHost", https + ">");
    d.emplace_back("    SSLEngine", "on");
    d.emplace_back("    SSLCertificateFile", Quoted(certificate));
    d.emplace_back("    SSLCertificateKeyFile", Quoted(key));
    d.emplace_back("    CustomLog", RotatedLog(S, GetSSLReqLogFileName(S)) + " quarn");
    d.emplace_back("</VirtualHost>", "");
  }
  return d;
}

std::string FormatDirectives(const std::vector<TDirective>& ADirectives) {
  size_t width = 0;
  for (const auto& [name, value] : ADirectives) width = std::max(width, name.size());
  width += 6;
  std::string text;
  for (const auto& [name, value] : ADirectives) {
    text += name;
    text.append(width - name.size(), ' ');
    text += value;
    text += '\n';
  }
  return text;
}

std::string ComposeHttpdConf(const TApacheSettings& ASettings) {
  std::vector<TDirective> directives = HttpdConfDirectives(ASettings);
  return "# The web server's configuration for the Quarn catalog " + GetServerRoot(ASettings) +
         ",\n"
         "# written by quarn-server at every start. To configure the server by hand, put an\n"
         "# httpd.conf into the catalog root: it is then used as it is.\n" +
         FormatDirectives(directives);
}

std::string ComposeMimeTypes(const TApacheSettings& ASettings) {
  std::string text;
  for (const auto& [type, extension] : ASettings.MIMETypes) {
    if (!IsMimeToken(type, true) || !IsMimeToken(extension, false)) continue;
    text += type;
    text += ' ';
    text += extension;
    text += '\n';
  }
  return text;
}

void WriteConfigFile(const std::string& AFileName, std::string_view AText, mode_t AMode) {
  const std::string folder = fs::path(AFileName).parent_path().string();
  MakeRealFolder(folder);
  try {
    TReplacedFileStream file(AFileName, AMode);
    // The mode asked for, whatever the umask.
    if (::fchmod(file.Handle(), AMode) != 0) RaiseStoredFileFailure("Setting the mode of", file.FileName(), errno);
    file.Write(AText.data(), static_cast<int64_t>(AText.size()));
    file.Replace(static_cast<int64_t>(AText.size()));
  } catch (const EInOutError& e) {
    throw EStandAloneError("Cannot write " + AFileName + ": " + std::strerror(e.ErrorCode));
  }
}

void CheckManualHttpdConf(const std::string& AFileName) {
  const uid_t self = ::geteuid();
  struct stat entry {};
  struct stat target {};
  if (::lstat(AFileName.c_str(), &entry) != 0 || ::stat(AFileName.c_str(), &target) != 0)
    throw EStandAloneError("Cannot read " + AFileName + ": " + std::strerror(errno));
  for (const struct stat* st : {&entry, &target}) {
    if (st->st_uid != self && st->st_uid != 0)
      throw EStandAloneError("The hand-written " + AFileName + " belongs to the account with user id " +
                             std::to_string(st->st_uid) +
                             ", not to the account that starts the web server: it is not used. Write it as that "
                             "account (or root), or remove it to use the generated configuration");
    if (!S_ISLNK(st->st_mode) && (st->st_mode & (S_IWGRP | S_IWOTH)) != 0)
      throw EStandAloneError("The hand-written " + AFileName +
                             " can be changed by other accounts: it is not used. Make it writable by its owner "
                             "only (chmod go-w " + AFileName + ") and start again");
  }
}

void Generate_HttpdConf(const TApacheSettings& ASettings) {
  const std::string manual = GetManualHttpdConfFileName(ASettings);
  std::error_code ec;
  if (fs::is_regular_file(manual, ec)) {
    CheckManualHttpdConf(manual);
    std::ifstream in(manual, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) throw EStandAloneError("Cannot read " + manual);
    WriteConfigFile(GetHttpdConfFileName(ASettings), text.str());
    return;
  }
  WriteConfigFile(GetHttpdConfFileName(ASettings), ComposeHttpdConf(ASettings));
}

void Generate_MimeTypes(const TApacheSettings& ASettings) {
  WriteConfigFile(GetMimeTypesFileName(ASettings), ComposeMimeTypes(ASettings));
}

void Generate_CertificateFiles(const TApacheSettings& ASettings) {
  if (!ASettings.UseHttps()) return;
  if (ASettings.CertificateFile.empty() || ASettings.CertificateKeyFile.empty())
    throw EStandAloneError("TLS needs both a certificate file and a key file");
  const std::string certificate = GetCertificateFileName(ASettings);
  const std::string key = GetCertificateKeyFileName(ASettings);
  for (const std::string& file : {certificate, key}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw EStandAloneError("The TLS file " + file + " does not exist or is not a file");
    if (::access(file.c_str(), R_OK) != 0) throw EStandAloneError("The TLS file " + file + " cannot be read");
  }
  struct stat st {};
  ::stat(key.c_str(), &st);
  if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0)
    throw EStandAloneError("The TLS key file " + key +
                           " can be read or changed by every user of this machine; make it private "
                           "(chmod 600 " + key + ") and start again");
}

namespace {

// The group id of a group name; raises when there is no such group.
gid_t GroupId(const std::string& AGroup) {
  std::vector<char> buffer(65536);
  group gr{};
  group* found = nullptr;
  if (::getgrnam_r(AGroup.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 || !found)
    throw EStandAloneError("There is no group \"" + AGroup + "\"");
  return found->gr_gid;
}

// Gives the entry (never a link's target) the group, unless that is -1, and the mode.
void SetGroupAndMode(const std::string& APath, gid_t AGroup, mode_t AMode) {
  if (AGroup != static_cast<gid_t>(-1) && ::lchown(APath.c_str(), static_cast<uid_t>(-1), AGroup) != 0)
    throw EStandAloneError("Cannot change the group of " + APath + ": " + std::strerror(errno));
  if (::chmod(APath.c_str(), AMode) != 0)
    throw EStandAloneError("Cannot change the mode of " + APath + ": " + std::strerror(errno));
}

}  // namespace

void PrepareApacheLogFolders(const TApacheSettings& ASettings) {
  const std::string conf = WithoutTrailingSlash(ASettings.ConfigFolder);
  const std::string logs = GetApacheLogFolder(ASettings);
  MakeRealFolder(conf);
  MakeRealFolder(logs);
  const gid_t group = ASettings.Group.empty() ? static_cast<gid_t>(-1) : GroupId(ASettings.Group);
  SetGroupAndMode(conf, group, 0750);
  // The web server writes its logs as the account that starts it; files made in a folder
  // with the set-group-id bit take the folder's group.
  SetGroupAndMode(logs, group, ASettings.Group.empty() ? 0750 : 02750);

  for (const std::string& link :
       {GetErrorLogFileName(ASettings), GetAccessLogfileName(ASettings), GetSSLReqLogFileName(ASettings)}) {
    const std::string first = Join(logs, fs::path(link).filename().string());
    struct stat st {};
    struct stat firstStat {};
    // A first file that appears meanwhile is kept (EEXIST), and the old log stays.
    if (::lstat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        ::lstat(first.c_str(), &firstStat) != 0 && errno == ENOENT && !RenameIfAbsent(link, first) && errno != EEXIST)
      throw EStandAloneError("Cannot move " + link + " to " + first + ": " + std::strerror(errno));
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(logs, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().string();
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    SetGroupAndMode(file, group, st.st_mode & 0640);
  }
  if (ec) throw EStandAloneError("Cannot read the folder " + logs + ": " + ec.message());
}

void GenerateApacheConfigurationFile(const TApacheSettings& ASettings) {
  PrepareApacheLogFolders(ASettings);
  // The web server's child looks into the document root: the account's group reads it.
  const std::string documents = GetDocumentRoot(ASettings);
  MakeRealFolder(documents);
  SetGroupAndMode(documents, ASettings.Group.empty() ? static_cast<gid_t>(-1) : GroupId(ASettings.Group), 0750);
  Generate_HttpdConf(ASettings);
  Generate_MimeTypes(ASettings);
  Generate_CertificateFiles(ASettings);
}

bool ReadListenAddress(std::string_view AConfText, std::string& AAddress, int32_t& APort) {
  std::istringstream lines{std::string(AConfText)};
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || !StartsText(std::string_view(line).substr(start), "listen")) continue;
    std::istringstream words(line.substr(start));
    std::string keyword, word;
    words >> keyword >> word;
    if (!SameText(keyword, "listen") || word.empty()) continue;
    std::string address;
    std::string port = word;
    if (size_t colon = word.rfind(':'); colon != std::string::npos) {
      address = word.substr(0, colon);
      port = word.substr(colon + 1);
    }
    int64_t value = 0;
    if (!ParseNumber(port, value) || value < 1 || value > 65535) continue;
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
      address = address.substr(1, address.size() - 2);
    AAddress = address;
    APort = static_cast<int32_t>(value);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Who may reach the server.

bool IsLoopbackAddress(std::string_view AAddress) {
  if (AAddress.size() >= 2 && AAddress.front() == '[' && AAddress.back() == ']')
    AAddress = AAddress.substr(1, AAddress.size() - 2);
  return IsLoopbackIPAddress(AAddress);
}

std::string ReadAccessControlType(const std::string& ASettingsFileName) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(ASettingsFileName, ec))) return "None";
  TIniFileReader ini(ASettingsFileName);
  if (!ini.Exists()) throw EStandAloneError("Cannot read " + ASettingsFileName);
  return ini.ReadString("AccessControl", "AccessControlType");
}

void CheckListenAddressForAccessControl(std::string_view AAddress, std::string_view AAccessControlType,
                                        std::string_view ASettingsFileName) {
  if (IsLoopbackAddress(AAddress) || !(AAccessControlType.empty() || SameText(AAccessControlType, "None"))) return;
  const std::string kind = AAccessControlType.empty() ? std::string("no access control is set")
                                                      : "access control is \"" + std::string(AAccessControlType) + "\"";
  throw EStandAloneError("The address " + std::string(AAddress) + " can be reached from other machines, but " + kind +
                         ": everyone who reaches it would use Quarn without signing in. Listen on a loop-back "
                         "address (leave out --address, or give 127.0.0.1), or choose another kind of access "
                         "control with the key AccessControlType in the section [AccessControl] of " +
                         std::string(ASettingsFileName) +
                         " (a start on a loop-back address writes that file when it is missing), and start again.");
}

// ---------------------------------------------------------------------------------------
// Data folder and settings file.

std::string GetLocalSettingsFileName(std::string_view ARootDirectory) {
  fs::path root = fs::path(WithoutTrailingSlash(std::string(ARootDirectory))).lexically_normal();
  return (root.parent_path() / "LocalQuarn.ini").string();
}

std::string GetDataStoreFolder(std::string_view ADataFolder) { return Join(ADataFolder, "Data"); }
std::string GetAppLogFolder(std::string_view ADataFolder) { return Join(ADataFolder, "logs/Quarn/"); }
std::string GetAppCacheFolder(std::string_view ADataFolder) { return Join(ADataFolder, "cache/"); }

std::string ComposeDefaultLocalSettings(std::string_view ADataFolder) {
  const std::string data = WithoutTrailingSlash(std::string(ADataFolder));
  CheckConfigPath("The data folder", data);
  const std::string store = GetDataStoreFolder(data);
  return "; Settings of this Quarn server, written by quarn-server for the embedded first run.\n"
         "; Keep this file private (mode 0600): passwords of other data sources and services go here.\n"
         "\n"
         "[General]\n"
         "DataPath=" + data + "\n"
         "\n"
         "[DataSource]\n"
         "DataSourceType=Firebird\n"
         "DatabaseFile=" + store + "/EmbFirebirdDb.fdb\n"
         // The embedded store belongs to the engine's administrator, who makes its tables.
         "User=SYSDBA\n"
         "\n"
         "[Quarn]\n"
         "FileStorageType=FileSystem\n"
         "RootFolder=" + store + "/Files\n"
         "\n"
         "[AccessControl]\n"
         "AccessControlType=None\n"
         "\n"
         "[Products]\n"
         // The version the server record gives clients ("ProductVersion").
         "Zentak Quarn Server=" QUARN_PRODUCT_VERSION "\n";
}

bool WriteDefaultLocalSettings(const std::string& AFileName, std::string_view ADataFolder) {
  const std::string text = ComposeDefaultLocalSettings(ADataFolder);
  // Any entry of the name (a link too) is left as it is; PlaceIfAbsent decides it for one
  // that appears while the file is written.
  struct stat st {};
  if (::lstat(AFileName.c_str(), &st) == 0) return false;
  try {
    TReplacedFileStream file(AFileName, 0600);
    if (::fchmod(file.Handle(), 0600) != 0)  // whatever the umask
      RaiseStoredFileFailure("Setting the mode of", file.FileName(), errno);
    file.Write(text.data(), static_cast<int64_t>(text.size()));
    return file.PlaceIfAbsent(static_cast<int64_t>(text.size()));
  } catch (const EInOutError& e) {
    throw EStandAloneError("Cannot write " + AFileName + ": " + std::strerror(e.ErrorCode));
  }
}

std::string ReadDataPath(const std::string& ASettingsFileName) {
  TIniFileReader ini(ASettingsFileName);
  return ini.ReadString("General", "DataPath");
}

// ---------------------------------------------------------------------------------------
// Service account.

std::optional<TServiceAccount> LookupAccount(const std::string& AUser) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(AUser.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  TServiceAccount account;
  account.User = found->pw_name;
  account.Uid = found->pw_uid;
  account.Gid = found->pw_gid;
  group gr{};
  group* foundGroup = nullptr;
  std::vector<char> groupBuffer(65536);
  if (::getgrgid_r(found->pw_gid, &gr, groupBuffer.data(), groupBuffer.size(), &foundGroup) == 0 && foundGroup)
    account.Group = foundGroup->gr_name;
  else
    return std::nullopt;
  return account;
}

int RunProgram(const std::vector<std::string>& AArgv) {
  TChildProcessOptions options;
  options.Argv = AArgv;
  return RunChildProcess(options).ExitCode;
}

TServiceAccount ChooseServiceAccount(const std::string& AUser, const TAccountLookup& ALookup,
                                     const TProgramRunner& ARunner, std::vector<std::string>& AWarnings) {
  if (!IsAccountName(AUser)) throw EStandAloneError("\"" + AUser + "\" is not a plain account name");
  if (AUser == "root")
    throw EStandAloneError("The web server's child process must not run as root; name another account");
  if (auto account = ALookup(AUser)) {
    if (account->Uid == 0) throw EStandAloneError("The account \"" + AUser + "\" has the user id of root");
    return *account;
  }
  if (AUser != cDefaultServiceUser) throw EStandAloneError("There is no account \"" + AUser + "\" on this machine");

  int code = ARunner({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                      "--shell", "/usr/sbin/nologin", "--comment", "Quarn server", AUser});
  if (code == 0) {
    if (auto account = ALookup(AUser)) {
      AWarnings.push_back("Made the system account \"" + AUser + "\" for the web server's child process.");
      return *account;
    }
  }
  if (auto nobody = ALookup("nobody"); nobody && nobody->Uid != 0) {
    AWarnings.push_back("Could not make the system account \"" + AUser +
                        "\"; the web server's child process runs as \"nobody\".");
    return *nobody;
  }
  throw EStandAloneError("There is no account for the web server's child process: neither \"" + AUser +
                         "\" nor \"nobody\" exists, and \"" + AUser + "\" could not be made");
}

namespace {

// Whether the account can walk down to `APath` and has the rights of AMode (any of R_OK,
// W_OK, X_OK) on it, as the permission bits give them: owner, else group, else others.
bool AccountHasRights(const std::string& APath, const TServiceAccount& AAccount, int AMode) {
  if (AAccount.Uid == 0) return true;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  if (::getgrouplist(AAccount.User.c_str(), AAccount.Gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    ::getgrouplist(AAccount.User.c_str(), AAccount.Gid, groups.data(), &count);
  }
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  if (std::find(groups.begin(), groups.end(), AAccount.Gid) == groups.end()) groups.push_back(AAccount.Gid);

  // The permission bits that apply to the account: owner, else group, else others.
  auto allowed = [&](const struct stat& st, mode_t AOwnerBit, mode_t AGroupBit, mode_t AOtherBit) {
    if (st.st_uid == AAccount.Uid) return (st.st_mode & AOwnerBit) != 0;
    if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) return (st.st_mode & AGroupBit) != 0;
    return (st.st_mode & AOtherBit) != 0;
  };

  fs::path path = fs::path(APath).lexically_normal();
  if (!path.is_absolute()) path = fs::absolute(path);
  fs::path walked = "/";
  for (const fs::path& part : path.relative_path()) {
    struct stat st {};
    if (::stat(walked.c_str(), &st) != 0 || !allowed(st, S_IXUSR, S_IXGRP, S_IXOTH)) return false;
    walked /= part;
  }
  struct stat st {};
  if (::stat(walked.c_str(), &st) != 0) return false;
  if ((AMode & R_OK) && !allowed(st, S_IRUSR, S_IRGRP, S_IROTH)) return false;
  if ((AMode & W_OK) && !allowed(st, S_IWUSR, S_IWGRP, S_IWOTH)) return false;
  if ((AMode & X_OK) && !allowed(st, S_IXUSR, S_IXGRP, S_IXOTH)) return false;
  return true;
}

std::string AccountText(const TServiceAccount& AAccount) {
  return "The account \"" + AAccount.User + "\", which the web server's child process runs as,";
}

}  // namespace

bool AccountCanReach(const std::string& APath, const TServiceAccount& AAccount) {
  struct stat st {};
  const bool folder = ::stat(APath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return AccountHasRights(APath, AAccount, folder ? R_OK | X_OK : R_OK);
}

bool AccountCanWriteInto(const std::string& AFolder, const TServiceAccount& AAccount) {
  struct stat st {};
  return ::stat(AFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && AccountHasRights(AFolder, AAccount, W_OK | X_OK);
}

void CheckAccountReaches(const std::vector<std::string>& APaths, const TServiceAccount& AAccount) {
  for (const std::string& path : APaths)
    if (!AccountCanReach(path, AAccount))
      throw EStandAloneError(AccountText(AAccount) + " cannot reach " + path +
                             ": give it read access to that path and search access to every folder above it");
}

void CheckSettingsFolderForAccount(const std::string& ASettingsFile, const TServiceAccount& AAccount) {
  const std::string folder = fs::path(ASettingsFile).parent_path().string();
  if (!AccountCanWriteInto(folder, AAccount))
    throw EStandAloneError(AccountText(AAccount) + " cannot write into " + folder +
                           ", where the application rewrites its settings file " + ASettingsFile +
                           ": give it write access to that folder (quarn-server changes no folder it is given)");
}

void GiveSettingsFileToAccount(const std::string& ASettingsFile, const TServiceAccount& AAccount) {
  struct stat st {};
  if (::lstat(ASettingsFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid == AAccount.Uid) return;
  // A file with other names is another file as well: it stays as it is.
  if (st.st_nlink > 1)
    throw EStandAloneError("The settings file " + ASettingsFile +
                           " has other names (hard links); give it a name of its own so that it can be given to the "
                           "account \"" + AAccount.User + "\"");
  if (::lchown(ASettingsFile.c_str(), AAccount.Uid, AAccount.Gid) != 0)
    throw EStandAloneError("Cannot give " + ASettingsFile + " to the account \"" + AAccount.User +
                           "\": " + std::strerror(errno));
}

void GiveFolderToAccount(const std::string& AFolder, const TServiceAccount& AAccount) {
  MakeRealFolder(AFolder);
  struct stat st {};
  ::lstat(AFolder.c_str(), &st);
  if (st.st_uid == AAccount.Uid && st.st_gid == AAccount.Gid) return;
  auto give = [&](const std::string& APath) {
    if (::lchown(APath.c_str(), AAccount.Uid, AAccount.Gid) != 0)
      throw EStandAloneError("Cannot give " + APath + " to the account \"" + AAccount.User + "\": " +
                             std::strerror(errno));
  };
  // First time (or another account before): everything below goes to the account too.
  // Links are changed themselves, never followed.
  give(AFolder);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(AFolder, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    give(it->path().string());
  if (ec) throw EStandAloneError("Cannot walk " + AFolder + ": " + ec.message());
}

void PrepareDataFolders(const std::string& ADataFolder, const TServiceAccount* AAccount) {
  const std::string data = WithoutTrailingSlash(ADataFolder);
  // The data folder itself may be a link (to another disk); the folders below it that the
  // service account owns may not.
  std::error_code ec;
  fs::create_directories(data, ec);
  if (!fs::is_directory(data, ec))
    throw EStandAloneError("Cannot create the data folder " + data + (ec ? ": " + ec.message() : std::string()));
  // The data folder: its owner, and the group of the service account, whose processes must
  // pass through it; nobody else.
  struct stat top {};
  if (::stat(data.c_str(), &top) != 0)
    throw EStandAloneError("Cannot read the data folder " + data + ": " + std::strerror(errno));
  if (AAccount && top.st_uid != AAccount->Uid && top.st_gid != AAccount->Gid &&
      ::chown(data.c_str(), static_cast<uid_t>(-1), AAccount->Gid) != 0)
    throw EStandAloneError("Cannot change the group of " + data + ": " + std::strerror(errno));
  if ((top.st_mode & 027) != 0 && ::chmod(data.c_str(), top.st_mode & 07750) != 0)
    throw EStandAloneError("Cannot change the mode of " + data + ": " + std::strerror(errno));
  const std::string logs = WithoutTrailingSlash(Join(data, "logs"));
  const std::string appLogs = WithoutTrailingSlash(GetAppLogFolder(data));
  const std::vector<std::string> owned = {GetDataStoreFolder(data), logs, appLogs,
                                          WithoutTrailingSlash(GetAppCacheFolder(data))};
  for (const std::string& folder : owned) {
    if (AAccount)
      GiveFolderToAccount(folder, *AAccount);
    else
      MakeRealFolder(folder);
  }
  // The application's log: its account and group only. The store and the caches: the
  // account only.
  for (const auto& [folder, mode] : {std::pair{logs, 0750}, std::pair{appLogs, 0750},
                                     std::pair{owned[0], 0700}, std::pair{owned[3], 0700}})
    if (::chmod(folder.c_str(), static_cast<mode_t>(mode)) != 0)
      throw EStandAloneError("Cannot change the mode of " + folder + ": " + std::strerror(errno));
}

mode_t DataEntryModeLimit(std::string_view ARelativePath) {
  // The folders whose files the service account's group reads: the logs, the web server's
  // configuration and the Firebird root (but not its lock folder, which only the account
  // uses).
  auto under = [&](std::string_view AFolder) {
    return ARelativePath == AFolder ||
           (ARelativePath.size() > AFolder.size() && ARelativePath.starts_with(AFolder) &&
            ARelativePath[AFolder.size()] == '/');
  };
  if (ARelativePath.empty()) return 07750;
  // The engine gives its lock files to its group itself; the folder keeps them from
  // everybody else.
  if (ARelativePath == "firebird/lock") return 07700;
  if (under("firebird/lock")) return 07770;
  if (under("logs") || under("run") || under("firebird")) return 07750;
  return 07700;
}

size_t TightenDataFolder(const std::string& ADataFolder) {
  const fs::path data = WithoutTrailingSlash(ADataFolder);
  size_t changed = 0;
  auto tighten = [&](const fs::path& APath, std::string_view ARelative) {
    struct stat st {};
    // Links are neither followed nor changed (their own mode means nothing).
    if (::lstat(APath.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    const mode_t limit = DataEntryModeLimit(ARelative);
    const mode_t mode = st.st_mode & 07777;
    if ((mode & ~limit) == 0) return;
    if (::chmod(APath.c_str(), mode & limit) != 0)
      throw EStandAloneError("Cannot change the mode of " + APath.string() + ": " + std::strerror(errno));
    ++changed;
  };
  tighten(data, "");
  std::error_code ec;
  // A folder the launcher cannot read keeps its contents from everybody else as well.
  for (auto it = fs::recursive_directory_iterator(data, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    tighten(it->path(), it->path().lexically_relative(data).generic_string());
  if (ec) throw EStandAloneError("Cannot walk " + data.string() + ": " + ec.message());
  return changed;
}

// ---------------------------------------------------------------------------------------
// The private Firebird root.

namespace {

// Replaces `ALink` by a symbolic link to `ATarget` (ReplaceWithSymlink: made beside it and
// renamed over it, so that a link already there is replaced, never followed, and the entry
// is never missing). Anything there that is not a link is refused.
void ReplaceWithLink(const std::string& ALink, const std::string& ATarget) {
  struct stat st {};
  if (::lstat(ALink.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
    throw EStandAloneError(ALink + " is not a symbolic link; remove it and start again");
  if (!ReplaceWithSymlink(ALink, ATarget))
    throw EStandAloneError("Cannot make the link " + ALink + ": " + std::strerror(errno));
}

}  // namespace

std::string FindSystemFirebirdFolder(std::span<const std::string_view> ACandidates) {
  for (std::string_view candidate : ACandidates) {
    struct stat st {};
    const std::string engine = Join(candidate, "plugins/libEngine12.so");
    if (::stat(engine.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return WithoutTrailingSlash(std::string(candidate));
  }
  return {};
}

std::string GetFirebirdRootFolder(std::string_view ADataFolder) { return Join(ADataFolder, "firebird"); }
std::string GetFirebirdLockFolder(std::string_view ADataFolder) { return Join(ADataFolder, "firebird/lock"); }

namespace {

std::string OrEmptyText(const char* AText) { return AText ? std::string(AText) : std::string(); }

// Whether `AFolder` can serve as the runtime folder of the account `AUid`: made when
// missing (mode `AMode`), a real folder of that account that no one else may change.
// `AWhy` tells what is wrong with it otherwise.
bool UsableRuntimeFolder(const std::string& AFolder, uid_t AUid, mode_t AMode, std::string& AWhy) {
  if (::mkdir(AFolder.c_str(), AMode) != 0 && errno != EEXIST) {
    AWhy = "cannot create " + AFolder + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(AFolder.c_str(), &st) != 0) {
    AWhy = "cannot read " + AFolder + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    AWhy = AFolder + " is a symbolic link or no folder";
    return false;
  }
  if (st.st_uid != AUid) {
    AWhy = AFolder + " belongs to another account";
    return false;
  }
  if ((st.st_mode & 07777) != AMode && ::chmod(AFolder.c_str(), AMode) != 0) {
    AWhy = "cannot change the mode of " + AFolder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

pid_t ProcessUsingFolder(const std::string& AFolder) {
  // The system names open and mapped files by their paths without links.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::path(WithoutTrailingSlash(AFolder)), ec);
  const std::string prefix = WithoutTrailingSlash(ec ? AFolder : real.string()) + "/";
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::error_code fdError;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
      std::error_code linkError;
      const std::string target = fs::read_symlink(fd.path(), linkError).string();
      if (!linkError && target.starts_with(prefix)) return pid;
    }
    std::ifstream maps(process.path() / "maps");
    std::string line;
    while (std::getline(maps, line))
      if (line.find(" " + prefix) != std::string::npos) return pid;
  }
  return 0;
}

bool FolderInMemory(const std::string& AFolder) {
  struct statfs fs {};
  if (::statfs(AFolder.c_str(), &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

std::string PrepareRuntimeFolder(uid_t AEffectiveUid, std::string_view AXdgRuntimeDir, std::string_view ARunFolder,
                                 std::string_view AShmFolder) {
  // The candidates in order of preference: the folder to make, its parent, the owner and mode.
  struct TCandidate {
    std::string Folder, Parent;
    uid_t Owner;
    mode_t Mode;
  };
  std::vector<TCandidate> candidates;
  std::vector<std::string> tried;
  if (AEffectiveUid == 0) candidates.push_back({Join(ARunFolder, "quarn"), std::string(ARunFolder), 0, 0711});
  if (!AXdgRuntimeDir.empty() && AXdgRuntimeDir.front() == '/') {
    const std::string xdg = WithoutTrailingSlash(std::string(AXdgRuntimeDir));
    struct stat st {};
    // The variable may be left over from another session: only a folder of this account.
    if (::lstat(xdg.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == AEffectiveUid &&
        (st.st_mode & 022) == 0)
      // As root, the web server's account passes through it to its lock folder (as through
      // /run/quarn).
      candidates.push_back({xdg + "/quarn", xdg, AEffectiveUid, static_cast<mode_t>(AEffectiveUid == 0 ? 0711 : 0700)});
    else
      tried.push_back("XDG_RUNTIME_DIR (" + xdg + ") is no folder of this account");
  }
  std::error_code ec;
  const std::string shm =
      fs::is_directory(AShmFolder, ec) ? std::string(AShmFolder) : fs::temp_directory_path(ec).string();
  // Root's, like /run/quarn, lets the web server's account pass through to its lock folder.
  candidates.push_back({WithoutTrailingSlash(shm) + "/quarn-" + std::to_string(AEffectiveUid), shm, AEffectiveUid,
                        static_cast<mode_t>(AEffectiveUid == 0 ? 0711 : 0700)});
  // A folder in memory first (a /run that lies on a disk volume, as in some containers, is
  // passed over for /dev/shm); when none is, the first that can be used (the launcher says
  // so at start).
  const auto inMemory = [](const TCandidate& ACandidate) { return FolderInMemory(ACandidate.Parent); };
  for (const bool memoryOnly : {true, false})
    for (const TCandidate& c : candidates) {
      if (memoryOnly && !inMemory(c)) continue;
      if (!memoryOnly && inMemory(c)) continue;  // tried already
      std::string why;
      if (UsableRuntimeFolder(c.Folder, c.Owner, c.Mode, why)) return c.Folder;
      tried.push_back(why);
    }
  std::string reasons;
  for (const std::string& reason : tried) reasons += (reasons.empty() ? "" : "; ") + reason;
  throw EStandAloneError("No runtime folder for the database engine's lock files can be used (" + reasons + ")");
}

void CheckEngineLockRoom(const std::string& ALockFolder, uint64_t ANeeded) {
  struct statvfs vfs {};
  if (::statvfs(ALockFolder.c_str(), &vfs) != 0) return;
  const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  if (free >= ANeeded) return;
  throw EStandAloneError("The database engine's shared memory has no room: the volume of its lock folder " +
                         ALockFolder + " has " + std::to_string(free >> 10) + " KiB free, and the engine needs " +
                         std::to_string(ANeeded >> 20) + " MiB; free space there and start again");
}

std::string FirebirdLockFolderIn(std::string_view ARuntimeFolder, std::string_view ADataFolder) {
  // FNV-1a over the data folder's path as given (without a trailing "/").
  const std::string data = WithoutTrailingSlash(std::string(ADataFolder));
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return Join(ARuntimeFolder, std::string("firebird-lock-") + hex);
}

void LinkFirebirdLockFolder(const std::string& ALinkName, const std::string& ALockFolder) {
  const std::string link = WithoutTrailingSlash(ALinkName);
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // The lock folder of an earlier version. Its files are of no use once no engine has
    // them: the engine makes them again in the new folder.
    if (const pid_t user = ProcessUsingFolder(link))
      throw EStandAloneError("The process " + std::to_string(user) + " uses the database engine's lock files in " +
                             link + "; stop it and start again");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(link, ec)) {
      if (!entry.is_regular_file(ec) && !entry.is_symlink(ec))
        throw EStandAloneError(link + " holds " + entry.path().filename().string() +
                               ", which is not a lock file; remove it and start again");
    }
    fs::remove_all(link, ec);
    if (ec) throw EStandAloneError("Cannot remove the old lock folder " + link + ": " + ec.message());
  }
  ReplaceWithLink(link, WithoutTrailingSlash(ALockFolder));
}

size_t ClearFirebirdLockFolder(const std::string& ALockFolder) {
  const std::string lock = WithoutTrailingSlash(ALockFolder);
  const int folder = ::open(lock.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return 0;
  struct TFile {
    std::string Name;
    int Fd = -1;
  };
  std::vector<TFile> files;
  // Every lock taken here is let go with its file, whatever happens.
  struct TRelease {
    int Folder;
    std::vector<TFile>& Files;
    ~TRelease() {
      for (const TFile& f : Files)
        if (f.Fd >= 0) ::close(f.Fd);
      ::close(Folder);
    }
  } release{folder, files};
  std::error_code ec;
  for (auto it = fs::directory_iterator(lock, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    const std::string name = it->path().filename().string();
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
    files.push_back({name});
  }
  if (ec) return 0;
  // The start lock first, then the files the engine maps.
  std::stable_partition(files.begin(), files.end(), [](const TFile& f) { return f.Name == cEngineStartLockFile; });
  for (TFile& f : files) {
    f.Fd = ::openat(folder, f.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (f.Fd < 0 || ::flock(f.Fd, LOCK_EX | LOCK_NB) != 0) return 0;
  }
  // With the locks held, no engine starts to use a file: one that has a file open or mapped
  // (the start lock, say, which holds no lock) already uses the folder. (A look at every
  // process takes some tens of milliseconds; it is done once.)
  if (ProcessUsingFolder(lock)) return 0;
  size_t removed = 0;
  for (const TFile& f : files)
    if (f.Name != cEngineStartLockFile && ::unlinkat(folder, f.Name.c_str(), 0) == 0) ++removed;
  return removed;
}

std::string ComposeFirebirdConf(int32_t ACachePages) {
  // The settings must stay alike to those tests/firebird/make-root.sh writes for the tests
  // (StandAloneServer_test compares them).
  const int32_t pages = std::clamp(ACachePages, cMinFirebirdCachePages, cMaxFirebirdCachePages);
  return "# Private Firebird configuration of Quarn (made by quarn-server at every start).\n"
         "ServerMode = SuperClassic\n"
         "Providers = Engine12, Remote, Loopback\n"
         "# Embedded use only: no network listener is ever started from here.\n"
         "RemoteBindAddress = 127.0.0.1\n"
         "UdfAccess = None\n"
         "ExternalFileAccess = None\n"
         "# Each attachment has a page cache of its own (SuperClassic): pages a cache.\n"
         "DefaultDbCachePages = " +
         std::to_string(pages) + "\n";
}

void MakeFirebirdRoot(const std::string& ARootFolder, const std::string& ASystemFolder, gid_t AReaderGroup,
                      int32_t ACachePages) {
  const std::string root = WithoutTrailingSlash(ARootFolder);
  const std::string system = WithoutTrailingSlash(ASystemFolder);
  CheckConfigPath("The Firebird root", root);
  CheckConfigPath("The system's Firebird folder", system);
  MakeRealFolder(root);
  // Only the launcher's account may change what the engine reads from here; only it and
  // the reading group read it.
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) throw EStandAloneError("Cannot read " + root + ": " + std::strerror(errno));
  if (st.st_uid != ::geteuid())
    throw EStandAloneError("The Firebird root " + root + " belongs to another account; remove it and start again");
  const bool shared = AReaderGroup != static_cast<gid_t>(-1);
  SetGroupAndMode(root, AReaderGroup, shared ? 0750 : 0700);

  for (std::string_view entry : cFirebirdRootLinks) {
    const std::string target = Join(system, entry);
    const std::string link = Join(root, entry);
    struct stat targetStat {};
    if (::stat(target.c_str(), &targetStat) == 0) {
      ReplaceWithLink(link, target);
      continue;
    }
    // Gone from the system's folder (an upgrade): a link of ours to it goes too.
    struct stat linkStat {};
    if (::lstat(link.c_str(), &linkStat) != 0) continue;
    if (!S_ISLNK(linkStat.st_mode)) throw EStandAloneError(link + " is not a symbolic link; remove it and start again");
    if (::unlink(link.c_str()) != 0) throw EStandAloneError("Cannot remove " + link + ": " + std::strerror(errno));
  }
  // What else is in the root (an alias list added by hand, say) the engine reads as the
  // service account: its group reads it, nobody else does.
  const std::string conf = Join(root, "firebird.conf");
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat entry {};
    if (path == conf || ::lstat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) continue;
    SetGroupAndMode(path, AReaderGroup, entry.st_mode & (shared ? 0640 : 0600));
  }
  if (ec) throw EStandAloneError("Cannot read the folder " + root + ": " + ec.message());
  // Written last: firebird.conf is the sign that the root is complete.
  WriteConfigFile(conf, ComposeFirebirdConf(ACachePages), 0600);
  if (shared) SetGroupAndMode(conf, AReaderGroup, 0640);
}

void PrepareFirebirdLockFolder(const std::string& ALockFolder, const TServiceAccount* AAccount) {
  const std::string lock = WithoutTrailingSlash(ALockFolder);
  if (AAccount)
    GiveFolderToAccount(lock, *AAccount);
  else
    MakeRealFolder(lock);
  if (::chmod(lock.c_str(), 0700) != 0)
    throw EStandAloneError("Cannot change the mode of " + lock + ": " + std::strerror(errno));
}

TFirebirdSetup PrepareFirebirdRoot(const std::string& ADataFolder, std::string_view AInheritedRoot,
                                   const TServiceAccount* AAccount, std::span<const std::string_view> ACandidates,
                                   int32_t ACachePages, std::string_view ARuntimeFolder) {
  TFirebirdSetup setup;
  if (!AInheritedRoot.empty()) {
    setup.Inherited = true;
    return setup;
  }
  const std::string system = FindSystemFirebirdFolder(ACandidates);
  if (system.empty()) {
    std::string searched;
    for (std::string_view candidate : ACandidates) searched += (searched.empty() ? "" : ", ") + std::string(candidate);
    setup.Warning = "no Firebird engine (plugins/libEngine12.so) was found in " +
                    (searched.empty() ? std::string("no folder") : searched) +
                    ": the web server starts without a private Firebird root, and the application uses the "
                    "system's Firebird configuration, under which only one process can open an embedded "
                    "database (install firebird3.0-server-core)";
    return setup;
  }
  const std::string data = WithoutTrailingSlash(ADataFolder);
  setup.Root = GetFirebirdRootFolder(data);
  const std::string runtime = ARuntimeFolder.empty() ? PrepareRuntimeFolder(::geteuid(), OrEmptyText(std::getenv("XDG_RUNTIME_DIR")))
                                                     : WithoutTrailingSlash(std::string(ARuntimeFolder));
  setup.LockFolder = FirebirdLockFolderIn(runtime, data);
  MakeFirebirdRoot(setup.Root, system, AAccount ? AAccount->Gid : static_cast<gid_t>(-1), ACachePages);
  PrepareFirebirdLockFolder(setup.LockFolder, AAccount);
  LinkFirebirdLockFolder(GetFirebirdLockFolder(data), setup.LockFolder);
  return setup;
}

std::vector<std::string> ComposeServerEnvironment(std::span<const std::string> AInherited,
                                                  const TServerEnvironment& AValues) {
  std::vector<std::pair<std::string_view, std::string>> set;
  set.emplace_back("QUARN_ROOT_DIRECTORY", AValues.RootDirectory);
  set.emplace_back("QUARN_LOG_DIR", AValues.LogFolder);
  set.emplace_back("QUARN_SERVED_HTTP_PORT", AValues.HttpPort > 0 ? std::to_string(AValues.HttpPort) : "");
  set.emplace_back("QUARN_SERVED_HTTPS_PORT", AValues.HttpsPort > 0 ? std::to_string(AValues.HttpsPort) : "");
  const bool wildcard = AValues.ServedAddress == "0.0.0.0" || AValues.ServedAddress == "*";
  set.emplace_back("QUARN_SERVED_ADDRESS", wildcard ? std::string() : AValues.ServedAddress);
  if (!AValues.FirebirdRoot.empty()) {
    set.emplace_back("FIREBIRD", AValues.FirebirdRoot);
    // The lock folder belongs to the root: an inherited one goes with the inherited root.
    set.emplace_back("FIREBIRD_LOCK", AValues.FirebirdLock);
  }
  set.emplace_back("QUARN_DB_CONNECTIONS", AValues.DataConnections > 0 ? std::to_string(AValues.DataConnections) : "");
  set.emplace_back(cChildRecordVariable, AValues.ChildRecord);
  set.emplace_back(cChildPauseVariable,
                   AValues.RestartPauseSeconds ? std::to_string(*AValues.RestartPauseSeconds) : std::string());
  // The heap keeps a cache of freed blocks per thread for small blocks only, a few of each
  // size: a page of records makes and frees thousands of small blocks (texts, fields,
  // objects), and without the cache each of them takes the arena's lock. Larger blocks and
  // more of them are not kept: with hundreds of request threads, such caches would hold
  // blocks scattered over the shared arenas after a burst, and the free pages around them
  // could not be given back. Settings inherited from the launcher's environment follow, and
  // win.
  std::string tunables(cServerHeapTunables);
  constexpr std::string_view cTunables = "GLIBC_TUNABLES=";
  for (const std::string& entry : AInherited)
    if (entry.size() > cTunables.size() && entry.starts_with(cTunables))
      tunables.append(":").append(entry, cTunables.size());
  set.emplace_back("GLIBC_TUNABLES", tunables);
  auto isSet = [&](std::string_view AEntry) {
    size_t eq = AEntry.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = AEntry.substr(0, eq);
    return std::any_of(set.begin(), set.end(), [&](const auto& AItem) { return AItem.first == name; });
  };
  std::vector<std::string> env;
  env.reserve(AInherited.size() + set.size());
  for (const std::string& entry : AInherited)
    if (!isSet(entry)) env.push_back(entry);
  for (const auto& [name, value] : set)
    if (!value.empty()) env.push_back(std::string(name) + "=" + value);
  return env;
}

// ---------------------------------------------------------------------------------------
// Probe.

pid_t StartServerProcess(const std::vector<std::string>& AArgv, const std::vector<std::string>& AEnv,
                         const sigset_t& ADefaultSignals) {
  if (AArgv.empty()) throw EStandAloneError("Cannot start a program without a name");
  TChildProcessOptions options;
  options.Argv = AArgv;
  options.Environment = AEnv;
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&ADefaultSignals, s) == 1) options.DefaultSignals.push_back(s);
  options.OwnProcessGroup = true;
  // The launcher's end stops the web server, however the launcher ends.
  options.ParentDeathSignal = SIGTERM;
  options.InputFromNull = true;
  int error = 0;
  const pid_t pid = StartChildProcess(options, error);
  if (pid == 0) throw EStandAloneError("Cannot start " + AArgv.front() + ": " + std::strerror(error));
  return pid;
}

namespace {

// The arguments a process was started with; empty when it is gone or cannot be read.
std::vector<std::string> CommandLineOf(const fs::path& AProcess) {
  std::ifstream in(AProcess / "cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// The parent of a process (0 when it is gone).
pid_t ParentProcessOf(pid_t APid) {
  std::ifstream in("/proc/" + std::to_string(APid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || state == 'Z') return 0;
  return parent;
}

std::string PidList(const std::vector<pid_t>& APids) {
  std::string text;
  for (pid_t p : APids) text += (text.empty() ? "" : ", ") + std::to_string(p);
  return text;
}

// Waits until no process runs the configuration, within ASeconds; true when none does.
bool WaitUntilNoneRuns(const std::string& AConfFile, int ASeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
  for (;;) {
    if (ProcessesRunningConfiguration(AConfFile).empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(100 * 1000);
  }
}

}  // namespace

std::vector<pid_t> ProcessesRunningConfiguration(const std::string& AConfFile) {
  std::vector<pid_t> found;
  std::error_code ec;
  // A server started with the file by another path (through a link to its folder, as an
  // earlier version of the launcher wrote it) runs the same file.
  std::error_code realError;
  const fs::path real = fs::weakly_canonical(fs::path(AConfFile), realError);
  const auto same = [&](const std::string& AFile) {
    if (AFile == AConfFile) return true;
    if (realError || AFile.empty() || AFile.front() != '/') return false;
    std::error_code fileError;
    const fs::path file = fs::weakly_canonical(fs::path(AFile), fileError);
    return !fileError && file == real;
  };
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid() || ParentProcessOf(pid) == 0) continue;
    const std::vector<std::string> args = CommandLineOf(process.path());
    for (size_t i = 1; i + 1 < args.size(); ++i)
      if (args[i] == "-f" && same(args[i + 1])) {
        found.push_back(pid);
        break;
      }
  }
  return found;
}

std::vector<pid_t> ProcessesHoldingConnections(std::span<const pid_t> APids, std::span<const int> APorts) {
  // The sockets of the connections: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode".
  std::vector<std::string> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || state == "0A" || inode == "0") continue;  // 0A: listening
      const int port = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
      if (std::find(APorts.begin(), APorts.end(), port) != APorts.end()) sockets.push_back("socket:[" + inode + "]");
    }
  }
  std::vector<pid_t> holding;
  if (sockets.empty()) return holding;
  for (pid_t pid : APids) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code linkError;
      const std::string target = fs::read_symlink(fd.path(), linkError).string();
      if (!linkError && std::find(sockets.begin(), sockets.end(), target) != sockets.end()) {
        holding.push_back(pid);
        break;
      }
    }
  }
  return holding;
}

std::vector<pid_t> ServingProcesses(pid_t AServer, const std::string& AConfFile) {
  std::vector<pid_t> found;
  for (pid_t pid : ProcessesRunningConfiguration(AConfFile))
    if (pid != AServer && ParentProcessOf(pid) == AServer) found.push_back(pid);
  return found;
}

std::string GetChildRecordFileName(std::string_view ADataFolder, std::string_view ALockFolder) {
  return ALockFolder.empty() ? Join(ADataFolder, "logs/children") : Join(ALockFolder, "quarn-children");
}

std::vector<TChildEvent> TChildStartWatch::Read(std::string_view AText) {
  std::vector<TChildEvent> events;
  FPartial.append(AText);
  size_t from = 0;
  for (size_t end; (end = FPartial.find('\n', from)) != std::string::npos; from = end + 1) {
    quarn_child_line line{};
    if (!quarn_child_read_line(FPartial.data() + from, end - from, &line)) continue;
    const pid_t pid = static_cast<pid_t>(line.Pid);
    if (line.Kind == 'B') {
      const pid_t ended = FNewest;
      FNewest = pid;
      FRestarting = line.EndedEarly > 0;
      if (FRestarting) events.push_back({pid, line.EndedEarly, line.PauseMs, ended});
    } else if (pid == FNewest && FRestarting) {
      FRestarting = false;
      events.push_back({pid, 0, 0});
    }
  }
  FPartial.erase(0, from);
  return events;
}

std::string ChildEndInServerLog(std::string_view ALogText, pid_t APid) {
  // "AH00052: child pid 30585 exit signal Segmentation fault (11)"
  const std::string child = "child pid " + std::to_string(APid) + " ";
  const size_t at = ALogText.rfind(child + "exit");
  if (APid <= 0 || at == std::string_view::npos) return {};
  std::string_view how = ALogText.substr(at + child.size());
  how = how.substr(0, std::min<size_t>(how.find('\n'), 200));
  while (!how.empty() && (how.back() == '\r' || how.back() == ' ')) how.remove_suffix(1);
  return std::string(how);
}

bool IsRestartingAnswer(std::string_view AAnswer) {
  const size_t body = AAnswer.find("\r\n\r\n");
  return body != std::string_view::npos &&
         AAnswer.substr(body).find(QUARN_CHILD_PAUSE_ANSWER) != std::string_view::npos;
}

bool SaysRetryLater(std::string_view AAnswer) {
  const size_t body = AAnswer.find("\r\n\r\n");
  std::string head(AAnswer.substr(0, body));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return head.find("\r\nretry-after:") != std::string::npos;
}

std::string AnswerBodyLine(std::string_view AAnswer) {
  const size_t body = AAnswer.find("\r\n\r\n");
  if (body == std::string_view::npos) return {};
  std::string_view rest = AAnswer.substr(body + 4);
  for (;;) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // The web server's pages repeat the status first.
    if (!line.empty() && !(line.size() >= 4 && line.substr(0, 4) == "503 ")) return std::string(line.substr(0, 200));
    if (end == std::string_view::npos) return {};
    rest = rest.substr(end + 1);
  }
}

std::string EndEarlierServer(const std::string& AConfFile, const TEarlierServerWait& AWait) {
  const std::vector<pid_t> earlier = ProcessesRunningConfiguration(AConfFile);
  if (earlier.empty()) return {};
  // The main processes: those whose parent is not one of them. One whose parent is a
  // launcher (this program) is served still: it is not ours to end.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  std::vector<pid_t> mains;
  for (pid_t pid : earlier) {
    const pid_t parent = ParentProcessOf(pid);
    if (std::find(earlier.begin(), earlier.end(), parent) != earlier.end()) continue;
    mains.push_back(pid);
    std::error_code exeError;
    const fs::path parentExe = fs::read_symlink("/proc/" + std::to_string(parent) + "/exe", exeError);
    if (!exeError && !ec && parentExe == self)
      throw EStandAloneError("The web server of this data folder (process " + std::to_string(pid) +
                             ") is run by another launcher (process " + std::to_string(parent) +
                             "); stop that one first");
  }
  const std::string who = "An earlier web server of this data folder (process " + PidList(mains) + ")";
  const auto started = std::chrono::steady_clock::now();
  if (WaitUntilNoneRuns(AConfFile, AWait.EndSeconds)) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    return who + " was still ending; it ended after " + std::to_string(waited.count() + 1) + " s.";
  }
  // Still there: stopped, or hanging. It gets what a launcher's stop sends it.
  for (pid_t pid : ProcessesRunningConfiguration(AConfFile)) {
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
  }
  if (WaitUntilNoneRuns(AConfFile, AWait.TerminateSeconds))
    return who + " did not end within " + std::to_string(AWait.EndSeconds) + " s; it was stopped (SIGTERM).";
  for (pid_t pid : ProcessesRunningConfiguration(AConfFile)) ::kill(pid, SIGKILL);
  if (WaitUntilNoneRuns(AConfFile, AWait.KillSeconds))
    return who + " did not end within " + std::to_string(AWait.EndSeconds + AWait.TerminateSeconds) +
           " s, nor on SIGTERM; it was killed (SIGKILL).";
  throw EStandAloneError(who + " does not end, even on SIGKILL (processes " +
                         PidList(ProcessesRunningConfiguration(AConfFile)) + "); end it and start again");
}

int ProbeHttp(const std::string& AAddress, int32_t APort, const std::string& APath, int ATimeoutMs,
              std::string* AAnswer) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ATimeoutMs);
  auto remaining = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<int64_t>(left, 0));
  };

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(APort));
  if (inet_pton(AF_INET, AAddress.c_str(), &addr.sin_addr) != 1) return 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return 0;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining()) <= 0) return 0;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return 0;
  }
  const std::string request = "GET " + APath + " HTTP/1.0\r\nHost: " + AAddress + ":" + std::to_string(APort) +
                              "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining()) <= 0) return 0;
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return 0;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[1024];
  // The status line; with AAnswer, the rest up to the close.
  while (answer.size() < 4096 && (AAnswer || answer.find("\r\n") == std::string::npos)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remaining()) <= 0) break;
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, 4096 - answer.size()), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  if (answer.find("\r\n") == std::string::npos) return 0;
  if (AAnswer) *AAnswer = answer;
  // "HTTP/1.x NNN ..."
  if (answer.size() < 12 || answer.compare(0, 7, "HTTP/1.") != 0 || answer[8] != ' ') return 0;
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return 0;
    status = status * 10 + (answer[i] - '0');
  }
  return status;
}

}  // namespace quarn
