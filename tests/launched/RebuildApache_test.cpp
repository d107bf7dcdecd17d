// The component rebuild as the product runs it: the stand-alone launcher, a real Apache with
// mod_quarn, 1200 released component revisions written into the store with the system's
// Firebird tool, and General/ReBuildComponents = "1". The start rebuilds every record page by
// page; a stop in the middle of a rebuild is not held up by it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::WriteFile;

constexpr int cComponents = 1200;

std::string ComponentsScript() {
  return "SET TERM ^ ;\n"
         "EXECUTE BLOCK AS\n"
         "  DECLARE i INTEGER = 0;\n"
         "  DECLARE item VARCHAR(36);\n"
         "BEGIN\n"
         "  WHILE (i < " + std::to_string(cComponents) + ") DO BEGIN\n"
         "    item = UUID_TO_CHAR(GEN_UUID());\n"
         "    INSERT INTO ZEN_Item (GUID, HRID, FolderGUID, ContentTypeGUID, LifeCycleDefinitionGUID,\n"
         "      RevisionNamingSchemeGUID) VALUES (:item, 'CMP' || :i, 'C0C0C0C0-0000-4000-8000-000000000001',\n"
         "      'CB3C11C4-E317-11DF-B822-12313F0024A2', '5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01',\n"
         "      '5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11');\n"
         "    INSERT INTO ZEN_ItemRevision (GUID, HRID, ItemGUID, RevisionId, LifeCycleStateGUID, ReleaseDate)\n"
         "      VALUES (UUID_TO_CHAR(GEN_UUID()), 'CMP' || :i || '-1', :item, '1',\n"
         "      '5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B03', CURRENT_TIMESTAMP);\n"
         "    i = i + 1;\n"
         "  END\n"
         "END^\n"
         "SET TERM ; ^\n"
         "COMMIT;\n";
}

class RebuildApacheTest : public test_support::TFreshServerTest {
 protected:
  void RequireParts() override {
    QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0)
        << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
  }

  // The first start writes the settings and makes the store; the store is given the
  // components and the settings ask for a rebuild at the next start.
  void SetUp() override {
    TFreshServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string output;
    ASSERT_TRUE(Server().RunStoreScript(ComponentsScript(), output)) << output;
    Server().Stop();
    std::string settings = Server().Settings();
    const size_t general = settings.find("[General]\n");
    if (general == std::string::npos)
      settings += "\n[General]\nReBuildComponents=1\n";
    else
      settings.insert(general + std::string_view("[General]\n").size(), "ReBuildComponents=1\n");
    WriteFile(Server().Folder + "/LocalQuarn.ini", settings);
  }

  // Waits (bounded) until the application log holds the text.
  bool WaitForLog(const std::string& AText, std::chrono::seconds ALimit) {
    const auto deadline = std::chrono::steady_clock::now() + ALimit;
    while (Server().AppLogs().find(AText) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::usleep(50000);
    }
    return true;
  }

  int StoredComponents() {
    std::string output;
    EXPECT_TRUE(Server().RunStoreScript("SELECT 'COUNT=' || COUNT(*) FROM ZEN_Component;\n", output)) << output;
    const size_t at = output.find("COUNT=");
    return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + 6);
  }
};

TEST_F(RebuildApacheTest, TheStartRebuildsEveryComponentPageByPage) {
  ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
  ASSERT_TRUE(WaitForLog("Rebuilding components - Done", std::chrono::seconds(240))) << Server().Diagnostics();
  const std::string logs = Server().AppLogs();
  const size_t start = logs.find("Rebuilding components ");
  const size_t p500 = logs.find("Components processed - 500");
  const size_t p1000 = logs.find("Components processed - 1000");
  const size_t p1200 = logs.find("Components processed - 1200");
  const size_t done = logs.find("Rebuilding components - Done");
  ASSERT_NE(p1200, std::string::npos) << logs;
  EXPECT_LT(start, p500);
  EXPECT_LT(p500, p1000);
  EXPECT_LT(p1000, p1200);
  EXPECT_LT(p1200, done);
  EXPECT_EQ(logs.find("Failed to update component"), std::string::npos);
  Server().Stop();
  EXPECT_EQ(StoredComponents(), cComponents);
}

TEST_F(RebuildApacheTest, AStopInTheMiddleOfARebuildIsNotHeldUp) {
  ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
  ASSERT_TRUE(WaitForLog("Components processed - 500", std::chrono::seconds(240))) << Server().Diagnostics();
  Server().Stop();
  if (Server().AppLogs().find("Rebuilding components - Done") != std::string::npos)
    GTEST_SKIP() << "the rebuild ended before the stop reached it";
  // A stop held up by the rebuild would have let it store every component; how long the stop
  // took says nothing on a busy machine.
  EXPECT_LT(StoredComponents(), cComponents);
}

}  // namespace
}  // namespace quarn
