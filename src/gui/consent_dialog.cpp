// The consent dialog's texts, built from one held session and the policy, and the default
// dialog, which the platform draws.
#include <string_view>

#include "base/strings.h"
#include "base/winpath.h"
#include "gui/consent.h"
#include "i18n/i18n.h"

namespace tl::gui {
namespace {

// The preview shows at most this many characters of the prompt.
constexpr size_t kPromptPreviewRunes = 240;

// A line break inside a value would split the two-line label: each one becomes a blank.
std::string oneLine(std::string_view s) {
  std::string out = str::ReplaceAll(s, "\r\n", " ");
  out = str::ReplaceAll(out, "\n", " ");
  return str::ReplaceAll(out, "\r", " ");
}

}  // namespace

bool isBoundDialogProject(const policy::PendingSession& session) {
  if (policy::IsTemporaryProjectKey(session.ProjectKey)) return false;
  return !str::TrimSpace(session.WorkspacePath).empty() || !str::TrimSpace(session.ProjectKey).empty();
}

std::string resolveDialogPrompt(const policy::PendingSession& session) {
  for (const std::string* text : {&session.LatestPrompt, &session.FirstPrompt, &session.Title}) {
    std::string_view t = str::TrimSpace(*text);
    if (!t.empty()) return std::string(t);
  }
  return i18n::Pick("（无提示词预览内容）", "(No prompt preview available)");
}

std::string formatDialogProject(const policy::PendingSession& session) {
  if (!isBoundDialogProject(session)) return i18n::Pick("未绑定目录（临时会话）", "Unbound Folder (Temporary Session)");
  std::string name(str::TrimSpace(session.ProjectName));
  std::string_view workspace = str::TrimSpace(session.WorkspacePath);
  if (name.empty() && !workspace.empty()) name = winpath::Base(workspace);
  if (name.empty()) name = std::string(str::TrimSpace(session.ProjectKey));
  if (name.empty()) name = i18n::Pick("未命名项目", "Untitled Project");
  if (!session.WorkspacePath.empty()) return fmt::format("{} ({})", name, session.WorkspacePath);
  return name;
}

platform::ConsentDialogSpec consentDialogSpec(const policy::PendingSession& session, const policy::Policy& p) {
  const bool bound = isBoundDialogProject(session);
  platform::ConsentDialogSpec spec;
  spec.Title = i18n::Pick("TraceLoom · 会话同步确认", "TraceLoom · Session Sync Consent");
  spec.Label = i18n::Pickf("AI 工具: {}", "Agent: {}", oneLine(session.AgentType)) + "\n" +
               i18n::Pickf("项目目录: {}", "Project: {}", oneLine(formatDialogProject(session)));
  spec.Prompt = std::string(str::FirstRunes(resolveDialogPrompt(session), kPromptPreviewRunes));
  spec.CheckBoxText = bound ? i18n::Pick("默认允许当前项目（文件夹）的所有会话自动同步",
                                         "Always allow auto-sync for all sessions in this project folder")
                            : i18n::Pick("默认允许所有「未绑定项目目录」的临时会话自动同步",
                                         "Always allow auto-sync for temporary sessions without a folder");
  spec.CheckBoxChecked = bound && p.DefaultAllowProjectBox;
  spec.SyncText = i18n::Pick("同步会话", "Sync");
  spec.SkipText = i18n::Pick("本次跳过", "Skip Once");
  spec.IgnoreText = i18n::Pick("忽略项目", "Ignore");
  spec.LaterText = i18n::Pick("稍后", "Later");
  return spec;
}

Result<std::string> runNativeConsentDialog(const Context& ctx, const policy::PendingSession& session,
                                           const policy::Policy& p) {
  auto answer = platform::ShowConsentDialog(ctx, consentDialogSpec(session, p));
  if (!answer) return Fail(answer.error());
  std::string_view word = str::TrimSpace(*answer);
  for (std::string_view known : {platform::kConsentSkipOnce, platform::kConsentAllowOnce,
                                 platform::kConsentDenyProject, platform::kConsentAllowProject}) {
    if (word == known) return std::string(known);
  }
  return std::string(platform::kConsentLater);
}

}  // namespace tl::gui
