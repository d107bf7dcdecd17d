// Test support of the control library's tests: an embedded Firebird database (made once
// per test program) with the table GALLERY (texts, a password, a memo, a hyperlink, a
// flag, a number), known to the catalog as "Gallery", with hostile rows among the plain
// ones, and the form "Gallery" whose detail band holds edits, labels, buttons, check
// boxes and option buttons bound to it. Requests go through the registered handlers on
// requests held in memory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemDatabase.h"
#include "documents/Forms.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"
#include "tests/support/EmbeddedFirebird.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/TestTables.h"
#include "tests/support/TestFiles.h"

namespace quarn::test_support {

// Sets up one database-backed form per test program and fetches pages from the request handlers as
// plain text to search. The first call to TGalleryStore::Get() does all the building: database,
// catalog entries, sample rows, then the form and its template. Failures end up as text in Error
// rather than as exceptions, so a test looks there before using the other members. AskPage does
// not build the store itself, so a test that asks for the gallery calls Get() first. The resulting
// TPage is a plain copy that can be searched after the request is gone.
struct TGalleryRow {
  int Id;
  std::string Txt, Pwd, Memo, Link;
  int Flag;
};

class TGalleryStore {
 public:
  // Empty when the whole build succeeded; otherwise the reason it stopped, and the members set by
  // later steps keep their initial values.
  std::string Error;
  // Shared with the catalog, which is given the same pointer when the connector is registered.
  std::shared_ptr<TIBOServiceConnector> Connector;
  std::unique_ptr<TDatabaseServiceConnection> Connection;
  // Not owned here: the catalog's AddForm hands it out. It stays null when the build fails before
  // that step, but is set even when only the template failed.
  TFormData* Gallery = nullptr;

  // The constructor is private, so this is the way to the one instance. Because the constructor
  // catches standard exceptions, a failed build still counts as constructed: later calls return
  // the same object with the same Error and do not try again.
  static TGalleryStore& Get() {
    static TGalleryStore store;
    return store;
  }

  // Row 1 is plain; rows 2 to 4 carry what a page must never turn into markup or script.
  static const std::vector<TGalleryRow>& Rows() {
    // The script payloads carry different numbers, so a hit in a page tells which field leaked:
    // 'pwned4' can only come from the Link of row 2, 'pwned5' from the Txt of row 3. The
    // constructor inserts from this same list, so expected values and stored values cannot drift
    // apart.
    static const std::vector<TGalleryRow> rows = {
        {1, "plain & <text>", "s3cretPW1", "line one\nline two", "Example#http://example.org/x?a=1&b=2", 1},
        {2, "\"><script>document.title='pwned2'</script>", "s3cretPW2",
         "</textarea><script>document.title='pwned3'</script>", "Click#javascript:document.title='pwned4'", 0},
        {3, "\" onerror=\"document.title='pwned5'\" x=\"", "s3cretPW3", "<img src=x onerror=\"document.title='p6'\">",
         "javascript:document.title='pwned7'", 1},
        {4, "<b onmouseover=alert(1)>bold</b>", "s3cretPW4", "a&amp;b", "Odd# JaVa\tScRiPt:alert(8)", 0},
    };
    return rows;
  }

  // Each DataField must be a field name given to AddTestTable in the constructor. Some limits are
  // shorter than the data on purpose of coverage: PwdOne allows 8 characters while "s3cretPW1" has
  // 9, and Memo allows 10 while row 1 holds 17.
  static std::string GalleryTemplate() {
    // The text passes through an XML parser first, so a caption written with &amp;lt;i&amp;gt;
    // reaches the form as a real <i>. The line break in the Flag caption needs its character
    // references, since a literal one in an attribute would be read as a space.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<pvx:object pvx:name=\"Gallery\" DataSource=\"Gallery\">\n"
           "  <d pvx:class=\"Band\" pvx:name=\"Detail\" Height=\"30000\">\n"
           "    <e pvx:class=\"TextEdit\" pvx:name=\"Txt\" DataField=\"Txt\" Left=\"1000\" Width=\"60000\""
           " Height=\"6000\"/>\n"
           "    <e pvx:class=\"TextEdit\" pvx:name=\"Pwd\" DataField=\"Pwd\" IsPassword=\"True\" MultiLine=\"True\""
           " Left=\"62000\" Width=\"20000\" Height=\"6000\"/>\n"
           "    <e pvx:class=\"TextEdit\" pvx:name=\"PwdOne\" DataField=\"Pwd\" IsPassword=\"True\" MaxLength=\"8\""
           " Left=\"84000\" Width=\"20000\" Height=\"6000\"/>\n"
           "    <e pvx:class=\"TextEdit\" pvx:name=\"Memo\" DataField=\"Memo\" MultiLine=\"True\" MaxLength=\"10\""
           " WordWrap=\"True\" Top=\"7000\" Left=\"1000\" Width=\"60000\" Height=\"12000\"/>\n"
           "    <e pvx:class=\"MaskEdit\" pvx:name=\"Num\" DataField=\"Num\" MaxLength=\"5\" Mask=\"99999\""
           " ReadOnly=\"True\" Top=\"7000\" Left=\"62000\" Width=\"20000\" Height=\"6000\"/>\n"
           "    <l pvx:class=\"TextLabel\" pvx:name=\"Raw\" DataField=\"Txt\" Top=\"20000\" Left=\"1000\""
           " Width=\"60000\" Height=\"4000\"/>\n"
           "    <l pvx:class=\"TextLabel\" pvx:name=\"Fmt\" DataField=\"Txt\" Top=\"20000\" Left=\"62000\""
           " Width=\"60000\" Height=\"4000\"/>\n"
           "    <l pvx:class=\"TextLabel\" pvx:name=\"Link\" DataField=\"Link\" Top=\"25000\" Left=\"1000\""
           " Width=\"60000\" Height=\"4000\"/>\n"
           "    <l pvx:class=\"TextLabel\" pvx:name=\"Note\" Caption=\"'Fish &amp; &lt;i&gt;chips&lt;/i&gt;'\""
           " EncodeHTMLEntities=\"True\" Top=\"25000\" Left=\"62000\" Width=\"30000\" Height=\"4000\"/>\n"
           "    <l pvx:class=\"TextLabel\" pvx:name=\"File\" DataField=\"Doc\" Caption=\"'the file'\" Top=\"25000\""
           " Left=\"94000\" Width=\"20000\" Height=\"4000\"/>\n"
           "    <b pvx:class=\"Button\" pvx:name=\"Go\" Caption=\"'Save &amp; &lt;go&gt;'\" Default=\"True\""
           " BorderStyle=\"bsInSet\" BorderWidth=\"500\" Left=\"124000\" Width=\"20000\" Height=\"6000\"/>\n"
           "    <b pvx:class=\"Button\" pvx:name=\"Framed\" Caption=\"'Framed'\" Left=\"146000\" Width=\"20000\""
           " Height=\"6000\" ControlBackground.OffsetLeft=\"3\" ControlBackground.OffsetTop=\"2\">\n"
           "      <ControlBackground.OffsetRight>5</ControlBackground.OffsetRight>\n"
           "    </b>\n"
           "    <b pvx:class=\"Button\" pvx:name=\"Shown\" DataField=\"Txt\" Left=\"124000\" Top=\"7000\""
           " Width=\"20000\" Height=\"6000\"/>\n"
           "    <c pvx:class=\"CheckBox\" pvx:name=\"Flag\" DataField=\"Flag\" Checked=\"False\""
           " Caption=\"'Line one&#13;&#10;Line two'\" Left=\"106000\" Width=\"16000\" Height=\"6000\"/>\n"
           "    <o pvx:class=\"OptionButton\" pvx:name=\"OptA\" Caption=\"'A'\" Checked=\"True\" Top=\"14000\""
           " Left=\"84000\" Width=\"10000\" Height=\"4000\"/>\n"
           "    <o pvx:class=\"OptionButton\" pvx:name=\"OptB\" Caption=\"'B'\" Top=\"14000\" Left=\"95000\""
           " Width=\"10000\" Height=\"4000\"/>\n"
           "  </d>\n"
           "</pvx:object>\n";
  }

 private:
  // Stays empty until the work folder has been made, which tells the destructor whether there is
  // anything to remove.
  std::string Root;

  // The connection goes before the folder that was given to the embedded store. Nothing may escape
  // from here, as an exception leaving a destructor ends the program.
  ~TGalleryStore() {
    try {
      Connection.reset();
      if (!Root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(Root, ec);
      }
    } catch (...) {
    }
  }

  // Registers the text as a resource called after the form, "Gallery.xml" for "Gallery", and then
  // has the catalog load it.
  static void AddTemplate(TFormData& AForm, const std::string& AText) {
    TCatalog& c = Catalog();
    AForm.TemplateName = AForm.Name + ".xml";
    auto res = std::make_unique<TResourceData>(AForm.TemplateName, ".xml", AText, 0.0);
    // The list gets a bare pointer, so this must come before the move below, which empties res.
    // The object itself stays where it is, and the pointer holds as long as ResourceDataList keeps
    // it.
    c.ResourceList.AddValue(res->Name, res.get());
    c.ResourceDataList.push_back(std::move(res));
    c.LoadDocumentTemplate(AForm);
  }

  TGalleryStore() {
    try {
      if (!UseBuildFirebirdRoot()) {
        Error = "cannot point FIREBIRD at the build's root";
        return;
      }
      Root = CreateUniqueWorkFolder(std::filesystem::temp_directory_path().string(), "quarn-stdctl-", 10);
      // The final 0 means an existing value is kept; Root is used only when the variable is not
      // set yet.
      setenv("QUARN_ROOT_DIRECTORY", Root.c_str(), 0);
      Connector = NewEmbeddedStore(Root, "gallery.fdb");
      TCatalog& c = Catalog();
      c.AddServiceConnector({Connector, Connector.get(), "GalleryTests"});
      // This only describes the table to the catalog; the CREATE TABLE below makes it. The second
      // name in each entry must match a column there, and "GalleryTests" must match the name the
      // connector was registered under.
      AddTestTable(c, "Gallery", "GALLERY", "GalleryTests",
                   {{"Id", "ID", gdtInteger, true}, {"Txt", "TXT", gdtText}, {"Pwd", "PWD", gdtText},
                    {"Memo", "MEMO", gdtText}, {"Link", "LINK", gdtHyperLink}, {"Flag", "FLAG", gdtYesNo},
                    {"Num", "NUM", gdtInteger}, {"Doc", "DOC", gdtDocument}});
      Connection = Connector->CreateConnection();
      Connection->SetConnected(true);
      // The cast is unchecked and relies on this connector creating TIBOServiceConnection objects.
      static_cast<TIBOServiceConnection*>(Connection.get())
          ->ExecuteImmediate("CREATE TABLE GALLERY (ID INTEGER NOT NULL PRIMARY KEY, TXT VARCHAR(400), "
                             "PWD VARCHAR(100), MEMO VARCHAR(2000), LINK VARCHAR(400), FLAG SMALLINT, NUM INTEGER, "
                             "DOC BLOB SUB_TYPE 0)");
      auto ins = Connection->CreateDBRecordset(
          "INSERT INTO GALLERY (ID, TXT, PWD, MEMO, LINK, FLAG, NUM) "
          "VALUES (:ID, :TXT, :PWD, :MEMO, :LINK, :FLAG, :NUM)",
          "", nullptr, true);
      // Prepared once and executed per row; every parameter is set again on each pass, so no value
      // carries over from the row before.
      ins->Prepare();
      for (const TGalleryRow& r : Rows()) {
        ins->ParamByName("ID").SetAsInteger(r.Id);
        ins->ParamByName("TXT").SetAsString(r.Txt);
        ins->ParamByName("PWD").SetAsString(r.Pwd);
        ins->ParamByName("MEMO").SetAsString(r.Memo);
        ins->ParamByName("LINK").SetAsString(r.Link);
        ins->ParamByName("FLAG").SetAsInteger(r.Flag);
        // Gives 111, 222, 333 and 444, so a number on a page identifies its row and fits the five
        // characters of the Num edit. DOC is not in the insert and stays null.
        ins->ParamByName("NUM").SetAsInteger(r.Id * 111);
        ins->Execute();
      }
      InstallDocumentTemplateService();
      Gallery = c.AddForm("Gallery");
      Gallery->DataSourceConnectorID = "GalleryTests";
      // Ten groups are created, and only the first gets an expression, the ID column.
      for (int level = 0; level < 10; ++level) Gallery->DocGroups.push_back(std::make_unique<TDocumentGroup>());
      Gallery->DocGroups[0]->Expression = "ID";
      AddTemplate(*Gallery, GalleryTemplate());
      // A missing template raises no exception here, so it is checked and reported separately.
      if (!Gallery->Template) Error = "the Gallery template was not built";
    } catch (const std::exception& e) {
      Error = e.what();
    }
  }
};

// Status and body of one answer; both searches are case-sensitive and work on the raw text,
// without parsing markup.
struct TPage {
  int Status = 0;
  std::string Body;
  // The search resumes one character after each hit, so overlapping matches count: "aa" is found
  // twice in "aaa". An empty pattern matches at every position, giving the body's length plus one.
  size_t Count(const std::string& APattern) const {
    size_t n = 0;
    for (size_t at = Body.find(APattern); at != std::string::npos; at = Body.find(APattern, at + 1)) ++n;
    return n;
  }
  bool Has(const std::string& APattern) const { return Body.find(APattern) != std::string::npos; }
};

// The answer to "GET <APath>?<AQuery>" from this machine.
inline TPage AskPage(const std::string& APath, const std::string& AQuery) {
  // A new adapter for each call, so nothing from an earlier request remains in it. Path and query
  // are set separately, and the query goes in without its "?".
  TRecordingAdapter adapter;
  adapter.URLText = APath;
  adapter.QueryText = AQuery;
  adapter.Vars["REMOTE_ADDR"] = "127.0.0.1";
  adapter.Vars["HTTP_HOST"] = "127.0.0.1";
  RunRegisteredHandler(adapter);
  TPage p;
  p.Status = adapter.Status;
  p.Body = adapter.Sent;
  return p;
}

}  // namespace quarn::test_support
