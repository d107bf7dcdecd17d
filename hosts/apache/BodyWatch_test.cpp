// The count of what a chunked body's size lines announce, fed as the web server's decoder
// reads them (whole lines, or a line in pieces).
#include "hosts/apache/BodyWatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Value-initialising leaves the total, the flags and the state at zero, and a zero state is the
// start of a size line; only the bound differs between cases.
quarn_body_watch Watch(int64_t ABound) {
  quarn_body_watch w{};
  w.bound = ABound;
  return w;
}

// Feeds each line and answers the watch after them.
quarn_body_watch Feed(int64_t ABound, const std::vector<std::string>& ALines) {
  // One watch goes through the whole list, so a size split between pieces goes on where it
  // stopped: "6" then "4" makes 0x64, which is 100.
  quarn_body_watch w = Watch(ABound);
  for (const std::string& line : ALines) quarn_body_watch_lines(&w, line.data(), line.size());
  return w;
}

TEST(BodyWatch, CountsTheSizesAnnouncedAgainstTheBound) {
  const int64_t max = INT64_MAX;
  const struct {
    const char* Name;
    // Negative: the total is still kept, but nothing is compared with it.
    int64_t Bound;
    std::vector<std::string> Lines;  // as the decoder reads them: sizes, line ends after data, trailers
    // The sum of the hexadecimal sizes: 0x32 twice is 50 + 50 = 100.
    int64_t Announced;
    // Reaching the bound is enough: 0x63 (99) stays under 100, 0x64 (100) does not. A last chunk
    // of size 0 is never compared, so an empty body passes even a bound of 0.
    bool Past;
  } cases[] = {
      {"one size below the bound", 100, {"63\r\n"}, 99, false},
      {"one size at the bound", 100, {"64\r\n"}, 100, true},
      {"sizes that reach it together", 100, {"32\r\n", "\r\n", "32\r\n"}, 100, true},
      {"upper-case digits and leading zeros", 4096, {"0000FFF\r\n"}, 4095, false},
      {"an extension is no part of the size", 100, {"10;name=ffffffff\r\n", "\r\n", "10 ; x\r\n"}, 32, false},
      {"a bare line feed", 100, {"64\n"}, 100, true},
      {"a line in pieces", 100, {"6", "4", ";ext", "\r\n"}, 100, true},
      {"the last chunk ends the count: trailers are not sizes", 100, {"5\r\n", "\r\n", "0\r\n", "ffff: x\r\n"}, 5, false},
      {"the last chunk with an extension", 100, {"0;ext\r\n", "ff\r\n"}, 0, false},
      {"an empty body under a bound of no byte", 0, {"0\r\n"}, 0, false},
      {"any byte under a bound of no byte", 0, {"1\r\n"}, 1, true},
      {"a size past 63 bits counts as the most", 100, {"ffffffffffffffffffffff\r\n"}, max, true},
      {"sizes whose sum passes 63 bits", -1, {"7fffffffffffffff\r\n", "\r\n", "7fffffffffffffff\r\n"}, max, false},
      {"without a bound nothing is past", -1, {"ffffffff\r\n"}, 0xffffffffLL, false},
      {"a line that is no size is left to the decoder", 100, {"zz\r\n", "5\r\n"}, 5, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, as the expectations let the loop go on.
    SCOPED_TRACE(c.Name);
    const quarn_body_watch w = Feed(c.Bound, c.Lines);
    EXPECT_EQ(w.announced, c.Announced);
    EXPECT_EQ(w.past != 0, c.Past);
  }
}

TEST(BodyWatch, AnswersPastFromTheLineThatReachesTheBound) {
  quarn_body_watch w = Watch(10);
  const std::string first = "9\r\n", second = "1\r\n";
  EXPECT_EQ(quarn_body_watch_lines(&w, first.data(), first.size()), 0);
  // The line end after the chunk's data: it adds nothing and leaves the watch at a line start, so
  // the next size brings 9 + 1 to the bound of 10.
  EXPECT_EQ(quarn_body_watch_lines(&w, "\r\n", 2), 0);
  EXPECT_EQ(quarn_body_watch_lines(&w, second.data(), second.size()), 1);
}

}  // namespace
