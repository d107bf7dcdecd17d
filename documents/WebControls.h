// The web control model: TWebControl is the base of every element of a server-side web
// document (controls, containers, bands and the document itself). A document is a tree of
// controls read from an XML template or cloned from a loaded template document
// (InitFromTemplate). A control keeps its design geometry (micrometres), its look, its
// binding to a field of a record set, its localisable texts and its children; it computes
// its grown (dynamic) geometry while a document is generated and writes itself as HTML on
// an HTML canvas. The CSS fragments of its style attribute are built by the virtual
// builders (GetCtrlHTML...Style).
//
// TWebDocument here is the part of the document that controls ask for (identity, data
// source, script support, theme, image bundle, browser engine, repeaters, event objects);
// the document model completes it. TAbstractWebBand likewise is what a control reads of
// its band (the processed line number).
//
// Published properties are the member table of the class (QUARN_DEFINE_CLASS), which the
// template reader and SetStrPropValue use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/TypedList.h"
#include "documents/ControlStyles.h"
#include "documents/SystemColors.h"

namespace quarn {

class TWebCanvas;
class THTMLCanvas;
class TPDFCanvas;
class TWebDocument;
class TAbstractWebBand;
class TAnyDBField;
class TAnyDBRecordset;
class TDBFieldInfo;
class TLocaleInfo;
class THttpServer;
class TContentGenerator;
class TDatabaseServiceConnector;
class TDatabaseServiceConnection;
class TWebDocumentData;

enum TCanGrow : uint8_t { Yes, No, Scroll };
QUARN_ENUM(TCanGrow, "Yes|No|Scroll");
enum TLayout : uint8_t { lAbsolute, lFlow, lHorzFlow, lVertFlow };
QUARN_ENUM(TLayout, "lAbsolute|lFlow|lHorzFlow|lVertFlow");
enum TControlFloat : uint8_t { cfLeft, cfRight };
QUARN_ENUM(TControlFloat, "cfLeft|cfRight");
enum THorizontalPlacement : uint8_t { hpNone, hpCentre, hpLeftJustify, hpRightJustify, hpJustify, hpRelative };
QUARN_ENUM(THorizontalPlacement, "hpNone|hpCentre|hpLeftJustify|hpRightJustify|hpJustify|hpRelative");
enum TVerticalPlacement : uint8_t { vpNone, vpCentre, vpTopJustify, vpBottomJustify, vpJustify, vpRelative };
QUARN_ENUM(TVerticalPlacement, "vpNone|vpCentre|vpTopJustify|vpBottomJustify|vpJustify|vpRelative");
enum TContainerDrawFlag : uint8_t { cdBeginDraw, cdEndDraw };
// How a document shows its records: one record, all of the page, all of the page plus a
// row for a new record.
enum TPageViewMode : uint8_t { vmSingle, vmContinuous, vmContinuousEditable };
QUARN_ENUM(TPageViewMode, "vmSingle|vmContinuous|vmContinuousEditable");
// How a multi-column form places its detail rows.
enum TContentLayout : uint8_t { clHorizontal, clHorizontalFixed, clVertical, clVerticalFixed, clFlow };
QUARN_ENUM(TContentLayout, "clHorizontal|clHorizontalFixed|clVertical|clVerticalFixed|clFlow");

// The CSS fragments a control writes: a set held as bits (1 << member).
enum TCtrlStyle : int32_t {
  csBorder, csFont, csCoordinate, csSize, csPosition, csOverflow, csColor, csCursor,
  csTextAlign, csVisible, cszIndex, csWordWrap, csBackgroundImg
};
using TCtrlStyles = int32_t;
constexpr TCtrlStyles CtrlStyle(TCtrlStyle s) { return TCtrlStyles(1) << s; }
constexpr TCtrlStyles cDefaultCtrlStyles = 1759;  // border, font, coordinate, size, position, colour, cursor, visible, z-index

constexpr int32_t cNotComputed = -10000000;

// An event: the handler and the object it belongs to (rebound to clones).
template <class... Args>
struct TControlEvent {
  std::function<void(TObject* Self, Args...)> Method;
  TObject* Object = nullptr;
  explicit operator bool() const { return static_cast<bool>(Method); }
  void operator()(Args... args) const { Method(Object, args...); }
};
class TWebControl;
using TBeforePrintEvent = TControlEvent<TWebControl&, TWebCanvas&, bool&>;
using TAfterPrintEvent = TControlEvent<TWebControl&, TWebCanvas&>;
using TPrintStyleEvent = TControlEvent<TWebControl&, std::string&>;
using TDocumentFlagEvent = TControlEvent<TWebDocument&, bool&>;
using TDocumentEvent = TControlEvent<TWebDocument&>;
using TObjectEvent = TControlEvent<TObject&>;

QUARN_TYPED_LIST(TWebControlList, TWebControl*, "_TWebControlList", "TWebControl");

class TWebControl : public TSerializable {
  QUARN_CLASS(TWebControl, TSerializable)
 public:
  TWebControl();
  TWebControl(TWebControl* AParent, std::string AName);
  ~TWebControl() override;

  // A new control of a class (the factory's argumentless constructor, then AttachTo). With
  // a parent, the parent owns it; without one, the caller does.
  static TWebControl* CreateControl(TSerializableClass AClass, TWebControl* AParent, std::string AName);
  // What the constructor with parent and name adds to the argumentless one: name and
  // parent; under a parent the parent's colour and document, and the place among its
  // children.
  void AttachTo(TWebControl* AParent, std::string AName);
  // Makes the background through the virtual CreateControlBackground (the factory runs it).
  void AutoInitialize() override;
  // A widget: the localisation keys of its parts are also looked up under its class name.
  virtual bool IsWidget() const { return false; }

  // --- fields (see the member table for the published ones)
  int32_t fLeft = 0, fTop = 0, fWidth = 0, fHeight = 0;
  int32_t fdynLeft = cNotComputed, fdynTop = cNotComputed, fdynWidth = cNotComputed, fdynHeight = cNotComputed;
  std::unique_ptr<TFont> fFont;
  TStringList FProperties;
  TControlStyles FControlStyles;
  TBoolean fTransparent = false;
  int32_t fColor = clWhite;
  int32_t fBorderColor = clNone;
  TBorderStyle fBorderStyle = bsNone;
  THTMLBorderSides fBorderSides = cAllBorderSides;
  int32_t fBorderWidth = 0;
  std::string fCaption;
  TBoolean fVisible = true, fEnabled = true, fReadOnly = false;
  TCanGrow fCanGrow = No;
  TBoolean fCanShrink = false;
  TAlignment fAlignment = taLeftJustify;
  int32_t fCursor = 0;  // 16-bit cursor code; -1 writes no cursor style
  TBoolean fWordWrap = false;
  std::string fFormat;
  int32_t fTabOrder = 0;
  std::string fHint;
  std::string fDataField;
  std::unique_ptr<TPVMargins> fPadding, fMargins;
  TBoolean FDesignTimeOnly = false;
  std::string FControlID;
  TBoolean FIsPopupPart = false;
  std::string FTag;
  std::string FHyperlink, FHyperlinkTarget, FHyperlinkTitle;
  std::unique_ptr<TWebControlBackground> FControlBackground;
  TBoolean FAutoSize = false;
  TControlFloat FFloat = cfLeft;
  THorizontalPlacement fHorizontalPlacement = hpNone;
  TVerticalPlacement fVerticalPlacement = vpNone;
  TLayout fLayout = lAbsolute;  // the member table's slot; the base ignores it
  bool FLoadedFromTemplate = false;
  bool CanHandleEvents = false;
  std::string Name;
  std::string ObjectType;
  TWebControl* Parent = nullptr;
  TWebDocument* WebDocument = nullptr;
  TWebControlList ChildObjects{true};
  bool IsVariant = false, IsAggregate = false, IsExpression = false;
  TDistanceVectorList DistanceVectors{false};
  bool IsFixed = false;
  TAnyDBField* DBField = nullptr;
  TBandType OwnerBandKind = btDetail;
  TAbstractWebBand* OwnerBand = nullptr;
  TCtrlStyles CtrlStyles = cDefaultCtrlStyles;
  int32_t zIndex = 0;
  TBeforePrintEvent OnBeforePrint;
  TAfterPrintEvent OnAfterPrint;
  TPrintStyleEvent OnPrintStyle;
  bool FAutoHeight = false, FAutoWidth = false;

  // --- property accessors
  virtual std::string GetProperty_Value();
  virtual void SetProperty_Value(const std::string& V) { SetProperty_Caption(V); }
  virtual std::string GetProperty_DBValue();
  virtual std::string GetProperty_Caption() { return fCaption; }
  virtual void SetProperty_Caption(const std::string& V) { fCaption = V; }
  virtual int32_t GetProperty_Color() const { return fColor; }
  virtual void SetProperty_Color(int32_t V) { fColor = V; }
  virtual TBorderStyle GetProperty_BorderStyle() const { return fBorderStyle; }
  virtual void SetProperty_BorderStyle(TBorderStyle V) { fBorderStyle = V; }
  virtual THTMLBorderSides GetProperty_BorderSides() const { return fBorderSides; }
  virtual void SetProperty_BorderSides(THTMLBorderSides V) { fBorderSides = V; }
  // 0 whenever the border style is bsNone.
  virtual int32_t GetProperty_BorderWidth() const { return fBorderStyle == bsNone ? 0 : fBorderWidth; }
  virtual void SetProperty_BorderWidth(int32_t V) { fBorderWidth = V; }
  virtual int32_t GetProperty_BorderColor() const { return fBorderColor; }
  virtual void SetProperty_BorderColor(int32_t V) { fBorderColor = V; }
  virtual int32_t AdjustWidthToW3CBoxSizing(int32_t W);
  virtual int32_t AdjustHeightToW3CBoxSizing(int32_t H);
  virtual int32_t GetProperty_htmlLeft();
  virtual int32_t GetProperty_htmlTop();
  virtual int32_t GetProperty_htmlWidth() { return AdjustWidthToW3CBoxSizing(GetProperty_Width()); }
  virtual int32_t GetProperty_htmlHeight() { return AdjustHeightToW3CBoxSizing(GetProperty_Height()); }
  virtual int32_t GetProperty_Left() { return fLeft; }
  virtual int32_t GetProperty_dynLeft();
  virtual int32_t GetProperty_Top() { return fTop; }
  virtual int32_t GetProperty_dynTop();
  virtual int32_t GetProperty_Width() { return fWidth; }
  virtual int32_t GetProperty_dynWidth();
  virtual int32_t GetProperty_TotalWidth();
  virtual int32_t GetProperty_TotalHeight();
  virtual int32_t GetProperty_Height() { return fHeight; }
  virtual int32_t GetProperty_dynHeight() { return GetProperty_Height(); }
  virtual void SetProperty_Left(int32_t V) { fLeft = V; }
  virtual void SetProperty_Top(int32_t V) { fTop = V; }
  virtual void SetProperty_Width(int32_t V) { fWidth = V; }
  virtual void SetProperty_Height(int32_t V) { fHeight = V; }
  virtual bool GetProperty_Transparent() const { return fTransparent; }
  virtual void SetProperty_Transparent(bool V) { fTransparent = V; }
  virtual TCanGrow GetProperty_CanGrow() const { return fCanGrow; }
  virtual void SetProperty_CanGrow(TCanGrow V) { fCanGrow = V; }
  virtual bool GetProperty_CanShrink() const { return fCanShrink; }
  virtual void SetProperty_CanShrink(bool V) { fCanShrink = V; }
  virtual TLayout GetProperty_Layout() const { return lAbsolute; }
  virtual void SetProperty_Layout(TLayout) {}
  virtual TLocaleInfo* GetProperty_CurrentLocale() const;
  virtual void SetProperty_AutoSize(bool V) { FAutoSize = V; }
  virtual std::unique_ptr<TWebControlBackground> CreateControlBackground();
  virtual std::string GetDisplayValue();

  // --- HTML builders
  virtual void RenderBackgroundHTML(THTMLCanvas& Canvas);
  virtual void RenderControlHTML(THTMLCanvas& Canvas) {}
  virtual std::string GetCtrlInnerHTMLStyle();
  virtual std::string GetCtrlInnerHTML() { return GetCtrlHTMLHint(); }
  virtual std::string GetCtrlInnerHTMLPositionStyle();
  virtual std::string GetCtrlInnerHTMLSizeStyle();
  virtual TAlignment GetDefaultHTMLAlignment() const { return taLeftJustify; }
  virtual void Loaded();
  virtual void LoadedFromResources();
  virtual std::string GetCtrlHTMLBorderStyle();
  virtual std::string GetCtrlHTMLFontStyle();
  virtual std::string GetCtrlHTMLPostionStyle();
  virtual std::string GetCtrlHTMLMarginStyle();
  virtual std::string GetCtrlHTMLOverflowStyle();
  virtual std::string GetCtrlHTMLColorStyle();
  virtual std::string GetCtrlHTMLCursorStyle();
  virtual std::string GetCtrlHTMLTextAlignStyle();
  virtual std::string GetCtrlHTMLCoordinateStyle();
  virtual std::string GetCtrlHTMLSizeStyle();
  virtual std::string GetCtrlHTMLDisplayStyle();
  virtual std::string GetCtrlHTMLVisibleStyle();
  virtual std::string GetCtrlHTMLzIndexStyle();
  virtual std::string GetCtrlHTMLWordWrapStyle();
  virtual std::string GetCtrlEnabledState();
  virtual void GetLocalizableProperties(std::vector<std::string>& AStrings, std::vector<std::string>& AStringLists);
  virtual std::string GetCtrlHTMLStyle();
  // The hint as a title attribute (attribute-escaped).
  std::string GetCtrlHTMLHint();
  std::string GetCtrlID();
  std::string GetCtrlIDExt(std::string_view Suffix);

  // --- the rest of the virtual slots
  virtual std::string DataFieldSysName();
  virtual bool DoOnBeforePrint(TWebCanvas& Canvas);
  virtual void DoOnAfterPrint(TWebCanvas& Canvas);
  virtual void Reset() {}
  virtual int32_t GetEffectiveTimeZoneOffset();
  virtual bool RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag);
  // False in the base: a class that does not draw on PDF canvases draws nothing there, and
  // neither do its children.
  virtual bool RenderPDF(TPDFCanvas& Canvas) { return false; }
  virtual void Draw(TWebCanvas& Canvas);
  virtual bool IsSizeDefinedByContent();
  virtual TDBFieldInfo* GetDBFieldInfo(bool UseBase);
  virtual void InitFromTemplate(TWebControl& Template);
  virtual TWebControl* GetChildControlByName(std::string_view AName);
  // The first direct child that is of class C (or a subclass).
  template <class C>
  C* GetPart() {
    for (TWebControl* c : ChildObjects)
      if (auto* p = dynamic_cast<C*>(c)) return p;
    return nullptr;
  }
  virtual TWebControl* GetPartByID(std::string_view AID);
  // Every control below this one, depth first.
  template <class F>
  void ForEachDescendant(F&& AVisit) {
    for (TWebControl* c : ChildObjects) {
      AVisit(*c);
      c->ForEachDescendant(AVisit);
    }
  }

  // --- tree
  void SwitchParent(TWebControl* ANewParent);
  TWebControl* ControlByName(std::string_view AName);
  void SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight);
  void SetFont(const std::string& AName, int32_t ASize, TFontStyles AStyle, int32_t AColor);
  void SetBorder(TBorderStyle AStyle, int32_t AWidth, int32_t AColor, THTMLBorderSides ASides);
  bool InsideFlowContainer() const;
  TLayout ParentLayout() const;

  // --- data
  std::string GetDBSource();
  TAnyDBRecordset* GetDBRecordSet();
  static TDBFieldInfo* GetDBFieldInfoEx(const std::string& ADataSource, const std::string& AFieldName, bool UseBase);
  std::string GetDBCharset();
  std::string RichTextOutputFormat();
  TBandType LogicalBandType() const;
  // The link with the current record's placeholders filled in. A link whose template text
  // holds placeholders keeps only a safe scheme (http, https, ftp, mailto, relative);
  // otherwise it is empty.
  std::string GetProperty_Hyperlink();
  bool IsHyperlinkDefined() const { return !FHyperlink.empty(); }
  std::string GetThemeName();

  // --- identifiers
  std::string GetControlID(std::string_view Suffix = {});
  int32_t GetRepeaterIndex();
  int32_t GetBandIndex();

  // --- geometry
  void ResetHCoordinates();
  void ResetVCoordinates();
  TRect absBoundingRect();
  // Distance vectors of this control and its subtree (document set-up).
  void SetupDistanceVectors();

  // --- localisation
  void UpdateWithCurrentLanguage(const std::string& ALanguage);

  // --- theme properties
  // The line after the name's line in the property list; false when absent or last.
  bool GetThemedProperty(const TStringList& AList, std::string_view AName, std::string& AValue);

 protected:
  void CopyEvents(TWebControl& Template);
  bool FAnchorWritten = false;
};

// Bands (TAbstractWebBand) and containers are declared in documents/WebContainers.h.

// What a control asks of its document; the document model completes it.
class TWebDocument : public TWebControl {
  QUARN_CLASS(TWebDocument, TWebControl)
 public:
  std::string InstanceName;
  std::string DataSource;
  bool NoJavaScript = false;
  std::string ThemeName;
  int32_t TimeZoneOffset = 0;
  TImageBundle* ImageBundle = nullptr;  // not owned
  std::string EngineIdentifier;         // the browser engine ("MS" ...)
  int32_t EngineVersion = 0;
  THttpServer* HTTPServer = nullptr;
  bool IsRepeater = false;
  int32_t ProcessedLineNo = -1;
  TWebControl* SubDocumentControl = nullptr;
  TAnyDBRecordset* DetailRecordSet = nullptr;  // the record set of the detail band
  TLocaleInfo* Locale = nullptr;
  bool IsReport = false;        // a report: coordinates are absolute
  bool ServedAsReport = false;  // served by the report server (rich text as PDF)
  std::vector<TObject*> FEventObjects, FEventTemplateObjects;

  virtual std::string ResolveURL(const std::string& AURL) { return AURL; }
  // The character set of the document's database connector; empty: the catalog's.
  virtual std::string DBCharSet() { return {}; }

  // --- the document run (documents/WebContainers.cpp and documents/DocumentGenerator.cpp)
  static constexpr int cBandTypeCount = 26;      // btDocumentHeader .. btDocumentFooter
  static constexpr int cBandRecordSetCount = 12;  // btDetail .. btGroupFooter9
  TWebDocument();
  ~TWebDocument() override;
  TWebDocumentData* DocData = nullptr;  // the catalog entry; not owned, may be nullptr
  // One band or none per band type, filed by FileBands; not owned (they are children).
  TAbstractWebBand* Bands[cBandTypeCount] = {};
  // The record set of each data band (index: band type - btDetail); owned by the generator.
  TAnyDBRecordset* BandRecordSets[cBandRecordSetCount] = {};
  int32_t fStartingOffset = 0;
  int32_t fPageSize = -1;  // -1: no paging
  std::string SQLFilter;
  TPageViewMode fViewMode = vmContinuous;
  bool NextRecord = true;
  int32_t LineNos[cBandTypeCount] = {};
  int32_t ProcessedLineNos[cBandTypeCount] = {};
  int32_t ppTotalLineCounts[cBandTypeCount] = {};
  int32_t ppBandsTotalHeight = 0;
  int32_t CurrentLeft = 0, CurrentTop = 0;  // the layout cursor the bands follow
  TStringList DefaultParameters;            // name=value lines
  // The hooks of a document; nothing in the product sets them. They are copied from the
  // template document to each copy (a handler whose object is a template control or the
  // template document is bound to its copy).
  // Called when the detail record set reaches its first or next record; the flag is
  // EndOfDocument, which the handler may change.
  TDocumentFlagEvent OnFirstRecord, OnNextRecord;
  // Called before the generator writes anything, with the continue flag (true at first):
  // a handler that clears it stops the document from being written.
  TDocumentFlagEvent OnBeforeExecute;
  // Called when the generator has written the document.
  TDocumentEvent OnAfterExecute;
  // Called with the document as sender: OnCreate once a request's copy (or an embedded
  // document's) is made, before it takes the request's settings; OnDestroy when it goes.
  TObjectEvent OnCreate, OnDestroy;
  // Count the records exactly when the document header or footer band is there (set by a
  // hook for bands whose own controls show the count).
  bool RequireCountRecordsExactly = false;
  // How deep this document is embedded (0: top level) and the catalog names of the
  // documents it is embedded in, outermost first (sub-documents never embed one of them).
  int32_t NestingLevel = 0;
  std::vector<std::string> EmbeddingChain;

  // Continue is set to true, then OnBeforeExecute may clear it.
  void BeforeExecute(bool& AContinue);
  void AfterExecute();
  virtual void DoOnCreate();
  virtual void DoOnDestroy();
  // DoOnCreate of this document, then of every document embedded in it, outermost first.
  void DocumentCreated();
  // Whether the record navigator's count must be exact: always without paging (page size
  // -1); otherwise when the document header or the document footer band shows a count
  // (RequireCountRecordsExactly, or a visible navigator with "RecordCount", "PageCount",
  // "LastPage" or "LastRecord"). A missing band shows none.
  bool CountRecordsExactly();

  int32_t LineNo() const { return LineNos[btDetail]; }
  bool IsSubDocument() const { return SubDocumentControl != nullptr; }
  virtual TPageViewMode GetProperty_ViewMode() const { return fViewMode; }
  // The column layout that bands follow; a document without columns answers one column.
  virtual bool IsMultiColumn() const { return false; }
  virtual int32_t GetProperty_ColumnCount() const { return 1; }
  virtual TContentLayout GetProperty_ContentLayout() const { return clHorizontal; }
  virtual int32_t GetProperty_CurrentColumn() const { return 1; }
  // Files every direct child band under its Kind (a later band of a kind replaces an earlier
  // one, which stays a child but is not generated).
  void FileBands();
  // The distance vectors of the controls of every direct child band, and of their children
  // (SetupDistanceVectors): a control below another keeps its gap to it when that one grows.
  // Made when a template is read and again for each copy (copies take none over).
  void SetupBandDistanceVectors();
  // Arranges the controls in the order a reader meets them; documents other than forms keep
  // the template's order.
  virtual void AutoArrangeTabOrder() {}
  // The statement of a band; empty: the band reads nothing.
  virtual std::string GetBandSQL(TBandType ABandType);
  // Binds every parameter of the band's record set (URL parameter, else default).
  virtual void BindParameters(TBandType ABandType);
  // The database connector of the document's data; nullptr when none.
  virtual TDatabaseServiceConnector* GetDBConnector();
  // The generator, made on first use by CreateGenerator; nullptr for a class without one.
  TContentGenerator* GetProperty_Generator();
  virtual std::unique_ptr<TContentGenerator> CreateGenerator();
  // Lets the generator run on the canvas.
  void GenerateContent(TWebCanvas& ACanvas);
  // A copy of this (template) document: same class, properties, controls; bands filed and
  // sub-documents loaded. `AEmbeddedIn`: the sub-document control the copy is made for,
  // `AChain` the names of the documents above it, `ANestingLevel` its depth.
  std::unique_ptr<TWebDocument> CloneDocument(TWebControl* AEmbeddedIn = nullptr, std::vector<std::string> AChain = {},
                                              int32_t ANestingLevel = 0) const;
  void InitFromTemplate(TWebControl& Template) override;

 protected:
  std::unique_ptr<TContentGenerator> fGenerator;
};

// Copies an event of a template control to its copy: when the handler's object is one of
// the template objects being copied (searched from the innermost), the copy of that object
// takes its place.
template <class E>
void AssignTemplateEvent(E& ATarget, const E& ASource, TWebDocument* ADocument) {
  ATarget.Method = ASource.Method;
  ATarget.Object = ASource.Object;
  if (!ATarget.Method || !ADocument) return;
  const auto& templates = ADocument->FEventTemplateObjects;
  for (size_t i = templates.size(); i-- > 0;)
    if (templates[i] == ASource.Object) {
      if (i < ADocument->FEventObjects.size()) ATarget.Object = ADocument->FEventObjects[i];
      break;
    }
}

}  // namespace quarn
