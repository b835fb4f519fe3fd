// The module's exception types (created on first need) and the one mapping from core error kinds
// to Python exceptions. Every raise_* function sets the pending exception and returns nullptr.
// The exception carries the error's fixed message only; the error's context (what failed and
// where) becomes its __cause__: an OSError with errno, strerror and file name when a system call
// failed, otherwise a ValueError with the description.
#pragma once

#include "error.h"
#include "python_api/py.h"
#include "python_api/signals.h"

namespace tavroacq::py {

// The four exception types, each a lazily created, process-wide class deriving from Exception,
// whose __module__ is "acquisition". Borrowed references; null with MemoryError pending when memory
// ran out creating one; throw InternalFailure if creation fails otherwise.
PyObject* full_chunk_error_type();
PyObject* metadata_error_type();
PyObject* parsing_error_type();
PyObject* export_error_type();
// The class for internal failures; derives from BaseException so `except Exception` misses it.
PyObject* internal_error_type();

PyObject* raise_error(const AcquisitionError& e);
PyObject* raise_error(const MetadataError& e);
PyObject* raise_error(const ParsingError& e);
PyObject* raise_error(const ExportError& e);
// Chains the cause `context` describes onto the pending exception (nothing when it is empty).
PyObject* chain_context(const ErrorContext& context);
PyObject* raise_internal(std::string_view message);

// Makes a new exception `cause_type(text)` the __cause__ of the exception currently pending (as
// `raise ... from cause` does: __cause__ set, __suppress_context__ true), and returns nullptr. With
// no exception pending it does nothing and returns nullptr.
// Meant for an exception raised in C just before: on PyPy, taking one raised in Python code into C
// (PyErr_Fetch) leaks the frames of its traceback.
PyObject* chain_cause(PyObject* cause_type, std::string_view text);

// Whether the pending exception says something about the value at hand (an Exception other than
// MemoryError), so that a conversion may put its own error in its place. Running out of memory and
// interrupts (KeyboardInterrupt, SystemExit) always reach the caller as they are.
bool is_ordinary_error();

// Runs `body` (which follows the C API convention: null with an exception set on failure) and
// turns C++ exceptions that escape it into Python exceptions: InternalFailure into the internal
// error class, bad_alloc into MemoryError. Every long loop in it checks for signals (signals.h):
// a handler that raises (Ctrl-C) stops it, and its exception is what the call raises.
template <class F>
PyObject* guarded(F&& body) noexcept {
  SignalCheck signals;
  try {
    return body();
  } catch (const Interrupted&) {
    return nullptr;  // the handler's exception is pending
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_internal(e.what());
  } catch (...) {
    return raise_internal("unknown internal failure");
  }
}

}  // namespace tavroacq::py
