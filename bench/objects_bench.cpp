// The object model on the wire: a page of 3000 folders (the page size of folder reads) and
// 500 item revisions with 20 parameters and 2 state changes each, written to XML and JSON
// text and read back into new objects.
//
//   ToXML / FromXML     objects -> element tree -> text, and text -> tree -> objects
//   ToJSON / FromJSON   objects -> value tree -> text, and text -> tree -> objects
//   Pugi_Parse*         reference: pugixml parsing the same XML text
//   Pugi_Write*         reference: pugixml writing the same document from its tree
//   Rapid_Parse*        reference: RapidJSON parsing the same JSON text
//   Rapid_Write*        reference: RapidJSON writing the same document from its tree
//
// First the peak memory of each case is measured (see bench/BenchSupport.h), then the
// timings run; the table at the end sets each of our cases beside its reference, time and
// peak memory. Our cases also make or read the objects, so their ratios stay above 1.
//
// Run: build-*/bench/objects_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/SystemXML.h"
#include "base/Winux.h"
#include "base/pvx_json.h"
#include "bench/BenchSupport.h"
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

size_t RapidWrite(const rapidjson::Document& doc) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return buffer.GetSize();
}

void RapidWriteBench(benchmark::State& state, const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  for (auto _ : state) benchmark::DoNotOptimize(RapidWrite(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Rapid_WriteFolders(benchmark::State& s) { RapidWriteBench(s, FoldersJSON()); }
void BM_Rapid_WriteRevisions(benchmark::State& s) { RapidWriteBench(s, RevisionsJSON()); }
BENCHMARK(BM_Rapid_WriteFolders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rapid_WriteRevisions)->Unit(benchmark::kMillisecond);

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

struct TPugiWriter : pugi::xml_writer {
  std::string Out;
  void write(const void* data, size_t size) override { Out.append(static_cast<const char*>(data), size); }
};

size_t PugiWrite(const pugi::xml_document& doc) {
  TPugiWriter w;
  doc.save(w, "    ", pugi::format_indent, pugi::encoding_utf8);
  return w.Out.size();
}

void PugiWriteBench(benchmark::State& state, const std::string& text) {
  pugi::xml_document doc;
  doc.load_buffer(text.data(), text.size());
  for (auto _ : state) benchmark::DoNotOptimize(PugiWrite(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Pugi_WriteFolders(benchmark::State& s) { PugiWriteBench(s, FoldersXML()); }
void BM_Pugi_WriteRevisions(benchmark::State& s) { PugiWriteBench(s, RevisionsXML()); }
BENCHMARK(BM_Pugi_WriteFolders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pugi_WriteRevisions)->Unit(benchmark::kMillisecond);
#endif

// ---------------------------------------------------------------------------------------
// The closing table.

template <class List>
void AddCases(std::vector<bench::TCase>& cases, const char* what, List& source, const std::string& xml,
              const std::string& json, int count) {
  auto keep = [](auto&& v) { benchmark::DoNotOptimize(v); };
  const std::string w(what);
  std::string prefix = "BM_" + w;
  prefix[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(prefix[3])));
  const std::string plural = prefix.substr(3);  // "Folders", "Revisions"
  static rapidjson::Document rapidTree;
#ifdef QUARN_BENCH_PUGIXML
  static pugi::xml_document pugiTree;
  cases.push_back({w + ": objects -> XML", prefix + "_ToXML", "BM_Pugi_Write" + plural, nullptr,
                   [&source, keep] { keep(ToXML(source).size()); }, [keep] { keep(PugiWrite(pugiTree)); },
                   [&xml] { pugiTree.load_buffer(xml.data(), xml.size()); }, {}, {}});
  cases.push_back({w + ": XML -> objects", prefix + "_FromXML", "BM_Pugi_Parse" + plural, nullptr,
                   [&xml, keep, count] {
                     List back(true);
                     FromXML(xml, back);
                     keep(back.Count() == count);
                   },
                   [&xml, keep] {
                     pugi::xml_document doc;
                     keep(doc.load_buffer(xml.data(), xml.size()));
                   },
                   nullptr, {}, {}});
#endif
  cases.push_back({w + ": objects -> JSON", prefix + "_ToJSON", "BM_Rapid_Write" + plural, nullptr,
                   [&source, keep] { keep(ToJSON(source).size()); }, [keep] { keep(RapidWrite(rapidTree)); },
                   [&json] { rapidTree.Parse(json.data(), json.size()); }, {}, {}});
  cases.push_back({w + ": JSON -> objects", prefix + "_FromJSON", "BM_Rapid_Parse" + plural, nullptr,
                   [&json, keep, count] {
                     List back(true);
                     FromJSON(json, back);
                     keep(back.Count() == count);
                   },
                   [&json, keep] {
                     rapidjson::Document doc;
                     doc.Parse(json.data(), json.size());
                     keep(doc.Size());
                   },
                   nullptr, {}, {}});
}

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using namespace quarn;
  // The inputs are made first, so that every measured child starts from them.
  std::printf("%d folders with 2 parameters: XML %zu bytes, JSON %zu bytes\n", kFolders, FoldersXML().size(),
              FoldersJSON().size());
  std::printf("%d revisions with %d parameters and 2 state changes: XML %zu bytes, JSON %zu bytes\n", kRevisions,
              kParameters, RevisionsXML().size(), RevisionsJSON().size());
  std::vector<bench::TCase> cases;
  AddCases(cases, "folders", Folders(), FoldersXML(), FoldersJSON(), kFolders);
  AddCases(cases, "revisions", Revisions(), RevisionsXML(), RevisionsJSON(), kRevisions);
  bench::MeasurePeaks(cases);
  bench::SteadyHeapForTimings();
  bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  bench::PrintSummary("the plain libraries (pugixml, RapidJSON)", cases, times);
  benchmark::Shutdown();
  return 0;
}
