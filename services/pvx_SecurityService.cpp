/*
 * Turns each security-service operation into one SOAP exchange and reads its reply back into
 * records. A public method supplies the operation name, a lambda that writes its arguments and,
 * where an answer is expected, a lambda that reads it. These pass through the private Call
 * templates, directly or by way of CheckOne and CheckList, and Call hands them to
 * InvokeSoapOperation with the session header. URL must be set before any operation, and SessionID
 * must already hold the session to be sent. The strings passed to the writers and readers are wire
 * names, so renaming one changes the protocol. A SOAP fault does not raise here, so callers must
 * look at the proxy's fault properties before trusting a result.
 */
#include "services/pvx_SecurityService.h"

#include <type_traits>
#include <utility>

#include "base/SystemExceptions.h"
#include "base/SystemXML.h"
#include "services/SoapServiceProxy.h"

namespace quarn {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const pointer defined without it would be private to this source file.
const char* const cSecurityServiceNamespace = "urn:quarn:security";
const char* const cSecurityServiceURLNotSet = "The security service URL is not set.";

// ---------------------------------------------------------------------------------------
// Records.

QUARN_DEFINE_CLASS(TSS_ACL, TSerializable,
                   QMember(TSS_ACL, ObjectGUID),
                   QMember(TSS_ACL, ObjectType),
                   QMember(TSS_ACL, TrusteeType),
                   QMember(TSS_ACL, TrusteeGUID),
                   QMember(TSS_ACL, AccessRights))

QUARN_DEFINE_CLASS(TSS_ACLEntries, TSerializable,
                   QMember(TSS_ACLEntries, Records))

QUARN_DEFINE_CLASS(TSS_ACLFilter, TSerializable,
                   QMember(TSS_ACLFilter, ObjectGUIDs),
                   QMember(TSS_ACLFilter, ObjectTypes))

QUARN_DEFINE_CLASS(TSS_QueryACLs, TSerializable,
                   QMember(TSS_QueryACLs, Done),
                   QMember(TSS_QueryACLs, RecordLocator),
                   QMember(TSS_QueryACLs, Records))

QUARN_DEFINE_CLASS(TSS_ACLObject, TSerializable,
                   QMember(TSS_ACLObject, ObjectGUID),
                   QMember(TSS_ACLObject, ObjectType))

QUARN_DEFINE_CLASS(TSS_ACLChangeEvent, TSerializable,
                   QMember(TSS_ACLChangeEvent, ChangedObjects))

QUARN_DEFINE_CLASS(TSS_ACLCheckRightsResult, TSerializable,
                   QMember(TSS_ACLCheckRightsResult, ObjectGUID),
                   QMember(TSS_ACLCheckRightsResult, AccessGranted))

QUARN_DEFINE_CLASS(TSS_ACLRight, TSerializable,
                   QMember(TSS_ACLRight, TrusteeType),
                   QMember(TSS_ACLRight, TrusteeGUID),
                   QMember(TSS_ACLRight, AccessRights))

QUARN_DEFINE_CLASS(TSS_ACLObjectRight, TSerializable,
                   QMember(TSS_ACLObjectRight, ACLObject),
                   QMember(TSS_ACLObjectRight, ACLRight))

// ---------------------------------------------------------------------------------------
// The proxy.

namespace {

// ` xmlns="<the service's namespace>"`, the attribute text of the header and message
// elements.
const std::string& NamespaceAttribute() {
  // Built on first use and then shared, so there is no dependence on the start-up order of other
  // source files, and C++ makes the initialisation of a local static thread-safe. The returned
  // reference stays valid across calls. The leading space in the text matters, because callers
  // append it straight to an element name.
  static const std::string text = XmlnsAttribute(cSecurityServiceNamespace);
  return text;
}

}  // namespace

// Defined here rather than in the header because only the operations below instantiate it. The
// lambdas passed in capture locals by reference and the callers use those locals as soon as Call
// returns, so both lambdas must have finished by then.
template <class Write, class Read>
void TSecurityServiceServiceSoapIntf::Call(std::string_view AOperation, Write&& AWrite, Read&& ARead) {
  // Without a URL the call would go to a made-up endpoint with the session ID in it.
  if (URL().empty()) RaiseError(cSecurityServiceURLNotSet, 0, llError);
  const std::string& xmlns = NamespaceAttribute();
  // The header element's name and attribute are joined into one string, giving SessionID
  // xmlns="urn:quarn:security". The session ID is read from the field when the header is written,
  // so changing SessionID between calls affects the next request.
  InvokeSoapOperation(
      *this, URL(), AOperation, xmlns,
      [&](TXMLElement& header) { header.WriteString("SessionID" + xmlns, SessionID); }, std::forward<Write>(AWrite),
      std::forward<Read>(ARead));
}

// For operations that return nothing: the reply reader is empty, so the fault properties are the
// caller's only sign that the service refused the request.
template <class Write>
void TSecurityServiceServiceSoapIntf::Call(std::string_view AOperation, Write&& AWrite) {
  Call(AOperation, std::forward<Write>(AWrite), [](TXMLElement&) {});
}

// T occurs only in the return type, so it cannot be deduced and each caller has to name it.
// Passing the proxy itself makes it the owner with which the result is registered.
template <class T>
T* TSecurityServiceServiceSoapIntf::ReadReplyValue(TXMLElement& AReply, const std::string& AName) {
  return ReadRegisteredReply<T>(*this, AReply, AName);
}

// The writer emits ParentGUID, Objects and AssignMode in that sequence, which is their order on
// the wire. The same holds for every writer below, so its lines are not free to be rearranged.
void TSecurityServiceServiceSoapIntf::AssignAccessRights(const std::string& ParentGUID,
                                                         const TSS_ACLObjectList& Objects, TTACLAssignMode AssignMode) {
  Call("AssignAccessRights", [&](TXMLElement& request) {
    request.WriteString("ParentGUID", ParentGUID);
    request.WriteEncodedArray("Objects", Written(Objects));
    request.WriteEnum("AssignMode", AssignMode);
  });
}

// False has two meanings: the service denied the right, or "CheckResult" was never read, for
// instance after a fault. Callers that must tell them apart have to check for a fault first.
template <class Write>
bool TSecurityServiceServiceSoapIntf::CheckOne(std::string_view AOperation, Write&& AWrite) {
  TBoolean result = false;
  Call(AOperation, std::forward<Write>(AWrite), [&](TXMLElement& reply) { reply.ReadBoolean("CheckResult", result); });
  return result;
}

template <class Write>
TSS_ACLCheckRightsResultList* TSecurityServiceServiceSoapIntf::CheckList(std::string_view AOperation, Write&& AWrite,
                                                                         bool& ListCheckResult) {
  // Both start at the values that mean no answer, so a reply that is never read yields a null list
  // and a false total.
  TSS_ACLCheckRightsResultList* result = nullptr;
  TBoolean total = false;
  Call(AOperation, std::forward<Write>(AWrite), [&](TXMLElement& reply) {
    result = ReadReplyValue<TSS_ACLCheckRightsResultList>(reply, "ChecksResult");
    reply.ReadBoolean("ListCheckResult", total);
  });
  // Copied only after Call returns: if Call raises, the caller's variable keeps its old value, and
  // otherwise it is always overwritten.
  ListCheckResult = total;
  return result;
}

bool TSecurityServiceServiceSoapIntf::CheckAccessRights(const std::string& ObjectGUID, const std::string& TrusteeGUID,
                                                        int32_t AccessRights) {
  return CheckOne("CheckAccessRights", [&](TXMLElement& request) {
    request.WriteString("ObjectGUID", ObjectGUID);
    request.WriteString("TrusteeGUID", TrusteeGUID);
    request.WriteInteger("AccessRights", AccessRights);
  });
}

// Answers come per object, not per object and trustee; the result record has no trustee field.
// With two objects and three trustees the request carries two and three items, and two answers are
// expected, not six.
TSS_ACLCheckRightsResultList* TSecurityServiceServiceSoapIntf::CheckAccessRightsList(const StringList& ObjectGUIDs,
                                                                                     const StringList& TrusteeGUIDs,
                                                                                     int32_t AccessRights,
                                                                                     bool& ListCheckResult) {
  return CheckList(
      "CheckAccessRightsList",
      [&](TXMLElement& request) {
        request.WriteEncodedArray("ObjectGUIDs", Written(ObjectGUIDs));
        request.WriteEncodedArray("TrusteeGUIDs", Written(TrusteeGUIDs));
        request.WriteInteger("AccessRights", AccessRights);
      },
      ListCheckResult);
}

// SessionGUID is the session whose rights are being checked and travels in the body. It is
// separate from the proxy's SessionID, which goes in the header of the same request.
bool TSecurityServiceServiceSoapIntf::CheckSessionRights(const std::string& ObjectGUID, const std::string& SessionGUID,
                                                         int32_t AccessRights) {
  return CheckOne("CheckSessionRights", [&](TXMLElement& request) {
    request.WriteString("ObjectGUID", ObjectGUID);
    request.WriteString("SessionGUID", SessionGUID);
    request.WriteInteger("AccessRights", AccessRights);
  });
}

TSS_ACLCheckRightsResultList* TSecurityServiceServiceSoapIntf::CheckSessionRightsList(const StringList& ObjectGUIDs,
                                                                                      const std::string& SessionGUID,
                                                                                      int32_t AccessRights,
                                                                                      bool& ListCheckResult) {
  return CheckList(
      "CheckSessionRightsList",
      [&](TXMLElement& request) {
        request.WriteEncodedArray("ObjectGUIDs", Written(ObjectGUIDs));
        request.WriteString("SessionGUID", SessionGUID);
        request.WriteInteger("AccessRights", AccessRights);
      },
      ListCheckResult);
}

// Null when no reply was read, so test the pointer before using Records. The result is registered
// with the proxy and must not be used after the proxy is destroyed.
TSS_ACLEntries* TSecurityServiceServiceSoapIntf::GetAccessList(const std::string& ObjectGUID) {
  TSS_ACLEntries* result = nullptr;
  Call(
      "GetAccessList", [&](TXMLElement& request) { request.WriteString("ObjectGUID", ObjectGUID); },
      [&](TXMLElement& reply) { result = ReadReplyValue<TSS_ACLEntries>(reply, "QueryResult"); });
  return result;
}

// A single ObjectType covers the whole list, so objects of different types need separate calls.
// AccessRights uses this service's bits: 5 is Read 1 plus Create 4. In the request pipeline's
// numbering, where Create and Update are swapped, 5 would mean Read and Update, so convert such
// masks first.
void TSecurityServiceServiceSoapIntf::GrantAccessToGroup(const StringList& Objects, const std::string& ObjectType,
                                                         const std::string& GroupGUID, int32_t AccessRights) {
  Call("GrantAccessToGroup", [&](TXMLElement& request) {
    request.WriteEncodedArray("Objects", Written(Objects));
    request.WriteString("ObjectType", ObjectType);
    request.WriteString("GroupGUID", GroupGUID);
    request.WriteInteger("AccessRights", AccessRights);
  });
}

// The operation name is spelled with a z and the argument element with an s. Both are wire names
// and must stay different.
void TSecurityServiceServiceSoapIntf::GrantAccessToOrganization(const StringList& Objects,
                                                                const std::string& ObjectType,
                                                                const std::string& OrganisationGUID,
                                                                int32_t AccessRights) {
  Call("GrantAccessToOrganization", [&](TXMLElement& request) {
    request.WriteEncodedArray("Objects", Written(Objects));
    request.WriteString("ObjectType", ObjectType);
    request.WriteString("OrganisationGUID", OrganisationGUID);
    request.WriteInteger("AccessRights", AccessRights);
  });
}

// No trustee GUID is sent, since the operation name alone identifies the public as the trustee.
void TSecurityServiceServiceSoapIntf::GrantAccessToPublic(const StringList& Objects, const std::string& ObjectType,
                                                          int32_t AccessRights) {
  Call("GrantAccessToPublic", [&](TXMLElement& request) {
    request.WriteEncodedArray("Objects", Written(Objects));
    request.WriteString("ObjectType", ObjectType);
    request.WriteInteger("AccessRights", AccessRights);
  });
}

void TSecurityServiceServiceSoapIntf::GrantAccessToUser(const StringList& Objects, const std::string& ObjectType,
                                                        const std::string& UserGUID, int32_t AccessRights) {
  Call("GrantAccessToUser", [&](TXMLElement& request) {
    request.WriteEncodedArray("Objects", Written(Objects));
    request.WriteString("ObjectType", ObjectType);
    request.WriteString("UserGUID", UserGUID);
    request.WriteInteger("AccessRights", AccessRights);
  });
}

// To walk all pages, pass the RecordLocator of the page just received into the next call until
// Done is true. Every page and change event is registered with the proxy, so a long walk on one
// proxy accumulates them unless the caller deletes each after use.
TSS_QueryACLs* TSecurityServiceServiceSoapIntf::QueryAccessList(const TSS_ACLFilter& Filter, int32_t BatchSize,
                                                                const std::string& RecordLocator,
                                                                TSS_ACLChangeEvent*& edSS_ACLChangeEvent) {
  TSS_QueryACLs* result = nullptr;
  // Cleared before the call, so a missing URL or an unread reply leaves null instead of a pointer
  // from an earlier page.
  edSS_ACLChangeEvent = nullptr;
  Call(
      "QueryAccessList",
      [&](TXMLElement& request) {
        request.WriteObject("Filter", Written(Filter));
        request.WriteInteger("BatchSize", BatchSize);
        request.WriteString("RecordLocator", RecordLocator);
      },
      [&](TXMLElement& reply) {
        result = ReadReplyValue<TSS_QueryACLs>(reply, "QueryResult");
        edSS_ACLChangeEvent = ReadReplyValue<TSS_ACLChangeEvent>(reply, "edSS_ACLChangeEvent");
      });
  return result;
}

// The request names neither trustee nor rights, so it cannot be narrowed; use the RevokeAccessFrom
// operations to target one trustee or certain bits.
void TSecurityServiceServiceSoapIntf::RevokeAccess(const StringList& Objects) {
  Call("RevokeAccess", [&](TXMLElement& request) { request.WriteEncodedArray("Objects", Written(Objects)); });
}

// Unlike the grants, the revoke operations send no object type: objects are identified by GUID
// alone.
void TSecurityServiceServiceSoapIntf::RevokeAccessFromGroup(const StringList& Objects, const std::string& GroupGUID,
                                                            int32_t AccessRights) {
  Call("RevokeAccessFromGroup", [&](TXMLElement& request) {
    request.WriteEncodedArray("Objects", Written(Objects));
    request.WriteString("GroupGUID", GroupGUID);
    request.WriteInteger("AccessRights", AccessRights);
  });
}

void TSecurityServiceServiceSoapIntf::RevokeAccessFromOrganization(const StringList& Objects,
                                                                   const std::string& OrganisationGUID,
                                                                   int32_t AccessRights) {
  Call("RevokeAccessFromOrganization", [&](TXMLElement& request) {
    request.WriteEncodedArray("Objects", Written(Objects));
    request.WriteString("OrganisationGUID", OrganisationGUID);
    request.WriteInteger("AccessRights", AccessRights);
  });
}

void TSecurityServiceServiceSoapIntf::RevokeAccessFromPublic(const StringList& Objects, int32_t AccessRights) {
  Call("RevokeAccessFromPublic", [&](TXMLElement& request) {
    request.WriteEncodedArray("Objects", Written(Objects));
    request.WriteInteger("AccessRights", AccessRights);
  });
}

void TSecurityServiceServiceSoapIntf::RevokeAccessFromUser(const StringList& Objects, const std::string& UserGUID,
                                                           int32_t AccessRights) {
  Call("RevokeAccessFromUser", [&](TXMLElement& request) {
    request.WriteEncodedArray("Objects", Written(Objects));
    request.WriteString("UserGUID", UserGUID);
    request.WriteInteger("AccessRights", AccessRights);
  });
}

// The two lists travel independently, with nothing tying a particular right to a particular
// object. Use SetAccessRightsList when objects need different rights.
void TSecurityServiceServiceSoapIntf::SetAccessRights(const TSS_ACLRightList& Rights,
                                                      const TSS_ACLObjectList& Objects) {
  Call("SetAccessRights", [&](TXMLElement& request) {
    request.WriteEncodedArray("Rights", Written(Rights));
    request.WriteEncodedArray("Objects", Written(Objects));
  });
}

// Each record pairs one object with one right, so an object with two trustees takes two records,
// each repeating its GUID and type.
void TSecurityServiceServiceSoapIntf::SetAccessRightsList(const TSS_ACLObjectRightList& ObjectRights) {
  Call("SetAccessRightsList",
       [&](TXMLElement& request) { request.WriteEncodedArray("ObjectRights", Written(ObjectRights)); });
}

}  // namespace quarn
