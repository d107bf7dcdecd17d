// The documents library's registrations, which the product's start calls once (after the
// lower libraries' ones) and test programs call before they look classes up by name.
//
// RegisterDocumentControls runs its units' functions in this order, which is part of the
// wiring (a control class registered twice is found by its first registration; a request
// kind's handler registered again replaces the earlier one):
//   RegisterFormServers               the form handlers, the template document maker, the
//                                     form renderer of clients without scripts
//   RegisterPageServer                the page handler
//   RegisterReportServer              the report handler and its template maker
//   RegisterStdButtons .. RegisterStdRepeater, RegisterCustomControl
//                                     the control library's classes in the control factory
//   RegisterWebDocumentUtilities      identifier converters, system colours, rich text
//   RegisterTemplateTypes             the set types templates write
//   InstallDocumentCatalogServices, InstallPdfCatalogServices, InstallDocumentTemplateService
//                                     the catalog's hooks of web documents and the PDF
//                                     writer (image bundles, the PDF character set,
//                                     templates and locales), filled before the package is
//                                     read
// A second call of RegisterDocumentControls does nothing.
//
// StartDocuments is the library's part of each start of the product (hosts/
// ProductStart.cpp), once the host has said where the catalog's root is: report templates
// are made as reports and PDF files of their own go under the root
// (InstallReportTemplateMaker), and documents follow the blob access check
// (InstallBlobDocumentAccessCheck).
#pragma once

namespace quarn {

void RegisterDocumentControls();
void StartDocuments();

// The units' own registrations, in the order above.
void RegisterFormServers();               // Forms.cpp
void RegisterPageServer();                // PageServer.cpp
void RegisterReportServer();              // Reports.cpp
void RegisterStdButtons();                // StdButtons.cpp
void RegisterStdCalendar();               // StdCalendar.cpp
void RegisterStdComposites();             // StdComposites.cpp
void RegisterStdContainers();             // StdContainers.cpp
void RegisterStdEdits();                  // StdEdits.cpp
void RegisterStdImages();                 // StdImages.cpp
void RegisterStdLists();                  // StdLists.cpp
void RegisterStdRepeater();               // StdRepeater.cpp
void RegisterCustomControl();             // SystemControlsSTD.cpp
void RegisterWebDocumentUtilities();      // WebDocumentUtils.cpp
void RegisterTemplateTypes();             // WebTemplates.cpp

}  // namespace quarn
