#include "base/VolumeFull.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemExt.h"

namespace quarn {
namespace {

// Error numbers and the sentences they give.
TEST(VolumeFullTest, EachErrorNumberHasItsSentence) {
  struct TCase {
    int Errno;
    std::string_view Write;  // VolumeWriteFailureMessage
    std::string_view State;  // VolumeStateMessage
  };
  const std::vector<TCase> cases = {
      {ENOSPC, cDataVolumeFullMessage, cDataVolumeFullMessage},
      {EDQUOT, cDataVolumeFullMessage, cDataVolumeFullMessage},
      {EROFS, cDataVolumeReadOnlyMessage, cDataVolumeReadOnlyMessage},
      {EIO, cDataVolumeIOErrorMessage, ""},
      {EACCES, cDataVolumeIOErrorMessage, ""},
      {ENAMETOOLONG, cDataVolumeIOErrorMessage, ""},
      {0, cDataVolumeIOErrorMessage, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::strerror(c.Errno));
    EXPECT_EQ(VolumeWriteFailureMessage(c.Errno), c.Write);
    EXPECT_EQ(VolumeStateMessage(c.Errno), c.State);
    EXPECT_EQ(IsVolumeFullError(c.Errno), c.Errno == ENOSPC || c.Errno == EDQUOT);
    EXPECT_EQ(IsVolumeReadOnlyError(c.Errno), c.Errno == EROFS);
  }
}

// Failures, raised as the system, a library or the server's own writing raises them, and the
// sentence the client gets for them ("" for none of the volume's).
TEST(VolumeFullTest, AFailureTellsOfTheVolumeOnlyWhenTheVolumeCausedIt) {
  struct TCase {
    std::string Name;
    std::function<void()> Raise;
    std::string_view Expected;
  };
  const std::vector<TCase> cases = {
      {"full, by number", [] { throw EInOutError("Cannot write file \"/data/x\".", ENOSPC); }, cDataVolumeFullMessage},
      {"quota, by number", [] { throw EInOutError("anything", EDQUOT); }, cDataVolumeFullMessage},
      {"read-only, by number", [] { throw EInOutError("anything", EROFS); }, cDataVolumeReadOnlyMessage},
      {"full, by the system's text",
       [] { throw std::runtime_error("Cannot extract \"a.txt\" from \"/d/z.zip\": No space left on device"); },
       cDataVolumeFullMessage},
      {"read-only, by the system's text",
       [] { throw std::runtime_error(std::string("open: ") + std::strerror(EROFS)); }, cDataVolumeReadOnlyMessage},
      {"the sentence passed on", [] { throw EInOutError(std::string(cDataVolumeReadOnlyMessage), 0); },
       cDataVolumeReadOnlyMessage},
      {"input/output sentence passed on", [] { throw EInOutError(std::string(cDataVolumeIOErrorMessage), EIO); },
       cDataVolumeIOErrorMessage},
      {"another error number", [] { throw EInOutError("Permission denied", EACCES); }, ""},
      {"another failure", [] { throw std::runtime_error("Invalid script archive"); }, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      c.Raise();
      ADD_FAILURE() << "nothing raised";
    } catch (const std::exception& E) {
      EXPECT_EQ(VolumeFailureTextOf(E), c.Expected);
    }
  }
}

TEST(VolumeFullTest, TextsOfTheSystemAndOfTheEnglishLocaleAreKnown) {
  EXPECT_TRUE(IsVolumeFullText(std::strerror(ENOSPC)));
  EXPECT_TRUE(IsVolumeFullText("write failed: Disk quota exceeded"));
  EXPECT_TRUE(IsVolumeReadOnlyText("Read-only file system"));
  EXPECT_FALSE(IsVolumeFullText("Read-only file system"));
  EXPECT_FALSE(IsVolumeReadOnlyText("No space left on device"));
  EXPECT_FALSE(IsVolumeFullText("Input/output error"));
}

}  // namespace
}  // namespace quarn
