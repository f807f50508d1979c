#include "platform/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/locale.h"
#include "testutil/testutil.h"

namespace tl::platform {
namespace {

class EnvTest : public ::testing::Test {
 protected:
  testutil::TestHomes homes_;
};

TEST_F(EnvTest, SetLookupUnsetAndEnviron) {
  testutil::ScopedEnv env;
  env.Unset("TL_ENV_TEST_A");
  EXPECT_EQ(LookupEnv("TL_ENV_TEST_A"), std::nullopt);
  EXPECT_EQ(Getenv("TL_ENV_TEST_A"), "");

  Setenv("TL_ENV_TEST_A", "");
  ASSERT_TRUE(LookupEnv("TL_ENV_TEST_A").has_value()) << "an empty value is still set";
  EXPECT_EQ(*LookupEnv("TL_ENV_TEST_A"), "");

  Setenv("TL_ENV_TEST_A", "x=y z");
  EXPECT_EQ(Getenv("TL_ENV_TEST_A"), "x=y z");
  auto all = Environ();
  ASSERT_TRUE(all.contains("TL_ENV_TEST_A"));
  EXPECT_EQ(all["TL_ENV_TEST_A"], "x=y z") << "only the first '=' separates name and value";

  Unsetenv("TL_ENV_TEST_A");
  EXPECT_EQ(LookupEnv("TL_ENV_TEST_A"), std::nullopt);
  EXPECT_FALSE(Environ().contains("TL_ENV_TEST_A"));
}

TEST_F(EnvTest, ScopedEnvRestoresFirstSeenValues) {
  Setenv("TL_ENV_TEST_SET", "original");
  Unsetenv("TL_ENV_TEST_UNSET");
  {
    testutil::ScopedEnv env;
    env.Set("TL_ENV_TEST_SET", "one");
    env.Set("TL_ENV_TEST_SET", "two");
    env.Unset("TL_ENV_TEST_SET");
    env.Set("TL_ENV_TEST_UNSET", "now set");
    EXPECT_EQ(LookupEnv("TL_ENV_TEST_SET"), std::nullopt);
    EXPECT_EQ(Getenv("TL_ENV_TEST_UNSET"), "now set");
  }
  EXPECT_EQ(Getenv("TL_ENV_TEST_SET"), "original");
  EXPECT_EQ(LookupEnv("TL_ENV_TEST_UNSET"), std::nullopt);
  Unsetenv("TL_ENV_TEST_SET");
}

TEST(TestHomesTest, PointsHomesAtOwnFoldersAndRestores) {
  testutil::ScopedEnv outer;
  outer.Set("HOME", "/outer/home");
  outer.Set("LANG", "zh_CN.UTF-8");
  outer.Set("KESTREL_METRIC_EMPLOYEE_BADGE", "42");
  outer.Set("CODEX_HOME", "/outer/codex");
  std::string data, user;
  {
    testutil::TestHomes homes;
    data = homes.data_home();
    user = homes.user_home();
    EXPECT_NE(data, user);
    EXPECT_TRUE(IsDir(data));
    EXPECT_TRUE(IsDir(user));
    EXPECT_EQ(Getenv("KESTREL_METRIC_HOME"), data);
    EXPECT_EQ(Getenv("HOME"), user);
    for (const char* name : {"LANG", "KESTREL_METRIC_EMPLOYEE_BADGE", "CODEX_HOME", "LC_ALL", "TRACE_LOOM_INTERNAL"}) {
      EXPECT_EQ(LookupEnv(name), std::nullopt) << name;
    }
    homes.data().Write("queue/a.json", "{}");
  }
  EXPECT_EQ(Getenv("HOME"), "/outer/home");
  EXPECT_EQ(Getenv("LANG"), "zh_CN.UTF-8");
  EXPECT_EQ(Getenv("KESTREL_METRIC_EMPLOYEE_BADGE"), "42");
  EXPECT_EQ(Getenv("CODEX_HOME"), "/outer/codex");
  EXPECT_FALSE(Exists(data)) << "the data home is removed with its contents";
  EXPECT_FALSE(Exists(user));
}

TEST_F(EnvTest, UserHomeDirFollowsHome) {
  auto home = UserHomeDir();
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(*home, homes_.user_home());

#ifdef _WIN32
  // The profile folder is the user's home there.
  const std::string var = "USERPROFILE", message = "%userprofile% is not defined";
#else
  const std::string var = "HOME", message = "$HOME is not defined";
#endif
  for (bool set_empty : {true, false}) {
    testutil::ScopedEnv env;
    if (set_empty) {
      env.Set(var, "");
    } else {
      env.Unset(var);
    }
    auto missing = UserHomeDir();
    ASSERT_FALSE(missing) << var << " " << (set_empty ? "empty" : "unset");
    EXPECT_EQ(missing.error().message(), message);
  }
}

TEST_F(EnvTest, ExecutableIsThisTestBinary) {
  auto exe = Executable();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(IsAbsPath(*exe));
  EXPECT_EQ(BaseName(*exe), "tl_platform_test" + ExeSuffix());
  EXPECT_TRUE(IsRegularFile(*exe));
#ifdef _WIN32
  EXPECT_EQ(ExeSuffix(), ".exe");
#else
  EXPECT_EQ(ExeSuffix(), "");
#endif
}

TEST_F(EnvTest, LocaleIsLeftToTheEnvironment) {
#ifdef _WIN32
  // Windows has the user's own locale and interface language: a name such as "en-US" and a
  // primary language id.
  const std::string name = UserDefaultLocaleName();
  EXPECT_GE(name.size(), 2u) << name;
  EXPECT_EQ(name.find('_'), std::string::npos) << name;
  EXPECT_GT(UserDefaultUILanguagePrimary(), 0);
#else
  EXPECT_EQ(UserDefaultLocaleName(), "");
  EXPECT_EQ(UserDefaultUILanguagePrimary(), 0);
#endif
}

TEST(FakeClockTest, StandsStillUntilMoved) {
  const Time start = Time(std::chrono::seconds(1'700'000'000));
  testutil::FakeClock clock(start);
  Clock now = clock.AsClock();
  EXPECT_EQ(now(), start);
  EXPECT_EQ(now(), start);
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(now(), start + std::chrono::milliseconds(1500));
  clock.Set(start - std::chrono::hours(1));
  EXPECT_EQ(clock.Now(), start - std::chrono::hours(1));
}

TEST(RecordingStarterTest, RecordsStartsAndFailsOnRequest) {
  testutil::RecordingStarter rec;
  DetachedStarter start = rec.AsStarter();
  StartSpec spec{"/bin/prog", {"flush", "--once"}, {{"KESTREL_METRIC_HOME", "/d"}}, "/w"};
  EXPECT_TRUE(start(spec));
  rec.FailWith("no processes today");
  auto st = start(StartSpec{"/bin/other", {}, {}, ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no processes today");
  rec.FailWith(std::nullopt);
  EXPECT_TRUE(start(spec));

  auto starts = rec.Starts();
  ASSERT_EQ(starts.size(), 3u) << "failed starts are recorded too";
  EXPECT_EQ(starts[0].program, "/bin/prog");
  EXPECT_THAT(starts[0].args, ::testing::ElementsAre("flush", "--once"));
  EXPECT_EQ(starts[0].env.at("KESTREL_METRIC_HOME"), "/d");
  EXPECT_EQ(starts[0].dir, "/w");
  EXPECT_EQ(starts[1].program, "/bin/other");
}

TEST(BinaryPathTest, ComesFromTlBinary) {
  testutil::ScopedEnv env;
  env.Set("TL_BINARY", "/bin/sh");
  EXPECT_EQ(testutil::BinaryPath(), "/bin/sh");
}

}  // namespace
}  // namespace tl::platform
