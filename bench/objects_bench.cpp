// The object model on the wire: a page of 3000 folders (the page size of folder reads) and
// 500 item revisions with 20 parameters and 2 state changes each, written to XML and JSON
// text and read back into new objects.
//
//   ToXML / FromXML     objects -> element tree -> text, and text -> tree -> objects
//   ToJSON / FromJSON   objects -> value tree -> text, and text -> tree -> objects
//   Pugi_Parse*         reference: pugixml parsing the same XML text
//   Rapid_Parse*        reference: RapidJSON parsing the same JSON text
//
// After the table come the ratios of our reads to the plain parsers' times in this run,
// then the memory: the live heap (mallinfo2) held by the objects, the texts and the
// intermediate trees, and how far each round trip raised the peak RSS (getrusage).
//
// Run: build-*/bench/objects_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/SystemXML.h"
#include "base/Winux.h"
#include "base/pvx_json.h"
#include "data/API_Objects.h"

#if __has_include(<pugixml.hpp>)
#include <pugixml.hpp>
#define QUARN_BENCH_PUGIXML 1
#endif

namespace quarn {
namespace {

constexpr int kFolders = 3000;
constexpr int kRevisions = 500;
constexpr int kParameters = 20;

void FillFolders(ZEN_FolderList& list) {
  const std::string parent = CreateGUIDString();
  for (int i = 0; i < kFolders; ++i) {
    auto* f = new ZEN_Folder;
    f->GUID = CreateGUIDString();
    f->HRID = "Folder " + std::to_string(i);
    f->CreatedAt = 43000.25 + i;
    f->LastModifiedAt = 43500.5 + i;
    f->CreatedByGUID = parent;
    f->LastModifiedByGUID = parent;
    f->CreatedByName = "Ann Author";
    f->LastModifiedByName = "Bob Builder";
    f->SharingControl = i % 2;
    f->AccessRights = 15;
    f->Description = "Parts & drawings of <assembly> " + std::to_string(i);
    f->IsShared = (i % 3) == 0;
    f->FolderTypeGUID = parent;
    f->ParentFolderGUID = parent;
    f->FacetCount = i % 11;
    for (int k = 0; k < 2; ++k) {
      auto* p = new ZEN_FolderParameter;
      p->GUID = CreateGUIDString();
      p->HRID = "Param" + std::to_string(k);
      p->FolderGUID = f->GUID;
      p->DefaultValue = "default " + std::to_string(k);
      f->FolderParameters.Add(p);
    }
    list.Add(f);
  }
}

void FillRevisions(ZEN_ItemRevisionList& list) {
  const std::string user = CreateGUIDString();
  for (int i = 0; i < kRevisions; ++i) {
    auto* r = new ZEN_ItemRevision;
    r->GUID = CreateGUIDString();
    r->HRID = "CMP-" + std::to_string(i) + "-A.1";
    r->CreatedAt = 43000.25 + i;
    r->LastModifiedAt = 43600.75 + i;
    r->CreatedByGUID = user;
    r->LastModifiedByGUID = user;
    r->SharingControl = 1;
    r->AccessRights = 15;
    r->RevisionId = "A.1";
    r->Description = "Resistor 10k 1% 0603";
    r->LifeCycleStateGUID = user;
    r->ItemGUID = CreateGUIDString();
    r->ReleaseDate = (i % 2) ? 44000.5 + i : 0;
    r->ItemHRID = "CMP-" + std::to_string(i);
    r->ItemDescription = "Resistor";
    r->ContentTypeGUID = user;
    r->FolderGUID = user;
    r->RevisionIdLevels.Add("A");
    r->RevisionIdLevels.Add("1");
    r->RevisionIdSeparators.Add(".");
    for (int k = 0; k < kParameters; ++k) {
      auto* p = new ZEN_ItemRevisionParameter;
      p->GUID = CreateGUIDString();
      p->HRID = "Parameter" + std::to_string(k);
      p->ParameterValue = std::to_string(k * 1000 + i) + " Ohm";
      p->ItemRevisionGUID = r->GUID;
      r->RevisionParameters.Add(p);
    }
    for (int k = 0; k < 2; ++k) {
      auto* c = new ZEN_LifeCycleStateChange;
      c->GUID = CreateGUIDString();
      c->CreatedAt = 43001.0 + k;
      c->ItemRevisionGUID = r->GUID;
      c->LifeCycleStateTransitionGUID = user;
      c->LifeCycleStateAfterGUID = user;
      c->Note = "state " + std::to_string(k);
      r->StateChanges.Add(c);
    }
    list.Add(r);
  }
}

ZEN_FolderList& Folders() {
  static ZEN_FolderList list(true);
  if (list.empty()) FillFolders(list);
  return list;
}

ZEN_ItemRevisionList& Revisions() {
  static ZEN_ItemRevisionList list(true);
  if (list.empty()) FillRevisions(list);
  return list;
}

std::string ToXML(TAbstractList& list) {
  TXMLDocument doc("Result");
  doc.WriteEncodedArray("Records", &list);
  return doc.Value();
}

void FromXML(const std::string& text, TAbstractList& list) {
  TXMLDocument doc;
  doc.SetValue(text);
  doc.ReadEncodedArray("Records", &list);
}

std::string ToJSON(TAbstractList& list) { return JSON::Stringify(*CreateJSONList(&list)); }

void FromJSON(const std::string& text, TAbstractList& list) {
  std::unique_ptr<TJSONValue> value = JSON::ParseValue(text);
  ReadJSONList(value->AsList(), &list);
}

const std::string& FoldersXML() {
  static const std::string text = ToXML(Folders());
  return text;
}
const std::string& FoldersJSON() {
  static const std::string text = ToJSON(Folders());
  return text;
}
const std::string& RevisionsXML() {
  static const std::string text = ToXML(Revisions());
  return text;
}
const std::string& RevisionsJSON() {
  static const std::string text = ToJSON(Revisions());
  return text;
}

// ---------------------------------------------------------------------------------------
// Ours.

template <class List>
void WriteXML(benchmark::State& state, List& list, const std::string& reference) {
  for (auto _ : state) {
    std::string text = ToXML(list);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reference.size()));
}

template <class List>
void ReadXML(benchmark::State& state, const std::string& text, int expected) {
  for (auto _ : state) {
    List list(true);
    FromXML(text, list);
    if (list.Count() != expected) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(list.Count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

template <class List>
void WriteJSON(benchmark::State& state, List& list, const std::string& reference) {
  for (auto _ : state) {
    std::string text = ToJSON(list);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reference.size()));
}

template <class List>
void ReadJSON(benchmark::State& state, const std::string& text, int expected) {
  for (auto _ : state) {
    List list(true);
    FromJSON(text, list);
    if (list.Count() != expected) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(list.Count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Folders_ToXML(benchmark::State& s) { WriteXML(s, Folders(), FoldersXML()); }
void BM_Folders_FromXML(benchmark::State& s) { ReadXML<ZEN_FolderList>(s, FoldersXML(), kFolders); }
void BM_Folders_ToJSON(benchmark::State& s) { WriteJSON(s, Folders(), FoldersJSON()); }
void BM_Folders_FromJSON(benchmark::State& s) { ReadJSON<ZEN_FolderList>(s, FoldersJSON(), kFolders); }
void BM_Revisions_ToXML(benchmark::State& s) { WriteXML(s, Revisions(), RevisionsXML()); }
void BM_Revisions_FromXML(benchmark::State& s) { ReadXML<ZEN_ItemRevisionList>(s, RevisionsXML(), kRevisions); }
void BM_Revisions_ToJSON(benchmark::State& s) { WriteJSON(s, Revisions(), RevisionsJSON()); }
void BM_Revisions_FromJSON(benchmark::State& s) { ReadJSON<ZEN_ItemRevisionList>(s, RevisionsJSON(), kRevisions); }

BENCHMARK(BM_Folders_ToXML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Folders_FromXML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Folders_ToJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Folders_FromJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Revisions_ToXML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Revisions_FromXML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Revisions_ToJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Revisions_FromJSON)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------
// References: the plain parsers on the same texts (the tree only, no objects).

void RapidParse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("RapidJSON parse failed");
    benchmark::DoNotOptimize(doc.Size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Rapid_ParseFolders(benchmark::State& s) { RapidParse(s, FoldersJSON()); }
void BM_Rapid_ParseRevisions(benchmark::State& s) { RapidParse(s, RevisionsJSON()); }
BENCHMARK(BM_Rapid_ParseFolders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rapid_ParseRevisions)->Unit(benchmark::kMillisecond);

#ifdef QUARN_BENCH_PUGIXML
void PugiParse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) state.SkipWithError("pugixml parse failed");
    benchmark::DoNotOptimize(doc.first_child());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Pugi_ParseFolders(benchmark::State& s) { PugiParse(s, FoldersXML()); }
void BM_Pugi_ParseRevisions(benchmark::State& s) { PugiParse(s, RevisionsXML()); }
BENCHMARK(BM_Pugi_ParseFolders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pugi_ParseRevisions)->Unit(benchmark::kMillisecond);
#endif

// ---------------------------------------------------------------------------------------
// Memory.

size_t LiveHeap() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

long PeakRSSKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The heap that `make` leaves allocated while its result lives, and how far making it
// raised the peak RSS.
void MeasureStep(const char* name, const std::function<std::shared_ptr<void>()>& make) {
  const size_t heapBefore = LiveHeap();
  const long peakBefore = PeakRSSKiB();
  std::shared_ptr<void> kept = make();
  const size_t heapAfter = LiveHeap();
  const long peakAfter = PeakRSSKiB();
  std::printf("  %-34s live heap %9.2f MiB   peak RSS +%7.2f MiB\n", name,
              static_cast<double>(heapAfter - heapBefore) / (1024.0 * 1024.0),
              static_cast<double>(peakAfter - peakBefore) / 1024.0);
}

template <class List>
void MeasureList(const char* what, const std::function<void(List&)>& fill) {
  std::printf("\n%s\n", what);
  auto list = std::make_shared<List>(true);
  MeasureStep("objects", [&] {
    fill(*list);
    return std::shared_ptr<void>(list);
  });
  MeasureStep("XML element tree", [&] {
    auto doc = std::make_shared<TXMLDocument>("Result");
    doc->WriteEncodedArray("Records", list.get());
    return std::shared_ptr<void>(doc);
  });
  std::string xml;
  MeasureStep("XML text", [&] {
    xml = ToXML(*list);
    return std::shared_ptr<void>();
  });
  MeasureStep("objects read back from XML", [&] {
    auto back = std::make_shared<List>(true);
    FromXML(xml, *back);
    return std::shared_ptr<void>(back);
  });
  MeasureStep("JSON value tree", [&] {
    return std::shared_ptr<void>(std::shared_ptr<TJSONList>(CreateJSONList(list.get())));
  });
  std::string json;
  MeasureStep("JSON text", [&] {
    json = ToJSON(*list);
    return std::shared_ptr<void>();
  });
  MeasureStep("objects read back from JSON", [&] {
    auto back = std::make_shared<List>(true);
    FromJSON(json, *back);
    return std::shared_ptr<void>(back);
  });
  std::printf("  texts: XML %.2f MiB, JSON %.2f MiB\n", static_cast<double>(xml.size()) / (1024.0 * 1024.0),
              static_cast<double>(json.size()) / (1024.0 * 1024.0));
}

// Keeps every run's time and prints our reads against the plain parsers at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) FTimes[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() {
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_Folders_FromXML", "BM_Pugi_ParseFolders"},
        {"BM_Revisions_FromXML", "BM_Pugi_ParseRevisions"},
        {"BM_Folders_FromJSON", "BM_Rapid_ParseFolders"},
        {"BM_Revisions_FromJSON", "BM_Rapid_ParseRevisions"},
    };
    std::printf("\nReading objects against the plain parsers in this run (objects built too, so above 1):\n");
    for (const auto& [ours, ref] : pairs) {
      auto a = FTimes.find(ours);
      auto b = FTimes.find(ref);
      if (a == FTimes.end() || b == FTimes.end() || b->second <= 0) continue;
      std::printf("  %-24s / %-24s = %6.2f\n", ours, ref, a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> FTimes;
};

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Memory first, on a fresh heap, before the benchmarks raise the peak.
  std::printf("Memory (%d folders with 2 parameters; %d revisions with %d parameters and 2 state changes):\n",
              quarn::kFolders, quarn::kRevisions, quarn::kParameters);
  quarn::MeasureList<quarn::ZEN_FolderList>("3000 folders", quarn::FillFolders);
  quarn::MeasureList<quarn::ZEN_ItemRevisionList>("500 item revisions", quarn::FillRevisions);
  std::printf("\n");
  quarn::TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
