// cpp-httplib under the Control Center. Requests become gui::Request records and Replies go out
// as written; the security check runs on the headers before any body is read. The worker pool
// grows with demand: every open event stream holds a worker for as long as the page is open,
// so a fixed pool would let a few dozen pages starve every other request.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "gui/server_http.h"

// Ahead of httplib.h, which would otherwise bring <iostream>'s start-up work into every process.
#include "base/std_streams.h"
#include <httplib.h>

#include <chrono>
#include <list>
#include <map>
#include <optional>
#include <string>

#include "base/strings.h"
#include "gui/listen_socket.h"
#include "gui/server.h"
#include "platform/thread_kept.h"

namespace tl::gui {
namespace {

thread_local bool tInWorker = false;

// A streamed body its handler left unread (a refusal on the headers alone, such as a declared
// length over the limit). The reply goes out first and the body is drained after it, so the
// client hears the refusal before it has sent everything, and the connection stays in step for
// its next request. httplib calls its logger on the worker's thread once a reply has been
// written, while the request's stream is still open: the drain runs there. The marker ties the
// kept reader to its own request: a reply that could not be written leaves it behind, and the
// next reply on this thread must not run it.
struct unreadBody {
  httplib::ContentReader reader;
  std::string marker;
};
std::optional<unreadBody>& keptUnreadBody() { return platform::ThreadKept<std::optional<unreadBody>>(); }
thread_local uint64_t tUnreadSeq = 0;
constexpr const char* kUnreadBodyMarker = "X-TL-Unread-Body";

void drainUnreadBody(const httplib::Request& hr) {
  std::optional<unreadBody>& unread = keptUnreadBody();
  if (!unread) return;
  std::optional<unreadBody> kept = std::move(unread);
  unread.reset();
  if (!hr.has_header(kUnreadBodyMarker) || hr.get_header_value(kUnreadBodyMarker) != kept->marker) return;
  kept->reader([](const char*, size_t) { return true; });
}

// A pool that keeps a few idle workers and starts another whenever all are busy, up to a cap
// far above any number of pages a user opens. Idle workers beyond the minimum leave after a
// while.
class GrowingPool : public httplib::TaskQueue {
 public:
  static constexpr size_t kMinIdle = 4;
  static constexpr size_t kMaxThreads = 1024;
  static constexpr auto kIdleExit = std::chrono::seconds(30);

  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    reapLocked();
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < kMaxThreads) spawnLocked();
    lock.unlock();
    cv_.notify_one();
  }

  void shutdown() override {
    std::map<std::thread::id, std::thread> all;
    {
      std::lock_guard lock(mu_);
      if (shutdown_ && threads_.empty() && finished_.empty()) return;
      shutdown_ = true;
    }
    cv_.notify_all();
    // Workers finish the queued jobs, then leave; join until none is left.
    for (;;) {
      std::unique_lock lock(mu_);
      all.swap(threads_);
      for (auto& t : finished_) all.emplace(t.get_id(), std::move(t));
      finished_.clear();
      lock.unlock();
      if (all.empty()) break;
      for (auto& [id, t] : all) {
        if (t.joinable()) t.join();
      }
      all.clear();
    }
  }

 private:
  void spawnLocked() {
    std::thread t([this] { work(); });
    auto id = t.get_id();
    threads_.emplace(id, std::move(t));
  }

  // Joins workers that left on their own.
  void reapLocked() {
    for (auto& t : finished_) {
      if (t.joinable()) t.join();
    }
    finished_.clear();
  }

  void work() {
    tInWorker = true;
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleExit, [&] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (jobs_.empty()) {
        if (shutdown_ || (!got && idle_ >= kMinIdle)) break;
        continue;
      }
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    // Hand our own thread object to the list that others join.
    auto it = threads_.find(std::this_thread::get_id());
    if (it != threads_.end()) {
      finished_.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

class SinkWriter : public StreamWriter {
 public:
  explicit SinkWriter(httplib::DataSink& sink) : sink_(sink) {}
  bool Write(std::string_view data) override {
    if (failed_) return false;
    if (!sink_.write(data.data(), data.size())) failed_ = true;
    return !failed_;
  }
  bool Alive() override { return !failed_ && sink_.is_writable(); }

 private:
  httplib::DataSink& sink_;
  bool failed_ = false;
};

// httplib puts the peer's and our own address among the headers; they are not the client's.
bool pseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

Request toRequest(const httplib::Request& hr) {
  Request r;
  r.Method = hr.method;
  r.Path = hr.path;
  for (const auto& [k, v] : hr.params) r.Query.emplace_back(k, v);
  for (const auto& [k, v] : hr.headers) {
    if (!pseudoHeader(k)) r.Headers.emplace_back(k, v);
  }
  r.RemoteAddr = hr.remote_addr;
  r.HasBody = hr.has_header("Content-Length") ? hr.get_header_value("Content-Length") != "0"
                                              : hr.has_header("Transfer-Encoding");
  return r;
}

void writeReply(Reply reply, httplib::Response& res) {
  res.status = reply.Status;
  std::string contentType;
  for (auto& [k, v] : reply.Headers) {
    if (str::EqualFold(k, "Content-Type")) {
      contentType = v;
      continue;
    }
    res.headers.emplace(k, v);
  }
  if (reply.Stream && reply.StreamLength >= 0) {
    // A known length: httplib asks again until it has that many bytes; a stream that ended
    // early is not run twice, the reply is cut instead.
    auto stream = std::move(reply.Stream);
    auto ran = std::make_shared<bool>(false);
    res.set_content_provider(size_t(reply.StreamLength),
                             contentType.empty() ? "application/octet-stream" : contentType,
                             [stream, ran](size_t, size_t, httplib::DataSink& sink) {
                               if (*ran) return false;
                               *ran = true;
                               SinkWriter w(sink);
                               try {
                                 stream(w);
                               } catch (...) {
                               }
                               return true;
                             });
    return;
  }
  if (reply.Stream) {
    auto stream = std::move(reply.Stream);
    res.set_chunked_content_provider(contentType.empty() ? "application/octet-stream" : contentType,
                                     [stream](size_t, httplib::DataSink& sink) {
                                       SinkWriter w(sink);
                                       try {
                                         stream(w);
                                       } catch (...) {
                                       }
                                       sink.done();
                                       return true;
                                     });
    return;
  }
  if (contentType.empty() && !reply.Body.empty()) contentType = "text/plain; charset=utf-8";
  // As httplib's set_content, without its copy of the body.
  res.body = std::move(reply.Body);
  res.set_header("Content-Type", contentType);
}

}  // namespace

bool OnHTTPWorker() { return tInWorker; }

struct HTTPHost::Impl {
  httplib::Server svr;
  std::weak_ptr<Server> server;

  // One request: the security check on the headers, then the body (read up to the route's
  // limit; the rest is drained so the connection stays usable), then the route.
  void handle(const httplib::Request& hr, httplib::Response& res, const httplib::ContentReader* reader) {
    keptUnreadBody().reset();
    auto self = server.lock();
    if (!self) {
      writeReply(writeError(503, "server stopped"), res);
      return;
    }
    // A request that announces no body (neither a length nor chunks) has none: reading on would
    // wait for a close of the connection that a keep-alive client never sends.
    if (reader != nullptr && !hr.has_header("Content-Length") && !hr.has_header("Transfer-Encoding")) reader = nullptr;
    Request req = toRequest(hr);
    req.Ctx = self->lifecycleContext();
    const Router::Route* route = self->mux().Find(req.Path);
    size_t limit = route != nullptr ? route->options.MaxBody : kMaxJSONBody;
    bool setCookie = false;
    auto rejected = self->securityCheck(req, &setCookie);
    auto keep = [&](const char* data, size_t len) {
      if (rejected) return true;
      size_t room = req.Body.size() < limit ? limit - req.Body.size() : 0;
      if (len > room) req.BodyTruncated = true;
      req.Body.append(data, std::min(len, room));
      return true;
    };
    const bool streamed = route != nullptr && route->options.StreamBody && !rejected && reader != nullptr;
    // A streamed body is read by the handler as it goes; whatever it leaves is drained after it.
    bool bodyRead = false;
    if (streamed) {
      req.BodyStream = [reader, &bodyRead](const std::function<bool(std::string_view)>& piece) -> Status {
        if (bodyRead) return Fail(Error("request body already read"));
        bodyRead = true;
        bool taking = true;
        bool ok = (*reader)([&](const char* data, size_t len) {
          if (taking && !piece(std::string_view(data, len))) taking = false;
          return true;
        });
        if (!ok) return Fail(Error("read request body: connection failed"));
        return {};
      };
    } else if (reader != nullptr) {
      (*reader)(keep);
    } else {
      keep(hr.body.data(), hr.body.size());
    }
    if (!req.Body.empty()) req.HasBody = true;
    if (rejected) {
      writeReply(std::move(*rejected), res);
      return;
    }
    Reply reply;
    try {
      reply = self->serveChecked(req, setCookie);
    } catch (const std::exception& e) {
      reply = writeError(500, e.what());
    }
    if (streamed && !bodyRead) {
      // Drained once the reply is out (see keptUnreadBody). The request is httplib's own, not
      // const where it lives; the marker header never leaves this process. The reply closes
      // the connection: a client that sends its next request right behind the body would
      // otherwise race the drain for those bytes.
      auto& own = const_cast<httplib::Request&>(hr);
      std::string marker = std::to_string(++tUnreadSeq);
      own.set_header(kUnreadBodyMarker, marker);
      own.headers.erase("Connection");
      own.set_header("Connection", "close");
      keptUnreadBody() = unreadBody{*reader, marker};
    }
    writeReply(std::move(reply), res);
  }
};

HTTPHost::HTTPHost(std::weak_ptr<Server> server) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::move(server);
  auto& svr = impl_->svr;
  svr.new_task_queue = [] { return new GrowingPool(); };
  // A request's header must arrive within 10 seconds.
  svr.set_read_timeout(10, 0);
  // httplib notices a stop only between requests, so an idle keep-alive connection holds the
  // shutdown for up to this long: kept well inside the 3 seconds a shutdown is given.
  svr.set_keep_alive_timeout(1);
  svr.set_tcp_nodelay(true);
  svr.set_socket_options([](socket_t sock) { setListenSocketOptions(static_cast<std::intptr_t>(sock)); });
  // Bodies beyond this are refused by httplib itself (413) before any handler runs.
  svr.set_payload_max_length(size_t{64} << 20);
  svr.set_logger([](const httplib::Request& hr, const httplib::Response&) { drainUnreadBody(hr); });
  Impl* impl = impl_.get();
  // Every path goes through one handler per method; the route table does the exact matching.
  const std::string any = ".*";
  svr.Get(any, [impl](const httplib::Request& hr, httplib::Response& res) { impl->handle(hr, res, nullptr); });
  svr.Options(any, [impl](const httplib::Request& hr, httplib::Response& res) { impl->handle(hr, res, nullptr); });
  auto withBody = [impl](const httplib::Request& hr, httplib::Response& res, const httplib::ContentReader& reader) {
    impl->handle(hr, res, &reader);
  };
  svr.Post(any, withBody);
  svr.Put(any, withBody);
  svr.Patch(any, withBody);
  svr.Delete(any, withBody);
}

HTTPHost::~HTTPHost() = default;

Result<int> HTTPHost::Listen(int port) {
  auto& svr = impl_->svr;
  if (port == 0) {
    int got = svr.bind_to_any_port("127.0.0.1");
    if (got <= 0) return Fail(Error("listen tcp 127.0.0.1:0: no free port"));
    return got;
  }
  if (!svr.bind_to_port("127.0.0.1", port)) {
    return Fail(Errorf("listen tcp 127.0.0.1:{}: bind: address already in use", port));
  }
  return port;
}

void HTTPHost::Serve() {
  impl_->svr.listen_after_bind();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void HTTPHost::Stop() { impl_->svr.stop(); }

bool HTTPHost::WaitStopped(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return true;
    if (ctx.Done()) return false;
    // httplib's stop does nothing before its accept loop has begun, so a stop that raced with
    // the start is repeated until the loop has seen it.
    lock.unlock();
    impl_->svr.stop();
    lock.lock();
    if (stopped_) return true;
    auto step = std::min<Context::Clock::duration>(ctx.Remaining(), std::chrono::milliseconds(20));
    cv_.wait_for(lock, step);
  }
}

}  // namespace tl::gui
