/*
 * Makes and uses Ed25519 keys through OpenSSL, and publishes a release download area on a fake
 * HTTP server. The serving methods register handlers that capture their own copy of the reply and
 * a shared hold on the counters, so they never touch the ReleaseServer object itself. Handlers add
 * to the counters and the query methods read them under one mutex, so the two sides may run on
 * different threads.
 */
#include "testutil/release_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

#include "base/crypto.h"

namespace tl::testutil {
namespace {

EVP_PKEY* pkey(const std::shared_ptr<void>& k) { return static_cast<EVP_PKEY*>(k.get()); }

// Takes ownership of k and throws on null. The deleter is given here because the pointer is stored
// as void; copies of an Ed25519Key share the one key, and the last to go frees it.
std::shared_ptr<void> own(EVP_PKEY* k) {
  if (!k) throw std::runtime_error("ed25519 key");
  return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

std::string base64(std::string_view in) {
  // Base64 makes 4 characters of each started group of 3 bytes, and EVP_EncodeBlock also writes a
  // terminating null. A 64-byte signature needs 4 * 22 + 1 = 89 bytes here, and the resize below
  // leaves the 88 characters.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Ed25519Key::Ed25519Key() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // The first failing step stops the chain and leaves k null; the context is still freed, and own
  // then throws.
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &k) != 1) k = nullptr;
  EVP_PKEY_CTX_free(ctx);
  key_ = own(k);
}

Ed25519Key Ed25519Key::FromPEMFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("open " + path);
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  Ed25519Key out;
  // The default constructor has already generated a key; this assignment releases it in favour of
  // the one read.
  out.key_ = own(k);
  return out;
}

std::string Ed25519Key::PublicRaw() const {
  std::string raw(32, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written.
  size_t n = raw.size();
  EVP_PKEY_get_raw_public_key(pkey(key_), reinterpret_cast<unsigned char*>(raw.data()), &n);
  raw.resize(n);
  return raw;
}

std::string Ed25519Key::PublicHex() const { return crypto::HexEncode(PublicRaw()); }

std::string Ed25519Key::SignBase64(std::string_view data) const {
  std::string sig(64, '\0');
  size_t n = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named, and OpenSSL signs with it only in one
  // call over the whole message.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey(key_)) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("ed25519 sign");
  return base64(sig);
}

ReleaseServer::ReleaseServer(FakeServer& server) : server_(server) {}

// Takes the lock itself, so a caller must not already hold mu, which is not recursive.
void ReleaseServer::Counts::count(const std::string& path, size_t n) {
  std::lock_guard lock(mu);
  ++requests[path];
  bytes[path] += static_cast<int64_t>(n);
}

void ReleaseServer::ServeFile(const std::string& path, const std::string& bytes, bool chunked) {
  server_.Handle("GET", path, [counts = counts_, path, bytes, chunked](const RecordedRequest&) {
    // Counted before the reply is handed over and at full body size, however much of it the client
    // then reads.
    counts->count(path, bytes.size());
    Reply r;
    r.Body = bytes;
    r.ContentType = "application/octet-stream";
    r.Chunked = chunked;
    return r;
  });
}

// The signature is made over the very bytes served, so raw must not be reformatted between the two
// calls.
void ReleaseServer::PublishManifest(const std::string& raw, const Ed25519Key* key) {
  ServeFile("/downloads/manifest.json", raw);
  if (key) {
    PublishSignature(key->SignBase64(raw));
  } else {
    server_.Handle("GET", "/downloads/manifest.json.sig", [counts = counts_](const RecordedRequest&) {
      // A refused signature request shows up in Requests but adds nothing to BytesServed.
      counts->count("/downloads/manifest.json.sig", 0);
      Reply r;
      r.Status = 404;
      r.Body = "not found";
      r.ContentType = "text/plain";
      return r;
    });
  }
}

void ReleaseServer::PublishManifest(const json::Value& manifest, const Ed25519Key* key) {
  // Dumped once, so that the indented text is both what is signed and what is served.
  PublishManifest(manifest.dump(2), key);
}

void ReleaseServer::PublishSignature(const std::string& text) { ServeFile("/downloads/manifest.json.sig", text); }

void ReleaseServer::ServeReleaseNotes(int status, const std::string& body) {
  server_.Handle("GET", "/api/release-notes", [counts = counts_, status, body](const RecordedRequest&) {
    counts->count("/api/release-notes", body.size());
    Reply r;
    r.Status = status;
    r.Body = body;
    return r;
  });
}

int ReleaseServer::Requests(const std::string& path) const {
  std::lock_guard lock(counts_->mu);
  auto it = counts_->requests.find(path);
  // A path that was never requested gives 0, and find does not add an entry for it.
  return it == counts_->requests.end() ? 0 : it->second;
}

int64_t ReleaseServer::BytesServed(const std::string& path) const {
  std::lock_guard lock(counts_->mu);
  auto it = counts_->bytes.find(path);
  return it == counts_->bytes.end() ? 0 : it->second;
}

int ReleaseServer::FileRequests() const {
  std::lock_guard lock(counts_->mu);
  int n = 0;
  for (const auto& [p, c] : counts_->requests) {
    // Two requests for a build, one for the manifest and one for /api/release-notes give 2.
    if (p.starts_with("/downloads/") && p != "/downloads/manifest.json" && p != "/downloads/manifest.json.sig") n += c;
  }
  return n;
}

}  // namespace tl::testutil
