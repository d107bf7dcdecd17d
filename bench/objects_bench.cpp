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
//   Pugi_Read*Objects   reference for the same work: pugixml parsing the text, and the
//                       objects made from its tree member by member by hand code
//   Pugi_Write*Objects  reference for the same work: pugixml building the document from
//                       the objects by hand code and saving it
//
// First the peak memory of each case is measured (see bench/BenchSupport.h), then the
// timings run; the table at the end sets each of our cases beside its references, time and
// peak memory. Against the plain parse or write our cases also make or read the objects, so
// their ratios stay above 1; the "same work" lines set them beside pugixml and hand code
// doing all of it (checked at start: the hand code writes the same document and reads
// objects that write back the text they came from).
//
// Run: build-*/bench/objects_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cstdio>
#include <cstring>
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

#include "bench/PugiSupport.h"
// Set only when pugixml is found. Without it the Pugi benchmarks, the check at start and every XML
// row of the table drop out: the table then has 4 rows, the two JSON rows of each list, instead of
// 12. Our own XML benchmarks are still registered and timed.
#define QUARN_BENCH_PUGIXML 1
#endif

namespace quarn {
namespace {

// The counts both fill the lists and serve as the numbers the readers are checked against, so a
// change here carries through by itself. They give 3000 * 2 = 6000 folder parameters, 500 * 20 =
// 10000 revision parameters and 500 * 2 = 1000 state changes.
constexpr int kFolders = 3000;
constexpr int kRevisions = 500;
constexpr int kParameters = 20;

// Gives the folders varied content, so that no writer or reader meets the same record over and
// over. SharedName and Attributes are not set here, which puts members left at their initial value
// into the texts as well.
void FillFolders(ZEN_FolderList& list) {
  // One GUID stands in for the authors, the folder type and the parent folder of the whole list.
  // Each folder and parameter still gets a GUID of its own.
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
    // The ampersand and angle brackets are there on purpose: they make the XML writers escape and
    // the XML readers unescape one text in each folder.
    f->Description = "Parts & drawings of <assembly> " + std::to_string(i);
    // True for i = 0, 3, 6 and so on, which is 1000 of the 3000 folders, so both Boolean texts
    // occur.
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

// Makes the deeper of the two inputs: string lists, a long list of parameters and a short list of
// state changes inside each record. Comment, AncestorItemRevisionGUID and the source GUIDs are not
// set here.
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
    // Even revisions keep the date 0, which counts as not set: the hand writer leaves the element
    // out, and the reader has to cope with the gap. For i = 1 the date is 44001.5; half of the 500
    // revisions have one.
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
      // The values differ across the whole list, because i stays below 1000: k = 3 in revision 7
      // gives "3007 Ohm".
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

// Fills the list on the first call and hands out the same list from then on, so the texts, the
// benchmarks and the table all work from the same objects. Changing the list after FoldersXML or
// FoldersJSON has run would leave those texts out of step with it.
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

// The names "Result" and "Records" are a contract with the other side: FromXML asks for "Records",
// and the hand-written pugixml code walks and builds the same two levels. Renaming one here means
// renaming it there too.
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

// The value tree is held by the local pointer until ReadJSONList has returned, since AsList only
// reaches into it. The text has to be a JSON list, which is what ToJSON makes.
void FromJSON(const std::string& text, TAbstractList& list) {
  std::unique_ptr<TJSONValue> value = JSON::ParseValue(text);
  ReadJSONList(value->AsList(), &list);
}

// The text is made once and lives to the end of the program. The cases of the table rely on that:
// their lambdas keep references to these strings and run long after AddCases has returned.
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
  // Each round makes the tree and the text anew and frees them again, so the cost of memory is
  // part of the time. The reference text gives only its size, for the bytes per second.
  for (auto _ : state) {
    std::string text = ToXML(list);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reference.size()));
}

// List has to be named by the caller, as no argument shows its type. The new list is created and
// destroyed inside the timed loop, so freeing the objects counts towards reading them.
template <class List>
void ReadXML(benchmark::State& state, const std::string& text, int expected) {
  for (auto _ : state) {
    List list(true);
    FromXML(text, list);
    // A reader that silently loses records would look fast, so a wrong count turns the result into
    // an error.
    if (list.Count() != expected) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(list.Count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// The JSON twin of WriteXML: the tree and the text are both made within the timed round, and the
// rate is based on the size of the text made beforehand.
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

// The arguments are evaluated before the timing loop starts, so filling the list and making the
// text for the first time are never part of a measured round.
void BM_Folders_ToXML(benchmark::State& s) { WriteXML(s, Folders(), FoldersXML()); }
void BM_Folders_FromXML(benchmark::State& s) { ReadXML<ZEN_FolderList>(s, FoldersXML(), kFolders); }
void BM_Folders_ToJSON(benchmark::State& s) { WriteJSON(s, Folders(), FoldersJSON()); }
void BM_Folders_FromJSON(benchmark::State& s) { ReadJSON<ZEN_FolderList>(s, FoldersJSON(), kFolders); }
void BM_Revisions_ToXML(benchmark::State& s) { WriteXML(s, Revisions(), RevisionsXML()); }
void BM_Revisions_FromXML(benchmark::State& s) { ReadXML<ZEN_ItemRevisionList>(s, RevisionsXML(), kRevisions); }
void BM_Revisions_ToJSON(benchmark::State& s) { WriteJSON(s, Revisions(), RevisionsJSON()); }
void BM_Revisions_FromJSON(benchmark::State& s) { ReadJSON<ZEN_ItemRevisionList>(s, RevisionsJSON(), kRevisions); }

// The benchmarks are registered under their function names, and AddCases spells the same names as
// strings, for example "BM_Folders_ToXML". Rename a function and its string together, or the row
// of the table no longer names a benchmark.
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
    // A new document for each round, so that allocating and freeing the tree is timed, as it is in
    // our readers.
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("RapidJSON parse failed");
    // Size() may be asked only of an array in RapidJSON; the texts qualify because their root is a
    // list.
    benchmark::DoNotOptimize(doc.Size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Rapid_ParseFolders(benchmark::State& s) { RapidParse(s, FoldersJSON()); }
void BM_Rapid_ParseRevisions(benchmark::State& s) { RapidParse(s, RevisionsJSON()); }
BENCHMARK(BM_Rapid_ParseFolders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rapid_ParseRevisions)->Unit(benchmark::kMillisecond);

// Only the size is returned, which is enough to keep the work alive. The text stays in RapidJSON's
// own buffer and is not copied into a string.
size_t RapidWrite(const rapidjson::Document& doc) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return buffer.GetSize();
}

void RapidWriteBench(benchmark::State& state, const std::string& text) {
  rapidjson::Document doc;
  // Parsed once, ahead of the loop: the rounds time the writing of a ready tree and nothing else.
  // Our writers make their tree in each round, which is part of why their ratio to this is above
  // 1.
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
    // load_buffer takes a copy of the text and parses that, so the shared text stays unchanged for
    // the next round and for the other benchmarks.
    if (!doc.load_buffer(text.data(), text.size())) state.SkipWithError("pugixml parse failed");
    benchmark::DoNotOptimize(doc.first_child());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Pugi_ParseFolders(benchmark::State& s) { PugiParse(s, FoldersXML()); }
void BM_Pugi_ParseRevisions(benchmark::State& s) { PugiParse(s, RevisionsXML()); }
BENCHMARK(BM_Pugi_ParseFolders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pugi_ParseRevisions)->Unit(benchmark::kMillisecond);

// Saves with an indent of four spaces into a writer that collects the text in memory, so no file
// is involved. The declaration is left to pugixml here, unlike in PugiSave.
size_t PugiWrite(const pugi::xml_document& doc) {
  bench::TPugiWriter w;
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
// The same work as ours done by hand with pugixml: the objects read from the parsed tree
// member by member, and the document built from the objects and saved. Dates, numbers and
// Booleans take the same conversions as ours; the text written is the same.

// The children of one element read member by member, as a hand-written reader would: each
// member is looked for first at the child after the one the previous member matched (a
// record read in the order it was written costs one comparison a member), then from the
// first child.
class TPugiRecord {
 public:
  // The cursor starts at the first child, so the first member asked for can match at once. The
  // node is a light handle: the document it points into has to outlive the record.
  explicit TPugiRecord(pugi::xml_node node) : fNode(node), fNext(node.first_child()) {}
  pugi::xml_node Child(const char* name) {
    // Take a revision without a release date. After ItemGUID the cursor stands on ItemHRID; asking
    // for ReleaseDate fails there, then searches the whole record and finds nothing. The cursor
    // does not move on a miss, so the next request, ItemHRID, matches with one comparison again.
    const pugi::xml_node c = fNext && std::strcmp(fNext.name(), name) == 0 ? fNext : fNode.child(name);
    if (c) fNext = c.next_sibling();
    return c;
  }
  // The pointer leads into the document's memory and has to be copied before the document goes. A
  // missing element gives an empty text rather than null, so the callers need no test.
  const char* Text(const char* name) { return Child(name).child_value(); }
  // A missing element or a text that is no number reads as 0.
  int32_t Number(const char* name) { return Child(name).text().as_int(); }
  TDateTime Date(const char* name) { return XMLToDateTime(Text(name)); }
  // Only the exact text "true" counts; "false", an empty element and a missing one all read as
  // false.
  TBoolean Boolean(const char* name) { return std::string_view(Text(name)) == "true"; }

 private:
  pugi::xml_node fNode;
  // Null once the last child has been matched; from then on each request searches from the first
  // child.
  pugi::xml_node fNext;
};

// The members are asked for in the order WriteObjectBase writes them, which keeps the cursor on
// its fast path; another order would still find them, but by searching. The record is passed by
// reference so that the caller carries on where this stops.
void ReadObjectBase(TPugiRecord& n, ZEN_Object& o) {
  o.GUID = n.Text("GUID");
  o.HRID = n.Text("HRID");
  o.CreatedAt = n.Date("CreatedAt");
  o.LastModifiedAt = n.Date("LastModifiedAt");
  o.CreatedByGUID = n.Text("CreatedByGUID");
  o.LastModifiedByGUID = n.Text("LastModifiedByGUID");
  o.CreatedByName = n.Text("CreatedByName");
  o.LastModifiedByName = n.Text("LastModifiedByName");
}

void ReadShareableBase(TPugiRecord& n, ZEN_ShareableObject& o) {
  ReadObjectBase(n, o);
  o.SharingControl = n.Number("SharingControl");
  o.AccessRights = n.Number("AccessRights");
}

void ReadStrings(const pugi::xml_node& n, StringList& out) {
  for (pugi::xml_node item : n.children("item")) out.Add(item.child_value());
}

// Reads the document level by level, with the same names ToXML writes. A level that is missing
// gives a null node with no children, so a document without records leaves the list as it was and
// raises no error.
void PugiReadInto(const std::string& text, ZEN_FolderList& list) {
  pugi::xml_document doc;
  doc.load_buffer(text.data(), text.size());
  for (pugi::xml_node item : doc.child("Result").child("Records").children("item")) {
    TPugiRecord n(item);
    auto* f = new ZEN_Folder;
    list.Add(f);
    ReadShareableBase(n, *f);
    f->Description = n.Text("Description");
    f->SharedName = n.Text("SharedName");
    f->IsShared = n.Boolean("IsShared");
    f->FolderTypeGUID = n.Text("FolderTypeGUID");
    f->ParentFolderGUID = n.Text("ParentFolderGUID");
    f->FacetCount = n.Number("FacetCount");
    f->Attributes = n.Number("Attributes");
    for (pugi::xml_node param : n.Child("FolderParameters").children("item")) {
      // Each parameter gets a cursor of its own. The cursor of the folder already stands behind
      // the whole FolderParameters element and is not disturbed by what is read inside it.
      TPugiRecord pn(param);
      auto* p = new ZEN_FolderParameter;
      f->FolderParameters.Add(p);
      ReadObjectBase(pn, *p);
      p->FolderGUID = pn.Text("FolderGUID");
      p->DefaultValue = pn.Text("DefaultValue");
    }
  }
}

// The same scheme as for folders, with two string lists and two object lists in the middle of the
// record. New members belong at the place where PugiWriteRevisions puts them, to keep the lookups
// at one comparison.
void PugiReadInto(const std::string& text, ZEN_ItemRevisionList& list) {
  pugi::xml_document doc;
  doc.load_buffer(text.data(), text.size());
  for (pugi::xml_node item : doc.child("Result").child("Records").children("item")) {
    TPugiRecord n(item);
    auto* r = new ZEN_ItemRevision;
    list.Add(r);
    ReadShareableBase(n, *r);
    r->RevisionId = n.Text("RevisionId");
    r->AncestorItemRevisionGUID = n.Text("AncestorItemRevisionGUID");
    r->Description = n.Text("Description");
    r->Comment = n.Text("Comment");
    r->LifeCycleStateGUID = n.Text("LifeCycleStateGUID");
    r->ItemGUID = n.Text("ItemGUID");
    r->ReleaseDate = n.Date("ReleaseDate");
    r->ItemHRID = n.Text("ItemHRID");
    r->ItemDescription = n.Text("ItemDescription");
    r->ContentTypeGUID = n.Text("ContentTypeGUID");
    r->FolderGUID = n.Text("FolderGUID");
    ReadStrings(n.Child("RevisionIdLevels"), r->RevisionIdLevels);
    ReadStrings(n.Child("RevisionIdSeparators"), r->RevisionIdSeparators);
    for (pugi::xml_node param : n.Child("RevisionParameters").children("item")) {
      TPugiRecord pn(param);
      auto* p = new ZEN_ItemRevisionParameter;
      r->RevisionParameters.Add(p);
      ReadObjectBase(pn, *p);
      p->ParameterValue = pn.Text("ParameterValue");
      p->ItemRevisionGUID = pn.Text("ItemRevisionGUID");
    }
    for (pugi::xml_node change : n.Child("StateChanges").children("item")) {
      TPugiRecord cn(change);
      auto* c = new ZEN_LifeCycleStateChange;
      r->StateChanges.Add(c);
      ReadObjectBase(cn, *c);
      c->ItemRevisionGUID = cn.Text("ItemRevisionGUID");
      c->LifeCycleStateTransitionGUID = cn.Text("LifeCycleStateTransitionGUID");
      c->LifeCycleStateAfterGUID = cn.Text("LifeCycleStateAfterGUID");
      c->Note = cn.Text("Note");
    }
    // These members follow the two object lists in the document, so they are read after them and
    // not with the other plain members above.
    r->IsShared = n.Boolean("IsShared");
    r->IsPayloadShared = n.Boolean("IsPayloadShared");
    r->SourceQuarnGUID = n.Text("SourceQuarnGUID");
    r->SourceGUID = n.Text("SourceGUID");
    r->IsVisible = n.Boolean("IsVisible");
    r->IsApplicable = n.Boolean("IsApplicable");
  }
}

// Makes and destroys the list within one call, so that the time and the peak memory cover the
// objects as they do in ReadXML. Returning the count alone also lets both lists share one function
// type.
template <class List>
int PugiReadObjects(const std::string& text) {
  List list(true);
  PugiReadInto(text, list);
  return list.Count();
}

// Members as ours writes them: every text member (an empty one as an empty element),
// dates only when set.
struct TPugiMembers {
  pugi::xml_node Node;
  void Text(const char* name, const std::string& value) { Node.append_child(name).text().set(value.c_str()); }
  void Number(const char* name, int32_t value) { Node.append_child(name).text().set(value); }
  void Date(const char* name, TDateTime value) {
    // A zero date leaves no element at all, which is how the reader's side can tell it from a date
    // that was set.
    if (value != 0) Text(name, DateTimeToXML(value));
  }
  void Boolean(const char* name, TBoolean value) { Node.append_child(name).text().set(value ? "true" : "false"); }
  void Strings(const char* name, const StringList& values) {
    pugi::xml_node list = Node.append_child(name);
    for (int i = 0; i < values.Count(); ++i) list.append_child("item").text().set(values[i].c_str());
  }
  // List and Item return a new wrapper around the element just appended. It is only a handle, so
  // copying it is cheap and writing through it changes the document, which must still exist.
  TPugiMembers List(const char* name) { return {Node.append_child(name)}; }
  TPugiMembers Item() { return {Node.append_child("item")}; }
};

void WriteObjectBase(TPugiMembers& m, const ZEN_Object& o) {
  m.Text("GUID", o.GUID);
  m.Text("HRID", o.HRID);
  m.Date("CreatedAt", o.CreatedAt);
  m.Date("LastModifiedAt", o.LastModifiedAt);
  m.Text("CreatedByGUID", o.CreatedByGUID);
  m.Text("LastModifiedByGUID", o.LastModifiedByGUID);
  m.Text("CreatedByName", o.CreatedByName);
  m.Text("LastModifiedByName", o.LastModifiedByName);
}

void WriteShareableBase(TPugiMembers& m, const ZEN_ShareableObject& o) {
  WriteObjectBase(m, o);
  m.Number("SharingControl", o.SharingControl);
  m.Number("AccessRights", o.AccessRights);
}

// Makes the levels above the records and returns the innermost one. The result points into doc, so
// the caller declares the document first and keeps it until the text is saved.
TPugiMembers PugiRecords(pugi::xml_document& doc) {
  return {bench::AppendDocumentRoot(doc, "Result").append_child("Records")};
}

std::string PugiSave(const pugi::xml_document& doc) {
  bench::TPugiWriter w;
  doc.save(w, "    ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  // The move is needed: Out is a member of a local object, which the language does not move by
  // itself on return, so a plain return would copy the whole text.
  return std::move(w.Out);
}

std::string PugiWriteFolders(const ZEN_FolderList& list) {
  pugi::xml_document doc;
  TPugiMembers records = PugiRecords(doc);
  for (int i = 0; i < list.Count(); ++i) {
    const ZEN_Folder& f = *list[i];
    TPugiMembers m = records.Item();
    WriteShareableBase(m, f);
    m.Text("Description", f.Description);
    m.Text("SharedName", f.SharedName);
    m.Boolean("IsShared", f.IsShared);
    m.Text("FolderTypeGUID", f.FolderTypeGUID);
    m.Text("ParentFolderGUID", f.ParentFolderGUID);
    m.Number("FacetCount", f.FacetCount);
    m.Number("Attributes", f.Attributes);
    TPugiMembers params = m.List("FolderParameters");
    for (int k = 0; k < f.FolderParameters.Count(); ++k) {
      const ZEN_FolderParameter& p = *f.FolderParameters[k];
      TPugiMembers pm = params.Item();
      WriteObjectBase(pm, p);
      pm.Text("FolderGUID", p.FolderGUID);
      pm.Text("DefaultValue", p.DefaultValue);
    }
    // Appends the element and leaves it empty, since FillFolders adds no subfolders.
    m.List("SubFolders");
  }
  return PugiSave(doc);
}

// The order of the calls fixes the order of the elements, and PugiReadInto follows the same order.
// Members and lists are therefore changed in both functions together.
std::string PugiWriteRevisions(const ZEN_ItemRevisionList& list) {
  pugi::xml_document doc;
  TPugiMembers records = PugiRecords(doc);
  for (int i = 0; i < list.Count(); ++i) {
    const ZEN_ItemRevision& r = *list[i];
    TPugiMembers m = records.Item();
    WriteShareableBase(m, r);
    m.Text("RevisionId", r.RevisionId);
    m.Text("AncestorItemRevisionGUID", r.AncestorItemRevisionGUID);
    m.Text("Description", r.Description);
    m.Text("Comment", r.Comment);
    m.Text("LifeCycleStateGUID", r.LifeCycleStateGUID);
    m.Text("ItemGUID", r.ItemGUID);
    m.Date("ReleaseDate", r.ReleaseDate);
    m.Text("ItemHRID", r.ItemHRID);
    m.Text("ItemDescription", r.ItemDescription);
    m.Text("ContentTypeGUID", r.ContentTypeGUID);
    m.Text("FolderGUID", r.FolderGUID);
    m.Strings("RevisionIdLevels", r.RevisionIdLevels);
    m.Strings("RevisionIdSeparators", r.RevisionIdSeparators);
    TPugiMembers params = m.List("RevisionParameters");
    for (int k = 0; k < r.RevisionParameters.Count(); ++k) {
      const ZEN_ItemRevisionParameter& p = *r.RevisionParameters[k];
      TPugiMembers pm = params.Item();
      WriteObjectBase(pm, p);
      pm.Text("ParameterValue", p.ParameterValue);
      pm.Text("ItemRevisionGUID", p.ItemRevisionGUID);
    }
    TPugiMembers changes = m.List("StateChanges");
    for (int k = 0; k < r.StateChanges.Count(); ++k) {
      const ZEN_LifeCycleStateChange& c = *r.StateChanges[k];
      TPugiMembers cm = changes.Item();
      WriteObjectBase(cm, c);
      cm.Text("ItemRevisionGUID", c.ItemRevisionGUID);
      cm.Text("LifeCycleStateTransitionGUID", c.LifeCycleStateTransitionGUID);
      cm.Text("LifeCycleStateAfterGUID", c.LifeCycleStateAfterGUID);
      cm.Text("Note", c.Note);
    }
    m.Boolean("IsShared", r.IsShared);
    m.Boolean("IsPayloadShared", r.IsPayloadShared);
    m.Text("SourceQuarnGUID", r.SourceQuarnGUID);
    m.Text("SourceGUID", r.SourceGUID);
    m.Boolean("IsVisible", r.IsVisible);
    m.Boolean("IsApplicable", r.IsApplicable);
  }
  return PugiSave(doc);
}

// Unlike PugiWriteBench, this builds the whole document from the objects in each round, the same
// span of work that WriteXML times.
template <class Write, class List>
void PugiWriteObjectsBench(benchmark::State& state, Write write, const List& list, const std::string& reference) {
  for (auto _ : state) {
    std::string text = write(list);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reference.size()));
}

void PugiReadObjectsBench(benchmark::State& state, int (*read)(const std::string&), const std::string& text,
                          int expected) {
  for (auto _ : state) {
    // Comparing the count checks the result and uses it too, so the call cannot be dropped as dead
    // code.
    if (read(text) != expected) state.SkipWithError("wrong count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Pugi_WriteFoldersObjects(benchmark::State& s) {
  PugiWriteObjectsBench(s, PugiWriteFolders, Folders(), FoldersXML());
}
void BM_Pugi_WriteRevisionsObjects(benchmark::State& s) {
  PugiWriteObjectsBench(s, PugiWriteRevisions, Revisions(), RevisionsXML());
}
void BM_Pugi_ReadFoldersObjects(benchmark::State& s) {
  PugiReadObjectsBench(s, PugiReadObjects<ZEN_FolderList>, FoldersXML(), kFolders);
}
void BM_Pugi_ReadRevisionsObjects(benchmark::State& s) {
  PugiReadObjectsBench(s, PugiReadObjects<ZEN_ItemRevisionList>, RevisionsXML(), kRevisions);
}
BENCHMARK(BM_Pugi_WriteFoldersObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pugi_WriteRevisionsObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pugi_ReadFoldersObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pugi_ReadRevisionsObjects)->Unit(benchmark::kMillisecond);
#endif

// ---------------------------------------------------------------------------------------
// The closing table.

template <class List>
void AddCases(std::vector<bench::TCase>& cases, const char* what, List& source, const std::string& xml,
              const std::string& json, int count, std::string (*pugiWriteObjects)(const List&),
              int (*pugiReadObjects)(const std::string&)) {
  // Passes a result to the benchmark library so that the compiler cannot remove the work behind
  // it. It captures nothing, and the cases below hold copies of it.
  auto keep = [](auto&& v) { benchmark::DoNotOptimize(v); };
  const std::string w(what);
  std::string prefix = "BM_" + w;
  // Turns the label into the names of the benchmarks: "BM_folders" has its f at index 3, which
  // becomes "BM_Folders", and the substring from there is "Folders". With these come
  // "BM_Folders_ToXML" and "BM_Pugi_WriteFolders".
  prefix[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(prefix[3])));
  const std::string plural = prefix.substr(3);  // "Folders", "Revisions"
  // Static, so that the lambdas can use it after this function has returned. A template has its
  // own statics for each list type, so folders and revisions do not overwrite each other's tree.
  static rapidjson::Document rapidTree;
#ifdef QUARN_BENCH_PUGIXML
  static pugi::xml_document pugiTree;
  // The last lambda loads the tree that the one before it writes, so it has to run first. Keeping
  // it apart leaves the parse out of the reference, which is meant to be writing alone.
  cases.push_back({w + ": objects -> XML", prefix + "_ToXML", "BM_Pugi_Write" + plural, nullptr,
                   [&source, keep] { keep(ToXML(source).size()); }, [keep] { keep(PugiWrite(pugiTree)); },
                   [&xml] { pugiTree.load_buffer(xml.data(), xml.size()); }, {}, {}});
  // Reading needs no preparation, hence the null: both sides start from the text and free what
  // they made before they return.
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
  // Our side is the same as in the first row; only the reference changes, to hand code that starts
  // from the objects. It needs no tree made beforehand.
  cases.push_back({w + ": objects -> XML, same work", prefix + "_ToXML", "BM_Pugi_Write" + plural + "Objects",
                   nullptr, [&source, keep] { keep(ToXML(source).size()); },
                   [&source, keep, pugiWriteObjects] { keep(pugiWriteObjects(source).size()); }, nullptr, {}, {}});
  cases.push_back({w + ": XML -> objects, same work", prefix + "_FromXML", "BM_Pugi_Read" + plural + "Objects",
                   nullptr,
                   [&xml, keep, count] {
                     List back(true);
                     FromXML(xml, back);
                     keep(back.Count() == count);
                   },
                   [&xml, keep, pugiReadObjects] { keep(pugiReadObjects(xml)); }, nullptr, {}, {}});
#endif
  // The JSON rows stand outside the pugixml condition and are built in the same way: the tree for
  // writing is parsed by its own lambda, and each parse uses a fresh document.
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
  // Initialize takes out the flags it knows, so whatever is left is a mistyped option; stopping
  // here avoids a long run with the wrong settings.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using namespace quarn;
  // The inputs are made first, so that every measured child starts from them.
  std::printf("%d folders with 2 parameters: XML %zu bytes, JSON %zu bytes\n", kFolders, FoldersXML().size(),
              FoldersJSON().size());
  std::printf("%d revisions with %d parameters and 2 state changes: XML %zu bytes, JSON %zu bytes\n", kRevisions,
              kParameters, RevisionsXML().size(), RevisionsJSON().size());
  std::vector<bench::TCase> cases;
#ifdef QUARN_BENCH_PUGIXML
  // The by-hand references must do the same work: write the same document (pugixml ends
  // its lines with LF alone and puts the root's attributes on one line: the same objects
  // read back) and read the objects that ours writes back as the text they came from.
  auto same = [](const char* what, const std::string& ours, const std::string& theirs) {
    if (ours != theirs) std::fprintf(stderr, "The pugixml reference %s does not do what ours does.\n", what);
    return ours == theirs;
  };
  ZEN_FolderList foldersWritten(true), foldersRead(true);
  // Our own reader and writer act as the judge on both sides, and each comparison tests one piece
  // of hand code. Here the hand-written text is read by FromXML; below, our text is read by
  // PugiReadInto. Both results are then written by ToXML and must equal the text made at start.
  FromXML(PugiWriteFolders(Folders()), foldersWritten);
  PugiReadInto(FoldersXML(), foldersRead);
  ZEN_ItemRevisionList revisionsWritten(true), revisionsRead(true);
  FromXML(PugiWriteRevisions(Revisions()), revisionsWritten);
  PugiReadInto(RevisionsXML(), revisionsRead);
  // The checks stop at the first difference, so one message appears at most, and nothing is
  // measured against a reference that does other work.
  if (!same("writing folders", FoldersXML(), ToXML(foldersWritten)) ||
      !same("writing revisions", RevisionsXML(), ToXML(revisionsWritten)) ||
      !same("reading folders", FoldersXML(), ToXML(foldersRead)) ||
      !same("reading revisions", RevisionsXML(), ToXML(revisionsRead)))
    return 1;
  AddCases(cases, "folders", Folders(), FoldersXML(), FoldersJSON(), kFolders, PugiWriteFolders,
           PugiReadObjects<ZEN_FolderList>);
  AddCases(cases, "revisions", Revisions(), RevisionsXML(), RevisionsJSON(), kRevisions, PugiWriteRevisions,
           PugiReadObjects<ZEN_ItemRevisionList>);
#else
  // The list type is spelled out because the compiler cannot deduce it from a null passed for a
  // function pointer.
  AddCases<ZEN_FolderList>(cases, "folders", Folders(), FoldersXML(), FoldersJSON(), kFolders, nullptr, nullptr);
  AddCases<ZEN_ItemRevisionList>(cases, "revisions", Revisions(), RevisionsXML(), RevisionsJSON(), kRevisions,
                                 nullptr, nullptr);
#endif
  // The peaks are taken before SteadyHeapForTimings is called, so that what it sets up for the
  // timings does not affect them.
  bench::MeasurePeaks(cases);
  bench::SteadyHeapForTimings();
  bench::TRunTimes times;
  // The reporter gathers the times as the benchmarks run, so the paired measurement and the table,
  // which both take it, have to come after this call.
  benchmark::RunSpecifiedBenchmarks(&times);
  quarn::bench::MeasurePairs(cases, times);
  // Targets, the same for both lists: about half again the paired figures and peaks of quiet
  // runs (same work: 0.91-1.09 writing, 1.30-1.66 reading; against the plain parse or write
  // alone 1.8-2.3 writing, 3.6-4.7 reading; JSON 0.8-1.8).
  std::map<std::string, bench::TCaseTargets> targets;
  for (const std::string what : {"folders", "revisions"}) {
    // Each key has to match a label from AddCases letter for letter, such as "folders: objects ->
    // XML". Without pugixml the XML entries stay in the map and simply have no case.
    targets[what + ": objects -> XML"] = {3, 3};
    targets[what + ": XML -> objects"] = {6, 2.5};
    targets[what + ": objects -> XML, same work"] = {1.5, 1.5};
    targets[what + ": XML -> objects, same work"] = {2, 2};
    targets[what + ": objects -> JSON"] = {2.5, 4};
    targets[what + ": JSON -> objects"] = {2.5, 3.5};
  }
  bench::PrintSummary("the plain libraries (pugixml, RapidJSON)", cases, times, targets);
  benchmark::Shutdown();
  // The exit status comes from the ratios, so a script that runs the benchmark can act on it
  // without reading the table.
  return bench::RatioExitCode();
}
