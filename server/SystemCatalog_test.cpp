/*
 * Exercises the catalog a Quarn server builds at start-up, from a binary resource package, an ini
 * file, environment variables and a node file beside the root. Most cases follow one path: a
 * builder encodes a section, a package writer stores it as Quarn.Pxr in a temporary root, a
 * TCatalog loads it, and its lookups are compared with what was written. The fixture points the
 * process-wide host hooks, service hooks and environment variables at that root and clears them
 * afterwards, so they must be in place before a catalog is made. A recording log appender lets
 * cases check which events were written, in what order, and that passwords stay out of them.
 * Further cases cut or corrupt packages, pack manifests, and call the ini reader and URL helpers
 * directly.
 */
#include "server/SystemCatalog.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <latch>
#include <thread>
#include <tuple>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "server/ResourcePackage.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Fixtures.

using test_support::TempDir;

void WriteFile(const std::string& name, std::string_view content, mode_t mode = 0644) {
  test_support::WriteFile(name, content);
  // The mode is set with chmod after the write, so the process umask cannot alter it. The
  // system.node cases depend on exact permission bits such as 0640.
  chmod(name.c_str(), mode);
}

using test_support::ReadFile;

// Every event that reaches the root logger, recorded.
class TRecordingAppender : public TLogAppender {
 public:
  // This name is the key under which SetUp and TearDown register and remove the appender. The
  // level llAll lets informational lines through as well as fatal ones.
  TRecordingAppender() : TLogAppender("CatalogTestRecorder", llAll) {}
  void AppendEvent(const TLogEvent& AEvent) override {
    // Events may be logged from more than one thread, so writes to the list and the copy made by
    // Snapshot share one lock.
    std::lock_guard<std::mutex> lock(FLock);
    // The message and the exception text are joined by one space, which is there even when the
    // event carries no exception. "Loading locales..." is therefore stored with a trailing space,
    // and InfoLines counts on that.
    Events.push_back({AEvent.Level, AEvent.Message + " " + AEvent.Exception.ExceptionMessage});
  }
  struct TRecord {
    TLogLevel Level;
    std::string Text;
  };
  // Hands out a copy made under the lock, so callers can loop over it while further events arrive.
  std::vector<TRecord> Snapshot() {
    std::lock_guard<std::mutex> lock(FLock);
    return Events;
  }
  // Returns the informational messages in logging order, without the joining space that
  // AppendEvent added. Cutting exactly one character is right only for events without exception
  // text. The stored text holds at least that space, so the subtraction cannot run below zero.
  std::vector<std::string> InfoLines() {
    std::vector<std::string> lines;
    for (const auto& e : Snapshot())
      if (e.Level == llInfo) lines.push_back(e.Text.substr(0, e.Text.size() - 1));
    return lines;
  }

 private:
  std::mutex FLock;
  std::vector<TRecord> Events;
};

// A catalog root in a fresh folder: <tmp>/root, with its parent <tmp> for system.node.
class CatalogTest : public ::testing::Test {
 protected:
  // Prepares the environment before a test makes its first catalog. The package itself is left to
  // the test, since several cases need it absent or damaged.
  void SetUp() override {
    Root = Tmp / "root";
    fs::create_directories(Root);
    setenv("QUARN_ROOT_DIRECTORY", Root.c_str(), 1);
    // A value inherited from the shell that runs the tests would otherwise take part in the choice
    // of base URLs.
    unsetenv("QUARN_BASE_URL");
    SetHost(rmMaster);
    // Empty service hooks mean that no locale, bundle, template or connection callback is active
    // until a test installs its own.
    CatalogServices = {};
    auto appender = std::make_unique<TRecordingAppender>();
    // The raw pointer is taken before ownership moves to the logger. It stays usable only as long
    // as the appender is registered.
    Recorder = appender.get();
    Logger().Appenders().RegisterAppender(std::move(appender));
  }
  void TearDown() override {
    // Unregistering hands ownership back, and dropping that result destroys the recorder. Recorder
    // must not be used after this point.
    Logger().Appenders().UnRegisterAppender("CatalogTestRecorder");
    unsetenv("QUARN_ROOT_DIRECTORY");
    unsetenv("QUARN_BASE_URL");
    // The host hooks capture this fixture, so they have to go before the fixture does.
    CatalogHost = {};
    CatalogServices = {};
  }

  // Replaces the whole set of host hooks, so a test can call it again to switch the server mode.
  // The mode is captured by value because the parameter is gone when the hook runs; the two path
  // hooks go through the fixture and its temporary folder.
  void SetHost(TRunMode mode) {
    TCatalogHost host;
    host.ServerMode = [mode] { return mode; };
    // Stands in for the machine-wide settings file. It does not exist until a test writes it.
    host.MachineIniFile = [this] { return Tmp / "etc-Quarn.ini"; };
    host.ProgramFolder = [this] { return Tmp / "program"; };
    CatalogHost = host;
  }

  std::string PackageFile() const { return Root + "/Quarn.Pxr"; }

  TempDir Tmp;
  // Kept as a string without a trailing slash, since tests append paths such as "/Quarn.ini" to
  // it.
  std::string Root;
  // Owned by the logger, not by the fixture. A test that replaces the appender must update this
  // pointer too.
  TRecordingAppender* Recorder = nullptr;
};

// ---------------------------------------------------------------------------------------
// Section builders, in the package's encoding.

std::string ModuleSection() {
  // A section is a bare run of values without field names, so the order of the writes is the
  // format. The count comes first, then five values per module. The two modules carry opposite
  // flags and kinds 7 and 8, so a reader that swaps modules or flags shows up.
  TPackageSectionWriter w;
  w.WriteInteger(2);
  for (int i = 0; i < 2; ++i) {
    w.WriteString(i == 0 ? "conn-1" : "");
    w.WriteString(i == 0 ? "Main" : "Tools");
    w.WriteBoolean(i == 0);
    w.WriteInteger(7 + i);
    w.WriteBoolean(i == 1);
  }
  return w.Data();
}

// Writes one field record, used by tables and queries alike. The name selects the special cases:
// "ID" becomes the key field and "Owner" gets a lookup relation to Users, while other names write
// 0 and empty strings in those places.
void WriteField(TPackageSectionWriter& w, std::string name, std::string sysName, int dataType, bool caching) {
  w.WriteString(name);
  w.WriteString(sysName);
  w.WriteString("orig_" + name);
  w.WriteBoolean(name == "ID");
  w.WriteInteger(dataType);
  w.WriteString("#,##0");
  w.WriteString("dflt");
  w.WriteInteger(name == "Owner" ? 2 : 0);
  w.WriteString(name == "Owner" ? "Users" : "");
  w.WriteString(name == "Owner" ? "UID" : "");
  w.WriteString(name == "Owner" ? "UserName" : "");
  w.WriteBoolean(caching);
  // The caching settings are written only when the flag before them is true. The reader must test
  // that flag too; reading five values that are not there would shift everything after this field.
  if (caching) {
    w.WriteBoolean(false);
    w.WriteString("blobs/here");
    w.WriteInteger(0);  // allowed
    w.WriteBoolean(true);
    w.WriteInteger(60);
  }
}

// One table followed by one query, each group led by its own count. The query repeats part of the
// table layout and adds its name lists, the pass-through flag, the definition text and the key
// fields.
std::string TableSection() {
  TPackageSectionWriter w;
  w.WriteInteger(1);  // tables
  w.WriteString("Parts");
  w.WriteString("T_PARTS");
  w.WriteString("PartsOrig");
  w.WriteString("conn-2");
  w.WriteInteger(3);
  WriteField(w, "ID", "PART_ID", gdtAutoNumberInt, false);
  WriteField(w, "pvx$Stamp", "STAMP", gdtTimeStamp, false);
  WriteField(w, "Owner", "OWNER_ID", gdtBlob, true);
  // The names "p" and "P" differ only in case. Names are compared without regard to case, so the
  // second pair replaces the value of the first and one default with value 2 remains.
  w.WriteInteger(2);  // parameter defaults, one name twice
  w.WriteString("p");
  w.WriteString("1");
  w.WriteString("P");
  w.WriteString("2");
  w.WriteInteger(1);  // queries
  w.WriteString("PartQuery");
  w.WriteString("Q_PARTS");
  w.WriteString("");
  w.WriteInteger(1);
  WriteField(w, "Name", "NAME", gdtText, false);
  w.WriteStringList(std::vector<std::string>{"T_PARTS"});
  w.WriteStringList(std::vector<std::string>{"NAME", "ID"});
  w.WriteInteger(0);  // no parameter defaults
  w.WriteBoolean(true);
  // The definition is itself a small text of bracketed parts. Count tells how many numbered lines
  // follow, and these are joined with a single space after trimming, so " SELECT *" and "FROM T"
  // give "SELECT * FROM T". IsParametric stands here on purpose, while the parameter defaults
  // above are empty.
  w.WriteStringList(std::vector<std::string>{"[$QEB_FULLSQL]", "Count=2", "0= SELECT *", "1=FROM T",
                                             "[$QEB_PROPERTIES]", "IsParametric=1", "[$QEB_SYSTEMSQL]",
                                             "Count=1", "0=SELECT 'a' FROM X"});
  w.WriteStringList(std::vector<std::string>{"ID"});
  return w.Data();
}

// Writes one form or report; both share this layout. Unlike in WriteField, the caching style comes
// after the lifetime, so the two orders must not be mixed up.
void WriteDocument(TPackageSectionWriter& w, std::string name, bool withGroups) {
  w.WriteString("conn-3");
  w.WriteString("ds-3");
  w.WriteString(name);
  w.WriteString(name + ".xml");
  w.WriteBoolean(true);
  w.WriteInteger(5);
  w.WriteInteger(1);  // forbidden
  // Ten group levels are always present in the data. An undefined level is a single false flag,
  // and only a defined one carries details, so the reader still ends up with ten groups when none
  // is defined.
  for (int level = 0; level < 10; ++level) {
    bool defined = withGroups && level == 2;
    w.WriteBoolean(defined);
    if (defined) {
      w.WriteString("Category");
      w.WriteInteger(1);
      w.WriteBoolean(true);
      w.WriteInteger(2);
      w.WriteString("Upper(Category)");
    }
  }
  w.WriteStringList(std::vector<std::string>{"Total=Sum"});
  // An empty list still has to be written, because the reader expects one in this place.
  w.WriteStringList(std::vector<std::string>{});
  // The parameter count, followed by one parameter: its kind and then four strings, the last of
  // which is its value.
  w.WriteInteger(1);
  w.WriteInteger(2);
  w.WriteString("Filter");
  w.WriteString("String");
  w.WriteString("In");
  w.WriteString("x");
}

std::string DocumentSection() {
  // Forms come first and reports second, each with its own count. Nothing in a document record
  // tells which it is, so its place alone makes EditPart a form and PartList a report.
  TPackageSectionWriter w;
  w.WriteInteger(1);
  WriteDocument(w, "EditPart", true);
  w.WriteInteger(1);
  WriteDocument(w, "PartList", false);
  return w.Data();
}

std::string PageSection() {
  TPackageSectionWriter w;
  w.WriteInteger(1);
  w.WriteString("Products/Detail");
  // Two subforms in one string. The first has an instance name, a class, a location and
  // parameters, with the quotes written as %22; the second has no class and an empty location.
  w.WriteString("(Main:TMainForm!Body!%22x=1%22)I(Side!)");
  // The backtick separates parameter names. They are appended to the parts of the page name, which
  // gives the mask Products, Detail, id, cat.
  w.WriteString("id`cat");
  w.WriteString("EditPart");
  w.WriteString("Detail page");
  w.WriteString("One product");
  w.WriteInteger(960);
  // The four flags alternate between true and false, so a reader that is one place off gets the
  // wrong search-engine options.
  w.WriteBoolean(true);
  w.WriteBoolean(false);
  w.WriteBoolean(true);
  w.WriteBoolean(false);
  // An alias and, in the next list, its parameters. Together they give the page a second URL mask:
  // p, d, id.
  w.WriteStringList(std::vector<std::string>{"p/d"});
  w.WriteStringList(std::vector<std::string>{"id"});
  return w.Data();
}

std::string ThemeSection() {
  TPackageSectionWriter w;
  w.WriteInteger(1);
  w.WriteString("Blue");
  w.WriteStringList(std::vector<std::string>{"Colors.Color1=$FF0000"});
  return w.Data();
}

// The two flags say whether the record applies to debug builds and to release builds. The script
// is given as a path, but it is looked up later by its bare name: "Scripts\app1.js" is found as
// "app1".
std::string LocalConstsSection(bool forDebug, bool forRelease, std::string script) {
  TPackageSectionWriter w;
  w.WriteBoolean(forDebug);
  w.WriteBoolean(forRelease);
  w.WriteString(script);
  w.WriteInteger(10);
  w.WriteInteger(20);
  w.WriteStringList(std::vector<std::string>{"cHello"});
  w.WriteStringList(std::vector<std::string>{"a"});
  return w.Data();
}

std::string ScriptFilesSection() {
  TPackageSectionWriter w;
  // The layout of one script entry. The helper captures the writer by reference so that both
  // groups append to the same section.
  auto file = [&w](std::string name, std::string provider, std::vector<std::string> modules) {
    w.WriteString(name);
    w.WriteBoolean(true);
    w.WriteBoolean(false);
    w.WriteString(provider);
    w.WriteStringList(modules);
  };
  // Two groups, each with its own count. A framework script sits in both under names that differ
  // only in case, so the test can tell which group the catalog took it from.
  w.WriteInteger(1);
  file("pvx_framework", "", {"m0"});  // in the first group: not the framework script
  w.WriteInteger(2);
  file("PVX_Framework", "", {"core"});
  file("pvx_xapp", "cdn1", {"app1", "app2"});
  return w.Data();
}

std::string PackagesSection() {
  // Each package has a name, a number of pairs and then the pairs. The package with zero pairs
  // checks that such an entry takes up no further data and yields no settings.
  TPackageSectionWriter w;
  w.WriteInteger(2);
  w.WriteString("pkg.empty");
  w.WriteInteger(0);
  w.WriteString("pkg.one");
  w.WriteInteger(2);
  w.WriteString("a");
  w.WriteString("1");
  w.WriteString("b");
  w.WriteString("2");
  return w.Data();
}

std::string LocalesSection() {
  TPackageSectionWriter w;
  w.WriteStringList(std::vector<std::string>{"de_DE", "fr_FR"});
  return w.Data();
}

TGlobalCatalogSource FullGlobal() {
  // Gives almost every setting a value that can be recognised, so a field read from the wrong
  // place fails a comparison. DBPassword is left unset, because the password tests add their own
  // and other tests expect no warning.
  TGlobalCatalogSource g;
  g.XAppTitle = "Quarn Test";
  g.XAppBrowserCharSet = "iso-8859-1";
  g.XAppType = xtApachePlugin;
  g.DBName = "store.fdb";
  g.DBSettings = true;
  g.DBDriverID = "IBO-Firebird";
  g.DBUserID = "SYSDBA";
  g.DBConnectionString = "host:db";
  g.DBNeedToSetDir = true;
  g.DBIdentifierLeftQuote = "[";
  g.DBIdentifierRightQuote = "]";
  g.DBParameterLeftQuote = ":";
  g.DBParameterRightQuote = "";
  g.DBCharSet = "UTF8";
  g.DefaultPageName = "Home";
  g.DefaultiPhonePage = "HomeP";
  g.DefaultiPadPage = "HomeT";
  g.DefaultMobilePage = "HomeM";
  g.UseIPadPage = true;
  g.EncryptDataInTransit = true;
  g.UseCompression = true;
  g.ResourcesPackaged = false;
  g.CertificateFile = "cert.pem";
  g.CertificateKeyFile = "key.pem";
  g.IdleTimeBeforeLogout = 900;
  g.HttpPort = 8080;
  g.HttpsPort = 8443;
  g.BackgroundColor = "$00FF00";
  g.ImageEffectHeight = 120;
  // An image is a file name, a repeat style, a horizontal and a vertical position, and a
  // transparency.
  g.CustomImage = {"back.jpg", "repeat-x", "Center", "Bottom", 0};
  g.TextureImage = {"tex", "repeat", "Left", "Top", 30};
  g.GlareImage = {"glare.png", "no-repeat", "Right", "Top", 70};
  g.WebPageAlignment = paCenter;
  g.LogStartupSteps = true;
  g.PageMargins[0] = 1;
  g.PageMargins[1] = 2;
  g.PageMargins[2] = 3;
  g.PageMargins[3] = 4;
  g.IE6Support = false;
  // The extension css appears twice, in different case and with different types. Both rows must
  // survive loading, but a lookup must return the first.
  g.MIMETypes = {{"css", "text/css"}, {"png", "image/png"}, {"CSS", "text/other"}};
  g.PublishedBaseURL = "/quarn";
  g.DefaultTheme = "Blue";
  g.HTMLHeaders = {"<meta a>", "<META A>", "<meta b>"};
  g.CompilerVersion = "9.1";
  // With this flag false, the start does not ask for a connection to the default database, so the
  // package loads without a connection service.
  g.RequiresPXD = false;
  g.XAppVersionAvailable = true;
  g.XAppVersion[0] = 2020;
  g.XAppVersion[1] = 0;
  g.XAppVersion[2] = 5;
  g.XAppVersion[3] = 22;
  g.EnableAnimations = true;
  g.SharedFrameworkURL = "https://cdn/fw.js";
  return g;
}

const std::string cGUID = "0FAC85FF-5DC2-4916-9297-21DFD7CEE8E6";

// A package holding one entry of every kind.
void WriteFullPackage(const std::string& file, const TGlobalCatalogSource& global = FullGlobal()) {
  // Adds entries under the names the loader looks for, plus a few that probe its matching. The
  // global section goes first, and Finish has to come after the last entry.
  TResourcePackageWriter w(file);
  w.AddSection("GlobalCatalog", EncodeGlobalCatalog(global));
  w.AddSection("XAPPGUID", EncodeXAppGUID(cGUID));
  w.AddSection("ModuleCatalog", ModuleSection());
  w.AddSection("TableCatalog", TableSection());
  w.AddSection("DocumentCatalog", DocumentSection());
  w.AddSection("PageCatalog", PageSection());
  w.AddSection("ThemeData", ThemeSection());
  w.AddSection("LocalConstsBrowser_1", LocalConstsSection(false, true, "Scripts\\app1.js"));
  // The same kind of section as the one before, with its name in lower case and the two build
  // flags the other way round. One package thus tests both the name matching and the filter by
  // build kind.
  w.AddSection("localconstsbrowserX", LocalConstsSection(true, false, "dbgonly.js"));
  w.AddSection("JavaScriptFilesInfo", ScriptFilesSection());
  w.AddSection("PackagesConfig", PackagesSection());
  w.AddSection("Locales", LocalesSection());
  w.AddResource("img\\logo.png", ".png", "PNGDATA");
  w.AddResource("Styles\\Quarn.css", ".css", "body{}");
  w.AddResource("DefaultLocale.xml", ".xml", "<locale/>");
  w.AddResource("de_DE.xml", ".xml", "<locale de/>");
  w.AddResource("imagebundle_Main.DAT", ".DAT", "bundle");
  w.AddResource("EditPart.xml", ".xml", "<template/>");
  w.AddDebugModule("pvx_xapp.js", ".js", "debug script");
  // AddEntry takes the name as it is, marker byte included. Since "globalcatalog" in lower case is
  // no known section name, the loader must keep the entry as a plain resource and not read its
  // bytes as global data.
  w.AddEntry(std::string("\x01globalcatalog"), "", "not a section");
  w.Finish();
}

// ---------------------------------------------------------------------------------------
// Loading every section.

TEST_F(CatalogTest, LoadsEveryKindOfEntry) {
  // One package and one load serve this whole test; the checks below follow the order of the
  // sections and compare with the literals in the builders.
  WriteFullPackage(PackageFile());
  TCatalog c;
  c.Initialize();

  // Global data.
  EXPECT_EQ(c.XAppTitle, "Quarn Test");
  EXPECT_EQ(c.XAppBrowserCharSet, "iso-8859-1");
  EXPECT_EQ(c.XAppType, xtApachePlugin);
  // The host reports rmMaster, yet the run mode is plug-in: an application type from the package
  // that is hosted by a web server outranks the server mode.
  EXPECT_EQ(c.GetRunMode(), rmPlugIn);
  EXPECT_EQ(c.DefaultDBConnector.DBName, "store.fdb");
  EXPECT_EQ(c.DefaultDBConnector.DBLocation, Root);  // a local folder: the embedded engine opens the file
  EXPECT_EQ(c.DefaultDBConnector.DBDriverID, "IBO-Firebird");
  EXPECT_EQ(c.DefaultDBConnector.DBUserID, "SYSDBA");
  EXPECT_EQ(c.DefaultDBConnector.DBConnectionString, "host:db");
  EXPECT_TRUE(c.DefaultDBConnector.DBNeedToSetDir);
  EXPECT_EQ(c.DefaultDBConnector.DBIdentifierLeftQuote, "[");
  EXPECT_EQ(c.DefaultDBConnector.DBIdentifierRightQuote, "]");
  EXPECT_EQ(c.DefaultDBConnector.DBParameterLeftQuote, ":");
  EXPECT_EQ(c.DefaultDBConnector.DBParameterRightQuote, "");
  EXPECT_EQ(c.DefaultDBConnector.DBCharSet, "UTF8");
  EXPECT_EQ(c.URLRoot, Root);
  EXPECT_EQ(c.DefaultPageName, "Home");
  EXPECT_EQ(c.DefaultiPhonePage, "HomeP");
  EXPECT_EQ(c.DefaultiPadPage, "HomeT");
  EXPECT_EQ(c.DefaultMobilePage, "HomeM");
  // FullGlobal sets no value for this flag, so the expected false is the default of the source
  // structure passing through the encoding.
  EXPECT_FALSE(c.UseFormAsDefaultPage);
  EXPECT_FALSE(c.UseIPhonePage);
  EXPECT_TRUE(c.UseIPadPage);
  EXPECT_FALSE(c.UseMobilePage);
  EXPECT_TRUE(c.EncryptDataInTransit);
  EXPECT_FALSE(c.LogoutIfIdle);
  EXPECT_TRUE(c.UseCompression);
  EXPECT_FALSE(c.ResourcesPackaged);
  EXPECT_EQ(c.CertificateFile, "cert.pem");
  EXPECT_EQ(c.CertificateKeyFile, "key.pem");
  EXPECT_EQ(c.IdleTimeBeforeLogout, 900);
  EXPECT_EQ(c.HttpPort, 8080);
  EXPECT_EQ(c.HttpsPort, 8443);
  EXPECT_EQ(c.Background.ColorString, "$00FF00");
  EXPECT_EQ(c.Background.ImageEffectHeight, 120);
  EXPECT_EQ(c.Background.CustomImage.FileName, "back.jpg");
  EXPECT_EQ(c.Background.CustomImage.RepeatStyle, "repeat-x");
  EXPECT_EQ(c.Background.CustomImage.XPos, "Center");
  EXPECT_EQ(c.Background.CustomImage.YPos, "Bottom");
  EXPECT_EQ(c.Background.TextureImage.FileName, "tex");
  EXPECT_EQ(c.Background.TextureImage.Transparency, 30);
  EXPECT_EQ(c.Background.GlareImage.XPos, "Right");
  EXPECT_EQ(c.Background.GlareImage.Transparency, 70);
  EXPECT_EQ(c.WebPageAlignment(), paCenter);
  EXPECT_TRUE(c.LogStartupSteps);
  EXPECT_EQ(c.PageMargins().Left, 1);
  EXPECT_EQ(c.PageMargins().Top, 2);
  EXPECT_EQ(c.PageMargins().Right, 3);
  EXPECT_EQ(c.PageMargins().Bottom, 4);
  EXPECT_FALSE(c.IE6Support);
  ASSERT_EQ(c.MIMETypes.size(), 3u);
  EXPECT_EQ(c.MIMETypes[2]->Extension, "CSS");
  EXPECT_EQ(c.GetMIMEType("css"), "text/css");  // the first row of an extension answers
  EXPECT_EQ(c.GetMIMEType("PNG"), "image/png");
  EXPECT_EQ(c.GetMIMEType("gif"), "");
  EXPECT_EQ(c.PublishedBaseURL(), "/quarn");
  EXPECT_EQ(c.DefaultTheme, "Blue");
  ASSERT_EQ(c.HTMLHeaders.Count(), 2);  // "<META A>" equals "<meta a>"
  EXPECT_EQ(c.HTMLHeaders[1], "<meta b>");
  EXPECT_EQ(c.CompilerVersion, "9.1");
  EXPECT_FALSE(c.RequiresPXD());
  EXPECT_TRUE(c.XAppVersionAvailable);
  EXPECT_EQ(c.XAppVersion.Major, 2020);
  EXPECT_EQ(c.XAppVersion.Release, 5);
  EXPECT_EQ(c.XAppVersion.Build, 22);
  EXPECT_TRUE(c.EnableAnimations);
  EXPECT_FALSE(c.EnableScreenDimming);
  EXPECT_EQ(c.SharedFrameworkURL, "https://cdn/fw.js");
  EXPECT_EQ(c.DefaultLanguage, "en");
  // The published "/quarn" gains a closing slash here, so resource names can be appended to it
  // directly.
  EXPECT_EQ(c.DefaultBaseURL(), "/quarn/");
  EXPECT_EQ(c.XAppGUID, cGUID);

  // Modules.
  ASSERT_EQ(c.ModuleDataList.size(), 2u);
  // Looked up in upper case although stored as "Main". Name lookups ignore case throughout this
  // test.
  TModuleData* main = c.GetProperty_ModuleData("MAIN");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->ServiceConnectorID, "conn-1");
  EXPECT_TRUE(main->IsStatic);
  EXPECT_EQ(main->ModuleKind, 7);
  EXPECT_FALSE(main->UserDefined);
  EXPECT_TRUE(c.ModuleDataList[1]->UserDefined);

  // Tables and queries.
  TTableData* parts = c.GetProperty_TableData("parts");
  ASSERT_NE(parts, nullptr);
  EXPECT_EQ(c.GetTableBySysName("T_PARTS"), parts);
  EXPECT_EQ(parts->OriginalName, "PartsOrig");
  EXPECT_EQ(parts->ServiceConnectorID, "conn-2");
  ASSERT_EQ(parts->Fields.size(), 3u);
  EXPECT_TRUE(parts->Fields[0]->IsKeyField);
  EXPECT_EQ(parts->Fields[0]->DataType, gdtAutoNumberInt);
  EXPECT_EQ(parts->Fields[0]->TableSysName, "T_PARTS");
  // This field was written without caching settings, and forbidden is what the loader assumes
  // then. A field that does carry them, such as Owner, keeps its own style.
  EXPECT_EQ(parts->Fields[0]->BrowserCachingStyle, bcsForbidden);
  // WriteField writes no flag for system fields, so the catalog has to work this out from the
  // other data of the field.
  EXPECT_TRUE(parts->Fields[1]->SystemField);
  EXPECT_FALSE(parts->Fields[2]->SystemField);
  TDBFieldInfo* owner = c.GetTableFieldByName("Parts", "owner");
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->FieldRelationshipKind, frkLookup);
  EXPECT_EQ(owner->RelatedLabelField, "UserName");
  EXPECT_FALSE(owner->BlobIsEmbedded);
  EXPECT_EQ(owner->BlobPath, "blobs/here");
  EXPECT_EQ(owner->BrowserCachingStyle, bcsAllowed);
  EXPECT_TRUE(owner->AllowProxyCaching);
  EXPECT_EQ(owner->LifeTimeInServerCache, 60);
  EXPECT_EQ(c.GetTableFieldBySysName("T_PARTS", "owner_id"), owner);
  EXPECT_TRUE(parts->HasRelationshipFields());
  EXPECT_EQ(parts->ParamDefaults.Text(), "P=2\r\n");  // the repeated name replaced the value
  // A table has no setting of its own for this; having parameter defaults makes it parametric. For
  // a query the definition text decides instead, as checked further on.
  EXPECT_TRUE(parts->IsParametric);
  TQueryData* query = c.GetProperty_QueryData("PartQuery");
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(c.GetProperty_DatasetData("PartQuery"), query);
  EXPECT_EQ(c.GetProperty_DatasetData("Parts"), parts);
  EXPECT_EQ(query->UserSQL, "SELECT * FROM T");
  EXPECT_EQ(query->SystemSQL, "SELECT 'a' FROM X");
  EXPECT_TRUE(query->IsParametric);  // from the definition, not the parameter defaults
  EXPECT_TRUE(query->IsPassThrough);
  EXPECT_EQ(query->BaseFields.Count(), 2);
  EXPECT_EQ(query->KeyFields[0], "ID");
  // The lookup by system name covers tables only, so the system name of a query finds nothing.
  EXPECT_EQ(c.GetTableBySysName("Q_PARTS"), nullptr);

  // Documents.
  TFormData* form = c.GetProperty_FormData("editpart");
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(c.GetProperty_DocumentData("EditPart"), form);
  EXPECT_EQ(form->TemplateName, "EditPart.xml");
  EXPECT_EQ(form->DataSourceConnectorID, "ds-3");
  EXPECT_EQ(form->BrowserCachingStyle, bcsForbidden);
  EXPECT_TRUE(form->AllowProxyCaching);
  EXPECT_EQ(form->LifeTimeInServerCache, 5);
  ASSERT_EQ(form->DocGroups.size(), 10u);
  EXPECT_EQ(form->DocGroups[2]->DataField, "Category");
  EXPECT_EQ(form->DocGroups[2]->SortType, otDescending);
  EXPECT_EQ(form->DocGroups[2]->KeepTogether, gktHearWithFirstBand);
  EXPECT_EQ(form->AggregateCtrls[0], "Total=Sum");
  ASSERT_EQ(form->Parameters.size(), 1u);
  EXPECT_EQ(form->Parameters[0]->ParamKind, pkQuery);
  EXPECT_EQ(form->Parameters[0]->Value, "x");
  TReportData* report = c.GetProperty_ReportData("PartList");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->DocGroups.size(), 10u);  // ten empty groups
  EXPECT_EQ(report->DocGroups[9]->DataField, "");
  // Forms and reports also share one list of documents, which is why the lookup by document name
  // above finds a form.
  EXPECT_EQ(c.FWebDocs.size(), 2u);
  EXPECT_EQ(c.GetProperty_FormData("PartList"), nullptr);

  // Pages.
  TPageData* page = c.GetProperty_PageData("\\products/detail");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(c.GetProperty_PageData("/products/detail"), nullptr);  // only "\" is dropped
  EXPECT_EQ(page->PageWidth, 960);
  EXPECT_TRUE(InSEOOptions(page->SEOOptions, seoIndexURL));
  EXPECT_FALSE(InSEOOptions(page->SEOOptions, seoIndexLinks));
  EXPECT_TRUE(InSEOOptions(page->SEOOptions, seoAllowArchive));
  ASSERT_EQ(page->UrlMasks.size(), 2u);
  // The page name is split at the slash and the parameters are appended. Index 2 is where the
  // parameters begin, after the two fixed parts Products and Detail.
  EXPECT_EQ(page->UrlMasks[0], (std::vector<std::string>{"Products", "Detail", "id", "cat"}));
  EXPECT_EQ(page->ParamMaskIndices[0], 2);
  EXPECT_EQ(page->UrlMasks[1], (std::vector<std::string>{"p", "d", "id"}));
  ASSERT_EQ(page->Subforms.size(), 2u);
  EXPECT_EQ(page->Subforms[0]->FormInstanceName, "Main");
  EXPECT_EQ(page->Subforms[0]->FormClassName, "TMainForm");
  EXPECT_EQ(page->Subforms[0]->Location, "Body");
  // The %22 of the package has been decoded to quotes by now.
  EXPECT_EQ(page->Subforms[0]->ParameterStr, "\"x=1\"");
  // Without a colon the single name serves as the class as well.
  EXPECT_EQ(page->Subforms[1]->FormClassName, "Side");
  EXPECT_EQ(page->Subforms[1]->Location, "");
  // The package names "Home", which is no page in it. The default page is looked up by name when
  // asked for, so changing the name after loading is enough.
  c.DefaultPageName = "Products/Detail";
  EXPECT_EQ(c.DefaultPage(), page);

  // Themes, scripts, package settings, locales.
  ASSERT_NE(c.GetProperty_Theme("/blue"), nullptr);
  // For themes a leading forward slash was accepted just above, unlike for pages.
  EXPECT_EQ(c.GetProperty_Theme("Blue")->Data.Values("Colors.Color1"), "$FF0000");
  const TJScriptManager& scripts = c.JScriptManager();
  EXPECT_EQ(scripts.JScriptFiles().size(), 3u);
  ASSERT_NE(scripts.FrameworkScript, nullptr);
  EXPECT_EQ(scripts.FrameworkScript->Name, "PVX_Framework");  // from the second group only
  ASSERT_NE(scripts.XAppScript, nullptr);
  EXPECT_EQ(scripts.XAppScript->ServiceProvider, "cdn1");
  EXPECT_EQ(scripts.XAppScript->ModuleNames.Count(), 2);
  // Release run mode: the record for release builds stays, the debug-only one is dropped;
  // a section name in any case is still a localised-constants section.
  EXPECT_NE(scripts.GetBrowserLocalizableConstsInfo("app1"), nullptr);
  EXPECT_EQ(scripts.GetBrowserLocalizableConstsInfo("dbgonly"), nullptr);
  EXPECT_EQ(scripts.BrowserLocalizableConstsCount(), 1);
  EXPECT_EQ(c.GetPackageConfig("pkg.empty"), nullptr);
  ASSERT_NE(c.GetPackageConfig("PKG.ONE"), nullptr);
  EXPECT_EQ(c.GetPackageConfig("pkg.one")->Text(), "a=1\r\nb=2\r\n");
  EXPECT_EQ(c.Locales().Count(), 2);

  // Resources and debug modules.
  TResourceData* logo = c.GetProperty_ResourceData("img/logo.png");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->FileExt, ".png");
  EXPECT_EQ(logo->View(), "PNGDATA");
  EXPECT_TRUE(logo->SharedMem());
  // The bytes of a packaged resource lie inside the memory of the package and are not copied. Such
  // a resource is therefore valid only as long as the catalog that holds the package.
  EXPECT_GE(logo->DataMemory(), c.Package().Memory());
  EXPECT_LE(logo->DataMemory() + logo->DataSize(), c.Package().Memory() + c.Package().Size());
  EXPECT_EQ(c.GetProperty_ResourceData("pvx_xapp.js"), nullptr);
  // Debug modules live in a list of their own, so a script of the same name is not served as an
  // ordinary resource.
  ASSERT_NE(c.GetProperty_BrowserDebugModule("pvx_xapp.js"), nullptr);
  EXPECT_EQ(c.GetProperty_BrowserDebugModule("pvx_xapp.js")->View(), "debug script");
  TResourceData* fake = c.GetProperty_ResourceData(std::string("\x01globalcatalog"));
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->View(), "not a section");
  // Six entries written with AddResource plus the one with the lower-case section name make seven.
  // Sections and the debug module are not counted.
  EXPECT_EQ(c.ResourceDataList.size(), 7u);
}

// ---------------------------------------------------------------------------------------
// Start-up order and the log.

TEST_F(CatalogTest, StartupLogsItsStepsInOrder) {
  struct Case {
    TRunMode mode;
    int32_t xappType;
    bool readsIni;
  };
  // The ini file is read in the master, worker and debug modes. A service skips it when standing
  // alone, but reads it when the application type is a plug-in, because the run mode then follows
  // the type.
  const std::vector<Case> cases = {
      {rmMaster, xtStandAlone, true},   {rmWorker, xtStandAlone, true},  {rmDebug, xtStandAlone, true},
      {rmService, xtStandAlone, false}, {rmService, xtApachePlugin, true},  // hosted: plug-in run mode
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "server mode " << tc.mode << ", type " << tc.xappType);
    SetHost(tc.mode);
    TGlobalCatalogSource g;
    g.XAppType = tc.xappType;
    g.RequiresPXD = false;
    TResourcePackageWriter w(PackageFile());
    w.AddSection("GlobalCatalog", EncodeGlobalCatalog(g));
    w.Finish();
    WriteFile(Root + "/Quarn.ini", "[PostLimits]\nupl=7\n");
    // A fresh recorder per case, so the lines of one start do not mix with those of the last. The
    // old one is removed first because both use the same name.
    Logger().Appenders().UnRegisterAppender("CatalogTestRecorder");
    auto appender = std::make_unique<TRecordingAppender>();
    Recorder = appender.get();
    Logger().Appenders().RegisterAppender(std::move(appender));

    TCatalog c;
    c.Initialize();
    // With only global data in the package, no section adds a line of its own, so this is the bare
    // sequence of a start.
    std::vector<std::string> expected = {"Loading Application Resources (PXR)...",
                                         "Loading Documents catalog data...",
                                         "Loading Service Connectors catalog data...",
                                         "Loading locales...",
                                         "Loading image bundles...",
                                         "Loading localized data...",
                                         "Scanning resource files...",
                                         "Loading document templates..."};
    // Reading the ini comes after the templates and just before the closing message, so the place
    // in the list matters as much as the line itself.
    if (tc.readsIni) expected.push_back("Loading configuration from ini file...");
    expected.push_back("Catalog initialization complete");
    EXPECT_EQ(Recorder->InfoLines(), expected);
    int64_t limit = 0;
    ASSERT_TRUE(c.PostLimits.GetLimit("upl", limit));
    // The limit confirms what the log says: 7 comes from the ini file, while 5242880 is the
    // built-in 5 MiB, left alone when the file is not read.
    EXPECT_EQ(limit, tc.readsIni ? 7 : 5242880);
  }
}

TEST_F(CatalogTest, SectionsAnnounceThemselves) {
  TGlobalCatalogSource g;
  g.RequiresPXD = false;
  TResourcePackageWriter w(PackageFile());
  w.AddSection("GlobalCatalog", EncodeGlobalCatalog(g));
  w.AddSection("ModuleCatalog", ModuleSection());
  w.AddSection("TableCatalog", TableSection());
  w.Finish();
  TCatalog c;
  c.Initialize();
  // The module and table sections log while the package is being read, so their lines fall between
  // the opening line and the steps that follow. The global section announces nothing.
  auto lines = Recorder->InfoLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Loading Application Resources (PXR)...");
  EXPECT_EQ(lines[1], "Loading Modules catalog data...");
  EXPECT_EQ(lines[2], "Loading Table/Query catalog data...");
}

// ---------------------------------------------------------------------------------------
// Root directory and folders.

TEST_F(CatalogTest, RootDirectoryComesFromTheFirstSourceThatNamesOne) {
  struct Case {
    std::string env;
    std::string machineIni;
    std::string expected;
  };
  const std::string program = Tmp / "program";
  // The sources in order of rank: the environment variable, the machine ini file, the program
  // folder. The rows also check that a closing slash and quotes are removed, that section and key
  // ignore case, and that an ini file without the key falls through to the next source.
  const std::vector<Case> cases = {
      {"/srv/quarn/", "[Configuration]\nRootDirectory=/opt/other\n", "/srv/quarn"},
      {"", "[Configuration]\nRootDirectory=/opt/other/\n", "/opt/other"},
      {"", "[configuration]\nrootdirectory = \"/opt/quoted\"\n", "/opt/quoted"},
      {"", "[Configuration]\nOther=1\n", program},
      {"", "", program},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected);
    // An empty entry means that the variable is not set at all, rather than set to an empty value.
    if (tc.env.empty())
      unsetenv("QUARN_ROOT_DIRECTORY");
    else
      setenv("QUARN_ROOT_DIRECTORY", tc.env.c_str(), 1);
    // The error code overload keeps remove from throwing on a failure. A file that is not there is
    // no error either, as in the first case.
    std::error_code ec;
    fs::remove(Tmp / "etc-Quarn.ini", ec);
    if (!tc.machineIni.empty()) WriteFile(Tmp / "etc-Quarn.ini", tc.machineIni);
    TCatalog c;
    EXPECT_EQ(c.GetProperty_RootDirectory(), tc.expected);
    // Asking for the root directory is enough to make the catalog count as loaded; no package is
    // present here and Initialize is not called.
    EXPECT_TRUE(c.Loaded());
    EXPECT_EQ(c.GetProperty_ModuleFileName(), tc.expected + "/Quarn");
    EXPECT_EQ(c.GetPackageFileName(), tc.expected + "/Quarn.Pxr");
    EXPECT_EQ(c.GetProperty_LanguagesDirectory(), tc.expected + "/_QuarnLanguages/");
    EXPECT_EQ(c.GetResourceFolder(), tc.expected + "/_QuarnResources");
  }
}

TEST_F(CatalogTest, HostedModuleFileIsTheSharedLibrary) {
  TCatalog c;
  // Set by hand because no package is read in this test. A stand-alone application is expected as
  // "Quarn" in the same folder, a hosted one as a shared library.
  c.XAppType = xtApachePlugin;
  EXPECT_EQ(c.GetProperty_ModuleFileName(), Root + "/libQuarn.so");
}

TEST_F(CatalogTest, SystemNodeMakesASystemApplication) {
  {
    // This catalog looks before system.node exists and serves as the plain case. The inner block
    // ends its life before the file is written.
    TCatalog c;
    EXPECT_FALSE(c.GetIsSystemApp());
    EXPECT_EQ(c.GetProperty_LogDirectory(), Root + "/Log/");
    EXPECT_EQ(c.GetProperty_NodeID(), "");
  }
  // The file goes into the parent of the root. Its presence there also moves the log folder up
  // from the root to that parent.
  WriteFile(Tmp / "system.node", "[General]\nNodeID=node-7\n", 0600);
  TCatalog c;
  EXPECT_TRUE(c.GetIsSystemApp());
  EXPECT_EQ(c.GetProperty_LogDirectory(), Tmp.Path() + "/Log/");
  EXPECT_EQ(c.GetProperty_NodeID(), "node-7");
  // A folder set explicitly replaces the derived one and is returned just as given.
  c.SetProperty_LogDirectory("/data/logs/Quarn/");
  EXPECT_EQ(c.LogDirectory(), "/data/logs/Quarn/");
}

TEST_F(CatalogTest, AgentFolderIsASystemApplication) {
  // There is no system.node in this tree, so the path ending in Polvex/Agent alone must make it a
  // system application.
  std::string agent = Tmp / "Polvex/Agent";
  fs::create_directories(agent);
  setenv("QUARN_ROOT_DIRECTORY", agent.c_str(), 1);
  TCatalog c;
  EXPECT_TRUE(c.GetIsSystemApp());
}

// The node account: the user always, the password only from a file no one else can read,
// and neither ever in the log.
TEST_F(CatalogTest, NodePasswordOnlyFromAPrivateFile) {
  struct Case {
    mode_t mode;
    bool passwordTaken;
  };
  // Only the owner may have access: 0600 and 0400 pass, while a read bit for the group or for
  // others is enough to refuse the password. The recorder keeps the events of earlier cases, so
  // the two cases that expect no warning have to run first.
  for (const Case& tc : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0644, false}}) {
    SCOPED_TRACE(tc.mode);
    WriteFile(Tmp / "system.node", "[General]\nWindowsUserName=svc\nWindowsPassword=n0de-s3cret\n", tc.mode);
    TGlobalCatalogSource g = FullGlobal();
    // When the node password is refused, the connector keeps this one from the package, which
    // shows that the refusal leaves the setting alone instead of clearing it.
    g.DBPassword = "pkg-s3cret";
    WriteFullPackage(PackageFile(), g);
    TCatalog c;
    c.Initialize();
    EXPECT_EQ(c.DefaultDBConnector.DBUserID, "svc");
    EXPECT_EQ(c.DefaultDBConnector.DBPassword, tc.passwordTaken ? "n0de-s3cret" : "pkg-s3cret");
    bool warnedNode = false;
    for (const auto& e : Recorder->Snapshot()) {
      // Both passwords contain "s3cret", so a single search covers them.
      EXPECT_EQ(e.Text.find("s3cret"), std::string::npos) << e.Text;
      // The warning must name the file and say that the password is not used, or an administrator
      // could not tell why the login fails.
      if (e.Level == llWarn && e.Text.find("system.node") != std::string::npos &&
          e.Text.find("not used") != std::string::npos)
        warnedNode = true;
    }
    EXPECT_EQ(warnedNode, !tc.passwordTaken);
  }
}

TEST_F(CatalogTest, PackagePasswordIsWarnedAbout) {
  TGlobalCatalogSource g = FullGlobal();
  g.DBPassword = "pkg-s3cret";
  WriteFullPackage(PackageFile(), g);
  TCatalog c;
  c.Initialize();
  bool warned = false;
  for (const auto& e : Recorder->Snapshot()) {
    EXPECT_EQ(e.Text.find("pkg-s3cret"), std::string::npos);
    // Warning is all that happens: the start succeeds and the password stays in use, but its value
    // must not appear in the log.
    if (e.Level == llWarn && e.Text.find("carries a database password") != std::string::npos) warned = true;
  }
  EXPECT_TRUE(warned);
}

// ---------------------------------------------------------------------------------------
// Base URLs.

TEST_F(CatalogTest, BaseURLsComeFromTheFirstSourceThatGivesOne) {
  struct Case {
    std::string ini;
    std::string env;
    std::string published;
    std::vector<std::string> expected;
  };
  // The first source that gives a URL wins and the others are not added. Within the ini file
  // BaseURL comes first, then the numbered keys below the count; in the first row, number 1 is
  // empty and number 3 absent, so both are skipped. A count of 2147483647 still yields just the
  // one URL that exists.
  const std::vector<Case> cases = {
      {"[Configuration]\nBaseURL=/main\nBaseURLCount=4\nBaseURL0=/a\nBaseURL1=\nBaseURL2=/c\n", "/env", "/pub",
       {"/main", "/a", "/c"}},
      {"[Configuration]\nBaseURLCount=1\nBaseURL0=/only\n", "/env", "/pub", {"/only"}},
      {"[Configuration]\nBaseURLCount=2147483647\nBaseURL0=/x\n", "", "", {"/x"}},
      {"[Configuration]\nOther=1\n", "/env", "/pub", {"/env"}},
      {"", "/env", "/pub", {"/env"}},
      {"", "", "/pub", {"/pub"}},
      {"", "", "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ini + "|" + tc.env + "|" + tc.published);
    std::error_code ec;
    // Files and variables outlive a round of the loop, so each case removes or sets them before
    // its catalog is made.
    fs::remove(Root + "/Quarn.ini", ec);
    if (!tc.ini.empty()) WriteFile(Root + "/Quarn.ini", tc.ini);
    if (tc.env.empty())
      unsetenv("QUARN_BASE_URL");
    else
      setenv("QUARN_BASE_URL", tc.env.c_str(), 1);
    TGlobalCatalogSource g;
    g.RequiresPXD = false;
    g.PublishedBaseURL = tc.published;
    TResourcePackageWriter w(PackageFile());
    w.AddSection("GlobalCatalog", EncodeGlobalCatalog(g));
    w.Finish();
    TCatalog c;
    c.Initialize();
    std::vector<std::string> got;
    for (const auto& item : c.BaseURLs()) got.push_back(item.Text);
    EXPECT_EQ(got, tc.expected);
  }
}

TEST_F(CatalogTest, RequestBaseURLIsTheFirstMatchingOne) {
  // The two URLs are written differently on purpose: one with a leading slash and no closing one,
  // the other the reverse. Matching a request copes with both, but the result keeps the missing
  // leading slash, as in "pdm/".
  WriteFile(Root + "/Quarn.ini", "[Configuration]\nBaseURL=/quarn\nBaseURLCount=1\nBaseURL0=pdm/\n");
  TCatalog c;
  struct Case {
    std::string url;
    std::string expected;
  };
  // A base matches only whole path parts at the start of the URL, without regard to case:
  // "/quarn/soap" fits, "/quarnx/soap" does not, nor does "/other/quarn". The query part plays no
  // role. When nothing matches the result is "/".
  const std::vector<Case> cases = {
      {"/quarn?x=1", "/quarn/"},       {"quarn/soap", "/quarn/"},  {"/QUARN/soap?y", "/quarn/"},
      {"/quarnx/soap", "/"},           {"/pdm/a", "pdm/"},         {"/pdm", "pdm/"},
      {"/pdmx", "/"},
      {"/other/quarn", "/"},           {"/", "/"},                 {"/quarn/a?b=/pdm", "/quarn/"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c.DetectCurrentBaseURL(tc.url), tc.expected) << tc.url;
    // Detection also stores its result for the calling thread, and BaseURL must return that same
    // value afterwards.
    EXPECT_EQ(c.BaseURL(), tc.expected) << tc.url;
  }
  // A URL added after the list has been used for matching must count for the next request too.
  c.AddBaseURL("/late");
  EXPECT_EQ(c.DetectCurrentBaseURL("/late/x"), "/late/");
  c.ResetCurrentBaseURL();
  EXPECT_EQ(c.BaseURL(), c.DefaultBaseURL());
}

TEST_F(CatalogTest, PackageBaseURLByHostingKind) {
  struct Case {
    int32_t type;
    std::string published;
    bool systemNode;
    std::string expected;
  };
  // The published URL is used only when a web server hosts the application, here the Apache and
  // IIS kinds; it is given a slash at both ends. The other kinds, an empty URL or a system
  // application fall back to "/".
  const std::vector<Case> cases = {
      {xtApachePlugin, "/quarn", false, "/quarn/"}, {xtIISPlugin, "quarn/", false, "/quarn/"},
      {xtStandAlone, "/quarn", false, "/"},          {xtPolvexPlugin, "/quarn", false, "/"},
      {xtApachePlugin, "", false, "/"},              {xtApachePlugin, "/quarn", true, "/"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected + " " + tc.published);
    std::error_code ec;
    fs::remove(Tmp / "system.node", ec);
    // The section has no keys. That the file exists is enough to make this a system application.
    if (tc.systemNode) WriteFile(Tmp / "system.node", "[General]\n", 0600);
    TGlobalCatalogSource g;
    g.RequiresPXD = false;
    g.XAppType = tc.type;
    g.PublishedBaseURL = tc.published;
    TResourcePackageWriter w(PackageFile());
    w.AddSection("GlobalCatalog", EncodeGlobalCatalog(g));
    w.Finish();
    TCatalog c;
    c.Initialize();
    EXPECT_EQ(c.DefaultBaseURL(), tc.expected);
    EXPECT_EQ(c.BaseURL(), tc.expected);
  }
}

// Two request threads, each with its own base URL, building resource URLs at the same time:
// neither ever sees the other's base.
TEST_F(CatalogTest, ConcurrentRequestsKeepTheirOwnBaseURL) {
  WriteFile(Root + "/Quarn.ini", "[Configuration]\nBaseURLCount=2\nBaseURL0=/alpha\nBaseURL1=/beta\n");
  TCatalog c;
  c.XAppGUID = cGUID;
  c.BaseURLs();  // built before the threads start, as at start-up
  // Both threads add to this counter, and it is compared once after they have ended.
  std::atomic<int> mismatches{0};
  // Both threads begin together and give way once a round, so that one detects its URL while
  // the other reads; rounds are few, since on a busy machine each giving way may cost a whole
  // turn of the scheduler.
  std::latch go(2);
  // The lambda refers to locals of this test, which is sound because both threads are joined
  // before those locals go out of scope.
  auto request = [&](std::string url, std::string base) {
    go.arrive_and_wait();
    for (int i = 0; i < 2000; ++i) {
      c.DetectCurrentBaseURL(url);
      std::this_thread::yield();
      if (c.BaseURL() != base) ++mismatches;
      // For the first thread the expected value is "/alpha/Styles/Quarn.css?cls=res&xid=" followed
      // by the identifier. The address is put together from the base of the calling thread at the
      // moment of the call.
      if (c.ComposeResourceURL("Styles/Quarn.css") != base + "Styles/Quarn.css?cls=res&xid=" + cGUID) ++mismatches;
      c.ResetCurrentBaseURL();
    }
  };
  std::thread a(request, "/alpha/soap?x", "/alpha/");
  std::thread b(request, "/beta/json", "/beta/");
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(c.BaseURL(), c.DefaultBaseURL());  // this thread served no request
  // An absolute address is returned unchanged, with neither a base nor the class and identifier
  // added.
  EXPECT_EQ(c.ComposeResourceURL("https://cdn/x.css"), "https://cdn/x.css");
}

TEST_F(CatalogTest, ThreadBaseURLBelongsToItsCatalog) {
  WriteFile(Root + "/Quarn.ini", "[Configuration]\nBaseURL=/quarn\n");
  TCatalog first;
  // Both catalogs are used on the same thread. The base found for the first must not leak into the
  // second, so the value stored for a thread has to be tied to the catalog that set it.
  first.DetectCurrentBaseURL("/quarn/x");
  TCatalog second;
  EXPECT_EQ(first.BaseURL(), "/quarn/");
  EXPECT_EQ(second.BaseURL(), second.DefaultBaseURL());
}

TEST_F(CatalogTest, UtilitiesSeeTheRequestBaseURL) {
  WriteFile(Root + "/Quarn.ini", "[Configuration]\nBaseURL=/quarn\n");
  TCatalog c;
  c.HttpPort = 8081;
  TUtilitiesHost host;
  // Fills a set of callbacks bound to this catalog. Through them the utility functions reach its
  // port, folders and base URL without knowing the catalog itself.
  c.FillUtilitiesHost(host);
  UtilitiesHost = host;
  c.DetectCurrentBaseURL("/quarn/soap");
  EXPECT_EQ(PrependURLWithBaseURL("/Styles/a.css"), "/quarn/Styles/a.css");
  EXPECT_EQ(host.HttpPort(), 8081);
  EXPECT_EQ(host.ResourceFolder(), Root + "/_QuarnResources");
  host.SetLogFolder("/var/log/quarn/");
  EXPECT_EQ(c.LogDirectory(), "/var/log/quarn/");
  // The callbacks refer to the local catalog, which ends with this test. TearDown does not clear
  // this global, so it has to be done here.
  UtilitiesHost = {};
}

// ---------------------------------------------------------------------------------------
// The application ini: POST limits, forwarding, plug-ins.

TEST(PostSubmitLimits, DefaultsAndBoundaries) {
  TPostSubmitLimits limits;
  struct Case {
    std::string type;
    int64_t size;
    bool accepted;
  };
  // A limit is the first size that is refused: with 1048576 for soap, 1048575 bytes pass and
  // 1048576 do not. Uploads get 5242880, and a request without a type is held to 1048576.
  const std::vector<Case> cases = {
      {"soap", 1048575, true}, {"soap", 1048576, false}, {"SOAP", 1048575, true},
      {"blob", 1048576, false}, {"blob", 0, true},       {"upl", 5242879, true},
      {"upl", 5242880, false}, {"json", 1048575, true},  {"json", 1048576, false},
      {"", 1048576, false},    {"res", 10, true},
  };
  for (const auto& tc : cases) EXPECT_EQ(limits.CanAccept(tc.type, tc.size), tc.accepted) << tc.type << " " << tc.size;
  // A negative limit closes a type altogether, since even an empty body is refused.
  limits.AddLimit("json", -1);
  EXPECT_FALSE(limits.CanAccept("json", 0));
  // The type is matched without regard to case, so this replaces the limit of "soap" instead of
  // adding a second row beside it.
  limits.AddLimit("Soap", 10);
  EXPECT_EQ(limits.Count(), 5);
  EXPECT_TRUE(limits.CanAccept("soap", 9));
  EXPECT_FALSE(limits.CanAccept("soap", 10));
}

TEST_F(CatalogTest, IniSetsLimitsForwardingAndPlugins) {
  WriteFile(Root + "/Quarn.ini",
            "; settings\n"
            "[WebForwarding]\nold.example.com=https://new.example.com/quarn/\n"
            "[XAppPlugins]\n"
            "a=PlugA\nb=PlugB\nc=PlugC\nd=Missing\nno separator line\n"
            "[PlugA]\nName=A\nPath=/opt/a.so\nHost=quarn2\n"
            "[PlugB]\nName=B\nPath=/opt/b.so\nHost=QUARN2\nVirtualFolder=/reports\n"
            "[PlugC]\nName=C\nPath=/opt/c.so\n"
            "[PostLimits]\nSOAP=2000\njson=-1\nupl=abc\nnew=5\nbig=6000000000\nhex=$180000000\nhuge=99999999999999999999\n");
  TCatalog c;
  // Called directly, so the ini handling can be tested without a package.
  c.LoadConfigFromIniFile();
  EXPECT_EQ(c.WebForwardingTable.Values("old.example.com"), "https://new.example.com/quarn/");
  EXPECT_TRUE(c.HasPlugins);
  // Three plug-in sections exist but only two count: PlugC gives neither a host nor a virtual
  // folder, so no request could be matched to it. The name without a section and the line without
  // a separator are passed over as well.
  EXPECT_EQ(c.XAppPlugIns.Count(), 2);
  struct Case {
    std::string host;
    std::string url;
    std::string plugin;
  };
  // Either a matching host or a matching folder is enough. A and B share a host, and the one
  // listed first wins even for the folder of B. The port and the case of the host are ignored, and
  // the folder must match as a whole path part.
  const std::vector<Case> cases = {
      {"QUARN2:8080", "/x", "A"},      {"quarn2", "/reports", "A"},     {"other", "/reports", "B"},
      {"other", "/reports/x?y=1", "B"}, {"other", "/reportsx", ""},     {"", "reports?q", "B"},
  };
  for (const auto& tc : cases) {
    TXAppPlugIn* p = c.GetPluginXApp(tc.host, tc.url);
    EXPECT_EQ(p ? p->Name() : std::string(), tc.plugin) << tc.host << " " << tc.url;
  }
  int64_t limit = 0;
  ASSERT_TRUE(c.PostLimits.GetLimit("soap", limit));
  EXPECT_EQ(limit, 2000);
  // The limit of -1 closes the type, as in the test of the limits class.
  EXPECT_FALSE(c.PostLimits.CanAccept("json", 0));
  ASSERT_TRUE(c.PostLimits.GetLimit("upl", limit));
  EXPECT_EQ(limit, 0);  // not a number: 0
  EXPECT_FALSE(c.PostLimits.CanAccept("upl", 0));
  EXPECT_TRUE(c.PostLimits.CanAccept("new", 4));
  EXPECT_FALSE(c.PostLimits.CanAccept("new", 5));
  // Limits beyond 4 GiB are read and compared in full; one beyond 64 bits is no number: 0.
  const std::vector<std::tuple<std::string, int64_t>> big = {
      {"big", 6000000000}, {"hex", 0x180000000}, {"huge", 0}};
  for (const auto& [kind, expected] : big) {
    ASSERT_TRUE(c.PostLimits.GetLimit(kind, limit)) << kind;
    EXPECT_EQ(limit, expected) << kind;
  }
  // Cut to 32 bits, the limit 6000000000 would become 1705032704 and would refuse a body of
  // 4294967301 bytes. Accepting that size shows that the limit is held in full.
  EXPECT_TRUE(c.PostLimits.CanAccept("big", 5999999999));
  EXPECT_FALSE(c.PostLimits.CanAccept("big", 6000000000));
  EXPECT_TRUE(c.PostLimits.CanAccept("big", 4294967296 + 5));  // not taken modulo 4 GiB
  EXPECT_FALSE(c.PostLimits.CanAccept("hex", 0x180000000));
}

TEST_F(CatalogTest, WithoutPluginsNoRequestIsHandedOver) {
  WriteFile(Root + "/Quarn.ini", "[XAppPlugins]\n");
  TCatalog c;
  c.LoadConfigFromIniFile();
  // An empty section leaves the flag false, and the lookup must then return null for a host and
  // folder that another configuration would match.
  EXPECT_FALSE(c.HasPlugins);
  EXPECT_EQ(c.GetPluginXApp("quarn2", "/reports"), nullptr);
}

TEST_F(CatalogTest, PluginWithoutLibraryFileIsNotLoaded) {
  TCatalog c;
  // Added by hand with a path at which no file exists, so the load step has nothing to open.
  c.XAppPlugIns.Add(std::make_unique<TXAppPlugIn>("A", Tmp / "missing.so", "h", ""));
  c.LoadPlugInXApps();
  // Filled with plain pointers; the plug-ins stay owned by the catalog. The entry remains listed
  // although its library was not loaded, so callers have to check the handle and the entry
  // procedure for null.
  std::vector<TXAppPlugIn*> plugins;
  c.XAppPlugIns.GetPlugins(plugins);
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0]->DLLHandle(), nullptr);
  EXPECT_EQ(plugins[0]->EntryProc(), nullptr);
  // Unloading must cope with a plug-in that has no handle.
  c.UnloadPlugInXApps();
}

// ---------------------------------------------------------------------------------------
// Resources.

TEST_F(CatalogTest, ResourceLookupsAcceptEitherSlash) {
  WriteFullPackage(PackageFile());
  TCatalog c;
  c.Initialize();
  TResourceData* logo = c.GetProperty_ResourceData("img\\logo.png");
  ASSERT_NE(logo, nullptr);
  // Slashes of either kind count as equal and case is ignored. One leading slash is dropped but
  // not two, and neither the folder nor the extension may be left out, as the failing names below
  // show.
  for (std::string name : {"img/logo.png", "/img/logo.png", "\\img\\logo.png", "IMG/Logo.PNG", "\\img/logo.png"})
    EXPECT_EQ(c.GetProperty_ResourceData(name), logo) << name;
  for (std::string name : {"//img/logo.png", "img/logo", "logo.png", ""})
    EXPECT_EQ(c.GetProperty_ResourceData(name), nullptr) << name;
}

// Works out the expected tag separately from the catalog: the MD5 digest of the data in Base64.
std::string Md5Base64(std::string_view data) {
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  // The 16 digest bytes become 24 characters, and EVP_EncodeBlock adds a closing zero byte, so 25
  // of the 32 bytes are used. The length it returns leaves out that zero.
  unsigned char out[32];
  int len = EVP_EncodeBlock(out, digest, 16);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
}

TEST_F(CatalogTest, EntityTagsOnlyBelowOneMebibyte) {
  // One byte short of 1 MiB, the largest size that still gets a tag. The changed byte keeps the
  // content from being a plain run of a single letter.
  std::string below(1048575, 'a');
  below[12345] = 'b';
  // Exactly 1 MiB, the first size without a tag. Only the tag is left out; size and content must
  // still be complete.
  std::string at(1048576, 'c');
  TGlobalCatalogSource g;
  g.RequiresPXD = false;
  TResourcePackageWriter w(PackageFile());
  w.AddSection("GlobalCatalog", EncodeGlobalCatalog(g));
  w.AddResource("below.bin", ".bin", below);
  w.AddResource("at.bin", ".bin", at);
  w.AddResource("empty.txt", ".txt", "");
  w.Finish();
  TCatalog c;
  c.Initialize();
  ASSERT_NE(c.GetProperty_ResourceData("below.bin"), nullptr);
  EXPECT_EQ(c.GetProperty_ResourceData("below.bin")->ETag(), Md5Base64(below));
  EXPECT_EQ(c.GetProperty_ResourceData("below.bin")->View(), below);
  EXPECT_EQ(c.GetProperty_ResourceData("at.bin")->ETag(), "");
  EXPECT_EQ(c.GetProperty_ResourceData("at.bin")->DataSize(), 1048576);
  EXPECT_EQ(c.GetProperty_ResourceData("at.bin")->View(), at);
  // Empty data still has a tag, the digest of no bytes, and so differs from a resource that is too
  // large for one.
  EXPECT_EQ(c.GetProperty_ResourceData("empty.txt")->ETag(), "1B2M2Y8AsgTpgAmY7PhCfg==");
  // The same rule for a resource that owns its bytes.
  TResourceData owned("x", ".bin", std::string_view(below), 0);
  EXPECT_FALSE(owned.SharedMem());
  EXPECT_EQ(owned.ETag(), Md5Base64(below));
  std::string saved = Tmp / "saved.bin";
  owned.SaveToFile(saved);
  EXPECT_EQ(ReadFile(saved), below);
}

TEST_F(CatalogTest, ResourceFolderScanRecordsRelativePaths) {
  // The files cover a subfolder, a hidden name and a deeper path. The empty folder is there
  // because only files may be recorded.
  WriteFile(Root + "/_QuarnResources/img/logo.png", "x");
  WriteFile(Root + "/_QuarnResources/.hidden", "x");
  WriteFile(Root + "/_QuarnResources/Private/Init/Firebird_CreateTables.sql", "x");
  fs::create_directories(Root + "/_QuarnResources/emptydir");
  TCatalog c;
  c.LoadResourceFiles();
  for (std::string name : {"img\\logo.png", "img/logo.png", "/img/logo.png", ".hidden",
                           "Private/Init/Firebird_CreateTables.sql"})
    EXPECT_TRUE(c.ResourceFileExists(name)) << name;
  // Folders are not files, and a bare file name does not find a file that lies in a subfolder.
  EXPECT_FALSE(c.ResourceFileExists("img"));
  EXPECT_FALSE(c.ResourceFileExists("emptydir"));
  EXPECT_FALSE(c.ResourceFileExists("logo.png"));
}

// ---------------------------------------------------------------------------------------
// What other subsystems plug in.

TEST_F(CatalogTest, ServicesBuildLocalesBundlesAndTemplates) {
  WriteFullPackage(PackageFile());
  std::vector<std::string> bundlesMade, templatesMade;
  std::string pdfCharset;
  TCatalogServices services;
  // The return value tells the catalog whether the locale could be read. The callback recognises
  // the resource by its content, so the test also proves that the right bytes were handed over.
  services.LoadLocale = [](TLocaleInfo& locale, const TResourceData& resource) {
    if (resource.View() == "<locale/>") {
      locale.SetLanguage("nl");
      return true;
    }
    locale.SetLanguage("de");
    return resource.View() == "<locale de/>";
  };
  // The callback receives the resource and returns the finished bundle. The catalog files it under
  // the part of the name after the prefix and without the extension: "imagebundle_Main.DAT"
  // becomes "Main".
  services.CreateImageBundle = [&](TCatalog&, const TResourceData& resource) -> std::unique_ptr<TObject> {
    bundlesMade.push_back(resource.Name);
    return std::make_unique<TObject>();
  };
  services.LoadDocumentTemplate = [&](TCatalog&, TWebDocumentData& doc, const TResourceData& resource,
                                      TObject* bundle) -> std::unique_ptr<TObject> {
    // Records the document, the resource and whether a bundle came along, joined into one string
    // so that a single comparison checks them together.
    templatesMade.push_back(doc.Name + ":" + resource.Name + ":" + (bundle ? "bundle" : "none"));
    return std::make_unique<TObject>();
  };
  services.SetPDFTextCharSet = [&](std::string_view charset) { pdfCharset = charset; };
  // The hooks must be installed before Initialize, because locales, bundles and templates are
  // built during the start.
  CatalogServices = services;
  TCatalog c;
  c.Initialize();
  EXPECT_EQ(pdfCharset, "iso-8859-1");
  // The language set while reading the default locale becomes the default language of the catalog,
  // in place of the "en" it has without this service.
  EXPECT_EQ(c.DefaultLanguage, "nl");
  ASSERT_NE(c.GetProperty_LocaleInfo(""), nullptr);
  // An empty name stands for the default locale, and both names must give the same object.
  EXPECT_EQ(c.GetProperty_LocaleInfo(""), c.GetProperty_LocaleInfo("DefaultLocale"));
  ASSERT_NE(c.GetProperty_LocaleInfo("de_DE"), nullptr);
  EXPECT_EQ(c.GetProperty_LocaleInfo("de_DE")->Language(), "de");
  EXPECT_EQ(c.GetProperty_LocaleInfo("fr_FR"), nullptr);  // no resource for it
  EXPECT_EQ(bundlesMade, std::vector<std::string>{"imagebundle_Main.DAT"});
  EXPECT_NE(c.GetProperty_ImageBundle("Main"), nullptr);
  // PartList names the template PartList.xml, which the package does not hold, so the callback
  // runs for EditPart only. No bundle matches that document, hence "none".
  EXPECT_EQ(templatesMade, std::vector<std::string>{"EditPart:EditPart.xml:none"});
  EXPECT_NE(c.GetProperty_FormData("EditPart")->Template, nullptr);
  EXPECT_EQ(c.GetProperty_NavigatorImages(), nullptr);  // no "Navigator_Styles" bundle resource
}

TEST_F(CatalogTest, DefaultDatabaseCheck) {
  struct Case {
    bool requiresCheck;
    int outcome;  // 0 connects, 1 reports not connected, 2 raises
    std::string message;
  };
  // The second row would fail if the connection were tried, so its success shows that the check is
  // skipped when it is not required. An empty message stands for a start that must succeed.
  const std::vector<Case> cases = {
      {true, 0, ""},
      {false, 1, ""},
      {true, 1, "Unable to connect to the Firebird database server; the XApp will now terminate"},
      {true, 2,
       "Unable to connect to the Firebird database server; the XApp will now terminate. EPVXException - login "
       "with *** refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.outcome);
    WriteFile(Tmp / "system.node", "[General]\nWindowsPassword=pw-9\n", 0600);
    TGlobalCatalogSource g;
    g.RequiresPXD = tc.requiresCheck;
    g.DBName = "db.fdb";
    TResourcePackageWriter w(PackageFile());
    w.AddSection("GlobalCatalog", EncodeGlobalCatalog(g));
    // Placed after the global section, so finding it later proves that loading went on once the
    // check was done.
    w.AddResource("after.txt", ".txt", "x");
    w.Finish();
    int calls = 0;
    TCatalogServices services;
    services.CheckDefaultConnection = [&](const TDBConnectorSettings& settings) {
      ++calls;
      // The check must see finished settings: the database name from the package and the password
      // from the node file already in place.
      EXPECT_EQ(settings.DBName, "db.fdb");
      EXPECT_EQ(settings.DBPassword, "pw-9");
      // The password is put into the error text on purpose. The catalog has to replace it with ***
      // before it raises or logs the message.
      if (tc.outcome == 2) RaiseError("login with pw-9 refused");
      return tc.outcome == 0;
    };
    CatalogServices = services;
    TCatalog c;
    if (tc.message.empty()) {
      c.Initialize();
      EXPECT_NE(c.GetProperty_ResourceData("after.txt"), nullptr);
    } else {
      try {
        c.Initialize();
        ADD_FAILURE() << "the start did not fail";
      } catch (const EPVXException& e) {
        EXPECT_EQ(e.Message(), tc.message);
        EXPECT_EQ(e.LogLevel, llFatal);
      }
      bool logged = false;
      for (const auto& e : Recorder->Snapshot()) {
        // The logged text must begin with the expected message. The recorder also holds earlier
        // cases, but the longer message of the last row cannot be met by the shorter one logged
        // before it.
        if (e.Level == llFatal && e.Text.find(tc.message) == 0) logged = true;
        EXPECT_EQ(e.Text.find("pw-9"), std::string::npos);
      }
      EXPECT_TRUE(logged);
    }
    EXPECT_EQ(calls, tc.requiresCheck ? 1 : 0);
  }
}

TEST_F(CatalogTest, ApacheCommandModeReadsOnlyTheGlobalData) {
  SetHost(rmApacheCmd);
  TResourcePackageWriter w(PackageFile());
  // Stored ahead of the global section, to check that entries on either side of it are left out in
  // this mode.
  w.AddResource("before.txt", ".txt", "x");
  TGlobalCatalogSource g;
  g.XAppTitle = "Cmd";
  g.RequiresPXD = true;
  w.AddSection("GlobalCatalog", EncodeGlobalCatalog(g));
  w.AddSection("XAPPGUID", EncodeXAppGUID(cGUID));
  w.AddResource("after.txt", ".txt", "x");
  w.Finish();
  int calls = 0;
  TCatalogServices services;
  // Counts the call and reports no connection. Since the check is required by the package, a call
  // would also make the start fail.
  services.CheckDefaultConnection = [&](const TDBConnectorSettings&) { return ++calls, false; };
  CatalogServices = services;
  TCatalog c;
  c.Initialize();
  EXPECT_EQ(c.XAppTitle, "Cmd");
  EXPECT_EQ(calls, 0);
  // The identifier section follows the global data and is not read, so the field stays empty.
  EXPECT_EQ(c.XAppGUID, "");
  EXPECT_EQ(c.ResourceDataList.size(), 0u);
}

// ---------------------------------------------------------------------------------------
// Damaged packages.

void ExpectStartFails(const std::string& messagePart1, const std::string& messagePart2) {
  TCatalog c;
  try {
    c.Initialize();
    ADD_FAILURE() << "a damaged package was accepted";
  } catch (const EPVXException& e) {
    EXPECT_EQ(e.LogLevel, llFatal);
    EXPECT_NE(e.Message().find(messagePart1), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find(messagePart2), std::string::npos) << e.Message();
  }
}

TEST_F(CatalogTest, MissingPackageFailsTheStart) {
  ExpectStartFails("PXR file \"" + PackageFile() + "\" not found! The XApp will now terminate", "");
  // A failed catalog stays failed, even when the package appears later.
  TCatalog c;
  EXPECT_THROW(c.Initialize(), EPVXException);
  WriteFullPackage(PackageFile());
  // The package is complete by now, but the catalog that failed before must throw again. Starting
  // anew takes a new object, as the next lines show.
  EXPECT_THROW(c.Initialize(), EPVXException);
  TCatalog fresh;
  EXPECT_NO_THROW(fresh.Initialize());
  // A second call on a loaded catalog must be harmless.
  EXPECT_NO_THROW(fresh.Initialize());
  bool logged = false;
  for (const auto& e : Recorder->Snapshot())
    if (e.Level == llFatal && e.Text.find("not found! The XApp will now terminate") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(CatalogTest, TruncatedPackageIsRefusedAtEveryLength) {
  WriteFullPackage(PackageFile());
  const std::string full = ReadFile(PackageFile());
  // Guards the loop below: a package that came out nearly empty would leave too few lengths to
  // prove anything.
  ASSERT_GT(full.size(), 1000u);
  std::vector<std::string> saved;
  auto& appenders = Logger().Appenders();
  // The file appenders would write one line per attempt; keep them out meanwhile.
  auto logFile = appenders.UnRegisterAppender("PolvexLogFile");
  auto debugOut = appenders.UnRegisterAppender("PolvexDebugOut");
  // Cuts the file at each length from zero up to one byte short of the whole, so the end falls
  // inside counts, strings, sizes and data alike. None of these may load, and each must give the
  // proper error instead of reading past the end.
  for (size_t length = 0; length < full.size(); ++length) {
    WriteFile(PackageFile(), std::string_view(full).substr(0, length));
    TCatalog c;
    try {
      c.Initialize();
      ADD_FAILURE() << "a package cut to " << length << " bytes was accepted";
    } catch (const EPVXException& e) {
      // Searching backwards from position 0 can only match at the very start, so this tests for a
      // prefix.
      EXPECT_EQ(e.Message().rfind("Resource package \"" + PackageFile() + "\" is damaged: ", 0), 0u) << e.Message();
    }
  }
  // The pointer is null when no such appender was registered, and then there is nothing to put
  // back.
  if (logFile) appenders.RegisterAppender(std::move(logFile));
  if (debugOut) appenders.RegisterAppender(std::move(debugOut));
  // The whole package still loads.
  WriteFile(PackageFile(), full);
  TCatalog c;
  EXPECT_NO_THROW(c.Initialize());
}

TEST_F(CatalogTest, DamagedSectionIsNamedInTheError) {
  struct Case {
    std::string section;
    std::string data;
    std::string detail;
  };
  std::string global = EncodeGlobalCatalog(TGlobalCatalogSource{});
  // Builds a global section that ends with the given MIME count. With default values the tail from
  // that count onwards is ten items of four bytes each, 40 in total, since an empty string or list
  // takes only its length. A change to the encoding after the count must be carried over to this
  // sum.
  auto withMimeCount = [&](int32_t count) {
    TGlobalCatalogSource g;
    std::string bytes = EncodeGlobalCatalog(g);
    // The MIME count sits right after the IE6 flag; rebuild the section up to it instead.
    TPackageSectionWriter w;
    size_t mimeAt = bytes.size() - (4 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4);
    w.WriteRaw(std::string_view(bytes).substr(0, mimeAt));
    w.WriteInteger(count);
    return w.Data();
  };
  std::string table = TableSection();
  std::string doc = DocumentSection();
  // A section that stops right after the application type. The error must be about the value 9 and
  // not about the missing rest, so the range has to be checked as soon as the value is read.
  TPackageSectionWriter badType;
  badType.WriteString("t");
  badType.WriteString("c");
  badType.WriteInteger(9);  // no such application type
  // The section name must appear in the message for cut sections, and the exact reason for bad
  // values. For the identifier, the bytes hold a length of 16, lowest byte first, followed by only
  // three characters; its size is passed explicitly because the zero bytes would end the literal
  // early.
  const std::vector<Case> cases = {
      {"GlobalCatalog", global.substr(0, global.size() - 3), "section GlobalCatalog"},
      {"GlobalCatalog", withMimeCount(0x7FFFFFFF), "MIME type count"},
      {"GlobalCatalog", withMimeCount(-1), "is negative"},
      {"GlobalCatalog", badType.Data(), "XAppType 9 is not one of 0 to 3"},
      {"TableCatalog", table.substr(0, table.size() / 2), "section TableCatalog"},
      {"DocumentCatalog", doc.substr(0, doc.size() - 1), "section DocumentCatalog"},
      {"PageCatalog", PageSection().substr(0, 30), "section PageCatalog"},
      {"ModuleCatalog", ModuleSection().substr(0, 10), "section ModuleCatalog"},
      {"ThemeData", ThemeSection().substr(0, 9), "section ThemeData"},
      {"XAPPGUID", std::string("\x10\0\0\0abc", 7), "a string of 16 bytes needs 16 bytes but only 3 remain"},
      {"JavaScriptFilesInfo", ScriptFilesSection().substr(0, 40), "section JavaScriptFilesInfo"},
      {"PackagesConfig", PackagesSection().substr(0, 20), "section PackagesConfig"},
      {"Locales", std::string("\x05\0\0\0", 4), "section Locales"},
      {"LocalConstsBrowserA", LocalConstsSection(true, true, "s").substr(0, 12), "section LocalConstsBrowserA"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.section + ": " + tc.detail);
    TResourcePackageWriter w(PackageFile());
    TGlobalCatalogSource g;
    g.RequiresPXD = false;
    // The other sections need valid global data ahead of them. When the global section itself is
    // under test it is added only once, in its damaged form.
    if (tc.section != "GlobalCatalog") w.AddSection("GlobalCatalog", EncodeGlobalCatalog(g));
    w.AddSection(tc.section, tc.data);
    w.Finish();
    ExpectStartFails("Resource package \"" + PackageFile() + "\" is damaged: ", tc.detail);
  }
}

TEST(PackageEntries, CorruptTablesAreRefused) {
  struct Case {
    std::function<void(TPackageSectionWriter&)> build;
    std::string detail;
  };
  // An entry is a name, an extension, a data size and the data, and the table starts with the
  // number of entries. A first byte of 1 marks a section and 2 a debug module, which the message
  // must turn into words. The rows break these parts one after the other, up to an entry that ends
  // where its size should be.
  const std::vector<Case> cases = {
      {[](TPackageSectionWriter&) {}, "entry table: an integer needs 4 bytes but only 0 remain"},
      {[](TPackageSectionWriter& w) { w.WriteInteger(-1); }, "entry table: entry count -1 is negative"},
      {[](TPackageSectionWriter& w) { w.WriteInteger(2); }, "entry count 2 does not fit in the 0 bytes"},
      {[](TPackageSectionWriter& w) {
         w.WriteInteger(1);
         w.WriteInteger(50);
         w.WriteRaw(std::string(10, 'x'));
       },
       "entry table: a string of 50 bytes needs 50 bytes but only 10 remain"},
      {[](TPackageSectionWriter& w) {
         w.WriteInteger(1);
         w.WriteString("a");
         w.WriteString("");
         w.WriteInteger(-1);
       },
       "resource a (entry 1 of 1): the data size -1 is negative"},
      {[](TPackageSectionWriter& w) {
         w.WriteInteger(1);
         w.WriteString("a");
         w.WriteString("");
         w.WriteInteger(9);
         w.WriteRaw("xyz");
       },
       "resource a (entry 1 of 1): 9 data bytes needs 9 bytes but only 3 remain"},
      {[](TPackageSectionWriter& w) {
         w.WriteInteger(2);
         w.WriteString("\x01X");
         w.WriteString("");
         w.WriteInteger(0);
         // The literal is split because d and b are hexadecimal digits: written in one piece they
         // would become part of the escape.
         w.WriteString("\x02" "dbg");
         w.WriteString(".js");
         w.WriteInteger(1);
       },
       "debug module dbg (entry 2 of 2): 1 data bytes needs 1 bytes but only 0 remain"},
      {[](TPackageSectionWriter& w) {
         w.WriteInteger(1);
         w.WriteString("\x01X");
         w.WriteString("");
         w.WriteRaw("ab");
       },
       "section X (entry 1 of 1): an integer needs 4 bytes but only 2 remain"},
  };
  for (const auto& tc : cases) {
    TPackageSectionWriter w;
    tc.build(w);
    try {
      // The file name is only a label for the message; the bytes are parsed from memory.
      ParsePackageEntries(w.Data(), "p.Pxr");
      ADD_FAILURE() << tc.detail;
    } catch (const EPVXException& e) {
      EXPECT_EQ(e.Message().rfind("Resource package \"p.Pxr\" is damaged: ", 0), 0u) << e.Message();
      EXPECT_NE(e.Message().find(tc.detail), std::string::npos) << e.Message();
    }
  }
  // Bytes after the last entry are left alone.
  TPackageSectionWriter w;
  w.WriteInteger(1);
  w.WriteString("a");
  w.WriteString("");
  w.WriteInteger(1);
  w.WriteRaw("zTRAIL");
  auto entries = ParsePackageEntries(w.Data(), "p.Pxr");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Name, "a");
  EXPECT_EQ(entries[0].Data, "z");
  // The data begins after 4 bytes of entry count, 4 + 1 for the name "a", 4 for the empty
  // extension and 4 for the size: 17 in total.
  EXPECT_EQ(entries[0].DataOffset, 17);
}

// ---------------------------------------------------------------------------------------
// The packer and the sources we ship.

std::string SourceFolder() { return QUARN_SOURCE_ROOT; }

TEST_F(CatalogTest, ShippedSourcesMakeAWorkingPackage) {
  std::string manifest = SourceFolder() + "/resources/package/Quarn.manifest";
  ASSERT_TRUE(fs::exists(manifest)) << manifest;
  // Runs the real manifest through the packer and loads the result, so an error in the shipped
  // files shows up here and not at a server start.
  PackResources(manifest, PackageFile());
  // Nothing of the write is left beside the package.
  for (const auto& e : fs::directory_iterator(fs::path(PackageFile()).parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".quarn-"), std::string::npos) << e.path();
  // The shipped ini file is copied into the root because the catalog looks for it there. Its
  // settings are thereby tested together with the package.
  WriteFile(Root + "/Quarn.ini", ReadFile(SourceFolder() + "/resources/Quarn.ini"));
  SetHost(rmMaster);
  TCatalog c;
  c.Initialize();
  EXPECT_EQ(c.XAppTitle, "Quarn");
  EXPECT_EQ(c.XAppBrowserCharSet, "utf-8");
  EXPECT_EQ(c.XAppType, xtApachePlugin);
  EXPECT_EQ(c.GetRunMode(), rmPlugIn);
  EXPECT_EQ(c.XAppGUID.size(), 36u);
  // Shipped as false, so a new installation starts without a database connection.
  EXPECT_FALSE(c.RequiresPXD());
  EXPECT_EQ(c.DefaultBaseURL(), "/quarn/");
  EXPECT_EQ(c.GetMIMEType("css"), "text/css");
  EXPECT_EQ(c.GetMIMEType("svg"), "image/svg+xml");
  ASSERT_NE(c.GetProperty_ResourceData("Styles/Quarn.css"), nullptr);
  EXPECT_EQ(c.GetProperty_ResourceData("Styles/Quarn.css")->FileExt, ".css");
  // Compared with the file on disk, which shows that the packer stores the content unchanged.
  EXPECT_EQ(c.GetProperty_ResourceData("Styles/Quarn.css")->View(),
            ReadFile(SourceFolder() + "/resources/package/files/Styles/Quarn.css"));
  EXPECT_NE(c.GetProperty_ResourceData("robots.txt"), nullptr);
  EXPECT_EQ(c.DefaultDBConnector.DBPassword, "");
  int64_t limit = 0;
  EXPECT_TRUE(c.PostLimits.GetLimit("upl", limit));
  EXPECT_EQ(limit, 5242880);
  EXPECT_FALSE(c.HasPlugins);
}

TEST_F(CatalogTest, PackerRefusesBadManifests) {
  struct Case {
    std::string manifest;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"[GlobalCatalog]\nXAppTittle=x\n", "[GlobalCatalog] XAppTittle: unknown setting"},
      {"[GlobalCatalog]\nDBPassword=secret\n", "a password does not belong in the package"},
      {"[GlobalCatalog]\nHttpPort=eighty\n", "HttpPort: \"eighty\" is not an integer"},
      {"[GlobalCatalog]\nXAppType=xtNone\n", "XAppType"},
      {"[GlobalCatalog]\nUseCompression=maybe\n", "is not 0 or 1"},
      {"[GlobalCatalog]\nPageMargins=1,2\n", "PageMargins"},
      {"[XAPPGUID]\nGUID=short\n", "not a 36-character identifier"},
      {"[Resources]\nFolder=nowhere\n", "is not a folder"},
      {"[MIMETypes]\njust-a-line\n", "expected extension=MIME type"},
  };
  // Each manifest holds one mistake. The message has to name the manifest as well as the fault, so
  // the person packing can find the place.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.detail);
    std::string manifest = Tmp / "bad.manifest";
    WriteFile(manifest, tc.manifest);
    try {
      PackResources(manifest, Tmp / "out.Pxr");
      ADD_FAILURE() << "accepted";
    } catch (const EPVXException& e) {
      EXPECT_NE(e.Message().find("Resource manifest \"" + manifest + "\""), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find(tc.detail), std::string::npos) << e.Message();
      // The rejected password must not be repeated in the message, which names only the setting.
      EXPECT_EQ(e.Message().find("secret"), std::string::npos);
    }
    // A refused manifest must leave no package behind, not even a partial one.
    EXPECT_FALSE(fs::exists(Tmp / "out.Pxr"));
  }
}

TEST_F(CatalogTest, PackerWritesEveryManifestPart) {
  // The folder names in the manifest are relative to the manifest itself, so "files" means
  // src/files and not a folder below the working directory.
  std::string folder = Tmp / "src";
  WriteFile(folder + "/files/a/b.txt", "bee");
  WriteFile(folder + "/files/top.js", "top");
  WriteFile(folder + "/debug/pvx_xapp.js", "dbg");
  // Besides plain values the text holds cases that need care: a quoted title, a header that
  // contains an equals sign and quotes, an extension with a dot, and a list of locales with a
  // blank item.
  WriteFile(folder + "/q.manifest",
            "[GlobalCatalog]\nXAppTitle=\"Quoted Title\"\nXAppType=2\nRequiresPXD=no\nPageMargins=5,6,7,8\n"
            "XAppVersion=1.2.3.4\nTextureImage=t.png,repeat-x,Left,Top,40\n"
            "[HTMLHeaders]\n1=<meta name=\"a\">\n2=<meta b>\n"
            "[MIMETypes]\n.TXT=text/plain\n"
            "[Theme Dark]\nColors.Color1=$000000\n"
            "[Package core]\nkey=value\n"
            "[Locales]\nNames=en_US, ,de_DE\n"
            "[Resources]\nFolder=files\n[DebugModules]\nFolder=debug\n");
  PackResources(folder + "/q.manifest", PackageFile());
  TCatalog c;
  c.Initialize();
  EXPECT_EQ(c.XAppTitle, "Quoted Title");
  // The type was given as the number 2 in the manifest.
  EXPECT_EQ(c.XAppType, xtIISPlugin);
  EXPECT_EQ(c.PageMargins().Bottom, 8);
  EXPECT_EQ(c.XAppVersion.Build, 4);
  EXPECT_EQ(c.Background.TextureImage.Transparency, 40);
  ASSERT_EQ(c.HTMLHeaders.Count(), 2);
  // Only the first equals sign separates the key from the value, and the quotes inside the header
  // are kept.
  EXPECT_EQ(c.HTMLHeaders[0], "<meta name=\"a\">");
  // The manifest says ".TXT"; the dot is dropped when packing.
  EXPECT_EQ(c.GetMIMEType("TXT"), "text/plain");
  ASSERT_NE(c.GetProperty_Theme("Dark"), nullptr);
  // The words after "Theme" and "Package" in a section title become the names under which the
  // entries are found.
  EXPECT_EQ(c.GetProperty_Theme("Dark")->Data[0], "Colors.Color1=$000000");
  ASSERT_NE(c.GetPackageConfig("core"), nullptr);
  // The blank item between the two commas is left out.
  EXPECT_EQ(c.Locales().Count(), 2);
  ASSERT_NE(c.GetProperty_ResourceData("a/b.txt"), nullptr);
  // The path below the folder becomes the name of the resource, and either slash finds it.
  EXPECT_EQ(c.GetProperty_ResourceData("a\\b.txt")->View(), "bee");
  EXPECT_EQ(c.GetProperty_ResourceData("a\\b.txt")->FileExt, ".txt");
  ASSERT_NE(c.GetProperty_BrowserDebugModule("pvx_xapp.js"), nullptr);
  EXPECT_EQ(c.GetProperty_ResourceData("pvx_xapp.js"), nullptr);
}

// ---------------------------------------------------------------------------------------
// Ini reading and the page helpers.

TEST(IniFileReader, ReadsTheWayTheSettingsFilesAreWritten) {
  TIniFileReader ini;
  // The text opens with a UTF-8 byte order mark, which must not become part of the first section
  // name. It also mixes both kinds of line end and has none after the last line.
  ini.SetText("\xEF\xBB\xBF[One]\r\nA = 1\r\n; comment\r\nb=\"quoted value\"\r\na=2\r\nlone line\r\n"
              "[two]\nX=$10\nY=0x20\nZ=yes\nW=abc\n[ONE]\nc=3");
  EXPECT_EQ(ini.ReadString("one", "a"), "1");  // the first occurrence wins
  EXPECT_EQ(ini.ReadString("ONE", "B"), "quoted value");
  EXPECT_EQ(ini.ReadString("one", "c"), "3");  // a section named twice continues
  EXPECT_EQ(ini.ReadString("one", "missing", "dflt"), "dflt");
  // Both $ and 0x introduce hexadecimal numbers, so $10 is 16 and 0x20 is 32.
  EXPECT_EQ(ini.ReadInteger("two", "X", 0), 16);
  EXPECT_EQ(ini.ReadInteger("two", "Y", 0), 32);
  // Text that is no number gives the default of the caller.
  EXPECT_EQ(ini.ReadInteger("two", "W", -5), -5);
  EXPECT_TRUE(ini.ReadBool("two", "Z", false));
  // A number other than zero counts as true, in hexadecimal notation as well.
  EXPECT_TRUE(ini.ReadBool("two", "X", false));
  TStringList lines;
  ini.ReadSectionValues("One", lines);
  // The repeated key is left out, quotes are removed and the comment is gone, but the line without
  // a separator is kept. ReadSection below lists keys only and so drops that line; it also
  // replaces what the list held before.
  EXPECT_EQ(lines.Text(), "A=1\r\nb=quoted value\r\nlone line\r\nc=3\r\n");
  ini.ReadSection("One", lines);
  EXPECT_EQ(lines.Text(), "A\r\nb\r\nc\r\n");
  TIniFileReader raw;
  raw.StripQuotes = false;
  raw.SetText("[s]\nk='a'\n");
  EXPECT_EQ(raw.ReadString("s", "k"), "'a'");
  // Opening a path that does not exist is no error in itself; the caller has to ask.
  EXPECT_FALSE(TIniFileReader("/nonexistent/x.ini").Exists());
}

TEST(PageData, SubformEntriesAndParameterLists) {
  struct Case {
    std::string state;
    std::vector<std::string> expected;  // instance|class|location|parameters
  };
  // The rows cover an entry that is never closed, entries joined by "I", and quotes given as they
  // are or as %22. Parameters come out in reverse order: "a=1","b=2" is listed as "b=2","a=1".
  const std::vector<Case> cases = {
      {"(Main:TMainForm!Body!\"x=1\")", {"Main|TMainForm|Body|\"x=1\""}},
      {"(Body", {"Body|Body||"}},
      {"(A!L1)I(B:TB!L2!\"a=1\",\"b=2\")", {"A|A|L1|", "B|TB|L2|\"b=2\",\"a=1\""}},
      {"(A!L!%22k=v%22)", {"A|A|L|\"k=v\""}},
      {"", {}},
  };
  for (const auto& tc : cases) {
    TPageData page("P");
    page.State = tc.state;
    // The list is built from State on request, so State has to be set first.
    page.BuildSubformsList();
    std::vector<std::string> got;
    for (const auto& s : page.Subforms)
      got.push_back(s->FormInstanceName + "|" + s->FormClassName + "|" + s->Location + "|" + s->ParameterStr);
    EXPECT_EQ(got, tc.expected) << tc.state;
  }
  TPageSubformParameters params;
  // Blanks around the items and around the equals sign are dropped. "A=3" finds the existing "a"
  // and changes its value but not the spelling of its name, and the later item is listed first.
  EXPECT_TRUE(params.AddList(" \"a=1\" , \"b = 2\",\"A=3\""));
  EXPECT_EQ(params.AsString(), "\"b=2\",\"a=3\"");
  TPageSubformParameters broken;
  // Text other than a comma between two items stops the reading. The result is false, but what was
  // read up to that point stays in the list.
  EXPECT_FALSE(broken.AddList("\"a=1\" x \"b=2\""));
  EXPECT_EQ(broken.AsString(), "\"a=1\"");
  TPageSubformParameters escaped;
  EXPECT_TRUE(escaped.AddList("\"a\\=b=c\\\"d\""));
  ASSERT_EQ(escaped.Items.size(), 1u);
  // An escaped equals sign does not end the name and an escaped quote does not end the value. The
  // backslashes themselves are kept in both.
  EXPECT_EQ(escaped.Items[0]->Name, "a\\=b");
  EXPECT_EQ(escaped.Items[0]->Value, "c\\\"d");
}

TEST(Helpers, NormalizingAndVirtualFolders) {
  // One leading slash of either kind is removed and the other forward slashes become backslashes.
  // This is the form in which resource names are compared.
  EXPECT_EQ(NormalizeResourceURL("/a/b/c.png"), "a\\b\\c.png");
  EXPECT_EQ(NormalizeResourceURL("\\\\a"), "\\a");
  EXPECT_EQ(NormalizeResourceURL(""), "");
  struct Case {
    std::string url, folder;
    bool matches;
  };
  // The folder must cover whole path parts, so "/reportsx" is outside "/reports". Slashes at
  // either end of the folder make no difference, nor does case. An empty folder matches only an
  // empty URL; otherwise it would claim every request.
  for (const auto& tc : std::vector<Case>{{"/reports", "/reports", true},
                                          {"reports/x?y=1", "/reports", true},
                                          {"/Reports?x", "reports", true},
                                          {"/reportsx", "/reports", false},
                                          {"/reports/x", "/reports/", true},
                                          {"/reports", "reports/", true},
                                          {"/reportsx", "/reports/", false},
                                          {"/rep", "/reports", false},
                                          {"", "", true},
                                          {"/x", "", false}})
    EXPECT_EQ(URLMatchesVirtualFolder(tc.url, tc.folder), tc.matches) << tc.url << " " << tc.folder;
  // Packages store 0 for allowed and 1 for forbidden. Other numbers, negative ones included, are
  // taken as automatic rather than refused.
  EXPECT_EQ(BrowserCachingStyleFromPackage(0), bcsAllowed);
  EXPECT_EQ(BrowserCachingStyleFromPackage(1), bcsForbidden);
  EXPECT_EQ(BrowserCachingStyleFromPackage(2), bcsAuto);
  EXPECT_EQ(BrowserCachingStyleFromPackage(-3), bcsAuto);
}

}  // namespace
}  // namespace quarn
