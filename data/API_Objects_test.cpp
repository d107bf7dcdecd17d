/*
 * Checks the object classes against texts and tables written here by hand. Small builders put
 * together the expected XML and JSON from plain values, the same values go into real objects, and
 * the two are compared letter for letter, so the order of the builder calls must be the
 * declaration order of the members. Most texts are then read into a new object and written again,
 * often in the other form, which checks the whole content in one comparison. Other tests walk the
 * member tables and so reach a new member without being told of it. Children made with new belong
 * to the list they are added to, and OnDestroy counters show when they are freed.
 */
#include "data/API_Objects.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemXML.h"
#include "base/Winux.h"
#include "base/pvx_json.h"
#include "tests/support/SerialForms.h"

namespace quarn {
namespace {

// ---------------------------------------------------------------------------------------
// Expected texts, built from the rules of the forms: XML elements in member order, four
// blanks per level, CR LF line ends, "<Name />" for an element without text or children,
// element text escaped (& < >), nil values and unset dates left out; JSON members in the
// same order, Booleans 1 and 0, unset dates as "", "/" and '"' escaped.

std::string XmlEscape(const std::string& s) {
  // Each source character is looked at once and the result is never scanned again, so an ampersand
  // that an escape brings in is not escaped a second time: "a&<" gives "a&amp;&lt;". Quotation
  // marks pass unchanged, which is why a Note with quotes has them bare in the expected XML.
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// Gives the quoted JSON form of a text, with a backslash before quotation marks, backslashes and
// slashes: Res/SMD becomes "Res\/SMD". Other characters pass as they are, control characters too,
// so it suits expected texts without line breaks or tabs.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '/') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The layout of the element form, with the rules of its values.
struct TXmlLines : test_support::TXmlLayout<TXmlLines> {
  // A string member (escaped); the nil string writes nothing.
  TXmlLines& Str(const std::string& name, const std::string& value) {
    // The test is for the nil marker itself and not for an empty text. An empty string still goes
    // on to Leaf and gives an element such as "<Comment />", while the marker leaves no element at
    // all.
    if (value == NilString) return *this;
    return Leaf(name, XmlEscape(value));
  }
  TXmlLines& Int(const std::string& name, int v) { return Leaf(name, std::to_string(v)); }
  TXmlLines& Bool(const std::string& name, bool v) { return Leaf(name, v ? "true" : "false"); }
  // An unset date is the nil marker and writes nothing.
  TXmlLines& Date(const std::string& name, const std::string& text) {
    if (text.empty()) return *this;
    return Leaf(name, text);
  }
  // An encoded array of strings.
  TXmlLines& Strings(const std::string& name, const std::vector<std::string>& items) {
    // An empty array needs Leaf, because Open and Close would write a start line and an end line
    // where the form has the single "<Name />".
    if (items.empty()) return Leaf(name, "");
    Open(name);
    // Going through Str gives each string the same escaping as a member. It also means that a nil
    // string among the items would write no "item" element.
    for (const std::string& s : items) Str("item", s);
    return Close(name);
  }
};

// Collects the members of one JSON object as text. Each adding method returns the builder, so
// calls can be chained, and the order of the calls is the order in the text. The braces are added
// by Object() alone, so Text by itself is not yet valid JSON.
struct TJsonMembers {
  std::string Text;
  TJsonMembers& Add(const std::string& name, const std::string& json) {
    // The comma comes before a member if something is already there, so the first one gets none:
    // Add("a", "1") and Add("b", "2") give "a":1,"b":2. The name is quoted here but `json` is
    // inserted raw, so the caller must pass a finished value: a quoted string, a number, an array
    // or an object.
    Text += (Text.empty() ? "" : ",") + JsonString(name) + ":" + json;
    return *this;
  }
  TJsonMembers& Str(const std::string& name, const std::string& v) { return Add(name, JsonString(v)); }
  TJsonMembers& Int(const std::string& name, int v) { return Add(name, std::to_string(v)); }
  TJsonMembers& Bool(const std::string& name, bool v) { return Add(name, v ? "1" : "0"); }
  // Unlike the XML builder this one does not skip an unset date: the member is written with an
  // empty string. Str likewise has no exception for the nil string here, since JSON carries it as
  // text.
  TJsonMembers& Date(const std::string& name, const std::string& text) { return Add(name, JsonString(text)); }
  TJsonMembers& Strings(const std::string& name, const std::vector<std::string>& items) {
    std::string a;
    // Whether a comma is needed is seen from the text gathered so far. That holds for empty
    // strings too, since even those add two quotation marks: two empty items give ["",""].
    for (const std::string& s : items) a += (a.empty() ? "" : ",") + JsonString(s);
    return Add(name, "[" + a + "]");
  }
  // The elements are put in as they come, so each must be a finished object such as Object()
  // returns. An empty text among them would upset the commas.
  TJsonMembers& Objects(const std::string& name, const std::vector<std::string>& objects) {
    std::string a;
    for (const std::string& o : objects) a += (a.empty() ? "" : ",") + o;
    return Add(name, "[" + a + "]");
  }
  std::string Object() const { return "{" + Text + "}"; }
};

// The members of ZEN_Object, with date texts as they are written ("" when unset).
struct TBaseFields {
  // The fields are filled by position, so their order matters: in TBaseFields{"C1", "",
  // "2019-09-01T00:00:00.000Z", ...} the third text is CreatedAt. The dates are texts because they
  // serve the expected output; the matching numbers are passed to SetBase separately and must be
  // kept in step by hand.
  std::string GUID, HRID, CreatedAt, LastModifiedAt, CreatedByGUID, LastModifiedByGUID, CreatedByName,
      LastModifiedByName;
};

// Writes the eight members that each class begins with. An empty date text leaves its element out,
// but the six strings appear even when empty, so an object with just a GUID still gives "<HRID />"
// and the four elements for its users.
void BaseXml(TXmlLines& x, const TBaseFields& b) {
  x.Str("GUID", b.GUID).Str("HRID", b.HRID).Date("CreatedAt", b.CreatedAt).Date("LastModifiedAt", b.LastModifiedAt);
  x.Str("CreatedByGUID", b.CreatedByGUID).Str("LastModifiedByGUID", b.LastModifiedByGUID);
  x.Str("CreatedByName", b.CreatedByName).Str("LastModifiedByName", b.LastModifiedByName);
}

// The JSON twin of BaseXml. Here all eight members are written whatever they hold, the unset dates
// as empty strings.
void BaseJson(TJsonMembers& j, const TBaseFields& b) {
  j.Str("GUID", b.GUID).Str("HRID", b.HRID).Date("CreatedAt", b.CreatedAt).Date("LastModifiedAt", b.LastModifiedAt);
  j.Str("CreatedByGUID", b.CreatedByGUID).Str("LastModifiedByGUID", b.LastModifiedByGUID);
  j.Str("CreatedByName", b.CreatedByName).Str("LastModifiedByName", b.LastModifiedByName);
}

// Puts the values of `b` into a real object, except for its two date texts: the times come as
// numbers in `created` and `modified`. Pass 0 where the text in `b` is empty, or the object and
// the expected text will differ.
void SetBase(ZEN_Object& o, const TBaseFields& b, TDateTime created, TDateTime modified) {
  o.GUID = b.GUID;
  o.HRID = b.HRID;
  o.CreatedAt = created;
  o.LastModifiedAt = modified;
  o.CreatedByGUID = b.CreatedByGUID;
  o.LastModifiedByGUID = b.LastModifiedByGUID;
  o.CreatedByName = b.CreatedByName;
  o.LastModifiedByName = b.LastModifiedByName;
}

using test_support::FromJSON;
using test_support::FromXML;
using test_support::ToJSON;
using test_support::ToXML;

// ---------------------------------------------------------------------------------------
// The classes: names, flags, containers, bases and members, one row per class.

TEST(APIObjects, EveryClassAsTheTablesSayIt) {
  // The descriptors are compared by address in the loop below, so a class is expected to hand out
  // one and the same descriptor wherever it is asked. The short names stand for the bases and
  // containers that occur in many rows.
  TZEN_Class const Obj = ZEN_Object::Descriptor();
  TZEN_Class const Spaced = ZEN_SpacedObject::Descriptor();
  TZEN_Class const Share = ZEN_ShareableObject::Descriptor();
  TZEN_Class const Folder = ZEN_Folder::Descriptor();
  TZEN_Class const Item = ZEN_Item::Descriptor();
  TZEN_Class const Revision = ZEN_ItemRevision::Descriptor();
  TZEN_Class const DataFolder = ZEN_DataFolder::Descriptor();
  using S = std::vector<std::string>;

  // What one class is expected to say about itself. OwnMembers leaves out what comes from
  // ZEN_Object and ZEN_ShareableObject, as the loop adds those. A class on another API class must
  // repeat the members of that class, which is why ZEN_NonSharedItem and ZEN_SharedDataFolder have
  // the lists of their bases.
  struct Row {
    TZEN_Class Class;
    const char* Name;
    TZEN_Class Base;
    const char* Caption;
    const char* PluralCaption;
    const char* ObjectName;
    const char* PluralObjectName;
    const char* PluralClassName;
    // The four Booleans of a row in this order: SupportsACL, SuppressACL, SupportsEvents and
    // ExtendedUpdateEvent. ZEN_NonSharedItem is the one row with Suppress set and ZEN_ItemRevision
    // the one with Extended.
    bool ACL, Suppress, Events, Extended;
    // The class ParentClass() must answer, nullptr for none. In every row that has one,
    // ParentGUIDField is set too, so the class and the GUID of the container come as a pair.
    TZEN_Class Container;
    const char* ParentGUIDField;  // the field ParentGUID answers; "" for none
    S OwnMembers;                 // serialised members after those of the base classes
  };
  // Shared by ZEN_Item and ZEN_NonSharedItem, because the second adds no member of its own and
  // must serialise just like the first.
  const S item = {"Description", "FolderGUID", "LifeCycleDefinitionGUID", "RevisionNamingSchemeGUID",
                  "ContentTypeGUID", "Revisions", "IsShared"};
  const S dataFolder = {"OwnerGUID", "ParentDataFolderGUID", "DataFiles", "DataFolders", "Location"};
  // The rows stand in the order of the forward declarations in the header, without
  // ZEN_FacetCounter, which has no such descriptor. The loop pairs them with APIObjectClasses() by
  // index, so a new class needs its row at the same place and both counts below raised.
  const std::vector<Row> rows = {
      {ZEN_Quarn::Descriptor(), "ZEN_Quarn", Obj, "Quarn", "Quarns", "Quarn", "Quarns", "ZEN_Quarns", false, false,
       false, false, nullptr, "",
       {"Description", "VersionId", "Parameters", "AccessRights", "DisplayVersion", "EventChannel",
        "AcquisitionServiceURL", "AppRegistryServiceURL"}},
      {ZEN_Language::Descriptor(), "ZEN_Language", Obj, "Language", "Languages", "Language", "Languages",
       "ZEN_Languages", false, false, false, false, nullptr, "", {"Description"}},
      {ZEN_ContentType::Descriptor(), "ZEN_ContentType", Obj, "Content Type", "Content Types", "ContentType",
       "ContentTypes", "ZEN_ContentTypes", false, false, false, false, nullptr, "", {"Description"}},
      {ZEN_FolderType::Descriptor(), "ZEN_FolderType", Obj, "Folder Type", "Folder Types", "FolderType",
       "FolderTypes", "ZEN_FolderTypes", false, false, false, false, nullptr, "", {"Description"}},
      {ZEN_ItemRevisionLink::Descriptor(), "ZEN_ItemRevisionLink", Obj, "Item Revision Link", "Item Revision Links",
       "ItemRevisionLink", "ItemRevisionLinks", "ZEN_ItemRevisionLinks", false, false, false, false, nullptr, "",
       {"ChildItemRevisionGUID", "ChildQuarnGUID", "ParentItemRevisionGUID", "ParentQuarnGUID", "Data",
        "LinkParameters"}},
      {ZEN_ItemRevisionLinkParameter::Descriptor(), "ZEN_ItemRevisionLinkParameter", Obj,
       "Item Revision Link Parameter", "Item Revision Link Parameters", "ItemRevisionLinkParameter",
       "ItemRevisionLinkParameters", "ZEN_ItemRevisionLinkParameters", false, false, false, false, nullptr, "",
       {"ParameterValue", "ItemRevisionLinkGUID"}},
      {ZEN_ItemLink::Descriptor(), "ZEN_ItemLink", Obj, "Item Link", "Item Links", "ItemLink", "ItemLinks",
       "ZEN_ItemLinks", false, false, false, false, nullptr, "",
       {"ChildItemGUID", "ChildQuarnGUID", "ParentItemGUID", "ParentQuarnGUID", "LinkParameters"}},
      {ZEN_ItemLinkParameter::Descriptor(), "ZEN_ItemLinkParameter", Obj, "Item Link Parameter",
       "Item Link Parameters", "ItemLinkParameter", "ItemLinkParameters", "ZEN_ItemLinkParameters", false, false,
       false, false, nullptr, "", {"ParameterValue", "ItemLinkGUID"}},
      {ZEN_OperationParameter::Descriptor(), "ZEN_OperationParameter", Obj, "Operation Parameter",
       "Operation Parameters", "OperationParameter", "OperationParameters", "ZEN_OperationParameters", false, false,
       false, false, nullptr, "", {"OperationGUID", "ParameterValue"}},
      {ZEN_Operation::Descriptor(), "ZEN_Operation", Share, "Operation", "Operation", "Operation", "Operations",
       "ZEN_Operations", true, false, true, false, nullptr, "",
       {"Description", "SharedName", "IsShared", "ParentOperationGUID", "FacetCount", "Attributes", "SubOperations",
        "OperationParameters"}},
      {ZEN_FolderParameter::Descriptor(), "ZEN_FolderParameter", Obj, "Folder Parameter", "Folder Parameters",
       "FolderParameter", "FolderParameters", "ZEN_FolderParameters", false, false, false, false, nullptr, "",
       {"FolderGUID", "DefaultValue"}},
      {ZEN_Folder::Descriptor(), "ZEN_Folder", Share, "Folder", "Folders", "Folder", "Folders", "ZEN_Folders", true,
       false, true, false, Folder, "ParentFolderGUID",
       {"Description", "SharedName", "IsShared", "FolderTypeGUID", "ParentFolderGUID", "FacetCount", "Attributes",
        "FolderParameters", "SubFolders"}},
      {ZEN_Item::Descriptor(), "ZEN_Item", Share, "Item", "Items", "Item", "Items", "ZEN_Items", true, false, true,
       false, Folder, "FolderGUID", item},
      {ZEN_NonSharedItem::Descriptor(), "ZEN_NonSharedItem", Item, "Item", "Items", "Item", "Items", "ZEN_Items",
       true, true, true, false, Folder, "FolderGUID", item},
      {ZEN_ItemInfo::Descriptor(), "ZEN_ItemInfo", Share, "Item", "Items", "Item", "Items", "ZEN_ItemInfo", true,
       false, false, false, Folder, "FolderGUID",
       {"Description", "FolderGUID", "LifeCycleDefinitionGUID", "RevisionNamingSchemeGUID", "ContentTypeGUID",
        "IsShared", "RevDescription", "RevComment", "RevLastModifiedAt"}},
      {ZEN_ItemRevision::Descriptor(), "ZEN_ItemRevision", Share, "Item Revision", "Item Revisions", "ItemRevision",
       "ItemRevisions", "ZEN_ItemRevisions", true, false, true, true, Item, "ItemGUID",
       {"RevisionId", "AncestorItemRevisionGUID", "Description", "Comment", "LifeCycleStateGUID", "ItemGUID",
        "ReleaseDate", "ItemHRID", "ItemDescription", "ContentTypeGUID", "FolderGUID", "RevisionIdLevels",
        "RevisionIdSeparators", "RevisionParameters", "StateChanges", "IsShared", "IsPayloadShared",
        "SourceQuarnGUID", "SourceGUID", "IsVisible", "IsApplicable"}},
      {ZEN_Component::Descriptor(), "ZEN_Component", Share, "", "", "", "", "", true, false, false, false, nullptr,
       "", {"Revision", "Symbols", "Footprints", "Simulations"}},
      {ZEN_Facet::Descriptor(), "ZEN_Facet", Share, "Facet", "Facets", "Facet", "Facets", "ZEN_Facets", true, false,
       false, false, nullptr, "", {}},
      {ZEN_ItemRevisionParameter::Descriptor(), "ZEN_ItemRevisionParameter", Obj, "Item Revision Parameter",
       "Item Revision Parameters", "ItemRevisionParameter", "ItemRevisionParameters", "ZEN_ItemRevisionParameters",
       false, false, false, false, Revision, "ItemRevisionGUID", {"ParameterValue", "ItemRevisionGUID"}},
      {ZEN_LifeCycleStateTransition::Descriptor(), "ZEN_LifeCycleStateTransition", Obj, "Lifecycle State Transition",
       "Lifecycle State Transitions", "LifeCycleStateTransition", "LifeCycleStateTransitions",
       "ZEN_LifeCycleStateTransitions", false, false, false, false, nullptr, "",
       {"MenuTextFormat", "LifeCycleStateBeforeGUID", "LifeCycleStateAfterGUID", "LifeCycleDefinitionGUID",
        "TransitionIndex", "PermissionType"}},
      {ZEN_LifeCycleState::Descriptor(), "ZEN_LifeCycleState", Obj, "Lifecycle State", "Lifecycle States",
       "LifeCycleState", "LifeCycleStates", "ZEN_LifeCycleStates", false, false, false, false, nullptr, "",
       {"Description", "StateIndex", "LifeCycleStageGUID", "LifeCycleDefinitionGUID", "IsInitialState", "Color",
        "TextColor", "IsVisible", "IsApplicable"}},
      {ZEN_ContentTypeLink::Descriptor(), "ZEN_ContentTypeLink", Obj, "Content Type Link", "Content Type Links",
       "ContentTypeLink", "ContentTypeLinks", "ZEN_ContentTypeLinks", false, false, false, false, nullptr, "",
       {"ObjectGUID", "ContentTypeGUID"}},
      {ZEN_LifeCycleStage::Descriptor(), "ZEN_LifeCycleStage", Obj, "Lifecycle Stage", "Lifecycle Stages",
       "LifeCycleStage", "LifeCycleStages", "ZEN_LifeCycleStages", false, false, false, false, nullptr, "",
       {"StageIndex", "LifeCycleDefinitionGUID", "States"}},
      {ZEN_LifeCycleDefinition::Descriptor(), "ZEN_LifeCycleDefinition", Share, "Lifecycle Definition",
       "Lifecycle Definitions", "LifeCycleDefinition", "LifeCycleDefinitions", "ZEN_LifeCycleDefinitions", true,
       false, true, false, nullptr, "",
       {"LifeCycleManagement", "LinkToRevisionScheme", "ControlPerContentType", "Stages", "StateTransitions",
        "ContentTypeLinks"}},
      {ZEN_LifeCycleStateChange::Descriptor(), "ZEN_LifeCycleStateChange", Obj, "Lifecycle State Change",
       "Lifecycle State Changes", "LifeCycleStateChange", "LifeCycleStateChanges", "ZEN_LifeCycleStateChanges",
       false, false, true, false, Revision, "ItemRevisionGUID",
       {"ItemRevisionGUID", "LifeCycleStateTransitionGUID", "LifeCycleStateAfterGUID", "Note"}},
      {ZEN_RevisionNamingScheme::Descriptor(), "ZEN_RevisionNamingScheme", Share, "Revision Naming Scheme",
       "Revision Naming Schemes", "RevisionNamingScheme", "RevisionNamingSchemes", "ZEN_RevisionNamingSchemes",
       true, false, true, false, nullptr, "",
       {"ItemRevisionSeparator", "ControlPerContentType", "Levels", "ContentTypeLinks"}},
      {ZEN_RevisionNameLevel::Descriptor(), "ZEN_RevisionNameLevel", Obj, "Revision Name Level",
       "Revision Name Levels", "RevisionNameLevel", "RevisionNameLevels", "ZEN_RevisionNameLevels", false, false,
       false, false, nullptr, "",
       {"LevelIndex", "LevelSequence", "LevelSeparator", "MinimumWidth", "RevisionNamingSchemeGUID"}},
      {ZEN_DataFile::Descriptor(), "ZEN_DataFile", Obj, "Data File", "Data Files", "DataFile", "DataFiles",
       "ZEN_DataFiles", false, false, false, false, nullptr, "", {"OwnerGUID", "Hash", "DataFolderGUID", "Location"}},
      {ZEN_DataFolder::Descriptor(), "ZEN_DataFolder", Obj, "Data Folder", "Data Folders", "DataFolder",
       "DataFolders", "ZEN_DataFolders", false, false, false, false, nullptr, "", dataFolder},
      {ZEN_SharedDataFolder::Descriptor(), "ZEN_SharedDataFolder", DataFolder, "Data Folder", "Data Folders",
       "DataFolder", "DataFolders", "ZEN_DataFolders", true, false, false, false, nullptr, "", dataFolder},
      {ZEN_MoveFolder::Descriptor(), "ZEN_MoveFolder", Spaced, "Folder", "Folders", "MoveFolder", "MoveFolders",
       "ZEN_MoveFolders", true, false, false, false, Folder, "ParentFolderGUID", {"ParentFolderGUID"}},
      {ZEN_MoveItem::Descriptor(), "ZEN_MoveItem", Obj, "Item", "Items", "MoveItem", "MoveItems", "ZEN_MoveItems",
       true, false, false, false, Folder, "FolderGUID", {"FolderGUID"}},
      {ZEN_AsyncScriptTask::Descriptor(), "ZEN_AsyncScriptTask", Obj, "Task", "Tasks", "Task", "Taskss",
       "ZEN_AsyncScriptTasks", false, false, false, false, nullptr, "", {"Status", "ScriptResult"}},
      {ZEN_ParameterMetadata::Descriptor(), "ZEN_ParameterMetadata", Obj, "Parameter Metadata",
       "Parameter Metadatas", "ParameterMetadata", "ParameterMetadatas", "ZEN_ParameterMetadatas", false, false,
       false, false, nullptr, "",
       {"ParameterHRID", "ParameterUserFriendlyName", "ParameterFlags", "ParameterRank", "ParameterMetadata",
        "ScopeGUID"}},
      {ZEN_AcquisitionPointer::Descriptor(), "ZEN_AcquisitionPointer", Obj, "Acquisition Pointer",
       "Acquisition Pointers", "AcquisitionPointer", "AcquisitionPointers", "ZEN_AcquisitionPointers", false, false,
       false, false, nullptr, "", {"SourceQuarnGUID", "SourceGUID", "ObjectType"}},
  };
  // Both sizes are asserted before the loop because it uses the row number as index into
  // APIObjectClasses(). A class too few stops the test here and not with a read past the end.
  ASSERT_EQ(rows.size(), 35u);
  ASSERT_EQ(APIObjectClasses().size(), 35u);

  // The members of ZEN_Object in serialised order; the expected list of each class starts with
  // them.
  const S base = {"GUID",          "HRID",          "CreatedAt",         "LastModifiedAt",
                  "CreatedByGUID", "LastModifiedByGUID", "CreatedByName", "LastModifiedByName"};
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(APIObjectClasses()[i], r.Class);
    EXPECT_EQ(r.Class->ClassName(), r.Name);
    EXPECT_EQ(FindZENClass(r.Name), r.Class);
    EXPECT_EQ(r.Class->Base(), r.Base);
    EXPECT_EQ(r.Class->Caption(), r.Caption);
    EXPECT_EQ(r.Class->PluralCaption(), r.PluralCaption);
    EXPECT_EQ(r.Class->ObjectName(), r.ObjectName);
    EXPECT_EQ(r.Class->PluralObjectName(), r.PluralObjectName);
    EXPECT_EQ(r.Class->PluralClassName(), r.PluralClassName);
    EXPECT_EQ(r.Class->SupportsACL(), r.ACL);
    EXPECT_EQ(r.Class->SuppressACL(), r.Suppress);
    EXPECT_EQ(r.Class->SupportsEvents(), r.Events);
    EXPECT_EQ(r.Class->ExtendedUpdateEvent(), r.Extended);
    EXPECT_EQ(r.Class->ParentClass(), r.Container);

    // An instance answers for its class.
    std::unique_ptr<ZEN_Object> obj = r.Class->Create();
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->ClassType(), r.Class);
    EXPECT_EQ(obj->ClassName(), r.Name);
    // The tag name puts "XML" before the class name, so a folder answers "XMLZEN_Folder". It is
    // not the root element name that the tests below hand to ToXML, which is the bare class name.
    EXPECT_EQ(obj->TagName(), std::string("XML") + r.Name);
    EXPECT_EQ(obj->Caption(), r.Caption);
    EXPECT_EQ(obj->PluralClassName(), r.PluralClassName);
    EXPECT_EQ(obj->SupportsACL(), r.ACL);
    EXPECT_EQ(obj->ParentClass(), r.Container);
    // Asks the same question in two ways, of the instance by class info and of the descriptor by
    // descriptor. Both must agree on whether the class stands on ZEN_ShareableObject.
    EXPECT_EQ(obj->InheritsFrom(ZEN_ShareableObject::StaticClassInfo()), r.Class->InheritsFrom(Share));

    // ParentGUID answers its field and nothing else.
    for (const TMember* m : obj->ClassInfo()->AllMembers())
      if (m->Kind == TMemberKind::mkString) m->Ref<std::string>(*obj) = std::string("v-") + m->Name;
    // By now each string member holds a text made from its own name, so the answer shows which
    // field was read: an item must say "v-FolderGUID". A row with "" must get an empty string
    // although all its string fields are filled.
    EXPECT_EQ(obj->ParentGUID(), *r.ParentGUIDField ? std::string("v-") + r.ParentGUIDField : std::string());

    // The serialised members: those of the bases, then the class's own, in order.
    S expected = base;
    // Only descendants of ZEN_ShareableObject have these two members, directly after the eight of
    // the base. ZEN_MoveFolder stands on ZEN_SpacedObject and gets neither, so its row also pins
    // that this base adds no serialised member.
    if (r.Class->InheritsFrom(Share)) {
      expected.push_back("SharingControl");
      expected.push_back("AccessRights");
    }
    expected.insert(expected.end(), r.OwnMembers.begin(), r.OwnMembers.end());
    std::unique_ptr<TJSONObject> json = CreateJSONObject(obj.get());
    S names;
    // The names are taken by position and compared as a sequence, so a field that has moved in its
    // declaration fails here just like one that is missing.
    for (int k = 0; k < json->Count(); ++k) names.push_back(json->NameOf(k));
    EXPECT_EQ(names, expected);
    // XML has the same elements in the same order, less the unset dates.
    TXMLElement element("X");
    obj->Serialize(element);
    S elements;
    for (int k = 0; k < element.ChildCount(); ++k) elements.push_back(element.ChildByIndex(k)->ElementName.str());
    S withoutDates;
    // The object is new and just its strings were filled, so all its dates are unset; JSON lists
    // them with empty texts but XML leaves them out. The four date members are named one by one
    // here, so a class with a new date member needs its name in this condition.
    for (const std::string& n : expected)
      if (n != "CreatedAt" && n != "LastModifiedAt" && n != "ReleaseDate" && n != "RevLastModifiedAt")
        withoutDates.push_back(n);
    EXPECT_EQ(elements, withoutDates);
  }
  // The lookup ignores case and also knows the base classes. A plural name is no class name, and
  // ZEN_FacetCounter is serialisable but not a ZEN_Object, so both give nullptr.
  EXPECT_EQ(FindZENClass("zen_folder"), Folder);
  EXPECT_EQ(FindZENClass("ZEN_ShareableObject"), Share);
  EXPECT_EQ(FindZENClass("ZEN_Folders"), nullptr);
  EXPECT_EQ(FindZENClass("ZEN_FacetCounter"), nullptr);
}

// Pins the values a new object starts with. A revision and a lifecycle state begin visible and
// applicable, while IsShared and IsInitialState begin false. Code that creates such objects
// without setting these flags depends on that.
TEST(APIObjects, InitialValues) {
  ZEN_ItemRevision revision;
  EXPECT_TRUE(revision.IsVisible);
  EXPECT_TRUE(revision.IsApplicable);
  EXPECT_FALSE(revision.IsShared);
  EXPECT_TRUE(IsZeroDateTime(revision.ReleaseDate));
  EXPECT_EQ(revision.RevisionParameters.Count(), 0);
  // The child lists in the header are built with {true}, which makes them owners: clearing the
  // list or destroying the revision frees the parameters in it.
  EXPECT_TRUE(revision.RevisionParameters.FreeOnClear);

  ZEN_Quarn quarn;
  EXPECT_EQ(quarn.AccessRights, 1);

  ZEN_LifeCycleState state;
  EXPECT_TRUE(state.IsVisible);
  EXPECT_TRUE(state.IsApplicable);
  EXPECT_FALSE(state.IsInitialState);

  ZEN_AsyncScriptTask task;
  EXPECT_EQ(task.Status, atsWorking);

  // Made through the descriptor the same way.
  std::unique_ptr<ZEN_Object> made = ZEN_ItemRevision::Descriptor()->Create();
  EXPECT_TRUE(static_cast<ZEN_ItemRevision&>(*made).IsApplicable);

  ZEN_Component component;
  // An assertion that stops the test, since the next line dereferences the pointer. The
  // constructor of the component must have made the revision.
  ASSERT_TRUE(component.Revision);
  EXPECT_TRUE(component.Revision->IsVisible);
  // No count can be negative, so a sum of zero means that each of the three lists is empty.
  EXPECT_EQ(component.Symbols.Count() + component.Footprints.Count() + component.Simulations.Count(), 0);
}

// ---------------------------------------------------------------------------------------
// A full item revision in XML and JSON.

const char* const kRevGUID = "8E6B2D1A-3C4F-4A5B-9C8D-7E6F5A4B3C2D";

// A revision with its members and children filled, whose two written forms are spelt out in
// kRevisionXml and kRevisionJson. A change to a value here needs the same change in both texts.
// Between them the values cover the special cases: characters that XML or JSON escapes, an unset
// release date, empty strings, a nil string and flags of both kinds.
struct TRevisionFixture {
  ZEN_ItemRevision Rev;
  TBaseFields Base{kRevGUID, "CMP-001-0001", "2019-08-29T13:05:07.042Z", "2020-01-02T03:04:05.006Z",
                 "U1", "U2", "Ann", "Bob & Co"};
  TBaseFields Param1{"P1", "Resistance", "", "", "", "", "", ""};
  TBaseFields Param2{"P2", "Tolerance", "", "", "", "", "", ""};
  TBaseFields Change{"C1", "", "2019-09-01T00:00:00.000Z", "", "U1", "", "", ""};

  TRevisionFixture() {
    // The numbers must match the date texts in Base: 13:05:07 and 42 milliseconds is written as
    // 13:05:07.042Z, with the milliseconds padded to three digits.
    SetBase(Rev, Base, EncodeDateTime(2019, 8, 29, 13, 5, 7, 42), EncodeDateTime(2020, 1, 2, 3, 4, 5, 6));
    // Goes out as the number 1 in both expected texts.
    Rev.SharingControl = cSharingControl_Collaborators;
    Rev.AccessRights = 15;
    Rev.RevisionId = "A.1";
    Rev.AncestorItemRevisionGUID = "";
    Rev.Description = "Resistor <10k>";
    Rev.Comment = "";
    Rev.LifeCycleStateGUID = "S1";
    Rev.ItemGUID = "I1";
    Rev.ItemHRID = "CMP-001";
    Rev.ItemDescription = "Res/SMD";
    Rev.ContentTypeGUID = "CT";
    Rev.FolderGUID = "F1";
    Rev.RevisionIdLevels.Add("A");
    Rev.RevisionIdLevels.Add("1");
    // One separator for two levels: "A", "." and "1" together spell the RevisionId "A.1" set
    // above. The lists are independent of each other, and nothing here derives the id from them.
    Rev.RevisionIdSeparators.Add(".");
    // Made with new and handed to an owning list by Add further down. From then on the revision
    // frees it, so the fixture must not delete it.
    auto* p1 = new ZEN_ItemRevisionParameter;
    SetBase(*p1, Param1, 0, 0);
    p1->ParameterValue = "10k";
    p1->ItemRevisionGUID = kRevGUID;
    Rev.RevisionParameters.Add(p1);
    auto* p2 = new ZEN_ItemRevisionParameter;
    SetBase(*p2, Param2, 0, 0);
    p2->ParameterValue = "1%";
    p2->ItemRevisionGUID = kRevGUID;
    Rev.RevisionParameters.Add(p2);
    auto* c = new ZEN_LifeCycleStateChange;
    // A date without a time is midnight and is written as 00:00:00.000Z. The modification time 0
    // means unset: no element in XML, an empty string in JSON.
    SetBase(*c, Change, EncodeDate(2019, 9, 1), 0);
    c->ItemRevisionGUID = kRevGUID;
    c->LifeCycleStateTransitionGUID = "T1";
    c->LifeCycleStateAfterGUID = "S1";
    // The quotation marks stay bare in the XML element but need a backslash each in JSON.
    c->Note = "\"released\"";
    Rev.StateChanges.Add(c);
    Rev.IsShared = true;
    Rev.IsPayloadShared = false;
    Rev.SourceQuarnGUID = "";
    Rev.SourceGUID = NilString;  // absent
    Rev.IsVisible = true;
    // The opposite of the value a new revision starts with, so a reader that passed over this
    // member would be noticed when the object is written again.
    Rev.IsApplicable = false;
  }

  // The revision in JSON, its release date as written ("" when unset).
  static std::string ExpectedJson(const std::string& releaseDate = "");
};

// The fixture's revision in the element form and in JSON, letter for letter.
const std::string kRevisionXml =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<ZEN_ItemRevision xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\r\n"
    "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\r\n"
    "    <GUID>8E6B2D1A-3C4F-4A5B-9C8D-7E6F5A4B3C2D</GUID>\r\n"
    "    <HRID>CMP-001-0001</HRID>\r\n"
    "    <CreatedAt>2019-08-29T13:05:07.042Z</CreatedAt>\r\n"
    "    <LastModifiedAt>2020-01-02T03:04:05.006Z</LastModifiedAt>\r\n"
    "    <CreatedByGUID>U1</CreatedByGUID>\r\n"
    "    <LastModifiedByGUID>U2</LastModifiedByGUID>\r\n"
    "    <CreatedByName>Ann</CreatedByName>\r\n"
    "    <LastModifiedByName>Bob &amp; Co</LastModifiedByName>\r\n"
    "    <SharingControl>1</SharingControl>\r\n"
    "    <AccessRights>15</AccessRights>\r\n"
    "    <RevisionId>A.1</RevisionId>\r\n"
    "    <AncestorItemRevisionGUID />\r\n"
    "    <Description>Resistor &lt;10k&gt;</Description>\r\n"
    "    <Comment />\r\n"
    "    <LifeCycleStateGUID>S1</LifeCycleStateGUID>\r\n"
    "    <ItemGUID>I1</ItemGUID>\r\n"
    "    <ItemHRID>CMP-001</ItemHRID>\r\n"
    "    <ItemDescription>Res/SMD</ItemDescription>\r\n"
    "    <ContentTypeGUID>CT</ContentTypeGUID>\r\n"
    "    <FolderGUID>F1</FolderGUID>\r\n"
    "    <RevisionIdLevels>\r\n"
    "        <item>A</item>\r\n"
    "        <item>1</item>\r\n"
    "    </RevisionIdLevels>\r\n"
    "    <RevisionIdSeparators>\r\n"
    "        <item>.</item>\r\n"
    "    </RevisionIdSeparators>\r\n"
    "    <RevisionParameters>\r\n"
    "        <item>\r\n"
    "            <GUID>P1</GUID>\r\n"
    "            <HRID>Resistance</HRID>\r\n"
    "            <CreatedByGUID />\r\n"
    "            <LastModifiedByGUID />\r\n"
    "            <CreatedByName />\r\n"
    "            <LastModifiedByName />\r\n"
    "            <ParameterValue>10k</ParameterValue>\r\n"
    "            <ItemRevisionGUID>8E6B2D1A-3C4F-4A5B-9C8D-7E6F5A4B3C2D</ItemRevisionGUID>\r\n"
    "        </item>\r\n"
    "        <item>\r\n"
    "            <GUID>P2</GUID>\r\n"
    "            <HRID>Tolerance</HRID>\r\n"
    "            <CreatedByGUID />\r\n"
    "            <LastModifiedByGUID />\r\n"
    "            <CreatedByName />\r\n"
    "            <LastModifiedByName />\r\n"
    "            <ParameterValue>1%</ParameterValue>\r\n"
    "            <ItemRevisionGUID>8E6B2D1A-3C4F-4A5B-9C8D-7E6F5A4B3C2D</ItemRevisionGUID>\r\n"
    "        </item>\r\n"
    "    </RevisionParameters>\r\n"
    "    <StateChanges>\r\n"
    "        <item>\r\n"
    "            <GUID>C1</GUID>\r\n"
    "            <HRID />\r\n"
    "            <CreatedAt>2019-09-01T00:00:00.000Z</CreatedAt>\r\n"
    "            <CreatedByGUID>U1</CreatedByGUID>\r\n"
    "            <LastModifiedByGUID />\r\n"
    "            <CreatedByName />\r\n"
    "            <LastModifiedByName />\r\n"
    "            <ItemRevisionGUID>8E6B2D1A-3C4F-4A5B-9C8D-7E6F5A4B3C2D</ItemRevisionGUID>\r\n"
    "            <LifeCycleStateTransitionGUID>T1</LifeCycleStateTransitionGUID>\r\n"
    "            <LifeCycleStateAfterGUID>S1</LifeCycleStateAfterGUID>\r\n"
    "            <Note>\"released\"</Note>\r\n"
    "        </item>\r\n"
    "    </StateChanges>\r\n"
    "    <IsShared>true</IsShared>\r\n"
    "    <IsPayloadShared>false</IsPayloadShared>\r\n"
    "    <SourceQuarnGUID />\r\n"
    "    <IsVisible>true</IsVisible>\r\n"
    "    <IsApplicable>false</IsApplicable>\r\n"
    "</ZEN_ItemRevision>\r\n";
// The same content in JSON. It differs from the XML in that unset dates are there as "", flags are
// 1 and 0, the slash in "Res/SMD" has a backslash and the nil string is written out. The last
// piece leaves the raw literals for the two \xFF bytes, because a raw literal would keep the
// backslash and the letters as they stand.
const std::string kRevisionJson =
    R"({"GUID":"8E6B2D1A-3C4F-4A5B-9C8D-7E6F5A4B3C2D","HRID":"CMP-001-0001")"
    R"(,"CreatedAt":"2019-08-29T13:05:07.042Z","LastModifiedAt":"2020-01-02T03:04:05.006Z")"
    R"(,"CreatedByGUID":"U1","LastModifiedByGUID":"U2","CreatedByName":"Ann")"
    R"(,"LastModifiedByName":"Bob & Co","SharingControl":1,"AccessRights":15,"RevisionId":"A.1")"
    R"(,"AncestorItemRevisionGUID":"","Description":"Resistor <10k>","Comment":"","LifeCycleStateGUID":"S1")"
    R"(,"ItemGUID":"I1","ReleaseDate":"","ItemHRID":"CMP-001","ItemDescription":"Res\/SMD")"
    R"(,"ContentTypeGUID":"CT","FolderGUID":"F1","RevisionIdLevels":["A","1"],"RevisionIdSeparators":["."])"
    R"(,"RevisionParameters":[{"GUID":"P1","HRID":"Resistance","CreatedAt":"","LastModifiedAt":"")"
    R"(,"CreatedByGUID":"","LastModifiedByGUID":"","CreatedByName":"","LastModifiedByName":"")"
    R"(,"ParameterValue":"10k","ItemRevisionGUID":"8E6B2D1A-3C4F-4A5B-9C8D-7E6F5A4B3C2D"},{"GUID":"P2")"
    R"(,"HRID":"Tolerance","CreatedAt":"","LastModifiedAt":"","CreatedByGUID":"","LastModifiedByGUID":"")"
    R"(,"CreatedByName":"","LastModifiedByName":"","ParameterValue":"1%")"
    R"(,"ItemRevisionGUID":"8E6B2D1A-3C4F-4A5B-9C8D-7E6F5A4B3C2D"}],"StateChanges":[{"GUID":"C1","HRID":"")"
    R"(,"CreatedAt":"2019-09-01T00:00:00.000Z","LastModifiedAt":"","CreatedByGUID":"U1")"
    R"(,"LastModifiedByGUID":"","CreatedByName":"","LastModifiedByName":"")"
    R"(,"ItemRevisionGUID":"8E6B2D1A-3C4F-4A5B-9C8D-7E6F5A4B3C2D","LifeCycleStateTransitionGUID":"T1")"
    R"(,"LifeCycleStateAfterGUID":"S1","Note":"\"released\""}],"IsShared":1,"IsPayloadShared":0)"
    R"(,"SourceQuarnGUID":"","SourceGUID":")" "\xFF" "NIL" "\xFF" R"(","IsVisible":1,"IsApplicable":0})";

// Starts from kRevisionJson and swaps the unset release date for the given one; with the default
// argument the text comes back the same. It counts on the unset member being in that text in just
// this spelling: without it, find gives npos and replace throws.
std::string TRevisionFixture::ExpectedJson(const std::string& releaseDate) {
  const std::string unset = "\"ReleaseDate\":\"\"";
  std::string json = kRevisionJson;
  json.replace(json.find(unset), unset.size(), "\"ReleaseDate\":\"" + releaseDate + "\"");
  return json;
}

// Compares complete texts, so order, indents, line ends and escapes all count. Afterwards each
// form is read into another revision, and that one is judged by what it writes.
TEST(APIObjects, ItemRevisionInXMLAndJSON) {
  TRevisionFixture f;
  const std::string xml = ToXML(f.Rev, "ZEN_ItemRevision");
  EXPECT_EQ(xml, kRevisionXml);
  const std::string json = ToJSON(f.Rev);
  EXPECT_EQ(json, kRevisionJson);
  // The nil string travels in JSON as its five characters.
  EXPECT_NE(json.find("\"SourceGUID\":\"\xFFNIL\xFF\""), std::string::npos);

  // XML back: the left-out nil string reads as empty, the unset date as 0.
  ZEN_ItemRevision fromXml;
  // Both members get old values that the XML has no elements for. They must be gone after the
  // read, which shows that a missing element resets a string or a date and does not leave it.
  fromXml.SourceGUID = "stale";
  fromXml.ReleaseDate = 40000;
  FromXML(fromXml, xml);
  EXPECT_EQ(fromXml.SourceGUID, "");
  EXPECT_EQ(fromXml.ReleaseDate, 0);
  // The XML has lost the difference between nil and empty, so the source is set to an empty string
  // before the two are compared as JSON. It is set back to nil for the JSON half of the test.
  f.Rev.SourceGUID = "";
  EXPECT_EQ(ToJSON(fromXml), ToJSON(f.Rev));
  // JSON back: every member, the nil string included.
  f.Rev.SourceGUID = NilString;
  ZEN_ItemRevision fromJson;
  FromJSON(fromJson, json);
  EXPECT_EQ(fromJson.SourceGUID, NilString);
  // What was read from JSON is written as XML. Crossing the forms means that a slip shared by the
  // reader and writer of one form cannot cancel itself out.
  EXPECT_EQ(ToXML(fromJson, "ZEN_ItemRevision"), xml);
  // The time has gone through a text with milliseconds, so the comparison allows the last few bits
  // of the double to differ.
  EXPECT_DOUBLE_EQ(fromJson.CreatedAt, f.Rev.CreatedAt);
  ASSERT_EQ(fromJson.StateChanges.Count(), 1);
  EXPECT_EQ(fromJson.StateChanges[0]->Note, "\"released\"");
}

// Looks at single members of a new revision in the JSON tree and not at the text. The flags must
// be there as the numbers 1 and 0, and the unset release date as an empty string, not as a missing
// member or a null.
TEST(APIObjects, NewItemRevisionInJSON) {
  ZEN_ItemRevision r;
  std::unique_ptr<TJSONObject> json = CreateJSONObject(&r);
  EXPECT_EQ(JSONObjectToInteger(*json, "IsVisible"), 1);
  EXPECT_EQ(JSONObjectToInteger(*json, "IsApplicable"), 1);
  EXPECT_EQ(JSONObjectToInteger(*json, "IsShared"), 0);
  const TJSONValue* release = json->Field("ReleaseDate");
  // The order of the checks matters: the member must exist before its kind is asked, and the kind
  // must be a string before the cast in the last line is valid.
  ASSERT_TRUE(release);
  ASSERT_EQ(release->Kind(), TJSONKind::jsString);
  EXPECT_EQ(static_cast<const TJSONString*>(release)->Value, "");
}

// ---------------------------------------------------------------------------------------
// Nested folders.

struct TFolderShape {
  // A folder tree as plain values. MakeFolder turns it into objects, FolderXml and FolderJson into
  // the expected texts, so a field added here must be handled in all three. The HRID is no field:
  // each of the three derives it from the GUID, so folder "F1" has "HR-F1".
  std::string GUID, Description, ParentFolderGUID;
  bool IsShared = false;
  int FacetCount = 0;
  std::vector<std::string> ParameterGUIDs;
  std::vector<TFolderShape> Sub;
};

// Builds the folder and, by calling itself, everything below it. The caller owns the root alone;
// all other objects belong to the lists of their parents and go when the root goes.
std::unique_ptr<ZEN_Folder> MakeFolder(const TFolderShape& s) {
  auto f = std::make_unique<ZEN_Folder>();
  f->GUID = s.GUID;
  f->HRID = "HR-" + s.GUID;
  f->Description = s.Description;
  f->ParentFolderGUID = s.ParentFolderGUID;
  f->IsShared = s.IsShared;
  f->FacetCount = s.FacetCount;
  for (const std::string& g : s.ParameterGUIDs) {
    auto* p = new ZEN_FolderParameter;
    p->GUID = g;
    // A parameter names its folder by GUID, and its value is the fixed "d". FolderXml and
    // FolderJson write the same two values without asking the object.
    p->FolderGUID = s.GUID;
    p->DefaultValue = "d";
    f->FolderParameters.Add(p);
  }
  // release() is needed because the owning list takes over the raw pointer. If the unique_ptr kept
  // it as well, the sub-folder would be freed twice.
  for (const TFolderShape& sub : s.Sub) f->SubFolders.Add(MakeFolder(sub).release());
  return f;
}

// Writes the members of a folder without an element around them. The caller opens that element:
// the document for the root, "item" for a folder in a list, as the recursion below does.
void FolderXml(TXmlLines& x, const TFolderShape& s) {
  BaseXml(x, TBaseFields{s.GUID, "HR-" + s.GUID, "", "", "", "", "", ""});
  x.Int("SharingControl", 0).Int("AccessRights", 0).Str("Description", s.Description).Str("SharedName", "");
  x.Bool("IsShared", s.IsShared).Str("FolderTypeGUID", "").Str("ParentFolderGUID", s.ParentFolderGUID);
  x.Int("FacetCount", s.FacetCount).Int("Attributes", 0);
  // A list without elements is one "<FolderParameters />", while a filled one has start and end
  // lines. The same choice is made for SubFolders below.
  if (s.ParameterGUIDs.empty()) {
    x.Leaf("FolderParameters", "");
  } else {
    x.Open("FolderParameters");
    for (const std::string& g : s.ParameterGUIDs) {
      x.Open("item");
      BaseXml(x, TBaseFields{g, "", "", "", "", "", "", ""});
      x.Str("FolderGUID", s.GUID).Str("DefaultValue", "d").Close("item");
    }
    x.Close("FolderParameters");
  }
  if (s.Sub.empty()) {
    x.Leaf("SubFolders", "");
  } else {
    x.Open("SubFolders");
    for (const TFolderShape& sub : s.Sub) {
      x.Open("item");
      FolderXml(x, sub);
      x.Close("item");
    }
    x.Close("SubFolders");
  }
}

// Unlike FolderXml this returns a finished object with its braces. The children are therefore
// turned into texts first and handed to Objects in one go, parameters before sub-folders as
// declared.
std::string FolderJson(const TFolderShape& s) {
  TJsonMembers j;
  BaseJson(j, TBaseFields{s.GUID, "HR-" + s.GUID, "", "", "", "", "", ""});
  j.Int("SharingControl", 0).Int("AccessRights", 0).Str("Description", s.Description).Str("SharedName", "");
  j.Bool("IsShared", s.IsShared).Str("FolderTypeGUID", "").Str("ParentFolderGUID", s.ParentFolderGUID);
  j.Int("FacetCount", s.FacetCount).Int("Attributes", 0);
  std::vector<std::string> params, subs;
  for (const std::string& g : s.ParameterGUIDs) {
    TJsonMembers p;
    BaseJson(p, TBaseFields{g, "", "", "", "", "", "", ""});
    p.Str("FolderGUID", s.GUID).Str("DefaultValue", "d");
    params.push_back(p.Object());
  }
  for (const TFolderShape& sub : s.Sub) subs.push_back(FolderJson(sub));
  j.Objects("FolderParameters", params).Objects("SubFolders", subs);
  return j.Object();
}

// Three levels: F1 holds F2 and F4, and F2 holds F3. The root and the leaf have a parameter and
// the folders between have none, so filled and empty lists occur at different depths. It is built
// from the leaf upwards, because each shape is copied into its parent.
TFolderShape FolderTree() {
  TFolderShape leaf{"F3", "Leaf & more", "F2", false, 7, {"FP2"}, {}};
  TFolderShape middle{"F2", "Middle", "F1", true, 0, {}, {leaf}};
  TFolderShape sibling{"F4", "", "F1", false, 0, {}, {}};
  return TFolderShape{"F1", "Root", "", false, 2, {"FP1"}, {middle, sibling}};
}

// The whole tree in both forms, and back from both. The comparison of texts covers every folder;
// the few direct checks show that the leaf is where it belongs, two levels down, with its
// ampersand restored.
TEST(APIObjects, NestedSubFoldersInXMLAndJSON) {
  const TFolderShape tree = FolderTree();
  std::unique_ptr<ZEN_Folder> root = MakeFolder(tree);
  TXmlLines x;
  x.Document("ZEN_Folder");
  FolderXml(x, tree);
  x.Close("ZEN_Folder");
  const std::string xml = ToXML(*root, "ZEN_Folder");
  EXPECT_EQ(xml, x.Text);
  const std::string json = ToJSON(*root);
  EXPECT_EQ(json, FolderJson(tree));

  ZEN_Folder fromXml;
  FromXML(fromXml, xml);
  EXPECT_EQ(ToJSON(fromXml), json);
  ASSERT_EQ(fromXml.SubFolders.Count(), 2);
  ASSERT_EQ(fromXml.SubFolders[0]->SubFolders.Count(), 1);
  EXPECT_EQ(fromXml.SubFolders[0]->SubFolders[0]->Description, "Leaf & more");
  ZEN_Folder fromJson;
  FromJSON(fromJson, json);
  EXPECT_EQ(ToXML(fromJson, "ZEN_Folder"), xml);
}

TEST(APIObjects, ReadingSubFoldersWhenTheMemberIsMissing) {
  // Gives a new folder with two empty sub-folders each time, so that the count afterwards tells
  // kept (2) from emptied (0). The two forms differ on this point: what is left out of JSON stays,
  // what is left out of XML is cleared.
  auto withTwo = [] {
    auto f = std::make_unique<ZEN_Folder>();
    f->SubFolders.Add(new ZEN_Folder);
    f->SubFolders.Add(new ZEN_Folder);
    return f;
  };
  // JSON without "SubFolders": kept.
  auto f = withTwo();
  FromJSON(*f, "{\"GUID\":\"G\"}");
  EXPECT_EQ(f->SubFolders.Count(), 2);
  // JSON with an empty array: emptied.
  FromJSON(*f, "{\"SubFolders\":[]}");
  EXPECT_EQ(f->SubFolders.Count(), 0);
  // XML without the element: emptied.
  f = withTwo();
  TXmlLines x;
  x.Document("ZEN_Folder").Str("GUID", "G").Close("ZEN_Folder");
  FromXML(*f, x.Text);
  EXPECT_EQ(f->SubFolders.Count(), 0);
  // Shows that the text was really read, so the empty list above is the work of the reader.
  EXPECT_EQ(f->GUID, "G");
  // A member that is not an array is the JSON layer's error.
  f = withTwo();
  EXPECT_THROW(FromJSON(*f, "{\"SubFolders\":{}}"), EInvalidCast);
}

// ---------------------------------------------------------------------------------------
// Components, facets and script tasks.

// The members of a new revision with only its GUID set.
void PlainRevisionXml(TXmlLines& x, const std::string& guid) {
  // The expected members of an otherwise untouched revision, without an element around them, so
  // that it serves both "Revision" and the "item" elements of a list. ReleaseDate would stand
  // between ItemGUID and ItemHRID, but it is unset and so has no element.
  BaseXml(x, TBaseFields{guid, "", "", "", "", "", "", ""});
  x.Int("SharingControl", 0).Int("AccessRights", 0);
  for (const char* n : {"RevisionId", "AncestorItemRevisionGUID", "Description", "Comment", "LifeCycleStateGUID",
                        "ItemGUID", "ItemHRID", "ItemDescription", "ContentTypeGUID", "FolderGUID"})
    x.Str(n, "");
  x.Leaf("RevisionIdLevels", "").Leaf("RevisionIdSeparators", "").Leaf("RevisionParameters", "");
  x.Leaf("StateChanges", "").Bool("IsShared", false).Bool("IsPayloadShared", false);
  x.Str("SourceQuarnGUID", "").Str("SourceGUID", "").Bool("IsVisible", true).Bool("IsApplicable", true);
}

// The JSON twin of PlainRevisionXml. The empty strings come in two groups because ReleaseDate,
// which JSON does write when unset, must stand between ItemGUID and ItemHRID.
std::string PlainRevisionJson(const std::string& guid) {
  TJsonMembers j;
  BaseJson(j, TBaseFields{guid, "", "", "", "", "", "", ""});
  j.Int("SharingControl", 0).Int("AccessRights", 0);
  for (const char* n : {"RevisionId", "AncestorItemRevisionGUID", "Description", "Comment", "LifeCycleStateGUID",
                        "ItemGUID"})
    j.Str(n, "");
  j.Date("ReleaseDate", "");
  for (const char* n : {"ItemHRID", "ItemDescription", "ContentTypeGUID", "FolderGUID"}) j.Str(n, "");
  j.Strings("RevisionIdLevels", {}).Strings("RevisionIdSeparators", {}).Objects("RevisionParameters", {});
  j.Objects("StateChanges", {}).Bool("IsShared", false).Bool("IsPayloadShared", false);
  j.Str("SourceQuarnGUID", "").Str("SourceGUID", "").Bool("IsVisible", true).Bool("IsApplicable", true);
  return j.Object();
}

TEST(APIObjects, ComponentInXMLAndJSON) {
  ZEN_Component c;
  c.GUID = "C1";
  c.AccessRights = 3;
  // No revision has to be made first: the constructor of the component supplies it.
  c.Revision->GUID = "R1";
  auto* symbol = new ZEN_ItemRevision;
  symbol->GUID = "S1";
  c.Symbols.Add(symbol);

  TXmlLines x;
  x.Document("ZEN_Component");
  BaseXml(x, TBaseFields{"C1", "", "", "", "", "", "", ""});
  // A single object member has its members directly inside "Revision". The lists further down put
  // each of their revisions into an "item" element of its own.
  x.Int("SharingControl", 0).Int("AccessRights", 3).Open("Revision");
  PlainRevisionXml(x, "R1");
  x.Close("Revision").Open("Symbols").Open("item");
  PlainRevisionXml(x, "S1");
  x.Close("item").Close("Symbols").Leaf("Footprints", "").Leaf("Simulations", "");
  x.Close("ZEN_Component");
  const std::string xml = ToXML(c, "ZEN_Component");
  EXPECT_EQ(xml, x.Text);

  TJsonMembers j;
  BaseJson(j, TBaseFields{"C1", "", "", "", "", "", "", ""});
  j.Int("SharingControl", 0).Int("AccessRights", 3).Add("Revision", PlainRevisionJson("R1"));
  j.Objects("Symbols", {PlainRevisionJson("S1")}).Objects("Footprints", {}).Objects("Simulations", {});
  const std::string json = ToJSON(c);
  EXPECT_EQ(json, j.Object());

  // Read back into a component that already holds revisions elsewhere.
  ZEN_Component fromXml;
  // The text has an empty "Footprints", so this revision must be gone after the read, or the JSON
  // below would show it.
  fromXml.Footprints.Add(new ZEN_ItemRevision);
  FromXML(fromXml, xml);
  EXPECT_EQ(ToJSON(fromXml), json);
  ZEN_Component fromJson;
  FromJSON(fromJson, json);
  EXPECT_EQ(ToXML(fromJson, "ZEN_Component"), xml);

  // A new component holds one "Revision" element and the three list elements.
  ZEN_Component empty;
  TXMLElement e("X");
  empty.Serialize(e);
  ASSERT_TRUE(e.Children("Revision"));
  EXPECT_EQ(e.ChildCountByName("Revision"), 1);
  for (const char* list : {"Symbols", "Footprints", "Simulations"}) {
    ASSERT_TRUE(e.Children(list)) << list;
    EXPECT_EQ(e.Children(list)->ChildCount(), 0);
  }
  // An object member that is missing leaves the revision as it was, in both forms.
  ZEN_Component keep;
  keep.Revision->Description = "kept";
  FromJSON(keep, "{\"GUID\":\"K\"}");
  EXPECT_EQ(keep.Revision->Description, "kept");
  TXmlLines k;
  k.Document("ZEN_Component").Str("GUID", "K").Close("ZEN_Component");
  // Here a single object differs from a list: a missing list element in XML empties the list, but
  // a missing "Revision" does not touch the object, so its description survives.
  FromXML(keep, k.Text);
  EXPECT_EQ(keep.Revision->Description, "kept");
}

// The name, the hit count and the counter are all given values, so any of them that slipped into
// the output would break the comparison with texts made of the base and shareable members alone.
TEST(APIObjects, FacetWritesOnlyTheShareableMembers) {
  ZEN_Facet facet;
  facet.GUID = "FA";
  facet.FacetName = "Manufacturer";
  facet.TotalHitCount = 12;
  facet.SharingControl = 1;
  facet.AccessRights = 2;
  facet.Counters.Add(new ZEN_FacetCounter("Acme", 7));

  TJsonMembers j;
  BaseJson(j, TBaseFields{"FA", "", "", "", "", "", "", ""});
  j.Int("SharingControl", 1).Int("AccessRights", 2);
  EXPECT_EQ(ToJSON(facet), j.Object());
  TXmlLines x;
  x.Document("ZEN_Facet");
  BaseXml(x, TBaseFields{"FA", "", "", "", "", "", "", ""});
  x.Int("SharingControl", 1).Int("AccessRights", 2).Close("ZEN_Facet");
  EXPECT_EQ(ToXML(facet, "ZEN_Facet"), x.Text);

  // Reading leaves the name and counters alone; copies carry them.
  FromJSON(facet, j.Object());
  EXPECT_EQ(facet.FacetName, "Manufacturer");
  EXPECT_EQ(facet.Counters.Count(), 1);
  // Clone answers a pointer to the base class; the cast below holds because a copy has the class
  // of its source. The fields that are not serialised must come along, so a copy is more than
  // writing and reading the object again.
  std::unique_ptr<TSerializable> clone = facet.Clone();
  auto& copy = static_cast<ZEN_Facet&>(*clone);
  EXPECT_EQ(copy.FacetName, "Manufacturer");
  EXPECT_EQ(copy.TotalHitCount, 12);
  ASSERT_EQ(copy.Counters.Count(), 1);
  // The addresses must differ because each facet owns its counters. With a shared one, both facets
  // would free it.
  EXPECT_NE(copy.Counters[0], facet.Counters[0]);
  EXPECT_EQ(copy.Counters[0]->Value, "Acme");
  EXPECT_EQ(copy.Counters[0]->HitCount, 7);
}

// The status travels differently in the two forms: as its ordinal in JSON, so atsFinished is 1,
// and by its name in XML.
TEST(APIObjects, AsyncScriptTaskStatus) {
  ZEN_AsyncScriptTask task;
  task.GUID = "T";
  task.Status = atsFinished;
  task.ScriptResult = "<ok/>";
  TJsonMembers j;
  BaseJson(j, TBaseFields{"T", "", "", "", "", "", "", ""});
  j.Int("Status", 1).Str("ScriptResult", "<ok/>");
  EXPECT_EQ(ToJSON(task), j.Object());
  TXmlLines x;
  x.Document("ZEN_AsyncScriptTask");
  BaseXml(x, TBaseFields{"T", "", "", "", "", "", "", ""});
  x.Leaf("Status", "atsFinished").Str("ScriptResult", "<ok/>").Close("ZEN_AsyncScriptTask");
  EXPECT_EQ(ToXML(task, "ZEN_AsyncScriptTask"), x.Text);

  // JSON without "Status" leaves it; with it, the ordinal is read.
  FromJSON(task, "{\"ScriptResult\":\"r\"}");
  // The status was atsFinished, which is not the value a new task starts with, so a reader that
  // reset a missing "Status" would be caught here.
  EXPECT_EQ(task.Status, atsFinished);
  EXPECT_EQ(task.ScriptResult, "r");
  FromJSON(task, "{\"Status\":0}");
  EXPECT_EQ(task.Status, atsWorking);
  // XML: by name.
  ZEN_AsyncScriptTask fromXml;
  FromXML(fromXml, x.Text);
  EXPECT_EQ(fromXml.Status, atsFinished);
}

// ---------------------------------------------------------------------------------------
// Every class, filled through its member table, survives both forms and copying.

void FillMembers(TSerializable& obj, int seed, int depth) {
  // Counts the members from 1 in table order, whatever their kind. Together with the seed it makes
  // the values differ between neighbours: with seed 1 an integer in tenth place becomes 110. Two
  // members or two children that change places therefore show up in the texts.
  int n = 0;
  for (const TMember* m : obj.ClassInfo()->AllMembers()) {
    ++n;
    switch (m->Kind) {
      case TMemberKind::mkString:
        // Gives texts such as "GUID#1 <&>/", so each string member has to pass the escaping of
        // both forms.
        m->Ref<std::string>(obj) = std::string(m->Name) + "#" + std::to_string(seed) + " <&>/";
        break;
      case TMemberKind::mkInteger: m->Ref<int32_t>(obj) = seed * 100 + n; break;
      case TMemberKind::mkBoolean: m->Ref<TBoolean>(obj) = (seed + n) % 2 == 0; break;
      // A whole number of days and a quarter, so 06:00 on differing dates. A double holds such
      // values exactly, and a text with milliseconds loses nothing of them.
      case TMemberKind::mkDateTime: m->Ref<double>(obj) = 43000.25 + seed + n; break;
      // Written through the underlying type, as the table does not give the enumeration itself.
      // The one enumerated member of these classes is the task status, for which 1 is atsFinished,
      // the value that is not its default.
      case TMemberKind::mkEnum: m->Ref<uint8_t>(obj) = 1; break;
      case TMemberKind::mkObject:
        if (TSerializable* child = m->GetObject(obj)) FillMembers(*child, seed + 1, depth + 1);
        break;
      case TMemberKind::mkEncodedArray: {
        TAbstractList* list = m->GetList(obj);
        // Lists are filled in the object itself and in its children, but not deeper. Without this
        // limit a class that contains its own kind would go on for ever: a folder gets two
        // sub-folders, each of them two more, and those four keep empty lists.
        if (depth > 1) break;
        for (int k = 0; k < 2; ++k) {
          const int index = list->AddNewItem();
          // A list of strings has no serialisable elements and answers null here, so its new entry
          // is set through its address. Children get the seed times ten plus their place: seed 1
          // gives 10 and 11, and below them 100, 101, 110 and 111, so no two on a level are alike.
          if (TSerializable* child = list->GetSerializable(index))
            FillMembers(*child, seed * 10 + k, depth + 1);
          else
            *static_cast<std::string*>(list->AddressOf(index)) = "s" + std::to_string(seed + k);
        }
        break;
      }
      // Reached when a class gains a member of a kind that this switch does not know; it then
      // needs a case of its own. FAIL ends just this call, and the calling test goes on.
      default: FAIL() << "unexpected member kind in " << obj.ClassName() << "." << m->Name;
    }
  }
}

// Every object reachable through the lists and object members of `obj`.
void CollectChildren(TSerializable& obj, std::vector<const TSerializable*>& out) {
  // Goes depth first in member order and list order, so two objects of equal content give lists of
  // equal length with matching places. The object passed in is not included, and strings in lists
  // are passed over.
  for (const TMember* m : obj.ClassInfo()->AllMembers()) {
    if (m->Kind == TMemberKind::mkObject) {
      if (TSerializable* child = m->GetObject(obj)) {
        out.push_back(child);
        CollectChildren(*child, out);
      }
    } else if (m->Kind == TMemberKind::mkEncodedArray) {
      TAbstractList* list = m->GetList(obj);
      for (int i = 0; i < list->Count(); ++i)
        if (TSerializable* child = list->GetSerializable(i)) {
          out.push_back(child);
          CollectChildren(*child, out);
        }
    }
  }
}

// Needs no change for a new class or member, as everything comes from the class list and the
// member tables. The trace names the class, since all of them share the same lines.
TEST(APIObjects, EveryClassRoundTripsAndCopiesDeeply) {
  for (TZEN_Class c : APIObjectClasses()) {
    SCOPED_TRACE(c->ClassName());
    std::unique_ptr<ZEN_Object> source = c->Create();
    FillMembers(*source, 1, 0);
    const std::string json = ToJSON(*source);
    const std::string xml = ToXML(*source, c->ClassName());

    std::unique_ptr<ZEN_Object> fromXml = c->Create();
    FromXML(*fromXml, xml);
    // The object read from XML is written as JSON, and the one read from JSON as XML, each
    // compared with what the source wrote.
    EXPECT_EQ(ToJSON(*fromXml), json);
    std::unique_ptr<ZEN_Object> fromJson = c->Create();
    FromJSON(*fromJson, json);
    EXPECT_EQ(ToXML(*fromJson, c->ClassName()), xml);

    // A copy holds the same content in objects of its own.
    std::unique_ptr<ZEN_Object> copy = c->Create();
    source->CopyTo(*copy);
    EXPECT_EQ(ToJSON(*copy), json);
    std::vector<const TSerializable*> a, b;
    CollectChildren(*source, a);
    CollectChildren(*copy, b);
    // Equal lengths show that no child was lost or doubled. The loop after it then makes sure that
    // no object is part of both trees.
    ASSERT_EQ(a.size(), b.size());
    const std::set<const TSerializable*> sourceObjects(a.begin(), a.end());
    for (const TSerializable* o : b) EXPECT_EQ(sourceObjects.count(o), 0u);
    // Freeing the source leaves the copy whole.
    source.reset();
    // With the source gone, a child that the copy had merely borrowed would no longer exist. The
    // text must still be the one written at the start.
    EXPECT_EQ(ToJSON(*copy), json);
  }
}

// ---------------------------------------------------------------------------------------
// Copies of revisions and other classes.

TEST(APIObjects, CopyOfARevisionOwnsNewChildren) {
  // The lists end up with different lengths: two parameters and three state changes, two levels
  // and three separators. A copy that took its count from the wrong list would not pass.
  TRevisionFixture f;
  auto* extra = new ZEN_LifeCycleStateChange;
  extra->Note = "second";
  f.Rev.StateChanges.Add(extra);
  f.Rev.StateChanges.Add(new ZEN_LifeCycleStateChange);
  f.Rev.RevisionIdSeparators.Add("-");
  f.Rev.RevisionIdSeparators.Add("_");  // longer than the levels

  ZEN_ItemRevision target;
  // Counts the elements that the target held before the copy, one parameter and two state changes.
  // OnDestroy runs when such an object is destroyed.
  int destroyed = 0;
  auto* old = new ZEN_ItemRevisionParameter;
  old->OnDestroy = [&](TSerializable&) { ++destroyed; };
  target.RevisionParameters.Add(old);
  for (int i = 0; i < 2; ++i) {
    target.StateChanges.Add(new ZEN_LifeCycleStateChange);
    target.StateChanges[i]->OnDestroy = [&](TSerializable&) { ++destroyed; };
  }
  target.RevisionIdLevels.Add("old");

  f.Rev.CopyTo(target);
  // All three old elements must be freed by the copy itself, since the target's lists own them.
  // Fewer would mean a leak or new entries added behind the old ones.
  EXPECT_EQ(destroyed, 3);
  ASSERT_EQ(target.RevisionParameters.Count(), 2);
  ASSERT_EQ(target.StateChanges.Count(), 3);
  for (int i = 0; i < 2; ++i) EXPECT_NE(target.RevisionParameters[i], f.Rev.RevisionParameters[i]);
  for (int i = 0; i < 3; ++i) EXPECT_NE(target.StateChanges[i], f.Rev.StateChanges[i]);
  EXPECT_EQ(target.RevisionParameters[1]->ParameterValue, "1%");
  EXPECT_EQ(target.RevisionParameters[1]->ItemRevisionGUID, kRevGUID);
  // State changes keep their own fields too.
  EXPECT_EQ(target.StateChanges[0]->GUID, "C1");
  EXPECT_EQ(target.StateChanges[0]->LifeCycleStateTransitionGUID, "T1");
  EXPECT_EQ(target.StateChanges[0]->Note, "\"released\"");
  EXPECT_EQ(target.StateChanges[1]->Note, "second");
  EXPECT_EQ(std::vector<std::string>(target.RevisionIdLevels.begin(), target.RevisionIdLevels.end()),
            (std::vector<std::string>{"A", "1"}));
  EXPECT_EQ(std::vector<std::string>(target.RevisionIdSeparators.begin(), target.RevisionIdSeparators.end()),
            (std::vector<std::string>{".", "-", "_"}));
  EXPECT_EQ(target.AccessRights, 15);
  EXPECT_EQ(target.SharingControl, 1);
  EXPECT_FALSE(target.IsApplicable);
  EXPECT_EQ(target.Description, "Resistor <10k>");
  EXPECT_EQ(ToJSON(target), ToJSON(f.Rev));

  // Changing the source afterwards does not reach the copy.
  f.Rev.RevisionParameters[0]->ParameterValue = "changed";
  // The copy has a parameter object of its own, so the value from before the change is still
  // there.
  EXPECT_EQ(target.RevisionParameters[0]->ParameterValue, "10k");
}

TEST(APIObjects, CopyBetweenDifferentClasses) {
  // Folder into item: the shareable part only; the item's own fields stay.
  ZEN_Folder folder;
  folder.GUID = "F";
  folder.SharingControl = 1;
  folder.AccessRights = 9;
  // Both classes have a Description, but each declares its own. A copy between them carries what
  // their common base holds, so the same name in both is not enough and the item keeps "item".
  folder.Description = "folder";
  ZEN_Item item;
  item.Description = "item";
  item.Revisions.Add(new ZEN_ItemRevision);
  folder.CopyTo(item);
  EXPECT_EQ(item.GUID, "F");
  EXPECT_EQ(item.SharingControl, 1);
  EXPECT_EQ(item.AccessRights, 9);
  EXPECT_EQ(item.Description, "item");
  EXPECT_EQ(item.Revisions.Count(), 1);

  // Item into a non-shared item (a descendant): everything the item has.
  item.FolderGUID = "F0";
  ZEN_NonSharedItem nonShared;
  item.CopyTo(nonShared);
  EXPECT_EQ(nonShared.Description, "item");
  EXPECT_EQ(nonShared.FolderGUID, "F0");
  ASSERT_EQ(nonShared.Revisions.Count(), 1);
  // The copy into a descendant is deep as well: the new item owns a new revision, and each of the
  // two frees its own.
  EXPECT_NE(nonShared.Revisions[0], item.Revisions[0]);

  // Parameter metadata: its six fields.
  ZEN_ParameterMetadata meta;
  meta.GUID = "M";
  meta.ParameterHRID = "R";
  meta.ParameterUserFriendlyName = "Resistance";
  meta.ParameterFlags = "f";
  meta.ParameterRank = 3;
  meta.ParameterMetadata = "{}";
  meta.ScopeGUID = "S";
  ZEN_ParameterMetadata metaCopy;
  meta.CopyTo(metaCopy);
  // One comparison of the JSON covers the six fields and the GUID, and would also show a field
  // that got the value of another.
  EXPECT_EQ(ToJSON(metaCopy), ToJSON(meta));

  // A revision parameter into a revision parameter.
  ZEN_ItemRevisionParameter p;
  p.ParameterValue = "v";
  p.ItemRevisionGUID = "R";
  ZEN_ItemRevisionParameter q;
  p.CopyTo(q);
  EXPECT_EQ(q.ParameterValue, "v");
  EXPECT_EQ(q.ItemRevisionGUID, "R");
}

// ---------------------------------------------------------------------------------------
// Change events.

const TDateTime kStamp = 44197.25;  // 2021-01-01 06:00 UTC
// An event carries its time stamp as the plain day number, whereas dates inside the object are
// written as date texts. The two constants must be changed together.
const char* const kStampText = "44197.25";

// The envelope of an event. `member` names the field that holds the object: "Item" for ordinary
// events and "Revision" for a release. The author is the fixed "AUTH" that the tests pass in, and
// `object` must be finished JSON.
std::string Event(const std::string& action, const std::string& type, const std::string& member,
                  const std::string& object) {
  return "{\"Action\":\"" + action + "\",\"TimeStamp\":" + kStampText +
         ",\"Author\":\"AUTH\",\"ObjectType\":\"" + type + "\",\"" + member + "\":" + object + "}";
}

// Pins when a change posts an event and with which action; an empty text means that none is
// posted. An update of a revision counts as a release if the previous object is a revision with
// the same GUID that had no release date while the new one has. With such a previous object but no
// new release, nothing is posted. With a previous object that does not fit, or none, the update
// goes out as an ordinary one.
TEST(APIObjects, ChangeEvents) {
  const TFolderShape folderShape{"F1", "Root", "", false, 0, {}, {}};
  std::unique_ptr<ZEN_Folder> folder = MakeFolder(folderShape);
  const std::string folderJson = FolderJson(folderShape);

  // The stored revision before the update, and revisions in the states an update leaves.
  const std::string releaseText = "2021-01-01T06:00:00.000Z";
  const TDateTime release = EncodeDateTime(2021, 1, 1, 6, 0, 0, 0);
  TRevisionFixture stored;  // not released
  TRevisionFixture released;
  released.Rev.ReleaseDate = release;
  TRevisionFixture storedReleased;
  // Released a day before, so both the old and the new revision have a date. The update changes
  // the date but does not release the revision, and no event is expected.
  storedReleased.Rev.ReleaseDate = release - 1;
  TRevisionFixture described;  // only the description changed
  described.Rev.Description = "Resistor 10k";
  ZEN_ItemRevision otherCase;
  // The GUID of the fixture in lower case. GUIDs are compared letter by letter here, so this does
  // not count as the same revision and the update is posted as an ordinary one.
  otherCase.GUID = "8e6b2d1a-3c4f-4a5b-9c8d-7e6f5a4b3c2d";
  ZEN_Item notARevision;
  // The right GUID on an object of the wrong class: the GUID alone must not make it the previous
  // revision.
  notARevision.GUID = kRevGUID;

  ZEN_LifeCycleStateChange change;
  change.GUID = "SC";
  change.ItemRevisionGUID = kRevGUID;
  change.Note = "n";
  TJsonMembers cj;
  BaseJson(cj, TBaseFields{"SC", "", "", "", "", "", "", ""});
  cj.Str("ItemRevisionGUID", kRevGUID).Str("LifeCycleStateTransitionGUID", "").Str("LifeCycleStateAfterGUID", "");
  cj.Str("Note", "n");
  const std::string changeJson = cj.Object();

  struct Case {
    const char* Name;
    const ZEN_Object* Object;
    const char* Action;
    const ZEN_Object* Previous;
    std::string Expected;
  };
  // Upper and lower case of the action matter differently by class. For a revision "update" is not
  // "Update", so it gets no release check and goes out under the name it came with. For a state
  // change "add" counts as "Add" and becomes "RevisionStateChange".
  const std::vector<Case> cases = {
      {"folder added", folder.get(), "Add", nullptr, Event("Add", "ZEN_Folder", "Item", folderJson)},
      {"folder updated", folder.get(), "Update", nullptr, Event("Update", "ZEN_Folder", "Item", folderJson)},
      {"folder deleted", folder.get(), "Delete", nullptr, Event("Delete", "ZEN_Folder", "Item", folderJson)},
      {"revision added", &stored.Rev, "Add", nullptr,
       Event("Add", "ZEN_ItemRevision", "Item", stored.ExpectedJson())},
      {"revision deleted", &stored.Rev, "Delete", nullptr,
       Event("Delete", "ZEN_ItemRevision", "Item", stored.ExpectedJson())},
      {"revision released", &released.Rev, "Update", &stored.Rev,
       Event("Release", "ZEN_ItemRevision", "Revision", released.ExpectedJson(releaseText))},
      {"released again", &released.Rev, "Update", &storedReleased.Rev, ""},
      {"description updated", &described.Rev, "Update", &stored.Rev, ""},
      {"update in lower case", &released.Rev, "update", &stored.Rev,
       Event("update", "ZEN_ItemRevision", "Item", released.ExpectedJson(releaseText))},
      {"previous GUID in another case", &released.Rev, "Update", &otherCase,
       Event("Update", "ZEN_ItemRevision", "Item", released.ExpectedJson(releaseText))},
      {"previous of another class", &released.Rev, "Update", &notARevision,
       Event("Update", "ZEN_ItemRevision", "Item", released.ExpectedJson(releaseText))},
      {"update without previous", &released.Rev, "Update", nullptr,
       Event("Update", "ZEN_ItemRevision", "Item", released.ExpectedJson(releaseText))},
      {"state change added", &change, "Add", nullptr,
       Event("RevisionStateChange", "ZEN_LifeCycleStateChange", "Item", changeJson)},
      {"state change added, lower case", &change, "add", nullptr,
       Event("RevisionStateChange", "ZEN_LifeCycleStateChange", "Item", changeJson)},
      {"state change deleted", &change, "Delete", nullptr,
       Event("Delete", "ZEN_LifeCycleStateChange", "Item", changeJson)},
      {"state change updated", &change, "Update", nullptr,
       Event("Update", "ZEN_LifeCycleStateChange", "Item", changeJson)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Object->SerializeForEventAt(c.Action, "AUTH", c.Previous, kStamp), c.Expected);
  }
  // The current-time form follows the same rules.
  EXPECT_EQ(released.Rev.SerializeForEvent("Update", "AUTH", &storedReleased.Rev), "");
  // This form takes the current time, so the whole text cannot be known beforehand. It is enough
  // to find the action in it, or nothing at all for the revision that was released before.
  EXPECT_NE(released.Rev.SerializeForEvent("Update", "AUTH", &stored.Rev).find("\"Action\":\"Release\""),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Component raw data.

std::string RawData(const std::string& revision, const std::vector<std::string>& symbols,
                    const std::vector<std::string>& footprints, const std::vector<std::string>& simulations) {
  // The raw data holds these four members in this order and nothing of the component itself,
  // neither its GUID nor its rights. The arguments are finished JSON objects.
  TJsonMembers j;
  j.Add("Revision", revision).Objects("Symbols", symbols).Objects("Footprints", footprints);
  j.Objects("Simulations", simulations);
  return j.Object();
}

TEST(APIObjects, ComponentRawData) {
  ZEN_Component fresh;
  // Even a new component writes a complete revision with all its default members, because its
  // Revision is there from the start.
  const std::string empty = RawData(PlainRevisionJson(""), {}, {}, {});
  EXPECT_EQ(fresh.ToRawData(), empty);

  // Reading the new component's text into one whose lists held revisions empties them.
  ZEN_Component full;
  int destroyed = 0;
  // Puts one counted revision into each list, so the count of three below shows that each list was
  // emptied and its element freed.
  for (ZEN_ItemRevisionList* list : {&full.Symbols, &full.Footprints, &full.Simulations}) {
    auto* r = new ZEN_ItemRevision;
    r->OnDestroy = [&](TSerializable&) { ++destroyed; };
    list->Add(r);
  }
  full.Revision->GUID = "OLD";
  full.FromRawData(empty);
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(full.Symbols.Count() + full.Footprints.Count() + full.Simulations.Count(), 0);
  // The revision is replaced in content too: the empty GUID in the text overwrites "OLD".
  EXPECT_EQ(full.Revision->GUID, "");

  // Content survives the round trip.
  ZEN_Component source;
  source.Revision->GUID = "R";
  for (const char* g : {"S1", "S2"}) {
    auto* r = new ZEN_ItemRevision;
    r->GUID = g;
    source.Symbols.Add(r);
  }
  auto* sim = new ZEN_ItemRevision;
  sim->GUID = "M1";
  source.Simulations.Add(sim);
  std::string text;
  // Uses the overload that replaces the content of a given string; it must give the same text as
  // the one that returns it.
  source.ToRawData(text);
  EXPECT_EQ(text, RawData(PlainRevisionJson("R"), {PlainRevisionJson("S1"), PlainRevisionJson("S2")}, {},
                          {PlainRevisionJson("M1")}));
  ZEN_Component back;
  back.FromRawData(text);
  EXPECT_EQ(back.ToRawData(), text);
  ASSERT_EQ(back.Symbols.Count(), 2);
  EXPECT_EQ(back.Symbols[1]->GUID, "S2");

  // Text that is not a JSON object: refused, nothing changed.
  for (const char* bad : {"", "nonsense", "[1,2]", "\"text\""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(back.FromRawData(bad), EConvertError);
    // The comparison after each refused text shows that the component is left alone until the text
    // has been recognised as a JSON object. Clearing the lists before that would fail here.
    EXPECT_EQ(back.ToRawData(), text);
  }
  // A missing list comes out empty, a missing revision stays.
  back.FromRawData("{\"Symbols\":[{\"GUID\":\"X\"}]}");
  EXPECT_EQ(back.Revision->GUID, "R");
  ASSERT_EQ(back.Symbols.Count(), 1);
  EXPECT_EQ(back.Symbols[0]->GUID, "X");
  EXPECT_EQ(back.Simulations.Count(), 0);
  // An element that is not an object: the JSON layer's error; those before it stay.
  EXPECT_THROW(back.FromRawData("{\"Revision\":{},\"Symbols\":[{\"GUID\":\"A\"},5]}"), EInvalidCast);
  // This error comes too late to leave the component as it was: the list has been emptied and is
  // being filled one by one when the 5 turns up. The earlier "X" is gone and "A" is in, so after
  // such an error a caller cannot count on the old content.
  ASSERT_EQ(back.Symbols.Count(), 1);
  EXPECT_EQ(back.Symbols[0]->GUID, "A");
}

TEST(APIObjects, ComponentFromRevision) {
  TRevisionFixture f;
  f.Rev.AccessRights = 15;
  std::unique_ptr<ZEN_Component> c = ZEN_Component::CreateFromRevision(f.Rev);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GUID, kRevGUID);
  EXPECT_EQ(c->HRID, "CMP-001-0001");
  EXPECT_DOUBLE_EQ(c->CreatedAt, f.Rev.CreatedAt);
  EXPECT_DOUBLE_EQ(c->LastModifiedAt, f.Rev.LastModifiedAt);
  EXPECT_EQ(c->CreatedByGUID, "U1");
  EXPECT_EQ(c->LastModifiedByGUID, "U2");
  EXPECT_EQ(c->SharingControl, 1);
  // The rights stay at 0 for the component although its copy of the revision keeps 15, and the two
  // user names stay empty while the GUIDs of the users are taken over.
  EXPECT_EQ(c->AccessRights, 0);
  EXPECT_EQ(c->CreatedByName, "");
  EXPECT_EQ(c->LastModifiedByName, "");
  ASSERT_TRUE(c->Revision);
  EXPECT_EQ(c->Revision->AccessRights, 15);
  EXPECT_EQ(ToJSON(*c->Revision), ToJSON(f.Rev));
  // The revision inside is a deep copy, so the component can outlive the one it was made from.
  EXPECT_NE(c->Revision->RevisionParameters[0], f.Rev.RevisionParameters[0]);
  EXPECT_EQ(c->Symbols.Count() + c->Footprints.Count() + c->Simulations.Count(), 0);
}

// ---------------------------------------------------------------------------------------
// Store parameters.

TEST(APIObjects, QuarnGetParamValue) {
  struct Case {
    const char* Parameters;
    const char* Name;
    const char* Expected;
  };
  // A name ends at the first "=" of its line, so "Key=a=b" gives "a=b", and it must match as a
  // whole, so "AB=1" is no answer to "A". Both kinds of line end work and the first match wins. An
  // empty value and a missing name both give an empty text, so the result does not tell them
  // apart.
  const std::vector<Case> cases = {
      {"Mode=1\r\nmode=2", "MODE", "1"},
      {"Mode=1\nmode=2", "mode", "1"},
      {"Index=items\r\nUrl=http://h/?a=b", "url", "http://h/?a=b"},
      {"Mode\r\nMode=3", "Mode", "3"},  // a line without "=" never matches
      {"Mode", "Mode", ""},
      {"", "Mode", ""},
      {"A=1\r\n\r\nB=", "B", ""},
      {"AB=1", "A", ""},
      {"Key=a=b", "key", "a=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Parameters);
    ZEN_Quarn q;
    q.Parameters = c.Parameters;
    EXPECT_EQ(q.GetParamValue(c.Name), c.Expected);
  }
}

// ---------------------------------------------------------------------------------------
// Typed lists of the object model.

TEST(APIObjects, TypedListsOfTheObjectModel) {
  // One list class with what it must say about itself. The unique_ptr makes a row movable but not
  // copyable, so rows are pushed back as temporaries and the loop below takes them by reference.
  struct Row {
    std::unique_ptr<TAbstractList> List;
    const char* Name;
    const char* MemberTypeName;
    TSerializableClass MemberClass;
  };
  std::vector<Row> rows;
// Makes the row from the two names: QROW(ZEN_FolderList, ZEN_Folder) creates the list and expects
// the list name "_ZEN_FolderList" and the element name "ZEN_Folder". It has to be a macro because
// the names are needed both as types and as text.
#define QROW(Alias, Element) \
  rows.push_back(Row{std::make_unique<Alias>(), "_" #Alias, #Element, Element::StaticClassInfo()})
  QROW(ZEN_QuarnList, ZEN_Quarn);
  QROW(ZEN_LanguageList, ZEN_Language);
  QROW(ZEN_ContentTypeList, ZEN_ContentType);
  QROW(ZEN_FolderTypeList, ZEN_FolderType);
  QROW(ZEN_FolderList, ZEN_Folder);
  QROW(ZEN_FolderParameterList, ZEN_FolderParameter);
  QROW(ZEN_OperationList, ZEN_Operation);
  QROW(ZEN_OperationParameterList, ZEN_OperationParameter);
  QROW(ZEN_ItemList, ZEN_Item);
  QROW(ZEN_ItemInfoList, ZEN_ItemInfo);
  QROW(ZEN_ItemRevisionList, ZEN_ItemRevision);
  QROW(ZEN_ItemRevisionParameterList, ZEN_ItemRevisionParameter);
  QROW(ZEN_ItemRevisionLinkList, ZEN_ItemRevisionLink);
  QROW(ZEN_ItemRevisionLinkParameterList, ZEN_ItemRevisionLinkParameter);
  QROW(ZEN_ItemLinkList, ZEN_ItemLink);
  QROW(ZEN_ItemLinkParameterList, ZEN_ItemLinkParameter);
  QROW(ZEN_ComponentList, ZEN_Component);
  QROW(ZEN_FacetCounterList, ZEN_FacetCounter);
  QROW(ZEN_LifeCycleDefinitionList, ZEN_LifeCycleDefinition);
  QROW(ZEN_LifeCycleStageList, ZEN_LifeCycleStage);
  QROW(ZEN_LifeCycleStateList, ZEN_LifeCycleState);
  QROW(ZEN_LifeCycleStateTransitionList, ZEN_LifeCycleStateTransition);
  QROW(ZEN_LifeCycleStateChangeList, ZEN_LifeCycleStateChange);
  QROW(ZEN_ContentTypeLinkList, ZEN_ContentTypeLink);
  QROW(ZEN_RevisionNamingSchemeList, ZEN_RevisionNamingScheme);
  QROW(ZEN_RevisionNameLevelList, ZEN_RevisionNameLevel);
  QROW(ZEN_DataFolderList, ZEN_DataFolder);
  QROW(ZEN_DataFileList, ZEN_DataFile);
  QROW(ZEN_MoveFolderList, ZEN_MoveFolder);
  QROW(ZEN_MoveItemList, ZEN_MoveItem);
  QROW(ZEN_AsyncScriptTaskList, ZEN_AsyncScriptTask);
  QROW(ZEN_ParameterMetadataList, ZEN_ParameterMetadata);
  QROW(ZEN_AcquisitionPointerList, ZEN_AcquisitionPointer);
#undef QROW
  ASSERT_EQ(rows.size(), 33u);  // with the five of data/zen_Objects.h, the 38 of the model
  for (Row& r : rows) {
    SCOPED_TRACE(r.Name);
    EXPECT_STREQ(r.List->ListClassName(), r.Name);
    EXPECT_EQ(r.List->MemberTypeName, r.MemberTypeName);
    EXPECT_EQ(r.List->MemberClass, r.MemberClass);
    // AddNewItem makes an element of the list's class; the test frees it.
    r.List->FreeOnClear = true;
    const int index = r.List->AddNewItem();
    ASSERT_NE(r.List->GetSerializable(index), nullptr);
    // Compares the class of the new element and not just that there is one, so a list declared
    // with the wrong element type is found.
    EXPECT_EQ(r.List->GetSerializable(index)->ClassInfo(), r.MemberClass);
    r.List->Clear();
  }
}

TEST(APIObjects, ListIndexErrorsAndIdentity) {
  ZEN_FolderList folders(true);
  folders.Add(new ZEN_Folder);
  // The list has one element, so -1 and 1 are the nearest indexes outside it on either side.
  for (int bad : {-1, 1}) {
    try {
      folders.GetItems(bad);
      // Reached only if no exception came. The message is checked as a whole, as it has to name
      // the list class, the method and the index.
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Index error: _ZEN_FolderList.GetItems(" + std::to_string(bad) + ")");
    }
  }
  try {
    ZEN_ItemRevisionList revisions;
    // The list is empty, so even index 0 is out of range: SetItems replaces an entry and does not
    // add one.
    revisions.SetItems(0, nullptr);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Index error: _ZEN_ItemRevisionList.SetItems(0)");
  }

  // IndexOf is by identity: the first of two entries; a copy is not found.
  ZEN_Folder a, b;
  // Made without the owning flag, which is essential here: it holds objects from the stack, one of
  // them twice, and must not free them.
  ZEN_ObjectList objects;
  EXPECT_EQ(objects.IndexOf(&a), -1);
  objects.Add(&b);
  objects.Add(&a);
  objects.Add(&a);
  EXPECT_EQ(objects.IndexOf(&a), 1);
  ZEN_Folder copy;
  a.CopyTo(copy);
  EXPECT_EQ(objects.IndexOf(&copy), -1);

  // Delete takes the element out without freeing it, even from an owning list.
  int destroyed = 0;
  // Goes into an owning list at index 1. Delete hands the object back to the caller, so the test
  // must free it itself, while the folder at index 0 remains with the list.
  auto* f = new ZEN_Folder;
  f->OnDestroy = [&](TSerializable&) { ++destroyed; };
  folders.Add(f);
  folders.Delete(1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(folders.Count(), 1);
  delete f;
  EXPECT_EQ(destroyed, 1);
}

TEST(APIObjects, ObjectsFreeTheirChildren) {
  // Declared outside the inner block so that it still exists when the objects in the block are
  // destroyed and their handlers count.
  int destroyed = 0;
  // Hooks the counter to an object and returns it, so it can be used inside a call to Add. It
  // returns the base type, hence the casts to the real class around it.
  auto counted = [&](ZEN_Object* o) {
    o->OnDestroy = [&](TSerializable&) { ++destroyed; };
    return o;
  };
  {
    ZEN_Folder root;
    auto* sub = static_cast<ZEN_Folder*>(counted(new ZEN_Folder));
    sub->SubFolders.Add(static_cast<ZEN_Folder*>(counted(new ZEN_Folder)));
    sub->FolderParameters.Add(static_cast<ZEN_FolderParameter*>(counted(new ZEN_FolderParameter)));
    root.SubFolders.Add(sub);
    // Reading XML replaces the sub-folders and frees the old tree.
    TXmlLines x;
    x.Document("ZEN_Folder").Open("SubFolders").Open("item").Str("GUID", "N").Close("item").Close("SubFolders");
    x.Close("ZEN_Folder");
    FromXML(root, x.Text);
    // The replaced sub-folder, its own sub-folder and its parameter. Freeing the top one must take
    // the two below with it.
    EXPECT_EQ(destroyed, 3);
    ASSERT_EQ(root.SubFolders.Count(), 1);
    EXPECT_EQ(root.SubFolders[0]->GUID, "N");
    // Counts the folder that came from the XML. With the revision of the component and its symbol
    // this makes three more at the end of the block, which gives the total of six.
    counted(root.SubFolders[0]);
    ZEN_Component component;
    counted(component.Revision.get());
    component.Symbols.Add(static_cast<ZEN_ItemRevision*>(counted(new ZEN_ItemRevision)));
  }
  EXPECT_EQ(destroyed, 6);
}

TEST(APIObjects, GeneratedGUIDsTravelUnchanged) {
  const std::string guid = CreateGUIDString();
  // 32 hexadecimal digits and four hyphens, without braces. The loop also demands capital letters,
  // which matters because the release check of a revision compares GUIDs with regard to case.
  ASSERT_EQ(guid.size(), 36u);
  for (char c : guid) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << guid;
  ZEN_Item item;
  item.GUID = guid;
  ZEN_Item fromXml, fromJson;
  FromXML(fromXml, ToXML(item, "ZEN_Item"));
  FromJSON(fromJson, ToJSON(item));
  EXPECT_EQ(fromXml.GUID, guid);
  EXPECT_EQ(fromJson.GUID, guid);
}

}  // namespace
}  // namespace quarn
