// The sign-in client: obtains this machine's account (API key, organisation, reporting
// identity) from the reporting server, either by a browser sign-in that polls until the user
// approved it (Login) or by a one-time web authorization code (ExchangeCode). Both talk to the
// three key-less routes under /api/auth/cli/, merge the approval into a base configuration and
// store nothing: the Control Center saves the result.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "platform/http_client.h"

namespace tl::authcli {

// A web authorization code that was already used. Callers test for it through the wrap chain
// (err.Is(ErrAuthCodeConsumed)); the error's text is the server's explanation.
inline constexpr ErrorCode ErrAuthCodeConsumed{"auth code consumed"};

// Replies of the sign-in routes are read up to this size.
inline constexpr size_t kMaxReplyBody = size_t{1} << 20;
inline constexpr std::chrono::seconds kDefaultHTTPTimeout{15};
inline constexpr std::chrono::milliseconds kDefaultPollInterval{1500};
inline constexpr std::chrono::seconds kDefaultLoginTimeout{600};

using URLOpener = std::function<Status(const std::string& url)>;

struct LoginOptions {
  std::string ServerURL;
  // Base configuration: its server_url is the fallback address, and the approval is merged
  // into a copy of it.
  config::Config Config;
  bool NoBrowser = false;
  URLOpener OpenBrowser;  // null: OpenSystemBrowser
  std::shared_ptr<const platform::HttpClient> HTTPClient;  // null: a client with 15 s per request
  std::function<void(std::string_view)> Out;                // progress text; null: discarded
  std::chrono::milliseconds PollInterval{0};  // <= 0: the server's poll_interval_ms, else 1.5 s
  std::chrono::milliseconds Timeout{0};       // <= 0: the server's expires_in, else 600 s
};

struct LoginResult {
  config::Config Config;       // the base with the approved values merged in
  std::string EnterpriseName;  // as the server sent it
  std::string UserCode;        // of the browser sign-in; empty after a code exchange
};

// The browser sign-in: start, open the authorization page, poll until a final status, the
// time limit or the end of ctx (whose error is then returned).
Result<LoginResult> Login(const Context& ctx, const LoginOptions& options);

// The code sign-in: one exchange request. A blank code fails before anything is sent.
Result<LoginResult> ExchangeCode(const Context& ctx, std::string_view serverURL, std::string_view code,
                                 std::shared_ptr<const platform::HttpClient> client, const config::Config& base);

// Opens the URL in the default browser through the platform's checked URL opener; returns once
// the opener has started.
Status OpenSystemBrowser(const std::string& url);

}  // namespace tl::authcli
