// WorkBuddy's hook parser: the turn skeleton, a fold over WorkBuddy's typed transcript entries,
// and the metadata step that names the session's project after WorkBuddy's own spaces.
#include "parser/workbuddy.h"

#include "base/strings.h"
#include "parser/workbuddy_meta.h"
#include "platform/env.h"

namespace tl::parser {

std::string WorkBuddyEntryRole(const MaybeObject& entry) {
  if (!entry) return {};
  if (str::EqualFold(FirstStr(entry, {"type"}), "message")) return str::ToLower(FirstStr(entry, {"role"}));
  // An entry without a type still yields its role, so {"role":"User"} gives "user", while a typed
  // entry that is no message yields its type.
  return str::ToLower(FirstStr(entry, {"type", "role"}));
}

bool IsWorkBuddyMetaMessage(const MaybeObject& entry) {
  if (AsBool(Get(entry, "isMeta")).value_or(false)) return true;
  return AsBool(Get(MapVal(entry, {"providerData"}), "isMeta")).value_or(false);
}

std::string ExtractWorkBuddyText(const MaybeValue& content) {
  if (!content) return {};
  if (auto s = AsString(content)) return std::string(str::TrimSpace(*s));
  simdjson::dom::array parts;
  // get returns an error code, so a true condition means the content is neither a string nor a
  // list, and it yields no text.
  if (content->get_array().get(parts)) return {};
  std::string out;
  for (simdjson::dom::element e : parts) {
    auto part = AsObject(e);
    if (!part) continue;
    auto type = str::ToLower(FirstStr(part, {"type"}));
    if (!type.empty() && type != "input_text" && type != "output_text" && type != "text") continue;
    auto text = FirstStr(part, {"text"});
    if (text.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out += text;
  }
  return std::string(str::TrimSpace(out));
}

// For example, [{"cached_tokens":30},{"cachedTokens":12}] gives 42 when both names are among the
// keys.
int64_t extractDetailSliceInt64(const MaybeValue& value, Keys keys) {
  if (!value) return 0;
  simdjson::dom::array arr;
  if (value->get_array().get(arr)) return 0;
  int64_t sum = 0;
  for (simdjson::dom::element e : arr) {
    if (auto obj = AsObject(e)) sum += firstInt64(obj, keys);
  }
  return sum;
}

// Without "rawUsage" both src and usage are the same object, and the fallbacks below then only try
// its names again. With "rawUsage" they let "usage" fill the counts that the raw object leaves at
// 0.
model::TokenUsage ExtractWorkBuddyUsage(const MaybeObject& providerData) {
  model::TokenUsage t;
  const MaybeObject usage = MapVal(providerData, {"usage"});
  MaybeObject src = MapVal(providerData, {"rawUsage"});
  if (!src) src = usage;
  if (!src) return t;

  // Each count from the source, else (when it comes out 0) from the fallbacks in order.
  int64_t prompt = firstInt64(src, {"prompt_tokens", "input_tokens", "inputTokens", "promptTokens"});
  if (prompt == 0 && usage) prompt = firstInt64(usage, {"inputTokens", "prompt_tokens", "input_tokens"});

  t.OutputTokens = firstInt64(src, {"completion_tokens", "output_tokens", "outputTokens", "completionTokens"});
  if (t.OutputTokens == 0 && usage) {
    t.OutputTokens = firstInt64(usage, {"outputTokens", "completion_tokens", "output_tokens"});
  }

  t.TotalTokens = firstInt64(src, {"total_tokens", "totalTokens"});
  if (t.TotalTokens == 0 && usage) t.TotalTokens = firstInt64(usage, {"totalTokens", "total_tokens"});

  const Keys kCached = {"cached_tokens", "cachedTokens"};
  t.CacheReadTokens = firstInt64(src, {"prompt_cache_hit_tokens", "cache_read_input_tokens", "cache_read_tokens",
                                       "cached_input_tokens", "cacheReadTokens"});
  // The hits may also sit in a nested object or in a list of detail objects. Each place is tried
  // only while the count is still 0, so the same hits are not added twice.
  if (t.CacheReadTokens == 0) t.CacheReadTokens = firstInt64(MapVal(src, {"prompt_tokens_details"}), kCached);
  if (t.CacheReadTokens == 0) t.CacheReadTokens = extractDetailSliceInt64(Get(src, "inputTokensDetails"), kCached);
  if (t.CacheReadTokens == 0 && usage) {
    t.CacheReadTokens = extractDetailSliceInt64(Get(usage, "inputTokensDetails"), kCached);
  }

  t.CacheCreationTokens = firstInt64(src, {"prompt_cache_write_tokens", "cache_creation_input_tokens",
                                           "cache_creation_tokens", "cacheWriteTokens"});

  const Keys kReasoning = {"reasoning_tokens", "reasoningTokens"};
  t.ReasoningTokens = firstInt64(src, {"completion_thinking_tokens", "reasoning_tokens", "reasoning_output_tokens",
                                       "reasoningTokens"});
  if (t.ReasoningTokens == 0) t.ReasoningTokens = firstInt64(MapVal(src, {"completion_tokens_details"}), kReasoning);
  if (t.ReasoningTokens == 0) {
    t.ReasoningTokens = extractDetailSliceInt64(Get(src, "outputTokensDetails"), kReasoning);
  }
  if (t.ReasoningTokens == 0 && usage) {
    t.ReasoningTokens = extractDetailSliceInt64(Get(usage, "outputTokensDetails"), kReasoning);
  }

  // Providers count cache hits inside the prompt; the event counts them apart.
  const int64_t miss = firstInt64(src, {"prompt_cache_miss_tokens"});
  // An explicit miss count is the uncached input itself. Otherwise hits are subtracted: a prompt
  // of 1000 with 700 hits gives 300. Hits above the prompt, say 700 against 200, cannot be part of
  // it, and subtracting them would go negative, so the prompt stays 200.
  if (miss > 0) {
    t.InputTokens = miss;
  } else if (t.CacheReadTokens > 0 && t.CacheReadTokens <= prompt) {
    t.InputTokens = prompt - t.CacheReadTokens;
  } else {
    t.InputTokens = prompt;
  }
  // Comes last because a missing total is summed from the parts, and the input must exclude the
  // hits by then.
  t.Normalize();
  return t;
}

void AddWorkBuddyProviderUsage(const MaybeObject& providerData, std::set<std::string, std::less<>>& seenIDs,
                               model::TokenUsage& sum) {
  if (!providerData) return;
  auto usage = ExtractWorkBuddyUsage(providerData);
  // Must come before the id is recorded: otherwise an entry without counts would claim the id, and
  // a later entry of the same message with the real counts would be dropped.
  if (!HasAnyToken(usage)) return;
  auto id = FirstStr(providerData, {"messageId"});
  // insert reports false for an id already present. Two entries with id "m1" and 500 tokens each
  // therefore add 500, not 1000.
  if (!id.empty() && !seenIDs.insert(std::move(id)).second) return;
  sum.Add(usage);
}

namespace {

// What the transcript delta of one turn says, kept apart from the payload's facts so that a
// read failing half-way is dropped whole.
struct WorkBuddyFold {
  // The first folder named in the delta is kept, whereas title, prompt and response are replaced
  // by each later non-empty value.
  std::string cwd;
  std::string title;
  std::string prompt;  // the last user text
  std::string response;
  std::string model;
  std::vector<std::string> tools;
  std::vector<std::string> files;
  model::TokenUsage tokens;
  // Shared by function calls and assistant messages, since both may carry the usage of one
  // provider message.
  std::set<std::string, std::less<>> countedIDs;
  // Reused for each line; whatever must outlast a line is copied into the fields above.
  JSONDoc doc;

  // Overwrites the model when a name is present, and keeps the earlier one when it is not.
  void ProviderModel(const MaybeObject& pd) {
    if (auto m = FirstStr(pd, {"model", "requestModelId"}); !m.empty()) model = std::move(m);
  }

  // Folds one transcript line into the fields. Order matters: folder and model are picked up
  // before the type is looked at, so bookkeeping entries can supply them too. Text that is not a
  // JSON object is skipped without ending the fold.
  void Line(std::string_view text) {
    auto entry = doc.ParseObject(text);
    if (!entry) return;
    if (cwd.empty()) cwd = FirstStr(entry, {"cwd", "workspace_path", "workspacePath"});
    const MaybeObject pd = MapVal(entry, {"providerData"});
    // Only fills a gap here; function calls and assistant entries replace the model further down.
    if (pd && model.empty()) ProviderModel(pd);

    const std::string type = FirstStr(entry, {"type"});
    if (type == "ai-title") {
      if (auto t = FirstStr(entry, {"aiTitle", "title"}); !t.empty()) title = std::move(t);
      return;
    }
    // These must leave before the role is examined: Assistant accepts entries of other roles that
    // hold a "message" or "usage" object, and would count their tokens or take their text as the
    // response.
    if (type == "reasoning" || type == "credit-usage" || type == "session-meta" || type == "function_call_result" ||
        type == "file-history-snapshot") {
      return;
    }
    if (type == "function_call") {
      AddUnique(tools, FirstStr(entry, {"name", "tool_name", "toolName"}));
      if (auto args = Get(entry, "arguments")) ExtractFilesFromValue(args, files);
      if (pd) {
        ProviderModel(pd);
        AddWorkBuddyProviderUsage(pd, countedIDs, tokens);
      }
      return;
    }
    const std::string role = WorkBuddyEntryRole(entry);
    if (role == "user") {
      User(entry);
    } else {
      // Takes every role but "user"; Assistant itself turns away what does not look like a reply.
      Assistant(entry, role, pd);
    }
  }

  // Looks for the text in the entry's content, then its plain fields, then a nested message. Text
  // that cleans to nothing leaves the earlier prompt in place.
  void User(const MaybeObject& entry) {
    if (IsWorkBuddyMetaMessage(entry)) return;
    std::string text = ExtractWorkBuddyText(Get(entry, "content"));
    if (text.empty()) text = FirstStr(entry, {"prompt", "text"});
    if (text.empty()) {
      if (auto msg = MapVal(entry, {"message"})) text = ExtractWorkBuddyText(Get(msg, "content"));
    }
    if (auto cleaned = CleanWorkBuddyPrompt(text); !cleaned.empty()) prompt = std::move(cleaned);
  }

  void Assistant(const MaybeObject& entry, const std::string& role, const MaybeObject& pd) {
    const MaybeObject msg = MapVal(entry, {"message"});
    // An entry with another role or none still counts as a reply when it carries a message or
    // usage object.
    if (role != "assistant" && !msg && !MapVal(entry, {"usage"})) return;
    const MaybeObject source = msg ? msg : entry;

    // Exactly one branch supplies tokens. When providerData exists it decides alone, even if it
    // holds no counts; the other two branches have no id check, so each entry reaching them adds
    // its usage.
    if (pd) {
      ProviderModel(pd);
      AddWorkBuddyProviderUsage(pd, countedIDs, tokens);
    } else if (auto usage = MapVal(source, {"usage"})) {
      auto u = ExtractUsage(usage);
      u.Normalize();
      tokens.Add(u);
    } else if (auto u = ExtractUsage(source); HasAnyToken(u)) {
      u.Normalize();
      tokens.Add(u);
    }

    std::string text = ExtractWorkBuddyText(Get(entry, "content"));
    if (text.empty() && msg) text = ExtractWorkBuddyText(Get(msg, "content"));
    if (text.empty()) {
      // Anthropic-shaped content: its tool blocks count only when no WorkBuddy text part exists,
      // since WorkBuddy also reports its tool calls as function_call entries.
      auto content = ExtractAnthropicAssistantContent(Get(source, "content"));
      text = std::move(content.Text);
      for (const auto& t : content.Tools) AddUnique(tools, t);
      for (const auto& f : content.Files) AddUnique(files, f);
    }
    if (text.empty()) text = FirstStr(source, {"text", "response"});
    if (text.empty() && msg) text = FirstStr(entry, {"text", "response"});

    // A skipped run still contributes its tokens, tools and model; only its text is kept from
    // becoming the response.
    const bool skipRun = AsBool(Get(pd, "skipRun")).value_or(false);
    if (!text.empty() && !skipRun) {
      if (auto cleaned = CleanWorkBuddyPrompt(text); !cleaned.empty()) response = std::move(cleaned);
    }
    // Runs after ProviderModel, so a model named by the message itself wins over the one in
    // providerData.
    if (auto m = FirstStr(source, {"model", "modelName"}); !m.empty()) model = std::move(m);
  }
};

// Counts at the payload's top level win; the nested usage object is read only when they are all
// missing or zero.
model::TokenUsage PayloadTokens(const MaybeObject& payload) {
  model::TokenUsage tokens = ExtractUsage(payload);
  if (HasAnyToken(tokens)) return tokens;
  if (auto usage = MapVal(payload, {"usage", "token_usage"})) tokens = ExtractUsage(usage);
  return tokens;
}

// Names the event's project after WorkBuddy's metadata. The database is read only for sessions
// without a real folder, so a hook call in a project folder costs one small JSON file.
void ApplyWorkBuddyMetadata(model::Event& ev, const ParseInput& in, std::string_view sessionID,
                            std::string_view cwd, std::string_view title) {
  std::string home(str::TrimSpace(in.UserHome));
  if (home.empty()) home = platform::UserHomeDir().value_or("");
  // With neither a home nor a config folder there is nowhere to look, and the event keeps the
  // project it already has.
  if (home.empty() && str::TrimSpace(in.AgentConfigDir).empty()) return;
  // May be blank; workBuddyConfigRoots drops blank entries.
  const std::vector<std::string> extra{in.AgentConfigDir};
  const bool temporary = str::TrimSpace(cwd).empty() || isWorkBuddyPlaygroundDir(cwd);
  const WorkBuddyMetadata md =
      temporary ? LoadWorkBuddyMetadata(home, extra) : LoadWorkBuddyDisplayNames(home, extra);
  auto resolved = md.ResolveProject(sessionID, cwd, title);
  ev.Project_ = std::move(resolved.Project);
  if (!resolved.Session.Title.empty()) ev.RawMeta["conversation_title"] = resolved.Session.Title;
  // The database's model is a last resort, used only when the event has none.
  if (ev.Model.empty()) ev.Model = resolved.Session.Model;
}

}  // namespace

// Collects the payload's facts, lets the turn step add what the transcript says, then builds the
// event and renames its project.
Status parseWorkBuddy(std::string_view rawEvent, const MaybeObject& payload, Time now, ParseResult& result,
                      const ParseInput& in) {
  const model::HookEvent hook = normalizeHookEvent(rawEvent);
  const std::string sessionID = FirstStr(payload, {"session_id", "sessionId", "conversation_id", "conversationId"});
  const std::string transcriptPath = FirstStr(payload, {"transcript_path", "transcriptPath"});
  const std::string payloadTurnID = FirstStr(payload, {"turn_id", "turnId"});
  int64_t duration = firstInt64(payload, {"duration_ms", "durationMs"});

  FinalizeInput fin;
  fin.CWD = FirstStr(payload, {"cwd", "workspace_path", "workspacePath"});
  fin.Prompt = CleanWorkBuddyPrompt(FirstStr(payload, {"prompt", "user_prompt", "userInput"}));
  fin.Response = CleanWorkBuddyPrompt(FirstStr(payload, {"last_assistant_message", "response", "text"}));
  fin.Model = FirstStr(payload, {"model", "modelName"});
  fin.Status = FirstStr(payload, {"status"});
  fin.Tokens = PayloadTokens(payload);
  fin.Config = in.Config;
  fin.Timestamp = now;
  fin.RawMeta = BaseRawMeta(rawEvent, transcriptPath);
  std::string title;

  TurnSession turn(in, std::string(model::AgentWorkBuddy), sessionID, transcriptPath, now);
  const bool emit = stepTurn<WorkBuddyFold>(turn, hook, fin, duration, result, [&fin, &title](WorkBuddyFold& fold) {
    // The payload's folder and tokens win over the transcript's. Tools, files and title come from
    // the fold alone.
    if (fin.CWD.empty()) fin.CWD = std::move(fold.cwd);
    if (!HasAnyToken(fin.Tokens) && HasAnyToken(fold.tokens)) fin.Tokens = fold.tokens;
    fin.ToolsUsed = std::move(fold.tools);
    fin.FilesTouched = std::move(fold.files);
    title = std::move(fold.title);
  });
  // No event is due for this hook call, which still counts as success.
  if (!emit) return {};

  const std::string turnID = turn.Finish(payloadTurnID, result);
  model::Event ev = FinalizeEvent(model::AgentWorkBuddy, hook, sessionID, turnID, duration, fin);
  // Needs the finished event, because it replaces the project and checks whether a model is
  // already set. The title from the transcript serves when the database has none.
  ApplyWorkBuddyMetadata(ev, in, sessionID, fin.CWD, title);
  result.Event = std::move(ev);
  return {};
}

}  // namespace tl::parser
