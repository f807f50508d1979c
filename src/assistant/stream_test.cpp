/*
 * Checks how streamed tool output becomes events and how a tool that is not signed in is
 * recognised. Lines go through a StreamParser, which remembers the text it has emitted, so what a
 * line yields depends on the lines before it. The tests compare text deltas, then session, tool,
 * error and end events, and then the same things over whole recorded streams, where mergeToolEvent
 * folds the tool events into one list of calls. DetectAuthRequired is tested apart from the
 * parser, on plain error, answer and stderr texts.
 */
#include "assistant/stream.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "base/strings.h"
#include "platform/fs.h"

namespace tl::assistant {
namespace {

// Puts each delta in brackets so that the borders between deltas are compared too: "[He][llo]" and
// "[Hello]" are different results. Events without text are skipped. The parser is passed by
// reference because its emitted text must carry over from line to line.
std::string deltas(StreamParser& p, const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    for (const auto& e : p.ParseLine(l)) {
      if (!e.DeltaText.empty()) out += "[" + e.DeltaText + "]";
    }
  }
  return out;
}

// Each case is a short run of lines and the deltas it must give. A snapshot that grows from "He"
// to "Hello" yields just "llo", while an unrelated second passage is set off by a blank line
// unless it brings its own line break. Pieces of the delta kind are appended as they come, so "x"
// twice stays "[x][x]", whereas a passage repeating text already emitted gives nothing.
TEST(StreamParser, TextShapes) {
  auto restore = i18n::WithLang("en");
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {"plain line", {"Hello world"}, "[Hello world\n]"},
      {"brace but not JSON", {"{not json"}, "[{not json\n]"},
      {"assistant then result repeat",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hi"}]}})", R"({"type":"result","result":"Hi"})"},
       "[Hi]"},
      {"growing snapshots",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"He"}]}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hello"}]}})"},
       "[He][llo]"},
      {"two passages",
       {R"({"type":"assistant","message":{"content":"One"}})", R"({"type":"assistant","message":{"content":"Two"}})"},
       "[One][\n\nTwo]"},
      {"passage with leading line break",
       {R"({"type":"assistant","text":"One"})", R"({"type":"assistant","text":"\nTwo"})"}, "[One][\nTwo]"},
      {"completed item does not append",
       {R"({"type":"item.completed","item":{"type":"agent_message","text":"A"}})",
        R"({"type":"item.completed","item":{"type":"agent_message","text":"B"}})",
        R"({"type":"item.updated","item":{"type":"agent_message","text":"B"}})"},
       "[A][\n\nB]"},
      {"stream_event deltas",
       {R"({"type":"stream_event","event":{"delta":{"type":"text_delta","text":"x"}}})",
        R"({"type":"stream_event","event":{"delta":{"type":"text_delta","text":"x"}}})"},
       "[x][x]"},
      {"other type with delta", {R"({"type":"content","delta":"ab"})", R"({"delta":{"text":"cd"}})"}, "[ab][cd]"},
      {"repeated passage dropped",
       {R"({"type":"assistant","text":"Hello there"})", R"({"type":"assistant","text":"there"})"}, "[Hello there]"},
  };
  for (const auto& c : cases) {
    // A new parser for each case: text left from the case before would turn the first line into a
    // second passage or a repeat.
    StreamParser p;
    EXPECT_EQ(deltas(p, c.lines), c.want) << c.name;
  }
}

TEST(StreamParser, EventsOtherThanText) {
  // The expected error text below is the English one, so the language is set first.
  auto restore = i18n::WithLang("en");
  StreamParser p;
  auto ev = p.ParseLine(R"({"type":"result","is_error":true,"session_id":"s1"})");
  // One line can give several events. This one carries a session id and a failure without a
  // message, so the failure gets a general text and also marks the end.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].SessionID, "s1") << "the session event comes first, even on a result line";
  EXPECT_EQ(ev[1].Error, "CLI returned an error");
  EXPECT_TRUE(ev[1].Done);

  // The tool's name is the key of the call object, here readToolCall; the "id" member beside it is
  // not taken for a name. The subtype gives the status: started becomes running, completed becomes
  // done.
  ev = p.ParseLine(R"({"type":"tool_call","subtype":"started","tool_call":{"id":"1","readToolCall":{}}})");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Tool, (ToolEvent{"readToolCall", "", "running", ""}));
  ev = p.ParseLine(R"({"type":"tool_call","subtype":"completed","tool_call":{"readToolCall":{}}})");
  EXPECT_EQ(ev[0].Tool->Status, "done");

  // A failed turn reports its error but does not end the stream, unlike the result line above.
  ev = p.ParseLine(R"({"type":"turn.failed","error":{"message":"quota"}})");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Error, "quota");
  EXPECT_FALSE(ev[0].Done);

  // A command has no tool name of its own, so it is reported as "shell" with the command line as
  // its summary.
  ev = p.ParseLine(R"({"type":"item.started","item":{"type":"command_execution","command":"ls -la"}})");
  EXPECT_EQ(ev[0].Tool, (ToolEvent{"shell", "", "running", "ls -la"}));
  ev = p.ParseLine(R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"traceloom","tool":"list_projects"}})");
  EXPECT_EQ(ev[0].Tool, (ToolEvent{"list_projects", "traceloom", "done", ""}));
  // A status given by the item itself is used in lower case.
  ev = p.ParseLine(R"({"type":"item.updated","item":{"type":"mcp_tool_call","tool":"t","status":"In_Progress"}})");
  EXPECT_EQ(ev[0].Tool->Status, "in_progress");
  EXPECT_TRUE(p.ParseLine("   ").empty());
  EXPECT_TRUE(p.ParseLine(R"({"type":"thread.started","thread_id":"th"})").size() == 1);
}

// A call is identified by name and server together. A second "read" updates the first entry in
// place, so status and summary change and the list stays at one.
TEST(StreamParser, MergeToolEvent) {
  std::vector<ToolEvent> l;
  l = mergeToolEvent(l, "read", "", "running", "");
  l = mergeToolEvent(l, "read", "", "done", "file.txt");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], (ToolEvent{"read", "", "done", "file.txt"}));
  l = mergeToolEvent(l, "a", "", "running", "");
  l = mergeToolEvent(l, "b", "", "running", "");
  // The list is now read (done), a (running), b (running). An event without a name goes to the
  // last running entry, b at index 2, and leaves a untouched.
  l = mergeToolEvent(l, "", "", "error", "");
  EXPECT_EQ(l[1].Status, "running");
  EXPECT_EQ(l[2].Status, "error") << "a nameless status ends the last running call";
  l = mergeToolEvent(l, "a", "srv", "done", "");
  EXPECT_EQ(l.size(), 4u) << "another server is another call";
}

// One recorded stream per tool, in that tool's line shapes.
TEST(StreamParser, RecordedStreams) {
  // The text is the whole answer after the last line, the session is the last id seen, and the
  // tools are the merged calls, not the single events.
  struct Case {
    std::string file;
    std::string text, session;
    std::vector<ToolEvent> tools;
  } cases[] = {
      {"claude.jsonl", "Hello", "c-1", {{"get_team_overview", "", "done", ""}}},
      {"codex.jsonl", "Done: 3 projects", "th-9", {{"shell", "", "done", "ls"}, {"list_projects", "traceloom", "done", ""}}},
      {"cursor.jsonl", "Hi there", "cur-2", {{"readToolCall", "", "done", ""}}},
      {"antigravity.jsonl", "agy answer", "agy-3", {}},
      {"workbuddy.jsonl", "buddy says hi", "wb-4", {{"Read", "", "done", ""}}},
  };
  for (const auto& c : cases) {
    auto text = platform::ReadFile(std::string(TL_TESTDATA) + "/streams/" + c.file);
    ASSERT_TRUE(text) << c.file;
    // One parser reads the whole file, since Text() is the sum of what its lines emitted.
    StreamParser p;
    std::string session;
    bool done = false;
    std::vector<ToolEvent> tools;
    for (const auto& line : str::SplitCopy(*text, "\n")) {
      for (const auto& e : p.ParseLine(line)) {
        if (!e.SessionID.empty()) session = e.SessionID;
        if (e.Tool) tools = mergeToolEvent(tools, e.Tool->Name, e.Tool->Server, e.Tool->Status, e.Tool->Summary);
        // Once set, the end stays set, whichever event carried it.
        done = done || e.Done;
      }
    }
    EXPECT_EQ(std::string(p.Text()), c.text) << c.file;
    EXPECT_EQ(session, c.session) << c.file;
    EXPECT_EQ(tools, c.tools) << c.file;
    EXPECT_TRUE(done) << c.file;
  }
}

// An answer that asks for a sign-in counts by itself, but a vaguer phrase such as "token expired"
// counts only when there is error output too. In that case stderr is just "warning": its presence
// decides, not its words.
TEST(AuthDetection, Cases) {
  auto restore = i18n::WithLang("en");
  // 13 characters of a sign-in phrase plus 388 fillers make 401. The phrase is there, yet an
  // answer this long is not taken for a sign-in message.
  std::string longAnswer = "not logged in" + std::string(388, 'x');
  ASSERT_EQ(longAnswer.size(), 401u);
  struct Case {
    std::string name, engine, err, answer, serr;
    bool want;
  } cases[] = {
      {"strict list on the answer", "claude", "", "Please run /login", "", true},
      {"broad phrase alone is not strict", "claude", "", "token expired", "", false},
      {"broad with error output", "claude", "", "token expired", "warning", true},
      {"401 characters are too long", "claude", "", longAnswer, "", false},
      {"error text", "codex", "HTTP 401 from upstream", "", "", true},
      {"nothing", "codex", "boom", "all fine", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectAuthRequired(c.engine, c.err, c.answer, c.serr).Required, c.want) << c.name;
  }
  // The engine name is mapped to its full form, and the address is found in stderr without the
  // full stop that ends the sentence.
  auto a = DetectAuthRequired("claude", "", "Please run /login", "see https://x.test/login.");
  EXPECT_EQ(a.Engine, "claude-code");
  EXPECT_EQ(a.LoginCmd, "claude auth login");
  EXPECT_EQ(a.LoginURL, "https://x.test/login");
  EXPECT_EQ(a.Reason, "Local Claude Code is not signed in or authorization has expired. Please sign in via terminal and retry.");
  EXPECT_EQ(extractFirstHTTPSURL({"(see https://a.test/x) ok"}), "https://a.test/x");
  // An engine without a known login command is still reported: its name is put in lower case and
  // used in the reason, and the command stays empty.
  auto unknown = DetectAuthRequired("Gemini", "not logged in", "", "");
  EXPECT_EQ(unknown.Engine, "gemini");
  EXPECT_EQ(unknown.LoginCmd, "");
  EXPECT_NE(unknown.Reason.find("Local gemini is"), std::string::npos);
  EXPECT_EQ(json::Marshal(ToJSON(AuthRequirement{})), R"({"required":false})");
}

}  // namespace
}  // namespace tl::assistant
