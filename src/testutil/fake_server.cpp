#include "testutil/fake_server.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/strings.h"

namespace tl::testutil {
namespace {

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

std::string RouteKey(const std::string& method, const std::string& path) { return method + " " + path; }

}  // namespace

struct FakeServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::string, Route> routes;
  Reply fallback = MakeReply(404, R"({"error":"not found"})");
  std::vector<RecordedRequest> requests;

  void Serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.Method = req.method;
    rec.Path = req.path;
    rec.Target = req.target;
    if (auto q = req.target.find('?'); q != std::string::npos) rec.Query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these bookkeeping entries itself; they were never on the wire.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.Headers.emplace_back(k, v);
    }
    rec.Body = req.body;

    Reply reply;
    std::function<Reply(const RecordedRequest&)> handler;
    {
      std::lock_guard<std::mutex> lk(mu);
      requests.push_back(rec);
      auto it = routes.find(RouteKey(rec.Method, rec.Path));
      if (it == routes.end()) {
        reply = fallback;
      } else if (it->second.handler) {
        handler = it->second.handler;
      } else {
        Route& r = it->second;
        reply = r.replies[std::min(r.next, r.replies.size() - 1)];
        if (r.next < r.replies.size()) ++r.next;
      }
    }
    if (handler) reply = handler(rec);
    if (reply.Delay.count() > 0) {
      std::unique_lock<std::mutex> lk(mu);
      stopping_cv.wait_for(lk, reply.Delay, [this] { return stopping; });
    }
    res.status = reply.Status;
    for (const auto& [k, v] : reply.ExtraHeaders) res.set_header(k, v);
    if (!reply.Body.empty() || reply.Status != 204) res.set_content(reply.Body, reply.ContentType);
  }
};

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (str::EqualFold(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (str::EqualFold(k, name)) return true;
  }
  return false;
}

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) { impl->Serve(req, res); };
  impl->server.Get(".*", serve);
  impl->server.Post(".*", serve);
  impl->server.Put(".*", serve);
  impl->server.Patch(".*", serve);
  impl->server.Delete(".*", serve);
  impl->server.Options(".*", serve);

  // Accept every batch, telling how many events it held.
  Handle("POST", kBatchPath, [](const RecordedRequest& req) {
    json::Value body = json::Value::object();
    body["accepted"] = BatchEvents(req).size();
    return MakeReply(200, json::Marshal(body));
  });

  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() does nothing before the accept loop runs, so wait for it.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeServer::Port() const { return impl_->port; }

void FakeServer::Script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  if (replies.empty()) replies.push_back(Reply{});
  std::lock_guard<std::mutex> lk(impl_->mu);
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
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeServer::RequestsTo(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (const auto& r : impl_->requests) {
    if (r.Method == method && r.Path == path) out.push_back(r);
  }
  return out;
}

void FakeServer::ClearRequests() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->requests.clear();
}

std::vector<json::Value> FakeServer::BatchEvents(const RecordedRequest& req) {
  std::vector<json::Value> out;
  auto parsed = json::Parse(req.Body);
  if (!parsed || !parsed->is_object()) return out;
  const json::Value* events = json::Find(*parsed, "events");
  if (events == nullptr || !events->is_array()) return out;
  for (const auto& e : *events) out.push_back(e);
  return out;
}

}  // namespace tl::testutil
