// The data library's registrations, which the product's start calls after the server
// library's and test programs call before they make data sources or handlers by name. In
// order:
//   SetDummyWebMethodObject     the answer class of "DummyWebMethod" (SystemConnectors.cpp)
//   InstallDatabaseFailureTexts the neutral texts of the engines' failures in error answers
//                               (zen_DataSourceConnection.cpp)
//   InstallDatabaseCatalogServices  the catalog's check of its default database and its
//                               default connector, which the catalog calls when it reads
//                               the package (SystemConnectorsIBO.cpp)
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
