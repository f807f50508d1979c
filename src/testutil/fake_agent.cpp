/*
 * Copies the agent tool into a folder and talks to it through two files beside the copy:
 * SetScenario writes the one the tool reads at start-up, and Calls parses the one it appends to.
 * Both names derive from path_, and a scenario must be written before the run it should steer.
 * Line and ClaudeHelloStream build entries for a scenario's stdout list.
 */
#include "testutil/fake_agent.h"

#include "platform/env.h"
#include "platform/fs.h"

namespace tl::testutil {

FakeAgent::FakeAgent(const std::string& source, const std::string& dir, const std::string& name) {
  path_ = platform::JoinPath(dir, name + platform::ExeSuffix());
  (void)platform::MkdirAll(dir);
  auto bytes = platform::ReadFile(source);
  (void)platform::WriteFile(path_, bytes ? *bytes : std::string(), 0755);
}

void FakeAgent::SetScenario(const json::Value& scenario) const {
  (void)platform::WriteFile(path_ + ".scenario.json", json::Marshal(scenario), 0600);
}

std::vector<json::Value> FakeAgent::Calls() const {
  std::vector<json::Value> out;
  auto text = platform::ReadFile(path_ + ".calls.jsonl");
  if (!text) return out;
  size_t start = 0;
  while (start < text->size()) {
    size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    // A line that does not parse is skipped, so the result can be shorter than the file. Text
    // after the last newline is still tried.
    if (auto v = json::Parse(std::string_view(*text).substr(start, nl - start))) out.push_back(*v);
    start = nl + 1;
  }
  return out;
}

void FakeAgent::ClearCalls() const { (void)platform::RemoveFile(path_ + ".calls.jsonl"); }

json::Value FakeAgent::Line(const std::string& text, int delayMs) {
  json::Value v = json::Value::object();
  v["line"] = text;
  if (delayMs > 0) v["delay_ms"] = delayMs;
  return v;
}

json::Value FakeAgent::ClaudeHelloStream(const std::string& sessionID) {
  json::Value lines = json::Value::array();
  // The id goes into the JSON text unescaped, so it must hold no quotes or backslashes.
  lines.push_back(Line(R"({"type":"system","subtype":"init","session_id":")" + sessionID + R"("})"));
  lines.push_back(Line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"He"}]}})", 50));
  lines.push_back(Line(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"get_team_overview"},{"type":"text","text":"Hello"}]}})",
      50));
  lines.push_back(Line(R"({"type":"user","message":{"content":[{"type":"tool_result","name":"get_team_overview"}]}})"));
  lines.push_back(Line(R"({"type":"result","subtype":"success","result":"Hello","session_id":")" + sessionID + R"("})"));
  return lines;
}

}  // namespace tl::testutil
