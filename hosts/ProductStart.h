// The product's start: the one place that names every library. It makes each library's
// registrations in the libraries' order (the order is part of the wiring: each registry says
// where it is declared what a second registration of a name does, and each library's
// registration header lists its own units in their order), then the host adapter's, fills the hooks through which the lower
// libraries reach the upper ones, and starts the application.
//
// The exported entry points (hosts/Quarn.cpp) call StartProduct and StopProduct; the test
// programs that start the application in-process call RegisterProduct in their main, before
// any test puts its own application factory or handlers in place, and StartupProc when they
// start it.
#pragma once

namespace quarn {

// Every library's registrations, lowest first, and the Apache adapter's (only inside the
// web server). Once per process: a second call does nothing.
void RegisterProduct();

// RegisterProduct; the database layer's catalog hooks and its answer texts; the catalog
// services of the libraries above the catalog; then StartApplication (server/
// SystemServerEntry.h). Raises what the start raises.
void StartProduct();

// StopApplication, then the database attachments that pooled connections still hold are
// let go. Raises what the stop raises.
void StopProduct();

}  // namespace quarn
