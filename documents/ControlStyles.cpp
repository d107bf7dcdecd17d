/*
 * Turns a binary image bundle into CSS for a control's themed background, and copies the style,
 * font and margin data that controls hold. The bundle parses its buffer into image records and
 * owns them; a control background looks up its records by image name and theme, keeps borrowed
 * pointers to them, and builds style text from the base record. Image URLs go through resource
 * composition, an optional scheme and host prefix, then CSS quoting, in that order. The lookup has
 * to come before the style getters, because they read the borrowed pointers.
 */
#include "documents/ControlStyles.h"

#include "base/HostNames.h"
#include "base/SystemExt.h"
#include "base/TextForms.h"
#include "documents/WebControls.h"
#include "documents/WebDocumentUtils.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Styles.

QUARN_DEFINE_CLASS(TControlStyle, TSerializable,
                   QMemberAs(TControlStyle, FProperties, "Properties"),
                   QMemberAs(TControlStyle, FNSProps, "NSProps").NotSerialized(),
                   QMemberAs(TControlStyle, FFont, "Font"))

TControlStyle::TControlStyle() : FFont(std::make_unique<TFont>()) {}

void TControlStyle::SetProperty_SProps(std::string_view Value) { AddStyleProps(FProperties, Value, ""); }

// FProperties is read as a flat list in which a value follows its name: with "Class", "x",
// "Style", "color:red" the result is "color:red". A "Style" entry at the very end has no value
// after it and gives an empty string.
std::string TControlStyle::GetStyle() const {
  for (int i = 0; i < FProperties.Count(); ++i)
    if (SameText(FProperties[i], "Style")) return i + 1 < FProperties.Count() ? FProperties[i + 1] : std::string();
  return {};
}

void TControlStyle::Assign(const TControlStyle& Source) {
  if (&Source == this) return;
  FProperties.Assign(Source.FProperties);
  // Copies the font's contents into this style's own TFont, so the two styles never share a font
  // object.
  FFont->Assign(*Source.FFont);
}

void TControlStyles::Assign(const TControlStyles& Source) {
  // Without this test, assigning a collection to itself would clear the very styles the loop is
  // about to copy.
  if (&Source == this) return;
  Clear();
  for (const TControlStyle* s : Source) {
    auto copy = std::make_unique<TControlStyle>();
    copy->Assign(*s);
    // The list owns its styles, so the pointer is released to it; until then the unique_ptr frees
    // the copy if Assign throws.
    Add(copy.release());
  }
}

QUARN_DEFINE_CLASS(TPVMargins, TSerializable,
                   QMemberAs(TPVMargins, FLeft, "Left"),
                   QMemberAs(TPVMargins, FTop, "Top"),
                   QMemberAs(TPVMargins, FRight, "Right"),
                   QMemberAs(TPVMargins, FBottom, "Bottom"))

void TPVMargins::Assign(const TPVMargins& Source) {
  FLeft = Source.FLeft;
  FTop = Source.FTop;
  FRight = Source.FRight;
  FBottom = Source.FBottom;
}

// Compares whole entries without regard to case; a capability that is merely part of a longer
// entry does not match.
bool TUserAgentCapabilities::IsSupported(std::string_view S) const {
  for (const auto& item : Items)
    if (SameText(item.Text, S)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------
// Background objects and bundles.

QUARN_DEFINE_CLASS(TBackgroundObject, TSerializable,
                   QMemberAs(TBackgroundObject, fHeight, "Height"),
                   QMemberAs(TBackgroundObject, fWidth, "Width"),
                   QMemberAs(TBackgroundObject, fBackColor, "BackColor").Type("TColor"),
                   QMemberAs(TBackgroundObject, fImageName, "ImageName"),
                   QMemberAs(TBackgroundObject, fSliceName, "SliceName"),
                   QMemberAs(TBackgroundObject, fFileName, "FileName"),
                   QMemberAs(TBackgroundObject, fBundleFileName, "BundleFileName"),
                   QMemberAs(TBackgroundObject, fTheme, "Theme"),
                   QMemberAs(TBackgroundObject, fBackgroundPosition, "BackgroundPosition"),
                   QMemberAs(TBackgroundObject, fRuntimeState, "RuntimeState"),
                   QMemberAs(TBackgroundObject, fOffsetLeft, "OffsetLeft"),
                   QMemberAs(TBackgroundObject, fOffsetTop, "OffsetTop"),
                   QMemberAs(TBackgroundObject, fOffsetRight, "OffsetRight"),
                   QMemberAs(TBackgroundObject, fOffsetBottom, "OffsetBottom"),
                   QMemberAs(TBackgroundObject, fBundleOffsetX, "BundleOffsetX"),
                   QMemberAs(TBackgroundObject, fBundleOffsetY, "BundleOffsetY"),
                   QMemberAs(TBackgroundObject, fImageRepeat, "ImageRepeat"),
                   QMemberAs(TBackgroundObject, fUseBackground, "UseBackground"),
                   QMemberAs(TBackgroundObject, fUseText, "UseText"),
                   QMemberAs(TBackgroundObject, fBorderWidth, "BorderWidth"),
                   QMemberAs(TBackgroundObject, fBorderSides, "BorderSides").Type("THTMLBorderSides"))

void TBackgroundObject::Assign(const TBackgroundObject& S) {
  fHeight = S.fHeight;
  fWidth = S.fWidth;
  fBackColor = S.fBackColor;
  fImageName = S.fImageName;
  fSliceName = S.fSliceName;
  fFileName = S.fFileName;
  fBundleFileName = S.fBundleFileName;
  fTheme = S.fTheme;
  fBackgroundPosition = S.fBackgroundPosition;
  fRuntimeState = S.fRuntimeState;
  fImageRepeat = S.fImageRepeat;
  fBorderWidth = S.fBorderWidth;
  fBorderSides = S.fBorderSides;
}

// The theme acts as a folder name. Without a theme the result is empty rather than "/", so a file
// name appended to it stays relative.
std::string TBackgroundObject::GetImagePath() const { return fTheme.empty() ? std::string() : fTheme + "/"; }

// Inserts slice and state before the extension: "button.png" with slice "left" and state "hover"
// gives "button_left_hover.png". The order slice, then state is fixed, and FindImage compares
// against this composed name, not against fImageName.
std::string TBackgroundObject::GetImageName() const {
  const std::string ext = ExtractFileExt(fImageName);
  std::string r = fImageName.substr(0, fImageName.size() - ext.size());
  if (!fSliceName.empty()) r += "_" + fSliceName;
  if (!fRuntimeState.empty()) r += "_" + fRuntimeState;
  return r + ext;
}

bool TBackgroundObject::IsPngImage() const { return SameText(ExtractFileExt(fFileName), ".png"); }

std::string TBackgroundObject::GetProperty_BackgroundRepeat() const {
  switch (fImageRepeat) {
    case irRepeatXY:
      return "repeat";
    case irRepeatX:
      return "repeat-x";
    case irRepeatY:
      return "repeat-y";
    default:
      return "no-repeat";
  }
}

std::string TBackgroundObject::GetProperty_PositionStyle() const { return "position:absolute;overflow:hidden;"; }

// A direction in which the image repeats fills the parent at 100%; the other direction keeps the
// image's own size. With irRepeatX the width is 100% and the height stays fHeight.
std::string TBackgroundObject::GetProperty_SizeStyle() const {
  switch (fImageRepeat) {
    case irRepeatXY:
      return "height:100%;width:100%;";
    case irRepeatX:
      return "height:" + ToPx(fHeight) + ";width:100%;";
    case irRepeatY:
      return "height:100%;width:" + ToPx(fWidth) + ";";
    default:
      return "height:" + ToPx(fHeight) + ";width:" + ToPx(fWidth) + ";";
  }
}

std::string TBackgroundObject::GetBackgroundStyle(bool UseColor, THttpServer* HTTPServer, bool UseBackgrond) const {
  std::string r = (UseColor && fBackColor != clNone) ? "background-color:" + ColorToHtmlHex(fBackColor) + ";"
                                                     : "background-color:transparent;";
  // For a PNG with UseBackgrond false the whole result is dropped, including the background colour
  // already put into r.
  if (!UseBackgrond && IsPngImage()) return {};
  // Quoting comes last because the finished URL stands between the single quotes of url('...').
  if (!fFileName.empty())
    r += "background-image:url('" + EnQuoteCSSURL(MakeExternalFormURL(ComposeResourceURL(GetImagePath() + fFileName),
                                                                      HTTPServer)) + "');";
  r += "background-repeat:" + GetProperty_BackgroundRepeat() + ";";
  if (!fBackgroundPosition.empty()) r += "background-position:" + fBackgroundPosition + ";";
  return r;
}

QUARN_DEFINE_CLASS(TImageBundle, TSerializable,
                   QMemberAs(TImageBundle, fDocument, "Document"),
                   QMemberAs(TImageBundle, fImages, "Images"))

TImageBundle::TImageBundle() : fImages(true) {}

namespace {

// The catalog's buffer primitives, each checked against the end of the buffer.
class TBundleReader {
 public:
  // end_ points one past the last byte. The checks compare the distance end_ - p_ with the size
  // needed, so no pointer beyond the buffer is ever formed.
  TBundleReader(const char* data, size_t size) : p_(data), end_(data + size) {}
  bool Int(int32_t& v) {
    if (end_ - p_ < 4) return false;
    uint32_t u = 0;
    // Little-endian, assembled from the highest byte down: bytes 10 01 00 00 (hex) give 0x110,
    // that is 272. The cast to unsigned char keeps a byte such as 0xFF from being sign-extended
    // and overwriting the bits above it.
    for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(p_[i]);
    v = static_cast<int32_t>(u);
    p_ += 4;
    return true;
  }
  // A boolean takes four bytes in the buffer, like an integer; anything other than zero counts as
  // true.
  bool Bool(TBoolean& b) {
    int32_t v;
    if (!Int(v)) return false;
    b = v != 0;
    return true;
  }
  // A string is a four-byte length followed by that many bytes, with no terminator; length zero
  // gives an empty string. Negative lengths are refused before the cast to size_t, which would
  // make them huge. When the bytes are too few the length has already been consumed, so reading
  // cannot resume after a failure.
  bool Str(std::string& s) {
    int32_t n;
    if (!Int(n) || n < 0 || end_ - p_ < n) return false;
    s.assign(p_, static_cast<size_t>(n));
    p_ += n;
    return true;
  }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace

bool TImageBundle::LoadFromBuffer(const char* Buffer, size_t Size) {
  // The list owns its images, so clearing it frees them. Pointers handed out earlier by GetImages
  // are invalid from here on and have to be fetched again.
  fImages.Clear();
  fDocument.clear();
  if (!Buffer) return false;
  TBundleReader r(Buffer, Size);
  TBoolean ignoredBool;
  std::string ignoredStr;
  int32_t ignoredInt, count;
  if (!r.Str(fDocument) || !r.Bool(ignoredBool) || !r.Int(count) || count < 0) return false;
  // Every record takes at least 27 four-byte values.
  if (static_cast<size_t>(count) > r.Left() / (27 * 4)) {
    // An empty string still costs its four length bytes, hence the minimum of 108 bytes a record.
    // With 1080 bytes left, a count of 10 passes and 11 ends here, before any record is allocated.
    // Dividing the bytes left, instead of multiplying the count, rules out overflow.
    fDocument.clear();
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    auto o = std::make_unique<TBackgroundObject>();
    int32_t repeat;
    // The order of these reads is the record layout, and && runs them left to right, stopping at
    // the first failure. Values stored in the ignored variables must still be read, or every later
    // field would be taken from the wrong place.
    const bool ok = r.Str(o->fImageName) && r.Str(o->fRuntimeState) && r.Str(o->fSliceName) && r.Str(o->fFileName) &&
                    r.Str(o->fTheme) && r.Int(repeat) && r.Bool(ignoredBool) && r.Bool(ignoredBool) &&
                    r.Str(ignoredStr) && r.Str(ignoredStr) && r.Int(o->fOffsetLeft) && r.Int(o->fOffsetTop) &&
                    r.Int(o->fOffsetRight) && r.Int(o->fOffsetBottom) && r.Int(o->fWidth) && r.Int(o->fHeight) &&
                    r.Int(o->fBackColor) && r.Int(ignoredInt) && r.Int(o->fBundleOffsetX) &&
                    r.Int(o->fBundleOffsetY) && r.Int(ignoredInt) && r.Int(ignoredInt) && r.Int(o->fBorderWidth) &&
                    r.Str(o->fBundleFileName) && r.Bool(o->fUseBackground) && r.Bool(o->fUseText) &&
                    r.Str(o->fBackgroundPosition);
    if (!ok) {
      // One bad record discards those already added too, so a partly read list is never kept.
      fImages.Clear();
      fDocument.clear();
      return false;
    }
    // Just the low byte of the stored integer selects the repeat mode, and values beyond the enum
    // fall back to irNoRepeat: 258 has low byte 2 and gives irRepeatX, while 4 gives irNoRepeat.
    const uint8_t low = static_cast<uint8_t>(repeat & 0xFF);
    o->fImageRepeat = low <= irRepeatY ? static_cast<TBackgndImageRepeat>(low) : irNoRepeat;
    o->fBorderSides = cAllBorderSides;
    fImages.Add(o.release());
  }
  return true;
}

TBackgroundObject* TImageBundle::GetImages(std::string_view ImageName, std::string_view Theme,
                                           std::vector<TBackgroundObject*>& List) const {
  // The pointers put into List are borrowed and keep bundle order, so the result is the earliest
  // match. With an empty Theme, images of several themes may end up in one list.
  List.clear();
  for (TBackgroundObject* o : fImages)
    if (SameText(o->fImageName, ImageName) && (Theme.empty() || SameText(o->fTheme, Theme))) List.push_back(o);
  return List.empty() ? nullptr : List.front();
}

std::string MakeExternalFormURL(std::string_view URL, THttpServer* HTTPServer) {
  // Requests of other kinds, and calls without a server or request, keep the URL as it is.
  if (!HTTPServer || !HTTPServer->Request || HTTPServer->Request->RequestKind() != rkExtForm)
    return std::string(URL);
  const std::string host = HTTPServer->Request->Host();
  // A name, an IPv4 address or a bracketed IPv6 address, with an optional port: nothing that
  // could carry a path, a user or markup into the URL built from it.
  if (!ParseHost(host, hfPort | hfTrailingDot | hfIPv6)) return std::string(URL);
  // A proxy that ends TLS may pass the request on over plain HTTP, so the forwarded protocol is
  // consulted as well as the connection itself.
  const bool https = HTTPServer->Request->Https() || StartsText(HTTPServer->Request->XForwardedProto(), "https");
  // Host and URL are joined with nothing in between, so the separating slash has to come from URL.
  return (https ? "https://" : "http://") + host + std::string(URL);
}

std::string EnQuoteCSSURL(std::string_view URL) { return EncodeCSSURL(URL); }

// ---------------------------------------------------------------------------------------
// Control backgrounds.

QUARN_DEFINE_CLASS(TWebControlBackground, TSerializable,
                   QMemberAs(TWebControlBackground, fBackgroundImage, "BackgroundImage"),
                   QMemberAs(TWebControlBackground, fIE6Support, "IE6Support").NotSerialized())

void TWebControlBackground::SetProperty_BackgroundImage(std::string_view Value) {
  // An empty value leaves the current image and its path mode alone. This setter and
  // SetProperty_BackgndImage fill the same field and differ in fAbsolutePath, so the one called
  // last with a value decides whether LoadImages looks under the owner's theme. Neither of them
  // reloads Images.
  if (Value.empty()) return;
  fBackgroundImage = std::string(Value);
  fAbsolutePath = false;
}

void TWebControlBackground::SetProperty_BackgndImage(std::string_view Value) {
  if (Value.empty()) return;
  fBackgroundImage = std::string(Value);
  fAbsolutePath = true;
}

void TWebControlBackground::Assign(const TWebControlBackground& S) {
  if (&S == this) return;
  fAbsolutePath = S.fAbsolutePath;
  fIE6Support = S.fIE6Support;
  fBackgroundImage = S.fBackgroundImage;
  // Copies pointers, not records: both backgrounds then refer to images of the same bundle, which
  // has to outlive them. fOwner is left alone, as each background stays with its own control.
  Images = S.Images;
}

void TWebControlBackground::InitFromTemplate(const TWebControlBackground& T) {
  fAbsolutePath = T.fAbsolutePath;
  fIE6Support = T.fIE6Support;
  FHasPNGImages = T.FHasPNGImages;
  fBackgroundImage = T.fBackgroundImage;
  Images = T.Images;
  // Must follow the copying of FHasPNGImages, which it reads. It also replaces the fIE6Support
  // value just taken from the template with one worked out for this control's document.
  CheckIE6Support();
}

void TWebControlBackground::LoadedFromResources() {
  if (!fOwner || !(fOwner->CtrlStyles & CtrlStyle(csBackgroundImg))) return;
  // The images have to be loaded first, because the PNG flag is worked out from them.
  LoadImages();
  FHasPNGImages = false;
  for (const TBackgroundObject* o : Images)
    if (SameText(ExtractFileExt(o->fFileName), ".png")) FHasPNGImages = true;
}

void TWebControlBackground::LoadImages() {
  if (!fOwner) return;
  // An absolute path passes an empty theme, which GetImages treats as matching any theme.
  const std::string theme = fAbsolutePath ? std::string() : fOwner->GetThemeName();
  TWebDocument* doc = fOwner->WebDocument;
  // GetImages clears Images before filling it, so loading twice does not duplicate entries.
  // Without a document or bundle, Images keeps what it had.
  if (doc && doc->ImageBundle) doc->ImageBundle->GetImages(fBackgroundImage, theme, Images);
}

// True when the loaded images include a PNG, the catalog enables the support, and the document's
// engine is "MS" version 6. GetBackgroundStyle then leaves a PNG out of the background CSS, as
// Internet Explorer 6 does not draw PNG alpha transparency properly.
void TWebControlBackground::CheckIE6Support() {
  TWebDocument* doc = fOwner ? fOwner->WebDocument : nullptr;
  fIE6Support = FHasPNGImages && Catalog().IE6Support && doc && doc->EngineIdentifier == "MS" &&
                doc->EngineVersion == 6;
}

// ImageName is the composed name, slice and state included: the "left" slice of "button.png" is
// found with "button_left.png" and "left". An empty ImageName matches on the slice alone, whereas
// an empty SliceName matches just images without a slice.
TBackgroundObject* TWebControlBackground::FindImage(std::string_view ImageName, std::string_view SliceName) const {
  for (TBackgroundObject* o : Images) {
    if (!ImageName.empty() && !SameText(o->GetImageName(), ImageName)) continue;
    if (SameText(o->fSliceName, SliceName)) return o;
  }
  return nullptr;
}

// Looks at every loaded image, state variants and slices included, while
// GetProperty_UseEffectBackground asks the base image alone.
bool TWebControlBackground::GetProperty_HasEffectBackground() const {
  for (const TBackgroundObject* o : Images)
    if (o->fUseBackground) return true;
  return false;
}

// The base image is the first one with neither runtime state nor slice; the others are variants of
// it. The result is nullptr when nothing is loaded or only variants are, so callers have to test
// it.
TBackgroundObject* TWebControlBackground::GetProperty_BackgroundObject() const {
  for (TBackgroundObject* o : Images)
    if (o->fRuntimeState.empty() && o->fSliceName.empty()) return o;
  return nullptr;
}

bool TWebControlBackground::GetProperty_UseEffectBackground() const {
  const TBackgroundObject* o = GetProperty_BackgroundObject();
  return o && o->fUseBackground;
}

bool TWebControlBackground::GetProperty_UseEffectText() const {
  const TBackgroundObject* o = GetProperty_BackgroundObject();
  return o && o->fUseText;
}

// Needs a nonzero border width on a base image that uses its background, and an owner whose
// CtrlStyles has both the background and the border flag.
bool TWebControlBackground::GetProperty_UseEffectBorder() const {
  const TBackgroundObject* o = GetProperty_BackgroundObject();
  return o && o->fUseBackground && o->fBorderWidth != 0 && fOwner &&
         (fOwner->CtrlStyles & CtrlStyle(csBackgroundImg)) && (fOwner->CtrlStyles & CtrlStyle(csBorder));
}

// A single sliced image is enough. The repeat, position and image style getters then return empty
// text, since one base image no longer makes up the background.
bool TWebControlBackground::GetProperty_Resizeable() const {
  for (const TBackgroundObject* o : Images)
    if (!o->fSliceName.empty()) return true;
  return false;
}

// Asks whether the control's size may differ from the image's, because it can grow or is justified
// in either direction. GetProperty_Resizeable instead asks whether the images come in slices.
bool TWebControlBackground::SupportsResizing() const {
  return fOwner && (fOwner->GetProperty_CanGrow() == Yes || fOwner->fHorizontalPlacement == hpJustify ||
                    fOwner->fVerticalPlacement == vpJustify);
}

bool TWebControlBackground::IsBackgroundTransparent() const { return fOwner && fOwner->GetProperty_Transparent(); }

bool TWebControlBackground::IsIE7OrLower() const {
  TWebDocument* doc = fOwner ? fOwner->WebDocument : nullptr;
  return doc && doc->EngineIdentifier == "MS" && doc->EngineVersion < 8;
}

std::string TWebControlBackground::GetProperty_BackgroundPath(bool ABundleFile) const {
  const TBackgroundObject* o = GetProperty_BackgroundObject();
  if (!o) return fBackgroundImage;
  // With ABundleFile the bundle file alone counts, even if its name is empty; otherwise the
  // image's own file is preferred and the bundle file is the fallback. For theme "Blue", file
  // "a.png" and bundle file "b.png", true gives "Blue/b.png" and false gives "Blue/a.png".
  std::string name = ABundleFile ? o->fBundleFileName : (o->fFileName.empty() ? o->fBundleFileName : o->fFileName);
  if (name.empty()) return {};
  return o->GetImagePath() + name;
}

std::string TWebControlBackground::GetProperty_BackgroundRepeat() const {
  const TBackgroundObject* o = GetProperty_BackgroundObject();
  if (GetProperty_Resizeable() || !o) return {};
  return o->GetProperty_BackgroundRepeat();
}

std::string TWebControlBackground::GetProperty_BackgroundPosition() const {
  const TBackgroundObject* o = GetProperty_BackgroundObject();
  if (GetProperty_Resizeable() || !o) return {};
  return o->fBackgroundPosition;
}

std::string TWebControlBackground::GetProperty_BackgroundStyle() const {
  std::string r = "border:none;line-height:0px;overflow:hidden;";
  if (fOwner && (fOwner->CtrlStyles & CtrlStyle(csCursor))) r += fOwner->GetCtrlHTMLCursorStyle();
  return r;
}

std::string TWebControlBackground::GetProperty_BackgroundDivStyle() const {
  const TBackgroundObject* o = GetProperty_BackgroundObject();
  std::string r;
  if (o && o->fBackColor != clNone) r += "background-color:" + ColorToHtmlHex(o->fBackColor) + ";";
  // Passes true, so a PNG is kept here whatever fIE6Support says.
  if (o) r += o->GetProperty_SizeStyle() + GetBackgroundImageStyle(true);
  return r;
}

std::string TWebControlBackground::GetBackgroundStyle() const {
  std::string r = GetProperty_BackgroundStyle();
  const TBackgroundObject* o = GetProperty_BackgroundObject();
  // A transparent control gets no background colour, though its image is still drawn.
  if (!IsBackgroundTransparent() && o && o->fBackColor != clNone)
    r += "background-color:" + ColorToHtmlHex(o->fBackColor) + ";";
  if (o)
    return r + GetBackgroundSizeStyle(*o, o->fOffsetLeft, o->fOffsetTop, o->fOffsetRight, o->fOffsetBottom) +
           GetBackgroundImageStyle(!fIE6Support);
  // Without a base image there are no offsets or sizes to use, so the element simply covers its
  // parent.
  return "position:absolute;width:100%;height:100%;" + r;
}

std::string TWebControlBackground::GetBackgroundSizeStyle(const TBackgroundObject& Image, int32_t OffsetLeft,
                                                          int32_t OffsetTop, int32_t OffsetRight,
                                                          int32_t OffsetBottom) const {
  // Positive offsets push the box outward past the parent's edges, hence the minus signs. Widening
  // to 64 bits first keeps the negation of the smallest int32_t from overflowing.
  std::string r = "position:absolute;left:" + ToPx(-int64_t(OffsetLeft)) + ";top:" + ToPx(-int64_t(OffsetTop)) + ";";
  if (!SupportsResizing()) return r + Image.GetProperty_SizeStyle();
  // These browsers get the size from CSS expressions, which Internet Explorer 8 dropped in
  // standards mode. Both offsets are added because the box starts left of the parent: with offsets
  // 4 and 6 and a parent 100 wide, it runs from -4 for a width of 110 and ends at 106.
  if (IsIE7OrLower())
    return r + "width:expression(parentNode.clientWidth + " + std::to_string(int64_t(OffsetRight) + OffsetLeft) +
           ");" + ";height:expression(parentNode.clientHeight + " + std::to_string(int64_t(OffsetBottom) + OffsetTop) +
           ");";
  // Fixing all four edges makes the browser stretch the box, which yields the same extent as the
  // expressions above.
  return r + ";right:" + ToPx(-int64_t(OffsetRight)) + ";bottom:" + ToPx(-int64_t(OffsetBottom)) + ";";
}

std::string TWebControlBackground::GetBackgroundImageStyle(bool UseBackground) const {
  const TBackgroundObject* o = GetProperty_BackgroundObject();
  const std::string image = GetProperty_BackgroundImage();
  if (!o || image.empty() || GetProperty_Resizeable()) return {};
  // With UseBackground false, a PNG yields no image style; other formats are still written.
  if (!UseBackground && SameText(ExtractFileExt(image), ".png")) return {};
  std::string url = image;
  // An absolute path is used as it stands when isScriptorApp is set; in other cases the path goes
  // through ComposeResourceURL.
  if (!(fAbsolutePath && isScriptorApp)) url = ComposeResourceURL(url);
  // Without an owner or document the server is null, and MakeExternalFormURL then returns the URL
  // unchanged.
  THttpServer* server = fOwner && fOwner->WebDocument ? fOwner->WebDocument->HTTPServer : nullptr;
  url = MakeExternalFormURL(url, server);
  THtmlStyler styler;
  styler.SetBackground(EnQuoteCSSURL(url), GetProperty_BackgroundRepeat(), GetProperty_BackgroundPosition());
  return styler.Content + ";";
}

}  // namespace quarn
