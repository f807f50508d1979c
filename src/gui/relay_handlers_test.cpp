/*
 * Drives the relay and share-link routes against a fake reporting server and checks both sides:
 * the reply the local caller gets and the request the fake server recorded. The fixture stores the
 * fake server's address and a key before each test, and its helper looks for that key in the
 * replies passing through it. Tables of cases cover query forwarding and refusals, while prompt
 * rewriting and older servers are followed step by step. Saving another configuration in the
 * middle of a test switches the calls after it to that setup, so the order of those blocks
 * matters.
 */
#include "gui/auth_test_support.h"
#include "base/strings.h"
#include "relay/mcp_prompt.h"
#include "testutil/fake_reporting.h"

namespace tl::gui {
namespace {

using testing::AuthTest;
using testing::BodyJSON;
using testutil::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Checked searches reply bodies for this text, so it has to be distinctive enough not to turn up
// in one by chance.
constexpr const char* kKey = "tlk-relay-secret-key-0042";

// Shares one fake server per test with the helpers below. A test must first tell remote_ what to
// serve, then call the route, then inspect the requests recorded.
class RelayRoutesTest : public AuthTest {
 protected:
  void SetUp() override { SaveConfig(remote_.URL(), kKey); }
  // Every reply of these routes: never the user's key.
  Reply Checked(const std::string& method, const std::string& path, const std::string& body = "") {
    // The key check is an EXPECT, so a leak is reported with its method and path while the caller
    // still gets the reply for its own checks.
    Reply r = Call(method, path, body);
    EXPECT_THAT(r.Body, Not(HasSubstr(kKey))) << method << " " << path;
    return r;
  }
  std::string LastQuery(const std::string& method, const std::string& path) {
    auto reqs = remote_.RequestsTo(method, path);
    return reqs.empty() ? "<none>" : reqs.back().Query;
  }
  // Adds a prompt to the sample share, which has none of its own; the prompt test uses both kinds.
  json::Value ShareWithPrompt(const std::string& id) {
    json::Value s = testutil::SampleShare(id, "sess-1");
    s["mcp_prompt"] = "Pick up relay " + id + ".";
    return s;
  }
};

// Checks how local parameters turn into the query sent on. False flags, unparsable numbers and
// negative limits must vanish from it, and an accepted "1" must be written as "true".
TEST_F(RelayRoutesTest, ListAndDetailQueriesAsTheyAreForwarded) {
  testutil::ServeShares(remote_, {ShareWithPrompt("sh-1")}, true);
  struct Case {
    // The forwarded text is compared whole, so the order of its parameters counts: include_revoked
    // comes before unacknowledged_only although the request gives them the other way round.
    std::string query, forwarded;
  } list[] = {
      {"unacknowledged_only=TRUE", ""},
      {"unacknowledged_only=true", "unacknowledged_only=true"},
      {"unacknowledged_only=1&include_revoked=1", "include_revoked=true&unacknowledged_only=true"},
      {"limit=abc", ""},
      {"limit=-5", ""},
      {"limit=%2020", "limit=20"},
      {"box=received&q=%20x%20", "box=received&q=x"},
  };
  for (const auto& c : list) {
    Request req = testing::MakeRequest("GET", "/api/local/remote/shares?" + c.query);
    // Puts real blanks into the parsed values. "limit=%2020" becomes " 20", which the handler
    // trims and forwards as limit=20. Since the Request has to be edited, these cases are served
    // directly and not through Checked.
    for (auto& [k, v] : req.Query) v = str::ReplaceAll(v, "%20", " ");
    Reply r = S().mux().Serve(req);
    EXPECT_EQ(r.Status, 200) << c.query;
    EXPECT_EQ(LastQuery("GET", "/api/v1/shares"), c.forwarded) << c.query;
  }
  struct Detail {
    std::string query;
    // Empty means the member must be absent from the query.
    std::string forwardedEvents;  // the include_events member of the query sent
  } detail[] = {
      {"include_events=no", "include_events=true"},
      {"include_events=0", "include_events=false"},
      {"include_events=false", "include_events=false"},
      {"include_events=", ""},
  };
  for (const auto& c : detail) {
    Reply r = Checked("GET", "/api/local/remote/shares/detail?share_id=sh-1&" + c.query);
    EXPECT_EQ(r.Status, 200) << c.query;
    // The detail query is searched for a part and not compared whole, so other parameters in it do
    // not disturb the case.
    std::string q = LastQuery("GET", "/api/v1/shares/sh-1");
    // Absence needs its own branch, because every string contains the empty string and
    // HasSubstr("") would pass whatever was sent.
    if (c.forwardedEvents.empty()) {
      EXPECT_THAT(q, Not(HasSubstr("include_events"))) << c.query;
    } else {
      EXPECT_THAT(q, HasSubstr(c.forwardedEvents)) << c.query;
    }
  }
}

// Pins both the status and the exact error text of each refusal, then repeats some calls with no
// server configured to show which check comes first in each handler.
TEST_F(RelayRoutesTest, RefusalsAndTheirOrder) {
  testutil::ServeShares(remote_, {ShareWithPrompt("sh-1")}, true);
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/local/remote/shares", R"({"session_id":"s","department_ids":[1,2]})", 400, "invalid JSON body"},
      {"POST", "/api/local/remote/shares", R"({"user_ids":["8"]})", 400, "invalid JSON body"},
      // A missing session is the request's own fault, checked here, not a failure of the server.
      {"POST", "/api/local/remote/shares", "", 400, "session_id, session_ids, or project_key is required"},
      {"POST", "/api/local/remote/share-links", R"({"share_scope":"project"})", 400,
       "session_id, session_ids, or project_key is required"},
      {"POST", "/api/local/remote/shares", "{not json", 400, "invalid JSON body"},
      {"DELETE", "/api/local/remote/shares?share_id=%20", "", 400, "share_id is required"},
      {"DELETE", "/api/local/remote/shares", "", 400, "share_id is required"},
      {"PATCH", "/api/local/remote/shares", "", 405, "method not allowed"},
      {"GET", "/api/local/remote/shares/detail?share_id=", "", 400, "share_id is required"},
      {"POST", "/api/local/remote/shares/detail", "", 405, "method not allowed"},
      {"POST", "/api/local/remote/shares/ack", R"({"share_id":" "})", 400, "share_id is required"},
      {"POST", "/api/local/remote/shares/ack", R"({"share_id":5})", 400, "invalid JSON body"},
      {"DELETE", "/api/local/remote/share-links?id=", "", 400, "id is required"},
      {"PUT", "/api/local/remote/share-links", "", 405, "method not allowed"},
      {"POST", "/api/local/remote/colleagues", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    Request req = testing::MakeRequest(c.method, c.path, c.body);
    // Makes "share_id=%20" a single blank, so that case tests the trimming and not a missing
    // parameter.
    for (auto& [k, v] : req.Query) v = str::ReplaceAll(v, "%20", " ");
    Reply r = S().mux().Serve(req);
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.path << " " << c.body;
    // A reply without an "error" member reads as "" and so fails the comparison instead of
    // throwing.
    EXPECT_EQ(BodyJSON(r).value("error", ""), c.error) << c.method << " " << c.path << " " << c.body;
  }
  // Nothing refused here reached the server's create routes.
  EXPECT_TRUE(remote_.RequestsTo("POST", "/api/v1/shares").empty());
  EXPECT_TRUE(remote_.RequestsTo("POST", "/api/v1/shares/links").empty());

  // Without a server: the routes that check the client first answer the configuration error,
  // even to a method they do not serve; the others check the method first.
  SaveConfig("", "");
  for (const char* path : {"/api/local/remote/share-links", "/api/local/remote/shares"}) {
    Reply r = Call("PUT", path);
    EXPECT_EQ(r.Status, 400) << path;
    // The status is 400 here, and comparing the text as well shows that the configuration error
    // won over the method error.
    EXPECT_NE(BodyJSON(r).value("error", ""), "method not allowed") << path;
  }
  EXPECT_EQ(Call("PUT", "/api/local/remote/shares/detail").Status, 405);
  // The id is present and the method is right, so this 400 comes from the missing configuration.
  EXPECT_EQ(Call("GET", "/api/local/remote/shares/detail?share_id=x").Status, 400);
}

// Covers the two ways a prompt is rewritten: plain text gets a configuration block with the
// endpoint in front, and text that already carries the marker has its placeholders replaced in
// place.
TEST_F(RelayRoutesTest, PromptsRewrittenForTheRecipient) {
  testutil::ServeShares(remote_, {ShareWithPrompt("sh-1"), testutil::SampleShare("sh-2", "sess-2")}, true);
  // Built from the fake server's own address, so the checks prove that the configured server is
  // the one written into the prompt.
  const std::string endpoint = "- MCP Endpoint (Streamable HTTP): " + remote_.URL() + "/mcp\n";
  json::Value list = BodyJSON(Checked("GET", "/api/local/remote/shares?box=sent"));
  // This must be an ASSERT, as the lines below index both entries.
  ASSERT_EQ(list["shares"].size(), 2u);
  EXPECT_THAT(list["shares"][0].value("mcp_prompt", ""), HasSubstr(endpoint));
  // The original prompt must survive unchanged at the end, set off by a blank line.
  EXPECT_TRUE(list["shares"][0].value("mcp_prompt", "").ends_with("\n\nPick up relay sh-1."));
  EXPECT_FALSE(list["shares"][1].contains("mcp_prompt"));  // a blank prompt stays blank

  Reply created = Checked("POST", "/api/local/remote/shares", R"({"session_id":"sess-1","user_ids":[8]})");
  EXPECT_EQ(created.Status, 201);
  json::Value c = BodyJSON(created);
  EXPECT_EQ(c.value("ok", false), true);
  EXPECT_THAT(c["share"].value("mcp_prompt", ""), HasSubstr(endpoint));
  // Looks at the body that reached the server, to show that user_ids is still an array of numbers
  // after passing through the typed record.
  auto sent = json::Parse(remote_.RequestsTo("POST", "/api/v1/shares").back().Body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["user_ids"], json::Value::array({8}));

  // A detail whose prompts carry the English marker and the Chinese key placeholder.
  json::Value share = testutil::SampleShare("sh-3", "sess-3");
  // The placeholders are assembled from personalKeyPrefix(), so they follow that prefix if it
  // changes.
  const std::string zhKey = "<你的个人 API Key (" + std::string(relay::personalKeyPrefix()) + "...)>";
  const std::string enKey = "<Your Personal API Key (" + std::string(relay::personalKeyPrefix()) + "...)>";
  share["mcp_prompt"] = "[TraceLoom MCP Configuration]\nserver <TraceLoom 服务地址>\nkey " + zhKey;
  // The outer prompt differs from the share's own, with "/mcp" after the address, so the two
  // results cannot be mistaken for each other.
  json::Value detail = {{"share", share}, {"events", json::Value::array()},
                        {"mcp_prompt", "[TraceLoom MCP Configuration] <TraceLoom Server URL>/mcp " + zhKey}};
  // sh-3 is not among the shares served above, so its detail reply is scripted here.
  remote_.Script("GET", "/api/v1/shares/sh-3", {FakeServer::JSONReply(200, detail)});
  json::Value d = BodyJSON(Checked("GET", "/api/local/remote/shares/detail?share_id=sh-3"));
  // Full equality shows that no second configuration block was added: the address is filled in and
  // the Chinese key placeholder becomes the English one, never the real key.
  EXPECT_EQ(d["share"].value("mcp_prompt", ""), "[TraceLoom MCP Configuration]\nserver " + remote_.URL() + "\nkey " + enKey);
  EXPECT_EQ(d.value("mcp_prompt", ""), "[TraceLoom MCP Configuration] " + remote_.URL() + "/mcp " + enKey);

  EXPECT_EQ(Checked("DELETE", "/api/local/remote/shares?share_id=sh-1").Status, 200);
  // The padded id " sh-1 " has to be trimmed to match the share being served.
  EXPECT_EQ(Checked("POST", "/api/local/remote/shares/ack", R"({"share_id":" sh-1 ","status":"acknowledged"})").Status,
            200);
  EXPECT_EQ(Checked("GET", "/api/local/remote/colleagues?enterprise_id=ent-1").Status, 200);
  EXPECT_EQ(LastQuery("GET", "/api/v1/shares/colleagues"), "enterprise_id=ent-1");
}

// Runs the link routes first against a server that has them, then against one acting as an older
// version.
TEST_F(RelayRoutesTest, ShareLinksOnCurrentAndOldServers) {
  testutil::ServeShareLinks(remote_, {testutil::SampleLink("l-1", "sess-1")});
  json::Value list = BodyJSON(Checked("GET", "/api/local/remote/share-links?session_id=sess-1&include_revoked=TRUE"));
  EXPECT_EQ(list["links"].size(), 1u);
  // include_revoked=TRUE is not an accepted spelling, so session_id is the whole query.
  EXPECT_EQ(LastQuery("GET", "/api/v1/shares/links"), "session_id=sess-1");
  Reply created = Checked("POST", "/api/local/remote/share-links", R"({"session_id":"sess-1","expires_in_hours":24})");
  EXPECT_EQ(created.Status, 201);
  EXPECT_EQ(BodyJSON(created)["link"].value("id", ""), "l-1");
  // The hours must be a number; the text "24" fails the typed decoding and gives 400.
  EXPECT_EQ(Checked("POST", "/api/local/remote/share-links", R"({"expires_in_hours":"24"})").Status, 400);
  EXPECT_EQ(Checked("DELETE", "/api/local/remote/share-links?id=l-1").Status, 200);

  FakeServer old;
  old.ActAsOldServer();
  // Replaces the stored address, and since each request builds its client anew, the next call
  // already goes to the old server.
  SaveConfig(old.URL(), kKey);
  json::Value empty = BodyJSON(Checked("GET", "/api/local/remote/share-links"));
  // Listing degrades to an empty array on an old server, whereas creating a link below cannot be
  // faked and answers 501.
  EXPECT_EQ(empty["links"], json::Value::array());
  EXPECT_EQ(Checked("POST", "/api/local/remote/share-links", R"({"session_id":"sess-1"})").Status, 501);
}

}  // namespace
}  // namespace tl::gui
