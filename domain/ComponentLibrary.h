// The optional outside library service as the component rules call it (domain/Components.h):
// an item per released component revision, made and removed. The client lives with the
// other outside clients (services/LibraryService.h); the services library fills the factory
// hook here when it registers (RegisterServices), so that domain/ names no client.
//
//   ComponentLibraryFactoryHook = [](const std::string& AURL) { ... };   // once, at start
//   std::unique_ptr<TComponentLibrary> library = NewComponentLibrary(url);
//   library->CreateItem(request.SessionHandle(), revision.GUID);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/Hooks.h"

namespace quarn {

class TComponentLibrary {
 public:
  virtual ~TComponentLibrary() = default;
  // Each raises on a fault of the service as on a failed exchange.
  virtual void CreateItem(const std::string& SessionID, const std::string& RevisionID) = 0;
  virtual void RemoveItem(const std::string& SessionID, const std::string& RevisionID) = 0;
};

// A client that calls the service at AURL (already expanded). Filled by the services
// library's registration (RegisterServices: InstallLibraryServiceClient); empty: see below.
inline constinit THook<std::unique_ptr<TComponentLibrary>(const std::string& AURL)> ComponentLibraryFactoryHook;
// A client for AURL from the hook; raises "No library service client is installed." while
// the hook is empty.
std::unique_ptr<TComponentLibrary> NewComponentLibrary(const std::string& AURL);

}  // namespace quarn
