// The request pipeline against the bare data connection, on an embedded Firebird store, in
// the same run:
//
//   BM_Pipeline_Add   500 folders added through the entry point (AddImplementation): for
//                     each one the handler, the operation-rights check, the checks, one
//                     transaction with the insert and the commit
//   BM_Bare_Add       the same 500 folders written by the bare data connection, one
//                     transaction each (AddObjects of one folder)
//   BM_Pipeline_Read  the 500 folders read back through the entry point (GetImplementation,
//                     one page of 500)
//   BM_Bare_Read      the same page read by the bare data connection (GetObjects): without
//                     a caller (caller:0), and with the caller the pipeline binds
//                     (caller:1), with which each folder comes with its access rights and
//                     whether it is shared, as the pipeline's read gives them
//
//   BM_Pipeline_AddOwned  500 parameters of one folder added through the entry point: each
//                     add locks its folder's row in its transaction (the owner is there and
//                     stays until the add commits)
//   BM_Bare_AddOwned  the same 500 parameters written by the bare data connection, one
//                     transaction each: without the owner's lock (lock:0), with the one
//                     statement of the owner's lock before the insert (lock:1), and with the
//                     owner's hold an add takes (lock:2)
//
//   BM_Pipeline_AddLink  500 item links from one item to another, each added by a call of its
//                     own through the entry point (one link a request): each add holds both
//                     its items (the parent, and the child, which is in this store and must
//                     be there) in its transaction
//   BM_Bare_AddLink   the same 500 links written by the bare data connection, one transaction
//                     each, with the holds of both items before the insert
//
//   BM_Pipeline_Delete  the 500 folders deleted through the entry point, one folder a call
//                     (per_call:1), ten a call (per_call:10) and a hundred a call
//                     (per_call:100), each call a request of its own; call_median_us is the
//                     median time of one call over the run, call_cpu_median_us the median CPU
//                     time of the calling thread. Each folder of a call is deleted and
//                     committed by itself, so no single statement is its reference: the time
//                     of a folder is compared across the three (items_per_second), a call of
//                     many costing about what its folders cost one a call
//
// Between the iterations of an add, the folders are deleted (not timed). The pipeline's
// caller is system work under the access control "None", so nothing is filtered. Each
// request context of the pipeline is a new one, as each request of the server makes its
// own; its data connection comes from the idle connections of the data source.
// The store is made fresh for the run (bench/DomainBenchStore.h).
//
// The ratios pipeline / bare are printed at the end; the target is at most 1.3 for each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/DomainBenchStore.h"
#include "data/API_Objects.h"
#include "domain/API_RequestHandlers.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Requests.h"

namespace {

using namespace quarn;

const int cFolders = bench::Sized(500, 50);

void Fail(const std::string& AWhat) {
  std::cerr << "domain_bench: " << AWhat << "\n";
  std::exit(1);
}

std::unique_ptr<bench::TDomainBenchStore> gBench;

void DeleteFolders() {
  std::string error;
  auto& bare = static_cast<TDataConnection_AbstractDB&>(*gBench->Bare);
  if (!bare.ExecuteStatement("DELETE FROM ZEN_Folder", error)) Fail(error);
}

// 500 new root folders; with GUIDs when the writer does not make them.
void NewFolders(ZEN_ObjectList& AList, bool AWithGUIDs) {
  AList.Clear();
  for (int i = 0; i < cFolders; ++i) {
    auto folder = std::make_unique<ZEN_Folder>();
    if (AWithGUIDs) folder->GUID = CreateGUIDString();
    folder->HRID = Format("Folder %03d", i);
    folder->Description = "A folder of the benchmark";
    AList.Add(folder.release());
  }
}

// Each iteration adds 500 new folders to an empty table (emptied, untimed, before it).
template <class TWrite>
void AddFolders(benchmark::State& state, bool AWithGUIDs, TWrite AWrite) {
  ZEN_ObjectList folders(true);
  for (auto _ : state) {
    state.PauseTiming();
    DeleteFolders();
    NewFolders(folders, AWithGUIDs);
    state.ResumeTiming();
    AWrite(folders);
  }
  state.SetItemsProcessed(state.iterations() * cFolders);
}

// The rows written by the bare data connection at once (outside the timed parts).
void StoreBare(ZEN_ObjectList& ARows, const std::string& AWhat) {
  ZEN_EditResultList added;
  gBench->Bare->AddObjects(ARows, true, added);
  if (!added.Success) Fail(AWhat + ": " + added.GetFirstErrorMessage());
}

// The rows added through the entry point in one request.
void PipelineAdd(TZEN_Class AClass, ZEN_ObjectList& ARows, const std::string& AWhat) {
  TActionRequest request;
  ZEN_EditResultList results;
  AddImplementation(AClass, request, ARows, results);
  if (!results.Success) Fail(AWhat + ": " + results.GetFirstErrorMessage());
}

void BM_Pipeline_Add(benchmark::State& state) {
  AddFolders(state, false,
             [](ZEN_ObjectList& AFolders) { PipelineAdd(ZEN_Folder::Descriptor(), AFolders, "pipeline add"); });
}

// Each row written by the bare data connection in a transaction of its own, ABeforeInsert
// run in that transaction first.
template <class TBefore>
void BareAddEach(ZEN_ObjectList& ARows, const std::string& AWhat, TBefore ABeforeInsert) {
  for (int i = 0; i < ARows.Count(); ++i) {
    ZEN_ObjectList one(false);
    one.Add(ARows.GetItems(i));
    ZEN_EditResultList results;
    gBench->Bare->StartTransaction();
    ABeforeInsert();
    gBench->Bare->AddObjects(one, true, results);
    if (!results.Success) Fail(AWhat + ": " + results.GetFirstErrorMessage());
    gBench->Bare->CommitTransaction();
  }
}

void BM_Bare_Add(benchmark::State& state) {
  AddFolders(state, true, [](ZEN_ObjectList& AFolders) { BareAddEach(AFolders, "bare add", [] {}); });
}

// The folder the parameters belong to (made once).
const std::string& OwnerFolder() {
  static const std::string guid = [] {
    ZEN_ObjectList folders(true);
    auto folder = std::make_unique<ZEN_Folder>();
    folder->GUID = CreateGUIDString();
    folder->HRID = "Owner of the parameters";
    const std::string made = folder->GUID;
    folders.Add(folder.release());
    StoreBare(folders, "owner folder");
    return made;
  }();
  return guid;
}

// Each iteration adds 500 new rows (AMakeRow makes the one of an index) to the empty table
// ATable (emptied, untimed, before it).
template <class TMake, class TWrite>
void AddRows(benchmark::State& state, const char* ATable, TMake AMakeRow, TWrite AWrite) {
  ZEN_ObjectList rows(true);
  for (auto _ : state) {
    state.PauseTiming();
    std::string error;
    auto& bare = static_cast<TDataConnection_AbstractDB&>(*gBench->Bare);
    if (!bare.ExecuteStatement(std::string("DELETE FROM ") + ATable, error)) Fail(error);
    rows.Clear();
    for (int i = 0; i < cFolders; ++i) rows.Add(AMakeRow(i).release());
    state.ResumeTiming();
    AWrite(rows);
  }
  state.SetItemsProcessed(state.iterations() * cFolders);
}

// 500 new parameters of one folder.
template <class TWrite>
void AddParameters(benchmark::State& state, bool AWithGUIDs, TWrite AWrite) {
  const std::string folder = OwnerFolder();
  AddRows(
      state, "ZEN_FolderParameter",
      [&](int AIndex) {
        auto parameter = std::make_unique<ZEN_FolderParameter>();
        if (AWithGUIDs) parameter->GUID = CreateGUIDString();
        parameter->FolderGUID = folder;
        parameter->HRID = Format("Parameter %03d", AIndex);
        parameter->DefaultValue = "A value";
        return parameter;
      },
      AWrite);
}

void BM_Pipeline_AddOwned(benchmark::State& state) {
  AddParameters(state, false, [](ZEN_ObjectList& AParameters) {
    PipelineAdd(ZEN_FolderParameter::Descriptor(), AParameters, "pipeline add of parameters");
  });
}

void BM_Bare_AddOwned(benchmark::State& state) {
  const int64_t lock = state.range(0);
  AddParameters(state, true, [lock](ZEN_ObjectList& AParameters) {
    BareAddEach(AParameters, "bare add of parameters", [lock] {
      ZEN_Result locked;
      if (lock == 1 && gBench->Bare->LockStoredRow(ZEN_Folder::Descriptor(), OwnerFolder(), locked) != 1)
        Fail("owner lock: " + locked.Message);
      if (lock == 2 && gBench->Bare->HoldStoredRow(ZEN_Folder::Descriptor(), OwnerFolder(), locked) != 1)
        Fail("owner hold: " + locked.Message);
    });
  });
}

// The two items the links join (made once): {parent, child}.
const std::pair<std::string, std::string>& LinkedItems() {
  static const std::pair<std::string, std::string> items = [] {
    ZEN_ObjectList made(true);
    std::pair<std::string, std::string> guids;
    for (std::string* guid : {&guids.first, &guids.second}) {
      auto item = std::make_unique<ZEN_Item>();
      item->GUID = *guid = CreateGUIDString();
      item->HRID = "Linked item " + *guid;
      made.Add(item.release());
    }
    StoreBare(made, "linked items");
    return guids;
  }();
  return items;
}

// 500 new links between the two items.
template <class TWrite>
void AddLinks(benchmark::State& state, bool AWithGUIDs, TWrite AWrite) {
  const auto& [parent, child] = LinkedItems();
  AddRows(
      state, "ZEN_ItemLink",
      [&](int AIndex) {
        auto link = std::make_unique<ZEN_ItemLink>();
        if (AWithGUIDs) link->GUID = CreateGUIDString();
        link->HRID = Format("Link %03d", AIndex);
        link->ParentItemGUID = parent;
        link->ChildItemGUID = child;
        return link;
      },
      AWrite);
}

void BM_Pipeline_AddLink(benchmark::State& state) {
  AddLinks(state, false, [](ZEN_ObjectList& ALinks) {
    for (int i = 0; i < ALinks.Count(); ++i) {
      ZEN_ObjectList one(false);
      one.Add(ALinks.GetItems(i));
      PipelineAdd(ZEN_ItemLink::Descriptor(), one, "pipeline add of a link");
    }
  });
}

void BM_Bare_AddLink(benchmark::State& state) {
  AddLinks(state, true, [](ZEN_ObjectList& ALinks) {
    BareAddEach(ALinks, "bare add of a link", [] {
      const auto& [parent, child] = LinkedItems();
      ZEN_Result held;
      for (const std::string* item : {&parent, &child})
        if (gBench->Bare->HoldStoredRow(ZEN_Item::Descriptor(), *item, held) != 1) Fail("item hold: " + held.Message);
    });
  });
}

// Each iteration reads the page of 500 folders the table holds.
template <class TRead>
void ReadFolders(benchmark::State& state, const char* AWhat, TRead ARead) {
  DeleteFolders();
  ZEN_ObjectList folders(true);
  NewFolders(folders, true);
  StoreBare(folders, "filling");
  for (auto _ : state) {
    folders.Clear();
    ZEN_GetResult result;
    ARead(folders, result);
    if (!result.Success || folders.Count() != cFolders)
      Fail(std::string(AWhat) + ": " + std::to_string(folders.Count()) + " folders, " + result.Message);
  }
  state.SetItemsProcessed(state.iterations() * cFolders);
}

void BM_Pipeline_Read(benchmark::State& state) {
  ReadFolders(state, "pipeline read", [](ZEN_ObjectList& AFolders, ZEN_GetResult& AResult) {
    TActionRequest request;
    GetImplementation(ZEN_Folder::Descriptor(), request, "0", "", AFolders, AResult, cFolders);
  });
}

// Argument 0: no caller, the bare connection as it is. 1: the caller the pipeline binds
// (the access control "None" of system work), which adds each folder's access rights and
// whether it is shared to the page, as the pipeline's read has them.
void BM_Bare_Read(benchmark::State& state) {
  TAccessControl_None caller;
  gBench->Bare->SetAccessControl(state.range(0) ? &caller : nullptr);
  ReadFolders(state, "bare read", [](ZEN_ObjectList& AFolders, ZEN_GetResult& AResult) {
    gBench->Bare->GetObjects("", ZEN_Folder::Descriptor(), AFolders, AResult, 0, cFolders);
  });
  gBench->Bare->SetAccessControl(nullptr);
}

// The CPU time this thread has used (the embedded engine's work for the thread's calls
// included), in microseconds.
double ThreadCPUMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Each iteration deletes the 500 folders the table holds (stored, untimed, before it) through
// the entry point, state.range(0) folders a call, each call a request of its own. Besides the
// time of an iteration, the median time of one call over every call of the run.
void BM_Pipeline_Delete(benchmark::State& state) {
  const int perCall = static_cast<int>(state.range(0));
  std::vector<double> calls, cpu;
  ZEN_ObjectList folders(true);
  for (auto _ : state) {
    state.PauseTiming();
    DeleteFolders();
    NewFolders(folders, true);
    StoreBare(folders, "folders to delete");
    state.ResumeTiming();
    for (int at = 0; at < folders.Count(); at += perCall) {
      StringList guids;
      for (int i = at; i < std::min(at + perCall, folders.Count()); ++i) guids.Add(folders.GetItems(i)->GUID);
      const auto began = std::chrono::steady_clock::now();
      const double cpuBegan = ThreadCPUMicroseconds();
      TActionRequest request;
      ZEN_EditResultList results;
      DeleteImplementation(ZEN_Folder::Descriptor(), request, guids, results);
      cpu.push_back(ThreadCPUMicroseconds() - cpuBegan);
      calls.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
      if (!results.Success) Fail("pipeline delete: " + results.GetFirstErrorMessage());
    }
  }
  state.SetItemsProcessed(state.iterations() * cFolders);
  if (calls.empty()) return;
  for (std::vector<double>* times : {&calls, &cpu})
    std::nth_element(times->begin(), times->begin() + static_cast<long>(times->size() / 2), times->end());
  state.counters["call_median_us"] = calls[calls.size() / 2];
  state.counters["call_cpu_median_us"] = cpu[cpu.size() / 2];
  state.counters["calls"] = static_cast<double>(calls.size());
}

BENCHMARK(BM_Pipeline_Add)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench::MinSeconds(2));
BENCHMARK(BM_Bare_Add)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench::MinSeconds(2));
BENCHMARK(BM_Pipeline_AddOwned)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench::MinSeconds(2));
BENCHMARK(BM_Bare_AddOwned)->ArgName("lock")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(
    bench::MinSeconds(2));
BENCHMARK(BM_Pipeline_AddLink)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench::MinSeconds(2));
BENCHMARK(BM_Bare_AddLink)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench::MinSeconds(2));
BENCHMARK(BM_Pipeline_Delete)->ArgName("per_call")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(
    bench::MinSeconds(2));
BENCHMARK(BM_Pipeline_Read)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bare_Read)->ArgName("caller")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gBench = bench::MakeDomainBenchStore("quarn-domain-bench-", &Fail);

  bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  bench::PrintRatios("Pipeline / bare data connection (target <= 1.3 each):", times,
                     {{"BM_Pipeline_Add", "BM_Bare_Add", 1.3},
                      {"BM_Pipeline_AddOwned", "BM_Bare_AddOwned/lock:0", 1.3},
                      {"BM_Pipeline_AddLink", "BM_Bare_AddLink", 1.3},
                      {"BM_Pipeline_Read", "BM_Bare_Read/caller:0", 1.3},
                      {"BM_Pipeline_Read", "BM_Bare_Read/caller:1", 1.3}});
  // What the owner's lock adds to a bare add of an owned row: one indexed statement in the
  // add's transaction, held to the pipeline's target. The hold an add takes instead is two
  // statements on Firebird (its row written and taken away), one on MariaDB.
  bench::PrintRatios("Owner's lock: bare add with it / without it:", times,
                     {{"BM_Bare_AddOwned/lock:1", "BM_Bare_AddOwned/lock:0", 1.3},
                      {"BM_Bare_AddOwned/lock:2", "BM_Bare_AddOwned/lock:0", 2.0}});
  gBench.reset();
  benchmark::Shutdown();
  return bench::RatioExitCode();
}
