// The pieces of the chat run that tests and later areas reach: the run's hand-over record, the
// effective prompt and the chat title.
#pragma once

#include <string>
#include <string_view>

#include "assistant/engines.h"
#include "assistant/mcp.h"
#include "assistant/prompts.h"
#include "assistant/store.h"
#include "base/context.h"

namespace tl::gui {

// What the send route hands the chat run task.
struct assistantChatRun {
  std::string chatID;
  std::string messageID;  // the assistant placeholder's id
  std::string runID;
  assistant::EngineInfo engine;
  std::string permission;
  std::string resumeSession;  // may be empty
  std::string prompt;         // the effective prompt
  bool autoSyncMCP = false;
  assistant::MCPConfig mcp;
  Context ctx = Context::Background();  // the run's deadline context
  Context::CancelFunc cancel;
};

// The prompt the engine gets: the bare prompt when the chat resumes an engine session, else
// the preamble, a summary of the earlier messages and the question. An engine that cannot
// resume (engineResumes false) always gets the whole prompt, whatever session id it reported.
std::string buildEffectiveChatPrompt(const assistant::ChatSession* chat, const std::string& prompt,
                                     const std::string& permission, const assistant::RoleContext& role,
                                     const assistant::MCPConfig& mcp, bool engineResumes = true);
// White space collapsed; cut to maxRunes characters with "..." appended.
std::string truncateTitle(std::string_view text, size_t maxRunes);

}  // namespace tl::gui
