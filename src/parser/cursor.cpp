// Cursor: the payload is the first source of every fact; the lines appended to the agent
// transcript since the last turn fill only what it leaves out. Cursor prompts carry no
// injected blocks, so they are taken as they arrive.
#include "parser/cursor.h"

#include "base/strings.h"

namespace tl::parser {

namespace {

// Token counts of the payload: the top-level keys, replaced by a "usage" (or "token_usage")
// object that holds any count.
model::TokenUsage PayloadTokens(const MaybeObject& payload) {
  model::TokenUsage tokens = ExtractUsage(payload);
  if (auto usage = MapVal(payload, {"usage", "token_usage"})) {
    auto inner = ExtractUsage(usage);
    if (HasAnyToken(inner)) tokens = inner;
  }
  return tokens;
}

// What the transcript delta of one turn says, kept apart from the payload's facts so that a
// read failing half-way is dropped whole.
struct CursorFold {
  std::string prompt;  // the last user text
  std::string response;
  std::string model;
  std::vector<std::string> tools;
  std::vector<std::string> files;
  model::TokenUsage tokens;
  JSONDoc doc;

  void Line(std::string_view text) {
    auto line = doc.ParseObject(text);
    if (!line) return;
    const std::string role = FirstStr(line, {"role", "type"});
    MaybeObject msg = MapVal(line, {"message"});
    if (!msg) msg = line;
    if (role == "user") {
      User(msg);
      return;
    }
    auto usage = MapVal(msg, {"usage"});
    auto flat = ExtractUsage(msg);
    // Cursor marks some replies only by their token counts (a "system" line with usage).
    if (role != "assistant" && !usage && !HasAnyToken(flat)) return;
    Assistant(msg, usage, flat);
  }

  void User(const MaybeObject& msg) {
    std::string text = FirstStr(msg, {"text", "prompt"});
    if (text.empty()) text = ExtractAnthropicContentText(Get(msg, "content"));
    if (!text.empty()) prompt = std::move(text);
  }

  void Assistant(const MaybeObject& msg, const MaybeObject& usage, model::TokenUsage flat) {
    if (auto m = FirstStr(msg, {"model", "modelName"}); !m.empty()) model = std::move(m);
    if (usage) {
      auto u = ExtractUsage(usage);
      u.Normalize();
      tokens.Add(u);
    } else if (HasAnyToken(flat)) {
      flat.Normalize();
      tokens.Add(flat);
    }
    auto content = ExtractAnthropicAssistantContent(Get(msg, "content"));
    std::string text = std::move(content.Text);
    if (text.empty()) text = FirstStr(msg, {"text", "response"});
    if (!text.empty()) response = std::move(text);
    for (const auto& t : content.Tools) AddUnique(tools, t);
    for (const auto& f : content.Files) AddUnique(files, f);
  }
};

}  // namespace

Status parseCursor(std::string_view rawEvent, const MaybeObject& payload, Time now, ParseResult& result,
                   const ParseInput& in) {
  const model::HookEvent hook = normalizeHookEvent(rawEvent);
  const std::string sessionID = FirstStr(payload, {"conversation_id", "conversationId", "session_id", "sessionId"});
  const std::string transcriptPath = FirstStr(payload, {"transcript_path", "transcriptPath"});
  const std::string payloadTurnID = FirstStr(payload, {"generation_id", "generationId", "turn_id", "turnId"});
  const int64_t loopCount = firstInt64(payload, {"loop_count"});
  int64_t duration = firstInt64(payload, {"duration_ms", "durationMs"});

  FinalizeInput fin;
  fin.CWD = FirstStr(payload, {"cwd", "workspace_path", "workspacePath"});
  if (fin.CWD.empty()) {
    // FirstSliceStr leaves blank entries out, so a blank first root falls to the next one.
    auto roots = FirstSliceStr(payload, {"workspace_roots", "workspaceRoots", "workspace_paths", "workspacePaths"});
    if (!roots.empty()) fin.CWD = roots.front();
  }
  fin.Prompt = FirstStr(payload, {"prompt", "user_prompt"});
  fin.Response = FirstStr(payload, {"text", "last_assistant_message", "response", "assistant_response"});
  fin.Model = FirstStr(payload, {"model", "modelName"});
  fin.Status = FirstStr(payload, {"status"});
  fin.Tokens = PayloadTokens(payload);
  for (const auto& t : FirstSliceStr(payload, {"tools_used", "toolsUsed"})) AddUnique(fin.ToolsUsed, t);
  for (const auto& f : FirstSliceStr(payload, {"files_touched", "filesTouched"})) AddUnique(fin.FilesTouched, f);
  fin.Config = in.Config;
  fin.Timestamp = now;
  fin.RawMeta = BaseRawMeta(rawEvent, transcriptPath);
  if (loopCount > 0) fin.RawMeta["loop_count"] = loopCount;

  TurnSession turn(in, std::string(model::AgentCursor), sessionID, transcriptPath, now);
  const bool emit = stepTurn<CursorFold>(turn, hook, fin, duration, result, [&fin](CursorFold& fold) {
    // The payload's counts, when it has any, are Cursor's own total for the turn; adding the
    // transcript's would count the turn twice.
    if (!HasAnyToken(fin.Tokens) && HasAnyToken(fold.tokens)) fin.Tokens = fold.tokens;
    for (const auto& t : fold.tools) AddUnique(fin.ToolsUsed, t);
    for (const auto& f : fold.files) AddUnique(fin.FilesTouched, f);
  });
  if (!emit) return {};

  const std::string turnID = turn.Finish(payloadTurnID, result);
  result.Event = FinalizeEvent(model::AgentCursor, hook, sessionID, turnID, duration, fin);
  return {};
}

}  // namespace tl::parser
