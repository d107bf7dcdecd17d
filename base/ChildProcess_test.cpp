// Starting real programs: their exit codes and output come back, arguments reach them as
// given with no shell between, and a program that cannot run is reported by the start.
#include "base/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace quarn {
namespace {

namespace fs = std::filesystem;

// A folder of its own for files a program might make.
struct TTempFolder {
  TTempFolder() {
    Path = fs::temp_directory_path() / ("childprocess-" + std::to_string(::getpid()));
    fs::create_directories(Path);
  }
  ~TTempFolder() {
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
  fs::path Path;
};

TChildProcessResult RunCaptured(std::vector<std::string> AArgv, std::vector<std::string> AEnvironment = {},
                        bool AWithEnvironment = false) {
  TChildProcessOptions options;
  options.Argv = std::move(AArgv);
  options.CaptureOutput = true;
  if (AWithEnvironment) options.Environment = std::move(AEnvironment);
  return RunChildProcess(options);
}

TEST(ChildProcess, RunsRealProgramsAndAnswersWhatTheyDid) {
  TTempFolder folder;
  const std::string touched = (folder.Path / "touched").string();
  struct TCase {
    const char* What;
    std::vector<std::string> Argv;
    bool Started;
    int ExitCode;
    std::string Output;
  };
  const TCase cases[] = {
      {"exit code 0", {"/bin/true"}, true, 0, ""},
      {"exit code 1", {"/bin/false"}, true, 1, ""},
      {"exit code 42", {"/bin/sh", "-c", "exit 42"}, true, 42, ""},
      {"output and errors captured, in order", {"/bin/sh", "-c", "echo out; echo err >&2; echo end"}, true, 0,
       "out\nerr\nend\n"},
      // Each argument arrives whole, with the characters a shell would read.
      {"arguments as given",
       {"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "`id`", "; touch " + touched, "", "'\"\\"},
       true, 0, "a b|$HOME|`id`|; touch " + touched + "||'\"\\|"},
      // A program that is not a shell gets shell syntax as text.
      {"no shell", {"/bin/echo", "hi;", "touch", touched, "&&", "id"}, true, 0, "hi; touch " + touched + " && id\n"},
      {"missing program", {(folder.Path / "no-such-program").string()}, false, -1, ""},
      {"not executable", {folder.Path.string()}, false, -1, ""},
      {"no program", {}, false, -1, ""},
      {"program named without its path", {"true"}, false, -1, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const TChildProcessResult result = RunCaptured(c.Argv);
    EXPECT_EQ(result.Started, c.Started);
    EXPECT_EQ(result.ExitCode, c.ExitCode);
    EXPECT_EQ(result.Output, c.Output);
    EXPECT_EQ(result.Error != 0, !c.Started) << result.Error;
  }
  EXPECT_FALSE(fs::exists(touched));
  EXPECT_EQ(RunCaptured({(folder.Path / "no-such-program").string()}).Error, ENOENT);
}

TEST(ChildProcess, TheEnvironmentIsTheOneGivenOrThisProcesssOwn) {
  ::setenv("QUARN_CHILD_PROCESS_TEST", "inherited", 1);
  EXPECT_EQ(RunCaptured({"/bin/sh", "-c", "printf %s \"$QUARN_CHILD_PROCESS_TEST\""}).Output, "inherited");
  EXPECT_EQ(RunCaptured({"/bin/sh", "-c", "printf %s \"$QUARN_CHILD_PROCESS_TEST\""}, {"QUARN_CHILD_PROCESS_TEST=given"}, true)
                .Output,
            "given");
  EXPECT_EQ(RunCaptured({"/usr/bin/env"}, {}, true).Output, "");
  ::unsetenv("QUARN_CHILD_PROCESS_TEST");
}

// Output past the bound is read and dropped: the program still ends normally.
TEST(ChildProcess, OutputIsBounded) {
  const TChildProcessResult result =
      RunCaptured({"/bin/sh", "-c", "head -c " + std::to_string(cMaxChildOutput + 100000) + " /dev/zero"});
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Output.size(), cMaxChildOutput);
}

// The signal that ended a program, its own process group, standard input from /dev/null,
// and signals that this process blocks or ignores at their defaults in the child.
TEST(ChildProcess, AChildStartsAsAsked) {
  TChildProcessOptions options;
  options.Argv = {"/bin/sh", "-c", "kill -TERM $$; sleep 5"};
  TChildProcessResult result = RunChildProcess(options);
  EXPECT_TRUE(result.Started);
  EXPECT_EQ(result.ExitCode, -1);
  EXPECT_EQ(result.Signal, SIGTERM);

  // Ignored here, at its default in the child: the child's own SIGPIPE ends it.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  options.Argv = {"/bin/sh", "-c", "kill -PIPE $$; sleep 5"};
  result = RunChildProcess(options);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(result.Signal, SIGPIPE);

  options.Argv = {"/bin/sh", "-c", "cut -d' ' -f5 /proc/$$/stat; echo $$; cat"};
  options.OwnProcessGroup = true;
  options.InputFromNull = true;
  options.CaptureOutput = true;
  result = RunChildProcess(options);
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  const size_t lineEnd = result.Output.find('\n');
  ASSERT_NE(lineEnd, std::string::npos) << result.Output;
  // The group's id is the child's own process id; cat read nothing.
  EXPECT_EQ(std::stol(result.Output.substr(0, lineEnd)), std::stol(result.Output.substr(lineEnd + 1)))
      << result.Output;
}

// A started child is the caller's to wait for.
TEST(ChildProcess, StartAnswersTheChildAtOnce) {
  TChildProcessOptions options;
  options.Argv = {"/bin/sleep", "30"};
  int error = 0;
  const pid_t pid = StartChildProcess(options, error);
  ASSERT_GT(pid, 0) << error;
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));

  options.Argv = {"/bin/echo", "x"};
  options.CaptureOutput = true;
  EXPECT_EQ(StartChildProcess(options, error, nullptr), 0);  // output to nobody
  EXPECT_EQ(error, EINVAL);
  options.Argv = {"/bin/echo", std::string("a\0b", 3)};
  options.CaptureOutput = false;
  EXPECT_EQ(StartChildProcess(options, error), 0);
  EXPECT_EQ(error, EINVAL);
}

}  // namespace
}  // namespace quarn
