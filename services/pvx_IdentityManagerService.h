// The identity service as this server speaks to it: the records of its messages (users,
// organisation accounts, groups as parameter sets, spaces with their tools, sessions, query
// filters and pages) and the SOAP proxy TIdentityManagerServiceSoapIntf with one operation
// per service operation.
//
// The wire form of a call: SOAPAction is the operation name; the SOAP header holds
// APIVersion and, for the operations that act for a session, SessionID (both with xmlns
// cSoapServiceNamespace; an empty SessionID is sent as an empty element, a nil one not at
// all); the body holds one element named after the operation (same xmlns) with the
// arguments in order; the reply is read from "<operation>Response". Records are written one
// child element per property; lists and string lists as one element holding one "item" per
// member. No element carries xsi:type except the User of AddUser and UpdateUser, which
// names "IDS_CreateUser" for a TIDS_CreateUser and "IDS_User" otherwise.
//
// A proxy never raises on a SOAP fault: the fault texts stay in its fault properties
// (FaultString, and ErrorCode from the fault detail) and the caller decides. A failed
// exchange raises in the SOAP client. A proxy without a URL posts to a placeholder endpoint
// on the loopback host (cIdentityServicePlaceholderURL).
//
// Reply records are made by the operation, registered with the proxy (freed with it) and
// handed to the caller, who may delete them sooner (that unregisters them).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/Classes.h"
#include "base/SystemSerialiser.h"
#include "base/SystemSoap.h"
#include "base/TypedList.h"

namespace quarn {

// Where a proxy without a URL posts.
extern const char* const cIdentityServicePlaceholderURL;  // "http://127.0.0.1:9999/?cls=soap"

class TIDS_Parameter;
class TIDS_Parameters;
class TIDS_Tool;
class TIDS_Space;
class TIDS_User;
class TIDS_Account;
class TIDS_AppInstance;

QUARN_TYPED_LIST(TIDS_ToolList, TIDS_Tool*, "_TIDS_ToolList", "TIDS_Tool");
QUARN_TYPED_LIST(TIDS_SpaceList, TIDS_Space*, "_TIDS_SpaceList", "TIDS_Space");
QUARN_TYPED_LIST(TIDS_UserList, TIDS_User*, "_TIDS_UserList", "TIDS_User");
QUARN_TYPED_LIST(TIDS_AppInstanceList, TIDS_AppInstance*, "_TIDS_AppInstanceList", "TIDS_AppInstance");
QUARN_TYPED_LIST(TIDS_AccountList, TIDS_Account*, "_TIDS_AccountList", "TIDS_Account");
QUARN_TYPED_LIST(TIDS_ParameterList, TIDS_Parameter*, "_TIDS_ParameterList", "TIDS_Parameter");
QUARN_TYPED_LIST(TIDS_ParametersList, TIDS_Parameters*, "_TIDS_ParametersList", "TIDS_Parameters");

// ---------------------------------------------------------------------------------------
// Records. Each owns its lists, string lists and sub-records. None has a JSON form.

class TIDS_Record : public TSerializable {
  QUARN_CLASS(TIDS_Record, TSerializable)
 public:
  void SerializeJSON(TJSONObject&) override {}
  void DeSerializeJSON(const TJSONObject&) override {}
  void WriteJSON(TJSONTextWriter& w) override { WriteJSONThroughTree(*this, w); }
};

// One name/value pair.
class TIDS_Parameter : public TIDS_Record {
  QUARN_CLASS(TIDS_Parameter, TIDS_Record)
 public:
  std::string Name;
  std::string Value;
};

// A set of name/value pairs.
class TIDS_Parameters : public TIDS_Record {
  QUARN_CLASS(TIDS_Parameters, TIDS_Record)
 public:
  TIDS_ParameterList Records{true};
};

// A list of parameter sets: the groups of a user or an account, one set per group.
class TIDS_Assets : public TIDS_Record {
  QUARN_CLASS(TIDS_Assets, TIDS_Record)
 public:
  TIDS_ParametersList Records{true};
};

class TIDS_Tool : public TIDS_Record {
  QUARN_CLASS(TIDS_Tool, TIDS_Record)
 public:
  std::string ToolID;
  std::string Name;
  std::string URL;
  std::string Category;
  int32_t Order = 0;
  int32_t Visibility = 0;
  std::string Language;
  std::string SpaceID;
  TBoolean IsFooterItem = false;
  std::string Parameters;
};

class TIDS_Tools : public TIDS_Record {
  QUARN_CLASS(TIDS_Tools, TIDS_Record)
 public:
  TIDS_ToolList Records{true};
};

class TIDS_Space : public TIDS_Record {
  QUARN_CLASS(TIDS_Space, TIDS_Record)
 public:
  std::string SpaceID;
  std::string Name;
  TBoolean IsPublic = false;
  std::string Domain;
  std::string AccountID;
  std::string GroupID;
  std::string ParentSpaceID;
  std::string DefaultLanguage;
  std::string Parameters;  // free text
  std::unique_ptr<TIDS_Tools> Tools = std::make_unique<TIDS_Tools>();
};

class TIDS_Spaces : public TIDS_Record {
  QUARN_CLASS(TIDS_Spaces, TIDS_Record)
 public:
  TIDS_SpaceList Records{true};
};

class TIDS_User : public TIDS_Record {
  QUARN_CLASS(TIDS_User, TIDS_Record)
 public:
  std::string UserId;
  std::string AccountId;
  std::string UserName;
  std::string Domain;
  std::string FirstName;
  std::string LastName;
  std::string FullName;
  std::string Email;
  std::string Organisation;
  TBoolean PrimaryAdministrator = false;
  TDateTime LastLoginDate = 0;
  TDateTime LastModifiedDate = 0;
  std::unique_ptr<TIDS_Parameters> Parameters = std::make_unique<TIDS_Parameters>();
  std::unique_ptr<TIDS_Assets> Groups = std::make_unique<TIDS_Assets>();
};

// The user of a new registration: a user with a password. Registered under the external
// name "IDS_CreateUser".
class TIDS_CreateUser : public TIDS_User {
  QUARN_CLASS(TIDS_CreateUser, TIDS_User)
 public:
  std::string Password;
};

class TIDS_Users : public TIDS_Record {
  QUARN_CLASS(TIDS_Users, TIDS_Record)
 public:
  TIDS_UserList Records{true};
};

// An organisation account.
class TIDS_Account : public TIDS_Record {
  QUARN_CLASS(TIDS_Account, TIDS_Record)
 public:
  std::string AccountId;
  std::string AccountName;
  std::string Site;
  std::unique_ptr<TIDS_Parameters> Parameters = std::make_unique<TIDS_Parameters>();
  std::unique_ptr<TIDS_Assets> Groups = std::make_unique<TIDS_Assets>();
  std::unique_ptr<TIDS_Users> Users = std::make_unique<TIDS_Users>();
};

// The answer to a login and to a session query. Its User is read polymorphically (a
// TIDS_User unless the element's xsi:type names a registered subclass) and written as a
// plain record.
class TIDS_LoginResult : public TIDS_Record {
  QUARN_CLASS(TIDS_LoginResult, TIDS_Record)
 public:
  std::string SessionId;
  std::unique_ptr<TIDS_User> User = std::make_unique<TIDS_User>();
  TDateTime LastUseDate = 0;
  TBoolean PasswordExpired = false;
  TStringList AllowedFeatures;

  void DeSerialize(TSerializer& serializer) override;
};

// A registered application instance.
class TIDS_AppInstance : public TIDS_Record {
  QUARN_CLASS(TIDS_AppInstance, TIDS_Record)
 public:
  std::string InstanceID;
  std::string InstanceName;
  std::string URL;
  std::string Descriptions;
  std::string Parameters;  // free text
};

// Query filters.

class TIDS_UserFilter : public TIDS_Record {
  QUARN_CLASS(TIDS_UserFilter, TIDS_Record)
 public:
  std::string UserName;
  std::string FullName;
  std::string EMail;
  std::string Organisation;
  std::string AccountId;
  TBoolean Exact = false;
  TStringList UserIds;
  TDateTime Modified = 0;
  TBoolean GetExtraData = false;
};

class TIDS_AccountFilter : public TIDS_Record {
  QUARN_CLASS(TIDS_AccountFilter, TIDS_Record)
 public:
  TStringList AccountIds;
  TDateTime Modified = 0;
  TBoolean GetExtraData = false;
};

class TIDS_GroupFilter : public TIDS_Record {
  QUARN_CLASS(TIDS_GroupFilter, TIDS_Record)
 public:
  TStringList GroupIds;
  std::string OrganisationGUID;
  TDateTime Modified = 0;
};

// Nothing here sends one; written by the same rules, in field order.
class TIDS_GroupMembershipFilter : public TIDS_Record {
  QUARN_CLASS(TIDS_GroupMembershipFilter, TIDS_Record)
 public:
  TStringList GroupMembershipIds;
  TDateTime Modified = 0;
};

// Query pages: Done on the last page; RecordLocator is sent back for the next one.

class TIDS_QueryUsers : public TIDS_Record {
  QUARN_CLASS(TIDS_QueryUsers, TIDS_Record)
 public:
  TBoolean Done = false;
  std::string RecordLocator;
  TIDS_UserList Records{true};
};

class TIDS_QueryAccounts : public TIDS_Record {
  QUARN_CLASS(TIDS_QueryAccounts, TIDS_Record)
 public:
  TBoolean Done = false;
  std::string RecordLocator;
  TIDS_AccountList Records{true};
};

class TIDS_QueryAppInstances : public TIDS_Record {
  QUARN_CLASS(TIDS_QueryAppInstances, TIDS_Record)
 public:
  TBoolean Done = false;
  std::string RecordLocator;
  TIDS_AppInstanceList Records{true};
};

class TIDS_QueryGroups : public TIDS_Record {
  QUARN_CLASS(TIDS_QueryGroups, TIDS_Record)
 public:
  TBoolean Done = false;
  std::string RecordLocator;
  std::unique_ptr<TIDS_Assets> Groups = std::make_unique<TIDS_Assets>();
};

class TIDS_QueryGroupMemberships : public TIDS_Record {
  QUARN_CLASS(TIDS_QueryGroupMemberships, TIDS_Record)
 public:
  TBoolean Done = false;
  std::string RecordLocator;
  std::unique_ptr<TIDS_Assets> GroupMemberships = std::make_unique<TIDS_Assets>();
};

// Registers TIDS_CreateUser under "IDS_CreateUser" (once; RegisterServices calls it).
void RegisterIdentityServiceRecords();

// ---------------------------------------------------------------------------------------
// The proxy.

class TIdentityManagerServiceSoapIntf : public TSoapHttpClient {
 public:
  // Sent in the SOAP header of every request (the identity client sets "3.0").
  std::string APIVersion;
  // Sent in the SOAP header of the operations that act for a session.
  std::string SessionID;

  // The operations, in the service's order. Returned records belong to the proxy (see the
  // top of this file).
  virtual void ActivateUser(const std::string& UserID, const std::string& NewPassword,
                            const std::string& ProfilePicture);
  virtual void AddIDSEvent(const std::string& EventKind);
  virtual void AddSpace(const TIDS_Space& Space);
  virtual void AddTool(const TIDS_Tool& Tool);
  virtual std::string AddUser(const TIDS_User& User);
  virtual void AddUsersToGroup(const std::string& GroupId, const std::string& UserIds);
  virtual void AddUserToGroups(const std::string& UserId, const std::string& GroupIds);
  virtual std::string CreateGroup(const std::string& GroupName);
  virtual std::string CreateNewUser(const TIDS_CreateUser& NewUser);
  virtual void DeactivateUser(const std::string& UserID);
  virtual void DeleteGroup(const std::string& GroupId);
  virtual void DeleteUser(const std::string& UserID);
  virtual int32_t GainReputationPoints(const std::string& AccountID, int32_t Points);
  virtual int32_t GainReputationPointsForUser(const std::string& UserID, int32_t Points);
  virtual TIDS_Account* GetAccountInfo();
  virtual TIDS_LoginResult* GetSessionInfo();
  virtual TIDS_Space* GetSpace(const std::string& SpaceID);
  virtual TIDS_Space* GetSpaceByDomain(const std::string& Domain);
  virtual TIDS_Tool* GetTool(const std::string& ToolID);
  virtual TIDS_Tools* GetTools(const std::string& SpaceID);
  virtual std::string GetUserIDBySession();
  virtual TIDS_User* GetUserInfo();
  virtual TIDS_Spaces* GetUserSpaces();
  virtual TIDS_LoginResult* Login(const std::string& Username, const std::string& Password, bool SecureLogin);
  virtual void Logout();
  virtual void LogoutUser(const std::string& UserID);
  virtual TIDS_QueryAccounts* QueryAccountDetails(const TIDS_AccountFilter& Filter, int32_t BatchSize,
                                                  const std::string& RecordLocator);
  virtual std::string QueryApplicationInstanceOwnerAccountID(const std::string& AppInstanceID);
  virtual TIDS_QueryAppInstances* QueryApplicationInstances(int32_t BatchSize, const std::string& RecordLocator);
  virtual TIDS_User* QueryFullUserDetails(const std::string& UserID);
  virtual TIDS_QueryGroups* QueryGroupDetails(const TIDS_GroupFilter& Filter, int32_t BatchSize,
                                              const std::string& RecordLocator);
  virtual TIDS_QueryGroupMemberships* QueryGroupMembershipDetails(const TIDS_GroupMembershipFilter& Filter,
                                                                  int32_t BatchSize, const std::string& RecordLocator);
  virtual TIDS_QueryUsers* QueryUsersDetails(const TIDS_UserFilter& Filter, int32_t BatchSize,
                                             const std::string& RecordLocator);
  virtual void RegisterApplicationInstance(const std::string& AppInstanceID, const std::string& AppName,
                                           const std::string& URL, const std::string& Description,
                                           const std::string& Parameters);
  virtual void RemoveSpace(const std::string& SpaceID);
  virtual void RemoveTool(const std::string& ToolID);
  virtual void RemoveUserFromGroups(const std::string& UserId, const std::string& GroupIds);
  virtual void RemoveUsersFromGroup(const std::string& GroupId, const std::string& UserIds);
  virtual std::string ResetPassword(const std::string& Username);
  virtual int32_t SpendReputationPoints(const std::string& AccountID, int32_t Points);
  virtual int32_t SpendReputationPointsForUser(const std::string& UserID, int32_t Points);
  virtual TDateTime TestConnection();
  virtual void UnregisterApplicationInstance(const std::string& AppInstanceID);
  virtual void UpdateAccount(const TIDS_Account& Account);
  virtual void UpdateGroup(const std::string& GroupId, const std::string& GroupName);
  virtual void UpdatePassword(const std::string& NewPassword);
  virtual void UpdateSpace(const TIDS_Space& Space);
  virtual void UpdateTool(const TIDS_Tool& Tool);
  virtual void UpdateUser(const TIDS_User& User);

 private:
  // One call of `AOperation`: the header (SessionID only with `ASession`), the arguments
  // that `AWrite` puts into the request element, the exchange, then `ARead` on the reply
  // element.
  template <class Write, class Read>
  void Call(std::string_view AOperation, bool ASession, Write&& AWrite, Read&& ARead);
  template <class Write>
  void Call(std::string_view AOperation, bool ASession, Write&& AWrite);
  // Calls answered with one record (registered with the proxy), one text or one integer.
  template <class T, class Write>
  T* CallRecord(std::string_view AOperation, bool ASession, const std::string& AReplyName, Write&& AWrite);
  template <class Write>
  std::string CallString(std::string_view AOperation, bool ASession, const std::string& AReplyName, Write&& AWrite);
  int32_t CallPoints(std::string_view AOperation, std::string_view AIdName, const std::string& AId, int32_t Points);
  // A call answered with a user, read polymorphically.
  template <class Write>
  TIDS_User* CallUser(std::string_view AOperation, Write&& AWrite);
};

}  // namespace quarn
