// The documents library's part in the product's start.
#include "documents/DocumentsStart.h"

#include <mutex>

#include "documents/PageServer.h"
#include "documents/PdfPage.h"
#include "documents/Reports.h"
#include "documents/WebDocumentUtils.h"
#include "documents/WebTemplates.h"

namespace quarn {

void RegisterDocumentControls() {
  static std::once_flag once;
  std::call_once(once, [] {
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
    // The catalog reaches web documents and the PDF writer through its services.
    InstallDocumentCatalogServices();
    InstallPdfCatalogServices();
    InstallDocumentTemplateService();
  });
}

void StartDocuments() {
  InstallReportTemplateMaker();
  InstallBlobDocumentAccessCheck();
}

}  // namespace quarn
