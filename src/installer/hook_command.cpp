// The target table and the command line of one hook entry: how it is written for each agent and
// how the program recognises its own entries again, whatever executable they name.
#include <fmt/format.h>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "installer/internal.h"
#include "platform/fs.h"

namespace tl::installer {

const std::vector<targetSpec>& targetTable() {
  // Built on first use, so nothing runs at start-up for it.
  static const std::vector<targetSpec> table = {
      {"claude-code", {".claude", "settings.json"}, 0, "hooks", {"UserPromptSubmit", "Stop"}},
      {"codex", {".codex", "hooks.json"}, 0, "hooks", {"UserPromptSubmit", "Stop"}},
      {"antigravity", {".gemini", "config", "hooks.json"}, 1, "kestrel-metric", {"PreInvocation", "Stop"}},
      {"workbuddy", {".workbuddy", "settings.json"}, 0, "hooks", {"UserPromptSubmit", "Stop", "SessionEnd"}},
      {"cursor", {".cursor", "hooks.json"}, 2, "hooks", {"beforeSubmitPrompt", "afterAgentResponse", "stop"}},
  };
  return table;
}

const targetSpec* findSpec(std::string_view name) {
  for (const auto& s : targetTable()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::string configPathFor(const std::string& user_home, const targetSpec& spec) {
  std::string p = user_home;
  for (const auto& part : spec.defaultPath) p = platform::JoinPath(p, part);
  return p;
}

bool isWindowsFilePath(std::string_view path) {
  auto p = str::TrimSpace(path);
  if (p.size() >= 2 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':') return true;
  return str::Contains(p, "\\");
}

namespace {

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

std::string HookTail(std::string_view target, std::string_view event) {
  return fmt::format(" hook --agent {} --event {}", target, event);
}

}  // namespace

// The executable is written between quotes, and the agents hand the line to a shell (sh or
// Git Bash, cmd, PowerShell). Inside double quotes those shells still act on "$" and "`", and
// a double quote or a control character would end or break the quoted path, so such a path
// could make the agent run something else: it is refused rather than written. cmd.exe also
// expands "%NAME%" inside double quotes, so "%" is refused too.
Status validateHookExecutable(std::string_view exe) {
  bool bad = exe.empty() || !str::ValidUTF8(exe);
  for (size_t i = 0; !bad && i < exe.size();) {
    auto r = str::DecodeRune(exe, i);
    i += r.size;
    if (r.cp == '"' || r.cp == '$' || r.cp == '`' || r.cp == '%' || IsControl(r.cp)) bad = true;
  }
  // Outside Windows paths the path is written in the double-quoted form, which must be the
  // path itself: a character that form would escape is not read back literally by a shell.
  if (!bad && !isWindowsFilePath(exe) && str::Quote(exe) != "\"" + std::string(exe) + "\"") bad = true;
  if (!bad) return {};
  return Fail(Error(i18n::Pickf(
      "可执行文件路径 {} 无法安全写入 hook 命令：其中含有双引号、\"$\"、\"`\"、控制字符或需要转义的字符",
      "executable path {} cannot be written safely into a hook command: it holds a double quote, \"$\", \"`\", "
      "a control character or a character that needs escaping",
      str::Quote(exe))));
}

Result<std::string> formatHookCommand(std::string_view exe, std::string_view target, std::string_view event) {
  if (auto st = validateHookExecutable(exe); !st) return Fail(st.error());
  if (!isWindowsFilePath(exe)) return str::Quote(exe) + HookTail(target, event);
  if (target == "cursor") {
    // Cursor runs hooks through PowerShell on Windows: the path is a single-quoted literal
    // there, with every single quote inside it doubled.
    std::string p = str::ReplaceAll(str::ReplaceAll(exe, "\\", "/"), "'", "''");
    return fmt::format("powershell.exe -NoProfile -ExecutionPolicy Bypass -Command \"& '{}'{}\"", p,
                       HookTail(target, event));
  }
  std::string p(exe);
  if (target == "claude-code" || target == "workbuddy") {
    p = str::ReplaceAll(p, "\\", "/");
  } else if (target == "codex" || target == "antigravity") {
    p = str::ReplaceAll(p, "/", "\\");
  }
  return "\"" + p + "\"" + HookTail(target, event);
}

std::optional<std::string> unquoteDouble(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string_view s = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x': {
        if (i + 2 > s.size()) return std::nullopt;
        int h = str::HexDigitValue(s[i]), l = str::HexDigitValue(s[i + 1]);
        if (h < 0 || l < 0) return std::nullopt;
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        if (i + n > s.size()) return std::nullopt;
        char32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int d = str::HexDigitValue(s[i + k]);
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<char32_t>(d);
        }
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
        str::AppendRune(out, v);
        i += n;
        break;
      }
      default: {
        if (e < '0' || e > '7') return std::nullopt;
        if (i + 2 > s.size()) return std::nullopt;
        int v = e - '0';
        for (size_t k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + (d - '0');
        }
        if (v > 255) return std::nullopt;
        out.push_back(static_cast<char>(v));
        i += 2;
      }
    }
  }
  return out;
}

std::pair<std::string, std::string> splitLeadingToken(std::string_view command) {
  auto t = str::TrimSpace(command);
  if (t.empty()) return {"", ""};
  if (t[0] == '"') {
    auto after = t.substr(1);
    size_t close = after.find('"');
    // A quoted Windows path is taken literally: its backslashes are separators, not escapes.
    if (close != std::string_view::npos && isWindowsFilePath(after)) {
      return {std::string(after.substr(0, close)), std::string(str::TrimSpace(after.substr(close + 1)))};
    }
    for (size_t i = 1; i < t.size(); ++i) {
      if (t[i] == '\\') {
        ++i;
        continue;
      }
      if (t[i] == '"') {
        auto decoded = unquoteDouble(t.substr(0, i + 1));
        std::string token = decoded ? *decoded : std::string(t.substr(1, i - 1));
        return {token, std::string(str::TrimSpace(t.substr(i + 1)))};
      }
    }
    return {std::string(t), ""};
  }
  if (t[0] == '\'') {
    std::string token;
    for (size_t i = 1; i < t.size(); ++i) {
      if (t[i] != '\'') {
        token.push_back(t[i]);
        continue;
      }
      if (i + 1 < t.size() && t[i + 1] == '\'') {
        token.push_back('\'');
        ++i;
        continue;
      }
      return {token, std::string(str::TrimSpace(t.substr(i + 1)))};
    }
    return {std::string(t), ""};
  }
  size_t ws = t.find_first_of(" \t");
  if (ws == std::string_view::npos) return {std::string(t), ""};
  return {std::string(t.substr(0, ws)), std::string(str::TrimSpace(t.substr(ws + 1)))};
}

parsedHookCommand parseTraceLoomHookCommand(std::string_view command) {
  parsedHookCommand out;
  std::string text(str::TrimSpace(command));
  if (text.empty()) return out;
  // ASCII lower-casing keeps byte offsets, so a match found in it lies at the same place in
  // the original text.
  std::string lower = str::ToLowerASCII(text);
  if (lower.size() >= 10 && str::HasPrefix(lower, "powershell")) {
    size_t at = lower.find("-command");
    if (at != std::string::npos) {
      std::string rest(str::TrimSpace(std::string_view(text).substr(at + 8)));
      if (rest.size() > 1 && rest.front() == '"' && rest.back() == '"') {
        rest = std::string(str::TrimSpace(std::string_view(rest).substr(1, rest.size() - 2)));
      }
      if (str::HasPrefix(rest, "&")) text = std::string(str::TrimSpace(std::string_view(rest).substr(1)));
    }
  }
  auto [exe, rest] = splitLeadingToken(text);
  auto fields = str::Fields(rest);
  if (fields.size() < 5 || fields[0] != "hook") return out;
  for (size_t i = 1; i + 1 < fields.size(); ++i) {
    if (fields[i] == "--agent") out.agent = std::string(fields[i + 1]);
    if (fields[i] == "--event") out.event = std::string(fields[i + 1]);
  }
  out.exe = exe;
  out.ok = !out.agent.empty() && !out.event.empty();
  return out;
}

bool isTraceLoomCommand(std::string_view command, std::string_view target, std::string_view event) {
  auto p = parseTraceLoomHookCommand(command);
  return p.ok && p.agent == target && p.event == event;
}

}  // namespace tl::installer
