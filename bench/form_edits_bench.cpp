// A form of 100 records with 10 bound edits each against what its rows cost at the least,
// in one run:
//
//   form   the form answered through the in-process request path (the handler registry on a
//          request held in memory: the form copied from the catalog's template, its rows
//          read, every edit written as an input with its escaped value)
//   raw    the same rows read with the bare Firebird client on the same database (on a new
//          connection, as the form request opens one), every value escaped and written into
//          HTML of the same size as the form's
//
// The ratio is form / raw; the raw rows on a connection kept open are printed beside it,
// to show what opening the connection costs.
//
// Prints the median of each and their ratio; the target is at most 3.
//
//     cmake --build build --target form_edits_bench quarn_firebird_root
//     build/bench/form_edits_bench
//
// FIREBIRD must name a Firebird root whose configuration allows the embedded engine; by
// default the root the build makes (<build>/firebird-root) is used.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "base/BaseRegistration.h"
#include "base/CommonUtils.h"
#include "bench/BenchSupport.h"
#include "bench/FirebirdRawClient.h"
#include "data/DataRegistration.h"
#include "data/SystemConnectorsIBO.h"
#include "documents/DocumentsStart.h"
#include "documents/Forms.h"
#include "documents/PageServer.h"
#include "documents/StdContainers.h"
#include "documents/StdEdits.h"
#include "documents/WebTemplates.h"
#include "server/ServerRegistration.h"
#include "server/SystemCatalog.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/TestTables.h"

namespace {

using namespace quarn;

constexpr int cRecords = 100;
constexpr int cEdits = 10;
const char* const cRowsSQL = "SELECT * FROM BEDITS ORDER BY ID";

struct TBench {
  std::string Folder, File;
  std::shared_ptr<TIBOServiceConnector> Connector;
  size_t FormBytes = 0;   // the size of one answer
  size_t LineExtra = 0;   // what the raw writer adds to every value to reach that size
};
TBench* gBench = nullptr;

void Fail(const std::string& AWhat) {
  std::cerr << "form_edits_bench: " << AWhat << "\n";
  std::exit(1);
}

std::string ExeDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

// The form's answer through the request path.
std::string AskForm() {
  test_support::TRecordingAdapter adapter;
  adapter.URLText = "/EditsBench";
  adapter.QueryText = "cls=form";
  adapter.Vars["REMOTE_ADDR"] = "127.0.0.1";
  adapter.Vars["HTTP_HOST"] = "127.0.0.1";
  test_support::RunRegisteredHandler(adapter);
  if (adapter.Status != 200) Fail("the form answered " + std::to_string(adapter.Status) + ": " + adapter.Sent);
  return adapter.Sent;
}

size_t Count(const std::string& AText, const std::string& APattern) {
  size_t n = 0;
  for (size_t at = AText.find(APattern); at != std::string::npos; at = AText.find(APattern, at + 1)) ++n;
  return n;
}

// Reads the rows with the bare client and writes each value, escaped, into a line of HTML;
// answers the HTML.
std::string RawPageOn(bench::TRawAttachment& ARaw, size_t ALineExtra, size_t AReserve) {
  bench::TRawStatement statement(ARaw, cRowsSQL, cEdits + 1);
  statement.Execute(nullptr);
  std::string html;
  html.reserve(AReserve);
  const std::string head(ALineExtra, ' ');
  int rows = 0;
  if (statement.ColumnCount() != cEdits + 1) Fail("the raw client sees " + std::to_string(statement.ColumnCount()) +
                                                   " columns");
  for (; statement.Fetch(); ++rows)
    for (int c = 1; c <= cEdits; ++c) {
      html += "<input value=\"";
      html += HTMLEscape(statement.ColumnText(c));
      html += "\"";
      html += head;
      html += "/>\r\n";
    }
  if (rows != cRecords) Fail("the raw client read " + std::to_string(rows) + " rows");
  return html;
}

// The same on a connection of its own, as every form request opens one.
std::string RawPage(size_t ALineExtra, size_t AReserve) {
  bench::TRawAttachment raw(gBench->File);
  return RawPageOn(raw, ALineExtra, AReserve);
}

void SetUp() {
  if (!std::getenv("FIREBIRD")) {
    const std::string root = ExeDir() + "/../firebird-root";
    if (!std::filesystem::exists(root + "/firebird.conf")) Fail("no Firebird root at " + root + "; set FIREBIRD");
    setenv("FIREBIRD", std::filesystem::canonical(root).c_str(), 1);
  }
  gBench = new TBench();
  gBench->Folder = CreateUniqueWorkFolder(std::filesystem::temp_directory_path().string(), "quarn-formbench-", 10);
  gBench->File = gBench->Folder + "/bench.fdb";
  setenv("QUARN_ROOT_DIRECTORY", gBench->Folder.c_str(), 0);
  CreateFirebirdDatabase(gBench->File, "SYSDBA", "", 16384, "UTF8");
  gBench->Connector = std::make_shared<TIBOServiceConnector>();
  gBench->Connector->DBLocation = gBench->Folder;
  gBench->Connector->DBName = "bench.fdb";
  gBench->Connector->DBUserID = "SYSDBA";
  gBench->Connector->DBCharSet = "UTF8";
  std::string columns, values;
  for (int c = 1; c <= cEdits; ++c) {
    columns += ", C" + std::to_string(c) + " VARCHAR(60)";
    // Every value needs escaping.
    values += ", 'Value <" + std::to_string(c) + "> & \"' || :I";
  }
  {
    std::unique_ptr<TDatabaseServiceConnection> c = gBench->Connector->CreateConnection();
    auto* ibo = static_cast<TIBOServiceConnection*>(c.get());
    ibo->SetConnected(true);
    ibo->ExecuteImmediate("CREATE TABLE BEDITS (ID INTEGER NOT NULL PRIMARY KEY" + columns + ")");
    ibo->ExecuteImmediate("EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(cRecords) +
                          ") DO BEGIN INSERT INTO BEDITS VALUES (:I" + values + "); I = I + 1; END END");
  }
  TCatalog& c = Catalog();
  c.AddServiceConnector({gBench->Connector, gBench->Connector.get(), "FormBench"});
  std::vector<test_support::TTestColumn> fields = {{"Id", "ID", gdtInteger, true}};
  for (int e = 1; e <= cEdits; ++e) fields.push_back({"C" + std::to_string(e), "C" + std::to_string(e), gdtText});
  test_support::AddTestTable(c, "BEdits", "BEDITS", "FormBench", fields);
  // Links the units of the band and the edit, which register them with the factory.
  (void)Band::StaticClassInfo();
  (void)TextEdit::StaticClassInfo();
  InstallDocumentTemplateService();
  SetDocumentAccessCheck({});
  TFormData* f = c.AddForm("EditsBench");
  f->DataSourceConnectorID = "FormBench";
  f->TemplateName = "EditsBench.xml";
  std::string edits;
  for (int e = 1; e <= cEdits; ++e)
    edits += "<e pvx:class=\"TextEdit\" pvx:name=\"Edit" + std::to_string(e) + "\" Left=\"" +
             std::to_string((e - 1) * 20000) + "\" Width=\"19000\" Height=\"5000\" DataField=\"C" + std::to_string(e) +
             "\"/>";
  const std::string xml = "<pvx:object pvx:name=\"EditsBench\" DataSource=\"BEdits\"><d pvx:class=\"Band\" "
                          "pvx:name=\"Detail\" Width=\"200000\" Height=\"6000\">" +
                          edits + "</d></pvx:object>";
  auto res = std::make_unique<TResourceData>(f->TemplateName, ".xml", xml, 0.0);
  c.ResourceList.AddValue(res->Name, res.get());
  c.ResourceDataList.push_back(std::move(res));
  c.LoadDocumentTemplate(*f);
  if (!dynamic_cast<Form*>(f->Template.get())) Fail("the form template was not built");

  // One answer: every edit of every record, each value escaped.
  const std::string page = AskForm();
  if (Count(page, "<input ") < size_t(cRecords * cEdits)) Fail("the form wrote too few edits");
  if (Count(page, "Value &lt;1&gt; &amp; &quot;") != size_t(cRecords)) Fail("the values are not escaped once");
  gBench->FormBytes = page.size();
  const size_t bare = RawPage(0, page.size()).size();
  if (bare > page.size()) Fail("the raw page is larger than the form");
  gBench->LineExtra = (page.size() - bare) / (cRecords * cEdits);
}

void TearDown() {
  if (!gBench) return;
  std::error_code ec;
  std::filesystem::remove_all(gBench->Folder, ec);
}

void BM_Form(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes += AskForm().size();
  benchmark::DoNotOptimize(bytes);
  state.counters["bytes"] = static_cast<double>(gBench->FormBytes);
}

void BM_RawRows(benchmark::State& state) {
  size_t bytes = 0;
  try {
    for (auto _ : state) bytes += RawPage(gBench->LineExtra, gBench->FormBytes).size();
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["bytes"] = static_cast<double>(RawPage(gBench->LineExtra, gBench->FormBytes).size());
}

// For the breakdown only: the rows on a connection kept open between runs.
void BM_RawRowsOpenConnection(benchmark::State& state) {
  size_t bytes = 0;
  try {
    bench::TRawAttachment raw(gBench->File);
    for (auto _ : state) bytes += RawPageOn(raw, gBench->LineExtra, gBench->FormBytes).size();
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  benchmark::DoNotOptimize(bytes);
}

BENCHMARK(BM_Form)->Unit(benchmark::kMillisecond)->MinTime(bench::MinSeconds(2.0));
BENCHMARK(BM_RawRows)->Unit(benchmark::kMillisecond)->MinTime(bench::MinSeconds(2.0));
BENCHMARK(BM_RawRowsOpenConnection)->Unit(benchmark::kMillisecond)->MinTime(bench::MinSeconds(2.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The form handlers and the control library, as the product's start registers them.
  quarn::RegisterBaseClasses();
  quarn::RegisterServerHandlers();
  quarn::RegisterDataConnectors();
  quarn::RegisterDocumentControls();
  SetUp();
  bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  const double form = times.Find("BM_Form"), raw = times.Find("BM_RawRows");
  if (form > 0 && raw > 0)
    std::cout << "Form of " << cRecords << " records x " << cEdits << " edits: " << form << " ms, raw rows and HTML "
              << raw << " ms\n";
  quarn::bench::HoldRatio("form / raw rows and HTML", quarn::bench::RatioOf(form, raw), 3);
  // The breakdown only, no ratio: opening the attachment is most of the raw side (1 ms of 150).
  if (const double open = times.Find("BM_RawRowsOpenConnection"); open > 0)
    std::cout << "  without opening a connection the raw side takes " << open << " ms\n";
  TearDown();
  benchmark::Shutdown();
  return quarn::bench::RatioExitCode();
}
