// Transcripts made of user and assistant records as back-filled turns: WorkBuddy's (and
// CodeBuddy's) session files, with their provider usage counted once per provider message and
// their bookkeeping lines dropped from their bytes, and the plain content-block conversations
// of Cursor's agent transcripts.
#include <set>

#include "base/strings.h"
#include "parser/workbuddy.h"
#include "sync/internal.h"

namespace tl::sync {

namespace {

using parser::JSONObject;
using parser::MaybeObject;

// The key lists both consumers read.
std::string SessionIDOf(const MaybeObject& o) {
  return parser::FirstStr(o, {"session_id", "sessionId", "conversation_id", "conversationId"});
}
std::string CWDOf(const MaybeObject& o) { return parser::FirstStr(o, {"cwd", "workspace_path", "workspacePath"}); }
std::string ModelOf(const MaybeObject& o) { return parser::FirstStr(o, {"model", "modelName"}); }
std::string ResponseOf(const MaybeObject& o) { return parser::FirstStr(o, {"text", "response"}); }

// What both conversation consumers keep of the open turn and how they close it.
class conversationTurns {
 public:
  // The session id starts as the file's stem, so a transcript that names none still has one;
  // ReadIDs replaces it once a record does.
  conversationTurns(std::string agent, std::string_view path, Time cutoff, Time fallback, const config::Config& cfg,
                    scanParseContext* ctx, turnSink sink)
      : agent_(std::move(agent)), path_(path), fallback_(fallback), cfg_(cfg), ctx_(ctx), sessionID_(fileStem(path)),
        ledger_(cutoff, sink) {}

 protected:
  // Tool names alone do not make an answer. A prompt that follows tool calls without text or
  // tokens therefore keeps the turn open, and those tools go to the new prompt's turn.
  bool Answered() const { return !response_.empty() || parser::HasAnyToken(tokens_); }

  // A new prompt is what ends the turn before it. An unanswered prompt is overwritten instead:
  // prompt A at 08:00 and prompt B at 08:01 with nothing between them give one turn, with B's text
  // and time.
  void StartPrompt(std::string prompt, const MaybeObject& rec) {
    if (open_ && Answered()) Flush();
    prompt_ = std::move(prompt);
    turnTime_ = parseTimestamp(rec, fallback_);
    open_ = true;
  }

  void TakeOwnTime(const MaybeObject& rec) {
    // Zero stands for a record without a time and must not erase one already found. The last timed
    // record wins: a prompt at 08:00:00 answered at 08:00:05 gives a turn at 08:00:05.
    if (Time t = parseTimestamp(rec, Time{}); t != Time{}) turnTime_ = t;
  }

  // Usage of a body without provider data: its "usage" object, else the body when it counts.
  void AddBodyUsage(const MaybeObject& body) {
    // The return below keeps the two sources apart: a body with a usage object never has its own
    // top-level counts added as well, even when that object holds only zeros.
    if (auto usage = parser::MapVal(body, {"usage"})) {
      auto u = parser::ExtractUsage(usage);
      u.Normalize();
      tokens_.Add(u);
      return;
    }
    auto u = parser::ExtractUsage(body);
    u.Normalize();
    if (parser::HasAnyToken(u)) tokens_.Add(u);
  }

  // Tells a record that belongs to an answer from a stray line. A record that is not the
  // assistant's passes if it has a message object or counts tokens; {"type":"system","text":"x"}
  // has neither and is dropped before it can open a turn.
  static bool Considered(bool assistant, const MaybeObject& message, const MaybeObject& body) {
    return assistant || message || parser::MapVal(body, {"usage"}) ||
           parser::HasAnyToken(parser::ExtractUsage(body));
  }

  // Id and folder are the session's, not the turn's: Flush leaves them alone, and a record without
  // them keeps the last ones read. The flag is set only for a real id, so the stem taken from the
  // path does not count as named.
  void ReadIDs(const MaybeObject& rec, bool* named) {
    if (auto id = SessionIDOf(rec); !id.empty()) {
      sessionID_ = std::move(id);
      if (named) *named = true;
    }
    if (auto cwd = CWDOf(rec); !cwd.empty()) cwd_ = std::move(cwd);
  }

  // Hands the open turn to the ledger and resets the turn's state. Without an open turn it does
  // nothing, so Finish may call it at any time.
  void Flush() {
    if (!open_) return;
    // A turn opened by an answer or tool call without a time has no prompt to supply one, so the
    // file's time stands in.
    const Time t = turnTime_ != Time{} ? turnTime_ : fallback_;
    const bool content = !prompt_.empty() || !response_.empty() || parser::HasAnyToken(tokens_);
    // Each open turn must be offered here, even one outside the window, because the ledger does
    // the numbering: a later turn keeps its number whether or not the earlier ones are admitted.
    // Zero means the turn is not stored, but its state is still cleared below.
    if (int n = ledger_.Admit(content, t)) {
      // The empty project is a placeholder that Finish overwrites, which saves a detection for
      // every turn.
      std::optional<model::Project> project = resolveAtFinish_ ? model::Project{} : detectProject(ctx_, cwd_);
      // The values go by position and many are plain strings, so two swapped by mistake would
      // still compile. Keep their order equal to the struct's fields.
      backfillTurn turn{agent_, sessionID_, n, cwd_, model_, prompt_, response_, tokens_, tools_, files_, t, path_};
      ledger_.Add(std::move(turn), cfg_, std::move(project));
    }
    prompt_.clear();
    response_.clear();
    // The model belongs to the turn, so a turn that names none stays empty and can be filled from
    // the metadata at the finish.
    model_.clear();
    tokens_ = {};
    tools_.clear();
    files_.clear();
    turnTime_ = Time{};
    open_ = false;
  }

  std::string agent_;
  // The finish step sets the project of every event (WorkBuddy with metadata).
  bool resolveAtFinish_ = false;
  std::string path_;
  Time fallback_;
  config::Config cfg_;
  // Borrowed, not owned: it must outlive the last flush, which happens in Finish.
  scanParseContext* ctx_;

  std::string sessionID_;
  std::string cwd_;

  bool open_ = false;
  std::string prompt_, response_, model_;
  model::TokenUsage tokens_;
  std::vector<std::string> tools_, files_;
  Time turnTime_{};

  turnLedger ledger_;
};

// Reads WorkBuddy records one at a time. Prefilter depends on what Handle has already learnt, so
// lines must pass through both in file order, with Finish once at the end.
class workBuddyConsumer : conversationTurns {
 public:
  workBuddyConsumer(std::string_view path, Time cutoff, Time fallback, const parser::WorkBuddyMetadata* meta,
                    const config::Config& cfg, scanParseContext* ctx, turnSink sink)
      : conversationTurns(std::string(model::AgentWorkBuddy), path, cutoff, fallback, cfg, ctx, sink), meta_(meta) {
    // Must agree with the test of meta_ in Finish; otherwise events would keep the placeholder
    // project.
    resolveAtFinish_ = meta_ != nullptr;
  }

  bool Prefilter(std::string_view line) const {
    // Until both id and folder are known, even a bookkeeping line is worth decoding if it may
    // carry them. A "session-meta" line with a "sessionId" is kept at first, and dropped by the
    // searches below once both are set.
    if (!named_ || cwd_.empty()) {
      if (containsAnyBytes(line, {"\"cwd\"", "\"workspace_path\"", "\"workspacePath\"", "\"session_id\"",
                                  "\"sessionId\"", "\"conversation_id\"", "\"conversationId\""})) {
        return true;
      }
    }
    if (!containsAnyBytes(line, {"\"function_call_result\"", "\"file-history-snapshot\"", "\"session-meta\"",
                                 "\"credit-usage\""})) {
      return true;
    }
    // A line with words of both kinds is kept, since bytes alone do not tell a type from a quoted
    // value; Handle decides. The closing quote matters: "function_call" does not match inside
    // "function_call_result".
    return containsAnyBytes(line, {"\"user\"", "\"assistant\"", "\"ai-title\"", "\"function_call\"", "\"reasoning\""});
  }

  void Handle(const JSONObject& obj) {
    const MaybeObject rec = obj;
    // Comes before any return by type, so that bookkeeping records also give their id and folder.
    ReadIDs(rec, &named_);
    const std::string kind = parser::FirstStr(rec, {"type"});
    const MaybeObject provider = parser::MapVal(rec, {"providerData"});
    // Only fills a gap; ProviderFacts, called for tool calls and answers, replaces the model.
    if (provider && model_.empty()) {
      if (auto m = parser::FirstStr(provider, {"model", "requestModelId"}); !m.empty()) model_ = std::move(m);
    }
    if (kind == "ai-title") {
      if (auto t = parser::FirstStr(rec, {"aiTitle", "title"}); !t.empty()) title_ = std::move(t);
      return;
    }
    // Moves the turn's time but opens nothing, so reasoning alone never becomes a turn.
    if (kind == "reasoning") {
      TakeOwnTime(rec);
      return;
    }
    // Prefilter lets some of these through, for their ids or for a word they contain, so they are
    // turned away again here.
    if (kind == "credit-usage" || kind == "session-meta" || kind == "function_call_result" ||
        kind == "file-history-snapshot") {
      return;
    }
    if (kind == "function_call") {
      parser::AddUnique(tools_, parser::FirstStr(rec, {"name", "tool_name", "toolName"}));
      if (auto args = parser::Get(rec, "arguments")) parser::ExtractFilesFromValue(args, files_);
      if (provider) ProviderFacts(provider);
      TakeOwnTime(rec);
      open_ = true;
      return;
    }
    const std::string role = parser::WorkBuddyEntryRole(rec);
    const MaybeObject message = parser::MapVal(rec, {"message"});
    const MaybeObject body = message ? message : rec;
    if (role == "user") {
      User(rec, message, body);
    } else {
      Other(role, rec, message, body, provider);
    }
  }

  parsedFileResult Finish() {
    // The last turn has no later prompt to close it. This must come first, as the count and the
    // setters below work on turns already in the ledger.
    Flush();
    if (ledger_.Count() > 0 && meta_) {
      auto resolved = meta_->ResolveProject(sessionID_, cwd_, title_);
      ledger_.SetProject(resolved.Project);
      if (!resolved.Session.Title.empty()) ledger_.SetMeta("conversation_title", resolved.Session.Title);
      if (!resolved.Session.Model.empty()) ledger_.FillModel(resolved.Session.Model);
    }
    return ledger_.Result(sessionID_);
  }

 private:
  void ProviderFacts(const MaybeObject& provider) {
    if (auto m = parser::FirstStr(provider, {"model", "requestModelId"}); !m.empty()) model_ = std::move(m);
    parser::AddWorkBuddyProviderUsage(provider, seenProviderIDs_, tokens_);
  }

  // Tries the places a prompt's text may stand in, from the record's own content to Anthropic
  // content blocks, and stops at the first that gives text. A prompt that is empty after cleaning
  // leaves the open turn untouched.
  void User(const MaybeObject& rec, const MaybeObject& message, const MaybeObject& body) {
    if (parser::IsWorkBuddyMetaMessage(rec)) return;
    std::string text = parser::ExtractWorkBuddyText(parser::Get(rec, "content"));
    if (text.empty()) text = parser::ExtractWorkBuddyText(parser::Get(message, "content"));
    if (text.empty()) text = parser::FirstStr(body, {"text", "prompt"});
    // Without a message the body is the record itself and was searched just above.
    if (text.empty() && message) text = parser::FirstStr(rec, {"text", "prompt"});
    if (text.empty()) text = parser::ExtractAnthropicContentText(parser::Get(body, "content"));
    std::string prompt = parser::CleanWorkBuddyPrompt(text);
    if (prompt.empty()) return;
    StartPrompt(std::move(prompt), rec);
  }

  void Other(const std::string& role, const MaybeObject& rec, const MaybeObject& message, const MaybeObject& body,
             const MaybeObject& provider) {
    if (!Considered(role == "assistant", message, body)) return;
    if (provider) ProviderFacts(provider);
    if (auto m = ModelOf(body); !m.empty()) model_ = std::move(m);
    // Provider data, where present, is the only source of usage; adding the body's too could count
    // the same tokens twice.
    if (!provider) AddBodyUsage(body);
    std::string text = parser::ExtractWorkBuddyText(parser::Get(rec, "content"));
    if (text.empty()) text = parser::ExtractWorkBuddyText(parser::Get(message, "content"));
    std::optional<parser::AssistantContent> content;
    if (text.empty()) {
      content = parser::ExtractAnthropicAssistantContent(parser::Get(body, "content"));
      text = content->Text;
    }
    if (text.empty()) text = ResponseOf(body);
    if (text.empty() && message) text = ResponseOf(rec);
    // A missing provider or flag reads as false. When set, only the text is left out: usage, model
    // and time still count.
    const bool skipRun = parser::AsBool(parser::Get(provider, "skipRun")).value_or(false);
    if (!skipRun && !text.empty()) {
      // Later text replaces earlier text, so the turn ends with its last answer; text that cleans
      // to nothing leaves the earlier answer in place.
      if (auto cleaned = parser::CleanWorkBuddyPrompt(text); !cleaned.empty()) response_ = std::move(cleaned);
    }
    if (content) {
      for (const auto& t : content->Tools) parser::AddUnique(tools_, t);
      for (const auto& f : content->Files) parser::AddUnique(files_, f);
    }
    TakeOwnTime(rec);
    open_ = true;
  }

  const parser::WorkBuddyMetadata* meta_;
  bool named_ = false;
  std::string title_;
  // Kept for the whole file and not cleared with the turn, so a provider message already counted
  // stays counted after a new prompt.
  std::set<std::string, std::less<>> seenProviderIDs_;
};

class genericConsumer : conversationTurns {
 public:
  genericConsumer(std::string_view agent, std::string_view path, Time cutoff, promptCleaner cleaner,
                  scanParseContext* ctx, const config::Config& cfg, Time fallback, turnSink sink)
      : conversationTurns(std::string(agent), path, cutoff, fallback, cfg, ctx, sink), cleaner_(std::move(cleaner)) {}

  void Handle(const JSONObject& obj) {
    const MaybeObject rec = obj;
    ReadIDs(rec, nullptr);
    const std::string kind = parser::FirstStr(rec, {"type", "role"});
    const MaybeObject message = parser::MapVal(rec, {"message"});
    const MaybeObject body = message ? message : rec;
    if (kind == "user") {
      std::string text = parser::FirstStr(body, {"text", "prompt", "content"});
      if (text.empty()) text = parser::ExtractAnthropicContentText(parser::Get(body, "content"));
      std::string prompt = Clean(text);
      if (prompt.empty()) return;
      StartPrompt(std::move(prompt), rec);
      return;
    }
    if (!Considered(kind == "assistant", message, body)) return;
    if (auto m = ModelOf(body); !m.empty()) model_ = std::move(m);
    AddBodyUsage(body);
    auto content = parser::ExtractAnthropicAssistantContent(parser::Get(body, "content"));
    // Only the text is moved out; the tools and files of the same content are still read below.
    std::string text = content.Text.empty() ? ResponseOf(body) : std::move(content.Text);
    if (!text.empty()) response_ = Clean(text);
    for (const auto& t : content.Tools) parser::AddUnique(tools_, t);
    for (const auto& f : content.Files) parser::AddUnique(files_, f);
    TakeOwnTime(rec);
    open_ = true;
  }

  parsedFileResult Finish() {
    Flush();
    return ledger_.Result(sessionID_);
  }

 private:
  std::string Clean(std::string_view text) const {
    // An empty cleaner falls back to trimming.
    return cleaner_ ? cleaner_(text) : std::string(str::TrimSpace(text));
  }

  promptCleaner cleaner_;
};

}  // namespace

historyConsumer newWorkBuddyHistoryConsumer(std::string_view path, Time cutoff, Time fallback,
                                            const parser::WorkBuddyMetadata* meta, const config::Config& cfg,
                                            scanParseContext* ctx, turnSink sink) {
  // The callbacks share ownership of the consumer, which keeps it alive after this function
  // returns and lets Prefilter see the state Handle changes.
  auto c = std::make_shared<workBuddyConsumer>(path, cutoff, fallback, meta, cfg, ctx, sink);
  return {[c](std::string_view line) { return c->Prefilter(line); }, [c](const JSONObject& r) { c->Handle(r); },
          [c] { return c->Finish(); }};
}

Result<parsedFileResult> parseWorkBuddyHistoryStream(std::string_view path, Time cutoff, Time fallback,
                                                     const parser::WorkBuddyMetadata* meta, const config::Config& cfg,
                                                     scanParseContext* ctx, turnSink sink) {
  return runConsumer(path, newWorkBuddyHistoryConsumer(path, cutoff, fallback, meta, cfg, ctx, sink));
}

historyConsumer newGenericConversationHistoryConsumer(std::string_view agent, std::string_view path, Time cutoff,
                                                      promptCleaner cleaner, scanParseContext* ctx,
                                                      const config::Config& cfg, Time fallback, turnSink sink) {
  auto c = std::make_shared<genericConsumer>(agent, path, cutoff, std::move(cleaner), ctx, cfg, fallback, sink);
  // No prefilter is given: this consumer has no byte test for lines it could skip.
  return {nullptr, [c](const JSONObject& r) { c->Handle(r); }, [c] { return c->Finish(); }};
}

Result<parsedFileResult> parseCursorHistoryStream(std::string_view path, Time cutoff, Time fallback,
                                                  scanParseContext* ctx, const config::Config& cfg, turnSink sink) {
  auto trim = [](std::string_view s) { return std::string(str::TrimSpace(s)); };
  return runConsumer(path, newGenericConversationHistoryConsumer(model::AgentCursor, path, cutoff, trim, ctx, cfg,
                                                                 fallback, sink));
}

}  // namespace tl::sync
