// The desktop process's one update job: whether it runs, its last progress report and the last
// successful check, and the release note that matches a version.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "updater/updater.h"

namespace tl::gui {

class Server;

struct releaseNoteHighlight {
  std::string type;
  std::string text;
};
struct releaseNoteItem {
  std::string version;
  std::string date;
  std::string tag;
  std::string summary;
  std::optional<std::vector<releaseNoteHighlight>> highlights;  // null when the server sent none
};
json::Value ToJSON(const releaseNoteItem& n);

struct updateManager {
  Server* srv = nullptr;
  std::mutex mu;  // guards inProgress, progress and lastCheck
  bool inProgress = false;
  updater::UpdateProgress progress{"idle", 0, 0, 0, "", "", "", false};
  std::optional<updater::DesktopCheckResult> lastCheck;
  updater::HttpClientPtr httpClient;  // none: each use makes its own
  // The job's body; tests replace it with a recorder.
  std::function<updater::updateOutcome(const Context&, const updater::DesktopUpdateOptions&)> apply =
      updater::ApplyDesktopUpdate;
  // The check of the check route; tests may replace it.
  std::function<updater::checkOutcome(const Context&, std::string_view server, std::string_view version,
                                      updater::HttpClientPtr)>
      check = [](const Context& ctx, std::string_view server, std::string_view version, updater::HttpClientPtr c) {
        return updater::checkDesktopUpdate(ctx, server, version, "", "", "", std::move(c));
      };
  // How long after a scheduled relaunch the process quits.
  std::chrono::milliseconds quitDelay{450};

  struct Snapshot {
    bool inProgress = false;
    updater::UpdateProgress progress;
    std::optional<updater::DesktopCheckResult> lastCheck;
  };
  Snapshot snapshot();
  void setProgress(const updater::UpdateProgress& p);
};

std::shared_ptr<updateManager> newUpdateManager(Server* srv);
std::string normalizeReleaseVersion(std::string_view v);
std::optional<releaseNoteItem> fetchMatchingReleaseNote(const Context& ctx, updater::HttpClientPtr client,
                                                        std::string_view serverURL, std::string_view version);

}  // namespace tl::gui
