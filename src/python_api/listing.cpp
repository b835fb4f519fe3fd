// The module functions list_acquisitions and is_acquisition.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/util.h"
#include "python_api/acquisition_object.h"
#include "python_api/acquisition_support.h"
#include "python_api/args.h"
#include "python_api/lazy_cell.h"
#include "python_api/python_libs.h"
#include "python_api/registry.h"

namespace tavroacq::py {
namespace {

// The single path argument `name` of module function `callable`.
bool path_argument(const char* callable, const char* name, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::filesystem::path& path) {
  PyObject* obj = nullptr;
  return bind_args(callable, {name}, args, nargs, kwnames, &obj) && to_path(obj, name, path);
}

// list_acquisitions opens each entry through this Python function, which turns a failure into a
// RuntimeWarning naming the entry, the exception and its cause. The catching is done in Python
// on purpose: on PyPy, taking an exception raised in Python code (yaml.safe_load's) into C with
// PyErr_Fetch leaks the frames of its traceback. Running out of memory says nothing about the
// entry: it stops the listing rather than leave the entry out of a list reported as complete.
constexpr const char* OPEN_OR_WARN_SOURCE = R"py(
def open_or_warn(open_entry, entry):
    try:
        return open_entry()
    except MemoryError:
        raise
    except Exception as error:
        reason = f"{type(error).__name__}: {error}"
        cause = error.__cause__
        if cause is not None:
            reason += f" ({type(cause).__name__}: {cause})"
        import warnings
        warnings.warn(f"skipped {entry}: {reason}", RuntimeWarning, stacklevel=2)
        return None
)py";

LazyCell OPEN_OR_WARN;

PyObject* open_or_warn() { return python_function(OPEN_OR_WARN, OPEN_OR_WARN_SOURCE, "open_or_warn"); }

// One entry found by the listing, and how it is to be opened.
struct ListedEntry {
  tavroacq::Acquisition handle;
  bool trust_pickles;
};

constexpr const char* LISTED_ENTRY = "tavroacq.listed_entry";

void free_listed_entry(PyObject* capsule) {
  delete static_cast<ListedEntry*>(PyCapsule_GetPointer(capsule, LISTED_ENTRY));
}

// open_entry() of one listed entry, held by the capsule the function is bound to.
PyObject* open_listed_entry(PyObject* capsule, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto* listed = static_cast<ListedEntry*>(PyCapsule_GetPointer(capsule, LISTED_ENTRY));
    PyObject* cls = listed ? acquisition_class() : nullptr;
    if (cls == nullptr) return nullptr;
    return construct(reinterpret_cast<PyTypeObject*>(cls), listed->handle, listed->trust_pickles);
  });
}

PyMethodDef OPEN_LISTED_ENTRY_DEF = {"open_entry", open_listed_entry, METH_NOARGS, nullptr};

// The acquisition of `listed` (new reference), None when it does not construct (after the
// warning), or null with an exception pending (warnings made errors, KeyboardInterrupt, ...).
PyObject* open_listed(ListedEntry listed) {
  PyObject* helper = open_or_warn();
  if (helper == nullptr) return nullptr;
  const std::string& path = listed.handle.path().native();
  // The entry as text: bytes of a name that is not UTF-8 show as escapes.
  Ref entry = Ref::steal(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "backslashreplace"));
  if (!entry) return nullptr;
  auto owned = std::make_unique<ListedEntry>(std::move(listed));
  Ref capsule = Ref::steal(PyCapsule_New(owned.get(), LISTED_ENTRY, free_listed_entry));
  if (!capsule) return nullptr;
  owned.release();  // the capsule owns it now
  Ref open_entry = Ref::steal(PyCFunction_NewEx(&OPEN_LISTED_ENTRY_DEF, capsule.get(), nullptr));
  if (!open_entry) return nullptr;
  return PyObject_CallFunctionObjArgs(helper, open_entry.get(), entry.get(), nullptr);
}

PyObject* list_acquisitions_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    bool trust = false;
    std::vector<PyObject*> rest;
    Ref rest_kwnames;
    if (!take_trust_pickles(args, nargs, kwnames, trust, rest, rest_kwnames)) return nullptr;
    std::filesystem::path path;
    if (!path_argument("list_acquisitions()", "root_dir", rest.data(), nargs, rest_kwnames.get(), path))
      return nullptr;
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (auto& handle : list_acquisitions(path)) {
      interruption_point();
      // An entry that does not construct is skipped, with a warning that says why.
      Ref acq = Ref::steal(open_listed(ListedEntry{std::move(handle), trust}));
      if (!acq) return nullptr;
      if (acq.get() != Py_None && PyList_Append(list.get(), acq.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* is_acquisition_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::filesystem::path path;
    if (!path_argument("is_acquisition()", "path", args, nargs, kwnames, path)) return nullptr;
    return PyBool_FromLong(is_acquisition(path));
  });
}

}  // namespace

PyMethodDef LIST_ACQUISITIONS_DEF = {
    "list_acquisitions", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(list_acquisitions_fn)),
    METH_FASTCALL | METH_KEYWORDS,
    "list_acquisitions(root_dir, *, trust_pickles=False)\n--\n\nList all acquisitions in a directory."};

PyMethodDef IS_ACQUISITION_DEF = {
    "is_acquisition", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(is_acquisition_fn)),
    METH_FASTCALL | METH_KEYWORDS, "is_acquisition(path)\n--\n\nCheck if a folder is a valid acquisition."};

}  // namespace tavroacq::py
