/*
 * Draws text boxes and labels of web documents as HTML and as PDF, from a caption or a bound
 * database field. Both output paths ask the control for its value and its size; in reports, and
 * for labels on pages without JavaScript, the height comes from measuring the text on the run's
 * canvas and is then kept in fdynHeight. Edit boxes escape their value while writing the tag,
 * whereas a label converts its caption to rich text once in Loaded and works out display text and
 * link together just before drawing. RegisterStdEdits makes the control classes known to the
 * factory.
 */
#include "documents/StdEdits.h"

#include "base/CommonUtils.h"
#include "base/SystemUtilities.h"
#include "base/TextForms.h"
#include "data/SystemConnectors.h"
#include "data/SystemDatabase.h"
#include "documents/DocumentGenerator.h"
#include "documents/PDFCanvas.h"
#include "documents/RichText.h"
#include "documents/SystemControlsSTD.h"
#include "documents/WebCanvas.h"
#include "documents/WebContainers.h"
#include "documents/WebDocumentUtils.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"

namespace quarn {

// Each quoted name is the one a field is published under, which need not match the member:
// fCaption appears as "Text". MaskEdit and TextEditPart add no published members to those of
// TextEdit.
QUARN_DEFINE_CLASS(TextEdit, TWebControl,
                   QMemberAs(TextEdit, fCaption, "Text"),
                   QMemberAs(TextEdit, fRichTextFormat, "RichTextFormat"),
                   QMemberAs(TextEdit, fIsPassword, "IsPassword"),
                   QMemberAs(TextEdit, fMultiLine, "MultiLine"),
                   QMemberAs(TextEdit, fMaxLength, "MaxLength"),
                   QMemberAs(TextEdit, fMask, "Mask"),
                   QMemberAs(TextEdit, fCharCase, "CharCase"),
                   QMemberAs(TextEdit, fEmptyChar, "EmptyChar"),
                   QMemberAs(TextEdit, fMaskEmptyChar, "MaskEmptyChar"))
QUARN_DEFINE_CLASS(MaskEdit, TextEdit)
QUARN_DEFINE_CLASS(TextEditPart, TextEdit)
QUARN_DEFINE_CLASS(TextLabel, TWebControl,
                   QMemberAs(TextLabel, fRichTextFormat, "RichTextFormat"),
                   QMemberAs(TextLabel, fEncodeHTMLEntities, "EncodeHTMLEntities"))

namespace {

bool Has(const TWebControl& C, TCtrlStyle S) { return (C.CtrlStyles & CtrlStyle(S)) != 0; }

std::string StyleAttribute(const std::string& AStyle) { return " style=\"" + HTMLAttributeEscape(AStyle) + "\" "; }

bool InReport(const TWebControl& C) { return C.WebDocument && C.WebDocument->IsReport; }
bool InNoScriptPage(const TWebControl& C) { return C.WebDocument && C.WebDocument->NoJavaScript; }

// The canvas of the outermost generator of the control's document run; nullptr when none.
TWebCanvas* RunCanvas(TWebControl& C) {
  // Any missing link in this chain gives nullptr, and MeasuredTextHeight then falls back to the
  // base height. A generator without a top generator supplies its own canvas.
  if (!C.WebDocument) return nullptr;
  auto* gen = dynamic_cast<TWebDocumentGenerator*>(C.WebDocument->GetProperty_Generator());
  if (!gen) return nullptr;
  TWebDocumentGenerator* top = gen->TopGenerator();
  return top ? top->Canvas : gen->Canvas;
}

// Looks only at the direct parent's fEnabled; a control without a parent gets no disabled
// attribute.
std::string DisabledUnlessParentEnabled(const TWebControl& C) {
  return (C.Parent && !C.Parent->fEnabled) ? std::string(" disabled=\"disabled\"") : std::string();
}

}  // namespace

// Formats the bound field without default rich-text attributes (the nullptr), so the control's
// font settings do not enter the result. An unbound control gives an empty string.
std::string PlainFieldText(TWebControl& C) {
  if (!C.DBField) return {};
  return FormatDBField(*C.DBField, nullptr, C.fFormat, C.RichTextOutputFormat(), C.GetDBCharset(),
                       C.GetProperty_CurrentLocale());
}

// Fits a height to the text, moving only in the directions the control permits. With a base of 20
// and a measured 34, CanGrow gives 34 and CanShrink alone keeps 20; with a measured 12, CanShrink
// gives 12 and CanGrow alone keeps 20.
int32_t MeasuredTextHeight(TWebControl& C, int32_t ABaseHeight) {
  const bool grow = C.GetProperty_CanGrow() == Yes;
  if (!grow && !C.GetProperty_CanShrink()) return ABaseHeight;
  TWebCanvas* canvas = RunCanvas(C);
  if (!canvas) return ABaseHeight;
  // The font has to be set before measuring, because the block height depends on it.
  canvas->SetFontStyle(C);
  const int32_t measured = canvas->GetBlockTextHeight(C.GetProperty_dynWidth(), C.GetProperty_BorderStyle(),
                                                      C.GetProperty_BorderSides(), C.GetProperty_BorderWidth(),
                                                      C.GetProperty_Value(), C.fWordWrap);
  if (measured > ABaseHeight && grow) return measured;
  if (measured < ABaseHeight && C.GetProperty_CanShrink()) return measured;
  return ABaseHeight;
}

// ---------------------------------------------------------------------------------------
// TextEdit.

TextEdit::TextEdit() { CtrlStyles |= CtrlStyle(csOverflow) | CtrlStyle(csTextAlign) | CtrlStyle(csBackgroundImg); }

TextEdit::TextEdit(TWebControl* AParent, std::string AName) : TextEdit() { AttachTo(AParent, std::move(AName)); }

// The base state is copied first. A template of another class stops at the cast, so the
// edit-specific fields then keep their present values.
void TextEdit::InitFromTemplate(TWebControl& Template) {
  TWebControl::InitFromTemplate(Template);
  auto* t = dynamic_cast<TextEdit*>(&Template);
  if (!t) return;
  fCaption = t->GetProperty_Text();
  fRichTextFormat = t->fRichTextFormat;
  fIsPassword = t->fIsPassword;
  fMultiLine = t->fMultiLine;
  fMaxLength = t->fMaxLength;
  fMask = t->fMask;
  fCharCase = t->fCharCase;
  fEmptyChar = t->fEmptyChar;
  fMaskEmptyChar = t->fMaskEmptyChar;
}

std::string TextEdit::GetProperty_DBValue() { return PlainFieldText(*this); }

// In a report the first call measures and stores the height, and later calls return the stored
// number. Text or font changed after that has no effect until fdynHeight is cNotComputed again.
int32_t TextEdit::GetProperty_dynHeight() {
  if (!InReport(*this)) return TWebControl::GetProperty_dynHeight();
  if (fdynHeight == cNotComputed) fdynHeight = MeasuredTextHeight(*this, TWebControl::GetProperty_dynHeight());
  return fdynHeight;
}

// Gives the inner input the control's size less padding and frame. With left padding 3 and right
// padding 5, Pixel(10) is taken off the HTML width. Casting the first operand makes the whole sum
// 64-bit.
std::string TextEdit::GetCtrlInnerHTMLSizeStyle() {
  // The 2 pixels are the input's own frame.
  const int64_t width = int64_t(GetProperty_htmlWidth()) - Pixel(int64_t(fPadding->FLeft) + fPadding->FRight + 2);
  const int64_t height = int64_t(GetProperty_htmlHeight()) - Pixel(int64_t(fPadding->FTop) + fPadding->FBottom + 2);
  return "width:" + GetCoordStr(width) + ";height:" + GetCoordStr(height) + ";";
}

// Falls back to an explicit transparent background when the base class yields no colour style.
std::string TextEdit::GetCtrlHTMLColorStyle() {
  std::string s = TWebControl::GetCtrlHTMLColorStyle();
  return s.empty() ? std::string("background-color:transparent;") : s;
}

std::string TextEdit::EditInnerStyle() {
  std::string style = "position:absolute;border:none;outline:none;-webkit-appearance:none;";
  style += GetCtrlInnerHTMLPositionStyle();
  style += GetCtrlInnerHTMLSizeStyle();
  const int32_t color = GetProperty_Color();
  // A colour is written on the input itself only for the "MS" engine, and only if one is set and
  // the control is not transparent. In every other case the input is see-through and shows what
  // lies behind it.
  if (color != clNone && !GetProperty_Transparent() && WebDocument && WebDocument->EngineIdentifier == "MS")
    style += "background-color:" + ColorToHtmlHex(color) + ";";
  else
    style += "background:transparent;";
  if (Has(*this, csFont)) style += GetCtrlHTMLFontStyle();
  if (Has(*this, csCursor)) style += GetCtrlHTMLCursorStyle();
  if (Has(*this, csTextAlign)) style += GetCtrlHTMLTextAlignStyle();
  if (Has(*this, csWordWrap)) style += GetCtrlHTMLWordWrapStyle();
  return StyleAttribute(style);
}

// Password wins over multi-line, since an HTML textarea has no masked mode.
bool TextEdit::WritesTextArea() const { return fMultiLine && !fIsPassword; }

void TextEdit::RenderControlHTML(THTMLCanvas& Canvas) {
  // A password never reaches the page; every other value is text, escaped once here.
  const std::string value = fIsPassword ? std::string() : HTMLEscape(GetDisplayValue());
  const bool area = WritesTextArea();
  std::string attrs;
  if (fIsPassword)
    attrs = " type=\"password\" ";
  else if (area)
    attrs = " ";
  else
    attrs = " type=\"text\" ";
  if (fReadOnly) attrs += " readonly=\"readonly\" ";
  // A length of -1 means no limit and writes no attribute; 40 on a single-line or password box
  // writes maxlength="40". Text areas never receive the attribute here.
  if (fMaxLength != -1 && !area) attrs += "maxlength=\"" + std::to_string(fMaxLength) + "\" ";
  if (area) attrs += fWordWrap ? " wrap=\"soft\" " : " wrap=\"off\" ";

  std::string line = area ? "<textarea" : "<input ";
  line += GetCtrlIDExt("Edit");
  line += " tabindex=\"" + std::to_string(fTabOrder) + "\"";
  line += EditInnerStyle();
  line += attrs;
  line += GetCtrlEnabledState();
  if (area) {
    line += " rows=\"\" cols=\"\"";
    line += GetCtrlHTMLHint();
    line += '>';
    // An HTML parser drops one line break directly after the opening textarea tag, so ending the
    // line here adds nothing to the value. The value itself goes out without a line end, because a
    // break before the closing tag would become part of the text.
    Canvas.WritelnString(line);
    Canvas.WriteString(value);
    Canvas.WritelnString("</textarea>");
  } else {
    line += " value=\"" + value + "\" ";
    line += GetCtrlHTMLHint();
    line += " />";
    Canvas.WritelnString(line);
  }
}

// Returns false, with nothing drawn, for a hidden control or one outside the clip rectangle. A
// password field still gets its box and border, but with empty text.
bool TextEdit::RenderPDF(TPDFCanvas& Canvas) {
  if (Canvas.IsOutsideClipRect(*this) || !fVisible) return false;
  Canvas.SetFontStyle(*this);
  Canvas.RectangleExt(GetProperty_dynLeft(), GetProperty_dynTop(), GetProperty_dynWidth(), GetProperty_dynHeight(),
                      GetProperty_BorderStyle(), GetProperty_BorderSides(), GetProperty_BorderWidth(),
                      GetProperty_BorderColor(), GetProperty_Color(),
                      fIsPassword ? std::string() : GetProperty_Value(), fAlignment, vaTopJustify, fWordWrap, false);
  return true;
}

// ---------------------------------------------------------------------------------------
// TextEditPart.

TextEditPart::TextEditPart() {
  fBorderWidth = 0;
  fBorderStyle = bsNone;
  fColor = clNone;
}

TextEditPart::TextEditPart(TWebControl* AParent, std::string AName) : TextEditPart() {
  AttachTo(AParent, std::move(AName));
  fColor = clNone;  // not the parent's colour
}

// A part takes its enabled state from its parent and ignores its own fEnabled.
std::string TextEditPart::GetCtrlEnabledState() { return DisabledUnlessParentEnabled(*this); }

// ---------------------------------------------------------------------------------------
// TextLabel.

TextLabel::TextLabel() {
  CtrlStyles |= CtrlStyle(csOverflow) | CtrlStyle(csTextAlign) | CtrlStyle(csWordWrap) | CtrlStyle(csBackgroundImg);
  fTransparent = true;
}

// Transparency is set again after AttachTo, so the label ends up transparent whatever attaching
// does to the flag.
TextLabel::TextLabel(TWebControl* AParent, std::string AName) : TextLabel() {
  AttachTo(AParent, std::move(AName));
  fTransparent = true;
}

// Collects the label's own font and alignment as the defaults handed to the rich-text conversion
// of both captions and field values.
void TextLabel::DefaultFontAttrs(TRichTextAttrs& AAttrs) const {
  AAttrs.FontName = fFont->fName;
  AAttrs.FontColor = fFont->fColor;
  AAttrs.FontSize = fFont->GetProperty_Size();
  AAttrs.FontStyle = fFont->fStyle;
  AAttrs.Alignment = fAlignment;
}

// The converted flag is not copied here. A template that has already been converted hands over its
// source caption, so that Loaded does not run MakeRichText over its own earlier result.
void TextLabel::InitFromTemplate(TWebControl& Template) {
  TWebControl::InitFromTemplate(Template);
  auto* t = dynamic_cast<TextLabel*>(&Template);
  if (!t) return;
  fRichTextFormat = t->fRichTextFormat;
  fEncodeHTMLEntities = t->fEncodeHTMLEntities;
  DoNotFormat = t->DoNotFormat;
  // Each label converts its own caption once, for its own document's output.
  if (t->fCaptionConverted) fCaption = t->fSourceCaption;
}

void TextLabel::Loaded() {
  TWebControl::Loaded();
  // The flag makes a second Loaded harmless; without it, converted markup would be converted
  // again. With DoNotFormat the caption stays as it was given.
  if (DoNotFormat || fCaptionConverted) return;
  TRichTextAttrs attrs;
  DefaultFontAttrs(attrs);
  // Must be saved before fCaption is overwritten, since InitFromTemplate reads it to seed other
  // labels.
  fSourceCaption = fCaption;
  // Captions are the template author's markup: not escaped.
  fCaption = MakeRichText(fCaption, fRichTextFormat, &attrs, RichTextOutputFormat(), false);
  fCaptionConverted = true;
}

std::string TextLabel::GetProperty_DBValue() {
  if (!DBField) return {};
  // Raw mode changes only the character set and applies no formatting.
  // GetHyperlinkTargetAndDisplayStr relies on this and escapes such values itself.
  if (DoNotFormat)
    return ChangeEncoding(DBField->AsString(), GetDBCharset(),
                          BrowserCharSetToDatabaseCharSet(Catalog().XAppBrowserCharSet));
  TRichTextAttrs attrs;
  DefaultFontAttrs(attrs);
  return FormatDBField(*DBField, &attrs, fFormat, RichTextOutputFormat(), GetDBCharset(), GetProperty_CurrentLocale());
}

// Measures in reports and also on pages without JavaScript, storing the result just as TextEdit
// does; elsewhere the base height stands.
int32_t TextLabel::GetProperty_dynHeight() {
  if (!InReport(*this) && !InNoScriptPage(*this)) return TWebControl::GetProperty_dynHeight();
  if (fdynHeight == cNotComputed) fdynHeight = MeasuredTextHeight(*this, TWebControl::GetProperty_dynHeight());
  return fdynHeight;
}

// On a page without JavaScript the HTML height has to follow the measured one, or the written
// style would ignore text that made the label grow or shrink.
int32_t TextLabel::GetProperty_htmlHeight() {
  if (InNoScriptPage(*this)) return GetProperty_dynHeight();
  return TWebControl::GetProperty_htmlHeight();
}

std::string TextLabel::GetCtrlInnerPaddingStyle() {
  const std::string s = GetPaddingOrMarginStr(fPadding->FLeft, fPadding->FTop, fPadding->FRight, fPadding->FBottom);
  return s.empty() ? std::string() : "padding:" + s + ";";
}

std::string TextLabel::GetCtrlInnerHTMLStyle() {
  return TWebControl::GetCtrlInnerHTMLStyle() + GetCtrlInnerPaddingStyle();
}

// When true, the background supplies the text, so RenderHTML leaves the display text out and the
// label keeps an explicit size.
bool TextLabel::BackgroundDrawsText() {
  return Has(*this, csBackgroundImg) && FControlBackground->GetProperty_UseEffectText();
}

// CSS width and height exclude padding by default, so padding is subtracted: 4 on the left and 6
// on the right take Pixel(10) off the width. A fixed-size label, or one with effect text, gets a
// width, plus a height unless FAutoHeight is set.
std::string TextLabel::GetCtrlHTMLSizeStyle() {
  const bool effectText = BackgroundDrawsText();
  const int64_t innerWidth = int64_t(GetProperty_htmlWidth()) - Pixel(int64_t(fPadding->FLeft) + fPadding->FRight);
  const int64_t innerHeight = int64_t(GetProperty_htmlHeight()) - Pixel(int64_t(fPadding->FTop) + fPadding->FBottom);
  std::string width = "width:" + GetCoordStr(innerWidth) + ";";
  if (!FAutoSize || effectText) {
    if (!FAutoHeight)
      width += "height:" + GetCoordStr(innerHeight) + ";";
    return width;
  }
  // An auto-sized label still needs a width if it wraps, as that is where lines break. Without
  // wrapping it gets no size and follows its text.
  return fWordWrap ? width : std::string();
}

// Settles link and display text together, because one field value can hold both. An empty ALink on
// return means that no anchor is drawn.
void TextLabel::GetHyperlinkTargetAndDisplayStr(std::string& ALink, std::string& ADisplay, bool& ANoHijax) {
  ALink.clear();
  ANoHijax = false;
  const bool rawValue = IsVariant && DBField && DoNotFormat;
  ADisplay = GetDisplayValue();
  // A value shown raw is still text: escaped exactly once.
  if (rawValue) ADisplay = HTMLEscape(ADisplay);
  const bool fromData = IsVariant && DBField;
  TDBFieldInfo* info = IsVariant ? GetDBFieldInfo(true) : nullptr;
  // The gdtYesNo value is only a filler for a missing info; linkType tests info first, so the
  // filler never decides anything.
  const TGenericDBDataType type = info ? info->DataType : gdtYesNo;
  // The range test depends on the enumerators from gdtBlob to gdtLinkedDocument staying contiguous
  // and in order.
  const bool linkType = info && (type == gdtHyperLink || (type >= gdtBlob && type <= gdtLinkedDocument));
  if (linkType) {
    // With no bound field, the Hyperlink property comes first and the displayed value serves as
    // the address if that is empty.
    if (!DBField) {
      ALink = GetProperty_Hyperlink();
      if (ALink.empty()) ALink = GetDisplayValue();
      ANoHijax = true;
    } else if (type == gdtHyperLink) {
      // "caption#address" or an address alone; both parts are data.
      const std::string value = PlainFieldText(*this);
      const size_t hash = value.find('#');
      // Splits at the first '#': "Manual#docs/a.html" shows "Manual" and links to "docs/a.html".
      // The display part is escaped here because it replaces the text prepared above.
      if (hash != std::string::npos) {
        ADisplay = HTMLEscape(value.substr(0, hash));
        ALink = value.substr(hash + 1);
      } else {
        ADisplay = HTMLEscape(value);
        ALink = value;
      }
      // An address that fails the check is dropped while the caption stays, so the label shows as
      // plain text.
      if (!IsSafeLinkURL(ALink)) ALink.clear();
    } else {
      std::string url = DBField->AsURL(info, true, false);
      const size_t hash = url.find('#');
      if (hash != std::string::npos) {
        ADisplay = HTMLEscape(url.substr(0, hash));
        url.erase(0, hash + 1);
      }
      // The check looks at the address after any caption has been cut off and before the base URL
      // is put in front.
      ALink = IsSafeLinkURL(url) ? PrependURLWithBaseURL(url) : std::string();
      ANoHijax = true;
    }
  } else {
    ALink = GetProperty_Hyperlink();
  }
  // Asked-for entity encoding applies to the template's text; data is encoded once above
  // (or by the field formatting).
  if (fEncodeHTMLEntities && !fromData) ADisplay = HTMLEscape(ADisplay);
}

bool TextLabel::RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) {
  // The whole element, closing tag included, is written in the begin call, so other draw phases
  // have nothing to add.
  if (Flag != cdBeginDraw) return true;
  TDBFieldInfo* info = GetDBFieldInfo(true);
  std::string format = info ? info->Format : std::string();
  // The control's own format takes precedence over the one stored with the field.
  if (!fFormat.empty()) format = fFormat;
  std::string link, display;
  bool noHijax = false;
  GetHyperlinkTargetAndDisplayStr(link, display, noHijax);
  const bool anchor = !link.empty();
  if (anchor)
    Canvas.BeginAnchor(WebDocument ? WebDocument->ResolveURL(link) : link, FHyperlinkTarget, FHyperlinkTitle, noHijax);
  std::string line = "<div ";
  line += GetCtrlID();
  line += GetCtrlHTMLStyle();
  line += GetCtrlEnabledState();
  line += GetCtrlHTMLHint();
  line += '>';
  // The text on a line of its own, so that a page's lines can be read without its tags.
  Canvas.WritelnString(line);
  // Cleared only after the link has been worked out, so a label whose background draws the text
  // can still be clickable.
  if (BackgroundDrawsText()) display.clear();
  RenderBackgroundHTML(Canvas);
  Canvas.WritelnString(display);
  Canvas.WritelnString("</div>");
  if (anchor) Canvas.EndAnchor();
  // The hidden input carries the format string alongside the label, and is written only in single
  // view mode on pages that allow JavaScript.
  if (WebDocument && !WebDocument->NoJavaScript && WebDocument->GetProperty_ViewMode() == vmSingle)
    Canvas.WritelnString(" <input " + GetCtrlIDExt("HI") + " type=\"hidden\" value=\"" + HTMLAttributeEscape(format) +
                         "\" /> ");
  return true;
}

bool TextLabel::RenderPDF(TPDFCanvas& Canvas) {
  if (Canvas.IsOutsideClipRect(*this) || !fVisible) return false;
  // Top is the default placement; vpJustify is drawn centred, like vpCentre.
  TVertAlignment vert = vaTopJustify;
  if (fVerticalPlacement == vpCentre || fVerticalPlacement == vpJustify)
    vert = vaCenterJustify;
  else if (fVerticalPlacement == vpBottomJustify)
    vert = vaBottomJustify;
  Canvas.SetFontStyle(*this);
  Canvas.RectangleExt(GetProperty_dynLeft(), GetProperty_dynTop(), GetProperty_dynWidth(), GetProperty_dynHeight(),
                      GetProperty_BorderStyle(), GetProperty_BorderSides(), GetProperty_BorderWidth(),
                      GetProperty_BorderColor(), GetProperty_Transparent() ? clNone : GetProperty_Color(),
                      GetProperty_Value(), fAlignment, vert, fWordWrap, !FAutoSize);
  return true;
}

// Only TextLabel is offered for reports as well as forms. TextEditPart is not registered here, so
// this function does not make it available through the factory.
void RegisterStdEdits() {
  TWebControlFactory& f = WebControlFactory();
  const TWebControlCategory form = WebControlCategory(ccForm);
  const TWebControlCategory both = WebControlCategory(ccForm) | WebControlCategory(ccReport);
  f.RegisterWebControl(TextEdit::StaticClassInfo(), form);
  f.RegisterWebControl(MaskEdit::StaticClassInfo(), form);
  f.RegisterWebControl(TextLabel::StaticClassInfo(), both);
}

}  // namespace quarn
