/*
 * Gives the embedding, tab and drop-down controls the server-side behaviour that sets them apart
 * from their base classes; many of the other classes here need only a definition, a constructor
 * and a registration. A control is built by its constructor, takes over the fields of a template
 * control in InitFromTemplate, adjusts itself to its parent in Loaded or LoadedFromResources, and
 * then supplies styles, sizes and backgrounds for drawing. The overrides mostly call the base
 * method first and then change its result, so the order inside them matters. RegisterStdComposites
 * makes the controls known to the factory.
 */
#include "documents/StdComposites.h"

#include "base/SystemExt.h"
#include "base/TextForms.h"
#include "data/SystemConnectors.h"
#include "data/SystemDatabase.h"
#include "documents/PDFCanvas.h"
#include "documents/PageServer.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocumentUtils.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalogItems.h"

namespace quarn {

// The base named here is the one the class declares in the header, and the two must agree.
// QMemberAs ties a field to the name it is published under. Each field listed this way is also
// copied in its class's InitFromTemplate, so a new one needs both places.
QUARN_DEFINE_CLASS(SubForm, TWebSubDocument, QMemberAs(SubForm, fForm, "Form"))
QUARN_DEFINE_CLASS(SubReport, TWebSubDocument, QMemberAs(SubReport, fReport, "Report"))
QUARN_DEFINE_CLASS(TabControl, TWebControlContainer,
                   QMemberAs(TabControl, fActivePage, "ActivePage"),
                   QMemberAs(TabControl, fHideTabs, "HideTabs"),
                   QMemberAs(TabControl, fTabHeight, "TabHeight"))
QUARN_DEFINE_CLASS(TabSheet, TWebControlContainer)
QUARN_DEFINE_CLASS(TabButton, Button)
QUARN_DEFINE_CLASS(TDropContainerBackground, ContainerBackground)
QUARN_DEFINE_CLASS(DropButton, ButtonPart)
QUARN_DEFINE_CLASS(SplitButton, ButtonPart)
QUARN_DEFINE_CLASS(DropDown, Container)
QUARN_DEFINE_CLASS(PopupContainer, DropDown)
QUARN_DEFINE_CLASS(DropContainer, Container)
QUARN_DEFINE_CLASS(SubMenu, DropDown)
QUARN_DEFINE_CLASS(Menu, SubMenu)
QUARN_DEFINE_CLASS(SubMenuButton, DropButton)
QUARN_DEFINE_CLASS(SubMenuBar, DropContainer)
QUARN_DEFINE_CLASS(MenuBar, SubMenuBar)
QUARN_DEFINE_CLASS(SplitMenuButton, SplitButton)
QUARN_DEFINE_CLASS(MenuItem, Button)
QUARN_DEFINE_CLASS(MenuSeparator, Rectangle)
QUARN_DEFINE_CLASS(PopupWindow, Container)
QUARN_DEFINE_CLASS(PopupHeader, Container)
QUARN_DEFINE_CLASS(PopupWindowContainer, Container)
QUARN_DEFINE_CLASS(PopupButton, Button)
QUARN_DEFINE_CLASS(PopupLabel, TextLabel)
QUARN_DEFINE_CLASS(ProgressBar, Container)
QUARN_DEFINE_CLASS(ProgressBarProgress, Container)
QUARN_DEFINE_CLASS(ProgressBarStatusLabel, TextLabel)
QUARN_DEFINE_CLASS(ContainerSet, TWebControlContainer)
QUARN_DEFINE_CLASS(ContainerSetPage, Container)
QUARN_DEFINE_CLASS(ContainerSetRibbon, Container)

// The constructors with parent and name start from the class's own argumentless one, so
// that the background made is the class's.
#define QUARN_ATTACHING_CONSTRUCTOR(Class)                 \
  Class::Class(TWebControl* AParent, std::string AName) : Class() { \
    AttachTo(AParent, std::move(AName));                   \
    AutoInitialize();                                      \
  }

QUARN_ATTACHING_CONSTRUCTOR(SubForm)
QUARN_ATTACHING_CONSTRUCTOR(SubReport)
QUARN_ATTACHING_CONSTRUCTOR(TabControl)
QUARN_ATTACHING_CONSTRUCTOR(TabSheet)
QUARN_ATTACHING_CONSTRUCTOR(TabButton)
QUARN_ATTACHING_CONSTRUCTOR(DropButton)
QUARN_ATTACHING_CONSTRUCTOR(SplitButton)
QUARN_ATTACHING_CONSTRUCTOR(DropDown)
QUARN_ATTACHING_CONSTRUCTOR(PopupContainer)
QUARN_ATTACHING_CONSTRUCTOR(DropContainer)
QUARN_ATTACHING_CONSTRUCTOR(SubMenu)
QUARN_ATTACHING_CONSTRUCTOR(Menu)
QUARN_ATTACHING_CONSTRUCTOR(SubMenuButton)
QUARN_ATTACHING_CONSTRUCTOR(SubMenuBar)
QUARN_ATTACHING_CONSTRUCTOR(MenuBar)
QUARN_ATTACHING_CONSTRUCTOR(SplitMenuButton)
QUARN_ATTACHING_CONSTRUCTOR(MenuItem)
QUARN_ATTACHING_CONSTRUCTOR(MenuSeparator)
QUARN_ATTACHING_CONSTRUCTOR(PopupWindow)
QUARN_ATTACHING_CONSTRUCTOR(PopupHeader)
QUARN_ATTACHING_CONSTRUCTOR(PopupWindowContainer)
QUARN_ATTACHING_CONSTRUCTOR(PopupButton)
QUARN_ATTACHING_CONSTRUCTOR(PopupLabel)
QUARN_ATTACHING_CONSTRUCTOR(ProgressBar)
QUARN_ATTACHING_CONSTRUCTOR(ProgressBarProgress)
QUARN_ATTACHING_CONSTRUCTOR(ProgressBarStatusLabel)
QUARN_ATTACHING_CONSTRUCTOR(ContainerSet)
QUARN_ATTACHING_CONSTRUCTOR(ContainerSetPage)
QUARN_ATTACHING_CONSTRUCTOR(ContainerSetRibbon)
#undef QUARN_ATTACHING_CONSTRUCTOR

// ---------------------------------------------------------------------------------------
// Sub-form and sub-report.

SubForm::SubForm() { CtrlStyles &= ~CtrlStyle(csColor); }

// The form name is taken over only from another SubForm; a template of a different class leaves it
// as it is. FLoadTried is not copied, so a new control makes its own attempt to load.
void SubForm::InitFromTemplate(TWebControl& Template) {
  TWebSubDocument::InitFromTemplate(Template);
  if (auto* t = dynamic_cast<SubForm*>(&Template)) fForm = t->fForm;
}

// Finds the form in steps, each falling through to the next when something is absent: the page's
// entry for this control, then Form. An empty result means nothing is to be embedded here, which
// is also the answer without a document.
std::string SubForm::DocumentName() {
  // A browser that runs script loads the sub-form itself.
  if (!WebDocument || !WebDocument->NoJavaScript) return {};
  // The page's entry is looked up by instance name and control name: control "Sub" in document "F"
  // has the key "F:Sub". An entry with an empty class name does not count.
  if (auto* pages = dynamic_cast<TPageServer*>(WebDocument->HTTPServer); pages && pages->Page)
    if (TPageData* page = pages->Page->PageData())
      if (TPageSubform* entry = page->GetPageSubform(WebDocument->InstanceName + ":" + Name))
        if (!entry->FormClassName.empty()) return entry->FormClassName;
  // Cuts at the first colon, so "Module:Name" gives "Name" and "A:B:C" gives "B:C"; a name without
  // a colon is used whole.
  const size_t colon = fForm.find(':');
  return colon == std::string::npos ? fForm : fForm.substr(colon + 1);
}

// Loads the embedded form just before the base class draws it, and only for a document without
// script that has no embedded form yet.
void SubForm::Draw(TWebCanvas& Canvas) {
  if (!SubDocument && !FLoadTried && WebDocument && WebDocument->NoJavaScript) {
    // Set before the attempt, not after it, so a load that fails or throws is not repeated for
    // every row that draws this control.
    FLoadTried = true;
    LoadSubDocument();
    // The embedded document must know that there is no script as well; otherwise a SubForm inside
    // it would get an empty DocumentName and stay blank.
    if (SubDocument) SubDocument->NoJavaScript = true;
  }
  TWebSubDocument::Draw(Canvas);
}

void SubReport::InitFromTemplate(TWebControl& Template) {
  TWebSubDocument::InitFromTemplate(Template);
  if (auto* t = dynamic_cast<SubReport*>(&Template)) fReport = t->fReport;
}

// Draws border and fill only, with an empty text. The result tells whether anything was drawn:
// false when the control is hidden or outside the clip rectangle, true otherwise.
bool SubReport::RenderPDF(TPDFCanvas& Canvas) {
  if (Canvas.IsOutsideClipRect(*this) || !fVisible) return false;
  Canvas.SetFontStyle(*this);
  Canvas.RectangleExt(GetProperty_dynLeft(), GetProperty_dynTop(), GetProperty_dynWidth(), GetProperty_dynHeight(),
                      GetProperty_BorderStyle(), GetProperty_BorderSides(), GetProperty_BorderWidth(),
                      GetProperty_BorderColor(), GetProperty_Color(), std::string(), taLeftJustify, vaTopJustify,
                      false, false);
  return true;
}

// ---------------------------------------------------------------------------------------
// Tabs.

TabControl::TabControl() {
  // Tab buttons copy the tab control's colour when they load but switch their own transparency
  // off, so this default does not carry over to them.
  fTransparent = true;
  // Clears the one border bit and leaves the other inherited style bits alone.
  CtrlStyles &= ~CtrlStyle(csBorder);
}

// The three fields are copied only from another TabControl; with a template of another class they
// keep their current values.
void TabControl::InitFromTemplate(TWebControl& Template) {
  TWebControlContainer::InitFromTemplate(Template);
  if (auto* t = dynamic_cast<TabControl*>(&Template)) {
    fActivePage = t->fActivePage;
    fHideTabs = t->fHideTabs;
    fTabHeight = t->fTabHeight;
  }
}

// Runs after the base class has finished loading and turns an inset border into an outset one;
// other border styles stay as they were set.
void TabControl::Loaded() {
  TWebControlContainer::Loaded();
  if (GetProperty_BorderStyle() == bsInSet) SetProperty_BorderStyle(bsOutSet);
}

// Any border style but bsNone makes the HTML width two pixels larger than the base class computes;
// without a border the two are equal.
int32_t TabControl::GetProperty_htmlWidth() {
  int32_t width = TWebControlContainer::GetProperty_htmlWidth();
  if (GetProperty_BorderStyle() != bsNone) width += Pixel(2);
  return width;
}

// With a border the height grows by one pixel, but shrinks by one when the engine identifier is
// "MS". Without a document the first case applies.
int32_t TabControl::GetProperty_htmlHeight() {
  int32_t height = TWebControlContainer::GetProperty_htmlHeight();
  if (GetProperty_BorderStyle() != bsNone) {
    const bool ms = WebDocument && WebDocument->EngineIdentifier == "MS";
    height += ms ? -Pixel(1) : Pixel(1);
  }
  return height;
}

// Adds background images to the styles a sheet supports, on top of the inherited ones.
TabSheet::TabSheet() { CtrlStyles |= CtrlStyle(csBackgroundImg); }

// The sheet follows its parent's CanGrow, replacing its own setting. The value is copied once at
// load, so a later change on the parent does not reach the sheet.
void TabSheet::Loaded() {
  TWebControlContainer::Loaded();
  if (Parent) SetProperty_CanGrow(Parent->GetProperty_CanGrow());
}

// One above the 0 that TabButton writes, so a sheet covers a button where the two overlap.
std::string TabSheet::GetCtrlHTMLzIndexStyle() { return "z-Index:1;"; }

// Moves a button that sits in a sheet up to the sheet's parent, whatever class that is. A button
// placed elsewhere keeps its parent and colour; only its zIndex is reset.
void TabButton::Loaded() {
  Button::Loaded();
  if (dynamic_cast<TabSheet*>(Parent) && Parent->Parent) {
    // Kept in a local variable because Parent no longer leads through the sheet once SwitchParent
    // has run.
    TWebControl* tabs = Parent->Parent;
    SwitchParent(tabs);
    // Only a button without a colour of its own takes the tab control's. Transparency goes off
    // with it, so that the colour taken over is shown.
    if (GetProperty_Color() == clNone) {
      SetProperty_Color(tabs->GetProperty_Color());
      SetProperty_Transparent(false);
    }
  }
  zIndex = 0;
}

// Gives the inner element the full HTML size of the button; with its position at 0, 0 it covers
// the button exactly.
std::string TabButton::GetCtrlInnerHTMLSizeStyle() {
  return "width:" + GetCoordStr(GetProperty_htmlWidth()) + ";height:" + GetCoordStr(GetProperty_htmlHeight()) + ";";
}

// ---------------------------------------------------------------------------------------
// Drop-downs and menus.

std::string DropImageName(std::string_view AImageName) {
  std::string name(AImageName);
  // Both kinds of slash count as folder separators, so the file name starts after whichever comes
  // last.
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder, not to an extension: "v1.2/menu" becomes
  // "v1.2/menu__Drop", while "img/menu.png" becomes "img/menu__Drop.png".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + std::string(cDropSuffix);
  return name.substr(0, dot) + std::string(cDropSuffix) + name.substr(dot);
}

// The background's owner is the drop container and the owner's parent the drop-down, whose image
// name is the source. The derived name must be in place before the base method runs. If there is
// no parent or its image name is empty, the background keeps its own image.
void TDropContainerBackground::LoadedFromResources() {
  TWebControl* dropDown = fOwner ? fOwner->Parent : nullptr;
  if (dropDown) {
    const std::string& image = dropDown->FControlBackground->GetProperty_BackgndImage();
    if (!image.empty()) fBackgroundImage = DropImageName(image);
  }
  ContainerBackground::LoadedFromResources();
}

// Adds the owner's border, in pixels, to the offset of each side that has one. With a border of 2
// pixels on left and top only, offsets of 0 become 2, 2, 0 and 0. The parameters are copies, so
// the caller's values do not change.
std::string TDropContainerBackground::GetBackgroundSizeStyle(const TBackgroundObject& Image, int32_t OffsetLeft,
                                                             int32_t OffsetTop, int32_t OffsetRight,
                                                             int32_t OffsetBottom) const {
  if (fOwner && fOwner->GetProperty_BorderStyle() != bsNone) {
    const int32_t border = GetCoordIntInPixel(fOwner->GetProperty_BorderWidth());
    const THTMLBorderSides sides = fOwner->GetProperty_BorderSides();
    if (HasSide(sides, bsLeft)) OffsetLeft += border;
    if (HasSide(sides, bsTop)) OffsetTop += border;
    if (HasSide(sides, bsRight)) OffsetRight += border;
    if (HasSide(sides, bsBottom)) OffsetBottom += border;
  }
  return ContainerBackground::GetBackgroundSizeStyle(Image, OffsetLeft, OffsetTop, OffsetRight, OffsetBottom);
}

// Looks for a DropButton part; a SplitButton does not count, as it derives from ButtonPart
// directly. The setter below makes the same choice, and both must keep doing so, or a caption just
// set would not be read back.
std::string DropDown::GetProperty_Caption() {
  if (DropButton* button = GetPart<DropButton>()) return button->GetProperty_Caption();
  return Container::GetProperty_Caption();
}

void DropDown::SetProperty_Caption(const std::string& V) {
  if (DropButton* button = GetPart<DropButton>())
    button->SetProperty_Caption(V);
  else
    Container::SetProperty_Caption(V);
}

// Every DropContainer has its drop background from construction on, since the constructor with
// parent and name delegates to this one. The methods below rely on that and do not test the
// pointer.
DropContainer::DropContainer() : FDropBackground(std::make_unique<TDropContainerBackground>(this)) {}
DropContainer::~DropContainer() = default;

// Copies the template's drop background into this control's own object; the two are never shared,
// so each keeps its own owner.
void DropContainer::InitFromTemplate(TWebControl& Template) {
  Container::InitFromTemplate(Template);
  if (auto* t = dynamic_cast<DropContainer*>(&Template)) FDropBackground->InitFromTemplate(*t->FDropBackground);
}

// The container's own resources come first, then the drop background, which may replace its image
// name by one derived from the parent.
void DropContainer::LoadedFromResources() {
  Container::LoadedFromResources();
  FDropBackground->LoadedFromResources();
}

// A background with effects may reach beyond the control's box, so overflow has to be visible or
// it would be cut off. This applies only while the control supports background images; otherwise
// the base class decides.
std::string DropContainer::GetCtrlHTMLOverflowStyle() {
  if ((CtrlStyles & CtrlStyle(csBackgroundImg)) && FDropBackground->GetProperty_HasEffectBackground())
    return "overflow:visible;";
  return Container::GetCtrlHTMLOverflowStyle();
}

// The drop background is written before the container's own, so by HTML's painting order the later
// one lies on top. The style is escaped because it stands inside a quoted attribute, and without a
// drop background no element is written.
void DropContainer::RenderBackgroundHTML(THTMLCanvas& Canvas) {
  if (FDropBackground->GetProperty_HasBackground()) {
    Canvas.WritelnString("<div " + GetCtrlIDExt("DropBackground") + " style=\"" +
                         HTMLAttributeEscape(FDropBackground->GetBackgroundStyle()) + "\">");
    FDropBackground->RenderBackground(Canvas);
    Canvas.WritelnString("</div>");
  }
  Container::RenderBackgroundHTML(Canvas);
}

// The bound field's value, written with this control's format and the current locale; empty when
// no field is bound.
std::string SubMenu::GetProperty_DBValue() {
  if (!DBField) return {};
  return FormatDBField(*DBField, nullptr, fFormat, RichTextOutputFormat(), GetDBCharset(),
                       GetProperty_CurrentLocale());
}

// While the button has a parent its own value is not consulted; the base class answers only for a
// detached button.
std::string SubMenuButton::GetProperty_Value() {
  return Parent ? Parent->GetProperty_Value() : DropButton::GetProperty_Value();
}

// Takes the same route as the value above, so that the field name and the value shown belong to
// the same control.
std::string SubMenuButton::DataFieldSysName() {
  return Parent ? Parent->DataFieldSysName() : DropButton::DataFieldSysName();
}

// ---------------------------------------------------------------------------------------
// Progress bar and container set.

ProgressBarProgress::ProgressBarProgress() { fCanGrow = Yes; }

// Adds overflow to the styles the container set supports and keeps the inherited ones.
ContainerSet::ContainerSet() { CtrlStyles |= CtrlStyle(csOverflow); }

// ---------------------------------------------------------------------------------------

void RegisterStdComposites() {
  // The category shared by almost every control below. TDropContainerBackground is defined above
  // but does not appear here: it is a background that DropContainer creates itself, not a control.
  const TWebControlCategory form = WebControlCategory(ccForm);
  TWebControlFactory& factory = WebControlFactory();
  factory.RegisterWebControl(SubForm::StaticClassInfo(), form);
  // The one control registered for reports instead of forms.
  factory.RegisterWebControl(SubReport::StaticClassInfo(), WebControlCategory(ccReport));
  // Registered without any category, unlike the tab control and the tab button.
  factory.RegisterWebControl(TabSheet::StaticClassInfo(), 0);
  factory.RegisterWebControl(TabControl::StaticClassInfo(), form);
  factory.RegisterWebControl(TabButton::StaticClassInfo(), form);
  factory.RegisterWebControl(PopupWindow::StaticClassInfo(), form);
  factory.RegisterWebControl(PopupHeader::StaticClassInfo(), form);
  factory.RegisterWebControl(PopupWindowContainer::StaticClassInfo(), form);
  factory.RegisterWebControl(PopupLabel::StaticClassInfo(), form);
  factory.RegisterWebControl(PopupButton::StaticClassInfo(), form);
  factory.RegisterWebControl(ProgressBar::StaticClassInfo(), form);
  factory.RegisterWebControl(ProgressBarProgress::StaticClassInfo(), form);
  factory.RegisterWebControl(ProgressBarStatusLabel::StaticClassInfo(), form);
  factory.RegisterWebControl(DropDown::StaticClassInfo(), form);
  factory.RegisterWebControl(DropContainer::StaticClassInfo(), form);
  factory.RegisterWebControl(DropButton::StaticClassInfo(), form);
  factory.RegisterWebControl(SplitButton::StaticClassInfo(), form);
  factory.RegisterWebControl(PopupContainer::StaticClassInfo(), form);
  factory.RegisterWebControl(MenuBar::StaticClassInfo(), form);
  factory.RegisterWebControl(Menu::StaticClassInfo(), form);
  factory.RegisterWebControl(SubMenu::StaticClassInfo(), form);
  factory.RegisterWebControl(SubMenuButton::StaticClassInfo(), form);
  factory.RegisterWebControl(SplitMenuButton::StaticClassInfo(), form);
  factory.RegisterWebControl(MenuItem::StaticClassInfo(), form);
  factory.RegisterWebControl(MenuSeparator::StaticClassInfo(), form);
  factory.RegisterWebControl(SubMenuBar::StaticClassInfo(), form);
  factory.RegisterWebControl(ContainerSet::StaticClassInfo(), form);
  factory.RegisterWebControl(ContainerSetRibbon::StaticClassInfo(), form);
  factory.RegisterWebControl(ContainerSetPage::StaticClassInfo(), form);
}

}  // namespace quarn
