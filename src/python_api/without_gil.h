// Running C++ work with the interpreter lock released, Ctrl-C still heard (see signals.h).
#pragma once

#include <optional>
#include <string>

#include "python_api/exceptions.h"
#include "python_api/signals.h"

namespace tavroacq::py {

// Runs `work` with the interpreter lock released, then runs the signal handlers (the call's
// result would otherwise come before the Ctrl-C pressed during it). False with the exception set
// when the work was interrupted or a handler raised. C++ exceptions cannot cross the re-taking of
// the lock: they are kept and raised as Python exceptions afterwards.
template <class Work>
bool without_gil(Work&& work) {
  std::optional<std::string> failure;
  bool no_memory = false;
  bool interrupted = false;
  PyThreadState* thread = PyEval_SaveThread();
  {
    ReleasedLockCheck check(thread);
    try {
      work();
    } catch (const Interrupted&) {
      interrupted = true;
    } catch (const std::bad_alloc&) {
      no_memory = true;
    } catch (const std::exception& e) {
      try {
        failure = e.what();
      } catch (...) {
        no_memory = true;
      }
    } catch (...) {
      failure.emplace();
    }
    if (!check.lock_held()) PyEval_RestoreThread(thread);
  }
  if (interrupted) return false;  // the handler's exception is pending
  if (no_memory) return PyErr_NoMemory(), false;
  if (failure) return raise_internal(failure->empty() ? "unknown internal failure" : *failure), false;
  return check_signals() == 0;
}

}  // namespace tavroacq::py
