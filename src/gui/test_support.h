// Fixtures shared by this package's tests: a Server on its own temporary homes, started on
// 127.0.0.1 with port 0, and a reader of its event stream over a real socket.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gui/server.h"
#include "model/event.h"
#include "platform/http_client.h"
#include "testutil/testutil.h"

namespace tl::gui::testing {

// Generous bound for things that happen "soon" (never a speed check: a failure means it did not
// happen at all).
inline constexpr auto kSoon = std::chrono::seconds(10);

// A Claude Code event held for consent: the project is "general" without a workspace, else the
// repository github.com/acme/app at that workspace.
inline model::Event HeldClaudeEvent(const std::string& uid, const std::string& session, const std::string& hook,
                                    const std::string& workspace, const std::string& prompt) {
  model::Event e;
  e.EventUID = uid;
  e.AgentType_ = "claude-code";
  e.HookEvent_ = hook;
  e.SessionID = session;
  e.Prompt = prompt;
  e.Status = "submitted";
  e.Project_.Key = workspace.empty() ? "general" : "github.com/acme/app";
  e.Project_.Name = workspace.empty() ? "" : "app";
  e.Project_.WorkspacePath = workspace;
  return e;
}

inline Request MakeRequest(std::string method, std::string path, std::string body = "",
                           platform::HttpHeaders headers = {}) {
  Request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  if (auto q = r.Path.find('?'); q != std::string::npos) {
    std::string query = r.Path.substr(q + 1);
    r.Path.resize(q);
    size_t start = 0;
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      std::string kv = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      size_t eq = kv.find('=');
      if (!kv.empty()) r.Query.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  r.HasBody = !body.empty();
  r.Body = std::move(body);
  r.Headers = std::move(headers);
  return r;
}

// The address with its one-time launch code replaced by "<code>", so two addresses of the same
// page compare equal; a launch code is 32 lower-case hex digits.
inline std::string WithoutLaunchCode(std::string url) {
  const std::string key = "launch=";
  size_t at = url.find(key);
  if (at == std::string::npos) return url;
  at += key.size();
  size_t end = at;
  while (end < url.size() && std::isxdigit(static_cast<unsigned char>(url[end])) != 0) ++end;
  if (end - at == 32) url.replace(at, end - at, "<code>");
  return url;
}

inline json::Value BodyJSON(const Reply& r) {
  auto v = json::Parse(r.Body);
  return v ? *v : json::Value();
}

// A server on fresh homes. Started on 127.0.0.1:0 unless `start` is false.
class ServerFixture {
 public:
  explicit ServerFixture(ServerOptions options = {}, bool start = true) {
    if (options.HomeDir.empty()) options.HomeDir = homes.data_home();
    if (options.UserHome.empty()) options.UserHome = homes.user_home();
    // Never the test binary itself: the first-run task would copy it into the data home.
    if (options.Executable.empty()) options.Executable = homes.user().Path("absent/trace-loom-gui");
    auto s = Server::NewServer(options);
    EXPECT_TRUE(s.has_value());
    server = *s;
    server->SetDesktopNotifier(nullptr);
    // The received-relay poller stays out of the way unless a test sets its own timing.
    server->setRelayPollerTiming({.FirstPassDelay = std::chrono::hours(24)});
    if (start) {
      auto st = server->Start(Context::Background());
      EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    }
  }
  ~ServerFixture() {
    if (server) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
      (void)server->Shutdown(ctx);
      cancel();
    }
  }

  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server->Port());
    c->set_read_timeout(10, 0);
    c->set_connection_timeout(5, 0);
    return c;
  }
  httplib::Headers TokenHeader() const { return {{"X-Local-Token", server->Token()}}; }

  testutil::TestHomes homes;
  std::shared_ptr<Server> server;
};

// Reads one event stream on a thread of its own until stopped.
class StreamReader {
 public:
  explicit StreamReader(const std::string& url) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, url, ctx = ctx] {
      platform::HttpClient client;
      platform::HttpRequest req;
      req.URL = url;
      req.OnResponse = [this](const platform::HttpResponse& head) {
        std::lock_guard lock(mu_);
        status_ = head.Status;
        contentType_ = head.Header("Content-Type");
        return true;
      };
      req.OnBody = [this](std::string_view piece) {
        {
          std::lock_guard lock(mu_);
          data_ += piece;
        }
        cv_.notify_all();
        return true;
      };
      auto res = client.Do(ctx, req);
      {
        std::lock_guard lock(mu_);
        ended_ = true;
      }
      cv_.notify_all();
    });
  }
  ~StreamReader() { Stop(); }

  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the text has arrived `times` times.
  bool WaitFor(const std::string& text, int times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSoon, [&] { return count(text) >= times; });
  }
  // Waits until the server ended the stream.
  bool WaitEnded() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSoon, [&] { return ended_; });
  }
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  int Status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string ContentType() {
    std::lock_guard lock(mu_);
    return contentType_;
  }

 private:
  int count(const std::string& text) const {
    int n = 0;
    for (size_t pos = data_.find(text); pos != std::string::npos; pos = data_.find(text, pos + text.size())) ++n;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  int status_ = 0;
  std::string contentType_;
  bool ended_ = false;
  Context::CancelFunc cancel_;
  std::thread thread_;
};

// Waits until pred holds (bounded by kSoon).
template <typename Pred>
bool Eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kSoon;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace tl::gui::testing
