/*
 * Decides whether a request name may be served from the root directory, and sends the file when it
 * may. PublicRootFile does the deciding: it tests the name segment by segment, then against the
 * catalog's blob folders and MIME types, and looks the file up last. An empty result stands for
 * every kind of refusal. Execute turns that into an exception, which HandleException answers with
 * a 404, so a refused name and a missing file look the same to the client.
 */
#include "server/SystemServerFile.h"

#include <vector>

#include "base/SafePaths.h"
#include "server/SystemServerResource.h"
#include "server/SystemXApp.h"

namespace quarn {

namespace {

// The parts are views into AName, which must outlive them. Empty parts are dropped: "a//b/" gives
// "a" and "b", so front() and back() are valid on each part.
std::vector<std::string_view> Segments(std::string_view AName) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start < AName.size()) {
    size_t end = AName.find('/', start);
    if (end == std::string_view::npos) end = AName.size();
    if (end > start) parts.push_back(AName.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Whether `AName` lies in the folder `AFolder` (both relative to the root, "/" or "\"
// between folders, letters in any case).
bool InFolder(std::string_view AName, std::string AFolder) {
  // Blob paths may be written with "\" while request names use "/", so the separators are made
  // equal before the two are compared.
  for (char& c : AFolder)
    if (c == '\\') c = '/';
  const std::string folder = NormalizeResourceName(AFolder);
  if (folder.empty()) return false;
  // The character after the folder name must be a slash: with the folder "Blobs/Docs",
  // "Blobs/Docs2/x.pdf" has '2' at index 10 and is not inside. The length test comes first so that
  // this index exists.
  return AName.size() > folder.size() && AName[folder.size()] == '/' && StartsText(AName, folder);
}

}  // namespace

std::string PublicRootFile(const TCatalog& ACatalog, const std::string& ARoot, std::string_view ANormalizedName) {
  if (ANormalizedName.empty() || IsPrivateResourceName(ANormalizedName)) return {};
  const std::vector<std::string_view> parts = Segments(ANormalizedName);
  if (parts.empty()) return {};
  for (std::string_view part : parts) {
    // Hidden files and the system's own folders ("_QuarnResources", "_QuarnCache", ...).
    if (part.front() == '.' || part.front() == '_') return {};
    // A prefix test on each segment, so "PrivateNotes" is refused too, at whatever depth it
    // stands.
    if (StartsText(part, "Private")) return {};
  }
  // The store, the logs.
  if (SameText(parts.front(), "Data") || SameText(parts.front(), "Log") || SameText(parts.front(), "Logs")) return {};
  // Blob folders are read through the blob handler, which asks for access.
  for (const auto& table : ACatalog.TableDataList)
    for (const auto& field : table->Fields)
      if (!field->BlobIsEmbedded && !field->BlobPath.empty() && InFolder(ANormalizedName, field->BlobPath)) return {};
  // The extension comes with its dot: "manual.pdf" gives ".pdf", then "pdf" for the lookup. Fewer
  // than two characters means no extension or a lone dot.
  std::string ext = ExtractFileExt(parts.back());
  if (ext.size() < 2) return {};
  ext.erase(0, 1);
  // The package, ini files, databases and the like have no MIME type.
  if (ACatalog.GetMIMEType(ext).empty()) return {};
  return ResolveFileInFolder(ARoot, ANormalizedName);
}

bool IsPublicRootFile(const TCatalog& ACatalog, const std::string& ARoot, std::string_view ANormalizedName) {
  return !PublicRootFile(ACatalog, ARoot, ANormalizedName).empty();
}

THTTPFileServer::THTTPFileServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName)
    : THttpServer(ARequest, AResponse, AClassName) {}

void THTTPFileServer::Execute() {
  const TCatalog& catalog = Catalog();
  const std::string fileName =
      Request->IsPrivateResource()
          ? std::string()
          : PublicRootFile(catalog, catalog.RootDirectory(), Request->NormalizedResourceName());
  if (fileName.empty()) throw Exception("File not found!");
  Response->SetFileToTransmit(fileName);
  // Taken from the resolved path, so the content type follows the file that is really sent.
  std::string ext = ExtractFileExt(fileName);
  if (!ext.empty()) ext.erase(0, 1);
  Response->ContentType = catalog.GetMIMEType(ext);
}

// Whatever was raised gets the same answer. Execute may already have handed over a file when it
// fails, so the file and its date header are withdrawn along with the body.
void THTTPFileServer::HandleException(const std::exception& E) {
  Response->Clear();
  Response->ResetTransmitFile();
  Response->RemoveHeader("Last-Modified");
  Response->AddHeader("Cache-Control", "no-store");
  Response->SetStatusCode(404);
}

void RegisterFileHandler() {
  RegisterHttpServerClass(rkFile, &CreateHttpServer<THTTPFileServer>);
}

}  // namespace quarn
