// The Python class Acquisition: construction, properties, methods, mapping and iteration, and on
// PyPy the documented replacements of its descriptors (they reuse the tables of properties and
// methods below, hence one file of about 400 lines). The iterator is in iter_events.cpp, the
// module functions in listing.cpp.
#include "python_api/py_acquisition.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "acquisition/util.h"
#include "common/text.h"
#include "metadata/metadata.h"
#include "acquisition/chunk_summary.h"
#include "python_api/arrays.h"
#include "python_api/acquisition_object.h"
#include "python_api/acquisition_support.h"
#include "python_api/args.h"
#include "python_api/exceptions.h"
#include "python_api/features.h"
#include "python_api/lazy_cell.h"
#include "python_api/parsing.h"
#include "python_api/python_libs.h"
#include "python_api/registry.h"

namespace tavroacq::py {

// A new object of `type` holding `state`.
PyObject* wrap(PyTypeObject* type, AcquisitionState state) {
  Ref self = Ref::steal(new_instance(type));
  if (!self) return nullptr;
  reinterpret_cast<AcquisitionObject*>(self.get())->state = new AcquisitionState(std::move(state));
  return self.release();
}

// Construction from an opened handle: the metadata text goes to yaml.safe_load for Python and is
// deserialized again for the parameters; both readers must accept it. The C++ reader's limits
// (size, nesting, aliases) are checked first: past them yaml.safe_load would take seconds and
// gigabytes, or recurse past the interpreter's limit.
PyObject* construct(PyTypeObject* type, tavroacq::Acquisition handle, bool trust_pickles) {
  auto text = handle.metadata_str(kMetadataMaxBytes);
  if (!text) {
    if (text.error().os_error == EFBIG) return raise_error(metadata_too_large(handle));
    return raise_error(text.error());
  }
  if (auto within = check_metadata_limits(handle, *text); !within) return raise_error(within.error());
  PyObject* safe_load = yaml_safe_load();
  if (safe_load == nullptr) return nullptr;
  Ref py_text = str(*text);
  if (!py_text) return nullptr;
  std::string().swap(*text);
  Ref metadata = Ref::steal(PyObject_CallFunctionObjArgs(safe_load, py_text.get(), nullptr));
  if (!metadata) {
    // Deeper than the interpreter's stack allows from where it was called.
    if (!PyErr_ExceptionMatches(PyExc_RecursionError)) return nullptr;
    PyErr_Clear();
    MetadataError e(MetadataError::Kind::Deserialize,
                    "yaml.safe_load went past the interpreter's recursion limit (the document nests too deeply "
                    "for the stack left to it)");
    e.prefix(absolute_text(handle.path() / "metadata.yml"));
    return raise_error(e);
  }
  auto record = read_metadata(handle);
  if (!record) return raise_error(record.error());
  return wrap(type, AcquisitionState{std::move(handle), std::move(record->params), std::move(metadata), trust_pickles});
}

namespace {

LazyCell ACQUISITION_CLASS;

// ---- Acquisition: constructor and lifetime

PyObject* acquisition_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    bool trust = false;
    Ref rest;
    if (!take_trust_pickles(kwargs, trust, rest)) return nullptr;
    PyObject* root = nullptr;
    if (!bind_tuple_args("Acquisition()", {"root"}, args, rest.get(), &root)) return nullptr;
    std::filesystem::path path;
    if (!to_path(root, "root", path)) return nullptr;
    auto handle = tavroacq::Acquisition::open(std::move(path));
    if (!handle) return raise_error(handle.error());
    return construct(type, std::move(*handle), trust);
  });
}

void acquisition_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<AcquisitionObject*>(self)->state;
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- Acquisition: properties

template <PyObject* (*Body)(AcquisitionState&)>
PyObject* getter(PyObject* self, void*) {
  return guarded([&] { return Body(*state_of(self)); });
}

PyObject* get_is_valid(AcquisitionState& s) { return PyBool_FromLong(is_acquisition(s.handle.path())); }

PyObject* get_path(AcquisitionState& s) {
  const std::string& text = s.handle.path().native();
  if (!utf8_valid(text)) throw InternalFailure("acquisition path is not valid UTF-8");
  return str(text).release();
}

PyObject* get_name(AcquisitionState& s) { return str(s.handle.name()).release(); }

PyObject* get_chunk_count(AcquisitionState& s) { return PyLong_FromUnsignedLongLong(s.handle.chunk_count()); }

PyObject* get_metadata(AcquisitionState& s) { return Ref::borrow(s.metadata.get()).release(); }

PyObject* get_params(AcquisitionState& s) {
  PyObject* metadata = s.metadata.get();
  if (!PyDict_Check(metadata)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'dict'", Py_TYPE(metadata)->tp_name);
    return nullptr;
  }
  Ref key = str("params");
  if (!key) return nullptr;
  PyObject* value = PyDict_GetItemWithError(metadata, key.get());
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
    return nullptr;
  }
  return Ref::borrow(value).release();
}

template <MiscDataKind Kind>
PyObject* get_misc(AcquisitionState& s) {
  return load_misc_data(s.handle, Kind, s.trust_pickles);
}

// Name, getter and docstring of every property.
#define ACQUISITION_PROPERTIES(X)                                                                          \
  X("is_valid", get_is_valid, "Check if the folder is a valid acquisition.")                              \
  X("path", get_path, "Get the path to the acquisition directory.")                                       \
  X("name", get_name, "Get the name of the acquisition.")                                                 \
  X("chunk_count", get_chunk_count, "Get the number of chunks in the acquisition")                        \
  X("metadata", get_metadata, "Read the metadata from the acquisition.")                                  \
  X("params", get_params, "Get acquisition params.")                                                      \
  X("readout_metadata", get_misc<MiscDataKind::ReadoutMetadata>,                                          \
    "Read the readout metadata from the acquisition.")                                                    \
  X("pedestals_calibration", get_misc<MiscDataKind::PedestalsCalibration>,                                \
    "Read pedestals calibration from the acquisition.")                                                   \
  X("adc_to_mv_calibration", get_misc<MiscDataKind::Adc2MvCalibration>,                                   \
    "Read ADC to mV calibration from the acquisition.")                                                   \
  X("timing_calibration", get_misc<MiscDataKind::TimingCalibration>, "Read timing calibration from the acquisition.")

#define GETSET_ENTRY(name, body, doc) {name, getter<body>, nullptr, doc, nullptr},
PyGetSetDef ACQUISITION_GETSET[] = {ACQUISITION_PROPERTIES(GETSET_ENTRY){nullptr, nullptr, nullptr, nullptr, nullptr}};
#undef GETSET_ENTRY

// ---- Acquisition: methods

// The one `index` argument of raw_event and parsed_event, as an unsigned 64-bit value.
bool index_arg(const char* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::uint64_t& index) {
  PyObject* obj = nullptr;
  return bind_args(callable, {"index"}, args, nargs, kwnames, &obj) && to_u64(obj, "index", index);
}

PyObject* raw_event_body(AcquisitionState& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t index = 0;
  if (!index_arg("Acquisition.raw_event()", args, nargs, kwnames, index)) return nullptr;
  return raw_event_dict(raw_event_bytes(s.handle, index), index);
}

PyObject* raw_events_body(AcquisitionState& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return raw_events_call(s.handle, args, nargs, kwnames);
}

PyObject* parsed_event_body(AcquisitionState& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t index = 0;
  if (!index_arg("Acquisition.parsed_event()", args, nargs, kwnames, index)) return nullptr;
  VectorSink raw;
  EventPlace place;
  if (auto got = s.handle.get_into(index, raw, &place); !got) return raise_error(got.error());
  return parse_to_dict(s.params, std::move(raw.bytes), &s.handle, &place);
}

PyObject* arrays_body(AcquisitionState& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return arrays_call(s.handle, s.params, args, nargs, kwnames);
}

PyObject* iterate_body(AcquisitionState& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return iterate_call(s.handle, s.params, args, nargs, kwnames);
}

PyObject* features_body(AcquisitionState& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return features_call(s.handle, s.params, args, nargs, kwnames);
}

PyObject* iterate_features_body(AcquisitionState& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return iterate_features_call(s.handle, s.params, args, nargs, kwnames);
}

// One tuple per chunk, from one walk: (events, data bytes, index bytes, smallest event, largest
// event, bytes of all events), the two sizes None for a chunk without events.
PyObject* chunk_table_body(AcquisitionState& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_args("Acquisition.chunk_table()", {}, args, nargs, kwnames, nullptr)) return nullptr;
  auto table = summarize_chunks(s.handle);
  if (!table) return raise_error(table.error());
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(table->size())));
  if (!list) return nullptr;
  const auto size = [](const ChunkSummary& c, std::uint64_t bytes) {
    return c.events > 0 ? PyLong_FromUnsignedLongLong(bytes) : Ref::borrow(Py_None).release();
  };
  Py_ssize_t k = 0;
  for (const ChunkSummary& c : *table) {
    Ref smallest = Ref::steal(size(c, c.smallest_event));
    Ref largest = smallest ? Ref::steal(size(c, c.largest_event)) : Ref();
    if (!largest) return nullptr;
    PyObject* row = Py_BuildValue("(KKKOOK)", static_cast<unsigned long long>(c.events),
                                  static_cast<unsigned long long>(c.data_bytes),
                                  static_cast<unsigned long long>(c.index_bytes), smallest.get(), largest.get(),
                                  static_cast<unsigned long long>(c.event_bytes));
    if (row == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), k++, row);
  }
  return list.release();
}

// Pickled by path: unpickling calls Acquisition(path), which opens the directory and reads its
// metadata again as a new object would, so acquisitions can be shipped to other processes. A
// trusting acquisition unpickles through functools.partial(Acquisition, trust_pickles=True), so
// the trust travels with it.
PyObject* reduce_body(AcquisitionState& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_args("Acquisition.__reduce__()", {}, args, nargs, kwnames, nullptr)) return nullptr;
  PyObject* cls = acquisition_class();
  if (cls == nullptr) return nullptr;
  Ref path = Ref::steal(get_path(s));
  if (!path) return nullptr;
  if (!s.trust_pickles) return Py_BuildValue("(O(O))", cls, path.get());
  PyObject* partial = functools_partial();
  if (partial == nullptr) return nullptr;
  Ref positional = Ref::steal(PyTuple_Pack(1, cls));
  if (!positional) return nullptr;
  Ref keywords = Ref::steal(Py_BuildValue("{sO}", TRUST_PICKLES, Py_True));
  if (!keywords) return nullptr;
  Ref opener = Ref::steal(PyObject_Call(partial, positional.get(), keywords.get()));
  if (!opener) return nullptr;
  return Py_BuildValue("(O(O))", opener.get(), path.get());
}

using MethodBody = PyObject* (*)(AcquisitionState&, PyObject* const*, Py_ssize_t, PyObject*);

template <MethodBody Body>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return Body(*state_of(self), args, nargs, kwnames); });
}

#define METHOD_IMPL(body) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method<body>))
constexpr const char* RAW_EVENT_DOC = "raw_event($self, index)\n--\n\nFetch a raw event as `bytes`.";
constexpr const char* RAW_EVENTS_DOC =
    "raw_events($self, entry_start=None, entry_stop=None)\n--\n\n"
    "Raw events range(len(self))[entry_start:entry_stop] as a list of what raw_event gives,\n"
    "read with one walk of the chunks.";
constexpr const char* PARSED_EVENT_DOC =
    "parsed_event($self, index)\n--\n\nFetch a parsed event. Requires `tavrodaq` to be installed.";
constexpr const char* ARRAYS_DOC =
    "arrays($self, entry_start=None, entry_stop=None, *, library='np', pedestals=False, errors='raise')\n--\n\n"
    "Parsed events range(len(self))[entry_start:entry_stop] as arrays: a dict of numpy arrays\n"
    "(library='np'), an awkward.Array ('ak') or a pandas.DataFrame with one row per sample ('pd').\n"
    "pedestals=True subtracts the pedestals calibration from the samples. errors='skip' leaves out\n"
    "the events that cannot be read or parsed and lists them in the batch (skipped, skipped_errors).";
constexpr const char* ITERATE_DOC =
    "iterate($self, step_size=1000, *, entry_start=None, entry_stop=None, library='np', pedestals=False, "
    "errors='raise')\n--\n\n"
    "Batches of at most step_size parsed events over range(len(self))[entry_start:entry_stop],\n"
    "each as arrays() gives it.";
constexpr const char* FEATURES_DOC =
    "features($self, entry_start=None, entry_stop=None, *, library='np', pedestals=False, polarity='positive', "
    "baseline=(0, 16), fraction=0.5, threshold=None, integral=None)\n--\n\n"
    "Pulse features of every channel of the events range(len(self))[entry_start:entry_stop]:\n"
    "baseline, noise, amplitude, peak_time, cfd_time, rise_time, integral, tot and saturated, as a\n"
    "dict of (events, channels) numpy arrays plus 'event' (library='np'), an awkward.Array of one\n"
    "record per event ('ak') or a pandas.DataFrame of one row per event and channel ('pd').";
constexpr const char* ITERATE_FEATURES_DOC =
    "iterate_features($self, step_size=1000, *, entry_start=None, entry_stop=None, library='np', "
    "pedestals=False, errors='raise', polarity='positive', baseline=(0, 16), fraction=0.5, threshold=None, "
    "integral=None)\n--\n\n"
    "The pulse features of batches of at most step_size events over\n"
    "range(len(self))[entry_start:entry_stop], each as features() gives it.";
constexpr const char* CHUNK_TABLE_DOC =
    "chunk_table($self, /)\n--\n\n"
    "One tuple per chunk, in order: (events, data_bytes, index_bytes, smallest_event, largest_event,\n"
    "event_bytes), the event sizes as the index records give them (None for a chunk without events).";
constexpr const char* REDUCE_DOC = "__reduce__($self, /)\n--\n\nReturn state information for pickling.";

// Name, body and docstring of every method; each table below is built from this one list.
#define ACQUISITION_METHOD_LIST(X)                                   \
  X("raw_event", raw_event_body, RAW_EVENT_DOC)                      \
  X("raw_events", raw_events_body, RAW_EVENTS_DOC)                   \
  X("parsed_event", parsed_event_body, PARSED_EVENT_DOC)             \
  X("arrays", arrays_body, ARRAYS_DOC)                               \
  X("iterate", iterate_body, ITERATE_DOC)                            \
  X("features", features_body, FEATURES_DOC)                         \
  X("iterate_features", iterate_features_body, ITERATE_FEATURES_DOC) \
  X("chunk_table", chunk_table_body, CHUNK_TABLE_DOC)                \
  X("__reduce__", reduce_body, REDUCE_DOC)

#define METHOD_ENTRY(name, body, doc) {name, METHOD_IMPL(body), METH_FASTCALL | METH_KEYWORDS, doc},
PyMethodDef ACQUISITION_METHODS[] = {ACQUISITION_METHOD_LIST(METHOD_ENTRY){nullptr, nullptr, 0, nullptr}};
#undef METHOD_ENTRY

#ifdef PYPY_VERSION
// PyPy (7.3) drops the documentation of a native class's method and property descriptors, so
// there the class gets documented replacements once it is created: each property becomes a
// `property` whose getter is a plain native function, and each method a native function taking
// the receiver as its first argument, bound to instances like a Python function.

bool receiver(PyObject* obj, const char* callable) {
  if (acquisition_handle(obj) != nullptr) return true;
  PyErr_Format(PyExc_TypeError, "%s needs an Acquisition instance, got %s", callable,
               obj ? Py_TYPE(obj)->tp_name : "nothing");
  return false;
}

template <PyObject* (*Body)(AcquisitionState&)>
PyObject* property_getter(PyObject*, PyObject* obj) {
  return guarded([&]() -> PyObject* {
    if (!receiver(obj, "property")) return nullptr;
    return Body(*state_of(obj));
  });
}

template <MethodBody Body>
PyObject* unbound_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    if (!receiver(nargs > 0 ? args[0] : nullptr, "method")) return nullptr;
    return Body(*state_of(args[0]), args + 1, nargs - 1, kwnames);
  });
}

#define PYPY_PROPERTY_ENTRY(name, body, doc) {name, property_getter<body>, METH_O, doc},
PyMethodDef PYPY_PROPERTIES[] = {ACQUISITION_PROPERTIES(PYPY_PROPERTY_ENTRY){nullptr, nullptr, 0, nullptr}};
#undef PYPY_PROPERTY_ENTRY

#define UNBOUND_IMPL(body) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unbound_method<body>))
#define UNBOUND_ENTRY(name, body, doc) {name, UNBOUND_IMPL(body), METH_FASTCALL | METH_KEYWORDS, doc},
PyMethodDef PYPY_METHODS[] = {ACQUISITION_METHOD_LIST(UNBOUND_ENTRY){nullptr, nullptr, 0, nullptr}};
#undef UNBOUND_ENTRY

// PyPy gives every instance of a native class a dictionary; instances of the class itself refuse
// new attributes as they do on CPython (subclasses keep theirs).
int acquisition_setattro(PyObject* self, PyObject* name, PyObject* value) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(self)) != ACQUISITION_CLASS.peek())
    return PyObject_GenericSetAttr(self, name, value);
  Ref known = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(self)), name));
  if (known)
    PyErr_Format(PyExc_AttributeError, "attribute '%U' of 'Acquisition' objects is not writable", name);
  else if (PyErr_ExceptionMatches(PyExc_AttributeError))
    PyErr_Format(PyExc_AttributeError, "'Acquisition' object has no attribute '%U'", name);
  return -1;
}

bool document_descriptors(PyObject* type) {
  for (PyMethodDef* def = PYPY_PROPERTIES; def->ml_name != nullptr; ++def) {
    Ref fget = Ref::steal(PyCFunction_NewEx(def, nullptr, nullptr));
    if (!fget) return false;
    Ref doc = str(def->ml_doc);
    if (!doc) return false;
    Ref prop = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyProperty_Type), fget.get(),
                                                       Py_None, Py_None, doc.get(), nullptr));
    if (!prop || PyObject_SetAttrString(type, def->ml_name, prop.get()) < 0) return false;
  }
  for (PyMethodDef* def = PYPY_METHODS; def->ml_name != nullptr; ++def) {
    Ref fn = Ref::steal(PyCFunction_NewEx(def, nullptr, nullptr));
    if (!fn) return false;
    Ref bound = Ref::steal(PyInstanceMethod_New(fn.get()));
    if (!bound || PyObject_SetAttrString(type, def->ml_name, bound.get()) < 0) return false;
  }
  return true;
}
#endif

// ---- Acquisition: mapping and iteration

Py_ssize_t acquisition_len(PyObject* self) {
  PyObject* r = guarded([&]() -> PyObject* {
    auto n = state_of(self)->handle.len();
    if (!n) return raise_error(n.error());
    return PyLong_FromUnsignedLongLong(*n);
  });
  if (r == nullptr) return -1;
  Ref count = Ref::steal(r);
  return PyLong_AsSsize_t(count.get());
}

PyObject* acquisition_subscript(PyObject* self, PyObject* key) {
  return guarded([&] {
    AcquisitionState& s = *state_of(self);
    return map_index_arg(s.handle, s.params, key);
  });
}

// A new iterator over a copy of the acquisition object (same path, parameters and metadata
// object); nothing is read from disk.
PyObject* acquisition_iter(PyObject* self) {
  return guarded([&]() -> PyObject* {
    AcquisitionState& s = *state_of(self);
    PyObject* cls = acquisition_class();
    PyObject* iter_cls = cls ? iter_events_class() : nullptr;
    if (iter_cls == nullptr) return nullptr;
    Ref copy = Ref::steal(wrap(reinterpret_cast<PyTypeObject*>(cls),
                               AcquisitionState{s.handle, s.params, Ref::borrow(s.metadata.get()), s.trust_pickles}));
    if (!copy) return nullptr;
    return new_iterator(reinterpret_cast<PyTypeObject*>(iter_cls), std::move(copy));
  });
}

// The acquisition's name, or where name() refuses it (not UTF-8, or no name to be had) the last
// component of its real path as it stands: a repr shows it with escapes.
std::string name_for_repr(const tavroacq::Acquisition& handle) {
  try {
    return handle.name();
  } catch (const InternalFailure&) {
  }
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(handle.path(), ec);
  return (ec ? handle.path() : real).filename().native();
}

// <Acquisition 'run_7': telkv3, 5000 events in 5 chunks>, from one walk of the chunks (what len()
// costs). A repr must not fail where the object is shown (a debugger, a log line): a name that is
// not UTF-8 is shown with escapes, and chunks that cannot be sized leave the count out.
PyObject* acquisition_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    std::string_view type_name = Py_TYPE(self)->tp_name;
    type_name = type_name.substr(type_name.rfind('.') + 1);
    const AcquisitionState* s = reinterpret_cast<AcquisitionObject*>(self)->state;
    if (s == nullptr) return PyUnicode_FromFormat("<%s (not opened)>", std::string(type_name).c_str());
    const std::string name = name_for_repr(s->handle);
    Ref py_name = Ref::steal(
        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "backslashreplace"));
    const std::string model = s->params.model.substr(0, 40);
    Ref py_model = Ref::steal(
        PyUnicode_DecodeUTF8(model.data(), static_cast<Py_ssize_t>(model.size()), "backslashreplace"));
    if (!py_name || !py_model) return nullptr;
    std::string counts = "events unknown";
    if (auto per_chunk = s->handle.chunk_event_counts()) {
      std::uint64_t events = 0;
      for (std::uint64_t n : *per_chunk) events += n;
      counts = counted(events, "event") + " in " + counted(per_chunk->size(), "chunk");
    }
    // The model as it is written, unless it holds what would not print (then quoted, with escapes).
    Ref printable = Ref::steal(PyObject_CallMethod(py_model.get(), "isprintable", nullptr));
    if (!printable) return nullptr;
    return PyUnicode_FromFormat(printable.get() == Py_True ? "<%s %R: %U, %s>" : "<%s %R: %R, %s>",
                                std::string(type_name).c_str(), py_name.get(), py_model.get(), counts.c_str());
  });
}

PyType_Slot ACQUISITION_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("The Python wrapper around the core acquisition handle.")},
    {Py_tp_new, reinterpret_cast<void*>(acquisition_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(acquisition_dealloc)},
    {Py_tp_getset, ACQUISITION_GETSET},
    {Py_tp_methods, ACQUISITION_METHODS},
    {Py_mp_length, reinterpret_cast<void*>(acquisition_len)},
    {Py_mp_subscript, reinterpret_cast<void*>(acquisition_subscript)},
    {Py_tp_iter, reinterpret_cast<void*>(acquisition_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(acquisition_repr)},
#ifdef PYPY_VERSION
    {Py_tp_setattro, reinterpret_cast<void*>(acquisition_setattro)},
#endif
    {0, nullptr},
};

PyType_Spec ACQUISITION_SPEC = {
    "tavroacq.Acquisition",
    sizeof(AcquisitionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    ACQUISITION_SLOTS,
};

}  // namespace

PyObject* acquisition_class() {
  return ACQUISITION_CLASS.get([]() -> PyObject* {
    Ref type = Ref::steal(PyType_FromSpec(&ACQUISITION_SPEC));
#ifdef PYPY_VERSION
    if (type && !document_descriptors(type.get())) return nullptr;
#endif
    return type.release();
  });
}

const tavroacq::Acquisition* acquisition_handle(PyObject* obj) {
  PyObject* cls = ACQUISITION_CLASS.peek();
  if (cls == nullptr || obj == nullptr ||
      !PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(cls)))
    return nullptr;
  AcquisitionState* state = reinterpret_cast<AcquisitionObject*>(obj)->state;
  return state ? &state->handle : nullptr;
}

}  // namespace tavroacq::py
