// The platform half of the dialogs (dialogs_posix.cpp, dialogs_windows.cpp).
#pragma once

#include <string>

#include "platform/dialogs.h"

namespace tl::platform {

Result<std::string> showNativeConsentDialog(const Context& ctx, const ConsentDialogSpec& spec);

}  // namespace tl::platform
