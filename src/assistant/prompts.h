// The engines' plain-text instructions: the signed-in user's role context, the built-in
// templates of the chat view, the default report instructions, the report prompt and the chat
// preamble. Every text is chosen by the current language at the moment of the call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "assistant/mcp.h"
#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "remote/remote.h"

namespace tl::assistant {

struct RoleContext {
  std::string Role;            // "role"
  bool IsAdmin = false;        // "is_admin"
  std::string ScopeLabel;      // "scope_label"
  std::string EmployeeID;      // "employee_id", left out when empty
  std::string EmployeeName;    // "employee_name", left out when empty
  std::string EmployeeEmail;   // "employee_email", left out when empty
  std::string DepartmentName;  // "department_name", left out when empty
  std::string EnterpriseName;  // "enterprise_name", left out when empty
};
json::Value ToJSON(const RoleContext& r);

struct PromptTemplate {
  std::string ID;           // "id"
  std::string Name;         // "name"
  std::string Description;  // "description", left out when empty
  std::string Prompt;       // "prompt"
  std::string Category;     // "category", left out when empty
  bool AdminOnly = false;   // "admin_only", left out when false
  bool Builtin = false;     // "builtin", left out when false
};
json::Value ToJSON(const PromptTemplate& t);
Result<PromptTemplate> PromptTemplateFromJSON(const json::Value& v);

std::string NormalizeRole(std::string_view role);
RoleContext RoleContextFromAuth(const std::optional<remote::AuthMeResponse>& auth, const config::Config& cfg);
std::vector<PromptTemplate> BuiltinTemplates(const RoleContext& rc);
std::string DefaultReportPrompt(std::string_view kind, const RoleContext& rc);
// `now` is taken in the local time zone.
std::string BuildReportPrompt(std::string_view kind, std::string_view prompt, Time now, const RoleContext& rc);
std::string BuildChatSystemPreamble(std::string_view permission, const MCPConfig& mcp, const RoleContext& rc);
// "YYYY-MM-DD ~ YYYY-MM-DD", Monday to Sunday of the week of `now` in the local time zone.
std::string isoWeekRange(Time now);
std::string fallbackStr(std::string_view value, std::string_view fallback);

}  // namespace tl::assistant
