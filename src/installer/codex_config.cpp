// Codex runs the hooks of its hooks.json only while the feature switch in config.toml beside it
// is on: "hooks" in current Codex, "codex_hooks" in older ones (either name on is on). The switch is turned on by editing the TOML text line by line, so everything else in
// the file stays as the user wrote it; removing the hooks never turns it off.
#include "base/strings.h"
#include "installer/internal.h"
#include "platform/fs.h"

namespace tl::installer {

std::string stripTomlComment(std::string_view line) {
  // A "#" inside a quoted string counts as a comment too: the lines looked at here are plain
  // key = boolean lines, for which that never matters.
  size_t hash = line.find('#');
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  return std::string(str::TrimSpace(line));
}

tomlKeyBool parseTomlKeyBool(std::string_view line) {
  tomlKeyBool out;
  std::string s = stripTomlComment(line);
  if (s.empty()) return out;
  size_t eq = s.find('=');
  if (eq == std::string::npos) return out;
  out.key = std::string(str::TrimSpace(std::string_view(s).substr(0, eq)));
  std::string value = str::ToLower(str::TrimSpace(std::string_view(s).substr(eq + 1)));
  if (value == "true" || value == "false") {
    out.value = value == "true";
    out.recognised = true;
  }
  return out;
}

namespace {

// The name of a table header line ("[name]"), or nullopt; arrays of tables ("[[name]]") are no
// table header here.
std::optional<std::string> TableHeader(std::string_view line) {
  std::string s = stripTomlComment(line);
  if (s.size() < 2 || s.front() != '[' || s.back() != ']' || str::HasPrefix(s, "[[")) return std::nullopt;
  return std::string(str::TrimSpace(std::string_view(s).substr(1, s.size() - 2)));
}

}  // namespace

Result<bool> ensureCodexHooksFeatureEnabled(const std::string& raw_path) {
  std::string path(str::TrimSpace(raw_path));
  if (path.empty()) return false;
  std::string bytes;
  if (auto data = platform::ReadFile(path); data) {
    bytes = std::move(*data);
  } else if (!data.error().Is(platform::ErrNotExist)) {
    return Fail(Wrap(data.error(), "read {}", path));
  }
  const bool existed = platform::Exists(path);
  const std::string eol = str::Contains(bytes, "\r\n") ? "\r\n" : "\n";

  if (str::TrimSpace(bytes).empty()) {
    std::string dir = platform::DirName(path);
    if (auto st = mkdirAllMode(dir, 0755); !st) return Fail(Wrap(st.error(), "create dir {}", dir));
    int mode = existed ? fileModeOr(path, 0644) : 0644;
    if (auto st = replaceFile(path, "[features]" + eol + "codex_hooks = true" + eol + "hooks = true" + eol, mode); !st) {
      return Fail(Wrap(st.error(), "write {}", path));
    }
    return true;
  }

  std::string text = bytes;
  if (str::HasPrefix(text, "\xEF\xBB\xBF")) text.erase(0, 3);
  text = str::ReplaceAll(text, "\r\n", "\n");
  std::vector<std::string> lines = str::SplitCopy(text, "\n");

  // The features table: from its header to the next table header or the end.
  size_t header = lines.size();
  size_t end = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    auto name = TableHeader(lines[i]);
    if (!name) continue;
    if (header == lines.size()) {
      if (*name == "features") header = i;
    } else {
      end = i;
      break;
    }
  }

  if (header == lines.size()) {
    if (!lines.empty() && str::TrimSpace(lines.back()).empty()) lines.pop_back();
    if (!lines.empty()) lines.emplace_back();
    lines.emplace_back("[features]");
    lines.emplace_back("codex_hooks = true");
    lines.emplace_back("hooks = true");
    lines.emplace_back();
  } else {
    // Each name's last line counts. The current name on means the switch is on: the file is
    // left alone (adding the old name would only bring back Codex's deprecation notice).
    // Otherwise both names are switched on, a missing one added beside the other.
    std::optional<size_t> last_codex_hooks, last_hooks;
    bool codex_hooks_on = false, hooks_on = false;
    for (size_t i = header + 1; i < end; ++i) {
      auto kv = parseTomlKeyBool(lines[i]);
      if (!kv.recognised || (kv.key != "codex_hooks" && kv.key != "hooks")) continue;
      if (kv.key == "codex_hooks") {
        last_codex_hooks = i;
        codex_hooks_on = kv.value;
      } else {
        last_hooks = i;
        hooks_on = kv.value;
      }
    }
    if (hooks_on) return false;
    if (last_codex_hooks && !codex_hooks_on) lines[*last_codex_hooks] = "codex_hooks = true";
    if (last_hooks) lines[*last_hooks] = "hooks = true";
    const auto at = [&](size_t i) { return lines.begin() + static_cast<std::ptrdiff_t>(i); };
    if (!last_codex_hooks && !last_hooks) {
      lines.insert(at(header + 1), {"codex_hooks = true", "hooks = true"});
    } else if (!last_hooks) {
      lines.insert(at(*last_codex_hooks + 1), "hooks = true");
    } else if (!last_codex_hooks) {
      lines.insert(at(*last_hooks), "codex_hooks = true");
    }
  }

  std::string out = str::Join(lines, eol);
  if (!str::HasSuffix(out, eol)) out += eol;

  int mode = fileModeOr(path, 0644);
  // The old bytes are kept first; without a backup the file is not changed.
  std::string backup = path + ".bak";
  if (auto st = platform::WriteFile(backup, bytes, mode); !st) {
    return Fail(Wrap(st.error(), "write backup {}", backup));
  }
  if (auto st = replaceFile(path, out, mode); !st) return Fail(Wrap(st.error(), "write {}", path));
  return true;
}

bool codexHooksTrustRecorded(const std::string& raw_path) {
  auto data = platform::ReadFile(std::string(str::TrimSpace(raw_path)));
  if (!data) return false;
  // A dotted name without quotes and blanks: [hooks.state."a b"] and hooks . state are alike.
  auto plain = [](std::string_view name) {
    std::string out;
    for (char c : name) {
      if (c != '"' && c != '\'' && c != ' ' && c != '\t') out += c;
    }
    return out;
  };
  std::string table;
  for (auto raw : str::Split(*data, "\n")) {
    std::string line = stripTomlComment(raw);
    if (line.empty()) continue;
    if (auto name = TableHeader(line)) {
      table = plain(*name);
      continue;
    }
    // A key of the current table whose value, or whose inline table, holds the hash.
    size_t key = line.find("trusted_hash");
    if (key == std::string::npos) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string path = plain(std::string_view(line).substr(0, eq));
    if (!table.empty()) path = table + "." + path;
    if (!str::HasPrefix(path, "hooks.state.")) continue;
    size_t value = line.find('=', key);
    if (value == std::string::npos) continue;
    std::string_view rest = str::TrimSpace(std::string_view(line).substr(value + 1));
    if (!rest.empty() && !str::HasPrefix(rest, "\"\"") && !str::HasPrefix(rest, "''")) return true;
  }
  return false;
}

}  // namespace tl::installer
