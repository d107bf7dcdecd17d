// The documents library fills the catalog's services when the product starts.
#include <gtest/gtest.h>

#include "documents/DocumentsStart.h"
#include "server/SystemCatalog.h"

namespace quarn {
namespace {

TEST(DocumentsStart, TheProductsStartFillsTheCatalogsDocumentServices) {
  SetCatalogServices({});
  ASSERT_FALSE(CatalogServices()->CreateImageBundle);
  ASSERT_FALSE(CatalogServices()->SetPDFTextCharSet);
  // What StartupProc runs before the package is read, after the libraries' registrations.
  RegisterDocumentControls();
  RunCatalogServicesInstallers();
  EXPECT_TRUE(CatalogServices()->CreateImageBundle);
  EXPECT_TRUE(CatalogServices()->SetPDFTextCharSet);
}

}  // namespace
}  // namespace quarn
