// Python library functions the binding calls, imported on first use and kept for the process.
// Each returns a borrowed reference, or null with the import's exception pending (the cell stays
// empty, so the next call tries again).
#pragma once

#include "python_api/py.h"

namespace tavroacq::py {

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

}  // namespace tavroacq::py
