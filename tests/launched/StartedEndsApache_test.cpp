// What a test program starts ends with it, however the program ends: a starter (this program
// run again with only StartedEndsStarter.DISABLED_StartsAndWaits) starts one kind of thing as
// the tests do (the launched server, the Firebird tool stopped holding its locks, the private
// MariaDB server, the S3 peer on two processes, a data folder on a volume of its own; or a
// Python bench's launched server, the bench's process the starter), says what it started,
// and is then killed outright (SIGKILL: no destructor, no handler, no cleanup of its own
// runs). Every process it started (and the processes these started) must end by itself, and
// the volume must be unmounted; the wait for that is bounded and woken by each process's end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/ChildEnd.h"
#include "tests/support/HeldIsql.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/S3Peer.h"
#include "tests/support/SmallDataVolume.h"

namespace quarn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* cKindVariable = "QUARN_STARTED_ENDS_KIND";

// The fields of /proc/<pid>/stat after the command name: [0] the state, [1] the parent,
// [19] the start time. Empty when the process is gone.
std::vector<std::string> StatOf(pid_t APid) {
  std::ifstream in("/proc/" + std::to_string(APid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(") ");
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields.size() > 19 ? fields : std::vector<std::string>{};
}

// Every process below APid (children, their children, ...).
std::vector<pid_t> Descendants(pid_t APid) {
  std::vector<std::pair<pid_t, pid_t>> all;  // (pid, parent)
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (const auto stat = StatOf(pid); !stat.empty()) all.emplace_back(pid, std::atoi(stat[1].c_str()));
  }
  std::vector<pid_t> found = {APid};
  for (size_t i = 0; i < found.size(); ++i)
    for (const auto& [pid, parent] : all)
      if (parent == found[i]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

// The mount points of this process's mount table.
std::vector<std::string> MountPoints() {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> points;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    points.push_back(point);
  }
  return points;
}

// Whether AFolder is a mount point.
bool MountedOn(const std::string& AFolder) {
  for (const std::string& point : MountPoints())
    if (point == AFolder) return true;
  return false;
}

// Whether AFolder or a folder in it is a mount point.
bool MountedWithin(const std::string& AFolder) {
  for (const std::string& point : MountPoints())
    if (point == AFolder || point.rfind(AFolder + "/", 0) == 0) return true;
  return false;
}

// The starter: starts the kind that cKindVariable names, writes "STARTED <pid> <start time>
// <command>" for every process below it, "MOUNT <folder>" for a volume and "FOLDER <folder>"
// for each work folder it made (the test removes them once all has ended), then "READY", and
// waits to be killed. "MISSING <reason>" instead when the kind's part is not there.
TEST(StartedEndsStarter, DISABLED_StartsAndWaits) {
  const char* kind = std::getenv(cKindVariable);
  ASSERT_NE(kind, nullptr);
  const std::string k = kind;
  std::unique_ptr<test_support::TLaunchedServer> server;
  std::unique_ptr<test_support::TServerOnSmallVolume> volume;
  std::unique_ptr<test_support::TS3Peer> s3;
  std::unique_ptr<test_support::THeldIsql> held;
  std::string missing;
  std::vector<std::string> mounts, folders;
  if (k == "launched server") {
    server = std::make_unique<test_support::TLaunchedServer>();
    if (!test_support::LaunchedServerBuilt() || !server->Start())
      missing = "the launched server did not start: " + server->LauncherOutput();
    folders.push_back(server->Folder);
  } else if (k == "frozen isql") {
    // The Firebird tool on the launched server's store, stopped (SIGSTOP) holding its locks,
    // as the wedged-engine tests hold it: a stopped process acts on no SIGTERM.
    server = std::make_unique<test_support::TLaunchedServer>();
    folders.push_back(server->Folder);
    if (::access(test_support::cFirebirdIsql, X_OK) != 0) {
      missing = std::string("the system's Firebird tool ") + test_support::cFirebirdIsql + " is missing";
    } else if (!test_support::LaunchedServerBuilt() || !server->Start()) {
      missing = "the launched server did not start: " + server->LauncherOutput();
    } else {
      held = std::make_unique<test_support::THeldIsql>(
          std::vector<std::string>{test_support::cFirebirdIsql, "-q", "-user", "SYSDBA", server->StoreFile()},
          std::vector<std::string>{"PATH=/usr/bin:/bin", "FIREBIRD=" + server->Data + "/firebird",
                                   "FIREBIRD_LOCK=" + server->Data + "/firebird/lock"},
          ::geteuid() == 0 ? "nobody" : "", "SELECT COUNT(*) FROM RDB$DATABASE;\n");
      if (!held->Ready || !held->Freeze()) missing = "the Firebird tool did not run and stop: " + held->Output;
    }
  } else if (k == "MariaDB server" || k == "stopped MariaDB server") {
    if (!TMariaDBTestServer::Own().Start()) missing = "no MariaDB server: " + TMariaDBTestServer::Own().StartError();
    // Stopped (SIGSTOP) as the tests of a server that does not answer stop it: it acts on
    // SIGKILL alone then.
    else if (k == "stopped MariaDB server" && (::kill(TMariaDBTestServer::Own().Pid(), SIGSTOP) != 0 ||
                                               !test_support::WaitUntilStopped(TMariaDBTestServer::Own().Pid(),
                                                                               std::chrono::seconds(30))))
      missing = "the MariaDB server did not stop";
    folders.push_back(TMariaDBTestServer::Own().Folder());
  } else if (k == "S3 peer") {
    s3 = std::make_unique<test_support::TS3Peer>();
    std::string error;
    if (!s3->Start(error, 2)) missing = "no S3 peer: " + error;
    folders.push_back(s3->Folder());
  } else if (k == "memory volume" || k == "copy-on-write volume") {
    if (::geteuid() != 0) {
      missing = "mounting a volume needs root";
    } else {
      const bool memory = k == "memory volume";
      volume = std::make_unique<test_support::TServerOnSmallVolume>(
          memory ? "48m" : "192m", memory ? test_support::TVolumeKind::Memory : test_support::TVolumeKind::CopyOnWrite);
      // The server on it, and a read-only view mounted over it as a fault test does.
      if (!volume->Mounted)
        missing = "cannot mount the volume: " + volume->MountError;
      else if (!test_support::LaunchedServerBuilt() || !volume->Server.Start())
        missing = "the launched server did not start: " + volume->Server.LauncherOutput();
      else if (!volume->MakeReadOnly())
        missing = "cannot mount the read-only view";
      mounts.push_back(volume->Server.Data);
      folders.push_back(volume->Server.Folder);
    }
  } else {
    FAIL() << "no such kind: " << k;
  }
  if (!missing.empty()) {
    for (char& c : missing)
      if (c == '\n') c = ' ';
    std::cout << "\nMISSING " << missing << std::endl;
    return;
  }
  std::ostringstream said;
  said << "\n";
  for (const pid_t pid : Descendants(::getpid())) {
    const auto stat = StatOf(pid);
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string command;
    std::getline(in, command, '\0');
    if (!stat.empty()) said << "STARTED " << pid << " " << stat[19] << " " << command << "\n";
  }
  for (const std::string& m : mounts) said << "MOUNT " << m << "\n";
  for (const std::string& f : folders)
    if (!f.empty()) said << "FOLDER " << f << "\n";
  said << "READY" << std::endl;
  std::cout << said.str() << std::flush;
  for (;;) ::pause();
}

// The benches' starter: a Python bench's launched server (bench/bench_server.py) started as a
// bench starts it; then the same account of what it started as the starter above gives.
// Arguments: the source folder, the build folder.
constexpr const char* cBenchStarter = R"(
import os, sys, time
sys.path.insert(0, os.path.join(sys.argv[1], "bench"))
import bench_server
server = bench_server.LaunchedServer(sys.argv[2], "started_ends")
server.make_folder()
server.launch()
if not server.listening(200):
    print("\nMISSING the bench's server did not start: " + server.output().replace("\n", " "), flush=True)
    sys.exit(0)
parents = {}
for name in os.listdir("/proc"):
    if name.isdigit():
        try:
            stat = open("/proc/%s/stat" % name).read()
        except OSError:
            continue
        fields = stat[stat.rindex(") ") + 2:].split()
        parents[int(name)] = (int(fields[1]), fields[19])
found, said = [os.getpid()], [""]
for parent in found:
    for pid, (ppid, start) in sorted(parents.items()):
        if ppid == parent:
            found.append(pid)
            command = open("/proc/%d/cmdline" % pid, "rb").read().split(b"\0")[0].decode()
            said.append("STARTED %d %s %s" % (pid, start, command))
said.append("FOLDER " + server.work)
said.append("READY")
print("\n".join(said), flush=True)
while True:
    time.sleep(3600)
)";

struct TStarted {
  pid_t Pid;
  std::string StartTime;
  std::string Command;
};

class StartedEndsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override {
    if (Starter > 0) {
      ::kill(Starter, SIGKILL);
      ::waitpid(Starter, nullptr, 0);
    }
    // What a failed test left: a folder with a volume still on it stays (the watcher's to end).
    for (const std::string& f : Folders) {
      std::error_code ec;
      if (!MountedWithin(f)) std::filesystem::remove_all(f, ec);
    }
  }
  pid_t Starter = -1;
  // The starter's work folders (its "FOLDER" lines), removed here once all it started has ended.
  std::vector<std::string> Folders;
};

TEST_P(StartedEndsTest, EndsWhenItsStarterIsKilledOutright) {
  const std::string kind = GetParam();
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=StartedEndsStarter.DISABLED_StartsAndWaits"};
  if (kind == "bench launched server") {
    self = test_support::ProgramOnPath("python3");
    QUARN_REQUIRE_REAL_PART(!self.empty()) << "python3 is not installed";
    const std::filesystem::path build = std::filesystem::path(QUARN_SERVER_PROGRAM).parent_path().parent_path().parent_path();
    args = {self, "-c", cBenchStarter, QUARN_SOURCE_ROOT, build.string()};
  }
  std::vector<std::string> env = {std::string(cKindVariable) + "=" + kind};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, cKindVariable, std::strlen(cKindVariable)) != 0) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Starter = test_support::SpawnEndingWithParent(self.c_str(), argv.data(), envp.data(), out[1], -1);
  ::close(out[1]);
  ASSERT_GT(Starter, 0);

  // Its account of what it started: read until "READY" or its end, within the bound of a start.
  std::string text;
  const auto readBound = Clock::now() + std::chrono::seconds(240);
  while (text.find("\nREADY\n") == std::string::npos && text.find("\nMISSING ") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(readBound - Clock::now()).count();
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (const size_t at = text.find("\nMISSING "); at != std::string::npos) {
    QUARN_REQUIRE_REAL_PART(false) << text.substr(at + 9, text.find('\n', at + 1) - at - 9);
  }
  ASSERT_NE(text.find("\nREADY\n"), std::string::npos) << "the starter did not say what it started:\n" << text;
  std::vector<TStarted> started;
  std::vector<std::string> mounts;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string word;
    fields >> word;
    if (word == "STARTED") {
      TStarted s{};
      fields >> s.Pid >> s.StartTime;
      std::getline(fields, s.Command);
      started.push_back(s);
    } else if (word == "MOUNT" || word == "FOLDER") {
      std::string folder;
      std::getline(fields >> std::ws, folder);
      (word == "MOUNT" ? mounts : Folders).push_back(folder);
    }
  }
  ASSERT_FALSE(started.empty()) << text;
  if (kind.find("volume") != std::string::npos) {
    ASSERT_EQ(mounts.size(), 1u) << text;
    ASSERT_TRUE(MountedOn(mounts[0])) << mounts[0];
  }

  // A process descriptor of each (a process that ended and whose id came back is not it).
  std::vector<std::pair<int, std::string>> watched;
  for (const TStarted& s : started) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, s.Pid, 0));
    const auto stat = StatOf(s.Pid);
    if (fd >= 0 && !stat.empty() && stat[19] == s.StartTime)
      watched.emplace_back(fd, std::to_string(s.Pid) + " " + s.Command);
    else if (fd >= 0)
      ::close(fd);
  }
  ASSERT_FALSE(watched.empty()) << "what the starter started ended before it was killed:\n" << text;

  ASSERT_EQ(::kill(Starter, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(test_support::WaitForChildEnd(Starter, std::chrono::seconds(30), &status), Starter);
  Starter = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // Each ends by itself (a stop that the launcher or the server bounds itself: 30 s, then
  // SIGKILL), woken by its end.
  const auto end = Clock::now() + std::chrono::seconds(120);
  std::vector<std::string> left;
  for (const auto& [fd, what] : watched) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(ms > 0 ? ms : 0)) != 1) left.push_back(what);
    ::close(fd);
  }
  EXPECT_TRUE(left.empty()) << "still running " << ::testing::PrintToString(left);
  for (const std::string& folder : mounts) {
    // The watcher unmounts it once the starter is gone: looked at until then, bounded.
    while (MountedOn(folder) && Clock::now() < end) {
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 20);
    }
    EXPECT_FALSE(MountedOn(folder)) << folder << " is still mounted";
  }
  // Its work folders go with it: nothing left in them runs or is mounted now.
  EXPECT_FALSE(Folders.empty()) << text;
  for (const std::string& folder : Folders) {
    std::error_code ec;
    if (!MountedWithin(folder)) std::filesystem::remove_all(folder, ec);
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder << ": " << ec.message();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StartedEndsTest,
                         ::testing::Values("launched server", "frozen isql", "MariaDB server", "stopped MariaDB server",
                                           "S3 peer", "memory volume", "copy-on-write volume", "bench launched server"),
                         [](const ::testing::TestParamInfo<const char*>& AInfo) {
                           std::string name;
                           bool upper = true;
                           for (const char c : std::string(AInfo.param)) {
                             if (c == ' ' || c == '-') {
                               upper = true;
                               continue;
                             }
                             name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
                             upper = false;
                           }
                           return name;
                         });

}  // namespace
}  // namespace quarn
