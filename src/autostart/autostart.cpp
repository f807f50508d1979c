#include "autostart/autostart.h"

#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/registry.h"

namespace tl::autostart {

namespace reg = platform::registry;

Result<std::string> resolveUserHome(std::string_view userHome) {
  std::string_view trimmed = str::TrimSpace(userHome);
  if (!trimmed.empty()) return platform::CleanPath(std::string(trimmed));
  auto home = platform::UserHomeDir();
  if (!home) return Fail(home.error());
  return platform::CleanPath(*home);
}

bool IsEnabled(std::string_view userHome) {
  if (!resolveUserHome(userHome)) return false;
  auto key = reg::OpenKey(reg::Root::CurrentUser, kRunKey, reg::Access::Read);
  if (!key) return false;
  // Only the size matters: an empty text is two bytes (its terminating zero).
  auto value = key->QueryValue(kRunValue, 1 << 20);
  return value && value->size > 2;
}

}  // namespace tl::autostart
