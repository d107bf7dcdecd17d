/*
 * Tests how translated texts travel from language files to the browser. A file's lines are escaped
 * once when TLanguageData takes them in, and are then found by identifier, by string table and
 * index, or by script file and constant name. A script manager decides which script file holds a
 * module's constants, and a second escaping step makes the stored texts fit for a script literal.
 * Further tests compare the exact HTML of script tags and header links, and the last one runs the
 * whole path through a catalog that starts up on a temporary folder.
 */
#include "server/SystemLanguages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/ResourcePackage.h"
#include "server/SystemCatalog.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

using test_support::WriteFile;

// Returns nullopt for a missing identifier, so that a case can tell it from a text that is stored
// but empty, as the "Empty" line is.
std::optional<std::string> Lookup(const TLanguageData& data, std::string_view id) {
  std::string text;
  if (!data.GetLocalizedString(id, text)) return std::nullopt;
  return text;
}

// Same idea for browser constants, which are keyed by script file and constant name. The file is
// the one that the module was resolved to, not the module named in the language line.
std::optional<std::string> BrowserLookup(const TLanguageData& data, std::string_view file, std::string_view name) {
  std::string text;
  if (!data.GetLocalizedBrowserString(file, name, text)) return std::nullopt;
  return text;
}

// ---------------------------------------------------------------------------------------
// Escaping.

TEST(LanguageEscaping, ScriptStringEscapes) {
  // The two steps form a chain: literal is computed from escaped, not from text. The second step
  // must therefore leave alone what the first one has already escaped.
  struct Case {
    std::string text;
    std::string escaped;  // EscapeJScriptString
    std::string literal;  // JScriptLiteralText of the escaped text
  };
  // A quote becomes \" in the first step and stays \" in the second; escaping it again would end
  // the literal early. Line breaks, tabs, "</" and the separators U+2028 and U+2029 pass the first
  // step unchanged and are handled only by the second. The UTF-8 bytes of an accented letter pass
  // both.
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \\\"hi\\\""},
      {"\\\"", "\\\\\\\"", "\\\\\\\""},  // a backslash, then a quote: each escaped once
      {"end\\", "end\\\\", "end\\\\"},
      {"two\r\nlines", "two\r\nlines", "two\\r\\nlines"},
      {"tab\there", "tab\there", "tab\\x09here"},
      {"</script>", "</script>", "<\\/script>"},
      {"a\xE2\x80\xA8z\xE2\x80\xA9", "a\xE2\x80\xA8z\xE2\x80\xA9", "a\\u2028z\\u2029"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"", "", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(EscapeJScriptString(tc.text), tc.escaped) << tc.text;
    EXPECT_EQ(JScriptLiteralText(tc.escaped), tc.literal) << tc.text;
  }
}

// ---------------------------------------------------------------------------------------
// Language files.

TEST(LanguageFiles, LinesBecomeEscapedTexts) {
  struct Case {
    std::string file;                   // the file's text
    std::string id;                     // looked up afterwards
    std::optional<std::string> stored;  // nullopt: not found
  };
  // Backquotes stand for quotes inside a text. In "Mixed" the file holds a\`b`: the backslash is
  // doubled, and each backquote turns into an escaped quote, which gives a\\\"b\". Only the outer
  // pair of quotes delimits a text, so the inner quote of a"b is kept and escaped. In "Short" one
  // quote cannot both open and close the text, so nothing is stored. Identifiers are matched
  // without regard to case, and blanks around them are dropped.
  const std::vector<Case> cases = {
      {"Greeting = \"Hello\"", "Greeting", "Hello"},
      {"  Spaced\t=   \"Hi there\"   ", "spaced", "Hi there"},
      {"Quote = \"He said `hi`\"", "Quote", "He said \\\"hi\\\""},
      {"Back = \"C:\\dir\\x\"", "Back", "C:\\\\dir\\\\x"},
      {"Mixed = \"a\\`b`\"", "Mixed", "a\\\\\\\"b\\\""},
      {"Inner = \"a\"b\"", "Inner", "a\\\"b"},
      {"Eq = \"a=b\"", "Eq", "a=b"},
      {"Empty = \"\"", "Empty", ""},
      {"Multi = \"line one\nline two\nline three\"", "Multi", "line one\r\nline two\r\nline three"},
      {"Crlf = \"x\"\r\nNext = \"y\"\r\n", "Next", "y"},
      {"Old = \"x\"\rMac = \"z\"\r", "Mac", "z"},
      {"\xEF\xBB\xBF" "Bom = \"b\"", "Bom", "b"},
      {"NoQuote = hello", "NoQuote", std::nullopt},
      {"Short = \"", "Short", std::nullopt},
      {"Tail = x\"", "Tail", std::nullopt},
      {"NoEquals \"x\"", "NoEquals \"x\"", std::nullopt},
      {" = \"nameless\"", "", std::nullopt},
      {"Open = \"never closed\nstill open", "Open", std::nullopt},
      // An open text runs over the lines that follow until one ends with a quote.
      {"Open = \"never\nAfter = \"a\"", "Open", "never\r\nAfter = \\\"a"},
      {"Open = \"never\nAfter = \"a\"", "After", std::nullopt},
      {"Twice = \"first\"\nTWICE = \"second\"", "twice", "first"},
      {"Unicode = \"Gr\xC3\xBC\xC3\x9F" "e\"", "Unicode", "Gr\xC3\xBC\xC3\x9F" "e"},
  };
  for (const auto& tc : cases) {
    // A fresh object for each case: the first text of an identifier stays, so shared data would
    // let an earlier "Open" or "Multi" decide a later case.
    TLanguageData data;
    data.AddLanguageText(tc.file);
    EXPECT_EQ(Lookup(data, tc.id), tc.stored) << tc.file;
  }
}

TEST(LanguageFiles, StringTablesAndBrowserConstants) {
  // Texts and constant names are matched by position, so cBye has index 1. The table goes into a
  // registry outside this test's own objects, which is why the test removes it again at the end.
  RegisterDefaultStringTable("Msgs", {"Hello", "Bye"}, {"cHello", "cBye"});
  TJScriptManager scripts;
  scripts.ApplicationName = "Quarn";
  auto file = std::make_unique<TJavaScriptFile>();
  file->Name = "pvx_core";
  // Core and Grid are both listed by pvx_core, but a file named Grid is added below. The name
  // match has to win over the listing, so cRows is expected under Grid and not under pvx_core.
  file->ModuleNames.Add("Core");
  file->ModuleNames.Add("Grid");
  scripts.AddJScriptFile(std::move(file));
  auto own = std::make_unique<TJavaScriptFile>();
  own->Name = "Grid";  // a file named like a module holds it
  scripts.AddJScriptFile(std::move(own));

  TPolvexLanguages languages;
  // Only the address is handed over. The manager is declared before the languages and is therefore
  // destroyed after them.
  languages.ScriptManager = &scripts;
  // Passing true creates the entry for a language that is not there yet, so the pointer can be
  // used without a check.
  TLanguageData* data = languages.GetLanguageData("de", true);
  // After "#", the letter selects the kind and the part up to the dot names the table or module. A
  // small "s" line needs a registered table and a known constant, or it is dropped. A line without
  // the separator or the dot is dropped too, and none of these lines may stop the ones after it
  // from being read.
  data->AddLanguageText(
      "#s_Msgs.cBye = \"Tsch`uess`\"\n"
      "#s_Msgs.cMissing = \"skipped\"\n"
      "#s_Unknown.cBye = \"skipped\"\n"
      "#sNoSeparator = \"skipped\"\n"
      "#s = \"skipped\"\n"
      "# = \"skipped\"\n"
      "#b_Core.cTitle = \"Titel\"\n"
      "#b_GRID.cRows = \"Zeilen\"\n"
      "#x_Unlisted.cName = \"Name\"\n"
      "#S_Msgs.cBye = \"browser side\"\n"
      "#b_Core.cTitle = \"second\"\n"
      "#b_NoDot = \"skipped\"\n");
  EXPECT_EQ(languages.GetServerLocalizableConstIndex("msgs", "CBYE"), 1);
  EXPECT_EQ(languages.GetServerLocalizableConstIndex("Msgs", "cNone"), -1);
  EXPECT_EQ(languages.GetServerLocalizableConstIndex("None", "cBye"), -1);
  const std::vector<std::string>* table = data->GetStringTable("MSGS");
  ASSERT_NE(table, nullptr);
  // The translated table has the size of the registered one, here two entries. Only cBye was
  // translated, so index 0 stays empty and index 1 holds the text, already escaped.
  EXPECT_EQ(*table, (std::vector<std::string>{"", "Tsch\\\"uess\\\""}));
  EXPECT_EQ(data->GetStringTable("Unknown"), nullptr);
  EXPECT_EQ(data->GetStringTable("Unknown", true), nullptr);  // an unregistered table has no size
  EXPECT_EQ(data->StringCount(), 0);                          // no plain identifiers

  struct Case {
    std::string file;
    std::string name;
    std::optional<std::string> text;
  };
  // The file column names where a constant ended up. Core is listed by pvx_core, so Core.cTitle is
  // found there; cRows must not appear there as well, since its module has a file of its own.
  const std::vector<Case> cases = {
      {"pvx_core", "cTitle", "Titel"},  // the first text stays
      {"PVX_CORE", "ctitle", "Titel"},
      {"Grid", "cRows", "Zeilen"},       // the module's own file
      {"Quarn", "cName", "Name"},        // a module no file lists: the application's file
      {"Quarn", "cBye", "browser side"},  // "S" is not the server-side kind: module Msgs
      {"pvx_core", "cRows", std::nullopt},
      {"Quarn", "NoDot", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(BrowserLookup(*data, tc.file, tc.name), tc.text) << tc.file << "." << tc.name;
  std::string text;
  // The same lookup through the list of languages: the code's case does not matter, and a language
  // without data gives false and is not created with any texts.
  EXPECT_TRUE(languages.GetLocalizedBrowserString("DE", "Grid", "cRows", text));
  EXPECT_FALSE(languages.GetLocalizedBrowserString("fr", "Grid", "cRows", text));
  // Without this the table would remain registered for the tests that run later in the same
  // process.
  UnregisterDefaultStringTable("Msgs");
  EXPECT_EQ(FindDefaultStringTable("Msgs"), nullptr);
}

TEST(LanguageFiles, LanguageFolderIsReadByFileName) {
  TempDir tmp;
  // A file belongs to a language when its name has two letters, then "_", and ends in .txt in
  // either case. The files below break one of these conditions at a time, so that a failing case
  // points to the rule that changed.
  const std::string folder = tmp / "_QuarnLanguages";
  // Both English files define Shared. Files are read in name order and the first text stays, so
  // en_App.txt wins over en_More.txt whatever order the file system lists them in.
  WriteFile(folder + "/en_App.txt", "Hello = \"Hello\"\nShared = \"from App\"\n");
  WriteFile(folder + "/en_More.txt", "Bye = \"Bye\"\nShared = \"from More\"\n");
  WriteFile(folder + "/de_App.txt", "Hello = \"Hallo\"\n");
  WriteFile(folder + "/fr_Upper.TXT", "Hello = \"Bonjour\"\n");
  WriteFile(folder + "/xx.txt", "Hello = \"ignored\"\n");     // no "_" third
  WriteFile(folder + "/e_x.txt", "Hello = \"ignored\"\n");    // "_" second, not third
  WriteFile(folder + "/es_notes.md", "Hello = \"ignored\"\n");  // not a text file
  // The name alone would qualify as Italian; it must be left out because it is not a file, and
  // reading it must not raise an error.
  fs::create_directories(folder + "/it_dir.txt");              // a folder
  TPolvexLanguages languages;
  languages.LoadLanguages(folder);
  // Three languages from four accepted files: the two English files fill one entry, and German and
  // French have one each.
  EXPECT_EQ(languages.Count(), 3);
  struct Case {
    std::string code;
    std::string id;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"en", "Hello", "Hello"},   {"EN", "bye", "Bye"},         {"en", "Shared", "from App"},  // name order
      {"de", "Hello", "Hallo"},   {"fr", "Hello", "Bonjour"},   {"de", "Bye", std::nullopt},
      {"xx", "Hello", std::nullopt}, {"e_", "Hello", std::nullopt}, {"es", "Hello", std::nullopt},
      {"it", "Hello", std::nullopt},
  };
  for (const auto& tc : cases) {
    std::string text;
    bool found = languages.GetLocalizedString(tc.code, tc.id, text);
    // The text is compared only when the lookup succeeded, so the test makes no demand on what a
    // failed lookup leaves in it.
    EXPECT_EQ(found ? std::optional<std::string>(text) : std::nullopt, tc.text) << tc.code << " " << tc.id;
  }
  EXPECT_TRUE(languages.IsLanguageAvailable("De"));
  EXPECT_FALSE(languages.IsLanguageAvailable("xx"));
  EXPECT_FALSE(languages.IsLanguageAvailable(""));

  TPolvexLanguages none;
  // A folder that does not exist counts as having no languages and raises no error, unlike the
  // unreadable file below.
  none.LoadLanguages(tmp / "missing");
  EXPECT_EQ(none.Count(), 0);

  // A file that cannot be read stops the loading with its error.
  fs::create_symlink(tmp / "nowhere.txt", folder + "/pt_broken.txt");
  // The link has an accepted name but points to nothing, so opening it fails for every user.
  // Taking away read permission would not stop a test that runs as root.
  TPolvexLanguages broken;
  EXPECT_THROW(broken.LoadLanguages(folder), EFOpenError);
}

// ---------------------------------------------------------------------------------------
// Script files and tags.

TEST(BrowserScripts, ScriptFileOfAModule) {
  TJScriptManager scripts;
  scripts.ApplicationName = "MyApp";
  // Builds a file with its module list and hands its ownership to the manager. Order of the calls
  // matters, because two of the files claim the same module.
  auto add = [&](std::string name, std::vector<std::string> modules) {
    auto file = std::make_unique<TJavaScriptFile>();
    file->Name = std::move(name);
    for (auto& m : modules) file->ModuleNames.Add(m);
    scripts.AddJScriptFile(std::move(file));
  };
  add("first", {"m1", "shared"});
  add("second", {"M2", "Shared"});
  add("m3", {});
  struct Case {
    std::string module;
    std::string file;
  };
  // "SHARED" is listed by both files and goes to the one added first. "M3" is nobody's listed
  // module but matches a file's name; the answer keeps the spelling that was asked for, M3, not
  // the file's own m3. What matches nothing, the empty name included, falls back to the
  // application name.
  const std::vector<Case> cases = {
      {"m1", "first"}, {"SHARED", "first"}, {"m2", "second"}, {"M3", "M3"}, {"nowhere", "MyApp"}, {"", "MyApp"},
  };
  for (const auto& tc : cases) EXPECT_EQ(scripts.GetJavaScriptFileByModuleName(tc.module), tc.file) << tc.module;
}

// Gives a catalog a private root folder and a run mode of the test's choosing. Both are set
// through process-wide state, the environment and CatalogHost, so what SetUp establishes has to be
// undone in TearDown.
class ScriptTagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUARN_ROOT_DIRECTORY", (Tmp / "root").c_str(), 1);
    // A base URL inherited from the environment of the test run could change the expected
    // addresses.
    unsetenv("QUARN_BASE_URL");
    SetMode(rmMaster);
  }
  void TearDown() override {
    unsetenv("QUARN_ROOT_DIRECTORY");
    // The installed functions capture the fixture, which is destroyed after each test. Left in
    // place, they would refer to a Tmp that no longer exists.
    CatalogHost = {};
  }
  // Replaces the whole host, so it may be called again in the middle of a test. The mode is
  // captured by value because the parameter is gone once this returns.
  void SetMode(TRunMode mode) {
    TCatalogHost host;
    host.ServerMode = [mode] { return mode; };
    host.MachineIniFile = [this] { return Tmp / "etc-Quarn.ini"; };
    CatalogHost = host;
  }
  TempDir Tmp;
};

TEST_F(ScriptTagTest, ScriptTagsAreBuiltAndEscaped) {
  TCatalog c;
  c.XAppGUID = "GUID-1";
  c.AddBaseURL("/quarn");
  // The page's address selects the base that the tags below start with. It has to be detected
  // first, and comes back with a trailing slash.
  ASSERT_EQ(c.DetectCurrentBaseURL("/quarn/page"), "/quarn/");
  struct Case {
    std::string name;
    std::string provider;
    std::string language;
    std::string sharedFramework;
    TRunMode mode;
    std::string html;
  };
  // Without a provider the tag points to the application itself and carries the class, the
  // language if there is one, and the GUID. A provider or a shared framework address replaces all
  // of that, query included. The shared address applies to pvx_framework only, and not in debug
  // mode, where the file comes from the application again. In the attribute the "&" between
  // parameters appears as "&amp;".
  const std::vector<Case> cases = {
      {"app1", "", "",  "", rmMaster,
       R"(<script src="/quarn/app1.js?cls=code&amp;xid=GUID-1" id="_app1_" type="text/javascript" defer="defer"></script>)"},
      {"app1", "", "de", "", rmMaster,
       R"(<script src="/quarn/app1.js?cls=code&amp;lng=de&amp;xid=GUID-1" id="_app1_" type="text/javascript" defer="defer"></script>)"},
      // The provider's address takes the page's scheme.
      {"app1", "cdn1", "de", "", rmMaster,
       R"(<script src="//cdn1/app1.js" id="_cdn1:app1_" type="text/javascript" defer="defer"></script>)"},
      {"app1", "https://cdn2/", "", "", rmMaster,
       R"(<script src="https://cdn2/app1.js" id="_https://cdn2/:app1_" type="text/javascript" defer="defer"></script>)"},
      {"pvx_framework", "", "", "https://shared/fw.js", rmMaster,
       R"(<script src="https://shared/fw.js" id="_pvx_framework_" type="text/javascript" defer="defer"></script>)"},
      {"PVX_Framework", "", "", "https://shared/fw.js", rmDebug,
       R"(<script src="/quarn/PVX_Framework.js?cls=code&amp;xid=GUID-1" id="_PVX_Framework_" type="text/javascript" defer="defer"></script>)"},
      {"pvx_xapp", "", "", "https://shared/fw.js", rmMaster,
       R"(<script src="/quarn/pvx_xapp.js?cls=code&amp;xid=GUID-1" id="_pvx_xapp_" type="text/javascript" defer="defer"></script>)"},
      // What a request names is percent-encoded, then everything is HTML-escaped.
      {"app1", "", "en\"><script>alert(1)</script>&x=", "", rmMaster,
       R"(<script src="/quarn/app1.js?cls=code&amp;lng=en%22%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E%26x%3D&amp;xid=GUID-1" id="_app1_" type="text/javascript" defer="defer"></script>)"},
      {"a\"b<c>'", "", "", "", rmMaster,
       R"(<script src="/quarn/a&quot;b&lt;c&gt;&#39;.js?cls=code&amp;xid=GUID-1" id="_a&quot;b&lt;c&gt;&#39;_" type="text/javascript" defer="defer"></script>)"},
  };
  for (const auto& tc : cases) {
    SetMode(tc.mode);
    c.SharedFrameworkURL = tc.sharedFramework;
    auto file = std::make_unique<TJavaScriptFile>();
    file->Name = tc.name;
    file->ServiceProvider = tc.provider;
    // The catalog's manager takes ownership and returns a plain pointer. The cases add several
    // files named app1, so the tag is asked of this very object and not looked up by name.
    TJavaScriptFile* added = c.JScriptManager().AddJScriptFile(std::move(file));
    EXPECT_EQ(added->OwnerCatalog, &c);
    EXPECT_EQ(added->GetHTML(tc.language), tc.html) << tc.name << " " << tc.language;
  }
  // Ends the use of the base URL that DetectCurrentBaseURL selected, so that it does not carry
  // over into other tests.
  c.ResetCurrentBaseURL();
}

TEST(BrowserScripts, ScriptIdentifiers) {
  struct Case {
    std::string name;
    std::string provider;
    std::string id;
  };
  // A provider is put before the name with a colon, which keeps the same file from two sources
  // apart. An empty name still gives the two underscores.
  const std::vector<Case> cases = {{"pvx_xapp", "", "_pvx_xapp_"}, {"app1", "cdn1", "_cdn1:app1_"}, {"", "", "__"}};
  for (const auto& tc : cases) {
    TJavaScriptFile file;
    file.Name = tc.name;
    file.ServiceProvider = tc.provider;
    EXPECT_EQ(file.ScriptID(), tc.id);
  }
  TJavaScriptFile file;
  file.Name = "x";
  EXPECT_TRUE(file.IsStatic());
  file.IsDynamic = true;
  EXPECT_FALSE(file.IsStatic());
}

TEST_F(ScriptTagTest, HeaderLinksAreBuiltAndEscaped) {
  TCatalog c;
  c.XAppGUID = "G";
  c.AddBaseURL("/quarn");
  c.DetectCurrentBaseURL("/quarn");
  struct Case {
    std::string file;
    std::string provider;
    std::string rel;
    std::string type;
    std::string html;
  };
  // A link to the application's own file has class "res", where script tags have "code", and
  // carries the GUID; a provider's address has no query. Relationship and type are escaped as
  // well, since they too end up inside attributes.
  const std::vector<Case> cases = {
      {"Styles/site.css", "", "stylesheet", "text/css",
       R"(<link rel="stylesheet" type="text/css" href="/quarn/Styles/site.css?cls=res&amp;xid=G" />)"},
      {"site.css", "cdn1", "stylesheet", "text/css", R"(<link rel="stylesheet" type="text/css" href="//cdn1/site.css" />)"},
      {"x\".css", "", "a\"b", "<t>", R"(<link rel="a&quot;b" type="&lt;t&gt;" href="/quarn/x&quot;.css?cls=res&amp;xid=G" />)"},
  };
  for (const auto& tc : cases) {
    auto link = std::make_unique<THTMLHeaderLink>();
    link->FileName = tc.file;
    link->ServiceProvider = tc.provider;
    link->Relationship = tc.rel;
    link->LinkType = tc.type;
    THTMLHeaderLink* added = c.AddHTMLHeaderLink(std::move(link));
    EXPECT_EQ(added->GetHTML(), tc.html);
  }
  // Each added link is kept, including the two that differ only in their attributes and source.
  EXPECT_EQ(c.HTMLHeaderLinks().size(), cases.size());
  c.ResetCurrentBaseURL();
}

TEST(BrowserScripts, LocalizedConstantsDeclaration) {
  TPolvexLanguages languages;
  TLanguageData* de = languages.GetLanguageData("de", true);
  // Both modules define cHello and, with no script manager set, land in the same file. The first
  // text stays, so cHello is T1 and "elsewhere" never shows up in a result.
  de->AddLanguageText(
      "#b_app1.cHello = \"T1\"\n"
      "#b_app1.cBye = \"T2\"\n"
      "#b_app1.cMulti = \"one\ntwo\"\n"
      "#b_app1.cQuote = \"say `hi` </script>\"\n"
      "#b_other.cHello = \"elsewhere\"\n");
  // Without a script manager every module's constants belong to the application's file.
  auto info = [](std::vector<std::string> original, std::vector<std::string> used) {
    TBrowserLocalizableConstsInfo record;
    // The script name has a folder and an extension on purpose: the lookup at the end of the test
    // must find the record by the bare name.
    record.ScriptName = "Scripts\\app1.js";
    for (auto& o : original) record.OriginalNames.Add(o);
    for (auto& u : used) record.UsedNames.Add(u);
    return record;
  };
  struct Case {
    std::vector<std::string> original;
    std::vector<std::string> used;
    std::string language;
    std::string script;
  };
  // Original and used names are paired by position. With {cHello, cBye} and {1a, b$}, the first
  // pair is dropped because 1a cannot be a variable name, yet b$ still gets T2 and not T1. A
  // skipped pair must not leave a comma behind, and if no pair remains the result is empty.
  const std::vector<Case> cases = {
      {{"cHello", "cBye"}, {"a", "b"}, "de", "var a=\"T1\",b=\"T2\";"},
      {{"cMissing", "cBye"}, {"a", "b"}, "de", "var b=\"T2\";"},
      {{"cMulti"}, {"m"}, "de", "var m=\"one\\r\\ntwo\";"},
      {{"cQuote"}, {"q"}, "de", "var q=\"say \\\"hi\\\" <\\/script>\";"},
      {{"cHello", "cBye"}, {"a"}, "de", "var a=\"T1\";"},             // fewer used names
      {{"cHello", "cBye"}, {"1a", "b$"}, "de", "var b$=\"T2\";"},     // not an identifier: left out
      {{"cHello"}, {"a=alert(1);var x"}, "de", ""},
      {{"cMissing"}, {"a"}, "de", ""},                                 // nothing: not "var ;"
      {{"cHello"}, {"a"}, "fr", ""},
  };
  for (const auto& tc : cases) {
    auto record = info(tc.original, tc.used);
    // The last argument is the file to look in. It is "Quarn" because that is where the constants
    // of app1 were stored above.
    EXPECT_EQ(BuildLocalizedConstsDeclaration(record, languages, tc.language, "Quarn"), tc.script)
        << tc.script;
  }
  TJScriptManager scripts;
  scripts.AddBrowserLocalizableConstsInfo(std::make_unique<TBrowserLocalizableConstsInfo>(info({"a"}, {"b"})));
  // The key is the script's name without folder and extension, compared without regard to case. A
  // name that still has its extension therefore finds nothing.
  EXPECT_NE(scripts.GetBrowserLocalizableConstsInfo("APP1"), nullptr);
  EXPECT_EQ(scripts.GetBrowserLocalizableConstsInfo("app1.js"), nullptr);
}

// ---------------------------------------------------------------------------------------
// The catalog loads the languages at start-up.

TEST_F(ScriptTagTest, CatalogLoadsItsLanguagesAtStartUp) {
  // The fixture has pointed QUARN_ROOT_DIRECTORY at this folder, so the package and the languages
  // must be in place below it before Initialize runs.
  const std::string root = Tmp / "root";
  fs::create_directories(root);
  TGlobalCatalogSource global;
  global.RequiresPXD = false;
  // Encodes one script file by hand. The values carry no names, so their order and types must
  // agree with what the catalog decodes. The part that matters below is that pvx_xapp lists
  // MainModule.
  TPackageSectionWriter scripts;
  scripts.WriteInteger(0);
  scripts.WriteInteger(1);
  scripts.WriteString("pvx_xapp");
  scripts.WriteBoolean(false);
  scripts.WriteBoolean(false);
  scripts.WriteString("");
  scripts.WriteStringList(std::vector<std::string>{"MainModule"});
  {
    // The block ends the writer's life before the catalog opens the same file.
    TResourcePackageWriter w(root + "/Quarn.Pxr");
    w.AddSection("GlobalCatalog", EncodeGlobalCatalog(global));
    w.AddSection("JavaScriptFilesInfo", scripts.Data());
    w.Finish();
  }
  WriteFile(root + "/_QuarnLanguages/de_App.txt",
            "Title = \"Titel mit `Zitat`\"\n#b_MainModule.cOK = \"Gut\"\n#b_Other.cOK = \"Anders\"\n");
  TCatalog c;
  c.Initialize();
  // The folder is derived from the root and ends with a slash.
  EXPECT_EQ(c.GetProperty_LanguagesDirectory(), root + "/_QuarnLanguages/");
  ASSERT_TRUE(c.Languages().IsLanguageAvailable("de"));
  std::string text;
  ASSERT_TRUE(c.Languages().GetLocalizedString("de", "title", text));
  EXPECT_EQ(text, "Titel mit \\\"Zitat\\\"");
  // MainModule is listed in the package, so its constant is found under pvx_xapp. This shows that
  // the script files are known to the languages at start-up; the module Other is in no list and
  // falls back to Quarn.
  ASSERT_TRUE(c.Languages().GetLocalizedBrowserString("de", "pvx_xapp", "cOK", text));
  EXPECT_EQ(text, "Gut");
  ASSERT_TRUE(c.Languages().GetLocalizedBrowserString("de", "Quarn", "cOK", text));
  EXPECT_EQ(text, "Anders");
}

}  // namespace
}  // namespace quarn
