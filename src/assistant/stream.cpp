// The stream parser and the sign-in detection.
#include "assistant/stream.h"


#include "assistant/engines.h"
#include "base/strings.h"
#include "i18n/i18n.h"

namespace tl::assistant {
namespace {

const std::vector<std::string_view> kBroadPhrases = {
    "not logged in", "please log in", "please login", "please sign in", "must be logged in", "login required",
    "authentication required", "not authenticated", "unauthenticated", "please run /login", "run /login",
    "claude login", "claude auth login", "codex login", "cursor-agent login", "agent login", "agy login",
    "codebuddy login", "invalid api key", "invalid_api_key", "missing api key", "no api key", "api key not set",
    "api_key_invalid", "anthropic_api_key", "openai_api_key", "cursor_api_key", "oauth token has expired",
    "token has expired", "token expired", "session expired", "credentials expired", "authentication_error",
    "401 unauthorized", "status 401", "http 401", "请先登录", "未登录", "需要登录", "登录已过期", "登录失效", "重新登录",
    "授权已过期", "请完成登录"};

const std::vector<std::string_view> kStrictPhrases = {
    "please run /login", "not logged in", "please log in", "please login", "please sign in", "must be logged in",
    "login required", "authentication required", "invalid api key", "oauth token has expired", "token has expired",
    "please run 'codex login'", "please run `codex login`", "run `codex login`", "cursor-agent login",
    "claude auth login", "agy login", "codebuddy login", "请先登录", "未登录", "需要登录", "登录已过期", "登录失效", "请完成登录"};

// The first "https://" followed by one or more characters that are neither white space nor
// one of " ' < > ) ]; empty when there is none.
std::string firstURLMatch(std::string_view text) {
  for (size_t at = text.find("https://"); at != std::string_view::npos; at = text.find("https://", at + 1)) {
    size_t end = at + 8;
    while (end < text.size()) {
      char c = text[end];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '\'' ||
          c == '<' || c == '>' || c == ')' || c == ']') {
        break;
      }
      ++end;
    }
    if (end > at + 8) return std::string(text.substr(at, end - at));
  }
  return "";
}

bool containsAny(const std::string& text, const std::vector<std::string_view>& phrases) {
  for (auto p : phrases) {
    if (str::Contains(text, p)) return true;
  }
  return false;
}

const json::Value* objMember(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

StreamEvent textEvent(std::string t) {
  StreamEvent e;
  e.DeltaText = std::move(t);
  return e;
}

StreamEvent toolEvent(std::string name, std::string server, std::string status, std::string summary = "") {
  StreamEvent e;
  e.Tool = ToolEvent{std::move(name), std::move(server), std::move(status), std::move(summary)};
  return e;
}

}  // namespace

json::Value ToJSON(const ToolEvent& t) {
  json::Value v = json::Value::object();
  v["name"] = t.Name;
  if (!t.Server.empty()) v["server"] = t.Server;
  v["status"] = t.Status;
  if (!t.Summary.empty()) v["summary"] = t.Summary;
  return v;
}

ToolEvent ToolEventFromJSON(const json::Value& v) {
  return ToolEvent{json::GetString(v, "name"), json::GetString(v, "server"), json::GetString(v, "status"),
                   json::GetString(v, "summary")};
}

json::Value ToJSON(const AuthRequirement& a) {
  json::Value v = json::Value::object();
  v["required"] = a.Required;
  if (!a.Engine.empty()) v["engine"] = a.Engine;
  if (!a.Reason.empty()) v["reason"] = a.Reason;
  if (!a.LoginCmd.empty()) v["login_cmd"] = a.LoginCmd;
  if (!a.LoginURL.empty()) v["login_url"] = a.LoginURL;
  return v;
}

std::string firstNonEmptyStr(const json::Value& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return "";
  for (auto k : keys) {
    auto it = obj.find(std::string(k));
    if (it == obj.end() || !it->is_string()) continue;
    const std::string& s = it->get_ref<const std::string&>();
    if (!str::TrimSpace(s).empty()) return s;
  }
  return "";
}

std::string StreamParser::applyTextCandidate(const std::string& candidate, bool allowAppend) {
  if (candidate.empty()) return "";
  if (emitted_.empty()) {
    emitted_ = candidate;
    return candidate;
  }
  if (candidate == emitted_) return "";
  if (candidate.starts_with(emitted_)) {
    std::string rest = candidate.substr(emitted_.size());
    emitted_ += rest;
    return rest;
  }
  if (str::Contains(emitted_, candidate)) return "";
  if (!allowAppend) return "";
  std::string sep = (emitted_.ends_with("\n") || candidate.starts_with("\n")) ? "" : "\n\n";
  std::string out = sep + candidate;
  emitted_ += out;
  return out;
}

std::vector<StreamEvent> StreamParser::ParseLine(std::string_view line) {
  std::vector<StreamEvent> events;
  std::string_view trimmed = str::TrimSpace(line);
  if (trimmed.empty()) return events;
  std::optional<json::Value> parsed;
  if (trimmed.starts_with("{")) {
    if (auto v = json::Parse(trimmed); v && v->is_object()) parsed = std::move(*v);
  }
  if (!parsed) {
    std::string text(line);
    if (!text.ends_with("\n")) text += "\n";
    emitted_ += text;
    events.push_back(textEvent(std::move(text)));
    return events;
  }
  const json::Value& obj = *parsed;
  if (std::string sid = firstNonEmptyStr(obj, {"session_id", "conversation_id", "thread_id", "chat_id"}); !sid.empty()) {
    StreamEvent e;
    e.SessionID = sid;
    events.push_back(std::move(e));
  }
  auto emitCandidate = [&](const std::string& candidate, bool allowAppend) {
    std::string t = applyTextCandidate(candidate, allowAppend);
    if (!t.empty()) events.push_back(textEvent(std::move(t)));
  };
  auto appendRaw = [&](const std::string& t) {
    emitted_ += t;
    events.push_back(textEvent(t));
  };

  std::string type = str::ToLower(firstNonEmptyStr(obj, {"type"}));
  if (type == "system" || type == "thread.started") return events;

  if (type == "user") {
    const json::Value* msg = objMember(obj, "message");
    const json::Value* content = msg ? objMember(*msg, "content") : nullptr;
    if (content && content->is_array()) {
      for (const auto& el : *content) {
        if (!el.is_object() || !str::EqualFold(json::GetString(el, "type"), "tool_result")) continue;
        const json::Value* isErr = objMember(el, "is_error");
        bool err = isErr && isErr->is_boolean() && isErr->get<bool>();
        events.push_back(toolEvent(firstNonEmptyStr(el, {"tool_name", "name"}), "", err ? "error" : "done"));
      }
    }
    return events;
  }

  if (type == "assistant") {
    const json::Value* msg = objMember(obj, "message");
    if (msg && msg->is_object()) {
      std::string joined;
      std::vector<StreamEvent> tools;
      const json::Value* content = objMember(*msg, "content");
      if (content && content->is_array()) {
        for (const auto& el : *content) {
          if (!el.is_object()) continue;
          std::string elType = str::ToLower(json::GetString(el, "type"));
          if (elType == "tool_use") {
            std::string name = json::GetString(el, "name");
            if (!str::TrimSpace(name).empty()) tools.push_back(toolEvent(name, "", "running"));
          } else if (elType == "text" || elType.empty()) {
            joined += json::GetString(el, "text");
          }
        }
      } else if (content && content->is_string()) {
        joined = content->get<std::string>();
      }
      for (auto& t : tools) events.push_back(std::move(t));
      if (!joined.empty()) emitCandidate(joined, true);
    } else {
      emitCandidate(firstNonEmptyStr(obj, {"text", "content"}), true);
    }
    return events;
  }

  if (type == "result") {
    const json::Value* isErr = objMember(obj, "is_error");
    if (isErr && isErr->is_boolean() && isErr->get<bool>()) {
      StreamEvent e;
      e.Error = firstNonEmptyStr(obj, {"result", "error", "message"});
      if (e.Error.empty()) e.Error = i18n::Pick("CLI 执行返回错误", "CLI returned an error");
      e.Done = true;
      events.push_back(std::move(e));
      return events;
    }
    emitCandidate(firstNonEmptyStr(obj, {"result", "text", "content"}), false);
    StreamEvent done;
    done.Done = true;
    events.push_back(std::move(done));
    return events;
  }

  if (type == "error" || type == "turn.failed") {
    std::string message = firstNonEmptyStr(obj, {"message", "error"});
    if (message.empty()) {
      if (const json::Value* err = objMember(obj, "error"); err && err->is_object()) {
        message = firstNonEmptyStr(*err, {"message", "error"});
      }
    }
    if (!message.empty()) {
      StreamEvent e;
      e.Error = message;
      events.push_back(std::move(e));
    }
    return events;
  }

  if (type == "tool_call") {
    std::string name = firstNonEmptyStr(obj, {"name", "tool_name", "tool"});
    const json::Value* call = objMember(obj, "tool_call");
    if (name.empty() && call && call->is_object()) {
      name = firstNonEmptyStr(*call, {"name", "tool_name", "tool"});
      if (name.empty()) {
        for (auto it = call->begin(); it != call->end(); ++it) {
          if (it.key() != "id" && it.key() != "status") {
            name = it.key();
            break;
          }
        }
      }
    }
    if (!name.empty()) {
      std::string st = str::ToLower(firstNonEmptyStr(obj, {"subtype", "status"}));
      std::string status = "running";
      if (st == "done" || st == "success" || st == "completed") status = "done";
      if (st == "error" || st == "failed") status = "error";
      events.push_back(toolEvent(name, firstNonEmptyStr(obj, {"server"}), status));
    }
    return events;
  }

  if (type == "stream_event") {
    const json::Value* ev = objMember(obj, "event");
    if (ev && ev->is_object()) {
      if (const json::Value* delta = objMember(*ev, "delta"); delta && delta->is_object()) {
        std::string dt = str::ToLower(json::GetString(*delta, "type"));
        std::string text = json::GetString(*delta, "text");
        if ((dt == "text_delta" || dt.empty()) && !str::TrimSpace(text).empty()) appendRaw(text);
      }
      if (const json::Value* block = objMember(*ev, "content_block"); block && block->is_object()) {
        std::string name = json::GetString(*block, "name");
        if (str::EqualFold(json::GetString(*block, "type"), "tool_use") && !str::TrimSpace(name).empty()) {
          events.push_back(toolEvent(name, "", "running"));
        }
      }
    }
    return events;
  }

  if (type == "item.started" || type == "item.updated" || type == "item.completed") {
    const json::Value* item = objMember(obj, "item");
    if (!item || !item->is_object()) return events;
    std::string itemType = str::ToLower(json::GetString(*item, "type"));
    bool completed = type == "item.completed";
    if (itemType == "agent_message") {
      emitCandidate(firstNonEmptyStr(*item, {"text", "message"}), !completed);
    } else if (itemType == "mcp_tool_call") {
      std::string st = str::ToLower(firstNonEmptyStr(*item, {"status"}));
      std::string status = st;
      if (st == "completed") status = "done";
      else if (st == "failed") status = "error";
      else if (st.empty()) status = completed ? "done" : "running";
      events.push_back(
          toolEvent(firstNonEmptyStr(*item, {"tool", "name"}), firstNonEmptyStr(*item, {"server"}), status));
    } else if (itemType == "command_execution") {
      if (type == "item.started") {
        events.push_back(toolEvent("shell", "", "running", firstNonEmptyStr(*item, {"command"})));
      } else if (completed) {
        events.push_back(toolEvent("shell", "", "done"));
      }
    }
    return events;
  }

  if (type == "turn.completed") {
    StreamEvent e;
    e.Done = true;
    events.push_back(std::move(e));
    return events;
  }

  const json::Value* delta = objMember(obj, "delta");
  if (delta && delta->is_string() && !delta->get_ref<const std::string&>().empty()) {
    appendRaw(delta->get<std::string>());
  } else if (std::string t = delta && delta->is_object() ? firstNonEmptyStr(*delta, {"text", "content"}) : "";
             !t.empty()) {
    appendRaw(t);
  } else {
    emitCandidate(firstNonEmptyStr(obj, {"text", "content", "result"}), false);
  }
  return events;
}

std::vector<ToolEvent> mergeToolEvent(std::vector<ToolEvent> list, const std::string& name, const std::string& server,
                                      const std::string& status, const std::string& summary) {
  if (!name.empty() || status.empty()) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->Name == name && it->Server == server && it->Status == "running" && status != "running") {
        it->Status = status;
        if (!summary.empty()) it->Summary = summary;
        return list;
      }
    }
    list.push_back(ToolEvent{name, server, status, summary});
    return list;
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->Status == "running") {
      it->Status = status;
      break;
    }
  }
  return list;
}

std::string extractFirstHTTPSURL(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (t.empty()) continue;
    std::string whole = firstURLMatch(t);
    if (whole.empty()) continue;
    std::string out(str::TrimRight(whole, ".,;:!?"));
    if (out.starts_with("https://")) return out;
  }
  return "";
}

AuthRequirement DetectAuthRequired(std::string_view engine, std::string_view errorText, std::string_view answerText,
                                   std::string_view stderrText) {
  std::string id = NormalizeEngineID(engine);
  std::string err(str::TrimSpace(errorText)), answer(str::TrimSpace(answerText)), serr(str::TrimSpace(stderrText));
  bool required = false;
  std::string joined = str::ToLower(str::TrimSpace(err + "\n" + serr));
  if (!joined.empty() && containsAny(joined, kBroadPhrases)) required = true;
  if (!required && !answer.empty() && str::RuneCount(answer) <= 400) {
    bool broad = !err.empty() || !serr.empty();
    required = containsAny(str::ToLower(answer), broad ? kBroadPhrases : kStrictPhrases);
  }
  AuthRequirement a;
  if (!required) return a;
  a.Required = true;
  a.Engine = id;
  std::string name = EngineDisplayName(id);
  if (str::TrimSpace(name).empty()) name = "AI CLI";
  a.Reason = i18n::Pickf("本地 {} 尚未登录或授权已过期，请在终端完成登录后重试",
                         "Local {} is not signed in or authorization has expired. Please sign in via terminal and retry.",
                         name);
  a.LoginCmd = EngineLoginSpec(id).Command;
  a.LoginURL = extractFirstHTTPSURL({err, serr, answer});
  return a;
}

}  // namespace tl::assistant
