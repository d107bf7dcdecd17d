/*
 * Runs tables of inputs through a catalog and its items and compares the answers with expected
 * strings, numbers and pointers. The cases go from connector lookup through URL matching of pages,
 * theme colours, background CSS and document groups to the names of types and lists. Tests on the
 * fixture get a temporary root directory and work through the globals CatalogHost and
 * CatalogServices, which SetUp fills or clears and TearDown clears again. Where package settings
 * matter, the package is written first and Initialize is called after it. The fake connectors
 * carry a tag, so a test can tell which one an item was given.
 */
#include "server/SystemCatalogItems.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/ResourcePackage.h"
#include "server/SystemCatalog.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Ties a directory to the lifetime of the object: the constructor creates it and the destructor
// removes it with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quarn-items-XXXXXX").string();
    // mkdtemp writes the generated name over the XXXXXX in place, so it needs a mutable buffer.
    // The pointer it returns points into that buffer, which is why the path is copied into FPath
    // before pattern goes out of scope.
    char* made = mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    FPath = made;
  }
  ~TempDir() {
    // The overload taking an error code reports a failed removal through ec, where the other one
    // would throw out of the destructor.
    std::error_code ec;
    fs::remove_all(FPath, ec);
  }
  std::string operator/(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

// A connector as the database layer would register it: the catalog holds it through the
// base alone, so a tag tells which one an item got, and the database name which settings
// the default one was made from.
class TFakeConnector : public TCatalogDataConnector {
 public:
  TFakeConnector(std::string ATag, std::string ADBName) : Tag(std::move(ATag)), DBName(std::move(ADBName)) {}
  std::string Tag;
  std::string DBName;
};

// Sets no Database pointer, which is what marks the entry as a plain service connector. A module
// that names such an entry gets the default connector when it asks for a database.
TCatalogConnector ServiceEntry(std::string id, std::string tag) {
  TCatalogConnector entry;
  entry.Connector = std::make_shared<TFakeConnector>(std::move(tag), "");
  entry.ConnectorID = std::move(id);
  return entry;
}

TCatalogConnector DatabaseEntry(std::string id, std::string tag, std::string dbName = "") {
  auto connector = std::make_shared<TFakeConnector>(std::move(tag), std::move(dbName));
  TCatalogConnector entry;
  // Database is a plain pointer to the object that Connector owns. It has to be taken before the
  // move on the next line, which leaves the local pointer empty.
  entry.Database = connector.get();
  entry.Connector = std::move(connector);
  entry.ConnectorID = std::move(id);
  return entry;
}

// The cast gives null for a connector of another class, and Tag and DBName use the result
// directly, so they are meant for connectors built by the helpers above.
const TFakeConnector* Fake(const TCatalogDataConnector* connector) {
  return dynamic_cast<const TFakeConnector*>(connector);
}
std::string Tag(const TCatalogDataConnector* connector) { return connector ? Fake(connector)->Tag : "<none>"; }
std::string DBName(const TCatalogDataConnector* connector) { return connector ? Fake(connector)->DBName : "<none>"; }

// A catalog over a small package in a root of its own.
class CatalogItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Root = Tmp / "root";
    fs::create_directories(Root);
    // The root comes from the environment, so it is set before a test builds its catalog. Clearing
    // QUARN_BASE_URL keeps a value from the developer's shell out of the expected URLs.
    setenv("QUARN_ROOT_DIRECTORY", Root.c_str(), 1);
    unsetenv("QUARN_BASE_URL");
    TCatalogHost host;
    host.ServerMode = [] { return rmMaster; };
    // This closure keeps a pointer to the fixture and reads Tmp when called. TearDown replaces
    // CatalogHost before the fixture is destroyed, so the global does not keep a dangling pointer.
    host.MachineIniFile = [this] { return Tmp / "etc-Quarn.ini"; };
    CatalogHost = host;
    CatalogServices = {};
  }
  void TearDown() override {
    unsetenv("QUARN_ROOT_DIRECTORY");
    CatalogHost = {};
    CatalogServices = {};
  }

  // Puts a package into the root, so it has to run before the Initialize call that is to read it.
  // Two values come back in later checks: the database name store.fdb through the default
  // connector, and the identifier G as xid=G in resource URLs. The optional resource is what
  // BackgroundEffect expects when no effect file is named.
  void WritePackage(bool withBackgroundResource = false) {
    TGlobalCatalogSource global;
    global.DBName = "store.fdb";
    global.RequiresPXD = false;
    TResourcePackageWriter w(Root + "/Quarn.Pxr");
    w.AddSection("GlobalCatalog", EncodeGlobalCatalog(global));
    w.AddSection("XAPPGUID", EncodeXAppGUID("G"));
    if (withBackgroundResource)
      w.AddResource("ProjectTheme\\System_Styles_QuarnXApp_Background.png", ".png", "PNG");
    w.Finish();
  }

  // Connector services: the default connector remembers the database it was made for.
  static TCatalogServices ConnectorServices() {
    TCatalogServices services;
    // Builds a new object on each call, so a caller that sees the same pointer twice knows that
    // the catalog kept the first result.
    services.CreateDefaultDBConnector = [](const TDBConnectorSettings& settings) {
      return DatabaseEntry("", "default", settings.DBName);
    };
    // The identifiers are picked for their collisions. Two differ in case alone, and "dup" is
    // registered first as a plain service and then as a database connector, so a lookup that
    // skipped ahead to a usable database entry would show up as "dup-second".
    services.LoadServiceConnectors = [](TCatalog& c) {
      c.AddServiceConnector(DatabaseEntry("conn-db", "db"));
      c.AddServiceConnector(DatabaseEntry("Conn-Db", "db-other-case"));
      c.AddServiceConnector(ServiceEntry("conn-svc", "svc"));
      c.AddServiceConnector(ServiceEntry("dup", "dup-first"));
      c.AddServiceConnector(DatabaseEntry("dup", "dup-second"));
    };
    return services;
  }

  // Created with the fixture and destroyed after TearDown has run, so the package stays on disk
  // for the whole test.
  TempDir Tmp;
  std::string Root;
};

// ---------------------------------------------------------------------------------------
// Connectors.

TEST_F(CatalogItemsTest, ConnectorsByIdentifierExactly) {
  WritePackage();
  CatalogServices = ConnectorServices();
  TCatalog c;
  c.Initialize();
  // Registration keeps both the identifiers that differ in case and the repeated one: five entries
  // go in and five are expected. The lookup below decides between them.
  ASSERT_EQ(c.ServiceConnectors.size(), 5u);
  struct Case {
    std::string id;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {"conn-db", "db"}, {"Conn-Db", "db-other-case"}, {"CONN-DB", "<none>"}, {"conn-svc", "svc"},
      {"dup", "dup-first"}, {"", "<none>"}, {"conn-db ", "<none>"},
  };
  // Identifiers are compared character by character: other case, a trailing space or an empty
  // string finds nothing.
  for (const auto& tc : cases) EXPECT_EQ(Tag(c.GetServiceConnectorByGUID(tc.id)), tc.tag) << tc.id;

  ASSERT_NE(c.GetDefaultDBConnector(), nullptr);
  EXPECT_EQ(DBName(c.GetDefaultDBConnector()), "store.fdb");  // made from the package's settings
  // The factory makes a new connector per call, so equal pointers mean that the default is made
  // once and then reused.
  EXPECT_EQ(c.GetDefaultDBConnector(), c.GetDefaultDBConnector());
  EXPECT_EQ(c.GetDefaultServiceConnector(), c.GetDefaultDBConnector());
}

// A module looks up its database connector by ServiceConnectorID, while a form uses
// DataSourceConnectorID for it. With "conn-svc" and "conn-db" the module therefore ends at the
// default, because conn-svc is no database, and the form gets "db". With "conn-db" and an empty
// data source it is the other way round: the module gets "db" and the form the default.
TEST_F(CatalogItemsTest, ItemsUseTheirConnectorElseTheDefault) {
  WritePackage();
  CatalogServices = ConnectorServices();
  TCatalog c;
  c.Initialize();
  struct Case {
    std::string serviceID;
    std::string dataSourceID;  // documents only
    std::string service;       // ServiceConnector
    std::string database;      // DBServiceConnector of a module
    std::string document;      // DBServiceConnector of a form
  };
  const std::vector<Case> cases = {
      {"conn-db", "", "db", "db", "default"},
      {"conn-svc", "", "svc", "default", "default"},  // not a database connector
      {"missing", "", "default", "default", "default"},
      {"", "", "default", "default", "default"},
      {"conn-svc", "conn-db", "svc", "default", "db"},
      {"conn-db", "conn-svc", "db", "db", "default"},
      {"conn-db", "Conn-Db", "db", "db", "db-other-case"},
      {"dup", "dup", "dup-first", "default", "default"},  // the first of an identifier answers
  };
  int n = 0;
  for (const auto& tc : cases) {
    TModuleData* module = c.AddModule("m" + std::to_string(n));
    // The identifiers are filled in before the first lookup, because the answer is cached from
    // then on.
    module->ServiceConnectorID = tc.serviceID;
    TFormData* form = c.AddForm("f" + std::to_string(n++));
    form->ServiceConnectorID = tc.serviceID;
    form->DataSourceConnectorID = tc.dataSourceID;
    for (int round = 0; round < 2; ++round) {  // the second answer comes from the cache
      EXPECT_EQ(Tag(module->ServiceConnector()), tc.service) << tc.serviceID;
      EXPECT_EQ(Tag(module->DBServiceConnector()), tc.database) << tc.serviceID;
      EXPECT_EQ(Tag(form->ServiceConnector()), tc.service) << tc.serviceID;
      EXPECT_EQ(Tag(form->DBServiceConnector()), tc.document) << tc.serviceID << " " << tc.dataSourceID;
    }
  }
  // An item made outside the catalog's loaders but given to it.
  TTableData table("T");
  // The table finds the registered connectors through this pointer, as it was not created by
  // AddModule or AddForm.
  table.OwnerCatalog = &c;
  table.ServiceConnectorID = "conn-db";
  EXPECT_EQ(Tag(table.DBServiceConnector()), "db");
}

TEST_F(CatalogItemsTest, NoDefaultConnectorBeforeTheDatabaseLayerOrThePackage) {
  WritePackage();
  TCatalog early;
  // The factory is in place here, so the null answer below comes from the missing Initialize and
  // not from a missing database layer.
  CatalogServices = ConnectorServices();
  // The package's settings are not read yet: nothing is made from defaults.
  EXPECT_EQ(early.GetDefaultDBConnector(), nullptr);

  // Now the opposite case: the package is read while no factory is registered.
  CatalogServices = {};
  TCatalog c;
  c.Initialize();
  TModuleData* module = c.AddModule("m");
  EXPECT_EQ(module->DBServiceConnector(), nullptr);  // no database layer yet
  EXPECT_EQ(module->ServiceConnector(), nullptr);
  CatalogServices = ConnectorServices();
  // The missing connector was not kept: once the layer is there, the item finds it.
  ASSERT_NE(module->DBServiceConnector(), nullptr);
  // The late connector still gets the package's database name, so the settings read by Initialize
  // were kept until the factory appeared.
  EXPECT_EQ(DBName(module->DBServiceConnector()), "store.fdb");
}

// ---------------------------------------------------------------------------------------
// Pages.

std::unique_ptr<TPageData> MakePage(std::string name, std::string params, std::vector<std::string> urls = {},
                                    std::vector<std::string> parameters = {}, bool open = false) {
  auto page = std::make_unique<TPageData>(std::move(name));
  page->Params = std::move(params);
  for (auto& u : urls) page->URLs.Add(u);
  for (auto& p : parameters) page->Parameters.Add(p);
  page->OpenParams = open;
  // The masks are derived from the name, Params, URLs and Parameters, so this comes after they are
  // filled in.
  page->BuildUrlMask();
  return page;
}

std::string Describe(const std::vector<std::unique_ptr<TURLParameter>>& params) {
  std::string s;
  for (const auto& p : params) {
    if (!s.empty()) s += ",";
    s += p->Name + "=" + p->Value;
    // A matched value has to be a TPageParameter. Callers must therefore take out plain
    // TURLParameter entries of their own before calling this.
    EXPECT_NE(dynamic_cast<TPageParameter*>(p.get()), nullptr);
  }
  return s;
}

TEST(PageData, UrlMasks) {
  struct Case {
    std::string name;
    std::string params;
    std::vector<std::string> urls;
    std::vector<std::string> parameters;
    std::vector<std::vector<std::string>> masks;
    std::vector<int32_t> pathCounts;
  };
  // The first mask is the page name split at slashes followed by Params split at backticks, with
  // empty pieces dropped. Further masks come from URLs, paired by position with Parameters: "p/d"
  // takes "id", while "z" has no partner and stands alone. The path count tells where parameters
  // begin, so {"Products", "Detail", "id", "cat"} has 2. An empty URL leaves no path pieces, which
  // gives {"only"} with a count of 0.
  const std::vector<Case> cases = {
      {"Products/Detail", "id`cat", {}, {}, {{"Products", "Detail", "id", "cat"}}, {2}},
      {"/Home//", "``x``", {}, {}, {{"Home", "x"}}, {1}},
      {"A", "", {"p/d", "z"}, {"id"}, {{"A"}, {"p", "d", "id"}, {"z"}}, {1, 2, 1}},
      {"B", "", {""}, {"only"}, {{"B"}, {"only"}}, {1, 0}},
  };
  for (const auto& tc : cases) {
    auto page = MakePage(tc.name, tc.params, tc.urls, tc.parameters);
    EXPECT_EQ(page->UrlMasks, tc.masks) << tc.name;
    EXPECT_EQ(page->ParamMaskIndices, tc.pathCounts) << tc.name;
  }
}

TEST(PageData, MatchesURL) {
  std::vector<std::unique_ptr<TPageData>> pages;
  pages.push_back(MakePage("Products/Detail", "id`cat", {"p/d"}, {"id"}));
  pages.push_back(MakePage("Open/Page", "a`b", {}, {}, true));
  pages.push_back(MakePage("Home", ""));
  struct Case {
    size_t page;
    std::string url;
    bool matches;
    std::string params;
  };
  // Path pieces are compared without regard to case and the rest are taken as values. For
  // products/DETAIL/42/7 the mask has two path pieces, so pieces 0 and 1 must match and pieces 2
  // and 3 become id=42 and cat=7.
  const std::vector<Case> cases = {
      {0, "products/DETAIL/42/7", true, "id=42,cat=7"},
      {0, "/Products//Detail/42/7/", true, "id=42,cat=7"},  // empty pieces are dropped
      {0, "products/detail/42", false, ""},                 // too few pieces
      {0, "products/detail/42/7/8", false, ""},             // too many
      {0, "products/details/42/7", false, ""},
      {0, "P/D/5", true, "id=5"},                           // the second mask
      {0, "p/d", false, ""},
      {1, "open/page/1/2", true, "a=1,b=2"},
      {1, "open/page/1", true, "a=1"},                      // open parameters: fewer are fine
      {1, "open/page", true, ""},
      {1, "open/page/1/2/3", false, ""},
      {1, "open", false, ""},                               // but not fewer than the path
      {2, "home", true, ""},
      {2, "", false, ""},
      {2, "home/x", false, ""},
  };
  for (const auto& tc : cases) {
    std::vector<std::unique_ptr<TURLParameter>> params;
    // An entry planted beforehand shows that a match appends to the list and that neither outcome
    // clears it. It is removed again before Describe, which would reject its class.
    params.push_back(std::make_unique<TURLParameter>("before", "1"));
    std::string name = "unchanged";
    bool matches = pages[tc.page]->MatchesURL(SplitURLPieces(tc.url), name, params);
    EXPECT_EQ(matches, tc.matches) << tc.url;
    // The name is written on a match alone, so a caller can try one page after another with the
    // same variable.
    EXPECT_EQ(name, matches ? pages[tc.page]->Name : "unchanged") << tc.url;
    ASSERT_FALSE(params.empty());
    EXPECT_EQ(params[0]->Name, "before");
    params.erase(params.begin());
    EXPECT_EQ(Describe(params), tc.params) << tc.url;
  }
}

// The URL products/detail also fits Products with id=detail, yet the longer page wins although it
// was added later. Its empty parameter list shows that nothing from the losing match is left over.
// For alpha/1 both Alpha and the second URL of Bravo fit equally well, and the one earlier in the
// list is kept.
TEST_F(CatalogItemsTest, RequestFindsTheLongestMatchingPage) {
  TCatalog c;
  auto add = [&c](std::unique_ptr<TPageData> page) { c.PageDataList.push_back(std::move(page)); };
  add(MakePage("Products", "id"));
  add(MakePage("Products/Detail", ""));
  add(MakePage("Alpha", "x"));
  add(MakePage("Bravo", "", {"alpha"}, {"x"}));  // as long as Alpha, and later
  struct Case {
    std::string url;
    std::string page;
    std::string params;
  };
  const std::vector<Case> cases = {
      {"products/detail", "Products/Detail", ""},
      {"products/5", "Products", "id=5"},
      {"alpha/1", "Alpha", "x=1"},
      {"bravo", "Bravo", ""},
      {"nothing/here", "", ""},
  };
  for (const auto& tc : cases) {
    std::vector<std::unique_ptr<TURLParameter>> params;
    TPageData* page = c.FindPageByURL(tc.url, params);
    // A URL that fits no page gives null, which the table writes as an empty name.
    EXPECT_EQ(page ? page->Name : std::string(), tc.page) << tc.url;
    EXPECT_EQ(Describe(params), tc.params) << tc.url;
  }
}

TEST(PageData, SubformsByLocation) {
  TPageData page("P");
  // Entries stand in parentheses joined by "I", with the parts split by "!": instance and class,
  // then location, then parameters. %22 is an encoded double quote, so the first entry carries
  // "x=1" and "y=2" in quotes.
  page.State = "(Main:TMainForm!Body!%22x=1%22,%22y=2%22)I(Side!Left)I(Body)";
  page.BuildSubformsList();
  ASSERT_EQ(page.Subforms.size(), 3u);
  struct Case {
    std::string location;
    std::string instance;  // empty: none
  };
  // Locations are compared without regard to case. Looking up "body" finds Main, which sits there,
  // and not the form that is itself called Body; that one has no location and answers to the empty
  // string.
  const std::vector<Case> cases = {{"body", "Main"}, {"LEFT", "Side"}, {"", "Body"}, {"Right", ""}};
  for (const auto& tc : cases) {
    TPageSubform* subform = page.GetPageSubform(tc.location);
    EXPECT_EQ(subform ? subform->FormInstanceName : std::string(), tc.instance) << tc.location;
  }
  TPageSubform* main = page.GetPageSubform("Body");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->FormClassName, "TMainForm");
  EXPECT_EQ(main->ParameterStr, "\"y=2\",\"x=1\"");  // last item first
  // Parameters are found without regard to case too: "X" reaches the value stored under x.
  ASSERT_NE(main->Parameters.Params("X"), nullptr);
  EXPECT_EQ(main->Parameters.Params("X")->Value, "1");
  // The entry names no class, so its instance name serves as the class name as well.
  EXPECT_EQ(page.Subforms[2]->FormClassName, "Body");
  EXPECT_EQ(page.Subforms[2]->Location, "");
}

// ---------------------------------------------------------------------------------------
// Themes and colours.

TEST_F(CatalogItemsTest, BackgroundColours) {
  TCatalog c;
  auto theme = [&c](std::string name, std::vector<std::string> data) {
    auto t = std::make_unique<TTheme>();
    t->Name = std::move(name);
    for (auto& line : data) t->Data.Add(line);
    c.AvailableThemes.push_back(std::move(t));
  };
  theme("Blue", {"Colors.Color1=$FF0000", "Colors.Color2=bad", "Colors.Color3=128"});
  theme("Default", {"Colors.Color1=255", "Colors.Color9=9"});
  c.DefaultTheme = "Default";
  struct Case {
    std::string colorString;
    std::string themeName;
    int32_t color;
  };
  // A leading $ marks hexadecimal, so $FF0000 is 255 * 65536 = 16711680. Text that gives no number
  // ends at 16777215, which is $FFFFFF. The default theme replaces a theme that is unknown or not
  // named, but it does not fill gaps in a known one: Color9 exists in Default alone, so asking
  // Blue for it gives the fallback and not 9.
  const std::vector<Case> cases = {
      {"$FF0000", "", 16711680},
      {"255", "Blue", 255},
      {" 42", "", 42},
      {"abc", "", 16777215},
      {"", "", 16777215},
      {"#THEME#Colors.Color1", "Blue", 16711680},
      {"#THEME#Colors.Color1", "BLUE", 16711680},
      {"#theme#colors.color3", "Blue", 128},
      {"#THEME#Colors.Color1", "Missing", 255},  // the default theme stands in
      {"#THEME#Colors.Color1", "", 255},
      {"#THEME#Colors.Color2", "Blue", 16777215},  // not a number
      {"#THEME#Colors.Color9", "Blue", 16777215},  // the named theme lacks it
      {"#THEME#", "Blue", 16777215},
  };
  for (const auto& tc : cases) {
    c.Background.ColorString = tc.colorString;
    EXPECT_EQ(c.Background.Color(tc.themeName), tc.color) << tc.colorString << " / " << tc.themeName;
  }
  TCatalog bare;  // no themes at all
  bare.Background.ColorString = "#THEME#Colors.Color1";
  EXPECT_EQ(bare.Background.Color("Blue"), 16777215);

  struct ThemedCase {
    std::string value;
    bool themed;
  };
  // The marker has to stand at the very start, in upper or lower case; a leading space or a
  // missing final # makes the value an ordinary one.
  for (const auto& tc : std::vector<ThemedCase>{{"#THEME#x", true}, {"#theme#", true}, {"#THEM", false},
                                                 {" #THEME#x", false}, {"", false}})
    EXPECT_EQ(TCatalog::IsThemedValue(tc.value), tc.themed) << tc.value;
  std::string value;
  // This hands back the raw text of the theme's line, before any conversion to a number, and
  // reports an unknown key by returning false.
  ASSERT_TRUE(c.GetThemedValue("blue", "#THEME#Colors.Color3", value));
  EXPECT_EQ(value, "128");
  EXPECT_FALSE(c.GetThemedValue("blue", "#THEME#Nope", value));
}

// ---------------------------------------------------------------------------------------
// Background CSS.

TEST_F(CatalogItemsTest, BackgroundImageStyles) {
  TCatalog c;
  c.XAppGUID = "G";
  c.AddBaseURL("/quarn");
  // Picks /quarn as the current base because the request path lies below it. The expected URLs
  // start with that base, so both calls have to come before CSSStyle.
  c.DetectCurrentBaseURL("/quarn/x");
  enum Kind { kCustom, kTexture, kGlare };
  struct Case {
    Kind kind;
    std::string file;
    std::string repeat;
    std::string x;
    std::string y;
    std::string css;
  };
  // Texture and glare images get .png when the last path piece has no extension: in dir.v2/tex the
  // dot belongs to the directory, so the result is tex.png. Custom images keep their name as it
  // is. Glare ignores the repeat style and position it is given. An absolute URL gets neither the
  // base nor the query, and an empty file name gives no style at all.
  const std::vector<Case> cases = {
      {kCustom, "back.jpg", "repeat-x", "Center", "Bottom", "url('/quarn/back.jpg?cls=res&xid=G') repeat-x Center Bottom"},
      {kCustom, "img\\back", "repeat", "Left", "Top", "url('/quarn/img/back?cls=res&xid=G') repeat Left Top"},
      {kTexture, "tex", "repeat", "Left", "Top", "url('/quarn/tex.png?cls=res&xid=G') repeat Left Top"},
      {kTexture, "dir.v2/tex", "repeat", "0%", "50%", "url('/quarn/dir.v2/tex.png?cls=res&xid=G') repeat 0% 50%"},
      {kTexture, "tex.gif", "repeat", "Left", "Top", "url('/quarn/tex.gif?cls=res&xid=G') repeat Left Top"},
      {kGlare, "glare", "repeat", "Left", "Top", "url('/quarn/glare.png?cls=res&xid=G') no-repeat 0% 0%"},
      {kCustom, "https://cdn/x.png", "repeat", "Left", "Top", "url('https://cdn/x.png') repeat Left Top"},
      {kCustom, "", "repeat", "Left", "Top", ""},
      {kGlare, "", "repeat", "Left", "Top", ""},
      // Names and keywords cannot leave the url() or the style.
      {kCustom, "a') ;x:url('b", "repeat", "Left", "Top",
       "url('/quarn/a%27%29%20;x:url%28%27b?cls=res&xid=G') repeat Left Top"},
      {kCustom, "a.png", "repeat;}body{x", "Left\"", "<Top>", "url('/quarn/a.png?cls=res&xid=G') repeatbodyx Left Top"},
  };
  for (const auto& tc : cases) {
    // The three images are members of different classes, so the casts give the conditional one
    // common pointer type. The objects are reused from case to case, which is why the loop sets
    // all four fields every time.
    TBackgroundImage* image = tc.kind == kCustom    ? static_cast<TBackgroundImage*>(&c.Background.CustomImage)
                              : tc.kind == kTexture ? static_cast<TBackgroundImage*>(&c.Background.TextureImage)
                                                    : static_cast<TBackgroundImage*>(&c.Background.GlareImage);
    image->FileName = tc.file;
    image->RepeatStyle = tc.repeat;
    image->XPos = tc.x;
    image->YPos = tc.y;
    EXPECT_EQ(image->CSSStyle(), tc.css) << tc.file;
  }
  EXPECT_EQ(c.Background.CustomImage.ValidateExtension("noext"), "noext");
  EXPECT_EQ(c.Background.TextureImage.ValidateExtension("noext"), "noext.png");
  EXPECT_EQ(c.Background.GlareImage.ValidateExtension(""), "");

  struct FixedCase {
    std::string y;
    std::string repeat;
    bool fixed;
  };
  // The table expects "not fixed" where the image sits at Top, in any case, and does not repeat
  // downwards, that is with no-repeat or repeat-x.
  const std::vector<FixedCase> fixedCases = {
      {"Top", "no-repeat", false}, {"top", "repeat-x", false}, {"TOP", "repeat", true},
      {"Top", "repeat-y", true},   {"Bottom", "no-repeat", true}, {"Center", "repeat-x", true},
  };
  for (const auto& tc : fixedCases) {
    TCustomImage image;
    image.YPos = tc.y;
    image.RepeatStyle = tc.repeat;
    EXPECT_EQ(image.IsFixed(), tc.fixed) << tc.y << " " << tc.repeat;
  }
  struct PngCase {
    std::string file;
    bool png;
  };
  // What counts is the extension at the end of the name, in either case; "png" without a dot is a
  // bare name.
  for (const auto& tc : std::vector<PngCase>{{"a.PNG", true}, {"dir/a.png", true}, {"a.png.jpg", false},
                                             {"png", false}, {"", false}}) {
    TCustomImage image;
    image.FileName = tc.file;
    EXPECT_EQ(image.IsPngFile(), tc.png) << tc.file;
  }
  c.ResetCurrentBaseURL();
}

TEST_F(CatalogItemsTest, BackgroundEffect) {
  WritePackage(true);
  TCatalog c;
  // XAppGUID is not set by hand here: the G in the expected URLs comes from the package that
  // Initialize reads.
  c.Initialize();
  c.AddBaseURL("/quarn");
  c.DetectCurrentBaseURL("/quarn/");
  struct Case {
    std::string effect;
    int32_t height;
    std::string css;
  };
  // A positive height places the effect at the top (0% 0%), while zero or a negative height places
  // it at the bottom (0% 100%). An empty effect falls back to the image in the package, and its
  // backslash becomes a slash in the URL.
  const std::vector<Case> cases = {
      {"fx.png", 300, "url('/quarn/fx.png?cls=res&xid=G') repeat-x 0% 0%"},
      {"fx.png", 0, "url('/quarn/fx.png?cls=res&xid=G') repeat-x 0% 100%"},
      {"fx.png", -5, "url('/quarn/fx.png?cls=res&xid=G') repeat-x 0% 100%"},
      {"", 300, "url('/quarn/ProjectTheme/System_Styles_QuarnXApp_Background.png?cls=res&xid=G') repeat-x 0% 0%"},
  };
  for (const auto& tc : cases) {
    c.Background.BackgroundEffect = tc.effect;
    c.Background.ImageEffectHeight = tc.height;
    EXPECT_TRUE(c.Background.BackgroundEffectDefined());
    EXPECT_EQ(c.Background.GetEffectCssStyle(), tc.css) << tc.effect << " " << tc.height;
  }
  c.ResetCurrentBaseURL();

  // Initialize is not called on this catalog, so the package in the root has not been read into
  // it.
  TCatalog plain;  // no effect, no background resource
  EXPECT_FALSE(plain.Background.BackgroundEffectDefined());
  EXPECT_EQ(plain.Background.GetEffectCssStyle(), "");
}

// ---------------------------------------------------------------------------------------
// Documents.

TEST(DocumentData, GroupsOfBands) {
  TFormData form("F");
  EXPECT_EQ(form.GetProperty_Group(btDetail), nullptr);  // no groups loaded
  for (int level = 0; level < 10; ++level) {
    auto group = std::make_unique<TDocumentGroup>();
    // The field name records the level, so the group that comes back shows which index was chosen.
    group->DataField = "L" + std::to_string(level);
    form.DocGroups.push_back(std::move(group));
  }
  struct Case {
    int32_t band;
    std::string field;
  };
  // Header bands count down from level 9 and footer bands count up from level 0. btGroupHeader9 +
  // 4 is therefore level 9 - 4 = 5, while btGroupFooter0 + 3 is level 3. Bands outside both
  // ranges, even an unknown value such as 99, get the first group.
  const std::vector<Case> cases = {
      {btDocumentHeader, "L0"}, {btPageHeader, "L0"},     {btGroupHeader9, "L9"}, {btGroupHeader9 + 4, "L5"},
      {btGroupHeader0, "L0"},   {btDetail, "L0"},         {btDetailEditable, "L0"}, {btGroupFooter0, "L0"},
      {btGroupFooter0 + 3, "L3"}, {btGroupFooter9, "L9"}, {btPageFooter, "L0"},   {btDocumentFooter, "L0"},
      {99, "L0"},
  };
  for (const auto& tc : cases) {
    TDocumentGroup* group = form.Groups(static_cast<TBandKind>(tc.band));
    ASSERT_NE(group, nullptr) << tc.band;
    EXPECT_EQ(group->DataField, tc.field) << tc.band;
  }
}

TEST(DocumentData, AggregateControls) {
  TReportData report("R");
  report.AggregateCtrls.Add("Total=Sum");
  report.AggregateCtrls.Add("count=Count");
  report.AggregateCtrls.Add("NoSeparator");
  struct Case {
    std::string control;
    bool aggregate;
  };
  // The part before "=" is the control name and is matched without regard to case. An entry
  // without "=" names no aggregate, and the function on the right, such as Sum, is not searched.
  for (const auto& tc : std::vector<Case>{{"total", true}, {"COUNT", true}, {"NoSeparator", false}, {"Sum", false},
                                          {"", false}})
    EXPECT_EQ(report.IsAggregateCtrl(tc.control), tc.aggregate) << tc.control;
}

// ---------------------------------------------------------------------------------------
// Names.

TEST(CatalogItemNames, DataTypesAndLists) {
  EXPECT_STREQ(cGenericDBDataTypeStrings[gdtYesNo], "gdtYesNo");
  EXPECT_STREQ(cGenericDBDataTypeStrings[gdtAutoNumberInt], "gdtAutoNumberInt");
  EXPECT_STREQ(cGenericDBDataTypeStrings[gdtLinkedDocument], "gdtLinkedDocument");
  EXPECT_STREQ(cGenericDBDataTypeStrings[gdtManualGUIDOctets], "gdtManualGUIDOctets");
  std::set<std::string> names;
  for (const char* name : cGenericDBDataTypeStrings) {
    // An array slot left without an initialiser would hold null, so this stops the test before a
    // string is built from it.
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name).rfind("gdt", 0), 0u) << name;
    names.insert(name);
  }
  // The set drops repeated names, so the count also fails when two data types share one string.
  EXPECT_EQ(names.size(), 28u);

  TDBFieldInfoList fields;
  EXPECT_STREQ(fields.ListClassName(), "_TDBFieldInfoList");
  TDBFieldInfo field;
  fields.Add(&field);
  EXPECT_EQ(fields[0], &field);
  // A try block is used because the text matters too: the message has to contain the list's class
  // name and the index asked for. Index 3 is out of range, as the list holds one item.
  try {
    fields.GetItems(3);
    ADD_FAILURE() << "no index error";
  } catch (const EListError& e) {
    EXPECT_NE(std::string(e.what()).find("Index error: _TDBFieldInfoList.GetItems(3)"), std::string::npos) << e.what();
  }
  EXPECT_STREQ(TThemeList().ListClassName(), "_TThemeList");
  EXPECT_STREQ(TPageParameterList().ListClassName(), "_TPageParameterList");
  EXPECT_STREQ(TWebParameterList().ListClassName(), "_TWebParameterList");
  EXPECT_STREQ(TDocumentGroupList().ListClassName(), "_TDocumentGroupList");
}

}  // namespace
}  // namespace quarn
