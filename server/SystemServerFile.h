// The handler of the request kind "file": a file below the catalog's root directory, sent
// from disk in blocks with the content type of its extension.
//
// The root directory also holds what must never leave the server: the package and the
// ini files, the store's database and its blob folders, the logs, the cache and the
// private folder. So a file is served only when it is public (IsPublicRootFile): its name,
// decoded and normalised, stays inside the root (links resolved), points into no private,
// hidden or system folder ("_<application name>..." and the like), nor into the data, log
// or blob folders, and its extension has a MIME type in the catalog. Every other name is
// answered as missing (404).
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "server/SystemServer.h"

namespace quarn {

// The full path of the public file that a normalised request name
// (THttpRequest::NormalizedResourceName) stands for under the catalog's root directory
// `ARoot`, or "" when there is none (see the unit's comment).
std::string PublicRootFile(const TCatalog& ACatalog, const std::string& ARoot, std::string_view ANormalizedName);
bool IsPublicRootFile(const TCatalog& ACatalog, const std::string& ARoot, std::string_view ANormalizedName);

class THTTPFileServer : public THttpServer {
 public:
  THTTPFileServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName = "THTTPFileServer");

  // Raises "File not found!" for a file that is missing or not public; otherwise hands
  // the file to the response with the content type of its extension.
  void Execute() override;
  // Status 404 with an empty body that no one caches.
  void HandleException(const std::exception& E) override;
};

}  // namespace quarn
