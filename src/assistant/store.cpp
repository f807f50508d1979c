// The assistant store: JSON files in the data home, one mutex for all of them.
#include "assistant/store.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/strings.h"
#include "config/config.h"
#include "platform/fs.h"

namespace tl::assistant {
namespace {

// A typed decode of one member: absent or null leaves the field, another kind is an error.
struct Decoder {
  // A reference, so the JSON value must outlive the decoder; the functions below keep both within
  // one call.
  const json::Value& obj;
  // Decoding goes on after an error, so the caller must look at this before it returns the decoded
  // value.
  std::optional<Error> err;

  // The pointer leads into `obj`. Null and absent look the same to the callers, so a null in a
  // file keeps the value the field already had.
  const json::Value* member(std::string_view key) {
    auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // The first failure is kept, so the error names the first bad field in the order of decoding.
  void fail(std::string_view key, std::string_view want) {
    if (!err) err = Errorf("json: cannot unmarshal {} field {} of wrong type", want, key);
  }
  void str(std::string_view key, std::string& out) {
    if (auto* v = member(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "string");
    }
  }
  void boolean(std::string_view key, bool& out) {
    if (auto* v = member(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key, "bool");
    }
  }
  // Whole numbers written as floats are accepted too: 5.0 survives the trip through int64_t and
  // gives 5, while 5.5 comes back as 5, differs and is refused.
  template <typename I>
  void integer(std::string_view key, I& out) {
    if (auto* v = member(key)) {
      if (v->is_number_integer()) out = v->get<I>();
      else if (v->is_number_float() && v->get<double>() == double(int64_t(v->get<double>()))) out = I(v->get<double>());
      else fail(key, "number");
    }
  }
};

// All saves in this store go through here, so settings, chats and reports share the indented form
// and the final newline.
Status writeJSONAtomic(const std::string& path, const json::Value& v) {
  return platform::WriteFileAtomic(path, json::MarshalIndent(v) + "\n");
}

// `s` is the base to decode over, taken by value: {"enabled": true} over the daily defaults keeps
// 18:00 and workdays only. On an error the caller's schedule is unchanged. The weekday's range is
// not checked here but in loadLocked.
Result<ReportSchedule> scheduleFromJSON(const json::Value& v, ReportSchedule s) {
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal into ReportSchedule"));
  Decoder d{v, {}};
  d.boolean("enabled", s.Enabled);
  d.str("time", s.TimeOfDay);
  d.boolean("workdays_only", s.WorkdaysOnly);
  d.integer("weekday", s.Weekday);
  d.str("engine", s.Engine);
  d.str("prompt", s.Prompt);
  d.str("last_run_period", s.LastRunPeriod);
  d.str("last_run_at", s.LastRunAt);
  d.str("last_status", s.LastStatus);
  d.str("last_error", s.LastError);
  if (d.err) return Fail(*d.err);
  return s;
}

// Starts from a blank event, so members missing in the file stay at their initial values.
Result<ToolEvent> toolFromJSON(const json::Value& v) {
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal into ToolEvent"));
  ToolEvent t;
  Decoder d{v, {}};
  d.str("name", t.Name);
  d.str("server", t.Server);
  d.str("status", t.Status);
  d.str("summary", t.Summary);
  if (d.err) return Fail(*d.err);
  return t;
}

// One malformed tool call fails the whole message, and through ChatSessionFromJSON the whole chat.
Result<ChatMessage> messageFromJSON(const json::Value& v) {
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal into ChatMessage"));
  ChatMessage m;
  Decoder d{v, {}};
  d.str("id", m.ID);
  d.str("role", m.Role);
  d.str("content", m.Content);
  if (auto* calls = d.member("tool_calls")) {
    if (!calls->is_array()) return Fail(Error("json: cannot unmarshal tool_calls"));
    for (const auto& c : *calls) {
      auto t = toolFromJSON(c);
      if (!t) return Fail(t.error());
      m.ToolCalls.push_back(*t);
    }
  }
  d.str("engine", m.Engine);
  d.str("status", m.Status);
  d.str("error", m.Error);
  d.boolean("auth_required", m.AuthRequired);
  d.str("created_at", m.CreatedAt);
  d.integer("duration_ms", m.DurationMs);
  if (d.err) return Fail(*d.err);
  return m;
}

// The same time stands in normalizeSettings for a blank entry; change the two together.
ReportSchedule defaultDaily() {
  ReportSchedule s;
  s.TimeOfDay = "18:00";
  s.WorkdaysOnly = true;
  return s;
}

// Weekday 5 is Friday, counted from Sunday as 0. loadLocked falls back to the same day for a value
// out of range.
ReportSchedule defaultWeekly() {
  ReportSchedule s;
  s.TimeOfDay = "17:30";
  s.Weekday = 5;
  return s;
}

// Runs after each successful decode and again before each save, so blanks from the file and from a
// change callback are both filled. A time of spaces counts as blank, but the permission is
// replaced only when it is empty.
void normalizeSettings(AssistantSettings& s) {
  if (s.DefaultPermission.empty()) s.DefaultPermission = "read-only";
  if (str::TrimSpace(s.DailyReport.TimeOfDay).empty()) s.DailyReport.TimeOfDay = "18:00";
  if (str::TrimSpace(s.WeeklyReport.TimeOfDay).empty()) s.WeeklyReport.TimeOfDay = "17:30";
}

// Returns bare names, so callers must join them with the directory. The suffix is matched in lower
// case only.
std::vector<std::string> jsonFiles(const std::vector<platform::FileInfo>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (!e.is_dir && e.name.ends_with(".json")) out.push_back(e.name);
  }
  return out;
}

}  // namespace

// Also the base a settings file is decoded over: a file without auto_sync_mcp reads as true.
AssistantSettings DefaultSettings() {
  AssistantSettings s;
  s.DefaultPermission = "read-only";
  s.AutoSyncMCP = true;
  s.DailyReport = defaultDaily();
  s.WeeklyReport = defaultWeekly();
  return s;
}

// The first four members are written whatever their value, because an absent one would read back
// as the default: a weekly weekday of 0, Sunday, would return as 5. The texts below can be left
// out when empty, as the defaults do not set them.
json::Value ToJSON(const ReportSchedule& s) {
  json::Value v = json::Value::object();
  v["enabled"] = s.Enabled;
  v["time"] = s.TimeOfDay;
  v["workdays_only"] = s.WorkdaysOnly;
  v["weekday"] = s.Weekday;
  if (!s.Engine.empty()) v["engine"] = s.Engine;
  if (!s.Prompt.empty()) v["prompt"] = s.Prompt;
  if (!s.LastRunPeriod.empty()) v["last_run_period"] = s.LastRunPeriod;
  if (!s.LastRunAt.empty()) v["last_run_at"] = s.LastRunAt;
  if (!s.LastStatus.empty()) v["last_status"] = s.LastStatus;
  if (!s.LastError.empty()) v["last_error"] = s.LastError;
  return v;
}

json::Value ToJSON(const AssistantSettings& s) {
  json::Value v = json::Value::object();
  if (!s.DefaultEngine.empty()) v["default_engine"] = s.DefaultEngine;
  if (!s.DefaultPermission.empty()) v["default_permission"] = s.DefaultPermission;
  // Written even when false, since its absence would turn it back on at the next load.
  v["auto_sync_mcp"] = s.AutoSyncMCP;
  v["relay_auto_analyze_artifacts"] = s.RelayAutoAnalyzeArtifacts;
  if (!s.RelayAutoAnalyzeEngine.empty()) v["relay_auto_analyze_engine"] = s.RelayAutoAnalyzeEngine;
  v["daily_report"] = ToJSON(s.DailyReport);
  v["weekly_report"] = ToJSON(s.WeeklyReport);
  if (!s.CustomTemplates.empty()) {
    json::Value list = json::Value::array();
    for (const auto& t : s.CustomTemplates) list.push_back(ToJSON(t));
    v["custom_templates"] = list;
  }
  return v;
}

// Takes the base by value and returns it unchanged for a null document. One member of the wrong
// type fails the whole decode. Unknown members are ignored, so the next UpdateSettings drops them
// from the file.
Result<AssistantSettings> SettingsFromJSON(const json::Value& v, AssistantSettings s) {
  if (v.is_null()) return s;
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal into AssistantSettings"));
  Decoder d{v, {}};
  d.str("default_engine", s.DefaultEngine);
  d.str("default_permission", s.DefaultPermission);
  d.boolean("auto_sync_mcp", s.AutoSyncMCP);
  d.boolean("relay_auto_analyze_artifacts", s.RelayAutoAnalyzeArtifacts);
  d.str("relay_auto_analyze_engine", s.RelayAutoAnalyzeEngine);
  // Decoded over the daily schedule already in `s`, so a partly filled object keeps the base
  // values for the rest.
  if (auto* daily = d.member("daily_report")) {
    auto r = scheduleFromJSON(*daily, s.DailyReport);
    if (!r) return Fail(r.error());
    s.DailyReport = *r;
  }
  if (auto* weekly = d.member("weekly_report")) {
    auto r = scheduleFromJSON(*weekly, s.WeeklyReport);
    if (!r) return Fail(r.error());
    s.WeeklyReport = *r;
  }
  if (auto* list = d.member("custom_templates")) {
    if (!list->is_array()) return Fail(Error("json: cannot unmarshal custom_templates"));
    // A list in the file replaces the base list instead of adding to it. An empty array therefore
    // clears it, while null or no member keeps it.
    s.CustomTemplates.clear();
    for (const auto& t : *list) {
      auto pt = PromptTemplateFromJSON(t);
      if (!pt) return Fail(pt.error());
      s.CustomTemplates.push_back(*pt);
    }
  }
  // Wrong types among the plain members come out only here; a bad schedule or template has
  // returned its own error before this.
  if (d.err) return Fail(*d.err);
  return s;
}

json::Value ToJSON(const ChatMessage& m) {
  json::Value v = json::Value::object();
  v["id"] = m.ID;
  v["role"] = m.Role;
  v["content"] = m.Content;
  if (!m.ToolCalls.empty()) {
    json::Value list = json::Value::array();
    for (const auto& t : m.ToolCalls) list.push_back(ToJSON(t));
    v["tool_calls"] = list;
  }
  if (!m.Engine.empty()) v["engine"] = m.Engine;
  if (!m.Status.empty()) v["status"] = m.Status;
  if (!m.Error.empty()) v["error"] = m.Error;
  // Present only when true; on reading, an absent member leaves the field at its initial value.
  if (m.AuthRequired) v["auth_required"] = true;
  v["created_at"] = m.CreatedAt;
  if (m.DurationMs != 0) v["duration_ms"] = m.DurationMs;
  return v;
}

json::Value ToJSON(const ChatSession& c) {
  json::Value v = json::Value::object();
  v["id"] = c.ID;
  v["title"] = c.Title;
  v["engine"] = c.Engine;
  if (!c.ExternalSessionID.empty()) v["external_session_id"] = c.ExternalSessionID;
  v["permission_mode"] = c.PermissionMode;
  if (!c.WorkspacePath.empty()) v["workspace_path"] = c.WorkspacePath;
  v["created_at"] = c.CreatedAt;
  v["updated_at"] = c.UpdatedAt;
  // Written even without messages, so a stored chat has the array in any case.
  json::Value list = json::Value::array();
  for (const auto& m : c.Messages) list.push_back(ToJSON(m));
  v["messages"] = list;
  return v;
}

// The short form for lists: a message count and the shortened last text stand in for the messages.
json::Value ToJSON(const ChatSummary& s) {
  json::Value v = json::Value::object();
  v["id"] = s.ID;
  v["title"] = s.Title;
  v["engine"] = s.Engine;
  v["permission_mode"] = s.PermissionMode;
  v["message_count"] = s.MessageCount;
  if (!s.LastMessage.empty()) v["last_message"] = s.LastMessage;
  v["created_at"] = s.CreatedAt;
  v["updated_at"] = s.UpdatedAt;
  return v;
}

json::Value ToJSON(const ReportRecord& r) {
  json::Value v = json::Value::object();
  v["id"] = r.ID;
  v["kind"] = r.Kind;
  v["period_key"] = r.PeriodKey;
  v["title"] = r.Title;
  v["role"] = r.Role;
  v["scope_label"] = r.ScopeLabel;
  v["includes_team_scope"] = r.IncludesTeamScope;
  v["engine"] = r.Engine;
  v["prompt"] = r.Prompt;
  v["content"] = r.Content;
  // FailRunningReports finds interrupted reports by the value "running" in this member.
  v["status"] = r.Status;
  if (!r.Error.empty()) v["error"] = r.Error;
  if (r.AuthRequired) v["auth_required"] = true;
  v["triggered_by"] = r.TriggeredBy;
  v["created_at"] = r.CreatedAt;
  if (r.DurationMs != 0) v["duration_ms"] = r.DurationMs;
  return v;
}

// A missing id is no error here and leaves the ID blank. The functions that walk the directory
// skip such chats, while GetChat passes them on.
Result<ChatSession> ChatSessionFromJSON(const json::Value& v) {
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal into ChatSession"));
  ChatSession c;
  Decoder d{v, {}};
  d.str("id", c.ID);
  d.str("title", c.Title);
  d.str("engine", c.Engine);
  d.str("external_session_id", c.ExternalSessionID);
  d.str("permission_mode", c.PermissionMode);
  d.str("workspace_path", c.WorkspacePath);
  d.str("created_at", c.CreatedAt);
  d.str("updated_at", c.UpdatedAt);
  if (auto* msgs = d.member("messages")) {
    if (!msgs->is_array()) return Fail(Error("json: cannot unmarshal messages"));
    for (const auto& m : *msgs) {
      auto cm = messageFromJSON(m);
      if (!cm) return Fail(cm.error());
      // Reached only for a well-formed message; a single bad one has already failed the whole
      // session.
      c.Messages.push_back(*cm);
    }
  }
  if (d.err) return Fail(*d.err);
  return c;
}

// As with chats, a blank ID is left to the caller: ListReports and FailRunningReports skip the
// record, GetReport returns it.
Result<ReportRecord> ReportRecordFromJSON(const json::Value& v) {
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal into ReportRecord"));
  ReportRecord r;
  Decoder d{v, {}};
  d.str("id", r.ID);
  d.str("kind", r.Kind);
  d.str("period_key", r.PeriodKey);
  d.str("title", r.Title);
  d.str("role", r.Role);
  d.str("scope_label", r.ScopeLabel);
  d.boolean("includes_team_scope", r.IncludesTeamScope);
  d.str("engine", r.Engine);
  d.str("prompt", r.Prompt);
  d.str("content", r.Content);
  d.str("status", r.Status);
  d.str("error", r.Error);
  d.boolean("auth_required", r.AuthRequired);
  d.str("triggered_by", r.TriggeredBy);
  d.str("created_at", r.CreatedAt);
  d.integer("duration_ms", r.DurationMs);
  if (d.err) return Fail(*d.err);
  return r;
}

// The underscore and the hex digits pass sanitizeID, so a prefix of letters, digits, "_" or "-"
// gives an ID that names its file unchanged.
std::string NewID(std::string_view prefix) { return std::string(prefix) + "_" + crypto::RandomHex(8); }

// Turns an id into the stem of a file name. A slash, a backslash or ".." refuses the whole id with
// an empty result, while other foreign characters are just dropped: "chat 1.2" gives "chat12".
// Different ids can thus meet in one file, and an id made only of dropped characters also comes
// out empty. Callers must check for empty before they build a path.
std::string sanitizeID(std::string_view id) {
  std::string_view t = str::TrimSpace(id);
  if (t.empty()) return "";
  if (str::Contains(t, "..") || str::Contains(t, "/") || str::Contains(t, "\\")) return "";
  std::string out;
  for (char c : t) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(c);
    }
  }
  return out;
}

// A blank directory falls back to the configured home, and the failure of that lookup is the only
// error returned.
Result<std::shared_ptr<Store>> Store::NewStore(const std::string& homeDir) {
  std::string home(str::TrimSpace(homeDir));
  if (home.empty()) {
    auto h = config::HomeDir();
    if (!h) return Fail(h.error());
    home = *h;
  }
  return std::shared_ptr<Store>(new Store(platform::CleanPath(home)));
}

std::string Store::configPath() const {
  return platform::JoinPath(platform::JoinPath(homeDir_, "assistant"), "config.json");
}
std::string Store::chatsDir() const { return platform::JoinPath(platform::JoinPath(homeDir_, "assistant"), "chats"); }
// Reports lie directly under the home, not under "assistant" like the settings and chats.
std::string Store::reportsDir() const { return platform::JoinPath(homeDir_, "reports"); }

// The caller must hold mu_. The settings returned are usable in every case; after an error they
// are the plain defaults, so a caller that means to save must look at the error first.
std::pair<AssistantSettings, std::optional<Error>> Store::loadLocked() {
  auto text = platform::ReadFile(configPath());
  if (!text) {
    // A missing file, like a blank one below, means nothing has been saved yet and is not an
    // error.
    if (text.error().Is(platform::ErrNotExist)) return {DefaultSettings(), std::nullopt};
    return {DefaultSettings(), text.error()};
  }
  if (str::TrimSpace(*text).empty()) return {DefaultSettings(), std::nullopt};
  auto v = json::Parse(*text);
  if (!v) return {DefaultSettings(), v.error()};
  auto s = SettingsFromJSON(*v, DefaultSettings());
  if (!s) return {DefaultSettings(), s.error()};
  normalizeSettings(*s);
  // 0 to 6 is kept and anything else becomes Friday, so a 7 in the file reads as 5. This happens
  // on loading only, as normalizeSettings leaves the weekday alone.
  if (s->WeeklyReport.Weekday < 0 || s->WeeklyReport.Weekday > 6) s->WeeklyReport.Weekday = 5;
  return {*s, std::nullopt};
}

std::pair<AssistantSettings, std::optional<Error>> Store::LoadSettings() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

// Load, change and save happen under one lock, so two updates through this store can't overwrite
// each other's fields. The callback runs with the lock held and must not call the store's public
// methods, which take the same lock.
std::pair<AssistantSettings, std::optional<Error>> Store::UpdateSettings(
    const std::function<void(AssistantSettings&)>& change) {
  std::lock_guard lock(mu_);
  auto [s, err] = loadLocked();
  // Stops before the callback and the save; otherwise a file that can't be read or parsed would be
  // replaced by defaults.
  if (err) return {s, err};
  if (change) change(s);
  normalizeSettings(s);
  // On a failed write the pair holds the changed settings next to the error, so the settings alone
  // don't show that they were stored.
  if (auto w = writeJSONAtomic(configPath(), ToJSON(s)); !w) return {s, w.error()};
  return {s, std::nullopt};
}

Result<std::vector<ChatSummary>> Store::ListChats() {
  std::lock_guard lock(mu_);
  std::vector<ChatSummary> out;
  auto entries = platform::ReadDir(chatsDir());
  if (!entries) {
    // The directory may not exist before the first chat is saved; that is an empty list, while
    // other failures are reported.
    if (entries.error().Is(platform::ErrNotExist)) return out;
    return Fail(entries.error());
  }
  for (const auto& name : jsonFiles(*entries)) {
    auto text = platform::ReadFile(platform::JoinPath(chatsDir(), name));
    // Files that can't be read, parsed or decoded, or that have no ID, are passed over one by one,
    // so a damaged chat doesn't hide the others.
    if (!text) continue;
    auto v = json::Parse(*text);
    if (!v) continue;
    auto c = ChatSessionFromJSON(*v);
    if (!c || c->ID.empty()) continue;
    ChatSummary s;
    s.ID = c->ID;
    s.Title = c->Title;
    s.Engine = c->Engine;
    s.PermissionMode = c->PermissionMode;
    s.CreatedAt = c->CreatedAt;
    s.UpdatedAt = c->UpdatedAt;
    s.MessageCount = int(c->Messages.size());
    if (!c->Messages.empty()) {
      const std::string& last = c->Messages.back().Content;
      // Counts characters, not bytes, so the cut never splits a UTF-8 sequence. A text of 80 stays
      // whole; one of 81 becomes its first 80 and "...".
      s.LastMessage = str::RuneCount(last) > 80 ? std::string(str::FirstRunes(last, 80)) + "..." : last;
    }
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const ChatSummary& a, const ChatSummary& b) {
    // Newest first. The times are compared as text, which matches their real order only while all
    // are written in the same format and zone.
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.CreatedAt > b.CreatedAt;
  });
  return out;
}

// The caller must hold mu_. An unusable id gives the same error as a missing file, so callers have
// one "not found" case to handle.
Result<ChatSession> Store::getChatLocked(const std::string& id) {
  std::string clean = sanitizeID(id);
  if (clean.empty()) return Fail(Error(platform::ErrNotExist));
  auto text = platform::ReadFile(platform::JoinPath(chatsDir(), clean + ".json"));
  if (!text) return Fail(text.error());
  auto v = json::Parse(*text);
  if (!v) return Fail(v.error());
  // The ID in the result comes from the file's content, not from the argument.
  return ChatSessionFromJSON(*v);
}

Result<ChatSession> Store::GetChat(const std::string& id) {
  std::lock_guard lock(mu_);
  return getChatLocked(id);
}

// The caller must hold mu_. The cleaned ID goes into a copy, so the file name and the id inside
// agree while the caller's chat keeps its own.
Status Store::saveChatLocked(const ChatSession& chat) {
  std::string clean = sanitizeID(chat.ID);
  if (clean.empty()) return Fail(Error("invalid chat id"));
  ChatSession c = chat;
  c.ID = clean;
  return writeJSONAtomic(platform::JoinPath(chatsDir(), clean + ".json"), ToJSON(c));
}

// Replaces the whole file. To change a chat that is already stored, UpdateChat avoids losing what
// another thread saved in between.
Status Store::SaveChat(const ChatSession& chat) {
  std::lock_guard lock(mu_);
  return saveChatLocked(chat);
}

// Reads, changes and saves under one lock, so the callback must not call the store's public
// methods. It should also leave the ID alone: the file name follows from it, so a new ID would
// write a second file and leave the old one.
Result<ChatSession> Store::UpdateChat(const std::string& id, const std::function<void(ChatSession&)>& change) {
  std::lock_guard lock(mu_);
  auto c = getChatLocked(id);
  if (!c) return Fail(c.error());
  if (change) change(*c);
  if (auto w = saveChatLocked(*c); !w) return Fail(w.error());
  return *c;
}

// An id that can't name a file is reported as not existing, as in GetChat.
Status Store::DeleteChat(const std::string& id) {
  std::lock_guard lock(mu_);
  std::string clean = sanitizeID(id);
  if (clean.empty()) return Fail(Error(platform::ErrNotExist));
  return platform::RemoveFile(platform::JoinPath(chatsDir(), clean + ".json"));
}

Result<std::vector<ReportRecord>> Store::ListReports(const std::string& kind, int limit) {
  std::lock_guard lock(mu_);
  std::vector<ReportRecord> out;
  auto entries = platform::ReadDir(reportsDir());
  if (!entries) {
    if (entries.error().Is(platform::ErrNotExist)) return out;
    return Fail(entries.error());
  }
  std::string filter = str::ToLower(str::TrimSpace(kind));
  // A blank kind and "all" both mean no filter; " Weekly " has become "weekly" by now.
  if (filter == "all") filter.clear();
  for (const auto& name : jsonFiles(*entries)) {
    auto text = platform::ReadFile(platform::JoinPath(reportsDir(), name));
    // Damaged files are skipped as in ListChats, so the list may be shorter than the directory.
    if (!text) continue;
    auto v = json::Parse(*text);
    if (!v) continue;
    auto r = ReportRecordFromJSON(*v);
    if (!r || r->ID.empty()) continue;
    if (!filter.empty() && !str::EqualFold(r->Kind, filter)) continue;
    out.push_back(std::move(*r));
  }
  std::sort(out.begin(), out.end(), [](const ReportRecord& a, const ReportRecord& b) {
    // Newest first by the text of the time; the ID decides between equal times, so the order
    // doesn't depend on how the directory is read.
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.ID > b.ID;
  });
  // Cuts only after sorting, so a limit of 10 keeps the 10 newest of 25. Zero or a negative limit
  // returns them all.
  if (limit > 0 && size_t(limit) < out.size()) out.resize(size_t(limit));
  return out;
}

// Unlike the list, this returns the read or parse error of a damaged file to the caller.
Result<ReportRecord> Store::GetReport(const std::string& id) {
  std::lock_guard lock(mu_);
  std::string clean = sanitizeID(id);
  if (clean.empty()) return Fail(Error(platform::ErrNotExist));
  auto text = platform::ReadFile(platform::JoinPath(reportsDir(), clean + ".json"));
  if (!text) return Fail(text.error());
  auto v = json::Parse(*text);
  if (!v) return Fail(v.error());
  return ReportRecordFromJSON(*v);
}

// Creates the file or replaces it, so it also brings back a report deleted earlier;
// UpdateReportIfExists does not.
Status Store::SaveReport(const ReportRecord& report) {
  std::lock_guard lock(mu_);
  std::string clean = sanitizeID(report.ID);
  if (clean.empty()) return Fail(Error("invalid report id"));
  ReportRecord r = report;
  r.ID = clean;
  return writeJSONAtomic(platform::JoinPath(reportsDir(), clean + ".json"), ToJSON(r));
}

Status Store::DeleteReport(const std::string& id) {
  std::lock_guard lock(mu_);
  std::string clean = sanitizeID(id);
  if (clean.empty()) return Fail(Error(platform::ErrNotExist));
  return platform::RemoveFile(platform::JoinPath(reportsDir(), clean + ".json"));
}

// For a report that may have been deleted in the meantime: it is then not created again, and the
// caller gets ErrNotExist. The check and the write share one lock, so DeleteReport on this store
// can't come between them.
Status Store::UpdateReportIfExists(const ReportRecord& report) {
  std::lock_guard lock(mu_);
  std::string clean = sanitizeID(report.ID);
  if (clean.empty()) return Fail(Error(platform::ErrNotExist));
  const std::string path = platform::JoinPath(reportsDir(), clean + ".json");
  if (!platform::Exists(path)) return Fail(Error(platform::ErrNotExist));
  ReportRecord r = report;
  r.ID = clean;
  return writeJSONAtomic(path, ToJSON(r));
}

// Turns every report marked "running" into an error with the given message. The status is all it
// goes by, so a report really in progress would be marked too; call it while none is being made.
int Store::FailRunningReports(const std::string& message) {
  std::lock_guard lock(mu_);
  auto entries = platform::ReadDir(reportsDir());
  // A missing directory and one that can't be read both count as nothing changed.
  if (!entries) return 0;
  int changed = 0;
  for (const auto& name : jsonFiles(*entries)) {
    // The path comes from the file name, not from the ID inside, so the record is rewritten in
    // place even if the two differ.
    const std::string path = platform::JoinPath(reportsDir(), name);
    auto text = platform::ReadFile(path);
    if (!text) continue;
    auto v = json::Parse(*text);
    if (!v) continue;
    auto r = ReportRecordFromJSON(*v);
    if (!r || r->ID.empty() || r->Status != "running") continue;
    r->Status = "error";
    r->Error = message;
    // A record that could not be saved is not counted, and the loop goes on with the next one.
    if (writeJSONAtomic(path, ToJSON(*r))) ++changed;
  }
  return changed;
}

// The counterpart for chats: replies still marked as streaming become errors. It returns the
// number of messages, not of chats.
int Store::FailStreamingMessages(const std::string& message) {
  std::lock_guard lock(mu_);
  auto entries = platform::ReadDir(chatsDir());
  if (!entries) return 0;
  int changed = 0;
  for (const auto& name : jsonFiles(*entries)) {
    // Drops the five characters of ".json", which jsonFiles guarantees: "chat_1.json" gives
    // "chat_1". The locked variant is needed because mu_ is already held here.
    auto c = getChatLocked(name.substr(0, name.size() - 5));
    if (!c || c->ID.empty()) continue;
    int here = 0;
    for (auto& m : c->Messages) {
      if (m.Role == "assistant" && m.Status == "streaming") {
        m.Status = "error";
        m.Error = message;
        ++here;
      }
    }
    // A chat is written once for all its changed messages, and not at all when none changed. If
    // the save fails, none of them count.
    if (here > 0 && saveChatLocked(*c)) changed += here;
  }
  return changed;
}

}  // namespace tl::assistant
