#include "services/CloudFrontUrlSigner.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/SystemDigest.h"
#include "base/SystemExceptions.h"
#include "base/SystemUtilities.h"

namespace quarn {

namespace {

constexpr double cUnixDateDelta = 25569;

// The key texts read so far, by key file path.
std::mutex Guard;
std::map<std::string, std::string>& KeyTexts() {
  static std::map<std::string, std::string> texts;
  return texts;
}

bool IsKeyPairId(std::string_view AId) {
  if (AId.empty() || AId.size() > 128) return false;
  for (unsigned char c : AId)
    if (!std::isalnum(c)) return false;
  return true;
}

// The whole of a key file that only its owner may read.
std::string ReadKeyFile(const std::string& APath) {
  const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) RaiseError("Cannot open the content-delivery key file %s", {APath});
  struct TCloser {
    int fd;
    ~TCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) RaiseError("Cannot read the content-delivery key file %s", {APath});
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    RaiseError("The content-delivery key file %s may be read by others than its owner", {APath});
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) RaiseError("Cannot read the content-delivery key file %s", {APath});
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 1048576) RaiseError("The content-delivery key file %s is too large", {APath});
  }
  return text;
}

struct TPKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct TMDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// RSASSA-PKCS1-v1_5 with SHA-1 of AData under the PEM key.
std::string RSASHA1Sign(const std::string& APem, std::string_view AData) {
  std::unique_ptr<EVP_PKEY, TPKeyFree> key;
  {
    BIO* bio = BIO_new_mem_buf(APem.data(), static_cast<int>(APem.size()));
    if (!bio) RaiseError("Cannot parse the content-delivery key");
    key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free_all(bio);
  }
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) RaiseError("Cannot parse the content-delivery key");
  std::unique_ptr<EVP_MD_CTX, TMDCtxFree> ctx(EVP_MD_CTX_new());
  size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(AData.data()), AData.size()) != 1)
    RaiseError("Cannot sign with the content-delivery key");
  std::vector<unsigned char> sig(size);
  if (EVP_DigestSign(ctx.get(), sig.data(), &size, reinterpret_cast<const unsigned char*>(AData.data()),
                     AData.size()) != 1)
    RaiseError("Cannot sign with the content-delivery key");
  sig.resize(size);
  return std::string(sig.begin(), sig.end());
}

}  // namespace

uint32_t DateTimeToUnix(TDateTime ATime) {
  return static_cast<uint32_t>(static_cast<int64_t>(std::llround((ATime - cUnixDateDelta) * 86400.0)));
}

TCloudFrontUrlSigner::TCloudFrontUrlSigner(std::string APrivateFolder) : FPrivateFolder(std::move(APrivateFolder)) {
  if (FPrivateFolder.empty()) FPrivateFolder = GetPrivateFolder();
}

std::string TCloudFrontUrlSigner::GetPolicy(std::string_view AUrl, uint32_t ATime) {
  std::string policy = "{\"Statement\":[{\"Resource\":\"";
  policy.append(AUrl);
  policy.append("\",\"Condition\":{\"DateLessThan\":{\"AWS:EpochTime\":");
  policy.append(std::to_string(ATime));
  policy.append("}}}]}");
  return policy;
}

std::string TCloudFrontUrlSigner::EncodeSignature(std::string_view ABase64) {
  std::string out(ABase64);
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '=')
      c = '_';
    else if (c == '/')
      c = '~';
  }
  return out;
}

std::string TCloudFrontUrlSigner::GetPrivateKey(const std::string& AKeyPairId) {
  if (!IsKeyPairId(AKeyPairId)) RaiseError("Invalid content-delivery key-pair identifier");
  const std::string path = JoinPaths(FPrivateFolder, "pk-" + AKeyPairId + ".pem", "/");
  {
    std::lock_guard lock(Guard);
    const auto it = KeyTexts().find(path);
    if (it != KeyTexts().end()) return it->second;
  }
  std::string text = ReadKeyFile(path);
  std::lock_guard lock(Guard);
  return KeyTexts().emplace(path, std::move(text)).first->second;
}

std::string TCloudFrontUrlSigner::SignUrl(const std::string& AUrl, const std::string& AKey, uint32_t ATime) {
  const std::string policy = GetPolicy(AUrl, ATime);
  const std::string signature = RSASHA1Sign(GetPrivateKey(AKey), policy);
  return AUrl + "?Expires=" + std::to_string(ATime) + "&Signature=" + EncodeSignature(Base64Encode(signature)) +
         "&Key-Pair-Id=" + AKey;
}

std::string SignURL_CloudFront(const std::string& AURL, TDateTime ATime, const std::string& AKeyPairId) {
  TCloudFrontUrlSigner signer;
  return signer.SignUrl(AURL, AKeyPairId, DateTimeToUnix(ATime));
}

}  // namespace quarn
