/*
 * Pins down the observable behaviour of the object base classes, the adapter lookup, the GUID
 * collections and the operation results. Expected XML, JSON and event texts are written out in
 * full, so a change of member order, escaping or number format fails here. Small builders return
 * raw result objects that the owning lists take over, and OnDestroy hooks count the frees to show
 * who owns what. The adapter lookup is state shared by the whole process, so its test resets it
 * before and after use.
 */
#include "data/zen_Objects.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemXML.h"
#include "base/Winux.h"
#include "base/pvx_json.h"
#include "data/API_Objects.h"
#include "tests/support/SerialForms.h"

namespace quarn {
namespace {

using test_support::FromJSON;
using test_support::FromXML;
using test_support::ToJSON;
using test_support::ToXML;
using test_support::TXmlLines;

// ---------------------------------------------------------------------------------------
// Base classes.

TEST(ZenObject, NewObjectIsEmptyWithUnsetDates) {
  ZEN_Object o;
  for (const std::string* s : {&o.GUID, &o.HRID, &o.CreatedByGUID, &o.LastModifiedByGUID, &o.CreatedByName,
                               &o.LastModifiedByName})
    EXPECT_TRUE(s->empty());
  EXPECT_TRUE(IsZeroDateTime(o.CreatedAt));
  EXPECT_TRUE(IsZeroDateTime(o.LastModifiedAt));
  // The base class answers an empty container GUID; a class that lies in a container has to
  // override ParentGUID.
  EXPECT_TRUE(o.ParentGUID().empty());

  ZEN_ShareableObject s;
  EXPECT_EQ(s.SharingControl, cSharingControl_OwnerOnly);
  EXPECT_EQ(s.AccessRights, 0);
}

TEST(ZenObject, BaseDescriptorsAnswerTheBaseOperations) {
  struct Case {
    // Descriptors are compared by address throughout the table. That works because Descriptor()
    // returns the one descriptor made for its class.
    TZEN_Class Class;
    const char* Name;
    TZEN_Class Base;
    // Of the three classes just the shareable one turns this on; the remaining flags are the same
    // for all three and are checked without a column.
    bool SupportsACL;
  };
  const std::vector<Case> cases = {
      {ZEN_Object::Descriptor(), "ZEN_Object", nullptr, false},
      {ZEN_SpacedObject::Descriptor(), "ZEN_SpacedObject", ZEN_Object::Descriptor(), false},
      {ZEN_ShareableObject::Descriptor(), "ZEN_ShareableObject", ZEN_SpacedObject::Descriptor(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Class->ClassName(), c.Name);
    EXPECT_EQ(c.Class->Base(), c.Base);
    // The base classes carry no display names. A derived class that gives none of its own would
    // inherit these empty texts.
    for (const std::string* s : {&c.Class->Caption(), &c.Class->PluralCaption(), &c.Class->ObjectName(),
                                 &c.Class->PluralObjectName(), &c.Class->PluralClassName()})
      EXPECT_TRUE(s->empty());
    EXPECT_EQ(c.Class->SupportsACL(), c.SupportsACL);
    EXPECT_FALSE(c.Class->SuppressACL());
    EXPECT_FALSE(c.Class->SupportsEvents());
    EXPECT_FALSE(c.Class->ExtendedUpdateEvent());
    EXPECT_EQ(c.Class->ParentClass(), nullptr);
    // The virtual constructor makes an object of that very class.
    std::unique_ptr<ZEN_Object> made = c.Class->Create();
    ASSERT_TRUE(made);
    // ClassType is virtual, so this comparison shows that Create built the derived class and not a
    // plain ZEN_Object behind the base pointer.
    EXPECT_EQ(made->ClassType(), c.Class);
    EXPECT_EQ(made->ClassName(), c.Name);
  }
  EXPECT_TRUE(ZEN_ShareableObject::Descriptor()->InheritsFrom(ZEN_Object::Descriptor()));
  // A class counts as inheriting from itself, so callers need no separate equality test.
  EXPECT_TRUE(ZEN_ShareableObject::Descriptor()->InheritsFrom(ZEN_ShareableObject::Descriptor()));
  EXPECT_FALSE(ZEN_Object::Descriptor()->InheritsFrom(ZEN_SpacedObject::Descriptor()));
  // ZEN_Object has nullptr as its base. A walk up the Base chain must therefore not take reaching
  // its end as a match when asked about nullptr.
  EXPECT_FALSE(ZEN_Object::Descriptor()->InheritsFrom(nullptr));
}

// Gives the eight base fields values that differ from one another, so that two members swapped in
// a copy would show. The tag "S" yields "S-GUID", "S-CB" and so on, which tells two sources apart;
// the dates do not depend on the tag. Their fractions .25 and .5 (06:00 and 12:00) are exact in
// binary, so no rounding enters.
void FillBase(ZEN_Object& o, const std::string& tag) {
  o.GUID = tag + "-GUID";
  o.HRID = tag + "-HRID";
  o.CreatedAt = 43000.25;
  o.LastModifiedAt = 43001.5;
  o.CreatedByGUID = tag + "-CB";
  o.LastModifiedByGUID = tag + "-MB";
  o.CreatedByName = tag + "-CN";
  o.LastModifiedByName = tag + "-MN";
}

// The counterpart of FillBase, with the same suffixes and dates. A field added to ZEN_Object needs
// a line in both, or its copying goes unchecked.
void ExpectBase(const ZEN_Object& o, const std::string& tag) {
  EXPECT_EQ(o.GUID, tag + "-GUID");
  EXPECT_EQ(o.HRID, tag + "-HRID");
  EXPECT_DOUBLE_EQ(o.CreatedAt, 43000.25);
  EXPECT_DOUBLE_EQ(o.LastModifiedAt, 43001.5);
  EXPECT_EQ(o.CreatedByGUID, tag + "-CB");
  EXPECT_EQ(o.LastModifiedByGUID, tag + "-MB");
  EXPECT_EQ(o.CreatedByName, tag + "-CN");
  EXPECT_EQ(o.LastModifiedByName, tag + "-MN");
}

TEST(ZenObject, CopyToBetweenTheBaseClasses) {
  // Shareable into spaced: the eight base fields.
  ZEN_ShareableObject shareable;
  FillBase(shareable, "S");
  // Both sharing fields get values other than their defaults of 0, so a copy that skipped them
  // could not pass by chance.
  shareable.SharingControl = cSharingControl_Collaborators;
  shareable.AccessRights = 15;
  ZEN_SpacedObject spaced;
  shareable.CopyTo(spaced);
  ExpectBase(spaced, "S");

  // Spaced into shareable: the base fields; SharingControl and AccessRights stay.
  ZEN_SpacedObject source;
  FillBase(source, "P");
  ZEN_ShareableObject target;
  // Preset to non-default values because the source class has no such fields: a copy that reset
  // the target first would turn 1 and 7 back into 0.
  target.SharingControl = cSharingControl_Collaborators;
  target.AccessRights = 7;
  source.CopyTo(target);
  ExpectBase(target, "P");
  EXPECT_EQ(target.SharingControl, cSharingControl_Collaborators);
  EXPECT_EQ(target.AccessRights, 7);

  // Shareable into shareable: both sharing fields too.
  ZEN_ShareableObject other;
  shareable.CopyTo(other);
  ExpectBase(other, "S");
  EXPECT_EQ(other.SharingControl, cSharingControl_Collaborators);
  EXPECT_EQ(other.AccessRights, 15);

  // Copying onto itself changes nothing.
  shareable.CopyTo(shareable);
  // A copy that emptied its target before reading the source would lose these strings when both
  // are the same object.
  ExpectBase(shareable, "S");
}

// ---------------------------------------------------------------------------------------
// Change events of the plain form.

TEST(ZenObject, EventTextOfThePlainForm) {
  ZEN_Object o;
  o.GUID = "1F0C3A5E-6B7D-4C8E-9FA0-B1C2D3E4F506";
  // A quote and a slash, both of which the JSON writer escapes: a"b/c becomes a\"b\/c in the
  // expected text below.
  o.HRID = "a\"b/c";
  // 42 milliseconds must come out padded to three digits, as ".042Z". LastModifiedAt stays unset
  // and is written as an empty text, not as a date.
  o.CreatedAt = EncodeDateTime(2019, 8, 29, 13, 5, 7, 42);
  // The members stand in the order of the member table, and empty ones are written too. Whoever
  // reorders the table changes this text.
  const std::string base =
      "{\"GUID\":\"1F0C3A5E-6B7D-4C8E-9FA0-B1C2D3E4F506\",\"HRID\":\"a\\\"b\\/c\","
      "\"CreatedAt\":\"2019-08-29T13:05:07.042Z\",\"LastModifiedAt\":\"\",\"CreatedByGUID\":\"\","
      "\"LastModifiedByGUID\":\"\",\"CreatedByName\":\"\",\"LastModifiedByName\":\"\"}";
  // The previous state plays no part in the plain form.
  ZEN_Object previous;
  struct Case {
    const char* Action;
    const ZEN_Object* Previous;
  };
  for (const Case& c : std::vector<Case>{{"Add", nullptr}, {"Update", &previous}, {"Delete", nullptr}}) {
    SCOPED_TRACE(c.Action);
    // The event's own TimeStamp is a bare day number (43706.5 is noon of 2019-08-29), whereas
    // dates inside "Item" are ISO texts. The fixed stamp passed to SerializeForEventAt is what
    // makes an exact comparison possible.
    EXPECT_EQ(o.SerializeForEventAt(c.Action, "AUTHOR-GUID", c.Previous, 43706.5),
              std::string("{\"Action\":\"") + c.Action +
                  "\",\"TimeStamp\":43706.5,\"Author\":\"AUTHOR-GUID\",\"ObjectType\":\"ZEN_Object\",\"Item\":" + base +
                  "}");
  }
}

TEST(ZenObject, EventTextIsStampedWithTheCurrentUTCTime) {
  ZEN_ShareableObject o;
  // SerializeForEvent reads the clock itself, so its stamp can only be checked against readings
  // taken just before and just after the call.
  const TDateTime before = UTCNow();
  const std::string text = o.SerializeForEvent("Add", "me", nullptr);
  const TDateTime after = UTCNow();
  std::unique_ptr<TJSONObject> json = JSON::Parse(text);
  ASSERT_TRUE(json);
  ASSERT_EQ(json->Count(), 5);
  const std::vector<std::string> names = {"Action", "TimeStamp", "Author", "ObjectType", "Item"};
  // Checked by position, since the order of the five members is part of the text's form.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(json->NameOf(i), names[static_cast<size_t>(i)]);
  const TJSONValue* stamp = json->Field("TimeStamp");
  // Has to stop the test on another kind: the static_cast below is valid for a number only.
  ASSERT_EQ(stamp->Kind(), TJSONKind::jsNumber);
  const double t = static_cast<const TJSONNumber*>(stamp)->Value;
  // Written with 15 significant digits: within a millisecond of the window.
  EXPECT_GE(t, before - 1.0 / 86400000);
  // 1.0 / 86400000 is one millisecond as a fraction of a day. With five digits before the point,
  // 15 significant digits leave ten decimals, a step of about 9 microseconds, so rounding may push
  // the stamp slightly past either reading.
  EXPECT_LE(t, after + 1.0 / 86400000);
  // The name of the object's own class is written, although SerializeForEvent is declared in
  // ZEN_Object.
  EXPECT_EQ(JSONObjectToString(*json, "ObjectType"), "ZEN_ShareableObject");
}

// ---------------------------------------------------------------------------------------
// Adapter lookup.

TEST(ZenObject, GetAdapterByClass) {
  // Removes whatever lookup is installed, so that the outcome does not depend on what ran earlier
  // in the process.
  SetAdapterByClassNameFunc(nullptr);
  try {
    GetAdapterByClass(ZEN_Folder::Descriptor());
    // Reached when the call returns normally; without it a missing exception would pass unnoticed.
    ADD_FAILURE() << "no registry, no adapter";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Adapter for class ZEN_Folder not found");
  }

  // Static because the lookup is a plain function pointer: the lambda must not capture, yet it may
  // still use a static variable.
  static std::string lastName;
  SetAdapterByClassNameFunc([](const std::string& name) -> TZEN_AdapterClass {
    lastName = name;
    // The address serves as a distinct non-null pointer. It is compared and never dereferenced, so
    // it need not point to a real adapter.
    if (name == "ZEN_Folder") return reinterpret_cast<TZEN_AdapterClass>(&lastName);
    // Follows the contract of the lookup: an unknown class is reported by an exception, not by
    // returning nullptr.
    throw Exception("Adapter for class " + name + " not found");
  });
  EXPECT_EQ(GetAdapterByClass(ZEN_Folder::Descriptor()), reinterpret_cast<TZEN_AdapterClass>(&lastName));
  // The name of the class itself, not of its base.
  EXPECT_THROW(GetAdapterByClass(ZEN_NonSharedItem::Descriptor()), Exception);
  EXPECT_EQ(lastName, "ZEN_NonSharedItem");
  // Leaves no lookup behind, so later code in this process cannot get the bogus pointer from
  // above.
  SetAdapterByClassNameFunc(nullptr);
}

// ---------------------------------------------------------------------------------------
// GUID collections.

std::vector<std::string> Texts(const TStringList& list) {
  std::vector<std::string> out;
  // Takes the texts in the list's own order, so comparing the result with a vector checks the
  // sorting as well as the contents.
  for (const TStringList::Item& item : list) out.push_back(item.Text);
  return out;
}

TEST(SortedGUIDLists, ListByClassIsByIdentity) {
  TSortedGUIDLists lists;
  // The first request for a class makes its list. The returned pointer belongs to the collection
  // and must not be deleted by the caller.
  TGUIDList* items = lists.ListByClass(ZEN_Item::Descriptor());
  TGUIDList* nonShared = lists.ListByClass(ZEN_NonSharedItem::Descriptor());
  EXPECT_NE(items, nonShared);
  EXPECT_EQ(nonShared->ObjectClass, ZEN_NonSharedItem::Descriptor());
  // A repeated request finds the existing list, which is why the count below is 2 and not 3.
  EXPECT_EQ(lists.ListByClass(ZEN_Item::Descriptor()), items);
  ASSERT_EQ(lists.Count(), 2);
  EXPECT_EQ(lists.GUIDList(0), items);
  EXPECT_EQ(lists.GUIDList(1), nonShared);
  try {
    lists.GUIDList(2);
    ADD_FAILURE() << "index 2 of 2";
  } catch (const Exception& e) {
    // The message carries the list's class name, the method and the offending index; 2 is the
    // first index past the end.
    EXPECT_STREQ(e.what(), "Index error: _TGUIDListList.GetItems(2)");
  }
}

TEST(SortedGUIDLists, AddKeepsEachGUIDOnceAndSorted) {
  // This value sorts after the next one but is added first, so an unsorted list would show the
  // wrong order.
  const std::string a = "B0000000-0000-0000-0000-000000000001";
  const std::string b = "A0000000-0000-0000-0000-000000000002";
  TSortedGUIDLists lists;
  lists.Add(ZEN_Folder::Descriptor(), a);
  lists.Add(ZEN_Folder::Descriptor(), a);
  lists.Add(ZEN_Folder::Descriptor(), "b0000000-0000-0000-0000-000000000001");  // the same, in lower case
  // The same GUID under a second class is kept there as well, as duplicates are dropped per class.
  // Five adds thus end as one folder entry and two item entries, while AllGUIDs, which spans the
  // classes, holds two.
  lists.Add(ZEN_Item::Descriptor(), a);
  lists.Add(ZEN_Item::Descriptor(), b);
  ASSERT_EQ(lists.Count(), 2);
  // The upper-case spelling survives: a later add that differs in case alone does not replace the
  // first text.
  EXPECT_EQ(Texts(lists.GUIDList(0)->GUIDs), std::vector<std::string>{a});
  EXPECT_EQ(Texts(lists.GUIDList(1)->GUIDs), (std::vector<std::string>{b, a}));
  EXPECT_EQ(Texts(lists.AllGUIDs()), (std::vector<std::string>{b, a}));

  // Clearing must empty both the per-class lists and the overall list, or the two would disagree
  // afterwards.
  lists.Clear();
  EXPECT_EQ(lists.Count(), 0);
  EXPECT_EQ(lists.AllGUIDs().Count(), 0);
}

TEST(SortedGUIDLists, AddRange) {
  TSortedGUIDLists target;
  target.Add(ZEN_Folder::Descriptor(), "F1");
  target.Add(ZEN_Item::Descriptor(), "I1");
  // Copies the texts of each per-class list and, last, those of AllGUIDs. Since it holds copies, a
  // snapshot taken earlier does not change with the target.
  const auto snapshot = [&] {
    std::vector<std::vector<std::string>> s;
    for (int i = 0; i < target.Count(); ++i) s.push_back(Texts(target.GUIDList(i)->GUIDs));
    s.push_back(Texts(target.AllGUIDs()));
    return s;
  };
  const auto before = snapshot();

  TSortedGUIDLists empty;
  target.AddRange(&empty);
  EXPECT_EQ(snapshot(), before);
  target.AddRange(nullptr);
  EXPECT_EQ(snapshot(), before);
  // With itself as the source, the collection would be reading the same lists it adds to, so this
  // case must leave it as it was.
  target.AddRange(&target);
  EXPECT_EQ(snapshot(), before);

  TSortedGUIDLists other;
  // The source starts with a class the target lacks. The target's classes keep their places 0 and
  // 1 and the new one is appended at 2, whatever the order in the source.
  other.Add(ZEN_ItemRevision::Descriptor(), "R1");
  other.Add(ZEN_Item::Descriptor(), "I2");
  // Already in the target, so the merged item list has two entries, not three.
  other.Add(ZEN_Item::Descriptor(), "I1");
  target.AddRange(&other);
  ASSERT_EQ(target.Count(), 3);
  EXPECT_EQ(target.GUIDList(0)->ObjectClass, ZEN_Folder::Descriptor());
  EXPECT_EQ(target.GUIDList(1)->ObjectClass, ZEN_Item::Descriptor());
  EXPECT_EQ(target.GUIDList(2)->ObjectClass, ZEN_ItemRevision::Descriptor());
  EXPECT_EQ(Texts(target.GUIDList(1)->GUIDs), (std::vector<std::string>{"I1", "I2"}));
  EXPECT_EQ(Texts(target.AllGUIDs()), (std::vector<std::string>{"F1", "I1", "I2", "R1"}));
}

TEST(SortedGUIDLists, PerClassListsAreOwned) {
  // Declared outside the inner block because the hooks hold a reference to it and the last one
  // runs when that block ends.
  int destroyed = 0;
  {
    TSortedGUIDLists lists;
    lists.Add(ZEN_Folder::Descriptor(), "F");
    lists.Add(ZEN_Item::Descriptor(), "I");
    for (int i = 0; i < lists.Count(); ++i) lists.GUIDList(i)->OnDestroy = [&](TSerializable&) { ++destroyed; };
    lists.Clear();
    EXPECT_EQ(destroyed, 2);
    lists.Add(ZEN_Folder::Descriptor(), "F");
    // The list made after Clear is a new object without a hook, so it needs its own to be counted.
    lists.GUIDList(0)->OnDestroy = [&](TSerializable&) { ++destroyed; };
  }
  // Two frees from Clear and one from the destructor of the collection.
  EXPECT_EQ(destroyed, 3);
}

// ---------------------------------------------------------------------------------------
// Results.

ZEN_EditResult* EditResult(bool success, const std::string& message, const std::string& guid) {
  // Returned as a raw pointer for a list created owning, such as Results{true}, which frees it.
  // Anywhere else the caller has to delete it.
  auto* r = new ZEN_EditResult;
  r->Success = success;
  r->Message = message;
  r->GUID = guid;
  return r;
}

// Makes a successful result with an empty Message. As with EditResult, ownership passes to the
// owning list it is added to.
ZEN_URLResult* URLResult(const std::string& url, int32_t size) {
  auto* r = new ZEN_URLResult;
  r->Success = true;
  r->URL = url;
  r->Size = size;
  return r;
}

// Each result class written into XML and JSON: the members of ZEN_Result first, then those
// of the class, Booleans as true/false in XML and 1/0 in JSON, lists as a container with
// one "item" per result in XML and an array in JSON.
TEST(ZenResults, SerialisedForms) {
  struct Case {
    const char* Name;
    // Results are made on demand and handed over by base pointer, so one loop can treat the
    // different classes alike.
    std::function<std::unique_ptr<ZEN_Result>()> Make;
    std::function<void(TXmlLines&)> Xml;  // the members inside the root
    std::string Json;
  };
  const std::vector<Case> cases = {
      {"new ZEN_Result", [] { return std::make_unique<ZEN_Result>(); },
       [](TXmlLines& x) { x.Leaf("Message", "").Leaf("Success", "false"); }, "{\"Message\":\"\",\"Success\":0}"},
      {"failed ZEN_Result",
       [] {
         auto r = std::make_unique<ZEN_Result>();
         // Set to true first, so that SetError is seen to turn it back to false.
         r->Success = true;
         r->SetError("Failed to retrieve Folders. <a & b>");
         return r;
       },
       [](TXmlLines& x) {
         // XML escapes the angle brackets and the ampersand. The JSON text below leaves them as
         // they are, but escapes slashes, as the URL case shows.
         x.Leaf("Message", "Failed to retrieve Folders. &lt;a &amp; b&gt;").Leaf("Success", "false");
       },
       "{\"Message\":\"Failed to retrieve Folders. <a & b>\",\"Success\":0}"},
      {"ZEN_URLResult", [] { return std::unique_ptr<ZEN_Result>(URLResult("https://h/d?x=1&y=2", 1234)); },
       [](TXmlLines& x) {
         x.Leaf("Message", "").Leaf("Success", "true").Leaf("URL", "https://h/d?x=1&amp;y=2").Leaf("Size", "1234");
       },
       "{\"Message\":\"\",\"Success\":1,\"URL\":\"https:\\/\\/h\\/d?x=1&y=2\",\"Size\":1234}"},
      {"ZEN_URLResultList",
       [] {
         auto r = std::make_unique<ZEN_URLResultList>();
         r->Success = true;
         r->Results.Add(URLResult("u1", 1));
         // A size of 0 is still written in both forms; a member is not dropped for having its
         // default value.
         r->Results.Add(URLResult("u2", 0));
         // release passes the object to a pointer of the base type, leaving exactly one owner.
         return std::unique_ptr<ZEN_Result>(r.release());
       },
       [](TXmlLines& x) {
         x.Leaf("Message", "").Leaf("Success", "true").Open("Results");
         x.Open("item").Leaf("Message", "").Leaf("Success", "true").Leaf("URL", "u1").Leaf("Size", "1").Close("item");
         x.Open("item").Leaf("Message", "").Leaf("Success", "true").Leaf("URL", "u2").Leaf("Size", "0").Close("item");
         x.Close("Results");
       },
       "{\"Message\":\"\",\"Success\":1,\"Results\":[{\"Message\":\"\",\"Success\":1,\"URL\":\"u1\",\"Size\":1},"
       "{\"Message\":\"\",\"Success\":1,\"URL\":\"u2\",\"Size\":0}]}"},
      {"ZEN_GetResult",
       [] {
         auto r = std::make_unique<ZEN_GetResult>();
         r->Success = true;
         r->MoreDataAvailable = true;
         // The cursor is a text, so it is quoted in JSON although it looks like a number.
         r->OutputCursor = "500";
         return std::unique_ptr<ZEN_Result>(r.release());
       },
       [](TXmlLines& x) {
         x.Leaf("Message", "").Leaf("Success", "true").Leaf("MoreDataAvailable", "true").Leaf("OutputCursor", "500");
       },
       "{\"Message\":\"\",\"Success\":1,\"MoreDataAvailable\":1,\"OutputCursor\":\"500\"}"},
      {"ZEN_EditResult",
       [] { return std::unique_ptr<ZEN_Result>(EditResult(true, "", "0A1B2C3D-0000-4000-8000-00000000000F")); },
       [](TXmlLines& x) {
         x.Leaf("Message", "").Leaf("Success", "true").Leaf("GUID", "0A1B2C3D-0000-4000-8000-00000000000F");
       },
       "{\"Message\":\"\",\"Success\":1,\"GUID\":\"0A1B2C3D-0000-4000-8000-00000000000F\"}"},
      {"empty ZEN_EditResultList", [] { return std::make_unique<ZEN_EditResultList>(); },
       [](TXmlLines& x) { x.Leaf("Message", "").Leaf("Success", "false").Leaf("Results", ""); },
       "{\"Message\":\"\",\"Success\":0,\"Results\":[]}"},
      {"ZEN_EditResultList",
       [] {
         auto r = std::make_unique<ZEN_EditResultList>();
         // The outcome of the list is independent of its items: here the whole call failed while
         // the first item reports success.
         r->SetError("Server error.");
         r->Results.Add(EditResult(true, "", "G1"));
         r->Results.Add(EditResult(false, "Duplicate Folder GUID.", "G2"));
         return std::unique_ptr<ZEN_Result>(r.release());
       },
       [](TXmlLines& x) {
         x.Leaf("Message", "Server error.").Leaf("Success", "false").Open("Results");
         x.Open("item").Leaf("Message", "").Leaf("Success", "true").Leaf("GUID", "G1").Close("item");
         x.Open("item")
             .Leaf("Message", "Duplicate Folder GUID.")
             .Leaf("Success", "false")
             .Leaf("GUID", "G2")
             .Close("item");
         x.Close("Results");
       },
       "{\"Message\":\"Server error.\",\"Success\":0,\"Results\":[{\"Message\":\"\",\"Success\":1,\"GUID\":\"G1\"},"
       "{\"Message\":\"Duplicate Folder GUID.\",\"Success\":0,\"GUID\":\"G2\"}]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<ZEN_Result> r = c.Make();
    TXmlLines x;
    x.Document("Result");
    c.Xml(x);
    x.Close("Result");
    const std::string xml = ToXML(*r, "Result");
    EXPECT_EQ(xml, x.Text);
    EXPECT_EQ(ToJSON(*r), c.Json);

    // Both forms read back into a new result of the class give the same texts.
    std::unique_ptr<TSerializable> fromXml = r->ClassInfo()->Create();
    // The class info's factory yields an object of the actual class, although the case is held as
    // a ZEN_Result; a plain ZEN_Result would lose the members of the subclass.
    FromXML(*fromXml, xml);
    // What was read from XML is written as JSON, and the other way round below. A reader and
    // writer of one form that shared the same mistake could otherwise hide it from each other.
    EXPECT_EQ(ToJSON(*fromXml), c.Json);
    std::unique_ptr<TSerializable> fromJson = r->ClassInfo()->Create();
    FromJSON(*fromJson, c.Json);
    EXPECT_EQ(ToXML(*fromJson, "Result"), x.Text);
  }
}

TEST(ZenResults, ReadingTheResultsList) {
  auto make = [] {
    auto r = std::make_unique<ZEN_EditResultList>();
    // An entry from before the read, so that "kept" and "emptied" can be told apart.
    r->Results.Add(EditResult(true, "", "OLD"));
    return r;
  };
  // JSON without "Results": the list stays.
  auto r = make();
  FromJSON(*r, "{\"Message\":\"m\",\"Success\":1}");
  ASSERT_EQ(r->Results.Count(), 1);
  EXPECT_EQ(r->Results[0]->GUID, "OLD");
  EXPECT_EQ(r->Message, "m");
  EXPECT_TRUE(r->Success);
  // JSON with an empty array: emptied.
  FromJSON(*r, "{\"Results\":[]}");
  EXPECT_EQ(r->Results.Count(), 0);
  // A missing scalar reads as nil: Message the nil string, Success the nil Boolean.
  EXPECT_EQ(r->Message, NilString);
  // Nil is a state of its own that the plain value would not reveal, hence IsNil and not a test
  // for false.
  EXPECT_TRUE(r->Success.IsNil());
  // XML without the element: emptied.
  r = make();
  TXmlLines x;
  x.Document("Result").Leaf("Message", "").Leaf("Success", "true").Close("Result");
  FromXML(*r, x.Text);
  // The two forms differ here: a missing list empties the target in XML but leaves it untouched in
  // JSON.
  EXPECT_EQ(r->Results.Count(), 0);
  // An element that is not an object in the array is the JSON layer's error.
  r = make();
  // The first element is valid, so the exception comes from the number 3; a bad element is not
  // skipped silently.
  EXPECT_THROW(FromJSON(*r, "{\"Results\":[{\"GUID\":\"A\"},3]}"), EInvalidCast);
}

// The search ends at the first failed result even if its message is empty. In "failed without
// message" the second result ends it, so the answer is the list's own "list" and not "later" from
// the third.
TEST(ZenResults, GetFirstErrorMessage) {
  struct Case {
    const char* Name;
    std::string ListMessage;
    std::vector<std::tuple<bool, std::string>> Results;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {"empty list", "list", {}, "list"},
      {"none failed", "list", {{true, "a"}, {true, "b"}}, "list"},
      {"second failed", "list", {{true, "a"}, {false, "x"}}, "x"},
      {"first failed of two", "", {{false, "x"}, {false, "y"}}, "x"},
      {"failed without message", "list", {{true, ""}, {false, ""}, {false, "later"}}, "list"},
      {"nothing at all", "", {{false, ""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ZEN_EditResultList list;
    list.Message = c.ListMessage;
    for (const auto& [success, message] : c.Results) list.Results.Add(EditResult(success, message, ""));
    EXPECT_EQ(list.GetFirstErrorMessage(), c.Expected);
  }
}

TEST(ZenResults, Clear) {
  ZEN_URLResult url;
  url.Success = true;
  url.Message = "m";
  url.URL = "u";
  url.Size = 42;
  url.Clear();
  EXPECT_FALSE(url.Success);
  EXPECT_TRUE(url.Message.empty());
  EXPECT_TRUE(url.URL.empty());
  // Whoever reuses a cleared URL result must set Size anew, as the 42 from before is still there.
  EXPECT_EQ(url.Size, 42);

  ZEN_GetResult get;
  get.Success = true;
  get.MoreDataAvailable = true;
  get.OutputCursor = "c";
  get.Clear();
  EXPECT_FALSE(get.Success);
  EXPECT_FALSE(get.MoreDataAvailable);
  EXPECT_TRUE(get.OutputCursor.empty());

  ZEN_EditResult edit;
  edit.GUID = "g";
  edit.Clear();
  EXPECT_TRUE(edit.GUID.empty());

  // Shared by both lists below and never reset: three edit results bring it to 3, the single URL
  // result to 4.
  int destroyed = 0;
  ZEN_EditResultList list;
  list.SetError("e");
  for (int i = 0; i < 3; ++i) {
    list.Results.Add(EditResult(true, "", "g"));
    // Add appends, so index i is the result added just before.
    list.Results[i]->OnDestroy = [&](TSerializable&) { ++destroyed; };
  }
  list.Clear();
  EXPECT_EQ(list.Results.Count(), 0);
  EXPECT_EQ(destroyed, 3);
  EXPECT_TRUE(list.Message.empty());

  ZEN_URLResultList urls;
  urls.Results.Add(URLResult("u", 1));
  urls.Results[0]->OnDestroy = [&](TSerializable&) { ++destroyed; };
  urls.Clear();
  EXPECT_EQ(urls.Results.Count(), 0);
  EXPECT_EQ(destroyed, 4);
}

TEST(ZenResults, ListResultsFreeTheirResults) {
  int destroyed = 0;
  {
    ZEN_EditResultList list;
    list.Results.Add(EditResult(true, "", "a"));
    list.Results[0]->OnDestroy = [&](TSerializable&) { ++destroyed; };
    // Reading replaces the results and frees the old ones.
    FromJSON(list, "{\"Results\":[{\"GUID\":\"b\"}]}");
    // The read already freed the result with GUID "a", before the list itself goes away.
    EXPECT_EQ(destroyed, 1);
    // The element read from JSON is a new object and does not carry over the hook of the one it
    // replaced.
    list.Results[0]->OnDestroy = [&](TSerializable&) { ++destroyed; };
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(ZenResults, CopyTo) {
  ZEN_EditResult edit;
  edit.Success = true;
  edit.Message = "m";
  edit.GUID = "g";

  ZEN_Result plain;
  // The target has no GUID member, so only what both classes share can arrive.
  edit.CopyTo(plain);
  EXPECT_TRUE(plain.Success);
  EXPECT_EQ(plain.Message, "m");

  ZEN_EditResult other;
  edit.CopyTo(other);
  EXPECT_EQ(other.GUID, "g");
  EXPECT_TRUE(other.Success);

  // Own fields of the other results are not copied.
  ZEN_GetResult get;
  get.Success = true;
  get.OutputCursor = "c";
  get.MoreDataAvailable = true;
  ZEN_GetResult getTarget;
  get.CopyTo(getTarget);
  EXPECT_TRUE(getTarget.Success);
  // The target's own fields keep their initial values, so a copied get result cannot be used to
  // ask for the next page.
  EXPECT_TRUE(getTarget.OutputCursor.empty());
  EXPECT_FALSE(getTarget.MoreDataAvailable);

  ZEN_EditResultList list;
  list.Message = "l";
  list.Results.Add(EditResult(true, "", "x"));
  ZEN_EditResultList listTarget;
  list.CopyTo(listTarget);
  EXPECT_EQ(listTarget.Message, "l");
  // Both lists own their elements. Had the pointers been copied along, the same result would be
  // freed twice.
  EXPECT_EQ(listTarget.Results.Count(), 0);

  // A target that is not a result is left alone.
  ZEN_Object o;
  edit.CopyTo(o);
  // ZEN_Object has a GUID too, yet it stays empty: the class of the target decides, not a member
  // of the same name.
  EXPECT_TRUE(o.GUID.empty());
}

TEST(ZenResults, TypedListsOfResults) {
  struct Case {
    TAbstractList* List;
    const char* Name;
    const char* MemberTypeName;
    TSerializableClass MemberClass;
  };
  // Built without an argument, these lists do not own their elements, unlike the Results{true}
  // members; the loop checks this through FreeOnClear.
  ZEN_ObjectList objects;
  ZEN_ResultList results;
  ZEN_EditResultTypedList edits;
  ZEN_URLResultTypedList urls;
  TGUIDListList guidLists;
  const std::vector<Case> cases = {
      {&objects, "_ZEN_ObjectList", "ZEN_Object", ZEN_Object::StaticClassInfo()},
      {&results, "_ZEN_ResultList", "ZEN_Result", ZEN_Result::StaticClassInfo()},
      {&edits, "_ZEN_EditResultList", "ZEN_EditResult", ZEN_EditResult::StaticClassInfo()},
      {&urls, "_ZEN_URLResultList", "ZEN_URLResult", ZEN_URLResult::StaticClassInfo()},
      {&guidLists, "_TGUIDListList", "TGUIDList", TGUIDList::StaticClassInfo()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The reported name comes from the list's definition, not from its C++ alias:
    // ZEN_EditResultTypedList answers "_ZEN_EditResultList". The index error below uses the same
    // name.
    EXPECT_STREQ(c.List->ListClassName(), c.Name);
    EXPECT_EQ(c.List->MemberTypeName, c.MemberTypeName);
    EXPECT_EQ(c.List->MemberClass, c.MemberClass);
    EXPECT_FALSE(c.List->FreeOnClear);
    try {
      c.List->Delete(0);
      ADD_FAILURE() << "Delete on an empty list";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Index error: ") + c.Name + ".Delete(0)");
    }
  }
  // A GUID list is not serialisable: nothing inside its item in XML, an empty object in JSON.
  TGUIDListList owned(true);
  // The list was created owning, so it frees this object at the end of the test.
  owned.Add(new TGUIDList(ZEN_Folder::Descriptor()));
  owned[0]->GUIDs.Add("G");
  // The GUID "G" was added to show that it does not appear in the output.
  EXPECT_EQ(JSON::Stringify(*CreateJSONList(&owned)), "[{}]");
  TXMLElement holder("Holder");
  holder.WriteEncodedArray("Lists", &owned);
  ASSERT_TRUE(holder.Children("Lists"));
  // The element still counts: one child per list entry is written, even when that child has
  // nothing inside.
  ASSERT_EQ(holder.Children("Lists")->ChildCount(), 1);
  EXPECT_EQ(holder.Children("Lists")->ChildByIndex(0)->ChildCount(), 0);
  EXPECT_TRUE(holder.Children("Lists")->ChildByIndex(0)->ElementData.empty());
}

}  // namespace
}  // namespace quarn
