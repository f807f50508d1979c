#include "config/config.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::config {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { restore_lang_ = i18n::WithLang(""); }
  void TearDown() override { restore_lang_(); }

  std::string WriteConfig(const std::string& text) { return homes_.data().Write("config.json", text); }
  std::string ReadConfig() {
    auto data = platform::ReadFile(homes_.data().Path("config.json"));
    EXPECT_TRUE(data) << data.error().message();
    return data.value_or("");
  }
  Config LoadOK(bool with_env = true) {
    LoadResult r = with_env ? LoadFrom("") : LoadFileFrom("");
    EXPECT_FALSE(r.error) << r.error->message();
    return r.config;
  }

  testutil::TestHomes homes_;
  std::function<void()> restore_lang_;
};

TEST_F(ConfigTest, DataHomeAndFixedPaths) {
  const std::string dir = homes_.data_home();
  homes_.env().Set("KESTREL_METRIC_HOME", "  " + dir + "/./sub//  ");
  using platform::JoinPath;
  EXPECT_EQ(HomeDir().value(), JoinPath(dir, "sub"));
  EXPECT_EQ(ConfigPath("").value(), JoinPath(dir, "sub/config.json"));
  EXPECT_EQ(QueueDir("").value(), JoinPath(dir, "sub/queue"));
  EXPECT_EQ(StateDir("").value(), JoinPath(dir, "sub/state"));
  EXPECT_EQ(LockFilePath("").value(), JoinPath(dir, "sub/flush.lock"));
  // An explicit data home wins over the environment.
  EXPECT_EQ(ConfigPath("/elsewhere").value(), platform::CleanPath("/elsewhere/config.json"));

  // Saving lands in the trimmed, cleaned folder.
  ASSERT_TRUE(Save("", Config{}));
  EXPECT_TRUE(platform::IsRegularFile(JoinPath(dir, "sub/config.json")));

  homes_.env().Set("KESTREL_METRIC_HOME", "   ");
  EXPECT_EQ(HomeDir().value(), JoinPath(homes_.user_home(), ".kestrel-metric"));

  homes_.env().Unset(testutil::kHomeVar);
  EXPECT_FALSE(HomeDir());
  EXPECT_FALSE(QueueDir(""));
  EXPECT_TRUE(LoadFrom("").error);
}

TEST_F(ConfigTest, MissingOrBlankFileGivesDefaults) {
  for (const char* blank : {"", " \n\t "}) {
    WriteConfig(blank);
    Config c = LoadOK();
    EXPECT_EQ(c.ServerURL, DefaultServerURL());
    EXPECT_EQ(c.APIKey, "");
    EXPECT_EQ(c.Language, "");
  }
  ASSERT_TRUE(platform::RemoveFile(homes_.data().Path("config.json")));
  EXPECT_EQ(LoadOK().ServerURL, DefaultServerURL());
}

TEST_F(ConfigTest, LoadsFileFields) {
  WriteConfig(R"({"server_url":"  https://km.example/base// ","api_key":"k1","org":"acme",)"
              R"("initial_sync_at":"2024-01-01T00:00:00Z","language":"en_US.UTF-8","unknown":[1],)"
              R"("employee":{"id":"e1","name":"Ann","email":"a@x","department":"R&D","org":"sub"}})");
  Config c = LoadOK(false);
  EXPECT_EQ(c.ServerURL, "https://km.example/base");
  EXPECT_EQ(c.APIKey, "k1");
  EXPECT_EQ(c.Org, "acme");
  EXPECT_EQ(c.InitialSyncAt, "2024-01-01T00:00:00Z");
  EXPECT_EQ(c.Language, "en");
  EXPECT_EQ(c.Employee_.ID, "e1");
  EXPECT_EQ(c.Employee_.Department, "R&D");
  EXPECT_EQ(c.Employee_.Org, "sub");
}

TEST_F(ConfigTest, LegacyTokenAndServerAndLanguageForms) {
  struct Case {
    const char* file;
    std::string api_key, server, language;
  };
  const std::string def = DefaultServerURL();
  const std::vector<Case> cases = {
      {R"({"token":"old"})", "old", def, ""},
      {R"({"api_key":"new","token":"old"})", "new", def, ""},
      {R"({"api_key":"","token":"old"})", "old", def, ""},
      {R"({"server_url":"https://a.example//  "})", "", "https://a.example", ""},
      {R"({"server_url":"   "})", "", def, ""},
      {R"({"server_url":"///"})", "", def, ""},
      {R"({"language":"AUTO"})", "", def, ""},
      {R"({"language":"en_US.UTF-8"})", "", def, "en"},
      {R"({"language":"zh"})", "", def, "zh-CN"},
      {R"({"language":"fr"})", "", def, ""},
  };
  for (const auto& c : cases) {
    WriteConfig(c.file);
    Config got = LoadOK(false);
    EXPECT_EQ(got.APIKey, c.api_key) << c.file;
    EXPECT_EQ(got.ServerURL, c.server) << c.file;
    EXPECT_EQ(got.Language, c.language) << c.file;
  }
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  WriteConfig(R"({"server_url":"https://file.example","api_key":"filekey","org":"fileorg","language":"zh-CN",)"
              R"("employee":{"id":"f1","name":"File","email":"f@x","department":"D","org":"emporg"}})");
  homes_.env().Set("KESTREL_METRIC_SERVER_URL", " https://env.example/ ");
  homes_.env().Set("KESTREL_METRIC_API_KEY", " envkey ");
  homes_.env().Set("KESTREL_METRIC_ORG", "envorg");
  homes_.env().Set("KESTREL_METRIC_EMPLOYEE_ID", "e9");
  homes_.env().Set("KESTREL_METRIC_EMPLOYEE_NAME", "Env Name");
  homes_.env().Set("KESTREL_METRIC_EMPLOYEE_EMAIL", "e@x");
  homes_.env().Set("KESTREL_METRIC_DEPARTMENT", "Ops");
  homes_.env().Set("KESTREL_METRIC_LANG", "en_GB");
  Config c = LoadOK();
  EXPECT_EQ(c.ServerURL, "https://env.example");
  EXPECT_EQ(c.APIKey, "envkey");
  EXPECT_EQ(c.Org, "envorg");
  EXPECT_EQ(c.Employee_.Org, "emporg");  // the configuration's org is overridden, not the employee's
  EXPECT_EQ(c.Employee_.ID, "e9");
  EXPECT_EQ(c.Employee_.Name, "Env Name");
  EXPECT_EQ(c.Employee_.Email, "e@x");
  EXPECT_EQ(c.Employee_.Department, "Ops");
  EXPECT_EQ(c.Language, "en");

  // The file alone knows nothing of the environment.
  EXPECT_EQ(LoadOK(false).APIKey, "filekey");

  // Blank variables and unrecognised languages change nothing.
  for (const char* name : {"KESTREL_METRIC_SERVER_URL", "KESTREL_METRIC_API_KEY", "KESTREL_METRIC_ORG",
                           "KESTREL_METRIC_EMPLOYEE_ID", "KESTREL_METRIC_EMPLOYEE_NAME",
                           "KESTREL_METRIC_EMPLOYEE_EMAIL", "KESTREL_METRIC_DEPARTMENT"}) {
    homes_.env().Set(name, "   ");
  }
  for (const char* lang : {"fr", "auto"}) {
    homes_.env().Set("KESTREL_METRIC_LANG", lang);
    Config d = LoadOK();
    EXPECT_EQ(d.ServerURL, "https://file.example");
    EXPECT_EQ(d.APIKey, "filekey");
    EXPECT_EQ(d.Org, "fileorg");
    EXPECT_EQ(d.Employee_.ID, "f1");
    EXPECT_EQ(d.Employee_.Department, "D");
    EXPECT_EQ(d.Language, "zh-CN") << lang;
  }

  homes_.env().Set("KESTREL_METRIC_SERVER_URL", "//");
  EXPECT_EQ(LoadOK().ServerURL, DefaultServerURL());
}

TEST_F(ConfigTest, BadFileIsAnErrorAndSkipsOverrides) {
  homes_.env().Set("KESTREL_METRIC_API_KEY", "envkey");
  // An unterminated string: the parser's message would quote the secret it stopped in.
  WriteConfig("{\"server_url\":\"https://x\",\"api_key\":\"sk-very-secret");
  LoadResult r = LoadFrom("");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->message().starts_with("parse " + homes_.data().Path("config.json") + ": ")) << r.error->message();
  EXPECT_EQ(r.error->message().find("sk-very-secret"), std::string::npos) << r.error->message();
  EXPECT_EQ(r.config.APIKey, "");  // no overrides on a bad file

  WriteConfig("[1,2]");
  EXPECT_TRUE(LoadFileFrom("").error);

  // A read failure other than a missing file: no defaults are applied either.
  ASSERT_TRUE(platform::RemoveFile(homes_.data().Path("config.json")));
  ASSERT_TRUE(platform::MkdirAll(homes_.data().Path("config.json")));
  r = LoadFileFrom("");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.config.ServerURL, "");
}

TEST_F(ConfigTest, SaveWritesIndentedPrivateFileByRename) {
#ifdef _WIN32
  GTEST_SKIP() << "the case checks POSIX modes and a hard link";
#else
  // A stale file with loose permissions, hard-linked so we can see it was replaced, not rewritten.
  std::string path = WriteConfig("{\"old\":true}\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  std::string link = homes_.data().Path("old-config.json");
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);

  Config c;
  c.ServerURL = "  https://km.example/// ";
  c.APIKey = "k<1>";
  c.Org = "acme";
  c.Language = "English_United States.1252";
  c.Employee_ = {"e1", "Ann", "a@x", "R&D", ""};
  ASSERT_TRUE(Save("", c));
  EXPECT_EQ(ReadConfig(),
            "{\n"
            "  \"server_url\": \"https://km.example\",\n"
            "  \"api_key\": \"k\\u003c1\\u003e\",\n"
            "  \"org\": \"acme\",\n"
            "  \"language\": \"en\",\n"
            "  \"employee\": {\n"
            "    \"id\": \"e1\",\n"
            "    \"name\": \"Ann\",\n"
            "    \"email\": \"a@x\",\n"
            "    \"department\": \"R\\u0026D\"\n"
            "  }\n"
            "}\n");
  TL_EXPECT_MODE(path, 0600);
  EXPECT_EQ(platform::ReadFile(link).value(), "{\"old\":true}\n");
  EXPECT_FALSE(platform::Exists(path + ".tmp"));

  // What was saved loads back as saved.
  Config back = LoadOK(false);
  EXPECT_EQ(back.APIKey, "k<1>");
  EXPECT_EQ(back.Language, "en");
  EXPECT_EQ(back.Employee_.Department, "R&D");
#endif
}

TEST_F(ConfigTest, SaveLeavesOutEmptyOptionalKeys) {
  struct Case {
    std::string language, want_language_line;
  };
  const std::vector<Case> cases = {
      {"auto", ""},
      {"", ""},
      {"fr", "  \"language\": \"fr\",\n"},  // unrecognised values are kept as written
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Language = c.language;
    ASSERT_TRUE(Save("", cfg));
    EXPECT_EQ(ReadConfig(), "{\n  \"server_url\": \"\",\n" + c.want_language_line +
                                "  \"employee\": {\n    \"id\": \"\",\n    \"name\": \"\",\n    \"email\": \"\",\n"
                                "    \"department\": \"\"\n  }\n}\n")
        << c.language;
  }
}

TEST_F(ConfigTest, SaveCreatesPrivateFolderAndReportsFailure) {
  std::string home = homes_.data().Path("nested/home");
  ASSERT_TRUE(Save(home, Config{}));
  ASSERT_TRUE(platform::IsDir(home));
  TL_EXPECT_MODE(home, 0700);

  std::string blocker = homes_.data().Write("file-not-folder", "x");
  EXPECT_FALSE(Save(blocker, Config{}));
}

TEST_F(ConfigTest, SyncFromConfigSetsPreference) {
  WriteConfig(R"({"language":"en"})");
  SyncFromConfig("");
  EXPECT_EQ(i18n::ConfiguredLanguage(), "en");
  WriteConfig(R"({"language":"auto"})");
  SyncFromConfig("");
  EXPECT_EQ(i18n::ConfiguredLanguage(), "");
}

}  // namespace
}  // namespace tl::config
