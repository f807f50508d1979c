#include <functional>

#include <gtest/gtest.h>

#include "base/time.h"
#include "policy/policy.h"
#include "policy/policy_internal.h"
#include "testutil/testutil.h"

namespace tl::policy {
namespace {

const Time kNow = *ParseRFC3339("2024-03-01T12:00:00Z");

ProjectRule Rule(std::string path, std::string decision, std::string key = "") {
  return ProjectRule{std::move(path), std::move(key), "", std::move(decision), ""};
}

SessionDecision Decided(const std::string& key, std::string decision, bool deleted = false) {
  return SessionDecision{key, "", "", "", "", std::move(decision), deleted, ""};
}

class DecisionTest : public ::testing::Test {
 protected:
  testutil::TestHomes homes_;  // HOME is the test's own user home, the "user's home folder"
};

TEST_F(DecisionTest, DecisionTable) {
  const std::string home = homes_.user_home();
  struct Case {
    const char* name;
    std::function<void(Policy&)> setup;  // applied to: front end on, mode "ask"
    const char* session;
    const char* parent;
    std::string workspace;
    const char* key;
    std::string_view want;
  };
  const Case cases[] = {
      // Session decisions come first, for the session and then its parent, under the same agent.
      {"session allow beats pause and manual",
       [](Policy& p) {
         p.SessionDecisions["codex:s1"] = Decided("codex:s1", "allow");
         p.PausedUntil = "2024-03-01T13:00:00Z";
         p.UploadMode = "manual";
       },
       "s1", "", "", "", DecisionAllow},
      {"parent deny", [](Policy& p) { p.SessionDecisions["codex:p1"] = Decided("codex:p1", "deny"); }, "s2", "p1",
       "", "", DecisionDeny},
      {"parent of another agent does not count",
       [](Policy& p) {
         p.SessionDecisions["claude-code:p1"] = Decided("claude-code:p1", "deny");
         p.UploadMode = "auto";
       },
       "s2", "p1", "", "", DecisionAllow},
      {"allow deleted remotely is deny",
       [](Policy& p) { p.SessionDecisions["codex:s1"] = Decided("codex:s1", "allow", true); }, "s1", "", "", "",
       DecisionDeny},
      {"other session decision falls through to the parent",
       [](Policy& p) {
         p.SessionDecisions["codex:s1"] = Decided("codex:s1", "Allow");
         p.SessionDecisions["codex:p1"] = Decided("codex:p1", "allow");
       },
       "s1", "p1", "", "", DecisionAllow},
      {"blank ids are skipped", [](Policy& p) { p.SessionDecisions["codex"] = Decided("codex", "deny"); }, " ", "",
       "", "", DecisionHoldPending},
      // Pause, front end, mode.
      {"paused", [](Policy& p) { p.PausedUntil = "2024-03-01T12:00:01Z"; }, "s1", "", "", "", DecisionDeny},
      {"paused even with the front end off",
       [](Policy& p) {
         p.FrontendEnabled = false;
         p.PausedUntil = "2024-03-01T12:30:00Z";
       },
       "s1", "", "", "", DecisionDeny},
      {"pause over", [](Policy& p) { p.PausedUntil = "2024-03-01T11:00:00Z"; }, "s1", "", "", "",
       DecisionHoldPending},
      {"front end off allows even manual",
       [](Policy& p) {
         p.FrontendEnabled = false;
         p.UploadMode = "manual";
       },
       "s1", "", "", "", DecisionAllow},
      {"manual beats an allow rule",
       [](Policy& p) {
         p.UploadMode = "manual";
         p.ProjectRules = {Rule("C:\\work\\app", "allow")};
       },
       "s1", "", "C:\\work\\app", "", DecisionDeny},
      {"auto with an ask rule",
       [](Policy& p) {
         p.UploadMode = "auto";
         p.ProjectRules = {Rule("C:\\work\\app", "ask")};
       },
       "s1", "", "C:\\work\\app", "", DecisionAllow},
      {"ask with an ask rule", [](Policy& p) { p.ProjectRules = {Rule("C:\\work\\app", "ask")}; }, "s1", "",
       "C:\\work\\app", "", DecisionHoldPending},
      {"ask with a deny rule", [](Policy& p) { p.ProjectRules = {Rule("C:\\work\\app", "deny")}; }, "s1", "",
       "C:\\work\\app", "", DecisionDeny},
      {"mode compared exactly", [](Policy& p) { p.UploadMode = "Auto"; }, "s1", "", "", "", DecisionHoldPending},
      // Rule matching.
      {"longest match wins, case and slashes ignored",
       [](Policy& p) { p.ProjectRules = {Rule("C:\\work", "deny"), Rule("C:\\Work\\app", "allow")}; }, "s1", "",
       "c:/work/app/src", "", DecisionAllow},
      {"a longer rule later in the list still wins",
       [](Policy& p) { p.ProjectRules = {Rule("C:\\Work\\app", "deny"), Rule("C:\\work", "allow")}; }, "s1", "",
       "c:/work/app/src", "", DecisionDeny},
      {"no match by string prefix", [](Policy& p) { p.ProjectRules = {Rule("C:\\work", "deny")}; }, "s1", "",
       "C:\\workshop", "", DecisionHoldPending},
      {"a project folder covers its sub-folders",
       [](Policy& p) { p.ProjectRules = {Rule("C:\\Users\\bob\\proj", "deny")}; }, "s1", "",
       "c:/users/bob/proj/sub", "", DecisionDeny},
      {"user folder matches only itself", [](Policy& p) { p.ProjectRules = {Rule("C:\\Users\\bob", "deny")}; },
       "s1", "", "C:\\Users\\bob\\proj", "", DecisionHoldPending},
      {"user folder matches itself", [](Policy& p) { p.ProjectRules = {Rule("C:\\Users\\bob", "deny")}; }, "s1",
       "", "c:/users/BOB/", "", DecisionDeny},
      {"drive root matches only itself", [](Policy& p) { p.ProjectRules = {Rule("C:\\", "deny")}; }, "s1", "",
       "C:\\src", "", DecisionHoldPending},
      {"share matches only itself", [](Policy& p) { p.ProjectRules = {Rule("\\\\server\\share", "deny")}; }, "s1",
       "", "//server/share/proj", "", DecisionHoldPending},
      {"folder on a share covers its sub-folders",
       [](Policy& p) { p.ProjectRules = {Rule("\\\\server\\share\\proj", "deny")}; }, "s1", "",
       "//server/share/proj/x", "", DecisionDeny},
      {"home folder matches only itself", [&](Policy& p) { p.ProjectRules = {Rule(home, "deny")}; }, "s1", "",
       home + "/project", "", DecisionHoldPending},
      {"home folder itself", [&](Policy& p) { p.ProjectRules = {Rule(home, "deny")}; }, "s1", "", home, "",
       DecisionDeny},
      {"temporary key: exact folder only", [](Policy& p) { p.ProjectRules = {Rule("C:\\work", "deny")}; }, "s1", "",
       "C:\\work\\app", "general", DecisionHoldPending},
      {"temporary key: the folder itself", [](Policy& p) { p.ProjectRules = {Rule("C:\\work", "deny")}; }, "s1", "",
       "c:/WORK", "General:abc", DecisionDeny},
      {"blank key is not explicitly temporary", [](Policy& p) { p.ProjectRules = {Rule("C:\\work", "deny")}; },
       "s1", "", "C:\\work\\app", " ", DecisionDeny},
      {"path-less rule by key", [](Policy& p) { p.ProjectRules = {Rule("", "deny", "repo-1")}; }, "s1", "",
       "D:\\elsewhere", " repo-1 ", DecisionDeny},
      {"path-less rule key is exact", [](Policy& p) { p.ProjectRules = {Rule("", "deny", "repo-1")}; }, "s1", "",
       "D:\\elsewhere", "Repo-1", DecisionHoldPending},
      {"a path match comes before the key rule",
       [](Policy& p) { p.ProjectRules = {Rule("", "deny", "repo-1"), Rule("D:\\src", "allow")}; }, "s1", "",
       "D:\\src\\a", "repo-1", DecisionAllow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p;
    p.FrontendEnabled = true;
    p.UploadMode = "ask";
    c.setup(p);
    EXPECT_EQ(EvaluateHookWithParent("codex", c.session, c.parent, c.workspace, p, c.key, kNow), c.want);
  }
}

TEST_F(DecisionTest, MatchProjectRuleReturnsTheCleanedPath) {
  Policy p;
  p.ProjectRules = {{" c:/Work/App/ ", "", "App", "allow", "t"}};
  auto r = MatchProjectRule("C:\\work\\app\\src", "", p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Path, "c:\\Work\\App");
  EXPECT_EQ(r->ProjectName, "App");
  EXPECT_FALSE(MatchProjectRule("", "", p));
  EXPECT_FALSE(MatchProjectRule("C:\\elsewhere", "", p));
}

TEST_F(DecisionTest, BroadFolders) {
  const std::string home = homes_.user_home();
  const std::string home_clean = detail::cleanRulePath(home);
  struct Case {
    std::string path;  // cleaned
    bool broad;
  };
  const Case cases[] = {
      {"C:\\", true},
      {"c:", true},
      {"C:\\Users", true},
      {"c:\\users\\", true},
      {"C:\\Users\\bob", true},
      {"D:\\USERS\\alice", true},
      {"C:\\Users\\bob\\proj", false},
      {"C:\\Work", false},
      {"C:\\work\\users", false},
      {"\\\\server", true},
      {"\\\\server\\share", true},
      {"\\\\server\\share\\dir", false},
      {"\\tmp\\work", false},  // not in Windows form, not the home
      {home_clean, true},
      {home_clean + "\\proj", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::isBroadRulePath(c.path, home), c.broad) << c.path;
}

TEST_F(DecisionTest, SameOrChild) {
  struct Case {
    const char* workspace;
    const char* rule;
    bool want;
  };
  const Case cases[] = {
      {"C:\\work\\app", "C:\\Work", true}, {"c:/work", "C:\\WORK\\", true}, {"C:\\workshop", "C:\\work", false},
      {"C:\\x\\y", "C:\\", true},          {"C:\\", "c:/", true},           {"", "C:\\", false},
      {"C:\\x", "  ", false},              {"C:\\work", "C:\\work\\app", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::isSameOrChildPath(c.workspace, c.rule), c.want) << c.workspace << " in " << c.rule;
  }
}

}  // namespace
}  // namespace tl::policy
