// Cancellation and deadlines for long operations, shaped like Go's context.Context: a context
// is cheap to copy, a child is done when its parent is, and Err() tells why it ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace tl {

inline constexpr ErrorCode ErrCanceled{"context canceled"};
inline constexpr ErrorCode ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A context that never ends.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; empty before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (a large value without one; zero when passed).
  Clock::duration Remaining() const;
  // Blocks until the context is done or `d` has passed; returns Done().
  bool WaitFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace tl
