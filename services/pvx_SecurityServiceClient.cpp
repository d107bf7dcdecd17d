/*
 * Wraps the SOAP proxy for the security service: each operation forwards its arguments, asserts
 * the outcome and hands results over as plain owned objects. The endpoint comes from one
 * process-wide URL template kept behind a mutex; it is resolved when a proxy is made, so later
 * template changes do not reach clients that already exist. Overloads for one object pack it into
 * a list and call the list form. Reply objects start out registered with the proxy and are taken
 * from it before the outcome is asserted, so that they are freed whether the call succeeds or
 * raises.
 */
#include "services/pvx_SecurityServiceClient.h"

#include <mutex>
#include <utility>

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "server/SystemCatalog.h"
#include "server/SystemXApp.h"

namespace quarn {

const char* const cSecurityServiceURL = "http://securityservice.$domain/?cls=soap";

// ---------------------------------------------------------------------------------------
// The URL template.

namespace {

std::mutex gTemplateLock;

// Guarded by gTemplateLock.
std::string& TemplateText() {
  // Being local to the function, the text is initialised on first use, so code that runs during
  // static initialisation can already read or set the template.
  static std::string text = cSecurityServiceURL;
  return text;
}

void StoreTemplate(std::string AURL) {
  std::lock_guard lock(gTemplateLock);
  TemplateText() = std::move(AURL);
}

}  // namespace

// An empty setting is ignored rather than stored, so a missing configuration value cannot switch
// the service off; that takes ClearSecurityServiceUrl.
void SetSecurityServiceUrl(const std::string& AURL) {
  if (!AURL.empty()) StoreTemplate(AURL);
}

void ResetSecurityServiceUrl() { StoreTemplate(cSecurityServiceURL); }

// The braces make an empty string, which ResolvedSecurityServiceURL reads as no service. It goes
// straight to StoreTemplate because SetSecurityServiceUrl would drop an empty value.
void ClearSecurityServiceUrl() { StoreTemplate({}); }

// Returns a copy made under the lock; a reference would let callers read the text while another
// thread replaces it.
std::string SecurityServiceURLTemplate() {
  std::lock_guard lock(gTemplateLock);
  return TemplateText();
}

std::string ResolvedSecurityServiceURL() {
  // Works on a snapshot, so the lock is already released when the catalog and the application are
  // asked, and both checks below see the same text.
  const std::string text = SecurityServiceURLTemplate();
  if (text.empty()) return {};
  // Without a website domain the built-in template's host is the bare service name: no
  // service anyone set up.
  if (text == cSecurityServiceURL && Catalog().WebsiteDomainName.empty()) return {};
  return XApp().ResolveURL(text);
}

bool SecurityServiceConfigured() { return !ResolvedSecurityServiceURL().empty(); }

std::unique_ptr<TSecurityServiceServiceSoapIntf> CreateSecurityServiceIntf() {
  // Resolved once and kept, so the URL that was checked for emptiness is the very one given to the
  // proxy, even if the template changes in between.
  std::string url = ResolvedSecurityServiceURL();
  if (url.empty()) RaiseError(cSecurityServiceURLNotSet, 0, llError);
  auto intf = std::make_unique<TSecurityServiceServiceSoapIntf>();
  intf->SetURL(std::move(url));
  return intf;
}

// ---------------------------------------------------------------------------------------
// TSecurityServiceClient.

namespace {

// A list holding one text (lists are not copied).
struct TOneItem {
  StringList List;
  explicit TOneItem(const std::string& AText) { List.Add(AText); }
};

// A reply value taken over from the proxy that made it.
template <class T>
std::unique_ptr<T> TakeReply(TSoapHttpClient& AIntf, T* AValue) {
  // Ownership must leave the proxy before the smart pointer takes it; otherwise both would hold
  // the same object and it could be freed twice.
  AIntf.UnRegisterObject(AValue);
  return std::unique_ptr<T>(AValue);
}

// Moves the records of `AFrom` to the end of `ATo`; `AFrom` is left empty and owning.
void MoveRecords(TSS_ACLList& AFrom, TSS_ACLList& ATo) {
  // For a moment both lists hold the same record pointers. Ownership is settled by the flag below,
  // which is switched off before Clear so that clearing drops the pointers without deleting
  // records that now belong to ATo.
  for (TSS_ACL* record : AFrom) ATo.Add(record);
  AFrom.FreeOnClear = false;
  AFrom.Clear();
  AFrom.FreeOnClear = true;
}

}  // namespace

// Creation raises instead of giving back an empty pointer, so the other methods can use FIntf
// without checking it.
TSecurityServiceClient::TSecurityServiceClient() : FIntf(CreateSecurityServiceIntf()) {}

TSecurityServiceClient::~TSecurityServiceClient() = default;

void TSecurityServiceClient::SetSessionID(const std::string& ASessionID) { FIntf->SessionID = ASessionID; }

void TSecurityServiceClient::GrantAccessToPublic(const std::string& AObjectGUID, const std::string& AObjectType,
                                                 int32_t AAccessRights) {
  GrantAccessToPublic(TOneItem(AObjectGUID).List, AObjectType, AAccessRights);
}

void TSecurityServiceClient::GrantAccessToPublic(const StringList& AObjectGUIDs, const std::string& AObjectType,
                                                 int32_t AAccessRights) {
  // The context names the operation and its simple arguments for an error raised inside; the
  // object GUIDs are left out of it.
  WithContext("_pvx_SecurityServiceClient.TSecurityServiceClient.GrantAccessToPublic",
              {{"AObjectType", AObjectType}, {"AAccessRights", AAccessRights}}, [&] {
                FIntf->GrantAccessToPublic(AObjectGUIDs, AObjectType, AAccessRights);
                // The proxy call can return normally although the service answered with a fault.
                // This check turns the fault into an exception, so it has to follow each proxy
                // call directly.
                Assert_SOAP(*FIntf, "");
              });
}

void TSecurityServiceClient::GrantAccessToOrganization(const std::string& AObjectGUID, const std::string& AObjectType,
                                                       const std::string& AOrganisationGUID, int32_t AAccessRights) {
  WithContext("_pvx_SecurityServiceClient.TSecurityServiceClient.GrantAccessToOrganization",
              {{"AObjectType", AObjectType}, {"AAccessRights", AAccessRights}}, [&] {
                FIntf->GrantAccessToOrganization(TOneItem(AObjectGUID).List, AObjectType, AOrganisationGUID,
                                                 AAccessRights);
                Assert_SOAP(*FIntf, "");
              });
}

void TSecurityServiceClient::RevokeAccess(const std::string& AObjectGUID) { RevokeAccess(TOneItem(AObjectGUID).List); }

void TSecurityServiceClient::RevokeAccess(const StringList& AObjectGUIDs) {
  WithContext("_pvx_SecurityServiceClient.TSecurityServiceClient.RevokeAccess", [&] {
    FIntf->RevokeAccess(AObjectGUIDs);
    Assert_SOAP(*FIntf, "");
  });
}

void TSecurityServiceClient::SetAccessRights(const TSS_ACLRightList& ARights, const TSS_ACLObjectList& AObjects) {
  WithContext("_pvx_SecurityServiceClient.TSecurityServiceClient.SetAccessRights", [&] {
    FIntf->SetAccessRights(ARights, AObjects);
    Assert_SOAP(*FIntf, "");
  });
}

void TSecurityServiceClient::SetAccessRightsList(const TSS_ACLObjectRightList& AObjectRights) {
  WithContext("_pvx_SecurityServiceClient.TSecurityServiceClient.SetAccessRightsList", [&] {
    FIntf->SetAccessRightsList(AObjectRights);
    Assert_SOAP(*FIntf, "");
  });
}

void TSecurityServiceClient::AssignAccessRights(const std::string& AParentGUID, const std::string& AObjectGUID,
                                                const std::string& AObjectType, TTACLAssignMode AAssignMode) {
  // The list owns its entries, so the object built here is freed when this overload returns or
  // raises. The service call, context and fault check are left to the list form.
  TSS_ACLObjectList objects(true);
  auto object = std::make_unique<TSS_ACLObject>();
  object->ObjectGUID = AObjectGUID;
  object->ObjectType = AObjectType;
  objects.Add(object.release());
  AssignAccessRights(AParentGUID, objects, AAssignMode);
}

void TSecurityServiceClient::AssignAccessRights(const std::string& AParentGUID, const TSS_ACLObjectList& AObjects,
                                                TTACLAssignMode AAssignMode) {
  WithContext("_pvx_SecurityServiceClient.TSecurityServiceClient.AssignAccessRights", {{"AParentGUID", AParentGUID}},
              [&] {
                FIntf->AssignAccessRights(AParentGUID, AObjects, AAssignMode);
                Assert_SOAP(*FIntf, "");
              });
}

std::unique_ptr<TSS_ACLList> TSecurityServiceClient::GetAccessList(const std::string& AObjectGUID) {
  return WithContext("_pvx_SecurityServiceClient.TSecurityServiceClient.GetAccessList", {{"AObjectGUID", AObjectGUID}},
                     [&] {
                       std::unique_ptr<TSS_ACLEntries> reply = TakeReply(*FIntf, FIntf->GetAccessList(AObjectGUID));
                       // The reply is not looked into until the fault check has passed, because
                       // after a fault there may be no usable entries.
                       Assert_SOAP(*FIntf, "");
                       auto result = std::make_unique<TSS_ACLList>(true);
                       // The records go into a list of their own, and the emptied reply is freed
                       // on return.
                       MoveRecords(reply->Records, *result);
                       return result;
                     });
}

std::unique_ptr<TSS_ACLList> TSecurityServiceClient::QueryAccessList(const StringList& AObjectGUIDs,
                                                                     const std::string& AObjectType,
                                                                     int32_t ABatchSize) {
  return QueryAccessList(AObjectGUIDs, TOneItem(AObjectType).List, ABatchSize);
}

std::unique_ptr<TSS_ACLList> TSecurityServiceClient::QueryAccessList(const StringList& AObjectGUIDs,
                                                                     const StringList& AObjectTypes,
                                                                     int32_t ABatchSize) {
  return WithContext(
      "_pvx_SecurityServiceClient.TSecurityServiceClient.QueryAccessList", {{"ABatchSize", ABatchSize}}, [&] {
        // The filter is built once and sent unchanged with each page, so the locator keeps
        // pointing into the same result. The first request carries an empty locator.
        TSS_ACLFilter filter;
        filter.ObjectGUIDs.Assign(AObjectGUIDs);
        filter.ObjectTypes.Assign(AObjectTypes);
        auto result = std::make_unique<TSS_ACLList>(true);
        std::string locator;
        for (int page = 1;; ++page) {
          TSS_ACLChangeEvent* event = nullptr;
          std::unique_ptr<TSS_QueryACLs> reply =
              TakeReply(*FIntf, FIntf->QueryAccessList(filter, ABatchSize, locator, event));
          // Taking the event over and dropping the temporary frees it at once; left registered,
          // one would pile up in the proxy for each page.
          TakeReply(*FIntf, event);  // not used
          Assert_SOAP(*FIntf, "");
          // Both flags are worked out before the state they depend on changes: MoveRecords empties
          // reply->Records, and the next assignment overwrites the old locator.
          const bool done = reply->Done || reply->Records.empty();
          const bool stuck = reply->RecordLocator == locator;
          locator = reply->RecordLocator;
          MoveRecords(reply->Records, *result);
          // Tested before the stuck case, so a last page that repeats its locator ends the query
          // without a warning.
          if (done) break;
          if (stuck) {
            Logger().Warn(
                "The security service answered an access-list page with the locator it was asked "
                "for; the query ends there.");
            break;
          }
          // Checked after the page is stored and found not to be the last. With a limit of 4, a
          // fourth page marked done still succeeds, while a fourth page that is not done raises
          // without a fifth request; the records collected so far are freed with the result.
          if (page >= MaxQueryPages)
            RaiseError("The security service's access lists did not end within %d pages.", {MaxQueryPages}, 0, llError);
        }
        return result;
      });
}

bool TSecurityServiceClient::CheckSessionRights(const std::string& AObjectGUID, const std::string& ASessionGUID,
                                                int32_t AAccessRights) {
  return WithContext("_pvx_SecurityServiceClient.TSecurityServiceClient.CheckSessionRights",
                     {{"AObjectGUID", AObjectGUID}, {"ASessionGUID", ASessionGUID}, {"AAccessRights", AAccessRights}},
                     [&] {
                       const bool result = FIntf->CheckSessionRights(AObjectGUID, ASessionGUID, AAccessRights);
                       Assert_SOAP(*FIntf, "");
                       return result;
                     });
}

std::unique_ptr<TSS_ACLCheckRightsResultList> TSecurityServiceClient::CheckSessionRightsList(
    const StringList& AObjectGUIDs, const std::string& ASessionGUID, int32_t AAccessRights, bool& ATotalResult) {
  // Cleared outside the call and set after the fault check, so a caller who catches the error
  // finds false, not a grant left over from earlier.
  ATotalResult = false;
  return WithContext("_pvx_SecurityServiceClient.TSecurityServiceClient.CheckSessionRightsList",
                     {{"ASessionGUID", ASessionGUID}, {"AAccessRights", AAccessRights}}, [&] {
                       bool total = false;
                       auto result = TakeReply(
                           *FIntf, FIntf->CheckSessionRightsList(AObjectGUIDs, ASessionGUID, AAccessRights, total));
                       Assert_SOAP(*FIntf, "");
                       ATotalResult = total;
                       return result;
                     });
}

}  // namespace quarn
