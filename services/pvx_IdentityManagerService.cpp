/*
 * Describes the identity service's records to the serialiser and carries out its operations as
 * SOAP calls. Each operation pairs a name with a lambda that fills the request and, where an
 * answer is wanted, a way to read the reply. They all end in Call, which supplies the header and
 * the endpoint, many of them by way of CallRecord, CallString, CallPoints or CallUser. Results
 * start as null, empty or zero and stay so unless the reply sets them. APIVersion and, for session
 * operations, SessionID are read from the proxy at each call, so they must be set beforehand.
 */
#include "services/pvx_IdentityManagerService.h"

#include <utility>

#include "base/SystemXML.h"
#include "services/SoapServiceProxy.h"

namespace quarn {

const char* const cIdentityServicePlaceholderURL = "http://127.0.0.1:9999/?cls=soap";

// ---------------------------------------------------------------------------------------
// Records.

namespace {

// Handed to As() for the date members, which state their kind explicitly instead of leaving it to
// QMember.
constexpr TMemberKind kDateTime = TMemberKind::mkDateTime;
constexpr TMemberKind kStrings = TMemberKind::mkEncodedStrings;

// The external name of the registration subclass of a user.
constexpr const char* cCreateUserTypeName = "IDS_CreateUser";
// Needs no registration of its own: polymorphic reads below pass TIDS_User's class info as the
// class to fall back on. The name is used only when writing a user argument.
constexpr const char* cUserTypeName = "IDS_User";

}  // namespace

// The definitions from here on tie each class to its parent and list the members that take part in
// serialisation. The member's identifier is also its element name, so renaming a field changes the
// message, and a field added to a class is carried only once it is listed here. Keep the order in
// step with the header, since records are written in field order.
QUARN_DEFINE_ABSTRACT_CLASS(TIDS_Record, TSerializable)

QUARN_DEFINE_CLASS(TIDS_Parameter, TIDS_Record,
                   QMember(TIDS_Parameter, Name),
                   QMember(TIDS_Parameter, Value))

QUARN_DEFINE_CLASS(TIDS_Parameters, TIDS_Record,
                   QMember(TIDS_Parameters, Records))

QUARN_DEFINE_CLASS(TIDS_Assets, TIDS_Record,
                   QMember(TIDS_Assets, Records))

QUARN_DEFINE_CLASS(TIDS_Tool, TIDS_Record,
                   QMember(TIDS_Tool, ToolID),
                   QMember(TIDS_Tool, Name),
                   QMember(TIDS_Tool, URL),
                   QMember(TIDS_Tool, Category),
                   QMember(TIDS_Tool, Order),
                   QMember(TIDS_Tool, Visibility),
                   QMember(TIDS_Tool, Language),
                   QMember(TIDS_Tool, SpaceID),
                   QMember(TIDS_Tool, IsFooterItem),
                   QMember(TIDS_Tool, Parameters))

QUARN_DEFINE_CLASS(TIDS_Tools, TIDS_Record,
                   QMember(TIDS_Tools, Records))

QUARN_DEFINE_CLASS(TIDS_Space, TIDS_Record,
                   QMember(TIDS_Space, SpaceID),
                   QMember(TIDS_Space, Name),
                   QMember(TIDS_Space, IsPublic),
                   QMember(TIDS_Space, Domain),
                   QMember(TIDS_Space, AccountID),
                   QMember(TIDS_Space, GroupID),
                   QMember(TIDS_Space, ParentSpaceID),
                   QMember(TIDS_Space, DefaultLanguage),
                   QMember(TIDS_Space, Parameters),
                   QMember(TIDS_Space, Tools))

QUARN_DEFINE_CLASS(TIDS_Spaces, TIDS_Record,
                   QMember(TIDS_Spaces, Records))

QUARN_DEFINE_CLASS(TIDS_User, TIDS_Record,
                   QMember(TIDS_User, UserId),
                   QMember(TIDS_User, AccountId),
                   QMember(TIDS_User, UserName),
                   QMember(TIDS_User, Domain),
                   QMember(TIDS_User, FirstName),
                   QMember(TIDS_User, LastName),
                   QMember(TIDS_User, FullName),
                   QMember(TIDS_User, Email),
                   QMember(TIDS_User, Organisation),
                   QMember(TIDS_User, PrimaryAdministrator),
                   QMember(TIDS_User, LastLoginDate).As(kDateTime),
                   QMember(TIDS_User, LastModifiedDate).As(kDateTime),
                   QMember(TIDS_User, Parameters),
                   QMember(TIDS_User, Groups))

QUARN_DEFINE_CLASS(TIDS_CreateUser, TIDS_User,
                   QMember(TIDS_CreateUser, Password))

QUARN_DEFINE_CLASS(TIDS_Users, TIDS_Record,
                   QMember(TIDS_Users, Records))

QUARN_DEFINE_CLASS(TIDS_Account, TIDS_Record,
                   QMember(TIDS_Account, AccountId),
                   QMember(TIDS_Account, AccountName),
                   QMember(TIDS_Account, Site),
                   QMember(TIDS_Account, Parameters),
                   QMember(TIDS_Account, Groups),
                   QMember(TIDS_Account, Users))

QUARN_DEFINE_CLASS(TIDS_LoginResult, TIDS_Record,
                   QMember(TIDS_LoginResult, SessionId),
                   QMember(TIDS_LoginResult, User),
                   QMember(TIDS_LoginResult, LastUseDate).As(kDateTime),
                   QMember(TIDS_LoginResult, PasswordExpired),
                   QMember(TIDS_LoginResult, AllowedFeatures).As(kStrings))

void TIDS_LoginResult::DeSerialize(TSerializer& serializer) {
  // Must come before the user is read: an element typed "IDS_CreateUser" can only be turned into a
  // TIDS_CreateUser once that name is registered. Calling it here means that reading a login
  // result does not depend on start-up having done so.
  RegisterIdentityServiceRecords();
  // Walks the members by hand because one of them needs its own treatment: User is read by the
  // class its element names, the others go through DeSerializeMember.
  for (const TMember* m : ClassInfo()->AllMembers()) {
    if (m->Storage == TMemberStorage::msObject && std::string_view(m->Name) == "User") {
      // The user read anew, of the class its element names; the one held before goes.
      std::unique_ptr<TSerializable> read = serializer.ReadPolyObject(m->Name, TIDS_User::StaticClassInfo());
      // The cast comes before the hand-over. If nothing was read, or the object is no TIDS_User,
      // the User held so far stays in place and `read` frees whatever it holds. Otherwise
      // ownership passes from `read` to User, and reset deletes the former user.
      if (auto* user = dynamic_cast<TIDS_User*>(read.get())) {
        read.release();
        User.reset(user);
      }
      // Skips the general path even when no usable user came back; without this the same member
      // would be read a second time, as a plain record.
      continue;
    }
    // Members not marked as serialised keep the value they had before the call.
    if (m->Serialized) DeSerializeMember(*this, *m, serializer);
  }
}

QUARN_DEFINE_CLASS(TIDS_AppInstance, TIDS_Record,
                   QMember(TIDS_AppInstance, InstanceID),
                   QMember(TIDS_AppInstance, InstanceName),
                   QMember(TIDS_AppInstance, URL),
                   QMember(TIDS_AppInstance, Descriptions),
                   QMember(TIDS_AppInstance, Parameters))

QUARN_DEFINE_CLASS(TIDS_UserFilter, TIDS_Record,
                   QMember(TIDS_UserFilter, UserName),
                   QMember(TIDS_UserFilter, FullName),
                   QMember(TIDS_UserFilter, EMail),
                   QMember(TIDS_UserFilter, Organisation),
                   QMember(TIDS_UserFilter, AccountId),
                   QMember(TIDS_UserFilter, Exact),
                   QMember(TIDS_UserFilter, UserIds).As(kStrings),
                   QMember(TIDS_UserFilter, Modified).As(kDateTime),
                   QMember(TIDS_UserFilter, GetExtraData))

QUARN_DEFINE_CLASS(TIDS_AccountFilter, TIDS_Record,
                   QMember(TIDS_AccountFilter, AccountIds).As(kStrings),
                   QMember(TIDS_AccountFilter, Modified).As(kDateTime),
                   QMember(TIDS_AccountFilter, GetExtraData))

QUARN_DEFINE_CLASS(TIDS_GroupFilter, TIDS_Record,
                   QMember(TIDS_GroupFilter, GroupIds).As(kStrings),
                   QMember(TIDS_GroupFilter, OrganisationGUID),
                   QMember(TIDS_GroupFilter, Modified).As(kDateTime))

QUARN_DEFINE_CLASS(TIDS_GroupMembershipFilter, TIDS_Record,
                   QMember(TIDS_GroupMembershipFilter, GroupMembershipIds).As(kStrings),
                   QMember(TIDS_GroupMembershipFilter, Modified).As(kDateTime))

QUARN_DEFINE_CLASS(TIDS_QueryUsers, TIDS_Record,
                   QMember(TIDS_QueryUsers, Done),
                   QMember(TIDS_QueryUsers, RecordLocator),
                   QMember(TIDS_QueryUsers, Records))

QUARN_DEFINE_CLASS(TIDS_QueryAccounts, TIDS_Record,
                   QMember(TIDS_QueryAccounts, Done),
                   QMember(TIDS_QueryAccounts, RecordLocator),
                   QMember(TIDS_QueryAccounts, Records))

QUARN_DEFINE_CLASS(TIDS_QueryAppInstances, TIDS_Record,
                   QMember(TIDS_QueryAppInstances, Done),
                   QMember(TIDS_QueryAppInstances, RecordLocator),
                   QMember(TIDS_QueryAppInstances, Records))

QUARN_DEFINE_CLASS(TIDS_QueryGroups, TIDS_Record,
                   QMember(TIDS_QueryGroups, Done),
                   QMember(TIDS_QueryGroups, RecordLocator),
                   QMember(TIDS_QueryGroups, Groups))

QUARN_DEFINE_CLASS(TIDS_QueryGroupMemberships, TIDS_Record,
                   QMember(TIDS_QueryGroupMemberships, Done),
                   QMember(TIDS_QueryGroupMemberships, RecordLocator),
                   QMember(TIDS_QueryGroupMemberships, GroupMemberships))

void RegisterIdentityServiceRecords() {
  // The initialiser of a local static runs once, and threads arriving meanwhile wait for it, so
  // this may be called from anywhere and as often as needed. Should the registration throw, the
  // static counts as not initialised and the next call tries again.
  static const bool registered = [] {
    RegisterSerializable(cCreateUserTypeName, TIDS_CreateUser::StaticClassInfo());
    return true;
  }();
  (void)registered;
}

// ---------------------------------------------------------------------------------------
// The proxy.

namespace {

// The xmlns attribute as text, to be appended to an element name. It is built on first use and
// lives until the program ends, so callers may keep the reference.
const std::string& NamespaceAttribute() {
  static const std::string text = XmlnsAttribute(cSoapServiceNamespace);
  return text;
}

// The User argument of AddUser and UpdateUser: the element names its type.
void WriteUserArgument(TXMLElement& ARequest, const TIDS_User& AUser) {
  // Asks for the object's actual class, not the declared one: a TIDS_CreateUser passed as a
  // TIDS_User reference is still recognised, as is anything derived from it.
  const bool creating = dynamic_cast<const TIDS_CreateUser*>(&AUser) != nullptr;
  // The type attribute travels inside the name text. For a TIDS_CreateUser the text is User
  // xsi:type="IDS_CreateUser", for a plain user User xsi:type="IDS_User".
  TXMLElement* element = ARequest.AddChild(std::string("User xsi:type=\"") +
                                           (creating ? cCreateUserTypeName : cUserTypeName) + "\"");
  // Set before the record is serialised into the element, so that the fields are written with the
  // mark already in place.
  element->IsPolymorphic = true;
  Written(AUser)->Serialize(*element);
}

}  // namespace

// The single way out to the service. The lambdas given here capture arguments and result variables
// by reference, which relies on the whole exchange being finished when InvokeSoapOperation
// returns. A SOAP fault does not raise, so a normal return is no proof of success; the caller has
// to look at the proxy's fault properties.
template <class Write, class Read>
void TIdentityManagerServiceSoapIntf::Call(std::string_view AOperation, bool ASession, Write&& AWrite,
                                           Read&& ARead) {
  const std::string& xmlns = NamespaceAttribute();
  // BeginInvoke takes URL() over the placeholder when it is set.
  InvokeSoapOperation(
      *this, cIdentityServicePlaceholderURL, AOperation, xmlns,
      [&](TXMLElement& header) {
        // The header elements get their namespace through the name as well: the attribute text is
        // joined to the element name, as in WriteUserArgument.
        header.WriteString("APIVersion" + xmlns, APIVersion);
        // ASession alone decides. Whether SessionID holds anything is not checked, so a session
        // operation on a proxy that has not signed in still sends the element, only without a
        // value.
        if (ASession) header.WriteString("SessionID" + xmlns, SessionID);
      },
      std::forward<Write>(AWrite), std::forward<Read>(ARead));
}

// For operations without a result. The reply element is ignored, which leaves the fault properties
// as the caller's only sign that the service refused.
template <class Write>
void TIdentityManagerServiceSoapIntf::Call(std::string_view AOperation, bool ASession, Write&& AWrite) {
  Call(AOperation, ASession, std::forward<Write>(AWrite), [](TXMLElement&) {});
}

// T cannot be deduced and is named by each caller, while Write is. The record belongs to the proxy
// through ReadRegisteredReply, so the pointer must not be used after the proxy is gone.
template <class T, class Write>
T* TIdentityManagerServiceSoapIntf::CallRecord(std::string_view AOperation, bool ASession,
                                               const std::string& AReplyName, Write&& AWrite) {
  // Stays null when no record is read, so callers must check before they use the result.
  T* result = nullptr;
  Call(AOperation, ASession, std::forward<Write>(AWrite),
       [&](TXMLElement& reply) { result = ReadRegisteredReply<T>(*this, reply, AReplyName); });
  return result;
}

// An empty text can mean an empty answer as well as no answer; after a fault only the proxy's
// fault properties tell the two apart.
template <class Write>
std::string TIdentityManagerServiceSoapIntf::CallString(std::string_view AOperation, bool ASession,
                                                        const std::string& AReplyName, Write&& AWrite) {
  std::string result;
  Call(AOperation, ASession, std::forward<Write>(AWrite),
       [&](TXMLElement& reply) { reply.ReadString(AReplyName, result); });
  return result;
}

// Shared by the four reputation operations. They differ in the operation name and in the element
// that carries the ID: "AccountID" for the account forms, "UserID" for the ForUser forms. Spending
// is told from gaining by the operation name, not by the sign: Points is written just as it was
// passed. The result is the reply's CurrentPoints, not the amount of the change.
int32_t TIdentityManagerServiceSoapIntf::CallPoints(std::string_view AOperation, std::string_view AIdName,
                                                    const std::string& AId, int32_t Points) {
  int32_t result = 0;
  Call(
      AOperation, true,
      [&](TXMLElement& request) {
        request.WriteString(std::string(AIdName), AId);
        request.WriteInteger("Points", Points);
      },
      [&](TXMLElement& reply) { reply.ReadInteger("CurrentPoints", result); });
  return result;
}

// Takes the place of CallRecord where the answer is a user, because the class to create depends on
// the element's type. Its operations always act for a session and share the reply element
// "UserDetails".
template <class Write>
TIDS_User* TIdentityManagerServiceSoapIntf::CallUser(std::string_view AOperation, Write&& AWrite) {
  TIDS_User* result = nullptr;
  // Done before the exchange, so that the registered subclass is known by the time the reply is
  // read.
  RegisterIdentityServiceRecords();
  Call(AOperation, true, std::forward<Write>(AWrite), [&](TXMLElement& reply) {
    std::unique_ptr<TSerializable> read = reply.ReadPolyObject("UserDetails", TIDS_User::StaticClassInfo());
    auto* user = dynamic_cast<TIDS_User*>(read.get());
    // Covers both an absent user and an object of another class: the result stays null and `read`
    // frees what it holds.
    if (!user) return;
    // Registration comes before release. If it throws, `read` still owns the user and frees it;
    // once it has succeeded the proxy is the owner, and `read` must let go or the user would be
    // deleted twice.
    RegisterObject(user);
    read.release();
    result = user;
  });
  return result;
}

void TIdentityManagerServiceSoapIntf::ActivateUser(const std::string& UserID, const std::string& NewPassword,
                                                   const std::string& ProfilePicture) {
  // The order of the writes is the order of the elements in the body, here and in the operations
  // below, so new arguments have to go in at the place the service expects them.
  Call("ActivateUser", true, [&](TXMLElement& request) {
    request.WriteString("UserID", UserID);
    request.WriteString("NewPassword", NewPassword);
    request.WriteString("ProfilePicture", ProfilePicture);
  });
}

void TIdentityManagerServiceSoapIntf::AddIDSEvent(const std::string& EventKind) {
  Call("AddIDSEvent", true, [&](TXMLElement& request) { request.WriteString("EventKind", EventKind); });
}

void TIdentityManagerServiceSoapIntf::AddSpace(const TIDS_Space& Space) {
  Call("AddSpace", true, [&](TXMLElement& request) { request.WriteObject("Space", Written(Space)); });
}

void TIdentityManagerServiceSoapIntf::AddTool(const TIDS_Tool& Tool) {
  Call("AddTool", true, [&](TXMLElement& request) { request.WriteObject("Tool", Written(Tool)); });
}

// Accepts any user record and lets WriteUserArgument name its class, so a TIDS_CreateUser is
// announced as such. The returned text is the reply's AddUserGUID.
std::string TIdentityManagerServiceSoapIntf::AddUser(const TIDS_User& User) {
  return CallString("AddUser", true, "AddUserGUID",
                    [&](TXMLElement& request) { WriteUserArgument(request, User); });
}

// UserIds goes out as one text. Nothing here joins or splits it, so the caller must supply the
// list in the form the service reads. The same holds for GroupIds in the operations that take it.
void TIdentityManagerServiceSoapIntf::AddUsersToGroup(const std::string& GroupId, const std::string& UserIds) {
  Call("AddUsersToGroup", true, [&](TXMLElement& request) {
    request.WriteString("GroupId", GroupId);
    request.WriteString("UserIds", UserIds);
  });
}

void TIdentityManagerServiceSoapIntf::AddUserToGroups(const std::string& UserId, const std::string& GroupIds) {
  Call("AddUserToGroups", true, [&](TXMLElement& request) {
    request.WriteString("UserId", UserId);
    request.WriteString("GroupIds", GroupIds);
  });
}

std::string TIdentityManagerServiceSoapIntf::CreateGroup(const std::string& GroupName) {
  return CallString("CreateGroup", true, "NewGUID",
                    [&](TXMLElement& request) { request.WriteString("GroupName", GroupName); });
}

// Unlike AddUser this sends no SessionID, so it can be called before anyone has signed in. The
// parameter type already fixes the class, and the record is written as a plain object without a
// type attribute.
std::string TIdentityManagerServiceSoapIntf::CreateNewUser(const TIDS_CreateUser& NewUser) {
  return CallString("CreateNewUser", false, "NewGUID",
                    [&](TXMLElement& request) { request.WriteObject("NewUser", Written(NewUser)); });
}

void TIdentityManagerServiceSoapIntf::DeactivateUser(const std::string& UserID) {
  Call("DeactivateUser", true, [&](TXMLElement& request) { request.WriteString("UserID", UserID); });
}

void TIdentityManagerServiceSoapIntf::DeleteGroup(const std::string& GroupId) {
  Call("DeleteGroup", true, [&](TXMLElement& request) { request.WriteString("GroupId", GroupId); });
}

void TIdentityManagerServiceSoapIntf::DeleteUser(const std::string& UserID) {
  Call("DeleteUser", true, [&](TXMLElement& request) { request.WriteString("UserID", UserID); });
}

int32_t TIdentityManagerServiceSoapIntf::GainReputationPoints(const std::string& AccountID, int32_t Points) {
  return CallPoints("GainReputationPoints", "AccountID", AccountID, Points);
}

int32_t TIdentityManagerServiceSoapIntf::GainReputationPointsForUser(const std::string& UserID, int32_t Points) {
  return CallPoints("GainReputationPointsForUser", "UserID", UserID, Points);
}

// Has no arguments: the SessionID in the header is all that tells the service whose account is
// wanted.
TIDS_Account* TIdentityManagerServiceSoapIntf::GetAccountInfo() {
  return CallRecord<TIDS_Account>("GetAccountInfo", true, "AccountDetails", [](TXMLElement&) {});
}

// Reads the same "LoginResult" element as Login, so the user in it again gets its class through
// TIDS_LoginResult::DeSerialize.
TIDS_LoginResult* TIdentityManagerServiceSoapIntf::GetSessionInfo() {
  return CallRecord<TIDS_LoginResult>("GetSessionInfo", true, "LoginResult", [](TXMLElement&) {});
}

// Sent without a session, while GetSpaceByDomain, which answers with the same kind of record,
// sends one. The flag belongs to the operation, not to the record type.
TIDS_Space* TIdentityManagerServiceSoapIntf::GetSpace(const std::string& SpaceID) {
  return CallRecord<TIDS_Space>("GetSpace", false, "Space",
                                [&](TXMLElement& request) { request.WriteString("SpaceID", SpaceID); });
}

TIDS_Space* TIdentityManagerServiceSoapIntf::GetSpaceByDomain(const std::string& Domain) {
  return CallRecord<TIDS_Space>("GetSpaceByDomain", true, "Space",
                                [&](TXMLElement& request) { request.WriteString("Domain", Domain); });
}

TIDS_Tool* TIdentityManagerServiceSoapIntf::GetTool(const std::string& ToolID) {
  return CallRecord<TIDS_Tool>("GetTool", false, "Tool",
                               [&](TXMLElement& request) { request.WriteString("ToolID", ToolID); });
}

TIDS_Tools* TIdentityManagerServiceSoapIntf::GetTools(const std::string& SpaceID) {
  return CallRecord<TIDS_Tools>("GetTools", false, "Tools",
                                [&](TXMLElement& request) { request.WriteString("SpaceID", SpaceID); });
}

// The ID comes back under "UserGUID", not under the "UserID" used for it in requests.
std::string TIdentityManagerServiceSoapIntf::GetUserIDBySession() {
  return CallString("GetUserIDBySession", true, "UserGUID", [](TXMLElement&) {});
}

// The user of the current session; QueryFullUserDetails reads the same reply for a user named by
// ID.
TIDS_User* TIdentityManagerServiceSoapIntf::GetUserInfo() {
  return CallUser("GetUserInfo", [](TXMLElement&) {});
}

TIDS_Spaces* TIdentityManagerServiceSoapIntf::GetUserSpaces() {
  return CallRecord<TIDS_Spaces>("GetUserSpaces", true, "Spaces", [](TXMLElement&) {});
}

// No SessionID is sent, even when the proxy still holds one from earlier. The new session is only
// returned: the caller has to copy SessionId from the result into the proxy's SessionID before it
// uses a session operation. Password is written as given for either value of SecureLogin.
TIDS_LoginResult* TIdentityManagerServiceSoapIntf::Login(const std::string& Username, const std::string& Password,
                                                         bool SecureLogin) {
  return CallRecord<TIDS_LoginResult>("Login", false, "LoginResult", [&](TXMLElement& request) {
    request.WriteString("Username", Username);
    request.WriteString("Password", Password);
    request.WriteBoolean("SecureLogin", SecureLogin);
  });
}

// The proxy's SessionID member is left as it is, so later session operations go on sending the old
// value until the caller changes it.
void TIdentityManagerServiceSoapIntf::Logout() { Call("Logout", true, [](TXMLElement&) {}); }

void TIdentityManagerServiceSoapIntf::LogoutUser(const std::string& UserID) {
  Call("LogoutUser", true, [&](TXMLElement& request) { request.WriteString("UserID", UserID); });
}

namespace {

// The arguments of a paged query: the filter, the page size and the locator.
template <class Filter>
auto PageArguments(const Filter& AFilter, int32_t BatchSize, const std::string& RecordLocator) {
  // Filter and locator are captured by reference, so the returned lambda must not outlive the
  // operation that asked for it. The operations below pass it straight to CallRecord, which is
  // done with it on return.
  return [&AFilter, BatchSize, &RecordLocator](TXMLElement& request) {
    request.WriteObject("Filter", Written(AFilter));
    request.WriteInteger("BatchSize", BatchSize);
    request.WriteString("RecordLocator", RecordLocator);
  };
}

}  // namespace

// Reads one page per call. To go on, the caller repeats the call with the RecordLocator of the
// page just received, and stops once Done is true. A null result is no page at all, so it must be
// checked before Done is looked at. The other paged queries work the same way.
TIDS_QueryAccounts* TIdentityManagerServiceSoapIntf::QueryAccountDetails(const TIDS_AccountFilter& Filter,
                                                                         int32_t BatchSize,
                                                                         const std::string& RecordLocator) {
  return CallRecord<TIDS_QueryAccounts>("QueryAccountDetails", true, "QueryResult",
                                        PageArguments(Filter, BatchSize, RecordLocator));
}

// Needs no session, unlike the listing of instances that follows.
std::string TIdentityManagerServiceSoapIntf::QueryApplicationInstanceOwnerAccountID(
    const std::string& AppInstanceID) {
  return CallString("QueryApplicationInstanceOwnerAccountID", false, "OwnerAccountId",
                    [&](TXMLElement& request) { request.WriteString("AppInstanceID", AppInstanceID); });
}

// This query has no filter, so it cannot use PageArguments and writes the remaining two arguments
// itself, in the same order.
TIDS_QueryAppInstances* TIdentityManagerServiceSoapIntf::QueryApplicationInstances(int32_t BatchSize,
                                                                                   const std::string& RecordLocator) {
  return CallRecord<TIDS_QueryAppInstances>("QueryApplicationInstances", true, "QueryResult",
                                            [&](TXMLElement& request) {
                                              request.WriteInteger("BatchSize", BatchSize);
                                              request.WriteString("RecordLocator", RecordLocator);
                                            });
}

TIDS_User* TIdentityManagerServiceSoapIntf::QueryFullUserDetails(const std::string& UserID) {
  return CallUser("QueryFullUserDetails", [&](TXMLElement& request) { request.WriteString("UserID", UserID); });
}

// The page holds its groups as parameter sets in Groups, not as typed records in a Records list,
// so callers look values up by parameter name. Membership pages do the same under
// GroupMemberships.
TIDS_QueryGroups* TIdentityManagerServiceSoapIntf::QueryGroupDetails(const TIDS_GroupFilter& Filter,
                                                                     int32_t BatchSize,
                                                                     const std::string& RecordLocator) {
  return CallRecord<TIDS_QueryGroups>("QueryGroupDetails", true, "QueryResult",
                                      PageArguments(Filter, BatchSize, RecordLocator));
}

TIDS_QueryGroupMemberships* TIdentityManagerServiceSoapIntf::QueryGroupMembershipDetails(
    const TIDS_GroupMembershipFilter& Filter, int32_t BatchSize, const std::string& RecordLocator) {
  return CallRecord<TIDS_QueryGroupMemberships>("QueryGroupMembershipDetails", true, "QueryResult",
                                                PageArguments(Filter, BatchSize, RecordLocator));
}

TIDS_QueryUsers* TIdentityManagerServiceSoapIntf::QueryUsersDetails(const TIDS_UserFilter& Filter, int32_t BatchSize,
                                                                    const std::string& RecordLocator) {
  return CallRecord<TIDS_QueryUsers>("QueryUsersDetails", true, "QueryResult",
                                     PageArguments(Filter, BatchSize, RecordLocator));
}

// The request names differ from those of the record that comes back from a query: AppInstanceID,
// AppName and Description here, InstanceID, InstanceName and Descriptions in TIDS_AppInstance.
// Each is an element name in its own message, so they must not be made alike.
void TIdentityManagerServiceSoapIntf::RegisterApplicationInstance(const std::string& AppInstanceID,
                                                                  const std::string& AppName,
                                                                  const std::string& URL,
                                                                  const std::string& Description,
                                                                  const std::string& Parameters) {
  Call("RegisterApplicationInstance", true, [&](TXMLElement& request) {
    request.WriteString("AppInstanceID", AppInstanceID);
    request.WriteString("AppName", AppName);
    request.WriteString("URL", URL);
    request.WriteString("Description", Description);
    request.WriteString("Parameters", Parameters);
  });
}

void TIdentityManagerServiceSoapIntf::RemoveSpace(const std::string& SpaceID) {
  Call("RemoveSpace", true, [&](TXMLElement& request) { request.WriteString("SpaceID", SpaceID); });
}

void TIdentityManagerServiceSoapIntf::RemoveTool(const std::string& ToolID) {
  Call("RemoveTool", true, [&](TXMLElement& request) { request.WriteString("ToolID", ToolID); });
}

// One user and a text of groups; RemoveUsersFromGroup is the mirror image, one group and a text of
// users. All these parameters are strings, so the compiler will not notice swapped arguments.
void TIdentityManagerServiceSoapIntf::RemoveUserFromGroups(const std::string& UserId, const std::string& GroupIds) {
  Call("RemoveUserFromGroups", true, [&](TXMLElement& request) {
    request.WriteString("UserId", UserId);
    request.WriteString("GroupIds", GroupIds);
  });
}

void TIdentityManagerServiceSoapIntf::RemoveUsersFromGroup(const std::string& GroupId, const std::string& UserIds) {
  Call("RemoveUsersFromGroup", true, [&](TXMLElement& request) {
    request.WriteString("GroupId", GroupId);
    request.WriteString("UserIds", UserIds);
  });
}

// Works without a session, for a user who cannot sign in. What comes back is the reply's Email,
// not a password.
std::string TIdentityManagerServiceSoapIntf::ResetPassword(const std::string& Username) {
  return CallString("ResetPassword", false, "Email",
                    [&](TXMLElement& request) { request.WriteString("Username", Username); });
}

int32_t TIdentityManagerServiceSoapIntf::SpendReputationPoints(const std::string& AccountID, int32_t Points) {
  return CallPoints("SpendReputationPoints", "AccountID", AccountID, Points);
}

int32_t TIdentityManagerServiceSoapIntf::SpendReputationPointsForUser(const std::string& UserID, int32_t Points) {
  return CallPoints("SpendReputationPointsForUser", "UserID", UserID, Points);
}

// Calls Call directly because no other operation answers with a date. Zero means that no server
// time was read, so a caller can take it as no answer. No session is sent, which allows the check
// before signing in.
TDateTime TIdentityManagerServiceSoapIntf::TestConnection() {
  TDateTime result = 0;
  Call("TestConnection", false, [](TXMLElement&) {},
       [&](TXMLElement& reply) { reply.ReadDateTime("ServerTime", result); });
  return result;
}

void TIdentityManagerServiceSoapIntf::UnregisterApplicationInstance(const std::string& AppInstanceID) {
  Call("UnregisterApplicationInstance", true,
       [&](TXMLElement& request) { request.WriteString("AppInstanceID", AppInstanceID); });
}

// There is no separate ID argument: the record itself has to say which account is meant. The other
// updates that take a record work likewise.
void TIdentityManagerServiceSoapIntf::UpdateAccount(const TIDS_Account& Account) {
  Call("UpdateAccount", true, [&](TXMLElement& request) { request.WriteObject("Account", Written(Account)); });
}

void TIdentityManagerServiceSoapIntf::UpdateGroup(const std::string& GroupId, const std::string& GroupName) {
  Call("UpdateGroup", true, [&](TXMLElement& request) {
    request.WriteString("GroupId", GroupId);
    request.WriteString("GroupName", GroupName);
  });
}

// Names no user; the session in the header decides whose password changes.
void TIdentityManagerServiceSoapIntf::UpdatePassword(const std::string& NewPassword) {
  Call("UpdatePassword", true, [&](TXMLElement& request) { request.WriteString("NewPassword", NewPassword); });
}

void TIdentityManagerServiceSoapIntf::UpdateSpace(const TIDS_Space& Space) {
  Call("UpdateSpace", true, [&](TXMLElement& request) { request.WriteObject("Space", Written(Space)); });
}

void TIdentityManagerServiceSoapIntf::UpdateTool(const TIDS_Tool& Tool) {
  Call("UpdateTool", true, [&](TXMLElement& request) { request.WriteObject("Tool", Written(Tool)); });
}

// Uses the same argument form as AddUser, so a TIDS_CreateUser passed here is announced as
// "IDS_CreateUser" too. Nothing is returned, and a refusal shows only in the fault properties.
void TIdentityManagerServiceSoapIntf::UpdateUser(const TIDS_User& User) {
  Call("UpdateUser", true, [&](TXMLElement& request) { WriteUserArgument(request, User); });
}

}  // namespace quarn
