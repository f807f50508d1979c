#include "platform/registry.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::platform::registry {
namespace {

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { restore_ = UseStoreFile(store_); }
  void TearDown() override { restore_(); }

  testutil::TempDir dir_;
  std::string store_ = dir_.Path("registry.json");
  std::function<void()> restore_;
};

constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

TEST_F(RegistryStoreTest, WrittenValuesReadBackWithTypesAndSizes) {
  EXPECT_EQ(StorePath(), store_);
  auto k = CreateKey(Root::CurrentUser, kRun);
  ASSERT_TRUE(k) << k.error().message();
  ASSERT_TRUE(k->SetString("TraceLoom", "\"C:\\Tools\\trace-loom-gui.exe\" --silent"));
  ASSERT_TRUE(k->SetString("Expand", "%LOCALAPPDATA%\\x", kTypeExpandSZ));
  ASSERT_TRUE(k->SetDWORD("Flag", 7));

  // Keys and value names ignore letter case, as the registry does.
  auto r = OpenKey(Root::CurrentUser, "software\\MICROSOFT\\windows\\currentversion\\run", Access::Read);
  ASSERT_TRUE(r) << r.error().message();
  auto v = r->QueryValue("traceloom");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, kTypeSZ);
  EXPECT_EQ(v->text, "\"C:\\Tools\\trace-loom-gui.exe\" --silent");
  EXPECT_EQ(v->size, (v->text.size() + 1) * 2);
  EXPECT_EQ(r->QueryValue("Expand")->type, kTypeExpandSZ);
  EXPECT_EQ(r->QueryValue("Flag")->dword, 7u);
  EXPECT_EQ(r->QueryValue("Flag")->size, 4u);
  EXPECT_TRUE(r->QueryValue("absent").error().Is(ErrValueNotFound));

  // A value larger than the caller's buffer does not fit.
  EXPECT_TRUE(r->QueryValue("TraceLoom", 8).error().Is(ErrMoreData));

  // A key opened for reading cannot write.
  EXPECT_FALSE(r->SetString("x", "y"));
  ASSERT_TRUE(k->DeleteValue("TRACELOOM"));
  ASSERT_TRUE(k->DeleteValue("TraceLoom"));  // already gone: no error
  EXPECT_TRUE(r->QueryValue("TraceLoom").error().Is(ErrValueNotFound));
}

TEST_F(RegistryStoreTest, SubKeysEnumerateInNameOrderUntilNoMoreItems) {
  const std::string base = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  for (const char* name : {"zed", "Alpha", "beta"}) ASSERT_TRUE(CreateKey(Root::LocalMachine, base + "\\" + name));
  ASSERT_TRUE(CreateKey(Root::LocalMachine, base + "\\beta\\Nested"));
  ASSERT_TRUE(CreateKey(Root::LocalMachine, base + "\\" + std::string(300, 'n')));

  auto k = OpenKey(Root::LocalMachine, base, Access::Read64);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k->EnumSubKey(0), "Alpha");
  EXPECT_EQ(*k->EnumSubKey(1), "beta");
  // A name longer than the buffer fails at its index only.
  EXPECT_TRUE(k->EnumSubKey(2).error().Is(ErrMoreData));
  EXPECT_EQ(*k->EnumSubKey(3), "zed");
  EXPECT_TRUE(k->EnumSubKey(4).error().Is(ErrNoMoreItems));

  auto sub = k->OpenSubKey("BETA");
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub->EnumSubKey(0), "Nested");

  // The roots are separate.
  EXPECT_TRUE(OpenKey(Root::CurrentUser, base, Access::Read).error().Is(ErrKeyNotFound));

  ASSERT_TRUE(DeleteKeyTree(Root::LocalMachine, base + "\\beta"));
  EXPECT_TRUE(k->OpenSubKey("beta").error().Is(ErrKeyNotFound));
  EXPECT_TRUE(k->OpenSubKey("beta\\Nested").error().Is(ErrKeyNotFound));
  EXPECT_TRUE(DeleteKeyTree(Root::LocalMachine, base + "\\beta"));  // absent: no error
}

TEST_F(RegistryStoreTest, HandWrittenStoreAndBrokenStore) {
  // A fixture may list only the leaf keys: the keys above them exist too.
  dir_.Write("registry.json", R"({"HKEY_CURRENT_USER": {"Software\\Classes\\traceloom\\shell\\open\\command":
      {"": {"type": 1, "data": "app.exe \"%1\""}}}})");
  auto k = OpenKey(Root::CurrentUser, "Software\\Classes\\traceloom", Access::Read);
  ASSERT_TRUE(k);
  auto cmd = k->OpenSubKey("shell\\open\\command");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->QueryValue("")->text, "app.exe \"%1\"");

  // A store that is not JSON reads as empty and is never overwritten.
  dir_.Write("registry.json", "{not json");
  EXPECT_TRUE(OpenKey(Root::CurrentUser, "Software", Access::Read).error().Is(ErrKeyNotFound));
  EXPECT_FALSE(CreateKey(Root::CurrentUser, "Software\\X"));
  EXPECT_EQ(*ReadFile(store_), "{not json");
}

TEST_F(RegistryStoreTest, ReadsNeverCreateTheStore) {
  EXPECT_TRUE(OpenKey(Root::CurrentUser, "Software\\Nothing", Access::Read).error().Is(ErrKeyNotFound));
  EXPECT_FALSE(Exists(store_));
}

}  // namespace
}  // namespace tl::platform::registry
