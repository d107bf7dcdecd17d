// Sub-forms, sub-reports, tabs, drop-downs, menus, pop-ups, the progress bar and the
// container set: read from template text by the template reader, and drawn in forms on an
// embedded Firebird store through the form handler (images and menus bound to hostile
// rows, blob pictures carrying the caller's session, self-embedding sub-forms).
#include "documents/StdComposites.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemUtilities.h"
#include "base/SystemXML.h"
#include "data/SystemConnectors.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemDatabase.h"
#include "documents/Forms.h"
#include "documents/PDFCanvas.h"
#include "tests/support/PdfTestTools.h"
#include "documents/Reports.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocumentUtils.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"
#include "tests/support/EmbeddedFirebird.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestTables.h"

namespace quarn {
namespace {

using test_support::AddTestTable;
using test_support::TRecordingAdapter;

// ---------------------------------------------------------------------------------------
// Without a store.

TEST(StdComposites, RegisteredWithTheirCategories) {
  const TWebControlCategory form = WebControlCategory(ccForm);
  const std::vector<std::string> forms = {
      "SubForm",         "TabControl",     "TabButton",    "PopupWindow",    "PopupHeader",
      "PopupWindowContainer", "PopupLabel", "PopupButton", "ProgressBar",    "ProgressBarProgress",
      "ProgressBarStatusLabel", "DropDown", "DropContainer", "DropButton",   "SplitButton",
      "PopupContainer",  "MenuBar",        "Menu",         "SubMenu",        "SubMenuButton",
      "SplitMenuButton", "MenuItem",       "MenuSeparator", "SubMenuBar",    "ContainerSet",
      "ContainerSetRibbon", "ContainerSetPage"};
  // The loop compares each registered entry with the single category value computed above, so a
  // control registered with an extra category bit fails as surely as one with none.
  for (const std::string& name : forms) {
    TWebControlInfo* info = WebControlFactory().GetWebControlInfo(name);
    // The assertion ends the test on a missing entry, because the next line reads through the
    // pointer.
    ASSERT_NE(info, nullptr) << name;
    // The key a class is registered under must equal what its ClassName() returns. Templates name
    // classes by that same text in pvx:class.
    EXPECT_EQ(info->CtrlClass->ClassName(), name);
    EXPECT_EQ(info->Category, form) << name;
  }
  // The report category is tested as a bit rather than for equality, so further categories on
  // SubReport would not break this.
  TWebControlInfo* report = WebControlFactory().GetWebControlInfo("SubReport");
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(report->Category & WebControlCategory(ccReport));
  TWebControlInfo* sheet = WebControlFactory().GetWebControlInfo("TabSheet");
  ASSERT_NE(sheet, nullptr);  // found although its category is empty
  EXPECT_EQ(sheet->Category, 0);
  // The background object belongs to a drop container and is not a control of its own, so looking
  // up its class name must give null.
  EXPECT_EQ(WebControlFactory().GetWebControlInfo("TDropContainerBackground"), nullptr);
}

// The suffix goes before the last dot of the file name, not before the first dot of the path.
// "a.b.gif" becomes "a.b__Drop.gif", while in "dir.v2/Menu" the only dot belongs to the folder, so
// the suffix lands at the very end.
TEST(StdComposites, DropImageNames) {
  struct Case {
    const char *In, *Out;
  } cases[] = {{"Menu.png", "Menu__Drop.png"},
               {"themes/blue/Menu.png", "themes/blue/Menu__Drop.png"},
               {"Menu", "Menu__Drop"},
               {"dir.v2/Menu", "dir.v2/Menu__Drop"},
               {"a.b.gif", "a.b__Drop.gif"}};
  for (const Case& c : cases) EXPECT_EQ(DropImageName(c.In), c.Out) << c.In;
}

// A form-like document holding the controls under test.
struct TDoc {
  TWebDocument Doc;
  TDoc() { Doc.InstanceName = "F"; }
  std::string Render(TWebControl& AControl) {
    THTMLCanvas canvas(nullptr, &Doc);
    canvas.OpenDocument();
    AControl.Draw(canvas);
    return canvas.GetText();
  }
};

TEST(StdComposites, DropContainerTakesTheDropDownsImageName) {
  TDoc d;
  auto* drop = new DropDown(&d.Doc, "Drop");
  // The image is set on the drop-down alone. The panel gets no name of its own, so the one checked
  // below can only be derived from its parent's.
  drop->FControlBackground->SetProperty_BackgroundImage("Menu.png");
  auto* panel = new DropContainer(drop, "Panel");
  // No template is loaded here, so the test itself calls the step after which the background is
  // expected to know its image.
  panel->FDropBackground->LoadedFromResources();
  EXPECT_EQ(panel->FDropBackground->GetProperty_BackgndImage(), "Menu__Drop.png");
  auto* bare = new DropDown(&d.Doc, "Bare");
  // A name without an extension has no dot to insert before, so the suffix is simply appended.
  bare->FControlBackground->SetProperty_BackgroundImage("Menu");
  auto* barePanel = new DropContainer(bare, "Panel");
  barePanel->FDropBackground->LoadedFromResources();
  EXPECT_EQ(barePanel->FDropBackground->GetProperty_BackgndImage(), "Menu__Drop");
}

// The drop background reaches under the drop container's border on every bordered side.
TEST(StdComposites, DropBackgroundCoversTheBorder) {
  TDoc d;
  auto* drop = new DropDown(&d.Doc, "Drop");
  auto* panel = new DropContainer(drop, "Panel");
  panel->SetProperty_CanGrow(Yes);
  // Four different offsets are used so that a mix-up of sides shows in the resulting text. With
  // equal values a swapped left and right would pass.
  TBackgroundObject image;
  image.fOffsetLeft = 2;
  image.fOffsetTop = 1;
  image.fOffsetRight = 3;
  image.fOffsetBottom = 4;
  TDropContainerBackground& bg = *panel->FDropBackground;
  // Without a border the offsets are only negated: 2, 1, 3, 4 become -2, -1, -3, -4. The whole
  // text is compared, including the doubled semicolon after top, so even a harmless change of
  // formatting has to be repeated here.
  EXPECT_EQ(bg.GetBackgroundSizeStyle(image, 2, 1, 3, 4), "position:absolute;left:-2px;top:-1px;;right:-3px;bottom:-4px;");
  // A 5 pixel border on every side pushes each edge out by 5 more: 2+5=7, 1+5=6, 3+5=8 and 4+5=9.
  panel->SetBorder(bsSingle, Pixel(5), clBlack, cAllBorderSides);
  EXPECT_EQ(bg.GetBackgroundSizeStyle(image, 2, 1, 3, 4), "position:absolute;left:-7px;top:-6px;;right:-8px;bottom:-9px;");
  // The sides are a bit mask indexed by the side's enumerator. With only the left bit set, left
  // stays at 2+5=7 and the other three fall back to their plain offsets 1, 3 and 4.
  panel->SetProperty_BorderSides(THTMLBorderSides(1 << bsLeft));
  EXPECT_EQ(bg.GetBackgroundSizeStyle(image, 2, 1, 3, 4), "position:absolute;left:-7px;top:-1px;;right:-3px;bottom:-4px;");
  // The style decides before the width does: bsNone with a width of 5 on all sides must give the
  // same text as no border at all.
  panel->SetBorder(bsNone, Pixel(5), clBlack, cAllBorderSides);
  EXPECT_EQ(bg.GetBackgroundSizeStyle(image, 2, 1, 3, 4), "position:absolute;left:-2px;top:-1px;;right:-3px;bottom:-4px;");
}

TEST(StdComposites, DropDownCaptionIsItsButtons) {
  TDoc d;
  auto* drop = new DropDown(&d.Doc, "Drop");
  // While the drop-down has no button it keeps the caption itself.
  drop->SetProperty_Caption("own");
  EXPECT_EQ(drop->GetProperty_Caption(), "own");
  // Once a DropButton exists below the drop-down, the button's caption is the one that counts.
  // Reading through the drop-down gives "from button" and no longer "own", and writing through it
  // changes the button.
  auto* button = new DropButton(drop, "Button");
  button->SetProperty_Caption("from button");
  EXPECT_EQ(drop->GetProperty_Caption(), "from button");
  drop->SetProperty_Caption("set through drop-down");
  EXPECT_EQ(button->GetProperty_Caption(), "set through drop-down");
  // A sub-menu button shows its sub-menu's value.
  auto* menu = new SubMenu(&d.Doc, "Menu");
  // The button is created before the caption is set, so the checks show that a later change of the
  // sub-menu still reaches it.
  auto* menuButton = new SubMenuButton(menu, "MenuButton");
  menu->SetProperty_Caption("Files");
  EXPECT_EQ(menuButton->fCaption, "Files");
  EXPECT_EQ(menuButton->GetProperty_Value(), "Files");
  // The button has no data field of its own here; the field name it reports is the one set on the
  // sub-menu.
  menu->fDataField = "Title";
  EXPECT_EQ(menuButton->DataFieldSysName(), "Title");
}

TEST(StdComposites, TabControlSizesAndTabButtons) {
  TDoc d;
  auto* tabs = new TabControl(&d.Doc, "Tabs");
  tabs->SetBounds(0, 0, 26458, 26458);  // 100 x 100 px
  EXPECT_TRUE(tabs->GetProperty_Transparent());
  EXPECT_FALSE(tabs->CtrlStyles & CtrlStyle(csBorder));
  // The sizes are taken before a border exists, as the base for the differences checked below.
  const int32_t plainWidth = tabs->GetProperty_htmlWidth(), plainHeight = tabs->GetProperty_htmlHeight();
  // The inset style is only a starting value: Loaded() turns it into bsOutSet. The extra pixels
  // appear although the border width passed is 0, so they depend on the style and not on the
  // width.
  tabs->SetBorder(bsInSet, 0, clBlack, cAllBorderSides);
  tabs->Loaded();
  EXPECT_EQ(tabs->GetProperty_BorderStyle(), bsOutSet);
  EXPECT_EQ(tabs->GetProperty_htmlWidth(), plainWidth + Pixel(2));
  EXPECT_EQ(tabs->GetProperty_htmlHeight(), plainHeight + Pixel(1));
  // The engine changes the height rule only after the default one has been checked. For "MS" the
  // height is one pixel below the plain height instead of one above, so the two engines differ by
  // two pixels.
  d.Doc.EngineIdentifier = "MS";
  EXPECT_EQ(tabs->GetProperty_htmlHeight(), plainHeight - Pixel(1));

  // Colour and growth are set on the tab control before the sheet and the buttons are loaded,
  // because those pick the values up from it in their own Loaded().
  tabs->SetProperty_Color(0x123456);
  tabs->SetProperty_CanGrow(Yes);
  auto* sheet = new TabSheet(tabs, "Sheet");
  sheet->Loaded();
  EXPECT_EQ(sheet->GetProperty_CanGrow(), Yes);
  EXPECT_EQ(sheet->GetCtrlHTMLzIndexStyle(), "z-Index:1;");
  // The button is created under the sheet, as a template nests it. Loaded() then moves it to the
  // tab control, so that it must be gone from the sheet's children. Code that looks for buttons
  // below a sheet after loading will not find them.
  auto* plain = new TabButton(sheet, "Plain");
  // Without a colour of its own the button takes the tab control's and stops being transparent.
  // The z-index of 5 set here is also replaced, by 0.
  plain->SetProperty_Color(clNone);
  plain->SetProperty_Transparent(true);
  plain->zIndex = 5;
  plain->Loaded();
  EXPECT_EQ(plain->Parent, tabs);
  EXPECT_EQ(sheet->ChildObjects.IndexOf(plain), -1);
  EXPECT_EQ(plain->GetProperty_Color(), 0x123456);
  EXPECT_FALSE(plain->GetProperty_Transparent());
  EXPECT_EQ(plain->zIndex, 0);
  auto* coloured = new TabButton(sheet, "Coloured");
  // A colour set on the button itself wins over the tab control's, while the move to the tab
  // control happens all the same.
  coloured->SetProperty_Color(0x00FF00);
  coloured->Loaded();
  EXPECT_EQ(coloured->Parent, tabs);
  EXPECT_EQ(coloured->GetProperty_Color(), 0x00FF00);
  // At 26458 units for 100 pixels, 5292 units are about 20 pixels, so this is a button of 100 x 20
  // pixels.
  coloured->SetBounds(0, 0, 26458, 5292);
  // The expected text is built from the button's own HTML sizes, so the check is that the inner
  // element fills the button, not that it has a particular pixel size.
  EXPECT_EQ(coloured->GetCtrlInnerHTMLSizeStyle(),
            "width:" + GetCoordStr(coloured->GetProperty_htmlWidth()) + ";height:" +
                GetCoordStr(coloured->GetProperty_htmlHeight()) + ";");
  EXPECT_EQ(coloured->GetCtrlInnerHTMLPositionStyle(), "left:0px;top:0px;");
  EXPECT_EQ(coloured->GetCtrlHTMLzIndexStyle(), "z-Index:0;");
}

TEST(StdComposites, SubFormNamesItsForm) {
  TDoc d;
  auto* sub = new SubForm(&d.Doc, "Sub");
  EXPECT_FALSE(sub->CtrlStyles & CtrlStyle(csColor));
  struct Case {
    const char *Form, *Name;
  } cases[] = {{"Orders", "Orders"}, {"Sales:Orders", "Orders"}, {"a:b:c", "b:c"}, {"", ""}};
  for (const Case& c : cases) {
    sub->fForm = c.Form;
    // The flag is set in both directions on every pass, because the document is shared and the
    // previous case leaves it true.
    d.Doc.NoJavaScript = false;
    EXPECT_EQ(sub->DocumentName(), "") << c.Form;  // the browser loads it
    d.Doc.NoJavaScript = true;
    EXPECT_EQ(sub->DocumentName(), c.Name) << c.Form;
  }
  // NoJavaScript is still true here from the last pass of the loop, so this checks the name of a
  // sub-report under that setting only.
  auto* report = new SubReport(&d.Doc, "Rep");
  report->fReport = "Summary";
  EXPECT_EQ(report->DocumentName(), "Summary");
}

TEST(StdComposites, TemplateReaderBuildsTheParts) {
  const std::string text =
      "<pvx:object pvx:name=\"Gallery\">"
      "<m pvx:class=\"MenuBar\" pvx:name=\"Bar\">"
      "  <s pvx:class=\"SubMenu\" pvx:name=\"File\"><b pvx:class=\"SubMenuButton\" pvx:name=\"FileButton\" "
      "Caption=\"'File'\"/>"
      "    <c pvx:class=\"SubMenuBar\" pvx:name=\"FileItems\"><i pvx:class=\"MenuItem\" pvx:name=\"Open\" "
      "Caption=\"'Open'\"/><x pvx:class=\"MenuSeparator\" pvx:name=\"Sep\"/></c></s>"
      "</m>"
      "<t pvx:class=\"TabControl\" pvx:name=\"Tabs\" ActivePage=\"'Two'\" HideTabs=\"True\" TabHeight=\"30\">"
      "  <p pvx:class=\"TabSheet\" pvx:name=\"One\"/><p pvx:class=\"TabSheet\" pvx:name=\"Two\"/></t>"
      "<w pvx:class=\"PopupWindow\" pvx:name=\"Pop\"><h pvx:class=\"PopupHeader\" pvx:name=\"Head\">"
      "<l pvx:class=\"PopupLabel\" pvx:name=\"Title\"/><b pvx:class=\"PopupButton\" pvx:name=\"Close\"/></h>"
      "<c pvx:class=\"PopupWindowContainer\" pvx:name=\"Body\"/></w>"
      "<g pvx:class=\"ProgressBar\" pvx:name=\"Progress\"><p pvx:class=\"ProgressBarProgress\" pvx:name=\"Done\"/>"
      "<l pvx:class=\"ProgressBarStatusLabel\" pvx:name=\"Status\"/></g>"
      "<k pvx:class=\"ContainerSet\" pvx:name=\"Set\"><r pvx:class=\"ContainerSetRibbon\" pvx:name=\"Ribbon\"/>"
      "<p pvx:class=\"ContainerSetPage\" pvx:name=\"Page1\"/></k>"
      "<f pvx:class=\"SubForm\" pvx:name=\"Sub\" Form=\"'Mod:Other'\"/>"
      "<d pvx:class=\"PopupContainer\" pvx:name=\"PC\"><b pvx:class=\"SplitMenuButton\" pvx:name=\"Split\"/></d>"
      "</pvx:object>";
  // The document is an actual Form, since the reader fills an existing object instead of creating
  // one.
  auto doc = std::make_unique<Form>();
  TXMLElement root("pvx:object");
  root.SetValue(TemplateBody(text));
  LoadFromXMLDocument(*doc, nullptr, root);
  struct Case {
    const char *Name, *Class;
  } cases[] = {{"Bar", "MenuBar"},        {"File", "SubMenu"},         {"FileButton", "SubMenuButton"},
               {"FileItems", "SubMenuBar"}, {"Open", "MenuItem"},      {"Sep", "MenuSeparator"},
               {"Tabs", "TabControl"},    {"One", "TabSheet"},         {"Pop", "PopupWindow"},
               {"Head", "PopupHeader"},   {"Title", "PopupLabel"},     {"Close", "PopupButton"},
               {"Body", "PopupWindowContainer"}, {"Progress", "ProgressBar"}, {"Done", "ProgressBarProgress"},
               {"Status", "ProgressBarStatusLabel"}, {"Set", "ContainerSet"}, {"Ribbon", "ContainerSetRibbon"},
               {"Page1", "ContainerSetPage"}, {"Sub", "SubForm"},      {"PC", "PopupContainer"},
               {"Split", "SplitMenuButton"}};
  for (const Case& c : cases) {
    // The lookup searches the whole tree and not just direct children: "Open" is found although it
    // sits below Bar, File and FileItems.
    TWebControl* control = doc->GetChildControlByName(c.Name);
    ASSERT_NE(control, nullptr) << c.Name;
    EXPECT_EQ(control->ClassName(), c.Class) << c.Name;
  }
  auto* tabs = dynamic_cast<TabControl*>(doc->GetChildControlByName("Tabs"));
  // The single quotes in ActivePage="'Two'" mark a text value and do not reach the field. HideTabs
  // and TabHeight are written without them and arrive as a boolean and a number.
  EXPECT_EQ(tabs->fActivePage, "Two");
  EXPECT_TRUE(tabs->fHideTabs);
  EXPECT_EQ(tabs->fTabHeight, 30);
  // The field keeps the module prefix as written. It is dropped only when DocumentName() is asked
  // for.
  EXPECT_EQ(dynamic_cast<SubForm*>(doc->GetChildControlByName("Sub"))->fForm, "Mod:Other");
  // The template gives the sub-menu no caption. The one read here comes from its button
  // FileButton.
  EXPECT_EQ(doc->GetChildControlByName("File")->GetProperty_Caption(), "File");
  // The template says nothing about growth for this part, so Yes must come from the class itself.
  EXPECT_EQ(dynamic_cast<TWebControl*>(doc->GetChildControlByName("Done"))->GetProperty_CanGrow(), Yes);

  // A copy carries the class's own fields.
  std::unique_ptr<TWebDocument> copy = doc->CloneDocument();
  // A copy made through a base class would lose the type or the fields declared further down. The
  // cast checks the first and the values below check the second.
  auto* tabsCopy = dynamic_cast<TabControl*>(copy->GetChildControlByName("Tabs"));
  ASSERT_NE(tabsCopy, nullptr);
  EXPECT_EQ(tabsCopy->fActivePage, "Two");
  EXPECT_EQ(tabsCopy->fTabHeight, 30);
  EXPECT_EQ(dynamic_cast<SubForm*>(copy->GetChildControlByName("Sub"))->fForm, "Mod:Other");
}

// ---------------------------------------------------------------------------------------
// Forms on an embedded Firebird store.

struct TPictureRow {
  // The same rows are inserted into the table and compared with the rendered pages, so a changed
  // text here changes both sides of those tests.
  int Id;
  std::string Title, Link;
};

// Row 1 is plain; the others carry what a page must never turn into markup, script or a
// followed address.
const std::vector<TPictureRow>& PictureRows() {
  // Each text aims at a different place. The title of row 2 closes an attribute and opens a
  // script, and that of row 3 closes a textarea and adds an event attribute. The link of row 3 has
  // a leading blank, mixed case and a tab inside the scheme name, so a plain comparison with
  // "javascript:" does not match it. Row 4 uses a data address.
  static const std::vector<TPictureRow> rows = {
      {1, "Plain & simple", "http://example.com/a.png?x=1&y=2"},
      {2, "\"><script>document.title='pwned1'</script>", "javascript:document.title='pwned2'"},
      {3, "</textarea>\" onerror=\"document.title='pwned3'\" x=\"", " JaVa\tScRiPt:document.title='pwned4'"},
      {4, "<img src=x onerror=alert(5)>", "data:text/html,<script>alert(6)</script>"},
  };
  return rows;
}

// The table PICTURES (a title, an address held as text, a stored picture) and the forms
// "Pictures" (images and menus bound to it, a sub-form of "Pictures" itself) and "Outer"
// (a sub-form naming "Mod:Pictures").
class TPictureStore {
 public:
  // Empty means that the setup succeeded. The fixture checks it before every test and shows the
  // text when it is not empty.
  std::string Error;
  std::shared_ptr<TIBOServiceConnector> Connector;
  std::unique_ptr<TDatabaseServiceConnection> Connection;
  // Both pointers come from the catalog's AddForm and are only borrowed here. They stay null if
  // the setup stops before that call.
  TFormData* Pictures = nullptr;
  TFormData* Outer = nullptr;
  // This is kept apart from Error: without the picture the store is still usable, and only the
  // test that looks at pixels requires it.
  bool HasPicture = false;

  // The store is built on the first call and shared by all tests of the process. The constructor
  // catches standard exceptions, so a failed setup is kept with its message and is not tried again
  // by the next test.
  static TPictureStore& Get() {
    static TPictureStore store;
    return store;
  }

 private:
  static void AddTemplate(TFormData& AForm, const std::string& AText) {
    TCatalog& c = Catalog();
    AForm.TemplateName = AForm.Name + ".xml";
    auto res = std::make_unique<TResourceData>(AForm.TemplateName, ".xml", AText, 0.0);
    // The list gets the raw pointer first, because the next line moves the ownership away and
    // leaves res null. The object itself does not move, so the pointer stays valid while
    // ResourceDataList holds it.
    c.ResourceList.AddValue(res->Name, res.get());
    c.ResourceDataList.push_back(std::move(res));
    // The load comes last, when the template's name and its text are both registered.
    c.LoadDocumentTemplate(AForm);
  }

  // Wraps the given bands in a report over the table Pictures with margins of 10000 units, which
  // are 10 mm, and registers it as AddTemplate does for forms. The pixel positions in the picture
  // test rest on these margins.
  static void AddReport(const std::string& AName, const std::string& ABands) {
    TCatalog& c = Catalog();
    TReportData* r = c.AddReport(AName);
    r->DataSourceConnectorID = "PictureTests";
    for (int level = 0; level < 10; ++level) r->DocGroups.push_back(std::make_unique<TDocumentGroup>());
    // Of the ten groups only the first gets an expression; the others stay as constructed.
    r->DocGroups[0]->Expression = "ID";
    r->TemplateName = AName + ".xml";
    auto res = std::make_unique<TResourceData>(
        r->TemplateName, ".xml",
        "<pvx:object pvx:name=\"" + AName +
            "\" DataSource=\"Pictures\" LeftMargin=\"10000\" TopMargin=\"10000\" RightMargin=\"10000\""
            " BottomMargin=\"10000\">" + ABands + "</pvx:object>",
        0.0);
    c.ResourceList.AddValue(res->Name, res.get());
    c.ResourceDataList.push_back(std::move(res));
    c.LoadDocumentTemplate(*r);
  }

  // The order matters: Firebird's root before the store, the connector before the table that names
  // it, the table before its rows, and the template services before the templates that are built
  // with them. Failures end in Error instead of leaving the constructor, so the tests can report
  // them.
  TPictureStore() {
    try {
      if (!test_support::UseBuildFirebirdRoot()) {
        Error = "cannot point FIREBIRD at the build's root";
        return;
      }
      const std::string root =
          test_support::ProgramTempDir("quarn-composites-");
      // The last argument 0 keeps a value that is already in the environment, so the temporary
      // folder is used only when nothing was set.
      setenv("QUARN_ROOT_DIRECTORY", root.c_str(), 0);
      Connector = test_support::NewEmbeddedStore(root, "pictures.fdb");
      TCatalog& c = Catalog();
      // "PictureTests" is the key that ties the parts together: the table, the forms and the
      // reports all name their connector by it.
      c.AddServiceConnector({Connector, Connector.get(), "PictureTests"});
      // This describes the table to the catalog only, mapping names such as Title to columns such
      // as TITLE. The table in the database is created by the statement below, and the two must be
      // kept in step.
      AddTestTable(c, "Pictures", "PICTURES", "PictureTests",
                   {{"Id", "ID", gdtInteger, true}, {"Title", "TITLE", gdtText}, {"Link", "LINK", gdtText},
                    {"Pic", "PIC", gdtPicture}});
      Connection = Connector->CreateConnection();
      Connection->SetConnected(true);
      static_cast<TIBOServiceConnection*>(Connection.get())
          ->ExecuteImmediate("CREATE TABLE PICTURES (ID INTEGER NOT NULL PRIMARY KEY, TITLE VARCHAR(400), "
                             "LINK VARCHAR(400), PIC BLOB SUB_TYPE 0)");
      // PIC is left out of the insert, so it is null in every row until row 1 is updated. The
      // statement is prepared once and run for each row with new parameters.
      auto ins = Connection->CreateDBRecordset("INSERT INTO PICTURES (ID, TITLE, LINK) VALUES (:ID, :TITLE, :LINK)",
                                               "", nullptr, true);
      ins->Prepare();
      for (const TPictureRow& r : PictureRows()) {
        ins->ParamByName("ID").SetAsInteger(r.Id);
        ins->ParamByName("TITLE").SetAsString(r.Title);
        ins->ParamByName("LINK").SetAsString(r.Link);
        ins->Execute();
      }
      // Row 1 stores a red picture (the stored-file format of blob columns).
      const std::string png = root + "/red.png";
      // A missing or failing convert leaves HasPicture false and the setup goes on.
      if (pdftest::RunTool("convert -size 4x4 xc:'#FF0000' " + pdftest::Quote(png)).ExitCode == 0) {
        TMemoryStream raw;
        // The blob is bound to the memory stream. Saving writes the stored-file format into raw,
        // and those bytes, not the bare PNG, are bound to the update below.
        TDBFileBlob blob(&raw, c.GetProperty_TableData("Pictures")->GetFieldByName("Pic"));
        TStringStream content(test_support::ReadFile(png));
        blob.LoadFromFile("red.png", &content);
        if (blob.SaveToDBField(nullptr)) {
          auto upd = Connection->CreateDBRecordset("UPDATE PICTURES SET PIC = :P WHERE ID = 1", "", nullptr, true);
          upd->Prepare();
          upd->ParamByName("P").LoadFromStream(raw);
          upd->Execute();
          HasPicture = true;
        }
      }
      InstallDocumentTemplateService();
      Pictures = c.AddForm("Pictures");
      Pictures->DataSourceConnectorID = "PictureTests";
      for (int level = 0; level < 10; ++level) Pictures->DocGroups.push_back(std::make_unique<TDocumentGroup>());
      Pictures->DocGroups[0]->Expression = "ID";
      // Everything sits in the Detail band, which is written once per row. The four rows therefore
      // give four of each control, and the counts in the tests below are multiples of that. The
      // sub-form Self names the form it is part of, so each row asks for the whole form again.
      AddTemplate(*Pictures,
                  "<pvx:object pvx:name=\"Pictures\" DataSource=\"Pictures\">"
                  "<d pvx:class=\"Band\" pvx:name=\"Detail\" Height=\"20000\">"
                  "<i pvx:class=\"Image\" pvx:name=\"LinkPic\" DataField=\"Link\" Width=\"10000\" Height=\"10000\"/>"
                  "<i pvx:class=\"Image\" pvx:name=\"BlobPic\" DataField=\"Pic\" Left=\"11000\" Width=\"10000\""
                  " Height=\"10000\"/>"
                  "<m pvx:class=\"Menu\" pvx:name=\"TitleMenu\" DataField=\"Title\" Left=\"22000\" Width=\"30000\""
                  " Height=\"6000\"><b pvx:class=\"SubMenuButton\" pvx:name=\"TitleButton\" Width=\"30000\""
                  " Height=\"6000\"/></m>"
                  "<n pvx:class=\"MenuItem\" pvx:name=\"TitleItem\" DataField=\"Title\" Left=\"53000\" Width=\"30000\""
                  " Height=\"6000\"/>"
                  "<s pvx:class=\"SubForm\" pvx:name=\"Self\" Form=\"'Mod:Pictures'\" Top=\"11000\" Width=\"30000\""
                  " Height=\"6000\"/>"
                  "<v pvx:class=\"Flash\" pvx:name=\"Movie\" DataField=\"Pic\" Left=\"31000\" Top=\"11000\""
                  " Width=\"20000\" Height=\"6000\"/>"
                  "</d></pvx:object>");
      // A run reads on one connection, the outermost document's.
      Outer = c.AddForm("Outer");
      Outer->DataSourceConnectorID = "PictureTests";
      // The sub-form sits in a header band and this form has no data source, so it is written
      // once. Its name carries the module prefix on purpose.
      AddTemplate(*Outer,
                  "<pvx:object pvx:name=\"Outer\"><d pvx:class=\"Band\" pvx:name=\"DocumentHeader\" Height=\"5000\">"
                  "<s pvx:class=\"SubForm\" pvx:name=\"Inner\" Form=\"'Mod:Pictures'\" Width=\"90000\""
                  " Height=\"50000\"/></d></pvx:object>");
      InstallReportTemplateMaker();
      // One band of 6 mm per row makes 24 mm for four rows, which fits into the 60 mm high box
      // that RepOuter gives this report.
      AddReport("RepInner", "<d pvx:class=\"Band\" pvx:name=\"Detail\" Height=\"6000\">"
                            "<l pvx:class=\"TextLabel\" pvx:name=\"Title\" DataField=\"Title\" Width=\"150000\""
                            " Height=\"5000\"/></d>");
      // The label Boxed is a child of the rectangle and not of the band, so it appears only if
      // drawing a rectangle also draws its children.
      AddReport("RepOuter",
                "<h pvx:class=\"Band\" pvx:name=\"DocumentHeader\" Height=\"80000\">"
                "<r pvx:class=\"Rectangle\" pvx:name=\"Frame\" Left=\"5000\" Width=\"100000\" Height=\"10000\""
                " Color=\"65280\" BorderStyle=\"bsSingle\" BorderWidth=\"500\" BorderColor=\"0\">"
                "<l pvx:class=\"TextLabel\" pvx:name=\"Boxed\" Caption=\"'Inside the frame'\" Left=\"2000\""
                " Top=\"2000\" Width=\"60000\" Height=\"5000\"/></r>"
                "<s pvx:class=\"SubReport\" pvx:name=\"Inner\" Report=\"'RepInner'\" Top=\"15000\" Width=\"180000\""
                " Height=\"60000\"/></h>");
      // The label stands outside the sub-report, so its text shows that the report itself was
      // drawn even though embedding it again is refused.
      AddReport("RepLoop", "<h pvx:class=\"Band\" pvx:name=\"DocumentHeader\" Height=\"20000\">"
                           "<l pvx:class=\"TextLabel\" pvx:name=\"Head\" Caption=\"'Looping report'\""
                           " Width=\"60000\" Height=\"5000\"/>"
                           "<s pvx:class=\"SubReport\" pvx:name=\"Again\" Report=\"'RepLoop'\" Top=\"6000\""
                           " Width=\"100000\" Height=\"10000\"/></h>");
      // The band is 25 mm high and the image 20 mm, so the second row's image starts at 10 + 25 =
      // 35 mm from the top of the page.
      AddReport("RepPics", "<d pvx:class=\"Band\" pvx:name=\"Detail\" Height=\"25000\">"
                           "<i pvx:class=\"Image\" pvx:name=\"Pic\" DataField=\"Pic\" Width=\"20000\""
                           " Height=\"20000\"/></d>");
      // A template that could not be built leaves a null pointer and throws nothing, so it has to
      // be turned into an error here.
      if (!Pictures->Template || !Outer->Template) Error = "the templates were not built";
    } catch (const std::exception& e) {
      Error = e.what();
    }
  }
};

struct TAnswer {
  int Status = 0;
  std::string Body;
  size_t Count(const std::string& APattern) const {
    size_t n = 0;
    // The search goes on one character after each match, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (size_t at = Body.find(APattern); at != std::string::npos; at = Body.find(APattern, at + 1)) ++n;
    return n;
  }
};

// Runs one request through the registered handler inside the test process, with a new adapter each
// time, and returns the status and all that was sent. The host given here is the one that turns up
// in absolute addresses.
TAnswer Ask(const std::string& APath, const std::string& AQuery) {
  TRecordingAdapter adapter;
  adapter.URLText = APath;
  adapter.QueryText = AQuery;
  adapter.Vars["REMOTE_ADDR"] = "127.0.0.1";
  adapter.Vars["HTTP_HOST"] = "127.0.0.1";
  test_support::RunRegisteredHandler(adapter);
  return TAnswer{adapter.Status, adapter.Sent};
}

// What data must never become in a page: markup, an event attribute, a followed script or
// data address.
void ExpectNothingHostile(const std::string& ABody) {
  // Everything is compared in lower case, so a different spelling of a tag or scheme is found as
  // well.
  const std::string lower = LowerCase(ABody);
  EXPECT_EQ(lower.find("<script"), std::string::npos) << ABody;
  EXPECT_EQ(lower.find("<img src=x"), std::string::npos) << ABody;
  EXPECT_EQ(lower.find("\" onerror=\""), std::string::npos) << ABody;
  EXPECT_EQ(lower.find("</textarea>"), std::string::npos) << ABody;
  EXPECT_EQ(lower.find("javascript:"), std::string::npos) << ABody;
  // This is not covered by the check above: the link of row 3 becomes "java", a tab and "script:"
  // in lower case, which does not contain "javascript:" but does contain "script:".
  EXPECT_EQ(lower.find("script:"), std::string::npos) << ABody;
  EXPECT_EQ(lower.find("data:text"), std::string::npos) << ABody;
}

class StdCompositesForm : public ::testing::Test {
 protected:
  // The first test to get here builds the store; later ones only read its result.
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(TPictureStore::Get().Error.empty()) << TPictureStore::Get().Error;
  }
};

TEST_F(StdCompositesForm, BoundImagesAndMenusWriteNothingHostile) {
  test_support::TLogCapture log;
  // The session id contains an encoded plus sign. It has to appear as %2B in the page's addresses
  // again, because a bare plus in a query reads as a space.
  const TAnswer a = Ask("/Pictures", "cls=form&SessionID=abc%2B123");
  ASSERT_EQ(a.Status, 200) << a.Body;
  ExpectNothingHostile(a.Body);
  // The plain address is kept, escaped once.
  EXPECT_EQ(a.Count("src=\"http://example.com/a.png?x=1&amp;y=2\""), 1u) << a.Body;
  // The refused ones write no source, and the image stays hidden.
  EXPECT_EQ(a.Count("id=\"Pictures_LinkPic"), 4u) << a.Body;
  // Of the four LinkPic images only row 1 has an address that may be used, which leaves three with
  // an empty source.
  EXPECT_EQ(a.Count(" src=\"\" alt=\"\"/>"), 3u) << a.Body;
  // Every stored picture and movie carries the caller's session for the blob handler's
  // check (the movie twice: object parameter and embed source).
  EXPECT_EQ(a.Count("cls=Blob"), 12u) << a.Body;
  // The closing quote in the pattern makes the session the last parameter of the address. The 12
  // are four rows with one picture address and two movie addresses each, including the rows whose
  // picture is null.
  EXPECT_EQ(a.Count("&amp;SessionID=abc%2B123\""), 12u) << a.Body;
  EXPECT_EQ(a.Count("type=\"application/x-shockwave-flash\""), 4u) << a.Body;
  EXPECT_EQ(a.Count("&amp;sid="), 0u) << a.Body;
  EXPECT_EQ(a.Count("&amp;amp;"), 0u) << a.Body;  // addresses are escaped once
  // Menu entries show the titles as text.
  for (const TPictureRow& r : PictureRows()) EXPECT_EQ(a.Count("value=\"" + HTMLEscape(r.Title) + "\""), 2u) << r.Title;
  // With script the browser loads the sub-form: nothing embedded, nothing logged.
  EXPECT_EQ(log.Recorder->Count(llWarn, "in itself"), 0);
}

// A form shown inside another site gets its relative picture addresses with scheme and
// host; absolute ones stay as stored.
TEST_F(StdCompositesForm, ExternalFormsGetAbsolutePictureAddresses) {
  const TAnswer a = Ask("/Pictures", "cls=xform&SessionID=s2");
  ASSERT_EQ(a.Status, 200) << a.Body;
  ExpectNothingHostile(a.Body);
  // The expected start of the address depends on the configuration: an absolute base address is
  // used as it is, otherwise the scheme and the host of the request are put in front.
  const std::string base = Catalog().BaseURL();
  if (IsURLAbsolute(base)) {
    EXPECT_EQ(a.Count("src=\"" + EnQuoteAttribute(base)), 4u) << a.Body;
  } else {
    EXPECT_EQ(a.Count("src=\"http://127.0.0.1"), 4u) << a.Body;
  }
  EXPECT_EQ(a.Count("src=\"http://example.com/a.png?x=1&amp;y=2\""), 1u) << a.Body;
}

TEST_F(StdCompositesForm, ASelfEmbeddingSubFormAnswersAndWarns) {
  // The capture has to exist before the form is rendered, or the warning counted at the end would
  // be missed.
  test_support::TLogCapture log;
  TRecordingAdapter adapter;
  adapter.URLText = "/Pictures";
  adapter.QueryText = "cls=form";
  test_support::THandlerRun run(adapter);
  // The handler must have been made before the server can be used for rendering. The page is then
  // rendered directly, because a request through Ask has no argument for the form without script.
  ASSERT_TRUE(run.MakeHandler());
  // The last argument asks for the page without script. Only then does the server embed sub-forms
  // itself, and so only then can a form run into itself.
  const std::string html = RenderFormHTML(*run.Server, *TPictureStore::Get().Pictures, true);
  ExpectNothingHostile(html);
  // Every row is written once: the sub-form of each row embeds nothing.
  size_t rows = 0;
  for (size_t at = html.find("Plain &amp; simple"); at != std::string::npos; at = html.find("Plain &amp; simple", at + 1))
    ++rows;
  EXPECT_EQ(rows, 2u) << html;  // the menu button and the menu item of row 1
  // One warning for the control, not one per row.
  EXPECT_EQ(log.Recorder->Count(llWarn, "would embed 'Pictures' in itself"), 1) << html;
}

TEST_F(StdCompositesForm, ASubFormWithAModulePrefixEmbedsTheNamedForm) {
  test_support::TLogCapture log;
  TRecordingAdapter adapter;
  adapter.URLText = "/Outer";
  adapter.QueryText = "cls=form";
  test_support::THandlerRun run(adapter);
  ASSERT_TRUE(run.MakeHandler());
  const std::string noScript = RenderFormHTML(*run.Server, *TPictureStore::Get().Outer, true);
  ExpectNothingHostile(noScript);
  // The row text can only come from the embedded form, since Outer has no data of its own. Finding
  // it shows that "Mod:Pictures" was resolved to "Pictures".
  EXPECT_NE(noScript.find("Plain &amp; simple"), std::string::npos) << noScript;
  // The embedded "Pictures" would embed itself: it embeds nothing there.
  EXPECT_EQ(log.Recorder->Count(llWarn, "would embed 'Pictures' in itself"), 1);
  // With script the sub-form stays empty for the browser to fill.
  const std::string scripted = RenderFormHTML(*run.Server, *TPictureStore::Get().Outer, false);
  EXPECT_EQ(scripted.find("Plain &amp; simple"), std::string::npos) << scripted;
  // The element must still be there, named after the form and the control, as the place for the
  // browser to load into.
  EXPECT_NE(scripted.find("id=\"Outer_Inner\""), std::string::npos) << scripted;
}

// The form as a browser with script gets it, in a page of our own that unhides it and
// whose one script records the title once the data is parsed: nothing from the rows runs,
// and the DOM holds no element or event attribute made from them.
TEST_F(StdCompositesForm, ChromiumRunsNothingFromTheRows) {
  QUARN_REQUIRE_REAL_PART(std::system("command -v chromium >/dev/null 2>&1") == 0) << "no chromium";
  const TAnswer a = Ask("/Pictures", "cls=form&SessionID=s1");
  ASSERT_EQ(a.Status, 200) << a.Body;
  const std::string folder = CreateUniqueWorkFolder(std::filesystem::temp_directory_path().string(), "quarn-cmp-", 10);
  const std::string page = folder + "/page.html";
  {
    // The inner block closes the file, so that the page is completely written before the browser
    // opens it.
    std::ofstream out(page, std::ios::binary);
    out << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>clean</title>"
           "<style>#Pictures{visibility:visible !important}</style></head><body>"
        << a.Body
        << "<script>var on = 0; document.querySelectorAll('*').forEach(function (e) {"
           " for (var i = 0; i < e.attributes.length; ++i) if (/^on/i.test(e.attributes[i].name)) ++on; });"
           "document.body.setAttribute('data-seen', document.title + '|' + document.querySelectorAll('img').length"
           " + '|' + document.querySelectorAll('script').length + '|' + on);</script></body></html>";
  }
  std::string dom;
  {
    // The browser prints the document as it stands after the scripts have run, so the dump shows
    // the effects and not just the source. The time limit keeps a hanging browser from blocking
    // the tests, and the profile lies in the same folder so that it is removed with the page.
    FILE* p = popen(("timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
                     "--no-first-run --user-data-dir=" + folder + "/profile --dump-dom file://" + page + " 2>/dev/null")
                        .c_str(),
                    "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) dom.append(buf, n);
    pclose(p);
  }
  // A browser that failed or was stopped gives an empty or cut-off dump. Without this check the
  // absence of "javascript:" in it would prove nothing.
  ASSERT_NE(dom.find("</html>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<title>clean</title>"), std::string::npos) << dom;
  // The title as set, 8 images (4 rows x 2) and no other, our one script, no event
  // attribute anywhere.
  EXPECT_NE(dom.find("data-seen=\"clean|8|1|0\""), std::string::npos) << dom;
  EXPECT_EQ(LowerCase(dom).find("javascript:"), std::string::npos) << dom;
  std::filesystem::remove_all(folder);
}

// ---------------------------------------------------------------------------------------
// Reports.

// The text of a PDF answer (pdftotext), after qpdf found it clean.
std::string PdfText(const TAnswer& A, const std::string& ATag) {
  const std::string dir = CreateUniqueWorkFolder(std::filesystem::temp_directory_path().string(), "quarn-cmp-", 10);
  const std::string path = dir + "/" + ATag + ".pdf";
  {
    std::ofstream out(path, std::ios::binary);
    out << A.Body;
  }
  // Both the exit code and the output are checked. They are EXPECT checks because a function that
  // returns a value cannot use gtest's ASSERT macros, and so the text is still extracted for the
  // message of a failing test.
  const pdftest::TToolRun check = pdftest::RunTool("qpdf --check " + pdftest::Quote(path));
  EXPECT_EQ(check.ExitCode, 0) << check.Output;
  EXPECT_EQ(check.Output.find("WARNING"), std::string::npos) << check.Output;
  // The final dash sends the text to standard output, where RunTool collects it.
  const std::string text = pdftest::RunTool("pdftotext -layout " + pdftest::Quote(path) + " -").Output;
  std::filesystem::remove_all(dir);
  return text;
}

class StdCompositesReport : public StdCompositesForm {
 protected:
  void SetUp() override {
    // The store is checked first, then the tools that only the report tests need.
    StdCompositesForm::SetUp();
    QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("qpdf") && pdftest::HaveTool("pdftotext")) << "no qpdf or poppler-utils";
  }
};

TEST_F(StdCompositesReport, ASubReportDrawsTheEmbeddedReportsRows) {
  const TAnswer a = Ask("/RepOuter", "cls=rep");
  // Only the start of the body is shown on failure, since a successful answer is binary.
  ASSERT_EQ(a.Status, 200) << a.Body.substr(0, 300);
  ASSERT_EQ(a.Body.substr(0, 5), "%PDF-");
  const std::string text = PdfText(a, "outer");
  // The rectangle's child is drawn, and every row of the embedded report.
  EXPECT_NE(text.find("Inside the frame"), std::string::npos) << text;
  // A PDF holds text and not markup, so the titles must appear exactly as stored, without the
  // escaping that the HTML tests expect.
  EXPECT_NE(text.find("Plain & simple"), std::string::npos) << text;
  // This is the title of the last row, so the embedded report was drawn to its end.
  EXPECT_NE(text.find("<img src=x onerror=alert(5)>"), std::string::npos) << text;
}

TEST_F(StdCompositesReport, ASelfEmbeddingReportAnswersAndWarns) {
  test_support::TLogCapture log;
  const TAnswer a = Ask("/RepLoop", "cls=rep");
  ASSERT_EQ(a.Status, 200) << a.Body.substr(0, 300);
  const std::string text = PdfText(a, "loop");
  EXPECT_NE(text.find("Looping report"), std::string::npos) << text;
  // Only a minimum is required here, unlike the exact count for forms, so a repeated warning is
  // accepted.
  EXPECT_GE(log.Recorder->Count(llWarn, "would embed 'RepLoop' in itself"), 1);
}

// A stored picture is drawn into its image's box (the first row's red square); rows without
// one draw nothing.
TEST_F(StdCompositesReport, StoredPicturesAreDrawn) {
  QUARN_REQUIRE_REAL_PART(TPictureStore::Get().HasPicture && pdftest::HaveTool("pdftoppm")) << "no picture stored";
  const TAnswer a = Ask("/RepPics", "cls=rep");
  ASSERT_EQ(a.Status, 200) << a.Body.substr(0, 300);
  const std::string dir = CreateUniqueWorkFolder(std::filesystem::temp_directory_path().string(), "quarn-cmp-", 10);
  const std::string path = dir + "/pics.pdf";
  {
    std::ofstream out(path, std::ios::binary);
    out << a.Body;
  }
  EXPECT_EQ(pdftest::RunTool("qpdf --check " + pdftest::Quote(path)).ExitCode, 0);
  const pdftest::TPixmap page = pdftest::RenderPage(path, 1, 254, dir + "/page");  // 10 pixels per millimetre
  ASSERT_GT(page.Width, 0);
  // Margins of 10 mm; the first row's image covers 10 .. 30 mm both ways, the second row's
  // box (35 .. 55 mm down) stays empty.
  EXPECT_EQ(page.At(200, 200), (std::array<int, 3>{255, 0, 0}));
  // At 11 mm both ways this point lies just inside the corner. A 4 x 4 pixel picture reaches it
  // only if it is scaled up to fill the box.
  EXPECT_EQ(page.At(110, 110), (std::array<int, 3>{255, 0, 0}));
  // This is 20 mm across and 45 mm down, the middle of the second row's box.
  EXPECT_EQ(page.At(200, 450), (std::array<int, 3>{255, 255, 255}));
  // This is 40 mm across, level with the first picture but to the right of it, so it shows that
  // the red ends at the image's width.
  EXPECT_EQ(page.At(400, 200), (std::array<int, 3>{255, 255, 255}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarn
