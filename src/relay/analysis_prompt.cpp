/*
 * Builds the text that asks an engine to choose the files that go with a relay, in Chinese or
 * English by the current language. buildRelayArtifactAnalysisPrompt writes the task, the relay
 * details, the recent turns and the candidate files in that order, then appends the rules block,
 * which closes with a sample answer. The sample has the same fenced shape and keys that
 * parseRelayArtifactPlan reads, so the prompt and that reader have to change together.
 */
#include "relay/analysis_prompt.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "i18n/i18n.h"

namespace tl::relay {
namespace {

// Doubled braces are fmt's escape for a literal brace; the three {} take the arguments. These go
// in without JSON escaping, so a quote, backslash or line break in one would make the sample
// invalid JSON.
std::string exampleBlock(std::string_view summary, std::string_view path, std::string_view note) {
  return fmt::format(
      "```json\n"
      "{{\n"
      "  \"summary\": \"{}\",\n"
      "  \"artifacts\": [\n"
      "    {{\n"
      "      \"path\": \"{}\",\n"
      "      \"note\": \"{}\"\n"
      "    }}\n"
      "  ]\n"
      "}}\n"
      "```\n",
      summary, path, note);
}

}  // namespace

std::string relayArtifactRulesBlock() {
  // Both languages carry the same six rules and the same output format, so a change to one text
  // belongs in the other as well. The limit of 10 files is only a request to the engine;
  // parseRelayArtifactPlan does not enforce it. The empty array asked for when nothing qualifies
  // is accepted there as a valid plan.
  if (i18n::IsEnglish()) {
    return "\n"
           "## Selection Principles (Important)\n"
           "1. Focus on high-value handoff deliverables rather than scattered source file edits.\n"
           "2. Prioritize files directly matching the handoff stage, title, note, or session outcome (PRDs, design "
           "specs, diagrams, screenshots, architecture docs, API specs, test reports, release notes, etc.).\n"
           "3. NEVER select sensitive or noisy files: .env, keys/certs (.pem/.key), credential configs, .git, "
           "node_modules, lockfiles (package-lock.json/go.sum), build artifacts.\n"
           "4. Select at most 10 key files ordered by importance. If this session only has routine discussion with "
           "no standalone deliverables, return an empty array \"artifacts\": [].\n"
           "5. If read-only workspace inspection reveals key newly created deliverables absent from the candidate "
           "list, include their real absolute paths.\n"
           "6. Write a concise note (15-40 words) for each selected file explaining its purpose in this handoff.\n"
           "\n"
           "## Output Format\n"
           "At the end of your reply, output ONLY one valid JSON code block (no comments or extra fields):\n" +
           exampleBlock("One-sentence summary of deliverables identified in this round",
                        "/existing/absolute/path/to/local/file", "Brief description of this file's role in the handoff");
  }
  return "\n"
         "## 挑选原则（非常重要）\n"
         "1. 聚焦「本轮移交的高价值交付产物」，不要把所有改过的零散源码文件都选上。\n"
         "2. 优先选择与当前交接阶段、标题、说明或会话结论直接相关的交付物，例如：\n"
         "   - 产品/设计阶段：PRD、需求文档、方案评审、原型图、设计稿、截图、流程图、演示文稿（.md / .pdf / .png / .svg / "
         ".html / .pptx / .docx 等）\n"
         "   - 开发/测试/运维阶段：架构/设计文档、接口规范、数据库迁移脚本、测试报告、验收清单、排查结论文档、变更说明或交接说明明确提到"
         "的关键文件\n"
         "3. 严禁选择任何敏感或噪音文件：.env、密钥/证书（.pem/.key）、凭证配置、.git、node_modules、锁文件（package-lock.json/"
         "go.sum 等）、构建产物目录。\n"
         "4. 最多挑选 10 个最关键的文件，按重要程度从高到低排序；若本轮确实没有值得作为独立附件上传的交付产物（例如仅有常规对话讨论且无明确"
         "交付文档），请返回空数组 \"artifacts\": []。\n"
         "5. 如果你在只读检查工作区时发现本轮新生成但未出现在候选清单中的关键交付文件，也可以填写入其真实绝对路径。\n"
         "6. 为每个选中的文件写一句简短中文 note（15-40 字），说明它在本轮移交中的作用。\n"
         "\n"
         "## 输出格式要求\n"
         "请在回复末尾输出且仅输出一个合法的 JSON 代码块（不要包含注释或多余字段）：\n" +
         exampleBlock("一句话总结本轮识别出的交付产物情况", "/真实存在的本地文件绝对路径", "简短说明该文件在本轮流转中的用途");
}

// Sections without data are left out, except the candidate list, whose heading is always written.
// Values are inserted as they are, apart from the trimming of stage, title and note.
std::string buildRelayArtifactAnalysisPrompt(const std::string& workspace, const std::vector<relayTurnSnippet>& snippets,
                                             const std::vector<LocalArtifactCandidate>& candidates,
                                             const relayAutoArtifactsRequest& req) {
  // The language is read once for the texts chosen here, but the stage description and the rules
  // block look it up themselves. It has to stay the same during the call, or the prompt would mix
  // languages.
  const bool en = i18n::IsEnglish();
  // Takes the Chinese text first, the same order as i18n::Pick.
  auto pick = [en](std::string_view zh, std::string_view e) { return std::string(en ? e : zh); };
  std::string b;
  b += pick("你正在执行 TraceLoom 团队流转（接力）的「本轮移交产物自动识别」任务（只读分析模式，请勿修改任何本地文件）。",
            "You are executing the 'Auto-Identify Round Deliverables' task for TraceLoom team relay (READ-ONLY analysis "
            "mode; do not modify any local files).");
  b += "\n";
  b += pick("请结合本轮流转信息、会话上下文和本地候选文件，判断哪些本地文件属于「本轮真正需要随流转移交给下游同事的关键交付产物」。",
            "Based on the relay metadata, session context, and local candidate files, identify which local files are "
            "key deliverables that should be uploaded for the downstream teammate.");
  b += "\n\n";
  b += pick("## 本轮流转信息", "## Relay Info") + "\n";
  b += pick("- 交接阶段：", "- Handoff Stage: ") + resolveRelayStageDescription(req.Stage) + "\n";
  // A title or note made only of spaces counts as missing, so no label is left without a value.
  if (auto t = str::TrimSpace(req.Title); !t.empty()) b += pick("- 流转标题：", "- Relay Title: ") + std::string(t) + "\n";
  if (auto n = str::TrimSpace(req.HandoffNote); !n.empty()) {
    b += pick("- 交接说明：", "- Handoff Note: ") + std::string(n) + "\n";
  }
  if (!workspace.empty()) b += pick("- 工作区路径：", "- Workspace Path: ") + workspace + "\n";
  // Listing these paths only tells the engine to skip them; candidates that match them are not
  // filtered out here.
  if (!req.AlreadyUploadedPaths.empty()) {
    b += pick("- 用户已手动上传的文件（无需重复选择）：", "- Already Uploaded (skip): ") +
         str::Join(req.AlreadyUploadedPaths, ", ") + "\n";
  }
  if (!snippets.empty()) {
    b += "\n" + pick("## 本轮关联会话摘要（近期对话）", "## Related Session Summary (Recent Turns)") + "\n";
    for (size_t i = 0; i < snippets.size(); ++i) {
      const auto& s = snippets[i];
      b += std::to_string(i + 1) + ". ";
      if (!s.Prompt.empty()) b += pick("用户：", "User: ") + s.Prompt;
      if (!s.Summary.empty()) {
        // The separator appears only when both parts exist: "1. User: a | Progress/Reply: b", but
        // "1. Progress/Reply: b" when the prompt is empty.
        if (!s.Prompt.empty()) b += " | ";
        b += pick("进展/回复：", "Progress/Reply: ") + s.Summary;
      }
      b += "\n";
    }
  }
  b += "\n" + pick("## 本地候选文件清单", "## Local Candidate Files") + "\n";
  // With no candidates the engine is invited to look through the workspace itself, which agrees
  // with the rule that lets it name files outside the list.
  if (candidates.empty()) {
    b += pick("（未自动扫到候选文件；如有工作区路径，可在只读范围内检查本轮实际生成的重要交付文件。）",
              "(No candidate files found automatically; if a workspace path is provided, you may inspect read-only to "
              "find key newly created deliverables.)");
    b += "\n";
  } else {
    for (size_t i = 0; i < candidates.size(); ++i) {
      const auto& c = candidates[i];
      // Each language has its own literal format string, which lets fmt check it against the
      // arguments at compile time. Both use the same arguments in the same order, and numbering
      // starts at 1.
      if (en) {
        b += fmt::format("{}. [{}] {} | Abs Path: {} | Size: {} bytes | Modified: {}\n", i + 1, c.SourceLabel, c.RelPath,
                         c.Path, c.Size, c.ModTime);
      } else {
        b += fmt::format("{}. [{}] {} | 绝对路径: {} | 大小: {} bytes | 修改时间: {}\n", i + 1, c.SourceLabel, c.RelPath,
                         c.Path, c.Size, c.ModTime);
      }
    }
  }
  // The rules come last so that the required output format is the final thing the engine reads.
  b += relayArtifactRulesBlock();
  return b;
}

}  // namespace tl::relay
