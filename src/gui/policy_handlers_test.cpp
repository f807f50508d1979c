#include <thread>

#include "gui/auth_test_support.h"

namespace tl::gui {
namespace {

using testing::AuthTest;
using testing::BodyJSON;

class PolicyEndpointsTest : public AuthTest {
 protected:
  policy::Policy Stored() { return policy::LoadFrom(Home()).policy; }
  void Store(const std::function<void(policy::Policy&)>& change) {
    ASSERT_TRUE(policy::UpdatePolicy(Home(), change));
  }
  int StateChanges() {
    const std::string data = stream_->Data();
    int n = 0;
    for (size_t at = data.find("event: state_changed"); at != std::string::npos;
         at = data.find("event: state_changed", at + 1)) {
      ++n;
    }
    return n;
  }
};

TEST(CleanTermsTest, TrimsDropsBlanksAndRepeatsKeepsOrder) {
  EXPECT_EQ(cleanTerms({" acme ", "", "  ", "Secret", "acme", "secret", "Secret "}),
            (std::vector<std::string>{"acme", "Secret", "secret"}));
  EXPECT_TRUE(cleanTerms({}).empty());
}

TEST_F(PolicyEndpointsTest, MergeChangesOnlyWhatTheBodyNames) {
  Store([](policy::Policy& p) {
    p.FrontendEnabled = false;
    p.NotificationsEnabled = true;
    p.DefaultAllowProjectBox = false;
    p.OnboardingCompleted = true;
    p.CustomRedactTerms = {"keep"};
    p.DisabledAgents = {"cursor"};
    p.AgentOverrides["codex"] = policy::AgentOverride{"/opt/codex", "", false, ""};
    p.AutoStart = true;
  });
  Reply r = Call("PUT", "/api/local/policy", R"({"upload_mode":"manual"})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(BodyJSON(r)["ok"], true);
  EXPECT_EQ(BodyJSON(r)["policy"]["upload_mode"], "manual");
  policy::Policy p = Stored();
  EXPECT_EQ(p.UploadMode, "manual");
  EXPECT_TRUE(p.FrontendEnabled);
  EXPECT_FALSE(p.DefaultAllowProjectBox);

  struct Case {
    std::string body;
    std::function<void(const policy::Policy&)> check;
  } cases[] = {
      {"{}", [](const policy::Policy& q) {
         EXPECT_TRUE(q.NotificationsEnabled);
         EXPECT_FALSE(q.DefaultAllowProjectBox);
       }},
      {"", [](const policy::Policy& q) { EXPECT_TRUE(q.FrontendEnabled); }},
      {R"({"notifications_enabled":false,"default_allow_project_box":true})", [](const policy::Policy& q) {
         EXPECT_FALSE(q.NotificationsEnabled);
         EXPECT_TRUE(q.DefaultAllowProjectBox);
       }},
      {R"({"custom_redact_terms":[" acme ","","acme","Beta"]})",
       [](const policy::Policy& q) { EXPECT_EQ(q.CustomRedactTerms, (std::vector<std::string>{"acme", "Beta"})); }},
      {R"({"custom_redact_terms":null,"upload_mode":null})", [](const policy::Policy& q) {
         EXPECT_EQ(q.CustomRedactTerms, (std::vector<std::string>{"acme", "Beta"}));
         EXPECT_EQ(q.UploadMode, "manual");
       }},
      {R"({"onboarding_completed":false})", [](const policy::Policy& q) { EXPECT_TRUE(q.OnboardingCompleted); }},
      {R"({"agent_overrides":{},"disabled_agents":[],"auto_start":false,"frontend_enabled":false})",
       [](const policy::Policy& q) {
         EXPECT_EQ(q.DisabledAgents, (std::vector<std::string>{"cursor"}));
         EXPECT_EQ(q.AgentOverrides.count("codex"), 1u);
         EXPECT_TRUE(q.AutoStart);
         EXPECT_TRUE(q.FrontendEnabled);
       }},
      {R"({"project_rules":[{"path":"/w/a","decision":"deny"}],"paused_until":"2030-01-01T00:00:00Z"})",
       [](const policy::Policy& q) {
         ASSERT_EQ(q.ProjectRules.size(), 1u);
         EXPECT_EQ(q.PausedUntil, "2030-01-01T00:00:00Z");
       }},
      {R"({"paused_until":""})", [](const policy::Policy& q) { EXPECT_EQ(q.PausedUntil, "2030-01-01T00:00:00Z"); }},
      {R"({"custom_redact_terms":[]})", [](const policy::Policy& q) { EXPECT_TRUE(q.CustomRedactTerms.empty()); }},
  };
  for (const auto& c : cases) {
    Reply rr = Call("POST", "/api/local/policy", c.body);
    ASSERT_EQ(rr.Status, 200) << c.body << ": " << rr.Body;
    SCOPED_TRACE(c.body);
    c.check(Stored());
  }
}

TEST_F(PolicyEndpointsTest, RefusalsStoreNothing) {
  const std::string before = policy::ToJSON(Stored()).dump();
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"PUT", "/api/local/policy", R"({"upload_mode":"Manual"})", 400, "invalid upload_mode"},
      {"PUT", "/api/local/policy", R"({"upload_mode":3})", 400, "invalid JSON body"},
      {"PUT", "/api/local/policy", "{nope", 400, "invalid JSON body"},
      {"DELETE", "/api/local/policy", "", 405, "method not allowed"},
      {"POST", "/api/local/policy/pause", R"({"minutes":1.5})", 400, "invalid JSON body"},
      {"POST", "/api/local/policy/pause", R"({"minutes":18446744073709551615})", 400, "invalid JSON body"},
      {"GET", "/api/local/policy/pause", "", 405, "method not allowed"},
      {"POST", "/api/local/policy/project-rule", R"({"decision":"deny"})", 400, "path or project_key is required"},
      {"POST", "/api/local/policy/project-rule", R"({"path":"/w","decision":" deny"})", 400,
       "decision must be allow, ask, or deny"},
      {"DELETE", "/api/local/policy/project-rule", "", 400, "path or project_key is required"},
      {"PUT", "/api/local/policy/project-rule", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    Reply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(BodyJSON(r)["error"], c.error) << c.body;
  }
  EXPECT_EQ(policy::ToJSON(Stored()).dump(), before);
  EXPECT_EQ(StateChanges(), 0);
}

TEST_F(PolicyEndpointsTest, PauseForBoundedMinutesAndResume) {
  struct Case {
    std::string body;
    std::string until;
  } cases[] = {
      {R"({"minutes":0})", "2026-03-01T10:00:00Z"},
      {R"({"minutes":-5})", "2026-03-01T10:00:00Z"},
      {"", "2026-03-01T10:00:00Z"},
      {R"({"minutes":15})", "2026-03-01T09:15:00Z"},
      {R"({"minutes":1000000000000})", "2027-03-01T09:00:00Z"},  // at most a year
      {R"({"minutes":9223372036854775807})", "2027-03-01T09:00:00Z"},
  };
  for (const auto& c : cases) {
    Store([](policy::Policy& p) { p.FrontendEnabled = false; });
    Reply r = Call("POST", "/api/local/policy/pause", c.body);
    ASSERT_EQ(r.Status, 200) << c.body << ": " << r.Body;
    EXPECT_EQ(Stored().PausedUntil, c.until) << c.body;
    EXPECT_TRUE(Stored().FrontendEnabled);
    EXPECT_EQ(BodyJSON(r)["policy"]["paused_until"], c.until);
  }
  EXPECT_TRUE(policy::IsPaused(clock_.Now(), Stored()));
  Reply r = Call("POST", "/api/local/policy/resume", "ignored, not JSON");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_TRUE(Stored().PausedUntil.empty());
  // Resume of a policy that is not paused still saves and answers.
  r = Call("POST", "/api/local/policy/resume");
  EXPECT_EQ(BodyJSON(r)["ok"], true);
  EXPECT_TRUE(stream_->WaitFor("event: state_changed", 8));
}

TEST_F(PolicyEndpointsTest, ProjectRulesAddChangeAndRemove) {
  Reply r = Call("POST", "/api/local/policy/project-rule",
                 R"({"path":"/work/app","project_key":"github.com/acme/app","project_name":"app","decision":"ask"})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  ASSERT_EQ(Stored().ProjectRules.size(), 1u);
  EXPECT_EQ(Stored().ProjectRules[0].Decision, "ask");
  EXPECT_EQ(Stored().ProjectRules[0].UpdatedAt, "2026-03-01T09:00:00Z");
  ASSERT_EQ(Call("POST", "/api/local/policy/project-rule", R"({"path":"/work/app","decision":"deny"})").Status, 200);
  ASSERT_EQ(Call("POST", "/api/local/policy/project-rule", R"({"project_key":"general","decision":"allow"})").Status,
            200);
  ASSERT_EQ(Stored().ProjectRules.size(), 2u);
  EXPECT_EQ(Stored().ProjectRules[0].Decision, "deny");

  // By the query's project key: the path-less rule goes.
  r = Call("DELETE", "/api/local/policy/project-rule?project_key=general");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(BodyJSON(r)["removed"], true);
  ASSERT_EQ(Stored().ProjectRules.size(), 1u);
  EXPECT_EQ(Stored().ProjectRules[0].Path, "\\work\\app");  // rule paths follow Windows rules
  // An unknown path: nothing removed, still saved and announced.
  const int before = StateChanges();
  r = Call("DELETE", "/api/local/policy/project-rule", R"({"path":"/elsewhere"})");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(BodyJSON(r)["removed"], false);
  EXPECT_TRUE(stream_->WaitFor("event: state_changed", before + 1));
  // The body's key is tried after a path that matched nothing.
  ASSERT_EQ(Call("POST", "/api/local/policy/project-rule", R"({"project_key":"k2","decision":"deny"})").Status, 200);
  r = Call("DELETE", "/api/local/policy/project-rule", R"({"path":"/nowhere","project_key":"k2"})");
  EXPECT_EQ(BodyJSON(r)["removed"], true);
  r = Call("DELETE", "/api/local/policy/project-rule", R"({"path":"/WORK/app/"})");
  EXPECT_EQ(BodyJSON(r)["removed"], true);
  EXPECT_TRUE(Stored().ProjectRules.empty());
}

TEST_F(PolicyEndpointsTest, ConcurrentWritersKeepEachOthersChanges) {
  // Each request reloads the file under the policy lock and applies only its own change.
  constexpr int kWriters = 12;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([this, i] {
      Call("POST", "/api/local/policy/project-rule",
           fmt::format(R"({{"path":"/work/p{}","decision":"allow"}})", i));
    });
  }
  threads.emplace_back([this] { Call("PUT", "/api/local/policy", R"({"custom_redact_terms":["acme"]})"); });
  threads.emplace_back([this] { Call("POST", "/api/local/policy/pause", R"({"minutes":5})"); });
  for (auto& t : threads) t.join();
  policy::Policy p = Stored();
  EXPECT_EQ(p.ProjectRules.size(), static_cast<size_t>(kWriters));
  EXPECT_EQ(p.CustomRedactTerms, (std::vector<std::string>{"acme"}));
  EXPECT_EQ(p.PausedUntil, "2026-03-01T09:05:00Z");
}

TEST_F(PolicyEndpointsTest, BrokenPolicyFileIsNotOverwritten) {
  fx_->homes.data().Write("policy.json", "{broken");
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/local/policy"},
           {"PUT", "/api/local/policy"},
           {"POST", "/api/local/policy/pause"},
           {"POST", "/api/local/policy/resume"},
           {"DELETE", "/api/local/policy/project-rule?path=/x"}}) {
    EXPECT_EQ(Call(method, path).Status, 500) << method << " " << path;
  }
  EXPECT_EQ(*platform::ReadFile(fx_->homes.data().Path("policy.json")), "{broken");
}

}  // namespace
}  // namespace tl::gui
