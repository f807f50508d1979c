// The route table and the routes of the server's own areas (ping and the static pages).
//
// Every path is matched exactly; anything else, a trailing slash included, falls to the static
// route, which answers 404 for what it does not hold. A handler area adds its routes in one
// register*Routes method, called from buildMux; a route whose handler is not built is simply
// not registered.
#include "base/strings.h"
#include "gui/embedded_web.h"
#include "gui/process_id.h"
#include "gui/server.h"
#include "tray/icon.h"

namespace tl::gui {

void Server::buildMux() {
  registerCoreRoutes(mux_);
  registerPendingRoutes(mux_);
  registerStatusRoutes(mux_);
  registerAuthRoutes(mux_);
  registerDesktopRoutes(mux_);
  registerAssistantRoutes(mux_);
  registerUpdateRoutes(mux_);
  registerRemoteSessionRoutes(mux_);
  registerPolicyRoutes(mux_);
  registerQueueRoutes(mux_);
  registerSyncRoutes(mux_);
  registerAgentRoutes(mux_);
  registerRelayRoutes(mux_);
  registerArtifactRoutes(mux_);
  registerRelayAnalysisRoutes(mux_);
  mux_.SetFallback([this](const Request& req) { return handleStatic(req); });
}

void Server::registerCoreRoutes(Router& mux) {
  mux.Handle("/api/local/ping", [this](const Request& r) { return handlePing(r); });
  mux.Handle("/api/local/events", [this](const Request& r) { return handleSSE(r); });
  mux.Handle("/api/local/window/open", [this](const Request& r) { return handleWindowOpen(r); });
}

Reply Server::handlePing(const Request& req) {
  if (req.Method != "GET") return methodNotAllowed();
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["pid"] = CurrentProcessID();
  v["version"] = version;
  return writeJSON(200, v);
}

Reply Server::handleStatic(const Request& req) {
  std::string_view path = req.Path;
  Reply r;
  r.SetHeader("Cache-Control", "no-store");
  // The page is opened with the token or a launch code in its address: no link or request of
  // it may hand that address on.
  r.SetHeader("Referrer-Policy", "no-referrer");
  if (path == "/index.html") {
    // The page lives at "/"; its file name redirects there, as a file server does.
    r.Status = 301;
    r.SetHeader("Location", "./");
    return r;
  }
  if (path == "/favicon.ico") {
    // Browsers ask for it on every page load: the tray icon's drawing, in its connected colours.
    static const std::string icon = [] {
      tray::State connected;
      connected.ServerOnline = true;
      return tray::IconFile(connected);
    }();
    if (!icon.empty()) {
      r.Status = 200;
      r.SetHeader("Content-Type", "image/x-icon");
      r.SetHeader("X-Content-Type-Options", "nosniff");
      r.Body = icon;
      return r;
    }
  }
  std::string_view name = path == "/" ? std::string_view("index.html") : str::TrimPrefix(path, "/");
  if (path.starts_with("/")) {
    for (const web::File& f : web::Files()) {
      if (f.path != name) continue;
      r.Status = 200;
      r.SetHeader("Content-Type", std::string(f.mime));
      r.SetHeader("X-Content-Type-Options", "nosniff");
      r.Body = std::string(f.data);
      return r;
    }
  }
  r.Status = 404;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.Body = "404 page not found\n";
  return r;
}

}  // namespace tl::gui
