// The documents library's part in the product's start.
#include "documents/DocumentsStart.h"

#include <mutex>

#include "documents/PdfPage.h"
#include "documents/WebDocumentUtils.h"
#include "server/SystemCatalog.h"

namespace quarn {
namespace {

void InstallDocumentsCatalogServices() {
  InstallDocumentCatalogServices();
  InstallPdfCatalogServices();
}

}  // namespace

void RegisterDocumentsCatalogServices() { RegisterCatalogServicesInstaller(&InstallDocumentsCatalogServices); }

void RegisterDocumentControls() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDocumentsCatalogServices();
    RegisterFormServers();
    RegisterPageServer();
    RegisterReportServer();
    RegisterStdButtons();
    RegisterStdCalendar();
    RegisterStdComposites();
    RegisterStdContainers();
    RegisterStdEdits();
    RegisterStdImages();
    RegisterStdLists();
    RegisterStdRepeater();
    RegisterCustomControl();
    RegisterWebDocumentUtilities();
    RegisterTemplateTypes();
  });
}

}  // namespace quarn
