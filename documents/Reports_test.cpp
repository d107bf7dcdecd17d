// Reports on an embedded Firebird store with real records, through the handler registry on
// requests held in memory: 1000 orders of 40 customers in two regions, reports with a region
// group and a customer group (headers, footers with the group's sum), page headers and
// footers, document header and footer. Every PDF is checked with the real tools: qpdf
// (structure), pdfinfo (page count against the second pass's count) and pdftotext (the
// text of each page: running headers and footers, every order once and in order, sums
// against plain SQL).
#include "documents/Reports.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/CommonUtils.h"
#include "data/SystemConnectors.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemDatabase.h"
#include "data/pvx_ZeosConnector.h"
#include "documents/DeviceGraphics.h"
#include "documents/PageServer.h"
#include "tests/support/PdfTestTools.h"
#include "documents/StdComposites.h"
#include "documents/StdImages.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"
#include "server/SystemXApp.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/EmbeddedFirebird.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestTables.h"

namespace quarn {
namespace {

using test_support::AddTestTable;
using test_support::TRecordingAdapter;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// A band that draws its children on PDF, and a text that draws its value: the engine's
// tests do not depend on the look of the control library's classes.
class RTestBand : public TAbstractWebBand {
  QUARN_CLASS(RTestBand, TAbstractWebBand)
 public:
  bool RenderPDF(TPDFCanvas&) override { return true; }
};
QUARN_DEFINE_CLASS(RTestBand, TAbstractWebBand)

class RTestText : public TWebControl {
  QUARN_CLASS(RTestText, TWebControl)
 public:
  bool RenderPDF(TPDFCanvas& Canvas) override {
    if (Canvas.IsOutsideClipRect(*this)) return false;
    Canvas.SetFontStyle(*this);
    const int32_t l = GetProperty_dynLeft(), t = GetProperty_dynTop();
    Canvas.DrawText(l, t, l + GetProperty_dynWidth(), t + GetProperty_dynHeight(), taLeftJustify, vaTopJustify,
                    GetDisplayValue(), false, true);
    return true;
  }
};
QUARN_DEFINE_CLASS(RTestText, TWebControl)

// A control that grows to five times its design height while a report is made (as a
// growing label or container does with its content).
class RTestGrowing : public TWebControl {
  QUARN_CLASS(RTestGrowing, TWebControl)
 public:
  int32_t GetProperty_dynHeight() override { return GetProperty_Height() * 5; }
};
QUARN_DEFINE_CLASS(RTestGrowing, TWebControl)

// --- templates

struct TLayout {
  std::string Name;
  std::string ReportAttrs;        // extra attributes of the report
  bool Groups = true;             // region (level 2) and customer (level 1) groups
  bool DocHeader = true, DocFooter = true, PageHeader = true, PageFooter = true;
  int DetailHeight = 5000;
  int TotalLeft = 100000;         // where the detail's total stands
  std::string PageFooterExtra;    // extra controls of the page footer
  std::string DetailAttrs;        // extra attributes of the detail band
  std::string DetailExtra;        // extra controls of the detail band
  std::string DataSource = "ROrders";
};

std::string Text(const std::string& AName, int ATop, const std::string& AWhat, int ALeft = 0) {
  return "<t pvx:class=\"RTestText\" pvx:name=\"" + AName + "\" Left=\"" + std::to_string(ALeft) + "\" Top=\"" +
         std::to_string(ATop) + "\" Width=\"60000\" Height=\"4000\" " + AWhat + "/>";
}
std::string Caption(const std::string& AName, const std::string& AText, int ATop = 0, int ALeft = 0) {
  return Text(AName, ATop, "Caption=\"'" + AText + "'\"", ALeft);
}
std::string Field(const std::string& AName, const std::string& AField, int ATop = 0, int ALeft = 0) {
  return Text(AName, ATop, "DataField=\"" + AField + "\"", ALeft);
}
std::string BandXml(const std::string& AName, int AHeight, const std::string& AChildren, const std::string& AAttrs = "") {
  return "<b pvx:class=\"RTestBand\" pvx:name=\"" + AName + "\" Width=\"190000\" Height=\"" + std::to_string(AHeight) +
         "\" " + AAttrs + ">" + AChildren + "</b>\n";
}

// A4, 10 mm margins; page header and footer 10 mm each, so the body of a page is 257 mm.
std::string ReportTemplate(const TLayout& L) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<pvx:object pvx:name=\"" + L.Name + "\" DataSource=\"" +
                  L.DataSource +
                  "\" LeftMargin=\"10000\" TopMargin=\"10000\" RightMargin=\"10000\" BottomMargin=\"10000\" " +
                  L.ReportAttrs + ">\n";
  if (L.DocHeader) x += BandXml("DocumentHeader", 15000, Caption("Title", "Order list"));
  if (L.PageHeader) x += BandXml("PageHeader", 10000, Caption("Running", "Orders by customer"));
  if (L.Groups) {
    x += BandXml("GHeader2", 8000, Field("RegionHead", "Region"), "RepeatBand=\"True\"");
    x += BandXml("GHeader1", 6000, Field("CustomerHead", "Customer", 0, 10000));
  }
  x += BandXml("Detail", L.DetailHeight, Field("Code", "Code", 0, 20000) + Field("Total", "Total", 0, L.TotalLeft) + L.DetailExtra,
               L.DetailAttrs);
  if (L.Groups) {
    x += BandXml("GFooter1", 6000, Caption("CustLabel", "Customer total", 0, 20000) + Field("CustSum", "=Sum(TOTAL)", 0, 100000));
    x += BandXml("GFooter2", 6000, Caption("RegionLabel", "Region total", 0, 10000) + Field("RegionSum", "=Sum(TOTAL)", 0, 100000));
  }
  if (L.PageFooter) x += BandXml("PageFooter", 10000, Caption("Foot", "Quarn orders") + L.PageFooterExtra);
  if (L.DocFooter) x += BandXml("DocumentFooter", 15000, Caption("End", "End of list"));
  return x + "</pvx:object>\n";
}

std::string OrderCode(int AId) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "ORD%04d", AId);
  return buf;
}
std::string CustomerOf(int AId) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "Cust%02d", AId % 40);
  return buf;
}
const char* RegionOf(int AId) { return AId % 2 ? "West" : "East"; }
int TotalOf(int AId) { return AId % 97; }

class TReportsStore {
 public:
  std::string Error;
  std::shared_ptr<TIBOServiceConnector> Connector;
  std::unique_ptr<TDatabaseServiceConnection> Connection;

  static TReportsStore& Get() {
    static TReportsStore store;
    return store;
  }

  std::vector<std::string> Column(const std::string& ASQL) {
    std::vector<std::string> values;
    auto rs = Connection->CreateDBRecordset(ASQL, "", nullptr, false);
    rs->Open();
    for (rs->First(); !rs->Eof(); rs->Next()) values.push_back(rs->Fields(0)->AsString());
    return values;
  }

  // A catalog report over `AConnectorID` with the groups of the orders (region, then
  // customer, then id) and the two sums.
  static TReportData* AddReport(const TLayout& L, const std::string& AConnectorID,
                                TGroupKeepTogether ACustomerKeep = gktNone) {
    TCatalog& c = Catalog();
    TReportData* r = c.AddReport(L.Name);
    r->DataSourceConnectorID = AConnectorID;
    r->AggregateCtrls.Add("CustSum=Sum(TOTAL)");
    r->AggregateCtrls.Add("RegionSum=Sum(TOTAL)");
    for (int level = 0; level < 10; ++level) r->DocGroups.push_back(std::make_unique<TDocumentGroup>());
    if (L.Groups) {
      r->DocGroups[2]->Expression = "REGION";
      r->DocGroups[1]->Expression = "CUSTOMER";
      r->DocGroups[1]->KeepTogether = ACustomerKeep;
    }
    r->DocGroups[0]->Expression = "ID";
    r->TemplateName = L.Name + ".xml";
    auto res = std::make_unique<TResourceData>(r->TemplateName, ".xml", ReportTemplate(L), 0.0);
    c.ResourceList.AddValue(res->Name, res.get());
    c.ResourceDataList.push_back(std::move(res));
    c.LoadDocumentTemplate(*r);
    return r;
  }

  std::string Root;

  // Rows of RPICS each store the same picture of kPictureWidth x kPictureHeight pixels (a
  // GIF, as a caller uploads it); "PictureRows" shows each row's id and picture.
  static constexpr int kPictureRows = 6;
  static constexpr int64_t kPictureWidth = 41, kPictureHeight = 27;
  std::string PicturesError;

 private:
  void AddPictureRows(TCatalog& c, TIBOServiceConnection& AConnection) {
    AddTestTable(c, "RPics", "RPICS", "ReportTests", {{"Id", "ID", gdtInteger, true}, {"Pic", "PIC", gdtPicture}});
    AConnection.ExecuteImmediate("CREATE TABLE RPICS (ID INTEGER NOT NULL PRIMARY KEY, PIC BLOB SUB_TYPE 0)");
    const std::string gif = Root + "/plasma.gif";
    const pdftest::TToolRun made =
        pdftest::RunTool("convert -seed 5 -size 41x27 plasma: -alpha off " + pdftest::Quote(gif));
    if (made.ExitCode != 0) throw Exception("convert: " + made.Output);
    TMemoryStream raw;
    TDBFileBlob blob(&raw, c.GetProperty_TableData("RPics")->GetFieldByName("Pic"));
    TStringStream content(test_support::ReadFile(gif));
    blob.LoadFromFile("plasma.gif", &content);
    if (!blob.SaveToDBField(nullptr)) throw Exception("the picture was not stored");
    auto ins = Connection->CreateDBRecordset("INSERT INTO RPICS (ID, PIC) VALUES (:ID, :PIC)", "", nullptr, true);
    ins->Prepare();
    for (int id = 1; id <= kPictureRows; ++id) {
      ins->ParamByName("ID").SetAsInteger(id);
      raw.SetPosition(0);
      ins->ParamByName("PIC").LoadFromStream(raw);
      ins->Execute();
    }
    if (!WebControlFactory().GetWebControlInfo("Image"))
      WebControlFactory().RegisterWebControl(Image::StaticClassInfo(), WebControlCategory(ccReport));
    TLayout pictures;
    pictures.Name = "PictureRows";
    pictures.Groups = pictures.DocHeader = pictures.DocFooter = pictures.PageHeader = pictures.PageFooter = false;
    pictures.DataSource = "RPics";
    pictures.DetailHeight = 25000;
    pictures.DetailExtra =
        Field("Row", "Id", 0, 0) +
        "<i pvx:class=\"Image\" pvx:name=\"Pic\" DataField=\"Pic\" Left=\"60000\" Width=\"120000\" Height=\"20000\"/>";
    AddReport(pictures, "ReportTests");
  }

  ~TReportsStore() {
    try {
      Connection.reset();
      if (!Root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(Root, ec);
      }
    } catch (...) {
    }
  }

  TReportsStore() {
    try {
      if (!test_support::UseBuildFirebirdRoot()) {
        Error = "cannot point FIREBIRD at the build's root";
        return;
      }
      const std::string root =
          CreateUniqueWorkFolder(std::filesystem::temp_directory_path().string(), "quarn-reports-", 10);
      Root = root;
      setenv("QUARN_ROOT_DIRECTORY", root.c_str(), 0);
      Connector = test_support::NewEmbeddedStore(root, "reports.fdb");
      TCatalog& c = Catalog();
      c.AddServiceConnector({Connector, Connector.get(), "ReportTests"});
      AddTestTable(c, "ROrders", "RORDERS", "ReportTests",
                   {{"Id", "ID", gdtInteger, true}, {"Code", "CODE", gdtText}, {"Region", "REGION", gdtText},
                    {"Customer", "CUSTOMER", gdtText}, {"Total", "TOTAL", gdtInteger}});
      AddTestTable(c, "RMissing", "RNOSUCHTABLE", "ReportTests", {{"Id", "ID", gdtInteger, true}});
      AddTestTable(c, "RLines", "RLINES", "ReportTests",
                   {{"Id", "ID", gdtInteger, true}, {"OrderId", "ORDERID", gdtInteger}, {"Item", "ITEM", gdtText}});
      Connection = Connector->CreateConnection();
      Connection->SetConnected(true);
      auto* ibo = static_cast<TIBOServiceConnection*>(Connection.get());
      ibo->ExecuteImmediate("CREATE TABLE RLINES (ID INTEGER NOT NULL PRIMARY KEY, ORDERID INTEGER, ITEM VARCHAR(10))");
      // Order 1 has two lines, order 2 five, order 3 one: "L<order>-<line>".
      int line = 0;
      for (const auto& [order, count] : std::vector<std::pair<int, int>>{{1, 2}, {2, 5}, {3, 1}})
        for (int n = 1; n <= count; ++n)
          ibo->ExecuteImmediate("INSERT INTO RLINES (ID, ORDERID, ITEM) VALUES (" + std::to_string(++line) + ", " +
                                std::to_string(order) + ", 'L" + std::to_string(order) + "-" + std::to_string(n) + "')");
      ibo->ExecuteImmediate(
          "CREATE TABLE RORDERS (ID INTEGER NOT NULL PRIMARY KEY, CODE VARCHAR(10), REGION VARCHAR(10), "
          "CUSTOMER VARCHAR(10), TOTAL INTEGER)");
      auto ins = Connection->CreateDBRecordset(
          "INSERT INTO RORDERS (ID, CODE, REGION, CUSTOMER, TOTAL) VALUES (:ID, :CODE, :REGION, :CUSTOMER, :TOTAL)", "",
          nullptr, true);
      ins->Prepare();
      for (int id = 1; id <= 1000; ++id) {
        ins->ParamByName("ID").SetAsInteger(id);
        ins->ParamByName("CODE").SetAsString(OrderCode(id));
        ins->ParamByName("REGION").SetAsString(RegionOf(id));
        ins->ParamByName("CUSTOMER").SetAsString(CustomerOf(id));
        ins->ParamByName("TOTAL").SetAsInteger(TotalOf(id));
        ins->Execute();
      }

      const TWebControlCategory both = WebControlCategory(ccForm) | WebControlCategory(ccReport);
      WebControlFactory().RegisterWebControl(RTestBand::StaticClassInfo(), both);
      WebControlFactory().RegisterWebControl(RTestText::StaticClassInfo(), both);
      WebControlFactory().RegisterWebControl(RTestGrowing::StaticClassInfo(), both);
      if (!WebControlFactory().GetWebControlInfo("SubReport"))
        WebControlFactory().RegisterWebControl(SubReport::StaticClassInfo(), WebControlCategory(ccReport));
      if (!WebControlFactory().GetWebControlInfo("PageBreak"))
        WebControlFactory().RegisterWebControl(PageBreak::StaticClassInfo(), WebControlCategory(ccReport));
      InstallDocumentTemplateService();
      // As the product's start does after every unit registered itself.
      InstallReportTemplateMaker();

      TLayout main;
      main.Name = "OrderList";
      AddReport(main, "ReportTests");
      TLayout noFooterWithEnd = main;
      noFooterWithEnd.Name = "OrderListNF";
      noFooterWithEnd.ReportAttrs = "PageFooterOption=\"poNotWithReportFooter\"";
      AddReport(noFooterWithEnd, "ReportTests");
      TLayout noHeaderOnFirst = main;
      noHeaderOnFirst.Name = "OrderListNH";
      noHeaderOnFirst.ReportAttrs = "PageHeaderOption=\"poNotWithReportHeader\"";
      AddReport(noHeaderOnFirst, "ReportTests");
      TLayout loose = main;
      loose.Name = "OrderListLoose";
      loose.DetailAttrs = "KeepTogether=\"False\"";
      AddReport(loose, "ReportTests");
      // 257 mm of body, 50 rows of 5.14 mm: the 51st row starts exactly at the body's bottom.
      TLayout exact;
      exact.Name = "OrderListExact";
      exact.Groups = exact.DocHeader = exact.DocFooter = false;
      exact.DetailHeight = 5140;
      exact.DetailAttrs = "KeepTogether=\"False\"";
      AddReport(exact, "ReportTests");
      TLayout footId = exact;
      footId.Name = "FooterSeesLastRow";
      footId.PageFooterExtra = Field("FootId", "Id", 0, 100000);
      AddReport(footId, "ReportTests");
      // The same rows with the 15 mm document footer after them.
      TLayout endAfterRows = exact;
      endAfterRows.Name = "EndAfterRows";
      endAfterRows.DocFooter = true;
      AddReport(endAfterRows, "ReportTests");
      TLayout whole = main;
      whole.Name = "OrderListWhole";
      AddReport(whole, "ReportTests", gktWholeGroup);
      TLayout after;
      after.Name = "PageEach";
      after.Groups = false;
      after.DetailAttrs = "ForceNewPage=\"pbAfter\"";
      AddReport(after, "ReportTests");
      TLayout bare;
      bare.Name = "Bare";
      bare.Groups = bare.PageFooter = false;
      AddReport(bare, "ReportTests");
      TLayout tall;
      tall.Name = "Tall";
      tall.Groups = tall.DocHeader = tall.DocFooter = false;
      tall.DetailHeight = 400000;
      tall.DetailExtra = Caption("Low", "far below", 300000);
      AddReport(tall, "ReportTests");
      TLayout breaks;
      breaks.Name = "Breaks";
      breaks.Groups = breaks.DocHeader = breaks.DocFooter = false;
      breaks.DetailHeight = 14000;
      breaks.DetailExtra = "<p pvx:class=\"PageBreak\" pvx:name=\"Break\" Top=\"6000\" Height=\"1000\"/>" +
                           Caption("After", "after the break", 8000);
      AddReport(breaks, "ReportTests");
      // Lines of 4 mm in a 12 mm frame: three fit inside it, the rest are clipped away.
      TLayout lines;
      lines.Name = "OrderLines";
      lines.Groups = lines.DocHeader = lines.DocFooter = lines.PageHeader = lines.PageFooter = false;
      lines.DataSource = "RLines";
      lines.DetailHeight = 4000;
      AddReport(lines, "ReportTests");
      {
        // The sub-report's detail shows the item, not the order fields.
        TReportData* r = c.GetProperty_ReportData("OrderLines");
        auto res = std::make_unique<TResourceData>(
            "OrderLinesItems.xml", ".xml",
            "<pvx:object pvx:name=\"OrderLines\" DataSource=\"RLines\">" +
                BandXml("Detail", 4000, Field("Item", "Item", 0, 0)) + "</pvx:object>",
            0.0);
        r->TemplateName = res->Name;
        c.ResourceList.AddValue(res->Name, res.get());
        c.ResourceDataList.push_back(std::move(res));
        c.LoadDocumentTemplate(*r);
      }
      TLayout withLines = bare;
      withLines.Name = "WithLines";
      withLines.DetailHeight = 20000;
      withLines.DetailExtra =
          "<s pvx:class=\"SubReport\" pvx:name=\"Lines\" Left=\"60000\" Top=\"5000\" Width=\"100000\" "
          "Height=\"12000\" Report=\"OrderLines\" LinkMasterField=\"Id\" LinkChildField=\"OrderId\"/>";
      AddReport(withLines, "ReportTests");
      // Two columns of 90 mm, 10 mm apart, in both orders.
      for (const char* order : {"clAcrossThenDown", "clDownThenAcross"}) {
        TLayout columns = bare;
        columns.Name = std::string("Columns") + (order[2] == 'A' ? "Across" : "Down");
        columns.TotalLeft = 60000;
        columns.ReportAttrs = std::string("ColumnCount=\"2\" ColumnWidth=\"90000\" ColumnSpacing=\"10000\" ColumnLayout=\"") +
                              order + "\"";
        AddReport(columns, "ReportTests");
      }
      TLayout missing = bare;
      missing.Name = "Broken";
      missing.DataSource = "RMissing";
      AddReport(missing, "ReportTests");
      {
        // A box of 1 mm at the band's top that grows to 5 mm, a text 0.5 mm below it and one
        // beside it; a text under the text below, and one in a frame whose content grows.
        TReportData* r = c.AddReport("Grown");
        r->DataSourceConnectorID = "ReportTests";
        auto res = std::make_unique<TResourceData>(
            "Grown.xml", ".xml",
            "<pvx:object pvx:name=\"Grown\">" +
                BandXml("Detail", 20000,
                        "<g pvx:class=\"RTestGrowing\" pvx:name=\"Box\" Left=\"0\" Top=\"0\" Width=\"50000\" "
                        "Height=\"1000\"/>" +
                            Caption("Below", "below", 1500) + Caption("Beside", "beside", 0, 60000) +
                            Caption("Under", "under", 7000)) +
                "</pvx:object>",
            0.0);
        r->TemplateName = res->Name;
        c.ResourceList.AddValue(res->Name, res.get());
        c.ResourceDataList.push_back(std::move(res));
        c.LoadDocumentTemplate(*r);
      }
      TLayout crowded = bare;
      crowded.Name = "Crowded";
      crowded.ReportAttrs = "PageHeight=\"40000\" PageWidth=\"210000\"";
      crowded.PageFooter = true;
      AddReport(crowded, "ReportTests");
      try {
        AddPictureRows(c, *ibo);
      } catch (const std::exception& e) {
        PicturesError = e.what();
      }
    } catch (const std::exception& e) {
      Error = e.what();
    }
  }
};

// --- running reports and reading PDFs

struct TAnswer {
  int Status = 0;
  std::string Body;
  std::string ContentType;
  std::vector<std::string> Headers;
};

TAnswer Ask(const std::string& APath, const std::string& AQuery, const std::string& ARemote = "127.0.0.1") {
  TRecordingAdapter adapter;
  adapter.URLText = APath;
  adapter.QueryText = AQuery;
  adapter.Vars["REMOTE_ADDR"] = ARemote;
  adapter.Vars["HTTP_HOST"] = "127.0.0.1";
  test_support::RunRegisteredHandler(adapter);
  TAnswer a;
  a.Status = adapter.Status;
  a.Body = adapter.Sent;
  a.ContentType = adapter.Header("Content-Type");
  a.Headers = adapter.SentHeaders;
  return a;
}

// The PDF of a report made in-process, with the page count of the second pass.
struct TRun {
  std::string Pdf;
  int32_t SecondPassPages = -1;
  std::string Error;
  int ClientQuestions = 0;  // how often the render asked whether its client was still there
};

// AClientGoneAfter: the client goes once the render has asked this many times whether it is
// there (-1: it stays).
TRun RunReport(const std::string& AName, const std::string& AQuery = "", int AClientGoneAfter = -1) {
  TRun out;
  TRecordingAdapter adapter;
  adapter.GoneAfterQuestions = AClientGoneAfter;
  adapter.URLText = "/" + AName;
  adapter.QueryText = "cls=rep" + (AQuery.empty() ? std::string() : "&" + AQuery);
  adapter.Vars["REMOTE_ADDR"] = "127.0.0.1";
  test_support::THandlerRun run(adapter);
  if (!run.MakeHandler()) {
    out.Error = "no handler";
    return out;
  }
  try {
    TReportData* data = Catalog().GetProperty_ReportData(AName);
    if (!data) throw Exception("no report " + AName);
    std::unique_ptr<Report> report = MakeRequestReport(*run.Server, *data);
    std::unique_ptr<TPDFCanvas> canvas = RenderReport(*report, run.Server.get());
    out.SecondPassPages = report->ppTotalPageCount;
    auto* device = dynamic_cast<TDevicePDFCanvas*>(canvas.get());
    if (!device || !device->OutputStream()) throw Exception("no device canvas");
    device->OutputStream()->ForEachBlock([&](const char* AData, int64_t ACount) { out.Pdf.append(AData, ACount); });
  } catch (const std::exception& e) {
    out.Error = e.what();
  }
  out.ClientQuestions = adapter.Questions;
  return out;
}

struct TChecked {
  bool QpdfClean = false;
  std::string QpdfOutput;
  int Pages = -1;
  std::vector<std::vector<std::string>> PageLines;  // trimmed, non-empty lines per page
};

TChecked CheckPdf(const std::string& APdf, const std::string& ATag) {
  TChecked c;
  static std::atomic<int> counter{0};
  const std::string dir = std::filesystem::temp_directory_path().string();
  const std::string path = dir + "/quarn-report-" + ATag + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter++) + ".pdf";
  test_support::WriteFile(path, APdf);
  const pdftest::TToolRun q = pdftest::RunTool("qpdf --check " + pdftest::Quote(path));
  c.QpdfClean = q.ExitCode == 0 && q.Output.find("No syntax or stream encoding errors") != std::string::npos;
  c.QpdfOutput = q.Output;
  const pdftest::TToolRun info = pdftest::RunTool("pdfinfo " + pdftest::Quote(path));
  std::smatch m;
  if (std::regex_search(info.Output, m, std::regex("Pages:\\s+(\\d+)"))) c.Pages = std::stoi(m[1]);
  const pdftest::TToolRun text = pdftest::RunTool("pdftotext -layout " + pdftest::Quote(path) + " -");
  size_t at = 0;
  std::vector<std::string> page;
  auto flushLine = [&](const std::string& ALine) {
    const std::string t = Trim(ALine);
    if (!t.empty()) page.push_back(t);
  };
  std::string line;
  for (; at < text.Output.size(); ++at) {
    const char ch = text.Output[at];
    if (ch == '\f') {
      flushLine(line);
      line.clear();
      c.PageLines.push_back(page);
      page.clear();
    } else if (ch == '\n') {
      flushLine(line);
      line.clear();
    } else {
      line += ch;
    }
  }
  flushLine(line);
  if (!page.empty()) c.PageLines.push_back(page);
  std::filesystem::remove(path);
  return c;
}

// The order codes in reading order, across all pages.
std::vector<std::string> Codes(const TChecked& C) {
  std::vector<std::string> codes;
  const std::regex code("ORD[0-9]{4}");
  for (const auto& page : C.PageLines)
    for (const std::string& l : page)
      for (auto it = std::sregex_iterator(l.begin(), l.end(), code); it != std::sregex_iterator(); ++it)
        codes.push_back(it->str());
  return codes;
}

// The order codes in reading order, a row cut by a page end (drawn clipped on both pages)
// counted once.
std::vector<std::string> CodesAcrossCuts(const TChecked& C) {
  std::vector<std::string> codes;
  const std::regex code("ORD[0-9]{4}");
  for (const auto& page : C.PageLines) {
    bool first = true;
    for (const std::string& l : page)
      for (auto it = std::sregex_iterator(l.begin(), l.end(), code); it != std::sregex_iterator(); ++it) {
        if (!(first && !codes.empty() && codes.back() == it->str())) codes.push_back(it->str());
        first = false;
      }
  }
  return codes;
}

// The numbers after a label, in reading order.
std::vector<std::string> Sums(const TChecked& C, const std::string& ALabel) {
  std::vector<std::string> sums;
  const std::regex sum(ALabel + "\\s+([0-9]+)");
  for (const auto& page : C.PageLines)
    for (const std::string& l : page) {
      std::smatch m;
      if (std::regex_search(l, m, sum)) sums.push_back(m[1]);
    }
  return sums;
}

bool PageHolds(const std::vector<std::string>& APage, const std::string& AText) {
  for (const std::string& l : APage)
    if (l.find(AText) != std::string::npos) return true;
  return false;
}

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(TReportsStore::Get().Error.empty()) << TReportsStore::Get().Error;
    QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("qpdf") && pdftest::HaveTool("pdfinfo") && pdftest::HaveTool("pdftotext"))
        << "qpdf and poppler-utils are needed";
    SetDocumentAccessCheck({});
  }
  void TearDown() override { SetDocumentAccessCheck({}); }
  TReportsStore& Store() { return TReportsStore::Get(); }
  std::vector<std::string> AllCodes() {
    return Store().Column("SELECT CODE FROM RORDERS ORDER BY REGION, CUSTOMER, ID");
  }
};

TEST_F(ReportsTest, TemplatesBecomeReportsWithTheDefaultPageSetUp) {
  auto* templ = dynamic_cast<Report*>(Catalog().GetProperty_ReportData("OrderList")->Template.get());
  ASSERT_NE(templ, nullptr);
  std::unique_ptr<TWebDocument> copy = templ->CloneDocument();
  auto* r = dynamic_cast<Report*>(copy.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->fPaperSize, psA4);
  EXPECT_EQ(r->fPageOrientation, poPortrait);
  EXPECT_EQ(r->fPageHeader, poAllPages);
  EXPECT_EQ(r->fPageFooter, poAllPages);
  EXPECT_EQ(r->fGroupKeepTogether, rktPerPage);
  EXPECT_EQ(r->fTopMargin, 10000);
  EXPECT_EQ(r->ppTotalPageCount, -1);
  r->Loaded();
  EXPECT_EQ(r->fPageWidth, 210000);
  EXPECT_EQ(r->fPageHeight, 297000);
  EXPECT_EQ(r->GetPageClipRect().Bottom, 287000);
  auto* nf = dynamic_cast<Report*>(Catalog().GetProperty_ReportData("OrderListNF")->Template.get());
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->fPageFooter, poNotWithReportFooter);
  EXPECT_EQ(DefaultCatalogFolder(), Catalog().GetProperty_RootDirectory());
  EXPECT_FALSE(DefaultCatalogFolder().empty());
}

TEST_F(ReportsTest, ListsNameTheirIndexErrors) {
  _IntegerList ints;
  ints.Add(4);
  ints.SetItems(0, 7);
  EXPECT_EQ(ints.GetItems(0), 7);
  struct TCase {
    std::function<void()> Call;
    const char* Message;
  } cases[] = {
      {[&] { ints.GetItems(1); }, "Index error: _IntegerList.GetItems(1)"},
      {[&] { ints.SetItems(-1, 0); }, "Index error: _IntegerList.SetItems(-1)"},
      {[&] { ints.AddressOf(2); }, "Index error: _IntegerList.AddressOf(2)"},
      {[&] { ints.Delete(3); }, "Index error: _IntegerList.Delete(3)"},
  };
  for (const TCase& c : cases) {
    try {
      c.Call();
      ADD_FAILURE() << c.Message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
  }
  _TPrinterBandStateList states{false};
  try {
    states.GetItems(0);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Index error: _TPrinterBandStateList.GetItems(0)");
  }
}

// The whole report over 1000 orders: running headers and footers on every page, each order
// once in order, group sums as SQL sums them, pages as the second pass counted.
TEST_F(ReportsTest, ThousandOrdersWithGroupsHeadersAndFooters) {
  const TRun run = RunReport("OrderList");
  ASSERT_TRUE(run.Error.empty()) << run.Error;
  ASSERT_EQ(run.Pdf.substr(0, 8), "%PDF-1.3");
  const TChecked c = CheckPdf(run.Pdf, "main");
  EXPECT_TRUE(c.QpdfClean) << c.QpdfOutput;
  ASSERT_GT(c.Pages, 10);
  EXPECT_EQ(c.Pages, run.SecondPassPages);
  ASSERT_EQ(static_cast<int>(c.PageLines.size()), c.Pages);
  ASSERT_GE(c.PageLines[0].size(), 2u);
  EXPECT_EQ(c.PageLines[0][0], "Order list");
  EXPECT_EQ(c.PageLines[0][1], "Orders by customer");
  for (int p = 0; p < c.Pages; ++p) {
    const auto& page = c.PageLines[static_cast<size_t>(p)];
    ASSERT_GE(page.size(), 2u) << p;
    if (p > 0) {
      EXPECT_EQ(page.front(), "Orders by customer") << p;
    }
    EXPECT_EQ(page.back(), "Quarn orders") << p;
    // The region header is repeated at the top of every page its region runs on.
    if (p > 0 && !(page.size() == 3 && page[1] == "End of list")) {
      EXPECT_TRUE(page[1] == "East" || page[1] == "West") << p << ": " << page[1];
    }
  }
  EXPECT_TRUE(PageHolds(c.PageLines.back(), "End of list"));
  EXPECT_EQ(Codes(c), AllCodes());
  EXPECT_EQ(Sums(c, "Customer total"),
            Store().Column("SELECT SUM(TOTAL) FROM RORDERS GROUP BY REGION, CUSTOMER ORDER BY REGION, CUSTOMER"));
  EXPECT_EQ(Sums(c, "Region total"), Store().Column("SELECT SUM(TOTAL) FROM RORDERS GROUP BY REGION ORDER BY REGION"));
}

// Page header and footer options, a loose detail band and a detail band whose height
// divides the page body: every order once, in order, on pages as the second pass counted.
TEST_F(ReportsTest, OptionsAndLooseBandsKeepEveryOrder) {
  const std::vector<std::string> grouped = AllCodes();
  for (const char* name : {"OrderListNF", "OrderListNH", "OrderListLoose", "OrderListExact", "OrderListWhole"}) {
    SCOPED_TRACE(name);
    const TRun run = RunReport(name);
    ASSERT_TRUE(run.Error.empty()) << run.Error;
    const TChecked c = CheckPdf(run.Pdf, name);
    EXPECT_TRUE(c.QpdfClean) << c.QpdfOutput;
    EXPECT_EQ(c.Pages, run.SecondPassPages);
    ASSERT_EQ(static_cast<int>(c.PageLines.size()), c.Pages);
    const std::string n = name;
    // Without groups the orders come by id.
    const std::vector<std::string> all =
        n == "OrderListExact" ? Store().Column("SELECT CODE FROM RORDERS ORDER BY ID") : grouped;
    // A loose row may be cut by a page end: its halves show on both pages.
    const std::vector<std::string> codes = n == "OrderListLoose" ? CodesAcrossCuts(c) : Codes(c);
    ASSERT_EQ(codes.size(), all.size());
    EXPECT_EQ(codes, all);
    for (int p = 0; p < c.Pages; ++p) {
      const auto& page = c.PageLines[static_cast<size_t>(p)];
      ASSERT_FALSE(page.empty()) << p;
      const bool holdsEnd = PageHolds(page, "End of list");
      if (n == "OrderListNF") {
        EXPECT_EQ(page.back() == "Quarn orders", !holdsEnd) << p;
      } else if (n == "OrderListLoose") {
        // The clipped half of a cut row lies level with the footer's text.
        EXPECT_EQ(page.back().rfind("Quarn orders", 0), 0u) << p << ": " << page.back();
      } else {
        EXPECT_EQ(page.back(), "Quarn orders") << p;
      }
      if (p > 0) {
        EXPECT_EQ(page.front(), "Orders by customer") << p;
      }
    }
    if (n == "OrderListNH") {
      EXPECT_EQ(c.PageLines[0][0], "Order list");
      EXPECT_FALSE(PageHolds(c.PageLines[0], "Orders by customer"));
    }
    if (n == "OrderListExact") {
      // 50 rows fill each body exactly.
      EXPECT_EQ(c.Pages, 20);
      for (int p = 0; p < c.Pages && p < 20; ++p) {
        TChecked one;
        one.PageLines = {c.PageLines[static_cast<size_t>(p)]};
        const std::vector<std::string> onPage = Codes(one);
        ASSERT_EQ(onPage.size(), 50u) << p;
        EXPECT_EQ(onPage.front(), all[static_cast<size_t>(p) * 50]) << p;
      }
    }
    if (n == "OrderListWhole") {
      // Each customer's orders (25, fitting a page) stay on one page.
      std::map<std::string, std::set<int>> pagesOf;
      for (int p = 0; p < c.Pages; ++p) {
        TChecked one;
        one.PageLines = {c.PageLines[static_cast<size_t>(p)]};
        for (const std::string& code : Codes(one)) pagesOf[CustomerOf(std::stoi(code.substr(3)))].insert(p);
      }
      EXPECT_EQ(pagesOf.size(), 40u);
      for (const auto& [customer, pages] : pagesOf) EXPECT_EQ(pages.size(), 1u) << customer;
    }
  }
}

// Each page's footer is drawn while the page's last order is the current record.
TEST_F(ReportsTest, PageFooterSeesThePagesLastOrder) {
  const TRun run = RunReport("FooterSeesLastRow");
  ASSERT_TRUE(run.Error.empty()) << run.Error;
  const TChecked c = CheckPdf(run.Pdf, "footid");
  EXPECT_TRUE(c.QpdfClean) << c.QpdfOutput;
  ASSERT_EQ(c.Pages, 20);
  const std::regex foot("^Quarn orders\\s+([0-9]+)$");
  for (int p = 0; p < c.Pages; ++p) {
    const auto& page = c.PageLines[static_cast<size_t>(p)];
    ASSERT_FALSE(page.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(page.back(), m, foot)) << p << ": " << page.back();
    EXPECT_EQ(m[1].str(), std::to_string(50 * (p + 1))) << p;
  }
}

// Rows of 5.14 mm in a body of 257 mm, then a document footer of 15 mm: after 45 rows it
// fits below them; after 48 rows (10.28 mm left) it goes whole to a page of its own, which
// carries the page header and footer like any other; after 50 rows the body is full.
TEST_F(ReportsTest, ADocumentFooterThatDoesNotFitGoesToANewLastPage) {
  struct TCase {
    int Rows;
    int Pages;
  } const cases[] = {{45, 1}, {48, 2}, {50, 2}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Rows) + " rows");
    const TRun run = RunReport("EndAfterRows", "SQLFilter=Id%20%3C%3D%20" + std::to_string(c.Rows));
    ASSERT_TRUE(run.Error.empty()) << run.Error;
    const TChecked pdf = CheckPdf(run.Pdf, "endafter");
    EXPECT_TRUE(pdf.QpdfClean) << pdf.QpdfOutput;
    ASSERT_EQ(pdf.Pages, c.Pages);
    ASSERT_EQ(pdf.PageLines.size(), static_cast<size_t>(c.Pages));
    EXPECT_EQ(run.SecondPassPages, c.Pages);
    std::vector<std::string> expected;
    for (int id = 1; id <= c.Rows; ++id) expected.push_back(OrderCode(id));
    TChecked first;
    first.PageLines = {pdf.PageLines[0]};
    EXPECT_EQ(Codes(first), expected) << "every row on the first page";
    const auto& last = pdf.PageLines.back();
    EXPECT_TRUE(PageHolds(last, "End of list"));
    for (int p = 0; p < c.Pages; ++p) {
      const auto& page = pdf.PageLines[static_cast<size_t>(p)];
      EXPECT_TRUE(PageHolds(page, "Orders by customer")) << p;
      EXPECT_TRUE(PageHolds(page, "Quarn orders")) << p;
      if (p + 1 < c.Pages) {
        EXPECT_FALSE(PageHolds(page, "End of list")) << p;
      }
    }
    if (c.Pages == 2) {
      TChecked second;
      second.PageLines = {last};
      EXPECT_TRUE(Codes(second).empty());
      // The footer stands at the top of the page body, below the page header.
      ASSERT_GE(last.size(), 3u);
      EXPECT_EQ(last[0], "Orders by customer");
      EXPECT_EQ(last[1], "End of list");
      EXPECT_EQ(last.back(), "Quarn orders");
    }
  }
}

// A page-break control 50 mm down a band, 20 mm of the band printed already: the extent
// ends at the control when the band is taller than 30 mm, and is the band's height otherwise.
TEST_F(ReportsTest, PrintExtentEndsAtAPageBreak) {
  struct TCase {
    int32_t Height;
    int32_t Extent;
    bool Break;
  } cases[] = {{90000, 50000, true}, {30000, 30000, false}, {25000, 25000, false}};
  for (const TCase& c : cases) {
    RTestBand band;
    band.fHeight = c.Height;
    PageBreak* pb = new PageBreak(&band, "Break");
    pb->fTop = 50000;
    bool flag = false;
    EXPECT_EQ(band.GetPrintExtent(20000, flag), c.Extent) << c.Height;
    EXPECT_EQ(flag, c.Break) << c.Height;
    pb->BreakPage = false;
    EXPECT_EQ(band.GetPrintExtent(20000, flag), c.Height);
    EXPECT_FALSE(flag);
  }
}

TEST_F(ReportsTest, BreaksAfterEachOrderAndEmptyReports) {
  // A break after each of 10 orders: 10 pages, none empty at the end.
  const TRun ten = RunReport("PageEach", "SQLFilter=Id%20%3C%3D%2010");
  ASSERT_TRUE(ten.Error.empty()) << ten.Error;
  const TChecked c = CheckPdf(ten.Pdf, "ten");
  EXPECT_TRUE(c.QpdfClean) << c.QpdfOutput;
  EXPECT_EQ(c.Pages, 10);
  EXPECT_EQ(ten.SecondPassPages, 10);
  for (int p = 0; p < c.Pages && p < static_cast<int>(c.PageLines.size()); ++p) {
    TChecked one;
    one.PageLines = {c.PageLines[static_cast<size_t>(p)]};
    EXPECT_EQ(Codes(one), std::vector<std::string>{OrderCode(p + 1)}) << p;
  }
  EXPECT_TRUE(PageHolds(c.PageLines.back(), "End of list"));

  // No rows and no page footer: one page.
  const TRun none = RunReport("Bare", "SQLFilter=Id%20%3C%200");
  ASSERT_TRUE(none.Error.empty()) << none.Error;
  const TChecked e = CheckPdf(none.Pdf, "empty");
  EXPECT_TRUE(e.QpdfClean) << e.QpdfOutput;
  EXPECT_EQ(e.Pages, 1);
  EXPECT_EQ(none.SecondPassPages, 1);
}

TEST_F(ReportsTest, TallBandsContinueAndPageBreakControlsBreak) {
  const TRun tall = RunReport("Tall", "SQLFilter=Id%20%3C%3D%202");
  ASSERT_TRUE(tall.Error.empty()) << tall.Error;
  const TChecked t = CheckPdf(tall.Pdf, "tall");
  EXPECT_TRUE(t.QpdfClean) << t.QpdfOutput;
  EXPECT_EQ(t.Pages, tall.SecondPassPages);
  // Each 400 mm band takes two pages: its top on one, its low label on the next.
  ASSERT_EQ(t.Pages, 4);
  EXPECT_TRUE(PageHolds(t.PageLines[0], "ORD0001"));
  EXPECT_FALSE(PageHolds(t.PageLines[0], "far below"));
  EXPECT_TRUE(PageHolds(t.PageLines[1], "far below"));
  EXPECT_TRUE(PageHolds(t.PageLines[2], "ORD0002"));
  EXPECT_TRUE(PageHolds(t.PageLines[3], "far below"));

  const TRun br = RunReport("Breaks", "SQLFilter=Id%20%3C%3D%202");
  ASSERT_TRUE(br.Error.empty()) << br.Error;
  const TChecked b = CheckPdf(br.Pdf, "breaks");
  EXPECT_TRUE(b.QpdfClean) << b.QpdfOutput;
  ASSERT_EQ(b.Pages, 3);
  EXPECT_EQ(br.SecondPassPages, 3);
  EXPECT_TRUE(PageHolds(b.PageLines[0], "ORD0001"));
  EXPECT_FALSE(PageHolds(b.PageLines[0], "after the break"));
  EXPECT_TRUE(PageHolds(b.PageLines[1], "after the break"));
  EXPECT_TRUE(PageHolds(b.PageLines[1], "ORD0002"));
  EXPECT_TRUE(PageHolds(b.PageLines[2], "after the break"));
}

// A sub-report of each order's lines inside the order: the lines of that order only, as many
// as its frame holds, on its parent's page; it begins no page of its own.
TEST_F(ReportsTest, SubReportLinesStayInsideTheirFrame) {
  const TRun run = RunReport("WithLines", "SQLFilter=Id%20%3C%3D%203");
  ASSERT_TRUE(run.Error.empty()) << run.Error;
  const TChecked c = CheckPdf(run.Pdf, "lines");
  EXPECT_TRUE(c.QpdfClean) << c.QpdfOutput;
  EXPECT_EQ(c.Pages, 1);
  EXPECT_EQ(run.SecondPassPages, 1);
  std::vector<std::string> items;
  const std::regex item("L[0-9]-[0-9]");
  for (const auto& page : c.PageLines)
    for (const std::string& l : page)
      for (auto it = std::sregex_iterator(l.begin(), l.end(), item); it != std::sregex_iterator(); ++it)
        items.push_back(it->str());
  // Each order's own lines, as many as the frame holds.
  EXPECT_EQ(items, (std::vector<std::string>{"L1-1", "L1-2", "L2-1", "L2-2", "L2-3", "L3-1"}));
  EXPECT_EQ(Codes(c), (std::vector<std::string>{"ORD0001", "ORD0002", "ORD0003"}));
}

// Page 2 drawn at 36 dpi: the top and bottom margins stay white, the running header lies
// in the 10 mm below the top margin and the footer in the 10 mm above the bottom margin.
TEST_F(ReportsTest, HeaderAndFooterSitInTheirPlaces) {
  QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("pdftoppm")) << "pdftoppm is needed";
  const TRun run = RunReport("OrderList");
  ASSERT_TRUE(run.Error.empty()) << run.Error;
  const std::string base = std::filesystem::temp_directory_path().string() + "/quarn-report-look-" +
                           std::to_string(::getpid());
  test_support::WriteFile(base + ".pdf", run.Pdf);
  const pdftest::TPixmap page = pdftest::RenderPage(base + ".pdf", 2, 36, base);
  std::filesystem::remove(base + ".pdf");
  std::filesystem::remove(base + ".ppm");
  ASSERT_GT(page.Height, 400);
  const double perMm = page.Height / 297.0;
  auto darkRows = [&](double AFromMm, double AToMm) {
    int rows = 0;
    for (int y = static_cast<int>(AFromMm * perMm) + 1; y < static_cast<int>(AToMm * perMm) - 1 && y < page.Height; ++y)
      for (int x = 0; x < page.Width; ++x) {
        const auto px = page.At(x, y);
        if (px[0] + px[1] + px[2] < 384) {
          ++rows;
          break;
        }
      }
    return rows;
  };
  EXPECT_EQ(darkRows(0, 10), 0);
  EXPECT_GT(darkRows(10, 20), 0);
  EXPECT_GT(darkRows(277, 287), 0);
  EXPECT_EQ(darkRows(287, 297), 0);
}

// Two columns: across then down reads row by row in order; down then across fills the
// left column before the right one. Either way every order once, on fewer pages than one
// column takes.
TEST_F(ReportsTest, TwoColumnLayouts) {
  const std::string filter = "SQLFilter=Id%20%3C%3D%20150";
  const TRun single = RunReport("Bare", filter);
  ASSERT_TRUE(single.Error.empty()) << single.Error;
  const TChecked one = CheckPdf(single.Pdf, "single");
  std::vector<std::string> byId;
  for (int id = 1; id <= 150; ++id) byId.push_back(OrderCode(id));
  for (const char* name : {"ColumnsAcross", "ColumnsDown"}) {
    SCOPED_TRACE(name);
    const TRun run = RunReport(name, filter);
    ASSERT_TRUE(run.Error.empty()) << run.Error;
    const TChecked c = CheckPdf(run.Pdf, name);
    EXPECT_TRUE(c.QpdfClean) << c.QpdfOutput;
    EXPECT_EQ(c.Pages, run.SecondPassPages);
    EXPECT_LT(c.Pages, one.Pages);
    std::vector<std::string> codes = Codes(c);
    if (std::string(name) == "ColumnsAcross") {
      EXPECT_EQ(codes, byId);
    } else {
      ASSERT_GE(codes.size(), 2u);
      // The first line holds the first order of each column.
      EXPECT_EQ(codes[0], "ORD0001");
      EXPECT_NE(codes[1], "ORD0002");
      std::sort(codes.begin(), codes.end());
      EXPECT_EQ(codes, byId);
    }
  }
}

TEST_F(ReportsTest, ServedAsPdfWithOneCachingHeader) {
  const TAnswer a = Ask("/OrderList", "cls=rep");
  ASSERT_EQ(a.Status, 200) << a.Body.substr(0, 200);
  EXPECT_EQ(a.ContentType, "application/pdf");
  EXPECT_EQ(a.Body.substr(0, 8), "%PDF-1.3");
  int cacheControl = 0, lastModified = 0;
  for (const std::string& h : a.Headers) {
    if (h.rfind("Cache-Control:", 0) == 0) {
      ++cacheControl;
      EXPECT_EQ(h, "Cache-Control: private, max-age=0");
    }
    if (h.rfind("Last-Modified:", 0) == 0) ++lastModified;
  }
  EXPECT_EQ(cacheControl, 1);
  EXPECT_EQ(lastModified, 0);
  const TChecked c = CheckPdf(a.Body, "served");
  EXPECT_TRUE(c.QpdfClean) << c.QpdfOutput;
  EXPECT_EQ(Codes(c).size(), 1000u);
}

// The pictures of a report's rows as the PDF holds them: drawn pictures and notes in
// their place.
struct TPictureCount {
  int Drawn = 0;
  int Notes = 0;
  std::string Note;  // the first note
};

TPictureCount CountPictures(const std::string& APdf) {
  TPictureCount n;
  const std::string path = test_support::ProgramTempDir("quarn-reports-") + "/pictures.pdf";
  test_support::WriteFile(path, APdf);
  const pdftest::TToolRun list = pdftest::RunTool("pdfimages -list " + pdftest::Quote(path));
  const std::regex image("\\n\\s*[0-9]+\\s+[0-9]+\\s+image\\s+41\\s+27\\s");
  for (auto it = std::sregex_iterator(list.Output.begin(), list.Output.end(), image); it != std::sregex_iterator(); ++it)
    ++n.Drawn;
  const TChecked checked = CheckPdf(APdf, "pictures");
  EXPECT_TRUE(checked.QpdfClean) << checked.QpdfOutput;
  // A note wraps in its box: its lines are joined again.
  std::string text;
  for (const auto& page : checked.PageLines)
    for (const std::string& l : page) text += (text.empty() ? "" : " ") + l;
  for (size_t at = text.find("Picture left out"); at != std::string::npos; at = text.find("Picture left out", at + 1)) {
    if (n.Notes++ == 0) n.Note = text.substr(at, text.find('.', at) + 1 - at);
  }
  return n;
}

class ReportPicturesTest : public ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    QUARN_REQUIRE_REAL_PART(Store().PicturesError.empty()) << Store().PicturesError;
    QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("pdfimages")) << "poppler-utils are needed";
  }
  void TearDown() override {
    SetMaxImagePixels(0);
    SetMaxRenderImagePixels(0);
    SetMaxHeldImagePixels(0);
    ReportsTest::TearDown();
  }
  static constexpr int kRows = TReportsStore::kPictureRows;
  static constexpr int64_t kPixels = TReportsStore::kPictureWidth * TReportsStore::kPictureHeight;
};

TEST_F(ReportPicturesTest, TheRowsPicturesAreBoundedInAllAndLeftOutWithANote) {
  const struct {
    const char* Name;
    int64_t RenderBound;
    int Drawn;
  } cases[] = {
      {"under the default", 0, kRows},
      {"three pictures at the bound", 3 * kPixels, 3},
      {"one pixel under three", 3 * kPixels - 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetMaxRenderImagePixels(c.RenderBound);
    const TRun run = RunReport("PictureRows");
    ASSERT_EQ(run.Error, "");
    const TPictureCount n = CountPictures(run.Pdf);
    EXPECT_EQ(n.Drawn, c.Drawn);
    EXPECT_EQ(n.Notes, kRows - c.Drawn);
    if (n.Notes > 0) {
      EXPECT_EQ(n.Note, "Picture left out: its 41 x 27 pixels would take this document's pictures past the " +
                            std::to_string(c.RenderBound) + " pixels they may have in all.");
    }
    // Every row is there, its picture or not.
    const TChecked checked = CheckPdf(run.Pdf, "picture-rows");
    for (int id = 1; id <= kRows; ++id) {
      bool found = false;
      for (const auto& page : checked.PageLines)
        for (const std::string& l : page) found = found || l.rfind(std::to_string(id), 0) == 0;
      EXPECT_TRUE(found) << "row " << id;
    }
  }
  EXPECT_EQ(HeldImagePixels(), 0) << "every decoded picture was given back";
}

TEST_F(ReportPicturesTest, APictureOverItsOwnBoundOrTheServersIsLeftOutWithANote) {
  SetMaxImagePixels(kPixels - 1);
  TPictureCount n = CountPictures(RunReport("PictureRows").Pdf);
  EXPECT_EQ(n.Drawn, 0);
  EXPECT_EQ(n.Notes, kRows);
  EXPECT_EQ(n.Note, "Picture left out: its 41 x 27 pixels are more than the " + std::to_string(kPixels - 1) +
                        " a picture may have.");
  SetMaxImagePixels(0);
  SetMaxHeldImagePixels(kPixels - 1);
  n = CountPictures(RunReport("PictureRows").Pdf);
  EXPECT_EQ(n.Drawn, 0);
  EXPECT_EQ(n.Notes, kRows);
  EXPECT_EQ(n.Note.rfind("Picture left out: the server holds as many decoded pictures as it takes at once", 0), 0u)
      << n.Note;
  // At the bound each picture is held in turn: all of them are drawn.
  SetMaxHeldImagePixels(kPixels);
  n = CountPictures(RunReport("PictureRows").Pdf);
  EXPECT_EQ(n.Drawn, kRows);
  EXPECT_EQ(n.Notes, 0);
}

TEST_F(ReportPicturesTest, ARenderStopsOnceItsClientHasGone) {
  // The client stays: the render asks before every picture at least.
  const TRun whole = RunReport("PictureRows");
  ASSERT_EQ(whole.Error, "");
  EXPECT_GE(whole.ClientQuestions, kRows);
  // The client goes at any question: the render stops right there, asking nothing more. (It
  // asks at least once before its first band and once before each picture; between bands it
  // asks once a while, so that how often depends on the time it takes.)
  for (int after : {0, 1, kRows / 2, kRows}) {
    SCOPED_TRACE(after);
    const TRun cut = RunReport("PictureRows", "", after);
    EXPECT_EQ(cut.Error, "The client has gone away: the render of 'PictureRows' stopped.");
    EXPECT_EQ(cut.ClientQuestions, after + 1);
    EXPECT_TRUE(cut.Pdf.empty());
  }
  // Through the handler: the answer is the report's error form, and the failure is no crash.
  TRecordingAdapter adapter;
  adapter.URLText = "/PictureRows";
  adapter.QueryText = "cls=rep";
  adapter.Vars["REMOTE_ADDR"] = "127.0.0.1";
  adapter.Vars["HTTP_HOST"] = "127.0.0.1";
  adapter.GoneAfterQuestions = 1;
  test_support::RunRegisteredHandler(adapter);
  EXPECT_EQ(adapter.Status, 500);
  EXPECT_EQ(adapter.Sent.find("%PDF"), std::string::npos);
  EXPECT_EQ(adapter.Questions, 2);
}

TEST_F(ReportsTest, FailuresAre500PlainTextWithoutPdf) {
  const TAnswer nope = Ask("/Nope", "cls=rep");
  EXPECT_EQ(nope.Status, 500);
  EXPECT_EQ(nope.ContentType, "text/plain");
  EXPECT_EQ(nope.Body, "####\rReport 'Nope' not found in catalog!\r");

  const TAnswer broken = Ask("/Broken", "cls=rep");
  EXPECT_EQ(broken.Status, 500);
  EXPECT_EQ(broken.ContentType, "text/plain");
  EXPECT_EQ(broken.Body.substr(0, 5), "####\r");
  EXPECT_EQ(broken.Body.find("%PDF"), std::string::npos);
  // The engine's own text (the statement, the table) stays in the log, as at the product's
  // start: the data library's registration fills the neutral text of engine failures.
  EXPECT_EQ(broken.Body.find("RNOSUCHTABLE"), std::string::npos) << broken.Body;
  EXPECT_NE(broken.Body.find("The database reported error 335544569"), std::string::npos) << broken.Body;

  // A refused filter never reaches the database.
  const TAnswer refused = Ask("/OrderList", "cls=rep&SQLFilter=1%3D1%3B%20DROP%20TABLE%20RORDERS");
  EXPECT_EQ(refused.Status, 500);
  EXPECT_EQ(refused.ContentType, "text/plain");
  EXPECT_EQ(refused.Body.find("%PDF"), std::string::npos);
  EXPECT_EQ(Store().Column("SELECT COUNT(*) FROM RORDERS"), std::vector<std::string>{"1000"});

  // Header and footer taller than the page: the report fails naming itself.
  const TAnswer crowded = Ask("/Crowded", "cls=rep&SQLFilter=Id%20%3C%3D%203");
  EXPECT_EQ(crowded.Status, 500);
  EXPECT_EQ(crowded.ContentType, "text/plain");
  EXPECT_NE(crowded.Body.find("Report 'Crowded'"), std::string::npos) << crowded.Body;
  EXPECT_EQ(crowded.Body.find("%PDF"), std::string::npos);
}

TEST_F(ReportsTest, AccessCheckComesBeforeAnySQL) {
  EXPECT_EQ(Ask("/OrderList", "cls=rep", "192.0.2.7").Status, 403);
  SetDocumentAccessCheck([](THttpRequest& R) { return R.GetURLParameterValue("SessionID") == "good"; });
  // The broken report would fail in its SQL: refused first, it answers 403.
  const TAnswer refused = Ask("/Broken", "cls=rep");
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(refused.Body, "Access denied!");
  EXPECT_EQ(Ask("/Broken", "cls=rep&SessionID=good").Status, 500);
  const TAnswer good = Ask("/Bare", "cls=rep&SessionID=good&SQLFilter=Id%20%3C%3D%203");
  EXPECT_EQ(good.Status, 200);
  EXPECT_EQ(good.ContentType, "application/pdf");
}

TEST_F(ReportsTest, ConcurrentReportsAreBothValid) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&good, i] {
      const TAnswer a = Ask("/OrderList", "cls=rep");
      if (a.Status != 200) return;
      const TChecked c = CheckPdf(a.Body, "concurrent" + std::to_string(i));
      if (c.QpdfClean && Codes(c).size() == 1000u) ++good;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 2);
}

// The same report over the same orders on the private MariaDB server.
TEST_F(ReportsTest, MariaDBGivesTheSamePages) {
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  QUARN_REQUIRE_REAL_PART(server.Start()) << "no MariaDB server: " << server.StartError();
  const std::string database = server.CreateDatabase();
  auto connector = std::make_shared<TZeosMySQLServiceConnector>();
  connector->DBLocation = server.Location();
  connector->DBUserID = server.User();
  connector->DBPassword = server.Password();
  connector->DBName = database;
  connector->DBCharSet = "UTF8";
  for (std::string* q : {&connector->DBIdentifierLeftQuote, &connector->DBIdentifierRightQuote,
                         &connector->DBParameterLeftQuote, &connector->DBParameterRightQuote})
    *q = "`";
  {
    auto connection = connector->CreateConnection();
    connection
        ->CreateDBRecordset("CREATE TABLE RORDERS (ID INTEGER NOT NULL PRIMARY KEY, CODE VARCHAR(10), "
                            "REGION VARCHAR(10), CUSTOMER VARCHAR(10), TOTAL INTEGER)",
                            "", nullptr, true)
        ->Execute();
    std::string values;
    for (int id = 1; id <= 1000; ++id) {
      values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(id) + ", '" + OrderCode(id) + "', '" +
                RegionOf(id) + "', '" + CustomerOf(id) + "', " + std::to_string(TotalOf(id)) + ")";
    }
    connection
        ->CreateDBRecordset("INSERT INTO RORDERS (ID, CODE, REGION, CUSTOMER, TOTAL) VALUES " + values, "", nullptr, true)
        ->Execute();
  }
  TCatalog& c = Catalog();
  c.AddServiceConnector({connector, connector.get(), "ReportTestsMy"});
  AddTestTable(c, "ROrdersMy", "RORDERS", "ReportTestsMy",
               {{"Id", "ID", gdtInteger, true}, {"Code", "CODE", gdtText}, {"Region", "REGION", gdtText},
                {"Customer", "CUSTOMER", gdtText}, {"Total", "TOTAL", gdtInteger}});
  for (const char* loose : {"", "KeepTogether=\"False\""}) {
    TLayout my;
    my.Name = std::string("OrderListMy") + (*loose ? "Loose" : "");
    my.DataSource = "ROrdersMy";
    my.DetailAttrs = loose;
    TReportsStore::AddReport(my, "ReportTestsMy");
    const TRun maria = RunReport(my.Name);
    ASSERT_TRUE(maria.Error.empty()) << maria.Error;
    const TRun fb = RunReport(*loose ? "OrderListLoose" : "OrderList");
    const TChecked m = CheckPdf(maria.Pdf, "maria");
    const TChecked f = CheckPdf(fb.Pdf, "fb");
    EXPECT_TRUE(m.QpdfClean) << m.QpdfOutput;
    EXPECT_EQ(m.Pages, maria.SecondPassPages);
    EXPECT_EQ(m.PageLines, f.PageLines) << my.Name;
    EXPECT_EQ(*loose ? CodesAcrossCuts(m) : Codes(m), AllCodes());
  }
  server.DropDatabase(database);
}

// The report's hooks, set on the catalog's template, run on the request's copy: created,
// before (continue true), the record hooks of its passes, after, destroyed; each with the
// copy as sender and as the handler's object.
TEST_F(ReportsTest, TheDocumentHooksRunOnTheCopy) {
  auto* templ = dynamic_cast<Report*>(Catalog().GetProperty_ReportData("OrderList")->Template.get());
  ASSERT_NE(templ, nullptr);
  struct TUnhook {
    Report* Template;
    ~TUnhook() {
      Template->OnCreate = {};
      Template->OnBeforeExecute = {};
      Template->OnFirstRecord = {};
      Template->OnAfterExecute = {};
      Template->OnDestroy = {};
    }
  } unhook{templ};
  std::vector<std::string> calls;
  std::vector<const TObject*> senders, objects;
  auto note = [&](const std::string& AName, TObject* ASelf, const TObject& ASender) {
    calls.push_back(AName);
    senders.push_back(&ASender);
    objects.push_back(ASelf);
  };
  templ->OnCreate = {[&](TObject* s, TObject& d) { note("Create", s, d); }, templ};
  templ->OnBeforeExecute = {[&](TObject* s, TWebDocument& d, bool& c) { note(c ? "Before:true" : "Before:false", s, d); },
                            templ};
  templ->OnFirstRecord = {[&](TObject* s, TWebDocument& d, bool& e) { note(e ? "First:true" : "First:false", s, d); },
                          templ};
  templ->OnAfterExecute = {[&](TObject* s, TWebDocument& d) { note("After", s, d); }, templ};
  templ->OnDestroy = {[&](TObject* s, TObject& d) { note("Destroy", s, d); }, templ};

  const TRun run = RunReport("OrderList");
  ASSERT_TRUE(run.Error.empty()) << run.Error;
  EXPECT_EQ(Codes(CheckPdf(run.Pdf, "hooked")).size(), 1000u);
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"Create", "Before:true", "First:false"}));
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), (std::vector<std::string>{"After", "Destroy"}));
  // One first record for each of the three passes.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "First:false"), 3);
  EXPECT_EQ(objects, senders);
  for (const TObject* s : senders) {
    EXPECT_EQ(s, senders.front());
    EXPECT_NE(s, templ);
  }
}

// A control below one that grows keeps its gap to it: the template as read and each copy
// made for a request have their distance vectors, and the copy's dynamic tops follow the
// grown box (its 1 mm grow to 5 mm: the text 0.5 mm below it moves from 1.5 mm to 5.5 mm,
// the one under that text from 7 mm to 11 mm; the one beside the box stays).
TEST_F(ReportsTest, ControlsBelowAGrowingOneKeepTheirGap) {
  TReportData* data = Catalog().GetProperty_ReportData("Grown");
  ASSERT_NE(data, nullptr);
  auto* templ = dynamic_cast<Report*>(data->Template.get());
  ASSERT_NE(templ, nullptr);
  auto vectors = [](TWebDocument& ADocument, const std::string& AName) {
    std::vector<std::pair<std::string, int32_t>> found;
    TWebControl* c = ADocument.GetChildControlByName(AName);
    EXPECT_NE(c, nullptr) << AName;
    if (c)
      for (const TDistanceVector* v : c->DistanceVectors) found.emplace_back(v->Ctrl->Name, v->Distance);
    return found;
  };
  using TVectors = std::vector<std::pair<std::string, int32_t>>;
  EXPECT_EQ(vectors(*templ, "Below"), (TVectors{{"Box", 500}}));
  EXPECT_EQ(vectors(*templ, "Under"), (TVectors{{"Box", 6000}, {"Below", 1500}, {"Beside", 3000}}));
  EXPECT_EQ(vectors(*templ, "Beside"), TVectors{});
  EXPECT_EQ(vectors(*templ, "Box"), TVectors{});
  std::unique_ptr<TWebDocument> copy = templ->CloneDocument();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(vectors(*copy, "Below"), (TVectors{{"Box", 500}}));
  EXPECT_EQ(vectors(*copy, "Under"), (TVectors{{"Box", 6000}, {"Below", 1500}, {"Beside", 3000}}));
  // The copy's vectors point at the copy's controls, never at the template's.
  for (const TDistanceVector* v : copy->GetChildControlByName("Under")->DistanceVectors)
    EXPECT_EQ(v->Ctrl, copy->GetChildControlByName(v->Ctrl->Name));
  copy->CurrentTop = 30000;
  copy->ResetVCoordinates();
  EXPECT_EQ(copy->GetChildControlByName("Box")->GetProperty_dynTop(), 30000);
  EXPECT_EQ(copy->GetChildControlByName("Below")->GetProperty_dynTop(), 30000 + 5500);
  EXPECT_EQ(copy->GetChildControlByName("Beside")->GetProperty_dynTop(), 30000);
  EXPECT_EQ(copy->GetChildControlByName("Under")->GetProperty_dynTop(), 30000 + 5500 + 4000 + 1500);
}

}  // namespace
}  // namespace quarn
