// The element form of values: an element as a serializer, each value one child element.
// See SystemXML.h.
#include "base/SystemXML.h"

#include "base/SystemExt.h"

#include <memory>
#include <string>

namespace quarn {

namespace {

// A name equal to this stands for the element itself: ReadText and WriteString then use
// ElementData instead of a child. The list methods below pass it to SerializeItem and
// DeSerializeItem, so a plain string becomes the text of its own item element.
constexpr std::string_view kListItem = "_listitem_";

// A list written as plain text (<GUIDList>X</GUIDList>) would read as an empty list, and a
// delete of it would answer success having deleted nothing: refused instead.
void RefuseTextAsList(const std::string& AName, const TXMLElement& AList) {
  // The child count is tested first, so text beside child elements is let through. Without
  // children, " A-1 " throws, while a line break and blanks pass as an empty list.
  if (AList.ChildCount() == 0 && AList.ElementData.view().find_first_not_of(" \t\r\n") != std::string_view::npos)
    throw EConvertError(AName + " is not a list: each of its values must be an element of its own");
}

// A list element marked nil (xsi:nil="true", under whatever prefix) is no list: read as empty
// it would clear the stored children, so it is refused; an empty list is the element with
// no item, a list left out no element at all.
void RefuseNilList(const std::string& AName, const TXMLElement& AList) {
  for (int i = 0; i < AList.AttributesCount(); ++i) {
    const TXMLAttribute* attribute = AList.GetProperty_AttributeByIndex(i);
    if (!attribute) continue;
    const std::string_view name = attribute->AttributeName;
    const size_t colon = name.rfind(':');
    // In "xsi:nil" the last colon is at 3, so the part from 4 on is compared; a bare "nil" is
    // compared from 0.
    if (name.substr(colon == std::string_view::npos ? 0 : colon + 1) != "nil") continue;
    const std::string_view value = attribute->AttributeData;
    // The match is exact: "false" or "0" lets the element through to be read as a list.
    if (value == "true" || value == "1")
      throw EConvertError(AName + " is not a list: a list marked nil is refused (send the element without items "
                                  "for an empty list, or leave it out to keep the stored one)");
  }
}

}  // namespace

bool TXMLElement::ChildExist(const std::string& name) { return GetProperty_Children(name) != nullptr; }

void TXMLElement::ReadString(const std::string& name, std::string& s) {
  std::string_view text;
  ReadText(name, text);
  // Assigned whether or not the child exists, so a missing child empties `s` and a caller's
  // default does not survive.
  s.assign(text);
}

void TXMLElement::WriteString(const std::string& name, const std::string& s) {
  // Nil leaves the element alone: an existing child of this name keeps its text.
  if (s == NilString) return;
  if (name == kListItem)
    ElementData = s;
  else
    SetProperty_ChildData(name, s);
}

// Always true: a missing child reads as the empty text.
bool TXMLElement::ReadText(const std::string& name, std::string_view& text) {
  if (name == kListItem) {
    text = ElementData;
    return true;
  }
  TXMLElement* c = GetProperty_Children(name);
  // The result is a view and not a copy, so it has to be used before the child's text changes or
  // the child is deleted.
  text = c ? c->ElementData.view() : std::string_view();
  return true;
}


void TXMLElement::ReadObject(const std::string& name, TSerializable* obj) {
  if (!obj) return;
  // Without the child `obj` is not touched and keeps its members.
  if (TXMLElement* c = GetProperty_Children(name)) obj->DeSerialize(*c);
}

void TXMLElement::WriteObject(const std::string& name, TSerializable* obj) {
  if (!obj) return;
  TXMLElement* c = GetProperty_Children(name);
  if (!c) c = NewChild(name);
  obj->Serialize(*c);
}

std::unique_ptr<TSerializable> TXMLElement::ReadPolyObject(const std::string& name, TSerializableClass baseClass) {
  TSerializableClass c = GetChildObjectClass(name, baseClass);
  if (!c) return nullptr;
  // The object is made from the class alone; ReadObject then fills it if the child exists, so a
  // missing child can still give an object with its default members.
  std::unique_ptr<TSerializable> obj = c->Create();
  ReadObject(name, obj.get());
  return obj;
}

void TXMLElement::WritePolyObject(const std::string& name, TSerializable* obj) {
  if (!obj) return;
  // The name may come back with attribute text, as in Value xsi:type="DerivedType". The lookup
  // goes by the part before the blank, and a new child takes the rest as attributes.
  std::string n = GetInstanceName(name, obj);
  TXMLElement* c = GetProperty_Children(n);
  if (!c) c = NewChild(n);
  c->IsPolymorphic = true;
  obj->Serialize(*c);
}

void TXMLElement::WriteEncodedArray(const std::string& name, TAbstractList* list) {
  if (!list) return;
  TXMLElement* c = GetProperty_Children(name);
  if (!c) c = NewChild(name);
  // Items are appended below, so the children of an earlier write have to go first.
  c->Clear();
  const int n = list->Count();
  c->fChildren.reserve(static_cast<size_t>(n));
  const std::string itemName(kListItem);
  size_t members = 0;
  for (int i = 0; i < n; ++i) {
    TXMLElement* item = c->NewChild("item");
    // The records of a list are mostly alike: room for as many values as the one before.
    item->fChildren.reserve(members);
    list->SerializeItem(itemName, i, *item);
    members = item->fChildren.size();
  }
}

void TXMLElement::ReadEncodedArray(const std::string& name, TAbstractList* list) {
  if (!list) return;
  list->Clear();
  TXMLElement* c = GetProperty_Children(name);
  if (!c) return;
  RefuseTextAsList(name, *c);
  RefuseNilList(name, *c);
  // Set after both refusals: a refused or missing element does not mark the list as sent, although
  // the list has been cleared by then.
  list->Sent = true;
  const std::string itemName(kListItem);
  // Items are taken by position; their element names are not looked at.
  for (const auto& node : c->fChildren) {
    int index = list->AddNewItem();
    list->DeSerializeItem(itemName, index, *node);
  }
}

void TXMLElement::ReadList(const std::string& name, TAbstractList* list) {
  if (!list) return;
  // Clear, not FreeAll: the list destroys only the elements it owns.
  list->Clear();
  std::vector<TXMLElement*> matches;
  CollectChildren(name, matches);
  // Repeated elements: a list of none is not told from one left out.
  for (const TXMLElement* c : matches) RefuseNilList(name, *c);
  if (!matches.empty()) list->Sent = true;
  const std::string itemName(kListItem);
  for (TXMLElement* c : matches) {
    int index = list->AddNewItem();
    list->DeSerializeItem(itemName, index, *c);
  }
}

void TXMLElement::WriteList(const std::string& name, TAbstractList* list) {
  if (!list) return;
  std::vector<TXMLElement*> matches;
  CollectChildren(name, matches);
  const int n = list->Count();
  const std::string itemName(kListItem);
  for (int i = 0; i < n; ++i) {
    // Existing matches are reused in document order and keep their places. With three matches and
    // one item, the first is rewritten and DeleteSurplusChildren removes the other two.
    TXMLElement* c = static_cast<size_t>(i) < matches.size() ? matches[static_cast<size_t>(i)] : NewChild(name);
    list->SerializeItem(itemName, i, *c);
  }
  DeleteSurplusChildren(name, static_cast<size_t>(n));
}

void TXMLElement::ReadPolyList(const std::string& name, TAbstractList* list) {
  if (!list) return;
  list->Clear();
  if (!list->MemberClass) return;  // a list of plain values holds no objects
  std::vector<TXMLElement*> matches;
  CollectChildren(name, matches);
  for (const TXMLElement* c : matches) RefuseNilList(name, *c);
  if (!matches.empty()) list->Sent = true;
  for (TXMLElement* c : matches) {
    TSerializableClass cls = c->GetObjectClass(list->MemberClass);
    // An element for which no class is found is skipped, so the list can end up shorter than the
    // matches.
    if (!cls) continue;
    std::unique_ptr<TSerializable> obj = cls->Create();
    obj->DeSerialize(*c);
    list->AddSerializable(obj.get());
    // Let go after AddSerializable has returned; if that throws, the unique_ptr still frees the
    // object.
    obj.release();
  }
}

void TXMLElement::WritePolyList(const std::string& name, TAbstractList* list) {
  if (!list) return;
  std::vector<TXMLElement*> matches;
  CollectChildren(name, matches);
  const int n = list->Count();
  size_t written = 0;
  for (int i = 0; i < n; ++i) {
    TSerializable* obj = list->GetSerializable(i);
    // Empty slots write no element, which is why `written` and not `i` picks the match: object,
    // null, object fills the first two matches.
    if (!obj) continue;
    TXMLElement* c = written < matches.size() ? matches[written] : NewChild(GetInstanceName(name, obj));
    ++written;
    c->IsPolymorphic = true;
    obj->Serialize(*c);
  }
  DeleteSurplusChildren(name, written);
}

void TXMLElement::ReadStrings(const std::string& name, TStringList& s) {
  s.Clear();
  std::vector<TXMLElement*> matches;
  CollectChildren(name, matches);
  for (TXMLElement* c : matches) s.Add(c->ElementData.str());
}

void TXMLElement::WriteStrings(const std::string& name, const TStringList& s) {
  std::vector<TXMLElement*> matches;
  CollectChildren(name, matches);
  const int n = s.Count();
  for (int i = 0; i < n; ++i) {
    TXMLElement* c = static_cast<size_t>(i) < matches.size() ? matches[static_cast<size_t>(i)] : NewChild(name);
    c->ElementData = s[i];
  }
  DeleteSurplusChildren(name, static_cast<size_t>(n));
}

void TXMLElement::WriteEncodedStrings(const std::string& name, const TStringList& s) {
  TXMLElement* c = GetProperty_Children(name);
  if (!c) c = NewChild(name);
  c->Clear();
  c->fChildren.reserve(static_cast<size_t>(s.Count()));
  for (const auto& item : s) c->AddChild("item", item.Text);
}

void TXMLElement::ReadEncodedStrings(const std::string& name, TStringList& s) {
  s.Clear();
  TXMLElement* c = GetProperty_Children(name);
  if (!c) return;
  RefuseTextAsList(name, *c);
  for (const auto& node : c->fChildren) s.Add(node->ElementData.str());
}

void TXMLElement::ReadNames(TStringList& names) {
  names.Clear();
  for (const auto& node : fChildren) names.Add(node->ElementName.str());
}

void TXMLElement::ReadNamesAndValues(TStringList& strings) {
  strings.Clear();
  for (const auto& node : fChildren) {
    // One line per child, repeated names included; a child without text gives "E=".
    std::string line = node->ElementName.str();
    line += '=';
    line += node->ElementData.view();
    strings.Add(std::move(line));
  }
}

}  // namespace quarn
