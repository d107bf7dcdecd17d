// The zip archives that the end-to-end tests upload as a client makes them: python3's
// zipfile, deflated, with entries of exactly the names given (hostile names such as "../x"
// included), in the order given.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn::test_support {

// An archive's entries: (name inside the archive, bytes).
using TZipEntries = std::vector<std::pair<std::string, std::string>>;

// The bytes of a zip archive of AEntries; its work files go into ADir. A failure of the tool
// is recorded as a test failure.
inline std::string ClientZip(const TempDir& ADir, const TZipEntries& AEntries) {
  static std::atomic<int> made{0};
  const std::string n = std::to_string(++made);
  std::string args;
  for (size_t i = 0; i < AEntries.size(); ++i) {
    const std::string content = ADir / ("entry-" + n + "-" + std::to_string(i));
    WriteFile(content, AEntries[i].second);
    args += " " + ShellQuoted(AEntries[i].first) + " " + ShellQuoted(content);
  }
  const std::string zip = ADir / ("archive-" + n + ".zip");
  std::string output;
  const int rc = RunCommand(
      "/usr/bin/python3 -c 'import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
      "  for i in range(2, len(sys.argv), 2): z.write(sys.argv[i + 1], sys.argv[i])\n' " +
          ShellQuoted(zip) + args,
      output);
  EXPECT_EQ(rc, 0) << output;
  return ReadFile(zip);
}

}  // namespace quarn::test_support
