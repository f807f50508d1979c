#include "autostart/autostart.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "testutil/testutil.h"

namespace tl::autostart {
namespace {

namespace reg = platform::registry;

TEST(AutoStart, IsEnabledReadsOnlyWhetherTheValueHoldsText) {
  testutil::TempDir dir;
  auto restore = reg::UseStoreFile(dir.Path("registry.json"));
  EXPECT_FALSE(IsEnabled(dir.path()));  // no Run key at all

  auto key = reg::CreateKey(reg::Root::CurrentUser, kRunKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->SetString(kRunValue, ""));
  EXPECT_FALSE(IsEnabled(dir.path()));
  ASSERT_TRUE(key->SetString(kRunValue, "\"C:\\Other\\program.exe\""));
  EXPECT_TRUE(IsEnabled(dir.path()));
  restore();
}

struct QuoteCase {
  std::string name;
  std::string executable;
  std::vector<std::string> args;
  std::string want;
};

TEST(AutoStart, FormatWindowsCommandQuotesAsTheCommandLineParserUndoes) {
  const std::vector<QuoteCase> cases = {
      {"stable copy with --silent", "C:\\Users\\Ann\\.kestrel-metric\\bin\\trace-loom-gui.exe", {"--silent"},
       "\"C:\\Users\\Ann\\.kestrel-metric\\bin\\trace-loom-gui.exe\" --silent"},
      {"path with blanks", "  C:\\Program Files\\TL\\tl.exe ", {}, "\"C:\\Program Files\\TL\\tl.exe\""},
      {"already enclosed", "\"C:\\A B\\tl.exe\"", {}, "\"C:\\A B\\tl.exe\""},
      {"quote inside a bare path", "C:\\a\"b.exe", {}, "\"C:\\a\\\"b.exe\""},
      {"empty executable", "  ", {}, "\"\""},
      {"plain, empty and blank arguments", "x", {"gui", "", "a b"}, "\"x\" gui \"\" \"a b\""},
      {"backslashes before an ordinary character stay", "x", {"C:\\a b\\c"}, "\"x\" \"C:\\a b\\c\""},
      {"backslashes before a quote are doubled plus one", "x", {"a\\\"b"}, "\"x\" \"a\\\\\\\"b\""},
      {"trailing backslashes are doubled", "x", {"a b\\\\"}, "\"x\" \"a b\\\\\\\\\""},
      {"tab, line feed and vertical tab", "x", {"a\tb", "c\nd", "e\vf"}, "\"x\" \"a\tb\" \"c\nd\" \"e\vf\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatWindowsCommand(c.executable, c.args), c.want) << c.name;
  }
}

TEST(AutoStart, SetEnabledWritesTheRunValueAndRemovesIt) {
  testutil::TempDir dir;
  auto restore = reg::UseStoreFile(dir.Path("registry.json"));
  // Off while it never existed: nothing to remove, no error.
  ASSERT_TRUE(SetEnabled(dir.path(), "", {}, false));
  auto empty = SetEnabled(dir.path(), "  ", {"--silent"}, true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "launchCommand must not be empty when enabling autostart");

  ASSERT_TRUE(SetEnabled(dir.path(), "/opt/tl/trace-loom-gui", {"--silent"}, true));
  EXPECT_TRUE(IsEnabled(dir.path()));
  auto key = reg::OpenKey(reg::Root::CurrentUser, kRunKey, reg::Access::Read);
  ASSERT_TRUE(key);
  auto v = key->QueryValue(kRunValue);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, reg::kTypeSZ);
  EXPECT_EQ(v->text, "\"/opt/tl/trace-loom-gui\" --silent");

  ASSERT_TRUE(SetEnabled(dir.path(), "", {}, false));
  EXPECT_FALSE(IsEnabled(dir.path()));
  ASSERT_TRUE(SetEnabled(dir.path(), "", {}, false));  // twice off is still fine
  restore();
}

TEST(AutoStart, ARegistryFailureNamesTheCall) {
  testutil::TempDir dir;
  dir.Write("registry.json", "{broken");
  auto restore = reg::UseStoreFile(dir.Path("registry.json"));
  auto on = SetEnabled(dir.path(), "/x", {}, true);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().message().starts_with("RegCreateKeyExW failed: ")) << on.error().message();
  restore();
}

#ifdef _WIN32
// Windows' own registry (under wine: the test prefix's), with no store file in between: the
// Run value is written, read back through RegQueryValueExW and removed again.
TEST(AutoStart, TheRealRegistryRoundTrip) {
  testutil::TempDir dir;
  const std::string exe = "C:\\Program Files\\Trace Loom 用户\\trace-loom-gui.exe";
  ASSERT_TRUE(SetEnabled(dir.path(), exe, {"--silent"}, true));
  EXPECT_TRUE(IsEnabled(dir.path()));
  auto key = reg::OpenKey(reg::Root::CurrentUser, kRunKey, reg::Access::Read);
  ASSERT_TRUE(key);
  auto v = key->QueryValue(kRunValue);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, reg::kTypeSZ);
  EXPECT_EQ(v->text, "\"" + exe + "\" --silent");
  ASSERT_TRUE(SetEnabled(dir.path(), "", {}, false));
  EXPECT_FALSE(IsEnabled(dir.path()));
}
#endif

}  // namespace
}  // namespace tl::autostart
