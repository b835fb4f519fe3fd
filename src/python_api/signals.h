// Ctrl-C during long calls. A signal that arrives while the module works is only noted by the
// interpreter; its handler (KeyboardInterrupt for SIGINT) runs when someone asks. The binding asks
// between the items of every long loop (interruption_point, common/interruption.h), every
// InterruptionCheck::kInterval of work: every call holds a SignalCheck (guarded, exceptions.h), and
// work done without the interpreter lock one that takes the lock back to ask (without_gil.h). A
// handler that raises stops the work and its exception is what the call raises; the objects the
// call was working on stay as they were before it.
#pragma once

#include "common/interruption.h"
#include "python_api/py.h"

namespace tavroacq::py {

// Runs the handlers of signals that arrived meanwhile: -1 with the exception set when one raised.
int check_signals();

// The check of a call that holds the interpreter lock.
class SignalCheck final : public InterruptionCheck {
 public:
  ~SignalCheck() = default;

 private:
  void check() override;
};

// How often work that runs without the lock takes it back to ask: taking it may wait for another
// thread's turn (5 ms at most on CPython), a cost to keep to a small share of the work.
inline constexpr std::chrono::milliseconds RELEASED_LOCK_INTERVAL{30};

// The check of work that runs without the lock: takes it back to run the handlers. When one
// raised it keeps the lock and throws Interrupted, with the exception pending.
class ReleasedLockCheck final : public InterruptionCheck {
 public:
  explicit ReleasedLockCheck(PyThreadState*& thread) : InterruptionCheck(RELEASED_LOCK_INTERVAL), thread_(thread) {}
  ~ReleasedLockCheck() = default;
  bool lock_held() const { return lock_held_; }

 private:
  void check() override;
  PyThreadState*& thread_;
  bool lock_held_ = false;
};

}  // namespace tavroacq::py
