// Reports: documents laid out in bands on pages and written as PDF.
//
//  - Report: the document of a catalog report; it holds the page set-up of its template
//    (page type, orientation, size, margins, where page headers and footers may appear,
//    how groups are kept together, columns) and gives the layout engine its page geometry;
//    a report embedded in another one (through a sub-report control) prints inside that
//    control's box;
//  - TReportGenerator lays the bands out on pages in three passes over the same rows: the
//    first counts lines and measures groups, the second lays out every page without
//    drawing (where each page ends, how many pages there are), the third lays out again
//    and draws. Bands taller than the page body continue on the next page; a band that
//    does not fit moves to the next page whole when it keeps together (or its group does);
//    forced breaks before and after bands, page-break controls inside bands, repeated group
//    headers and two multi-column layouts are handled here;
//  - TReportServer answers "rep" requests with the PDF of the named catalog report. The
//    caller passes the document access check before anything is read or a cached copy is
//    sent; a failure answers 500 "text/plain" with "####" and the message, and
//    "application/pdf" is set only once the PDF is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/TypedList.h"
#include "documents/DocumentGenerator.h"
#include "documents/PDFCanvas.h"

namespace quarn {

class TReportData;
class TReportGenerator;

enum TPageHeaderFooterOption : uint8_t {
  poAllPages, poNotWithReportHeader, poNotWithReportFooter, poNotWithReportHeaderFooter
};
QUARN_ENUM(TPageHeaderFooterOption, "poAllPages|poNotWithReportHeader|poNotWithReportFooter|poNotWithReportHeaderFooter");
QUARN_ENUM(TReportPageOrientation, "poPortrait|poLandscape");
QUARN_ENUM(TReportPageType,
           "psA2|psA3|psA4|psA5|psLetter|psLedger|psFolio|psExecutive|psLegal|psB2|psB3|psB4|psB5|psC2|psC3|psC4|psC5|"
           "psCustom");
enum TReportGroupKeepTogether : uint8_t { rktPerColumn, rktPerPage };
QUARN_ENUM(TReportGroupKeepTogether, "rktPerColumn|rktPerPage");
enum TDocumentColumnLayout : uint8_t { clDownThenAcross, clAcrossThenDown };
QUARN_ENUM(TDocumentColumnLayout, "clDownThenAcross|clAcrossThenDown");

// Width and height of a paper type in micrometres, portrait; (0, 0) for psCustom.
void ReportPaperSize(TReportPageType AType, int32_t& AWidth, int32_t& AHeight);

// One saved state of the layout engine's current band.
class TPrinterBandState : public TObject {
 public:
  TBandType CurrentBandType = btDetail;
  bool PrintingBandFirstSeg = true;
  int32_t BandHeightAlreadyPrinted = 0;
  int32_t MaxHeightInCurrentRow = 0;
};
QUARN_TYPED_LIST(_TPrinterBandStateList, TPrinterBandState*, "_TPrinterBandStateList", "TPrinterBandState");
QUARN_TYPED_LIST(_IntegerList, int32_t, "_IntegerList", "Integer");

class Report : public TWebDocument {
  QUARN_CLASS(Report, TWebDocument)
 public:
  Report();
  ~Report() override;

  // --- page set-up (lengths in micrometres)
  int32_t ppTotalPageCount = -1;  // pages counted by the second pass
  _IntegerList ppPageFootersLineNo;  // detail line number at the end of each page (second pass)
  bool PageFooterPrinted = false;
  bool PageHeaderPrinted = false;
  TPageHeaderFooterOption fPageHeader = poAllPages;
  TPageHeaderFooterOption fPageFooter = poAllPages;
  int32_t fPageWidth = 0, fPageHeight = 0;
  int32_t fLeftMargin = 0, fTopMargin = 0, fRightMargin = 0, fBottomMargin = 0;
  TReportPageOrientation fPageOrientation = poPortrait;
  TReportPageType fPaperSize = psA4;  // the template's "PageSize"
  std::string fReportEngine;
  TReportGroupKeepTogether fGroupKeepTogether = rktPerPage;
  bool PageIsBlank = true;
  int32_t CurrentPage = 0;
  int32_t LeftOffset = 0, TopOffset = 0;

  // --- columns and the layout flags of the engine
  int32_t fRowSpacing = 0, fColumnSpacing = 0, fColumnCount = 0, fColumnWidth = 0, fColumnHeight = 0;
  TDocumentColumnLayout fColumnLayout = clAcrossThenDown;
  bool NewColumn = true, PrintBand = true, MoveLayout = true;
  int32_t ColumnTop = 0;
  int32_t CurrentColumn = 1;

  TPageViewMode GetProperty_ViewMode() const override { return vmContinuous; }
  TDocumentColumnLayout GetProperty_ColumnLayout() const { return fColumnLayout; }
  bool IsMultiColumn() const { return fColumnCount > 1; }
  // Nothing to recalculate in this class (expressions come with the aggregates' SQL).
  virtual void RecalculateExpressions(TBandType ABandType) {}
  // The report's rectangle on the page: inside the margins, or a sub-report's control box.
  TRect GetDocumentBounds();
  TRect GetPageClipRect() { return GetDocumentBounds(); }
  // Asks the report manager for the PDF canvas.
  virtual std::unique_ptr<TPDFCanvas> CreatePDFCanvas(THttpServer* AServer);
  TReportGenerator* Generator();
  std::unique_ptr<TContentGenerator> CreateGenerator() override;
  void InitFromTemplate(TWebControl& Template) override;
  // Takes the request's filter and the catalog's parameters; a report prints every record
  // (no paging). A page size of zero takes the paper's size.
  void Loaded() override;
};

enum TReasonToGoToNewPage : uint8_t { rnReportFirstPage, rnNoRoomLeft, rnForcedBefore, rnForcedAfter, rnHardPageBreak };

class TReportGenerator : public TWebDocumentGenerator {
 public:
  explicit TReportGenerator(Report* AReport);
  ~TReportGenerator() override;

  _TPrinterBandStateList PrinterBandStates{false};  // elements freed by the generator
  bool PrintingBandFirstSeg = true;
  int32_t BandHeightAlreadyPrinted = 0;
  bool InRepeatHeaderBands = false;
  bool ReportHeaderPrintedOnCurrentPage = false;
  bool ReportFooterPrintedOnCurrentPage = false;
  bool HardPageBreakEncountered = false;
  int32_t CurrentBatchInx = 1;
  int32_t TotalBatchCount = 1;

  void Run(TWebCanvas& ACanvas) override;
  void NextDetailRecord() override;
  void ProcessAllBands(TWebDocumentGeneratorPass Pass, bool Rebind) override;
  TPDFCanvas* PDFCanvas() const;
  Report& TheReport() const { return *static_cast<Report*>(WebDocument); }
  bool IsSubReport() const { return WebDocument->IsSubDocument(); }

  // Pages.
  void BeginNewPage(TReasonToGoToNewPage AReason);
  void EndPage();
  bool PageHeaderIsRequired();
  bool PageFooterIsRequired();
  int32_t PageHeaderHeight();
  int32_t PageFooterHeight();
  void PrintPageHeader();
  void PrintPageFooter();
  bool LastDetailBandPrintedOnCurrentPage();
  bool RepeatHeaderBandsIfRequired(TReasonToGoToNewPage AReason);
  // The page body (or a sub-report's box).
  int32_t PageClipTop();
  int32_t PageClipBottom();

 protected:
  void ProcessBand(TBandType ABandType) override;
  void NextGroupRecord(TBandType AFooter) override;

  virtual bool NeedToGoToNewRowColumnAfter();
  virtual bool NeedToGoToNewRowColumnBefore();
  virtual bool NoRoomLeftForAnExtraColumn();
  virtual bool NoRoomLeftForAnExtraRow();
  virtual void DoPrint(TBandType ABandType, const TRect& AClipRect);
  virtual TRect GetMainBandClipRect();
  virtual int32_t PrintMainBand();
  virtual void SetDocumentOriginOffset(bool AIsFirstBatch);
  virtual void CalculateTotalNumberOfBatches() { TotalBatchCount = 1; }
  virtual void PrepareForTheNextBatch(bool AIsFirstBatch);
  virtual void DoneBatch();
  virtual bool RenderEmptyDetailBands() { return false; }

  void ResetControlsDynamicCoordinates(TAbstractWebBand& ABand);
  void MoveToReportOrigin();
  void MoveToNextColumn();
  void MoveToNextRow();
  void ResetCurrentBandState();
  void PushCurrentBandState();
  void PopCurrentBandState();
  bool NeedToForcePageBreakBefore();
  bool NeedToForcePageBreakAfter();
  void UpdateGroupHeights(TAbstractWebBand& ABand);
  bool EntireBandAreaPrinted();
  bool SwitchToNewPageOrColumnIfRequired(TReasonToGoToNewPage& AReason);

 private:
  TAbstractWebBand* CurrentBand() const { return Band(CurrentBandType); }
  // Lays out (and in the last pass draws) the band in segments until all of it is printed.
  void LayOutBand(TAbstractWebBand& ABand);
  // The first-pass measure of the band's current group occurrence; 0 when unknown.
  int32_t GroupHeightOfCurrentOccurrence(TAbstractWebBand& ABand, bool AFirstDetailOnly);
};

class TReportServer : public TWebDocumentServer {
 public:
  TReportServer(THttpRequest& aRequest, THttpResponse& aResponse);
  TReportData* ReportData() const;
  void SetHTTPCacheControlHeaders() override;
  void Execute() override;
  // 500, also for a report the catalog does not have.
  void HandleException(const std::exception& E) override { AnswerDocumentError(E, 500); }
};

// A copy of the catalog report made for a request of `AServer`, with its settings taken
// from the request. Raises when the entry has no report template.
std::unique_ptr<Report> MakeRequestReport(THttpServer& AServer, TReportData& AReportData);
// Lays out and draws the report on a new PDF canvas made by the report; the canvas holds
// the finished PDF.
std::unique_ptr<TPDFCanvas> RenderReport(Report& AReport, THttpServer* AServer);

// The document a catalog template becomes: a Form for forms, a Report for reports.
std::unique_ptr<TWebDocument> MakeTemplateDocument(TWebDocumentData& ADocData);
// Installs MakeTemplateDocument as the catalog's template document maker and points the
// PDF writer's default folder at the catalog's root (the product's start runs it:
// StartDocuments).
void InstallReportTemplateMaker();

}  // namespace quarn
