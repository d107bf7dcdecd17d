// Child reads of the extended handlers against the bare data connection, on an embedded
// Firebird store, in the same run:
//
//   BM_Ext_ItemPage      a page of 500 items with "IncludeItemRevisions" through the entry
//                        point: the item handler reads the page, then the revisions of the
//                        500 items through the revision handler (one IN batch of 500) and
//                        keeps each item's latest
//   BM_Bare_ItemPage     the same page and the same revision read (one IN batch) by the bare
//                        connection, and the same attaching
//   BM_Ext_FolderTree    3000 folders in 3 levels (30, 270, 2700), each with one parameter,
//                        read from the 30 roots with "Recursive" and
//                        "IncludeFolderParameters": per level the folders, then their
//                        parameters and the next level in IN batches of 500
//   BM_Bare_FolderTree   the same levels, parameters and batches read by the bare connection
//                        and attached the same way
//
// Every revision has its own creation time; each item has 3. The caller is system work
// under the access control "None" on both sides. The store is the request-pipeline
// benchmarks' own (bench/DomainBenchStore.h).
//
// The ratios extended / bare are printed at the end; the target is at most 1.3 for each.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/CommonUtils.h"
#include "base/SystemUtilities.h"
#include "bench/BenchSupport.h"
#include "bench/DomainBenchStore.h"
#include "data/API_ObjectAdapters.h"
#include "data/API_Objects.h"
#include "data/SystemDatabase.h"
#include "data/zen_DataSource.h"
#include "domain/API_RequestHandlers.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/DefaultRequestHandlers.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Manager.h"
#include "domain/zen_Requests.h"

namespace {

using namespace quarn;

const int cItems = bench::Sized(500, 50);
constexpr int cRevisionsPerItem = 3;
const int cRootFolders = bench::Sized(30, 3);
constexpr int cChildrenPerRoot = 9;
constexpr int cChildrenPerChild = 10;
constexpr const char* cRootFilter = "Description = 'root'";

void Fail(const std::string& AWhat) {
  std::cerr << "rules_bench: " << AWhat << "\n";
  std::exit(1);
}

std::unique_ptr<bench::TDomainBenchStore> gStore;
TAccessControl_None gNone{true};

// The bare connection, reading as system work under "None" like the request contexts.
TDataConnection_Abstract& Bare() { return *gStore->Bare; }

void Write(ZEN_ObjectList& AObjects) {
  ZEN_EditResultList results;
  Bare().AddObjects(AObjects, true, results);
  if (!results.Success) Fail("writing: " + results.GetFirstErrorMessage());
  AObjects.Clear();
}

// 500 items of 3 revisions each, and the folder tree with one parameter per folder.
void Fill() {
  ZEN_ObjectList objects(true);
  const TDateTime start = UTCNow();
  for (int i = 0; i < cItems; ++i) {
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = CreateGUIDString();
    item->HRID = Format("ITEM-%04d", i);
    for (int r = 1; r <= cRevisionsPerItem; ++r) {
      auto revision = std::make_unique<ZEN_ItemRevision>();
      revision->GUID = CreateGUIDString();
      revision->HRID = item->HRID + "-" + std::to_string(r);
      revision->RevisionId = std::to_string(r);
      revision->ItemGUID = item->GUID;
      revision->CreatedAt = start + (i * cRevisionsPerItem + r) / 86400.0;
      revision->LastModifiedAt = revision->CreatedAt;
      objects.Add(revision.release());
    }
    objects.Add(item.release());
  }
  Write(objects);
  int number = 0;
  auto addFolder = [&](const std::string& AParent, const char* ADescription) {
    auto folder = std::make_unique<ZEN_Folder>();
    folder->GUID = CreateGUIDString();
    folder->HRID = Format("Folder %04d", number++);
    folder->Description = ADescription;
    folder->ParentFolderGUID = AParent;
    auto parameter = std::make_unique<ZEN_FolderParameter>();
    parameter->GUID = CreateGUIDString();
    parameter->HRID = "Level";
    parameter->FolderGUID = folder->GUID;
    const std::string guid = folder->GUID;
    objects.Add(folder.release());
    objects.Add(parameter.release());
    return guid;
  };
  for (int r = 0; r < cRootFolders; ++r) {
    const std::string root = addFolder("", "root");
    for (int c = 0; c < cChildrenPerRoot; ++c) {
      const std::string child = addFolder(root, "child");
      for (int g = 0; g < cChildrenPerChild; ++g) addFolder(child, "grandchild");
    }
  }
  Write(objects);
}

// The bare side's read of every row of a filter.
void BareRead(const TSqlCondition& AFilter, TZEN_Class AClass, ZEN_ObjectList& AObjects) {
  ZEN_GetResult result;
  Bare().GetObjects(AFilter, AClass, AObjects, result, 0, 0);
  if (!result.Success) Fail("bare read: " + result.Message);
}

// The parents by upper-case GUID.
std::unordered_map<std::string, ZEN_Object*> ByGUID(const ZEN_ObjectList& AParents) {
  std::unordered_map<std::string, ZEN_Object*> map;
  for (ZEN_Object* o : AParents) map.emplace(UpperCase(o->GUID), o);
  return map;
}

// The GUIDs of the parents in runs of 500, as the handlers cut them.
std::vector<std::vector<std::string>> Batches(const ZEN_ObjectList& AParents) { return ChildObjectGUIDRuns(AParents); }

void BM_Ext_ItemPage(benchmark::State& state) {
  for (auto _ : state) {
    TActionRequest request;
    request.Options().AddOption("IncludeItemRevisions", "true");
    ZEN_ObjectList items(true);
    ZEN_GetResult result;
    GetImplementation(ZEN_Item::Descriptor(), request, "0", "", items, result, cItems);
    if (!result.Success || items.Count() != cItems) Fail("extended item page: " + result.Message);
    if (static_cast<ZEN_Item*>(items.GetItems(0))->Revisions.Count() != 1) Fail("extended item page: no revision");
  }
  state.SetItemsProcessed(state.iterations() * cItems);
}

void BM_Bare_ItemPage(benchmark::State& state) {
  for (auto _ : state) {
    ZEN_ObjectList items(true);
    ZEN_GetResult result;
    Bare().GetObjects("", ZEN_Item::Descriptor(), items, result, 0, cItems);
    if (!result.Success || items.Count() != cItems) Fail("bare item page: " + result.Message);
    const auto byGUID = ByGUID(items);
    for (const std::vector<std::string>& batch : Batches(items)) {
      ZEN_ObjectList revisions(true);
      BareRead(TSqlCondition::In("ItemGUID", batch).OrderedBy("CreatedAt"), ZEN_ItemRevision::Descriptor(), revisions);
      for (int i = revisions.Count() - 1; i >= 0; --i) {
        auto* revision = static_cast<ZEN_ItemRevision*>(revisions[i]);
        auto* item = static_cast<ZEN_Item*>(byGUID.at(UpperCase(revision->ItemGUID)));
        if (item->Revisions.Count() > 0) continue;
        item->Revisions.Add(revision);
        revisions[i] = nullptr;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * cItems);
}

int CountTree(const ZEN_FolderList& AFolders) {
  int n = 0;
  for (const ZEN_Folder* f : AFolders) {
    if (f->FolderParameters.Count() != 1) Fail("a folder without its parameter");
    n += 1 + CountTree(f->SubFolders);
  }
  return n;
}

const int cAllFolders = cRootFolders * (1 + cChildrenPerRoot * (1 + cChildrenPerChild));

void BM_Ext_FolderTree(benchmark::State& state) {
  for (auto _ : state) {
    TActionRequest request;
    request.Options().AddOption("Recursive", "true");
    request.Options().AddOption("IncludeFolderParameters", "true");
    ZEN_ObjectList roots(true);
    ZEN_GetResult result;
    GetImplementation(ZEN_Folder::Descriptor(), request, "0", cRootFilter, roots, result, 0);
    if (!result.Success || roots.Count() != cRootFolders) Fail("extended folder tree: " + result.Message);
    int n = 0;
    for (const ZEN_Object* o : roots) {
      const auto* root = static_cast<const ZEN_Folder*>(o);
      if (root->FolderParameters.Count() != 1) Fail("a root without its parameter");
      n += 1 + CountTree(root->SubFolders);
    }
    if (n != cAllFolders) Fail("extended folder tree: " + std::to_string(n) + " folders");
  }
  state.SetItemsProcessed(state.iterations() * cAllFolders);
}

void BM_Bare_FolderTree(benchmark::State& state) {
  for (auto _ : state) {
    ZEN_ObjectList roots(true);
    BareRead(cRootFilter, ZEN_Folder::Descriptor(), roots);
    // Each level: the parameters of its folders, then the next level, batch by batch.
    ZEN_ObjectList level(false);
    for (ZEN_Object* o : roots) level.Add(o);
    int n = 0;
    while (level.Count() > 0) {
      n += level.Count();
      const auto byGUID = ByGUID(level);
      ZEN_ObjectList next(false);
      for (const std::vector<std::string>& batch : Batches(level)) {
        ZEN_ObjectList parameters(true);
        BareRead(TSqlCondition::In("FolderGUID", batch), ZEN_FolderParameter::Descriptor(), parameters);
        for (ZEN_Object*& p : parameters) {
          auto* folder = static_cast<ZEN_Folder*>(byGUID.at(UpperCase(static_cast<ZEN_FolderParameter*>(p)->FolderGUID)));
          folder->FolderParameters.Add(static_cast<ZEN_FolderParameter*>(p));
          p = nullptr;
        }
      }
      for (const std::vector<std::string>& batch : Batches(level)) {
        ZEN_ObjectList children(true);
        BareRead(TSqlCondition::In("ParentFolderGUID", batch), ZEN_Folder::Descriptor(), children);
        for (ZEN_Object*& c : children) {
          auto* child = static_cast<ZEN_Folder*>(c);
          static_cast<ZEN_Folder*>(byGUID.at(UpperCase(child->ParentFolderGUID)))->SubFolders.Add(child);
          next.Add(child);
          c = nullptr;
        }
      }
      level.Clear();
      for (ZEN_Object* o : next) level.Add(o);
    }
    if (n != cAllFolders) Fail("bare folder tree: " + std::to_string(n) + " folders");
  }
  state.SetItemsProcessed(state.iterations() * cAllFolders);
}

BENCHMARK(BM_Ext_ItemPage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench::MinSeconds(2));
BENCHMARK(BM_Bare_ItemPage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench::MinSeconds(2));
BENCHMARK(BM_Ext_FolderTree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench::MinSeconds(2));
BENCHMARK(BM_Bare_FolderTree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench::MinSeconds(2));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gStore = bench::MakeDomainBenchStore("quarn-rules-bench-", Fail);
  Bare().SetAccessControl(&gNone);
  RegisterExtRequestHandlers();
  Fill();

  bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  bench::PrintRatios("Extended handlers / bare data connection (target <= 1.3 each):", times,
                     {{"BM_Ext_ItemPage", "BM_Bare_ItemPage", 1.3}, {"BM_Ext_FolderTree", "BM_Bare_FolderTree", 1.3}});
  gStore.reset();
  benchmark::Shutdown();
  return bench::RatioExitCode();
}
