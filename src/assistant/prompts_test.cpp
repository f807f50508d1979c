/*
 * Checks the texts the engines receive: role contexts, built-in template lists, report prompts and
 * the chat preamble. Most expected strings are exact, so a language is pinned before texts are
 * built, and the report test pins the time zone too, because both are read at the moment of the
 * call. Contexts made from a sign-in and a config feed the template checks, while the prompt
 * checks fill in a context by hand. Dates come from fixed Unix times, so results do not depend on
 * the day of the run.
 */
#include "assistant/prompts.h"

#include <gtest/gtest.h>

#include <ctime>

#include "i18n/i18n.h"
#include "testutil/testutil.h"

namespace tl::assistant {
namespace {

// Sets only a role and a username, so organization and employee name have to come from the config
// or a fallback.
remote::AuthMeResponse signedIn(std::string role) {
  remote::AuthMeResponse a;
  a.Authenticated = true;
  remote::AuthUser u;
  u.Role = std::move(role);
  u.Username = "jdoe";
  a.User = u;
  return a;
}

TEST(Prompts, Roles) {
  auto restore = i18n::WithLang("en");
  // Case and surrounding blanks do not count, "admin" maps to super_admin, and an unknown or empty
  // role becomes employee instead of an admin role.
  EXPECT_EQ(NormalizeRole(" Admin "), "super_admin");
  EXPECT_EQ(NormalizeRole("ORG_ADMIN"), "org_admin");
  EXPECT_EQ(NormalizeRole("boss"), "employee");
  EXPECT_EQ(NormalizeRole(""), "employee");

  config::Config cfg;
  cfg.Org = " Acme ";
  cfg.Employee_.Name = "Ann";
  auto out = RoleContextFromAuth(std::nullopt, cfg);
  EXPECT_EQ(out.Role, "employee");
  EXPECT_FALSE(out.IsAdmin);
  EXPECT_EQ(out.EmployeeName, "Ann");
  EXPECT_EQ(out.ScopeLabel, "Acme · Personal Data Only");
  EXPECT_EQ(RoleContextFromAuth(std::nullopt, config::Config{}).ScopeLabel, "Enterprise · Personal Data Only");

  EXPECT_EQ(RoleContextFromAuth(signedIn("employee"), cfg).EmployeeName, "Ann") << "a configured name stays";
  EXPECT_EQ(RoleContextFromAuth(signedIn("employee"), config::Config{}).EmployeeName, "jdoe");
  auto dept = RoleContextFromAuth(signedIn("dept_admin"), cfg);
  EXPECT_TRUE(dept.IsAdmin);
  EXPECT_EQ(dept.ScopeLabel, "Acme · Department & Sub-departments Only");
  {
    auto zh = i18n::WithLang("zh-CN");
    EXPECT_EQ(RoleContextFromAuth(signedIn("dept_admin"), cfg).ScopeLabel, "Acme · 仅指定部门及下级部门");
    EXPECT_EQ(RoleContextFromAuth(signedIn("super_admin"), cfg).ScopeLabel, "全平台 · 全部企业");
    zh();
  }
  std::vector<std::string> ids;
  for (const auto& t : BuiltinTemplates(dept)) ids.push_back(t.ID);
  // The order counts as well, since the vectors are compared element by element.
  EXPECT_EQ(ids, (std::vector<std::string>{"builtin-daily-personal", "builtin-weekly-personal", "builtin-daily-admin",
                                           "builtin-weekly-admin", "builtin-dept-progress", "builtin-project-progress",
                                           "builtin-shared-inbox"}));
  EXPECT_EQ(BuiltinTemplates(out).size(), 4u);
}

TEST(Prompts, ReportPromptInTwoZonesAndLanguages) {
  // 2026-12-19 20:00 UTC: Saturday in UTC, already Sunday in Shanghai.
  Time t = FromUnix(1797710400);
  RoleContext rc;
  rc.Role = "employee";
  rc.ScopeLabel = "Acme · Personal Data Only";
  rc.EmployeeName = "Ann";
  struct Case {
    std::string zone, lang, date, week;
  } cases[] = {{testutil::kZoneUTC, "en", "2026-12-19", "2026-12-14 ~ 2026-12-20"},
               {testutil::kZoneUTCPlus8, "en", "2026-12-20", "2026-12-14 ~ 2026-12-20"},
               {testutil::kZoneUTCPlus8, "zh-CN", "2026-12-20", "2026-12-14 ~ 2026-12-20"}};
  for (const auto& c : cases) {
    testutil::ScopedTimeZone zone(c.zone);
    auto restore = i18n::WithLang(c.lang);
    EXPECT_EQ(isoWeekRange(t), c.week) << c.zone;
    // {{unknown}} has no value and must come through untouched, not be blanked.
    std::string p = BuildReportPrompt("weekly", "For {{employee_name}} on {{date}}: {{period}} {{unknown}}", t, rc);
    std::string marker = c.lang == "en" ? "[User Instructions]\n" : "【用户指令】\n";
    EXPECT_TRUE(p.ends_with(marker + "For Ann on " + c.date + ": " + c.week + " {{unknown}}")) << p;
    if (c.lang == "en") {
      EXPECT_NE(p.find("[Task Context]\n- Current Date: " + c.date + "\n- Week Range: " + c.week +
                       "\n- Suggested Window: days=7\n- Current User: Ann (-)\n- Role: employee (Visible Scope: Acme · Personal Data Only)\n"),
                std::string::npos)
          << p;
    }
    // For a daily report the period is the single date, not the week range.
    std::string daily = BuildReportPrompt("daily", "{{period}}", t, rc);
    EXPECT_TRUE(daily.ends_with(c.date));
  }
  // Monday: its own week.
  testutil::ScopedTimeZone utc(testutil::kZoneUTC);
  // 00:30 UTC on Monday 2026-12-21, so the range starts that same day.
  EXPECT_EQ(isoWeekRange(FromUnix(1797813000)), "2026-12-21 ~ 2026-12-27");
  RoleContext nobody;
  nobody.Role = "employee";
  auto restore = i18n::WithLang("en");
  // A prompt of blanks counts as none, so the default instructions close the text; without a name
  // the user line is dropped.
  std::string p = BuildReportPrompt("daily", "   ", t, nobody);
  EXPECT_EQ(p.find("Current User"), std::string::npos);
  EXPECT_TRUE(p.ends_with(DefaultReportPrompt("daily", nobody)));
  EXPECT_NE(DefaultReportPrompt("daily", nobody).find("\"the current user\" for today (days=1)"), std::string::npos);
}

TEST(Prompts, ChatPreamble) {
  auto restore = i18n::WithLang("en");
  RoleContext rc;
  rc.Role = "employee";
  rc.ScopeLabel = "S";
  MCPConfig mcp;
  std::string full = BuildChatSystemPreamble("full", mcp, rc);
  // Full permission and an unconfigured MCP add no paragraph, so the whole text can be compared; a
  // missing name and ID show as "Current User" and "-".
  EXPECT_EQ(full,
            "You are the built-in AI collaboration assistant in TraceLoom Desktop.\n"
            "Signed-in user: Current User (Employee ID: -, Role: employee, Scope: S).\n");
  mcp.Configured = true;
  std::string ro = BuildChatSystemPreamble("read-only", mcp, rc);
  EXPECT_NE(ro.find("TraceLoom MCP (`traceloom`) is connected."), std::string::npos);
  EXPECT_TRUE(ro.ends_with("perform read-only analysis only.\n"));
}

}  // namespace
}  // namespace tl::assistant
