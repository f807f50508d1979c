#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "policy/policy.h"
#include "testutil/testutil.h"

namespace tl::policy {
namespace {

using namespace std::chrono_literals;

class PolicyFileTest : public ::testing::Test {
 protected:
  std::string Home() const { return homes_.data_home(); }
  std::string File() const { return platform::JoinPath(Home(), "policy.json"); }
  void WriteFile(const std::string& content) { homes_.data().Write("policy.json", content); }
  std::string ReadFile() const {
    auto data = platform::ReadFile(File());
    return data ? *data : std::string("<missing>");
  }

  testutil::TestHomes homes_;
};

TEST_F(PolicyFileTest, LoadTellsMissingFromBroken) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool want_error;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, false},
      {"empty file", "", false},
      {"blank file", " \n\t ", false},
      {"bad JSON", "{\"upload_mode\":", true},
      {"not an object", "[1,2]", true},
      {"member of the wrong kind", R"({"frontend_enabled":"yes","upload_mode":"manual"})", true},
      {"rule of the wrong kind", R"({"project_rules":[{"path":3}]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveFile(File());
    if (c.content) WriteFile(*c.content);
    LoadResult r = LoadFrom(Home());
    EXPECT_EQ(r.error.has_value(), c.want_error);
    EXPECT_EQ(r.exists, c.content.has_value());
    // Whatever went wrong, the record is the defaults, never a half-decoded file.
    EXPECT_EQ(r.policy, Policy{});
  }
}

TEST_F(PolicyFileTest, UnreadableFileIsAnError) {
  ASSERT_TRUE(platform::MkdirAll(File()));  // a folder where the file should be
  LoadResult r = LoadFrom(Home());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.exists);
  EXPECT_EQ(r.policy, Policy{});
}

TEST_F(PolicyFileTest, LoadFillsDefaultsForAbsentMembers) {
  WriteFile(R"({"upload_mode":""})");
  LoadResult r = LoadFrom(Home());
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.policy.UploadMode, "auto");
  EXPECT_FALSE(r.policy.FrontendEnabled);
  EXPECT_TRUE(r.policy.DefaultAllowProjectBox);
  EXPECT_TRUE(r.policy.NotificationsEnabled);

  WriteFile(R"({"notifications_enabled":false,"upload_mode":"ask","unknown":{"x":1},"paused_until":null})");
  r = LoadFrom(Home());
  ASSERT_FALSE(r.error);
  EXPECT_FALSE(r.policy.NotificationsEnabled);
  EXPECT_TRUE(r.policy.DefaultAllowProjectBox);
  EXPECT_EQ(r.policy.UploadMode, "ask");
}

TEST_F(PolicyFileTest, SaveWritesTheFileForm) {
  Policy p;
  p.FrontendEnabled = true;
  p.UploadMode = "";
  p.OnboardingCompleted = true;
  p.CustomRedactTerms = {"acme"};
  p.ProjectRules = {{" c:/Work/./app/ ", "general:x", "App", "deny", ""}};
  p.SessionDecisions["z:2"] = {"z:2", "z", "2", "", "", "allow", false, ""};
  p.SessionDecisions["a:1"] = {"a:1", "a", "1", "", "", "deny", true, "2024-01-02T03:04:05Z"};
  Policy before = p;
  ASSERT_TRUE(Save(Home(), p));
  EXPECT_EQ(p, before) << "Save must leave the caller's record alone";

  EXPECT_EQ(ReadFile(), R"({
  "frontend_enabled": true,
  "upload_mode": "auto",
  "default_allow_project_box": true,
  "notifications_enabled": true,
  "auto_start": false,
  "onboarding_completed": true,
  "custom_redact_terms": [
    "acme"
  ],
  "project_rules": [
    {
      "path": "c:\\Work\\app",
      "project_name": "App",
      "decision": "deny"
    }
  ],
  "session_decisions": {
    "a:1": {
      "session_key": "a:1",
      "agent_type": "a",
      "session_id": "1",
      "decision": "deny",
      "deleted_remote": true,
      "updated_at": "2024-01-02T03:04:05Z"
    },
    "z:2": {
      "session_key": "z:2",
      "agent_type": "z",
      "session_id": "2",
      "decision": "allow"
    }
  }
}
)");
  TL_EXPECT_MODE(File(), 0600);
  EXPECT_FALSE(platform::Exists(File() + ".tmp"));

  // And back: the loaded record is what was written.
  LoadResult r = LoadFrom(Home());
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.policy.ProjectRules.at(0).Path, "c:\\Work\\app");
  EXPECT_EQ(r.policy.ProjectRules.at(0).ProjectKey, "");
  EXPECT_EQ(r.policy.SessionDecisions, p.SessionDecisions);
}

TEST_F(PolicyFileTest, SaveOfDefaultsLeavesEmptyMembersOut) {
  ASSERT_TRUE(Save(Home(), Policy{}));
  EXPECT_EQ(ReadFile(), R"({
  "frontend_enabled": false,
  "upload_mode": "auto",
  "default_allow_project_box": true,
  "notifications_enabled": true,
  "auto_start": false
}
)");
}

TEST_F(PolicyFileTest, LoadClearsTemporaryKeyOfPathRule) {
  WriteFile(R"({"project_rules":[{"path":"C:\\w","project_key":"General:abc","decision":"allow"},
                                 {"path":"","project_key":"general","decision":"deny"}]})");
  LoadResult r = LoadFrom(Home());
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.sanitized);
  ASSERT_EQ(r.policy.ProjectRules.size(), 2u);
  EXPECT_EQ(r.policy.ProjectRules[0].ProjectKey, "");
  EXPECT_EQ(r.policy.ProjectRules[1].ProjectKey, "general") << "a path-less rule keeps its key";
}

TEST_F(PolicyFileTest, SanitizeAndSaveRewritesOnlyWhenSomethingChanged) {
  WriteFile(R"({"disabled_agents":["Codex","codex"," "],
               "agent_overrides":{" Cursor ":{"config_path":"C:/Users/bob/.cursor/"},"codex":{}}})");
  auto saved = SanitizeAndSave(Home());
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(*saved);
  LoadResult r = LoadFrom(Home());
  ASSERT_FALSE(r.error);
  EXPECT_FALSE(r.sanitized);
  EXPECT_EQ(r.policy.DisabledAgents, std::vector<std::string>{"codex"});
  ASSERT_EQ(r.policy.AgentOverrides.size(), 1u);
  EXPECT_EQ(r.policy.AgentOverrides.at("cursor").ConfigPath, "C:\\Users\\bob\\.cursor");

  std::string before = ReadFile();
  saved = SanitizeAndSave(Home());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);
  EXPECT_EQ(ReadFile(), before);

  WriteFile("{oops");
  EXPECT_FALSE(SanitizeAndSave(Home()));
  EXPECT_EQ(ReadFile(), "{oops");
}

TEST_F(PolicyFileTest, EnsureFrontendInitialized) {
  // First start: no file.
  auto p = EnsureFrontendInitialized(Home());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->FrontendEnabled);
  EXPECT_EQ(p->UploadMode, "auto");
  EXPECT_TRUE(p->AutoStart);
  EXPECT_TRUE(LoadFrom(Home()).policy.FrontendEnabled);

  // Front end off again, with launch at login already configured (off) and mode manual.
  WriteFile(R"({"frontend_enabled":false,"upload_mode":"manual","auto_start":false,"auto_start_configured":true,
               "notifications_enabled":false})");
  p = EnsureFrontendInitialized(Home());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->FrontendEnabled);
  EXPECT_EQ(p->UploadMode, "auto");
  EXPECT_FALSE(p->AutoStart);
  EXPECT_TRUE(p->NotificationsEnabled);

  // Already on: returned as it is and not rewritten.
  WriteFile(R"({"frontend_enabled":true,"upload_mode":"ask","extra":1})");
  p = EnsureFrontendInitialized(Home());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->UploadMode, "ask");
  EXPECT_EQ(ReadFile(), R"({"frontend_enabled":true,"upload_mode":"ask","extra":1})");

  // Broken: fails and leaves the file for the user.
  WriteFile("not json");
  EXPECT_FALSE(EnsureFrontendInitialized(Home()));
  EXPECT_EQ(ReadFile(), "not json");
}

TEST_F(PolicyFileTest, UpdatePolicyReloadsInsideTheLock) {
  ASSERT_TRUE(Save(Home(), Policy{}));
  auto r = UpdatePolicy(Home(), [](Policy& p) { p.UploadMode = "ask"; });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->UploadMode, "ask");
  EXPECT_EQ(LoadFrom(Home()).policy.UploadMode, "ask");
  EXPECT_FALSE(platform::Exists(File() + ".lock"));

  auto kept = UpdatePolicyIf(Home(), [](Policy& p) {
    p.UploadMode = "manual";
    return false;
  });
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->saved);
  EXPECT_EQ(LoadFrom(Home()).policy.UploadMode, "ask");
}

TEST_F(PolicyFileTest, UpdatePolicyRefusesToOverwriteABrokenFile) {
  WriteFile("{broken");
  bool called = false;
  auto r = UpdatePolicy(Home(), [&](Policy&) { called = true; });
  EXPECT_FALSE(r);
  EXPECT_FALSE(called);
  EXPECT_EQ(ReadFile(), "{broken");
  EXPECT_FALSE(platform::Exists(File() + ".lock"));
}

TEST_F(PolicyFileTest, ConcurrentWritersKeepEveryChange) {
  constexpr int kWriters = 6;
  constexpr int kEach = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::string key = "proj-" + std::to_string(w) + "-" + std::to_string(i);
        auto r = UpdatePolicy(Home(), [&](Policy& p) { UpsertProjectRule(p, "", key, "", "allow", ""); });
        if (!r) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  LoadResult r = LoadFrom(Home());
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.policy.ProjectRules.size(), size_t(kWriters * kEach));
  EXPECT_FALSE(platform::Exists(File() + ".lock"));
}

TEST_F(PolicyFileTest, StaleLockIsTakenOver) {
  const std::string lock = File() + ".lock";
  homes_.data().Write("policy.json.lock", "someone-who-died");
  ASSERT_TRUE(platform::SetModTime(lock, Now() - 30s));
  auto r = UpdatePolicy(Home(), [](Policy& p) { p.UploadMode = "manual"; });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(LoadFrom(Home()).policy.UploadMode, "manual");
  EXPECT_FALSE(platform::Exists(lock));
  // Nothing of the takeover is left beside the policy.
  auto entries = platform::ReadDir(Home());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_EQ(e.name, "policy.json");
}

TEST_F(PolicyFileTest, FreshLockMakesWritersWait) {
  const std::string lock = File() + ".lock";
  ASSERT_TRUE(Save(Home(), Policy{}));
  homes_.data().Write("policy.json.lock", "another-writer");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    (void)UpdatePolicy(Home(), [](Policy& p) { p.UploadMode = "ask"; });
    done = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(LoadFrom(Home()).policy.UploadMode, "auto");
  ASSERT_TRUE(platform::RemoveFile(lock));  // the other writer finishes
  writer.join();
  EXPECT_EQ(LoadFrom(Home()).policy.UploadMode, "ask");
}

TEST_F(PolicyFileTest, PathsUseTheTrimmedCleanedHome) {
  auto path = PolicyPath("  " + Home() + "/./  ");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, File());
  auto pending = PendingDir("");  // the default data home: KESTREL_METRIC_HOME of the test
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, platform::JoinPath(Home(), "pending"));
}

}  // namespace
}  // namespace tl::policy
