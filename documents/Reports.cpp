/*
 * Lays out the bands of a report on PDF pages and serves the result as an HTTP response. The
 * server clones the catalog's template, loads it for the request and has the generator draw it. A
 * main report walks its bands three times: to measure them, to find where the pages end, and to
 * draw. Each pass relies on totals the earlier ones left in the report and its bands, so their
 * order is fixed, and the last two must lay out alike. A sub-report makes only the drawing pass,
 * inside a frame on its parent's canvas, and never begins a page.
 */
#include "documents/Reports.h"

#include <algorithm>

#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "data/SystemDatabase.h"
#include "documents/Forms.h"
#include "documents/PageServer.h"
#include "documents/PdfDoc.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocument.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"
#include "server/SystemXApp.h"

namespace quarn {

// The paper format fPaperSize is published as PageSize. It has nothing to do with fPageSize, the
// number of records per page, which Loaded sets to -1.
QUARN_DEFINE_CLASS(Report, TWebDocument,
                   QMemberAs(Report, fPageHeader, "PageHeaderOption"),
                   QMemberAs(Report, fPageFooter, "PageFooterOption"),
                   QMemberAs(Report, fPageWidth, "PageWidth"),
                   QMemberAs(Report, fPageHeight, "PageHeight"),
                   QMemberAs(Report, fLeftMargin, "LeftMargin"),
                   QMemberAs(Report, fTopMargin, "TopMargin"),
                   QMemberAs(Report, fRightMargin, "RightMargin"),
                   QMemberAs(Report, fBottomMargin, "BottomMargin"),
                   QMemberAs(Report, fPageOrientation, "PageOrientation"),
                   QMemberAs(Report, fPaperSize, "PageSize"),
                   QMemberAs(Report, fGroupKeepTogether, "GroupKeepTogether"),
                   QMemberAs(Report, fReportEngine, "ReportEngine"),
                   QMemberAs(Report, fRowSpacing, "RowSpacing"),
                   QMemberAs(Report, fColumnSpacing, "ColumnSpacing"),
                   QMemberAs(Report, fColumnCount, "ColumnCount"),
                   QMemberAs(Report, fColumnWidth, "ColumnWidth"),
                   QMemberAs(Report, fColumnHeight, "ColumnHeight"),
                   QMemberAs(Report, fColumnLayout, "ColumnLayout"))

namespace {

// Types 2 to 11 are the group headers, outermost first, as the loops over headers below rely on.
// PrintMainBand moves only bands within this range from column to column.
bool IsGroupOrDetailType(int AType) { return AType >= 2 && AType <= 23; }

// How many segments one band may take: a band this long would need more pages than any
// report is allowed to have.
constexpr int cMaxSegmentsPerBand = 100000;

}  // namespace

// Gives the upright size in thousandths of a millimetre, A4 being 210000 by 297000. Turning it for
// landscape is left to the caller.
void ReportPaperSize(TReportPageType AType, int32_t& AWidth, int32_t& AHeight) {
  struct TPaper {
    int32_t W, H;
  };
  // Indexed by the numeric value of TReportPageType, so the rows must stay in the order of that
  // enumeration.
  static constexpr TPaper papers[] = {
      {420000, 594000},  // A2
      {297000, 420000},  // A3
      {210000, 297000},  // A4
      {148000, 210000},  // A5
      {215900, 279400},  // Letter
      {279400, 431800},  // Ledger
      {215900, 330200},  // Folio
      {184150, 266700},  // Executive
      {215900, 355600},  // Legal
      {500000, 707000},  // B2
      {353000, 500000},  // B3
      {250000, 353000},  // B4
      {176000, 250000},  // B5
      {458000, 648000},  // C2
      {324000, 458000},  // C3
      {229000, 324000},  // C4
      {162000, 229000},  // C5
      {0, 0},            // custom
  };
  // Values above psCustom read the custom row. Its 0 by 0 means that the type has no size of its
  // own, and Loaded then falls back to A4.
  const TPaper& p = papers[std::min<int>(AType, psCustom)];
  AWidth = p.W;
  AHeight = p.H;
}

// ---------------------------------------------------------------------------------------
// Report.

Report::Report() {
  IsReport = true;
  ServedAsReport = true;
  fViewMode = vmContinuous;
}

Report::~Report() {
  // A hook that fails cannot stop the report from going: its failure is logged.
  try {
    DoOnDestroy();
  } catch (const std::exception& E) {
    Logger().Error(E, "The OnDestroy handler of report '" + Name + "' failed.");
  }
}

TRect Report::GetDocumentBounds() {
  // A sub-report is bounded by the control that holds it, a main report by its margins: A4 with
  // margins of 10000 gives 10000, 10000, 200000, 287000.
  if (SubDocumentControl) {
    TWebControl& c = *SubDocumentControl;
    const int32_t l = c.GetProperty_dynLeft(), t = c.GetProperty_dynTop();
    return TRect{l, t, l + c.GetProperty_dynWidth(), t + c.GetProperty_dynHeight()};
  }
  return TRect{fLeftMargin, fTopMargin, fPageWidth - fRightMargin, fPageHeight - fBottomMargin};
}

std::unique_ptr<TPDFCanvas> Report::CreatePDFCanvas(THttpServer* AServer) {
  return ReportManager().CreatePDFCanvas(AServer, this);
}

// The cast is unchecked and holds as long as CreateGenerator makes a TReportGenerator.
TReportGenerator* Report::Generator() { return static_cast<TReportGenerator*>(GetProperty_Generator()); }

std::unique_ptr<TContentGenerator> Report::CreateGenerator() { return std::make_unique<TReportGenerator>(this); }

void Report::InitFromTemplate(TWebControl& Template) {
  TWebDocument::InitFromTemplate(Template);
  // The layout fields are copied one by one, so a new field needs a line here to reach a report
  // made from a template. A template of another class leaves this report's own values in place.
  if (auto* t = dynamic_cast<Report*>(&Template)) {
    fPageHeader = t->fPageHeader;
    fPageFooter = t->fPageFooter;
    fPageWidth = t->fPageWidth;
    fPageHeight = t->fPageHeight;
    fLeftMargin = t->fLeftMargin;
    fTopMargin = t->fTopMargin;
    fRightMargin = t->fRightMargin;
    fBottomMargin = t->fBottomMargin;
    fPageOrientation = t->fPageOrientation;
    fPaperSize = t->fPaperSize;
    fGroupKeepTogether = t->fGroupKeepTogether;
    fReportEngine = t->fReportEngine;
    fRowSpacing = t->fRowSpacing;
    fColumnSpacing = t->fColumnSpacing;
    fColumnCount = t->fColumnCount;
    fColumnWidth = t->fColumnWidth;
    fColumnHeight = t->fColumnHeight;
    fColumnLayout = t->fColumnLayout;
  }
}

void Report::Loaded() {
  TWebControl::Loaded();
  const THttpRequest* request = HTTPServer ? HTTPServer->Request : nullptr;
  // The defaults must be in place before ApplyDocumentRequest, which is given them.
  if (DocData) SetupDefaultParameters(DocData, DefaultParameters);
  TDocumentRequestSettings settings;
  settings.SQLFilter = SQLFilter;
  settings.StartingOffset = fStartingOffset;
  settings.PageSize = fPageSize;
  settings.InstanceName = InstanceName;
  ApplyDocumentRequest(settings, request, DefaultParameters, Name);
  // Only the filter and the instance name are taken back from the request. Its offset and page
  // size are dropped, as a report prints all its records.
  SQLFilter = settings.SQLFilter;
  InstanceName = settings.InstanceName;
  // How the catalog keeps each group together.
  if (DocData)
    for (TAbstractWebBand* band : Bands)
      if (band && band->IsGroupBand())
        if (const TDocumentGroup* group = DocData->Groups(static_cast<TBandKind>(band->Kind)))
          band->GroupKeepTogether = group->KeepTogether;
  // Every record is printed: no paging, no offset.
  fStartingOffset = 0;
  fPageSize = -1;
  // An explicit width and height are used as they stand. Only when one of them is missing does the
  // paper format decide, and only then does landscape swap the sides: A4 becomes 297000 by 210000.
  if (fPageWidth <= 0 || fPageHeight <= 0) {
    int32_t w, h;
    ReportPaperSize(fPaperSize, w, h);
    if (w <= 0 || h <= 0) ReportPaperSize(psA4, w, h);
    if (fPageOrientation == poLandscape) std::swap(w, h);
    fPageWidth = w;
    fPageHeight = h;
  }
}

// ---------------------------------------------------------------------------------------
// The generator: set-up and passes.

TReportGenerator::TReportGenerator(Report* AReport) : TWebDocumentGenerator(AReport) { ResetCurrentBandState(); }

// The list holds plain pointers owned by the generator; a run that was broken off can leave some
// behind.
TReportGenerator::~TReportGenerator() {
  for (TPrinterBandState* s : PrinterBandStates) delete s;
  PrinterBandStates.Clear();
}

// Null for a canvas of another kind or for none, so each user tests the result.
TPDFCanvas* TReportGenerator::PDFCanvas() const { return dynamic_cast<TPDFCanvas*>(Canvas); }

void TReportGenerator::Run(TWebCanvas& ACanvas) {
  Canvas = &ACanvas;
  Report& report = TheReport();
  bool go = true;
  report.BeforeExecute(go);
  // A cancelled run opens no document and does not reach AfterExecute.
  if (!go) return;
  // The parent has opened the document and goes on with it afterwards, so a sub-report neither
  // opens nor closes it.
  if (IsSubReport()) {
    ProcessAllBands(gpFinalPrint, false);
    report.AfterExecute();
    return;
  }
  TPDFCanvas* pdf = PDFCanvas();
  if (!pdf) throw Exception("Report '" + report.Name + "' needs a PDF canvas.");
  // Checked before the document is opened: without a page body no band could ever be placed.
  if (report.fPageHeight - report.fTopMargin - report.fBottomMargin <= 0 ||
      report.fPageWidth - report.fLeftMargin - report.fRightMargin <= 0)
    throw Exception("Report '" + report.Name + "': its margins leave no room on the page.");
  pdf->OpenDocument(report.fPaperSize, report.fPageOrientation, report.fPageWidth, report.fPageHeight);
  // The first pass fills the group heights and line totals, the second uses them to break pages
  // and notes the record at each page end, and the third needs those notes to print page footers
  // at the right moment.
  ProcessAllBands(gpPreProcess1, true);
  ProcessAllBands(gpPreprocess2, false);
  ProcessAllBands(gpFinalPrint, false);
  pdf->CloseDocument();
  report.AfterExecute();
}

void TReportGenerator::SetDocumentOriginOffset(bool AIsFirstBatch) {
  Report& report = TheReport();
  if (!IsSubReport()) {
    if (AIsFirstBatch) {
      report.LeftOffset = report.fLeftMargin;
      report.TopOffset = report.fTopMargin;
    } else {
      // Each further batch moves the origin left by one body width, bringing the next strip of a
      // wide report onto the page. CurrentBatchInx still has the number of the batch just done:
      // for the second batch, with a margin of 10000 and a body of 190000, the origin is -180000.
      report.LeftOffset =
          report.fLeftMargin - (report.fPageWidth - report.fLeftMargin - report.fRightMargin) * CurrentBatchInx;
    }
    return;
  }
  if (!AIsFirstBatch) return;
  TWebControl& c = *report.SubDocumentControl;
  // Content begins inside the border of the frame.
  report.LeftOffset = c.GetProperty_dynLeft() + c.GetProperty_BorderWidth();
  report.TopOffset = c.GetProperty_dynTop() + c.GetProperty_BorderWidth();
}

void TReportGenerator::MoveToReportOrigin() {
  Report& report = TheReport();
  report.CurrentTop = report.TopOffset;
  report.CurrentLeft = report.LeftOffset;
  report.CurrentColumn = 1;
  if (Canvas && Canvas->OnNewRow) Canvas->OnNewRow(*Canvas);
}

void TReportGenerator::PrepareForTheNextBatch(bool AIsFirstBatch) {
  Report& report = TheReport();
  // A sub-report draws on its parent's canvas, which the parent enables or disables.
  if (Canvas && !IsSubReport()) Canvas->Disabled = CurrentPass != gpFinalPrint;
  if (CurrentPass == gpPreProcess1 && AIsFirstBatch) report.ppBandsTotalHeight = 0;
  SetDocumentOriginOffset(AIsFirstBatch);
  if (AIsFirstBatch) {
    if (IsSubReport())
      TotalBatchCount = 1;
    else
      CalculateTotalNumberOfBatches();
    CurrentBatchInx = 1;
    report.CurrentPage = 1;
  } else {
    // Raised only after SetDocumentOriginOffset has used the old number.
    ++CurrentBatchInx;
    if (IsSubReport() || CurrentBatchInx > TotalBatchCount) return;
  }
  EndOfDocument = false;
  // Parameters are bound in the first pass (and whenever a sub-report runs: its master
  // record changes between runs).
  ResetDataSource(IsFirstPass() || IsSubReport());
  InitDBFields();
  // The counters start again in every pass, but the totals are cleared in the first one only,
  // because NextDetailRecord and NextGroupRecord stop the later passes by them.
  for (int t = 0; t < TWebDocument::cBandTypeCount; ++t) {
    report.LineNos[t] = 0;
    report.ProcessedLineNos[t] = 0;
    if (CurrentPass == gpPreProcess1) report.ppTotalLineCounts[t] = 0;
  }
  report.ProcessedLineNo = 0;
  for (TAbstractWebBand* band : report.Bands) {
    if (!band) continue;
    band->fLastGroupCount = 0;
    band->fLastDetailLineNo = 0;
    band->ProcessedLineNo = 0;
    // The measured heights must outlive the first pass: NoRoomLeftForAnExtraRow reads them in the
    // other two.
    if (CurrentPass == gpPreProcess1) {
      band->ppGroupHeights.clear();
      band->ppGroupFirstDetailHeights.clear();
      band->ppGroupFirstDetailDone = false;
      band->ForEachDescendant([](TWebControl& c) {
        if (auto* sub = dynamic_cast<TWebSubDocument*>(&c))
          if (sub->SubDocument) sub->SubDocument->ppBandsTotalHeight = 0;
      });
    }
  }
  // Filled in this pass by EndPage and read in the last one by LastDetailBandPrintedOnCurrentPage,
  // so it must not be cleared there.
  if (CurrentPass == gpPreprocess2 && !IsSubReport()) report.ppPageFootersLineNo.Clear();
  InRepeatHeaderBands = false;
  HardPageBreakEncountered = false;
  ReportHeaderPrintedOnCurrentPage = false;
  ReportFooterPrintedOnCurrentPage = false;
  for (TPrinterBandState* s : PrinterBandStates) delete s;
  PrinterBandStates.Clear();
  ResetCurrentBandState();
  // BeginNewPage does nothing for a sub-report, whose first band therefore starts at the position
  // set here.
  MoveToReportOrigin();
  if (CurrentBatchInx <= TotalBatchCount) BeginNewPage(rnReportFirstPage);
}

void TReportGenerator::DoneBatch() {
  if (CurrentPass == gpFinalPrint && Canvas && !IsSubReport()) Canvas->ClearClipRectStack();
}

void TReportGenerator::ProcessAllBands(TWebDocumentGeneratorPass Pass, bool Rebind) {
  (void)Rebind;  // parameters are bound by the pass set-up
  CurrentPass = Pass;
  Report& report = TheReport();
  PrepareForTheNextBatch(true);
  // One horizontal batch: the band walk runs once per pass.
  WalkBands();
  DoneBatch();
  // The second pass breaks pages as the last one will, so the page it ends on is the page count,
  // known before anything is drawn.
  if (CurrentPass == gpPreprocess2 && !IsSubReport()) report.ppTotalPageCount = report.CurrentPage;
}

void TReportGenerator::NextDetailRecord() {
  // Without a detail record set the document ends at the first step.
  if (!DetailRecordSet()) {
    EndOfDocument = true;
    return;
  }
  if (EndOfDocument) return;
  // The later passes read no further than the first did: their page ends hold.
  if (!IsSubReport() && CurrentPass != gpPreProcess1 && WebDocument->LineNo() >= WebDocument->ppTotalLineCounts[btDetail]) {
    // If the first pass counted 5 lines, a sixth record that has appeared since is not printed.
    EndOfDocument = true;
    return;
  }
  TWebDocumentGenerator::NextDetailRecord();
}

void TReportGenerator::NextGroupRecord(TBandType AFooter) {
  // Types other than the ten group footers are ignored.
  if (AFooter < btGroupFooter0 || AFooter > btGroupFooter9) return;
  // The same limit as for detail records: no more groups than the first pass counted.
  if (!IsSubReport() && CurrentPass != gpPreProcess1 &&
      WebDocument->LineNos[AFooter] >= WebDocument->ppTotalLineCounts[AFooter])
    return;
  TWebDocumentGenerator::NextGroupRecord(AFooter);
}

// ---------------------------------------------------------------------------------------
// Bands.

void TReportGenerator::ResetControlsDynamicCoordinates(TAbstractWebBand& ABand) {
  ABand.ResetVCoordinates();
  ABand.ResetHCoordinates();
}

void TReportGenerator::ResetCurrentBandState() {
  CurrentBandType = btDetail;
  PrintingBandFirstSeg = true;
  BandHeightAlreadyPrinted = 0;
  MaxHeightInCurrentRow = 0;
}

// Sets the state of the current band aside and starts with a fresh one. Needed whenever a band is
// processed in the middle of another, such as a repeated header, which would otherwise overwrite
// the type and printed height of the outer band. Each push needs its pop, on failure too.
void TReportGenerator::PushCurrentBandState() {
  auto* state = new TPrinterBandState;
  state->CurrentBandType = CurrentBandType;
  state->PrintingBandFirstSeg = PrintingBandFirstSeg;
  state->BandHeightAlreadyPrinted = BandHeightAlreadyPrinted;
  state->MaxHeightInCurrentRow = MaxHeightInCurrentRow;
  PrinterBandStates.Add(state);
  ResetCurrentBandState();
}

void TReportGenerator::PopCurrentBandState() {
  if (PrinterBandStates.empty()) return;
  const int last = PrinterBandStates.size() - 1;
  TPrinterBandState* state = PrinterBandStates.GetItems(last);
  // Taken off the list before it is deleted, so the list never holds a freed pointer.
  PrinterBandStates.Delete(last);
  CurrentBandType = state->CurrentBandType;
  PrintingBandFirstSeg = state->PrintingBandFirstSeg;
  BandHeightAlreadyPrinted = state->BandHeightAlreadyPrinted;
  MaxHeightInCurrentRow = state->MaxHeightInCurrentRow;
  delete state;
}

// The first pass only measures the band; the others lay it out and act on the breaks asked for
// after it. The type is handled even when the report has no such band, because the page may still
// have to end here.
void TReportGenerator::ProcessBand(TBandType ABandType) {
  Report& report = TheReport();
  // A render whose client has gone stops between bands.
  if (TPDFCanvas* pdf = PDFCanvas()) pdf->CheckClientConnected();
  CurrentBandType = ABandType;
  TAbstractWebBand* band = Band(ABandType);
  const bool layoutPass = CurrentPass == gpPreprocess2 || CurrentPass == gpFinalPrint;
  // Runs after success and failure alike. EndPage can be called again for the same page by
  // BeginNewPage; PageFooterPrinted then keeps the page footer from being printed twice.
  auto finish = [&] {
    if (!layoutPass || IsSubReport()) return;
    // The page ends after the document footer, and in the last pass right after the page's
    // last detail band (so its footer sees the page's last record).
    if (ABandType == btDocumentFooter) {
      EndPage();
    } else if (LastDetailBandPrintedOnCurrentPage()) {
      // After the very last record the page stays open for a document footer that is to follow on
      // it. It ends here if more records come, if there is no such footer, or if that footer
      // forces a new page before itself.
      TAbstractWebBand* footer = Band(btDocumentFooter);
      if (report.LineNo() < report.ppTotalLineCounts[btDetail] || !footer || footer->fForceNewPage == pbBefore ||
          footer->fForceNewPage == pbBeforeAndAfter)
        EndPage();
    }
  };
  try {
    if (band) {
      if (!(CurrentPass == gpPreProcess1 && EndOfDocument)) {
        try {
          // An expression that fails with a standard exception does not stop the report: the band
          // is still measured or printed.
          report.RecalculateExpressions(ABandType);
        } catch (const std::exception&) {
        }
      }
      if (CurrentPass == gpPreProcess1) {
        UpdateGroupHeights(*band);
      } else {
        LayOutBand(*band);
        if (NeedToForcePageBreakAfter()) {
          // The reason matters to the repeated headers: the next record, not the current one, will
          // stand below them.
          BeginNewPage(rnForcedAfter);
          RepeatHeaderBandsIfRequired(rnForcedAfter);
        } else if (report.IsMultiColumn() && NeedToGoToNewRowColumnAfter()) {
          if (report.GetProperty_ColumnLayout() == clDownThenAcross)
            MoveToNextColumn();
          else
            MoveToNextRow();
        }
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  // The first page of a report with a document header gets its page header right below it.
  if (layoutPass && !IsSubReport() && ABandType == btDocumentHeader && Band(btPageHeader) && Band(btDocumentHeader) &&
      report.fPageHeader != poNotWithReportHeader && report.fPageHeader != poNotWithReportHeaderFooter) {
    // ProcessBand calls itself here, one level deep, since the inner call is for the page header.
    // The saved state gives the document header its type back afterwards.
    PushCurrentBandState();
    try {
      ProcessBand(btPageHeader);
    } catch (...) {
      PopCurrentBandState();
      throw;
    }
    PopCurrentBandState();
  }
}

// Prints a band in as many segments as it needs. A band 50000 high that starts 30000 above the
// bottom of the page body prints 30000 there; the next round finds no room, begins a page and
// prints the remaining 20000, after which the printed height reaches 50000 and the loop ends.
void TReportGenerator::LayOutBand(TAbstractWebBand& ABand) {
  Report& report = TheReport();
  BandHeightAlreadyPrinted = 0;
  PrintingBandFirstSeg = true;
  bool movedForNothingPrinted = false;
  for (int segment = 0;; ++segment) {
    if (segment >= cMaxSegmentsPerBand)
      throw Exception("Report '" + report.Name + "': band '" + ABand.Name + "' does not end.");
    if (segment > 0)
      if (TPDFCanvas* pdf = PDFCanvas()) pdf->CheckClientConnected();
    ResetControlsDynamicCoordinates(ABand);
    TReasonToGoToNewPage reason = rnNoRoomLeft;
    if (SwitchToNewPageOrColumnIfRequired(reason)) {
      // Repeated headers have used up some of the new page, so the band's place is worked out and
      // its room tested once more.
      if (RepeatHeaderBandsIfRequired(reason)) {
        ResetControlsDynamicCoordinates(ABand);
        SwitchToNewPageOrColumnIfRequired(reason);
      }
      ResetControlsDynamicCoordinates(ABand);
    }
    const int32_t printed = PrintMainBand();
    const int32_t left = ABand.GetProperty_dynHeight() - BandHeightAlreadyPrinted;
    if (printed == 0 && left > 0 && !IsSubReport()) {
      // Nothing of the band fitted where it stood (it started at the page body's bottom):
      // it moves on to the next page rather than being dropped with its record. A fresh
      // page that has no room at all ends the report.
      if (PageClipBottom() <= PageClipTop())
        throw Exception("Report '" + report.Name + "': page " + std::to_string(report.CurrentPage) +
                        " has no room for band '" + ABand.Name + "' between its page header and footer.");
      // One move without output is allowed. A second one in a row would mean blank pages without
      // end, so it stops the report. Any printed segment clears the flag, which gives a long band
      // a new chance further on.
      if (movedForNothingPrinted)
        throw Exception("Report '" + report.Name + "': band '" + ABand.Name + "' cannot be placed on a page.");
      movedForNothingPrinted = true;
      // The band starts again on a new page; the extent is measured there anew.
      HardPageBreakEncountered = false;
      BeginNewPage(rnNoRoomLeft);
      RepeatHeaderBandsIfRequired(rnNoRoomLeft);
      BandHeightAlreadyPrinted = 0;
      PrintingBandFirstSeg = true;
      continue;
    }
    if (printed > 0) movedForNothingPrinted = false;
    // A band without height, or a sub-report's band outside its frame, prints nothing and must
    // leave the loop here.
    if (printed == 0 || EntireBandAreaPrinted()) break;
  }
}

bool TReportGenerator::EntireBandAreaPrinted() {
  TAbstractWebBand* band = CurrentBand();
  // Nothing printed counts as done, which covers a band without height.
  return BandHeightAlreadyPrinted == 0 || !band || BandHeightAlreadyPrinted >= band->GetProperty_dynHeight();
}

int32_t TReportGenerator::PageClipTop() {
  if (IsSubReport()) return TheReport().GetDocumentBounds().Top;
  return TheReport().fTopMargin + PageHeaderHeight();
}

// Depends on the flags of the current page, since a page footer that is not wanted there takes no
// height. With an A4 page, a margin of 10000 and a footer of 15000 the body ends at 272000.
int32_t TReportGenerator::PageClipBottom() {
  if (IsSubReport()) return TheReport().GetDocumentBounds().Bottom;
  Report& report = TheReport();
  return report.fPageHeight - report.fBottomMargin - PageFooterHeight();
}

TRect TReportGenerator::GetMainBandClipRect() {
  Report& report = TheReport();
  TAbstractWebBand* band = CurrentBand();
  TRect r = band->absBoundingRect();
  const TRect bounds = report.GetDocumentBounds();
  // A band without a width of its own is clipped to the full width of the body.
  if (band->GetProperty_dynWidth() <= 0) {
    r.Left = bounds.Left;
    r.Right = bounds.Right;
  }
  r.Top += BandHeightAlreadyPrinted;
  bool pageBreak = false;
  // The extent counts from the top of the band, not from the part still to print. A page break
  // inside the band shortens it, and the flag makes the next segment begin on a new page.
  const int32_t extent = band->GetPrintExtent(BandHeightAlreadyPrinted, pageBreak);
  if (pageBreak) HardPageBreakEncountered = true;
  const int64_t bandTop = report.CurrentTop;
  const int64_t bandBottom = bandTop + extent;
  // The part of the band that lies within the body: from 260000 with an extent of 30000 and a body
  // ending at 272000, 12000 is left. A band starting below the body would give a negative height,
  // hence the 0.
  const int64_t height =
      std::max<int64_t>(0, std::min<int64_t>(PageClipBottom(), bandBottom) - std::max<int64_t>(PageClipTop(), bandTop));
  r.Bottom = static_cast<int32_t>(r.Top + height);
  return r;
}

int32_t TReportGenerator::PrintMainBand() {
  Report& report = TheReport();
  // Lifts the band by what is already printed, so that its controls keep their distance from the
  // band's top while the rest lands at the current position.
  report.CurrentTop -= BandHeightAlreadyPrinted;
  const TRect clip = GetMainBandClipRect();
  const int32_t printed = clip.Bottom - clip.Top;
  TAbstractWebBand* current = CurrentBand();
  if (printed == 0 && current && current->GetProperty_dynHeight() > BandHeightAlreadyPrinted) {
    // Nothing of the band fits here: no empty segment is drawn. On a page the caller moves
    // the band on; in a sub-report it lies outside the frame and stays undrawn.
    if (!IsSubReport()) {
      // Undoes the lift, as the caller will place the band again.
      report.CurrentTop += BandHeightAlreadyPrinted;
      return 0;
    }
  } else {
    // A band that has no height left still comes here, so its handlers run.
    DoPrint(CurrentBandType, clip);
  }
  // Holds for one segment only. When it is off, the position stays and what comes next starts at
  // the same place; it is switched on again below.
  if (report.MoveLayout) {
    if (report.IsMultiColumn() && IsGroupOrDetailType(CurrentBandType)) {
      if (report.GetProperty_ColumnLayout() == clAcrossThenDown) {
        // The row will be as high as its tallest band; MoveToNextRow uses the value and clears it.
        if (TAbstractWebBand* band = CurrentBand())
          MaxHeightInCurrentRow = std::max(MaxHeightInCurrentRow, band->GetProperty_dynHeight());
        MoveToNextColumn();
      } else {
        MoveToNextRow();
      }
    } else {
      MoveToNextRow();
    }
  }
  report.MoveLayout = true;
  BandHeightAlreadyPrinted += printed;
  PrintingBandFirstSeg = false;
  // Columns begin below the headers. Going down then across, each new column returns to this
  // height.
  if (CurrentBandType == btDocumentHeader || CurrentBandType == btPageHeader) report.ColumnTop = report.CurrentTop;
  return printed;
}

void TReportGenerator::DoPrint(TBandType ABandType, const TRect& AClipRect) {
  Report& report = TheReport();
  TAbstractWebBand* band = Band(ABandType);
  // The destructor sets the flags on every way out, by exception or early return as well. A band
  // whose handler refused it also makes the page count as used. PrintPageHeader and
  // PrintPageFooter put the old values back.
  struct TFlags {
    TReportGenerator& G;
    TBandType Type;
    ~TFlags() {
      G.ReportFooterPrintedOnCurrentPage = Type == btDocumentFooter;
      G.TheReport().PageIsBlank = false;
    }
  } flags{*this, ABandType};
  if (!band || !Canvas) return;
  // The handlers run in the layout pass as well as in the last one; only the drawing is kept to
  // the last.
  if (band->DoOnBeforePrint(*Canvas)) {
    if (CurrentPass == gpFinalPrint && report.PrintBand) {
      Canvas->PushClipRect(AClipRect);
      try {
        band->Draw(*Canvas);
      } catch (...) {
        Canvas->PopClipRect();
        throw;
      }
      Canvas->PopClipRect();
    }
    // Hiding a band through PrintBand lasts for one band.
    report.PrintBand = true;
  }
  band->DoOnAfterPrint(*Canvas);
  if (IsGroupOrDetailType(ABandType)) report.NewColumn = false;
}

void TReportGenerator::MoveToNextRow() {
  Report& report = TheReport();
  if (Canvas && Canvas->OnEndRow) Canvas->OnEndRow(*Canvas);
  TAbstractWebBand* band = CurrentBand();
  // The full height of the band, not of the segment, is right because PrintMainBand has lifted the
  // position first. With 30000 of 50000 printed and a page top of 10000, the position goes to
  // -20000 and from there to 30000, just below the remaining 20000.
  const int32_t height = band ? band->GetProperty_dynHeight() : 0;
  if (report.IsMultiColumn() && (IsGroupOrDetailType(CurrentBandType) || CurrentBandType == btDocumentFooter)) {
    if (report.GetProperty_ColumnLayout() == clAcrossThenDown) {
      // Bands of 8000, 12000 and 5000 in one row with a spacing of 1000 move the next row down by
      // 13000.
      report.CurrentTop += MaxHeightInCurrentRow + report.fRowSpacing;
      report.CurrentLeft = report.LeftOffset;
      report.CurrentColumn = 1;
      MaxHeightInCurrentRow = 0;
    } else {
      // The left edge is kept, as the next band belongs in the same column.
      report.CurrentTop += height + report.fRowSpacing;
    }
  } else {
    report.CurrentTop += height + report.fRowSpacing;
    report.CurrentLeft = report.LeftOffset;
  }
  if (Canvas && Canvas->OnNewRow) Canvas->OnNewRow(*Canvas);
}

void TReportGenerator::MoveToNextColumn() {
  Report& report = TheReport();
  if (!report.IsMultiColumn()) return;
  if (report.GetProperty_ColumnLayout() == clDownThenAcross) {
    report.CurrentTop = report.ColumnTop;
    // Keeps a band that asks for a new column before itself from skipping this empty one.
    report.NewColumn = true;
  }
  // The number may pass fColumnCount; SwitchToNewPageOrColumnIfRequired tests for that and begins
  // a new row or page. Columns 60000 wide with a spacing of 5000 start at 10000, 75000 and 140000.
  ++report.CurrentColumn;
  report.CurrentLeft += report.fColumnWidth + report.fColumnSpacing;
}

bool TReportGenerator::NeedToForcePageBreakBefore() {
  TAbstractWebBand* band = CurrentBand();
  // A fresh page already satisfies the break, and later segments of the same band must not ask for
  // it again.
  return band && !TheReport().PageIsBlank && PrintingBandFirstSeg &&
         (band->fForceNewPage == pbBefore || band->fForceNewPage == pbBeforeAndAfter);
}

bool TReportGenerator::NeedToForcePageBreakAfter() {
  TAbstractWebBand* band = CurrentBand();
  // No break after the last record, which would leave an empty page at the end.
  return band && !IsSubReport() && WebDocument->LineNo() < WebDocument->ppTotalLineCounts[btDetail] &&
         (band->fForceNewPage == pbAfter || band->fForceNewPage == pbBeforeAndAfter);
}

bool TReportGenerator::NeedToGoToNewRowColumnBefore() {
  TAbstractWebBand* band = CurrentBand();
  return band && PrintingBandFirstSeg && !TheReport().NewColumn &&
         (band->fNewRowOrColumn == rcBefore || band->fNewRowOrColumn == rcBeforeAndAfter);
}

bool TReportGenerator::NeedToGoToNewRowColumnAfter() {
  TAbstractWebBand* band = CurrentBand();
  return band && (band->fNewRowOrColumn == rcAfter || band->fNewRowOrColumn == rcBeforeAndAfter);
}

int32_t TReportGenerator::GroupHeightOfCurrentOccurrence(TAbstractWebBand& ABand, bool AFirstDetailOnly) {
  const std::vector<int32_t>& heights = AFirstDetailOnly ? ABand.ppGroupFirstDetailHeights : ABand.ppGroupHeights;
  // Line numbers count from 1, the heights from 0. An occurrence the first pass did not measure
  // falls back to the height of the band itself.
  const int index = ABand.LineNo() - 1;
  if (index < 0 || index >= static_cast<int>(heights.size())) return ABand.GetProperty_dynHeight();
  return heights[static_cast<size_t>(index)];
}

// Tests whether the band may start at the current position. A band that may be split requires no
// height, so it passes even exactly at the bottom; it then prints nothing there and LayOutBand
// moves it on.
bool TReportGenerator::NoRoomLeftForAnExtraRow() {
  Report& report = TheReport();
  TAbstractWebBand* band = CurrentBand();
  int64_t required = 0;
  // On a blank page nothing is required, otherwise a group taller than a page would be moved on
  // again and again.
  if (band && PrintingBandFirstSeg && !report.PageIsBlank) {
    switch (band->GroupKeepTogether) {
      case gktNone:
        required = band->fKeepTogether ? band->GetProperty_dynHeight() : 0;
        break;
      case gktWholeGroup:
      case gktHearWithFirstBand: {
        const bool firstOnly = band->GroupKeepTogether == gktHearWithFirstBand;
        // In this layout a group may run on into the next column, so only the band itself has to
        // fit.
        if (report.IsMultiColumn() && report.GetProperty_ColumnLayout() == clDownThenAcross)
          required = band->GetProperty_dynHeight();
        else
          required = GroupHeightOfCurrentOccurrence(*band, firstOnly);
        break;
      }
    }
  }
  if (CurrentBandType == btDocumentFooter) {
    // The page header may not share a page with the document footer. The page begun for the footer
    // carries no header, so this test does not hold there a second time.
    if (report.PageHeaderPrinted &&
        (report.fPageHeader == poNotWithReportFooter || report.fPageHeader == poNotWithReportHeaderFooter))
      return true;
    // Must be set before PageClipBottom is asked, because the page footer may be left out on the
    // page of the document footer, which gives more room. It is taken back when the band does not
    // fit all the same.
    ReportFooterPrintedOnCurrentPage = true;
    const bool noRoom = report.CurrentTop + required > PageClipBottom();
    if (noRoom) ReportFooterPrintedOnCurrentPage = false;
    return noRoom;
  }
  return report.CurrentTop + required > PageClipBottom();
}

bool TReportGenerator::NoRoomLeftForAnExtraColumn() {
  Report& report = TheReport();
  if (!report.IsMultiColumn()) return true;
  if (report.GetProperty_ColumnLayout() == clAcrossThenDown) {
    // The document footer and the continuation of a split band start a row of their own.
    if (CurrentBandType == btDocumentFooter || !PrintingBandFirstSeg) return true;
    if (report.CurrentTop < report.fTopMargin + PageHeaderHeight() && report.CurrentColumn > 1) return true;
  }
  // Only the left edge of the column is compared with the right margin, not its width.
  return report.CurrentLeft >= report.fPageWidth - report.fRightMargin;
}

// AReason is set only when the result is true. The order counts: a hard break met in the previous
// segment comes before a break asked for by the band, and only then is the room tested.
bool TReportGenerator::SwitchToNewPageOrColumnIfRequired(TReasonToGoToNewPage& AReason) {
  if (IsSubReport()) return false;  // a sub-report never begins pages
  Report& report = TheReport();
  if (HardPageBreakEncountered) {
    HardPageBreakEncountered = false;
    AReason = rnHardPageBreak;
    BeginNewPage(rnHardPageBreak);
    return true;
  }
  if (NeedToForcePageBreakBefore()) {
    AReason = rnForcedBefore;
    BeginNewPage(rnForcedBefore);
    return true;
  }
  if (report.IsMultiColumn() && (IsGroupOrDetailType(CurrentBandType) || CurrentBandType == btDocumentFooter)) {
    if (report.GetProperty_ColumnLayout() == clAcrossThenDown) {
      if (report.CurrentColumn > report.fColumnCount || NeedToGoToNewRowColumnBefore() || NoRoomLeftForAnExtraColumn()) {
        // The move comes first, because the room has to be tested at the top of the new row.
        MoveToNextRow();
        if (NoRoomLeftForAnExtraRow()) {
          AReason = rnNoRoomLeft;
          BeginNewPage(rnNoRoomLeft);
          return true;
        }
      }
      return false;
    }
    if (NoRoomLeftForAnExtraRow() || NeedToGoToNewRowColumnBefore()) {
      MoveToNextColumn();
      // A column change without a new page counts as a switch for lack of room.
      AReason = rnNoRoomLeft;
      if (report.CurrentColumn > report.fColumnCount || NoRoomLeftForAnExtraColumn()) BeginNewPage(rnNoRoomLeft);
      return true;
    }
    return false;
  }
  if (NoRoomLeftForAnExtraRow()) {
    AReason = rnNoRoomLeft;
    BeginNewPage(rnNoRoomLeft);
    return true;
  }
  return false;
}

// Adds the height of a band, during the first pass, to every group it stands in. A header of 10000
// with two detail bands of 5000 and a footer of 4000 gives 24000 for the whole group and 15000 for
// the header with its first detail. Page headers, page footers and repeated headers depend on the
// page breaks and are left out.
void TReportGenerator::UpdateGroupHeights(TAbstractWebBand& ABand) {
  if (InRepeatHeaderBands || ABand.Kind == btPageHeader || ABand.Kind == btPageFooter) return;
  Report& report = TheReport();
  ResetControlsDynamicCoordinates(ABand);
  const int32_t height = ABand.GetProperty_dynHeight();
  report.ppBandsTotalHeight += height;
  if (ABand.IsGroupBand()) {
    // Opens an entry for this occurrence of the group; the bands that follow add to it.
    ABand.ppGroupHeights.push_back(height);
    ABand.ppGroupFirstDetailHeights.push_back(height);
    ABand.ppGroupFirstDetailDone = false;
  }
  const int kind = ABand.Kind;
  // These bands stand in no other group.
  if (kind == btDocumentHeader || kind == btGroupHeader9 || kind == btDocumentFooter) return;
  // A group header counts only towards the headers outside it: kind 5 adds to 2, 3 and 4. Detail
  // bands and group footers add to all headers the report has.
  const int last = (kind >= 3 && kind <= 11) ? kind - 1 : 11;
  for (int h = 2; h <= last; ++h) {
    TAbstractWebBand* header = Band(h);
    if (!header) continue;
    const int index = header->LineNo() - 1;
    if (index < 0) continue;
    if (!header->ppGroupHeights.empty() && index < static_cast<int>(header->ppGroupHeights.size()))
      header->ppGroupHeights[static_cast<size_t>(index)] += height;
    if (!header->ppGroupFirstDetailHeights.empty() && !header->ppGroupFirstDetailDone &&
        index < static_cast<int>(header->ppGroupFirstDetailHeights.size())) {
      header->ppGroupFirstDetailHeights[static_cast<size_t>(index)] += height;
      // Closes the second sum at the first detail band; the whole group keeps growing.
      if (kind == btDetail) header->ppGroupFirstDetailDone = true;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Pages.

bool TReportGenerator::PageHeaderIsRequired() {
  Report& report = TheReport();
  // On a page with the document header the answer is no: ProcessBand prints the page header below
  // that band, if the option allows it.
  return Band(btPageHeader) && !ReportHeaderPrintedOnCurrentPage &&
         !(ReportFooterPrintedOnCurrentPage &&
           (report.fPageHeader == poNotWithReportFooter || report.fPageHeader == poNotWithReportHeaderFooter));
}

bool TReportGenerator::PageFooterIsRequired() {
  Report& report = TheReport();
  // Each option takes the footer off the page of the document header, of the document footer, or
  // of both.
  return Band(btPageFooter) &&
         !(ReportHeaderPrintedOnCurrentPage &&
           (report.fPageFooter == poNotWithReportHeader || report.fPageFooter == poNotWithReportHeaderFooter)) &&
         !(ReportFooterPrintedOnCurrentPage &&
           (report.fPageFooter == poNotWithReportFooter || report.fPageFooter == poNotWithReportHeaderFooter));
}

int32_t TReportGenerator::PageHeaderHeight() {
  if (IsSubReport() || !PageHeaderIsRequired()) return 0;
  // PageHeaderIsRequired has made sure that the band exists.
  return Band(btPageHeader)->GetProperty_dynHeight();
}

int32_t TReportGenerator::PageFooterHeight() {
  if (IsSubReport() || !PageFooterIsRequired()) return 0;
  return Band(btPageFooter)->GetProperty_dynHeight();
}

// Works in two halves. The flags first describe the page being left, because EndPage decides by
// them whether that page gets a footer; then they are set for the new page, where they decide on
// its header and on the room for bands.
void TReportGenerator::BeginNewPage(TReasonToGoToNewPage AReason) {
  if (IsSubReport()) return;
  Report& report = TheReport();
  const bool hasHeader = Band(btDocumentHeader) != nullptr;
  const bool hasFooter = Band(btDocumentFooter) != nullptr;
  const bool firstPage = AReason == rnReportFirstPage && CurrentBatchInx == 1;
  // The page being left.
  if (firstPage) {
    ReportHeaderPrintedOnCurrentPage = false;
    ReportFooterPrintedOnCurrentPage = false;
  } else {
    if (hasHeader) ReportHeaderPrintedOnCurrentPage = ReportHeaderPrintedOnCurrentPage || CurrentBandType == btDocumentHeader;
    // The document footer counts as printed on the old page only if some of it is there: after a
    // forced break behind it, or when a later segment moves on. A footer that moves as a whole
    // leaves the old page with its normal page footer.
    if (hasFooter)
      ReportFooterPrintedOnCurrentPage =
          CurrentBandType == btDocumentFooter &&
          (AReason == rnForcedAfter ||
           ((AReason == rnNoRoomLeft || AReason == rnHardPageBreak) && !PrintingBandFirstSeg));
    // Must come before InsertNewPage, as it draws the page footer on the old page.
    EndPage();
    if (Canvas) {
      if (auto* pdf = PDFCanvas()) pdf->InsertNewPage();
    }
    ++report.CurrentPage;
  }
  // The new page.
  if (AReason == rnReportFirstPage) {
    ReportFooterPrintedOnCurrentPage = false;
    ReportHeaderPrintedOnCurrentPage = hasHeader;
  } else {
    if (hasFooter) ReportFooterPrintedOnCurrentPage = CurrentBandType == btDocumentFooter;
    // Unnumbered bands aside, a document header that continues here still counts for this page,
    // unless the break came after it.
    if (hasHeader)
      ReportHeaderPrintedOnCurrentPage = CurrentBandType == btDocumentHeader && AReason != rnForcedAfter;
  }
  if (CurrentPass == gpFinalPrint && Canvas) Canvas->PushClipRect(report.GetPageClipRect());
  report.PageIsBlank = true;
  report.NewColumn = true;
  report.PageHeaderPrinted = false;
  report.PageFooterPrinted = false;
  report.CurrentColumn = 1;
  if (PageHeaderIsRequired()) PrintPageHeader();
  // PrintPageHeader has moved the position, so it is set anew: an offset of 10000 and a header of
  // 15000 start the body at 25000.
  report.CurrentTop = report.TopOffset + PageHeaderHeight();
  report.CurrentLeft = report.LeftOffset;
  report.ColumnTop = report.CurrentTop;
}

void TReportGenerator::EndPage() {
  if (IsSubReport()) return;
  Report& report = TheReport();
  // Notes the record the report stood at when the page ended; the last pass looks it up by page
  // number.
  if (CurrentPass == gpPreprocess2 && !report.PageFooterPrinted) report.ppPageFootersLineNo.Add(report.LineNo());
  if (PageFooterIsRequired()) PrintPageFooter();
  if (CurrentPass == gpFinalPrint && Canvas) Canvas->ClearClipRectStack();
}

void TReportGenerator::PrintPageHeader() {
  Report& report = TheReport();
  TAbstractWebBand* band = Band(btPageHeader);
  if (!band || report.PageHeaderPrinted) return;
  report.CurrentTop = report.fTopMargin;
  report.CurrentLeft = report.LeftOffset;
  ResetControlsDynamicCoordinates(*band);
  if (!(CurrentPass == gpPreProcess1 && EndOfDocument)) {
    try {
      report.RecalculateExpressions(btPageHeader);
    } catch (const std::exception&) {
    }
  }
  // The running header leaves the page's body blank and says nothing of the document
  // footer.
  const bool blank = report.PageIsBlank;
  const bool footer = ReportFooterPrintedOnCurrentPage;
  try {
    DoPrint(btPageHeader, band->absBoundingRect());
  } catch (...) {
    report.PageIsBlank = blank;
    ReportFooterPrintedOnCurrentPage = footer;
    throw;
  }
  // Left as DoPrint sets it, the page would count as used, and a band with a break before itself
  // would leave a page with nothing but the header on it.
  report.PageIsBlank = blank;
  ReportFooterPrintedOnCurrentPage = footer;
  report.PageHeaderPrinted = true;
}

void TReportGenerator::PrintPageFooter() {
  Report& report = TheReport();
  TAbstractWebBand* band = Band(btPageFooter);
  if (!band || report.PageFooterPrinted) return;
  // In the last pass the footer is printed as soon as the page's last record is out, while other
  // bands may still follow above it, so the position has to come back.
  const int32_t top = report.CurrentTop, left = report.CurrentLeft;
  // The same height as PageClipBottom, so the footer begins where the body ends.
  report.CurrentTop = report.fPageHeight - report.fBottomMargin - PageFooterHeight();
  report.CurrentLeft = report.LeftOffset;
  ResetControlsDynamicCoordinates(*band);
  try {
    report.RecalculateExpressions(btPageFooter);
  } catch (const std::exception&) {
  }
  const bool blank = report.PageIsBlank;
  const bool footer = ReportFooterPrintedOnCurrentPage;
  auto restore = [&] {
    report.PageIsBlank = blank;
    ReportFooterPrintedOnCurrentPage = footer;
    report.CurrentTop = top;
    report.CurrentLeft = left;
  };
  try {
    DoPrint(btPageFooter, band->absBoundingRect());
  } catch (...) {
    restore();
    throw;
  }
  restore();
  report.PageFooterPrinted = true;
}

bool TReportGenerator::LastDetailBandPrintedOnCurrentPage() {
  if (CurrentPass != gpFinalPrint || IsSubReport()) return false;
  Report& report = TheReport();
  const int index = report.CurrentPage - 1;
  const int count = report.ppPageFootersLineNo.size();
  // A page the second pass did not see ends where it ends.
  if (index < 0 || index >= count) return false;
  int32_t last = report.ppPageFootersLineNo.GetItems(index);
  // A page that broke for lack of room was noted with the record that moved on, so its own last
  // record is one less; the last page keeps its number. Notes of 21 and 40 mean that page 1 ends
  // with record 20 and page 2 with record 40.
  if (index + 1 < count) --last;
  return report.LineNo() == last;
}

bool TReportGenerator::RepeatHeaderBandsIfRequired(TReasonToGoToNewPage AReason) {
  Report& report = TheReport();
  // Repeated headers go through ProcessBand and may themselves come back here; the flag stops them
  // from repeating headers in turn.
  if (InRepeatHeaderBands || IsSubReport()) return false;
  if (AReason != rnForcedAfter && report.LineNo() == 1) return false;
  if (CurrentBandType == btDocumentHeader || CurrentBandType == btGroupHeader9 || CurrentBandType == btDocumentFooter)
    return false;
  // Only headers outside the current one are repeated; for detail bands and group footers that is
  // all of them.
  const int last = (CurrentBandType >= 3 && CurrentBandType <= 11) ? CurrentBandType - 1 : 11;
  bool repeated = false;
  InRepeatHeaderBands = true;
  try {
    for (int h = btGroupHeader9; h <= last; ++h) {
      TAbstractWebBand* header = Band(h);
      if (!header || !header->fRepeatBand) continue;
      const int32_t line = report.LineNo();
      const int32_t first = header->GetProperty_LastDetailLineNo();
      const int32_t count = header->CurrentGroupCount();
      if (!(first <= line && first + count > line + (AReason == rnForcedAfter ? 1 : 0))) continue;
      PushCurrentBandState();
      try {
        ProcessBand(static_cast<TBandType>(h));
      } catch (...) {
        PopCurrentBandState();
        throw;
      }
      PopCurrentBandState();
      repeated = true;
    }
  } catch (...) {
    InRepeatHeaderBands = false;
    throw;
  }
  InRepeatHeaderBands = false;
  // True tells LayOutBand that the headers took up room and that it has to test again.
  return repeated;
}

// ---------------------------------------------------------------------------------------
// Serving reports.

std::unique_ptr<Report> MakeRequestReport(THttpServer& AServer, TReportData& AReportData) {
  auto* templ = dynamic_cast<Report*>(AReportData.Template.get());
  if (!templ) throw Exception("Report '" + AReportData.Name + "' has no report template!");
  // Each request works on a clone, so what it changes does not touch the catalog's template.
  std::unique_ptr<TWebDocument> doc = templ->CloneDocument();
  auto* report = dynamic_cast<Report*>(doc.get());
  if (!report) throw Exception("Report '" + AReportData.Name + "' is not a report!");
  // Both pointers name the same object. Ownership passes to result on the next line, with nothing
  // in between that could throw.
  doc.release();
  std::unique_ptr<Report> result(report);
  // Set before Loaded, which reads the parameters and groups from the one and the request from the
  // other. Both are plain pointers and must outlive the report.
  result->DocData = &AReportData;
  result->HTTPServer = &AServer;
  result->DocumentCreated();
  result->Loaded();
  return result;
}

std::unique_ptr<TPDFCanvas> RenderReport(Report& AReport, THttpServer* AServer) {
  std::unique_ptr<TPDFCanvas> canvas = AReport.CreatePDFCanvas(AServer);
  if (!canvas) throw Exception("Report '" + AReport.Name + "': no PDF canvas.");
  AReport.GenerateContent(*canvas);
  return canvas;
}

TReportServer::TReportServer(THttpRequest& aRequest, THttpResponse& aResponse)
    : TWebDocumentServer(aRequest, aResponse, "TReportServer") {
  // An unknown name is not reported here but in Execute.
  CatalogData = Catalog().GetProperty_ReportData(aRequest.UrlDocumentName());
}

TReportData* TReportServer::ReportData() const { return dynamic_cast<TReportData*>(CatalogData); }

void TReportServer::SetHTTPCacheControlHeaders() {
  // For reports this style is softened to a private copy that is stale at once. A response that
  // carries a secret keeps the headers of the base class.
  if (GetProperty_BrowserCacheStyle() == ccNoStore && !Response->CarriesSecret) {
    Response->AddHeader("Cache-Control", "private, max-age=0");
    return;
  }
  TWebDocumentServer::SetHTTPCacheControlHeaders();
}

void TReportServer::Execute() {
  TReportData* data = ReportData();
  if (!data) throw Exception("Report '" + Request->UrlDocumentName() + "' not found in catalog!");
  std::unique_ptr<Report> report = MakeRequestReport(*this, *data);
  // The canvas is freed before the report (declared after it), also when this fails.
  std::unique_ptr<TPDFCanvas> canvas = RenderReport(*report, this);
  // The response is touched only after rendering has succeeded, so a report that fails leaves no
  // half-written PDF in it.
  Response->Clear();
  canvas->WriteToResponseStream(*Response);
  Response->ContentType = "application/pdf";
}

// ---------------------------------------------------------------------------------------
// Templates and registration.

std::unique_ptr<TWebDocument> MakeTemplateDocument(TWebDocumentData& ADocData) {
  std::unique_ptr<TWebDocument> doc;
  if (ADocData.IsForm())
    doc = std::make_unique<Form>();
  else
    doc = std::make_unique<Report>();
  // The document only points to its catalog data, which must outlive it.
  doc->DocData = &ADocData;
  return doc;
}

// The root directory is read at the time of this call, so the catalog must know it by then.
void InstallReportTemplateMaker() {
  SetTemplateDocumentMaker(&MakeTemplateDocument);
  // A PDF document that writes a file of its own writes it under the catalog's root.
  SetDefaultCatalogFolder(Catalog().GetProperty_RootDirectory());
}

void RegisterReportServer() { RegisterHttpServerClass(rkReport, &CreateHttpServer<TReportServer>); }

}  // namespace quarn
