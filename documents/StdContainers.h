// Containers, bands and the record navigator bar of the standard control library:
//
//  - ContainerBackground writes a sliced theme background (a 5 x 5 grid of image slices
//    named "A2" ... "E4") as absolutely placed div elements, so that frame, edges and
//    inside scale with the control; BandBackground and RectangleBackground are the same
//    for bands and rectangles;
//  - Container is the plain panel: its children inside its own element in a form, a
//    framed box with its text in a report; TCustomControl stands for an application class
//    the factory does not know (made by the template reader for "IsCustomControl");
//  - Band is the band of forms and reports: the floats of multi-column and flowing
//    layouts, the hidden inputs that carry the current record in the editable continuous
//    view, and the record navigator bar of its "__NavigationPanel" / "__HNavigationPanel"
//    child;
//  - TNavigationBarBuilder builds that bar from the band's settings string
//    ("visible:true;Buttons:FirstRecord,NextRecord;...").
//
// Every value that comes from a record is escaped once where it is written.
//
// Subclasses: the constructor with parent and name of a class derived from Container
// should start from its own argumentless constructor and call AttachTo (as Container's
// does), so that the virtual CreateControlBackground of the subclass is the one used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "documents/ControlStyles.h"
#include "documents/WebContainers.h"
#include "documents/WebControls.h"

namespace quarn {

class TWebCanvas;
class THTMLCanvas;
class TPDFCanvas;

// ---------------------------------------------------------------------------------------
// Sliced backgrounds.

class ContainerBackground : public TWebControlBackground {
  QUARN_CLASS(ContainerBackground, TWebControlBackground)
 public:
  ContainerBackground() = default;
  explicit ContainerBackground(TWebControl* aOwner) : TWebControlBackground(aOwner) {}

  // Always: the slices draw the background, the element itself stays see-through.
  bool IsBackgroundTransparent() const override { return true; }
  // The base's rendering, then the slices.
  void RenderBackground(TWebCanvas& Canvas) override;
  // Writes the slices as one text (nothing unless the background has images and is
  // resizeable).
  virtual void InsertBackgroundTable(TWebCanvas& Canvas);

  // The slice elements as InsertBackgroundTable writes them; empty when the background
  // has no slice-able image.
  std::string BackgroundTableText() const;

  // The frame measures in pixels (left and right widths, top and bottom heights) from the
  // corner slices.
  struct TFrame {
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  };
  TFrame GetCoords() const;

 private:
  std::string GetHorz(const TBackgroundObject& O, int32_t AHeight, int32_t ALeft, int32_t ARight, int32_t AVert,
                      bool AFarSide, bool ABottom, bool AUseColor, int32_t AWidth) const;
  std::string GetVert(const TBackgroundObject& O, int32_t AWidth, int32_t ATop, int32_t ABottom, int32_t AHorz,
                      bool ARight, bool AFarSide, bool AUseColor, int32_t AHeight) const;
  std::string GetCellBackgroundHorz(std::string_view AMain, std::string_view ACap1, std::string_view ACap2,
                                    std::string_view AInner, int32_t AThickness, int32_t ANear, int32_t AFar,
                                    bool ABottom) const;
  std::string GetCellBackgroundVert(std::string_view AMain, std::string_view ACap1, std::string_view ACap2,
                                    std::string_view AInner, int32_t AThickness, int32_t ANear, int32_t AFar,
                                    bool ARight) const;
  std::string GetCenter(const TBackgroundObject& O, const TFrame& F) const;
  std::string Corner(std::string_view AName, std::string_view APlace) const;
  std::string SliceStyle(const TBackgroundObject& O, bool AUseColor) const;
};

class BandBackground : public ContainerBackground {
  QUARN_CLASS(BandBackground, ContainerBackground)
 public:
  BandBackground() = default;
  explicit BandBackground(TWebControl* aOwner) : ContainerBackground(aOwner) {}
};

class RectangleBackground : public ContainerBackground {
  QUARN_CLASS(RectangleBackground, ContainerBackground)
 public:
  RectangleBackground() = default;
  explicit RectangleBackground(TWebControl* aOwner) : ContainerBackground(aOwner) {}
};

// ---------------------------------------------------------------------------------------
// Containers.

class Container : public TWebControlContainer {
  QUARN_CLASS(Container, TWebControlContainer)
 public:
  Container();
  Container(TWebControl* AParent, std::string AName);

  std::unique_ptr<TWebControlBackground> CreateControlBackground() override;
  // A framed box with the control's value as its text; false when outside the clip
  // rectangle or hidden.
  bool RenderPDF(TPDFCanvas& Canvas) override;
};

// A control class of the application that the factory does not know; its ObjectType holds
// the class name of the template.
class TCustomControl : public Container {
  QUARN_CLASS(TCustomControl, Container)
 public:
  TCustomControl() = default;
  TCustomControl(TWebControl* AParent, std::string AName);
};

// ---------------------------------------------------------------------------------------
// Bands.

class Band : public TAbstractWebBand {
  QUARN_CLASS(Band, TAbstractWebBand)
 public:
  Band();
  Band(TWebControl* AParent, std::string AName);

  std::string NavigationBar;             // the navigator settings string (published)
  TWebControl* fNavigationPanel = nullptr;  // the panel the bar was built on; not owned
  // Set by the form generator while it writes the hidden, extra detail row of the
  // editable continuous view.
  bool EndOfDocument = false;

  void InitFromTemplate(TWebControl& Template) override;
  void Loaded() override;
  void BuildNavigatorBar(TWebControl* APanel);
  // Its navigator is visible and shows a count or jumps to the last record or page.
  bool DisplaysRecordCount() override;
  // 0 for every band but the plain detail band when the request's "CE" is "True".
  int32_t GetProperty_Height() override;
  std::unique_ptr<TWebControlBackground> CreateControlBackground() override;
  std::string GetCtrlHTMLPostionStyle() override;
  std::string GetCtrlHTMLCoordinateStyle() override { return {}; }
  std::string GetCtrlHTMLSizeStyle() override;
  bool RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) override;
  bool RenderPDF(TPDFCanvas& Canvas) override;

  // Whether the band floats left / clears the floats above it in its document's layout.
  bool NeedsFlow();
  bool NeedsClear();
  // One hidden input per field of the document's record set (not without scripts).
  void WriteHiddenFields(THTMLCanvas& Canvas);
};

// ---------------------------------------------------------------------------------------
// The record navigator bar.

class TNavigationBarBuilder : public TObject {
 public:
  TNavigationBarBuilder(const std::string& ASettings, const std::string& AThemeName);

  std::string fThemeName;
  bool fVisible = false;
  TAlignment fAlignment = taCenter;
  int32_t fSpacing, fMargin, fOffset;  // micrometres
  std::string fButtons;
  TBorderStyle fBorderStyle = bsSingle;
  int32_t fBorderWidth;  // micrometres
  std::string fBorderColorString = "12632256";
  std::string fColorString = "16777215";
  bool fParentColor = true;
  bool fSmallImages = true;
  std::string fButtonStyle = "Round";
  std::string fFontColorString = "12632256";
  int32_t fFontSize = 9;
  std::string fFontName = "Arial";
  TFontStyles fFontStyle = 0;
  bool fAutoFont = true;

  // Applies "key:value;key:value": unknown keys and entries without ":" are skipped.
  void SetProperty_String(const std::string& ASettings);
  // Builds the bar's images, counters and edits on the panel (nothing unless visible).
  void RebuildNavigationBar(TWebControl& ABand, TWebControl* APanel);

  int32_t ButtonWidth(std::string_view AButtonName) const;
  int32_t ButtonHeight() const;
  int32_t ResolveColor(const std::string& AText, int32_t ADefault) const;
  int32_t GetColor() const { return ResolveColor(fColorString, clWhite); }
  int32_t GetBorderColor() const { return ResolveColor(fBorderColorString, clNone); }
  int32_t GetFontColor() const { return ResolveColor(fFontColorString, clBlack); }
  // The colour's HTML hexadecimal form without "#".
  static std::string GetColorID(int32_t AColor);
  // The image file of a button ("SFirstRecord_Round_FFFFFF.png"); empty for "Space".
  std::string ImageFileName(std::string_view AButtonName) const;
  // Where the button's image is read: the theme's own copy when the package holds one,
  // else the default images every package carries under "Images/".
  std::string ImagePath(const std::string& AFileName) const;
  // Whether the bar shows a record or page count (or jumps to the last record or page), so
  // that its document must count its records exactly: visible, and the button list holds
  // "RecordCount", "PageCount", "LastPage" or "LastRecord" (any case).
  bool NeedsExactRecordCount() const;
  // The hint of a button ("First Record"); empty for an unknown name.
  static std::string ButtonHint(std::string_view AButtonName);
};

}  // namespace quarn
