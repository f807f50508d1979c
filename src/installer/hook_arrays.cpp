// The three layouts in which agents keep hook lists, and how the program's own entry is added,
// updated in place, found and removed in each, leaving every other element as it was. The
// operations never change the array they are given; they build a new one.
#include <cstdlib>

#include "base/strings.h"
#include "installer/internal.h"

namespace tl::installer {
namespace {

bool IsOwnEntry(const JSON& e, std::string_view target, std::string_view event) {
  if (!e.is_object()) return false;
  auto it = e.find("command");
  return it != e.end() && it->is_string() && isTraceLoomCommand(it->get_ref<const std::string&>(), target, event);
}

std::string CommandOf(const JSON& e) {
  auto it = e.find("command");
  return it != e.end() && it->is_string() ? it->get<std::string>() : "";
}

bool TypeIsCommand(const JSON& e) {
  auto it = e.find("type");
  return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == "command";
}

bool HasBlankMatcher(const JSON& g) {
  auto it = g.find("matcher");
  return it != g.end() && it->is_string() && str::TrimSpace(it->get_ref<const std::string&>()).empty();
}

bool HasHooksArray(const JSON& g) {
  if (!g.is_object()) return false;
  auto it = g.find("hooks");
  return it != g.end() && it->is_array();
}

}  // namespace

std::pair<JSON, bool> upsertMatcherHook(const JSON& groups, std::string_view target, std::string_view event,
                                        const std::string& command) {
  const bool codex = target == "codex";
  JSON out = JSON::array();
  bool found = false;
  bool changed = false;
  if (groups.is_array()) {
    for (const auto& g : groups) {
      if (!HasHooksArray(g)) {
        out.push_back(g);
        continue;
      }
      JSON hooks = JSON::array();
      bool replaced = false;
      bool lost_duplicate = false;
      for (const auto& e : g["hooks"]) {
        if (!IsOwnEntry(e, target, event)) {
          hooks.push_back(e);
          continue;
        }
        if (found) {
          lost_duplicate = true;
          continue;
        }
        found = true;
        if (CommandOf(e) != command || !TypeIsCommand(e)) {
          JSON copy = e;
          copy["type"] = "command";
          copy["command"] = command;
          hooks.push_back(std::move(copy));
          replaced = true;
        } else {
          hooks.push_back(e);
        }
      }
      if (lost_duplicate && hooks.empty()) {
        changed = true;
        continue;
      }
      if (replaced || lost_duplicate) {
        JSON copy = g;
        copy["hooks"] = std::move(hooks);
        if (codex && HasBlankMatcher(copy)) copy.erase("matcher");
        out.push_back(std::move(copy));
        changed = true;
        continue;
      }
      // Codex takes an empty matcher as one that matches nothing, so groups from the program's
      // own onwards lose a blank one.
      if (codex && found && HasBlankMatcher(g)) {
        JSON copy = g;
        copy.erase("matcher");
        out.push_back(std::move(copy));
        changed = true;
        continue;
      }
      out.push_back(g);
    }
  }
  if (!found) {
    JSON group = JSON::object();
    if (!codex) group["matcher"] = "";
    group["hooks"] = JSON::array({JSON{{"type", "command"}, {"command", command}}});
    out.push_back(std::move(group));
    changed = true;
  }
  return {std::move(out), changed};
}

std::pair<JSON, bool> removeMatcherHook(const JSON& groups, std::string_view target, std::string_view event) {
  JSON out = JSON::array();
  bool removed = false;
  if (!groups.is_array()) return {groups, false};
  for (const auto& g : groups) {
    if (!HasHooksArray(g)) {
      out.push_back(g);
      continue;
    }
    JSON hooks = JSON::array();
    bool dropped = false;
    for (const auto& e : g["hooks"]) {
      if (IsOwnEntry(e, target, event)) {
        dropped = true;
      } else {
        hooks.push_back(e);
      }
    }
    if (!dropped) {
      out.push_back(g);
      continue;
    }
    removed = true;
    if (hooks.empty()) continue;
    JSON copy = g;
    copy["hooks"] = std::move(hooks);
    out.push_back(std::move(copy));
  }
  return {std::move(out), removed};
}

std::string findMatcherHookCommand(const JSON& groups, std::string_view target, std::string_view event) {
  if (!groups.is_array()) return "";
  for (const auto& g : groups) {
    if (!HasHooksArray(g)) continue;
    for (const auto& e : g["hooks"]) {
      if (IsOwnEntry(e, target, event)) return CommandOf(e);
    }
  }
  return "";
}

std::pair<JSON, bool> upsertFlatHook(const JSON& entries, std::string_view target, std::string_view event,
                                     const std::string& command, bool with_type) {
  JSON out = JSON::array();
  bool found = false;
  bool changed = false;
  if (entries.is_array()) {
    for (const auto& e : entries) {
      if (!IsOwnEntry(e, target, event)) {
        out.push_back(e);
        continue;
      }
      if (found) {
        changed = true;
        continue;
      }
      found = true;
      if (CommandOf(e) != command || (with_type && !TypeIsCommand(e))) {
        JSON copy = e;
        copy["command"] = command;
        if (with_type) copy["type"] = "command";
        out.push_back(std::move(copy));
        changed = true;
      } else {
        out.push_back(e);
      }
    }
  }
  if (!found) {
    JSON entry = JSON::object();
    entry["command"] = command;
    if (with_type) entry["type"] = "command";
    out.push_back(std::move(entry));
    changed = true;
  }
  return {std::move(out), changed};
}

std::pair<JSON, bool> removeFlatHook(const JSON& entries, std::string_view target, std::string_view event) {
  if (!entries.is_array()) return {entries, false};
  JSON out = JSON::array();
  bool removed = false;
  for (const auto& e : entries) {
    if (IsOwnEntry(e, target, event)) {
      removed = true;
    } else {
      out.push_back(e);
    }
  }
  return {std::move(out), removed};
}

std::string findFlatHookCommand(const JSON& entries, std::string_view target, std::string_view event) {
  if (!entries.is_array()) return "";
  for (const auto& e : entries) {
    if (IsOwnEntry(e, target, event)) return CommandOf(e);
  }
  return "";
}

bool hasValidCursorVersion(const JSON& config) {
  if (!config.is_object()) return false;
  auto it = config.find("version");
  if (it == config.end()) return false;
  const JSON& v = *it;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>() > 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() > 0;
  if (v.is_number_float()) return v.get<double>() >= 1;
  if (!isRawNumber(v)) return false;
  std::string text = rawNumberText(v);
  int64_t n = 0;
  if (str::ParseInt64(text, n)) return n > 0;
  // JSON numbers use "." whatever the locale; strtod gives infinity past the double range.
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && d >= 1;
}

Result<JSON> ensureObjectField(const JSON& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return JSON::object();
  if (!it->is_object()) return Fail(Errorf("expected {} to be a JSON object", str::Quote(key)));
  return *it;
}

Result<std::optional<JSON>> getSliceField(const JSON& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<JSON>();
  if (!it->is_array()) return Fail(Error("expected JSON array"));
  return std::optional<JSON>(*it);
}

}  // namespace tl::installer
