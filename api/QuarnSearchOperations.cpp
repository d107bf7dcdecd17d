#include "api/QuarnSearchOperations.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/pvx_json.h"
#include "domain/API_RequestHandlers.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Requests.h"
#include "server/SystemServer.h"
#include "server/SystemServerJSON.h"
#include "server/SystemWebMethod.h"
#include "services/QuarnItemHelper.h"
#include "services/QuarnSearch.h"

namespace quarn {

namespace {

constexpr int cReadBlock = 1024;
constexpr int cMetadataPage = 500;

std::string Upper(std::string_view s) { return UpperCase(s); }

bool StartsWithCI(std::string_view AText, std::string_view APrefix) {
  return AText.size() >= APrefix.size() && Upper(AText.substr(0, APrefix.size())) == Upper(APrefix);
}

const char* BoolText(bool b) { return b ? "True" : "False"; }

// The objects read for the hits of one class, by document key (any case).
struct THits {
  ZEN_ObjectList Owned{true};
  std::map<std::string, ZEN_Object*> ByKey;  // upper-case key
  ZEN_Object* Find(std::string_view AKey) const {
    auto it = ByKey.find(Upper(AKey));
    return it == ByKey.end() ? nullptr : it->second;
  }
  void Put(const std::string& AKey, ZEN_Object* AObject) {
    Owned.Add(AObject);
    ByKey.emplace(Upper(AKey), AObject);
  }
};

struct THitLists {
  THits Folders, Items, Revisions, Parameters, DataFiles;
};

std::string KeyOf(const TSearchDocument& ADoc) { return ADoc.GetValues(cQuarnSearchKeyField); }

bool CheckIndex(const std::shared_ptr<TQuarnSearch>& AIndex, ZEN_Result& AResult) {
  if (!AIndex) {
    AResult.SetError(std::string(cSearchUninitialized));
    return false;
  }
  if (!AIndex->IndexReady()) {
    AResult.SetError(std::string(cSearchReindexing));
    return false;
  }
  return true;
}

bool ValidateSearchOperation(TActionRequest& ARequest, std::string_view AOperation, TAccessControl_ModeSet AModes,
                             ZEN_Result& AResult) {
  ARequest.AccessControl().ValidateOperation(std::string(AOperation), "", AModes, AResult);
  return AResult.Success;
}

// Lengthens a list of GUIDs for an IN condition to the next power of two (at least 16) by
// repeating its last GUID, which changes nothing that is read: reads of lists of different
// lengths then share a few statement texts, prepared once each and kept by the
// connection, rather than one new statement for almost every block of hits.
void PadGUIDList(std::vector<std::string>& AGUIDs) {
  if (AGUIDs.empty()) return;
  size_t size = 16;
  while (size < AGUIDs.size()) size *= 2;
  AGUIDs.resize(size, AGUIDs.back());
}

// The GUIDs of the documents whose key begins with APrefix, in order, once each; for
// "F_", a document without a key gives the folder GUID it carries (and gains that key), and
// AOnError is called with the text of a document that reports the service's error.
std::vector<std::string> MatchedGUIDs(TSearchDocuments& ADocs, const std::string& APrefix,
                                      const std::function<void(const std::string&)>& AOnError) {
  std::vector<std::string> guids;
  for (const auto& doc : ADocs) {
    const std::string key = KeyOf(*doc);
    if (!key.empty() && StartsWithCI(key, APrefix)) {
      guids.push_back(key.substr(APrefix.size()));
    } else if (key.empty() && APrefix == "F_") {
      const std::string folderGUID = doc->GetValues(NoFacetField("FolderGUID"));
      if (!folderGUID.empty()) {
        guids.push_back(folderGUID);
        doc->Fields.AddField(std::string(cQuarnSearchKeyField), "F_" + folderGUID);
      } else if (TGeneralField* error = doc->Fields.GetFieldByFieldName("Exception")) {
        AOnError(error->Value);
      }
    }
  }
  return guids;
}

// Reads the objects of the class behind the hits whose key begins with APrefix (and the
// GUIDs of AMore) through the class's request handler, 1024 a read.
void ProcessMatches(TActionRequest& ARequest, TSearchDocuments& ADocs, TZEN_Class AObjectClass, THits& AList,
                    const std::string& APrefix, const std::vector<std::string>* AMore) {
  std::vector<std::string> guids;
  std::set<std::string> seen;
  auto take = [&](const std::string& AGUID) {
    // Keys come from the service: only a GUID reaches a read, and only once a search.
    if (!IsValidGUID(AGUID) || !seen.insert(Upper(AGUID)).second) return;
    guids.push_back(AGUID);
  };
  for (const std::string& guid : MatchedGUIDs(ADocs, APrefix, [&](const std::string& AError) {
         if (AList.Find("F_Exception")) return;
         auto folder = std::make_unique<ZEN_Folder>();
         folder->GUID = "Exception";
         folder->HRID = AError;
         AList.Put("F_Exception", folder.release());
       }))
    take(guid);
  if (AMore)
    for (const std::string& guid : *AMore) take(guid);
  TZEN_RequestHandlerClass handler = GetRequestHandlerByClass(AObjectClass);
  for (size_t from = 0; from < guids.size(); from += cReadBlock) {
    std::vector<std::string> block;
    for (size_t i = from; i < std::min(guids.size(), from + cReadBlock); ++i) block.push_back(guids[i]);
    PadGUIDList(block);
    ZEN_ObjectList objects(false);
    ZEN_GetResult read;
    handler->GetObjects(ARequest, TSqlCondition::In("GUID", std::move(block)), objects, read, 0, 0);
    if (!read.Success) {
      for (ZEN_Object* o : objects) delete o;
      continue;  // those hits stay without an object
    }
    for (ZEN_Object* o : objects) AList.Put(APrefix + o->GUID, o);
  }
}

void ProcessFolders(TActionRequest& ARequest, TSearchDocuments& ADocs, THitLists& AHits) {
  ProcessMatches(ARequest, ADocs, ZEN_Folder::Descriptor(), AHits.Folders, "F_", nullptr);
}

void ProcessItems(TActionRequest& ARequest, TSearchDocuments& ADocs, THitLists& AHits) {
  ProcessMatches(ARequest, ADocs, ZEN_Item::Descriptor(), AHits.Items, "I_", nullptr);
}

void ProcessRevisions(TActionRequest& ARequest, TSearchDocuments& ADocs, THitLists& AHits) {
  ProcessMatches(ARequest, ADocs, ZEN_ItemRevisionParameter::Descriptor(), AHits.Parameters, "P_", nullptr);
  ProcessMatches(ARequest, ADocs, ZEN_DataFile::Descriptor(), AHits.DataFiles, "D_", nullptr);
  std::vector<std::string> owners;
  for (ZEN_Object* o : AHits.Parameters.Owned)
    if (auto* p = dynamic_cast<ZEN_ItemRevisionParameter*>(o)) owners.push_back(p->ItemRevisionGUID);
  for (ZEN_Object* o : AHits.DataFiles.Owned)
    if (auto* f = dynamic_cast<ZEN_DataFile*>(o)) owners.push_back(f->OwnerGUID);
  ProcessMatches(ARequest, ADocs, ZEN_ItemRevision::Descriptor(), AHits.Revisions, "R_", &owners);
}

ZEN_Object* GetFolderByDocumentGUID(const THits& AFolders, const std::string& AID) {
  if (!AID.empty() && !StartsWithCI(AID, "F_")) return nullptr;
  if (ZEN_Object* f = AFolders.Find(AID)) return f;
  return AFolders.Find("F_Exception");
}

ZEN_Object* GetItemByDocumentGUID(const THits& AItems, const std::string& AID) {
  return StartsWithCI(AID, "I_") ? AItems.Find(AID) : nullptr;
}

ZEN_Object* GetRevisionByDocumentGUID(const THitLists& AHits, const std::string& AID) {
  if (StartsWithCI(AID, "R_")) return AHits.Revisions.Find(AID);
  if (StartsWithCI(AID, "P_")) {
    auto* p = dynamic_cast<ZEN_ItemRevisionParameter*>(AHits.Parameters.Find(AID));
    return p ? AHits.Revisions.Find("R_" + p->ItemRevisionGUID) : nullptr;
  }
  if (StartsWithCI(AID, "D_")) {
    auto* f = dynamic_cast<ZEN_DataFile*>(AHits.DataFiles.Find(AID));
    return f ? AHits.Revisions.Find("R_" + f->OwnerGUID) : nullptr;
  }
  return nullptr;
}

int32_t CountOf(const TSearchDocument& ADoc, int32_t ADefault) {
  TGeneralField* count = ADoc.Fields.GetFieldByFieldName("Count");
  return count ? StrToIntDef(count->Value, ADefault) : 0;
}

// AServiceCounts: the folder takes the hit count the service gave its document (a count
// over every document, so only for a caller who may read them all).
ZEN_Object* GetObjectByDocument(const THitLists& AHits, const TSearchDocument& ADoc, bool AServiceCounts = true) {
  const std::string key = KeyOf(ADoc);
  if (ZEN_Object* o = GetFolderByDocumentGUID(AHits.Folders, key)) {
    if (AServiceCounts && ADoc.Fields.GetFieldByFieldName("Count"))
      if (auto* folder = dynamic_cast<ZEN_Folder*>(o)) folder->FacetCount = CountOf(ADoc, -1);
    return o;
  }
  if (ZEN_Object* o = GetItemByDocumentGUID(AHits.Items, key)) return o;
  return GetRevisionByDocumentGUID(AHits, key);
}

// ---------------------------------------------------------------------------------------
// Hits for a caller who may not read everything.
//
// The service knows nothing of rights: its filters compare one field of a document with one
// value, and a document names neither an owner nor the trustees of its object (who may read
// an object is the access lists' business, kept by the security service). So the query
// cannot be restricted to the caller's objects; instead the server reads on through the
// service's hits, a block at a time from the first, asks the store which of the objects
// behind each block the caller may read, and counts the hits the caller may read. The
// caller's page is cut from those, so that the total, the facets and the pages agree
// whatever share of the hits belongs to others.
//
// What that costs is bounded. The store is asked once for each object, in one read per class
// of up to a block's GUIDs, which answers the GUIDs the caller may read under the same rules
// as a read of the objects (through the class's request handler: GetReadableRows) and
// nothing else of them (only the page is read in full afterwards); the owner a parameter or
// data file hangs on comes with it. The facets take the names and values of the parameters
// of the block's readable revisions in one read more, only when the search asks for facets. At most
// cMaxScannedHits hits of the service are read for one search: past that bound the figures
// count the hits read (and the log says so). The bound is one of work, never of time: a
// search answers the same figures on a quiet and on a loaded machine.

constexpr int32_t cScanBlock = 1024;
constexpr int32_t cMaxScannedHits = 64 * cScanBlock;

// Only a caller who administers every organisation (the local caller of an access control
// without organisations, the server itself) is given the service's own figures, counted over
// every organisation's documents. An administrator of an organisation is told what he may
// read, as anyone else.
// A facet the service counted, as a search answers it: its name, its total and one counter
// per value with its count (counts taken as 32-bit integers).
std::unique_ptr<ZEN_Facet> GetFacetByObject(const TFacet& Obj) {
  auto f = std::make_unique<ZEN_Facet>();
  f->FacetName = Obj.FacetName;
  f->HRID = Obj.FacetName;
  f->TotalHitCount = static_cast<int32_t>(Obj.TotalHitCount);
  for (const TFacetCounter* c : Obj.Counters) f->Counters.Add(new ZEN_FacetCounter(c->Value, static_cast<int32_t>(c->Count)));
  return f;
}

bool ReadsEveryHit(TActionRequest& ARequest) {
  return ARequest.AdministersEveryOrganisation();
}

// The counts of one facet over the readable revisions: revisions that have it, per value.
struct TFacetCounts {
  int32_t Revisions = 0;
  std::map<std::string, int32_t> Values;
};

struct TReadableHits {
  // The documents of the caller's page, one per object, in the service's order.
  TSearchDocuments Page;
  // Every readable object among the hits read.
  int32_t Total = 0;
  // The parameters of the readable revisions, by facet name (upper case).
  std::map<std::string, TFacetCounts> Facets;
  // The service's hits read.
  int32_t Scanned = 0;
};

std::unique_ptr<TSearchDocument> CopyDocument(const TSearchDocument& ADoc) {
  auto copy = std::make_unique<TSearchDocument>();
  copy->Score = ADoc.Score;
  for (const auto& field : ADoc.Fields) copy->Fields.AddField(field->Name, field->Value);
  return copy;
}

// The request's options while the hits are judged: no child lists and no user names; the
// caller's come back when the reading ends, however it ends.
class TJudgingOptions {
 public:
  explicit TJudgingOptions(TActionRequest& ARequest) : FOptions(ARequest.Options()), FSaved(FOptions.Save()) {
    FOptions.Clear();
    FOptions.AddOption(cOption_ExcludeUsers, "true");
  }
  ~TJudgingOptions() { FOptions.Restore(std::move(FSaved)); }
  TJudgingOptions(const TJudgingOptions&) = delete;
  TJudgingOptions& operator=(const TJudgingOptions&) = delete;

 private:
  TOptionList& FOptions;
  TOptionList::TSavedOptions FSaved;
};

// Adds the parameters of the revisions (read with the caller's rights, cReadBlock a read; their
// names and values only) to the facet counts: each revision counts once per facet it has.
void CountRevisionFacets(TActionRequest& ARequest, const std::vector<std::string>& ARevisions,
                         std::map<std::string, TFacetCounts>& AFacets) {
  TZEN_RequestHandlerClass handler = GetRequestHandlerByClass(ZEN_ItemRevisionParameter::Descriptor());
  std::map<std::string, std::set<std::string>> had;  // revision -> its facets counted
  for (size_t from = 0; from < ARevisions.size(); from += cReadBlock) {
    const size_t to = std::min(ARevisions.size(), from + cReadBlock);
    std::vector<std::string> block(ARevisions.begin() + static_cast<std::ptrdiff_t>(from),
                                   ARevisions.begin() + static_cast<std::ptrdiff_t>(to));
    PadGUIDList(block);
    TReadableRows parameters;
    ZEN_GetResult read;
    handler->GetReadableRows(ARequest, TSqlCondition::In("ItemRevisionGUID", std::move(block)),
                             {"ItemRevisionGUID", "HRID", "ParameterValue"}, parameters, read);
    if (!read.Success) continue;  // those revisions count without facets
    for (const TReadableRow& p : parameters) {
      const std::string facet = Upper(EncodeParamName(p.Values[1]) + std::string(c_facet_suffix));
      TFacetCounts& counts = AFacets[facet];
      ++counts.Values[p.Values[2]];
      if (had[Upper(p.Values[0])].insert(facet).second) ++counts.Revisions;
    }
  }
}

// What a search knows of the objects behind the hits it has read: which of them the caller
// may read, and the revision each readable parameter or data file hangs on.
struct THitJudgement {
  // Asked of the store already: prefix and upper-case GUID ("R_<GUID>").
  std::set<std::string> Asked;
  // Readable: prefix and upper-case GUID.
  std::set<std::string> Readable;
  // Of a readable parameter or data file ("P_<GUID>", "D_<GUID>"): its revision's GUID.
  std::map<std::string, std::string> Owner;
  // The block read last reported the service's error (the pseudo folder of the answer).
  bool ErrorFolder = false;
};

// Asks the store which of the objects of the class behind the documents whose key begins
// with APrefix (and the GUIDs of AMore) the caller may read, cReadBlock a read, each object
// once a search; AOwnerColumn, when given, names the column of the revision the rows hang on.
// The GUIDs newly found readable are appended to ANew.
void JudgeMatches(TActionRequest& ARequest, TSearchDocuments& ADocs, TZEN_Class AObjectClass, const std::string& APrefix,
                  const std::string& AOwnerColumn, const std::vector<std::string>* AMore, THitJudgement& AJudgement,
                  std::vector<std::string>* ANew = nullptr) {
  std::vector<std::string> guids;
  auto take = [&](const std::string& AGUID) {
    // Keys come from the service: only a GUID reaches a read, and only once a search.
    if (IsValidGUID(AGUID) && AJudgement.Asked.insert(APrefix + Upper(AGUID)).second) guids.push_back(AGUID);
  };
  for (const std::string& guid : MatchedGUIDs(ADocs, APrefix, [&](const std::string&) { AJudgement.ErrorFolder = true; }))
    take(guid);
  if (AMore)
    for (const std::string& guid : *AMore) take(guid);
  TZEN_RequestHandlerClass handler = GetRequestHandlerByClass(AObjectClass);
  std::vector<std::string> columns;
  if (!AOwnerColumn.empty()) columns.push_back(AOwnerColumn);
  for (size_t from = 0; from < guids.size(); from += cReadBlock) {
    std::vector<std::string> block(guids.begin() + static_cast<std::ptrdiff_t>(from),
                                   guids.begin() + static_cast<std::ptrdiff_t>(std::min(guids.size(), from + cReadBlock)));
    PadGUIDList(block);
    TReadableRows rows;
    ZEN_GetResult read;
    handler->GetReadableRows(ARequest, TSqlCondition::In("GUID", std::move(block)), columns, rows, read);
    if (!read.Success) continue;  // those hits stay unreadable
    for (const TReadableRow& row : rows) {
      const std::string key = APrefix + Upper(Trim(row.GUID));
      if (!AJudgement.Readable.insert(key).second) continue;
      if (!AOwnerColumn.empty()) AJudgement.Owner[key] = Upper(Trim(row.Values[0]));
      if (ANew) ANew->push_back(Trim(row.GUID));
    }
  }
}

// The object a document stands for among the readable ones, as GetObjectByDocument finds it
// among the objects read ("ZEN_Folder_<GUID>", "ZEN_Item_<GUID>", "ZEN_ItemRevision_<GUID>",
// the pseudo folder of the service's error as "ZEN_Folder_EXCEPTION"); empty: none.
std::string ReadableObjectOf(const THitJudgement& AJudgement, const TSearchDocument& ADoc) {
  const std::string key = Upper(KeyOf(ADoc));
  if (key.empty() || StartsWithCI(key, "F_")) {
    if (!key.empty() && AJudgement.Readable.contains(key)) return "ZEN_Folder_" + key.substr(2);
    return AJudgement.ErrorFolder ? "ZEN_Folder_EXCEPTION" : std::string();
  }
  if (StartsWithCI(key, "I_")) return AJudgement.Readable.contains(key) ? "ZEN_Item_" + key.substr(2) : std::string();
  if (StartsWithCI(key, "R_"))
    return AJudgement.Readable.contains(key) ? "ZEN_ItemRevision_" + key.substr(2) : std::string();
  if (StartsWithCI(key, "P_") || StartsWithCI(key, "D_")) {
    const auto owner = AJudgement.Owner.find(key);
    if (owner != AJudgement.Owner.end() && AJudgement.Readable.contains("R_" + owner->second))
      return "ZEN_ItemRevision_" + owner->second;
  }
  return {};
}

// The classes a search reads the objects of.
struct TSearchedClasses {
  bool Folders = true, Items = true, Revisions = true;
};

// AReadBlock (block number, documents): the service's hits of that block of cScanBlock, and
// the service's total. AClasses: the classes whose objects the hits stand for. AFacets: the
// facets are counted. The caller's page: ACount readable hits from the AFirst-th (0: the
// first) on; ACount 0 or less: every one from it on.
void ReadReadableHits(TActionRequest& ARequest, const std::function<int32_t(int32_t, TSearchDocuments&)>& AReadBlock,
                      TSearchedClasses AClasses, bool AFacets, int64_t AFirst, int32_t ACount, TReadableHits& AHits) {
  const int64_t first = std::max<int64_t>(AFirst, 0);
  const auto started = std::chrono::steady_clock::now();
  const TJudgingOptions judging(ARequest);
  std::set<std::string> counted;
  THitJudgement judgement;
  int32_t total = 0;
  for (int32_t block = 0;; ++block) {
    if (AHits.Scanned >= cMaxScannedHits) break;
    TSearchDocuments docs;
    total = AReadBlock(block, docs);
    // The pseudo folder of the service's error stands for the hits of its own block.
    judgement.ErrorFolder = false;
    std::vector<std::string> revisions;  // newly readable
    if (AClasses.Folders) JudgeMatches(ARequest, docs, ZEN_Folder::Descriptor(), "F_", "", nullptr, judgement);
    if (AClasses.Items) JudgeMatches(ARequest, docs, ZEN_Item::Descriptor(), "I_", "", nullptr, judgement);
    if (AClasses.Revisions) {
      std::vector<std::string> parameters, files;
      JudgeMatches(ARequest, docs, ZEN_ItemRevisionParameter::Descriptor(), "P_", "ItemRevisionGUID", nullptr, judgement,
                   &parameters);
      JudgeMatches(ARequest, docs, ZEN_DataFile::Descriptor(), "D_", "OwnerGUID", nullptr, judgement, &files);
      std::vector<std::string> owners;
      for (const std::string& p : parameters) owners.push_back(judgement.Owner["P_" + Upper(p)]);
      for (const std::string& f : files) owners.push_back(judgement.Owner["D_" + Upper(f)]);
      JudgeMatches(ARequest, docs, ZEN_ItemRevision::Descriptor(), "R_", "", &owners, judgement, &revisions);
    }
    for (const auto& doc : docs) {
      const std::string object = ReadableObjectOf(judgement, *doc);
      if (object.empty() || !counted.insert(object).second) continue;
      const int64_t at = AHits.Total++;
      if (at >= first && (ACount <= 0 || at < first + ACount)) AHits.Page.Add(CopyDocument(*doc));
    }
    if (AFacets) CountRevisionFacets(ARequest, revisions, AHits.Facets);
    AHits.Scanned += docs.Count();
    if (docs.Count() < cScanBlock || AHits.Scanned >= total) return;
  }
  Logger().Warn(Format("A search for a caller who may not read everything read %d of the service's %d hits in %d ms; "
                       "its figures count the hits read",
                       AHits.Scanned, total,
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count())));
}

std::string LastStateChangeNote(const ZEN_ItemRevision& ARevision) {
  const ZEN_LifeCycleStateChange* latest = nullptr;
  for (ZEN_LifeCycleStateChange* c : ARevision.StateChanges)
    if (c && (!latest || c->CreatedAt >= latest->CreatedAt)) latest = c;
  return latest ? latest->Note : std::string();
}

// The objects and facets a full-text search found, in answer order; the hit lists own the
// objects, AOwned the facets and the virtual folder.
struct TMatches {
  THitLists Hits;
  ZEN_ObjectList Owned{true};
  std::vector<ZEN_Object*> Items;
  bool Contains(const ZEN_Object* o) const { return std::find(Items.begin(), Items.end(), o) != Items.end(); }
};

void AppendAllFolders(TActionRequest& ARequest, TMatches& AMatches, int32_t ASum) {
  ZEN_ObjectList virtualFolder(false);
  AddAllFolders(ARequest, virtualFolder, ASum);
  for (ZEN_Object* o : virtualFolder) {
    AMatches.Owned.Add(o);
    AMatches.Items.push_back(o);
  }
}

int32_t QuarnSearchImpl(TActionRequest& ARequest, const std::string& Query, ZEN_SearchScope& Scope,
                        TMatches& AMatches, ZEN_Result& AMethodResult) {
  return WithContext("_QuarnSearch.QuarnSearchImpl", [&]() -> int32_t {
    const std::shared_ptr<TQuarnSearch> index = QuarnSearchIndex();
    if (!CheckIndex(index, AMethodResult)) return 0;
    if (!Scope.Folders && !Scope.Items && !Scope.ItemRevisions) {
      AMethodResult.SetError(std::string(cSearchInvalidScope));
      return 0;
    }
    if (!ValidateSearchOperation(ARequest, cOperation_SearchQuarn, TAccessControl_ModeSet{eAccessControlMode_Read},
                                 AMethodResult))
      return 0;
    TFacetList facets(true);
    // The service counts every document it holds. A caller who may not read everything gets
    // figures made only of the hits it may read, over all the hits (ReadReadableHits), and
    // no figure that cannot be made so.
    const bool restricted = !ReadsEveryHit(ARequest);
    auto readObjects = [&](TSearchDocuments& ADocs, THitLists& AHits) {
      if (Scope.Folders) ProcessFolders(ARequest, ADocs, AHits);
      if (Scope.Items) ProcessItems(ARequest, ADocs, AHits);
      if (Scope.ItemRevisions) ProcessRevisions(ARequest, ADocs, AHits);
    };
    int32_t total = 0;
    TReadableHits readable;
    TSearchDocuments queried;
    if (restricted) {
      // The facets the service counted come with the first block; the flags it answered
      // then are the search's.
      bool catOnly = false, noFacetRecalc = false;
      const TSearchPage page = ScopePage(Scope);
      ReadReadableHits(
          ARequest,
          [&](int32_t ABlock, TSearchDocuments& ADocs) {
            const TSearchPage block{ABlock, cScanBlock};
            const int32_t blockTotal = index->ExecuteQuery(
                ARequest, Query, ADocs, ABlock == 0 && Scope.GroupAware ? &facets : nullptr, Scope, &block);
            if (Scope.SearchOptions) {
              if (ABlock == 0) {
                catOnly = Scope.SearchOptions->CatOnly;
                noFacetRecalc = Scope.SearchOptions->NoFacetRecalc;
              }
              Scope.SearchOptions->CatOnly = catOnly;
              Scope.SearchOptions->NoFacetRecalc = noFacetRecalc;
            }
            return blockTotal;
          },
          TSearchedClasses{Scope.Folders, Scope.Items, Scope.ItemRevisions}, Scope.GroupAware,
          static_cast<int64_t>(std::max(page.Index, 0)) * std::max(page.Size, 0), page.Size, readable);
      total = readable.Total;
    } else {
      total = index->ExecuteQuery(ARequest, Query, queried, Scope.GroupAware ? &facets : nullptr, Scope);
    }
    TSearchDocuments& docs = restricted ? readable.Page : queried;
    readObjects(docs, AMatches.Hits);
    const bool catOnly = Scope.SearchOptions && Scope.SearchOptions->CatOnly;
    int32_t sum = 0;
    if (Scope.SeparateResults) {
      if (Scope.Folders) {
        for (const auto& doc : docs) {
          ZEN_Object* f = GetFolderByDocumentGUID(AMatches.Hits.Folders, KeyOf(*doc));
          if (f) AMatches.Items.push_back(f);
          sum += restricted ? (f ? 1 : 0) : CountOf(*doc, 0);
        }
        if (catOnly && docs.Count() > 0) AppendAllFolders(ARequest, AMatches, sum);
      }
      if (Scope.Items)
        for (const auto& doc : docs)
          if (ZEN_Object* i = GetItemByDocumentGUID(AMatches.Hits.Items, KeyOf(*doc))) AMatches.Items.push_back(i);
      if (Scope.ItemRevisions)
        for (const auto& doc : docs)
          if (ZEN_Object* r = GetRevisionByDocumentGUID(AMatches.Hits, KeyOf(*doc)); r && !AMatches.Contains(r))
            AMatches.Items.push_back(r);
    } else {
      for (const auto& doc : docs) {
        ZEN_Object* o = GetObjectByDocument(AMatches.Hits, *doc, !restricted);
        if (o && !AMatches.Contains(o)) AMatches.Items.push_back(o);
        sum += restricted ? (o ? 1 : 0) : CountOf(*doc, 0);
      }
      if (catOnly && docs.Count() > 0) AppendAllFolders(ARequest, AMatches, sum);
    }
    for (TFacet* facet : facets) {
      auto f = std::make_unique<ZEN_Facet>();
      f->FacetName = facet->FacetName;
      f->HRID = facet->FacetName;
      if (restricted) {
        // Counted over the parameters of every revision the caller may read among the hits;
        // a facet none of them has is left out.
        auto counts = readable.Facets.find(Upper(facet->FacetName));
        if (counts == readable.Facets.end()) continue;
        f->TotalHitCount = counts->second.Revisions;
        for (const auto& [value, count] : counts->second.Values) f->Counters.Add(new ZEN_FacetCounter(value, count));
      } else {
        f = GetFacetByObject(*facet);
      }
      AMatches.Items.push_back(f.get());
      AMatches.Owned.Add(f.release());
    }
    if (AMatches.Items.empty())
      AMethodResult.SetError(std::string(cSearchNoResults));
    else
      AMethodResult.Success = true;
    return total;
  });
}

// The parameter names of the index that a caller who may not read everything is told: the
// server's own fields, and those of parameters (of revisions or folders) the caller may read.
// The index names every parameter of every organisation.
void KeepReadableParameterNames(TActionRequest& ARequest, TStringList& ANames) {
  if (ReadsEveryHit(ARequest)) return;
  TStringList kept;
  for (int i = 0; i < ANames.Count(); ++i) {
    const std::string parameter = ParameterOfField(ANames[i]);
    bool readable = parameter.empty();
    for (TZEN_Class cls : {ZEN_ItemRevisionParameter::Descriptor(), ZEN_FolderParameter::Descriptor()}) {
      if (readable) break;
      ZEN_GetResult counted;
      readable = GetCountImplementation(cls, ARequest, TSqlCondition::Equal("HRID", parameter), counted) > 0;
    }
    if (readable) kept.Add(ANames[i]);
  }
  ANames.Assign(kept);
}

}  // namespace

std::unique_ptr<ZEN_SearchItem> ObjectToSearchItem(const ZEN_Object& AObject, bool ParamAware) {
  auto item = std::make_unique<ZEN_SearchItem>();
  AObject.CopyTo(*item);
  item->ObjectClass = AObject.ObjectName();
  TStringList& p = item->Parameters;
  auto line = [&](std::string_view AName, const std::string& AValue) { p.Add(std::string(AName) + "=" + AValue); };
  if (const auto* facet = dynamic_cast<const ZEN_Facet*>(&AObject)) {
    item->HRID = facet->FacetName;
    line("TotalHitCount", std::to_string(facet->TotalHitCount));
    line("Counters.Count", std::to_string(facet->Counters.size()));
    for (int i = 0; i < facet->Counters.size(); ++i) {
      const ZEN_FacetCounter* c = facet->Counters[i];
      line("FC." + std::to_string(i) + ".Value", c->Value);
      line("FC." + std::to_string(i) + ".HitCount", std::to_string(c->HitCount));
    }
  } else if (const auto* folder = dynamic_cast<const ZEN_Folder*>(&AObject)) {
    line("Description", folder->Description);
    line("SharedName", folder->SharedName);
    line("IsShared", BoolText(folder->IsShared));
    line("FolderTypeGUID", folder->FolderTypeGUID);
    line("ParentFolderGUID", folder->ParentFolderGUID);
    line("AccessRights", std::to_string(folder->AccessRights));
    if (folder->FacetCount >= 0) line("FacetCount", std::to_string(folder->FacetCount));
  } else if (const auto* it = dynamic_cast<const ZEN_Item*>(&AObject)) {
    const ZEN_ItemRevision* last = it->Revisions.size() > 0 ? it->Revisions[it->Revisions.size() - 1] : nullptr;
    std::string description = it->Description;
    if (description.empty() && last) description = last->Description;
    line("Description", description);
    line("Comment", last ? last->Comment : std::string());
    line("FolderGUID", it->FolderGUID);
    line("LifeCycleDefinitionGUID", it->LifeCycleDefinitionGUID);
    line("RevisionNamingSchemeGUID", it->RevisionNamingSchemeGUID);
    line("ContentTypeGUID", it->ContentTypeGUID);
    line("AccessRights", std::to_string(it->AccessRights));
  } else if (const auto* r = dynamic_cast<const ZEN_ItemRevision*>(&AObject)) {
    line("RevisionId", r->RevisionId);
    line("AncestorItemRevisionGUID", r->AncestorItemRevisionGUID);
    line("Description", r->Description);
    line("Comment", r->Comment);
    line("LifeCycleStateGUID", r->LifeCycleStateGUID);
    line("ReleaseDate", NotZeroDateTimeToStr(r->ReleaseDate));
    line("ContentTypeGUID", r->ContentTypeGUID);
    line("ItemGUID", r->ItemGUID);
    line("ItemHRID", r->ItemHRID);
    line("ItemDescription", r->ItemDescription);
    line("FolderGUID", r->FolderGUID);
    line("ReleaseNote", LastStateChangeNote(*r));
    line("AccessRights", std::to_string(r->AccessRights));
    if (ParamAware) {
      line("RP_COUNT", std::to_string(r->RevisionParameters.size()));
      for (int i = 0; i < r->RevisionParameters.size(); ++i) {
        const ZEN_ItemRevisionParameter* rp = r->RevisionParameters[i];
        line("RP_" + std::to_string(i), EncodeParamName(rp->HRID) + ":" + rp->ParameterValue);
      }
    }
  }
  return item;
}

void API_QuarnSearch(TActionRequest& ARequest, const std::string& Query, ZEN_SearchScope& Scope,
                     ZEN_SearchResult& AMethodResult) {
  WithContext("_QuarnSearch.API_QuarnSearch", [&] {
    AMethodResult.Clear();
    TOptionList& options = ARequest.Options();
    options.Clear();
    if (!Scope.IncludeUserNames) options.AddOption(cOption_ExcludeUsers, "true");
    if (Scope.Items) options.AddOption(std::string(cOption_Include) + "ItemRevisions", "true");
    if (Scope.ItemRevisions) options.AddOption(std::string(cOption_Include) + "ItemRevisionParameters", "true");
    TMatches matches;
    AMethodResult.TotalHits = QuarnSearchImpl(ARequest, Query, Scope, matches, AMethodResult);
    if (AMethodResult.Success) {
      // MaxOccurrences N admits N objects (0: none); facets are always kept.
      int32_t admitted = 0;
      for (ZEN_Object* o : matches.Items) {
        const bool isFacet = dynamic_cast<ZEN_Facet*>(o) != nullptr;
        if (!isFacet) {
          if (admitted >= Scope.MaxOccurrences) continue;
          ++admitted;
        }
        AMethodResult.SearchItems.Add(ObjectToSearchItem(*o, Scope.GroupAware).release());
      }
    }
    if (Scope.SearchOptions) {
      AMethodResult.CatOnly = Scope.SearchOptions->CatOnly;
      AMethodResult.NoFacetRecalc = Scope.SearchOptions->NoFacetRecalc;
    }
  });
}

void API_QuarnRawSearch(TActionRequest& ARequest, const ZEN_SearchCondition& Query, const std::string& SearchOrder,
                        int32_t Offset, int32_t PageSize, ZEN_RawSearchResult& AMethodResult) {
  WithContext("_QuarnSearch.API_QuarnRawSearch", [&] {
    const std::shared_ptr<TQuarnSearch> index = QuarnSearchIndex();
    if (!CheckIndex(index, AMethodResult)) return;
    if (!ValidateSearchOperation(ARequest, cOperation_SearchQuarn, TAccessControl_ModeSet{eAccessControlMode_Read},
                                 AMethodResult))
      return;
    auto readObjects = [&](TSearchDocuments& ADocs, THitLists& AHits) {
      ProcessFolders(ARequest, ADocs, AHits);
      ProcessItems(ARequest, ADocs, AHits);
      ProcessRevisions(ARequest, ADocs, AHits);
    };
    // A caller who may not read everything is told only of the hits it may read: its page
    // is cut from those, and the total counts them all (ReadReadableHits).
    const bool restricted = !ReadsEveryHit(ARequest);
    TSearchDocuments queried;
    TReadableHits readable;
    if (restricted) {
      ReadReadableHits(
          ARequest,
          [&](int32_t ABlock, TSearchDocuments& ADocs) {
            return index->ExecuteRawQuery(Query, SearchOrder, ABlock * cScanBlock, cScanBlock, ADocs);
          },
          TSearchedClasses{}, false, Offset, PageSize, readable);
      AMethodResult.TotalHits = readable.Total;
    } else {
      AMethodResult.TotalHits =
          index->ExecuteRawQuery(Query, SearchOrder, std::max(Offset, 0), std::max(PageSize, 0), queried);
    }
    TSearchDocuments& docs = restricted ? readable.Page : queried;
    THitLists hits;
    readObjects(docs, hits);
    std::set<std::string> made;
    for (const auto& doc : docs) {
      ZEN_Object* o = GetObjectByDocument(hits, *doc, !restricted);
      if (!o || !made.insert(Upper(o->GUID)).second) continue;
      AMethodResult.SearchItems.Add(ObjectToSearchItem(*o, true).release());
    }
    if (AMethodResult.TotalHits >= 1 && AMethodResult.SearchItems.size() > 0)
      AMethodResult.Success = true;
    else
      AMethodResult.SetError(std::string(cSearchNoResults));
  });
}

void API_QuarnRawSearchParameters(TActionRequest& ARequest, const ZEN_SearchCondition& Query,
                                  ZEN_RawSearchParametersResult& AMethodResult) {
  WithContext("_QuarnSearch.API_QuarnRawSearchParameters", [&] {
    if (!ValidateSearchOperation(ARequest, cOperation_SearchQuarn, TAccessControl_ModeSet{eAccessControlMode_Read},
                                 AMethodResult))
      return;
    const std::shared_ptr<TQuarnSearch> index = QuarnSearchIndex();
    if (!index) {
      AMethodResult.SetError(std::string(cSearchUninitialized));
      return;
    }
    index->ExecuteRawQueryParameters(Query, AMethodResult.Items);
    KeepReadableParameterNames(ARequest, AMethodResult.Items);
  });
}

void API_QuarnSuggest(TActionRequest& /*ARequest*/, const std::string& /*Query*/, ZEN_SuggestResult& AMethodResult) {
  WithContext("_QuarnSearch.QuarnSuggestImpl", [&] {
    AMethodResult.Clear();
    TStringList suggestions;  // nothing suggests yet
    if (suggestions.Count() == 0) {
      AMethodResult.SetError(std::string(cSearchNoResults));
      return;
    }
    AMethodResult.Success = true;
    for (int i = 0; i < suggestions.Count(); ++i) AMethodResult.Suggestions.Add(suggestions[i]);
  });
}

void API_RequestAllParameterNames(TActionRequest& ARequest, ZEN_ParameterMetadataList& ParamNames,
                                  ZEN_GetResult& WebResult) {
  if (!ValidateSearchOperation(ARequest, cOperation_ParamNames, TAccessControl_ModeSet{eAccessControlMode_Read},
                               WebResult))
    return;
  const std::shared_ptr<TQuarnSearch> index = QuarnSearchIndex();
  if (index) {
    TFacetList facets(true);
    index->ExecuteSearchFetchAllParams(&facets);
    TStringList names;
    for (TFacet* facet : facets) names.Add(facet->FacetName);
    KeepReadableParameterNames(ARequest, names);
    for (int i = 0; i < names.Count(); ++i) {
      auto* row = new ZEN_ParameterMetadata();
      row->ParameterHRID = names[i];
      ParamNames.Add(row);
    }
  }
  WebResult.Success = true;
  WebResult.Message = "OK";
}

void API_UpdateParametersMetadata(TActionRequest& ARequest, const ZEN_ParameterMetadataList& ParamsMetadata,
                                  ZEN_EditResultList& WebResult) {
  if (!ValidateSearchOperation(ARequest, cOperation_UpdateParams,
                               TAccessControl_ModeSet{eAccessControlMode_Read, eAccessControlMode_Create,
                                                      eAccessControlMode_Update, eAccessControlMode_Delete},
                               WebResult))
    return;
  // Every stored page, not only the first.
  ZEN_ObjectList stored(true);
  std::string cursor;
  for (int page = 0; page < 100000; ++page) {
    ZEN_ObjectList rows(false);
    ZEN_GetResult read;
    GetImplementation(ZEN_ParameterMetadata::Descriptor(), ARequest, cursor, "", rows, read, cMetadataPage);
    for (ZEN_Object* o : rows) stored.Add(o);
    if (!read.Success) {
      WebResult.SetError(read.Message, read.Failure);
      return;
    }
    if (!read.MoreDataAvailable || read.OutputCursor.empty() || read.OutputCursor == cursor) break;
    cursor = read.OutputCursor;
  }
  std::set<std::string> storedGUIDs, matched;
  for (ZEN_Object* o : stored) storedGUIDs.insert(Upper(Trim(o->GUID)));
  ZEN_ObjectList toUpdate(ZEN_ParameterMetadata::StaticClassInfo(), true);
  ZEN_ObjectList toAdd(ZEN_ParameterMetadata::StaticClassInfo(), true);
  for (ZEN_ParameterMetadata* sent : ParamsMetadata) {
    if (!sent) continue;
    auto copy = std::make_unique<ZEN_ParameterMetadata>();
    sent->CopyTo(*copy);
    const std::string guid = Upper(Trim(copy->GUID));
    if (!guid.empty() && storedGUIDs.count(guid)) {
      matched.insert(guid);
      toUpdate.Add(copy.release());
    } else {
      toAdd.Add(copy.release());
    }
  }
  StringList toDelete;
  for (ZEN_Object* o : stored)
    if (!matched.count(Upper(Trim(o->GUID)))) toDelete.Add(o->GUID);
  ZEN_EditResultList updated, added, deleted;
  if (toUpdate.size() > 0) UpdateImplementation(ZEN_ParameterMetadata::Descriptor(), ARequest, toUpdate, updated);
  if (toAdd.size() > 0) AddImplementation(ZEN_ParameterMetadata::Descriptor(), ARequest, toAdd, added);
  if (toDelete.Count() > 0) DeleteImplementation(ZEN_ParameterMetadata::Descriptor(), ARequest, toDelete, deleted);
  // Each row's outcome travels in its own result; the call's success and message stay as the
  // validation set them, whatever became of the rows.
  for (const ZEN_EditResultList* list : {&added, &updated, &deleted})
    for (ZEN_EditResult* r : list->Results) {
      auto* copy = new ZEN_EditResult();
      r->CopyTo(*copy);
      WebResult.Results.Add(copy);
    }
}

// ---------------------------------------------------------------------------------------
// "SearchTypesExport": publishes the three condition classes.

namespace {

class SearchTypesExport : public WebMethod {
 public:
  using WebMethod::WebMethod;
  const char* ClassName() const override { return "SearchTypesExport"; }
  ZEN_SearchConditionWildcardQuery* SearchConditionWildcardQuery = nullptr;
  ZEN_SearchConditionStrictQuery* SearchConditionStrictQuery = nullptr;
  ZEN_SearchConditionBooleanQuery* SearchConditionBooleanQuery = nullptr;
};

struct TSearchTypes {
  ZEN_SearchConditionWildcardQuery Wildcard;
  ZEN_SearchConditionStrictQuery Strict;
  ZEN_SearchConditionBooleanQuery Boolean;
  void Run(TCustomObjectServer& AServer) {
    SearchTypesExport method(&AServer);
    method.SearchConditionWildcardQuery = &Wildcard;
    method.SearchConditionStrictQuery = &Strict;
    method.SearchConditionBooleanQuery = &Boolean;
    method.DoExecute();
  }
};

void SearchTypesExportSOAP(TUnitStub& /*AStub*/, TSoapServer& AServer) {
  TSearchTypes types;
  types.Run(AServer);
  TSerializer& out = *AServer.ResponseSerializer();
  out.WriteObject("SearchConditionWildcardQuery", &types.Wildcard);
  out.WriteObject("SearchConditionStrictQuery", &types.Strict);
  out.WriteObject("SearchConditionBooleanQuery", &types.Boolean);
}

std::unique_ptr<TJSONObject> SearchTypesExportJSON(TJSONServer& AServer) {
  TSearchTypes types;
  types.Run(AServer);
  auto answer = std::make_unique<TJSONObject>();
  answer->Add("SearchConditionWildcardQuery", CreateJSONObject(&types.Wildcard));
  answer->Add("SearchConditionStrictQuery", CreateJSONObject(&types.Strict));
  answer->Add("SearchConditionBooleanQuery", CreateJSONObject(&types.Boolean));
  return answer;
}

class __pvx_SearchClient : public TUnitStub {
 public:
  __pvx_SearchClient() : TUnitStub("_pvx_SearchClient") { PublishMethod("SearchTypesExport_", &SearchTypesExportSOAP); }
};

}  // namespace

void RegisterSearchTypesExport() {
  static const bool registered = [] {
    StubManager().RegisterUnitStub(std::make_unique<__pvx_SearchClient>());
    JSONMethods().RegisterJSONWebMethod("SearchTypesExport", &SearchTypesExportJSON);
    return true;
  }();
  (void)registered;
}

}  // namespace quarn
