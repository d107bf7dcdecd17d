// The api library's registrations, which the product's start calls after the services
// library's and test programs call before they call web methods by name. In order:
//   RegisterLinqObjectsStub           the query model's unit "_SystemLinqObjects", which
//                                     publishes no operations (WebMethodsRegistration.cpp)
//   RegisterACLWebMethods             the ACL web methods (AccessControlMethods.cpp)
//   RegisterISClientMethods           the identity web methods (IdentityMethods.cpp)
//   RegisterAPIAdditionalWebMethods   the additional web methods (API_AdditionalWebMethods.cpp)
//   RegisterAPIWebMethods             the web methods of every object type (API_WebMethods.cpp)
//   InstallQuarnXAppFactory           the product's application object (QuarnXApp.cpp)
//   RegisterAdditionalCommands        the script commands of no request handler
//                                     (API_QuarnInitialization.cpp)
// A second call does nothing.
#pragma once

namespace quarn {

void RegisterWebMethods();

void RegisterLinqObjectsStub();

void InstallQuarnXAppFactory();

}  // namespace quarn
