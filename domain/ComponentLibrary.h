// The optional outside library service as the component rules call it (domain/Components.h):
// an item per released component revision, made and removed. The client lives with the
// other outside clients (services/LibraryService.h); the services library installs its
// factory here when it registers (RegisterServices), so that domain/ names no client.
//
//   SetComponentLibraryFactory([](const std::string& AURL) { ... });   // once, at start
//   std::unique_ptr<TComponentLibrary> library = NewComponentLibrary(url);
//   library->CreateItem(request.SessionHandle(), revision.GUID);
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quarn {

class TComponentLibrary {
 public:
  virtual ~TComponentLibrary() = default;
  // Each raises on a fault of the service as on a failed exchange.
  virtual void CreateItem(const std::string& SessionID, const std::string& RevisionID) = 0;
  virtual void RemoveItem(const std::string& SessionID, const std::string& RevisionID) = 0;
};

// A client that calls the service at AURL (already expanded).
using TComponentLibraryFactory = std::function<std::unique_ptr<TComponentLibrary>(const std::string& AURL)>;

// Installs the factory (the last one installed is used).
void SetComponentLibraryFactory(TComponentLibraryFactory AFactory);
// A client for AURL from the installed factory; raises "No library service client is
// installed." when none is.
std::unique_ptr<TComponentLibrary> NewComponentLibrary(const std::string& AURL);

}  // namespace quarn
