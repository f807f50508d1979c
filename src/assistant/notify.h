// Desktop notifications of the assistant when no page shows them itself: a notification-area
// balloon from a hidden PowerShell process on Windows, the platform's notifier elsewhere. The
// notifier is replaceable as a whole.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tl::assistant {

using NotifyFunc = std::function<void(const std::string& title, const std::string& subtitle, const std::string& body)>;

// Calls the package's notifier when one is set.
void NotifyDesktop(const std::string& title, const std::string& subtitle, const std::string& body);
// Replaces the notifier (nullptr: none); returns the previous one.
NotifyFunc SetDesktopNotifier(NotifyFunc fn);
// Shows the notification and returns at once; failures are not reported.
void defaultNotifyDesktop(const std::string& title, const std::string& subtitle, const std::string& body);

// The title (the default one when blank) and the message (subtitle, a blank, body) shown.
struct BalloonText {
  std::string Title;
  std::string Message;
};
BalloonText balloonText(const std::string& title, const std::string& subtitle, const std::string& body);
// The PowerShell script of the balloon: fixed text around the base64 of title and message.
std::string balloonScript(const BalloonText& text);
// The arguments of the hidden PowerShell run of that script (-EncodedCommand).
std::vector<std::string> balloonArgs(const BalloonText& text);

// Surrounding white space removed, inner runs collapsed to one blank, cut to `limit`
// characters with "…" as the last one (limit 1: the first character alone; 0 or less: uncut).
std::string truncateNotifyBody(std::string_view text, int limit);

}  // namespace tl::assistant
