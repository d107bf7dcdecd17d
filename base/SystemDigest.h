// Digests, message authentication, Base64 and random bytes over OpenSSL's crypto library.
// Nothing here logs its input: keys, secrets and signed texts stay with the caller.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quarn {

using TMD5Digest = std::array<uint8_t, 16>;
using TSHA1Digest = std::array<uint8_t, 20>;

// A streaming MD5: Init, any number of Update calls, then Final. Init may be called again to
// start over; Final without a new Init raises. A context can be copied mid-stream (the copy
// continues from the same state).
class TMD5Context {
 public:
  TMD5Context();  // already initialised
  TMD5Context(const TMD5Context& Other);
  TMD5Context& operator=(const TMD5Context& Other);
  TMD5Context(TMD5Context&&) noexcept = default;
  TMD5Context& operator=(TMD5Context&&) noexcept = default;
  ~TMD5Context();

  void Init();
  void Update(const void* Data, size_t Size);
  void Update(std::string_view Data) { Update(Data.data(), Data.size()); }
  TMD5Digest Final();

 private:
  struct TFree {
    void operator()(EVP_MD_CTX* C) const { EVP_MD_CTX_free(C); }
  };
  std::unique_ptr<EVP_MD_CTX, TFree> FContext;
  bool FFinished = false;
};

TMD5Digest MD5Digest(std::string_view Data);

// Two hex digits per byte, lower-case (a-f) or upper-case (A-F).
std::string BytesToHex(std::span<const uint8_t> Bytes, bool UpperCase = false);
template <size_t N>
std::string BytesToHex(const std::array<uint8_t, N>& Bytes, bool UpperCase = false) {
  return BytesToHex(std::span<const uint8_t>(Bytes.data(), N), UpperCase);
}

std::string MD5HexLower(std::string_view Data);
std::string MD5HexUpper(std::string_view Data);

// HMAC with SHA-1 (20 bytes) of Data under Key; keys of any length.
TSHA1Digest HMACSHA1(std::string_view Key, std::string_view Data);

// Base64 with the standard alphabet ("+" and "/") and "=" padding. Decoding is strict: the
// length is a multiple of four, padding only at the end (at most two), no white space, no
// other characters, and the unused bits of the last character are zero. Base64Decode answers
// false (and leaves Out empty) on any such fault.
std::string Base64Encode(std::string_view Data);
std::string Base64Encode(std::span<const uint8_t> Data);
bool Base64Decode(std::string_view Text, std::string& Out);

// Equal length and equal bytes; the time taken depends on the length only, not on where the
// first difference is.
bool ConstantTimeEquals(std::string_view A, std::string_view B);

// Bytes from the system's cryptographically secure generator; raises when it fails.
void RandomBytes(void* Buffer, size_t Size);
std::string RandomBytes(size_t Size);

}  // namespace quarn
