// The documents library's part in the product's start: the catalog reaches web documents
// and the PDF writer through its services, which are filled before the package is read.
#include "documents/PdfPage.h"
#include "documents/WebDocumentUtils.h"
#include "server/SystemCatalog.h"

namespace quarn {
namespace {

void InstallDocumentsCatalogServices() {
  InstallDocumentCatalogServices();
  InstallPdfCatalogServices();
}

[[maybe_unused]] const bool gRegistered = [] {
  RegisterCatalogServicesInstaller(&InstallDocumentsCatalogServices);
  return true;
}();

}  // namespace
}  // namespace quarn
