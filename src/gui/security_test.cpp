/*
 * Checks who may talk to the local server, first through isLoopbackHost and validToken alone, then
 * with HTTP requests to a running server. Those requests meet the checks in a fixed order: Host,
 * Origin, token, and only then the route and its method. A case that expects a later answer must
 * therefore satisfy all the earlier checks. Launch codes are state kept in the server and are used
 * up by a successful request, so the order of requests matters where they appear.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/test_support.h"

namespace tl::gui {
namespace {

using ::testing::HasSubstr;

TEST(IsLoopbackHost, Table) {
  struct Case {
    std::string host;
    bool loopback;
  };
  // The port is split off at the last colon, so "[::1]:5000" gives "::1". A bare "::1" does not
  // split, because its host part would itself contain a colon, and is judged whole. Any address in
  // 127.x.x.x counts, also when written as ::ffff:127.0.0.1. "0177.0.0.1" is refused rather than
  // read as octal 127, and a name that merely begins with a loopback address has too many parts to
  // be one.
  for (const Case& c : std::vector<Case>{
           {"localhost", true},
           {"LocalHost:8080", true},
           {"127.0.0.1", true},
           {"127.0.0.1:0", true},
           {"127.9.8.7:80", true},
           {"[::1]", true},
           {"[::1]:5000", true},
           {"::1", true},
           {"0:0:0:0:0:0:0:1", true},
           {"[::ffff:127.0.0.1]:80", true},
           {"  127.0.0.1  ", true},
           {"", false},
           {"   ", false},
           {"128.0.0.1", false},
           {"10.0.0.1:80", false},
           {"localhost.evil.example", false},
           {"127.0.0.1.evil.example", false},
           {"[::2]", false},
           {"::", false},
           {"0177.0.0.1", false},
           {"evil.example:80", false},
       }) {
    EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << "\"" << c.host << "\"";
  }
}

TEST(ValidToken, ExactAndConstantShape) {
  ServerOptions o;
  o.Token = "  " + std::string(64, 'a') + " ";
  testing::ServerFixture f(o, false);
  const std::string tok(64, 'a');
  EXPECT_EQ(f.server->Token(), tok);  // a given token is used trimmed
  EXPECT_TRUE(f.server->validToken(tok));
  EXPECT_FALSE(f.server->validToken(""));
  // One byte short and, below, one byte long: a different length is refused before any byte is
  // compared.
  EXPECT_FALSE(f.server->validToken(tok.substr(1)));
  EXPECT_FALSE(f.server->validToken(tok + "a"));
  std::string oneOff = tok;
  // The last byte and then the first are changed, to show that both ends count. 'a' xor 'b' is 3,
  // which stays in the accumulated difference wherever it occurs.
  oneOff[63] = 'b';
  EXPECT_FALSE(f.server->validToken(oneOff));
  oneOff = tok;
  oneOff[0] = 'b';
  EXPECT_FALSE(f.server->validToken(oneOff));
}

// The whole check against a running server: what a browser or another local program sends.
class SecurityTest : public ::testing::Test {
 protected:
  // Adds no token of its own, which the cases expecting 401 with empty headers depend on. A test
  // that wants to be let in passes the token itself.
  httplib::Result Get(const std::string& path, httplib::Headers headers) {
    auto c = f.Client();
    return c->Get(path, headers);
  }
  std::string Port() const { return std::to_string(f.server->Port()); }
  const std::string& Tok() const { return f.server->Token(); }

  // GoogleTest builds a new fixture object for each TEST_F, so a test that needs a launch code
  // must ask its own f.server for one.
  testing::ServerFixture f;
};

TEST_F(SecurityTest, Table) {
  struct Case {
    std::string name;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string error;  // expected "error" member; empty: no error body checked
  };
  const std::string ping = "/api/local/ping";
  // A port sure to differ from the server's: 1, or 2 if the server itself has 1. It is only
  // compared as text in the Origin header; nothing connects to it.
  const std::string other = std::to_string(f.server->Port() == 1 ? 2 : 1);
  std::vector<Case> cases = {
      {"host localhost with port", ping, {{"Host", "localhost:" + Port()}, {"X-Local-Token", Tok()}}, 200, ""},
      {"host 127.0.0.1 without port", ping, {{"Host", "127.0.0.1"}, {"X-Local-Token", Tok()}}, 200, ""},
      {"host [::1]", ping, {{"Host", "[::1]:" + Port()}, {"X-Local-Token", Tok()}}, 200, ""},
      {"foreign host", ping, {{"Host", "evil.example"}, {"X-Local-Token", Tok()}}, 403, "forbidden host"},
      {"foreign host on the page too", "/", {{"Host", "attacker.example:" + Port()}}, 403, "forbidden host"},
      {"origin null", ping, {{"Origin", "null"}, {"X-Local-Token", Tok()}}, 200, ""},
      {"origin same port", ping, {{"Origin", "http://127.0.0.1:" + Port()}, {"X-Local-Token", Tok()}}, 200, ""},
      {"origin without port", ping, {{"Origin", "http://localhost"}, {"X-Local-Token", Tok()}}, 200, ""},
      {"foreign origin", ping, {{"Origin", "https://evil.example"}, {"X-Local-Token", Tok()}}, 403, "forbidden origin"},
      {"origin not a URL", ping, {{"Origin", "file://"}, {"X-Local-Token", Tok()}}, 403, "forbidden origin"},
      {"origin bad port", ping, {{"Origin", "http://127.0.0.1:x"}, {"X-Local-Token", Tok()}}, 403, "forbidden origin"},
      {"origin other port", ping, {{"Origin", "http://127.0.0.1:" + other}, {"X-Local-Token", Tok()}}, 403,
       "origin port mismatch"},
      {"origin check before token", ping, {{"Origin", "http://evil.example"}}, 403, "forbidden origin"},
      {"no token", "/api/local/status", {}, 401, "unauthorized: missing or invalid local token"},
      {"wrong token", ping, {{"X-Local-Token", Tok().substr(0, 63) + "x"}}, 401, "unauthorized: missing or invalid local token"},
      {"short token", ping, {{"X-Local-Token", Tok().substr(0, 10)}}, 401, "unauthorized: missing or invalid local token"},
      {"header token with blanks", ping, {{"X-Local-Token", "  " + Tok() + "  "}}, 200, ""},
      {"cookie token", ping, {{"Cookie", "other=1; km_local_token=" + Tok()}}, 200, ""},
      // The token by the address lets in the page and the event stream alone.
      {"query token elsewhere in the api", ping + "?token=" + Tok(), {}, 401,
       "unauthorized: missing or invalid local token"},
      {"wrong header, right query elsewhere in the api", ping + "?token=" + Tok(), {{"X-Local-Token", "nope"}}, 401,
       "unauthorized: missing or invalid local token"},
      {"launch code in the api", ping + "?launch=" + f.server->newLaunchCode(), {}, 401,
       "unauthorized: missing or invalid local token"},
      {"wrong header, wrong cookie", ping, {{"X-Local-Token", "nope"}, {"Cookie", "km_local_token=nope"}}, 401,
       "unauthorized: missing or invalid local token"},
      {"page without token", "/", {}, 200, ""},
      {"trailing slash falls to the page route", ping + "/", {{"X-Local-Token", Tok()}}, 404, ""},
      {"unknown api path without token", "/api/local/nope", {}, 401, "unauthorized: missing or invalid local token"},
      {"unknown api path with token", "/api/local/nope", {{"X-Local-Token", Tok()}}, 404, ""},
  };
  for (const Case& c : cases) {
    auto res = Get(c.path, c.headers);
    // The result is empty when the exchange itself failed, so the test stops here rather than
    // dereference it.
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (!c.error.empty()) {
      // The whole body is compared, so the reply may hold no member besides the error and must end
      // in a newline.
      EXPECT_EQ(res->body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8") << c.name;
    }
    // Checked for accepted origins as well as refused ones: the server does not grant cross-origin
    // reading in any of these cases.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.name;
  }
}

TEST_F(SecurityTest, QueryTokenOrLaunchCodeSetsTheCookie) {
  const std::string code = f.server->newLaunchCode();
  // The token is accepted in the address of any path outside the API, hence also on /app.js, but a
  // launch code only on a GET of "/". This loop spends the code, which the next loop relies on.
  for (const std::string& path : {std::string("/?token=") + Tok(), "/?launch=" + code + "&view=consent",
                                  "/app.js?token=" + Tok()}) {
    auto res = Get(path, {});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path;
    // The cookie holds the token even when a launch code opened the page, so later requests no
    // longer need the code.
    EXPECT_EQ(res->get_header_value("Set-Cookie"), "km_local_token=" + Tok() + "; Path=/; HttpOnly; SameSite=Strict")
        << path;
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << path;
  }
  // A launch code opens the page once; a made-up one, or the token under its name, never.
  for (const std::string& path : {"/?launch=" + code, "/?launch=" + std::string(32, 'a'), "/?launch=" + Tok()}) {
    auto res = Get(path, {});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << path;
  }
  // A token by header or cookie sets nothing, nor does a wrong query token.
  for (const httplib::Headers& h : {httplib::Headers{{"X-Local-Token", Tok()}},
                                    httplib::Headers{{"Cookie", "km_local_token=" + Tok()}}}) {
    auto res = Get("/api/local/ping", h);
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->has_header("Set-Cookie"));
  }
  auto wrong = Get("/?token=nope", {});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 200);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
}

TEST_F(SecurityTest, WrongMethodIs405) {
  auto c = f.Client();
  // The token must be valid here, or the answer would be 401 before the handler looks at the
  // method.
  auto res = c->Post("/api/local/ping", f.TokenHeader(), "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->body, "{\"error\":\"method not allowed\"}\n");
  auto del = c->Delete("/api/local/ping", f.TokenHeader());
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);
  // A preflight passes the check and meets the handler's method test; no CORS headers.
  auto opt = c->Options("/api/local/ping", httplib::Headers{{"Origin", "http://127.0.0.1:" + Port()}, {"X-Local-Token", Tok()}});
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->status, 405);
  EXPECT_FALSE(opt->has_header("Access-Control-Allow-Origin"));
}

TEST_F(SecurityTest, UnauthorizedBodyIsNotHandedOn) {
  auto c = f.Client();
  // Refused before the body matters, and the connection stays usable for the next request.
  auto res = c->Post("/api/local/window/open", std::string(3 << 20, 'x'), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  auto ok = c->Get("/api/local/ping", f.TokenHeader());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(SecurityTest, PingAnswersPidAndVersion) {
  auto res = Get("/api/local/ping", f.TokenHeader());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto v = json::Parse(res->body);
  ASSERT_TRUE(v.has_value());
  // The first 15 bytes fix the member order, ok and then pid, which the parsed value is not asked
  // about.
  EXPECT_EQ(res->body.substr(0, 15), "{\"ok\":true,\"pid");
  EXPECT_GT(json::GetInt64(*v, "pid"), 0);
  EXPECT_EQ(json::GetString(*v, "version"), "0.2.31");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
}

TEST_F(SecurityTest, StaticFiles) {
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  // No case sends a token, since paths outside the API are served without one. Rows with an empty
  // type skip the Content-Type check, but no-store is expected on the 404 answers too.
  for (const Case& c : std::vector<Case>{{"/", 200, "text/html; charset=utf-8"},
                                         {"/app.js", 200, "text/javascript; charset=utf-8"},
                                         {"/i18n.js", 200, "text/javascript; charset=utf-8"},
                                         {"/styles.css", 200, "text/css; charset=utf-8"},
                                         {"/favicon.ico", 200, "image/x-icon"},
                                         {"/missing.js", 404, ""},
                                         {"/app.js/", 404, ""},
                                         {"/../CMakeLists.txt", 404, ""}}) {
    auto res = Get(c.path, {});
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << c.path;
    if (!c.type.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    }
  }
  auto page = Get("/", {});
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("<script src=\"/app.js\"></script>"));
  // The favicon needs no token either: the browser fetches it without one.
  auto icon = Get("/favicon.ico", {});
  ASSERT_TRUE(icon);
  // The length is given explicitly because the text contains zero bytes; without it the string
  // would end at the first one and be empty.
  EXPECT_EQ(icon->body.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  // In the icon format a 6-byte header and one 16-byte directory entry come to 22 bytes, and the
  // image data is expected right after them, as a PNG.
  EXPECT_EQ(icon->body.substr(22, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
}  // namespace tl::gui
