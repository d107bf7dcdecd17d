/*
 * Accumulates elapsed ticks of a steady clock over nested Start/Stop pairs and turns a number of
 * seconds into short text. RefCount holds the nesting depth, and StartCount the reading taken when
 * the stopwatch became active. The Stop that brings the depth back to zero adds the difference to
 * TotalCount, which GetElapsedTime divides by Resolution() and hands to FormatElapsedSeconds.
 */
#include "base/profiling.h"

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "base/SystemExt.h"

namespace quarn {

namespace {

using Clock = std::chrono::steady_clock;

// Removes trailing zeros of a fraction, and the point when nothing follows it.
void DropTrailingZeros(std::string& digits) {
  // Without a point the zeros are integer digits: "100" would shrink to "1".
  if (digits.find('.') == std::string::npos) return;
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (!digits.empty() && digits.back() == '.') digits.pop_back();
}

}  // namespace

std::string FormatElapsedSeconds(double seconds) {
  if (seconds == 0) return "0";
  // Rounded to three significant digits first: the rounded value decides the notation.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::scientific, 2);
  std::string sci(buf, res.ptr);  // "-1.23e+04"
  const size_t e = sci.find('e');
  const int exponent = std::atoi(sci.c_str() + e + 1);
  const double rounded = std::strtod(sci.c_str(), nullptr);
  const double magnitude = rounded < 0 ? -rounded : rounded;

  // Testing the rounded value matters at the edge: 999.6 becomes "1.00e+03", so exponent 3 selects
  // "1E+003". In fixed form 2 - exponent keeps three significant digits: 12.3456 has exponent 1,
  // hence one decimal, "12.3".
  if (exponent <= 2 && magnitude >= 0.00001) {
    res = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed, 2 - exponent);
    std::string fixed(buf, res.ptr);
    DropTrailingZeros(fixed);
    return fixed;
  }
  std::string mantissa = sci.substr(0, e);
  DropTrailingZeros(mantissa);
  const int absExp = exponent < 0 ? -exponent : exponent;
  return mantissa + "E" + (exponent < 0 ? "-" : "+") + ZeroPadded(static_cast<unsigned>(absExp), 3);
}

int64_t TTimer::Resolution() { return Clock::period::den / Clock::period::num; }

TTimer::TTimer(std::string aName) : Name(std::move(aName)) { ResetTimer(); }

int64_t TTimer::ReadCounter() { return static_cast<int64_t>(Clock::now().time_since_epoch().count()); }

void TTimer::Start() {
  if (!Active) {
    Active = true;
    StartCount = ReadCounter();
  }
  ++RefCount;
  ++CallCount;
}

void TTimer::Stop() {
  // Keeps the depth from going negative, which would make a later pair go unmeasured.
  if (RefCount <= 0) return;
  if (--RefCount > 0) return;
  Active = false;
  const int64_t now = ReadCounter();
  if (now > StartCount) TotalCount += now - StartCount;
}

// Also abandons pairs still open: their outstanding Stops then find depth zero and return. Name,
// ContextID and CallOrder are kept.
void TTimer::ResetTimer() {
  CallCount = 0;
  TotalCount = 0;
  StartCount = 0;
  RefCount = 0;
  Active = false;
}

std::string TTimer::GetElapsedTime() const {
  return FormatElapsedSeconds(static_cast<double>(TotalCount) / static_cast<double>(Resolution()));
}

}  // namespace quarn
