// The object web methods: the generic get, add, update and delete of the API object types,
// 49 operations, each a class named after its operation (GetZEN_Folders, AddZEN_Folders, ...)
// whose DoExecuteWebMethod makes one call into the request layer with its object class.
//
// One table, QUARN_OBJECT_WEB_METHODS, lists every operation with its object class, its
// behaviour (the family base it derives from) and its page size. It declares the classes,
// the published methods of the SOAP stub "_API_WebMethods" (the operation's name with "_")
// and the JSON functions (the name with "_JSON"), and the unit registers both at the
// product's start (RegisterWebMethods), in table order.
//
// Three reads add behaviour of their own:
//   GetZEN_Folders      pages of 3000; the first page of a read with an empty filter (a
//                       SOAP call's absent one too, not a JSON call's) by a caller who is
//                       not an administrator ends with the virtual folder "Shared with me"
//   GetZEN_Items        a filter naming the virtual folder, by a non-administrator, reads
//                       the items shared with the caller (GetSharedItems of the sharing
//                       helpers: nothing shared gives an empty page, never an unfiltered one)
//   GetZEN_DataFolders  the data folders of a revision whose payload is shared are read as
//                       shared data folders
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/zen_WebMethods.h"
#include "data/API_Objects.h"
#include "server/SystemServerJSON.h"
#include "server/SystemWebMethod.h"
#include "services/QuarnItemHelper.h"

namespace quarn {

inline constexpr int32_t cPageSize_GetImplementation = 500;
inline constexpr int32_t cPageSize_GetOperations = 3000;
inline constexpr int32_t cPageSize_GetFolders = 3000;

enum class TObjectMethodFamily : uint8_t { omfGet, omfAdd, omfUpdate, omfDelete };

// One operation of the table.
struct TObjectWebMethodInfo {
  const char* Name;
  TZEN_Class (*ObjectClass)();
  TObjectMethodFamily Family;
  int32_t PageSize;  // 0 for the writes
  // The text member a request carries for this operation beyond those of its family (both
  // bindings read it, the WSDL describes it), or nullptr.
  const char* OwnRequestText;
};

// ---------------------------------------------------------------------------------------
// The behaviours. A generated class supplies its table row (Info).

// What every generated class has: its family and its table row; the reads and writes of
// records also their list.
template <class TBase, TObjectMethodFamily AFamily>
class TObjectMethodOf : public TBase {
 public:
  static constexpr TObjectMethodFamily Family = AFamily;
  // The text member of the request beyond the family's (a behaviour names its own).
  static constexpr const char* OwnRequestText = nullptr;
  using TBase::TBase;
  virtual const TObjectWebMethodInfo& Info() const = 0;
};

template <class TBase, TObjectMethodFamily AFamily>
class TObjectRecordsMethodOf : public TObjectMethodOf<TBase, AFamily> {
 public:
  using TObjectMethodOf<TBase, AFamily>::TObjectMethodOf;
  ZEN_ObjectList* Records = nullptr;  // not owned
};

// One page of the class: GetImplementation with the row's page size.
class ObjectGetMethod : public TObjectRecordsMethodOf<AbstractGetMethod, TObjectMethodFamily::omfGet> {
 public:
  using TObjectRecordsMethodOf::TObjectRecordsMethodOf;
  void DoExecuteWebMethod() override;

 protected:
  void ReadPage(TZEN_Class AObjectClass);
};

class ObjectAddMethod : public TObjectRecordsMethodOf<AbstractAddMethod, TObjectMethodFamily::omfAdd> {
 public:
  using TObjectRecordsMethodOf::TObjectRecordsMethodOf;
  void DoExecuteWebMethod() override;
};

class ObjectUpdateMethod : public TObjectRecordsMethodOf<AbstractUpdateMethod, TObjectMethodFamily::omfUpdate> {
 public:
  using TObjectRecordsMethodOf::TObjectRecordsMethodOf;
  void DoExecuteWebMethod() override;
};

class ObjectDeleteMethod : public TObjectMethodOf<AbstractDeleteMethod, TObjectMethodFamily::omfDelete> {
 public:
  using TObjectMethodOf::TObjectMethodOf;
  void DoExecuteWebMethod() override;
};

// The read of folders, then the virtual shared folder (see the top of the file).
class FoldersGetMethod : public ObjectGetMethod {
 public:
  using ObjectGetMethod::ObjectGetMethod;
  void DoExecuteWebMethod() override;
};

class ItemsGetMethod : public ObjectGetMethod {
 public:
  using ObjectGetMethod::ObjectGetMethod;
  void DoExecuteWebMethod() override;
  // The filter names the virtual shared folder (exact text) and the caller is not an
  // administrator.
  bool IsSharedFolderRequest();
};

class DataFoldersGetMethod : public ObjectGetMethod {
 public:
  static constexpr const char* OwnRequestText = "RevisionGUID";
  using ObjectGetMethod::ObjectGetMethod;
  std::string RevisionGUID;
  void DoExecuteWebMethod() override;
};

// ---------------------------------------------------------------------------------------
// The table: operation, object class, behaviour, page size; in the order of registration.

#define QUARN_OBJECT_WEB_METHODS(X)                                                                   \
  X(GetZEN_Languages, ZEN_Language, ObjectGetMethod, cPageSize_GetImplementation)                     \
  X(GetZEN_ContentTypes, ZEN_ContentType, ObjectGetMethod, cPageSize_GetImplementation)               \
  X(AddZEN_ContentTypes, ZEN_ContentType, ObjectAddMethod, 0)                                         \
  X(UpdateZEN_ContentTypes, ZEN_ContentType, ObjectUpdateMethod, 0)                                   \
  X(DeleteZEN_ContentTypes, ZEN_ContentType, ObjectDeleteMethod, 0)                                   \
  X(GetZEN_FolderTypes, ZEN_FolderType, ObjectGetMethod, cPageSize_GetImplementation)                 \
  X(GetZEN_ItemRevisionLinks, ZEN_ItemRevisionLink, ObjectGetMethod, cPageSize_GetImplementation)     \
  X(AddZEN_ItemRevisionLinks, ZEN_ItemRevisionLink, ObjectAddMethod, 0)                               \
  X(GetZEN_ItemRevisionLinkParameters, ZEN_ItemRevisionLinkParameter, ObjectGetMethod,                \
    cPageSize_GetImplementation)                                                                      \
  X(GetZEN_ItemLinks, ZEN_ItemLink, ObjectGetMethod, cPageSize_GetImplementation)                     \
  X(AddZEN_ItemLinks, ZEN_ItemLink, ObjectAddMethod, 0)                                               \
  X(UpdateZEN_ItemLinks, ZEN_ItemLink, ObjectUpdateMethod, 0)                                         \
  X(DeleteZEN_ItemLinks, ZEN_ItemLink, ObjectDeleteMethod, 0)                                         \
  X(GetZEN_ItemLinkParameters, ZEN_ItemLinkParameter, ObjectGetMethod, cPageSize_GetImplementation)   \
  X(GetZEN_OperationParameters, ZEN_OperationParameter, ObjectGetMethod, cPageSize_GetImplementation) \
  X(GetZEN_Operations, ZEN_Operation, ObjectGetMethod, cPageSize_GetOperations)                       \
  X(GetZEN_FolderParameters, ZEN_FolderParameter, ObjectGetMethod, cPageSize_GetImplementation)       \
  X(GetZEN_Folders, ZEN_Folder, FoldersGetMethod, cPageSize_GetFolders)                               \
  X(AddZEN_Folders, ZEN_Folder, ObjectAddMethod, 0)                                                   \
  X(UpdateZEN_Folders, ZEN_Folder, ObjectUpdateMethod, 0)                                             \
  X(DeleteZEN_Folders, ZEN_Folder, ObjectDeleteMethod, 0)                                             \
  X(GetZEN_Items, ZEN_Item, ItemsGetMethod, cPageSize_GetImplementation)                              \
  X(AddZEN_Items, ZEN_Item, ObjectAddMethod, 0)                                                       \
  X(UpdateZEN_Items, ZEN_Item, ObjectUpdateMethod, 0)                                                 \
  X(DeleteZEN_Items, ZEN_Item, ObjectDeleteMethod, 0)                                                 \
  X(GetZEN_ItemRevisions, ZEN_ItemRevision, ObjectGetMethod, cPageSize_GetImplementation)             \
  X(AddZEN_ItemRevisions, ZEN_ItemRevision, ObjectAddMethod, 0)                                       \
  X(UpdateZEN_ItemRevisions, ZEN_ItemRevision, ObjectUpdateMethod, 0)                                 \
  X(DeleteZEN_ItemRevisions, ZEN_ItemRevision, ObjectDeleteMethod, 0)                                 \
  X(GetZEN_ItemRevisionParameters, ZEN_ItemRevisionParameter, ObjectGetMethod,                        \
    cPageSize_GetImplementation)                                                                      \
  X(GetZEN_LifeCycleStateTransitions, ZEN_LifeCycleStateTransition, ObjectGetMethod,                  \
    cPageSize_GetImplementation)                                                                      \
  X(GetZEN_LifeCycleStates, ZEN_LifeCycleState, ObjectGetMethod, cPageSize_GetImplementation)         \
  X(GetZEN_LifeCycleStages, ZEN_LifeCycleStage, ObjectGetMethod, cPageSize_GetImplementation)         \
  X(GetZEN_LifeCycleDefinitions, ZEN_LifeCycleDefinition, ObjectGetMethod, cPageSize_GetImplementation) \
  X(AddZEN_LifeCycleDefinitions, ZEN_LifeCycleDefinition, ObjectAddMethod, 0)                         \
  X(UpdateZEN_LifeCycleDefinitions, ZEN_LifeCycleDefinition, ObjectUpdateMethod, 0)                   \
  X(DeleteZEN_LifeCycleDefinitions, ZEN_LifeCycleDefinition, ObjectDeleteMethod, 0)                   \
  X(GetZEN_LifeCycleStateChanges, ZEN_LifeCycleStateChange, ObjectGetMethod, cPageSize_GetImplementation) \
  X(AddZEN_LifeCycleStateChanges, ZEN_LifeCycleStateChange, ObjectAddMethod, 0)                       \
  X(GetZEN_RevisionNamingSchemes, ZEN_RevisionNamingScheme, ObjectGetMethod, cPageSize_GetImplementation) \
  X(AddZEN_RevisionNamingSchemes, ZEN_RevisionNamingScheme, ObjectAddMethod, 0)                       \
  X(UpdateZEN_RevisionNamingSchemes, ZEN_RevisionNamingScheme, ObjectUpdateMethod, 0)                 \
  X(DeleteZEN_RevisionNamingSchemes, ZEN_RevisionNamingScheme, ObjectDeleteMethod, 0)                 \
  X(GetZEN_RevisionNameLevels, ZEN_RevisionNameLevel, ObjectGetMethod, cPageSize_GetImplementation)   \
  X(GetZEN_DataFiles, ZEN_DataFile, ObjectGetMethod, cPageSize_GetImplementation)                     \
  X(GetZEN_DataFolders, ZEN_DataFolder, DataFoldersGetMethod, cPageSize_GetImplementation)            \
  X(GetZEN_AcquisitionPointers, ZEN_AcquisitionPointer, ObjectGetMethod, cPageSize_GetImplementation) \
  X(AddZEN_AcquisitionPointers, ZEN_AcquisitionPointer, ObjectAddMethod, 0)                           \
  X(DeleteZEN_AcquisitionPointers, ZEN_AcquisitionPointer, ObjectDeleteMethod, 0)

// The classes, one per row, and their JSON functions.
#define QUARN_DECLARE_OBJECT_WEB_METHOD(Name, ObjectClass, Behaviour, PageSize)   \
  class Name : public Behaviour {                                                  \
   public:                                                                         \
    using Behaviour::Behaviour;                                                    \
    static const TObjectWebMethodInfo& StaticInfo();                               \
    const TObjectWebMethodInfo& Info() const override { return StaticInfo(); }     \
    const char* ClassName() const override { return #Name; }                       \
  };                                                                               \
  std::unique_ptr<TJSONObject> Name##_JSON(TJSONServer& aServer);
QUARN_OBJECT_WEB_METHODS(QUARN_DECLARE_OBJECT_WEB_METHOD)
#undef QUARN_DECLARE_OBJECT_WEB_METHOD

// A record read from a request keeps its class's default for every scalar member the request
// left out or gave as null; owned objects and list elements alike.
void KeepClassDefaults(TSerializable& AObject);
void KeepClassDefaults(ZEN_ObjectList& ARecords);

// The members of a JSON call's body, as every JSON binding reads them.
// The value of a member (names without regard to ASCII case, the first of two counts), or
// nullptr.
const TJSONValue* BodyMember(TJSONServer& AServer, std::string_view AName);
// A text member: a string as it is, a number, true or false in its text form; absent, null,
// a list or an object: the nil string.
std::string BodyText(TJSONServer& AServer, std::string_view AName);
// A list of texts, read only when present; anything but a list of strings fails the call.
void BodyStrings(TJSONServer& AServer, std::string_view AName, StringList& AStrings);
// An object member, read only when present; anything but an object fails the call.
void BodyObject(TJSONServer& AServer, std::string_view AName, TSerializable& AObject);
// The records of an add or update: a list of objects, each read as the list's class.
void BodyRecords(TJSONServer& AServer, ZEN_ObjectList& ARecords);

// Every row of the table, in order.
const std::vector<TObjectWebMethodInfo>& ObjectWebMethods();

// The unit's SOAP stub: one published method per row, named after the operation and "_".
class API_WebMethods : public TUnitStub {
 public:
  API_WebMethods();
};

// Registers the stub and the 49 JSON functions (RegisterWebMethods calls it; a second call
// does nothing).
void RegisterAPIWebMethods();

}  // namespace quarn
