#include "gui/auth_test_support.h"

namespace tl::gui {
namespace {

using testing::AuthTest;
using testing::BodyJSON;
using testing::MakeRequest;
using testutil::FakeServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

json::Value User() {
  return json::Value{{"id", 7}, {"username", "ann"}, {"display_name", "Ann"}, {"role", "member"},
                     {"enterprise_id", "ent-1"}};
}

json::Value Me(bool authenticated, bool loginRequired) {
  return json::Value{{"authenticated", authenticated}, {"login_required", loginRequired}, {"auth_method", "api_key"},
                     {"admin_api_key_configured", false}, {"user", authenticated ? User() : json::Value(nullptr)}};
}

json::Value Health(const std::string& status) { return json::Value{{"status", status}, {"version", "1.4.0"}}; }

class StatusTest : public AuthTest {
 protected:
  size_t MeCalls() { return remote_.RequestsTo("GET", "/api/auth/me").size(); }
};

TEST_F(StatusTest, ReplyHasExactlyItsMembersSortedAndNeverTheKey) {
  SaveConfig(remote_.URL(), "k-status-secret", "acme");
  remote_.ServeIdentity("k-status-secret", User());
  Reply r = Call("GET", "/api/local/status");
  ASSERT_EQ(r.Status, 200) << r.Body;
  json::Value v = BodyJSON(r);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("arch", "auth_error", "auth_me", "autostart", "connected", "default_server_url",
                                "employee", "hook_targets", "initial_sync", "language", "org", "os", "pending_count",
                                "policy", "queue_count", "resolved_language", "server_url", "server_url_env_override",
                                "version"));
  EXPECT_EQ(v["connected"], true);
  EXPECT_EQ(v["auth_error"], "");
  EXPECT_EQ(v["auth_me"]["user"]["username"], "ann");
  EXPECT_EQ(v["server_url"], remote_.URL());
  EXPECT_EQ(v["default_server_url"], config::DefaultServerURL());
  EXPECT_EQ(v["server_url_env_override"], false);
  EXPECT_EQ(v["org"], "acme");
  EXPECT_EQ(v["version"], "0.2.31");
#ifdef _WIN32
  EXPECT_EQ(v["os"], "windows");
#else
  EXPECT_EQ(v["os"], "linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(v["arch"], "amd64");
#endif
  EXPECT_EQ(v["queue_count"], 0);
  EXPECT_EQ(v["pending_count"], 0);
  EXPECT_EQ(v["policy"]["upload_mode"], "auto");
  EXPECT_EQ(v["hook_targets"].size(), 5u);
  EXPECT_EQ(v["autostart"], false);
  EXPECT_EQ(v["language"], "");
  EXPECT_EQ(v["resolved_language"], "en");
  EXPECT_EQ(json::Marshal(v["initial_sync"]), R"({"running":false,"completed":false})");
  EXPECT_THAT(r.Body, ::testing::Not(HasSubstr("k-status-secret")));

  EXPECT_EQ(Call("POST", "/api/local/status").Status, 405);
}

TEST_F(StatusTest, WithoutAddressOrKeyNothingIsAsked) {
  for (auto [url, key] : std::vector<std::pair<std::string, std::string>>{{"", ""}, {remote_.URL(), ""}, {"", "k-1"}}) {
    SaveConfig(url, key);
    json::Value v = CallJSON("GET", "/api/local/status?refresh=1");
    EXPECT_EQ(v["connected"], false);
    EXPECT_TRUE(v["auth_me"].is_null());
    EXPECT_EQ(v["auth_error"], "");
  }
  EXPECT_TRUE(remote_.Requests().empty());
}

TEST_F(StatusTest, ThirtySecondCacheByAddressAndKey) {
  remote_.ServeIdentity("k-1", User());
  SaveConfig(remote_.URL(), "k-1");
  struct Step {
    const char* name;
    std::function<void()> before;
    std::string query;
    size_t wantCalls;
  };
  std::vector<Step> steps = {
      {"first", [] {}, "", 1},
      {"again", [] {}, "", 1},
      {"29 s later", [&] { clock_.Advance(std::chrono::seconds(29)); }, "", 1},
      {"refresh=0 is no refresh", [] {}, "?refresh=0", 1},
      {"refresh=1", [] {}, "?refresh=1", 2},
      {"refresh=TRUE", [] {}, "?refresh=TRUE", 3},
      {"cached after refresh", [] {}, "", 3},
      {"another key", [&] { SaveConfig(remote_.URL(), "k-2"); }, "", 4},
      {"another address", [&] { SaveConfig(remote_.URL() + "/", "k-2"); }, "", 4},  // the same once trimmed
      {"invalidated", [&] { S().invalidateAuthCache(); }, "", 5},
      {"30 s later", [&] { clock_.Advance(std::chrono::seconds(30)); }, "", 6},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    EXPECT_EQ(Call("GET", "/api/local/status" + s.query).Status, 200);
    EXPECT_EQ(MeCalls(), s.wantCalls);
  }
}

// The sign-in status by the identity reply, the key's kind and the health reply.
TEST_F(StatusTest, SignInStatusByIdentityKeyAndHealth) {
  struct Case {
    const char* name;
    std::string key;
    testutil::Reply me;
    testutil::Reply health;  // Status 0: not scripted (404)
    bool connected;
    bool identity;
    std::string error;
    bool healthAsked;
  };
  const std::string ingest = std::string(testing::kTestIngestPrefix) + "abc";
  auto J = [](int status, const json::Value& v) { return FakeServer::JSONReply(status, v); };
  auto refused = FakeServer::Refusal(401, FakeServer::ErrorShape::ErrorMember, "invalid api key");
  testutil::Reply none;
  none.Status = 0;
  std::vector<Case> cases = {
      {"authenticated", "k-1", J(200, Me(true, true)), none, true, true, "", false},
      {"no login required", "k-1", J(200, Me(false, false)), none, true, true, "", false},
      {"not authenticated", "k-1", J(200, Me(false, true)), none, false, true, "invalid or unauthorized API key", false},
      {"refused", "k-1", refused, J(200, Health("ok")), false, false, "remote API error (401): invalid api key", false},
      {"refused ingest key, healthy", ingest, refused, J(200, Health("ok")), true, false, "", true},
      {"refused ingest key, not ok", ingest, refused, J(200, Health("OK")), false, false,
       "remote API error (401): invalid api key", true},
      {"not authenticated ingest key, healthy", ingest, J(200, Me(false, true)), J(200, Health("ok")), true, true, "",
       true},
      {"not authenticated ingest key, starting", ingest, J(200, Me(false, true)), J(200, Health("starting")), false,
       true, "server health check not ready", true},
      {"not authenticated ingest key, health fails", ingest, J(200, Me(false, true)),
       FakeServer::Refusal(503, FakeServer::ErrorShape::ErrorMember, "maintenance"), false, true,
       "remote API error (503): maintenance", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_.ClearRequests();
    remote_.Script("GET", "/api/auth/me", {c.me});
    if (c.health.Status != 0) {
      remote_.Script("GET", "/api/health", {c.health});
    } else {
      remote_.Script("GET", "/api/health", {FakeServer::Refusal(404, FakeServer::ErrorShape::ErrorMember, "nf")});
    }
    SaveConfig(remote_.URL(), c.key);
    json::Value v = CallJSON("GET", "/api/local/status?refresh=1");
    EXPECT_EQ(v["connected"], c.connected);
    EXPECT_EQ(!v["auth_me"].is_null(), c.identity);
    EXPECT_EQ(v["auth_error"], c.error);
    EXPECT_EQ(!remote_.RequestsTo("GET", "/api/health").empty(), c.healthAsked);
  }

  // The same texts in Chinese.
  auto zh = i18n::WithLang("zh-CN");
  remote_.Script("GET", "/api/auth/me", {J(200, Me(false, true))});
  SaveConfig(remote_.URL(), "k-1");
  EXPECT_EQ(CallJSON("GET", "/api/local/status?refresh=1")["auth_error"], "API Key 无效或未通过认证");
  remote_.Script("GET", "/api/health", {J(200, Health("starting"))});
  SaveConfig(remote_.URL(), ingest);
  EXPECT_EQ(CallJSON("GET", "/api/local/status?refresh=1")["auth_error"], "服务端健康检查未就绪");
  zh();
}

TEST_F(StatusTest, AnUnreachableServerNeverFailsTheReply) {
  testutil::ClosedPort closed;
  SaveConfig(closed.URL(), "k-1");
  Reply r = Call("GET", "/api/local/status");
  ASSERT_EQ(r.Status, 200);
  json::Value v = BodyJSON(r);
  EXPECT_EQ(v["connected"], false);
  EXPECT_THAT(v["auth_error"].get<std::string>(), HasSubstr("127.0.0.1"));
}

TEST(StatusPrefix, AnEmptyIngestPrefixMatchesNoKey) {
  testutil::FakeServer remote;
  remote.Script("GET", "/api/auth/me", {FakeServer::Refusal(401, FakeServer::ErrorShape::ErrorMember, "no")});
  remote.Script("GET", "/api/health", {FakeServer::JSONReply(200, Health("ok"))});
  ServerOptions o;
  o.IngestKeyPrefix = "";
  testing::ServerFixture fx(o, /*start=*/false);
  config::Config cfg;
  cfg.ServerURL = remote.URL();
  cfg.APIKey = "any-key";
  auto st = fx.server->checkRemoteAuthStatus(Context::Background(), true, cfg);
  EXPECT_FALSE(st.connected);
  EXPECT_TRUE(remote.RequestsTo("GET", "/api/health").empty());
}

TEST_F(StatusTest, EnvironmentAddressShowsWhileTheLanguageComesFromTheFile) {
  config::Config c;
  c.Language = "en";
  ASSERT_TRUE(config::Save(Home(), c));
  Env().Set("KESTREL_METRIC_SERVER_URL", "https://env.example");
  Env().Set("KESTREL_METRIC_LANG", "zh-CN");
  json::Value v = CallJSON("GET", "/api/local/status");
  EXPECT_EQ(v["server_url"], "https://env.example");
  EXPECT_EQ(v["server_url_env_override"], true);
  EXPECT_EQ(v["language"], "en");
  Env().Set("KESTREL_METRIC_SERVER_URL", "  ");
  EXPECT_EQ(CallJSON("GET", "/api/local/status")["server_url_env_override"], false);
}

TEST_F(StatusTest, StatusOverTheSocketNeedsTheToken) {
  SaveConfig(remote_.URL(), "k-1");
  remote_.ServeIdentity("k-1", User());
  auto client = fx_->Client();
  auto denied = client->Get("/api/local/status");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  auto ok = client->Get("/api/local/status?refresh=1", fx_->TokenHeader());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto v = json::Parse(ok->body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["connected"], true);
}

class LanguageTest : public AuthTest {};

TEST_F(LanguageTest, SetsTheFileAndThePreference) {
  Env().Set("KESTREL_METRIC_API_KEY", "env-only-key");
  // Blank or "auto" in any case follows the system.
  Reply r = Call("PUT", "/api/local/language", R"({"language":"AUTO"})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  json::Value v = BodyJSON(r);
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["language"], "");
  EXPECT_EQ(v["resolved_language"], i18n::Current());
  EXPECT_EQ(FileConfig().Language, "");
  EXPECT_TRUE(stream_->WaitFor("event: state_changed\n"));

  v = CallJSON("POST", "/api/local/language", R"({"language":"en_US.UTF-8"})");
  EXPECT_EQ(v["language"], "en");
  EXPECT_EQ(v["resolved_language"], "en");
  EXPECT_EQ(FileConfig().Language, "en");
  EXPECT_EQ(CallJSON("GET", "/api/local/language"), (json::Value{{"language", "en"}, {"resolved_language", "en"}}));
  // The environment's key never reaches the file.
  EXPECT_THAT(ConfigText(), ::testing::Not(HasSubstr("env-only-key")));
}

TEST_F(LanguageTest, RefusalsChangeNothing) {
  ASSERT_EQ(Call("PUT", "/api/local/language", R"({"language":"en"})").Status, 200);
  const std::string before = ConfigText();
  Reply fr = Call("PUT", "/api/local/language", R"({"language":"fr"})");
  EXPECT_EQ(fr.Status, 400);
  EXPECT_EQ(BodyJSON(fr)["error"], "unsupported language setting; expected auto, zh-CN, or en");
  auto zh = i18n::WithLang("zh-CN");
  EXPECT_EQ(CallJSON("PUT", "/api/local/language", R"({"language":"fr"})")["error"],
            "不支持的语言设置，请选择 auto、zh-CN 或 en");
  zh();
  EXPECT_EQ(Call("PUT", "/api/local/language", R"({"language":)").Status, 400);
  EXPECT_EQ(Call("PUT", "/api/local/language", R"({"language":5})").Status, 400);
  EXPECT_EQ(ConfigText(), before);
  EXPECT_EQ(i18n::Current(), "en");

  Reply del = Call("DELETE", "/api/local/language");
  EXPECT_EQ(del.Status, 405);
  EXPECT_EQ(BodyJSON(del)["error"], "method not allowed");
}

}  // namespace
}  // namespace tl::gui
