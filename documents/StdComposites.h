// Controls that embed another document, the tab set, and the composite controls whose
// behaviour lives in the browser's script (drop-downs, menus, pop-up windows, the progress
// bar, the container set). On the server a composite is a container of parts: the parts
// exist so that a template can style each piece and the script can find it.
//
//  - SubForm embeds a form: the browser loads it itself when it runs script; for a browser
//    without script the form is embedded here (the page's own choice of form first);
//  - SubReport embeds a report and draws its frame;
//  - TabControl, TabSheet and TabButton make a tab set: every tab button sits on the tab
//    control;
//  - DropDown (a drop button and a drop container), menus built of drop-downs, pop-up
//    windows, the progress bar and the container set are parts for the browser's script.
//
// A sub-form or sub-report chain that reaches its own document embeds nothing and logs a
// warning (TWebSubDocument guards every embedding).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "documents/StdButtons.h"
#include "documents/StdContainers.h"
#include "documents/StdEdits.h"
#include "documents/StdImages.h"
#include "documents/WebContainers.h"
#include "documents/WebControls.h"

namespace quarn {

class THTMLCanvas;
class TPDFCanvas;
class TWebCanvas;

class SubForm : public TWebSubDocument {
  QUARN_CLASS(SubForm, TWebSubDocument)
 public:
  SubForm();
  SubForm(TWebControl* AParent, std::string AName);
  std::string fForm;  // the form to embed ("Module:Name" names the form Name)

  void InitFromTemplate(TWebControl& Template) override;
  // Empty when the document's browser runs script; otherwise the page's sub-form entry for
  // this control, else the form after the first ":" of Form.
  std::string DocumentName() override;
  // A document written for a browser without script decides that only now: the embedded
  // form is made when the control is first drawn (once, however many rows draw it).
  void Draw(TWebCanvas& Canvas) override;

 private:
  bool FLoadTried = false;
};

class SubReport : public TWebSubDocument {
  QUARN_CLASS(SubReport, TWebSubDocument)
 public:
  SubReport() = default;
  SubReport(TWebControl* AParent, std::string AName);
  std::string fReport;  // the report to embed

  void InitFromTemplate(TWebControl& Template) override;
  std::string DocumentName() override { return fReport; }
  // The frame; the embedded report draws its content inside it.
  bool RenderPDF(TPDFCanvas& Canvas) override;
};

class TabControl : public TWebControlContainer {
  QUARN_CLASS(TabControl, TWebControlContainer)
 public:
  TabControl();
  TabControl(TWebControl* AParent, std::string AName);
  std::string fActivePage;
  TBoolean fHideTabs = false;
  int32_t fTabHeight = 24;

  void InitFromTemplate(TWebControl& Template) override;
  void Loaded() override;
  int32_t GetProperty_htmlWidth() override;
  int32_t GetProperty_htmlHeight() override;
};

class TabSheet : public TWebControlContainer {
  QUARN_CLASS(TabSheet, TWebControlContainer)
 public:
  TabSheet();
  TabSheet(TWebControl* AParent, std::string AName);
  void Loaded() override;
  std::string GetCtrlHTMLzIndexStyle() override;
};

class TabButton : public Button {
  QUARN_CLASS(TabButton, Button)
 public:
  TabButton() = default;
  TabButton(TWebControl* AParent, std::string AName);
  // A button inside a sheet moves to the tab control; without a colour it takes the tab
  // control's.
  void Loaded() override;
  std::string GetCtrlHTMLzIndexStyle() override { return "z-Index:0;"; }
  std::string GetCtrlInnerHTMLPositionStyle() override { return "left:0px;top:0px;"; }
  std::string GetCtrlInnerHTMLSizeStyle() override;
};

// ---------------------------------------------------------------------------------------
// Drop-downs and menus.

// The drop background's image name: the drop-down's with this before the extension.
inline constexpr std::string_view cDropSuffix = "__Drop";
// The name with cDropSuffix inserted before its file extension (appended without one).
std::string DropImageName(std::string_view AImageName);

class TDropContainerBackground : public ContainerBackground {
  QUARN_CLASS(TDropContainerBackground, ContainerBackground)
 public:
  TDropContainerBackground() = default;
  explicit TDropContainerBackground(TWebControl* aOwner) : ContainerBackground(aOwner) {}
  void LoadedFromResources() override;
  std::string GetBackgroundSizeStyle(const TBackgroundObject& Image, int32_t OffsetLeft, int32_t OffsetTop,
                                     int32_t OffsetRight, int32_t OffsetBottom) const override;
};

class DropButton : public ButtonPart {
  QUARN_CLASS(DropButton, ButtonPart)
 public:
  DropButton() = default;
  DropButton(TWebControl* AParent, std::string AName);
};

class SplitButton : public ButtonPart {
  QUARN_CLASS(SplitButton, ButtonPart)
 public:
  SplitButton() = default;
  SplitButton(TWebControl* AParent, std::string AName);
};

class DropDown : public Container {
  QUARN_CLASS(DropDown, Container)
 public:
  DropDown() = default;
  DropDown(TWebControl* AParent, std::string AName);
  // The caption is that of the drop button part when there is one.
  std::string GetProperty_Caption() override;
  void SetProperty_Caption(const std::string& V) override;
};

class PopupContainer : public DropDown {
  QUARN_CLASS(PopupContainer, DropDown)
 public:
  PopupContainer() = default;
  PopupContainer(TWebControl* AParent, std::string AName);
};

class DropContainer : public Container {
  QUARN_CLASS(DropContainer, Container)
 public:
  DropContainer();
  DropContainer(TWebControl* AParent, std::string AName);
  ~DropContainer() override;

  std::unique_ptr<TDropContainerBackground> FDropBackground;

  void InitFromTemplate(TWebControl& Template) override;
  void LoadedFromResources() override;
  std::string GetCtrlHTMLOverflowStyle() override;
  void RenderBackgroundHTML(THTMLCanvas& Canvas) override;
};

class SubMenu : public DropDown {
  QUARN_CLASS(SubMenu, DropDown)
 public:
  SubMenu() = default;
  SubMenu(TWebControl* AParent, std::string AName);
  std::string GetProperty_DBValue() override;
};

class Menu : public SubMenu {
  QUARN_CLASS(Menu, SubMenu)
 public:
  Menu() = default;
  Menu(TWebControl* AParent, std::string AName);
};

class SubMenuButton : public DropButton {
  QUARN_CLASS(SubMenuButton, DropButton)
 public:
  SubMenuButton() = default;
  SubMenuButton(TWebControl* AParent, std::string AName);
  // The sub-menu's value and field.
  std::string GetProperty_Value() override;
  std::string DataFieldSysName() override;
};

class SubMenuBar : public DropContainer {
  QUARN_CLASS(SubMenuBar, DropContainer)
 public:
  SubMenuBar() = default;
  SubMenuBar(TWebControl* AParent, std::string AName);
};

class MenuBar : public SubMenuBar {
  QUARN_CLASS(MenuBar, SubMenuBar)
 public:
  MenuBar() = default;
  MenuBar(TWebControl* AParent, std::string AName);
};

class SplitMenuButton : public SplitButton {
  QUARN_CLASS(SplitMenuButton, SplitButton)
 public:
  SplitMenuButton() = default;
  SplitMenuButton(TWebControl* AParent, std::string AName);
};

class MenuItem : public Button {
  QUARN_CLASS(MenuItem, Button)
 public:
  MenuItem() = default;
  MenuItem(TWebControl* AParent, std::string AName);
};

class MenuSeparator : public Rectangle {
  QUARN_CLASS(MenuSeparator, Rectangle)
 public:
  MenuSeparator() = default;
  MenuSeparator(TWebControl* AParent, std::string AName);
};

// ---------------------------------------------------------------------------------------
// Pop-up windows and the progress bar.

class PopupWindow : public Container {
  QUARN_CLASS(PopupWindow, Container)
 public:
  PopupWindow() = default;
  PopupWindow(TWebControl* AParent, std::string AName);
};

class PopupHeader : public Container {
  QUARN_CLASS(PopupHeader, Container)
 public:
  PopupHeader() = default;
  PopupHeader(TWebControl* AParent, std::string AName);
};

class PopupWindowContainer : public Container {
  QUARN_CLASS(PopupWindowContainer, Container)
 public:
  PopupWindowContainer() = default;
  PopupWindowContainer(TWebControl* AParent, std::string AName);
};

class PopupButton : public Button {
  QUARN_CLASS(PopupButton, Button)
 public:
  PopupButton() = default;
  PopupButton(TWebControl* AParent, std::string AName);
};

class PopupLabel : public TextLabel {
  QUARN_CLASS(PopupLabel, TextLabel)
 public:
  PopupLabel() = default;
  PopupLabel(TWebControl* AParent, std::string AName);
  std::string GetCtrlHTMLOverflowStyle() override { return "overflow:visible;"; }
};

class ProgressBar : public Container {
  QUARN_CLASS(ProgressBar, Container)
 public:
  ProgressBar() = default;
  ProgressBar(TWebControl* AParent, std::string AName);
};

class ProgressBarProgress : public Container {
  QUARN_CLASS(ProgressBarProgress, Container)
 public:
  ProgressBarProgress();
  ProgressBarProgress(TWebControl* AParent, std::string AName);
};

class ProgressBarStatusLabel : public TextLabel {
  QUARN_CLASS(ProgressBarStatusLabel, TextLabel)
 public:
  ProgressBarStatusLabel() = default;
  ProgressBarStatusLabel(TWebControl* AParent, std::string AName);
};

// ---------------------------------------------------------------------------------------
// The container set.

class ContainerSet : public TWebControlContainer {
  QUARN_CLASS(ContainerSet, TWebControlContainer)
 public:
  ContainerSet();
  ContainerSet(TWebControl* AParent, std::string AName);
};

class ContainerSetPage : public Container {
  QUARN_CLASS(ContainerSetPage, Container)
 public:
  ContainerSetPage() = default;
  ContainerSetPage(TWebControl* AParent, std::string AName);
};

class ContainerSetRibbon : public Container {
  QUARN_CLASS(ContainerSetRibbon, Container)
 public:
  ContainerSetRibbon() = default;
  ContainerSetRibbon(TWebControl* AParent, std::string AName);
};

}  // namespace quarn
