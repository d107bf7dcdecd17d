/*
 * Builds a page from a document's bands and the record sets behind them. A document files its
 * bands by kind and hands out the SQL for each data band. Its generator opens one record set per
 * data band, binds controls to fields, and walks the bands from document header through groups and
 * details to the footer. Embedded documents read through the outermost generator's connection and
 * snapshot, so all see the same data. Bands must be filed before the generator is constructed,
 * because its constructor already asks for their SQL. The handler methods at the end refuse
 * requests and turn exceptions into plain text answers.
 */
#include "documents/DocumentGenerator.h"

#include <cmath>

#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "data/SystemDatabase.h"
#include "documents/PageServer.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocument.h"
#include "server/ClientErrorStatus.h"
#include "server/SystemCatalog.h"

namespace quarn {

namespace {

// Only these kinds own a record set. BandRecordSets is indexed by kind minus btDetail, so the
// detail set sits in slot 0 and a kind below btDetail must not be used as an index.
constexpr int cFirstDataBand = btDetail;
constexpr int cLastDataBand = btGroupFooter9;

}  // namespace

// ---------------------------------------------------------------------------------------
// The document's run members.

TWebDocument::TWebDocument() = default;

TWebDocument::~TWebDocument() {
  // Embedded documents (children) give their record sets back before this document's
  // generator closes the run's connection.
  ChildObjects.Clear();
  // Reset in the body, while the document's other members still exist: the generator's destructor
  // reads the document's name and empties its BandRecordSets.
  fGenerator.reset();
}

// Slots are cleared first, so filing can be repeated after the children change. Only direct
// children count as bands. A band whose name is not recognized keeps the Kind it already had.
void TWebDocument::FileBands() {
  for (TAbstractWebBand*& b : Bands) b = nullptr;
  for (TWebControl* child : ChildObjects) {
    auto* band = dynamic_cast<TAbstractWebBand*>(child);
    if (!band) continue;
    TBandType kind;
    if (BandTypeOfName(band->Name, kind)) band->Kind = kind;
    Bands[band->Kind] = band;  // a later band of a kind replaces an earlier one
    // Controls at any depth below the band are stamped, not just its direct children, so a nested
    // control can find its band without climbing the tree.
    band->ForEachDescendant([band](TWebControl& c) {
      c.OwnerBand = band;
      c.OwnerBandKind = band->Kind;
    });
  }
}

void TWebDocument::SetupBandDistanceVectors() {
  for (TWebControl* child : ChildObjects)
    if (auto* band = dynamic_cast<TAbstractWebBand*>(child))
      for (TWebControl* c : band->ChildObjects) c->SetupDistanceVectors();
}

// A document with data settings of its own uses their connector; one without falls back to the
// catalog's default.
TDatabaseServiceConnector* TWebDocument::GetDBConnector() {
  if (DocData) return AsDatabaseConnector(DocData->GetProperty_DBServiceConnector());
  return AsDatabaseConnector(Catalog().GetDefaultDBConnector());
}

std::string TWebDocument::GetBandSQL(TBandType ABandType) {
  TBandSQLBuilder builder;
  builder.DocData = DocData;
  builder.Connector = GetDBConnector();
  builder.DataSource = DataSource;
  builder.SQLFilter = SQLFilter;
  builder.BandFiled = [this](TBandType t) { return t >= 0 && t < cBandTypeCount && Bands[t] != nullptr; };
  // The query is tied to a master record only when both field names are set.
  // SetMasterFieldParameterValue tests the same pair, so the condition has to stay the same in
  // both places.
  if (auto* link = dynamic_cast<TWebSubDocument*>(SubDocumentControl);
      link && !link->fLinkChildField.empty() && !link->fLinkMasterField.empty())
    builder.MasterLinkField = link->fLinkChildField;
  return builder.GetBandSQL(ABandType);
}

// Expects a data band kind, since the slot index is the kind minus btDetail. Without a server the
// request is null, and DefaultParameters are still passed along.
void TWebDocument::BindParameters(TBandType ABandType) {
  TAnyDBRecordset* rs = BandRecordSets[ABandType - btDetail];
  if (!rs) return;
  const THttpRequest* request = HTTPServer ? HTTPServer->Request : nullptr;
  BindDocumentParameters(*rs, request, DefaultParameters);
}

// Created on first use. Construction already opens the record sets, so the first call can reach
// the database.
TContentGenerator* TWebDocument::GetProperty_Generator() {
  if (!fGenerator) fGenerator = CreateGenerator();
  return fGenerator.get();
}

// The base document has no generator, so GenerateContent writes nothing unless a derived class
// overrides this.
std::unique_ptr<TContentGenerator> TWebDocument::CreateGenerator() { return nullptr; }

void TWebDocument::GenerateContent(TWebCanvas& ACanvas) {
  if (TContentGenerator* g = GetProperty_Generator()) g->Run(ACanvas);
}

void TWebDocument::BeforeExecute(bool& AContinue) {
  // Set before the handler runs, so a document without a handler continues and a handler has to
  // clear it to stop the run.
  AContinue = true;
  if (OnBeforeExecute) OnBeforeExecute(*this, AContinue);
}

void TWebDocument::AfterExecute() {
  if (OnAfterExecute) OnAfterExecute(*this);
}

void TWebDocument::DoOnCreate() {
  if (OnCreate) OnCreate(*this);
}

void TWebDocument::DoOnDestroy() {
  if (OnDestroy) OnDestroy(*this);
}

// The outer document's handler runs before those of its embedded documents, which are reached
// recursively at any depth.
void TWebDocument::DocumentCreated() {
  DoOnCreate();
  ForEachDescendant([](TWebControl& c) {
    if (auto* sub = dynamic_cast<TWebSubDocument*>(&c); sub && sub->SubDocument) sub->SubDocument->DocumentCreated();
  });
}

// A page size of -1 means no page limit, and then the count must be exact. Otherwise it matters
// only if a document header or footer exists and either shows the record count or
// RequireCountRecordsExactly is set.
bool TWebDocument::CountRecordsExactly() {
  if (fPageSize == -1) return true;
  for (TAbstractWebBand* band : {Bands[btDocumentHeader], Bands[btDocumentFooter]})
    if (band && (RequireCountRecordsExactly || band->DisplaysRecordCount())) return true;
  return false;
}

void TWebDocument::InitFromTemplate(TWebControl& Template) {
  auto* t = dynamic_cast<TWebDocument*>(&Template);
  if (!t) {
    TWebControl::InitFromTemplate(Template);
    return;
  }
  // The document and its template head the lists, so that the document's own handlers
  // and its controls' handlers that belong to the template document are bound to it.
  const size_t depth = FEventObjects.size();
  FEventObjects.push_back(this);
  FEventTemplateObjects.push_back(t);
  try {
    InstanceName = t->InstanceName;
    DataSource = t->DataSource;
    NoJavaScript = t->NoJavaScript;
    ThemeName = t->ThemeName;
    TimeZoneOffset = t->TimeZoneOffset;
    ImageBundle = t->ImageBundle;
    IsReport = t->IsReport;
    DocData = t->DocData;
    fStartingOffset = t->fStartingOffset;
    fPageSize = t->fPageSize;
    SQLFilter = t->SQLFilter;
    fViewMode = t->fViewMode;
    DefaultParameters.Assign(t->DefaultParameters);
    AssignTemplateEvent(OnFirstRecord, t->OnFirstRecord, this);
    AssignTemplateEvent(OnNextRecord, t->OnNextRecord, this);
    AssignTemplateEvent(OnBeforeExecute, t->OnBeforeExecute, this);
    AssignTemplateEvent(OnAfterExecute, t->OnAfterExecute, this);
    AssignTemplateEvent(OnCreate, t->OnCreate, this);
    AssignTemplateEvent(OnDestroy, t->OnDestroy, this);
    // Runs while the pair is still on both lists, because the handlers of the child controls are
    // bound through them as well.
    TWebControl::InitFromTemplate(Template);
  } catch (...) {
    // Cutting back to the remembered depth, on this path and on the normal one, removes the pair
    // and anything nested copies left above it. A leftover entry would outlive this call and be
    // used for later bindings.
    FEventObjects.resize(depth);
    FEventTemplateObjects.resize(depth);
    throw;
  }
  FEventObjects.resize(depth);
  FEventTemplateObjects.resize(depth);
}

// Creates the copy through its class info, so a derived document yields its own class. Returns
// null when the created object is not a document. The copy gets its place in the embedding before
// its content, as UpdateBands may load further embedded documents into it.
std::unique_ptr<TWebDocument> TWebDocument::CloneDocument(TWebControl* AEmbeddedIn, std::vector<std::string> AChain,
                                                          int32_t ANestingLevel) const {
  std::unique_ptr<TSerializable> made = ClassInfo()->Create();
  auto* doc = dynamic_cast<TWebDocument*>(made.get());
  if (!doc) return nullptr;
  // Ownership moves from one pointer to the other. Before this point a failed cast leaves the
  // object with the first pointer, which deletes it.
  made.release();
  std::unique_ptr<TWebDocument> copy(doc);
  copy->Name = Name;
  copy->SubDocumentControl = AEmbeddedIn;
  copy->EmbeddingChain = std::move(AChain);
  copy->NestingLevel = ANestingLevel;
  // The server belongs to the running request, so it comes from the hosting document and not from
  // the template.
  if (AEmbeddedIn && AEmbeddedIn->WebDocument) copy->HTTPServer = AEmbeddedIn->WebDocument->HTTPServer;
  copy->InitFromTemplate(const_cast<TWebDocument&>(*this));
  UpdateBands(*copy);
  return copy;
}

// Must follow each change of a document's controls and precede the creation of its generator.
// Embedded documents are loaded last, when this document's own bands are in place.
void UpdateBands(TWebDocument& ADocument) {
  ADocument.FileBands();
  ADocument.SetupBandDistanceVectors();
  ADocument.ForEachDescendant([](TWebControl& c) {
    if (auto* sub = dynamic_cast<TWebSubDocument*>(&c)) sub->LoadSubDocument();
  });
}

// ---------------------------------------------------------------------------------------
// The generator.

TWebDocumentGenerator::TWebDocumentGenerator(TWebDocument* AWebDocument) : TContentGenerator(AWebDocument) {
  // An embedded generator writes to the outermost generator's canvas. For the outermost one the
  // canvas stays null here and has to be set before bands are written.
  TWebDocumentGenerator* top = TopGenerator();
  Canvas = top && top != this ? top->Canvas : nullptr;
  CurrentBandType = btDetail;
  InitializeDataSource();
}

TWebDocumentGenerator::~TWebDocumentGenerator() {
  try {
    // Finalizing passes on a failure to close a record set, and an exception must not leave a
    // destructor, so it is logged here. The EndSnapshot call below covers the case where
    // finalizing stopped before it got that far; otherwise it does nothing.
    FinalizeDataSource();
  } catch (const std::exception& E) {
    Logger().Error(E, "The record sets of document '" + (WebDocument ? WebDocument->Name : std::string()) +
                          "' could not be released.");
  }
  EndSnapshot();
}

void TWebDocumentGenerator::EndSnapshot() noexcept {
  if (!fSnapshot) return;
  try {
    // Nothing was written in it: ending it either way only gives the snapshot back.
    fSnapshot->Commit();
  } catch (const std::exception& E) {
    Logger().Warn(E, "The read transaction of document '" + (WebDocument ? WebDocument->Name : std::string()) +
                         "' could not be ended.");
  }
  try {
    fSnapshot.reset();
  } catch (...) {
  }
}

THttpServer* TWebDocumentGenerator::HTTPServer() const { return WebDocument ? WebDocument->HTTPServer : nullptr; }

// Climbs from embedded document to host until a document is not embedded, or its host has no
// generator of this kind. Asking a host for its generator may create it. The climb starts at this
// object because the document does not hold the pointer yet while the generator is being
// constructed. The guard ends it even if the embedding forms a loop.
TWebDocumentGenerator* TWebDocumentGenerator::TopGenerator() {
  TWebDocumentGenerator* g = this;
  for (int guard = 0; guard <= cMaxSubDocumentNesting + 1; ++guard) {
    TWebDocument* doc = g->WebDocument;
    if (!doc || !doc->IsSubDocument()) break;
    TWebDocument* parent = doc->SubDocumentControl->WebDocument;
    if (!parent) break;
    auto* pg = dynamic_cast<TWebDocumentGenerator*>(parent->GetProperty_Generator());
    if (!pg) break;
    g = pg;
  }
  return g;
}

TDatabaseServiceConnection* TWebDocumentGenerator::RunConnection() {
  TWebDocumentGenerator* top = TopGenerator();
  // Embedded generators never open a connection of their own; fConnection and fSnapshot stay null
  // in them, so finalizing one leaves the shared connection open.
  if (top != this) return top->RunConnection();
  if (!fConnectionTried) {
    // Set before the attempt, so that a connector that cannot deliver record sets is asked once
    // and not again for each band.
    fConnectionTried = true;
    TDatabaseServiceConnector* connector = WebDocument ? WebDocument->GetDBConnector() : nullptr;
    if (connector && connector->Capabilities().Contains(dcSupportsRecordset)) {
      fConnection = connector->CreateConnection();
      if (fConnection) fConnection->SetConnected(true);
      if (fConnection && connector->Capabilities().Contains(dcSupportsTransaction)) {
        // One snapshot for the whole run (MariaDB's default isolation, repeatable read, reads
        // from one already).
        std::unique_ptr<TAnyDBTransaction> snapshot = fConnection->CreateDBTransaction();
        if (snapshot) {
          snapshot->ReadOneSnapshot();
          snapshot->StartTransaction();
        }
        // Stored only after the transaction has started. If starting it throws, fSnapshot stays
        // null and EndSnapshot does not try to commit it.
        fSnapshot = std::move(snapshot);
      }
    }
  }
  return fConnection.get();
}

TAnyDBTransaction* TWebDocumentGenerator::RunTransaction() {
  TWebDocumentGenerator* top = TopGenerator();
  if (top != this) return top->RunTransaction();
  // Called for its side effect: the snapshot is created together with the connection. The result
  // is null when the connector has no transactions.
  RunConnection();
  return fSnapshot.get();
}

TAnyDBRecordset* TWebDocumentGenerator::DetailRecordSet() const {
  return WebDocument ? WebDocument->BandRecordSets[0] : nullptr;
}

TAbstractWebBand* TWebDocumentGenerator::Band(int ABandType) const {
  return WebDocument && ABandType >= 0 && ABandType < TWebDocument::cBandTypeCount ? WebDocument->Bands[ABandType]
                                                                                   : nullptr;
}

// Opens nothing for a document without a data source or in single view. May be called again: a
// record set is rebuilt only if its band's SQL has changed.
void TWebDocumentGenerator::InitializeDataSource() {
  TWebDocument& doc = *WebDocument;
  if (doc.DataSource.empty() || doc.GetProperty_ViewMode() == vmSingle) return;
  for (int t = cFirstDataBand; t <= cLastDataBand; ++t) {
    const std::string sql = doc.GetBandSQL(static_cast<TBandType>(t));
    TAnyDBRecordset*& slot = doc.BandRecordSets[t - btDetail];
    if (slot) {
      const std::string old = slot->SQL();
      // The record set may hold the text with a line break appended, which does not count as a
      // change.
      if (old == sql || old == sql + "\r\n") continue;
      slot->SetActive(false);
      delete slot;
      slot = nullptr;
    }
    // No SQL means that the band needs no record set. Its slot stays null, and the later loops
    // skip it.
    if (sql.empty()) continue;
    TDatabaseServiceConnection* connection = RunConnection();
    if (!connection) continue;
    std::unique_ptr<TAnyDBRecordset> rs = connection->CreateDBRecordset(sql, doc.DataSource, nullptr, false);
    if (!rs) continue;
    // The transaction is attached before Prepare, so that the statement belongs to the run's
    // snapshot from the start.
    if (TAnyDBTransaction* snapshot = RunTransaction()) rs->SetTransaction(snapshot);
    rs->HTTPServer = doc.HTTPServer;
    rs->Prepare();
    // From here the slot owns the record set, and FinalizeDataSource deletes it. Until then the
    // smart pointer frees it if Prepare throws.
    slot = rs.release();
  }
  // Published on the document because embedded documents read their master value from the current
  // record of this set.
  doc.DetailRecordSet = DetailRecordSet();
}

// Ties controls to fields. All bands are searched for each record set, because a control may sit
// in one band and show data of another; its logical band decides.
void TWebDocumentGenerator::InitDBFields() {
  TWebDocument& doc = *WebDocument;
  for (int t = cFirstDataBand; t <= cLastDataBand; ++t) {
    TAnyDBRecordset* rs = doc.BandRecordSets[t - btDetail];
    if (!rs) continue;
    for (int b = 0; b < TWebDocument::cBandTypeCount; ++b) {
      TAbstractWebBand* band = doc.Bands[b];
      if (!band) continue;
      band->ForEachDescendant([&](TWebControl& c) {
        try {
          // Plain expressions are computed and get no field. Aggregates are columns of the band's
          // own query and are looked up by the control's name, other controls by their data field.
          if (!c.IsVariant || (c.IsExpression && !c.IsAggregate) || c.LogicalBandType() != t) return;
          c.DBField = rs->FindField(c.IsAggregate ? c.Name : c.DataFieldSysName());
          if (c.DBField) c.DBField->SetTimeZoneOffset(c.GetEffectiveTimeZoneOffset());
        } catch (const std::exception&) {
          // A control whose field lookup fails is left unbound, and the others are still bound.
          c.DBField = nullptr;
        }
      });
    }
  }
  TAnyDBRecordset* detail = DetailRecordSet();
  for (int header = btGroupHeader9; header <= btGroupHeader0; ++header) {
    // The kinds of the header and footer of one group level add up to 25, so one gives the other.
    // The level also numbers the columns: level 2 uses GroupID2 and GroupCnt2.
    const int footer = 25 - header;
    const int level = footer - btGroupFooter0;
    TAbstractWebBand* h = Band(header);
    TAbstractWebBand* f = Band(footer);
    if (!h && !f) continue;
    if (detail) {
      TAnyDBField* group = detail->FindField("GroupID" + std::to_string(level));
      if (f) f->DBGroupField = group;
      if (h) h->DBGroupField = group;
    }
    // The group size comes from the footer level's record set even when only the header band
    // exists. The header needs it to know at which line the next group begins.
    if (TAnyDBRecordset* frs = doc.BandRecordSets[footer - btDetail]) {
      TAnyDBField* cnt = &frs->FieldByName("GroupCnt" + std::to_string(level));
      if (f) f->DBGroupCntField = cnt;
      if (h) h->DBGroupCntField = cnt;
    }
  }
}

// Opens the record sets and puts them on their first records. The detail set is positioned last,
// so the group sets are already in place when OnFirstRecord fires.
void TWebDocumentGenerator::ResetDataSource(bool ABindParameters) {
  TWebDocument& doc = *WebDocument;
  bool detailNeedsFirst = true;
  for (int t = cFirstDataBand; t <= cLastDataBand; ++t) {
    TAnyDBRecordset* rs = doc.BandRecordSets[t - btDetail];
    if (!rs) continue;
    const TBandType bt = static_cast<TBandType>(t);
    if (ABindParameters) {
      rs->SetActive(false);
      rs->Prepare();
      doc.BindParameters(bt);
    }
    // This closes the set, so the opening below runs the query with the current master value.
    if (doc.IsSubDocument()) SetMasterFieldParameterValue(bt);
    bool needsFirst = true;
    if (!rs->Active()) {
      rs->SetActive(true);
      // A set that fetches its first record on opening must not be asked for it again. One that
      // was already open is always moved back to the start.
      needsFirst = !rs->Capabilities().Contains(dcSupportsAutoFetchFirst);
    }
    if (t == btDetail) {
      detailNeedsFirst = needsFirst;
      if (doc.fStartingOffset == kLastPageOffset) {
        const int count = rs->RecordCount();
        // Start of the last page. With 45 records and pages of 10, 4.5 rounds up to 5 pages, and 4
        // full pages before the last give offset 40. With 40 records it is 30, so the last page is
        // full and not empty.
        if (count != 0 && doc.fPageSize > 0)
          doc.fStartingOffset = static_cast<int32_t>((std::ceil(double(count) / doc.fPageSize) - 1) * doc.fPageSize);
        else
          doc.fStartingOffset = 0;
      }
    } else if (needsFirst) {
      rs->First();
    }
  }
  FirstDetailRecord(detailNeedsFirst);
}

void TWebDocumentGenerator::FirstDetailRecord(bool AUseDBFirst) {
  TAnyDBRecordset* rs = DetailRecordSet();
  if (!rs) {
    EndOfDocument = true;
    return;
  }
  // OnFirstRecord fires below for an empty result too, with EndOfDocument already true.
  if (AUseDBFirst) rs->First();
  EndOfDocument = rs->Eof();
  if (WebDocument->OnFirstRecord) WebDocument->OnFirstRecord(*WebDocument, EndOfDocument);
}

void TWebDocumentGenerator::NextDetailRecord() {
  TAnyDBRecordset* rs = DetailRecordSet();
  if (!rs) {
    EndOfDocument = true;
    return;
  }
  if (EndOfDocument) return;
  // When NextRecord is false, the cursor stays and the same record is used for another round. The
  // flag is set again afterwards, so it holds back one step only.
  if (WebDocument->NextRecord) {
    if (!rs->Eof()) rs->Next();
    EndOfDocument = rs->Eof();
    if (WebDocument->OnNextRecord) WebDocument->OnNextRecord(*WebDocument, EndOfDocument);
  }
  WebDocument->NextRecord = true;
}

void TWebDocumentGenerator::SetMasterFieldParameterValue(TBandType ABandType) {
  TWebDocument& doc = *WebDocument;
  auto* control = dynamic_cast<TWebSubDocument*>(doc.SubDocumentControl);
  if (!control || control->fLinkChildField.empty() || control->fLinkMasterField.empty()) return;
  TAnyDBRecordset* rs = doc.BandRecordSets[ABandType - btDetail];
  if (!rs) return;
  // Closed even if the query turns out to have no MasterField parameter; ResetDataSource opens it
  // again.
  rs->SetActive(false);
  TAnyDBParameter* param = rs->FindParam("MasterField");
  if (!param) return;
  // The master record is the current record of the document this one is embedded in (its
  // parent), not of the outermost one.
  TWebDocument* parent = control->WebDocument;
  TAnyDBRecordset* master = parent ? parent->DetailRecordSet : nullptr;
  if (!master) return;
  param->SetAsString(master->FieldByName(control->fLinkMasterField).AsString());
}

// The order matters: record sets first, then the snapshot they read from, then the connection that
// carries both.
void TWebDocumentGenerator::FinalizeDataSource() {
  if (!WebDocument) return;
  for (TAnyDBRecordset*& rs : WebDocument->BandRecordSets) {
    if (!rs) continue;
    try {
      rs->SetActive(false);
    } catch (...) {
      // The slot is emptied before the error is passed on, so a later call does not meet a deleted
      // record set.
      delete rs;
      rs = nullptr;
      throw;
    }
    delete rs;
    rs = nullptr;
  }
  WebDocument->DetailRecordSet = nullptr;
  EndSnapshot();
  if (fConnection) {
    fConnection->SetConnected(false);
    fConnection.reset();
  }
}

// --- the band walk

void TWebDocumentGenerator::SyncProcessedLineNo(TBandType ABandType) {
  TWebDocument& doc = *WebDocument;
  // ProcessedLineNos holds the real counts. The values on the document and the band are copies,
  // and go stale if a count is changed without this call.
  if (ABandType == btDetail) doc.ProcessedLineNo = doc.ProcessedLineNos[btDetail];
  if (TAbstractWebBand* band = Band(ABandType)) band->ProcessedLineNo = doc.ProcessedLineNos[ABandType];
}

void TWebDocumentGenerator::IncrementLineNo(TBandType ABandType) {
  if (Band(ABandType)) ++WebDocument->LineNos[ABandType];
}

// Counts a line about to be printed and tells whether it may be. Only details are limited: with a
// page size of 10, ten calls succeed and the eleventh ends the document without counting.
bool TWebDocumentGenerator::IncrementProcessedLineNo(TBandType ABandType) {
  TWebDocument& doc = *WebDocument;
  if (ABandType == btDetail && doc.fPageSize != -1 && doc.ProcessedLineNos[btDetail] >= doc.fPageSize) {
    EndOfDocument = true;
    return false;
  }
  ++doc.ProcessedLineNos[ABandType];
  SyncProcessedLineNo(ABandType);
  return true;
}

// A document without a data source has no records, yet its detail band is still printed once;
// hence the test of both conditions.
bool TWebDocumentGenerator::AtLeastOneDetailBandNeedsPrinting() const {
  return !(EndOfDocument && !WebDocument->DataSource.empty());
}

// On the first line no group has been recorded yet. A current group of 5 gives 1 - 5 = -4, and
// added to a last count of 5 that is 1, the current line, so the header starts. A count of -1
// contributes 0.
int32_t TWebDocumentGenerator::AdjustedLastDetailLineNo(TAbstractWebBand& AHeader) const {
  if (WebDocument->LineNo() <= 1) {
    const int32_t current = AHeader.CurrentGroupCount();
    return current == -1 ? 0 : 1 - current;
  }
  return AHeader.GetProperty_LastDetailLineNo();
}

void TWebDocumentGenerator::GenerateGroupHeaderBands(bool APrint) {
  TWebDocument& doc = *WebDocument;
  for (int h = btGroupHeader9; h <= btGroupHeader0; ++h) {
    TAbstractWebBand* band = Band(h);
    if (!band) continue;
    const bool starts = band->GetProperty_LastGroupCount() + AdjustedLastDetailLineNo(*band) == doc.LineNo() ||
                        NeedDrawGroupBand(static_cast<TBandType>(h));
    if (!starts) continue;
    for (int k = h; k <= btGroupHeader0; ++k) {
      TAbstractWebBand* b = Band(k);
      if (!b) continue;
      const TBandType bt = static_cast<TBandType>(k);
      b->SetProperty_LastGroupCount(b->CurrentGroupCount());
      b->SetProperty_LastDetailLineNo(doc.LineNo());
      IncrementLineNo(bt);
      // Only the inner levels note their line number here, because they restart along with the
      // outer group.
      if (k != h) b->SetProperty_LastGroupLineNo(doc.LineNos[k]);
      if (APrint && IncrementProcessedLineNo(bt)) ProcessBand(bt);
    }
    break;
  }
}

void TWebDocumentGenerator::GenerateGroupFooterBands(bool APrint) {
  TWebDocument& doc = *WebDocument;
  for (int f = btGroupFooter9; f >= btGroupFooter0; --f) {
    TAbstractWebBand* band = Band(f);
    if (!band) continue;
    const bool ends = band->GetProperty_LastDetailLineNo() + band->CurrentGroupCount() == doc.LineNo() ||
                      NeedDrawGroupBand(static_cast<TBandType>(f));
    if (!ends) continue;
    for (int k = btGroupFooter0; k <= f; ++k) {
      TAbstractWebBand* b = Band(k);
      if (!b) continue;
      const TBandType bt = static_cast<TBandType>(k);
      b->SetProperty_LastDetailLineNo(doc.LineNo());
      IncrementLineNo(bt);
      if (APrint && IncrementProcessedLineNo(bt)) ProcessBand(bt);
    }
    // The group records advance only after all these footers are printed, because a footer may
    // show a field from another level's record.
    for (int k = btGroupFooter0; k <= f; ++k)
      if (Band(k)) NextGroupRecord(static_cast<TBandType>(k));
    break;
  }
}

void TWebDocumentGenerator::NextGroupRecord(TBandType AFooter) {
  TAnyDBRecordset* rs = WebDocument->BandRecordSets[AFooter - btDetail];
  if (rs && !rs->Eof()) rs->Next();
}

// Prints one page. Without a data source the detail loop runs once, as NextDetailRecord then ends
// the document.
void TWebDocumentGenerator::WalkBands() {
  TWebDocument& doc = *WebDocument;
  IncrementLineNo(btDocumentHeader);
  if (IncrementProcessedLineNo(btDocumentHeader)) ProcessBand(btDocumentHeader);
  if (AtLeastOneDetailBandNeedsPrinting()) {
    if (TAnyDBRecordset* rs = DetailRecordSet()) {
      // Moves the detail cursor in one step, so the silent rounds below do not advance it.
      if (doc.fStartingOffset > 0) rs->MoveBy(doc.fStartingOffset);
      EndOfDocument = rs->Eof();
    }
    // Skipped records keep the group counters right without printing anything.
    for (int guard = 0; !EndOfDocument && doc.LineNo() < doc.fStartingOffset && guard < doc.fStartingOffset; ++guard) {
      IncrementLineNo(btDetail);
      GenerateGroupHeaderBands(false);
      GenerateGroupFooterBands(false);
    }
    // Tested again because the offset may lie past the last record.
    if (AtLeastOneDetailBandNeedsPrinting()) {
      int32_t repeats = 0;
      do {
        IncrementLineNo(btDetail);
        GenerateGroupHeaderBands(true);
        if (IncrementProcessedLineNo(btDetail)) ProcessBand(btDetail);
        GenerateGroupFooterBands(true);
        NextDetailRecord();
        ++repeats;
      } while (!EndOfDocument && DetailLoopMayContinue());
      (void)repeats;
      AfterDetailLoop();
    }
  }
  BeforeDocumentFooter();
  IncrementLineNo(btDocumentFooter);
  if (IncrementProcessedLineNo(btDocumentFooter)) ProcessBand(btDocumentFooter);
  if (Canvas && Canvas->OnEndRow) Canvas->OnEndRow(*Canvas);
  // The counts are complete only now, after the footer has been counted, so the first pre-pass
  // stores them here.
  if (CurrentPass == gpPreProcess1)
    for (int t = 2; t <= 23; ++t) doc.ppTotalLineCounts[t] = doc.LineNos[t];
}

// ---------------------------------------------------------------------------------------
// The handler base.

TDateTime TWebDocumentServer::FileLifeTimeInCache() {
  if (SameText(Request->UrlDocumentName(), "_blank") || !CatalogData) return 0;
  const int32_t seconds = CatalogData->LifeTimeInServerCache;
  // A TDateTime counts days: 43200 seconds become 0.5. Zero and negative settings are returned
  // unconverted.
  return seconds > 0 ? seconds / 86400.0 : seconds;
}

bool TWebDocumentServer::ValidateRequest() {
  if (DocumentAccessAllowed(*Request)) return true;
  // Drops whatever was already written, so the answer holds the refusal alone.
  Response->Clear();
  Response->WriteString(cDocumentAccessDeniedMessage);
  Response->ContentType = "text/plain";
  Response->SetStatusCode(403);
  return false;
}

// Makes the same check as ValidateRequest but throws, leaving the answer to the caller's error
// handling.
void TWebDocumentServer::DoCheckAccess(const std::string& ADocumentName) {
  if (!DocumentAccessAllowed(*Request))
    throw Exception(std::string(cDocumentAccessDeniedMessage) + " (" + ADocumentName + ")");
}

void TWebDocumentServer::AnswerDocumentError(const std::exception& E, int AStatus) {
  std::string text;
  FormatErrorTextForClient(E, text);
  // A document that failed halfway may have written part of its page, which must not precede the
  // error text.
  Response->Clear();
  Response->WritelnString("####");
  Response->WritelnString(text);
  // A refusal of the request itself keeps its status (a body past its bound 413, one cut short
  // 400), as does a fault that may pass (503); every other failure is the document's.
  const int32_t client = ClientErrorStatus(E);
  const int32_t status = FailureStatus(E);
  // A client status such as 413 wins, then 503. Any other failure, whatever FailureStatus returns,
  // gets the caller's AStatus.
  Response->SetStatusCode(client ? client : status == 503 ? status : AStatus);
  Response->ContentType = "text/plain";
}

}  // namespace quarn
