// Linked into every unit-test program of a library folder: before the program's first test,
// the registrations of the libraries the program links, lowest first, as the product's start
// does (hosts/ProductStart.cpp). The build names them (QUARN_TEST_REGISTER_*).
#include "tests/support/LibraryRegistrations.h"

#include "base/BaseRegistration.h"
#if QUARN_TEST_REGISTER_SERVER
#include "server/ServerRegistration.h"
#endif
#if QUARN_TEST_REGISTER_DATA
#include "data/DataRegistration.h"
#endif
#if QUARN_TEST_REGISTER_DOMAIN
#include "domain/DomainRegistration.h"
#endif
#if QUARN_TEST_REGISTER_SERVICES
#include "services/ServicesRegistration.h"
#endif
#if QUARN_TEST_REGISTER_API
#include "api/WebMethodsRegistration.h"
#endif
#if QUARN_TEST_REGISTER_DOCUMENTS
#include "documents/DocumentsStart.h"
#endif

namespace quarn::test_support {
namespace {

::testing::Environment* const gLibraries = RegisterLibrariesEnvironment({
    &RegisterBaseClasses,
#if QUARN_TEST_REGISTER_SERVER
    &RegisterServerHandlers,
#endif
#if QUARN_TEST_REGISTER_DATA
    &RegisterDataConnectors,
#endif
#if QUARN_TEST_REGISTER_DOMAIN
    &RegisterDomainHandlers,
#endif
#if QUARN_TEST_REGISTER_SERVICES
    &RegisterServices,
#endif
#if QUARN_TEST_REGISTER_API
    &RegisterWebMethods,
#endif
#if QUARN_TEST_REGISTER_DOCUMENTS
    &RegisterDocumentControls,
#endif
});

}  // namespace
}  // namespace quarn::test_support
