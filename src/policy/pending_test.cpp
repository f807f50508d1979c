/*
 * Checks how a held session comes into being and is read back: StagePendingEvent appends to
 * events.jsonl and updates meta.json in a folder named by the hash of the session key, and
 * listing, lookup and marking work on those files. Several tests write broken or partial files
 * there by hand, to pin down which file wins when the two disagree. Time is passed in as an offset
 * from kT0, which makes the window for asking again testable to the second. The last suite repeats
 * staging on a full disk and looks for files left in the pending folder.
 */
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "policy/pending.h"
#include "policy/pending_internal.h"
#include "policy/pending_test_support.h"
#include "policy/policy.h"
#include "testutil/full_disk.h"
#include "testutil/testutil.h"

namespace tl::policy {
namespace {

using namespace std::chrono_literals;

// Leaves the project empty; tests in which project or workspace matter fill in Project_
// themselves.
model::Event Ev(std::string uid, std::string_view hook, std::string session, std::string prompt = "") {
  return PendingCodexEvent(std::move(uid), hook, std::move(session), std::move(prompt), "submitted");
}

class PendingTest : public PendingHomeTest {
 protected:
  // Returns a marker instead of failing, so a missing file shows up as readable text in the
  // assertion that compares it.
  std::string Read(const std::string& path) const {
    auto d = platform::ReadFile(path);
    return d ? *d : std::string("<missing>");
  }
  // Counts line breaks, so an unfinished last line is not included, and a missing file gives 0
  // because the marker text has none.
  int Lines(const std::string& key) const {
    std::string data = Read(platform::JoinPath(SessionDir(key), "events.jsonl"));
    return int(std::count(data.begin(), data.end(), '\n'));
  }
  // Unlike a bare call, this records a failure and hands back an empty result, so callers can read
  // its fields directly.
  StageResult Stage(const model::Event& e, Time at) {
    auto r = StagePendingEvent(Home(), at, e);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : StageResult{};
  }
};

TEST_F(PendingTest, StagingBuildsTheSessionRecord) {
  // The prompt has outer blanks, a line break and runs of spaces, because its three uses differ:
  // the first prompt is trimmed at the ends, while the latest prompt and the title also collapse
  // the inner whitespace.
  model::Event first = Ev("evt_1", model::HookPromptSubmit, "s1", "  fix the\n  login   page \n");
  first.Project_ = {"general", "general", "C:\\w", "", ""};
  first.Model = "gpt-5";
  StageResult r = Stage(first, kT0);
  EXPECT_TRUE(r.ask);
  const PendingSession& s = r.session;
  EXPECT_EQ(s.SessionKey, "codex:s1");
  EXPECT_EQ(s.FirstPrompt, "fix the\n  login   page") << "the first prompt keeps its line breaks";
  EXPECT_EQ(s.LatestPrompt, "fix the login page");
  EXPECT_EQ(s.Title, "fix the login page");
  EXPECT_EQ(s.EventCount, 1);
  EXPECT_EQ(s.CreatedAt, "2024-06-01T10:00:00Z");
  EXPECT_EQ(s.UpdatedAt, s.CreatedAt);

  std::string meta = Read(platform::JoinPath(SessionDir("codex:s1"), "meta.json"));
  // Pins the file's layout as well as its content: two-space indentation, session_key first, and a
  // closing line break.
  EXPECT_TRUE(meta.starts_with("{\n  \"session_key\": \"codex:s1\",\n")) << meta;
  EXPECT_TRUE(meta.ends_with("}\n"));

  // Sets prompted_at, on which the ask result of the next staging depends. The padded key must
  // reach the same session.
  ASSERT_TRUE(MarkPendingPrompted(Home(), " codex:s1 ", kT0));

  model::Event second = Ev("evt_2", model::HookTurnComplete, "s1", "second ask");
  // Tests the merge field by field: the key "general" yields to repo-1, but the workspace already
  // set stays C:\w, and the model survives an event that names none.
  second.Project_ = {"repo-1", "Repo One", "C:\\other", "", ""};
  r = Stage(second, kT0 + 5s);
  EXPECT_FALSE(r.ask) << "a session that was asked is not asked again by a finished turn";
  EXPECT_EQ(r.session.ProjectKey, "repo-1") << "a general project gives way to a real one";
  EXPECT_EQ(r.session.ProjectName, "Repo One");
  EXPECT_EQ(r.session.WorkspacePath, "C:\\w");
  EXPECT_EQ(r.session.Model, "gpt-5");
  EXPECT_EQ(r.session.FirstPrompt, "fix the\n  login   page");
  EXPECT_EQ(r.session.LatestPrompt, "second ask");
  EXPECT_EQ(r.session.Title, "fix the login page") << "a derived title stays";
  EXPECT_EQ(r.session.EventCount, 2);
  EXPECT_EQ(r.session.CreatedAt, "2024-06-01T10:00:00Z");
  EXPECT_EQ(r.session.UpdatedAt, "2024-06-01T10:00:05Z");
  EXPECT_EQ(r.session.PromptedAt, "2024-06-01T10:00:00Z");

  model::Event third = Ev("evt_3", model::HookTurnComplete, "s1");
  third.Project_ = {"repo-2", "Repo Two", "", "", ""};
  r = Stage(third, kT0 + 6s);
  EXPECT_EQ(r.session.ProjectKey, "repo-1") << "a real project key is never replaced";

  auto detail = GetPendingSession(Home(), "codex:s1");
  ASSERT_TRUE(detail) << detail.error().message();
  // The record returned by staging must equal the one read from disk, or a caller acting on the
  // result would see something that was not stored.
  EXPECT_EQ(detail->session, r.session);
  ASSERT_EQ(detail->events.size(), 3u);
  EXPECT_EQ(detail->events[0].EventUID, "evt_1");
  EXPECT_EQ(detail->events[2].EventUID, "evt_3");
}

TEST_F(PendingTest, SameEventIdIsHeldOnce) {
  model::Event e = Ev("evt_same", model::HookPromptSubmit, "s1", "hello");
  Stage(e, kT0);
  // The repeated id adds no line and no count, but the session still counts as touched: its update
  // time moves on by three seconds.
  StageResult r = Stage(e, kT0 + 3s);
  EXPECT_EQ(Lines("codex:s1"), 1);
  EXPECT_EQ(r.session.EventCount, 1);
  EXPECT_EQ(r.session.UpdatedAt, "2024-06-01T10:00:03Z");

  // Without an id every call is a new event.
  model::Event anon = Ev("", model::HookTurnComplete, "s1");
  Stage(anon, kT0 + 4s);
  r = Stage(anon, kT0 + 5s);
  EXPECT_EQ(Lines("codex:s1"), 3);
  EXPECT_EQ(r.session.EventCount, 3);
}

TEST_F(PendingTest, ABrokenLineWithTheIdIsNoDuplicate) {
  // Prepares the events file before the session exists. Its first line contains the id evt_1 but
  // is cut off, so a plain text search would take the new event for a duplicate and drop it.
  homes_.data().Write("pending/" + crypto::Sha256Hex("codex:s1") + "/events.jsonl",
                      "{\"event_uid\":\"evt_1\",\"agent_ty\n\nnot json\n");
  StageResult r = Stage(Ev("evt_1", model::HookPromptSubmit, "s1", "hi"), kT0);
  EXPECT_EQ(r.session.EventCount, 1) << "only readable lines count";
  auto detail = GetPendingSession(Home(), "codex:s1");
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->events.size(), 1u);
  EXPECT_EQ(detail->events[0].Prompt, "hi");
}

TEST_F(PendingTest, UnreadableMetaStartsOverButKeepsEvents) {
  model::Event e = Ev("evt_1", model::HookPromptSubmit, "s1", "one");
  Stage(e, kT0);
  Stage(Ev("evt_2", model::HookPromptSubmit, "s1", "two"), kT0 + 1s);
  // Destroys the record but not the events. The count is then taken from the three lines on file,
  // while creation time and first prompt can come from nothing but the event now staged, hence
  // 10:00:10 and "three".
  homes_.data().Write("pending/" + crypto::Sha256Hex("codex:s1") + "/meta.json", "{garbage");
  StageResult r = Stage(Ev("evt_3", model::HookPromptSubmit, "s1", "three"), kT0 + 10s);
  EXPECT_EQ(r.session.EventCount, 3);
  EXPECT_EQ(r.session.CreatedAt, "2024-06-01T10:00:10Z");
  EXPECT_EQ(r.session.FirstPrompt, "three");
  EXPECT_TRUE(r.ask);
}

TEST_F(PendingTest, SessionWithoutIdIsHeldUnderAnAdhocId) {
  model::Event a = Ev("evt_a", model::HookPromptSubmit, "  ", "a");
  a.Project_.WorkspacePath = " C:\\proj ";
  a.RawMeta["transcript_path"] = "/t/x.jsonl";
  model::Event b = a;
  // The two events differ in how the session id is blank, two spaces against an empty string, and
  // must still end up in the same session.
  b.EventUID = "evt_b";
  b.SessionID = "";

  const std::string want = "adhoc-" + crypto::Sha256Hex("C:\\proj|/t/x.jsonl").substr(0, 12);
  StageResult ra = Stage(a, kT0);
  StageResult rb = Stage(b, kT0 + 1s);
  EXPECT_EQ(ra.session.SessionID, want);
  EXPECT_EQ(ra.session.SessionKey, "codex:" + want);
  EXPECT_EQ(rb.session.SessionKey, ra.session.SessionKey);
  EXPECT_EQ(rb.session.EventCount, 2);
  auto detail = GetPendingSession(Home(), ra.session.SessionKey);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->events.size(), 2u);
  EXPECT_EQ(detail->events[0].SessionID, want) << "the held event carries the id it is held under";

  model::Event other = a;
  // Same workspace, other transcript: the key must differ, or two unrelated conversations would be
  // merged into one held session.
  other.RawMeta["transcript_path"] = "/t/y.jsonl";
  EXPECT_NE(Stage(other, kT0).session.SessionKey, ra.session.SessionKey);
}

TEST_F(PendingTest, TitleFromSessionIdGivesWayToADerivedOne) {
  // With neither prompt nor summary, the session id serves as the title. It is a placeholder, so
  // the next event that offers something better replaces it.
  StageResult r = Stage(Ev("e1", model::HookTurnComplete, "sess-9"), kT0);
  EXPECT_EQ(r.session.Title, "sess-9");
  model::Event titled = Ev("e2", model::HookPromptSubmit, "sess-9", "the prompt");
  // The conversation title wins over the prompt of the same event, and once set it is not replaced
  // by a later prompt.
  titled.RawMeta["conversation_title"] = "  Refactor the parser  ";
  r = Stage(titled, kT0 + 1s);
  EXPECT_EQ(r.session.Title, "Refactor the parser");
  r = Stage(Ev("e3", model::HookPromptSubmit, "sess-9", "later prompt"), kT0 + 2s);
  EXPECT_EQ(r.session.Title, "Refactor the parser");

  // The cut: 120 characters, counted as characters.
  std::string long_prompt;
  // Each character takes two bytes in UTF-8, so a cut by bytes would leave 60 characters in the
  // title instead of 120. The latest prompt keeps all 130.
  for (int i = 0; i < 130; ++i) long_prompt += "é";
  r = Stage(Ev("e4", model::HookPromptSubmit, "other", long_prompt), kT0);
  EXPECT_EQ(str::RuneCount(r.session.Title), 120u);
  EXPECT_EQ(str::RuneCount(r.session.LatestPrompt), 130u);

  model::Event summary_only = Ev("e5", model::HookTurnComplete, "third");
  // Without a prompt, the trimmed work summary is the next source for the title, ahead of the
  // session id.
  summary_only.WorkSummary = "  did things  ";
  EXPECT_EQ(Stage(summary_only, kT0).session.Title, "did things");
}

TEST_F(PendingTest, AskAgainWindow) {
  struct Case {
    const char* name;
    std::string_view hook;
    std::optional<std::chrono::seconds> asked;  // prompted_at relative to kT0; nullopt: never asked
    std::chrono::seconds stage_at;
    bool subagent;
    bool want_ask;
  };
  // The window is open at its end: a prompt 1 s after the question stays quiet, one at exactly 2 s
  // asks again. A question stamped 5 s ahead gives a negative distance, which must ask too, or a
  // clock set back would silence the session.
  const Case cases[] = {
      {"first prompt", model::HookPromptSubmit, std::nullopt, 0s, false, true},
      {"prompt within 2 s", model::HookPromptSubmit, 0s, 1s, false, false},
      {"prompt at 2 s", model::HookPromptSubmit, 0s, 2s, false, true},
      {"prompt long after", model::HookPromptSubmit, 0s, 60s, false, true},
      {"asked in the future", model::HookPromptSubmit, 5s, 0s, false, true},
      {"turn of a session never asked", model::HookTurnComplete, std::nullopt, 0s, false, true},
      {"turn of an asked session", model::HookTurnComplete, 0s, 300s, false, false},
      {"sub-agent never asks", model::HookPromptSubmit, std::nullopt, 0s, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string session = "ask-" + std::to_string(n++);
    // Marking fails for a session that is not held, so each case first stages a harmless event,
    // 100 s earlier. Its own ask result is ignored.
    Stage(Ev("seed-" + session, model::HookSessionEnd, session), kT0 - 100s);
    if (c.asked) {
      ASSERT_TRUE(MarkPendingPrompted(Home(), "codex:" + session, kT0 + *c.asked));
    }
    model::Event e = Ev("evt-" + session, c.hook, session, "p");
    // A parent thread id in the raw metadata is what makes the event count as a sub-agent's.
    if (c.subagent) e.RawMeta["parent_thread_id"] = "root-thread";
    EXPECT_EQ(Stage(e, kT0 + c.stage_at).ask, c.want_ask);
  }

  // A prompted_at that is not a time asks.
  Stage(Ev("g1", model::HookPromptSubmit, "garbled"), kT0);
  const std::string meta_path = platform::JoinPath(SessionDir("codex:garbled"), "meta.json");
  std::string meta = Read(meta_path);
  // Puts an unreadable time into the record by text replacement. The next prompt follows after 1
  // s, where a readable time of kT0 would have kept it quiet.
  meta = str::ReplaceAll(meta, "\"event_count\"", "\"prompted_at\": \"soon\",\n  \"event_count\"");
  ASSERT_TRUE(platform::WriteFileAtomic(meta_path, meta));
  EXPECT_TRUE(Stage(Ev("g2", model::HookPromptSubmit, "garbled"), kT0 + 1s).ask);
}

TEST_F(PendingTest, ListingOrderAndWhatIsLeftOut) {
  auto empty = ListPendingSessions(Home());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  Stage(Ev("1", model::HookPromptSubmit, "b"), kT0);
  // Sessions c and a share one update time and are staged in reverse order, so the expected a
  // before c shows that ties are settled by key, not by arrival.
  Stage(Ev("2", model::HookPromptSubmit, "c"), kT0 + 10s);
  Stage(Ev("3", model::HookPromptSubmit, "a"), kT0 + 10s);
  Stage(Ev("4", model::HookPromptSubmit, "old"), kT0 - 1h);
  homes_.data().Write("pending/no-meta/events.jsonl", "");
  homes_.data().Write("pending/broken/meta.json", "[");
  // The update time "9999" would put this session at the top if folders starting with a dot were
  // listed.
  homes_.data().Write("pending/.claimed/meta.json", R"({"session_key":"hidden","updated_at":"9999"})");
  homes_.data().Write("pending/stray-file", "x");

  auto list = ListPendingSessions(Home());
  ASSERT_TRUE(list);
  std::vector<std::string> keys;
  for (const auto& s : *list) keys.push_back(s.SessionKey);
  EXPECT_EQ(keys, (std::vector<std::string>{"codex:a", "codex:c", "codex:b", "codex:old"}));
}

TEST_F(PendingTest, GetAndMarkFailures) {
  auto blank = GetPendingSession(Home(), "  ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().Is(ErrSessionKeyRequired));
  EXPECT_EQ(blank.error().message(), "session_key is required");

  auto missing = GetPendingSession(Home(), "codex:nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("pending session codex:nope: ")) << missing.error().message();
  EXPECT_TRUE(missing.error().Is(platform::ErrNotExist));

  // A blank key and an unknown session both fail, and the check below makes sure that the failed
  // marking did not create the folder on its way.
  EXPECT_FALSE(MarkPendingPrompted(Home(), "", kT0));
  EXPECT_FALSE(MarkPendingPrompted(Home(), "codex:nope", kT0));
  EXPECT_FALSE(platform::Exists(SessionDir("codex:nope"))) << "marking creates nothing";

  // A session whose events file is missing holds no events, without error.
  Stage(Ev("1", model::HookPromptSubmit, "s"), kT0);
  // The record in meta.json remains, so the session is still found; a missing events file reads as
  // an empty list.
  ASSERT_TRUE(platform::RemoveFile(platform::JoinPath(SessionDir("codex:s"), "events.jsonl")));
  auto detail = GetPendingSession(Home(), "codex:s");
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->events.empty());
}

class PendingFullDiskTest : public PendingHomeTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // What the pending folder holds besides the session folders: locks, claims, temporary files.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    auto entries = platform::ReadDir(platform::JoinPath(Home(), "pending"));
    // The directory listing is used without a check, so the pending folder must already exist; the
    // test stages an event before its first call.
    for (const auto& e : *entries) {
      if (!e.is_dir) out.push_back(e.name);
    }
    return out;
  }
};

// Hooks of a session on a full disk leave no lock or claim of the session behind, so the first
// hook after the disk has room again holds its event without waiting for one to age.
TEST_P(PendingFullDiskTest, AFullDiskLeavesTheSessionUnlocked) {
  std::string why_not;
  auto disk = testutil::MakeFullDisk(GetParam(), Home(), &why_not);
  // Not every machine can provide each kind of full disk, so a kind that cannot be set up is
  // skipped with its reason instead of failing.
  if (!disk) GTEST_SKIP() << why_not;
  // Staged while there is still room, so that the folder and record exist and the hooks below fail
  // on writing, not on a missing session.
  ASSERT_TRUE(StagePendingEvent(Home(), kT0, Ev("evt_1", model::HookPromptSubmit, "s1", "one")));
  disk->Fill();
  // Runs several hooks in a row and checks after each one, because a lock left by the first would
  // block those that follow.
  for (int i = 0; i < 5; ++i) {
    auto r = StagePendingEvent(Home(), kT0 + 1s, Ev("evt_full_" + std::to_string(i), model::HookPromptSubmit, "s1", "x"));
    EXPECT_FALSE(r) << "hook " << i << " held its event on a full disk";
    EXPECT_THAT(Leftovers(), ::testing::IsEmpty()) << "hook " << i;
  }
  disk->MakeRoom();
  auto r = StagePendingEvent(Home(), kT0 + 2s, Ev("evt_2", model::HookPromptSubmit, "s1", "two"));
  ASSERT_TRUE(r) << r.error().message();
  // Counts evt_1 and evt_2 only. None of the five failed events may appear, even if part of a line
  // reached the disk.
  EXPECT_EQ(r->session.EventCount, 2);
  EXPECT_EQ(r->session.LatestPrompt, "two");
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

// Runs the test once per disk kind and uses the kind as the test's name suffix. GoogleTest
// requires these suffixes to be unique and made of letters, digits or underscores, which binds the
// strings FullDiskKinds returns.
INSTANTIATE_TEST_SUITE_P(Disks, PendingFullDiskTest, ::testing::ValuesIn(testutil::FullDiskKinds()),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace tl::policy
