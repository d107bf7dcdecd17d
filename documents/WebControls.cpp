/*
 * Implements the base control of documents: its tree, data binding, element ids, geometry, cloning
 * from templates, translation and drawing. A clone is attached first, which gives it its document,
 * then takes over the template's fields and children, and is finished by Loaded, which applies
 * styles and themes. Computed positions are cached and derived on demand from the parent and from
 * the siblings above, so SetupDistanceVectors has to run before they are first read, and the reset
 * methods after a change. Drawing runs top down, with the print events around each control.
 */
#include "documents/WebControls.h"

#include <algorithm>

#include "base/SystemExt.h"
#include "data/SystemConnectors.h"
#include "data/SystemDatabase.h"
#include "documents/RichText.h"
#include "documents/PDFCanvas.h"
#include "documents/WebCanvas.h"
#include "documents/WebContainers.h"
#include "documents/WebDocumentUtils.h"
#include "server/SystemCatalog.h"

namespace quarn {

// The quoted names are the ones FindMember looks up at run time. UpdateWithCurrentLanguage, for
// example, finds "Caption", "Hint" and "Hyperlink" this way and skips a name it cannot find, so
// renaming an entry here silently ends its translation.
QUARN_DEFINE_CLASS(TWebControl, TSerializable,
                   QMemberAs(TWebControl, FAutoSize, "AutoSize"),
                   QMemberAs(TWebControl, fCaption, "Caption"),
                   QMemberAs(TWebControl, fColor, "Color").Type("TColor"),
                   QMemberAs(TWebControl, fBorderStyle, "BorderStyle"),
                   QMemberAs(TWebControl, fBorderSides, "BorderSides").Type("THTMLBorderSides"),
                   QMemberAs(TWebControl, fBorderWidth, "BorderWidth"),
                   QMemberAs(TWebControl, fBorderColor, "BorderColor").Type("TColor"),
                   QMemberAs(TWebControl, fFont, "Font"),
                   QMemberAs(TWebControl, fLeft, "Left"),
                   QMemberAs(TWebControl, fTop, "Top"),
                   QMemberAs(TWebControl, fWidth, "Width"),
                   QMemberAs(TWebControl, fHeight, "Height"),
                   QMemberAs(TWebControl, fPadding, "Padding"),
                   QMemberAs(TWebControl, fMargins, "Margins"),
                   QMemberAs(TWebControl, fLayout, "Layout"),
                   QMemberAs(TWebControl, fTransparent, "Transparent"),
                   QMemberAs(TWebControl, fVisible, "Visible"),
                   QMemberAs(TWebControl, fEnabled, "Enabled"),
                   QMemberAs(TWebControl, fReadOnly, "ReadOnly"),
                   QMemberAs(TWebControl, fCanGrow, "CanGrow"),
                   QMemberAs(TWebControl, fCanShrink, "CanShrink"),
                   QMemberAs(TWebControl, fAlignment, "Alignment"),
                   QMemberAs(TWebControl, fCursor, "Cursor").Type("TCursor"),
                   QMemberAs(TWebControl, fWordWrap, "WordWrap"),
                   QMemberAs(TWebControl, fFormat, "Format"),
                   QMemberAs(TWebControl, fTabOrder, "TabOrder"),
                   QMemberAs(TWebControl, fHint, "Hint"),
                   QMemberAs(TWebControl, fDataField, "DataField"),
                   QMemberAs(TWebControl, FProperties, "Properties"),
                   QMemberAs(TWebControl, FControlStyles, "ControlStyles"),
                   QMemberAs(TWebControl, FControlBackground, "ControlBackground"),
                   QMemberAs(TWebControl, fHorizontalPlacement, "HorizontalPlacement"),
                   QMemberAs(TWebControl, fVerticalPlacement, "VerticalPlacement"),
                   QMemberAs(TWebControl, FDesignTimeOnly, "DesignTimeOnly"),
                   QMemberAs(TWebControl, FControlID, "ControlID"),
                   QMemberAs(TWebControl, FIsPopupPart, "IsPopupPart"),
                   QMemberAs(TWebControl, FTag, "Tag"),
                   QMemberAs(TWebControl, FHyperlink, "Hyperlink"),
                   QMemberAs(TWebControl, FHyperlinkTarget, "HyperlinkTarget"),
                   QMemberAs(TWebControl, FHyperlinkTitle, "HyperlinkTitle"))

QUARN_DEFINE_CLASS(TWebDocument, TWebControl,
                   QMemberAs(TWebDocument, DataSource, "DataSource"),
                   QMemberAs(TWebDocument, fPageSize, "PageSize"),
                   QMemberAs(TWebDocument, fStartingOffset, "StartingOffset"))

// ---------------------------------------------------------------------------------------
// Construction and tree.

TWebControl::TWebControl()
    : fFont(std::make_unique<TFont>()),
      fPadding(std::make_unique<TPVMargins>()),
      fMargins(std::make_unique<TPVMargins>()),
      FControlBackground(std::make_unique<TWebControlBackground>(this)) {
  FHyperlink.clear();
}

TWebControl::TWebControl(TWebControl* AParent, std::string AName) : TWebControl() {
  AttachTo(AParent, std::move(AName));
}

// The list holds plain pointers to vectors that SetupDistanceVectors allocated, so each is deleted
// before the list is cleared.
TWebControl::~TWebControl() {
  for (TDistanceVector* v : DistanceVectors) delete v;
  DistanceVectors.Clear();
  ChildObjects.Clear();  // frees the children in list order
}

void TWebControl::AutoInitialize() {
  // A null result keeps the background made by the constructor; other methods use
  // FControlBackground without a null check.
  std::unique_ptr<TWebControlBackground> background = CreateControlBackground();
  if (background) FControlBackground = std::move(background);
}

std::unique_ptr<TWebControlBackground> TWebControl::CreateControlBackground() {
  return std::make_unique<TWebControlBackground>(this);
}

// Puts the control at the end of the parent's child list, which also makes the parent its owner.
// The parent's colour is taken over as a starting value that a template or theme may replace
// later. With a null parent only the name and the parent pointer are set.
void TWebControl::AttachTo(TWebControl* AParent, std::string AName) {
  Name = std::move(AName);
  Parent = AParent;
  if (AParent) {
    SetProperty_Color(AParent->GetProperty_Color());
    WebDocument = AParent->WebDocument;
    // A top-level document has no WebDocument of its own, so for its direct children the parent
    // itself is the document. Deeper controls then copy the pointer from their parent.
    if (!WebDocument) WebDocument = dynamic_cast<TWebDocument*>(AParent);
    AParent->ChildObjects.Add(this);
  }
}

TWebControl* TWebControl::CreateControl(TSerializableClass AClass, TWebControl* AParent, std::string AName) {
  std::unique_ptr<TSerializable> made = AClass->Create();
  auto* control = dynamic_cast<TWebControl*>(made.get());
  // If the class is no control, null is returned and the unique_ptr frees the object. Ownership is
  // released only after this check and passes to the parent in AttachTo, or to the caller when
  // there is no parent.
  if (!control) return nullptr;
  made.release();
  control->AttachTo(AParent, std::move(AName));
  return control;
}

// Moves the control to the end of the new parent's children, so it is drawn after them. Unlike
// AttachTo this leaves WebDocument and the colour as they were.
void TWebControl::SwitchParent(TWebControl* ANewParent) {
  if (Parent) Parent->ChildObjects.Remove(this);
  Parent = ANewParent;
  if (ANewParent) ANewParent->ChildObjects.Add(this);
}

TWebControl* TWebControl::ControlByName(std::string_view AName) {
  // Looks at direct children only; GetChildControlByName searches the whole subtree.
  for (TWebControl* c : ChildObjects)
    if (SameText(c->Name, AName)) return c;
  return nullptr;
}

// Searches depth first: a child's whole subtree comes before the child's next sibling. With equal
// names, a grandchild under the first child is found before the second child.
TWebControl* TWebControl::GetChildControlByName(std::string_view AName) {
  for (TWebControl* c : ChildObjects) {
    if (SameText(c->Name, AName)) return c;
    if (TWebControl* found = c->GetChildControlByName(AName)) return found;
  }
  return nullptr;
}

TWebControl* TWebControl::GetPartByID(std::string_view AID) {
  for (TWebControl* c : ChildObjects) {
    if (SameText(c->FControlID, AID)) return c;
    if (TWebControl* found = c->GetPartByID(AID)) return found;
  }
  return nullptr;
}

void TWebControl::SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight) {
  SetProperty_Left(ALeft);
  SetProperty_Top(ATop);
  SetProperty_Width(AWidth);
  SetProperty_Height(AHeight);
}

void TWebControl::SetFont(const std::string& AName, int32_t ASize, TFontStyles AStyle, int32_t AColor) {
  fFont->fName = AName;
  fFont->SetProperty_Size(ASize);
  fFont->fStyle = AStyle;
  fFont->fColor = AColor;
}

void TWebControl::SetBorder(TBorderStyle AStyle, int32_t AWidth, int32_t AColor, THTMLBorderSides ASides) {
  SetProperty_BorderWidth(AWidth);
  SetProperty_BorderStyle(AStyle);
  SetProperty_BorderColor(AColor);
  SetProperty_BorderSides(ASides);
}

// A control without a parent counts as absolutely placed.
TLayout TWebControl::ParentLayout() const { return Parent ? Parent->GetProperty_Layout() : lAbsolute; }
bool TWebControl::InsideFlowContainer() const { return Parent && Parent->GetProperty_Layout() != lAbsolute; }
// AutoSize takes effect only inside a flow container; under an absolute parent the design size
// holds even when the flag is set.
bool TWebControl::IsSizeDefinedByContent() { return InsideFlowContainer() && FAutoSize; }

TLocaleInfo* TWebControl::GetProperty_CurrentLocale() const { return WebDocument ? WebDocument->Locale : nullptr; }

// ---------------------------------------------------------------------------------------
// Data binding.

namespace {

// The search starts above the control, so a document asked for its data source gets that of an
// enclosing document and not its own. OwnDocument differs here: it accepts the control itself.
TWebDocument* NearestAncestorDocument(const TWebControl* c) {
  for (TWebControl* p = c->Parent; p; p = p->Parent)
    if (auto* d = dynamic_cast<TWebDocument*>(p)) return d;
  return nullptr;
}

TWebDocument* OwnDocument(TWebControl* c) {
  if (auto* d = dynamic_cast<TWebDocument*>(c)) return d;
  return c->WebDocument;
}

}  // namespace

std::string TWebControl::GetDBSource() {
  TWebDocument* d = NearestAncestorDocument(this);
  return d ? d->DataSource : std::string();
}

TAnyDBRecordset* TWebControl::GetDBRecordSet() {
  // A bound variant control reads from the recordset its field belongs to, which need not be the
  // detail recordset of the surrounding document.
  if (IsVariant && DBField) return DBField->Recordset;
  TWebDocument* d = NearestAncestorDocument(this);
  return d ? d->DetailRecordSet : nullptr;
}

TDBFieldInfo* TWebControl::GetDBFieldInfo(bool UseBase) {
  if (fDataField.empty()) return nullptr;
  return GetDBFieldInfoEx(GetDBSource(), fDataField, UseBase);
}

// The data source name is tried as a query first and as a table second. For a query, UseBase
// chooses between the query's own field and the table field behind it; for a table it makes no
// difference. An unknown source or field gives null, so callers check the result.
TDBFieldInfo* TWebControl::GetDBFieldInfoEx(const std::string& ADataSource, const std::string& AFieldName,
                                            bool UseBase) {
  if (AFieldName.empty()) return nullptr;
  const TCatalog& catalog = Catalog();
  if (TQueryData* query = catalog.GetProperty_QueryData(ADataSource)) {
    if (!UseBase) return query->GetFieldByName(AFieldName);
    // The query maps its field name to a base table and to a field name in that table, which may
    // differ from the name in the query. A field without such an origin, such as a computed one,
    // gives null.
    TTableData* table = catalog.GetProperty_TableData(query->BaseTables.Values(AFieldName));
    const std::string field = query->BaseFields.Values(AFieldName);
    return table && !field.empty() ? table->GetFieldByName(field) : nullptr;
  }
  TTableData* table = catalog.GetProperty_TableData(ADataSource);
  return table ? table->GetFieldByName(AFieldName) : nullptr;
}

std::string TWebControl::DataFieldSysName() {
  TDBFieldInfo* info = GetDBFieldInfo(false);
  // The system name is used only if the found field is spelled exactly like fDataField; otherwise
  // the name is returned as written.
  if (info && info->Name == fDataField) return info->SysName;
  return fDataField;
}

std::string TWebControl::GetProperty_Value() {
  // The database value needs both the variant flag and a bound field; without either, the caption
  // is the value.
  if (IsVariant && DBField) return GetProperty_DBValue();
  return GetProperty_Caption();
}

std::string TWebControl::GetProperty_DBValue() {
  if (!DBField) return {};
  // The formatter gets the control's own font and alignment, so that rich text can start from the
  // look of the control.
  TRichTextAttrs attrs;
  attrs.FontName = fFont->fName;
  attrs.FontColor = fFont->fColor;
  attrs.FontSize = fFont->GetProperty_Size();
  attrs.FontStyle = fFont->fStyle;
  attrs.Alignment = fAlignment;
  return FormatDBField(*DBField, &attrs, fFormat, RichTextOutputFormat(), GetDBCharset(), GetProperty_CurrentLocale());
}

std::string TWebControl::GetDisplayValue() {
  std::string v = GetProperty_Value();
  TDBFieldInfo* info = GetDBFieldInfo(true);
  // Relationship fields hold a key and a text parted by a colon. "17:North" is shown as "North",
  // and "17:A:B" as "A:B", since only the part up to the first colon goes. A value without a colon
  // stays whole.
  if (info && info->FieldRelationshipKind != frkNone) {
    const size_t colon = v.find(':');
    if (colon != std::string::npos) v.erase(0, colon + 1);
  }
  return v;
}

std::string TWebControl::GetDBCharset() {
  // The catalog's character set is the default; a document overrides it only with a name that is
  // not empty.
  std::string charset = Catalog().XAppBrowserCharSet;
  if (TWebDocument* d = OwnDocument(this)) {
    const std::string own = d->DBCharSet();
    if (!own.empty()) charset = own;
  }
  return charset;
}

std::string TWebControl::RichTextOutputFormat() {
  TWebDocument* d = OwnDocument(this);
  if (!d) return {};
  return d->ServedAsReport ? "PDF" : "HTML";
}

int32_t TWebControl::GetEffectiveTimeZoneOffset() {
  TDBFieldInfo* info = GetDBFieldInfo(true);
  // Only time stamps and times are shifted. A plain date gets offset 0, since a shift could move
  // it to another day.
  if (info && (info->DataType == gdtTimeStamp || info->DataType == gdtTime) && WebDocument)
    return WebDocument->TimeZoneOffset;
  return 0;
}

// Tells which band's records a control's value belongs to: the detail band for plain controls, a
// group footer for aggregates in a group band.
TBandType TWebControl::LogicalBandType() const {
  if (!IsAggregate) return btDetail;
  // Header kinds count downwards, so level 9 is the lower end of the range. A header of level 3
  // has kind 8, and 25 - 8 = 17 is the footer of level 3.
  if (OwnerBandKind >= btGroupHeader9 && OwnerBandKind <= btGroupHeader0)
    return static_cast<TBandType>(25 - OwnerBandKind);  // header of level n (11 - n) -> footer (14 + n)
  if (OwnerBandKind >= btGroupFooter0 && OwnerBandKind <= btGroupFooter9) return OwnerBandKind;
  return btDetail;
}

namespace {

// Whether the text before the first placeholder already names the scheme.
bool TemplateFixesScheme(std::string_view link) {
  // "mailto:[$Mail]" has its scheme before the placeholder and gives true. "[$Link]" has an empty
  // head and gives false, as does "/a:b[$X]", because a slash cannot be part of a scheme.
  const std::string_view head = link.substr(0, link.find("[$"));
  const size_t colon = head.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = head[i];
    // The cast is needed because isalnum is undefined for negative values, which plain char may
    // hold for bytes above 127.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

// A link without placeholders is returned as it stands. With placeholders the data may supply the
// scheme, so unless the template fixes it, the evaluated link has to pass IsSafeLinkURL. A
// rejected link becomes empty, and RenderHTML then writes no anchor.
std::string TWebControl::GetProperty_Hyperlink() {
  if (FHyperlink.find("[$") == std::string::npos) return FHyperlink;
  std::string link = EvaluateSpecialStrings(FHyperlink, GetDBSource(), GetDBRecordSet());
  if (TemplateFixesScheme(FHyperlink) || IsSafeLinkURL(link)) return link;
  return {};
}

std::string TWebControl::GetThemeName() {
  // In this mode the catalog's default theme comes before the document's; a missing or unnamed
  // default theme falls through to the document's theme name.
  if (isScriptorApp) {
    const TCatalog& catalog = Catalog();
    if (TTheme* theme = catalog.GetProperty_Theme(catalog.DefaultTheme)) {
      if (!theme->Name.empty()) return theme->Name;
    }
  }
  return WebDocument ? WebDocument->ThemeName : std::string();
}

// ---------------------------------------------------------------------------------------
// Identifiers.

std::string TWebControl::GetControlID(std::string_view Suffix) {
  TWebDocument* d = OwnDocument(this);
  std::string id = (d ? d->InstanceName : std::string()) + "_" + Name + std::string(Suffix);
  const int32_t band = GetBandIndex();
  if (band > 1) id += "_" + std::to_string(band);
  const int32_t repeater = GetRepeaterIndex();
  if (repeater > 1) id += "__" + std::to_string(repeater);
  return id;
}

namespace {

// The next control up: the parent, or for a document without one the control that holds
// it in the outer document.
TWebControl* Up(TWebControl* c) {
  if (c->Parent) return c->Parent;
  if (auto* d = dynamic_cast<TWebDocument*>(c)) return d->SubDocumentControl;
  return nullptr;
}

}  // namespace

// Gives the line of the nearest repeater above the control, also across the border into an outer
// document, or -1 if there is none. The search begins one step up, so a repeater does not count
// itself.
int32_t TWebControl::GetRepeaterIndex() {
  // The step limit ends the climb even if the chain of parents should run in a circle.
  int guard = 0;
  for (TWebControl* c = Up(this); c && guard < 10000; c = Up(c), ++guard)
    if (auto* d = dynamic_cast<TWebDocument*>(c); d && d->IsRepeater) return d->ProcessedLineNo;
  return -1;
}

int32_t TWebControl::GetBandIndex() {
  TAbstractWebBand* band = OwnerBand;
  if (!band) return -1;
  if (auto* repeater = dynamic_cast<TWebDocument*>(band->Parent); repeater && repeater->IsRepeater) {
    band = nullptr;
    int guard = 0;
    for (TWebControl* c = repeater->SubDocumentControl; c && guard < 10000; c = Up(c), ++guard)
      if ((band = dynamic_cast<TAbstractWebBand*>(c))) break;
    if (!band) return -1;
  }
  return band->ProcessedLineNo;
}

// ---------------------------------------------------------------------------------------
// Geometry.

namespace {
bool InReport(const TWebControl* c) { return c->WebDocument && c->WebDocument->IsReport; }
}  // namespace

int32_t TWebControl::GetProperty_dynLeft() {
  if (fdynLeft == cNotComputed) {
    int64_t v = GetProperty_Left();
    // In a report positions are absolute: a control at 200 in a band at 1000 yields 1200.
    // Elsewhere the position stays relative to the parent. The sum is taken in 64 bits and cached
    // until ResetHCoordinates.
    if (InReport(this) && Parent) v += Parent->GetProperty_dynLeft();
    fdynLeft = static_cast<int32_t>(v);
  }
  return fdynLeft;
}

int32_t TWebControl::GetProperty_dynTop() {
  if (fdynTop == cNotComputed) {
    int64_t v = GetProperty_Top();
    if (InReport(this) && Parent) v += Parent->GetProperty_dynTop();
    const TDistanceVector* best = nullptr;
    int64_t bestBottom = 0;
    // Among the siblings above, the one whose current bottom lies lowest decides; on a tie the
    // first stays. Asking for its position may compute further siblings in turn, which ends
    // because a vector only points to a control that starts higher.
    for (const TDistanceVector* dv : DistanceVectors) {
      const int64_t bottom = int64_t(dv->Ctrl->GetProperty_dynTop()) + dv->Ctrl->GetProperty_dynHeight();
      if (!best || bottom > bestBottom) {
        best = dv;
        bestBottom = bottom;
      }
    }
    // This replaces the value instead of adding to it, since the sibling's position already
    // contains the parent's offset. A sibling designed 1000 high with a gap of 500 that grows to
    // 1800 moves this control from 1500 to 2300, so the gap is kept.
    if (best) v = bestBottom + best->Distance;
    fdynTop = static_cast<int32_t>(v);
  }
  return fdynTop;
}

int32_t TWebControl::GetProperty_dynWidth() {
  if (fdynWidth == cNotComputed) {
    int64_t v = GetProperty_Width();
    if (fHorizontalPlacement == hpJustify && Parent) {
      // A justified control keeps its design difference to the parent: 8000 wide in a parent of
      // 10000 that is now 12000, it becomes 10000. The widths of the left and right borders are
      // added on top.
      v = int64_t(Parent->GetProperty_dynWidth()) + GetProperty_Width() - Parent->GetProperty_Width();
      const int32_t bw = GetProperty_BorderWidth();
      if (HasSide(GetProperty_BorderSides(), bsLeft)) v += bw;
      if (HasSide(GetProperty_BorderSides(), bsRight)) v += bw;
    }
    fdynWidth = static_cast<int32_t>(v);
  }
  return fdynWidth;
}

int32_t TWebControl::GetProperty_TotalWidth() {
  // Margins are kept in pixels while widths are in document units, hence the conversion. The first
  // operand is widened so that the sum of two large margins cannot overflow.
  return GetProperty_Width() + Pixel(int64_t(fMargins->FLeft) + fMargins->FRight);
}
int32_t TWebControl::GetProperty_TotalHeight() {
  return GetProperty_Height() + Pixel(int64_t(fMargins->FTop) + fMargins->FBottom);
}

// The whole subtree is cleared because the children's cached values were derived from this
// control's. Nothing is recomputed here; the next read does that.
void TWebControl::ResetHCoordinates() {
  fdynLeft = fdynWidth = cNotComputed;
  for (TWebControl* c : ChildObjects) c->ResetHCoordinates();
}

void TWebControl::ResetVCoordinates() {
  // Height is cleared together with the top, since a control's top depends on the heights of the
  // siblings above it.
  fdynTop = fdynHeight = cNotComputed;
  for (TWebControl* c : ChildObjects) c->ResetVCoordinates();
}

TRect TWebControl::absBoundingRect() {
  TRect r{GetProperty_dynLeft(), GetProperty_dynTop(), GetProperty_dynLeft() + GetProperty_dynWidth(),
          GetProperty_dynTop() + GetProperty_dynHeight()};
  // The right and bottom borders lie outside the computed size and widen the rectangle; the left
  // and top edges stay. A control at 100 with width 500 and a right border of 20 ends at 620.
  if (GetProperty_BorderWidth() != 0 && GetProperty_BorderStyle() != bsNone) {
    if (HasSide(GetProperty_BorderSides(), bsRight)) r.Right += GetProperty_BorderWidth();
    if (HasSide(GetProperty_BorderSides(), bsBottom)) r.Bottom += GetProperty_BorderWidth();
  }
  return r;
}

// In the CSS content-box model the width leaves out the border, so the drawn sides are taken off:
// 5000 with a border of 20 on both sides gives 4960.
int32_t TWebControl::AdjustWidthToW3CBoxSizing(int32_t W) {
  const int32_t bw = GetProperty_BorderWidth();
  if (HasSide(GetProperty_BorderSides(), bsLeft)) W -= bw;
  if (HasSide(GetProperty_BorderSides(), bsRight)) W -= bw;
  return W;
}

int32_t TWebControl::AdjustHeightToW3CBoxSizing(int32_t H) {
  const int32_t bw = GetProperty_BorderWidth();
  if (HasSide(GetProperty_BorderSides(), bsTop)) H -= bw;
  if (HasSide(GetProperty_BorderSides(), bsBottom)) H -= bw;
  return H;
}

int32_t TWebControl::GetProperty_htmlLeft() {
  // Without scripts in the page nothing can move controls in the browser, so the computed position
  // is written; otherwise the design position is.
  int64_t v = (WebDocument && WebDocument->NoJavaScript) ? GetProperty_dynLeft() : GetProperty_Left();
  // CSS measures an absolutely placed child from the inner edge of the parent's border, while the
  // design position counts from the outer edge, so the parent's border width comes off.
  if (Parent && Parent->GetProperty_BorderStyle() != bsNone && HasSide(Parent->GetProperty_BorderSides(), bsLeft))
    v -= Parent->GetProperty_BorderWidth();
  if (GetProperty_BorderStyle() != bsNone && HasSide(GetProperty_BorderSides(), bsLeft) &&
      FControlBackground->GetProperty_UseEffectBorder() && FControlBackground->fIE6Support)
    v += GetProperty_BorderWidth();
  return static_cast<int32_t>(v);
}

int32_t TWebControl::GetProperty_htmlTop() {
  // Follows the same rules as htmlLeft, with the top borders in place of the left ones.
  int64_t v = (WebDocument && WebDocument->NoJavaScript) ? GetProperty_dynTop() : GetProperty_Top();
  if (Parent && Parent->GetProperty_BorderStyle() != bsNone && HasSide(Parent->GetProperty_BorderSides(), bsTop))
    v -= Parent->GetProperty_BorderWidth();
  if (GetProperty_BorderStyle() != bsNone && HasSide(GetProperty_BorderSides(), bsTop) &&
      FControlBackground->GetProperty_UseEffectBorder() && FControlBackground->fIE6Support)
    v += GetProperty_BorderWidth();
  return static_cast<int32_t>(v);
}

void TWebControl::SetupDistanceVectors() {
  // A fixed control returns before anything is built, so its children get no vectors from this
  // call either.
  if (IsFixed) return;
  // The old vectors go first, so the method can be called again after the layout has changed.
  for (TDistanceVector* v : DistanceVectors) delete v;
  DistanceVectors.Clear();
  if (Parent) {
    const int64_t ownTop = GetProperty_Top();
    for (TWebControl* sib : Parent->ChildObjects) {
      if (sib == this) continue;
      // Wholly above: ends at or above this control's top and begins above it. Two controls
      // without height at one top are not above each other (each would wait for the other).
      const int64_t sibTop = sib->GetProperty_Top();
      const int64_t sibBottom = sibTop + sib->GetProperty_Height();
      // The distance is the design gap: a sibling from 0 to 1000 above a control at 1500 gives
      // 500. A sibling that overlaps the control gets no vector and never pushes it down. Because
      // the sibling has to start strictly higher, two controls cannot depend on each other.
      if (sibBottom <= ownTop && sibTop < ownTop)
        DistanceVectors.Add(new TDistanceVector(sib, static_cast<int32_t>(ownTop - sibBottom)));
    }
  }
  for (TWebControl* c : ChildObjects) c->SetupDistanceVectors();
}

// ---------------------------------------------------------------------------------------
// Loading and cloning.

bool TWebControl::GetThemedProperty(const TStringList& AList, std::string_view AName, std::string& AValue) {
  // The list stores pairs, a name followed by its value in the next entry. A name in last place
  // has no value and counts as not found.
  const int i = AList.IndexOf(AName);
  if (i < 0 || i + 1 >= AList.Count()) return false;
  std::string value = AList[i + 1];
  const std::string theme = GetThemeName();
  // A chain of themed values is followed until it is plain (a bounded number of steps, so
  // a theme that refers to itself leaves the property alone).
  for (int step = 0; Theme_IsThemedValue(value); ++step) {
    if (step >= 32 || !Theme_GetThemedValue(theme, value, value)) return false;
  }
  // An empty result counts as not set. In each failing case AValue is left untouched.
  if (value.empty()) return false;
  AValue = value;
  return true;
}

// Runs after the fields are copied, because styles and themes are meant to win over the template's
// plain values. Without a document there is no theme to ask, and nothing happens.
void TWebControl::Loaded() {
  if (!WebDocument) return;
  // Only the first style counts, and its properties replace the control's own lists entirely, so
  // this must come before the values are read below.
  if (FControlStyles.Count() > 0) {
    FProperties.Assign(FControlStyles[0]->FProperties);
    fFont->fProperties.Assign(FControlStyles[0]->FFont->fProperties);
  }
  // A control without a format of its own takes that of the base table's field; an explicit format
  // is kept.
  if (fFormat.empty())
    if (TDBFieldInfo* info = GetDBFieldInfo(true)) fFormat = info->Format;
  std::string v;
  // The current value is the fallback for text that is no number, so a malformed theme entry
  // changes nothing. The properties below work the same way.
  if (GetThemedProperty(FProperties, "Color", v)) SetProperty_Color(ColorToRGB(StrToIntDef(v, GetProperty_Color())));
  if (GetThemedProperty(FProperties, "BorderColor", v))
    SetProperty_BorderColor(ColorToRGB(StrToIntDef(v, GetProperty_BorderColor())));
  if (GetThemedProperty(FProperties, "BorderWidth", v)) SetProperty_BorderWidth(StrToIntDef(v, fBorderWidth));
  if (GetThemedProperty(FProperties, "BorderStyle", v))
    SetProperty_BorderStyle(StringToBorderStyle(v, GetProperty_BorderStyle()));
  if (GetThemedProperty(FProperties, "BorderSides", v))
    SetProperty_BorderSides(IntegerToBorderSides(StrToIntDef(v, BorderSidesToInteger(GetProperty_BorderSides()))));
  if (GetThemedProperty(fFont->fProperties, "Name", v) && !v.empty()) fFont->fName = v;
  if (GetThemedProperty(fFont->fProperties, "Color", v)) fFont->fColor = ColorToRGB(StrToIntDef(v, fFont->fColor));
  if (GetThemedProperty(fFont->fProperties, "Style", v)) fFont->fStyle = StringToFontStyles(v);
}

void TWebControl::LoadedFromResources() { FControlBackground->LoadedFromResources(); }

void TWebControl::CopyEvents(TWebControl& T) {
  AssignTemplateEvent(OnBeforePrint, T.OnBeforePrint, WebDocument);
  AssignTemplateEvent(OnAfterPrint, T.OnAfterPrint, WebDocument);
  AssignTemplateEvent(OnPrintStyle, T.OnPrintStyle, WebDocument);
}

// Makes this control a copy of the template, children included. The control must be attached
// already, because CopyEvents and the event stacks below use its WebDocument.
void TWebControl::InitFromTemplate(TWebControl& T) {
  FLoadedFromTemplate = true;
  fLeft = T.fLeft;
  fTop = T.fTop;
  fWidth = T.fWidth;
  fHeight = T.fHeight;
  // Cached positions are copied too. If the template's were already computed, the clone returns
  // them until the reset methods clear them.
  fdynLeft = T.fdynLeft;
  fdynTop = T.fdynTop;
  fdynWidth = T.fdynWidth;
  fdynHeight = T.fdynHeight;
  fTransparent = T.fTransparent;
  fColor = T.fColor;
  fBorderColor = T.fBorderColor;
  fBorderStyle = T.fBorderStyle;
  fBorderSides = T.fBorderSides;
  fBorderWidth = T.fBorderWidth;
  fCaption = T.fCaption;
  fVisible = T.fVisible;
  fEnabled = T.fEnabled;
  fReadOnly = T.fReadOnly;
  fCanGrow = T.fCanGrow;
  fCanShrink = T.fCanShrink;
  fAlignment = T.fAlignment;
  fCursor = T.fCursor;
  fWordWrap = T.fWordWrap;
  fFormat = T.fFormat;
  fTabOrder = T.fTabOrder;
  fHint = T.fHint;
  fDataField = T.fDataField;
  FDesignTimeOnly = T.FDesignTimeOnly;
  FControlID = T.FControlID;
  FIsPopupPart = T.FIsPopupPart;
  FTag = T.FTag;
  FHyperlink = T.FHyperlink;
  FHyperlinkTarget = T.FHyperlinkTarget;
  FHyperlinkTitle = T.FHyperlinkTitle;
  fHorizontalPlacement = T.fHorizontalPlacement;
  fVerticalPlacement = T.fVerticalPlacement;
  SetProperty_AutoSize(T.FAutoSize);
  // Padding, margins, font and background are objects owned by each control, so their contents are
  // copied; sharing the pointers would let a change to the clone alter the template.
  fPadding->Assign(*T.fPadding);
  fMargins->Assign(*T.fMargins);
  fFont->Assign(*T.fFont);
  FControlBackground->InitFromTemplate(*T.FControlBackground);
  FControlStyles.Assign(T.FControlStyles);
  FProperties.Assign(T.FProperties);
  ObjectType = T.ObjectType;
  IsVariant = T.IsVariant;
  IsAggregate = T.IsAggregate;
  IsExpression = T.IsExpression;
  IsFixed = T.IsFixed;
  zIndex = T.zIndex;
  OwnerBandKind = T.OwnerBandKind;
  CopyEvents(T);

  TWebDocument* doc = WebDocument;
  // Decided once and remembered, so that the pops below match the pushes even if CanHandleEvents
  // changes while the children are cloned.
  const bool pushed = CanHandleEvents && doc;
  if (pushed) {
    // The two stacks run in step: the same index holds a control and the template it came from.
    // During the loop this control is on top, and nested controls push themselves above it.
    doc->FEventObjects.push_back(this);
    doc->FEventTemplateObjects.push_back(&T);
  }
  try {
    for (TWebControl* child : T.ChildObjects) {
      // Creating by the child's own class keeps derived types. The order matters: attaching gives
      // the clone its document, InitFromTemplate copies the fields, and Loaded then overrides them
      // from styles and themes. A class that yields no control is skipped with its whole subtree.
      TWebControl* clone = CreateControl(child->ClassInfo(), this, child->Name);
      if (!clone) continue;
      clone->InitFromTemplate(*child);
      clone->Loaded();
    }
  } catch (...) {
    // The stacks are restored before the exception travels on; otherwise the document would keep a
    // pointer to a control that may be about to be destroyed.
    if (pushed) {
      doc->FEventObjects.pop_back();
      doc->FEventTemplateObjects.pop_back();
    }
    throw;
  }
  if (pushed) {
    doc->FEventObjects.pop_back();
    doc->FEventTemplateObjects.pop_back();
  }
}

// ---------------------------------------------------------------------------------------
// Localisation.

void TWebControl::GetLocalizableProperties(std::vector<std::string>& AStrings,
                                           std::vector<std::string>& AStringLists) {
  AStrings.push_back("Caption");
  AStrings.push_back("Hint");
  AStrings.push_back("Hyperlink");
  // "Items" is offered only by classes that have such a string list, so controls without one need
  // no override.
  if (const TMember* m = ClassInfo()->FindMember("Items"); m && m->Kind == TMemberKind::mkStrings)
    AStringLists.push_back("Items");
}

void TWebControl::UpdateWithCurrentLanguage(const std::string& ALanguage) {
  TWebDocument* doc = OwnDocument(this);
  // Two keys are tried for each text. The first is document and control name, such as
  // "Orders.Title.Caption". The second applies to a part with a ControlID inside a widget and uses
  // the nearest widget's class name and that ID, so one translation serves each use of the widget.
  const std::string prefix1 = (doc ? doc->Name : std::string()) + "." + Name + ".";
  std::string prefix2;
  if (!FControlID.empty()) {
    for (TWebControl* c = Parent; c; c = c->Parent)
      if (c->IsWidget()) {
        prefix2 = c->ClassName() + "." + FControlID + ".";
        break;
      }
  }
  const TPolvexLanguages& languages = Catalog().Languages();
  auto lookup = [&](const std::string& name, std::string& text) {
    if (languages.GetLocalizedString(ALanguage, prefix1 + name, text)) return true;
    return !prefix2.empty() && languages.GetLocalizedString(ALanguage, prefix2 + name, text);
  };
  std::vector<std::string> strings, lists;
  GetLocalizableProperties(strings, lists);
  for (const std::string& name : strings) {
    const TMember* m = ClassInfo()->FindMember(name);
    if (!m) continue;
    std::string text;
    // A text without a translation in either place stays as it is.
    if (lookup(name, text)) SetStrPropValue(*this, *m, text);
  }
  for (const std::string& name : lists) {
    const TMember* m = ClassInfo()->FindMember(name);
    if (!m || m->Kind != TMemberKind::mkStrings) continue;
    TStringList& list = m->Ref<TStringList>(*this);
    // Entries of "Items" are looked up in the singular with a zero-based number, "Item0", "Item1"
    // and so on; other lists use their full name before the number. Entries are replaced in place,
    // so their count and order do not change.
    const std::string prefix = SameText(name, "Items") ? "Item" : name;
    for (int i = 0; i < list.Count(); ++i) {
      std::string text;
      if (lookup(prefix + std::to_string(i), text)) list.Put(i, text);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Drawing.

bool TWebControl::DoOnBeforePrint(TWebCanvas& Canvas) {
  // Printing is the default; a handler can veto it by setting the flag to false.
  bool print = true;
  if (OnBeforePrint) OnBeforePrint(*this, Canvas, print);
  return print;
}

void TWebControl::DoOnAfterPrint(TWebCanvas& Canvas) {
  if (OnAfterPrint) OnAfterPrint(*this, Canvas);
}

// Called twice for each drawn control, with the children drawn in between: cdBeginDraw writes the
// opening tag and cdEndDraw closes it. FAnchorWritten carries over whether an anchor was opened,
// so the end need not evaluate the link again.
bool TWebControl::RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) {
  if (Flag == cdBeginDraw) {
    FAnchorWritten = false;
    if (IsHyperlinkDefined()) {
      std::string link = GetProperty_Hyperlink();
      if (!link.empty()) {
        if (WebDocument) link = WebDocument->ResolveURL(link);
        Canvas.BeginAnchor(link, FHyperlinkTarget, FHyperlinkTitle, false);
        FAnchorWritten = true;
      }
    }
    std::string line = "<div ";
    line += GetCtrlID();
    line += GetCtrlHTMLStyle();
    line += GetCtrlInnerHTML();
    line += '>';
    Canvas.WritelnString(line);
    // The background is written before the content, so the content follows it inside the element.
    RenderBackgroundHTML(Canvas);
    RenderControlHTML(Canvas);
  } else {
    Canvas.WritelnString("</div>");
    // The anchor was opened before the div and is therefore closed after it, which keeps the tags
    // properly nested.
    if (FAnchorWritten) Canvas.EndAnchor();
    FAnchorWritten = false;
  }
  return true;
}

// Runs the event before printing, the control's own output, the children in list order, the
// closing tag and the event after printing. If the handler vetoes or rendering returns false, the
// children and the after-print event are skipped as well. On any other kind of canvas the control
// writes nothing itself, but its children are still drawn.
void TWebControl::Draw(TWebCanvas& Canvas) {
  auto* html = dynamic_cast<THTMLCanvas*>(&Canvas);
  if (html) {
    // The handler runs first, so changes it makes to the control show up in the output; after a
    // veto nothing is rendered.
    if (!(DoOnBeforePrint(Canvas) && RenderHTML(*html, cdBeginDraw))) return;
  } else if (auto* pdf = dynamic_cast<TPDFCanvas*>(&Canvas)) {
    if (!(DoOnBeforePrint(Canvas) && RenderPDF(*pdf))) return;
  }
  // Reading the count on each turn lets a child appended by an event handler during the loop be
  // drawn too.
  for (int i = 0; i < ChildObjects.Count(); ++i) ChildObjects[i]->Draw(Canvas);
  // Only HTML has a closing step, since its element stays open around the children.
  if (html) RenderHTML(*html, cdEndDraw);
  DoOnAfterPrint(Canvas);
}

}  // namespace quarn
