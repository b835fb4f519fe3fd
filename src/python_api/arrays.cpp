// Acquisition.arrays, Acquisition.iterate and Acquisition.raw_events: argument handling, the
// batch work done without the interpreter lock, its failures as exceptions, the Python objects
// built from a layout (numpy, awkward, pandas) and the batch iterator. About 620 lines in one
// file: the stages share the request, range and failure types, which nothing else uses.
#include "python_api/arrays.h"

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
  void* data;
  Py_ssize_t bytes;
};

// PyPy's garbage collector sees only the small owner object, not the block it keeps alive:
// reporting the block's size as memory pressure makes a loop over batches collect them as it
// would large Python objects. CPython frees the block as soon as the last array goes.
void report_block(std::size_t bytes) {
#ifdef PYPY_VERSION
  PyTraceMalloc_Track(0, 0, bytes);  // PyPy: __pypy__.add_memory_pressure(bytes)
#else
  (void)bytes;
#endif
}

char EMPTY_BLOCK;  // what an empty buffer exports: never written, never freed

int owner_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* owner = reinterpret_cast<BufferOwner*>(self);
  void* data = owner->data != nullptr ? owner->data : &EMPTY_BLOCK;
  return PyBuffer_FillInfo(view, self, data, owner->bytes, 0, flags);
}

void owner_dealloc(PyObject* self) {
  auto* owner = reinterpret_cast<BufferOwner*>(self);
  PyTypeObject* type = Py_TYPE(self);
  std::free(owner->data);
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
  static constexpr const char* name = "float32";
};
template <>
struct DType<std::uint16_t> {
  static constexpr const char* name = "uint16";
};
template <>
struct DType<std::uint32_t> {
  static constexpr const char* name = "uint32";
};
template <>
struct DType<std::int64_t> {
  static constexpr const char* name = "int64";
};

// A numpy array of `shape` over the buffer's block, which the array now owns. A shape of one
// dimension gives the flat array, whatever its value says.
template <class T>
Ref numpy_array(PyObject* np, FlatBuffer<T> buffer, std::initializer_list<std::uint64_t> shape) {
  PyObject* cls = OWNER_CLASS.get([] { return PyType_FromSpec(&OWNER_SPEC); });
  if (cls == nullptr) return Ref();
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  Ref owner = Ref::steal(new_instance(type));
  if (!owner) return Ref();
  auto* o = reinterpret_cast<BufferOwner*>(owner.get());
  o->bytes = static_cast<Py_ssize_t>(buffer.size() * sizeof(T));
  o->data = buffer.release();
  report_block(static_cast<std::size_t>(o->bytes));
  Ref array = Ref::steal(PyObject_CallMethod(np, "frombuffer", "Os", owner.get(), DType<T>::name));
  if (!array || shape.size() == 1) return array;
  Ref dims = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  if (!dims) return Ref();
  Py_ssize_t k = 0;
  for (std::uint64_t d : shape) {
    PyObject* v = PyLong_FromUnsignedLongLong(d);
    if (v == nullptr) return Ref();
    PyTuple_SET_ITEM(dims.get(), k++, v);
  }
  return Ref::steal(PyObject_CallMethod(array.get(), "reshape", "O", dims.get()));
}

// ---- The request

enum class Library : std::uint8_t { Numpy, Awkward, Pandas };

struct Request {
  std::optional<Py_ssize_t> start, stop;
  Library library = Library::Numpy;
  bool pedestals = false;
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

bool library_arg(PyObject* obj, Library& out) {
  if (obj == nullptr) return true;
  const char* text = PyUnicode_Check(obj) ? PyUnicode_AsUTF8(obj) : nullptr;
  if (text == nullptr && PyErr_Occurred()) {
    if (!is_ordinary_error()) return false;
    PyErr_Clear();  // a text that is not UTF-8 names no library
  }
  const std::string_view name = text ? text : "";
  if (name == "np") out = Library::Numpy;
  else if (name == "ak") out = Library::Awkward;
  else if (name == "pd") out = Library::Pandas;
  else {
    PyErr_Format(PyExc_ValueError, "library must be \"np\", \"ak\" or \"pd\", not %R", obj);
    return false;
  }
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
};

// Reads events [start, stop) (resolved against the count of this walk when `request` is given,
// and then stored back) and lays them out for the library.
std::variant<Layout, Failure> run_batch(const BatchJob& job, std::uint64_t& start, std::uint64_t& stop,
                                        const Request* request) {
  auto counts = job.acquisition->chunk_event_counts();
  if (!counts) return Failure(counts.error());
  if (request != nullptr) std::tie(start, stop) = resolve(*request, *counts);
  auto batch = read_batch(*job.acquisition, *job.params, std::move(*counts), start, stop, job.pedestals);
  if (!batch) return Failure(batch.error());
  switch (job.library) {
    case Library::Numpy: return Layout(pad(std::move(*batch)));
    case Library::Awkward: return Layout(jagged(std::move(*batch)));
    case Library::Pandas: {
      auto rows = long_form(std::move(*batch), job.params->samples);
      if (!rows) return Failure(rows.error());
      return Layout(std::move(*rows));
    }
  }
  throw InternalFailure("unknown array library");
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
PyObject* awkward_array(JaggedBatch b) {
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

PyObject* to_python(Layout layout) {
  if (auto* b = std::get_if<PaddedBatch>(&layout)) return numpy_dict(std::move(*b));
  if (auto* b = std::get_if<JaggedBatch>(&layout)) return awkward_array(std::move(*b));
  return pandas_frame(std::move(std::get<LongForm>(layout)));
}

// One batch: run without the lock, then raise or build. `request` as for run_batch.
PyObject* batch_object(const BatchJob& job, std::uint64_t& start, std::uint64_t& stop, const Request* request) {
  std::optional<std::variant<Layout, Failure>> outcome;
  if (!without_gil([&] { outcome.emplace(run_batch(job, start, stop, request)); })) return nullptr;
  if (auto* failure = std::get_if<Failure>(&*outcome)) return raise_failure(*job.acquisition, *failure);
  return to_python(std::move(std::get<Layout>(*outcome)));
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
  // slots: [... entry_start, entry_stop, library, pedestals] at the end of `names`.
  if (!bind_optional_args(callable, names, positional, args, nargs, kwnames, slots)) return false;
  PyObject** tail = slots + names.size() - 4;
  return bound_arg(tail[0], "entry_start", r.start) && bound_arg(tail[1], "entry_stop", r.stop) &&
         library_arg(tail[2], r.library) && flag_arg(tail[3], "pedestals", r.pedestals) &&
         import_libraries(r.library);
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
  }* state;
  bool busy;
};

PyObject* batches_next(PyObject* self) {
  auto* it = reinterpret_cast<BatchIterator*>(self);
  if (it->busy) return raise(PyExc_ValueError, "generator already executing");
  it->busy = true;
  PyObject* result = guarded([&]() -> PyObject* {
    auto& s = *it->state;
    if (s.resolved && s.next >= s.stop) return nullptr;
    if (!s.resolved && s.request.pedestals && !pedestals_for(s.acquisition, s.pedestals)) return nullptr;
    const BatchJob job{&s.acquisition, &s.params, s.request.library, s.pedestals ? &*s.pedestals : nullptr};
    // The first batch resolves the range against the count of its own walk.
    std::uint64_t start = s.next, stop = s.stop;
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
      s.next = start = count_start;
      s.stop = count_stop;
      if (start >= count_stop) return nullptr;
    }
    stop = std::min(s.stop, start + std::min(s.step, s.stop - start));
    PyObject* batch = batch_object(job, start, stop, nullptr);
    if (batch != nullptr) s.next = stop;
    return batch;
  });
  it->busy = false;
  return result;
}

void batches_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<BatchIterator*>(self)->state;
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
  PyObject* slots[4];
  Request r;
  if (!request_args("Acquisition.arrays()", {"entry_start", "entry_stop", "library", "pedestals"}, 2, args, nargs,
                    kwnames, slots, r))
    return nullptr;
  std::optional<Pedestals> table;
  if (r.pedestals && !pedestals_for(acquisition, table)) return nullptr;
  const BatchJob job{&acquisition, &params, r.library, table ? &*table : nullptr};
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
        FlatBuffer<std::uint8_t> buffer;
        RangeReader reader(acquisition, std::move(*counts), start, stop, buffer);
        for (;;) {
          auto event = reader.next();
          if (!event) return error.emplace(event.error().error), void();
          if (!*event) break;
          bytes.append((*event)->packet.data(), (*event)->packet.size());
          ends.push_back(bytes.size());
        }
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
  PyObject* slots[5];
  Request r;
  if (!request_args("Acquisition.iterate()", {"step_size", "entry_start", "entry_stop", "library", "pedestals"}, 1,
                    args, nargs, kwnames, slots, r))
    return nullptr;
  std::uint64_t step = 1000;
  if (slots[0] != nullptr && !to_u64(slots[0], "step_size", step)) return nullptr;
  if (step == 0) return raise(PyExc_ValueError, "step_size must be at least 1");
  PyObject* cls = BATCHES_CLASS.get([] { return PyType_FromSpec(&BATCHES_SPEC); });
  if (cls == nullptr) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  Ref it = Ref::steal(new_instance(type));
  if (!it) return nullptr;
  auto* obj = reinterpret_cast<BatchIterator*>(it.get());
  obj->state = new BatchIterator::State{acquisition, params, r, step, false, 0, 0, std::nullopt};
  obj->busy = false;
  return it.release();
}

}  // namespace tavroacq::py
