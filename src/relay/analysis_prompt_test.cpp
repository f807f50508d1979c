/*
 * Checks the relay prompt byte for byte in English and by landmarks in Chinese, so an accidental
 * wording change fails a test. The rules block is tested alone first, and the full prompt is then
 * expected to end with that same block. The output depends on the current language, so each test
 * holds a guard that sets the language and puts it back at scope end.
 */
#include "relay/analysis_prompt.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"

namespace tl::relay {
namespace {

// WithLang hands back a callable that undoes the switch; the destructor runs it, so a failed
// ASSERT that leaves the test early still restores the language.
struct Lang {
  explicit Lang(std::string_view l) : restore(i18n::WithLang(l)) {}
  ~Lang() { restore(); }
  std::function<void()> restore;
};

TEST(RelayPrompt, RulesBlockIsFixed) {
  {
    // The inner scope ends the English setting before the Chinese one is made, so the two do not
    // nest.
    Lang l("en");
    std::string rules = relayArtifactRulesBlock();
    // The size is in bytes, not characters: the Chinese block's 1704 below counts several UTF-8
    // bytes for each Chinese character.
    EXPECT_EQ(rules.size(), 1266u);
    EXPECT_TRUE(rules.starts_with("\n## Selection Principles (Important)\n1. Focus"));
    EXPECT_TRUE(rules.ends_with("    }\n  ]\n}\n```\n"));
    // The example is a valid plan itself.
    auto plan = parseRelayArtifactPlan(rules);
    // Asserted rather than expected, because the next line dereferences the plan.
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->Artifacts.at(0).Path, "/existing/absolute/path/to/local/file");
  }
  Lang l("zh-CN");
  std::string rules = relayArtifactRulesBlock();
  EXPECT_EQ(rules.size(), 1704u);
  EXPECT_TRUE(rules.starts_with("\n## 挑选原则（非常重要）\n"));
  EXPECT_NE(rules.find("\n   - 产品/设计阶段："), std::string::npos);
}

TEST(RelayPrompt, Shapes) {
  Lang l("en");
  relayAutoArtifactsRequest bare;
  // An empty request falls back to the general stage, and the title, note, workspace, uploaded and
  // session parts vanish instead of showing empty labels.
  std::string minimal = buildRelayArtifactAnalysisPrompt("", {}, {}, bare);
  EXPECT_EQ(minimal,
            "You are executing the 'Auto-Identify Round Deliverables' task for TraceLoom team relay (READ-ONLY analysis "
            "mode; do not modify any local files).\n"
            "Based on the relay metadata, session context, and local candidate files, identify which local files are "
            "key deliverables that should be uploaded for the downstream teammate.\n\n"
            "## Relay Info\n"
            "- Handoff Stage: General Collaboration (general)\n"
            "\n## Local Candidate Files\n"
            "(No candidate files found automatically; if a workspace path is provided, you may inspect read-only to "
            "find key newly created deliverables.)\n" +
                relayArtifactRulesBlock());

  relayAutoArtifactsRequest req;
  req.Stage = " qa ";
  req.Title = "  Release 2 ";
  req.HandoffNote = " check the report ";
  req.AlreadyUploadedPaths = {"/w/a.md", "b.png"};
  // The three turns cover both halves, summary alone and neither; the last still takes its number,
  // giving the bare line "3. ".
  std::vector<relayTurnSnippet> snippets = {{"s", "fix it", "fixed"}, {"s", "", "only summary"}, {"s", "", ""}};
  LocalArtifactCandidate c;
  c.Path = "/w/docs/plan.md";
  c.RelPath = "docs/plan.md";
  c.SourceLabel = "Session Artifact";
  c.Size = 42;
  c.ModTime = "2026-12-01T10:00:00Z";
  std::string full = buildRelayArtifactAnalysisPrompt("/w", snippets, {c}, req);
  EXPECT_NE(full.find("## Relay Info\n- Handoff Stage: QA / Acceptance Handoff (qa)\n- Relay Title: Release 2\n"
                      "- Handoff Note: check the report\n- Workspace Path: /w\n"
                      "- Already Uploaded (skip): /w/a.md, b.png\n"
                      "\n## Related Session Summary (Recent Turns)\n"
                      "1. User: fix it | Progress/Reply: fixed\n2. Progress/Reply: only summary\n3. \n"
                      "\n## Local Candidate Files\n"
                      "1. [Session Artifact] docs/plan.md | Abs Path: /w/docs/plan.md | Size: 42 bytes | Modified: "
                      "2026-12-01T10:00:00Z\n\n## Selection Principles"),
            std::string::npos)
      << full;

  // Declared while the English guard is alive; destruction runs in reverse, so Chinese is undone
  // first and English after it.
  Lang zh("zh-CN");
  std::string chinese = buildRelayArtifactAnalysisPrompt("/w", snippets, {c}, req);
  EXPECT_TRUE(chinese.starts_with("你正在执行 TraceLoom"));
  EXPECT_NE(chinese.find("1. 用户：fix it | 进展/回复：fixed\n"), std::string::npos);
  EXPECT_NE(chinese.find("| 绝对路径: /w/docs/plan.md | 大小: 42 bytes | 修改时间: "), std::string::npos);
  EXPECT_TRUE(chinese.ends_with(relayArtifactRulesBlock()));
}

}  // namespace
}  // namespace tl::relay
