// Installs the fake agent tool (tl_fake_agent) under a chosen name and reads what it recorded.
// The scenario format is described in fake_agent/fake_agent.cpp.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace tl::testutil {

class FakeAgent {
 public:
  // Copies `source` (the built tl_fake_agent) to dir/name, executable (dir/name.exe on Windows).
  FakeAgent(const std::string& source, const std::string& dir, const std::string& name);
  const std::string& Path() const { return path_; }
  void SetScenario(const json::Value& scenario) const;
  // One object per call, oldest first.
  std::vector<json::Value> Calls() const;
  void ClearCalls() const;

  // Stream-JSON lines of each tool, in the shapes the tools print.
  static json::Value Line(const std::string& text, int delayMs = 0);
  static json::Value ClaudeHelloStream(const std::string& sessionID);

 private:
  std::string path_;
};

// True once no process of that id runs any more (a zombie counts as ended).
bool ProcessEnded(int pid);

}  // namespace tl::testutil
