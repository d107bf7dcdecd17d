/*
 * Runs another program by fork and exec and tells a failed start from a program that ran.
 * StartChildProcess prepares everything before the fork, then blocks until the report pipe shows
 * how the exec went. The child carries its first error through the setup steps and sends it back
 * if execve was skipped or returned. RunChildProcess builds on this: it drains the output first
 * and takes the exit status second.
 */
#include "base/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace quarn {

namespace {

// The signals whose reactions the child gets back at their defaults.
constexpr int cDefaultSignals[] = {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

// execve takes C strings, which end at their first zero byte: an argument of a, zero, b would
// reach the program as just a.
bool HoldsZeroByte(const std::vector<std::string>& ATexts) {
  for (const std::string& t : ATexts)
    if (t.find('\0') != std::string::npos) return true;
  return false;
}

// The pointers lead into the strings of ATexts, which must stay alive and unchanged until execve.
// The null at the end marks the end of the list for it.
std::vector<char*> PointersOf(const std::vector<std::string>& ATexts) {
  std::vector<char*> pointers;
  pointers.reserve(ATexts.size() + 1);
  for (const std::string& t : ATexts) pointers.push_back(const_cast<char*>(t.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

void CloseQuietly(int AFd) {
  if (AFd >= 0) ::close(AFd);
}

// Makes AFd the child's descriptor ATarget; the error number, or 0.
int MoveTo(int AFd, int ATarget) {
  if (AFd == ATarget) return 0;
  return ::dup2(AFd, ATarget) < 0 ? errno : 0;
}

}  // namespace

pid_t StartChildProcess(const TChildProcessOptions& AOptions, int& AError, int* AOutput) {
  AError = 0;
  if (AOutput) *AOutput = -1;
  if (AOptions.Argv.empty() || AOptions.Argv.front().empty() || HoldsZeroByte(AOptions.Argv) ||
      (AOptions.Environment && HoldsZeroByte(*AOptions.Environment)) || (AOptions.CaptureOutput && !AOutput)) {
    AError = EINVAL;
    return 0;
  }
  // Everything the child needs is made here: between fork and exec it calls only
  // async-signal-safe functions.
  std::vector<char*> argv = PointersOf(AOptions.Argv);
  std::vector<char*> envp;
  if (AOptions.Environment) envp = PointersOf(*AOptions.Environment);
  // A given but empty environment is a list of only the null, so the program then starts with no
  // variables at all.
  char* const* environment = AOptions.Environment ? envp.data() : environ;
  sigset_t none;
  sigemptyset(&none);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);

  // The child reports why it could not run the program on this pipe; a successful exec
  // closes it empty.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    AError = errno;
    return 0;
  }
  int output[2] = {-1, -1};
  if (AOptions.CaptureOutput && ::pipe2(output, O_CLOEXEC) != 0) {
    AError = errno;
    CloseQuietly(report[0]);
    CloseQuietly(report[1]);
    return 0;
  }
  const pid_t starter = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    AError = errno;
    for (int fd : {report[0], report[1], output[0], output[1]}) CloseQuietly(fd);
    return 0;
  }
  if (pid == 0) {
    ::close(report[0]);
    int error = 0;
    if (AOptions.OwnProcessGroup && ::setpgid(0, 0) != 0) error = errno;
    // Done before the signals are unblocked, so that a handler of this process can no longer run
    // in the child for one of these.
    for (int s : cDefaultSignals) ::sigaction(s, &byDefault, nullptr);
    for (int s : AOptions.DefaultSignals) ::sigaction(s, &byDefault, nullptr);
    if (error == 0 && AOptions.ParentDeathSignal != 0) {
      if (::prctl(PR_SET_PDEATHSIG, AOptions.ParentDeathSignal) != 0) error = errno;
      // A starter that ended before the line above sent nothing: nobody would stop this one.
      if (error == 0 && ::getppid() != starter) ::_exit(127);
    }
    if (error == 0 && AOptions.InputFromNull) {
      const int in = ::open("/dev/null", O_RDONLY);
      if (in < 0) {
        error = errno;
      } else {
        error = MoveTo(in, STDIN_FILENO);
        if (in != STDIN_FILENO) ::close(in);
      }
    }
    if (error == 0 && AOptions.CaptureOutput) {
      ::close(output[0]);
      error = MoveTo(output[1], STDOUT_FILENO);
      if (error == 0) error = MoveTo(output[1], STDERR_FILENO);
      if (output[1] != STDOUT_FILENO && output[1] != STDERR_FILENO) ::close(output[1]);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (error == 0) {
      ::execve(argv[0], argv.data(), environment);
      error = errno;
    }
    const ssize_t written = ::write(report[1], &error, sizeof error);
    (void)written;
    ::_exit(127);
  }
  ::close(report[1]);
  // The parent's copies of the writing ends must be closed, or its reads would never see the end
  // of the pipes.
  CloseQuietly(output[1]);
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole int is the child's error number; an end without data means that execve closed the
  // pipe. The failed child is waited for here, because the caller gets 0 and has no process id to
  // wait with.
  if (got == static_cast<ssize_t>(sizeof error)) {
    CloseQuietly(output[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    AError = error;
    return 0;
  }
  if (AOutput) *AOutput = output[0];
  return pid;
}

TChildProcessResult RunChildProcess(const TChildProcessOptions& AOptions) {
  TChildProcessResult result;
  int output = -1;
  const pid_t pid = StartChildProcess(AOptions, result.Error, &output);
  if (pid == 0) return result;
  result.Started = true;
  if (output >= 0) {
    // Read to the end, so that a program with much to say is never stopped by a full pipe.
    char buffer[16384];
    for (;;) {
      const ssize_t got = ::read(output, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // The end comes when the last holder of the writing end closes it, so a process that the
      // program left behind with this output also keeps the loop waiting.
      if (got <= 0) break;
      // Output never exceeds the bound, so this cannot wrap. With 1040384 bytes held and 16384
      // read, room is 8192 and the other 8192 bytes are dropped.
      const size_t room = cMaxChildOutput - result.Output.size();
      result.Output.append(buffer, std::min(room, static_cast<size_t>(got)));
    }
    ::close(output);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  return result;
}

}  // namespace quarn
