/*
 * Draws containers and report bands as HTML or PDF and builds the record navigator bar that a band
 * can carry. For a resizeable background, named image slices are looked up, measured into a frame
 * and written as div elements placed around a centre. A band renders in two calls, one that opens
 * its nested divs and one that closes them, and its kind, the document's layout and the view mode
 * decide whether it floats, clears or is hidden. Once loaded, a band hands its NavigationBar
 * setting to a short-lived builder, which parses the text and fills the panel with images and
 * counter controls. Registration with the control factory comes last and makes the band and
 * container classes available to it.
 */
#include "documents/StdContainers.h"

#include <algorithm>

#include "base/CommonUtils.h"
#include "base/SystemExt.h"
#include "base/TextForms.h"
#include "data/SystemDatabase.h"
#include "documents/PDFCanvas.h"
#include "documents/StdImages.h"
#include "documents/SystemControlsSTD.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocumentUtils.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalogItems.h"
#include "server/SystemServer.h"

namespace quarn {

QUARN_DEFINE_CLASS(ContainerBackground, TWebControlBackground)
QUARN_DEFINE_CLASS(BandBackground, ContainerBackground)
QUARN_DEFINE_CLASS(RectangleBackground, ContainerBackground)
QUARN_DEFINE_CLASS(Container, TWebControlContainer)
QUARN_DEFINE_CLASS(TCustomControl, Container)
QUARN_DEFINE_CLASS(Band, TAbstractWebBand, QMemberAs(Band, NavigationBar, "NavigationBar"))

namespace {

// What containers (and bands) change in the inherited style set: no font of their own, an
// overflow rule and a background image.
constexpr TCtrlStyles ContainerStyles(TCtrlStyles AInherited) {
  // One bit is cleared and two are set; the other inherited bits pass through, so applying this to
  // its own result changes nothing.
  return (AInherited & ~CtrlStyle(csFont)) | CtrlStyle(csOverflow) | CtrlStyle(csBackgroundImg);
}

// Gives nullptr when the control is null or has no document, so a background can be styled before
// its owner belongs to a document.
THttpServer* ServerOf(const TWebControl* AControl) {
  return AControl && AControl->WebDocument ? AControl->WebDocument->HTTPServer : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Sliced backgrounds.

void ContainerBackground::RenderBackground(TWebCanvas& Canvas) {
  // The inherited background goes out first, so the slice elements follow it in the markup.
  TWebControlBackground::RenderBackground(Canvas);
  InsertBackgroundTable(Canvas);
}

// Writes nothing unless the control has a background and that background is resizeable; other
// backgrounds are left to the inherited rendering.
void ContainerBackground::InsertBackgroundTable(TWebCanvas& Canvas) {
  if (!GetProperty_HasBackground() || !GetProperty_Resizeable()) return;
  Canvas.WriteString(BackgroundTableText());
}

// Measures how thick the frame is on each side from its corner images. Each side has a second
// corner to fall back on when the first is missing or measures zero. Without B2, for example, a D2
// that is 10 wide gives Left = 10 and a B4 that is 6 high gives Top = 6. A side with neither
// corner stays 0, and the edges and the centre then reach to the border of the control.
ContainerBackground::TFrame ContainerBackground::GetCoords() const {
  TFrame f;
  const TBackgroundObject* b2 = FindImage({}, "B2");
  const TBackgroundObject* b4 = FindImage({}, "B4");
  const TBackgroundObject* d2 = FindImage({}, "D2");
  f.Left = b2 ? b2->fWidth : 0;
  if (f.Left == 0 && d2) f.Left = d2->fWidth;
  f.Top = b2 ? b2->fHeight : 0;
  if (f.Top == 0 && b4) f.Top = b4->fHeight;
  f.Right = b4 ? b4->fWidth : 0;
  f.Bottom = d2 ? d2->fHeight : 0;
  // D4 is the fallback for both the right and the bottom side, so it is looked up only when one of
  // them is still zero.
  if (f.Right == 0 || f.Bottom == 0) {
    const TBackgroundObject* d4 = FindImage({}, "D4");
    if (f.Right == 0 && d4) f.Right = d4->fWidth;
    if (f.Bottom == 0 && d4) f.Bottom = d4->fHeight;
  }
  return f;
}

// AUseColor is true for the inner edges and the centre and false for the corners and the outer
// edges.
std::string ContainerBackground::SliceStyle(const TBackgroundObject& O, bool AUseColor) const {
  return O.GetBackgroundStyle(AUseColor, ServerOf(fOwner), !fIE6Support);
}

namespace {

// The style is escaped as a whole because it is put inside a double-quoted attribute; callers pass
// it unescaped.
std::string SliceElement(std::string_view AName, const std::string& AStyle) {
  return "<div " + GetID(AName) + " style=\"" + HTMLAttributeEscape(AStyle) + "\"></div>";
}

// Marks a slice that has no fixed length and stretches between its two offsets. It is negative
// because 0 is a length a slice can really have.
constexpr int32_t cNoLength = -1;

}  // namespace

// APlace holds the two offsets that pin the corner, such as "left:0px;top:0px;". The size comes
// from the image object, not from the measured frame, and a missing image yields an empty string.
std::string ContainerBackground::Corner(std::string_view AName, std::string_view APlace) const {
  const TBackgroundObject* o = FindImage({}, AName);
  if (!o) return {};
  return SliceElement(AName, std::string(APlace) + SliceStyle(*o, false) + o->GetProperty_PositionStyle() +
                                 o->GetProperty_SizeStyle());
}

// Builds one slice of a horizontal edge. AVert is the distance from the top, or from the bottom
// when ABottom is set. AFarSide anchors the slice by its right offset instead of its left one, and
// callers combine it with a fixed AWidth, since without a width the left offset would be missing.
std::string ContainerBackground::GetHorz(const TBackgroundObject& O, int32_t AHeight, int32_t ALeft, int32_t ARight,
                                         int32_t AVert, bool AFarSide, bool ABottom, bool AUseColor,
                                         int32_t AWidth) const {
  std::string s = O.GetProperty_PositionStyle() + "height:" + ToPx(AHeight) + ";" + SliceStyle(O, AUseColor);
  s += AFarSide ? "right:" + ToPx(ARight) + ";" : "left:" + ToPx(ALeft) + ";";
  s += (ABottom ? "bottom:" : "top:") + ToPx(AVert) + ";";
  // The length is found in one of three ways: a given width, a script expression for IE7 and
  // lower, or a right offset that stretches the slice together with the left one. With ALeft 12
  // and ARight 10 the expression is clientWidth - 22. The sum is made in 64 bits so that two large
  // offsets cannot overflow.
  if (AWidth != cNoLength)
    s += "width:" + ToPx(AWidth) + ";";
  else if (IsIE7OrLower())
    s += "width:expression(parentNode.clientWidth - " + std::to_string(int64_t(ALeft) + ARight) + ");";
  else
    s += "right:" + ToPx(ARight) + ";";
  return SliceElement(O.fSliceName, s);
}

// The counterpart of GetHorz with the axes swapped: AWidth is the thickness, AHorz the distance
// from the left or right side, and AFarSide anchors by the bottom offset. The same rule holds that
// AFarSide goes with a fixed AHeight.
std::string ContainerBackground::GetVert(const TBackgroundObject& O, int32_t AWidth, int32_t ATop, int32_t ABottom,
                                         int32_t AHorz, bool ARight, bool AFarSide, bool AUseColor,
                                         int32_t AHeight) const {
  std::string s = O.GetProperty_PositionStyle() + "width:" + ToPx(AWidth) + ";" + SliceStyle(O, AUseColor);
  s += (ARight ? "right:" : "left:") + ToPx(AHorz) + ";";
  s += AFarSide ? "bottom:" + ToPx(ABottom) + ";" : "top:" + ToPx(ATop) + ";";
  if (AHeight != cNoLength)
    s += "height:" + ToPx(AHeight) + ";";
  else if (IsIE7OrLower())
    s += "height:expression(parentNode.clientHeight - " + std::to_string(int64_t(ATop) + ABottom) + ");";
  else
    s += "bottom:" + ToPx(ABottom) + ";";
  return SliceElement(O.fSliceName, s);
}

// Composes one horizontal side from an outer strip, made of a main slice with optional caps at its
// ends, and an inner slice beside it. ANear and AFar are the left and right distances kept free
// for the corners. Missing images are left out, and without a main slice the inner one takes the
// full thickness.
std::string ContainerBackground::GetCellBackgroundHorz(std::string_view AMain, std::string_view ACap1,
                                                       std::string_view ACap2, std::string_view AInner,
                                                       int32_t AThickness, int32_t ANear, int32_t AFar,
                                                       bool ABottom) const {
  const TBackgroundObject* m = FindImage({}, AMain);
  const TBackgroundObject* inner = FindImage({}, AInner);
  std::string text;
  int32_t used = 0;
  if (m) {
    // A cap is looked up only when the main slice leaves room for it, that is when its offset on
    // that end is not zero.
    const TBackgroundObject* cap1 = m->fOffsetLeft != 0 ? FindImage({}, ACap1) : nullptr;
    const TBackgroundObject* cap2 = m->fOffsetRight != 0 ? FindImage({}, ACap2) : nullptr;
    const bool noRepeat = m->fImageRepeat == irNoRepeat;
    // A main slice of fixed size with just a first cap is pushed to the far end, and the cap
    // stretches to fill what is left. With a second cap, that one does the stretching instead.
    const bool farSide = noRepeat && cap1 && !cap2;
    const int32_t h = m->fHeight;
    const int32_t w = noRepeat ? m->fWidth : cNoLength;
    if (cap1) {
      // Worked case: ANear 8, AFar 8, a main slice 100 wide with left offset 10 and right offset
      // 0. On the far side the cap runs from left 8 to right 108, and the main slice sits at right
      // 8 with width 100, so the two meet exactly. Otherwise the cap is simply 10 wide at left 8.
      if (farSide)
        text += GetHorz(*cap1, h, ANear, AFar + m->fWidth + m->fOffsetRight, 0, false, ABottom, false, cNoLength);
      else
        text += GetHorz(*cap1, h, ANear, AFar, 0, false, ABottom, false, m->fOffsetLeft);
    }
    text += GetHorz(*m, h, ANear + m->fOffsetLeft, AFar + m->fOffsetRight, 0, farSide, ABottom, false, w);
    // For a main slice that does not repeat, this cap starts where that slice ends: with ANear 8,
    // offset 10 and width 100 it begins at left 118 and stretches to AFar.
    if (cap2)
      text += GetHorz(*cap2, h, ANear + m->fOffsetLeft + m->fWidth, AFar, 0, false, ABottom, false, cNoLength);
    used = m->fHeight;
  }
  // The inner slice takes the thickness the main slice left over. With a side 12 thick and a main
  // slice 4 high it is 8 high and starts 4 from the edge.
  if (inner) text += GetHorz(*inner, AThickness - used, ANear, AFar, used, false, ABottom, true, cNoLength);
  return text;
}

// Does for the left and right sides what GetCellBackgroundHorz does for top and bottom: the main
// slice's width is the thickness used up, its top and bottom offsets decide about the caps, and
// ANear and AFar are the top and bottom distances. A change to the placing rules of one belongs in
// the other too.
std::string ContainerBackground::GetCellBackgroundVert(std::string_view AMain, std::string_view ACap1,
                                                       std::string_view ACap2, std::string_view AInner,
                                                       int32_t AThickness, int32_t ANear, int32_t AFar,
                                                       bool ARight) const {
  const TBackgroundObject* m = FindImage({}, AMain);
  const TBackgroundObject* inner = FindImage({}, AInner);
  std::string text;
  int32_t used = 0;
  if (m) {
    const TBackgroundObject* cap1 = m->fOffsetTop != 0 ? FindImage({}, ACap1) : nullptr;
    const TBackgroundObject* cap2 = m->fOffsetBottom != 0 ? FindImage({}, ACap2) : nullptr;
    const bool noRepeat = m->fImageRepeat == irNoRepeat;
    // As on the horizontal sides, a fixed main slice with only a first cap is anchored at the far
    // end, here the bottom, and the cap fills the space above it.
    const bool farSide = noRepeat && cap1 && !cap2;
    const int32_t w = m->fWidth;
    const int32_t h = noRepeat ? m->fHeight : cNoLength;
    if (cap1) {
      if (farSide)
        text += GetVert(*cap1, w, ANear, AFar + m->fHeight + m->fOffsetBottom, 0, ARight, false, false, cNoLength);
      else
        text += GetVert(*cap1, w, ANear, AFar, 0, ARight, false, false, m->fOffsetTop);
    }
    text += GetVert(*m, w, ANear + m->fOffsetTop, AFar + m->fOffsetBottom, 0, ARight, farSide, false, h);
    if (cap2) text += GetVert(*cap2, w, ANear + m->fOffsetTop + m->fHeight, AFar, 0, ARight, false, false, cNoLength);
    used = m->fWidth;
  }
  // Starts where the main slice ends: a side 12 wide with a main slice 4 wide leaves 8 for the
  // inner slice, at offset 4.
  if (inner) text += GetVert(*inner, AThickness - used, ANear, AFar, used, ARight, false, true, cNoLength);
  return text;
}

// Fills the area inside the frame. Since it uses the same frame as the edges, it begins where they
// end; a frame of 12 left and 10 right gives clientWidth - 22 in the expression form and the two
// offsets themselves in the other.
std::string ContainerBackground::GetCenter(const TBackgroundObject& O, const TFrame& F) const {
  std::string s = O.GetProperty_PositionStyle() + "left:" + ToPx(F.Left) + ";top:" + ToPx(F.Top) + ";" +
                  SliceStyle(O, true);
  if (IsIE7OrLower())
    s += "width:expression(parentNode.clientWidth - " + std::to_string(int64_t(F.Left) + F.Right) + ");" +
         "height:expression(parentNode.clientHeight - " + std::to_string(int64_t(F.Top) + F.Bottom) + ");";
  else
    s += "right:" + ToPx(F.Right) + ";bottom:" + ToPx(F.Bottom) + ";";
  return SliceElement(O.fSliceName, s);
}

// Joins the slices into one text. In a slice name the letter is the row, A at the top to E at the
// bottom, and the digit the column, 1 at the left to 5 at the right. B2, B4, D2 and D4 are the
// corners and C3 the centre. The opening test repeats the one in InsertBackgroundTable, so this
// can also be called directly.
std::string ContainerBackground::BackgroundTableText() const {
  if (!GetProperty_HasBackground() || !GetProperty_Resizeable()) return {};
  std::string text;
  if (!GetProperty_BackgroundObject()) return text;
  // Measured once and shared by the edges and the centre, which keeps them aligned with each
  // other.
  const TFrame f = GetCoords();
  text += Corner("B2", "left:0px;top:0px;");
  text += Corner("B4", "right:0px;top:0px;");
  text += GetCellBackgroundHorz("A3", "A2", "A4", "B3", f.Top, f.Left, f.Right, false);
  text += GetCellBackgroundVert("C1", "B1", "D1", "C2", f.Left, f.Top, f.Bottom, false);
  text += GetCellBackgroundVert("C5", "B5", "D5", "C4", f.Right, f.Top, f.Bottom, true);
  if (const TBackgroundObject* c3 = FindImage({}, "C3")) text += GetCenter(*c3, f);
  text += Corner("D2", "left:0px;bottom:0px;");
  text += Corner("D4", "right:0px;bottom:0px;");
  text += GetCellBackgroundHorz("E3", "E2", "E4", "D3", f.Bottom, f.Left, f.Right, true);
  return text;
}

// ---------------------------------------------------------------------------------------
// Containers.

Container::Container() { CtrlStyles = ContainerStyles(CtrlStyles); }

// The default constructor has already run through delegation, so the style set is adjusted before
// the control is initialized and attached.
Container::Container(TWebControl* AParent, std::string AName) : Container() {
  AutoInitialize();
  AttachTo(AParent, std::move(AName));
}

// This override is what gives a container the sliced rendering; the caller receives ownership of
// the new object.
std::unique_ptr<TWebControlBackground> Container::CreateControlBackground() {
  return std::make_unique<ContainerBackground>(this);
}

// Returns false when nothing is drawn, either because the container lies outside the clip
// rectangle or because it is invisible. The font is set before the rectangle because the same call
// also draws the container's value as text.
bool Container::RenderPDF(TPDFCanvas& Canvas) {
  if (Canvas.IsOutsideClipRect(*this) || !fVisible) return false;
  Canvas.SetFontStyle(*this);
  Canvas.RectangleExt(GetProperty_dynLeft(), GetProperty_dynTop(), GetProperty_dynWidth(), GetProperty_dynHeight(),
                      GetProperty_BorderStyle(), GetProperty_BorderSides(), GetProperty_BorderWidth(),
                      GetProperty_BorderColor(), GetProperty_Color(), GetProperty_Value(), fAlignment, vaTopJustify,
                      false, false);
  return true;
}

// Delegates to its own default constructor, not to Container's attaching one, so it has to do the
// initializing and attaching here.
TCustomControl::TCustomControl(TWebControl* AParent, std::string AName) : TCustomControl() {
  AutoInitialize();
  AttachTo(AParent, std::move(AName));
}

// ---------------------------------------------------------------------------------------
// Bands.

Band::Band() { CtrlStyles = ContainerStyles(CtrlStyles); }

Band::Band(TWebControl* AParent, std::string AName) : Band() {
  AutoInitialize();
  AttachTo(AParent, std::move(AName));
}

// The navigator setting is copied only when the template is itself a band; with another kind of
// control the present setting stays.
void Band::InitFromTemplate(TWebControl& Template) {
  TAbstractWebBand::InitFromTemplate(Template);
  if (auto* t = dynamic_cast<Band*>(&Template)) NavigationBar = t->NavigationBar;
}

// The panels are searched for after the inherited loading step. A band may hold either panel, both
// or neither; with both, fNavigationPanel ends up pointing to "__HNavigationPanel", which is
// handled last.
void Band::Loaded() {
  TWebControl::Loaded();
  if (TWebControl* panel = ControlByName("__NavigationPanel")) BuildNavigatorBar(panel);
  if (TWebControl* panel = ControlByName("__HNavigationPanel")) BuildNavigatorBar(panel);
}

// The builder lives only for this call. The panel is remembered even when the bar's settings make
// it invisible and nothing was added to it.
void Band::BuildNavigatorBar(TWebControl* APanel) {
  TNavigationBarBuilder builder(NavigationBar, GetThemeName());
  builder.RebuildNavigationBar(*this, APanel);
  fNavigationPanel = APanel;
}

// Parses the setting anew on each call, so a changed NavigationBar takes effect at once.
bool Band::DisplaysRecordCount() {
  return TNavigationBarBuilder(NavigationBar, GetThemeName()).NeedsExactRecordCount();
}

// Reports 0 for bands other than btDetail when the request carries CE=True. RenderHTML reads this
// height and turns 0 into display:none, so such bands disappear from the page. The checks run from
// document to server to request because each pointer can be null.
int32_t Band::GetProperty_Height() {
  if (Kind != btDetail && WebDocument && WebDocument->HTTPServer && WebDocument->HTTPServer->Request &&
      SameText(WebDocument->HTTPServer->Request->GetURLParameterValue("CE"), "True"))
    return 0;
  return TAbstractWebBand::GetProperty_Height();
}

std::unique_ptr<TWebControlBackground> Band::CreateControlBackground() {
  return std::make_unique<BandBackground>(this);
}

// Relative positioning makes the band the reference for absolutely positioned elements inside it,
// and the auto side margins centre it.
std::string Band::GetCtrlHTMLPostionStyle() {
  return fHorizontalPlacement == hpCentre ? "position:relative;margin:0 auto;padding:0px;"
                                          : "position:relative;margin:0px;padding:0px;";
}

// In a multi-column document, bands other than the two detail kinds span the columns: a width of
// 300 with 3 columns becomes 900. The product is made in 64 bits to avoid overflow. Detail bands
// keep the width of one column.
std::string Band::GetCtrlHTMLSizeStyle() {
  if (WebDocument && WebDocument->IsMultiColumn() && Kind != btDetail && Kind != btDetailEditable)
    return "width:" + GetCoordStr(int64_t(GetProperty_htmlWidth()) * WebDocument->GetProperty_ColumnCount()) +
           ";height:" + GetCoordStr(GetProperty_htmlHeight()) + ";";
  return TAbstractWebBand::GetCtrlHTMLSizeStyle();
}

// Tells whether detail bands are floated so that they stand side by side. Horizontal layouts need
// several columns for this, while the flow layout needs one of the two continuous view modes.
bool Band::NeedsFlow() {
  if (Kind != btDetail || !WebDocument) return false;
  const TContentLayout layout = WebDocument->GetProperty_ContentLayout();
  const TPageViewMode mode = WebDocument->GetProperty_ViewMode();
  if ((layout == clHorizontal || layout == clHorizontalFixed) && WebDocument->IsMultiColumn()) return true;
  return layout == clFlow && (mode == vmContinuous || mode == vmContinuousEditable);
}

// Tells whether the band must start below earlier floats. In a horizontal layout with 3 columns,
// the detail band of column 1 clears and opens a new row, and those of columns 2 and 3 float
// beside it. Bands of other kinds clear so that they do not slide up next to floated details.
bool Band::NeedsClear() {
  if (!WebDocument) return false;
  const TContentLayout layout = WebDocument->GetProperty_ContentLayout();
  const TPageViewMode mode = WebDocument->GetProperty_ViewMode();
  switch (layout) {
    case clHorizontal:
    case clHorizontalFixed:
      return Kind != btDetail || (WebDocument->IsMultiColumn() && WebDocument->GetProperty_CurrentColumn() == 1);
    case clVertical:
    case clVerticalFixed:
      return WebDocument->IsMultiColumn() && Kind != btDetail;
    case clFlow:
      return (mode == vmContinuous || mode == vmContinuousEditable) && Kind != btDetail;
  }
  return false;
}

// Writes the fields of the detail recordset's current record as hidden inputs, one per field.
// Nothing is written without a document, a data source or a recordset, or when the document is
// marked as having no JavaScript.
void Band::WriteHiddenFields(THTMLCanvas& Canvas) {
  TWebDocument* doc = WebDocument;
  if (!doc || doc->NoJavaScript || doc->DataSource.empty() || !doc->DetailRecordSet) return;
  TAnyDBRecordset& rs = *doc->DetailRecordSet;
  for (int i = 0; i < rs.FieldCount(); ++i) {
    TAnyDBField* field = rs.Fields(i);
    std::string value;
    // The date and time types are tested first and written in XML form, so they never reach the
    // field info lookup.
    if (field->IsTimeStamp()) {
      value = DateTimeToXML(field->AsDateTime());
    } else if (field->IsTime()) {
      value = TimeToXML(field->AsDateTime());
    } else if (field->IsDate()) {
      value = DateToXML(field->AsDateTime());
    } else {
      TDBFieldInfo* info = GetDBFieldInfoEx(doc->DataSource, field->Name, false);
      // This is a range test on the enum, so it depends on the order of the values between gdtBlob
      // and gdtLinkedDocument. For those types the input carries an address instead of the
      // content. A field without info is treated as plain text.
      if (info && info->DataType >= gdtBlob && info->DataType <= gdtLinkedDocument) {
        value = field->AsURL(info, false, false);
      } else {
        value = field->AsString();
        // An empty numeric field is sent as 0, so the input holds a number.
        if (value.empty() && field->IsNumeric()) value = "0";
      }
    }
    // Every value, the blob's address included, is escaped once here.
    Canvas.WritelnString("<input " + GetCtrlIDExt(field->Name) + " type=\"hidden\" value=\"" + HTMLEscape(value) +
                         "\"/>");
  }
}

// Called once to open the band and once with cdEndDraw to close it. The opening call writes an
// outer div for visibility, float and clear, an inner div with the band's own style, and a third
// one for the horizontal flow layout. The layout must not change between the calls, or the closing
// tags no longer match.
bool Band::RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) {
  const bool horzFlow = GetProperty_Layout() == lHorzFlow;
  if (Flag == cdEndDraw) {
    if (horzFlow) Canvas.WritelnString("</div>");
    Canvas.WritelnString("</div></div>");
    return true;
  }
  std::string outer;
  if (GetProperty_Height() == 0) outer = "display:none;";
  // In the continuous editable view the hidden fields go out ahead of the band's own div; past the
  // end of the document the band is hidden and no fields are written.
  if (WebDocument && Kind == btDetail && WebDocument->GetProperty_ViewMode() == vmContinuousEditable) {
    if (EndOfDocument)
      outer = "display:none;";
    else
      WriteHiddenFields(Canvas);
  }
  // Assigned rather than appended, so display:none appears once even if the height was already 0.
  if (Kind == btDetailEditable) outer = "display:none;";
  if (NeedsFlow()) outer += "float:left;";
  if (NeedsClear()) outer += "clear:both;";
  if (!outer.empty()) outer = " style=\"" + outer + "\"";
  Canvas.WriteString("<div" + outer + ">");
  Canvas.WritelnString("<div " + GetCtrlID() + GetCtrlHTMLStyle() + GetCtrlHTMLHint() + ">");
  RenderBackgroundHTML(Canvas);
  if (horzFlow) {
    // The flow area is at least 4096 pixels wide, so its content wraps there and not at the edge
    // of the band. A band of 800 pixels gets 4096, one of 5000 keeps 5000.
    const int32_t inner = std::max<int32_t>(GetCoordIntInPixel(GetProperty_Width()), 4096);
    Canvas.WritelnString("<div " + GetCtrlIDExt("Flow") + " style=\"position:relative;width:" + ToPx(inner) +
                         ";height:100%\">");
  }
  return true;
}

// Unlike a container, a band draws no text, so no font is set, and a band of zero height is
// skipped and reported as not drawn.
bool Band::RenderPDF(TPDFCanvas& Canvas) {
  if (Canvas.IsOutsideClipRect(*this) || !fVisible || GetProperty_dynHeight() == 0) return false;
  Canvas.RectangleExt(GetProperty_dynLeft(), GetProperty_dynTop(), GetProperty_dynWidth(), GetProperty_dynHeight(),
                      GetProperty_BorderStyle(), GetProperty_BorderSides(), GetProperty_BorderWidth(),
                      GetProperty_BorderColor(), GetProperty_Color(), std::string(), taLeftJustify, vaTopJustify,
                      false, false);
  return true;
}

// ---------------------------------------------------------------------------------------
// The record navigator bar.

namespace {

constexpr int32_t crHandPoint = -21;
constexpr int32_t crDefault = 0;

// Chooses what lies on top of a button image: nothing, a text label or an edit box.
enum TCounterKind { ckNone, ckLabel, ckEdit };

// Name is compared with the entries of the Buttons setting without regard to case; Cursor is for
// the image, and Hint is shared by the image and its counter control.
struct TNavButton {
  const char* Name;
  const char* Hint;
  TCounterKind Counter;
  int32_t Cursor;
};

// The row order has no effect on the bar, whose order comes from the Buttons setting. A name not
// listed here still gets an image, with the hand cursor, no hint and no counter. A new counter
// button also needs its name in ButtonWidth, which keeps a list of its own.
constexpr TNavButton cNavButtons[] = {
    {"CurrentRecord", "Current Record", ckEdit, crDefault},
    {"RecordCount", "Record Count", ckLabel, crDefault},
    {"FirstRecord", "First Record", ckNone, crHandPoint},
    {"PreviousRecord", "Previous Record", ckNone, crHandPoint},
    {"NextRecord", "Next Record", ckNone, crHandPoint},
    {"LastRecord", "Last Record", ckNone, crHandPoint},
    {"Separator", "Separator", ckNone, crDefault},
    {"FirstPage", "First Page", ckNone, crHandPoint},
    {"PreviousPage", "Previous Page", ckNone, crHandPoint},
    {"CurrentPage", "Current Page", ckEdit, crDefault},
    {"NextPage", "Next Page", ckNone, crHandPoint},
    {"LastPage", "Last Page", ckNone, crHandPoint},
    {"PageCount", "Page Count", ckLabel, crDefault},
    {"Refresh", "Refresh", ckNone, crHandPoint},
    {"Submit", "Submit", ckNone, crHandPoint},
    {"NewRecord", "New Record", ckNone, crHandPoint},
    {"DeleteRecord", "Delete Record", ckNone, crHandPoint},
    {"EditRecord", "Edit Record", ckNone, crHandPoint},
    {"Cancel", "Cancel Edit/Clear Filter", ckNone, crHandPoint},
    {"Menu", "Define/Apply Filter", ckNone, crHandPoint},
};

const TNavButton* FindNavButton(std::string_view AName) {
  for (const TNavButton& b : cNavButtons)
    if (SameText(b.Name, AName)) return &b;
  return nullptr;
}

// Any other text, such as "1" or "yes", counts as false.
bool SettingToBool(std::string_view V) { return SameText(V, "true"); }

TAlignment SettingToAlignment(std::string_view V) {
  if (SameText(V, "taCenter")) return taCenter;
  if (SameText(V, "taRightJustify")) return taRightJustify;
  if (SameText(V, "taJustify")) return taJustify;
  return taLeftJustify;
}

// The names bbs3D and bbsFlat are accepted as aliases of the inset and single styles. Unknown
// names give bsNone, which also drops the border offset when the bar is laid out.
TBorderStyle SettingToBorderStyle(std::string_view V) {
  static constexpr std::pair<std::string_view, TBorderStyle> styles[] = {
      {"bsNone", bsNone},   {"bsDotted", bsDotted}, {"bsDashed", bsDashed}, {"bsSingle", bsSingle},
      {"bsInSet", bsInSet}, {"bsOutSet", bsOutSet}, {"bbs3D", bsInSet},     {"bbsFlat", bsSingle},
  };
  for (const auto& [name, style] : styles)
    if (SameText(V, name)) return style;
  return bsNone;
}

// Looks for the words anywhere in the text, so "bold,italic" sets both flags whatever the
// separator. The search is case-sensitive: "Bold" sets nothing.
TFontStyles SettingToFontStyle(std::string_view V) {
  TFontStyles r = 0;
  if (V.find("bold") != std::string_view::npos) r |= fsBold;
  if (V.find("italic") != std::string_view::npos) r |= fsItalic;
  if (V.find("underline") != std::string_view::npos) r |= fsUnderline;
  if (V.find("strikeout") != std::string_view::npos) r |= fsStrikeOut;
  return r;
}

// A control of a class registered with the factory under `AClassName`, made as a child of
// `AParent`; nullptr when the class is not registered.
TWebControl* MakeRegisteredControl(std::string_view AClassName, TWebControl* AParent, const std::string& AName) {
  TWebControlInfo* info = WebControlFactory().GetWebControlInfo(AClassName);
  if (!info || !info->CtrlClass) return nullptr;
  return TWebControl::CreateControl(info->CtrlClass, AParent, AName);
}

}  // namespace

// The lengths get their defaults first and the settings text is parsed afterwards, so an entry in
// the text overrides its default.
TNavigationBarBuilder::TNavigationBarBuilder(const std::string& ASettings, const std::string& AThemeName)
    : fThemeName(AThemeName),
      fSpacing(Pixel(5)),
      fMargin(Pixel(2)),
      fOffset(Pixel(2)),
      fBorderWidth(Pixel(1)) {
  SetProperty_String(ASettings);
}

// Reads entries of the form key:value separated by semicolons.
// "Spacing:8;Buttons:FirstPage,NextPage" sets the spacing and then the button list. Keys ignore
// case, unknown keys are passed over, and a key given twice keeps its last value.
void TNavigationBarBuilder::SetProperty_String(const std::string& ASettings) {
  std::string_view rest = ASettings;
  try {
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      const std::string_view entry = rest.substr(0, semi);
      // The rest becomes empty after the last entry, with or without a closing semicolon, and that
      // ends the loop.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // The entry is split at its first colon, so a value may contain further colons but no
      // semicolon.
      const size_t colon = entry.find(':');
      if (entry.empty() || colon == std::string_view::npos) continue;
      const std::string_view key = entry.substr(0, colon);
      const std::string value(entry.substr(colon + 1));
      if (SameText(key, "visible"))
        fVisible = SettingToBool(value);
      else if (SameText(key, "ParentColor"))
        fParentColor = SettingToBool(value);
      else if (SameText(key, "SmallImages"))
        fSmallImages = SettingToBool(value);
      else if (SameText(key, "AutoFont"))
        fAutoFont = SettingToBool(value);
      else if (SameText(key, "Alignment"))
        fAlignment = SettingToAlignment(value);
      else if (SameText(key, "Spacing"))
        fSpacing = GetCoordFromPixelStr(value);
      else if (SameText(key, "Margin"))
        fMargin = GetCoordFromPixelStr(value);
      else if (SameText(key, "Offset"))
        fOffset = GetCoordFromPixelStr(value);
      else if (SameText(key, "BorderWidth"))
        fBorderWidth = GetCoordFromPixelStr(value);
      else if (SameText(key, "BorderStyle"))
        fBorderStyle = SettingToBorderStyle(value);
      else if (SameText(key, "Color"))
        fColorString = value;
      else if (SameText(key, "BorderColor"))
        fBorderColorString = value;
      else if (SameText(key, "FontColor"))
        fFontColorString = value;
      else if (SameText(key, "Buttons"))
        fButtons = value;
      else if (SameText(key, "ButtonStyle"))
        fButtonStyle = value;
      else if (SameText(key, "FontName"))
        fFontName = value;
      else if (SameText(key, "FontSize"))
        fFontSize = StrToIntDef(value, fFontSize);
      else if (SameText(key, "FontStyle"))
        fFontStyle = SettingToFontStyle(value);
    }
  } catch (const std::exception&) {
    // The entries applied so far stay.
  }
}

int32_t TNavigationBarBuilder::ButtonHeight() const { return Pixel(fSmallImages ? 20 : 28); }

// Space is a narrow gap, the four counter buttons are wide enough for a number, and other buttons
// are as wide as they are high.
int32_t TNavigationBarBuilder::ButtonWidth(std::string_view AButtonName) const {
  if (SameText(AButtonName, "Space")) return Pixel(5);
  if (SameText(AButtonName, "CurrentRecord") || SameText(AButtonName, "CurrentPage") ||
      SameText(AButtonName, "RecordCount") || SameText(AButtonName, "PageCount"))
    return Pixel(fSmallImages ? 44 : 60);
  return ButtonHeight();
}

// Turns a setting into a colour number. A themed value found in the theme but not numeric gives
// clNone, not ADefault. If the theme has no such value, the text itself is tried as a number and
// ADefault is the last resort.
int32_t TNavigationBarBuilder::ResolveColor(const std::string& AText, int32_t ADefault) const {
  int value = 0;
  if (Theme_IsThemedValue(AText)) {
    std::string themed;
    if (Theme_GetThemedValue(fThemeName, AText, themed)) return TryStrToInt(Trim(themed), value) ? value : clNone;
  }
  return TryStrToInt(Trim(AText), value) ? value : ADefault;
}

// Drops the leading # so that the colour can be part of a file name.
std::string TNavigationBarBuilder::GetColorID(int32_t AColor) {
  const std::string hex = ColorToHtmlHex(AColor);
  return !hex.empty() && hex[0] == '#' ? hex.substr(1) : hex;
}

// The name joins size, button, style and colour: a small NextPage button with style Flat and
// colour FFFFFF gives SNextPage_Flat_FFFFFF.png. Space has no picture and yields an empty name.
std::string TNavigationBarBuilder::ImageFileName(std::string_view AButtonName) const {
  if (SameText(AButtonName, "Space")) return {};
  return ChangeFileExt(std::string(fSmallImages ? "S" : "L") + std::string(AButtonName) + "_" + fButtonStyle + "_" +
                           GetColorID(GetColor()),
                       ".png");
}

// The theme's own picture is used only if the catalog holds it; otherwise the path falls back to
// the common Images folder.
std::string TNavigationBarBuilder::ImagePath(const std::string& AFileName) const {
  if (AFileName.empty()) return {};
  if (!fThemeName.empty()) {
    const std::string themed = fThemeName + "/" + AFileName;
    if (Catalog().GetProperty_ResourceData(themed)) return themed;
  }
  return "Images/" + AFileName;
}

// Tells whether the bar shows or jumps to something that depends on the total number of records. A
// hidden bar does not need it.
bool TNavigationBarBuilder::NeedsExactRecordCount() const {
  if (!fVisible) return false;
  const std::string buttons = UpperCase(fButtons);
  // These names must be in upper case because the button list is converted before the search.
  for (const char* name : {"RECORDCOUNT", "PAGECOUNT", "LASTPAGE", "LASTRECORD"})
    if (buttons.find(name) != std::string::npos) return true;
  return false;
}

std::string TNavigationBarBuilder::ButtonHint(std::string_view AButtonName) {
  const TNavButton* b = FindNavButton(AButtonName);
  return b ? b->Hint : std::string();
}

// Creates the controls of the bar as children of APanel, from left to right in the order of the
// Buttons setting. It extends the panel's name and adds controls without removing earlier ones, so
// it counts on one run per panel. An invisible bar leaves the panel untouched.
void TNavigationBarBuilder::RebuildNavigationBar(TWebControl& ABand, TWebControl* APanel) {
  if (!fVisible || !APanel) return;
  std::vector<std::string> names;
  {
    std::string_view rest = fButtons;
    while (true) {
      const size_t comma = rest.find(',');
      names.push_back(Trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  // The border width moves the buttons inwards only when a border style is set.
  const int32_t borderOffset = fBorderStyle != bsNone ? fBorderWidth : 0;
  if (ABand.WebDocument) APanel->fFont->Assign(*ABand.WebDocument->fFont);
  TWebControl* panelParent = APanel->Parent;
  // The name of the document holding the panel's parent is put before the panel's and the buttons'
  // names, which sets them apart from those of other documents on the page.
  const std::string prefix = panelParent && panelParent->WebDocument ? panelParent->WebDocument->Name : std::string();
  APanel->Name = prefix + APanel->Name;
  const std::string size = fSmallImages ? "S" : "L";
  // Separate markers keep the names in the footer bar distinct from those in a bar on another
  // band.
  const std::string marker = SameText(ABand.Name, "DocumentFooter") ? "__F" : "__H";
  const int32_t top = fMargin + borderOffset;
  const int32_t height = ButtonHeight();
  int32_t x = fMargin + borderOffset;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const int32_t width = ButtonWidth(name);
    const std::string image = ImageFileName(name);
    if (!SameText(name, "Space")) {
      // A button listed more than once needs a unique name, so repeats are numbered: three
      // Separator entries become Separator, Separator1 and Separator2.
      int earlier = 0;
      for (size_t k = 0; k < i; ++k)
        if (SameText(names[k], name)) ++earlier;
      const std::string unique = earlier == 0 ? name : name + std::to_string(earlier);
      const std::string base = prefix + marker;
      const TNavButton* button = FindNavButton(name);
      const std::string hint = button ? button->Hint : std::string();

      // With document Orders, a header band and small images, NextPage is named
      // Orders__HImgSNextPage. The image is made as a child of APanel and is not deleted here.
      auto* img = new NavImage(APanel, base + "Img" + size + unique);
      img->fCursor = button ? button->Cursor : crHandPoint;
      img->ResourceID = image;
      img->fPicture = ImagePath(image);
      img->fHint = hint;
      img->SetBounds(x, top, width, height);
      // These two calls come after the picture, hint and bounds are set, so they work on the
      // finished image.
      img->LoadedFromResources();
      img->Loaded();

      const TCounterKind counter = button ? button->Counter : ckNone;
      if (counter != ckNone) {
        const bool label = counter == ckLabel;
        const int32_t k = Pixel(fSmallImages ? 3 : (label ? 5 : 4));
        TWebControl* c =
            MakeRegisteredControl(label ? "TextLabel" : "TextEdit", APanel, base + (label ? "Lbl" : "Edt") + size + unique);
        // Without a registered control class the button keeps its image and just lacks the
        // counter.
        if (c) {
          c->SetProperty_Caption("0");
          c->fHint = hint;
          if (label) {
            c->fAlignment = taCenter;
            c->SetProperty_Transparent(true);
            c->SetBorder(bsNone, 0, 0, cAllBorderSides);
          } else {
            // A label is always transparent, whereas an edit box takes the bar's colour unless the
            // parent's colour is to show through.
            if (fParentColor)
              c->SetProperty_Transparent(true);
            else
              c->SetProperty_Color(GetColor());
            c->SetBorder(bsNone, 0, GetBorderColor(), cAllBorderSides);
          }
          c->SetFont(fFontName, fFontSize, fFontStyle, GetFontColor());
          // Centres the counter on its image. For a large edit button, 60 by 28 pixels with k = 4,
          // the box is 48 by 20 and starts 6 to the right and 4 down.
          c->SetBounds(x + Pixel(6), top + k, width - Pixel(12), height - 2 * k);
        }
      }
    }
    // Space entries advance the position too. With small images, margin 2, spacing 5 and no
    // border, the list FirstPage,Space,CurrentPage puts FirstPage at 2, the gap at 27 and
    // CurrentPage at 37.
    x += width + fSpacing;
  }
}

// ---------------------------------------------------------------------------------------
// Registration.

void RegisterStdContainers() {
  // Band is registered with no category bits, while Container belongs to both the form and the
  // report category.
  WebControlFactory().RegisterWebControl(Band::StaticClassInfo(), 0);
  WebControlFactory().RegisterWebControl(Container::StaticClassInfo(),
                                         WebControlCategory(ccForm) | WebControlCategory(ccReport));
}

}  // namespace quarn
