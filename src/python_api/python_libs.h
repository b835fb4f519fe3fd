// Python library functions the binding calls, imported on first use and kept for the process.
// Each returns a borrowed reference, or null with the import's exception pending (the cell stays
// empty, so the next call tries again).
#pragma once

#include <cstdint>

#include "python_api/lazy_cell.h"
#include "python_api/py.h"

namespace tavroacq::py {

// The function `name` that Python source `source` defines, run once in a namespace of its own
// (whose __name__ is "tavroacq") and kept in `cell` for the process: borrowed, or null with the
// exception set.
PyObject* python_function(LazyCell& cell, const char* source, const char* name);

PyObject* yaml_safe_load();
PyObject* pathlib_path();
PyObject* array_type();
PyObject* functools_partial();
PyObject* unpickling_error_type();
PyObject* ordered_dict_type();
PyObject* datetime_module();

// The array libraries, as modules. A missing one raises ImportError naming what to install (the
// import's own error as its cause).
PyObject* numpy_module();
PyObject* awkward_module();
PyObject* pandas_module();

// The `library` keyword of arrays, iterate and the features: "np", "ak" or "pd" (ValueError
// otherwise; false with the exception set). `out` stays as it is when the keyword is absent (null).
enum class Library : std::uint8_t { Numpy, Awkward, Pandas };
bool library_arg(PyObject* obj, Library& out);

}  // namespace tavroacq::py
