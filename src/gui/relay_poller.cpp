// The received-relay poller (see relay_poller.h).
#include "gui/relay_poller.h"

#include <string>
#include <vector>

#include "assistant/notify.h"
#include "base/strings.h"
#include "config/config.h"
#include "gui/server.h"
#include "i18n/i18n.h"
#include "remote/remote.h"

namespace tl::gui {

// Blanks go first, since a trailing one would hide the slashes from the loop: "host// " with " k "
// gives "host|k". Case is kept, so a change of case alone makes another scope.
std::string relayPollScopeKey(std::string_view serverURL, std::string_view apiKey) {
  std::string_view url = str::TrimSpace(serverURL);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url) + "|" + std::string(str::TrimSpace(apiKey));
}

namespace {

// The result is trimmed. It is empty when both are blank, which the caller tests to pick a
// fallback text or leave the project out.
std::string firstNonBlank(std::string_view a, std::string_view b) {
  std::string_view x = str::TrimSpace(a);
  if (!x.empty()) return std::string(x);
  return std::string(str::TrimSpace(b));
}

// A blank status counts too, so " PENDING " and "" pass while "acknowledged" does not.
bool countsAsPending(std::string_view myStatus) {
  std::string s = str::ToLower(str::TrimSpace(myStatus));
  return s.empty() || s == "pending";
}

}  // namespace

void Server::setRelayPollerTiming(relayPollerTiming timing) {
  std::lock_guard lock(relayPollTimingMu);
  relayPollTiming = timing;
}

// Returns a copy, so the lock is never held during a wait or a listing. The task asks again on
// each pass; a new interval takes effect after the wait under way.
relayPollerTiming Server::currentRelayPollerTiming() const {
  std::lock_guard lock(relayPollTimingMu);
  return relayPollTiming;
}

void Server::startRelayPoller(const Context& ctx) {
  // Called by startBackgroundTasks with threadsMu held. Not counted in bgWG: a listing that
  // hangs must not hold up Shutdown; the task ends with ctx and the destructor joins it.
  threads.emplace_back([weak = weak_from_this(), ctx] {
    relayPollState st;
    // Holds the server weakly: a strong reference inside the task's own state would keep the
    // server alive as long as the task runs.
    st.notifyFn = [weak](const std::string& title, const std::string& subtitle, const std::string& body,
                         const std::string& tab, const std::map<std::string, std::string>& extras) {
      if (auto self = weak.lock()) self->sendDesktopNotification(title, subtitle, body, tab, extras);
    };
    {
      auto self = weak.lock();
      if (!self) return;
      auto delay = self->currentRelayPollerTiming().FirstPassDelay;
      self.reset();
      // A true result means ctx ended during the wait, so the task leaves without a pass.
      if (delay.count() > 0 && ctx.WaitFor(delay)) return;
    }
    for (;;) {
      auto self = weak.lock();
      if (!self || ctx.Done()) return;
      self->pollRelayOnce(ctx, &st);
      auto interval = self->currentRelayPollerTiming().Interval;
      self.reset();  // the wait holds no reference, so the server may go away meanwhile
      if (ctx.WaitFor(interval)) return;
    }
  });
}

void Server::pollRelayOnce(const Context& ctx, relayPollState* st) {
  if (!st) return;
  // Read anew on each pass, so a sign-in or a change of account takes effect without a restart.
  auto loaded = config::LoadFrom(homeDir);
  if (loaded.error) return;
  const config::Config& cfg = loaded.config;
  // Returns before the scope check, so signing out and back in with the same account keeps the
  // known ids.
  if (str::TrimSpace(cfg.ServerURL).empty() || str::TrimSpace(cfg.APIKey).empty()) return;
  auto client = remote::NewClient(cfg);

  std::string scope = relayPollScopeKey(cfg.ServerURL, cfg.APIKey);
  // Reset before the listing: if that fails, initialized stays false and the next good listing
  // seeds silently.
  if (scope != st->scopeKey) {
    st->scopeKey = scope;
    st->initialized = false;
    st->seen.clear();
  }

  remote::ShareListQuery q;
  q.Box = "received";
  q.Limit = kRelayPollListLimit;
  auto [listCtx, cancel] = Context::WithTimeout(ctx, currentRelayPollerTiming().ListTimeout);
  auto listed = client.ListShares(listCtx, q);
  cancel();
  // The known ids stay as they are, so relays that arrived meanwhile are reported by the next good
  // pass.
  if (!listed) return;

  if (!st->initialized) {
    for (const auto& share : listed->Shares) {
      std::string id(str::TrimSpace(share.ID));
      if (!id.empty()) st->seen.insert(id);
    }
    st->initialized = true;
    return;
  }

  // Points into listed->Shares, so listed must stay alive and unchanged until the last use below.
  std::vector<const remote::SessionShare*> fresh;
  for (const auto& share : listed->Shares) {
    std::string id(str::TrimSpace(share.ID));
    // A blank id could not be told apart from others later. Inserting at once also drops an id
    // repeated within one listing.
    if (id.empty() || st->seen.contains(id)) continue;
    st->seen.insert(id);
    // A relay first met already answered is only remembered, whatever it becomes later.
    if (countsAsPending(share.MyStatus)) fresh.push_back(&share);
  }
  if (fresh.empty()) return;

  // The first fresh relay in the server's order gives title and sender for the whole batch.
  const remote::SessionShare& first = *fresh.front();
  std::string title(str::TrimSpace(first.Title));
  if (title.empty()) title = i18n::Pick("新的团队接力任务", "New team relay task");
  std::string from = firstNonBlank(first.SharedByName, first.SharedByUsername);
  if (from.empty()) from = i18n::Pick("同事", "Teammate");
  std::string project = firstNonBlank(first.ProjectName, first.ProjectKey);

  const int n = static_cast<int>(fresh.size());
  std::string subtitle;
  std::string body;
  if (n == 1) {
    subtitle = project.empty() ? i18n::Pickf("来自 {}", "From {}", from)
                               : i18n::Pickf("来自 {} · {}", "From {} · {}", from, project);
    body = assistant::truncateNotifyBody(title, kRelayNotifyBodyLimit);
  } else {
    subtitle = i18n::Pickf("收到 {} 条新的团队接力", "Received {} new team relays", n);
    // The Chinese text names the whole count, the English one the others beside the first.
    std::string full = i18n::IsEnglish() ? fmt::format("{} and {} more tasks", title, n - 1)
                                         : fmt::format("{} 等 {} 条任务", title, n);
    body = assistant::truncateNotifyBody(full, kRelayNotifyBodyLimit);
  }
  std::string heading = i18n::Pick("TraceLoom 团队接力", "TraceLoom Team Relay");
  if (st->notifyFn) st->notifyFn(heading, subtitle, body, "relay", {{"subtab", "received"}, {"status", "pending"}});

  json::Value payload = json::Value::object();
  // The server's own total, which may differ from n: it can include relays already known.
  payload["unacknowledged_count"] = listed->UnacknowledgedCount;
  payload["new_count"] = n;
  payload["latest_title"] = title;
  payload["latest_from"] = from;
  Broadcast("relay_received", payload);
}

}  // namespace tl::gui
