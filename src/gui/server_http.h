// The HTTP server under the Control Center (cpp-httplib), kept out of server.h so that only
// this file sees httplib.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace tl::gui {

class Server;

class HTTPHost {
 public:
  explicit HTTPHost(std::weak_ptr<Server> server);
  ~HTTPHost();
  HTTPHost(const HTTPHost&) = delete;
  HTTPHost& operator=(const HTTPHost&) = delete;

  // Binds 127.0.0.1 on the port (0: any free one) and returns the port bound.
  Result<int> Listen(int port);
  // Serves until Stop; runs on the calling thread.
  void Serve();
  // Stops accepting and asks open connections to end; returns at once.
  void Stop();
  // Waits until Serve has returned (every connection closed) or ctx ends; true when it has.
  bool WaitStopped(const Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// True on a thread of the HTTP server's worker pool.
bool OnHTTPWorker();

}  // namespace tl::gui
