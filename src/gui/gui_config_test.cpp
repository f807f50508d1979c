#include <gtest/gtest.h>

#include "gui/server.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::gui {
namespace {

TEST(GUIConfig, SaveLoadRoundTripAndVersionLeftOutWhenEmpty) {
  testutil::TestHomes homes;
  ASSERT_TRUE(SaveGUIConfig(homes.data_home(), 42, 5000, "http://127.0.0.1:5000", "tok", "", "2024-01-02T03:04:05Z"));
  auto text = platform::ReadFile(homes.data().Path("gui.json"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n  \"pid\": 42,\n  \"port\": 5000,\n  \"url\": \"http://127.0.0.1:5000\",\n  \"token\": \"tok\",\n"
            "  \"started_at\": \"2024-01-02T03:04:05Z\"\n}\n");
  EXPECT_FALSE(platform::Exists(homes.data().Path("gui.json.tmp")));
  auto cfg = LoadGUIConfig(homes.data_home());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->PID, 42);
  EXPECT_EQ(cfg->Port, 5000);
  EXPECT_EQ(cfg->Version, "");
  // A blank home is the default data home (KESTREL_METRIC_HOME points at the test's).
  auto viaDefault = LoadGUIConfig("  ");
  ASSERT_TRUE(viaDefault.has_value());
  EXPECT_EQ(viaDefault->Token, "tok");
}

TEST(GUIConfig, LoadErrors) {
  testutil::TestHomes homes;
  auto missing = LoadGUIConfig(homes.data_home());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(platform::ErrNotExist));
  for (const char* text : {"{", "[]", R"({"port":"80"})", R"({"token":1})"}) {
    homes.data().Write("gui.json", text);
    EXPECT_FALSE(LoadGUIConfig(homes.data_home()).has_value()) << text;
  }
  homes.data().Write("gui.json", R"({"url":"http://127.0.0.1:1","token":"t","extra":{"x":1}})");
  EXPECT_TRUE(LoadGUIConfig(homes.data_home()).has_value());
}

TEST(GUIConfig, RemoveOnlyWithTheSameToken) {
  testutil::TestHomes homes;
  const std::string home = homes.data_home();
  auto write = [&] { ASSERT_TRUE(SaveGUIConfig(home, 1, 2, "http://127.0.0.1:2", "mine", "", "x")); };
  write();
  RemoveGUIConfig(home, "other");
  EXPECT_TRUE(LoadGUIConfig(home).has_value());
  RemoveGUIConfig(home, "mine");
  EXPECT_FALSE(LoadGUIConfig(home).has_value());
  write();
  RemoveGUIConfig(home, "");  // no token: removed whatever it holds
  EXPECT_FALSE(LoadGUIConfig(home).has_value());
  homes.data().Write("gui.json", "{broken");
  RemoveGUIConfig(home, "mine");  // cannot be read: left alone
  EXPECT_TRUE(platform::Exists(homes.data().Path("gui.json")));
}

TEST(FindLocalInstance, OnlyLoopbackAddressesGetTheToken) {
  testutil::TestHomes homes;
  struct Case {
    std::string url;
    std::string token;
    std::optional<std::string> want;  // the URL handed out, nullopt for "no instance"
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:5000", "t", "http://127.0.0.1:5000"},
           {" http://127.0.0.1:5000/// ", " t ", "http://127.0.0.1:5000"},
           {"http://localhost:5000", "t", "http://localhost:5000"},
           {"http://LOCALHOST:5000", "t", "http://LOCALHOST:5000"},
           {"http://[::1]:5000", "t", "http://[::1]:5000"},
           {"http://127.0.0.2:5000", "t", std::nullopt},
           {"http://192.168.1.10:5000", "t", std::nullopt},
           {"http://evil.example:5000", "t", std::nullopt},
           {"http://127.0.0.1.evil.example:5000", "t", std::nullopt},
           {"http://localhost.evil.example", "t", std::nullopt},
           {"http://evil.example#@127.0.0.1:5000", "t", std::nullopt},
           {"ftp://127.0.0.1:5000", "t", std::nullopt},
           {"127.0.0.1:5000", "t", std::nullopt},
           {"http://127.0.0.1:5000", "  ", std::nullopt},
           {"", "t", std::nullopt},
       }) {
    ASSERT_TRUE(SaveGUIConfig(homes.data_home(), 1, 5000, c.url, c.token, "1.0", "x"));
    auto inst = FindLocalInstance(homes.data_home());
    EXPECT_EQ(inst.has_value(), c.want.has_value()) << c.url;
    if (inst && c.want) {
      EXPECT_EQ(inst->URL, *c.want);
      EXPECT_EQ(inst->Token, "t");
      EXPECT_EQ(inst->Version, "1.0");
    }
  }
  ASSERT_TRUE(platform::RemoveFile(homes.data().Path("gui.json")));
  EXPECT_FALSE(FindLocalInstance(homes.data_home()).has_value());
}

}  // namespace
}  // namespace tl::gui
