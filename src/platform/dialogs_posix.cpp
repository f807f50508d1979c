// There is no native consent dialog here: the call says so, and the held session stays held
// until the Control Center answers it.
#include "platform/dialogs_internal.h"

namespace tl::platform {

Result<std::string> showNativeConsentDialog(const Context&, const ConsentDialogSpec&) { return Fail(ErrNoDialog); }

}  // namespace tl::platform
