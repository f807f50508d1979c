// Helpers for black-box tests of the built executable: run it as an agent or a user does,
// with its own data home and user home.
#pragma once

#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace tl::e2e {

struct Homes {
  testutil::TempDir data;
  testutil::TempDir user;

  std::map<std::string, std::string> Env() const {
    return {{"KESTREL_METRIC_HOME", data.path()}, {"HOME", user.path()}, {"USERPROFILE", user.path()},
            {"LANG", ""}, {"LC_ALL", ""}, {"LANGUAGE", ""}, {"LC_MESSAGES", ""}, {"KESTREL_METRIC_LANG", ""},
            {"TRACE_LOOM_INTERNAL", ""}, {"KESTREL_METRIC_SERVER_URL", ""}, {"KESTREL_METRIC_API_KEY", ""}};
  }

  platform::RunResult Run(const std::vector<std::string>& args, const std::string& input = "",
                          std::map<std::string, std::string> extra = {}) const {
    platform::RunSpec spec;
    spec.program = testutil::BinaryPath();
    spec.args = args;
    spec.env = Env();
    for (auto& [k, v] : extra) spec.env[k] = v;
    spec.stdin_data = input;
    spec.timeout = std::chrono::seconds(60);
    auto r = platform::Run(spec);
    if (!r) return platform::RunResult{};
#ifdef _WIN32
    // The C runtime's text streams end lines with "\r\n" there; readers of the replies (JSON)
    // and messages take either, so the cases compare the lines themselves.
    r->out = str::ReplaceAll(r->out, "\r\n", "\n");
    r->err = str::ReplaceAll(r->err, "\r\n", "\n");
#endif
    return *r;
  }

  // The events in the queue folder, in file-name order.
  // True while a slot of the queue holds a record: one a hook wrote, which its detached flush
  // names into the queue a moment after the hook ended.
  bool SlotHoldsARecord() const {
    auto slots = platform::ReadDir(data.Path("queue/.slots"));
    if (!slots) return false;
    for (const auto& e : *slots) {
      auto text = platform::ReadFile(data.Path("queue/.slots/" + e.name));
      if (text && text->find_first_not_of(' ') != std::string::npos) return true;
    }
    return false;
  }

  // The queued events; `settled`: once no slot holds a record any more (or 10 s have passed).
  std::vector<json::Value> QueuedEvents(bool settled = true) const {
    for (int i = 0; settled && i < 1000 && SlotHoldsARecord(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<json::Value> out;
    auto entries = platform::ReadDir(data.Path("queue"));
    if (!entries) return out;
    for (const auto& e : *entries) {
      if (e.is_dir || !e.name.ends_with(".json")) continue;
      auto text = platform::ReadFile(data.Path("queue/" + e.name));
      if (!text) continue;
      if (auto v = json::Parse(*text)) out.push_back(*v);
    }
    return out;
  }
};

// A folder that looks like a git clone with an origin remote and a branch.
inline std::string MakeGitRepo(const testutil::TempDir& dir, const std::string& rel, const std::string& remote,
                               const std::string& branch) {
  dir.Write(rel + "/.git/HEAD", "ref: refs/heads/" + branch + "\n");
  dir.Write(rel + "/.git/config", "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = " + remote +
                                      "\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n");
  return dir.Path(rel);
}

// A path as it is spliced between the quotes of a JSON string written by hand: its backslashes
// (a Windows path's separators) escaped once per level of JSON it sits in.
inline std::string InJSONString(std::string path, int levels = 1) {
  for (int i = 0; i < levels; ++i) path = str::ReplaceAll(path, "\\", "\\\\");
  return path;
}

// Waits until pred() holds or the time is up; returns pred().
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace tl::e2e
