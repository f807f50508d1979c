// Encoders and decoders of the policy records. Encoders write members in field order with the
// file's empty-value rules; decoders read over the record they are given, ignore unknown keys
// and null members, and refuse a known member of the wrong kind (a hand-edited file with
// "frontend_enabled": "yes" is a broken file, not a policy that allows everything).
#include <fmt/format.h>

#include "policy/policy.h"

namespace tl::policy {

namespace {

std::string_view KindName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object: return "object";
    case json::Value::value_t::array: return "array";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return "number";
    default: return "null";
  }
}

Error KindError(std::string_view where, std::string_view key, const json::Value& got, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into {}.{} of type {}", KindName(got), where, key, want);
}

// Each reader leaves `out` alone when the member is absent or null.
Status ReadString(const json::Value& obj, std::string_view where, std::string_view key, std::string& out) {
  const json::Value* v = json::Find(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(KindError(where, key, *v, "string"));
  out = v->get<std::string>();
  return {};
}

Status ReadBool(const json::Value& obj, std::string_view where, std::string_view key, bool& out) {
  const json::Value* v = json::Find(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Fail(KindError(where, key, *v, "bool"));
  out = v->get<bool>();
  return {};
}

Status ReadStrings(const json::Value& obj, std::string_view where, std::string_view key,
                   std::vector<std::string>& out) {
  const json::Value* v = json::Find(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return Fail(KindError(where, key, *v, "[]string"));
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return Fail(KindError(where, key, item, "string"));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

template <typename T, typename Decode>
Status ReadMap(const json::Value& obj, std::string_view where, std::string_view key, std::map<std::string, T>& out,
               Decode decode) {
  const json::Value* v = json::Find(obj, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return Fail(KindError(where, key, *v, "map"));
  for (const auto& [k, item] : v->items()) {
    if (item.is_null()) {
      out[k] = T{};
      continue;
    }
    auto decoded = decode(item);
    if (!decoded) return Fail(decoded.error());
    out[k] = std::move(*decoded);
  }
  return {};
}

Result<AgentOverride> AgentOverrideFromJSON(const json::Value& v) {
  AgentOverride o;
  if (!v.is_object()) return Fail(KindError("Policy", "agent_overrides", v, "AgentOverride"));
  constexpr std::string_view w = "AgentOverride";
  if (auto s = ReadString(v, w, "app_path", o.AppPath); !s) return Fail(s.error());
  if (auto s = ReadString(v, w, "config_path", o.ConfigPath); !s) return Fail(s.error());
  if (auto s = ReadBool(v, w, "auto_scan", o.AutoScan); !s) return Fail(s.error());
  if (auto s = ReadString(v, w, "updated_at", o.UpdatedAt); !s) return Fail(s.error());
  return o;
}

}  // namespace

json::Value ToJSON(const ProjectRule& r) {
  json::Value v = json::Value::object();
  v["path"] = r.Path;
  if (!r.ProjectKey.empty()) v["project_key"] = r.ProjectKey;
  if (!r.ProjectName.empty()) v["project_name"] = r.ProjectName;
  v["decision"] = r.Decision;
  if (!r.UpdatedAt.empty()) v["updated_at"] = r.UpdatedAt;
  return v;
}

json::Value ToJSON(const SessionDecision& d) {
  json::Value v = json::Value::object();
  v["session_key"] = d.SessionKey;
  v["agent_type"] = d.AgentType;
  v["session_id"] = d.SessionID;
  if (!d.WorkspacePath.empty()) v["workspace_path"] = d.WorkspacePath;
  if (!d.ProjectName.empty()) v["project_name"] = d.ProjectName;
  v["decision"] = d.Decision;
  if (d.DeletedRemote) v["deleted_remote"] = true;
  if (!d.UpdatedAt.empty()) v["updated_at"] = d.UpdatedAt;
  return v;
}

json::Value ToJSON(const AgentOverride& o) {
  json::Value v = json::Value::object();
  if (!o.AppPath.empty()) v["app_path"] = o.AppPath;
  if (!o.ConfigPath.empty()) v["config_path"] = o.ConfigPath;
  if (o.AutoScan) v["auto_scan"] = true;
  if (!o.UpdatedAt.empty()) v["updated_at"] = o.UpdatedAt;
  return v;
}

json::Value ToJSON(const Policy& p) {
  json::Value v = json::Value::object();
  v["frontend_enabled"] = p.FrontendEnabled;
  v["upload_mode"] = p.UploadMode;
  v["default_allow_project_box"] = p.DefaultAllowProjectBox;
  v["notifications_enabled"] = p.NotificationsEnabled;
  if (!p.PausedUntil.empty()) v["paused_until"] = p.PausedUntil;
  v["auto_start"] = p.AutoStart;
  if (p.AutoStartConfigured) v["auto_start_configured"] = true;
  if (p.OnboardingCompleted) v["onboarding_completed"] = true;
  if (p.InitialConnectDone) v["initial_connect_done"] = true;
  if (!p.CustomRedactTerms.empty()) {
    json::Value terms = json::Value::array();
    for (const auto& t : p.CustomRedactTerms) terms.push_back(t);
    v["custom_redact_terms"] = std::move(terms);
  }
  if (!p.ProjectRules.empty()) {
    json::Value rules = json::Value::array();
    for (const auto& r : p.ProjectRules) rules.push_back(ToJSON(r));
    v["project_rules"] = std::move(rules);
  }
  if (!p.SessionDecisions.empty()) {
    json::Value m = json::Value::object();
    for (const auto& [k, d] : p.SessionDecisions) m[k] = ToJSON(d);
    v["session_decisions"] = std::move(m);
  }
  if (!p.AgentOverrides.empty()) {
    json::Value m = json::Value::object();
    for (const auto& [k, o] : p.AgentOverrides) m[k] = ToJSON(o);
    v["agent_overrides"] = std::move(m);
  }
  if (!p.DisabledAgents.empty()) {
    json::Value list = json::Value::array();
    for (const auto& a : p.DisabledAgents) list.push_back(a);
    v["disabled_agents"] = std::move(list);
  }
  return v;
}

Result<ProjectRule> ProjectRuleFromJSON(const json::Value& v) {
  ProjectRule r;
  if (v.is_null()) return r;
  if (!v.is_object()) return Fail(KindError("Policy", "project_rules", v, "ProjectRule"));
  constexpr std::string_view w = "ProjectRule";
  if (auto s = ReadString(v, w, "path", r.Path); !s) return Fail(s.error());
  if (auto s = ReadString(v, w, "project_key", r.ProjectKey); !s) return Fail(s.error());
  if (auto s = ReadString(v, w, "project_name", r.ProjectName); !s) return Fail(s.error());
  if (auto s = ReadString(v, w, "decision", r.Decision); !s) return Fail(s.error());
  if (auto s = ReadString(v, w, "updated_at", r.UpdatedAt); !s) return Fail(s.error());
  return r;
}

Result<SessionDecision> SessionDecisionFromJSON(const json::Value& v) {
  SessionDecision d;
  if (v.is_null()) return d;
  if (!v.is_object()) return Fail(KindError("Policy", "session_decisions", v, "SessionDecision"));
  constexpr std::string_view w = "SessionDecision";
  if (auto s = ReadString(v, w, "session_key", d.SessionKey); !s) return Fail(s.error());
  if (auto s = ReadString(v, w, "agent_type", d.AgentType); !s) return Fail(s.error());
  if (auto s = ReadString(v, w, "session_id", d.SessionID); !s) return Fail(s.error());
  if (auto s = ReadString(v, w, "workspace_path", d.WorkspacePath); !s) return Fail(s.error());
  if (auto s = ReadString(v, w, "project_name", d.ProjectName); !s) return Fail(s.error());
  if (auto s = ReadString(v, w, "decision", d.Decision); !s) return Fail(s.error());
  if (auto s = ReadBool(v, w, "deleted_remote", d.DeletedRemote); !s) return Fail(s.error());
  if (auto s = ReadString(v, w, "updated_at", d.UpdatedAt); !s) return Fail(s.error());
  return d;
}

Status DecodePolicyInto(const json::Value& v, Policy& p) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(Errorf("json: cannot unmarshal {} into Policy", KindName(v)));
  constexpr std::string_view w = "Policy";
  if (auto s = ReadBool(v, w, "frontend_enabled", p.FrontendEnabled); !s) return s;
  if (auto s = ReadString(v, w, "upload_mode", p.UploadMode); !s) return s;
  if (auto s = ReadBool(v, w, "default_allow_project_box", p.DefaultAllowProjectBox); !s) return s;
  if (auto s = ReadBool(v, w, "notifications_enabled", p.NotificationsEnabled); !s) return s;
  if (auto s = ReadString(v, w, "paused_until", p.PausedUntil); !s) return s;
  if (auto s = ReadBool(v, w, "auto_start", p.AutoStart); !s) return s;
  if (auto s = ReadBool(v, w, "auto_start_configured", p.AutoStartConfigured); !s) return s;
  if (auto s = ReadBool(v, w, "onboarding_completed", p.OnboardingCompleted); !s) return s;
  if (auto s = ReadBool(v, w, "initial_connect_done", p.InitialConnectDone); !s) return s;
  if (auto s = ReadStrings(v, w, "custom_redact_terms", p.CustomRedactTerms); !s) return s;
  if (const json::Value* rules = json::Find(v, "project_rules"); rules != nullptr) {
    if (!rules->is_array()) return Fail(KindError(w, "project_rules", *rules, "[]ProjectRule"));
    std::vector<ProjectRule> list;
    list.reserve(rules->size());
    for (const auto& item : *rules) {
      auto r = ProjectRuleFromJSON(item);
      if (!r) return Fail(r.error());
      list.push_back(std::move(*r));
    }
    p.ProjectRules = std::move(list);
  }
  if (auto s = ReadMap(v, w, "session_decisions", p.SessionDecisions, SessionDecisionFromJSON); !s) return s;
  if (auto s = ReadMap(v, w, "agent_overrides", p.AgentOverrides, AgentOverrideFromJSON); !s) return s;
  if (auto s = ReadStrings(v, w, "disabled_agents", p.DisabledAgents); !s) return s;
  return {};
}

}  // namespace tl::policy
