#include "documents/Forms.h"

#include "base/CommonUtils.h"
#include "base/SystemExt.h"
#include "data/SystemDatabase.h"
#include "documents/PageServer.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocument.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"
#include "server/SystemXApp.h"

namespace quarn {

QUARN_DEFINE_CLASS(Form, TWebDocument)
QUARN_DEFINE_CLASS(Band, TAbstractWebBand)
QUARN_DEFINE_CLASS(TextLabel, TWebControl)

TPageViewMode StringToViewMode(std::string_view AText) {
  if (SameText(AText, "vmSingle")) return vmSingle;
  if (SameText(AText, "vmContinuousEditable")) return vmContinuousEditable;
  return vmContinuous;
}

// ---------------------------------------------------------------------------------------
// Form.

Form::Form() { fViewMode = vmContinuous; }
Form::~Form() = default;

void Form::Loaded() {
  TWebControl::Loaded();
  const THttpRequest* request = HTTPServer ? HTTPServer->Request : nullptr;
  if (DocData) SetupDefaultParameters(DocData, DefaultParameters);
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
  if (mode)
    fViewMode = StringToViewMode(mode->Value);
  else if (const std::string d = DefaultParameters.Values("ViewMode"); !d.empty())
    fViewMode = StringToViewMode(d);
}

std::unique_ptr<TContentGenerator> Form::CreateGenerator() { return std::make_unique<TFormGenerator>(this); }

int64_t Form::QuickRecordCount() {
  // A failure raises: it is answered as the form's error, never written as a count.
  return CountDocumentRecords(DetailRecordSet, fStartingOffset, fPageSize, fStartingOffset == -1000);
}

void Form::InsertOutParametersIntoHTML(TWebCanvas& ACanvas) {
  ACanvas.WritelnString("<input id=\"" + InstanceName + "_PMRecordCount\"    type=\"hidden\" value=\"" +
                        std::to_string(QuickRecordCount()) + "\"/>");
  ACanvas.WritelnString("<input id=\"" + InstanceName + "_PMStartingOffset\" type=\"hidden\" value=\"" +
                        std::to_string(fStartingOffset) + "\"/>");
}

// ---------------------------------------------------------------------------------------
// The generator.

TFormGenerator::TFormGenerator(Form* AForm) : TWebDocumentGenerator(AForm) {}

void TFormGenerator::Run(TWebCanvas& ACanvas) {
  Canvas = &ACanvas;
  Form& form = TheForm();
  const bool topLevel = !form.IsSubDocument();
  if (topLevel)
    if (auto* html = dynamic_cast<THTMLCanvas*>(&ACanvas)) html->OpenDocument();
  WriteBeginTable();
  ProcessAllBands(gpFinalPrint, true);
  WriteEndTable();
  if (topLevel && !form.NoJavaScript) {
    auto* top = dynamic_cast<Form*>(ACanvas.TopDocument);
    (top ? *top : form).InsertOutParametersIntoHTML(ACanvas);
  }
}

void TFormGenerator::WriteBeginTable() {
  Form& form = TheForm();
  if (form.NoJavaScript)
    Canvas->WriteString("<div style=\"\">");
  else
    Canvas->WritelnString("<div id=\"" + form.InstanceName + "\" style=\"visibility:hidden;\">");
}

void TFormGenerator::WriteEndTable() { Canvas->WritelnString("</div>"); }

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
}

void TFormGenerator::ProcessAllBands(TWebDocumentGeneratorPass Pass, bool Rebind) {
  CurrentPass = Pass;
  ResetGenerator(Rebind);
  Form& form = TheForm();
  if (Canvas && !form.DoOnBeforePrint(*Canvas)) {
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

void TFormGenerator::BeforeDocumentFooter() {
  Form& form = TheForm();
  if (form.GetProperty_ViewMode() != vmContinuousEditable) return;
  if (form.DetailRecordSet && form.ProcessedLineNos[btDetail] == 0) {
    if (TAbstractWebBand* detail = form.Bands[btDetail]) {
      ++form.ProcessedLineNos[btDetail];
      SyncProcessedLineNo(btDetail);
      ProcessBand(btDetail);
      (void)detail;
    }
  }
  ++form.ProcessedLineNos[btDetailEditable];
  SyncProcessedLineNo(btDetailEditable);
  ProcessBand(btDetailEditable);
}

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
  if (!band) return;
  CurrentBandType = ABandType;
  if (CurrentPass == gpPreProcess1) UpdateGroupHeights(*band);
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
      form.PrintBand = true;
    }
    band->DoOnAfterPrint(*Canvas);
  }
  if (form.MoveLayout && Canvas) {
    if (Canvas->OnEndRow) Canvas->OnEndRow(*Canvas);
    if (Canvas->OnNewRow) Canvas->OnNewRow(*Canvas);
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
  doc.release();
  std::unique_ptr<Form> result(form);
  result->DocData = &AFormData;
  result->HTTPServer = &AServer;
  result->Loaded();
  return result;
}

std::string RenderFormHTML(THttpServer& AServer, TFormData& AFormData, bool ANoJavaScript) {
  std::unique_ptr<Form> form = MakeRequestForm(AServer, AFormData);
  form->NoJavaScript = ANoJavaScript;
  THTMLCanvas canvas(&AServer, form.get());
  form->GenerateContent(canvas);
  std::string html = canvas.GetText();
  return html;
}

TFormServer::TFormServer(THttpRequest& aRequest, THttpResponse& aResponse)
    : TWebDocumentServer(aRequest, aResponse, "TFormServer") {
  CatalogData = Catalog().GetProperty_FormData(aRequest.UrlDocumentName());
}

bool TFormServer::ValidateRequest() {
  // Before the server cache is asked: a cached copy never reaches a refused caller.
  if (DocumentAccessAllowed(*Request)) return true;
  Response->Clear();
  Response->WriteString(cDocumentAccessDeniedMessage);
  Response->ContentType = "text/plain";
  Response->SetStatusCode(403);
  return false;
}

void TFormServer::DoCheckAccess(const std::string& ADocumentName) {
  if (!DocumentAccessAllowed(*Request))
    throw Exception(std::string(cDocumentAccessDeniedMessage) + " (" + ADocumentName + ")");
}

void TFormServer::Execute() {
  auto* data = dynamic_cast<TFormData*>(CatalogData);
  if (!data) throw Exception("Form '" + Request->UrlDocumentName() + "' not found in catalog!");
  std::unique_ptr<Form> form = MakeRequestForm(*this, *data);
  THTMLCanvas canvas(this, form.get());
  form->GenerateContent(canvas);
  canvas.WriteToResponseStream(*Response);
}

void TFormServer::HandleException(const std::exception& E) {
  std::string text;
  FormatErrorTextForClient(E, text);
  Response->Clear();
  Response->WritelnString("####");
  Response->WritelnString(text);
  Response->SetStatusCode(400);
  Response->ContentType = "text/plain";
}

// ---------------------------------------------------------------------------------------
// The minimal controls.

void TextLabel::RenderControlHTML(THTMLCanvas& Canvas) { Canvas.WritelnString(HTMLEscape(GetDisplayValue())); }

namespace {
const bool gvFormsRegistered = [] {
  RegisterHttpServerClass(rkForm, &CreateHttpServer<TFormServer>);
  RegisterHttpServerClass(rkExtForm, &CreateHttpServer<TFormServer>);
  const TWebControlCategory both = WebControlCategory(ccForm) | WebControlCategory(ccReport);
  WebControlFactory().RegisterWebControl(Band::StaticClassInfo(), both);
  WebControlFactory().RegisterWebControl(TextLabel::StaticClassInfo(), both);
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
  return true;
}();
}  // namespace

}  // namespace quarn
