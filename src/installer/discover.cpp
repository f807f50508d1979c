// Application discovery: where an agent's application or command-line tool is installed. The
// caller's folders first, then, only with system discovery, the usual install folders, the
// Uninstall entries of the registry, the search path with the user's tool folders and the code
// editors' extension folders. Nothing is written; every failure only means "not found".
#include <algorithm>

#include "base/strings.h"
#include "installer/internal.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace tl::installer {

namespace reg = platform::registry;

const std::vector<std::string>& targetBinaryNames(std::string_view target) {
  static const std::vector<std::string> none;
  static const std::vector<std::string> claude = {"claude.exe", "claude.cmd", "claude"};
  static const std::vector<std::string> codex = {"Codex.exe", "codex.exe", "codex.cmd", "codex"};
  static const std::vector<std::string> antigravity = {"Antigravity.exe", "agy.exe", "antigravity.exe", "agy.cmd", "agy"};
  static const std::vector<std::string> workbuddy = {"WorkBuddy AI.exe", "workbuddy-ai.exe", "WorkBuddy.exe",
                                                     "workbuddy.exe",    "CodeBuddy.exe",    "codebuddy.exe"};
  static const std::vector<std::string> cursor = {"Cursor.exe", "cursor.exe", "cursor.cmd", "cursor"};
  if (target == "claude-code") return claude;
  if (target == "codex") return codex;
  if (target == "antigravity") return antigravity;
  if (target == "workbuddy") return workbuddy;
  if (target == "cursor") return cursor;
  return none;
}

const std::vector<std::string>& targetAppKeywords(std::string_view target) {
  static const std::vector<std::string> none;
  static const std::vector<std::string> claude = {"claude code", "claude"};
  static const std::vector<std::string> codex = {"codex"};
  static const std::vector<std::string> antigravity = {"antigravity"};
  static const std::vector<std::string> workbuddy = {"workbuddy ai", "workbuddy-ai", "workbuddy", "codebuddy"};
  static const std::vector<std::string> cursor = {"cursor"};
  if (target == "claude-code") return claude;
  if (target == "codex") return codex;
  if (target == "antigravity") return antigravity;
  if (target == "workbuddy") return workbuddy;
  if (target == "cursor") return cursor;
  return none;
}

namespace {

std::string Join(std::string_view a, std::string_view b) { return platform::JoinPath(a, b); }

bool IsFile(const std::string& p) { return pathExists(p) && !isDir(p); }

}  // namespace

std::string findMatchingBinaryInDir(std::string_view target, const std::string& dir) {
  const auto& names = targetBinaryNames(target);
  if (names.empty() || !isDir(dir)) return "";
  auto entries = platform::ReadDir(dir);
  for (const auto& n : names) {
    std::string p = Join(dir, n);
    if (!IsFile(p)) continue;
    // On a disk that ignores letter case the name hits an entry spelled otherwise: the path
    // given back is spelled as the folder lists it.
    if (entries) {
      const auto same = [&n](const auto& e) { return e.name == n; };
      const auto folded = [&n](const auto& e) { return str::EqualFold(e.name, n); };
      if (std::none_of(entries->begin(), entries->end(), same)) {
        if (auto it = std::find_if(entries->begin(), entries->end(), folded); it != entries->end()) {
          return Join(dir, it->name);
        }
      }
    }
    return p;
  }
  if (!entries) return "";
  for (const auto& e : *entries) {
    std::string p = Join(dir, e.name);
    if (isDir(p)) continue;
    for (const auto& n : names) {
      if (str::EqualFold(e.name, n)) return p;
    }
  }
  return "";
}

std::string findAppInDirectory(std::string_view target, const std::string& dir) {
  if (!isDir(dir)) return "";
  if (std::string hit = findMatchingBinaryInDir(target, dir); !hit.empty()) return hit;
  auto entries = platform::ReadDir(dir);
  if (!entries) return "";
  // Every entry is tried with the first keyword before any is tried with the next.
  for (const auto& kw : targetAppKeywords(target)) {
    for (const auto& e : *entries) {
      std::string lower = str::ToLower(e.name);
      if (!str::Contains(lower, kw)) continue;
      std::string p = Join(dir, e.name);
      const bool folder = isDir(p);
      if (folder && str::HasSuffix(lower, ".app")) return p;
      if (!folder && (str::HasSuffix(lower, ".exe") || str::EqualFold(e.name, kw))) return p;
      if (folder) {
        if (std::string hit = findMatchingBinaryInDir(target, p); !hit.empty()) return hit;
      }
    }
  }
  return "";
}

std::string expandWindowsPercentVars(std::string_view text, const InstallerOptions& opts) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '%') {
      size_t close = text.find('%', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        std::string v = lookupEnv({std::string(text.substr(i + 1, close - i - 1))}, opts);
        if (!v.empty()) {
          out += v;
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

namespace {

// The text of a REG_SZ or REG_EXPAND_SZ value that fits 2,048 bytes; empty otherwise.
std::string regQueryString(const reg::Key& key, std::string_view name, const InstallerOptions& opts) {
  auto v = key.QueryValue(name, 2048);
  if (!v || v->size < 2 || (v->type != reg::kTypeSZ && v->type != reg::kTypeExpandSZ)) return "";
  std::string text(str::TrimSpace(v->text));
  if (v->type == reg::kTypeExpandSZ) text = expandWindowsPercentVars(text, opts);
  return text;
}

// The executable a registry value names: a quoted path, the text before an icon index, or the
// text up to ".exe" when arguments follow; it counts only when it is an existing file.
std::string ExecutableOfValue(std::string_view value) {
  std::string_view t = str::TrimSpace(value);
  std::string p;
  size_t close = t.size() > 1 && t[0] == '"' ? t.find('"', 1) : std::string_view::npos;
  std::string lower = str::ToLowerASCII(t);
  size_t comma = t.find(',');
  size_t exe = lower.find(".exe");
  if (close != std::string_view::npos && close > 1) {
    p = std::string(t.substr(1, close - 1));
  } else if (comma != std::string_view::npos && comma > 0) {
    p = std::string(str::TrimSpace(t.substr(0, comma)));
  } else if (exe != std::string::npos && exe > 0) {
    p = std::string(str::TrimSpace(t.substr(0, exe + 4)));
  } else {
    p = std::string(t);
  }
  if (p.empty()) return "";
  p = platform::CleanPath(p);
  return IsFile(p) ? p : "";
}

}  // namespace

std::string extractValidWindowsPathFromRegistry(std::string_view target, std::string_view install_location,
                                                std::string_view display_icon, std::string_view uninstall_string) {
  if (std::string icon = ExecutableOfValue(display_icon); !icon.empty() && !str::Contains(str::ToLower(icon), "uninstall")) {
    return icon;
  }
  if (std::string loc = cleanUserInputPath(install_location); isDir(loc)) {
    std::string hit = findMatchingBinaryInDir(target, loc);
    return hit.empty() ? loc : hit;
  }
  if (std::string un = ExecutableOfValue(uninstall_string); !un.empty()) {
    std::string dir = platform::DirName(un);
    std::string hit = findMatchingBinaryInDir(target, dir);
    if (!hit.empty()) return hit;
    if (isDir(dir)) return dir;
  }
  return "";
}

std::string detectAppFromWindowsRegistry(std::string_view target, const InstallerOptions& opts) {
  const auto& keywords = targetAppKeywords(target);
  if (keywords.empty()) return "";
  struct source {
    reg::Root root;
    const char* path;
    reg::Access access;
  };
  static constexpr source kSources[] = {
      {reg::Root::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", reg::Access::Read},
      {reg::Root::LocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", reg::Access::Read64},
      {reg::Root::LocalMachine, "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
       reg::Access::Read},
  };
  // A key that fails at every index (deleted while it is listed) must still end its listing.
  constexpr int kMaxConsecutiveFailures = 64;
  std::string first;
  for (const auto& src : kSources) {
    auto parent = reg::OpenKey(src.root, src.path, src.access);
    if (!parent) continue;
    int failures = 0;
    for (uint32_t i = 0;; ++i) {
      auto name = parent->EnumSubKey(i, 256);
      if (!name) {
        if (name.error().Is(reg::ErrNoMoreItems) || ++failures >= kMaxConsecutiveFailures) break;
        continue;
      }
      failures = 0;
      if (name->empty()) continue;
      std::string display, location, icon, uninstall;
      {
        auto sub = parent->OpenSubKey(*name);
        if (!sub) continue;
        display = regQueryString(*sub, "DisplayName", opts);
        location = regQueryString(*sub, "InstallLocation", opts);
        icon = regQueryString(*sub, "DisplayIcon", opts);
        uninstall = regQueryString(*sub, "UninstallString", opts);
      }
      std::string match = str::ToLower(display + " " + *name);
      bool hit = false;
      for (const auto& kw : keywords) hit = hit || str::Contains(match, kw);
      if (!hit) continue;
      std::string path = extractValidWindowsPathFromRegistry(target, location, icon, uninstall);
      if (path.empty()) continue;
      if (target == "workbuddy" && isWorkBuddyIntlAppPath(path)) return path;
      if (first.empty()) first = path;
    }
  }
  return first;
}

std::string detectOSApp(std::string_view target, const std::string& user_home, const InstallerOptions& opts) {
  if (targetAppKeywords(target).empty()) return "";
  std::string local = lookupEnv({"LOCALAPPDATA"}, opts);
  if (local.empty() && !user_home.empty()) local = Join(Join(user_home, "AppData"), "Local");
  std::string roaming = lookupEnv({"APPDATA"}, opts);
  if (roaming.empty() && !user_home.empty()) roaming = Join(Join(user_home, "AppData"), "Roaming");
  std::vector<std::string> dirs;
  if (!local.empty()) {
    dirs.push_back(Join(local, "Programs"));
    dirs.push_back(local);
  }
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
    if (std::string d = lookupEnv({var}, opts); !d.empty()) dirs.push_back(d);
  }
  for (const auto& d : dirs) {
    if (std::string hit = findAppInDirectory(target, d); !hit.empty()) return hit;
  }
  if (std::string hit = detectAppFromWindowsRegistry(target, opts); !hit.empty()) return hit;
  if (!roaming.empty()) return findAppInDirectory(target, roaming);
  return "";
}

std::string detectCLIBinary(std::string_view target, const std::string& user_home, const InstallerOptions& opts) {
  // The search path is the process's own, also when the options carry an environment.
  for (const auto& name : targetBinaryNames(target)) {
    auto found = platform::LookPath(name);
    if (found && pathExists(*found)) return *found;
  }
  std::vector<std::string> dirs;
  if (!user_home.empty()) {
    for (const char* rel : {".local/bin", ".cargo/bin", ".claude/local", ".antigravity/antigravity/bin",
                            ".npm-global/bin", ".nvm/current/bin"}) {
      dirs.push_back(Join(user_home, rel));
    }
  }
  if (std::string appdata = lookupEnv({"APPDATA"}, opts); !appdata.empty()) dirs.push_back(Join(appdata, "npm"));
  if (std::string local = lookupEnv({"LOCALAPPDATA"}, opts); !local.empty()) {
    dirs.push_back(Join(Join(local, "Microsoft"), "WindowsApps"));
    dirs.push_back(Join(local, "pnpm"));
  }
  for (const auto& d : dirs) {
    if (std::string hit = findMatchingBinaryInDir(target, d); !hit.empty()) return hit;
  }
  return "";
}

std::string detectIDEExtension(std::string_view target, const std::string& user_home) {
  std::string prefix;
  if (target == "codex") prefix = "openai.chatgpt-";
  if (target == "claude-code") prefix = "anthropic.claude-code-";
  if (prefix.empty() || user_home.empty()) return "";
  for (const char* rel : {".vscode/extensions", ".vscode-insiders/extensions", ".cursor/extensions",
                          ".antigravity/extensions"}) {
    std::string dir = Join(user_home, rel);
    auto entries = platform::ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      std::string p = Join(dir, e.name);
      if (isDir(p) && str::HasPrefix(str::ToLower(e.name), prefix)) return p;
    }
  }
  return "";
}

std::string detectAppPath(const std::string& user_home, const targetSpec& spec, const InstallerOptions& opts) {
  for (const auto& d : opts.SearchDirs) {
    if (std::string hit = findAppInDirectory(spec.name, d); !hit.empty()) return hit;
  }
  if (!opts.SystemDiscovery || opts.SkipAppDiscovery) return "";
  if (std::string hit = detectOSApp(spec.name, user_home, opts); !hit.empty()) return hit;
  if (std::string hit = detectCLIBinary(spec.name, user_home, opts); !hit.empty()) return hit;
  return detectIDEExtension(spec.name, user_home);
}

}  // namespace tl::installer
