// The layer through which the server uses the outside search service: an index description
// sent when the index is created, a batching sender of documents, a base index class that
// creates and fills its index on a thread of its own, the queries, and the condition tree
// (ZEN_SearchCondition) in which API callers express raw queries.
//
// Every call builds its own proxy (CreateSearchService) on the address of the moment and
// checks the reply for a fault (CheckSearchFault: the fault text, code 0). Without an
// address nothing is called: the proxy refuses.
//
// An index object is made in two steps: construct it, then Start() its creation thread, so
// that the thread sees the whole object. Stop() ends that thread at once (also in the middle
// of a pause between attempts) and joins it; a derived class whose IndexDocuments or
// IndexIsReady use its own members calls Stop() in its destructor.
//
// Creation: when the index does not exist, or exists but its last full indexing did not
// finish (no completion marker), it is (re)created empty and filled by IndexDocuments; the
// marker is written when that indexing has ended. Any failure (service unreachable, a fault,
// a failed flush) is retried after a pause that grows from the first to the longest pause.
// IndexReady becomes true only once the index exists and is filled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Classes.h"
#include "base/StoppableThread.h"
#include "base/SystemSerialiser.h"
#include "base/TypedList.h"
#include "services/pvx_SearchService.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Where the service is.

// The built-in address template ("http://searchservice.$domain/SearchService.asmx").
extern const char* const cSearchServiceURL;
// Replaces the address template, unless `ServicePath` is empty.
void SetServicePath(const std::string& ServicePath);
// No address at all (nothing is called until SetServicePath).
void ClearSearchServicePath();
// The address template and the address of the moment (empty when there is none).
std::string SearchServicePath();
std::string ResolvedSearchServiceURL();
// A new proxy on the address of the moment.
std::unique_ptr<TSearchServiceSoapIntf> CreateSearchService();
// Raises the framework error with the proxy's fault text (code 0, level error) when there
// is one.
void CheckSearchFault(const TSearchServiceSoapIntf& AInterface);

// ---------------------------------------------------------------------------------------
// Client enumerations: their ordinals are those of the wire enumerations.

enum class TIndexFieldType : uint8_t { IntegerType, DoubleType, DateTimeType, TextType };
enum class TIndexFieldStore : uint8_t { NoStore, Store };
enum class TIndexFieldIndex : uint8_t { NoIndex, Index, IndexNoAnalyze, IndexNoAnalyzeNoNorms };
enum class TIndexFieldTermVector : uint8_t { NoVector, Vector };
enum TSearchReturnFieldPart : uint8_t { srfpValue, srfpOffsets, srfpValueAndOffsets };
enum ZEN_SearchConditionOccur : uint8_t { scoMust, scoShould, scoMustNot };
QUARN_ENUM(ZEN_SearchConditionOccur, "scoMust|scoShould|scoMustNot");

// An owning list of objects.
template <class T>
class TOwningList {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  T* operator[](int AIndex) const { return FItems.at(static_cast<size_t>(AIndex)).get(); }
  int Add(std::unique_ptr<T> AItem) {
    FItems.push_back(std::move(AItem));
    return Count() - 1;
  }
  void Clear() { FItems.clear(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 protected:
  std::vector<std::unique_ptr<T>> FItems;
};

// ---------------------------------------------------------------------------------------
// Index description.

struct TIndexSchemaField {
  std::string Name;
  bool IsKey = false;
  TIndexFieldType FieldType = TIndexFieldType::TextType;
  TIndexFieldStore Store = TIndexFieldStore::Store;
  TIndexFieldIndex Index = TIndexFieldIndex::Index;
  TIndexFieldTermVector Vector = TIndexFieldTermVector::NoVector;
};

class TIndexSchemaFields : public TOwningList<TIndexSchemaField> {
 public:
  int AddKeyField(const std::string& Name, TIndexFieldType FieldType, TIndexFieldStore Store, TIndexFieldIndex Index,
                  TIndexFieldTermVector Vector);
  int AddField(const std::string& Name, TIndexFieldType FieldType, TIndexFieldStore Store, TIndexFieldIndex Index,
               TIndexFieldTermVector Vector);
};

struct TIndexSchema {
  TIndexSchemaFields Fields;
};

// ---------------------------------------------------------------------------------------
// Documents to index.

struct TGeneralField {
  std::string Name;
  std::string Value;
  virtual ~TGeneralField() = default;
};
using TIndexedField = TGeneralField;

class TGeneralFields : public TOwningList<TGeneralField> {
 public:
  int AddField(const std::string& FieldName, const std::string& Value);
  int AddField(const std::string& FieldName, const char* Value) { return AddField(FieldName, std::string(Value)); }
  int AddField(const std::string& FieldName, double Value);  // the default float text
  int AddField(const std::string& FieldName, int64_t Value);
  int AddField(const std::string& FieldName, int32_t Value) { return AddField(FieldName, int64_t(Value)); }
  // The first field of that name, ignoring case; nullptr when none.
  TGeneralField* GetFieldByFieldName(std::string_view FieldName) const;
};
using TIndexedFields = TGeneralFields;

struct TIndexedDocument {
  TIndexedFields Fields;
};

// The documents of one full indexing, sent GetAddPackSize() at a time through one proxy.
class TIndexedDocuments {
 public:
  explicit TIndexedDocuments(std::string AIndexName);
  virtual ~TIndexedDocuments() = default;

  // Appends the document; at every whole multiple of the pack size, flushes. A failed
  // periodic flush is logged and raised: the documents stay (at most one pack), and the
  // indexing that fills this batch ends instead of piling up documents that are not sent.
  void Add(std::unique_ptr<TIndexedDocument> ADocument);
  // Sends the pending documents in one AddDocuments and drops them; on failure they stay.
  // With SendAloneOnFault, a batch the service answers with a fault goes again document by
  // document, and those the service refuses alone are left out (each said in the log), so
  // that one document it cannot take keeps neither the others nor the index out.
  virtual void FlushDocuments();
  void SetSendAloneOnFault(bool AOn) { FSendAloneOnFault = AOn; }
  virtual int GetAddPackSize() const { return 500; }

  int Count() const { return static_cast<int>(FPending.size()); }
  int64_t TotalCount() const { return FTotalCount; }

 protected:
  std::string FIndexName;
  std::unique_ptr<TSearchServiceSoapIntf> FSearchService;
  std::vector<std::unique_ptr<TIndexedDocument>> FPending;
  int64_t FTotalCount = 0;
  bool FSendAloneOnFault = false;
};

// ---------------------------------------------------------------------------------------
// Query results.

struct TGeneralSortField {
  std::string Name;
  bool Asc = true;
};
class TSortFields : public TOwningList<TGeneralSortField> {
 public:
  TGeneralSortField* AddField(const std::string& FieldName, bool Asc);
};

struct TSearchReturnField {
  std::string Name;
  TSearchReturnFieldPart Data = srfpValue;
};
class TSearchReturnFields : public TOwningList<TSearchReturnField> {
 public:
  int AddField(const std::string& Name, TSearchReturnFieldPart Data);
};

struct TSearchMatchOffset {
  int32_t Offset = 0;  // counted from 1
  int32_t Length = 0;
};
class TSearchMatchOffsets : public TOwningList<TSearchMatchOffset> {
 public:
  int Add(int32_t Offset, int32_t Length);
};

struct TSearchField : TGeneralField {
  TSearchMatchOffsets Offsets;
};

struct TSearchDocument {
  TGeneralFields Fields;  // of TSearchField
  float Score = 0;
  // The value of the first field of that name (any case); "" when none.
  std::string GetValues(std::string_view FieldName) const;
};
using TSearchDocuments = TOwningList<TSearchDocument>;

// Empties `CopyTo`, then appends a copy of each facet of `CopyFrom` (when given).
void CopyFasets(const TFacetList* CopyFrom, TFacetList& CopyTo);
// Sort lines "name=asc" / "name=desc" / "name" (descending) as wire sort fields.
void SortFilterFromString(const std::string& SearchOrder, TSortSearchFieldList& AFields);

// ---------------------------------------------------------------------------------------
// The condition tree of raw queries.

class ZEN_SearchCondition : public TSerializable {
  QUARN_CLASS(ZEN_SearchCondition, TSerializable)
 public:
  // A new wire condition, owned by the caller. The plain condition cannot be converted.
  virtual std::unique_ptr<TSearchCondition> ToSearchCondition() const;
};

class ZEN_SearchConditionTerm : public TSerializable {
  QUARN_CLASS(ZEN_SearchConditionTerm, TSerializable)
 public:
  std::string Field;
  std::string Value;
};

class ZEN_SearchConditionStrictQuery : public ZEN_SearchCondition {
  QUARN_CLASS(ZEN_SearchConditionStrictQuery, ZEN_SearchCondition)
 public:
  std::unique_ptr<ZEN_SearchConditionTerm> Term = std::make_unique<ZEN_SearchConditionTerm>();
  std::unique_ptr<TSearchCondition> ToSearchCondition() const override;
};

class ZEN_SearchConditionWildcardQuery : public ZEN_SearchCondition {
  QUARN_CLASS(ZEN_SearchConditionWildcardQuery, ZEN_SearchCondition)
 public:
  std::unique_ptr<ZEN_SearchConditionTerm> Term = std::make_unique<ZEN_SearchConditionTerm>();
  std::unique_ptr<TSearchCondition> ToSearchCondition() const override;
};

// XML: "Occur" by name, then "Item" typed with its class; JSON: "Item" read into the
// condition in place, then "Occur" as its ordinal.
class ZEN_SearchConditionBooleanQueryItem : public TSerializable {
  QUARN_CLASS(ZEN_SearchConditionBooleanQueryItem, TSerializable)
 public:
  std::unique_ptr<ZEN_SearchCondition> Item = std::make_unique<ZEN_SearchCondition>();
  ZEN_SearchConditionOccur Occur = scoMust;
  void Serialize(TSerializer& serializer) override;
  void DeSerialize(TSerializer& serializer) override;
};

QUARN_TYPED_LIST(ZEN_SearchConditionBooleanQueryItemList, ZEN_SearchConditionBooleanQueryItem*,
                 "_ZEN_SearchConditionBooleanQueryItemList", "ZEN_SearchConditionBooleanQueryItem");

class ZEN_SearchConditionBooleanQuery : public ZEN_SearchCondition {
  QUARN_CLASS(ZEN_SearchConditionBooleanQuery, ZEN_SearchCondition)
 public:
  ZEN_SearchConditionBooleanQueryItemList Items{true};
  std::unique_ptr<TSearchCondition> ToSearchCondition() const override;
};

// Registers the condition classes by their class names (RegisterServices calls it).
void RegisterSearchConditionClasses();

// ---------------------------------------------------------------------------------------
// Index classes.

class TBaseSearchIndex {
 public:
  TBaseSearchIndex(std::string SearchIndexName, std::string AppTypes);
  virtual ~TBaseSearchIndex() = default;
  TBaseSearchIndex(const TBaseSearchIndex&) = delete;
  TBaseSearchIndex& operator=(const TBaseSearchIndex&) = delete;

  // Sends one document at once.
  virtual void AddDocument(const TIndexedDocument& IndexedDocument);
  virtual void DeleteDocument(const std::string& KeyFieldValue);
  virtual void CloseIndex();
  virtual void DeleteIndex();

  const std::string& SearchIndexName() const { return FSearchIndexName; }

 protected:
  const std::string FSearchIndexName;
  const std::string FAppTypes;
};

class TSearchIndex : public TBaseSearchIndex {
 public:
  TSearchIndex(std::string SearchIndexName, std::string AppTypes);
  // Stops the creation thread (see Stop).
  ~TSearchIndex() override;

  // Starts the creation thread (once).
  void Start();
  // Ends the creation thread at once and joins it; an indexing under way stops at its next
  // document (IndexDocuments asks Stopping()). Idempotent.
  void Stop();

  bool IndexReady() const { return FIndexReady.load(std::memory_order_acquire); }
  // Builds a ready index again from the start (deleted, created, filled) on a new creation
  // thread; not ready meanwhile. False when stopped or while a creation is under way.
  bool Rebuild();

  // The pauses between failed creation attempts: the first, doubled each time up to the
  // longest (60 s and 10 min unless set; set before Start).
  void SetRetryPauses(std::chrono::milliseconds AFirst, std::chrono::milliseconds ALongest);
  // The file whose presence says the last full indexing finished; empty: an existing index
  // counts as filled (set before Start).
  void SetCompletionMarker(std::string APath) { FCompletionMarker = std::move(APath); }

  bool IndexExists();

  // Full-text query; the total of hits. 0, with nothing sent, before the index is ready or
  // for an empty query. `Facets` (optional) is input and output.
  int32_t ExecuteSearchQueryEx(const std::string& Query, const TStringList& FieldsToSearchIn,
                               const TSearchReturnFields* FieldsToReturn, const TGeneralFields* Filters,
                               int32_t PageIndex, int32_t PageSize, const TSortFields* SortFields,
                               TSearchDocuments& SearchDocuments, TFacetList* Facets, const std::string& AppName,
                               const std::string& UserGUID, bool& CatOnly, bool& NoFacetRecalc);
  // Query by a condition tree; the total of hits.
  int32_t ExecuteRawQuery(const ZEN_SearchCondition& Query, const std::string& SearchOrder, int32_t Offset,
                          int32_t PageSize, TSearchDocuments& SearchDocuments);
  // Every facet the index knows into `Facets`; false (nothing asked) before the index is ready.
  bool ExecuteSearchFetchAllParams(TFacetList* Facets);
  // The parameter names the service reports for the condition, appended to `Results`.
  void ExecuteRawQueryParameters(const ZEN_SearchCondition& Query, TStringList& Results);

 protected:
  virtual bool DoCreateIndex(const TIndexSchema& IndexSchema, const std::string& AppTypes);
  virtual std::unique_ptr<TIndexedDocuments> CreateIndexedDocuments();
  virtual void DefineIndexSchema(TIndexSchema& IndexSchema) = 0;
  virtual void IndexDocuments(TIndexedDocuments& Documents) = 0;
  virtual void IndexIsReady() {}
  virtual std::string GetKeyFieldName() = 0;

  bool CreateIndex(const std::string& AppTypes);
  // True once Stop has been asked for.
  bool Stopping() const { return FStop.load(std::memory_order_acquire); }
  // Waits `APause` unless stopped first; false when stopped.
  bool PauseUnlessStopped(std::chrono::milliseconds APause);

 private:
  void InitSearchProc();
  // One attempt at the creation steps; raises on failure.
  void CreateSearchIndex();

  std::atomic<bool> FIndexReady{false};
  std::atomic<bool> FStop{false};
  std::atomic<bool> FForceRebuild{false};  // the next creation deletes an existing index
  // Creation attempts that failed since the last one that ended: from the second attempt on,
  // a batch the service refuses goes document by document (SetSendAloneOnFault), so a
  // fault of the service's own is tried again whole and a document it cannot take is left
  // out instead of failing every attempt.
  int FFailedAttempts = 0;
  std::mutex FThreadLock;                  // guards FThread
  std::mutex FStopLock;
  std::condition_variable FStopSignal;
  TStoppableThread FThread;
  std::chrono::milliseconds FFirstPause{std::chrono::seconds(60)};
  std::chrono::milliseconds FLongestPause{std::chrono::minutes(10)};
  std::string FCompletionMarker;
};

}  // namespace quarn
