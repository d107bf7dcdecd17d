// JSON text: our value tree, writer and reader against RapidJSON's own Document and
// Writer on the same data, in the same run.
//
// The data is one array of 3000 objects of 12 members each, shaped like the object
// model's JSON form: GUIDs, names and paths as strings, integers, dates as XML date
// strings, Booleans as 0/1.
//
//   Build_*            the value tree / Document made from the records
//   Write_*            an existing tree / Document written to compact text
//   Parse_*            the text parsed into a tree / Document
//   RoundTrip_*        build, write and parse again
//
// After the table, each of our results is printed as a ratio to RapidJSON's time for the
// same step (above 1: we are slower).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/SystemExt.h"
#include "base/SystemSerialiser.h"
#include "base/pvx_json.h"

namespace {

using namespace quarn;

constexpr int cObjects = 3000;

struct TRecord {
  int Id;
  std::string GUID;
  std::string Name;
  std::string Path;
  std::string Description;
  int Revision;
  long long Size;
  std::string Created;
  std::string Modified;
  int Locked;
  int Released;
  std::string Owner;
};

const std::vector<TRecord>& Records() {
  static const std::vector<TRecord> records = [] {
    std::vector<TRecord> r;
    r.reserve(cObjects);
    for (int i = 0; i < cObjects; ++i) {
      char guid[40];
      std::snprintf(guid, sizeof guid, "%08X-1234-4ABC-9DEF-%012d", i * 2654435761u, i);
      const TDateTime created = EncodeDateTime(2019, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60, i % 1000);
      r.push_back({i, guid, "Part " + std::to_string(i) + " \"assembly\"",
                   "/Projects/Alpha/Parts/" + std::to_string(i) + "/drawing.dwg",
                   "Revised bracket, line " + std::to_string(i) + "\nsee notes", i % 7, 1000000LL * i + 12345,
                   DateTimeToXML(created), DateTimeToXML(created + 1.25), i % 2, (i / 2) % 2,
                   "user" + std::to_string(i % 50)});
    }
    return r;
  }();
  return records;
}

std::unique_ptr<TJSONList> BuildOurs() {
  auto list = std::make_unique<TJSONList>();
  for (const TRecord& r : Records()) {
    TJSONObject& o = list->AddObject();
    o.AddInteger("Id", r.Id);
    o.AddString("GUID", r.GUID);
    o.AddString("Name", r.Name);
    o.AddString("Path", r.Path);
    o.AddString("Description", r.Description);
    o.AddInteger("Revision", r.Revision);
    o.AddInteger("Size", r.Size);
    o.AddString("Created", r.Created);
    o.AddString("Modified", r.Modified);
    o.AddInteger("Locked", r.Locked);
    o.AddInteger("Released", r.Released);
    o.AddString("Owner", r.Owner);
  }
  return list;
}

void BuildRapid(rapidjson::Document& doc) {
  doc.SetArray();
  auto& a = doc.GetAllocator();
  doc.Reserve(cObjects, a);
  for (const TRecord& r : Records()) {
    rapidjson::Value o(rapidjson::kObjectType);
    auto str = [&a](const std::string& s) {
      return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
    };
    o.AddMember("Id", r.Id, a);
    o.AddMember("GUID", str(r.GUID), a);
    o.AddMember("Name", str(r.Name), a);
    o.AddMember("Path", str(r.Path), a);
    o.AddMember("Description", str(r.Description), a);
    o.AddMember("Revision", r.Revision, a);
    o.AddMember("Size", static_cast<int64_t>(r.Size), a);
    o.AddMember("Created", str(r.Created), a);
    o.AddMember("Modified", str(r.Modified), a);
    o.AddMember("Locked", r.Locked, a);
    o.AddMember("Released", r.Released, a);
    o.AddMember("Owner", str(r.Owner), a);
    doc.PushBack(o, a);
  }
}

void WriteRapid(const rapidjson::Document& doc, rapidjson::StringBuffer& buffer) {
  buffer.Clear();
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
}

const std::string& OurText() {
  static const std::string text = JSON::Stringify(*BuildOurs());
  return text;
}

constexpr unsigned cRapidFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseFullPrecisionFlag;

// --- building

void Build_Ours(benchmark::State& state) {
  Records();
  for (auto _ : state) {
    std::unique_ptr<TJSONList> list = BuildOurs();
    benchmark::DoNotOptimize(list.get());
  }
  state.SetItemsProcessed(state.iterations() * cObjects);
}
BENCHMARK(Build_Ours)->Unit(benchmark::kMillisecond);

void Build_RapidJSON(benchmark::State& state) {
  Records();
  for (auto _ : state) {
    rapidjson::Document doc;
    BuildRapid(doc);
    benchmark::DoNotOptimize(&doc);
  }
  state.SetItemsProcessed(state.iterations() * cObjects);
}
BENCHMARK(Build_RapidJSON)->Unit(benchmark::kMillisecond);

// --- writing

void Write_Ours(benchmark::State& state) {
  std::unique_ptr<TJSONList> list = BuildOurs();
  std::string text;
  for (auto _ : state) {
    JSON::Stringify(*list, text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(Write_Ours)->Unit(benchmark::kMillisecond);

void Write_RapidJSON(benchmark::State& state) {
  rapidjson::Document doc;
  BuildRapid(doc);
  rapidjson::StringBuffer buffer;
  for (auto _ : state) {
    WriteRapid(doc, buffer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer.GetSize()));
}
BENCHMARK(Write_RapidJSON)->Unit(benchmark::kMillisecond);

// --- parsing (both parse our text)

void Parse_Ours(benchmark::State& state) {
  const std::string& text = OurText();
  for (auto _ : state) {
    std::unique_ptr<TJSONValue> v = JSON::ParseValue(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(Parse_Ours)->Unit(benchmark::kMillisecond);

void Parse_RapidJSON(benchmark::State& state) {
  const std::string& text = OurText();
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse<cRapidFlags>(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(Parse_RapidJSON)->Unit(benchmark::kMillisecond);

// --- the whole way: records -> tree -> text -> tree

void RoundTrip_Ours(benchmark::State& state) {
  Records();
  std::string text;
  for (auto _ : state) {
    JSON::Stringify(*BuildOurs(), text);
    std::unique_ptr<TJSONValue> v = JSON::ParseValue(text);
    benchmark::DoNotOptimize(v.get());
  }
  state.SetItemsProcessed(state.iterations() * cObjects);
}
BENCHMARK(RoundTrip_Ours)->Unit(benchmark::kMillisecond);

void RoundTrip_RapidJSON(benchmark::State& state) {
  Records();
  rapidjson::StringBuffer buffer;
  for (auto _ : state) {
    {
      rapidjson::Document doc;
      BuildRapid(doc);
      WriteRapid(doc, buffer);
    }
    rapidjson::Document back;
    back.Parse<cRapidFlags>(buffer.GetString(), buffer.GetSize());
    benchmark::DoNotOptimize(&back);
  }
  state.SetItemsProcessed(state.iterations() * cObjects);
}
BENCHMARK(RoundTrip_RapidJSON)->Unit(benchmark::kMillisecond);

// Keeps the real time per iteration of every run, to print the ratios at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (!run.error_occurred && run.run_type == Run::RT_Iteration)
        Times[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("Data: %d objects of 12 members, %zu bytes of JSON text\n", cObjects, OurText().size());
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nOurs / RapidJSON (real time):\n");
  for (const char* step : {"Build", "Write", "Parse", "RoundTrip"}) {
    auto ours = reporter.Times.find(std::string(step) + "_Ours");
    auto rapid = reporter.Times.find(std::string(step) + "_RapidJSON");
    if (ours == reporter.Times.end() || rapid == reporter.Times.end() || rapid->second <= 0) continue;
    std::printf("  %-10s %6.2f\n", step, ours->second / rapid->second);
  }
  return 0;
}
