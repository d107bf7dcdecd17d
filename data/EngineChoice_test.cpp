// What differs between the engines is a virtual of the data connection (or data source)
// that each engine overrides: no code outside the tests finds out which engine it talks to by
// casting a connection or data source to its class (nor by typeid). The sources of the
// folders that hold the server's own code are read and every such cast is named, by file and
// line; the pattern itself is tried on lines that must and must not match.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/BuildPaths.h"

namespace quarn {
namespace {

// A cast to a data connection or data source class (TDataConnection_AbstractDB,
// TDataConnection_Firebird, TDataSource_MySql, ...), or typeid of one.
const std::regex& EngineChoice() {
  static const std::regex pattern(
      R"(\b(dynamic_cast|static_cast|reinterpret_cast|dynamic_pointer_cast|static_pointer_cast)\s*<\s*(const\s+)?)"
      R"(T(DataConnection|DataSource)_\w+|\btypeid\s*\(\s*(const\s+)?T(DataConnection|DataSource)_\w+)");
  return pattern;
}

TEST(EngineChoice, ThePatternNamesEveryCastToAConnectionOrSourceClass) {
  struct TCase {
    std::string Line;
    bool Matches;
  };
  const TCase cases[] = {
      {"if (dynamic_cast<TDataConnection_Firebird*>(&AConnection)) {", true},
      {"auto* db = dynamic_cast<const TDataConnection_AbstractDB*>(conn.get());", true},
      {"auto& db = dynamic_cast< TDataConnection_MySql& >(*made);", true},
      {"auto fb = std::dynamic_pointer_cast<TDataSource_Firebird>(source);", true},
      {"auto& s = static_cast<TDataSource_AbstractDB&>(ASource);", true},
      {"if (typeid(TDataConnection_MySql) == typeid(*c))", true},
      {"auto* db = AConnection.Database();", false},
      {"const auto* provider = dynamic_cast<const TDataConnection_Abstract*>(ARecordSet.Provider);", true},
      {"auto* row = dynamic_cast<ZEN_Object*>(copy.get());", false},
      {"class TDataConnection_Firebird : public TDataConnection_AbstractDB {", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(std::regex_search(c.Line, EngineChoice()), c.Matches) << c.Line;
}

TEST(EngineChoice, NoSourceOfTheServerCastsToAConnectionOrSourceClass) {
  namespace fs = std::filesystem;
  const fs::path root(QUARN_SOURCE_ROOT);
  // The one cast left asks whether a record set's provider is a data connection at all (it
  // may be any object); the engine's answer then comes from a virtual.
  const std::vector<std::string> allowed = {
      "const auto* provider = dynamic_cast<const TDataConnection_Abstract*>(ARecordSet.Provider);"};
  std::vector<std::string> found;
  int files = 0;
  for (const char* folder : {"data", "domain", "api", "services", "server"}) {
    ASSERT_TRUE(fs::is_directory(root / folder)) << (root / folder);
    for (const fs::directory_entry& entry : fs::directory_iterator(root / folder)) {
      const std::string name = entry.path().filename().string();
      const std::string ext = entry.path().extension().string();
      if ((ext != ".cpp" && ext != ".h") || name.ends_with("_test.cpp")) continue;
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        if (!std::regex_search(line, EngineChoice())) continue;
        bool isAllowed = false;
        for (const std::string& a : allowed) isAllowed = isAllowed || line.find(a) != std::string::npos;
        if (!isAllowed) found.push_back(std::string(folder) + "/" + name + ":" + std::to_string(number) + ": " + line);
      }
    }
  }
  EXPECT_GT(files, 100) << "the server's sources were not found under " << root;
  std::string list;
  for (const std::string& f : found) list += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "an engine is chosen by a cast; make the difference a virtual of the connection:"
                             << list;
}

}  // namespace
}  // namespace quarn
