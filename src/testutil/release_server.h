// Test-only pieces of the self-update tests: an Ed25519 release key made at test time, and the
// download area of a reporting server (signed manifest, builds, patches, release notes) served
// by a FakeServer, counting requests and bytes per path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "testutil/fake_server.h"

namespace tl::testutil {

class Ed25519Key {
 public:
  // A fresh key pair in memory.
  Ed25519Key();
  // The private key of a PEM file (as openssl genpkey -algorithm ed25519 writes it); throws
  // std::runtime_error when it cannot be read.
  static Ed25519Key FromPEMFile(const std::string& path);
  std::string PublicRaw() const;  // 32 bytes
  std::string PublicHex() const;
  // The base64 text of the signature of the bytes.
  std::string SignBase64(std::string_view data) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
};

class ReleaseServer {
 public:
  explicit ReleaseServer(FakeServer& server);
  std::string URL() const { return server_.URL(); }
  // GET path answers the bytes (chunked without a length when asked).
  void ServeFile(const std::string& path, const std::string& bytes, bool chunked = false);
  // manifest.json with these exact bytes, and manifest.json.sig signed by the key (none: 404).
  void PublishManifest(const std::string& raw, const Ed25519Key* key);
  void PublishManifest(const json::Value& manifest, const Ed25519Key* key);
  // The signature file as given (a bad one, for tests).
  void PublishSignature(const std::string& text);
  void ServeReleaseNotes(int status, const std::string& body);

  int Requests(const std::string& path) const;
  int64_t BytesServed(const std::string& path) const;
  // Requests of every path under /downloads/ but the manifest and its signature.
  int FileRequests() const;

 private:
  // Shared with the server's handlers, which may still answer while this object goes away.
  struct Counts {
    std::mutex mu;
    std::map<std::string, int> requests;
    std::map<std::string, int64_t> bytes;
    void count(const std::string& path, size_t n);
  };
  FakeServer& server_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace tl::testutil
