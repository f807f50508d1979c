/*
 * Checks the tag normalising, the order in which preference and environment decide the language,
 * and the removal of the language flag from a command line. The two table tests for Normalize and
 * ParsePreference use pure functions and need no fixture. The others run in LangTest, because they
 * read or change the process-wide preference and the environment; they set variables, call the
 * function and compare the code or message that results.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/locale.h"
#include "testutil/testutil.h"

namespace tl::i18n {
namespace {

// Each test starts with no preference and a clean language environment, and leaves the
// process-wide preference as it found it.
class LangTest : public ::testing::Test {
 protected:
  // The empty preference lets the environment decide, and restore_ remembers what was in force
  // before the test.
  void SetUp() override { restore_ = WithLang(""); }
  void TearDown() override { restore_(); }

  testutil::TestHomes homes_;
  std::function<void()> restore_;
};

TEST(Normalize, Table) {
  // The inputs cover POSIX names, Windows long names such as "English_United States.1252", and
  // near misses: "eng" and "zhx" begin like a supported code but must give "".
  const std::map<std::string, std::string> cases = {
      {"en_US.UTF-8", "en"},
      {"English_United States.1252", "en"},
      {"EN", "en"},
      {"en-GB@euro", "en"},
      {"  en  ", "en"},
      {"zh", "zh-CN"},
      {"zh_TW", "zh-CN"},
      {"zh-Hans", "zh-CN"},
      {"Chinese (Simplified)_China.936", "zh-CN"},
      {"zh_CN.GB18030", "zh-CN"},
      {"C.UTF-8", ""},
      {"C", ""},
      {"POSIX", ""},
      {"auto", ""},
      {"fr_FR", ""},
      {"ja", ""},
      {"eng", ""},
      {"zhx", ""},
      {"", ""},
      {"   ", ""},
      {".UTF-8", ""},
  };
  // The input is printed in quotes because the blank cases would otherwise be invisible in a
  // failure message.
  for (const auto& [in, want] : cases) EXPECT_EQ(Normalize(in), want) << '"' << in << '"';
}

TEST(ParsePreference, Table) {
  struct Case {
    std::string in, code;
    bool ok;
  };
  // "fr" and "" both give an empty code; only the flag tells the refused value from the absent
  // one.
  const std::vector<Case> cases = {
      {"AUTO", "", true}, {" auto ", "", true}, {"", "", true},       {"zh_CN", "zh-CN", true},
      {"en", "en", true}, {"fr", "", false},    {"C.UTF-8", "", false},
  };
  for (const auto& c : cases) {
    auto [code, ok] = ParsePreference(c.in);
    EXPECT_EQ(code, c.code) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
}

TEST_F(LangTest, EnvironmentChain) {
#ifdef _WIN32
  // Without a variable that names a language, Windows' own user locale decides before the
  // Chinese fallback.
  const std::string system = Normalize(platform::UserDefaultLocaleName());
  // Mirrors the end of the detection chain, so the expectation holds on a Windows machine of
  // either language.
  const std::string fallback = system.empty() ? "zh-CN" : system;
#else
  const std::string fallback = "zh-CN";
#endif
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing set falls back to Chinese", {}, fallback},
      {"unrecognised values are passed over", {{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "en"},
      {"LANGUAGE list", {{"LANGUAGE", "de:en:zh"}}, "en"},
      {"LANGUAGE before LANG", {{"LANGUAGE", " zh_CN:en "}, {"LANG", "en_US.UTF-8"}}, "zh-CN"},
      {"own variable first", {{"KESTREL_METRIC_LANG", "en"}, {"LC_ALL", "zh_CN.UTF-8"}}, "en"},
      {"LC_ALL before LC_MESSAGES", {{"LC_ALL", "zh_CN"}, {"LC_MESSAGES", "en_US"}}, "zh-CN"},
      {"LC_MESSAGES before LANGUAGE", {{"LC_MESSAGES", "en_US"}, {"LANGUAGE", "zh"}}, "en"},
      {"C locale everywhere", {{"LC_ALL", "C"}, {"LANG", "POSIX"}}, fallback},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so the variables of one case do not leak into the next.
    testutil::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    EXPECT_EQ(DetectSystemLang(), c.want) << c.name;
    // Equal to the detected language only because SetUp left the preference empty.
    EXPECT_EQ(Current(), c.want) << c.name;
  }
}

TEST_F(LangTest, PreferenceWinsOverEnvironmentAndPicks) {
  // LANG is the last variable looked at, so it decides here only because the others are unset.
  homes_.env().Set("LANG", "en_US.UTF-8");
  EXPECT_TRUE(IsEnglish());
  EXPECT_EQ(Pick("中文", "English"), "English");
  // Stored in normalised form, and from here on it outweighs the English LANG.
  SetPreference("zh_CN.UTF-8");
  EXPECT_EQ(ConfiguredLanguage(), "zh-CN");
  EXPECT_EQ(Pick("中文", "English"), "中文");
  EXPECT_EQ(Pickf("共 {} 条", "{} items", 3), "共 3 条");
  SetPreference("fr");  // an unknown value means no preference
  EXPECT_EQ(ConfiguredLanguage(), "");
  // With the preference cleared, LANG decides again and the English text returns.
  EXPECT_EQ(Pickf("共 {} 条", "{} items", 3), "3 items");
}

// Two overrides are nested and undone in reverse order; the inner restore must bring back "en",
// not the empty value the test began with.
TEST_F(LangTest, WithLangRestoresPreviousPreference) {
  auto restore_en = WithLang("en");
  EXPECT_EQ(ConfiguredLanguage(), "en");
  {
    auto restore_zh = WithLang("zh");
    EXPECT_EQ(ConfiguredLanguage(), "zh-CN");
    restore_zh();
  }
  EXPECT_EQ(ConfiguredLanguage(), "en");
  restore_en();
  EXPECT_EQ(ConfiguredLanguage(), "");  // back to the empty preference it started from
}

TEST_F(LangTest, ExtractCLILangFlag) {
  using Args = std::vector<std::string>;
  struct Case {
    Args in;
    std::string pref;
    bool found;
    Args rest;
  };
  // Besides the plain forms, these cover flags after "--", which stay untouched, the longer
  // "--language", which is not this flag, and a repeated flag where the final "auto" clears "en"
  // but still counts as found.
  const std::vector<Case> cases = {
      {{"hook", "--lang", "en", "--agent", "codex"}, "en", true, {"hook", "--agent", "codex"}},
      {{"version", "--", "--lang", "fr"}, "", false, {"version", "--", "--lang", "fr"}},
      {{"-lang=zh_CN", "install"}, "zh-CN", true, {"install"}},
      {{"--lang", "en", "doctor", "--lang=auto"}, "", true, {"doctor"}},
      {{"--language", "en"}, "", false, {"--language", "en"}},
      {{}, "", false, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto r = ExtractCLILangFlag(c.in);
    // Has to be an ASSERT, since the lines below read the value that only a success holds.
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(r->preference, c.pref) << i;
    EXPECT_EQ(r->found, c.found) << i;
    EXPECT_EQ(r->rest, c.rest) << i;
  }
}

// Each bad command line is parsed twice, first with English as the preference and then with none,
// where the detection chain ends in Chinese. The message must change with it.
TEST_F(LangTest, ExtractCLILangFlagErrorsFollowLanguageInForce) {
#ifdef _WIN32
  // Windows' own locale would decide the default language there: Chinese comes from the
  // environment instead.
  homes_.env().Set("LANG", "zh_CN.UTF-8");
#endif
  struct Case {
    std::vector<std::string> in;
    std::string en, zh;
  };
  // The last case holds a quote character, which must appear escaped inside the quoted value.
  const std::vector<Case> cases = {
      {{"hook", "--lang"},
       "--lang requires a value (supported: auto, zh-CN, en)",
       "--lang 缺少语言参数（支持: auto, zh-CN, en）"},
      {{"--lang=xx"},
       "unsupported language \"xx\" (supported: auto, zh-CN, en)",
       "不支持的语言 \"xx\"（支持: auto, zh-CN, en）"},
      {{"--lang", "--agent"},  // the next argument is the value, whatever it looks like
       "unsupported language \"--agent\" (supported: auto, zh-CN, en)",
       "不支持的语言 \"--agent\"（支持: auto, zh-CN, en）"},
      {{"-lang", "a\"b"},
       "unsupported language \"a\\\"b\" (supported: auto, zh-CN, en)",
       "不支持的语言 \"a\\\"b\"（支持: auto, zh-CN, en）"},
  };
  for (const auto& c : cases) {
    {
      auto en = WithLang("en");
      auto r = ExtractCLILangFlag(c.in);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.en);
      // Must run before the second parse, which expects Chinese. If an ASSERT above leaves the
      // test early, restore_ in TearDown still resets the preference.
      en();
    }
    auto r = ExtractCLILangFlag(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.zh);
  }
}

}  // namespace
}  // namespace tl::i18n
