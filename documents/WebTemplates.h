// XML templates of forms and reports, and the registry of control classes.
//
//  - TReader sets the published members of any serialisable object from an XML element:
//    attributes are property assignments, child elements without "pvx:class" are
//    properties given as elements ("pvx:type" "collection", "list", "set", or a plain
//    value); dotted names ("Font.Name") walk owned objects;
//  - TControlReader also makes the child controls ("pvx:class") through the factory,
//    depth first, and drops those marked DesignTimeOnly;
//  - TWebControlFactory (WebControlFactory()) maps class names, legacy names included, to
//    control classes;
//  - TWebReportManager (ReportManager()) names the PDF canvas class of reports;
//  - LoadFromXMLDocument reads a whole template into a document, and
//    InstallDocumentTemplateService fills the catalog's hook that builds each form and
//    report template at start-up.
//
// Template faults never leave a half-read template unnoticed: a value that its property
// cannot take is skipped and logged with the template, the control and the property; a
// template that is not well-formed XML is logged and not offered (the document keeps no
// template). Only an XML declaration (after an optional byte-order mark) is taken off the
// front of a template; whatever else its first line holds is read.
//
// Registration happens at the product's start (RegisterDocumentControls); afterwards the
// factory is only read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/SystemSerialiser.h"
#include "base/SystemXML.h"
#include "documents/SystemColors.h"
#include "documents/WebControls.h"

namespace quarn {

class TCatalog;
class TControlStyle;
class TPDFCanvas;
class TResourceData;
class TWebDocumentData;

// ---------------------------------------------------------------------------------------
// Set types: the member names of the set types that templates write as "pvx:type" "set".

// Registers the member names ("a|b|c", bit n for the n-th name) of a set type, by the type
// name its members carry (TMember::TypeName). Start-up only.
void RegisterSetType(std::string_view ATypeName, std::string_view AMemberNames);
// The member names of a set type; empty when it is not registered.
std::string SetTypeMemberNames(std::string_view ATypeName);

// ---------------------------------------------------------------------------------------
// The reader.

class TReader : public TObject {
 public:
  TReader() = default;
  ~TReader() override = default;

  // The template's name, for the log lines of skipped values.
  std::string TemplateName;

  // Attributes in document order, then the child elements without "pvx:class".
  virtual void ReadObject(TSerializable& AInstance, TXMLElement& AElement);
  // The object from XML text (root element "pvx:object" by default). Raises EXMLParseError
  // when the text is not well-formed.
  void ReadObjectFromText(TSerializable& AInstance, std::string_view AText);

  // The cleaned value: a leading dq, "'" or "{" loses the first and the last character; a
  // number with a type suffix (C, D, S in either case) loses the suffix.
  static std::string GetPropValue(std::string_view AValue);
  // No "pvx:type", and text that begins with "{".
  static bool IsBinaryAttribute(const TXMLElement& AElement);
  // Any attribute name holding ":".
  static bool IsSpecialAttribute(std::string_view AName);
  // Resolves a dotted property path: every part before the last an owned object of the
  // object reached so far. On success `AInstance` is the object owning the last part and
  // the member is returned; nullptr when any part does not resolve.
  static const TMember* GetPropNameAndInfo(TSerializable*& AInstance, std::string_view APath);

  void ConvertPropertyAttr(TSerializable& AInstance, const TXMLAttribute& AAttribute);
  void ConvertProperty(TSerializable& AInstance, TXMLElement& AElement);

 protected:
  // Sets a cleaned value; a value the property cannot take is skipped and logged.
  void AssignValue(TSerializable& AOwner, const TMember& AMember, std::string_view APath, const std::string& AValue);
  // What the object is called in log lines (a control's name, else its class).
  static std::string DescribeObject(TSerializable& AInstance);
  // Properties set through the object rather than a member ("SProps", "NSProps" of styles
  // and style fonts); true when taken.
  static bool SetDerivedProperty(TSerializable& AInstance, std::string_view AName, const std::vector<std::string>& ALines,
                                 bool AIsList);

 private:
  void ReadItem(TSerializable& AItem, TXMLElement& AElement);
};

class TControlReader : public TReader {
 public:
  explicit TControlReader(TWebDocument* ADocument) : fWebDocument(ADocument) {}
  void ReadObject(TSerializable& AInstance, TXMLElement& AElement) override;

 private:
  TWebDocument* fWebDocument;
};

// ---------------------------------------------------------------------------------------
// Control classes.

enum TWebControlKind : uint8_t { ccForm, ccReport };
using TWebControlCategory = uint8_t;  // bit n: TWebControlKind n
constexpr TWebControlCategory WebControlCategory(TWebControlKind AKind) { return TWebControlCategory(1u << AKind); }

class TWebControlInfo : public TObject {
 public:
  TWebControlInfo(TSerializableClass ACtrlClass, TWebControlCategory ACategory)
      : CtrlClass(ACtrlClass), Category(ACategory) {}
  TSerializableClass CtrlClass;  // TWebControl or a subclass
  TWebControlCategory Category;
};

class TWebControlFactory : public TObject {
 public:
  // Appends an entry; the first entry of a class name is the one found.
  void RegisterWebControl(TSerializableClass ACtrlClass, TWebControlCategory ACategory);
  // Legacy names mapped, then the first entry whose class name equals the name, or "TWeb"
  // and its class name does (without regard to case); nullptr when none.
  TWebControlInfo* GetWebControlInfo(std::string_view AClassName) const;
  // A new control of the registered class (argumentless construction); nullptr when the
  // name is not registered.
  std::unique_ptr<TWebControl> CreateWebControl(std::string_view AClassName) const;
  int Count() const { return static_cast<int>(CtrlList.size()); }
  // "Index error: _TWebControlInfoList.GetItems(%d)" for a bad index.
  TWebControlInfo& Items(int AIndex) const;

  // The name a legacy template name is looked up as (unchanged when it is not one).
  static std::string MapLegacyName(std::string_view AClassName);

 private:
  std::vector<std::unique_ptr<TWebControlInfo>> CtrlList;
};
TWebControlFactory& WebControlFactory();

// The PDF canvas of reports: the registered class, else the device canvas.
class TWebReportManager : public TObject {
 public:
  using TPDFCanvasMaker = std::function<std::unique_ptr<TPDFCanvas>(THttpServer*, TWebDocument*)>;
  TPDFCanvasMaker PDFCanvas;  // empty unless set
  std::string EngineID;
  std::unique_ptr<TPDFCanvas> CreatePDFCanvas(THttpServer* AHTTPServer, TWebDocument* AReport) const;
};
TWebReportManager& ReportManager();

// The font of a control style: its style strings become theme entries of the font.
class TStyleFont : public TFont {
  QUARN_CLASS(TStyleFont, TFont)
 public:
  TStyleFont() = default;
  explicit TStyleFont(TControlStyle* AStyle) : FStyle(AStyle) {}
  TControlStyle* FStyle = nullptr;  // not owned
  TStringList FNSProps;
  // The style's "Style" value (+ ".Font") as prefix; AddStyleProps into the properties.
  void SetProperty_SProps(std::string_view AValue);
  // Appends the lines to the properties.
  void SetProperty_NSProps(const TStringList& AValue);
};

// ---------------------------------------------------------------------------------------
// Whole templates.

// Reads the template into the document: its object type (the document data's XML object
// type, else the root's "pvx:name"), the control tree, and the data flags of the controls
// (IsVariant, IsAggregate, IsExpression), the distance vectors of the bands' controls
// (SetupBandDistanceVectors) and the document's tab order (AutoArrangeTabOrder: a form's
// controls in reading order). `ADocData` may be nullptr (then it is looked up by the
// document's name, form first). Values that cannot be taken are skipped and logged.
void LoadFromXMLDocument(TWebDocument& ADocument, TWebDocumentData* ADocData, TXMLElement& ARoot);

// The template text as it is parsed: a byte-order mark and an XML declaration taken off the
// front, nothing else.
std::string_view TemplateBody(std::string_view AText);

// Makes the document of a template (a form or a report); the forms and reports units
// install theirs, the plain document serves until then.
using TDocumentMaker = std::function<std::unique_ptr<TWebDocument>(TWebDocumentData& ADocData)>;
void SetTemplateDocumentMaker(TDocumentMaker AMaker);

// The template of one catalog document from its resource: nullptr (logged) when the text is
// not well-formed.
std::unique_ptr<TWebDocument> LoadDocumentTemplateResource(TWebDocumentData& ADocData, const TResourceData& AResource,
                                                           TObject* AImageBundle);
// Fills the catalog's LoadDocumentTemplate hook with LoadDocumentTemplateResource, and its
// LoadLocale hook with LoadLocaleResource. The documents library's registration calls it.
void InstallDocumentTemplateService();

// ---------------------------------------------------------------------------------------
// Objects from streams.

// Reads XML text whose root element is "pvx:object" into the published members of
// `AInstance` with the template reader (attributes, property elements, dotted names for
// owned objects). `AName` names the text in the log lines of values that are skipped.
// Raises EXMLParseError when the text is not well-formed, and when its root is not
// "pvx:object".
void LoadInstanceFromStream(TSerializable& AInstance, std::string_view AText, std::string_view AName = {});
// The same for a stream, read from its position to its end.
void LoadInstanceFromStream(TSerializable& AInstance, TStream& AStream, std::string_view AName = {});

// A locale from its resource, read with LoadInstanceFromStream: the root's "Name" and
// "Language", the date-time part as "DateTimeLocale.<property>" (EraNames, ShortEraNames,
// DayNames, ShortDayNames, AbbreviatedDayNames, MonthNames, ShortMonthNames,
// AbbreviatedMonthNames, AMPMDesignators, DateFormats, TimeFormats, TodayName,
// FirstDayOfTheWeek) and the numeric part as "NumericLocale.<property>" (Percent, PerMill,
// PlusSign, MinusSign, ZeroDigit, DecimalSeparator, GroupingSeparator, MonetarySeparator,
// MonetaryGroupingSeparator, ExponentialSymbol, CurrencyCode, DecimalFormat,
// ScientificFormat, PercentFormat, CurrencyFormat, GeneralFormat), as attributes or as
// property elements. What the resource does not give keeps the locale's value. False (and
// logged, the locale unchanged) when the text cannot be read.
bool LoadLocaleResource(TLocaleInfo& ALocale, std::string_view AText, std::string_view AName);

}  // namespace quarn
