// Buttons, check boxes and option buttons of the standard control library.
//
//  - ButtonBackground: the themed background of a button, with the four offsets (pixels)
//    by which the clickable inner element stands in from the outer box;
//  - Button: an input button ("submit" when Default); ButtonPart: the button part of a
//    composite control, enabled exactly when its parent is;
//  - TWebBooleanCtrl: Checked, read from the bound field when there is one;
//  - CheckBox: a check box with its caption as a small table; in a report the check-box
//    bitmap is drawn left of the caption;
//  - OptionButton: a radio button; the buttons of one parent in one band row form a group.
//
// Captions written into the value attribute of a button are escaped here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "documents/WebControls.h"

namespace quarn {

// Size of the check-box bitmap in a report and how far left of the control it starts
// (micrometres).
constexpr int32_t cCheckBoxHeight = 1600;
constexpr int32_t cCheckBoxOffset = 3500;

class ButtonBackground : public TWebControlBackground {
  QUARN_CLASS(ButtonBackground, TWebControlBackground)
 public:
  ButtonBackground() = default;
  explicit ButtonBackground(TWebControl* aOwner) : TWebControlBackground(aOwner) {}

  int32_t fOffsetLeft = 0, fOffsetTop = 0, fOffsetRight = 0, fOffsetBottom = 0;

  void Assign(const TWebControlBackground& Source) override;
  void InitFromTemplate(const TWebControlBackground& Template) override;
};

struct TButtonOffsets {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

class Button : public TWebControl {
  QUARN_CLASS(Button, TWebControl)
 public:
  Button();
  Button(TWebControl* AParent, std::string AName);

  TBoolean fDefault = false;

  // The background's offsets when the control draws a background image, else zeros.
  virtual TButtonOffsets GetOffsets();
  virtual std::string GetCtrlInnerMarginStyle();
  virtual std::string GetCtrlInnerPaddingStyle();

  // A bound button's value as plain text (the caption is escaped where it is written).
  std::string GetProperty_DBValue() override;
  void InitFromTemplate(TWebControl& Template) override;
  void Loaded() override;
  TAlignment GetDefaultHTMLAlignment() const override { return taCenter; }
  std::unique_ptr<TWebControlBackground> CreateControlBackground() override;
  std::string GetCtrlInnerHTMLPositionStyle() override;
  std::string GetCtrlInnerHTMLSizeStyle() override;
  void RenderControlHTML(THTMLCanvas& Canvas) override;

 protected:
  // The style attribute of the inner input element.
  std::string ButtonInnerStyle();
};

class ButtonPart : public Button {
  QUARN_CLASS(ButtonPart, Button)
 public:
  ButtonPart() = default;
  ButtonPart(TWebControl* AParent, std::string AName) : Button(AParent, std::move(AName)) {}
  std::string GetCtrlEnabledState() override;
};

class TWebBooleanCtrl : public TWebControl {
  QUARN_CLASS(TWebBooleanCtrl, TWebControl)
 public:
  TWebBooleanCtrl() = default;
  TWebBooleanCtrl(TWebControl* AParent, std::string AName) : TWebControl(AParent, std::move(AName)) {}

  TBoolean fChecked = false;

  // The bound field's boolean value when the control shows a field, else the stored value.
  virtual bool GetProperty_Checked();
  void SetProperty_Checked(bool V) { fChecked = V; }
  void InitFromTemplate(TWebControl& Template) override;

 protected:
  // The opening table of a check box or option button up to the input's type text.
  std::string BooleanCtrlTableHead(const char* ARowTag, const char* ACellHead, std::string_view AIDSuffix);
  // The caption cell and the end of the table.
  std::string BooleanCtrlTableTail();
};

class CheckBox : public TWebBooleanCtrl {
  QUARN_CLASS(CheckBox, TWebBooleanCtrl)
 public:
  CheckBox();
  CheckBox(TWebControl* AParent, std::string AName);
  std::string GetCtrlHTMLOverflowStyle() override { return "overflow:hidden;"; }
  bool RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) override;
  bool RenderPDF(TPDFCanvas& Canvas) override;
};

class OptionButton : public TWebBooleanCtrl {
  QUARN_CLASS(OptionButton, TWebBooleanCtrl)
 public:
  OptionButton();
  OptionButton(TWebControl* AParent, std::string AName);
  // Instance id, parent name and band row: the buttons of one parent in one row.
  std::string GetGroupName();
  bool RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) override;
  bool RenderPDF(TPDFCanvas&) override { return false; }
};

}  // namespace quarn
