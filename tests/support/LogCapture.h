// Records what the process-wide logger receives while a TLogCapture lives, so that a test
// can look at the lines a component logged (level and message).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/SystemLog.h"
#include "base/Winux.h"

namespace quarn::test_support {

class TLogRecorder : public TLogAppender {
 public:
  struct TLine {
    TLogLevel Level;
    std::string Message;
  };
  explicit TLogRecorder(std::string AName) : TLogAppender(std::move(AName), llAll) {}
  void AppendEvent(const TLogEvent& AEvent) override {
    std::lock_guard lock(FLock);
    FLines.push_back({AEvent.Level, AEvent.Message + " " + AEvent.Exception.ExceptionMessage});
  }
  std::vector<TLine> Lines() const {
    std::lock_guard lock(FLock);
    return FLines;
  }
  // How many recorded lines of that level contain the text.
  int Count(TLogLevel ALevel, std::string_view AText) const {
    int n = 0;
    for (const TLine& line : Lines())
      if (line.Level == ALevel && line.Message.find(AText) != std::string::npos) ++n;
    return n;
  }

 private:
  mutable std::mutex FLock;
  std::vector<TLine> FLines;
};

// Installs a recorder under a name of its own for the lifetime of the object.
class TLogCapture {
 public:
  explicit TLogCapture(std::string AName = "TestLogCapture") : FName(std::move(AName)) {
    auto recorder = std::make_unique<TLogRecorder>(FName);
    Recorder = recorder.get();
    Logger().Appenders().RegisterAppender(std::move(recorder));
  }
  ~TLogCapture() { Logger().Appenders().UnRegisterAppender(FName); }
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;
  TLogRecorder* Recorder;

 private:
  std::string FName;
};

// Records what the process sends to the debug output (the statement monitor's lines among
// them) while a TDebugOutCapture lives. Other threads (a search index's worker, a pool's
// sweeper) may send lines meanwhile, and may still be inside the sink for a moment after it
// was taken back: the lines are kept under a lock and outlive every capture.
class TDebugOutCapture {
 public:
  TDebugOutCapture() {
    {
      std::lock_guard lock(Store().Lock);
      Store().Lines.clear();
    }
    FPrevious = SetDebugOutSink(&Record);
  }
  ~TDebugOutCapture() { SetDebugOutSink(FPrevious); }
  TDebugOutCapture(const TDebugOutCapture&) = delete;
  TDebugOutCapture& operator=(const TDebugOutCapture&) = delete;

  // A copy of the lines received so far.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(Store().Lock);
    return Store().Lines;
  }

 private:
  struct TStore {
    std::mutex Lock;
    std::vector<std::string> Lines;
  };
  static TStore& Store() {
    static TStore& store = *new TStore;  // never destroyed: a late line finds it at exit
    return store;
  }
  static void Record(const std::string& AText) {
    std::lock_guard lock(Store().Lock);
    Store().Lines.push_back(AText);
  }
  TDebugOutSink FPrevious = nullptr;
};

}  // namespace quarn::test_support
