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

}  // namespace
}  // namespace tl::autostart
