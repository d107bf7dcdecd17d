/*
 * Defines the push button, check box and option button controls and writes them as HTML, the check
 * box also as PDF. A Button is a transparent input laid over its background, and its position,
 * size and margins are derived from the offsets kept in ButtonBackground. Check boxes and option
 * buttons share TWebBooleanCtrl, whose head and tail methods build a two-cell table around the
 * input; the derived class writes the attributes between the two calls. RegisterStdButtons makes
 * the controls known to the factory and says whether each may be used in forms or also in reports.
 */
#include "documents/StdButtons.h"

#include "base/CommonUtils.h"
#include "base/TextForms.h"
#include "data/SystemDatabase.h"
#include "documents/DeviceGraphics.h"
#include "documents/PDFCanvas.h"
#include "documents/StdEdits.h"
#include "documents/WebCanvas.h"
#include "documents/WebContainers.h"
#include "documents/WebDocumentUtils.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"

namespace quarn {

QUARN_DEFINE_CLASS(ButtonBackground, TWebControlBackground,
                   QMemberAs(ButtonBackground, fOffsetLeft, "OffsetLeft"),
                   QMemberAs(ButtonBackground, fOffsetTop, "OffsetTop"),
                   QMemberAs(ButtonBackground, fOffsetRight, "OffsetRight"),
                   QMemberAs(ButtonBackground, fOffsetBottom, "OffsetBottom"))
QUARN_DEFINE_CLASS(Button, TWebControl, QMemberAs(Button, fDefault, "Default"))
QUARN_DEFINE_CLASS(ButtonPart, Button)
QUARN_DEFINE_CLASS(TWebBooleanCtrl, TWebControl, QMemberAs(TWebBooleanCtrl, fChecked, "Checked"))
QUARN_DEFINE_CLASS(CheckBox, TWebBooleanCtrl)
QUARN_DEFINE_CLASS(OptionButton, TWebBooleanCtrl)

namespace {

// A style attribute: escaped only when the text holds a character that needs it.
std::string StyleAttribute(const std::string& AStyle) { return " style=\"" + HTMLAttributeEscape(AStyle) + "\" "; }

// CtrlStyles is a bit set; CtrlStyle turns the enum value into its bit.
bool Has(const TWebControl& C, TCtrlStyle S) { return (C.CtrlStyles & CtrlStyle(S)) != 0; }

}  // namespace

// ---------------------------------------------------------------------------------------
// ButtonBackground.

void ButtonBackground::Assign(const TWebControlBackground& Source) {
  TWebControlBackground::Assign(Source);
  // The source may be another kind of background. It has no offsets then, and the present ones
  // stay.
  if (const auto* b = dynamic_cast<const ButtonBackground*>(&Source)) {
    fOffsetLeft = b->fOffsetLeft;
    fOffsetTop = b->fOffsetTop;
    fOffsetRight = b->fOffsetRight;
    fOffsetBottom = b->fOffsetBottom;
  }
}

void ButtonBackground::InitFromTemplate(const TWebControlBackground& Template) {
  TWebControlBackground::InitFromTemplate(Template);
  if (const auto* b = dynamic_cast<const ButtonBackground*>(&Template)) {
    fOffsetLeft = b->fOffsetLeft;
    fOffsetTop = b->fOffsetTop;
    fOffsetRight = b->fOffsetRight;
    fOffsetBottom = b->fOffsetBottom;
  }
}

// ---------------------------------------------------------------------------------------
// Button.

Button::Button() { CtrlStyles |= CtrlStyle(csTextAlign) | CtrlStyle(csBackgroundImg); }

Button::Button(TWebControl* AParent, std::string AName) : Button() { AttachTo(AParent, std::move(AName)); }

void Button::InitFromTemplate(TWebControl& Template) {
  TWebControl::InitFromTemplate(Template);
  if (auto* t = dynamic_cast<Button*>(&Template)) fDefault = t->fDefault;
}

void Button::Loaded() {
  TWebControl::Loaded();
  // An inset border would make the button look pressed, so a loaded one is turned to outset. This
  // runs after the base has finished loading.
  if (GetProperty_BorderStyle() == bsInSet) SetProperty_BorderStyle(bsOutSet);
}

// GetOffsets finds offsets only in a background of this class; with another class the button falls
// back to the default offsets.
std::unique_ptr<TWebControlBackground> Button::CreateControlBackground() {
  return std::make_unique<ButtonBackground>(this);
}

std::string Button::GetProperty_DBValue() { return PlainFieldText(*this); }

TButtonOffsets Button::GetOffsets() {
  TButtonOffsets o;
  if (!Has(*this, csBackgroundImg)) return o;
  // The cast also yields null for a missing background, so the default offsets are returned in
  // that case too.
  if (const auto* b = dynamic_cast<const ButtonBackground*>(FControlBackground.get())) {
    o.Left = b->fOffsetLeft;
    o.Top = b->fOffsetTop;
    o.Right = b->fOffsetRight;
    o.Bottom = b->fOffsetBottom;
  }
  return o;
}

// Used when the content sets the size. The offsets are added to the padding here because no
// position or size style carries them: padding 3 and offset 5 on the left give 8.
std::string Button::GetCtrlInnerMarginStyle() {
  const TButtonOffsets o = GetOffsets();
  const std::string s = GetPaddingOrMarginStr(fPadding->FLeft + o.Left, fPadding->FTop + o.Top,
                                               fPadding->FRight + o.Right, fPadding->FBottom + o.Bottom);
  // A zero margin is written out, since browsers may give inputs a margin of their own.
  return s.empty() ? std::string("margin:0px;") : "margin:" + s + ";";
}

// Used with a fixed size. The offsets are left out because the position and size styles already
// account for them.
std::string Button::GetCtrlInnerPaddingStyle() {
  const std::string s = GetPaddingOrMarginStr(fPadding->FLeft, fPadding->FTop, fPadding->FRight, fPadding->FBottom);
  return s.empty() ? std::string("padding:0px;") : "padding:" + s + ";";
}

std::string Button::GetCtrlInnerHTMLPositionStyle() {
  const TButtonOffsets o = GetOffsets();
  return "left:" + ToPx(o.Left) + ";top:" + ToPx(o.Top) + ";";
}

std::string Button::GetCtrlInnerHTMLSizeStyle() {
  if (IsSizeDefinedByContent()) return {};
  const TButtonOffsets o = GetOffsets();
  // The input starts at the left and top offsets and shrinks by both offsets of each axis, so it
  // also ends short of the right and bottom edges. The sums are made in 64 bits, so two large
  // offsets cannot overflow.
  return "width:" + GetCoordStr(int64_t(GetProperty_htmlWidth()) - Pixel(int64_t(o.Left) + o.Right)) +
         ";height:" + GetCoordStr(int64_t(GetProperty_htmlHeight()) - Pixel(int64_t(o.Top) + o.Bottom)) + ";";
}

// Both layouts remove the input's own border, background and native look, so that what lies behind
// it shows through. They differ in how the offsets are applied: as margins in the first, as
// position and size in the second.
std::string Button::ButtonInnerStyle() {
  std::string style;
  if (IsSizeDefinedByContent()) {
    style = "position:relative;float:left;border:none;background:transparent;outline:none;-webkit-appearance:none;";
    style += GetCtrlInnerMarginStyle();
  } else {
    // An absolute position counts from the nearest positioned ancestor, so the element around the
    // input must be positioned for the offsets to hold.
    style = "position:absolute;border:none;background:transparent;outline:none;-webkit-appearance:none;";
    style += GetCtrlInnerHTMLPositionStyle();
    style += GetCtrlInnerHTMLSizeStyle();
    style += GetCtrlInnerPaddingStyle();
  }
  // Each further part is written only if the control carries the matching style bit.
  if (Has(*this, csFont)) style += GetCtrlHTMLFontStyle();
  if (Has(*this, csOverflow)) style += GetCtrlHTMLOverflowStyle();
  if (Has(*this, csCursor)) style += GetCtrlHTMLCursorStyle();
  if (Has(*this, csTextAlign)) style += GetCtrlHTMLTextAlignStyle();
  if (Has(*this, csWordWrap)) style += GetCtrlHTMLWordWrapStyle();
  return StyleAttribute(style);
}

void Button::RenderControlHTML(THTMLCanvas& Canvas) {
  std::string value;
  // With an effect text in use the input gets an empty value. The background is read without a
  // null check, so a control with csBackgroundImg must have one by the time it is rendered.
  if (!(Has(*this, csBackgroundImg) && FControlBackground->GetProperty_UseEffectText())) value = GetDisplayValue();
  std::string line = "<input ";
  line += GetCtrlIDExt("Button");
  line += " tabindex=\"" + std::to_string(fTabOrder) + "\"";
  line += ButtonInnerStyle();
  line += GetCtrlEnabledState();
  line += " type=\"";
  // A submit input sends its form without script, and Enter in a field can trigger it; a plain
  // button does nothing by itself.
  line += fDefault ? "submit" : "button";
  // The caption is text, never markup: escaped once here.
  line += "\" value=\"" + HTMLEscape(value) + "\" ";
  line += GetCtrlHTMLHint();
  line += "/>";
  Canvas.WritelnString(line);
}

// ---------------------------------------------------------------------------------------
// ButtonPart.

std::string ButtonPart::GetCtrlEnabledState() {
  // The state follows the parent, not the part's own fEnabled. A part without a parent is enabled.
  return (Parent && !Parent->fEnabled) ? std::string(" disabled=\"disabled\"") : std::string();
}

// ---------------------------------------------------------------------------------------
// Check boxes and option buttons.

bool TWebBooleanCtrl::GetProperty_Checked() {
  // A bound field takes precedence over fChecked, which then keeps its designed value.
  if (IsVariant && DBField) return DBField->AsBoolean();
  return fChecked;
}

void TWebBooleanCtrl::InitFromTemplate(TWebControl& Template) {
  TWebControl::InitFromTemplate(Template);
  if (auto* t = dynamic_cast<TWebBooleanCtrl*>(&Template)) fChecked = t->fChecked;
}

namespace {

// The caption cell's style: the control's height, and scrolling when it can scroll.
THtmlStyler CaptionStyler(TWebControl& C) {
  THtmlStyler styler;
  styler.AddString("height", GetCoordStr(C.GetProperty_htmlHeight()));
  styler.AddString("overflow", C.GetProperty_CanGrow() == Scroll ? "auto" : "hidden");
  return styler;
}

}  // namespace

// Returns with the input tag still open. The caller adds the type, checked and enabled attributes,
// closes the tag and its cell, and then appends BooleanCtrlTableTail, which adds the caption cell
// and closes the row and table.
std::string TWebBooleanCtrl::BooleanCtrlTableHead(const char* ARowTag, const char* ACellHead,
                                                  std::string_view AIDSuffix) {
  std::string line = "<table cellspacing=\"0\" cellpadding=\"0\" ";
  line += GetCtrlID();
  line += ' ';
  line += GetCtrlHTMLStyle();
  line += GetCtrlHTMLHint();
  line += '>';
  line += ARowTag;
  line += ACellHead;
  // ACellHead must end inside an open tabindex attribute: the number and the closing quote are
  // supplied here.
  line += std::to_string(fTabOrder) + "\" ";
  line += GetCtrlIDExt(AIDSuffix);
  line += " style=\"position:relative;left:-2px;top:-2px\"";
  return line;
}

std::string TWebBooleanCtrl::BooleanCtrlTableTail() {
  std::string line = "<td><span ";
  line += GetCtrlIDExt("CAP");
  line += CaptionStyler(*this).Get();
  line += '>';
  // The caption is the template author's markup.
  line += ReplaceLineBreaksWithBR(GetProperty_Caption());
  line += "</span></td></tr></table>";
  return line;
}

CheckBox::CheckBox() { fTransparent = true; }
CheckBox::CheckBox(TWebControl* AParent, std::string AName) : CheckBox() { AttachTo(AParent, std::move(AName)); }

bool CheckBox::RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) {
  // The control is written whole at the begin phase. Other phases report success without output,
  // so it does not appear twice.
  if (Flag != cdBeginDraw) return true;
  std::string line =
      BooleanCtrlTableHead("<tr valign=\"top\" >", "<td style=\"width:14px;\"><input tabindex=\"", "CBX");
  line += " type=\"checkbox\" ";
  if (GetProperty_Checked()) line += "checked=\"checked\"";
  line += GetCtrlEnabledState();
  line += " /></td>";
  line += BooleanCtrlTableTail();
  Canvas.WritelnString(line);
  return true;
}

bool CheckBox::RenderPDF(TPDFCanvas& Canvas) {
  // A hidden or clipped control counts as handled, so the result is still true.
  if (Canvas.IsOutsideClipRect(*this) || !fVisible) return true;
  const int32_t height = GetProperty_dynHeight();
  if (height == 0) return true;
  const int32_t left = GetProperty_dynLeft(), top = GetProperty_dynTop();
  // The bitmap is chosen by state. If the resource is missing or its graphic is empty, only the
  // box is left out; frame and caption are still drawn.
  if (const TResourceData* res =
          Catalog().GetProperty_ResourceData(GetProperty_Checked() ? "CheckBoxChecked.bmp" : "CheckBoxUnchecked.bmp")) {
    TDeviceGraphic graphic;
    graphic.LoadFromBytes(res->View(), "bmp");
    // Both horizontal edges are counted back from left, so the box stands before the control's own
    // rectangle. Vertically it is centered: a control height of 1000 and a box height of 400 would
    // give top + 300 to top + 700.
    if (!graphic.IsGraphicEmpty())
      Canvas.StretchDraw(left - cCheckBoxOffset, top + (height - cCheckBoxHeight) / 2, left - 1900,
                         top + (height + cCheckBoxHeight) / 2, &graphic);
  }
  // The font is set first because the next call draws the caption along with the frame. A
  // transparent control passes clNone in place of its color.
  Canvas.SetFontStyle(*this);
  Canvas.RectangleExt(left, top, GetProperty_dynWidth(), height, GetProperty_BorderStyle(), GetProperty_BorderSides(),
                      GetProperty_BorderWidth(), GetProperty_BorderColor(),
                      GetProperty_Transparent() ? clNone : GetProperty_Color(), GetProperty_Caption(), fAlignment,
                      vaCenterJustify, fWordWrap, false);
  return true;
}

OptionButton::OptionButton() { fTransparent = true; }
OptionButton::OptionButton(TWebControl* AParent, std::string AName) : OptionButton() {
  AttachTo(AParent, std::move(AName));
}

std::string OptionButton::GetGroupName() {
  std::string name = WebDocument ? WebDocument->InstanceName : std::string();
  name += '_';
  if (Parent) name += Parent->Name;
  name += '_';
  name += std::to_string(OwnerBand ? OwnerBand->ProcessedLineNo : 0);
  return name;
}

bool OptionButton::RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) {
  if (Flag != cdBeginDraw) return true;
  std::string line = BooleanCtrlTableHead("<tr valign=\"top\">", "<td width=\"14px\"><input tabindex=\"", "RDB");
  // The name is built from document and control names, so it is escaped for the attribute.
  line += " name=\"" + HTMLAttributeEscape(GetGroupName()) + "\" type=\"radio\" ";
  if (GetProperty_Checked()) line += "checked=\"checked\"";
  line += GetCtrlEnabledState();
  line += " /></td>";
  line += BooleanCtrlTableTail();
  Canvas.WritelnString(line);
  return true;
}

// Button is offered for forms only, the other two for forms and reports. ButtonPart and
// TWebBooleanCtrl have class information but are not registered here.
void RegisterStdButtons() {
  TWebControlFactory& f = WebControlFactory();
  const TWebControlCategory form = WebControlCategory(ccForm);
  const TWebControlCategory both = WebControlCategory(ccForm) | WebControlCategory(ccReport);
  f.RegisterWebControl(Button::StaticClassInfo(), form);
  f.RegisterWebControl(CheckBox::StaticClassInfo(), both);
  f.RegisterWebControl(OptionButton::StaticClassInfo(), both);
}

}  // namespace quarn
