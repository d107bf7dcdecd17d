// The product's full-text index on the outside search service: its field names, document
// keys and schema, and how a user's query text and search scope become a service query.
//
// Every field name is a base name followed by one of two 32-character suffixes that tell the
// service how to treat it: c_noFacet_suffix (searched or stored, never a facet) or
// c_facet_suffix (may be counted as a facet). A document's key is a class prefix ("F_",
// "I_", "R_", "P_", "D_", else "U") followed by the object's GUID.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "data/zen_Objects.h"
#include "domain/SearchIndexHooks.h"
#include "services/QuarnSearchQueue.h"
#include "services/pvx_SearchClient.h"

namespace quarn {

class TActionRequest;
class ZEN_SearchScope;

inline constexpr std::string_view c_noFacet_suffix = "C623975962814A5FAAD7FA1CD85DA0DB";
inline constexpr std::string_view c_facet_suffix = "DD420E8DDD8B445E911A0601BB2B6D53";
// The key field: "Id" + c_noFacet_suffix.
inline constexpr std::string_view cQuarnSearchKeyField = "IdC623975962814A5FAAD7FA1CD85DA0DB";
// The application name sent with queries, and the names of the search operations.
inline constexpr std::string_view cAppName = "Quarn";
inline constexpr std::string_view cOperation_SearchQuarn = "ZEN_SearchQuarn";
inline constexpr std::string_view cOperation_ParamNames = "ZEN_ParamNames";
inline constexpr std::string_view cOperation_UpdateParams = "ZEN_UpdateParamsMetadata";
// Characters taken off the front of a query word, and the characters that end one.
inline constexpr std::string_view cRestrictedStartChar = "():";
inline constexpr std::string_view cDelimiters = " ():";

// `ABase` with the suffix of a facet field or of a plain one.
std::string FacetField(std::string_view ABase);
std::string NoFacetField(std::string_view ABase);

// The key prefix of the object's class (subclasses included): ZEN_Folder "F_", ZEN_Item
// "I_", ZEN_ItemRevision "R_", ZEN_ItemRevisionParameter "P_", ZEN_DataFile "D_", else "U".
std::string GetPrefix(const ZEN_Object& AObject);
// The document key of an object: its prefix and its GUID.
std::string DocumentKey(const ZEN_Object& AObject);

// A parameter name as a field base name: each space and ASCII punctuation character (the
// underscore too) becomes "_" and its code in two upper-case hexadecimal digits ("Part No."
// gives "Part_20No_2E").
std::string EncodeParamName(std::string_view ParamName);
// The parameter an index field stands for: the field's name without its suffix, each "_XX"
// decoded ("Part_20No_2E" gives "Part No."; EncodeParamName the other way); "" for a field
// the server writes for every document (HRID, Description, LatestRevision, ... : the fields
// of DefineQuarnIndexSchema and the facets BuildDocument writes).
std::string ParameterOfField(std::string_view AField);

// The index's fields, in order, the key first (all text).
void DefineQuarnIndexSchema(TIndexSchema& ASchema);

// The last element of a folder path ("Root\Sub\" gives "Sub"; "" for "").
std::string LastPathElement(std::string_view APath);

// Takes the next token off the front of `AText` (see QueryFromText) and drops the character
// that ended it and the delimiters after it.
std::string GetNextToken(std::string& AText);
// An unquoted word: leading restricted characters removed while more than one character
// remains, and "*" appended unless it ends with one; "" stays "".
std::string CleanupToken(std::string_view AToken);
// The service query of a user's text: its tokens, each unquoted word cleaned up, separated
// by one space. A phrase in double quotes passes as typed (a doubled quote stays inside it).
// "abc (def)" gives "abc* def*"; a text of delimiters only gives "".
std::string QueryFromText(std::string_view AText);

// The filters of a scope's SearchFilter lines (name=value; a line without "=" is a name
// with an empty value), and its sort: "<Score>" descending, then each SearchOrder line
// (ascending exactly for "asc", any case), or "<Score>" descending again when there is none.
void ScopeFilters(const ZEN_SearchScope& AScope, TGeneralFields& AFilters);
void ScopeSortFields(const ZEN_SearchScope& AScope, TSortFields& ASortFields);

// A page of a user's query: its index and its size (0 or less: every hit from the page's
// start on).
struct TSearchPage {
  int32_t Index = 0;
  int32_t Size = 0;
};
// The page a scope asks for: with SearchOptions and GroupAware the options' PageIndex and
// PageSize, otherwise the first MaxOccurrences hits.
TSearchPage ScopePage(const ZEN_SearchScope& AScope);


// ---------------------------------------------------------------------------------------
// The product's index.

struct TQuarnSearchSettings {
  // Where the completion marker of the full indexing and the pending keys of a shut-down
  // are kept; empty: nowhere (an existing index then counts as filled).
  std::string DataFolder;
  std::chrono::milliseconds FirstPause{std::chrono::seconds(60)};
  std::chrono::milliseconds LongestPause{std::chrono::minutes(10)};
  size_t QueueCap = 100000;
  // Objects a page of the full indexing reads.
  int ReadPageSize = 5000;
};

// The index of folders, items, item revisions, their parameters and data files. Made and
// started once at start-up (InitQuarnSearch); installed as the handlers' index, so that
// each stored change is queued for the service. Documents are built on the reporting
// thread with its request; the names and folders they need come from caches filled
// through the index's own request (rights of one caller never shape what all see).
// Changes inside a transaction are queued when the outermost transaction commits and
// dropped when it rolls back.
class TQuarnSearch : public TSearchIndex,
                     public TSearchIndex_Abstract,
                     public std::enable_shared_from_this<TQuarnSearch> {
 public:
  TQuarnSearch(std::string SearchIndexName, std::string AppTypes, TQuarnSearchSettings ASettings = {});
  ~TQuarnSearch() override;

  // Queues again the keys a previous shut-down left, then starts the creation thread.
  void Start();
  // Ends the creation and queue threads at once and joins them; pending keys go to the
  // data folder. Idempotent.
  void Stop();

  // The handlers' entry points. An update is UpdateObject2, a removal followed by an
  // addition; UpdateObject is the hooks' name for it.
  void AddObject(TActionRequest& ARequest, const ZEN_Object& AObject) override;
  void UpdateObject2(TActionRequest& ARequest, const ZEN_Object& AObject);
  void UpdateObject(TActionRequest& ARequest, const ZEN_Object& AObject) override;
  void DeleteObject(TActionRequest& ARequest, const ZEN_Object& AObject) override;

  // The document of one object, built through ARequest.
  void IndexObject(TActionRequest& ARequest, const ZEN_Object& AObject, TIndexedDocument& ADocument);
  // Every object of the class (filter: none when empty), in pages of 500, into ADocuments;
  // the number read.
  int IndexObjects(TZEN_Class AObjectClass, TIndexedDocuments& ADocuments, const std::string& AFilter);
  // "Root\Sub\" for the folder Sub under the folder Root; "" for an unknown folder.
  std::string GetFolderPathFromCache(TActionRequest& ARequest, const std::string& AFolderGUID);
  std::string LifeCycleGUID2Name(const std::string& AGUID);
  std::string ContentTypeGUID2Name(const std::string& AGUID);

  // A user's query within a scope: appends the hits, fills `Facets` (when given) and
  // answers the total number of hits. APage, when given, is the page asked of the service
  // instead of the scope's.
  int32_t ExecuteQuery(TActionRequest& ARequest, const std::string& Query, TSearchDocuments& SearchDocuments,
                       TFacetList* Facets, ZEN_SearchScope& Scope, const TSearchPage* APage = nullptr);

  // The document of a key ("F_", "I_", "R_", "P_", "D_" + GUID) read from the store through
  // the index's own request; nullptr when the object is not stored (or the key is not one).
  std::unique_ptr<TIndexedDocument> BuildDocumentForKey(const std::string& AKey);

  TSearchUpdateQueue& Queue() { return *FQueue; }
  const TQuarnSearchSettings& Settings() const { return FSettings; }
  std::string CompletionMarkerPath() const;
  std::string PendingKeysPath() const;

 protected:
  void DefineIndexSchema(TIndexSchema& IndexSchema) override;
  void IndexDocuments(TIndexedDocuments& Documents) override;
  void IndexIsReady() override;
  std::string GetKeyFieldName() override { return std::string(cQuarnSearchKeyField); }

 private:
  struct TFolderEntry {
    std::string HRID;
    std::string ParentFolderGUID;
  };
  // What a page of the full indexing read for all its revisions at once.
  struct TRevisionFacts;
  struct TIndexPage;
  struct TIndexCursor;

  // The next page of the full indexing; raises when its revisions' parameters cannot be read.
  static std::unique_ptr<TIndexPage> ReadIndexPage(TActionRequest& ARequest, TIndexCursor& ACursor);
  static void ReadParameters(TActionRequest& ARequest, const ZEN_ObjectList& ARevisions, TRevisionFacts& AFacts);

  void BuildDocument(TActionRequest& ARequest, const ZEN_Object& AObject, TIndexedDocument& ADocument,
                     const TRevisionFacts* AFacts, bool AQueueFormerLatest);
  // Queues the change on the outermost commit of ARequest's transaction (at once outside one).
  void QueueAfterCommit(TActionRequest& ARequest, std::function<void(TSearchUpdateQueue&)> AChange);
  bool RefreshFolderCache();
  // Builds the index again when the queue turned its pending changes into a rebuild mark.
  void RebuildWhenMarked();
  std::string CachedName(std::map<std::string, std::string>& ACache, TZEN_Class AClass, const std::string& AGUID);

  const TQuarnSearchSettings FSettings;
  TStringList FSearchFields;
  TSearchReturnFields FFieldsToReturn;
  std::shared_ptr<TSearchUpdateQueue> FQueue;
  std::mutex FCacheLock;
  bool FFolderCacheFilled = false;                      // under FCacheLock
  std::map<std::string, TFolderEntry> FFolderCache;     // by GUID, upper case; under FCacheLock
  std::map<std::string, std::string> FLifeCycleCache;   // GUID -> name; under FCacheLock
  std::map<std::string, std::string> FContentTypeCache; // GUID -> name; under FCacheLock
};

// The server's index: made by InitQuarnSearch, freed by FinalizeQuarnSearch. With an empty
// service path there is no index (said once in the log): the handlers' calls do nothing and
// the searches answer "Search engine is uninitialized".
void InitQuarnSearch(const std::string& ServicePath, const std::string& IndexName,
                     TQuarnSearchSettings ASettings = {});
void FinalizeQuarnSearch();
std::shared_ptr<TQuarnSearch> QuarnSearchIndex();
// The index's readiness; false without an index.
bool IsSearchReady();

}  // namespace quarn
