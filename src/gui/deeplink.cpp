// The traceloom:// scheme for the current user, rewritten at every desktop start so it follows
// the stable desktop copy. Windows runs the command with --open-url and the link.
#include "base/strings.h"
#include "gui/desktop.h"
#include "platform/registry.h"

namespace tl::gui {

namespace reg = platform::registry;

Status setHKCUDefaultString(std::string_view keyPath, std::string_view valueName, std::string_view text) {
  if (keyPath.find('\0') != std::string_view::npos || valueName.find('\0') != std::string_view::npos) {
    return Fail(Errorf("invalid argument: {} holds a zero character", keyPath));
  }
  auto key = reg::CreateKey(reg::Root::CurrentUser, keyPath);
  if (!key) return Fail(Errorf("RegCreateKeyExW({}) failed: {}", keyPath, key.error().message()));
  if (auto st = key->SetString(valueName, text); !st) {
    return Fail(Errorf("RegSetValueExW({}) failed: {}", keyPath, st.error().message()));
  }
  return {};
}

Status registerDeepLinkProtocol(std::string_view command) {
  std::string_view exe = str::TrimSpace(command);
  if (exe.empty()) return {};
  const std::string root = "Software\\Classes\\traceloom";
  if (auto st = setHKCUDefaultString(root, "", "URL:TraceLoom Protocol"); !st) return st;
  if (auto st = setHKCUDefaultString(root, "URL Protocol", ""); !st) return st;
  return setHKCUDefaultString(root + "\\shell\\open\\command", "", fmt::format("\"{}\" --open-url \"%1\"", exe));
}

}  // namespace tl::gui
