// The services library's registrations, which the product's start calls after the domain
// library's and test programs call before they need the services' kinds, classes or
// clients. In order:
//   RegisterIDSClientAccessControl   the access control "IDSClient" (AccessControlNewIDS.cpp)
//   S3 file storage                  the file-storage kind "S3" (FileStorage_S3.cpp)
//   InstallLibraryServiceClient      the library service's client in the component rules'
//                                    hook (LibraryService.cpp)
//   RegisterSettingsServiceTypes     the settings service's records (SettingsService.cpp)
//   RegisterLoginCookies             the login cookies' hooks (pvx_ISLoginCookies.cpp)
//   InstallISRemoteClient            the remote identity client (pvx_ISRemoteClient.cpp)
//   RegisterIdentityServiceRecords   the identity service's records
//                                    (pvx_IdentityManagerService.cpp)
//   RegisterSearchConditionClasses   the search conditions (pvx_SearchClient.cpp)
//   RegisterSearchServiceRecords     the search service's records (pvx_SearchService.cpp)
// A second call does nothing.
#pragma once

namespace quarn {

void RegisterServices();

}  // namespace quarn
