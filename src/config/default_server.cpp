// The built-in reporting server address, fixed when the program is built (CMake cache variable
// TL_DEFAULT_SERVER_URL). Kept in a file of its own so that changing it rebuilds one object.
#include "base/strings.h"
#include "config/config.h"

#ifndef TL_DEFAULT_SERVER_URL
#define TL_DEFAULT_SERVER_URL ""
#endif

namespace tl::config {

// In the same form as a loaded address (no blanks, no trailing "/"), whatever the build
// setting was typed as.
std::string DefaultServerURL() {
  return std::string(str::TrimRight(str::TrimSpace(TL_DEFAULT_SERVER_URL), "/"));
}

}  // namespace tl::config
