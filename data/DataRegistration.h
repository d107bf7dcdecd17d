// The data library's registrations, which the product's start calls after the server
// library's and test programs call before they make data sources or handlers by name. In
// order:
//   SetDummyWebMethodObject     the answer class of "DummyWebMethod" (SystemConnectors.cpp)
//   RegisterLinqObjects         the query classes (SystemLinqObjects.cpp; their web-method
//                               unit is published by the api library)
//   RegisterBlobHandler         the blob handler (SystemServerBlob.cpp)
//   RegisterUploadHandlers      the upload handlers (SystemServerFileUpload.cpp)
// The database engines are in their registry from its first use (zen_DataSource.cpp).
// A second call does nothing.
#pragma once

namespace quarn {

void RegisterDataConnectors();

void SetDummyWebMethodObject();
void RegisterLinqObjects();
void RegisterBlobHandler();
void RegisterUploadHandlers();

}  // namespace quarn
