// Text edits and labels of the standard control library.
//
//  - TextEdit: a single-line input, a password input or a text area; in a report a framed
//    box with its text that can grow or shrink to the text's height. MaskEdit carries a
//    mask for the browser's script; TextEditPart is the edit part of composite controls.
//  - TextLabel: a caption in the application's rich-text markup, or a data field's value
//    formatted for the page, possibly a hyperlink ("caption#address") or the link to a
//    stored file; in a report the most used control.
//
// Stored values are escaped where they are written (input values, text areas, labels that
// show raw values); a password is never written into the page; links taken from stored
// values keep only a safe scheme (relative, http, https, ftp, mailto), otherwise the text
// is shown without a link.
#pragma once

#include <cstdint>
#include <string>

#include "documents/WebControls.h"

namespace quarn {

struct TRichTextAttrs;

enum TCharCase : uint8_t { ccNoChange, ccLowerCase, ccUpperCase };
QUARN_ENUM(TCharCase, "ccNoChange|ccLowerCase|ccUpperCase");

// A bound control's field value formatted for the page as plain text (not HTML): controls
// that write a value as text escape it once where they write it.
std::string PlainFieldText(TWebControl& AControl);

// The height of a control's text in a report (or a no-script page) when it may grow or
// shrink; the control's own height otherwise.
int32_t MeasuredTextHeight(TWebControl& AControl, int32_t ABaseHeight);

class TextEdit : public TWebControl {
  QUARN_CLASS(TextEdit, TWebControl)
 public:
  TextEdit();
  TextEdit(TWebControl* AParent, std::string AName);

  std::string fRichTextFormat;
  TBoolean fIsPassword = false;
  TBoolean fMultiLine = false;
  int32_t fMaxLength = -1;
  std::string fMask;
  TCharCase fCharCase = ccNoChange;
  std::string fEmptyChar = " ";
  std::string fMaskEmptyChar = "_";

  const std::string& GetProperty_Text() { return fCaption; }
  // A multi-line edit is a text area, except a password edit, which stays a password input
  // (a text area would show the password in clear).
  bool WritesTextArea() const;

  // Plain text (see PlainFieldText): the edit escapes its value where it writes it.
  std::string GetProperty_DBValue() override;
  void InitFromTemplate(TWebControl& Template) override;
  int32_t GetProperty_dynHeight() override;
  std::string GetCtrlInnerHTMLSizeStyle() override;
  std::string GetCtrlHTMLColorStyle() override;
  void RenderControlHTML(THTMLCanvas& Canvas) override;
  bool RenderPDF(TPDFCanvas& Canvas) override;

 protected:
  // The style attribute of the input or text area.
  std::string EditInnerStyle();
};

class MaskEdit : public TextEdit {
  QUARN_CLASS(MaskEdit, TextEdit)
 public:
  MaskEdit() = default;
  MaskEdit(TWebControl* AParent, std::string AName) : TextEdit(AParent, std::move(AName)) {}
};

class TextEditPart : public TextEdit {
  QUARN_CLASS(TextEditPart, TextEdit)
 public:
  TextEditPart();
  TextEditPart(TWebControl* AParent, std::string AName);
  std::string GetCtrlEnabledState() override;
};

class TextLabel : public TWebControl {
  QUARN_CLASS(TextLabel, TWebControl)
 public:
  TextLabel();
  TextLabel(TWebControl* AParent, std::string AName);

  std::string fRichTextFormat;
  TBoolean fEncodeHTMLEntities = false;
  // Show the field's value raw (escaped on the page) and keep the caption unconverted.
  bool DoNotFormat = false;

  // The label's font and alignment as default text attributes.
  void DefaultFontAttrs(TRichTextAttrs& AAttrs) const;
  // The link (empty: none) and the text to show; NoHijax marks links that leave the
  // page's script alone (stored files, unbound file labels).
  void GetHyperlinkTargetAndDisplayStr(std::string& ALink, std::string& ADisplay, bool& ANoHijax);
  virtual std::string GetCtrlInnerPaddingStyle();

  void InitFromTemplate(TWebControl& Template) override;
  void Loaded() override;
  std::string GetProperty_DBValue() override;
  int32_t GetProperty_dynHeight() override;
  int32_t GetProperty_htmlHeight() override;
  std::string GetCtrlInnerHTMLStyle() override;
  std::string GetCtrlHTMLSizeStyle() override;
  bool RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) override;
  bool RenderPDF(TPDFCanvas& Canvas) override;

 protected:
  bool BackgroundDrawsText();
  bool fCaptionConverted = false;
  std::string fSourceCaption;  // the caption before its conversion
};

}  // namespace quarn
