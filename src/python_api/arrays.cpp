// Acquisition.arrays, Acquisition.iterate and Acquisition.raw_events: argument handling, the
// batch work done without the interpreter lock, its failures as exceptions, the Python objects
// built from a layout (numpy, awkward, pandas) and the batch iterator. About 620 lines in one
// file: the stages share the request, range and failure types, which nothing else uses.
#include "python_api/arrays.h"

// numpy's C API, through the table numpy exports (imported on first use, not with the module).
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL TAVROACQ_NUMPY_API
#include <numpy/arrayobject.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acquisition/range_reader.h"
#include "batch/layout.h"
#include "calibration/pedestals.h"
#include "python_api/acquisition_support.h"
#include "python_api/args.h"
#include "python_api/exceptions.h"
#include "python_api/lazy_cell.h"
#include "python_api/python_libs.h"
#include "python_api/without_gil.h"

namespace tavroacq::py {
namespace {

// ---- Owner of a batch buffer: numpy arrays are built over it through the buffer protocol, so
// the values are never copied; the block is freed when the last array over it goes.

struct BufferOwner {
  PyObject_HEAD
  blocks::Block block;
  Py_ssize_t bytes;  // exported: the values, not the block's room
};

// PyPy's garbage collector sees only the small owner objects, not the blocks they keep alive:
// reporting the memory a batch newly took from the system as memory pressure makes a loop over
// batches collect them as it would large Python objects. It is reported once per batch, before
// any of the batch's objects exist: the collection it may bring on then frees earlier batches
// while they are still young (PyPy frees dead objects of a C extension only when a collection
// finds them, and young ones at the next minor collection), and their blocks return to the pool.
// Blocks reused from the pool are not reported again, so a loop that reuses them brings on no
// major collection (which holds the interpreter lock and makes threads reading batches wait for
// each other). CPython frees a block as soon as the last array over it goes.
void report_fresh(std::size_t fresh) {
#ifdef PYPY_VERSION
  if (fresh != 0) PyTraceMalloc_Track(0, 0, fresh);  // PyPy: __pypy__.add_memory_pressure(bytes)
#else
  (void)fresh;
#endif
}

char EMPTY_BLOCK;  // what an empty buffer exports: never written, never freed

int owner_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* owner = reinterpret_cast<BufferOwner*>(self);
  void* data = owner->block.data != nullptr ? owner->block.data : &EMPTY_BLOCK;
  return PyBuffer_FillInfo(view, self, data, owner->bytes, 0, flags);
}

// The block goes back to the pool of batch blocks, for the next batch.
void owner_dealloc(PyObject* self) {
  auto* owner = reinterpret_cast<BufferOwner*>(self);
  PyTypeObject* type = Py_TYPE(self);
  blocks::release(owner->block);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot OWNER_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("Memory of a batch of parsed events, shared by the arrays built over it.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(owner_getbuffer)},
    {0, nullptr},
};

PyType_Spec OWNER_SPEC = {"tavroacq.BatchBuffer", sizeof(BufferOwner), 0, Py_TPFLAGS_DEFAULT, OWNER_SLOTS};
LazyCell OWNER_CLASS;

template <class T>
struct DType;
template <>
struct DType<float> {
  static constexpr int type = NPY_FLOAT32;
};
template <>
struct DType<std::uint16_t> {
  static constexpr int type = NPY_UINT16;
};
template <>
struct DType<std::uint32_t> {
  static constexpr int type = NPY_UINT32;
};
template <>
struct DType<std::int64_t> {
  static constexpr int type = NPY_INT64;
};

// numpy's C API table, loaded once (numpy imported) on first use.
LazyCell NUMPY_API;
bool numpy_api() {
  return NUMPY_API.get([]() -> PyObject* {
    if (numpy_module() == nullptr || _import_array() < 0) return nullptr;
    return Ref::borrow(Py_True).release();
  }) != nullptr;
}

// A numpy array of `shape` over the buffer's block, which the array now owns through its base, an
// owner object that only C code ever holds: it then goes by reference counting alone, and under
// PyPy the block returns to the pool as soon as the collector frees the arrays, not at a later
// major collection. A shape of one dimension gives the flat array, whatever its value says.
template <class T>
Ref numpy_array(PyObject*, FlatBuffer<T> buffer, std::initializer_list<std::uint64_t> shape) {
  if (!numpy_api()) return Ref();
  PyObject* cls = OWNER_CLASS.get([] { return PyType_FromSpec(&OWNER_SPEC); });
  if (cls == nullptr) return Ref();
  npy_intp dims[3];
  int nd = 0;
  if (shape.size() == 1) {
    dims[nd++] = static_cast<npy_intp>(buffer.size());
  } else {
    for (std::uint64_t d : shape) dims[nd++] = static_cast<npy_intp>(d);
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  Ref owner = Ref::steal(new_instance(type));
  if (!owner) return Ref();
  auto* o = reinterpret_cast<BufferOwner*>(owner.get());
  o->bytes = static_cast<Py_ssize_t>(buffer.size() * sizeof(T));
  o->block = buffer.release();
  void* data = o->block.data != nullptr ? o->block.data : &EMPTY_BLOCK;
  Ref array = Ref::steal(PyArray_SimpleNewFromData(nd, dims, DType<T>::type, data));
  if (!array) return Ref();
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) return Ref();
  return array;
}

// ---- The request

struct Request {
  std::optional<Py_ssize_t> start, stop;
  Library library = Library::Numpy;
  bool pedestals = false;
  bool skip = false;  // errors="skip": events that cannot be had are left out and listed
};

// None, or an integer clipped to Py_ssize_t (as slice bounds are).
bool bound_arg(PyObject* obj, const char* name, std::optional<Py_ssize_t>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) {
    prefix_argument_error(name);
    return false;
  }
  const Py_ssize_t v = PyNumber_AsSsize_t(index.get(), nullptr);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool flag_arg(PyObject* obj, const char* name, bool& out) {
  if (obj == nullptr) return true;
  if (!PyBool_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected bool, got %s", name, Py_TYPE(obj)->tp_name);
    return false;
  }
  out = obj == Py_True;
  return true;
}

// The libraries a request needs, imported before any work so that a missing one fails first.
bool import_libraries(Library library) {
  if (numpy_module() == nullptr) return false;
  if (library == Library::Awkward) return awkward_module() != nullptr;
  if (library == Library::Pandas) return pandas_module() != nullptr;
  return true;
}

// [start, stop) of range(count)[start:stop], Python's slice rules, where count is the number of
// events of `chunk_counts` (one walk's events per chunk).
std::pair<std::uint64_t, std::uint64_t> resolve(const Request& r, const std::vector<std::uint64_t>& chunk_counts) {
  std::uint64_t count = 0;
  for (auto c : chunk_counts) count += c;
  const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(count, PY_SSIZE_T_MAX));
  auto clip = [&](std::optional<Py_ssize_t> v, std::int64_t none) -> std::int64_t {
    if (!v) return none;
    std::int64_t x = *v;
    if (x < 0) x = std::max<std::int64_t>(x + n, 0);
    return std::min(x, n);
  };
  const std::int64_t start = clip(r.start, 0), stop = clip(r.stop, n);
  return {static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(std::max(start, stop))};
}

// ---- Work without the interpreter lock

// Why the pedestal table could not be had.
struct PedestalsFailure {
  enum class Kind : std::uint8_t { Missing, Unreadable, NotLoaded } kind;
  AcquisitionError read{AcquisitionError::Kind::Unknown};
  PedestalsError load{PedestalsError::Stage::Gzip};
};

using Layout = std::variant<PaddedBatch, JaggedBatch, LongForm>;
using Failure = std::variant<std::monostate, AcquisitionError, BatchError, PedestalsFailure, Misplaced>;

// A gzip member whose output fits the loader's cap is at most a little larger than that output.
constexpr std::uint64_t MAX_PEDESTALS_BLOB = 2 * PedestalsLimits{}.max_stream_bytes;

std::optional<PedestalsFailure> load_pedestals(const Acquisition& acquisition, std::optional<Pedestals>& out) {
  using Kind = PedestalsFailure::Kind;
  auto blob = acquisition.misc_data(MiscDataKind::PedestalsCalibration, MAX_PEDESTALS_BLOB);
  if (!blob) {
    if (blob.error() == AcquisitionError::Kind::NoSuchMiscData) return PedestalsFailure{Kind::Missing};
    return PedestalsFailure{Kind::Unreadable, blob.error()};
  }
  auto table = Pedestals::from_bytes(blob->bytes);
  if (!table) return PedestalsFailure{Kind::NotLoaded, AcquisitionError::Kind::Unknown, table.error()};
  out = std::move(*table);
  return std::nullopt;
}

// What one batch call does between taking its arguments and building Python objects.
struct BatchJob {
  const Acquisition* acquisition;
  const Params* params;
  Library library;
  const Pedestals* pedestals;  // null: raw samples
  bool skip = false;           // leave out the events that cannot be had, and list them
  bool stop_at_unwritten = false;
  std::span<const std::uint64_t> leave_out;  // ascending: events already reported
};

// A batch laid out for its library, with the events it left out and where it ended (EventBatch).
struct Built {
  Layout layout;
  std::vector<BatchError> skipped;
  std::uint64_t end = 0;
};

// Reads events [start, stop) (resolved against the count of this walk when `request` is given,
// and then stored back) and lays them out for the library.
std::variant<Built, Failure> run_batch(const BatchJob& job, std::uint64_t& start, std::uint64_t& stop,
                                       const Request* request) {
  auto counts = job.acquisition->chunk_event_counts();
  if (!counts) return Failure(counts.error());
  if (request != nullptr) std::tie(start, stop) = resolve(*request, *counts);
  const BatchOptions options{.pedestals = job.pedestals,
                             .skip_failures = job.skip,
                             .stop_at_unwritten = job.stop_at_unwritten,
                             .leave_out = job.leave_out};
  auto batch = read_batch(*job.acquisition, *job.params, std::move(*counts), start, stop, options);
  if (!batch) return Failure(batch.error());
  Built built{.layout = PaddedBatch(), .skipped = std::move(batch->skipped), .end = batch->end};
  switch (job.library) {
    case Library::Numpy: built.layout = pad(std::move(*batch)); break;
    case Library::Awkward: built.layout = jagged(std::move(*batch)); break;
    case Library::Pandas: {
      auto rows = long_form(std::move(*batch), job.params->samples);
      if (!rows) return Failure(rows.error());
      built.layout = std::move(*rows);
      break;
    }
  }
  return built;
}

// ---- Failures as exceptions

std::string pedestals_path(const Acquisition& acquisition) {
  return absolute_text(acquisition.path() / "pedestals_calibration");
}

std::string_view load_stage_text(const PedestalsError& e) {
  switch (e.stage) {
    case PedestalsError::Stage::Gzip: return "it is not one valid gzip member";
    case PedestalsError::Stage::Pickle: return "it does not hold one pickle of plain Python data";
    case PedestalsError::Stage::Shape:
      return "the pickled object is not a table of numbers by channel, window label and sample";
    case PedestalsError::Stage::NoPedestals: return "the pickled object is None";
    case PedestalsError::Stage::TooLarge: return "the table is too large";
  }
  return "unknown";
}

PyObject* raise_failure(const Acquisition& acquisition, const Failure& failure) {
  if (const auto* e = std::get_if<AcquisitionError>(&failure)) return raise_error(*e);
  if (const auto* e = std::get_if<BatchError>(&failure)) {
    switch (e->kind) {
      case BatchError::Kind::Read: return raise_error(e->read);  // its context names the event
      case BatchError::Kind::Parse: {
        ParsingError parse = e->parse;
        if (parse.detail.empty()) parse.detail = parse.message();
        parse.prefix(e->place.describe(acquisition));
        return raise_error(parse);
      }
      case BatchError::Kind::Correction:
        return raise(PyExc_ValueError, "pedestals calibration " + pedestals_path(acquisition) + " does not fit " +
                                           e->place.name() +
                                           ": a window label or sample position of the event is outside the table");
    }
  }
  if (const auto* e = std::get_if<PedestalsFailure>(&failure)) {
    const std::string path = pedestals_path(acquisition);
    switch (e->kind) {
      case PedestalsFailure::Kind::Missing:
        return raise(PyExc_FileNotFoundError, "No pedestals calibration file: " + path);
      case PedestalsFailure::Kind::Unreadable: return raise_error(e->read);  // its cause names the file
      case PedestalsFailure::Kind::NotLoaded:
        return raise(PyExc_ValueError,
                     "pedestals calibration " + path + " does not load: " + std::string(load_stage_text(e->load)));
    }
  }
  if (const auto* e = std::get_if<Misplaced>(&failure))
    return raise(PyExc_ValueError,
                 "event " + std::to_string(e->event) + ", channel " + std::to_string(e->channel) + ": " +
                     std::to_string(e->samples) + " samples, " + std::to_string(e->labels) + " window labels and " +
                     std::to_string(e->times) +
                     " time values do not fit one row per sample with each window label holding the samples of one "
                     "window (library=\"pd\" needs that shape; use library=\"np\" or \"ak\")");
  throw InternalFailure("batch failed without an error");
}

// ---- Python objects from a layout

bool set(PyObject* dict, const char* key, Ref value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyObject* numpy_dict(PaddedBatch b) {
  PyObject* np = numpy_module();
  if (np == nullptr) return nullptr;
  const auto& s = b.shape;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set(dict.get(), "event", numpy_array(np, std::move(b.events), {s.events})) ||
      !set(dict.get(), "data", numpy_array(np, std::move(b.data), {s.events, s.channels, s.samples})) ||
      !set(dict.get(), "time", numpy_array(np, std::move(b.time), {s.events, s.channels, s.times})) ||
      !set(dict.get(), "window_labels", numpy_array(np, std::move(b.window_labels), {s.events, s.channels, s.labels})) ||
      (b.has_timing && !set(dict.get(), "timing", numpy_array(np, std::move(b.timing), {s.events, s.channels, s.labels}))) ||
      !set(dict.get(), "sample_counts", numpy_array(np, std::move(b.sample_counts), {s.events, s.channels})) ||
      !set(dict.get(), "time_counts", numpy_array(np, std::move(b.time_counts), {s.events, s.channels})) ||
      !set(dict.get(), "label_counts", numpy_array(np, std::move(b.label_counts), {s.events, s.channels})))
    return nullptr;
  return dict.release();
}

// callable(*args); every argument must exist (the caller has stopped at a failure before).
Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return tuple;
  Py_ssize_t k = 0;
  for (PyObject* a : args) {
    Py_INCREF(a);
    PyTuple_SET_ITEM(tuple.get(), k++, a);
  }
  return Ref::steal(PyObject_Call(callable, tuple.get(), nullptr));
}

Ref attr(PyObject* obj, const char* path) {
  Ref cur = Ref::borrow(obj);
  std::string_view rest = path;
  while (cur && !rest.empty()) {
    const auto dot = rest.find('.');
    const std::string name(rest.substr(0, dot));
    cur = Ref::steal(PyObject_GetAttrString(cur.get(), name.c_str()));
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return cur;
}

// An awkward layout: var * var * values, from the events' channel offsets and the field's.
template <class T>
Ref nested_lists(PyObject* np, PyObject* ak, PyObject* outer_index, JaggedField<T> field) {
  Ref list_offset = attr(ak, "contents.ListOffsetArray");
  Ref numpy_content = list_offset ? attr(ak, "contents.NumpyArray") : Ref();
  Ref index64 = numpy_content ? attr(ak, "index.Index64") : Ref();
  if (!index64) return Ref();
  Ref values = numpy_array(np, std::move(field.values), {0});
  Ref content = values ? call(numpy_content.get(), {values.get()}) : Ref();
  Ref offsets = content ? numpy_array(np, std::move(field.offsets), {0}) : Ref();
  Ref inner_index = offsets ? call(index64.get(), {offsets.get()}) : Ref();
  Ref inner = inner_index ? call(list_offset.get(), {inner_index.get(), content.get()}) : Ref();
  return inner ? call(list_offset.get(), {outer_index, inner.get()}) : Ref();
}

// Each step runs only once the one before has succeeded: a failure (an interrupt landing in
// awkward's code, memory) stops the building and is what the caller gets.
PyObject* awkward_array(JaggedBatch& b) {
  PyObject* np = numpy_module();
  PyObject* ak = np ? awkward_module() : nullptr;
  if (ak == nullptr) return nullptr;
  Ref index64 = attr(ak, "index.Index64");
  Ref numpy_content = index64 ? attr(ak, "contents.NumpyArray") : Ref();
  Ref record_array = numpy_content ? attr(ak, "contents.RecordArray") : Ref();
  Ref array = record_array ? attr(ak, "Array") : Ref();
  if (!array) return nullptr;
  Ref event_values = numpy_array(np, std::move(b.events), {0});
  Ref events = event_values ? call(numpy_content.get(), {event_values.get()}) : Ref();
  Ref channel_offsets = events ? numpy_array(np, std::move(b.channel_offsets), {0}) : Ref();
  Ref channel_index = channel_offsets ? call(index64.get(), {channel_offsets.get()}) : Ref();
  if (!channel_index) return nullptr;
  Ref contents = Ref::steal(PyList_New(0));
  Ref fields = contents ? Ref::steal(PyList_New(0)) : Ref();
  if (!fields) return nullptr;
  auto add = [&](const char* name, Ref content) {
    if (!content) return false;
    Ref key = str(name);
    return key && PyList_Append(contents.get(), content.get()) == 0 && PyList_Append(fields.get(), key.get()) == 0;
  };
  if (!add("event", std::move(events)) ||
      !add("data", nested_lists(np, ak, channel_index.get(), std::move(b.data))) ||
      !add("window_labels", nested_lists(np, ak, channel_index.get(), std::move(b.window_labels))) ||
      !add("time", nested_lists(np, ak, channel_index.get(), std::move(b.time))) ||
      (b.has_timing && !add("timing", nested_lists(np, ak, channel_index.get(), std::move(b.timing)))))
    return nullptr;
  Ref record = call(record_array.get(), {contents.get(), fields.get()});
  if (!record) return nullptr;
  return call(array.get(), {record.get()}).release();
}

PyObject* pandas_frame(LongForm rows) {
  PyObject* np = numpy_module();
  PyObject* pd = np ? pandas_module() : nullptr;
  if (pd == nullptr) return nullptr;
  const std::uint64_t n = rows.data.size();
  Ref columns = Ref::steal(PyDict_New());
  if (!columns || !set(columns.get(), "event", numpy_array(np, std::move(rows.event), {n})) ||
      !set(columns.get(), "channel", numpy_array(np, std::move(rows.channel), {n})) ||
      !set(columns.get(), "window", numpy_array(np, std::move(rows.window), {n})) ||
      !set(columns.get(), "time", numpy_array(np, std::move(rows.time), {n})) ||
      !set(columns.get(), "data", numpy_array(np, std::move(rows.data), {n})) ||
      (rows.has_timing && !set(columns.get(), "timing", numpy_array(np, std::move(rows.timing), {n}))))
    return nullptr;
  Ref frame_type = attr(pd, "DataFrame");
  Ref args = frame_type ? Ref::steal(PyTuple_Pack(1, columns.get())) : Ref();
  Ref kwargs = args ? Ref::steal(Py_BuildValue("{s:O}", "copy", Py_False)) : Ref();
  if (!kwargs) return nullptr;
  return PyObject_Call(frame_type.get(), args.get(), kwargs.get());
}

// The bytes of a layout's buffers newly taken from the system.
std::size_t fresh_bytes(const Layout& layout) {
  std::size_t n = 0;
  const auto add = [&](const auto&... buffers) { ((n += buffers.fresh_bytes()), ...); };
  if (const auto* b = std::get_if<PaddedBatch>(&layout)) {
    add(b->events, b->data, b->time, b->window_labels, b->timing, b->sample_counts, b->time_counts, b->label_counts);
  } else if (const auto* j = std::get_if<JaggedBatch>(&layout)) {
    add(j->events, j->channel_offsets, j->data.values, j->data.offsets, j->window_labels.values,
        j->window_labels.offsets, j->time.values, j->time.offsets, j->timing.values, j->timing.offsets);
  } else if (const auto* r = std::get_if<LongForm>(&layout)) {
    add(r->event, r->channel, r->window, r->time, r->data, r->timing);
  }
  return n;
}

PyObject* to_python(Layout layout) {
  report_fresh(fresh_bytes(layout));
  if (auto* b = std::get_if<PaddedBatch>(&layout)) return numpy_dict(std::move(*b));
  if (auto* b = std::get_if<JaggedBatch>(&layout)) return awkward_array(*b);
  return pandas_frame(std::move(std::get<LongForm>(layout)));
}

// The exception raise_failure would raise for `failure`, as an object (its cause attached); null,
// with it pending, when making it failed instead (memory ran out, or a signal's handler raised).
Ref failure_object(const Acquisition& acquisition, const Failure& failure) {
  raise_failure(acquisition, failure);
  if (!is_ordinary_error()) return Ref();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref t = Ref::steal(type), tb = Ref::steal(traceback);
  return Ref::steal(value);
}

// The events a batch left out: "skipped", their indices (int64), and "skipped_errors", the
// exception of each as acq[i] would raise it; items of the dictionary, or of the array's or
// frame's attrs.
bool add_skipped(PyObject* mapping, const Acquisition& acquisition, const std::vector<BatchError>& skipped) {
  PyObject* np = numpy_module();
  if (np == nullptr) return false;
  FlatBuffer<std::int64_t> indices;
  for (const BatchError& e : skipped) indices.push_back(static_cast<std::int64_t>(e.place.index));
  // Each step only once the one before has succeeded.
  Ref index_array = numpy_array(np, std::move(indices), {skipped.size()});
  Ref errors = Ref::steal(index_array ? PyList_New(static_cast<Py_ssize_t>(skipped.size())) : nullptr);
  Ref indices_key = errors ? str("skipped") : Ref();
  Ref errors_key = indices_key ? str("skipped_errors") : Ref();
  if (!errors_key) return false;
  for (std::size_t k = 0; k < skipped.size(); ++k) {
    Ref error = failure_object(acquisition, Failure(skipped[k]));
    if (!error) return false;
    PyList_SET_ITEM(errors.get(), static_cast<Py_ssize_t>(k), error.release());
  }
  return PyObject_SetItem(mapping, indices_key.get(), index_array.get()) == 0 &&
         PyObject_SetItem(mapping, errors_key.get(), errors.get()) == 0;
}

PyObject* to_python(const BatchJob& job, Built built) {
  const bool numpy = std::holds_alternative<PaddedBatch>(built.layout);
  Ref out = Ref::steal(to_python(std::move(built.layout)));
  if (!out || !job.skip) return out.release();
  Ref attrs = numpy ? Ref::borrow(out.get()) : Ref::steal(PyObject_GetAttrString(out.get(), "attrs"));
  if (!attrs || !add_skipped(attrs.get(), *job.acquisition, built.skipped)) return nullptr;
  return out.release();
}

// One batch: run without the lock, then raise or build. `request` as for run_batch.
PyObject* batch_object(const BatchJob& job, std::uint64_t& start, std::uint64_t& stop, const Request* request) {
  std::optional<std::variant<Built, Failure>> outcome;
  if (!without_gil([&] { outcome.emplace(run_batch(job, start, stop, request)); })) return nullptr;
  if (auto* failure = std::get_if<Failure>(&*outcome)) return raise_failure(*job.acquisition, *failure);
  return to_python(job, std::move(std::get<Built>(*outcome)));
}

// The table for a request with pedestals=True, loaded without the lock; null with the exception.
bool pedestals_for(const Acquisition& acquisition, std::optional<Pedestals>& table) {
  std::optional<PedestalsFailure> failure;
  if (!without_gil([&] { failure = load_pedestals(acquisition, table); })) return false;
  if (failure) return raise_failure(acquisition, Failure(*failure)), false;
  return true;
}

bool request_args(const char* callable, std::initializer_list<const char*> names, Py_ssize_t positional,
                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots, Request& r) {
  // slots: [... entry_start, entry_stop, library, pedestals, errors] at the end of `names`.
  if (!bind_optional_args(callable, names, positional, args, nargs, kwnames, slots)) return false;
  PyObject** tail = slots + names.size() - 5;
  return bound_arg(tail[0], "entry_start", r.start) && bound_arg(tail[1], "entry_stop", r.stop) &&
         library_arg(tail[2], r.library) && flag_arg(tail[3], "pedestals", r.pedestals) &&
         errors_arg(tail[4], r.skip) && import_libraries(r.library);
}

// ---- iterate: a native iterator over batches

struct BatchIterator {
  PyObject_HEAD
  struct State {
    Acquisition acquisition;
    Params params;
    Request request;
    std::uint64_t step;
    bool resolved = false;
    std::uint64_t next = 0, stop = 0;
    std::optional<Pedestals> pedestals;
    // Events of the current batch's range that raised already: the next attempt leaves them out.
    std::vector<std::uint64_t> reported;
  }* state;
  bool busy;
};

// The event a failure is about, when it is about one.
std::optional<std::uint64_t> failed_event(const Failure& failure) {
  if (const auto* e = std::get_if<BatchError>(&failure)) return e->place.index;
  if (const auto* e = std::get_if<Misplaced>(&failure)) return static_cast<std::uint64_t>(e->event);
  return std::nullopt;
}

// The next batch of at most `step` events from `next`. An event that cannot be had raises once
// (with errors="raise"): the next call reads the same range without it, so that the batch's
// other events still come. An event of the last chunk that cannot be read yet ends the batch
// before it; the call that would start with it ends the iteration for now, and a later call
// tries it again.
PyObject* batches_next(PyObject* self) {
  auto* it = reinterpret_cast<BatchIterator*>(self);
  if (it->busy) return raise(PyExc_ValueError, "generator already executing");
  it->busy = true;
  PyObject* result = guarded([&]() -> PyObject* {
    auto& s = *it->state;
    // The end of the iteration hands the pooled blocks back to the system.
    const auto finished = [] { return blocks::release_pooled(), nullptr; };
    if (s.resolved && s.next >= s.stop) return finished();
    if (!s.resolved && s.request.pedestals && !pedestals_for(s.acquisition, s.pedestals)) return nullptr;
    // The first batch resolves the range against the count of its own walk.
    if (!s.resolved) {
      std::uint64_t count_start = 0, count_stop = 0;
      std::optional<AcquisitionError> error;
      if (!without_gil([&] {
            auto counts = s.acquisition.chunk_event_counts();
            if (!counts) return error.emplace(counts.error()), void();
            std::tie(count_start, count_stop) = resolve(s.request, *counts);
          }))
        return nullptr;
      if (error) return raise_error(*error);
      s.resolved = true;
      s.next = count_start;
      s.stop = count_stop;
      if (s.next >= s.stop) return finished();
    }
    std::uint64_t start = s.next;
    std::uint64_t stop = start + std::min(s.step, s.stop - start);
    const BatchJob job{.acquisition = &s.acquisition,
                       .params = &s.params,
                       .library = s.request.library,
                       .pedestals = s.pedestals ? &*s.pedestals : nullptr,
                       .skip = s.request.skip,
                       .stop_at_unwritten = true,
                       .leave_out = s.reported};
    std::optional<std::variant<Built, Failure>> outcome;
    if (!without_gil([&] { outcome.emplace(run_batch(job, start, stop, nullptr)); })) return nullptr;
    if (auto* failure = std::get_if<Failure>(&*outcome)) {
      if (auto index = failed_event(*failure)) s.reported.insert(std::ranges::upper_bound(s.reported, *index), *index);
      return raise_failure(s.acquisition, *failure);
    }
    Built& built = std::get<Built>(*outcome);
    if (built.end == start) return nullptr;  // its first event is not all written yet
    const std::uint64_t end = built.end;
    PyObject* batch = to_python(job, std::move(built));
    if (batch != nullptr) {
      s.next = end;
      std::erase_if(s.reported, [&](std::uint64_t i) { return i < s.next; });
    }
    return batch;
  });
  it->busy = false;
  return result;
}

void batches_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* state = reinterpret_cast<BatchIterator*>(self)->state;
  // An iteration left before its end ends here.
  if (state != nullptr && !(state->resolved && state->next >= state->stop)) blocks::release_pooled();
  delete state;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* batches_iter(PyObject* self) { return Ref::borrow(self).release(); }

PyType_Slot BATCHES_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("Iterator over batches of parsed events of an acquisition")},
    {Py_tp_dealloc, reinterpret_cast<void*>(batches_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(batches_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(batches_next)},
    {0, nullptr},
};
PyType_Spec BATCHES_SPEC = {"tavroacq.BatchIterator", sizeof(BatchIterator), 0, Py_TPFLAGS_DEFAULT, BATCHES_SLOTS};
LazyCell BATCHES_CLASS;

}  // namespace

PyObject* arrays_call(const Acquisition& acquisition, const Params& params, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  PyObject* slots[5];
  Request r;
  if (!request_args("Acquisition.arrays()", {"entry_start", "entry_stop", "library", "pedestals", "errors"}, 2, args,
                    nargs, kwnames, slots, r))
    return nullptr;
  std::optional<Pedestals> table;
  if (r.pedestals && !pedestals_for(acquisition, table)) return nullptr;
  const BatchJob job{.acquisition = &acquisition,
                     .params = &params,
                     .library = r.library,
                     .pedestals = table ? &*table : nullptr,
                     .skip = r.skip,
                     .stop_at_unwritten = false,
                     .leave_out = {}};
  std::uint64_t start = 0, stop = 0;
  return batch_object(job, start, stop, &r);
}

PyObject* raw_events_call(const Acquisition& acquisition, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  PyObject* slots[2] = {nullptr, nullptr};
  Request r;
  if (!bind_optional_args("Acquisition.raw_events()", {"entry_start", "entry_stop"}, 2, args, nargs, kwnames,
                          slots) ||
      !bound_arg(slots[0], "entry_start", r.start) || !bound_arg(slots[1], "entry_stop", r.stop))
    return nullptr;
  // The packets one after another in `bytes`; packet k ends at ends[k].
  FlatBuffer<std::uint8_t> bytes;
  std::vector<std::size_t> ends;
  std::uint64_t start = 0;
  std::optional<AcquisitionError> error;  // its context names the event that could not be read
  if (!without_gil([&] {
        auto counts = acquisition.chunk_event_counts();
        if (!counts) return error.emplace(counts.error()), void();
        std::uint64_t stop = 0;
        std::tie(start, stop) = resolve(r, *counts);
        FlatBuffer<std::uint8_t>& buffer = thread_read_buffer();
        RangeReader reader(acquisition, std::move(*counts), start, stop, buffer);
        for (;;) {
          auto event = reader.next();
          if (!event) return error.emplace(event.error().error), void();
          if (!*event) break;
          bytes.append((*event)->packet.data(), (*event)->packet.size());
          ends.push_back(bytes.size());
        }
        // Sized like a batch: the pool keeps room for about two of them.
        blocks::note_batch(bytes.capacity() + buffer.capacity());
      }))
    return nullptr;
  if (error) return raise_error(*error);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ends.size())));
  if (!list) return nullptr;
  std::size_t from = 0;
  for (std::size_t k = 0; k < ends.size(); ++k) {
    interruption_point();
    PyObject* packet = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data() + from),
                                                 static_cast<Py_ssize_t>(ends[k] - from));
    PyObject* dict = raw_event_dict(packet, start + k);
    if (dict == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), dict);
    from = ends[k];
  }
  return list.release();
}

PyObject* iterate_call(const Acquisition& acquisition, const Params& params, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  PyObject* slots[6];
  Request r;
  if (!request_args("Acquisition.iterate()",
                    {"step_size", "entry_start", "entry_stop", "library", "pedestals", "errors"}, 1, args, nargs,
                    kwnames, slots, r))
    return nullptr;
  std::uint64_t step = 1000;
  if (slots[0] != nullptr && !to_count(slots[0], "step_size", step)) return nullptr;
  PyObject* cls = BATCHES_CLASS.get([] { return PyType_FromSpec(&BATCHES_SPEC); });
  if (cls == nullptr) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  Ref it = Ref::steal(new_instance(type));
  if (!it) return nullptr;
  auto* obj = reinterpret_cast<BatchIterator*>(it.get());
  obj->state = new BatchIterator::State{acquisition, params, r, step, false, 0, 0, std::nullopt, {}};
  obj->busy = false;
  return it.release();
}

}  // namespace tavroacq::py
