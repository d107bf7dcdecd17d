#include "services/ServiceURLTemplate.h"

#include <utility>

#include "server/SystemCatalog.h"
#include "server/SystemXApp.h"

namespace quarn {

void TServiceURLTemplate::Set(const std::string& AURL) {
  if (!AURL.empty()) Store(AURL);
}

void TServiceURLTemplate::Store(std::string AText) {
  std::lock_guard lock(FLock);
  FText = std::move(AText);
}

std::string TServiceURLTemplate::Text() const {
  std::lock_guard lock(FLock);
  return FText;
}

std::string TServiceURLTemplate::Resolved() const {
  const std::string text = Text();
  if (text.empty()) return {};
  // Without a website domain the built-in template's host is the bare service name: no
  // service anyone set up.
  if (text == FBuiltIn && Catalog().WebsiteDomainName.empty()) return {};
  return XApp().ResolveURL(text);
}

}  // namespace quarn
