#include "platform/locale.h"

namespace tl::platform {

// On POSIX the language comes from the environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), which
// the i18n package reads itself; the system has nothing more to say.
std::string UserDefaultLocaleName() { return {}; }

int UserDefaultUILanguagePrimary() { return 0; }

}  // namespace tl::platform
