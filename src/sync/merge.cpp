// One root session's parsed sources merged into one listed session: the events once each in a
// stable order, the transcript and token totals that stand for the session, how much of it is
// already uploaded and what the consent policy would decide for it.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <set>

#include "base/strings.h"
#include "parser/fields.h"
#include "parser/parser.h"
#include "platform/fs.h"
#include "sync/scan.h"

namespace tl::sync {
namespace {

// A blank key or the key "general" fails this test. Such a project is passed over for the real
// picks, though a "general" one can still win through the weaker keyed pick, which asks for a
// non-blank key and nothing more.
bool IsRealProject(const model::Project& p) {
  auto k = str::TrimSpace(p.Key);
  return !k.empty() && k != "general";
}

// A missing member, a non-object and a non-string value all come back as the empty string, so
// callers have one case to test. MetaView reads the same members for the folds and has to treat
// them the same way, or the two ways of building an item would disagree.
std::string MetaString(const json::Value& meta, std::string_view key) {
  if (!meta.is_object()) return "";
  auto it = meta.find(std::string(key));
  if (it == meta.end() || !it->is_string()) return "";
  return std::string(str::TrimSpace(it->get_ref<const std::string&>()));
}

// The first 100 runes of the prompt with its white space collapsed (TruncateRunes of
// CollapseSpace), built in one pass that stops there: a listing makes one per session, and the
// prompts are often long.
std::string CollapsedTitle(std::string_view prompt) {
  constexpr size_t kRunes = 100;
  std::string out;
  size_t runes = 0;
  bool gap = false;
  for (size_t i = 0; i < prompt.size() && runes < kRunes;) {
    const str::Rune r = str::DecodeRune(prompt, i);
    if (str::IsSpace(r.cp)) {
      // White space is remembered here and written only once another visible rune follows, so
      // trailing space is dropped. While the output is still empty no gap is noted, which drops
      // leading space too.
      gap = !out.empty();
    } else {
      if (gap) {
        // The single space counts as a rune of its own. With 99 runes written it becomes the
        // 100th, and the next word is not begun.
        out.push_back(' ');
        gap = false;
        if (++runes == kRunes) break;
      }
      out.append(prompt.substr(i, r.size));
      ++runes;
    }
    i += r.size;
  }
  return out;
}

}  // namespace

// Both branches count the same thing: a fold's RawCount goes up before repeated ids are skipped,
// just as Events still holds its repeats. The number can therefore be larger than the turns the
// source adds to the merged session.
int rawParsedSource::EventCount() const {
  return Summary ? Summary->Fold.RawCount : static_cast<int>(Events.size());
}

// An unreadable timestamp is not an error. The event stays, sorts after those with a time, and
// passes any scan window, since there is nothing to compare.
std::optional<Time> parseEventTimestamp(const model::Event& ev) {
  auto t = ParseRFC3339(ev.Timestamp);
  if (!t) return std::nullopt;
  return *t;
}

// The second value tells whether the state file held an explicit synced count; it is false for
// counts inferred from older fields and for no state. finishLocalSessionItem relies on it: an
// explicit count survives a deny decision, an inferred one does not.
std::pair<int, bool> computeSourceSyncedTurns(const state::Store* store, std::string_view agent,
                                              std::string_view rawSessionID, std::string_view transcriptPath,
                                              int64_t fileSize, int turnCount, const stateFilePresent* present) {
  if (store == nullptr || turnCount <= 0) return {0, false};
  auto key = parser::StateKey(rawSessionID, transcriptPath);
  if (str::TrimSpace(key).empty()) return {0, false};
  const std::string a(agent);
  // As a missing file reads: no state.
  if (present && !(*present)(platform::BaseName(store->PathFor(a, key)))) return {0, false};
  auto loaded = store->Load(a, key);
  // A failed load is treated as an empty state, so it falls through every test below and reports
  // nothing synced.
  state::SessionState st = loaded ? *loaded : state::SessionState{};
  // An explicit count wins even when it is zero, and is held between 0 and the turns present now.
  // With 10 turns, a stored 12 gives 10 and a stored -3 gives 0, both flagged as recorded.
  if (st.SyncedTurns) return {std::min(turnCount, std::max(0, *st.SyncedTurns)), true};
  if (st.TurnCount > 0) return {std::min(turnCount, st.TurnCount), false};
  // With no count stored, an offset at or beyond the end of the file means all of it was consumed,
  // so every turn counts. A file that has grown past the offset gives 0 rather than a guess, and
  // an unknown size of 0 never matches.
  if (st.TranscriptOffset > 0 && fileSize > 0 && st.TranscriptOffset >= fileSize) return {turnCount, false};
  return {0, false};
}

// The most specific answer wins: a remote deletion, then the session's own decision, then a
// matching project rule, then the general mode. Blank decisions at the first levels are treated as
// not given, so the search goes on to the next one.
std::string resolvePolicyDecision(std::string_view sessionKey, const policy::Policy& pol,
                                  const model::Project& project) {
  if (auto it = pol.SessionDecisions.find(std::string(sessionKey)); it != pol.SessionDecisions.end()) {
    if (it->second.DeletedRemote) return std::string(policy::RuleDeny);
    if (!str::TrimSpace(it->second.Decision).empty()) return it->second.Decision;
  }
  if (auto rule = policy::MatchProjectRule(project.WorkspacePath, project.Key, pol);
      rule && !str::TrimSpace(rule->Decision).empty()) {
    return rule->Decision;
  }
  // This is reached only after the session and project rules, so those still apply when the
  // frontend is off; it is just the upload mode that is ignored then.
  if (!pol.FrontendEnabled) return std::string(policy::RuleAllow);
  if (pol.UploadMode == policy::ModeAuto) return std::string(policy::RuleAllow);
  if (pol.UploadMode == policy::ModeManual) return std::string(policy::RuleDeny);
  return std::string(policy::RuleAsk);
}

namespace {

// What an item takes from its session's events, gathered in merged order.
struct itemFacts {
  // The root and any/other variants are kept apart because the root session's value is preferred
  // and the rest serve as a fallback when it has none.
  std::string rootConvTitle, otherConvTitle, rootPrompt, anyPrompt, rootSummary, anySummary, rootModel, anyModel;
  // These borrow from the events or folds the facts were gathered from, so those must stay alive
  // and unmoved until finishLocalSessionItem has copied the chosen project.
  const model::Project* rootReal = nullptr;
  const model::Project* anyReal = nullptr;
  const model::Project* anyKeyed = nullptr;
  model::TokenUsage tokens;
  std::vector<std::string> tools, files;
  std::string firstActivity, lastActivity;
  int turnCount = 0;
};

// Both the event path and the fold path end here, which keeps titles, policy and sync status the
// same whichever was taken. The lists and activity times are moved out of f, so the facts are not
// to be read again afterwards.
LocalSessionItem finishLocalSessionItem(std::string_view agent, std::string_view rootID, std::string_view rootTitle,
                                        itemFacts& f, std::string_view transcriptPath, int syncedTurns,
                                        bool anyRecorded, int subagentCount, const policy::Policy& pol) {
  LocalSessionItem item;
  item.Tokens = f.tokens;
  item.ToolsUsed = std::move(f.tools);
  item.FilesTouched = std::move(f.files);
  item.FirstActivityAt = std::move(f.firstActivity);
  item.LastActivityAt = std::move(f.lastActivity);
  const std::string latest = f.rootSummary.empty() ? f.anySummary : f.rootSummary;
  // The title falls through a fixed order: the given root title, the root's conversation title,
  // the root's prompt, another session's conversation title, any prompt, the latest summary and at
  // last the id. The root's own prompt thus beats a subagent's explicit title.
  std::string title(str::TrimSpace(rootTitle));
  if (title.empty()) title = f.rootConvTitle;
  if (title.empty() && !f.rootPrompt.empty()) title = CollapsedTitle(f.rootPrompt);
  if (title.empty()) title = f.otherConvTitle;
  if (title.empty() && !f.anyPrompt.empty()) title = CollapsedTitle(f.anyPrompt);
  if (title.empty()) title = model::TruncateRunes(latest, 100);
  if (title.empty()) title = std::string(rootID);

  // A real project of the root comes first, then a real one from any session, then any with a key,
  // which is how "general" can still appear. With none of them the project fields stay at their
  // defaults.
  const model::Project* chosen = f.rootReal ? f.rootReal : f.anyReal ? f.anyReal : f.anyKeyed;
  model::Project project = chosen ? *chosen : model::Project{};

  item.SessionKey = policy::SessionKey(agent, rootID);
  item.AgentType = std::string(agent);
  item.SessionID = std::string(rootID);
  item.Title = title;
  item.FirstPrompt = f.rootPrompt.empty() ? f.anyPrompt : f.rootPrompt;
  item.LatestSummary = latest;
  item.ProjectKey = project.Key;
  item.ProjectName = project.Name;
  item.WorkspacePath = project.WorkspacePath;
  item.GitRepo = project.GitRepo;
  item.GitBranch = project.GitBranch;
  item.Model = f.rootModel.empty() ? f.anyModel : f.rootModel;
  item.TurnCount = f.turnCount;
  item.SubagentCount = subagentCount;
  // This needs SessionKey to be filled in already, since the policy's session decisions are looked
  // up by it, and the project chosen above for the project rules.
  item.PolicyDecision = resolvePolicyDecision(item.SessionKey, pol, project);
  item.TranscriptPath = std::string(transcriptPath);

  const policy::SessionDecision* stored = nullptr;
  if (auto it = pol.SessionDecisions.find(item.SessionKey); it != pol.SessionDecisions.end()) stored = &it->second;
  // A remote deletion clears the count even when one was recorded. A deny clears it only if no
  // source had an explicit count: a denied session inferred to have 7 synced turns shows 0, while
  // one with 7 recorded keeps them.
  int counted = syncedTurns;
  if (stored && stored->DeletedRemote) {
    counted = 0;
  } else if (!anyRecorded &&
             ((stored && stored->Decision == policy::RuleDeny) || item.PolicyDecision == policy::RuleDeny)) {
    counted = 0;
  }
  // The incoming count is a sum over sources that still includes repeated events, whereas
  // TurnCount leaves them out. Two fully synced sources of 5 events sharing 2 ids give 10 against
  // 8 turns, and the clamp brings that to 8.
  item.SyncedTurns = std::clamp(counted, 0, item.TurnCount);
  // A session without turns fails both tests and ends as "unsynced", because 0 of 0 is not taken
  // as synced.
  if (item.SyncedTurns > 0 && item.SyncedTurns < item.TurnCount) {
    item.SyncStatus = "partial";
  } else if (item.TurnCount > 0 && item.SyncedTurns >= item.TurnCount) {
    item.SyncStatus = "synced";
  } else {
    item.SyncStatus = "unsynced";
  }
  return item;
}

// The work summary is preferred and the response summary fills in when it is blank.
// eventTurns::SummaryView makes the same choice without a copy, so a change to one belongs in the
// other.
std::string SummaryOf(const model::Event& ev) {
  std::string summary(str::TrimSpace(ev.WorkSummary));
  if (summary.empty()) summary = std::string(str::TrimSpace(ev.ResponseSummary));
  return summary;
}

}  // namespace

LocalSessionItem buildLocalSessionItem(std::string_view agent, std::string_view rootID, std::string_view rootTitle,
                                       const std::vector<model::Event>& events, std::string_view transcriptPath,
                                       int syncedTurns, bool anyRecorded, int subagentCount,
                                       const policy::Policy& pol) {
  // The events must already be in merged order and free of repeated ids: first and last below
  // simply mean position in the vector, and the size is taken as the turn count. The facts point
  // into these events while the item is built.
  itemFacts f;
  for (const auto& ev : events) {
    const bool isRoot = ev.SessionID == rootID;
    auto conv = MetaString(ev.RawMeta, "conversation_title");
    if (!conv.empty()) {
      if (isRoot && f.rootConvTitle.empty()) f.rootConvTitle = conv;
      if (!isRoot && f.otherConvTitle.empty()) f.otherConvTitle = conv;
    }
    std::string prompt(str::TrimSpace(ev.Prompt));
    if (!prompt.empty()) {
      if (isRoot && f.rootPrompt.empty()) f.rootPrompt = prompt;
      if (f.anyPrompt.empty()) f.anyPrompt = prompt;
    }
    std::string summary = SummaryOf(ev);
    if (!summary.empty()) {
      // Summaries are overwritten as the loop goes on, so the last non-blank one stands, unlike
      // titles and prompts, where the first is kept.
      if (isRoot) f.rootSummary = summary;
      f.anySummary = summary;
    }
    if (IsRealProject(ev.Project_)) {
      if (isRoot && f.rootReal == nullptr) f.rootReal = &ev.Project_;
      if (f.anyReal == nullptr) f.anyReal = &ev.Project_;
    }
    if (f.anyKeyed == nullptr && !str::TrimSpace(ev.Project_.Key).empty()) f.anyKeyed = &ev.Project_;
    std::string modelName(str::TrimSpace(ev.Model));
    if (!modelName.empty()) {
      // The root's model is the latest one it used, while the fallback over all sessions is the
      // first one seen. The folds keep both a first and a last model to reproduce this.
      if (isRoot) f.rootModel = modelName;
      if (f.anyModel.empty()) f.anyModel = modelName;
    }
    f.tokens.Add(ev.Tokens);
    for (const auto& t : ev.ToolsUsed) parser::AddUnique(f.tools, t);
    for (const auto& x : ev.FilesTouched) parser::AddUnique(f.files, x);
    if (!str::TrimSpace(ev.Timestamp).empty()) {
      // The activity bounds compare the timestamp text, not the parsed time. The folds do the
      // same, so both paths give the same strings, and an unparseable but non-blank timestamp
      // takes part too.
      if (f.firstActivity.empty() || ev.Timestamp < f.firstActivity) f.firstActivity = ev.Timestamp;
      if (f.lastActivity.empty() || ev.Timestamp > f.lastActivity) f.lastActivity = ev.Timestamp;
    }
  }
  f.turnCount = static_cast<int>(events.size());
  return finishLocalSessionItem(agent, rootID, rootTitle, f, transcriptPath, syncedTurns, anyRecorded, subagentCount,
                                pol);
}

// ---- Folds ----------------------------------------------------------------------------------

namespace {

// mergeSessionGroup's order of two events, completed by source and file position as its
// stable sort leaves ties.
template <typename A, typename B>
bool KeyLess(const A& a, bool rootA, int srcA, const B& b, bool rootB, int srcB) {
  // Keys with a time come before keys without one, and earlier instants come first. Equal instants
  // written differently, such as 10:00:00Z and 11:00:00+01:00 on one day, fall to the text
  // comparison at the end, which puts the 10:00 form first.
  const bool sameTime = (!a.HasTime && !b.HasTime) || (a.HasTime && b.HasTime && a.Nanos == b.Nanos);
  if (!sameTime) {
    if (a.HasTime != b.HasTime) return a.HasTime;
    return a.Nanos < b.Nanos;
  }
  if (a.Timestamp == b.Timestamp) {
    // With time and text equal, the root session leads, then the id decides. Source and index come
    // last and stand in for the original position that a stable sort would preserve, so two
    // different turns do not compare as equal.
    if (rootA != rootB) return rootA;
    if (a.UID != b.UID) return a.UID < b.UID;
    if (srcA != srcB) return srcA < srcB;
    return a.Index < b.Index;
  }
  return a.Timestamp < b.Timestamp;
}

// Within one fold the root flag and the source are the same for every key.
template <typename A>
bool KeyLess(const A& a, const turnKey& b) {
  // Equal constants on both sides cancel out in the comparison, leaving time, text, id and index
  // to decide.
  return KeyLess(a, false, 0, b, false, 0);
}

// A key read in place from its event: it becomes a turnKey only once a pick takes it.
struct keyView {
  // The text members point into the turn being folded, so a keyView is good only while those turns
  // live. KeepNamedKeys makes owned copies of the ones that stay.
  bool HasTime = false;
  int64_t Nanos = 0;
  std::string_view Timestamp;
  std::string_view UID;
  int Index = 0;
};

// The trimmed string member of raw_meta, in place; empty when absent or not a string.
std::string_view MetaView(const json::Value& meta, std::string_view key) {
  if (!meta.is_object()) return {};
  // The members in order, as find walks them, without a key string built per look-up.
  for (const auto& [name, value] : meta.get_ref<const json::Value::object_t&>()) {
    if (name != key) continue;
    // A member of the right name but the wrong type ends the search as empty, the same answer
    // MetaString gives.
    if (!value.is_string()) return {};
    return str::TrimSpace(value.get_ref<const std::string&>());
  }
  return {};
}

uint64_t DigestOf(std::string_view uid) {
  // FNV-1a: a repeat across sources is only a hint, confirmed by merging the events.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : uid) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Text of up to 15 characters is taken to sit inside the string object, which the sizeof of its
// owner already covers. Beyond that the heap block is the capacity plus the terminator, so a
// capacity of 31 counts as 32.
size_t StrBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

size_t ProjectBytes(const model::Project& p) {
  return StrBytes(p.Key) + StrBytes(p.Name) + StrBytes(p.WorkspacePath) + StrBytes(p.GitRepo) + StrBytes(p.GitBranch);
}

}  // namespace

// This is an estimate of the memory held, built from capacities rather than sizes because spare
// room is occupied as well. A new string or vector member of a fold has to be added here to be
// counted.
size_t sourceFold::Bytes() const {
  size_t n = sizeof(*this) + StrBytes(ParentID) + StrBytes(MetaTranscriptPath) + UIDDigests.capacity() * 8;
  for (const auto& f : Folds) {
    n += sizeof(f) + StrBytes(f.SessionID) + StrBytes(f.FirstActivity) + StrBytes(f.LastActivity);
    for (const auto* p : {&f.FirstConvTitle, &f.FirstPrompt, &f.LastSummary, &f.FirstModel, &f.LastModel}) {
      n += StrBytes(p->Value);
    }
    n += ProjectBytes(f.FirstReal.Value) + ProjectBytes(f.FirstKeyed.Value);
    for (const auto* list : {&f.Tools, &f.Files}) {
      n += list->capacity() * sizeof(foldName);
      for (const auto& x : *list) n += StrBytes(x.Name);
    }
    n += f.Keys.capacity() * sizeof(turnKey);
    for (const auto& k : f.Keys) n += StrBytes(k.Timestamp) + StrBytes(k.UID);
  }
  return n;
}

sourceFold foldSourceEvents(const std::vector<model::Event>& events) {
  sourceFold out;
  foldMoreSourceEvents(out, events);  // nothing folded yet: no id can repeat an earlier one
  return out;
}

namespace {

// What a fold reads of one turn, in place: an event's members, or a turn's figures.
struct turnView {
  std::optional<Time> When;
  std::string_view Timestamp, UID, SessionID;
  std::string_view TranscriptPath, ParentConversationID, ParentThreadID, ConversationTitle;  // trimmed
  std::string_view Prompt, Model;  // trimmed
  // FoldRange dereferences these four without a test, so a View has to set each of them to a live
  // object.
  const model::Project* Project = nullptr;
  const std::vector<std::string>* Tools = nullptr;
  const std::vector<std::string>* Files = nullptr;
  const model::TokenUsage* Tokens = nullptr;
};

// Events: every value is at hand.
struct eventTurns {
  const std::vector<model::Event>& list;
  // The flag selects the summary code at compile time. Events take the direct branch; the deferred
  // one uses members that this adapter does not have.
  static constexpr bool kSummaryLater = false;
  turnView View(size_t e) const {
    const auto& ev = list[e];
    turnView v;
    v.When = parseEventTimestamp(ev);
    v.Timestamp = ev.Timestamp;
    v.UID = ev.EventUID;
    v.SessionID = ev.SessionID;
    v.TranscriptPath = MetaView(ev.RawMeta, "transcript_path");
    v.ParentConversationID = MetaView(ev.RawMeta, "parent_conversation_id");
    v.ParentThreadID = MetaView(ev.RawMeta, "parent_thread_id");
    v.ConversationTitle = MetaView(ev.RawMeta, "conversation_title");
    v.Prompt = str::TrimSpace(ev.Prompt);
    v.Model = str::TrimSpace(ev.Model);
    v.Project = &ev.Project_;
    v.Tools = &ev.ToolsUsed;
    v.Files = &ev.FilesTouched;
    v.Tokens = &ev.Tokens;
    return v;
  }
  std::string_view SummaryView(size_t e) const {
    std::string_view summary = str::TrimSpace(list[e].WorkSummary);
    return summary.empty() ? str::TrimSpace(list[e].ResponseSummary) : summary;
  }
};

// Turns' figures: the summary is made from the response (a redaction) only for the turn a fold
// ends up showing, unless `later` is off.
struct figureTurns {
  const std::vector<turnFigures>& list;
  // On, FoldRange notes which turn's summary is wanted and makes one per fold at the end. Off, it
  // makes the summary of each turn it folds, so blank ones can be passed over in favour of an
  // earlier turn's.
  bool later = true;
  static constexpr bool kSummaryLater = true;
  turnView View(size_t e) const {
    const auto& t = list[e];
    turnView v;
    v.When = t.When;
    v.Timestamp = t.Timestamp;
    v.UID = t.UID;
    v.SessionID = t.SessionID;
    v.TranscriptPath = str::TrimSpace(t.TranscriptPath);
    v.ParentConversationID = str::TrimSpace(t.ParentConversationID);
    v.ParentThreadID = str::TrimSpace(t.ParentThreadID);
    v.ConversationTitle = str::TrimSpace(t.ConversationTitle);
    v.Prompt = str::TrimSpace(t.Prompt);
    v.Model = str::TrimSpace(t.Model);
    v.Project = t.Project_.get();
    v.Tools = &t.ToolsUsed;
    v.Files = &t.FilesTouched;
    v.Tokens = &t.Tokens;
    return v;
  }
};

// Repeated means that an id's digest was already known from an earlier range, and EmptySummary
// that a deferred summary came out blank. Both leave the fold partly advanced, so it cannot be
// used as the result of the range.
enum class foldOutcome { Folded, Repeated, EmptySummary };

// The ids met in one range, by digest: a repeat within it is skipped, as the events' merge
// skips it. One table per range rather than a node per id.
class rangeIDs {
 public:
  // The capacity is a power of two, so a mask can replace the modulo, and at least twice the
  // number of turns, so probing always meets an empty slot. For 8 turns it stays 16; for 10 it
  // becomes 32.
  explicit rangeIDs(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    slots_.resize(cap);
  }
  // False when the id was met before in this range.
  bool Insert(uint64_t digest, std::string_view uid) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = size_t(digest) & mask;; i = (i + 1) & mask) {
      auto& s = slots_[i];
      // A null data pointer marks a free slot, so ids handed in must point at real text. FoldRange
      // inserts non-empty ids only.
      if (s.uid.data() == nullptr) {
        s = {digest, uid};
        return true;
      }
      // The text is compared as well as the digest: two different ids with one digest take
      // separate slots, and neither turn is lost.
      if (s.digest == digest && s.uid == uid) return false;
    }
  }

 private:
  struct slot {
    uint64_t digest = 0;
    std::string_view uid{};
  };
  std::vector<slot> slots_;
};

// Keeps of a fold's keys only those a pick still names, in the order they were made, and
// points the picks at their new places. A key no pick names is never named again (a pick only
// ever moves to the key of the turn at hand), so a fold resumed from a kept prefix keeps the
// same keys as a fold of the whole range. `made` are the keys this range made, numbered after
// the fold's own.
void KeepNamedKeys(turnFold& f, std::vector<keyView>& made) {
  const size_t base = f.Keys.size(), total = base + made.size();
  if (total == 0) return;
  // place starts at -1 for unnamed keys, takes 0 for named ones and then holds the new index. With
  // 3 old and 2 new keys of which 0 and 3 are named, it ends as 0, -1, -1, 1, -1, and a pick on
  // key 3 moves to key 1.
  std::vector<int> place(total, -1);
  auto mark = [&](int k) {
    if (k >= 0) place[size_t(k)] = 0;
  };
  for (const foldPick* p : {&f.FirstConvTitle, &f.FirstPrompt, &f.LastSummary, &f.FirstModel, &f.LastModel}) {
    mark(p->Key);
  }
  mark(f.FirstReal.Key);
  mark(f.FirstKeyed.Key);
  for (const auto& n : f.Tools) mark(n.Key);
  for (const auto& n : f.Files) mark(n.Key);
  std::vector<turnKey> keys;
  keys.reserve(size_t(std::count(place.begin(), place.end(), 0)));
  for (size_t k = 0; k < total; ++k) {
    if (place[k] < 0) continue;
    place[k] = static_cast<int>(keys.size());
    // Old keys are already owned and can be moved. New ones are views and get their strings copied
    // here, the one place where this range pays for key text.
    if (k < base) {
      keys.push_back(std::move(f.Keys[k]));
      continue;
    }
    const keyView& v = made[k - base];
    turnKey t;
    t.HasTime = v.HasTime;
    t.Nanos = v.Nanos;
    t.Timestamp = std::string(v.Timestamp);
    t.UID = std::string(v.UID);
    t.Index = v.Index;
    keys.push_back(std::move(t));
  }
  f.Keys = std::move(keys);
  auto move = [&](int& k) {
    if (k >= 0) k = place[size_t(k)];
  };
  for (foldPick* p : {&f.FirstConvTitle, &f.FirstPrompt, &f.LastSummary, &f.FirstModel, &f.LastModel}) move(p->Key);
  move(f.FirstReal.Key);
  move(f.FirstKeyed.Key);
  for (auto& n : f.Tools) move(n.Key);
  for (auto& n : f.Files) move(n.Key);
  // The indexes past base that these entries stood for have just been renumbered, so keeping them
  // would number them a second time.
  made.clear();
}

// The fold of turns[from, to), of those in the window only when `windowed`.
template <typename Turns>
foldOutcome FoldRange(sourceFold& out, const Turns& turns, size_t from, size_t to, bool windowed, Time cutoff,
                      Time endExclusive) {
  // The value is fixed before the loop, since RawCount changes inside it. A fold that is being
  // extended keeps the transcript path it already has.
  const bool firstFold = out.RawCount == 0;
  // The ids folded before are known by their digests only: one of them met again may be a
  // repeat, which the caller settles by folding the events together.
  const size_t earlierDigests = out.UIDDigests.size();
  // Views into the turns, which outlive the fold.
  rangeIDs seen(to > from ? to - from : 0);
  std::map<std::string, size_t, std::less<>> foldOf;
  // The count goes on from the turns folded earlier, so file position still breaks ties properly
  // between an old key and one from this range.
  int index = 0;
  for (size_t i = 0; i < out.Folds.size(); ++i) {
    foldOf.emplace(out.Folds[i].SessionID, i);
    index += out.Folds[i].Count;
  }
  // Per fold, the keys this range made (views into the turns): a pick that moves on leaves its
  // key behind, and only the keys still named at the end are kept.
  std::vector<std::vector<keyView>> made(out.Folds.size());
  // This has to run on every way out of the loop. Until then picks may name keys that exist only
  // in made, and those views are gone once the function returns.
  auto keepNamed = [&] {
    for (size_t i = 0; i < out.Folds.size(); ++i) KeepNamedKeys(out.Folds[i], made[i]);
  };
  // Per fold, the turn whose summary its last-summary pick took in this range and has yet to be
  // made (figures only).
  std::vector<size_t> summaryOf;
  size_t lastFold = SIZE_MAX;  // the fold of the previous turn: most follow one of the same session
  for (size_t e = from; e < to; ++e) {
    const turnView ev = turns.View(e);
    const auto& t = ev.When;
    if (windowed && t) {
      // The window includes the cutoff and excludes the end; a default endExclusive means there is
      // no upper bound. Turns outside it are skipped before anything is counted, so they do not
      // touch RawCount or the parent id.
      if (*t < cutoff) continue;
      if (endExclusive != Time{} && *t >= endExclusive) continue;
    }
    if (firstFold && out.RawCount == 0) out.MetaTranscriptPath = std::string(ev.TranscriptPath);
    // The raw count and the parent id are taken before the repeat check, so a repeated turn still
    // counts as raw and may still supply the parent. Everything after that check sees each id
    // once.
    ++out.RawCount;
    if (out.ParentID.empty()) {
      out.ParentID = std::string(ev.ParentConversationID);
      if (out.ParentID.empty()) out.ParentID = std::string(ev.ParentThreadID);
    }
    if (!ev.UID.empty()) {
      const uint64_t digest = DigestOf(ev.UID);
      if (!seen.Insert(digest, ev.UID)) continue;
      // Only the digests from earlier ranges are searched, because that part is sorted while those
      // added in this range sit behind it in arrival order. Repeats within the range were already
      // handled by seen.
      if (std::binary_search(out.UIDDigests.begin(), out.UIDDigests.begin() + ptrdiff_t(earlierDigests), digest)) {
        keepNamed();
        return foldOutcome::Repeated;
      }
      out.UIDDigests.push_back(digest);
    }
    if (lastFold == SIZE_MAX || out.Folds[lastFold].SessionID != ev.SessionID) {
      // The current number of folds is offered as the index and is stored only if the session is
      // new. Then made grows along with Folds, as the two are indexed together.
      auto [it, added] = foldOf.try_emplace(std::string(ev.SessionID), out.Folds.size());
      if (added) {
        out.Folds.emplace_back();
        out.Folds.back().SessionID = std::string(ev.SessionID);
        made.emplace_back();
      }
      lastFold = it->second;
    }
    // These references are taken after any growth above, since adding a fold may move the elements
    // of both vectors.
    turnFold& f = out.Folds[lastFold];
    std::vector<keyView>& fresh = made[lastFold];
    const size_t base = f.Keys.size();  // the keys of earlier ranges; this range's follow them
    keyView key;
    if (t) {
      key.HasTime = true;
      key.Nanos = UnixNano(*t);
    }
    key.Timestamp = ev.Timestamp;
    key.UID = ev.UID;
    key.Index = index++;
    int keyIndex = -1;  // made once a pick takes it
    // All picks taken from one turn share one key, and a turn that wins nothing makes none. With 2
    // keys from earlier ranges and 1 made so far, the new key gets index 3.
    auto keyOf = [&] {
      if (keyIndex < 0) {
        keyIndex = static_cast<int>(base + fresh.size());
        fresh.push_back(key);
      }
      return keyIndex;
    };
    // The turn at hand before the key `k`.
    auto before = [&](int k) {
      const size_t at = size_t(k);
      // Indexes below base refer to owned keys of earlier ranges, the others to views made in this
      // one, so a comparison has to choose the right list first.
      return at < base ? KeyLess(key, f.Keys[at]) : KeyLess(key, false, 0, fresh[at - base], false, 0);
    };
    // Turns may arrive out of time order, so first means earliest by key, not first met. A blank
    // value never takes part, and the key is made only after the comparison has been won.
    auto takeFirst = [&](foldPick& p, std::string_view value) {
      if (value.empty()) return;
      if (p.Key < 0 || before(p.Key)) {
        const int k = keyOf();
        p.Value.assign(value);
        p.Key = k;
      }
    };
    auto takeLast = [&](foldPick& p, std::string_view value) {
      if (value.empty()) return;
      // The turn wins unless it sorts before the current holder, the mirror of takeFirst and the
      // counterpart of overwriting in merged order.
      if (p.Key < 0 || !before(p.Key)) {
        const int k = keyOf();
        p.Value.assign(value);
        p.Key = k;
      }
    };
    takeFirst(f.FirstConvTitle, ev.ConversationTitle);
    takeFirst(f.FirstPrompt, ev.Prompt);
    if constexpr (Turns::kSummaryLater) {
      if (turns.later) {
        // A turn's summary is never blank (it falls back to fixed texts); one that turns out
        // blank below sends the caller to a fold that makes every summary.
        if (f.LastSummary.Key < 0 || !before(f.LastSummary.Key)) {
          // Only the key moves here, and the value stays behind it until the loop is done. A later
          // winner replaces the noted turn, so a fold with 500 turns still has one summary made.
          f.LastSummary.Key = keyOf();
          if (summaryOf.size() <= lastFold) summaryOf.resize(lastFold + 1, SIZE_MAX);
          summaryOf[lastFold] = e;
        }
      } else {
        takeLast(f.LastSummary, turns.list[e].Summary());
      }
    } else {
      takeLast(f.LastSummary, turns.SummaryView(e));
    }
    // Both ends are kept because the fold does not know whether its session will be the root: the
    // root shows its last model, the fallback uses the first.
    takeFirst(f.FirstModel, ev.Model);
    takeLast(f.LastModel, ev.Model);
    const model::Project& project = *ev.Project;
    if (IsRealProject(project) && (f.FirstReal.Key < 0 || before(f.FirstReal.Key))) {
      const int k = keyOf();
      f.FirstReal = {project, k};
    }
    if (!str::TrimSpace(project.Key).empty() && (f.FirstKeyed.Key < 0 || before(f.FirstKeyed.Key))) {
      const int k = keyOf();
      f.FirstKeyed = {project, k};
    }
    auto names = [&](std::vector<foldName>& list, const std::vector<std::string>& given) {
      for (size_t i = 0; i < given.size(); ++i) {
        auto name = str::TrimSpace(given[i]);
        if (name.empty()) continue;
        // A known name moves to an earlier turn but never to a later place in the same one, as a
        // key is not before itself. For Read, Edit, Read in one turn, Read keeps position 0.
        auto found = std::find_if(list.begin(), list.end(), [&](const foldName& x) { return x.Name == name; });
        if (found == list.end()) {
          const int k = keyOf();
          list.push_back({std::string(name), k, static_cast<int>(i)});
        } else if (before(found->Key)) {
          found->Key = keyOf();
          found->Sub = static_cast<int>(i);
        }
      }
    };
    names(f.Tools, *ev.Tools);
    names(f.Files, *ev.Files);
    f.Tokens.Add(*ev.Tokens);
    ++f.Count;
    if (!str::TrimSpace(ev.Timestamp).empty()) {
      if (f.FirstActivity.empty() || ev.Timestamp < f.FirstActivity) f.FirstActivity.assign(ev.Timestamp);
      if (f.LastActivity.empty() || ev.Timestamp > f.LastActivity) f.LastActivity.assign(ev.Timestamp);
    }
  }
  keepNamed();
  if constexpr (Turns::kSummaryLater) {
    // The chosen turns are settled by now, so this is where the costly summaries get made. A blank
    // one cannot simply be dropped, because the turn that should take its place was not
    // remembered; the caller has to fold again.
    for (size_t i = 0; i < summaryOf.size(); ++i) {
      if (summaryOf[i] == SIZE_MAX) continue;
      out.Folds[i].LastSummary.Value = turns.list[summaryOf[i]].Summary();
      if (out.Folds[i].LastSummary.Value.empty()) return foldOutcome::EmptySummary;
    }
  }
  // The next range searches these digests with a binary search, so they must be sorted before the
  // fold is handed back.
  std::sort(out.UIDDigests.begin(), out.UIDDigests.end());
  out.UIDDigests.shrink_to_fit();
  for (auto& f : out.Folds) {
    f.Keys.shrink_to_fit();
    f.Tools.shrink_to_fit();
    f.Files.shrink_to_fit();
  }
  return foldOutcome::Folded;
}

}  // namespace

// False means an id may repeat one folded earlier, and out has then been partly changed. The
// caller has to discard it and fold all the events together.
bool foldMoreSourceEvents(sourceFold& out, const std::vector<model::Event>& events) {
  return FoldRange(out, eventTurns{events}, 0, events.size(), false, Time{}, Time{}) == foldOutcome::Folded;
}

// The end is cut to the number of events, and a start at or beyond it folds nothing and returns
// true.
bool foldMoreSourceEvents(sourceFold& out, const std::vector<model::Event>& events, size_t from, size_t to,
                          Time cutoff, Time endExclusive) {
  return FoldRange(out, eventTurns{events}, from, std::min(to, events.size()), true, cutoff, endExclusive) ==
         foldOutcome::Folded;
}

bool foldMoreSourceTurns(sourceFold& out, const std::vector<turnFigures>& turns, size_t from, size_t to, Time cutoff,
                         Time endExclusive) {
  to = std::min(to, turns.size());
  std::optional<sourceFold> before;
  // The copy is needed because a blank deferred summary is discovered only after counts, tokens
  // and picks have been added. A fold with nothing in it needs no copy, since a fresh one does as
  // well.
  if (out.RawCount > 0) before = out;
  auto got = FoldRange(out, figureTurns{turns}, from, to, true, cutoff, endExclusive);
  // A possible repeat is passed on as false without restoring out, as in the event versions; only
  // the blank summary leads to a second attempt.
  if (got != foldOutcome::EmptySummary) return got == foldOutcome::Folded;
  // The fold goes back to its earlier state before the range is folded again, otherwise its turns
  // and tokens would be added twice.
  out = before ? std::move(*before) : sourceFold{};
  return FoldRange(out, figureTurns{turns, false}, from, to, true, cutoff, endExclusive) == foldOutcome::Folded;
}

// Equal digests end up side by side after sorting, so one pass finds them. Two different ids with
// the same digest also answer true, which merely sends the caller to the events. Events without an
// id have no digest and are not compared.
bool foldsShareEventIDs(const std::vector<const sourceFold*>& sources) {
  if (sources.size() < 2) return false;
  std::vector<uint64_t> all;
  for (const auto* s : sources) all.insert(all.end(), s->UIDDigests.begin(), s->UIDDigests.end());
  std::sort(all.begin(), all.end());
  return std::adjacent_find(all.begin(), all.end()) != all.end();
}

// Counts and tokens are plainly added, so the sources must not share event ids or the shared turns
// would count twice. Its picks have to follow the same rules as buildLocalSessionItem, with keys
// doing the work that position in the sorted events does there.
LocalSessionItem buildLocalSessionItemFromFolds(std::string_view agent, std::string_view rootID,
                                                std::string_view rootTitle,
                                                const std::vector<const sourceFold*>& sources,
                                                std::string_view transcriptPath, int syncedTurns, bool anyRecorded,
                                                int subagentCount, const policy::Policy& pol) {
  // A pick across folds: its value, the key it came from, that fold's root flag and source.
  struct place {
    // This points into the fold's Keys, so the folds must stay unchanged for the length of the
    // call.
    const turnKey* key = nullptr;
    bool root = false;
    int src = 0;
    bool Less(const place& o) const { return KeyLess(*key, root, src, *o.key, o.root, o.src); }
  };
  struct pick {
    const std::string* value = nullptr;
    place at;
  };
  struct projectPick {
    const model::Project* value = nullptr;
    place at;
  };
  // The earliest (or, with `latest`, the last) of a fold's picks so far; a fold without the
  // pick (Key < 0) leaves it as it is.
  auto choose = [](auto& p, const auto& fp, const turnFold& f, bool root, int src, bool latest) {
    if (fp.Key < 0) return;
    place at{&f.Keys[fp.Key], root, src};
    // For the earliest, the candidate replaces the holder when it is less; for the latest, when it
    // is not. Comparing the result with the flag covers both cases in one test.
    if (p.value == nullptr || at.Less(p.at) != latest) p = {&fp.Value, at};
  };
  auto first = [&](auto& p, const auto& fp, const turnFold& f, bool root, int src) { choose(p, fp, f, root, src, false); };
  auto last = [&](auto& p, const auto& fp, const turnFold& f, bool root, int src) { choose(p, fp, f, root, src, true); };
  pick rootConv, otherConv, rootPrompt, anyPrompt, rootSummary, anySummary, rootModel, anyModel;
  projectPick rootReal, anyReal, anyKeyed;
  struct namePlace {
    place at;
    int sub = 0;
    // Names first used in the same turn are told apart by their position in that turn's list.
    // Without this their order would be left to the sort.
    bool Less(const namePlace& o) const {
      if (at.Less(o.at)) return true;
      if (o.at.Less(at)) return false;
      return sub < o.sub;
    }
  };
  std::map<std::string_view, namePlace> tools, files;
  auto names = [](std::map<std::string_view, namePlace>& into, const std::vector<foldName>& list, const turnFold& f,
                  bool root, int src) {
    for (const auto& n : list) {
      namePlace np{{&f.Keys[n.Key], root, src}, n.Sub};
      auto [it, added] = into.try_emplace(n.Name, np);
      // A name met in several folds keeps its earliest use, whichever source happens to be visited
      // first.
      if (!added && np.Less(it->second)) it->second = np;
    }
  };
  itemFacts facts;
  for (size_t s = 0; s < sources.size(); ++s) {
    const int src = static_cast<int>(s);
    // A session can have folds in more than one source, so even the root's values go through a
    // comparison rather than being assigned.
    for (const auto& f : sources[s]->Folds) {
      const bool root = f.SessionID == rootID;
      first(root ? rootConv : otherConv, f.FirstConvTitle, f, root, src);
      first(anyPrompt, f.FirstPrompt, f, root, src);
      last(anySummary, f.LastSummary, f, root, src);
      first(anyModel, f.FirstModel, f, root, src);
      if (root) {
        first(rootPrompt, f.FirstPrompt, f, root, src);
        last(rootSummary, f.LastSummary, f, root, src);
        last(rootModel, f.LastModel, f, root, src);
        first(rootReal, f.FirstReal, f, root, src);
      }
      first(anyReal, f.FirstReal, f, root, src);
      first(anyKeyed, f.FirstKeyed, f, root, src);
      names(tools, f.Tools, f, root, src);
      names(files, f.Files, f, root, src);
      facts.tokens.Add(f.Tokens);
      facts.turnCount += f.Count;
      if (!f.FirstActivity.empty() && (facts.firstActivity.empty() || f.FirstActivity < facts.firstActivity)) {
        facts.firstActivity = f.FirstActivity;
      }
      if (!f.LastActivity.empty() && (facts.lastActivity.empty() || f.LastActivity > facts.lastActivity)) {
        facts.lastActivity = f.LastActivity;
      }
    }
  }
  auto text = [](const pick& p) { return p.value ? *p.value : std::string(); };
  facts.rootConvTitle = text(rootConv);
  facts.otherConvTitle = text(otherConv);
  facts.rootPrompt = text(rootPrompt);
  facts.anyPrompt = text(anyPrompt);
  facts.rootSummary = text(rootSummary);
  facts.anySummary = text(anySummary);
  facts.rootModel = text(rootModel);
  facts.anyModel = text(anyModel);
  facts.rootReal = rootReal.value;
  facts.anyReal = anyReal.value;
  facts.anyKeyed = anyKeyed.value;
  // The map is sorted by name, but the item lists names by first use. If Write appears in turn 1
  // and Edit in turn 2, the map holds Edit first and this puts Write back in front.
  auto ordered = [](const std::map<std::string_view, namePlace>& m) {
    std::vector<std::pair<namePlace, std::string_view>> v;
    v.reserve(m.size());
    for (const auto& [name, at] : m) v.emplace_back(at, name);
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first.Less(b.first); });
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& [at, name] : v) out.emplace_back(name);
    return out;
  };
  facts.tools = ordered(tools);
  facts.files = ordered(files);
  return finishLocalSessionItem(agent, rootID, rootTitle, facts, transcriptPath, syncedTurns, anyRecorded,
                                subagentCount, pol);
}

// The sources are taken by value because their events are moved out. When the folds suffice, the
// item is filled but Events stays empty, so a caller cannot read the turns from that result.
scannedSession mergeSessionGroup(std::string_view agent, std::string_view rootID, std::string_view rootTitle,
                                 std::vector<rawParsedSource> sources, const state::Store* store,
                                 const policy::Policy& pol, const stateFilePresent* present) {
  scannedSession out;
  // From the folds when every source has them and no event id repeats across sources (then the
  // folds add up to what the events give); else from the events.
  std::vector<const sourceFold*> folds;
  bool compact = !sources.empty();
  for (const auto& src : sources) {
    if (!src.Summary) {
      compact = false;
      // The list of folds is incomplete after this break, which does no harm: it is used only
      // while compact is still true.
      break;
    }
    folds.push_back(&src.Summary->Fold);
  }
  compact = compact && !foldsShareEventIDs(folds);
  std::set<std::string, std::less<>> subagents;
  std::set<std::string, std::less<>> seenUIDs;
  bool tokensTaken = false, pathTaken = false, anyRecorded = false;
  int syncedSum = 0;
  std::string path;
  for (auto& src : sources) {
    const bool isRoot = src.RawSessionID == rootID;
    // A set is used so that a subagent with several transcripts counts once. Blank ids are left
    // out.
    if (!str::TrimSpace(src.RawSessionID).empty() && !isRoot) subagents.insert(src.RawSessionID);
    // The first source with a total supplies it until a root source with one replaces it. The
    // transcript path below follows the same rule and brings its own file size along, so path and
    // size describe the same file.
    if (src.LastCodexTotal && (isRoot || !tokensTaken)) {
      out.LastCodexTotal = src.LastCodexTotal;
      tokensTaken = true;
    }
    if (!str::TrimSpace(src.TranscriptPath).empty() && (!pathTaken || isRoot)) {
      path = src.TranscriptPath;
      out.FileSize = src.FileSize;
      pathTaken = true;
    }
    // The count must be read before the events are moved out below, and it includes repeats, as
    // the per-source synced count is measured against the source's own turns.
    const int count = src.EventCount();
    auto [synced, recorded] =
        computeSourceSyncedTurns(store, agent, src.RawSessionID, src.TranscriptPath, src.FileSize, count, present);
    out.Sources.push_back({src.RawSessionID, src.TranscriptPath, src.FileSize, count, synced, src.LastCodexTotal});
    syncedSum += synced;
    anyRecorded = anyRecorded || recorded;
    // Sync state, path and subagents are needed either way, so only the gathering of events is
    // skipped when the folds are used.
    if (compact) continue;
    for (auto& ev : src.Events) {
      if (!ev.EventUID.empty()) {
        // The first source to bring an id keeps it, and later copies are dropped. Events with an
        // empty id are never treated as repeats of each other.
        if (!seenUIDs.insert(ev.EventUID).second) continue;
      }
      out.Events.push_back(std::move(ev));
    }
    // The moved-from events are released now rather than after all sources have been merged.
    src.Events = {};
  }
  if (compact) {
    out.Item = buildLocalSessionItemFromFolds(agent, rootID, rootTitle, folds, path, syncedSum, anyRecorded,
                                              static_cast<int>(subagents.size()), pol);
    return out;
  }
  // The times are read once: a session can hold thousands of events.
  std::vector<std::optional<Time>> times;
  times.reserve(out.Events.size());
  for (const auto& ev : out.Events) times.push_back(parseEventTimestamp(ev));
  std::vector<size_t> order(out.Events.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto& evs = out.Events;
  // This is the order KeyLess spells out for the folds, and the two must change together. Ties are
  // left to the stable sort, which keeps source and file order; KeyLess names those as source and
  // index.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto& ta = times[a];
    const auto& tb = times[b];
    const bool sameTime = (!ta && !tb) || (ta && tb && *ta == *tb);
    if (!sameTime) {
      if (ta.has_value() != tb.has_value()) return ta.has_value();
      return *ta < *tb;
    }
    if (evs[a].Timestamp == evs[b].Timestamp) {
      const bool ra = evs[a].SessionID == rootID, rb = evs[b].SessionID == rootID;
      if (ra != rb) return ra;
      return evs[a].EventUID < evs[b].EventUID;
    }
    return evs[a].Timestamp < evs[b].Timestamp;
  });
  std::vector<model::Event> sorted;
  sorted.reserve(order.size());
  // Indexes were sorted instead of events, so each event is moved just once, into its final place.
  for (size_t i : order) sorted.push_back(std::move(out.Events[i]));
  out.Events = std::move(sorted);
  out.Item = buildLocalSessionItem(agent, rootID, rootTitle, out.Events, path, syncedSum, anyRecorded,
                                   static_cast<int>(subagents.size()), pol);
  return out;
}

// ---- JSON -----------------------------------------------------------------------------------

json::Value ToJSON(const LocalSessionItem& it) {
  // AppendItem writes the same object by hand. A member added, renamed or made optional here has
  // to change there as well.
  json::Value v = json::Value::object();
  v["session_key"] = it.SessionKey;
  v["agent_type"] = it.AgentType;
  v["session_id"] = it.SessionID;
  v["title"] = it.Title;
  v["first_prompt"] = it.FirstPrompt;
  v["latest_summary"] = it.LatestSummary;
  v["project_key"] = it.ProjectKey;
  v["project_name"] = it.ProjectName;
  v["workspace_path"] = it.WorkspacePath;
  v["git_repo"] = it.GitRepo;
  v["git_branch"] = it.GitBranch;
  v["model"] = it.Model;
  v["turn_count"] = it.TurnCount;
  v["synced_turns"] = it.SyncedTurns;
  if (it.SubagentCount != 0) v["subagent_count"] = it.SubagentCount;
  v["sync_status"] = it.SyncStatus;
  v["policy_decision"] = it.PolicyDecision;
  v["tokens"] = model::ToJSON(it.Tokens);
  // The array is created before the loop so that an empty list comes out as [] and not as a
  // missing or null member.
  v["tools_used"] = json::Value::array();
  for (const auto& t : it.ToolsUsed) v["tools_used"].push_back(t);
  v["files_touched"] = json::Value::array();
  for (const auto& f : it.FilesTouched) v["files_touched"].push_back(f);
  v["first_activity_at"] = it.FirstActivityAt;
  v["last_activity_at"] = it.LastActivityAt;
  v["transcript_path"] = it.TranscriptPath;
  return v;
}

json::Value ToJSON(const ScanResult& r) {
  // appendScanAnswerHead and AppendScanResultJSON write the same answer as text, so the member
  // names must stay in step with theirs.
  json::Value v = json::Value::object();
  v["start_date"] = r.StartDate;
  v["end_date"] = r.EndDate;
  v["days"] = r.Days;
  v["total"] = r.Total;
  v["by_agent"] = json::Value::object();
  for (const auto& [k, n] : r.ByAgent) v["by_agent"][k] = n;
  v["projects"] = json::Value::array();
  for (const auto& p : r.Projects) v["projects"].push_back(p);
  v["sessions"] = json::Value::array();
  for (const auto& s : r.Sessions) v["sessions"].push_back(ToJSON(s));
  return v;
}

namespace {

void AppendInt(std::string& out, int64_t n) {
  // The longest 64-bit value has 20 characters with its sign, so the conversion cannot run out of
  // room and its error code needs no check. It writes no terminator, hence the end pointer in the
  // append.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// The key is copied unescaped, so it must be a plain literal. The comma is written every time, and
// whoever closes the object has to replace or remove the last one.
void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
  json::AppendQuoted(out, value);
  out.push_back(',');
}

void AppendMember(std::string& out, std::string_view key, int64_t value) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
  AppendInt(out, value);
  out.push_back(',');
}

void AppendList(std::string& out, std::string_view key, const std::vector<std::string>& list) {
  out.push_back('"');
  out.append(key);
  out.append("\":[");
  // Separators go between elements here, so an empty list gives [] with nothing to take back; the
  // comma after the bracket follows the AppendMember convention.
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    json::AppendQuoted(out, list[i]);
  }
  out.append("],");
}

void AppendItem(std::string& out, const LocalSessionItem& it) {
  out.push_back('{');
  AppendMember(out, "session_key", it.SessionKey);
  AppendMember(out, "agent_type", it.AgentType);
  AppendMember(out, "session_id", it.SessionID);
  AppendMember(out, "title", it.Title);
  AppendMember(out, "first_prompt", it.FirstPrompt);
  AppendMember(out, "latest_summary", it.LatestSummary);
  AppendMember(out, "project_key", it.ProjectKey);
  AppendMember(out, "project_name", it.ProjectName);
  AppendMember(out, "workspace_path", it.WorkspacePath);
  AppendMember(out, "git_repo", it.GitRepo);
  AppendMember(out, "git_branch", it.GitBranch);
  AppendMember(out, "model", it.Model);
  AppendMember(out, "turn_count", it.TurnCount);
  AppendMember(out, "synced_turns", it.SyncedTurns);
  if (it.SubagentCount != 0) AppendMember(out, "subagent_count", it.SubagentCount);
  AppendMember(out, "sync_status", it.SyncStatus);
  AppendMember(out, "policy_decision", it.PolicyDecision);
  out.append("\"tokens\":{");
  AppendMember(out, "input_tokens", it.Tokens.InputTokens);
  AppendMember(out, "output_tokens", it.Tokens.OutputTokens);
  AppendMember(out, "cache_read_tokens", it.Tokens.CacheReadTokens);
  AppendMember(out, "cache_creation_tokens", it.Tokens.CacheCreationTokens);
  AppendMember(out, "reasoning_tokens", it.Tokens.ReasoningTokens);
  AppendMember(out, "total_tokens", it.Tokens.TotalTokens);
  // The last member left a comma, which becomes the closing brace. This works because the members
  // before it are written unconditionally, and it is why an optional member can be left out
  // without separate comma handling.
  out.back() = '}';
  out.push_back(',');
  AppendList(out, "tools_used", it.ToolsUsed);
  AppendList(out, "files_touched", it.FilesTouched);
  AppendMember(out, "first_activity_at", it.FirstActivityAt);
  AppendMember(out, "last_activity_at", it.LastActivityAt);
  AppendMember(out, "transcript_path", it.TranscriptPath);
  out.back() = '}';
}

}  // namespace

// The item's JSON is made once and kept as text next to the few fields held separately, so the
// item itself need not be kept to write it out.
listedItem makeListedItem(const LocalSessionItem& item) {
  listedItem l;
  // The item's texts and about 600 bytes of names, numbers and marks: one allocation for most
  // items instead of one per doubling, and the text is kept at about its size.
  size_t texts = 640;
  for (const std::string* s :
       {&item.SessionKey, &item.AgentType, &item.SessionID, &item.Title, &item.FirstPrompt, &item.LatestSummary,
        &item.ProjectKey, &item.ProjectName, &item.WorkspacePath, &item.GitRepo, &item.GitBranch, &item.Model,
        &item.SyncStatus, &item.PolicyDecision, &item.FirstActivityAt, &item.LastActivityAt, &item.TranscriptPath}) {
    texts += s->size();
  }
  for (const auto* list : {&item.ToolsUsed, &item.FilesTouched}) {
    // The extra 3 bytes are an element's two quotes and its comma. Escaped characters can make the
    // text longer than this sum; the string then just grows.
    for (const auto& x : *list) texts += x.size() + 3;
  }
  l.JSON.reserve(texts);
  AppendItem(l.JSON, item);
  // Shrinking costs another allocation and copy, so it happens only when the spare room exceeds an
  // eighth of the text: 4000 bytes with 600 spare are shrunk, with 400 they are left.
  if (l.JSON.capacity() - l.JSON.size() > l.JSON.size() / 8) l.JSON.shrink_to_fit();
  l.SessionKey = item.SessionKey;
  l.AgentType = item.AgentType;
  l.LastActivityAt = item.LastActivityAt;
  l.ProjectLabel = std::string(str::TrimSpace(item.ProjectName));
  // The key stands in when the name is blank; the label stays empty if both are.
  if (l.ProjectLabel.empty()) l.ProjectLabel = std::string(str::TrimSpace(item.ProjectKey));
  return l;
}

// The sessions array is left open on purpose. The caller appends the items with commas between
// them and then closes both the array and the object.
void appendScanAnswerHead(std::string& out, const ScanResult& r) {
  out.push_back('{');
  AppendMember(out, "start_date", r.StartDate);
  AppendMember(out, "end_date", r.EndDate);
  AppendMember(out, "days", r.Days);
  AppendMember(out, "total", r.Total);
  out.append("\"by_agent\":{");
  for (const auto& [k, n] : r.ByAgent) {
    json::AppendQuoted(out, k);
    out.push_back(':');
    AppendInt(out, n);
    out.push_back(',');
  }
  // With no agents the last character is the opening brace, so nothing is removed and the result
  // is an empty object.
  if (out.back() == ',') out.pop_back();
  out.append("},");
  AppendList(out, "projects", r.Projects);
  out.append("\"sessions\":[");
}

// The answer is appended, so text already in out is kept, and the reserve counts its size too.
void AppendScanResultJSON(std::string& out, const ScanResult& r) {
  // About 1.6 KiB an item: one allocation for most answers.
  out.reserve(out.size() + 256 + r.Sessions.size() * 1700);
  appendScanAnswerHead(out, r);
  for (size_t i = 0; i < r.Sessions.size(); ++i) {
    if (i) out.push_back(',');
    AppendItem(out, r.Sessions[i]);
  }
  out.append("]}");
}

json::Value ToJSON(const AgentStats& s) {
  json::Value v = json::Value::object();
  v["sessions"] = s.Sessions;
  v["turns"] = s.Turns;
  v["events_queued"] = s.EventsQueued;
  return v;
}

json::Value ToJSON(const Summary& s) {
  json::Value v = json::Value::object();
  v["days"] = s.Days;
  v["sessions_scanned"] = s.SessionsScanned;
  v["turns_parsed"] = s.TurnsParsed;
  v["events_queued"] = s.EventsQueued;
  v["by_agent"] = json::Value::object();
  for (const auto& [k, a] : s.ByAgent) v["by_agent"][k] = ToJSON(a);
  return v;
}

// The key, model, tools and latest summary are left out when empty, so readers must accept their
// absence. The name and the two counts are written even when empty or zero.
json::Value ToJSON(const SubagentPreviewSummary& s) {
  json::Value v = json::Value::object();
  if (!s.SubagentKey.empty()) v["subagent_key"] = s.SubagentKey;
  v["subagent_name"] = s.SubagentName;
  if (!s.Model.empty()) v["model"] = s.Model;
  v["turn_count"] = s.TurnCount;
  v["total_tokens"] = s.TotalTokens;
  if (!s.ToolsUsed.empty()) {
    v["tools_used"] = json::Value::array();
    for (const auto& t : s.ToolsUsed) v["tools_used"].push_back(t);
  }
  if (!s.LatestSummary.empty()) v["latest_summary"] = s.LatestSummary;
  return v;
}

json::Value ToJSON(const LocalSessionPreview& p) {
  json::Value v = json::Value::object();
  v["session"] = ToJSON(p.Session);
  v["turns"] = json::Value::array();
  for (const auto& ev : p.Turns) v["turns"].push_back(model::ToJSON(ev));
  // Unlike turns, which come out as [] when there are none, this member is absent for a session
  // without subagent summaries.
  if (!p.SubagentSummaries.empty()) {
    v["subagent_summaries"] = json::Value::array();
    for (const auto& s : p.SubagentSummaries) v["subagent_summaries"].push_back(ToJSON(s));
  }
  return v;
}

}  // namespace tl::sync
