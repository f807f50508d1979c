// Antigravity conversation logs as back-filled turns. A user input opens a turn, finished
// planner responses add the answer, tokens, tools and files. The log does not always say where
// the work happened, so the workspace is taken from the metadata, else from the records, else
// inferred from the paths the planner's tool calls touch and walked up to the repository root.
#include <mutex>

#include "base/strings.h"
#include "parser/antigravity.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "sync/internal.h"

namespace tl::sync {

namespace {

using parser::JSONObject;
using parser::MaybeObject;

constexpr std::string_view kPathKeys[] = {
    "Cwd", "cwd", "DirectoryPath", "SearchPath", "Path", "TargetFile", "AbsolutePath", "path", "file_path"};

// The agents' own folders and the system's scratch folders are never a workspace.
bool IsExcludedCandidate(std::string_view path) {
  const std::string p = str::ToLower(str::ReplaceAll(path, "\\", "/"));
  for (auto frag : {"/.gemini/", "/.claude/", "/.codex/", "/.cursor/", "/.workbuddy/", "/.workbuddy-ai/",
                    "/.codebuddy/"}) {
    if (str::Contains(p, frag)) return true;
  }
  return str::HasPrefix(p, "/tmp/") || p == "/tmp" || str::HasPrefix(p, "/var/folders/") ||
         str::HasPrefix(p, "/private/var/folders/");
}

std::string FirstPathIn(const MaybeObject& args, scanParseContext* ctx) {
  if (!args) return "";
  for (auto key : kPathKeys) {
    auto text = parser::FirstStr(args, {key});
    if (text.empty()) continue;
    if (auto n = normalizeAntigravityCandidatePathWithContext(text, ctx); !n.empty()) return n;
  }
  return "";
}

std::string ConversationID(std::string_view path) {
  std::string dir = platform::DirName(platform::DirName(platform::DirName(path)));
  std::string name = platform::BaseName(dir);
  if (name == "." || name == "/") return std::string(path);
  return name;
}

class antigravityConsumer {
 public:
  antigravityConsumer(std::string_view path, Time cutoff, Time fallback, const parser::AntigravityMetadata* meta,
                      const config::Config& cfg, scanParseContext* ctx, turnSink sink)
      : path_(path), fallback_(fallback), meta_(meta), cfg_(cfg), ctx_(ctx), id_(ConversationID(path)),
        ledger_(cutoff, sink) {
    if (meta_) {
      if (auto it = meta_->Conversations.find(id_); it != meta_->Conversations.end()) {
        explicit_ = std::string(str::TrimSpace(it->second.WorkspacePath));
      }
    }
  }

  bool Prefilter(std::string_view line) const {
    if (containsAnyBytes(line, {"\"USER_INPUT\""})) return true;
    if (containsAnyBytes(line, {"\"PLANNER_RESPONSE\""})) {
      if (containsAnyBytes(line, {"\"DONE\""})) return true;
      if (!AnyWorkspace() && containsAnyBytes(line, {"\"tool_calls\"", "\"toolCalls\""})) return true;
    }
    if (explicit_.empty() && record_.empty()) {
      return containsAnyBytes(line, {"\"cwd\"", "\"workspacePath\"", "\"workspace_path\"", "\"workspacePaths\"",
                                     "\"workspace_paths\"", "\"workspaceRoots\""});
    }
    return false;
  }

  void Handle(const JSONObject& obj) {
    const MaybeObject rec = obj;
    if (explicit_.empty() && record_.empty()) record_ = extractExplicitAntigravityWorkspace(rec);
    const std::string kind = parser::FirstStr(rec, {"type"});
    if (kind == "USER_INPUT") {
      UserInput(rec);
    } else if (kind == "PLANNER_RESPONSE") {
      Planner(rec);
    }
  }

  parsedFileResult Finish() {
    Flush();
    if (ledger_.Count() > 0) {
      const std::string& ws = !explicit_.empty() ? explicit_ : !record_.empty() ? record_ : planner_;
      parser::AntigravityMetadata bare;
      const parser::AntigravityMetadata* md = meta_;
      if (!md) {
        bare = parser::newAntigravityMetadata();
        if (ctx_) bare.ProjectCache = ctx_->projCache;
        md = &bare;
      }
      auto resolved = md->ResolveProject(id_, ws);
      const auto& conv = resolved.Conversation;
      ledger_.SetProject(resolved.Project);
      if (!conv.Title.empty()) ledger_.SetMeta("conversation_title", conv.Title);
      if (!conv.ProjectID.empty() && conv.ProjectID != "outside-of-project") {
        ledger_.SetMeta("antigravity_project_id", conv.ProjectID);
      }
      if (!conv.ProjectName.empty()) ledger_.SetMeta("antigravity_project_name", conv.ProjectName);
      if (!conv.ParentConversationID.empty()) ledger_.SetMeta("parent_conversation_id", conv.ParentConversationID);
      if (!conv.AgentName.empty()) ledger_.SetMeta("subagent_name", conv.AgentName);
    }
    return ledger_.Result(id_);
  }

 private:
  bool AnyWorkspace() const { return !explicit_.empty() || !record_.empty() || !planner_.empty(); }

  void UserInput(const MaybeObject& rec) {
    if (open_ && (!response_.empty() || parser::HasAnyToken(tokens_))) Flush();
    std::string text = parser::FirstStr(rec, {"content", "text", "lastUserInput", "userInput"});
    if (text.empty()) text = parser::FirstStr(parser::MapVal(rec, {"payload"}), {"content", "text", "lastUserInput"});
    prompt_ = parser::CleanAntigravityPrompt(text);
    turnTime_ = parseTimestamp(rec, fallback_);
    open_ = true;
  }

  void Planner(const MaybeObject& rec) {
    MaybeObject body = parser::MapVal(rec, {"payload"});
    if (!body) body = parser::MapVal(rec, {"plannerResponse"});
    if (!body) body = rec;
    if (!AnyWorkspace()) planner_ = extractAntigravityWorkspaceFromPlanner(body, ctx_);
    std::string status = parser::FirstStr(body, {"status"});
    if (status.empty()) status = parser::FirstStr(rec, {"status"});
    if (status != "DONE") return;
    if (auto m = parser::FirstStr(body, {"model", "modelName"}); !m.empty()) model_ = std::move(m);
    auto usage = parser::ExtractUsage(body);
    if (!parser::HasAnyToken(usage)) {
      auto nested = parser::MapVal(body, {"usage"});
      if (!nested) nested = parser::MapVal(body, {"tokenUsage"});
      if (nested) usage = parser::ExtractUsage(nested);
    }
    usage.Normalize();
    tokens_.Add(usage);
    if (auto r = parser::FirstStr(body, {"content", "text", "response"}); !r.empty()) response_ = std::move(r);
    parser::ExtractAntigravityToolCalls(parser::Get(body, "tool_calls"), tools_, files_);
    parser::ExtractAntigravityToolCalls(parser::Get(body, "toolCalls"), tools_, files_);
    if (Time t = parseTimestamp(rec, Time{}); t != Time{}) turnTime_ = t;
    open_ = true;
  }

  void Flush() {
    if (!open_) return;
    const Time t = turnTime_ != Time{} ? turnTime_ : fallback_;
    const bool content = !prompt_.empty() || !response_.empty() || parser::HasAnyToken(tokens_);
    if (int n = ledger_.Admit(content, t)) {
      backfillTurn turn{std::string(model::AgentAntigravity), id_, n, "", model_, prompt_, response_, tokens_,
                        tools_, files_, t, path_};
      ledger_.Add(std::move(turn), cfg_, model::Project{});
    }
    prompt_.clear();
    response_.clear();
    model_.clear();
    tokens_ = {};
    tools_.clear();
    files_.clear();
    turnTime_ = Time{};
    open_ = false;
  }

  std::string path_;
  Time fallback_;
  const parser::AntigravityMetadata* meta_;
  config::Config cfg_;
  scanParseContext* ctx_;

  std::string id_;
  std::string explicit_, record_, planner_;

  bool open_ = false;
  std::string prompt_, response_, model_;
  model::TokenUsage tokens_;
  std::vector<std::string> tools_, files_;
  Time turnTime_{};

  turnLedger ledger_;
};

}  // namespace

std::string extractExplicitAntigravityWorkspace(const MaybeObject& record) {
  for (const MaybeObject& obj : {record, parser::MapVal(record, {"payload"})}) {
    if (!obj) continue;
    if (auto w = parser::FirstStr(obj, {"cwd", "workspacePath", "workspace_path"}); !w.empty()) {
      return platform::CleanPath(w);
    }
    auto list = parser::FirstSliceStr(obj, {"workspacePaths", "workspace_paths", "workspaceRoots"});
    if (!list.empty()) return platform::CleanPath(list.front());
  }
  return "";
}

std::string extractAntigravityWorkspaceFromPlanner(const MaybeObject& body, scanParseContext* ctx) {
  for (auto key : {"tool_calls", "toolCalls"}) {
    auto value = parser::Get(body, key);
    if (!value) continue;
    simdjson::dom::array list;
    if (value->get_array().get(list) == simdjson::SUCCESS) {
      for (auto el : list) {
        auto call = parser::AsObject(el);
        if (!call) continue;
        for (auto argKey : {"args", "arguments", "input", "parameters"}) {
          if (auto w = FirstPathIn(parser::MapVal(call, {argKey}), ctx); !w.empty()) return w;
        }
        auto fn = parser::MapVal(call, {"function"});
        if (auto w = FirstPathIn(parser::MapVal(fn, {"arguments"}), ctx); !w.empty()) return w;
      }
    }
    std::vector<std::string> tools, files;
    parser::ExtractAntigravityToolCalls(value, tools, files);
    for (const auto& f : files) {
      if (auto w = normalizeAntigravityCandidatePathWithContext(f, ctx); !w.empty()) return w;
    }
  }
  return "";
}

std::string normalizeAntigravityCandidatePathWithContext(std::string_view candidate, scanParseContext* ctx) {
  std::string text(str::TrimSpace(candidate));
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
    parser::JSONDoc doc;
    if (auto v = doc.Parse(text)) {
      if (auto s = parser::AsString(*v)) text = std::string(str::TrimSpace(*s));
    }
  }
  text = std::string(str::TrimSpace(str::Trim(text, "\"'")));
  if (text.empty()) return "";
  // A folder on another machine is kept as its text: nothing below it is looked at.
  if (project::NamesRemoteHost(text)) return IsExcludedCandidate(text) ? "" : text;
  if (!platform::IsAbsPath(text)) return "";
  const std::string cleaned = platform::CleanPath(text);
  if (IsExcludedCandidate(cleaned)) return "";
  return resolveInferredRepoRootWithContext(platform::IsDir(cleaned) ? cleaned : platform::DirName(cleaned), ctx);
}

std::string resolveInferredRepoRootWithContext(std::string_view folder, scanParseContext* ctx) {
  const auto trimmed = str::TrimSpace(folder);
  if (project::NamesRemoteHost(trimmed)) return std::string(trimmed);
  const std::string start = platform::CleanPath(trimmed);
  if (trimmed.empty() || start.empty() || start == ".") return "";
  if (ctx) {
    std::shared_lock lock(ctx->repoRootMu);
    if (auto it = ctx->repoRootCache.find(start); it != ctx->repoRootCache.end()) return it->second;
  }
  std::string home;
  if (ctx) {
    home = ctx->homeDir;
  } else if (auto sys = platform::UserHomeDir(); sys && !str::TrimSpace(*sys).empty()) {
    home = platform::CleanPath(str::TrimSpace(*sys));
  }
  std::string result;
  for (std::string cur = start; !cur.empty() && cur != "." && !(!home.empty() && str::EqualFold(cur, home));) {
    if (platform::Exists(platform::JoinPath(cur, project::kOverrideFileName)) ||
        platform::Exists(platform::JoinPath(cur, ".git"))) {
      result = cur;
      break;
    }
    std::string parent = platform::DirName(cur);
    if (parent == cur) break;
    cur = std::move(parent);
  }
  if (result.empty()) result = start;
  if (ctx) {
    std::unique_lock lock(ctx->repoRootMu);
    ctx->repoRootCache.emplace(start, result);
  }
  return result;
}

historyConsumer newAntigravityHistoryConsumer(std::string_view path, Time cutoff, Time fallback,
                                              const parser::AntigravityMetadata* meta, const config::Config& cfg,
                                              scanParseContext* ctx, turnSink sink) {
  auto c = std::make_shared<antigravityConsumer>(path, cutoff, fallback, meta, cfg, ctx, sink);
  return {[c](std::string_view line) { return c->Prefilter(line); }, [c](const JSONObject& r) { c->Handle(r); },
          [c] { return c->Finish(); }};
}

Result<parsedFileResult> parseAntigravityHistoryStream(std::string_view path, Time cutoff, Time fallback,
                                                       const parser::AntigravityMetadata* meta,
                                                       const config::Config& cfg, scanParseContext* ctx,
                                                       turnSink sink) {
  return runConsumer(path, newAntigravityHistoryConsumer(path, cutoff, fallback, meta, cfg, ctx, sink));
}

}  // namespace tl::sync
