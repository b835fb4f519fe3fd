// Acquisition.features, Acquisition.iterate_features and the private _pulse_features: their
// settings taken from Python and checked before anything is read, the batches read through
// Acquisition.arrays and Acquisition.iterate (so the reading, its range rules, its pedestal
// subtraction and its failures are exactly theirs), the kernel run on the batch's buffers without
// the interpreter lock, and the table handed over as numpy arrays, an awkward array or a pandas
// data frame.
#include "python_api/features.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calibration/pedestals.h"
#include "features/pulse_features.h"
#include "features/saturation.h"
#include "python_api/args.h"
#include "python_api/arrays.h"
#include "python_api/exceptions.h"
#include "python_api/python_libs.h"
#include "python_api/without_gil.h"

namespace tavroacq::py {
namespace {

using features::Settings;

// ---- Settings

// The keyword-only settings every entry takes, in this order at the end of its parameter names.
constexpr std::size_t SETTING_COUNT = 5;  // polarity, baseline, fraction, threshold, integral

PyObject* setting_error(const char* name, const char* what, PyObject* obj) {
  PyErr_Format(PyExc_ValueError, "%s must be %s, not %R", name, what, obj);
  return nullptr;
}

bool polarity_arg(PyObject* obj, features::Polarity& out) {
  if (obj == nullptr) return true;
  std::string_view name;
  if (!choice_text(obj, name)) return false;
  if (name == "positive") out = features::Polarity::Positive;
  else if (name == "negative") out = features::Polarity::Negative;
  else return setting_error("polarity", "\"positive\" or \"negative\"", obj), false;
  return true;
}

// A pair (a, b) given as a tuple or a list of two items: borrowed references into `items`.
bool pair_arg(PyObject* obj, const char* name, const char* what, PyObject* items[2]) {
  if (!(PyTuple_Check(obj) || PyList_Check(obj))) return setting_error(name, what, obj), false;
  const Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) return false;
  if (size != 2) return setting_error(name, what, obj), false;
  items[0] = PySequence_Fast_GET_ITEM(obj, 0);
  items[1] = PySequence_Fast_GET_ITEM(obj, 1);
  return true;
}

// A slice bound: None, or an integer clipped to 64 bits as slices clip theirs.
bool bound_item(PyObject* obj, const char* name, std::optional<std::int64_t>& out) {
  if (obj == Py_None) return out.reset(), true;
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return prefix_argument_error(name), false;
  const Py_ssize_t v = PyNumber_AsSsize_t(index.get(), nullptr);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool baseline_arg(PyObject* obj, features::SliceBounds& out) {
  if (obj == nullptr) return true;
  PyObject* items[2];
  return pair_arg(obj, "baseline", "a range (start, stop) of sample positions", items) &&
         bound_item(items[0], "baseline", out.start) && bound_item(items[1], "baseline", out.stop);
}

// A real number (TypeError, prefixed, for anything else).
bool number_arg(PyObject* obj, const char* name, double& out) {
  out = PyFloat_AsDouble(obj);
  if (out == -1.0 && PyErr_Occurred()) return prefix_argument_error(name), false;
  return true;
}

bool optional_number_arg(PyObject* obj, const char* name, std::optional<double>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  double v = 0;
  if (!number_arg(obj, name, v)) return false;
  out = v;
  return true;
}

bool integral_arg(PyObject* obj, std::optional<Settings::Window>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  constexpr const char* WHAT = "None or a pair (before, after) of sample counts, each at least 0";
  PyObject* items[2];
  if (!pair_arg(obj, "integral", WHAT, items)) return false;
  Settings::Window w;
  for (int k = 0; k < 2; ++k) {
    std::uint64_t& v = k == 0 ? w.before : w.after;
    if (!to_u64(items[k], "integral", v)) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
      PyErr_Clear();
      Ref zero = Ref::steal(PyLong_FromLong(0));
      const int negative = zero ? PyObject_RichCompareBool(items[k], zero.get(), Py_LT) : -1;
      if (negative < 0) return false;
      if (negative) return setting_error("integral", WHAT, obj), false;
      v = UINT64_MAX;  // more samples than any channel holds: the whole side
    }
  }
  out = w;
  return true;
}

// The five settings from their slots (null where not given), checked together.
bool settings_args(PyObject* const* slots, Settings& s) {
  if (!polarity_arg(slots[0], s.polarity) || !baseline_arg(slots[1], s.baseline)) return false;
  if (slots[2] != nullptr && !number_arg(slots[2], "fraction", s.fraction)) return false;
  if (!optional_number_arg(slots[3], "threshold", s.threshold) || !integral_arg(slots[4], s.integral)) return false;
  if (auto ok = features::check(s); !ok) return raise(PyExc_ValueError, ok.error().message), false;
  return true;
}

// The library's name, and the library imported before anything is read (a missing one fails first).
bool library_imported(PyObject* obj, Library& out) {
  out = Library::Numpy;
  if (!library_arg(obj, out) || numpy_module() == nullptr) return false;
  if (out == Library::Awkward) return awkward_module() != nullptr;
  if (out == Library::Pandas) return pandas_module() != nullptr;
  return true;
}

// ---- Arrays in and out

// The C-contiguous buffer of an array, held (and so kept from resizing) until dropped.
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (held_) PyBuffer_Release(&view_);
  }

  // The buffer of `obj` if it is a C-contiguous array of `ndim` dimensions whose items are one of
  // `types` (struct format code and size); ValueError "`name` must be ... of `what`" otherwise.
  bool take(PyObject* obj, const char* name, int ndim, std::initializer_list<std::pair<char, Py_ssize_t>> types,
            const char* what) {
    if (obj == nullptr) return false;  // fetching it failed: that exception is pending
    if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
      // Not an array of that layout, or memory ran out asking: only the first is refused.
      if (!is_ordinary_error()) return false;
      PyErr_Clear();
      return refuse(name, what);
    }
    held_ = true;
    std::string_view format = view_.format ? view_.format : "B";
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) format.remove_prefix(1);
    if (view_.ndim == ndim && format.size() == 1)
      for (auto [type, size] : types)
        if (format[0] == type && view_.itemsize == size) return code_ = type, true;
    return refuse(name, what);
  }
  template <class T>
  const T* data() const {
    return static_cast<const T*>(view_.buf);
  }
  std::uint64_t dim(int k) const { return static_cast<std::uint64_t>(view_.shape[k]); }
  char code() const { return code_; }

 private:
  static bool refuse(const char* name, const char* what) {
    PyErr_Format(PyExc_ValueError, "%s must be a C-contiguous numpy array of %s", name, what);
    return false;
  }
  Py_buffer view_{};
  bool held_ = false;
  char code_ = 0;
};

// int64 is 'l' on this platform (numpy's own code), and 'q' from other exporters.
constexpr std::initializer_list<std::pair<char, Py_ssize_t>> INT64 = {{'l', 8}, {'q', 8}};
constexpr std::initializer_list<std::pair<char, Py_ssize_t>> UINT16 = {{'H', 2}};

// The batch's arrays the kernel reads, their shapes checked against each other.
struct BatchArrays {
  Held data, time, sample_counts, time_counts;
  std::uint64_t events = 0, channels = 0;

  bool take(PyObject* d, PyObject* t, PyObject* sc, PyObject* tc) {
    if (!data.take(d, "data", 3, {{'f', 4}, {'d', 8}}, "float32 or float64 of shape (events, channels, samples)") ||
        !time.take(t, "time", 3, UINT16, "uint16 of shape (events, channels, times)") ||
        !sample_counts.take(sc, "sample_counts", 2, INT64, "int64 of shape (events, channels)") ||
        !time_counts.take(tc, "time_counts", 2, INT64, "int64 of shape (events, channels)"))
      return false;
    events = data.dim(0);
    channels = data.dim(1);
    const auto same = [&](const Held& h, const char* name) {
      if (h.dim(0) == events && h.dim(1) == channels) return true;
      PyErr_Format(PyExc_ValueError, "%s has %llu events and %llu channels where data has %llu and %llu", name,
                   static_cast<unsigned long long>(h.dim(0)), static_cast<unsigned long long>(h.dim(1)),
                   static_cast<unsigned long long>(events), static_cast<unsigned long long>(channels));
      return false;
    };
    return same(time, "time") && same(sample_counts, "sample_counts") && same(time_counts, "time_counts");
  }

  template <class Sample>
  features::BatchView<Sample> view() const {
    return {data.data<Sample>(), time.data<std::uint16_t>(), sample_counts.data<std::int64_t>(),
            time_counts.data<std::int64_t>(), events, channels, data.dim(2), time.dim(2)};
  }
};

// dict.get(key), borrowed, into `out` (null when absent); false with the exception set when the
// lookup failed.
bool lookup(PyObject* dict, const char* key, PyObject*& out) {
  Ref name = str(key);
  out = name ? PyDict_GetItemWithError(dict, name.get()) : nullptr;
  return out != nullptr || !PyErr_Occurred();
}

// dict[key], borrowed; null with KeyError, or the lookup's own failure, pending.
PyObject* item(PyObject* dict, const char* key) {
  PyObject* v = nullptr;
  if (lookup(dict, key, v) && v == nullptr) PyErr_Format(PyExc_KeyError, "the batch has no %s", key);
  return v;
}

static_assert(sizeof(bool) == 1, "the saturated column is written as numpy's one-byte bool");

// A dict of new numpy arrays of shape (events, channels), one per feature in the kernel's order,
// and the columns pointing into them (the arrays are ours until returned: nothing resizes them).
Ref new_columns(std::uint64_t events, std::uint64_t channels, features::Columns& columns) {
  PyObject* np = numpy_module();
  if (np == nullptr) return Ref();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return Ref();
  Ref shape = Ref::steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(events),
                                       static_cast<unsigned long long>(channels)));
  if (!shape) return Ref();
  double** doubles[] = {&columns.baseline,  &columns.noise,     &columns.amplitude, &columns.peak_time,
                        &columns.cfd_time,  &columns.rise_time, &columns.integral,  &columns.tot};
  std::size_t k = 0;
  for (std::string_view name : features::NAMES) {
    const bool flag = name == "saturated";
    Ref array = Ref::steal(PyObject_CallMethod(np, "empty", "Os", shape.get(), flag ? "bool" : "float64"));
    if (!array) return Ref();
    Py_buffer view;
    if (PyObject_GetBuffer(array.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) return Ref();
    if (flag) columns.saturated = static_cast<bool*>(view.buf);
    else *doubles[k++] = static_cast<double*>(view.buf);
    PyBuffer_Release(&view);
    if (PyDict_SetItemString(dict.get(), std::string(name).c_str(), array.get()) < 0) return Ref();
  }
  return dict;
}

// The kernel over a whole batch, the columns filled; false with the exception set.
bool run_kernel(const BatchArrays& batch, const Settings& settings, const features::Columns& columns) {
  return without_gil([&] {
    if (batch.data.code() == 'f') features::compute(batch.view<float>(), settings, columns, 0, batch.events);
    else features::compute(batch.view<double>(), settings, columns, 0, batch.events);
  });
}

// ---- The table in the caller's library

// Sets obj.attrs[key] = value (awkward arrays and pandas frames carry such a mapping).
bool set_attr_item(PyObject* obj, const char* key, PyObject* value) {
  Ref attrs = Ref::steal(PyObject_GetAttrString(obj, "attrs"));
  return attrs && PyMapping_SetItemString(attrs.get(), key, value) == 0;
}

// An awkward array of one record per event: its index and each feature's channels (a regular
// dimension), built over the numpy arrays without copying them.
Ref records(PyObject* columns) {
  // Each step only once the one before has succeeded: a failure is what the caller gets.
  PyObject* ak = awkward_module();
  Ref contents_module = Ref::steal(ak ? PyObject_GetAttrString(ak, "contents") : nullptr);
  Ref numpy_content = Ref::steal(contents_module ? PyObject_GetAttrString(contents_module.get(), "NumpyArray") : nullptr);
  Ref record_array = Ref::steal(numpy_content ? PyObject_GetAttrString(contents_module.get(), "RecordArray") : nullptr);
  Ref array = Ref::steal(record_array ? PyObject_GetAttrString(ak, "Array") : nullptr);
  Ref contents = Ref::steal(array ? PyList_New(0) : nullptr);
  Ref fields = Ref::steal(contents ? PyList_New(0) : nullptr);
  if (!fields) return Ref();
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(columns, &pos, &key, &value)) {
    Ref content = Ref::steal(PyObject_CallOneArg(numpy_content.get(), value));
    if (!content || PyList_Append(contents.get(), content.get()) < 0 || PyList_Append(fields.get(), key) < 0)
      return Ref();
  }
  Ref record = Ref::steal(PyObject_CallFunctionObjArgs(record_array.get(), contents.get(), fields.get(), nullptr));
  if (!record) return Ref();
  return Ref::steal(PyObject_CallOneArg(array.get(), record.get()));
}

// A data frame of one row per event and channel: event, channel, then the features.
Ref frame(PyObject* columns, std::uint64_t events, std::uint64_t channels) {
  // Each step only once the one before has succeeded: a failure is what the caller gets.
  PyObject* np = numpy_module();
  PyObject* pd = np ? pandas_module() : nullptr;
  Ref rows = Ref::steal(pd ? PyDict_New() : nullptr);
  PyObject* events_column = rows ? item(columns, "event") : nullptr;
  if (events_column == nullptr) return Ref();
  const auto k = static_cast<unsigned long long>(channels), n = static_cast<unsigned long long>(events);
  Ref event = Ref::steal(PyObject_CallMethod(np, "repeat", "OK", events_column, k));
  Ref positions = Ref::steal(event ? PyObject_CallMethod(np, "arange", "K", k) : nullptr);
  Ref channel = Ref::steal(positions ? PyObject_CallMethod(np, "tile", "OK", positions.get(), n) : nullptr);
  if (!channel || PyDict_SetItemString(rows.get(), "event", event.get()) < 0 ||
      PyDict_SetItemString(rows.get(), "channel", channel.get()) < 0)
    return Ref();
  for (std::string_view name : features::NAMES) {
    const std::string key(name);
    PyObject* column = item(columns, key.c_str());
    Ref flat = Ref::steal(column ? PyObject_CallMethod(column, "reshape", "i", -1) : nullptr);
    if (!flat || PyDict_SetItemString(rows.get(), key.c_str(), flat.get()) < 0) return Ref();
  }
  Ref frame_type = Ref::steal(PyObject_GetAttrString(pd, "DataFrame"));
  Ref args = Ref::steal(frame_type ? PyTuple_Pack(1, rows.get()) : nullptr);
  Ref kwargs = Ref::steal(args ? Py_BuildValue("{s:O}", "copy", Py_False) : nullptr);
  if (!kwargs) return Ref();
  return Ref::steal(PyObject_Call(frame_type.get(), args.get(), kwargs.get()));
}

// What the batch reading reports of the events it left out: numpy keys or the table's attrs.
constexpr const char* SKIPPED_KEYS[] = {"skipped", "skipped_errors"};

PyObject* in_library(Library library, Ref columns, std::uint64_t events, std::uint64_t channels, PyObject* batch) {
  Ref table = library == Library::Numpy     ? Ref::borrow(columns.get())
              : library == Library::Awkward ? records(columns.get())
                                            : frame(columns.get(), events, channels);
  if (!table) return nullptr;
  for (const char* key : SKIPPED_KEYS) {
    PyObject* value = nullptr;
    if (!lookup(batch, key, value)) return nullptr;
    if (value == nullptr) continue;
    const bool ok = library == Library::Numpy ? PyDict_SetItemString(table.get(), key, value) == 0
                                              : set_attr_item(table.get(), key, value);
    if (!ok) return nullptr;
  }
  return table.release();
}

// ---- Features of the batches of an acquisition

// A gzip member whose output fits the loader's cap is at most a little larger than that output.
constexpr std::uint64_t MAX_PEDESTALS_BLOB = 2 * PedestalsLimits{}.max_stream_bytes;

struct FeatureJob {
  Settings settings;
  Library library = Library::Numpy;
  bool pedestals = false;
  std::optional<double> max_value;  // the family's largest sample value
};

// The pedestal table saturation is found through, loaded on first need and then only read: the
// batches of one iteration may be converted by several threads at once.
struct TableCache {
  std::mutex loading;
  std::optional<Pedestals> table;

  // The table, loaded without the interpreter lock; null when it cannot be had.
  const Pedestals* get(const Acquisition& acquisition) {
    std::lock_guard hold(loading);
    if (!table) {
      auto blob = acquisition.misc_data(MiscDataKind::PedestalsCalibration, MAX_PEDESTALS_BLOB);
      if (!blob) return nullptr;
      auto loaded = Pedestals::from_bytes(blob->bytes);
      if (!loaded) return nullptr;
      table = std::move(*loaded);
    }
    return &*table;
  }
};

// The features of one batch of Acquisition.arrays(library="np") in the job's library. With
// pedestals subtracted, saturation is found on the samples restored through the table the batch
// was corrected with, which `cache` loads again on first need.
PyObject* batch_features(PyObject* batch, const FeatureJob& job, const Acquisition& acquisition, const Params& params,
                         TableCache& cache) {
  // Each lookup only once the one before has succeeded.
  PyObject* data = item(batch, "data");
  PyObject* time = data ? item(batch, "time") : nullptr;
  PyObject* sample_counts = time ? item(batch, "sample_counts") : nullptr;
  PyObject* time_counts = sample_counts ? item(batch, "time_counts") : nullptr;
  PyObject* event = time_counts ? item(batch, "event") : nullptr;
  BatchArrays arrays;
  if (event == nullptr || !arrays.take(data, time, sample_counts, time_counts)) return nullptr;
  const bool restore = job.pedestals && job.max_value;
  Held labels, label_counts;
  if (restore) {
    PyObject* window_labels = item(batch, "window_labels");
    PyObject* counts = window_labels ? item(batch, "label_counts") : nullptr;
    if (counts == nullptr || !labels.take(window_labels, "window_labels", 3, UINT16, "uint16") ||
        !label_counts.take(counts, "label_counts", 2, INT64, "int64"))
      return nullptr;
  }
  features::Columns columns;
  Ref out = new_columns(arrays.events, arrays.channels, columns);
  if (!out) return nullptr;
  Settings settings = job.settings;
  if (!job.pedestals) settings.max_value = job.max_value;
  if (!run_kernel(arrays, settings, columns)) return nullptr;
  bool table_lost = false;
  if (restore && !without_gil([&] {
        const Pedestals* table = cache.get(acquisition);
        if (table == nullptr) return table_lost = true, void();
        if (arrays.data.code() != 'f') throw InternalFailure("a batch of arrays() holds float32 samples");
        features::saturated_before_pedestals(arrays.data.data<float>(), arrays.sample_counts.data<std::int64_t>(),
                                             arrays.channels, arrays.data.dim(2),
                                             {labels.data<std::uint16_t>(), label_counts.data<std::int64_t>(),
                                              labels.dim(2)},
                                             *table, params, *job.max_value, columns.saturated, 0, arrays.events);
      }))
    return nullptr;
  if (table_lost)
    return raise(PyExc_ValueError, "pedestals calibration " +
                                       absolute_text(acquisition.path() / "pedestals_calibration") +
                                       " could not be read again to find the saturated channels: was it replaced?");
  Ref columns_dict = Ref::steal(PyDict_New());
  if (!columns_dict || PyDict_SetItemString(columns_dict.get(), "event", event) < 0 ||
      PyDict_Update(columns_dict.get(), out.get()) < 0)
    return nullptr;
  return in_library(job.library, std::move(columns_dict), arrays.events, arrays.channels, batch);
}

// keyword names as a tuple, for calls made with the fast calling convention.
Ref keyword_names(const std::vector<const char*>& names) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!tuple) return tuple;
  for (std::size_t k = 0; k < names.size(); ++k) {
    PyObject* name = PyUnicode_FromString(names[k]);
    if (name == nullptr) return Ref();
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), name);
  }
  return tuple;
}

// ---- iterate_features: map(convert, iterate(...)), convert holding the job in a capsule

constexpr const char* CAPSULE_NAME = "tavroacq.feature_batches";

struct FeatureBatches {
  FeatureBatches(FeatureJob j, Acquisition a, Params p) : job(std::move(j)), acquisition(std::move(a)), params(std::move(p)) {}
  FeatureJob job;
  Acquisition acquisition;
  Params params;
  TableCache cache;
};

void free_feature_batches(PyObject* capsule) {
  delete static_cast<FeatureBatches*>(PyCapsule_GetPointer(capsule, CAPSULE_NAME));
}

PyObject* convert_batch(PyObject* capsule, PyObject* batch) {
  return guarded([&]() -> PyObject* {
    auto* s = static_cast<FeatureBatches*>(PyCapsule_GetPointer(capsule, CAPSULE_NAME));
    if (s == nullptr) return nullptr;
    return batch_features(batch, s->job, s->acquisition, s->params, s->cache);
  });
}

PyMethodDef CONVERT_BATCH_DEF = {"features_of_batch", convert_batch, METH_O,
                                 "The pulse features of one batch of Acquisition.iterate."};

// ---- The caller's own arrays

PyObject* pulse_features_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[5 + SETTING_COUNT] = {};
    if (!bind_args("_pulse_features()",
                   {"data", "time", "sample_counts", "time_counts", "max_value", "polarity", "baseline", "fraction",
                    "threshold", "integral"},
                   4, args, nargs, kwnames, slots))
      return nullptr;
    Settings settings;
    if (!optional_number_arg(slots[4], "max_value", settings.max_value) || !settings_args(slots + 5, settings))
      return nullptr;
    BatchArrays arrays;
    if (!arrays.take(slots[0], slots[1], slots[2], slots[3])) return nullptr;
    features::Columns columns;
    Ref out = new_columns(arrays.events, arrays.channels, columns);
    if (!out || !run_kernel(arrays, settings, columns)) return nullptr;
    return out.release();
  });
}

}  // namespace

PyMethodDef PULSE_FEATURES_DEF = {
    "_pulse_features", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pulse_features_fn)),
    METH_FASTCALL | METH_KEYWORDS,
    "_pulse_features(data, time, sample_counts, time_counts, *, max_value=None, polarity='positive', "
    "baseline=(0, 16), fraction=0.5, threshold=None, integral=None)\n--\n\n"
    "The pulse-feature kernel on arrays shaped as Acquisition.arrays(library='np') gives them:\n"
    "a dict of (events, channels) arrays. tavroacq_tools.pulse_features is its public face."};

namespace {

// Binds the arguments of a feature method (`names` holding "library" then "pedestals" at
// `library_at`, and the five settings last) and makes its job of them: the settings checked and
// the library imported before anything is read.
bool job_args(const char* callable, std::initializer_list<const char*> names, Py_ssize_t positional,
              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots, std::size_t library_at,
              const Params& params, FeatureJob& job) {
  if (!bind_optional_args(callable, names, positional, args, nargs, kwnames, slots) ||
      !settings_args(slots + names.size() - SETTING_COUNT, job.settings) || !library_imported(slots[library_at], job.library))
    return false;
  job.pedestals = slots[library_at + 1] == Py_True;  // the batch reading refuses anything but a bool
  job.max_value = features::max_sample_value(params);
  return true;
}

}  // namespace

PyObject* features_call(const Acquisition& acquisition, const Params& params, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[4 + SETTING_COUNT] = {};
  FeatureJob job;
  if (!job_args("Acquisition.features()",
                {"entry_start", "entry_stop", "library", "pedestals", "polarity", "baseline", "fraction", "threshold",
                 "integral"},
                2, args, nargs, kwnames, slots, 2, params, job))
    return nullptr;
  Ref np = str("np");
  Ref names = np ? keyword_names({"library", "pedestals"}) : Ref();
  if (!names) return nullptr;
  PyObject* call[] = {slots[0] ? slots[0] : Py_None, slots[1] ? slots[1] : Py_None, np.get(),
                      slots[3] ? slots[3] : Py_False};
  Ref batch = Ref::steal(arrays_call(acquisition, params, call, 2, names.get()));
  if (!batch) return nullptr;
  TableCache cache;
  return batch_features(batch.get(), job, acquisition, params, cache);
}

PyObject* iterate_features_call(const Acquisition& acquisition, const Params& params, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[6 + SETTING_COUNT] = {};
  FeatureJob job;
  if (!job_args("Acquisition.iterate_features()",
                {"step_size", "entry_start", "entry_stop", "library", "pedestals", "errors", "polarity", "baseline",
                 "fraction", "threshold", "integral"},
                1, args, nargs, kwnames, slots, 3, params, job))
    return nullptr;
  bool skip = false;
  if (!errors_arg(slots[5], skip)) return nullptr;

  // iterate(step_size, entry_start=..., entry_stop=..., library="np", pedestals=..., errors=...),
  // each passed on only when given ("skip" goes to the reading, which reports what it leaves out).
  Ref np = str("np");
  if (!np) return nullptr;
  std::vector<PyObject*> call;
  std::vector<const char*> keywords;
  const Py_ssize_t positional = slots[0] ? 1 : 0;
  if (slots[0]) call.push_back(slots[0]);
  const std::pair<const char*, PyObject*> passed[] = {{"entry_start", slots[1]}, {"entry_stop", slots[2]},
                                                      {"library", np.get()},     {"pedestals", slots[4]},
                                                      {"errors", skip ? slots[5] : nullptr}};
  for (auto [name, value] : passed)
    if (value != nullptr) call.push_back(value), keywords.push_back(name);
  Ref names = keyword_names(keywords);
  if (!names) return nullptr;
  Ref batches = Ref::steal(iterate_call(acquisition, params, call.data(), positional, names.get()));
  if (!batches) return nullptr;

  auto state = std::make_unique<FeatureBatches>(job, acquisition, params);
  Ref capsule = Ref::steal(PyCapsule_New(state.get(), CAPSULE_NAME, free_feature_batches));
  if (!capsule) return nullptr;
  state.release();  // the capsule's now
  Ref convert = Ref::steal(PyCFunction_NewEx(&CONVERT_BATCH_DEF, capsule.get(), nullptr));
  PyObject* map = convert ? PyDict_GetItemString(PyEval_GetBuiltins(), "map") : nullptr;  // borrowed
  if (map == nullptr) return nullptr;
  return PyObject_CallFunctionObjArgs(map, convert.get(), batches.get(), nullptr);
}

}  // namespace tavroacq::py
