// The binding's view of the host interpreter: Python.h, an owned-reference type, and the
// boundary wrapper that keeps C++ exceptions from crossing into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifdef TAVROACQ_FAULT_INJECTION
#include "python_api/fault_injection.h"
#endif

#include <new>
#include <source_location>
#include <string_view>
#include <utility>

namespace tavroacq::py {

// An owned (strong) reference; releases it when dropped.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(Ref&& o) noexcept : o_(o.release()) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(o_);
      o_ = o.release();
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  // Gives up ownership, e.g. to return the object or hand it to PyList_SET_ITEM.
  PyObject* release() { return std::exchange(o_, nullptr); }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// A new instance of one of the binding's classes, through its tp_alloc (so that the
// failure-injection build counts it as the host calls it makes); null with MemoryError set.
inline PyObject* new_instance(PyTypeObject* type, std::source_location where = std::source_location::current()) {
#ifdef TAVROACQ_FAULT_INJECTION
  if (fault::enter("tp_alloc", where.file_name(), static_cast<int>(where.line()))) return nullptr;
#else
  (void)where;
#endif
  return type->tp_alloc(type, 0);
}

inline Ref str(std::string_view s) {
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Sets the pending exception to `type(message)`: true when it is set, false when the message could
// not be made (or `type` is null: its failure is pending), that failure then being the pending one.
inline bool set_error(PyObject* type, std::string_view message) {
  if (type == nullptr) return false;
  Ref msg = str(message);
  if (!msg) return false;
  PyErr_SetObject(type, msg.get());
  return true;
}

// The same, returning null, the failure value of the C API.
inline PyObject* raise(PyObject* type, std::string_view message) {
  set_error(type, message);
  return nullptr;
}

}  // namespace tavroacq::py
