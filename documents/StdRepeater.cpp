/*
 * Draws a group of controls once per record inside a larger document, and renders an HTML form for
 * uploading a file. SetupRepeater moves the repeater's children into a panel, the panel into the
 * detail band of an inner form, and that form into a sub-form control; until this has run, drawing
 * falls back to a plain container. Draw calls Prepare to pass on the outer document's settings and
 * initialise the data source, then lets the inner form's generator process its bands on the outer
 * canvas. Generator and repeater work together through the form's FRepeater pointer, which gives
 * access to the row limit and the OnExecute event.
 */
#include "documents/StdRepeater.h"

#include <vector>

#include "base/SystemExt.h"
#include "base/TextForms.h"
#include "data/SystemDatabase.h"
#include "documents/PDFCanvas.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocumentUtils.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"

namespace quarn {

QUARN_DEFINE_CLASS(RepeaterForm, Form)
QUARN_DEFINE_CLASS(TRepeaterBand, Band)
QUARN_DEFINE_CLASS(Repeater, Container, QMemberAs(Repeater, fDataSource, "DataSource"),
                   QMemberAs(Repeater, fSQLFilter, "SQLFilter"), QMemberAs(Repeater, fMaxRepeats, "MaxRepeats"))
QUARN_DEFINE_CLASS(Widget, Container)
QUARN_DEFINE_CLASS(FileEdit, TextEdit)
QUARN_DEFINE_CLASS(FileSelectButton, Button)
QUARN_DEFINE_CLASS(FileSubmitButton, Button)
QUARN_DEFINE_CLASS(FileUploader, Container, QMemberAs(FileUploader, fShowSubmitButton, "ShowSubmitButton"))

namespace {

// The generator of a repeater's inner form: the form generator, stopping after the
// repeater's MaxRepeats rows, and on a PDF canvas placing each row below the one before,
// from the repeater's inner top-left corner.
class TRepeaterFormGenerator : public TFormGenerator {
 public:
  explicit TRepeaterFormGenerator(RepeaterForm* AForm) : TFormGenerator(AForm) {}

  using TFormGenerator::ResetGenerator;

  // Where the rows start on a PDF canvas (document units of the controls: micrometres).
  int32_t OriginLeft = 0, OriginTop = 0;

  // Row count and row position start afresh on each run, so a repeater drawn twice neither hits
  // its limit early nor continues below its old rows. OriginTop has to be set before this call.
  void ProcessAllBands(TWebDocumentGeneratorPass Pass, bool Rebind) override {
    fRows = 0;
    fNextTop = OriginTop;
    TFormGenerator::ProcessAllBands(Pass, Rebind);
  }

 protected:
  // The row is counted before the base is asked. With fMaxRepeats at 3, the first two calls can
  // return true and the third returns false because 3 >= 3. Zero or a negative value sets no
  // limit.
  bool DetailLoopMayContinue() override {
    ++fRows;
    if (!TFormGenerator::DetailLoopMayContinue()) return false;
    Repeater* repeater = static_cast<RepeaterForm*>(WebDocument)->FRepeater;
    return !(repeater && repeater->fMaxRepeats > 0 && fRows >= repeater->fMaxRepeats);
  }

  // The start position has to be set before the base draws the band. On other canvases the band is
  // left to the base unchanged.
  void ProcessBand(TBandType ABandType) override {
    TAbstractWebBand* band = Band(ABandType);
    const bool place = band && dynamic_cast<TPDFCanvas*>(Canvas) != nullptr;
    if (place) {
      WebDocument->CurrentLeft = OriginLeft;
      WebDocument->CurrentTop = fNextTop;
      band->ResetVCoordinates();
      band->ResetHCoordinates();
    }
    TFormGenerator::ProcessBand(ABandType);
    // The height is read after the band has been processed, so it is the height the row ended up
    // with. From an OriginTop of 1000, rows 5000 and 7000 high start at 1000 and 6000, and the
    // next would start at 13000.
    if (place) fNextTop += band->GetProperty_dynHeight();
  }

 private:
  int32_t fRows = 0;
  int32_t fNextTop = 0;
};

// An event copied from a template control, its object rebound to the clone's when the
// document records the pair (as the base does for its own events).
void CopyTemplateEvent(TControlNotifyEvent& ATarget, const TControlNotifyEvent& ASource, TWebDocument* ADoc) {
  // Copying first means the source's object stays in place when there is no document or no
  // recorded pair for it.
  ATarget = ASource;
  if (!ATarget.Method || !ADoc) return;
  const auto& templates = ADoc->FEventTemplateObjects;
  // The search runs from the newest entry back, so if a template object was recorded more than
  // once, its latest clone is used.
  for (size_t i = templates.size(); i-- > 0;)
    if (templates[i] == ASource.Object) {
      // The two lists are matched by index; an entry without a counterpart leaves the event bound
      // to the template's object.
      if (i < ADoc->FEventObjects.size()) ATarget.Object = ADoc->FEventObjects[i];
      break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The inner form.

RepeaterForm::RepeaterForm() { IsRepeater = true; }

// The form keeps a plain pointer back to its repeater. It stays null in a default-constructed
// form, which is why its users test it first.
RepeaterForm::RepeaterForm(THttpServer* AHttpServer, Repeater* ARepeater) : RepeaterForm() {
  HTTPServer = AHttpServer;
  FRepeater = ARepeater;
}

// OnExecute fires after the base has bound the detail band's parameters, so the handler sees them
// already bound.
void RepeaterForm::BindParameters(TBandType ABandType) {
  Form::BindParameters(ABandType);
  if (ABandType == btDetail && FRepeater && FRepeater->OnExecute) FRepeater->OnExecute(*FRepeater);
}

// DataSource is looked up first as a query and then as a table. The default connector serves only
// when neither is found; a source that is found decides the result, even if its connector converts
// to null.
TDatabaseServiceConnector* RepeaterForm::GetDBConnector() {
  const TCatalog& catalog = Catalog();
  TTableData* data = catalog.GetProperty_QueryData(DataSource);
  if (!data) data = catalog.GetProperty_TableData(DataSource);
  if (data) return AsDatabaseConnector(data->GetProperty_DBServiceConnector());
  return AsDatabaseConnector(catalog.GetDefaultDBConnector());
}

// Prepare and Draw cast the inner generator to this type. With another type Prepare would skip the
// data source and Draw would write just the hidden placeholder.
std::unique_ptr<TContentGenerator> RepeaterForm::CreateGenerator() {
  return std::make_unique<TRepeaterFormGenerator>(this);
}

// ---------------------------------------------------------------------------------------
// The inner detail band.

TRepeaterBand::TRepeaterBand(TWebControl* AParent, std::string AName) : TRepeaterBand() {
  AttachTo(AParent, std::move(AName));
  AutoInitialize();
}

// The band writes nothing of its own in HTML or PDF; what a row shows comes from the panel inside
// it.
bool TRepeaterBand::RenderHTML(THTMLCanvas&, TContainerDrawFlag) { return true; }

bool TRepeaterBand::RenderPDF(TPDFCanvas&) { return true; }

// ---------------------------------------------------------------------------------------
// The repeater.

Repeater::Repeater() = default;

Repeater::Repeater(TWebControl* AParent, std::string AName) : Repeater() {
  AttachTo(AParent, std::move(AName));
  AutoInitialize();
}

Repeater::~Repeater() = default;

// SetupRepeater comes last because it hands the data source and filter to the inner form. The
// filter is handed over again at each Prepare, while the generator reads fMaxRepeats directly from
// the repeater.
void Repeater::InitFromTemplate(TWebControl& Template) {
  Container::InitFromTemplate(Template);
  if (auto* t = dynamic_cast<Repeater*>(&Template)) {
    fDataSource = t->fDataSource;
    fSQLFilter = t->fSQLFilter;
    fMaxRepeats = t->fMaxRepeats;
    CopyTemplateEvent(OnExecute, t->OnExecute, WebDocument);
    CopyTemplateEvent(OnAfterPrepare, t->OnAfterPrepare, WebDocument);
  }
  SetupRepeater();
}

void Repeater::SetupRepeater() {
  // An existing inner form makes a second call do nothing; otherwise the sub-form itself would be
  // moved into a new panel as if it were a repeated control.
  if (FForm) return;
  TWebDocument* doc = WebDocument;

  // 1. The panel of the repeated controls: the repeater's parent, not among its children.
  std::unique_ptr<TWebControl> made(
      TWebControl::CreateControl(Container::StaticClassInfo(), nullptr, Name + "_Container"));
  auto* container = dynamic_cast<Container*>(made.get());
  if (!container) return;
  container->WebDocument = doc;
  // Setting Parent directly keeps the panel out of ChildObjects, so step 2 does not try to move it
  // into itself.
  container->Parent = this;
  container->SetProperty_BorderStyle(bsNone);
  container->SetProperty_Color(clNone);
  container->SetBounds(0, 0, GetProperty_Width(), GetProperty_Height());
  container->SetProperty_Layout(GetProperty_Layout());

  // 2. The repeater's controls move into it.
  std::vector<TWebControl*> children;
  // The pointers are gathered first because SwitchParent changes ChildObjects, which must not
  // happen while it is being iterated.
  for (TWebControl* c : ChildObjects) children.push_back(c);
  for (TWebControl* c : children) c->SwitchParent(container);

  // 3. The inner form.
  auto form = std::make_unique<RepeaterForm>(doc ? doc->HTTPServer : nullptr, this);
  form->SetProperty_Width(container->GetProperty_Width());
  form->SetProperty_Height(container->GetProperty_Height());
  form->DataSource = fDataSource;
  form->SQLFilter = fSQLFilter;
  form->fViewMode = vmContinuous;

  // 4. Its detail band (a child of the form, which owns it).
  auto* band =
      dynamic_cast<TRepeaterBand*>(TWebControl::CreateControl(TRepeaterBand::StaticClassInfo(), form.get(), "Detail"));
  band->SetProperty_Width(form->GetProperty_Width());
  band->SetProperty_Height(form->GetProperty_Height());
  band->fVisible = true;
  // The band's document is the inner form, whereas the panel was given the outer document above.
  band->WebDocument = form.get();
  band->Kind = btDetail;
  band->SetProperty_Layout(lVertFlow);
  form->Bands[btDetail] = band;

  // 5. The panel goes into the band, which owns it from now on.
  container->SwitchParent(band);
  // Released only after the band has taken the panel: an earlier exit still frees it through this
  // pointer, and a later one cannot free it twice.
  made.release();

  // 6. Band and controls learn their band and their data flags.
  SetupVariantControls(*band);

  // 7. The sub-form that embeds the inner form.
  auto* sub = dynamic_cast<SubForm*>(TWebControl::CreateControl(SubForm::StaticClassInfo(), this, Name + "_Subform"));
  sub->SetProperty_CanGrow(Yes);
  sub->SetProperty_Width(form->GetProperty_Width());
  sub->SetProperty_Height(form->GetProperty_Height());
  form->SubDocumentControl = sub;
  // The plain pointer is taken before the move, since the local one is null afterwards. The
  // sub-form owns the inner form; FForm merely refers to it.
  FForm = form.get();
  sub->SubDocument = std::move(form);

  // 8. Names.
  const std::string docName = doc ? doc->Name : std::string();
  // The document name goes in front, so repeaters of the same name in different documents get
  // different inner names. Document Page and repeater R1 give Page_R1_Form and Page_R1_Subform;
  // without a document the first is _R1_Form.
  FForm->Name = docName + "_" + Name + "_Form";
  sub->Name = docName + "_" + Name + "_Subform";

  FContainer = container;
  FSubform = sub;
  DetailBand = band;
}

// Walks the band and all its descendants with an explicit stack instead of recursion. A control
// that is not a band is ignored.
void Repeater::SetupVariantControls(TWebControl& AControl) {
  auto* band = dynamic_cast<TAbstractWebBand*>(&AControl);
  if (!band) return;
  std::vector<TWebControl*> stack{band};
  // The guard ends the walk after a million controls, so a cycle in the tree cannot loop forever.
  for (size_t guard = 0; !stack.empty() && guard < 1000000; ++guard) {
    TWebControl* c = stack.back();
    stack.pop_back();
    c->OwnerBandKind = band->Kind;
    c->OwnerBand = band;
    if (!c->fDataField.empty()) {
      c->IsVariant = true;
      // A data field of "=Price*2" marks the control as both variant and expression, while "Price"
      // marks it as variant only. The flags are set here but not cleared.
      if (c->fDataField[0] == '=') c->IsExpression = true;
    }
    for (TWebControl* child : c->ChildObjects) stack.push_back(child);
  }
}

// Runs at each Prepare, so the inner form follows the outer document's current server, locale and
// parameters rather than those at setup time. Without an outer document the form keeps what it
// has.
void Repeater::SyncInnerForm() {
  TWebDocument* doc = WebDocument;
  if (!FForm || !doc) return;
  FForm->HTTPServer = doc->HTTPServer;
  FForm->NoJavaScript = doc->NoJavaScript;
  FForm->InstanceName = doc->InstanceName;
  FForm->ThemeName = doc->ThemeName;
  FForm->TimeZoneOffset = doc->TimeZoneOffset;
  FForm->ImageBundle = doc->ImageBundle;
  FForm->EngineIdentifier = doc->EngineIdentifier;
  FForm->EngineVersion = doc->EngineVersion;
  FForm->Locale = doc->Locale;
  FForm->IsReport = doc->IsReport;
  FForm->ServedAsReport = doc->ServedAsReport;
  FForm->DefaultParameters.Assign(doc->DefaultParameters);
}

TWebDocumentGenerator* Repeater::InnerGenerator() {
  return FForm ? dynamic_cast<TWebDocumentGenerator*>(FForm->GetProperty_Generator()) : nullptr;
}

// Settings and filter go in before the data source is initialised, so that it starts from current
// values. Draw relies on this call before it tests EndOfDocument. OnAfterPrepare fires last, still
// ahead of that test.
void Repeater::Prepare() {
  if (!FForm) return;
  SyncInnerForm();
  FForm->SQLFilter = fSQLFilter;
  FForm->ResetVCoordinates();
  if (auto* generator = dynamic_cast<TRepeaterFormGenerator*>(InnerGenerator())) {
    generator->InitializeDataSource();
    generator->ResetGenerator(true);
  }
  if (OnAfterPrepare) OnAfterPrepare(*this);
}

void Repeater::Draw(TWebCanvas& Canvas) {
  if (!FForm) {
    Container::Draw(Canvas);
    return;
  }
  // A refusal here ends the draw before the data source is touched.
  if (!DoOnBeforePrint(Canvas)) return;
  const bool autoHeight = FAutoHeight;
  // Panel and band take over the repeater's height mode at each draw, before Prepare resets the
  // vertical coordinates, so a change made between draws takes effect.
  for (TWebControl* c : {static_cast<TWebControl*>(FContainer), static_cast<TWebControl*>(DetailBand)}) {
    c->FAutoHeight = autoHeight;
    c->SetProperty_CanGrow(autoHeight ? No : Yes);
  }
  Prepare();
  auto* generator = dynamic_cast<TRepeaterFormGenerator*>(InnerGenerator());
  // With no rows to show, the repeater and its panel are still written with their IDs, but hidden,
  // so the elements can be found in the page.
  if (!generator || generator->EndOfDocument) {
    static constexpr std::string_view cHidden = " style=\"display:none\">";
    Canvas.WritelnString("<div " + GetCtrlID() + std::string(cHidden));
    Canvas.WritelnString("<div " + FContainer->GetCtrlID() + std::string(cHidden));
    Canvas.WritelnString("</div>");
    Canvas.WritelnString("</div>");
    return;
  }
  auto* html = dynamic_cast<THTMLCanvas*>(&Canvas);
  auto* pdf = dynamic_cast<TPDFCanvas*>(&Canvas);
  if (html) RenderHTML(*html, cdBeginDraw);
  if (pdf) {
    RenderPDF(*pdf);
    // The rows start inside the frame and never draw outside it.
    const bool left = GetProperty_BorderStyle() != bsNone && HasSide(GetProperty_BorderSides(), bsLeft);
    const bool top = GetProperty_BorderStyle() != bsNone && HasSide(GetProperty_BorderSides(), bsTop);
    // A border shifts the rows only on a side that is drawn. With dynLeft 10000 and a border width
    // of 500, rows start at 10500 if the left side is present and at 10000 if not.
    generator->OriginLeft = GetProperty_dynLeft() + (left ? GetProperty_BorderWidth() : 0);
    generator->OriginTop = GetProperty_dynTop() + (top ? GetProperty_BorderWidth() : 0);
    pdf->PushClipRect(absBoundingRect());
  }
  TContentGenerator* outer = WebDocument ? WebDocument->GetProperty_Generator() : nullptr;
  // The canvas must be set before the bands run, because ProcessBand looks at it to decide whether
  // to place rows for PDF. The outer generator's canvas takes precedence over the one passed in.
  generator->Canvas = outer && outer->Canvas ? outer->Canvas : &Canvas;
  try {
    generator->ProcessAllBands(gpFinalPrint, false);
  } catch (...) {
    // The clip rectangle is popped on failure too; left in place, it would cut off whatever is
    // drawn on this canvas afterwards.
    if (pdf) pdf->PopClipRect();
    throw;
  }
  if (pdf) pdf->PopClipRect();
  if (html) RenderHTML(*html, cdEndDraw);
  DoOnAfterPrint(Canvas);
}

// The repeater's own children are searched first, then the inner form, because SetupRepeater moved
// the repeated controls there.
TWebControl* Repeater::GetChildControlByName(std::string_view AName) {
  if (TWebControl* found = Container::GetChildControlByName(AName)) return found;
  return FForm ? FForm->GetChildControlByName(AName) : nullptr;
}

TWebControl* Repeater::GetPartByID(std::string_view AID) {
  if (TWebControl* found = Container::GetPartByID(AID)) return found;
  return FForm ? FForm->GetPartByID(AID) : nullptr;
}

TAnyDBRecordset* Repeater::GetProperty_RecordSet() { return FForm ? FForm->BandRecordSets[0] : nullptr; }

// Ownership passes to the inner form. Setting the same record set again does nothing, which keeps
// it from being deleted while in use. Without an inner form the call has no effect and the caller
// still owns the set.
void Repeater::SetProperty_RecordSet(TAnyDBRecordset* ARecordSet) {
  if (!FForm || FForm->BandRecordSets[0] == ARecordSet) return;
  // The inner form owns its record sets: the one it had goes.
  std::unique_ptr<TAnyDBRecordset> old(FForm->BandRecordSets[0]);
  // Both pointers are replaced before the old set is destroyed at the end of the function, so
  // neither is left pointing at freed memory.
  FForm->BandRecordSets[0] = ARecordSet;
  FForm->DetailRecordSet = ARecordSet;
}

// ---------------------------------------------------------------------------------------
// Widgets.

Widget::Widget() { CanHandleEvents = true; }

Widget::Widget(TWebControl* AParent, std::string AName) : Widget() {
  AttachTo(AParent, std::move(AName));
  AutoInitialize();
}

// Parts are initialised on both ways into existence, loading and copying from a template, each
// time after the base step.
void Widget::Loaded() {
  TWebControl::Loaded();
  InitializeParts();
}

void Widget::InitFromTemplate(TWebControl& Template) {
  Container::InitFromTemplate(Template);
  InitializeParts();
}

// The count is tested first, so index 0 is not read from an empty list. With no child or several,
// the content does not define the size.
bool Widget::IsSizeDefinedByContent() { return ChildObjects.Count() == 1 && ChildObjects[0]->IsSizeDefinedByContent(); }

// ---------------------------------------------------------------------------------------
// The uploader.

FileEdit::FileEdit() { fReadOnly = true; }

FileEdit::FileEdit(TWebControl* AParent, std::string AName) : FileEdit() {
  AttachTo(AParent, std::move(AName));
  AutoInitialize();
}

// The URL holds only a query, so the browser resolves it against the current page's path. Session
// abc gives ?cls=upl&SessionID=abc; an empty one gives ?cls=upl.
std::string UploadActionURL(std::string_view ASessionID) {
  std::string url = "?cls=upl";
  if (!ASessionID.empty()) url += "&SessionID=" + EncodeURLComponent(ASessionID);
  return url;
}

FileUploader::FileUploader() = default;

FileUploader::FileUploader(TWebControl* AParent, std::string AName) : FileUploader() {
  AttachTo(AParent, std::move(AName));
  AutoInitialize();
}

void FileUploader::InitFromTemplate(TWebControl& Template) {
  Container::InitFromTemplate(Template);
  if (auto* t = dynamic_cast<FileUploader*>(&Template)) fShowSubmitButton = t->fShowSubmitButton;
}

// Document, server and request may each be null. The result is then empty, and UploadActionURL
// leaves the parameter out.
std::string FileUploader::CallerSessionID() {
  const THttpServer* server = WebDocument ? WebDocument->HTTPServer : nullptr;
  const THttpRequest* request = server ? server->Request : nullptr;
  return request ? request->GetURLParameterValue("SessionID") : std::string();
}

// The form posts into an invisible iframe, so the server's answer does not replace the page the
// user is on.
void FileUploader::RenderControlHTML(THTMLCanvas& Canvas) {
  Container::RenderControlHTML(Canvas);
  // Form target and iframe name share this one string; if they differed, the browser would open
  // the answer in a new window or tab.
  const std::string frameID = HTMLAttributeEscape(GetControlID("IFrame"));
  Canvas.WritelnString("<form target=\"" + frameID + "\" " + GetCtrlIDExt("Form") +
                       " method=\"POST\" enctype=\"multipart/form-data\" action=\"" +
                       HTMLAttributeEscape(UploadActionURL(CallerSessionID())) + "\">");

  auto hidden = [&Canvas](std::string_view AName, const std::string& AValue) {
    Canvas.WritelnString("<input type=\"hidden\" name=\"" + std::string(AName) + "\" id=\"" + std::string(AName) +
                         "\" value=\"" + HTMLAttributeEscape(AValue) + "\"/>");
  };
  TWebDocument* doc = WebDocument;
  // The hidden fields stand before the file input because browsers send multipart fields in
  // document order, so the receiver gets them ahead of the file content.
  hidden("PVX$CTRL_NAME", Name);
  hidden("PVX$FORM_NAME", doc ? doc->Name : std::string());
  hidden("PVX$TABLE_NAME", doc ? doc->DataSource : std::string());
  hidden("PVX$FIELD_NAME", fDataField);
  hidden("PVX$KEY_FIELD_NAME", {});
  hidden("PVX$KEY_FIELD_VALUE", {});

  // The file input's box is laid over the FileSelect part, with the same position and size and a
  // high z-index, so that clicks there reach the browser's own input. Without that part the box is
  // zero in size.
  TWebControl* select = GetPartByID("FileSelect");
  THtmlStyler browse;
  browse.AddString("background", "transparent");
  browse.AddString("z-index", "100");
  browse.AddString("overflow", "hidden");
  browse.AddString("position", "absolute");
  browse.AddString("left", GetCoordStr(select ? select->GetProperty_Left() : 0));
  browse.AddString("top", GetCoordStr(select ? select->GetProperty_Top() : 0));
  browse.AddString("width", GetCoordStr(select ? select->GetProperty_Width() : 0));
  browse.AddString("height", GetCoordStr(select ? select->GetProperty_Height() : 0));
  browse.SetBorder(GetProperty_Color(), 0, bsSingle, cAllBorderSides, false);
  Canvas.WritelnString("<div style=\"" + HTMLAttributeEscape(browse.Content) + "\">");

  THtmlStyler input;
  input.AddString("top", "0px");
  // Anchored to the right edge, an input wider than its box is cut off on the left by the box's
  // hidden overflow.
  input.AddString("right", "0px");
  input.AddString("height", "100%");
  input.AddString("position", "absolute");
  input.AddString("overflow", "hidden");
  input.AddString("cursor", CursorToString(fCursor));
  input.AddString("text-align", "Left");
  input.AddColor("background-color", GetProperty_Color());
  input.SetBorder(GetProperty_Color(), 0, bsSingle, cAllBorderSides, false);
  input.SetFont(*fFont);
  std::string line = "<input type=file name=\"PVX$UPLOADCONTENT\" " + GetCtrlIDExt("PVX$UPLOADCONTENT") + " style=\"" +
                     HTMLAttributeEscape(input.Content) + "\"";
  if (!fEnabled) line += " DISABLED=\"disabled\" ";
  Canvas.WritelnString(line + "/>");
  Canvas.WritelnString("</div>");
  // The iframe is reduced to zero size with no border, which keeps it usable as a target without
  // taking up visible space.
  Canvas.WritelnString("<iframe id=\"" + frameID + "\" name=\"" + frameID +
                       "\" style=\"height:0px;width:0px;border:none;\"></iframe>");
  Canvas.WritelnString("</form>");
}

// ---------------------------------------------------------------------------------------
// Registration.

void RegisterStdRepeater() {
  // Repeater alone is offered for reports as well as forms. The inner form and its band are not
  // registered here, since SetupRepeater creates them directly.
  const TWebControlCategory form = WebControlCategory(ccForm);
  const TWebControlCategory both = WebControlCategory(ccForm) | WebControlCategory(ccReport);
  TWebControlFactory& factory = WebControlFactory();
  factory.RegisterWebControl(Widget::StaticClassInfo(), form);
  factory.RegisterWebControl(Repeater::StaticClassInfo(), both);
  factory.RegisterWebControl(FileUploader::StaticClassInfo(), form);
  factory.RegisterWebControl(FileSelectButton::StaticClassInfo(), form);
  factory.RegisterWebControl(FileSubmitButton::StaticClassInfo(), form);
  factory.RegisterWebControl(FileEdit::StaticClassInfo(), form);
}

}  // namespace quarn
