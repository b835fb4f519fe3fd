// The counter of the failure-injection build (see fault_injection.h), and the functions through
// which tests/fault_injection.py arms it (with ctypes, so that the module itself gains no name).
// Empty in every other build.
#ifdef TAVROACQ_FAULT_INJECTION

#include <cstdio>

#include "python_api/py.h"

namespace tavroacq::py::fault {
namespace {

// Only threads holding the interpreter lock call the host, so these need no lock of their own.
long long CALLS = 0;
long long FAIL_AT = 0;  // 0: nothing fails
bool FIRED = false;
char PENDING_CALL[512];  // the first call made while an exception was pending, if any

}  // namespace

bool enter(const char* function, const char* file, int line) noexcept {
  if (PENDING_CALL[0] == '\0' && PyErr_Occurred() != nullptr)
    std::snprintf(PENDING_CALL, sizeof PENDING_CALL, "%s at %s:%d", function, file, line);
  if (++CALLS != FAIL_AT) return false;
  FIRED = true;
  PyErr_NoMemory();
  return true;
}

}  // namespace tavroacq::py::fault

using namespace tavroacq::py::fault;

// Makes the n-th host call from now fail (none for 0), and clears the counts.
extern "C" __attribute__((visibility("default"))) void tavroacq_fault_arm(long long n) {
  CALLS = 0;
  FAIL_AT = n;
  FIRED = false;
  PENDING_CALL[0] = '\0';
}

// Host calls since the last arming.
extern "C" __attribute__((visibility("default"))) long long tavroacq_fault_calls() { return CALLS; }

// Whether the armed call was reached (and failed).
extern "C" __attribute__((visibility("default"))) int tavroacq_fault_fired() { return FIRED; }

// "<function> at <file>:<line>" of the first host call made while an exception was pending since
// the last arming, or an empty text.
extern "C" __attribute__((visibility("default"))) const char* tavroacq_fault_pending_call() { return PENDING_CALL; }

#endif
