/*
 * Checks how JSON bodies are read, how JSON replies are written, and how a request is matched to a
 * handler. Most tests build a Request in memory with MakeRequest and call the function directly.
 * The over-limit test also goes through a real client, where the security check runs before the
 * handler that decodes the body. The route table test reads the paths the server registered for
 * itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/test_support.h"
#include "i18n/i18n.h"

namespace tl::gui {
namespace {

using testing::MakeRequest;

TEST(DecodeJSONBody, Table) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    std::string tab;  // the field after decoding (starts as "keep")
    bool flag;
  };
  for (const Case& c : std::vector<Case>{
           {"no body", "", true, "keep", false},
           {"blank body", " \n\t ", true, "keep", false},
           {"empty object", "{}", true, "keep", false},
           {"null body", "null", true, "keep", false},
           {"fields", R"({"tab":"x","flag":true,"other":[1,2]})", true, "x", true},
           {"null member keeps the field", R"({"tab":null})", true, "keep", false},
           {"wrong kind", R"({"tab":5})", false, "", false},
           {"wrong kind of bool", R"({"flag":"true"})", false, "", false},
           {"not an object", R"(["tab"])", false, "", false},
           {"syntax error", R"({"tab":)", false, "", false},
           {"trailing data", R"({"tab":"x"} {})", false, "", false},
       }) {
    // Both targets start afresh for each case. The non-empty start value tells a field that was
    // left alone from one overwritten with an empty string.
    std::string tab = "keep";
    bool flag = false;
    Request req = MakeRequest("POST", "/x", c.body);
    Status st = decodeJSONBody(req, {{"tab", &tab}, {"flag", &flag}});
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // After a failed decode the targets are not compared, so the tab and flag values in the
    // failing rows are only fillers.
    if (c.ok) {
      EXPECT_EQ(tab, c.tab) << c.name;
      EXPECT_EQ(flag, c.flag) << c.name;
    }
  }
}

TEST(DecodeJSONBody, ReadsAtMostTwoMebibytes) {
  // A valid document padded past the limit is cut there and then fails.
  std::string big = R"({"tab":")" + std::string(kMaxJSONBody, 'a') + R"("})";
  std::string tab;
  // The text around the a's adds 10 bytes, so the body is kMaxJSONBody + 10 long. The cut falls
  // inside the string and leaves no closing quote or brace.
  EXPECT_FALSE(decodeJSONBody(MakeRequest("POST", "/x", big), {{"tab", &tab}}).has_value());
  // Exactly at the limit it still decodes.
  std::string fits = R"({"tab":"y"})";
  // Blanks after the closing brace are not trailing data, so padding changes the length without
  // changing the document.
  fits.append(kMaxJSONBody - fits.size(), ' ');
  EXPECT_TRUE(decodeJSONBody(MakeRequest("POST", "/x", fits), {{"tab", &tab}}).has_value());
  EXPECT_EQ(tab, "y");
}

TEST(DecodeJSONBody, OverLimitBodyOverTheSocketIs400) {
  testing::ServerFixture f;
  auto c = f.Client();
  std::string big = R"({"tab":")" + std::string(kMaxJSONBody + 10, 'a') + R"("})";
  // The token header is needed to reach the decoder; without it the answer would be 401 whatever
  // the body holds.
  auto res = c->Post("/api/local/window/open", f.TokenHeader(), big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"invalid JSON body\"}\n");
  // An empty body is an empty object.
  auto empty = c->Post("/api/local/window/open", f.TokenHeader(), "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
}

TEST(WriteJSON, HeadersEscapesAndNewline) {
  json::Value v = json::Value::object();
  v["b"] = "<a&b>";
  v["a"] = 1;
  Reply r = writeJSON(201, v);
  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  // Members keep the order they were added in, b before a. SortKeys below changes that order but
  // not the escapes.
  EXPECT_EQ(r.Body, "{\"b\":\"\\u003ca\\u0026b\\u003e\",\"a\":1}\n");
  EXPECT_EQ(writeJSON(200, SortKeys(v)).Body, "{\"a\":1,\"b\":\"\\u003ca\\u0026b\\u003e\"}\n");
  EXPECT_EQ(writeError(404, "gone").Body, "{\"error\":\"gone\"}\n");
}

TEST(Router, ExactPathsElseFallback) {
  Router mux;
  mux.Handle("/a", [](const Request&) { return writeError(200, "a"); });
  mux.SetFallback([](const Request&) { return writeError(404, "fallback"); });
  mux.Handle("/boom", [](const Request&) -> Reply { throw std::runtime_error("boom"); });
  EXPECT_EQ(mux.Serve(MakeRequest("GET", "/a")).Status, 200);
  // Paths match byte for byte: a trailing slash or another letter case goes to the fallback.
  EXPECT_EQ(mux.Serve(MakeRequest("GET", "/a/")).Status, 404);
  EXPECT_EQ(mux.Serve(MakeRequest("GET", "/A")).Status, 404);
  // A handler that throws answers 500 instead of taking the server down.
  EXPECT_EQ(mux.Serve(MakeRequest("GET", "/boom")).Status, 500);
}

TEST(Request, CookieQueryAndHeaderLookups) {
  Request r = MakeRequest("GET", "/x?token=a&token=b&e=", "",
                          {{"cookie", "x=1; km_local_token=\"q\""}, {"Cookie", "km_local_token=second"}, {"X-A", "1"}});
  EXPECT_EQ(r.QueryValue("token"), "a");
  EXPECT_TRUE(r.HasQuery("e"));
  EXPECT_FALSE(r.HasQuery("f"));
  EXPECT_EQ(r.Header("x-a"), "1");
  // Two cookie headers carry this name: the first one wins, and the quotes around its value are
  // dropped.
  EXPECT_EQ(r.Cookie("km_local_token"), "q");
  EXPECT_EQ(r.Cookie("missing"), std::nullopt);
}

// The registered table: only built handlers are routed, everything else is the page route.
TEST(RouteTable, RegisteredPaths) {
  testing::ServerFixture f({}, false);
  std::vector<std::string> paths = f.server->mux().Paths();
  for (const char* p : {"/api/local/ping", "/api/local/events", "/api/local/window/open"}) {
    EXPECT_THAT(paths, ::testing::Contains(std::string(p)));
  }
  // securityCheck demands a token only under this prefix, so a handler registered elsewhere would
  // answer without one.
  for (const std::string& p : paths) EXPECT_TRUE(p.starts_with("/api/local/")) << p;
}

}  // namespace
}  // namespace tl::gui
