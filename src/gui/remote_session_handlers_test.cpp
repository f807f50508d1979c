#include "gui/auth_test_support.h"
#include "base/strings.h"
#include "state/state.h"
#include "testutil/fake_reporting.h"

namespace tl::gui {
namespace {

using testing::AuthTest;
using testing::BodyJSON;
using testing::MakeRequest;
using testutil::FakeServer;
using testutil::SampleSession;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

std::vector<std::string> AllKeys(const std::string& id) {
  return {"claude-code:" + id, "codex:" + id, "antigravity:" + id, "workbuddy:" + id, "cursor:" + id};
}

class RemoteSessionsTest : public AuthTest {
 protected:
  void SetUp() override { SaveConfig(remote_.URL(), "k-1"); }
  // The keys policy.json marks as deleted on the server.
  std::vector<std::string> DeletedKeys() {
    std::vector<std::string> out;
    for (const auto& [key, d] : policy::LoadFrom(Home()).policy.SessionDecisions) {
      if (d.DeletedRemote && d.Decision == "deny") out.push_back(key);
    }
    return out;
  }
  state::Store States() { return state::NewStore(*config::StateDir(Home())); }
};

TEST(ParseQueryTzOffsetTest, FirstSpellingThatIsGiven) {
  struct Case {
    std::string query;
    std::optional<int64_t> want;
  } cases[] = {
      {"", std::nullopt},
      {"tz_offset=abc&tz_offset_min=60", std::nullopt},  // an invalid first spelling ends the search
      {"tz_offset=&tz_offset_min=-300", -300},
      {"tz_offset=%20-480%20", -480},
      {"tz_offset=0", 0},
      {"tz_offset_min=1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r = MakeRequest("GET", "/x?" + c.query);
    for (auto& [k, v] : r.Query) v = str::ReplaceAll(v, "%20", " ");
    EXPECT_EQ(parseQueryTzOffset(r), c.want) << c.query;
  }
}

TEST_F(RemoteSessionsTest, QueriesAreForwardedAsTheClientSendsThem) {
  testutil::ServeOverview(remote_, testutil::SampleOverview());
  testutil::ServeSessions(remote_, {SampleSession("s-1", "codex")});
  json::Value o = CallJSON("GET", "/api/local/remote/overview?days=7&mine_only=TRUE&tz_offset=-480");
  EXPECT_EQ(o, testutil::SampleOverview());
  EXPECT_EQ(remote_.Requests().back().Query, "days=7&mine_only=1&tz_offset=-480&tz_offset_min=-480");
  Call("GET", "/api/local/remote/overview?mine_only=yes&days=x");
  EXPECT_EQ(remote_.Requests().back().Query, "");

  Reply r = Call("GET", "/api/local/remote/sessions?limit=200&days=30&agent=codex&employee_id=e-1&q=&tz_offset_min=0");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(BodyJSON(r)["sessions"][0]["session_id"], "s-1");
  EXPECT_EQ(remote_.Requests().back().Query,
            "agent=codex&days=30&employee_id=e-1&limit=200&tz_offset=0&tz_offset_min=0");
  r = Call("GET", "/api/local/remote/sessions/detail?session_id=s-1&limit=3");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(BodyJSON(r)["events"].size(), 2u);
  EXPECT_EQ(remote_.Requests().back().Query, "limit=3");
  EXPECT_EQ(Call("GET", "/api/local/remote/sessions/detail").Status, 400);
  EXPECT_EQ(Call("POST", "/api/local/remote/overview").Status, 405);
  EXPECT_EQ(Call("PUT", "/api/local/remote/sessions").Status, 405);
}

TEST_F(RemoteSessionsTest, WithoutAServerEveryRouteAnswersTheHint) {
  SaveConfig("", "");
  const std::string hint = "Server URL is not configured. Please sign in or configure Server URL in Settings first.";
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/local/remote/overview"},
           {"GET", "/api/local/remote/sessions"},
           {"DELETE", "/api/local/remote/sessions?session_id=x"},
           {"PUT", "/api/local/remote/sessions"},  // the client comes before the method
           {"GET", "/api/local/remote/sessions/detail?session_id=x"},
           {"POST", "/api/local/remote/sessions/batch-delete"}}) {
    Reply r = Call(method, path, R"({"session_ids":["x"]})");
    EXPECT_EQ(r.Status, 400) << method << " " << path;
    EXPECT_EQ(BodyJSON(r)["error"], hint) << method << " " << path;
  }
  EXPECT_TRUE(remote_.Requests().empty());
}

TEST_F(RemoteSessionsTest, ServerFailuresPassThroughOrBecome502) {
  remote_.Script("GET", "/api/v1/sessions", {FakeServer::Refusal(404, FakeServer::ErrorShape::ErrorMember, "gone")});
  Reply r = Call("GET", "/api/local/remote/sessions");
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(BodyJSON(r)["error"], "gone");
  testutil::Reply moved;
  moved.Status = 302;
  moved.Body = "{}";
  remote_.Script("GET", "/api/v1/sessions", {moved});
  r = Call("GET", "/api/local/remote/sessions");
  EXPECT_EQ(r.Status, 502) << r.Body;
  // A configuration that does not read is a 502 with its text.
  fx_->homes.data().Write("config.json", "{broken");
  r = Call("GET", "/api/local/remote/overview");
  EXPECT_EQ(r.Status, 502);
}

TEST_F(RemoteSessionsTest, DeleteMarksTheKeysItFound) {
  // No policy entry and a failing detail: all five agents.
  remote_.Script("DELETE", "/api/v1/sessions/lost",
                 {FakeServer::JSONReply(200, json::Value{{"ok", true}, {"session_id", "lost"}})});
  Reply r = Call("DELETE", "/api/local/remote/sessions?session_id=lost");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_THAT(DeletedKeys(), UnorderedElementsAreArray(AllKeys("lost")));
  EXPECT_TRUE(stream_->WaitFor("event: state_changed"));

  // The detail names the agents: exactly those keys; a policy entry adds its own key.
  ASSERT_TRUE(policy::Save(Home(), policy::Policy{}));
  testutil::ServeSessions(remote_, {SampleSession("s-2", "codex", {"codex", "claude-code"})});
  ASSERT_TRUE(policy::UpdatePolicy(Home(), [](policy::Policy& p) {
    p.SessionDecisions["cursor:s-2"] = policy::SessionDecision{"cursor:s-2", "cursor", "s-2", "", "", "allow", false, ""};
  }));
  r = Call("DELETE", "/api/local/remote/sessions?session_id=s-2");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_THAT(DeletedKeys(), UnorderedElementsAreArray({"codex:s-2", "claude-code:s-2", "cursor:s-2"}));
  // The detail was asked before the deletion, with a limit of 1.
  auto reqs = remote_.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[reqs.size() - 2].Method, "GET");
  EXPECT_EQ(reqs[reqs.size() - 2].Query, "limit=1");
  EXPECT_EQ(reqs.back().Method, "DELETE");

  // A failed deletion marks nothing.
  ASSERT_TRUE(policy::Save(Home(), policy::Policy{}));
  remote_.Script("DELETE", "/api/v1/sessions/s-2", {FakeServer::Refusal(500, FakeServer::ErrorShape::ErrorMember, "db")});
  r = Call("DELETE", "/api/local/remote/sessions?session_id=s-2");
  EXPECT_EQ(r.Status, 500);
  EXPECT_TRUE(DeletedKeys().empty());
  EXPECT_EQ(Call("DELETE", "/api/local/remote/sessions").Status, 400);
}

TEST_F(RemoteSessionsTest, BatchMarksOnlyWhatTheServerConfirmed) {
  testutil::ServeSessions(remote_, {SampleSession("a", "codex"), SampleSession("b", "cursor"),
                                    SampleSession("c", "claude-code")});
  testutil::ServeBatchDelete(remote_, {"b"});
  Reply r = Call("POST", "/api/local/remote/sessions/batch-delete", R"({"session_ids":["a"," b","c",""]})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_THAT(DeletedKeys(), UnorderedElementsAreArray({"codex:a", "claude-code:c"}));
  EXPECT_EQ(BodyJSON(r)["results"].size(), 3u);

  // No results but a count: every requested id.
  ASSERT_TRUE(policy::Save(Home(), policy::Policy{}));
  testutil::ServeBatchDelete(remote_, {}, false);
  r = Call("POST", "/api/local/remote/sessions/batch-delete", R"({"session_ids":["a","b"]})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_THAT(DeletedKeys(), UnorderedElementsAreArray({"codex:a", "cursor:b"}));

  EXPECT_EQ(BodyJSON(Call("POST", "/api/local/remote/sessions/batch-delete", "{}"))["error"],
            "session_ids must not be empty");
  EXPECT_EQ(BodyJSON(Call("POST", "/api/local/remote/sessions/batch-delete", R"({"session_ids":"a"})"))["error"],
            "invalid JSON body");
  EXPECT_EQ(BodyJSON(Call("POST", "/api/local/remote/sessions/batch-delete", R"({"session_ids":[" "]})"))["error"],
            "session_ids must not be empty");
}

TEST_F(RemoteSessionsTest, StateFilesGetAZeroSyncedCountOnlyWhereStateWasRecorded) {
  testutil::ServeSessions(remote_, {SampleSession("s-9", "codex")});
  state::Store store = States();
  state::SessionState nothing;
  ASSERT_TRUE(store.Save("codex", "s-9", nothing));
  const std::string path = store.PathFor("codex", "s-9");
  const std::string before = *platform::ReadFile(path);
  // A session of another id whose state has turns.
  testutil::ServeSessions(remote_, {SampleSession("s-9", "codex"), SampleSession("s-3", "cursor")});
  state::SessionState turns;
  turns.TurnCount = 3;
  ASSERT_TRUE(store.Save("cursor", "s-3", turns));

  ASSERT_EQ(Call("DELETE", "/api/local/remote/sessions?session_id=s-9").Status, 200);
  ASSERT_EQ(Call("DELETE", "/api/local/remote/sessions?session_id=s-3").Status, 200);
  EXPECT_EQ(*platform::ReadFile(path), before);
  auto marked = store.Load("cursor", "s-3");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->SyncedTurns, std::optional<int>(0));
  EXPECT_EQ(marked->TurnCount, 3);
  // Sessions without state get no state file.
  EXPECT_FALSE(platform::Exists(store.PathFor("claude-code", "s-9")));
}

TEST_F(RemoteSessionsTest, AnUnreadablePolicyMarksNothingAtAll) {
  testutil::ServeSessions(remote_, {SampleSession("s-4", "codex")});
  state::Store store = States();
  state::SessionState turns;
  turns.TurnCount = 2;
  ASSERT_TRUE(store.Save("codex", "s-4", turns));
  fx_->homes.data().Write("policy.json", "{not json");
  ASSERT_EQ(Call("DELETE", "/api/local/remote/sessions?session_id=s-4").Status, 200);
  EXPECT_FALSE(store.Load("codex", "s-4")->SyncedTurns.has_value());
  EXPECT_EQ(*platform::ReadFile(fx_->homes.data().Path("policy.json")), "{not json");
}

}  // namespace
}  // namespace tl::gui
