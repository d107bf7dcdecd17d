// A report of 1000 orders against what its rows cost at the least, in one run:
//
//   report   the report laid out and drawn as PDF in-process (three passes over one read of
//            the rows: a region group and a customer group with their sums, running page
//            headers and footers, the library's Band and TextLabel controls), as the report
//            server makes it for a request
//   raw      the same rows read with the bare Firebird client on the same database: the
//            detail statement and the two group statements, every column as text
//
// Prints the median of each and their ratio; the target is at most 20.
//
//   pictures a report of 200 rows, each with an ordinary stored picture of 320 x 240 pixels
//            (a JPEG photo, a PNG, a GIF or a BMP in turn, as callers upload them) in a 60 mm
//            box: the path every picture of a report's data takes (decoded within the
//            render's and the process's bounds, drawn into the PDF). Its time is printed;
//            no target (the figure to compare a change of that path with).
//
//   bombs    a report of one row whose stored picture claims 7000 x 7000 pixels from a few
//            bytes (a 35-byte GIF whose screen surrounds a 1 x 1 frame, a 64-byte RLE BMP that
//            ends at once, and a BMP whose run data sets two far-apart pixels), or from the
//            least a PNG and a JPEG of that size take, drawn in a 50 mm box; against the same
//            report with an ordinary picture (a 640 x 480 photo) in the same box. Such a
//            picture is written whole, every pixel as it is, so its time follows the pixels it
//            claims (filled when decoded, deflated when written): each time ratio's target is
//            at most 25. What its render holds at its peak against the bytes of its decoded
//            pixels: at most 1.5 (the samples never held whole beside them).
//
//     cmake --build build --target report_bench quarn_firebird_root
//     build/bench/report_bench
//
// FIREBIRD must name a Firebird root whose configuration allows the embedded engine; by
// default the root the build makes (<build>/firebird-root) is used.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/CommonUtils.h"
#include "bench/BenchSupport.h"
#include "bench/FirebirdRawClient.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemConnectors.h"
#include "documents/DeviceGraphics.h"
#include "documents/Reports.h"
#include "documents/StdContainers.h"
#include "documents/StdEdits.h"
#include "documents/StdImages.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"
#include "tests/support/PictureBombs.h"
#include "tests/support/TestTables.h"

namespace {

using namespace quarn;

constexpr int cOrders = 1000;
const char* const cDetailSQL = "SELECT * FROM BORDERS ORDER BY REGION, CUSTOMER, ID";
const char* const cCustomerSQL =
    "SELECT SUM(TOTAL), COUNT(CUSTOMER), REGION, CUSTOMER FROM BORDERS GROUP BY REGION, CUSTOMER ORDER BY REGION, "
    "CUSTOMER";
const char* const cRegionSQL = "SELECT SUM(TOTAL), COUNT(REGION), REGION FROM BORDERS GROUP BY REGION ORDER BY REGION";

constexpr int cPictureRows = 200;

struct TBench {
  std::string Folder, File;
  std::shared_ptr<TIBOServiceConnector> Connector;
  TReportData* Data = nullptr;
  TReportData* Pictures = nullptr;
  // One-row reports of a bomb picture each, and of the plain one, by name.
  std::vector<std::pair<std::string, TReportData*>> Bombs;
  std::vector<std::pair<std::string, std::string>> BombBytes;  // their pictures' bytes
};
TBench* gBench = nullptr;

void Fail(const std::string& AWhat) {
  std::cerr << "report_bench: " << AWhat << "\n";
  std::exit(1);
}

std::string ExeDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

std::string Label(const std::string& AName, const std::string& AWhat, int ALeft) {
  return "<l pvx:class=\"TextLabel\" pvx:name=\"" + AName + "\" Left=\"" + std::to_string(ALeft) +
         "\" Top=\"0\" Width=\"60000\" Height=\"4000\" " + AWhat + "/>";
}
std::string BandXml(const std::string& AName, int AHeight, const std::string& AChildren) {
  return "<b pvx:class=\"Band\" pvx:name=\"" + AName + "\" Width=\"190000\" Height=\"" + std::to_string(AHeight) +
         "\">" + AChildren + "</b>";
}

void SetUpPictures(TCatalog& c, TIBOServiceConnection& AConnection);
void SetUpBombs(TCatalog& c, TIBOServiceConnection& AConnection);

// Gives the catalog report its template, read from AXml as the catalog reads a template file.
TReportData* AddTemplate(TCatalog& c, TReportData& AReport, const std::string& AXml) {
  auto res = std::make_unique<TResourceData>(AReport.TemplateName, ".xml", AXml, 0.0);
  c.ResourceList.AddValue(res->Name, res.get());
  c.ResourceDataList.push_back(std::move(res));
  c.LoadDocumentTemplate(AReport);
  if (!dynamic_cast<Report*>(AReport.Template.get())) Fail("the template of " + AReport.Name + " was not built");
  return &AReport;
}

void SetUp() {
  if (!std::getenv("FIREBIRD")) {
    const std::string root = ExeDir() + "/../firebird-root";
    if (!std::filesystem::exists(root + "/firebird.conf")) Fail("no Firebird root at " + root + "; set FIREBIRD");
    setenv("FIREBIRD", std::filesystem::canonical(root).c_str(), 1);
  }
  gBench = new TBench();
  gBench->Folder = CreateUniqueWorkFolder(std::filesystem::temp_directory_path().string(), "quarn-repbench-", 10);
  gBench->File = gBench->Folder + "/bench.fdb";
  CreateFirebirdDatabase(gBench->File, "SYSDBA", "", 16384, "UTF8");
  gBench->Connector = std::make_shared<TIBOServiceConnector>();
  gBench->Connector->DBLocation = gBench->Folder;
  gBench->Connector->DBName = "bench.fdb";
  gBench->Connector->DBUserID = "SYSDBA";
  gBench->Connector->DBCharSet = "UTF8";
  std::unique_ptr<TDatabaseServiceConnection> connection = gBench->Connector->CreateConnection();
  {
    auto* ibo = static_cast<TIBOServiceConnection*>(connection.get());
    ibo->SetConnected(true);
    ibo->ExecuteImmediate(
        "CREATE TABLE BORDERS (ID INTEGER NOT NULL PRIMARY KEY, CODE VARCHAR(10), REGION VARCHAR(10), "
        "CUSTOMER VARCHAR(10), TOTAL INTEGER)");
    ibo->ExecuteImmediate("EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(cOrders) +
                          ") DO BEGIN INSERT INTO BORDERS VALUES (:I, 'ORD' || LPAD(:I, 4, '0'), "
                          "IIF(MOD(:I, 2) = 1, 'West', 'East'), 'Cust' || LPAD(MOD(:I, 40), 2, '0'), MOD(:I, 97)); "
                          "I = I + 1; END END");
  }
  TCatalog& c = Catalog();
  c.AddServiceConnector({gBench->Connector, gBench->Connector.get(), "ReportBench"});
  test_support::AddTestTable(c, "BOrders", "BORDERS", "ReportBench",
                             {{"Id", "ID", gdtInteger, true}, {"Code", "CODE", gdtText}, {"Region", "REGION", gdtText},
                              {"Customer", "CUSTOMER", gdtText}, {"Total", "TOTAL", gdtInteger}});
  // The library's band and label, as a catalog report names them.
  const TWebControlCategory both = WebControlCategory(ccForm) | WebControlCategory(ccReport);
  if (!WebControlFactory().GetWebControlInfo("Band")) WebControlFactory().RegisterWebControl(Band::StaticClassInfo(), both);
  if (!WebControlFactory().GetWebControlInfo("TextLabel"))
    WebControlFactory().RegisterWebControl(TextLabel::StaticClassInfo(), both);
  InstallDocumentTemplateService();
  InstallReportTemplateMaker();
  TReportData* r = c.AddReport("BenchList");
  r->DataSourceConnectorID = "ReportBench";
  r->AggregateCtrls.Add("CustSum=Sum(TOTAL)");
  r->AggregateCtrls.Add("RegionSum=Sum(TOTAL)");
  for (int level = 0; level < 10; ++level) r->DocGroups.push_back(std::make_unique<TDocumentGroup>());
  r->DocGroups[2]->Expression = "REGION";
  r->DocGroups[1]->Expression = "CUSTOMER";
  r->DocGroups[0]->Expression = "ID";
  r->TemplateName = "BenchList.xml";
  const std::string xml =
      "<pvx:object pvx:name=\"BenchList\" DataSource=\"BOrders\" LeftMargin=\"10000\" TopMargin=\"10000\" "
      "RightMargin=\"10000\" BottomMargin=\"10000\">" +
      BandXml("DocumentHeader", 15000, Label("Title", "Caption=\"'Order list'\"", 0)) +
      BandXml("PageHeader", 10000, Label("Running", "Caption=\"'Orders by customer'\"", 0)) +
      BandXml("GHeader2", 8000, Label("RegionHead", "DataField=\"Region\"", 0)) +
      BandXml("GHeader1", 6000, Label("CustomerHead", "DataField=\"Customer\"", 10000)) +
      BandXml("Detail", 5000, Label("Code", "DataField=\"Code\"", 20000) + Label("Total", "DataField=\"Total\"", 100000)) +
      BandXml("GFooter1", 6000, Label("CustSum", "DataField=\"=Sum(TOTAL)\"", 100000)) +
      BandXml("GFooter2", 6000, Label("RegionSum", "DataField=\"=Sum(TOTAL)\"", 100000)) +
      BandXml("PageFooter", 10000, Label("Foot", "Caption=\"'Quarn orders'\"", 0)) +
      BandXml("DocumentFooter", 15000, Label("End", "Caption=\"'End of list'\"", 0)) + "</pvx:object>";
  gBench->Data = AddTemplate(c, *r, xml);
  SetUpPictures(c, *static_cast<TIBOServiceConnection*>(connection.get()));
  SetUpBombs(c, *static_cast<TIBOServiceConnection*>(connection.get()));
}

// Rows of BPICS, each with a stored picture (the blob record callers' uploads are kept in),
// and the report "BenchPictures" over them.
void SetUpPictures(TCatalog& c, TIBOServiceConnection& AConnection) {
  test_support::AddTestTable(c, "BPics", "BPICS", "ReportBench",
                             {{"Id", "ID", gdtInteger, true}, {"Pic", "PIC", gdtPicture}});
  AConnection.ExecuteImmediate("CREATE TABLE BPICS (ID INTEGER NOT NULL PRIMARY KEY, PIC BLOB SUB_TYPE 0)");
  const char* const kinds[] = {"jpg", "png", "gif", "bmp"};
  std::vector<std::string> stored;
  for (const char* kind : kinds) {
    const std::string file = gBench->Folder + "/photo." + kind;
    // A fixed plasma: the same pixels every run.
    const std::string command = "/usr/bin/convert -seed 7 -size 320x240 plasma: -alpha off '" + file + "' 2>&1";
    if (std::system(command.c_str()) != 0) Fail("ImageMagick's convert could not write " + file);
    TMemoryStream raw;
    TDBFileBlob blob(&raw, c.GetProperty_TableData("BPics")->GetFieldByName("Pic"));
    TMemoryStream content;
    content.LoadFromFile(file);
    blob.LoadFromFile(std::string("photo.") + kind, &content);
    if (!blob.SaveToDBField(nullptr)) Fail("the picture was not stored");
    stored.emplace_back(raw.View());
  }
  auto ins = AConnection.CreateDBRecordset("INSERT INTO BPICS (ID, PIC) VALUES (:ID, :PIC)", "", nullptr, true);
  ins->Prepare();
  for (int id = 1; id <= cPictureRows; ++id) {
    ins->ParamByName("ID").SetAsInteger(id);
    TStringStream raw(stored[static_cast<size_t>(id) % stored.size()]);
    ins->ParamByName("PIC").LoadFromStream(raw);
    ins->Execute();
  }
  const TWebControlCategory both = WebControlCategory(ccForm) | WebControlCategory(ccReport);
  if (!WebControlFactory().GetWebControlInfo("Image"))
    WebControlFactory().RegisterWebControl(Image::StaticClassInfo(), both);
  TReportData* r = c.AddReport("BenchPictures");
  r->DataSourceConnectorID = "ReportBench";
  for (int level = 0; level < 10; ++level) r->DocGroups.push_back(std::make_unique<TDocumentGroup>());
  r->DocGroups[0]->Expression = "ID";
  r->TemplateName = "BenchPictures.xml";
  const std::string xml =
      "<pvx:object pvx:name=\"BenchPictures\" DataSource=\"BPics\" LeftMargin=\"10000\" TopMargin=\"10000\" "
      "RightMargin=\"10000\" BottomMargin=\"10000\">" +
      BandXml("Detail", 50000,
              Label("Row", "DataField=\"Id\"", 0) +
                  "<i pvx:class=\"Image\" pvx:name=\"Pic\" DataField=\"Pic\" Left=\"70000\" Width=\"60000\" "
                  "Height=\"45000\"/>") +
      "</pvx:object>";
  gBench->Pictures = AddTemplate(c, *r, xml);
}

// The file AFile made by ImageMagick's convert from AArgs.
std::string Converted(const std::string& AArgs, const std::string& AFile) {
  const std::string file = gBench->Folder + "/" + AFile;
  const std::string command = "/usr/bin/convert " + AArgs + " '" + file + "' 2>&1";
  if (std::system(command.c_str()) != 0) Fail("ImageMagick's convert could not write " + file);
  TMemoryStream content;
  content.LoadFromFile(file);
  return std::string(content.View());
}

// Tables of one row with one stored picture each, and one-row reports "BenchBomb<kind>" over
// them: the picture in a 50 mm box.
void SetUpBombs(TCatalog& c, TIBOServiceConnection& AConnection) {
  // 7000 x 7000 pixels (1000 x 1000 in a short run).
  const uint16_t side = static_cast<uint16_t>(bench::Sized(7000, 1000));
  const std::string size = std::to_string(side) + "x" + std::to_string(side);
  const std::vector<std::pair<std::string, std::string>> pictures = {
      {"Plain", Converted("-seed 7 -size 640x480 plasma: -alpha off -quality 90", "plain.jpg")},
      {"GifScreen", test_support::ScreenGif(side, side)},
      {"RleEmpty", test_support::RleBmp(side, side, test_support::RleEnded())},
      {"RleTwoPixels", test_support::RleBmp(side, side, test_support::RleTwoCorners(side, side))},
      {"Png", Converted("-size " + size + " xc:white -alpha off", "bomb.png")},
      {"Jpeg", Converted("-size " + size + " xc:white -alpha off -quality 50", "bomb.jpg")},
  };
  const TWebControlCategory both = WebControlCategory(ccForm) | WebControlCategory(ccReport);
  if (!WebControlFactory().GetWebControlInfo("Image"))
    WebControlFactory().RegisterWebControl(Image::StaticClassInfo(), both);
  for (const auto& [kind, bytes] : pictures) {
    std::string table = "BBOMB" + kind;
    for (char& ch : table) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string name = "BenchBomb" + kind;
    test_support::AddTestTable(c, table, table, "ReportBench", {{"Id", "ID", gdtInteger, true}, {"Pic", "PIC", gdtPicture}});
    AConnection.ExecuteImmediate("CREATE TABLE " + table + " (ID INTEGER NOT NULL PRIMARY KEY, PIC BLOB SUB_TYPE 0)");
    TMemoryStream raw;
    TDBFileBlob blob(&raw, c.GetProperty_TableData(table)->GetFieldByName("Pic"));
    TStringStream content(bytes);
    const std::string ext = GetImageType(bytes);
    if (ext.empty()) Fail("the picture " + kind + " is of no known kind");
    blob.LoadFromFile("picture." + ext, &content);
    if (!blob.SaveToDBField(nullptr)) Fail("the picture " + kind + " was not stored");
    auto ins = AConnection.CreateDBRecordset("INSERT INTO " + table + " (ID, PIC) VALUES (1, :PIC)", "", nullptr, true);
    ins->Prepare();
    TStringStream stored{std::string(raw.View())};
    ins->ParamByName("PIC").LoadFromStream(stored);
    ins->Execute();
    TReportData* r = c.AddReport(name);
    r->DataSourceConnectorID = "ReportBench";
    for (int level = 0; level < 10; ++level) r->DocGroups.push_back(std::make_unique<TDocumentGroup>());
    r->DocGroups[0]->Expression = "ID";
    r->TemplateName = name + ".xml";
    const std::string xml =
        "<pvx:object pvx:name=\"" + name + "\" DataSource=\"" + table +
        "\" LeftMargin=\"10000\" TopMargin=\"10000\" RightMargin=\"10000\" BottomMargin=\"10000\">" +
        BandXml("Detail", 60000,
                Label("Row", "DataField=\"Id\"", 0) +
                    "<i pvx:class=\"Image\" pvx:name=\"Pic\" DataField=\"Pic\" Left=\"70000\" Top=\"5000\" "
                    "Width=\"50000\" Height=\"50000\"/>") +
        "</pvx:object>";
    gBench->Bombs.emplace_back(kind, AddTemplate(c, *r, xml));
    gBench->BombBytes.emplace_back(kind, bytes);
  }
}

void TearDown() {
  if (!gBench) return;
  std::error_code ec;
  std::filesystem::remove_all(gBench->Folder, ec);
}

// Renders the catalog report as the report server does; adds the PDF's size to ABytes and
// answers the page count.
int RenderOnce(TReportData* AData, size_t& ABytes) {
  auto* templ = static_cast<Report*>(AData->Template.get());
  std::unique_ptr<TWebDocument> copy = templ->CloneDocument();
  auto* report = static_cast<Report*>(copy.get());
  report->DocData = AData;
  report->Loaded();
  std::unique_ptr<TPDFCanvas> canvas = RenderReport(*report, nullptr);
  auto* device = dynamic_cast<TDevicePDFCanvas*>(canvas.get());
  if (!device || !device->OutputStream()) Fail("no PDF written");
  ABytes += static_cast<size_t>(device->OutputStream()->GetSize());
  return report->ppTotalPageCount;
}

void BM_Report(benchmark::State& state) {
  size_t bytes = 0;
  int pages = 0;
  for (auto _ : state) pages = RenderOnce(gBench->Data, bytes);
  if (pages < 2) Fail("the report has " + std::to_string(pages) + " pages");
  benchmark::DoNotOptimize(bytes);
  state.counters["pages"] = pages;
}

void BM_PictureReport(benchmark::State& state) {
  size_t bytes = 0, before = 0;
  int pages = 0;
  for (auto _ : state) {
    before = bytes;
    pages = RenderOnce(gBench->Pictures, bytes);
  }
  // 320 x 240 x 3 bytes of each of the 200 pictures, compressed: far more than the text alone.
  if (pages < cPictureRows / 6 || bytes - before < cPictureRows * 20000u)
    Fail("the pictures' report has " + std::to_string(pages) + " pages of " + std::to_string(bytes - before) + " bytes");
  benchmark::DoNotOptimize(bytes);
  state.counters["pages"] = pages;
}

void BM_RawRows(benchmark::State& state) {
  size_t bytes = 0;
  try {
    for (auto _ : state) {
      bench::TRawAttachment raw(gBench->File);
      int rows = 0;
      for (const char* sql : {cDetailSQL, cCustomerSQL, cRegionSQL}) {
        bench::TRawStatement statement(raw, sql, 8);
        rows += statement.ExecuteAndReadAll(nullptr, bytes);
      }
      if (rows != cOrders + 40 + 2) Fail("the raw client read " + std::to_string(rows) + " rows");
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  benchmark::DoNotOptimize(bytes);
}

// The rise of the process's peak resident set while AData renders once, in MiB (-1 when it
// cannot be read): the render reads its rows through the embedded engine's threads, so it is
// measured here rather than in a forked child.
double RenderPeakMiB(TReportData* AData) {
  TBlockPool::TrimAll();
  malloc_trim(0);
  const long before = bench::StatusKiB("VmRSS:");
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return -1;
  const bool reset = std::fputs("5", f) >= 0 && std::fclose(f) == 0;
  if (!reset || before < 0) return -1;
  size_t bytes = 0;
  RenderOnce(AData, bytes);
  const long peak = bench::StatusKiB("VmHWM:");
  return peak < 0 ? -1 : static_cast<double>(peak - before) / 1024.0;
}

// The bytes of the decoded pixels of the picture AKind of the one-row reports, in MiB.
double DecodedMiB(const std::string& AKind) {
  for (const auto& [kind, bytes] : gBench->BombBytes)
    if (kind == AKind) {
      TDeviceGraphic graphic;
      graphic.LoadFromBytes(bytes, GetImageType(bytes));
      return static_cast<double>(graphic.bmBits.size()) / (1024.0 * 1024.0);
    }
  return -1;
}

// The one-row report of the picture named by the run's argument (an index into Bombs).
void BM_OnePicture(benchmark::State& state) {
  const auto& [kind, data] = gBench->Bombs[static_cast<size_t>(state.range(0))];
  size_t bytes = 0;
  int pages = 0;
  for (auto _ : state) pages = RenderOnce(data, bytes);
  if (pages != 1) Fail("the report of " + kind + " has " + std::to_string(pages) + " pages");
  benchmark::DoNotOptimize(bytes);
  state.SetLabel(kind);
}

BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond)->MinTime(bench::MinSeconds(2.0));
BENCHMARK(BM_RawRows)->Unit(benchmark::kMillisecond)->MinTime(bench::MinSeconds(2.0));
BENCHMARK(BM_PictureReport)->Unit(benchmark::kMillisecond)->MinTime(bench::MinSeconds(2.0));
BENCHMARK(BM_OnePicture)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->MinTime(bench::MinSeconds(1.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SetUp();
  bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  const double report = times.Find("BM_Report"), raw = times.Find("BM_RawRows");
  if (report > 0 && raw > 0)
    std::cout << "Report of " << cOrders << " orders: " << report << " ms, raw rows " << raw << " ms\n";
  quarn::bench::HoldRatio("report / raw rows", quarn::bench::RatioOf(report, raw), 20);
  if (const double pictures = times.Find("BM_PictureReport"); pictures > 0)
    std::cout << "Report of " << cPictureRows << " rows with a stored picture each: " << pictures << " ms\n";
  // Each bomb's render against the plain picture's (the first), and the peak of each render.
  const double plain = times.Find("BM_OnePicture/0");
  for (size_t i = 0; i < gBench->Bombs.size(); ++i) {
    const auto& [kind, data] = gBench->Bombs[i];
    const double t = times.Find("BM_OnePicture/" + std::to_string(i));
    double peak = -1, decoded = -1;
    if (t > 0) {
      peak = RenderPeakMiB(data);
      decoded = DecodedMiB(kind);
      std::cout << "One picture, " << kind << ": " << t << " ms, peak " << peak << " MiB, decoded " << decoded << " MiB\n";
    }
    if (i == 0) continue;
    quarn::bench::HoldRatio("picture " + kind + " / plain picture, time", quarn::bench::RatioOf(t, plain), 25);
    quarn::bench::HoldRatio("picture " + kind + ", render peak / decoded pixels", quarn::bench::RatioOf(peak, decoded), 1.5);
  }
  TearDown();
  benchmark::Shutdown();
  return quarn::bench::RatioExitCode();
}
