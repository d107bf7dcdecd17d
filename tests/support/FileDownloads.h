// Signed local downloads in-process: a URL as the local file store hands it out is requested
// through the download handler, with its path decoded once as a host decodes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "domain/FileServer.h"
#include "tests/support/FakeHttpHost.h"

namespace quarn::test_support {

// The path a host hands over: percent escapes of the URL's path decoded once.
inline std::string HostDecodedPath(std::string_view APath) {
  std::string out;
  for (size_t i = 0; i < APath.size(); ++i) {
    if (APath[i] == '%' && i + 2 < APath.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(APath.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(APath[i]);
    }
  }
  return out;
}

struct TDownload {
  int32_t Status = 0;
  std::string Body;
  std::string ContentType;
};

// Requests AURL, which starts with ADomain ("http://host:port"), through the download
// handler; the answer.
inline TDownload FetchSignedDownload(const std::string& AURL, const std::string& ADomain) {
  const size_t q = AURL.find('?');
  TRecordingAdapter adapter;
  adapter.URLText = HostDecodedPath(AURL.substr(ADomain.size(), q - ADomain.size()));
  adapter.QueryText = q == std::string::npos ? "" : AURL.substr(q + 1);
  adapter.Vars["HTTP_HOST"] = ADomain.substr(ADomain.find("//") + 2);
  adapter.Vars["REMOTE_ADDR"] = "127.0.0.1";
  THandlerRun run(adapter);
  if (!TFileSystemStorageServer::IsFileSystemRequest(run.Request)) return {0, "not a download URL", ""};
  run.Server = std::make_unique<TFileSystemStorageServer>(run.Request, run.Response);
  run.ProcessAndCompose();
  return {adapter.Status, adapter.Sent, run.Response.ContentType};
}

}  // namespace quarn::test_support
