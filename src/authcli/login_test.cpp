/*
 * Runs the browser sign-in and the code exchange against a fake HTTP server and checks the merged
 * configuration, the progress text, the requests sent and the exact error texts. The fixture
 * supplies options whose opener and output callbacks record what they receive, so no real browser
 * is opened. A test scripts the server's replies, runs one sign-in and then compares the result
 * with the recorded requests and text. Browser sign-ins run under a context with a time limit,
 * which ends those that would go on polling.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>

#include "authcli/authcli.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "testutil/fake_server.h"
#include "testutil/testutil.h"

namespace tl::authcli {
namespace {

using testutil::FakeServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A complete reply of the start route. The interval is in milliseconds and the expiry in seconds;
// the default of 20 ms keeps the polling tests short.
json::Value StartBody(const std::string& authorize, int64_t intervalMs = 20, int64_t expiresIn = 600) {
  json::Value v = json::Value::object();
  v["request_id"] = "r-1";
  v["poll_secret"] = "s-1";
  v["user_code"] = "ABCD-EFGH";
  v["authorize_url"] = authorize;
  v["expires_in"] = expiresIn;
  v["poll_interval_ms"] = intervalMs;
  return v;
}

// Wraps a configuration as an approval. Poll and exchange replies have the same shape, so both
// kinds of test use it.
json::Value Approved(json::Value config) {
  json::Value v = json::Value::object();
  v["status"] = "approved";
  v["config"] = std::move(config);
  return v;
}

// An approval that touches the merge rules: key and org are padded and must be trimmed, the blank
// email must not overwrite the base's, and the employee's org "other" must never appear in a
// result. With an empty server_url the address used for the request is kept.
json::Value ApprovedConfig(const std::string& serverURL = "") {
  json::Value c = json::Value::object();
  c["server_url"] = serverURL;
  c["api_key"] = "  tlk-approved-key  ";
  c["org"] = " acme ";
  c["enterprise_name"] = "Acme Ltd";
  c["employee"] = json::Value{{"id", " e-1 "}, {"name", "Ann"}, {"email", ""}, {"department", "R&D"}, {"org", "other"}};
  return c;
}

// Shared ground of both sign-ins: a fake server, English messages for the length of a test, and a
// record of printed text and opened addresses.
class LoginTest : public ::testing::Test {
 protected:
  LoginTest() { restore_ = i18n::WithLang("en"); }
  ~LoginTest() override { restore_(); }

  // The callbacks hold a pointer to the fixture, so the options must not outlive it. The two
  // slashes after the address must be trimmed before a route is added. PollInterval and Timeout
  // stay at zero, which leaves both to the server's reply.
  LoginOptions Opts() {
    LoginOptions o;
    o.ServerURL = server_.URL() + "//";
    o.OpenBrowser = [this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      return Status{};
    };
    o.Out = [this](std::string_view text) {
      std::lock_guard lock(mu_);
      out_ += text;
    };
    return o;
  }
  // The context limit stops a sign-in that gets no final answer; Login then returns the context's
  // own error. The context is cancelled after the result is in hand, so the cancel cannot affect
  // it.
  Result<LoginResult> Run(LoginOptions o, std::chrono::milliseconds ctxLimit = 10s) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), ctxLimit);
    auto r = Login(ctx, o);
    cancel();
    return r;
  }
  // Counts the polls recorded since the last ClearRequests, which is why tests with several cases
  // clear before each one.
  size_t Polls() const { return server_.RequestsTo("POST", "/api/auth/cli/poll").size(); }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  testutil::TestHomes homes_;
  FakeServer server_;
  std::function<void()> restore_;
  // Guards out_ and opened_, which the callbacks write and the tests read through copies.
  std::mutex mu_;
  std::string out_;
  std::vector<std::string> opened_;
};

// The full path: start, two pending polls, approval, merge.
TEST_F(LoginTest, BrowserSignInPollsUntilApprovedAndMergesTheAccount) {
  FakeServer::CLILoginScript script;
  // Two pending answers and then the approval make the three polls counted below.
  script.PendingPolls = 2;
  script.Config = ApprovedConfig();
  server_.ServeCLILogin(script);

  LoginOptions o = Opts();
  // Must not be contacted: the address in the options comes before the one in the base
  // configuration.
  o.Config.ServerURL = "http://ignored.example";
  // The approval says nothing about this field or the language, so both must come through the
  // merge unchanged.
  o.Config.InitialSyncAt = "2026-01-01T00:00:00Z";
  o.Config.Language = "en";
  o.Config.Employee_.Email = "ann@acme.example";
  o.Config.Employee_.Name = "Old";
  auto r = Run(o);
  ASSERT_TRUE(r) << r.error().message();

  const config::Config& c = r->Config;
  EXPECT_EQ(c.ServerURL, server_.URL());  // empty approved address: the base that was used
  EXPECT_EQ(c.APIKey, "tlk-approved-key");
  EXPECT_EQ(c.Org, "acme");
  EXPECT_EQ(c.Employee_.ID, "e-1");
  EXPECT_EQ(c.Employee_.Name, "Ann");
  EXPECT_EQ(c.Employee_.Email, "ann@acme.example");  // blank approved value keeps the base's
  EXPECT_EQ(c.Employee_.Department, "R&D");
  EXPECT_EQ(c.Employee_.Org, "acme");  // the approved employee's own org is not taken
  EXPECT_EQ(c.InitialSyncAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(c.Language, "en");
  EXPECT_EQ(r->EnterpriseName, "Acme Ltd");
  EXPECT_EQ(r->UserCode, "WXYZ-1234");
  EXPECT_EQ(Polls(), 3u);

  const std::string authorize = server_.URL() + "/authorize?request_id=req-1";
  EXPECT_THAT(Opened(), ::testing::ElementsAre(authorize));
  // The whole output is compared, which fixes the order of the lines and the padding: both labels
  // are 16 characters long before the colon.
  EXPECT_EQ(Out(),
            "Opening browser for TraceLoom login...\n"
            "  Authorize URL : " + authorize + "\n"
            "  Confirm Code  : WXYZ-1234\n"
            "Waiting for browser confirmation...\n");

  auto starts = server_.RequestsTo("POST", "/api/auth/cli/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].Body, "{}");
  EXPECT_EQ(starts[0].Header("Content-Type"), "application/json");
  // These routes are called before the machine has a key, so no request may carry an Authorization
  // header.
  for (const auto& req : server_.Requests()) EXPECT_FALSE(req.HasHeader("Authorization")) << req.Path;
  auto poll = server_.RequestsTo("POST", "/api/auth/cli/poll").front();
  // Compared as text, so the order of the two members counts as well as their values.
  EXPECT_EQ(poll.Body, R"({"request_id":"req-1","poll_secret":"poll-secret-1"})");
}

// Chinese characters take two columns each. The first label is 2 spaces and 4 characters, the
// second 2 spaces, 3 characters and 2 spaces: 10 columns both, although their character counts
// differ.
TEST_F(LoginTest, ChineseLabelsLineUpAndMessagesFollowTheLanguage) {
  auto zh = i18n::WithLang("zh-CN");
  FakeServer::CLILoginScript script;
  script.Config = ApprovedConfig();
  server_.ServeCLILogin(script);
  ASSERT_TRUE(Run(Opts()));
  EXPECT_THAT(Out(), HasSubstr("  授权地址: "));
  EXPECT_THAT(Out(), HasSubstr("  确认码  : WXYZ-1234\n"));

  // Only 200 starts a sign-in. A 201 with a perfectly usable session is refused, and its body
  // becomes part of the error.
  server_.Script("POST", "/api/auth/cli/start", {FakeServer::JSONReply(201, StartBody("http://x"))});
  auto r = Run(Opts());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("发起登录失败 (201): {"));
  // Undoes the inner language before the fixture's destructor undoes the outer one.
  zh();
}

// Where a sign-in ends, by the answers of the start and the polls.
TEST_F(LoginTest, EndsOnTheFirstFinalAnswer) {
  struct Case {
    const char* name;
    testutil::Reply start;     // the start's answer (no body: the usual session)
    std::vector<testutil::Reply> polls;
    std::string want;          // whole error text, or "ok"
  };
  const std::string authorize = server_.URL() + "/authorize";
  auto J = [](int status, const json::Value& v) { return FakeServer::JSONReply(status, v); };
  // A page with status 200 that is not JSON. As the start's answer it ends the sign-in; as a
  // poll's answer it is passed over and the next tick tries again.
  testutil::Reply html;
  html.Status = 200;
  html.Body = "<html>busy</html>";
  html.ContentType = "text/html";
  // Only spaces: after trimming no key is left, so the approval counts as one without a key.
  json::Value blankKey = ApprovedConfig();
  blankKey["api_key"] = "   ";
  const std::string startBody = json::Marshal(StartBody(authorize));
  // A poll's HTTP status matters only for 401, which has a fixed text whatever the body says. A
  // 500 is decoded like any reply, so its error member becomes the message. Status words are
  // compared exactly: "Pending" with a capital is unknown and ends the sign-in instead of
  // continuing it.
  std::vector<Case> cases = {
      {"start 201", J(201, StartBody(authorize)), {}, "start login failed (201): " + startBody},
      {"start 500 text", FakeServer::Refusal(500, FakeServer::ErrorShape::PlainText, "  down \n"), {},
       "start login failed (500): down"},
      {"start not json", html, {}, "decode login start response: "},
      {"incomplete session", J(200, json::Value{{"request_id", "r"}, {"authorize_url", authorize}}), {},
       "server returned incomplete login session"},
      {"poll 401", {}, {FakeServer::Refusal(401, FakeServer::ErrorShape::ErrorMember, "nope")},
       "unauthorized poll secret"},
      {"poll 500 error only", {}, {J(500, json::Value{{"error", "database is down"}})}, "database is down"},
      {"approved without config", {}, {J(200, json::Value{{"status", "approved"}})},
       "server approved login without an api_key"},
      {"approved null config", {}, {J(200, json::Value{{"status", "approved"}, {"config", nullptr}})},
       "server approved login without an api_key"},
      {"approved blank key", {}, {J(200, Approved(blankKey))}, "server approved login without an api_key"},
      {"consumed", {}, {J(200, json::Value{{"status", "consumed"}})}, "login request was already consumed"},
      {"expired", {}, {J(200, json::Value{{"status", "expired"}})},
       "login request expired; please run 'trace-loom login' again"},
      {"unknown status", {}, {J(200, json::Value{{"status", "Pending"}})}, "unexpected login status: Pending"},
      {"empty status", {}, {J(200, json::Value::object())}, "unexpected login status: "},
      {"not json then pending then approved", {},
       {html, J(200, json::Value{{"status", "pending"}}), J(200, Approved(ApprovedConfig()))}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    // A case without a start body gets the usual session.
    server_.Script("POST", "/api/auth/cli/start",
                   {c.start.Body.empty() ? J(200, StartBody(authorize)) : c.start});
    // Cases that fail at the start need no polls. Should one go on polling, it would see just the
    // unreadable page and end with the context's error instead of the expected text.
    server_.Script("POST", "/api/auth/cli/poll", c.polls.empty() ? std::vector<testutil::Reply>{html} : c.polls);
    auto r = Run(Opts());
    if (c.want == "ok") {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Config.APIKey, "tlk-approved-key");
      continue;
    }
    ASSERT_FALSE(r);
    // A text ending in a colon and a space is compared as a prefix, because the decoder's own
    // words follow it. The empty status is compared this way too; there nothing follows.
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want));
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// The poll interval and the time limit: the option, else the server's value, else 1.5 s / 600 s.
TEST_F(LoginTest, IntervalAndLimitComeFromOptionsThenServerThenDefaults) {
  // serverInterval is in milliseconds and serverExpires in seconds, as the server sends them. A
  // zero option means not set. The poll counts are ranges, because the number of ticks that fit
  // depends on the machine's speed.
  struct Case {
    const char* name;
    int64_t serverInterval, serverExpires;
    std::chrono::milliseconds optInterval, optTimeout, ctxLimit;
    size_t minPolls, maxPolls;
    std::string want;
  };
  // As an interval this puts the first tick at the farthest time of the clock, so no poll is made.
  // As an expiry it would overflow when multiplied by 1000, so it is capped; polling then goes on
  // until the context ends.
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  // The two texts tell which limit was hit: this one is the context's, the next is the sign-in's
  // own.
  const std::string deadline = "context deadline exceeded";
  const std::string timedOut = "login timed out waiting for browser approval";
  // The counts show which interval was used. With 1.5 s no poll fits into 500 ms; with 20 ms about
  // 20 fit into 400 ms, hence the range 3 to 30. If the server's 5000 ms beat the option's 20 ms,
  // there would be no poll at all.
  std::vector<Case> cases = {
      {"no interval: 1.5 s", 0, 600, 0ms, 0ms, 500ms, 0, 0, deadline},
      {"negative interval: 1.5 s", -20, 600, 0ms, 0ms, 500ms, 0, 0, deadline},
      {"server interval", 20, 600, 0ms, 0ms, 400ms, 3, 30, deadline},
      {"option interval wins", 5000, 600, 20ms, 0ms, 400ms, 3, 30, deadline},
      {"no limit: 600 s", 20, 0, 0ms, 0ms, 300ms, 2, 30, deadline},
      {"negative limit: 600 s", 20, -1, 0ms, 0ms, 300ms, 2, 30, deadline},
      // The 1.5 s default would fit one poll at most; a loaded machine may take far more than
      // 20 ms a poll.
      {"server limit", 20, 1, 0ms, 0ms, 10s, 3, 80, timedOut},
      // At least one poll: a loaded machine may fit only one into the 150 ms.
      {"option limit wins", 20, 600, 0ms, 150ms, 10s, 1, 20, timedOut},
      {"huge values saturate", kHuge, kHuge, 0ms, 0ms, 300ms, 0, 0, deadline},
      {"huge limit", 20, kHuge, 0ms, 0ms, 300ms, 2, 30, deadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    server_.Script("POST", "/api/auth/cli/start",
                   {FakeServer::JSONReply(200, StartBody("http://127.0.0.1/a", c.serverInterval, c.serverExpires))});
    // Always pending, so a case can end only by the sign-in's limit or by the context.
    server_.Script("POST", "/api/auth/cli/poll", {FakeServer::JSONReply(200, json::Value{{"status", "pending"}})});
    LoginOptions o = Opts();
    o.PollInterval = c.optInterval;
    o.Timeout = c.optTimeout;
    auto r = Run(o, c.ctxLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_GE(Polls(), c.minPolls);
    EXPECT_LE(Polls(), c.maxPolls);
  }
}

// A refused address, a failing opener and a switched-off browser each print a line, and the
// sign-in still completes.
TEST_F(LoginTest, BrowserThatDoesNotOpenNeverEndsTheSignIn) {
  FakeServer::CLILoginScript script;
  script.Config = ApprovedConfig();
  // wantOpened tells a refusal from a failure: 0 when the address is rejected before the opener is
  // called, 1 when the opener ran and failed. An empty authorize leaves the address to the fake
  // server.
  struct Case {
    const char* name;
    std::string authorize;
    bool noBrowser;
    bool openerFails;
    size_t wantOpened;
    std::string wantLine;
  };
  std::vector<Case> cases = {
      {"file URL refused", "file:///etc/passwd", false, false, 0,
       "Could not open browser automatically (unsupported url scheme \"file\"). Please open the URL above manually.\n"},
      {"quote refused", "http://x.example/a\"b", false, false, 0, "Could not open browser automatically ("},
      {"opener fails", "", false, true, 1, "Could not open browser automatically (no browser here). Please open"},
      {"no browser", "", true, false, 0, "Browser auto-open disabled. Please open the URL above manually.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.AuthorizeURL = c.authorize;
    server_.ServeCLILogin(script);
    {
      // The lock is held just for this block. Login calls the callbacks on this same thread and
      // they take the same mutex, so holding it during Run would block forever.
      std::lock_guard lock(mu_);
      out_.clear();
      opened_.clear();
    }
    LoginOptions o = Opts();
    o.NoBrowser = c.noBrowser;
    if (c.openerFails) {
      // Records the address before failing, so the call is still counted; its message must show up
      // in the printed line.
      o.OpenBrowser = [this](const std::string& url) -> Status {
        std::lock_guard lock(mu_);
        opened_.push_back(url);
        return Fail(Error("no browser here"));
      };
    }
    auto r = Run(o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Opened().size(), c.wantOpened);
    EXPECT_THAT(Out(), HasSubstr(c.wantLine));
    // The waiting line follows in each case, so polling begins whether or not a page was opened.
    EXPECT_THAT(Out(), HasSubstr("Waiting for browser confirmation...\n"));
  }
}

// Follows the choice of address through the error text, which names the server that was tried.
TEST_F(LoginTest, AddressesResolveAndTransportFailuresAreWrapped) {
  testutil::ClosedPort closed;
  LoginOptions o = Opts();
  // A blank address counts as none, so the base configuration's is used, without its final slash.
  o.ServerURL = " ";
  o.Config.ServerURL = closed.URL() + "/";
  auto r = Run(o);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("contact server " + closed.URL() + ": "));

  // Neither an address nor a built-in default: the request itself fails, wrapped the same way.
  o.Config.ServerURL = "";
  // With both addresses blank the built-in default is used, expected to be empty here, so nothing
  // stands between "server" and the colon.
  r = Run(o);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("contact server : "));

  // Without a client the exchange makes its own. Its connection error is worded differently from
  // the browser sign-in's.
  auto e = ExchangeCode(Context::Background(), closed.URL(), "TL-1", nullptr, {});
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().message(), ::testing::StartsWith("failed to connect to server (" + closed.URL() + "): "));
}

// The same fixture under its own suite name.
class ExchangeTest : public LoginTest {};

// Success needs both a 2xx status and "approved". After that a used code is looked for, then the
// server's error text, and last the status code makes the message.
TEST_F(ExchangeTest, StatusCodeAndReplyDecideTheOutcome) {
  struct Case {
    const char* name;
    testutil::Reply reply;
    std::string want;  // "ok", or the whole error text
    bool consumed;
  };
  auto J = [](int status, const json::Value& v) { return FakeServer::JSONReply(status, v); };
  // This reply has no body and the next one no JSON. Both leave the decoded reply empty, so the
  // message is built from the status code alone.
  testutil::Reply empty500;
  empty500.Status = 500;
  testutil::Reply garbage;
  garbage.Status = 502;
  garbage.Body = "<html>bad gateway</html>";
  // A 409 means a used code even when its body says approved, while a 400 saying approved is a
  // plain failure. The server's explanation is trimmed and replaces the built-in text when there
  // is one.
  std::vector<Case> cases = {
      {"approved", J(200, Approved(ApprovedConfig("https://approved.example///"))), "ok", false},
      {"409 whatever its body", J(409, Approved(ApprovedConfig())), "authorization code was already used", true},
      {"409 with explanation", J(409, json::Value{{"error", "  code used on laptop-2 "}}), "code used on laptop-2", true},
      {"200 consumed", J(200, json::Value{{"status", "consumed"}}), "authorization code was already used", true},
      {"400 approved is no success", J(400, Approved(ApprovedConfig())), "authorization code verification failed (400)",
       false},
      {"error text", J(400, json::Value{{"status", "invalid"}, {"error", " bad code "}}), "bad code", false},
      {"empty 500", empty500, "authorization code verification failed (500)", false},
      {"body not json", garbage, "authorization code verification failed (502)", false},
      {"approved without key", J(200, json::Value{{"status", "approved"}}), "server approved login without an api_key",
       false},
  };
  // The base's address is not used, as the call passes one. Its org is replaced by the approved
  // "acme"; it would stay if the approval's were blank.
  config::Config base;
  base.ServerURL = "http://unused.example";
  base.Org = "kept-org";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    server_.Script("POST", "/api/auth/cli/exchange", {c.reply});
    auto r = ExchangeCode(Context::Background(), server_.URL() + "/", "  TL-AAAA-BBBB ", nullptr, base);
    auto sent = server_.RequestsTo("POST", "/api/auth/cli/exchange");
    ASSERT_EQ(sent.size(), 1u);
    // The spaces around the typed code are gone before it is sent.
    EXPECT_EQ(sent[0].Body, R"({"exchange_code":"TL-AAAA-BBBB"})");
    EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
    if (c.want == "ok") {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Config.ServerURL, "https://approved.example");
      EXPECT_EQ(r->Config.Org, "acme");
      // A code exchange has no confirm code to hand back.
      EXPECT_EQ(r->UserCode, "");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // The text can be the server's own, so callers recognise a used code by this check and not by
    // the message. It must be false for the other failures.
    EXPECT_EQ(r.error().Is(ErrAuthCodeConsumed), c.consumed);
    // Callers see the used code through any wrapping.
    EXPECT_EQ(Wrap(r.error(), "redeem").Is(ErrAuthCodeConsumed), c.consumed);
  }
}

// A code of nothing but white space is refused before a request is built, so even a reachable
// server sees nothing.
TEST_F(ExchangeTest, BlankCodeSendsNothing) {
  for (const char* code : {"", "   ", "\t\n"}) {
    auto r = ExchangeCode(Context::Background(), server_.URL(), code, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "please enter the web authorization code");
  }
  auto zh = i18n::WithLang("zh-CN");
  auto r = ExchangeCode(Context::Background(), server_.URL(), " ", nullptr, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "请输入网页授权码");
  // An empty object has neither status nor error, so 409 alone marks the code as used and the text
  // is the built-in one, here in Chinese.
  server_.Script("POST", "/api/auth/cli/exchange", {FakeServer::JSONReply(409, json::Value::object())});
  r = ExchangeCode(Context::Background(), server_.URL(), "TL-1", nullptr, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "该授权码已被使用");
  zh();
  // Five calls were made, four of them with a blank code; just the one with "TL-1" reached the
  // server.
  EXPECT_EQ(server_.RequestsTo("POST", "/api/auth/cli/exchange").size(), 1u);
}

// The employee's org is filled from the account's org when it is empty and otherwise left alone.
// Here "own-org" stays although the account belongs to "acme".
TEST_F(ExchangeTest, EmployeeOrgFollowsTheOrganisationOnlyWhenItHasNone) {
  json::Value cfg = ApprovedConfig();
  server_.Script("POST", "/api/auth/cli/exchange", {FakeServer::JSONReply(200, Approved(cfg))});
  config::Config base;
  base.Employee_.Org = "own-org";
  auto r = ExchangeCode(Context::Background(), server_.URL(), "TL-1", nullptr, base);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Config.Org, "acme");
  EXPECT_EQ(r->Config.Employee_.Org, "own-org");

  // A blank org in the approval keeps the base's, which is empty here too. There is nothing to
  // copy to the employee, and the "other" sent with the employee must not fill the gap.
  cfg["org"] = " ";
  server_.Script("POST", "/api/auth/cli/exchange", {FakeServer::JSONReply(200, Approved(cfg))});
  config::Config noOrg;
  r = ExchangeCode(Context::Background(), server_.URL(), "TL-1", nullptr, noOrg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Config.Org, "");
  EXPECT_EQ(r->Config.Employee_.Org, "");  // never the approved employee's own org
}

}  // namespace
}  // namespace tl::authcli
