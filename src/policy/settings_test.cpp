/*
 * Checks the policy helpers on in-memory values: the tests that edit a policy build their own,
 * change it through the free functions and compare the resulting fields. Input comes in untidy
 * spellings, with outer spaces, mixed case and forward slashes, while the expected values are in
 * normal form. Times are mostly fixed stamps, except where a blank or zero time has to mean now.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "base/time.h"
#include "policy/policy.h"
#include "policy/policy_internal.h"

namespace tl::policy {
namespace {

using namespace std::chrono_literals;

// EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a void function. After a
// parse failure the zero Time is returned, which MarkSessionsDeletedRemote and IsPaused read as
// now, so the recorded failure is what reveals a bad literal.
Time At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time{};
}

TEST(SessionKeyTest, Forms) {
  EXPECT_EQ(SessionKey(" codex ", " s1 "), "codex:s1");
  EXPECT_EQ(SessionKey("", "s1"), "s1");
  EXPECT_EQ(SessionKey("codex", "  "), "");
}

TEST(TemporaryProjectKeyTest, Table) {
  struct Case {
    const char* key;
    bool temporary;
  };
  // A match needs the whole word or the prefix with its colon: "General:" passes with nothing
  // after it, while "generalist" begins with "generali" and fails.
  const Case cases[] = {{"", true},          {"  ", true},        {"general", true},    {" GENERAL ", true},
                        {"general:abc", true}, {"General:", true}, {"generalist", false}, {"proj", false},
                        {"my-general", false}};
  for (const auto& c : cases) EXPECT_EQ(IsTemporaryProjectKey(c.key), c.temporary) << '"' << c.key << '"';
}

TEST(RulePathTest, CleanAndEqualFollowWindowsRules) {
  EXPECT_EQ(detail::cleanRulePath("  "), "");
  EXPECT_EQ(detail::cleanRulePath(" C:/Work//app/./src/../ "), "C:\\Work\\app");
  EXPECT_TRUE(detail::equalRulePath("C:\\Work\\App", "c:/work/app/"));
  EXPECT_TRUE(detail::equalRulePath("", "  "));
  EXPECT_FALSE(detail::equalRulePath("", "C:\\"));
  EXPECT_FALSE(detail::equalRulePath("C:\\work", "C:\\workshop"));
}

TEST(ProjectRuleTest, UpsertReplacesTheSameFolderWhateverItsSpelling) {
  Policy p;
  UpsertProjectRule(p, "C:\\Work\\App", "app", "App", "deny", "2024-01-01T00:00:00Z");
  UpsertProjectRule(p, " c:/work/app/ ", "app", " App 2 ", "allow", "2024-02-01T00:00:00Z");
  ASSERT_EQ(p.ProjectRules.size(), 1u);
  // The new spelling replaces the stored one, so the drive letter is now lower case; cleaning does
  // not change case.
  EXPECT_EQ(p.ProjectRules[0], (ProjectRule{"c:\\work\\app", "app", "App 2", "allow", "2024-02-01T00:00:00Z"}));

  UpsertProjectRule(p, "C:\\Work\\Other", "general:tmp", "", "ask", "");
  ASSERT_EQ(p.ProjectRules.size(), 2u);
  EXPECT_EQ(p.ProjectRules[1].ProjectKey, "") << "a folder rule never keeps a temporary key";
  EXPECT_FALSE(p.ProjectRules[1].UpdatedAt.empty()) << "a blank time means now";
  EXPECT_TRUE(ParseRFC3339(p.ProjectRules[1].UpdatedAt));

  // Path-less rules are found by their key.
  UpsertProjectRule(p, "", " key1 ", "K", "deny", "t1");
  UpsertProjectRule(p, "", "key1", "K", "allow", "t2");
  // " key1 " was stored trimmed and found again by "key1", but "KEY1" differs in case and adds a
  // fourth rule.
  UpsertProjectRule(p, "", "KEY1", "K", "allow", "t3");
  ASSERT_EQ(p.ProjectRules.size(), 4u);
  EXPECT_EQ(p.ProjectRules[2], (ProjectRule{"", "key1", "K", "allow", "t2"}));
  EXPECT_EQ(p.ProjectRules[3].ProjectKey, "KEY1");
}

TEST(ProjectRuleTest, RemoveByPathOrExactKey) {
  Policy p;
  p.ProjectRules = {
      {"", "proj", "", "deny", ""},
      {"", "PROJ", "", "deny", ""},
      {"C:\\Work\\App", "proj", "", "allow", ""},
      {"D:\\x", "", "", "allow", ""},
  };
  EXPECT_TRUE(RemoveProjectRule(p, " proj "));
  // The path-less "proj" and the folder rule with that key are both gone. ASSERT stops here on a
  // wrong size, before the indexing below could run past the end.
  ASSERT_EQ(p.ProjectRules.size(), 2u);
  EXPECT_EQ(p.ProjectRules[0].ProjectKey, "PROJ");
  EXPECT_EQ(p.ProjectRules[1].Path, "D:\\x");

  EXPECT_TRUE(RemoveProjectRule(p, "d:/X/"));
  ASSERT_EQ(p.ProjectRules.size(), 1u);
  EXPECT_FALSE(RemoveProjectRule(p, "  "));
  EXPECT_FALSE(RemoveProjectRule(p, "missing"));
  EXPECT_EQ(p.ProjectRules.size(), 1u);
}

TEST(SessionDecisionTest, MarkSessionsDeletedRemote) {
  Policy p;
  p.SessionDecisions["claude-code:x"] = {"claude-code:x", "claude-code", "x", "/w", "W", "allow", false, ""};
  // The blank entry is skipped, leaving three keys. The stamp comes out in UTC without the half
  // second: 07:08:09.5 at +02:00 is 05:08:09Z.
  MarkSessionsDeletedRemote(p, {" codex:s1 ", "", "claude-code:x", "plain"}, At("2024-05-06T07:08:09.5+02:00"));
  ASSERT_EQ(p.SessionDecisions.size(), 3u);
  EXPECT_EQ(p.SessionDecisions.at("codex:s1"),
            (SessionDecision{"codex:s1", "codex", "s1", "", "", "deny", true, "2024-05-06T05:08:09Z"}));
  // An existing decision keeps its other fields.
  EXPECT_EQ(p.SessionDecisions.at("claude-code:x"),
            (SessionDecision{"claude-code:x", "claude-code", "x", "/w", "W", "deny", true, "2024-05-06T05:08:09Z"}));
  EXPECT_EQ(p.SessionDecisions.at("plain").AgentType, "");
  EXPECT_EQ(p.SessionDecisions.at("plain").SessionID, "");
}

TEST(PauseTest, Table) {
  const Time now = At("2024-03-01T12:00:00Z");
  struct Case {
    const char* until;
    bool paused;
  };
  const Case cases[] = {
      {"", false},
      {"2024-03-01T12:01:00Z", true},
      {"2024-03-01T12:00:00.5Z", true},
      {"2024-03-01T20:30:00+08:00", true},
      {"2024-03-01T12:00:00Z", false},  // strictly before only
      {"2024-03-01T11:59:00Z", false},
      {"tomorrow", false},
  };
  // The +08:00 row is 12:30 in UTC, thirty minutes after `now`; "tomorrow" does not parse and so
  // pauses nothing.
  for (const auto& c : cases) {
    Policy p;
    p.PausedUntil = c.until;
    EXPECT_EQ(IsPaused(now, p), c.paused) << c.until;
  }
  Policy p;
  p.PausedUntil = FormatRFC3339(Now() + 1h);
  EXPECT_TRUE(IsPaused(Time{}, p)) << "a zero time means now";
}

TEST(AgentSettingsTest, DisableAndOverride) {
  Policy p;
  SetAgentDisabled(p, " Codex ", true);
  SetAgentDisabled(p, "claude-code", true);
  SetAgentDisabled(p, "  ", true);
  EXPECT_EQ(p.DisabledAgents, (std::vector<std::string>{"claude-code", "codex"}));
  EXPECT_TRUE(p.IsAgentDisabled("CODEX"));
  EXPECT_FALSE(p.IsAgentDisabled(""));
  SetAgentDisabled(p, "codex", false);
  SetAgentDisabled(p, "claude-code", false);
  EXPECT_TRUE(p.DisabledAgents.empty());

  UpsertAgentOverride(p, " Cursor ", "", " D:/Apps/cursor/ ", true, "");
  ASSERT_EQ(p.AgentOverrides.count("cursor"), 1u);
  // Refers into the map, so it must not be used once the next upsert has erased this entry.
  const AgentOverride& o = p.AgentOverrides.at("cursor");
  EXPECT_EQ(o.ConfigPath, "D:\\Apps\\cursor");
  EXPECT_TRUE(o.AutoScan);
  EXPECT_FALSE(o.UpdatedAt.empty());
  UpsertAgentOverride(p, "cursor", " ", "", false, "t");  // both paths empty: removed
  EXPECT_TRUE(p.AgentOverrides.empty());

  UpsertAgentOverride(p, "codex", "C:/codex.exe", "", false, "2024-01-01T00:00:00Z");
  EXPECT_TRUE(RemoveAgentOverride(p, " CODEX "));
  EXPECT_FALSE(RemoveAgentOverride(p, "codex"));
}

TEST(SanitizeTest, ReportsOnlyRealChanges) {
  Policy p;
  p.DisabledAgents = {"codex", "cursor"};
  p.AgentOverrides["codex"] = {"", "C:\\codex", false, ""};
  p.ProjectRules = {{"", "general", "", "allow", ""}, {"C:\\w", "proj", "", "allow", ""}};
  // Nothing to tidy: the agents are sorted and in normal form, and the "general" key belongs to a
  // rule without a path, which keeps it.
  EXPECT_FALSE(SanitizePolicy(p));

  // A re-keyed override: the entry already under its normal key wins over another spelling.
  p.AgentOverrides["Codex"] = {"", "C:\\other", false, ""};
  // Three entries shrink to two. "Codex" sorts before "codex", so a single pass in map order would
  // have kept C:\other; normal keys go first and C:\codex stays. "WorkBuddy" has no rival and just
  // moves to its lower-case key.
  p.AgentOverrides["WorkBuddy"] = {"C:/wb/", "", false, ""};
  EXPECT_TRUE(SanitizePolicy(p));
  ASSERT_EQ(p.AgentOverrides.size(), 2u);
  EXPECT_EQ(p.AgentOverrides.at("codex").ConfigPath, "C:\\codex");
  EXPECT_EQ(p.AgentOverrides.at("workbuddy").AppPath, "C:\\wb");
}

}  // namespace
}  // namespace tl::policy
