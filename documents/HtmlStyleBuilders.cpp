// The CSS fragments of a control's opening tag and the attribute wrappers. Each fragment
// ends with ";". Attribute values are written attribute-escaped.
#include <string>

#include "base/TextForms.h"
#include "documents/WebCanvas.h"
#include "documents/WebControls.h"
#include "documents/WebDocumentUtils.h"

namespace quarn {

namespace {

// Attribute text: escaped only when it holds a character that needs it.
std::string AttributeText(std::string&& s) {
  // The first character that needs escaping ends the scan and sends the whole string through
  // HTMLAttributeEscape. Text without one is moved out unchanged, so the argument must be a string
  // its owner no longer needs.
  for (const char c : s)
    if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '\t' || c == '\n' || c == '\r')
      return HTMLAttributeEscape(s);
  return std::move(s);
}

// Indexed by the numeric value of TAlignment, so the order of the entries must follow that enum.
// GetCtrlHTMLTextAlignStyle keeps the index within the four entries.
constexpr const char* cHTMLAlignment[4] = {"text-align:left;", "text-align:right;", "text-align:center;",
                                           "text-align:justify;"};

std::string FontDecoration(TFontStyles s) {
  std::string r;
  if (s & fsBold) r += "font-weight:bold;";
  if (s & fsItalic) r += "font-style:italic;";
  const bool u = s & fsUnderline, k = s & fsStrikeOut;
  // Both lines go into one declaration, because a second text-decoration in the same style would
  // replace the first instead of adding to it.
  if (u && k)
    r += "text-decoration: underline line-through;";
  else if (u)
    r += "text-decoration: underline;";
  else if (k)
    r += "text-decoration : line-through;";
  return r;
}

}  // namespace

std::string TWebControl::GetCtrlHTMLBorderStyle() {
  const bool effectBorder = FControlBackground->GetProperty_UseEffectBorder();
  // A control without a border still writes border:none, which also overrides a border from a
  // style sheet. The same is written when the background supplies an effect border and fIE6Support
  // is set.
  if (GetProperty_BorderStyle() == bsNone || (effectBorder && FControlBackground->fIE6Support)) return "border:none;";
  THtmlStyler styler;
  // The unit has to agree with the width passed below, which GetCoordIntInPixel has already turned
  // into pixels.
  styler.CoordUnit = "px";
  styler.SetBorder(GetProperty_BorderColor(), GetCoordIntInPixel(GetProperty_BorderWidth()), GetProperty_BorderStyle(),
                   GetProperty_BorderSides(), effectBorder);
  return styler.Content + ";";
}

std::string TWebControl::GetCtrlHTMLFontStyle() {
  // An empty font name drops the whole fragment, so size, colour and decoration are left out with
  // it.
  if (fFont->fName.empty()) return {};
  // The name is escaped here for the CSS string. The finished style is escaped once more for the
  // attribute in GetCtrlHTMLStyle, so neither step replaces the other.
  return "font-family:'" + CSSStringEscape(fFont->fName) + "';" + "font-size:" + std::to_string(fFont->GetProperty_Size()) + "pt;" +
         "color: " + ColorToHtmlHex(fFont->fColor) + ";" + FontDecoration(fFont->fStyle);
}

std::string TWebControl::GetCtrlHTMLPostionStyle() {
  switch (ParentLayout()) {
    case lFlow:
    case lHorzFlow: {
      std::string r = "position:relative;";
      // A centred control must not float, since the auto margins that centre it have no effect on
      // a floated element.
      if (fHorizontalPlacement != hpCentre) r += std::string("float:") + (FFloat == cfRight ? "right" : "left") + ";";
      return r + GetCtrlHTMLMarginStyle();
    }
    case lVertFlow:
      return "position:relative;" + GetCtrlHTMLMarginStyle();
    // Here the fragment has no margins. The place comes from left and top, which
    // GetCtrlHTMLCoordinateStyle writes for lAbsolute.
    default:
      return "position:absolute;";
  }
}

std::string TWebControl::GetCtrlHTMLMarginStyle() {
  const TPVMargins& m = *fMargins;
  // Inside a flow container all four margins are written, zeros included. Centring replaces the
  // pair of its own axis by auto and ignores the stored values of that axis.
  if (InsideFlowContainer()) {
    std::string r = fHorizontalPlacement == hpCentre
                        ? std::string("margin-left:auto;margin-right:auto;")
                        : "margin-left:" + ToPx(m.FLeft) + ";margin-right:" + ToPx(m.FRight) + ";";
    r += fVerticalPlacement == vpCentre ? std::string("margin-top:auto;margin-bottom:auto;")
                                        : "margin-top:" + ToPx(m.FTop) + ";margin-bottom:" + ToPx(m.FBottom) + ";";
    return r;
  }
  // Outside a flow container zero margins are left out. Four equal margins shrink to one
  // declaration, or to nothing when they are 0; left 5, top 0, right 5 and bottom 0 give just
  // margin-left and margin-right.
  if (m.FLeft == m.FTop && m.FTop == m.FRight && m.FRight == m.FBottom)
    return m.FLeft == 0 ? std::string() : "margin:" + ToPx(m.FLeft) + ";";
  std::string r;
  if (m.FLeft != 0) r += "margin-left:" + ToPx(m.FLeft) + ";";
  if (m.FTop != 0) r += "margin-top:" + ToPx(m.FTop) + ";";
  if (m.FRight != 0) r += "margin-right:" + ToPx(m.FRight) + ";";
  if (m.FBottom != 0) r += "margin-bottom:" + ToPx(m.FBottom) + ";";
  return r;
}

std::string TWebControl::GetCtrlHTMLOverflowStyle() {
  // This test comes first, so an effect background gets visible overflow even on a control whose
  // CanGrow is Scroll. Hidden overflow would cut off what is drawn outside the box.
  if ((CtrlStyles & CtrlStyle(csBackgroundImg)) && FControlBackground->GetProperty_HasEffectBackground())
    return "overflow:visible;";
  if (GetProperty_CanGrow() == Scroll) return "overflow:auto;";
  return "overflow:hidden;";
}

std::string TWebControl::GetCtrlHTMLColorStyle() {
  const int32_t color = GetProperty_Color();
  // The colour is also left out when a background object is in use, as it is when the control is
  // transparent.
  if (color == clNone || GetProperty_Transparent() ||
      ((CtrlStyles & CtrlStyle(csBackgroundImg)) && FControlBackground->GetProperty_BackgroundObject()))
    return {};
  return "background-color:" + ColorToHtmlHex(color) + ";";
}

std::string TWebControl::GetCtrlHTMLCursorStyle() {
  // The value -1 writes no cursor, so the element keeps the one it inherits.
  if (fCursor == -1) return {};
  return "cursor:" + CursorToString(fCursor) + ";";
}

std::string TWebControl::GetCtrlHTMLTextAlignStyle() {
  // The default alignment needs no declaration. The upper bound protects the table lookup below
  // from an index past its last entry.
  if (fAlignment == GetDefaultHTMLAlignment() || fAlignment > taJustify) return {};
  return cHTMLAlignment[fAlignment];
}

std::string TWebControl::GetCtrlHTMLCoordinateStyle() {
  // In the other layouts the browser places the control; with position:relative, left and top
  // would shift it from that place.
  if (ParentLayout() != lAbsolute) return {};
  return "left:" + GetCoordStr(GetProperty_htmlLeft()) + ";top:" + GetCoordStr(GetProperty_htmlTop()) + ";";
}

std::string TWebControl::GetCtrlHTMLSizeStyle() {
  // In a flow layout a control sized by its content gets no size. A horizontally centred one still
  // does, because a block needs a definite width for its auto margins to centre it.
  if (ParentLayout() != lAbsolute && fHorizontalPlacement != hpCentre && IsSizeDefinedByContent()) return {};
  std::string r;
  if (!FAutoWidth) r += "width:" + GetCoordStr(GetProperty_htmlWidth()) + ";";
  if (!FAutoHeight) r += "height:" + GetCoordStr(GetProperty_htmlHeight()) + ";";
  return r;
}

std::string TWebControl::GetCtrlHTMLDisplayStyle() {
  // Unlike GetCtrlHTMLSizeStyle, the width is written even with FAutoWidth, and the layout is not
  // consulted.
  std::string r = "width:" + GetCoordStr(GetProperty_htmlWidth()) + ";";
  if (!FAutoHeight) r += "height:" + GetCoordStr(GetProperty_htmlHeight()) + ";";
  return r;
}

std::string TWebControl::GetCtrlHTMLVisibleStyle() {
  if (fVisible) return {};
  // In a flow layout a hidden control gives up its space so that its neighbours close up. With
  // absolute placement no neighbour depends on it, and its box is kept.
  return ParentLayout() != lAbsolute ? "display:none;" : "visibility:hidden;";
}

std::string TWebControl::GetCtrlHTMLzIndexStyle() { return "z-Index:" + std::to_string(zIndex) + ";"; }

std::string TWebControl::GetCtrlHTMLWordWrapStyle() {
  return fWordWrap ? "white-space:normal;" : "white-space:nowrap;";
}

std::string TWebControl::GetCtrlInnerHTMLPositionStyle() {
  return "left:" + ToPx(fPadding->FLeft) + ";top:" + ToPx(fPadding->FTop) + ";";
}

std::string TWebControl::GetCtrlInnerHTMLSizeStyle() {
  // The inner width is the outer width less the left and right padding. The paddings are added in
  // 64 bits, so the sum of two large 32-bit values cannot overflow.
  std::string r =
      "width:" + GetCoordStr(int64_t(GetProperty_htmlWidth()) - Pixel(int64_t(fPadding->FLeft) + fPadding->FRight)) +
      ";";
  if (!FAutoHeight)
    r += "height:" +
         GetCoordStr(int64_t(GetProperty_htmlHeight()) - Pixel(int64_t(fPadding->FTop) + fPadding->FBottom)) + ";";
  return r;
}

std::string TWebControl::GetCtrlEnabledState() { return fEnabled ? std::string() : " disabled=\"disabled\""; }

std::string TWebControl::GetCtrlInnerHTMLStyle() {
  // Each bit of CtrlStyles switches on one fragment. The fragments can be joined without
  // separators because each ends with a semicolon or is empty.
  auto has = [this](TCtrlStyle s) { return (CtrlStyles & CtrlStyle(s)) != 0; };
  std::string r;
  r.reserve(320);
  if (has(csBorder)) r += GetCtrlHTMLBorderStyle();
  if (has(csFont)) r += GetCtrlHTMLFontStyle();
  if (has(csPosition)) r += GetCtrlHTMLPostionStyle();
  if (has(csOverflow)) r += GetCtrlHTMLOverflowStyle();
  if (has(csCursor)) r += GetCtrlHTMLCursorStyle();
  if (has(csTextAlign)) r += GetCtrlHTMLTextAlignStyle();
  if (has(csColor)) r += GetCtrlHTMLColorStyle();
  if (has(csCoordinate)) r += GetCtrlHTMLCoordinateStyle();
  if (has(csSize)) r += GetCtrlHTMLSizeStyle();
  if (has(csVisible)) r += GetCtrlHTMLVisibleStyle();
  if (has(cszIndex)) r += GetCtrlHTMLzIndexStyle();
  if (has(csWordWrap)) r += GetCtrlHTMLWordWrapStyle();
  // Depends on FIsPopupPart alone, not on CtrlStyles, so a popup part starts hidden even when
  // csVisible is not set.
  if (FIsPopupPart) r += "display:none;";
  return r;
}

std::string TWebControl::GetCtrlHTMLStyle() {
  std::string style = GetCtrlInnerHTMLStyle();
  // The handler gets the raw CSS before escaping, so it can edit plain text, and what it adds is
  // escaped with the rest.
  if (OnPrintStyle) OnPrintStyle(*this, style);
  std::string r;
  // The wrapper takes 10 characters, 8 before the style and 2 after it, so the reserve suffices
  // unless escaping lengthens the text.
  r.reserve(style.size() + 12);
  r += " style=\"";
  r += AttributeText(std::move(style));
  r += "\" ";
  return r;
}

std::string TWebControl::GetCtrlHTMLHint() {
  if (fHint.empty()) return {};
  return " title=\"" + HTMLAttributeEscape(fHint) + "\" ";
}

std::string TWebControl::GetCtrlID() {
  // Without scripts the document writes no ids. A control with no WebDocument still gets one.
  if (WebDocument && WebDocument->NoJavaScript) return {};
  return " id=\"" + AttributeText(GetControlID()) + "\" ";
}

std::string TWebControl::GetCtrlIDExt(std::string_view Suffix) {
  if (WebDocument && WebDocument->NoJavaScript) return {};
  return " id=\"" + AttributeText(GetControlID(Suffix)) + "\" ";
}

void TWebControl::RenderBackgroundHTML(THTMLCanvas& Canvas) {
  // The flag and an actual background are both needed, so a control without a background adds no
  // empty div.
  if (!(CtrlStyles & CtrlStyle(csBackgroundImg)) || !FControlBackground->GetProperty_HasBackground()) return;
  Canvas.WritelnString("<div " + GetCtrlIDExt("Background") + " style=\"" +
                       HTMLAttributeEscape(FControlBackground->GetBackgroundStyle()) + "\">");
  FControlBackground->RenderBackground(Canvas);
  Canvas.WritelnString("</div>");
}

}  // namespace quarn
