// The repeater, the widget base and the file uploader in forms served from an embedded
// Firebird store through the handler registry (requests held in memory). The store holds a
// table of items (hostile names among them) and forms that repeat a label per item, with a
// row limit, with a filter that matches nothing, and an upload form.
#include "documents/StdRepeater.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemXML.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemDatabase.h"
#include "documents/PageServer.h"
#include "tests/support/PdfTestTools.h"
#include "documents/Reports.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"
#include "tests/support/EmbeddedFirebird.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestTables.h"

namespace quarn {
namespace {

using test_support::AddTestTable;
using test_support::TRecordingAdapter;

struct TItem {
  int Id;
  std::string Name;
};

const std::vector<TItem>& Items() {
  static const std::vector<TItem> items = {
      {1, "Bolt"},         {2, "\"><script>alert(1)</script>"}, {3, "</textarea><b>x</b>"},
      {4, "Nut & Washer"}, {5, "\" onerror=\"alert(2)"},
  };
  return items;
}

// A form of one detail band (without a data source of its own: printed once) holding a
// repeater over the items, with the attributes given to the repeater and to the form.
std::string RepeaterTemplate(const std::string& AName, const std::string& ARepeaterAttrs,
                             const std::string& AFormAttrs = "") {
  return "<pvx:object pvx:name=\"" + AName + "\" " + AFormAttrs +
         ">\n"
         "  <d pvx:class=\"Band\" pvx:name=\"Detail\" Height=\"40000\">\n"
         "    <r pvx:class=\"Repeater\" pvx:name=\"Rows\" DataSource=\"Items\" Width=\"60000\" Height=\"30000\" " +
         ARepeaterAttrs +
         ">\n"
         "      <l pvx:class=\"TextLabel\" pvx:name=\"ItemName\" DataField=\"Name\" Width=\"40000\" Height=\"5000\"/>\n"
         "      <l pvx:class=\"TextLabel\" pvx:name=\"ItemCalc\" DataField=\"=ID*2\" Left=\"41000\" Width=\"5000\" "
         "Height=\"5000\"/>\n"
         "      <c pvx:class=\"Container\" pvx:name=\"Inner\" Top=\"6000\" Width=\"10000\" Height=\"3000\" "
         "ControlID=\"InnerPart\"/>\n"
         "    </r>\n"
         "  </d>\n"
         "</pvx:object>\n";
}

// An upload form: the uploader with its parts; `ADataSource` is the form's data source.
std::string UploadTemplate(const std::string& AName, const std::string& ADataSource,
                           const std::string& AUploaderAttrs) {
  return "<pvx:object pvx:name=\"" + AName + "\"" + (ADataSource.empty() ? "" : " DataSource=\"" + ADataSource + "\"") +
         ">\n"
         "  <d pvx:class=\"Band\" pvx:name=\"Detail\" Height=\"20000\">\n"
         "    <u pvx:class=\"FileUploader\" pvx:name=\"Upload\" Width=\"80000\" Height=\"8000\" " +
         AUploaderAttrs +
         ">\n"
         "      <e pvx:class=\"FileEdit\" pvx:name=\"UploadEdit\" Width=\"50000\" Height=\"6000\"/>\n"
         "      <s pvx:class=\"FileSelectButton\" pvx:name=\"UploadSelect\" ControlID=\"FileSelect\" Left=\"52000\" "
         "Top=\"1000\" Width=\"12700\" Height=\"6350\" Caption=\"'Browse'\"/>\n"
         "      <b pvx:class=\"FileSubmitButton\" pvx:name=\"UploadSubmit\" Left=\"66000\" Width=\"12000\" "
         "Height=\"6000\" Caption=\"'Send'\"/>\n"
         "    </u>\n"
         "  </d>\n"
         "</pvx:object>\n";
}

// A report whose document header holds a caption and, below it, a framed repeater of one
// 6 mm row per item (the frame grows with the rows).
std::string ReportTemplate(const std::string& AName, const std::string& ARepeaterAttrs) {
  return "<pvx:object pvx:name=\"" + AName +
         "\" LeftMargin=\"10000\" TopMargin=\"10000\" RightMargin=\"10000\" "
         "BottomMargin=\"10000\">\n"
         "  <h pvx:class=\"Band\" pvx:name=\"DocumentHeader\" Width=\"190000\" Height=\"30000\" CanGrow=\"Yes\">\n"
         "    <a pvx:class=\"TextLabel\" pvx:name=\"Above\" Width=\"60000\" Height=\"5000\" Caption=\"'Items "
         "above'\"/>\n"
         "    <r pvx:class=\"Repeater\" pvx:name=\"Rows\" DataSource=\"Items\" Top=\"8000\" Width=\"120000\" "
         "Height=\"6000\" CanGrow=\"Yes\" BorderStyle=\"bsSingle\" BorderWidth=\"500\" BorderColor=\"0\" " +
         ARepeaterAttrs +
         ">\n"
         "      <l pvx:class=\"TextLabel\" pvx:name=\"ItemName\" DataField=\"Name\" Left=\"2000\" Top=\"1000\" "
         "Width=\"100000\" Height=\"4000\"/>\n"
         "    </r>\n"
         "  </h>\n"
         "</pvx:object>\n";
}

class TRepeaterStore {
 public:
  std::string Error;
  std::shared_ptr<TIBOServiceConnector> Connector;
  std::unique_ptr<TDatabaseServiceConnection> Connection;

  static TRepeaterStore& Get() {
    static TRepeaterStore store;
    return store;
  }

  std::vector<std::string> Column(const std::string& ASQL) {
    std::vector<std::string> values;
    auto rs = Connection->CreateDBRecordset(ASQL, "", nullptr, false);
    rs->Open();
    for (rs->First(); !rs->Eof(); rs->Next()) values.push_back(rs->Fields(0)->AsString());
    return values;
  }

  static void AddForm(const std::string& AName, const std::string& AText) {
    TCatalog& c = Catalog();
    TFormData* form = c.AddForm(AName);
    form->DataSourceConnectorID = "RepeaterTests";
    form->TemplateName = AName + ".xml";
    auto res = std::make_unique<TResourceData>(form->TemplateName, ".xml", AText, 0.0);
    c.ResourceList.AddValue(res->Name, res.get());
    c.ResourceDataList.push_back(std::move(res));
    c.LoadDocumentTemplate(*form);
  }

 private:
  TRepeaterStore() {
    try {
      if (!test_support::UseBuildFirebirdRoot()) {
        Error = "cannot point FIREBIRD at the build's root";
        return;
      }
      const std::string root =
          test_support::ProgramTempDir("quarn-repeater-");
      setenv("QUARN_ROOT_DIRECTORY", root.c_str(), 0);
      Connector = test_support::NewEmbeddedStore(root, "repeater.fdb");
      TCatalog& c = Catalog();
      c.AddServiceConnector({Connector, Connector.get(), "RepeaterTests"});
      AddTestTable(c, "Items", "ITEMS", "RepeaterTests", {{"Id", "ID", gdtInteger, true}, {"Name", "NAME", gdtText}});
      Connection = Connector->CreateConnection();
      Connection->SetConnected(true);
      static_cast<TIBOServiceConnection*>(Connection.get())
          ->ExecuteImmediate("CREATE TABLE ITEMS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(200))");
      auto ins = Connection->CreateDBRecordset("INSERT INTO ITEMS (ID, NAME) VALUES (:ID, :NAME)", "", nullptr, true);
      ins->Prepare();
      for (const TItem& item : Items()) {
        ins->ParamByName("ID").SetAsInteger(item.Id);
        ins->ParamByName("NAME").SetAsString(item.Name);
        ins->Execute();
      }
      InstallDocumentTemplateService();
      InstallReportTemplateMaker();
      TReportData* sheet = c.AddReport("ItemSheet");
      sheet->DataSourceConnectorID = "RepeaterTests";
      sheet->TemplateName = "ItemSheet.xml";
      auto res = std::make_unique<TResourceData>(sheet->TemplateName, ".xml", ReportTemplate("ItemSheet", ""), 0.0);
      c.ResourceList.AddValue(res->Name, res.get());
      c.ResourceDataList.push_back(std::move(res));
      c.LoadDocumentTemplate(*sheet);
      if (!sheet->Template) Error += "no template for ItemSheet; ";
      AddForm("RepeatAll", RepeaterTemplate("RepeatAll", ""));
      AddForm("RepeatTwo", RepeaterTemplate("RepeatTwo", "MaxRepeats=\"2\""));
      AddForm("RepeatNone", RepeaterTemplate("RepeatNone", "SQLFilter=\"ID &lt; 0\""));
      // The outer form reads the items too: the repeater runs once per outer row.
      AddForm("OuterRows", RepeaterTemplate("OuterRows", "MaxRepeats=\"2\"", "DataSource=\"Items\""));
      AddForm("UploadItems", UploadTemplate("UploadItems", "Items", "DataField=\"Name\""));
      AddForm("UploadPlain", UploadTemplate("UploadPlain", "", "Enabled=\"False\" DataField=\"a&quot;b&lt;c\""));
      for (const char* name : {"RepeatAll", "RepeatTwo", "RepeatNone", "OuterRows", "UploadItems", "UploadPlain"})
        if (!c.GetProperty_FormData(name)->Template) Error += std::string("no template for ") + name + "; ";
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
    for (size_t at = Body.find(APattern); at != std::string::npos; at = Body.find(APattern, at + 1)) ++n;
    return n;
  }
};

TAnswer Ask(const std::string& APath, const std::string& AQuery) {
  TRecordingAdapter adapter;
  adapter.URLText = APath;
  adapter.QueryText = AQuery;
  adapter.Vars["REMOTE_ADDR"] = "127.0.0.1";
  adapter.Vars["HTTP_HOST"] = "127.0.0.1";
  test_support::RunRegisteredHandler(adapter);
  return {adapter.Status, adapter.Sent};
}

// "&", "<" and ">" as entities: what text between elements needs.
std::string TextEscape(const std::string& AText) {
  std::string r;
  for (const char c : AText) {
    if (c == '&')
      r += "&amp;";
    else if (c == '<')
      r += "&lt;";
    else if (c == '>')
      r += "&gt;";
    else
      r += c;
  }
  return r;
}

// The id of a control in row `ARow` of the repeater ("__n" from the second row on).
std::string RowID(const std::string& AForm, const std::string& AControl, int ARow) {
  return AForm + "_" + AControl + (ARow > 1 ? "__" + std::to_string(ARow) : std::string());
}

// The text of the page from the element with that id up to the next element of the same
// control name (or the end).
std::string RowText(const std::string& ABody, const std::string& AForm, int ARow) {
  const std::string id = "id=\"" + RowID(AForm, "ItemName", ARow) + "\"";
  const size_t at = ABody.find(id);
  if (at == std::string::npos) return {};
  const size_t next = ABody.find("id=\"" + AForm + "_ItemName", at + id.size());
  return ABody.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

class RepeaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(TRepeaterStore::Get().Error.empty()) << TRepeaterStore::Get().Error;
    SetDocumentAccessCheck({});
  }
  TRepeaterStore& Store() { return TRepeaterStore::Get(); }
};

TEST_F(RepeaterTest, OneRowPerRecordWithRowIdsAndEscapedValues) {
  const TAnswer a = Ask("/RepeatAll", "cls=form");
  ASSERT_EQ(a.Status, 200) << a.Body;
  const std::vector<std::string> names = Store().Column("SELECT NAME FROM ITEMS");
  ASSERT_EQ(names.size(), Items().size());
  // One panel per record, inside the repeater's own element.
  const size_t repeaterAt = a.Body.find("id=\"RepeatAll_Rows\"");
  ASSERT_NE(repeaterAt, std::string::npos) << a.Body;
  for (int row = 1; row <= static_cast<int>(names.size()); ++row) {
    EXPECT_EQ(a.Count("id=\"" + RowID("RepeatAll", "Rows_Container", row) + "\""), 1u) << row << a.Body;
    EXPECT_EQ(a.Count("id=\"" + RowID("RepeatAll", "ItemName", row) + "\""), 1u) << row;
    EXPECT_GT(a.Body.find("id=\"" + RowID("RepeatAll", "Rows_Container", row) + "\""), repeaterAt);
    // The row shows its record's name as text ("&", "<" and ">" escaped once; a quote is
    // plain text outside attributes and may stay).
    const std::string text = RowText(a.Body, "RepeatAll", row);
    EXPECT_TRUE(text.find(TextEscape(names[row - 1])) != std::string::npos ||
                text.find(HTMLEscape(names[row - 1])) != std::string::npos)
        << row << text;
  }
  EXPECT_EQ(a.Count("id=\"" + RowID("RepeatAll", "ItemName", static_cast<int>(names.size()) + 1) + "\""), 0u);
  // No markup from the data.
  EXPECT_EQ(a.Count("<script>"), 0u);
  EXPECT_EQ(a.Count("<b>x</b>"), 0u);
  EXPECT_EQ(a.Count("</textarea>"), 0u);
  // The quote of the fifth name never ends an attribute: it is escaped text inside its element.
  EXPECT_EQ(a.Count(" onerror="), a.Count(">\r\n&quot; onerror=&quot;alert(2)\r\n</div>")) << a.Body;
  EXPECT_EQ(a.Count("\" onerror="), 0u) << a.Body;
}

TEST_F(RepeaterTest, MaxRepeatsLimitsTheRows) {
  const TAnswer a = Ask("/RepeatTwo", "cls=form");
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(a.Count("id=\"RepeatTwo_ItemName\""), 1u) << a.Body;
  EXPECT_EQ(a.Count("id=\"RepeatTwo_ItemName__2\""), 1u);
  EXPECT_EQ(a.Count("id=\"RepeatTwo_ItemName__3\""), 0u);
  EXPECT_EQ(a.Count("id=\"RepeatTwo_Rows_Container"), 2u);
}

// Ids carry the outer band row ("_n") and the repeater row ("__m"): unique on the page.
TEST_F(RepeaterTest, RepeaterInsideADataBandNumbersBothRows) {
  const TAnswer a = Ask("/OuterRows", "cls=form&PageSize=2");
  ASSERT_EQ(a.Status, 200) << a.Body;
  for (const char* id :
       {"OuterRows_ItemName", "OuterRows_ItemName__2", "OuterRows_ItemName_2", "OuterRows_ItemName_2__2"})
    EXPECT_EQ(a.Count("id=\"" + std::string(id) + "\""), 1u) << id << a.Body;
  EXPECT_EQ(a.Count("id=\"OuterRows_ItemName"), 4u);
  EXPECT_EQ(a.Count("id=\"OuterRows_Rows\""), 1u);
  EXPECT_EQ(a.Count("id=\"OuterRows_Rows_2\""), 1u);
}

TEST_F(RepeaterTest, NoRecordWritesTwoHiddenEmptyDivisions) {
  const TAnswer a = Ask("/RepeatNone", "cls=form");
  ASSERT_EQ(a.Status, 200) << a.Body;
  const std::string expected =
      "<div  id=\"RepeatNone_Rows\"  style=\"display:none\">\r\n"
      "<div  id=\"RepeatNone_Rows_Container\"  style=\"display:none\">\r\n"
      "</div>\r\n"
      "</div>\r\n";
  EXPECT_EQ(a.Count(expected), 1u) << a.Body;
  EXPECT_EQ(a.Count("ItemName"), 0u) << a.Body;
}

TEST_F(RepeaterTest, SetUpIntoAnInnerFormThatSearchesFind) {
  auto* templ = dynamic_cast<TWebDocument*>(Catalog().GetProperty_FormData("RepeatAll")->Template.get());
  ASSERT_NE(templ, nullptr);
  std::unique_ptr<TWebDocument> copy = templ->CloneDocument();
  auto* repeater = dynamic_cast<Repeater*>(copy->GetChildControlByName("Rows"));
  ASSERT_NE(repeater, nullptr);
  // The repeater's own children: only the sub-form; the controls live in the inner form.
  ASSERT_EQ(repeater->ChildObjects.Count(), 1);
  EXPECT_EQ(repeater->ChildObjects[0], repeater->FSubform);
  ASSERT_NE(repeater->FForm, nullptr);
  EXPECT_TRUE(repeater->FForm->IsRepeater);
  EXPECT_EQ(repeater->FForm->Name, "RepeatAll_Rows_Form");
  EXPECT_EQ(repeater->FSubform->Name, "RepeatAll_Rows_Subform");
  EXPECT_EQ(repeater->FContainer->Name, "Rows_Container");
  EXPECT_EQ(repeater->FSubform->SubDocument.get(), repeater->FForm);
  EXPECT_EQ(repeater->FForm->SubDocumentControl, repeater->FSubform);
  EXPECT_EQ(repeater->FForm->Bands[btDetail], repeater->DetailBand);
  EXPECT_EQ(repeater->FContainer->Parent, repeater->DetailBand);
  EXPECT_EQ(repeater->FForm->DataSource, "Items");

  // Found by name and by part id through the inner form.
  TWebControl* name = repeater->GetChildControlByName("ItemName");
  TWebControl* calc = repeater->GetChildControlByName("ItemCalc");
  ASSERT_NE(name, nullptr);
  ASSERT_NE(calc, nullptr);
  EXPECT_EQ(name->Parent, repeater->FContainer);
  EXPECT_EQ(repeater->GetPartByID("InnerPart"), repeater->GetChildControlByName("Inner"));
  EXPECT_EQ(repeater->GetRepeatedPart<TextLabel>(), name);
  EXPECT_EQ(repeater->GetRepeatedPart<SubForm>(), repeater->FSubform);
  EXPECT_EQ(repeater->GetRepeatedPart<FileEdit>(), nullptr);
  EXPECT_EQ(copy->GetChildControlByName("NoSuchControl"), nullptr);
  // Data flags and band.
  EXPECT_TRUE(name->IsVariant);
  EXPECT_FALSE(name->IsExpression);
  EXPECT_TRUE(calc->IsVariant);
  EXPECT_TRUE(calc->IsExpression);
  EXPECT_EQ(name->OwnerBand, repeater->DetailBand);
  EXPECT_EQ(repeater->GetProperty_DetailBand(), repeater->DetailBand);
  // The template's own repeater stays as read.
  auto* templRepeater = dynamic_cast<Repeater*>(templ->GetChildControlByName("Rows"));
  ASSERT_NE(templRepeater, nullptr);
  EXPECT_EQ(templRepeater->FForm, nullptr);
  EXPECT_EQ(templRepeater->ChildObjects.Count(), 3);
}

TEST_F(RepeaterTest, PrepareFiresTheEventsAndReadsTheRecords) {
  auto* templ = dynamic_cast<TWebDocument*>(Catalog().GetProperty_FormData("RepeatAll")->Template.get());
  ASSERT_NE(templ, nullptr);
  std::unique_ptr<TWebDocument> copy = templ->CloneDocument();
  auto* repeater = dynamic_cast<Repeater*>(copy->GetChildControlByName("Rows"));
  ASSERT_NE(repeater, nullptr);
  std::vector<std::string> events;
  repeater->OnExecute.Method = [&](TObject*, TWebControl& sender) { events.push_back("execute:" + sender.Name); };
  repeater->OnAfterPrepare.Method = [&](TObject*, TWebControl& sender) { events.push_back("prepared:" + sender.Name); };
  repeater->Prepare();
  EXPECT_EQ(events, (std::vector<std::string>{"execute:Rows", "prepared:Rows"}));
  TAnyDBRecordset* rs = repeater->GetProperty_RecordSet();
  ASSERT_NE(rs, nullptr);
  ASSERT_NE(repeater->InnerGenerator(), nullptr);
  EXPECT_FALSE(repeater->InnerGenerator()->EndOfDocument);
  int records = 0;
  for (rs->First(); !rs->Eof() && records < 100; rs->Next()) ++records;
  EXPECT_EQ(records, static_cast<int>(Items().size()));
  // A record set handed in replaces (and frees) the inner form's own.
  repeater->SetProperty_RecordSet(nullptr);
  EXPECT_EQ(repeater->GetProperty_RecordSet(), nullptr);
  EXPECT_EQ(repeater->FForm->DetailRecordSet, nullptr);
}

TEST_F(RepeaterTest, WidgetSizeFollowsItsOnlyChild) {
  Container flow;
  flow.SetProperty_Layout(lFlow);
  auto* widget = new Widget(&flow, "W");
  EXPECT_TRUE(widget->CanHandleEvents);
  EXPECT_TRUE(widget->IsWidget());
  EXPECT_FALSE(widget->IsSizeDefinedByContent());  // no child
  // One child inside a flowing widget, sized by its content.
  widget->SetProperty_Layout(lFlow);
  auto* child = new Container(widget, "Child");
  child->SetProperty_AutoSize(true);
  ASSERT_TRUE(child->IsSizeDefinedByContent());
  EXPECT_TRUE(widget->IsSizeDefinedByContent());
  // Not sized by its content: neither is the widget.
  child->SetProperty_AutoSize(false);
  EXPECT_FALSE(widget->IsSizeDefinedByContent());
  // Two children: never.
  child->SetProperty_AutoSize(true);
  auto* second = new Container(widget, "Second");
  second->SetProperty_AutoSize(true);
  EXPECT_FALSE(widget->IsSizeDefinedByContent());
}

TEST_F(RepeaterTest, UploaderPostsToTheUploadHandlerWithTheSession) {
  const TAnswer a = Ask("/UploadItems", "cls=form&ViewMode=vmSingle&SessionID=S%22%3E%3Cb%3E%261");
  ASSERT_EQ(a.Status, 200) << a.Body;
  // The caller's session travels percent-encoded, the whole address attribute-escaped.
  EXPECT_EQ(a.Count("<form target=\"UploadItems_UploadIFrame\"  id=\"UploadItems_UploadForm\"  method=\"POST\" "
                    "enctype=\"multipart/form-data\" action=\"?cls=upl&amp;SessionID=S%22%3E%3Cb%3E%261\">"),
            1u)
      << a.Body;
  EXPECT_EQ(a.Count("action=\"\""), 0u);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"PVX$CTRL_NAME", "Upload"}, {"PVX$FORM_NAME", "UploadItems"}, {"PVX$TABLE_NAME", "Items"},
      {"PVX$FIELD_NAME", "Name"},  {"PVX$KEY_FIELD_NAME", ""},       {"PVX$KEY_FIELD_VALUE", ""}};
  size_t last = 0;
  for (const auto& [name, value] : fields) {
    const std::string line =
        "<input type=\"hidden\" name=\"" + name + "\" id=\"" + name + "\" value=\"" + value + "\"/>\r\n";
    const size_t at = a.Body.find(line);
    EXPECT_NE(at, std::string::npos) << line << a.Body;
    EXPECT_GT(at, last) << name;  // in this order
    if (at != std::string::npos) last = at;
  }
  // The file input, placed over the "FileSelect" part (12700 um = 48 px, 6350 um = 24 px).
  EXPECT_EQ(a.Count("<div style=\"background:transparent;z-index:100;overflow:hidden;position:absolute;left:197px;"
                    "top:4px;width:48px;height:24px;"),
            1u)
      << a.Body;
  EXPECT_EQ(
      a.Count("<input type=file name=\"PVX$UPLOADCONTENT\"  id=\"UploadItems_UploadPVX$UPLOADCONTENT\"  style=\""), 1u);
  EXPECT_EQ(a.Count("DISABLED"), 0u);
  EXPECT_EQ(a.Count("<iframe id=\"UploadItems_UploadIFrame\" name=\"UploadItems_UploadIFrame\" "
                    "style=\"height:0px;width:0px;border:none;\"></iframe>\r\n</form>\r\n"),
            1u);
  // The parts are there.
  EXPECT_EQ(a.Count("id=\"UploadItems_UploadEdit\""), 1u);
  EXPECT_EQ(a.Count("id=\"UploadItems_UploadSelect\""), 1u);
  EXPECT_EQ(a.Count("id=\"UploadItems_UploadSubmit\""), 1u);
}

TEST_F(RepeaterTest, DisabledUploaderWithoutDataSourceOrSession) {
  const TAnswer a = Ask("/UploadPlain", "cls=form");
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(a.Count("action=\"?cls=upl\">"), 1u) << a.Body;
  EXPECT_EQ(a.Count("name=\"PVX$TABLE_NAME\" id=\"PVX$TABLE_NAME\" value=\"\"/>"), 1u);
  // A template value is written attribute-escaped.
  EXPECT_EQ(a.Count("name=\"PVX$FIELD_NAME\" id=\"PVX$FIELD_NAME\" value=\"a&quot;b&lt;c\"/>"), 1u) << a.Body;
  EXPECT_EQ(a.Count("\" DISABLED=\"disabled\" />"), 1u) << a.Body;
  EXPECT_EQ(a.Count("name=\"PVX$KEY_FIELD_VALUE\" id=\"PVX$KEY_FIELD_VALUE\" value=\"\"/>"), 1u);
}

// The report's PDF: valid for qpdf, its text in reading order with every item once, on
// rows 6 mm apart below the caption, inside the repeater's frame as the page shows it.
TEST_F(RepeaterTest, ReportRepeatsRowsInsideTheFrame) {
  QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("qpdf") && pdftest::HaveTool("pdftotext")) << "qpdf, poppler-utils";
  const TAnswer a = Ask("/ItemSheet", "cls=rep");
  ASSERT_EQ(a.Status, 200) << a.Body;
  ASSERT_EQ(a.Body.compare(0, 5, "%PDF-"), 0) << a.Body.substr(0, 200);
  const std::string dir = test_support::ProgramTempDir("quarn-rep-pdf-");
  const std::string path = dir + "/sheet.pdf";
  test_support::WriteFile(path, a.Body);
  const pdftest::TToolRun check = pdftest::RunTool("qpdf --check " + pdftest::Quote(path));
  EXPECT_EQ(check.ExitCode, 0) << check.Output;
  // Word boxes: the top of each line's first word, in points.
  const pdftest::TToolRun boxes = pdftest::RunTool("pdftotext -bbox " + pdftest::Quote(path) + " -");
  ASSERT_EQ(boxes.ExitCode, 0) << boxes.Output;
  auto topOf = [&](const std::string& AWord) {
    const size_t at = boxes.Output.find(">" + AWord + "</word>");
    if (at == std::string::npos) return -1.0;
    const size_t y = boxes.Output.rfind("yMin=\"", at);
    return std::stod(boxes.Output.substr(y + 6));
  };
  auto bottomOf = [&](const std::string& AWord) {
    const size_t at = boxes.Output.find(AWord + "</word>");
    if (at == std::string::npos) return -1.0;
    const size_t y = boxes.Output.rfind("yMax=\"", at);
    return std::stod(boxes.Output.substr(y + 6));
  };
  const double above = topOf("Items"), bolt = topOf("Bolt"), nut = topOf("Nut");
  const double lastBottom = bottomOf("alert(2)");
  ASSERT_GT(above, 0) << boxes.Output;
  ASSERT_GT(bolt, 0) << boxes.Output;
  ASSERT_GT(nut, 0) << boxes.Output;
  ASSERT_GT(lastBottom, 0) << boxes.Output;
  // Row 1 at the repeater's top (8 mm + 1 mm + the 0.5 mm frame below the header's top),
  // row 4 three rows (18 mm = 51 pt) further down.
  EXPECT_NEAR(bolt - above, 9.5 * 72 / 25.4, 2.0);
  EXPECT_NEAR(nut - bolt, 18 * 72 / 25.4, 1.0);
  // The frame as drawn (72 dpi: one pixel per point): the left edge is the longest dark
  // vertical run near x = 10 mm; every row lies between its ends.
  const pdftest::TPixmap page = pdftest::RenderPage(path, 1, 72, dir + "/page");
  ASSERT_GT(page.Width, 0);
  int frameTop = -1, frameBottom = -1;
  for (int x = 20; x < 40 && x < page.Width; ++x) {
    int runStart = -1;
    for (int y = 0; y <= page.Height; ++y) {
      const bool dark = y < page.Height && page.At(x, y)[0] < 128;
      if (dark && runStart < 0) runStart = y;
      if (!dark && runStart >= 0) {
        if (y - runStart > frameBottom - frameTop) {
          frameTop = runStart;
          frameBottom = y;
        }
        runStart = -1;
      }
    }
  }
  ASSERT_GT(frameBottom - frameTop, 5 * 6 * 72 / 25.4 - 2) << "the frame holds five rows of 6 mm";
  EXPECT_LT(frameTop, bolt);
  EXPECT_GT(frameBottom, lastBottom);
  const pdftest::TToolRun text = pdftest::RunTool("pdftotext -layout " + pdftest::Quote(path) + " -");
  size_t last = 0;
  for (const TItem& item : Items()) {
    const std::string first = item.Name.substr(0, item.Name.find_first_of(" "));
    const size_t at = text.Output.find(first, last);
    EXPECT_NE(at, std::string::npos) << item.Name << "\n" << text.Output;
    if (at != std::string::npos) last = at;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Headless Chromium with scripts on, over the repeated hostile names and an uploader whose
// caller sent a hostile session: no script runs, no element or on-attribute comes from data,
// the texts and the upload address read back as they were sent.
TEST_F(RepeaterTest, ChromiumRunsNothingFromData) {
  QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("chromium")) << "chromium is missing";
  const TAnswer rows = Ask("/RepeatAll", "cls=form");
  const TAnswer upload = Ask(
      "/UploadItems", "cls=form&ViewMode=vmSingle&SessionID=%22%3E%3Cscript%3Edocument.title%3D'owned'%3C%2Fscript%3E");
  ASSERT_EQ(rows.Status, 200);
  ASSERT_EQ(upload.Status, 200);
  const std::string dir = CreateUniqueWorkFolder(std::filesystem::temp_directory_path().string(), "quarn-rep-dom-", 10);
  const std::string page = dir + "/page.html";
  // The forms come hidden for the application's script: one rule shows them.
  test_support::WriteFile(page,
                          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>clean</title>"
                          "<style>div{visibility:visible !important}</style></head><body>" +
                              rows.Body + upload.Body + "</body></html>");
  const pdftest::TToolRun dom = pdftest::RunTool(
      "timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
      "--no-first-run --user-data-dir=" +
      pdftest::Quote(dir + "/profile") + " --dump-dom " + pdftest::Quote("file://" + page));
  ASSERT_NE(dom.Output.find("</html>"), std::string::npos) << dom.Output.substr(0, 2000);
  EXPECT_NE(dom.Output.find("<title>clean</title>"), std::string::npos) << "a script ran";
  EXPECT_EQ(dom.Output.find("<script"), std::string::npos);
  EXPECT_FALSE(std::regex_search(dom.Output, std::regex("<[^>]*\\son[a-z]+=", std::regex::icase)));
  EXPECT_EQ(dom.Output.find("<textarea"), std::string::npos);
  EXPECT_EQ(dom.Output.find("<b>x</b>"), std::string::npos);
  // Every stored name is text of its row (the serializer escapes "&", "<" and ">").
  for (int row = 1; row <= static_cast<int>(Items().size()); ++row)
    EXPECT_NE(dom.Output.find(TextEscape(Items()[row - 1].Name)), std::string::npos) << row;
  EXPECT_NE(dom.Output.find(
                "action=\"?cls=upl&amp;SessionID=%22%3E%3Cscript%3Edocument.title%3D%27owned%27%3C%2Fscript%3E\""),
            std::string::npos)
      << dom.Output;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(UploadActionURLTest, SessionIsPercentEncoded) {
  EXPECT_EQ(UploadActionURL(""), "?cls=upl");
  EXPECT_EQ(UploadActionURL("0A1B-c_d.e~f"), "?cls=upl&SessionID=0A1B-c_d.e~f");
  EXPECT_EQ(UploadActionURL("a b&c=d#e\"<"), "?cls=upl&SessionID=a%20b%26c%3Dd%23e%22%3C");
}

}  // namespace
}  // namespace quarn
