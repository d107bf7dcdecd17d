// Logging and error-context costs.
//
//   LogDiscard/threads:N     events per second through the logger into a pattern appender
//                            that formats the line with the file pattern and drops it
//   LogFiltered              an event below the logger's level (the common Debug call)
//   LogFile                  events appended to a real daily file in /tmp (open, write,
//                            close per event)
//   EventString_*            the line alone: the compiled pattern against the same line
//                            made by Format, and a plain snprintf as the reference;
//                            _ErrorText: a request's error text, whose line breaks are
//                            escaped and whose secret query value is masked
//   ContextPushPop_*         one tracked-function guard (push and pop), against a vector
//                            of strings doing the same
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"

namespace {

using namespace quarn;

const char* const cFilePattern = "{ltime}: {level} {message} {exception}";

class TDiscardAppender : public TLogAppenderPattern {
 public:
  using TLogAppenderPattern::TLogAppenderPattern;
  void AppendEvent(const TLogEvent& AEvent) override {
    std::string line = GetEventString(AEvent);
    benchmark::DoNotOptimize(line.data());
  }
};

TLogger& DiscardLogger() {
  static TLogger* const logger = [] {
    auto* l = new TLogger();
    l->SetLogLevel(llInfo);
    l->Appenders().RegisterAppender(std::make_unique<TDiscardAppender>("Discard", llAll, cFilePattern));
    return l;
  }();
  return *logger;
}

void LogDiscard_Formatted(benchmark::State& state) {
  TLogger& logger = DiscardLogger();
  int i = 0;
  for (auto _ : state) logger.Info("Request %d served in %d ms", {++i, 42});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LogDiscard_Formatted)->Threads(1)->Threads(16)->UseRealTime();

void LogDiscard_Plain(benchmark::State& state) {
  TLogger& logger = DiscardLogger();
  for (auto _ : state) logger.Info("Request served from the cache");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LogDiscard_Plain)->Threads(1)->Threads(16)->UseRealTime();

void LogFiltered(benchmark::State& state) {
  TLogger& logger = DiscardLogger();
  int i = 0;
  for (auto _ : state) logger.Debug("Request %d served in %d ms", {++i, 42});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LogFiltered)->Threads(1)->Threads(16)->UseRealTime();

std::string gBenchFolder;

void LogFile(benchmark::State& state) {
  const std::string folder = gBenchFolder + "/Log/";
  LogHost = {[] { return std::string("Bench"); }, [folder] { return folder; }, nullptr};
  TLogger logger;
  logger.Appenders().RegisterAppender(std::make_unique<TPolvexLogFileAppender>("File", llAll, cFilePattern));
  int i = 0;
  for (auto _ : state) logger.Info("Request %d served in %d ms", {++i, 42});
  state.SetItemsProcessed(state.iterations());
  LogHost = {};
}
BENCHMARK(LogFile);

// The reference for LogFile: the same open, write and close of a ready line.
void LogFile_Reference_OpenWriteClose(benchmark::State& state) {
  const std::string name = gBenchFolder + "/reference.log";
  const std::string line = "12:00:00: INFO  Request 1 served in 42 ms  \r\n";
  for (auto _ : state) {
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LogFile_Reference_OpenWriteClose);

void EventString_Compiled(benchmark::State& state) {
  TDiscardAppender appender("A", llAll, cFilePattern);
  TLogEvent event(llInfo, "Request 1 served in 42 ms");
  for (auto _ : state) {
    std::string s = appender.GetEventString(event);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EventString_Compiled);

void EventString_ErrorText(benchmark::State& state) {
  TDiscardAppender appender("A", llAll, cFilePattern);
  TLogEvent event(llError,
                  "TSoapServer exception details:\r\n  |_CLASS: EPVXException\r\n  |_MESSAGE: Access denied! "
                  "Session ID cannot be blank.\r\n  |_URL: /quarn/ws\r\n  |_QUERY: cls=soap&sid=***&lang=en\r\n"
                  "  |_SOAP METHOD: GetZEN_Items\r\n");
  for (auto _ : state) {
    std::string s = appender.GetEventString(event);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EventString_ErrorText);

// The same line through the runtime's Format (what every line cost before compiling).
void EventString_Format(benchmark::State& state) {
  TDiscardAppender appender("A", llAll, cFilePattern);
  TLogEvent event(llInfo, "Request 1 served in 42 ms");
  for (auto _ : state) {
    std::string ltime = FormatDateTime("hh:nn:ss", event.StartTimeLocal());
    std::string s = Format(appender.FormatString(), "", "", "INFO ", 0, 0, event.Message, " ", "", "", "", ltime);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EventString_Format);

void EventString_Reference_snprintf(benchmark::State& state) {
  TLogEvent event(llInfo, "Request 1 served in 42 ms");
  for (auto _ : state) {
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d: %s %s %s", 12, 0, 0, "INFO ", event.Message.c_str(), " ");
    std::string s(buf, n);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EventString_Reference_snprintf);

void ContextPushPop_Name(benchmark::State& state) {
  ContextStack().Initialize("Bench context");
  for (auto _ : state) {
    TContextLine line("SystemS3.TS3Client.GetObject");
    benchmark::ClobberMemory();
  }
  ContextStack().Finalize();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ContextPushPop_Name);

void ContextPushPop_Args(benchmark::State& state) {
  ContextStack().Initialize("Bench context");
  const std::string bucket = "quarn-releases";
  const std::string key = "Releases/2020/Item-000123/Revision-A.zip";
  for (auto _ : state) {
    TContextLine line("SystemS3.TS3Client.GetObject", {{"BucketName", bucket}, {"KeyName", key}, {"Size", 12345}});
    benchmark::ClobberMemory();
  }
  ContextStack().Finalize();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ContextPushPop_Args)->Threads(1)->Threads(16)->UseRealTime();

void ContextPushPop_OutsideContext(benchmark::State& state) {
  for (auto _ : state) {
    TContextLine line("SystemS3.TS3Client.GetObject", {{"BucketName", "b"}, {"KeyName", "k"}});
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ContextPushPop_OutsideContext);

// The reference: the same line built into a fresh string and pushed on a vector.
void ContextPushPop_Reference_Vector(benchmark::State& state) {
  std::vector<std::string> stack;
  const std::string bucket = "quarn-releases";
  const std::string key = "Releases/2020/Item-000123/Revision-A.zip";
  for (auto _ : state) {
    std::string line = "SystemS3.TS3Client.GetObject(BucketName=" + bucket + ", KeyName=" + key + ", Size=" +
                       std::to_string(12345) + ")";
    stack.push_back(std::move(line));
    benchmark::ClobberMemory();
    stack.pop_back();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ContextPushPop_Reference_Vector);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/quarn-log-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  gBenchFolder = tmpl;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(gBenchFolder, ec);
  return 0;
}
