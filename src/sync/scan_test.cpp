#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "config/config.h"
#include "parser/parser.h"
#include "platform/fs.h"
#include "policy/policy.h"
#include "state/state.h"
#include "sync/scan.h"
#include "sync/scan_test_support.h"
#include "sync/test_support.h"
#include "testutil/testutil.h"

namespace tl::sync {
namespace {

using testing::ScanHome;

Time At(const char* rfc) { return *ParseRFC3339(rfc); }

TEST(ResolveScanWindow, DaysDatesAndZones) {
  struct Case {
    std::string name;
    int days;
    std::string start, end;
    int tz;
    const char* now;
    std::string wantStart, wantEnd;
    int wantDays;
  };
  const std::vector<Case> cases = {
      {"default 30", 0, "", "", 0, "2024-05-10T12:00:00Z", "2024-04-11", "2024-05-10", 30},
      {"negative", -4, "", "", 0, "2024-05-10T12:00:00Z", "2024-04-11", "2024-05-10", 30},
      {"seven", 7, "", "", 0, "2024-05-10T12:00:00Z", "2024-05-04", "2024-05-10", 7},
      {"start only", 7, "2024-05-01", "", 0, "2024-05-10T12:00:00Z", "2024-05-01", "2024-05-10", 10},
      {"both", 99, " 2024-05-01 ", "2024-05-03", 0, "2024-05-10T12:00:00Z", "2024-05-01", "2024-05-03", 3},
      {"end only", 10, "", "2024-05-20", 0, "2024-05-10T12:00:00Z", "2024-05-11", "2024-05-20", 10},
      // 20:00 UTC is already the next day in UTC+8, whatever the process zone.
      {"browser +8", 1, "", "", -480, "2024-05-10T20:00:00Z", "2024-05-11", "2024-05-11", 1},
  };
  for (const char* tz : {testutil::kZoneUTC, testutil::kZoneUTCPlus8}) {
    testutil::ScopedTimeZone zone(tz);
    for (const auto& c : cases) {
      ScanOptions o;
      o.Days = c.days;
      o.StartDate = c.start;
      o.EndDate = c.end;
      o.TzOffsetMin = c.tz;
      const Time now = At(c.now);
      o.Now = [now] { return now; };
      auto w = resolveScanWindow(o);
      ASSERT_TRUE(w) << c.name;
      std::string wantStart = c.wantStart, wantEnd = c.wantEnd;
      // In the clock's own zone (UTC+8 here) 12:00 UTC is 20:00 the same day: no change.
      EXPECT_EQ(w->startDate, wantStart) << tz << " " << c.name;
      EXPECT_EQ(w->endDate, wantEnd) << tz << " " << c.name;
      EXPECT_EQ(w->days, c.wantDays) << tz << " " << c.name;
      EXPECT_EQ(w->endExclusive - w->cutoff, std::chrono::hours(24) * w->days) << tz << " " << c.name;
    }
    // The browser's zone decides where the days begin.
    ScanOptions o;
    o.Days = 1;
    o.TzOffsetMin = -480;
    o.Now = [] { return At("2024-05-10T20:00:00Z"); };
    EXPECT_EQ(resolveScanWindow(o)->cutoff, At("2024-05-10T16:00:00Z")) << tz;
  }
  // The clock's zone when no offset is given.
  testutil::ScopedTimeZone zone(testutil::kZoneUTCPlus8);
  ScanOptions o;
  o.Days = 1;
  o.Now = [] { return At("2024-05-10T20:00:00Z"); };
  EXPECT_EQ(resolveScanWindow(o)->startDate, "2024-05-11");
}

TEST(ResolveScanWindow, ErrorMessages) {
  auto err = [](std::string start, std::string end) {
    ScanOptions o;
    o.StartDate = std::move(start);
    o.EndDate = std::move(end);
    o.Now = [] { return At("2024-05-10T12:00:00Z"); };
    auto w = resolveScanWindow(o);
    return w ? std::string("ok") : w.error().message();
  };
  EXPECT_EQ(err("", "2024/05/01"),
            "invalid end_date \"2024/05/01\": parsing time \"2024/05/01\" as \"2006-01-02\": cannot parse "
            "\"/05/01\" as \"-\"");
  EXPECT_EQ(err("2024-02-30", ""), "invalid start_date \"2024-02-30\": parsing time \"2024-02-30\": day out of range");
  EXPECT_EQ(err("2024-05-04", "2024-05-03"), "start_date 2024-05-04 must not be after end_date 2024-05-03");
}

TEST(FilterEventsByWindow, DropsOutsideKeepsUnreadable) {
  std::vector<model::Event> evs(4);
  evs[0].Timestamp = "2024-05-01T00:00:00Z";
  evs[1].Timestamp = "2024-04-30T23:59:59Z";
  evs[2].Timestamp = "garbage";
  evs[3].Timestamp = "2024-05-02T00:00:00Z";
  auto out = filterEventsByWindow(evs, At("2024-05-01T00:00:00Z"), At("2024-05-02T00:00:00Z"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Timestamp, "2024-05-01T00:00:00Z");
  EXPECT_EQ(out[1].Timestamp, "garbage");
}

TEST(FoldMoreSourceEvents, InPlaceWindowEqualsTheFilteredCopy) {
  auto ev = [](const char* ts, const char* uid, const char* sid) {
    model::Event e;
    e.Timestamp = ts;
    e.EventUID = uid;
    e.SessionID = sid;
    return e;
  };
  std::vector<model::Event> evs = {
      ev("2024-04-30T23:59:59Z", "u0", "s1"), ev("2024-05-01T00:00:00Z", "u1", "s1"),
      ev("garbage", "u2", "s2"),              ev("2024-05-01T12:00:00Z", "u1", "s1"),
      ev("1969-12-31T00:00:00Z", "u3", "s2"), ev("2024-05-01T06:00:00Z", "", "s1"),
      ev("2024-05-02T00:00:00Z", "u4", "s2"),
  };
  evs[0].RawMeta = {{"transcript_path", " /early.jsonl "}, {"parent_conversation_id", "p-early"}};
  evs[1].RawMeta = {{"transcript_path", "/t.jsonl"}, {"conversation_title", " Title "}};
  evs[2].RawMeta = {{"parent_thread_id", " p2 "}, {"conversation_title", 7}};
  evs[1].Prompt = "  first prompt ";
  evs[5].Prompt = "earlier by time";
  evs[1].Model = " m-a ";
  evs[3].Model = "m-b";
  evs[3].WorkSummary = " ";
  evs[3].ResponseSummary = "resp";
  evs[5].WorkSummary = "work";
  evs[1].ToolsUsed = {"Read", " ", "Edit"};
  evs[5].ToolsUsed = {"Edit", "Bash"};
  evs[2].FilesTouched = {"a.go"};
  evs[1].Project_.Key = "general";
  evs[5].Project_.Key = "proj";
  evs[1].Tokens.InputTokens = 3;
  evs[5].Tokens.OutputTokens = 4;
  auto filtered = [&](size_t from, size_t to, Time cutoff, Time end) {
    std::vector<model::Event> part(evs.begin() + ptrdiff_t(from), evs.begin() + ptrdiff_t(to));
    return filterEventsByWindow(part, cutoff, end);
  };
  struct Case {
    const char* name;
    Time cutoff, end;
  };
  const Case cases[] = {
      {"day", At("2024-05-01T00:00:00Z"), At("2024-05-02T00:00:00Z")},
      {"no end", At("2024-05-01T00:00:00Z"), Time{}},
      {"zero cutoff drops times before it", Time{}, Time{}},
      {"empty window", At("2025-01-01T00:00:00Z"), At("2025-01-02T00:00:00Z")},
  };
  for (const auto& c : cases) {
    for (size_t split = 0; split <= evs.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + " split " + std::to_string(split));
      sourceFold want;
      const bool wantOK = foldMoreSourceEvents(want, filtered(0, split, c.cutoff, c.end)) &&
                          foldMoreSourceEvents(want, filtered(split, evs.size(), c.cutoff, c.end));
      sourceFold got;
      const bool gotOK = foldMoreSourceEvents(got, evs, 0, split, c.cutoff, c.end) &&
                         foldMoreSourceEvents(got, evs, split, evs.size(), c.cutoff, c.end);
      ASSERT_EQ(gotOK, wantOK);
      if (wantOK) {
        EXPECT_EQ(got, want);
      }
    }
    sourceFold whole;
    ASSERT_TRUE(foldMoreSourceEvents(whole, evs, 0, evs.size(), c.cutoff, c.end));
    EXPECT_EQ(whole, foldSourceEvents(filtered(0, evs.size(), c.cutoff, c.end))) << c.name;
  }
}

TEST(BuildFilterSessionTargets, MalformedKeyTurnsTheFilterOff) {
  auto t = buildFilterSessionTargets({" codex : a ", "", "claude-code:b", "codex:c"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->at("codex"), (std::set<std::string, std::less<>>{"a", "c"}));
  for (const auto& bad : std::vector<std::string>{"nocolon", "codex:", "Codex:a", "other:a"}) {
    EXPECT_FALSE(buildFilterSessionTargets({"codex:a", bad})) << bad;
  }
  EXPECT_FALSE(buildFilterSessionTargets({" ", ""}));
}

TEST(ResolveRootSessionID, ChainsCyclesAndMetadata) {
  parentMap pm;
  for (int i = 1; i <= 9; ++i) pm["n" + std::to_string(i)] = "n" + std::to_string(i - 1);
  // n9's ninth ancestor is n0, but only eight steps are taken.
  EXPECT_EQ(resolveRootSessionID("codex", " n9 ", nullptr, nullptr, pm), "n1");
  EXPECT_EQ(resolveRootSessionID("codex", "n3", nullptr, nullptr, pm), "n0");
  parentMap cyc{{"a", "b"}, {"b", "c"}, {"c", "a"}};
  EXPECT_EQ(resolveRootSessionID("codex", "a", nullptr, nullptr, cyc), "c");
  EXPECT_EQ(resolveRootSessionID("codex", " ", nullptr, nullptr, cyc), "");

  parser::AntigravityMetadata ag;
  ag.Conversations["sub"].ParentConversationID = " main ";
  EXPECT_EQ(resolveRootSessionID("antigravity", "sub", &ag, nullptr, {}), "main");
  parser::CodexMetadata cx;
  cx.Threads["t2"].ParentThreadID = "t1";
  cx.ParentByChild["t1"] = "t0";
  EXPECT_EQ(resolveRootSessionID("codex", "t2", nullptr, &cx, {}), "t0");
  // Another agent's metadata is not consulted.
  EXPECT_EQ(resolveRootSessionID("claude-code", "t2", nullptr, &cx, {}), "t2");
}

TEST(DeduplicateRawSources, DatabaseCopyYieldsToTheTranscript) {
  auto src = [](std::string id, std::string path, int64_t size, size_t events) {
    rawParsedSource s;
    s.RawSessionID = std::move(id);
    s.TranscriptPath = std::move(path);
    s.FileSize = size;
    s.Events.resize(events);
    return s;
  };
  auto describe = [](const std::vector<rawParsedSource>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.RawSessionID + "|" + s.TranscriptPath + "|" + std::to_string(s.Events.size()));
    return out;
  };
  // Database first or second: the rollout stays.
  EXPECT_EQ(describe(deduplicateRawSources({src("a", "db", 0, 5), src("a", "/r.jsonl", 10, 2)})),
            (std::vector<std::string>{"a|/r.jsonl|2"}));
  EXPECT_EQ(describe(deduplicateRawSources({src("a", "/r.jsonl", 10, 2), src("a", "db", 0, 5)})),
            (std::vector<std::string>{"a|/r.jsonl|2"}));
  // Same path: the one with more events; other files of the same id stay apart.
  EXPECT_EQ(describe(deduplicateRawSources({src("a", "/r", 10, 1), src("b", "/q", 3, 1), src("a", "/r", 10, 4),
                                            src("a", "/other", 10, 1)})),
            (std::vector<std::string>{"a|/r|4", "a|/other|1", "b|/q|1"}));
  // No id twice: every source stays in its place.
  EXPECT_EQ(describe(deduplicateRawSources({src("b", "/q", 3, 1), src("a", "db", 0, 5), src("c", "/r", 1, 2)})),
            (std::vector<std::string>{"b|/q|1", "a|db|5", "c|/r|2"}));
}

TEST(PeekCodexSessionHeader, IdAndParentFromTheFirstLines) {
  testutil::TempDir dir;
  auto meta = dir.Write("rollout-x.jsonl",
                        "\xEF\xBB\xBF{\"type\":\"session_meta\",\"payload\":{\"id\":\"kid\",\"source\":{\"subagent\":"
                        "{\"thread_spawn\":{\"parent_thread_id\":\"dad\"}}}}}\n");
  EXPECT_EQ(peekCodexSessionHeader(meta), std::make_pair(std::string("kid"), std::string("dad")));
  std::string late;
  for (int i = 0; i < 16; ++i) late += "{\"type\":\"event_msg\"}\n";
  late += "{\"type\":\"session_meta\",\"payload\":{\"id\":\"kid\"}}\n";
  EXPECT_EQ(peekCodexSessionHeader(dir.Write("late.jsonl", late)), std::make_pair(std::string("late"), std::string()));
  EXPECT_EQ(peekCodexSessionHeader(dir.Path("missing.jsonl")).first, "missing");
}

class ScanFixture : public ::testing::Test {
 protected:
  ScanHome h;
};

TEST_F(ScanFixture, SessionsFoldedSortedAndCounted) {
  h.Claude("cc-1", "2025-03-02T08:00:00Z", "claude question");
  h.Codex("root-1", "", "2025-03-01T08:00:00Z", "root task");
  h.Codex("child-1", "root-1", "2025-03-01T09:00:00Z", "sub task");
  h.Codex("old-1", "", "2024-12-01T08:00:00Z", "long ago");  // modified recently, events outside
  // A chain of nine below c0, and a cycle.
  for (int i = 1; i <= 9; ++i) {
    h.Codex("c" + std::to_string(i), "c" + std::to_string(i - 1), "2025-03-03T08:00:0" + std::to_string(i) + "Z",
            "chain");
  }
  h.Codex("x", "y", "2025-02-20T08:00:00Z", "cycle x");
  h.Codex("y", "x", "2025-02-20T08:00:01Z", "cycle y");

  auto r = ScanLocalSessions(h.Options());
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> keys;
  for (const auto& s : r->Sessions) keys.push_back(s.SessionKey + "/" + std::to_string(s.SubagentCount));
  // c9's eighth ancestor is c1; c1 to c8 fold into c0 (which has no file of its own). Each
  // member of the cycle stops at the other: x's source lists under y and y's under x.
  // old-1 was modified inside the window but none of its events lies in it.
  EXPECT_EQ(keys, (std::vector<std::string>{"codex:c1/1", "codex:c0/8", "claude-code:cc-1/0", "codex:root-1/1",
                                            "codex:x/1", "codex:y/1"}));
  EXPECT_EQ(r->Total, 6);
  EXPECT_EQ(r->ByAgent, (std::map<std::string, int>{{"claude-code", 1}, {"codex", 5}}));
  // Agents in target order before sorting.
  auto raw = scanAllLocalSessionsFiltered({}, h.Options());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->first.front().Item.AgentType, "claude-code");
  EXPECT_EQ(r->Days, 30);
}

TEST_F(ScanFixture, FiltersAndEmptyResults) {
  h.Codex("a", "", "2025-03-01T08:00:00Z", "alpha work", "/w/alpha");
  h.Codex("b", "", "2025-03-01T09:00:00Z", "beta work", "/w/beta");
  auto o = h.Options();
  o.Project = "ALPHA";
  auto r = ScanLocalSessions(o);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Sessions.size(), 1u);
  EXPECT_EQ(r->Sessions[0].SessionID, "a");
  o.Project = "";
  o.Query = "Beta WORK";
  r = ScanLocalSessions(o);
  ASSERT_EQ(r->Sessions.size(), 1u);
  EXPECT_EQ(r->Sessions[0].SessionID, "b");

  o.Query = "nothing matches";
  r = ScanLocalSessions(o);
  std::string written;
  AppendScanResultJSON(written, *r);
  EXPECT_EQ(written, json::Marshal(ToJSON(*r)));
  EXPECT_EQ(json::Marshal(ToJSON(*r)),
            "{\"start_date\":\"2025-02-04\",\"end_date\":\"2025-03-05\",\"days\":30,\"total\":0,\"by_agent\":{},"
            "\"projects\":[],\"sessions\":[]}");
  o.Query = "";
  o.SkipLocalScan = true;
  EXPECT_EQ(json::Marshal(ToJSON(*ScanLocalSessions(o))),
            "{\"start_date\":\"2025-02-04\",\"end_date\":\"2025-03-05\",\"days\":30,\"total\":0,\"by_agent\":{},"
            "\"projects\":[],\"sessions\":[]}");
}

TEST_F(ScanFixture, KeysNarrowTheScanAndItsReads) {
  h.Codex("root-1", "", "2025-03-01T08:00:00Z", "root task");
  h.Codex("child-1", "root-1", "2025-03-01T09:00:00Z", "sub task");
  h.Codex("other", "", "2025-03-01T10:00:00Z", "other task");
  h.Claude("cc-1", "2025-03-02T08:00:00Z", "claude question");
  h.Claude("cc-2", "2025-03-02T09:00:00Z", "claude question two");
  resetCachesForTest();

  auto roots = [](const std::vector<scannedSession>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.Item.SessionKey);
    return out;
  };
  const int64_t before = transcriptOpenCount();
  auto r = scanAllLocalSessionsFiltered({"codex:root-1", "claude-code:cc-2"}, h.Options());
  ASSERT_TRUE(r);
  EXPECT_EQ(roots(r->first), (std::vector<std::string>{"claude-code:cc-2", "codex:root-1"}));
  EXPECT_EQ(r->first[1].Item.SubagentCount, 1);
  // The two Codex rollouts of the root and cc-2's file; no other transcript is parsed.
  EXPECT_EQ(transcriptOpenCount() - before, 3);

  // A malformed key among valid ones scans everything.
  r = scanAllLocalSessionsFiltered({"codex:root-1", "garbage"}, h.Options());
  EXPECT_EQ(r->first.size(), 4u);
}

TEST_F(ScanFixture, SameResultWhateverThePoolWidth) {
  for (int i = 0; i < 12; ++i) h.Codex("s" + std::to_string(i), i % 3 == 0 ? "" : "s" + std::to_string(i - i % 3),
                                       "2025-03-01T08:00:" + std::to_string(10 + i) + "Z", "task");
  std::string first;
  for (int width : {1, 6, 2}) {
    resetCachesForTest();
    setParseWorkersForTest(width);
    auto r = ScanLocalSessions(h.Options());
    ASSERT_TRUE(r);
    auto text = json::Marshal(ToJSON(*r));
    if (first.empty()) first = text;
    EXPECT_EQ(text, first) << width;
  }
  setParseWorkersForTest(0);
}

// The listing keeps per file only its figures; merged, they must give the items the events give,
// cold or from the cache, and an unchanged re-scan must read no transcript.
TEST_F(ScanFixture, ListingFromCachedFiguresEqualsTheEventsAndReadsOnlyWhatChanged) {
  // A root with two sub-agents whose turns interleave with its own, in other folders.
  h.Codex("root", "", "2025-03-01T08:00:00Z", "root task", "/w/alpha");
  h.Codex("kid-a", "root", "2025-03-01T07:59:59Z", "first kid", "/w/beta");
  h.Codex("kid-b", "root", "2025-03-01T08:00:01Z", "second kid");
  h.Claude("cc-1", "2025-03-02T08:00:00Z", "claude question");
  h.Antigravity("ag-1", "2025-03-02T09:00:00Z", "gemini question");
  h.Claude("cc-2", "2025-03-02T10:00:00Z", "escaped <b> & \\\"quoted\\\" é 中文");
  for (const auto& [fixture, rel] : std::vector<std::pair<std::string, std::string>>{
           {"claude/tools_meta.jsonl", ".claude/projects/p/c2.jsonl"},
           {"claude/merge_prompts.jsonl", ".claude/projects/p/c1.jsonl"},
           {"claude/streamed.jsonl", ".claude/projects/p/c3.jsonl"},
           // The same session in a second folder: its turns repeat in both sources.
           {"claude/tools_meta.jsonl", ".claude/projects/q/c2.jsonl"}}) {
    auto path = testing::CopyFixture(h.homes.user(), fixture, rel);
    ASSERT_TRUE(platform::SetModTime(path, testing::ScanNow() - std::chrono::hours(1)));
  }
  const auto o = h.Options();
  auto byKey = [](const std::vector<LocalSessionItem>& items) {
    std::map<std::string, std::string> m;
    for (const auto& it : items) m[it.SessionKey] = json::Marshal(ToJSON(it));
    return m;
  };
  auto events = scanAllLocalSessionsFiltered({}, o);
  ASSERT_TRUE(events);
  std::vector<LocalSessionItem> fromEvents;
  for (const auto& s : events->first) {
    EXPECT_FALSE(s.Events.empty()) << s.Item.SessionKey;
    fromEvents.push_back(s.Item);
  }

  resetCachesForTest();
  auto cold = ScanLocalSessions(o);
  ASSERT_TRUE(cold);
  EXPECT_EQ(cold->Total, 7);
  EXPECT_EQ(byKey(cold->Sessions), byKey(fromEvents));
  const auto coldText = json::Marshal(ToJSON(*cold));
  std::string written = "x";
  AppendScanResultJSON(written, *cold);
  EXPECT_EQ(written, "x" + coldText) << "the one-pass writer gives the same text";
  EXPECT_NE(coldText.find("\"tools_used\":[\"Read\"]"), std::string::npos) << coldText;
  EXPECT_EQ(cacheSizesForTest().Parsed, 10u) << "one entry per transcript";

  // Unchanged: only the two files whose turns repeat are read again, for their events.
  int64_t before = transcriptOpenCount();
  auto warm = ScanLocalSessions(o);
  ASSERT_TRUE(warm);
  EXPECT_EQ(transcriptOpenCount() - before, 2);
  EXPECT_EQ(json::Marshal(ToJSON(*warm)), coldText);

  // One file changes: it alone is read, and the answer is the one a cold cache gives.
  h.Claude("cc-1", "2025-03-02T08:30:00Z", "claude question, asked again");
  before = transcriptOpenCount();
  warm = ScanLocalSessions(o);
  ASSERT_TRUE(warm);
  EXPECT_EQ(transcriptOpenCount() - before, 3);
  resetCachesForTest();
  cold = ScanLocalSessions(o);
  ASSERT_TRUE(cold);
  EXPECT_EQ(json::Marshal(ToJSON(*warm)), json::Marshal(ToJSON(*cold)));
  EXPECT_NE(json::Marshal(ToJSON(*cold)), coldText);
}

TEST_F(ScanFixture, BrokenPolicyStillLists) {
  h.Codex("a", "", "2025-03-01T08:00:00Z", "alpha");
  h.homes.data().Write("policy.json", "{not json");
  auto r = ScanLocalSessions(h.Options());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Total, 1);
  EXPECT_EQ(r->Sessions[0].PolicyDecision, "allow");
}

TEST_F(ScanFixture, AntigravityKeysGoStraightToTheirTranscript) {
  h.Antigravity("conv-a", "2025-03-01T08:00:00Z", "ask a");
  h.Antigravity("conv-b", "2025-03-01T09:00:00Z", "ask b");
  struct Case {
    std::string key;
    int64_t opens;
    std::vector<std::string> want;
  };
  // Found under a brain folder: one read. Found nowhere: full discovery, and the root filter
  // keeps only the wanted session (none here). An id that could leave the brain folder is
  // never joined into a path: the same fallback.
  for (const auto& c : std::vector<Case>{{"antigravity:conv-a", 1, {"antigravity:conv-a"}},
                                         {"antigravity:conv-missing", 2, {}},
                                         {"antigravity:../brain/conv-a", 2, {}}}) {
    resetCachesForTest();
    const int64_t before = transcriptOpenCount();
    auto r = scanAllLocalSessionsFiltered({c.key}, h.Options());
    ASSERT_TRUE(r);
    std::vector<std::string> keys;
    for (const auto& s : r->first) keys.push_back(s.Item.SessionKey);
    EXPECT_EQ(keys, c.want) << c.key;
    EXPECT_EQ(transcriptOpenCount() - before, c.opens) << c.key;
  }
}


// The answer's pieces, small or megabytes (then gathered ahead of the writes), put together
// are its text, in order; a writer that refuses a piece hears of nothing after it.
TEST(ScanAnswerPieces, WholeTextInOrderAndStopsAtARefusal) {
  struct shape {
    const char* name;
    size_t items, bytes;  // items of `bytes` bytes each
    size_t huge;          // and one item this large in the middle (0: none)
  };
  const shape shapes[] = {
      {"none", 0, 0, 0},
      {"few", 3, 40, 0},
      {"many small", 20'000, 150, 0},
      {"one larger than a piece", 4'000, 700, size_t{600} << 10},
      {"pieces of about a piece each", 11, (size_t{256} << 10) - 7, 0},
  };
  for (const auto& sh : shapes) {
    std::vector<std::shared_ptr<const listedItem>> items;
    std::string want = "{\"head\":[";
    for (size_t i = 0; i < sh.items; ++i) {
      auto it = std::make_shared<listedItem>();
      const size_t n = (sh.huge && i == sh.items / 2) ? sh.huge : sh.bytes;
      it->JSON.assign(n, char('a' + i % 26));
      it->JSON += std::to_string(i);
      if (i) want += ',';
      want += it->JSON;
      items.push_back(std::move(it));
    }
    want += "]}";
    const ScanAnswer answer("{\"head\":[", std::move(items));
    EXPECT_EQ(answer.Size(), want.size()) << sh.name;
    EXPECT_EQ(answer.Text(), want) << sh.name;

    std::vector<size_t> pieces;
    std::string got;
    EXPECT_TRUE(answer.WriteTo([&](std::string_view p) {
      pieces.push_back(p.size());
      got.append(p);
      return true;
    })) << sh.name;
    EXPECT_EQ(got, want) << sh.name;
    for (size_t n : pieces) EXPECT_TRUE(n <= (size_t{256} << 10) || n > sh.bytes) << sh.name << " piece of " << n;

    // Refused at the first, a middle and the last piece: nothing is written after it.
    for (size_t refuse : {size_t{0}, pieces.size() / 2, pieces.size() - 1}) {
      size_t calls = 0;
      std::string part;
      EXPECT_FALSE(answer.WriteTo([&](std::string_view p) {
        if (calls++ == refuse) return false;
        part.append(p);
        return true;
      })) << sh.name << " refusing piece " << refuse;
      EXPECT_EQ(calls, refuse + 1) << sh.name;
      EXPECT_EQ(part, want.substr(0, part.size())) << sh.name;
    }
  }
}

// The answer as the route writes it from a whole scan, and from the kept items.
std::string Whole(const ScanOptions& o) {
  auto r = ScanLocalSessions(o);
  EXPECT_TRUE(r);
  std::string text;
  if (r) AppendScanResultJSON(text, *r);
  return text;
}

std::string Answer(const ScanOptions& o) {
  auto r = ScanLocalSessionsJSON(o);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : "";
}

// After a change: the answer shows it (differs from `last`), is the text of a whole scan, is
// given again unchanged, and is the same from cold caches. `last` becomes the new answer.
void ExpectChangeAnswered(const char* name, const ScanOptions& o, std::string& last) {
  const std::string warm = Answer(o);
  EXPECT_NE(warm, last) << name << ": the change shows in the answer";
  EXPECT_EQ(warm, Whole(o)) << name;
  EXPECT_EQ(Answer(o), warm) << name << ": kept again";
  resetCachesForTest();
  EXPECT_EQ(Answer(o), warm) << name << ": cold";
  last = warm;
}

// An answer scan keeps its items: unchanged, nothing is read or merged again; one grown file
// is read and merged alone; and the answer is always the text of a scan with cold caches.
TEST_F(ScanFixture, AnswerFromKeptItemsEqualsAColdScan) {
  h.Codex("root", "", "2025-03-01T08:00:00Z", "root task", "/w/alpha");
  h.Codex("kid", "root", "2025-03-01T08:00:01Z", "kid task");
  h.Claude("cc-1", "2025-03-02T08:00:00Z", "claude question");
  h.Claude("cc-2", "2025-03-02T10:00:00Z", "escaped <b> & \\\"quoted\\\" é 中文");
  h.Antigravity("ag-1", "2025-03-02T09:00:00Z", "gemini question");
  auto path = testing::CopyFixture(h.homes.user(), "claude/tools_meta.jsonl", ".claude/projects/p/c2.jsonl");
  ASSERT_TRUE(platform::SetModTime(path, testing::ScanNow() - std::chrono::hours(1)));
  const auto o = h.Options();

  resetCachesForTest();
  const std::string cold = Answer(o);
  EXPECT_EQ(cold, Whole(o));
  EXPECT_EQ(listedCountsForTest().Merged, 5);

  int64_t before = transcriptOpenCount();
  int64_t asked = scanCacheLookupsForTest();
  EXPECT_EQ(Answer(o), cold);
  EXPECT_EQ(transcriptOpenCount() - before, 0);
  // The Claude Code and Codex files are as last listed: the file cache is not asked for them
  // (the Antigravity listing, whose metadata was just written, is not kept).
  EXPECT_EQ(scanCacheLookupsForTest() - asked, 1);
  EXPECT_EQ(listedCountsForTest().Merged, 5) << "nothing merged again";
  EXPECT_EQ(listedCountsForTest().Kept, 5);

  // One more turn in one transcript: it alone is read and its session alone merged.
  auto grown = h.homes.user().Path(".claude/projects/p/cc-1.jsonl");
  auto text = platform::ReadFile(grown);
  ASSERT_TRUE(text);
  h.Write(".claude/projects/p/cc-1.jsonl",
          *text + "{\"type\":\"user\",\"sessionId\":\"cc-1\",\"message\":{\"role\":\"user\",\"content\":\"and "
                  "then?\"},\"timestamp\":\"2025-03-02T08:05:00Z\"}\n");
  before = transcriptOpenCount();
  asked = scanCacheLookupsForTest();
  const std::string warm = Answer(o);
  EXPECT_EQ(transcriptOpenCount() - before, 1);
  EXPECT_EQ(scanCacheLookupsForTest() - asked, 2) << "the grown file is the only other one looked up";
  EXPECT_EQ(listedCountsForTest().Merged, 6);
  EXPECT_NE(warm, cold);
  setResumeMinOffsetForTest(0);  // a checkpoint however near the start
  resetCachesForTest();
  EXPECT_EQ(Answer(o), warm);

  // Its new turn is answered: the file is read from where that turn starts (here with the few
  // bytes before it, the whole small file), and the answer is again the cold one.
  text = platform::ReadFile(grown);
  ASSERT_TRUE(text);
  const std::string reply = "{\"type\":\"assistant\",\"message\":{\"id\":\"m-2\",\"model\":\"claude-y\",\"content\":"
                            "[{\"type\":\"text\",\"text\":\"like this\"}],\"usage\":{\"input_tokens\":7,"
                            "\"output_tokens\":3}},\"timestamp\":\"2025-03-02T08:06:00Z\"}\n";
  h.Write(".claude/projects/p/cc-1.jsonl", *text + reply);
  before = transcriptOpenCount();
  const std::string answered = Answer(o);
  EXPECT_EQ(transcriptOpenCount() - before, 1);
  EXPECT_NE(answered, warm);
  resetCachesForTest();
  EXPECT_EQ(Answer(o), answered);
  setResumeMinOffsetForTest(-1);
}

// Every input the answer shows makes the next answer scan merge again: after each change the
// answer equals that of cold caches and differs from the one before.
TEST_F(ScanFixture, KeptAnswerIsNeverStale) {
  h.Codex("root", "", "2025-03-01T08:00:00Z", "root task", "/w/alpha");
  h.Codex("kid", "root", "2025-03-01T08:00:01Z", "kid task");
  h.Claude("cc-1", "2025-03-02T08:00:00Z", "claude question");
  h.Claude("cc-2", "2025-03-02T10:00:00Z", "second question");
  // A second transcript of cc-1 (as a resumed session writes), listed after cc-2's.
  auto more = [&](const std::string& prompt, const std::string& ts) {
    return "{\"type\":\"user\",\"sessionId\":\"cc-1\",\"message\":{\"role\":\"user\",\"content\":\"" + prompt +
           "\"},\"timestamp\":\"" + ts + "\"}\n";
  };
  const std::string morePath = ".claude/projects/p/zz-cc-1.jsonl";
  h.Write(morePath, more("look around", "2025-03-02T08:00:10Z"));
  const auto cc1 = h.homes.user().Path(".claude/projects/p/cc-1.jsonl");
  auto stateDir = config::StateDir(h.homes.data_home());
  ASSERT_TRUE(stateDir);
  const auto store = state::NewStore(*stateDir);
  // Turns of cc-1 already uploaded, as the hook records them.
  auto synced = [&](int n, Time at) {
    state::SessionState st;
    st.SetSyncedTurns(n);
    const auto key = parser::StateKey("cc-1", cc1);
    ASSERT_TRUE(store.Save(std::string(model::AgentClaudeCode), key, st));
    ASSERT_TRUE(platform::SetModTime(store.PathFor(std::string(model::AgentClaudeCode), key), at));
  };
  auto decide = [&](const std::string& decision) {
    ASSERT_TRUE(policy::UpdatePolicy(h.homes.data_home(), [&](policy::Policy& p) {
      policy::SessionDecision d;
      d.SessionKey = "claude-code:cc-2";
      d.AgentType = "claude-code";
      d.SessionID = "cc-2";
      d.Decision = decision;
      p.SessionDecisions[d.SessionKey] = d;
    }));
  };
  const Time settled = Now() - std::chrono::minutes(1);
  struct change {
    const char* name;
    std::function<void(ScanOptions&)> apply;
  };
  const std::vector<change> changes = {
      {"a transcript grows", [&](ScanOptions&) { h.Claude("cc-2", "2025-03-02T11:00:00Z", "second, reworded"); }},
      {"a session's second transcript grows",
       [&](ScanOptions&) {
         h.Write(morePath, more("look around", "2025-03-02T08:00:10Z") +
                               "{\"type\":\"assistant\",\"sessionId\":\"cc-1\",\"message\":{\"id\":\"m-a1\","
                               "\"model\":\"claude-x\",\"content\":[{\"type\":\"text\",\"text\":\"found it\"}],"
                               "\"usage\":{\"input_tokens\":3,\"output_tokens\":2}},\"timestamp\":\"2025-03-02T08:00:20Z\"}\n");
       }},
      {"a sub-agent's rollout grows", [&](ScanOptions&) { h.Codex("kid", "root", "2025-03-01T09:00:00Z", "kid, again"); }},
      {"a sub-agent gets another parent", [&](ScanOptions&) { h.Codex("kid", "", "2025-03-01T09:00:00Z", "kid, again"); }},
      {"a session becomes a sub-agent", [&](ScanOptions&) { h.Codex("kid", "root", "2025-03-01T09:00:00Z", "kid, again"); }},
      {"a transcript appears", [&](ScanOptions&) { h.Claude("cc-3", "2025-03-03T08:00:00Z", "third"); }},
      {"a transcript goes",
       [&](ScanOptions&) { ASSERT_TRUE(platform::RemoveFile(h.homes.user().Path(".claude/projects/p/cc-3.jsonl"))); }},
      {"a state file appears", [&](ScanOptions&) { synced(1, settled); }},
      {"a state file changes", [&](ScanOptions&) { synced(0, settled - std::chrono::seconds(5)); }},
      {"a session's decision", [&](ScanOptions&) { decide("deny"); }},
      {"the upload mode",
       [&](ScanOptions&) {
         ASSERT_TRUE(policy::UpdatePolicy(h.homes.data_home(), [](policy::Policy& p) {
           p.UploadMode = std::string(policy::ModeManual);
           p.SessionDecisions.clear();
         }));
       }},
      {"the window", [&](ScanOptions& o) { o.Days = 3; }},
  };
  auto o = h.Options();
  std::string last = Answer(o);
  for (const auto& c : changes) {
    c.apply(o);
    ExpectChangeAnswered(c.name, o, last);
  }
}

// The answer after a few sessions changed is made from the kept one: items take their new
// places (ties in time ordered by key), and the head's counts and projects follow items that
// come and go. After each change the answer is that of a whole scan and of cold caches.
TEST_F(ScanFixture, AnswerAfterFewChangesEqualsAColdScan) {
  auto name = [](int i) { return std::string("cc-") + (i < 10 ? "0" : "") + std::to_string(i); };
  auto ts = [](int day, int hour, int minute = 0) {
    char b[32];
    std::snprintf(b, sizeof b, "2025-03-%02dT%02d:%02d:00Z", day, hour, minute);
    return std::string(b);
  };
  // Twenty sessions over three projects; cc-01 to cc-04 end at the same second.
  for (int i = 1; i <= 20; ++i) {
    h.Claude(name(i), i <= 4 ? ts(2, 8) : ts(1 + i % 4, 8 + i % 12), "question " + std::to_string(i),
             "/w/" + std::string(i % 3 == 0 ? "alpha" : i % 3 == 1 ? "beta" : "gamma"));
  }
  h.Claude("solo", ts(2, 7), "the only one here", "/w/solo");
  h.Codex("cx", "", ts(3, 9), "codex task", "/w/alpha");
  h.Antigravity("ag", ts(2, 9), "gemini question");
  const auto claudePath = [&](const std::string& id) { return h.homes.user().Path(".claude/projects/p/" + id + ".jsonl"); };
  struct change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<change> changes = {
      {"a session moves to the top", [&] { h.Claude(name(7), ts(4, 23), "question 7, later"); }},
      {"a session among others of its second changes", [&] { h.Claude(name(1), ts(2, 8), "question 1, again"); }},
      {"a session ends with others at the same second", [&] { h.Claude(name(9), ts(2, 8), "question 9, again"); }},
      {"two sessions swap places",
       [&] {
         h.Claude(name(5), ts(1, 1), "question 5, earlier");
         h.Claude(name(6), ts(4, 22), "question 6, later");
       }},
      {"a session grows by a line",
       [&] {
         auto text = platform::ReadFile(claudePath(name(11)));
         ASSERT_TRUE(text);
         h.Write(".claude/projects/p/" + name(11) + ".jsonl",
                 *text + "{\"type\":\"user\",\"sessionId\":\"" + name(11) +
                     "\",\"message\":{\"role\":\"user\",\"content\":\"and then?\"},\"timestamp\":\"" + ts(4, 21) +
                     "\"}\n");
       }},
      {"a transcript rewritten in place, shorter and earlier",
       [&] {
         h.Claude(name(3), ts(1, 2), "q");
         ASSERT_TRUE(platform::SetModTime(claudePath(name(3)), testing::ScanNow() - std::chrono::hours(2)));
       }},
      {"a project's only session goes", [&] { ASSERT_TRUE(platform::RemoveFile(claudePath("solo"))); }},
      {"a new project's session appears", [&] { h.Claude("fresh", ts(3, 3), "new here", "/w/fresh"); }},
      {"an agent's only session goes",
       [&] {
         ASSERT_TRUE(platform::RemoveFile(
             h.homes.user().Path(".gemini/antigravity/brain/ag/.system_generated/logs/transcript.jsonl")));
       }},
      {"most sessions change at once",
       [&] {
         for (int i = 1; i <= 20; ++i) h.Claude(name(i), ts(1 + (i * 7) % 4, 8 + i % 5), "round two " + std::to_string(i));
       }},
      {"one session appears and another goes",
       [&] {
         ASSERT_TRUE(platform::RemoveFile(claudePath(name(12))));
         h.Claude(name(21), ts(4, 8), "question 21", "/w/beta");
       }},
  };
  const auto o = h.Options();
  std::string last = Answer(o);
  EXPECT_EQ(last, Whole(o));
  for (const auto& c : changes) {
    c.apply();
    ExpectChangeAnswered(c.name, o, last);
  }
}

// A state file written within the last second may still change within the same time stamp:
// its session is merged again on every scan until it settles.
TEST_F(ScanFixture, FreshStateFileIsNotTrusted) {
  h.Claude("cc-1", "2025-03-02T08:00:00Z", "claude question");
  const auto cc1 = h.homes.user().Path(".claude/projects/p/cc-1.jsonl");
  auto stateDir = config::StateDir(h.homes.data_home());
  ASSERT_TRUE(stateDir);
  const auto store = state::NewStore(*stateDir);
  state::SessionState st;
  st.SetSyncedTurns(1);
  ASSERT_TRUE(store.Save(std::string(model::AgentClaudeCode), parser::StateKey("cc-1", cc1), st));
  const auto o = h.Options();
  resetCachesForTest();
  const auto first = Answer(o);
  EXPECT_NE(first.find("\"sync_status\":\"synced\""), std::string::npos) << first;
  EXPECT_EQ(Answer(o), first);
  EXPECT_EQ(listedCountsForTest().Merged, 2);
  EXPECT_EQ(listedCountsForTest().Kept, 0);
}

}  // namespace
}  // namespace tl::sync
