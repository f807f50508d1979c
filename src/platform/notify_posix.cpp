#include "platform/notify.h"

namespace tl::platform {

Status ShowNotification(const std::string& title, const std::string& body, const DetachedStarter& start) {
  auto program = LookPath("notify-send");
  if (!program) return Fail(ErrNoNotifier);
  StartSpec spec;
  spec.program = *program;
  // "--" ends the options, so a title or body beginning with "-" is shown, not parsed.
  spec.args = {"--app-name=TraceLoom", "--expire-time=5000", "--", title, body};
  return start ? start(spec) : StartDetached(spec);
}

}  // namespace tl::platform
