// The profiling stopwatch that times a request. Start/Stop pairs nest; only the outermost
// pair measures. A stopwatch is used by one thread at a time and has no lock.
#pragma once

#include <cstdint>
#include <string>

namespace quarn {

class TTimer {
 public:
  explicit TTimer(std::string aName);
  virtual ~TTimer() = default;

  void Start();
  // Ends the innermost Start; the outermost one adds the time since the first Start to
  // TotalCount. A Stop without a running Start does nothing.
  void Stop();
  void ResetTimer();
  // TotalCount in seconds: three significant digits, trailing zeros dropped; fixed notation
  // from 0.00001 up to 999, otherwise scientific with a signed exponent of three digits or
  // more ("1.23E+003").
  std::string GetElapsedTime() const;

  // Counter ticks per second (the same for every stopwatch of the process).
  static int64_t Resolution();

  std::string Name;
  int32_t RefCount = 0;
  std::string ContextID;
  int32_t CallCount = 0;
  int32_t CallOrder = 0;
  int64_t TotalCount = 0;
  int64_t StartCount = 0;
  bool Active = false;

 protected:
  // The counter the stopwatch reads, in Resolution() ticks per second.
  virtual int64_t ReadCounter();
};

// `seconds` in the stopwatch's number form (see GetElapsedTime).
std::string FormatElapsedSeconds(double seconds);

}  // namespace quarn
