// The chat routes of the local API and the chat run: the user's message and a streaming
// placeholder are stored at once, the engine runs on a task of its own under a five-minute
// deadline, its text and tool calls stream to the pages, and the finished reply is stored and
// announced.
#include "assistant/notify.h"
#include "base/strings.h"
#include "gui/assistant_chat.h"
#include "gui/assistant_manager.h"
#include "gui/server.h"
#include "i18n/i18n.h"
#include "platform/fs.h"

namespace tl::gui {
namespace {

// Counted from the moment the send route creates the context, so any wait before the run's task
// starts uses up part of it.
constexpr auto kChatDeadline = std::chrono::minutes(5);

// Only the exact word "full", blanks aside, gives full permission. Anything else, such as an empty
// value or "Full", becomes read-only, so a mistyped value cannot widen access.
std::string permissionFrom(std::string_view v) {
  return str::TrimSpace(v) == "full" ? std::string(assistant::kPermissionFull) : std::string(assistant::kPermissionReadOnly);
}

Reply storeUnavailable() { return writeError(500, "assistant store unavailable"); }

// Both languages are compared, because a stored title keeps the language that was active when the
// chat was created. The send route replaces such a title with the start of the first prompt.
bool isDefaultTitle(std::string_view title) {
  std::string_view t = str::TrimSpace(title);
  return t.empty() || t == "新对话" || t == "New Chat";
}

}  // namespace

// The limit counts characters, not bytes, so multi-byte text is not split. The dots come on top:
// with a limit of 26, a cut title is 29 characters long.
std::string truncateTitle(std::string_view text, size_t maxRunes) {
  std::string collapsed = str::CollapseSpace(text);
  if (str::RuneCount(collapsed) <= maxRunes) return collapsed;
  return std::string(str::FirstRunes(collapsed, maxRunes)) + "...";
}

std::string buildEffectiveChatPrompt(const assistant::ChatSession* chat, const std::string& prompt,
                                     const std::string& permission, const assistant::RoleContext& role,
                                     const assistant::MCPConfig& mcp, bool engineResumes) {
  if (engineResumes && chat && !str::TrimSpace(chat->ExternalSessionID).empty()) return prompt;
  std::string out = assistant::BuildChatSystemPreamble(permission, mcp, role);
  // The send route has already appended the new question and its empty placeholder, so the last
  // two messages are left out. Otherwise the question would appear twice in the prompt.
  if (chat && chat->Messages.size() > 2) {
    size_t end = chat->Messages.size() - 2;
    // At most six earlier messages are summed up. With 10 stored, end is 8 and begin 2, so
    // messages 2 to 7 are used; with 4 stored, end is 2 and begin 0. The comparison keeps the
    // unsigned subtraction from wrapping around.
    size_t begin = end > 6 ? end - 6 : 0;
    std::string summary;
    for (size_t i = begin; i < end; ++i) {
      const auto& m = chat->Messages[i];
      std::string content(str::TrimSpace(m.Content));
      // Replies without text, for example one still streaming or aborted early, would only add an
      // empty line.
      if (content.empty()) continue;
      if (str::RuneCount(content) > 400) content = std::string(str::FirstRunes(content, 400)) + "...";
      summary += (m.Role == "assistant" ? i18n::Pick("助手", "Assistant") : i18n::Pick("用户", "User")) + ": " + content + "\n";
    }
    out += i18n::Pick("\n【此前对话摘要】\n", "\n[Previous Conversation Summary]\n") + summary;
  }
  out += i18n::Pick("\n【用户提问】\n", "\n[User Question]\n") + prompt;
  return out;
}

// The handlers capture a bare pointer to the server, so the server must outlive the router's use
// of them. Routes are registered without a method; the chat handlers below refuse wrong ones
// themselves.
void Server::registerAssistantRoutes(Router& mux) {
  mux.Handle("/api/local/assistant/chats", [this](const Request& r) { return handleAssistantChats(r); });
  mux.Handle("/api/local/assistant/chats/detail", [this](const Request& r) { return handleAssistantChatDetail(r); });
  mux.Handle("/api/local/assistant/chat/send", [this](const Request& r) { return handleAssistantChatSend(r); });
  mux.Handle("/api/local/assistant/chat/abort", [this](const Request& r) { return handleAssistantChatAbort(r); });
  mux.Handle("/api/local/assistant/reports", [this](const Request& r) { return handleAssistantReports(r); });
  mux.Handle("/api/local/assistant/reports/detail", [this](const Request& r) { return handleAssistantReportDetail(r); });
  mux.Handle("/api/local/assistant/reports/export", [this](const Request& r) { return handleAssistantReportExport(r); });
  mux.Handle("/api/local/assistant/reports/generate",
             [this](const Request& r) { return handleAssistantReportGenerate(r); });
  mux.Handle("/api/local/assistant/status", [this](const Request& r) { return handleAssistantStatus(r); });
  mux.Handle("/api/local/assistant/config", [this](const Request& r) { return handleAssistantConfig(r); });
  mux.Handle("/api/local/assistant/mcp/sync", [this](const Request& r) { return handleAssistantMCPSync(r); });
  mux.Handle("/api/local/assistant/engine/login", [this](const Request& r) { return handleAssistantEngineLogin(r); });
}

// Lists, creates or deletes chats depending on the method. Creating stores an empty chat only; no
// engine is started until the send route gets a message.
Reply Server::handleAssistantChats(const Request& req) {
  auto store = assistant ? assistant->store() : nullptr;
  if (!store) return storeUnavailable();
  if (req.Method == "GET") {
    auto list = store->ListChats();
    if (!list) return writeError(500, list.error().message());
    json::Value chats = json::Value::array();
    for (const auto& s : *list) chats.push_back(assistant::ToJSON(s));
    return writeJSON(200, {{"chats", chats}});
  }
  if (req.Method == "POST") {
    json::Value body = json::Value::object();
    // A missing or broken body is not refused here: it counts as an empty object, and the new chat
    // gets default values throughout.
    if (!decodeJSONBody(req, body) || !body.is_object()) body = json::Value::object();
    auto bundle = assistant->contextBundle(req.Ctx);
    auto [settings, serr] = store->LoadSettings();
    std::string engine = assistant::NormalizeEngineID(json::GetString(body, "engine"));
    // An unknown engine quietly becomes the default one. Whether the engine is installed is not
    // asked here; the send route checks that when it is needed.
    if (engine.empty() || !assistant::IsValidEngine(engine)) {
      engine = assistant::PickDefaultEngine(bundle.Engines, settings.DefaultEngine);
    }
    std::string now = FormatRFC3339(clockNow());
    assistant::ChatSession chat;
    chat.ID = assistant::NewID("chat");
    chat.Title = std::string(str::TrimSpace(json::GetString(body, "title")));
    if (chat.Title.empty()) chat.Title = i18n::Pick("新对话", "New Chat");
    chat.Engine = engine;
    chat.PermissionMode = permissionFrom(json::GetString(body, "permission_mode"));
    chat.WorkspacePath = assistant::AssistantWorkspaceDir(assistant->dataHome());
    chat.CreatedAt = now;
    chat.UpdatedAt = now;
    if (auto st = store->SaveChat(chat); !st) return writeError(500, st.error().message());
    json::Value v = json::Value::object();
    v["ok"] = true;
    v["chat"] = assistant::ToJSON(chat);
    return writeJSON(200, v);
  }
  if (req.Method == "DELETE") {
    std::string id(str::TrimSpace(req.QueryValue("id")));
    if (id.empty()) return writeError(400, "id is required");
    // Deleting does not stop a run that is still going. Its last update then finds no chat and
    // stores nothing.
    if (auto st = store->DeleteChat(id); !st) return writeError(500, st.error().message());
    return writeJSON(200, {{"ok", true}});
  }
  return methodNotAllowed();
}

Reply Server::handleAssistantChatDetail(const Request& req) {
  auto store = assistant ? assistant->store() : nullptr;
  if (!store) return storeUnavailable();
  if (req.Method != "GET") return methodNotAllowed();
  std::string id(str::TrimSpace(req.QueryValue("id")));
  if (id.empty()) return writeError(400, "id is required");
  auto chat = store->GetChat(id);
  if (!chat) {
    // Only a chat that does not exist is a 404; other store failures, such as an unreadable file,
    // stay a 500.
    if (chat.error().Is(platform::ErrNotExist)) return writeError(404, "chat not found");
    return writeError(500, chat.error().message());
  }
  return writeJSON(200, {{"chat", assistant::ToJSON(*chat)}});
}

Reply Server::handleAssistantChatAbort(const Request& req) {
  auto store = assistant ? assistant->store() : nullptr;
  if (!store) return storeUnavailable();
  if (req.Method != "POST") return methodNotAllowed();
  std::string runID;
  if (!decodeJSONBody(req, {{"run_id", &runID}})) return writeError(400, "invalid JSON body");
  runID = std::string(str::TrimSpace(runID));
  if (runID.empty()) return writeError(400, "run_id is required");
  json::Value v = json::Value::object();
  v["ok"] = true;
  // "ok" says only that the request was understood, while "aborted" carries what abortRun answered
  // for this id. The run itself stores and announces the aborted state once the engine returns.
  v["aborted"] = assistant->abortRun(runID);
  return writeJSON(200, v);
}

// Checks the message and the engine, stores the question together with an empty reply, then starts
// the run and answers without waiting for it. Nothing is stored before the checks have passed, so
// a refused message leaves no trace in the chat.
Reply Server::handleAssistantChatSend(const Request& req) {
  auto store = assistant ? assistant->store() : nullptr;
  if (!store) return storeUnavailable();
  if (req.Method != "POST") return methodNotAllowed();
  std::string chatID, prompt, engineText, permissionText;
  if (!decodeJSONBody(req, {{"chat_id", &chatID}, {"prompt", &prompt}, {"engine", &engineText},
                            {"permission_mode", &permissionText}})) {
    return writeError(400, "invalid JSON body");
  }
  prompt = std::string(str::TrimSpace(prompt));
  if (prompt.empty()) return writeError(400, i18n::Pick("请输入对话内容", "Please enter a message."));

  auto bundle = assistant->contextBundle(req.Ctx);
  auto [settings, serr] = store->LoadSettings();
  std::string engine = assistant::NormalizeEngineID(engineText);
  // Only an empty engine falls back to the default. A named one that is unknown or not installed
  // is refused below, so a message does not go to an engine the user did not choose.
  if (engine.empty()) engine = assistant::PickDefaultEngine(bundle.Engines, settings.DefaultEngine);
  // Points into bundle.Engines, so the bundle has to stay alive and unchanged until the entry is
  // copied into the run record.
  const assistant::EngineInfo* info = assistant::findEngineInfo(bundle.Engines, engine);
  if (!info || !info->Available) {
    return writeEngineNotInstalledError(
        newEngineNotInstalledError(engine, info != nullptr, info ? *info : assistant::EngineInfo{}));
  }
  std::string permission = permissionFrom(permissionText);
  std::string now = FormatRFC3339(clockNow());

  assistant::ChatMessage user;
  user.ID = assistant::NewID("msg");
  user.Role = "user";
  user.Content = prompt;
  user.CreatedAt = now;
  // Stored before the engine starts, so that the page has an id to attach the streamed text to.
  // The run later finds this message by the same id and fills it in.
  assistant::ChatMessage placeholder;
  placeholder.ID = assistant::NewID("msg");
  placeholder.Role = "assistant";
  placeholder.Engine = engine;
  placeholder.Status = "streaming";
  placeholder.CreatedAt = now;

  auto change = [&](assistant::ChatSession& c) {
    // A session id means something only to the engine that issued it. It must be compared before
    // the next line overwrites the engine; once cleared, the new engine gets the full prompt with
    // the summary.
    if (c.Engine != engine) c.ExternalSessionID.clear();
    c.Engine = engine;
    c.PermissionMode = permission;
    if (isDefaultTitle(c.Title)) c.Title = truncateTitle(prompt, 26);
    c.UpdatedAt = now;
    // The question goes first and the placeholder last, since buildEffectiveChatPrompt leaves out
    // exactly the last two messages.
    c.Messages.push_back(user);
    c.Messages.push_back(placeholder);
  };
  std::optional<assistant::ChatSession> stored;
  chatID = std::string(str::TrimSpace(chatID));
  // An unknown id is not an error: the message then opens a new chat under a new id, and the page
  // has to go on with the chat_id from the reply. The same happens if the chat is deleted between
  // this look and the update.
  if (!chatID.empty() && store->GetChat(chatID)) {
    // Changed under the store's lock, so a run ending meanwhile loses nothing of it.
    auto updated = store->UpdateChat(chatID, change);
    if (updated) {
      stored = *updated;
    } else if (!updated.error().Is(platform::ErrNotExist)) {
      return writeError(500, updated.error().message());
    }
  }
  if (!stored) {
    assistant::ChatSession c;
    c.ID = assistant::NewID("chat");
    c.Engine = engine;
    c.PermissionMode = permission;
    c.WorkspacePath = assistant::AssistantWorkspaceDir(assistant->dataHome());
    c.CreatedAt = now;
    c.UpdatedAt = now;
    c.Title = truncateTitle(prompt, 26);
    c.Messages = {user, placeholder};
    if (auto st = store->SaveChat(c); !st) return writeError(500, st.error().message());
    // From here on the run, the reply and the broadcasts use the sanitized form of the id.
    c.ID = assistant::sanitizeID(c.ID);
    stored = c;
  }

  // Shared with the task, which goes on using the record after this handler has returned.
  auto run = std::make_shared<assistantChatRun>();
  run->chatID = stored->ID;
  run->messageID = placeholder.ID;
  run->runID = assistant::NewID("run");
  run->engine = *info;
  run->permission = permission;
  run->resumeSession = stored->ExternalSessionID;
  // The stored chat is passed with both new messages already in it, as the summary expects. For an
  // engine that supports resuming, a kept session id reduces this to the bare prompt.
  run->prompt = buildEffectiveChatPrompt(&*stored, prompt, permission, bundle.Role, bundle.MCP, info->SupportsResume);
  run->autoSyncMCP = settings.AutoSyncMCP;
  run->mcp = bundle.MCP;
  // Derived from the assistant's base context and not from the request's, because the run must go
  // on after this request has been answered.
  auto [ctx, cancel] = Context::WithTimeout(assistant->baseContext(), kChatDeadline);
  run->ctx = ctx;
  run->cancel = cancel;
  // Must come before the task starts. A very quick run could otherwise unregister itself first and
  // leave a stale entry behind.
  assistant->registerRun(run->runID, cancel);

  // The captured shared pointer keeps the server alive until the run has ended.
  startRunTask([self = shared_from_this(), run] { self->runAssistantChat(*run); });

  json::Value v = json::Value::object();
  v["ok"] = true;
  v["run_id"] = run->runID;
  v["chat_id"] = stored->ID;
  v["message_id"] = placeholder.ID;
  v["chat"] = assistant::ToJSON(*stored);
  return writeJSON(200, v);
}

// Runs the engine to its end on the task's thread, then settles the status, stores the reply and
// tells the pages and the desktop. The order matters: the status decides what is stored, and
// storing supplies the title for the notification.
void Server::runAssistantChat(const assistantChatRun& run) {
  // The destructor runs on every way out, exceptions included, so the run never stays registered.
  // Cancelling after a normal end is harmless and releases what the deadline context holds.
  struct Finally {
    Server* s;
    const assistantChatRun& r;
    ~Finally() {
      s->assistant->unregisterRun(r.runID);
      if (r.cancel) r.cancel();
    }
  } finally{this, run};

  // Guards streamedTools, since the engine's events may arrive on another thread than the one that
  // reads the list after the run.
  std::mutex toolsMu;
  std::vector<assistant::ToolEvent> streamedTools;
  assistant::RunRequest rr;
  rr.Engine = run.engine.ID;
  rr.BinaryPath = run.engine.BinaryPath;
  rr.Prompt = run.prompt;
  rr.ExternalSessionID = run.resumeSession;
  rr.Permission = run.permission;
  rr.WorkspaceDir = assistant::AssistantWorkspaceDir(assistant->dataHome());
  rr.UserHome = UserHome();
  rr.HomeDir = assistant->dataHome();
  rr.MCP = run.mcp;
  rr.AutoSyncMCP = run.autoSyncMCP;
  // Captures the locals of this function by reference, so the runner must not call it after this
  // function has returned.
  rr.OnEvent = [&](const assistant::StreamEvent& ev) {
    if (ev.DeltaText.empty() && !ev.Tool) return;
    if (ev.Tool) {
      std::lock_guard lock(toolsMu);
      // Kept as a fallback for an engine whose final result lists no tool calls.
      streamedTools = appendOrUpdateTool(std::move(streamedTools), *ev.Tool);
    }
    // The lock is already released at this point, so a slow broadcast does not hold up access to
    // the tool list.
    json::Value d = json::Value::object();
    d["run_id"] = run.runID;
    d["chat_id"] = run.chatID;
    d["message_id"] = run.messageID;
    d["delta"] = ev.DeltaText;
    d["tool_event"] = ev.Tool ? assistant::ToJSON(*ev.Tool) : json::Value(nullptr);
    Broadcast("assistant_chat_delta", d);
  };
  auto outcome = assistant->runner().Run(run.ctx, rr);
  const auto& res = outcome.Result;

  std::string status = "done";
  std::string errText;
  if (outcome.Err) {
    // A cancelled run is neither a success nor a failure: it keeps the text received so far, has
    // no error text and sends no notification.
    if (outcome.Err->Is(ErrCanceled)) {
      status = "aborted";
    } else {
      status = "error";
      errText = outcome.Err->message();
    }
  }
  assistant::AuthRequirement auth;
  // An engine that needs a login may still end without an error and give its login notice as the
  // answer. Such a run is turned from done into error, with the answer as the error text, or the
  // detected reason if the answer is blank. Aborted runs are left alone.
  if (status != "aborted") {
    auth = assistant::DetectAuthRequired(run.engine.ID, errText, res.Text, res.Stderr);
    if (auth.Required && status == "done") {
      status = "error";
      errText = std::string(str::TrimSpace(res.Text));
      if (errText.empty()) errText = auth.Reason;
    }
  }

  std::vector<assistant::ToolEvent> tools = res.ToolEvents;
  if (tools.empty()) {
    std::lock_guard lock(toolsMu);
    tools = streamedTools;
  }
  std::string title = i18n::Pick("AI 助手对话", "AI Assistant Chat");
  if (auto store = assistant->store()) {
    std::string now = FormatRFC3339(clockNow());
    // Nothing is written back for a chat deleted meanwhile.
    auto updated = store->UpdateChat(run.chatID, [&](assistant::ChatSession& c) {
      // A run that reported no session keeps the earlier id, so the chat can still be resumed.
      if (!res.SessionID.empty()) c.ExternalSessionID = res.SessionID;
      c.UpdatedAt = now;
      // Matched by id and not by position, because further messages may have been added while the
      // engine ran. Searching from the end finds a recent message soonest.
      for (auto it = c.Messages.rbegin(); it != c.Messages.rend(); ++it) {
        if (it->ID != run.messageID) continue;
        it->Content = res.Text;
        if (!tools.empty()) it->ToolCalls = tools;
        it->Status = status;
        it->Error = errText;
        it->AuthRequired = auth.Required;
        it->DurationMs = res.DurationMs;
        break;
      }
    });
    // The stored title names the chat in the notification. If the update failed or the title is
    // blank, the general one set above stays.
    if (updated && !str::TrimSpace(updated->Title).empty()) title = std::string(str::TrimSpace(updated->Title));
  }

  json::Value done = json::Value::object();
  done["run_id"] = run.runID;
  done["chat_id"] = run.chatID;
  done["message_id"] = run.messageID;
  done["engine"] = run.engine.ID;
  done["status"] = status;
  done["content"] = res.Text;
  if (res.ToolEvents.empty()) {
    done["tool_calls"] = nullptr;
  } else {
    json::Value list = json::Value::array();
    for (const auto& t : res.ToolEvents) list.push_back(assistant::ToJSON(t));
    done["tool_calls"] = list;
  }
  done["error"] = errText;
  done["auth_required"] = auth.Required;
  done["duration_ms"] = res.DurationMs;
  done["external_session_id"] = res.SessionID;
  // The page gets login details only when a login is needed, so the field's absence means that
  // none was detected.
  if (auth.Required) done["auth_hint"] = assistant::ToJSON(auth);
  // Sent after the store update, so a page that reloads the chat on this event finds the finished
  // reply instead of the placeholder.
  Broadcast("assistant_chat_done", done);

  // Passed along with the notification to identify the chat it is about.
  std::map<std::string, std::string> extras{{"subtab", "chat"}, {"chat_id", run.chatID}};
  std::string heading = i18n::Pick("TraceLoom AI 助手", "TraceLoom AI Assistant");
  // An aborted run matches neither branch.
  if (status == "done") {
    sendDesktopNotification(heading, i18n::Pickf("{} · 回答完毕", "{} · Response Ready", title),
                            assistant::truncateNotifyBody(res.Text, 80), "assistant", extras);
  } else if (status == "error") {
    sendDesktopNotification(heading, i18n::Pickf("{} · 回答失败", "{} · Request Failed", title),
                            assistant::truncateNotifyBody(errText, 80), "assistant", extras);
  }
}

}  // namespace tl::gui
