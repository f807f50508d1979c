// Claude Code session transcripts as back-filled turns. Most lines are tool output carried in
// user records; the prefilter drops them from their bytes, and the handler cuts turns at each
// new prompt that follows an answer. One streamed assistant message spans several lines that
// repeat its usage: it is counted once per message id.
#include <array>

#include "base/strings.h"
#include "parser/claude.h"
#include "sync/internal.h"

namespace tl::sync {

namespace {

using parser::JSONObject;

// How far into a line a user record's type is looked for: past its ids, folder, version and
// branch, short of its message.
constexpr size_t kTypeLead = 1024;

// The record members the handler reads, found in one walk over the record rather than one
// search per name: each is the first member of its name, as a search by name finds it.
class recordMembers {
 public:
  enum slot {
    kSessionId, kSessionIdSnake, kCwd, kWorkspacePath, kType, kMessage, kAiTitle, kTitle, kIsMeta, kPrompt, kText,
    kContent, kTimestamp, kCreatedAtSnake, kCreatedAt, kTime, kTs, kSlots
  };

  explicit recordMembers(const JSONObject& obj) {
    for (auto [key, value] : obj) {
      const int s = SlotOf(key);
      if (s >= 0 && !at_[s]) at_[s] = value;
    }
  }
  const parser::MaybeValue& operator[](slot s) const { return at_[s]; }
  // The trimmed value of the first of the slots holding a non-blank string (FirstStrView).
  std::string_view Str(std::initializer_list<slot> slots) const {
    for (slot s : slots) {
      if (auto v = parser::AsString(at_[s])) {
        if (auto t = str::TrimSpace(*v); !t.empty()) return t;
      }
    }
    return {};
  }
  parser::MaybeValue Member(std::string_view key) const {
    const int s = SlotOf(key);
    return s < 0 ? parser::MaybeValue{} : at_[s];
  }

 private:
  static int SlotOf(std::string_view k) {
    switch (k.size()) {
      case 2:
        return k == "ts" ? kTs : -1;
      case 3:
        return k == "cwd" ? kCwd : -1;
      case 4:
        return k == "type" ? kType : k == "text" ? kText : k == "time" ? kTime : -1;
      case 5:
        return k == "title" ? kTitle : -1;
      case 6:
        return k == "isMeta" ? kIsMeta : k == "prompt" ? kPrompt : -1;
      case 7:
        return k == "message" ? kMessage : k == "aiTitle" ? kAiTitle : k == "content" ? kContent : -1;
      case 9:
        return k == "sessionId" ? kSessionId : k == "timestamp" ? kTimestamp : k == "createdAt" ? kCreatedAt : -1;
      case 10:
        return k == "session_id" ? kSessionIdSnake : k == "created_at" ? kCreatedAtSnake : -1;
      case 14:
        return k == "workspace_path" ? kWorkspacePath : -1;
      default:
        return -1;
    }
  }

  std::array<parser::MaybeValue, kSlots> at_{};
};

class claudeConsumer {
 public:
  claudeConsumer(std::string_view path, Time cutoff, Time fallback, scanParseContext* ctx, const config::Config& cfg,
                 const turnCheckpoint* from, turnSink sink)
      : path_(path), fallback_(fallback), ctx_(ctx), cfg_(cfg), sessionID_(fileStem(path)), ledger_(cutoff, sink) {
    if (!from) return;
    sessionID_ = from->SessionID;
    sessionSeen_ = from->SessionSeen;
    cwd_ = from->CWD;
    title_ = from->Title;
    ledger_.ResumeFrom(*from, checkpoint_);
  }

  std::shared_ptr<streamPosition> position = std::make_shared<streamPosition>();

  bool Prefilter(std::string_view line) const {
    const bool known = sessionSeen_ && !cwd_.empty();
    if (!known) {
      if (containsAnyBytes(line, {"\"cwd\"", "\"workspace_path\"", "\"sessionId\"", "\"session_id\""})) return true;
    }
    // Tool output that repeats the session's id and folder would change nothing here, whatever
    // else the line holds. Such user records, most of a transcript's bytes, name their type
    // before their message: they are told from their bytes before any search through them.
    bool toolRecordChecked = false;
    if (known && containsAnyBytes(line.substr(0, kTypeLead), {"\"type\":\"user\""})) {
      if (parser::ClaudeToolResultRecord(line, sessionID_, cwd_)) return false;
      toolRecordChecked = true;
    }
    if (containsAnyBytes(line, {"\"ai-title\"", "\"assistant\""})) return true;
    if (!containsAnyBytes(line, {"\"user\""})) return false;
    if (!containsAnyBytes(line, {"\"tool_result\""})) return true;
    if (!containsAnyBytes(line, {"\"text\""})) return false;
    return !(known && !toolRecordChecked && parser::ClaudeToolResultRecord(line, sessionID_, cwd_));
  }

  void Handle(const JSONObject& obj) {
    using m = recordMembers;
    const parser::MaybeObject rec = obj;
    const recordMembers members(obj);
    // Every record repeats the session's id and folder: compared where they lie, copied only
    // when they change.
    if (auto id = members.Str({m::kSessionId, m::kSessionIdSnake}); !id.empty()) {
      if (id != sessionID_) sessionID_ = id;
      sessionSeen_ = true;
    }
    if (auto cwd = members.Str({m::kCwd, m::kWorkspacePath}); !cwd.empty() && cwd != cwd_) cwd_ = cwd;
    const std::string_view type = members.Str({m::kType});
    const auto message = parser::AsObject(members[m::kMessage]);
    if (type == "ai-title") {
      if (auto t = members.Str({m::kAiTitle, m::kTitle}); !t.empty()) title_ = std::string(t);
    } else if (type == "assistant") {
      Assistant(members, message ? message : rec);
    } else if (type == "user") {
      User(members, message);
    }
  }

  parsedFileResult Finish() {
    Flush();
    if (!title_.empty()) {
      ledger_.SetMeta("conversation_title", title_);
      ledger_.NameGeneralProject(std::string(kTemporarySessionPrefix) + title_);
    }
    auto r = ledger_.Result(sessionID_);
    r.Checkpoint = std::move(checkpoint_);
    r.FinishKey = title_;
    return r;
  }

 private:
  Time TimeOf(const recordMembers& rec) const {
    return timestampOfMembers([&rec](std::string_view key) { return rec.Member(key); }, Time{});
  }

  void Assistant(const recordMembers& rec, const parser::MaybeObject& body) {
    // A streamed message repeats its model on every line: copied only when it changes.
    if (auto m = parser::FirstStrView(body, {"model"}); !m.empty() && m != model_) model_.assign(m);
    if (auto usage = parser::MapVal(body, {"usage"})) {
      auto u = parser::ExtractUsage(usage);
      u.Normalize();
      parser::AddClaudeMessageUsage(parser::FirstStrView(body, {"id"}), u, usageByID_, usageNoID_);
    }
    parser::AddAnthropicAssistantContent(parser::Get(body, "content"), response_, tools_, files_);
    if (Time t = TimeOf(rec); t != Time{}) turnTime_ = t;
    open_ = true;
  }

  void User(const recordMembers& rec, const parser::MaybeObject& message) {
    using m = recordMembers;
    if (parser::AsBool(rec[m::kIsMeta]).value_or(false)) return;
    std::string text = message ? parser::ExtractAnthropicContentText(parser::Get(message, "content"))
                               : std::string(rec.Str({m::kPrompt, m::kText, m::kContent}));
    std::string prompt = parser::CleanClaudePrompt(text);
    if (prompt.empty()) return;
    // An unanswered prompt merges into the next one.
    if (open_ && (!response_.empty() || !usageByID_.empty() || parser::HasAnyToken(usageNoID_))) {
      Flush();
      Mark();
    }
    prompt_ = std::move(prompt);
    turnTime_ = TimeOf(rec);  // none: the file's time stands in at the flush
    open_ = true;
  }

  // The line being handled opens a turn and every earlier one is flushed: a checkpoint, unless
  // a turn before it took the file's time (which moves when the file grows).
  void Mark() {
    if (fileTimeUsed_) return;
    auto& c = ledger_.MarkAt(*position, checkpoint_);
    c.SessionID = sessionID_;
    c.SessionSeen = sessionSeen_;
    c.CWD = cwd_;
    c.Title = title_;
  }

  void Flush() {
    if (!open_) return;
    const auto tokens = parser::SumClaudeMessageUsage(usageByID_, usageNoID_);
    const Time t = turnTime_ != Time{} ? turnTime_ : fallback_;
    const bool content = !prompt_.empty() || !response_.empty() || parser::HasAnyToken(tokens);
    if (content && turnTime_ == Time{}) fileTimeUsed_ = true;
    if (int n = ledger_.Admit(content, t)) {
      // The turn's texts and lists are cleared below: handed over rather than copied.
      backfillTurn turn{std::string(model::AgentClaudeCode), sessionID_, n, cwd_, std::move(model_),
                        std::move(prompt_), std::move(response_), tokens, std::move(tools_), std::move(files_), t,
                        path_};
      // The folder seldom changes within a file: its project is detected once per folder.
      if (!project_ || projectFolder_ != cwd_) {
        project_ = detectProject(ctx_, cwd_);
        projectFolder_ = cwd_;
      }
      ledger_.Add(std::move(turn), cfg_, project_);
    }
    prompt_.clear();
    response_.clear();
    model_.clear();
    usageByID_.clear();
    usageNoID_ = {};
    tools_.clear();
    files_.clear();
    turnTime_ = Time{};
    open_ = false;
  }

  std::string path_;
  Time fallback_;
  scanParseContext* ctx_;
  config::Config cfg_;

  std::string sessionID_;
  bool sessionSeen_ = false;
  std::string cwd_;
  std::string title_;
  bool fileTimeUsed_ = false;
  std::optional<turnCheckpoint> checkpoint_;

  bool open_ = false;
  std::string prompt_, response_, model_;
  parser::ClaudeMessageUsage usageByID_;
  model::TokenUsage usageNoID_;
  std::vector<std::string> tools_, files_;
  Time turnTime_{};
  std::optional<model::Project> project_;  // of projectFolder_
  std::string projectFolder_;

  turnLedger ledger_;
};

}  // namespace

historyConsumer newClaudeHistoryConsumer(std::string_view path, Time cutoff, Time fallback, scanParseContext* ctx,
                                         const config::Config& cfg, const turnCheckpoint* from, turnSink sink) {
  auto c = std::make_shared<claudeConsumer>(path, cutoff, fallback, ctx, cfg, from, sink);
  return {[c](std::string_view line) { return c->Prefilter(line); }, [c](const JSONObject& r) { c->Handle(r); },
          [c] { return c->Finish(); }, c->position};
}

Result<parsedFileResult> parseClaudeHistoryStream(std::string_view path, Time cutoff, Time fallback,
                                                  scanParseContext* ctx, const config::Config& cfg, turnSink sink) {
  return runConsumer(path, newClaudeHistoryConsumer(path, cutoff, fallback, ctx, cfg, nullptr, sink));
}

}  // namespace tl::sync
