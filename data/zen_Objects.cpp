/*
 * Resolves class metadata, writes change events as JSON, collects GUIDs per class and holds
 * operation results. A descriptor copies its effective names and flags from its base when it is
 * built, so later reads need no walk up the chain; descriptor pointers also serve as class
 * identity in the GUID lists and the adapter lookup. That lookup goes through one process-wide
 * function pointer, which has to be set before an adapter is requested. Result classes extend a
 * common base, whose clear, copy and error logic the derived ones build on.
 */
#include "data/zen_Objects.h"

#include <atomic>

#include "base/pvx_json.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Class descriptors.

namespace {

// A null pointer means "inherit"; an empty string is non-null and therefore counts as the class's
// own name. The base is read through its getter, so its value is already resolved and one step up
// is enough.
std::string NameOr(const char* own, TZEN_Class base, const std::string& (ZEN_ClassDescriptor::*baseName)() const) {
  if (own) return own;
  return base ? (base->*baseName)() : std::string();
}

// Three states in one int8_t: negative inherits, 0 is an explicit no, anything above is yes. With
// a base flag of true, -1 gives true but 0 gives false, so a subclass can switch off what its base
// enables.
bool FlagOr(int8_t own, TZEN_Class base, bool (ZEN_ClassDescriptor::*baseFlag)() const) {
  if (own >= 0) return own != 0;
  return base ? (base->*baseFlag)() : false;
}

}  // namespace

// The base must be fully constructed first, because its resolved values are copied here once. A
// null ParentClass inherits the base's, so a subclass can replace an inherited parent class but
// cannot remove it this way.
ZEN_ClassDescriptor::ZEN_ClassDescriptor(TSerializableClass info, TZEN_Class base, const ZEN_ClassTraits& traits)
    : FInfo(info),
      FBase(base),
      FCaption(NameOr(traits.Caption, base, &ZEN_ClassDescriptor::Caption)),
      FPluralCaption(NameOr(traits.PluralCaption, base, &ZEN_ClassDescriptor::PluralCaption)),
      FObjectName(NameOr(traits.ObjectName, base, &ZEN_ClassDescriptor::ObjectName)),
      FPluralObjectName(NameOr(traits.PluralObjectName, base, &ZEN_ClassDescriptor::PluralObjectName)),
      FPluralClassName(NameOr(traits.PluralClassName, base, &ZEN_ClassDescriptor::PluralClassName)),
      FSupportsACL(FlagOr(traits.SupportsACL, base, &ZEN_ClassDescriptor::SupportsACL)),
      FSuppressACL(FlagOr(traits.SuppressACL, base, &ZEN_ClassDescriptor::SuppressACL)),
      FSupportsEvents(FlagOr(traits.SupportsEvents, base, &ZEN_ClassDescriptor::SupportsEvents)),
      FExtendedUpdateEvent(FlagOr(traits.ExtendedUpdateEvent, base, &ZEN_ClassDescriptor::ExtendedUpdateEvent)),
      FParentClass(traits.ParentClass ? traits.ParentClass : (base ? base->FParentClass : nullptr)) {}

// Compares addresses, so it relies on each class having a single descriptor. A class counts as
// inheriting from itself, and a null argument gives false because the loop ends before comparing
// null.
bool ZEN_ClassDescriptor::InheritsFrom(TZEN_Class other) const {
  for (TZEN_Class c = this; c; c = c->FBase)
    if (c == other) return true;
  return false;
}

std::unique_ptr<ZEN_Object> ZEN_ClassDescriptor::Create() const {
  // The cast is unchecked and rests on the guarantee below. Ownership passes straight from one
  // unique_ptr to the other, and a null result stays null.
  std::unique_ptr<TSerializable> created = FInfo->Create();
  // Every descriptor belongs to a class derived from ZEN_Object.
  return std::unique_ptr<ZEN_Object>(static_cast<ZEN_Object*>(created.release()));
}

// ---------------------------------------------------------------------------------------
// Base classes.

QUARN_DEFINE_CLASS(ZEN_Object, TSerializable,
                   QMember(ZEN_Object, GUID),
                   QMember(ZEN_Object, HRID),
                   QMember(ZEN_Object, CreatedAt).As(TMemberKind::mkDateTime),
                   QMember(ZEN_Object, LastModifiedAt).As(TMemberKind::mkDateTime),
                   QMember(ZEN_Object, CreatedByGUID),
                   QMember(ZEN_Object, LastModifiedByGUID),
                   QMember(ZEN_Object, CreatedByName),
                   QMember(ZEN_Object, LastModifiedByName))

TZEN_Class ZEN_Object::Descriptor() {
  // Built on the first call and kept for the rest of the program, so the returned address stays
  // valid and comparable. The null base makes this the end of the chain that InheritsFrom walks.
  static const ZEN_ClassDescriptor descriptor(StaticClassInfo(), nullptr, ZEN_Names("", "", "", "", ""));
  return &descriptor;
}

ZEN_DEFINE_CLASS(ZEN_SpacedObject, ZEN_Object, ZEN_AsBase())

ZEN_DEFINE_CLASS(ZEN_ShareableObject, ZEN_SpacedObject, ZEN_AsBase().ACL(),
                 QMember(ZEN_ShareableObject, SharingControl),
                 QMember(ZEN_ShareableObject, AccessRights))

std::string ZEN_Object::SerializeForEvent(const std::string& AEvent, const std::string& AAuthor,
                                          const ZEN_Object* AData) const {
  return SerializeForEventAt(AEvent, AAuthor, AData, UTCNow());
}

std::string ZEN_Object::SerializeForEventAt(const std::string& AEvent, const std::string& AAuthor,
                                            const ZEN_Object* AData, TDateTime ATimeStamp) const {
  return EventText(AEvent, AAuthor, ATimeStamp, "Item");
}

// The caller picks the key under which the object is nested, while the other four keys are fixed.
// The reserved 5 matches the members added; adjust it when adding another.
std::string ZEN_Object::EventText(std::string_view action, const std::string& author, TDateTime timeStamp,
                                  const char* objectMember) const {
  TJSONObject event;
  event.Reserve(5);
  event.AddString("Action", std::string(action));
  event.AddNumber("TimeStamp", timeStamp);
  event.AddString("Author", author);
  event.AddString("ObjectType", ClassName());
  // Writing does not change the object; the JSON walk is simply not declared const.
  event.Add(objectMember, CreateJSONObject(const_cast<ZEN_Object*>(this)));
  return JSON::Stringify(event);
}

// ---------------------------------------------------------------------------------------
// Adapter lookup.

namespace {
// Atomic so that one thread can install the function while another looks up an adapter.
std::atomic<TAdapterByClassNameFunc> gvAdapterByClassName{nullptr};
}

void SetAdapterByClassNameFunc(TAdapterByClassNameFunc func) { gvAdapterByClassName.store(func); }

TZEN_AdapterClass GetAdapterByClass(TZEN_Class aClass) {
  const std::string name = aClass ? aClass->ClassName() : std::string();
  // Loaded once into a local, so the null check and the call use the same pointer even if another
  // thread replaces it in between. A null class is not rejected here: the lookup then receives an
  // empty name.
  TAdapterByClassNameFunc lookup = gvAdapterByClassName.load();
  if (!lookup) throw Exception("Adapter for class " + name + " not found");
  return lookup(name);
}

// ---------------------------------------------------------------------------------------
// GUID collections.

namespace {

// Makes a list behave as a case-insensitive set: after "AB12", adding "ab12" is ignored.
void MakeSortedGUIDStrings(TStringList& list) {
  list.SetCaseSensitive(false);
  list.SetDuplicates(TDuplicates::dupIgnore);
  list.SetSorted(true);
}

}  // namespace

QUARN_DEFINE_CLASS(TGUIDList, TSerializable)

TGUIDList::TGUIDList() { MakeSortedGUIDStrings(GUIDs); }

// Delegates to the default constructor so that the set behaviour is in place here too.
TGUIDList::TGUIDList(TZEN_Class objectClass) : TGUIDList() { ObjectClass = objectClass; }

void TGUIDList::CopyTo(TSerializable& dest) const {
  auto* target = dynamic_cast<TGUIDList*>(&dest);
  // A target of another type is silently left alone. The self check must come before Clear, which
  // would otherwise empty the source.
  if (!target || target == this) return;
  target->ObjectClass = ObjectClass;
  target->GUIDs.Clear();
  for (const TStringList::Item& item : GUIDs) target->GUIDs.Add(item.Text);
}

TSortedGUIDLists::TSortedGUIDLists() { MakeSortedGUIDStrings(FAllGUIDs); }

// FAllGUIDs is the union of the per-class lists, so both have to be emptied together.
void TSortedGUIDLists::Clear() {
  FLists.Clear();
  FAllGUIDs.Clear();
}

// Finds the list by descriptor address and creates it on a miss, so asking for a class has the
// side effect of adding an empty list. GUIDs put directly into the returned list bypass FAllGUIDs;
// use Add to keep the two in step.
TGUIDList* TSortedGUIDLists::ListByClass(TZEN_Class aClass) {
  for (TGUIDList* list : FLists)
    if (list->ObjectClass == aClass) return list;
  auto created = std::make_unique<TGUIDList>(aClass);
  TGUIDList* list = created.get();
  FLists.Add(created.release());
  return list;
}

// The same GUID added under two classes lands in both class lists but once in FAllGUIDs.
void TSortedGUIDLists::Add(TZEN_Class aClass, const std::string& guid) {
  ListByClass(aClass)->GUIDs.Add(guid);
  FAllGUIDs.Add(guid);
}

void TSortedGUIDLists::AddRange(const TSortedGUIDLists* other) {
  // Adding a collection to itself would change nothing.
  if (!other || other == this) return;
  // Going through Add merges duplicates and updates FAllGUIDs as well. Classes whose list is empty
  // in the source get no list here.
  for (const TGUIDList* list : other->FLists)
    for (const TStringList::Item& item : list->GUIDs) Add(list->ObjectClass, item.Text);
}

// ---------------------------------------------------------------------------------------
// Results.

QUARN_DEFINE_CLASS(ZEN_Result, TSerializable,
                   QMember(ZEN_Result, Message),
                   QMember(ZEN_Result, Success))

void ZEN_Result::Clear() {
  Message.clear();
  // A cleared result reads as failed until someone sets Success.
  Success = false;
  Failure = {};
}

void ZEN_Result::CopyTo(TSerializable& dest) const {
  auto* target = dynamic_cast<ZEN_Result*>(&dest);
  if (!target || target == this) return;
  target->Success = Success;
  target->Message = Message;
  // Failure is not among the members registered for this class above, so it is copied explicitly.
  target->Failure = Failure;
}

// Passing an empty failure also wipes details left over from an earlier error.
void ZEN_Result::SetError(const std::string& AMessage) { SetError(AMessage, {}); }

void ZEN_Result::SetError(const std::string& AMessage, const TStoreFailure& AFailure) {
  Success = false;
  Message = AMessage;
  Failure = AFailure;
}

QUARN_DEFINE_CLASS(ZEN_URLResult, ZEN_Result,
                   QMember(ZEN_URLResult, URL),
                   QMember(ZEN_URLResult, Size))

void ZEN_URLResult::Clear() {
  ZEN_Result::Clear();
  URL.clear();
}

QUARN_DEFINE_CLASS(ZEN_GetResult, ZEN_Result,
                   QMember(ZEN_GetResult, MoreDataAvailable),
                   QMember(ZEN_GetResult, OutputCursor))

void ZEN_GetResult::Clear() {
  ZEN_Result::Clear();
  MoreDataAvailable = false;
  OutputCursor.clear();
}

QUARN_DEFINE_CLASS(ZEN_EditResult, ZEN_Result, QMember(ZEN_EditResult, GUID))

void ZEN_EditResult::Clear() {
  ZEN_Result::Clear();
  GUID.clear();
}

void ZEN_EditResult::CopyTo(TSerializable& dest) const {
  ZEN_Result::CopyTo(dest);
  // The base call has already copied the shared fields, so a plain ZEN_Result target still
  // receives those and merely misses the GUID.
  if (auto* target = dynamic_cast<ZEN_EditResult*>(&dest)) target->GUID = GUID;
}

QUARN_DEFINE_CLASS(ZEN_URLResultList, ZEN_Result, QMember(ZEN_URLResultList, Results))

void ZEN_URLResultList::Clear() {
  ZEN_Result::Clear();
  Results.FreeAll();
}

QUARN_DEFINE_CLASS(ZEN_EditResultList, ZEN_Result, QMember(ZEN_EditResultList, Results))

void ZEN_EditResultList::Clear() {
  ZEN_Result::Clear();
  Results.FreeAll();
}

// Stops at the first failed entry even if its message is empty, then falls back to the list's own
// Message. With entries ok, failed "", failed "disk full" and the list message "partial", the
// answer is "partial".
std::string ZEN_EditResultList::GetFirstErrorMessage() const {
  std::string answer;
  for (const ZEN_EditResult* r : Results) {
    if (r && !r->Success) {
      answer = r->Message;
      break;
    }
  }
  return answer.empty() ? Message : answer;
}

TStoreFailure ZEN_EditResultList::GetFirstFailure() const {
  // Follows the same choice as GetFirstErrorMessage: when the first failed entry has no message,
  // the list's Failure is returned, so text and details come from the same source. Change both
  // methods together.
  for (const ZEN_EditResult* r : Results)
    if (r && !r->Success) return r->Message.empty() ? Failure : r->Failure;
  return Failure;
}

}  // namespace quarn
