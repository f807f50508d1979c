#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/fs.h"
#include "policy/policy.h"
#include "sync/sync.h"
#include "testutil/testutil.h"

namespace tl::sync {
namespace {

using platform::JoinPath;

const Time kCutoff = FromUnix(1'760'000'000);
const Time kRecent = FromUnix(1'760'100'000);

// A fixture home whose files are all modified after the cut-off unless a test says otherwise.
class DiscoveryHome {
 public:
  const std::string& home() const { return homes_.user_home(); }
  std::string File(const std::string& rel, const std::string& content = "{}\n", Time mtime = kRecent) {
    auto p = homes_.user().Write(rel, content);
    EXPECT_TRUE(platform::SetModTime(p, mtime));
    return p;
  }
  // A sparse file of exactly `size` bytes: no disk is spent on the 50 MiB cases.
  std::string Sparse(const std::string& rel, int64_t size) {
    auto p = homes_.user().Write(rel, "");
    std::filesystem::resize_file(p, uintmax_t(size));
    EXPECT_TRUE(platform::SetModTime(p, kRecent));
    return p;
  }
  std::string Dir(const std::string& rel) {
    auto p = homes_.user().Path(rel);
    EXPECT_TRUE(platform::MkdirAll(p));
    return p;
  }
  std::vector<std::string> Paths(std::string_view agent, const AgentOverrides* o = nullptr, Time cutoff = kCutoff) {
    std::vector<std::string> out;
    for (const auto& f : discoverTranscriptFileInfosWithOverrides(home(), agent, cutoff, o)) out.push_back(f.Path);
    return out;
  }
  std::string P(const std::string& rel) const { return JoinPath(home(), rel); }

 private:
  testutil::TestHomes homes_;
};

TEST(Discovery, SizeBoundsAndCutoff) {
  DiscoveryHome h;
  h.Sparse(".codex/sessions/max.jsonl", kMaxTranscriptBytes);
  h.Sparse(".codex/sessions/over.jsonl", kMaxTranscriptBytes + 1);
  h.Sparse(".codex/sessions/empty.jsonl", 0);
  h.File(".codex/sessions/at.jsonl", "{}\n", kCutoff);
  h.File(".codex/sessions/before.jsonl", "{}\n", kCutoff - std::chrono::nanoseconds(1));
  EXPECT_EQ(h.Paths("codex"), (std::vector<std::string>{h.P(".codex/sessions/at.jsonl"),
                                                        h.P(".codex/sessions/max.jsonl")}));
  auto files = discoverTranscriptFileInfosWithOverrides(h.home(), "codex", kCutoff, nullptr);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Size, 3);
  EXPECT_EQ(UnixNano(files[0].ModTime), UnixNano(kCutoff));
  EXPECT_EQ(files[1].Size, kMaxTranscriptBytes);
}

TEST(Discovery, ClaudeCodeNamesAndSkippedFolders) {
  DiscoveryHome h;
  h.File(".claude/projects/p/s1.jsonl");
  h.File(".claude/projects/p/agent-x.jsonl");
  h.File(".claude/projects/p/S2.JSONL");
  h.File(".claude/projects/p/Cache/c.jsonl");
  h.File(".claude/projects/node_modules/n.jsonl");
  h.File(".claude/projects/p/tool-results/t.jsonl");
  h.File(".claude/projects/p/deep/er/s3.jsonl");
  EXPECT_EQ(h.Paths("claude-code"), (std::vector<std::string>{h.P(".claude/projects/p/deep/er/s3.jsonl"),
                                                              h.P(".claude/projects/p/s1.jsonl")}));

  // A custom folder named "cache" holds a root that is walked; the custom root comes first in
  // the search but the result is in path order.
  h.File("cache/projects/x.jsonl");
  AgentOverrides o;
  o["claude-code"].ConfigPath = h.P("custom/../cache");
  EXPECT_EQ(h.Paths("claude-code", &o), (std::vector<std::string>{h.P(".claude/projects/p/deep/er/s3.jsonl"),
                                                                  h.P(".claude/projects/p/s1.jsonl"),
                                                                  h.P("cache/projects/x.jsonl")}));
}

TEST(Discovery, RootNamedCacheIsWalkedAndCodexTmpIsEntered) {
  DiscoveryHome h;
  // A WorkBuddy root below a folder named Cache: only folders below the root are tested.
  h.File("agents/Cache/sessions/a.jsonl");
  AgentOverrides o;
  o["workbuddy"].ConfigPath = h.P("agents/Cache");
  EXPECT_EQ(h.Paths("workbuddy", &o), (std::vector<std::string>{h.P("agents/Cache/sessions/a.jsonl")}));

  h.File(".codex/sessions/tmp/t.jsonl");
  h.File(".codex/archived_sessions/2026/a.jsonl");
  EXPECT_EQ(h.Paths("codex"), (std::vector<std::string>{h.P(".codex/archived_sessions/2026/a.jsonl"),
                                                        h.P(".codex/sessions/tmp/t.jsonl")}));
}

TEST(Discovery, CustomFoldersCoincideWithDefaultsAndFilesAreListedOnce) {
  DiscoveryHome h;
  // A config_path naming a file in upper case gives its folder.
  h.File("wb/sessions/w.jsonl");
  AgentOverrides o;
  o["workbuddy"].ConfigPath = h.P("wb/Settings.JSON");
  EXPECT_EQ(h.Paths("workbuddy", &o), (std::vector<std::string>{h.P("wb/sessions/w.jsonl")}));

  // Antigravity: <home>/.gemini/Config is the .gemini folder itself; each root once.
  h.File(".gemini/antigravity/brain/c1/.system_generated/logs/transcript.jsonl");
  o["antigravity"].ConfigPath = h.P(".gemini/Config");
  EXPECT_EQ(antigravityBrainRoots(h.home(), &o).size(), 3u);
  EXPECT_EQ(h.Paths("antigravity", &o),
            (std::vector<std::string>{h.P(".gemini/antigravity/brain/c1/.system_generated/logs/transcript.jsonl")}));

  // A custom folder inside a default root: the file reachable through both is listed once.
  h.File(".codex/sessions/sessions/inner.jsonl");
  o["codex"].ConfigPath = h.P(".codex/sessions");
  EXPECT_EQ(h.Paths("codex", &o), (std::vector<std::string>{h.P(".codex/sessions/sessions/inner.jsonl")}));
}

TEST(Discovery, AntigravityProbesOneFileAndCursorWalksAgentTranscripts) {
  DiscoveryHome h;
  const std::string brain = ".gemini/antigravity-ide/brain/";
  h.File(brain + "ok/.system_generated/logs/transcript.jsonl");
  h.File(brain + "ok/.system_generated/logs/other.jsonl");
  h.File(brain + "empty/.system_generated/logs/transcript.jsonl", "");
  h.Dir(brain + "dir/.system_generated/logs/transcript.jsonl");
  h.Dir(brain + "missing/.system_generated/logs");
  EXPECT_EQ(h.Paths("antigravity"),
            (std::vector<std::string>{h.P(brain + "ok/.system_generated/logs/transcript.jsonl")}));

  h.File(".cursor/projects/p1/agent-transcripts/a.jsonl");
  h.File(".cursor/projects/p1/agent-transcripts/x/y/b.jsonl");
  h.File(".cursor/projects/p1/other/c.jsonl");
  h.Dir(".cursor/projects/p2");
  h.File(".cursor/projects/file.jsonl");
  EXPECT_EQ(h.Paths("cursor"), (std::vector<std::string>{h.P(".cursor/projects/p1/agent-transcripts/a.jsonl"),
                                                         h.P(".cursor/projects/p1/agent-transcripts/x/y/b.jsonl")}));
  EXPECT_TRUE(h.Paths("Cursor").empty());
  EXPECT_TRUE(h.Paths("gemini").empty());
}

TEST(Discovery, CustomFolderStoredThroughThePolicyIsFound) {
  DiscoveryHome h;
  testutil::TestHomes data;
  h.File("agents/codex/sessions/s.jsonl");
  policy::Policy p;
  policy::UpsertAgentOverride(p, "codex", "", h.P("agents/codex/config.toml.json"), false, "");
  ASSERT_TRUE(policy::Save(data.data_home(), p));
  auto loaded = policy::LoadFrom(data.data_home());
  // The stored text uses Windows separators; it must still name the folder on this host.
  EXPECT_EQ(customAgentConfigDir(&loaded.policy.AgentOverrides, "codex"), h.P("agents/codex"));
  EXPECT_EQ(h.Paths("codex", &loaded.policy.AgentOverrides),
            (std::vector<std::string>{h.P("agents/codex/sessions/s.jsonl")}));
}

// A kept folder listing never hides a change: after each change the walk finds exactly what a
// walk with nothing kept finds, and (where listings are kept) an unchanged home's walk reads no
// folder's names. Listings are kept here once their folder is 50 ms old. With the folders
// watched, the same; and where the system tells of changes an unchanged home's walk opens only
// its root.
class KeptListings : public ::testing::TestWithParam<bool> {};

TEST_P(KeptListings, SeeEveryChange) {
  const bool watched = GetParam();
  setListingSettleForTest(std::chrono::milliseconds(50));
  watchFolderChanges(watched);
  forgetFolderListings();
  DiscoveryHome h;
  h.File(".claude/projects/p/a.jsonl");
  h.File(".claude/projects/p/s1/b.jsonl");
  h.File(".claude/projects/q/c.jsonl");
  h.File(".claude/projects/p/t/subagents/agent-z.jsonl");
  auto walk = [&] {
    std::vector<std::string> out;
    for (const auto& f : discoverTranscriptFileInfosWithOverrides(h.home(), "claude-code", kCutoff, nullptr)) {
      out.push_back(fmt::format("{} {} {}", f.Path, f.Size, UnixNano(f.ModTime)));
    }
    return out;
  };
  // The folders grow old enough to be kept, and a walk keeps them.
  auto settle = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    walk();
    const int64_t read = folderNamesReadForTest();
    const int64_t opened = foldersOpenedForTest();
    walk();
#ifndef _WIN32  // Windows reads every listing whole
    EXPECT_EQ(folderNamesReadForTest(), read) << "an unchanged home's walk reads no names";
#else
    (void)read;
#endif
#ifdef __linux__  // where the system tells of changes
    if (watched) {
      EXPECT_EQ(foldersOpenedForTest() - opened, 1) << "only the root";
    }
#else
    (void)opened;
#endif
  };
  struct change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<change> changes = {
      {"a file grows", [&] { h.File(".claude/projects/p/a.jsonl", "{}\n{}\n"); }},
      {"a file's time moves before the cut-off",
       [&] { ASSERT_TRUE(platform::SetModTime(h.P(".claude/projects/q/c.jsonl"), kCutoff - std::chrono::hours(1))); }},
      {"a file appears", [&] { h.File(".claude/projects/p/d.jsonl"); }},
      {"a file appears in a sub-folder", [&] { h.File(".claude/projects/p/s1/e.jsonl"); }},
      {"a folder appears", [&] { h.File(".claude/projects/r/s2/f.jsonl"); }},
      {"a file appears below folders that hold none", [&] { h.File(".claude/projects/p/t/subagents/k.jsonl"); }},
      {"a folder appears below folders that hold none", [&] { h.File(".claude/projects/p/t/u/v.jsonl"); }},
      {"a folder that held none is replaced", [&] {
         std::filesystem::remove_all(h.P(".claude/projects/p/t/u"));
         h.File(".claude/projects/p/t/u/w.jsonl");
       }},
      {"a file goes", [&] { ASSERT_TRUE(platform::RemoveFile(h.P(".claude/projects/p/d.jsonl"))); }},
      {"a file is renamed",
       [&] { std::filesystem::rename(h.P(".claude/projects/p/s1/e.jsonl"), h.P(".claude/projects/p/s1/g.jsonl")); }},
      {"a file becomes a folder",
       [&] {
         ASSERT_TRUE(platform::RemoveFile(h.P(".claude/projects/p/s1/b.jsonl")));
         h.File(".claude/projects/p/s1/b.jsonl/h.jsonl");
       }},
      {"a folder goes", [&] { std::filesystem::remove_all(h.P(".claude/projects/r")); }},
      {"a file's time is set back to the same second", [&] {
         ASSERT_TRUE(platform::SetModTime(h.P(".claude/projects/p/a.jsonl"), kRecent + std::chrono::milliseconds(3)));
       }},
      {"a folder that held none is renamed and another takes its name", [&] {
         std::filesystem::rename(h.P(".claude/projects/p/t"), h.P(".claude/projects/p/t2"));
         h.File(".claude/projects/p/t/subagents/m.jsonl");
       }},
      {"a project is renamed", [&] {
         std::filesystem::rename(h.P(".claude/projects/p"), h.P(".claude/projects/p3"));
       }},
  };
  for (const auto& c : changes) {
    settle();
    c.apply();
    const auto warm = walk();
    forgetFolderListings();
    EXPECT_EQ(warm, walk()) << c.name;
  }
  watchFolderChanges(false);
  forgetFolderListings();
  setListingSettleForTest(std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(Discovery, KeptListings, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Watched" : "Looked"; });

// A change made right after a walk (its notices read, within the same millisecond) is found by
// the next walk, and a walk that does not watch trusts nothing it was not told of.
TEST(Discovery, WatchedFoldersChangedBetweenWalks) {
  setListingSettleForTest(std::chrono::milliseconds(50));
  watchFolderChanges(true);
  forgetFolderListings();
  DiscoveryHome h;
  h.File(".claude/projects/p/a.jsonl");
  h.File(".claude/projects/p/s/subagents/agent-1.jsonl");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  auto walk = [&] {
    std::vector<std::string> out;
    for (const auto& f : discoverTranscriptFileInfosWithOverrides(h.home(), "claude-code", kCutoff, nullptr)) {
      out.push_back(fmt::format("{} {}", f.Path, f.Size));
    }
    return out;
  };
  walk();
  walk();
  // Each change is made right after a walk (its notices read), in the same millisecond.
  for (int i = 0; i < 20; ++i) {
    walk();
    h.File(".claude/projects/p/a.jsonl", std::string(size_t(10 + i), 'x'));
    h.File(fmt::format(".claude/projects/p/s/subagents/n{}.jsonl", i));
    const auto warm = walk();
    EXPECT_NE(std::find(warm.begin(), warm.end(), fmt::format("{} {}", h.P(".claude/projects/p/a.jsonl"), 10 + i)),
              warm.end())
        << i;
    EXPECT_EQ(warm.size(), size_t(2 + i)) << i;
  }
  // Once the walks stop watching, a folder trusted before is looked at again.
  walk();
  walk();
  watchFolderChanges(false);
  h.File(".claude/projects/p/a.jsonl", "{}\n");
  const auto looked = walk();
  EXPECT_NE(std::find(looked.begin(), looked.end(), fmt::format("{} 3", h.P(".claude/projects/p/a.jsonl"))),
            looked.end());
  forgetFolderListings();
  setListingSettleForTest(std::chrono::seconds(1));
}

// A walk of an unchanged home opens only the folders whose files it looks at: the folders that
// hold only folders or files it never lists (a session's sub-agents) are looked up from the
// folder above them.
TEST(Discovery, UnchangedWalkOpensOnlyFoldersWithFiles) {
  setListingSettleForTest(std::chrono::milliseconds(50));
  forgetFolderListings();
  DiscoveryHome h;
  h.File(".claude/projects/p/a.jsonl");
  h.File(".claude/projects/p/s1/subagents/agent-1.jsonl");
  h.File(".claude/projects/p/s2/subagents/agent-2.jsonl");
  h.File(".claude/projects/q/c.jsonl");
  auto paths = [&] { return h.Paths("claude-code"); };
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  const auto first = paths();
  const int64_t before = foldersOpenedForTest();
  EXPECT_EQ(paths(), first);
  const int64_t opened = foldersOpenedForTest() - before;
#ifndef _WIN32  // Windows reads every listing whole, by its path
  EXPECT_EQ(opened, 3) << "the root, p and q";
#else
  (void)opened;
#endif
  EXPECT_EQ(first, (std::vector<std::string>{h.P(".claude/projects/p/a.jsonl"), h.P(".claude/projects/q/c.jsonl")}));
  setListingSettleForTest(std::chrono::seconds(1));
}

// A project with many session folders has them walked in slices by several tasks: what it
// lists, cold and kept, and a file added deep in one of them, is what a single walk lists.
TEST(Discovery, AProjectOfManySessionFoldersListsAllItsFiles) {
  setListingSettleForTest(std::chrono::milliseconds(50));
  forgetFolderListings();
  DiscoveryHome h;
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i) {
    const std::string s = fmt::format(".claude/projects/big/s{:02}", i);
    h.File(s + "/subagents/agent-1.jsonl");
    want.push_back(h.File(s + ".jsonl"));
    if (i % 20 == 7) want.push_back(h.File(s + "/deep/t.jsonl"));
  }
  want.push_back(h.File(".claude/projects/small/a.jsonl"));
  std::sort(want.begin(), want.end());
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(h.Paths("claude-code"), want);
  EXPECT_EQ(h.Paths("claude-code"), want);
  want.push_back(h.File(".claude/projects/big/s41/subagents/new.jsonl"));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(h.Paths("claude-code"), want);
  setListingSettleForTest(std::chrono::seconds(1));
}

TEST(Discovery, DedupStrings) {
  EXPECT_EQ(dedupStrings({"/a/b/../c", "/a//c/", "/a/./d", "/a/c"}), testutil::Native(std::vector<std::string>{"/a/c", "/a/d"}));
}

TEST(Discovery, SkippedFolderNamesWhateverTheirCase) {
  const std::pair<const char*, bool> cases[] = {
      {"tmp", true},          {"TMP", true},         {"Node_Modules", true}, {"tool-Results", true},
      {".GIT", true},         {"f\u0130le-history", true},  // a capital dotted I lower-cases to "i"
      {"tmpx", false},        {"tm", false},         {"sessions", false},    {"", false},
      {"cach\u00e9", false}, {"subagents", false},
  };
  for (const auto& [name, skipped] : cases) EXPECT_EQ(isSkippableTranscriptWalkDir(name), skipped) << name;
}

}  // namespace
}  // namespace tl::sync
