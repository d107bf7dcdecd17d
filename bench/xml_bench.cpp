// XML element form and text: writing and reading 3000 objects of 12 members, against
// pugixml building, saving and parsing the same document in the same run.
//
// Run: build-*/bench/xml_bench [--benchmark_filter=...]
// First the peak memory of each case is measured (see bench/BenchSupport.h), then the
// timings run; the table at the end sets each of our cases beside its pugixml reference,
// time and peak memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "base/SystemXML.h"
#include "base/TypedList.h"
#include "bench/BenchSupport.h"

#if __has_include(<pugixml.hpp>)
#include <pugixml.hpp>

#include "bench/PugiSupport.h"
// Defined only when the pugixml header is found. Without it main() keeps an empty case list and
// skips the peak measurement, so only our own timings run.
#define QUARN_BENCH_PUGIXML 1
#endif

namespace quarn {

// Four texts, three integers, three dates and two booleans, so a run goes through several kinds of
// value conversion and not only plain text.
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

// A member added to the class has to be added here and in PugiWrite() and PugiRead() too;
// otherwise the two sides no longer do the same work and their ratio loses its meaning. The three
// dates are given their kind explicitly.
QUARN_DEFINE_CLASS(TBenchRecord, TSerializable, QMember(TBenchRecord, Guid), QMember(TBenchRecord, Name),
                   QMember(TBenchRecord, Description), QMember(TBenchRecord, Owner),
                   QMember(TBenchRecord, Revision), QMember(TBenchRecord, Size), QMember(TBenchRecord, State),
                   QMember(TBenchRecord, Created).As(TMemberKind::mkDateTime),
                   QMember(TBenchRecord, Modified).As(TMemberKind::mkDateTime),
                   QMember(TBenchRecord, Released).As(TMemberKind::mkDateTime), QMember(TBenchRecord, Locked),
                   QMember(TBenchRecord, Visible))

QUARN_TYPED_LIST(TBenchRecordList, TBenchRecord*, "_TBenchRecordList", "TBenchRecord");

namespace {

// Also the count that both reading cases compare their result with, so filling and checking cannot
// drift apart.
constexpr int kRecords = 3000;

// Each value comes from the index alone, with no clock or random source, so every run works on the
// same records.
void FillList(TBenchRecordList& list) {
  for (int i = 0; i < kRecords; ++i) {
    auto* r = new TBenchRecord;
    // The text takes 36 characters, 8 + 16 + 12, and its terminator, which fits the 40 bytes.
    // Record 1 gets 00001EEF-1234-5678-9ABC-000000000001, since 7919 is 1EEF in hexadecimal.
    char guid[40];
    std::snprintf(guid, sizeof guid, "%08X-1234-5678-9ABC-%012d", i * 7919, i);
    r->Guid = guid;
    r->Name = "Item " + std::to_string(i);
    // The ampersand and the angle brackets are markup characters in XML, so the writers have to
    // escape them and the parsers have to decode them in each record.
    r->Description = "A part & its <drawing> number " + std::to_string(i * 3);
    r->Owner = "user" + std::to_string(i % 17);
    r->Revision = i % 9;
    // The largest value is 2999 * 1024 = 3070976, well inside 32 bits.
    r->Size = i * 1024;
    r->State = i % 4;
    r->Created = 43000.25 + i;
    r->Modified = 43500.5 + i;
    // Records 0, 3, 6 and so on keep a zero date: 1000 of the 3000. The cases thereby cover an
    // unset date as well as a set one.
    r->Released = (i % 3) ? 44000.75 + i : 0;
    r->Locked = (i % 2) == 0;
    r->Visible = true;
    list.Add(r);
  }
}

// Filled on the first call and shared by the cases from then on, so a case must not change it.
const TBenchRecordList& SourceList() {
  static TBenchRecordList list(true);
  if (list.empty()) FillList(list);
  return list;
}

// Made once by our own writer; both parsers then read exactly the same bytes. The const_cast is
// there because WriteList() takes a pointer to a non-const list, and the shared list must come out
// of the call unchanged.
const std::string& SourceText() {
  static std::string text;
  if (text.empty()) {
    TXMLDocument doc("Records");
    doc.WriteList("Record", const_cast<TBenchRecordList*>(&SourceList()));
    text = doc.Getproperty_Value();
  }
  return text;
}

// The cases, as run by the timings and by the memory measurement.

std::string QuarnWrite(const TBenchRecordList& list) {
  TXMLDocument doc("Records");
  doc.WriteList("Record", const_cast<TBenchRecordList*>(&list));
  return doc.Getproperty_Value();
}

// The document is handed to the caller, who also frees it. In BM_Quarn_ParseText that happens at
// the end of each pass, so tearing the tree down is part of the time.
std::unique_ptr<TXMLDocument> QuarnParse(const std::string& text) {
  auto doc = std::make_unique<TXMLDocument>("Records");
  doc->Setproperty_Value(text);
  return doc;
}

// Assigning the text builds the element tree, and ReadList() then makes the objects from it, so
// this order is required. The count goes back to the caller to be checked.
int QuarnRead(const std::string& text) {
  TXMLDocument doc("Records");
  doc.Setproperty_Value(text);
  TBenchRecordList list(true);
  doc.ReadList("Record", &list);
  return list.Count();
}

// Objects into the element form.
void BM_Quarn_ObjectsToElements(benchmark::State& state) {
  // Fetched before the loop, so that filling the list on a first call is not timed.
  auto* list = const_cast<TBenchRecordList*>(&SourceList());
  for (auto _ : state) {
    TXMLDocument doc("Records");
    doc.WriteList("Record", list);
    // Using a result of the tree keeps the compiler from dropping the work as unused.
    benchmark::DoNotOptimize(doc.ChildCount());
  }
}
BENCHMARK(BM_Quarn_ObjectsToElements)->Unit(benchmark::kMillisecond);

// The element tree as text.
void BM_Quarn_ElementsToText(benchmark::State& state) {
  // Built once outside the loop: only the step from elements to text is timed here.
  TXMLDocument doc("Records");
  doc.WriteList("Record", const_cast<TBenchRecordList*>(&SourceList()));
  for (auto _ : state) {
    std::string text = doc.Getproperty_Value();
    benchmark::DoNotOptimize(text.data());
  }
  // SourceText() is written from the same list under the same root name, so its size stands for
  // the bytes produced by each pass.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(SourceText().size()));
}
BENCHMARK(BM_Quarn_ElementsToText)->Unit(benchmark::kMillisecond);

// Objects to text: element form and text writer.
void BM_Quarn_WriteObjects(benchmark::State& state) {
  const TBenchRecordList& list = SourceList();
  for (auto _ : state) {
    std::string text = QuarnWrite(list);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Quarn_WriteObjects)->Unit(benchmark::kMillisecond);

// Text into an element tree.
void BM_Quarn_ParseText(benchmark::State& state) {
  const std::string& text = SourceText();
  for (auto _ : state) {
    std::unique_ptr<TXMLDocument> doc = QuarnParse(text);
    benchmark::DoNotOptimize(doc->ChildCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Quarn_ParseText)->Unit(benchmark::kMillisecond);

// Text to objects: parse and element form.
void BM_Quarn_ReadObjects(benchmark::State& state) {
  const std::string& text = SourceText();
  for (auto _ : state) {
    const int n = QuarnRead(text);
    // A run that loses or doubles records is reported as an error and not as a time.
    if (n != kRecords) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Quarn_ReadObjects)->Unit(benchmark::kMillisecond);

#ifdef QUARN_BENCH_PUGIXML

// The reference: the same document built from the objects' texts and saved by pugixml.
std::string PugiWrite(const TBenchRecordList& list) {
  pugi::xml_document doc;
  pugi::xml_node root = bench::AppendDocumentRoot(doc, "Records");
  for (const TBenchRecord* r : list) {
    pugi::xml_node n = root.append_child("Record");
    // Values arrive as finished text, so the number and date conversions count toward the time. An
    // empty value gets no element at all; child_value() gives an empty text for a missing child,
    // so PugiRead() still gets the same value back.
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
  bench::TPugiWriter w;
  // Four spaces of indent for each level, and no declaration added by save() itself.
  doc.save(w, "    ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  // Out is a member of a local object, so a plain return would copy the whole text; the move hands
  // its buffer over.
  return std::move(w.Out);
}

std::unique_ptr<pugi::xml_document> PugiParse(const std::string& text) {
  auto doc = std::make_unique<pugi::xml_document>();
  // load_buffer() parses a private copy and leaves the caller's text unchanged, so the shared
  // source text can be parsed again in the next pass.
  doc->load_buffer(text.data(), text.size());
  return doc;
}

int PugiRead(const std::string& text) {
  pugi::xml_document doc;
  doc.load_buffer(text.data(), text.size());
  TBenchRecordList list(true);
  // A missing root gives a null node, whose children are an empty range. The result is then a
  // count of 0, which BM_Pugi_ReadObjects reports as wrong.
  for (pugi::xml_node n : doc.child("Records").children("Record")) {
    auto* r = new TBenchRecord;
    // Added before it is filled, so the list already holds the record if a later conversion
    // throws.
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
    // The view makes this a comparison of characters and not of pointers. A missing element reads
    // as empty and so as false.
    r->Locked = std::string_view(n.child_value("Locked")) == "true";
    r->Visible = std::string_view(n.child_value("Visible")) == "true";
  }
  return list.Count();
}

void BM_Pugi_WriteObjects(benchmark::State& state) {
  const TBenchRecordList& list = SourceList();
  for (auto _ : state) {
    std::string text = PugiWrite(list);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Pugi_WriteObjects)->Unit(benchmark::kMillisecond);

// The reference of the text writer: pugixml saving a parsed tree.
void BM_Pugi_TreeToText(benchmark::State& state) {
  const std::string& text = SourceText();
  pugi::xml_document doc;
  doc.load_buffer(text.data(), text.size());
  for (auto _ : state) {
    // A new writer for each pass, so growing the output is timed, as it is for the string returned
    // on our side.
    bench::TPugiWriter w;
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
    std::unique_ptr<pugi::xml_document> doc = PugiParse(text);
    // The result of load_buffer() is not passed on by PugiParse(), so an empty document is the
    // sign of a failed parse here.
    if (!doc->first_child()) state.SkipWithError("pugixml parse failed");
    benchmark::DoNotOptimize(doc->first_child());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Pugi_ParseText)->Unit(benchmark::kMillisecond);

// The reference of reading objects: parse and read the twelve texts of each record.
void BM_Pugi_ReadObjects(benchmark::State& state) {
  const std::string& text = SourceText();
  for (auto _ : state) {
    const int n = PugiRead(text);
    if (n != kRecords) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Pugi_ReadObjects)->Unit(benchmark::kMillisecond);

// The cases of the closing table, with what each starts from.
std::vector<bench::TCase> Cases() {
  // Static, so that the step preparing a tree and the step measuring it can share it without a
  // capture. Each tree must be prepared before the function that reads it runs.
  static std::unique_ptr<TXMLDocument> ourTree;
  static std::unique_ptr<pugi::xml_document> pugiTree;
  std::vector<bench::TCase> cases;
  auto keep = [](auto&& v) { benchmark::DoNotOptimize(v); };
  // The first text comes back as the key of the targets in main(), and the next two are the names
  // under which BENCHMARK registers the functions. Renaming one means changing it in both places.
  cases.push_back({"objects -> text", "BM_Quarn_WriteObjects", "BM_Pugi_WriteObjects", nullptr,
                   [keep] { keep(QuarnWrite(SourceList()).size()); }, [keep] { keep(PugiWrite(SourceList()).size()); },
                   nullptr, {}, {}});
  // Both sides need a finished tree, so each has its own preparing function and building the tree
  // stays apart from writing it. The other cases start from the shared list or text and pass
  // nullptr there.
  cases.push_back({"element tree -> text", "BM_Quarn_ElementsToText", "BM_Pugi_TreeToText",
                   [] {
                     ourTree = std::make_unique<TXMLDocument>("Records");
                     ourTree->WriteList("Record", const_cast<TBenchRecordList*>(&SourceList()));
                   },
                   [keep] { keep(ourTree->Getproperty_Value().size()); },
                   [keep] {
                     bench::TPugiWriter w;
                     pugiTree->save(w, "    ", pugi::format_indent, pugi::encoding_utf8);
                     keep(w.Out.size());
                   },
                   [] { pugiTree = PugiParse(SourceText()); }, {}, {}});
  cases.push_back({"text -> element tree", "BM_Quarn_ParseText", "BM_Pugi_ParseText", nullptr,
                   [keep] { keep(QuarnParse(SourceText())->ChildCount()); },
                   [keep] { keep(PugiParse(SourceText())->first_child()); }, nullptr, {}, {}});
  cases.push_back({"text -> objects", "BM_Quarn_ReadObjects", "BM_Pugi_ReadObjects", nullptr,
                   [keep] { keep(QuarnRead(SourceText())); }, [keep] { keep(PugiRead(SourceText())); }, nullptr, {},
                   {}});
  return cases;
}

#endif

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
  // Takes the flags it knows out of argv; what is left is unknown to the library and ends the run
  // with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The inputs are made first, so that every measured child starts from them.
  quarn::SourceList();
  quarn::SourceText();
  std::vector<quarn::bench::TCase> cases;
#ifdef QUARN_BENCH_PUGIXML
  cases = quarn::Cases();
  quarn::bench::MeasurePeaks(cases);
#endif
  quarn::bench::SteadyHeapForTimings();
  quarn::bench::TRunTimes times;
  // Passing times as the reporter lets it collect the results, which MeasurePairs() and
  // PrintSummary() use afterwards.
  benchmark::RunSpecifiedBenchmarks(&times);
  quarn::bench::MeasurePairs(cases, times);
  std::printf("\ndocument: %d records of 12 members, %zu bytes of text\n", quarn::kRecords, quarn::SourceText().size());
  // Targets: text to element tree at most 2x pugixml; the others half again their quiet
  // figures (paired 1.00-1.03 writing, 1.16-1.22 reading objects; peaks 0.66-1.43x).
  quarn::bench::PrintSummary("pugixml", cases, times,
                             {{"objects -> text", {1.5, 2}},
                              {"element tree -> text", {1.5, 2}},
                              {"text -> element tree", {2, 2}},
                              {"text -> objects", {2, 2}}});
  benchmark::Shutdown();
  return quarn::bench::RatioExitCode();
}
