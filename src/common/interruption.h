// Stopping a long loop of the core (over events, chunks or directory entries) from the thread that
// runs it, between two items: for Ctrl-C. The loops call interruption_point(); it runs the check
// that the caller installed on the thread, if any, once `interval` of work has passed since it last
// ran. To stop the work the check throws Interrupted, which unwinds it as std::bad_alloc would
// (everything it holds is released) up to the caller, who knows why it stopped. Without a check
// installed a point costs one thread-local read; with one, a decrement, and a read of the clock
// every millisecond or so of work.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tavroacq {

// What an installed check throws to stop the work.
struct Interrupted {};

class InterruptionCheck {
 public:
  static constexpr std::chrono::milliseconds kInterval{20};

  // Installed for the calling thread while it exists; the check installed before comes back after.
  explicit InterruptionCheck(std::chrono::nanoseconds interval = kInterval)
      : outer_(current_), interval_(interval.count()) {
    current_ = this;
  }
  InterruptionCheck(const InterruptionCheck&) = delete;
  InterruptionCheck& operator=(const InterruptionCheck&) = delete;

  static InterruptionCheck* current() { return current_; }

  void point() {
    if (--countdown_ > 0) return;
    const std::int64_t now = clock_now();
    // Items take from nanoseconds to milliseconds: the clock is read about every millisecond of
    // them, and at least every kMaxStride items (should they suddenly take longer).
    const std::int64_t elapsed = std::max<std::int64_t>(now - last_read_, 1);
    stride_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(stride_ * kReadEvery / elapsed, 1, kMaxStride));
    last_read_ = now;
    countdown_ = stride_;
    if (due_ == 0) {
      due_ = now + interval_;
    } else if (now >= due_) {
      due_ = now + interval_;
      check();
    }
  }

 protected:
  ~InterruptionCheck() { current_ = outer_; }
  // Runs when the interval has passed; throws Interrupted to stop the work.
  virtual void check() = 0;

 private:
  static constexpr std::int64_t kReadEvery = 1'000'000;  // ns
  static constexpr std::int64_t kMaxStride = 64;

  static std::int64_t clock_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }

  static inline thread_local InterruptionCheck* current_ = nullptr;
  InterruptionCheck* outer_;
  const std::int64_t interval_;  // ns
  std::int64_t due_ = 0;  // 0: the first point starts the interval
  std::int64_t last_read_ = 0;
  std::uint32_t stride_ = 1;
  std::uint32_t countdown_ = 1;
};

// Between two items of a long loop: may throw Interrupted (see above). A build without signal
// checks (bench/bench_signals.py's measure of their cost) has none.
inline void interruption_point() {
#ifndef TAVROACQ_NO_SIGNAL_CHECKS
  if (InterruptionCheck* check = InterruptionCheck::current()) check->point();
#endif
}

}  // namespace tavroacq
