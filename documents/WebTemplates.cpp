/*
 * Builds objects from XML templates: web documents with their control trees, single serializable
 * objects and locales. TemplateBody strips what precedes the root element, the text is parsed into
 * an element tree, and a reader looks up each property by name in the class information and sets
 * it from text. TControlReader also makes the child controls through the factory. Data flags, band
 * distances and tab order follow once the tree is complete. Set types and the document maker are
 * process-wide, each under its own mutex; RegisterTemplateTypes has to run before templates that
 * write sets are read, or those properties are skipped.
 */
#include "documents/WebTemplates.h"

#include <cctype>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "base/SystemExt.h"
#include "base/SystemGlobalization.h"
#include "base/SystemLog.h"
#include "documents/ControlStyles.h"
#include "documents/PDFCanvas.h"
#include "documents/WebDocumentUtils.h"
#include "server/SystemCatalog.h"

namespace quarn {

QUARN_DEFINE_CLASS(TStyleFont, TFont)

namespace {

// ---------------------------------------------------------------------------------------
// Set types.

std::mutex gvSetTypesLock;
// The callers hold gvSetTypesLock while they use the list. Being a local static, it exists from
// the first call on, even if that comes during static initialisation.
std::vector<std::pair<std::string, std::string>>& SetTypes() {
  static std::vector<std::pair<std::string, std::string>> types;
  return types;
}

// The letters that may end a number in a template; GetPropValue removes them.
bool IsSuffixChar(char c) { return c == 'C' || c == 'D' || c == 'S' || c == 'c' || c == 'd' || c == 's'; }

// The kinds whose items are read from a "collection" element through the member's GetList.
bool IsListKind(TMemberKind AKind) {
  return AKind == TMemberKind::mkList || AKind == TMemberKind::mkPolyList || AKind == TMemberKind::mkEncodedArray;
}
// The kinds that a "list" element can fill, as both are accessed as a TStringList.
bool IsStringsKind(TMemberKind AKind) {
  return AKind == TMemberKind::mkStrings || AKind == TMemberKind::mkEncodedStrings;
}
// The kinds that a dotted property path can step into.
bool IsObjectKind(TMemberKind AKind) { return AKind == TMemberKind::mkObject || AKind == TMemberKind::mkPolyObject; }

// The elements and other nodes of an element that are child elements.
bool IsElement(const TXMLElement* AElement) { return AElement && AElement->NodeKind() == TXMLNodeKind::nkElement; }

// The text of an element as a value (its data; line breaks kept).
std::string ElementText(const TXMLElement& AElement) { return AElement.ElementData.str(); }

}  // namespace

// AMemberNames is one string with the names separated by "|", and a name's position is its bit
// number in the set. Type names are compared without regard to case, and registering a type again
// replaces its names instead of adding a second entry.
void RegisterSetType(std::string_view ATypeName, std::string_view AMemberNames) {
  std::lock_guard lock(gvSetTypesLock);
  for (auto& [name, members] : SetTypes())
    if (SameText(name, ATypeName)) {
      members = AMemberNames;
      return;
    }
  SetTypes().emplace_back(std::string(ATypeName), std::string(AMemberNames));
}

// Returns a copy, so the caller can use it after the lock is gone. An unknown type gives an empty
// string, which ConvertProperty takes as a reason to skip the property.
std::string SetTypeMemberNames(std::string_view ATypeName) {
  std::lock_guard lock(gvSetTypesLock);
  for (const auto& [name, members] : SetTypes())
    if (SameText(name, ATypeName)) return members;
  return {};
}

// ---------------------------------------------------------------------------------------
// TReader.

std::string TReader::GetPropValue(std::string_view AValue) {
  // Turns the written form of a value into its plain text. Values in quotes or braces lose their
  // first and last character, and a lone quote or brace gives an empty string.
  if (AValue.empty()) return {};
  const char first = AValue.front();
  if (first == '"' || first == '\'' || first == '{') {
    if (AValue.size() < 2) return {};
    return std::string(AValue.substr(1, AValue.size() - 2));
  }
  // A number with a suffix letter loses the letter: "12C" gives "12" and "-1.5D" gives "-1.5".
  if (AValue.size() >= 2 && (first == '-' || std::isdigit(static_cast<unsigned char>(first))) &&
      IsSuffixChar(AValue.back())) {
    bool number = true;
    // The first and last characters are already checked, so only those between them are tested. A
    // single other character, as in "1abC", leaves the whole text as it is.
    for (size_t i = 1; i + 1 < AValue.size(); ++i) {
      const char c = AValue[i];
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e')) {
        number = false;
        break;
      }
    }
    if (number) return std::string(AValue.substr(0, AValue.size() - 1));
  }
  return std::string(AValue);
}

// An untyped element whose text starts with a brace holds binary data, and ConvertProperty passes
// over it. A pvx:type attribute rules this out whatever the text is.
bool TReader::IsBinaryAttribute(const TXMLElement& AElement) {
  if (AElement.GetProperty_AttributeByName("pvx:type")) return false;
  const std::string_view text = AElement.ElementData;
  return !text.empty() && text.front() == '{';
}

// Names with a colon, such as pvx:name or pvx:class, are instructions to the reader and not
// properties of the object.
bool TReader::IsSpecialAttribute(std::string_view AName) { return AName.find(':') != std::string_view::npos; }

// Follows a dotted path one object at a time. For "Font.Size" it finds Font on the instance, moves
// to that object and finds Size there; AInstance then points to the font, which is the object the
// value must be set on. When a part is unknown, is a method or leads to no object, the result is
// null and AInstance stays unchanged.
const TMember* TReader::GetPropNameAndInfo(TSerializable*& AInstance, std::string_view APath) {
  TSerializable* owner = AInstance;
  std::string_view rest = APath;
  while (owner) {
    const size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    const TMember* member = owner->ClassInfo()->FindMember(part);
    if (!member || member->Kind == TMemberKind::mkMethod) return nullptr;
    if (dot == std::string_view::npos) {
      AInstance = owner;
      return member;
    }
    if (!IsObjectKind(member->Kind) || !member->GetObject) return nullptr;
    owner = member->GetObject(*owner);
    rest = rest.substr(dot + 1);
  }
  return nullptr;
}

// The label used in log lines: the control's name, or the class name for unnamed controls and
// other objects.
std::string TReader::DescribeObject(TSerializable& AInstance) {
  if (auto* control = dynamic_cast<TWebControl*>(&AInstance); control && !control->Name.empty()) return control->Name;
  return AInstance.ClassName();
}

void TReader::AssignValue(TSerializable& AOwner, const TMember& AMember, std::string_view APath,
                          const std::string& AValue) {
  try {
    SetStrPropValue(AOwner, AMember, AValue);
  } catch (const std::exception& E) {
    // The value is skipped; the rest of the template is still read.
    Logger().Warn("Template '" + TemplateName + "', control '" + DescribeObject(AOwner) + "', property '" +
                  std::string(APath) + "': value skipped: " + E.what());
  }
}

// Takes the style properties that are not members in the class information. SProps is one text and
// is refused as a list; NSProps is a set of lines and may come either way. The result is false
// when the object is neither a font nor a style, or the name is another one.
bool TReader::SetDerivedProperty(TSerializable& AInstance, std::string_view AName,
                                 const std::vector<std::string>& ALines, bool AIsList) {
  if (auto* font = dynamic_cast<TStyleFont*>(&AInstance)) {
    if (SameText(AName, "SProps") && !AIsList) {
      font->SetProperty_SProps(ALines.empty() ? std::string() : ALines.front());
      return true;
    }
    if (SameText(AName, "NSProps")) {
      TStringList lines;
      for (const std::string& line : ALines) lines.Add(line);
      font->SetProperty_NSProps(lines);
      return true;
    }
  }
  if (auto* style = dynamic_cast<TControlStyle*>(&AInstance)) {
    if (SameText(AName, "SProps") && !AIsList) {
      style->SetProperty_SProps(ALines.empty() ? std::string() : ALines.front());
      return true;
    }
    if (SameText(AName, "NSProps")) {
      TStringList lines;
      for (const std::string& line : ALines) lines.Add(line);
      style->SetProperty_NSProps(lines);
      return true;
    }
  }
  return false;
}

// Sets one property from an attribute. The lookup moves owner to the innermost object of the path,
// while AInstance keeps the starting point for the second attempt below.
void TReader::ConvertPropertyAttr(TSerializable& AInstance, const TXMLAttribute& AAttribute) {
  const std::string value = GetPropValue(AAttribute.AttributeData);
  TSerializable* owner = &AInstance;
  const TMember* member = GetPropNameAndInfo(owner, AAttribute.AttributeName);
  if (!member) {
    // "SProps" and the like have no member: the object takes them itself.
    const std::string& path = AAttribute.AttributeName;
    // The path is split at its last dot: "A.Font.SProps" gives the object path "A.Font" and the
    // name "SProps". Without a dot the instance itself is the target.
    const size_t dot = path.rfind('.');
    TSerializable* target = &AInstance;
    if (dot != std::string::npos) {
      TSerializable* inner = &AInstance;
      // After this call inner is the object that owns the last object member, so GetObject has to
      // be called on inner and not on AInstance.
      const TMember* objectMember = GetPropNameAndInfo(inner, std::string_view(path).substr(0, dot));
      if (!objectMember || !IsObjectKind(objectMember->Kind) || !objectMember->GetObject) return;
      target = objectMember->GetObject(*inner);
      if (!target) return;
    }
    SetDerivedProperty(*target, dot == std::string::npos ? std::string_view(path) : std::string_view(path).substr(dot + 1),
                       {value}, false);
    return;
  }
  AssignValue(*owner, *member, AAttribute.AttributeName, value);
}

// Sets one property from a child element. The pvx:type attribute picks the form: collection, list,
// set or, for anything else, a single text. A type that does not fit the member's kind leaves the
// property unchanged.
void TReader::ConvertProperty(TSerializable& AInstance, TXMLElement& AElement) {
  const std::string name = AElement.ElementName.str();
  const std::string type = AElement.Attribute("pvx:type");
  TSerializable* owner = &AInstance;
  const TMember* member = GetPropNameAndInfo(owner, name);
  // Without a member the value goes to SetDerivedProperty, as a list of the children's texts or as
  // the element's own text.
  if (!member) {
    std::vector<std::string> lines;
    for (int i = 0; i < AElement.ChildCount(); ++i)
      if (TXMLElement* child = AElement.ChildByIndex(i); IsElement(child)) lines.push_back(GetPropValue(ElementText(*child)));
    if (SameText(type, "list")) {
      SetDerivedProperty(AInstance, name, lines, true);
    } else if (!IsBinaryAttribute(AElement)) {
      SetDerivedProperty(AInstance, name, {GetPropValue(ElementText(AElement))}, false);
    }
    return;
  }
  if (SameText(type, "collection")) {
    if (!IsListKind(member->Kind) || !member->GetList) return;
    TAbstractList* list = member->GetList(*owner);
    if (!list) return;
    // Each child element makes a new item, whatever the element is called. Nothing clears the list
    // first, so items the object already held remain.
    for (int i = 0; i < AElement.ChildCount(); ++i) {
      TXMLElement* child = AElement.ChildByIndex(i);
      if (!IsElement(child)) continue;
      const int index = list->AddNewItem();
      if (TSerializable* item = list->GetSerializable(index)) ReadItem(*item, *child);
    }
    return;
  }
  if (SameText(type, "list")) {
    if (!IsStringsKind(member->Kind)) return;
    // As with collections, the lines are added to those the list already has.
    TStringList& strings = member->Ref<TStringList>(*owner);
    for (int i = 0; i < AElement.ChildCount(); ++i)
      if (TXMLElement* child = AElement.ChildByIndex(i); IsElement(child)) strings.Add(GetPropValue(ElementText(*child)));
    return;
  }
  // The names of the child elements are the members of the set, and the set is stored as a bit
  // mask. For TFontStyles, fsBold and fsUnderline are positions 0 and 2, which gives 1 + 4 = 5.
  // The mask replaces the old value, so an element without children clears the set.
  if (SameText(type, "set")) {
    const std::string names = SetTypeMemberNames(member->TypeName);
    if (names.empty()) return;
    uint32_t mask = 0;
    for (int i = 0; i < AElement.ChildCount(); ++i) {
      TXMLElement* child = AElement.ChildByIndex(i);
      if (!IsElement(child)) continue;
      const int ordinal = GetEnumValue(names, GetPropValue(child->ElementName));
      // Names that are not in the type are ignored. The upper limit is needed because shifting a
      // 32-bit value by 32 or more is undefined.
      if (ordinal >= 0 && ordinal < 32) mask |= 1u << ordinal;
    }
    // This path does not go through AssignValue, so it needs its own catch to lose only this
    // property and not the rest of the template.
    try {
      SetIntPropValue(*owner, *member, static_cast<int32_t>(mask));
    } catch (const std::exception& E) {
      Logger().Warn("Template '" + TemplateName + "', control '" + DescribeObject(*owner) + "', property '" + name +
                    "': value skipped: " + E.what());
    }
    return;
  }
  // Tested only after the typed forms, and before the text is taken as a value, so binary data
  // never reaches AssignValue.
  if (IsBinaryAttribute(AElement)) return;
  AssignValue(*owner, *member, name, GetPropValue(ElementText(AElement)));
}

// Reads one item of a collection. Here every child element is a property, whereas ReadObject
// leaves out those with a pvx:class.
void TReader::ReadItem(TSerializable& AItem, TXMLElement& AElement) {
  for (int i = 0; i < AElement.AttributesCount(); ++i) {
    const TXMLAttribute* attribute = AElement.GetProperty_AttributeByIndex(i);
    if (attribute && !IsSpecialAttribute(attribute->AttributeName)) ConvertPropertyAttr(AItem, *attribute);
  }
  for (int i = 0; i < AElement.ChildCount(); ++i)
    if (TXMLElement* child = AElement.ChildByIndex(i); IsElement(child)) ConvertProperty(AItem, *child);
}

// Attributes are read before child elements, so when both give the same property the element's
// value is set last and stays. Elements with a pvx:class are child objects, which TControlReader
// handles after this.
void TReader::ReadObject(TSerializable& AInstance, TXMLElement& AElement) {
  for (int i = 0; i < AElement.AttributesCount(); ++i) {
    const TXMLAttribute* attribute = AElement.GetProperty_AttributeByIndex(i);
    if (attribute && !IsSpecialAttribute(attribute->AttributeName)) ConvertPropertyAttr(AInstance, *attribute);
  }
  for (int i = 0; i < AElement.ChildCount(); ++i) {
    TXMLElement* child = AElement.ChildByIndex(i);
    if (IsElement(child) && child->Attribute("pvx:class").empty()) ConvertProperty(AInstance, *child);
  }
}

// Parse errors go to the caller, and the root element may have any name.
void TReader::ReadObjectFromText(TSerializable& AInstance, std::string_view AText) {
  TXMLElement root("pvx:object");
  root.SetValue(TemplateBody(AText));
  ReadObject(AInstance, root);
}

// ---------------------------------------------------------------------------------------
// TControlReader.

void TControlReader::ReadObject(TSerializable& AInstance, TXMLElement& AElement) {
  // Reads a control in a fixed order: its name, its own properties, then its children in document
  // order. An object that is no control gets its properties only.
  auto* control = dynamic_cast<TWebControl*>(&AInstance);
  // Named first, so that the log lines of skipped values name the control. The document
  // keeps the name it was made with when its root element gives none.
  if (control && (control != fWebDocument || AElement.GetProperty_AttributeByName("pvx:name")))
    control->Name = AElement.Attribute("pvx:name");
  // Called by its class name so that only the properties are read here; the loop below does the
  // children.
  TReader::ReadObject(AInstance, AElement);
  if (!control) return;
  for (int i = 0; i < AElement.ChildCount(); ++i) {
    TXMLElement* child = AElement.ChildByIndex(i);
    if (!IsElement(child)) continue;
    const std::string className = child->Attribute("pvx:class");
    if (className.empty()) continue;
    // Such an element describes the parent's background and makes no control. Its properties go to
    // the existing background object, or are dropped if the control has none.
    if (className.find("ImageEffect") != std::string::npos) {
      if (control->FControlBackground) TReader::ReadObject(*control->FControlBackground, *child);
      continue;
    }
    std::unique_ptr<TWebControl> made = WebControlFactory().CreateWebControl(className);
    // Any non-empty IsCustomControl attribute makes a control of an unregistered class load as the
    // general "CustomControl".
    if (!made && !child->Attribute("IsCustomControl").empty()) made = WebControlFactory().CreateWebControl("CustomControl");
    if (!made) continue;  // an unknown class: the element and its subtree are dropped
    // Keeps the class name as the template writes it, even if the factory mapped it: a "TWebMemo"
    // is made as a TextEdit but still has the ObjectType "TWebMemo".
    made->ObjectType = className;
    // Parent and document are set before the recursion, so they are in place while the properties
    // and the descendants are read.
    made->Parent = control;
    made->WebDocument = fWebDocument;
    ReadObject(*made, *child);
    // Tested only now because the template itself may set the flag. The unique_ptr still owns the
    // control at this point, so leaving the round destroys it.
    if (made->FDesignTimeOnly) continue;  // freed with its children
    TWebControl* added = made.release();
    control->ChildObjects.Add(added);
    // Comes last, when the control has its properties and children and is in its parent's list.
    // Because of the recursion, children get this call before their parent does.
    added->LoadedFromResources();
  }
}

// ---------------------------------------------------------------------------------------
// The factory.

std::string TWebControlFactory::MapLegacyName(std::string_view AClassName) {
  // Names from older templates and their present class names. The lookup ignores case and makes a
  // single step, so a result is not mapped again; names not in the table come back as they are.
  static constexpr std::pair<std::string_view, std::string_view> legacy[] = {
      {"TWebPageControl", "TabControl"}, {"TWebRadioButton", "OptionButton"}, {"TWebService", "WebService"},
      {"TWebHyperLink", "TextLabel"},    {"HyperLink", "TextLabel"},          {"TWebLabel", "TextLabel"},
      {"TWebPanel", "Container"},        {"Panel", "Container"},              {"TWebEdit", "TextEdit"},
      {"Edit", "TextEdit"},              {"TWebMemo", "TextEdit"},            {"Memo", "TextEdit"},
      {"TFlash", "Flash"},
  };
  for (const auto& [from, to] : legacy)
    if (SameText(from, AClassName)) return std::string(to);
  return std::string(AClassName);
}

// Nothing checks for duplicates, and of two entries with the same class name GetWebControlInfo
// finds the one registered first. The list has no lock, so registration has to be finished before
// other threads look controls up.
void TWebControlFactory::RegisterWebControl(TSerializableClass ACtrlClass, TWebControlCategory ACategory) {
  CtrlList.push_back(std::make_unique<TWebControlInfo>(ACtrlClass, ACategory));
}

// Accepts a class name with or without the "TWeb" prefix: both "TextEdit" and "TWebTextEdit" find
// the TextEdit entry. The result belongs to the factory and stays valid when more classes are
// registered, as the list holds pointers.
TWebControlInfo* TWebControlFactory::GetWebControlInfo(std::string_view AClassName) const {
  const std::string name = MapLegacyName(AClassName);
  for (const auto& info : CtrlList) {
    // An entry without a class stands for TWebControl itself; CreateWebControl reads it the same
    // way.
    const std::string& cls = info->CtrlClass ? info->CtrlClass->ClassName() : TWebControl::StaticClassInfo()->ClassName();
    if (SameText(cls, name) || SameText("TWeb" + cls, name)) return info.get();
  }
  return nullptr;
}

// Returns null for an unknown name or for a class that is no web control, and TControlReader tests
// for that.
std::unique_ptr<TWebControl> TWebControlFactory::CreateWebControl(std::string_view AClassName) const {
  TWebControlInfo* info = GetWebControlInfo(AClassName);
  if (!info) return nullptr;
  TSerializableClass cls = info->CtrlClass ? info->CtrlClass : TWebControl::StaticClassInfo();
  std::unique_ptr<TSerializable> made = cls->Create();
  // The cast comes before the release, so an object of the wrong type is still owned by made and
  // is destroyed on return.
  auto* control = dynamic_cast<TWebControl*>(made.get());
  if (!control) return nullptr;
  made.release();
  return std::unique_ptr<TWebControl>(control);
}

// An index outside 0 to Count() - 1 raises EListError.
TWebControlInfo& TWebControlFactory::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count())
    throw EListError(Format("Index error: _TWebControlInfoList.GetItems(%d)", AIndex));
  return *CtrlList[static_cast<size_t>(AIndex)];
}

// Made at the first call, so classes can also be registered during static initialisation.
TWebControlFactory& WebControlFactory() {
  static TWebControlFactory factory;
  return factory;
}

// A PDFCanvas function, if one is set, decides which canvas is made; otherwise it is the device
// canvas. The caller owns the result.
std::unique_ptr<TPDFCanvas> TWebReportManager::CreatePDFCanvas(THttpServer* AHTTPServer, TWebDocument* AReport) const {
  if (PDFCanvas) return PDFCanvas(AHTTPServer, AReport);
  return std::make_unique<TDevicePDFCanvas>(AHTTPServer, AReport);
}

TWebReportManager& ReportManager() {
  static TWebReportManager manager;
  return manager;
}

// ---------------------------------------------------------------------------------------
// TStyleFont.

void TStyleFont::SetProperty_SProps(std::string_view AValue) {
  // The properties are stored under the style they belong to: if GetStyle gives "X", the prefix is
  // "X.Font". Without a style, or with an empty name, no prefix is used.
  std::string prefix = FStyle ? FStyle->GetStyle() : std::string();
  if (!prefix.empty()) prefix += ".Font";
  AddStyleProps(fProperties, AValue, prefix);
}

// These lines are added as they are, without the style prefix that SProps gets.
void TStyleFont::SetProperty_NSProps(const TStringList& AValue) { fProperties.AddStrings(AValue); }

// ---------------------------------------------------------------------------------------
// Whole templates.

namespace {

// Flags the controls bound to data, down the whole subtree. A data field starting with "=" is an
// expression, so "=A+B" sets IsExpression and "Total" does not. ADocData may be null, and then no
// control counts as an aggregate. Controls without a data field keep their flags, but their
// children are still visited.
void MarkDataControls(TWebControl& AControl, TWebDocumentData* ADocData) {
  if (!AControl.fDataField.empty()) {
    AControl.IsVariant = true;
    AControl.IsAggregate = ADocData && ADocData->IsAggregateCtrl(AControl.Name);
    AControl.IsExpression = !AControl.fDataField.empty() && AControl.fDataField.front() == '=';
  }
  for (TWebControl* child : AControl.ChildObjects) MarkDataControls(*child, ADocData);
}

// Guards only the pointer: LoadDocumentTemplateResource copies it under the lock and calls the
// maker after letting go.
std::mutex gvDocumentMakerLock;
std::shared_ptr<const TDocumentMaker> gvDocumentMaker;  // under gvDocumentMakerLock

}  // namespace

// Fills a document from its parsed template and finishes it. Without ADocData, the type and the
// template name used in log lines come from the root's pvx:name.
void LoadFromXMLDocument(TWebDocument& ADocument, TWebDocumentData* ADocData, TXMLElement& ARoot) {
  ADocument.ObjectType = ADocData ? ADocData->XMLObjectType : ARoot.Attribute("pvx:name");
  TControlReader reader(&ADocument);
  reader.TemplateName = ADocData ? ADocData->TemplateName : ARoot.Attribute("pvx:name");
  reader.ReadObject(ADocument, ARoot);
  // The lookup uses the document's name, which reading may just have set, so it cannot move above
  // ReadObject. Forms are tried before reports, and if neither has the name ADocData remains null.
  if (!ADocData) {
    const TCatalog& catalog = Catalog();
    ADocData = catalog.GetProperty_FormData(ADocument.Name);
    if (!ADocData) ADocData = catalog.GetProperty_ReportData(ADocument.Name);
  }
  // Starts at the children, so the document itself is not flagged.
  for (TWebControl* child : ADocument.ChildObjects) MarkDataControls(*child, ADocData);
  // Both steps work on the finished control tree and therefore come after all reading.
  ADocument.SetupBandDistanceVectors();
  ADocument.AutoArrangeTabOrder();
}

// Removes a UTF-8 byte order mark and the XML declaration, which may have white space before it.
// Without a declaration the white space stays. The result is a view into AText and must not
// outlive it.
std::string_view TemplateBody(std::string_view AText) {
  std::string_view text = AText;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (text.substr(at, 5) == "<?xml") {
    // The cut is two characters past the position found, just after the closing "?>". A
    // declaration that is never closed leaves the text as it is.
    const size_t end = text.find("?>", at);
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return text;
}

// An empty maker brings back the plain TWebDocument. The maker is shared, so a load that has
// already copied the old one can finish with it.
void SetTemplateDocumentMaker(TDocumentMaker AMaker) {
  std::shared_ptr<const TDocumentMaker> maker;
  if (AMaker) maker = std::make_shared<const TDocumentMaker>(std::move(AMaker));
  std::lock_guard lock(gvDocumentMakerLock);
  gvDocumentMaker = std::move(maker);
}

// Makes one document from a template resource. A template that does not parse is logged and gives
// null instead of an exception, so one broken file does not stop the caller.
std::unique_ptr<TWebDocument> LoadDocumentTemplateResource(TWebDocumentData& ADocData, const TResourceData& AResource,
                                                           TObject* AImageBundle) {
  TXMLElement root("pvx:object");
  try {
    root.SetValue(TemplateBody(AResource.View()));
  } catch (const std::exception& E) {
    Logger().Error("Template '" + AResource.Name + "' of document '" + ADocData.Name +
                   "' is not well-formed and is not offered: " + E.what());
    return nullptr;
  }
  std::shared_ptr<const TDocumentMaker> maker;
  {
    // Only the copy is made under the lock. The maker runs without it, so a maker that calls
    // SetTemplateDocumentMaker cannot block itself.
    std::lock_guard lock(gvDocumentMakerLock);
    maker = gvDocumentMaker;
  }
  std::unique_ptr<TWebDocument> document = maker ? (*maker)(ADocData) : std::make_unique<TWebDocument>();
  // A maker may return nothing, and then this template gives no document.
  if (!document) return nullptr;
  // Named after the template's resource, without its extension.
  const std::string& resourceName = AResource.Name;
  // Either kind of slash ends the folder part, so "forms/Orders.xml" and "forms\\Orders.xml" both
  // give the name "Orders". The name has to be set before reading, because TControlReader keeps it
  // when the root has no pvx:name.
  const size_t slash = resourceName.find_last_of("\\/");
  document->Name = ChangeFileExt(slash == std::string::npos ? resourceName : resourceName.substr(slash + 1), "");
  // The result is null when no bundle is given or the object is of another type.
  document->ImageBundle = dynamic_cast<TImageBundle*>(AImageBundle);
  LoadFromXMLDocument(*document, &ADocData, root);
  return document;
}

// Connects the two loaders to the catalog's service hooks, so it has to run before the catalog is
// to load templates or locales. The document hook returns the general TObject, which the document
// converts to.
void InstallDocumentTemplateService() {
  CatalogServices.LoadDocumentTemplate = [](TCatalog&, TWebDocumentData& ADocData, const TResourceData& AResource,
                                            TObject* ABundle) -> std::unique_ptr<TObject> {
    return LoadDocumentTemplateResource(ADocData, AResource, ABundle);
  };
  CatalogServices.LoadLocale = [](TLocaleInfo& ALocale, const TResourceData& AResource) {
    return LoadLocaleResource(ALocale, AResource.View(), AResource.Name);
  };
}

// ---------------------------------------------------------------------------------------
// Objects from streams.

void LoadInstanceFromStream(TSerializable& AInstance, std::string_view AText, std::string_view AName) {
  // Unlike LoadDocumentTemplateResource, this lets parse errors and a wrong root element reach the
  // caller. The plain TReader sets properties only, so elements with a pvx:class are passed over.
  TXMLElement root("pvx:object");
  root.SetValue(TemplateBody(AText));
  if (root.ElementName != "pvx:object")
    throw EXMLParseError("The root element is \"" + root.ElementName.str() + "\", not \"pvx:object\"");
  TReader reader;
  reader.TemplateName = std::string(AName);
  reader.ReadObject(AInstance, root);
}

// Collects the whole stream in memory first, in pieces of up to 65536 bytes, since the parser
// needs the complete text.
void LoadInstanceFromStream(TSerializable& AInstance, TStream& AStream, std::string_view AName) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const int64_t n = AStream.Read(buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  LoadInstanceFromStream(AInstance, text, AName);
}

namespace {

// The published parts of a locale as the reader sets them: filled from the locale, read,
// then given back through the locale's setters.
#define QUARN_LOCALE_DATETIME_TEXTS(X)                                                                      \
  X(EraNames) X(ShortEraNames) X(DayNames) X(ShortDayNames) X(AbbreviatedDayNames) X(MonthNames)          \
  X(ShortMonthNames) X(AbbreviatedMonthNames) X(AMPMDesignators) X(DateFormats) X(TimeFormats) X(TodayName)
// Each list is expanded four times: for the fields, the class information, the copy from the
// locale and the copy back. A name added here therefore needs a getter of that name and a matching
// Set function on the numeric locale.
#define QUARN_LOCALE_NUMERIC_TEXTS(X)                                                                       \
  X(Percent) X(PerMill) X(PlusSign) X(MinusSign) X(ZeroDigit) X(DecimalSeparator) X(GroupingSeparator)   \
  X(MonetarySeparator) X(MonetaryGroupingSeparator) X(ExponentialSymbol) X(CurrencyCode) X(DecimalFormat) \
  X(ScientificFormat) X(PercentFormat) X(CurrencyFormat) X(GeneralFormat)
#define QUARN_LOCALE_FIELD(Name) std::string Name;

// FirstDayOfTheWeek stands outside the list because it is a number, while the list declares
// strings. It therefore needs its own line wherever the list is expanded.
class TDateTimeLocaleData : public TSerializable {
  QUARN_CLASS(TDateTimeLocaleData, TSerializable)
 public:
  QUARN_LOCALE_DATETIME_TEXTS(QUARN_LOCALE_FIELD)
  int32_t FirstDayOfTheWeek = 1;
};

class TNumericLocaleData : public TSerializable {
  QUARN_CLASS(TNumericLocaleData, TSerializable)
 public:
  QUARN_LOCALE_NUMERIC_TEXTS(QUARN_LOCALE_FIELD)
};

// Its members carry the names that a locale resource uses. Both parts are created at once, because
// a property path such as "DateTimeLocale.DayNames" leads nowhere when the object is missing.
class TLocaleData : public TSerializable {
  QUARN_CLASS(TLocaleData, TSerializable)
 public:
  std::string Name, Language;
  std::unique_ptr<TDateTimeLocaleData> DateTimeLocale = std::make_unique<TDateTimeLocaleData>();
  std::unique_ptr<TNumericLocaleData> NumericLocale = std::make_unique<TNumericLocaleData>();
};

}  // namespace

// Each expansion ends with a comma, which is what separates the last text from FirstDayOfTheWeek
// below.
#define QUARN_LOCALE_MEMBER_DT(Name) QMember(TDateTimeLocaleData, Name),
#define QUARN_LOCALE_MEMBER_NUM(Name) QMember(TNumericLocaleData, Name),
QUARN_DEFINE_CLASS(TDateTimeLocaleData, TSerializable,
                   QUARN_LOCALE_DATETIME_TEXTS(QUARN_LOCALE_MEMBER_DT) QMember(TDateTimeLocaleData, FirstDayOfTheWeek))
QUARN_DEFINE_CLASS(TNumericLocaleData, TSerializable,
                   QUARN_LOCALE_NUMERIC_TEXTS(QUARN_LOCALE_MEMBER_NUM))
QUARN_DEFINE_CLASS(TLocaleData, TSerializable, QMember(TLocaleData, Name), QMember(TLocaleData, Language),
                   QMember(TLocaleData, DateTimeLocale), QMember(TLocaleData, NumericLocale))

bool LoadLocaleResource(TLocaleInfo& ALocale, std::string_view AText, std::string_view AName) {
  // What the resource does not give keeps the locale's own value: the reader starts from it.
  TLocaleData data;
  data.Name = ALocale.Name();
  data.Language = ALocale.Language();
  const TDateTimeLocale& dt = ALocale.DateTimeLocale();
  const TNumericLocale& num = ALocale.NumericLocale();
// Copies one text from the locale into the field of the same name; the expansion below does this
// for the whole list.
#define QUARN_LOCALE_GET_DT(Name) data.DateTimeLocale->Name = dt.Name();
#define QUARN_LOCALE_GET_NUM(Name) data.NumericLocale->Name = num.Name();
  QUARN_LOCALE_DATETIME_TEXTS(QUARN_LOCALE_GET_DT)
  QUARN_LOCALE_NUMERIC_TEXTS(QUARN_LOCALE_GET_NUM)
  data.DateTimeLocale->FirstDayOfTheWeek = dt.FirstDayOfTheWeek();
  try {
    // Only data is changed up to here, so a resource that fails halfway leaves ALocale untouched.
    LoadInstanceFromStream(data, AText, AName);
  } catch (const std::exception& E) {
    Logger().Error("Locale resource '" + std::string(AName) + "' cannot be read and is not loaded: " + E.what());
    return false;
  }
  // The parts as read, given to the locale the one way a locale is copied (Assign, through
  // SetDateTimeLocale and SetNumericLocale).
  TDateTimeLocale readDateTime;
  TNumericLocale readNumeric;
// The macro joins "Set" and the name, so DayNames is given back through SetDayNames.
#define QUARN_LOCALE_PUT_DT(Name) readDateTime.Set##Name(data.DateTimeLocale->Name);
#define QUARN_LOCALE_PUT_NUM(Name) readNumeric.Set##Name(data.NumericLocale->Name);
  QUARN_LOCALE_DATETIME_TEXTS(QUARN_LOCALE_PUT_DT)
  QUARN_LOCALE_NUMERIC_TEXTS(QUARN_LOCALE_PUT_NUM)
  readDateTime.SetFirstDayOfTheWeek(data.DateTimeLocale->FirstDayOfTheWeek);
  // Runs when all numeric texts are in place and before the copy into ALocale below.
  readNumeric.InitDigits();
  ALocale.SetName(data.Name);
  ALocale.SetLanguage(data.Language);
  ALocale.SetDateTimeLocale(readDateTime);
  ALocale.SetNumericLocale(readNumeric);
  // A numeric locale's copy leaves its currency code and general format as they were; a
  // resource that gives them is still obeyed.
  ALocale.NumericLocale().SetCurrencyCode(data.NumericLocale->CurrencyCode);
  // Set on ALocale's own numeric part and after SetNumericLocale, because the copy would not carry
  // this value over.
  ALocale.NumericLocale().SetGeneralFormat(data.NumericLocale->GeneralFormat);
  return true;
}

// The set types that templates write.
void RegisterTemplateTypes() {
  // The order of the names fixes the bits: bsLeft is 1, bsTop 2, bsRight 4 and bsBottom 8, so left
  // and bottom together give 9. It has to match the order of the enumeration in the code, or
  // templates would set the wrong sides. Calling this again only replaces the entries.
  RegisterSetType("THTMLBorderSides", "bsLeft|bsTop|bsRight|bsBottom");
  RegisterSetType("TFontStyles", "fsBold|fsItalic|fsUnderline|fsStrikeOut");
}

}  // namespace quarn
