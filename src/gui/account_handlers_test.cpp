#include "gui/auth_test_support.h"
#include "base/strings.h"
#include "installer/installer.h"
#include "installer/stable_binary.h"

namespace tl::gui {
namespace {

using testing::AuthTest;
using testing::BodyJSON;
using testutil::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;

class AccountTest : public AuthTest {
 protected:
  AccountTest() {
    remote_.Script("GET", "/api/health", {FakeServer::JSONReply(200, json::Value{{"status", "ok"}, {"version", "1.4.0"}})});
  }
  // A signed-in account on the fake server.
  void SignedIn(const std::string& key = "k-stored") {
    config::Config c;
    c.ServerURL = remote_.URL();
    c.APIKey = key;
    c.Org = "acme";
    c.InitialSyncAt = "2026-02-01T00:00:00Z";
    c.Language = "en";
    c.Employee_ = {"e-1", "Ann", "ann@acme.example", "R&D", "acme"};
    ASSERT_TRUE(config::Save(Home(), c));
  }
  Reply Settings(const json::Value& body) { return Call("POST", "/api/local/auth/config", json::Marshal(body)); }
};

TEST_F(AccountTest, AddressChangesAndTheAccount) {
  struct Case {
    const char* name;
    json::Value body;
    bool changed;
    std::string wantURL;
    std::string wantKey, wantOrg, wantEmployeeID, wantSyncAt;
  };
  FakeServer other;
  other.Script("GET", "/api/health", {FakeServer::JSONReply(200, json::Value{{"status", "ok"}})});
  const std::string sync = "2026-02-01T00:00:00Z";
  std::vector<Case> cases = {
      {"same address with a slash", {{"server_url", remote_.URL() + "/"}}, false, remote_.URL(), "k-stored", "acme",
       "e-1", sync},
      {"absent address", {{"org", nullptr}}, false, remote_.URL(), "k-stored", "acme", "e-1", sync},
      {"new address without a key", {{"server_url", other.URL()}, {"api_key", "  "}}, true, other.URL(), "", "", "",
       ""},
      {"new address with a key", {{"server_url", other.URL()}, {"api_key", " k-new "}}, true, other.URL(), "k-new",
       "acme", "e-1", sync},
      {"reset wins over an address", {{"server_url", other.URL()}, {"reset_default", true}}, true,
       config::DefaultServerURL(), "", "", "", ""},
      {"present blank org empties it", {{"org", " "}}, false, remote_.URL(), "k-stored", "", "e-1", sync},
      {"org and identity replaced", {{"org", " beta "}, {"employee", {{"id", " e-9 "}, {"name", ""}, {"org", "x"}}}},
       false, remote_.URL(), "k-stored", "beta", "e-9", sync},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedIn();
    Reply r = Settings(c.body);
    ASSERT_EQ(r.Status, 200) << r.Body;
    json::Value v = BodyJSON(r);
    EXPECT_EQ(v["ok"], true);
    EXPECT_EQ(v["server_changed"], c.changed);
    EXPECT_EQ(v["config"]["server_url"], c.wantURL);
    EXPECT_FALSE(v["config"].contains("api_key"));
    EXPECT_THAT(r.Body, Not(HasSubstr("k-stored")));
    EXPECT_THAT(r.Body, Not(HasSubstr("k-new")));
    const config::Config f = FileConfig();
    EXPECT_EQ(f.ServerURL, c.wantURL);
    EXPECT_EQ(f.APIKey, c.wantKey);
    EXPECT_EQ(f.Org, c.wantOrg);
    EXPECT_EQ(f.Employee_.ID, c.wantEmployeeID);
    EXPECT_EQ(f.InitialSyncAt, c.wantSyncAt);
    EXPECT_EQ(f.Language, "en");
    if (std::string(c.name) == "org and identity replaced") {
      EXPECT_EQ(f.Employee_.Name, "Ann");  // blank given values keep the stored ones
      EXPECT_EQ(f.Employee_.Org, "acme");  // the given employee's org is not used
    }
  }
}

TEST_F(AccountTest, RefusedAddresses) {
  SignedIn();
  const std::string before = ConfigText();
  struct Case {
    std::string body;
    std::string error;
  };
  std::vector<Case> cases = {
      {R"({"server_url":"  "})", "Please enter a remote server URL."},
      {R"({"server_url":"example.com"})",
       "Invalid server URL. Please start with http:// or https:// (e.g. http://192.168.1.10:8787)."},
      {R"({"server_url":"http://exa mple.com"})",
       "Invalid server URL. Please start with http:// or https:// (e.g. http://192.168.1.10:8787)."},
      {R"({"server_url":"http://"})",
       "Invalid server URL. Please start with http:// or https:// (e.g. http://192.168.1.10:8787)."},
      {R"({"server_url":5})", "invalid JSON body"},
      {R"({"employee":"ann"})", "invalid JSON body"},
      {"[1]", "invalid JSON body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Call("POST", "/api/local/auth/config", c.body);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(BodyJSON(r)["error"], c.error);
  }
  auto zh = i18n::WithLang("zh-CN");
  EXPECT_EQ(CallJSON("POST", "/api/local/auth/config", R"({"server_url":""})")["error"], "请输入远端服务地址");
  zh();
  EXPECT_EQ(ConfigText(), before);
  EXPECT_EQ(Call("GET", "/api/local/auth/config").Status, 405);
  EXPECT_EQ(Call("GET", "/api/local/auth/logout").Status, 405);
}

TEST_F(AccountTest, HealthAndSignInChecksOfTheSavedServer) {
  struct Case {
    const char* name;
    testutil::Reply health;
    bool reachable;
    std::string version, error;
  };
  std::vector<Case> cases = {
      {"ok in any case", FakeServer::JSONReply(200, json::Value{{"status", " OK "}, {"version", " 2.1.0 "}}), true,
       "2.1.0", ""},
      {"not ready", FakeServer::JSONReply(200, json::Value{{"status", "starting"}, {"version", "2.0"}}), false, "2.0",
       "server health check not ready"},
      {"refused", FakeServer::Refusal(503, FakeServer::ErrorShape::ErrorMember, "down"), false, "",
       "remote API error (503): down"},
  };
  json::Value user = json::Value{{"id", 1}, {"username", "ann"}, {"display_name", "Ann"}, {"role", "m"},
                                 {"enterprise_id", "e"}};
  remote_.ServeIdentity("k-stored", user);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_.Script("GET", "/api/health", {c.health});
    SignedIn();
    const size_t meBefore = remote_.RequestsTo("GET", "/api/auth/me").size();
    json::Value v = BodyJSON(Settings(json::Value::object()));
    EXPECT_EQ(v["server_reachable"], c.reachable);
    EXPECT_EQ(v["server_version"], c.version);
    EXPECT_EQ(v["health_error"], c.error);
    // The sign-in check is forced: the cache never answers it.
    EXPECT_EQ(remote_.RequestsTo("GET", "/api/auth/me").size(), meBefore + 1);
    EXPECT_EQ(v["connected"], true);
    EXPECT_EQ(v["auth_error"], "");
  }
  EXPECT_TRUE(stream_->WaitFor("event: state_changed\n"));
}

TEST_F(AccountTest, AServerChangeRechecksTheHooks) {
  // Claude Code connected to an executable that has gone since: the re-check repairs it.
  InstallFixtureAgent();
  const std::string gone = fx_->homes.user().Write("old/trace-loom", "#!/bin/sh\n");
  (void)platform::Chmod(gone, 0755);
  installer::InstallerOptions o;
  o.HomeDir = UserHome();
  o.Targets = {"claude-code"};
  o.BinaryPath = gone;
  ASSERT_FALSE(installer::Install(o).Err);
  ASSERT_TRUE(platform::RemoveFile(gone));
  const std::string stable = installer::StableBinaryPath(UserHome(), Home());

  // The hook lines name the binary with "/" separators on Windows too.
  const auto inLine = [](const std::string& p) { return str::ReplaceAll(p, "\\", "/"); };
  SignedIn();
  ASSERT_EQ(Settings({{"server_url", remote_.URL()}}).Status, 200);
  EXPECT_THAT(ClaudeSettings(), HasSubstr(inLine(gone)));
  testutil::ClosedPort closed;
  ASSERT_EQ(Settings({{"server_url", closed.URL()}}).Status, 200);
  EXPECT_THAT(ClaudeSettings(), Not(HasSubstr(inLine(gone))));
  EXPECT_THAT(ClaudeSettings(), HasSubstr(inLine(stable)));
}

TEST_F(AccountTest, SignOutKeepsAddressLanguageAndPolicy) {
  SignedIn();
  ASSERT_TRUE(policy::UpdatePolicy(Home(), [](policy::Policy& p) {
    p.OnboardingCompleted = true;
    p.InitialConnectDone = true;
    policy::UpsertProjectRule(p, "/work/app", "github.com/acme/app", "app", "allow", "2026-01-01T00:00:00Z");
  }));
  auto policyText = [&] { return platform::ReadFile(*policy::PolicyPath(Home())).value_or(""); };
  const std::string policyBefore = policyText();

  Reply r = Call("POST", "/api/local/auth/logout", "ignored {");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(BodyJSON(r), (json::Value{{"connected", false}, {"ok", true}, {"server_url", remote_.URL()}}));
  const config::Config f = FileConfig();
  EXPECT_EQ(f.ServerURL, remote_.URL());
  EXPECT_EQ(f.Language, "en");
  EXPECT_EQ(f.APIKey, "");
  EXPECT_EQ(f.Org, "");
  EXPECT_EQ(f.InitialSyncAt, "");
  EXPECT_EQ(json::Marshal(model::ToJSON(f.Employee_)), R"({"id":"","name":"","email":"","department":""})");
  EXPECT_EQ(policyText(), policyBefore);
  EXPECT_TRUE(stream_->WaitFor("event: state_changed\n"));

  // Without a stored address the reply names the built-in default.
  SaveConfig("", "k-1");
  EXPECT_EQ(BodyJSON(Call("POST", "/api/local/auth/logout"))["server_url"], config::DefaultServerURL());
}

TEST_F(AccountTest, EnvironmentValuesNeverReachTheFile) {
  SignedIn();
  Env().Set("KESTREL_METRIC_API_KEY", "env-secret-key");
  Env().Set("KESTREL_METRIC_ORG", "env-org");
  Env().Set("KESTREL_METRIC_EMPLOYEE_NAME", "Env Name");

  testutil::ClosedPort closed;
  ASSERT_EQ(Settings({{"server_url", closed.URL()}}).Status, 200);
  EXPECT_THAT(ConfigText(), Not(HasSubstr("env-")));
  EXPECT_THAT(ConfigText(), Not(HasSubstr("Env Name")));

  ASSERT_EQ(Call("POST", "/api/local/auth/logout").Status, 200);
  EXPECT_THAT(ConfigText(), Not(HasSubstr("env-")));
  // The override still applies at every load.
  EXPECT_EQ(config::LoadFrom(Home()).config.APIKey, "env-secret-key");

  // A browser start that switches servers and a completed sign-in save only the file's account.
  FakeServer::CLILoginScript s;
  s.Config = testing::ApprovedAccount();
  s.Config["org"] = "";
  s.ExchangeCode = "TL-E";
  remote_.ServeCLILogin(s);
  ASSERT_EQ(Call("POST", "/api/local/auth/exchange",
                 json::Marshal(json::Value{{"exchange_code", "TL-E"}, {"server_url", remote_.URL()}}))
                .Status,
            200);
  EXPECT_EQ(FileConfig().APIKey, testing::kApprovedKey);
  EXPECT_THAT(ConfigText(), Not(HasSubstr("env-")));
  EXPECT_THAT(ConfigText(), Not(HasSubstr("Env Name")));
}

}  // namespace
}  // namespace tl::gui
