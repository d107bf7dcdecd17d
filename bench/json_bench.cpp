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
//   Walk_LongString    the token walk (base/JSONScan.h) over one string of 1 MiB
//   Walk_NoSession     the walk for a session name in 1 MiB where none stands (it looks at
//                      the rest of the text once, from its end back)
//
// First the peak memory of each step is measured (see bench/BenchSupport.h), then the
// timings run; the table at the end sets each of our steps beside RapidJSON's, time and
// peak memory (above 1: we take more).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/JSONScan.h"
#include "base/SystemExt.h"
#include "base/SystemSerialiser.h"
#include "base/pvx_json.h"
#include "bench/BenchSupport.h"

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
  // As RapidJSON's build: it reserves the array below, and gives every new object room
  // for 16 members.
  list->Reserve(cObjects);
  for (const TRecord& r : Records()) {
    TJSONObject& o = list->AddObject();
    o.Reserve(12);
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

// Both copy every string value. The member names are the one difference: RapidJSON keeps
// a reference to the literal (its usual form), our tree keeps its own copy (short names
// stay inside their std::string, no allocation); copying them too adds about an eighth
// to RapidJSON's time.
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

// --- the token walk over outside text

// The walk for the session's name in the outermost object, as the web methods walk a body.
bool WalkForSession(const std::string& AText) {
  TJSONScan scan(AText);
  bool found = false;
  std::string name;
  scan.Walk([&](TJSONScan::TToken token) {
    if (token != TJSONScan::jtName || scan.Depth() != 1) return true;
    if (scan.Text(name) && name == "SessionHandle") return !(found = true);
    return !scan.NoneCanFollow({"SessionHandle", "SessionID"});
  });
  return found;
}

void Walk_LongString(benchmark::State& state) {
  static const std::string text = "{\"Data\":\"" + std::string(1 << 20, 'x') + "\",\"SessionHandle\":\"S\"}";
  for (auto _ : state)
    if (!WalkForSession(text)) state.SkipWithError("walk failed");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(Walk_LongString)->Unit(benchmark::kMicrosecond);

void Walk_NoSession(benchmark::State& state) {
  static const std::string text = [] {
    std::string t = "{\"Pad\":\"" + std::string(5000, 'p') + "\",\"Records\":[";
    while (t.size() < (1 << 20)) t += "{\"HRID\":\"Folder 17\",\"Description\":\"Seals of the pump, see notes\"},";
    return t + "{}]}";
  }();
  for (auto _ : state)
    if (WalkForSession(text)) state.SkipWithError("walk found a name that is not there");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(Walk_NoSession)->Unit(benchmark::kMicrosecond);

// The steps of the closing table, with what each starts from.
std::vector<bench::TCase> Cases() {
  static std::unique_ptr<TJSONList> ourTree;
  static rapidjson::Document rapidTree;
  auto keep = [](auto&& v) { benchmark::DoNotOptimize(v); };
  std::vector<bench::TCase> cases;
  cases.push_back({"records -> tree", "Build_Ours", "Build_RapidJSON", nullptr, [keep] { keep(BuildOurs()->Count()); },
                   [keep] {
                     rapidjson::Document doc;
                     BuildRapid(doc);
                     keep(doc.Size());
                   },
                   nullptr, {}, {}});
  cases.push_back({"tree -> text", "Write_Ours", "Write_RapidJSON", [] { ourTree = BuildOurs(); },
                   [keep] { keep(JSON::Stringify(*ourTree).size()); },
                   [keep] {
                     rapidjson::StringBuffer buffer;
                     WriteRapid(rapidTree, buffer);
                     keep(buffer.GetSize());
                   },
                   [] { BuildRapid(rapidTree); }, {}, {}});
  cases.push_back({"text -> tree", "Parse_Ours", "Parse_RapidJSON", nullptr,
                   [keep] { keep(JSON::ParseValue(OurText()).get()); },
                   [keep] {
                     rapidjson::Document doc;
                     doc.Parse<cRapidFlags>(OurText().data(), OurText().size());
                     keep(doc.Size());
                   },
                   nullptr, {}, {}});
  cases.push_back({"records -> text -> tree", "RoundTrip_Ours", "RoundTrip_RapidJSON", nullptr,
                   [keep] {
                     std::string text;
                     JSON::Stringify(*BuildOurs(), text);
                     keep(JSON::ParseValue(text).get());
                   },
                   [keep] {
                     rapidjson::StringBuffer buffer;
                     {
                       rapidjson::Document doc;
                       BuildRapid(doc);
                       WriteRapid(doc, buffer);
                     }
                     rapidjson::Document back;
                     back.Parse<cRapidFlags>(buffer.GetString(), buffer.GetSize());
                     keep(back.Size());
                   },
                   nullptr, {}, {}});
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The inputs are made first, so that every measured child starts from them.
  Records();
  std::printf("Data: %d objects of 12 members, %zu bytes of JSON text\n", cObjects, OurText().size());
  std::vector<bench::TCase> cases = Cases();
  bench::MeasurePeaks(cases);
  bench::SteadyHeapForTimings();
  bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  quarn::bench::MeasurePairs(cases, times);
  // Targets: half again the figures of quiet runs (paired 1.19-1.26 for records -> tree,
  // 0.62-0.79 for the others; peaks 0.96-1.68x).
  bench::PrintSummary("RapidJSON", cases, times,
                      {{"records -> tree", {2, 2}},
                       {"tree -> text", {1.2, 1.5}},
                       {"text -> tree", {1.2, 2.5}},
                       {"records -> text -> tree", {1.2, 2}}});
  benchmark::Shutdown();
  return bench::RatioExitCode();
}
