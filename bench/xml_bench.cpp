// XML element form and text: writing and reading 3000 objects of 12 members, against
// pugixml building, saving and parsing the same document in the same run.
//
// Run: build-*/bench/xml_bench [--benchmark_filter=...]
// The ratio lines at the end compare each of our timings with its pugixml reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "base/SystemXML.h"
#include "base/TypedList.h"

#if __has_include(<pugixml.hpp>)
#include <pugixml.hpp>
#define QUARN_BENCH_PUGIXML 1
#endif

namespace quarn {

class TBenchRecord : public TSerializable {
  QUARN_CLASS(TBenchRecord, TSerializable)
 public:
  std::string Guid;
  std::string Name;
  std::string Description;
  std::string Owner;
  int32_t Revision = 0;
  int32_t Size = 0;
  int32_t State = 0;
  TDateTime Created = 0;
  TDateTime Modified = 0;
  TDateTime Released = 0;
  TBoolean Locked;
  TBoolean Visible;
};

QUARN_DEFINE_CLASS(TBenchRecord, TSerializable, QMember(TBenchRecord, Guid), QMember(TBenchRecord, Name),
                   QMember(TBenchRecord, Description), QMember(TBenchRecord, Owner),
                   QMember(TBenchRecord, Revision), QMember(TBenchRecord, Size), QMember(TBenchRecord, State),
                   QMember(TBenchRecord, Created).As(TMemberKind::mkDateTime),
                   QMember(TBenchRecord, Modified).As(TMemberKind::mkDateTime),
                   QMember(TBenchRecord, Released).As(TMemberKind::mkDateTime), QMember(TBenchRecord, Locked),
                   QMember(TBenchRecord, Visible))

QUARN_TYPED_LIST(TBenchRecordList, TBenchRecord*, "_TBenchRecordList", "TBenchRecord");

namespace {

constexpr int kRecords = 3000;

void FillList(TBenchRecordList& list) {
  for (int i = 0; i < kRecords; ++i) {
    auto* r = new TBenchRecord;
    char guid[40];
    std::snprintf(guid, sizeof guid, "%08X-1234-5678-9ABC-%012d", i * 7919, i);
    r->Guid = guid;
    r->Name = "Item " + std::to_string(i);
    r->Description = "A part & its <drawing> number " + std::to_string(i * 3);
    r->Owner = "user" + std::to_string(i % 17);
    r->Revision = i % 9;
    r->Size = i * 1024;
    r->State = i % 4;
    r->Created = 43000.25 + i;
    r->Modified = 43500.5 + i;
    r->Released = (i % 3) ? 44000.75 + i : 0;
    r->Locked = (i % 2) == 0;
    r->Visible = true;
    list.Add(r);
  }
}

const TBenchRecordList& SourceList() {
  static TBenchRecordList list(true);
  if (list.empty()) FillList(list);
  return list;
}

const std::string& SourceText() {
  static std::string text;
  if (text.empty()) {
    TXMLDocument doc("Records");
    doc.WriteList("Record", const_cast<TBenchRecordList*>(&SourceList()));
    text = doc.Getproperty_Value();
  }
  return text;
}

// Objects into the element form.
void BM_Quarn_ObjectsToElements(benchmark::State& state) {
  auto* list = const_cast<TBenchRecordList*>(&SourceList());
  for (auto _ : state) {
    TXMLDocument doc("Records");
    doc.WriteList("Record", list);
    benchmark::DoNotOptimize(doc.ChildCount());
  }
}
BENCHMARK(BM_Quarn_ObjectsToElements)->Unit(benchmark::kMillisecond);

// The element tree as text.
void BM_Quarn_ElementsToText(benchmark::State& state) {
  TXMLDocument doc("Records");
  doc.WriteList("Record", const_cast<TBenchRecordList*>(&SourceList()));
  for (auto _ : state) {
    std::string text = doc.Getproperty_Value();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(SourceText().size()));
}
BENCHMARK(BM_Quarn_ElementsToText)->Unit(benchmark::kMillisecond);

// Objects to text: element form and text writer.
void BM_Quarn_WriteObjects(benchmark::State& state) {
  auto* list = const_cast<TBenchRecordList*>(&SourceList());
  for (auto _ : state) {
    TXMLDocument doc("Records");
    doc.WriteList("Record", list);
    std::string text = doc.Getproperty_Value();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Quarn_WriteObjects)->Unit(benchmark::kMillisecond);

// Text into an element tree.
void BM_Quarn_ParseText(benchmark::State& state) {
  const std::string& text = SourceText();
  for (auto _ : state) {
    TXMLDocument doc("Records");
    doc.Setproperty_Value(text);
    benchmark::DoNotOptimize(doc.ChildCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Quarn_ParseText)->Unit(benchmark::kMillisecond);

// Text to objects: parse and element form.
void BM_Quarn_ReadObjects(benchmark::State& state) {
  const std::string& text = SourceText();
  for (auto _ : state) {
    TXMLDocument doc("Records");
    doc.Setproperty_Value(text);
    TBenchRecordList list(true);
    doc.ReadList("Record", &list);
    if (list.Count() != kRecords) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(list.Count());
  }
}
BENCHMARK(BM_Quarn_ReadObjects)->Unit(benchmark::kMillisecond);

#ifdef QUARN_BENCH_PUGIXML

// The reference: the same document built from the objects' texts and saved by pugixml.
void BM_Pugi_WriteObjects(benchmark::State& state) {
  const TBenchRecordList& list = SourceList();
  for (auto _ : state) {
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    pugi::xml_node root = doc.append_child("Records");
    root.append_attribute("xmlns:xsd") = cXMLSchemaNamespace;
    root.append_attribute("xmlns:xsi") = cXMLSchemaInstanceNamespace;
    for (const TBenchRecord* r : list) {
      pugi::xml_node n = root.append_child("Record");
      auto add = [&](const char* name, const std::string& value) {
        if (!value.empty()) n.append_child(name).text().set(value.c_str());
      };
      add("Guid", r->Guid);
      add("Name", r->Name);
      add("Description", r->Description);
      add("Owner", r->Owner);
      add("Revision", std::to_string(r->Revision));
      add("Size", std::to_string(r->Size));
      add("State", std::to_string(r->State));
      add("Created", DateTimeToXML(r->Created));
      add("Modified", DateTimeToXML(r->Modified));
      add("Released", DateTimeToXML(r->Released));
      add("Locked", r->Locked ? "true" : "false");
      add("Visible", r->Visible ? "true" : "false");
    }
    struct TWriter : pugi::xml_writer {
      std::string Out;
      void write(const void* data, size_t size) override { Out.append(static_cast<const char*>(data), size); }
    } w;
    doc.save(w, "    ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    benchmark::DoNotOptimize(w.Out.data());
  }
}
BENCHMARK(BM_Pugi_WriteObjects)->Unit(benchmark::kMillisecond);

// The reference of the text writer: pugixml saving a parsed tree.
void BM_Pugi_TreeToText(benchmark::State& state) {
  const std::string& text = SourceText();
  pugi::xml_document doc;
  doc.load_buffer(text.data(), text.size());
  for (auto _ : state) {
    struct TWriter : pugi::xml_writer {
      std::string Out;
      void write(const void* data, size_t size) override { Out.append(static_cast<const char*>(data), size); }
    } w;
    doc.save(w, "    ", pugi::format_indent, pugi::encoding_utf8);
    benchmark::DoNotOptimize(w.Out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Pugi_TreeToText)->Unit(benchmark::kMillisecond);

// The reference of the parser: pugixml parsing the same text (a copy, as ours reads
// from the caller's text without changing it).
void BM_Pugi_ParseText(benchmark::State& state) {
  const std::string& text = SourceText();
  for (auto _ : state) {
    pugi::xml_document doc;
    pugi::xml_parse_result res = doc.load_buffer(text.data(), text.size());
    if (!res) state.SkipWithError("pugixml parse failed");
    benchmark::DoNotOptimize(doc.first_child());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Pugi_ParseText)->Unit(benchmark::kMillisecond);

// The reference of reading objects: parse and read the twelve texts of each record.
void BM_Pugi_ReadObjects(benchmark::State& state) {
  const std::string& text = SourceText();
  for (auto _ : state) {
    pugi::xml_document doc;
    doc.load_buffer(text.data(), text.size());
    TBenchRecordList list(true);
    for (pugi::xml_node n : doc.child("Records").children("Record")) {
      auto* r = new TBenchRecord;
      list.Add(r);
      r->Guid = n.child_value("Guid");
      r->Name = n.child_value("Name");
      r->Description = n.child_value("Description");
      r->Owner = n.child_value("Owner");
      r->Revision = n.child("Revision").text().as_int();
      r->Size = n.child("Size").text().as_int();
      r->State = n.child("State").text().as_int();
      r->Created = XMLToDateTime(n.child_value("Created"));
      r->Modified = XMLToDateTime(n.child_value("Modified"));
      r->Released = XMLToDateTime(n.child_value("Released"));
      r->Locked = std::string_view(n.child_value("Locked")) == "true";
      r->Visible = std::string_view(n.child_value("Visible")) == "true";
    }
    if (list.Count() != kRecords) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(list.Count());
  }
}
BENCHMARK(BM_Pugi_ReadObjects)->Unit(benchmark::kMillisecond);

#endif

// Keeps every run's time and prints our timings against their references at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) FTimes[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() {
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_Quarn_WriteObjects", "BM_Pugi_WriteObjects"},
        {"BM_Quarn_ElementsToText", "BM_Pugi_TreeToText"},
        {"BM_Quarn_ParseText", "BM_Pugi_ParseText"},
        {"BM_Quarn_ReadObjects", "BM_Pugi_ReadObjects"},
    };
    std::printf("\nRatios to pugixml in this run (lower is better; 1.00 = as fast as pugixml):\n");
    for (const auto& [ours, ref] : pairs) {
      auto a = FTimes.find(ours);
      auto b = FTimes.find(ref);
      if (a == FTimes.end() || b == FTimes.end() || b->second <= 0) continue;
      std::printf("  %-26s / %-22s = %6.2f\n", ours, ref, a->second / b->second);
    }
    std::printf("  document: %d records, %zu bytes of text\n", kRecords, SourceText().size());
  }

 private:
  std::map<std::string, double> FTimes;
};

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quarn::TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
