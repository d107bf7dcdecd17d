// The ACL client: the product's access entries (one object, one trustee, the rights granted
// to it) over the security service's access lists.
//
//   TACLEntry / TACLEntries     an entry and a list of them as clients send and receive them
//   TACLClient                  the abstract client; TACLClient_None stands in while the
//                               server runs without access control
//   TSecurityServiceACLClient   the client over the security service: reads lists (leaving
//                               out trustees the identity service no longer knows as
//                               active, with their display names), applies new lists to an
//                               object and, on request, to everything below it the caller
//                               may see, keeps the sharing columns in step, answers rights
//                               checks for the caller's session
//
// Every object of this server is known to the security service under the object type
// "Quarn"; an entry without a trustee GUID goes out as the trustee of everybody.
//
// The web methods over these clients are the API's (api/AccessControlMethods.h).
//
// Object types name the classes "Operation", "Folder", "Item", "Revision"/"ItemRevision" and
// "DataFolder" (ignoring case). A change for any other type is refused before anything is
// read or sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Classes.h"
#include "base/SystemSerialiser.h"
#include "base/TypedList.h"
#include "data/zen_DataSource.h"  // cPublicTrusteeGUID
#include "data/zen_Objects.h"
#include "domain/zen_AccessControl.h"
#include "services/pvx_SecurityService.h"

namespace quarn {

class TActionRequest;
class TISClient;
class TISUserAccount;
class TSecurityServiceClient;

// The page size of access-list queries.
inline constexpr int32_t cACLQueryPageSize = 10000;

inline constexpr std::string_view cACLEntriesListEmpty = "ACL entries list cannot be empty";

// The kind of trustee of an entry.
enum TACLUserScopeMode : uint8_t { aclUser, aclAll, aclOrganization, aclGroup, aclOwner, aclCollaborator };
QUARN_ENUM(TACLUserScopeMode, "aclUser|aclAll|aclOrganization|aclGroup|aclOwner|aclCollaborator");

// One access entry. XML writes UserScopeMode by name, JSON by number; JSON reads it only
// when present.
class TACLEntry : public TSerializable {
  QUARN_CLASS(TACLEntry, TSerializable)
 public:
  std::string ObjectID;
  TACLUserScopeMode UserScopeMode = aclUser;
  std::string UserScope;     // the trustee's GUID; may be empty for kinds without one
  std::string UserName;      // display name, filled on reading
  std::string Organization;  // the same text
  std::string DisplayName;
  int32_t AllowPermissions = 0;  // the security service's rights bits
  TBoolean Allowed = true;       // carried, not interpreted
  std::string Message;           // carried, not interpreted

  void DeSerializeJSON(const TJSONObject& json) override;
  std::unique_ptr<TACLEntry> CloneEntry() const;
};

QUARN_TYPED_LIST(TACLEntryList, TACLEntry*, "_TACLEntryList", "TACLEntry");

class TACLEntries : public TSerializable {
  QUARN_CLASS(TACLEntries, TSerializable)
 public:
  TACLEntryList Entries{true};

  void Add(TACLEntry* AEntry) { Entries.Add(AEntry); }
  int Count() const { return Entries.Count(); }
  // Empties the list, freeing the entries when told (otherwise their owner must be another).
  void Clear(bool AFreeEntries);
  static std::unique_ptr<TACLEntries> NewACLEntries() { return std::make_unique<TACLEntries>(); }
  using TSerializable::CopyTo;
  // Appends a clone of every entry to AOther.
  void CopyTo(TACLEntries& AOther) const;
};

// The answer of a list check for one object (nothing of it is serialised).
class TACLCheckRightsResult : public TSerializable {
  QUARN_CLASS(TACLCheckRightsResult, TSerializable)
 public:
  std::string ObjectGUID;
  TBoolean AccessGranted = false;
};

QUARN_TYPED_LIST(TACLCheckRightsResultList, TACLCheckRightsResult*, "_TACLCheckRightsResultList",
                 "TACLCheckRightsResult");

// What an ACL change asks for, besides the entries.
struct TACLChange {
  std::string ObjectType;
  int32_t SharingControl = 0;
  bool IsPayloadShared = false;
  bool SetSharingControl = false;
  bool SetPayloadShared = false;
  bool ApplyToChildren = false;
};

// ---------------------------------------------------------------------------------------
// Conversions.

TTACLTrusteeType UserScopeModeToTrusteeType(TACLUserScopeMode AMode);
TACLUserScopeMode TrusteeTypeToUserScopeMode(TTACLTrusteeType AType);
std::unique_ptr<TACLEntry> CloneAsTACLEntry(const TSS_ACL& ARecord);
// Entries without a trustee GUID go out with cPublicTrusteeGUID.
void QuarnACLToSSACL(const TACLEntries& AEntries, TSS_ACLRightList& ARights);
void QuarnACLToSSACLObjectRight(const TACLEntries& AEntries, TSS_ACLObjectRightList& ARights);
void QuarnGUIDsToIDSObjects(const TSortedGUIDLists& ALists, TSS_ACLObjectList& AObjects);
// The class of an object type; nullptr for a type that names none.
TZEN_Class GetZENClass(const std::string& AObjectType);

// ---------------------------------------------------------------------------------------
// The clients.

class TACLClient : public TObject {
 public:
  // The object's lists; nullptr from the base. The caller owns what it gets.
  virtual std::unique_ptr<TACLEntries> GetACLEntries(const TStringList& AObjectGUIDs);
  virtual std::unique_ptr<TACLEntries> GetACLEntries(const std::string& AObjectGUID);
  // The entries name the objects (all of one type). AEntries nullptr leaves the lists as
  // they are (only the sharing flags asked for apply).
  virtual void SetACLEntries(const TACLChange& AChange, const TACLEntries* AEntries);
  // One object; AEntries nullptr leaves its list as it is, an empty list revokes it.
  virtual void SetACLEntries(const std::string& AObjectGUID, const TACLChange& AChange, const TACLEntries* AEntries);
  virtual bool AddACLEntries(const std::string& AObjectGUID, const std::string& AParentGUID, std::string& AError);
  virtual bool RemoveACLEntries(const std::string& AObjectGUID, std::string& AError);
  virtual bool CheckRights(const TStringList& AObjectGUIDs, int32_t AAccessRights,
                           TACLCheckRightsResultList& AResults) = 0;
  virtual bool CheckRights(const std::string& AObjectGUID, int32_t AAccessRights, std::string& AError) = 0;
  virtual bool OperationIsAllowed(const std::string& AOperationGUID, ZEN_Object* AObject,
                                  const TISUserAccount& AUserAccount, TTACLTrusteeType& ATrusteeType) = 0;
};

// Without access control: nothing to read or write; the single rights check answers true.
// The list check and operation rights have no answer here and raise
// cACLClientNoneRefuses.
inline constexpr std::string_view cACLClientNoneRefuses = "Access lists are not available without access control.";

class TACLClient_None : public TACLClient {
 public:
  bool CheckRights(const TStringList& AObjectGUIDs, int32_t AAccessRights,
                   TACLCheckRightsResultList& AResults) override;
  bool CheckRights(const std::string& AObjectGUID, int32_t AAccessRights, std::string& AError) override;
  bool OperationIsAllowed(const std::string& AOperationGUID, ZEN_Object* AObject, const TISUserAccount& AUserAccount,
                          TTACLTrusteeType& ATrusteeType) override;
};

class TSecurityServiceACLClient : public TACLClient {
 public:
  // Makes the security client (raises when no security service is configured). Neither
  // argument is owned; the identity client's session is the one sent to the service.
  TSecurityServiceACLClient(TISClient& AISClient, TActionRequest& ARequest);
  ~TSecurityServiceACLClient() override;

  std::unique_ptr<TACLEntries> GetACLEntries(const TStringList& AObjectGUIDs) override;
  std::unique_ptr<TACLEntries> GetACLEntries(const std::string& AObjectGUID) override;
  void SetACLEntries(const TACLChange& AChange, const TACLEntries* AEntries) override;
  void SetACLEntries(const std::string& AObjectGUID, const TACLChange& AChange, const TACLEntries* AEntries) override;
  bool AddACLEntries(const std::string& AObjectGUID, const std::string& AParentGUID, std::string& AError) override;
  bool RemoveACLEntries(const std::string& AObjectGUID, std::string& AError) override;
  bool CheckRights(const TStringList& AObjectGUIDs, int32_t AAccessRights,
                   TACLCheckRightsResultList& AResults) override;
  bool CheckRights(const std::string& AObjectGUID, int32_t AAccessRights, std::string& AError) override;
  bool OperationIsAllowed(const std::string& AOperationGUID, ZEN_Object* AObject, const TISUserAccount& AUserAccount,
                          TTACLTrusteeType& ATrusteeType) override;
  // The object and what lies below it that the caller may see, by object type.
  virtual void GetChildObjects(const std::string& AObjectGUID, const std::string& AOwnerGUID,
                               const std::string& AObjectType, TSortedGUIDLists& ALists);

  TSecurityServiceClient& SecurityClient() { return *FSecurityClient; }

 private:
  TSecurityServiceClient& Session();
  // The active entries of AAll (see the top of the file) with their display names.
  std::unique_ptr<TACLEntries> LookupACLEntries(const TACLEntries& AAll);
  void ApplySharing(const TACLChange& AChange, const TSortedGUIDLists& ALists);

  std::unique_ptr<TSecurityServiceClient> FSecurityClient;
  TActionRequest* FRequest;
  TISClient* FISClient;
};

}  // namespace quarn
