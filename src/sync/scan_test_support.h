// Test-only: a user home and data home holding agent sessions written from a few facts, and
// scan options over them with a fixed clock (2025-03-05 12:00 UTC, a 30-day window).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "sync/scan.h"
#include "testutil/testutil.h"

namespace tl::sync::testing {

// Both the modification time set by Write and the clock handed out by Options come from here, so
// file ages stay the same whatever day the tests run.
inline Time ScanNow() { return *ParseRFC3339("2025-03-05T12:00:00Z"); }

struct ScanHome {
  testutil::TestHomes homes;

  // The file is stamped 11:00 UTC on 2025-03-05 whatever times its text carries, so a session with
  // old events still has a recent file. A failed stamp records a test failure but the path is
  // still returned.
  std::string Write(const std::string& rel, const std::string& text) {
    auto p = homes.user().Write(rel, text);
    // Recent enough for discovery, settled enough for the parsed-transcript cache.
    EXPECT_TRUE(platform::SetModTime(p, ScanNow() - std::chrono::hours(1)));
    return p;
  }
  // One turn one second after `ts`; the reply is "done: <prompt>".
  std::string Claude(const std::string& id, const std::string& ts, const std::string& prompt,
                     const std::string& cwd = "/w/claude") {
    // `ts` must be valid RFC 3339, because the parse result is dereferenced unchecked.
    auto t = *ParseRFC3339(ts);
    // The arguments are pasted in raw, so quotes or backslashes in them must already be
    // JSON-escaped. The id is both the file name and the sessionId, and it also makes the reply's
    // message id differ between sessions.
    return Write(".claude/projects/p/" + id + ".jsonl",
                 "{\"type\":\"user\",\"sessionId\":\"" + id + "\",\"cwd\":\"" + cwd +
                     "\",\"message\":{\"role\":\"user\",\"content\":\"" + prompt + "\"},\"timestamp\":\"" + ts +
                     "\"}\n{\"type\":\"assistant\",\"message\":{\"id\":\"m-" + id +
                     "\",\"model\":\"claude-x\",\"content\":[{\"type\":\"text\",\"text\":\"done: " + prompt +
                     "\"}],\"usage\":{\"input_tokens\":10,\"output_tokens\":5}},\"timestamp\":\"" +
                     FormatRFC3339(t + std::chrono::seconds(1)) + "\"}\n");
  }
  std::string Codex(const std::string& id, const std::string& parent, const std::string& ts, const std::string& prompt,
                    const std::string& cwd = "/w/codex") {
    auto t = *ParseRFC3339(ts);
    // An empty `parent` gives a top-level session whose source is the string "cli"; otherwise
    // source is an object naming the parent thread at depth 1. The value brings its own quotes or
    // braces, so it is inserted unquoted below.
    std::string source = parent.empty() ? "\"cli\""
                                        : "{\"subagent\":{\"thread_spawn\":{\"parent_thread_id\":\"" + parent +
                                              "\",\"depth\":1}}}";
    auto at = [&](int s) { return FormatRFC3339(t + std::chrono::seconds(s)); };
    // The dated directory is fixed and does not follow `ts`. The three records are at `ts`, one
    // second later and two seconds later.
    return Write(".codex/sessions/2025/03/01/rollout-" + id + ".jsonl",
                 "{\"timestamp\":\"" + at(0) + "\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id +
                     "\",\"cwd\":\"" + cwd + "\",\"model\":\"gpt-5\",\"source\":" + source + "}}\n" +
                     "{\"timestamp\":\"" + at(1) +
                     "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"" + prompt +
                     "\"}}\n{\"timestamp\":\"" + at(2) +
                     "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"done: " +
                     prompt + "\"}}\n");
  }
  std::string Antigravity(const std::string& id, const std::string& ts, const std::string& prompt) {
    auto t = *ParseRFC3339(ts);
    // The id appears only in the directory name, not in either record, and no working directory is
    // written.
    return Write(".gemini/antigravity/brain/" + id + "/.system_generated/logs/transcript.jsonl",
                 "{\"type\":\"USER_INPUT\",\"content\":\"" + prompt + "\",\"timestamp\":\"" + ts +
                     "\"}\n{\"type\":\"PLANNER_RESPONSE\",\"payload\":{\"status\":\"DONE\",\"model\":\"gemini-a\","
                     "\"content\":\"done: " +
                     prompt + "\"},\"timestamp\":\"" + FormatRFC3339(t + std::chrono::seconds(1)) + "\"}\n");
  }
  ScanOptions Options() const {
    ScanOptions o;
    o.HomeDir = homes.data_home();
    o.UserHome = homes.user_home();
    o.Days = 30;
    // In resolveScanWindow zero selects the process's own zone, not UTC. Noon UTC is still 5 March
    // in zones from UTC-12 to just short of UTC+12, where 30 days start on 2025-02-04.
    o.TzOffsetMin = 0;
    o.Now = [] { return ScanNow(); };
    o.StartDate = "";
    return o;
  }
};

}  // namespace tl::sync::testing
