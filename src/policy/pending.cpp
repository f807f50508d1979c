// Held sessions: staging, the "asked" mark, listing and reading. Resolution is in
// pending_resolve.cpp.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "policy/pending.h"
#include "policy/pending_internal.h"
#include "policy/policy.h"
#include "policy/policy_internal.h"

namespace tl::policy {

namespace {

constexpr std::string_view kEventUIDPrefix = R"({"event_uid":)";
constexpr auto kAskAgainAfter = std::chrono::seconds(2);

Status ReadStringMember(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = json::Find(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(Errorf("json: cannot unmarshal into PendingSession.{} of type string", key));
  out = v->get<std::string>();
  return {};
}

// A raw_meta member that is a text holding more than white space, trimmed; empty otherwise.
std::string MetaText(const json::Value& raw, std::string_view key) {
  if (!raw.is_object()) return {};
  const json::Value* v = json::Find(raw, key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(str::TrimSpace(v->get_ref<const std::string&>()));
}

// A raw_meta member as its plain text form: a text as it is, other values as JSON; empty when
// absent.
std::string MetaDefaultText(const json::Value& raw, std::string_view key) {
  if (!raw.is_object()) return {};
  const json::Value* v = json::Find(raw, key);
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  return json::Marshal(*v);
}

std::string AdhocSessionID(const model::Event& ev) {
  std::string seed(str::TrimSpace(ev.Project_.WorkspacePath));
  seed += "|";
  seed += MetaDefaultText(ev.RawMeta, "transcript_path");
  return "adhoc-" + crypto::Sha256Hex(seed).substr(0, 12);
}

bool IsSubagentEvent(const model::Event& ev) {
  for (std::string_view key : {"subagent_session_id", "parent_conversation_id", "parent_thread_id"}) {
    if (!MetaText(ev.RawMeta, key).empty()) return true;
  }
  return false;
}

bool ShouldAsk(const model::Event& ev, const PendingSession& meta, Time now) {
  if (IsSubagentEvent(ev)) return false;
  std::string_view prompted = str::TrimSpace(meta.PromptedAt);
  if (ev.HookEvent_ != model::HookPromptSubmit) return prompted.empty();
  if (prompted.empty()) return true;
  auto at = ParseRFC3339(prompted);
  if (!at) return true;
  auto since = now - *at;
  return since < std::chrono::nanoseconds::zero() || since >= kAskAgainAfter;
}

// What staging needs of the held lines: how many are readable events and whether one already
// carries the event id. Our own lines start with the event id, so the id is compared on the
// raw text; only a line that claims the id, or one of a foreign shape, is decoded in full.
struct HeldScan {
  int count = 0;
  bool has_uid = false;
};

HeldScan ScanHeldLines(std::string_view data, const std::string& uid) {
  std::string needle;
  if (!uid.empty()) {
    needle.assign(kEventUIDPrefix);
    json::AppendQuoted(needle, uid);
  }
  HeldScan scan;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = str::TrimSpace(data.substr(0, nl));
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    if (line.empty()) continue;
    bool ours = line.starts_with(kEventUIDPrefix) && line.ends_with('}');
    bool claims_uid = !needle.empty() && line.starts_with(needle) && line.size() > needle.size() &&
                      (line[needle.size()] == ',' || line[needle.size()] == '}');
    if (claims_uid || !ours) {
      auto ev = model::ParseEvent(line);
      if (!ev) continue;
      if (!uid.empty() && ev->EventUID == uid) scan.has_uid = true;
    }
    ++scan.count;
  }
  return scan;
}

void UpdateMeta(PendingSession& meta, const model::Event& ev, const std::string& key, const std::string& stamp) {
  if (meta.CreatedAt.empty()) meta.CreatedAt = stamp;
  meta.SessionKey = key;
  meta.AgentType = ev.AgentType_;
  meta.SessionID = ev.SessionID;
  meta.UpdatedAt = stamp;

  std::string_view prompt = str::TrimSpace(ev.Prompt);
  if (!prompt.empty()) {
    meta.LatestPrompt = model::TruncateRunes(str::CollapseSpace(prompt), 280);
    if (meta.FirstPrompt.empty()) meta.FirstPrompt = model::TruncateRunes(prompt, 240);
  }
  if (meta.Title.empty() || meta.Title == meta.SessionID) meta.Title = detail::derivePendingTitle(ev);

  if (!str::TrimSpace(ev.Project_.Key).empty() && (meta.ProjectKey.empty() || meta.ProjectKey == "general")) {
    meta.ProjectKey = ev.Project_.Key;
  }
  if (!str::TrimSpace(ev.Project_.Name).empty() && (meta.ProjectName.empty() || meta.ProjectName == "general")) {
    meta.ProjectName = ev.Project_.Name;
  }
  if (!str::TrimSpace(ev.Project_.WorkspacePath).empty() && meta.WorkspacePath.empty()) {
    meta.WorkspacePath = ev.Project_.WorkspacePath;
  }
  if (!str::TrimSpace(ev.Model).empty()) meta.Model = ev.Model;
}

// Replaces meta.json of an existing session folder. It never creates the folder: one that is
// gone was claimed by a resolution, and bringing it back would show a held session without
// its events.
Status WriteMeta(const std::string& dir, const PendingSession& meta) {
  std::string data = json::MarshalIndent(ToJSON(meta));
  data.push_back('\n');
  return platform::WriteFileAtomic(platform::JoinPath(dir, detail::kMetaFile), data, {.make_folder = false});
}

// One staging into `dir`, under the session lock.
Result<StageResult> StageLocked(const std::string& dir, const model::Event& ev, const std::string& key,
                                const std::string& stamp, Time now) {
  if (auto st = platform::MkdirAll(dir); !st) return Fail(st.error());
  const std::string events_path = platform::JoinPath(dir, detail::kEventsFile);

  PendingSession meta;
  if (auto m = detail::readPendingMeta(dir)) {
    meta = std::move(*m);
  } else {
    meta.CreatedAt = stamp;
  }

  std::string held;
  if (auto data = platform::ReadFile(events_path)) {
    held = std::move(*data);
  } else if (!data.error().Is(platform::ErrNotExist)) {
    return Fail(data.error());
  }
  HeldScan scan = ScanHeldLines(held, ev.EventUID);
  if (!ev.EventUID.empty() && scan.has_uid) {
    meta.EventCount = scan.count;
  } else {
    std::string line;
    // A writer killed mid-line left a partial last line: ours starts on a line of its own, or
    // both would be lost to the reader.
    if (!held.empty() && held.back() != '\n') line.push_back('\n');
    line += model::MarshalEvent(ev);
    line.push_back('\n');
    if (auto st = platform::AppendFile(events_path, line); !st) return Fail(st.error());
    meta.EventCount = scan.count + 1;
  }

  UpdateMeta(meta, ev, key, stamp);
  if (auto st = WriteMeta(dir, meta); !st) return Fail(st.error());
  StageResult out;
  out.ask = ShouldAsk(ev, meta, now);
  out.session = std::move(meta);
  return out;
}

}  // namespace

namespace detail {

std::string pendingSessionDir(const std::string& pending_dir, std::string_view session_key) {
  return platform::JoinPath(pending_dir, crypto::Sha256Hex(str::TrimSpace(session_key)));
}

Result<PendingSession> readPendingMeta(const std::string& dir) {
  auto data = platform::ReadFile(platform::JoinPath(dir, kMetaFile));
  if (!data) return Fail(data.error());
  auto parsed = json::Parse(*data);
  if (!parsed) return Fail(parsed.error());
  return PendingSessionFromJSON(*parsed);
}

Result<HeldEvents> readPendingEvents(const std::string& dir, size_t offset) {
  HeldEvents out;
  auto data = platform::ReadFile(platform::JoinPath(dir, kEventsFile));
  if (!data) {
    if (data.error().Is(platform::ErrNotExist)) return out;
    return Fail(data.error());
  }
  out.end = data->size();
  std::string_view rest = offset < data->size() ? std::string_view(*data).substr(offset) : std::string_view();
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = str::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (auto ev = model::ParseEvent(line)) out.events.push_back(std::move(*ev));
  }
  return out;
}

std::string derivePendingTitle(const model::Event& ev) {
  if (std::string t = MetaText(ev.RawMeta, "conversation_title"); !t.empty()) return model::TruncateRunes(t, 120);
  if (std::string p = str::CollapseSpace(str::TrimSpace(ev.Prompt)); !p.empty()) return model::TruncateRunes(p, 120);
  if (std::string_view w = str::TrimSpace(ev.WorkSummary); !w.empty()) return model::TruncateRunes(w, 120);
  return std::string(str::TrimSpace(ev.SessionID));
}

}  // namespace detail

json::Value ToJSON(const PendingSession& s) {
  json::Value v = json::Value::object();
  v["session_key"] = s.SessionKey;
  v["agent_type"] = s.AgentType;
  v["session_id"] = s.SessionID;
  v["title"] = s.Title;
  if (!s.FirstPrompt.empty()) v["first_prompt"] = s.FirstPrompt;
  if (!s.LatestPrompt.empty()) v["latest_prompt"] = s.LatestPrompt;
  if (!s.ProjectKey.empty()) v["project_key"] = s.ProjectKey;
  if (!s.ProjectName.empty()) v["project_name"] = s.ProjectName;
  if (!s.WorkspacePath.empty()) v["workspace_path"] = s.WorkspacePath;
  if (!s.Model.empty()) v["model"] = s.Model;
  v["event_count"] = s.EventCount;
  v["created_at"] = s.CreatedAt;
  v["updated_at"] = s.UpdatedAt;
  if (!s.PromptedAt.empty()) v["prompted_at"] = s.PromptedAt;
  return v;
}

Result<PendingSession> PendingSessionFromJSON(const json::Value& v) {
  PendingSession s;
  if (v.is_null()) return s;
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal into PendingSession"));
  struct Member {
    std::string_view key;
    std::string PendingSession::*field;
  };
  static constexpr Member kTexts[] = {
      {"session_key", &PendingSession::SessionKey},   {"agent_type", &PendingSession::AgentType},
      {"session_id", &PendingSession::SessionID},     {"title", &PendingSession::Title},
      {"first_prompt", &PendingSession::FirstPrompt}, {"latest_prompt", &PendingSession::LatestPrompt},
      {"project_key", &PendingSession::ProjectKey},   {"project_name", &PendingSession::ProjectName},
      {"workspace_path", &PendingSession::WorkspacePath}, {"model", &PendingSession::Model},
      {"created_at", &PendingSession::CreatedAt},     {"updated_at", &PendingSession::UpdatedAt},
      {"prompted_at", &PendingSession::PromptedAt},
  };
  for (const auto& m : kTexts) {
    if (auto st = ReadStringMember(v, m.key, s.*m.field); !st) return Fail(st.error());
  }
  if (const json::Value* n = json::Find(v, "event_count"); n != nullptr) {
    if (n->is_number_integer() || n->is_number_unsigned()) {
      s.EventCount = int(n->get<int64_t>());
    } else {
      return Fail(Error("json: cannot unmarshal into PendingSession.event_count of type int"));
    }
  }
  return s;
}

Result<StageResult> StagePendingEvent(const std::string& home, Time now, const model::Event& in) {
  model::Event ev = in;
  if (str::TrimSpace(ev.SessionID).empty()) ev.SessionID = AdhocSessionID(ev);
  const std::string key = SessionKey(ev.AgentType_, ev.SessionID);
  if (now == Time{}) now = Now();
  const std::string stamp = FormatRFC3339(now);

  auto pending = PendingDir(home);
  if (!pending) return Fail(pending.error());
  const std::string dir = detail::pendingSessionDir(*pending, key);
  for (int attempt = 1;; ++attempt) {
    auto lock = detail::lockSession(dir);
    if (!lock) return Fail(lock.error());
    detail::recoverAbandonedClaims(dir, Now());
    auto r = StageLocked(dir, ev, key, stamp, now);
    // Stalled past the lock's stale age, this staging may have written into a folder a
    // resolution claimed meanwhile: stage once more (the event id keeps it from being held
    // twice).
    if (lock->StillHeld() || attempt == 2) return r;
  }
}

Status MarkPendingPrompted(const std::string& home, const std::string& session_key, Time now) {
  std::string_view key = str::TrimSpace(session_key);
  if (key.empty()) return Fail(ErrSessionKeyRequired);
  auto pending = PendingDir(home);
  if (!pending) return Fail(pending.error());
  const std::string dir = detail::pendingSessionDir(*pending, key);
  auto lock = detail::lockSession(dir);
  if (!lock) return Fail(lock.error());
  auto meta = detail::readPendingMeta(dir);
  if (!meta) return Fail(meta.error());
  if (now == Time{}) now = Now();
  meta->PromptedAt = FormatRFC3339(now);
  auto st = WriteMeta(dir, *meta);
  // Resolved in the meantime: nothing is held any more to mark.
  if (!st && st.error().Is(platform::ErrNotExist) && !platform::IsDir(dir)) return {};
  return st;
}

Result<std::vector<PendingSession>> ListPendingSessions(const std::string& home) {
  std::vector<PendingSession> out;
  auto pending = PendingDir(home);
  if (!pending) return Fail(pending.error());
  detail::recoverAllAbandonedClaims(*pending, Now());
  auto entries = platform::ReadDir(*pending);
  if (!entries) {
    if (entries.error().Is(platform::ErrNotExist)) return out;
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    // Hidden folders are sessions a resolution has claimed: they are on their way out.
    if (!e.is_dir || e.name.starts_with('.')) continue;
    if (auto meta = detail::readPendingMeta(platform::JoinPath(*pending, e.name))) out.push_back(std::move(*meta));
  }
  std::sort(out.begin(), out.end(), [](const PendingSession& a, const PendingSession& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.SessionKey < b.SessionKey;
  });
  return out;
}

Result<PendingDetail> GetPendingSession(const std::string& home, const std::string& session_key) {
  std::string key(str::TrimSpace(session_key));
  if (key.empty()) return Fail(ErrSessionKeyRequired);
  auto pending = PendingDir(home);
  if (!pending) return Fail(pending.error());
  const std::string dir = detail::pendingSessionDir(*pending, key);
  auto meta = detail::readPendingMeta(dir);
  if (!meta) return Fail(Wrap(meta.error(), "pending session {}", key));
  auto held = detail::readPendingEvents(dir);
  if (!held) return Fail(held.error());
  return PendingDetail{std::move(*meta), std::move(held->events)};
}

}  // namespace tl::policy
