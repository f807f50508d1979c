/*
 * Turns loosely written JSON into typed relay values and back again. Decoding works in layers:
 * findFold looks a member up, decodeText and decodeTextList check its kind and store it, and the
 * item, plan and request readers call these and stop at the first error. For an engine's answer,
 * parseRelayArtifactPlan collects candidate texts from the fence scanner and the bracket scanner,
 * then tries them in turn until one yields a plan. Errors travel back as Result or Status values,
 * so a half-filled value is dropped rather than returned.
 */
#include "relay/analysis_plan.h"

#include <optional>

#include "base/strings.h"
#include "i18n/i18n.h"

namespace tl::relay {
namespace {

// Engines write keys in whatever case they like; a member matches its key without regard to
// letter case, and a later spelling of the same key wins, as a lenient decoder would have it.
const json::Value* findFold(const json::Value& obj, std::string_view key) {
  // The result points into obj and holds only while obj lives unchanged. A null pointer means the
  // key is absent, a pointer to a JSON null means it is present without a value; callers test for
  // both.
  const json::Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (str::EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

std::string kindName(const json::Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error typeError(const json::Value& v, std::string_view want, std::string_view field) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", kindName(v), field, want);
}

// A text member: absent or null leaves it empty.
Status decodeText(const json::Value& obj, std::string_view key, std::string& out, std::string_view field) {
  const json::Value* v = findFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Fail(typeError(*v, "string", field));
  out = v->get<std::string>();
  return {};
}

// Absent or null leaves the list empty. A null element becomes an empty string instead of being
// dropped, so ["a", null] gives "a" and "" and positions are kept.
Status decodeTextList(const json::Value& obj, std::string_view key, std::vector<std::string>& out,
                      std::string_view field) {
  const json::Value* v = findFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Fail(typeError(*v, "[]string", field));
  for (const auto& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return Fail(typeError(e, "string", field));
    out.push_back(e.get<std::string>());
  }
  return {};
}

// A null element yields an item with all texts empty, and members other than the three read here
// are ignored. Nothing requires a path, so a caller can receive an item whose Path is empty.
Result<relayArtifactPlanItem> itemFromJSON(const json::Value& v) {
  relayArtifactPlanItem item;
  if (v.is_null()) return item;
  if (!v.is_object()) return Fail(typeError(v, "relayArtifactPlanItem", "artifacts"));
  if (auto st = decodeText(v, "path", item.Path, "relayArtifactPlanItem.path"); !st) return Fail(st.error());
  if (auto st = decodeText(v, "note", item.Note, "relayArtifactPlanItem.note"); !st) return Fail(st.error());
  if (auto st = decodeText(v, "reason", item.Reason, "relayArtifactPlanItem.reason"); !st) return Fail(st.error());
  return item;
}

// One bad element fails the whole list; the items read before it are discarded with out.
Result<std::vector<relayArtifactPlanItem>> itemsFromJSON(const json::Value& arr) {
  std::vector<relayArtifactPlanItem> out;
  for (const auto& e : arr) {
    auto item = itemFromJSON(e);
    if (!item) return Fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// (plan, whether it had an artifacts list) of one object text.
struct decodedPlan {
  relayArtifactPlan plan;
  // Tells an empty list from a missing one: {"artifacts": []} sets it, while an absent or null
  // member leaves it false. parseRelayArtifactPlan needs the difference, because an empty list is
  // a valid answer.
  bool hasArtifacts = false;
};
Result<decodedPlan> planFromJSON(const json::Value& v) {
  decodedPlan out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Fail(Errorf("json: cannot unmarshal {} into a plan object", kindName(v)));
  if (auto st = decodeText(v, "summary", out.plan.Summary, "relayArtifactPlan.summary"); !st) return Fail(st.error());
  if (const json::Value* a = findFold(v, "artifacts"); a && !a->is_null()) {
    if (!a->is_array()) return Fail(typeError(*a, "[]relayArtifactPlanItem", "relayArtifactPlan.artifacts"));
    auto items = itemsFromJSON(*a);
    if (!items) return Fail(items.error());
    out.plan.Artifacts = std::move(*items);
    out.hasArtifacts = true;
  }
  return out;
}

}  // namespace

Result<relayAutoArtifactsRequest> relayAutoArtifactsRequestFromJSON(const json::Value& v) {
  relayAutoArtifactsRequest r;
  if (v.is_null()) return r;
  if (!v.is_object()) return Fail(Error("body must be a JSON object"));
  struct textField {
    std::string_view key;
    std::string* out;
  };
  // Each entry pairs a key with the address of the member it fills, and the key also serves as the
  // field name in errors. Texts are stored untrimmed.
  for (const textField& f : {textField{"share_id", &r.ShareID}, {"session_id", &r.SessionID},
                             {"workspace_path", &r.WorkspacePath}, {"stage", &r.Stage}, {"title", &r.Title},
                             {"handoff_note", &r.HandoffNote}, {"parent_share_id", &r.ParentShareID},
                             {"mode", &r.Mode}, {"engine", &r.Engine}}) {
    if (auto st = decodeText(v, f.key, *f.out, f.key); !st) return Fail(st.error());
  }
  if (auto st = decodeTextList(v, "session_ids", r.SessionIDs, "session_ids"); !st) return Fail(st.error());
  if (auto st = decodeTextList(v, "files_touched", r.FilesTouched, "files_touched"); !st) return Fail(st.error());
  if (auto st = decodeTextList(v, "already_uploaded_paths", r.AlreadyUploadedPaths, "already_uploaded_paths"); !st) {
    return Fail(st.error());
  }
  return r;
}

json::Value ToJSON(const relayArtifactPlanItem& item) {
  json::Value v = json::Value::object();
  v["path"] = item.Path;
  v["note"] = item.Note;
  if (!item.Reason.empty()) v["reason"] = item.Reason;
  return v;
}

json::Value ToJSON(const relayArtifactPlan& plan) {
  json::Value v = json::Value::object();
  v["summary"] = plan.Summary;
  // The list is written even when it is empty, so the output always reads back as a plan with an
  // artifacts list.
  json::Value list = json::Value::array();
  for (const auto& a : plan.Artifacts) list.push_back(ToJSON(a));
  v["artifacts"] = list;
  return v;
}

std::string resolveRelayStageDescription(std::string_view stage) {
  std::string_view s = str::TrimSpace(stage);
  if (s.empty() || s == "general") return i18n::Pick("通用协作 (general)", "General Collaboration (general)");
  if (s == "product") {
    return i18n::Pick("产品规划 / 需求移交 (product)", "Product Planning / Requirements Handoff (product)");
  }
  if (s == "design") return i18n::Pick("设计出图 / 交互视觉移交 (design)", "Design / UX Visual Handoff (design)");
  if (s == "dev") return i18n::Pick("开发实现 / 技术移交 (dev)", "Engineering / Technical Handoff (dev)");
  if (s == "qa") return i18n::Pick("测试验收 / 质量移交 (qa)", "QA / Acceptance Handoff (qa)");
  if (s == "ops") return i18n::Pick("发布运维 / 上线移交 (ops)", "Release / Ops Handoff (ops)");
  return std::string(s);
}

// Fences are found anywhere in the text, not just at the start of a line, and a body ends at the
// next ``` even if that sits inside a JSON string.
std::vector<std::string> extractFencedJSONBlocks(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("```", pos);
    if (open == std::string_view::npos) break;
    size_t infoStart = open + 3;
    size_t nl = text.find('\n', infoStart);
    if (nl == std::string_view::npos) break;
    std::string info = str::ToLower(str::TrimSpace(text.substr(infoStart, nl - infoStart)));
    size_t bodyStart = nl + 1;
    size_t close = text.find("```", bodyStart);
    // Without a closing fence the scan stops and keeps the blocks already collected.
    if (close == std::string_view::npos) break;
    if (info.empty() || info == "json" || info == "jsonc") {
      out.emplace_back(str::TrimSpace(text.substr(bodyStart, close - bodyStart)));
    }
    // Blocks in other languages are stepped over as a whole too. Otherwise the closing fence of a
    // python block would be taken for the opening of the next one.
    pos = close + 3;
  }
  return out;
}

// The search tries every closing character from the last one backwards and scans from the
// start each time; the scan's state at any position does not depend on which end is tried, so
// one pass that remembers the last closing character met at depth 1 with an open block gives
// the same block.
std::string extractLastBalancedJSON(std::string_view text, char open, char close) {
  int depth = 0;
  std::optional<size_t> start;
  bool inString = false, escape = false;
  std::optional<std::pair<size_t, size_t>> found;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Quotes count outside brackets as well, so a lone double quote in prose makes the scan ignore
    // brackets until the next quote.
    if (inString) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == open) {
      // Only the outermost opening is remembered; nested ones just raise the depth.
      if (depth == 0) start = i;
      ++depth;
    } else if (c == close) {
      // In {"a": 1} } the brace at index 7 closes depth 1 and records (0, 7); the stray one at
      // index 9 meets depth 0 and leaves that pair alone. In { {"a": [1]} the inner block closes
      // at depth 2, so nothing is recorded.
      if (depth == 1 && start) found = std::make_pair(*start, i);
      if (depth > 0) {
        --depth;
      } else {
        start.reset();
      }
    }
  }
  if (!found) return "";
  return std::string(text.substr(found->first, found->second - found->first + 1));
}

Result<relayArtifactPlan> parseRelayArtifactPlan(std::string_view output) {
  std::string_view text = str::TrimSpace(output);
  if (text.empty()) return Fail(Error("empty agent output"));
  // The order is the priority: fenced blocks from last to first, then the last balanced object,
  // then the last balanced array. The first candidate that reads as a plan is returned, so a final
  // answer beats an example quoted earlier.
  std::vector<std::string> candidates;
  auto fenced = extractFencedJSONBlocks(text);
  for (auto it = fenced.rbegin(); it != fenced.rend(); ++it) candidates.push_back(*it);
  if (auto obj = extractLastBalancedJSON(text, '{', '}'); !obj.empty()) candidates.push_back(obj);
  if (auto arr = extractLastBalancedJSON(text, '[', ']'); !arr.empty()) candidates.push_back(arr);

  std::optional<Error> lastErr;
  for (const auto& raw : candidates) {
    std::string_view cand = str::TrimSpace(raw);
    if (cand.empty()) continue;
    auto parsed = json::Parse(cand);
    if (!parsed) {
      lastErr = parsed.error();
      continue;
    }
    if (auto plan = planFromJSON(*parsed)) {
      // An object counts as a plan only with an artifacts list or a non-blank summary. An
      // unrelated object such as {"files": ["/x"]} is passed over without setting an error.
      if (plan->hasArtifacts || !str::TrimSpace(plan->plan.Summary).empty()) return plan->plan;
    } else {
      lastErr = plan.error();
    }
    // A bare array always fails planFromJSON first, so lastErr is already set here. If its
    // elements are not items either, that earlier message stands. An empty array succeeds as a
    // plan without artifacts.
    if (parsed->is_array()) {
      if (auto items = itemsFromJSON(*parsed)) {
        relayArtifactPlan p;
        p.Artifacts = std::move(*items);
        return p;
      }
    }
  }
  // Reached only when no candidate gave a plan, so errors from candidates tried before a good one
  // are never reported.
  if (lastErr) return Fail(*lastErr);
  return Fail(Error("no valid JSON artifact plan found in agent output"));
}

}  // namespace tl::relay
