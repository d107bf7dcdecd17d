// The documents library's registration fills the hooks through which the lower libraries
// reach it.
#include <gtest/gtest.h>

#include "data/SystemConnectors.h"
#include "documents/DocumentsStart.h"
#include "server/SystemCatalog.h"

namespace quarn {
namespace {

TEST(DocumentsStart, TheLibrarysRegistrationFillsTheHooksOfTheLowerLibraries) {
  // The program's environment ran the registrations before this test, as the product's start
  // does before the package is read; a second call changes nothing.
  RegisterDocumentControls();
  EXPECT_TRUE(CatalogServices.CreateImageBundle);
  EXPECT_TRUE(CatalogServices.SetPDFTextCharSet);
  EXPECT_TRUE(CatalogServices.LoadDocumentTemplate);
  EXPECT_TRUE(CatalogServices.LoadLocale);
  EXPECT_TRUE(RichTextMakerHook);
}

}  // namespace
}  // namespace quarn
