// The documents library's registrations, which the product's start calls once (after the
// lower libraries' ones) and test programs call before they look classes up by name.
//
// RegisterDocumentControls runs its units' functions in this order, which is part of the
// wiring (a control class registered twice is found by its first registration; a request
// kind's handler registered again replaces the earlier one):
//   RegisterDocumentsCatalogServices  the catalog reaches web documents and the PDF writer
//                                     through its services, filled before the package is read
//   RegisterFormServers               the form handlers, the template document maker, the
//                                     form renderer of clients without scripts
//   RegisterPageServer                the page handler
//   RegisterReportServer              the report handler and its template maker
//   RegisterStdButtons .. RegisterStdRepeater, RegisterCustomControl
//                                     the control library's classes in the control factory
//   RegisterWebDocumentUtilities      identifier converters, system colours, rich text
//   RegisterTemplateTypes             the set types templates write, the template hook
// A second call of RegisterDocumentControls does nothing.
#pragma once

namespace quarn {

void RegisterDocumentControls();

// The units' own registrations, in the order above.
void RegisterDocumentsCatalogServices();  // DocumentsStart.cpp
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
