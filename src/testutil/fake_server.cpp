/*
 * Runs an in-process HTTP or HTTPS server on a background thread and answers requests from a table
 * keyed by method and path. httplib hands a request to Serve or ServeStreamed, which turn it into
 * a RecordedRequest; Answer then stores it, picks a reply or handler and writes the response.
 * Script, Handle and the Serve* helpers just fill that table, so they may be called while the
 * server runs; one mutex guards the table, the recorded requests and the stop flag. The
 * constructor returns once the accept loop runs, and the destructor wakes delayed answers before
 * it joins the thread. ClosedPort stands apart and holds a bound port that nobody listens on.
 */
#include "testutil/fake_server.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/strings.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::testutil {
namespace {

// What one method and path answers. A set handler wins over the replies; otherwise `next` is the
// index of the reply to send, and Script makes sure the list has at least one entry.
struct Route {
  std::vector<Reply> replies;
  size_t next = 0;
  std::function<Reply(const RecordedRequest&)> handler;
};

Reply MakeReply(int status, std::string body) {
  Reply r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

// A self-signed certificate and its key for the given names.
struct TestCert {
  // Both are owned here and freed together, also when MakeCert throws halfway; OpenSSL's free
  // functions accept null.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Fills the caller's TestCert step by step, with the signature last because it covers every field
// set before it.
void MakeCert(TestCert& c, const std::vector<std::string>& dns_names) {
  c.key = EVP_EC_gen("P-256");
  c.cert = X509_new();
  if (c.key == nullptr || c.cert == nullptr) throw std::runtime_error("fake server: key generation failed");
  // The encoded value 2 means X.509 version 3, the version that allows extensions such as the
  // alternative names below.
  X509_set_version(c.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.cert), 1);
  // Valid from one hour ago, so a small clock difference does no harm, until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(c.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.cert), 24 * 3600);
  X509_set_pubkey(c.cert, c.key);
  X509_NAME* name = X509_get_subject_name(c.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fake server"), -1, -1,
                             0);
  // Issuer equal to subject is what makes the certificate self-signed; a client can then trust it
  // by loading this one certificate.
  X509_set_issuer_name(c.cert, name);
  std::string san = "DNS:localhost,IP:127.0.0.1";
  for (const auto& n : dns_names) san += ",DNS:" + n;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c.cert, c.cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  if (ext == nullptr) throw std::runtime_error("fake server: bad certificate names");
  // X509_add_ext stores a copy, so the extension is still ours to free.
  X509_add_ext(c.cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (X509_sign(c.cert, c.key, EVP_sha256()) == 0) throw std::runtime_error("fake server: signing failed");
}

std::string CertPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text must be copied before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// The table key, such as "GET /api/health". Lookup is an exact, case-sensitive match, so there are
// no wildcards and the query text takes no part.
std::string RouteKey(const std::string& method, const std::string& path) { return method + " " + path; }

}  // namespace

// State shared between the test's thread and httplib's threads. `mu` guards everything declared
// after it except the condition variable; the server, port and certificate members above it are
// set up by the constructor.
struct FakeServer::Impl {
  std::unique_ptr<httplib::Server> owned;
  httplib::Server* server = nullptr;
  std::thread thread;
  int port = 0;
  bool tls = false;
  // Kept as long as the server because cert_file names a file inside it.
  std::unique_ptr<TempDir> cert_dir;
  std::string cert_file;

  mutable std::mutex mu;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::string, Route> routes;
  Reply fallback = MakeReply(404, R"({"error":"not found"})");
  std::function<Reply(const RecordedRequest&)> fallback_handler;  // replaces `fallback` when set
  std::vector<RecordedRequest> requests;

  // The ordinary path: httplib has already read the whole body into memory, so Body is complete
  // and its size and hash come straight from it.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec = Record(req);
    rec.Body = req.body;
    rec.BodySize = static_cast<int64_t>(req.body.size());
    rec.BodySHA256 = SHA256Hex(req.body);
    Answer(std::move(rec), res);
  }

  // A body read as it arrives: counted and hashed, its start kept.
  void ServeStreamed(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    RecordedRequest rec = Record(req);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    // Called once per arriving piece; returning true asks for the next one. Hash and size take in
    // every byte, while Body stops at 1048576: with 1000000 bytes kept and a piece of 100000, only
    // 48576 more are appended but BodySize becomes 1100000.
    reader([&](const char* data, size_t n) {
      EVP_DigestUpdate(md, data, n);
      rec.BodySize += static_cast<int64_t>(n);
      if (rec.Body.size() < kKeptStreamedBody) rec.Body.append(data, std::min(n, kKeptStreamedBody - rec.Body.size()));
      return true;
    });
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    EVP_MD_CTX_free(md);
    rec.BodySHA256 = Hex(digest, len);
    Answer(std::move(rec), res);
  }

  static std::string Hex(const unsigned char* p, size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      // High half first, so the byte 0x1f gives "1f" and small values keep their leading zero.
      out.push_back(kHex[p[i] >> 4]);
      out.push_back(kHex[p[i] & 15]);
    }
    return out;
  }
  // An empty body still gets a full 64-digit hash, not an empty string.
  static std::string SHA256Hex(const std::string& body) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(body.data(), body.size(), digest, &len, EVP_sha256(), nullptr);
    return Hex(digest, len);
  }

  // Copies everything but the body; the callers fill in Body, BodySize and BodySHA256 before
  // Answer stores the record.
  static RecordedRequest Record(const httplib::Request& req) {
    RecordedRequest rec;
    rec.Method = req.method;
    rec.Path = req.path;
    rec.Target = req.target;
    // Cut from the raw target at the first "?", so escapes stay as sent: "/a?x=%20" gives "x=%20".
    if (auto q = req.target.find('?'); q != std::string::npos) rec.Query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these bookkeeping entries itself; they were never on the wire.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.Headers.emplace_back(k, v);
    }
    return rec;
  }

  // Works in three stages: choose under the lock, run the handler and wait out any delay, then
  // describe the response to httplib.
  void Answer(RecordedRequest rec, httplib::Response& res) {
    Reply reply;
    std::function<Reply(const RecordedRequest&)> handler;
    {
      std::lock_guard<std::mutex> lk(mu);
      // Stored before anything is answered, so a client that has its response will find its
      // request in Requests().
      requests.push_back(rec);
      auto it = routes.find(RouteKey(rec.Method, rec.Path));
      if (it == routes.end()) {
        if (fallback_handler) {
          handler = fallback_handler;
        } else {
          reply = fallback;
        }
      } else if (it->second.handler) {
        handler = it->second.handler;
      } else {
        Route& r = it->second;
        // With replies A and B, `next` runs 0, 1, 2 and stays at 2; the index is capped at 1, so
        // the answers are A, B, B and so on.
        reply = r.replies[std::min(r.next, r.replies.size() - 1)];
        if (r.next < r.replies.size()) ++r.next;
      }
    }
    // Runs on the copy taken above and without the lock, so a handler may itself call Script or
    // Requests on this server without deadlock, and may be replaced while it runs.
    if (handler) reply = handler(rec);
    if (reply.Delay.count() > 0) {
      std::unique_lock<std::mutex> lk(mu);
      // Waiting releases the lock, so other requests go on meanwhile. The predicate ignores
      // spurious wakeups and ends the wait at once if the server is already stopping.
      stopping_cv.wait_for(lk, reply.Delay, [this] { return stopping; });
    }
    res.status = reply.Status;
    for (const auto& [k, v] : reply.ExtraHeaders) res.set_header(k, v);
    if (reply.GeneratedSize > 0) {
      const auto total = static_cast<size_t>(reply.GeneratedSize);
      // Sends at most 64 KiB per call; httplib calls again with the advanced offset. The byte
      // depends on the absolute offset because 65536 is no multiple of 26: the second piece starts
      // at 65536 % 26 = 16, which is 'q'.
      auto fill = [](size_t offset, size_t n, httplib::DataSink& sink) {
        char buf[64 * 1024];
        n = std::min(n, sizeof buf);
        for (size_t i = 0; i < n; ++i) buf[i] = PatternByte(static_cast<int64_t>(offset + i));
        return sink.write(buf, n);
      };
      if (reply.Chunked) {
        res.set_chunked_content_provider(reply.ContentType, [total, fill](size_t offset, httplib::DataSink& sink) {
          // A chunked body has no announced end, so it needs done(). For 100000 bytes the calls
          // send 65536 and 34464, and a third call at offset 100000 finishes. A failed write
          // returns false and drops the response.
          if (offset < total && !fill(offset, total - offset, sink)) return false;
          if (offset >= total) sink.done();
          return true;
        });
      } else {
        // The total is announced here, so httplib stops by itself once that many bytes are sent.
        res.set_content_provider(total, reply.ContentType,
                                 [fill](size_t offset, size_t length, httplib::DataSink& sink) {
                                   return fill(offset, length, sink);
                                 });
      }
      return;
    }
    if (reply.Chunked) {
      // The provider runs after Answer has returned and `reply` is gone, so the body moves to
      // shared storage that lives as long as the provider.
      auto body = std::make_shared<std::string>(reply.Body);
      res.set_chunked_content_provider(reply.ContentType, [body](size_t offset, httplib::DataSink& sink) {
        if (offset < body->size()) {
          // A body of 2500 bytes goes out as 1000, 1000 and 500; at offset 2000 the check below
          // sees 3000 >= 2500 and ends the stream in the same call. An empty body ends on the
          // first call.
          size_t n = std::min<size_t>(body->size() - offset, 1000);
          sink.write(body->data() + offset, n);
        }
        if (offset + 1000 >= body->size()) sink.done();
        return true;
      });
      return;
    }
    // Only a 204 with an empty Body skips this, and so carries no content type; an empty body with
    // another status still gets one.
    if (!reply.Body.empty() || reply.Status != 204) res.set_content(reply.Body, reply.ContentType);
  }
};

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (str::EqualFold(k, name)) return v;
  }
  return "";
}

// Tells a header sent with an empty value from one that is absent; Header() returns "" for both.
bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (str::EqualFold(k, name)) return true;
  }
  return false;
}

FakeServer::FakeServer() : FakeServer(FakeServerOptions{}) {}

// The order matters: routes are registered and the port is bound before the thread starts, so
// neither changes while requests are served.
FakeServer::FakeServer(FakeServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  if (options.TLS) {
    TestCert cert;
    MakeCert(cert, options.DNSNames);
    // httplib takes its own references to the certificate and the key.
    impl->owned = std::make_unique<httplib::SSLServer>(cert.cert, cert.key);
    impl->tls = true;
    impl->cert_dir = std::make_unique<TempDir>();
    impl->cert_file = impl->cert_dir->Write("cert.pem", CertPEM(cert.cert));
  } else {
    impl->owned = std::make_unique<httplib::Server>();
  }
  impl->server = impl->owned.get();
  // The handlers hold the bare Impl pointer. That works because Impl stays at one heap address and
  // the destructor joins the server thread before Impl is freed.
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) { impl->Serve(req, res); };
  // Artifact uploads are read as they arrive (the content-reader handlers are tried first).
  impl->server->Post(R"(/api/v1/shares/.+/artifacts)",
                     [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                       impl->ServeStreamed(req, res, reader);
                     });
  // httplib sees just catch-all patterns; the real choice of route happens in Answer, which lets
  // tests change routes at run time.
  impl->server->Get(".*", serve);
  impl->server->Post(".*", serve);
  impl->server->Put(".*", serve);
  impl->server->Patch(".*", serve);
  impl->server->Delete(".*", serve);
  impl->server->Options(".*", serve);

  // Accept every batch, telling how many events it held.
  Handle("POST", kBatchPath, [](const RecordedRequest& req) {
    json::Value body = json::Value::object();
    body["accepted"] = BatchEvents(req).size();
    return MakeReply(200, json::Marshal(body));
  });

  // Lets the system pick a free port, so several servers can run side by side; a failure gives a
  // value that is not positive.
  impl->port = impl->server->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // stop() does nothing before the accept loop runs, so wait for it.
  while (!impl->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Set the flag, wake the waiters, stop, then join. Without the wakeup, the join would last as long
// as the longest running Delay.
FakeServer::~FakeServer() {
  {
    // The flag changes under the lock so that a thread about to wait cannot check it too early and
    // then miss the notification.
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::URL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
// Empty without TLS. The reference is valid only while the server lives.
const std::string& FakeServer::CertFile() const { return impl_->cert_file; }
int FakeServer::Port() const { return impl_->port; }

void FakeServer::Script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  // An empty list becomes one default reply, 200 with an empty JSON-typed body, because Answer
  // needs at least one entry to index.
  if (replies.empty()) replies.push_back(Reply{});
  std::lock_guard<std::mutex> lk(impl_->mu);
  // A whole new Route replaces the old one, so counting restarts at the first reply and an earlier
  // handler is dropped.
  impl_->routes[RouteKey(method, path)] = Route{std::move(replies), 0, nullptr};
}

void FakeServer::Handle(const std::string& method, const std::string& path,
                        std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->routes[RouteKey(method, path)] = Route{{}, 0, std::move(handler)};
}

void FakeServer::SetDefault(Reply reply) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->fallback = std::move(reply);
  // Answer prefers the handler over the fixed reply, so one left by ActAsOldServer would hide the
  // new default.
  impl_->fallback_handler = nullptr;
}

Reply FakeServer::JSONReply(int status, const json::Value& body) { return MakeReply(status, json::Marshal(body)); }

Reply FakeServer::Refusal(int status, ErrorShape shape, const std::string& message) {
  switch (shape) {
    case ErrorShape::ErrorMember:
      return JSONReply(status, json::Value{{"error", message}});
    case ErrorShape::MessageMember:
      return JSONReply(status, json::Value{{"message", message}});
    case ErrorShape::PlainText:
      break;
  }
  Reply r = MakeReply(status, message);
  r.ContentType = "text/plain; charset=utf-8";
  return r;
}

// The handler keeps its own copies of the arguments and no state between calls; each request is
// answered from its body alone.
void FakeServer::ServeMCP(const std::vector<std::string>& tools, const std::string& session_id, bool event_stream) {
  Handle("POST", "/mcp", [tools, session_id, event_stream](const RecordedRequest& req) {
    auto body = json::Parse(req.Body);
    std::string method = body ? json::GetString(*body, "method") : "";
    json::Value answer = json::Value::object();
    answer["jsonrpc"] = "2.0";
    // JSON-RPC pairs an answer with its request by id, so the id is echoed with its type
    // unchanged, or null when there is none.
    answer["id"] = body && body->contains("id") ? (*body)["id"] : json::Value(nullptr);
    if (method == "initialize") {
      answer["result"] = json::Value::object();
      Reply r = JSONReply(200, answer);
      if (!session_id.empty()) r.ExtraHeaders.emplace_back("Mcp-Session-Id", session_id);
      return r;
    }
    if (method != "tools/list") {
      // -32601 is JSON-RPC's "method not found". It travels in a 200 response, since the HTTP
      // exchange itself succeeded; a body that does not parse ends here too, with an empty method.
      answer["error"] = {{"code", -32601}, {"message", "method not found"}};
      return JSONReply(200, answer);
    }
    json::Value list = json::Value::array();
    for (const auto& t : tools) list.push_back({{"name", t}});
    answer["result"] = {{"tools", list}};
    if (!event_stream) return JSONReply(200, answer);
    Reply r;
    r.ContentType = "text/event-stream";
    // A blank line ends each event, so the client sees two: the JSON answer and then the end
    // marker.
    r.Body = "event: message\ndata: " + json::Marshal(answer) + "\n\ndata: [DONE]\n\n";
    return r;
  });
}

// Installs two independent routes: a fixed health reply and a handler that decides from each
// request's Authorization header. A later call replaces both.
void FakeServer::ServeIdentity(const std::string& api_key, const json::Value& user, const std::string& version) {
  json::Value health = json::Value::object();
  health["status"] = "ok";
  health["version"] = version;
  health["db_events"] = 0;
  health["auth_required"] = true;
  health["ingest_auth_required"] = true;
  health["admin_auth_required"] = false;
  health["login_required"] = true;
  Script("GET", "/api/health", {JSONReply(200, health)});
  Handle("GET", "/api/auth/me", [api_key, user](const RecordedRequest& req) {
    json::Value me = json::Value::object();
    const std::string auth = req.Header("Authorization");
    if (auth.empty()) {
      me["authenticated"] = false;
      me["login_required"] = true;
      me["auth_method"] = "";
      me["admin_api_key_configured"] = false;
      me["user"] = nullptr;
      return JSONReply(200, me);
    }
    // The whole header value is compared, so the scheme's spelling and the single space count as
    // well as the key.
    if (auth != "Bearer " + api_key) return Refusal(401, ErrorShape::ErrorMember, "invalid api key");
    me["authenticated"] = true;
    me["login_required"] = true;
    me["auth_method"] = "api_key";
    me["admin_api_key_configured"] = false;
    me["user"] = user;
    return JSONReply(200, me);
  });
}

// Sets up the three steps start, poll and exchange from one script. Calling it again starts over
// with fresh counters, because each call makes its own.
void FakeServer::ServeCLILogin(const CLILoginScript& script) {
  json::Value start = json::Value::object();
  start["request_id"] = script.RequestID;
  start["poll_secret"] = script.PollSecret;
  start["user_code"] = script.UserCode;
  start["authorize_url"] =
      script.AuthorizeURL.empty() ? URL() + "/authorize?request_id=" + script.RequestID : script.AuthorizeURL;
  start["expires_in"] = script.ExpiresIn;
  start["poll_interval_ms"] = script.PollIntervalMs;
  Script("POST", "/api/auth/cli/start", {JSONReply(200, start)});

  json::Value final_reply = json::Value::object();
  final_reply["status"] = script.FinalStatus;
  // The config goes out only with "approved"; any other final status leaves the member out
  // altogether.
  if (script.FinalStatus == "approved") final_reply["config"] = script.Config;
  if (!script.FinalError.empty()) final_reply["error"] = script.FinalError;
  // Answer copies the handler for each request, so the count sits behind a shared pointer where
  // all copies see it; it is atomic because polls may run on different server threads.
  auto polls = std::make_shared<std::atomic<int>>(0);
  Handle("POST", "/api/auth/cli/poll", [script, final_reply, polls](const RecordedRequest& req) {
    auto body = json::Parse(req.Body);
    if (!body || !body->is_object() || json::GetString(*body, "request_id") != script.RequestID ||
        json::GetString(*body, "poll_secret") != script.PollSecret) {
      return Refusal(401, ErrorShape::ErrorMember, "unauthorized");
    }
    // With PendingPolls 2 the old values 0 and 1 answer "pending", and from 2 on the final reply
    // repeats. Polls refused above are not counted.
    if (polls->fetch_add(1) < script.PendingPolls) return JSONReply(200, json::Value{{"status", "pending"}});
    return JSONReply(200, final_reply);
  });

  auto used = std::make_shared<std::atomic<bool>>(false);
  Handle("POST", "/api/auth/cli/exchange", [script, used](const RecordedRequest& req) {
    auto body = json::Parse(req.Body);
    std::string code = body && body->is_object() ? json::GetString(*body, "exchange_code") : "";
    // An empty ExchangeCode turns the route off. Without that check, a body that does not parse
    // would yield "" and match it.
    if (script.ExchangeCode.empty() || code != script.ExchangeCode) {
      return JSONReply(400, json::Value{{"status", "invalid"}, {"error", "invalid exchange code"}});
    }
    // Sets the flag and returns its old value in one step, so of two simultaneous requests exactly
    // one is approved. A wrong code returned earlier and does not use up the right one.
    if (used->exchange(true)) {
      return JSONReply(409, json::Value{{"status", "consumed"}, {"error", "exchange code already used"}});
    }
    json::Value ok = json::Value::object();
    ok["status"] = "approved";
    ok["config"] = script.Config;
    return JSONReply(200, ok);
  });
}

// Changes just the fallback: scripted routes keep answering, among them the batch route set by the
// constructor. SetDefault undoes it.
void FakeServer::ActAsOldServer() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->fallback_handler = [](const RecordedRequest& req) {
    return JSONReply(404, json::Value{{"error", "unknown api route: " + req.Method + " " + req.Path}});
  };
}

// Returns a copy, since server threads may append to the list as soon as the lock is released.
std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->requests;
}

// The path is compared exactly and without its query, so a request for "/a?x=1" is found under
// "/a".
std::vector<RecordedRequest> FakeServer::RequestsTo(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (const auto& r : impl_->requests) {
    if (r.Method == method && r.Path == path) out.push_back(r);
  }
  return out;
}

// Forgets the records only; scripts keep their position, so a half-used reply list goes on where
// it was.
void FakeServer::ClearRequests() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->requests.clear();
}

// A missing or non-array "events" also gives an empty list. The events are copied out because
// `events` points into the parsed value, which dies on return.
std::vector<json::Value> FakeServer::BatchEvents(const RecordedRequest& req) {
  std::vector<json::Value> out;
  auto parsed = json::Parse(req.Body);
  if (!parsed || !parsed->is_object()) return out;
  const json::Value* events = json::Find(*parsed, "events");
  if (events == nullptr || !events->is_array()) return out;
  for (const auto& e : *events) out.push_back(e);
  return out;
}

// Binds without listening: the system reserves the port for this socket, yet connection attempts
// find nobody accepting.
ClosedPort::ClosedPort() {
#ifdef _WIN32
  // Winsock's handles keep their meaning in 32 bits; httplib has started Winsock already.
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Maps Winsock's failure value to -1, so the shared checks on fd_ work on both platforms.
  fd_ = s == INVALID_SOCKET ? -1 : static_cast<int>(s);
  int len = sizeof(sockaddr_in);
#else
  // Close-on-exec keeps a program started by a test from inheriting the socket and holding the
  // port after this object is gone.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof(sockaddr_in);
#endif
  // Zeroed, so sin_port is 0 and bind picks a free port; getsockname then writes the chosen one
  // back into the same struct.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("closed port: cannot bind 127.0.0.1");
  }
  // The port is in network byte order; the bytes 0x1F 0x90 become 8080 on any host.
  port_ = ntohs(addr.sin_port);
}

// Closing gives the port back to the system, so from here on another process may take it and the
// refusal is no longer assured.
ClosedPort::~ClosedPort() {
#ifdef _WIN32
  if (fd_ >= 0) ::closesocket(static_cast<SOCKET>(fd_));
#else
  if (fd_ >= 0) ::close(fd_);
#endif
}

}  // namespace tl::testutil
