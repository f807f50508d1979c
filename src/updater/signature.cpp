// The manifest's Ed25519 signature. The keys are a build setting (TL_UPDATE_PUBLIC_KEYS), so
// whoever controls the server, its name or the transport still cannot make clients install a
// build the release key did not sign.
#include <openssl/evp.h>

#include "base/strings.h"
#include "updater/updater.h"

#ifndef TL_UPDATE_PUBLIC_KEYS
#define TL_UPDATE_PUBLIC_KEYS ""
#endif

namespace tl::updater {
namespace {

std::optional<std::string> base64Decode(std::string_view text) {
  std::string in;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    in.push_back(c);
  }
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (in.ends_with("==")) pad = 2;
  else if (in.ends_with("=")) pad = 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

bool verifyOne(std::string_view msg, std::string_view sig, const std::string& key) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

std::vector<std::string> parsePublicKeys(std::string_view setting) {
  std::vector<std::string> keys;
  for (std::string_view part : str::Split(setting, ";")) {
    std::string_view hex = str::TrimSpace(part);
    if (hex.size() != 64) continue;
    std::string raw;
    bool ok = true;
    for (size_t i = 0; i < 64 && ok; i += 2) {
      int hi = str::HexDigitValue(hex[i]), lo = str::HexDigitValue(hex[i + 1]);
      ok = hi >= 0 && lo >= 0;
      raw.push_back(static_cast<char>(hi * 16 + lo));
    }
    if (ok) keys.push_back(raw);
  }
  return keys;
}

std::vector<std::string>& UpdatePublicKeys() {
  static std::vector<std::string> keys = parsePublicKeys(TL_UPDATE_PUBLIC_KEYS);
  return keys;
}

bool verifyManifestSignature(std::string_view manifest, std::string_view signatureText,
                             const std::vector<std::string>& keys) {
  auto sig = base64Decode(str::TrimSpace(signatureText));
  if (!sig || sig->size() != 64) return false;
  for (const auto& k : keys) {
    if (verifyOne(manifest, *sig, k)) return true;
  }
  return false;
}

}  // namespace tl::updater
