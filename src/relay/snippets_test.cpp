/*
 * Checks the id and cutting helpers, then both snippet routes: the server route against a scripted
 * FakeServer, the local one against sessions written into a ScanHome or a scan function handed in.
 * The expected numbers follow from the limits of 12 turns, 3 sessions and 18 snippets, so changing
 * one of those limits moves them.
 */
#include "relay/snippets.h"

#include <gtest/gtest.h>

#include "sync/scan_test_support.h"
#include "testutil/fake_server.h"

namespace tl::relay {
namespace {

using testutil::FakeServer;

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(RelaySnippets, UniqueSessionIDsAndCutting) {
  // The list's "a" repeats the trimmed single id, the second "b" repeats the first, and the blank
  // entry is dropped.
  EXPECT_EQ(collectUniqueSessionIDs("  a ", {"b", "a", " ", "b", " c"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(collectUniqueSessionIDs("", {}), std::vector<std::string>{});

  std::string zh240 = repeat("汉", 240);
  EXPECT_EQ(truncateRunes(zh240, 240), zh240);
  // 241 characters of three UTF-8 bytes each: a limit counted in bytes would cut far earlier and
  // fail here.
  EXPECT_EQ(truncateRunes(zh240 + "字", 240), zh240 + "…");
  EXPECT_EQ(truncateRunes(repeat("a", 321), 320), repeat("a", 320) + "…");
}

// Builds a session reply of `events` numbered turns plus one blank turn. The last numbered turn
// has no work summary, so its response summary has to stand in.
json::Value detailWith(int events, const std::string& session) {
  json::Value list = json::Value::array();
  for (int i = 1; i <= events; ++i) {
    json::Value e = json::Value::object();
    e["session_id"] = session;
    e["prompt"] = "  prompt " + std::to_string(i) + " ";
    e["work_summary"] = i == events ? "" : "work " + std::to_string(i);
    e["response_summary"] = "reply " + std::to_string(i);
    list.push_back(e);
  }
  // One turn with no text at all gives nothing.
  list.push_back(json::Value{{"prompt", " "}, {"work_summary", ""}, {"response_summary", ""}});
  return json::Value{{"session", {{"session_id", session}}}, {"events", list}};
}

TEST(RelaySnippets, FromTheServer) {
  FakeServer fs;
  for (const std::string id : {"s1", "s2", "s3", "s4", "s5"}) {
    // With the blank turn, s1 answers with 31 events and the others with 11.
    fs.Script("GET", "/api/v1/sessions/" + id, {FakeServer::JSONReply(200, detailWith(id == "s1" ? 30 : 10, id))});
  }
  config::Config cfg;
  cfg.ServerURL = fs.URL();
  auto client = remote::NewClient(cfg);
  auto snippets = fetchSessionTurnSnippets(Context::Background(), &client, {"s1", "s2", "s3", "s4", "s5"});

  // The last 12 events of s1 (20 to 30, and a blank one that gives nothing), then s2 until 18
  // snippets are held; s3 is never asked.
  ASSERT_EQ(snippets.size(), 18u);
  // The window over 31 events starts at index 19, which is prompt 20.
  EXPECT_EQ(snippets[0].SessionID, "s1");
  EXPECT_EQ(snippets[0].Prompt, "prompt 20");
  EXPECT_EQ(snippets[0].Summary, "work 20");
  EXPECT_EQ(snippets[10].Prompt, "prompt 30");
  EXPECT_EQ(snippets[10].Summary, "reply 30");  // blank work summary: the response summary
  EXPECT_EQ(snippets[17].SessionID, "s2");
  // s1 fills 11 places, its blank turn none, which leaves 7 for s2; its 11 events fit the window,
  // so it starts at prompt 1 and ends at prompt 7.
  EXPECT_EQ(snippets[17].Prompt, "prompt 7");
  EXPECT_EQ(fs.RequestsTo("GET", "/api/v1/sessions/s3").size(), 0u);
  auto asked = fs.RequestsTo("GET", "/api/v1/sessions/s1");
  ASSERT_EQ(asked.size(), 1u);
  // The window is also sent to the server as a limit, not just applied to the reply.
  EXPECT_NE(asked[0].Query.find("limit=12"), std::string::npos);

  EXPECT_TRUE(fetchSessionTurnSnippets(Context::Background(), nullptr, {"s1"}).empty());
  // An unreachable session is skipped.
  EXPECT_TRUE(fetchSessionTurnSnippets(Context::Background(), &client, {"missing"}).empty());
}

TEST(RelaySnippets, FromTheLocalScan) {
  sync::testing::ScanHome home;
  home.Claude("sess-a", "2025-03-04T10:00:00Z", "write the design doc");
  home.Claude("sess-b", "2025-03-04T11:00:00Z", "other work");
  auto opts = home.Options();
  // No scan function is passed, so the real local scan runs over the ScanHome. The padded id must
  // still match, and the unknown one adds nothing.
  auto snippets = collectLocalSessionTurnSnippets(Context::Background(), opts.HomeDir, opts.UserHome, opts.Now,
                                                  config::Config{}, {" sess-a ", "nope"});
  ASSERT_EQ(snippets.size(), 1u);
  EXPECT_EQ(snippets[0].SessionID, "sess-a");
  EXPECT_EQ(snippets[0].Prompt, "write the design doc");
  EXPECT_NE(snippets[0].Summary.find("done: write the design doc"), std::string::npos);

  EXPECT_TRUE(collectLocalSessionTurnSnippets(Context::Background(), opts.HomeDir, opts.UserHome, opts.Now,
                                              config::Config{}, {" "})
                  .empty());
  // Cancelled before the call, so the function returns ahead of its scan.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(
      collectLocalSessionTurnSnippets(ctx, opts.HomeDir, opts.UserHome, opts.Now, config::Config{}, {"sess-a"}).empty());
}

TEST(RelaySnippets, LocalFallbackAndTheThreeSessionLimit) {
  sync::testing::ScanHome home;
  auto opts = home.Options();
  // Sessions the scan reports but the preview cannot find: each gives its own first prompt and
  // latest summary; only the first three matched sessions count.
  auto scan = [](const sync::ScanOptions&) -> Result<sync::ScanResult> {
    sync::ScanResult r;
    // "other" is not asked for and must not count as one of the three matches; g4 is the fourth
    // match and ends the loop.
    for (const std::string id : {"g1", "other", "g2", "g3", "g4"}) {
      sync::LocalSessionItem item;
      item.SessionKey = "claude-code:" + id;
      item.SessionID = id;
      item.FirstPrompt = " first " + id + " ";
      item.LatestSummary = id == "g2" ? "" : "latest " + id;
      r.Sessions.push_back(item);
    }
    return r;
  };
  auto snippets = collectLocalSessionTurnSnippets(Context::Background(), opts.HomeDir, opts.UserHome, opts.Now,
                                                  config::Config{}, {"g1", "g2", "g3", "g4"}, scan);
  ASSERT_EQ(snippets.size(), 3u);
  EXPECT_EQ(snippets[0].SessionID, "g1");
  EXPECT_EQ(snippets[0].Prompt, "first g1");
  EXPECT_EQ(snippets[0].Summary, "latest g1");
  // g2 has no latest summary and the fallback has no response summary to offer, yet the snippet
  // stays because its prompt has text.
  EXPECT_EQ(snippets[1].Summary, "");
  EXPECT_EQ(snippets[2].SessionID, "g3");
  // A failed scan must come out as an empty list.
  auto failing = [](const sync::ScanOptions&) -> Result<sync::ScanResult> { return Fail(Error("scan failed")); };
  EXPECT_TRUE(collectLocalSessionTurnSnippets(Context::Background(), opts.HomeDir, opts.UserHome, opts.Now,
                                              config::Config{}, {"g1"}, failing)
                  .empty());
}

}  // namespace
}  // namespace tl::relay
