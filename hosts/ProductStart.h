// The product's start: the one place that names every library. Its two phases:
//   1. RegisterProduct: each library's one registration function in the libraries' order,
//      then the host adapter's. Each registers its classes, handlers and web methods (the
//      order is part of the wiring: each registry says where it is declared what a second
//      registration of a name does, and each library's registration header lists its own
//      units in their order) and fills, by assignment, every hook of a lower library that it
//      serves and that the code alone decides. Once per process.
//   2. StartApplication (after the documents' StartDocuments): the catalog reads the package
//      and the application object starts; its start fills the hooks that the settings
//      decide (the outside-services library's StartQuarnServices), and its stop empties
//      them. Each start.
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

// RegisterProduct; the connection pool's sweeper; StartDocuments; then StartApplication
// (server/SystemServerEntry.h). Raises what the start raises.
void StartProduct();

// StopApplication, then the database attachments that pooled connections still hold are
// let go. Raises what the stop raises.
void StopProduct();

}  // namespace quarn
