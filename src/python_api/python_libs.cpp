#include "python_api/python_libs.h"

#include <string>
#include <string_view>

#include "python_api/args.h"
#include "python_api/exceptions.h"
#include "python_api/lazy_cell.h"

namespace tavroacq::py {
namespace {

LazyCell YAML_SAFE_LOAD;
LazyCell PATHLIB_PATH;
LazyCell ARRAY_TYPE;
LazyCell FUNCTOOLS_PARTIAL;
LazyCell UNPICKLING_ERROR;
LazyCell ORDERED_DICT;
LazyCell DATETIME;
LazyCell NUMPY;
LazyCell AWKWARD;
LazyCell PANDAS;
LazyCell IMPORT_WHOLE;

// Every library is imported through this function. A Ctrl-C that lands in an import would leave
// the library half-imported for the rest of the process (its submodules hold on to the package
// object that the failed import dropped; numpy's C extension cannot even initialise twice), so
// while the import runs a SIGINT is only noted, and its handler runs once the import is done.
// An import that fails all the same takes its package's modules out of sys.modules again, so
// that the next use imports it afresh.
constexpr const char* IMPORT_WHOLE_SOURCE = R"py(
import importlib
import signal
import sys


def import_whole(name):
    deferred = []
    handler = signal.getsignal(signal.SIGINT)
    try:
        if callable(handler):
            signal.signal(signal.SIGINT, lambda *received: deferred.append(received))
        else:
            handler = None
    except ValueError:  # not the main thread, which alone sees signals
        handler = None
    before = set(sys.modules)
    try:
        return importlib.import_module(name)
    except BaseException:
        for key in [k for k in sys.modules if (k == name or k.startswith(name + ".")) and k not in before]:
            del sys.modules[key]
        raise
    finally:
        if handler is not None:
            signal.signal(signal.SIGINT, handler)
            if deferred:
                handler(*deferred[0])
)py";

// `module` imported through import_whole (new reference), or null with the exception set.
PyObject* import_whole(const char* module) {
  PyObject* helper = python_function(IMPORT_WHOLE, IMPORT_WHOLE_SOURCE, "import_whole");
  if (helper == nullptr) return nullptr;
  Ref name = Ref::steal(PyUnicode_FromString(module));
  if (!name) return nullptr;
  return PyObject_CallFunctionObjArgs(helper, name.get(), nullptr);
}

PyObject* import_attr(LazyCell& cell, const char* module, const char* attr) {
  return cell.get([&]() -> PyObject* {
    Ref mod = Ref::steal(import_whole(module));
    if (!mod) return nullptr;
    return PyObject_GetAttrString(mod.get(), attr);
  });
}

// `module`, or ImportError "<module> is needed ...: pip install <install>" caused by the import's
// own error.
PyObject* import_module(LazyCell& cell, const char* module, const char* install) {
  PyObject* mod = cell.get([&]() -> PyObject* { return import_whole(module); });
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

PyObject* python_function(LazyCell& cell, const char* source, const char* name) {
  return cell.get([&]() -> PyObject* {
    Ref globals = Ref::steal(PyDict_New());
    if (!globals) return nullptr;
    Ref module_name = str("tavroacq");
    if (!module_name || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0 ||
        PyDict_SetItemString(globals.get(), "__name__", module_name.get()) < 0)
      return nullptr;
    Ref done = Ref::steal(PyRun_String(source, Py_file_input, globals.get(), globals.get()));
    if (!done) return nullptr;
    Ref key = str(name);
    if (!key) return nullptr;
    PyObject* fn = PyDict_GetItemWithError(globals.get(), key.get());
    if (fn == nullptr && !PyErr_Occurred()) throw InternalFailure(std::string("the helper source defines no ") + name);
    return Ref::borrow(fn).release();
  });
}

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
PyObject* unpickling_error_type() { return import_attr(UNPICKLING_ERROR, "pickle", "UnpicklingError"); }
PyObject* ordered_dict_type() { return import_attr(ORDERED_DICT, "collections", "OrderedDict"); }
PyObject* datetime_module() {
  return DATETIME.get([]() -> PyObject* { return PyImport_ImportModule("datetime"); });
}

bool library_arg(PyObject* obj, Library& out) {
  if (obj == nullptr) return true;
  std::string_view name;
  if (!choice_text(obj, name)) return false;
  if (name == "np") out = Library::Numpy;
  else if (name == "ak") out = Library::Awkward;
  else if (name == "pd") out = Library::Pandas;
  else {
    PyErr_Format(PyExc_ValueError, "library must be \"np\", \"ak\" or \"pd\", not %R", obj);
    return false;
  }
  return true;
}

}  // namespace tavroacq::py
