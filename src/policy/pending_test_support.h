// Test-only: what the pending-folder tests share: the clock's start, a held Codex event, and a
// fixture on its own homes that knows where a session's pending folder lies.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/time.h"
#include "model/event.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::policy {

inline const Time kT0 = *ParseRFC3339("2024-06-01T10:00:00Z");

inline model::Event PendingCodexEvent(std::string uid, std::string_view hook, std::string session, std::string prompt,
                                      std::string status) {
  model::Event e;
  e.EventUID = std::move(uid);
  e.AgentType_ = "codex";
  e.HookEvent_ = std::string(hook);
  e.SessionID = std::move(session);
  e.Prompt = std::move(prompt);
  e.Status = std::move(status);
  return e;
}

class PendingHomeTest : public ::testing::Test {
 protected:
  std::string Home() const { return homes_.data_home(); }
  std::string SessionDir(const std::string& key) const {
    return platform::JoinPath(platform::JoinPath(Home(), "pending"), crypto::Sha256Hex(key));
  }

  testutil::TestHomes homes_;
};

}  // namespace tl::policy
