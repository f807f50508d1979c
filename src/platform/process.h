// Child processes, never through a shell. Two shapes: a detached start with no standard
// streams (the hook's flush must never hold the agent's pipe open), and a run with arguments,
// environment, working folder, standard input, captured output, a time-out and the kill of the
// whole process tree.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tl::platform {

struct StartSpec {
  std::string program;             // path of the executable
  std::vector<std::string> args;   // arguments after the program name
  // Variables set on top of this process's environment (an empty value sets it empty).
  std::map<std::string, std::string> env;
  std::string dir;                 // working folder; empty: this process's
};

// Starts the program detached: its own session/process group, standard streams on the null
// device, no inherited descriptors, no console window; not waited for. A program named without
// a separator is looked up on the search path. An error when it cannot be started (a missing
// program or working folder included); once it runs, its fate is its own.
Status StartDetached(const StartSpec& spec);

// Whether RunDetached can run code detached here: a process that copies itself (POSIX). Where it
// cannot (Windows), the caller starts a program with StartDetached instead.
bool CanRunDetached();
// Runs `body` in a copy of this process that leaves it at once, as StartDetached's program
// would: its own session, standard streams on the null device, every other descriptor closed
// (whoever reads this process's output sees its end when this process exits), not waited for.
// The copy exits with body's result without this process's exit handlers. Cheaper than a start
// of a program (no exec, no loading), but only for a process with no other thread: a copy holds
// only the calling thread, and a lock another thread held stays held in it. An error when the
// copy cannot be made, or everywhere CanRunDetached is false.
Status RunDetached(const std::function<int()>& body);

// The swappable starter commands use for detached starts, so tests can record them.
using DetachedStarter = std::function<Status(const StartSpec&)>;

struct RunSpec {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // on top of this process's environment
  bool clear_env = false;                  // start from an empty environment instead
  std::string dir;
  std::optional<std::string> stdin_data;   // empty: standard input is the null device
  std::chrono::milliseconds timeout{0};    // 0: none
  size_t max_output = 64 << 20;            // cap per captured stream; the rest is discarded
  // When set, called with each chunk of standard output as it arrives (then not captured).
  std::function<void(std::string_view)> on_stdout;
  // The same for standard error.
  std::function<void(std::string_view)> on_stderr;
  // When positive: once the program has exited (or was killed), its output pipes are waited
  // for at most this long; a process it left behind that still holds them is then killed with
  // its group and the pipes closed (wait_delay_expired). 0: wait for the pipes to close.
  std::chrono::milliseconds wait_delay{0};
  // On Windows, when not empty, the command line exactly as the program receives it (for the
  // command interpreter, which parses its own); ignored elsewhere.
  std::string windows_command_line;
};

struct RunResult {
  int exit_code = -1;     // -1 when killed by a signal or time-out
  bool timed_out = false; // killed because spec.timeout or the context's deadline passed
  bool canceled = false;  // killed because the context was cancelled
  bool wait_delay_expired = false;  // output was still held open when wait_delay ran out
  std::string out;
  std::string err;
};

// Runs the program to its end (or the time-out / the context's end, which kill the whole
// process tree). An error only when the program could not be started (also when the context
// has already ended). A program named without a separator is looked up on the search path.
Result<RunResult> Run(const RunSpec& spec, const Context& ctx = Context::Background());

// LookPath's error when no directory of the search path holds the program.
inline constexpr ErrorCode ErrNotFound{"executable file not found in $PATH"};

// Looks a program up on the search path as Go's exec.LookPath does; a name holding a
// separator is taken as a path. Errors when not found.
Result<std::string> LookPath(const std::string& name);

}  // namespace tl::platform
