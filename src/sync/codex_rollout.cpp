// Codex rollout files as back-filled turns. Codex writes each prompt twice (as a message item
// and as an event) and its token counts as cumulative totals, so a turn's usage is the
// difference from the total at the previous turn's end; the base moves at every closed turn,
// inside the window or not, so the first turn of a window gets only its own tokens.
#include "parser/codex_records.h"
#include "sync/internal.h"

namespace tl::sync {

namespace {

using parser::JSONObject;
using parser::MaybeObject;

class codexConsumer {
 public:
  codexConsumer(std::string_view path, Time cutoff, Time fallback, const parser::CodexMetadata* meta,
                const config::Config& cfg, scanParseContext* ctx, const turnCheckpoint* from, turnSink sink)
      : path_(path), fallback_(fallback), meta_(meta), cfg_(cfg), ctx_(ctx), sessionID_(fileStem(path)),
        ledger_(cutoff, sink) {
    if (!from) return;
    sessionID_ = from->SessionID;
    parent_ = from->Parent;
    cwd_ = from->CWD;
    model_ = from->Model;
    latest_ = from->Latest;
    previous_ = from->Previous;
    base_ = from->Base;
    ledger_.ResumeFrom(*from, checkpoint_);
  }

  std::shared_ptr<streamPosition> position = std::make_shared<streamPosition>();

  static bool Prefilter(std::string_view line) {
    // Codex begins its lines with their time and types: most lines are decided from those
    // bytes, without a search through the rest (tool output runs to MiB). A type the handler
    // does nothing with drops the line; any other beginning is searched as below.
    if (auto lead = parser::CodexRecordLead(line)) {
      const std::string_view type = lead->Type;
      if (type == "session_meta" || type == "turn_context") return true;
      if (type == "response_item" && lead->PayloadType) {
        const std::string_view p = *lead->PayloadType;
        return p == "message" || p == "function_call" || p == "custom_tool_call" || p == "tool_call";
      }
      if (type == "event_msg" && lead->PayloadType) {
        const std::string_view p = *lead->PayloadType;
        return p == "user_message" || p == "agent_message" || p == "token_count";
      }
      if (type != "response_item" && type != "event_msg") return false;
    }
    if (containsAnyBytes(line, {"\"session_meta\"", "\"turn_context\""})) return true;
    if (!containsAnyBytes(line, {"\"response_item\""})) {
      return containsAnyBytes(line, {"\"event_msg\""}) &&
             containsAnyBytes(line, {"\"user_message\"", "\"agent_message\"", "\"token_count\""});
    }
    return containsAnyBytes(line, {"\"message\"", "\"function_call\"", "\"custom_tool_call\"", "\"tool_call\""});
  }

  void Handle(const JSONObject& obj) {
    const MaybeObject rec = obj;
    const std::string type = parser::FirstStr(rec, {"type"});
    MaybeObject payload = parser::MapVal(rec, {"payload"});
    if (!payload) payload = rec;
    if (type == "session_meta") {
      SessionMeta(payload);
    } else if (type == "turn_context") {
      if (auto cwd = parser::FirstStr(payload, {"cwd"}); !cwd.empty()) cwd_ = std::move(cwd);
      if (auto m = parser::FirstStr(payload, {"model"}); !m.empty()) model_ = std::move(m);
    } else if (type == "response_item") {
      ResponseItem(rec, payload);
    } else if (type == "event_msg") {
      EventMsg(rec, payload);
    }
  }

  parsedFileResult Finish() {
    Flush();
    // The finish step below writes the thread's project, title and parent into every event.
    std::string finishKey = sessionID_ + '\0' + cwd_ + '\0' + parent_;
    if (ledger_.Count() > 0 && meta_) {
      auto resolved = meta_->ResolveProject(sessionID_, cwd_);
      if (parent_.empty()) {
        parent_ = resolved.Thread.ParentThreadID;
        if (parent_.empty()) {
          if (auto it = meta_->ParentByChild.find(sessionID_); it != meta_->ParentByChild.end()) parent_ = it->second;
        }
      }
      ledger_.SetProject(resolved.Project);
      if (!resolved.Thread.Name.empty()) ledger_.SetMeta("conversation_title", resolved.Thread.Name);
      ledger_.FillModel(resolved.Thread.Model);
    }
    if (!parent_.empty() && parent_ != sessionID_) ledger_.SetMeta("parent_thread_id", parent_);
    auto r = ledger_.Result(sessionID_, base_);
    r.Checkpoint = std::move(checkpoint_);
    r.FinishKey = std::move(finishKey);
    return r;
  }

 private:
  void SessionMeta(const MaybeObject& payload) {
    if (auto id = parser::FirstStr(payload, {"id", "session_id"}); !id.empty()) sessionID_ = std::move(id);
    if (parent_.empty()) {
      parent_ = parser::ExtractCodexParentThreadID(parser::Get(payload, "source"));
      if (parent_.empty()) parent_ = parser::FirstStr(payload, {"parent_thread_id", "parentThreadId"});
    }
    if (auto cwd = parser::FirstStr(payload, {"cwd"}); !cwd.empty()) cwd_ = std::move(cwd);
    auto m = parser::FirstStr(payload, {"model"});
    if (m.empty()) {
      m = parser::FirstStr(parser::MapVal(parser::MapVal(payload, {"base_instructions"}), {"provenance"}), {"model"});
    }
    if (!m.empty()) model_ = std::move(m);
  }

  void ResponseItem(const MaybeObject& rec, const MaybeObject& payload) {
    const std::string ptype = parser::FirstStr(payload, {"type"});
    if (ptype == "message") {
      const std::string role = parser::FirstStr(payload, {"role"});
      std::string text = parser::ExtractCodexMessageText(parser::Get(payload, "content"));
      if (text.empty()) return;
      if (role == "user") {
        if (parser::IsCodexInjectedBoilerplate(text)) return;
        Prompt(std::move(text), parseTimestamp(rec, Time{}));
      } else if (role == "assistant") {
        response_ = std::move(text);
        Touch(rec);
      }
    } else if (ptype == "tool_call" || ptype == "function_call" || ptype == "custom_tool_call") {
      parser::AddUnique(tools_, parser::FirstStr(payload, {"name", "tool_name"}));
      if (auto args = parser::Get(payload, "arguments")) parser::ExtractFilesFromValue(args, files_);
      if (auto input = parser::Get(payload, "input")) parser::ExtractFilesFromValue(input, files_);
      open_ = true;
    }
  }

  void EventMsg(const MaybeObject& rec, const MaybeObject& payload) {
    const std::string ptype = parser::FirstStr(payload, {"type"});
    if (ptype == "token_count") {
      MaybeObject usage = parser::MapVal(payload, {"info"});
      if (!usage) usage = payload;
      if (auto m = parser::FirstStr(usage, {"model"}); !m.empty()) model_ = std::move(m);
      std::optional<model::TokenUsage> total;
      if (auto t = parser::MapVal(usage, {"total_token_usage"})) {
        total = parser::ExtractUsage(t);
        total->Normalize();
      }
      if (auto l = parser::MapVal(usage, {"last_token_usage"})) {
        const bool repeated = total && previous_ && parser::TokensEqual(*total, *previous_);
        if (!repeated) {
          auto last = parser::ExtractUsage(l);
          last.Normalize();
          lastSum_.Add(last);
          lastAdded_ = true;
        }
      }
      if (total) {
        latest_ = total;
        previous_ = total;
      }
      Touch(rec);
    } else if (ptype == "user_message") {
      std::string text = parser::FirstStr(payload, {"message", "text"});
      if (text.empty() || parser::IsCodexInjectedBoilerplate(text)) return;
      Prompt(std::move(text), parseTimestamp(rec, Time{}));
    } else if (ptype == "agent_message") {
      if (auto text = parser::FirstStr(payload, {"message", "text"}); !text.empty()) response_ = std::move(text);
      Touch(rec);
    }
  }

  // An answer or a token count: refines the turn time and opens the turn.
  void Touch(const MaybeObject& rec) {
    if (Time t = parseTimestamp(rec, Time{}); t != Time{}) turnTime_ = t;
    open_ = true;
  }

  bool HasNewTotal() const { return latest_ && (!base_ || !parser::TokensEqual(*latest_, *base_)); }

  // A prompt closes an open turn that has an answer or tokens; the same prompt written twice
  // (item and event) only replaces the prompt of the still unanswered turn.
  // `t` is zero when the record has no time: the file's time stands in at the flush.
  void Prompt(std::string text, Time t) {
    if (open_ && (!response_.empty() || lastAdded_ || HasNewTotal())) {
      Flush();
      Mark();
    }
    prompt_ = std::move(text);
    turnTime_ = t;
    open_ = true;
  }

  // The line being handled opens a turn and every earlier one is flushed: a checkpoint, unless
  // a turn before it took the file's time (which moves when the file grows).
  void Mark() {
    if (fileTimeUsed_) return;
    auto& c = ledger_.MarkAt(*position, checkpoint_);
    c.SessionID = sessionID_;
    c.Parent = parent_;
    c.CWD = cwd_;
    c.Model = model_;
    c.Latest = latest_;
    c.Previous = previous_;
    c.Base = base_;
  }

  void Flush() {
    if (!open_) return;
    model::TokenUsage tokens;
    if (latest_) {
      if (base_) {
        tokens = parser::DiffTokenUsage(*latest_, *base_);
      } else {
        tokens = lastAdded_ ? lastSum_ : *latest_;
      }
      base_ = latest_;
    } else if (lastAdded_) {
      tokens = lastSum_;
    }
    const Time t = turnTime_ != Time{} ? turnTime_ : fallback_;
    const bool content = !prompt_.empty() || !response_.empty() || parser::HasAnyToken(tokens);
    if (content && turnTime_ == Time{}) fileTimeUsed_ = true;
    if (int n = ledger_.Admit(content, t)) {
      // With metadata the finish step resolves the thread's project for every event at once.
      std::optional<model::Project> project = meta_ ? model::Project{} : detectProject(ctx_, cwd_);
      // The turn's texts and lists are cleared below: handed over rather than copied.
      backfillTurn turn{std::string(model::AgentCodex), sessionID_, n, cwd_, model_, std::move(prompt_),
                        std::move(response_), tokens, std::move(tools_), std::move(files_), t, path_};
      ledger_.Add(std::move(turn), cfg_, std::move(project));
    }
    prompt_.clear();
    response_.clear();
    tools_.clear();
    files_.clear();
    turnTime_ = Time{};
    lastSum_ = {};
    lastAdded_ = false;
    open_ = false;
  }

  std::string path_;
  Time fallback_;
  const parser::CodexMetadata* meta_;
  config::Config cfg_;
  scanParseContext* ctx_;

  std::string sessionID_;
  std::string parent_;
  std::string cwd_, model_;

  bool open_ = false;
  std::string prompt_, response_;
  std::vector<std::string> tools_, files_;
  Time turnTime_{};
  model::TokenUsage lastSum_;
  bool lastAdded_ = false;
  std::optional<model::TokenUsage> latest_, previous_, base_;
  bool fileTimeUsed_ = false;
  std::optional<turnCheckpoint> checkpoint_;

  turnLedger ledger_;
};

}  // namespace

historyConsumer newCodexHistoryConsumer(std::string_view path, Time cutoff, Time fallback,
                                        const parser::CodexMetadata* meta, const config::Config& cfg,
                                        scanParseContext* ctx, const turnCheckpoint* from, turnSink sink) {
  auto c = std::make_shared<codexConsumer>(path, cutoff, fallback, meta, cfg, ctx, from, sink);
  return {&codexConsumer::Prefilter, [c](const JSONObject& r) { c->Handle(r); }, [c] { return c->Finish(); },
          c->position};
}

Result<parsedFileResult> parseCodexHistoryStream(std::string_view path, Time cutoff, Time fallback,
                                                 const parser::CodexMetadata* meta, const config::Config& cfg,
                                                 scanParseContext* ctx, turnSink sink) {
  return runConsumer(path, newCodexHistoryConsumer(path, cutoff, fallback, meta, cfg, ctx, nullptr, sink));
}

}  // namespace tl::sync
