// The data side of a document run, shared by the form and report generators.
//
// TWebDocumentGenerator builds one record set per data band (the detail band, the editable
// detail band and the ten group footers) from the statements the document composes, binds
// the data-bound controls to their fields, the group bands to their grouping and count
// fields, and walks the detail records. All record sets of one document run (the document
// and every document embedded in it) read through one database connection, made by the
// outermost document's generator, in one read-only snapshot transaction, so that group
// counts and detail rows come from the same reading. Group breaks follow the counts of the group footers' record sets ("GroupCnt" +
// level), not key values.
//
// TWebDocumentServer is the base of the form and report handlers: how long a rendered
// document may stay in the server cache.
#pragma once

#include <cstdint>
#include <memory>

#include "documents/WebContainers.h"
#include "server/SystemServer.h"

namespace quarn {

class TAnyDBTransaction;
class TDatabaseServiceConnection;

class TWebDocumentGenerator : public TContentGenerator {
 public:
  explicit TWebDocumentGenerator(TWebDocument* AWebDocument);
  ~TWebDocumentGenerator() override;

  bool EndOfDocument = false;
  TBandType CurrentBandType = btDetail;
  int32_t MaxHeightInCurrentRow = 0;

  virtual void SetMasterFieldParameterValue(TBandType ABandType);
  virtual bool IsFirstPass() { return CurrentPass == gpPreProcess1; }
  virtual void NextDetailRecord();
  virtual void ProcessAllBands(TWebDocumentGeneratorPass Pass, bool Rebind) {}

  THttpServer* HTTPServer() const;
  // The generator of the outermost document.
  TWebDocumentGenerator* TopGenerator();
  void InitializeDataSource();
  void InitDBFields();
  void ResetDataSource(bool ABindParameters);
  void FinalizeDataSource();
  void FirstDetailRecord(bool AUseDBFirst);
  // The connection of this document run (the outermost generator's); made on first use,
  // nullptr when the document's connector cannot make record sets.
  TDatabaseServiceConnection* RunConnection();
  // The run's read-only snapshot transaction, started with the run's connection when the
  // connector has transactions (else nullptr): every record set of the run reads in it, so
  // rows that others write while the document is made are not seen half-way.
  TAnyDBTransaction* RunTransaction();

 protected:
  TAnyDBRecordset* DetailRecordSet() const;
  TAbstractWebBand* Band(int ABandType) const;
  // The shared band walk (after the subclass's pass set-up).
  void IncrementLineNo(TBandType ABandType);
  bool IncrementProcessedLineNo(TBandType ABandType);
  bool AtLeastOneDetailBandNeedsPrinting() const;
  int32_t AdjustedLastDetailLineNo(TAbstractWebBand& AHeader) const;
  void GenerateGroupHeaderBands(bool APrint);
  void GenerateGroupFooterBands(bool APrint);
  void WalkBands();
  // What the subclasses add to the walk.
  virtual void ProcessBand(TBandType ABandType) {}
  virtual bool NeedDrawGroupBand(TBandType ABandType) { return false; }
  virtual void NextGroupRecord(TBandType AFooter);
  virtual bool DetailLoopMayContinue() { return true; }
  virtual void AfterDetailLoop() {}
  virtual void BeforeDocumentFooter() {}
  // Keeps the document's and the bands' processed line numbers in step.
  void SyncProcessedLineNo(TBandType ABandType);

 private:
  // Declared in this order so that the snapshot ends before its connection goes.
  std::unique_ptr<TDatabaseServiceConnection> fConnection;  // the outermost generator's
  std::unique_ptr<TAnyDBTransaction> fSnapshot;             // the outermost generator's
  bool fConnectionTried = false;
  void EndSnapshot() noexcept;
};

// Files every direct child band of the document under its kind, each control of a band
// pointing at its band (TWebDocument::FileBands), sets up the distance vectors of the bands'
// controls (TWebDocument::SetupBandDistanceVectors), then makes the embedded document of every
// sub-document control of the tree (TWebSubDocument::LoadSubDocument). A copy of a template
// document is made ready this way.
void UpdateBands(TWebDocument& ADocument);

class TWebDocumentServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  // In days: 0 for "_blank" and without a catalog entry; else the entry's lifetime in the
  // server cache (seconds) as days when above zero, the value itself otherwise.
  TDateTime FileLifeTimeInCache() override;
  // Documents answer only callers that pass the blob access check, before the server cache
  // is asked and before any SQL: a refused caller gets 403 "Access denied!".
  bool ValidateRequest() override;
  void DoCheckAccess(const std::string& ADocumentName) override;

 protected:
  // A failed document: AStatus (503 instead where a part the server depends on cannot serve
  // now: the database unavailable, a service unreachable; 413 for a body past the request
  // kind's bound), "text/plain", "####" then the client text.
  void AnswerDocumentError(const std::exception& E, int AStatus);
};

}  // namespace quarn
