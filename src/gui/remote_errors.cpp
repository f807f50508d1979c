/*
 * Turns a failed call to the remote server into an HTTP error reply: the Error overload sorts the
 * error into a RemoteFailure, and the other picks status and text from it.
 */
#include "gui/remote_errors.h"

#include "i18n/i18n.h"
#include "remote/remote.h"

namespace tl::gui {

Reply writeRemoteError(const RemoteFailure& failure) {
  if (failure.ServerURLNotConfigured) {
    return writeError(400, i18n::Pick("尚未配置服务端地址，请先在“账号与连接设置”中登录或配置 Server URL",
                                      "Server URL is not configured. Please sign in or configure Server URL in Settings first."));
  }
  if (failure.IsAPIError) {
    // An error status passes through, so 404 stays 404. Values such as 0 or 302 become 502, as
    // they would not read as a failure.
    int status = (failure.StatusCode >= 400 && failure.StatusCode <= 599) ? failure.StatusCode : 502;
    return writeError(status, failure.Message);
  }
  // Without an answer from the API there is no status to pass on.
  return writeError(502, failure.Message);
}

Reply writeRemoteError(const Error& err) {
  RemoteFailure f;
  // Only the client's own error counts: the uploader's error of the same text is another one.
  f.ServerURLNotConfigured = err.Is(remote::ErrRemoteServerURLNotConfigured);
  if (auto api = remote::AsAPIError(err)) {
    f.IsAPIError = true;
    f.StatusCode = api->StatusCode;
    f.Message = api->Message;
  } else {
    f.Message = err.message();
  }
  return writeRemoteError(f);
}

}  // namespace tl::gui
