// The machinery under every backfill consumer: the scan's shared context, the JSON Lines
// stream with its byte prefilter, the one time rule, the back-filled event with its stable id,
// the dispatch of a file to its agent's consumer, and the state advance after a sync.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/bytesearch.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "parser/parser.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/thread_kept.h"
#include "redact/redact.h"
#include "sync/internal.h"
#include "sync/sync.h"

namespace tl::sync {

namespace {

// Reads of a size that stays in the processor's cache between the copy from the file and the
// passes over the bytes that follow it (the line search, the record checks, the decode), with
// every parse thread reading at once: measured faster than reads of 1 MiB, though a line that
// spans two reads (tool output runs to hundreds of KiB) is copied once more.
constexpr size_t kStreamBuffer = 128 << 10;
// One line is held at a time; a longer one (no agent writes such a record) is read past.
constexpr int64_t kMaxStreamLine = 64 << 20;

std::mutex gOpenerMu;
TranscriptOpener gOpener;  // empty: open the file
std::atomic<int64_t> gOpens{0};
std::atomic<int64_t> gStreamed{0};

parser::ByteSource Counted(parser::ByteSource src) {
  return [src = std::move(src)](char* buf, size_t cap) -> Result<size_t> {
    auto n = src(buf, cap);
    if (n) gStreamed.fetch_add(int64_t(*n), std::memory_order_relaxed);
    return n;
  };
}

// The file's bytes from `offset` on.
Result<parser::ByteSource> OpenTranscript(std::string_view path, int64_t offset = 0) {
  TranscriptOpener opener;
  {
    std::lock_guard lock(gOpenerMu);
    opener = gOpener;
  }
  gOpens.fetch_add(1, std::memory_order_relaxed);
  if (!opener) {
    auto src = parser::openFileSource(path, offset);
    if (!src) return Fail(src.error());
    return Counted(std::move(*src));
  }
  auto src = opener(path);
  if (!src) return Fail(src.error());
  // A test's source starts at the first byte: what lies before the offset is read past.
  std::string skip(64 << 10, '\0');
  for (int64_t left = offset; left > 0;) {
    auto n = (*src)(skip.data(), size_t(std::min<int64_t>(left, int64_t(skip.size()))));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    left -= int64_t(*n);
  }
  return Counted(std::move(*src));
}

// The JSON Lines stream under both entry points. With `expect`, the source starts at that
// checkpoint's line: it must be that line (else the stream stops and `moved` is set), and it is
// handled without the prefilter.
Status StreamRecords(const parser::ByteSource& src, const linePrefilter& prefilter, const recordHandler& handler,
                     int64_t start, streamPosition* position, const turnCheckpoint* expect, bool* moved) {
  parser::ThreadJSONDoc doc;
  int64_t at = start;
  bool first = expect != nullptr;
  bool stop = false;
  parser::ByteSource stoppable = [&src, &stop](char* buf, size_t cap) -> Result<size_t> {
    if (stop) return size_t{0};
    return src(buf, cap);
  };
  auto onLine = [&](const parser::LineView& line) {
    const int64_t lineStart = at;
    at += line.Length + (line.Terminated ? 1 : 0);
    if (stop) return;
    const bool checked = first;
    if (first) {
      first = false;
      if (line.Overlong || line.Length != expect->LineLength ||
          checkpointLineDigest(line.Text) != expect->LineDigest) {
        stop = true;
        return;
      }
    } else {
      if (line.Overlong || line.Text.empty()) return;
      if (prefilter && !prefilter(line.Text)) return;
    }
    auto obj = doc->ParseObject(line.Text, true);
    if (!obj) {
      if (checked) stop = true;
      return;
    }
    if (position) {
      position->LineStart = lineStart;
      position->LineLength = line.Length;
      position->Text = line.Text;
    }
    handler(*obj);
  };
  auto st = parser::forEachLine(expect ? stoppable : src, kStreamBuffer, kMaxStreamLine, onLine);
  if (!st) return st;
  if (moved) *moved = stop || first;
  return {};
}

std::string HomeOrSystem(std::string_view userHome) {
  std::string h(str::TrimSpace(userHome));
  if (h.empty()) {
    auto sys = platform::UserHomeDir();
    if (sys) h = std::string(str::TrimSpace(*sys));
  }
  if (!h.empty()) h = platform::CleanPath(h);
  return h;
}

const std::vector<model::Event>& EmptyEvents() {
  static const std::vector<model::Event> empty;
  return empty;
}

}  // namespace

const std::vector<model::Event>& parsedSession::events() const { return Events ? *Events : EmptyEvents(); }

model::Project scanParseContext::detectProject(std::string_view folder) const {
  return project::Detect(projCache.get(), folder);
}

std::shared_ptr<scanParseContext> newScanParseContext(std::string_view userHome) {
  auto ctx = std::make_shared<scanParseContext>();
  ctx->homeDir = HomeOrSystem(userHome);
  ctx->projCache = std::make_shared<project::Cache>(ctx->homeDir);
  return ctx;
}

model::Project detectProject(const scanParseContext* ctx, std::string_view folder) {
  if (!ctx || !ctx->projCache) return project::Detect(folder);
  return ctx->detectProject(folder);
}

bool containsAnyBytes(std::string_view line, std::initializer_list<std::string_view> needles) {
  return bytes::ContainsAny(line, needles);
}

TranscriptOpener setTranscriptOpener(TranscriptOpener opener) {
  std::lock_guard lock(gOpenerMu);
  std::swap(gOpener, opener);
  return opener;
}

int64_t transcriptOpenCount() { return gOpens.load(std::memory_order_relaxed); }

int64_t transcriptBytesStreamed() { return gStreamed.load(std::memory_order_relaxed); }

size_t checkpointLineDigest(std::string_view text) { return std::hash<std::string_view>{}(text); }

Status streamJSONLLinesFrom(const parser::ByteSource& src, const linePrefilter& prefilter,
                            const recordHandler& handler, int64_t start, streamPosition* position) {
  return StreamRecords(src, prefilter, handler, start, position, nullptr, nullptr);
}

Status streamJSONLLines(std::string_view path, const linePrefilter& prefilter, const recordHandler& handler) {
  auto src = OpenTranscript(path);
  if (!src) return Fail(src.error());
  return streamJSONLLinesFrom(*src, prefilter, handler);
}

Time parseTimestamp(const parser::MaybeObject& record, Time fallback) {
  return timestampOfMembers([&record](std::string_view key) { return parser::Get(record, key); }, fallback);
}

namespace {

std::string UIDOfRedacted(std::string_view agent, std::string_view sessionID, std::string_view turnID, Time turnTime,
                          std::string_view redactedPrompt) {
  // "agent|session|turn|time|prompt", appended in place into this thread's buffer: one per
  // back-filled turn, and its capacity is kept from turn to turn.
  const std::string when = FormatRFC3339Nano(turnTime);
  std::string& text = platform::ThreadKept<std::string>();
  text.clear();
  for (std::string_view part : {agent, sessionID, turnID, std::string_view(when)}) {
    text += part;
    text += '|';
  }
  text += redactedPrompt;
  // "sync_" and the first 24 hex digits of the digest: only those 12 bytes are written out.
  const std::string digest = crypto::Sha256Raw(text);
  if (text.capacity() > (1u << 20)) std::string().swap(text);  // a huge prompt's buffer is not kept
  std::string uid;
  uid.reserve(5 + 24);
  uid = "sync_";
  crypto::AppendHex(uid, std::string_view(digest).substr(0, 12));
  return uid;
}

}  // namespace

std::string deterministicUID(std::string_view agent, std::string_view sessionID, std::string_view turnID, Time turnTime,
                             std::string_view prompt) {
  return UIDOfRedacted(agent, sessionID, turnID, turnTime, redact::Text(prompt));
}

namespace {

std::string TurnIDOf(const backfillTurn& turn) { return "sync-turn-" + std::to_string(turn.TurnNumber); }

// The turn's "sync_" id from the prompt its event keeps. That prompt is the redacted prompt,
// trimmed and cut to its limit: when neither step changed it (a trimmed prompt, shorter than the
// limit), it is the text the id is made of, and the prompt is not redacted a second time.
std::string TurnUID(const backfillTurn& turn, std::string_view turnID, std::string_view eventPrompt) {
  if (str::TrimSpace(turn.Prompt).size() == turn.Prompt.size() &&
      str::RuneCount(eventPrompt) < parser::kMaxEventTextRunes) {
    return UIDOfRedacted(turn.Agent, turn.SessionID, turnID, turn.TurnTime, eventPrompt);
  }
  return deterministicUID(turn.Agent, turn.SessionID, turnID, turn.TurnTime, turn.Prompt);
}

}  // namespace

std::string turnFigures::Summary() const {
  if (MadeSummary) return *MadeSummary;
  // As the event's finalize step writes its summaries, and as a fold reads them back.
  const std::string response = parser::CleanEventText(Response);
  std::string work = model::BuildWorkSummary(model::HookTurnComplete, Prompt, response, ToolsUsed);
  if (auto w = str::TrimSpace(work); !w.empty()) return w.size() == work.size() ? work : std::string(w);
  return std::string(str::TrimSpace(response));
}

namespace {

constexpr size_t kLongResponse = 64 << 10;

}  // namespace

turnFigures backfillTurnFigures(backfillTurn&& turn, std::shared_ptr<const model::Project> project) {
  const std::string turnID = TurnIDOf(turn);
  turnFigures f;
  f.Timestamp = FormatRFC3339(turn.TurnTime);
  // The text above holds the time in whole seconds, which is what a fold reads back from it.
  const int64_t ns = UnixNano(turn.TurnTime);
  constexpr int64_t kSecond = 1'000'000'000;
  if (ns > std::numeric_limits<int64_t>::min() + kSecond) {
    const int64_t floored = ns - ((ns % kSecond) + kSecond) % kSecond;
    f.When = Time(std::chrono::nanoseconds(floored));
  } else if (auto t = ParseRFC3339(f.Timestamp)) {
    f.When = *t;
  }
  f.Prompt = parser::CleanEventText(turn.Prompt);
  f.UID = TurnUID(turn, turnID, f.Prompt);
  f.SessionID = std::move(turn.SessionID);
  f.Response = std::move(turn.Response);
  if (const auto m = str::TrimSpace(turn.Model); m.size() == turn.Model.size()) {
    f.Model = std::move(turn.Model);
  } else {
    f.Model = std::string(m);
  }
  f.Project_ = project ? std::move(project) : std::make_shared<const model::Project>(parser::ProjectOfFolder(turn.CWD));
  f.ToolsUsed = std::move(turn.Tools);
  f.FilesTouched = std::move(turn.Files);
  f.Tokens = turn.Tokens;
  f.Tokens.Normalize();
  f.TranscriptPath = std::move(turn.TranscriptPath);
  // A file's turns are held until its end: a long response is not kept that long, its summary
  // (all that is read of it) is made now.
  if (f.Response.size() > kLongResponse) {
    f.MadeSummary = f.Summary();
    f.Response = std::string();
  }
  return f;
}

model::Event buildBackfillEventWithProject(backfillTurn&& turn, const config::Config& cfg,
                                           std::optional<model::Project> project) {
  const std::string turnID = TurnIDOf(turn);
  parser::TurnFacts in;
  in.CWD = turn.CWD;
  in.Model = turn.Model;
  in.Prompt = turn.Prompt;
  in.Response = turn.Response;
  in.Tokens = turn.Tokens;
  in.ToolsUsed = std::move(turn.Tools);
  in.FilesTouched = std::move(turn.Files);
  in.Status = "completed";
  // In key order, as the finalize step would sort them.
  in.RawMeta["backfill"] = true;
  in.RawMeta["transcript_path"] = turn.TranscriptPath;
  in.Config = &cfg;
  in.Timestamp = turn.TurnTime;
  auto ev = parser::FinalizeTurnWithProject(turn.Agent, model::HookTurnComplete, turn.SessionID, turnID,
                                            std::move(in), std::move(project));
  ev.EventUID = TurnUID(turn, turnID, ev.Prompt);
  return ev;
}

model::Event buildBackfillEventWithProject(const backfillTurn& turn, const config::Config& cfg,
                                           const std::optional<model::Project>& project) {
  return buildBackfillEventWithProject(backfillTurn(turn), cfg, project);
}

model::Event buildBackfillEvent(const backfillTurn& turn, const config::Config& cfg) {
  return buildBackfillEventWithProject(turn, cfg, std::nullopt);
}

Status advanceSessionState(const state::Store* store, std::string_view agent, std::string_view sessionID,
                           std::string_view transcriptPath, int64_t offset, int64_t turnCount,
                           const std::optional<model::TokenUsage>& lastCodexTotal) {
  if (!store) return {};
  const std::string key = parser::StateKey(sessionID, transcriptPath);
  if (key.empty()) return {};
  const std::string a(agent);
  state::SessionState s;
  if (auto loaded = store->Load(a, key)) s = *loaded;
  if (s.TranscriptOffset < offset) s.TranscriptOffset = offset;
  // The state counts turns in an int; a count beyond it is held at its largest value.
  const int64_t clamped = std::min<int64_t>(turnCount, std::numeric_limits<int>::max());
  if (s.TurnCount < clamped) s.TurnCount = int(clamped);
  auto path = str::TrimSpace(transcriptPath);
  if (!path.empty()) s.TranscriptPath = std::string(path);
  s.SetSyncedTurns(s.TurnCount);
  if (lastCodexTotal) s.LastCodexTotal = *lastCodexTotal;
  return store->Save(a, key, s);
}

Result<parsedFileResult> parseTranscriptFileWithContext(std::string_view agent, std::string_view path, Time cutoff,
                                                        Time fallback, const agentMetadata& meta,
                                                        const config::Config& cfg, scanParseContext* ctx,
                                                        turnSink sink) {
  if (agent == model::AgentCodex) return parseCodexHistoryStream(path, cutoff, fallback, meta.Codex, cfg, ctx, sink);
  if (agent == model::AgentCursor) return parseCursorHistoryStream(path, cutoff, fallback, ctx, cfg, sink);
  if (agent == model::AgentWorkBuddy) {
    return parseWorkBuddyHistoryStream(path, cutoff, fallback, meta.WorkBuddy, cfg, ctx, sink);
  }
  if (agent == model::AgentAntigravity) {
    return parseAntigravityHistoryStream(path, cutoff, fallback, meta.Antigravity, cfg, ctx, sink);
  }
  if (agent == model::AgentClaudeCode) return parseClaudeHistoryStream(path, cutoff, fallback, ctx, cfg, sink);
  return Fail(Errorf("unsupported agent: {}", agent));
}

bool resumableAgent(std::string_view agent) {
  return agent == model::AgentClaudeCode || agent == model::AgentCodex;
}

Result<parsedFileResult> resumeTranscriptFile(std::string_view agent, std::string_view path,
                                              const turnCheckpoint& from, Time cutoff, Time fallback,
                                              const agentMetadata& meta, const config::Config& cfg,
                                              scanParseContext* ctx, turnSink sink) {
  if (agent == model::AgentClaudeCode) {
    return runConsumerFrom(path, from, newClaudeHistoryConsumer(path, cutoff, fallback, ctx, cfg, &from, sink));
  }
  if (agent == model::AgentCodex) {
    return runConsumerFrom(path, from,
                           newCodexHistoryConsumer(path, cutoff, fallback, meta.Codex, cfg, ctx, &from, sink));
  }
  return Fail(Errorf("unsupported agent: {}", agent));
}

}  // namespace tl::sync

namespace tl::sync {

std::string fileStem(std::string_view path) {
  std::string base = platform::BaseName(path);
  auto dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

Result<parsedFileResult> runConsumer(std::string_view path, const historyConsumer& c) {
  auto src = OpenTranscript(path);
  if (!src) return Fail(src.error());
  auto st = streamJSONLLinesFrom(*src, c.Prefilter, c.Handle, 0, c.Position.get());
  if (!st) return Fail(st.error());
  return c.Finish();
}

namespace {

constexpr int64_t kCheckedBefore = 4 << 10;

// Reads exactly n bytes (fewer at the end of the source).
Result<std::string> ReadSome(const parser::ByteSource& src, int64_t n) {
  std::string out(size_t(n), '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto r = src(out.data() + got, out.size() - got);
    if (!r) return Fail(r.error());
    if (*r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

}  // namespace

Status checkpointBytesBefore(std::string_view path, turnCheckpoint& at) {
  const int64_t n = std::min(at.Offset, kCheckedBefore);
  // Read beside the stream, from the file itself: no stream of the file is opened.
  auto src = parser::openFileSource(path, at.Offset - n);
  if (!src) return Fail(src.error());
  auto bytes = ReadSome(*src, n);
  if (!bytes) return Fail(bytes.error());
  if (int64_t(bytes->size()) != n) return Fail(ErrCheckpointMoved);
  at.BeforeLength = n;
  at.BeforeDigest = checkpointLineDigest(*bytes);
  return {};
}

Result<parsedFileResult> runConsumerFrom(std::string_view path, const turnCheckpoint& from, const historyConsumer& c) {
  // One open for the checked bytes before the offset and the rest of the file.
  if (from.BeforeLength < 0 || from.BeforeLength > from.Offset) return Fail(ErrCheckpointMoved);
  auto src = OpenTranscript(path, from.Offset - from.BeforeLength);
  if (!src) return Fail(src.error());
  auto before = ReadSome(*src, from.BeforeLength);
  if (!before) return Fail(before.error());
  if (int64_t(before->size()) != from.BeforeLength || checkpointLineDigest(*before) != from.BeforeDigest) {
    return Fail(ErrCheckpointMoved);
  }
  bool moved = false;
  auto st = StreamRecords(*src, c.Prefilter, c.Handle, from.Offset, c.Position.get(), &from, &moved);
  if (!st) return Fail(st.error());
  if (moved) return Fail(ErrCheckpointMoved);
  return c.Finish();
}

}  // namespace tl::sync
