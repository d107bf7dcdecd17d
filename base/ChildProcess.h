// Starting another program: the one way the product does it (LaunchProcess, the launcher's
// RunProgram and StartServerProcess are thin calls of it). The program is named by its path
// (PATH is not searched) and its arguments reach it as they are given: no shell reads them.
// The child starts with no blocked signals and the usual reactions to the signals that a
// server commonly blocks or ignores (SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGUSR1, SIGUSR2). A program that cannot be run (missing, not executable) is reported by
// the start itself with the reason the system gave, never as a child that ends at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quarn {

struct TChildProcessOptions {
  // The program's path first, then its arguments.
  std::vector<std::string> Argv;
  // The child's environment ("NAME=value" entries); nothing: this process's.
  std::optional<std::vector<std::string>> Environment;
  // Signals whose reactions the child also gets back at their defaults, beside those above.
  std::vector<int> DefaultSignals;
  // The child leads a process group of its own (its process id is the group's id).
  bool OwnProcessGroup = false;
  // Not 0: the signal the child gets when the thread that started it ends. A child whose
  // starter ended before this was in place ends at once (exit code 127) without running
  // the program.
  int ParentDeathSignal = 0;
  // The child reads /dev/null instead of this process's standard input.
  bool InputFromNull = false;
  // The child's standard output and standard error go to a pipe, read by RunChildProcess
  // (StartChildProcess hands its reading end to the caller).
  bool CaptureOutput = false;
};

// The most of a program's output that RunChildProcess keeps; the rest is read and dropped.
inline constexpr size_t cMaxChildOutput = 1024 * 1024;

// Starts the program of AOptions. Answers the child's process id, which the caller waits
// for (waitpid or WaitForProcessExit) so that it leaves no zombie; 0 when it could not be
// started, with AError the system's error number (EINVAL for an empty Argv or a zero byte
// in a text). With CaptureOutput, AOutput receives the reading end of the child's output
// (closed on exec; the caller closes it); without, AOutput may be nullptr.
pid_t StartChildProcess(const TChildProcessOptions& AOptions, int& AError, int* AOutput = nullptr);

struct TChildProcessResult {
  // The program ran: the child was started and the program's exec succeeded.
  bool Started = false;
  // Why it did not start (a system error number); 0 when it started.
  int Error = 0;
  // The exit code of a program that ended normally; -1 otherwise (not started, or ended by
  // a signal, then in Signal).
  int ExitCode = -1;
  int Signal = 0;
  // With CaptureOutput: the program's standard output and standard error, at most
  // cMaxChildOutput bytes.
  std::string Output;
};

// Starts the program and waits until it has ended.
TChildProcessResult RunChildProcess(const TChildProcessOptions& AOptions);

}  // namespace quarn
