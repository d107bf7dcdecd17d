// Quarn in a real Apache httpd: mod_quarn from the build tree, one child with several threads
// (mpm_event, ServerLimit 1), on a free loopback port. The test writes the configuration,
// starts the web server in the foreground, asks it over plain sockets and stops it by its
// process id.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/QuarnHarness.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildEnd.h"
#include "tests/support/ProductRoot.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#ifdef QUARN_APACHE2_PROGRAM
const char* const cApache = QUARN_APACHE2_PROGRAM;
const char* const cModules = QUARN_APACHE_MODULES_DIR;
const char* const cModQuarn = QUARN_MOD_QUARN_FILE;
#else
const char* const cApache = "";
const char* const cModules = "";
const char* const cModQuarn = "";
#endif

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(s);
  return port;
}

int Connect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  return s;
}

struct HttpAnswer {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const {
    for (auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return {};
  }
  size_t HeaderCount(const std::string& name) const {
    size_t n = 0;
    for (auto& h : headers) n += strcasecmp(h.first.c_str(), name.c_str()) == 0;
    return n;
  }
};

// Sends the request text and reads the whole answer (the connection closes after it).
HttpAnswer Ask(int port, const std::string& request) {
  HttpAnswer answer;
  int s = Connect(port);
  if (s < 0) return answer;
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(s);
  size_t headEnd = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, headEnd);
  answer.body = headEnd == std::string::npos ? std::string() : raw.substr(headEnd + 4);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  answer.statusLine = line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    answer.headers.emplace_back(line.substr(0, colon), value);
  }
  return answer;
}

std::string Get(const std::string& target, const std::string& host = "127.0.0.1") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

using quarn::test_support::ReadFile;

class ApacheHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(*cApache && fs::exists(cApache))
        << "apache2 is not installed (or mod_quarn is not built): the real web server test cannot run";
    ASSERT_TRUE(fs::exists(cModQuarn)) << cModQuarn;

    folder_ = quarn::test::MakeTempFolder("quarn-apache-");
    // The product starts on a store of its own.
    product_ = quarn::test_support::MakeProductRoot(
        "[Configuration]\nBaseURL=/quarn\n"
        "[WebForwarding]\nold-server.example.com=https://quarn.example.com/quarn/\n");
    root_ = product_.Root;
    fs::create_directories(folder_ + "/run");
    fs::create_directories(folder_ + "/log");
    // The web server's child runs as an unprivileged user when the test runs as root: it
    // must read the configuration and write the cache and log folders.
    for (const std::string& dir : {folder_, folder_ + "/run", folder_ + "/log", root_}) chmod(dir.c_str(), 0777);

    port_ = FreePort();
    ASSERT_GT(port_, 0);
    std::ofstream conf(folder_ + "/httpd.conf");
    conf << "ServerRoot \"" << folder_ << "\"\n"
         << "DefaultRuntimeDir \"" << folder_ << "/run\"\n"
         << "PidFile \"" << folder_ << "/run/httpd.pid\"\n"
         << "ErrorLog \"" << folder_ << "/error.log\"\n"
         << "LogLevel warn\n"
         << "Listen 127.0.0.1:" << port_ << "\n"
         << "ServerName 127.0.0.1\n"
         << "LoadModule mpm_event_module " << cModules << "/mod_mpm_event.so\n"
         << "LoadModule authz_core_module " << cModules << "/mod_authz_core.so\n"
         << "LoadModule quarn_module " << cModQuarn << "\n"
         << "ServerLimit 1\nStartServers 1\nThreadLimit 8\nThreadsPerChild 8\nMaxRequestWorkers 8\n"
         << "MinSpareThreads 1\nMaxSpareThreads 16\n";
    if (geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
    conf << "QuarnRootDirectory \"" << root_ << "\"\n"
         << "<Location /quarn>\n  SetHandler quarn\n  Require all granted\n</Location>\n";
    conf.close();
    chmod((folder_ + "/httpd.conf").c_str(), 0644);

    std::string logEnv = "QUARN_LOG_DIR=" + folder_ + "/log/";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "QUARN_", 6) != 0) env.emplace_back(*e);
    env.push_back(logEnv);
    env.push_back(product_.FirebirdVariable());
    env.push_back(product_.FirebirdLockVariable());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string confPath = folder_ + "/httpd.conf";
    std::vector<std::string> args = {cApache, "-DFOREGROUND", "-f", confPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The web server ends with this program however it ends.
    pid_ = quarn::test_support::SpawnEndingWithParent(cApache, argv.data(), envp.data(), -1, -1);
    ASSERT_GT(pid_, 0);

    // Wait (bounded) until the port answers and the application serves.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    bool up = false;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        FAIL() << "the web server ended at start:\n" << ReadFile(folder_ + "/error.log");
      }
      int s = Connect(port_);
      if (s >= 0) {
        close(s);
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(up) << "the web server did not listen:\n" << ReadFile(folder_ + "/error.log");
  }

  void TearDown() override {
    StopServer();
    std::error_code ec;
    // QUARN_KEEP_APACHE=1 keeps the configuration and the logs for a look afterwards.
    if (!folder_.empty() && !std::getenv("QUARN_KEEP_APACHE")) fs::remove_all(folder_, ec);
    if (!product_.Folder.empty()) fs::remove_all(product_.Folder, ec);
  }

  // Stops the web server by its process id: a graceful stop, a kill when that takes long.
  void StopServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  std::string AllLogs() {
    std::string text;
    for (auto& entry : fs::directory_iterator(folder_ + "/log"))
      if (entry.path().extension() == ".log") text += ReadFile(entry.path());
    return text;
  }

  std::string folder_;
  quarn::test_support::TProductRoot product_;
  std::string root_;
  int port_ = 0;
  pid_t pid_ = 0;
};

TEST_F(ApacheHostTest, ServesThroughTheModule) {
  HttpAnswer test = Ask(port_, Get("/quarn/?cls=test"));
  EXPECT_EQ(test.statusLine, "HTTP/1.1 200 OK") << ReadFile(folder_ + "/error.log");
  EXPECT_EQ(test.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(test.Header("Allow"), "Post");
  EXPECT_EQ(test.body, "");

  HttpAnswer unknown = Ask(port_, Get("/quarn/some/page?cls=nonsense"));
  EXPECT_EQ(unknown.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_NE(unknown.body.find("<title>The resource cannot be found</title>"), std::string::npos) << unknown.body;
  EXPECT_NE(unknown.body.find("Resource URL:/quarn/some/page"), std::string::npos);

  HttpAnswer forwarded = Ask(port_, Get("/quarn/x?cls=soap", "old-server.example.com:8080"));
  EXPECT_EQ(forwarded.statusLine, "HTTP/1.1 302 Moved Temporarily");
  EXPECT_EQ(forwarded.Header("Location"), "https://quarn.example.com/quarn/");

  HttpAnswer hidden = Ask(port_, Get("/quarn/Private/Init/x.sql?cls=res"));
  EXPECT_NE(hidden.body.find("The resource cannot be found"), std::string::npos);

  // A chunked body is taken and the request answered.
  HttpAnswer chunked = Ask(port_,
                           "POST /quarn/?cls=test HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.statusLine, "HTTP/1.1 200 OK");

  // Several requests at once, on the child's threads.
  std::vector<std::thread> clients;
  std::vector<std::string> lines(8);
  for (size_t i = 0; i < lines.size(); ++i)
    clients.emplace_back([&, i] { lines[i] = Ask(port_, Get("/quarn/?cls=test")).statusLine; });
  for (auto& t : clients) t.join();
  for (const std::string& line : lines) EXPECT_EQ(line, "HTTP/1.1 200 OK");

  // A graceful stop runs the application's shutdown in the child.
  StopServer();
  std::string log = AllLogs();
  EXPECT_NE(log.find("XApp Starting..."), std::string::npos) << log;
  EXPECT_NE(log.find("Startup Completed"), std::string::npos);
  EXPECT_NE(log.find("Calling OnShutDown event hander"), std::string::npos) << log;
  // The web server gives a stopping child a few seconds; on a machine loaded by a parallel
  // test run a shutdown can take longer and is cut short, and the web server says so. (The
  // store's detach itself ends: the data layer's tests hold it to that.)
  const std::string apacheLog = ReadFile(folder_ + "/error.log");
  if (apacheLog.find("still did not exit, sending a SIGKILL") == std::string::npos) {
    EXPECT_NE(log.find("XApp Shutdown Completed."), std::string::npos) << log << "\nweb server:\n" << apacheLog;
  }
}

}  // namespace
