/*
 * Translates between the program's own search types and the wire types of the SOAP search service.
 * Documents, schemas, conditions and queries are copied into wire objects and sent through a
 * proxy, and the replies are copied back into the caller's lists. The index classes make a new
 * proxy for each call, while TIndexedDocuments keeps one for its lifetime; a fault does not throw
 * by itself, so CheckSearchFault follows the call and raises it. TSearchIndex builds its index on
 * a background thread: Start or Rebuild launches InitSearchProc, which repeats CreateSearchIndex
 * with growing pauses until it succeeds or Stop is called. FIndexReady tells the paged and facet
 * searches whether they may run, and FStop, FStopLock and FThreadLock tie the callers to the
 * thread.
 */
#include "services/pvx_SearchClient.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/StoredFile.h"
#include "base/SystemLog.h"
#include "services/ServiceURLTemplate.h"

namespace quarn {

// The starting text of the address template. Proxies are given its Resolved() form, not this text.
const char* const cSearchServiceURL = "http://searchservice.$domain/SearchService.asmx";

// ---------------------------------------------------------------------------------------
// Where the service is.

namespace {

// The template is built on first use, so code that runs during static initialisation in other
// units can already call it. C++ makes that first initialisation happen once, even when several
// threads arrive together.
TServiceURLTemplate& SearchUrl() {
  static TServiceURLTemplate url(cSearchServiceURL);
  return url;
}

// A wire document of the fields, in order, without offsets.
std::unique_ptr<TDocument> WireDocument(const TIndexedDocument& ADocument) {
  auto document = std::make_unique<TDocument>();
  for (const auto& field : ADocument.Fields) {
    auto* wire = new TDocumentField();
    wire->Name = field->Name;
    wire->Value = field->Value;
    // Nothing here deletes the field after this, so the list is relied on to own it.
    document->Fields.Add(wire);
  }
  return document;
}

// The documents of a reply appended as search documents (wire offsets count from 0).
void AppendDocuments(const TScoredDocumentList& AFrom, TSearchDocuments& ATo) {
  for (TScoredDocument* wire : AFrom) {
    if (!wire) continue;
    auto document = std::make_unique<TSearchDocument>();
    document->Score = wire->Score;
    for (TDocumentField* f : wire->Fields) {
      auto field = std::make_unique<TSearchField>();
      field->Name = f->Name;
      field->Value = f->Value;
      // Search offsets count from 1: a match at wire offset 0 with length 3 becomes 1 and 3. The
      // length stays as it is.
      for (TDocumentFieldOffset* o : f->Offsets) field->Offsets.Add(o->Offset + 1, o->Length);
      document->Fields.Add(std::move(field));
    }
    // The target is not cleared first, so documents the caller already had stay in front.
    ATo.Add(std::move(document));
  }
}

// A page's offset: negative page numbers and sizes count as 0, and the product is kept in
// 64 bits and bounded to what the wire can carry.
int32_t PageOffset(int32_t APageIndex, int32_t APageSize) {
  // Pages count from 0: page 3 of 50 starts at 150. Page 100000 of 50000 gives 5000000000, which
  // no longer fits 32 bits and is cut to 2147483647 instead of wrapping to a wrong offset.
  const int64_t offset = int64_t(std::max(APageIndex, 0)) * int64_t(std::max(APageSize, 0));
  return static_cast<int32_t>(std::min<int64_t>(offset, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// A new path reaches the proxies made after this call. A TIndexedDocuments that already exists
// goes on with the address it was built with.
void SetServicePath(const std::string& ServicePath) { SearchUrl().Set(ServicePath); }
void ClearSearchServicePath() { SearchUrl().Clear(); }
std::string SearchServicePath() { return SearchUrl().Text(); }
std::string ResolvedSearchServiceURL() { return SearchUrl().Resolved(); }

// The address is resolved once, at this moment, and then fixed in the proxy.
std::unique_ptr<TSearchServiceSoapIntf> CreateSearchService() {
  auto service = std::make_unique<TSearchServiceSoapIntf>();
  service->SetURL(ResolvedSearchServiceURL());
  return service;
}

// Belongs right after a service call and before its reply is read. The fault text is the proxy's
// latest, so another call in between would hide the first fault.
void CheckSearchFault(const TSearchServiceSoapIntf& AInterface) {
  if (!AInterface.FaultString().empty()) RaiseError(AInterface.FaultString(), 0, llError);
}

// ---------------------------------------------------------------------------------------
// Lists.

int TIndexSchemaFields::AddKeyField(const std::string& Name, TIndexFieldType FieldType, TIndexFieldStore Store,
                                    TIndexFieldIndex Index, TIndexFieldTermVector Vector) {
  // The braces fill TIndexSchemaField by position, so the order here must follow the order of its
  // members. The true marks the key field; AddField differs in that flag alone.
  return Add(std::make_unique<TIndexSchemaField>(TIndexSchemaField{Name, true, FieldType, Store, Index, Vector}));
}

int TIndexSchemaFields::AddField(const std::string& Name, TIndexFieldType FieldType, TIndexFieldStore Store,
                                 TIndexFieldIndex Index, TIndexFieldTermVector Vector) {
  return Add(std::make_unique<TIndexSchemaField>(TIndexSchemaField{Name, false, FieldType, Store, Index, Vector}));
}

int TGeneralFields::AddField(const std::string& FieldName, const std::string& Value) {
  auto field = std::make_unique<TIndexedField>();
  field->Name = FieldName;
  field->Value = Value;
  return Add(std::move(field));
}

int TGeneralFields::AddField(const std::string& FieldName, double Value) {
  // Numbers are stored as text. This overload and the integer one below end in the text version,
  // so a field has one form, whatever it was made from.
  return AddField(FieldName, FloatToStr(Value));
}

int TGeneralFields::AddField(const std::string& FieldName, int64_t Value) {
  return AddField(FieldName, std::to_string(Value));
}

TGeneralField* TGeneralFields::GetFieldByFieldName(std::string_view FieldName) const {
  // Letter case does not matter, and with duplicate names the first one added wins. The pointer
  // still belongs to the list.
  for (const auto& f : FItems)
    if (SameText(f->Name, FieldName)) return f.get();
  return nullptr;
}

TGeneralSortField* TSortFields::AddField(const std::string& FieldName, bool Asc) {
  // Add answers the index, which is used to return the stored object, so the caller can go on
  // changing it.
  return (*this)[Add(std::make_unique<TGeneralSortField>(TGeneralSortField{FieldName, Asc}))];
}

int TSearchReturnFields::AddField(const std::string& Name, TSearchReturnFieldPart Data) {
  return Add(std::make_unique<TSearchReturnField>(TSearchReturnField{Name, Data}));
}

int TSearchMatchOffsets::Add(int32_t Offset, int32_t Length) {
  // The base class has to be named, because this two-number Add hides the list's own.
  return TOwningList::Add(std::make_unique<TSearchMatchOffset>(TSearchMatchOffset{Offset, Length}));
}

std::string TSearchDocument::GetValues(std::string_view FieldName) const {
  TGeneralField* f = Fields.GetFieldByFieldName(FieldName);
  // A missing field and a field with an empty value both give an empty string; a caller who must
  // tell them apart has to look in Fields.
  return f ? f->Value : std::string();
}

void CopyFasets(const TFacetList* CopyFrom, TFacetList& CopyTo) {
  // Clearing comes first, so a null source leaves an empty list. The two lists must not be the
  // same one, since the source would then be emptied before it is copied.
  CopyTo.Clear();
  if (!CopyFrom) return;
  for (TFacet* from : *CopyFrom) {
    // The copy goes down to the counters, so neither list depends on how long the other lives.
    auto* facet = new TFacet();
    facet->FacetName = from->FacetName;
    facet->TotalHitCount = from->TotalHitCount;
    for (TFacetCounter* c : from->Counters) {
      auto* counter = new TFacetCounter();
      counter->Value = c->Value;
      counter->Count = c->Count;
      facet->Counters.Add(counter);
    }
    CopyTo.Add(facet);
  }
}

void SortFilterFromString(const std::string& SearchOrder, TSortSearchFieldList& AFields) {
  TStringList lines;
  lines.SetText(SearchOrder);
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string& line = lines[i];
    // One line is one sort field, as "Name=order". The text "Title=ASC" followed by a line "Date"
    // gives Title ascending and Date descending.
    const size_t eq = line.find('=');
    auto* field = new TSortSearchField();
    // Without an equals sign the position is npos, and substr then takes the whole line as the
    // name.
    field->Name = line.substr(0, eq);
    const std::string order = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    // Letter case is ignored but blanks are not trimmed. Anything other than "asc", a missing
    // order included, sorts descending.
    field->Order = LowerCase(order) == "asc" ? TSortOrder::Asc : TSortOrder::Desc;
    AFields.Add(field);
  }
}

// ---------------------------------------------------------------------------------------
// Batches.

TIndexedDocuments::TIndexedDocuments(std::string AIndexName)
    : FIndexName(std::move(AIndexName)), FSearchService(CreateSearchService()) {}

// Takes the document over and may send: it can block on the service and can throw. The document
// stays pending if the sending fails.
void TIndexedDocuments::Add(std::unique_ptr<TIndexedDocument> ADocument) {
  FPending.push_back(std::move(ADocument));
  ++FTotalCount;
  // The total runs over the life of the batch, so with a pack size of 100 the sending happens at
  // 100, 200 and so on. The pack size must not be 0. What lies past the last multiple waits for an
  // explicit FlushDocuments.
  if (FTotalCount % GetAddPackSize() != 0) return;
  Logger().Info("Documents processed - %d", {FTotalCount});
  try {
    FlushDocuments();
  } catch (const std::exception& e) {
    Logger().Error(e, "Unable to index documents");
    // Logged and passed on, so that the index creation counts the attempt as failed and tries
    // again.
    throw;
  }
}

void TIndexedDocuments::FlushDocuments() {
  WithContext("TIndexedDocuments.FlushDocuments", [&] {
    // The true makes the list free the wire copies, which is why release() hands them over. The
    // originals stay in FPending until the end.
    TDocumentList documents(true);
    for (const auto& d : FPending) documents.Add(WireDocument(*d).release());
    // If the exchange itself fails, this throws and FPending keeps its documents.
    FSearchService->AddDocuments(FIndexName, documents);
    if (!FSearchService->FaultString().empty() && FSendAloneOnFault) {
      // The service answered and refused the batch: one document it cannot take must not
      // keep the others out (nor the index from ever being built). Each goes again on its
      // own; those refused alone are left out, each said in the log. A way to the service
      // that fails still raises, and the batch stays for the next flush.
      Logger().Warn("The search service refused a batch of %d documents (%s); they are sent one by one",
                    {static_cast<long long>(FPending.size()), FSearchService->FaultString()});
      for (const auto& document : FPending) {
        // The wire copy is a temporary and lives until this call has returned.
        FSearchService->AddDocument(FIndexName, *WireDocument(*document));
        // Read straight after the call, since the next document's call replaces the text.
        if (FSearchService->FaultString().empty()) continue;
        // The first field is taken as the key for the log line; a document without fields is
        // logged with an empty key.
        const std::string key = document->Fields.Count() > 0 ? document->Fields[0]->Value : std::string();
        Logger().Error("The search service refused the document " + key + " of the full indexing; it is left out: " +
                       FSearchService->FaultString());
      }
    } else {
      // Also the path for a refused batch when sending alone is off: the fault is raised and the
      // documents stay pending.
      CheckSearchFault(*FSearchService);
    }
    // Reached when nothing was raised. If the exchange breaks halfway through the one-by-one
    // sending, the whole batch stays and the documents already taken are sent again later.
    FPending.clear();
  });
}

// ---------------------------------------------------------------------------------------
// Conditions.

QUARN_DEFINE_CLASS(ZEN_SearchCondition, TSerializable)

std::unique_ptr<TSearchCondition> ZEN_SearchCondition::ToSearchCondition() const {
  // RaiseError throws, so nothing is returned. A condition class has to override this method to be
  // usable in a query.
  RaiseError("Abstract error: a search condition of no kind cannot be converted", 0, llError);
}

QUARN_DEFINE_CLASS(ZEN_SearchConditionTerm, TSerializable,
                   QMember(ZEN_SearchConditionTerm, Field),
                   QMember(ZEN_SearchConditionTerm, Value))

QUARN_DEFINE_CLASS(ZEN_SearchConditionStrictQuery, ZEN_SearchCondition,
                   QMember(ZEN_SearchConditionStrictQuery, Term))

std::unique_ptr<TSearchCondition> ZEN_SearchConditionStrictQuery::ToSearchCondition() const {
  auto c = std::make_unique<TSearchConditionStrictQuery>();
  // The wire condition comes with its Term already made, so just the two texts are copied.
  c->Term->Field = Term->Field;
  c->Term->Value = Term->Value;
  return c;
}

QUARN_DEFINE_CLASS(ZEN_SearchConditionWildcardQuery, ZEN_SearchCondition,
                   QMember(ZEN_SearchConditionWildcardQuery, Term))

std::unique_ptr<TSearchCondition> ZEN_SearchConditionWildcardQuery::ToSearchCondition() const {
  // The same copy as for the strict query. The class of the wire object is what tells the service
  // how to match the value.
  auto c = std::make_unique<TSearchConditionWildcardQuery>();
  c->Term->Field = Term->Field;
  c->Term->Value = Term->Value;
  return c;
}

QUARN_DEFINE_CLASS(ZEN_SearchConditionBooleanQueryItem, TSerializable,
                   QMember(ZEN_SearchConditionBooleanQueryItem, Item).As(TMemberKind::mkPolyObject),
                   QMember(ZEN_SearchConditionBooleanQueryItem, Occur))

void ZEN_SearchConditionBooleanQueryItem::Serialize(TSerializer& serializer) {
  // Occur goes before Item, and DeSerialize reads them in the same order; a change here needs the
  // same change there.
  serializer.WriteEnum("Occur", Occur, TEnumInfo<ZEN_SearchConditionOccur>::Values);
  serializer.WritePolyObject("Item", Item.get());
}

void ZEN_SearchConditionBooleanQueryItem::DeSerialize(TSerializer& serializer) {
  // ReadEnum fills a uint8_t, so the value goes through a local. It starts from the current
  // setting, which therefore stays if ReadEnum leaves it untouched.
  uint8_t occur = Occur;
  serializer.ReadEnum("Occur", occur, TEnumInfo<ZEN_SearchConditionOccur>::Values);
  Occur = static_cast<ZEN_SearchConditionOccur>(occur);
  std::unique_ptr<TSerializable> item = serializer.ReadPolyObject("Item", ZEN_SearchCondition::StaticClassInfo());
  // Ownership moves to the narrower pointer type once the cast has succeeded. If nothing was read,
  // or an object that is no condition, Item keeps what it held and the stray object is freed.
  if (auto* condition = dynamic_cast<ZEN_SearchCondition*>(item.get())) {
    item.release();
    Item.reset(condition);
  }
}

QUARN_DEFINE_CLASS(ZEN_SearchConditionBooleanQuery, ZEN_SearchCondition,
                   QMember(ZEN_SearchConditionBooleanQuery, Items))

std::unique_ptr<TSearchCondition> ZEN_SearchConditionBooleanQuery::ToSearchCondition() const {
  auto query = std::make_unique<TSearchConditionBooleanQuery>();
  for (ZEN_SearchConditionBooleanQueryItem* item : Items) {
    auto* wire = new TSearchConditionBooleanQueryItem();
    // Added to the query before its parts are converted: if the nested conversion throws, the
    // query frees this item along with itself.
    query->Items->Items.Add(wire);
    // Recursive, so boolean queries may be nested. The item must hold a condition here, as the
    // pointer is used unchecked.
    wire->Item = item->Item->ToSearchCondition();
    // Cast by number, so the two enums must keep the same values.
    wire->Occur = static_cast<TSearchConditionOccur>(item->Occur);
  }
  return query;
}

void RegisterSearchConditionClasses() {
  // The static's initialiser runs once, however often and from however many threads this is
  // called. The names registered must match the classes they stand for, as saved conditions are
  // told apart by name.
  static const bool registered = [] {
    RegisterSerializable("ZEN_SearchConditionWildcardQuery", ZEN_SearchConditionWildcardQuery::StaticClassInfo());
    RegisterSerializable("ZEN_SearchConditionBooleanQuery", ZEN_SearchConditionBooleanQuery::StaticClassInfo());
    RegisterSerializable("ZEN_SearchConditionStrictQuery", ZEN_SearchConditionStrictQuery::StaticClassInfo());
    return true;
  }();
  (void)registered;
}

// ---------------------------------------------------------------------------------------
// Index classes.

TBaseSearchIndex::TBaseSearchIndex(std::string SearchIndexName, std::string AppTypes)
    : FSearchIndexName(std::move(SearchIndexName)), FAppTypes(std::move(AppTypes)) {}

// Sends one document at once, outside any batch, and does not ask whether the index is ready. A
// refusal is raised to the caller.
void TBaseSearchIndex::AddDocument(const TIndexedDocument& IndexedDocument) {
  std::unique_ptr<TSearchServiceSoapIntf> service = CreateSearchService();
  service->AddDocument(FSearchIndexName, *WireDocument(IndexedDocument));
  CheckSearchFault(*service);
}

void TBaseSearchIndex::DeleteDocument(const std::string& KeyFieldValue) {
  WithContext("TBaseSearchIndex.DeleteDocument", [&] {
    std::unique_ptr<TSearchServiceSoapIntf> service = CreateSearchService();
    // The document is found by the value of its key field, the one marked by AddKeyField in the
    // schema.
    service->RemoveDocument(FSearchIndexName, KeyFieldValue);
    CheckSearchFault(*service);
  });
}

void TBaseSearchIndex::CloseIndex() {
  WithContext("TBaseSearchIndex.CloseIndex", [&] {
    std::unique_ptr<TSearchServiceSoapIntf> service = CreateSearchService();
    service->CloseIndex(FSearchIndexName);
    CheckSearchFault(*service);
  });
}

void TBaseSearchIndex::DeleteIndex() {
  WithContext("TBaseSearchIndex.DeleteIndex", [&] {
    std::unique_ptr<TSearchServiceSoapIntf> service = CreateSearchService();
    // CreateSearchIndex also uses this to drop an unfinished index; a fault then ends that attempt
    // before anything new is created.
    service->DeleteIndex(FSearchIndexName);
    CheckSearchFault(*service);
  });
}

TSearchIndex::TSearchIndex(std::string SearchIndexName, std::string AppTypes)
    : TBaseSearchIndex(std::move(SearchIndexName), std::move(AppTypes)) {}

// Members of a derived class are already gone when this runs. A derived class whose overrides the
// creation thread calls has to call Stop() in its own destructor.
TSearchIndex::~TSearchIndex() { Stop(); }

void TSearchIndex::Start() {
  // FThreadLock lets one of Start, Rebuild and Stop handle the thread at a time.
  std::lock_guard<std::mutex> thread(FThreadLock);
  // A second start does nothing, and neither does one after Stop, because these methods do not
  // reset FStop.
  if (FThread.Started() || Stopping()) return;
  try {
    // The creation waits on FStopSignal for FStop, which a stop sets first.
    FThread.Start([this](std::stop_token) { InitSearchProc(); });
  } catch (const std::exception& e) {
    // The index then never becomes ready.
    Logger().Error(e, "The search index creation thread did not start");
  }
}

// Answers true once a new creation was launched, not when it is finished; until then the index is
// not ready and ExecuteSearchQueryEx finds nothing.
bool TSearchIndex::Rebuild() {
  std::lock_guard<std::mutex> thread(FThreadLock);
  if (Stopping() || !IndexReady()) return false;  // stopped, or a creation is under way
  if (FThread.Started()) {
    // IndexIsReady() runs on the creation thread after the ready flag is set, so Rebuild can be
    // called from there. A thread cannot wait for its own end, hence the refusal.
    if (FThread.OnThread()) return false;
    FThread.Stop();  // it has ended: the index is ready
  }
  Logger().Warn("The search index is built again from the store");
  // Cleared before anything is taken away, so that new searches stay off the index while it is
  // rebuilt.
  FIndexReady.store(false, std::memory_order_release);
  std::error_code ec;
  if (!FCompletionMarker.empty()) std::filesystem::remove(FCompletionMarker, ec);
  // Needed besides the marker, because there may be no marker path and a failed removal is
  // ignored. It must be set before the thread starts, since CreateSearchIndex would otherwise find
  // a filled index and return.
  FForceRebuild.store(true, std::memory_order_release);
  try {
    FThread.Start([this](std::stop_token) { InitSearchProc(); });
  } catch (const std::exception& e) {
    Logger().Error(e, "The search index creation thread did not start");
    return false;
  }
  return true;
}

void TSearchIndex::Stop() {
  {
    std::lock_guard<std::mutex> lock(FStopLock);
    // Set under the lock that the pausing thread waits with. Without it, the flag could change
    // between that thread's check and its sleep, and the notification would be lost for a whole
    // pause.
    FStop.store(true, std::memory_order_release);
  }
  FStopSignal.notify_all();
  // Taken after the flag is set, so a Start or Rebuild that gets the lock later sees the stop and
  // launches nothing.
  std::lock_guard<std::mutex> thread(FThreadLock);
  FThread.Stop();  // from the creation itself: it ends on its own
}

// The creation thread reads these fields without a lock, so set them before Start(). A longest
// pause below the first is raised to it: 5 s and 1 s give 5 s for both.
void TSearchIndex::SetRetryPauses(std::chrono::milliseconds AFirst, std::chrono::milliseconds ALongest) {
  FFirstPause = AFirst;
  FLongestPause = std::max(AFirst, ALongest);
}

bool TSearchIndex::PauseUnlessStopped(std::chrono::milliseconds APause) {
  std::unique_lock<std::mutex> lock(FStopLock);
  // True means the full pause went by, false that a stop came. The condition is checked before
  // sleeping and after each wake-up, so an earlier stop returns at once and a spurious wake-up
  // goes back to waiting.
  return !FStopSignal.wait_for(lock, APause, [this] { return Stopping(); });
}

void TSearchIndex::InitSearchProc() {
  // Holds for the whole creation, so it must stay in this scope and not inside the loop.
  const TOutgoingCallCancel cancel(&FStop);  // a stop does not wait for the service's answer
  std::chrono::milliseconds pause = FFirstPause;
  while (!Stopping()) {
    try {
      WithContext("InitSearchProc", [&] { CreateSearchIndex(); });
      if (Stopping()) return;  // an indexing cut short is not a ready index
      // Set before IndexIsReady(), so that whatever the hook does already finds the index ready.
      FIndexReady.store(true, std::memory_order_release);
      // A later rebuild starts afresh and first sends its documents in whole batches again.
      FFailedAttempts = 0;
      IndexIsReady();
      return;
    } catch (const std::exception& e) {
      // Only this thread ends, and only when stopped: the creation is tried again.
      if (Stopping()) return;
      // Counted before the next attempt, which reads it to decide whether refused batches are sent
      // one by one.
      ++FFailedAttempts;
      // Whole seconds: a pause of 1500 ms is logged as 1 s.
      Logger().Error(e, "Creating the search index failed; it is tried again in " +
                            std::to_string(pause.count() / 1000) + " s");
    } catch (...) {
      // Catches what is not derived from std::exception; an exception that left the thread
      // function would end the process.
      if (Stopping()) return;
      ++FFailedAttempts;
      Logger().Error("Creating the search index failed; it is tried again later");
    }
    if (!PauseUnlessStopped(pause)) return;
    // Doubles up to the limit: with a first pause of 5 s and a longest of 60 s the waits are 5,
    // 10, 20, 40, 60 and then 60 again.
    pause = std::min(pause * 2, FLongestPause);
  }
}

void TSearchIndex::CreateSearchIndex() {
  WithContext("TSearchIndex.CreateSearchIndex", [&] {
    // An index without a name has nothing to create. Returning normally counts as success, so it
    // becomes ready.
    if (FSearchIndexName.empty()) {
      Logger().Info("Search index already exists");
      return;
    }
    const bool exists = IndexExists();
    std::error_code ec;
    // Filled means that no rebuild was asked for and the marker file exists. Without a marker path
    // an existing index is taken as filled. An error while looking for the file counts as no
    // marker and leads to a new indexing rather than an exception.
    const bool filled = !FForceRebuild.load(std::memory_order_acquire) &&
                        (FCompletionMarker.empty() || std::filesystem::exists(FCompletionMarker, ec));
    if (exists && filled) {
      Logger().Info("Search index already exists");
      return;
    }
    if (exists) {
      Logger().Warn("The last full indexing of the search index did not finish: the index is built again");
      DeleteIndex();
    }
    // Removed before the index is created, so that an indexing cut short from here on is
    // recognised at the next start.
    if (!FCompletionMarker.empty()) std::filesystem::remove(FCompletionMarker, ec);
    if (!CreateIndex(FAppTypes)) RaiseError("Error while creating search index", 0, llInfo);
    Logger().Info("Index require reindexing " + TimeToStr(Now()));
    std::unique_ptr<TIndexedDocuments> batch = CreateIndexedDocuments();
    // On the first attempt a refused batch fails the attempt. From the second on, the batch is
    // split up, so that one refused document cannot make each attempt fail alike.
    batch->SetSendAloneOnFault(FFailedAttempts > 0);
    IndexDocuments(*batch);
    // After a stop the rest is not sent and the marker is not written, so with a marker path the
    // next start builds the index again.
    if (Stopping()) return;
    // Add() sends at multiples of the pack size. With a pack size of 100 and 250 documents, the
    // last 50 go out here.
    if (batch->Count() > 0) batch->FlushDocuments();
    if (!FCompletionMarker.empty()) {
      // Replaced whole: a marker cut short by the volume is never taken for a finished indexing.
      try {
        ReplaceFileWhole(FCompletionMarker, "complete\n", 0666);
      } catch (const EInOutError&) {
        // Raised although the index is complete: without the marker the next start would not trust
        // it, so the attempt counts as failed and is repeated.
        RaiseError("The completion marker of the search index could not be written", 0, llError);
      }
    }
    // Cleared at the very end, so a rebuild that fails halfway is still forced on the next
    // attempt.
    FForceRebuild.store(false, std::memory_order_release);
    Logger().Debug("Indexing completed! " + TimeToStr(Now()));
  });
}

bool TSearchIndex::CreateIndex(const std::string& AppTypes) {
  return WithContext("TSearchIndex.CreateIndex", [&] {
    TIndexSchema schema;
    try {
      DefineIndexSchema(schema);
    } catch (const std::exception& e) {
      // Names the failing step, as an error in the schema definition would otherwise look like one
      // from the service.
      RaiseError(std::string("Failed to define index schema: ") + e.what(), 0, llError);
    }
    return DoCreateIndex(schema, AppTypes);
  });
}

bool TSearchIndex::DoCreateIndex(const TIndexSchema& IndexSchema, const std::string& AppTypes) {
  TSchema schema;
  for (const auto& f : IndexSchema.Fields) {
    auto* wire = new TSchemaField();
    wire->Name = f->Name;
    wire->IsKey = f->IsKey;
    // These four casts go by number, so the schema enums must keep the same values as their wire
    // counterparts.
    wire->FieldType = static_cast<TFieldType>(f->FieldType);
    wire->Store = static_cast<TFieldStore>(f->Store);
    wire->Index = static_cast<TFieldIndex>(f->Index);
    wire->Vector = static_cast<TFieldTermVector>(f->Vector);
    schema.Fields.Add(wire);
  }
  std::unique_ptr<TSearchServiceSoapIntf> service = CreateSearchService();
  // A fault raises on the next line; a plain false goes back to CreateSearchIndex, which turns it
  // into an error.
  const bool created = service->AddIndex(FSearchIndexName, schema, AppTypes);
  CheckSearchFault(*service);
  return created;
}

std::unique_ptr<TIndexedDocuments> TSearchIndex::CreateIndexedDocuments() {
  // The batch makes its proxy right here, so it uses the service address as it is at this moment.
  return std::make_unique<TIndexedDocuments>(FSearchIndexName);
}

bool TSearchIndex::IndexExists() {
  return WithContext("TSearchIndex.IndexExists", [&] {
    std::unique_ptr<TSearchServiceSoapIntf> service = CreateSearchService();
    const bool exists = service->IndexExists(FSearchIndexName);
    // A fault must not pass for "no": CreateSearchIndex would then try to create an index that may
    // already exist.
    CheckSearchFault(*service);
    return exists;
  });
}

// Returns the number of hits in the whole index, while SearchDocuments gets just the requested
// page appended. Facets, CatOnly and NoFacetRecalc go both ways: sent with the request, then
// overwritten from the reply.
int32_t TSearchIndex::ExecuteSearchQueryEx(const std::string& Query, const TStringList& FieldsToSearchIn,
                                           const TSearchReturnFields* FieldsToReturn, const TGeneralFields* Filters,
                                           int32_t PageIndex, int32_t PageSize, const TSortFields* SortFields,
                                           TSearchDocuments& SearchDocuments, TFacetList* Facets,
                                           const std::string& AppName, const std::string& UserGUID, bool& CatOnly,
                                           bool& NoFacetRecalc) {
  return WithContext(
      "_pvx_SearchClient.TSearchIndex.ExecuteSearchQueryEx",
      {{"Query", Query},
       {"FieldsToSearchIn", static_cast<const void*>(&FieldsToSearchIn)},
       {"FieldsToReturn", static_cast<const void*>(FieldsToReturn)},
       {"Filters", static_cast<const void*>(Filters)},
       {"PageIndex", PageIndex},
       {"PageSize", PageSize},
       {"SortFields", static_cast<const void*>(SortFields)},
       {"SearchDocuments", static_cast<const void*>(&SearchDocuments)},
       {"Facets", static_cast<const void*>(Facets)},
       {"AppName", AppName},
       {"UserGUID", UserGUID},
       {"CatOnly", CatOnly},
       {"NoFacetRecalc", NoFacetRecalc}},
      [&]() -> int32_t {
        // Leaves the lists and both flags as the caller passed them.
        if (!IndexReady() || Query.empty()) return 0;
        TQueryRequestClass request;
        request.Query = Query;
        for (int i = 0; i < FieldsToSearchIn.Count(); ++i) request.FieldsToSearchIn.Add(FieldsToSearchIn[i]);
        if (FieldsToReturn)
          for (const auto& f : *FieldsToReturn) {
            auto* wire = new TReturnField();
            wire->Name = f->Name;
            wire->ReturnPart = static_cast<TReturnFieldPart>(f->Data);
            request.FieldsToReturn.Add(wire);
          }
        if (Filters)
          for (const auto& f : *Filters) {
            auto* wire = new TDocumentField();
            wire->Name = f->Name;
            wire->Value = f->Value;
            request.Filters.Add(wire);
          }
        if (SortFields)
          for (const auto& f : *SortFields) {
            auto* wire = new TSortSearchField();
            wire->Name = f->Name;
            wire->Order = f->Asc ? TSortOrder::Asc : TSortOrder::Desc;
            request.SortFields.Add(wire);
          }
        const int32_t pageSize = std::max(PageSize, 0);
        // The wire wants a document offset, not a page number. The size is already bounded at 0,
        // so a negative one gives offset 0 and size 0.
        request.Offset = PageOffset(PageIndex, pageSize);
        request.PageSize = pageSize;
        request.MaxCount = 0;
        // Passing a facet list is what selects the grouped query; with null the plain query runs
        // below.
        request.GroupAware = Facets != nullptr;
        request.CatOnly = CatOnly;
        request.NoFacetRecalc = NoFacetRecalc;
        // A deep copy, because the caller's list is emptied and refilled with the reply's counters
        // further down.
        CopyFasets(Facets, request.IgnoreFacets);
        request.AppName = AppName;
        request.UserGUID = UserGUID;

        std::unique_ptr<TSearchServiceSoapIntf> service = CreateSearchService();
        int32_t total = 0;
        if (request.GroupAware) {
          // The reply is a raw pointer that is not deleted here, so it is read and copied while
          // the proxy is still in scope.
          TQueryResponseClass* response = service->QueryEx(FSearchIndexName, request);
          CheckSearchFault(*service);
          total = response->Total;
          CatOnly = response->CatOnly;
          NoFacetRecalc = response->NoFacetRecalc;
          AppendDocuments(response->Documents, SearchDocuments);
          CopyFasets(&response->FacetedCounters, *Facets);
        } else {
          // Stays null when the reply brings no list, which is checked before appending.
          TArrayOfScoredDocument* documents = nullptr;
          service->Query(FSearchIndexName, request, documents, total);
          CheckSearchFault(*service);
          // The plain query answers neither flag, so both are set to false rather than left at
          // what was sent.
          CatOnly = false;
          NoFacetRecalc = false;
          if (documents) AppendDocuments(documents->Items, SearchDocuments);
        }
        return total;
      });
}

int32_t TSearchIndex::ExecuteRawQuery(const ZEN_SearchCondition& Query, const std::string& SearchOrder,
                                      int32_t Offset, int32_t PageSize, TSearchDocuments& SearchDocuments) {
  return WithContext(
      "_pvx_SearchClient.TSearchIndex.ExecuteRawQuery",
      {{"Query", static_cast<const void*>(&Query)},
       {"SearchOrder", SearchOrder},
       {"Offset", Offset},
       {"PageSize", PageSize},
       {"SearchDocuments", static_cast<const void*>(&SearchDocuments)}},
      [&]() -> int32_t {
        TArrayOfSortSearchField sort;
        // Built from lines of "Name=order"; see SortFilterFromString for what counts as ascending.
        SortFilterFromString(SearchOrder, sort.Items);
        // Converted before anything is sent: a condition of no kind fails here.
        std::unique_ptr<TSearchCondition> condition = Query.ToSearchCondition();
        std::unique_ptr<TSearchServiceSoapIntf> service = CreateSearchService();
        TArrayOfScoredDocument* documents = nullptr;
        int32_t total = 0;
        // Offset counts documents, not pages, unlike the PageIndex of ExecuteSearchQueryEx.
        // Negative values are sent as 0.
        service->QueryRaw(FSearchIndexName, *condition, sort, std::max(Offset, 0), std::max(PageSize, 0), documents,
                          total);
        CheckSearchFault(*service);
        if (documents) AppendDocuments(documents->Items, SearchDocuments);
        return total;
      });
}

bool TSearchIndex::ExecuteSearchFetchAllParams(TFacetList* Facets) {
  return WithContext("_pvx_SearchClient.TSearchIndex.ExecuteSearchFetchAllParams",
                     {{"Facets", static_cast<const void*>(Facets)}}, [&]() -> bool {
                       // False tells the caller that nothing was asked and Facets is unchanged; a
                       // service fault raises instead.
                       if (!IndexReady()) return false;
                       TQueryRequestClass request;
                       request.Query = "*";
                       // With null Facets the call is still made and true is returned, but no
                       // counters are copied.
                       request.GroupAware = Facets != nullptr;
                       CopyFasets(Facets, request.IgnoreFacets);
                       std::unique_ptr<TSearchServiceSoapIntf> service = CreateSearchService();
                       TQueryResponseClass* response = service->FetchAllParameters(FSearchIndexName, request);
                       CheckSearchFault(*service);
                       // Replaces the facets that were sent as the ones to ignore.
                       if (Facets) CopyFasets(&response->FacetedCounters, *Facets);
                       return true;
                     });
}

void TSearchIndex::ExecuteRawQueryParameters(const ZEN_SearchCondition& Query, TStringList& Results) {
  WithContext("_pvx_SearchClient.TSearchIndex.ExecuteRawQueryParameters",
              {{"Query", static_cast<const void*>(&Query)}, {"Results", static_cast<const void*>(&Results)}}, [&] {
                // Converted before the proxy is made, so a condition that cannot be converted
                // fails without a call to the service.
                std::unique_ptr<TSearchCondition> condition = Query.ToSearchCondition();
                std::unique_ptr<TSearchServiceSoapIntf> service = CreateSearchService();
                TArrayOfString* names = service->GetParametersByRawQuery(FSearchIndexName, *condition);
                CheckSearchFault(*service);
                // Appended to whatever Results held before; duplicates are not looked for.
                for (int i = 0; i < names->Items.Count(); ++i) Results.Add(names->Items[i]);
              });
}

}  // namespace quarn
