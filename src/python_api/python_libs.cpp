#include "python_api/python_libs.h"

#include <string>

#include "python_api/lazy_cell.h"

namespace tavroacq::py {
namespace {

LazyCell YAML_SAFE_LOAD;
LazyCell PATHLIB_PATH;
LazyCell ARRAY_TYPE;
LazyCell FUNCTOOLS_PARTIAL;
LazyCell NUMPY;
LazyCell AWKWARD;
LazyCell PANDAS;

PyObject* import_attr(LazyCell& cell, const char* module, const char* attr) {
  return cell.get([&]() -> PyObject* {
    Ref name = Ref::steal(PyUnicode_FromString(module));
    if (!name) return nullptr;
    Ref mod = Ref::steal(PyImport_Import(name.get()));
    if (!mod) return nullptr;
    return PyObject_GetAttrString(mod.get(), attr);
  });
}

// `module`, or ImportError "<module> is needed ...: pip install <install>" caused by the import's
// own error.
PyObject* import_module(LazyCell& cell, const char* module, const char* install) {
  PyObject* mod = cell.get([&]() -> PyObject* { return PyImport_ImportModule(module); });
  if (mod != nullptr) return mod;
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
  std::string why = PyErr_ExceptionMatches(PyExc_ModuleNotFoundError) ? "not installed" : "does not import";
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref cause = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  if (!set_error(PyExc_ImportError, std::string(module) + " is needed for this call but " + why + ": pip install " + install))
    return nullptr;
  if (cause) {
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    if (v2 != nullptr) PyException_SetCause(v2, cause.release());
    PyErr_Restore(t2, v2, tb2);
  }
  return nullptr;
}

}  // namespace

PyObject* numpy_module() { return import_module(NUMPY, "numpy", "tavroacq (numpy is one of its dependencies)"); }
PyObject* awkward_module() { return import_module(AWKWARD, "awkward", "tavroacq[awkward]"); }
PyObject* pandas_module() {
#ifdef PYPY_VERSION
  return import_module(PANDAS, "pandas", "tavroacq[pandas] (pandas has no build for PyPy: use CPython)");
#else
  return import_module(PANDAS, "pandas", "tavroacq[pandas]");
#endif
}
PyObject* yaml_safe_load() { return import_attr(YAML_SAFE_LOAD, "yaml", "safe_load"); }
PyObject* pathlib_path() { return import_attr(PATHLIB_PATH, "pathlib", "Path"); }
PyObject* array_type() { return import_attr(ARRAY_TYPE, "array", "array"); }
PyObject* functools_partial() { return import_attr(FUNCTOOLS_PARTIAL, "functools", "partial"); }

}  // namespace tavroacq::py
