// The S3 client of the file store: bucket listing, object upload, download, copy, move,
// delete, folder move and ACL change over the S3 REST interface, with requests signed by
// signature version 2 ("Authorization: AWS " access key ":" base64 HMAC-SHA1).
//
// Every operation answers with a TS3CallResult of its own (outcome, HTTP status of a failed
// answer, error text), so one client may serve many threads at once: nothing of a call is
// kept in the client. A request that gets no answer at all raises "Error calling %s %s"
// (the URL and the transport's error text). Each call uses an HTTP client of its own;
// bodies of uploads and downloads stream through files and are never held in memory.
//
// The endpoint is a setting (ServiceURL: scheme://host[:port], https by default);
// requests use path-style addressing, the bucket being the first path segment.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"

namespace quarn {

// The public endpoint used when none is configured.
inline constexpr std::string_view cS3DefaultServiceURL = "https://s3.amazonaws.com";

// The outcome of one S3 call: Success, or the HTTP status of the failed answer (0 when the
// failure had no HTTP status, as a checksum mismatch) and the error text (status text, CR
// LF and the answer body). A PUT's answer also gives the object's ETag.
struct TS3CallResult {
  bool Success = false;
  int32_t ErrorCode = 0;
  std::string ErrorMessage;
  std::string ETag;  // of a PUT's 2xx answer, without its quotes; empty when it had none
  explicit operator bool() const { return Success; }
};

// Whether an ETag is the MD5 digest of the object's bytes: 32 hexadecimal digits, as S3
// answers for an object stored in one piece. One stored in parts ("<digest>-<parts>") or
// encrypted with a key of the store's service has another text, which tells nothing of them.
bool IsPlainMD5ETag(std::string_view AETag);

// One listed object.
struct TS3ObjectInfo {
  std::string Key;
  TDateTime Date = 0;  // from "LastModified"
  int64_t Size = 0;
  std::string ETag;  // from "ETag", without its quotes
};

// One common prefix of a listing with a delimiter.
struct TS3FolderInfo {
  std::string Key;
};

using TS3ObjectList = std::vector<TS3ObjectInfo>;
using TS3FolderList = std::vector<TS3FolderInfo>;

class TS3ManagerAbstract : public TObject {
 public:
  TS3ManagerAbstract(std::string AccessKey, std::string SecretKey);
  ~TS3ManagerAbstract() override = default;
  virtual const char* ClassName() const { return "TS3ManagerAbstract"; }

  const std::string& AccessKey() const { return FAccessKey; }

  // Scheme and host (and port) of the endpoint, without a trailing "/".
  std::string ServiceURL{cS3DefaultServiceURL};
  // Milliseconds for connecting and for the longest stall of a transfer.
  int Timeout = 90000;

  virtual void ListAllBuckets(std::vector<std::string>& Buckets) = 0;
  virtual TS3CallResult CreateBucket(const std::string& BucketName) = 0;
  virtual TS3CallResult DeleteBucket(const std::string& BucketName) = 0;
  // Appends the objects (and, with Folders, the common prefixes under "/") whose keys begin
  // with PrefixName. MaxKeys 0 lists every key: truncated answers are followed page by page.
  // StartingFrom is accepted and not sent.
  virtual TS3CallResult ListBucket(const std::string& BucketName, TS3ObjectList& Objects, TS3FolderList* Folders,
                                   const std::string& PrefixName, const std::string& StartingFrom,
                                   int32_t MaxKeys) = 0;
  // Hands the objects whose keys begin with PrefixName to APage one answer at a time (at most
  // the 1000 keys S3 answers per call), in key order, following truncated answers as
  // ListBucket does; stops early when APage answers false. So a listing of any size needs
  // the memory of one page. This one lists everything first and hands it over as one page.
  virtual TS3CallResult ListBucketPages(const std::string& BucketName, const std::string& PrefixName,
                                        const std::function<bool(TS3ObjectList& APage)>& APage);
  // Stores the body (the file, or the whole stream) as the object of the key. Checksum, when
  // not empty, is the MD5 digest of the body (32 hexadecimal digits, either case): it is sent
  // as "Content-MD5", so that the store refuses a body that arrived otherwise (400
  // "BadDigest"), and an answer whose ETag is a plain digest (IsPlainMD5ETag) other than it
  // fails with "Checksum check error" (ErrorCode 0). The answer's ETag is in the result.
  virtual TS3CallResult PutObject(const std::string& BucketName, const std::string& KeyName,
                                  const std::string& FileName, const std::string& ACLOption,
                                  const std::string& Checksum) = 0;
  virtual TS3CallResult PutObject(const std::string& BucketName, const std::string& KeyName, TStream& AStream,
                                  const std::string& ACLOption, const std::string& CustomHTTPHeaders,
                                  const std::string& Checksum) = 0;
  virtual TS3CallResult GetObject(const std::string& BucketName, const std::string& KeyName,
                                  const std::string& FileName, const std::string& CustomHTTPHeaders,
                                  TStringList* MetaData) = 0;
  virtual TS3CallResult GetObject(const std::string& BucketName, const std::string& KeyName, TStream& AStream,
                                  const std::string& CustomHTTPHeaders, TStringList* MetaData) = 0;
  virtual TS3CallResult CopyObject(const std::string& SourceBucket, const std::string& SourceKey,
                                   const std::string& DestBucket, const std::string& DestKey,
                                   const std::string& CustomHTTPHeaders) = 0;
  virtual TS3CallResult MoveObject(const std::string& SourceBucket, const std::string& SourceKey,
                                   const std::string& DestBucket, const std::string& DestKey,
                                   const std::string& CustomHTTPHeaders) = 0;
  virtual TS3CallResult MoveFolder(const std::string& SourceBucket, const std::string& SourceKeyPrefix,
                                   const std::string& DestBucket, const std::string& DestKeyPrefix,
                                   const std::string& CustomHTTPHeaders) = 0;
  virtual TS3CallResult DeleteObject(const std::string& BucketName, const std::string& KeyName) = 0;
  virtual TS3CallResult PutObjectACL(const std::string& BucketName, const std::string& KeyName,
                                     const std::string& ACLOption, const std::string& CustomHTTPHeaders) = 0;

 protected:
  std::string FAccessKey;
  std::string FSecretKey;
};

class THTTPSend;

class TS3Manager : public TS3ManagerAbstract {
 public:
  using TS3ManagerAbstract::TS3ManagerAbstract;
  const char* ClassName() const override { return "TS3Manager"; }

  void ListAllBuckets(std::vector<std::string>& Buckets) override;
  TS3CallResult CreateBucket(const std::string& BucketName) override;
  TS3CallResult DeleteBucket(const std::string& BucketName) override;
  TS3CallResult ListBucket(const std::string& BucketName, TS3ObjectList& Objects, TS3FolderList* Folders,
                           const std::string& PrefixName, const std::string& StartingFrom, int32_t MaxKeys) override;
  TS3CallResult ListBucketPages(const std::string& BucketName, const std::string& PrefixName,
                                const std::function<bool(TS3ObjectList& APage)>& APage) override;
  TS3CallResult PutObject(const std::string& BucketName, const std::string& KeyName, const std::string& FileName,
                          const std::string& ACLOption, const std::string& Checksum) override;
  TS3CallResult PutObject(const std::string& BucketName, const std::string& KeyName, TStream& AStream,
                          const std::string& ACLOption, const std::string& CustomHTTPHeaders,
                          const std::string& Checksum) override;
  TS3CallResult GetObject(const std::string& BucketName, const std::string& KeyName, const std::string& FileName,
                          const std::string& CustomHTTPHeaders, TStringList* MetaData) override;
  TS3CallResult GetObject(const std::string& BucketName, const std::string& KeyName, TStream& AStream,
                          const std::string& CustomHTTPHeaders, TStringList* MetaData) override;
  TS3CallResult CopyObject(const std::string& SourceBucket, const std::string& SourceKey,
                           const std::string& DestBucket, const std::string& DestKey,
                           const std::string& CustomHTTPHeaders) override;
  TS3CallResult MoveObject(const std::string& SourceBucket, const std::string& SourceKey,
                           const std::string& DestBucket, const std::string& DestKey,
                           const std::string& CustomHTTPHeaders) override;
  TS3CallResult MoveFolder(const std::string& SourceBucket, const std::string& SourceKeyPrefix,
                           const std::string& DestBucket, const std::string& DestKeyPrefix,
                           const std::string& CustomHTTPHeaders) override;
  TS3CallResult DeleteObject(const std::string& BucketName, const std::string& KeyName) override;
  TS3CallResult PutObjectACL(const std::string& BucketName, const std::string& KeyName,
                             const std::string& ACLOption, const std::string& CustomHTTPHeaders) override;

  // The authorization line: "Authorization: AWS " + access key + ":" + base64 HMAC-SHA1 of
  // StringToSign(...) keyed with the secret key.
  std::string GetRESTAuthenticationHeader(std::string_view Verb, std::string_view ContentType,
                                          std::string_view DateString, std::string_view Resource,
                                          std::string_view CustomHTTPHeaders) const;
  // Verb, LF, the value of the custom header line "Content-MD5" (ignoring case; empty
  // without one), LF, content type, LF, date; then each custom header line beginning with
  // "x-amz-" (ignoring case) after a LF as written; then LF and the resource.
  static std::string StringToSign(std::string_view Verb, std::string_view ContentType, std::string_view DateString,
                                  std::string_view Resource, std::string_view CustomHTTPHeaders);
  // "/" + EncodeURL(bucket) + "/" + EncodeURL(key).
  static std::string ResourceOf(std::string_view BucketName, std::string_view KeyName);
  // The current UTC time as "ddd, d mmm yyyy hh:nn:ss +0000" with English names.
  static std::string NowRFC822Time();
  static std::string RFC822Time(std::time_t AUTC);

 protected:
  // Prepares Http for one request; answers the full request URL. ASubResource ("?acl") is
  // part of the signed resource and of the URL; AQuery (with its "?") only of the URL.
  std::string SetupHTTPRequest(const std::string& BucketName, const std::string& KeyName, THTTPSend& Http,
                               std::string_view Verb, std::string_view CustomHTTPHeaders, bool HasBody,
                               std::string_view AQuery = {}, std::string_view ASubResource = {}) const;
  static TS3CallResult SetResult(THTTPSend& Http);

 private:
  TS3CallResult ListPage(const std::string& BucketName, TS3ObjectList& Objects, TS3FolderList* Folders,
                         const std::string& PrefixName, const std::string& Marker, int32_t MaxKeys, bool& ATruncated,
                         std::string& ANextMarker);
  // The pages of a listing, each handed to APage (see ListBucket and ListBucketPages).
  TS3CallResult FollowPages(const std::string& BucketName, TS3FolderList* Folders, const std::string& PrefixName,
                            int32_t MaxKeys, const std::function<bool(TS3ObjectList& APage)>& APage);
};

// The client class the file store makes its clients with.
using TS3ManagerClass = std::unique_ptr<TS3ManagerAbstract> (*)(const std::string& AccessKey,
                                                                const std::string& SecretKey);
// Names TS3Manager; no setting changes it.
extern TS3ManagerClass S3ManagerClass;

}  // namespace quarn
