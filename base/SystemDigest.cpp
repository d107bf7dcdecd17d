/*
 * Wraps OpenSSL's digest, HMAC and random calls and implements Base64 by hand. The one-shot MD5
 * helpers run a TMD5Context through Update and Final, and the hex forms pass that result to
 * BytesToHex. OpenSSL failures become exceptions, whereas malformed Base64 is an ordinary false
 * result. Apart from the streaming context no state is kept between calls.
 */
#include "base/SystemDigest.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

#include "base/SystemExt.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// MD5.

TMD5Context::TMD5Context() : FContext(EVP_MD_CTX_new()) {
  if (!FContext) throw Exception("Cannot allocate a digest context");
  Init();
}

// The finished flag is copied along with the state, so a copy of a finished context refuses Update
// and Final just like its source.
TMD5Context::TMD5Context(const TMD5Context& Other) : FContext(EVP_MD_CTX_new()), FFinished(Other.FFinished) {
  if (!FContext || EVP_MD_CTX_copy_ex(FContext.get(), Other.FContext.get()) != 1)
    throw Exception("Cannot copy a digest context");
}

TMD5Context& TMD5Context::operator=(const TMD5Context& Other) {
  if (this != &Other) {
    // The copy is built first and then moved in, so if copying throws, this object keeps its old
    // state.
    TMD5Context copy(Other);
    *this = std::move(copy);
  }
  return *this;
}

TMD5Context::~TMD5Context() = default;

void TMD5Context::Init() {
  // A moved-from context has no OpenSSL object left. Init allocates a new one, which makes such a
  // context usable again; Update and Final raise until then.
  if (!FContext) FContext.reset(EVP_MD_CTX_new());
  if (!FContext || EVP_DigestInit_ex(FContext.get(), EVP_md5(), nullptr) != 1)
    throw Exception("Cannot start an MD5 digest");
  FFinished = false;
}

void TMD5Context::Update(const void* Data, size_t Size) {
  if (FFinished || !FContext) throw Exception("MD5 digest updated after it was finished");
  // An empty piece returns before Data is used, so a null pointer with size 0 is accepted. The
  // finished check comes first and still raises for it.
  if (Size == 0) return;
  if (EVP_DigestUpdate(FContext.get(), Data, Size) != 1) throw Exception("Cannot update an MD5 digest");
}

TMD5Digest TMD5Context::Final() {
  if (FFinished || !FContext) throw Exception("MD5 digest finished twice");
  TMD5Digest result{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(FContext.get(), result.data(), &length) != 1 || length != result.size())
    throw Exception("Cannot finish an MD5 digest");
  // Set only after the digest was produced; from here on Update and Final raise until Init clears
  // the flag.
  FFinished = true;
  return result;
}

TMD5Digest MD5Digest(std::string_view Data) {
  TMD5Context context;
  context.Update(Data);
  return context.Final();
}

std::string BytesToHex(std::span<const uint8_t> Bytes, bool UpperCase) {
  const char* digits = UpperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string result;
  result.reserve(Bytes.size() * 2);
  for (uint8_t b : Bytes) {
    // The high half of the byte comes first: 0x1F gives "1" and then "f".
    result.push_back(digits[b >> 4]);
    result.push_back(digits[b & 15]);
  }
  return result;
}

std::string MD5HexLower(std::string_view Data) { return BytesToHex(MD5Digest(Data), false); }
std::string MD5HexUpper(std::string_view Data) { return BytesToHex(MD5Digest(Data), true); }

// ---------------------------------------------------------------------------------------
// HMAC.

TSHA1Digest HMACSHA1(std::string_view Key, std::string_view Data) {
  // OpenSSL takes the key length as an int, so a longer key would be cut or turned negative by the
  // cast below.
  if (Key.size() > static_cast<size_t>(INT_MAX)) throw Exception("HMAC key too long");
  TSHA1Digest result{};
  unsigned int length = 0;
  // A null key pointer means "no key" to the library; an empty key must still be a key.
  static const unsigned char cEmpty = 0;
  const void* key = Key.empty() ? &cEmpty : static_cast<const void*>(Key.data());
  if (!HMAC(EVP_sha1(), key, static_cast<int>(Key.size()), reinterpret_cast<const unsigned char*>(Data.data()),
            Data.size(), result.data(), &length) ||
      length != result.size())
    throw Exception("Cannot compute an HMAC-SHA1");
  return result;
}

// ---------------------------------------------------------------------------------------
// Base64.

namespace {

constexpr char cBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the six-bit value of a character, or -1 outside the alphabet. "=" also gives -1, so the
// decoder must recognise padding by position before it asks here.
int Base64Value(char C) {
  if (C >= 'A' && C <= 'Z') return C - 'A';
  if (C >= 'a' && C <= 'z') return C - 'a' + 26;
  if (C >= '0' && C <= '9') return C - '0' + 52;
  if (C == '+') return 62;
  if (C == '/') return 63;
  return -1;
}

std::string Base64EncodeBytes(const uint8_t* Data, size_t Size) {
  std::string result;
  // Rounds up to whole groups of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  result.reserve((Size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= Size; i += 3) {
    // Three bytes form one 24-bit number that is read back as four six-bit indexes: "foo" is
    // 0x666F6F, giving 25, 38, 61, 47 and so "Zm9v".
    const uint32_t v = (uint32_t(Data[i]) << 16) | (uint32_t(Data[i + 1]) << 8) | Data[i + 2];
    result.push_back(cBase64Alphabet[(v >> 18) & 63]);
    result.push_back(cBase64Alphabet[(v >> 12) & 63]);
    result.push_back(cBase64Alphabet[(v >> 6) & 63]);
    result.push_back(cBase64Alphabet[v & 63]);
  }
  const size_t rest = Size - i;
  if (rest > 0) {
    // The missing bytes count as zero. A single "f" becomes 0x660000, whose first two indexes 25
    // and 32 give "Zg", followed by "==".
    uint32_t v = uint32_t(Data[i]) << 16;
    if (rest == 2) v |= uint32_t(Data[i + 1]) << 8;
    result.push_back(cBase64Alphabet[(v >> 18) & 63]);
    result.push_back(cBase64Alphabet[(v >> 12) & 63]);
    result.push_back(rest == 2 ? cBase64Alphabet[(v >> 6) & 63] : '=');
    result.push_back('=');
  }
  return result;
}

}  // namespace

std::string Base64Encode(std::string_view Data) {
  return Base64EncodeBytes(reinterpret_cast<const uint8_t*>(Data.data()), Data.size());
}

std::string Base64Encode(std::span<const uint8_t> Data) { return Base64EncodeBytes(Data.data(), Data.size()); }

bool Base64Decode(std::string_view Text, std::string& Out) {
  Out.clear();
  if (Text.size() % 4 != 0) return false;
  std::string result;
  result.reserve(Text.size() / 4 * 3);
  for (size_t i = 0; i < Text.size(); i += 4) {
    const bool last = i + 4 == Text.size();
    int padding = 0;
    if (last) {
      if (Text[i + 3] == '=') ++padding;
      // The third character counts as padding only if the fourth does. In "Zg=a" the "=" is
      // therefore looked up as data and refused.
      if (padding && Text[i + 2] == '=') ++padding;
    }
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      // Padded places add six zero bits, so the data bits stay at the same positions in v as in a
      // full group.
      if (k < 4 - padding) {
        d = Base64Value(Text[i + k]);
        if (d < 0) return false;
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // The bits a padded group leaves unused must be zero, so that each text has one form.
    if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)) return false;
    result.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (padding < 2) result.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (padding < 1) result.push_back(static_cast<char>(v & 0xFF));
  }
  // Out is filled only once the whole text is accepted, so a fault in a late group leaves no
  // partial result behind.
  Out = std::move(result);
  return true;
}

// ---------------------------------------------------------------------------------------
// Comparison and random bytes.

bool ConstantTimeEquals(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  // Two empty views may hold null pointers, which are not handed to the library.
  if (A.empty()) return true;
  return CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

void RandomBytes(void* Buffer, size_t Size) {
  auto* p = static_cast<unsigned char*>(Buffer);
  while (Size > 0) {
    // RAND_bytes takes an int count, so larger requests are served in pieces of at most INT_MAX
    // bytes.
    const int chunk = Size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(Size);
    if (RAND_bytes(p, chunk) != 1) throw Exception("The random generator failed");
    p += chunk;
    Size -= static_cast<size_t>(chunk);
  }
}

std::string RandomBytes(size_t Size) {
  std::string result(Size, '\0');
  RandomBytes(result.data(), Size);
  return result;
}

}  // namespace quarn
