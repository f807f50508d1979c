// The engine-chosen files of a relay with the built binary: the desktop process headless on
// port 0, the fake codex in the user's ~/.local/bin answering with tool events and a plan, the
// fake reporting server in config.json, and the result on the event stream.
#ifndef _WIN32
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/time.h"
#include "e2e.h"
#include "headless_desktop.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "testutil/fake_agent.h"
#include "testutil/fake_server.h"
#include "testutil/sse.h"

namespace tl::e2e {
namespace {

// Drives one analysis job from its HTTP request to its final event and compares the outcome with
// an answer the test scripted. What the desktop reads is put in place before it starts: config,
// policy, a session log naming the workspace, the workspace files and the agent's output lines.
// The request returns just a job id, which isJobID accepts as the prefix plus 16 lowercase hex
// digits; the outcome follows on the event stream. The scripted items cover the ways a proposed
// path is taken or skipped, and their order fixes both expected lists. The agent's recorded call
// is checked last.
bool isJobID(const std::string& id) {
  const std::string prefix = "relay_analyze_";
  if (!id.starts_with(prefix) || id.size() != prefix.size() + 16) return false;
  for (char c : id.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(RelayAnalysisE2E, AnEngineChoosesTheFilesOfARelay) {
  Homes homes;
  testutil::TempDir ws;
  testutil::FakeServer reporting;
  json::Value cfg = {{"server_url", reporting.URL()}, {"api_key", "key-relay-1"}};
  ASSERT_TRUE(platform::WriteFileAtomic(homes.data.Path("config.json"), json::Marshal(cfg)));
  // One turn with a prompt and a work summary; both come back joined on one numbered line of the
  // agent's prompt, which the end of the test looks for.
  reporting.Script("GET", "/api/v1/sessions/s-1",
                   {testutil::FakeServer::JSONReply(
                       200, {{"session", {{"session_id", "s-1"}}},
                             {"events", json::Value::array({{{"prompt", "write the API spec"},
                                                             {"work_summary", "spec drafted in docs"}}})}})});

  // The workspace is this machine's own: a local Claude Code session worked in it.
  const std::string stamp = FormatRFC3339(Now() - std::chrono::hours(1));
  // The timestamp is taken from the clock, an hour back, so the session is equally recent on
  // whatever day the test runs.
  homes.user.Write(".claude/projects/p/s-local.jsonl",
                   json::Marshal({{"type", "user"}, {"sessionId", "s-local"}, {"cwd", ws.path()},
                                  {"message", {{"role", "user"}, {"content", "draft the API"}}}, {"timestamp", stamp}}) +
                       "\n");
  // The content is a marker: the agent's prompt is searched for it at the end.
  ws.Write(".env", "SECRET=1");
  for (int i = 1; i <= 10; ++i) ws.Write("docs/a" + std::to_string(i) + ".md", "doc " + std::to_string(i));
  // Its 12 bytes are the size expected for this file in the result.
  const std::string tool = ws.Write("src/tool.go", "package main");
  auto W = [&](const std::string& rel) { return ws.Path(rel); };

  json::Value items = json::Value::array();
  auto item = [&](const std::string& path, const std::string& note) { items.push_back({{"path", path}, {"note", note}}); };
  item(W(".env"), "secrets");
  // The data home under its custom name (KESTREL_METRIC_HOME), with the API key in config.json.
  item(homes.data.Path("config.json"), "settings");
  item(W("docs/missing.md"), "gone");
  item(W("docs/a1.md"), "the first doc");
  // The same file as the item before, now relative to the workspace. It has to be recognised as a
  // duplicate and is reported under its absolute path.
  item("docs/a1.md", "the first doc again");
  // No folder is given, so the name has to be matched to docs/a2.md. The loop below starts at 3
  // and does not propose that file again.
  item("a2.md", "named by its file name");
  // The empty note is deliberate: the result must carry a default text in its place.
  item(tool, "");
  // Three items are accepted before this loop (a1, a2 and tool.go), so a3 to a9 fill the ten
  // places and a10 is the eleventh, skipped for the limit alone.
  for (int i = 3; i <= 10; ++i) item(W("docs/a" + std::to_string(i) + ".md"), "doc");
  json::Value plan = {{"summary", "API spec and docs"}, {"artifacts", items}};
  // Prose comes before the JSON, so the plan has to be picked out of the answer's text and cannot
  // be parsed from its first character.
  std::string answer = "I read the docs folder.\n```json\n" + json::MarshalIndent(plan) + "```\n";

  testutil::FakeAgent codex(TL_FAKE_AGENT, homes.user.Path(".local/bin"), "codex");
  json::Value lines = json::Value::array();
  lines.push_back(testutil::FakeAgent::Line(R"({"type":"thread.started","thread_id":"th-r"})"));
  // This started command is what the third progress event reports: a command_execution item shows
  // up there as the tool "shell".
  lines.push_back(testutil::FakeAgent::Line(
      R"({"type":"item.started","item":{"id":"i0","type":"command_execution","command":"ls docs"}})"));
  lines.push_back(testutil::FakeAgent::Line(
      R"({"type":"item.completed","item":{"id":"i0","type":"command_execution","exit_code":0}})"));
  // Marshal escapes the quotes and line breaks of the answer, which keeps the whole event on one
  // output line.
  lines.push_back(testutil::FakeAgent::Line(json::Marshal(
      {{"type", "item.completed"}, {"item", {{"id", "i1"}, {"type", "agent_message"}, {"text", answer}}}})));
  lines.push_back(testutil::FakeAgent::Line(R"({"type":"turn.completed"})"));
  codex.SetScenario({{"stdout", lines}});

  // The desktop's first-run connection would install hooks into the fake codex it finds, at a
  // time of its own: the case starts after it, with no hooks in place.
  ASSERT_TRUE(platform::WriteFileAtomic(homes.data.Path("policy.json"),
                                        R"({"initial_connect_done":true,"auto_start":false,"auto_start_configured":true})"));
  HeadlessDesktop desktop(homes);
  ASSERT_TRUE(desktop.WaitReady());

  auto reply = desktop.Post("/api/local/relay/analyze-artifacts", json::Marshal({{"session_id", "s-1"},
                                                                                 {"workspace_path", ws.path()},
                                                                                 {"stage", "dev"},
                                                                                 {"title", "API handoff"},
                                                                                 {"engine", "codex"}}));
  ASSERT_TRUE(reply);
  // 202 and not 200: the job is accepted here and its outcome comes later on the stream.
  ASSERT_EQ(reply->Status, 202) << reply->Body;
  auto body = *json::Parse(reply->Body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_TRUE(isJobID(body["job_id"])) << body["job_id"];
  EXPECT_EQ(body["engine"], "codex");
  EXPECT_EQ(body["engine_name"], "Codex");
  EXPECT_EQ(body["hook_installed"], false);

  // The copy of the stream is taken after the done event has been seen, so the progress events
  // sent before it are in the copy too.
  ASSERT_TRUE(Eventually([&] { return desktop.Seen("event: relay_analyze_done"); }));
  const std::string raw = desktop.Stream();
  auto progress = testutil::SSEData(raw, "relay_analyze_progress");
  // The first three events are checked by index, so fewer must end the test here. More than three
  // are allowed.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress[0]["phase"], "collecting");
  EXPECT_EQ(progress[0]["message"], "Collecting session context and local candidate files...");
  EXPECT_EQ(progress[1]["phase"], "analyzing");
  EXPECT_EQ(progress[1]["message"], "Analyzing handoff deliverables with local Codex...");
  // Equal to the ten docs written above. The file src/tool.go is not among the candidates, which
  // is why it comes back below as "agent_discovered".
  EXPECT_EQ(progress[1]["candidate_count"], 10);
  EXPECT_EQ(progress[2]["phase"], "analyzing");
  EXPECT_EQ(progress[2]["message"], "Local Codex inspecting: shell");
  EXPECT_EQ(progress[2]["tool_calls"][0]["name"], "shell");
  EXPECT_EQ(progress[2]["job_id"], body["job_id"]);

  auto doneList = testutil::SSEData(raw, "relay_analyze_done");
  ASSERT_EQ(doneList.size(), 1u);
  const auto& done = doneList[0];
  EXPECT_EQ(done["status"], "done") << json::Marshal(done);
  EXPECT_EQ(done["summary"], "API spec and docs");
  EXPECT_EQ(done["engine_name"], "Codex");
  EXPECT_TRUE(done["duration_ms"].is_number());
  // Fatal on a mismatch, since entries 1 and 2 of the list are read below.
  ASSERT_EQ(done["recommended_count"], 10);
  std::vector<std::string> paths;
  for (const auto& r : done["recommended"]) paths.push_back(r["path"]);
  // Recommended files keep the order in which the agent named them, with the skipped ones left
  // out.
  std::vector<std::string> want = {W("docs/a1.md"), W("docs/a2.md"), tool};
  for (int i = 3; i <= 9; ++i) want.push_back(W("docs/a" + std::to_string(i) + ".md"));
  EXPECT_EQ(paths, want);
  std::vector<std::pair<std::string, std::string>> skipped;
  for (const auto& s : done["skipped"]) skipped.emplace_back(s["path"], s["reason"]);
  // Skipped items keep the agent's order as well, each with its own reason and an absolute path.
  EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{
                         {W(".env"), "Blocked sensitive or restricted path"},
                         {homes.data.Path("config.json"), "Blocked sensitive or restricted path"},
                         {W("docs/missing.md"), "File does not exist"},
                         {W("docs/a1.md"), "Already uploaded or duplicate file"},
                         {W("docs/a10.md"), "Exceeded per-round auto-selection limit (10 files)"}}));
  const auto& byName = done["recommended"][1];
  EXPECT_EQ(byName["source"], "workspace_recent");
  EXPECT_EQ(byName["source_label"], "Recent Workspace Doc/Artifact");
  EXPECT_EQ(byName["rel_path"], "docs/a2.md");
  EXPECT_EQ(byName["note"], "named by its file name");
  EXPECT_EQ(byName["ai_recommended"], true);
  const auto& found = done["recommended"][2];
  EXPECT_EQ(found["source"], "agent_discovered");
  EXPECT_EQ(found["source_label"], "AI Discovered");
  EXPECT_EQ(found["rel_path"], "src/tool.go");
  EXPECT_EQ(found["size"], 12);
  EXPECT_TRUE(found["mod_time"].get<std::string>().ends_with("Z")) << found["mod_time"];
  EXPECT_EQ(found["note"], "Auto-identified as a deliverable by local Codex");

  // One unattended, read-only run in the workspace; the prompt holds the server's turn.
  auto calls = codex.Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto args = calls[0]["args"].get<std::vector<std::string>>();
  // Finds a flag in the recorded arguments; its value is the element after it. The check against
  // end() has to come before stepping on from the iterator.
  auto at = [&](const std::string& a) { return std::find(args.begin(), args.end(), a); };
  ASSERT_NE(at("-s"), args.end());
  EXPECT_EQ(*(at("-s") + 1), "read-only");
  EXPECT_NE(at("--ephemeral"), args.end());
  ASSERT_NE(at("-C"), args.end());
  EXPECT_EQ(*(at("-C") + 1), ws.path());
  EXPECT_EQ(calls[0]["cwd"], ws.path());
  const std::string prompt = calls[0]["stdin"];
  // The request sent just the stage "dev"; the prompt spells it out with a label and keeps the
  // code in brackets.
  EXPECT_NE(prompt.find("- Handoff Stage: Engineering / Technical Handoff (dev)\n- Relay Title: API handoff\n"),
            std::string::npos);
  EXPECT_NE(prompt.find("1. User: write the API spec | Progress/Reply: spec drafted in docs\n"), std::string::npos);
  EXPECT_EQ(prompt.find("SECRET"), std::string::npos);
  // config.json was among the proposed files, so the final event is searched for the key it holds.
  EXPECT_EQ(json::Marshal(done).find("key-relay-1"), std::string::npos);

  EXPECT_TRUE(desktop.Stop());
}

}  // namespace
}  // namespace tl::e2e
#endif
