#include <gtest/gtest.h>

#include "base/crypto.h"
#include "parser/lines.h"
#include "redact/redact.h"
#include "sync/sync.h"
#include "sync/test_support.h"

namespace tl::sync {
namespace {

using testing::ReadFixture;

// Every record the stream hands on, minified.
std::vector<std::string> Records(std::string_view path, linePrefilter pre = nullptr) {
  std::vector<std::string> out;
  auto st = streamJSONLLines(path, pre, [&](const parser::JSONObject& o) { out.push_back(simdjson::minify(o)); });
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  return out;
}

// A source serving `text` in blocks of `block` bytes and failing after `failAfter` blocks.
parser::ByteSource Source(std::string text, size_t block, int failAfter = -1) {
  auto pos = std::make_shared<size_t>(0);
  auto served = std::make_shared<int>(0);
  return [=](char* buf, size_t cap) -> Result<size_t> {
    if (failAfter >= 0 && *served == failAfter) return Fail(Error("read /x/t.jsonl: input/output error"));
    ++*served;
    size_t n = std::min({cap, block, text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, n);
    *pos += n;
    return n;
  };
}

TEST(StreamJSONLLines, ByteOrderMarkCRLFAndBlankLinesReadAsTheCleanFile) {
  testutil::TempDir dir;
  auto clean = Records(testing::FixturePath("claude/clean.jsonl"));
  ASSERT_EQ(clean.size(), 3u);
  EXPECT_EQ(Records(testing::FixturePath("claude/bom_crlf.jsonl")), clean);
  // The last line lacks its line feed; a half-written line before the end is skipped silently.
  EXPECT_EQ(Records(dir.Write("t.jsonl", "{\"a\":1}\n{\"b\":\n null \n[1]\n{\"c\":3}")),
            (std::vector<std::string>{"{\"a\":1}", "{\"c\":3}"}));
  // The prefilter sees the raw bytes; rejected lines are never decoded.
  EXPECT_EQ(Records(testing::FixturePath("claude/clean.jsonl"),
                    [](std::string_view l) { return containsAnyBytes(l, {"\"assistant\""}); })
                .size(),
            1u);
}

TEST(StreamJSONLLines, LinesAcrossBlocksAndReadErrors) {
  const std::string text = "{\"a\":\"" + std::string(200, 'x') + "\"}\r\n\n{\"b\":2}\n{\"c\":3}";
  std::vector<std::string> seen;
  auto collect = [&](const parser::JSONObject& o) { seen.push_back(simdjson::minify(o)); };
  ASSERT_TRUE(streamJSONLLinesFrom(Source(text, 7), nullptr, collect));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], "{\"c\":3}");

  seen.clear();
  auto st = streamJSONLLinesFrom(Source(text, 7, 3), nullptr, collect);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read /x/t.jsonl: input/output error");

  EXPECT_FALSE(streamJSONLLines("/nonexistent/t.jsonl", nullptr, collect));
}

TEST(StreamJSONLLines, AReadErrorMidFileGivesTheErrorAndNoEvents) {
  testutil::TestHomes homes;
  const std::string text = ReadFixture("claude/two_turns.jsonl");
  auto path = homes.user().Write("t.jsonl", text);
  auto previous = setTranscriptOpener([&](std::string_view) -> Result<parser::ByteSource> {
    return Source(text, text.size() / 2 + 1, 1);
  });
  auto r = parseTranscriptFileWithContext("claude-code", path, Time{}, FromUnix(1'700'000'000), {}, {}, nullptr);
  setTranscriptOpener(previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read /x/t.jsonl: input/output error");
  // The same file read whole gives its turns.
  auto ok = parseTranscriptFileWithContext("claude-code", path, Time{}, FromUnix(1'700'000'000), {}, {}, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Session.events().size(), 2u);
}

TEST(ContainsAnyBytes, QuotedNamesInOnePassAndOtherNeedles) {
  struct Case {
    std::string line;
    std::initializer_list<std::string_view> needles;
    bool want;
  } cases[] = {
      {R"({"type":"assistant"})", {"\"ai-title\"", "\"assistant\""}, true},
      {R"({"type":"assistants"})", {"\"ai-title\"", "\"assistant\""}, false},
      {R"({"text":"say \"assistant\" here"})", {"\"ai-title\"", "\"assistant\""}, false},
      {R"({"text":"say \"assistant"})", {"\"ai-title\"", "\"assistant\""}, true},
      {R"({"x":"function_call_result"})", {"\"function_call\"", "\"reasoning\""}, false},
      {R"("assistant)", {"\"ai-title\"", "\"assistant\""}, false},
      {R"(ends with a quote ")", {"\"user\"", "\"text\""}, false},
      {R"({"role":"user"})", {"\"user\""}, true},
      {"plain words", {"words", "none"}, true},
      {"", {"\"user\"", "\"text\""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(containsAnyBytes(c.line, c.needles), c.want) << c.line;
}

TEST(ParseTranscriptFile, UnsupportedAgent) {
  for (std::string agent : {"gemini", "Claude-Code", ""}) {
    auto r = parseTranscriptFileWithContext(agent, "/x.jsonl", Time{}, Time{}, {}, {}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported agent: " + agent);
  }
}

TEST(ParseTimestamp, KeysFormsAndRanges) {
  const Time fallback = FromUnix(1'600'000'000);
  struct Case {
    const char* record;
    const char* want;  // RFC 3339 nano; "fallback" for the fallback
  } cases[] = {
      {R"({"timestamp":"2025-03-01T08:15:30.123456789+08:00"})", "2025-03-01T00:15:30.123456789Z"},
      {R"({"timestamp":"2025-03-01T08:15:30Z"})", "2025-03-01T08:15:30Z"},
      {R"({"ts":1740816930})", "2025-03-01T08:15:30Z"},
      {R"({"ts":1740816930250})", "2025-03-01T08:15:30.25Z"},
      {R"({"ts":1740816930.9})", "2025-03-01T08:15:30Z"},
      {R"({"time":12345})", "fallback"},
      {R"({"timestamp":"yesterday","created_at":"2025-03-01T08:15:30Z"})", "2025-03-01T08:15:30Z"},
      {R"({"createdAt":"  "})", "fallback"},
      // A count of nanoseconds read as milliseconds lies beyond our clock: no time for that key.
      {R"({"ts":1740816930123456789})", "fallback"},
      {R"({"time":1740816930123456789,"ts":1740816930})", "2025-03-01T08:15:30Z"},
      // Seconds past the year 2262 would wrap to long ago (and the session vanish by the cut-off).
      {R"({"ts":99999999999})", "fallback"},
      {R"({"time":99999999999,"ts":1740816930})", "2025-03-01T08:15:30Z"},
      {R"({"timestamp":-5})", "fallback"},
      {R"({"timestamp":"1740816930"})", "fallback"},
      {R"({})", "fallback"},
  };
  for (const auto& c : cases) {
    parser::JSONDoc doc;
    auto obj = doc.ParseObject(c.record);
    ASSERT_TRUE(obj) << c.record;
    const Time got = parseTimestamp(obj, fallback);
    EXPECT_EQ(FormatRFC3339Nano(got), std::string(c.want) == "fallback" ? FormatRFC3339Nano(fallback) : c.want)
        << c.record;
  }
  EXPECT_EQ(parseTimestamp(std::nullopt, Time{}), Time{});
}

TEST(DeterministicUID, HashesTheRedactedPrompt) {
  auto t = *ParseRFC3339("2025-03-01T08:15:30.25Z");
  EXPECT_EQ(deterministicUID("codex", "S", "sync-turn-2", t, "P"),
            "sync_" + crypto::Sha256Hex("codex|S|sync-turn-2|2025-03-01T08:15:30.25Z|P").substr(0, 24));
  const std::string secret = "deploy with ghp_" + std::string(36, 'a');
  ASSERT_NE(redact::Text(secret), secret);
  EXPECT_EQ(deterministicUID("codex", "S", "sync-turn-1", t, secret),
            "sync_" + crypto::Sha256Hex("codex|S|sync-turn-1|2025-03-01T08:15:30.25Z|" + redact::Text(secret))
                          .substr(0, 24));
}

TEST(BuildBackfillEvent, FixedParts) {
  config::Config cfg;
  cfg.Org = "acme";
  cfg.Employee_.Name = "Wei";
  backfillTurn turn{"claude-code", "s1", 3, "", "m", " hi ", "ok", {}, {"Read"}, {"/a"},
                    *ParseRFC3339("2025-03-01T08:15:30.75Z"), "/t.jsonl"};
  turn.Tokens.InputTokens = 5;
  auto ev = buildBackfillEventWithProject(turn, cfg, model::Project{"k", "n", "", "", ""});
  EXPECT_EQ(ev.TurnID, "sync-turn-3");
  EXPECT_EQ(ev.HookEvent_, "turn_complete");
  EXPECT_EQ(ev.Status, "completed");
  EXPECT_EQ(ev.DurationMs, 0);
  EXPECT_EQ(ev.Timestamp, "2025-03-01T08:15:30Z");
  EXPECT_EQ(ev.Prompt, "hi");
  EXPECT_EQ(ev.Tokens.TotalTokens, 5);
  EXPECT_EQ(ev.Project_.Key, "k");
  EXPECT_EQ(ev.OrgSlug, "acme");
  EXPECT_EQ(json::Marshal(ev.RawMeta), R"({"backfill":true,"transcript_path":"/t.jsonl"})");
  EXPECT_EQ(ev.EventUID, deterministicUID("claude-code", "s1", "sync-turn-3", turn.TurnTime, " hi "));
  EXPECT_EQ(ev.EventUID.size(), 29u);
}

TEST(AdvanceSessionState, RaisesNeverLowersAndKeysByPathWithoutSession) {
  testutil::TestHomes homes;
  auto store = state::NewStore(homes.data().Path("state"));
  state::SessionState s;
  s.TranscriptOffset = 5000;
  s.TurnCount = 7;
  s.LastUserInput = "keep me";
  s.LastPromptUnixMs = 42;
  ASSERT_TRUE(store.Save("codex", "s1", s));
  model::TokenUsage total;
  total.TotalTokens = 900;
  ASSERT_TRUE(advanceSessionState(&store, "codex", " s1 ", "/t/a.jsonl", 3000, 9, total));
  auto got = store.Load("codex", "s1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->TranscriptOffset, 5000);
  EXPECT_EQ(got->TurnCount, 9);
  EXPECT_EQ(got->SyncedTurns, 9);
  EXPECT_EQ(got->TranscriptPath, "/t/a.jsonl");
  EXPECT_EQ(got->LastUserInput, "keep me");
  EXPECT_EQ(got->LastPromptUnixMs, 42);
  ASSERT_TRUE(got->LastCodexTotal);
  EXPECT_EQ(got->LastCodexTotal->TotalTokens, 900);

  // No Codex total leaves the stored one; a lower count keeps the higher one synced.
  ASSERT_TRUE(advanceSessionState(&store, "codex", "s1", "", 9000, 2, std::nullopt));
  got = store.Load("codex", "s1");
  EXPECT_EQ(got->TranscriptOffset, 9000);
  EXPECT_EQ(got->SyncedTurns, 9);
  EXPECT_EQ(got->LastCodexTotal->TotalTokens, 900);

  ASSERT_TRUE(advanceSessionState(&store, "claude-code", "  ", " /t/b.jsonl ", 10, 1, std::nullopt));
  got = store.Load("claude-code", "/t/b.jsonl");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->TranscriptOffset, 10);
  EXPECT_EQ(got->SyncedTurns, 1);

  EXPECT_TRUE(advanceSessionState(nullptr, "codex", "s1", "", 1, 1, std::nullopt));
  EXPECT_TRUE(advanceSessionState(&store, "codex", "", " ", 1, 1, std::nullopt));
}

TEST(ScanParseContext, HomeAndDetection) {
  auto ctx = newScanParseContext(" /home/u/./x/../ ");
  EXPECT_EQ(ctx->homeDir, testutil::Native("/home/u"));
  ASSERT_TRUE(ctx->projCache);
  testutil::TempDir dir;
  dir.Write("repo/.kestrel-metric.json", R"({"project_key":"acme/repo","project_name":"Repo"})");
  EXPECT_EQ(detectProject(ctx.get(), dir.Path("repo")).Key, "acme/repo");
  EXPECT_EQ(ctx->projCache->Size(), 1u);
  EXPECT_EQ(detectProject(nullptr, dir.Path("repo")).Key, "acme/repo");
}

}  // namespace
}  // namespace tl::sync
