// Times the built `hook` command end to end, as Claude Code runs it on a Stop: a 100 MB
// transcript of which only the last 10 lines are new since the previous call. Prints the median
// and the spread over repeated runs; it reports figures and never fails.
//
//   hook_timing [path/to/trace-loom-gui] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "testutil/testutil.h"

using namespace tl;

namespace {

std::string AssistantLine(int i) {
  json::Value msg = {{"id", "msg_" + std::to_string(i)},
                     {"model", "claude-sonnet-4-5"},
                     {"content", json::Value::array({{{"type", "text"}, {"text", std::string(400, 'a' + i % 26)}}})},
                     {"usage", {{"input_tokens", 100}, {"output_tokens", 20}}}};
  return json::Marshal(json::Value{{"type", "assistant"}, {"message", msg}}) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : "build/ci/trace-loom-gui";
  int runs = argc > 2 ? std::stoi(argv[2]) : 20;
  testutil::TempDir data, user;
  std::string transcript = user.Path("transcript.jsonl");

  std::string chunk;
  for (int i = 0; i < 1000; ++i) chunk += AssistantLine(i);
  std::string big;
  while (big.size() < (100u << 20)) big += chunk;
  if (!platform::WriteFile(transcript, big)) return 1;
  data.Write("policy.json", R"({"frontend_enabled": true, "upload_mode": "manual"})" "\n");

  const std::string payload = json::Marshal(
      json::Value{{"session_id", "bench"}, {"transcript_path", transcript}, {"cwd", user.path()}});
  platform::RunSpec spec;
  spec.program = binary;
  spec.args = {"hook", "--agent", "claude-code", "--event", "Stop"};
  spec.env = {{"KESTREL_METRIC_HOME", data.path()}, {"HOME", user.path()}};
  spec.stdin_data = payload;

  // The first call consumes the whole transcript and saves the offset.
  if (auto r = platform::Run(spec); !r || r->exit_code != 0) {
    std::fprintf(stderr, "hook failed to run: %s\n", binary.c_str());
    return 1;
  }
  std::vector<double> ms;
  for (int run = 0; run < runs; ++run) {
    std::string fresh;
    for (int i = 0; i < 10; ++i) fresh += AssistantLine(run * 10 + i);
    (void)platform::AppendFile(transcript, fresh);
    auto start = std::chrono::steady_clock::now();
    auto r = platform::Run(spec);
    auto end = std::chrono::steady_clock::now();
    if (!r || r->exit_code != 0) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  double median = ms[ms.size() / 2];
  std::printf("hook Stop, 100 MB transcript, 10 new lines: median %.2f ms, min %.2f ms, max %.2f ms, p90 %.2f ms (%d runs)\n",
              median, ms.front(), ms.back(), ms[ms.size() * 9 / 10], runs);
  return 0;
}
