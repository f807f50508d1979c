#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "i18n/i18n.h"
#include "remote/remote.h"
#include "testutil/fake_server.h"
#include "testutil/testutil.h"

namespace tl::remote {
namespace {

using testutil::FakeServer;
using ErrorShape = testutil::FakeServer::ErrorShape;
using ::testing::HasSubstr;

// Counts the requests that reach the transport; every request fails.
class CountingHTTP : public platform::HttpClient {
 public:
  Result<platform::HttpResponse> Do(const Context&, const platform::HttpRequest&) const override {
    ++calls;
    return Fail(Error("no network in this test"));
  }
  mutable std::atomic<int> calls{0};
};

platform::HttpClientOptions Direct(std::chrono::milliseconds timeout) {
  platform::HttpClientOptions o;
  o.Timeout = timeout;
  o.Proxy = platform::ProxyConfig{};
  return o;
}

class RemoteClientTest : public ::testing::Test {
 protected:
  Client Make(const std::string& key = "k-123") {
    config::Config cfg;
    cfg.ServerURL = server_.URL();
    cfg.APIKey = key;
    Client c = NewClient(cfg);
    c.HTTPClient = std::make_shared<const platform::HttpClient>(Direct(std::chrono::seconds(10)));
    return c;
  }

  testutil::TestHomes homes_;
  FakeServer server_;
};

TEST(NewClientTest, TrimsAddressAndKeyAndKeepsTheConfiguration) {
  config::Config cfg;
  cfg.ServerURL = "  https://metrics.example.com///  ";
  cfg.APIKey = "\t key-1 \n";
  cfg.Employee_.ID = "e-7";
  Client c = NewClient(cfg);
  EXPECT_EQ(c.ServerURL, "https://metrics.example.com");
  EXPECT_EQ(c.APIKey, "key-1");
  EXPECT_EQ(c.cfg.Employee_.ID, "e-7");
  ASSERT_NE(c.HTTPClient, nullptr);
  EXPECT_EQ(c.HTTPClient->Options().Timeout, std::chrono::milliseconds(15000));
}

TEST(NewClientTest, BlankAddressFailsEveryCallWithoutNetwork) {
  for (const char* url : {"", "   ", " /// "}) {
    config::Config cfg;
    cfg.ServerURL = url;
    Client c = NewClient(cfg);
    auto http = std::make_shared<CountingHTTP>();
    c.HTTPClient = http;
    auto health = c.GetHealth(Context::Background());
    ASSERT_FALSE(health) << url;
    EXPECT_TRUE(health.error().Is(ErrRemoteServerURLNotConfigured));
    auto me = c.GetAuthMe(Context::Background());
    ASSERT_FALSE(me);
    EXPECT_TRUE(me.error().Is(ErrRemoteServerURLNotConfigured));
    Status st = c.doJSON(Context::Background(), "POST", "/api/v1/x", {}, nullptr, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrRemoteServerURLNotConfigured));
    EXPECT_EQ(st.error().message(), "server_url is not configured");
    EXPECT_EQ(http->calls.load(), 0);
  }
}

TEST_F(RemoteClientTest, IdentityCallsSendTheBearerKeyAndDecodeTheReplies) {
  server_.ServeIdentity("k-123", json::Value{{"id", 42},
                                             {"username", "li"},
                                             {"display_name", "Li Lei"},
                                             {"role", "member"},
                                             {"enterprise_id", "ent-1"},
                                             {"department_id", nullptr},
                                             {"email", "li@example.com"},
                                             {"unknown_member", [] { return json::Value::array(); }()}});
  Client c = Make();
  auto health = c.GetHealth(Context::Background());
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->Status, "ok");
  EXPECT_EQ(health->Version, "1.4.0");
  EXPECT_TRUE(health->LoginRequired);

  auto me = c.GetAuthMe(Context::Background());
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_TRUE(me->Authenticated);
  EXPECT_EQ(me->AuthMethod, "api_key");
  ASSERT_TRUE(me->User);
  EXPECT_EQ(me->User->ID, 42);
  EXPECT_EQ(me->User->DisplayName, "Li Lei");
  EXPECT_FALSE(me->User->DepartmentID);

  for (const auto& req : server_.Requests()) {
    EXPECT_EQ(req.Header("Authorization"), "Bearer k-123") << req.Path;
    EXPECT_EQ(req.Header("Accept"), "application/json");
    EXPECT_FALSE(req.HasHeader("Content-Type")) << "a GET carries no body";
  }
}

TEST_F(RemoteClientTest, WithoutAKeyNoAuthorizationIsSent) {
  server_.ServeIdentity("k-123", json::Value::object());
  Client c = Make("  ");
  auto me = c.GetAuthMe(Context::Background());
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_FALSE(me->Authenticated);
  EXPECT_TRUE(me->LoginRequired);
  EXPECT_FALSE(me->User);
  EXPECT_FALSE(server_.Requests().at(0).HasHeader("Authorization"));
}

TEST_F(RemoteClientTest, WrongKeyIsARefusalWithTheServersMessage) {
  server_.ServeIdentity("k-123", json::Value::object());
  auto me = Make("other").GetAuthMe(Context::Background());
  ASSERT_FALSE(me);
  auto api = AsAPIError(me.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->StatusCode, 401);
  EXPECT_EQ(api->Message, "invalid api key");
}

TEST_F(RemoteClientTest, BodyQueryAndPathFollowTheWireConventions) {
  server_.SetDefault(FakeServer::JSONReply(200, json::Value{{"ok", true}}));
  Query q;
  addQueryText(q, "box", "  received ");
  addQueryText(q, "blank", "   ");
  addQueryInt(q, "limit", 20);
  addQueryInt(q, "offset", 0);
  addQueryFlag(q, "mine_only", true, "1");
  addQueryFlag(q, "unacknowledged_only", false, "true");
  addQueryText(q, "enterprise id", "a&b=c");
  json::Value body = {{"memory_note", "note <1>"}};
  json::Value reply;
  Status st = Make().doJSON(Context::Background(), "POST", "/api/v1/shares/" + pathSegment(" a/b c ") + "/ack", q,
                            &body, &reply);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(reply, (json::Value{{"ok", true}}));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/api/v1/shares/a%2Fb%20c/ack?box=received&enterprise+id=a%26b%3Dc&limit=20&mine_only=1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Body, R"({"memory_note":"note \u003c1\u003e"})");
}

struct RefusalCase {
  std::string name;
  testutil::Reply reply;
  int status;
  std::string message;
  std::string text;
};

TEST_F(RemoteClientTest, RefusalsBecomeAPIErrors) {
  testutil::Reply empty500;
  empty500.Status = 500;
  testutil::Reply jsonArray = FakeServer::JSONReply(409, json::Value::array({"busy"}));
  std::vector<RefusalCase> cases = {
      {"error member", FakeServer::Refusal(404, ErrorShape::ErrorMember, "unknown api route"), 404,
       "unknown api route", "remote API error (404): unknown api route"},
      {"message member", FakeServer::Refusal(400, ErrorShape::MessageMember, "bad days"), 400, "bad days",
       "remote API error (400): bad days"},
      {"plain text, trimmed", FakeServer::Refusal(403, ErrorShape::PlainText, "  forbidden here\n"), 403,
       "forbidden here", "remote API error (403): forbidden here"},
      {"empty error falls to message",
       FakeServer::JSONReply(422, json::Value{{"error", ""}, {"message", "name is required"}}), 422,
       "name is required", "remote API error (422): name is required"},
      {"non-string error falls to message", FakeServer::JSONReply(422, json::Value{{"error", 7}, {"message", "m"}}),
       422, "m", "remote API error (422): m"},
      {"empty body", empty500, 500, "", "remote API error (500)"},
      {"JSON that is not an object", jsonArray, 409, R"(["busy"])", R"(remote API error (409): ["busy"])"},
  };
  for (const auto& tc : cases) {
    server_.Script("GET", "/api/v1/probe", {tc.reply});
    Status st = Make().doJSON(Context::Background(), "GET", "/api/v1/probe", {}, nullptr, nullptr);
    ASSERT_FALSE(st) << tc.name;
    EXPECT_TRUE(st.error().Is(ErrAPIError)) << tc.name;
    EXPECT_EQ(st.error().message(), tc.text) << tc.name;
    auto api = AsAPIError(st.error());
    ASSERT_TRUE(api) << tc.name;
    EXPECT_EQ(api->StatusCode, tc.status) << tc.name;
    EXPECT_EQ(api->Message, tc.message) << tc.name;
    // Context put in front by a caller keeps the error readable.
    auto wrapped = AsAPIError(Wrap(st.error(), "list shares"));
    ASSERT_TRUE(wrapped) << tc.name;
    EXPECT_EQ(wrapped->StatusCode, tc.status);
    EXPECT_EQ(wrapped->Message, tc.message);
  }
}

TEST_F(RemoteClientTest, EchoedKeyIsRedactedFromTheMessage) {
  server_.Script("GET", "/api/v1/probe",
                 {FakeServer::Refusal(400, ErrorShape::PlainText, "bad header: Bearer k-123")});
  Status st = Make().doJSON(Context::Background(), "GET", "/api/v1/probe", {}, nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remote API error (400): bad header: Bearer [REDACTED]");
}

TEST_F(RemoteClientTest, SuccessBodies) {
  testutil::Reply noContent;
  noContent.Status = 204;
  server_.Script("DELETE", "/api/v1/sessions/s1", {noContent});
  json::Value target = {{"kept", true}};
  Status st = Make().doJSON(Context::Background(), "DELETE", "/api/v1/sessions/s1", {}, nullptr, &target);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(target, (json::Value{{"kept", true}})) << "a blank body leaves the target untouched";

  // A body that does not decode is the decoder's error, not a refusal.
  server_.Script("GET", "/api/health", {FakeServer::Refusal(200, ErrorShape::PlainText, "<html>hi</html>")});
  auto health = Make().GetHealth(Context::Background());
  ASSERT_FALSE(health);
  EXPECT_FALSE(health.error().Is(ErrAPIError));
  EXPECT_FALSE(AsAPIError(health.error()));

  // A member of the wrong kind fails the decode too.
  server_.Script("GET", "/api/health", {FakeServer::JSONReply(200, json::Value{{"status", 1}})});
  EXPECT_FALSE(Make().GetHealth(Context::Background()));
}

TEST_F(RemoteClientTest, TransportFailuresComeBackUnchanged) {
  // Time-out of the client's own.
  testutil::Reply slow = FakeServer::JSONReply(200, json::Value::object());
  slow.Delay = std::chrono::seconds(5);
  server_.Script("GET", "/api/health", {slow});
  Client c = Make();
  c.HTTPClient = std::make_shared<const platform::HttpClient>(Direct(std::chrono::milliseconds(100)));
  auto health = c.GetHealth(Context::Background());
  ASSERT_FALSE(health);
  EXPECT_TRUE(health.error().Is(platform::ErrHTTPTimeout)) << health.error().message();

  // The caller's context ends the call.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  health = Make().GetHealth(ctx);
  ASSERT_FALSE(health);
  EXPECT_TRUE(health.error().Is(ErrCanceled)) << health.error().message();

  // Nothing listening.
  config::Config cfg;
  cfg.ServerURL = "http://127.0.0.1:1";
  Client closed = NewClient(cfg);
  closed.HTTPClient = std::make_shared<const platform::HttpClient>(Direct(std::chrono::seconds(5)));
  health = closed.GetHealth(Context::Background());
  ASSERT_FALSE(health);
  EXPECT_FALSE(AsAPIError(health.error()));
}

TEST_F(RemoteClientTest, OldServerRecognition) {
  server_.ActAsOldServer();
  Status st = Make().doJSON(Context::Background(), "GET", "/api/v1/share-links", {}, nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isUnknownRoute404(st.error())) << st.error().message();
  EXPECT_TRUE(isUnknownRoute404(Wrap(st.error(), "list links")));

  struct Case {
    tl::Error err;
    bool old;
  };
  std::vector<Case> cases = {
      {APIError{404, "UNKNOWN API ROUTE: GET /api/v1/sessions/x"}.ToError(), true},
      {APIError{404, "session not found"}.ToError(), false},
      {APIError{500, "unknown api route"}.ToError(), false},
      {tl::Error("remote API error (404): unknown api route"), false},  // text alone is no APIError
      {Error(ErrRemoteServerURLNotConfigured), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(isUnknownRoute404(tc.err), tc.old) << tc.err.message();
}

TEST(UpgradeErrorTest, IsA501WithTheLocalizedHint) {
  testutil::TestHomes homes;
  auto restore = i18n::WithLang("en");
  auto api = AsAPIError(errUpgradeServerV010());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->StatusCode, 501);
  EXPECT_THAT(api->Message, HasSubstr("does not support remote delete or public share link endpoints yet"));
  restore();
  auto zh = i18n::WithLang("zh-CN");
  EXPECT_THAT(errUpgradeServerV010().message(), HasSubstr("请升级部署 orbitdesk-server 后使用"));
  zh();
}

TEST(RecordsTest, AuthUserOmitsEmptyMembersAndKeepsAStringDepartment) {
  AuthUser u;
  u.ID = 7;
  u.Username = "wang";
  EXPECT_EQ(json::Marshal(ToJSON(u)), R"({"id":7,"username":"wang","display_name":"","role":"","enterprise_id":""})");
  u.DepartmentID = "d-1";
  u.Email = "w@example.com";
  EXPECT_EQ(json::Marshal(ToJSON(u)),
            R"({"id":7,"username":"wang","display_name":"","role":"","enterprise_id":"","department_id":"d-1","email":"w@example.com"})");
  auto back = AuthUserFromJSON(ToJSON(u));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, u);

  AuthMeResponse me;
  EXPECT_EQ(json::Marshal(ToJSON(me)),
            R"({"authenticated":false,"login_required":false,"auth_method":"","admin_api_key_configured":false,"user":null})");
  EXPECT_FALSE(AuthUserFromJSON(json::Value{{"id", 1.5}}));
  EXPECT_FALSE(AuthUserFromJSON(json::Value{{"department_id", 3}}));
}

}  // namespace
}  // namespace tl::remote
