#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace tl {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  const ErrorCode* err = nullptr;  // set once, when cancelled
  std::vector<std::weak_ptr<State>> children;
  bool background = false;  // never ends, so children need not register

  // The error this state has ended with, looking at deadlines and parents too.
  const ErrorCode* Ended() {
    for (State* s = this; s != nullptr; s = s->parent.get()) {
      std::lock_guard lock(s->mu);
      if (s->err != nullptr) return s->err;
      if (s->deadline && Clock::now() >= *s->deadline) return &ErrDeadlineExceeded;
    }
    return nullptr;
  }

  void Cancel(const ErrorCode* why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (err != nullptr) return;
      // As in Go, a context whose deadline has already passed stays "deadline exceeded".
      if (deadline && Clock::now() >= *deadline) why = &ErrDeadlineExceeded;
      err = why;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(why);
    }
  }
};

Context Context::Background() {
  static const auto root = [] {
    auto s = std::make_shared<State>();
    s->background = true;
    return s;
  }();
  return Context(root);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  if (parent.s_) {
    if (const ErrorCode* e = parent.s_->Ended()) {
      s->err = e;
    } else if (!parent.s_->background) {
      // Check and register under the parent's lock: a Cancel racing with us either sees this
      // child in its list or has already set err, which the child then inherits. (Checking
      // outside the lock alone could leave a child that WaitFor never wakes.)
      std::lock_guard lock(parent.s_->mu);
      if (parent.s_->err != nullptr) {
        s->err = parent.s_->err;
      } else {
        auto& kids = parent.s_->children;
        // A long-lived parent sees many short children; drop the ones already gone.
        if (kids.size() >= 64 && kids.size() % 64 == 0) {
          std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
        }
        kids.push_back(s);
      }
    }
    // Inherit the nearest deadline so Remaining() and WaitFor() see it directly.
    for (State* p = parent.s_.get(); p != nullptr; p = p->parent.get()) {
      std::lock_guard lock(p->mu);
      if (p->deadline && (!s->deadline || *p->deadline < *s->deadline)) s->deadline = p->deadline;
    }
  }
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->Cancel(&ErrCanceled);
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point t) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx.s_->mu);
    if (!ctx.s_->deadline || t < *ctx.s_->deadline) ctx.s_->deadline = t;
  }
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

bool Context::Done() const { return s_ && s_->Ended() != nullptr; }

std::optional<Error> Context::Err() const {
  if (!s_) return std::nullopt;
  if (const ErrorCode* e = s_->Ended()) return Error(*e);
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

Context::Clock::duration Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::chrono::hours(24 * 365);
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::WaitFor(Clock::duration d) const {
  if (!s_) return false;
  auto until = Clock::now() + d;
  if (auto dl = Deadline(); dl && *dl < until) until = *dl;
  // Parents cancel their children, so waiting on this state's own signal suffices.
  std::unique_lock lock(s_->mu);
  s_->cv.wait_until(lock, until, [&] { return s_->err != nullptr; });
  lock.unlock();
  return Done();
}

}  // namespace tl
