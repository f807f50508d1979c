/*
 * Exercises the scan cache for parsed transcripts and the metadata caches by counting work rather
 * than timing it: transcripts opened, bytes streamed and sqlite3 runs. A test writes a file below
 * a temporary home, gives it a chosen modification time, reads it through the cache, changes one
 * thing and reads again. The caches, their budget and the counters outlive a single test, so the
 * fixtures reset the caches around each one and the counters are compared as differences. Further
 * fixtures add resuming a grown transcript, checked against a whole read of the same bytes, and a
 * logging sqlite3 placed first on PATH.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "parser/sqlite_fixture_test.h"
#include "platform/env.h"
#include "sync/scan.h"
#include "sync/sync.h"
#include "sync/test_support.h"

namespace tl::sync {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Files with this time can be stored, while one stamped Now() is parsed on every read. Tests add
// hours to it to show a change that still counts as settled.
const Time kOld = FromUnix(1'740'900'000);  // well over a second ago: settled

// Base fixture: a temporary home with empty caches. Tests put a transcript in place with
// Transcript, read it with Cached and wrap the read in Opens to tell a hit (0 opens) from a miss
// (1 open).
class Caches : public ::testing::Test {
 protected:
  // Cleared before as well as after, so neither an entry left by earlier code in the process nor
  // one left by this test can turn an expected miss into a hit.
  void SetUp() override { resetCachesForTest(); }
  void TearDown() override { resetCachesForTest(); }

  // A transcript of the fixture at rel below the home, modified at `mtime`.
  std::string Transcript(const std::string& rel, const std::string& fixture, Time mtime = kOld) {
    // The copy comes first and the time second, because writing the file would move its
    // modification time again.
    auto p = testing::CopyFixture(homes.user(), fixture, rel);
    EXPECT_TRUE(platform::SetModTime(p, mtime));
    return p;
  }
  // Reads through the cache the way a scan does: size and time are taken from disk at the moment
  // of the call, so a change made between two calls shows up as a different lookup.
  Result<scannedFilePtr> Cached(const std::string& agent, const std::string& path, const cachedParseOptions& o) {
    auto info = platform::Stat(path);
    EXPECT_TRUE(info);
    return scanTranscriptCached(agent, path, info->size, info->mod_time, nullptr, o);
  }
  // The number of transcripts opened while fn ran.
  template <class F>
  int64_t Opens(F&& fn) {
    // The counter keeps running across tests, so the difference is what counts. fn runs on this
    // thread, and opens by other threads in that span would be included.
    const int64_t before = transcriptOpenCount();
    fn();
    return transcriptOpenCount() - before;
  }

  testutil::TestHomes homes;
};

// Walks one path through its states in order; each step relies on the entry left by the step
// before, so the blocks cannot be reordered.
TEST_F(Caches, FreshFilesAreParsedNotStoredAndIdentityChangesMissOnce) {
  auto path = Transcript(".claude/projects/p/s.jsonl", "claude/two_turns.jsonl", Now());
  cachedParseOptions o;
  // The s suffix keeps the embedded NUL. As a plain C string both this key and the renamed one
  // below would end at "acme" and compare equal, and the identity change would go unnoticed.
  o.CfgKey = "acme\0e1"s;
  // Modified within the last second: parsed every time, never stored.
  EXPECT_EQ(Opens([&] { ASSERT_TRUE(Cached("claude-code", path, o)); }), 1);
  // The second read still opens the file, which shows that the first one left nothing behind.
  EXPECT_EQ(Opens([&] { ASSERT_TRUE(Cached("claude-code", path, o)); }), 1);
  EXPECT_EQ(cacheSizesForTest().Parsed, 0u);

  // A second later it settles: stored once, then served with no open.
  ASSERT_TRUE(platform::SetModTime(path, Now() - 2s));
  EXPECT_EQ(Opens([&] { ASSERT_TRUE(Cached("claude-code", path, o)); }), 1);
  scannedFilePtr hit;
  EXPECT_EQ(Opens([&] { hit = *Cached("claude-code", path, o); }), 0);
  EXPECT_EQ(hit->Fold.RawCount, 2);
  EXPECT_EQ(cacheSizesForTest().Parsed, 1u);

  // Another reporting identity (name or organisation), or another window: one miss, then hits.
  o.CfgKey = "acme\0e1-renamed"s;
  EXPECT_EQ(Opens([&] { ASSERT_TRUE(Cached("claude-code", path, o)); }), 1);
  EXPECT_EQ(Opens([&] { ASSERT_TRUE(Cached("claude-code", path, o)); }), 0);
  // Now() is taken once and kept in o, so the next two reads share the same window: the first
  // misses, the second hits.
  o.EndExclusive = Now();
  EXPECT_EQ(Opens([&] { ASSERT_TRUE(Cached("claude-code", path, o)); }), 1);
  EXPECT_EQ(Opens([&] { ASSERT_TRUE(Cached("claude-code", path, o)); }), 0);
  // A changed file misses.
  testing::CopyFixture(homes.user(), "claude/clean.jsonl", ".claude/projects/p/s.jsonl");
  // This time differs from the Now() - 2s set earlier, and it is settled, so the new content is
  // parsed once and stored.
  ASSERT_TRUE(platform::SetModTime(path, kOld));
  EXPECT_EQ(Opens([&] { ASSERT_TRUE(Cached("claude-code", path, o)); }), 1);
  // A parse error is returned and not stored.
  EXPECT_FALSE(scanTranscriptCached("claude-code", homes.user().Path("missing.jsonl"), 5, kOld, nullptr, o));
  // Still one entry after misses under two identities, a new window and new content: a later
  // result for a path takes the place of the earlier one instead of piling up beside it.
  EXPECT_EQ(cacheSizesForTest().Parsed, 1u);
}

// Compares the pointers, not the values: the second read hands out the very object the first one
// stored, so a caller that altered it would alter it for later hits too.
TEST_F(Caches, HitsShareTheCachedFigures) {
  auto path = Transcript("c/agent-transcripts/a.jsonl", "cursor/agent.jsonl");
  cachedParseOptions o;  // Cursor has no metadata: the empty fingerprint
  auto first = Cached("cursor", path, o);
  auto second = Cached("cursor", path, o);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*second)->Fold.RawCount, 2);
}

// Works directly on the store and lookup calls with made-up paths, so no files are needed and
// entry sizes can be controlled. The one-character names give the entries equal sizes, which the
// exact byte sums below depend on.
TEST_F(Caches, TheBudgetEvictsTheLeastRecentlyUsedHalf) {
  auto value = std::make_shared<scannedFile>();
  // Long enough to need its own heap block, so the entry holds more than the fixed-size struct.
  value->SessionID = "a session id longer than a short string";
  auto store = [&](const std::string& path, Time end = kOld) {
    storeScanCache("codex", path, 1, kOld, "fp", "k", kOld, end, value);
  };
  // The defaults repeat what store wrote, so a call that overrides one argument tests that
  // argument alone. A successful call is a real hit and refreshes the entry, so the order of these
  // checks can affect a later eviction.
  auto has = [&](const std::string& path, int64_t size = 1, Time mtime = kOld, const char* fp = "fp",
                 const char* agent = "codex", Time end = kOld) {
    return lookupScanCache(agent, path, size, mtime, fp, "k", kOld, end) != nullptr;
  };
  store("/t/0");
  const size_t each = cacheSizesForTest().ParsedBytes;
  ASSERT_GT(each, 0u);
  // Room for ten and a half entries: ten fit, and the eleventh goes over the budget. The extra
  // half keeps the limit away from an exact multiple of the entry size.
  setScanCacheBudgetForTest(10 * each + each / 2);
  for (int i = 1; i < 10; ++i) store("/t/" + std::to_string(i));
  EXPECT_EQ(cacheSizesForTest().Parsed, 10u);
  // Storing a cached path again replaces it and evicts nothing.
  store("/t/7");
  EXPECT_EQ(cacheSizesForTest().Parsed, 10u);
  EXPECT_EQ(cacheSizesForTest().ParsedBytes, 10 * each);
  // A hit refreshes an old entry, so the eviction keeps it.
  ASSERT_TRUE(has("/t/0"));
  // The eleventh entry overflows the budget. By last use the order is 0, 7, 9, 8, 6, then 5 down
  // to 1, so the five oldest (1 to 5) go and six remain with the new one.
  store("/t/n");
  EXPECT_EQ(cacheSizesForTest().Parsed, 6u);
  EXPECT_EQ(cacheSizesForTest().ParsedBytes, 6 * each);
  EXPECT_TRUE(has("/t/0"));
  EXPECT_TRUE(has("/t/7"));
  EXPECT_FALSE(has("/t/1"));
  EXPECT_TRUE(has("/t//n")) << "paths are cleaned";
  // From here each lookup differs from the stored entry in a single field, and each must miss
  // although the path is cached.
  EXPECT_FALSE(has("/t/n", 2)) << "size";
  EXPECT_FALSE(has("/t/n", 1, kOld + 1ns)) << "mtime";
  EXPECT_FALSE(has("/t/n", 1, kOld, "fp2")) << "fingerprint";
  EXPECT_FALSE(has("/t/n", 1, kOld, "fp", "claude-code")) << "agent";
  EXPECT_FALSE(has("/t/n", 1, kOld, "fp", "codex", kOld + 1s)) << "window";
  setScanCacheBudgetForTest(0);
}

// ---- Grown transcripts ----------------------------------------------------------------------

// Transcript lines of one Claude Code session, at minutes past 08:00 on 2025-03-01.
std::string At(int minute) { return fmt::format("2025-03-01T08:{:02}:00Z", minute); }
// Text is spliced into the JSON unescaped, so it must hold no quotes or backslashes. The minute
// must stay within 0 to 59 to give a valid time.
std::string ClaudePrompt(const std::string& text, int minute) {
  return R"({"type":"user","sessionId":"s-1","cwd":"/w/p","message":{"role":"user","content":")" + text +
         R"("},"timestamp":")" + At(minute) + "\"}\n";
}
// The id identifies the reply: writing the same line twice gives a repeated reply, while a new id
// adds one. Input tokens are fixed at 10 and out sets the output tokens.
std::string ClaudeReply(const std::string& id, const std::string& text, const std::string& file, int out, int minute) {
  return R"({"type":"assistant","sessionId":"s-1","message":{"id":")" + id +
         R"(","model":"claude-x","content":[{"type":"tool_use","name":"Read","input":{"file_path":")" + file +
         R"("}},{"type":"text","text":")" + text + R"("}],"usage":{"input_tokens":10,"output_tokens":)" +
         std::to_string(out) + R"(}},"timestamp":")" + At(minute) + "\"}\n";
}
// Tool output: most of a transcript's bytes, stepped over by the reader.
std::string ClaudeToolOutput(int minute) {
  // The 6000 bytes make a turn longer than the 4 KiB checked before a checkpoint, so that a
  // resumed read comes out clearly shorter than the whole file.
  return R"({"type":"user","sessionId":"s-1","cwd":"/w/p","message":{"role":"user","content":)"
         R"([{"type":"tool_result","tool_use_id":"t","content":")" +
         std::string(6000, 'x') + R"("}]},"timestamp":")" + At(minute) + "\"}\n";
}
std::string ClaudeTitle(const std::string& title) { return R"({"type":"ai-title","aiTitle":")" + title + "\"}\n"; }
// Everything is derived from n and the minute, so a test can rebuild a line byte for byte.
// ClaudeTurn(3, 20) asks "question 3" at 08:20 and gets "answer 3" at 08:21 with id m-3, file
// f3.go and 3 output tokens.
std::string ClaudeTurn(int n, int minute) {
  const auto i = std::to_string(n);
  return ClaudePrompt("question " + i, minute) + ClaudeToolOutput(minute) +
         ClaudeReply("m-" + i, "answer " + i, "/w/p/f" + i + ".go", n, minute + 1);
}

// The payload must already be a complete JSON value, since it is inserted without quotes.
std::string CodexLine(int minute, const std::string& type, const std::string& payload) {
  return R"({"timestamp":")" + At(minute) + R"(","type":")" + type + R"(","payload":)" + payload + "}\n";
}
// The total is the running input count of the whole thread, not of this turn. Totals of 100 and
// then 250 make the second turn worth 150; the output count stays at 10 throughout.
std::string CodexTurn(int n, int minute, int total) {
  const auto i = std::to_string(n);
  return CodexLine(minute, "event_msg", R"({"type":"user_message","message":"prompt )" + i + "\"}") +
         CodexLine(minute, "response_item", R"({"type":"reasoning","summary":")" + std::string(6000, 'y') + "\"}") +
         CodexLine(minute, "response_item",
                   R"({"type":"function_call","name":"shell","arguments":"{\"path\":\"/w/c)" + i + R"(.txt\"}"})") +
         CodexLine(minute + 1, "event_msg", R"({"type":"agent_message","message":"answer )" + i + "\"}") +
         CodexLine(minute + 1, "event_msg",
                   R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":)" + std::to_string(total) +
                       R"(,"output_tokens":10,"total_tokens":)" + std::to_string(total + 10) + "}}}");
}

// A transcript read, changed, and read again through the cache: the figures are those of a
// whole read of the changed file, and only a growth the reader can resume from reads less than
// the file.
struct grownCase {
  const char* name;
  std::string first;  // the file as first read
  // Edits the file's text in place; Check passes it a copy of first and writes back the result.
  std::function<void(std::string&)> change;
  // True when the second read must stream fewer bytes than the changed file holds, false when it
  // must read at least that many.
  bool resumed;
};

// Lets small files resume, and compares the result of a read after a change with a read from an
// empty cache.
class GrownFiles : public Caches {
 protected:
  void SetUp() override {
    Caches::SetUp();
    // With no minimum offset a checkpoint counts wherever it lies; these files are far shorter
    // than the 64 KiB used further down.
    setResumeMinOffsetForTest(0);
  }
  void TearDown() override {
    setResumeMinOffsetForTest(-1);
    Caches::TearDown();
  }
  void Check(const std::string& agent, const std::string& rel, const std::vector<grownCase>& cases) {
    cachedParseOptions o;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The cases share one path, so without this the previous case's entry could serve as the
      // starting point for this one.
      resetCachesForTest();
      auto path = homes.user().Write(rel, c.first);
      ASSERT_TRUE(platform::SetModTime(path, kOld));
      ASSERT_TRUE(Cached(agent, path, o));
      std::string now = c.first;
      c.change(now);
      homes.user().Write(rel, now);
      // An hour later than the first read but still settled. The moved time is what makes a
      // rewrite of the same size miss.
      ASSERT_TRUE(platform::SetModTime(path, kOld + 1h));
      const int64_t before = transcriptBytesStreamed();
      auto got = Cached(agent, path, o);
      const int64_t read = transcriptBytesStreamed() - before;
      ASSERT_TRUE(got);
      // With the cache empty there is no checkpoint to resume from, so the next read gives the
      // reference figures for the changed file.
      resetCachesForTest();
      auto whole = Cached(agent, path, o);
      ASSERT_TRUE(whole);
      EXPECT_EQ((*got)->Fold, (*whole)->Fold);
      EXPECT_EQ((*got)->SessionID, (*whole)->SessionID);
      EXPECT_EQ((*got)->ParsedAny, (*whole)->ParsedAny);
      EXPECT_EQ((*got)->LastCodexTotal, (*whole)->LastCodexTotal);
      // Checks both directions: a growth that should resume must save bytes, and a change that
      // invalidates the kept figures must not. A shrunk file is measured by its new size.
      EXPECT_EQ(read < int64_t(now.size()), c.resumed) << read << " of " << now.size() << " bytes read";
    }
  }
};

TEST_F(GrownFiles, ClaudeCodeFoldsEqualAWholeRead) {
  const std::string base = ClaudeTitle("Fix the build") + ClaudeTurn(1, 0) + ClaudeTurn(2, 10) + ClaudeTurn(3, 20);
  // The inner lambda holds its own copy of the text, because the argument is a temporary that is
  // gone by the time Check runs the change.
  auto append = [](std::string text) { return [text](std::string& f) { f += text; }; };
  // Turns start at 08:00, 08:10 and 08:20, so the third is the open one where reading may resume.
  // Cases that touch only what follows its start resume; those that alter what earlier turns show,
  // or the bytes already read, do not.
  std::vector<grownCase> cases = {
      {"a new turn", base, append(ClaudeTurn(4, 30)), true},
      {"lines added to the open last turn", base,
       append(ClaudeToolOutput(22) + ClaudeReply("m-3b", "more", "/w/p/f1.go", 7, 23)), true},
      {"the same reply again", base, append(ClaudeReply("m-3", "answer 3", "/w/p/f3.go", 3, 21)), true},
      {"the title written again", base, append(ClaudeTitle("Fix the build")), true},
      {"a new title, which every earlier turn shows", base, append(ClaudeTitle("Release notes")), false},
      {"the partial last line completed", base + R"({"type":"assistant","message":{"id":"m-3c","mo)",
       append(R"(del":"claude-y","content":[{"type":"text","text":"late"}]},"timestamp":")" + At(24) + "\"}\n"),
       true},
      {"an unanswered prompt that merges into the open turn", base + ClaudePrompt("not yet", 25),
       append(ClaudePrompt("now answer", 26) + ClaudeReply("m-9", "answered", "/w/p/f9.go", 9, 27)), true},
      {"shrunk", base, [&](std::string& f) { f.resize(f.rfind(ClaudePrompt("question 3", 20))); }, false},
      {"rewritten at the same size", base,
       [](std::string& f) { f.replace(f.find("answer 1"), 8, "ANSWER 1"); }, false},
      {"changed before the last turn and grown", base,
       [](std::string& f) {
         // Both strings have eight characters, so the last turn keeps its offset and size gives
         // nothing away. The changed reply stands right before that turn, within the 4 KiB checked
         // there.
         f.replace(f.find("answer 2"), 8, "ANSWER 2");
         f += ClaudeTurn(4, 30);
       },
       false},
      {"the last turn's prompt rewritten and grown", base,
       [](std::string& f) {
         // Nothing before the last turn changes here, so the preceding bytes alone cannot reveal
         // it; the turn's own prompt has to be noticed as different.
         f.replace(f.find("question 3"), 10, "question 3, longer");
         f += ClaudeTurn(4, 30);
       },
       false},
      // That turn takes the file's time, which moved: no turn after it can be resumed from.
      {"an earlier turn without a time",
       R"({"type":"user","sessionId":"s-1","cwd":"/w/p","message":{"role":"user","content":"when?"}})"
       "\n"
       R"({"type":"assistant","message":{"id":"m-0","content":[{"type":"text","text":"then"}]}})"
       "\n" +
           ClaudeTurn(1, 0) + ClaudeTurn(2, 10),
       append(ClaudeTurn(3, 20)), false},
  };
  Check("claude-code", ".claude/projects/p/s-1.jsonl", cases);
}

TEST_F(GrownFiles, CodexFoldsEqualAWholeRead) {
  const std::string meta = CodexLine(0, "session_meta", R"({"id":"t-1","cwd":"/w","source":"cli","model":"gpt-5"})");
  // The running totals 100, 250 and 400 give turns of 100, 150 and 150. A resumed read must
  // therefore know the total reached before the last turn: turn 4 at 700 counts 300, not 700.
  const std::string base = meta + CodexTurn(1, 0, 100) + CodexTurn(2, 10, 250) + CodexTurn(3, 20, 400);
  auto append = [](std::string text) { return [text](std::string& f) { f += text; }; };
  // Adding a count of 450 to the open turn raises it from 150 to 200, measured from the 250 that
  // ended turn 2.
  std::vector<grownCase> cases = {
      // Its tokens are the difference from the total at the end of the turn before.
      {"a new turn", base, append(CodexTurn(4, 30, 700)), true},
      {"a token count added to the open last turn", base,
       append(CodexLine(22, "event_msg",
                        R"({"type":"token_count","info":{"total_token_usage":)"
                        R"({"input_tokens":450,"output_tokens":10,"total_tokens":460}}})")),
       true},
      {"a new model for the next turn", base,
       append(CodexLine(29, "turn_context", R"({"cwd":"/w","model":"gpt-6"})") + CodexTurn(4, 30, 700)), true},
      // The thread's folder and id name every event's project.
      {"another folder, which every earlier turn shows", base,
       append(CodexLine(29, "session_meta", R"({"id":"t-2","cwd":"/elsewhere"})") + CodexTurn(4, 30, 700)), false},
      {"shrunk", base, [&](std::string& f) { f.resize(f.rfind(CodexTurn(3, 20, 400))); }, false},
  };
  Check("codex", ".codex/sessions/2025/03/01/rollout-t-1.jsonl", cases);
}

// Only the part from the last turn on is read: the turn that may have grown and the lines after
// it, and the few KiB before it that show the file is the same one.
TEST_F(GrownFiles, OnlyTheLastTurnAndTheAppendedLinesAreRead) {
  // Sets a real minimum, so the checkpoint has to lie beyond 64 KiB for the resume to happen.
  setResumeMinOffsetForTest(64 << 10);
  std::string text = ClaudeTitle("Long session");
  for (int i = 1; i <= 20; ++i) text += ClaudeTurn(i, i);
  auto path = homes.user().Write(".claude/projects/p/s-1.jsonl", text);
  ASSERT_TRUE(platform::SetModTime(path, kOld));
  cachedParseOptions o;
  ASSERT_TRUE(Cached("claude-code", path, o));
  const size_t lastTurn = text.rfind(ClaudePrompt("question 20", 20));
  // Guards the setup: the 19 turns before it carry over 6000 bytes of tool output apiece, about
  // 114,000 bytes against a limit of 65,536.
  ASSERT_GT(lastTurn, size_t{64 << 10});
  // Round 0 is stamped Now() and not stored, so round 1 starts from the original checkpoint again;
  // that is why lastTurn is right for both. Round 1 is settled and replaces the entry.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    text += ClaudePrompt("question " + std::to_string(30 + round), 40 + round);
    homes.user().Write(".claude/projects/p/s-1.jsonl", text);
    // Still being written: read from the checkpoint all the same, and not stored.
    ASSERT_TRUE(platform::SetModTime(path, round == 0 ? Now() : kOld + 1h));
    const int64_t before = transcriptBytesStreamed();
    const int64_t opens = transcriptOpenCount();
    auto got = Cached("claude-code", path, o);
    ASSERT_TRUE(got);
    // Exact, not just smaller: the bytes from the start of question 20 to the end, plus the 4 KiB
    // before it.
    EXPECT_EQ(transcriptBytesStreamed() - before, int64_t(text.size() - lastTurn) + (4 << 10));
    EXPECT_EQ(transcriptOpenCount() - opens, 1);
    // Twenty answered turns and one open prompt. The second round's prompt merges into the first,
    // so the count stays at 21.
    EXPECT_EQ((*got)->Fold.Folds.at(0).Count, 21);
  }
  // The settled growth was stored with its own checkpoint: the first appended prompt, which
  // closed the turn before it (the second merged into it, unanswered).
  text += ClaudeReply("m-31", "answer 31", "/w/p/f31.go", 1, 42);
  homes.user().Write(".claude/projects/p/s-1.jsonl", text);
  ASSERT_TRUE(platform::SetModTime(path, kOld + 2h));
  const int64_t before = transcriptBytesStreamed();
  ASSERT_TRUE(Cached("claude-code", path, o));
  // The saved bytes now begin at question 30, not question 20, which proves that the stored entry
  // carried its own newer checkpoint.
  EXPECT_EQ(transcriptBytesStreamed() - before,
            int64_t(text.size() - text.rfind(ClaudePrompt("question 30", 40))) + (4 << 10));

  // Another window: the figures kept before the checkpoint are of the old one, so the file is
  // read whole.
  o.Cutoff = *ParseRFC3339(At(10));
  text += ClaudePrompt("question 32", 43);
  homes.user().Write(".claude/projects/p/s-1.jsonl", text);
  ASSERT_TRUE(platform::SetModTime(path, kOld + 3h));
  const int64_t again = transcriptBytesStreamed();
  auto got = Cached("claude-code", path, o);
  ASSERT_TRUE(got);
  // Equal to the file size, with no extra 4 KiB: the checkpoint was not tried and then given up.
  EXPECT_EQ(transcriptBytesStreamed() - again, int64_t(text.size()));
  resetCachesForTest();
  auto whole = Cached("claude-code", path, o);
  ASSERT_TRUE(whole);
  EXPECT_EQ((*got)->Fold, (*whole)->Fold);
  // Turns 1 to 8 end by 08:09, before the 08:10 cut-off, so at least those must drop out. Without
  // this check, equal folds could also mean that both reads ignored the window.
  EXPECT_LT((*whole)->Fold.Folds.at(0).Count, 21) << "the turns before the cut-off are left out";
}

// Adds a sqlite3 that logs its runs, so a test can tell whether metadata was queried or came from
// the cache.
class MetaCaches : public Caches {
 protected:
  void SetUp() override {
    Caches::SetUp();
    // Must be set before the logging tool is created, which is given this path.
    log = tools.path() + "/runs.log";
    parser::testing::LoggingSQLite(tools, log);
#ifdef _WIN32
    constexpr const char* kListSeparator = ";";
#else
    constexpr const char* kListSeparator = ":";
#endif
    // Placed in front of the existing PATH so that this sqlite3 is found before an installed one.
    env.Set("PATH", tools.Path("bin") + kListSeparator + platform::Getenv("PATH"));
  }
  // A Codex folder whose files are all settled.
  void CodexHome() {
    // The SQL fixture carries a placeholder for the home, filled in here because the temporary
    // folder differs from run to run.
    parser::testing::BuildDatabase(homes.user().Path(".codex/state_5.sqlite"),
                                   str::ReplaceAll(testing::ReadFixture("codex/state.sql"), "{{HOME}}",
                                                   homes.user_home()));
    homes.user().Write(".codex/.codex-global-state.json", "{}");
    // Stamped after both files are written; a file changed just now would keep the metadata out of
    // the cache.
    for (auto f : {".codex/state_5.sqlite", ".codex/.codex-global-state.json"}) {
      ASSERT_TRUE(platform::SetModTime(homes.user().Path(f), kOld));
    }
  }
  // Counts since SetUp, so tests compare two readings.
  int Runs() const { return parser::testing::CountRuns(log); }

  testutil::TempDir tools;
  parser::ScopedSQLiteToolReader toolReader;  // the runs counted or taken away are the tool's
  testutil::ScopedEnv env;
  std::string log;
};

TEST_F(MetaCaches, CodexWALChangeReloadsAndMissesTranscriptsOnce) {
  CodexHome();
  auto path = Transcript(".codex/sessions/r.jsonl", "codex/totals.jsonl");
  auto first = loadCodexMetadataCached(homes.user_home(), "", nullptr);
  ASSERT_TRUE(first.Meta);
  EXPECT_FALSE(first.Meta->Threads.empty());
  const int loadRuns = Runs();
  EXPECT_GT(loadRuns, 0);
  cachedParseOptions o;
  o.MetaFingerprint = first.Fingerprint;
  // Points into first, which therefore has to stay alive for as long as o is used.
  o.Codex = &*first.Meta;
  ASSERT_TRUE(Cached("codex", path, o));

  // Unchanged: no query, no open; the caller's project cache is put on its copy.
  auto pc = std::make_shared<project::Cache>(homes.user_home());
  auto again = loadCodexMetadataCached(homes.user_home(), "", pc);
  EXPECT_EQ(Runs(), loadRuns);
  EXPECT_EQ(again.Fingerprint, first.Fingerprint);
  EXPECT_EQ(again.Meta->ProjectCache, pc);
  EXPECT_EQ(again.Meta->Threads.size(), first.Meta->Threads.size());
  EXPECT_EQ(Opens([&] { ASSERT_TRUE(Cached("codex", path, o)); }), 0);

  // The write-ahead log changes: metadata reloaded, the transcript misses once.
  homes.user().Write(".codex/state_5.sqlite-wal", "wal");
  // Settled like the others, so the new state can be cached too and the change shows through the
  // fingerprint, not through a fresh file.
  ASSERT_TRUE(platform::SetModTime(homes.user().Path(".codex/state_5.sqlite-wal"), kOld));
  auto changed = loadCodexMetadataCached(homes.user_home(), "", nullptr);
  EXPECT_NE(changed.Fingerprint, first.Fingerprint);
  EXPECT_GT(Runs(), loadRuns);
  // The fingerprint is the one option changed; o.Codex still points at the first metadata. The
  // single miss that follows is thus caused by the fingerprint alone.
  o.MetaFingerprint = changed.Fingerprint;
  EXPECT_EQ(Opens([&] { ASSERT_TRUE(Cached("codex", path, o)); }), 1);
  EXPECT_EQ(Opens([&] { ASSERT_TRUE(Cached("codex", path, o)); }), 0);
}

TEST_F(MetaCaches, AFutureMetadataFileIsNeverCached) {
  CodexHome();
  ASSERT_TRUE(platform::SetModTime(homes.user().Path(".codex/.codex-global-state.json"), Now() + 3600s));
  auto [fp, stable] = computeCodexMetaFingerprint(homes.user_home(), "", Now());
  EXPECT_FALSE(stable);
  // An unstable state still yields a full-length fingerprint; the stable flag is what tells the
  // caller not to keep the result.
  EXPECT_EQ(fp.size(), 64u);
  loadCodexMetadataCached(homes.user_home(), "", nullptr);
  const int once = Runs();
  loadCodexMetadataCached(homes.user_home(), "", nullptr);
  // Two loads cost twice the runs of one, so the second took nothing from the first.
  EXPECT_EQ(Runs(), 2 * once);
  EXPECT_EQ(cacheSizesForTest().Codex, 0u);
}

TEST_F(MetaCaches, MapsResetAtThirtyTwoKeys) {
  // Each folder makes a separate key, which fills the map exactly to its limit without a reset.
  for (int i = 0; i < 32; ++i) {
    auto dir = homes.user().Path("wb" + std::to_string(i));
    ASSERT_TRUE(platform::MkdirAll(dir));
    loadWorkBuddyMetadataCached(homes.user_home(), dir, nullptr);
  }
  EXPECT_EQ(cacheSizesForTest().WorkBuddy, 32u);
  // A key already present, stored again after its files changed, still empties the full map.
  homes.user().Write("wb3/workspace-display-names.json", "{}");
  // The new file has to be settled, or the reload would not be stored and the map would stay as it
  // was.
  ASSERT_TRUE(platform::SetModTime(homes.user().Path("wb3/workspace-display-names.json"), kOld));
  loadWorkBuddyMetadataCached(homes.user_home(), homes.user().Path("wb3"), nullptr);
  EXPECT_EQ(cacheSizesForTest().WorkBuddy, 1u);
  // Another agent's metadata has its own map, so this store starts at one whatever happened to
  // WorkBuddy's.
  loadAntigravityMetadataCached(homes.user_home(), "", nullptr);
  EXPECT_EQ(cacheSizesForTest().Antigravity, 1u);
  // The home is cleaned to "/h/u", the override loses its surrounding spaces, and a NUL joins them
  // so that the two parts cannot run together.
  EXPECT_EQ(metaCacheKey("/h/./u/", " /c "), testutil::Native("/h/u") + "\0/c"s);
}

TEST_F(MetaCaches, ASecondScanOfAnUnchangedTreeOpensNothingAndQueriesNothing) {
  CodexHome();
  Transcript(".codex/sessions/2025/r.jsonl", "codex/totals.jsonl");
  Transcript(".claude/projects/p/s.jsonl", "claude/two_turns.jsonl");
  Transcript(".workbuddy/sessions/w.jsonl", "workbuddy/sessions.jsonl");
  Transcript(".gemini/antigravity/brain/c1/.system_generated/logs/transcript.jsonl", "antigravity/record_cwd.jsonl");
  // One full scan over every agent. The parse context and its project cache are new on each call,
  // so whatever the second scan saves comes from the shared caches.
  auto scan = [&] {
    auto ctx = newScanParseContext(homes.user_home());
    auto codex = loadCodexMetadataCached(homes.user_home(), "", ctx->projCache);
    auto agy = loadAntigravityMetadataCached(homes.user_home(), "", ctx->projCache);
    auto wb = loadWorkBuddyMetadataCached(homes.user_home(), "", ctx->projCache);
    size_t events = 0;
    for (const auto& agent : model::AllAgents()) {
      cachedParseOptions o;
      o.CfgKey = "k";
      // Earlier than kOld (1,740,900,000), so discovery does not drop the four transcripts as too
      // old.
      o.Cutoff = FromUnix(1'700'000'000);
      o.Ctx = ctx.get();
      o.Codex = codex.Meta ? &*codex.Meta : nullptr;
      o.WorkBuddy = wb.Meta ? &*wb.Meta : nullptr;
      // An agent without metadata keeps the empty fingerprint, and a change to one agent's
      // metadata does not make the others' transcripts miss.
      if (agent == "codex") o.MetaFingerprint = codex.Fingerprint;
      if (agent == "workbuddy") o.MetaFingerprint = wb.Fingerprint;
      if (agent == "antigravity") o.MetaFingerprint = agy.Fingerprint;
      for (const auto& f : discoverTranscriptFileInfosWithOverrides(homes.user_home(), agent, o.Cutoff, nullptr)) {
        // Size and time come from the directory listing, so a hit needs no open at all.
        auto r = scanTranscriptCached(agent, f.Path, f.Size, f.ModTime, agy.Meta ? &*agy.Meta : nullptr, o);
        EXPECT_TRUE(r);
        events += static_cast<size_t>((*r)->Fold.RawCount);
      }
    }
    return events;
  };
  size_t first = 0;
  EXPECT_EQ(Opens([&] { first = scan(); }), 4);
  // Eight events from four files. The check also keeps the comparison with the second scan from
  // passing on two empty results.
  EXPECT_EQ(first, 3u + 2u + 2u + 1u);
  const int runs = Runs();
  size_t second = 0;
  EXPECT_EQ(Opens([&] { second = scan(); }), 0);
  EXPECT_EQ(second, first);
  EXPECT_EQ(Runs(), runs) << "no sqlite3 started by the second scan";
}

// Eight threads look up and store over the same paths under a budget small enough to force
// evictions throughout.
TEST_F(Caches, ManyThreadsAtOnce) {
  auto value = std::make_shared<scannedFile>();
  value->Fold.RawCount = 2;
  storeScanCache("codex", "/t/probe", 1, kOld, "fp", "k", kOld, kOld, value);
  // Room for about 500 entries, measured with a probe. A single thread alone visits 1500 different
  // paths.
  const size_t budget = 500 * cacheSizesForTest().ParsedBytes;
  setScanCacheBudgetForTest(budget);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop goes on changing it; value is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([t, &value] {
      for (int i = 0; i < 1500; ++i) {
        // Since 7 and 3000 share no factor, a thread does not repeat a path, but threads do meet:
        // thread 0 uses /t/0 at i = 0, and thread 1 at i = 1267, where 8869 + 131 = 9000.
        const std::string path = "/t/" + std::to_string((i * 7 + t * 131) % 3000);
        if (auto hit = lookupScanCache("codex", path, 1, kOld, "fp", "k", kOld, kOld)) {
          // Another thread may evict this entry right after the lookup; the figures in hand must
          // still read correctly.
          EXPECT_EQ(hit->Fold.RawCount, 2);
        } else {
          storeScanCache("codex", path, 1, kOld, "fp", "k", kOld, kOld, value);
        }
        // Reads the sizes while other threads store and evict, so the bookkeeping is exercised
        // under the same contention.
        if (i % 100 == 0) cacheSizesForTest();
      }
    });
  }
  // The budget is checked after the joins, when no store is still under way.
  for (auto& th : threads) th.join();
  EXPECT_LE(cacheSizesForTest().ParsedBytes, budget);
  setScanCacheBudgetForTest(0);
}

}  // namespace
}  // namespace tl::sync
