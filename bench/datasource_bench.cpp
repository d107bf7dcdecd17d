// Reading one page of item revisions with access-control filtering through the data
// connection, against the same statement run through the engine's own client interface in
// the same run.
//
// Firebird (embedded): a store made by the data source's Initialize, filled with 10 000
// items, 100 000 item revisions and 500 000 access-control entries (five per revision) in
// one transaction. The caller is no administrator: it reaches a fifth of the revisions
// through a group entry and owns one in a hundred. One page is 500 revisions; each
// iteration of the data connection parses and checks the filter, composes the statement,
// prepares, binds, opens it and makes one object per row through the adapter; the raw
// client prepares, binds, opens the same statement and reads every column of every row as
// text. Two pages: the first, and one in the middle of what the caller can see.
//
// The store is kept in <build>/bench-data/ and reused by later runs (delete it to rebuild).
// FIREBIRD must name a Firebird root whose configuration allows the embedded engine; by
// default the root the build makes (<build>/firebird-root) is used. MySQL: to be added
// with the MariaDB connector.
#include <benchmark/benchmark.h>
#include <ibase.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include "base/CommonUtils.h"
#include "base/SystemUtilities.h"
#include "data/API_ObjectAdapters.h"
#include "data/SystemConnectorsIBO.h"
#include "data/zen_DataSource.h"

namespace {

using namespace quarn;
namespace fs = std::filesystem;

// With ten times as many revisions as items, i % cItems and i / cItems in Populate give each item
// exactly ten revisions. A store already on disk keeps the counts it was built with.
constexpr int cItems = 10000;
constexpr int cRevisions = 100000;
constexpr int cEntriesPerRevision = 5;
// Serves as the page limit and as the exact row count both benchmarks demand, so the data has to
// fill the page at the highest offset used.
constexpr int cPageSize = 500;

// These start with B, while GUIDOf starts its results with A, so no generated user, group or
// object can coincide with the caller or its group.
const char* const cUserGUID = "B0000000-0000-4000-8000-000000000001";
const char* const cGroupGUID = "B0000000-0000-4000-8000-0000000000F1";

// Does not return: callers carry on without a check of their own. std::exit does not unwind the
// stack, so local objects and gBench are not destroyed.
void Fail(const std::string& what) {
  std::cerr << "datasource_bench: " << what << "\n";
  std::exit(1);
}

std::string ExeDir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

// The kind goes into the first block and the number into the last, both in hexadecimal: GUIDOf(2,
// 17) gives A0000002-0000-4000-8000-000000000011. The same arguments give the same GUID, which is
// how Populate links revisions to items without keeping a list.
std::string GUIDOf(unsigned kind, unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-0000-4000-8000-%012X", 0xA0000000u + kind, n);
  return buf;
}

class TCaller : public TDataAccessControl {
 public:
  std::string GetSessionID() override { return {}; }
  std::string GetCurrentUserGUID() override { return cUserGUID; }
  std::string GetCurrentAccountGUID() override { return "B0000000-0000-4000-8000-0000000000A1"; }
  void GetCurrentUserGroups(TStringList& AGroups) override { AGroups.Add(cGroupGUID); }
  bool IsAdminUser() override { return false; }
};

// Members are destroyed in reverse order of declaration, so Conn goes before the Source that
// created it. Keep that order when adding members.
struct TBench {
  std::string Store;
  std::unique_ptr<TObjectAdapterManager> Adapters;
  std::unique_ptr<TDataSource_Firebird> Source;
  std::unique_ptr<TDataConnection_AbstractDB> Conn;
  TCaller Caller;
};
// Set by SetUp before the benchmarks run and deleted by TearDown after them; the benchmark
// functions use it without a null check.
TBench* gBench = nullptr;

// Fills the store in one transaction through prepared statements.
void Populate(TDataSource_Firebird& ds) {
  std::unique_ptr<TDatabaseServiceConnection> conn = ds.Connector().CreateConnection();
  conn->SetConnected(true);
  std::unique_ptr<TAnyDBTransaction> tr = conn->CreateDBTransaction();
  tr->StartTransaction();
  // Each statement joins the shared transaction before it is prepared, then is executed once per
  // row with new parameter values. The recordsets it returns are declared after tr and conn and so
  // are destroyed before them.
  auto prepare = [&](const std::string& sql) {
    std::unique_ptr<TAnyDBRecordset> rs = conn->CreateDBRecordset(sql, "", nullptr, true);
    rs->SetTransaction(tr.get());
    rs->Prepare();
    return rs;
  };
  // A fixed date instead of the clock, so that every build of the store holds the same timestamps.
  const TDateTime now = EncodeDateTime(2023, 6, 1, 12, 0, 0, 0);
  auto items = prepare(
      "insert into ZEN_Item (GUID, HRID, CreatedAt, CreatedByGUID, LastModifiedAt, LastModifiedByGUID, SharingControl, "
      "ContentTypeGUID, Description, FolderGUID) values (:g, :h, :c, :cb, :m, :mb, 0, :ct, :d, :f)");
  for (int i = 0; i < cItems; ++i) {
    items->ParamByName("g").SetAsString(GUIDOf(1, i));
    items->ParamByName("h").SetAsString(Format("ITEM-%05d", i));
    items->ParamByName("c").SetAsDateTime(now);
    items->ParamByName("cb").SetAsString(GUIDOf(9, i % 97));
    items->ParamByName("m").SetAsDateTime(now);
    items->ParamByName("mb").SetAsString(GUIDOf(9, i % 97));
    items->ParamByName("ct").SetAsString(GUIDOf(5, i % 7));
    items->ParamByName("d").SetAsString(Format("Item %d of the benchmark store", i));
    items->ParamByName("f").SetAsString(GUIDOf(6, i % 50));
    items->Execute();
  }
  auto revisions = prepare(
      "insert into ZEN_ItemRevision (GUID, HRID, CreatedAt, CreatedByGUID, LastModifiedAt, LastModifiedByGUID, "
      "SharingControl, RevisionId, ItemGUID, RevisionIdLevels, RevisionIdSeparators, Description, Comment, "
      "LifeCycleStateGUID, IsPayloadShared) values (:g, :h, :c, :cb, :m, :mb, 0, :r, :i, :l, '.', :d, :co, :s, '0')");
  auto entries = prepare("insert into ACLDATA (ObjectGUID, TrusteeGUID, AccessRights) values (:o, :t, :r)");
  for (int i = 0; i < cRevisions; ++i) {
    const std::string guid = GUIDOf(2, i);
    // Counts through all items once per revision number: i = 20007 gives item 7 and rev 2, named
    // ITEM-00007-3. The revisions of one item thus lie 10 000 rows apart in insertion order.
    const int item = i % cItems, rev = i / cItems;
    revisions->ParamByName("g").SetAsString(guid);
    revisions->ParamByName("h").SetAsString(Format("ITEM-%05d-%d", item, rev + 1));
    // The date counts in days, so i / 86400.0 puts revisions one second apart and gives each its
    // own creation time. The last one falls a little under 28 hours after the first.
    revisions->ParamByName("c").SetAsDateTime(now + i / 86400.0);
    // One in a hundred belongs to the caller.
    revisions->ParamByName("cb").SetAsString(i % 100 == 7 ? std::string(cUserGUID) : GUIDOf(9, i % 97));
    revisions->ParamByName("m").SetAsDateTime(now + i / 86400.0);
    revisions->ParamByName("mb").SetAsString(GUIDOf(9, i % 89));
    revisions->ParamByName("r").SetAsString(IntToStr(rev + 1));
    revisions->ParamByName("i").SetAsString(GUIDOf(1, item));
    revisions->ParamByName("l").SetAsString(IntToStr(rev + 1));
    revisions->ParamByName("d").SetAsString(Format("Revision %d of item %d", rev + 1, item));
    revisions->ParamByName("co").SetAsString("Made for the benchmark");
    revisions->ParamByName("s").SetAsString(GUIDOf(7, i % 5));
    revisions->Execute();
    // Five entries: a fifth of the revisions reach the caller's group; the others are
    // other users' and groups'.
    for (int e = 0; e < cEntriesPerRevision; ++e) {
      entries->ParamByName("o").SetAsString(guid);
      // Gives the caller's group 20 000 revisions. The 1000 it owns have i % 100 == 7, hence i % 5
      // == 2, so the two sets never overlap and 21 000 revisions are within reach. Changing either
      // rule moves the middle page.
      const bool caller = e == 0 && i % 5 == 0;
      // The five entries of a revision differ by multiples of 13, at most 52, so modulo 1009 they
      // name five different trustees. For i = 200 and e = 1 the number is 1413 % 1009 = 404.
      entries->ParamByName("t").SetAsString(caller ? std::string(cGroupGUID) : GUIDOf(8, (i * 7 + e * 13) % 1009));
      entries->ParamByName("r").SetAsInteger(e == 4 ? 2 : 3);
      entries->Execute();
    }
  }
  tr->Commit();
}

void SetUp() {
  // The client library finds its root through this variable, so it must be set before the first
  // connection. A value from the environment is left alone.
  if (!std::getenv("FIREBIRD")) {
    const std::string root = ExeDir() + "/../firebird-root";
    if (!fs::exists(root + "/firebird.conf")) Fail("no Firebird root at " + root + "; set FIREBIRD");
    setenv("FIREBIRD", fs::canonical(root).c_str(), 1);
  }
  const std::string resources = ExeDir() + "/../root/_QuarnResources";
  if (!fs::exists(resources + "/Private/FirebirdDbTemplate.fdb"))
    Fail("no store template under " + resources + "; build the targets quarn_root and quarn_firebird_template");
  TUtilitiesHost host;
  // Captures the path by value, since the function can be called after SetUp has returned and its
  // locals are gone.
  host.ResourceFolder = [resources] { return resources; };
  SetUtilitiesHost(host);

  gBench = new TBench();
  gBench->Adapters = std::make_unique<TObjectAdapterManager>();
  RegisterDefaultAdapters(*gBench->Adapters);
  const std::string folder = ExeDir() + "/../bench-data";
  fs::create_directories(folder);
  gBench->Store = fs::canonical(folder).string() + "/datasource_bench.fdb";
  gBench->Source = std::make_unique<TDataSource_Firebird>();
  gBench->Source->Connector().DBUserID = "SYSDBA";
  // Only the file's existence is tested. A change to the counts or to Populate has no effect until
  // the old store is deleted.
  if (!fs::exists(gBench->Store)) {
    // Built under another name and renamed when complete.
    const std::string building = gBench->Store + ".building.fdb";
    // Clears what an interrupted build may have left; it is no error if there is nothing to
    // remove.
    fs::remove(building);
    gBench->Source->SetDatabaseFile(building);
    std::cerr << "datasource_bench: building the store (once) ...\n";
    ZEN_Result r;
    gBench->Source->Initialize(r);
    if (!r.Success) Fail("Initialize: " + r.Message);
    Populate(*gBench->Source);
    fs::rename(building, gBench->Store);
  }
  // After a build the source still names the temporary file, so the final name has to be set
  // before the connection is created.
  gBench->Source->SetDatabaseFile(gBench->Store);
  std::unique_ptr<TDataConnection_Abstract> c = gBench->Source->CreateConnection();
  // The concrete type is needed for ComposeClientSelect. The cast is not checked at run time and
  // relies on the Firebird source creating a connection derived from TDataConnection_AbstractDB.
  gBench->Conn.reset(static_cast<TDataConnection_AbstractDB*>(c.release()));
  gBench->Conn->SetAccessControl(&gBench->Caller);
}

void TearDown() {
  delete gBench;
  gBench = nullptr;
}

// ---------------------------------------------------------------------------------------
// Through the data connection.

void BM_RevisionPage_DataConnection(benchmark::State& state) {
  const int offset = static_cast<int>(state.range(0));
  ZEN_ObjectList objects(true);
  ZEN_GetResult result;
  for (auto _ : state) {
    // Empties the list so that the count below is for this page alone. Releasing the previous page
    // is part of the measured time.
    objects.Clear();
    gBench->Conn->GetObjects("", ZEN_ItemRevision::Descriptor(), objects, result, offset, cPageSize);
    if (!result.Success) Fail(result.Message);
    if (objects.Count() != cPageSize) Fail("the data connection read " + std::to_string(objects.Count()) + " rows");
  }
  state.SetItemsProcessed(state.iterations() * cPageSize);
}

// ---------------------------------------------------------------------------------------
// The same statement through the raw client interface.

void Check(const ISC_STATUS* status) {
  // A status vector that starts with 1 and a nonzero code holds an error; a zero code there means
  // success or only a warning. fb_interpret advances the pointer it gets, hence the copy v, and
  // one call yields just the first message.
  if (status[0] == 1 && status[1]) {
    char buf[512];
    const ISC_STATUS* v = status;
    fb_interpret(buf, sizeof buf, &v);
    Fail(buf);
  }
}

std::string RawText(const XSQLVAR& v) {
  // The low bit of sqltype marks a column that can be null, and only then is the indicator read.
  // The switch masks that bit off to compare the bare type.
  if ((v.sqltype & 1) && *v.sqlind == -1) return {};
  switch (v.sqltype & ~1) {
    case SQL_VARYING: {
      // A varying value starts with a two-byte length, followed by that many characters; the rest
      // of the buffer is not part of the value.
      uint16_t len;
      std::memcpy(&len, v.sqldata, 2);
      return std::string(v.sqldata + 2, len);
    }
    case SQL_TEXT:
      return std::string(v.sqldata, static_cast<size_t>(v.sqllen));
    case SQL_SHORT: {
      int16_t x;
      std::memcpy(&x, v.sqldata, 2);
      return IntToStr(x);
    }
    case SQL_LONG: {
      int32_t x;
      std::memcpy(&x, v.sqldata, 4);
      return IntToStr(x);
    }
    case SQL_INT64: {
      int64_t x;
      std::memcpy(&x, v.sqldata, 8);
      return IntToStr(x);
    }
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts;
      std::memcpy(&ts, v.sqldata, sizeof ts);
      // The engine counts days from 17 November 1858 and time in ten-thousandths of a second. Day
      // 15018 is 30 December 1899, day zero of TDateTime, and 432000000 units become 0.5, which is
      // noon.
      return DateTimeToStr(static_cast<double>(ts.timestamp_date - 15018) + ts.timestamp_time / 864000000.0);
    }
    default:
      return {};
  }
}

void BM_RevisionPage_RawClient(benchmark::State& state) {
  const int offset = static_cast<int>(state.range(0));
  // The statement the data connection runs for this page, with its parameters.
  std::string sql, error;
  TSQLParams params;
  // Composed once, outside the timed loop: the raw client pays for running the statement but not
  // for building it, whereas GetObjects does both in each iteration.
  if (!gBench->Conn->ComposeClientSelect(ZEN_ItemRevisionAdapter::Instance(), ZEN_ItemRevision::Descriptor(), "",
                                         offset, cPageSize, false, sql, params, error))
    Fail(error);
  std::vector<std::string> names;
  const std::string rawSQL = ReplaceSQLParameters(sql, names);
  std::vector<std::string> values;
  // Builds one value per entry of names, in that order, because the raw interface binds by
  // position. A name listed twice gets its value twice.
  for (const std::string& n : names) {
    std::string value;
    for (const auto& [name, v] : params)
      if (SameText(name, n)) value = v;
    values.push_back(value);
  }

  // Handles must be zero before the calls that fill them.
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  ISC_STATUS_ARRAY status;
  // After the version byte each item is a code, a length byte and the text. The 6 and the 4 are
  // the lengths of SYSDBA and UTF8 and must change with them.
  std::string dpb;
  dpb += static_cast<char>(isc_dpb_version1);
  dpb += static_cast<char>(isc_dpb_user_name);
  dpb += static_cast<char>(6);
  dpb += "SYSDBA";
  dpb += static_cast<char>(isc_dpb_lc_ctype);
  dpb += static_cast<char>(4);
  dpb += "UTF8";
  isc_attach_database(status, 0, gBench->Store.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
  Check(status);
  // Read-only, seeing the latest committed record versions without waiting for locks. Attachment
  // and transaction are opened once, so their cost stays out of the timing.
  const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_nowait};
  isc_start_transaction(status, &tr, 1, &db, static_cast<int>(sizeof tpb), tpb);
  Check(status);
  size_t bytes = 0;
  for (auto _ : state) {
    isc_stmt_handle stmt = 0;
    isc_dsql_allocate_statement(status, &db, &stmt);
    Check(status);
    // Room for 40 column descriptions. Prepare reports the true number in sqld even when it is
    // larger, which the check after it catches before any description is used.
    int columns = 40;
    std::unique_ptr<XSQLDA, decltype(&std::free)> out(static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(columns))),
                                                      &std::free);
    out->version = SQLDA_VERSION1;
    out->sqln = static_cast<short>(columns);
    isc_dsql_prepare(status, &tr, &stmt, 0, rawSQL.c_str(), SQL_DIALECT_V6, out.get());
    Check(status);
    if (out->sqld > out->sqln) Fail("more columns than expected");
    std::vector<char> buffer;
    std::vector<short> nulls(static_cast<size_t>(out->sqld));
    size_t total = 0;
    // Each column gets its length plus two bytes for a varying prefix, rounded up to a multiple of
    // 8: a length of 36 takes 40 bytes. The loop below must advance by the same formula, and the
    // buffer must not be resized once sqldata points into it.
    for (int i = 0; i < out->sqld; ++i) total += (static_cast<size_t>(out->sqlvar[i].sqllen) + 2 + 7) & ~size_t{7};
    buffer.resize(total);
    size_t at = 0;
    for (int i = 0; i < out->sqld; ++i) {
      XSQLVAR& v = out->sqlvar[i];
      v.sqldata = buffer.data() + at;
      v.sqlind = &nulls[static_cast<size_t>(i)];
      // Marks every column as nullable so that the engine fills the indicator RawText looks at.
      v.sqltype |= 1;
      at += (static_cast<size_t>(v.sqllen) + 2 + 7) & ~size_t{7};
    }
    const int n = static_cast<int>(values.size());
    std::unique_ptr<XSQLDA, decltype(&std::free)> in(static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n))), &std::free);
    in->version = SQLDA_VERSION1;
    in->sqln = static_cast<short>(n);
    isc_dsql_describe_bind(status, &stmt, SQL_DIALECT_V6, in.get());
    Check(status);
    std::vector<short> inNulls(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
      // Overrides the described type: every parameter is sent as text of its exact length and the
      // engine converts it. The pointers refer to values, which must stay unchanged until the
      // execute. The indicator is 0, so an empty string is not sent as null.
      in->sqlvar[i].sqltype = SQL_TEXT | 1;
      in->sqlvar[i].sqllen = static_cast<short>(values[static_cast<size_t>(i)].size());
      in->sqlvar[i].sqlscale = 0;
      in->sqlvar[i].sqlsubtype = 0;
      in->sqlvar[i].sqldata = values[static_cast<size_t>(i)].data();
      in->sqlvar[i].sqlind = &inNulls[static_cast<size_t>(i)];
    }
    isc_dsql_execute(status, &tr, &stmt, SQL_DIALECT_V6, in.get());
    Check(status);
    int rows = 0;
    // Any nonzero result ends the loop, be it the end of the rows or an error; the row count below
    // turns a short page into a failure.
    while (isc_dsql_fetch(status, &stmt, SQL_DIALECT_V6, out.get()) == 0) {
      for (int i = 0; i < out->sqld; ++i) bytes += RawText(out->sqlvar[i]).size();
      ++rows;
    }
    // Dropping the statement also closes its cursor, so each iteration allocates and prepares
    // afresh.
    isc_dsql_free_statement(status, &stmt, DSQL_drop);
    if (rows != cPageSize) Fail("the raw client read " + std::to_string(rows) + " rows");
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * cPageSize);
  // The transaction has to end first, since a database with an active one cannot be detached.
  isc_commit_transaction(status, &tr);
  isc_detach_database(status, &db);
}

BENCHMARK(BM_RevisionPage_DataConnection)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Arguments, unit and minimum time must match the line above: main pairs the runs by name, and the
// minimum time is part of that name.
BENCHMARK(BM_RevisionPage_RawClient)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the time per iteration of every run, to print the ratios at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) Times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SetUp();
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Looks up the raw run for each data connection run by swapping the tag in its name. If a filter
  // left the partner out, or its time is zero, no ratio is printed.
  for (const auto& [name, connTime] : reporter.Times) {
    const std::string tag = "_DataConnection/";
    const size_t at = name.find(tag);
    if (at == std::string::npos) continue;
    std::string rawName = name;
    rawName.replace(at, tag.size(), "_RawClient/");
    const auto raw = reporter.Times.find(rawName);
    if (raw == reporter.Times.end() || raw->second <= 0) continue;
    // Leaves for example 10000/min_time:2.000, of which the part before the slash is the offset.
    const std::string args = name.substr(at + tag.size());
    std::cout << "Firebird page of " << cPageSize << " revisions at offset " << args.substr(0, args.find('/'))
              << " with access control: data connection " << connTime << " ms, raw client " << raw->second
              << " ms, ratio " << connTime / raw->second << " (target <= 1.5)\n";
  }
  TearDown();
  benchmark::Shutdown();
  return 0;
}
