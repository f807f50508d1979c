#pragma once

#include <string>

namespace tl::platform {

// The operating system's user locale name (e.g. "zh-CN"), empty when the system has none to
// tell; on POSIX the environment decides and this is empty.
std::string UserDefaultLocaleName();
// The primary language id of the user interface language (4 Chinese, 9 English); 0 unknown.
int UserDefaultUILanguagePrimary();

}  // namespace tl::platform
