// The desktop notifier and the notification body cut.
#include "assistant/notify.h"

#include <mutex>
#include <thread>

#include "assistant/host.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/dialogs.h"
#include "platform/notify.h"

namespace tl::assistant {
namespace {

std::mutex notifierMu;
NotifyFunc& notifier() {
  static NotifyFunc fn = defaultNotifyDesktop;
  return fn;
}

}  // namespace

void NotifyDesktop(const std::string& title, const std::string& subtitle, const std::string& body) {
  NotifyFunc fn;
  {
    std::lock_guard lock(notifierMu);
    fn = notifier();
  }
  if (fn) fn(title, subtitle, body);
}

NotifyFunc SetDesktopNotifier(NotifyFunc fn) {
  std::lock_guard lock(notifierMu);
  NotifyFunc old = notifier();
  notifier() = std::move(fn);
  return old;
}

BalloonText balloonText(const std::string& title, const std::string& subtitle, const std::string& body) {
  BalloonText t;
  t.Title = std::string(str::TrimSpace(title));
  if (t.Title.empty()) t.Title = i18n::Pick("TraceLoom AI 助手", "TraceLoom AI Assistant");
  t.Message = std::string(str::TrimSpace(std::string(str::TrimSpace(subtitle)) + " " + std::string(str::TrimSpace(body))));
  return t;
}

std::string balloonScript(const BalloonText& text) {
  // Title and message are base64 decoded inside the script: no text of theirs is ever code.
  return "Add-Type -AssemblyName System.Windows.Forms; Add-Type -AssemblyName System.Drawing; "
         "$t = " + platform::PowerShellText(text.Title) + "; $m = " + platform::PowerShellText(text.Message) +
         "; $n = New-Object System.Windows.Forms.NotifyIcon; $n.Icon = [System.Drawing.SystemIcons]::Information; "
         "$n.Visible = $true; $n.ShowBalloonTip(5000, $t, $m, [System.Windows.Forms.ToolTipIcon]::Info); "
         "Start-Sleep -Milliseconds 300; $n.Dispose()";
}

std::vector<std::string> balloonArgs(const BalloonText& text) {
  return {"-NoProfile", "-WindowStyle", "Hidden", "-EncodedCommand", platform::EncodePowerShellCommand(balloonScript(text))};
}

void defaultNotifyDesktop(const std::string& title, const std::string& subtitle, const std::string& body) {
  BalloonText t = balloonText(title, subtitle, body);
  // Started detached either way: the caller never waits, and a failure to start is ignored.
  if (host::UsesPowerShellBalloon()) {
    platform::StartSpec spec;
    spec.program = "powershell";
    spec.args = balloonArgs(t);
    (void)platform::StartDetached(spec);
    return;
  }
  (void)platform::ShowNotification(t.Title, t.Message);
}

std::string truncateNotifyBody(std::string_view text, int limit) {
  std::string collapsed = str::CollapseSpace(text);
  if (collapsed.empty()) return "";
  if (limit <= 0 || str::RuneCount(collapsed) <= size_t(limit)) return collapsed;
  if (limit == 1) return std::string(str::FirstRunes(collapsed, 1));
  return std::string(str::FirstRunes(collapsed, size_t(limit - 1))) + "…";
}

}  // namespace tl::assistant
