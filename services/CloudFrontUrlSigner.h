// Signed URLs of the content-delivery network in front of the S3 bucket: an RSA-SHA1
// signature (RSASSA-PKCS1-v1_5) over a canned policy that names the URL and its expiry.
//
// The key of a key pair lives in the application's private folder as "pk-<id>.pem" (PEM,
// the unencrypted private key). The file is refused when group or others may read it, and
// a missing, unreadable or unparsable key raises an error: a URL is never handed out
// unsigned. The key text is read once per key pair and kept for the process's life; a read
// that failed is tried again on the next signing. Nothing here logs the key or a signature.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Classes.h"

namespace quarn {

// The signed form of AURL, valid until ATime (UTC), for the key pair AKeyPairId (its key
// file lies in the private folder): AURL + "?Expires=" + expiry + "&Signature=" +
// signature + "&Key-Pair-Id=" + AKeyPairId.
std::string SignURL_CloudFront(const std::string& AURL, TDateTime ATime, const std::string& AKeyPairId);

// Whole Unix seconds of a UTC date-time: (ATime - 25569) * 86400, rounded.
uint32_t DateTimeToUnix(TDateTime ATime);

class TCloudFrontUrlSigner : public TObject {
 public:
  // The key files are looked for in APrivateFolder (the application's private folder when
  // empty).
  explicit TCloudFrontUrlSigner(std::string APrivateFolder = {});

  // {"Statement":[{"Resource":"<url>","Condition":{"DateLessThan":{"AWS:EpochTime":<t>}}}]}
  static std::string GetPolicy(std::string_view AUrl, uint32_t ATime);
  // Standard base64 with "+" "=" "/" written as "-" "_" "~".
  static std::string EncodeSignature(std::string_view ABase64);
  std::string SignUrl(const std::string& AUrl, const std::string& AKey, uint32_t ATime);
  // The PEM text of the key pair's key file; raises when it is missing, unreadable,
  // readable by group or others, or the identifier is not letters and digits.
  std::string GetPrivateKey(const std::string& AKeyPairId);

 private:
  std::string FPrivateFolder;
};

}  // namespace quarn
