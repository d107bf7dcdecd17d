// Pictures and plain boxes of the standard control library:
//
//  - Image shows a picture from the application's resources, from a URL, from a data field
//    (a stored picture or a URL held in the field), or one tile of an image bundle;
//    NavImage is the bundled image of the record navigator's buttons;
//  - Flash embeds a movie (object and embed markup);
//  - PaintBox hands its area to a drawing handler of the application;
//  - Rectangle is a framed or filled box carrying the sliced background; in reports it
//    draws its fill and frame like a container, so its children are drawn too;
//  - PageBreak marks a forced page break in a report.
//
// Every address written into a page (picture source, movie, code base, plug-in page) keeps
// only a relative, http, https, ftp or mailto address; any other scheme writes no address.
// Addresses are built raw and escaped once where they are written. Pictures of blob fields
// carry the calling request's "SessionID" so that the blob handler's access check applies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "documents/ControlStyles.h"
#include "documents/WebControls.h"

namespace quarn {

class TWebCanvas;
class THTMLCanvas;
class TPDFCanvas;

enum TStretchMode : uint8_t { smFitX, smFitY, smFitXY };
QUARN_ENUM(TStretchMode, "smFitX|smFitY|smFitXY");
enum TFlashMovieQuality : uint8_t { fmBest, fmHigh, fmAutoHigh, fmMedium, fmAutoLow, fmLow };
QUARN_ENUM(TFlashMovieQuality, "fmBest|fmHigh|fmAutoHigh|fmMedium|fmAutoLow|fmLow");
enum TFlashScale : uint8_t { fsShowAll, fsNoBorder, fsExactFit };
QUARN_ENUM(TFlashScale, "fsShowAll|fsNoBorder|fsExactFit");
enum TFlashWindowMode : uint8_t { fwWindow, fwOpaque, fwTransparent };
QUARN_ENUM(TFlashWindowMode, "fwWindow|fwOpaque|fwTransparent");

// The address as it may be written into a page: unchanged when it is relative or uses
// http, https, ftp or mailto; empty for any other scheme.
std::string SafeSourceURL(const std::string& AURL);

// The background of navigator images: its images come from the catalog's navigator bundle.
class NavImageBackground : public TWebControlBackground {
  QUARN_CLASS(NavImageBackground, TWebControlBackground)
 public:
  NavImageBackground() = default;
  explicit NavImageBackground(TWebControl* aOwner) : TWebControlBackground(aOwner) {}
  void LoadImages() override;
};

class Image : public TWebControl {
  QUARN_CLASS(Image, TWebControl)
 public:
  Image();
  Image(TWebControl* AParent, std::string AName);

  std::string fPicture;
  TBoolean fStretch = true;
  TStretchMode fStretchMode = smFitXY;
  TBoolean fBundled = false;

  // The raw address of the picture (not escaped); empty when there is none or when its
  // scheme is not allowed.
  std::string GetProperty_Source();
  bool IsBundled();
  bool InIE6Mode();

  void InitFromTemplate(TWebControl& Template) override;
  void Loaded() override;
  std::string GetCtrlHTMLSizeStyle() override;
  std::string GetCtrlHTMLCoordinateStyle() override;
  std::string GetCtrlHTMLVisibleStyle() override;
  std::string GetCtrlHTMLOverflowStyle() override;
  bool RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) override;
  void RenderControlHTML(THTMLCanvas& Canvas) override;
  bool RenderPDF(TPDFCanvas& Canvas) override;

 private:
  std::string TileStyle();
  bool IsTileImage();
};

class NavImage : public Image {
  QUARN_CLASS(NavImage, Image)
 public:
  NavImage();
  NavImage(TWebControl* AParent, std::string AName);
  std::string ResourceID;
  std::unique_ptr<TWebControlBackground> CreateControlBackground() override;
};

class Flash : public TWebControl {
  QUARN_CLASS(Flash, TWebControl)
 public:
  Flash() = default;
  Flash(TWebControl* AParent, std::string AName) : Flash() { AttachTo(AParent, std::move(AName)); }

  std::string fSource, fCodeBase, fPlugInPage, fClassID, fFlashVars;
  TFlashMovieQuality fQuality = fmHigh;
  TBoolean fLiveConnect = true, fPlayOnLoad = true, fLoop = true, fFullMenu = true;
  TFlashScale fScale = fsShowAll;
  TFlashWindowMode fMode = fwOpaque;

  // The raw movie address (not escaped); empty when there is none or its scheme is not
  // allowed.
  std::string MovieURL();
  void InitFromTemplate(TWebControl& Template) override;
  bool RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) override;
};

class PaintBox;
using TOnPaint = std::function<void(PaintBox& Control, TWebCanvas& Canvas)>;

class PaintBox : public TWebControl {
  QUARN_CLASS(PaintBox, TWebControl)
 public:
  PaintBox();
  PaintBox(TWebControl* AParent, std::string AName);
  TOnPaint OnPaint;  // set by application code; not copied from templates
  void RenderControlHTML(THTMLCanvas& Canvas) override;
  bool RenderPDF(TPDFCanvas& Canvas) override;
};

class Rectangle : public TWebControl {
  QUARN_CLASS(Rectangle, TWebControl)
 public:
  Rectangle();
  Rectangle(TWebControl* AParent, std::string AName);
  std::unique_ptr<TWebControlBackground> CreateControlBackground() override;
  void RenderBackgroundHTML(THTMLCanvas& Canvas) override;
  std::string GetCtrlInnerHTMLStyle() override;
  // The fill and the frame (no text); its children are drawn after it.
  bool RenderPDF(TPDFCanvas& Canvas) override;
};

class PageBreak : public TWebControl {
  QUARN_CLASS(PageBreak, TWebControl)
 public:
  PageBreak();
  PageBreak(TWebControl* AParent, std::string AName);
  // Read by the report layout engine: the page breaks at this control.
  bool BreakPage = true;
};

}  // namespace quarn
