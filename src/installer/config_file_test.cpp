#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/test_helpers.h"

namespace tl::installer {
namespace {

using testing::InstallerTest;
using testing::Mode;
using testing::Read;

TEST(ConfigText, NumbersKeepTheirTextMembersSorted) {
  const std::string text = "{\n  \"z\": 1.50,\n  \"big\": 123456789012345678901,\n  \"e\": 1e0,\n  \"neg\": -0.000,\n"
                           "  \"a\": [\n    1,\n    -2,\n    18446744073709551615\n  ],\n  \"s\": \"<&>\",\n"
                           "  \"empty\": {},\n  \"none\": []\n}";
  auto obj = decodeConfigText(text);
  ASSERT_TRUE(obj) << obj.error().message();
  EXPECT_EQ(encodeConfigText(*obj),
            "{\n  \"a\": [\n    1,\n    -2,\n    18446744073709551615\n  ],\n  \"big\": 123456789012345678901,\n"
            "  \"e\": 1e0,\n  \"empty\": {},\n  \"neg\": -0.000,\n  \"none\": [],\n  \"s\": \"\\u003c\\u0026\\u003e\",\n"
            "  \"z\": 1.50\n}");
}

TEST(ConfigText, WhatDecodes) {
  struct Case {
    std::string text;
    std::string err;  // empty: decodes
  } cases[] = {
      {"", ""},
      {"null", ""},
      {"{\"a\": 1} trailing text", ""},
      {"{\"a\": 1, // note\n}", "syntax error"},
      {"{\"a\": 1,}", "syntax error"},
      {"[1, 2]", "cannot read a top-level array as a JSON object"},
      {"\"text\"", "cannot read a top-level string as a JSON object"},
  };
  for (const auto& c : cases) {
    auto got = decodeConfigText(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_THAT(got.error().message(), ::testing::HasSubstr(c.err)) << c.text;
    }
  }
  // Invalid UTF-8 inside a string reads as U+FFFD instead of failing the file.
  auto mended = decodeConfigText("{\"a\": \"x\xff\"}");
  ASSERT_TRUE(mended);
  EXPECT_EQ((*mended)["a"], "x\xEF\xBF\xBD");
  // A repeated key keeps its last value.
  EXPECT_EQ(encodeConfigText(*decodeConfigText(R"({"a": 1, "b": 2, "a": 3})")), "{\n  \"a\": 3,\n  \"b\": 2\n}");
}

TEST_F(InstallerTest, ReadConfigObjectCases) {
  auto missing = readConfigObject(H("none.json"));
  EXPECT_FALSE(missing.err);
  EXPECT_FALSE(missing.existed);
  EXPECT_EQ(missing.object, JSON::object());

  // Blanks or a lone byte-order mark: empty, but the file exists and is backed up.
  for (std::string content : {std::string("  \n\t"), std::string("\xEF\xBB\xBF")}) {
    homes_.user().Write("blank.json", content);
    auto r = readConfigObject(H("blank.json"));
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(r.existed);
    EXPECT_EQ(r.bytes, content);
    EXPECT_EQ(r.object, JSON::object());
  }
  homes_.user().Write("bom.json", "\xEF\xBB\xBF{\"a\": 2}");
  EXPECT_EQ(readConfigObject(H("bom.json")).object["a"], 2);

  homes_.user().Write("bad.json", "{\"a\": }");
  auto bad = readConfigObject(H("bad.json"));
  ASSERT_TRUE(bad.err);
  EXPECT_THAT(bad.err->message(), ::testing::StartsWith("parse " + H("bad.json") + ": "));
  EXPECT_TRUE(bad.existed);
  EXPECT_EQ(bad.bytes, "{\"a\": }");

  ASSERT_TRUE(platform::MkdirAll(H("dir.json")));
  auto dir = readConfigObject(H("dir.json"));
  ASSERT_TRUE(dir.err);
  EXPECT_THAT(dir.err->message(), ::testing::StartsWith("read " + H("dir.json") + ": "));
}

TEST_F(InstallerTest, WriteKeepsABackupAndReplacesByRename) {
  const std::string path = homes_.user().Write("agent/settings.json", "{\"old\": true}");
  ASSERT_TRUE(platform::Chmod(path, 0640));
  auto backup = writeConfigObject(path, JSON{{"new", 1}}, "{\"old\": true}", true);
  ASSERT_TRUE(backup) << backup.error().message();
  EXPECT_EQ(*backup, path + ".bak");
  EXPECT_EQ(Read(path), "{\n  \"new\": 1\n}\n");
  EXPECT_EQ(Read(path + ".bak"), "{\"old\": true}");
  TL_EXPECT_MODE(path, 0640);
  TL_EXPECT_MODE(path + ".bak", 0640);
  // No temporary file is left beside it.
  auto entries = platform::ReadDir(H("agent"));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);

  // A new file: folders 0755, file 0644, no backup.
  auto fresh = writeConfigObject(H("a/b/c.json"), JSON::object(), "", false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, "");
  TL_EXPECT_MODE(H("a"), 0755);
  TL_EXPECT_MODE(H("a/b"), 0755);
  TL_EXPECT_MODE(H("a/b/c.json"), 0644);
  EXPECT_EQ(Read(H("a/b/c.json")), "{}\n");
}

TEST_F(InstallerTest, NoBackupNoChange) {
  const std::string path = homes_.user().Write("agent/settings.json", "{\"old\": true}");
  // A folder where the backup belongs: the backup cannot be written.
  ASSERT_TRUE(platform::MkdirAll(path + ".bak"));
  auto r = writeConfigObject(path, JSON{{"new", 1}}, "{\"old\": true}", true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("write backup " + path + ".bak: "));
  EXPECT_EQ(Read(path), "{\"old\": true}");
}

TEST_F(InstallerTest, SymbolicLinkToTheConfigurationStaysALink) {
  const std::string real = homes_.user().Write("dotfiles/claude-settings.json", "{}");
  ASSERT_TRUE(platform::MkdirAll(H(".claude")));
  if (!testutil::MakeSymlink(real, H(".claude/settings.json"))) GTEST_SKIP() << testutil::kNoSymlinks;
  auto r = writeConfigObject(H(".claude/settings.json"), JSON{{"a", 1}}, "{}", true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(platform::IsSymlink(H(".claude/settings.json")));
  EXPECT_EQ(Read(real), "{\n  \"a\": 1\n}\n");
}

TEST(MissingBinaries, OnlyPathsThatDoNotExist) {
  testutil::TempDir dir;
  std::string exe = dir.Write("t", "x");
  EXPECT_EQ(missingBinaryPaths({exe, "", "trace-loom", dir.Path("gone"), "C:\\x\\gone.exe"}),
            (std::vector<std::string>{dir.Path("gone"), "C:\\x\\gone.exe"}));
}

}  // namespace
}  // namespace tl::installer
