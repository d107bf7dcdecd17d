#include "base/SystemLog.h"
#include "base/Winux.h"
#include "tests/support/TestFiles.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarn {
namespace {

namespace fs = std::filesystem;

// An appender that keeps the lines it is given.
class TRecordingAppender : public TLogAppenderPattern {
 public:
  using TLogAppenderPattern::TLogAppenderPattern;
  void AppendEvent(const TLogEvent& AEvent) override { Lines.push_back(GetEventString(AEvent)); }
  std::vector<std::string> Lines;
};

// An appender that always fails.
class TFailingAppender : public TLogAppender {
 public:
  using TLogAppender::TLogAppender;
  void AppendEvent(const TLogEvent&) override {
    ++Calls;
    throw std::runtime_error("appender broke");
  }
  int Calls = 0;
};

TRecordingAppender* AddRecorder(TLogger& logger, const std::string& name, TLogLevel level,
                                std::string_view pattern = "{level}|{message}|{class}|{exception}") {
  auto appender = std::make_unique<TRecordingAppender>(name, level, pattern);
  TRecordingAppender* raw = appender.get();
  logger.Appenders().RegisterAppender(std::move(appender));
  return raw;
}

using test_support::ReadFile;

// A fresh log folder for a test, set as the log host's folder with the application "App".
class LogFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string folder = Folder;
    LogHost = {[] { return std::string("App"); }, [folder] { return folder; }, nullptr};
  }
  void TearDown() override { LogHost = {}; }
  test_support::TempDir Temp{"quarn-log-test-"};
  std::string Root = Temp.Path();
  std::string Folder = Root + "/Log/";
};

// A UTC moment whose local form is `local` (the bias of the current moment, as events use).
TDateTime UtcFor(TDateTime local) { return local - TimeZoneBias() / 1440.0; }

// ---------------------------------------------------------------------------------------

TEST(LogLevels, PrintedNames) {
  const std::vector<std::pair<TLogLevel, std::string>> cases = {
      {llAll, "ALL  "},  {llTrace, "TRACE"}, {llDebug, "DEBUG"}, {llInfo, "INFO "},
      {llWarn, "WARN "}, {llError, "ERROR"}, {llFatal, "FATAL"}, {llOff, "OFF  "}};
  TRecordingAppender rec("R", llAll, "{level}");
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(cLogLevelNames[level], name);
    EXPECT_EQ(rec.GetEventString(TLogEvent(level, "m")), name);
  }
}

TEST(Logger, LevelFiltering) {
  TLogger logger;
  EXPECT_EQ(logger.LogLevel(), llAll);
  logger.SetLogLevel(llDebug);
  TRecordingAppender* all = AddRecorder(logger, "All", llAll, "{level} {message}");
  TRecordingAppender* warn = AddRecorder(logger, "Warn", llWarn, "{level} {message}");
  logger.Trace("t");
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  logger.Fatal("f");
  EXPECT_EQ(all->Lines, (std::vector<std::string>{"DEBUG d", "INFO  i", "WARN  w", "ERROR e", "FATAL f"}));
  EXPECT_EQ(warn->Lines, (std::vector<std::string>{"WARN  w", "ERROR e", "FATAL f"}));

  logger.SetLogLevel(llOff);
  logger.Fatal("gone");
  logger.Fatal(std::runtime_error("x"), "gone");
  EXPECT_EQ(all->Lines.size(), 5u);

  // The appender's level can change while it is registered.
  logger.SetLogLevel(llAll);
  warn->SetLogLevel(llOff);
  logger.Fatal("f2");
  EXPECT_EQ(warn->Lines.size(), 3u);
  EXPECT_EQ(all->Lines.back(), "FATAL f2");
}

// One event at a time: an event that has waited its bound (here none) for one that an
// appender holds (as a line written to a volume that does not answer is held) is lost, and
// its thread goes on; once the held one is through, events are dispatched again.
TEST(Logger, AnEventHeldByTheOneBeforeIsLostAfterItsWait) {
  struct THeldAppender : TLogAppender {
    using TLogAppender::TLogAppender;
    void AppendEvent(const TLogEvent& AEvent) override {
      std::unique_lock<std::mutex> lock(Lock);
      Lines.push_back(AEvent.Message);
      Changed.notify_all();
      Changed.wait(lock, [&] { return !Hold; });
    }
    std::mutex Lock;
    std::condition_variable Changed;
    bool Hold = true;
    std::vector<std::string> Lines;
  };
  TLogger logger;
  auto appender = std::make_unique<THeldAppender>("held", llAll);
  THeldAppender& held = *appender;
  logger.Appenders().RegisterAppender(std::move(appender));
  logger.SetDispatchWait(std::chrono::milliseconds(0));
  std::thread first([&] { logger.Info("first"); });
  struct TLetGo {
    THeldAppender& Held;
    std::thread& First;
    ~TLetGo() {
      {
        std::lock_guard<std::mutex> lock(Held.Lock);
        Held.Hold = false;
      }
      Held.Changed.notify_all();
      if (First.joinable()) First.join();
    }
  } letGo{held, first};
  {
    std::unique_lock<std::mutex> lock(held.Lock);
    held.Changed.wait(lock, [&] { return !held.Lines.empty(); });
  }
  logger.Info("second");
  {
    std::lock_guard<std::mutex> lock(held.Lock);
    EXPECT_EQ(held.Lines, std::vector<std::string>({"first"}));
    held.Hold = false;
  }
  held.Changed.notify_all();
  first.join();
  logger.SetDispatchWait(std::chrono::milliseconds(-1));
  logger.Info("third");
  std::lock_guard<std::mutex> lock(held.Lock);
  EXPECT_EQ(held.Lines, std::vector<std::string>({"first", "third"}));
}

TEST(Logger, EmptyMessages) {
  TLogger logger;
  TRecordingAppender* rec = AddRecorder(logger, "R", llAll, "{level}[{message}]");
  logger.Info("");
  logger.Info("", {});
  logger.Error("%s", {""});
  logger.Trace("");
  EXPECT_TRUE(rec->Lines.empty());
  // The exception forms are logged also with an empty detail message.
  logger.Error(std::runtime_error("x"));
  logger.Warn(std::runtime_error("x"), "");
  logger.Fatal(std::runtime_error("x"), "detail");
  EXPECT_EQ(rec->Lines, (std::vector<std::string>{"ERROR[]", "WARN []", "FATAL[detail]"}));
}

TEST(Logger, FormattedForms) {
  TLogger logger;
  logger.SetLogLevel(llInfo);
  TRecordingAppender* rec = AddRecorder(logger, "R", llAll, "{level} {message} {class}");
  logger.Info("%s has %d items", {"Folder", 3});
  logger.Warn("%5.1f%%", {12.345}, "Disk");
  logger.Error("[%-4s]", {"ab"});
  logger.Fatal("%d-%d", {1, 2});
  logger.Debug("%d", {1});  // below the logger's level: not even formatted
  EXPECT_EQ(rec->Lines,
            (std::vector<std::string>{"INFO  Folder has 3 items ", "WARN   12.3% Disk", "ERROR [ab  ] ", "FATAL 1-2 "}));
  // A bad format of an event that would be logged reaches the caller.
  EXPECT_THROW(logger.Info("%d", {"text"}), EConvertError);
  EXPECT_NO_THROW(logger.Debug("%d", {"text"}));
  EXPECT_EQ(rec->Lines.size(), 4u);
}

TEST(Logger, ClassTag) {
  TLogger logger;
  TRecordingAppender* rec = AddRecorder(logger, "R", llAll, "{class}:{message}");
  logger.Info("m", "Tag");
  logger.Error(EConvertError("x"), "d", "ExTag");
  logger.Debug("m2");
  EXPECT_EQ(rec->Lines, (std::vector<std::string>{"Tag:m", "ExTag:d", ":m2"}));
}

TEST(Logger, FailingAppenderDoesNotStopTheOthers) {
  TLogger logger;
  auto failing = std::make_unique<TFailingAppender>("Bad", llAll);
  TFailingAppender* bad = failing.get();
  logger.Appenders().RegisterAppender(std::move(failing));
  // A pattern whose directive does not fit its argument fails in the appender too.
  TRecordingAppender* misfit = AddRecorder(logger, "Misfit", llAll, "%3:s");
  TRecordingAppender* good = AddRecorder(logger, "Good", llAll, "{message}");
  EXPECT_THROW(misfit->GetEventString(TLogEvent(llInfo, "m")), EConvertError);
  EXPECT_NO_THROW(logger.Info("one"));
  EXPECT_NO_THROW(logger.Error(std::runtime_error("x"), "two"));
  EXPECT_EQ(bad->Calls, 2);
  EXPECT_TRUE(misfit->Lines.empty());
  EXPECT_EQ(good->Lines, (std::vector<std::string>{"one", "two"}));
}

// ---------------------------------------------------------------------------------------
// Patterns.

TEST(Pattern, FormatString) {
  struct Case {
    std::string pattern, format;
  };
  const std::vector<Case> cases = {
      {"{ltime}: {level} {message} {exception}", "%10:s: %2:s %5:s %6:s"},
      {"{level} {message} {exception}", "%2:s %5:s %6:s"},
      {"{date}{time}{level}{process}{thread}{message}{exception}{application}{class}{ldate}{ltime}",
       "%0:s%1:s%2:s%3:10d%4:10d%5:s%6:s%7:s%8:s%9:s%10:s"},
      {"{message}{message}", "%5:s{message}"},
      {"{n}{n}x{n}", "\r\n\r\nx\r\n"},
      {"{Message}{ n}", "{Message}{ n}"},
      {"", ""},
  };
  for (const Case& c : cases) {
    TRecordingAppender rec("R", llAll, c.pattern);
    EXPECT_EQ(rec.FormatString(), c.format) << c.pattern;
    EXPECT_EQ(rec.PaternString(), c.pattern);
  }
  TRecordingAppender rec("R", llAll, "{message}");
  rec.SetPatternString("<{level}>");
  EXPECT_EQ(rec.GetEventString(TLogEvent(llWarn, "m")), "<WARN >");
}

TEST(Pattern, EventText) {
  LogHost = {[] { return std::string("App"); }, nullptr, nullptr};
  TLogEvent event(llInfo, "Message");
  event.EventClass = "cls";
  event.SetStartTime(EncodeDateTime(2020, 1, 31, 13, 5, 7, 42));
  char pid[32], tid[32];
  std::snprintf(pid, sizeof pid, "%10d", static_cast<int>(::getpid()));
  std::snprintf(tid, sizeof tid, "%10d", static_cast<int>(::gettid()));
  const std::string local = FormatDateTime("yyyy-mm-dd hh:nn:ss", event.StartTimeLocal());
  struct Case {
    std::string pattern, expected;
  };
  const std::vector<Case> cases = {
      {"{message}|{message}", "Message|{message}"},
      {"a{n}b{n}c", "a\r\nb\r\nc"},
      {"[{process}]", std::string("[") + pid + "]"},
      {"[{thread}]", std::string("[") + tid + "]"},
      {"{date} {time}", "2020-01-31 13:05:07"},
      {"{ldate} {ltime}", local},
      {"{level}{application}/{class}", "INFO App/cls"},
      {"<{exception}>", "< >"},
      {"{ltime}: {level} {message} {exception}", local.substr(11) + ": INFO  Message  "},
      {"[%8:-8s]", "[cls     ]"},
      {"[%8:5s]", "[  cls]"},
      {"[%8:2s]", "[cls]"},
      {"%%{level}%%", "%INFO %"},
      {"%5:.3s", "Mes"},
      {"[%3:-12d]", std::string("[") + std::to_string(::getpid()) +
                        std::string(12 - std::to_string(::getpid()).size(), ' ') + "]"},
      {"100%% {message}", "100% Message"},
  };
  TRecordingAppender rec("R", llAll, "");
  EXPECT_EQ(rec.ApplicationName(), "App");
  // The same line as the runtime's Format makes it from the eleven arguments.
  const std::string date = FormatDateTime("yyyy-mm-dd", event.StartTime());
  const std::string time = FormatDateTime("hh:nn:ss", event.StartTime());
  const std::string ldate = FormatDateTime("yyyy-mm-dd", event.StartTimeLocal());
  const std::string ltime = FormatDateTime("hh:nn:ss", event.StartTimeLocal());
  const TVarRec args[] = {date,    time, "INFO ", static_cast<int>(::getpid()), static_cast<int>(::gettid()),
                          "Message", " ",  "App",   "cls",                        ldate,
                          ltime};
  for (const Case& c : cases) {
    rec.SetPatternString(c.pattern);
    EXPECT_EQ(rec.GetEventString(event), c.expected) << c.pattern;
    EXPECT_EQ(rec.GetEventString(event), FormatV(rec.FormatString(), args)) << c.pattern;
  }
  LogHost = {};
}

TEST(Pattern, ExceptionEvents) {
  TLogger logger;
  TRecordingAppender* rec = AddRecorder(logger, "R", llAll, "{level} {message} {exception}");

  // An EPVXException carries the context of where it was raised.
  EPVXException* raised = nullptr;
  ContextStack().Initialize("Raising");
  {
    TContextLine line("Unit.Raiser", {{"Id", 5}});
    try {
      RaiseError("U", "Broken", 3, llError);
    } catch (EPVXException& e) {
      raised = new EPVXException(e);
    }
  }
  ContextStack().Finalize();
  ASSERT_NE(raised, nullptr);
  ContextStack().Initialize("Logging");
  ContextStack().Push("Unit.Logger");
  logger.Error(*raised, "Failed");
  // Any other exception carries the context at the time of logging.
  logger.Warn(std::runtime_error("boom"), "Other");
  ContextStack().Finalize();
  delete raised;

  // The line breaks of the exception text are shown as escapes (one event, one line), in
  // the one form every line break has, but for those at its end.
  ASSERT_EQ(rec->Lines.size(), 2u);
  EXPECT_EQ(rec->Lines[0], R"(ERROR Failed EPVXException Broken\nRaising\n    |____Unit.Raiser(Id=5))");
  EXPECT_EQ(rec->Lines[1], "WARN  Other " + ExceptionClassName(std::runtime_error("x")) +
                               R"( boom\nLogging\n    |____Unit.Logger)");

  // Outside a context the context text is a bare line break.
  TLogEvent event(llError, EConvertError("bad"));
  EXPECT_EQ(event.Exception.ExceptionClass, "EConvertError");
  EXPECT_EQ(event.Exception.ExceptionMessage, "bad\r\n\r\n");
  EXPECT_EQ(event.Message, "");
}

TEST(Pattern, EventTimes) {
  const TDateTime before = UTCNow();
  TLogEvent event(llInfo, "m");
  const TDateTime after = UTCNow();
  const double ms = 1.0 / 86400000.0;
  EXPECT_GE(event.StartTime(), before - ms);
  EXPECT_LE(event.StartTime(), after + ms);
  EXPECT_NEAR(event.StartTimeLocal() - event.StartTime(), TimeZoneBias() / 1440.0, 1e-9);
  event.SetStartTime(40000.5);
  EXPECT_EQ(event.StartTime(), 40000.5);
  EXPECT_NEAR(event.StartTimeLocal(), 40000.5 + TimeZoneBias() / 1440.0, 1e-9);
}

// ---------------------------------------------------------------------------------------
// Appender manager.

TEST(AppenderManager, RegistrationAndLookup) {
  TLogger logger;
  TLogAppenderManager& m = logger.Appenders();
  EXPECT_EQ(m.Count(), 0);
  AddRecorder(logger, "PolvexLogFile", llAll);
  TRecordingAppender* second = AddRecorder(logger, "Second", llAll);
  AddRecorder(logger, "second", llAll);  // same name ignoring case, registered later
  EXPECT_EQ(m.Count(), 3);
  EXPECT_EQ(m.GetAppenderByName("polvexlogfile"), m.GetAppenderByIndex(0));
  EXPECT_EQ(m.GetAppenderByName("SECOND"), second);
  EXPECT_EQ(m.GetAppenderByName("Nobody"), nullptr);
  EXPECT_EQ(m.GetAppenderByIndex(1), second);

  // An unknown name: nothing returned, nothing changed.
  EXPECT_EQ(m.UnRegisterAppender("Nobody"), nullptr);
  EXPECT_EQ(m.Count(), 3);

  // The first of the name goes, and the caller owns it now.
  std::unique_ptr<TLogAppender> removed = m.UnRegisterAppender("SECOND");
  EXPECT_EQ(removed.get(), second);
  EXPECT_EQ(m.Count(), 2);
  EXPECT_EQ(m.GetAppenderByIndex(1)->Name(), "second");
  logger.Info("after");
  EXPECT_TRUE(second->Lines.empty());

  for (int bad : {-1, 2, 100}) {
    try {
      m.GetAppenderByIndex(bad);
      ADD_FAILURE() << bad;
    } catch (const EListError& e) {
      EXPECT_EQ(e.Message(), "Index error: _TLogAppenderList.GetItems(" + std::to_string(bad) + ")");
    }
  }
  m.RegisterAppender(nullptr);
  EXPECT_EQ(m.Count(), 2);
}

TEST(AppenderManager, ConcurrentLoggingAndRegistration) {
  TLogger logger;
  TRecordingAppender* rec = AddRecorder(logger, "R", llAll, "{message}");
  constexpr int cThreads = 8, cEvents = 500;
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    int i = 0;
    while (!stop.load()) {
      std::string name = "Temp" + std::to_string(i++ % 4);
      AddRecorder(logger, name, llAll);
      logger.Appenders().GetAppenderByName(name);
      logger.Appenders().UnRegisterAppender(name);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < cThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < cEvents; ++i) logger.Info("thread %d event %d", {t, i});
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  churn.join();
  ASSERT_EQ(rec->Lines.size(), static_cast<size_t>(cThreads * cEvents));
  std::vector<int> next(cThreads, 0);
  for (const std::string& line : rec->Lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d event %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < cThreads);
    EXPECT_EQ(i, next[t]++);  // every thread's events in its order, none lost
  }
}

// ---------------------------------------------------------------------------------------
// File appender and log folder.

TEST_F(LogFolderTest, FileNameByLocalDate) {
  TPolvexLogFileAppender file("File", llAll, "{ltime} {message}");
  EXPECT_EQ(file.ApplicationName(), "App");
  EXPECT_EQ(GetLogFilesPath(), Folder);
  EXPECT_FALSE(fs::exists(Folder));
  EXPECT_EQ(file.GetLogFileName(EncodeDateTime(2020, 1, 31, 12, 0, 0, 0)), Folder + "App_2020-01-31.log");
  EXPECT_TRUE(fs::is_directory(Folder));  // made on demand, one level
  EXPECT_EQ(file.GetLogFileName(EncodeDateTime(2020, 2, 1, 0, 0, 0, 0)), Folder + "App_2020-02-01.log");
  EXPECT_EQ(file.GetLogFileName(), Folder + "App_" + FormatDateTime("yyyy-mm-dd", Now()) + ".log");

  // The last event of a day and the first after local midnight.
  TLogEvent late(llInfo, "late");
  late.SetStartTime(UtcFor(EncodeDateTime(2020, 1, 31, 23, 59, 59, 0)));
  TLogEvent early(llWarn, "early");
  early.SetStartTime(UtcFor(EncodeDateTime(2020, 2, 1, 0, 0, 1, 0)));
  file.AppendEvent(late);
  file.AppendEvent(early);
  file.AppendEvent(early);
  EXPECT_EQ(ReadFile(Folder + "App_2020-01-31.log"), "23:59:59 late\r\n");
  EXPECT_EQ(ReadFile(Folder + "App_2020-02-01.log"), "00:00:01 early\r\n00:00:01 early\r\n");

  struct stat st;
  ASSERT_EQ(::stat((Folder + "App_2020-01-31.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);  // never readable by others
  EXPECT_EQ(st.st_mode & 0133, 0u);
}

TEST_F(LogFolderTest, FileFailuresStayInsideTheLogger) {
  // The folder's parent does not exist: only one level is created, so the write fails.
  std::string deep = Root + "/missing/Log/";
  LogHost = {[] { return std::string("App"); }, [deep] { return deep; }, nullptr};
  TLogger logger;
  auto file = std::make_unique<TPolvexLogFileAppender>("File", llAll, "{message}");
  TPolvexLogFileAppender* raw = file.get();
  logger.Appenders().RegisterAppender(std::move(file));
  TRecordingAppender* rec = AddRecorder(logger, "R", llAll, "{message}");
  EXPECT_THROW(raw->AppendEvent(TLogEvent(llInfo, "x")), EFOpenError);
  EXPECT_NO_THROW(logger.Info("still logged"));
  EXPECT_EQ(rec->Lines, std::vector<std::string>{"still logged"});
  EXPECT_FALSE(fs::exists(Root + "/missing"));

  // A link planted in place of the day's file is not followed.
  LogHost = {[] { return std::string("App"); }, [this] { return Folder; }, nullptr};
  ASSERT_TRUE(fs::create_directory(Folder));
  const std::string target = Root + "/target.txt";
  std::ofstream(target) << "keep";
  TLogEvent event(llInfo, "x");
  fs::create_symlink(target, raw->GetLogFileName(event.StartTimeLocal()));
  EXPECT_THROW(raw->AppendEvent(event), EFOpenError);
  EXPECT_EQ(ReadFile(target), "keep");
}

// The log's folder on a small volume of its own (a tmpfs, which needs root) that fills up:
// each line is in the file whole or not at all, never cut with the next running on from the
// cut, and once space is freed the log goes on.
TEST_F(LogFolderTest, AFullVolumeLeavesOnlyWholeLinesAndTheLogGoesOnWhenSpaceReturns) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume of its own needs root";
  ASSERT_TRUE(fs::create_directory(Folder));
  ASSERT_EQ(::mount("tmpfs", Folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755"), 0)
      << std::strerror(errno);
  struct TUnmount {
    std::string Path;
    ~TUnmount() {
      if (::umount2(Path.c_str(), 0) != 0) ::umount2(Path.c_str(), MNT_DETACH);
    }
  } unmount{Folder};
  TLogger logger;
  logger.Appenders().RegisterAppender(std::make_unique<TPolvexLogFileAppender>("File", llAll, "<{message}>"));
  // A filler takes what the log does not: lines of every length meet the end of the space
  // anywhere within them.
  const std::string filler = Folder + "filler.bin";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(64 << 10, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  fs::resize_file(filler, fs::file_size(filler) - (40 << 10));
  const std::string logFile = TPolvexLogFileAppender("F", llAll, "").GetLogFileName();
  int refusedAt = -1;
  for (int i = 0; i < 400; ++i) {
    logger.Info("full-" + std::to_string(i) + "-" + std::string(static_cast<size_t>(97 + (i * 131) % 3000), 'a'));
    if (refusedAt < 0 && (!fs::exists(logFile) || ReadFile(logFile).find("full-" + std::to_string(i) + "-") ==
                                                        std::string::npos))
      refusedAt = i;
  }
  EXPECT_GE(refusedAt, 0) << "the volume never refused a line";
  fs::remove(filler);
  for (int i = 0; i < 20; ++i) logger.Info("after-" + std::to_string(i));

  const std::string text = ReadFile(logFile);
  std::istringstream lines(text);
  std::string line;
  int full = 0, after = 0;
  while (std::getline(lines, line)) {
    ASSERT_FALSE(line.empty() || line.back() != '\r') << "a line without its end: " << line.substr(0, 80);
    line.pop_back();
    ASSERT_TRUE(line.size() >= 2 && line.front() == '<' && line.back() == '>' &&
                line.find('<', 1) == std::string::npos)
        << "a cut line: " << line.substr(0, 80) << " ... " << line.substr(line.size() > 80 ? line.size() - 80 : 0);
    if (line.starts_with("<full-")) {
      const int i = std::stoi(line.substr(6));
      EXPECT_EQ(line.size(), 2 + std::string("full-" + std::to_string(i) + "-").size() + 97 + (i * 131) % 3000);
      ++full;
    }
    if (line.starts_with("<after-")) ++after;
  }
  EXPECT_GT(full, 0);
  EXPECT_LT(full, 400);
  EXPECT_EQ(after, 20) << "the log did not go on once space was freed";
}

TEST_F(LogFolderTest, LogFilesPathSources) {
  EXPECT_EQ(GetLogFilesPath(), Folder);
  LogHost = {nullptr, [this] { return Root; }, nullptr};
  EXPECT_EQ(GetLogFilesPath(), Root + "/");
  EXPECT_EQ(GetLogApplicationName(), "Quarn");

  LogHost = {nullptr, [] { return std::string(); }, nullptr};  // empty: the defaults
  ::setenv("QUARN_LOG_DIR", Root.c_str(), 1);
  EXPECT_EQ(GetLogFilesPath(), Root + "/");
  ::unsetenv("QUARN_LOG_DIR");
  LogHost = {};
  EXPECT_EQ(GetLogFilesPath(), IncludeTrailingPathDelimiter(GetCurrentDir()) + "Log/");
}

// Sets the last write of `path` to the Unix second `t`.
void SetMTime(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(LogFolderTest, RemoveOldLogFiles) {
  ASSERT_TRUE(fs::create_directory(Folder));
  const time_t now = ::time(nullptr);
  const time_t day = 86400;
  struct Case {
    std::string name;
    time_t age;  // seconds before now
    bool folder;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"App_old.log", 31 * day, false, false},
      {"App_recent.log", 29 * day, false, true},
      {"App_exact.log", 30 * day, false, true},
      {"App_exact_plus_1s.log", 30 * day + 1, false, false},
      {".log", 40 * day, false, false},
      {"notes.txt", 40 * day, false, true},
      {"App.LOG", 40 * day, false, true},
      {"x.log", 40 * day, true, true},
  };
  for (const Case& c : cases) {
    std::string path = Folder + c.name;
    if (c.folder) {
      ASSERT_TRUE(fs::create_directory(path));
    } else {
      std::ofstream(path) << "x";
    }
    SetMTime(path, now - c.age);
  }
  // "Now" in local time, to the second, as the application passes it.
  const TDateTime nowLocal = UnixTimeToDateTime(static_cast<double>(now)) + TimeZoneBias() / 1440.0;
  RemoveOldLogFiles(nowLocal);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(Folder + c.name), c.kept) << c.name;

  // A missing folder is no failure.
  LogHost = {nullptr, [this] { return Root + "/none/"; }, nullptr};
  EXPECT_NO_THROW(RemoveOldLogFiles());
}

// ---------------------------------------------------------------------------------------
// Logged text: what outside input can put into a log line.

// The bytes the log file gained since `ASize`.
std::string FileTail(const std::string& AName, size_t& ASize) {
  const std::string text = ReadFile(AName);
  std::string tail = text.substr(std::min(ASize, text.size()));
  ASize = text.size();
  return tail;
}

TEST_F(LogFolderTest, LoggedTextIsEscapedMaskedAndCut) {
  const std::string mb(1048576, 'v');
  std::string accents = "a";
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";  // "é": 1 + 1200 bytes
  struct Case {
    std::string name;
    std::string message;  // logged as it is
    std::string value;    // else: logged as the argument of "value %s"
    std::string expected;
  };
  std::vector<Case> cases = {
      // One event is one line, whatever its text holds.
      {"forged line", "x=1\r\n22:00:00: ERROR FORGED LINE", "", R"(x=1\n22:00:00: ERROR FORGED LINE)"},
      {"forged line in a value", "", "1\n22:00:00: ERROR X", R"(value 1\n22:00:00: ERROR X)"},
      // Every line break reads the same, CR LF or LF; a CR of its own stays one.
      {"lines joined either way", "one\r\ntwo\nthree\r\n  four", "", R"(one\ntwo\nthree\n  four)"},
      {"lone CR", "a\rb\n\rc", "", R"(a\rb\n\rc)"},
      {"line breaks at the end", "done\r\n\n", "", "done"},
      {"terminal escape", "\x1B[31mred\x1B[0m", "", R"(\x1B[31mred\x1B[0m)"},
      {"NUL, tab, DEL", std::string("a\0b\tc\x7F", 6), "", R"(a\x00b\tc\x7F)"},
      {"C1 controls", "a\xC2\x85" "b\xC2\x9B" "c", "", R"(a\u0085b\u009Bc)"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "", R"(a\u2028b\u2029c)"},
      {"well-formed characters stay", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", "",
       "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"truncated sequence", "a\xC3(", "", R"(a\xC3()"},
      {"sequence cut at the end", "a\xE2\x82", "", R"(a\xE2\x82)"},
      {"overlong form", "\xC0\xAF", "", R"(\xC0\xAF)"},
      {"surrogate", "\xED\xA0\x80", "", R"(\xED\xA0\x80)"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "", R"(\xF4\x90\x80\x80)"},
      {"stray continuation", "\x80x", "", R"(\x80x)"},
      // A backslash is doubled only where it would read as an escape.
      {"plain backslashes", R"(C:\dir\file\)", "", R"(C:\dir\file\)"},
      {"backslashes like escapes", R"(\n \r \t \x41 \u2028 \\)", "", R"(\\n \\r \\t \\x41 \\u2028 \\\)"},
      {"backslash before a control", "a\\\rb", "", R"(a\\\rb)"},
      {"backslash before a line break", "a\\\r\nb", "", R"(a\\\nb)"},
      // Secrets, after decoding their names.
      {"encoded name", "cls=res&pass%77ord=x&id=1", "", "cls=res&pass%77ord=***&id=1"},
      {"query", "", "cls=res&password=abc&sid=s1&id=a b", "value cls=res&password=***&sid=***&id=a b"},
      {"URL user information", "", "http://u:s@h/", "value http://u:***@h/"},
      {"URL with an at sign in the password", "see https://user:p@ss@host:8080/x?y=1 now", "",
       "see https://user:***@host:8080/x?y=1 now"},
      {"URL without a password", "ftp://anonymous@host/ and http://host:80/a@b", "",
       "ftp://anonymous@host/ and http://host:80/a@b"},
      {"quoted and spaced values", R"(password="a b&c" token = t1 pwd='x y' sid= &k=1)", "",
       R"(password="***" token = *** pwd='***' sid= &k=1)"},
      {"JSON member", R"({"Password": "x\"y", "n": "1", "AuthToken":"t"})", "",
       R"({"Password": "***", "n": "1", "AuthToken":"***"})"},
      {"XML element", R"(<h:SessionID xmlns:h="urn:x">S-1</h:SessionID><Name>n</Name><Password/><pwd>)", "",
       R"(<h:SessionID xmlns:h="urn:x">***</h:SessionID><Name>n</Name><Password/><pwd>)"},
      {"XML element holding children", "<CheckSessionRights>\r\n  <ObjectGUID>G</ObjectGUID></CheckSessionRights> a > b",
       "", R"(<CheckSessionRights>\n  <ObjectGUID>G</ObjectGUID></CheckSessionRights> a > b)"},
      {"not secrets", "KeyName=k&Author=a&Keyboard=b&UserName=u&time: 12:00", "",
       "KeyName=k&Author=a&Keyboard=b&UserName=u&time: 12:00"},
      // Bounds: each value, and the whole text.
      {"1 MB value", "", mb, "value " + std::string(1024, 'v') + "...[cut 1047552 bytes]"},
      {"value cut on a character boundary", "", accents,
       "value " + accents.substr(0, 1023) + "...[cut 178 bytes]"},
      {"1 MB message", mb, "", std::string(8192, 'v') + "...[cut 1040384 bytes]"},
      {"escape that does not fit", std::string(8191, 'x') + "\nyy", "", std::string(8191, 'x') + "...[cut 3 bytes]"},
      {"1 MB of line breaks", std::string(1048576, '\n') + "end", "",
       [] {
         std::string s;
         for (int i = 0; i < 4096; ++i) s += R"(\n)";
         return s + "...[cut 1044483 bytes]";
       }()},
  };
  for (std::string name : {"SessionID", "password", "sid", "pwd", "key", "token", "auth", "api_key", "secret", "jwt",
                           "sessionhandle", "SessionHandle", "apikey", "access_token", "signature", "passwd",
                           "X-Api-Key", "AWSSecretKey", "Authorization", "ZEN_SID_1", "db_pass"}) {
    cases.push_back({"secret name " + name, "a=1&" + name + "=v1 " + name + "=v2", "",
                     "a=1&" + name + "=*** " + name + "=***"});
  }

  // The file appender and the debug output (which the web server's error log receives).
  TLogger logger;
  auto file = std::make_unique<TPolvexLogFileAppender>("File", llAll, "{level} {message}");
  TPolvexLogFileAppender* fileAppender = file.get();
  logger.Appenders().RegisterAppender(std::move(file));
  logger.Appenders().RegisterAppender(std::make_unique<TPolvexDebugAppender>("Debug", llAll, "{message}"));
  const std::string fileName = fileAppender->GetLogFileName();
  size_t size = 0;
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    if (c.value.empty()) {
      logger.Info(c.message);
    } else {
      logger.Info("value %s", {c.value});
    }
    const std::string line = FileTail(fileName, size);
    EXPECT_TRUE(line == "INFO  " + c.expected + "\r\n") << c.name << ": " << line.substr(0, 300);
  }
  const std::string debug = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> debugLines;
  for (size_t at = 0, end; (end = debug.find('\n', at)) != std::string::npos; at = end + 1)
    debugLines.push_back(debug.substr(at, end - at));
  ASSERT_EQ(debugLines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_TRUE(debugLines[i] == cases[i].expected) << cases[i].name << ": " << debugLines[i].substr(0, 300);
  // The cut never leaves a partial character behind.
  EXPECT_TRUE(IsValidUtf8(ReadFile(fileName)));
}

TEST(LoggedText, SafeTextForCallers) {
  EXPECT_EQ(LogSafeText("plain"), "plain");
  EXPECT_EQ(LogSafeText("a\r\nb"), R"(a\nb)");
  EXPECT_EQ(LogSafeText("token=abc"), "token=***");
  EXPECT_EQ(LogSafeText(std::string(10, 'z'), 4), "zzzz...[cut 6 bytes]");
  EXPECT_EQ(LogSafeText("ab\xC3\xA9", 3), "ab...[cut 2 bytes]");
}

// The exception text of an event is made safe as the message is.
TEST(LoggedText, ExceptionTextIsCutAndMasked) {
  TLogger logger;
  TRecordingAppender* rec = AddRecorder(logger, "R", llAll, "{exception}");
  logger.Error(std::runtime_error("login with password=hunter2 " + std::string(20000, 'e')));
  ASSERT_EQ(rec->Lines.size(), 1u);
  const std::string& line = rec->Lines[0];
  EXPECT_EQ(line.find("hunter2"), std::string::npos);
  EXPECT_NE(line.find("password=*** "), std::string::npos) << line.substr(0, 100);
  EXPECT_LE(line.size(), cLogMaxTextBytes + 32);
  EXPECT_NE(line.find("...[cut "), std::string::npos);
}

// Log files and their folder are readable by the service account and its group only,
// whatever the umask.
TEST_F(LogFolderTest, FileAndFolderModes) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0777)}) {
    std::error_code ec;
    fs::remove_all(Folder, ec);
    const mode_t saved = ::umask(mask);
    TPolvexLogFileAppender file("File", llAll, "{message}");
    TLogEvent event(llInfo, "x");
    file.AppendEvent(event);
    ::umask(saved);
    struct stat st;
    ASSERT_EQ(::stat(Folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << std::oct << mask;
    const std::string name = file.GetLogFileName(event.StartTimeLocal());
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << std::oct << mask;
  }
  // A file that exists keeps the mode it has.
  TPolvexLogFileAppender file("File", llAll, "{message}");
  TLogEvent event(llInfo, "y");
  const std::string name = file.GetLogFileName(event.StartTimeLocal());
  ASSERT_EQ(::chmod(name.c_str(), 0600), 0);
  file.AppendEvent(event);
  struct stat st;
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(name), "x\r\ny\r\n");
}

// ---------------------------------------------------------------------------------------
// The root logger and its default appenders.

TEST_F(LogFolderTest, RootLoggerDefaults) {
  TLogger& root = Logger();
  EXPECT_EQ(&root, &Logger());
  EXPECT_EQ(root.LogLevel(), llDebug);
  TLogAppenderManager& m = root.Appenders();
  ASSERT_EQ(m.Count(), 2);
  EXPECT_EQ(m.GetAppenderByIndex(0)->Name(), "PolvexLogFile");
  EXPECT_EQ(m.GetAppenderByIndex(1)->Name(), "PolvexDebugOut");
  EXPECT_EQ(m.GetAppenderByName("polvexlogfile"), m.GetAppenderByIndex(0));
  auto* file = dynamic_cast<TPolvexLogFileAppender*>(m.GetAppenderByIndex(0));
  auto* debug = dynamic_cast<TPolvexDebugAppender*>(m.GetAppenderByIndex(1));
  ASSERT_NE(file, nullptr);
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(file->PaternString(), "{ltime}: {level} {message} {exception}");
  EXPECT_EQ(debug->PaternString(), "{level} {message} {exception}");
  EXPECT_EQ(file->LogLevel(), llAll);
  EXPECT_EQ(debug->LogLevel(), llAll);
  EXPECT_EQ(file->ApplicationName(), "Quarn");  // taken when the library loaded

  const std::string fileName = Folder + "Quarn_" + FormatDateTime("yyyy-mm-dd", Now()) + ".log";
  ::testing::internal::CaptureStderr();
  root.Trace("trace line");
  root.Debug("debug line");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "DEBUG debug line  \n");
  const std::string text = ReadFile(fileName);
  EXPECT_EQ(text.find("trace line"), std::string::npos);
  ASSERT_EQ(text.size(), std::string("hh:nn:ss: DEBUG debug line  \r\n").size()) << text;
  EXPECT_EQ(text.substr(8), ": DEBUG debug line  \r\n");

  // Without the default appenders the logger stays usable; InitializeLog brings them back.
  FinalizeLog();
  EXPECT_EQ(m.Count(), 0);
  EXPECT_NO_THROW(root.Error("nowhere"));
  FinalizeLog();
  root.SetLogLevel(llWarn);
  InitializeLog();
  EXPECT_EQ(root.LogLevel(), llDebug);
  ASSERT_EQ(m.Count(), 2);
  EXPECT_EQ(m.GetAppenderByIndex(0)->Name(), "PolvexLogFile");
  EXPECT_EQ(m.GetAppenderByIndex(1)->Name(), "PolvexDebugOut");
  InitializeLog();
  EXPECT_EQ(m.Count(), 2);
}

TEST_F(LogFolderTest, WriteToXAppLog) {
  TLogger& root = Logger();
  TRecordingAppender* rec = AddRecorder(root, "Recorder", llAll, "{level} {message}");
  auto* debug = root.Appenders().GetAppenderByName("PolvexDebugOut");
  ASSERT_NE(debug, nullptr);
  debug->SetLogLevel(llOff);  // keep the test's output clean

  WriteToXAppLog("not running");
  bool running = true;
  LogHost = {nullptr, [this] { return Folder; }, [&running] { return running; }};
  WriteToXAppLog("running");
  try {
    WriteToXAppLog("cannot start", true);
    ADD_FAILURE() << "no exception";
  } catch (const EPVXException& e) {
    EXPECT_EQ(e.Message(), "cannot start");
    EXPECT_EQ(e.LogLevel, llFatal);
  }
  EXPECT_EQ(rec->Lines, (std::vector<std::string>{"INFO  running", "FATAL cannot start"}));

  debug->SetLogLevel(llAll);
  root.Appenders().UnRegisterAppender("Recorder");
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Text for the development host's debug window reaches the log at trace level.
TEST(DebugWindow, DebugOutGoesToTheLogAtTraceLevel) {
  TLogger& root = Logger();
  const TLogLevel saved = root.LogLevel();
  auto* recorder = AddRecorder(root, "DebugOutRecorder", llAll, "{level}|{message}");
  root.SetLogLevel(llAll);
  DebugOut("window text");
  root.SetLogLevel(llDebug);
  DebugOut("dropped at debug level");
  root.SetLogLevel(saved);
  EXPECT_EQ(recorder->Lines, std::vector<std::string>{"TRACE|window text"});
  root.Appenders().UnRegisterAppender("DebugOutRecorder").reset();
}

}  // namespace
}  // namespace quarn
