// Inside the sync package: what every per-file consumer shares. Not for other packages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "model/event.h"
#include "parser/parser.h"
#include "sync/sync.h"

namespace tl::sync {

// The figures of a back-filled turn, its lists and texts taken over: the values of the event
// buildBackfillEventWithProject would build that a fold reads, without the event. `project` is
// the turn's (never null).
turnFigures backfillTurnFigures(backfillTurn&& turn, std::shared_ptr<const model::Project> project);

// The turns a consumer has closed: numbering, the cut-off, the earliest emitted time, the
// skipped flag and what it keeps of each emitted turn, which follows its sink: whole events, or
// the figures alone. The finish steps' edits reach both through the same calls.
//
// Every turn with content takes the next number in file order, inside the window or not, so a
// turn keeps its "sync-turn-<n>" (and with it its "sync_" id) whatever window a scan uses.
class turnLedger {
 public:
  explicit turnLedger(Time cutoff, turnSink sink = turnSink::Events) : cutoff_(cutoff), sink_(sink) {}

  // The number under which a closed turn is emitted, or 0 when it is not: no content, or a
  // time before the cut-off (then the skipped flag is set).
  int Admit(bool hasContent, Time t) {
    if (!hasContent) return 0;
    ++number_;
    if (t < cutoff_) {
      skipped_ = true;
      return 0;
    }
    if (minTime_ == Time{} || minTime_ > t) minTime_ = t;
    return number_;
  }
  // The emitted turn, with its project (none: detected from its working folder).
  void Add(backfillTurn&& turn, const config::Config& cfg, const std::optional<model::Project>& project) {
    if (sink_ == turnSink::Figures) {
      auto shared = project ? SharedProject(*project) : SharedProject(parser::ProjectOfFolder(turn.CWD));
      figures_.push_back(backfillTurnFigures(std::move(turn), std::move(shared)));
    } else {
      events_.push_back(buildBackfillEventWithProject(std::move(turn), cfg, project));
    }
  }
  size_t Count() const { return sink_ == turnSink::Figures ? figures_.size() : events_.size(); }

  // The finish steps' edits of every emitted turn.
  void SetProject(const model::Project& p) {
    for (auto& ev : events_) ev.Project_ = p;
    if (figures_.empty()) return;
    auto shared = std::make_shared<const model::Project>(p);
    for (auto& f : figures_) f.Project_ = shared;
  }
  // A raw_meta member; the figures keep those a fold reads.
  void SetMeta(std::string_view key, const std::string& value) {
    for (auto& ev : events_) ev.RawMeta[std::string(key)] = value;
    std::string turnFigures::*member = key == "conversation_title"       ? &turnFigures::ConversationTitle
                                       : key == "parent_conversation_id" ? &turnFigures::ParentConversationID
                                       : key == "parent_thread_id"       ? &turnFigures::ParentThreadID
                                                                         : nullptr;
    if (!member) return;
    for (auto& f : figures_) f.*member = value;
  }
  // The model of the turns that name none.
  void FillModel(const std::string& name) {
    for (auto& ev : events_) {
      if (ev.Model.empty()) ev.Model = name;
    }
    for (auto& f : figures_) {
      if (f.Model.empty()) f.Model = name;
    }
  }
  // The project name of the turns whose project is the general one.
  void NameGeneralProject(const std::string& name) {
    for (auto& ev : events_) {
      if (ev.Project_.Key == "general") ev.Project_.Name = name;
    }
    // The figures that share a project share its renamed copy.
    std::shared_ptr<const model::Project> from, renamed;
    for (auto& f : figures_) {
      if (f.Project_->Key != "general") continue;
      if (f.Project_ != from) {
        from = f.Project_;
        auto copy = std::make_shared<model::Project>(*from);
        copy->Name = name;
        renamed = std::move(copy);
      }
      f.Project_ = renamed;
    }
  }

  // A resumed read starts with the checkpoint's numbering and figures, and with the
  // checkpoint as its own until a later one is marked.
  void ResumeFrom(const turnCheckpoint& from, std::optional<turnCheckpoint>& checkpoint) {
    number_ = from.TurnNumber;
    minTime_ = from.MinTurnTime;
    skipped_ = from.Skipped;
    checkpoint = from;
    checkpoint->Events = 0;
  }
  // The checkpoint at the line `at`, with this ledger's numbering and figures; the consumer
  // adds the values it carries.
  turnCheckpoint& MarkAt(const streamPosition& at, std::optional<turnCheckpoint>& checkpoint) const {
    auto& c = checkpoint ? *checkpoint : checkpoint.emplace();
    c.Offset = at.LineStart;
    c.LineLength = at.LineLength;
    c.LineDigest = checkpointLineDigest(at.Text);
    c.Events = Count();
    c.TurnNumber = number_;
    c.MinTurnTime = minTime_;
    c.Skipped = skipped_;
    return c;
  }

  parsedFileResult Result(std::string sessionID, std::optional<model::TokenUsage> codexTotal = std::nullopt) {
    parsedFileResult r;
    r.Session.SessionID = std::move(sessionID);
    if (sink_ == turnSink::Figures) {
      r.Figures = std::move(figures_);
    } else {
      r.Session.Events = std::make_shared<const std::vector<model::Event>>(std::move(events_));
    }
    r.Session.LastCodexTotal = std::move(codexTotal);
    r.MinTurnTime = minTime_;
    r.SkippedBeforeCutoff = skipped_;
    return r;
  }

 private:
  Time cutoff_;
  int number_ = 0;
  Time minTime_{};
  bool skipped_ = false;
  turnSink sink_;
  // The project of the last figures: the next turn's, when equal, shares it.
  std::shared_ptr<const model::Project> SharedProject(const model::Project& p) {
    if (!lastProject_ || !(*lastProject_ == p)) lastProject_ = std::make_shared<const model::Project>(p);
    return lastProject_;
  }

  std::vector<model::Event> events_;
  std::vector<turnFigures> figures_;
  std::shared_ptr<const model::Project> lastProject_;
};

// parseTimestamp over a record whose members are found by `member(key)` (the record's first
// member of that name, or none), for readers that find them in one walk over the record.
template <typename Member>
Time timestampOfMembers(const Member& member, Time fallback) {
  for (std::string_view key : {"timestamp", "created_at", "createdAt", "time", "ts"}) {
    const parser::MaybeValue v = member(key);
    if (auto s = parser::AsString(v)) {
      if (auto text = str::TrimSpace(*s); !text.empty()) {
        if (auto t = ParseRFC3339(text)) return *t;
      }
    }
    auto n = parser::Int64Val(v);
    if (!n || *n <= 0) continue;
    // A value our clock cannot hold (a nanosecond count read as milliseconds) is no time.
    if (*n >= 1'000'000'000'000) {
      if (UnixMilliFit(*n)) return FromUnixMilli(*n);
      continue;
    }
    if (*n >= 1'000'000'000) {
      // Seconds beyond the clock's years would wrap to a time long past: no time either.
      if (UnixSecondsFit(*n)) return FromUnix(*n);
      continue;
    }
  }
  return fallback;
}

// The file's base name without its extension: a session's id until a record names one.
std::string fileStem(std::string_view path);

// Streams the file through the consumer and finishes it; a stream error gives no result.
Result<parsedFileResult> runConsumer(std::string_view path, const historyConsumer& c);
// The same from a checkpoint's offset, whose line must be the checkpoint's (else
// ErrCheckpointMoved); that line is handled whatever the prefilter says, as it was when the
// checkpoint was marked.
Result<parsedFileResult> runConsumerFrom(std::string_view path, const turnCheckpoint& from, const historyConsumer& c);

// The text of the project name of a titled session without a real project.
inline constexpr std::string_view kTemporarySessionPrefix = "临时会话 · ";

}  // namespace tl::sync
