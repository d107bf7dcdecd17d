// What a web control owns or points to for its look and layout: the themed style
// collection of its template (TControlStyles of TControlStyle), padding and margins
// (TPVMargins), the vertical gaps to the controls above (TDistanceVector), the browser's
// capability list, and the themed background built from the theme's image bundle
// (TWebControlBackground over TImageBundle and its TBackgroundObject records).
//
// Theme image sizes and offsets are CSS pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/TypedList.h"
#include "documents/SystemColors.h"

namespace quarn {

class TWebControl;
class THttpServer;
class TWebCanvas;

// ---------------------------------------------------------------------------------------
// Styles.

class TControlStyle : public TSerializable {
  QUARN_CLASS(TControlStyle, TSerializable)
 public:
  TControlStyle();
  TStringList FProperties;
  TStringList FNSProps;  // stays empty: assigning NSProps appends to FProperties
  std::unique_ptr<TFont> FFont;

  void SetProperty_Properties(const TStringList& Value) { FProperties.Assign(Value); }
  void SetProperty_NSProps(const TStringList& Value) { FProperties.AddStrings(Value); }
  // Adds the entries AddStyleProps builds from the style string (no style prefix).
  void SetProperty_SProps(std::string_view Value);
  void SetProperty_Font(const TFont& Value) { FFont->Assign(Value); }
  // The entry after the first "Style" entry; empty when none.
  std::string GetStyle() const;
  virtual void Assign(const TControlStyle& Source);
};

// The style collection of a control; owns its styles.
QUARN_TYPED_LIST(TControlStyleList, TControlStyle*, "TControlStyles", "TControlStyle");
class TControlStyles : public TControlStyleList {
 public:
  TControlStyles() : TControlStyleList(true) {}
  void Assign(const TControlStyles& Source);
};

class TPVMargins : public TSerializable {
  QUARN_CLASS(TPVMargins, TSerializable)
 public:
  int32_t FLeft = 0, FTop = 0, FRight = 0, FBottom = 0;
  virtual void Assign(const TPVMargins& Source);
};

class TDistanceVector : public TObject {
 public:
  TDistanceVector(TWebControl* aCtrl, int32_t aDistance) : Distance(aDistance), Ctrl(aCtrl) {}
  int32_t Distance;
  TWebControl* Ctrl;  // not owned
};
QUARN_TYPED_LIST(TDistanceVectorList, TDistanceVector*, "_TDistanceVectorList", "TDistanceVector");

class TUserAgentCapabilities : public TObject {
 public:
  TStringList Items;
  bool IsSupported(std::string_view S) const;
};

// ---------------------------------------------------------------------------------------
// Image bundles.

enum TBackgndImageRepeat : uint8_t { irNoRepeat, irRepeatXY, irRepeatX, irRepeatY };
QUARN_ENUM(TBackgndImageRepeat, "irNoRepeat|irRepeatXY|irRepeatX|irRepeatY");

class TBackgroundObject : public TSerializable {
  QUARN_CLASS(TBackgroundObject, TSerializable)
 public:
  int32_t fHeight = 0, fWidth = 0;
  int32_t fBackColor = clNone;
  std::string fImageName, fSliceName, fFileName, fBundleFileName, fTheme, fBackgroundPosition, fRuntimeState;
  int32_t fOffsetLeft = 0, fOffsetTop = 0, fOffsetRight = 0, fOffsetBottom = 0;
  int32_t fBundleOffsetX = 0, fBundleOffsetY = 0;
  TBackgndImageRepeat fImageRepeat = irNoRepeat;
  TBoolean fUseBackground = false, fUseText = false;
  int32_t fBorderWidth = 0;
  THTMLBorderSides fBorderSides = cAllBorderSides;

  virtual void Assign(const TBackgroundObject& Source);
  std::string GetImagePath() const;
  std::string GetImageName() const;
  bool IsPngImage() const;
  std::string GetProperty_BackgroundRepeat() const;
  std::string GetProperty_PositionStyle() const;
  std::string GetProperty_SizeStyle() const;
  std::string GetBackgroundStyle(bool UseColor, THttpServer* HTTPServer, bool UseBackgrond) const;
};
QUARN_TYPED_LIST(TBackgroundObjectList, TBackgroundObject*, "TBackgroundObjects", "TBackgroundObject");

class TImageBundle : public TSerializable {
  QUARN_CLASS(TImageBundle, TSerializable)
 public:
  TImageBundle();
  std::string fDocument;
  TBackgroundObjectList fImages;  // owns its images

  // Reads the bundle format; false (the bundle left empty) when a count or a length runs
  // past the buffer.
  bool LoadFromBuffer(const char* Buffer, size_t Size);
  // Clears List and adds every image of that name (and theme, when given), case ignored;
  // the first one, or nullptr.
  TBackgroundObject* GetImages(std::string_view ImageName, std::string_view Theme,
                               std::vector<TBackgroundObject*>& List) const;
};

// The URL made absolute for a request of an external form: "https://" or "http://" and the
// request's host in front, when that is a host by the one rule of host names (ParseHost of
// base/HostNames.h: a name, an IPv4 address or a bracketed IPv6 address, an optional port);
// a Host header of any other shape is not used.
std::string MakeExternalFormURL(std::string_view URL, THttpServer* HTTPServer);
// A URL made safe inside url('...') of a style attribute (quotes, backslashes, line breaks
// and angle brackets percent-encoded); the attribute wrapper escapes the rest.
std::string EnQuoteCSSURL(std::string_view URL);

// ---------------------------------------------------------------------------------------
// Control backgrounds.

class TWebControlBackground : public TSerializable {
  QUARN_CLASS(TWebControlBackground, TSerializable)
 public:
  TWebControlBackground() = default;
  explicit TWebControlBackground(TWebControl* aOwner) : fOwner(aOwner) {}

  TWebControl* fOwner = nullptr;
  TBoolean fAbsolutePath = false;
  TBoolean fIE6Support = false;
  TBoolean FHasPNGImages = false;
  std::string fBackgroundImage;
  std::vector<TBackgroundObject*> Images;  // not owned

  void SetProperty_BackgroundImage(std::string_view Value);
  void SetProperty_BackgndImage(std::string_view Value);
  const std::string& GetProperty_BackgndImage() const { return fBackgroundImage; }

  virtual void Assign(const TWebControlBackground& Source);
  virtual bool SupportsResizing() const;
  virtual bool GetProperty_Resizeable() const;
  virtual std::string GetProperty_BackgroundStyle() const;
  virtual TBackgroundObject* GetProperty_BackgroundObject() const;
  virtual void LoadedFromResources();
  virtual void LoadImages();
  virtual std::string GetBackgroundStyle() const;
  virtual std::string GetBackgroundSizeStyle(const TBackgroundObject& Image, int32_t OffsetLeft, int32_t OffsetTop,
                                             int32_t OffsetRight, int32_t OffsetBottom) const;
  virtual bool IsBackgroundTransparent() const;
  virtual void InitFromTemplate(const TWebControlBackground& Template);
  virtual void RenderBackground(TWebCanvas& Canvas) {}

  void CheckIE6Support();
  TBackgroundObject* FindImage(std::string_view ImageName, std::string_view SliceName) const;
  bool GetProperty_HasBackground() const { return !Images.empty(); }
  bool GetProperty_HasEffectBackground() const;
  bool GetProperty_UseEffectBackground() const;
  bool GetProperty_UseEffectText() const;
  bool GetProperty_UseEffectBorder() const;
  bool IsIE7OrLower() const;
  std::string GetProperty_BackgroundPath(bool ABundleFile) const;
  std::string GetProperty_BackgroundImage() const { return GetProperty_BackgroundPath(true); }
  std::string GetProperty_BackgroundRepeat() const;
  std::string GetProperty_BackgroundPosition() const;
  std::string GetProperty_BackgroundDivStyle() const;
  std::string GetBackgroundImageStyle(bool UseBackground) const;
};

}  // namespace quarn
