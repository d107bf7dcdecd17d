// Multipart form bodies as a browser sends them, for the tests of their readers.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quarn::test_support {

// One part of a form: a field, or a file when WithFileName (its content-disposition names
// FileName, which may be empty).
struct TPart {
  TPart(std::string AName, std::string ABody) : Name(std::move(AName)), Body(std::move(ABody)) {}
  TPart(std::string AName, std::string ABody, std::string AFileName, bool AWithFileName)
      : Name(std::move(AName)), Body(std::move(ABody)), FileName(std::move(AFileName)), WithFileName(AWithFileName) {}
  std::string Name;
  std::string Body;
  std::string FileName;  // the content-disposition filename, with WithFileName
  bool WithFileName = false;
};

// The body of AParts between boundaries ABoundary, with the closing boundary.
inline std::string Multipart(const std::string& ABoundary, const std::vector<TPart>& AParts) {
  std::string body;
  for (const TPart& p : AParts) {
    body += "--" + ABoundary + "\r\nContent-Disposition: form-data; name=\"" + p.Name + "\"";
    if (p.WithFileName) body += "; filename=\"" + p.FileName + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.Body + "\r\n";
  }
  body += "--" + ABoundary + "--\r\n";
  return body;
}

}  // namespace quarn::test_support
