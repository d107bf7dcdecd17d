// The base of the API object model: ZEN_Object and its two intermediate bases, the class
// descriptors through which generic code treats every object class alike, the GUID
// collections of access-list operations, and the operation results.
//
// Every API class is declared once, with its member table (QUARN_DEFINE_CLASS), which
// drives its XML and JSON forms and its deep copy; ZEN_CLASS / ZEN_DEFINE_CLASS add the
// class descriptor with the class's names and flags:
//
//   class ZEN_Folder : public ZEN_ShareableObject {
//     ZEN_CLASS(ZEN_Folder, ZEN_ShareableObject)
//    public:
//     std::string Description;
//     ...
//   };
//
//   // in the .cpp:
//   ZEN_DEFINE_CLASS(ZEN_Folder, ZEN_ShareableObject,
//                    ZEN_Names("Folder", "Folders", "Folder", "Folders", "ZEN_Folders")
//                        .Events().Container(&ZEN_Folder::Descriptor),
//                    QMember(ZEN_Folder, Description), ...)
//
// Ownership: an API object owns its child lists and the objects in them, and its object
// members. The lists are by-value members created owning (FreeOnClear), so emptying a
// list, reading it from XML or JSON, copying into it and destroying it free its elements;
// Delete and SetItems never free. Objects and results belong to the request that made
// them and are used on its thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/SystemExt.h"
#include "base/SystemSerialiser.h"
#include "base/TypedList.h"
#include "data/StoreFailure.h"

namespace quarn {

class ZEN_Object;
class ZEN_ClassDescriptor;
class ZEN_ObjectAdapter;

// A class descriptor (class reference) of an API object class; nullptr stands for none.
using TZEN_Class = const ZEN_ClassDescriptor*;

// Sharing modes of a shareable object.
constexpr int32_t cSharingControl_OwnerOnly = 0;
constexpr int32_t cSharingControl_Collaborators = 1;

// ---------------------------------------------------------------------------------------
// Class descriptors.

// What a class answers to the class operations. A flag or container left unset answers
// as the base class does; names are given per class (nullptr: as the base).
struct ZEN_ClassTraits {
  const char* Caption = nullptr;
  const char* PluralCaption = nullptr;
  const char* ObjectName = nullptr;
  const char* PluralObjectName = nullptr;
  const char* PluralClassName = nullptr;
  int8_t SupportsACL = -1;  // -1: as the base
  int8_t SuppressACL = -1;
  int8_t SupportsEvents = -1;
  int8_t ExtendedUpdateEvent = -1;
  TZEN_Class (*ParentClass)() = nullptr;  // the container class; nullptr: as the base

  constexpr ZEN_ClassTraits ACL(bool v = true) const {
    ZEN_ClassTraits t = *this;
    t.SupportsACL = v;
    return t;
  }
  constexpr ZEN_ClassTraits SuppressesACL(bool v = true) const {
    ZEN_ClassTraits t = *this;
    t.SuppressACL = v;
    return t;
  }
  constexpr ZEN_ClassTraits Events(bool v = true) const {
    ZEN_ClassTraits t = *this;
    t.SupportsEvents = v;
    return t;
  }
  constexpr ZEN_ClassTraits ExtendedUpdate(bool v = true) const {
    ZEN_ClassTraits t = *this;
    t.ExtendedUpdateEvent = v;
    return t;
  }
  constexpr ZEN_ClassTraits Container(TZEN_Class (*parentClass)()) const {
    ZEN_ClassTraits t = *this;
    t.ParentClass = parentClass;
    return t;
  }
};

// The five names of a class: Caption, PluralCaption, ObjectName, PluralObjectName and
// PluralClassName.
constexpr ZEN_ClassTraits ZEN_Names(const char* caption, const char* pluralCaption, const char* objectName,
                                    const char* pluralObjectName, const char* pluralClassName) {
  ZEN_ClassTraits t;
  t.Caption = caption;
  t.PluralCaption = pluralCaption;
  t.ObjectName = objectName;
  t.PluralObjectName = pluralObjectName;
  t.PluralClassName = pluralClassName;
  return t;
}
// Everything as the base class.
constexpr ZEN_ClassTraits ZEN_AsBase() { return ZEN_ClassTraits{}; }

// One per API class, made once and never freed; two descriptors are equal only when they
// are the very same. The class operations read nothing but constants and are safe from
// any thread.
class ZEN_ClassDescriptor {
 public:
  ZEN_ClassDescriptor(TSerializableClass info, TZEN_Class base, const ZEN_ClassTraits& traits);
  ZEN_ClassDescriptor(const ZEN_ClassDescriptor&) = delete;
  ZEN_ClassDescriptor& operator=(const ZEN_ClassDescriptor&) = delete;

  const std::string& ClassName() const { return FInfo->ClassName(); }
  // The member table, factory and name of the class.
  TSerializableClass ClassInfo() const { return FInfo; }
  // The class this one derives from; nullptr for ZEN_Object.
  TZEN_Class Base() const { return FBase; }
  // True for the class itself and its descendants' descriptors asked about an ancestor.
  bool InheritsFrom(TZEN_Class other) const;

  // The virtual constructor: a new object of this very class, every field at its
  // initial value.
  std::unique_ptr<ZEN_Object> Create() const;

  const std::string& Caption() const { return FCaption; }
  const std::string& PluralCaption() const { return FPluralCaption; }
  const std::string& ObjectName() const { return FObjectName; }
  const std::string& PluralObjectName() const { return FPluralObjectName; }
  const std::string& PluralClassName() const { return FPluralClassName; }
  // Reads are limited to the objects the caller has access entries for.
  bool SupportsACL() const { return FSupportsACL; }
  // The entries are joined (for AccessRights), but objects without one are read too.
  bool SuppressACL() const { return FSuppressACL; }
  // Adding, updating and deleting post change events.
  bool SupportsEvents() const { return FSupportsEvents; }
  // An update hands the stored state to SerializeForEvent as the previous state.
  bool ExtendedUpdateEvent() const { return FExtendedUpdateEvent; }
  // The class of the container an object lies in for access control; nullptr for none.
  TZEN_Class ParentClass() const { return FParentClass ? FParentClass() : nullptr; }

 private:
  TSerializableClass FInfo;
  TZEN_Class FBase;
  std::string FCaption, FPluralCaption, FObjectName, FPluralObjectName, FPluralClassName;
  bool FSupportsACL = false;
  bool FSuppressACL = false;
  bool FSupportsEvents = false;
  bool FExtendedUpdateEvent = false;
  // A function, so that a class may name itself or a class defined after it.
  TZEN_Class (*FParentClass)() = nullptr;
};

// Declares an API class: the member table (QUARN_CLASS) and the class descriptor.
#define ZEN_CLASS(Class, Base)                                                          \
  QUARN_CLASS(Class, Base)                                                              \
  static ::quarn::TZEN_Class Descriptor();                                              \
  ::quarn::TZEN_Class ClassType() const override { return Descriptor(); }

// Defines the member table and the descriptor of an API class (see the top of the file).
#define ZEN_DEFINE_CLASS(Class, Base, Traits, ...)                                      \
  QUARN_DEFINE_CLASS(Class, Base, __VA_ARGS__)                                          \
  ::quarn::TZEN_Class Class::Descriptor() {                                             \
    static const ::quarn::ZEN_ClassDescriptor descriptor(Class::StaticClassInfo(),      \
                                                         Base::Descriptor(), Traits);   \
    return &descriptor;                                                                 \
  }

// ---------------------------------------------------------------------------------------
// The base classes.

// What every stored object carries. Date-times are UTC; 1.0 or less counts as unset.
class ZEN_Object : public TSerializable {
  QUARN_CLASS(ZEN_Object, TSerializable)
 public:
  static TZEN_Class Descriptor();
  // The descriptor of the object's own class.
  virtual TZEN_Class ClassType() const { return Descriptor(); }

  std::string GUID;
  std::string HRID;
  TDateTime CreatedAt = 0;
  TDateTime LastModifiedAt = 0;
  std::string CreatedByGUID;
  std::string LastModifiedByGUID;
  std::string CreatedByName;
  std::string LastModifiedByName;

  // The GUID of the container the object lies in for access control; empty for none.
  virtual std::string ParentGUID() const { return {}; }

  // The class operations, answered for the object's own class.
  const std::string& Caption() const { return ClassType()->Caption(); }
  const std::string& PluralCaption() const { return ClassType()->PluralCaption(); }
  const std::string& ObjectName() const { return ClassType()->ObjectName(); }
  const std::string& PluralObjectName() const { return ClassType()->PluralObjectName(); }
  const std::string& PluralClassName() const { return ClassType()->PluralClassName(); }
  bool SupportsACL() const { return ClassType()->SupportsACL(); }
  bool SuppressACL() const { return ClassType()->SuppressACL(); }
  TZEN_Class ParentClass() const { return ClassType()->ParentClass(); }
  bool SupportsEvents() const { return ClassType()->SupportsEvents(); }
  bool ExtendedUpdateEvent() const { return ClassType()->ExtendedUpdateEvent(); }

  // The change-event text for `AEvent` ("Add", "Update", "Delete") by `AAuthor`, with the
  // stored state before an update in `AData` (may be nullptr); empty when no event is
  // due. Stamped with the current UTC time.
  std::string SerializeForEvent(const std::string& AEvent, const std::string& AAuthor,
                                const ZEN_Object* AData) const;
  // The same with a given time stamp; the classes with their own event rules override it.
  virtual std::string SerializeForEventAt(const std::string& AEvent, const std::string& AAuthor,
                                          const ZEN_Object* AData, TDateTime ATimeStamp) const;

 protected:
  // The event object: "Action", "TimeStamp", "Author", "ObjectType" and the object's JSON
  // form under `objectMember`, as compact text.
  std::string EventText(std::string_view action, const std::string& author, TDateTime timeStamp,
                        const char* objectMember) const;
};

// An object that belongs to a space.
class ZEN_SpacedObject : public ZEN_Object {
  ZEN_CLASS(ZEN_SpacedObject, ZEN_Object)
};

// An object that can be shared through access-control lists.
class ZEN_ShareableObject : public ZEN_SpacedObject {
  ZEN_CLASS(ZEN_ShareableObject, ZEN_SpacedObject)
 public:
  int32_t SharingControl = cSharingControl_OwnerOnly;  // stored with the object
  int32_t AccessRights = 0;  // the caller's rights (action-kind bits), filled when read
};

// ---------------------------------------------------------------------------------------
// Adapter lookup. The object-adapter registry installs its lookup by class name when it
// is created; the lookup raises "Adapter for class <name> not found" for a class without
// an adapter.

using TZEN_AdapterClass = const ZEN_ObjectAdapter*;
using TAdapterByClassNameFunc = TZEN_AdapterClass (*)(const std::string& className);
void SetAdapterByClassNameFunc(TAdapterByClassNameFunc func);
// The adapter registered for the class's name. Raises the registry's "Adapter for class
// <name> not found" (also while no registry is installed).
TZEN_AdapterClass GetAdapterByClass(TZEN_Class aClass);

// ---------------------------------------------------------------------------------------
// GUID collections of access-list operations.

// The GUIDs of one object class: sorted, each held once (compared ignoring case).
class TGUIDList : public TSerializable {
  QUARN_CLASS(TGUIDList, TSerializable)
 public:
  TGUIDList();
  explicit TGUIDList(TZEN_Class objectClass);

  TZEN_Class ObjectClass = nullptr;
  TStringList GUIDs;

  void CopyTo(TSerializable& dest) const override;
};

QUARN_TYPED_LIST(TGUIDListList, TGUIDList*, "_TGUIDListList", "TGUIDList");

// One GUID list per object class, in the order the classes first appeared, and every GUID
// of whatever class. Owns its per-class lists.
class TSortedGUIDLists : public TObject {
 public:
  TSortedGUIDLists();

  void Clear();
  int Count() const { return FLists.Count(); }
  // The per-class list at `index`, in order of appearance; raises the list's index error.
  TGUIDList* GUIDList(int index) const { return FLists.GetItems(index); }
  // The list of this very class (not of a base or a descendant), made when missing.
  TGUIDList* ListByClass(TZEN_Class aClass);
  void Add(TZEN_Class aClass, const std::string& guid);
  // Adds every GUID of `other` under its class; nothing for nullptr or this collection.
  void AddRange(const TSortedGUIDLists* other);
  const TStringList& AllGUIDs() const { return FAllGUIDs; }

 private:
  TGUIDListList FLists{true};
  TStringList FAllGUIDs;
};

// ---------------------------------------------------------------------------------------
// Operation results.

// The outcome of an operation: Success and, when it failed, Message.
class ZEN_Result : public TSerializable {
  QUARN_CLASS(ZEN_Result, TSerializable)
 public:
  std::string Message;
  TBoolean Success;  // false
  // The store's failure that Message tells of, by kind; never sent to a client.
  TStoreFailure Failure;

  // Back to the initial state: Message empty, Success false, no failure. Each result class below
  // overrides it to empty its own fields as well (see its Clear).
  virtual void Clear();
  // Copies Success, Message and Failure into a result; the subclasses' own fields are not copied
  // (ZEN_EditResult adds its GUID). Nothing for a target that is not a result.
  void CopyTo(TSerializable& dest) const override;
  // Success false and Message = `AMessage`; a failure of no kind of the store.
  void SetError(const std::string& AMessage);
  // Success false, Message = `AMessage` and the store's failure AFailure (a message that
  // rewords a failure of the store keeps its kind).
  void SetError(const std::string& AMessage, const TStoreFailure& AFailure);
};

// A download URL and the size of the file behind it.
class ZEN_URLResult : public ZEN_Result {
  QUARN_CLASS(ZEN_URLResult, ZEN_Result)
 public:
  std::string URL;
  int64_t Size = 0;  // 64-bit: payloads may exceed 2 GiB

  // Also empties URL; Size keeps its value.
  void Clear() override;
};

// A page of a get: whether a further page exists and the cursor to ask for it.
class ZEN_GetResult : public ZEN_Result {
  QUARN_CLASS(ZEN_GetResult, ZEN_Result)
 public:
  TBoolean MoreDataAvailable;
  std::string OutputCursor;

  void Clear() override;
};

// The outcome of an add, update or delete of one object.
class ZEN_EditResult : public ZEN_Result {
  QUARN_CLASS(ZEN_EditResult, ZEN_Result)
 public:
  std::string GUID;

  void Clear() override;
  // Success and Message, and the GUID when the target is an edit result.
  void CopyTo(TSerializable& dest) const override;
};

// The typed lists of results. The list of edit results and the list of URL results would
// share their names with the list results below, so their aliases carry "TypedList".
QUARN_TYPED_LIST(ZEN_ObjectList, ZEN_Object*, "_ZEN_ObjectList", "ZEN_Object");
QUARN_TYPED_LIST(ZEN_ResultList, ZEN_Result*, "_ZEN_ResultList", "ZEN_Result");
QUARN_TYPED_LIST(ZEN_EditResultTypedList, ZEN_EditResult*, "_ZEN_EditResultList", "ZEN_EditResult");
QUARN_TYPED_LIST(ZEN_URLResultTypedList, ZEN_URLResult*, "_ZEN_URLResultList", "ZEN_URLResult");

// One URL result per requested object, in request order.
class ZEN_URLResultList : public ZEN_Result {
  QUARN_CLASS(ZEN_URLResultList, ZEN_Result)
 public:
  ZEN_URLResultTypedList Results{true};

  // Also empties Results, freeing the results in it.
  void Clear() override;
};

// One edit result per object of a call, in the call's order.
class ZEN_EditResultList : public ZEN_Result {
  QUARN_CLASS(ZEN_EditResultList, ZEN_Result)
 public:
  ZEN_EditResultTypedList Results{true};

  void Clear() override;
  // The Message of the first failed result; the list's own Message when none failed or
  // the first failed one has no message.
  std::string GetFirstErrorMessage() const;
  // The Failure of the result whose message GetFirstErrorMessage answers.
  TStoreFailure GetFirstFailure() const;
};

}  // namespace quarn
