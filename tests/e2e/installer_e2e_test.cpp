// The install, uninstall and doctor commands as a user runs them, on a user home that holds
// each agent's configuration, and the hook line they write run exactly as an agent would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "e2e.h"
#include "platform/env.h"

namespace tl::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char* kClaude = R"({
  "feedbackSurveyRate": 0.50,
  "hooks": {
    "PreToolUse": [
      {
        "hooks": [
          {
            "command": "/usr/local/bin/guard-bash",
            "timeout": 30,
            "type": "command"
          }
        ],
        "matcher": "Bash"
      }
    ]
  },
  "model": "opus"
}
)";
const char* kCodexHooks = R"({
  "hooks": {
    "Stop": [
      {
        "hooks": [
          {
            "command": "python3 ~/.codex/notify.py",
            "type": "command"
          }
        ]
      }
    ]
  }
}
)";
const char* kCodexToml = "model = \"gpt-5-codex\"\n\n[features]\nweb_search_request = true\n";
const char* kGemini = R"({
  "kestrel-metric": {
    "Stop": [
      {
        "command": "/opt/acme/agy-audit",
        "type": "command"
      }
    ]
  }
}
)";
const char* kWorkBuddy = R"({
  "hooks": {},
  "language": "zh-CN"
}
)";
const char* kCursor = R"({
  "hooks": {
    "stop": [
      {
        "command": "./hooks/audit.sh"
      }
    ]
  },
  "version": 1
}
)";

class InstallerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = {{".claude/settings.json", kClaude}, {".codex/hooks.json", kCodexHooks},
              {".gemini/config/hooks.json", kGemini}, {".workbuddy/settings.json", kWorkBuddy},
              {".cursor/hooks.json", kCursor}};
    for (const auto& [rel, text] : files_) homes_.user.Write(rel, text);
    homes_.user.Write(".codex/config.toml", kCodexToml);
  }

  platform::RunResult Cli(const std::vector<std::string>& args, const std::string& lang = "en") const {
    std::vector<std::string> full = {"--lang", lang};
    full.insert(full.end(), args.begin(), args.end());
    return homes_.Run(full, "", kNoAgentVariables);
  }
  std::string U(const std::string& rel) const { return homes_.user.Path(rel); }
  std::string Read(const std::string& rel) const { return platform::ReadFile(U(rel)).value_or("<missing>"); }
  json::Value ReadJSON(const std::string& rel) const { return json::Parse(Read(rel)).value_or(json::Value()); }
  std::string Stable() const { return homes_.data.Path("bin/trace-loom" + platform::ExeSuffix()); }

  // The agents' folder variables of the machine running the tests must not steer detection.
  const std::map<std::string, std::string> kNoAgentVariables = {
      {"CLAUDE_CONFIG_DIR", ""},   {"CODEX_HOME", ""},           {"CURSOR_CONFIG_DIR", ""},
      {"ANTIGRAVITY_CONFIG_DIR", ""}, {"GEMINI_CONFIG_DIR", ""}, {"WORKBUDDY_CONFIG_DIR", ""},
      {"CODEBUDDY_CONFIG_DIR", ""}};

  Homes homes_;
  std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(InstallerE2E, InstallTwiceDoctorAndUninstall) {
  auto r = Cli({"install", "--targets", "all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "[updated] claude-code (" + U(".claude/settings.json") + ") merged hooks into existing config\n" +
                "[updated] codex (" + U(".codex/hooks.json") + ") merged hooks into existing config\n" +
                "[updated] antigravity (" + U(".gemini/config/hooks.json") + ") merged hooks into existing config\n" +
                "[updated] workbuddy (" + U(".workbuddy/settings.json") + ") merged hooks into existing config\n" +
                "[updated] cursor (" + U(".cursor/hooks.json") + ") merged hooks into existing config\n");

  // The hooks run the stable copy in the data home.
  ASSERT_TRUE(platform::IsRegularFile(Stable()));
  // The hook lines name the binary with "/" separators on Windows too.
  const std::string q = "\"" + str::ReplaceAll(Stable(), "\\", "/") + "\"";
  json::Value claude = ReadJSON(".claude/settings.json");
  EXPECT_EQ(claude["hooks"]["PreToolUse"][0]["hooks"][0]["timeout"], 30);
  EXPECT_EQ(claude["hooks"]["Stop"][0]["matcher"], "");
  EXPECT_EQ(claude["hooks"]["Stop"][0]["hooks"][0]["command"], q + " hook --agent claude-code --event Stop");
  EXPECT_EQ(claude["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"],
            q + " hook --agent claude-code --event UserPromptSubmit");
  EXPECT_THAT(Read(".claude/settings.json"), HasSubstr("\"feedbackSurveyRate\": 0.50,\n"));
  json::Value codex = ReadJSON(".codex/hooks.json");
  EXPECT_EQ(codex["hooks"]["Stop"][0]["hooks"][0]["command"], "python3 ~/.codex/notify.py");
  // Codex's lines keep the host's own separators: backslashes on Windows.
  // Cursor runs its hooks through PowerShell there, and the doctor shows the binary as the
  // Claude and WorkBuddy lines name it.
#ifdef _WIN32
  const std::string qCodex = "\"" + str::ReplaceAll(Stable(), "/", "\\") + "\"";
  const std::string shown = str::ReplaceAll(Stable(), "\\", "/");
  const std::string codexShown = str::ReplaceAll(Stable(), "/", "\\");
  const std::string cursorStop =
      "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command \"& '" + shown + "' hook --agent cursor --event stop\"";
#else
  const std::string& qCodex = q;
  const std::string shown = Stable();
  const std::string& codexShown = shown;
  const std::string cursorStop = q + " hook --agent cursor --event stop";
#endif
  EXPECT_EQ(codex["hooks"]["Stop"][1]["hooks"][0]["command"], qCodex + " hook --agent codex --event Stop");
  json::Value agy = ReadJSON(".gemini/config/hooks.json");
  EXPECT_EQ(agy["kestrel-metric"]["Stop"][0]["command"], "/opt/acme/agy-audit");
  EXPECT_EQ(agy["kestrel-metric"]["PreInvocation"][0]["type"], "command");
  json::Value wb = ReadJSON(".workbuddy/settings.json");
  EXPECT_EQ(wb["hooks"]["SessionEnd"][0]["hooks"][0]["command"], q + " hook --agent workbuddy --event SessionEnd");
  EXPECT_EQ(wb["language"], "zh-CN");
  json::Value cursor = ReadJSON(".cursor/hooks.json");
  EXPECT_EQ(cursor["hooks"]["stop"][0]["command"], "./hooks/audit.sh");
  EXPECT_EQ(cursor["hooks"]["stop"][1]["command"], cursorStop);
  EXPECT_EQ(cursor["hooks"]["afterAgentResponse"].size(), 1u);
  for (const auto& [rel, text] : files_) EXPECT_EQ(Read(rel + ".bak"), text) << rel;
  EXPECT_EQ(Read(".codex/config.toml"),
            "model = \"gpt-5-codex\"\n\n[features]\ncodex_hooks = true\nhooks = true\nweb_search_request = true\n");

  // A second install changes nothing.
  std::map<std::string, std::string> after;
  for (const auto& [rel, text] : files_) after[rel] = Read(rel);
  r = Cli({"install"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto again = str::SplitCopy(r.out, "\n");
  ASSERT_EQ(again.size(), 6u) << r.out;
  for (size_t i = 0; i < 5; ++i) EXPECT_THAT(again[i], StartsWith("[unchanged] ")) << again[i];
  EXPECT_THAT(again[0], HasSubstr(") already installed"));
  for (const auto& [rel, text] : files_) EXPECT_EQ(Read(rel), after[rel]) << rel;

  r = Cli({"doctor"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = str::SplitCopy(r.out, "\n");
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_THAT(lines[0], StartsWith("config: OK (" + homes_.data.Path("config.json") + ", server="));
  EXPECT_EQ(lines[1], "queue: 0 pending event(s) (" + homes_.data.Path("queue") + ")");
  EXPECT_EQ(lines[2], "hook[claude-code]: OK (" + U(".claude/settings.json") + ") all 2 hooks configured (binary: " +
                          shown + ")");
  EXPECT_EQ(lines[5], "hook[workbuddy]: OK (" + U(".workbuddy/settings.json") + ") all 3 hooks configured (binary: " +
                          shown + ")");
  // Codex runs no hook before the user has reviewed it, which config.toml does not record yet.
  EXPECT_EQ(lines[3], "hook[codex]: OK (" + U(".codex/hooks.json") + ") all 2 hooks configured (binary: " + codexShown +
                          "); Codex has no review of these hooks on record: Codex asks you once to review and trust "
                          "them, and until then Codex turns are captured only while the desktop app runs");
  auto zh = homes_.Run({"--lang", "zh-CN", "doctor", "--targets", "codex"}, "", kNoAgentVariables);
  EXPECT_THAT(zh.out, HasSubstr("；Codex 尚未记录对这些 hooks 的审核：Codex 会请你审核并信任一次")) << zh.out;
  homes_.user.Write(".codex/config.toml", Read(".codex/config.toml") +
                                              "\n[hooks.state.\"codex-stop\"]\ntrusted_hash = \"sha256:0f\"\n");
  auto reviewed = Cli({"doctor", "--targets", "codex"});
  EXPECT_THAT(reviewed.out, HasSubstr("hook[codex]: OK (" + U(".codex/hooks.json") + ") all 2 hooks configured (binary: " +
                                      codexShown + ")\n"));

  r = Cli({"uninstall"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[uninstalled] claude-code (" + U(".claude/settings.json") + ") removed trace-loom hooks\n" +
                       "[uninstalled] codex (" + U(".codex/hooks.json") + ") removed trace-loom hooks\n" +
                       "[uninstalled] antigravity (" + U(".gemini/config/hooks.json") + ") removed trace-loom hooks\n" +
                       "[uninstalled] workbuddy (" + U(".workbuddy/settings.json") + ") removed trace-loom hooks\n" +
                       "[uninstalled] cursor (" + U(".cursor/hooks.json") + ") removed trace-loom hooks\n");
  // Exactly the program's entries are gone: the files are as they were.
  for (const auto& [rel, text] : files_) {
    if (rel == ".workbuddy/settings.json") continue;  // its empty hooks object was replaced by the program's
    EXPECT_EQ(Read(rel), text) << rel;
  }
  EXPECT_EQ(Read(".workbuddy/settings.json"), "{\n  \"language\": \"zh-CN\"\n}\n");

  r = Cli({"doctor", "--targets", "codex"});
  ASSERT_EQ(r.exit_code, 0);
  lines = str::SplitCopy(r.out, "\n");
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[2], "hook[codex]: MISSING (" + U(".codex/hooks.json") + ") trace-loom hooks not configured");
}

// A run speaks one language: the frame of each line and the installer's details inside it.
TEST_F(InstallerE2E, DoctorPrintsEveryLineInTheRunsLanguage) {
  std::filesystem::remove(U(".claude/settings.json"));
  struct Case {
    std::string lang;
    std::vector<std::string> lines;
    std::vector<std::string> foreign;  // words of the other language that must not appear
  };
  const std::string claude = U(".claude/settings.json"), codex = U(".codex/hooks.json");
  const std::string queue = homes_.data.Path("queue");
  for (const Case& c : std::vector<Case>{
           {"en",
            {"config: OK (", "queue: 0 pending event(s) (" + queue + ")",
             "hook[claude-code]: MISSING (" + claude + ") config file not found",
             "hook[codex]: MISSING (" + codex + ") trace-loom hooks not configured"},
            {"配置", "队列", "缺失", "未找到", "尚未"}},
           {"zh-CN",
            {"配置: 正常 (", "队列: 0 个待上传事件 (" + queue + ")", "hook[claude-code]: 缺失 (" + claude + ") 未找到配置文件",
             "hook[codex]: 缺失 (" + codex + ") 尚未配置 trace-loom hooks"},
            {"config:", "queue:", ": OK", ": MISSING", "server=", "not found", "not configured"}}}) {
    auto r = Cli({"doctor", "--targets", "claude-code,codex"}, c.lang);
    ASSERT_EQ(r.exit_code, 0) << c.lang << ": " << r.err;
    auto lines = str::SplitCopy(r.out, "\n");
    ASSERT_EQ(lines.size(), c.lines.size() + 1) << c.lang << ": " << r.out;
    EXPECT_THAT(lines[0], StartsWith(c.lines[0])) << c.lang;
    for (size_t i = 1; i < c.lines.size(); ++i) EXPECT_EQ(lines[i], c.lines[i]) << c.lang;
    for (const auto& word : c.foreign) EXPECT_THAT(r.out, Not(HasSubstr(word))) << c.lang;
  }
}

TEST_F(InstallerE2E, BrokenConfigurationFailsThatAgentAfterPrintingTheOthers) {
  homes_.user.Write(".workbuddy/settings.json", "{ \"hooks\": { // not JSON\n");
  auto r = Cli({"install", "--binary", " /opt/trace-loom/bin/trace-loom "});
  EXPECT_EQ(r.exit_code, 1);
  auto lines = str::SplitCopy(r.out, "\n");
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_THAT(lines[0], StartsWith("[updated] claude-code "));
  EXPECT_THAT(lines[2], StartsWith("[updated] antigravity "));
  EXPECT_THAT(lines[3], StartsWith("[error] workbuddy (" + U(".workbuddy/settings.json") + ") parse " +
                                   U(".workbuddy/settings.json") + ": "));
  EXPECT_THAT(r.err, StartsWith("install failed: parse " + U(".workbuddy/settings.json") + ": "));
  EXPECT_EQ(Read(".workbuddy/settings.json"), "{ \"hooks\": { // not JSON\n");
  EXPECT_EQ(Read(".cursor/hooks.json"), kCursor);
  // The given executable is used as given (trimmed), and no stable copy is made.
  EXPECT_EQ(ReadJSON(".claude/settings.json")["hooks"]["Stop"][0]["hooks"][0]["command"],
            "\"/opt/trace-loom/bin/trace-loom\" hook --agent claude-code --event Stop");
  EXPECT_FALSE(platform::Exists(Stable()));
}

TEST_F(InstallerE2E, FlagsTargetsAndDryRun) {
  auto r = Cli({"install", "--targets", "cursor,gemini"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "invalid targets: unknown target \"gemini\" (supported: claude-code, codex, antigravity, workbuddy, "
            "cursor, all)\n");
  r = Cli({"uninstall", "--bogus"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("flag provided but not defined: -bogus"));

  r = Cli({"install", "--dry-run", "--targets", "codex"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[dry-run] codex (" + U(".codex/hooks.json") + ") would update " + U(".codex/hooks.json") +
                       " (backup at " + U(".codex/hooks.json") + ".bak)\n");
  EXPECT_EQ(Read(".codex/hooks.json"), kCodexHooks);
  EXPECT_EQ(Read(".codex/config.toml"), kCodexToml);
  EXPECT_FALSE(platform::Exists(Stable()));

  r = Cli({"uninstall", "--dry-run", "--targets", "codex"});
  EXPECT_EQ(r.out, "[not_installed] codex (" + U(".codex/hooks.json") + ") no trace-loom hooks found\n");
}

// Splits a hook line the way the program writes it: a double-quoted executable, then words.
std::vector<std::string> SplitHookLine(const std::string& line) {
  std::vector<std::string> out;
  size_t close = line.find('"', 1);
  out.push_back(line.substr(1, close - 1));
  for (auto f : str::Fields(std::string_view(line).substr(close + 1))) out.emplace_back(f);
  return out;
}

TEST_F(InstallerE2E, InstalledHookLineQueuesTheAgentsEvent) {
  auto r = Cli({"install", "--targets", "claude-code"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string line =
      ReadJSON(".claude/settings.json")["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"].get<std::string>();
  auto argv = SplitHookLine(line);
  ASSERT_EQ(argv.size(), 6u) << line;
  // The hook lines name the binary with "/" separators on Windows too.
  EXPECT_EQ(argv[0], str::ReplaceAll(Stable(), "\\", "/"));

  std::string repo = MakeGitRepo(homes_.user, "src/app", "git@github.com:acme/app.git", "main");
  std::string transcript = homes_.user.Write(".claude/projects/app/s-1.jsonl",
                                             R"({"type":"user","message":{"role":"user","content":"add a test"}})" "\n");
  json::Value payload = {{"session_id", "s-1"}, {"transcript_path", transcript}, {"cwd", repo},
                         {"hook_event_name", "UserPromptSubmit"}, {"prompt", "add a test"}};
  platform::RunSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = homes_.Env();
  spec.stdin_data = json::Marshal(payload);
  spec.timeout = std::chrono::seconds(60);
  auto run = platform::Run(spec);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(str::ReplaceAll(run->out, "\r\n", "\n"), "{}\n");  // a text stream's CRLF on Windows
  // No reporting server is configured, so the event stays queued.
  ASSERT_TRUE(Eventually([&] { return homes_.QueuedEvents().size() == 1; }));
  auto ev = homes_.QueuedEvents()[0];
  EXPECT_EQ(ev["hook_event"], "prompt_submit");
  EXPECT_EQ(ev["prompt"], "add a test");
  EXPECT_EQ(ev["agent_type"], "claude-code");
}

}  // namespace
}  // namespace tl::e2e
