/*
 * Holds the controls that contain others: plain containers, the bands of forms and reports, and
 * controls that embed a whole second document. Each can compute a dynamic height from its content,
 * growing or shrinking from the designed height only where CanGrow or CanShrink permits, and keeps
 * the result in fdynHeight. Bands take their position and line numbers from the owning document as
 * it is processed. An embedded document is first loaded as a copy of a catalog template, then
 * measured by its own generator if its height may change, and finally drawn between the begin and
 * end of its frame.
 */
#include "documents/WebContainers.h"

#include <algorithm>

#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "data/SystemDatabase.h"
#include "documents/DocumentGenerator.h"
#include "documents/PDFCanvas.h"
#include "documents/StdImages.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocumentUtils.h"
#include "server/SystemCatalog.h"

namespace quarn {

// Kind, GroupKeepTogether and the three fLast counters have no entry in the band's member list,
// but InitFromTemplate copies them too. A new band field may need adding in both places.
QUARN_DEFINE_CLASS(TWebControlContainer, TWebControl)
QUARN_DEFINE_CLASS(TAbstractWebBand, TWebControlContainer,
                   QMemberAs(TAbstractWebBand, fKeepTogether, "KeepTogether"),
                   QMemberAs(TAbstractWebBand, fRepeatBand, "RepeatBand"),
                   QMemberAs(TAbstractWebBand, fForceNewPage, "ForceNewPage"),
                   QMemberAs(TAbstractWebBand, fNewRowOrColumn, "NewRowOrColumn"),
                   QMemberAs(TAbstractWebBand, GroupID, "GroupID"),
                   QMemberAs(TAbstractWebBand, SortOrder, "SortOrder"),
                   QMemberAs(TAbstractWebBand, DataSource, "DataSource"))
QUARN_DEFINE_CLASS(TWebSubDocument, TWebControl,
                   QMemberAs(TWebSubDocument, fLinkChildField, "LinkChildField"),
                   QMemberAs(TWebSubDocument, fLinkMasterField, "LinkMasterField"))

bool BandTypeOfName(std::string_view AName, TBandType& AType) {
  // The first matching entry wins. AType is written only on a match, so after a false result the
  // caller still has its old value.
  for (const TIdentMapEntry& e : BandTypes)
    if (SameText(AName, e.Name)) {
      AType = static_cast<TBandType>(e.Value);
      return true;
    }
  return false;
}

// ---------------------------------------------------------------------------------------
// Containers.

void TWebControlContainer::InitFromTemplate(TWebControl& Template) {
  // The layout is read through the template's property but stored straight in the field.
  fLayout = Template.GetProperty_Layout();
  TWebControl::InitFromTemplate(Template);
}

int32_t TWebControlContainer::GetProperty_htmlWidth() {
  // Pages without script get the computed dynamic size, others the designed size. A control
  // without a document counts as scripted.
  const bool noScript = WebDocument && WebDocument->NoJavaScript;
  return AdjustWidthToW3CBoxSizing(noScript ? GetProperty_dynWidth() : GetProperty_Width());
}

int32_t TWebControlContainer::GetProperty_htmlHeight() {
  const bool noScript = WebDocument && WebDocument->NoJavaScript;
  return AdjustHeightToW3CBoxSizing(noScript ? GetProperty_dynHeight() : GetProperty_Height());
}

// Finds the child that reaches lowest after its own growing or shrinking and keeps the designed
// space beneath it. Height 100 with a child at top 10 and height 50 that grows to 80: its bottom
// is at 90, the designed gap is 100 - 10 - 50 = 40, so the content needs 130. If the child shrinks
// to 20 instead, the result is 70.
int32_t TWebControlContainer::GetProperty_dynHeight() {
  if (fdynHeight != cNotComputed) return fdynHeight;
  const int32_t height = GetProperty_Height();
  // Stored before the children are asked, so a child that reads this height while measuring itself
  // gets the designed value instead of starting the computation again.
  fdynHeight = height;
  const bool canGrow = GetProperty_CanGrow() == Yes;
  const bool canShrink = GetProperty_CanShrink();
  if (!canGrow && !canShrink) return fdynHeight;
  // In a report the children's dynamic tops are absolute.
  const int64_t ownTop = (WebDocument && WebDocument->IsReport) ? GetProperty_dynTop() : 0;
  TWebControl* lowest = nullptr;
  int64_t lowestBottom = 0;
  for (TWebControl* child : ChildObjects) {
    // Children that already reach below the designed bottom edge are left out, so they cannot make
    // the container grow.
    if (int64_t(child->GetProperty_Top()) + child->GetProperty_Height() > height) continue;
    const int64_t bottom = int64_t(child->GetProperty_dynTop()) - ownTop + child->GetProperty_dynHeight();
    if (!lowest || bottom > lowestBottom) {
      lowest = child;
      lowestBottom = bottom;
    }
  }
  int64_t content = height;
  if (lowest) {
    content = lowestBottom;
    const int64_t gap = int64_t(height) - lowest->GetProperty_Top() - lowest->GetProperty_Height();
    if (gap > 0) content += gap;
  }
  // Growing and shrinking are permitted separately. A change in a direction that is not permitted
  // leaves the designed height in place.
  if ((content > height && canGrow) || (content < height && canShrink)) fdynHeight = static_cast<int32_t>(content);
  return fdynHeight;
}

bool TWebControlContainer::UsesInnerFlowBox() const {
  // The inner box is needed only for a horizontal flow placed inside an absolutely laid out
  // parent.
  return fLayout == lHorzFlow && Parent && Parent->GetProperty_Layout() == lAbsolute;
}

bool TWebControlContainer::RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) {
  if (!UsesInnerFlowBox()) return TWebControl::RenderHTML(Canvas, Flag);
  if (Flag == cdBeginDraw) {
    const bool result = TWebControl::RenderHTML(Canvas, Flag);
    // At least 4096 pixels wide, so children flowing side by side have room beyond the container's
    // own edge instead of wrapping at it.
    const int32_t innerWidth = std::max<int32_t>(GetCoordIntInPixel(GetProperty_Width()), 4096);
    Canvas.WritelnString("<div " + GetCtrlIDExt("Flow") + " style=\"position:relative;width:" +
                         std::to_string(innerWidth) + "px;height:100%\">");
    return result;
  }
  // The inner box was opened last, so it must be closed before the base class closes the
  // container's own element.
  Canvas.WritelnString("</div>");
  return TWebControl::RenderHTML(Canvas, Flag);
}

// ---------------------------------------------------------------------------------------
// Bands.

void TAbstractWebBand::InitFromTemplate(TWebControl& Template) {
  // A template that is not a band skips this block and supplies only what the container and
  // control levels copy.
  if (auto* t = dynamic_cast<TAbstractWebBand*>(&Template)) {
    fKeepTogether = t->fKeepTogether;
    fRepeatBand = t->fRepeatBand;
    fForceNewPage = t->fForceNewPage;
    fNewRowOrColumn = t->fNewRowOrColumn;
    fLastGroupCount = t->fLastGroupCount;
    fLastDetailLineNo = t->fLastDetailLineNo;
    fLastGroupLineNo = t->fLastGroupLineNo;
    Kind = t->Kind;
    GroupID = t->GroupID;
    SortOrder = t->SortOrder;
    GroupKeepTogether = t->GroupKeepTogether;
    DataSource = t->DataSource;
  }
  TWebControlContainer::InitFromTemplate(Template);
}

bool TAbstractWebBand::IsGroupBand() const {
  // The range tests rely on the enumerator order: headers run from 9 down to 0, footers from 0 up
  // to 9. Reordering TBandType would break them.
  return (Kind >= btGroupHeader9 && Kind <= btGroupHeader0) || (Kind >= btGroupFooter0 && Kind <= btGroupFooter9);
}

int32_t TAbstractWebBand::CurrentGroupCount() const {
  // -1 means there is no count, either because the band is not a group band or because it has no
  // count field.
  if (!IsGroupBand() || !DBGroupCntField) return -1;
  return DBGroupCntField->AsInteger();
}

int32_t TAbstractWebBand::GetProperty_LastGroupCount() {
  if (!IsGroupBand()) return -1;
  const bool header = Kind >= btGroupHeader9 && Kind <= btGroupHeader0;
  if (header && WebDocument && WebDocument->LineNo() == 1) {
    const int32_t current = CurrentGroupCount();
    fLastGroupCount = current == -1 ? 0 : current;
  }
  return fLastGroupCount;
}

void TAbstractWebBand::SetProperty_LastGroupCount(int32_t V) {
  if (IsGroupBand()) fLastGroupCount = V;
}

// For this pair and the next, bands that are not group bands read -1, and writing to them is
// ignored.
int32_t TAbstractWebBand::GetProperty_LastDetailLineNo() const { return IsGroupBand() ? fLastDetailLineNo : -1; }
void TAbstractWebBand::SetProperty_LastDetailLineNo(int32_t V) {
  if (IsGroupBand()) fLastDetailLineNo = V;
}
int32_t TAbstractWebBand::GetProperty_LastGroupLineNo() const { return IsGroupBand() ? fLastGroupLineNo : -1; }
void TAbstractWebBand::SetProperty_LastGroupLineNo(int32_t V) {
  if (IsGroupBand()) fLastGroupLineNo = V;
}

// The counters are indexed by Kind, so bands of the same kind in one document share one line
// number.
int32_t TAbstractWebBand::LineNo() const { return WebDocument ? WebDocument->LineNos[Kind] : 0; }
int32_t TAbstractWebBand::DocumentProcessedLineNo() const {
  return WebDocument ? WebDocument->ProcessedLineNos[Kind] : 0;
}

int32_t TAbstractWebBand::GetPrintExtent(int32_t AAlreadyPrinted, bool& APageBreak) {
  // The first page-break control below what is printed already ends the extent there.
  APageBreak = false;
  int32_t extent = GetProperty_dynHeight();
  for (TWebControl* child : ChildObjects) {
    auto* pb = dynamic_cast<PageBreak*>(child);
    if (!pb || !pb->BreakPage) continue;
    const int32_t at = pb->GetProperty_Top();
    // A break at or above the printed part is passed over. With a height of 300, 100 already
    // printed and a break at 180, the distance is 80 and the result is 180: a position measured
    // from the band's top, not the remaining length. Children are tried in list order, and the
    // first match ends the search.
    if (at - AAlreadyPrinted > 0 && at - AAlreadyPrinted < extent) {
      APageBreak = true;
      return at;
    }
  }
  return extent;
}

// A band has no fixed place of its own: left and top are the document's running position at the
// moment of the call and are not cached, so they change as the document advances.
int32_t TAbstractWebBand::GetProperty_dynLeft() { return WebDocument ? WebDocument->CurrentLeft : 0; }
int32_t TAbstractWebBand::GetProperty_dynTop() { return WebDocument ? WebDocument->CurrentTop : 0; }

// ---------------------------------------------------------------------------------------
// Sub-documents.

TWebSubDocument::TWebSubDocument() {
  CtrlStyles = CtrlStyle(csBorder) | CtrlStyle(csCoordinate) | CtrlStyle(csSize) | CtrlStyle(csPosition) |
               CtrlStyle(csOverflow) | CtrlStyle(csColor) | CtrlStyle(csVisible);
}

TWebSubDocument::~TWebSubDocument() = default;

void TWebSubDocument::InitFromTemplate(TWebControl& Template) {
  if (auto* t = dynamic_cast<TWebSubDocument*>(&Template)) {
    // Only the link fields are copied. The embedded document is not, and LoadSubDocument creates
    // one for each control.
    fLinkChildField = t->fLinkChildField;
    fLinkMasterField = t->fLinkMasterField;
  }
  TWebControl::InitFromTemplate(Template);
}

TContentGenerator* TWebSubDocument::GetProperty_Generator() {
  return SubDocument ? SubDocument->GetProperty_Generator() : nullptr;
}

int32_t TWebSubDocument::GetProperty_htmlWidth() {
  const bool noScript = WebDocument && WebDocument->NoJavaScript;
  return AdjustWidthToW3CBoxSizing(noScript ? GetProperty_dynWidth() : GetProperty_Width());
}

int32_t TWebSubDocument::GetProperty_htmlHeight() {
  const bool noScript = WebDocument && WebDocument->NoJavaScript;
  return AdjustHeightToW3CBoxSizing(noScript ? GetProperty_dynHeight() : GetProperty_Height());
}

int32_t TWebSubDocument::GetProperty_dynHeight() {
  if (fdynHeight != cNotComputed) return fdynHeight;
  const int32_t height = GetProperty_Height();
  fdynHeight = height;
  const bool canGrow = GetProperty_CanGrow() == Yes;
  const bool canShrink = GetProperty_CanShrink();
  // Without an embedded document there is nothing to measure, so the designed height stands.
  if (!(canGrow || canShrink) || !SubDocument) return fdynHeight;
  // The embedded document measures itself (first pass); the measuring draws nothing.
  if (TContentGenerator* generator = SubDocument->GetProperty_Generator()) {
    TWebCanvas* canvas = generator->Canvas;
    // The former value is saved because the canvas may already be disabled by an enclosing
    // measurement. It is restored on the exception path too, or later drawing would stay switched
    // off.
    const bool disabled = canvas ? canvas->Disabled : false;
    if (canvas) canvas->Disabled = true;
    try {
      if (auto* g = dynamic_cast<TWebDocumentGenerator*>(generator)) g->ProcessAllBands(gpPreProcess1, true);
    } catch (...) {
      if (canvas) canvas->Disabled = disabled;
      throw;
    }
    if (canvas) canvas->Disabled = disabled;
  }
  // The bands' total lacks this control's own border, so it is added for each side present. Bands
  // of 250 with a border of 2 at top and bottom need 254, which replaces a designed 200 only if
  // CanGrow is Yes.
  int64_t content = SubDocument->ppBandsTotalHeight;
  const int32_t bw = GetProperty_BorderWidth();
  if (HasSide(GetProperty_BorderSides(), bsTop)) content += bw;
  if (HasSide(GetProperty_BorderSides(), bsBottom)) content += bw;
  if ((content > height && canGrow) || (content < height && canShrink)) fdynHeight = static_cast<int32_t>(content);
  return fdynHeight;
}

void TWebSubDocument::Draw(TWebCanvas& Canvas) {
  if (auto* html = dynamic_cast<THTMLCanvas*>(&Canvas)) {
    // If DoOnBeforePrint or RenderHTML returns false, neither the content nor the closing part is
    // written and DoOnAfterPrint does not run.
    if (DoOnBeforePrint(Canvas) && RenderHTML(*html, cdBeginDraw)) {
      if (SubDocument) {
        // The content goes to the canvas of the outer document's generator if there is one, and
        // otherwise to the canvas passed in.
        TContentGenerator* outer = WebDocument ? WebDocument->GetProperty_Generator() : nullptr;
        SubDocument->GenerateContent(outer && outer->Canvas ? *outer->Canvas : Canvas);
      }
      RenderHTML(*html, cdEndDraw);
      DoOnAfterPrint(Canvas);
    }
  } else if (auto* pdf = dynamic_cast<TPDFCanvas*>(&Canvas)) {
    if (DoOnBeforePrint(Canvas) && RenderPDF(*pdf)) {
      if (SubDocument) {
        TContentGenerator* outer = WebDocument ? WebDocument->GetProperty_Generator() : nullptr;
        // Clips the embedded content to this control's rectangle. The pop in the catch block keeps
        // the stack balanced when generating fails, so later controls do not inherit this clip.
        pdf->PushClipRect(absBoundingRect());
        try {
          SubDocument->GenerateContent(outer && outer->Canvas ? *outer->Canvas : Canvas);
        } catch (...) {
          pdf->PopClipRect();
          throw;
        }
        pdf->PopClipRect();
      }
      DoOnAfterPrint(Canvas);
    }
  }
}

void TWebSubDocument::LoadSubDocument() {
  // Without a name the control keeps what it holds (a repeater's inner form is made in
  // code, not from the catalog).
  const std::string name = DocumentName();
  if (name.empty()) return;
  // Cleared before the checks, so every early return below leaves the control embedding nothing
  // rather than a stale document.
  SubDocument.reset();
  if (!WebDocument) return;
  TWebDocument& outer = *WebDocument;
  std::vector<std::string> chain = outer.EmbeddingChain;
  // The chain lists the documents around this one, the outer document last. It is compared with
  // the wanted name to stop endless embedding: if A embeds B and B asks for A, the chain is A, B
  // and the first entry matches.
  chain.push_back(outer.DocData ? outer.DocData->Name : outer.Name);
  for (const std::string& embedding : chain)
    if (SameText(embedding, name)) {
      Logger().Warn("Sub-document '" + Name + "' of '" + chain.back() + "' would embed '" + name +
                       "' in itself: it embeds nothing.");
      return;
    }
  // This limit ends long chains of different documents, which the name check cannot catch. A
  // document already at the deepest level is kept but may embed nothing further.
  if (outer.NestingLevel + 1 > cMaxSubDocumentNesting) {
    Logger().Warn("Sub-document '" + Name + "' of '" + chain.back() + "' would nest deeper than " +
                     std::to_string(cMaxSubDocumentNesting) + " documents: it embeds nothing.");
    return;
  }
  const TCatalog& catalog = Catalog();
  // Forms are looked up first, so a form hides a report of the same name.
  TWebDocumentData* data = catalog.GetProperty_FormData(name);
  if (!data) data = catalog.GetProperty_ReportData(name);
  auto* templ = data ? dynamic_cast<TWebDocument*>(data->Template.get()) : nullptr;
  if (!templ) {
    Logger().Warn("Sub-document '" + Name + "': document '" + name + "' has no template.");
    return;
  }
  // The copy learns where it is embedded before it loads its own sub-documents.
  std::unique_ptr<TWebDocument> doc = templ->CloneDocument(this, std::move(chain), outer.NestingLevel + 1);
  // Assigned only once the clone is complete, so an exception while copying leaves the control
  // empty.
  SubDocument = std::move(doc);
}

}  // namespace quarn
