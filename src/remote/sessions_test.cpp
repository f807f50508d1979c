/*
 * Checks the client's session calls by scripting replies on a fake server, calling the client, and
 * comparing both what was sent and what came back. The fixture tests cover a server that has the
 * session routes and an old one, for which the client builds lists and details out of other routes
 * and does the filtering itself. Replies have to be set up before the call, and recorded requests
 * are read after it. The remaining tests need no server: they feed tables or records straight to
 * the look-back, date window and JSON functions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "i18n/i18n.h"
#include "remote/remote.h"
#include "testutil/fake_reporting.h"
#include "testutil/fake_server.h"
#include "testutil/testutil.h"

namespace tl::remote {
namespace {

using testutil::FakeServer;
using testutil::SampleSession;
using ::testing::HasSubstr;

// GoogleTest builds a new fixture object for each test, so scripted replies and recorded requests
// do not carry over from one test to the next.
class SessionsTest : public ::testing::Test {
 protected:
  // The employee id is what a mine-only filter compares against; left empty, the client has no
  // person of its own. The client points at server_, so its requests work only while the fixture
  // lives.
  Client Make(const std::string& employeeID = "") {
    config::Config cfg;
    cfg.ServerURL = server_.URL();
    cfg.APIKey = "k-1";
    cfg.Employee_.ID = employeeID;
    Client c = NewClient(cfg);
    platform::HttpClientOptions o;
    o.Timeout = std::chrono::seconds(10);
    o.Proxy = platform::ProxyConfig{};
    // Set after NewClient so that these options, not the ones NewClient chose, decide the time-out
    // and the proxy.
    c.HTTPClient = std::make_shared<const platform::HttpClient>(o);
    return c;
  }
  std::string LastQuery(const std::string& method, const std::string& path) {
    auto reqs = server_.RequestsTo(method, path);
    return reqs.empty() ? "<none>" : reqs.back().Query;
  }

  FakeServer server_;
};

TEST_F(SessionsTest, OffsetIsSentInBothSpellingsZeroIncludedAndNeverWithoutOne) {
  testutil::ServeOverview(server_, testutil::SampleOverview());
  testutil::ServeSessions(server_, {});
  Client c = Make();
  SessionQuery q;
  // Zero is a real offset (UTC) and differs from an unset optional: it must appear in the query
  // under both names.
  q.TzOffset = 0;
  ASSERT_TRUE(c.GetDashboardOverview(Context::Background(), q));
  EXPECT_EQ(LastQuery("GET", "/api/v1/dashboard/overview"), "tz_offset=0&tz_offset_min=0");
  q.TzOffset = std::nullopt;
  q.Days = 7;
  q.MineOnly = true;
  // A start date of blanks counts as none, so the expected query holds no start_date.
  q.StartDate = "  ";
  ASSERT_TRUE(c.GetDashboardOverview(Context::Background(), q));
  EXPECT_EQ(LastQuery("GET", "/api/v1/dashboard/overview"), "days=7&mine_only=1");

  SessionQuery l;
  l.TzOffset = -480;
  l.Agent = " codex ";
  // A limit of 0 means no limit and is left out, while the agent is sent without its surrounding
  // blanks. The expected strings list the keys in alphabetical order, not in the order the fields
  // are set.
  l.Limit = 0;
  l.EmployeeID = "e-1";
  ASSERT_TRUE(c.ListSessions(Context::Background(), l));
  EXPECT_EQ(LastQuery("GET", "/api/v1/sessions"), "agent=codex&employee_id=e-1&tz_offset=-480&tz_offset_min=-480");
}

TEST_F(SessionsTest, OverviewComesBackAsTheServerSentIt) {
  json::Value o = testutil::SampleOverview(7, true);
  testutil::ServeOverview(server_, o);
  auto got = Make().GetDashboardOverview(Context::Background(), {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, o);
  // A null body with status 200 is no error; it is handed back as an empty object, so callers can
  // look up members without a null check.
  server_.Script("GET", "/api/v1/dashboard/overview", {FakeServer::JSONReply(200, nullptr)});
  got = Make().GetDashboardOverview(Context::Background(), {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, json::Value::object());
}

TEST_F(SessionsTest, CurrentServerListIsNeverFilteredHere) {
  // Sessions of another agent and another person come back: the server did the filtering.
  testutil::ServeSessions(server_, {SampleSession("s1", "codex"), SampleSession("s2", "cursor", {}, "e-9")});
  // Each filter set here would drop something if it ran in the client: neither session is from
  // claude-code, s2 belongs to e-9 and not e-1, and a limit of 1 would cut the pair. Both still
  // come back.
  SessionQuery q;
  q.Agent = "claude-code";
  q.MineOnly = true;
  q.Limit = 1;
  q.StartDate = "2030-01-01";
  auto got = Make("e-1").ListSessions(Context::Background(), q);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Sessions.size(), 2u);
  // A reply without a sessions member reads as an empty list, and is written out again as []
  // rather than null.
  server_.Script("GET", "/api/v1/sessions", {FakeServer::JSONReply(200, json::Value{{"total", 0}})});
  got = Make().ListSessions(Context::Background(), {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Sessions.empty());
  EXPECT_EQ(ToJSON(*got)["sessions"], json::Value::array());
}

TEST_F(SessionsTest, OldServerListIsRebuiltAndFilteredHere) {
  testutil::ServeOldSessions(server_, {
                                          SampleSession("a", "codex", {}, "e-1", "2026-12-10T10:00:00Z"),
                                          SampleSession("b", "claude-code", {"claude-code", "codex"}, "e-1",
                                                        "2026-12-11T10:00:00Z", "github.com/acme/Tools"),
                                          SampleSession("c", "codex", {}, "e-2", "2026-12-12T10:00:00Z"),
                                          SampleSession("d", "cursor", {}, "e-1", "2026-11-01T10:00:00Z"),
                                      });
  SessionQuery q;
  q.Agent = "CODEX";
  q.StartDate = "2026-12-01";
  q.EndDate = "2026-12-31";
  // Offset 0 makes the window run over UTC days, so the result does not hang on the time zone of
  // the machine.
  q.TzOffset = 0;
  // The limit cuts the list after counting: three sessions match, Total says 3, and two are
  // returned.
  q.Limit = 2;
  q.Q = " find ";
  auto got = Make().ListSessions(Context::Background(), q);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Total, 3);  // a, b (through agents_used), c; d lies outside the window
  ASSERT_EQ(got->Sessions.size(), 2u);
  // c has the latest time of the three and is still the one cut, so the limit keeps the first
  // matches in list order.
  EXPECT_EQ(got->Sessions[0].SessionID, "a");
  EXPECT_EQ(got->Sessions[1].SessionID, "b");
  EXPECT_FALSE(got->Viewer.has_value());
  EXPECT_EQ(got->StartDate, "2026-12-01");
  auto asked = server_.RequestsTo("GET", "/api/v1/shares/my-sessions");
  ASSERT_FALSE(asked.empty());
  // The caller's limit of 2 must not reach an old server: filtering happens after the reply, and a
  // page of two could never yield a total of 3.
  EXPECT_THAT(asked.back().Query, HasSubstr("limit=200"));
  EXPECT_THAT(asked.back().Query, HasSubstr("q=find"));

  // Mine only: without an own employee id nothing is dropped; with one, the others are.
  SessionQuery mine;
  mine.MineOnly = true;
  got = Make().ListSessions(Context::Background(), mine);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Total, 4);
  got = Make("e-1").ListSessions(Context::Background(), mine);
  ASSERT_TRUE(got);
  // Only c belongs to e-2, so four becomes three. No dates are set, which is why d counts here.
  EXPECT_EQ(got->Total, 3);
  // Project filter: key or name, without regard to case.
  SessionQuery proj;
  // Only b has a project given, github.com/acme/Tools, and TOOLS equals its last part once case is
  // ignored.
  proj.Project = "TOOLS";
  got = Make().ListSessions(Context::Background(), proj);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Total, 1);
  EXPECT_EQ(got->Sessions[0].SessionID, "b");
}

TEST(DeriveFallbackDaysTest, LookBackDays) {
  // One reading of the clock serves both the dates in the table and the function, so a run across
  // midnight cannot set them apart.
  const Time now = Now();
  auto localDate = [&](int dayOffset) {
    std::time_t t = static_cast<std::time_t>(Unix(now)) + dayOffset * 86400;
    std::tm tm{};
#ifdef _WIN32
    // localtime_s on Windows takes the result first and the time second, the reverse of
    // localtime_r.
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  };
  // An explicit day count wins and is capped at 365, so 400 gives 365. With neither days nor a
  // readable start date the answer is 30. From a start date the result is the days gone by plus
  // two: today gives 2, ten days ago gives 12. A date three days ahead would fall below 1 and is
  // raised to 1; one in 2001 hits the cap.
  struct Case {
    int64_t days;
    std::string start, end;
    int64_t want;
  } cases[] = {
      {0, "", "", 30},
      {400, "", "", 365},
      {45, "", "", 45},
      {0, "not-a-date", "", 30},
      {0, localDate(0), "", 2},
      {0, localDate(-10), localDate(0), 12},
      {0, localDate(3), "", 1},
      {0, "2001-01-01", "", 365},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deriveFallbackDays(c.days, c.start, c.end, now), c.want) << c.days << " " << c.start << " " << c.end;
  }
}

TEST(SessionDateWindowTest, DatesAndOffsets) {
  // The last activity comes first because it decides the date; the first activity counts only when
  // the last is empty, as the third row shows.
  auto at = [](std::string last, std::string first = "") {
    RemoteSession s;
    s.LastActivityAt = std::move(last);
    s.FirstActivityAt = std::move(first);
    return s;
  };
  struct Case {
    RemoteSession s;
    std::string start, end;
    // Minutes as a browser reports them, UTC minus local time, so local time is UTC minus this
    // value. 16:30 UTC at -480 is 00:30 on the next day, which is why the last row falls outside a
    // window ending on the 10th.
    std::optional<int64_t> tz;
    bool want;
  } cases[] = {
      {at(""), "", "", std::nullopt, true},  // no window: everything
      {at(""), "2026-12-10", "", 0, false},  // no time at all
      {at("", "2026-12-10T01:00:00Z"), "2026-12-10", "2026-12-10", 0, true},
      // Not RFC 3339 but a date, a blank and a time: dated by its date whatever the offset.
      {at("2026-12-10 23:59:00"), "2026-12-10", "2026-12-10", -600, true},
      {at("2026-12"), "2026-12-01", "", 0, false},
      // 23:30 UTC: the next day east of UTC (browser offset -60), the same day west of it.
      {at("2026-12-10T23:30:00Z"), "2026-12-11", "2026-12-11", -60, true},
      {at("2026-12-10T23:30:00Z"), "2026-12-10", "2026-12-10", 60, true},
      {at("2026-12-10T16:30:00Z"), "2026-12-11", "2026-12-11", -480, true},
      {at("2026-12-10T16:30:00.123Z"), "", "2026-12-10", -480, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesSessionDateWindow(c.start, c.end, c.tz, c.s), c.want)
        << c.s.LastActivityAt << " " << c.start << ".." << c.end;
  }
}

TEST_F(SessionsTest, OldServerDetailReadsTheProjectTimeline) {
  // The last argument, the project, is empty here; the timeline is then asked for under the
  // project name "general".
  testutil::ServeOldSessions(server_, {SampleSession("s-1", "codex", {}, "e-1", "2026-12-10T10:00:00Z", "")});
  auto got = Make().GetSessionDetail(Context::Background(), " s-1 ", 5);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Session.WorkspacePath, "/work/general");
  EXPECT_EQ(got->Session.GitBranch, "main");
  EXPECT_EQ(got->Events.size(), 1u);
  EXPECT_EQ(got->TotalEvents, 1);
  EXPECT_EQ(got->Session.TotalEvents, 2);  // the listed total stays
  auto timeline = server_.RequestsTo("GET", "/api/v1/projects/general/timeline");
  ASSERT_EQ(timeline.size(), 1u);
  // The caller's limit of 5 is passed on, and the look-back is the full 365 days, so an older
  // session can still be found.
  EXPECT_EQ(timeline[0].Query, "days=365&limit=5&session_id=s-1");

  // An id the server does not list comes back as an API error with status 404, so callers can test
  // for it as for a refusal by the server.
  auto missing = Make().GetSessionDetail(Context::Background(), "nope", 0);
  ASSERT_FALSE(missing);
  auto api = AsAPIError(missing.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->StatusCode, 404);
  EXPECT_EQ(api->Message, "session not found: nope");
}

TEST_F(SessionsTest, OldServerCannotDeleteButStillListsAndReads) {
  // The refusal text is translated, so the language is fixed before the wording is compared. The
  // preference lives outside the fixture and is therefore reset at the end.
  i18n::SetPreference("en");
  testutil::ServeOldSessions(server_, {SampleSession("s-1", "codex")});
  Client c = Make();
  auto del = c.DeleteSession(Context::Background(), "s-1");
  ASSERT_FALSE(del);
  auto api = AsAPIError(del.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->StatusCode, 501);
  EXPECT_THAT(api->Message, HasSubstr("does not support remote delete"));
  auto batch = c.BatchDeleteSessions(Context::Background(), {"s-1"});
  ASSERT_FALSE(batch);
  EXPECT_EQ(AsAPIError(batch.error())->StatusCode, 501);
  // The same client goes on to list and read after two refused deletions: a missing delete route
  // does not block the other calls.
  EXPECT_TRUE(c.ListSessions(Context::Background(), {}));
  EXPECT_TRUE(c.GetSessionDetail(Context::Background(), "s-1", 0));
  i18n::SetPreference("");
}

TEST_F(SessionsTest, DeletionsCheckTheirIdsBeforeAnyRequest) {
  testutil::ServeSessions(server_, {SampleSession("s 1/x", "codex")});
  // b is the id whose deletion is reported as failed, which the batch results below rely on.
  testutil::ServeBatchDelete(server_, {"b"});
  Client c = Make();
  auto blank = c.BatchDeleteSessions(Context::Background(), {" ", ""});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "session_ids must not be empty");
  EXPECT_EQ(c.DeleteSession(Context::Background(), " ").error().message(), "session_id is required");
  EXPECT_EQ(c.GetSessionDetail(Context::Background(), "", 0).error().message(), "session_id is required");
  // The three calls with blank ids all failed in the client; had one gone out, it would be
  // recorded here.
  EXPECT_TRUE(server_.Requests().empty());

  // An id goes as one escaped path segment.
  auto del = c.DeleteSession(Context::Background(), " s 1/x ");
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_TRUE(del->OK);
  // The outer blanks are trimmed, the inner one becomes %20 and the slash %2F. An unescaped slash
  // would split the id into two path segments.
  EXPECT_EQ(server_.Requests().back().Target, "/api/v1/sessions/s%201%2Fx");

  auto batch = c.BatchDeleteSessions(Context::Background(), {" a ", "", "b", "a"});
  ASSERT_TRUE(batch);
  // Ids are trimmed and blank ones dropped, but order and duplicates stay: four entries go in and
  // a, b, a go out.
  EXPECT_EQ(json::Parse(server_.RequestsTo("POST", "/api/v1/sessions/batch-delete").back().Body).value(),
            (json::Value{{"session_ids", {"a", "b", "a"}}}));
  ASSERT_EQ(batch->Results.size(), 3u);
  EXPECT_FALSE(batch->Results[1].OK);
  // The repeated a counts each time: three results, one failure, two deletions.
  EXPECT_EQ(batch->DeletedSessions, 2);
}

TEST(RecordsTest, OmissionsOfTheWireRecords) {
  RemoteSession s;
  s.SessionID = "s";
  json::Value v = ToJSON(s);
  EXPECT_FALSE(v.contains("employee_email"));
  // An unset is_mine is left out altogether, while an empty list such as agents_used is still
  // written as [].
  EXPECT_FALSE(v.contains("is_mine"));
  EXPECT_EQ(v["agents_used"], json::Value::array());
  s.IsMine = true;
  s.EmployeeEmail = "a@b";
  v = ToJSON(s);
  EXPECT_EQ(v["is_mine"], true);
  EXPECT_EQ(v["employee_email"], "a@b");
  // agents_used would come first in alphabetical order, so this shows that members are written in
  // an order of their own.
  EXPECT_EQ(v.begin().key(), "session_id");

  SessionDetailResponse d;
  v = ToJSON(d);
  EXPECT_FALSE(v.contains("raw_event_count"));
  EXPECT_FALSE(v.contains("subagent_summaries"));
  EXPECT_EQ(v["shares"], json::Value::array());

  BatchDeleteResult r;
  r.SessionID = "x";
  // ok is written even when false; a reader can rely on finding it in each result.
  EXPECT_EQ(ToJSON(r), (json::Value{{"session_id", "x"}, {"ok", false}}));

  // A member of the wrong kind fails the decode; null and unknown members do not.
  EXPECT_FALSE(FromJSON<RemoteSession>(json::Value{{"total_events", "3"}}));
  auto ok = FromJSON<RemoteSession>(json::Value{{"total_events", nullptr}, {"extra", 1}, {"title", "t"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Title, "t");
}

}  // namespace
}  // namespace tl::remote
