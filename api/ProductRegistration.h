// The product's wiring: every library's registrations, lowest library first. StartupProc
// calls it before anything else, so that the handlers, classes, web methods and controls are
// in their registries before the catalog is read.
//
// It is defined by the product's start file, hosts/ProductRegistration.cpp, the one place
// that names every library (this library cannot name the document library above it). Test
// programs that start the application in-process link that file too (the target
// quarn_product). A second call does nothing.
#pragma once

namespace quarn {

void RegisterProduct();

}  // namespace quarn
