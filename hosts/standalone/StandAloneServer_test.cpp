// The stand-alone server's units: the configuration it writes, the ports it picks, the
// settings file, the service account, the web server's process, and the launcher's command
// line.
#include "hosts/standalone/StandAloneServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "hosts/standalone/StandAloneLauncher.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;

using test_support::TempDir;
using test_support::WriteFile;

// The whole st_mode comes back, type bits included, so callers mask it with 07777 for the
// permissions or hand it to S_ISDIR for the type. lstat makes a link report itself and not its
// target. A path that cannot be read gives 0, which no expected mode in these tests equals, so a
// missing entry shows up as a failed comparison.
mode_t ModeOf(const std::string& APath) {
  struct stat st {};
  return ::lstat(APath.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A listening socket on the loop-back address; port 0 takes a free one.
class Listener {
 public:
  // A failed bind or listen does not throw: it leaves fd_ at -1 and port_ at 0, so a test that
  // needs the socket asserts Fd() >= 0 before it uses Port().
  explicit Listener(int APort = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // With SO_REUSEADDR a port whose old connections still linger in TIME_WAIT can be bound again.
    // It does not let two listeners share a port on Linux, so a held port still counts as busy.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(APort));
    // The socket has to listen, not just be bound. With a backlog of 8 the kernel completes a
    // client's connection before anybody calls accept, and the probe test with a silent server
    // depends on that.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      // Marks the object as holding nothing, so that the destructor does not close the descriptor
      // a second time.
      fd_ = -1;
      return;
    }
    // Reads the address back because for port 0 the kernel picks the number at bind; without this
    // Port() would answer 0.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  // May be called more than once and before the destructor: fd_ goes to -1 after the first call,
  // so a descriptor number that has meanwhile been given to something else is not closed by
  // mistake. port_ keeps its value, so Port() still tells which port was held.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Fd() const { return fd_; }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The valid base that the tests copy and change one value at a time. It names no certificate, so
// HTTPS is off and one Listen line is written. None of these paths is touched by composing text;
// tests that write files move the folders through SettingsIn.
TApacheSettings PlainSettings() {
  TApacheSettings s;
  // The trailing slash is part of the test: the expected texts and GetServerRoot show the root
  // without it.
  s.RootDirectory = "/srv/quarn/root/";
  s.DataFolder = "/srv/quarn/data";
  s.ConfigFolder = "/srv/quarn/data/run";
  s.HttpPort = 8080;
  // The thread settings in the expected text derive from this number: ThreadLimit, ThreadsPerChild
  // and MaxRequestWorkers are 500 and MaxSpareThreads is 500 + 1 = 501.
  s.ThreadsPerChild = 500;
  s.ApacheModulesFolder = "/usr/lib/apache2/modules";
  s.ModQuarnFile = "/opt/quarn/lib/mod_quarn.so";
  s.MIMETypes = {{"text/html", "htm"}, {"text/css", "css"}};
  return s;
}

// The exact text for PlainSettings. Values start in column 29 because the longest directive name,
// GracefulShutdownTimeout, has 23 characters and 6 blanks follow it. A closing line such as
// </Directory> has no value and is still padded to that column, hence its trailing blanks. A new
// directive with a longer name shifts each line of this text.
const char* const cPlainConf =
    "# The web server's configuration for the Quarn catalog /srv/quarn/root,\n"
    "# written by quarn-server at every start. To configure the server by hand, put an\n"
    "# httpd.conf into the catalog root: it is then used as it is.\n"
    "ServerRoot                   \"/srv/quarn/data/run\"\n"
    "DefaultRuntimeDir            \"/srv/quarn/data/run\"\n"
    "PidFile                      \"/srv/quarn/data/run/httpd.pid\"\n"
    "LoadModule                   mpm_event_module \"/usr/lib/apache2/modules/mod_mpm_event.so\"\n"
    "LoadModule                   authz_core_module \"/usr/lib/apache2/modules/mod_authz_core.so\"\n"
    "LoadModule                   mime_module \"/usr/lib/apache2/modules/mod_mime.so\"\n"
    "LoadModule                   reqtimeout_module \"/usr/lib/apache2/modules/mod_reqtimeout.so\"\n"
    "LoadModule                   quarn_module \"/opt/quarn/lib/mod_quarn.so\"\n"
    "Listen                       127.0.0.1:8080\n"
    "ServerName                   127.0.0.1\n"
    "QuarnRootDirectory           \"/srv/quarn/root\"\n"
    "DocumentRoot                 \"/srv/quarn/data/run/htdocs\"\n"
    "TypesConfig                  \"/srv/quarn/data/run/mime.types\"\n"
    "ErrorLog                     \"|'/usr/bin/rotatelogs' -f -n 10 -L '/srv/quarn/data/run/error.log' "
    "'/srv/quarn/data/run/logs/error.log' 10M\"\n"
    "CustomLog                    \"|'/usr/bin/rotatelogs' -f -n 10 -L '/srv/quarn/data/run/access.log' "
    "'/srv/quarn/data/run/logs/access.log' 10M\" quarn\n"
    "<Directory                   \"/\">\n"
    "    Options                  None\n"
    "    AllowOverride            None\n"
    "    Require                  all denied\n"
    "</Directory>                 \n"
    "<Location                    \"/\">\n"
    "    SetHandler               quarn\n"
    "    Require                  all granted\n"
    "</Location>                  \n"
    "Timeout                      30\n"
    "KeepAlive                    On\n"
    "MaxKeepAliveRequests         100\n"
    "KeepAliveTimeout             5\n"
    "RequestReadTimeout           header=20-40,MinRate=500 body=20-600,MinRate=500\n"
    "LimitRequestBody             0\n"
    "ServerLimit                  1\n"
    "StartServers                 1\n"
    "ThreadLimit                  500\n"
    "ThreadsPerChild              500\n"
    "MaxRequestWorkers            500\n"
    "MinSpareThreads              1\n"
    "MaxSpareThreads              501\n"
    "MaxConnectionsPerChild       0\n"
    "GracefulShutdownTimeout      30\n"
    "MaxMemFree                   32\n"
    "UseCanonicalName             Off\n"
    "HostnameLookups              Off\n"
    "TraceEnable                  Off\n"
    "LogLevel                     warn reqtimeout:info\n"
    "LogFormat                    \"%h %l %u %t \\\"%m %U %H\\\" %>s %b \\\"%{User-Agent}i\\\"\" quarn\n"
    "ServerSignature              On\n";

// PlainSettings with TLS, a wildcard address and a service account. Naming the certificate pair is
// what turns HTTPS on, so this case covers the second Listen line, the TLS modules and the virtual
// host.
TApacheSettings TlsSettings() {
  TApacheSettings s = PlainSettings();
  s.ListenAddress = "0.0.0.0";
  s.HttpsPort = 9443;
  s.ThreadsPerChild = 20;
  // A relative certificate name is resolved against the catalog root, so the expected text holds
  // /srv/quarn/root/tls/server.crt. The key below is absolute and stays as it is.
  s.CertificateFile = "tls/server.crt";
  s.CertificateKeyFile = "/etc/quarn/server.key";
  s.User = "quarn";
  s.Group = "quarn";
  return s;
}

// The exact text for TlsSettings. Beyond the plain text it has the socache_shmcb and ssl modules,
// the https Listen, User and Group, a handshake deadline, and a virtual host with a request log of
// its own. The value column is 31 here: the longest name is the indented SSLCertificateKeyFile, 4
// blanks + 21 characters = 25, plus the 6 blanks of the gap. With 20 threads MaxSpareThreads
// becomes 21.
const char* const cTlsConf =
    "# The web server's configuration for the Quarn catalog /srv/quarn/root,\n"
    "# written by quarn-server at every start. To configure the server by hand, put an\n"
    "# httpd.conf into the catalog root: it is then used as it is.\n"
    "ServerRoot                     \"/srv/quarn/data/run\"\n"
    "DefaultRuntimeDir              \"/srv/quarn/data/run\"\n"
    "PidFile                        \"/srv/quarn/data/run/httpd.pid\"\n"
    "LoadModule                     mpm_event_module \"/usr/lib/apache2/modules/mod_mpm_event.so\"\n"
    "LoadModule                     authz_core_module \"/usr/lib/apache2/modules/mod_authz_core.so\"\n"
    "LoadModule                     mime_module \"/usr/lib/apache2/modules/mod_mime.so\"\n"
    "LoadModule                     reqtimeout_module \"/usr/lib/apache2/modules/mod_reqtimeout.so\"\n"
    "LoadModule                     socache_shmcb_module \"/usr/lib/apache2/modules/mod_socache_shmcb.so\"\n"
    "LoadModule                     ssl_module \"/usr/lib/apache2/modules/mod_ssl.so\"\n"
    "LoadModule                     quarn_module \"/opt/quarn/lib/mod_quarn.so\"\n"
    "Listen                         0.0.0.0:8080\n"
    "Listen                         0.0.0.0:9443 https\n"
    "ServerName                     0.0.0.0\n"
    "User                           quarn\n"
    "Group                          quarn\n"
    "QuarnRootDirectory             \"/srv/quarn/root\"\n"
    "DocumentRoot                   \"/srv/quarn/data/run/htdocs\"\n"
    "TypesConfig                    \"/srv/quarn/data/run/mime.types\"\n"
    "ErrorLog                       \"|'/usr/bin/rotatelogs' -f -n 10 -L '/srv/quarn/data/run/error.log' "
    "'/srv/quarn/data/run/logs/error.log' 10M\"\n"
    "CustomLog                      \"|'/usr/bin/rotatelogs' -f -n 10 -L '/srv/quarn/data/run/access.log' "
    "'/srv/quarn/data/run/logs/access.log' 10M\" quarn\n"
    "<Directory                     \"/\">\n"
    "    Options                    None\n"
    "    AllowOverride              None\n"
    "    Require                    all denied\n"
    "</Directory>                   \n"
    "<Location                      \"/\">\n"
    "    SetHandler                 quarn\n"
    "    Require                    all granted\n"
    "</Location>                    \n"
    "Timeout                        30\n"
    "KeepAlive                      On\n"
    "MaxKeepAliveRequests           100\n"
    "KeepAliveTimeout               5\n"
    "RequestReadTimeout             handshake=20-40,MinRate=500 header=20-40,MinRate=500 body=20-600,MinRate=500\n"
    "LimitRequestBody               0\n"
    "ServerLimit                    1\n"
    "StartServers                   1\n"
    "ThreadLimit                    20\n"
    "ThreadsPerChild                20\n"
    "MaxRequestWorkers              20\n"
    "MinSpareThreads                1\n"
    "MaxSpareThreads                21\n"
    "MaxConnectionsPerChild         0\n"
    "GracefulShutdownTimeout        30\n"
    "MaxMemFree                     32\n"
    "UseCanonicalName               Off\n"
    "HostnameLookups                Off\n"
    "TraceEnable                    Off\n"
    "LogLevel                       warn reqtimeout:info\n"
    "LogFormat                      \"%h %l %u %t \\\"%m %U %H\\\" %>s %b \\\"%{User-Agent}i\\\"\" quarn\n"
    "ServerSignature                On\n"
    "SSLProtocol                    -all +TLSv1.2 +TLSv1.3\n"
    "SSLSessionCache                \"shmcb:/srv/quarn/data/run/ssl_scache(512000)\"\n"
    "<VirtualHost                   0.0.0.0:9443>\n"
    "    SSLEngine                  on\n"
    "    SSLCertificateFile         \"/srv/quarn/root/tls/server.crt\"\n"
    "    SSLCertificateKeyFile      \"/etc/quarn/server.key\"\n"
    "    CustomLog                  \"|'/usr/bin/rotatelogs' -f -n 10 -L '/srv/quarn/data/run/ssl_request.log' "
    "'/srv/quarn/data/run/logs/ssl_request.log' 10M\" quarn\n"
    "</VirtualHost>                 \n";

// ---------------------------------------------------------------------------------------
// The configuration text.

TEST(HttpdConf, PlainConfigurationIsTheGoldenText) { EXPECT_EQ(ComposeHttpdConf(PlainSettings()), cPlainConf); }

// Both golden texts are compared byte for byte, so a change to a directive, to its place or to the
// alignment has to be made in the expected text too.
TEST(HttpdConf, TlsConfigurationIsTheGoldenText) { EXPECT_EQ(ComposeHttpdConf(TlsSettings()), cTlsConf); }

// Checks the alignment rule from the directive list itself instead of from a fixed text, so it
// holds for whatever directives the settings produce. FormatDirectives has to write one line per
// directive, in the order of the list.
TEST(HttpdConf, ValuesStartInOneColumnOnEveryLine) {
  for (const TApacheSettings& settings : {PlainSettings(), TlsSettings()}) {
    std::vector<TDirective> directives = HttpdConfDirectives(settings);
    size_t longest = 0;
    // Names inside a section carry their four blanks of indentation, and those count towards the
    // longest name.
    for (const auto& d : directives) longest = std::max(longest, d.first.size());
    std::istringstream lines(FormatDirectives(directives));
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
      // Pairs the line with the directive at the same index; the check after the loop then catches
      // directives that got no line.
      const auto& [name, value] = directives[count++];
      // The length is the padded name plus the value, also when the value is empty. It is an
      // ASSERT because the substr calls below need a line at least that long.
      ASSERT_EQ(line.size(), longest + 6 + value.size()) << line;
      EXPECT_EQ(line.substr(0, name.size()), name);
      // For a directive without a value nothing but blanks follows the name, so the search finds
      // no character and gives npos.
      EXPECT_EQ(line.find_first_not_of(' ', name.size()), value.empty() ? std::string::npos : longest + 6) << line;
      EXPECT_EQ(line.substr(longest + 6), value);
    }
    EXPECT_EQ(count, directives.size());
  }
}

// The two lines appear together or not at all, according to whether an account is set. The line
// break in front of the searched name makes sure that it starts a line and is not found inside
// another directive.
TEST(HttpdConf, UserAndGroupLinesOnlyForTheServiceAccount) {
  struct Case {
    std::string user, group;
    bool lines;
  };
  // The empty pair stands for a start without a service account; the other two pairs show that the
  // names are written as given and are not tied to one account.
  for (const Case& c : std::vector<Case>{{"", "", false}, {"quarn", "quarn", true}, {"nobody", "nogroup", true}}) {
    TApacheSettings s = PlainSettings();
    s.User = c.user;
    s.Group = c.group;
    std::string text = ComposeHttpdConf(s);
    EXPECT_EQ(text.find("\nUser ") != std::string::npos, c.lines) << c.user;
    EXPECT_EQ(text.find("\nGroup ") != std::string::npos, c.lines) << c.user;
    if (c.lines) {
      // The blanks belong to the check: with the plain settings a value starts in column 29, so
      // User is followed by 25 blanks and Group by 24.
      EXPECT_NE(text.find("\nUser                         " + c.user + "\n"), std::string::npos) << c.user;
      EXPECT_NE(text.find("\nGroup                        " + c.group + "\n"), std::string::npos) << c.user;
    }
  }
  TApacheSettings s = PlainSettings();
  // The refusal already comes from HttpdConfDirectives, before any text is put together.
  s.User = "quarn";  // a user without a group
  EXPECT_THROW(HttpdConfDirectives(s), EStandAloneError);
}

// The values end up inside a configuration file, partly in quotes and partly inside a command for
// the log program, so a line break, a quote or a variable could add directives or alter a path.
// Each case starts from settings that are known to compose and makes one change, so the exception
// can be put down to that change.
TEST(HttpdConf, RefusesValuesThatWouldChangeTheConfiguration) {
  struct Case {
    const char* what;
    std::function<void(TApacheSettings&)> change;
  };
  // The single quote and the percent sign are refused where a path goes to the log program: the
  // command puts its arguments in single quotes, and rotatelogs reads a percent sign as a date
  // format. Numbers are tried just outside their range, for example port 0 and 65536, or a
  // keep-alive one second above cMaxTimeoutSeconds.
  const std::vector<Case> cases = {
      {"line break in the root", [](TApacheSettings& s) { s.RootDirectory = "/srv/q\nLoadModule x /tmp/x.so"; }},
      {"carriage return", [](TApacheSettings& s) { s.ConfigFolder = "/srv/run\r"; }},
      {"tab", [](TApacheSettings& s) { s.ModQuarnFile = "/opt/mod\tquarn.so"; }},
      {"quote", [](TApacheSettings& s) { s.RootDirectory = "/srv/\"quarn"; }},
      {"backslash", [](TApacheSettings& s) { s.ApacheModulesFolder = "/usr/lib\\mods"; }},
      {"variable", [](TApacheSettings& s) { s.ConfigFolder = "/srv/${HOME}/run"; }},
      {"relative root", [](TApacheSettings& s) { s.RootDirectory = "srv/quarn"; }},
      {"relative module", [](TApacheSettings& s) { s.ModQuarnFile = "mod_quarn.so"; }},
      {"empty module", [](TApacheSettings& s) { s.ModQuarnFile = ""; }},
      {"key with line break", [](TApacheSettings& s) {
         // The certificate is set as well because a lone certificate or key may be refused for
         // that reason alone; here the line break in the key's name has to be the cause.
         s.CertificateFile = "/etc/c.crt";
         s.CertificateKeyFile = "/etc/k.key\nUser root";
       }},
      {"certificate without key", [](TApacheSettings& s) { s.CertificateFile = "/etc/c.crt"; }},
      {"host name as address", [](TApacheSettings& s) { s.ListenAddress = "localhost"; }},
      {"address with port", [](TApacheSettings& s) { s.ListenAddress = "127.0.0.1:80"; }},
      {"port 0", [](TApacheSettings& s) { s.HttpPort = 0; }},
      {"port 65536", [](TApacheSettings& s) { s.HttpPort = 65536; }},
      {"same ports", [](TApacheSettings& s) {
         // The pair turns HTTPS on, so that both ports would be listened on and the equal numbers
         // are a real clash.
         s.CertificateFile = "/etc/c.crt";
         s.CertificateKeyFile = "/etc/k.key";
         s.HttpsPort = s.HttpPort;
       }},
      {"no threads", [](TApacheSettings& s) { s.ThreadsPerChild = 0; }},
      {"no timeout", [](TApacheSettings& s) { s.Timeouts.Timeout = 0; }},
      {"endless keep-alive", [](TApacheSettings& s) { s.Timeouts.KeepAlive = cMaxTimeoutSeconds + 1; }},
      {"no header deadline", [](TApacheSettings& s) { s.Timeouts.Header = 0; }},
      {"negative body deadline", [](TApacheSettings& s) { s.Timeouts.Body = -5; }},
      {"no minimum rate", [](TApacheSettings& s) { s.Timeouts.MinRate = 0; }},
      {"no log files", [](TApacheSettings& s) { s.LogFileCount = 0; }},
      {"log files of no size", [](TApacheSettings& s) { s.LogFileSizeMB = 0; }},
      {"relative rotation program", [](TApacheSettings& s) { s.RotateLogsProgram = "rotatelogs"; }},
      {"rotation program with a quote", [](TApacheSettings& s) { s.RotateLogsProgram = "/opt/it's/rotatelogs"; }},
      {"rotation program with a line break", [](TApacheSettings& s) { s.RotateLogsProgram = "/bin/x\nUser root"; }},
      {"quote for the rotation program", [](TApacheSettings& s) { s.ConfigFolder = "/srv/it's/run"; }},
      {"date format for the rotation program", [](TApacheSettings& s) { s.ConfigFolder = "/srv/%Y/run"; }},
      {"user with blank", [](TApacheSettings& s) {
         // The group is valid and present, so the refusal comes from the blank in the user's name
         // and not from a missing group.
         s.User = "quarn x";
         s.Group = "quarn";
       }},
  };
  for (const Case& c : cases) {
    // Fresh settings for each case, so that one case's change does not reach the next.
    TApacheSettings s = PlainSettings();
    c.change(s);
    EXPECT_THROW(ComposeHttpdConf(s), EStandAloneError) << c.what;
  }
}

// The directives named `AName` (values only), in order.
std::vector<std::string> ValuesOf(const std::vector<TDirective>& ADirectives, const std::string& AName) {
  // The name is compared whole, indentation included: "CustomLog" finds the server's own request
  // log, and the virtual host's has to be asked for as "    CustomLog". A name that does not occur
  // gives an empty list.
  std::vector<std::string> values;
  for (const auto& [name, value] : ADirectives)
    if (name == AName) values.push_back(value);
  return values;
}

// Gives each timeout a different number, so that two values written to each other's directive
// would be noticed.
TEST(HttpdConf, TimeoutsFollowTheSettings) {
  TApacheSettings s = PlainSettings();
  s.Timeouts.Timeout = 45;
  s.Timeouts.KeepAlive = 3;
  s.Timeouts.Header = 7;
  s.Timeouts.Body = 9;
  s.Timeouts.MinRate = 1000;
  std::vector<TDirective> d = HttpdConfDirectives(s);
  EXPECT_EQ(ValuesOf(d, "Timeout"), std::vector<std::string>{"45"});
  EXPECT_EQ(ValuesOf(d, "KeepAliveTimeout"), std::vector<std::string>{"3"});
  // The upper ends are derived from the setting: the header deadline doubles (7 gives 7-14) and
  // the body deadline grows thirtyfold (9 gives 9-270). The same rule turns the default 20 into
  // 20-40 and 20-600 in the golden texts. The handshake part is absent because HTTPS is off.
  EXPECT_EQ(ValuesOf(d, "RequestReadTimeout"),
            std::vector<std::string>{"header=7-14,MinRate=1000 body=9-270,MinRate=1000"});
  // The module that reads the deadlines is loaded before the directive.
  auto position = [&](const std::string& AName, const std::string& AValuePrefix) {
    // rfind with start 0 can match at the beginning only, so this asks whether the value starts
    // with the prefix. The first match wins, and -1 says that there is none.
    for (size_t i = 0; i < d.size(); ++i)
      if (d[i].first == AName && d[i].second.rfind(AValuePrefix, 0) == 0) return static_cast<int>(i);
    return -1;
  };
  const int module = position("LoadModule", "reqtimeout_module ");
  // Stops here when the module is missing, because the index is used below after a cast to size_t,
  // where -1 would become a huge number.
  ASSERT_GE(module, 0);
  // The order matters to Apache, which refuses a directive whose module has not been loaded yet. A
  // missing RequestReadTimeout gives -1 and fails this check as well.
  EXPECT_LT(module, position("RequestReadTimeout", "header="));
  EXPECT_NE(d[static_cast<size_t>(module)].second.find("/usr/lib/apache2/modules/mod_reqtimeout.so"),
            std::string::npos);
}

// A graceful stop lets the calls under way end for the stop's bound; without one, none is
// written (the web server's own default waits for them without end).
TEST(HttpdConf, TheGracefulStopIsBoundedByTheStopTimeout) {
  struct Case {
    int32_t StopTimeout;
    std::vector<std::string> Written;
  };
  // Both ends of the accepted range and the default are written as they are; for 0 the list of
  // values is empty, which means that no line exists at all.
  for (const Case& c : std::vector<Case>{{30, {"30"}}, {1, {"1"}}, {cMaxStopTimeoutSeconds, {"3600"}}, {0, {}}}) {
    TApacheSettings s = PlainSettings();
    s.StopTimeout = c.StopTimeout;
    EXPECT_EQ(ValuesOf(HttpdConfDirectives(s), "GracefulShutdownTimeout"), c.Written) << c.StopTimeout;
  }
  // One step outside each end: -1 and 3601. Refusing here keeps a bad number from reaching the web
  // server's file.
  for (const int32_t refused : {-1, cMaxStopTimeoutSeconds + 1}) {
    TApacheSettings s = PlainSettings();
    s.StopTimeout = refused;
    EXPECT_THROW(HttpdConfDirectives(s), EStandAloneError) << refused;
  }
}

// Covers the plain and the TLS settings in one loop, since TLS adds a third log in the virtual
// host. The logs are gathered from the directives and compared with the command expected for each
// log file.
TEST(HttpdConf, LogsAreRotatedAndTheAccessLogHoldsNoQueryString) {
  for (TApacheSettings s : {PlainSettings(), TlsSettings()}) {
    // The blank in the program's path shows why the command puts it in single quotes: without them
    // the path would fall apart into two words.
    s.RotateLogsProgram = "/opt/apache utils/rotatelogs";
    s.LogFileCount = 4;
    s.LogFileSizeMB = 25;
    const std::vector<TDirective> d = HttpdConfDirectives(s);
    std::vector<std::string> logs = ValuesOf(d, "ErrorLog");
    const std::vector<std::string> custom = ValuesOf(d, "CustomLog");
    // The request log of the HTTPS virtual host is indented, so its directive has another name
    // than the server's own and is collected separately.
    const std::vector<std::string> sslCustom = ValuesOf(d, "    CustomLog");
    logs.insert(logs.end(), custom.begin(), custom.end());
    logs.insert(logs.end(), sslCustom.begin(), sslCustom.end());
    // Two logs for plain HTTP (errors and accesses), three with HTTPS. The exact count also
    // excludes a log that goes somewhere unexpected.
    ASSERT_EQ(logs.size(), s.UseHttps() ? 3u : 2u);
    for (const std::string name : {"error.log", "access.log", "ssl_request.log"}) {
      if (!s.UseHttps() && name == "ssl_request.log") continue;
      // The expected command for one log: with 4 files of 25 MB it reads -n 4 and ends in 25M. The
      // link named after -L stays in the configuration folder, while the rotated files go into its
      // logs subfolder.
      const std::string pipe = "\"|'/opt/apache utils/rotatelogs' -f -n 4 -L '/srv/quarn/data/run/" + std::string(name) +
                               "' '/srv/quarn/data/run/logs/" + name + "' 25M\"";
      // A comparison of the start is enough, because request logs carry the name of their format
      // after the command and the error log does not.
      EXPECT_THAT(logs, testing::Contains(testing::StartsWith(pipe))) << name;
    }
    // Every request log uses the one format, which names the path without the query string
    // and leaves out the Referer (the query string of the page before).
    for (const std::string& log : logs) {
      // The error log is left out because it takes no format name.
      if (log.find("/error.log") == std::string::npos) {
        EXPECT_THAT(log, testing::EndsWith("\" quarn")) << log;
      }
    }
    const std::vector<std::string> formats = ValuesOf(d, "LogFormat");
    // A second LogFormat could bring back what the first leaves out, so exactly one is allowed.
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_THAT(formats[0], testing::EndsWith(" quarn"));
    EXPECT_NE(formats[0].find("%U"), std::string::npos);
    // Query strings, cookies and authorization headers can hold secrets, and %r writes the whole
    // request line with its query string. The path is logged by %U instead.
    for (const char* leak : {"%r", "%q", "Referer", "%{Cookie}", "%{Authorization}"})
      EXPECT_EQ(formats[0].find(leak), std::string::npos) << leak;
  }
}

// The two checks share their rules on characters and differ in one point: a path has to be
// absolute as well. So relative/path is refused as a path and accepted as a plain value, and an
// empty text is refused as a value.
TEST(HttpdConf, CheckConfigValue) {
  struct Case {
    std::string value;
    bool path;
    bool ok;
  };
  // The length is given for the text with the NUL byte, since otherwise the string would end in
  // front of it. A dollar sign by itself passes; the form with a brace is refused, because the web
  // server would replace it by a variable.
  const std::vector<Case> cases = {
      {"/srv/quarn data/root", true, true},  {"/srv/quarn-1.2/root_x", true, true}, {"127.0.0.1", false, true},
      {"relative/path", true, false},        {"relative/path", false, true},        {"", false, false},
      {std::string("/a\0b", 4), true, false}, {"/a\x7f", true, false},              {"/a\nb", true, false},
      {"/a\"b", true, false},                {"/a\\b", true, false},                {"/a${X}", true, false},
      {"/a$b", true, true},
  };
  for (const Case& c : cases) {
    // Picks the check by the case's flag; both return nothing and report a refusal by throwing
    // EStandAloneError.
    auto check = [&] { c.path ? CheckConfigPath("v", c.value) : CheckConfigValue("v", c.value); };
    if (c.ok) {
      EXPECT_NO_THROW(check()) << c.value;
    } else {
      EXPECT_THROW(check(), EStandAloneError) << c.value;
    }
  }
}

// One extension per row, so a type with two extensions gives two lines. A malformed row is dropped
// without an error, and the rows around it are kept in their order.
TEST(HttpdConf, MimeTypesKeepCatalogOrderAndSkipMalformedRows) {
  TApacheSettings s = PlainSettings();
  s.MIMETypes = {{"text/html", "htm"},   {"text/html", "html"},          {"image/svg+xml", "svg"},
                 {"bad type", "x"},      {"text/plain", "t xt"},         {"text/x\nLoad", "y"},
                 {"application/vnd.ms-excel", "xls"}, {"noslash", "z"}, {"a/b/c", "w"}};
  // Four of the nine rows remain. Dropped are the type with a blank, the extension with a blank,
  // the type with a line break (which could start a line of its own), the type without a slash and
  // the one with two slashes.
  EXPECT_EQ(ComposeMimeTypes(s),
            "text/html htm\ntext/html html\nimage/svg+xml svg\napplication/vnd.ms-excel xls\n");
}

// Fixes where each file lies. Apart from the manual configuration, which the user keeps in the
// catalog root, the files named here belong to the configuration folder, so other code can find
// them from the settings alone.
TEST(HttpdConf, FileNames) {
  TApacheSettings s = PlainSettings();
  EXPECT_EQ(GetServerRoot(s), "/srv/quarn/root");
  EXPECT_EQ(GetHttpdConfFileName(s), "/srv/quarn/data/run/httpd.conf");
  EXPECT_EQ(GetManualHttpdConfFileName(s), "/srv/quarn/root/httpd.conf");
  EXPECT_EQ(GetMimeTypesFileName(s), "/srv/quarn/data/run/mime.types");
  EXPECT_EQ(GetHttpdPidFileName(s), "/srv/quarn/data/run/httpd.pid");
  EXPECT_EQ(GetHttpdAutoFileName(s), "/srv/quarn/data/run/Index.htm");
  EXPECT_EQ(GetHttpdLockFileName(s), "/srv/quarn/data/run/httpd.lock");
  EXPECT_EQ(GetErrorLogFileName(s), "/srv/quarn/data/run/error.log");
  EXPECT_EQ(GetAccessLogfileName(s), "/srv/quarn/data/run/access.log");
  EXPECT_EQ(GetSSLReqLogFileName(s), "/srv/quarn/data/run/ssl_request.log");
  // The name is joined to the root first and then normalized: tls/../certs/a.crt becomes
  // /srv/root/certs/a.crt. For an absolute name the root plays no part, and just the dot is
  // removed.
  EXPECT_EQ(FormatFileNameForApache("tls/../certs/a.crt", "/srv/root"), "/srv/root/certs/a.crt");
  EXPECT_EQ(FormatFileNameForApache("/etc/./a.key", "/srv/root"), "/etc/a.key");
}

// The first usable Listen line decides. Comments, longer directive names such as ListenBacklog,
// and lines whose value is no valid port are passed over; the name is matched in any case, and a
// trailing protocol or carriage return does no harm.
TEST(HttpdConf, ReadListenAddress) {
  struct Case {
    std::string text;
    bool found;
    std::string address;
    int32_t port;
  };
  // In the fourth text three lines are rejected in turn: another directive, a value that is no
  // number, and port 70000, so 8083 is the answer. The brackets of an IPv6 address are taken off,
  // and a bare port gives an empty address.
  const std::vector<Case> cases = {
      {"Listen 8080\n", true, "", 8080},
      {"# Listen 1\n  listen 10.0.0.1:8081 http\r\nListen 9\n", true, "10.0.0.1", 8081},
      {"Listen [::1]:8082\n", true, "::1", 8082},
      {"ListenBacklog 5\nListen x\nListen 0.0.0.0:70000\nListen 8083\n", true, "", 8083},
      {"ServerName a\n", false, "", 0},
  };
  for (const Case& c : cases) {
    // A start value that no case expects: it proves that the function really writes the empty
    // address for a bare port instead of leaving the variable alone.
    std::string address = "unchanged";
    int32_t port = 0;
    EXPECT_EQ(ReadListenAddress(c.text, address, port), c.found) << c.text;
    // Without a usable line there is nothing to check, so the test sets no rule for the two
    // outputs then.
    if (c.found) {
      EXPECT_EQ(address, c.address) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Writing the files.

TApacheSettings SettingsIn(const std::string& AFolder) {
  // Moves the three folders of the plain settings into the test's own folder. The catalog root is
  // created, as a real catalog would exist; the data and configuration folders are left out so
  // that the code under test has to make them.
  TApacheSettings s = PlainSettings();
  s.RootDirectory = AFolder + "/root";
  s.DataFolder = AFolder + "/data";
  s.ConfigFolder = AFolder + "/data/run";
  fs::create_directories(s.RootDirectory);
  return s;
}

// Covers two starts in a row: the first makes the folders and the files, the second replaces the
// files with the changed port. The file has to hold exactly what ComposeHttpdConf returns, so the
// golden tests speak for the written file too.
TEST(GenerateConfiguration, WritesTheConfigurationTheMimeTypesAndTheDocumentRoot) {
  TempDir temp;
  TApacheSettings s = SettingsIn(temp.Path());
  GenerateApacheConfigurationFile(s);
  EXPECT_EQ(ReadFile(GetHttpdConfFileName(s)), ComposeHttpdConf(s));
  EXPECT_EQ(ReadFile(GetMimeTypesFileName(s)), "text/html htm\ntext/css css\n");
  EXPECT_TRUE(fs::is_directory(GetDocumentRoot(s)));
  // The document root is served by nobody directly, since requests go to the quarn handler; it has
  // to exist for the web server and stays empty.
  EXPECT_TRUE(fs::is_empty(GetDocumentRoot(s)));
  // A second start replaces the files.
  s.HttpPort = 8099;
  GenerateApacheConfigurationFile(s);
  // (The directives' values are aligned after the longest name.)
  const std::string conf = ReadFile(GetHttpdConfFileName(s));
  // Looks for the value with its leading blank and its line end, which works whatever the width of
  // the name column is.
  const size_t port = conf.find(" 127.0.0.1:8099\n");
  ASSERT_NE(port, std::string::npos) << conf;
  // Goes back from the value to the line break before it and takes the first 7 characters of that
  // line, to prove that the port belongs to a Listen directive.
  EXPECT_EQ(conf.substr(conf.rfind('\n', port) + 1, 7), "Listen ") << conf;
  // Nothing else is left in the folder (no temporary files).
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(s.ConfigFolder)) names.insert(e.path().filename().string());
  // The whole set of names is compared, so a leftover temporary file fails the test as well as a
  // missing one.
  EXPECT_EQ(names, (std::set<std::string>{"htdocs", "httpd.conf", "logs", "mime.types"}));
}

// A configuration file gets the mode asked for whatever the umask; one that cannot be put in
// place (a folder holds its name) is said so with the system's reason and leaves nothing.
TEST(GenerateConfiguration, AConfigurationFileHasItsModeOrIsNotWritten) {
  TempDir temp;
  const std::string file = temp.Path() + "/conf/settings.conf";
  // Under umask 077 a plain creation with 0640 would end as 0640 & ~077 = 0600. The mode therefore
  // has to be set explicitly after the file is made, and this umask would show it if that step
  // went missing.
  const mode_t before = ::umask(077);
  WriteConfigFile(file, "one\n", 0640);
  ::umask(before);
  EXPECT_EQ(ReadFile(file), "one\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A replacement takes the mode of the new call and not that of the file it replaces: 0640
  // becomes 0600.
  WriteConfigFile(file, "two\n", 0600);
  EXPECT_EQ(ReadFile(file), "two\n");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string taken = temp.Path() + "/conf/taken";
  fs::create_directory(taken);
  try {
    // A file cannot be renamed over a folder, so the last step of the write fails after the
    // content has been prepared. That makes this the case in which something temporary could be
    // left behind.
    WriteConfigFile(taken, "three\n");
    ADD_FAILURE() << "a folder was replaced by a file";
  } catch (const EStandAloneError& e) {
    // The message names the target that was asked for and gives the system's text for the error,
    // so that an administrator sees the cause.
    EXPECT_EQ(std::string(e.what()), "Cannot write " + taken + ": " + std::strerror(EISDIR));
  }
  EXPECT_TRUE(fs::is_directory(taken));
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(temp.Path() + "/conf")) names.insert(e.path().filename().string());
  // The folder holds the two known names and nothing else, so the failed write removed what it had
  // begun.
  EXPECT_EQ(names, (std::set<std::string>{"settings.conf", "taken"}));
}

// Error and access logs can hold personal data, so a start also narrows what an earlier one left
// open. The test runs through three states of the log folder: left from an earlier start, already
// in use with a series of its own, and replaced by a link.
TEST(GenerateConfiguration, TheWebServersLogFoldersArePrivate) {
  TempDir temp;
  TApacheSettings s = SettingsIn(temp.Path());
  // An earlier start: an open configuration folder, a plain error log written without
  // rotation, and a rotated access log readable by everybody.
  const std::string logs = s.ConfigFolder + "/logs";
  // Creates the configuration folder along with its logs subfolder; both modes are then loosened
  // or left to the umask, so that the expected 0750 has to come from the start itself.
  fs::create_directories(logs);
  ::chmod(s.ConfigFolder.c_str(), 0777);
  std::ofstream(s.ConfigFolder + "/error.log") << "earlier error\n";
  std::ofstream(logs + "/access.log.3") << "earlier access\n";
  ::chmod((s.ConfigFolder + "/error.log").c_str(), 0666);
  ::chmod((logs + "/access.log.3").c_str(), 0644);
  // A name that is the link of a running series (two names) stays where it is.
  std::ofstream(logs + "/access.log") << "current\n";
  // A hard link gives the current log a second name, as rotatelogs does for its -L option. The
  // link count of two is how such a name differs from a plain log of its own, which would be
  // moved.
  ASSERT_EQ(::link((logs + "/access.log").c_str(), (s.ConfigFolder + "/access.log").c_str()), 0);

  // One start does the work: it limits both folders to 0750, moves the plain error log into the
  // series and narrows the files already there to 0640.
  GenerateApacheConfigurationFile(s);
  EXPECT_EQ(GetApacheLogFolder(s), logs);
  EXPECT_EQ(ModeOf(s.ConfigFolder) & 07777, 0750u);
  EXPECT_EQ(ModeOf(logs) & 07777, 0750u);
  // The plain log became the first file of its series; the files lost every right of others.
  EXPECT_FALSE(fs::exists(s.ConfigFolder + "/error.log"));
  EXPECT_EQ(ReadFile(logs + "/error.log"), "earlier error\n");
  EXPECT_EQ(ReadFile(s.ConfigFolder + "/access.log"), "current\n");
  for (const char* f : {"/error.log", "/access.log.3", "/access.log"}) EXPECT_EQ(ModeOf(logs + f) & 07777, 0640u) << f;

  // A log of an earlier version does not replace a series that exists.
  std::ofstream(s.ConfigFolder + "/error.log") << "older\n";
  // The series now has an error.log, so the old plain log must not overwrite it; the content
  // written first has to survive.
  GenerateApacheConfigurationFile(s);
  EXPECT_EQ(ReadFile(logs + "/error.log"), "earlier error\n");

  // The log folder may not be a link.
  fs::remove_all(logs);
  // A link would lead the web server's log files, which are opened with the launcher's rights, to
  // a folder of somebody else's choice. The start therefore stops instead of following it.
  fs::create_directories(temp / "elsewhere");
  fs::create_directory_symlink(temp / "elsewhere", logs);
  EXPECT_THROW(GenerateApacheConfigurationFile(s), EStandAloneError);
}

// The folders keep root as their owner and get the account's group. Members of the group can then
// read the logs, but the 0750 mode gives them no right to add, replace or remove anything.
TEST(GenerateConfiguration, TheServiceAccountsGroupReadsTheWebServersLogs) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another group needs root";
  std::optional<TServiceAccount> nobody = LookupAccount("nobody");
  ASSERT_TRUE(nobody.has_value());
  TempDir temp;
  TApacheSettings s = SettingsIn(temp.Path());
  s.User = nobody->User;
  s.Group = nobody->Group;
  // Made before the start together with one rotated file, to show that existing logs are handed to
  // the group too and not just new ones.
  fs::create_directories(GetApacheLogFolder(s));
  std::ofstream(GetApacheLogFolder(s) + "/error.log.1") << "x";
  GenerateApacheConfigurationFile(s);
  for (const std::string& path : {s.ConfigFolder, GetApacheLogFolder(s), GetApacheLogFolder(s) + "/error.log.1"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_gid, nobody->Gid) << path;
  }
  // New files in the log folder take its group.
  EXPECT_EQ(ModeOf(GetApacheLogFolder(s)) & 07777, 02750u);
  EXPECT_EQ(ModeOf(s.ConfigFolder) & 07777, 0750u);
  const std::string made = GetApacheLogFolder(s) + "/made.log";
  // Created by root, whose own group would otherwise apply; the group found on it comes from the
  // folder's set-group-id bit.
  std::ofstream(made) << "x";
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, nobody->Gid);
  // A group that does not exist cannot be given the folders, so the start fails instead of leaving
  // logs that the account cannot read.
  s.Group = "quarn-no-such-group";
  EXPECT_THROW(GenerateApacheConfigurationFile(s), EStandAloneError);
}

TEST(GenerateConfiguration, AManualConfigurationIsCopiedUnchanged) {
  TempDir temp;
  TApacheSettings s = SettingsIn(temp.Path());
  // The mixed line ends, the non-ASCII bytes and the blank last line would change if the text were
  // parsed and written again, or opened in a text mode that converts line ends.
  const std::string manual = "Listen 8123\r\n# by hand \xC3\xA9\r\nServerName x\r\n\r\n";
  std::ofstream(GetManualHttpdConfFileName(s), std::ios::binary) << manual;
  ::chmod(GetManualHttpdConfFileName(s).c_str(), 0644);
  // The manual file wins over the settings: none of the composed directives may appear in the
  // result, although the settings alone would have given a valid text.
  GenerateApacheConfigurationFile(s);
  EXPECT_EQ(ReadFile(GetHttpdConfFileName(s)), manual);
}

// A hand-written configuration that another account wrote, or could change, is not taken:
// the launcher stops and says so, and the configuration folder gets nothing of it.
TEST(GenerateConfiguration, AManualConfigurationOnlyFromTheLaunchersAccount) {
  // Looked up once for the whole table. A system without this account just leaves out the cases
  // that need another owner.
  const std::optional<TServiceAccount> nobody = LookupAccount("nobody");
  struct Case {
    const char* What;
    mode_t Mode;
    bool OtherOwner;  // belongs to "nobody" (only where the test may give it away)
    bool Link;        // the root holds a link (of the launcher's account) to the file
    bool Taken;
  };
  // Ownership and write rights are judged on the file that is finally read. A link of the
  // launcher's own account is fine when its target is; the same link is refused when everybody may
  // write the target or when it belongs to somebody else.
  const std::vector<Case> cases = {
      {"the owner's only", 0644, false, false, true},
      {"private", 0600, false, false, true},
      {"a link to the owner's file", 0644, false, true, true},
      {"writable by the group", 0664, false, false, false},
      {"writable by everybody", 0646, false, false, false},
      {"a link to a file everybody writes", 0666, false, true, false},
      {"another account's", 0644, true, false, false},
      {"a link to another account's", 0644, true, true, false},
  };
  for (const Case& c : cases) {
    if (c.OtherOwner && (::geteuid() != 0 || !nobody)) continue;  // only root can give a file away
    TempDir temp;
    TApacheSettings s = SettingsIn(temp.Path());
    const std::string manual = "Listen 8123\n# " + std::string(c.What) + "\n";
    // For a link the text goes into a file outside the root, so that the mode and owner set below
    // are those of the target and the root holds nothing but the link.
    const std::string file = c.Link ? temp.Path() + "/elsewhere.conf" : GetManualHttpdConfFileName(s);
    std::ofstream(file, std::ios::binary) << manual;
    // Set explicitly because the umask would take the write bits for the group and others away,
    // and the refused cases depend on them.
    ASSERT_EQ(::chmod(file.c_str(), c.Mode), 0) << c.What;
    if (c.OtherOwner) {
      // Done last on the file, after the content and mode are in place; giving a file away needs
      // root, which the check at the top of the loop ensures.
      ASSERT_EQ(::chown(file.c_str(), nobody->Uid, nobody->Gid), 0) << c.What;
    }
    if (c.Link) fs::create_symlink(file, GetManualHttpdConfFileName(s));
    if (c.Taken) {
      EXPECT_NO_THROW(GenerateApacheConfigurationFile(s)) << c.What;
      EXPECT_EQ(ReadFile(GetHttpdConfFileName(s)), manual) << c.What;
    } else {
      EXPECT_THROW(GenerateApacheConfigurationFile(s), EStandAloneError) << c.What;
      std::error_code ec;
      // Allows two outcomes after a refusal: no configuration at all, or one that differs from the
      // refused text. The error_code form of exists keeps an unreadable folder from throwing here.
      EXPECT_FALSE(fs::exists(GetHttpdConfFileName(s), ec) && ReadFile(GetHttpdConfFileName(s)) == manual) << c.What;
    }
  }
}

// Files such as the pid file and the configuration would otherwise be written wherever the link
// points. The data folder itself is real, so the link at its run entry is the one thing wrong.
TEST(GenerateConfiguration, RefusesAConfigurationFolderThatIsALink) {
  TempDir temp;
  TApacheSettings s = SettingsIn(temp.Path());
  fs::create_directories(temp.Path() + "/elsewhere");
  fs::create_directories(s.DataFolder);
  fs::create_directory_symlink(temp.Path() + "/elsewhere", s.ConfigFolder);
  EXPECT_THROW(GenerateApacheConfigurationFile(s), EStandAloneError);
  // The refusal has to come before the first write: nothing may have been made in the link's
  // target.
  EXPECT_TRUE(fs::is_empty(temp.Path() + "/elsewhere"));
}

// The key may be read by its owner and its group, so 0600, 0640 and 0400 pass. Any right for
// others is refused, including write without read (0602), since somebody who can replace the key
// can choose it.
TEST(GenerateConfiguration, TlsKeyMustBePrivate) {
  TempDir temp;
  TApacheSettings s = SettingsIn(temp.Path());
  s.HttpsPort = 9443;
  s.CertificateFile = "server.crt";  // relative: from the catalog root
  s.CertificateKeyFile = temp.Path() + "/server.key";
  std::ofstream(s.RootDirectory + "/server.crt") << "certificate";
  // The content is no real key; the check looks at the file and its mode and does not parse it.
  std::ofstream(s.CertificateKeyFile) << "key";

  struct Case {
    mode_t mode;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{0600, true}, {0640, true}, {0400, true}, {0644, false}, {0602, false},
                                         {0604, false}}) {
    ::chmod(s.CertificateKeyFile.c_str(), c.mode);
    if (c.ok) {
      EXPECT_NO_THROW(GenerateApacheConfigurationFile(s)) << std::oct << c.mode;
    } else {
      try {
        // Caught by hand instead of with EXPECT_THROW, because the message matters: it has to name
        // the problem and give the exact chmod command with the key's path.
        GenerateApacheConfigurationFile(s);
        ADD_FAILURE() << "a key of mode " << std::oct << c.mode << " was accepted";
      } catch (const EStandAloneError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("can be read or changed by every user"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("chmod 600 " + s.CertificateKeyFile));
      }
    }
  }
  ::chmod(s.CertificateKeyFile.c_str(), 0600);
  // Nothing has been generated since the modes were tried, so this reads the file that those
  // starts wrote. It shows the relative certificate name resolved against the catalog root.
  EXPECT_NE(ReadFile(GetHttpdConfFileName(s)).find("SSLCertificateFile         \"" + s.RootDirectory + "/server.crt\""),
            std::string::npos);

  // Missing files.
  TApacheSettings missing = s;
  // A certificate that does not exist is noticed before the web server starts, where it would
  // otherwise surface as a failed start of another program.
  missing.CertificateFile = "nothing.crt";
  EXPECT_THROW(GenerateApacheConfigurationFile(missing), EStandAloneError);
  missing = s;
  // The certificate is there again, so the missing name of the key is the one fault left.
  missing.CertificateKeyFile.clear();
  EXPECT_THROW(GenerateApacheConfigurationFile(missing), EStandAloneError);
}

// ---------------------------------------------------------------------------------------
// Ports.

TEST(Ports, FallbackRangesAndCommandLine) {
  // The table gives the arguments, the busy ports and the configured pair, and expects the pair
  // that comes out. `checked` tells apart a port that was tested and found free from one that was
  // taken without asking.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::set<int32_t> busy;
    bool https;
    int32_t httpIn, httpsIn;
    int32_t httpOut, httpsOut;
    bool checked;  // whether any port was asked about
  };
  std::set<int32_t> wholeHttpRange;
  // The HTTP fallback range has 100 ports, 9119 to 9218. Leaving 9200 free in it makes the search
  // pass 81 busy ports before it succeeds.
  for (int32_t p = 9119; p <= 9218; ++p) wholeHttpRange.insert(p);
  std::set<int32_t> httpRangeBut9200 = wholeHttpRange;
  httpRangeBut9200.erase(9200);
  // The configured port has to be busy as well, or the search through the range would not begin.
  httpRangeBut9200.insert(80);

  // A port given by -d or -e is taken here even when it is busy, with no port asked about;
  // refusing it is left to CheckGivenPorts. A bare -d counts as no port at all, so the usual
  // search runs, while -dabc changes nothing and also skips the check. HTTPS ports are tested just
  // with TLS on: busy 443 and 9443 then lead to 9444.
  const std::vector<Case> cases = {
      {"free port stays", {}, {}, false, 80, 443, 80, 443, true},
      {"busy port falls back", {}, {80}, false, 80, 443, 9119, 443, true},
      {"first free of the range", {}, httpRangeBut9200, false, 80, 443, 9200, 443, true},
      {"https not checked without TLS", {}, {80, 443}, false, 80, 443, 9119, 443, true},
      {"https falls back with TLS", {}, {443, 9443}, true, 80, 443, 80, 9444, true},
      {"-d sets the port, no check", {"-d8080"}, {8080}, false, 80, 443, 8080, 443, false},
      {"-D in upper case", {"-D8081"}, {8081}, false, 80, 443, 8081, 443, false},
      {"-e sets the https port", {"-e8443"}, {8443}, true, 80, 443, 80, 8443, false},
      {"-d alone changes nothing", {"-d"}, {80}, false, 80, 443, 9119, 443, true},
      {"-d with text: unchanged, no check", {"-dabc"}, {80}, false, 80, 443, 80, 443, false},
      {"-i: nothing", {"-i"}, {80}, false, 80, 443, 80, 443, false},
      {"-U: nothing", {"-U"}, {80}, false, 80, 443, 80, 443, false},
  };
  for (const Case& c : cases) {
    // Both ports go in as configured and are changed in place; the third member says whether HTTPS
    // is served.
    TServerPorts ports{c.httpIn, c.httpsIn, c.https};
    int asked = 0;
    // The injected test replaces real sockets: it answers true for a free port and counts the
    // questions, so the result does not depend on what else runs on the machine.
    CheckXAppPorts(c.args, ports, [&](int32_t p) {
      ++asked;
      return c.busy.count(p) == 0;
    });
    EXPECT_EQ(ports.HttpPort, c.httpOut) << c.what;
    EXPECT_EQ(ports.HttpsPort, c.httpsOut) << c.what;
    EXPECT_EQ(asked > 0, c.checked) << c.what;
  }
}

// A port given with -d or -e is taken as it is: a busy one stops the start, naming it; a free
// one, or one no argument gave (a busy configured port moves), passes.
TEST(Ports, AGivenPortThatIsBusyIsRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::set<int32_t> busy;
    bool https;
    std::string error;  // empty: passes
  };
  // The message repeats the option in lower case, so -D8081 is reported as -d8081. An HTTPS port
  // is not judged without TLS, as nothing would listen on it. With -i the check is passed over
  // even though the port given after it is busy.
  const std::vector<Case> cases = {
      {"-d on a busy port", {"-d8080"}, {8080}, false,
       "Port 8080 given with -d8080 is busy (another program listens on it); give a free port, or --port 8080 to "
       "take the first free one of the fallback ports"},
      {"-D in upper case", {"-D8081"}, {8081}, false, "Port 8081 given with -d8081 is busy"},
      {"-e on a busy port with TLS", {"-e8443"}, {8443}, true, "Port 8443 given with -e8443 is busy"},
      {"-e without TLS", {"-e8443"}, {8443}, false, ""},
      {"-d on a free port", {"-d8080"}, {80}, false, ""},
      {"no -d: the configured port moves elsewhere", {}, {80}, false, ""},
      {"-d alone", {"-d"}, {80}, false, ""},
      {"-i", {"-i", "-d8080"}, {8080}, false, ""},
  };
  for (const Case& c : cases) {
    TServerPorts ports{80, 443, c.https};
    // This call has to come first: it puts the given port into `ports`. CheckGivenPorts then
    // judges that port and changes nothing in the choice.
    CheckXAppPorts(c.args, ports, [&](int32_t p) { return c.busy.count(p) == 0; });
    try {
      CheckGivenPorts(c.args, ports, [&](int32_t p) { return c.busy.count(p) == 0; });
      // Reached when nothing was thrown, which is right for rows without an expected message.
      EXPECT_TRUE(c.error.empty()) << c.what;
    } catch (const EStandAloneError& e) {
      // The start is compared, so one row can spell out the full advice and the others can stop
      // after the port's number.
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.error)) << c.what;
      // Needed beside the comparison above: each text starts with the empty text, so an unexpected
      // refusal would otherwise pass unnoticed.
      EXPECT_FALSE(c.error.empty()) << c.what << ": " << e.what();
    }
  }
  // A port that a real listener holds.
  Listener held;
  ASSERT_GE(held.Fd(), 0);
  TServerPorts ports{80, 443, false};
  // Runs the pair of calls with their default port test against a socket that is really listening,
  // since the table above replaced that test.
  const std::vector<std::string> args{"-d" + std::to_string(held.Port())};
  CheckXAppPorts(args, ports);
  EXPECT_THROW(CheckGivenPorts(args, ports), EStandAloneError);
}

// When the configured port and the whole fallback range are taken, the message names the port that
// was configured, not the last one tried. That is the number an administrator can find in the
// settings.
TEST(Ports, NoFreePortStopsWithTheConfiguredPort) {
  TServerPorts ports{80, 443, false};
  try {
    CheckXAppPorts({}, ports, [](int32_t) { return false; });
    ADD_FAILURE() << "no error";
  } catch (const EStandAloneError& e) {
    EXPECT_STREQ(e.what(), "Port 80 is busy and no alternative port is available; the XApp will now terminate");
  }
  TServerPorts https{80, 443, true};
  try {
    // Port 80 is free here, so HTTP passes; 443 and everything from 9443 up are busy, so the
    // search for HTTPS runs out.
    CheckXAppPorts({}, https, [](int32_t p) { return p != 443 && p < 9443; });
    ADD_FAILURE() << "no error";
  } catch (const EStandAloneError& e) {
    EXPECT_STREQ(e.what(), "Port 443 is busy and no alternative port is available; the XApp will now terminate");
  }
}

// The port test answers that everything is free, so the range of the number can be the sole cause
// of the refusal. 65536 is the first value that does not fit into a port.
TEST(Ports, CommandLinePortOutOfRangeIsRefused) {
  for (const char* arg : {"-d0", "-d70000", "-e65536"}) {
    TServerPorts ports;
    std::vector<std::string> args{arg};
    EXPECT_THROW(CheckXAppPorts(args, ports, [](int32_t) { return true; }), EStandAloneError) << arg;
  }
}

// Uses real listeners and the real PortIsFree. The fallback range is passed in, so the test can
// lay it over ports it holds itself instead of depending on 9119 and its neighbours.
TEST(Ports, AHeldPortIsSkippedForTheNextFreeOne) {
  Listener configured;  // the configured port, taken
  ASSERT_GE(configured.Fd(), 0);
  EXPECT_FALSE(PortIsFree(configured.Port()));

  // A range of two neighbouring ports: the first one held as well, the second one free.
  std::unique_ptr<Listener> first;
  int32_t second = 0;
  // The kernel picks the first port, and its neighbour may be in use, so up to 50 candidates are
  // tried. The loop ends as soon as `second` is set.
  for (int attempt = 0; attempt < 50 && !second; ++attempt) {
    auto candidate = std::make_unique<Listener>();
    // Port 65535 has no neighbour above it, and a listener that failed to open holds nothing.
    if (candidate->Fd() < 0 || candidate->Port() >= 65535) continue;
    if (PortIsFree(candidate->Port() + 1)) {
      second = candidate->Port() + 1;
      // Moving the listener out of the loop keeps its port held; candidates that are not moved are
      // closed at the end of their round.
      first = std::move(candidate);
    }
  }
  ASSERT_NE(second, 0) << "no two neighbouring ports found";
  EXPECT_FALSE(PortIsFree(first->Port()));

  TServerPorts ports{configured.Port(), 443, false};
  // The search starts at the configured port, which is held, goes on to the first of the range,
  // also held, and ends at the second.
  CheckXAppPorts({}, ports, PortIsFree, TPortRange{first->Port(), second}, cHttpsFallbackPorts);
  EXPECT_EQ(ports.HttpPort, second);

  // Only held ports: no port, and the message names the configured one.
  ports = TServerPorts{configured.Port(), 443, false};
  try {
    // The range shrinks to the one port that `first` holds, so nothing is left to take.
    CheckXAppPorts({}, ports, PortIsFree, TPortRange{first->Port(), first->Port()}, cHttpsFallbackPorts);
    ADD_FAILURE() << "no error";
  } catch (const EStandAloneError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Port " + std::to_string(configured.Port()) + " is busy"));
  }
  // A failed search leaves the caller's port as it was configured and does not leave the last
  // candidate in it.
  EXPECT_EQ(ports.HttpPort, configured.Port());

  // Once the configured port is given back, it is used again.
  const int32_t port = configured.Port();
  // Closed before the check so that PortIsFree can bind the port; the number was read beforehand
  // and goes in as the configured one.
  configured.Close();
  ports = TServerPorts{port, 443, false};
  // The fallback is decided anew at each start: with the configured port free, the range is not
  // used although it has a free port.
  CheckXAppPorts({}, ports, PortIsFree, TPortRange{first->Port(), second}, cHttpsFallbackPorts);
  EXPECT_EQ(ports.HttpPort, port);
}

// ---------------------------------------------------------------------------------------
// Settings file and data folder.

TEST(LocalSettings, NameDefaultsAndNoOverwrite) {
  // The settings file lies beside the catalog root and not in it, and a trailing slash on the root
  // makes no difference to the name.
  EXPECT_EQ(GetLocalSettingsFileName("/srv/quarn/root"), "/srv/quarn/LocalQuarn.ini");
  EXPECT_EQ(GetLocalSettingsFileName("/srv/quarn/root/"), "/srv/quarn/LocalQuarn.ini");

  TempDir temp;
  const std::string file = temp.Path() + "/LocalQuarn.ini";
  const std::string data = temp.Path() + "/QuarnData";
  // True means that the file was written by this call; the later calls on an existing name answer
  // false.
  ASSERT_TRUE(WriteDefaultLocalSettings(file, data));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Readable by its owner alone, because database settings are kept in this file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadDataPath(file), data);

  // Each block is searched with its section header and line breaks, so a key that landed in the
  // wrong section would not match. All paths below the data folder derive from the one argument.
  std::string text = ReadFile(file);
  for (const std::string& line : {"[General]\nDataPath=" + data + "\n",
                                  "[DataSource]\nDataSourceType=Firebird\nDatabaseFile=" + data +
                                      "/Data/EmbFirebirdDb.fdb\nUser=SYSDBA\n",
                                  "[Quarn]\nFileStorageType=FileSystem\nRootFolder=" + data + "/Data/Files\n",
                                  std::string("[AccessControl]\nAccessControlType=None\n"),
                                  std::string("[Products]\nZentak Quarn Server=") + QUARN_TEST_PRODUCT_VERSION + "\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // The default names a database user but leaves the password out, so no secret is put into a file
  // by default.
  EXPECT_EQ(text.find("Password"), std::string::npos);

  // An existing file is left as it is.
  std::ofstream(file, std::ios::trunc) << "[General]\nDataPath=/elsewhere\n";
  // False, and the content stays: an administrator's changes survive each later start.
  EXPECT_FALSE(WriteDefaultLocalSettings(file, data));
  EXPECT_EQ(ReadDataPath(file), "/elsewhere");
  // A missing file gives an empty path instead of an error, so a caller can ask before the first
  // run.
  EXPECT_EQ(ReadDataPath(temp.Path() + "/missing.ini"), "");
  // So is a link of the name, even one to nothing: it is not followed.
  const std::string link = temp.Path() + "/Linked.ini";
  // The link's target does not exist, so a check that follows links would take the name for free
  // and create the target through it.
  ASSERT_EQ(::symlink((temp.Path() + "/nowhere.ini").c_str(), link.c_str()), 0);
  EXPECT_FALSE(WriteDefaultLocalSettings(link, data));
  EXPECT_TRUE(fs::is_symlink(link));
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(temp.Path())) names.insert(e.path().filename().string());
  // nowhere.ini is not among the names, so nothing was created through the link, and no temporary
  // file was left either.
  EXPECT_EQ(names, (std::set<std::string>{"LocalQuarn.ini", "Linked.ini"}));
  // A folder that is not there: said so, with the system's reason.
  try {
    // The function does not make the folder: a wrong path is reported with the system's reason
    // instead of being created.
    WriteDefaultLocalSettings(temp.Path() + "/missing/LocalQuarn.ini", data);
    ADD_FAILURE() << "a settings file was written into a missing folder";
  } catch (const EStandAloneError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot write " + temp.Path() + "/missing/LocalQuarn.ini: " + std::strerror(ENOENT));
  }

  // A data folder that cannot be written into the file.
  EXPECT_THROW(ComposeDefaultLocalSettings("/srv/data\n[AccessControl]"), EStandAloneError);
  // A relative data folder would depend on the working directory of whichever process reads the
  // file. The line break above it could add a section, such as one that changes the access
  // control.
  EXPECT_THROW(ComposeDefaultLocalSettings("relative"), EStandAloneError);
}

// ---------------------------------------------------------------------------------------
// Who may reach the server.

TEST(AccessControl, LoopbackAddresses) {
  const std::map<std::string, bool> cases = {
      {"127.0.0.1", true},  {"127.0.0.2", true},     {"127.255.255.254", true}, {"::1", true},
      {"[::1]", true},      {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},      {"::", false},
      {"[::]", false},      {"192.0.2.7", false},    {"10.0.0.1", false},       {"128.0.0.1", false},
      {"126.0.0.1", false}, {"2001:db8::1", false},  {"::ffff:192.0.2.7", false}, {"localhost", false},
      {"127.1", false},     {"", false},             {"127.0.0.1 ", false},
  };
  for (const auto& [address, loopback] : cases) EXPECT_EQ(IsLoopbackAddress(address), loopback) << address;
}

// Without access control the server may be reached from this machine alone. The rule looks at two
// things together, the address and the kind, so the same wildcard address is refused under None
// and accepted under IDSClient.
TEST(AccessControl, NoneListensOnLoopbackOnly) {
  const std::string file = "/srv/quarn/LocalQuarn.ini";
  struct Case {
    std::string address;
    std::string kind;
    bool refused;
  };
  // The kind is compared in any case, and an empty kind is treated like None: a settings file that
  // does not mention access control must not open the server to the network.
  const std::vector<Case> cases = {
      {"0.0.0.0", "None", true},        {"::", "None", true},           {"192.0.2.7", "None", true},
      {"0.0.0.0", "none", true},        {"192.0.2.7", "", true},        {"127.0.0.1", "None", false},
      {"127.0.0.2", "None", false},     {"::1", "None", false},         {"0.0.0.0", "IDSClient", false},
      {"192.0.2.7", "IDSClient", false}, {"::", "IDSClient", false},
  };
  for (const Case& c : cases) {
    if (!c.refused) {
      // The accepted rows end here; the message is of interest just for the refused ones.
      EXPECT_NO_THROW(CheckListenAddressForAccessControl(c.address, c.kind, file)) << c.address << " " << c.kind;
      continue;
    }
    try {
      CheckListenAddressForAccessControl(c.address, c.kind, file);
      ADD_FAILURE() << c.address << " was not refused under \"" << c.kind << "\"";
    } catch (const EStandAloneError& e) {
      // The message names the address and the setting to change, where it is.
      const std::string message = e.what();
      // The text has to let somebody act on it: which address is meant, which key in which section
      // of which file to change, and what is set there now.
      EXPECT_THAT(message, testing::HasSubstr("The address " + c.address + " can be reached from other machines"));
      EXPECT_THAT(message, testing::HasSubstr("the key AccessControlType in the section [AccessControl] of " + file));
      EXPECT_THAT(message, testing::HasSubstr(c.kind.empty() ? "no access control is set"
                                                             : "access control is \"" + c.kind + "\""));
    }
  }
}

// Separates a missing file from one that says nothing: the first gives None, because that is what
// the default file will hold, the second gives an empty text. CheckListenAddressForAccessControl
// refuses a reachable address for both.
TEST(AccessControl, TheKindComesFromTheSettingsFile) {
  TempDir temp;
  const std::string file = temp / "LocalQuarn.ini";
  // Not written yet: the first run writes "None".
  EXPECT_EQ(ReadAccessControlType(file), "None");
  ASSERT_TRUE(WriteDefaultLocalSettings(file, temp / "data"));
  EXPECT_EQ(ReadAccessControlType(file), "None");
  // Section names match in any case, and blanks around the key and the value are dropped, as is
  // common in hand-edited files.
  std::ofstream(file, std::ios::trunc) << "[General]\nDataPath=/d\n\n[accesscontrol]\n AccessControlType = IDSClient \n";
  EXPECT_EQ(ReadAccessControlType(file), "IDSClient");
  std::ofstream(file, std::ios::trunc) << "[General]\nDataPath=/d\n";
  EXPECT_EQ(ReadAccessControlType(file), "");
}

// The account gets the folders it has to write to, with everything already in them, while the data
// folder itself stays with root. Run without root, the test checks the folders and modes and skips
// the change of owner.
TEST(DataFolders, MadeAndGivenToTheServiceAccount) {
  TempDir temp;
  const std::string data = temp.Path() + "/data";
  fs::create_directories(data + "/Data/Files/a");
  std::ofstream(data + "/Data/Files/a/file.bin") << "x";
  fs::create_directories(temp.Path() + "/outside");
  // A link inside the store: the walk may change the link itself but must not go through it to the
  // folder outside.
  fs::create_directory_symlink(temp.Path() + "/outside", data + "/Data/link");

  // A log folder of an earlier start, open to everybody.
  fs::create_directories(data + "/logs/Quarn");
  ::chmod((data + "/logs").c_str(), 0777);
  ::chmod((data + "/logs/Quarn").c_str(), 0755);
  // Shared by both ways through the test, so that the modes are checked with and without root.
  auto logFoldersArePrivate = [&] {
    for (const char* f : {"/logs", "/logs/Quarn"}) EXPECT_EQ(ModeOf(data + f) & 07777, 0750u) << f;
  };
  if (::geteuid() != 0) {
    // A null account means that nothing changes its owner; the folders are still made and
    // narrowed.
    PrepareDataFolders(data, nullptr);
    for (const char* f : {"/Data", "/logs/Quarn", "/cache"}) EXPECT_TRUE(fs::is_directory(data + f)) << f;
    logFoldersArePrivate();
    GTEST_SKIP() << "giving folders to another account needs root";
  }
  std::optional<TServiceAccount> nobody = LookupAccount("nobody");
  ASSERT_TRUE(nobody.has_value());
  PrepareDataFolders(data, &*nobody);
  // Uses lstat so that for /Data/link the owner of the link itself is read, not that of its
  // target.
  auto owner = [](const std::string& APath) {
    struct stat st {};
    ::lstat(APath.c_str(), &st);
    return st.st_uid;
  };
  for (const char* f : {"/Data", "/Data/Files", "/Data/Files/a", "/Data/Files/a/file.bin", "/Data/link", "/logs",
                        "/logs/Quarn", "/cache"})
    EXPECT_EQ(owner(data + f), nobody->Uid) << f;
  // The data folder itself stays with root, and the link's target is not touched.
  EXPECT_EQ(owner(data), 0u);
  EXPECT_EQ(owner(temp.Path() + "/outside"), 0u);
  logFoldersArePrivate();
}

TEST(DataFolders, TheStoreAndTheCachesAreTheAccountsAlone) {
  TempDir temp;
  ::chmod(temp.Path().c_str(), 0755);  // the service account passes through it
  const std::string data = temp.Path() + "/data";
  // An earlier start under a wide umask.
  for (const char* f : {"", "/Data", "/cache", "/logs/Quarn"}) fs::create_directories(data + f);
  // Set explicitly since the umask would have narrowed the folders already; 0777 leaves each right
  // for the preparation to take away.
  for (const char* f : {"", "/Data", "/cache", "/logs", "/logs/Quarn"}) ::chmod((data + f).c_str(), 0777);
  std::optional<TServiceAccount> nobody;
  if (::geteuid() == 0) {
    nobody = LookupAccount("nobody");
    ASSERT_TRUE(nobody.has_value());
  }
  // With root the account is passed as a pointer into the optional; without root a null pointer
  // stands for running under one account throughout.
  PrepareDataFolders(data, nobody ? &*nobody : nullptr);
  EXPECT_EQ(ModeOf(data) & 07777, 0750u);
  // The store and the caches are used by the account alone, hence 0700. The logs below keep read
  // rights for the group.
  for (const char* f : {"/Data", "/cache"}) EXPECT_EQ(ModeOf(data + f) & 07777, 0700u) << f;
  for (const char* f : {"/logs", "/logs/Quarn"}) EXPECT_EQ(ModeOf(data + f) & 07777, 0750u) << f;
  if (nobody) {
    // The web server's child passes through the data folder as a member of its group.
    struct stat st {};
    // The data folder belongs to root, so the account gets through it by the group's search right
    // in 0750; AccountCanReach confirms that the path to the store is open to it.
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, nobody->Gid);
    EXPECT_TRUE(AccountCanReach(data + "/Data", *nobody));
  }
  // A narrow data folder stays as narrow.
  ::chmod(data.c_str(), 0700);
  // The limit takes rights away and adds none: 0700 does not grow to 0750 at the next start.
  PrepareDataFolders(data, nobody ? &*nobody : nullptr);
  EXPECT_EQ(ModeOf(data) & 07777, 0700u);
}

// The limit is a mask for the permission bits of an entry, chosen by its path relative to the data
// folder. An entry of mode 0755 under the limit 07750 ends as 0750. The leading 7 lets the special
// bits through, such as the set-group-id bit of the log folder.
TEST(DataFolders, ModeLimitsFollowWhoReads) {
  // Whole path components are compared: logsx, runner and firebird/locked do not get the limits of
  // logs, run and firebird/lock. A path that is not known gets the narrow 07700. Inside the
  // engine's lock folder files may keep group rights, while the folder itself stays closed to the
  // group.
  const std::vector<std::pair<std::string, mode_t>> cases = {
      {"", 07750},
      {"Data", 07700},
      {"Data/EmbFirebirdDb.fdb", 07700},
      {"Data/Files/ItemRevisions/A-1/A-1.zip", 07700},
      {"cache", 07700},
      {"cache/_QuarnCache/x", 07700},
      {"logs", 07750},
      {"logs/Quarn/Quarn.log", 07750},
      {"logsx/a", 07700},
      {"run", 07750},
      {"run/logs/error.log", 07750},
      {"runner", 07700},
      {"firebird", 07750},
      {"firebird/firebird.conf", 07750},
      {"firebird/lock", 07700},
      {"firebird/lock/fb_lock_1", 07770},
      {"firebird/locked", 07750},
      {"other", 07700},
  };
  for (const auto& [path, limit] : cases) EXPECT_EQ(DataEntryModeLimit(path), limit) << path;
}

// Applies the limits to a whole tree in which each entry has a known mode before and after. The
// expected mode is the old one masked with its limit, for example 02775 & 07750 = 02750 for
// run/logs and 0666 & 07770 = 0660 for a lock file.
TEST(DataFolders, WhatOthersCouldReachIsClosedAndNothingIsOpened) {
  TempDir temp;
  const std::string data = temp.Path() + "/data";
  const std::string outside = temp.Path() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/target") << "x";
  ::chmod((outside + "/target").c_str(), 0644);
  struct Entry {
    std::string Path;
    bool Folder;
    mode_t Before;
    mode_t After;
  };
  // Folders come before their content, so that one pass can create them in this order. The file
  // private has 0400 already and has to stay so; it is the one entry that does not change.
  const std::vector<Entry> entries = {
      {"", true, 0755, 0750},
      {"Data", true, 0755, 0700},
      {"Data/EmbFirebirdDb.fdb", false, 0644, 0600},
      {"Data/Files", true, 0777, 0700},
      {"Data/Files/a.bin", false, 0666, 0600},
      {"Data/Files/tool", false, 0755, 0700},
      {"Data/Files/private", false, 0400, 0400},
      {"cache", true, 0750, 0700},
      {"cache/doc", false, 0640, 0600},
      {"logs", true, 0777, 0750},
      {"logs/Quarn", true, 0755, 0750},
      {"logs/Quarn/Quarn.log", false, 0666, 0640},
      {"run", true, 0755, 0750},
      {"run/logs", true, 02775, 02750},
      {"run/httpd.conf", false, 0644, 0640},
      {"firebird", true, 0755, 0750},
      {"firebird/firebird.conf", false, 0644, 0640},
      {"firebird/lock", true, 0750, 0700},
      {"firebird/lock/fb_lock_1", false, 0666, 0660},
  };
  for (const Entry& e : entries) {
    const std::string path = e.Path.empty() ? data : data + "/" + e.Path;
    if (e.Folder)
      fs::create_directories(path);
    else
      std::ofstream(path) << "x";
  }
  // Modes last (from the deepest up), so that every entry could still be made.
  for (auto e = entries.rbegin(); e != entries.rend(); ++e)
    ASSERT_EQ(::chmod((e->Path.empty() ? data : data + "/" + e->Path).c_str(), e->Before), 0) << e->Path;
  // Added after the modes are set, since the chmod above would follow the link and change the
  // target outside.
  fs::create_symlink(outside + "/target", data + "/Data/Files/link");

  // The answer is the number of entries changed: 19 are listed and one of them was narrow enough,
  // so 18. The link is not counted.
  EXPECT_EQ(TightenDataFolder(data), entries.size() - 1);
  for (const Entry& e : entries)
    EXPECT_EQ(ModeOf(e.Path.empty() ? data : data + "/" + e.Path) & 07777, e.After) << e.Path;
  // A link is neither changed nor followed.
  EXPECT_TRUE(fs::is_symlink(data + "/Data/Files/link"));
  EXPECT_EQ(ModeOf(outside + "/target") & 07777, 0644u);
  // Again: nothing is left to change.
  EXPECT_EQ(TightenDataFolder(data), 0u);
}

// A link at any folder the launcher makes below the data folder (the store's, the logs', the
// application log's, the caches'), planted before the first start, is refused, and nothing is
// made where it points.
TEST(DataFolders, AFolderThatIsALinkIsRefused) {
  // Each of the folders is tried by itself, because a check on the upper folders alone would miss
  // a link one level further down, as at logs/Quarn.
  for (const std::string planted : {"Data", "logs", "logs/Quarn", "cache"}) {
    SCOPED_TRACE(planted);
    TempDir temp;
    const std::string data = temp.Path() + "/data";
    // Makes just what lies above the link, so for logs/Quarn the logs folder is real and the link
    // sits below it.
    fs::create_directories(fs::path(data + "/" + planted).parent_path());
    fs::create_directories(temp.Path() + "/etc");
    fs::create_directory_symlink(temp.Path() + "/etc", data + "/" + planted);
    EXPECT_THROW(PrepareDataFolders(data, nullptr), EStandAloneError);
    EXPECT_TRUE(fs::is_empty(temp.Path() + "/etc"));
    // The link is still there: the preparation stops and leaves it for the administrator to look
    // at instead of removing it.
    EXPECT_TRUE(fs::is_symlink(data + "/" + planted));
  }
}

// ---------------------------------------------------------------------------------------
// The private Firebird root.

// A stand-in for the system's Firebird folder: the engine plug-in and the entries the root
// links to, and a firebird.conf of its own that the root must not take.
struct FakeFirebird {
  // The folder is complete enough for PrepareFirebirdRoot to accept it, as the engine's library
  // under plugins is what the search looks for. The library is a short text, since these tests
  // check files and links and never load it.
  explicit FakeFirebird(const std::string& AFolder) : Folder(AFolder) {
    fs::create_directories(Folder + "/plugins");
    fs::create_directories(Folder + "/intl");
    fs::create_directories(Folder + "/UDF");
    std::ofstream(Folder + "/plugins/libEngine12.so") << "engine";
    std::ofstream(Folder + "/firebird.msg") << "messages";
    std::ofstream(Folder + "/plugins.conf") << "plugins";
    std::ofstream(Folder + "/firebird.conf") << "ServerMode = Super\n";
  }
  std::string Folder;
};

std::set<std::string> NamesIn(const std::string& AFolder) {
  std::set<std::string> names;
  // Throws when the folder cannot be read, which ends the test; FolderEntries further down gives
  // an empty set instead.
  for (auto& e : fs::directory_iterator(AFolder)) names.insert(e.path().filename().string());
  return names;
}

// The settings lines (no comments, no blank lines) of a firebird.conf text.
std::vector<std::string> SettingLines(const std::string& AText) {
  // A comment is recognized by a # in the first column, and the order of the lines is kept, so two
  // texts compare equal when they set the same values in the same order.
  std::vector<std::string> lines;
  std::istringstream in(AText);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

// The order of the candidates decides, not which one is more complete. A folder counts just when
// plugins/libEngine12.so is a file in it, so an empty plugins folder and a folder of the library's
// name are both passed over.
TEST(FirebirdRoot, TheSystemFolderIsTheFirstThatHoldsTheEngine) {
  TempDir temp;
  const std::string empty = temp.Path() + "/empty";
  const std::string folderNotFile = temp.Path() + "/odd";
  fs::create_directories(empty + "/plugins");
  fs::create_directories(folderNotFile + "/plugins/libEngine12.so");
  FakeFirebird first(temp.Path() + "/first");
  FakeFirebird second(temp.Path() + "/second");
  const std::string missing = temp.Path() + "/missing";

  struct Case {
    std::vector<std::string> Candidates;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {{missing, empty, first.Folder, second.Folder}, first.Folder},
      {{second.Folder + "/", first.Folder}, second.Folder},
      {{folderNotFile, missing, empty}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // The views point into the strings of the case, which outlive the call.
    std::vector<std::string_view> views(c.Candidates.begin(), c.Candidates.end());
    // The answer comes without the trailing slash of the candidate, so that paths built from it
    // have a single one. No match gives an empty text.
    EXPECT_EQ(FindSystemFirebirdFolder(views), c.Expected) << testing::PrintToString(c.Candidates);
  }
}

// The tests run their databases with a root made by a script, the server with one made by this
// code. If the settings drift apart, the tests no longer show how the server behaves, so the
// script's text is read and compared.
TEST(FirebirdRoot, SettingsAreAlikeToTheTestsRoot) {
  // The source tree's script (__FILE__ may be relative to the build folder).
  const fs::path script = fs::path(QUARN_SOURCE_ROOT) / "tests/firebird/make-root.sh";
  const std::string text = ReadFile(script.string());
  // The settings stand in the script as a here-document; these two markers are its first line's
  // end and its closing line.
  const std::string begin = "<<'CONF'\n", end = "\nCONF\n";
  const size_t from = text.find(begin);
  ASSERT_NE(from, std::string::npos) << script;
  const size_t to = text.find(end, from);
  ASSERT_NE(to, std::string::npos) << script;
  // The end was found at the line break in front of the closing word. Adding 1 to the length keeps
  // that break, so the last setting is a complete line.
  const std::string theirs = text.substr(from + begin.size(), to - from - begin.size() + 1);
  EXPECT_EQ(SettingLines(ComposeFirebirdConf()), SettingLines(theirs));
  // Also states the values themselves, so that a change made to the script and the code alike
  // still has to be made here on purpose.
  EXPECT_THAT(SettingLines(ComposeFirebirdConf()),
              testing::ElementsAre("ServerMode = SuperClassic", "Providers = Engine12, Remote, Loopback",
                                   "RemoteBindAddress = 127.0.0.1", "UdfAccess = None", "ExternalFileAccess = None",
                                   "DefaultDbCachePages = 256"));
}

// The number of pages is brought into its range instead of being refused: 49 and 0 become 50, and
// one above the maximum becomes 131072. Refusing a number on the command line is the option
// parser's part.
TEST(FirebirdRoot, ThePageCacheOfAnAttachmentFollowsTheSetting) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {cDefaultFirebirdCachePages, "DefaultDbCachePages = 256"},
      {1024, "DefaultDbCachePages = 1024"},
      {cMinFirebirdCachePages, "DefaultDbCachePages = 50"},
      {cMinFirebirdCachePages - 1, "DefaultDbCachePages = 50"},
      {0, "DefaultDbCachePages = 50"},
      {cMaxFirebirdCachePages + 1, "DefaultDbCachePages = 131072"},
  };
  for (const auto& [pages, line] : cases) {
    const std::vector<std::string> lines = SettingLines(ComposeFirebirdConf(pages));
    // Counts the lines with this key, since a second one would leave it to the engine which of the
    // two applies.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("DefaultDbCachePages"); }),
              1)
        << pages;
    EXPECT_THAT(lines, testing::Contains(line)) << pages;
    // Nothing else changes with it.
    EXPECT_THAT(lines, testing::Contains("ServerMode = SuperClassic")) << pages;
  }

  TempDir temp;
  FakeFirebird system(temp.Path() + "/system");
  const std::vector<std::string_view> candidates = {system.Folder};
  const std::string data = temp.Path() + "/data";
  // Shows that the number goes through PrepareFirebirdRoot into the file on the disk, not just
  // into the composed text.
  TFirebirdSetup setup = PrepareFirebirdRoot(data, "", nullptr, candidates, 600, temp.Path() + "/run");
  EXPECT_EQ(ReadFile(setup.Root + "/firebird.conf"), ComposeFirebirdConf(600));
  // The next start with another setting writes it again.
  setup = PrepareFirebirdRoot(data, "", nullptr, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run");
  EXPECT_EQ(ReadFile(setup.Root + "/firebird.conf"), ComposeFirebirdConf(cDefaultFirebirdCachePages));
}

// The root is rebuilt at each start from the system's folder, so the test prepares it four times:
// new, after damage, unchanged, and after the system lost an entry. The same check is applied each
// time, with the names expected then.
TEST(FirebirdRoot, MadeWithLinksAndConfigurationAgainAtEveryStart) {
  TempDir temp;
  FakeFirebird system(temp.Path() + "/system");
  const std::string data = temp.Path() + "/data";
  const std::vector<std::string_view> candidates = {system.Folder};
  // Everything the root may hold: links to the five entries of the system's folder, a
  // firebird.conf of its own, and the link to the lock folder.
  const std::set<std::string> complete = {"plugins", "intl", "UDF", "firebird.msg", "plugins.conf", "firebird.conf",
                                          "lock"};

  auto check = [&](const TFirebirdSetup& ASetup, const std::set<std::string>& ANames) {
    EXPECT_FALSE(ASetup.Inherited);
    EXPECT_EQ(ASetup.Warning, "");
    EXPECT_EQ(ASetup.Root, data + "/firebird");
    // The lock folder's place is derived from the runtime folder and the data folder, so the same
    // data folder finds the same lock folder again at its next start.
    EXPECT_EQ(ASetup.LockFolder, FirebirdLockFolderIn(temp.Path() + "/run", data));
    // The data folder names the lock folder by a link.
    EXPECT_EQ(fs::read_symlink(data + "/firebird/lock").string(), ASetup.LockFolder);
    EXPECT_EQ(NamesIn(ASetup.Root), ANames);
    for (const std::string& name : ANames) {
      const std::string path = ASetup.Root + "/" + name;
      // These two are not links into the system's folder: the configuration is a real file and the
      // lock entry points to the runtime folder. Both are checked separately.
      if (name == "firebird.conf" || name == "lock") continue;
      ASSERT_TRUE(fs::is_symlink(path)) << path;
      EXPECT_EQ(fs::read_symlink(path).string(), system.Folder + "/" + name);
    }
    const std::string conf = ASetup.Root + "/firebird.conf";
    // Were it a link, the system's own firebird.conf with ServerMode = Super would be used, or
    // worse, overwritten.
    EXPECT_FALSE(fs::is_symlink(conf));
    EXPECT_EQ(ReadFile(conf), ComposeFirebirdConf());
    // 0600 belongs to a start without a service account; with one the group gets read access and
    // the mode is 0640.
    EXPECT_EQ(ModeOf(conf) & 07777, 0600u);
    EXPECT_NE(ReadFile(conf).find("\nServerMode = SuperClassic\n"), std::string::npos);
    EXPECT_TRUE(S_ISDIR(ModeOf(ASetup.LockFolder)));
    EXPECT_EQ(ModeOf(ASetup.LockFolder) & 07777, 0700u);
    EXPECT_EQ(ModeOf(ASetup.Root) & 07777, 0700u);
  };

  TFirebirdSetup setup = PrepareFirebirdRoot(data, "", nullptr, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run");
  check(setup, complete);
  // The engine sees the system's plug-ins through the root.
  EXPECT_EQ(ReadFile(setup.Root + "/plugins/libEngine12.so"), "engine");

  // Again: the same root; what was changed in between is put right, and what the engine
  // left in the lock folder stays.
  std::ofstream(setup.LockFolder + "/fb_lock_1") << "lock";
  // Four kinds of damage follow: changed settings, a link that points elsewhere, and open modes on
  // the root and on the lock folder.
  std::ofstream(setup.Root + "/firebird.conf", std::ios::trunc) << "ServerMode = Super\n";
  fs::remove(setup.Root + "/intl");
  fs::create_directory_symlink(temp.Path(), setup.Root + "/intl");
  ::chmod(setup.Root.c_str(), 0777);
  ::chmod(setup.LockFolder.c_str(), 0755);
  setup = PrepareFirebirdRoot(data, "", nullptr, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run");
  check(setup, complete);
  EXPECT_EQ(ReadFile(setup.LockFolder + "/fb_lock_1"), "lock");
  // Once more with nothing to repair, to show that a sound root is left in the same state.
  setup = PrepareFirebirdRoot(data, "", nullptr, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run");
  check(setup, complete);

  // An entry gone from the system's folder: its link goes too.
  fs::remove_all(system.Folder + "/UDF");
  setup = PrepareFirebirdRoot(data, "", nullptr, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run");
  std::set<std::string> withoutUdf = complete;
  withoutUdf.erase("UDF");
  // A link that stayed behind would point at nothing; the expected set is compared whole, so it
  // would be found.
  check(setup, withoutUdf);
}

// With a service account the root stays root's own and its group is the account's: the web
// server's child can read the settings, but it cannot change which plug-ins are loaded. The lock
// folder is the exception and is not open to the group.
TEST(FirebirdRoot, TheServiceAccountsGroupReadsTheRootAndNobodyElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a group to a folder of another account needs root";
  std::optional<TServiceAccount> nobody = LookupAccount("nobody");
  ASSERT_TRUE(nobody.has_value());
  TempDir temp;
  ::chmod(temp.Path().c_str(), 0755);  // the service account passes through it
  FakeFirebird system(temp.Path() + "/system");
  const std::string data = temp.Path() + "/data";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0755);
  const std::vector<std::string_view> candidates = {system.Folder};
  // The second time over a root that an earlier version left open.
  for (int round = 0; round < 2; ++round) {
    const TFirebirdSetup setup = PrepareFirebirdRoot(data, "", &*nobody, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run");
    // The folder needs the search right for the group as well, hence 0750 against 0640 for the
    // file.
    for (const auto& [path, mode] : {std::pair{setup.Root, 0750u}, std::pair{setup.Root + "/firebird.conf", 0640u}}) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 07777, mode) << path;
      EXPECT_EQ(st.st_uid, 0u) << path;
      EXPECT_EQ(st.st_gid, nobody->Gid) << path;
    }
    EXPECT_TRUE(AccountCanReach(setup.Root + "/firebird.conf", *nobody));
    EXPECT_EQ(ModeOf(setup.LockFolder) & 07777, 0700u);
    ::chmod(setup.Root.c_str(), 0777);
    ::chmod((setup.Root + "/firebird.conf").c_str(), 0666);
    // An alias list added by hand, as its author's umask left it: the engine still reads it.
    std::ofstream(setup.Root + "/databases.conf") << "Alias = /srv/alias.fdb\n";
    ::chmod((setup.Root + "/databases.conf").c_str(), 0644);
  }
  // A third start, after the loop has opened the modes again and has left a databases.conf that
  // the launcher does not write itself.
  PrepareFirebirdRoot(data, "", &*nobody, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run");
  struct stat aliases {};
  ASSERT_EQ(::lstat((data + "/firebird/databases.conf").c_str(), &aliases), 0);
  // 0644 loses the rights of others and keeps those of the group: 0644 & 07750 = 0640. The group
  // is set too, since otherwise the account could not read a file of root's any more.
  EXPECT_EQ(aliases.st_mode & 07777, 0640u);
  EXPECT_EQ(aliases.st_gid, nobody->Gid);
  EXPECT_TRUE(AccountCanReach(data + "/firebird/databases.conf", *nobody));
}

// Separates what may be repaired from what stops the start. A link in place of an entry that the
// launcher makes itself is replaced without being followed. A link in place of the root, or a real
// folder where a link belongs, is refused, because repairing it could mean writing elsewhere or
// deleting content.
TEST(FirebirdRoot, PlantedLinksAreNeitherFollowedNorUsed) {
  struct Case {
    const char* Name;
    // Plants something under the data folder; `AOutside` is a folder outside it.
    std::function<void(const std::string& AData, const std::string& AOutside)> Plant;
    bool Refused;
  };
  const std::vector<Case> cases = {
      {"the root is a link",
       [](const std::string& AData, const std::string& AOutside) {
         fs::create_directory_symlink(AOutside, AData + "/firebird");
       },
       true},
      {"the lock folder's link points elsewhere",
       [](const std::string& AData, const std::string& AOutside) {
         fs::create_directories(AData + "/firebird");
         fs::create_directory_symlink(AOutside, AData + "/firebird/lock");
       },
       false},
      {"a linked entry is a real folder",
       [](const std::string& AData, const std::string&) { fs::create_directories(AData + "/firebird/plugins"); },
       true},
      {"firebird.conf is a link",
       [](const std::string& AData, const std::string& AOutside) {
         fs::create_directories(AData + "/firebird");
         fs::create_symlink(AOutside + "/victim", AData + "/firebird/firebird.conf");
       },
       false},
      {"a linked entry is a link elsewhere",
       [](const std::string& AData, const std::string& AOutside) {
         fs::create_directories(AData + "/firebird");
         fs::create_directory_symlink(AOutside, AData + "/firebird/plugins");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir temp;
    // Each case gets its own system folder and data folder, so a link planted in one case does not
    // reach the next.
    FakeFirebird system(temp.Path() + "/system");
    const std::string data = temp.Path() + "/data";
    const std::string outside = temp.Path() + "/outside";
    fs::create_directories(data);
    fs::create_directories(outside);
    // One file with known content, so that a write through the planted firebird.conf link would
    // show. The folder's unusual mode 0751 serves the same purpose for a chmod.
    std::ofstream(outside + "/victim") << "victim";
    ::chmod(outside.c_str(), 0751);
    c.Plant(data, outside);
    const std::vector<std::string_view> candidates = {system.Folder};
    if (c.Refused) {
      EXPECT_THROW(PrepareFirebirdRoot(data, "", nullptr, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run"), EStandAloneError);
    } else {
      TFirebirdSetup setup = PrepareFirebirdRoot(data, "", nullptr, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run");
      EXPECT_EQ(ReadFile(setup.Root + "/firebird.conf"), ComposeFirebirdConf());
      // The planted link had to be replaced by a real file: writing through it would have changed
      // the victim and left the link in place.
      EXPECT_FALSE(fs::is_symlink(setup.Root + "/firebird.conf"));
      EXPECT_EQ(fs::read_symlink(setup.Root + "/plugins").string(), system.Folder + "/plugins");
      EXPECT_EQ(fs::read_symlink(data + "/firebird/lock").string(), setup.LockFolder);
    }
    // Nothing outside the data folder was written or changed.
    EXPECT_EQ(NamesIn(outside), std::set<std::string>{"victim"});
    EXPECT_EQ(ReadFile(outside + "/victim"), "victim");
    EXPECT_EQ(ModeOf(outside) & 07777, 0751u);
  }
}

// The candidates are tried in turn: /run for root, XDG_RUNTIME_DIR for an account, and the shared
// folder last. All places are arguments, so the test can plant something in each. Whatever folder
// is taken has to belong to the caller, be no link, and end with the expected mode.
TEST(FirebirdRoot, TheRuntimeFolderIsTheAccountsOwnAndNoLink) {
  TempDir temp;
  const uid_t me = ::geteuid();
  const std::string run = temp.Path() + "/run", xdg = temp.Path() + "/xdg", shm = temp.Path() + "/shm";
  const std::string elsewhere = temp.Path() + "/elsewhere";
  fs::create_directories(elsewhere);
  // Root's folder in the shared folder lets the web server's account pass through.
  const mode_t shared = me == 0 ? 0711 : 0700;
  struct Case {
    const char* Name;
    std::function<void()> Plant;
    bool Root;                 // asked as root (else as an account of its own)
    std::string Xdg;           // XDG_RUNTIME_DIR
    std::string Expected;      // empty: refused
    mode_t Mode;
  };
  // Starts each case from empty folders. The shared one gets 01777 like the real /dev/shm, where
  // the sticky bit keeps accounts from removing each other's entries. The XDG folder is not made
  // here, so the cases that use it make it with the mode they want.
  auto reset = [&] {
    for (const std::string& f : {run, xdg, shm}) fs::remove_all(f);
    fs::create_directories(run);
    fs::create_directories(shm);
    ::chmod(shm.c_str(), 01777);
  };
  // A link in /run is passed over, since another place remains. A link in the shared folder is
  // refused, because that is the last place and anybody can write there. An open folder of the
  // right owner is closed and used.
  const std::vector<Case> cases = {
      {"root: under /run", [] {}, true, "", run + "/quarn", 0711},
      {"root: a link planted for /run/quarn is passed over",
       [&] { fs::create_directory_symlink(elsewhere, run + "/quarn"); }, true, "",
       shm + "/quarn-0", 0711},
      {"an account: its XDG_RUNTIME_DIR",
       [&] {
         fs::create_directories(xdg);
         ::chmod(xdg.c_str(), 0700);
       },
       // Root's lets the web server's account pass through to its lock folder.
       false, xdg, xdg + "/quarn", shared},
      {"an account: an XDG_RUNTIME_DIR others may write is passed over",
       [&] {
         fs::create_directories(xdg);
         ::chmod(xdg.c_str(), 0777);
       },
       false, xdg, shm + "/quarn-" + std::to_string(me), shared},
      {"an account: a relative XDG_RUNTIME_DIR is passed over", [] {}, false, "xdg",
       shm + "/quarn-" + std::to_string(me), shared},
      {"an account: a planted link in the shared folder is refused",
       [&] { fs::create_directory_symlink(elsewhere, shm + "/quarn-" + std::to_string(me)); }, false, "", "", 0},
      {"an account: a folder left open is closed",
       [&] {
         fs::create_directories(shm + "/quarn-" + std::to_string(me));
         ::chmod((shm + "/quarn-" + std::to_string(me)).c_str(), 0777);
       },
       false, "", shm + "/quarn-" + std::to_string(me), shared},
  };
  for (const Case& c : cases) {
    // Names the case in the failures below, which would otherwise all point to the same lines.
    SCOPED_TRACE(c.Name);
    // As root the account's cases run with a /run that cannot be used.
    if (c.Root && me != 0) continue;
    reset();
    c.Plant();
    // A path that does not exist makes the search go on from /run to the places an account has,
    // even when the test runs as root.
    const std::string runFolder = c.Root ? run : temp.Path() + "/no-such-run";
    if (c.Expected.empty()) {
      EXPECT_THROW(PrepareRuntimeFolder(me, c.Xdg, runFolder, shm), EStandAloneError);
    } else {
      // The user id is passed in and becomes part of the name in the shared folder, for example
      // quarn-0 for root, so that accounts do not meet in one folder.
      const std::string got = PrepareRuntimeFolder(me, c.Xdg, runFolder, shm);
      EXPECT_EQ(got, c.Expected);
      struct stat st {};
      ASSERT_EQ(::lstat(got.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, c.Mode);
      EXPECT_EQ(st.st_uid, me);
    }
    // Nothing was made or changed through a planted link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  // One lock folder per data folder.
  EXPECT_NE(FirebirdLockFolderIn(run, "/srv/a"), FirebirdLockFolderIn(run, "/srv/b"));
  // A trailing slash on the data folder must not lead to another lock folder: two servers of one
  // store would then not see each other's locks.
  EXPECT_EQ(FirebirdLockFolderIn(run, "/srv/a"), FirebirdLockFolderIn(run, "/srv/a/"));
  EXPECT_EQ(FirebirdLockFolderIn(run, "/srv/a").rfind(run + "/firebird-lock-", 0), 0u);
}

// The engine maps its lock files: on a disk volume a full volume ends the web server's child
// (SIGBUS). A runtime folder in memory is taken before one on a disk volume (a /run or an
// XDG_RUNTIME_DIR that lies on a disk, as in some containers), and only where none in memory
// can be used is a folder on a disk taken (which the launcher then says at start).
TEST(FirebirdRoot, TheRuntimeFolderIsInMemoryWhereOneCanBe) {
  TempDir temp;
  // The test needs both kinds of folder, a temporary one on a disk and /dev/shm in memory. Where
  // the system does not have both, there is no choice to observe.
  if (FolderInMemory(temp.Path())) GTEST_SKIP() << "the temporary folder is in memory: no disk folder to pass over";
  if (!FolderInMemory("/dev/shm")) GTEST_SKIP() << "no /dev/shm in memory";
  const uid_t me = ::geteuid();
  // mkdtemp replaces the X characters in place, so the string has to be writable and holds the
  // real name afterwards.
  std::string memory = "/dev/shm/quarn-test-XXXXXX";
  ASSERT_NE(::mkdtemp(memory.data()), nullptr);
  // Removes the folder in memory when the test leaves, also by a failed ASSERT, which returns at
  // once. TempDir takes care of its own folder alone.
  struct TRemove {
    std::string Path;
    ~TRemove() {
      std::error_code ec;
      fs::remove_all(Path, ec);
    }
  } removeMemory{memory};
  // The first two places lie on the disk and are usable, so without the preference for memory one
  // of them would be taken.
  const std::string run = temp.Path() + "/run", xdg = temp.Path() + "/xdg", shm = memory + "/shm";
  fs::create_directories(run);
  fs::create_directories(xdg);
  ::chmod(xdg.c_str(), 0700);
  fs::create_directories(shm);
  ::chmod(shm.c_str(), 01777);
  // The shared folder comes last in the order and is taken all the same, as it is the one in
  // memory.
  const std::string got = PrepareRuntimeFolder(me, xdg, run, shm);
  EXPECT_EQ(got, shm + "/quarn-" + std::to_string(me));
  EXPECT_TRUE(FolderInMemory(got));
  EXPECT_EQ(ModeOf(got) & 07777, me == 0 ? 0711u : 0700u);
  // No folder in memory: the first that can be used.
  EXPECT_EQ(PrepareRuntimeFolder(me, xdg, run, temp.Path() + "/no-such-shm"), me == 0 ? run + "/quarn" : xdg + "/quarn");
  EXPECT_FALSE(FolderInMemory(run));
}

// Earlier the lock folder was a real folder inside the root; now a link stands there. The change
// may be made just when no engine uses the old files, because a server on the new folder and one
// on the old would not see each other's locks on the same database.
TEST(FirebirdRoot, TheLockFolderOfAnEarlierVersionMovesUnlessItIsInUse) {
  TempDir temp;
  FakeFirebird system(temp.Path() + "/system");
  const std::string data = temp.Path() + "/data";
  const std::string old = data + "/firebird/lock";
  const std::vector<std::string_view> candidates = {system.Folder};
  fs::create_directories(old);
  std::ofstream(old + "/fb_lock_1") << "lock";
  // An engine (here a shell) still holds a lock file open: nothing changes.
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open((old + "/fb_lock_1").c_str(), O_RDONLY);
    (void)fd;
    ::sleep(30);
    ::_exit(0);
  }
  ASSERT_GT(holder, 0);
  bool open = false;
  // Waits up to 100 times 20 ms, two seconds in all, until /proc lists the file among the child's
  // descriptors. Without the wait the launcher could look before the child has opened it.
  for (int i = 0; i < 100 && !open; ++i) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(holder) + "/fd", ec))
      if (fs::read_symlink(fd.path(), ec).string() == old + "/fb_lock_1") open = true;
    if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(open);
  try {
    PrepareFirebirdRoot(data, "", nullptr, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run");
    ADD_FAILURE() << "a lock folder in use was replaced";
  } catch (const EStandAloneError& e) {
    // The process is named, so that the administrator knows what to stop.
    EXPECT_THAT(e.what(), testing::HasSubstr("The process " + std::to_string(holder) + " uses"));
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The refusal changed nothing: the old folder and its file are as they were, and the running
  // engine keeps its locks.
  EXPECT_FALSE(fs::is_symlink(old));
  EXPECT_EQ(ReadFile(old + "/fb_lock_1"), "lock");
  // Once no process has it, the old folder goes and the link takes its place.
  const TFirebirdSetup setup =
      PrepareFirebirdRoot(data, "", nullptr, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run");
  EXPECT_TRUE(fs::is_symlink(old));
  EXPECT_EQ(fs::read_symlink(old).string(), setup.LockFolder);
  // The old lock files are not carried over. They describe processes that have ended, and an
  // engine makes new ones.
  EXPECT_TRUE(fs::is_empty(setup.LockFolder));
  // A folder in it that no engine makes is not removed.
  fs::remove(old);
  // Nothing known makes such a folder, so it may hold somebody's data; the start stops instead of
  // deleting it.
  fs::create_directories(old + "/mine");
  EXPECT_THROW(PrepareFirebirdRoot(data, "", nullptr, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run"),
               EStandAloneError);
  EXPECT_TRUE(fs::is_directory(old + "/mine"));
}

// A root owned by another account could be changed by it at any time after the check, including
// the plug-ins that the engine loads. It is refused as it is found and not taken over.
TEST(FirebirdRoot, ARootOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another account needs root";
  std::optional<TServiceAccount> nobody = LookupAccount("nobody");
  ASSERT_TRUE(nobody.has_value());
  TempDir temp;
  FakeFirebird system(temp.Path() + "/system");
  const std::string data = temp.Path() + "/data";
  fs::create_directories(data + "/firebird");
  ASSERT_EQ(::chown((data + "/firebird").c_str(), nobody->Uid, nobody->Gid), 0);
  const std::vector<std::string_view> candidates = {system.Folder};
  EXPECT_THROW(PrepareFirebirdRoot(data, "", nullptr, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run"), EStandAloneError);
  // Still empty, so the owner was checked before the first link or file was made.
  EXPECT_TRUE(fs::is_empty(data + "/firebird"));
}

// A process that holds the file AFile as AHow says ("open", "mapped": mapped, its descriptor
// closed; "locked": open with a shared lock, as the engine holds the files it maps) until it
// is ended; ended (and noted) with the object, whatever happens.
class TFileHolder {
 public:
  // The constructor returns when the child holds the file or has failed. The child writes one byte
  // into the pipe after the file is open, mapped or locked, so a test that sees Ready() does not
  // race with it.
  TFileHolder(const std::string& AFile, const std::string& AHow) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    FPid = ::fork();
    if (FPid == 0) {
      ::close(ready[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(AFile.c_str(), O_RDWR);
      if (fd < 0) ::_exit(1);
      if (AHow == "mapped") {
        // A mapping outlasts the descriptor it was made from. After the close below the file no
        // longer appears among the descriptors, so it can be found through the process's mappings
        // alone.
        if (::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) ::_exit(1);
        ::close(fd);
      } else if (AHow == "locked" && ::flock(fd, LOCK_SH) != 0) {
        ::_exit(1);
      }
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      // Stays until it is killed. The loop is there because pause returns after a handled signal.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // Works because this side has closed its own writing end: when the child exits early, the read
    // ends with 0 instead of waiting, and FReady stays false.
    FReady = FPid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  // SIGKILL cannot be ignored, so the wait that follows ends. The wait also removes the zombie,
  // which would otherwise still be listed as a process.
  ~TFileHolder() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
  // A copy would kill and wait for the same id twice, and by then the number could belong to
  // another process.
  TFileHolder(const TFileHolder&) = delete;
  TFileHolder& operator=(const TFileHolder&) = delete;
  bool Ready() const { return FReady; }
  pid_t Pid() const { return FPid; }

 private:
  pid_t FPid = -1;
  bool FReady = false;
};

std::set<std::string> FolderEntries(const std::string& AFolder) {
  std::set<std::string> names;
  std::error_code ec;
  // The error_code form makes a missing folder an empty set instead of an exception.
  for (const auto& e : fs::directory_iterator(AFolder, ec)) names.insert(e.path().filename().string());
  return names;
}

// What the engine leaves in its lock folder is removed at the launcher's end only while no
// process has any of it open, mapped or locked, nor keeps anything else there; the start lock
// and the folder itself stay, for a tool that opens the store later through the link.
TEST(FirebirdRoot, TheLockFolderIsClearedOnlyWhenNoProcessUsesIt) {
  const std::set<std::string> engineFiles = {"fb_init", "fb_lock_00fe01", "fb12_monitor_00fe01", "fb12_trace",
                                             "fb_trace_Ab12Cd", "quarn-children"};
  struct TCase {
    const char* Name;
    const char* Held;     // the file a process holds; "" none
    const char* How;      // how it holds it (TFileHolder), or "own lock": this process locks it
    bool Sub = false;     // a folder in the lock folder
    bool ThroughLink = false;  // the lock folder named through a link to its parent
    size_t Removed;
  };
  // Six files lie in the folder and five go, because fb_init, the start lock, stays. Holding just
  // fb_init is enough to keep the other five. The path through a link has to be resolved first,
  // since /proc lists the real paths.
  const TCase cases[] = {
      {"no process uses it: all but the start lock go", "", "", false, false, 5},
      {"named through a link, no process uses it", "", "", false, true, 5},
      {"a process has a lock file open", "fb_lock_00fe01", "open", false, false, 0},
      {"a process has only the start lock open", "fb_init", "open", false, false, 0},
      {"a process has a file mapped, its descriptor closed", "fb12_monitor_00fe01", "mapped", false, false, 0},
      {"a process holds the engine's shared lock", "fb12_trace", "locked", false, false, 0},
      {"a lock no process listing shows (this process's own)", "fb_lock_00fe01", "own lock", false, false, 0},
      {"named through a link, a process has a file open", "fb_lock_00fe01", "open", false, true, 0},
      {"a folder in it", "", "", true, false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir temp;
    const std::string lock = temp.Path() + "/run/firebird-lock-0123456789abcdef";
    fs::create_directories(lock);
    // The start lock is empty; the others have 8192 bytes, so that the 4096 bytes mapped by
    // TFileHolder lie inside the file.
    for (const std::string& name : engineFiles) WriteFile(lock + "/" + name, std::string(name == "fb_init" ? 0 : 8192, 'x'));
    if (c.Sub) fs::create_directories(lock + "/mine");
    fs::create_directory_symlink(temp.Path() + "/run", temp.Path() + "/linked");
    const std::string named = c.ThroughLink ? temp.Path() + "/linked/firebird-lock-0123456789abcdef/" : lock;
    // Declared inside the loop, so that the process of one case is ended before the next case
    // begins.
    std::optional<TFileHolder> holder;
    int ownLock = -1;
    if (std::string_view(c.How) == "own lock") {
      // The lock lasts as long as this descriptor is open, so it is closed after the clearing and
      // not before.
      ownLock = ::open((lock + "/" + c.Held).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(ownLock, LOCK_SH), 0);
    } else if (*c.Held) {
      holder.emplace(lock + "/" + c.Held, c.How);
      ASSERT_TRUE(holder->Ready());
    }
    // Answers how many files were removed; 0 stands for a folder in use as well as for one that
    // does not exist.
    const size_t removed = ClearFirebirdLockFolder(named);
    if (ownLock >= 0) ::close(ownLock);
    EXPECT_EQ(removed, c.Removed);
    std::set<std::string> left = c.Removed ? std::set<std::string>{"fb_init"} : engineFiles;
    if (c.Sub) left.insert("mine");
    EXPECT_EQ(FolderEntries(lock), left);
    // The one found using it is named.
    if (holder) {
      // Given the same name as the clearing, link or not, it has to name the very process that was
      // started here.
      EXPECT_EQ(ProcessUsingFolder(named), holder->Pid());
    }
  }
  // No folder: nothing.
  TempDir temp;
  EXPECT_EQ(ClearFirebirdLockFolder(temp.Path() + "/missing"), 0u);
}

// The opposite of the root: the engine in the web server's child creates files in the lock folder,
// so that folder is the account's own, while the settings stay with root.
TEST(FirebirdRoot, TheLockFolderBelongsToTheServiceAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders to another account needs root";
  std::optional<TServiceAccount> nobody = LookupAccount("nobody");
  ASSERT_TRUE(nobody.has_value());
  TempDir temp;
  ::chmod(temp.Path().c_str(), 0755);
  FakeFirebird system(temp.Path() + "/system");
  const std::string data = temp.Path() + "/data";
  // Comes first because it opens the data folder to the account's group; the checks of reach at
  // the end need each folder on the way to be passable.
  PrepareDataFolders(data, &*nobody);
  const std::vector<std::string_view> candidates = {system.Folder};
  TFirebirdSetup setup = PrepareFirebirdRoot(data, "", &*nobody, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run");
  struct stat st {};
  ASSERT_EQ(::lstat(setup.LockFolder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->Uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(setup.Root.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The child processes read the root and work in the lock folder.
  EXPECT_TRUE(AccountCanReach(setup.Root + "/firebird.conf", *nobody));
  EXPECT_TRUE(AccountCanReach(setup.LockFolder, *nobody));
}

// A missing engine is a warning and not an error, so a server can start without Firebird. An empty
// root and lock folder tell the caller to set no variables for them.
TEST(FirebirdRoot, WithoutAnEngineNothingIsMadeAndTheWarningSaysWhy) {
  TempDir temp;
  const std::string data = temp.Path() + "/data";
  fs::create_directories(data);
  const std::string nowhere = temp.Path() + "/no-firebird";
  const std::vector<std::string_view> candidates = {nowhere};
  TFirebirdSetup setup = PrepareFirebirdRoot(data, "", nullptr, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run");
  EXPECT_EQ(setup.Root, "");
  EXPECT_EQ(setup.LockFolder, "");
  EXPECT_FALSE(setup.Inherited);
  // The warning lists where the search looked, which tells a wrong place from a missing package.
  EXPECT_THAT(setup.Warning, testing::HasSubstr("no Firebird engine (plugins/libEngine12.so) was found in " + nowhere));
  EXPECT_THAT(setup.Warning, testing::HasSubstr("system's Firebird configuration"));
  EXPECT_FALSE(fs::exists(data + "/firebird"));
}

// ComposeServerEnvironment takes the launcher's environment and the server's values and returns
// the list for the web server. Unrelated entries come first in their order, and entries the server
// sets itself are dropped from the inherited part and written afresh after them.
TEST(FirebirdRoot, TheWebServersEnvironment) {
  TempDir temp;
  FakeFirebird system(temp.Path() + "/system");
  const std::string data = temp.Path() + "/data";
  const std::vector<std::string_view> candidates = {system.Folder};

  struct Case {
    const char* Name;
    std::vector<std::string> Inherited;
    std::vector<std::string> Expected;  // the entries that follow the inherited ones
    int HttpPort = 0, HttpsPort = 0;      // the ports the web server listens on
    std::string ServedAddress = "";       // the address it listens on
    int DataConnections = 0;              // the bound of the child's database connections
    // An optional and not a plain number, since 0 is a valid bound that has to be passed on, while
    // no value means that the children use their own default.
    std::optional<int> RestartPause = {}; // the bound of the children's restart pauses
  };
  const std::string root = data + "/firebird";
  const std::string lock = FirebirdLockFolderIn(temp.Path() + "/run", data);
  const std::string heap = "GLIBC_TUNABLES=glibc.malloc.tcache_count=7:glibc.malloc.tcache_max=256";
  // Names are matched up to the equals sign, so FIREBIRD_LOCKS, FIREBIRDX and GLIBC_TUNABLESX
  // stay. Inherited heap settings are put after the server's own with a colon, so that
  // tcache_count=0 comes later than tcache_count=7. A port of 0, an empty or wildcard address and
  // a connection bound of 0 give no entry, and the inherited one still goes.
  const std::vector<Case> cases = {
      {"the launcher's FIREBIRD is passed on unchanged, with its lock folder",
       {"PATH=/usr/bin", "FIREBIRD=/opt/fb-custom", "QUARN_ROOT_DIRECTORY=/old", "FIREBIRD_LOCK=/var/fb-lock"},
       {"PATH=/usr/bin", "FIREBIRD=/opt/fb-custom", "FIREBIRD_LOCK=/var/fb-lock", "QUARN_ROOT_DIRECTORY=/srv/root",
        "QUARN_LOG_DIR=/srv/data/logs/Quarn/", heap}},
      {"no FIREBIRD: the private root, and its lock folder replaces an inherited one",
       {"PATH=/usr/bin", "FIREBIRD_LOCK=/tmp/firebird", "FIREBIRD_LOCKS=1", "FIREBIRDX=2", "QUARN_LOG_DIR=/old/"},
       {"PATH=/usr/bin", "FIREBIRD_LOCKS=1", "FIREBIRDX=2", "QUARN_ROOT_DIRECTORY=/srv/root",
        "QUARN_LOG_DIR=/srv/data/logs/Quarn/", "FIREBIRD=" + root, "FIREBIRD_LOCK=" + lock, heap}},
      {"an empty FIREBIRD counts as none",
       {"FIREBIRD=", "HOME=/root"},
       {"HOME=/root", "QUARN_ROOT_DIRECTORY=/srv/root", "QUARN_LOG_DIR=/srv/data/logs/Quarn/", "FIREBIRD=" + root,
        "FIREBIRD_LOCK=" + lock, heap}},
      {"inherited heap settings follow the server's own, which they may change; an empty one is dropped",
       {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.arena_max=2", "FIREBIRD=/opt/fb", "GLIBC_TUNABLES=",
        "GLIBC_TUNABLESX=1"},
       {"FIREBIRD=/opt/fb", "GLIBC_TUNABLESX=1", "QUARN_ROOT_DIRECTORY=/srv/root", "QUARN_LOG_DIR=/srv/data/logs/Quarn/",
        heap + ":glibc.malloc.tcache_count=0:glibc.malloc.arena_max=2"}},
      {"the ports the launcher took are passed on, and inherited ones dropped",
       {"QUARN_SERVED_HTTP_PORT=1", "QUARN_SERVED_HTTPS_PORT=2", "HOME=/root"},
       {"HOME=/root", "QUARN_ROOT_DIRECTORY=/srv/root", "QUARN_LOG_DIR=/srv/data/logs/Quarn/",
        "QUARN_SERVED_HTTP_PORT=9120", "FIREBIRD=" + root, "FIREBIRD_LOCK=" + lock, heap},
       9120},
      {"the address served is passed on, and an inherited one dropped",
       {"QUARN_SERVED_ADDRESS=10.9.9.9", "HOME=/root"},
       {"HOME=/root", "QUARN_ROOT_DIRECTORY=/srv/root", "QUARN_LOG_DIR=/srv/data/logs/Quarn/",
        "QUARN_SERVED_ADDRESS=127.0.0.2", "FIREBIRD=" + root, "FIREBIRD_LOCK=" + lock, heap},
       0, 0, "127.0.0.2"},
      {"a wildcard address names no host",
       {"QUARN_SERVED_ADDRESS=10.9.9.9", "HOME=/root"},
       {"HOME=/root", "QUARN_ROOT_DIRECTORY=/srv/root", "QUARN_LOG_DIR=/srv/data/logs/Quarn/", "FIREBIRD=" + root,
        "FIREBIRD_LOCK=" + lock, heap},
       0, 0, "0.0.0.0"},
      {"the bound of the database connections is passed on, and an inherited one replaced",
       {"QUARN_DB_CONNECTIONS=500", "HOME=/root"},
       {"HOME=/root", "QUARN_ROOT_DIRECTORY=/srv/root", "QUARN_LOG_DIR=/srv/data/logs/Quarn/", "FIREBIRD=" + root,
        "FIREBIRD_LOCK=" + lock, "QUARN_DB_CONNECTIONS=24", heap},
       0, 0, "", 24},
      {"without a bound an inherited one is dropped",
       {"QUARN_DB_CONNECTIONS=500", "HOME=/root"},
       {"HOME=/root", "QUARN_ROOT_DIRECTORY=/srv/root", "QUARN_LOG_DIR=/srv/data/logs/Quarn/", "FIREBIRD=" + root,
        "FIREBIRD_LOCK=" + lock, heap}},
      {"the bound of the restart pauses is passed on, 0 too, and an inherited one replaced",
       {"QUARN_CHILD_PAUSE_BOUND=60", "HOME=/root"},
       {"HOME=/root", "QUARN_ROOT_DIRECTORY=/srv/root", "QUARN_LOG_DIR=/srv/data/logs/Quarn/", "FIREBIRD=" + root,
        "FIREBIRD_LOCK=" + lock, "QUARN_CHILD_PAUSE_BOUND=0", heap},
       0, 0, "", 0, 0},
      {"without a bound of the restart pauses an inherited one is dropped: the children's default",
       {"QUARN_CHILD_PAUSE_BOUND=5", "HOME=/root"},
       {"HOME=/root", "QUARN_ROOT_DIRECTORY=/srv/root", "QUARN_LOG_DIR=/srv/data/logs/Quarn/", "FIREBIRD=" + root,
        "FIREBIRD_LOCK=" + lock, heap}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string inheritedRoot;
    // Takes what follows the 9 characters of "FIREBIRD=". An empty value gives the same empty text
    // as no entry at all, which is why both lead to the private root.
    for (const std::string& e : c.Inherited)
      if (e.rfind("FIREBIRD=", 0) == 0) inheritedRoot = e.substr(9);
    const TFirebirdSetup setup = PrepareFirebirdRoot(data, inheritedRoot, nullptr, candidates, cDefaultFirebirdCachePages, temp.Path() + "/run");
    EXPECT_EQ(setup.Inherited, !inheritedRoot.empty());
    // An inherited root makes nothing under the data folder.
    EXPECT_EQ(fs::exists(root + "/firebird.conf"), inheritedRoot.empty());
    TServerEnvironment values;
    values.RootDirectory = "/srv/root";
    values.LogFolder = "/srv/data/logs/Quarn/";
    values.FirebirdRoot = setup.Root;
    values.FirebirdLock = setup.LockFolder;
    values.HttpPort = c.HttpPort;
    values.HttpsPort = c.HttpsPort;
    values.ServedAddress = c.ServedAddress;
    values.DataConnections = c.DataConnections;
    values.RestartPauseSeconds = c.RestartPause;
    // The complete list is compared, order included, so an extra entry or one that was written
    // twice fails too.
    EXPECT_EQ(ComposeServerEnvironment(c.Inherited, values), c.Expected);
    // Without this the private root of one case would still be there in the next and hide whether
    // an inherited root makes files.
    fs::remove_all(data);
  }
}

// ---------------------------------------------------------------------------------------
// Service account.

TEST(ServiceAccount, ChosenMadeOrFallenBackTo) {
  // Made-up accounts with fixed numbers; the choice is made through the two functions passed in,
  // so the test neither reads nor changes the system's accounts.
  const TServiceAccount quarn{"quarn", "quarn", 990, 990};
  const TServiceAccount nobody{"nobody", "nogroup", 65534, 65534};
  // The whole command is fixed: a system account with its own group, no home and no login shell,
  // so that it can run the server but nobody can log in with it.
  const std::vector<std::string> useradd = {"/usr/sbin/useradd", "--system",       "--user-group",
                                            "--no-create-home",  "--home-dir",     "/nonexistent",
                                            "--shell",           "/usr/sbin/nologin", "--comment",
                                            "Quarn server",      "quarn"};
  struct Case {
    const char* what;
    std::string asked;
    bool quarnExists;
    int useraddCode;  // what the program answers; -2: it must not run
    std::string expectedUser;  // empty: an error
  };
  // quarn is the one name that is created when it is missing. If that fails, nobody takes its
  // place. Any other name has to exist already, and root and names that are no valid account names
  // are refused without running a program.
  const std::vector<Case> cases = {
      {"existing account", "quarn", true, -2, "quarn"},
      {"made when missing", "quarn", false, 0, "quarn"},
      {"nobody when it cannot be made", "quarn", false, 9, "nobody"},
      {"another existing account", "nobody", false, -2, "nobody"},
      {"another account that is missing", "svc", false, -2, ""},
      {"root is refused", "root", true, -2, ""},
      {"not a name", "a b", true, -2, ""},
  };
  for (const Case& c : cases) {
    std::map<std::string, TServiceAccount> accounts = {{"nobody", nobody}, {"root", {"root", "root", 0, 0}}};
    if (c.quarnExists) accounts["quarn"] = quarn;
    std::vector<std::vector<std::string>> runs;
    // Reads the map at the time of the call, so an account that the runner has just added is found
    // when it is looked up again.
    auto lookup = [&](const std::string& name) -> std::optional<TServiceAccount> {
      auto it = accounts.find(name);
      return it == accounts.end() ? std::nullopt : std::optional<TServiceAccount>(it->second);
    };
    // Plays useradd: code 0 adds the account, another code leaves the map alone, as a failed
    // program would.
    auto runner = [&](const std::vector<std::string>& argv) {
      runs.push_back(argv);
      if (c.useraddCode == 0) accounts["quarn"] = quarn;
      return c.useraddCode;
    };
    std::vector<std::string> warnings;
    if (c.expectedUser.empty()) {
      EXPECT_THROW(ChooseServiceAccount(c.asked, lookup, runner, warnings), EStandAloneError) << c.what;
    } else {
      TServiceAccount account = ChooseServiceAccount(c.asked, lookup, runner, warnings);
      EXPECT_EQ(account.User, c.expectedUser) << c.what;
      // Whatever was chosen, it must not be root under another name.
      EXPECT_NE(account.Uid, 0u) << c.what;
    }
    // -2 marks the rows in which useradd has no business; the recorded runs prove that it was not
    // called.
    if (c.useraddCode == -2) {
      EXPECT_TRUE(runs.empty()) << c.what;
    } else {
      ASSERT_EQ(runs.size(), 1u) << c.what;
      EXPECT_EQ(runs[0], useradd) << c.what;
      // One warning in both cases, when the account was made and when nobody took its place,
      // because each is something an administrator should know.
      EXPECT_EQ(warnings.size(), 1u) << c.what;
    }
  }
}

// Reading a file needs the search right on each folder above it as well as the read right on the
// file. The test starts with everything open, then closes one place at a time and opens it again,
// so each refusal has one cause.
TEST(ServiceAccount, ReachNeedsSearchRightOnEveryFolderAbove) {
  std::optional<TServiceAccount> nobody = LookupAccount("nobody");
  ASSERT_TRUE(nobody.has_value());
  // As the owner of the files, nobody would be judged by the owner's bits, and the rights of
  // others that are changed below would not matter.
  if (::geteuid() == nobody->Uid) GTEST_SKIP() << "runs as nobody";
  TempDir temp;
  const std::string folder = temp.Path() + "/a/b";
  fs::create_directories(folder);
  const std::string file = folder + "/Quarn.Pxr";
  std::ofstream(file) << "x";
  // Set explicitly on each level, the temporary folder included, since such folders are often made
  // for their owner alone.
  for (const std::string& d : {temp.Path(), temp.Path() + "/a", folder}) ::chmod(d.c_str(), 0755);
  ::chmod(file.c_str(), 0644);
  EXPECT_TRUE(AccountCanReach(file, *nobody));
  EXPECT_TRUE(AccountCanReach(folder, *nobody));

  ::chmod((temp.Path() + "/a").c_str(), 0700);  // a folder on the way is closed
  EXPECT_FALSE(AccountCanReach(file, *nobody));
  ::chmod((temp.Path() + "/a").c_str(), 0755);
  ::chmod(file.c_str(), 0600);  // the file itself
  EXPECT_FALSE(AccountCanReach(file, *nobody));
  ::chmod(file.c_str(), 0644);
  ::chmod(folder.c_str(), 0744);  // read but no search right on the last folder
  // 0744 gives others the right to list names but not to pass, so neither the file nor the folder
  // counts as reachable.
  EXPECT_FALSE(AccountCanReach(file, *nobody));
  EXPECT_FALSE(AccountCanReach(folder, *nobody));
  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(AccountCanReach(folder + "/missing", *nobody));
}

// The application writes its settings anew as a file in the same folder, so the right on the
// folder counts and not that on the file. CheckSettingsFolderForAccount turns a missing right into
// a message before the server starts.
TEST(ServiceAccount, WritingNeedsWriteAndSearchRightOnTheFolder) {
  std::optional<TServiceAccount> nobody = LookupAccount("nobody");
  ASSERT_TRUE(nobody.has_value());
  if (::geteuid() == nobody->Uid) GTEST_SKIP() << "runs as nobody";
  TempDir temp;
  ::chmod(temp.Path().c_str(), 0755);
  const std::string folder = temp.Path() + "/holder";
  fs::create_directories(folder);
  const std::string settings = folder + "/LocalQuarn.ini";
  // The last digit decides for an account that is neither the owner nor in the group: 3 (write and
  // search) is enough, 6 (read and write without search) is not. The sticky bit in 01777 does not
  // prevent new files.
  const struct {
    mode_t Mode;
    bool Writable;
  } cases[] = {{0755, false}, {0777, true}, {01777, true}, {0773, true}, {0776, false}, {0555, false}};
  for (const auto& c : cases) {
    ::chmod(folder.c_str(), c.Mode);
    EXPECT_EQ(AccountCanWriteInto(folder, *nobody), c.Writable) << std::oct << c.Mode;
    if (c.Writable) {
      EXPECT_NO_THROW(CheckSettingsFolderForAccount(settings, *nobody)) << std::oct << c.Mode;
    } else {
      try {
        CheckSettingsFolderForAccount(settings, *nobody);
        ADD_FAILURE() << "no refusal for " << std::oct << c.Mode;
      } catch (const EStandAloneError& e) {
        // Compared in full, because the text has to name the account, the folder and the file and
        // to say that the folder is not changed by the program itself.
        EXPECT_EQ(std::string(e.what()),
                  "The account \"nobody\", which the web server's child process runs as, cannot write into " +
                      folder + ", where the application rewrites its settings file " + settings +
                      ": give it write access to that folder (quarn-server changes no folder it is given)");
      }
    }
  }
  ::chmod(folder.c_str(), 0777);
  ::chmod(temp.Path().c_str(), 0700);  // a folder on the way is closed
  // The folder itself is wide open here; the closed one above it is what keeps the account out.
  EXPECT_FALSE(AccountCanWriteInto(folder, *nobody));
  ::chmod(temp.Path().c_str(), 0755);
  EXPECT_FALSE(AccountCanWriteInto(folder + "/missing", *nobody));
}

// The child rewrites the settings, so the file is given to its account. The folder is not, since
// it can hold other things of the administrator's.
TEST(ServiceAccount, TheSettingsFileIsGivenButNeverItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  std::optional<TServiceAccount> nobody = LookupAccount("nobody");
  ASSERT_TRUE(nobody.has_value());
  TempDir temp;
  const std::string settings = temp.Path() + "/LocalQuarn.ini";
  std::ofstream(settings) << "[General]\n";
  auto owner = [](const std::string& APath) {
    struct stat st {};
    ::lstat(APath.c_str(), &st);
    return st.st_uid;
  };
  GiveSettingsFileToAccount(settings, *nobody);
  EXPECT_EQ(owner(settings), nobody->Uid);
  EXPECT_EQ(owner(temp.Path()), 0u);
  GiveSettingsFileToAccount(settings, *nobody);  // once is enough
  EXPECT_EQ(owner(settings), nobody->Uid);

  // A file with another name stays as it is, and so does what a link points to.
  const std::string other = temp.Path() + "/other";
  std::ofstream(other) << "x";
  const std::string linked = temp.Path() + "/Linked.ini";
  // A hard link is a second name of the same file, so changing the owner here would also give away
  // /other. The link count shows it, and the call refuses.
  ASSERT_EQ(::link(other.c_str(), linked.c_str()), 0);
  EXPECT_THROW(GiveSettingsFileToAccount(linked, *nobody), EStandAloneError);
  EXPECT_EQ(owner(other), 0u);
  const std::string symbolic = temp.Path() + "/Symbolic.ini";
  fs::create_symlink(other, symbolic);
  // A symbolic link is left alone without an error; neither the link nor its target gets another
  // owner.
  GiveSettingsFileToAccount(symbolic, *nobody);
  EXPECT_EQ(owner(other), 0u);
  EXPECT_EQ(owner(symbolic), 0u);
}

// ---------------------------------------------------------------------------------------
// The probe.

TEST(Probe, AnswersTheStatusOfTheFirstLine) {
  struct Case {
    std::string answer;
    int status;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200},
      {"HTTP/1.0 503 Service Unavailable\r\n\r\n", 503},
      {"HTTP/1.1 404 Not Found\r\n", 404},
      {"SSH-2.0-OpenSSH\r\n", 0},
      {"HTTP/1.1 2x0 OK\r\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    Listener server;
    ASSERT_GE(server.Fd(), 0);
    std::string request;
    // Started before the probe, though the order does not matter: the listener already accepts
    // connections into its backlog.
    std::thread peer([&] {
      int client = ::accept(server.Fd(), nullptr, nullptr);
      if (client < 0) return;
      char buffer[2048];
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n > 0) request.assign(buffer, static_cast<size_t>(n));
      // An empty answer is sent as nothing at all, just a close. MSG_NOSIGNAL keeps a probe that
      // has already hung up from ending the test program by SIGPIPE.
      if (!c.answer.empty()) ::send(client, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
      ::close(client);
    });
    EXPECT_EQ(ProbeHttp("127.0.0.1", server.Port(), "/quarn/x?cls=test", 5000), c.status) << c.answer;
    // After the join the thread no longer touches `request`, so it can be read without a lock.
    peer.join();
    // The request uses HTTP/1.0, after which a server closes the connection; the end of the answer
    // is then the end of the stream.
    EXPECT_EQ(request.rfind("GET /quarn/x?cls=test HTTP/1.0\r\n", 0), 0u) << request;
  }
  // With the answer's text: all of it up to the server's close, at most 4 KiB; whether it is
  // that of a child that starts the application again after children that ended early.
  const std::string restarting = std::string("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 4\r\n\r\n") +
                                 "503 Service Unavailable\r\n" + QUARN_CHILD_PAUSE_ANSWER +
                                 " (2 times in a row): it starts again in 4 seconds.\r\n";
  struct TAnswerCase {
    std::string Sent;
    int Status;
    std::string Read;
    bool Restarting;
  };
  // The last answer is longer than the limit: its header takes 19 bytes, so of the 6000 body bytes
  // 4096 - 19 = 4077 are kept, and the status is still read.
  const std::vector<TAnswerCase> answers = {
      {restarting, 503, restarting, true},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n503 Service Unavailable\r\nQuarn could not start.\r\n", 503,
       "HTTP/1.1 503 Service Unavailable\r\n\r\n503 Service Unavailable\r\nQuarn could not start.\r\n", false},
      // The text in a header is not the answer's.
      {std::string("HTTP/1.1 503 x\r\nX-Note: ") + QUARN_CHILD_PAUSE_ANSWER + "\r\n\r\n", 503,
       std::string("HTTP/1.1 503 x\r\nX-Note: ") + QUARN_CHILD_PAUSE_ANSWER + "\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(6000, 'x'), 200,
       "HTTP/1.1 200 OK\r\n\r\n" + std::string(4096 - 19, 'x'), false},
  };
  for (const TAnswerCase& c : answers) {
    Listener server;
    ASSERT_GE(server.Fd(), 0);
    std::thread peer([&] {
      int client = ::accept(server.Fd(), nullptr, nullptr);
      if (client < 0) return;
      char buffer[2048];
      (void)::recv(client, buffer, sizeof buffer, 0);
      // Sends pieces of 100 bytes, so that the probe has to collect several reads and cannot
      // depend on getting the answer in one.
      for (size_t sent = 0; sent < c.Sent.size(); sent += 100)
        ::send(client, c.Sent.data() + sent, std::min<size_t>(100, c.Sent.size() - sent), MSG_NOSIGNAL);
      ::close(client);
    });
    std::string read;
    EXPECT_EQ(ProbeHttp("127.0.0.1", server.Port(), "/quarn/x?cls=test", 5000, &read), c.Status) << c.Sent;
    peer.join();
    EXPECT_EQ(read, c.Read);
    // Looks for the text in the body alone; the third case has it in a header and does not count.
    EXPECT_EQ(IsRestartingAnswer(read), c.Restarting) << c.Sent;
  }
  // Which 503 the launcher waits for while the application starts: one that says when to send
  // again (a child's pause; the sender's share of threads, which the launcher's own earlier test
  // requests may hold), not one of a server that could not start.
  const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nretry-after: 2\r\n\r\nThis address has as many "
                           "requests under way as one address may have at once.\r\n";
  // The same status without a Retry-After header: waiting would not help, so the launcher can
  // report the failure at once.
  const std::string failed = "HTTP/1.1 503 Service Unavailable\r\n\r\n503 Service Unavailable\r\nQuarn could not start.\r\n";
  EXPECT_TRUE(SaysRetryLater(restarting));
  EXPECT_TRUE(SaysRetryLater(busy));
  EXPECT_FALSE(SaysRetryLater(failed));
  EXPECT_FALSE(SaysRetryLater("HTTP/1.1 503 x\r\n\r\nRetry-After: 2\r\n"));  // in the body
  // The line for a person to read. Where the body first repeats the status, as in `failed`, that
  // line is passed over; an answer without a body gives an empty text.
  EXPECT_EQ(AnswerBodyLine(busy), "This address has as many requests under way as one address may have at once.");
  EXPECT_EQ(AnswerBodyLine(failed), "Quarn could not start.");
  EXPECT_EQ(AnswerBodyLine("HTTP/1.1 503 x\r\n"), "");
  // Nobody listening.
  int port = 0;
  {
    // Taken and given back at the end of this block, which yields a port number where nothing
    // listens any more.
    Listener closed;
    port = closed.Port();
  }
  EXPECT_EQ(ProbeHttp("127.0.0.1", port, "/quarn/x?cls=test", 2000), 0);
}

// The connection succeeds, so it is the wait for the answer that has to be bounded; here it ends
// after 300 ms with 0.
TEST(Probe, AServerThatSaysNothingTimesOut) {
  Listener silent;  // accepts (in the backlog) and never answers
  ASSERT_GE(silent.Fd(), 0);
  EXPECT_EQ(ProbeHttp("127.0.0.1", silent.Port(), "/quarn/x?cls=test", 300), 0);
}

// ---------------------------------------------------------------------------------------
// The web server's process.

// A field of /proc/<pid>/stat after the command name: 0 is the state, 1 the parent, 2 the
// process group.
std::string StatField(pid_t APid, int AIndex) {
  std::string stat = ReadFile("/proc/" + std::to_string(APid) + "/stat");
  // The command name stands in parentheses and may itself hold blanks or a closing parenthesis, so
  // the last one in the line marks its end. Two characters further on, after the blank, the state
  // begins.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Reads one field too many by count, because index 0 is the first field: for the parent, index
  // 1, the loop runs twice.
  for (int i = 0; i <= AIndex; ++i) fields >> field;
  return field;
}

// A "Name:\tvalue" line of /proc/<pid>/status.
std::string StatusLine(pid_t APid, const std::string& AName) {
  std::istringstream lines(ReadFile("/proc/" + std::to_string(APid) + "/status"));
  std::string line;
  // The colon is part of the comparison, so that a name does not match a longer one that begins
  // with it. Blanks and tabs after the colon are skipped.
  while (std::getline(lines, line))
    if (line.rfind(AName + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", AName.size() + 1));
  return {};
}

// Waits (bounded) for a child; its wait status, or -1 when it did not end in time.
int WaitForChild(pid_t APid, int ASeconds) {
  // A steady clock, so that a change of the system's time neither shortens nor prolongs the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(APid, &status, WNOHANG);
    if (r == APid) return status;
    // An interrupted call is tried again; any other error, such as no such child, cannot get
    // better and ends the wait.
    if (r < 0 && errno != EINTR) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The child is still running then. The caller has to kill it and wait for it, or it would
  // outlive the test.
  return -1;
}

// The signals that the launcher takes for a stop. They are passed to StartServerProcess, which has
// to give the new process its normal handling of them back.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
  return set;
}

// Puts this program into the launcher's state, starts a harmless program and reads from /proc what
// it inherited. Blocked and ignored signals survive an exec, so a web server that got them could
// not be stopped by SIGTERM.
TEST(ServerProcess, OwnGroupNoInputPlainSignalsAndTheGivenEnvironment) {
  // The launcher blocks the stop signals and ignores SIGPIPE; the web server must not
  // inherit either.
  const sigset_t stop = StopSignals();
  sigset_t saved;
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &stop, &saved), 0);
  struct sigaction ignore {}, savedPipe {}, savedInt {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &savedPipe);
  ::sigaction(SIGINT, &ignore, &savedInt);
  // Failures are noted and do not return here, because the signal settings changed above have to
  // be put back before the first ASSERT can leave the test.
  pid_t pid = -1;
  try {
    pid = StartServerProcess({"/bin/sleep", "60"}, {"QUARN_PROCESS_TEST=1", "LANG=C"}, stop);
  } catch (const EStandAloneError& e) {
    ADD_FAILURE() << e.what();
  }
  ::sigaction(SIGPIPE, &savedPipe, nullptr);
  ::sigaction(SIGINT, &savedInt, nullptr);
  ::sigprocmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_GT(pid, 0);

  // The program runs (the exec is done when StartServerProcess returns).
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename(), "sleep");
  // A direct child and not a grandchild, so that its end can be waited for with waitpid.
  EXPECT_EQ(StatField(pid, 1), std::to_string(::getpid()));
  EXPECT_EQ(StatField(pid, 2), std::to_string(pid)) << "its own process group";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0", ec).string(), "/dev/null");
  EXPECT_EQ(StatusLine(pid, "SigBlk"), "0000000000000000");
  // The mask is a hexadecimal number in which signal s has bit s - 1: SIGPIPE, number 13, is
  // 0x1000.
  const unsigned long ignored = std::stoul(StatusLine(pid, "SigIgn"), nullptr, 16);
  for (int s : {SIGPIPE, SIGINT, SIGTERM}) EXPECT_EQ(ignored & (1UL << (s - 1)), 0UL) << "signal " << s;
  const std::string environment = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  // The two entries and nothing more: the environment of this program is not added to the given
  // one.
  EXPECT_EQ(environment, std::string("QUARN_PROCESS_TEST=1") + '\0' + "LANG=C" + '\0');

  // SIGTERM really ends the process, which proves in practice what the two masks say. The wait is
  // bounded, and a process that ignores the signal is killed below.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = WaitForChild(pid, 30);
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// The failure happens after the fork, in the child, and still has to reach the caller as an
// exception with the system's reason. Otherwise the launcher would take a program that never ran
// for a server that ended.
TEST(ServerProcess, AProgramThatCannotRunIsReported) {
  struct Case {
    std::string program;
    std::string message;
  };
  TempDir folder;
  // No execute bit at all: not even root may run it.
  const std::string plain = folder.Path() + "/not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  // Two reasons of the system, a missing file and a file without the execute right; the messages
  // differ in the reason and in the path.
  const std::vector<Case> cases = {
      {"/nonexistent/quarn-program", "Cannot start /nonexistent/quarn-program: No such file or directory"},
      {plain, "Cannot start " + plain + ": Permission denied"},
  };
  for (const Case& c : cases) {
    try {
      pid_t pid = StartServerProcess({c.program}, {}, StopSignals());
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ADD_FAILURE() << c.program << " was started";
    } catch (const EStandAloneError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A command without a program has nothing to run and is refused.
  EXPECT_THROW(StartServerProcess({}, {}, StopSignals()), EStandAloneError);
}

// The starter is killed with SIGKILL, so no code of its own can end the server; the kernel has to
// do it through the signal set for the death of the parent. Three processes take part: this test,
// a forked starter, and the server it starts.
TEST(ServerProcess, EndsWhenItsStarterIsKilled) {
  // Orphans of this test's processes come back to it, so that their end can be read.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The starter reports the server's id through this pipe, since that id is known to the starter
  // alone.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // The launcher's part: start the server, say its id, wait to be killed.
    ::close(report[0]);
    pid_t server = -1;
    try {
      server = StartServerProcess({"/bin/sleep", "60"}, {}, StopSignals());
    } catch (...) {
    }
    // Written even after a failed start, as -1, so that the test does not wait for a number that
    // will not come.
    ssize_t n = ::write(report[1], &server, sizeof server);
    (void)n;
    ::sleep(60);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t server = -1;
  ssize_t n = ::read(report[0], &server, sizeof server);
  ::close(report[0]);
  // Checks both a short read, when the starter died, and an id that is none. The starter and the
  // subreaper setting are cleared away before the test fails.
  if (n != static_cast<ssize_t>(sizeof server) || server <= 0) {
    ::kill(starter, SIGKILL);
    ::waitpid(starter, nullptr, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    FAIL() << "the server process was not started";
  }
  // The signal depends on who the parent is, so this is confirmed before the parent is killed.
  EXPECT_EQ(StatField(server, 1), std::to_string(starter));

  ASSERT_EQ(::kill(starter, SIGKILL), 0);
  // The starter is reaped first; by its death the server has come to this process, as the nearest
  // subreaper, and can be waited for below.
  int starterStatus = WaitForChild(starter, 30);
  EXPECT_TRUE(starterStatus != -1 && WIFSIGNALED(starterStatus) && WTERMSIG(starterStatus) == SIGKILL);

  // The server, now this process's child, ends by the SIGTERM its starter's death sent.
  int status = WaitForChild(server, 30);
  if (status == -1) {
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
      << "the server outlived its starter (" << status << ")";
}

// ---------------------------------------------------------------------------------------
// The launcher's command line.

TEST(LauncherOptions, ValuesSwitchesAndEnvironment) {
  std::map<std::string, std::string> env;
  // An unset variable reads as an empty text, so for the parser an unset and an empty variable are
  // the same.
  auto getenv = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  auto parse = [&](std::vector<std::string> args) { return ParseLauncherOptions(args, getenv); };

  // Mixes both spellings, a value as the next argument and one after an equals sign, and puts the
  // old short options in between.
  TLauncherOptions o = parse({"--root", "/srv/root", "--data=/srv/data", "--port", "8080", "--https-port=8443",
                              "--threads", "16", "--address", "0.0.0.0", "--user", "svc", "--tls-cert", "c.crt",
                              "--tls-key", "/k.key", "--module", "/m.so", "--apache", "/a", "--apache-modules", "/mods",
                              "--start-timeout", "30", "--configure-only", "-d9000", "-x", "-nb", "--timeout", "40",
                              "--keepalive-timeout=2", "--header-timeout", "11", "--body-timeout", "12",
                              "--db-connections", "24", "--db-cache-pages=1024", "--restart-pause", "0"});
  EXPECT_EQ(o.RootDirectory, "/srv/root");
  EXPECT_EQ(o.DataFolder, "/srv/data");
  EXPECT_EQ(o.HttpPort, 8080);
  EXPECT_EQ(o.HttpsPort, 8443);
  EXPECT_EQ(o.ThreadsPerChild, 16);
  EXPECT_EQ(o.ListenAddress, "0.0.0.0");
  EXPECT_EQ(o.User, "svc");
  EXPECT_EQ(o.CertificateFile, "c.crt");
  EXPECT_EQ(o.CertificateKeyFile, "/k.key");
  EXPECT_EQ(o.ModQuarnFile, "/m.so");
  EXPECT_EQ(o.ApacheProgram, "/a");
  EXPECT_EQ(o.ApacheModulesFolder, "/mods");
  EXPECT_EQ(o.StartTimeoutSeconds, 30);
  EXPECT_TRUE(o.ConfigureOnly);
  // Short options the launcher does not read itself are kept for the server in their order, the
  // port option -d9000 among them; HttpPort still holds the value of --port.
  EXPECT_EQ(o.ServerArgs, (std::vector<std::string>{"-d9000", "-x", "-nb"}));
  EXPECT_EQ(o.Timeouts.Timeout, 40);
  EXPECT_EQ(o.Timeouts.KeepAlive, 2);
  EXPECT_EQ(o.Timeouts.Header, 11);
  EXPECT_EQ(o.Timeouts.Body, 12);
  // Not set by any argument above, so it keeps its default of 500 while its neighbours change.
  EXPECT_EQ(o.Timeouts.MinRate, 500);
  EXPECT_EQ(o.DbConnections, 24);
  EXPECT_EQ(o.DbCachePages, 1024);
  EXPECT_EQ(o.RestartPauseSeconds, 0);
  EXPECT_EQ(o.StopTimeoutSeconds, cDefaultStopTimeoutSeconds);

  // The stop's bound: the option, else the environment, else the default; 0 cuts at once.
  struct StopCase {
    std::vector<std::string> Args;
    const char* Environment;
    int Expected;
  };
  // The last row has both sources: the option's 7 wins over the 5 of the environment. An empty
  // variable does not count as a value, and 0 is accepted as a real bound.
  for (const StopCase& c : std::vector<StopCase>{{{}, "", 30},
                                                 {{"--stop-timeout", "0"}, "", 0},
                                                 {{"--stop-timeout=3600"}, "", 3600},
                                                 {{}, "5", 5},
                                                 {{"--stop-timeout", "7"}, "5", 7}}) {
    env["QUARN_STOP_TIMEOUT"] = c.Environment;
    EXPECT_EQ(parse(c.Args).StopTimeoutSeconds, c.Expected) << c.Environment;
  }
  // A bad value in the environment stops the start as one on the command line does; it is not
  // replaced by the default without a word.
  for (const char* bound : {"-1", "3601", "half a minute"}) {
    env["QUARN_STOP_TIMEOUT"] = bound;
    EXPECT_THROW(parse({}), EStandAloneError) << bound;
  }
  env.clear();

  // Defaults, and the environment when the options are not given.
  o = parse({});
  // Left without a value instead of a default number, so that the caller can tell whether a port
  // was asked for.
  EXPECT_FALSE(o.HttpPort.has_value());
  EXPECT_EQ(o.User, "quarn");
  EXPECT_EQ(o.ListenAddress, "127.0.0.1");
  EXPECT_EQ(o.Timeouts.Timeout, 30);
  EXPECT_EQ(o.Timeouts.KeepAlive, 5);
  EXPECT_EQ(o.Timeouts.Header, 20);
  EXPECT_EQ(o.Timeouts.Body, 20);
  // These three stay empty as well, which for the restart pause differs from 0, the value that was
  // given above.
  EXPECT_FALSE(o.DbConnections.has_value());
  EXPECT_FALSE(o.DbCachePages.has_value());
  EXPECT_FALSE(o.RestartPauseSeconds.has_value());
  env["QUARN_HTTP_PORT"] = "8088";
  env["QUARN_DATA_DIR"] = "/var/lib/quarn";
  env["QUARN_CHILD_PAUSE_BOUND"] = "3600";
  o = parse({});
  EXPECT_EQ(o.HttpPort, 8088);
  EXPECT_EQ(o.DataFolder, "/var/lib/quarn");
  EXPECT_EQ(o.RestartPauseSeconds, 3600);
  o = parse({"--port=8090", "--data", "/d", "--restart-pause=5"});
  EXPECT_EQ(o.HttpPort, 8090);
  EXPECT_EQ(o.DataFolder, "/d");
  EXPECT_EQ(o.RestartPauseSeconds, 5);
  // The variable is read because no --port was given in this call, and a word is no number.
  env["QUARN_HTTP_PORT"] = "eighty";
  EXPECT_THROW(parse({}), EStandAloneError);
  env.erase("QUARN_HTTP_PORT");
  for (const char* pause : {"-1", "3601", "a minute"}) {
    env["QUARN_CHILD_PAUSE_BOUND"] = pause;
    EXPECT_THROW(parse({}), EStandAloneError) << pause;
  }
  env.clear();

  // Each row breaks one rule: a number outside its range or with trailing letters, an option
  // without its value, an unknown or stray argument, or a value for a plain switch. The short
  // options -i, -U, -Z and -z are refused, while -x and -nb passed above.
  const std::vector<std::vector<std::string>> refused = {
      {"--port", "0"},   {"--port", "65536"}, {"--port", "80a"}, {"--port"},         {"--threads", "0"},
      {"--root="},       {"--unknown"},       {"stray"},         {"-i"},             {"-U"},
      {"--ntservice"},   {"-Z"},              {"-z"},            {"--configure-only=1"},
      {"--timeout", "0"}, {"--timeout", "3601"}, {"--body-timeout", "x"}, {"--header-timeout="},
      {"--keepalive-timeout", "-1"},
      {"--db-connections", "0"}, {"--db-connections", "1001"}, {"--db-connections", "8x"}, {"--db-connections"},
      {"--db-cache-pages", "49"}, {"--db-cache-pages", "131073"}, {"--db-cache-pages="},
      {"--restart-pause", "-1"}, {"--restart-pause", "3601"}, {"--restart-pause", "1m"}, {"--restart-pause"},
      {"--stop-timeout", "-1"}, {"--stop-timeout", "3601"}, {"--stop-timeout", "30s"}, {"--stop-timeout"},
  };
  for (const auto& args : refused) EXPECT_THROW(parse(args), EStandAloneError) << args[0];

  // An address is taken as an IPv4 address only, and a name is refused for being one.
  EXPECT_EQ(parse({"--address", "127.0.0.2"}).ListenAddress, "127.0.0.2");
  // The name, the IPv6 address and the shortened form are refused by the parser, before any file
  // is written or port tried.
  for (const char* address : {"localhost", "::1", "127.1", "example.org"}) {
    SCOPED_TRACE(address);
    try {
      parse({"--address", address});
      ADD_FAILURE() << "accepted";
    } catch (const EStandAloneError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("The address \"" + std::string(address) + "\" is not an IPv4 address", 0), 0u)
          << e.what();
    }
  }
  EXPECT_TRUE(parse({"--help"}).Help);
  // The help says what -d and -e do: the port is checked and never moved.
  const std::string usage = LauncherUsage();
  // These checks tie the help to the behaviour of CheckGivenPorts, which refuses a busy port, so
  // neither can be changed alone without notice.
  EXPECT_EQ(usage.find("no check"), std::string::npos) << usage;
  EXPECT_NE(usage.find("when it\n                       is busy the launcher names it and stops"), std::string::npos)
      << usage;
  // Its exit codes are those the launcher ends with: none for children that end early.
  EXPECT_NE(usage.find("Exit codes: 0 when stopped by a signal; 1 when the server could not start"), std::string::npos)
      << usage;
  EXPECT_NE(usage.find("the launcher never stops it by itself"), std::string::npos) << usage;
  // An exit code that must not be promised, since the launcher does not stop because of children
  // that end early.
  EXPECT_EQ(usage.find("75"), std::string::npos) << usage;
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// A shell that runs until it is ended, with "-f `AConfFile`" on its command line as the web
// server has; `AScript` decides how it takes SIGTERM. With AOrphan it is left to the
// system (as a web server whose launcher was killed is), else it is this program's child.
pid_t StartConfigurationHolder(const std::string& AConfFile, const std::string& AScript, bool AOrphan) {
  // Carries the id of the process that finally runs the shell. With AOrphan that is a grandchild,
  // whose id this program could not learn from fork.
  int report[2];
  if (::pipe(report) != 0) return -1;
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(report[0]);
    // The second fork makes the orphan: the process in the middle exits at once, so the one that
    // goes on loses its parent.
    if (AOrphan && ::fork() != 0) ::_exit(0);
    // Taken after the possible second fork, so it is the id of the process that becomes the shell.
    // The exec keeps it.
    const pid_t self = ::getpid();
    ssize_t written = ::write(report[1], &self, sizeof self);
    (void)written;
    ::close(report[1]);
    ::execl("/bin/sh", "sh", "-c", AScript.c_str(), "sh", "-f", AConfFile.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(report[1]);
  pid_t holder = -1;
  // Anything but a complete id counts as a failed start, and the callers assert that the result is
  // positive.
  if (::read(report[0], &holder, sizeof holder) != static_cast<ssize_t>(sizeof holder)) holder = -1;
  ::close(report[0]);
  // The process in the middle has ended and is reaped here; the shell itself is left to the
  // system.
  if (AOrphan) ::waitpid(first, nullptr, 0);
  // Running the shell (its command line is read from /proc).
  for (int i = 0; i < 100 && holder > 0 && ProcessesRunningConfiguration(AConfFile).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return holder;
}

// The processes running AConfFile once only AHolder is left (bounded): the shell's fork for
// each "sleep" runs the same command line until it becomes "sleep", and such a moment passes.
std::vector<pid_t> ProcessesOnceSettled(const std::string& AConfFile, pid_t AHolder) {
  // Compares with exactly the one holder. When other processes remain after 100 rounds of 10 ms,
  // the last list is returned, and the caller's comparison shows it.
  std::vector<pid_t> running = ProcessesRunningConfiguration(AConfFile);
  for (int i = 0; i < 100 && running != std::vector<pid_t>{AHolder}; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    running = ProcessesRunningConfiguration(AConfFile);
  }
  return running;
}

TEST(ServerProcess, AnEarlierServerOfTheSameConfigurationIsEndedUnlessALauncherServesIt) {
  test_support::TempDir dir("quarn-earlier-");
  const std::string conf = dir.Path() + "/run/httpd.conf";
  // Short waits for the test, so that the case in which SIGTERM is ignored does not take as long
  // as a real stop.
  const TEarlierServerWait quick{1, 2, 5};
  // Nothing runs this configuration yet, and the empty answer says so; the file itself does not
  // even exist.
  EXPECT_EQ(EndEarlierServer(conf, quick), "");

  struct Case {
    const char* Script;
    const char* Said;
  };
  // The first shell ends on SIGTERM. The second ignores it, so the stop has to go on to SIGKILL,
  // and the answer has to say which of the two it was.
  for (const Case& c : {Case{"while :; do sleep 1; done", "it was stopped (SIGTERM)."},
                        Case{"trap '' TERM; while :; do sleep 1; done", "it was killed (SIGKILL)."}}) {
    // An orphan, because a server whose parent is alive would count as served by a launcher and be
    // refused.
    const pid_t holder = StartConfigurationHolder(conf, c.Script, true);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(ProcessesOnceSettled(conf, holder), std::vector<pid_t>{holder});
    // Not another configuration's.
    EXPECT_TRUE(ProcessesRunningConfiguration(conf + ".other").empty());
    std::string said;
    try {
      said = EndEarlierServer(conf, quick);
    } catch (const EStandAloneError& e) {
      // Only when this program adopts orphans: the holder is then its child.
      ::kill(holder, SIGKILL);
      GTEST_SKIP() << e.what();
    }
    // The process is named in the answer, so the log tells which server was ended.
    EXPECT_THAT(said, testing::StartsWith("An earlier web server of this data folder (process " +
                                          std::to_string(holder) + ")"));
    EXPECT_THAT(said, testing::EndsWith(c.Said));
    EXPECT_TRUE(ProcessesRunningConfiguration(conf).empty());
  }

  // One that a launcher (here: this program) still serves is left alone.
  const pid_t served = StartConfigurationHolder(conf, "while :; do sleep 1; done", false);
  ASSERT_GT(served, 0);
  EXPECT_THAT([&] { EndEarlierServer(conf, quick); },
              testing::ThrowsMessage<EStandAloneError>(testing::HasSubstr("is run by another launcher")));
  // Still running after the refusal: no signal was sent before the check of the parent.
  EXPECT_EQ(ProcessesOnceSettled(conf, served), std::vector<pid_t>{served});
  ::kill(served, SIGKILL);
  ::waitpid(served, nullptr, 0);
}

// A web server started with its configuration through a link to the data folder (or to a
// folder above it) runs the same configuration: a launcher given the folder by its real path
// finds it, and refuses while another launcher serves it.
TEST(ServerProcess, AServerStartedThroughALinkToTheDataFolderRunsTheSameConfiguration) {
  test_support::TempDir dir("quarn-earlier-link-");
  fs::create_directories(dir.Path() + "/above/data/run");
  const std::string conf = dir.Path() + "/above/data/run/httpd.conf";
  WriteFile(conf, "# conf\n");
  fs::create_directory_symlink(dir.Path() + "/above/data", dir.Path() + "/datalink");
  fs::create_directory_symlink(dir.Path() + "/above", dir.Path() + "/abovelink");
  const TEarlierServerWait quick{1, 2, 5};
  // Three spellings of one file: a link to the data folder, a link to a folder above it, and a
  // path with a step back in it.
  for (const std::string& given : {dir.Path() + "/datalink/run/httpd.conf", dir.Path() + "/abovelink/data/run/httpd.conf",
                                  dir.Path() + "/above/data/../data/run/httpd.conf"}) {
    SCOPED_TRACE(given);
    const pid_t served = StartConfigurationHolder(given, "while :; do sleep 1; done", false);
    ASSERT_GT(served, 0);
    // Asked with the real path, while the process was started with another spelling.
    EXPECT_EQ(ProcessesOnceSettled(conf, served), std::vector<pid_t>{served});
    EXPECT_THAT([&] { EndEarlierServer(conf, quick); },
                testing::ThrowsMessage<EStandAloneError>(testing::HasSubstr("is run by another launcher")));
    // Another file of the same folder is not the same configuration.
    EXPECT_TRUE(ProcessesRunningConfiguration(conf + ".other").empty());
    ::kill(served, SIGKILL);
    ::waitpid(served, nullptr, 0);
  }
}

// The children still in calls are those that hold a connection of a client on one of the
// web server's ports; one that holds another connection, or only a listening socket of that
// port, is not.
TEST(ServerProcess, TheProcessesInCallsHoldAConnectionOfTheServersPort) {
  // Opens a listener on a port the kernel chooses and hands the number back through the reference;
  // -1 says that it failed.
  const auto listener = [](int& APort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return -1;
    APort = ntohs(address.sin_port);
    return fd;
  };
  // Two ports are needed to show that a connection counts just when it belongs to the port asked
  // about.
  int served = 0, other = 0;
  const int servedListener = listener(served), otherListener = listener(other);
  ASSERT_GE(servedListener, 0);
  ASSERT_GE(otherListener, 0);
  // A process that takes one connection from AListener (-1: takes none, holds the listener)
  // and holds it until it is ended.
  const auto holder = [](int AListener, bool AAccept) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (AAccept && ::accept(AListener, nullptr, nullptr) < 0) ::_exit(1);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool ok = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return ok ? static_cast<int>(pid) : -1;
  };
  // The client's side of a call. It stays open in this program so that the connection does not end
  // under the check.
  const auto connect = [](int APort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? fd : -1;
  };
  // Made before the forks, so the processes inherit these client ends as well. They must not
  // count: their own port is another one, and the served port is just their remote side.
  const int call = connect(served), otherCall = connect(other);
  const pid_t inCall = holder(servedListener, true);
  const pid_t elsewhere = holder(otherListener, true);
  const pid_t listening = holder(servedListener, false);
  // The test goes on after a failed start instead of returning, so that the processes that did
  // start are ended below.
  std::vector<pid_t> started = {inCall, elsewhere, listening};
  EXPECT_GE(call, 0);
  EXPECT_GE(otherCall, 0);
  if (std::all_of(started.begin(), started.end(), [](pid_t p) { return p > 0; })) {
    const std::vector<int> ports = {served};
    // The process that merely listens on the served port holds no connection, and the other one's
    // belongs to another port.
    EXPECT_EQ(ProcessesHoldingConnections(started, ports), std::vector<pid_t>{inCall});
    const std::vector<int> both = {other, served};
    // Asked for both ports, the listening process is still left out. The order of the ports given
    // has no influence on the order of the answer.
    EXPECT_EQ(ProcessesHoldingConnections(started, both), (std::vector<pid_t>{inCall, elsewhere}));
    EXPECT_TRUE(ProcessesHoldingConnections(started, std::vector<int>{}).empty());
  } else {
    ADD_FAILURE() << "a holder did not start";
  }
  // Each process waits in pause without end, so it has to be killed and waited for here.
  for (pid_t pid : started)
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  for (int fd : {call, otherCall, servedListener, otherListener})
    if (fd >= 0) ::close(fd);
}

// The processes that serve requests are the web server's children that run its configuration:
// not the programs it started (such as its log programs), not their children, not one that
// has ended.
TEST(ServerProcess, TheServingProcessesAreTheChildrenThatRunTheConfiguration) {
  test_support::TempDir dir("quarn-serving-");
  const std::string conf = dir.Path() + "/run/httpd.conf";
  // A subshell (a fork: the same command line) whose own children come and go, and a program
  // of another command line.
  const pid_t server = StartConfigurationHolder(conf, "(while :; do sleep 1; done) & sleep 300 & wait", false);
  ASSERT_GT(server, 0);
  // Reads the kernel's list of direct children, against which the answer of ServingProcesses is
  // compared.
  auto children = [&] {
    std::vector<pid_t> found;
    std::ifstream in("/proc/" + std::to_string(server) + "/task/" + std::to_string(server) + "/children");
    for (pid_t pid = 0; in >> pid;) found.push_back(pid);
    return found;
  };
  // Settled (bounded): each fork that becomes "sleep" runs the command line for a moment.
  std::vector<pid_t> serving;
  for (int i = 0; i < 500; ++i) {
    serving = ServingProcesses(server, conf);
    // Both have to hold at once: one serving process, and two children in all. Before that a fork
    // on its way to becoming `sleep` could be taken for a second one.
    if (serving.size() == 1 && children().size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(serving.size(), 1u);
  EXPECT_THAT(children(), testing::Contains(serving[0]));
  // The server runs the configuration too, and is not one of its own children.
  EXPECT_NE(serving[0], server);
  EXPECT_TRUE(ServingProcesses(server, conf + ".other").empty());

  // Once it has ended (noted or not), none serves.
  ASSERT_EQ(::kill(serving[0], SIGKILL), 0);
  bool none = false;
  // The killed child may remain as a zombie until the shell waits for it, and must not count in
  // the meantime.
  for (int i = 0; i < 500 && !none; ++i) {
    none = ServingProcesses(server, conf).empty();
    if (!none) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(none);
  // The shell's children would outlive it, so they are killed before it. The list is read again,
  // since the subshell has gone by now.
  for (pid_t child : children()) ::kill(child, SIGKILL);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// The lines of the record of children: exactly the record's, or none.
TEST(ChildRecordTest, ReadsTheRecordsLinesAndNothingElse) {
  struct TCase {
    std::string Line;
    bool Read;
    quarn_child_line Expected;
  };
  const std::vector<TCase> cases = {
      {"B 10 5000 2000 3", true, {'B', 10, 5000, 2000, 3}},
      {"B 77 0 0 0", true, {'B', 77, 0, 0, 0}},
      {"A 10", true, {'A', 10, 0, 0, 0}},
      {"B 10", false, {}},             // the begun time, pause and count are missing
      {"A 10 5", false, {}},           // more than an answer has
      {"B 10 5000 2000 3 ", false, {}},
      {"B  10 5000 2000 3", false, {}},
      {"B 0 5000 2000 3", false, {}},  // no process
      {"B -4 5000 2000 3", false, {}},
      {"B 1x 5000 2000 3", false, {}},
      {"A 99999999999", false, {}},    // beyond any process id
      {"B 10 1234567890123456789 0 0", false, {}},
      {"X 10", false, {}},
      {"B", false, {}},
      {"", false, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    // Cleared before each line, so that the unused members of an A line are seen as 0.
    quarn_child_line line{};
    // The line goes in with its length and without its line break, as a piece of a larger text
    // would.
    ASSERT_EQ(quarn_child_read_line(c.Line.data(), c.Line.size(), &line), c.Read ? 1 : 0);
    if (!c.Read) continue;
    EXPECT_EQ(line.Kind, c.Expected.Kind);
    EXPECT_EQ(line.Pid, c.Expected.Pid);
    EXPECT_EQ(line.BegunMs, c.Expected.BegunMs);
    EXPECT_EQ(line.PauseMs, c.Expected.PauseMs);
    EXPECT_EQ(line.EndedEarly, c.Expected.EndedEarly);
  }
  // The bound of the pauses: whole seconds from 0 to an hour, else the default minute.
  EXPECT_EQ(QUARN_CHILD_PAUSE_DEFAULT_SECONDS, 60);
  // A value that is not understood falls back to 60 seconds instead of failing, since a child has
  // nobody to report it to. The launcher's option parser refuses the same values at the start.
  for (const auto& [value, bound] : std::vector<std::pair<const char*, long long>>{
           {nullptr, 60000}, {"", 60000}, {"0", 0}, {"5", 5000}, {"3600", 3600000}, {"3601", 60000},
           {"-1", 60000}, {"5s", 60000}, {" 5", 60000}, {"99999999999999999999", 60000}})
    EXPECT_EQ(quarn_child_pause_bound_ms(value), bound) << (value ? value : "(unset)");
}

// How long a beginning child waits before it starts the application: none after a child that
// answered or ran past its settle time (the bound, at least 10 s after its pause), else 1 s
// after the first that ended early, twice as long after each next one in a row, up to the
// bound.
TEST(ChildRecordTest, ThePauseGrowsWithTheChildrenThatEndedEarlyToItsBound) {
  struct TCase {
    const char* Name;
    std::string Record;
    long long Now;    // when the child begins
    long long Bound;
    int EndedEarly;
    long long Pause;
  };
  // The pause is 1 s doubled per early end and cut at the bound: four in a row give 8 s, or 3 s
  // under a bound of 3000. The count comes from the lines themselves and not from the number
  // written in them: 200 lines that all say 0 give 200.
  const std::vector<TCase> cases = {
      {"the first child", "", 1000, 60000, 0, 0},
      {"after one that answered", "B 1 0 0 0\nA 1\n", 1000, 60000, 0, 0},
      {"after one that ended without answering", "B 1 0 0 0\n", 1000, 60000, 1, 1000},
      {"an answer of an older child sets nothing back", "B 1 0 0 0\nB 2 500 1000 1\nA 1\n", 1000, 60000, 2, 2000},
      {"in a row: 1, 2, 4, 8 s",
       "B 1 0 0 0\nB 2 100 1000 1\nB 3 200 2000 2\nB 4 300 4000 3\n", 400, 60000, 4, 8000},
      {"up to the bound",
       "B 1 0 0 0\nB 2 100 1000 1\nB 3 200 2000 2\nB 4 300 3000 3\nB 5 400 3000 4\n", 500, 3000, 5, 3000},
      {"a bound below the first pause", "B 1 0 0 0\n", 100, 500, 1, 500},
      {"no bound: counted, and no pause", "B 1 0 0 0\nB 2 100 0 0\n", 200, 0, 2, 0},
      {"many in a row stay at the bound", [] {
         // Two hundred children one millisecond apart, none of which answered. Doubling that often
         // would overflow a 64-bit number, so this also shows that the growth stops at the bound.
         std::string record;
         for (int i = 1; i <= 200; ++i) record += "B " + std::to_string(i) + " " + std::to_string(i) + " 0 0\n";
         return record;
       }(), 201, 60000, 200, 60000},
      {"one that ran past its settle time (the bound) does not count",
       "B 1 0 0 0\nB 2 100 1000 1\n", 100 + 1000 + 60000, 60000, 0, 0},
      {"the settle time counts from the end of the pause",
       "B 1 0 0 0\nB 2 100 20000 1\n", 100 + 20000 + 59000, 60000, 2, 2000},
      {"a short bound: one that ran less than 10 s ended early", "B 1 0 0 0\n", 9999, 2000, 1, 1000},
      {"a short bound: one that ran 10 s settled", "B 1 0 0 0\n", 10000, 2000, 0, 0},
      {"one that settled sets the row back",
       "B 1 0 0 0\nB 2 100 1000 1\nB 3 70000 2000 0\nB 4 70100 0 0\n", 70200, 60000, 2, 2000},
      {"one that answered after its pause sets the row back",
       "B 1 0 0 0\nB 2 100 1000 1\nB 3 200 2000 2\nA 3\nB 4 300 0 0\n", 400, 60000, 1, 1000},
      {"a line still being written, and others, are passed over",
       "B 1 0 0 0\nnoise\nA 7\nB 2 100 1000 1\nB 3 2", 200, 60000, 2, 2000},
  };
  for (const TCase& c : cases) {
    // The settle time is measured from the end of the pause: a child begun at 100 with a pause of
    // 20000 has run 59 s at 79100, which is short of the 60 s bound, so it counts as ended early.
    const quarn_child_pause pause = quarn_child_decide(c.Record.data(), c.Record.size(), c.Now, c.Bound);
    EXPECT_EQ(pause.EndedEarly, c.EndedEarly) << c.Name;
    EXPECT_EQ(pause.PauseMs, c.Pause) << c.Name;
  }
}

// A beginning child reads the end of the record, decides and writes its line; one that
// answered writes its own. Without a record nothing is paused or written.
TEST(ChildRecordTest, AChildReadsTheRecordAndWritesItsLine) {
  TempDir temp;
  const std::string record = temp.Path() + "/quarn-children";
  // Made empty beforehand: the children append to a record that exists and do not create one.
  std::ofstream(record).close();
  auto pauseOf = [&](long APid, long long ANow) { return quarn_child_begin(record.c_str(), APid, ANow, 4000).PauseMs; };
  EXPECT_EQ(pauseOf(10, 1000), 0);
  // Adds the A line that makes the next child begin without a pause.
  quarn_child_answered(record.c_str(), 10);
  EXPECT_EQ(pauseOf(11, 2000), 0);   // its predecessor had answered
  EXPECT_EQ(pauseOf(12, 2100), 1000);
  EXPECT_EQ(pauseOf(13, 2200), 2000);
  EXPECT_EQ(pauseOf(14, 2300), 4000);
  EXPECT_EQ(pauseOf(15, 2400), 4000);
  // The child that answered had four early ends before it; its answer ends the row, so the next
  // one starts from nothing.
  quarn_child_answered(record.c_str(), 15);
  EXPECT_EQ(pauseOf(16, 9000), 0);
  // The file shows the order of work: each B line holds the pause that was just decided and the
  // count it came from, and no line is rewritten later.
  EXPECT_EQ(ReadFile(record),
            "B 10 1000 0 0\nA 10\nB 11 2000 0 0\nB 12 2100 1000 1\nB 13 2200 2000 2\nB 14 2300 4000 3\n"
            "B 15 2400 4000 4\nA 15\nB 16 9000 0 0\n");

  // A long record: its end is read, from its first whole line.
  std::string text;
  // More than 200000 bytes of children that all answered, so that the part read begins somewhere
  // inside the text, most likely in the middle of a line.
  for (int i = 0; text.size() < 200000; ++i) text += "B " + std::to_string(1000 + i) + " 0 0 0\nA " + std::to_string(1000 + i) + "\n";
  text += "B 7 100 0 0\nB 8 200 1000 1\n";
  WriteFile(record, text);
  const quarn_child_pause pause = quarn_child_begin(record.c_str(), 9, 300, 60000);
  // The two children at the very end had not answered. A result of 2 shows that the end was read,
  // and that the answered ones before it ended the count.
  EXPECT_EQ(pause.EndedEarly, 2);
  EXPECT_EQ(pause.PauseMs, 2000);
  EXPECT_THAT(ReadFile(record), testing::EndsWith("B 8 200 1000 1\nB 9 300 2000 2\n"));

  // No record named, or none made: no pause, and no file.
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    // A null name and an empty one both mean that no record is kept, as when the server was
    // started without the launcher.
    const quarn_child_pause nothing = quarn_child_begin(none, 9, 300, 60000);
    EXPECT_EQ(nothing.PauseMs, 0);
    quarn_child_answered(none, 9);
  }
  const std::string missing = temp.Path() + "/missing";
  EXPECT_EQ(quarn_child_begin(missing.c_str(), 9, 300, 60000).PauseMs, 0);
  quarn_child_answered(missing.c_str(), 9);
  // Neither call created the file, so a child alone never starts a record.
  EXPECT_FALSE(fs::exists(missing));
  // Its clock is the system's monotonic one, which every process shares.
  const long long before = quarn_child_clock_ms();
  // Read after the child's clock, so it cannot be smaller. The second bound allows a second
  // between the two readings; a clock with another starting point would be far off.
  const auto steady = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, steady);
  EXPECT_GE(before, steady - 1000);
}

// What the launcher is told by the record: each child that begins after children that ended
// early, and the first that answers after them; nothing of children that begin after one that
// answered or settled.
TEST(ChildStartWatchTest, TellsOfChildrenAfterEarlyEndsAndOfTheFirstThatAnswers) {
  struct TStep {
    // Just the added part, not the whole file so far; a line may be split between two steps.
    std::string Record;                 // the record's new text
    std::vector<TChildEvent> Events;
  };
  struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
  };
  // An event holds the process, the number of early ends, the pause and the child that began
  // before it, which is 0 when none was seen. An answer is told as the process with three zeros,
  // and once only: a repeated A 13 gives nothing. A line cut in "10" and "00 1" is put together
  // before it is read.
  const std::vector<TCase> cases = {
      {"children that begin after sound ones, and answer",
       {{"B 10 0 0 0\nA 10\nB 11 100 0 0\n", {}}, {"A 11\n", {}}}},
      {"children after early ends, then one that answers",
       {{"B 10 0 0 0\nB 11 100 1000 1\n", {{11, 1, 1000, 10}}},
        {"B 12 200 2000 2\nB 13 300 4000 3\n", {{12, 2, 2000, 11}, {13, 3, 4000, 12}}},
        {"A 13\n", {{13, 0, 0, 0}}},
        {"A 13\nB 14 400 0 0\nA 14\n", {}}}},
      {"an answer of an older child tells nothing",
       {{"B 11 100 1000 1\nA 10\n", {{11, 1, 1000, 0}}}, {"A 11\n", {{11, 0, 0, 0}}}}},
      {"a line arrives in two parts",
       {{"B 11 100 10", {}}, {"00 1\nA 1", {{11, 1, 1000, 0}}}, {"1\n", {{11, 0, 0, 0}}}}},
      {"lines that are not the record's are passed over",
       {{"X 10\nB\nB -4 0 0 1\nB 1x 0 0 1\n\nB 12 7\n", {}}, {"B 13 0 1000 1\n", {{13, 1, 1000, 0}}}}},
  };
  for (const TCase& c : cases) {
    // One watch for all steps of a case, as its memory between the steps is what is tested.
    TChildStartWatch watch;
    for (size_t i = 0; i < c.Steps.size(); ++i)
      EXPECT_EQ(watch.Read(c.Steps[i].Record), c.Steps[i].Events) << c.Name << ", step " << i;
  }

  // How the web server's log says that a child ended: its last line of that child.
  const std::string log =
      "[Thu Dec 17 03:57:01.035402 2026] [core:notice] [pid 30568:tid 30568] AH00052: child pid 30585 exit signal "
      "Segmentation fault (11)\n"
      "[Thu Dec 17 03:57:02.000000 2026] [core:notice] [pid 30568:tid 30568] AH00052: child pid 7 exit signal Bus "
      "error (7)\n"
      "[Thu Dec 17 03:57:03.000000 2026] [core:notice] [pid 30568:tid 30568] AH00050: child pid 7 exit signal Aborted "
      "(6), possible coredump in /tmp\r\n"
      "[Thu Dec 17 03:57:04.000000 2026] [core:warn] [pid 30568:tid 30568] AH00045: child process 9 still did not exit, "
      "sending a SIGTERM\n"
      "[Thu Dec 17 03:57:05.000000 2026] [core:notice] [pid 30568:tid 30568] AH00052: child pid 12 exit signal " +
      std::string(300, 'x');
  // The process number is matched whole, so 3058 does not find 30585. Of two lines for process 7
  // the later one is taken, without its carriage return. A long text is cut at 200 characters: the
  // 12 of "exit signal " and 188 more. No matching line gives an empty text.
  for (const auto& [pid, how] : std::vector<std::pair<pid_t, std::string>>{
           {30585, "exit signal Segmentation fault (11)"},
           {7, "exit signal Aborted (6), possible coredump in /tmp"},
           {3058, ""},  // the start of another child's number
           {9, ""},     // not a line of its end
           {12, "exit signal " + std::string(188, 'x')},
           {0, ""},
           {44, ""}})
    EXPECT_EQ(ChildEndInServerLog(log, pid), how) << pid;
}

}  // namespace
}  // namespace quarn
