#include <gtest/gtest.h>

#include "sync/sync.h"
#include "sync/test_support.h"

namespace tl::sync {
namespace {

using testing::FixturePath;
using testing::Meta;
using testing::Summaries;

const Time kFallback = FromUnix(1'740'873'600);  // 2025-03-02T00:00:00Z

parsedFileResult Parse(const std::string& agent, const std::string& fixture, const agentMetadata& meta = {}) {
  auto r = parseTranscriptFileWithContext(agent, FixturePath(fixture), Time{}, kFallback, meta, config::Config{},
                                          nullptr);
  EXPECT_TRUE(r) << fixture;
  return r.value_or(parsedFileResult{});
}

TEST(WorkBuddyHistory, Turns) {
  auto r = Parse("workbuddy", "workbuddy/sessions.jsonl");
  // The session id switches from s1 to s2 between the turns: built events keep s1.
  EXPECT_EQ(r.Session.SessionID, "s2");
  EXPECT_EQ(Summaries(r),
            (std::vector<std::string>{
                // A reasoning record times the turn it falls into; one provider message id counts once.
                "sync-turn-1 2025-03-01T08:00:03Z p=q one r=a one tok=30/5/0/35 tools=read_file files=/w/a.txt "
                "proj=w|w model=wb-1",
                // "skipRun" keeps no text but its tokens count.
                "sync-turn-2 2025-03-01T09:00:04Z p=q two r= tok=8/2/0/10 tools= files= proj=w|w model=",
            }));
  ASSERT_EQ(r.Session.events().size(), 2u);
  EXPECT_EQ(r.Session.events()[0].SessionID, "s1");
  EXPECT_EQ(r.Session.events()[1].SessionID, "s2");

  // No id named: the file's name; a lone reasoning record opens nothing; a meta message is no
  // prompt; no record time: the file's.
  auto abc = Parse("workbuddy", "workbuddy/abc.jsonl");
  EXPECT_EQ(abc.Session.SessionID, "abc");
  EXPECT_EQ(Summaries(abc), (std::vector<std::string>{"sync-turn-1 2025-03-02T00:00:00Z p=lonely r=answer "
                                                      "tok=4/1/0/5 tools= files= proj=general|general model=wb-2"}));
}

TEST(WorkBuddyHistory, MetadataProjectTitleAndModel) {
  auto md = parser::newWorkBuddyMetadata();
  parser::WorkBuddySessionMeta s;
  s.SessionID = "s2";
  s.Title = "Stored title";
  s.Model = "wb-meta";
  md.Sessions["s2"] = s;
  auto r = Parse("workbuddy", "workbuddy/sessions.jsonl", {nullptr, nullptr, &md});
  ASSERT_EQ(r.Session.events().size(), 2u);
  const auto resolved = md.ResolveProject("s2", "/w", "Two questions");
  for (const auto& ev : r.Session.events()) {
    EXPECT_EQ(ev.Project_.Key, resolved.Project.Key);
    EXPECT_EQ(Meta(ev, "conversation_title"), resolved.Session.Title);
  }
  EXPECT_EQ(resolved.Session.Title, "Stored title");
  // Only an event without a model takes the session's.
  EXPECT_EQ(r.Session.events()[0].Model, "wb-1");
  EXPECT_EQ(r.Session.events()[1].Model, "wb-meta");
}

TEST(WorkBuddyHistory, PrefilterDropsBookkeepingFromItsBytes) {
  auto c = newWorkBuddyHistoryConsumer("/x/s.jsonl", Time{}, kFallback, nullptr, config::Config{}, nullptr);
  const std::string ids = R"({"type":"credit-usage","sessionId":"s1","cwd":"/w"})";
  EXPECT_TRUE(c.Prefilter(ids));  // still needed for the session id
  parser::JSONDoc doc;
  c.Handle(*doc.ParseObject(ids));
  EXPECT_FALSE(c.Prefilter(R"({"type":"credit-usage","sessionId":"s1"})"));
  EXPECT_FALSE(c.Prefilter(R"({"type":"function_call_result","output":"..."})"));
  EXPECT_TRUE(c.Prefilter(R"({"type":"function_call_result","role":"assistant"})"));
  EXPECT_TRUE(c.Prefilter(R"({"type":"message","role":"user"})"));
}

TEST(CursorHistory, TextBlocksAndToolUse) {
  auto r = Parse("cursor", "cursor/agent.jsonl");
  EXPECT_EQ(r.Session.SessionID, "agent");
  EXPECT_EQ(Summaries(r),
            (std::vector<std::string>{
                "sync-turn-1 2025-03-01T08:00:09Z p=refactor\nthe parser r=on it tok=0/0/0/0 tools=edit_file "
                "files=/w/p.go proj=general|general model=cursor-fast",
                "sync-turn-2 2025-03-01T08:10:00Z p=next r=done tok=2/1/0/3 tools= files= proj=general|general model=",
            }));
}

}  // namespace
}  // namespace tl::sync
