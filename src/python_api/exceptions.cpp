#include "python_api/exceptions.h"

#include <string>

#include "python_api/lazy_cell.h"

namespace tavroacq::py {
namespace {

LazyCell FULL_CHUNK_ERROR;
LazyCell METADATA_ERROR;
LazyCell PARSING_ERROR;
LazyCell EXPORT_ERROR;
LazyCell INTERNAL_ERROR;

// The class (borrowed), or null with MemoryError pending when memory ran out making it; any other
// failure to make it is an internal failure.
PyObject* exception_type(LazyCell& cell, const char* qualified_name, PyObject* base) {
  PyObject* type = cell.get([&] {
    return PyErr_NewExceptionWithDoc(qualified_name, nullptr, base, nullptr);
  });
  if (type == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
    PyErr_Clear();
    throw InternalFailure("Failed to initialize new exception type.");
  }
  return type;
}

// Makes `make_cause()` (a new reference, or null with its own exception set) the __cause__ of the
// pending exception. If the cause cannot be made (memory ran out), that failure replaces the
// pending exception: it is what the caller gets, as from any other failing call.
template <class MakeCause>
PyObject* chain(MakeCause make_cause) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_traceback = Ref::steal(traceback);
  Ref cause = Ref::steal(make_cause());
  if (!cause) return nullptr;
  if (value != nullptr) {
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    PyException_SetCause(value, cause.release());  // steals; also sets __suppress_context__
  }
  PyErr_Restore(owned_type.release(), owned_value.release(), owned_traceback.release());
  return nullptr;
}

}  // namespace

PyObject* chain_cause(PyObject* cause_type, std::string_view text) {
  return chain([&]() -> PyObject* {
    // Texts may quote file names that are not UTF-8: their bytes show as escapes.
    Ref message = Ref::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
    return message ? PyObject_CallFunctionObjArgs(cause_type, message.get(), nullptr) : nullptr;
  });
}

PyObject* chain_context(const ErrorContext& context) {
  if (context.os_error == 0) {
    if (context.empty()) return nullptr;
    return chain_cause(PyExc_ValueError, context.detail.empty() ? context.path : context.detail);
  }
  return chain([&]() -> PyObject* {
    // OSError(errno, strerror, filename) makes the subclass the errno calls for (FileNotFoundError,
    // NotADirectoryError, PermissionError, ...), as the interpreter's own file functions do.
    Ref number = Ref::steal(PyLong_FromLong(context.os_error));
    if (!number) return nullptr;
    Ref text = str(os_error_message(context.os_error));
    if (!text) return nullptr;
    if (context.path.empty())
      return PyObject_CallFunctionObjArgs(PyExc_OSError, number.get(), text.get(), nullptr);
    // The name as os.fsdecode gives it, so that a name that is not UTF-8 still opens.
    Ref filename = Ref::steal(
        PyUnicode_DecodeFSDefaultAndSize(context.path.data(), static_cast<Py_ssize_t>(context.path.size())));
    if (!filename) return nullptr;
    return PyObject_CallFunctionObjArgs(PyExc_OSError, number.get(), text.get(), filename.get(), nullptr);
  });
}

PyObject* full_chunk_error_type() { return exception_type(FULL_CHUNK_ERROR, "acquisition.FullChunkError", PyExc_Exception); }
PyObject* metadata_error_type() { return exception_type(METADATA_ERROR, "acquisition.MetadataError", PyExc_Exception); }
PyObject* parsing_error_type() { return exception_type(PARSING_ERROR, "acquisition.ParsingError", PyExc_Exception); }
PyObject* export_error_type() { return exception_type(EXPORT_ERROR, "acquisition.ExportError", PyExc_Exception); }

PyObject* internal_error_type() {
  PyObject* type = INTERNAL_ERROR.get([] {
    return PyErr_NewExceptionWithDoc("tavroacq.InternalError",
                                     "A broken internal assumption of tavroacq (not an ordinary error).",
                                     PyExc_BaseException, nullptr);
  });
  return type;
}

bool is_ordinary_error() {
  return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

PyObject* raise_internal(std::string_view message) {
  PyObject* type = internal_error_type();
  if (type == nullptr) return nullptr;  // creating the class failed: that exception is pending
  return raise(type, message);
}

PyObject* raise_error(const AcquisitionError& e) {
  using Kind = AcquisitionError::Kind;
  PyObject* type = PyExc_OSError;
  switch (e.kind) {
    case Kind::InvalidPath: type = PyExc_FileNotFoundError; break;
    case Kind::AlreadyExists: type = PyExc_FileExistsError; break;
    case Kind::CreateFailed:
    case Kind::ReadFailed:
    case Kind::WriteFailed:
    case Kind::Unknown: type = PyExc_OSError; break;
    case Kind::IndexOutOfBounds: type = PyExc_IndexError; break;
    case Kind::ChunkCapacityExceeded: type = full_chunk_error_type(); break;
    case Kind::MissingMetadata:
    case Kind::MetadataAlreadyWritten: type = metadata_error_type(); break;
    case Kind::InvalidMetadata:
    case Kind::NoSuchMiscData: type = PyExc_ValueError; break;
  }
  if (!set_error(type, e.message())) return nullptr;
  return chain_context(e);
}

PyObject* raise_error(const MetadataError& e) {
  if (!set_error(metadata_error_type(), std::string("Could not process metadata: ").append(e.message()))) return nullptr;
  return chain_context(e);
}

PyObject* raise_error(const ParsingError& e) {
  if (!set_error(parsing_error_type(), std::string("Failed to parse event: ").append(e.message()))) return nullptr;
  return chain_context(e);
}

PyObject* raise_error(const ExportError& e) {
  if (!set_error(export_error_type(), std::string("Could not export: ").append(e.message()))) return nullptr;
  return chain_context(e);
}

}  // namespace tavroacq::py
