// Codex record helpers shared by every reader of rollout files and Codex databases.
#include "parser/codex_records.h"

#include <array>

#include "base/strings.h"

namespace tl::parser {

namespace {

// Lower case, as they are compared after folding the text.
constexpr std::array<std::string_view, 9> kInjectedPrefixes = {
    "# agents.md instructions", "<environment_context>", "<permissions instructions>",
    "<instructions>",           "<skills_instructions>", "<collaboration_mode>",
    "<app-context>",            "<user_instructions>",   "<turn_aborted>",
};

std::string SpawnParent(const MaybeObject& obj, Keys keys) {
  auto spawn = MapVal(MapVal(obj, {"subagent"}), {"thread_spawn"});
  return FirstStr(spawn, keys);
}

}  // namespace

std::string ExtractCodexMessageText(const MaybeValue& value) {
  if (auto s = AsString(value)) return std::string(str::TrimSpace(*s));
  if (!value) return {};
  simdjson::dom::array list;
  if (value->get_array().get(list)) return {};
  std::string out;
  for (JSONValue el : list) {
    auto text = FirstStr(AsObject(el), {"text", "output_text"});
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  return std::string(str::TrimSpace(out));
}

bool IsCodexInjectedBoilerplate(std::string_view text) {
  auto t = str::TrimSpace(text);
  if (t.empty()) return false;
  // Only the start matters; folding a long message whole would be wasted work.
  std::string head = str::ToLower(str::FirstRunes(t, 64));
  for (auto p : kInjectedPrefixes) {
    if (head.starts_with(p)) return true;
  }
  return false;
}

model::TokenUsage DiffTokenUsage(const model::TokenUsage& current, const model::TokenUsage& previous) {
  if (current.TotalTokens < previous.TotalTokens || current.InputTokens < previous.InputTokens) return current;
  auto sub = [](int64_t a, int64_t b) { return a - b > 0 ? a - b : 0; };
  model::TokenUsage d;
  d.InputTokens = sub(current.InputTokens, previous.InputTokens);
  d.OutputTokens = sub(current.OutputTokens, previous.OutputTokens);
  d.CacheReadTokens = sub(current.CacheReadTokens, previous.CacheReadTokens);
  d.CacheCreationTokens = sub(current.CacheCreationTokens, previous.CacheCreationTokens);
  d.ReasoningTokens = sub(current.ReasoningTokens, previous.ReasoningTokens);
  d.TotalTokens = sub(current.TotalTokens, previous.TotalTokens);
  if (d.TotalTokens < 1) {
    d.TotalTokens = d.InputTokens + d.OutputTokens + d.CacheReadTokens + d.CacheCreationTokens + d.ReasoningTokens;
  }
  return d;
}

std::string ExtractCodexParentThreadID(const MaybeValue& source) {
  if (auto obj = AsObject(source)) {
    if (auto p = SpawnParent(obj, {"parent_thread_id", "parentThreadId"}); !p.empty()) return p;
    return FirstStr(obj, {"parent_thread_id", "parentThreadId"});
  }
  if (auto s = AsString(source)) return extractCodexParentFromSource(*s);
  return {};
}

std::string extractCodexParentFromSource(std::string_view text) {
  auto t = str::TrimSpace(text);
  if (!t.starts_with('{')) return {};
  JSONDoc doc;
  return SpawnParent(doc.ParseObject(t), {"parent_thread_id"});
}

namespace {

// At `lead` in `line` from `at`: the plain string that follows, up to its closing quote, and
// the place after that quote; none when the lead differs or the string holds an escape.
std::optional<std::string_view> LeadString(std::string_view line, size_t& at, std::string_view lead) {
  if (line.substr(at, lead.size()) != lead) return std::nullopt;
  const size_t from = at + lead.size();
  const size_t close = line.find('"', from);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view text = line.substr(from, close - from);
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  at = close + 1;
  return text;
}

}  // namespace

std::optional<CodexRecordTypes> CodexRecordLead(std::string_view line) {
  size_t at = 0;
  if (!LeadString(line, at, R"({"timestamp":")")) return std::nullopt;
  auto type = LeadString(line, at, R"(,"type":")");
  if (!type) return std::nullopt;
  // A type with blanks around it is left to the decode as well: the readers trim it there.
  auto exact = [](std::string_view t) { return str::TrimSpace(t).size() == t.size(); };
  if (!exact(*type)) return std::nullopt;
  CodexRecordTypes out;
  out.Type = *type;
  if (auto payload = LeadString(line, at, R"(,"payload":{"type":")"); payload && exact(*payload)) {
    out.PayloadType = *payload;
  }
  return out;
}

}  // namespace tl::parser
