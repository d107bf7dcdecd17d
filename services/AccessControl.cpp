/*
 * Translates between the product's access entries and the records of the security service, and
 * reads, changes and checks access lists through that service. A read converts the service's
 * records to entries, then asks the identity service who the trustees are, keeping the active ones
 * and adding names. A change first resolves the object type and checks the caller's right to make
 * it, then collects the objects by class, updates the sharing columns and finally sends the
 * rights. Calls to the security service go through Session(), which puts the identity client's
 * current session on the shared client first. The rights checks and the adding or removing of
 * entries turn exceptions into a false result, while reads and changes let them reach the caller.
 */
#include "services/AccessControl.h"

#include <limits>
#include <set>
#include <utility>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/pvx_json.h"
#include "data/API_Objects.h"
#include "domain/AccessListChecks.h"
#include "domain/QuarnConfig.h"
#include "domain/zen_Requests.h"
#include "services/QuarnItemHelper.h"
#include "services/pvx_ISClient.h"
#include "services/pvx_SecurityServiceClient.h"

namespace quarn {

QUARN_DEFINE_CLASS(TACLEntry, TSerializable,
                   QMember(TACLEntry, ObjectID),
                   QMember(TACLEntry, UserScopeMode),
                   QMember(TACLEntry, UserScope),
                   QMember(TACLEntry, UserName),
                   QMember(TACLEntry, Organization),
                   QMember(TACLEntry, DisplayName),
                   QMember(TACLEntry, AllowPermissions),
                   QMember(TACLEntry, Allowed),
                   QMember(TACLEntry, Message))

QUARN_DEFINE_CLASS(TACLEntries, TSerializable,
                   QMember(TACLEntries, Entries))

QUARN_DEFINE_CLASS(TACLCheckRightsResult, TSerializable)

// ---------------------------------------------------------------------------------------
// Records.

void TACLEntry::DeSerializeJSON(const TJSONObject& json) {
  // The inherited reader may overwrite UserScopeMode even when the JSON has no such field, so the
  // value from before the call is put back. An entry preset to aclGroup stays aclGroup when the
  // field is absent.
  const TACLUserScopeMode mode = UserScopeMode;
  inherited::DeSerializeJSON(json);
  if (!json.Field("UserScopeMode")) UserScopeMode = mode;
}

std::unique_ptr<TACLEntry> TACLEntry::CloneEntry() const {
  auto entry = std::make_unique<TACLEntry>();
  TSerializable::CopyTo(*entry);
  return entry;
}

// FreeOnClear is switched for this one call and then restored. Without the restore, one
// Clear(false) would leave the flag off for entries added afterwards.
void TACLEntries::Clear(bool AFreeEntries) {
  const bool frees = Entries.FreeOnClear;
  Entries.FreeOnClear = AFreeEntries;
  Entries.Clear();
  Entries.FreeOnClear = frees;
}

// AOther keeps what it already holds. It must not be this same list, because the loop would then
// append to the list it is walking.
void TACLEntries::CopyTo(TACLEntries& AOther) const {
  for (const TACLEntry* e : Entries) AOther.Add(e->CloneEntry().release());
}

// ---------------------------------------------------------------------------------------
// Conversions.

namespace {

struct TScopeTrustee {
  TACLUserScopeMode Mode;
  TTACLTrusteeType Type;
};
// Read in both directions, so each mode and each trustee type may appear in one row only; aclAll
// becomes ttPublic and ttPublic becomes aclAll again. A new enum value needs a row here, or the
// two conversion functions raise for it.
constexpr TScopeTrustee cScopeTrustees[] = {
    {aclUser, ttUser},   {aclAll, ttPublic},  {aclOrganization, ttOrganization},
    {aclGroup, ttGroup}, {aclOwner, ttOwner}, {aclCollaborator, ttCollaborator},
};

// Class holds the address of the accessor and not its result, so a descriptor is fetched at lookup
// and not while the table is being initialised.
struct TTypeClass {
  const char* Name;
  TZEN_Class (*Class)();
};
const TTypeClass cTypeClasses[] = {
    {"Operation", &ZEN_Operation::Descriptor},   {"Folder", &ZEN_Folder::Descriptor},
    {"Item", &ZEN_Item::Descriptor},             {"Revision", &ZEN_ItemRevision::Descriptor},
    {"ItemRevision", &ZEN_ItemRevision::Descriptor}, {"DataFolder", &ZEN_DataFolder::Descriptor},
};

// Shared by both outgoing conversions, so that they treat an empty trustee alike. Only the GUID is
// replaced: TrusteeType still follows the mode, so an aclOwner entry without a scope goes out as
// ttOwner with cPublicTrusteeGUID. Raises for a mode that has no row in cScopeTrustees.
void FillRight(const TACLEntry& AEntry, TSS_ACLRight& ARight) {
  ARight.TrusteeType = UserScopeModeToTrusteeType(AEntry.UserScopeMode);
  ARight.TrusteeGUID = AEntry.UserScope.empty() ? std::string(cPublicTrusteeGUID) : AEntry.UserScope;
  ARight.AccessRights = AEntry.AllowPermissions;
}

// The texts as the security client takes them.
struct TGUIDArgument {
  // The callers build this as a temporary and pass List straight on, so the list lives only until
  // the end of that call expression. Don't keep a reference to it.
  StringList List;
  explicit TGUIDArgument(const TStringList& AList) {
    for (const auto& item : AList) List.Add(item.Text);
  }
};

// For sets of GUIDs, where the same GUID in upper and lower case has to count as one. The options
// are set before anything is added, so they hold for every element.
TStringList CaseInsensitiveSet() {
  TStringList set;
  set.SetSorted(true);
  set.SetCaseSensitive(false);
  set.SetDuplicates(TDuplicates::dupIgnore);
  return set;
}

bool Contains(const TStringList& ASet, const std::string& AValue) {
  int index = 0;
  return ASet.Find(AValue, index);
}

// The class of an object type that a change may name; raises for any other.
TZEN_Class RequireClass(const std::string& AObjectType) {
  TZEN_Class cls = GetZENClass(AObjectType);
  if (!cls) RaiseClientError("Unknown object type.");
  return cls;
}

void RequireGUID(const std::string& AGUID) {
  if (!IsValidGUID(AGUID)) RaiseClientError("Invalid object ID.");
}

// Does not return. Callers rely on that: SetACLEntries dereferences the folder right after
// refusing a null one. A check that failed without a message is reported as cAccessDenied.
void Refuse(const ZEN_Result& AResult) {
  RaiseClientError(AResult.Message.empty() ? std::string(cAccessDenied) : AResult.Message);
}

// The stored objects of the class with those GUIDs, read 500 at a time; raises when a read
// fails or when one of them is not found (or not visible to the caller).
void ReadExistingObjects(TActionRequest& ARequest, TZEN_Class AClass, const TStringList& AGUIDs,
                         ZEN_ObjectList& AObjects) {
  // Batches keep the IN condition bounded. For 1200 GUIDs, start takes the values 0, 500 and 1000.
  for (int start = 0; start < AGUIDs.Count(); start += cACLQueryBatchSize) {
    ZEN_GetResult read;
    RetrieveObjects(ARequest, TSqlCondition::In("GUID", StringsOf(AGUIDs, start, cACLQueryBatchSize)), AClass, AObjects,
                    read, 0, std::numeric_limits<int32_t>::max());
    if (!read.Success) RaiseClientError(read.Message);
  }
  // Comparing GUIDs instead of counts lets the caller pass duplicates and lets the message name
  // the missing object. AObjects should be empty on entry, since anything already in it would
  // count as found.
  TStringList found = CaseInsensitiveSet();
  for (const ZEN_Object* o : AObjects) found.Add(o->GUID);
  for (const auto& guid : AGUIDs)
    if (!Contains(found, guid.Text)) RaiseClientError("Invalid or deleted " + AClass->Caption() + ": " + guid.Text + ".");
}

}  // namespace

TTACLTrusteeType UserScopeModeToTrusteeType(TACLUserScopeMode AMode) {
  for (const TScopeTrustee& row : cScopeTrustees)
    if (row.Mode == AMode) return row.Type;
  RaiseError("Unknown TACLUserScopeMode %d", {static_cast<int32_t>(AMode)});
}

TACLUserScopeMode TrusteeTypeToUserScopeMode(TTACLTrusteeType AType) {
  for (const TScopeTrustee& row : cScopeTrustees)
    if (row.Type == AType) return row.Mode;
  RaiseError("Unknown TSSACLTrusteeType %d", {static_cast<int32_t>(AType)});
}

// Leaves the name fields empty; LookupACLEntries fills them later. A record with an unknown
// trustee type raises, which fails the whole read and not just this record.
std::unique_ptr<TACLEntry> CloneAsTACLEntry(const TSS_ACL& ARecord) {
  auto entry = std::make_unique<TACLEntry>();
  entry->ObjectID = ARecord.ObjectGUID;
  entry->UserScopeMode = TrusteeTypeToUserScopeMode(ARecord.TrusteeType);
  entry->UserScope = ARecord.TrusteeGUID;
  entry->AllowPermissions = ARecord.AccessRights;
  return entry;
}

// Drops each entry's ObjectID: these rights are meant for a separate list of objects, all of which
// get the same rights. QuarnACLToSSACLObjectRight is the form to use when each entry belongs to
// its own object.
void QuarnACLToSSACL(const TACLEntries& AEntries, TSS_ACLRightList& ARights) {
  for (const TACLEntry* e : AEntries.Entries) {
    // Held by a unique_ptr until the list takes it, because FillRight can raise and the new right
    // would otherwise leak.
    auto right = std::make_unique<TSS_ACLRight>();
    FillRight(*e, *right);
    ARights.Add(right.release());
  }
}

void QuarnACLToSSACLObjectRight(const TACLEntries& AEntries, TSS_ACLObjectRightList& ARights) {
  for (const TACLEntry* e : AEntries.Entries) {
    auto right = std::make_unique<TSS_ACLObjectRight>();
    right->ACLObject->ObjectGUID = e->ObjectID;
    right->ACLObject->ObjectType = std::string(cSSObjectType_Quarn);
    FillRight(*e, *right->ACLRight);
    ARights.Add(right.release());
  }
}

// Flattens the lists of all classes into one. The class is lost on purpose of the format: every
// object carries the same type, cSSObjectType_Quarn.
void QuarnGUIDsToIDSObjects(const TSortedGUIDLists& ALists, TSS_ACLObjectList& AObjects) {
  for (const auto& guid : ALists.AllGUIDs()) {
    auto object = std::make_unique<TSS_ACLObject>();
    object->ObjectGUID = guid.Text;
    object->ObjectType = std::string(cSSObjectType_Quarn);
    AObjects.Add(object.release());
  }
}

// Ignores case, and "Revision" and "ItemRevision" give the same class. Also used with an object's
// own ObjectName() in OperationIsAllowed, so the names in the table serve both purposes.
TZEN_Class GetZENClass(const std::string& AObjectType) {
  for (const TTypeClass& row : cTypeClasses)
    if (SameText(row.Name, AObjectType)) return row.Class();
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// TACLClient, TACLClient_None.

std::unique_ptr<TACLEntries> TACLClient::GetACLEntries(const TStringList&) { return nullptr; }
std::unique_ptr<TACLEntries> TACLClient::GetACLEntries(const std::string&) { return nullptr; }
// Does nothing at all in the base: the sharing flags in the change are ignored along with the
// entries.
void TACLClient::SetACLEntries(const TACLChange&, const TACLEntries*) {}
void TACLClient::SetACLEntries(const std::string&, const TACLChange&, const TACLEntries*) {}

// Reports success without doing anything, and clears AError so that no text from an earlier call
// is taken for a failure.
bool TACLClient::AddACLEntries(const std::string&, const std::string&, std::string& AError) {
  AError.clear();
  return true;
}

bool TACLClient::RemoveACLEntries(const std::string&, std::string& AError) {
  AError.clear();
  return true;
}

bool TACLClient_None::CheckRights(const TStringList&, int32_t, TACLCheckRightsResultList&) {
  RaiseError(cACLClientNoneRefuses);
}

// AError is left as it was passed in, so the return value is what counts.
bool TACLClient_None::CheckRights(const std::string&, int32_t, std::string&) { return true; }

bool TACLClient_None::OperationIsAllowed(const std::string&, ZEN_Object*, const TISUserAccount&, TTACLTrusteeType&) {
  RaiseError(cACLClientNoneRefuses);
}

// ---------------------------------------------------------------------------------------
// TSecurityServiceACLClient.

TSecurityServiceACLClient::TSecurityServiceACLClient(TISClient& AISClient, TActionRequest& ARequest)
    : FSecurityClient(std::make_unique<TSecurityServiceClient>()), FRequest(&ARequest), FISClient(&AISClient) {}

// Defined here because the header only forward-declares TSecurityServiceClient, and the unique_ptr
// needs the complete type to delete it.
TSecurityServiceACLClient::~TSecurityServiceACLClient() = default;

// Copies the session ID on every call, so a change of session in the identity client takes effect
// with the next request. Call this for each request instead of keeping the reference;
// SecurityClient() returns the same object without this refresh.
TSecurityServiceClient& TSecurityServiceACLClient::Session() {
  FSecurityClient->SetSessionID(FISClient->SessionId);
  return *FSecurityClient;
}

// The converted entries live in a local list that frees them on return. LookupACLEntries hands
// back clones, so the result does not depend on that list.
std::unique_ptr<TACLEntries> TSecurityServiceACLClient::GetACLEntries(const TStringList& AObjectGUIDs) {
  std::unique_ptr<TSS_ACLList> records = Session().QueryAccessList(
      TGUIDArgument(AObjectGUIDs).List, std::string(cSSObjectType_Quarn), cACLQueryPageSize);
  TACLEntries all;
  for (const TSS_ACL* r : *records) all.Add(CloneAsTACLEntry(*r).release());
  return LookupACLEntries(all);
}

std::unique_ptr<TACLEntries> TSecurityServiceACLClient::GetACLEntries(const std::string& AObjectGUID) {
  std::unique_ptr<TSS_ACLList> records = Session().GetAccessList(AObjectGUID);
  TACLEntries all;
  for (const TSS_ACL* r : *records) all.Add(CloneAsTACLEntry(*r).release());
  return LookupACLEntries(all);
}

namespace {

// What the identity service said about one kind of trustee.
template <class TAnswer>
struct TTrusteeQuery {
  StringList GUIDs;
  std::unique_ptr<TAnswer> Answer;
  bool Failed = false;  // asked and not answered: its entries are kept without names

  // Leaves one of three states. With no GUIDs, nothing is asked and Failed stays false, which is
  // harmless because there is no entry of that kind to look up. With an answer, Answer is set.
  // After an exception or a null answer, Failed is true.
  template <class TAsk>
  void Ask(const char* AKind, TAsk&& AAsk) {
    if (GUIDs.empty()) return;
    try {
      Answer = AAsk(GUIDs);
    } catch (const std::exception& e) {
      Logger().Warn(e, std::string("The identity service did not answer for the ") + AKind +
                           " of access entries; they are kept without names");
    }
    Failed = !Answer;
  }
};

// Compares the exact text: a missing value or any other spelling, such as "true", counts as not
// active.
bool IsActive(const TISParameters& AParameters) { return AParameters.Parameters("IsActive") == "True"; }

// Accepts a null list, as left by a query that failed, and then finds nothing. The result points
// into the answer, so it is valid only as long as the TTrusteeQuery that owns it.
const TISUserAccount* FindUser(const TISUserAccounts* AUsers, const std::string& AGUID) {
  if (AUsers)
    for (const TISUserAccount* u : AUsers->Users)
      if (SameText(u->UserID, AGUID)) return u;
  return nullptr;
}

const TISOrgAccount* FindOrganization(const TISOrgAccounts* AOrgs, const std::string& AGUID) {
  if (AOrgs)
    for (const TISOrgAccount* o : AOrgs->Organisations)
      if (SameText(o->AccountID, AGUID)) return o;
  return nullptr;
}

// Groups arrive as plain parameter records, so the ID, like the name and the active state, is read
// by parameter name and not from a field.
const TISParameters* FindGroup(const TISAssets* AGroups, const std::string& AGUID) {
  if (AGroups)
    for (const TISParameters* g : AGroups->Records)
      if (SameText(g->Parameters("GroupId"), AGUID)) return g;
  return nullptr;
}

// The e-mail address stands in for a missing full name. In web mode the company is added, so "A.
// User" with CompanyName "Example" becomes "A. User (Example)"; the Organisation field is used
// when CompanyName is empty.
std::string UserDisplayName(const TISUserAccount& AUser) {
  std::string name = AUser.FullName.empty() ? AUser.Email : AUser.FullName;
  if (ZentakQuarnConfig().GetServerMode() == smWeb) {
    std::string company = AUser.Parameters->Parameters("CompanyName");
    if (company.empty()) company = AUser.Organisation;
    if (!company.empty()) name += " (" + company + ")";
  }
  return name;
}

}  // namespace

// Works in two passes, so that the identity service gets at most one query per kind of trustee.
// The first pass collects GUIDs and clones the entries that need no lookup; the second matches the
// rest with the answers. This changes the order: user, public, group comes back as public, user,
// group. Entries with an empty UserScope are left out.
std::unique_ptr<TACLEntries> TSecurityServiceACLClient::LookupACLEntries(const TACLEntries& AAll) {
  auto active = std::make_unique<TACLEntries>();
  TTrusteeQuery<TISUserAccounts> users;
  TTrusteeQuery<TISOrgAccounts> orgs;
  TTrusteeQuery<TISAssets> groups;
  for (const TACLEntry* e : AAll.Entries) {
    if (e->UserScope.empty()) continue;
    switch (UserScopeModeToTrusteeType(e->UserScopeMode)) {
      case ttUser: users.GUIDs.Add(e->UserScope); break;
      case ttGroup: groups.GUIDs.Add(e->UserScope); break;
      case ttOrganization: orgs.GUIDs.Add(e->UserScope); break;
      default: active->Add(e->CloneEntry().release()); break;
    }
  }
  TISUserAccountsClient& accounts = FISClient->UserAccounts();
  users.Ask("users", [&](const StringList& g) { return accounts.QueryUsers(g, true); });
  orgs.Ask("organisations", [&](const StringList& g) { return accounts.QueryOrganisations(g); });
  groups.Ask("groups", [&](const StringList& g) { return accounts.QueryGroups(g); });

  for (const TACLEntry* e : AAll.Entries) {
    if (e->UserScope.empty()) continue;
    std::string name;
    bool keep = false;
    switch (UserScopeModeToTrusteeType(e->UserScopeMode)) {
      case ttUser: {
        const TISUserAccount* u = FindUser(users.Answer.get(), e->UserScope);
        // A user the service did not return, or returned as inactive, is dropped. If the query
        // itself failed, all users stay, without names, so an outage does not look like an emptied
        // list. Groups and organisations follow the same rule.
        keep = users.Failed || (u && IsActive(*u->Parameters));
        if (u) name = UserDisplayName(*u);
        break;
      }
      case ttGroup: {
        const TISParameters* g = FindGroup(groups.Answer.get(), e->UserScope);
        keep = groups.Failed || (g && IsActive(*g));
        if (g) name = g->Parameters("Name");
        break;
      }
      case ttOrganization: {
        const TISOrgAccount* o = FindOrganization(orgs.Answer.get(), e->UserScope);
        keep = orgs.Failed || (o && IsActive(*o->Parameters));
        if (o) name = o->AccountName;
        break;
      }
      // These entries were already added in the first pass; going on to the next entry here keeps
      // them from appearing twice.
      default: continue;
    }
    if (!keep) continue;
    std::unique_ptr<TACLEntry> entry = e->CloneEntry();
    entry->DisplayName = name;
    active->Add(entry.release());
  }
  // All three name fields carry one text. Kinds that were not looked up keep the DisplayName they
  // came with, which is empty for entries made by CloneAsTACLEntry.
  for (TACLEntry* e : active->Entries) {
    e->UserName = e->DisplayName;
    e->Organization = e->DisplayName;
  }
  return active;
}

// Goes class by class because an update is made for one class at a time. A value counts only when
// its Set flag is on: SharingControl 0 with SetSharingControl off changes nothing, while with the
// flag on it is written.
void TSecurityServiceACLClient::ApplySharing(const TACLChange& AChange, const TSortedGUIDLists& ALists) {
  for (int i = 0; i < ALists.Count(); ++i) {
    const TGUIDList* list = ALists.GUIDList(i);
    if (AChange.SetSharingControl) UpdateSharingControl(list->ObjectClass, *FRequest, list->GUIDs, AChange.SharingControl);
    // The payload flag exists only on item revisions; other GUIDs match no row.
    if (AChange.SetPayloadShared)
      UpdatePayloadSharing(ZEN_ItemRevision::Descriptor(), *FRequest, list->GUIDs, AChange.IsPayloadShared);
  }
}

void TSecurityServiceACLClient::SetACLEntries(const std::string& AObjectGUID, const TACLChange& AChange,
                                              const TACLEntries* AEntries) {
  TZEN_Class cls = RequireClass(AChange.ObjectType);
  RequireGUID(AObjectGUID);
  std::string owner;
  ZEN_Result check;
  // The right to change a data folder is decided by the item revision that owns it, so the folder
  // is read first to get OwnerGUID and the check is made on that revision.
  if (cls == ZEN_DataFolder::Descriptor()) {
    std::unique_ptr<ZEN_Object> folder =
        GetSingleObject(*FRequest, cls, TSqlCondition::Equal("GUID", AObjectGUID), check);
    if (!folder) Refuse(check);
    owner = static_cast<ZEN_DataFolder&>(*folder).OwnerGUID;
    if (!ValidateCanChangeACL(*FRequest, ZEN_ItemRevision::Descriptor(), owner, check)) Refuse(check);
  } else if (!ValidateCanChangeACL(*FRequest, cls, AObjectGUID, check)) {
    Refuse(check);
  }
  TSortedGUIDLists lists;
  if (AChange.ApplyToChildren) GetChildObjects(AObjectGUID, owner, AChange.ObjectType, lists);
  // Makes sure the object itself is covered, whether or not children were asked for and whatever
  // GetChildObjects found.
  lists.Add(cls, AObjectGUID);
  ApplySharing(AChange, lists);
  // Comes after ApplySharing so that a change without entries can still set the sharing columns.
  if (!AEntries) return;
  TSS_ACLRightList rights(true);
  QuarnACLToSSACL(*AEntries, rights);
  // An empty list means that nobody is to have an entry, so access is revoked for the object and
  // any collected children. Otherwise every right applies to every object: two entries and three
  // objects give each object the same two rights.
  if (rights.empty()) {
    Session().RevokeAccess(TGUIDArgument(lists.AllGUIDs()).List);
    return;
  }
  TSS_ACLObjectList objects(true);
  QuarnGUIDsToIDSObjects(lists, objects);
  Session().SetAccessRights(rights, objects);
}

void TSecurityServiceACLClient::SetACLEntries(const TACLChange& AChange, const TACLEntries* AEntries) {
  if (!AEntries || AEntries->Count() == 0) RaiseClientError(cACLEntriesListEmpty);
  TZEN_Class cls = RequireClass(AChange.ObjectType);
  TSortedGUIDLists lists;
  for (const TACLEntry* e : AEntries->Entries) {
    RequireGUID(e->ObjectID);
    lists.Add(cls, e->ObjectID);
  }
  ZEN_Result check;
  ZEN_ObjectList objects(true);
  // Must come before the permission check, because for data folders the owners to check are taken
  // from the objects read here.
  ReadExistingObjects(*FRequest, cls, lists.AllGUIDs(), objects);
  if (cls == ZEN_DataFolder::Descriptor()) {
    TStringList owners;
    for (const ZEN_Object* o : objects) owners.Add(static_cast<const ZEN_DataFolder*>(o)->OwnerGUID);
    if (!ValidateCanChangeACLList(*FRequest, ZEN_ItemRevision::Descriptor(), &owners, check)) Refuse(check);
  } else if (!ValidateCanChangeACLList(*FRequest, cls, &lists.AllGUIDs(), check)) {
    Refuse(check);
  }
  TSS_ACLObjectRightList rights(true);
  QuarnACLToSSACLObjectRight(*AEntries, rights);
  if (AChange.ApplyToChildren) {
    // An object that is listed in several entries, or was already reached as a child of an earlier
    // one, is not expanded again. Its own entries are in rights already, from the conversion
    // above.
    TStringList done = CaseInsensitiveSet();
    for (const TACLEntry* e : AEntries->Entries) {
      const std::string& guid = e->ObjectID;
      if (Contains(done, guid)) continue;
      done.Add(guid);
      std::string owner;
      if (cls == ZEN_DataFolder::Descriptor())
        for (const ZEN_Object* o : objects)
          if (o->GUID == guid) owner = static_cast<const ZEN_DataFolder*>(o)->OwnerGUID;
      TSortedGUIDLists children;
      GetChildObjects(guid, owner, AChange.ObjectType, children);
      // Everything below the object receives copies of the object's own entries.
      for (const TACLEntry* parentEntry : AEntries->Entries) {
        if (parentEntry->ObjectID != guid) continue;
        for (const auto& child : children.AllGUIDs()) {
          // The child list can contain the object itself, whose entries are already in rights. An
          // object with two entries and three children adds 2 + 6 = 8 rights in total.
          if (SameText(child.Text, guid)) continue;
          std::unique_ptr<TACLEntry> copy = parentEntry->CloneEntry();
          copy->ObjectID = child.Text;
          // A one-entry list lets the normal converter do the work. It frees the copy at the end
          // of the step, while rights keeps the new record made from it.
          TACLEntries one;
          one.Add(copy.release());
          QuarnACLToSSACLObjectRight(one, rights);
        }
      }
      for (const auto& child : children.AllGUIDs()) done.Add(child.Text);
      // Adds the children to the collected objects, so that ApplySharing below reaches them too.
      lists.AddRange(&children);
    }
  }
  ApplySharing(AChange, lists);
  Session().SetAccessRightsList(rights);
}

// Adds to ALists without clearing it. For a folder the order matters: the subfolders are collected
// first, and the items and revisions are then looked up from the folders found. For a revision its
// own GUID is passed as the owner, with no starting folder; a data folder needs both its own GUID
// and AOwnerGUID. A type that matches no branch, such as "Operation", adds nothing.
void TSecurityServiceACLClient::GetChildObjects(const std::string& AObjectGUID, const std::string& AOwnerGUID,
                                                const std::string& AObjectType, TSortedGUIDLists& ALists) {
  if (SameText(AObjectType, "Folder")) {
    BuildChildFoldersForACL(*FRequest, AObjectGUID, ALists);
    if (TGUIDList* folders = ALists.ListByClass(ZEN_Folder::Descriptor()); folders->GUIDs.Count() > 0)
      BuildChildItemsAndRevisionsForACL(*FRequest, folders->GUIDs, ALists);
  } else if (SameText(AObjectType, "Item")) {
    BuildChildRevisionsForACL(*FRequest, AObjectGUID, ALists);
  } else if (SameText(AObjectType, "ItemRevision")) {
    BuildChildDataFoldersForACL(*FRequest, "", AObjectGUID, ALists);
  } else if (SameText(AObjectType, "DataFolder")) {
    BuildChildDataFoldersForACL(*FRequest, AObjectGUID, AOwnerGUID, ALists);
  }
}

namespace {

// Runs the call and turns an exception into false, a log entry and a text in AError. AError is
// cleared only once the call has succeeded.
template <class TCall>
bool Guarded(std::string& AError, TCall&& ACall) {
  try {
    ACall();
    AError.clear();
    return true;
  } catch (const std::exception& e) {
    Logger().Error(e);
    AError = ExceptionMessage(e);
    return false;
  }
}

}  // namespace

bool TSecurityServiceACLClient::AddACLEntries(const std::string& AObjectGUID, const std::string& AParentGUID,
                                              std::string& AError) {
  // Without a parent there are no entries to take over, which counts as success and needs no
  // request.
  if (AParentGUID.empty()) {
    AError.clear();
    return true;
  }
  return Guarded(AError, [&] {
    // The parent comes first and the receiving object second, the reverse of this method's own
    // parameters.
    Session().AssignAccessRights(AParentGUID, AObjectGUID, std::string(cSSObjectType_Quarn), amCopy);
  });
}

bool TSecurityServiceACLClient::RemoveACLEntries(const std::string& AObjectGUID, std::string& AError) {
  return Guarded(AError, [&] { Session().RevokeAccess(AObjectGUID); });
}

// Returns the service's overall answer and appends the answers for single objects to AResults,
// which is not cleared first. False can also mean that the request failed; there is no error text
// here, so only the log shows the difference.
bool TSecurityServiceACLClient::CheckRights(const TStringList& AObjectGUIDs, int32_t AAccessRights,
                                            TACLCheckRightsResultList& AResults) {
  try {
    bool total = false;
    std::unique_ptr<TSS_ACLCheckRightsResultList> answers =
        Session().CheckSessionRightsList(TGUIDArgument(AObjectGUIDs).List, FRequest->SessionHandle(), AAccessRights, total);
    for (const TSS_ACLCheckRightsResult* a : *answers) {
      auto result = std::make_unique<TACLCheckRightsResult>();
      result->ObjectGUID = a->ObjectGUID;
      result->AccessGranted = a->AccessGranted;
      AResults.Add(result.release());
    }
    return total;
  } catch (const std::exception& e) {
    Logger().Error(e);
    return false;
  }
}

bool TSecurityServiceACLClient::CheckRights(const std::string& AObjectGUID, int32_t AAccessRights,
                                            std::string& AError) {
  bool granted = false;
  const bool answered = Guarded(AError, [&] {
    granted = Session().CheckSessionRights(AObjectGUID, FRequest->SessionHandle(), AAccessRights);
  });
  // A refusal gives false with an empty AError, a failed request gives false with a text, so
  // callers can tell the two apart.
  return answered && granted;
}

// The first entry that fits the user decides, and ATrusteeType is set only then. The entry's
// presence is enough: AllowPermissions is not looked at. The records are used directly, without
// LookupACLEntries, so no names are queried. Exceptions from the service reach the caller, unlike
// in CheckRights.
bool TSecurityServiceACLClient::OperationIsAllowed(const std::string& AOperationGUID, ZEN_Object* AObject,
                                                   const TISUserAccount& AUserAccount,
                                                   TTACLTrusteeType& ATrusteeType) {
  std::unique_ptr<TSS_ACLList> records = Session().GetAccessList(AOperationGUID);
  for (const TSS_ACL* r : *records) {
    std::unique_ptr<TACLEntry> e = CloneAsTACLEntry(*r);
    if (e->UserScope.empty()) continue;
    const TTACLTrusteeType type = UserScopeModeToTrusteeType(e->UserScopeMode);
    bool allows = false;
    switch (type) {
      case ttPublic: allows = true; break;
      case ttUser: allows = e->UserScope == AUserAccount.UserID; break;
      case ttGroup: allows = AUserAccount.IsUserInGroupById(e->UserScope); break;
      case ttOrganization: allows = false; break;
      case ttOwner: allows = AObject && AUserAccount.UserID == AObject->CreatedByGUID; break;
      // A collaborator is whoever may update the object, so this asks the object's own access
      // check. Without an object, neither this kind nor ttOwner can match. The message in check is
      // not passed on, since a later entry may still allow the operation.
      case ttCollaborator: {
        if (!AObject) break;
        ZEN_Result check;
        allows = ValidateACL(*FRequest, GetZENClass(AObject->ObjectName()), AObject, {eAccessControlMode_Update}, check,
                             false);
        break;
      }
    }
    if (allows) {
      ATrusteeType = type;
      return true;
    }
  }
  return false;
}

}  // namespace quarn
