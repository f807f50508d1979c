// Role context, built-in templates, report prompts and the chat preamble.
#include "assistant/prompts.h"

#include <ctime>
#include <mutex>

#include "base/strings.h"
#include "i18n/i18n.h"

namespace tl::assistant {
namespace {

std::string trimmed(std::string_view s) { return std::string(str::TrimSpace(s)); }

struct LocalDate {
  int year, month, day, wday;
};

// std::localtime shares one buffer per process; the lock makes the copy safe on every host.
std::mutex localtimeMu;

LocalDate localDate(std::time_t t) {
  std::lock_guard lock(localtimeMu);
  const std::tm* tm = std::localtime(&t);
  if (!tm) return {1970, 1, 1, 4};
  return {tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_wday};
}

std::string ymd(const LocalDate& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

// The calendar date `days` after the given one (noon avoids daylight-saving edges).
LocalDate addDays(const LocalDate& d, int days) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day + days;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return localDate(t);
}

bool isWeekly(std::string_view kind) { return str::EqualFold(str::TrimSpace(kind), "weekly"); }

}  // namespace

json::Value ToJSON(const RoleContext& r) {
  json::Value v = json::Value::object();
  v["role"] = r.Role;
  v["is_admin"] = r.IsAdmin;
  v["scope_label"] = r.ScopeLabel;
  if (!r.EmployeeID.empty()) v["employee_id"] = r.EmployeeID;
  if (!r.EmployeeName.empty()) v["employee_name"] = r.EmployeeName;
  if (!r.EmployeeEmail.empty()) v["employee_email"] = r.EmployeeEmail;
  if (!r.DepartmentName.empty()) v["department_name"] = r.DepartmentName;
  if (!r.EnterpriseName.empty()) v["enterprise_name"] = r.EnterpriseName;
  return v;
}

json::Value ToJSON(const PromptTemplate& t) {
  json::Value v = json::Value::object();
  v["id"] = t.ID;
  v["name"] = t.Name;
  if (!t.Description.empty()) v["description"] = t.Description;
  v["prompt"] = t.Prompt;
  if (!t.Category.empty()) v["category"] = t.Category;
  if (t.AdminOnly) v["admin_only"] = true;
  if (t.Builtin) v["builtin"] = true;
  return v;
}

Result<PromptTemplate> PromptTemplateFromJSON(const json::Value& v) {
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal into PromptTemplate"));
  PromptTemplate t;
  t.ID = json::GetString(v, "id");
  t.Name = json::GetString(v, "name");
  t.Description = json::GetString(v, "description");
  t.Prompt = json::GetString(v, "prompt");
  t.Category = json::GetString(v, "category");
  t.AdminOnly = json::GetBool(v, "admin_only");
  t.Builtin = json::GetBool(v, "builtin");
  return t;
}

std::string fallbackStr(std::string_view value, std::string_view fallback) {
  std::string_view t = str::TrimSpace(value);
  return std::string(t.empty() ? fallback : t);
}

std::string NormalizeRole(std::string_view role) {
  std::string r = str::ToLower(str::TrimSpace(role));
  if (r == "admin" || r == "super_admin") return "super_admin";
  if (r == "employee" || r == "org_admin" || r == "dept_admin") return r;
  return "employee";
}

RoleContext RoleContextFromAuth(const std::optional<remote::AuthMeResponse>& auth, const config::Config& cfg) {
  RoleContext rc;
  rc.Role = "employee";
  rc.EmployeeID = trimmed(cfg.Employee_.ID);
  rc.EmployeeName = trimmed(cfg.Employee_.Name);
  rc.EmployeeEmail = trimmed(cfg.Employee_.Email);
  rc.DepartmentName = trimmed(cfg.Employee_.Department);
  rc.EnterpriseName = trimmed(cfg.Org);
  if (auth && auth->User) {
    const auto& u = *auth->User;
    rc.Role = NormalizeRole(u.Role);
    rc.IsAdmin = rc.Role != "employee";
    if (!trimmed(u.EmployeeID).empty()) rc.EmployeeID = trimmed(u.EmployeeID);
    if (!trimmed(u.DisplayName).empty()) {
      rc.EmployeeName = trimmed(u.DisplayName);
    } else if (!trimmed(u.Username).empty() && rc.EmployeeName.empty()) {
      rc.EmployeeName = trimmed(u.Username);
    }
    if (!trimmed(u.Email).empty()) rc.EmployeeEmail = trimmed(u.Email);
    if (!trimmed(u.DepartmentName).empty()) rc.DepartmentName = trimmed(u.DepartmentName);
    if (!trimmed(u.EnterpriseName).empty()) {
      rc.EnterpriseName = trimmed(u.EnterpriseName);
    } else if (!trimmed(u.EnterpriseSlug).empty()) {
      rc.EnterpriseName = trimmed(u.EnterpriseSlug);
    }
  }
  std::string e = rc.EnterpriseName.empty() ? i18n::Pick("所属企业", "Enterprise") : rc.EnterpriseName;
  std::string d = rc.DepartmentName.empty() ? i18n::Pick("指定部门", "Department") : rc.DepartmentName;
  if (rc.Role == "super_admin") {
    rc.ScopeLabel = i18n::Pick("全平台 · 全部企业", "All Platforms · All Enterprises");
  } else if (rc.Role == "org_admin") {
    rc.ScopeLabel = e + i18n::Pick(" · 全部门与成员", " · All Departments & Members");
  } else if (rc.Role == "dept_admin") {
    rc.ScopeLabel = i18n::Pickf("{} · 仅{}及下级部门", "{} · {} & Sub-departments Only", e, d);
  } else {
    rc.ScopeLabel = e + i18n::Pick(" · 仅个人数据", " · Personal Data Only");
  }
  return rc;
}

std::string DefaultReportPrompt(std::string_view kind, const RoleContext& rc) {
  bool weekly = isWeekly(kind);
  bool en = i18n::IsEnglish();
  std::string period = weekly ? (en ? "this week (days=7)" : "本周（days=7）") : (en ? "today (days=1)" : "今日（days=1）");
  std::string doc = weekly ? (en ? "weekly report" : "周报") : (en ? "daily report" : "日报");
  std::string plan = weekly ? (en ? "next week's plan" : "下周计划") : (en ? "tomorrow's plan" : "明日计划");
  std::string person;
  if (!rc.EmployeeName.empty() && !rc.EmployeeID.empty()) {
    person = rc.EmployeeName + " / " + rc.EmployeeID;
  } else if (!rc.EmployeeName.empty()) {
    person = rc.EmployeeName;
  } else if (!rc.EmployeeID.empty()) {
    person = rc.EmployeeID;
  } else {
    person = i18n::Pick("当前登录员工", "the current user");
  }
  std::vector<std::string> lines;
  if (!rc.IsAdmin) {
    lines.push_back(i18n::Pickf(
        "请通过 TraceLoom MCP 工具（get_employee_activity、search_work_logs、list_projects）查询员工「{}」在{}的工作动态，生成一份结构清晰、精炼专业的 Markdown {}，包含：",
        "Please query work activity for employee \"{}\" for {} via TraceLoom MCP (`get_employee_activity`, `search_work_logs`, `list_projects`) and generate a clear, concise Markdown {} containing:",
        person, period, doc));
    if (en) {
      lines.insert(lines.end(), {"1. Key Deliverables (grouped by project with key modifications)",
                                 "2. Collaboration & Team Relays (if any shared/received tasks)", "3. Blockers & Risks"});
    } else {
      lines.insert(lines.end(), {"1. 核心工作成果（按项目分组说明完成内容与关键修改）", "2. 协作与接力情况（如有分享/承接任务可简要提及）",
                                 "3. 遇到的问题与风险"});
    }
    lines.push_back("4. " + plan);
    return str::Join(lines, "\n");
  }
  lines.push_back(i18n::Pickf("请通过 TraceLoom MCP 工具查询{}的工作数据，生成一份合并版 Markdown {}，严格包含以下两个一级结构章节：",
                              "Please query work data for {} using TraceLoom MCP tools and generate a combined Markdown {} strictly following these two sections:",
                              period, doc));
  lines.push_back(i18n::Pick("## 一、个人工作进展", "## I. Personal Work Progress"));
  lines.push_back(i18n::Pickf(
      "请查询员工「{}」的个人工作动态（get_employee_activity / search_work_logs），总结个人已完成事项、涉及项目与关键产出、遇到的问题与{}。",
      "Query employee \"{}\" personal work activity (`get_employee_activity` / `search_work_logs`), summarizing completed items, involved projects and key deliverables, issues encountered, and {}.",
      person, plan));
  lines.push_back("");
  lines.push_back(i18n::Pickf("## 二、团队/部门整体进展（{}）", "## II. Team / Department Overview ({})", rc.ScopeLabel));
  lines.push_back(i18n::Pick(
      "请调用 get_team_overview、list_projects、list_employees、get_token_usage 及 search_work_logs 统计当前管理员可见范围内的整体情况，包含：",
      "Call `get_team_overview`, `list_projects`, `list_employees`, `get_token_usage`, and `search_work_logs` to summarize activity within your admin scope, including:"));
  if (en) {
    lines.insert(lines.end(), {"1. Overall Summary (active members, active projects, sessions, and token/cost overview)",
                               "2. Key Project Progress & Deliverables", "3. Member Highlights & Collaboration"});
    lines.push_back("4. Risks, Blockers & Focus for " + plan);
  } else {
    lines.insert(lines.end(), {"1. 整体概览（活跃成员数、活跃项目数、会话与 Token/费用概况）", "2. 重点项目推进摘要与关键产出",
                               "3. 成员工作动态亮点与协同情况"});
    lines.push_back("4. 风险、卡点与" + plan + "重点");
  }
  return str::Join(lines, "\n");
}

std::vector<PromptTemplate> BuiltinTemplates(const RoleContext& rc) {
  auto make = [](std::string id, std::string cat, std::string name, std::string desc, std::string prompt, bool admin) {
    PromptTemplate t;
    t.ID = std::move(id);
    t.Category = std::move(cat);
    t.Name = std::move(name);
    t.Description = std::move(desc);
    t.Prompt = std::move(prompt);
    t.AdminOnly = admin;
    t.Builtin = true;
    return t;
  };
  std::vector<PromptTemplate> out;
  out.push_back(make("builtin-daily-personal", "daily", i18n::Pick("生成我的今日日报", "Generate Today's Daily Report"),
                     i18n::Pick("通过 TraceLoom MCP 查询个人今日工作日志并整理为结构化日报",
                                "Query today's personal work logs via TraceLoom MCP and format into a structured daily report"),
                     i18n::Pick("请通过 TraceLoom MCP 查询我今天的工作动态与会话记录（days=1），按「今日完成事项、关键产出与涉及项目、遇到的问题与明日计划」输出一份精炼清晰的 Markdown 今日工作日报。",
                                "Please query my work activity and sessions for today (days=1) using TraceLoom MCP and generate a concise, well-structured Markdown daily report covering: Completed Today, Key Deliverables & Projects, and Blockers / Tomorrow's Plan."),
                     false));
  out.push_back(make("builtin-weekly-personal", "weekly", i18n::Pick("生成我的本周周报", "Generate Weekly Report"),
                     i18n::Pick("汇总近 7 天个人开发任务、项目贡献与下周计划",
                                "Summarize personal development tasks, project contributions, and next-week plans over the past 7 days"),
                     i18n::Pick("请通过 TraceLoom MCP 查询我近 7 天的工作记录与参与项目（days=7），汇总本周主要成果、交付细节、耗时/Token 分布及下周工作计划，输出为结构化 Markdown 周报。",
                                "Please query my work logs and active projects over the past 7 days (days=7) using TraceLoom MCP, and output a structured Markdown weekly report summarizing key achievements, deliverables, time/token breakdown, and next week's plan."),
                     false));
  if (rc.IsAdmin) {
    out.push_back(make("builtin-daily-admin", "daily", i18n::Pick("今日日/周报（个人 + 团队整体）", "Today's Report (Personal + Team Overview)"),
                       i18n::Pick("管理员专属：同时汇总个人进展与可见范围内的部门/团队今日整体动态",
                                  "Admin only: summarize both personal progress and visible department/team activity today"),
                       DefaultReportPrompt("daily", rc), true));
    out.push_back(make("builtin-weekly-admin", "weekly", i18n::Pick("本周周报（个人 + 团队整体）", "Weekly Report (Personal + Team Overview)"),
                       i18n::Pick("管理员专属：汇总个人与可见范围内全部项目、成员动态与成本分布",
                                  "Admin only: summarize personal and visible team projects, member activity, and cost breakdown"),
                       DefaultReportPrompt("weekly", rc), true));
    out.push_back(make("builtin-dept-progress", "query", i18n::Pick("查询部门/团队今日进展", "Check Team / Department Progress"),
                       i18n::Pick("调用 MCP 检索可见范围内的活跃项目、成员动态与风险阻塞",
                                  "Use MCP to query active projects, member activity, and risks within your visible scope"),
                       i18n::Pickf("请通过 TraceLoom MCP（get_team_overview、list_projects、list_employees、search_work_logs）查询当前可见范围（{}）最近 1~3 天的整体研发进展，列出各项目推进状态、活跃成员贡献以及需要关注的阻塞项。",
                                   "Please use TraceLoom MCP (`get_team_overview`, `list_projects`, `list_employees`, `search_work_logs`) to inspect overall engineering progress across your visible scope ({}) over the past 1-3 days, listing project status, active contributors, and blockers.",
                                   rc.ScopeLabel),
                       true));
  }
  out.push_back(make("builtin-project-progress", "query", i18n::Pick("梳理近期项目进展", "Summarize Recent Project Progress"),
                     i18n::Pick("列出活跃项目清单并总结各项目的阶段性成果", "List active projects and summarize recent milestones"),
                     i18n::Pick("请通过 TraceLoom MCP 的 list_projects 和 get_project_progress 查询最近 7 天活跃项目的推进情况，帮我梳理每个项目的阶段进展、关键修改文件与下一步建议。",
                                "Please use TraceLoom MCP `list_projects` and `get_project_progress` to inspect active projects over the past 7 days and summarize milestone progress, key changed files, and next steps for each project."),
                     false));
  out.push_back(make("builtin-shared-inbox", "share", i18n::Pick("整理待处理协作接力", "Organize Pending Team Relays"),
                     i18n::Pick("查看同事分享给我的会话与交接上下文", "Inspect sessions and handoff context shared by teammates"),
                     i18n::Pick("请通过 TraceLoom MCP 的 list_shared_sessions（box=received）查看我收到的协作分享，优先列出尚未确认（unacknowledged_only）的接力会话并总结交接重点。",
                                "Please use TraceLoom MCP `list_shared_sessions` (`box=received`) to check sessions shared with me, prioritizing unacknowledged (`unacknowledged_only`) relay sessions and summarizing handoff highlights."),
                     false));
  return out;
}

std::string isoWeekRange(Time now) {
  LocalDate d = localDate(std::time_t(Unix(now)));
  int back = (d.wday + 6) % 7;  // Monday 0 ... Sunday 6
  LocalDate monday = addDays(d, -back);
  LocalDate sunday = addDays(monday, 6);
  return ymd(monday) + " ~ " + ymd(sunday);
}

std::string BuildReportPrompt(std::string_view kind, std::string_view prompt, Time now, const RoleContext& rc) {
  std::string date = ymd(localDate(std::time_t(Unix(now))));
  std::string week = isoWeekRange(now);
  bool weekly = isWeekly(kind);
  std::string instruction = trimmed(prompt);
  if (instruction.empty()) instruction = DefaultReportPrompt(kind, rc);

  const std::vector<std::pair<std::string, std::string>> values = {
      {"{{date}}", date},
      {"{{week_range}}", week},
      {"{{period}}", weekly ? week : date},
      {"{{employee_name}}", fallbackStr(rc.EmployeeName, i18n::Pick("当前员工", "Current Employee"))},
      {"{{employee_id}}", fallbackStr(rc.EmployeeID, "-")},
      {"{{department}}", fallbackStr(rc.DepartmentName, "-")},
      {"{{enterprise}}", fallbackStr(rc.EnterpriseName, "-")},
      {"{{scope_label}}", fallbackStr(rc.ScopeLabel, "-")},
  };
  std::string replaced;
  for (size_t i = 0; i < instruction.size();) {
    bool hit = false;
    if (instruction.compare(i, 2, "{{") == 0) {
      for (const auto& [k, v] : values) {
        if (instruction.compare(i, k.size(), k) == 0) {
          replaced += v;
          i += k.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) replaced += instruction[i++];
  }

  std::string out;
  out += i18n::Pick("【任务上下文】", "[Task Context]") + "\n";
  out += i18n::Pick("- 当前日期: ", "- Current Date: ") + date + "\n";
  if (weekly) out += i18n::Pick("- 本周周期: ", "- Week Range: ") + week + "\n";
  out += i18n::Pick("- 统计建议窗口: days=", "- Suggested Window: days=") + (weekly ? "7" : "1") + "\n";
  if (!rc.EmployeeName.empty() || !rc.EmployeeID.empty()) {
    out += i18n::Pickf("- 当前用户: {} ({})", "- Current User: {} ({})",
                       rc.EmployeeName.empty() ? i18n::Pick("未命名", "Unnamed") : rc.EmployeeName,
                       rc.EmployeeID.empty() ? std::string("-") : rc.EmployeeID) +
           "\n";
  }
  out += i18n::Pickf("- 权限角色: {}（数据可见范围：{}）", "- Role: {} (Visible Scope: {})", rc.Role, rc.ScopeLabel) + "\n";
  out += i18n::Pick("- 请务必先调用 `traceloom` MCP 工具获取真实工作记录，再基于查询结果输出干净的 Markdown 报告正文（不要伪造未查到的数据；若某部分暂无记录请如实说明）。",
                    "- Always query real work logs via `traceloom` MCP tools first, and generate clean Markdown based strictly on retrieved data (do not fabricate missing records; state explicitly if a section has no data).") +
         "\n";
  if (rc.IsAdmin) {
    out += i18n::Pick("- 当前账号具备管理员视角，请确保报告中同时包含「个人工作进展」与「可见范围整体进展」两部分内容。",
                      "- Current account has admin permissions; ensure the report covers both Personal Work Progress and Team / Department Overview within your visible scope.") +
           "\n";
  }
  out += "\n" + i18n::Pick("【用户指令】", "[User Instructions]") + "\n" + replaced;
  return out;
}

std::string BuildChatSystemPreamble(std::string_view permission, const MCPConfig& mcp, const RoleContext& rc) {
  std::string out = i18n::Pick("你是 TraceLoom 桌面客户端内置的 AI 协作助手。",
                               "You are the built-in AI collaboration assistant in TraceLoom Desktop.") +
                    "\n";
  if (mcp.Configured) {
    out += i18n::Pick("已内置连接 TraceLoom MCP 服务（`traceloom`），当用户询问工作进展、项目状态、团队动态、Token 消耗、日/周报或协作分享时，请优先调用 TraceLoom MCP 工具查询实时数据，不要编造结果。",
                      "TraceLoom MCP (`traceloom`) is connected. When asked about work progress, project status, team updates, token usage, daily/weekly reports, or shared relays, call TraceLoom MCP tools first for live data instead of guessing.") +
           "\n";
  }
  out += i18n::Pickf("当前登录用户：{}（工号：{}，角色：{}，可见范围：{}）。", "Signed-in user: {} (Employee ID: {}, Role: {}, Scope: {}).",
                     rc.EmployeeName.empty() ? i18n::Pick("当前用户", "Current User") : rc.EmployeeName,
                     rc.EmployeeID.empty() ? std::string("-") : rc.EmployeeID, rc.Role, rc.ScopeLabel) +
         "\n";
  if (permission == "read-only") {
    out += i18n::Pick("当前处于【只读 + MCP 查询模式】：请勿修改本地文件或执行变更命令，仅进行只读分析与回答。",
                      "Current mode is [Read-Only + MCP Query Mode]: do not modify local files or run mutating commands; perform read-only analysis only.") +
           "\n";
  }
  return out;
}

}  // namespace tl::assistant
