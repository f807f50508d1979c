// Uploaded sessions and the organisation overview. A v0.1.0 server lacks the session routes:
// its list and detail are rebuilt from the routes it has (my-sessions and the project
// timeline), and its deletions fail with the upgrade hint.
#include <cmath>
#include <ctime>

#include "base/strings.h"
#include "remote/remote.h"

namespace tl::remote {
namespace {

void addSessionWindow(Query& q, const SessionQuery& in) {
  addQueryInt(q, "days", in.Days);
  addQueryText(q, "start_date", in.StartDate);
  addQueryText(q, "end_date", in.EndDate);
  if (in.TzOffset) {
    // Both spellings, zero included: servers read one or the other.
    q["tz_offset"].push_back(std::to_string(*in.TzOffset));
    q["tz_offset_min"].push_back(std::to_string(*in.TzOffset));
  }
  addQueryFlag(q, "mine_only", in.MineOnly, "1");
}

template <typename T>
Result<T> decodeInto(const json::Value& reply) {
  if (reply.is_null()) return T{};
  return FromJSON<T>(reply);
}

// A local date "2006-01-02" at local midnight; nullopt when it is no valid date.
std::optional<Time> parseLocalDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return FromUnix(static_cast<int64_t>(t));
}

std::string formatDate(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

int64_t wholeDays(std::chrono::nanoseconds d) {
  double hours = std::chrono::duration<double, std::ratio<3600>>(d).count();
  return static_cast<int64_t>(std::trunc(hours / 24));
}

// What the timeline of an old server's project answers.
struct projectTimeline {
  struct Project {
    std::string WorkspacePath, GitRepo, GitBranch;
    int64_t TotalEvents = 0;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("workspace_path", s.WorkspacePath);
      v("git_repo", s.GitRepo);
      v("git_branch", s.GitBranch);
      v("total_events", s.TotalEvents);
    }
  };
  Project ProjectInfo;
  std::vector<RemoteFileTouch> FilesTouched;
  std::vector<RemoteEvent> Events;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("project", s.ProjectInfo);
    v("files_touched", s.FilesTouched);
    v("events", s.Events);
  }
};

Result<ListSessionsResponse> mySessions(const Client& c, const Context& ctx, int64_t days, std::string_view q,
                                        int64_t limit) {
  Query query;
  query["days"].push_back(std::to_string(days));
  addQueryText(query, "q", q);
  query["limit"].push_back(std::to_string(limit));
  json::Value reply;
  if (Status st = c.doJSON(ctx, "GET", "/api/v1/shares/my-sessions", query, nullptr, &reply); !st) {
    return Fail(st.error());
  }
  return decodeInto<ListSessionsResponse>(reply);
}

}  // namespace

int64_t deriveFallbackDays(int64_t days, std::string_view startDate, std::string_view endDate, Time now) {
  if (days > 0) return std::min<int64_t>(days, 365);
  auto start = parseLocalDate(str::TrimSpace(startDate));
  if (!start) return 30;
  int64_t out = wholeDays(now - *start) + 2;
  if (auto end = parseLocalDate(str::TrimSpace(endDate))) out = std::max(out, wholeDays(*end - *start) + 1);
  if (out <= 0) out = 1;
  return std::min<int64_t>(out, 365);
}

bool matchesSessionDateWindow(std::string_view startDate, std::string_view endDate, std::optional<int64_t> tzOffset,
                              const RemoteSession& s) {
  std::string_view start = str::TrimSpace(startDate), end = str::TrimSpace(endDate);
  if (start.empty() && end.empty()) return true;
  std::string_view when = str::TrimSpace(s.LastActivityAt);
  if (when.empty()) when = str::TrimSpace(s.FirstActivityAt);
  if (when.empty()) return false;
  std::string date;
  if (auto t = ParseRFC3339(when)) {
    std::tm tm{};
    if (tzOffset) {
      // The browser's offset is UTC minus local time: the local clock is UTC minus it.
      std::time_t local = static_cast<std::time_t>(Unix(*t) - *tzOffset * 60);
#ifdef _WIN32
      gmtime_s(&tm, &local);
#else
      gmtime_r(&local, &tm);
#endif
    } else {
      std::time_t secs = static_cast<std::time_t>(Unix(*t));
#ifdef _WIN32
      localtime_s(&tm, &secs);
#else
      localtime_r(&secs, &tm);
#endif
    }
    date = formatDate(tm);
  } else {
    if (when.size() < 10) return false;
    date = std::string(when.substr(0, 10));
  }
  if (!start.empty() && date < start) return false;
  if (!end.empty() && date > end) return false;
  return true;
}

bool matchesSessionAgent(const RemoteSession& s, std::string_view agent) {
  if (str::EqualFold(s.AgentType, agent)) return true;
  for (const auto& a : s.AgentsUsed) {
    if (str::EqualFold(a, agent)) return true;
  }
  return false;
}

Result<json::Value> Client::GetDashboardOverview(const Context& ctx, const SessionQuery& in) const {
  Query q;
  addSessionWindow(q, in);
  json::Value reply;
  if (Status st = doJSON(ctx, "GET", "/api/v1/dashboard/overview", q, nullptr, &reply); !st) return Fail(st.error());
  if (reply.is_null()) return json::Value::object();
  return reply;
}

Result<ListSessionsResponse> Client::ListSessions(const Context& ctx, const SessionQuery& in) const {
  Query q;
  addSessionWindow(q, in);
  addQueryText(q, "agent", in.Agent);
  addQueryText(q, "project", in.Project);
  addQueryText(q, "q", in.Q);
  addQueryInt(q, "limit", in.Limit);
  addQueryText(q, "employee_id", in.EmployeeID);
  json::Value reply;
  Status st = doJSON(ctx, "GET", "/api/v1/sessions", q, nullptr, &reply);
  if (st) return decodeInto<ListSessionsResponse>(reply);
  if (!isUnknownRoute404(st.error())) return Fail(st.error());

  // An old server: its own sessions, filtered here as the current server would.
  const int64_t days = deriveFallbackDays(in.Days, in.StartDate, in.EndDate, Now());
  auto mine = mySessions(*this, ctx, days, in.Q, 200);
  if (!mine) return Fail(mine.error());
  const std::string start(str::TrimSpace(in.StartDate)), end(str::TrimSpace(in.EndDate));
  const std::string agent(str::TrimSpace(in.Agent)), employee(str::TrimSpace(in.EmployeeID));
  const std::string ownID(str::TrimSpace(cfg.Employee_.ID));
  const std::string project = str::ToLower(str::TrimSpace(in.Project));

  std::vector<RemoteSession> kept;
  for (auto& s : mine->Sessions) {
    if (!matchesSessionDateWindow(start, end, in.TzOffset, s)) continue;
    if (!agent.empty() && !matchesSessionAgent(s, agent)) continue;
    if (!project.empty() && !str::Contains(str::ToLower(s.ProjectKey), project) &&
        !str::Contains(str::ToLower(s.ProjectName), project)) {
      continue;
    }
    if (in.MineOnly && !ownID.empty() && str::TrimSpace(s.EmployeeID) != ownID) continue;
    if (!employee.empty() && !str::EqualFold(str::TrimSpace(s.EmployeeID), employee)) continue;
    kept.push_back(std::move(s));
  }
  ListSessionsResponse out;
  out.Days = mine->Days > 0 ? mine->Days : days;
  out.StartDate = start;
  out.EndDate = end;
  out.Total = static_cast<int64_t>(kept.size());
  if (in.Limit > 0 && static_cast<size_t>(in.Limit) < kept.size()) kept.resize(static_cast<size_t>(in.Limit));
  out.Sessions = std::move(kept);
  return out;
}

Result<SessionDetailResponse> Client::GetSessionDetail(const Context& ctx, std::string_view sessionID,
                                                       int64_t limit) const {
  const std::string id(str::TrimSpace(sessionID));
  if (id.empty()) return Fail(Error("session_id is required"));
  Query q;
  addQueryInt(q, "limit", limit);
  json::Value reply;
  Status st = doJSON(ctx, "GET", "/api/v1/sessions/" + pathSegment(id), q, nullptr, &reply);
  if (st) return decodeInto<SessionDetailResponse>(reply);
  if (!isUnknownRoute404(st.error())) return Fail(st.error());

  auto mine = mySessions(*this, ctx, 365, id, 50);
  if (!mine) return Fail(mine.error());
  const RemoteSession* found = nullptr;
  for (const auto& s : mine->Sessions) {
    if (s.SessionID == id) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) return Fail(APIError{404, fmt::format("session not found: {}", id)}.ToError());

  std::string key(str::TrimSpace(found->ProjectKey));
  if (key.empty()) key = "general";
  Query tq;
  tq["session_id"].push_back(id);
  tq["days"].push_back("365");
  addQueryInt(tq, "limit", limit);
  json::Value timelineReply;
  if (Status ts = doJSON(ctx, "GET", "/api/v1/projects/" + pathSegment(key) + "/timeline", tq, nullptr,
                         &timelineReply);
      !ts) {
    return Fail(ts.error());
  }
  auto timeline = decodeInto<projectTimeline>(timelineReply);
  if (!timeline) return Fail(timeline.error());

  SessionDetailResponse out;
  out.Session = *found;
  if (out.Session.WorkspacePath.empty()) out.Session.WorkspacePath = timeline->ProjectInfo.WorkspacePath;
  if (out.Session.GitRepo.empty()) out.Session.GitRepo = timeline->ProjectInfo.GitRepo;
  if (out.Session.GitBranch.empty()) out.Session.GitBranch = timeline->ProjectInfo.GitBranch;
  out.Events = std::move(timeline->Events);
  out.FilesTouched = std::move(timeline->FilesTouched);
  out.TotalEvents = timeline->ProjectInfo.TotalEvents;
  if (out.TotalEvents == 0) out.TotalEvents = static_cast<int64_t>(out.Events.size());
  if (out.Session.TotalEvents == 0) out.Session.TotalEvents = out.TotalEvents;
  return out;
}

Result<DeleteSessionResponse> Client::DeleteSession(const Context& ctx, std::string_view sessionID) const {
  const std::string id(str::TrimSpace(sessionID));
  if (id.empty()) return Fail(Error("session_id is required"));
  json::Value reply;
  Status st = doJSON(ctx, "DELETE", "/api/v1/sessions/" + pathSegment(id), {}, nullptr, &reply);
  if (!st) return Fail(isUnknownRoute404(st.error()) ? errUpgradeServerV010() : st.error());
  return decodeInto<DeleteSessionResponse>(reply);
}

Result<BatchDeleteSessionsResponse> Client::BatchDeleteSessions(const Context& ctx,
                                                                const std::vector<std::string>& sessionIDs) const {
  json::Value ids = json::Value::array();
  for (const auto& raw : sessionIDs) {
    std::string_view id = str::TrimSpace(raw);
    if (!id.empty()) ids.push_back(std::string(id));
  }
  if (ids.empty()) return Fail(Error("session_ids must not be empty"));
  json::Value body = json::Value::object();
  body["session_ids"] = std::move(ids);
  json::Value reply;
  Status st = doJSON(ctx, "POST", "/api/v1/sessions/batch-delete", {}, &body, &reply);
  if (!st) return Fail(isUnknownRoute404(st.error()) ? errUpgradeServerV010() : st.error());
  return decodeInto<BatchDeleteSessionsResponse>(reply);
}

}  // namespace tl::remote
