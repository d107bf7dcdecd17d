#include "services/CloudFrontUrlSigner.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/SystemDigest.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

TEST(CloudFrontPolicy, CannedPolicyText) {
  EXPECT_EQ(TCloudFrontUrlSigner::GetPolicy("https://cdn.example/p/a_b.zip", 1797132465),
            "{\"Statement\":[{\"Resource\":\"https://cdn.example/p/a_b.zip\",\"Condition\":{\"DateLessThan\":"
            "{\"AWS:EpochTime\":1797132465}}}]}");
  EXPECT_EQ(TCloudFrontUrlSigner::EncodeSignature("ab+/c+d/=="), "ab-~c-d~__");
  EXPECT_EQ(DateTimeToUnix(25569), 0u);
  EXPECT_EQ(DateTimeToUnix(25569 + 1.5), 129600u);
}

// A fresh key pair: the private key as "pk-<id>.pem" (mode 0600) in a private folder of
// the test, the public key beside it for openssl to verify with.
class CloudFrontSigner : public ::testing::Test {
 protected:
  void SetUp() override {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    BIO* priv = BIO_new(BIO_s_mem());
    BIO* pub = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_PUBKEY(pub, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(priv, &data);
    std::filesystem::create_directories(FPrivate);
    test_support::WriteFile(FPrivate + "/pk-" + FId + ".pem", std::string(data, static_cast<size_t>(n)));
    ::chmod((FPrivate + "/pk-" + FId + ".pem").c_str(), 0600);
    n = BIO_get_mem_data(pub, &data);
    test_support::WriteFile(FDir / "pub.pem", std::string(data, static_cast<size_t>(n)));
    BIO_free_all(priv);
    BIO_free_all(pub);
    EVP_PKEY_free(key);
  }

  test_support::TempDir FDir{"quarn-cdnsign-"};
  std::string FPrivate = FDir / "Private";
  std::string FId = "APKATESTKEYPAIR00001";
};

TEST_F(CloudFrontSigner, SignatureVerifiesWithOpenssl) {
  QUARN_REQUIRE_REAL_PART(std::system("openssl version >/dev/null 2>&1") == 0) << "the openssl command is missing";
  TCloudFrontUrlSigner signer(FPrivate);
  // Several URLs, so that the signatures hold "+", "/" and "=" in their base64 forms.
  for (int i = 0; i < 8; ++i) {
    const std::string url = "https://cdn.example/prefix/ItemRevisions/E_" + std::to_string(i) + "/E.zip";
    const uint32_t expires = 1797132465 + static_cast<uint32_t>(i);
    const std::string signedUrl = signer.SignUrl(url, FId, expires);
    const std::string head = url + "?Expires=" + std::to_string(expires) + "&Signature=";
    ASSERT_TRUE(signedUrl.starts_with(head)) << signedUrl;
    const size_t idAt = signedUrl.find("&Key-Pair-Id=");
    ASSERT_NE(idAt, std::string::npos);
    EXPECT_EQ(signedUrl.substr(idAt), "&Key-Pair-Id=" + FId);
    std::string sig = signedUrl.substr(head.size(), idAt - head.size());
    EXPECT_EQ(sig.find_first_of("+/=%&"), std::string::npos) << sig;
    for (char& c : sig) c = c == '-' ? '+' : c == '_' ? '=' : c == '~' ? '/' : c;
    std::string raw;
    ASSERT_TRUE(Base64Decode(sig, raw));
    test_support::WriteFile(FDir / "sig.bin", raw);
    test_support::WriteFile(FDir / "policy.txt", TCloudFrontUrlSigner::GetPolicy(url, expires));
    const std::string cmd = "openssl dgst -sha1 -verify " + (FDir / "pub.pem") + " -signature " + (FDir / "sig.bin") +
                            " " + (FDir / "policy.txt") + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << signedUrl;
    // A policy with another expiry does not verify.
    test_support::WriteFile(FDir / "policy.txt", TCloudFrontUrlSigner::GetPolicy(url, expires + 1));
    EXPECT_NE(std::system(cmd.c_str()), 0);
  }
}

TEST_F(CloudFrontSigner, KeyFileMustBeOwnersAndPresent) {
  struct TCase {
    std::string Id;
    mode_t Mode;
    const char* Message;
  } cases[] = {
      {"MISSINGKEYPAIR", 0600, "Cannot open the content-delivery key file "},
      {"GROUPREADABLE", 0640, "may be read by others than its owner"},
      {"WORLDREADABLE", 0604, "may be read by others than its owner"},
      {"../Private/pk-X", 0600, "Invalid content-delivery key-pair identifier"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Id);
    const std::string file = FPrivate + "/pk-" + c.Id + ".pem";
    if (c.Id != "MISSINGKEYPAIR" && c.Id.find('/') == std::string::npos) {
      std::filesystem::copy_file(FPrivate + "/pk-" + FId + ".pem", file);
      ::chmod(file.c_str(), c.Mode);
    }
    TCloudFrontUrlSigner signer(FPrivate);
    const std::string msg = test_support::ThrownMessage([&] { signer.SignUrl("https://cdn.example/a", c.Id, 1); });
    EXPECT_NE(msg.find(c.Message), std::string::npos) << msg;
    EXPECT_EQ(msg.find("PRIVATE KEY"), std::string::npos);
  }
  // A key text that does not parse is an error, not an unsigned URL.
  test_support::WriteFile(FPrivate + "/pk-GARBLED.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ::chmod((FPrivate + "/pk-GARBLED.pem").c_str(), 0600);
  TCloudFrontUrlSigner signer(FPrivate);
  EXPECT_EQ(test_support::ThrownMessage([&] { signer.SignUrl("https://cdn.example/a", "GARBLED", 1); }),
            "Cannot parse the content-delivery key");
}

}  // namespace
}  // namespace quarn
