#include "installer/installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/test_helpers.h"

namespace tl::installer {
namespace {

// A command as the settings writer stores it in a JSON string: quotes escaped, and "&", "<"
// and ">" written as \u escapes (the Windows command lines hold a PowerShell "&").
std::string JSONText(const std::string& cmd) {
  std::string out = str::ReplaceAll(cmd, "\"", "\\\"");
  out = str::ReplaceAll(out, "&", "\\u0026");
  out = str::ReplaceAll(out, "<", "\\u003c");
  return str::ReplaceAll(out, ">", "\\u003e");
}

using ::testing::ElementsAre;
using testing::InstallerTest;
using testing::Mode;
using testing::Read;
using testing::ReadJSON;

std::string Cmd(const std::string& exe, const std::string& target, const std::string& event) {
  return *formatHookCommand(exe, target, event);
}

// The command of the program's entry for the event, as the file holds it.
std::string OwnCommand(const JSON& config, const targetSpec& spec, const std::string& event) {
  auto top = config.find(spec.topKey);
  if (top == config.end() || !top->contains(event)) return "";
  const JSON& arr = (*top)[event];
  return spec.layout == 0 ? findMatcherHookCommand(arr, spec.name, event) : findFlatHookCommand(arr, spec.name, event);
}

struct AgentFile {
  std::string target;
  std::string rel;
};
const AgentFile kFiles[] = {
    {"claude-code", ".claude/settings.json"},    {"codex", ".codex/hooks.json"},
    {"antigravity", ".gemini/config/hooks.json"}, {"workbuddy", ".workbuddy/settings.json"},
    {"workbuddy", ".codebuddy/settings.json"},   {"cursor", ".cursor/hooks.json"},
};

class InstallFixtureHome : public InstallerTest {
 protected:
  void SetUp() override {
    CopyFixtureHome();
    exe_ = FakeExe();
    for (const auto& f : kFiles) {
      original_[f.rel] = Read(H(f.rel));
      ASSERT_TRUE(platform::Chmod(H(f.rel), 0640));
    }
    original_[".codex/config.toml"] = Read(H(".codex/config.toml"));
  }
  std::string exe_;
  std::map<std::string, std::string> original_;
};

TEST_F(InstallFixtureHome, FixturesAreInTheWrittenFormSoRewritesCanBeComparedByteForByte) {
  for (const auto& f : kFiles) {
    auto obj = decodeConfigText(original_[f.rel]);
    ASSERT_TRUE(obj) << f.rel;
    EXPECT_EQ(encodeConfigText(*obj) + "\n", original_[f.rel]) << f.rel;
  }
}

TEST_F(InstallFixtureHome, InstallMergesEveryEventThenChangesNothingAndUninstallRestoresTheFiles) {
  auto out = Install(Opts(exe_));
  ASSERT_FALSE(out.Err) << out.Err->message();
  ASSERT_EQ(out.Results.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const auto& r = out.Results[i];
    EXPECT_EQ(r.Target, AllTargets()[i]);
    EXPECT_EQ(r.Status, "updated") << r.Target;
    EXPECT_EQ(r.Message, "merged hooks into existing config");
    EXPECT_EQ(r.BackupPath, r.ConfigPath + ".bak");
  }
  EXPECT_EQ(out.Results[0].ConfigPath, H(".claude/settings.json"));
  EXPECT_EQ(out.Results[3].ConfigPath, H(".workbuddy/settings.json"));

  for (const auto& f : kFiles) {
    const targetSpec& spec = *findSpec(f.target);
    JSON now = ReadJSON(H(f.rel));
    for (const auto& event : spec.events) {
      EXPECT_EQ(OwnCommand(now, spec, event), Cmd(exe_, f.target, event)) << f.rel << " " << event;
    }
    // The old bytes are kept beside the file, which keeps its permission bits.
    EXPECT_EQ(Read(H(f.rel) + ".bak"), original_[f.rel]) << f.rel;
    TL_EXPECT_MODE(H(f.rel), 0640) << f.rel;
    TL_EXPECT_MODE(H(f.rel) + ".bak", 0640) << f.rel;
  }

  // Other tools' entries and unknown members stay as they were, numbers with their text.
  JSON claude = ReadJSON(H(".claude/settings.json"));
  JSON before = *decodeConfigText(original_[".claude/settings.json"]);
  EXPECT_EQ(encodeConfigText(claude["hooks"]["PreToolUse"]), encodeConfigText(before["hooks"]["PreToolUse"]));
  EXPECT_EQ(encodeConfigText(claude["hooks"]["Stop"][0]), encodeConfigText(before["hooks"]["Stop"][0]));
  EXPECT_EQ(claude["hooks"]["Stop"].size(), 2u);
  EXPECT_THAT(Read(H(".claude/settings.json")), ::testing::HasSubstr("\"feedbackSurveyRate\": 0.50,"));
  JSON agy = ReadJSON(H(".gemini/config/hooks.json"));
  EXPECT_EQ(agy["kestrel-metric"]["Stop"][0]["command"], "/opt/acme/agy-audit --stop");
  EXPECT_EQ(agy["other-tool"], (*decodeConfigText(original_[".gemini/config/hooks.json"]))["other-tool"]);
  JSON codex = ReadJSON(H(".codex/hooks.json"));
  // Groups the program creates in Codex's file carry no matcher.
  EXPECT_FALSE(codex["hooks"]["UserPromptSubmit"][0].contains("matcher"));

  // Codex's feature switch goes into the features table, the rest of config.toml unchanged.
  EXPECT_EQ(Read(H(".codex/config.toml")),
            "model = \"gpt-5-codex\"\napproval_policy = \"on-request\"\n\n[features]\ncodex_hooks = true\nhooks = true\n"
            "web_search_request = true\n\n[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"docs-mcp\"]\n");
  EXPECT_EQ(Read(H(".codex/config.toml.bak")), original_[".codex/config.toml"]);

  // A second install finds everything in place and writes nothing.
  std::map<std::string, std::string> after;
  for (const auto& f : kFiles) after[f.rel] = Read(H(f.rel));
  auto again = Install(Opts(exe_));
  ASSERT_FALSE(again.Err);
  for (const auto& r : again.Results) {
    EXPECT_EQ(r.Status, "unchanged") << r.Target;
    EXPECT_EQ(r.Message, "already installed");
    EXPECT_EQ(r.BackupPath, "");
  }
  for (const auto& f : kFiles) {
    EXPECT_EQ(Read(H(f.rel)), after[f.rel]) << f.rel;
    EXPECT_EQ(Read(H(f.rel) + ".bak"), original_[f.rel]) << f.rel;
  }

  // Uninstall takes out exactly what install put in.
  auto un = Uninstall(Opts());
  ASSERT_FALSE(un.Err) << un.Err->message();
  ASSERT_EQ(un.Results.size(), 5u);
  for (const auto& r : un.Results) {
    EXPECT_EQ(r.Status, "uninstalled") << r.Target;
    EXPECT_EQ(r.Message, "removed trace-loom hooks");
  }
  for (const auto& f : kFiles) EXPECT_EQ(Read(H(f.rel)), original_[f.rel]) << f.rel;
  // Removing the hooks never turns Codex's switch off.
  EXPECT_THAT(Read(H(".codex/config.toml")), ::testing::HasSubstr("codex_hooks = true"));

  auto none = Uninstall(Opts());
  for (const auto& r : none.Results) {
    EXPECT_EQ(r.Status, "not_installed");
    EXPECT_EQ(r.Message, "no trace-loom hooks found");
  }
}

TEST_F(InstallFixtureHome, FileThatIsNotJSONFailsItsAgentUntouchedAfterTheEarlierOnesWereWritten) {
  const std::string broken = "{\n  // my settings\n  \"hooks\": {}\n}\n";
  homes_.user().Write(".workbuddy/settings.json", broken);
  auto out = Install(Opts(exe_));
  ASSERT_TRUE(out.Err);
  ASSERT_EQ(out.Results.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(out.Results[i].Status, "updated");
  const auto& failed = out.Results[3];
  EXPECT_EQ(failed.Target, "workbuddy");
  EXPECT_EQ(failed.Status, "error");
  EXPECT_EQ(failed.ConfigPath, H(".workbuddy/settings.json"));
  EXPECT_THAT(failed.Message, ::testing::StartsWith("parse " + H(".workbuddy/settings.json") + ": "));
  EXPECT_EQ(out.Err->message(), failed.Message);

  EXPECT_EQ(Read(H(".workbuddy/settings.json")), broken);
  EXPECT_FALSE(platform::Exists(H(".workbuddy/settings.json.bak")));
  EXPECT_EQ(Read(H(".codebuddy/settings.json")), original_[".codebuddy/settings.json"]);
  EXPECT_EQ(Read(H(".cursor/hooks.json")), original_[".cursor/hooks.json"]);
  // The agents before it were written.
  EXPECT_NE(Read(H(".claude/settings.json")), original_[".claude/settings.json"]);
}

TEST_F(InstallFixtureHome, DryRunReportsAndWritesNothing) {
  auto o = Opts(exe_);
  o.DryRun = true;
  auto out = Install(o);
  ASSERT_FALSE(out.Err);
  for (const auto& r : out.Results) {
    EXPECT_EQ(r.Status, "dry-run");
    EXPECT_EQ(r.Message, "would update " + r.ConfigPath + " (backup at " + r.ConfigPath + ".bak)");
  }
  for (const auto& f : kFiles) {
    EXPECT_EQ(Read(H(f.rel)), original_[f.rel]);
    EXPECT_FALSE(platform::Exists(H(f.rel) + ".bak"));
  }
  EXPECT_EQ(Read(H(".codex/config.toml")), original_[".codex/config.toml"]);

  ASSERT_FALSE(Install(Opts(exe_)).Err);
  auto un = Uninstall(o);
  for (const auto& r : un.Results) {
    EXPECT_EQ(r.Status, "dry-run");
    EXPECT_EQ(r.Message, "would remove trace-loom hooks from " + r.ConfigPath + " (backup at " + r.ConfigPath + ".bak)");
  }
}

// A rewrite lists every object's members in sorted key order; the user's other settings keep
// their values, numbers their exact text, and "<", ">", "&" are escaped.
TEST_F(InstallerTest, RewriteSortsMembersAndKeepsForeignValues) {
  std::string exe = FakeExe();
  homes_.user().Write(".cursor/hooks.json",
                      "{\"zeta\": {\"size\": 1.50, \"id\": 12345678901234567890, \"note\": \"<a&b>\"},\n"
                      " \"version\": 1, \"Alpha\": [2, 1]}");
  auto o = Opts(exe);
  o.Targets = {"cursor"};
  ASSERT_FALSE(Install(o).Err);
  auto entry = [&](const char* event) {
    return std::string("    \"") + event + "\": [\n      {\n        \"command\": \"" +
           JSONText(Cmd(exe, "cursor", event)) + "\"\n      }\n    ]";
  };
  EXPECT_EQ(Read(H(".cursor/hooks.json")),
            "{\n  \"Alpha\": [\n    2,\n    1\n  ],\n  \"hooks\": {\n" + entry("afterAgentResponse") + ",\n" +
                entry("beforeSubmitPrompt") + ",\n" + entry("stop") + "\n  },\n  \"version\": 1,\n" +
                "  \"zeta\": {\n    \"id\": 12345678901234567890,\n    \"note\": \"\\u003ca\\u0026b\\u003e\",\n"
                "    \"size\": 1.50\n  }\n}\n");
}

TEST_F(InstallerTest, MissingFilesAreCreatedWithFoldersAndNoBackup) {
  std::string exe = FakeExe();
  auto o = Opts(exe);
  o.Targets = {"cursor", "claude-code"};
  auto out = Install(o);
  ASSERT_FALSE(out.Err);
  ASSERT_EQ(out.Results.size(), 2u);
  EXPECT_EQ(out.Results[0].Target, "cursor");
  EXPECT_EQ(out.Results[0].Status, "installed");
  EXPECT_EQ(out.Results[0].Message, "created config with hooks");
  EXPECT_EQ(out.Results[0].BackupPath, "");
  TL_EXPECT_MODE(H(".cursor/hooks.json"), 0644);
  TL_EXPECT_MODE(H(".cursor"), 0755);
  EXPECT_FALSE(platform::Exists(H(".cursor/hooks.json.bak")));
  EXPECT_EQ(Read(H(".cursor/hooks.json")),
            "{\n  \"hooks\": {\n    \"afterAgentResponse\": [\n      {\n        \"command\": \"" +
                JSONText(Cmd(exe, "cursor", "afterAgentResponse")) + "\"\n      }\n    ],\n" +
                "    \"beforeSubmitPrompt\": [\n      {\n        \"command\": \"" +
                JSONText(Cmd(exe, "cursor", "beforeSubmitPrompt")) + "\"\n      }\n    ],\n" +
                "    \"stop\": [\n      {\n        \"command\": \"" +
                JSONText(Cmd(exe, "cursor", "stop")) + "\"\n      }\n    ]\n  },\n  \"version\": 1\n}\n");
  // Codex's switch is not touched for other agents.
  EXPECT_FALSE(platform::Exists(H(".codex/config.toml")));

  auto un = Uninstall(Opts());
  EXPECT_EQ(un.Results[1].Target, "codex");
  EXPECT_EQ(un.Results[1].Status, "not_installed");
  EXPECT_EQ(un.Results[1].Message, "config file does not exist");
  // The emptied hooks object goes; Cursor's version stays.
  EXPECT_EQ(Read(H(".cursor/hooks.json")), "{\n  \"version\": 1\n}\n");
}

TEST_F(InstallerTest, CodexSwitchIsTurnedOnEvenWhenHooksAreComplete) {
  std::string exe = FakeExe();
  auto o = Opts(exe);
  o.Targets = {"codex"};
  ASSERT_FALSE(Install(o).Err);
  ASSERT_TRUE(platform::RemoveFile(H(".codex/config.toml")));
  auto again = Install(o);
  EXPECT_EQ(again.Results[0].Status, "unchanged");
  EXPECT_EQ(Read(H(".codex/config.toml")), "[features]\ncodex_hooks = true\nhooks = true\n");
}

TEST_F(InstallerTest, NewExecutableUpdatesOwnEntriesInPlace) {
  homes_.user().Write(".claude/settings.json", R"({
  "hooks": {
    "Stop": [
      {"matcher": "", "hooks": [
        {"type": "shell", "command": "/old/place/trace-loom hook --agent claude-code --event Stop", "timeout": 5},
        {"type": "command", "command": "say done"}
      ]},
      {"matcher": "", "hooks": [{"type": "command", "command": "/older/trace-loom hook --agent claude-code --event Stop"}]}
    ]
  }
})");
  std::string exe = FakeExe();
  auto o = Opts(exe);
  o.Targets = {"claude-code"};
  auto out = Install(o);
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Results[0].Status, "updated");
  JSON stop = ReadJSON(H(".claude/settings.json"))["hooks"]["Stop"];
  // The duplicate's group is gone; the first own entry keeps its place and its time-out.
  ASSERT_EQ(stop.size(), 1u);
  ASSERT_EQ(stop[0]["hooks"].size(), 2u);
  EXPECT_EQ(stop[0]["hooks"][0]["command"], Cmd(exe, "claude-code", "Stop"));
  EXPECT_EQ(stop[0]["hooks"][0]["type"], "command");
  EXPECT_EQ(stop[0]["hooks"][0]["timeout"], 5);
  EXPECT_EQ(stop[0]["hooks"][1]["command"], "say done");
}

TEST_F(InstallerTest, CursorWithoutVersionIsUpdatedWithVersionOne) {
  std::string exe = FakeExe();
  JSON hooks = JSON::object();
  for (const char* ev : {"beforeSubmitPrompt", "afterAgentResponse", "stop"}) {
    hooks[ev] = JSON::array({JSON{{"command", Cmd(exe, "cursor", ev)}}});
  }
  homes_.user().Write(".cursor/hooks.json", encodeConfigText(JSON{{"hooks", hooks}}) + "\n");
  auto o = Opts(exe);
  o.Targets = {"cursor"};
  auto d = Doctor(o);
  ASSERT_TRUE(d);
  EXPECT_FALSE((*d)[0].Installed);
  EXPECT_EQ((*d)[0].Detail, "cursor hooks configured but top-level version < 1 or invalid");
  auto out = Install(o);
  EXPECT_EQ(out.Results[0].Status, "updated");
  EXPECT_EQ(ReadJSON(H(".cursor/hooks.json"))["version"], 1);
}

TEST_F(InstallerTest, RequireDetectedStopsAtTheFirstUndetectedTarget) {
  auto o = Opts(FakeExe());
  o.RequireDetected = true;
  o.Targets = {"codex", "cursor"};
  auto out = Install(o);
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err->Is(ErrTargetNotDetected));
  ASSERT_EQ(out.Results.size(), 1u);
  EXPECT_EQ(out.Results[0].Status, "not_detected");
  EXPECT_EQ(out.Results[0].Message,
            "No application or config directory detected for codex. Please click \"Deep Scan\" or \"Specify "
            "Location\" first.");
  EXPECT_FALSE(platform::Exists(H(".codex")));

  // A footprint of the agent's folder is enough.
  homes_.user().Write(".codex/auth.json", "{}");
  auto again = Install(o);
  ASSERT_TRUE(again.Err);
  EXPECT_EQ(again.Results[0].Status, "installed");
  EXPECT_EQ(again.Results[1].Target, "cursor");
  EXPECT_EQ(again.Results[1].Status, "not_detected");
}

TEST_F(InstallerTest, UnsafeExecutablePathIsRefusedBeforeAnyFile) {
  for (std::string exe : {std::string("/opt/a\"b/trace-loom"), std::string("/opt/$(id)/trace-loom"),
                          std::string("/opt/a`id`/trace-loom"), std::string("/opt/a\nb/trace-loom"),
                          std::string("C:\\Tools\\x\"y.exe")}) {
    auto out = Install(Opts(exe));
    ASSERT_TRUE(out.Err) << exe;
    EXPECT_TRUE(out.Results.empty());
    EXPECT_THAT(out.Err->message(), ::testing::HasSubstr("cannot be written safely into a hook command"));
  }
  EXPECT_FALSE(platform::Exists(H(".claude")));
}

TEST_F(InstallerTest, UninstallKeepsOtherToolsEntriesInSharedArrays) {
  std::string exe = FakeExe();
  homes_.user().Write(".gemini/config/hooks.json",
                      R"({"kestrel-metric": {"Stop": [{"command": "x-audit", "type": "command"}]}})");
  auto o = Opts(exe);
  o.Targets = {"antigravity"};
  ASSERT_FALSE(Install(o).Err);
  auto un = Uninstall(o);
  EXPECT_EQ(un.Results[0].Status, "uninstalled");
  EXPECT_EQ(un.Results[0].BackupPath, H(".gemini/config/hooks.json.bak"));
  EXPECT_EQ(ReadJSON(H(".gemini/config/hooks.json")),
            JSON::parse(R"({"kestrel-metric": {"Stop": [{"command": "x-audit", "type": "command"}]}})"));
}

TEST_F(InstallerTest, DoctorDetails) {
  std::string exe = FakeExe();
  auto only = [&](const std::string& t) {
    auto o = Opts();
    o.Targets = {t};
    auto d = Doctor(o);
    EXPECT_TRUE(d);
    return (*d)[0];
  };
  EXPECT_EQ(only("codex").Detail, "config file not found");
  EXPECT_FALSE(only("codex").Detected);

  homes_.user().Write(".codex/hooks.json", "{}");
  EXPECT_EQ(only("codex").Detail, "trace-loom hooks not configured");
  EXPECT_TRUE(only("codex").Detected);

  homes_.user().Write(".codex/hooks.json",
                      "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": " +
                          str::Quote(Cmd(exe, "codex", "Stop")) + "}]}]}}");
  EXPECT_EQ(only("codex").Detail, "missing hooks for events: UserPromptSubmit");

  auto o = Opts(exe);
  o.Targets = {"codex"};
  ASSERT_FALSE(Install(o).Err);
  // Installed, but Codex has not recorded a review of the hooks: said, in both languages, while
  // the hooks count as installed (the desktop's watcher captures the turns meanwhile).
  auto unreviewed = only("codex");
  EXPECT_TRUE(unreviewed.Installed);
  EXPECT_TRUE(unreviewed.ReviewPending);
  EXPECT_EQ(unreviewed.Detail, "all 2 hooks configured (binary: " + exe +
                                   "); Codex has no review of these hooks on record: Codex asks you once to review "
                                   "and trust them, and until then Codex turns are captured only while the desktop "
                                   "app runs");
  {
    auto zhReview = i18n::WithLang("zh-CN");
    EXPECT_THAT(only("codex").Detail, ::testing::HasSubstr("；Codex 尚未记录对这些 hooks 的审核"));
    zhReview();
  }
  homes_.user().Write(".codex/config.toml", Read(H(".codex/config.toml")) +
                                                "\n[hooks.state.\"stop\"]\ntrusted_hash = \"sha256:1\"\n");
  auto ok = only("codex");
  EXPECT_TRUE(ok.Installed);
  EXPECT_FALSE(ok.ReviewPending);
  EXPECT_FALSE(ok.BinaryMissing);
  EXPECT_EQ(ok.Detail, "all 2 hooks configured (binary: " + exe + ")");
  EXPECT_EQ(ok.ConfigPaths, std::vector<std::string>{H(".codex/hooks.json")});

  ASSERT_TRUE(platform::RemoveFile(exe));
  auto missing = only("codex");
  EXPECT_TRUE(missing.Installed);
  EXPECT_TRUE(missing.BinaryMissing);
  EXPECT_EQ(missing.Detail, "all 2 hooks configured (warning: binary not found: " + exe + ")");

  homes_.user().Write(".codex/hooks.json", R"({"hooks": {"Stop": {"x": 1}}})");
  EXPECT_EQ(only("codex").Detail, "hooks.Stop: expected JSON array");
  homes_.user().Write(".codex/hooks.json", R"({"hooks": []})");
  EXPECT_EQ(only("codex").Detail, "expected \"hooks\" to be a JSON object");

  // Bare command names are never reported missing, and Chinese details follow the language.
  auto zh = i18n::WithLang("zh-CN");
  auto bare = Opts("trace-loom");
  bare.Targets = {"cursor"};
  ASSERT_FALSE(Install(bare).Err);
  EXPECT_EQ(only("cursor").Detail, "已配置全部 3 个 hooks（可执行文件：trace-loom）");
  zh();
}

TEST_F(InstallerTest, DoctorFindsCompleteHooksInAWorkBuddySibling) {
  std::string exe = FakeExe();
  JSON hooks = JSON::object();
  for (const char* ev : {"UserPromptSubmit", "Stop", "SessionEnd"}) {
    hooks[ev] = JSON::array({JSON{{"matcher", ""}, {"hooks", JSON::array({JSON{{"type", "command"},
                                                                               {"command", Cmd(exe, "workbuddy", ev)}}})}}});
  }
  homes_.user().Write(".codebuddy/settings.json", encodeConfigText(JSON{{"hooks", hooks}}));
  auto o = Opts();
  o.Targets = {"workbuddy"};
  auto d = Doctor(o);
  ASSERT_TRUE(d);
  EXPECT_TRUE((*d)[0].Installed);
  EXPECT_EQ((*d)[0].ConfigPath, H(".codebuddy/settings.json"));
  EXPECT_EQ((*d)[0].Variant, "CodeBuddy");
  EXPECT_THAT((*d)[0].ConfigPaths, ElementsAre(H(".workbuddy/settings.json"), H(".codebuddy/settings.json")));
}

TEST(ParseTargets, Cases) {
  auto en = i18n::WithLang("en");
  struct Case {
    std::string in;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"", AllTargets(), ""},
      {" ALL ", AllTargets(), ""},
      {" Codex, cursor ,codex", {"codex", "cursor"}, ""},
      {"all,nonsense", AllTargets(), ""},
      {",,", {}, "no valid targets specified"},
      {"cursor,Gemini",
       {},
       "unknown target \"gemini\" (supported: claude-code, codex, antigravity, workbuddy, cursor, all)"},
  };
  for (const auto& c : cases) {
    auto got = ParseTargets(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  en();
  auto zh = i18n::WithLang("zh-CN");
  EXPECT_EQ(ParseTargets(",").error().message(), "未指定有效工具");
  zh();
}

TEST_F(InstallerTest, UnknownTargetInOptionsFailsEveryEntryPoint) {
  auto o = Opts();
  o.Targets = {" Claude-Code ", "gemini "};
  EXPECT_EQ(Doctor(o).error().message(), "unknown target \"gemini \"");
  EXPECT_TRUE(Install(o).Results.empty());
  EXPECT_TRUE(Uninstall(o).Err);
  o.Targets = {" Claude-Code ", "claude-code"};
  auto d = Doctor(o);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 1u);
}

}  // namespace
}  // namespace tl::installer
