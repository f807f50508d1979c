// Links of the program's own scheme, traceloom: a sign-in link carries a one-time code, any
// other link opens the main window on a tab. Any web page can launch such a link, so a link
// never chooses the reporting server on its own: one that names a server other than the one
// in force is held until the user confirms it (/api/local/deeplink/confirm).
#include <optional>
#include <vector>

#include "base/strings.h"
#include "base/url.h"
#include "config/config.h"
#include "gui/auth_internal.h"
#include "gui/server.h"
#include "i18n/i18n.h"

namespace tl::gui {
namespace {

constexpr std::chrono::minutes kHeldLinkLifetime{10};

struct parsedLink {
  std::string scheme;  // lower case
  std::string host;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;  // in order, repeats kept

  std::string first(std::string_view name) const {
    for (const auto& [k, v] : query) {
      if (k == name) return v;
    }
    return "";
  }
};

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Query text as a form decodes it: "+" is a blank; a malformed escape drops that pair only.
std::optional<std::string> queryUnescape(std::string_view s) { return url::PathUnescape(str::ReplaceAll(s, "+", " ")); }

// Splits a link the way a general URL parser does; nullopt when it is no URL at all (control
// characters, a malformed escape in host or path, a port that is not a number).
std::optional<parsedLink> parseLink(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  text = text.substr(0, text.find('#'));
  parsedLink out;
  size_t colon = text.find(':');
  if (colon == 0) return std::nullopt;  // "missing protocol scheme"
  if (colon != std::string_view::npos) {
    bool valid = true;
    for (size_t i = 0; i < colon; ++i) valid = valid && isSchemeChar(text[i], i == 0);
    if (valid) {
      out.scheme = str::ToLowerASCII(text.substr(0, colon));
      text.remove_prefix(colon + 1);
    }
  }
  std::string_view rawQuery;
  if (size_t q = text.find('?'); q != std::string_view::npos) {
    rawQuery = text.substr(q + 1);
    text = text.substr(0, q);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    size_t slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view hostPart = authority;
    if (!authority.starts_with("[")) {
      if (size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
        for (char c : authority.substr(pc + 1)) {
          if (c < '0' || c > '9') return std::nullopt;
        }
        hostPart = authority.substr(0, pc);
      }
    }
    auto host = url::HostUnescape(hostPart);
    if (!host) return std::nullopt;
    out.host = *host;
  }
  auto path = url::PathUnescape(text);
  if (!path) return std::nullopt;
  out.path = *path;
  for (std::string_view pair : str::Split(rawQuery, "&")) {
    if (pair.empty() || str::Contains(pair, ";")) continue;
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.query.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Server::authOutcome failed(int status, std::string message) {
  Server::authOutcome out;
  out.Status = status;
  out.Error = std::move(message);
  return out;
}

}  // namespace

Server::authOutcome Server::processDeepLink(const Context& ctx, std::string_view link) {
  auto parsed = parseLink(str::TrimSpace(link));
  if (!parsed || str::TrimSpace(parsed->scheme) != "traceloom") return failed(400, "invalid traceloom deep link");
  const std::string host = str::ToLower(str::TrimSpace(parsed->host));
  const std::string path = str::ToLower(str::TrimSpace(parsed->path));
  const std::string code(str::TrimSpace(parsed->first("exchange_code")));

  const bool signIn = !code.empty() || (host == "auth" && path.starts_with("/callback"));
  if (!signIn) {
    const std::string tab(str::TrimSpace(parsed->first("tab")));
    bringMainWindowToFront(tab);
    authOutcome out;
    out.Body["action"] = "open";
    out.Body["ok"] = true;
    out.Body["tab"] = tab;
    return out;
  }

  const std::string named = parsed->first("server_url");
  if (!code.empty() && !str::TrimSpace(named).empty()) {
    auto checked = normalizeServerURL(named);
    if (!checked) return failed(400, checked.error().message());
    const std::string inForce = trimServerURL(config::LoadFrom(homeDir).config.ServerURL);
    if (inForce.empty() || !sameServerURL(*checked, inForce)) {
      // Signing in there would send this machine's uploads to a server the link chose: the
      // user decides first.
      {
        std::lock_guard lock(mu);
        heldLink = heldDeepLink{code, *checked, clockNow() + kHeldLinkLifetime};
      }
      bringMainWindowToFront("settings");
      json::Value event = json::Value::object();
      event["server_url"] = *checked;
      Broadcast("deeplink_confirm", event);
      authOutcome out;
      out.Body["action"] = "confirm";
      out.Body["ok"] = true;
      out.Body["server_url"] = *checked;
      return out;
    }
  }
  authOutcome out = redeemAuthCode(ctx, code, named);
  if (!out.Error) out.Body["action"] = "auth";
  return out;
}

Reply Server::handleDeepLink(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::string link;
  if (!decodeJSONBody(req, {{"url", &link}})) return writeError(400, "invalid JSON body");
  return outcomeReply(processDeepLink(req.Ctx, link));
}

Reply Server::handleDeepLinkConfirm(const Request& req) {
  if (req.Method != "GET" && req.Method != "POST") return methodNotAllowed();
  bool accept = false;
  if (req.Method == "POST" && !decodeJSONBody(req, {{"accept", &accept}})) return writeError(400, "invalid JSON body");
  std::optional<heldDeepLink> held;
  {
    std::lock_guard lock(mu);
    if (heldLink && clockNow() >= heldLink->expiresAt) heldLink.reset();
    held = heldLink;
    if (req.Method == "POST") heldLink.reset();  // answered either way: the code is used once
  }
  if (req.Method == "GET") {
    json::Value v = json::Value::object();
    v["pending"] = held.has_value();
    v["server_url"] = held ? held->serverURL : std::string();
    return writeJSON(200, v);
  }
  if (!held) return writeError(404, i18n::Pick("没有等待确认的登录链接", "no sign-in link awaiting confirmation"));
  if (!accept) {
    json::Value v = json::Value::object();
    v["ok"] = true;
    return writeJSON(200, v);
  }
  authOutcome out = redeemAuthCode(req.Ctx, held->code, held->serverURL);
  if (!out.Error) out.Body["action"] = "auth";
  return outcomeReply(out);
}

}  // namespace tl::gui
