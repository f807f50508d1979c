#include "relay/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "platform/fs.h"
#include "policy/policy.h"
#include "testutil/fake_reporting.h"
#include "testutil/testutil.h"

namespace tl::relay {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const Time kT0 = *ParseRFC3339("2026-12-01T10:00:00Z");

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    restore_ = i18n::WithLang("en");
    brain_ = homes_.user().Path(".gemini/antigravity/brain");
  }
  void TearDown() override { restore_(); }

  // A file with its modification time `ageMin` minutes before kT0.
  std::string Write(const std::string& path, const std::string& content, int ageMin = 0) {
    std::string p = platform::JoinPath(homes_.user_home(), path);
    EXPECT_TRUE(platform::MkdirAll(platform::DirName(p)));
    EXPECT_TRUE(platform::WriteFile(p, content));
    EXPECT_TRUE(platform::SetModTime(p, kT0 - std::chrono::minutes(ageMin)));
    return p;
  }
  artifactDiscoveryOptions Options(std::vector<std::string> ids, std::vector<sync::LocalSessionItem> sessions = {}) {
    artifactDiscoveryOptions o;
    o.HomeDir = homes_.data_home();
    o.UserHome = homes_.user_home();
    o.SessionIDs = std::move(ids);
    o.Scan = [this, sessions](const sync::ScanOptions& so) -> Result<sync::ScanResult> {
      ++scans_;
      EXPECT_EQ(so.Days, 3650);
      sync::ScanResult r;
      r.Sessions = sessions;
      return r;
    };
    return o;
  }
  static std::vector<std::string> RelPaths(const discoveredArtifactsResult& r) {
    std::vector<std::string> out;
    for (const auto& c : r.Items) out.push_back(c.RelPath);
    return out;
  }
  const LocalArtifactCandidate* Find(const discoveredArtifactsResult& r, const std::string& rel) {
    for (const auto& c : r.Items) {
      if (c.RelPath == rel) return &c;
    }
    return nullptr;
  }

  testutil::TestHomes homes_;
  std::function<void()> restore_;
  std::string brain_;
  int scans_ = 0;
};

TEST_F(DiscoveryTest, SessionFolderByTranscriptAndByBrainFolder) {
  Write(".gemini/antigravity/brain/abc/.system_generated/logs/transcript.jsonl", "{}\n");
  Write(".gemini/antigravity/brain/abc/plan.md", "plan", 1);
  Write(".gemini/antigravity/brain/abc/x/y/z.png", "png", 2);
  Write(".gemini/antigravity/brain/abc/x/y/w/deep.md", "deep", 3);
  Write(".gemini/antigravity/brain/abc/.system_generated/out.md", "sys", 4);
  Write(".gemini/antigravity/brain/abc/.hidden/inside.md", "hidden", 4);
  for (const char* skipped : {"task.md.metadata.json", "plan.md.resolved", "plan.md.resolved.1", ".hidden.md"}) {
    Write(std::string(".gemini/antigravity/brain/abc/") + skipped, "x", 5);
  }
  Write(".gemini/antigravity/brain/abc/empty.md", "", 5);
  Write(".gemini/antigravity/brain/abc/TOKEN.env", "secret", 5);
  std::string big = Write(".gemini/antigravity/brain/abc/big.bin", "", 6);
  ASSERT_TRUE(testutil::SetFileSize(big, 60 << 20));
  ASSERT_TRUE(platform::SetModTime(big, kT0 - std::chrono::minutes(6)));
  // A link in a session folder is not followed.
  std::string key = Write(".ssh/id_rsa", "PRIVATE");
  testutil::MakeSymlinkWherePossible(key, brain_ + "/abc/notes.md");
  // The second session has no transcript locally; its folder is found under the brain folder.
  Write(".gemini/antigravity-cli/brain/s2/result.txt", "r2", 10);
  Write(".gemini/antigravity/brain/x/evil.md", "not this one");

  sync::LocalSessionItem s;
  s.SessionID = "abc";
  s.TranscriptPath = brain_ + "/abc/.system_generated/logs/transcript.jsonl";
  auto r = discoverSessionLocalArtifacts(Context::Background(), Options({" abc ", "s2", "abc", "../x", "a/b"}, {s}));
  EXPECT_THAT(RelPaths(r), ElementsAre("plan.md", "x/y/z.png", "big.bin", "result.txt"));
  const auto* plan = Find(r, "plan.md");
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->Path, testutil::Native(brain_ + "/abc/plan.md"));
  EXPECT_EQ(plan->Source, "session_artifact");
  EXPECT_EQ(plan->SourceLabel, "Session Artifact");
  EXPECT_EQ(plan->MimeType, "text/markdown");
  EXPECT_EQ(plan->ModTime, "2026-12-01T09:59:00Z");
  EXPECT_FALSE(plan->TooLarge);
  EXPECT_TRUE(Find(r, "big.bin")->TooLarge);
  EXPECT_EQ(Find(r, "big.bin")->Size, 60 << 20);
  EXPECT_EQ(r.WorkspacePath, "");
  EXPECT_EQ(scans_, 1);
}

TEST_F(DiscoveryTest, TouchedFilesAgainstWorkspaces) {
  std::string a = homes_.user().Path("A"), b = homes_.user().Path("B");
  Write("B/src/main.go", "package main", 1);
  Write("A/docs/spec.md", "spec", 2);
  Write("B/docs/spec.md", "spec in B", 0);
  Write("A/node_modules/x/readme.md", "nm");
  Write("A/.GIT/config", "git");
  Write("A/.env", "TOKEN=1");
  Write("outside.md", "outside");
  Write("A/empty.md", "");
  std::string key = Write(".ssh/id_rsa", "PRIVATE");
  testutil::MakeSymlinkWherePossible(key, a + "/notes.md");
  // A file outside every local workspace is not offered, by its own path or through a link.
  std::string abs = Write("elsewhere/report.md", "r", 3);
  testutil::MakeSymlinkWherePossible(abs, a + "/plain.md");
  // A link inside the workspace is offered with its real file's type.
  Write("A/docs/real.html", "<html></html>", 5);
  testutil::MakeSymlinkWherePossible(a + "/docs/real.html", a + "/pic.png");
  // The same file is also a session artifact: offered once, as that.
  Write(".gemini/antigravity/brain/s1/shared.md", "shared", 4);

  sync::LocalSessionItem s;
  s.SessionID = "s1";
  s.WorkspacePath = b;
  s.FilesTouched = {"src/main.go", "node_modules/x/readme.md", "B/../A/.GIT/config", brain_ + "/s1/shared.md"};
  // A is a workspace of another local session, so the request may name it.
  sync::LocalSessionItem other;
  other.SessionID = "other";
  other.WorkspacePath = a;
  auto o = Options({"s1"}, {s, other});
  o.WorkspacePath = a + "/";
  o.FilesTouched = {"docs/spec.md", "src/main.go", "A/Node_Modules/x/readme.md", ".git/config", ".env", "notes.md",
                    "../outside.md", "../../outside.md", "empty.md", "missing.md", abs, "plain.md", "pic.png"};
  auto r = discoverSessionLocalArtifacts(Context::Background(), o);
  if (platform::Exists(a + "/pic.png")) {
    EXPECT_THAT(RelPaths(r), ElementsAre("shared.md", "src/main.go", "docs/spec.md", "pic.png"));
    EXPECT_EQ(Find(r, "pic.png")->MimeType, "text/html");
  } else {
    EXPECT_THAT(RelPaths(r), ElementsAre("shared.md", "src/main.go", "docs/spec.md"));
  }
  EXPECT_EQ(Find(r, "docs/spec.md")->Path, testutil::Native(a + "/docs/spec.md"));  // the first workspace holding it
  EXPECT_EQ(Find(r, "src/main.go")->Path, testutil::Native(b + "/src/main.go"));
  EXPECT_EQ(Find(r, "src/main.go")->Source, "touched_file");
  EXPECT_EQ(Find(r, "src/main.go")->SourceLabel, "Modified File");
  EXPECT_EQ(Find(r, "shared.md")->Source, "session_artifact");
  EXPECT_EQ(r.WorkspacePath, a);

  // Named by the request alone, A is no local workspace: nothing of it is offered ("docs/spec.md"
  // resolves in B, the local session's workspace).
  auto named = Options({"s1"}, {s});
  named.WorkspacePath = a;
  named.FilesTouched = {"docs/spec.md", a + "/docs/spec.md"};
  auto refused = discoverSessionLocalArtifacts(Context::Background(), named);
  EXPECT_THAT(RelPaths(refused), ElementsAre("shared.md", "docs/spec.md", "src/main.go"));
  EXPECT_EQ(Find(refused, "docs/spec.md")->Path, testutil::Native(b + "/docs/spec.md"));
  EXPECT_EQ(refused.WorkspacePath, b);
  // A project rule makes it one.
  ASSERT_TRUE(policy::UpdatePolicy(homes_.data_home(), [&](policy::Policy& p) {
    policy::UpsertProjectRule(p, a, "", "", policy::RuleAllow, "");
  }));
  auto ruled = discoverSessionLocalArtifacts(Context::Background(), named);
  EXPECT_EQ(Find(ruled, "docs/spec.md")->Path, testutil::Native(a + "/docs/spec.md"));
  EXPECT_EQ(ruled.WorkspacePath, a);
}

TEST_F(DiscoveryTest, NewestHundredAndTheServerAskedOnceWhenNothingIsKnown) {
  for (int i = 0; i < 150; ++i) Write(".gemini/antigravity/brain/s1/f" + std::to_string(1000 + i) + ".md", "x", i);
  auto r = discoverSessionLocalArtifacts(Context::Background(), Options({"s1"}));
  ASSERT_EQ(r.Items.size(), 100u);
  EXPECT_EQ(r.Items.front().Name, "f1000.md");
  EXPECT_EQ(r.Items.back().Name, "f1099.md");

  testutil::FakeServer fs;
  std::string ws = homes_.user().Path("ws");
  Write("ws/docs/from-server.md", "s");
  std::string secret = Write("etc/passwd", "root:x:0:0");
  json::Value detail = json::Value::object();
  detail["session"] = json::Value{{"session_id", "s9"}, {"workspace_path", ws}};
  detail["events"] = json::Value::array();
  detail["files_touched"] = json::Value::array({json::Value{{"path", "docs/from-server.md"}, {"touch_count", 1}},
                                                json::Value{{"path", secret}, {"touch_count", 1}}});
  fs.Script("GET", "/api/v1/sessions/s9", {testutil::FakeServer::JSONReply(200, detail)});
  config::Config cfg;
  cfg.ServerURL = fs.URL();
  remote::Client client = remote::NewClient(cfg);
  // The server's folder is no workspace of this machine: neither it nor its files are taken.
  auto o = Options({"s9", "s10"});
  o.Client = &client;
  auto outside = discoverSessionLocalArtifacts(Context::Background(), o);
  EXPECT_TRUE(outside.Items.empty()) << RelPaths(outside).size();
  EXPECT_EQ(outside.WorkspacePath, "");
  // Once a local session works there, the server's names resolve in it (its outside file still not).
  sync::LocalSessionItem local;
  local.SessionID = "s-local";
  local.WorkspacePath = ws;
  o = Options({"s9", "s10"}, {local});
  o.Client = &client;
  fs.ClearRequests();
  auto got = discoverSessionLocalArtifacts(Context::Background(), o);
  EXPECT_THAT(RelPaths(got), ElementsAre("docs/from-server.md"));
  EXPECT_EQ(got.WorkspacePath, ws);
  EXPECT_EQ(fs.Requests().size(), 1u);
  // Something known locally: the server is not asked.
  fs.ClearRequests();
  o.FilesTouched = {"x.md"};
  (void)discoverSessionLocalArtifacts(Context::Background(), o);
  EXPECT_EQ(fs.Requests().size(), 0u);
}

TEST_F(DiscoveryTest, BrainRootsFromTheAgentOverride) {
  std::string custom = homes_.user().Path("ag");
  ASSERT_TRUE(platform::MkdirAll(custom + "/brain"));
  ASSERT_TRUE(platform::MkdirAll(custom + "/antigravity-ide/brain"));
  ASSERT_TRUE(platform::MkdirAll(brain_));
  policy::Policy p;
  p.AgentOverrides["antigravity"].ConfigPath = custom + "/config/settings.JSON";
  ASSERT_TRUE(policy::Save(homes_.data_home(), p));
  EXPECT_THAT(resolveAntigravityBrainRoots(homes_.data_home(), homes_.user_home()),
              ElementsAre(testutil::Native(custom + "/brain"), testutil::Native(custom + "/antigravity-ide/brain"), custom,
                          brain_));
  p.AgentOverrides["antigravity"].ConfigPath = custom + "/Brain";
  ASSERT_TRUE(platform::MkdirAll(custom + "/Brain"));
  ASSERT_TRUE(policy::Save(homes_.data_home(), p));
  EXPECT_THAT(resolveAntigravityBrainRoots(homes_.data_home(), ""), ElementsAre(testutil::Native(custom + "/Brain")));
}

TEST(DiscoveryRules, NamesAndSegments) {
  EXPECT_FALSE(isValidSessionDirID("../x"));
  EXPECT_FALSE(isValidSessionDirID("a/b"));
  EXPECT_FALSE(isValidSessionDirID("a\\b"));
  EXPECT_FALSE(isValidSessionDirID(" .. "));
  EXPECT_FALSE(isValidSessionDirID("a..b"));
  EXPECT_TRUE(isValidSessionDirID(" 5f1c-9 "));
  EXPECT_TRUE(hasNoisePathSegment("src\\.Git\\x"));
  EXPECT_TRUE(hasNoisePathSegment(" "));
  EXPECT_FALSE(hasNoisePathSegment("src/.github/x.yml"));
  EXPECT_TRUE(shouldSkipBrainArtifactName("Task.MD.Metadata.json"));
  EXPECT_FALSE(shouldSkipBrainArtifactName("resolved.md"));
}

}  // namespace
}  // namespace tl::relay
