// The test run's shared MariaDB server (tests/mariadb/MariaDBTestServer.h): ctest runs
//   MariaDBSharedServer start FOLDER    (the fixture's setup, before the tests that use it)
//   MariaDBSharedServer stop FOLDER     (its cleanup, after the last of them)
// The start leaves a keeper process behind: in a session of its own, it starts the server,
// writes the run file FOLDER/run-<pid of ctest>.server that the test programs find, and waits
// for the stop, for ctest's end (a run stopped early or killed never leaves a server behind)
// or for the server's own end; then it stops the server (which its parent's end also stops)
// and removes the run file. A server that did not start leaves the run file with the reason
// (the next run's start removes it). The start fails only when the server did not start and
// QUARN_REQUIRE_REAL_PARTS is set; else the run file holds the reason, which each test that
// needs the server reports as its own (skipped or failed, as when it started one itself).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/mariadb/MariaDBTestServer.h"

namespace {

using quarn::MariaDBRunFileOf;
using quarn::TMariaDBTestServer;

int PidFd(pid_t APid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, APid, 0));
#else
  (void)APid;
  return -1;
#endif
}

bool Alive(pid_t APid) { return APid > 0 && (::kill(APid, 0) == 0 || errno == EPERM); }

// The keeper's process id in a run file (0 when there is none).
pid_t KeeperOf(const std::string& AFile) {
  std::ifstream in(AFile);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("keeper=", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 7));
  return 0;
}

// Removes the run files of earlier runs whose keeper is gone (killed with its ctest).
void RemoveStaleRunFiles(const std::string& AFolder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(AFolder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("run-", 0) != 0) continue;
    const std::string file = entry.path().string();
    if (name.ends_with(".server") && !Alive(KeeperOf(file))) std::filesystem::remove(file, ec);
    if (name.ends_with(".server.new")) std::filesystem::remove(file, ec);
  }
}

bool RealPartsRequired() {
  const char* v = std::getenv("QUARN_REQUIRE_REAL_PARTS");
  return v && *v && std::strcmp(v, "0") != 0;
}

// The keeper: starts the server, says how that went on AReady, and keeps it until the stop,
// the end of ARun (ctest) or the server's own end.
[[noreturn]] void Keep(const std::string& AFile, const std::string& ALog, pid_t ARun, int AReady) {
  ::setsid();
  // Off ctest's pipes, which it reads until every holder has closed them.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int log = ::open(ALog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (null >= 0) ::dup2(null, 0);
  if (log >= 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
  }
  const int run = PidFd(ARun);

  TMariaDBTestServer& server = TMariaDBTestServer::Own();
  // Every test program of the run connects to it at once, each with its connection pools.
  server.SetExtraOptions({"--max-connections=2000", "--innodb-buffer-pool-size=256M",
                          "--table-open-cache=4000", "--table-definition-cache=4000"});
  const bool started = Alive(ARun) && server.Start();
  // The stop's signals are read, not handled, from here on: blocked only now, since a
  // program started by this one would keep the mask (a stop during the start ends the
  // keeper, and its end the server).
  sigset_t stops;
  sigemptyset(&stops);
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
  const bool written = server.WriteRunFile(AFile, ::getpid());
  const std::string answer = !written    ? "cannot write " + AFile
                             : started ? "started: mariadbd " + std::to_string(server.Pid()) + " on port " +
                                              std::to_string(server.Port()) + ", socket " + server.Socket()
                                       : "did not start: " + server.StartError();
  std::cout << "keeper " << ::getpid() << ": " << answer << std::endl;
  const std::string line = (started && written ? "ok " : "failed ") + answer;
  (void)!::write(AReady, line.data(), line.size());
  ::close(AReady);

  if (!started || !written) {
    // The run file keeps the reason for the tests; the next run's start removes it.
    server.Stop();
    std::_Exit(0);
  }
  const int mariadbd = PidFd(server.Pid());
  std::vector<pollfd> waits;
  for (const int fd : {signals, run, mariadbd})
    if (fd >= 0) waits.push_back(pollfd{fd, POLLIN, 0});
  // Woken by the stop, ctest's end or the server's end; without process descriptors (an old
  // kernel) ctest and the server are looked at every second.
  const bool watched = run >= 0 && mariadbd >= 0;
  for (;;) {
    const int rc = ::poll(waits.data(), waits.size(), watched ? -1 : 1000);
    if (rc < 0 && errno != EINTR) break;
    bool stop = !Alive(ARun) || !Alive(server.Pid());
    for (const pollfd& p : waits) stop = stop || p.revents != 0;
    if (stop) break;
  }
  std::cout << "keeper " << ::getpid() << ": stopping the server" << std::endl;
  std::error_code ec;
  std::filesystem::remove(AFile, ec);
  server.Stop();
  std::cout << "keeper " << ::getpid() << ": done" << std::endl;
  std::_Exit(0);
}

int Start(const std::string& AFolder) {
  const pid_t run = ::getppid();
  std::error_code ec;
  std::filesystem::create_directories(AFolder, ec);
  RemoveStaleRunFiles(AFolder);
  const std::string file = MariaDBRunFileOf(AFolder, run);
  const std::string log = AFolder + "/run-" + std::to_string(run) + ".log";
  if (const pid_t earlier = KeeperOf(file); Alive(earlier)) {
    std::cout << "the run already has its shared MariaDB server (keeper " << earlier << ")" << std::endl;
    return 0;
  }
  std::filesystem::remove(file, ec);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    std::cerr << "cannot make a pipe: " << std::strerror(errno) << std::endl;
    return 1;
  }
  std::cout.flush();
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    std::cerr << "cannot start the keeper: " << std::strerror(errno) << std::endl;
    return 1;
  }
  if (keeper == 0) {
    ::close(ready[0]);
    Keep(file, log, run, ready[1]);
  }
  ::close(ready[1]);
  // The keeper's answer; its start is bounded by the server's (install, two launches).
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ready[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(ready[0]);
  // The keeper's first child, not ours to reap beyond this: it runs on in its own session.
  if (answer.rfind("ok ", 0) == 0) {
    std::cout << "the run's shared MariaDB server " << answer.substr(3) << " (keeper " << keeper << ", " << file
              << ")" << std::endl;
    return 0;
  }
  std::cout << "the run's shared MariaDB server "
            << (answer.empty() ? std::string("keeper ended without an answer") : answer.substr(7)) << " (log: " << log
            << ")" << std::endl;
  return RealPartsRequired() ? 1 : 0;
}

int Stop(const std::string& AFolder) {
  const std::string file = MariaDBRunFileOf(AFolder, ::getppid());
  const pid_t keeper = KeeperOf(file);
  if (!Alive(keeper)) {
    std::cout << "the run has no shared MariaDB server running (" << file << ")" << std::endl;
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return 0;
  }
  const int fd = PidFd(keeper);
  ::kill(keeper, SIGTERM);
  // The keeper stops the server (itself bounded: SIGTERM, then SIGKILL after 30 s).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (Alive(keeper) && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, fd >= 0 ? 1 : 0, 100);
  }
  if (fd >= 0) ::close(fd);
  if (Alive(keeper)) {
    std::cout << "the keeper " << keeper << " did not end in time" << std::endl;
    return 1;
  }
  std::cout << "the run's shared MariaDB server is stopped (keeper " << keeper << ")" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "start") == 0) return Start(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "stop") == 0) return Stop(argv[2]);
  std::cerr << "usage: " << argv[0] << " start|stop FOLDER" << std::endl;
  return 2;
}
