// The security service as this server speaks to it: the records of its access lists and
// the SOAP proxy TSecurityServiceServiceSoapIntf with one operation per service operation.
//
// The service keeps an access list per object GUID: trustees (everybody, a user, a group,
// an organisation, the owner, a collaborator) with the rights each holds, as a bit set
// (cSSRight_Read 1, cSSRight_Update 2, cSSRight_Create 4, cSSRight_Delete 8; all four are
// cSSRight_Full 15). Every object of this server is known to it under the object type
// cSSObjectType_Quarn ("Quarn").
//
// The wire form of a call: SOAPAction is the operation name; the SOAP header holds one
// element SessionID (xmlns cSecurityServiceNamespace) with the proxy's session ID; the body
// holds one element named after the operation (same xmlns) with the arguments in order; the
// reply is read from the element named after the operation followed by "Response". Lists
// travel as one element holding one "item" per member, string lists too.
//
// A proxy never raises on a SOAP fault: the fault texts stay in its fault properties and
// the caller asserts them (Assert_SOAP, base/SystemUtilities.h). A proxy without a URL
// raises before anything is sent: there is no default endpoint to fall back on.
//
// Reply records and lists are made by the operation, registered with the proxy (freed with
// it) and handed to the caller, who may delete them sooner (that unregisters them).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/SystemSerialiser.h"
#include "base/SystemSoap.h"
#include "base/TypedList.h"
#include "domain/zen_AccessControl.h"

namespace quarn {

// The service's XML namespace.
extern const char* const cSecurityServiceNamespace;  // "urn:quarn:security"
// The error of a call or client made while no security-service URL is set.
extern const char* const cSecurityServiceURLNotSet;  // "The security service URL is not set."

// Rights bits of the security service (the request pipeline's access modes are another
// numbering: Create and Update are swapped there).
inline constexpr int32_t cSSRight_Read = 1;
inline constexpr int32_t cSSRight_Update = 2;
inline constexpr int32_t cSSRight_Create = 4;
inline constexpr int32_t cSSRight_Delete = 8;
inline constexpr int32_t cSSRight_Full = 15;

// The object type under which the service knows every object of this server.
inline constexpr std::string_view cSSObjectType_Quarn = "Quarn";

// How a new object receives its parent's list: this server asks only for amCopy.
enum TTACLAssignMode : uint8_t { amCopy, amInherit };
QUARN_ENUM(TTACLAssignMode, "amCopy|amInherit");

// TTACLTrusteeType (ttPublic ... ttCollaborator) comes with the access-control interface.

class TSS_ACL;
class TSS_ACLObject;
class TSS_ACLRight;
class TSS_ACLObjectRight;
class TSS_ACLCheckRightsResult;

QUARN_TYPED_LIST(TSS_ACLList, TSS_ACL*, "_TSS_ACLList", "TSS_ACL");
QUARN_TYPED_LIST(TSS_ACLObjectList, TSS_ACLObject*, "_TSS_ACLObjectList", "TSS_ACLObject");
QUARN_TYPED_LIST(TSS_ACLRightList, TSS_ACLRight*, "_TSS_ACLRightList", "TSS_ACLRight");
QUARN_TYPED_LIST(TSS_ACLObjectRightList, TSS_ACLObjectRight*, "_TSS_ACLObjectRightList", "TSS_ACLObjectRight");
QUARN_TYPED_LIST(TSS_ACLCheckRightsResultList, TSS_ACLCheckRightsResult*, "_TSS_ACLCheckRightsResultList",
                 "TSS_ACLCheckRightsResult");

// ---------------------------------------------------------------------------------------
// Records (schema type in brackets). Each owns its lists and sub-records.

// One entry of an object's access list ("SS_ACL").
class TSS_ACL : public TSerializable {
  QUARN_CLASS(TSS_ACL, TSerializable)
 public:
  std::string ObjectGUID;
  std::string ObjectType;
  TTACLTrusteeType TrusteeType = ttPublic;
  std::string TrusteeGUID;
  int32_t AccessRights = 0;
};

// The access list of one object ("SS_ACLEntries").
class TSS_ACLEntries : public TSerializable {
  QUARN_CLASS(TSS_ACLEntries, TSerializable)
 public:
  TSS_ACLList Records{true};
};

// Which lists a query asks for ("SS_ACLFilter").
class TSS_ACLFilter : public TSerializable {
  QUARN_CLASS(TSS_ACLFilter, TSerializable)
 public:
  StringList ObjectGUIDs;
  StringList ObjectTypes;
};

// One page of a query ("SS_QueryACLs"): the locator of the next page, and whether there is
// none.
class TSS_QueryACLs : public TSerializable {
  QUARN_CLASS(TSS_QueryACLs, TSerializable)
 public:
  TBoolean Done = false;
  std::string RecordLocator;
  TSS_ACLList Records{true};
};

// An object: its GUID and type ("SS_ACLObject").
class TSS_ACLObject : public TSerializable {
  QUARN_CLASS(TSS_ACLObject, TSerializable)
 public:
  std::string ObjectGUID;
  std::string ObjectType;
};

// The objects whose lists changed ("SS_ACLChangeEvent").
class TSS_ACLChangeEvent : public TSerializable {
  QUARN_CLASS(TSS_ACLChangeEvent, TSerializable)
 public:
  TSS_ACLObjectList ChangedObjects{true};
};

// The answer of a list check for one object ("SS_ACLCheckRightsResult").
class TSS_ACLCheckRightsResult : public TSerializable {
  QUARN_CLASS(TSS_ACLCheckRightsResult, TSerializable)
 public:
  std::string ObjectGUID;
  TBoolean AccessGranted = false;
};

// A trustee and its rights ("SS_ACLRight").
class TSS_ACLRight : public TSerializable {
  QUARN_CLASS(TSS_ACLRight, TSerializable)
 public:
  TTACLTrusteeType TrusteeType = ttPublic;
  std::string TrusteeGUID;
  int32_t AccessRights = 0;
};

// A right given to one object ("SS_ACLObjectRight"); both parts exist from the start.
class TSS_ACLObjectRight : public TSerializable {
  QUARN_CLASS(TSS_ACLObjectRight, TSerializable)
 public:
  std::unique_ptr<TSS_ACLObject> ACLObject = std::make_unique<TSS_ACLObject>();
  std::unique_ptr<TSS_ACLRight> ACLRight = std::make_unique<TSS_ACLRight>();
};

// ---------------------------------------------------------------------------------------
// The proxy.

class TSecurityServiceServiceSoapIntf : public TSoapHttpClient {
 public:
  // Sent in the SOAP header of every request.
  std::string SessionID;

  // The operations, in the service's order. Returned records and lists belong to the proxy
  // (see the top of this file).
  virtual void AssignAccessRights(const std::string& ParentGUID, const TSS_ACLObjectList& Objects,
                                  TTACLAssignMode AssignMode);
  virtual bool CheckAccessRights(const std::string& ObjectGUID, const std::string& TrusteeGUID, int32_t AccessRights);
  // The answer per object; ListCheckResult receives the answer for all of them.
  virtual TSS_ACLCheckRightsResultList* CheckAccessRightsList(const StringList& ObjectGUIDs,
                                                              const StringList& TrusteeGUIDs, int32_t AccessRights,
                                                              bool& ListCheckResult);
  virtual bool CheckSessionRights(const std::string& ObjectGUID, const std::string& SessionGUID, int32_t AccessRights);
  virtual TSS_ACLCheckRightsResultList* CheckSessionRightsList(const StringList& ObjectGUIDs,
                                                               const std::string& SessionGUID, int32_t AccessRights,
                                                               bool& ListCheckResult);
  virtual TSS_ACLEntries* GetAccessList(const std::string& ObjectGUID);
  virtual void GrantAccessToGroup(const StringList& Objects, const std::string& ObjectType,
                                  const std::string& GroupGUID, int32_t AccessRights);
  virtual void GrantAccessToOrganization(const StringList& Objects, const std::string& ObjectType,
                                         const std::string& OrganisationGUID, int32_t AccessRights);
  virtual void GrantAccessToPublic(const StringList& Objects, const std::string& ObjectType, int32_t AccessRights);
  virtual void GrantAccessToUser(const StringList& Objects, const std::string& ObjectType, const std::string& UserGUID,
                                 int32_t AccessRights);
  // One page; the change event of the reply goes to `edSS_ACLChangeEvent` (also the
  // proxy's).
  virtual TSS_QueryACLs* QueryAccessList(const TSS_ACLFilter& Filter, int32_t BatchSize,
                                         const std::string& RecordLocator, TSS_ACLChangeEvent*& edSS_ACLChangeEvent);
  virtual void RevokeAccess(const StringList& Objects);
  virtual void RevokeAccessFromGroup(const StringList& Objects, const std::string& GroupGUID, int32_t AccessRights);
  virtual void RevokeAccessFromOrganization(const StringList& Objects, const std::string& OrganisationGUID,
                                            int32_t AccessRights);
  virtual void RevokeAccessFromPublic(const StringList& Objects, int32_t AccessRights);
  virtual void RevokeAccessFromUser(const StringList& Objects, const std::string& UserGUID, int32_t AccessRights);
  virtual void SetAccessRights(const TSS_ACLRightList& Rights, const TSS_ACLObjectList& Objects);
  virtual void SetAccessRightsList(const TSS_ACLObjectRightList& ObjectRights);

 private:
  // One call of `AOperation`: the header, the arguments that `AWrite` puts into the request
  // element, the exchange, then `ARead` on the reply element.
  template <class Write, class Read>
  void Call(std::string_view AOperation, Write&& AWrite, Read&& ARead);
  template <class Write>
  void Call(std::string_view AOperation, Write&& AWrite);
  // A rights check answered with "CheckResult", and one answered with "ChecksResult" and
  // "ListCheckResult".
  template <class Write>
  bool CheckOne(std::string_view AOperation, Write&& AWrite);
  template <class Write>
  TSS_ACLCheckRightsResultList* CheckList(std::string_view AOperation, Write&& AWrite, bool& ListCheckResult);
  // A reply record or list of type T read from the reply element's child `AName` (a list as
  // an encoded array), registered with the proxy. Freed when reading fails.
  template <class T>
  T* ReadReplyValue(TXMLElement& AReply, const std::string& AName);
};

}  // namespace quarn
