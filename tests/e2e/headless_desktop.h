// The built desktop program started headless on port 0 with a test's homes, met as the page
// meets it: its address and token from gui.json, its event stream read in the background, calls
// with the local token, and a stop that must end it in time: SIGTERM on POSIX, on Windows the
// quit request a second instance sends.
#pragma once

#ifndef _WIN32
#include <sys/types.h>

#include <csignal>
#endif
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "e2e.h"
#include "platform/http_client.h"

namespace tl::e2e {

class HeadlessDesktop {
 public:
  // Starts the program in the homes' environment, English and with only the system's PATH (so
  // the agents' CLIs are found only where the program itself looks).
  explicit HeadlessDesktop(const Homes& homes, std::chrono::seconds timeout = std::chrono::seconds(60))
      : homes_(homes) {
#ifdef _WIN32
    // Windows keeps the autostart entry in the user's registry, which every case of the run
    // shares (elsewhere it is a file in the case's own home): the desktop finds autostart
    // already settled, so its first start registers nothing there.
    if (!platform::Exists(homes.data.Path("policy.json"))) {
      (void)platform::WriteFile(homes.data.Path("policy.json"), R"({"auto_start":false,"auto_start_configured":true})");
    }
#endif
    platform::RunSpec spec;
    spec.program = testutil::BinaryPath();
    spec.args = {"--headless", "--port", "0"};
    spec.env = homes.Env();
    spec.env["KESTREL_METRIC_LANG"] = "en";
#ifdef _WIN32
    spec.env["PATH"] = "C:\\windows\\system32;C:\\windows";
#else
    spec.env["PATH"] = "/usr/bin:/bin";
#endif
    spec.timeout = timeout;
    auto [life, stop] = Context::WithCancel(Context::Background());
    cut_ = stop;
    run_ = std::async(std::launch::async, [spec, life = life] { return platform::Run(spec, life); });
  }

  HeadlessDesktop(const HeadlessDesktop&) = delete;
  HeadlessDesktop& operator=(const HeadlessDesktop&) = delete;

  // A case that failed half-way still ends the reader and the program.
  ~HeadlessDesktop() {
    if (!stopped_) (void)Stop();
  }

  // Waits for gui.json to name the address, then opens the event stream and waits for its
  // first line; false when either does not come.
  bool WaitReady() {
    bool named = Eventually([&] {
      auto text = platform::ReadFile(homes_.data.Path("gui.json"));
      auto v = text ? json::Parse(*text) : Result<json::Value>(json::Value());
      if (!v || !v->is_object() || !v->contains("url")) return false;
      gui_ = *v;
      return true;
    });
    if (!named) return false;
    url_ = gui_["url"].get<std::string>();
    token_ = gui_["token"].get<std::string>();
    auto [sctx, scancel] = Context::WithCancel(Context::Background());
    closeStream_ = scancel;
    reader_ = std::thread([this, sctx = sctx] {
      platform::HttpClient client;
      platform::HttpRequest req;
      req.URL = url_ + "/api/local/events?token=" + token_;
      req.OnBody = [this](std::string_view piece) {
        std::lock_guard lock(mu_);
        stream_ += piece;
        return true;
      };
      (void)client.Do(sctx, req);
    });
    return Eventually([&] { return Seen(": connected"); });
  }

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }

  // The event stream read so far.
  std::string Stream() const {
    std::lock_guard lock(mu_);
    return stream_;
  }
  bool Seen(const std::string& text) const { return Count(text) > 0; }
  size_t Count(const std::string& text) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (size_t p = stream_.find(text); p != std::string::npos; p = stream_.find(text, p + 1)) ++n;
    return n;
  }

  // A JSON POST to a local route with the token in its header.
  Result<platform::HttpResponse> Post(const std::string& route, const std::string& body) const {
    platform::HttpClient client;
    platform::HttpRequest send;
    send.Method = "POST";
    send.URL = url_ + route;
    send.Headers = {{"X-Local-Token", token_}, {"Content-Type", "application/json"}};
    send.Body = body;
    return client.Do(Context::Background(), send);
  }

  // Closes the stream and asks the program to end (SIGTERM; the quit request on Windows); true
  // when it ended within 20 s (it is cut otherwise).
  bool Stop() { return end(false); }
  // The same through the quit request the tray and a second instance send, on every system.
  bool Quit() { return end(true); }

 private:
  bool end(bool quitRoute) {
    stopped_ = true;
    if (closeStream_) closeStream_();
    if (reader_.joinable()) reader_.join();
#ifdef _WIN32
    quitRoute = true;  // no signal to send
#endif
    if (quitRoute && !url_.empty()) {
      (void)Post("/api/local/quit", "{}");
#ifndef _WIN32
    } else if (gui_.is_object() && gui_.contains("pid")) {
      ::kill(static_cast<pid_t>(gui_["pid"].get<int64_t>()), SIGTERM);
#endif
    } else {
      cut_();
    }
    bool ended = run_.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) cut_();
    return ended;
  }

  const Homes& homes_;
  Context::CancelFunc cut_;
  Context::CancelFunc closeStream_;
  std::future<Result<platform::RunResult>> run_;
  json::Value gui_;
  std::string url_, token_;
  mutable std::mutex mu_;
  std::string stream_;
  std::thread reader_;
  bool stopped_ = false;
};

}  // namespace tl::e2e
