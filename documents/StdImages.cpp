/*
 * Draws pictures, plug-in movies, paint boxes and rectangles of forms and reports, and defines the
 * page break. For HTML an image's address comes from the bound field or the picture's name, passes
 * SafeSourceURL() and is escaped where the tag is written; blob columns get an address that
 * carries the caller's session. An image is written either as a plain `<img>` or as a tile, a
 * clipping box around a larger bundle picture, and its style methods must agree on which. In a PDF
 * no address is used: the bytes are read from the field or the resource catalog and decoded.
 * RegisterStdImages() tells the control factory which classes fit forms and which fit reports.
 */
#include "documents/StdImages.h"

#include "base/SystemExt.h"
#include "base/SystemUtilities.h"
#include "base/TextForms.h"
#include "data/SystemConnectors.h"
#include "data/SystemDatabase.h"
#include "documents/DeviceGraphics.h"
#include "documents/PDFCanvas.h"
#include "documents/RichText.h"
#include "documents/StdContainers.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocumentUtils.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"

namespace quarn {

// The entries tie fields to property names. A field can be renamed freely as long as the quoted
// name stays; a new field that a template sets also has to be copied in the class's
// InitFromTemplate().
QUARN_DEFINE_CLASS(NavImageBackground, TWebControlBackground)
QUARN_DEFINE_CLASS(Image, TWebControl,
                   QMemberAs(Image, fPicture, "Picture"),
                   QMemberAs(Image, fStretch, "Stretch"),
                   QMemberAs(Image, fStretchMode, "StretchMode"),
                   QMemberAs(Image, fBundled, "Bundled"))
QUARN_DEFINE_CLASS(NavImage, Image)
QUARN_DEFINE_CLASS(Flash, TWebControl,
                   QMemberAs(Flash, fSource, "Source"),
                   QMemberAs(Flash, fCodeBase, "CodeBase"),
                   QMemberAs(Flash, fPlugInPage, "PlugInPage"),
                   QMemberAs(Flash, fClassID, "ClassID"),
                   QMemberAs(Flash, fFlashVars, "FlashVars"),
                   QMemberAs(Flash, fQuality, "Quality"),
                   QMemberAs(Flash, fLiveConnect, "LiveConnect"),
                   QMemberAs(Flash, fPlayOnLoad, "PlayOnLoad"),
                   QMemberAs(Flash, fLoop, "Loop"),
                   QMemberAs(Flash, fFullMenu, "FullMenu"),
                   QMemberAs(Flash, fScale, "Scale"),
                   QMemberAs(Flash, fMode, "Mode"))
QUARN_DEFINE_CLASS(PaintBox, TWebControl)
QUARN_DEFINE_CLASS(Rectangle, TWebControl)
QUARN_DEFINE_CLASS(PageBreak, TWebControl)

std::string SafeSourceURL(const std::string& AURL) { return IsSafeLinkURL(AURL) ? AURL : std::string(); }

namespace {

// The address of a blob column's value in the current row, with the calling request's
// session, so that the blob handler checks the caller's access; empty without a request or
// without the field's description.
std::string BlobFieldURL(TWebControl& AControl) {
  TWebDocument* doc = AControl.WebDocument;
  if (!doc || !doc->HTTPServer || !AControl.DBField) return {};
  TDBFieldInfo* info = AControl.GetDBFieldInfo(false);
  if (!info) return {};
  std::string url = AControl.DBField->AsURL(info, false, false);
  if (url.empty()) return {};
  std::string session;
  // Without a current request the session stays empty and the address ends in a bare "SessionID=".
  if (const THttpRequest* request = doc->HTTPServer->Request) session = request->GetURLParameterValue("SessionID");
  std::string encoded = EncodeURLStrict(session);
  std::string safe;
  // Replaces any `#` the encoding left in the session. In an address it would start the fragment,
  // which a browser does not send, so the server would get a shortened session.
  for (char c : encoded) safe += c == '#' ? std::string("%23") : std::string(1, c);
  // Joins with `&` when the field's address already has a query: "?cls=Blob&kv=3" becomes
  // "?cls=Blob&kv=3&SessionID=...".
  url += (url.find('?') == std::string::npos ? "?" : "&");
  url += "SessionID=" + safe;
  // The field's address already starts with the application's base URL: prefixed once.
  if (url.front() == '/' || IsURLAbsolute(url)) return url;
  return PrependURLWithBaseURL(url);
}

const char* BoolText(bool V) { return V ? "true" : "false"; }

// These three lists are indexed by the enum values, so their order must follow the enums.
// Flash::RenderHTML() checks the range before it indexes.
constexpr const char* cQualityNames[] = {"best", "high", "autohigh", "medium", "autolow", "low"};
constexpr const char* cScaleNames[] = {"Showall", "noborder", "exactfit"};
constexpr const char* cModeNames[] = {"window", "opaque", "transparent"};

}  // namespace

// ---------------------------------------------------------------------------------------
// Navigator image background.

void NavImageBackground::LoadImages() {
  // Takes the pictures from the catalog's navigator bundle, chosen by the owner's resource id and
  // theme. With another kind of owner, or without such a bundle, Images stays as it was.
  auto* owner = dynamic_cast<NavImage*>(fOwner);
  if (!owner) return;
  auto* bundle = dynamic_cast<TImageBundle*>(Catalog().GetProperty_NavigatorImages());
  if (!bundle) return;
  bundle->GetImages(owner->ResourceID, owner->GetThemeName(), Images);
}

// ---------------------------------------------------------------------------------------
// Image.

Image::Image() {
  // An image has no text of its own in HTML, so the font style is removed; clipping and a
  // background picture are added to what the base class set.
  CtrlStyles = (CtrlStyles & ~CtrlStyle(csFont)) | CtrlStyle(csOverflow) | CtrlStyle(csBackgroundImg);
}

// The styles are set by the delegated constructor before the control joins its parent, and the
// initialization runs last, on an attached control.
Image::Image(TWebControl* AParent, std::string AName) : Image() {
  AttachTo(AParent, std::move(AName));
  AutoInitialize();
}

void Image::InitFromTemplate(TWebControl& Template) {
  TWebControl::InitFromTemplate(Template);
  // A template of another class gives only the common properties copied above.
  if (auto* t = dynamic_cast<Image*>(&Template)) {
    fPicture = t->fPicture;
    fStretch = t->fStretch;
    fStretchMode = t->fStretchMode;
    fBundled = t->fBundled;
  }
}

// Settles fBundled for good: before this call it says that a bundle is wanted, afterwards that it
// can be used. This has to come before the background path is asked for, which depends on it. A
// background image, when there is one, then replaces the picture's name.
void Image::Loaded() {
  TWebControl::Loaded();
  fBundled = IsBundled();
  if (!FControlBackground->GetProperty_BackgroundImage().empty()) {
    const std::string path = FControlBackground->GetProperty_BackgroundPath(fBundled);
    if (!path.empty()) fPicture = ComposeResourceURL(path);
  }
}

// A data-bound image is never bundled, as its picture differs from row to row. The old browser
// mode and a missing background object also rule it out.
bool Image::IsBundled() {
  return fBundled && fDataField.empty() && !InIE6Mode() && FControlBackground->GetProperty_BackgroundObject();
}

// Decides between the two HTML forms. The size, visibility, overflow and rendering methods all ask
// it, so the box and the picture inside it stay consistent.
bool Image::IsTileImage() { return fBundled && FControlBackground->GetProperty_BackgroundObject(); }

// True only for a PNG sent to an engine "MS" up to version 6, and only when the catalog supports
// that browser. The costlier look at the address comes last.
bool Image::InIE6Mode() {
  if (!Catalog().IE6Support || !WebDocument) return false;
  if (WebDocument->EngineIdentifier != "MS" || WebDocument->EngineVersion > 6) return false;
  const std::string source = GetProperty_Source();
  // The query is cut off before the extension is read: "logo.png?cls=res&xid=1" gives "logo.png".
  // Without a question mark the whole address is kept.
  const std::string path = source.substr(0, source.find('?'));
  return SameText(ExtractFileExt(path), ".png");
}

// Works out the picture's address, not yet escaped. A bound field takes precedence, and an empty
// field gives an empty address rather than falling back to fPicture. An empty result hides the
// control, see GetCtrlHTMLVisibleStyle().
std::string Image::GetProperty_Source() {
  std::string result;
  if (DBField) {
    if (DBField->IsBlob()) {
      result = BlobFieldURL(*this);
    } else {
      result = DBField->AsString();
      // A stored value with "cls=" is a request to this application and gets its base URL; other
      // text is taken as it is.
      if (result.find("cls=") != std::string::npos) result = PrependURLWithBaseURL(result);
    }
  } else if (!fPicture.empty()) {
    result = fPicture;
    // A bare picture name becomes a resource request: "logo.png" turns into the base URL, then
    // "logo.png?cls=res&xid=" and the application's id. Absolute addresses and names that already
    // carry a "cls=" request must not get a second query.
    if (!isScriptorApp && !IsURLAbsolute(fPicture) && fPicture.find("cls=") == std::string::npos) {
      const TCatalog& catalog = Catalog();
      result = catalog.BaseURL() + fPicture + "?cls=res&xid=" + catalog.XAppGUID;
    }
  }
  // Stored values and templates alike: only addresses a browser may follow safely (decided
  // before anything is put in front of the address).
  result = SafeSourceURL(result);
  // Only a relative address is completed for the form. An empty one stays empty, because a prefix
  // would turn "no picture" into a request.
  if (!result.empty() && WebDocument && !IsURLAbsolute(result))
    result = MakeExternalFormURL(result, WebDocument->HTTPServer);
  return result;
}

std::string Image::GetCtrlHTMLSizeStyle() {
  const bool tile = IsTileImage();
  // Neither stretched nor tiled: no size is written and the browser shows the picture at its
  // natural size.
  if (!fStretch && !tile) return {};
  int64_t width = GetCoordIntInPixel(GetProperty_htmlWidth());
  int64_t height = GetCoordIntInPixel(GetProperty_htmlHeight());
  // An effect such as a shadow reaches beyond the control, so the box grows by the offsets on both
  // sides: 100 wide with offsets 4 and 6 gives 110. GetCtrlHTMLCoordinateStyle() moves the box by
  // the same left and top offsets, and both have to change together. The 64-bit sums cannot
  // overflow.
  if (FControlBackground->GetProperty_UseEffectBackground()) {
    const TBackgroundObject* o = FControlBackground->GetProperty_BackgroundObject();
    width += int64_t(o->fOffsetLeft) + o->fOffsetRight;
    height += int64_t(o->fOffsetTop) + o->fOffsetBottom;
  }
  const std::string w = "Width:" + ToPx(width) + ";";
  const std::string h = "Height:" + ToPx(height) + ";";
  // A tile needs both sides whatever the stretch mode, since the box is the window that cuts the
  // picture out of the bundle.
  if (tile) return w + h;
  // With only one side given, the browser derives the other from the picture's proportions.
  switch (fStretchMode) {
    case smFitX: return w;
    case smFitY: return h;
    default: return w + h;
  }
}

std::string Image::GetCtrlHTMLCoordinateStyle() {
  // In other layouts the page flow places the control, so no coordinates are written.
  if (ParentLayout() != lAbsolute) return {};
  int64_t left = GetCoordIntInPixel(GetProperty_htmlLeft());
  int64_t top = GetCoordIntInPixel(GetProperty_htmlTop());
  // Moves the enlarged box back by the effect's margin: with a left offset of 4, a control at 20
  // starts at 16, and its own area stays at 20.
  if (FControlBackground->GetProperty_UseEffectBackground()) {
    const TBackgroundObject* o = FControlBackground->GetProperty_BackgroundObject();
    left -= o->fOffsetLeft;
    top -= o->fOffsetTop;
  }
  return "left:" + ToPx(left) + ";top:" + ToPx(top) + ";";
}

std::string Image::GetCtrlHTMLVisibleStyle() {
  // An image without an address is hidden as well, so no broken picture shows. A PNG in the old
  // browser mode stays hidden too, unless it is a tile.
  if (fVisible && !GetProperty_Source().empty() && (!InIE6Mode() || IsTileImage())) return {};
  // In a flowing layout a hidden image gives up its place; in an absolute one the others do not
  // depend on it, so it is only made invisible.
  return ParentLayout() != lAbsolute ? "display:none;" : "visibility:hidden;";
}

std::string Image::GetCtrlHTMLOverflowStyle() {
  // Without clipping, the neighbours in the bundle picture would show around the tile.
  if (IsTileImage()) return "overflow:hidden;";
  return TWebControl::GetCtrlHTMLOverflowStyle();
}

std::string Image::TileStyle() {
  const TBackgroundObject* o = FControlBackground->GetProperty_BackgroundObject();
  // The bundle picture is shifted by negative margins until the wanted part lies in the box's
  // corner: offsets 32 and 16 give margins of -32px and -16px. Without a background object nothing
  // is shifted.
  const int64_t x = o ? o->fBundleOffsetX : 0, y = o ? o->fBundleOffsetY : 0;
  std::string r = "position:absolute;border:none;background:transparent;left:0px;top:0px;margin-left:" + ToPx(-x) +
                  ";margin-top:" + ToPx(-y) + ";";
  if (InIE6Mode()) r += "visibility:hidden;";
  return r;
}

// Called once at the start and once at the end of the control. Only a tile has a box to close at
// the end, so IsTileImage() must give the same answer in both calls.
bool Image::RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) {
  const bool tile = IsTileImage();
  if (Flag == cdBeginDraw) {
    if (tile) Canvas.WritelnString("<div " + GetCtrlID() + GetCtrlHTMLStyle() + ">");
    RenderControlHTML(Canvas);
  } else if (tile) {
    Canvas.WritelnString("</div>");
  }
  return true;
}

void Image::RenderControlHTML(THTMLCanvas& Canvas) {
  bool anchor = false;
  // A hyperlink can be defined and still give an empty address; then no anchor is opened. The flag
  // remembers what was really opened, and the end of the method relies on it instead of asking
  // again.
  if (IsHyperlinkDefined()) {
    std::string link = GetProperty_Hyperlink();
    if (!link.empty()) {
      if (WebDocument) link = WebDocument->ResolveURL(link);
      Canvas.BeginAnchor(link, FHyperlinkTarget, FHyperlinkTitle, false);
      anchor = true;
    }
  }
  // Both texts are escaped here, once, for either form of the tag below. The hint also serves as
  // the alternative text.
  const std::string source = HTMLAttributeEscape(GetProperty_Source());
  const std::string alt = HTMLAttributeEscape(fHint);
  // In a tile the control's id and style are already on the enclosing box, so the picture gets an
  // id of its own and only the shifting style.
  if (IsTileImage())
    Canvas.WritelnString("<img " + GetCtrlIDExt("img") + " style=\"" + HTMLAttributeEscape(TileStyle()) + "\" " +
                         GetCtrlHTMLHint() + GetCtrlEnabledState() + " src=\"" + source + "\" alt=\"" + alt + "\"/>");
  else
    Canvas.WritelnString("<img " + GetCtrlID() + GetCtrlHTMLStyle() + GetCtrlEnabledState() + GetCtrlHTMLHint() +
                         " src=\"" + source + "\" alt=\"" + alt + "\"/>");
  if (anchor) Canvas.EndAnchor();
}

// Returns false when nothing was drawn. The cheap tests come first, so that an image outside the
// page area or without height is never loaded.
bool Image::RenderPDF(TPDFCanvas& Canvas) {
  if (Canvas.IsOutsideClipRect(*this) || !fVisible || GetProperty_dynHeight() == 0) return false;
  // Decoding may take long: nothing is decoded for a client that has gone.
  Canvas.CheckClientConnected(true);
  TDeviceGraphic graphic;
  // Only a bound blob is read from the record. A field of another type falls to the branch below,
  // which draws the resource named by fPicture and not the field's value.
  if (IsVariant && DBField && DBField->IsBlob()) {
    // A stored file, which callers upload: it counts in what the render's pictures may have.
    graphic.Budget = &Canvas.PictureBudget;
    TDBFieldInfo* info = GetDBFieldInfo(false);
    if (!info) return false;
    TMemoryStream raw;
    DBField->SaveToStream(raw);
    // Separates the stored value into the file's bytes and its extension. It works on `raw`, which
    // is declared first and so outlives it.
    TDBFileBlob blob(&raw, info, true, false);
    if (!blob.Data) return false;
    std::string ext = blob.Extension;
    // The decoder gets the extension without its dot: ".png" becomes "png". Only when none is
    // stored is the type told from the bytes themselves.
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    if (ext.empty()) ext = GetImageType(*blob.Data);
    graphic.LoadFromStream(*blob.Data, ext);
  } else {
    if (fPicture.empty()) return false;
    // Looks the picture up by name in the application's resources; an unknown name draws nothing.
    const TResourceData* resource = Catalog().GetProperty_ResourceData(fPicture);
    if (!resource) return false;
    std::string ext = resource->FileExt;
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    graphic.LoadFromBytes(resource->View(), ext);
  }
  const int32_t left = GetProperty_dynLeft(), top = GetProperty_dynTop();
  if (graphic.IsGraphicEmpty()) {
    if (graphic.Refusal == prNone) return false;  // not a picture this writer can read
    // A picture refused for its size: its box says why, in the control's font.
    Canvas.SetFontStyle(*this);
    Canvas.RectangleExt(left, top, GetProperty_dynWidth(), GetProperty_dynHeight(), bsNone, 0, 0, 0, clNone,
                        graphic.RefusalText(), taCenter, vaCenterJustify, true, true);
    return true;
  }
  // Takes corners, not a size, so the right edge is left plus width. The picture fills the whole
  // box; the stretch settings are not consulted here.
  Canvas.StretchDraw(left, top, left + GetProperty_dynWidth(), top + GetProperty_dynHeight(), &graphic);
  return true;
}

// ---------------------------------------------------------------------------------------
// Navigator image.

NavImage::NavImage() {
  // Bundled from the start, unlike a plain image, which takes the setting from its template.
  // Loaded() can still switch it off.
  fBundled = true;
  fVisible = true;
  fBorderStyle = bsNone;
  fBorderWidth = 0;
  fBorderSides = cAllBorderSides;
  fBorderColor = 0;
}

NavImage::NavImage(TWebControl* AParent, std::string AName) : NavImage() {
  AttachTo(AParent, std::move(AName));
  AutoInitialize();
}

// Gives the control a background that finds its pictures in the navigator bundle; it gets this
// control as owner and reads the resource id and theme from it.
std::unique_ptr<TWebControlBackground> NavImage::CreateControlBackground() {
  return std::make_unique<NavImageBackground>(this);
}

// ---------------------------------------------------------------------------------------
// Flash.

void Flash::InitFromTemplate(TWebControl& Template) {
  TWebControl::InitFromTemplate(Template);
  if (auto* t = dynamic_cast<Flash*>(&Template)) {
    fSource = t->fSource;
    fCodeBase = t->fCodeBase;
    fPlugInPage = t->fPlugInPage;
    fClassID = t->fClassID;
    fFlashVars = t->fFlashVars;
    fQuality = t->fQuality;
    fLiveConnect = t->fLiveConnect;
    fPlayOnLoad = t->fPlayOnLoad;
    fLoop = t->fLoop;
    fFullMenu = t->fFullMenu;
    fScale = t->fScale;
    fMode = t->fMode;
  }
}

// Gives the movie's address, not escaped, or an empty string when there is none or its scheme is
// refused. A bound field wins over fSource, even when it gives no movie.
std::string Flash::MovieURL() {
  std::string url;
  if (DBField) {
    // A bound movie is a stored file; any other field gives no movie.
    if (DBField->IsBlob()) url = BlobFieldURL(*this);
  } else if (!fSource.empty()) {
    // The source is a resource name and becomes a resource request under the base URL; in the
    // scriptor application it is used as it stands.
    url = isScriptorApp ? fSource : PrependURLWithBaseURL(fSource + "?cls=Res");
  }
  return SafeSourceURL(url);
}

bool Flash::RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) {
  // The whole element is written at the start, so the closing call has nothing to do.
  if (Flag != cdBeginDraw) return true;
  const std::string movie = HTMLAttributeEscape(MovieURL());
  // A value beyond the last name would index past the list, so it falls back to a default: high
  // quality, show all, opaque.
  const char* quality = cQualityNames[fQuality <= fmLow ? fQuality : fmHigh];
  const char* scale = cScaleNames[fScale <= fsExactFit ? fScale : fsShowAll];
  const char* mode = cModeNames[fMode <= fwTransparent ? fMode : fwOpaque];
  // Both helpers write the value as given, so everything taken from a property has to be escaped
  // before it is passed in. The movie's address and the variables are escaped once and used in
  // both elements.
  auto param = [](const std::string& name, const std::string& value) {
    return "<param name=\"" + name + "\" value=\"" + value + "\"></param>";
  };
  auto attr = [](const std::string& name, const std::string& value) { return name + "=\"" + value + "\" "; };
  const std::string vars = HTMLAttributeEscape(fFlashVars);
  // The settings are written twice: as parameters of `<object>`, which some browsers read, and as
  // attributes of the nested `<embed>` for the others. A change to one has to be made to the
  // other.
  std::string line = "<object " + GetCtrlID() + GetCtrlHTMLStyle();
  line += "classid=\"" + HTMLAttributeEscape(fClassID) + "\" ";
  line += "codebase=\"" + HTMLAttributeEscape(SafeSourceURL(fCodeBase)) + "\"" + GetCtrlHTMLHint() + ">";
  line += param("movie", movie);
  line += param("quality", quality);
  line += param("swliveconnect", BoolText(fLiveConnect));
  line += param("Play", BoolText(fPlayOnLoad));
  line += param("Loop", BoolText(fLoop));
  line += param("Menu", BoolText(fFullMenu));
  line += param("Scale", scale);
  line += param("WMode", mode);
  line += param("FlashVars", vars);
  line += "<embed id=\"" + HTMLAttributeEscape(Name) + "\" ";
  line += attr("src", movie);
  line += attr("quality", quality);
  line += attr("pluginspage", HTMLAttributeEscape(SafeSourceURL(fPlugInPage)));
  line += attr("play", BoolText(fPlayOnLoad));
  line += attr("loop", BoolText(fLoop));
  line += attr("menu", BoolText(fFullMenu));
  line += attr("scale", scale);
  // The nested element does not get the control's style, so its size is written as attributes.
  line += attr("width", GetCoordStr(GetProperty_htmlWidth()));
  line += attr("height", GetCoordStr(GetProperty_htmlHeight()));
  line += attr("wmode", mode);
  line += attr("flashVars", vars);
  line += attr("type", "application/x-shockwave-flash");
  line += "swliveconnect=\"" + std::string(BoolText(fLiveConnect)) + "\">";
  line += "</embed></object>";
  Canvas.WritelnString(line);
  return true;
}

// ---------------------------------------------------------------------------------------
// Paint box.

PaintBox::PaintBox() { CtrlStyles |= CtrlStyle(csOverflow); }

PaintBox::PaintBox(TWebControl* AParent, std::string AName) : PaintBox() {
  AttachTo(AParent, std::move(AName));
  AutoInitialize();
}

void PaintBox::RenderControlHTML(THTMLCanvas& Canvas) {
  // The content comes entirely from the handler; without one the box stays empty.
  if (OnPaint) OnPaint(*this, Canvas);
}

bool PaintBox::RenderPDF(TPDFCanvas& Canvas) {
  if (Canvas.IsOutsideClipRect(*this) || !fVisible) return false;
  // The box first, so that its fill does not cover what the handler draws.
  Canvas.RectangleExt(GetProperty_dynLeft(), GetProperty_dynTop(), GetProperty_dynWidth(), GetProperty_dynHeight(),
                      GetProperty_BorderStyle(), GetProperty_BorderSides(), GetProperty_BorderWidth(),
                      GetProperty_BorderColor(), GetProperty_Color(), GetProperty_Value(), fAlignment, vaTopJustify,
                      false, false);
  // The box is drawn and the result is true even when no handler is set.
  if (OnPaint) OnPaint(*this, Canvas);
  return true;
}

// ---------------------------------------------------------------------------------------
// Rectangle.

Rectangle::Rectangle() { CtrlStyles |= CtrlStyle(csOverflow) | CtrlStyle(csBackgroundImg); }

Rectangle::Rectangle(TWebControl* AParent, std::string AName) : Rectangle() {
  AttachTo(AParent, std::move(AName));
  AutoInitialize();
}

// Supplies the kind of background that can be sliced, which RenderBackgroundHTML() looks for.
std::unique_ptr<TWebControlBackground> Rectangle::CreateControlBackground() {
  return std::make_unique<RectangleBackground>(this);
}

void Rectangle::RenderBackgroundHTML(THTMLCanvas& Canvas) {
  // A resizeable background is written as a table of slices, so that it fits any size of the
  // rectangle. Any other background, or none, goes to the base class.
  if (auto* sliced = dynamic_cast<ContainerBackground*>(FControlBackground.get());
      sliced && sliced->GetProperty_Resizeable()) {
    sliced->InsertBackgroundTable(Canvas);
    return;
  }
  TWebControl::RenderBackgroundHTML(Canvas);
}

// Added at the end, so it overrides a line height set before it. An empty line of text would
// otherwise make a thin rectangle higher than its template says.
std::string Rectangle::GetCtrlInnerHTMLStyle() { return TWebControl::GetCtrlInnerHTMLStyle() + "line-height:0px;"; }

bool Rectangle::RenderPDF(TPDFCanvas& Canvas) {
  if (Canvas.IsOutsideClipRect(*this) || !fVisible) return false;
  // A transparent rectangle passes "no colour", so that only its border is drawn and whatever lies
  // under it stays visible.
  const int32_t color = GetProperty_Transparent() ? clNone : GetProperty_Color();
  Canvas.RectangleExt(GetProperty_dynLeft(), GetProperty_dynTop(), GetProperty_dynWidth(), GetProperty_dynHeight(),
                      GetProperty_BorderStyle(), GetProperty_BorderSides(), GetProperty_BorderWidth(),
                      GetProperty_BorderColor(), color, std::string(), taLeftJustify, vaTopJustify, false, false);
  return true;
}

// ---------------------------------------------------------------------------------------
// Page break.

PageBreak::PageBreak() { IsFixed = true; }

PageBreak::PageBreak(TWebControl* AParent, std::string AName) : PageBreak() {
  AttachTo(AParent, std::move(AName));
  AutoInitialize();
}

// ---------------------------------------------------------------------------------------

void RegisterStdImages() {
  // The masks say where a control may be used; `form | report` allows both. Flash is limited to
  // forms and the page break to reports. NavImage is not registered here, so a template cannot get
  // it through these entries.
  const TWebControlCategory form = WebControlCategory(ccForm), report = WebControlCategory(ccReport);
  TWebControlFactory& factory = WebControlFactory();
  factory.RegisterWebControl(Flash::StaticClassInfo(), form);
  factory.RegisterWebControl(Image::StaticClassInfo(), form | report);
  factory.RegisterWebControl(PageBreak::StaticClassInfo(), report);
  factory.RegisterWebControl(PaintBox::StaticClassInfo(), form | report);
  factory.RegisterWebControl(Rectangle::StaticClassInfo(), form | report);
}

}  // namespace quarn
