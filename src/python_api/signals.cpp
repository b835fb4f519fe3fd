#include "python_api/signals.h"

#include "python_api/lazy_cell.h"

namespace tavroacq::py {

// PyPy's PyErr_CheckSignals leaves the handlers to the next Python code that runs, so there a
// function of Python code is called instead.
int check_signals() {
#ifdef PYPY_VERSION
  static LazyCell NO_OP;
  PyObject* no_op = NO_OP.get([]() -> PyObject* {
    Ref globals = Ref::steal(PyDict_New());
    return globals ? PyRun_String("lambda: None", Py_eval_input, globals.get(), globals.get()) : nullptr;
  });
  if (no_op == nullptr) return -1;
  Ref r = Ref::steal(PyObject_CallObject(no_op, nullptr));
  return r ? 0 : -1;
#else
  return PyErr_CheckSignals();
#endif
}

void SignalCheck::check() {
  // A call that released the lock without a check of its own (the export, which has its tick)
  // must not run the handlers from here.
  if (PyGILState_Check() == 0) return;
  if (check_signals() != 0) throw Interrupted{};
}

void ReleasedLockCheck::check() {
  PyEval_RestoreThread(thread_);
  if (check_signals() != 0) {
    lock_held_ = true;
    throw Interrupted{};
  }
  thread_ = PyEval_SaveThread();
}

}  // namespace tavroacq::py
