/*
 * Declares the system's object classes as tables of names, options and members, and answers
 * questions about them: which class a name means, which classes own a row, and which rows belong
 * to their creator or are changed by administrators. A class name goes through FindZENClass to a
 * descriptor, the descriptor leads to owner entries, and an entry together with a row gives the
 * owner's GUID. Owner columns are matched to members as text at run time, so the member tables and
 * the owner tables have to agree. A few classes add behaviour of their own: event text, raw JSON
 * and the keeping of a status.
 */
#include "data/API_Objects.h"

#include "base/CommonUtils.h"
#include "base/pvx_json.h"

namespace quarn {

// Puts the kind mkDateTime on top of what QMember declares. RevLastModifiedAt of ZEN_ItemInfo and
// ReleaseDate of ZEN_ItemRevision use it, and the macro is undefined again after the last class
// table so that it stays local to these tables.
#define QDateTime(Class, Field) QMember(Class, Field).As(TMemberKind::mkDateTime)

// ---------------------------------------------------------------------------------------
// The store and reference objects.

ZEN_DEFINE_CLASS(ZEN_Quarn, ZEN_Object, ZEN_Names("Quarn", "Quarns", "Quarn", "Quarns", "ZEN_Quarns"),
                 QMember(ZEN_Quarn, Description),
                 QMember(ZEN_Quarn, VersionId),
                 QMember(ZEN_Quarn, Parameters),
                 QMember(ZEN_Quarn, AccessRights),
                 QMember(ZEN_Quarn, DisplayVersion),
                 QMember(ZEN_Quarn, EventChannel),
                 QMember(ZEN_Quarn, AcquisitionServiceURL),
                 QMember(ZEN_Quarn, AppRegistryServiceURL))

std::string ZEN_Quarn::GetParamValue(std::string_view AName) const {
  // Parameters holds lines of the form name=value, and the first line whose name matches wins. The
  // scan works on views into Parameters and copies only the value it returns. With "A=1\r\nB=x=y",
  // asking for B gives "x=y". Names and values are not trimmed here, so a blank before the '='
  // belongs to the name.
  std::string_view rest = Parameters;
  while (!rest.empty()) {
    // Either character ends a line, so the pair "\r\n" yields an extra empty line between the two.
    // That line has no '=' and is skipped, which lets texts with either style of line end work
    // alike.
    const size_t end = rest.find_first_of("\r\n");
    const std::string_view line = rest.substr(0, end);
    // The rest moves on before the line is examined; otherwise the continue below would test the
    // same line for ever. Without a further line end the rest becomes empty, and the current line,
    // which then runs to the end of the text, is the last one.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Only the first '=' divides the line, so a value may itself contain the character. A line
    // that starts with '=' has an empty name.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (SameText(line.substr(0, eq), AName)) return std::string(line.substr(eq + 1));
  }
  // A missing name and a name with an empty value both give an empty string; a caller cannot tell
  // them apart by the result.
  return {};
}

// The names come in a fixed order: singular and plural caption, singular and plural object name,
// then the plural class name. The two pairs differ where a caption has blanks, as in "Content
// Type" against "ContentType" below. Options such as ACL(), Events() and Container() are chained
// to the names only where a class has them.
ZEN_DEFINE_CLASS(ZEN_Language, ZEN_Object,
                 ZEN_Names("Language", "Languages", "Language", "Languages", "ZEN_Languages"),
                 QMember(ZEN_Language, Description))

ZEN_DEFINE_CLASS(ZEN_ContentType, ZEN_Object,
                 ZEN_Names("Content Type", "Content Types", "ContentType", "ContentTypes", "ZEN_ContentTypes"),
                 QMember(ZEN_ContentType, Description))

ZEN_DEFINE_CLASS(ZEN_FolderType, ZEN_Object,
                 ZEN_Names("Folder Type", "Folder Types", "FolderType", "FolderTypes", "ZEN_FolderTypes"),
                 QMember(ZEN_FolderType, Description))

// ---------------------------------------------------------------------------------------
// Links and their parameters.

ZEN_DEFINE_CLASS(ZEN_ItemRevisionLink, ZEN_Object,
                 ZEN_Names("Item Revision Link", "Item Revision Links", "ItemRevisionLink", "ItemRevisionLinks",
                           "ZEN_ItemRevisionLinks"),
                 QMember(ZEN_ItemRevisionLink, ChildItemRevisionGUID),
                 QMember(ZEN_ItemRevisionLink, ChildQuarnGUID),
                 QMember(ZEN_ItemRevisionLink, ParentItemRevisionGUID),
                 QMember(ZEN_ItemRevisionLink, ParentQuarnGUID),
                 QMember(ZEN_ItemRevisionLink, Data),
                 QMember(ZEN_ItemRevisionLink, LinkParameters))

ZEN_DEFINE_CLASS(ZEN_ItemRevisionLinkParameter, ZEN_Object,
                 ZEN_Names("Item Revision Link Parameter", "Item Revision Link Parameters",
                           "ItemRevisionLinkParameter", "ItemRevisionLinkParameters",
                           "ZEN_ItemRevisionLinkParameters"),
                 QMember(ZEN_ItemRevisionLinkParameter, ParameterValue),
                 QMember(ZEN_ItemRevisionLinkParameter, ItemRevisionLinkGUID))

ZEN_DEFINE_CLASS(ZEN_ItemLink, ZEN_Object,
                 ZEN_Names("Item Link", "Item Links", "ItemLink", "ItemLinks", "ZEN_ItemLinks"),
                 QMember(ZEN_ItemLink, ChildItemGUID),
                 QMember(ZEN_ItemLink, ChildQuarnGUID),
                 QMember(ZEN_ItemLink, ParentItemGUID),
                 QMember(ZEN_ItemLink, ParentQuarnGUID),
                 QMember(ZEN_ItemLink, LinkParameters))

ZEN_DEFINE_CLASS(ZEN_ItemLinkParameter, ZEN_Object,
                 ZEN_Names("Item Link Parameter", "Item Link Parameters", "ItemLinkParameter", "ItemLinkParameters",
                           "ZEN_ItemLinkParameters"),
                 QMember(ZEN_ItemLinkParameter, ParameterValue),
                 QMember(ZEN_ItemLinkParameter, ItemLinkGUID))

// ---------------------------------------------------------------------------------------
// Operations and folders.

ZEN_DEFINE_CLASS(ZEN_OperationParameter, ZEN_Object,
                 ZEN_Names("Operation Parameter", "Operation Parameters", "OperationParameter",
                           "OperationParameters", "ZEN_OperationParameters"),
                 QMember(ZEN_OperationParameter, OperationGUID),
                 QMember(ZEN_OperationParameter, ParameterValue))

// The plural caption of operations is "Operation": messages of the system carry it so.
ZEN_DEFINE_CLASS(ZEN_Operation, ZEN_ShareableObject,
                 ZEN_Names("Operation", "Operation", "Operation", "Operations", "ZEN_Operations").ACL().Events(),
                 QMember(ZEN_Operation, Description),
                 QMember(ZEN_Operation, SharedName),
                 QMember(ZEN_Operation, IsShared),
                 QMember(ZEN_Operation, ParentOperationGUID),
                 QMember(ZEN_Operation, FacetCount),
                 QMember(ZEN_Operation, Attributes),
                 QMember(ZEN_Operation, SubOperations),
                 QMember(ZEN_Operation, OperationParameters))

ZEN_DEFINE_CLASS(ZEN_FolderParameter, ZEN_Object,
                 ZEN_Names("Folder Parameter", "Folder Parameters", "FolderParameter", "FolderParameters",
                           "ZEN_FolderParameters"),
                 QMember(ZEN_FolderParameter, FolderGUID),
                 QMember(ZEN_FolderParameter, DefaultValue))

ZEN_DEFINE_CLASS(ZEN_Folder, ZEN_ShareableObject,
                 ZEN_Names("Folder", "Folders", "Folder", "Folders", "ZEN_Folders")
                     .ACL()
                     .Events()
                     .Container(&ZEN_Folder::Descriptor),
                 QMember(ZEN_Folder, Description),
                 QMember(ZEN_Folder, SharedName),
                 QMember(ZEN_Folder, IsShared),
                 QMember(ZEN_Folder, FolderTypeGUID),
                 QMember(ZEN_Folder, ParentFolderGUID),
                 QMember(ZEN_Folder, FacetCount),
                 QMember(ZEN_Folder, Attributes),
                 QMember(ZEN_Folder, FolderParameters),
                 QMember(ZEN_Folder, SubFolders))

// ---------------------------------------------------------------------------------------
// Items and revisions.

ZEN_DEFINE_CLASS(ZEN_Item, ZEN_ShareableObject,
                 ZEN_Names("Item", "Items", "Item", "Items", "ZEN_Items")
                     .ACL()
                     .Events()
                     .Container(&ZEN_Folder::Descriptor),
                 QMember(ZEN_Item, Description),
                 QMember(ZEN_Item, FolderGUID),
                 QMember(ZEN_Item, LifeCycleDefinitionGUID),
                 QMember(ZEN_Item, RevisionNamingSchemeGUID),
                 QMember(ZEN_Item, ContentTypeGUID),
                 QMember(ZEN_Item, Revisions),
                 QMember(ZEN_Item, IsShared))

ZEN_DEFINE_CLASS(ZEN_NonSharedItem, ZEN_Item,
                 ZEN_Names("Item", "Items", "Item", "Items", "ZEN_Items").SuppressesACL())

// The plural class name of item infos is the singular: the command names use it so.
ZEN_DEFINE_CLASS(ZEN_ItemInfo, ZEN_ShareableObject,
                 ZEN_Names("Item", "Items", "Item", "Items", "ZEN_ItemInfo").ACL().Container(&ZEN_Folder::Descriptor),
                 QMember(ZEN_ItemInfo, Description),
                 QMember(ZEN_ItemInfo, FolderGUID),
                 QMember(ZEN_ItemInfo, LifeCycleDefinitionGUID),
                 QMember(ZEN_ItemInfo, RevisionNamingSchemeGUID),
                 QMember(ZEN_ItemInfo, ContentTypeGUID),
                 QMember(ZEN_ItemInfo, IsShared),
                 QMember(ZEN_ItemInfo, RevDescription),
                 QMember(ZEN_ItemInfo, RevComment),
                 QDateTime(ZEN_ItemInfo, RevLastModifiedAt))

ZEN_DEFINE_CLASS(ZEN_ItemRevision, ZEN_ShareableObject,
                 ZEN_Names("Item Revision", "Item Revisions", "ItemRevision", "ItemRevisions", "ZEN_ItemRevisions")
                     .ACL()
                     .Events()
                     .ExtendedUpdate()
                     .Container(&ZEN_Item::Descriptor),
                 QMember(ZEN_ItemRevision, RevisionId),
                 QMember(ZEN_ItemRevision, AncestorItemRevisionGUID),
                 QMember(ZEN_ItemRevision, Description),
                 QMember(ZEN_ItemRevision, Comment),
                 QMember(ZEN_ItemRevision, LifeCycleStateGUID),
                 QMember(ZEN_ItemRevision, ItemGUID),
                 QDateTime(ZEN_ItemRevision, ReleaseDate),
                 QMember(ZEN_ItemRevision, ItemHRID),
                 QMember(ZEN_ItemRevision, ItemDescription),
                 QMember(ZEN_ItemRevision, ContentTypeGUID),
                 QMember(ZEN_ItemRevision, FolderGUID),
                 QMember(ZEN_ItemRevision, RevisionIdLevels),
                 QMember(ZEN_ItemRevision, RevisionIdSeparators),
                 QMember(ZEN_ItemRevision, RevisionParameters),
                 QMember(ZEN_ItemRevision, StateChanges),
                 QMember(ZEN_ItemRevision, IsShared),
                 QMember(ZEN_ItemRevision, IsPayloadShared),
                 QMember(ZEN_ItemRevision, SourceQuarnGUID),
                 QMember(ZEN_ItemRevision, SourceGUID),
                 QMember(ZEN_ItemRevision, IsVisible),
                 QMember(ZEN_ItemRevision, IsApplicable))

std::string ZEN_ItemRevision::SerializeForEventAt(const std::string& AEvent, const std::string& AAuthor,
                                                  const ZEN_Object* AData, TDateTime ATimeStamp) const {
  // An update of this very revision, with its stored state before the update.
  const ZEN_ItemRevision* previous = nullptr;
  // The previous state counts only if it is of exactly the same class and has the same GUID. An
  // update that comes with another object's data, or with none, leaves previous null and takes the
  // general path below.
  if (AEvent == "Update" && AData && AData->ClassType() == ClassType() && AData->GUID == GUID)
    previous = dynamic_cast<const ZEN_ItemRevision*>(AData);
  // Events other than such an update get the inherited text. This return also guarantees that
  // previous can be dereferenced in the release test that follows.
  if (!previous) return ZEN_ShareableObject::SerializeForEventAt(AEvent, AAuthor, AData, ATimeStamp);
  // The update that releases the revision posts the release; other updates post nothing.
  if (!IsZeroDateTime(ReleaseDate) && IsZeroDateTime(previous->ReleaseDate))
    return EventText("Release", AAuthor, ATimeStamp, "Revision");
  // The empty text stands for "nothing to post". It is reached when the revision has no release
  // date yet, and also when the stored state already had one: changing the date of a released
  // revision does not post a second release.
  return {};
}

// The member ItemRevisionGUID is also named as text in cRevisionRowOwners, which finds the owning
// revision of such a row. If the member is renamed, the entry there has to follow, since a column
// that is not found reads as an empty owner GUID instead of failing.
ZEN_DEFINE_CLASS(ZEN_ItemRevisionParameter, ZEN_Object,
                 ZEN_Names("Item Revision Parameter", "Item Revision Parameters", "ItemRevisionParameter",
                           "ItemRevisionParameters", "ZEN_ItemRevisionParameters")
                     .Container(&ZEN_ItemRevision::Descriptor),
                 QMember(ZEN_ItemRevisionParameter, ParameterValue),
                 QMember(ZEN_ItemRevisionParameter, ItemRevisionGUID))

// ---------------------------------------------------------------------------------------
// Components.

ZEN_DEFINE_CLASS(ZEN_Component, ZEN_ShareableObject, ZEN_Names("", "", "", "", "").ACL(),
                 QMember(ZEN_Component, Revision),
                 QMember(ZEN_Component, Symbols),
                 QMember(ZEN_Component, Footprints),
                 QMember(ZEN_Component, Simulations))

ZEN_Component::ZEN_Component() : Revision(std::make_unique<ZEN_ItemRevision>()) { Revision->AutoInitialize(); }

// Revision is held by a unique pointer, so the revision made in the constructor ends with its
// component. Code that keeps a plain pointer to it must not outlive the component.
ZEN_Component::~ZEN_Component() = default;

// Writes the revision and the three lists under the names that FromRawData looks for, so a field
// renamed here has to be renamed there too. The component's own GUID, HRID, dates and sharing
// control are not part of this text; reading it back into another component leaves those fields as
// they are.
std::string ZEN_Component::ToRawData() const {
  TJSONObject raw;
  // One place for each of the four fields added below.
  raw.Reserve(4);
  raw.Add("Revision", CreateJSONObject(Revision.get()));
  // Writing does not change the lists; the JSON walk is simply not declared const.
  raw.Add("Symbols", CreateJSONList(const_cast<ZEN_ItemRevisionList*>(&Symbols)));
  raw.Add("Footprints", CreateJSONList(const_cast<ZEN_ItemRevisionList*>(&Footprints)));
  raw.Add("Simulations", CreateJSONList(const_cast<ZEN_ItemRevisionList*>(&Simulations)));
  return JSON::Stringify(raw);
}

// Reads what ToRawData writes, into an existing component. Absent fields are treated in two ways:
// without "Revision" the current revision stays as it is, while a missing list empties the list of
// that name. The text {} therefore keeps the revision and clears Symbols, Footprints and
// Simulations.
void ZEN_Component::FromRawData(const std::string& text) {
  std::unique_ptr<TJSONValue> value = JSON::ParseValue(text);
  // Tested before anything is assigned, so a text that yields no value or something other than an
  // object leaves the component unchanged. For example "[]" is well-formed JSON but an array, and
  // it throws.
  if (!value || value->Kind() != TJSONKind::jsObject) throw EConvertError("Invalid component raw data.");
  const TJSONObject& raw = value->AsObject();
  if (const TJSONValue* revision = raw.Field("Revision")) {
    // The constructor always makes a revision, but the pointer may have been emptied since. The
    // replacement is initialized in the same way as there before the JSON is read into it.
    if (!Revision) {
      Revision = std::make_unique<ZEN_ItemRevision>();
      Revision->AutoInitialize();
    }
    // Reads into the revision object that is already held instead of replacing it, so pointers to
    // that object remain valid.
    Revision->DeSerializeJSON(revision->AsObject());
  }
  // Pairs each field name with the list it fills, so that the loop treats the three alike. A
  // further list needs an entry here and a matching Add in ToRawData.
  const std::pair<const char*, ZEN_ItemRevisionList*> lists[] = {
      {"Symbols", &Symbols}, {"Footprints", &Footprints}, {"Simulations", &Simulations}};
  // The pairs hold pointers to the component's own lists, so what the loop reads or clears is the
  // component itself and not a copy.
  for (const auto& [name, list] : lists) {
    if (const TJSONValue* items = raw.Field(name))
      ReadJSONList(items->AsList(), list);  // empties the list first
    else
      list->Clear();
  }
}

// Wraps a revision in a new component that the caller owns. R is only read, and its contents go
// into the separate revision object that the new component already has. The three lists are not
// filled from R; a caller that wants symbols, footprints or simulations has to add them
// afterwards.
std::unique_ptr<ZEN_Component> ZEN_Component::CreateFromRevision(const ZEN_ItemRevision& R) {
  auto component = std::make_unique<ZEN_Component>();
  // Comes before the assignments so that whatever initialization puts into these fields is
  // replaced by the values of R. In the opposite order it could overwrite them.
  component->AutoInitialize();
  // The component carries the identity, dates, users and sharing control of the revision as its
  // own. They are assigned one by one because the CopyTo below fills the inner revision, not the
  // component around it.
  component->GUID = R.GUID;
  component->HRID = R.HRID;
  component->CreatedAt = R.CreatedAt;
  component->CreatedByGUID = R.CreatedByGUID;
  component->LastModifiedAt = R.LastModifiedAt;
  component->LastModifiedByGUID = R.LastModifiedByGUID;
  component->SharingControl = R.SharingControl;
  // The target exists because the constructor has made it; the copy does not create one.
  R.CopyTo(*component->Revision);
  return component;
}

// ---------------------------------------------------------------------------------------
// Search facets.

QUARN_DEFINE_CLASS(ZEN_FacetCounter, TSerializable,
                   QMember(ZEN_FacetCounter, Value).NotSerialized(),
                   QMember(ZEN_FacetCounter, HitCount).NotSerialized())

ZEN_DEFINE_CLASS(ZEN_Facet, ZEN_ShareableObject, ZEN_Names("Facet", "Facets", "Facet", "Facets", "ZEN_Facets").ACL(),
                 QMember(ZEN_Facet, FacetName).NotSerialized(),
                 QMember(ZEN_Facet, TotalHitCount).NotSerialized(),
                 QMember(ZEN_Facet, Counters).NotSerialized())

// ---------------------------------------------------------------------------------------
// Lifecycles and revision naming.

ZEN_DEFINE_CLASS(ZEN_LifeCycleStateTransition, ZEN_Object,
                 ZEN_Names("Lifecycle State Transition", "Lifecycle State Transitions", "LifeCycleStateTransition",
                           "LifeCycleStateTransitions", "ZEN_LifeCycleStateTransitions"),
                 QMember(ZEN_LifeCycleStateTransition, MenuTextFormat),
                 QMember(ZEN_LifeCycleStateTransition, LifeCycleStateBeforeGUID),
                 QMember(ZEN_LifeCycleStateTransition, LifeCycleStateAfterGUID),
                 QMember(ZEN_LifeCycleStateTransition, LifeCycleDefinitionGUID),
                 QMember(ZEN_LifeCycleStateTransition, TransitionIndex),
                 QMember(ZEN_LifeCycleStateTransition, PermissionType))

ZEN_DEFINE_CLASS(ZEN_LifeCycleState, ZEN_Object,
                 ZEN_Names("Lifecycle State", "Lifecycle States", "LifeCycleState", "LifeCycleStates",
                           "ZEN_LifeCycleStates"),
                 QMember(ZEN_LifeCycleState, Description),
                 QMember(ZEN_LifeCycleState, StateIndex),
                 QMember(ZEN_LifeCycleState, LifeCycleStageGUID),
                 QMember(ZEN_LifeCycleState, LifeCycleDefinitionGUID),
                 QMember(ZEN_LifeCycleState, IsInitialState),
                 QMember(ZEN_LifeCycleState, Color),
                 QMember(ZEN_LifeCycleState, TextColor),
                 QMember(ZEN_LifeCycleState, IsVisible),
                 QMember(ZEN_LifeCycleState, IsApplicable))

ZEN_DEFINE_CLASS(ZEN_ContentTypeLink, ZEN_Object,
                 ZEN_Names("Content Type Link", "Content Type Links", "ContentTypeLink", "ContentTypeLinks",
                           "ZEN_ContentTypeLinks"),
                 QMember(ZEN_ContentTypeLink, ObjectGUID),
                 QMember(ZEN_ContentTypeLink, ContentTypeGUID))

ZEN_DEFINE_CLASS(ZEN_LifeCycleStage, ZEN_Object,
                 ZEN_Names("Lifecycle Stage", "Lifecycle Stages", "LifeCycleStage", "LifeCycleStages",
                           "ZEN_LifeCycleStages"),
                 QMember(ZEN_LifeCycleStage, StageIndex),
                 QMember(ZEN_LifeCycleStage, LifeCycleDefinitionGUID),
                 QMember(ZEN_LifeCycleStage, States))

ZEN_DEFINE_CLASS(ZEN_LifeCycleDefinition, ZEN_ShareableObject,
                 ZEN_Names("Lifecycle Definition", "Lifecycle Definitions", "LifeCycleDefinition",
                           "LifeCycleDefinitions", "ZEN_LifeCycleDefinitions")
                     .ACL()
                     .Events(),
                 QMember(ZEN_LifeCycleDefinition, LifeCycleManagement),
                 QMember(ZEN_LifeCycleDefinition, LinkToRevisionScheme),
                 QMember(ZEN_LifeCycleDefinition, ControlPerContentType),
                 QMember(ZEN_LifeCycleDefinition, Stages),
                 QMember(ZEN_LifeCycleDefinition, StateTransitions),
                 QMember(ZEN_LifeCycleDefinition, ContentTypeLinks))

ZEN_DEFINE_CLASS(ZEN_LifeCycleStateChange, ZEN_Object,
                 ZEN_Names("Lifecycle State Change", "Lifecycle State Changes", "LifeCycleStateChange",
                           "LifeCycleStateChanges", "ZEN_LifeCycleStateChanges")
                     .Events()
                     .Container(&ZEN_ItemRevision::Descriptor),
                 QMember(ZEN_LifeCycleStateChange, ItemRevisionGUID),
                 QMember(ZEN_LifeCycleStateChange, LifeCycleStateTransitionGUID),
                 QMember(ZEN_LifeCycleStateChange, LifeCycleStateAfterGUID),
                 QMember(ZEN_LifeCycleStateChange, Note))

std::string ZEN_LifeCycleStateChange::SerializeForEventAt(const std::string& AEvent, const std::string& AAuthor,
                                                          const ZEN_Object* AData, TDateTime ATimeStamp) const {
  // The adding of a state change is posted as "RevisionStateChange" with "Item" as the last
  // argument, where the release of a revision passes "Revision". AData plays no part in this case.
  // Other events keep the inherited text.
  if (SameText(AEvent, "Add")) return EventText("RevisionStateChange", AAuthor, ATimeStamp, "Item");
  return ZEN_Object::SerializeForEventAt(AEvent, AAuthor, AData, ATimeStamp);
}

// The levels and content type links of a scheme are rows of their own that point back to it, the
// levels by RevisionNamingSchemeGUID and the links by ObjectGUID. The owner tables further down
// use these columns to lead from a row to the scheme, which has ACL() where the rows have none.
ZEN_DEFINE_CLASS(ZEN_RevisionNamingScheme, ZEN_ShareableObject,
                 ZEN_Names("Revision Naming Scheme", "Revision Naming Schemes", "RevisionNamingScheme",
                           "RevisionNamingSchemes", "ZEN_RevisionNamingSchemes")
                     .ACL()
                     .Events(),
                 QMember(ZEN_RevisionNamingScheme, ItemRevisionSeparator),
                 QMember(ZEN_RevisionNamingScheme, ControlPerContentType),
                 QMember(ZEN_RevisionNamingScheme, Levels),
                 QMember(ZEN_RevisionNamingScheme, ContentTypeLinks))

ZEN_DEFINE_CLASS(ZEN_RevisionNameLevel, ZEN_Object,
                 ZEN_Names("Revision Name Level", "Revision Name Levels", "RevisionNameLevel", "RevisionNameLevels",
                           "ZEN_RevisionNameLevels"),
                 QMember(ZEN_RevisionNameLevel, LevelIndex),
                 QMember(ZEN_RevisionNameLevel, LevelSequence),
                 QMember(ZEN_RevisionNameLevel, LevelSeparator),
                 QMember(ZEN_RevisionNameLevel, MinimumWidth),
                 QMember(ZEN_RevisionNameLevel, RevisionNamingSchemeGUID))

// ---------------------------------------------------------------------------------------
// Data folders and files.

ZEN_DEFINE_CLASS(ZEN_DataFile, ZEN_Object,
                 ZEN_Names("Data File", "Data Files", "DataFile", "DataFiles", "ZEN_DataFiles"),
                 QMember(ZEN_DataFile, OwnerGUID),
                 QMember(ZEN_DataFile, Hash),
                 QMember(ZEN_DataFile, DataFolderGUID),
                 QMember(ZEN_DataFile, Location))

ZEN_DEFINE_CLASS(ZEN_DataFolder, ZEN_Object,
                 ZEN_Names("Data Folder", "Data Folders", "DataFolder", "DataFolders", "ZEN_DataFolders"),
                 QMember(ZEN_DataFolder, OwnerGUID),
                 QMember(ZEN_DataFolder, ParentDataFolderGUID),
                 QMember(ZEN_DataFolder, DataFiles),
                 QMember(ZEN_DataFolder, DataFolders),
                 QMember(ZEN_DataFolder, Location))

ZEN_DEFINE_CLASS(ZEN_SharedDataFolder, ZEN_DataFolder,
                 ZEN_Names("Data Folder", "Data Folders", "DataFolder", "DataFolders", "ZEN_DataFolders").ACL())

// ---------------------------------------------------------------------------------------
// Request-only records.

ZEN_DEFINE_CLASS(ZEN_MoveFolder, ZEN_SpacedObject,
                 ZEN_Names("Folder", "Folders", "MoveFolder", "MoveFolders", "ZEN_MoveFolders")
                     .ACL()
                     .Container(&ZEN_Folder::Descriptor),
                 QMember(ZEN_MoveFolder, ParentFolderGUID))

ZEN_DEFINE_CLASS(ZEN_MoveItem, ZEN_Object,
                 ZEN_Names("Item", "Items", "MoveItem", "MoveItems", "ZEN_MoveItems")
                     .ACL()
                     .Container(&ZEN_Folder::Descriptor),
                 QMember(ZEN_MoveItem, FolderGUID))

// "Taskss" is the plural object name the system has always answered.
ZEN_DEFINE_CLASS(ZEN_AsyncScriptTask, ZEN_Object,
                 ZEN_Names("Task", "Tasks", "Task", "Taskss", "ZEN_AsyncScriptTasks"),
                 QMember(ZEN_AsyncScriptTask, Status),
                 QMember(ZEN_AsyncScriptTask, ScriptResult))

void ZEN_AsyncScriptTask::DeSerializeJSON(const TJSONObject& json) {
  // Kept because the inherited reading can leave Status changed even when the JSON does not
  // mention it. An answer that holds only "ScriptResult" thus updates the result and leaves the
  // task in the state it had.
  const TAsyncTaskStatus status = Status;
  ZEN_Object::DeSerializeJSON(json);
  // The test is for the presence of the field, not for its value: a "Status" in the JSON always
  // stands as the inherited reading took it, and only its absence brings the old one back.
  if (!json.Field("Status")) Status = status;
}

// These rows have neither ACL() nor an entry among the owned rows. RowsChangedByAdministrators
// names the class instead.
ZEN_DEFINE_CLASS(ZEN_ParameterMetadata, ZEN_Object,
                 ZEN_Names("Parameter Metadata", "Parameter Metadatas", "ParameterMetadata", "ParameterMetadatas",
                           "ZEN_ParameterMetadatas"),
                 QMember(ZEN_ParameterMetadata, ParameterHRID),
                 QMember(ZEN_ParameterMetadata, ParameterUserFriendlyName),
                 QMember(ZEN_ParameterMetadata, ParameterFlags),
                 QMember(ZEN_ParameterMetadata, ParameterRank),
                 QMember(ZEN_ParameterMetadata, ParameterMetadata),
                 QMember(ZEN_ParameterMetadata, ScopeGUID))

ZEN_DEFINE_CLASS(ZEN_AcquisitionPointer, ZEN_Object,
                 ZEN_Names("Acquisition Pointer", "Acquisition Pointers", "AcquisitionPointer", "AcquisitionPointers",
                           "ZEN_AcquisitionPointers"),
                 QMember(ZEN_AcquisitionPointer, SourceQuarnGUID),
                 QMember(ZEN_AcquisitionPointer, SourceGUID),
                 QMember(ZEN_AcquisitionPointer, ObjectType))

#undef QDateTime

// ---------------------------------------------------------------------------------------
// Owners of rows.

namespace {

// An entry reads: the object of this class whose GUID stands in this column owns the row. The
// descriptor is given as a function and not called here, which lets the arrays be constants and
// leaves the class objects to be fetched at lookup.
constexpr TRowOwner cFolderParameterOwners[] = {{&ZEN_Folder::Descriptor, "FolderGUID", TOwnerEnd::Parent}};
// Shared by revision parameters and lifecycle state changes, which both name their revision in a
// column called ItemRevisionGUID.
constexpr TRowOwner cRevisionRowOwners[] = {{&ZEN_ItemRevision::Descriptor, "ItemRevisionGUID", TOwnerEnd::Parent}};
// For data files and data folders. Both are tied to the revision directly by OwnerGUID, so a file
// deep in a tree of folders finds its owner in one step, without climbing through DataFolderGUID
// or ParentDataFolderGUID.
constexpr TRowOwner cRevisionPayloadOwners[] = {{&ZEN_ItemRevision::Descriptor, "OwnerGUID", TOwnerEnd::Parent}};
// A link has an owner at both ends. The child end also names a store column, because the child may
// be in another store than the link; the parent end has none, and RowOwnerStoreGUID gives an empty
// string for it.
constexpr TRowOwner cItemRevisionLinkOwners[] = {
    {&ZEN_ItemRevision::Descriptor, "ParentItemRevisionGUID", TOwnerEnd::Parent},
    {&ZEN_ItemRevision::Descriptor, "ChildItemRevisionGUID", TOwnerEnd::Child, "ChildQuarnGUID"}};
constexpr TRowOwner cItemLinkOwners[] = {{&ZEN_Item::Descriptor, "ParentItemGUID", TOwnerEnd::Parent},
                                         {&ZEN_Item::Descriptor, "ChildItemGUID", TOwnerEnd::Child, "ChildQuarnGUID"}};
// The owner of a link parameter is itself an owned row. Getting from the parameter to a revision
// takes two steps: first to the link by this entry, then from the link by cItemRevisionLinkOwners.
constexpr TRowOwner cItemRevisionLinkParameterOwners[] = {
    {&ZEN_ItemRevisionLink::Descriptor, "ItemRevisionLinkGUID", TOwnerEnd::Parent}};
// The same two steps as for revision links, here by way of cItemLinkOwners to the items.
constexpr TRowOwner cItemLinkParameterOwners[] = {{&ZEN_ItemLink::Descriptor, "ItemLinkGUID", TOwnerEnd::Parent}};
constexpr TRowOwner cOperationParameterOwners[] = {{&ZEN_Operation::Descriptor, "OperationGUID", TOwnerEnd::Parent}};

// An acquisition pointer has the GUID of the object it tells the source of: an item, a
// revision, a folder, an item link or an item revision link (whose delete takes it along).
constexpr TRowOwner cAcquisitionPointerOwners[] = {{&ZEN_Item::Descriptor, "GUID", TOwnerEnd::AnyParent},
                                                   {&ZEN_ItemRevision::Descriptor, "GUID", TOwnerEnd::AnyParent},
                                                   {&ZEN_Folder::Descriptor, "GUID", TOwnerEnd::AnyParent},
                                                   {&ZEN_ItemLink::Descriptor, "GUID", TOwnerEnd::AnyParent},
                                                   {&ZEN_ItemRevisionLink::Descriptor, "GUID", TOwnerEnd::AnyParent}};

// Used for stages, states and transitions alike. A state also names its stage, but its owner is
// the definition, found directly by its own LifeCycleDefinitionGUID.
constexpr TRowOwner cLifeCycleRowOwners[] = {
    {&ZEN_LifeCycleDefinition::Descriptor, "LifeCycleDefinitionGUID", TOwnerEnd::Parent}};
constexpr TRowOwner cNameLevelOwners[] = {
    {&ZEN_RevisionNamingScheme::Descriptor, "RevisionNamingSchemeGUID", TOwnerEnd::Parent}};

// ObjectGUID holds the GUID of a lifecycle definition or of a revision naming scheme, and the
// column does not say which. Hence the two entries with the same column, marked AnyParent: a given
// link belongs to whichever of them has that GUID.
constexpr TRowOwner cContentTypeLinkOwners[] = {
    {&ZEN_LifeCycleDefinition::Descriptor, "ObjectGUID", TOwnerEnd::AnyParent},
    {&ZEN_RevisionNamingScheme::Descriptor, "ObjectGUID", TOwnerEnd::AnyParent}};

// The one table: each class before the classes whose owners it holds (a link before its
// parameters).
const TOwnedRows cOwnedRows[] = {
    {&ZEN_ItemRevisionLink::Descriptor, cItemRevisionLinkOwners, true},
    {&ZEN_ItemLink::Descriptor, cItemLinkOwners, true},
    {&ZEN_ItemRevisionLinkParameter::Descriptor, cItemRevisionLinkParameterOwners, true},
    {&ZEN_ItemLinkParameter::Descriptor, cItemLinkParameterOwners, true},
    {&ZEN_ItemRevisionParameter::Descriptor, cRevisionRowOwners, true},
    {&ZEN_LifeCycleStateChange::Descriptor, cRevisionRowOwners, true},
    {&ZEN_DataFile::Descriptor, cRevisionPayloadOwners, true},
    {&ZEN_DataFolder::Descriptor, cRevisionPayloadOwners, true},
    {&ZEN_FolderParameter::Descriptor, cFolderParameterOwners, true},
    {&ZEN_OperationParameter::Descriptor, cOperationParameterOwners, true},
    {&ZEN_AcquisitionPointer::Descriptor, cAcquisitionPointerOwners, true},
    {&ZEN_LifeCycleStage::Descriptor, cLifeCycleRowOwners, false},
    {&ZEN_LifeCycleState::Descriptor, cLifeCycleRowOwners, false},
    {&ZEN_LifeCycleStateTransition::Descriptor, cLifeCycleRowOwners, false},
    {&ZEN_RevisionNameLevel::Descriptor, cNameLevelOwners, false},
    {&ZEN_ContentTypeLink::Descriptor, cContentTypeLinkOwners, false},
};

// Finds the table entry of exactly this class; base classes are not tried. ZEN_SharedDataFolder
// therefore has no entry although its base ZEN_DataFolder has one. The result points into the
// constant table, so it stays valid and is not to be freed.
const TOwnedRows* OwnedRowsOf(TZEN_Class AClass) {
  if (!AClass) return nullptr;
  for (const TOwnedRows& c : cOwnedRows)
    if (c.Rows() == AClass) return &c;
  return nullptr;
}

}  // namespace

// The order of the entries is part of the answer: a caller that walks them meets the links before
// the parameters that hang on them. Keep that order when adding a class.
std::span<const TOwnedRows> OwnedRowClasses() { return cOwnedRows; }

// The owners through which rows of a class are read. An empty span has two meanings: the class has
// no owners at all, or it has some but ReadThroughOwners is false. ZEN_LifeCycleState is of the
// second sort: it gets nothing here, yet RowWriteOwnersOf answers with the lifecycle definition.
std::span<const TRowOwner> RowOwnersOf(TZEN_Class AClass) {
  const TOwnedRows* owned = OwnedRowsOf(AClass);
  return owned && owned->ReadThroughOwners ? owned->Owners : std::span<const TRowOwner>();
}

// The owners that matter for changing a row, whatever ReadThroughOwners says. For
// ZEN_FolderParameter this equals the answer of RowOwnersOf; for the lifecycle rows, name levels
// and content type links only this function gives owners.
std::span<const TRowOwner> RowWriteOwnersOf(TZEN_Class AClass) {
  const TOwnedRows* owned = OwnedRowsOf(AClass);
  return owned ? owned->Owners : std::span<const TRowOwner>();
}

// Script tasks have no entry in the table of owned rows, so both owner functions answer with an
// empty span for them and this rule takes their place. A null class gives false.
bool RowsBelongToCreator(TZEN_Class AClass) { return AClass && AClass == ZEN_AsyncScriptTask::Descriptor(); }

// Names the reference classes, none of which has an entry in the table of owned rows. The match is
// by exact class: ZEN_ContentType is among them, while ZEN_ContentTypeLink is not and goes by its
// owners.
bool RowsChangedByAdministrators(TZEN_Class AClass) {
  if (!AClass) return false;
  for (TZEN_Class (*referenceClass)() : {&ZEN_Quarn::Descriptor, &ZEN_Language::Descriptor, &ZEN_ContentType::Descriptor,
                                         &ZEN_FolderType::Descriptor, &ZEN_ParameterMetadata::Descriptor})
    if (referenceClass() == AClass) return true;
  return false;
}

namespace {

// Reads a text member by its name. An empty name, a name the class does not have and a member that
// is not stored as a string all give an empty string, so an owner entry without a store column
// needs no special case in the callers.
std::string TextMember(const ZEN_Object& ARow, std::string_view AName) {
  const TMember* member = AName.empty() ? nullptr : ARow.ClassInfo()->FindMember(AName);
  // The storage has to be known before the next line, which takes the member's memory as a
  // std::string; for a number or a list that would be the wrong type.
  if (!member || member->Storage != TMemberStorage::msString) return {};
  // Ref is called with a non-const object, hence the cast. The row is only read, and the caller
  // gets a copy.
  return member->Ref<std::string>(const_cast<ZEN_Object&>(ARow));
}

}  // namespace

// A folder parameter whose FolderGUID is "F1" gives "F1". For an acquisition pointer the five
// entries all name the column GUID and so give the same value; which class it belongs to has to be
// found by looking for the object.
std::string RowOwnerGUID(const ZEN_Object& ARow, const TRowOwner& AOwner) { return TextMember(ARow, AOwner.Column); }

// For an item link with "Q2" in ChildQuarnGUID, the child entry gives "Q2" and the parent entry an
// empty string.
std::string RowOwnerStoreGUID(const ZEN_Object& ARow, const TRowOwner& AOwner) {
  return TextMember(ARow, AOwner.StoreColumn);
}

// ---------------------------------------------------------------------------------------
// Class lookup.

const std::vector<TZEN_Class>& APIObjectClasses() {
  // Built once, at the first call, and constant afterwards. It holds each class defined above with
  // ZEN_DEFINE_CLASS; ZEN_FacetCounter, which derives from TSerializable, is not among them. A new
  // class has to be added here as well, or FindZENClass will not know it.
  static const std::vector<TZEN_Class> classes = {
      ZEN_Quarn::Descriptor(),
      ZEN_Language::Descriptor(),
      ZEN_ContentType::Descriptor(),
      ZEN_FolderType::Descriptor(),
      ZEN_ItemRevisionLink::Descriptor(),
      ZEN_ItemRevisionLinkParameter::Descriptor(),
      ZEN_ItemLink::Descriptor(),
      ZEN_ItemLinkParameter::Descriptor(),
      ZEN_OperationParameter::Descriptor(),
      ZEN_Operation::Descriptor(),
      ZEN_FolderParameter::Descriptor(),
      ZEN_Folder::Descriptor(),
      ZEN_Item::Descriptor(),
      ZEN_NonSharedItem::Descriptor(),
      ZEN_ItemInfo::Descriptor(),
      ZEN_ItemRevision::Descriptor(),
      ZEN_Component::Descriptor(),
      ZEN_Facet::Descriptor(),
      ZEN_ItemRevisionParameter::Descriptor(),
      ZEN_LifeCycleStateTransition::Descriptor(),
      ZEN_LifeCycleState::Descriptor(),
      ZEN_ContentTypeLink::Descriptor(),
      ZEN_LifeCycleStage::Descriptor(),
      ZEN_LifeCycleDefinition::Descriptor(),
      ZEN_LifeCycleStateChange::Descriptor(),
      ZEN_RevisionNamingScheme::Descriptor(),
      ZEN_RevisionNameLevel::Descriptor(),
      ZEN_DataFile::Descriptor(),
      ZEN_DataFolder::Descriptor(),
      ZEN_SharedDataFolder::Descriptor(),
      ZEN_MoveFolder::Descriptor(),
      ZEN_MoveItem::Descriptor(),
      ZEN_AsyncScriptTask::Descriptor(),
      ZEN_ParameterMetadata::Descriptor(),
      ZEN_AcquisitionPointer::Descriptor(),
  };
  return classes;
}

// Looks for the class name, not for the captions or object names, which would not be unique:
// ZEN_Item, ZEN_NonSharedItem and ZEN_ItemInfo all carry the object name "Item".
TZEN_Class FindZENClass(std::string_view className) {
  // The three base classes are not in APIObjectClasses(), so they are tried separately.
  for (TZEN_Class c : {ZEN_Object::Descriptor(), ZEN_SpacedObject::Descriptor(), ZEN_ShareableObject::Descriptor()})
    if (SameText(c->ClassName(), className)) return c;
  for (TZEN_Class c : APIObjectClasses())
    if (SameText(c->ClassName(), className)) return c;
  // An unknown name is answered with null and not with an exception. The owner and rule functions
  // above accept null, so RowOwnersOf(FindZENClass(name)) gives an empty span for such a name.
  return nullptr;
}

}  // namespace quarn
