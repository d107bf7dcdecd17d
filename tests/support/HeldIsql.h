// A Firebird tool (isql) kept running on a database with its input open, to hold what it
// changed: it runs the statements it is given (then a marker it prints) and waits for more;
// Ready tells that it ran the first ones. Freeze
// stops it (SIGSTOP) with the locks it holds, which no other attachment then gets, in any
// process on that database: the engine is wedged for every statement that needs them. It is
// killed and waited for as it goes, and the engine then drops what a process that is gone
// held.
//
// It is stopped only where it is idle: its main thread waits for input and every other
// thread waits in the kernel. Stopped a moment earlier (printing its marker, ending its
// statement, or one of the engine's threads of it at work), it may hold the mutex of the
// engine's shared lock table, which the engine cannot take back from a process that is gone:
// every attachment on that database, in every process, would then wait for good even after
// the tool is killed.
#pragma once

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace quarn::test_support {

class THeldIsql {
 public:
  // AArgs: the program and its arguments; AEnvironment: the whole environment (empty: this
  // process's); AAccount: the account it runs as (empty: this process's).
  THeldIsql(const std::vector<std::string>& AArgs, const std::vector<std::string>& AEnvironment,
            const std::string& AAccount, const std::string& AStatements) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    const passwd* account = AAccount.empty() ? nullptr : getpwnam(AAccount.c_str());
    std::vector<char*> argv, envp;
    for (const std::string& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : AEnvironment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    FPid = fork();
    if (FPid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[1]);
      close(out[0]);
      if (account && (setgroups(0, nullptr) != 0 || setgid(account->pw_gid) != 0 || setuid(account->pw_uid) != 0))
        _exit(126);
      // It ends with the test program however that ends, stopped or not (a stopped process
      // acts on SIGKILL alone). Asked for after the change of account, which clears it.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
      execve(argv[0], argv.data(), AEnvironment.empty() ? environ : envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    FInput = in[1];
    FOutput = out[0];
    if (FPid < 0) return;
    Ready = Run(AStatements);
  }
  ~THeldIsql() { Kill(); }
  THeldIsql(const THeldIsql&) = delete;
  THeldIsql& operator=(const THeldIsql&) = delete;

  // Runs more statements and waits (at most a minute) until the tool has run them; false
  // when it did not.
  bool Run(const std::string& AStatements) {
    if (FInput < 0) return false;
    const std::string marker = "READY" + std::to_string(++FRuns);
    const std::string input = AStatements + "SELECT '" + marker + "' FROM RDB$DATABASE;\n";
    if (write(FInput, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return false;
    for (int i = 0; i < 600 && Output.find(marker) == std::string::npos; ++i) {
      pollfd p{FOutput, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(FOutput, buffer, sizeof buffer);
      if (n <= 0) break;
      Output.append(buffer, static_cast<size_t>(n));
    }
    return Output.find(marker) != std::string::npos;
  }
  // Stops the tool once it is idle (tried every hundredth of a second, for at most a
  // minute); false when it never was, or is gone.
  bool Freeze() {
    for (int i = 0; i < 6000 && FPid > 0; ++i) {
      if (Idle()) {
        kill(FPid, SIGSTOP);
        int status = 0;
        // Reported once every thread of it has stopped.
        if (waitpid(FPid, &status, WUNTRACED) != FPid || !WIFSTOPPED(status)) {
          if (WIFEXITED(status) || WIFSIGNALED(status)) FPid = -1;
          return false;
        }
        // A thread may have got to work between the look and the stop.
        if (Idle()) return true;
        kill(FPid, SIGCONT);
      }
      poll(nullptr, 0, 10);
    }
    return false;
  }
  // Ends the tool (stopped or not) and waits for it.
  void Kill() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
      FPid = -1;
    }
    if (FInput >= 0) close(FInput);
    if (FOutput >= 0) close(FOutput);
    FInput = FOutput = -1;
  }

  bool Ready = false;
  std::string Output;

 private:
  // Every thread of the tool is in a call that waits, and the main one reads its input.
  bool Idle() const {
    std::error_code error;
    bool main = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(FPid) + "/task", error)) {
      long call = -1;
      unsigned long first = 0, second = 0;
      FILE* f = std::fopen((task.path() / "syscall").c_str(), "r");
      if (!f) return false;
      const int read = std::fscanf(f, "%ld %lx %lx", &call, &first, &second);
      std::fclose(f);
      if (read < 1) return false;  // "running"
      if (task.path().filename() == std::to_string(FPid)) {
        if (read < 2 || call != SYS_read || first != 0) return false;
        main = true;
      } else if (!Waits(call, read >= 3 ? second : 0)) {
        return false;
      }
    }
    return main && !error;
  }
  static bool Waits(long ACall, unsigned long AOperation) {
    switch (ACall) {
      case SYS_futex: {
        // FUTEX_WAIT, FUTEX_LOCK_PI, FUTEX_WAIT_BITSET, FUTEX_WAIT_REQUEUE_PI (private or not)
        const unsigned long op = AOperation & 0x7f;
        return op == 0 || op == 6 || op == 9 || op == 11;
      }
      case SYS_read:
      case SYS_ppoll:
      case SYS_pselect6:
      case SYS_epoll_pwait:
      case SYS_nanosleep:
      case SYS_clock_nanosleep:
      case SYS_rt_sigtimedwait:
      case SYS_wait4:
#ifdef SYS_poll
      case SYS_poll:
#endif
#ifdef SYS_select
      case SYS_select:
#endif
#ifdef SYS_epoll_wait
      case SYS_epoll_wait:
#endif
#ifdef SYS_pause
      case SYS_pause:
#endif
        return true;
      default:
        return false;
    }
  }

  pid_t FPid = -1;
  int FInput = -1, FOutput = -1;
  int FRuns = 0;
};

}  // namespace quarn::test_support
