/*
 * Builds a form from its template for one request and writes its bands as HTML, in one column or
 * several. MakeRequestForm clones the template and loads the request's settings into the clone;
 * TFormGenerator::Run then takes the bands through ProcessAllBands, ProcessBand and PrintMainBand.
 * Layouts that fill columns downwards need two passes: a measuring pass that draws nothing and
 * leaves row counts in the form's ppDetailCount, then the printing pass that uses them up. Row and
 * column counters live in the form, while the pass, the band type and the detail-run flag live in
 * the generator, so ResetGenerator has to clear both sides before each pass.
 */
#include "documents/Forms.h"

#include <algorithm>

#include "base/CommonUtils.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "data/SystemDatabase.h"
#include "documents/DocumentNames.h"
#include "documents/PageServer.h"
#include "documents/StdContainers.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocument.h"
#include "documents/WebDocumentUtils.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"
#include "server/SystemInternet.h"
#include "server/SystemXApp.h"

namespace quarn {

QUARN_DEFINE_CLASS(Form, TWebDocument,
                   QMemberAs(Form, fRowSpacing, "RowSpacing"),
                   QMemberAs(Form, fColumnSpacing, "ColumnSpacing"),
                   QMemberAs(Form, fColumnCount, "ColumnCount"),
                   QMemberAs(Form, fColumnWidth, "ColumnWidth"),
                   QMemberAs(Form, fColumnHeight, "ColumnHeight"),
                   QMemberAs(Form, fContentLayout, "ContentLayout"))

namespace {
// Both ends count. The test rests on the numeric order of the band types, so renumbering them
// changes which bands move the row and column counters.
bool IsGroupOrDetailType(int AType) { return AType >= 2 && AType <= 23; }
}  // namespace

// Text that matches neither name, the empty string included, gives vmContinuous rather than an
// error.
TPageViewMode StringToViewMode(std::string_view AText) {
  if (SameText(AText, "vmSingle")) return vmSingle;
  if (SameText(AText, "vmContinuousEditable")) return vmContinuousEditable;
  return vmContinuous;
}

// ---------------------------------------------------------------------------------------
// Form.

Form::Form() { fViewMode = vmContinuous; }
Form::~Form() {
  // A hook that fails cannot stop the form from going: its failure is logged.
  try {
    // An exception that left a destructor would call std::terminate and end the whole process.
    DoOnDestroy();
  } catch (const std::exception& E) {
    Logger().Error(E, "The OnDestroy handler of form '" + Name + "' failed.");
  }
}

void Form::Loaded() {
  TWebControl::Loaded();
  const THttpRequest* request = HTTPServer ? HTTPServer->Request : nullptr;
  // The defaults must be filled in first: both ApplyDocumentRequest and the ViewMode fallback
  // below read them.
  if (DocData) SetupDefaultParameters(DocData, DefaultParameters);
  // The settings start from the form's own values, so whatever the request leaves alone comes back
  // unchanged when the four fields are copied back.
  TDocumentRequestSettings settings;
  settings.SQLFilter = SQLFilter;
  settings.StartingOffset = fStartingOffset;
  settings.PageSize = fPageSize;
  settings.InstanceName = InstanceName;
  ApplyDocumentRequest(settings, request, DefaultParameters, Name);
  SQLFilter = settings.SQLFilter;
  fStartingOffset = settings.StartingOffset;
  fPageSize = settings.PageSize;
  InstanceName = settings.InstanceName;
  const TURLParameter* mode = request ? request->GetURLParameterByName("ViewMode") : nullptr;
  // A ViewMode in the URL wins even when its value is empty, which gives vmContinuous. A default
  // parameter counts only when it is not empty; with neither, the mode the form already has stays.
  if (mode)
    fViewMode = StringToViewMode(mode->Value);
  else if (const std::string d = DefaultParameters.Values("ViewMode"); !d.empty())
    fViewMode = StringToViewMode(d);
}

// Single view shows one detail band, so it turns columns off whatever fColumnCount says.
bool Form::IsMultiColumn() const { return fColumnCount > 1 && GetProperty_ViewMode() != vmSingle; }

// The qualifier is needed: without it, name lookup would stop at this member and not reach the
// free function.
void Form::AutoArrangeTabOrder() { quarn::AutoArrangeTabOrder(*this); }

// Copies the same six layout fields that the class definition above registers; a field added there
// needs a line here too, or clones lose it. A template that is not a Form passes on only the base
// class's part.
void Form::InitFromTemplate(TWebControl& Template) {
  TWebDocument::InitFromTemplate(Template);
  if (auto* t = dynamic_cast<Form*>(&Template)) {
    fRowSpacing = t->fRowSpacing;
    fColumnSpacing = t->fColumnSpacing;
    fColumnCount = t->fColumnCount;
    fColumnWidth = t->fColumnWidth;
    fColumnHeight = t->fColumnHeight;
    fContentLayout = t->fContentLayout;
  }
}

std::unique_ptr<TContentGenerator> Form::CreateGenerator() { return std::make_unique<TFormGenerator>(this); }

int64_t Form::QuickRecordCount() {
  // A failure raises: it is answered as the form's error, never written as a count.
  return CountDocumentRecords(DetailRecordSet, fStartingOffset, fPageSize,
                              fStartingOffset == kLastPageOffset || CountRecordsExactly());
}

// The ids begin with InstanceName, which keeps the inputs of differently named forms on one page
// apart.
void Form::InsertOutParametersIntoHTML(TWebCanvas& ACanvas) {
  ACanvas.WritelnString("<input id=\"" + InstanceName + "_PMRecordCount\"    type=\"hidden\" value=\"" +
                        std::to_string(QuickRecordCount()) + "\"/>");
  ACanvas.WritelnString("<input id=\"" + InstanceName + "_PMStartingOffset\" type=\"hidden\" value=\"" +
                        std::to_string(fStartingOffset) + "\"/>");
}

// ---------------------------------------------------------------------------------------
// The generator.

TFormGenerator::TFormGenerator(Form* AForm) : TWebDocumentGenerator(AForm) {}

// When BeforeExecute clears the flag, nothing is written and AfterExecute is not called. A
// subdocument writes neither the document opening nor the hidden inputs.
void TFormGenerator::Run(TWebCanvas& ACanvas) {
  Canvas = &ACanvas;
  Form& form = TheForm();
  bool go = true;
  form.BeforeExecute(go);
  if (!go) return;
  const bool topLevel = !form.IsSubDocument();
  if (topLevel)
    if (auto* html = dynamic_cast<THTMLCanvas*>(&ACanvas)) html->OpenDocument();
  // Columns filled down then across need each run's row count first: a measuring pass
  // over the same records (the run keeps one snapshot) records them.
  form.ppDetailCount.clear();
  // Layouts that fill across skip this pass, because the column counter alone tells them when a
  // row is full.
  if (form.IsMultiColumn() && IsVertical()) {
    // Only drawing is held back. The before-print and after-print handlers run in this pass too,
    // so for a vertical layout they run twice for a band.
    Canvas->Disabled = true;
    try {
      ProcessAllBands(gpPreProcess1, true);
    } catch (...) {
      // The canvas belongs to the caller and outlives this run; left disabled, it would keep later
      // bands from being drawn.
      Canvas->Disabled = false;
      throw;
    }
    Canvas->Disabled = false;
  }
  WriteBeginTable();
  ProcessAllBands(gpFinalPrint, true);
  WriteEndTable();
  if (topLevel && !form.NoJavaScript) {
    // The count and offset written are those of the canvas's top document when that is a Form, and
    // otherwise this form's own.
    auto* top = dynamic_cast<Form*>(ACanvas.TopDocument);
    (top ? *top : form).InsertOutParametersIntoHTML(ACanvas);
  }
  form.AfterExecute();
}

bool TFormGenerator::HasLayout() const {
  return TheForm().IsMultiColumn() && TheForm().fContentLayout != clFlow;
}

bool TFormGenerator::IsVertical() const {
  return TheForm().fContentLayout == clVertical || TheForm().fContentLayout == clVerticalFixed;
}

void TFormGenerator::WriteBeginTable() {
  Form& form = TheForm();
  // The form starts hidden only when scripts are in use; without them nothing on the page could
  // reveal it.
  std::string style = form.NoJavaScript ? "" : "visibility:hidden;";
  if (HasLayout()) {
    TAbstractWebBand* detail = form.Bands[btDetail];
    // Widened to 64 bits before the multiplication, so a wide band times many columns cannot
    // overflow 32 bits. A detail 300 wide in 3 columns gives 900; with no detail band the width is
    // 0.
    const int64_t width = detail ? int64_t(detail->GetProperty_htmlWidth()) : 0;
    style += "width:" + GetCoordStr(width * form.fColumnCount) + ";";
    const bool fixed = form.fContentLayout == clHorizontalFixed || form.fContentLayout == clVerticalFixed;
    Canvas->WriteString(std::string("<div style=\"") +
                        (fixed ? "overflow-x:auto;overflow-y:hidden;height:100%" : "overflow-x:visible") + "\">");
  }
  if (form.NoJavaScript)
    Canvas->WriteString("<div style=\"" + style + "\">");
  else
    Canvas->WritelnString("<div id=\"" + form.InstanceName + "\" style=\"" + style + "\">");
}

void TFormGenerator::WriteEndTable() {
  // HasLayout must answer as it did in WriteBeginTable, or the closing tags no longer match.
  // Column count, layout and view mode therefore must not change while the bands are printed.
  if (HasLayout()) Canvas->WritelnString("</div>");
  Canvas->WritelnString("</div>");
}

void TFormGenerator::WriteColumnStart() {
  Canvas->WritelnString("<div style=\"float:left\">");
  TheForm().NewColumn = true;
}

// NewColumn is true while a column's div is open, so a call with no open column writes nothing.
void TFormGenerator::WriteColumnEnd() {
  Form& form = TheForm();
  if (!form.NewColumn) return;
  form.NewColumn = false;
  Canvas->WritelnString("</div>");
}

// After the third detail of a three-column row CurrentColumn is 4, so the fourth detail opens a
// new row. Bands of other types take a new row each.
bool TFormGenerator::ShouldStartNewRow() {
  Form& form = TheForm();
  return CurrentBandType != btDetail || form.CurrentColumn > form.fColumnCount;
}

// More than a test: when it answers true it has already closed the old column and opened the next,
// so it must be called just once per band. The caller then only moves the counters.
bool TFormGenerator::ShouldStartNewColumn() {
  Form& form = TheForm();
  if (CurrentPass == gpPreProcess1 || CurrentBandType != btDetail) return false;
  // The stored figure is the row counter after the last row, one more than the number of rows.
  const int32_t rows = form.ppDetailCount.empty() ? 0 : form.ppDetailCount.front() - 1;
  if (rows <= 0) return false;
  const int32_t columns = form.fColumnCount > 0 ? form.fColumnCount : 1;
  // Rounded up so that the rows fit in the columns: 7 rows in 3 columns give 3 per column, filled
  // as 3, 3 and 1. The fourth row arrives with CurrentRow at 4, which is over 3, and starts the
  // next column.
  const int32_t perColumn = rows / columns + (rows % columns ? 1 : 0);
  if (form.CurrentRow <= perColumn) return false;
  WriteColumnEnd();
  WriteColumnStart();
  return true;
}

// OnEndRow fires before the counters change and OnNewRow after, so each handler sees the state of
// its own row.
void TFormGenerator::MoveToNextRow() {
  Form& form = TheForm();
  if (Canvas && Canvas->OnEndRow) Canvas->OnEndRow(*Canvas);
  if (form.IsMultiColumn() && (IsGroupOrDetailType(CurrentBandType) || CurrentBandType == btDocumentFooter)) {
    if (CurrentBandType == btDetail) ++form.CurrentRow;
    // In a vertical layout a new row stays in the same column, so the column number is kept.
    if (!IsVertical()) form.CurrentColumn = 1;
    form.MaxHeightInCurrentRow = 0;
  }
  if (Canvas && Canvas->OnNewRow) Canvas->OnNewRow(*Canvas);
}

void TFormGenerator::MoveToNextColumn() {
  Form& form = TheForm();
  if (!form.IsMultiColumn() || CurrentBandType != btDetail) return;
  ++form.CurrentColumn;
  // Rows are counted afresh in each column, which is what ShouldStartNewColumn compares with its
  // limit.
  form.CurrentRow = 1;
}

// Detects where a run of detail bands begins and ends by comparing the coming band type with
// InDetailRun. With groups a document can have several runs, each with its own row count and its
// own set of columns.
void TFormGenerator::UpdateDetailBand(TBandType ABandType) {
  if (InDetailRun && ABandType != btDetail) {
    InDetailRun = false;
    EndDetail();
  } else if (!InDetailRun && ABandType == btDetail) {
    InDetailRun = true;
    StartDetail();
  }
}

void TFormGenerator::StartDetail() {
  Form& form = TheForm();
  form.CurrentRow = 1;
  if (CurrentPass == gpFinalPrint && form.IsMultiColumn() && IsVertical()) WriteColumnStart();
}

void TFormGenerator::EndDetail() {
  Form& form = TheForm();
  if (CurrentPass == gpPreProcess1) {
    // CurrentRow starts at 1 and grows after each detail, so a run of 7 rows stores 8.
    form.ppDetailCount.push_back(form.CurrentRow);
  } else if (CurrentPass == gpFinalPrint) {
    if (form.IsMultiColumn() && IsVertical()) WriteColumnEnd();
    // Drops the count of the finished run, so the front entry belongs to the next one. This works
    // only if both passes meet the detail runs in the same order.
    if (!form.ppDetailCount.empty()) form.ppDetailCount.erase(form.ppDetailCount.begin());
  }
}

// Closes a run still open after the last record, which matters when no later band exists to end
// it. If the run is already closed, nothing happens.
void TFormGenerator::AfterDetailLoop() { UpdateDetailBand(btDocumentFooter); }

// CurrentPass must be set before the call, since the line totals and the total height are cleared
// only for the measuring pass and kept for printing. ppDetailCount is left alone for the same
// reason: Run clears it once, before both passes.
void TFormGenerator::ResetGenerator(bool ARebindParameters) {
  Form& form = TheForm();
  EndOfDocument = false;
  ResetDataSource(ARebindParameters);
  InitDBFields();
  for (int t = 0; t < TWebDocument::cBandTypeCount; ++t) {
    form.LineNos[t] = 0;
    form.ProcessedLineNos[t] = 0;
    if (CurrentPass == gpPreProcess1) form.ppTotalLineCounts[t] = 0;
  }
  form.ProcessedLineNo = 0;
  if (CurrentPass == gpPreProcess1) form.ppBandsTotalHeight = 0;
  for (TAbstractWebBand* band : form.Bands) {
    if (!band) continue;
    band->fLastGroupCount = 0;
    band->fLastDetailLineNo = 0;
    band->ProcessedLineNo = 0;
  }
  CurrentBandType = btDocumentHeader;
  InDetailRun = false;
  form.CurrentColumn = 1;
  form.CurrentRow = 1;
  form.MaxHeightInCurrentRow = 0;
  form.NewColumn = false;
  if (Canvas && Canvas->OnNewRow) Canvas->OnNewRow(*Canvas);
}

void TFormGenerator::ProcessAllBands(TWebDocumentGeneratorPass Pass, bool Rebind) {
  CurrentPass = Pass;
  ResetGenerator(Rebind);
  Form& form = TheForm();
  if (Canvas && !form.DoOnBeforePrint(*Canvas)) {
    // The after-print handler runs even when the before-print handler refuses the pass, so the two
    // stay paired.
    form.DoOnAfterPrint(*Canvas);
    return;
  }
  if (form.GetProperty_ViewMode() == vmSingle) {
    for (int t = 0; t < TWebDocument::cBandTypeCount; ++t) {
      if (t == btDetail) {
        form.ProcessedLineNos[btDetail] = 1;
        SyncProcessedLineNo(btDetail);
      }
      ProcessBand(static_cast<TBandType>(t));
    }
  } else {
    WalkBands();
  }
  if (Canvas) form.DoOnAfterPrint(*Canvas);
}

// Applies to the editable view only. The btDetailEditable band is processed once in any case,
// after the hidden detail row that stands in when a record set yielded no details.
void TFormGenerator::BeforeDocumentFooter() {
  Form& form = TheForm();
  if (form.GetProperty_ViewMode() != vmContinuousEditable) return;
  if (form.DetailRecordSet && form.ProcessedLineNos[btDetail] == 0) {
    if (TAbstractWebBand* detail = form.Bands[btDetail]) {
      // The hidden row: the band writes itself hidden while the flag is set.
      auto* band = dynamic_cast<quarn::Band*>(detail);
      if (band) band->EndOfDocument = true;
      try {
        ++form.ProcessedLineNos[btDetail];
        SyncProcessedLineNo(btDetail);
        ProcessBand(btDetail);
      } catch (...) {
        // The flag must be cleared on failure too, or the band would go on writing itself hidden.
        if (band) band->EndOfDocument = false;
        throw;
      }
      if (band) band->EndOfDocument = false;
    }
  }
  ++form.ProcessedLineNos[btDetailEditable];
  SyncProcessedLineNo(btDetailEditable);
  ProcessBand(btDetailEditable);
}

// Called in the measuring pass only. Coordinates are reset before the height is read, and page
// headers and footers stay out of the total. A group band gets a new entry in both height lists
// for each time it occurs.
void TFormGenerator::UpdateGroupHeights(TAbstractWebBand& ABand) {
  if (ABand.Kind == btPageHeader || ABand.Kind == btPageFooter) return;
  ABand.ResetVCoordinates();
  ABand.ResetHCoordinates();
  const int32_t height = ABand.GetProperty_dynHeight();
  TheForm().ppBandsTotalHeight += height;
  if (ABand.IsGroupBand()) {
    ABand.ppGroupHeights.push_back(height);
    ABand.ppGroupFirstDetailHeights.push_back(height);
    ABand.ppGroupFirstDetailDone = false;
  }
}

void TFormGenerator::ProcessBand(TBandType ABandType) {
  Form& form = TheForm();
  TAbstractWebBand* band = form.Bands[ABandType];
  // A type without a band changes no state, so it does not end a detail run either.
  if (!band) return;
  // Must come before the column checks below: starting a run sets CurrentRow to 1 and opens the
  // first column, and ending one closes the last column before the next band is drawn.
  UpdateDetailBand(ABandType);
  CurrentBandType = ABandType;
  if (CurrentPass == gpPreProcess1) UpdateGroupHeights(*band);
  if (form.IsMultiColumn()) {
    switch (form.fContentLayout) {
      case clHorizontal:
      case clHorizontalFixed:
        if (ShouldStartNewRow()) MoveToNextRow();
        break;
      case clVertical:
      case clVerticalFixed:
        if (ShouldStartNewColumn()) MoveToNextColumn();
        break;
      case clFlow:
        break;
    }
  }
  if (form.NoJavaScript) {
    band->ResetVCoordinates();
    band->ResetHCoordinates();
  }
  PrintMainBand();
}

void TFormGenerator::PrintMainBand() {
  Form& form = TheForm();
  TAbstractWebBand* band = form.Bands[CurrentBandType];
  if (band && Canvas) {
    if (band->DoOnBeforePrint(*Canvas)) {
      if (form.PrintBand && CurrentPass == gpFinalPrint && !Canvas->Disabled) band->Draw(*Canvas);
      // PrintBand and MoveLayout hold for one band: a handler that clears PrintBand skips this
      // drawing, and one that clears MoveLayout keeps the position where it is.
      form.PrintBand = true;
    }
    band->DoOnAfterPrint(*Canvas);
  }
  if (form.MoveLayout) {
    if (form.IsMultiColumn() && IsGroupOrDetailType(CurrentBandType)) {
      // Keeps the tallest band of the current row; MoveToNextRow sets it back to 0.
      if (band) form.MaxHeightInCurrentRow = std::max(form.MaxHeightInCurrentRow, band->GetProperty_dynHeight());
      if (IsVertical())
        MoveToNextRow();
      else
        MoveToNextColumn();
    } else {
      MoveToNextRow();
    }
  }
  form.MoveLayout = true;
}

// ---------------------------------------------------------------------------------------
// Serving forms.

std::unique_ptr<Form> MakeRequestForm(THttpServer& AServer, TFormData& AFormData) {
  auto* templ = dynamic_cast<TWebDocument*>(AFormData.Template.get());
  if (!templ) throw Exception("Form '" + AFormData.Name + "' has no template!");
  std::unique_ptr<TWebDocument> doc = templ->CloneDocument();
  auto* form = dynamic_cast<Form*>(doc.get());
  if (!form) throw Exception("Form '" + AFormData.Name + "' is not a form!");
  // Ownership moves only once the cast has succeeded; on the throw above, doc still owns the clone
  // and frees it.
  doc.release();
  std::unique_ptr<Form> result(form);
  // DocData and HTTPServer must be set before Loaded, which reads the default parameters through
  // one and the request through the other.
  result->DocData = &AFormData;
  result->HTTPServer = &AServer;
  result->DocumentCreated();
  result->Loaded();
  return result;
}

std::string RenderFormHTML(THttpServer& AServer, TFormData& AFormData, bool ANoJavaScript) {
  std::unique_ptr<Form> form = MakeRequestForm(AServer, AFormData);
  // Must be set before the content is generated, since it decides the wrapper's markup, its
  // visibility and whether the hidden inputs are written.
  form->NoJavaScript = ANoJavaScript;
  THTMLCanvas canvas(&AServer, form.get());
  form->GenerateContent(canvas);
  std::string html = canvas.GetText();
  return html;
}

TFormServer::TFormServer(THttpRequest& aRequest, THttpResponse& aResponse)
    : TWebDocumentServer(aRequest, aResponse, "TFormServer") {
  // The lookup happens here, but a missing entry is reported only by Execute.
  CatalogData = Catalog().GetProperty_FormData(aRequest.UrlDocumentName());
}

void TFormServer::Execute() {
  auto* data = dynamic_cast<TFormData*>(CatalogData);
  // The cast gives null both for a missing entry and for one that is not form data, so both end in
  // this error.
  if (!data) throw Exception("Form '" + Request->UrlDocumentName() + "' not found in catalog!");
  std::unique_ptr<Form> form = MakeRequestForm(*this, *data);
  THTMLCanvas canvas(this, form.get());
  form->GenerateContent(canvas);
  canvas.WriteToResponseStream(*Response);
}

void TProxyFormServer::Execute() {
  // The caller check comes first, so a refused request fails before anything is forwarded.
  if (!ProxyCallerAllowed(*Request)) throw Exception(std::string(cProxyCallerRefused));
  TProxySource source;
  source.QueryString = Request->RawQuery();
  source.ServiceURL = Request->GetURLParameterValue("ServiceURL");
  source.FileName = "/" + Request->UrlFileName();
  source.ForwardedProto = Request->XForwardedProto();
  source.Https = Request->Https();
  source.DebugMode = HttpServerHost().GetServerMode() == rmDebug;
  TProxyHttpRequest proxy;
  proxy.Run(source, "xform", "GET", nullptr, *Response);
}

void RegisterFormServers() {
  RegisterHttpServerClass(rkForm, &CreateHttpServer<TFormServer>);
  RegisterHttpServerClass(rkExtForm, &CreateHttpServer<TFormServer>);
  RegisterHttpServerClass(rkFormProxy, &CreateHttpServer<TProxyFormServer>);
  // The maker picks the class from the catalog entry: a Form for form data and a plain
  // TWebDocument for the rest. DocData is a bare pointer, so the entry must outlive the document.
  SetTemplateDocumentMaker([](TWebDocumentData& ADocData) -> std::unique_ptr<TWebDocument> {
    std::unique_ptr<TWebDocument> doc;
    if (ADocData.IsForm())
      doc = std::make_unique<Form>();
    else
      doc = std::make_unique<TWebDocument>();
    doc->DocData = &ADocData;
    return doc;
  });
  SetNoScriptRenderer([](THttpServer& AServer, TFormData& AForm) { return RenderFormHTML(AServer, AForm, true); });
}

}  // namespace quarn
