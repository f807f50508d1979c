#include "base/crypto.h"

#include <random>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tl::crypto {

std::string Sha256Raw(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) len = 0;
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256Raw(data)); }

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (n <= static_cast<size_t>(INT32_MAX) && RAND_bytes(p, static_cast<int>(n)) == 1) return out;
  // OpenSSL could not seed itself; std::random_device reads the system source directly
  // (getrandom or /dev/urandom, RtlGenRandom on Windows), never a seeded generator.
  std::random_device dev;
  for (size_t i = 0; i < n;) {
    unsigned int v = dev();
    for (size_t k = 0; k < sizeof v && i < n; ++k, ++i) p[i] = static_cast<unsigned char>(v >> (8 * k));
  }
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace tl::crypto
