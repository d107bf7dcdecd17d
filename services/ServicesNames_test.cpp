// The kept names of the service clients: the stepwise digest gives the digest of the whole
// text, whatever the pieces; the new tool list is empty.
#include "services/ServicesNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace quarn {
namespace {

TEST(ServicesNames, StepwiseDigestsAndNewListsAreThoseOfTheClient) {
  using namespace std::string_literals;
  // Every length class of the MD5 padding, a zero byte and multibyte text.
  const std::vector<std::string> texts = {"", "a", "it's \\ a\0b"s, "Grüße 日本", std::string(55, 'x'), std::string(64, 'y'),
                                          std::string(1000, 'z')};
  for (const std::string& text : texts) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}}) {
      MD5Context context;
      MD5Init(context);
      for (size_t at = 0; at < text.size(); at += piece)
        MD5Update(context, text.data() + at, std::min(piece, text.size() - at));
      TMD5Digest digest{};
      MD5Final(context, digest);
      EXPECT_EQ(MD5Print(digest), String_MD5Digest(text)) << text.size() << " in pieces of " << piece;
    }
  }
  EXPECT_EQ(String_MD5Digest("a"), "0cc175b9c0f1b6a831c399e269772661");
  const std::unique_ptr<TISTools> tools = NewTools();
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->Tools.Count(), 0);
}

}  // namespace
}  // namespace quarn
