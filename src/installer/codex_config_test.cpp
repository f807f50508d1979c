#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/test_helpers.h"

namespace tl::installer {
namespace {

using testing::InstallerTest;
using testing::Read;

TEST_F(InstallerTest, CodexFeatureSwitchRewrites) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // empty: left alone
  } cases[] = {
      {"other tables only", "model = \"o3\"\n\n[profiles.x]\nmodel = \"y\"\n",
       "model = \"o3\"\n\n[profiles.x]\nmodel = \"y\"\n\n[features]\ncodex_hooks = true\nhooks = true\n"},
      {"no final line feed", "model = \"o3\"", "model = \"o3\"\n\n[features]\ncodex_hooks = true\nhooks = true\n"},
      {"switch off", "[features]\nother = 1\ncodex_hooks = false # off\n",
       "[features]\nother = 1\ncodex_hooks = true\nhooks = true\n"},
      {"hooks on", "[features]\nhooks = true\n", ""},
      {"hooks on beside the old name off", "[features]\ncodex_hooks = false\nhooks = true\n", ""},
      // The old name alone (an earlier install): the current name is added beside it.
      {"codex_hooks in capitals with a comment", "[features]\ncodex_hooks = TRUE # yes\nx = 1\n",
       "[features]\ncodex_hooks = TRUE # yes\nhooks = true\nx = 1\n"},
      {"only hooks off", "[features]\nhooks = false\n", "[features]\ncodex_hooks = true\nhooks = true\n"},
      {"header with blanks and a comment", "[ features ] # flags\nx = 1\n",
       "[ features ] # flags\ncodex_hooks = true\nhooks = true\nx = 1\n"},
      {"crlf kept", "a = 1\r\n[features]\r\nx = 1\r\n", "a = 1\r\n[features]\r\ncodex_hooks = true\r\nhooks = true\r\nx = 1\r\n"},
      {"inserted after the header, not at the end", "[features]\nx = 1\n[other]\ny = 2\n",
       "[features]\ncodex_hooks = true\nhooks = true\nx = 1\n[other]\ny = 2\n"},
      {"array of tables does not end the table", "[features]\n[[servers]]\nname = \"a\"\nhooks = true\n", ""},
      {"quoted value is no switch", "[features]\ncodex_hooks = \"true\"\n",
       "[features]\ncodex_hooks = true\nhooks = true\ncodex_hooks = \"true\"\n"},
      {"byte-order mark dropped", "\xEF\xBB\xBF[features]\n", "[features]\ncodex_hooks = true\nhooks = true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::string path = dir.Write("config.toml", c.before);
    auto changed = ensureCodexHooksFeatureEnabled(path);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, !c.after.empty());
    EXPECT_EQ(Read(path), c.after.empty() ? c.before : c.after);
    EXPECT_EQ(platform::Exists(path + ".bak"), !c.after.empty());
    if (!c.after.empty()) {
      EXPECT_EQ(Read(path + ".bak"), c.before);
    }
  }
}

TEST_F(InstallerTest, CodexFeatureSwitchNewFileAndFailures) {
  auto created = ensureCodexHooksFeatureEnabled(H("codex-home/deep/config.toml"));
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  EXPECT_EQ(Read(H("codex-home/deep/config.toml")), "[features]\ncodex_hooks = true\nhooks = true\n");
  TL_EXPECT_MODE(H("codex-home/deep/config.toml"), 0644);
  TL_EXPECT_MODE(H("codex-home"), 0755);
  EXPECT_FALSE(platform::Exists(H("codex-home/deep/config.toml.bak")));

  // A file of blanks is replaced without a backup.
  homes_.user().Write("blank/config.toml", " \n");
  EXPECT_TRUE(*ensureCodexHooksFeatureEnabled(H("blank/config.toml")));
  EXPECT_FALSE(platform::Exists(H("blank/config.toml.bak")));

  EXPECT_FALSE(*ensureCodexHooksFeatureEnabled("  "));

  // The old bytes cannot be kept: the file is not changed.
  std::string path = homes_.user().Write("nobak/config.toml", "x = 1\n");
  ASSERT_TRUE(platform::MkdirAll(path + ".bak"));
  auto r = ensureCodexHooksFeatureEnabled(path);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("write backup "));
  EXPECT_EQ(Read(path), "x = 1\n");
}

TEST_F(InstallerTest, CodexHookTrustIsReadFromTheHookStateTables) {
  struct Case {
    const char* name;
    const char* toml;  // nullptr: no file
    bool trusted;
  } cases[] = {
      {"no file", nullptr, false},
      {"switch only", "[features]\ncodex_hooks = true\nhooks = true\n", false},
      {"a reviewed hook", "[hooks.state.\"/h/.codex/hooks.json:stop:0:0\"]\ntrusted_hash = \"sha256:ab12\"\n", true},
      {"crlf and a comment", "[ hooks.state.'x' ] # mine\r\ntrusted_hash = \"ab\" # ok\r\n", true},
      {"inline table", "[hooks.state]\n\"x\" = { trusted_hash = \"ab\" }\n", true},
      {"dotted key", "hooks.state.\"x\".trusted_hash = \"ab\"\n", true},
      {"empty hash", "[hooks.state.\"x\"]\ntrusted_hash = \"\"\n", false},
      {"another table's hash", "[plugins.x]\ntrusted_hash = \"ab\"\n", false},
      {"a commented-out entry", "# [hooks.state.\"x\"]\n# trusted_hash = \"ab\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::string path = c.toml ? dir.Write("config.toml", c.toml) : dir.Path("config.toml");
    EXPECT_EQ(codexHooksTrustRecorded(path), c.trusted);
  }
}

TEST(TomlLines, KeyBool) {
  EXPECT_EQ(stripTomlComment("  a = 1 # c  "), "a = 1");
  auto kv = parseTomlKeyBool(" codex_hooks = False # x");
  EXPECT_TRUE(kv.recognised);
  EXPECT_EQ(kv.key, "codex_hooks");
  EXPECT_FALSE(kv.value);
  auto num = parseTomlKeyBool("hooks = 1");
  EXPECT_FALSE(num.recognised);
  EXPECT_EQ(num.key, "hooks");
  EXPECT_FALSE(parseTomlKeyBool("# only a comment").recognised);
  EXPECT_FALSE(parseTomlKeyBool("[features]").recognised);
}

}  // namespace
}  // namespace tl::installer
