// The kept names of the framework server: each escape read and written by the one
// percent-encoding of the base, with hostile escapes.
#include "server/ServerNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn {
namespace {

TEST(ServerNames, EscapesAreThoseOfThePercentEncoding) {
  struct Case {
    unsigned char Byte;
    std::string Escape;
  };
  const std::vector<Case> written = {{'A', "%41"}, {0x00, "%00"}, {'%', "%25"}, {0xC3, "%C3"}, {0xFF, "%FF"}, {' ', "%20"}};
  for (const Case& c : written) {
    EXPECT_EQ(EncodeChar(c.Byte), c.Escape) << int(c.Byte);
    EXPECT_EQ(static_cast<unsigned char>(DecodeChar(c.Escape)), c.Byte) << c.Escape;
  }
  // An escape that is no complete "%" and two hexadecimal digits reads as a blank.
  for (const std::string& bad : std::vector<std::string>{"", "%", "%4", "%411", "A41", "%G1", "%4Z", std::string("%\0\0", 3)})
    EXPECT_EQ(DecodeChar(bad), ' ') << bad;
  EXPECT_EQ(DecodeChar("%2f"), '/');
}

bool KeptFilter(THttpServer&, void*) { return true; }

// RegisterHttpFilter adds to the filter list that PerformFiltering runs (AddHttpFilter): after
// the POST size filter, with its user data; a filter without a procedure is not added.
TEST(ServerNames, RegisterHttpFilterAddsToTheFilterList) {
  static int userData = 7;
  const size_t before = RegisteredHttpFilters().size();
  RegisterHttpFilter(&KeptFilter, &userData);
  RegisterHttpFilter(nullptr, &userData);
  const std::vector<THTTPFilterInfo> after = RegisteredHttpFilters();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.front().FilterProc, &CheckAllowPost);
  EXPECT_EQ(after.back().FilterProc, &KeptFilter);
  EXPECT_EQ(after.back().UserData, &userData);
}

}  // namespace
}  // namespace quarn
