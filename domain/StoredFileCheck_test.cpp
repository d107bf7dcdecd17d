// What the local store answers of a file it was given, before anyone is told it is stored
// (the S3 store's answer is tested in services/).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/SystemUtilities.h"
#include "base/VolumeFull.h"
#include "tests/support/LocalFileStore.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::ReadFile;
using test_support::WriteFile;
using TSentFile = TFileStorage_Abstract::TSentFile;

constexpr const char* cKey = "ItemRevisions/E-1/E-1.zip";

// The local store checks the file where it stored it: its size, and for an archive its
// directory, read from the volume again.
TEST(StoredFileCheck, TheLocalStoreReadsTheStoredFileAgain) {
  struct TCase {
    const char* Name;
    std::function<void(const std::string& AStored, TSentFile& ASent)> Fault;  // done after the upload
    bool Whole;
  };
  const std::vector<TCase> cases = {
      {"as sent", [](const std::string&, TSentFile&) {}, true},
      {"cut short on the volume",
       [](const std::string& AStored, TSentFile&) { std::filesystem::resize_file(AStored, 100); }, false},
      {"gone", [](const std::string& AStored, TSentFile&) { std::filesystem::remove(AStored); }, false},
      {"of another size than sent", [](const std::string&, TSentFile& ASent) { ++ASent.Size; }, false},
      {"same size, no archive any more",
       [](const std::string& AStored, TSentFile&) {
         WriteFile(AStored, std::string(std::filesystem::file_size(AStored), 'x'));
       },
       false},
      // Without the archive's check only the size is compared.
      {"same size, not sent as an archive",
       [](const std::string& AStored, TSentFile& ASent) {
         WriteFile(AStored, std::string(std::filesystem::file_size(AStored), 'x'));
         ASent.Archive = false;
       },
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    test_support::TLocalFileStore local;
    WriteFile(local.Dir / "payload/A/part.dat", std::string(8192, 'p'));
    WriteFile(local.Dir / "payload/top.txt", "top");
    const std::string zip = local.Dir / "payload.zip";
    CompressFolder(local.Dir / "payload", zip);
    TSentFile sent = TFileStorage_Abstract::SentFileOf(zip, true, true);
    EXPECT_EQ(sent.Size, static_cast<int64_t>(ReadFile(zip).size()));
    EXPECT_EQ(sent.MD5.size(), 32u);
    ZEN_Result uploaded;
    local.Store->UploadFile(cKey, zip, uploaded);
    ASSERT_TRUE(uploaded.Success) << uploaded.Message;
    c.Fault(local.Store->GetAbsoluteFilePath(cKey), sent);
    ZEN_Result checked;
    local.Store->CheckStoredFile(cKey, sent, checked);
    EXPECT_EQ(static_cast<bool>(checked.Success), c.Whole) << checked.Message;
    if (!c.Whole) {
      EXPECT_EQ(checked.Message, cDataVolumeIOErrorMessage);
    }
  }
}

}  // namespace
}  // namespace quarn
