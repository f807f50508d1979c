#include <gtest/gtest.h>

#include "base/strings.h"
#include "parser/sqlite_fixture_test.h"
#include "platform/env.h"
#include "sync/sync.h"
#include "sync/test_support.h"

namespace tl::sync {
namespace {

using testing::Meta;
using testing::Summaries;

const Time kWindow = FromUnix(1'740'800'000);

class CodexDatabases : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fill = [&](const std::string& fixture) {
      return str::ReplaceAll(testing::ReadFixture(fixture), "{{HOME}}", homes.user_home());
    };
    parser::testing::BuildDatabase(homes.user().Path(".codex/state_5.sqlite"), fill("codex/state.sql"));
    if (withHistory) {
      parser::testing::BuildDatabase(homes.user().Path(".codex/thread_history_2.sqlite"), fill("codex/history.sql"));
    }
    md = parser::LoadCodexMetadata(homes.user_home(), {});
    ASSERT_FALSE(md.Threads.empty());
  }
  std::map<std::string, parsedSession> Backfill(std::set<std::string, std::less<>> covered = {},
                                                std::set<std::string, std::less<>> wanted = {}) {
    std::map<std::string, parsedSession> out;
    for (auto& s : backfillCodexFromSQLiteFiltered(&md, covered, kWindow, wanted, config::Config{})) {
      EXPECT_FALSE(s.LastCodexTotal);
      out[s.SessionID] = s;
    }
    return out;
  }
  std::vector<std::string> Lines(const parsedSession& s) {
    std::vector<std::string> out;
    for (const auto& ev : s.events()) {
      out.push_back(testing::Summary(ev) + " src=" + Meta(ev, "source") + " title=" + Meta(ev, "conversation_title") +
                    " parent=" + Meta(ev, "parent_thread_id") + " dur=" + std::to_string(ev.DurationMs) + " " +
                    ev.Status + " path=" + Meta(ev, "transcript_path"));
    }
    return out;
  }

  bool withHistory = true;
  testutil::TestHomes homes;
  parser::CodexMetadata md;
};

std::vector<std::string> Keys(const std::map<std::string, parsedSession>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST_F(CodexDatabases, HistoryTurnsAndThreadRecords) {
  const std::string home = homes.user_home();
  const std::string history = home + "/.codex/thread_history_2.sqlite";
  auto got = Backfill({"covered"});
  // Covered by a rollout, updated before the window, or with nothing to report: not there.
  EXPECT_EQ(Keys(got), (std::vector<std::string>{"fallback", "root", "stateonly", "sub", "three", "zero"}));

  // The empty middle turn is dropped; the last kept turn carries the thread's token count.
  EXPECT_EQ(Lines(got["three"]),
            (std::vector<std::string>{
                "sync-turn-1 2025-03-01T17:26:50Z p=first prompt r= tok=0/0/0/0 tools= files= "
                "proj=codex:proj-two|Two Roots model=gpt-5 src=codex_history_sqlite title=Three turns parent= "
                "dur=1000 completed path=" + home + "/.codex/sessions/rollout-three.jsonl",
                "sync-turn-2 2025-03-01T17:30:10Z p= r=third answer tok=0/0/0/500 tools= files= "
                "proj=codex:proj-two|Two Roots model=gpt-5 src=codex_history_sqlite title=Three turns parent= "
                "dur=3000 interrupted path=" + home + "/.codex/sessions/rollout-three.jsonl",
            }));
  // Boilerplate first message: the title is the prompt of the first turn.
  EXPECT_EQ(got["fallback"].events().at(0).Prompt, "Title wins");
  EXPECT_EQ(Meta(got["fallback"].events()[0], "transcript_path"), testutil::Native(history + "#fallback"));
  // No history turns: one event from the thread record.
  EXPECT_EQ(Lines(got["stateonly"]),
            (std::vector<std::string>{"sync-turn-1 2025-03-02T07:23:20Z p=Only title r= tok=0/0/0/0 tools= files= "
                                      "proj=general|临时会话 · Only title model=gpt-5 src=codex_state_sqlite "
                                      "title=Only title parent= dur=0 completed path=" +
                                      testutil::Native(history + "#stateonly")}));
  EXPECT_EQ(Meta(got["sub"].events().at(0), "parent_thread_id"), "root");
  // A turn stored with completed_at 0 keeps its start time and its number over the whole
  // history (the turn before the window is number 1); a long tool call and a file change count.
  ASSERT_EQ(got["zero"].events().size(), 1u);
  const auto& z = got["zero"].events()[0];
  EXPECT_EQ(z.TurnID, "sync-turn-2");
  EXPECT_EQ(z.Timestamp, "2025-03-01T17:26:40Z");
  EXPECT_EQ(z.ToolsUsed, (std::vector<std::string>{"fs:write", "fileChange"}));
  EXPECT_EQ(z.FilesTouched, (std::vector<std::string>{"/repo/big.go", "/repo/a.go"}));

  // Not covered: read too.
  EXPECT_EQ(Backfill().count("covered"), 1u);
}

TEST_F(CodexDatabases, WantedRootsBringTheirSubAgents) {
  EXPECT_EQ(Keys(Backfill({}, {"root"})), (std::vector<std::string>{"root", "sub"}));
  EXPECT_EQ(Keys(Backfill({}, {"sub"})), (std::vector<std::string>{"sub"}));
  EXPECT_TRUE(backfillCodexFromSQLiteFiltered(nullptr, {}, kWindow, {}, config::Config{}).empty());
}

TEST_F(CodexDatabases, WithoutTheToolEachThreadGivesAtMostItsRecordEvent) {
  testutil::TempDir empty;
  parser::ScopedSQLiteToolReader toolReader;  // the runs counted or taken away are the tool's
  testutil::ScopedEnv env;
  env.Set("PATH", empty.path());
  auto got = Backfill({"covered"});
  EXPECT_EQ(Keys(got), (std::vector<std::string>{"fallback", "root", "stateonly", "sub", "three", "zero"}));
  for (const auto& [id, s] : got) {
    ASSERT_EQ(s.events().size(), 1u) << id;
    EXPECT_EQ(Meta(s.events()[0], "source"), "codex_state_sqlite") << id;
  }
  EXPECT_EQ(got["three"].events()[0].Prompt, "p1");
  EXPECT_EQ(got["three"].events()[0].Tokens.TotalTokens, 500);
}

class CodexStateOnly : public CodexDatabases {
 protected:
  CodexStateOnly() { withHistory = false; }
};

TEST_F(CodexStateOnly, TheStateDatabaseNamesTheTranscript) {
  auto got = Backfill({"covered"});
  EXPECT_EQ(Meta(got["stateonly"].events().at(0), "transcript_path"),
            testutil::Native(homes.user_home() + "/.codex/state_5.sqlite#stateonly"));
  EXPECT_EQ(Meta(got["three"].events().at(0), "transcript_path"),
            homes.user_home() + "/.codex/sessions/rollout-three.jsonl");
}

TEST(FirstNonBoilerplateCodexText, Order) {
  EXPECT_EQ(firstNonBoilerplateCodexText({"  ", "<environment_context>x</environment_context>", " title ", "n"}),
            "title");
  EXPECT_EQ(firstNonBoilerplateCodexText({}), "");
}

}  // namespace
}  // namespace tl::sync
