// The Codex session watcher: a task of the desktop process that reads Codex's rollout files as
// they grow and turns new prompts and finished turns into live events, so Codex work is captured
// also when no hook call reports it. Its events take the same consent decision as hook events;
// it shares the session state files with the Codex hook, so a turn one of them reported moves
// the saved offset for both.
//
// Only the watcher's own task (run) touches it and its tracked files; polls never overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "config/config.h"
#include "model/event.h"
#include "parser/codex_meta.h"
#include "policy/policy.h"
#include "queue/queue.h"
#include "state/state.h"

namespace tl::gui {

class Server;

// One read window: 8 MiB.
inline constexpr int64_t kCodexReadWindow = int64_t(8) << 20;

// The watcher's view of one rollout file.
struct trackedCodexFile {
  std::string path;
  int64_t offset = 0;
  std::string sessionID;
  std::string cwd;
  std::string model;
  std::string parentThreadID;
  std::string lastPrompt;
  std::string lastResp;
  std::vector<std::string> toolsUsed;
  std::vector<std::string> filesTouched;
  std::optional<model::TokenUsage> prevTotal;
  std::optional<model::TokenUsage> latestTotal;
  std::optional<model::TokenUsage> prevSeenTotal;
  model::TokenUsage curLastSum;
  bool hasCurLast = false;
  int turnCount = 0;
  bool promptEmitted = false;
  bool turnDirty = false;
  bool sawTaskDone = false;
  std::optional<Time> turnStartedAt;
  // A line longer than one read window is being passed over up to its line feed.
  bool skippingLongLine = false;
  // The turn record shared with the hook (state::CodexTurn): the place of the last turn the
  // watcher met in it, and that of the current turn (0: none).
  int recordSeq = 0;
  int turnSeq = 0;

  void resetTurnBuffers();
  // The baseline's reading of one line: metadata and token totals, no prompts or answers.
  void applyLineMetaAndState(std::string_view line);
  // 0 nothing, 1 a new prompt, 2 turn activity, 3 a turn end.
  int consumeLine(std::string_view line, Time now);
  bool hasCompleteTokenSnapshot() const;
};

// What one read from an offset found: complete lines between start and end.
struct codexLineRead {
  int64_t start = 0;
  int64_t end = 0;
  std::vector<std::string> lines;
};
// The complete lines from `offset`, at most one window. With `skipping` set (a line longer than
// a window is being passed over) the bytes up to the first line feed are dropped; a full window
// without any line feed moves the end past it and sets `skipping`, a shorter one waits.
codexLineRead readCompleteJSONLLinesFromOffset(const std::string& path, int64_t offset, bool* skipping = nullptr);

// The rollout files of today and yesterday (UTC and the local zone) under each folder's
// "sessions", sorted by path.
std::vector<std::string> findRecentCodexRollouts(const std::vector<std::string>& codexDirs, Time now);

// Whether the folder is the assistant's workspace of the data home or lies inside it.
bool isAssistantWorkspacePath(const std::string& dataHome, std::string_view folder);

class codexWatcher : public std::enable_shared_from_this<codexWatcher> {
 public:
  explicit codexWatcher(std::weak_ptr<Server> srv) : srv_(std::move(srv)) {}
  ~codexWatcher();
  codexWatcher(const codexWatcher&) = delete;
  codexWatcher& operator=(const codexWatcher&) = delete;

  // pollOnce at once, then every 3 seconds until ctx ends.
  void run(const Context& ctx);
  void pollOnce(const Context& ctx);

  std::vector<std::string> codexConfigDirs(const policy::Policy& p) const;
  parser::CodexMetadata loadCodexProjects(const std::vector<std::string>& dirs) const;
  trackedCodexFile& getOrCreateTracked(const std::string& path);

  bool initialized() const { return initialized_; }
  const std::map<std::string, trackedCodexFile>& files() const { return files_; }
  // Waits for the flush tasks started so far (tests; the destructor does it too).
  void waitFlushes();

 private:
  // What one poll decided once, handed to the emitters.
  struct pollEnv {
    std::shared_ptr<Server> srv;
    std::string dataHome;      // as the server has it (blank: the default one)
    std::string resolvedHome;  // the data home resolved, for the assistant's workspace
    config::Config cfg;
    policy::Policy pol;
    bool policyBroken = false;
    bool quiet = false;  // paused or manual: read, emit and write nothing
    std::optional<state::Store> store;
    std::optional<queue::Queue> q;
    parser::CodexMetadata md;
    Time now{};
  };
  model::Event buildEvent(trackedCodexFile& tf, std::string_view hookEvent, const pollEnv& env,
                          const model::TokenUsage& tokens) const;
  static platform::HeldLock lockTurns(const pollEnv& env);
  bool emitPromptEvent(trackedCodexFile& tf, const pollEnv& env);
  bool emitTurnComplete(trackedCodexFile& tf, const pollEnv& env);
  // "allow" queues, "hold_pending" stages and asks, anything else drops; true when queued.
  bool deliver(const model::Event& ev, const trackedCodexFile& tf, const pollEnv& env, bool openQueue);
  void baseline(const std::vector<std::string>& files, const pollEnv& env);
  bool pollFile(const std::string& path, const pollEnv& env);
  void startFlush(const config::Config& cfg, const queue::Queue& q);

  std::weak_ptr<Server> srv_;
  bool initialized_ = false;
  std::map<std::string, trackedCodexFile> files_;
  struct flushTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex flushMu_;
  std::vector<flushTask> flushes_;
};

}  // namespace tl::gui
