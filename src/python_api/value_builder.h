// Python objects from a decoded pickle of Python values: one object per decoded object, shared
// where the pickle shares it, each built from checked parts (numbers, texts, bytes, a numpy
// descriptor of our own making), never by calling what the file names.
#pragma once

#include "calibration/pickle.h"
#include "python_api/py.h"

namespace tavroacq::py {

// The document's root value as a new reference; null with the exception set (a MemoryError, an
// interrupted import, or pickle.UnpicklingError for a set or dict whose keys collide on purpose).
// `file_name` names the file in messages.
// The document's large numpy data move into the arrays made over them.
PyObject* build_values(pickle::Document& doc, const char* file_name);

// pickle.UnpicklingError("<file_name>: <message>") as the pending exception; returns null.
PyObject* raise_unpickling_error(const char* file_name, std::string_view message);

}  // namespace tavroacq::py
