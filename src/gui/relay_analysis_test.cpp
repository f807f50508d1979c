// The relay artifact analysis and the automatic upload: the engine choice and the acceptance of
// a plan as tables, and the two jobs over a real socket with the fake codex tool, the fake
// reporting server and the event stream.
#include <gtest/gtest.h>

#include <future>

#include "base/strings.h"
#include "config/config.h"
#include "gui/assistant_manager.h"
#include "gui/assistant_test_support.h"
#include "gui/relay_analysis.h"
#include "gui/test_support.h"
#include "i18n/i18n.h"
#include "platform/fs.h"
#include "platform/opened_file.h"
#include "policy/policy.h"
#include "relay/mcp_prompt.h"
#include "testutil/fake_agent.h"
#include "testutil/fake_server.h"

namespace tl::gui {
namespace {

using testing::MakeRequest;
using testutil::FakeAgent;
using testutil::FakeServer;

// A recognizable value, so that a test can search an event for it and prove that the key does not
// leak into it.
constexpr const char* kAPIKey = "key-secret-7731";

// The codex tool's stream: one shell call, then the answer as its agent message.
json::Value codexStream(const std::string& answer) {
  json::Value lines = json::Value::array();
  lines.push_back(FakeAgent::Line(R"({"type":"thread.started","thread_id":"th-1"})"));
  lines.push_back(FakeAgent::Line(
      R"({"type":"item.started","item":{"id":"i0","type":"command_execution","command":"ls docs"}})"));
  lines.push_back(FakeAgent::Line(R"({"type":"item.completed","item":{"id":"i0","type":"command_execution"}})"));
  // With an empty answer the stream still ends normally but has no agent message. The analysis
  // then fails with "empty agent output".
  if (!answer.empty()) {
    json::Value msg = {{"type", "item.completed"}, {"item", {{"id", "i1"}, {"type", "agent_message"}, {"text", answer}}}};
    lines.push_back(FakeAgent::Line(json::Marshal(msg)));
  }
  lines.push_back(FakeAgent::Line(R"({"type":"turn.completed"})"));
  return lines;
}

// The plan sits in a fenced block after a sentence of prose, so the parser has to find it instead
// of reading the whole answer as JSON.
std::string planAnswer(const std::vector<std::pair<std::string, std::string>>& items, const std::string& summary) {
  json::Value list = json::Value::array();
  for (const auto& [path, note] : items) list.push_back({{"path", path}, {"note", note}});
  return "I looked at the workspace.\n```json\n" + json::Marshal({{"summary", summary}, {"artifacts", list}}) + "\n```\n";
}

// The fake codex and a workspace of the test's own; the reporting server configured unless
// `withServer` is false.
class RelayFixture : public testing::EngineServerFixture {
 public:
  // The engine is called "codex" here. An empty key stands for a program without a reporting
  // server.
  explicit RelayFixture(bool withServer = true) : EngineServerFixture({}, "codex", withServer ? kAPIKey : "") {}
  // The jobs may still be reading the workspace: the server ends before it is removed.
  ~RelayFixture() {
    // Members of this class, `ws` among them, are destroyed before those of the base class.
    // Without these two lines the folder would vanish while the server still ran.
    events.reset();
    fx.reset();
  }
  std::string W(const std::string& rel) const { return ws.Path(rel); }
  // Returns the absolute path of the new file, which the tests compare with the paths in the
  // events.
  std::string Put(const std::string& rel, const std::string& body = "content") const { return ws.Write(rel, body); }

  // Events are counted from the start of the fixture, not from the latest job. A test's second job
  // therefore has to ask for number 2.
  json::Value Done(const std::string& name, int n = 1) { return NthEvent(name, n); }

  testutil::TempDir ws;
  // Another name for the base fixture's agent, not a second one.
  std::unique_ptr<FakeAgent>& codex = agent;
};

std::vector<std::string> reasons(const json::Value& skipped) {
  std::vector<std::string> out;
  // The done events carry null instead of an empty list, which gives no reasons here.
  if (skipped.is_array()) {
    for (const auto& s : skipped) out.push_back(s["reason"].get<std::string>());
  }
  return out;
}

// --- Engine choice and plan acceptance --------------------------------------------------------

assistant::EngineInfo engine(const std::string& id, bool available, bool hook) {
  assistant::EngineInfo e;
  e.ID = id;
  // The display name matters because messages and standard notes use it, for example "Codex" for
  // "codex".
  e.Name = assistant::EngineDisplayName(id);
  e.Available = available;
  e.HookInstalled = hook;
  return e;
}

// Each row gives the requested engine, the one set for the analysis and the general default, then
// the id expected. Only "claude-code" and "antigravity" are available, and only "antigravity" has
// its hook installed.
TEST(RelayAnalysis, EngineChoice) {
  auto restore = i18n::WithLang("en");
  std::vector<assistant::EngineInfo> engines = {engine("claude-code", true, false), engine("codex", false, false),
                                                engine("antigravity", true, true), engine("cursor", false, false),
                                                engine("workbuddy", false, false)};
  struct Case {
    std::string requested, relayEngine, defaultEngine;
    std::string want;  // empty: not installed
  } cases[] = {
      {"codex", "", "", ""},                    // requested and missing: never another one
      {"", "", "", "antigravity"},              // the available one with its hook installed
      {"", "claude-code", "antigravity", "claude-code"},
      {"", "", "claude-code", "claude-code"},
      {"", "codex", "", "antigravity"},         // the configured one is not available
      {"Claude", "", "", "claude-code"},
  };
  for (const auto& c : cases) {
    auto settings = assistant::DefaultSettings();
    settings.RelayAutoAnalyzeEngine = c.relayEngine;
    settings.DefaultEngine = c.defaultEngine;
    auto choice = chooseRelayAnalyzeEngine(engines, settings, c.requested);
    if (c.want.empty()) {
      // The one row without an expected id asks for codex, which the list knows but marks as not
      // available. The error therefore names it and carries its details.
      ASSERT_TRUE(choice.Err.has_value()) << c.requested;
      EXPECT_EQ(choice.Err->EngineID, "codex");
      EXPECT_TRUE(choice.Err->HasInfo);
      continue;
    }
    EXPECT_FALSE(choice.Err.has_value()) << c.requested;
    EXPECT_EQ(choice.Engine.ID, c.want) << c.requested << "/" << c.relayEngine << "/" << c.defaultEngine;
  }
  // With no engines at all there is no id to report, so the message lists the tools that were
  // looked for.
  auto none = chooseRelayAnalyzeEngine({}, assistant::DefaultSettings(), "");
  ASSERT_TRUE(none.Err.has_value());
  EXPECT_EQ(none.Err->Message, "No local AI CLI tool found (claude / codex / agy / cursor-agent / codebuddy).");
}

// Runs one plan of 14 items through the acceptance: 10 are recommended and 4 skipped. Two smaller
// plans then test the unattended mode and links.
TEST(RelayAnalysis, AcceptingPlanItems) {
  auto restore = i18n::WithLang("en");
  testutil::TempDir ws, outside;
  // Each file is one byte long, while the candidates below claim 77. The size in a result thus
  // shows whether it came from the candidate or from the disk.
  for (int i = 1; i <= 12; ++i) ws.Write("f" + std::to_string(i) + ".md", "x");
  auto cand = [&](const std::string& name) {
    relay::LocalArtifactCandidate c;
    c.Path = ws.Path(name);
    c.Name = name;
    // A prefix that no real path here has, so a relative path taken from the candidate can be told
    // from a computed one.
    c.RelPath = "cand/" + name;
    c.Size = 77;
    c.MimeType = "text/markdown";
    c.Source = "touched_file";
    c.SourceLabel = "Modified File";
    c.ModTime = "2026-01-02T03:04:05Z";
    return c;
  };
  auto other = outside.Write("notes.txt", "abc");
  // Both folders are local ones (a workspace and, say, another session's).
  const std::vector<std::string> roots{*platform::RealPath(ws.path()), *platform::RealPath(outside.path())};
  relayArtifactAnalysisResult r;
  r.LocalRoots = roots;
  r.Candidates = {cand("f1.md"), cand("f2.md")};
  // In order: f1 is accepted, its repeat is skipped, f3 and the file from the other folder are
  // accepted, the climbing path is skipped, f4 is accepted, and f12 is skipped as already
  // attached. That makes four accepted.
  r.Plan.Artifacts = {{"F1.MD", "", ""},  // a candidate by its name, any case
                      {ws.Path("f1.md"), "again", ""},
                      {ws.Path("f3.md"), "", "the reason"},
                      {other, std::string(250, 'n'), ""},
                      {"../outside/notes.txt", "", ""},  // climbs out of the workspace
                      {"f4.md", "", ""},
                      {ws.Path("f12.md"), "", ""}};
  // Seven more items. The files f5 to f10 fill places five to ten, so f11 alone meets the limit.
  for (int i = 5; i <= 11; ++i) r.Plan.Artifacts.push_back({ws.Path("f" + std::to_string(i) + ".md"), "n", ""});
  relay::relayAutoArtifactsRequest req;
  req.AlreadyUploadedPaths = {ws.Path("f12.md")};
  // The empty data home and `candidatesOnly` false leave the files f3 to f10 acceptable although
  // only f1 and f2 are candidates.
  acceptRelayArtifactPlanItems(r, req, ws.path(), "", "Codex", false);

  ASSERT_EQ(r.Recommended.size(), 10u);
  const auto& first = r.Recommended[0];
  EXPECT_EQ(first.Path, ws.Path("f1.md"));
  EXPECT_EQ(first.RelPath, "cand/f1.md");
  // From the candidate: the file itself has one byte.
  EXPECT_EQ(first.Size, 77);
  EXPECT_EQ(first.Source, "touched_file");
  // This item has neither a note nor a reason, so the standard sentence is used.
  EXPECT_EQ(first.Note, "Auto-identified as a deliverable by local Codex");
  // The item's note is empty, so its reason takes the place.
  EXPECT_EQ(r.Recommended[1].Note, "the reason");
  EXPECT_EQ(r.Recommended[1].Source, "agent_discovered");
  EXPECT_EQ(r.Recommended[1].SourceLabel, "AI Discovered");
  // No candidate stands behind f3, so the size was read from the disk.
  EXPECT_EQ(r.Recommended[1].Size, 1);
  EXPECT_TRUE(r.Recommended[1].ModTime.ends_with("Z"));
  // 250 letters were given; the first 200 stay and the ellipsis is added to them.
  EXPECT_EQ(r.Recommended[2].Note, std::string(200, 'n') + "…");
  EXPECT_EQ(r.Recommended[2].RelPath, "notes.txt");  // outside the workspace: its base name
  EXPECT_EQ(r.Recommended[3].RelPath, "f4.md");
  EXPECT_EQ(json::Marshal(ToJSON(first)),
            json::Marshal({{"path", ws.Path("f1.md")}, {"name", "f1.md"}, {"rel_path", "cand/f1.md"}, {"size", 77},
                           {"mime_type", "text/markdown"}, {"source", "touched_file"}, {"source_label", "Modified File"},
                           {"mod_time", "2026-01-02T03:04:05Z"}, {"too_large", false},
                           {"note", "Auto-identified as a deliverable by local Codex"}, {"ai_recommended", true}}));
  // The reasons come in the plan's order: the repeated f1, the climbing path, the attached f12,
  // and f11 over the limit.
  EXPECT_EQ(reasons(json::Value([&] {
              json::Value l = json::Value::array();
              for (const auto& s : r.Skipped) l.push_back(ToJSON(s));
              return l;
            }())),
            (std::vector<std::string>{"Already uploaded or duplicate file", "Cannot resolve to a valid local path",
                                      "Already uploaded or duplicate file",
                                      "Exceeded per-round auto-selection limit (10 files)"}));
  EXPECT_EQ(r.Skipped[0].Path, ws.Path("f1.md"));  // the duplicate with its absolute path
  // An item that could not be resolved keeps the engine's wording, since no absolute path exists
  // for it.
  EXPECT_EQ(r.Skipped[1].Path, "../outside/notes.txt");

  // The unattended upload takes only what discovery offered.
  relayArtifactAnalysisResult u;
  u.LocalRoots = roots;
  u.Candidates = {cand("f1.md")};
  // f2.md exists in a local workspace and would pass with `candidatesOnly` false. It is refused
  // here only because discovery did not offer it.
  u.Plan.Artifacts = {{ws.Path("f2.md"), "", ""}, {"f1.md", "", ""}};
  acceptRelayArtifactPlanItems(u, {}, ws.path(), "", "Codex", true);
  ASSERT_EQ(u.Recommended.size(), 1u);
  EXPECT_EQ(u.Recommended[0].Path, ws.Path("f1.md"));
  ASSERT_EQ(u.Skipped.size(), 1u);
  EXPECT_EQ(u.Skipped[0].Reason, "Not among the discovered candidates; attach it by hand");

  // A file whose real path lies in no local folder is refused, named directly or through a
  // link; a link inside keeps its real file's type.
  testutil::TempDir elsewhere;
  // This folder is not among the roots, so the file is foreign although its path is valid.
  const std::string stray = elsewhere.Write("stray.md", "s");
  testutil::MakeSymlinkWherePossible(stray, ws.Path("link-out.md"));
  ws.Write("page.html", "<p>hi</p>");
  testutil::MakeSymlinkWherePossible(ws.Path("page.html"), ws.Path("pic.png"));
  // Where the system does not allow links, this part is passed over and the rest of the test still
  // counts.
  if (platform::Exists(ws.Path("link-out.md")) && platform::Exists(ws.Path("pic.png"))) {
    relayArtifactAnalysisResult c;
    c.LocalRoots = roots;
    // The first item is the foreign file itself, the second a link to it. Both must fail, while
    // the link to a page inside the workspace passes.
    c.Plan.Artifacts = {{stray, "", ""}, {"link-out.md", "", ""}, {"pic.png", "", ""}};
    acceptRelayArtifactPlanItems(c, {}, ws.path(), "", "Codex", false);
    ASSERT_EQ(c.Recommended.size(), 1u);
    EXPECT_EQ(c.Recommended[0].Path, ws.Path("pic.png"));
    // The name ends in .png, but the type is that of the page it leads to.
    EXPECT_EQ(c.Recommended[0].MimeType, "text/html");
    ASSERT_EQ(c.Skipped.size(), 2u);
    for (const auto& sk : c.Skipped) EXPECT_EQ(sk.Reason, "Outside every local workspace; attach it by hand") << sk.Path;
  }
}

// --- The analysis job ---------------------------------------------------------------------------

TEST(RelayAnalysis, RoutesRefuseBeforeAnyJob) {
  RelayFixture f;
  // The JSON is well formed; only the type of the field is wrong, and that is refused in the same
  // way.
  auto [s1, r1] = f.Post("/api/local/relay/analyze-artifacts", "{\"engine\": 5}");
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(r1["error"], "invalid JSON body");
  // claude is there, codex is not: the requested engine is never replaced.
  FakeAgent claude(TL_FAKE_AGENT, f.UserHome() + "/.local/bin", "claude");
  // With the codex tool gone and another engine present, a replacement would be possible, so the
  // refusal shows that none is made.
  platform::RemoveFile(f.codex->Path());
  auto [s2, r2] = f.Post("/api/local/relay/analyze-artifacts", R"({"engine":"codex"})");
  EXPECT_EQ(s2, 400);
  EXPECT_EQ(r2["code"], "engine_not_installed");
  // A well-formed id that no job has: the abort succeeds as a request and reports that nothing was
  // stopped.
  auto [s3, r3] = f.Post("/api/local/relay/analyze-artifacts/abort", R"({"job_id":"relay_analyze_0000000000000000"})");
  EXPECT_EQ(s3, 200);
  EXPECT_EQ(r3["ok"], true);
  EXPECT_EQ(r3["aborted"], false);
  // Blanks count as no id at all.
  auto [s4, r4] = f.Post("/api/local/relay/analyze-artifacts/abort", R"({"job_id":"  "})");
  EXPECT_EQ(s4, 400);
  EXPECT_EQ(r4["error"], "job_id is required");
  // Calls the handler directly, with the local token in the header, since `Post` cannot send a
  // GET. The wrong method must give 405.
  auto get = f.fx->server->Handler()(MakeRequest("GET", "/api/local/relay/analyze-artifacts", "",
                                                 {{"X-Local-Token", f.fx->server->Token()}}));
  EXPECT_EQ(get.Status, 405);
}

TEST(RelayAnalysis, AbortEndsTheJobAsAborted) {
  RelayFixture f;
  // The agent prints its lines and then does not exit, so the job can end only through the abort.
  f.codex->SetScenario({{"stdout", codexStream("")}, {"hang", true}});
  auto [status, reply] = f.Post("/api/local/relay/analyze-artifacts", R"({"engine":"codex"})");
  ASSERT_EQ(status, 202) << json::Marshal(reply);
  const std::string id = reply["job_id"];
  // Waiting for a tool event makes sure that the engine is really running. An abort sent earlier
  // would test only the steps before it.
  ASSERT_TRUE(f.events->WaitFor("\"tool_calls\""));
  auto [as, ar] = f.Post("/api/local/relay/analyze-artifacts/abort", json::Marshal({{"job_id", id}}));
  EXPECT_EQ(as, 200);
  EXPECT_EQ(ar["aborted"], true);
  json::Value done = f.Done("relay_analyze_done");
  EXPECT_EQ(done["job_id"], id);
  EXPECT_EQ(done["status"], "aborted");
  EXPECT_EQ(done["error"], "Local agent artifact analysis canceled");
  // The done event goes out before the job's guard unregisters the run, so the count may reach
  // zero only a little later.
  EXPECT_TRUE(testing::Eventually([&] { return f.fx->server->assistant->activeRunCount() == 0; }));
  // The run is off the list now, so the same id no longer finds anything.
  auto [s2, r2] = f.Post("/api/local/relay/analyze-artifacts/abort", json::Marshal({{"job_id", id}}));
  EXPECT_EQ(r2["aborted"], false);
}

TEST(RelayAnalysis, SignInAndEmptyAnswers) {
  RelayFixture f;
  // The agent fails and asks for a login at once. The event must show the login command and not
  // just the exit as an error.
  f.codex->SetScenario({{"stderr", "Not logged in. Please run `codex login` first."}, {"exit", 1}});
  auto [s1, r1] = f.Post("/api/local/relay/analyze-artifacts", R"({"engine":"codex"})");
  ASSERT_EQ(s1, 202);
  json::Value d1 = f.Done("relay_analyze_done");
  EXPECT_EQ(d1["status"], "error");
  EXPECT_EQ(d1["auth_required"], true);
  EXPECT_EQ(d1["login_cmd"], "codex login");
  EXPECT_TRUE(d1.contains("login_url"));

  // A run that exits normally without an answer is still an error, because there is no plan to
  // read.
  f.codex->SetScenario({{"stdout", codexStream("")}});
  auto [s2, r2] = f.Post("/api/local/relay/analyze-artifacts", R"({"engine":"codex"})");
  ASSERT_EQ(s2, 202);
  // The first job has already sent one done event on this stream.
  json::Value d2 = f.Done("relay_analyze_done", 2);
  EXPECT_EQ(d2["status"], "error");
  EXPECT_NE(d2["error"].get<std::string>().find("empty agent output"), std::string::npos) << d2["error"];
  // A search from the end limited to position 0 finds the text only if the message begins with it.
  EXPECT_EQ(d2["error"].get<std::string>().rfind("failed to parse artifact list from Codex output: ", 0), 0u);
}

// Shows the fallback for the turns: with no reporting server, the prompt must contain what the
// local session file says.
TEST(RelayAnalysis, WithoutAServerTheSnippetsAreLocal) {
  RelayFixture f(false);
  // A local Claude Code session the relay names.
  auto t = Now() - std::chrono::hours(2);
  // One user line in the session format, with the workspace as its folder, so the session can be
  // tied to `ws`.
  auto p = f.fx->homes.user().Write(
      ".claude/projects/p/sess-local.jsonl",
      "{\"type\":\"user\",\"sessionId\":\"sess-local\",\"cwd\":" + json::Marshal(json::Value(f.ws.path())) +
          ",\"message\":{\"role\":\"user\",\"content\":\"draft the rollout plan\"},\"timestamp\":\"" +
          FormatRFC3339(t) + "\"}\n");
  // The file's time is set to that of its message; otherwise it would look as if it had just been
  // written.
  ASSERT_TRUE(platform::SetModTime(p, t));
  // An empty plan is a valid answer, so the job has to end as "done".
  f.codex->SetScenario({{"stdout", codexStream(planAnswer({}, "nothing to hand over"))}});
  auto [status, reply] = f.Post("/api/local/relay/analyze-artifacts", R"({"session_id":"sess-local","engine":"codex"})");
  ASSERT_EQ(status, 202) << json::Marshal(reply);
  json::Value done = f.Done("relay_analyze_done");
  EXPECT_EQ(done["status"], "done") << json::Marshal(done);
  EXPECT_EQ(done["summary"], "nothing to hand over");
  // The two empty lists look different on purpose of the event's format: "recommended" is [],
  // "skipped" is null.
  EXPECT_EQ(done["recommended"], json::Value::array());
  EXPECT_EQ(done["recommended_count"], 0);
  EXPECT_TRUE(done["skipped"].is_null());
  auto calls = f.codex->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The engine gets its prompt on standard input, where the fake agent records it.
  const std::string prompt = calls[0]["stdin"];
  EXPECT_NE(prompt.find("## Related Session Summary (Recent Turns)\n1. User: draft the rollout plan"), std::string::npos)
      << prompt;
}

// --- The automatic upload ------------------------------------------------------------------------

struct Uploads {
  // The fake server answers on its own thread, so tests take this lock before they read the lists.
  std::mutex mu;
  // Holds the value of `filename` as it stands in the query, without decoding. The length of this
  // list also gives the position of an upload.
  std::vector<std::string> names;
  std::vector<std::string> queries;
};

class AutoFixture : public RelayFixture {
 public:
  AutoFixture() {
    a = Put("docs/a.md", "alpha");
    b = Put("docs/b.md", "bravo");
    // The workspace is one of this machine's own: a project rule names it.
    EXPECT_TRUE(policy::UpdatePolicy(Home(), [&](policy::Policy& p) {
      // Without this rule the folder would not count as a local workspace, and every file in it
      // would be refused.
      policy::UpsertProjectRule(p, ws.path(), "", "", policy::RuleAllow, "");
    }));
  }
  // Answers uploads to sh1 by the function of the upload's position (from 1).
  void ServeUploads(std::function<testutil::Reply(int, const testutil::RecordedRequest&)> answer) {
    // The record is shared with the handler: an upload cut off by an abort may still reach the
    // server after the job has ended, while the fixture is being taken apart.
    reporting.Handle("POST", "/api/v1/shares/sh1/artifacts", [rec = uploads, answer](const testutil::RecordedRequest& r) {
      int n;
      {
        // The lock covers only the record. The answer is worked out after it is released, so a
        // slow or file-deleting answer does not block a test that reads the lists.
        std::lock_guard lock(rec->mu);
        std::string q = r.Query;
        rec->queries.push_back(q);
        auto pos = q.find("filename=");
        // The 9 is the length of "filename=". In "stage=qa&filename=a.md&size=5" the key starts at
        // 9 and the next "&" is at 22, so 4 characters from 18 on give "a.md". Without a following
        // "&" the length is huge and the rest of the query is taken.
        rec->names.push_back(pos == std::string::npos ? "" : q.substr(pos + 9, q.find('&', pos) - pos - 9));
        n = int(rec->names.size());
      }
      return answer(n, r);
    });
  }
  // The reply to a stored file. The prompt is left out when empty, so a test can choose whether
  // the done event has one.
  static testutil::Reply Stored(int n, const std::string& prompt = "") {
    json::Value v = {{"artifact", {{"id", "art-" + std::to_string(n)}, {"file_name", "f"}}}};
    if (!prompt.empty()) v["mcp_prompt"] = prompt;
    return FakeServer::JSONReply(201, v);
  }
  // The usual case: the test's own workspace with both documents named as touched, which makes
  // them candidates.
  std::pair<int, json::Value> Start(const std::string& extra = "") { return StartIn(ws.path(), {"docs/a.md", "docs/b.md"}, extra); }
  std::pair<int, json::Value> StartIn(const std::string& workspace, const std::vector<std::string>& touched,
                                      const std::string& extra = "") {
    // The blanks around the share id are deliberate. Uploads reach the handler for sh1 only if the
    // route trims them. `extra` is pasted before the closing brace, so it must begin with a comma.
    std::string body = R"({"share_id":" sh1 ","engine":"codex","workspace_path":)" +
                       json::Marshal(json::Value(workspace)) + R"(,"files_touched":)" +
                       json::Marshal(json::Value(touched)) + extra + "}";
    return Post("/api/local/remote/shares/auto-artifacts", body);
  }
  std::string a, b;
  // Must stay above `up`: members are initialized in the order of declaration, and the reference
  // needs the object to exist.
  std::shared_ptr<Uploads> uploads = std::make_shared<Uploads>();
  Uploads& up = *uploads;
};

TEST(RelayAutoArtifacts, RouteChecks) {
  {
    RelayFixture noServer(false);
    // Both the server and the JSON are missing or broken here. The error must not be the one about
    // JSON, which shows that the server is tested first.
    auto [s, r] = noServer.Post("/api/local/remote/shares/auto-artifacts", "not json");
    EXPECT_EQ(s, 400);
    EXPECT_NE(r["error"].get<std::string>(), "invalid JSON body");
  }
  RelayFixture f;
  auto [s1, r1] = f.Post("/api/local/remote/shares/auto-artifacts", "not json");
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(r1["error"], "invalid JSON body");
  // An id of only blanks is refused before the engine is looked up or a job starts.
  auto [s2, r2] = f.Post("/api/local/remote/shares/auto-artifacts", R"({"share_id":"  "})");
  EXPECT_EQ(s2, 400);
  EXPECT_EQ(r2["error"], "share_id is required");
}

TEST(RelayAutoArtifacts, UploadsTheRecommendedCandidates) {
  AutoFixture f;
  testutil::TempDir other;
  auto outsideFile = other.Write("elsewhere.md", "x");
  // Of the three files, a.md is to be uploaded, b.md is already attached according to the request,
  // and the third lies outside the workspace. Only one upload may reach the server.
  f.codex->SetScenario({{"stdout", codexStream(planAnswer({{f.a, "the design"}, {"docs/b.md", ""}, {outsideFile, ""}},
                                                          "two docs"))}});
  const std::string server = "Connect to the relay via MCP.";
  f.ServeUploads([&](int n, const testutil::RecordedRequest&) { return AutoFixture::Stored(n, server); });
  auto [status, reply] = f.Start(R"(,"already_uploaded_paths":[)" + json::Marshal(json::Value(f.b)) + "]");
  ASSERT_EQ(status, 202) << json::Marshal(reply);
  EXPECT_EQ(reply["share_id"], "sh1");
  // The prefix marks the upload job; the analysis job uses another one.
  EXPECT_TRUE(reply["job_id"].get<std::string>().starts_with("relay_art_"));
  json::Value done = f.Done("relay_artifacts_done");
  EXPECT_EQ(done["status"], "done") << json::Marshal(done);
  EXPECT_EQ(done["share_id"], "sh1");
  EXPECT_EQ(done["summary"], "two docs");
  ASSERT_EQ(done["uploaded_count"], 1);
  EXPECT_EQ(done["uploaded"][0]["artifact_id"], "art-1");
  EXPECT_EQ(done["uploaded"][0]["name"], "a.md");
  EXPECT_EQ(done["uploaded"][0]["path"], f.a);
  EXPECT_EQ(done["uploaded"][0]["note"], "the design");
  // The length of "alpha", the content the fixture gave a.md.
  EXPECT_EQ(done["uploaded"][0]["size"], 5);
  EXPECT_TRUE(done["upload_errors"].is_null());
  // The item without a note is not refused for that: b.md fails only because it is attached
  // already.
  EXPECT_EQ(reasons(done["skipped"]), (std::vector<std::string>{"Already uploaded or duplicate file",
                                                                "Outside every local workspace; attach it by hand"}));
  // The server's text is not passed on as it came but completed with the server's address.
  EXPECT_EQ(done["mcp_prompt"], relay::enrichShareMCPPrompt(server, f.reporting.URL()));
  EXPECT_EQ(json::Marshal(done).find(kAPIKey), std::string::npos);
  {
    // The lock is held in a block of its own, so it is free again before the other checks.
    std::lock_guard lock(f.up.mu);
    ASSERT_EQ(f.up.queries.size(), 1u);
    // The request gave no stage, so the default is sent.
    EXPECT_NE(f.up.queries[0].find("stage=general"), std::string::npos) << f.up.queries[0];
    // The slash is escaped in the query, hence %2F.
    EXPECT_NE(f.up.queries[0].find("mime_type=text%2Fmarkdown"), std::string::npos) << f.up.queries[0];
  }
  auto progress = f.Named("relay_artifacts_progress");
  // At least one event for each phase: collecting, analyzing and uploading. Tool calls add more,
  // so the exact number is not tested.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front()["phase"], "collecting");
  EXPECT_EQ(progress.back()["phase"], "uploading");
  // The total is 1, not 3: only accepted files are counted.
  EXPECT_EQ(progress.back()["message"], "Uploading artifact (1/1): a.md");
  EXPECT_EQ(progress.back()["total_selected"], 1);
  // The run was unattended and read-only, in the workspace.
  auto calls = f.codex->Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto args = calls[0]["args"].get<std::vector<std::string>>();
  auto has = [&](const std::string& x) { return std::find(args.begin(), args.end(), x) != args.end(); };
  EXPECT_TRUE(has("read-only"));
  EXPECT_TRUE(has("--ephemeral"));
  EXPECT_EQ(calls[0]["cwd"], f.ws.path());
}

// Runs two jobs on one fixture: links and an outside path in a local workspace, then a workspace
// that is not local at all.
TEST(RelayAutoArtifacts, OnlyFilesOfLocalWorkspacesGoOutAsTheirRealFiles) {
  AutoFixture f;
  testutil::TempDir foreign;  // a folder the reporting server names: no workspace of this machine
  const std::string outside = foreign.Write("notes.txt", "not for the relay");
  f.Put("docs/real.html", "<p>page</p>");
  // The link has a harmless name and lies in the workspace; only its target gives it away.
  testutil::MakeSymlinkWherePossible(outside, f.W("plain.md"));
  testutil::MakeSymlinkWherePossible(f.W("docs/real.html"), f.W("pic.png"));
  // Without links nothing here can be tested, so the test is skipped instead of passing.
  if (!platform::Exists(f.W("plain.md")) || !platform::Exists(f.W("pic.png"))) {
    GTEST_SKIP() << "symbolic links cannot be made here";
  }
  f.ServeUploads([](int n, const testutil::RecordedRequest&) { return AutoFixture::Stored(n); });

  // A link out of the workspace and an outside path are neither offered nor sent; a link
  // inside goes out with its real file's type.
  f.codex->SetScenario(
      {{"stdout", codexStream(planAnswer({{"plain.md", ""}, {"pic.png", ""}, {outside, ""}}, "links"))}});
  // The request itself names the link and the outside file as touched, so the filter has to work
  // even against the caller's own list.
  auto [s1, r1] = f.StartIn(f.ws.path(), {"plain.md", "pic.png", outside});
  ASSERT_EQ(s1, 202) << json::Marshal(r1);
  json::Value d1 = f.Done("relay_artifacts_done");
  EXPECT_EQ(d1["status"], "done") << json::Marshal(d1);
  ASSERT_EQ(d1["uploaded_count"], 1) << json::Marshal(d1);
  EXPECT_EQ(d1["uploaded"][0]["name"], "pic.png");
  // One reason for the link and one for the path named directly. The text is the same because both
  // lead to the same foreign file.
  EXPECT_EQ(reasons(d1["skipped"]), (std::vector<std::string>{"Outside every local workspace; attach it by hand",
                                                              "Outside every local workspace; attach it by hand"}));
  {
    std::lock_guard lock(f.up.mu);
    ASSERT_EQ(f.up.queries.size(), 1u);
    // The name is pic.png, yet the upload announces the type of the page behind it.
    EXPECT_NE(f.up.queries[0].find("mime_type=text%2Fhtml"), std::string::npos) << f.up.queries[0];
  }
  auto calls = f.codex->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["stdin"].get<std::string>().find(outside), std::string::npos) << "not offered to the engine";

  // A workspace only the server names is not the engine's folder, and nothing of it is sent.
  f.codex->SetScenario({{"stdout", codexStream(planAnswer({{"notes.txt", ""}, {outside, ""}}, "foreign"))}});
  // The request names a real folder with a real file in it, but no rule or session makes it a
  // workspace of this machine.
  auto [s2, r2] = f.StartIn(foreign.path(), {"notes.txt", outside});
  ASSERT_EQ(s2, 202) << json::Marshal(r2);
  json::Value d2 = f.Done("relay_artifacts_done", 2);
  // The job still ends normally; it just sends nothing.
  EXPECT_EQ(d2["uploaded_count"], 0) << json::Marshal(d2);
  calls = f.codex->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The engine runs in the assistant's own folder instead.
  EXPECT_EQ(calls[1]["cwd"], testutil::Native(assistant::AssistantWorkspaceDir(f.Home())));
  // The foreign folder must not reach the engine as an argument either.
  for (const auto& arg : calls[1]["args"].get<std::vector<std::string>>()) EXPECT_NE(arg, foreign.path());
  EXPECT_EQ(calls[1]["stdin"].get<std::string>().find(outside), std::string::npos);
  {
    std::lock_guard lock(f.up.mu);
    // The one upload is the first job's; the second has added none.
    EXPECT_EQ(f.up.queries.size(), 1u);
  }
}

// Tests how single failures add up to the job's status: some failed, all failed, and a file gone
// before its turn.
TEST(RelayAutoArtifacts, UploadOutcomes) {
  struct Case {
    std::string name;
    std::function<testutil::Reply(int)> answer;
    // Makes the server delete b.md while it answers the upload of a.md, after the analysis has
    // already accepted both.
    bool deleteSecond;
    std::string status;
    size_t uploaded;
    std::vector<std::string> errors;
    std::string error;
  } cases[] = {
      {"second fails", [](int n) { return n == 1 ? AutoFixture::Stored(1) : FakeServer::JSONReply(409, {{"error", "share revoked"}}); },
       false, "done", 1, {"b.md: remote API error (409): share revoked"}, ""},
      {"all fail", [](int) { return FakeServer::JSONReply(500, {{"error", "disk full"}}); }, false, "error", 0,
       {"a.md: remote API error (500): disk full", "b.md: remote API error (500): disk full"},
       "Artifact upload failed: a.md: remote API error (500): disk full"},
      {"second deleted before its turn", [](int n) { return AutoFixture::Stored(n); }, true, "done", 1, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutoFixture f;
    f.codex->SetScenario({{"stdout", codexStream(planAnswer({{f.a, "a"}, {f.b, "b"}}, "s"))}});
    // The reference to `c` holds because the fixture is created inside the loop and ends before
    // the row does.
    f.ServeUploads([&](int n, const testutil::RecordedRequest&) {
      if (c.deleteSecond && n == 1) platform::RemoveFile(f.b);
      return c.answer(n);
    });
    // Blanks count as no stage; the queries tested at the end must all carry the default.
    auto [status, reply] = f.Start(R"(,"stage":"  ")");
    ASSERT_EQ(status, 202) << json::Marshal(reply);
    json::Value done = f.Done("relay_artifacts_done");
    EXPECT_EQ(done["status"], c.status) << json::Marshal(done);
    EXPECT_EQ(done["uploaded"].size(), c.uploaded);
    // "upload_errors" is present in all these cases, and null when no upload failed.
    if (c.errors.empty()) {
      EXPECT_TRUE(done["upload_errors"].is_null());
    } else {
      EXPECT_EQ(done["upload_errors"].get<std::vector<std::string>>(), c.errors);
    }
    if (c.error.empty()) {
      // A job that ends as "done" has no "error" key, even if one of its uploads failed.
      EXPECT_FALSE(done.contains("error"));
    } else {
      EXPECT_EQ(done["error"], c.error);
    }
    // The missing file was never sent, so it is listed as skipped with a reason and not as an
    // upload error.
    if (c.deleteSecond) {
      ASSERT_EQ(done["skipped"].size(), 1u);
      EXPECT_EQ(done["skipped"][0]["path"], f.b);
      EXPECT_EQ(done["skipped"][0]["reason"], "artifact file does not exist");
    }
    std::lock_guard lock(f.up.mu);
    for (const auto& q : f.up.queries) EXPECT_NE(q.find("stage=general"), std::string::npos) << q;
  }
}

TEST(RelayAutoArtifacts, NothingRecommendedAndAbortDuringTheLastUpload) {
  {
    AutoFixture f;
    f.codex->SetScenario({{"stdout", codexStream(planAnswer({}, "no deliverables"))}});
    auto [status, reply] = f.Start();
    ASSERT_EQ(status, 202);
    json::Value done = f.Done("relay_artifacts_done");
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["uploaded"], json::Value::array());
    EXPECT_EQ(done["uploaded_count"], 0);
    // The job ends before the upload loop, so the key is missing altogether, not null.
    EXPECT_FALSE(done.contains("upload_errors"));
    EXPECT_FALSE(done.contains("mcp_prompt"));
  }
  AutoFixture f;
  f.codex->SetScenario({{"stdout", codexStream(planAnswer({{f.a, "a"}, {f.b, "b"}}, "s"))}});
  f.ServeUploads([](int n, const testutil::RecordedRequest&) {
    auto r = AutoFixture::Stored(n);
    // Keeps the second upload open long enough for the abort to arrive before its answer.
    if (n == 2) r.Delay = std::chrono::seconds(5);
    return r;
  });
  auto [status, reply] = f.Start(R"(,"stage":"qa")");
  ASSERT_EQ(status, 202);
  // This event is sent just before the second file is opened. By then a.md is stored, so the list
  // of uploaded files is already certain.
  ASSERT_TRUE(f.events->WaitFor("\"uploaded_index\":2"));
  auto [as, ar] = f.Post("/api/local/remote/shares/auto-artifacts/abort", json::Marshal({{"job_id", reply["job_id"]}}));
  EXPECT_EQ(ar["aborted"], true);
  json::Value done = f.Done("relay_artifacts_done");
  // The cut-off upload is the last one, so no further turn of the loop can notice the abort. The
  // check after the loop has to, or the job would end as "done" with one error.
  EXPECT_EQ(done["status"], "aborted") << json::Marshal(done);
  EXPECT_EQ(done["error"], "Upload canceled");
  // What was stored before the abort is still reported.
  ASSERT_EQ(done["uploaded"].size(), 1u);
  EXPECT_EQ(done["uploaded"][0]["name"], "a.md");
  std::lock_guard lock(f.up.mu);
  // A stage given in the request is passed on in place of the default. Only the first query is
  // read, since the second upload may have been cut off before it was recorded.
  EXPECT_NE(f.up.queries[0].find("stage=qa"), std::string::npos);
}

}  // namespace
}  // namespace tl::gui
