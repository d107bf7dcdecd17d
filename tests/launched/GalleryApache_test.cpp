// The control library as a browser gets it: the stand-alone launcher, a real Apache and
// mod_quarn on the test catalog of tests/gallery (packed at build time), its tables in an
// embedded Firebird database named through the alias "QuarnGallery".
//
// The form "Gallery" holds every form control (composites with their parts) above the rows
// of the gallery table, among them hostile ones. The fetched fragment is checked as text
// (the navigator bar, the calendar, check boxes, radio groups, lookups, the movie's markup),
// then opened in headless Chromium with script on: nothing from data runs or becomes an
// element or event attribute, the edits hold the stored texts, links with a script scheme
// are text and no password reaches the page. Paging, the parametric lookup, the blob picture
// and the navigator's images are asked for through the same server.
//
// The report "GalleryReport" holds every report control: checked with qpdf, read back with
// pdftotext and drawn with pdftoppm. The screenshot, the pages' pictures and the fetched
// texts are written to the test's output folder (GalleryApache_output in the working folder).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/BuildPaths.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;

// Runs a program (no shell) with its output into `AOutputFile`; the exit code, -1 when it
// could not run.
int RunProgram(const std::vector<std::string>& AArgs, const std::string& AOutputFile, std::string& AOutput) {
  std::vector<std::string> args = AArgs;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int out = ::open(AOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  AOutput = test_support::ReadFile(AOutputFile);
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const std::string& AName) {
  std::string ignored;
  return RunProgram({"sh", "-c", "command -v " + AName}, "/dev/null", ignored) == 0;
}

// The rows of the gallery table. Rows 2 to 4 carry what a page must never turn into markup
// or script; rows 5 to 25 are plain, with no date.
struct TRow {
  int Id;
  std::string Txt, Pwd, Memo, Link, PicUrl;
};

const std::vector<TRow>& Rows() {
  static const std::vector<TRow> rows = [] {
    std::vector<TRow> r = {
        {1, "plain & <text>", "s3cretPW01", "line one\nline two", "Example#http://example.org/x?a=1&b=2",
         "Images/QuarnLogo.svg"},
        {2, "\"><script>document.title='pwned2'</script>", "s3cretPW02",
         "</textarea><script>document.title='pwned3'</script>", "Click#javascript:document.title='pwned4'",
         "javascript:document.title='pwned9'"},
        {3, "\" onerror=\"document.title='pwned5'\" x=\"", "s3cretPW03", "<img src=x onerror=\"document.title='p6'\">",
         "javascript:document.title='pwned7'", "x\" onerror=\"document.title='pwned8'"},
        {4, "<b onmouseover=alert(1)>bold</b>", "s3cretPW04", "a&amp;b", "Odd# JaVa\tScRiPt:alert(8)",
         " jAvAsCrIpT:alert(11)"},
    };
    for (int id = 5; id <= 25; ++id)
      r.push_back({id, "Row " + std::to_string(id), "s3cretPW" + std::to_string(id), "memo " + std::to_string(id),
                   "", ""});
    return r;
  }();
  return rows;
}

// The label of lookup row `AId`; row 3 is hostile, so that it is among the first 50.
std::string LookupLabel(int AId) {
  if (AId == 3) return "\"><script>document.title='pwned10'</script>";
  char buf[16];
  std::snprintf(buf, sizeof buf, "Entry %02d", AId);
  return buf;
}

std::string SqlText(const std::string& AText) {
  std::string r = "'";
  for (const char c : AText) r += c == '\'' ? std::string("''") : std::string(1, c);
  return r + "'";
}

// A JavaScript string literal of the text that no HTML parser ends early.
std::string JsString(const std::string& AText) {
  std::string r = "\"";
  for (const unsigned char c : AText) {
    if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      r += buf;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r + "\"";
}

size_t Count(const std::string& AText, const std::string& APattern) {
  size_t n = 0;
  for (size_t at = AText.find(APattern); at != std::string::npos; at = AText.find(APattern, at + 1)) ++n;
  return n;
}

size_t CountRegex(const std::string& AText, const std::string& APattern) {
  const std::regex re(APattern);
  return static_cast<size_t>(std::distance(std::sregex_iterator(AText.begin(), AText.end(), re), std::sregex_iterator()));
}

// The test's output folder: screenshots and pages to look at after the run.
std::string OutputFolder() {
  const std::string folder = (fs::current_path() / "GalleryApache_output").string();
  fs::create_directories(folder);
  return folder;
}

class GalleryApacheTest : public test_support::TLaunchedServerTest {
 protected:
  static void SetUpTestSuite() {
    StartSuiteServer([](TLaunchedServer&) { return StartServer(); },
                     fs::exists(QUARN_GALLERY_PACKAGE) && ::access(test_support::cFirebirdIsql, X_OK) == 0);
  }
  void RequireParts() override {
    QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0)
        << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
  }

  static THttpAnswer Form(const std::string& AQuery) { return Server().Get("/quarn/Gallery?cls=form&" + AQuery); }

 private:
  // The system's Firebird tool on a script, as the account the web server's children run
  // as, with their Firebird root and lock folder.
  static bool RunIsql(const std::string& AScript, std::string& AOutput) {
    return Server().RunCatalogScript("gallery", AScript, AOutput);
  }

  // A small red PNG as a Firebird binary literal.
  static std::string PictureLiteral() {
    const std::string png = Server().Folder + "/red.png";
    std::string output;
    if (RunProgram({"convert", "-size", "12x12", "xc:red", png}, Server().Folder + "/convert.out", output) != 0)
      return "NULL";
    const std::string bytes = test_support::ReadFile(png);
    std::string hex = "x'";
    static const char* digits = "0123456789ABCDEF";
    for (const unsigned char c : bytes) {
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    return hex + "'";
  }

  // Empty when the server listens on the catalog with its database; otherwise what failed.
  static std::string StartServer() {
    TLaunchedServer& s = Server();
    fs::copy_file(QUARN_GALLERY_PACKAGE, s.Root + "/Quarn.Pxr", fs::copy_options::overwrite_existing);
    ::chmod((s.Root + "/Quarn.Pxr").c_str(), 0644);
    if (!s.Start()) return "the first start failed";
    s.Stop();
    const std::string folder = s.Folder + "/gallery";
    fs::create_directories(folder);
    if (const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr)
      if (::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return "cannot give the database folder away";
    const std::string database = folder + "/gallery.fdb";
    std::string script = "CREATE DATABASE '" + database +
                         "' USER 'SYSDBA' DEFAULT CHARACTER SET UTF8;\n"
                         "CREATE TABLE GALLERY (ID INTEGER NOT NULL PRIMARY KEY, TXT VARCHAR(400), PWD VARCHAR(100),"
                         " NUM INTEGER, AMOUNT DOUBLE PRECISION, DUE DATE, STAMP TIMESTAMP, FLAG SMALLINT,"
                         " LINK VARCHAR(400), MEMO BLOB SUB_TYPE TEXT, PIC BLOB SUB_TYPE BINARY, PICURL VARCHAR(400),"
                         " CUSTOMER INTEGER);\n"
                         "CREATE TABLE LOOKUP60 (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(200), GRP INTEGER);\n"
                         "COMMIT;\n";
    const std::string picture = PictureLiteral();
    for (const TRow& r : Rows()) {
      const bool first = r.Id == 1;
      script += "INSERT INTO GALLERY (ID, TXT, PWD, NUM, AMOUNT, DUE, STAMP, FLAG, LINK, MEMO, PIC, PICURL, CUSTOMER)"
                " VALUES (" +
                std::to_string(r.Id) + ", " + SqlText(r.Txt) + ", " + SqlText(r.Pwd) + ", " +
                std::to_string(r.Id * 111) + ", " + std::to_string(r.Id) + ".25, " +
                (first ? "'2026-12-13'" : "NULL") + ", '2026-12-" + (r.Id < 10 ? "0" : "") + std::to_string(r.Id) +
                " 00:00:00', " + std::to_string(r.Id % 2) + ", " + (r.Link.empty() ? "NULL" : SqlText(r.Link)) + ", " +
                SqlText(r.Memo) + ", " + (first ? picture : "NULL") + ", " +
                (r.PicUrl.empty() ? "NULL" : SqlText(r.PicUrl)) + ", " + std::to_string(r.Id % 7 + 1) + ");\n";
    }
    for (int id = 1; id <= 60; ++id)
      script += "INSERT INTO LOOKUP60 (ID, NAME, GRP) VALUES (" + std::to_string(id) + ", " + SqlText(LookupLabel(id)) +
                ", " + std::to_string(id % 3) + ");\n";
    script += "COMMIT;\n";
    std::string output;
    if (!RunIsql(script, output)) return "the database could not be made: " + output;
    test_support::WriteFile(s.Data + "/firebird/databases.conf", "QuarnGallery = " + database + "\n");
    ::chmod((s.Data + "/firebird/databases.conf").c_str(), 0644);
    if (!s.Start()) return "the second start failed";
    return {};
  }
};

// An attribute value as the browser reads it.
std::string Unescape(std::string AText) {
  const std::pair<const char*, const char*> entities[] = {
      {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, ch] : entities)
    for (size_t at = AText.find(entity); at != std::string::npos; at = AText.find(entity, at + 1))
      AText.replace(at, std::string(entity).size(), ch);
  return AText;
}

// The instance names of the form's controls with their classes, as the template names them.
std::vector<std::pair<std::string, std::string>> TemplateControls() {
  const std::string text = test_support::ReadFile(std::string(QUARN_SOURCE_ROOT) + "/tests/gallery/files/Gallery.xml");
  std::vector<std::pair<std::string, std::string>> controls;
  const std::regex control("pvx:class=\"(\\w+)\" pvx:name=\"(\\w+)\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), control); it != std::sregex_iterator(); ++it)
    controls.emplace_back((*it)[1].str(), (*it)[2].str());
  return controls;
}

// The part of the page from the element with this id to the end of its list.
std::string ListOf(const std::string& ABody, const std::string& AId) {
  const size_t from = ABody.find("id=\"" + AId + "\"");
  if (from == std::string::npos) return {};
  return ABody.substr(from, ABody.find("</ul>", from) - from);
}

TEST_F(GalleryApacheTest, EveryFormClassWithItsPartsAndTheExactTexts) {
  const THttpAnswer a = Form("PageSize=10");
  test_support::WriteFile(OutputFolder() + "/gallery.html", a.Body);
  ASSERT_EQ(a.Status, 200) << a.Body.substr(0, 3000) << Server().Diagnostics();
  const std::string& p = a.Body;

  // Every class the library offers forms is in the template, and each control of the
  // template (the parts of composites among them) is in the page.
  const std::set<std::string> formClasses = {
      "Button", "CheckBox", "ComboBox", "DateTimeEdit", "TextEdit", "MaskEdit", "Flash", "Image", "TextLabel",
      "ListBox", "PaintBox", "Container", "OptionButton", "Rectangle", "SubForm", "TabControl", "TabButton",
      "DateTimeInplaceButton", "DateTimeInplaceEdit", "Calendar", "CalendarHeader", "CalendarDayThisMonth",
      "CalendarDayOtherMonth", "CalendarDayNames", "CalendarDayToday", "CalendarPrevYear", "CalendarNextYear",
      "CalendarPrevMonth", "CalendarNextMonth", "PopupCalendar", "ComboInplaceButton", "ComboInplaceEdit",
      "PopupListbox", "PopupWindow", "PopupHeader", "PopupWindowContainer", "PopupLabel", "PopupButton",
      "ListBoxItem", "ProgressBar", "ProgressBarProgress", "ProgressBarStatusLabel", "DropDown", "DropContainer",
      "DropButton", "SplitButton", "PopupContainer", "MenuBar", "Menu", "SubMenu", "SubMenuButton",
      "SplitMenuButton", "MenuItem", "MenuSeparator", "SubMenuBar", "Widget", "Repeater", "FileUploader",
      "FileSelectButton", "FileSubmitButton", "FileEdit", "ContainerSet", "ContainerSetRibbon", "ContainerSetPage"};
  EXPECT_EQ(formClasses.size(), 64u);
  std::set<std::string> used;
  for (const auto& [cls, name] : TemplateControls()) {
    used.insert(cls);
    // The navigator's panel takes the form's name in front of its own.
    const std::string id = name == "__NavigationPanel" ? "Gallery_Gallery__NavigationPanel" : "Gallery_" + name;
    EXPECT_TRUE(p.find("id=\"" + id + "\"") != std::string::npos || p.find("id=\"" + id + "_") != std::string::npos)
        << cls << " " << name;
  }
  for (const std::string& cls : formClasses) EXPECT_EQ(used.count(cls), 1u) << cls << " is not in the gallery";

  // The navigator bar: hints and the counter the browser's script fills.
  EXPECT_NE(p.find("title=\"First Record\""), std::string::npos);
  EXPECT_NE(p.find("title=\"Cancel Edit/Clear Filter\""), std::string::npos);
  EXPECT_TRUE(std::regex_search(p, std::regex("id=\"Gallery_Gallery__HLblSRecordCount\"[^>]*>\\s*0\\s*<")));
  // The calendar: "Today" and 42 day cells.
  EXPECT_NE(p.find(">Today<"), std::string::npos);
  std::set<std::string> days;
  const std::regex day("id=\"Gallery_MonthDay([0-9]+)\"");
  for (auto it = std::sregex_iterator(p.begin(), p.end(), day); it != std::sregex_iterator(); ++it)
    days.insert((*it)[1].str());
  EXPECT_EQ(days.size(), 42u);
  EXPECT_EQ(days.count("1") + days.count("42"), 2u);
  // Check boxes of the flagged rows (1, 3, 5, 7 and 9) are checked.
  EXPECT_EQ(Count(p, "type=\"checkbox\" checked=\"checked\""), 5u);
  // One radio group per row: two buttons each, the first one checked.
  std::map<std::string, int> groups;
  const std::regex radio("name=\"([^\"]+)\" type=\"radio\"");
  for (auto it = std::sregex_iterator(p.begin(), p.end(), radio); it != std::sregex_iterator(); ++it)
    ++groups[(*it)[1].str()];
  EXPECT_EQ(groups.size(), 10u);
  for (const auto& [name, buttons] : groups) EXPECT_EQ(buttons, 2) << name;
  // 50 of the 60 lookup entries (the default limit), escaped once.
  EXPECT_EQ(Count(ListOf(p, "Gallery_C50List"), "itemvalue="), 50u);
  EXPECT_NE(p.find("&quot;&gt;&lt;script&gt;document.title=&#39;pwned10&#39;&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(p.find("&amp;quot;"), std::string::npos) << "escaped twice";
  // Dates: row 1's date in the edit, a time stamp at midnight as a date alone, no date empty.
  EXPECT_NE(p.find("id=\"Gallery_DueEditEdit\""), std::string::npos);
  EXPECT_TRUE(std::regex_search(p, std::regex("id=\"Gallery_DueEditEdit\"[^>]*value=\"13 Dec 2026\"")));
  EXPECT_TRUE(std::regex_search(p, std::regex("id=\"Gallery_DueEditEdit_2\"[^>]*value=\"\"")));
  EXPECT_TRUE(std::regex_search(p, std::regex("id=\"Gallery_Stamp\"[^>]*>\\s*01/12/2026\\s*<")));
  // The movie's markup (no browser here plays it).
  EXPECT_NE(p.find("type=\"application/x-shockwave-flash\""), std::string::npos);
  // Nothing from data as markup, no password.
  EXPECT_EQ(p.find("<script"), std::string::npos);
  EXPECT_EQ(p.find("s3cretPW"), std::string::npos);
  EXPECT_EQ(p.find("href=\"javascript"), std::string::npos);
}

TEST_F(GalleryApacheTest, ParametricLookupBindsTheRequestValue) {
  for (const int group : {1, 2}) {
    const THttpAnswer a = Form("PageSize=1&GRP=" + std::to_string(group));
    ASSERT_EQ(a.Status, 200);
    const std::string list = ListOf(a.Body, "Gallery_CGroupList");
    EXPECT_EQ(Count(list, "itemvalue="), 20u) << group;
    EXPECT_NE(list.find(LookupLabel(group == 1 ? 58 : 59)), std::string::npos) << group;
  }
  // A value that is not a number reads nothing and the page still comes.
  const THttpAnswer bad = Form("PageSize=1&GRP=1%20OR%201%3D1");
  EXPECT_EQ(bad.Status, 200);
  EXPECT_EQ(Count(ListOf(bad.Body, "Gallery_CGroupList"), "itemvalue="), 0u);
}

TEST_F(GalleryApacheTest, ChromiumRunsNothingFromDataAndShowsTheStoredTexts) {
  QUARN_REQUIRE_REAL_PART(HaveProgram("chromium")) << "no chromium";
  const THttpAnswer a = Form("PageSize=10");
  ASSERT_EQ(a.Status, 200);
  // Forms come hidden for the browser's script: one rule shows this one. Addresses resolve
  // against the server, so that images load. Our own scripts run before and after the
  // fragment: the first one catches dialogs, the last one reports.
  std::string expected = "[";
  for (int i = 0; i < 4; ++i) {
    const TRow& r = Rows()[i];
    const std::string suffix = r.Id == 1 ? "" : "_" + std::to_string(r.Id);
    expected += std::string(i ? "," : "") + "['Gallery_TxtEdit" + suffix + "'," + JsString(r.Txt) + "]," +
                "['Gallery_MemoEdit" + suffix + "'," + JsString(r.Memo) + "]";
  }
  expected += ",['Gallery_CRelEditEdit_2'," + JsString(LookupLabel(3)) + "]]";
  const std::string page = OutputFolder() + "/gallery-page.html";
  test_support::WriteFile(
      page,
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><base href=\"http://127.0.0.1:" +
          std::to_string(Server().Port) + "/quarn/\"><style>#Gallery{visibility:visible!important}</style>"
      "<script>window.alert=function(){document.documentElement.setAttribute('data-alerted','yes');};</script>"
      "</head><body>" +
          a.Body +
          "<script>(function(){var b=document.body,same=0,all=" + expected +
          ";all.forEach(function(e){var el=document.getElementById(e[0]);if(el&&el.value===e[1])same++;});"
          "b.setAttribute('data-same',same+'/'+all.length);"
          "var on=0;document.querySelectorAll('*').forEach(function(el){for(var i=0;i<el.attributes.length;i++){"
          "var n=el.attributes[i].name,v=el.attributes[i].value;if(n.indexOf('on')===0&&/pwned|alert|p6/.test(v))on++;}});"
          "b.setAttribute('data-onattrs',String(on));"
          "var data=0;document.querySelectorAll('script').forEach(function(s){if(/pwned|alert\\(/.test(s.textContent)&&"
          "!/data-alerted/.test(s.textContent))data++;});"
          "data+=document.querySelectorAll('img[src=\"x\"]').length;"
          "document.querySelectorAll('b').forEach(function(e){if(e.textContent==='bold')data++;});"
          "b.setAttribute('data-elements',String(data));"
          "var js=0;document.querySelectorAll('a[href]').forEach(function(l){if(!/^(https?|ftp|mailto|file):$/.test(l.protocol))js++;});"
          "b.setAttribute('data-scriptlinks',String(js));"
          "var link=document.getElementById('Gallery_Link_2');"
          "b.setAttribute('data-linktext',link?link.textContent.trim():'none');"
          "b.setAttribute('data-linkanchors',String(link?link.querySelectorAll('a').length:-1));"
          "b.setAttribute('data-title',document.title);})();</script></body></html>");
  const std::string profile = Server().Folder + "/chromium";
  const std::vector<std::string> flags = {"timeout",
                                          "120",
                                          "chromium",
                                          "--headless",
                                          "--no-sandbox",
                                          "--disable-gpu",
                                          "--disable-background-networking",
                                          "--no-first-run",
                                          "--user-data-dir=" + profile,
                                          "--window-size=1100,1400"};
  std::vector<std::string> dumpArgs = flags;
  dumpArgs.push_back("--dump-dom");
  dumpArgs.push_back("file://" + page);
  std::string dom;
  RunProgram(dumpArgs, Server().Folder + "/dom.out", dom);
  const size_t html = dom.find("<html");
  ASSERT_NE(html, std::string::npos) << dom.substr(0, 2000);
  dom = dom.substr(html);
  test_support::WriteFile(OutputFolder() + "/gallery-dom.html", dom);
  EXPECT_NE(dom.find("data-same=\"9/9\""), std::string::npos) << "an edit does not hold the stored text";
  EXPECT_NE(dom.find("data-onattrs=\"0\""), std::string::npos);
  EXPECT_NE(dom.find("data-elements=\"0\""), std::string::npos);
  EXPECT_NE(dom.find("data-scriptlinks=\"0\""), std::string::npos);
  EXPECT_NE(dom.find("data-linktext=\"Click\""), std::string::npos);
  EXPECT_NE(dom.find("data-linkanchors=\"0\""), std::string::npos);
  EXPECT_EQ(dom.find("data-alerted=\"yes\""), std::string::npos) << "a dialog was opened";
  EXPECT_EQ(dom.find("data-title=\"pwned"), std::string::npos) << "a script from data ran";
  EXPECT_EQ(dom.find("s3cretPW"), std::string::npos);

  // The shot: written to the output folder, and not a blank window.
  const std::string shot = OutputFolder() + "/gallery.png";
  fs::remove(shot);
  std::vector<std::string> shotArgs = flags;
  shotArgs.push_back("--screenshot=" + shot);
  shotArgs.push_back("file://" + page);
  std::string output;
  EXPECT_EQ(RunProgram(shotArgs, Server().Folder + "/shot.out", output), 0) << output;
  ASSERT_TRUE(fs::exists(shot)) << output;
  if (HaveProgram("convert")) {
    std::string mean;
    RunProgram({"convert", shot, "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"}, Server().Folder + "/mean.out",
               mean);
    EXPECT_LT(std::atof(mean.c_str()), 0.999) << "the shot is blank";
  }
}

TEST_F(GalleryApacheTest, PagingShowsTenTenAndFiveRows) {
  struct TCase {
    int Offset;
    size_t Rows;
  } cases[] = {{0, 10}, {10, 10}, {20, 5}};
  for (const TCase& c : cases) {
    const THttpAnswer a = Form("PageSize=10&StartingOffset=" + std::to_string(c.Offset));
    ASSERT_EQ(a.Status, 200) << c.Offset;
    EXPECT_EQ(CountRegex(a.Body, "id=\"Gallery_RowId(_[0-9]+)?\""), c.Rows) << c.Offset;
    // The first row of the page is the record after the offset.
    EXPECT_TRUE(std::regex_search(a.Body, std::regex("id=\"Gallery_RowId(_[0-9]+)?\"[^>]*>\\s*" +
                                                         std::to_string(c.Offset + 1) + "\\s*<")))
        << c.Offset;
  }
}

TEST_F(GalleryApacheTest, TheBlobPictureIsServedAtItsAddress) {
  const THttpAnswer a = Form("PageSize=10");
  ASSERT_EQ(a.Status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(a.Body, m, std::regex("id=\"Gallery_Pic\"[^>]*src=\"([^\"]*)\"")));
  const std::string url = Unescape(m[1]);
  EXPECT_EQ(url.rfind("/quarn/?cls=Blob&", 0), 0u) << url;
  const THttpAnswer picture = Server().Get(url);
  EXPECT_EQ(picture.Status, 200) << url << picture.Head;
  EXPECT_EQ(picture.Body.substr(0, 4), "\x89PNG") << url << picture.Head;
  EXPECT_EQ(picture.Header("Content-Type"), "image/png") << picture.Head;
}

TEST_F(GalleryApacheTest, TheNavigatorImagesAreServedFromThePackage) {
  const THttpAnswer a = Form("PageSize=10");
  ASSERT_EQ(a.Status, 200);
  for (const char* button : {"FirstRecord", "NextRecord", "Cancel"}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        a.Body, m, std::regex(std::string("id=\"Gallery_Gallery__HImgS") + button + "\"[^>]*src=\"([^\"]*)\"")))
        << button;
    const std::string url = Unescape(m[1]);
    EXPECT_EQ(url.find("Images/S" + std::string(button) + "_Round_FFFFFF.png"), 7u) << url;
    const THttpAnswer image = Server().Get(url);
    EXPECT_EQ(image.Status, 200) << url << image.Head;
    EXPECT_EQ(image.Header("Content-Type"), "image/png") << image.Head;
    EXPECT_EQ(image.Body.substr(0, 4), "\x89PNG") << url;
  }
}

// The words of a PDF page with their boxes (points from the top left), as pdftotext reads them.
struct TWord {
  double XMin, YMin, XMax, YMax;
  std::string Text;
};
std::vector<TWord> PageWords(const std::string& AHtml) {
  std::vector<TWord> words;
  const std::regex word("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>");
  for (auto it = std::sregex_iterator(AHtml.begin(), AHtml.end(), word); it != std::sregex_iterator(); ++it)
    words.push_back({std::atof((*it)[1].str().c_str()), std::atof((*it)[2].str().c_str()),
                     std::atof((*it)[3].str().c_str()), std::atof((*it)[4].str().c_str()), Unescape((*it)[5].str())});
  return words;
}

TEST_F(GalleryApacheTest, TheGalleryReportHoldsEveryReportClass) {
  QUARN_REQUIRE_REAL_PART(HaveProgram("qpdf") && HaveProgram("pdftotext") && HaveProgram("pdftoppm"))
      << "qpdf and poppler-utils are needed";
  const THttpAnswer a = Server().Get("/quarn/GalleryReport?cls=rep");
  ASSERT_EQ(a.Status, 200) << a.Head << a.Body.substr(0, 500) << Server().Diagnostics();
  EXPECT_EQ(a.Header("Content-Type"), "application/pdf");
  const std::string folder = OutputFolder();
  const std::string pdf = folder + "/gallery-report.pdf";
  test_support::WriteFile(pdf, a.Body);

  std::string output;
  EXPECT_EQ(RunProgram({"qpdf", "--check", pdf}, Server().Folder + "/qpdf.out", output), 0) << output;
  EXPECT_NE(output.find("No syntax or stream encoding errors found"), std::string::npos) << output;

  std::vector<std::string> pages;
  for (const char* page : {"1", "2"}) {
    std::string text;
    EXPECT_EQ(RunProgram({"pdftotext", "-f", page, "-l", page, "-layout", pdf, "-"}, Server().Folder + "/text.out",
                         text),
              0);
    pages.push_back(text);
  }
  // Labels, the check boxes' captions, the repeater's rows and the embedded report on the
  // first page; what follows the page break on the second.
  for (const char* text : {"Gallery report", "Ticked box", "Clear box", "In the box", "In the rectangle", "Entry 01",
                           "Entry 05", "Embedded report"})
    EXPECT_NE(pages[0].find(text), std::string::npos) << text << "\n" << pages[0];
  EXPECT_NE(pages[0].find("document.title='pwned10'"), std::string::npos) << "a hostile row is text";
  EXPECT_EQ(pages[0].find("Entry 06"), std::string::npos) << "five repeats at most";
  EXPECT_EQ(pages[0].find("After the break"), std::string::npos);
  EXPECT_NE(pages[1].find("After the break"), std::string::npos) << pages[1];

  // The repeater's rows lie inside its frame: below its top and above the embedded report.
  std::string boxes;
  RunProgram({"pdftotext", "-f", "1", "-l", "1", "-bbox", pdf, "-"}, Server().Folder + "/bbox.out", boxes);
  const std::vector<TWord> words = PageWords(boxes);
  const double mm = 72.0 / 25.4;
  int rowWords = 0;
  for (const TWord& w : words)
    if (w.Text == "Entry") {
      ++rowWords;
      EXPECT_GT(w.YMin, 45 * mm) << w.Text;
      EXPECT_LT(w.YMax, 90 * mm) << w.Text;
      EXPECT_GT(w.XMin, 10 * mm);
      EXPECT_LT(w.XMax, 130 * mm);
    }
  EXPECT_EQ(rowWords, 4) << boxes.substr(0, 3000);

  // The pictures of the pages, to look at; the rectangle's fill is drawn (green near its
  // lower right corner, where no text is).
  EXPECT_EQ(RunProgram({"pdftoppm", "-png", "-r", "72", pdf, folder + "/gallery-report"}, Server().Folder + "/ppm.out",
                       output),
            0)
      << output;
  std::string first = folder + "/gallery-report-1.png";
  ASSERT_TRUE(fs::exists(first)) << output;
  if (HaveProgram("convert")) {
    std::string pixel;
    RunProgram({"convert", first, "-format", "%[pixel:p{" + std::to_string(static_cast<int>(155 * mm)) + "," +
                                                 std::to_string(static_cast<int>(37 * mm)) + "}]",
                "info:"},
               Server().Folder + "/pixel.out", pixel);
    EXPECT_TRUE(pixel.find("(0,255,0)") != std::string::npos || pixel.find("lime") != std::string::npos) << pixel;
  }
}

}  // namespace
}  // namespace quarn
