// The API object classes: the object types of the design-data store, their typed lists,
// components and the change-event rules of the classes that have their own.
//
// Each class is a record of fields on the bases of data/zen_Objects.h, declared once with
// its member table: members are the fields in declaration order, base class first, under
// their own names, in XML and JSON alike. Child lists are owned (see zen_Objects.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/SystemSerialiser.h"
#include "base/TypedList.h"
#include "data/zen_Objects.h"

namespace quarn {

class ZEN_Quarn;
class ZEN_Language;
class ZEN_ContentType;
class ZEN_FolderType;
class ZEN_ItemRevisionLink;
class ZEN_ItemRevisionLinkParameter;
class ZEN_ItemLink;
class ZEN_ItemLinkParameter;
class ZEN_OperationParameter;
class ZEN_Operation;
class ZEN_FolderParameter;
class ZEN_Folder;
class ZEN_Item;
class ZEN_NonSharedItem;
class ZEN_ItemInfo;
class ZEN_ItemRevision;
class ZEN_Component;
class ZEN_Facet;
class ZEN_FacetCounter;
class ZEN_ItemRevisionParameter;
class ZEN_LifeCycleStateTransition;
class ZEN_LifeCycleState;
class ZEN_ContentTypeLink;
class ZEN_LifeCycleStage;
class ZEN_LifeCycleDefinition;
class ZEN_LifeCycleStateChange;
class ZEN_RevisionNamingScheme;
class ZEN_RevisionNameLevel;
class ZEN_DataFile;
class ZEN_DataFolder;
class ZEN_SharedDataFolder;
class ZEN_MoveFolder;
class ZEN_MoveItem;
class ZEN_AsyncScriptTask;
class ZEN_ParameterMetadata;
class ZEN_AcquisitionPointer;

// ---------------------------------------------------------------------------------------
// Typed lists of the object model (those of objects and results in general are in
// data/zen_Objects.h).

QUARN_TYPED_LIST(ZEN_QuarnList, ZEN_Quarn*, "_ZEN_QuarnList", "ZEN_Quarn");
QUARN_TYPED_LIST(ZEN_LanguageList, ZEN_Language*, "_ZEN_LanguageList", "ZEN_Language");
QUARN_TYPED_LIST(ZEN_ContentTypeList, ZEN_ContentType*, "_ZEN_ContentTypeList", "ZEN_ContentType");
QUARN_TYPED_LIST(ZEN_FolderTypeList, ZEN_FolderType*, "_ZEN_FolderTypeList", "ZEN_FolderType");
QUARN_TYPED_LIST(ZEN_FolderList, ZEN_Folder*, "_ZEN_FolderList", "ZEN_Folder");
QUARN_TYPED_LIST(ZEN_FolderParameterList, ZEN_FolderParameter*, "_ZEN_FolderParameterList", "ZEN_FolderParameter");
QUARN_TYPED_LIST(ZEN_OperationList, ZEN_Operation*, "_ZEN_OperationList", "ZEN_Operation");
QUARN_TYPED_LIST(ZEN_OperationParameterList, ZEN_OperationParameter*, "_ZEN_OperationParameterList",
                 "ZEN_OperationParameter");
QUARN_TYPED_LIST(ZEN_ItemList, ZEN_Item*, "_ZEN_ItemList", "ZEN_Item");
QUARN_TYPED_LIST(ZEN_ItemInfoList, ZEN_ItemInfo*, "_ZEN_ItemInfoList", "ZEN_ItemInfo");
QUARN_TYPED_LIST(ZEN_ItemRevisionList, ZEN_ItemRevision*, "_ZEN_ItemRevisionList", "ZEN_ItemRevision");
QUARN_TYPED_LIST(ZEN_ItemRevisionParameterList, ZEN_ItemRevisionParameter*, "_ZEN_ItemRevisionParameterList",
                 "ZEN_ItemRevisionParameter");
QUARN_TYPED_LIST(ZEN_ItemRevisionLinkList, ZEN_ItemRevisionLink*, "_ZEN_ItemRevisionLinkList",
                 "ZEN_ItemRevisionLink");
QUARN_TYPED_LIST(ZEN_ItemRevisionLinkParameterList, ZEN_ItemRevisionLinkParameter*,
                 "_ZEN_ItemRevisionLinkParameterList", "ZEN_ItemRevisionLinkParameter");
QUARN_TYPED_LIST(ZEN_ItemLinkList, ZEN_ItemLink*, "_ZEN_ItemLinkList", "ZEN_ItemLink");
QUARN_TYPED_LIST(ZEN_ItemLinkParameterList, ZEN_ItemLinkParameter*, "_ZEN_ItemLinkParameterList",
                 "ZEN_ItemLinkParameter");
QUARN_TYPED_LIST(ZEN_ComponentList, ZEN_Component*, "_ZEN_ComponentList", "ZEN_Component");
QUARN_TYPED_LIST(ZEN_FacetCounterList, ZEN_FacetCounter*, "_ZEN_FacetCounterList", "ZEN_FacetCounter");
QUARN_TYPED_LIST(ZEN_LifeCycleDefinitionList, ZEN_LifeCycleDefinition*, "_ZEN_LifeCycleDefinitionList",
                 "ZEN_LifeCycleDefinition");
QUARN_TYPED_LIST(ZEN_LifeCycleStageList, ZEN_LifeCycleStage*, "_ZEN_LifeCycleStageList", "ZEN_LifeCycleStage");
QUARN_TYPED_LIST(ZEN_LifeCycleStateList, ZEN_LifeCycleState*, "_ZEN_LifeCycleStateList", "ZEN_LifeCycleState");
QUARN_TYPED_LIST(ZEN_LifeCycleStateTransitionList, ZEN_LifeCycleStateTransition*,
                 "_ZEN_LifeCycleStateTransitionList", "ZEN_LifeCycleStateTransition");
QUARN_TYPED_LIST(ZEN_LifeCycleStateChangeList, ZEN_LifeCycleStateChange*, "_ZEN_LifeCycleStateChangeList",
                 "ZEN_LifeCycleStateChange");
QUARN_TYPED_LIST(ZEN_ContentTypeLinkList, ZEN_ContentTypeLink*, "_ZEN_ContentTypeLinkList", "ZEN_ContentTypeLink");
QUARN_TYPED_LIST(ZEN_RevisionNamingSchemeList, ZEN_RevisionNamingScheme*, "_ZEN_RevisionNamingSchemeList",
                 "ZEN_RevisionNamingScheme");
QUARN_TYPED_LIST(ZEN_RevisionNameLevelList, ZEN_RevisionNameLevel*, "_ZEN_RevisionNameLevelList",
                 "ZEN_RevisionNameLevel");
QUARN_TYPED_LIST(ZEN_DataFolderList, ZEN_DataFolder*, "_ZEN_DataFolderList", "ZEN_DataFolder");
QUARN_TYPED_LIST(ZEN_DataFileList, ZEN_DataFile*, "_ZEN_DataFileList", "ZEN_DataFile");
QUARN_TYPED_LIST(ZEN_MoveFolderList, ZEN_MoveFolder*, "_ZEN_MoveFolderList", "ZEN_MoveFolder");
QUARN_TYPED_LIST(ZEN_MoveItemList, ZEN_MoveItem*, "_ZEN_MoveItemList", "ZEN_MoveItem");
QUARN_TYPED_LIST(ZEN_AsyncScriptTaskList, ZEN_AsyncScriptTask*, "_ZEN_AsyncScriptTaskList", "ZEN_AsyncScriptTask");
QUARN_TYPED_LIST(ZEN_ParameterMetadataList, ZEN_ParameterMetadata*, "_ZEN_ParameterMetadataList",
                 "ZEN_ParameterMetadata");
QUARN_TYPED_LIST(ZEN_AcquisitionPointerList, ZEN_AcquisitionPointer*, "_ZEN_AcquisitionPointerList",
                 "ZEN_AcquisitionPointer");

// State of a script run in the background.
enum TAsyncTaskStatus : uint8_t { atsWorking, atsFinished };
QUARN_ENUM(TAsyncTaskStatus, "atsWorking|atsFinished");

// ---------------------------------------------------------------------------------------
// The store and reference objects.

// The store itself.
class ZEN_Quarn : public ZEN_Object {
  ZEN_CLASS(ZEN_Quarn, ZEN_Object)
 public:
  std::string Description;
  std::string VersionId;
  std::string Parameters;  // name=value lines
  int32_t AccessRights = 1;
  std::string DisplayVersion;
  std::string EventChannel;
  std::string AcquisitionServiceURL;
  std::string AppRegistryServiceURL;

  // The value of the first line of Parameters whose name equals `AName` ignoring case;
  // empty when none (a line without "=" never matches).
  std::string GetParamValue(std::string_view AName) const;
};

class ZEN_Language : public ZEN_Object {
  ZEN_CLASS(ZEN_Language, ZEN_Object)
 public:
  std::string Description;
};

class ZEN_ContentType : public ZEN_Object {
  ZEN_CLASS(ZEN_ContentType, ZEN_Object)
 public:
  std::string Description;
};

class ZEN_FolderType : public ZEN_Object {
  ZEN_CLASS(ZEN_FolderType, ZEN_Object)
 public:
  std::string Description;
};

// ---------------------------------------------------------------------------------------
// Links and their parameters.

// A parent-child link between two revisions, possibly of different stores.
class ZEN_ItemRevisionLink : public ZEN_Object {
  ZEN_CLASS(ZEN_ItemRevisionLink, ZEN_Object)
 public:
  std::string ChildItemRevisionGUID;
  std::string ChildQuarnGUID;
  std::string ParentItemRevisionGUID;
  std::string ParentQuarnGUID;
  std::string Data;
  ZEN_ItemRevisionLinkParameterList LinkParameters{true};
};

class ZEN_ItemRevisionLinkParameter : public ZEN_Object {
  ZEN_CLASS(ZEN_ItemRevisionLinkParameter, ZEN_Object)
 public:
  std::string ParameterValue;
  std::string ItemRevisionLinkGUID;
};

// A parent-child link between two items, possibly of different stores.
class ZEN_ItemLink : public ZEN_Object {
  ZEN_CLASS(ZEN_ItemLink, ZEN_Object)
 public:
  std::string ChildItemGUID;
  std::string ChildQuarnGUID;
  std::string ParentItemGUID;
  std::string ParentQuarnGUID;
  ZEN_ItemLinkParameterList LinkParameters{true};
};

class ZEN_ItemLinkParameter : public ZEN_Object {
  ZEN_CLASS(ZEN_ItemLinkParameter, ZEN_Object)
 public:
  std::string ParameterValue;
  std::string ItemLinkGUID;
};

// ---------------------------------------------------------------------------------------
// Operations and folders: trees with parameters.

class ZEN_OperationParameter : public ZEN_Object {
  ZEN_CLASS(ZEN_OperationParameter, ZEN_Object)
 public:
  std::string OperationGUID;
  std::string ParameterValue;
};

class ZEN_Operation : public ZEN_ShareableObject {
  ZEN_CLASS(ZEN_Operation, ZEN_ShareableObject)
 public:
  std::string Description;
  std::string SharedName;
  TBoolean IsShared;
  std::string ParentOperationGUID;
  int32_t FacetCount = 0;
  int32_t Attributes = 0;
  ZEN_OperationList SubOperations{true};
  ZEN_OperationParameterList OperationParameters{true};
};

class ZEN_FolderParameter : public ZEN_Object {
  ZEN_CLASS(ZEN_FolderParameter, ZEN_Object)
 public:
  std::string FolderGUID;
  std::string DefaultValue;
};

class ZEN_Folder : public ZEN_ShareableObject {
  ZEN_CLASS(ZEN_Folder, ZEN_ShareableObject)
 public:
  std::string Description;
  std::string SharedName;
  TBoolean IsShared;
  std::string FolderTypeGUID;
  std::string ParentFolderGUID;
  int32_t FacetCount = 0;
  int32_t Attributes = 0;
  ZEN_FolderParameterList FolderParameters{true};
  ZEN_FolderList SubFolders{true};

  std::string ParentGUID() const override { return ParentFolderGUID; }
};

// ---------------------------------------------------------------------------------------
// Items and revisions.

class ZEN_Item : public ZEN_ShareableObject {
  ZEN_CLASS(ZEN_Item, ZEN_ShareableObject)
 public:
  std::string Description;
  std::string FolderGUID;
  std::string LifeCycleDefinitionGUID;
  std::string RevisionNamingSchemeGUID;
  std::string ContentTypeGUID;
  ZEN_ItemRevisionList Revisions{true};
  TBoolean IsShared;

  std::string ParentGUID() const override { return FolderGUID; }
};

// An item read without limiting to the caller's access entries.
class ZEN_NonSharedItem : public ZEN_Item {
  ZEN_CLASS(ZEN_NonSharedItem, ZEN_Item)
};

// Read-only view: an item with the description, comment and modification time of a
// revision.
class ZEN_ItemInfo : public ZEN_ShareableObject {
  ZEN_CLASS(ZEN_ItemInfo, ZEN_ShareableObject)
 public:
  std::string Description;
  std::string FolderGUID;
  std::string LifeCycleDefinitionGUID;
  std::string RevisionNamingSchemeGUID;
  std::string ContentTypeGUID;
  TBoolean IsShared;
  std::string RevDescription;
  std::string RevComment;
  TDateTime RevLastModifiedAt = 0;

  std::string ParentGUID() const override { return FolderGUID; }
};

class ZEN_ItemRevision : public ZEN_ShareableObject {
  ZEN_CLASS(ZEN_ItemRevision, ZEN_ShareableObject)
 public:
  std::string RevisionId;
  std::string AncestorItemRevisionGUID;
  std::string Description;
  std::string Comment;
  std::string LifeCycleStateGUID;
  std::string ItemGUID;
  TDateTime ReleaseDate = 0;  // unset until released
  std::string ItemHRID;
  std::string ItemDescription;
  std::string ContentTypeGUID;
  std::string FolderGUID;
  StringList RevisionIdLevels;
  StringList RevisionIdSeparators;
  ZEN_ItemRevisionParameterList RevisionParameters{true};
  ZEN_LifeCycleStateChangeList StateChanges{true};
  TBoolean IsShared;
  TBoolean IsPayloadShared;
  std::string SourceQuarnGUID;
  std::string SourceGUID;
  TBoolean IsVisible{true};
  TBoolean IsApplicable{true};

  std::string ParentGUID() const override { return ItemGUID; }
  // Posts an event when added, deleted or released (an update that sets the release
  // date); other updates of the same revision post none.
  std::string SerializeForEventAt(const std::string& AEvent, const std::string& AAuthor, const ZEN_Object* AData,
                                  TDateTime ATimeStamp) const override;
};

class ZEN_ItemRevisionParameter : public ZEN_Object {
  ZEN_CLASS(ZEN_ItemRevisionParameter, ZEN_Object)
 public:
  std::string ParameterValue;
  std::string ItemRevisionGUID;

  std::string ParentGUID() const override { return ItemRevisionGUID; }
};

// A component revision with the revisions of its symbols, footprints and simulations.
class ZEN_Component : public ZEN_ShareableObject {
  ZEN_CLASS(ZEN_Component, ZEN_ShareableObject)
 public:
  ZEN_Component();
  ~ZEN_Component() override;

  std::unique_ptr<ZEN_ItemRevision> Revision;  // always present
  ZEN_ItemRevisionList Symbols{true};
  ZEN_ItemRevisionList Footprints{true};
  ZEN_ItemRevisionList Simulations{true};

  // The raw data stored with the component: {"Revision":{...},"Symbols":[...],
  // "Footprints":[...],"Simulations":[...]}.
  std::string ToRawData() const;
  void ToRawData(std::string& text) const { text = ToRawData(); }
  // Replaces Revision's content and the three lists with what the raw data holds. A list
  // missing from the text comes out empty, a missing "Revision" leaves Revision as it
  // was. Raises EConvertError for text that is not a JSON object (the component is then
  // unchanged) and the JSON layer's errors for members of the wrong kind.
  void FromRawData(const std::string& text);
  // A new component for revision `R`: R's GUID, HRID, creation and modification stamps
  // (not the names) and SharingControl, a copy of R as Revision, and empty lists.
  static std::unique_ptr<ZEN_Component> CreateFromRevision(const ZEN_ItemRevision& R);
};

// One value of a search facet; not serialised.
class ZEN_FacetCounter : public TSerializable {
  QUARN_CLASS(ZEN_FacetCounter, TSerializable)
 public:
  ZEN_FacetCounter() = default;
  ZEN_FacetCounter(std::string value, int32_t hitCount) : Value(std::move(value)), HitCount(hitCount) {}
  std::string Value;
  int32_t HitCount = 0;
};

// A search facet. Only the members of ZEN_ShareableObject travel; the name and counters
// stay on the server.
class ZEN_Facet : public ZEN_ShareableObject {
  ZEN_CLASS(ZEN_Facet, ZEN_ShareableObject)
 public:
  std::string FacetName;
  int32_t TotalHitCount = 0;
  ZEN_FacetCounterList Counters{true};
};

// ---------------------------------------------------------------------------------------
// Lifecycles and revision naming.

class ZEN_LifeCycleStateTransition : public ZEN_Object {
  ZEN_CLASS(ZEN_LifeCycleStateTransition, ZEN_Object)
 public:
  std::string MenuTextFormat;
  std::string LifeCycleStateBeforeGUID;
  std::string LifeCycleStateAfterGUID;
  std::string LifeCycleDefinitionGUID;
  int32_t TransitionIndex = 0;
  int32_t PermissionType = 0;
};

class ZEN_LifeCycleState : public ZEN_Object {
  ZEN_CLASS(ZEN_LifeCycleState, ZEN_Object)
 public:
  std::string Description;
  int32_t StateIndex = 0;
  std::string LifeCycleStageGUID;
  std::string LifeCycleDefinitionGUID;
  TBoolean IsInitialState;
  std::string Color;
  std::string TextColor;
  TBoolean IsVisible{true};
  TBoolean IsApplicable{true};
};

// Ties a lifecycle definition or naming scheme (ObjectGUID) to a content type.
class ZEN_ContentTypeLink : public ZEN_Object {
  ZEN_CLASS(ZEN_ContentTypeLink, ZEN_Object)
 public:
  std::string ObjectGUID;
  std::string ContentTypeGUID;
};

class ZEN_LifeCycleStage : public ZEN_Object {
  ZEN_CLASS(ZEN_LifeCycleStage, ZEN_Object)
 public:
  int32_t StageIndex = 0;
  std::string LifeCycleDefinitionGUID;
  ZEN_LifeCycleStateList States{true};
};

class ZEN_LifeCycleDefinition : public ZEN_ShareableObject {
  ZEN_CLASS(ZEN_LifeCycleDefinition, ZEN_ShareableObject)
 public:
  std::string LifeCycleManagement;
  TBoolean LinkToRevisionScheme;
  TBoolean ControlPerContentType;
  ZEN_LifeCycleStageList Stages{true};
  ZEN_LifeCycleStateTransitionList StateTransitions{true};
  ZEN_ContentTypeLinkList ContentTypeLinks{true};
};

// One transition of one revision: the transition, the state reached and a note.
class ZEN_LifeCycleStateChange : public ZEN_Object {
  ZEN_CLASS(ZEN_LifeCycleStateChange, ZEN_Object)
 public:
  std::string ItemRevisionGUID;
  std::string LifeCycleStateTransitionGUID;
  std::string LifeCycleStateAfterGUID;
  std::string Note;

  std::string ParentGUID() const override { return ItemRevisionGUID; }
  // Adding posts "RevisionStateChange"; other actions post themselves.
  std::string SerializeForEventAt(const std::string& AEvent, const std::string& AAuthor, const ZEN_Object* AData,
                                  TDateTime ATimeStamp) const override;
};

class ZEN_RevisionNamingScheme : public ZEN_ShareableObject {
  ZEN_CLASS(ZEN_RevisionNamingScheme, ZEN_ShareableObject)
 public:
  std::string ItemRevisionSeparator;
  TBoolean ControlPerContentType;
  ZEN_RevisionNameLevelList Levels{true};
  ZEN_ContentTypeLinkList ContentTypeLinks{true};
};

class ZEN_RevisionNameLevel : public ZEN_Object {
  ZEN_CLASS(ZEN_RevisionNameLevel, ZEN_Object)
 public:
  int32_t LevelIndex = 0;
  std::string LevelSequence;
  std::string LevelSeparator;
  int32_t MinimumWidth = 0;
  std::string RevisionNamingSchemeGUID;
};

// ---------------------------------------------------------------------------------------
// Data folders and files.

class ZEN_DataFile : public ZEN_Object {
  ZEN_CLASS(ZEN_DataFile, ZEN_Object)
 public:
  std::string OwnerGUID;
  std::string Hash;
  std::string DataFolderGUID;
  std::string Location;
};

class ZEN_DataFolder : public ZEN_Object {
  ZEN_CLASS(ZEN_DataFolder, ZEN_Object)
 public:
  std::string OwnerGUID;
  std::string ParentDataFolderGUID;
  ZEN_DataFileList DataFiles{true};
  ZEN_DataFolderList DataFolders{true};
  std::string Location;
};

// A data folder whose reads are limited by access entries.
class ZEN_SharedDataFolder : public ZEN_DataFolder {
  ZEN_CLASS(ZEN_SharedDataFolder, ZEN_DataFolder)
};

// ---------------------------------------------------------------------------------------
// Request-only records.

// Moves a folder under another parent folder.
class ZEN_MoveFolder : public ZEN_SpacedObject {
  ZEN_CLASS(ZEN_MoveFolder, ZEN_SpacedObject)
 public:
  std::string ParentFolderGUID;

  std::string ParentGUID() const override { return ParentFolderGUID; }
};

// Moves an item into another folder.
class ZEN_MoveItem : public ZEN_Object {
  ZEN_CLASS(ZEN_MoveItem, ZEN_Object)
 public:
  std::string FolderGUID;

  std::string ParentGUID() const override { return FolderGUID; }
};

// State and result of a script run in the background.
class ZEN_AsyncScriptTask : public ZEN_Object {
  ZEN_CLASS(ZEN_AsyncScriptTask, ZEN_Object)
 public:
  TAsyncTaskStatus Status = atsWorking;
  std::string ScriptResult;

  // Status is read only when the member is present.
  void DeSerializeJSON(const TJSONObject& json) override;
};

class ZEN_ParameterMetadata : public ZEN_Object {
  ZEN_CLASS(ZEN_ParameterMetadata, ZEN_Object)
 public:
  std::string ParameterHRID;
  std::string ParameterUserFriendlyName;
  std::string ParameterFlags;
  int32_t ParameterRank = 0;
  std::string ParameterMetadata;
  std::string ScopeGUID;
};

class ZEN_AcquisitionPointer : public ZEN_Object {
  ZEN_CLASS(ZEN_AcquisitionPointer, ZEN_Object)
 public:
  std::string SourceQuarnGUID;
  std::string SourceGUID;
  int32_t ObjectType = 0;
};

// ---------------------------------------------------------------------------------------
// Owners of rows.
//
// Every row belongs to an owner. A class with access lists of its own (SupportsACL) owns
// its rows through them. The rows of the classes below hang on other objects: a read
// answers only rows whose owners the caller may read, and a change needs the right to
// change the owner. A link hangs on both its ends: its parent is the owner that is
// changed, its child is only read (a child in another server's store, as the link names
// that store, is not looked for here; one in this store must be there). The rows of an
// owner that is itself such a row (a link's parameters) follow that row's owners.

enum class TOwnerEnd : uint8_t {
  Parent,  // read to read the row; changed to change it
  Child,   // read to read the row and to change it; may be in another server's store
  // One of several owner classes that the one column may name (a content-type link's
  // definition or scheme): the class that holds the GUID is the owner, read and changed as
  // a parent; a GUID that none of them holds is refused as a missing parent.
  AnyParent,
};

struct TRowOwner {
  TZEN_Class (*OwnerClass)();
  std::string_view Column;  // the column (and member) that holds the owner's GUID
  TOwnerEnd End;
  // Of a child end: the column (and member) that names the server whose store holds the
  // child ("" or this server's own record: this store).
  std::string_view StoreColumn = {};
};

// One class whose rows hang on owners, with its owners. ReadThroughOwners: a read answers
// only rows whose owners the caller may read; otherwise every caller reads the rows (the
// stages, states and transitions of a lifecycle definition and the levels of a revision
// naming scheme belong to it, and every revision of the definition or scheme reads them,
// whatever rights its caller has on the definition itself; so do the content-type links of
// either) and only a change needs the owners.
struct TOwnedRows {
  TZEN_Class (*Rows)();
  std::span<const TRowOwner> Owners;
  bool ReadThroughOwners;
};
// The one table of owners: what an add checks (each parent end is a stored row, locked by the
// add's transaction) and what the store's upkeep removes when its owner is gone. Each class
// comes before the classes whose owners it holds (a link before its parameters). An
// acquisition pointer (where an item, revision, folder or item link came from) belongs to the
// object whose GUID it has: it is read by those who may read that object.
std::span<const TOwnedRows> OwnedRowClasses();
// The owners of a row of the class whose reads follow them (empty for classes that own their
// rows through their access lists, for reference data every caller reads and for the rows of
// the table that every caller reads).
std::span<const TRowOwner> RowOwnersOf(TZEN_Class AClass);
// The owners whose right to change a row of the class is needed to change it: those of every
// class of the table. Empty for every other class.
std::span<const TRowOwner> RowWriteOwnersOf(TZEN_Class AClass);
// Whether the rows of the class belong to the user who created them (background tasks):
// only that user reads and changes them.
bool RowsBelongToCreator(TZEN_Class AClass);
// Whether the class is server-wide reference data: rows that every organisation reads and
// that have no owner of their own (the server record, languages, content types, folder types
// and the parameter metadata of the search). Only account administrators change them, unless
// a stored operation grants the change.
bool RowsChangedByAdministrators(TZEN_Class AClass);
// The owner GUID a row names in the owner's column ("" when the member is unknown).
std::string RowOwnerGUID(const ZEN_Object& ARow, const TRowOwner& AOwner);
// The GUID of the server whose store holds the owner, as the row names it in the owner's
// StoreColumn ("" when it names none, or the end has no such column).
std::string RowOwnerStoreGUID(const ZEN_Object& ARow, const TRowOwner& AOwner);

// ---------------------------------------------------------------------------------------
// Class lookup.

// The descriptors of the 35 API classes, in the order of their declaration above.
const std::vector<TZEN_Class>& APIObjectClasses();
// The descriptor of the API class or base class named `className` (ignoring case);
// nullptr when none.
TZEN_Class FindZENClass(std::string_view className);

}  // namespace quarn
