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

namespace tl::autostart {

Status SetEnabled(std::string_view userHome, std::string_view launchCommand, const std::vector<std::string>& args,
                  bool enabled) {
  if (auto home = resolveUserHome(userHome); !home) return Fail(home.error());
  std::string_view command = str::TrimSpace(launchCommand);
  if (enabled) {
    if (command.empty()) return Fail(Error("launchCommand must not be empty when enabling autostart"));
    auto key = reg::CreateKey(reg::Root::CurrentUser, kRunKey);
    if (!key) return Fail(Wrap(key.error(), "RegCreateKeyExW failed"));
    if (auto st = key->SetString(kRunValue, FormatWindowsCommand(command, args)); !st) {
      return Fail(Wrap(st.error(), "RegSetValueExW failed"));
    }
    return {};
  }
  auto key = reg::OpenKey(reg::Root::CurrentUser, kRunKey, reg::Access::Write);
  if (!key) {
    if (key.error().Is(reg::ErrKeyNotFound)) return {};  // nothing to remove
    return Fail(Wrap(key.error(), "RegOpenKeyExW failed"));
  }
  if (auto st = key->DeleteValue(kRunValue); !st && !st.error().Is(reg::ErrValueNotFound)) {
    return Fail(Wrap(st.error(), "RegDeleteValueW failed"));
  }
  return {};
}

std::string FormatWindowsCommand(std::string_view executable, const std::vector<std::string>& args) {
  std::string out = quoteWindowsCommandPart(executable);
  for (const auto& a : args) {
    out += ' ';
    out += quoteWindowsArg(a);
  }
  return out;
}

std::string quoteWindowsCommandPart(std::string_view executable) {
  std::string_view t = str::TrimSpace(executable);
  if (t.empty()) return "\"\"";
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return std::string(t);
  std::string out = "\"";
  for (char c : t) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string quoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace tl::autostart
