// The shipped WSDLs (tests/soap/*.wsdl) against the member tables that drive the XML the
// server writes: every type the WSDLs name after a class lists that class's serialised
// members, in the order the XML writer writes them, with the schema type of each member's
// text or nested list; and the object WSDL publishes every operation of the object web
// methods with the records of its class and the members its request carries (a read's own
// member among them). A member added to a class, or an operation added to the table, fails
// here until the WSDL says so too: a strict SOAP client refuses an element
// its WSDL does not describe.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/API_WebMethods.h"
#include "base/SystemSerialiser.h"
#include "data/API_Objects.h"
#include "data/zen_Objects.h"
#include "tests/support/BuildPaths.h"

namespace quarn {
namespace {

const std::string cSchema = "http://www.w3.org/2001/XMLSchema";

// One element of a type's sequence as the WSDL gives it.
struct TWsdlElement {
  std::string Name, Type, MinOccurs, MaxOccurs;
  bool operator==(const TWsdlElement&) const = default;
};

std::string Text(const std::vector<TWsdlElement>& AElements) {
  std::string text;
  for (const TWsdlElement& e : AElements) {
    text += "  <xs:element name=\"" + e.Name + "\" type=\"" + e.Type + "\"";
    if (!e.MinOccurs.empty()) text += " minOccurs=\"" + e.MinOccurs + "\"";
    if (!e.MaxOccurs.empty()) text += " maxOccurs=\"" + e.MaxOccurs + "\"";
    text += "/>\n";
  }
  return text;
}

// The name after a "prefix:".
std::string LocalName(const std::string& AName) {
  const size_t colon = AName.find(':');
  return colon == std::string::npos ? AName : AName.substr(colon + 1);
}

// A WSDL's schema: its complex types, groups and top-level elements by name.
class TWsdlSchema {
 public:
  explicit TWsdlSchema(const std::string& AFile) : File(AFile) {
    const pugi::xml_parse_result parsed = FDocument.load_file(AFile.c_str());
    Loaded = static_cast<bool>(parsed);
    if (!Loaded) return;
    for (pugi::xml_node schema : FDocument.document_element().child("wsdl:types").children("xs:schema")) {
      EXPECT_EQ(std::string(schema.attribute("xmlns:xs").value()) + cSchema, cSchema) << AFile;
      for (pugi::xml_node node : schema.children()) {
        const std::string kind = node.name(), name = node.attribute("name").value();
        if (kind == "xs:complexType") Types[name] = node;
        if (kind == "xs:group") Groups[name] = node;
        if (kind == "xs:element") Elements[name] = node;
      }
    }
    for (pugi::xml_node node : FDocument.document_element().children()) {
      const std::string kind = node.name();
      if (kind == "wsdl:portType")
        for (pugi::xml_node op : node.children("wsdl:operation")) PortOperations.insert(op.attribute("name").value());
      if (kind == "wsdl:binding")
        for (pugi::xml_node op : node.children("wsdl:operation")) BoundOperations.insert(op.attribute("name").value());
    }
  }

  // The elements of a sequence, groups expanded; xs:any as an element named "*".
  std::vector<TWsdlElement> Sequence(pugi::xml_node AOwner) const {
    std::vector<TWsdlElement> elements;
    for (pugi::xml_node node : AOwner.child("xs:sequence").children()) {
      const std::string kind = node.name();
      if (kind == "xs:element") {
        elements.push_back({node.attribute("name").value(), node.attribute("type").value(),
                            node.attribute("minOccurs").value(), node.attribute("maxOccurs").value()});
      } else if (kind == "xs:group") {
        auto group = Groups.find(LocalName(node.attribute("ref").value()));
        if (group == Groups.end()) {
          ADD_FAILURE() << File << ": no group " << node.attribute("ref").value();
          continue;
        }
        for (TWsdlElement& e : Sequence(group->second)) elements.push_back(std::move(e));
      } else if (kind == "xs:any") {
        elements.push_back({"*", "", node.attribute("minOccurs").value(), node.attribute("maxOccurs").value()});
      }
    }
    return elements;
  }

  // The sequence of a top-level element's anonymous type.
  std::vector<TWsdlElement> ElementSequence(const std::string& AName) const {
    auto found = Elements.find(AName);
    if (found == Elements.end()) return {};
    return Sequence(found->second.child("xs:complexType"));
  }

  std::string File;
  bool Loaded = false;
  std::map<std::string, pugi::xml_node> Types, Groups, Elements;
  std::set<std::string> PortOperations, BoundOperations;

 private:
  pugi::xml_document FDocument;
};

// The WSDL name of a class: its name without "ZEN_".
std::string WsdlName(TSerializableClass AClass) {
  const std::string& name = AClass->ClassName();
  return name.rfind("ZEN_", 0) == 0 ? name.substr(4) : name;
}

// The type of a list of AClass's records (of plain strings for nullptr).
std::string ListType(TSerializableClass AClass) { return AClass ? "q:" + WsdlName(AClass) + "s" : "q:Strings"; }

// The sequence the XML writer writes for an object of the class: each serialised member, base
// class first, under its own name; its schema type by its kind. Dates travel as the text the
// server writes (an XML date-time). Every member is optional: the writer leaves out a value
// that holds its nil marker, a date left unset (a release date before the release) and an
// object member that holds none. The element classes of nested lists and objects are added
// to ANested.
std::vector<TWsdlElement> WrittenSequence(TSerializableClass AClass, std::set<TSerializableClass>& ANested) {
  std::unique_ptr<TSerializable> instance = AClass->Create();
  std::vector<TWsdlElement> elements;
  for (const TMember* m : AClass->AllMembers()) {
    if (!m->Serialized) continue;
    using K = TMemberKind;
    TWsdlElement e{m->Name, "", "0", ""};
    switch (m->Kind) {
      case K::mkString:
      case K::mkEnum:
      case K::mkDateTime:
      case K::mkDate:
      case K::mkTime: e.Type = "xs:string"; break;
      case K::mkInteger: e.Type = "xs:int"; break;
      case K::mkInt64: e.Type = "xs:long"; break;
      case K::mkBoolean: e.Type = "xs:boolean"; break;
      case K::mkFloat:
      case K::mkDouble: e.Type = "xs:double"; break;
      case K::mkCurrency: e.Type = "xs:decimal"; break;
      case K::mkObject:
      case K::mkPolyObject:
        e.Type = "q:" + WsdlName(m->ElementClass());
        ANested.insert(m->ElementClass());
        break;
      case K::mkEncodedArray: {
        TSerializableClass element = m->GetList(*instance)->MemberClass;
        e.Type = ListType(element);
        if (element) ANested.insert(element);
        break;
      }
      case K::mkEncodedStrings: e.Type = "q:Strings"; break;
      default:
        // Repeated elements (lists and string lists written without a list element): no class
        // the WSDLs describe has them.
        e.Type = "(repeated elements)";
        break;
    }
    elements.push_back(std::move(e));
  }
  return elements;
}

// The classes whose records and results travel in the web methods' answers, by WSDL name.
std::map<std::string, TSerializableClass> ClassesByWsdlName() {
  std::map<std::string, TSerializableClass> classes;
  for (TZEN_Class c : APIObjectClasses()) classes[WsdlName(c->ClassInfo())] = c->ClassInfo();
  for (TSerializableClass c : {ZEN_Result::StaticClassInfo(), ZEN_GetResult::StaticClassInfo(),
                               ZEN_EditResult::StaticClassInfo(), ZEN_EditResultList::StaticClassInfo(),
                               ZEN_URLResult::StaticClassInfo(), ZEN_URLResultList::StaticClassInfo()})
    classes[WsdlName(c)] = c;
  return classes;
}

// Checks the schema's type of AClass and the types of its nested members (which the schema
// must hold too); adds the names of the types checked to AChecked.
void CheckClassType(const TWsdlSchema& ASchema, TSerializableClass AClass, std::set<std::string>& AChecked) {
  const std::string name = WsdlName(AClass);
  if (!AChecked.insert(name).second) return;
  auto type = ASchema.Types.find(name);
  std::set<TSerializableClass> nested;
  const std::vector<TWsdlElement> written = WrittenSequence(AClass, nested);
  if (type == ASchema.Types.end()) {
    ADD_FAILURE() << ASchema.File << ": no type " << name << " for the class " << AClass->ClassName()
                  << "; the server writes:\n" << Text(written);
    return;
  }
  std::vector<TWsdlElement> described = ASchema.Sequence(type->second);
  // "Success" is always written: the WSDLs may say so (no minOccurs).
  for (TWsdlElement& e : described)
    if (e.Name == "Success" && e.MinOccurs.empty()) e.MinOccurs = "0";
  EXPECT_EQ(Text(described), Text(written)) << ASchema.File << ": the type " << name << " of the class "
                                            << AClass->ClassName() << " is not what the server writes";
  for (TSerializableClass element : nested) CheckClassType(ASchema, element, AChecked);
  // The nested lists' types (checked as lists of their records by the caller).
  for (const TWsdlElement& e : written)
    if (e.Type.rfind("q:", 0) == 0 && !ASchema.Types.count(LocalName(e.Type)))
      ADD_FAILURE() << ASchema.File << ": no type " << e.Type << " for " << name << "." << e.Name;
}

std::string WsdlFile(const char* AName) { return std::string(QUARN_SOURCE_ROOT) + "/tests/soap/" + AName; }

TEST(WsdlMembersTest, EveryTypeNamedAfterAClassListsTheMembersTheServerWritesInItsOrder) {
  const std::map<std::string, TSerializableClass> classes = ClassesByWsdlName();
  for (const char* file : {"QuarnObjects.wsdl", "QuarnAdditional.wsdl"}) {
    SCOPED_TRACE(file);
    TWsdlSchema schema(WsdlFile(file));
    ASSERT_TRUE(schema.Loaded) << schema.File;
    std::set<std::string> checked;
    for (const auto& [name, node] : schema.Types) {
      auto c = classes.find(name);
      if (c != classes.end()) CheckClassType(schema, c->second, checked);
    }
    // Every other type is a list of checked records, the list of strings, or the sign-in's
    // account (which the identity service answers and which ends in xs:any).
    for (const auto& [name, node] : schema.Types) {
      if (checked.count(name)) continue;
      if (name == "Strings") {
        EXPECT_EQ(Text(schema.Sequence(node)), Text({{"item", "xs:string", "0", "unbounded"}})) << file;
        continue;
      }
      if (name == "UserAccount") {
        const std::vector<TWsdlElement> sequence = schema.Sequence(node);
        ASSERT_FALSE(sequence.empty());
        EXPECT_EQ(sequence.back().Name, "*") << "the account's members beyond those named are skipped";
        continue;
      }
      const std::string element = name.size() > 1 && name.back() == 's' ? name.substr(0, name.size() - 1) : "";
      EXPECT_TRUE(checked.count(element)) << file << ": the type " << name << " is neither a class nor a list of one";
      EXPECT_EQ(Text(schema.Sequence(node)), Text({{"item", "q:" + element, "0", "unbounded"}}))
          << file << ": the list type " << name;
    }
  }
}

TEST(WsdlMembersTest, TheObjectWsdlPublishesEveryObjectWebMethodWithItsClassesRecords) {
  TWsdlSchema schema(WsdlFile("QuarnObjects.wsdl"));
  ASSERT_TRUE(schema.Loaded) << schema.File;
  const std::vector<TWsdlElement> getRequest = {{"Filter", "xs:string", "0", ""},
                                                {"InputCursor", "xs:string", "0", ""},
                                                {"Options", "q:Strings", "0", ""},
                                                {"SessionHandle", "xs:string", "0", ""}};
  std::set<std::string> published;
  for (const TObjectWebMethodInfo& method : ObjectWebMethods()) {
    const std::string name = method.Name;
    published.insert(name);
    SCOPED_TRACE(name);
    EXPECT_TRUE(schema.PortOperations.count(name)) << "no operation " << name << " in the port type";
    EXPECT_TRUE(schema.BoundOperations.count(name)) << "no operation " << name << " in the binding";
    const std::string records = ListType(method.ObjectClass()->ClassInfo());
    std::vector<TWsdlElement> request, response;
    switch (method.Family) {
      case TObjectMethodFamily::omfGet:
        // The member of its own comes first, as both bindings read it.
        if (method.OwnRequestText) request.push_back({method.OwnRequestText, "xs:string", "0", ""});
        request.insert(request.end(), getRequest.begin(), getRequest.end());
        response = {{"Records", records, "", ""}, {"MethodResult", "q:GetResult", "", ""}};
        break;
      case TObjectMethodFamily::omfAdd:
      case TObjectMethodFamily::omfUpdate:
        EXPECT_EQ(method.OwnRequestText, nullptr) << "a write reads no member of its own";
        request = {{"Records", records, "", ""}, {"Options", "q:Strings", "0", ""}, {"SessionHandle", "xs:string", "0", ""}};
        response = {{"MethodResult", "q:EditResultList", "", ""}};
        break;
      case TObjectMethodFamily::omfDelete:
        EXPECT_EQ(method.OwnRequestText, nullptr) << "a delete reads no member of its own";
        request = {{"GUIDList", "q:Strings", "", ""}, {"Options", "q:Strings", "0", ""}, {"SessionHandle", "xs:string", "0", ""}};
        response = {{"MethodResult", "q:EditResultList", "", ""}};
        break;
    }
    EXPECT_EQ(Text(schema.ElementSequence(name)), Text(request)) << "the request of " << name;
    EXPECT_EQ(Text(schema.ElementSequence(name + "Response")), Text(response)) << "the answer of " << name;
    EXPECT_TRUE(schema.Types.count(LocalName(records))) << "no type " << records;
  }
  for (const std::string& name : schema.PortOperations)
    EXPECT_TRUE(published.count(name)) << "the WSDL publishes " << name << ", which the server does not answer";
}

}  // namespace
}  // namespace quarn
