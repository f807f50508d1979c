// The Control Center's answer for a failed call to the reporting server, shared by the handlers
// that call the reporting-server client. Kept apart from the router, which knows nothing of
// that client.
#pragma once

#include <string>

#include "base/error.h"
#include "gui/router.h"

namespace tl::gui {

// writeRemoteError's view of a failed call to the reporting server, filled by the client's
// error classification.
struct RemoteFailure {
  bool ServerURLNotConfigured = false;  // the client's own "server_url is not configured"
  bool IsAPIError = false;              // the server answered outside 2xx
  int StatusCode = 0;                   // of the APIError
  std::string Message;                  // the APIError's message, else the error's text
};
// 400 with the localized "configure the server URL" hint; an APIError's status when it lies
// in 400..599, else 502, with its message; 502 with the text for anything else.
Reply writeRemoteError(const RemoteFailure& failure);
// The same for an error of the reporting-server client (remote::ErrRemoteServerURLNotConfigured,
// an APIError, anything else).
Reply writeRemoteError(const Error& err);

}  // namespace tl::gui
