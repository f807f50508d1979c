// The engines' streamed output, one line at a time: answer text (pieces, growing snapshots or
// repeats, turned into deltas), the tool's session id, tool calls, errors and the end. After a
// run, DetectAuthRequired recognises a tool that is not signed in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tl::assistant {

struct ToolEvent {
  std::string Name;     // "name"
  std::string Server;   // "server", left out when empty
  std::string Status;   // "status"
  std::string Summary;  // "summary", left out when empty
  bool operator==(const ToolEvent&) const = default;
};
json::Value ToJSON(const ToolEvent& t);
ToolEvent ToolEventFromJSON(const json::Value& v);

struct StreamEvent {
  std::string DeltaText;
  std::string SessionID;
  std::optional<ToolEvent> Tool;
  std::string Error;
  bool Done = false;
};

class StreamParser {
 public:
  std::vector<StreamEvent> ParseLine(std::string_view line);
  const std::string& Text() const { return emitted_; }
  // The text to emit for a candidate, updating the emitted text.
  std::string applyTextCandidate(const std::string& candidate, bool allowAppend);

 private:
  std::string emitted_;
};

std::string firstNonEmptyStr(const json::Value& obj, std::initializer_list<std::string_view> keys);
std::vector<ToolEvent> mergeToolEvent(std::vector<ToolEvent> list, const std::string& name, const std::string& server,
                                      const std::string& status, const std::string& summary);

struct AuthRequirement {
  bool Required = false;  // "required"
  std::string Engine;     // "engine", left out when empty
  std::string Reason;     // "reason", left out when empty
  std::string LoginCmd;   // "login_cmd", left out when empty
  std::string LoginURL;   // "login_url", left out when empty
};
json::Value ToJSON(const AuthRequirement& a);

AuthRequirement DetectAuthRequired(std::string_view engine, std::string_view errorText, std::string_view answerText,
                                   std::string_view stderrText);
std::string extractFirstHTTPSURL(const std::vector<std::string>& texts);

}  // namespace tl::assistant
