// What differs between the engines is a virtual of the data connection (or data source), or
// of the engine-neutral error base (EEngineError) for what an engine's error means, that each
// engine overrides: no code outside the tests finds out which engine it talks to by casting a
// connection or data source to its class (nor by typeid), no code outside an engine's own
// files casts to that engine's exception class, and the hosts call none of an engine's own
// functions. The sources of the folders that hold the server's own code are read and every
// such cast or call is named, by file and line; each pattern is tried on lines that must and
// must not match.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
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

// A line a pattern is tried on, and whether the pattern must find it.
struct TLineCase {
  std::string Line;
  bool Matches;
};

TEST(EngineChoice, ThePatternNamesEveryCastToAConnectionOrSourceClass) {
  const TLineCase cases[] = {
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
  for (const TLineCase& c : cases) EXPECT_EQ(std::regex_search(c.Line, EngineChoice()), c.Matches) << c.Line;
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


// ---------------------------------------------------------------------------------------
// The engines' own exception classes and functions.

namespace fs = std::filesystem;

// An engine's own part: the exception class it raises, the names its files begin with (in
// data/), and the engine names of its data connection and source classes
// (TDataConnection_<name>, TDataSource_<name>), whose members may act on the engine's error.
struct TEnginePart {
  std::string ErrorClass;
  std::vector<std::string> FilePrefixes;
  std::vector<std::string> ClassEngines;
};

const std::vector<TEnginePart>& EngineParts() {
  static const std::vector<TEnginePart> parts = {
      {"EZSQLException", {"pvx_ZeosConnector", "Zeos"}, {"MySql", "MSSQL", "Oracle"}},
      {"EFirebirdError", {"SystemConnectorsIBO"}, {"Firebird"}},
  };
  return parts;
}

bool IsEngineFile(const TEnginePart& AEngine, const std::string& AFolder, const std::string& AName) {
  if (AFolder != "data") return false;
  for (const std::string& prefix : AEngine.FilePrefixes)
    if (AName.starts_with(prefix)) return true;
  return false;
}

// A cast to AErrorClass (dynamic_cast, static_cast, ... or typeid of it), or a catch of it.
std::regex ErrorClassUse(const std::string& AErrorClass) {
  return std::regex(R"(\b(dynamic_cast|static_cast|reinterpret_cast|dynamic_pointer_cast|static_pointer_cast)\s*<\s*)"
                    R"((const\s+)?)" + AErrorClass + R"(\b|\btypeid\s*\(\s*(const\s+)?)" + AErrorClass +
                    R"(\b|\bcatch\s*\(\s*(const\s+)?)" + AErrorClass + R"(\b)");
}

// A line at the top level of a source that defines a member of an engine's data connection or
// source class: the engine's name; empty for any other top-level line.
const std::regex& MemberOfEngineClass() {
  static const std::regex pattern(R"(\bT(?:DataConnection|DataSource)_(\w+)::)");
  return pattern;
}

bool TopLevel(const std::string& ALine) {
  if (ALine.empty()) return false;
  const char c = ALine[0];
  return c != ' ' && c != '\t' && c != '}' && c != '/' && c != '#' && c != ')' && c != '*';
}

// The product's own sources (tests aside): every .cpp, .h and .c under the folders, with the
// folder each lies in.
std::vector<std::pair<std::string, fs::path>> ProductSources(const std::vector<std::string>& AFolders) {
  const fs::path root(QUARN_SOURCE_ROOT);
  std::vector<std::pair<std::string, fs::path>> sources;
  for (const std::string& folder : AFolders) {
    EXPECT_TRUE(fs::is_directory(root / folder)) << (root / folder);
    if (!fs::is_directory(root / folder)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string name = entry.path().filename().string();
      const std::string ext = entry.path().extension().string();
      if ((ext != ".cpp" && ext != ".h" && ext != ".c") || name.ends_with("_test.cpp")) continue;
      sources.emplace_back(folder, entry.path());
    }
  }
  return sources;
}

// The line without what follows "//".
std::string Code(const std::string& ALine) {
  const size_t comment = ALine.find("//");
  return comment == std::string::npos ? ALine : ALine.substr(0, comment);
}

// The casts to (and catches of) an engine's exception class in ASources outside that engine's
// files and the members of its connection and source classes, as "file:line: text".
std::vector<std::string> ForeignErrorClassUses(const std::vector<std::pair<std::string, fs::path>>& ASources) {
  std::vector<std::string> found;
  for (const TEnginePart& engine : EngineParts()) {
    const std::regex use = ErrorClassUse(engine.ErrorClass);
    for (const auto& [folder, path] : ASources) {
      const std::string name = path.filename().string();
      if (IsEngineFile(engine, folder, name)) continue;
      std::ifstream in(path);
      std::string line;
      std::string owner;  // the engine whose connection or source class the current definition is a member of
      for (int number = 1; std::getline(in, line); ++number) {
        if (TopLevel(line)) {
          std::smatch member;
          owner = std::regex_search(line, member, MemberOfEngineClass()) ? member[1].str() : std::string();
        }
        if (!std::regex_search(Code(line), use)) continue;
        bool own = false;
        for (const std::string& e : engine.ClassEngines) own = own || owner == e;
        if (!own)
          found.push_back(fs::relative(path, QUARN_SOURCE_ROOT).string() + ":" + std::to_string(number) + ": " + line);
      }
    }
  }
  return found;
}

TEST(EngineChoice, ThePatternNamesEveryUseOfAnEnginesExceptionClass) {
  const TLineCase cases[] = {
      {"if (const auto* fb = dynamic_cast<const EFirebirdError*>(&E); fb && fb->EngineMemoryFull)", true},
      {"const auto& zeos = static_cast<const EZSQLException&>(E);", false},  // the other engine's pattern
      {"auto& fb = static_cast< EFirebirdError & >(E);", true},
      {"if (typeid(E) == typeid(EFirebirdError)) {", true},
      {"if (typeid(EFirebirdError) == typeid(E)) {", true},
      {"} catch (const EFirebirdError& e) {", true},
      {"auto e = std::dynamic_pointer_cast<EFirebirdError>(p);", true},
      {"EFirebirdError error(std::move(msg), code, sqlCode, std::move(codes));", false},
      {"class EFirebirdError : public EEngineError {", false},
      {"const auto* engine = dynamic_cast<const EEngineError*>(&E);", false},
      {"const auto* fb = dynamic_cast<const EFirebirdErrorList*>(&E);", false},
  };
  const std::regex firebird = ErrorClassUse("EFirebirdError");
  for (const TLineCase& c : cases) EXPECT_EQ(std::regex_search(c.Line, firebird), c.Matches) << c.Line;
  EXPECT_TRUE(std::regex_search(cases[1].Line, ErrorClassUse("EZSQLException")));
  // The top-level lines that say whose member follows.
  std::smatch member;
  const std::string firebirdMember =
      "void TDataConnection_Firebird::HandleException(const std::exception& E, ZEN_Result& AResult) {";
  ASSERT_TRUE(TopLevel(firebirdMember) && std::regex_search(firebirdMember, member, MemberOfEngineClass()));
  EXPECT_EQ(member[1].str(), "Firebird");
  EXPECT_FALSE(std::regex_search(std::string("TClientFailure ClientFailureOf(const std::exception& E) {"),
                                 MemberOfEngineClass()));
  EXPECT_FALSE(TopLevel("  if (const auto* fb = dynamic_cast<const EFirebirdError*>(&E)) {"));
}

// Every engine's exception class derives from the neutral base and is one this test knows, so
// that a new engine's class is looked for too.
TEST(EngineChoice, EveryEnginesExceptionClassIsKnownHere) {
  const std::regex derived(R"(^class\s+(\w+)\s*(final\s*)?:\s*public\s+EEngineError\b)");
  std::set<std::string> classes;
  for (const auto& [folder, path] : ProductSources({"data"})) {
    std::ifstream in(path);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, derived)) classes.insert(m[1].str());
  }
  std::set<std::string> known;
  for (const TEnginePart& engine : EngineParts()) known.insert(engine.ErrorClass);
  EXPECT_EQ(classes, known) << "an engine's exception class that EngineParts() does not list (or one it lists that "
                               "no longer derives from EEngineError)";
}

TEST(EngineChoice, NoSourceOutsideAnEngineUsesItsExceptionClass) {
  const auto sources =
      ProductSources({"base", "server", "data", "domain", "services", "api", "documents", "hosts", "tools"});
  EXPECT_GT(sources.size(), 200u) << "the server's sources were not found under " << QUARN_SOURCE_ROOT;
  std::string list;
  for (const std::string& f : ForeignErrorClassUses(sources)) list += "\n  " + f;
  EXPECT_TRUE(list.empty()) << "an engine's error is told apart by its class outside the engine; say what is "
                               "needed through EEngineError (data/EngineError.h):"
                            << list;
}

// The functions an engine's own headers declare at the top level (data/<prefix>*.h).
std::set<std::string> EngineFunctions() {
  static const std::regex declared(R"(^(?!(class|struct|enum|union|namespace|using|template|typedef|return|friend)\b))"
                                   R"([A-Za-z_][\w:<>,\*& ]*[\s\*&]([A-Z]\w*)\s*\()");
  std::set<std::string> names;
  for (const auto& [folder, path] : ProductSources({"data"})) {
    if (path.extension() != ".h") continue;
    bool engines = false;
    for (const TEnginePart& engine : EngineParts())
      engines = engines || IsEngineFile(engine, folder, path.filename().string());
    if (!engines) continue;
    std::ifstream in(path);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, declared)) names.insert(m[2].str());
  }
  return names;
}

// A call of one of AFunctions, or an include of an engine's header, in ALine.
bool CallsAnEnginesOwn(const std::string& ALine, const std::set<std::string>& AFunctions) {
  static const std::regex call(R"(\b([A-Z]\w*)\s*\()");
  static const std::regex include(R"(^\s*#\s*include\s*"data/(\w+)\.h")");
  const std::string code = Code(ALine);
  std::smatch m;
  if (std::regex_search(code, m, include)) {
    for (const TEnginePart& engine : EngineParts())
      if (IsEngineFile(engine, "data", m[1].str())) return true;
    return false;
  }
  for (auto it = std::sregex_iterator(code.begin(), code.end(), call); it != std::sregex_iterator(); ++it)
    if (AFunctions.count((*it)[1].str())) return true;
  return false;
}

TEST(EngineChoice, ThePatternNamesEveryCallOfAnEnginesOwnFunction) {
  const std::set<std::string> functions = EngineFunctions();
  for (const char* name : {"DetachPooledAttachments", "PooledAttachmentCount", "CreateFirebirdDatabase",
                           "UseFirebirdRoot", "ZeosServerUnansweredError", "MySQLDuplicateKey"})
    EXPECT_TRUE(functions.count(name)) << name << " is not read as an engine's own function";
  for (const char* notOne : {"EZSQLException", "EFirebirdError", "LetIdleAttachmentsGo", "RegisteredDataSourceTypes"})
    EXPECT_FALSE(functions.count(notOne)) << notOne << " is read as an engine's own function";
  const TLineCase cases[] = {
      {"  DetachPooledAttachments();", true},
      {"  quarn::DetachPooledAttachments ();", true},
      {"  if (PooledAttachmentCount() > 0) return;", true},
      {"#include \"data/SystemConnectorsIBO.h\"", true},
      {"#include \"data/pvx_ZeosConnector.h\"", true},
      {"#include \"data/zen_DataSource.h\"", false},
      {"  LetEveryEnginesIdleAttachmentsGo();", false},
      {"  // The pool's attachments went (DetachPooledAttachments) before.", false},
      {"  DataConnectionPool().Clear();", false},
  };
  for (const TLineCase& c : cases) EXPECT_EQ(CallsAnEnginesOwn(c.Line, functions), c.Matches) << c.Line;
}

TEST(EngineChoice, TheHostsCallNoneOfAnEnginesOwnFunctions) {
  const std::set<std::string> functions = EngineFunctions();
  const auto sources = ProductSources({"hosts"});
  EXPECT_GT(sources.size(), 5u) << "the hosts' sources were not found under " << QUARN_SOURCE_ROOT;
  std::string list;
  for (const auto& [folder, path] : sources) {
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
      if (CallsAnEnginesOwn(line, functions))
        list += "\n  " + fs::relative(path, QUARN_SOURCE_ROOT).string() + ":" + std::to_string(number) + ": " + line;
  }
  EXPECT_TRUE(list.empty()) << "a host calls an engine's own function; go through the data source's virtuals "
                               "(data/zen_DataSource.h):"
                            << list;
}

}  // namespace
}  // namespace quarn
