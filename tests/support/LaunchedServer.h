// The stand-alone server as a user starts it: the built launcher (quarn-server) on a copy of
// the build's catalog root, a data folder of its own and a free loopback port, Apache and
// mod_quarn underneath. Also a plain HTTP/1.1 client for loopback requests.
//
// The test program defines QUARN_SERVER_PROGRAM (the launcher) and QUARN_SERVER_ROOT (the
// build's catalog root).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/BuildPaths.h"
#include "tests/support/ChildEnd.h"
#include "tests/support/LockFolder.h"
#include "tests/support/TestFiles.h"

extern char** environ;

namespace quarn::test_support {

// The system's Firebird tool (firebird3.0-utils).
inline constexpr const char* cFirebirdIsql = "/usr/bin/isql-fb";

// The system's Firebird tool that checks a database (firebird3.0-utils).
inline constexpr const char* cFirebirdGfix = "/usr/bin/gfix";

// Runs the system's Firebird tool AProgram with AArgs as the account the web server's
// children run as (nobody when the tests run as root), with the given Firebird root and lock
// folder; its output goes to AOutputFile and into AOutput. True when the tool ended with
// success.
inline bool RunFirebirdToolAsServerAccount(const char* AProgram, std::vector<std::string> AArgs,
                                           const std::string& ARoot, const std::string& ALock,
                                           const std::string& AOutputFile, std::string& AOutput);
// The same with the system's isql (cFirebirdIsql).
inline bool RunIsqlAsServerAccount(std::vector<std::string> AArgs, const std::string& ARoot, const std::string& ALock,
                                   const std::string& AOutputFile, std::string& AOutput) {
  return RunFirebirdToolAsServerAccount(cFirebirdIsql, std::move(AArgs), ARoot, ALock, AOutputFile, AOutput);
}

// A free loopback port (0 when none could be had).
inline int FreeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

struct THttpAnswer {
  int Status = 0;
  std::string Head;  // status line and headers
  std::string Body;
  // The value of a header (name without regard to case), or empty.
  std::string Header(const std::string& AName) const {
    size_t at = 0;
    while ((at = Head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      const size_t colon = Head.find(':', at);
      const size_t end = Head.find("\r\n", at);
      if (colon == std::string::npos || colon > end) continue;
      if (strncasecmp(Head.c_str() + at, AName.c_str(), AName.size()) == 0 && colon - at == AName.size()) {
        size_t v = colon + 1;
        while (v < end && Head[v] == ' ') ++v;
        return Head.substr(v, end - v);
      }
    }
    return {};
  }
};

// A body sent with "Transfer-Encoding: chunked", decoded (chunk extensions and trailers
// dropped); a cut body gives what arrived whole.
inline std::string DecodeChunked(const std::string& AText) {
  std::string body;
  size_t at = 0;
  while (at < AText.size()) {
    const size_t line = AText.find("\r\n", at);
    if (line == std::string::npos) break;
    const size_t size = std::strtoul(AText.c_str() + at, nullptr, 16);
    if (size == 0 || line + 2 + size > AText.size()) break;
    body.append(AText, line + 2, size);
    at = line + 2 + size + 2;
  }
  return body;
}

// The raw request ARequest sent to 127.0.0.1:APort (from the loopback address AFrom when
// given: a sender of its own); the answer read until the server closes (bounded by a receive
// timeout, cLoopbackReceiveSeconds unless given). With ACloseSending the sending side is closed
// once the request is sent, so that the server meets the connection's end where a request
// cut short would go on.
// A server that is only slow is waited for: on two cores that other work keeps busy, one call
// of a launched test has taken over a minute. The bound is for a server that never answers,
// well inside the test's own time bound.
inline constexpr int cLoopbackReceiveSeconds = 240;
inline THttpAnswer SendLoopback(int APort, const std::string& ARequest, int AReceiveSeconds = cLoopbackReceiveSeconds,
                                const std::string& AFrom = {}, bool ACloseSending = false) {
  THttpAnswer answer;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{AReceiveSeconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  const bool bound = AFrom.empty() || (::inet_pton(AF_INET, AFrom.c_str(), &from.sin_addr) == 1 &&
                                       ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(APort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!bound || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return answer;
  }
  size_t sent = 0;
  while (sent < ARequest.size()) {
    const ssize_t n = ::send(s, ARequest.data() + sent, ARequest.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (ACloseSending) ::shutdown(s, SHUT_WR);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(s);
  const size_t split = text.find("\r\n\r\n");
  answer.Head = text.substr(0, split);
  if (split != std::string::npos) answer.Body = text.substr(split + 4);
  if (answer.Head.size() > 12) answer.Status = std::atoi(answer.Head.c_str() + 9);
  if (strcasestr(answer.Head.c_str(), "\r\nTransfer-Encoding: chunked")) answer.Body = DecodeChunked(answer.Body);
  return answer;
}

// One request to 127.0.0.1:APort with "Connection: close" (from AFrom when given); the answer
// read to its end.
inline THttpAnswer RequestLoopback(int APort, const std::string& AMethod, const std::string& ATarget,
                                   const std::string& AContentType, const std::string& ABody,
                                   const std::string& AFrom = {}) {
  return SendLoopback(APort,
                      AMethod + " " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(APort) +
                          "\r\nContent-Type: " + AContentType + "\r\nContent-Length: " + std::to_string(ABody.size()) +
                          "\r\nConnection: close\r\n\r\n" + ABody,
                      cLoopbackReceiveSeconds, AFrom);
}

// The launcher on a folder of its own: <folder>/root (a copy of the build's root),
// <folder>/data, <folder>/LocalQuarn.ini (written by the launcher), <folder>/launcher.log.
class TLaunchedServer {
 public:
  TLaunchedServer() {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "quarn-launched-XXXXXX").string();
    if (::mkdtemp(pattern.data())) Folder = pattern;
    Root = Folder + "/root";
    Data = Folder + "/data";
    fs::copy(QUARN_SERVER_ROOT, Root, fs::copy_options::recursive);
#ifdef QUARN_FIREBIRD_TEMPLATE
    // The tests' store template (its pages written without waiting for the disk) in place
    // of the server's own.
    if (std::error_code ec; !std::string_view(QUARN_FIREBIRD_TEMPLATE).empty() && fs::exists(QUARN_FIREBIRD_TEMPLATE, ec))
      fs::copy_file(QUARN_FIREBIRD_TEMPLATE, Root + "/_QuarnResources/Private/FirebirdDbTemplate.fdb",
                    fs::copy_options::overwrite_existing, ec);
#endif
    // The web server's child runs as another account when the test runs as root: it reads
    // the root and rewrites the settings beside it, in the folder given to it as a person
    // would (the launcher changes no folder it is given).
    ::chmod(Folder.c_str(), 0755);
    if (const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr)
      if (::chown(Folder.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) std::perror(Folder.c_str());
    for (const auto& e : fs::recursive_directory_iterator(Root))
      ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  }
  ~TLaunchedServer() {
    Stop();
    std::error_code ec;
    if (Folder.empty() || std::getenv("QUARN_KEEP_SERVER")) return;
    RemoveLockFolderOf(Data);
    std::filesystem::remove_all(Folder, ec);
  }
  TLaunchedServer(const TLaunchedServer&) = delete;
  TLaunchedServer& operator=(const TLaunchedServer&) = delete;

  // Names ALevel ("debug", "warn", ...) in [Log] Level of the application's settings in the
  // root, in place of the shipped "info"; false when the shipped line is not there.
  bool LogAt(std::string_view ALevel) {
    const std::string path = Root + "/Quarn.ini";
    std::string ini = ReadFile(path);
    const size_t at = ini.find("\nLevel=info");
    if (at == std::string::npos) return false;
    ini.replace(at + 1, std::string_view("Level=info").size(), "Level=" + std::string(ALevel));
    WriteFile(path, ini);
    return true;
  }

  // Adds lines ("Key=value\n" each) at the head of a section of the application's settings
  // in the root (Quarn.ini), the section added when missing; read at the next start.
  void AddToApplicationIni(const std::string& ASection, const std::string& ALines) const {
    const std::string path = Root + "/Quarn.ini";
    std::string text = ReadFile(path);
    const std::string head = "[" + ASection + "]\n";
    const size_t at = text.find(head);
    if (at == std::string::npos)
      text += "\n" + head + ALines;
    else
      text.insert(at + head.size(), ALines);
    WriteFile(path, text);
  }

  // Starts the launcher and waits (bounded) until it listens or ends; true when it listens.
  bool Start() {
    if (Port == 0) Port = FreeLoopbackPort();
    std::vector<std::string> args = {QUARN_SERVER_PROGRAM, "--root", Root, "--data", Data, "--port",
                                     std::to_string(Port), "--threads", "8", "--start-timeout", "150"};
    if (::geteuid() == 0) args.insert(args.end(), {"--user", "nobody"});
    args.insert(args.end(), ExtraArguments.begin(), ExtraArguments.end());
    std::vector<std::string> env;
    // None of the test program's own settings, but its discovery port (tests/support/DiscoveryPort.h).
    for (char** e = environ; *e; ++e)
      if ((std::strncmp(*e, "QUARN_", 6) != 0 || std::strncmp(*e, "QUARN_DISCOVERY_PORT=", 21) == 0) &&
          std::strncmp(*e, "FIREBIRD", 8) != 0)
        env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // What earlier starts wrote stays in the file: only what this one writes counts.
    const size_t earlier = LauncherOutput().size();
    const std::string output = Folder + "/launcher.log";
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return false;
    // The launcher ends with the test program however the program ends (a crash, a kill at
    // its time bound): it is told SIGTERM when the thread that started it is gone, and stops
    // the web server as at a Stop.
    Launcher = test_support::SpawnEndingWithParent(QUARN_SERVER_PROGRAM, argv.data(), envp.data(), out, out);
    ::close(out);
    if (Launcher < 0) {
      Launcher = 0;
      return false;
    }
    // Its line looked for every fiftieth of a second (its end wakes the wait at once).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string said = LauncherOutput();
      const size_t line = said.find("Quarn is listening on ", earlier);
      if (line != std::string::npos) {
        // The port it listens on: the one given may have been taken since it was found free,
        // and then the launcher takes another.
        const size_t host = said.find("127.0.0.1:", line);
        if (host != std::string::npos && host < said.find('\n', line)) {
          const int listening = std::atoi(said.c_str() + host + 10);
          if (listening > 0) Port = listening;
        }
        return true;
      }
      if (test_support::WaitForChildEnd(Launcher, std::chrono::milliseconds(20)) == Launcher) {
        Launcher = 0;
        return false;
      }
    }
    return false;
  }

  // SIGTERM to the launcher, which stops the web server; bounded, then SIGKILL.
  void Stop() {
    if (Launcher <= 0) return;
    ::kill(Launcher, SIGTERM);
    if (test_support::WaitForChildEnd(Launcher, std::chrono::seconds(90)) == Launcher) {
      Launcher = 0;
      return;
    }
    ::kill(Launcher, SIGKILL);
    ::waitpid(Launcher, nullptr, 0);
    Launcher = 0;
  }

  std::string LauncherOutput() const { return ReadFile(Folder + "/launcher.log"); }
  // The application's log files, one after the other.
  std::string AppLogs() const {
    std::string text;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Data + "/logs/Quarn", ec)) text += ReadFile(e.path());
    return text;
  }
  std::string Settings() const { return ReadFile(Folder + "/LocalQuarn.ini"); }
  // The store file the settings name ("" when they name none).
  std::string StoreFile() const {
    const std::string settings = Settings();
    const size_t key = settings.find("\nDatabaseFile=");
    if (key == std::string::npos) return {};
    const size_t from = key + std::string_view("\nDatabaseFile=").size();
    std::string database = settings.substr(from, settings.find('\n', from) - from);
    while (!database.empty() && std::isspace(static_cast<unsigned char>(database.back()))) database.pop_back();
    return database;
  }
  // Runs the SQL script on the server's store with the system's Firebird tool (cFirebirdIsql),
  // as the account the web server's children run as, with their Firebird root and lock
  // folder; its output into AOutput. True when the tool ended with success.
  bool RunStoreScript(const std::string& AScript, std::string& AOutput) const {
    const std::string script = Folder + "/cache.sql";
    WriteFile(script, "SET AUTODDL OFF;\n" + AScript);
    ::chmod(script.c_str(), 0644);
    const std::string database = StoreFile();
    if (database.empty()) return false;
    return RunIsqlAsServerAccount({"-q", "-b", "-user", "SYSDBA", "-i", script, database}, Data + "/firebird",
                                  Data + "/firebird/lock", Folder + "/cache.out", AOutput);
  }
  // Checks the server's store, stopped, with the engine's own check of every page and record
  // (gfix -v -full), as the account the web server's children run as; the tool's output into
  // AOutput. True when the tool ended with success and reported nothing (it says only what
  // it found wrong).
  bool CheckStore(std::string& AOutput) const {
    const std::string database = StoreFile();
    if (database.empty()) return false;
    const bool ran = RunFirebirdToolAsServerAccount(cFirebirdGfix, {"-v", "-full", "-user", "SYSDBA", database},
                                                    Data + "/firebird", Data + "/firebird/lock",
                                                    Folder + "/check.out", AOutput);
    return ran && AOutput.find_first_not_of(" \t\r\n") == std::string::npos;
  }
  // Runs a script on the catalog's own databases (its statements name them) with the system's
  // Firebird tool, as the account the web server's children run as; by default with the
  // running server's Firebird root and lock folder. The script and its output are kept in
  // the server's folder under the names `AName`.sql and `AName`.out. True when the tool
  // ended with success and no statement failed.
  bool RunCatalogScript(const std::string& AName, const std::string& AScript, std::string& AOutput,
                        std::string ARoot = {}, std::string ALock = {}) const {
    if (ARoot.empty()) ARoot = Data + "/firebird";
    if (ALock.empty()) ALock = Data + "/firebird/lock";
    const std::string script = Folder + "/" + AName + ".sql";
    WriteFile(script, AScript);
    ::chmod(script.c_str(), 0644);
    return RunIsqlAsServerAccount({"-q", "-b", "-i", script}, ARoot, ALock, Folder + "/" + AName + ".out", AOutput) &&
           AOutput.find("Statement failed") == std::string::npos;
  }
  // Started once to write its settings, then started again under access control "IDSClient"
  // with the identity and security services at the given URLs. False when either start
  // fails or the first start wrote no access control to change.
  bool StartWithIdentityServices(const std::string& AIdentityURL, const std::string& ASecurityURL) {
    if (!Start()) return false;
    Stop();
    return UseIdentityServices(AIdentityURL, ASecurityURL) && Start();
  }
  // Turns the settings that a first start wrote (the server stopped) to access control
  // "IDSClient" with the identity and security services at the given URLs. False when the
  // settings name no access control to change.
  bool UseIdentityServices(const std::string& AIdentityURL, const std::string& ASecurityURL) const {
    std::string settings = Settings();
    const std::string none = "AccessControlType=None";
    const size_t at = settings.find(none);
    if (at == std::string::npos) return false;
    settings.replace(at, none.size(), "AccessControlType=IDSClient");
    settings += "\n[Services]\nIdentityServiceURL=" + AIdentityURL + "\nSecurityServiceURL=" + ASecurityURL + "\n";
    WriteFile(Folder + "/LocalQuarn.ini", settings);
    return true;
  }
  std::string Diagnostics() const {
    return "launcher:\n" + LauncherOutput() + "\napplication:\n" + AppLogs() + "\nweb server:\n" +
           ReadFile(Data + "/run/error.log");
  }

  THttpAnswer Json(const std::string& AMethod, const std::string& ABody) const {
    return RequestLoopback(Port, "POST", "/quarn/?cls=json&jsonmethod=" + AMethod, "application/json", ABody);
  }
  THttpAnswer Soap(const std::string& AEnvelope) const {
    return RequestLoopback(Port, "POST", "/quarn/?cls=soap", "text/xml; charset=utf-8", AEnvelope);
  }
  THttpAnswer Get(const std::string& ATarget) const { return RequestLoopback(Port, "GET", ATarget, "text/plain", ""); }

  std::string Folder, Root, Data;
  int Port = 0;
  pid_t Launcher = 0;
  // Further options of the launcher (such as "--body-timeout", "1"), given at every start.
  std::vector<std::string> ExtraArguments;
};

// A child of the web server as the launcher's record of children names it
// (hosts/apache/ChildRecord.h): its "B" line (when it began, on the system's monotonic clock,
// its pause before the application starts, the children before it that ended early in a
// row), and whether an "A" line says that it answered.
struct TRecordedChild {
  pid_t Pid = 0;
  long long BegunMs = 0;
  long long PauseMs = 0;
  int EndedEarly = 0;
  bool Answered = false;
};

// The children the record of AServer names, in the order they began ("quarn-children" in
// the engine's lock folder, linked as "firebird/lock" in the data folder).
inline std::vector<TRecordedChild> RecordedChildren(const TLaunchedServer& AServer) {
  std::vector<TRecordedChild> children;
  std::string text;
  try {
    text = ReadFile(AServer.Data + "/firebird/lock/quarn-children");
  } catch (const std::exception&) {
    return children;
  }
  for (size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = text.substr(from, end - from);
    TRecordedChild child;
    long pid = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "B %ld %lld %lld %d%n", &pid, &child.BegunMs, &child.PauseMs, &child.EndedEarly,
                    &used) == 4 &&
        static_cast<size_t>(used) == line.size()) {
      child.Pid = static_cast<pid_t>(pid);
      children.push_back(child);
    } else if (std::sscanf(line.c_str(), "A %ld%n", &pid, &used) == 1 && static_cast<size_t>(used) == line.size()) {
      for (auto c = children.rbegin(); c != children.rend(); ++c)
        if (c->Pid == pid) {
          c->Answered = true;
          break;
        }
    }
  }
  return children;
}

// The newest child of AServer's record once it is another than AAfter (bounded: two minutes,
// looked at every hundredth of a second); an empty one when none began or the launcher ended
// (then AServer.Launcher is 0).
inline TRecordedChild NextRecordedChild(TLaunchedServer& AServer, pid_t AAfter) {
  for (int look = 0; look < 12000; ++look) {
    const std::vector<TRecordedChild> children = RecordedChildren(AServer);
    if (!children.empty() && children.back().Pid != AAfter) return children.back();
    if (WaitForChildEnd(AServer.Launcher, std::chrono::milliseconds(10)) == AServer.Launcher) {
      AServer.Launcher = 0;
      break;
    }
  }
  return {};
}

// Whether AServer answers its test request with 200 (bounded: 300 s, asked every quarter
// second): it serves again after its children ended or its database was gone.
inline bool ServesAgain(const TLaunchedServer& AServer) {
  for (int round = 0; round < 1200; ++round) {
    if (AServer.Get("/quarn/?cls=test").Status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// The system's monotonic clock in milliseconds, as the record of children writes it.
inline long long MonotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A file of /proc; empty when its process is gone.
inline std::string ProcFile(const std::filesystem::path& APath) {
  try {
    return ReadFile(APath);
  } catch (const std::exception&) {
    return {};
  }
}

// The process ids under APid (children, their children, ...).
inline std::vector<pid_t> Descendants(pid_t APid) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ProcFile(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) == 1) children[parent].push_back(std::stoi(name));
  }
  std::vector<pid_t> found, todo = {APid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      found.push_back(c);
      todo.push_back(c);
    }
  }
  return found;
}

// The web server's worker process under the launcher: the descendant with the most threads.
inline pid_t ApacheChild(pid_t ALauncher) {
  pid_t best = 0;
  int most = 0;
  for (pid_t p : Descendants(ALauncher)) {
    const std::string status = ProcFile("/proc/" + std::to_string(p) + "/status");
    const size_t at = status.find("\nThreads:");
    if (at == std::string::npos) continue;
    const int threads = std::atoi(status.c_str() + at + 9);
    if (threads > most) {
      most = threads;
      best = p;
    }
  }
  return best;
}

// Starts the system's Firebird tool AProgram with AArgs as RunFirebirdToolAsServerAccount
// does, its output into AOutputFile and its input from AInput (-1: the caller's own), without
// waiting for it: its process, or -1 when it could not be started.
inline pid_t StartFirebirdToolAsServerAccount(const char* AProgram, std::vector<std::string> AArgs,
                                              const std::string& ARoot, const std::string& ALock,
                                              const std::string& AOutputFile, int AInput = -1) {
  AArgs.insert(AArgs.begin(), AProgram);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "FIREBIRD=" + ARoot, "FIREBIRD_LOCK=" + ALock};
  std::vector<char*> argv, envp;
  for (auto& a : AArgs) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
  const uid_t uid = nobody ? nobody->pw_uid : ::geteuid();
  const gid_t gid = nobody ? nobody->pw_gid : ::getegid();
  const int out = ::open(AOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (AInput >= 0) ::dup2(AInput, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    if (nobody && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    // The tool ends with the test or bench that started it, however that ends (a kill from
    // outside included): set after the change of user, which clears it, and checked against a
    // parent that was gone before it was set.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
    ::execve(AProgram, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  return pid;
}

inline bool RunFirebirdToolAsServerAccount(const char* AProgram, std::vector<std::string> AArgs,
                                           const std::string& ARoot, const std::string& ALock,
                                           const std::string& AOutputFile, std::string& AOutput) {
  const pid_t pid = StartFirebirdToolAsServerAccount(AProgram, std::move(AArgs), ARoot, ALock, AOutputFile);
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  AOutput = ReadFile(AOutputFile);
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quarn::test_support
