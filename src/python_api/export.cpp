// export_csv: converts the arguments, then runs the CSV export with the interpreter lock released
// and turns its outcome into None or an exception once the lock is held again.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "calibration.h"
#include "calibration/pedestals.h"
#include "common/worker_pool.h"
#include "export/driver.h"
#include "metadata/metadata.h"
#include "python_api/py_acquisition.h"
#include "python_api/acquisition_support.h"
#include "python_api/args.h"
#include "python_api/exceptions.h"
#include "python_api/registry.h"
#include "python_api/signals.h"

namespace tavroacq::py {
namespace {

constexpr std::size_t EVENTS_PER_FILE = 1000;
// How often a running export checks for signals (Ctrl-C), and how often it calls `progress`.
constexpr std::chrono::milliseconds TICK_INTERVAL = RELEASED_LOCK_INTERVAL;
constexpr std::chrono::milliseconds PROGRESS_INTERVAL{200};
// A gzip member whose output fits the loader's cap is at most a little larger than that output
// (stored blocks, headers): a larger blob cannot load, and reading it whole would only take memory.
constexpr std::uint64_t MAX_PEDESTALS_BLOB = 2 * PedestalsLimits{}.max_stream_bytes;

bool to_indices(PyObject* obj, std::vector<std::uint64_t>& out) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of integers, got %s", Py_TYPE(obj)->tp_name);
    prefix_argument_error("indices");
    return false;
  }
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  return sequence_items(obj, n, nullptr, out,
                        [](PyObject* item, std::uint64_t& v) { return to_u64(item, "indices", v); });
}

// Why pedestal correction was asked for and not applied: the blob could not be had, or did not load.
std::string pedestals_not_applied(const AcquisitionError& e) {
  if (e.kind == AcquisitionError::Kind::NoSuchMiscData) return "the acquisition has no pedestals calibration file";
  return "the pedestals calibration file could not be read: " +
         (e.kind == AcquisitionError::Kind::ReadFailed && !e.text.empty() ? e.text : e.message());
}

std::string pedestals_not_applied(const PedestalsError& e) {
  using Stage = PedestalsError::Stage;
  switch (e.stage) {
    case Stage::Gzip: return "the pedestals calibration file is not one valid gzip member";
    case Stage::Pickle: return "the pedestals calibration file does not hold one valid pickle of plain data";
    case Stage::Shape: return "the pedestals calibration file does not hold a table of pedestals";
    case Stage::NoPedestals: return "the pedestals calibration file holds None";
    case Stage::TooLarge: return "the pedestals calibration file holds a table too large to load";
  }
  return "the pedestals calibration file does not load";
}

// What the export produced, carried across the re-taking of the interpreter lock.
struct Outcome {
  std::variant<std::monostate, MetadataError, ExportError> error;
  ExportSummary summary;
  std::string pedestals_not_applied;
  std::optional<std::string> internal_failure;
  bool out_of_memory = false;
};

// Runs without the interpreter lock: touches no Python object (the tick takes the lock itself).
void run_export(const Acquisition& acquisition, std::vector<std::uint64_t> indices, std::filesystem::path out_dir,
                bool pedestals_correction, const ExportOptions& options, Outcome& outcome) {
  auto metadata = read_metadata(acquisition);
  if (!metadata) {
    outcome.error = std::move(metadata.error());
    return;
  }
  Corrections corrections(std::move(metadata->params));
  if (pedestals_correction) {
    // No blob, an unreadable one or one that does not load: the export runs uncorrected, and says so.
    auto blob = acquisition.misc_data(MiscDataKind::PedestalsCalibration, MAX_PEDESTALS_BLOB);
    if (!blob) {
      outcome.pedestals_not_applied = pedestals_not_applied(blob.error());
    } else if (auto table = Pedestals::from_bytes(blob->bytes); !table) {
      outcome.pedestals_not_applied = pedestals_not_applied(table.error());
    } else {
      corrections = std::move(corrections).pedestals(std::move(*table));
    }
  }
  auto result = export_csv_from_acq(acquisition, indices, std::move(corrections), std::move(out_dir),
                                    EVENTS_PER_FILE, options);
  if (!result) outcome.error = std::move(result.error());
  else outcome.summary = std::move(*result);
}

// "3 of 10 events were left out of the CSV files (indices 2, 6, 7); event 2 could not be parsed:
// unexpected length of data (event 2 (chunk 0, record 2: ...): ...)"
std::string left_out_text(const ExportSummary& s, std::size_t total) {
  std::string text = std::to_string(s.left_out) + " of " + std::to_string(total) + " event" +
                     (total == 1 ? "" : "s") + (s.left_out == 1 ? " was" : " were") +
                     " left out of the CSV files (" + (s.left_out == 1 ? "index " : "indices ");
  for (std::size_t i = 0; i < s.first_left_out.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(s.first_left_out[i]);
  }
  if (s.left_out > s.first_left_out.size()) text += ", ...";
  text += "); event " + std::to_string(s.first_left_out.front()) + " " + s.first_reason;
  return text;
}

bool to_workers(PyObject* obj, std::size_t& out) {
  if (obj == nullptr || obj == Py_None) {
    out = available_cpus();
    return true;
  }
  if (PyBool_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected an integer or None, got bool");
    prefix_argument_error("workers");
    return false;
  }
  std::uint64_t n = 0;
  if (!to_count(obj, "workers", n)) return false;
  // The driver bounds it (by the events, and by its own maximum).
  out = static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX));
  return true;
}

// The exception an event left out stands for: what reading it alone (acq[i]) raises, or for a
// record that does not fit the pedestals what `arrays(pedestals=True)` raises. New reference; null,
// with it pending, when making it failed instead (memory, a signal's handler).
PyObject* left_out_exception(const LeftOut& e, const std::string& pedestals_path) {
  switch (e.why) {
    case LeftOut::Why::Unreadable: raise_error(e.read); break;
    case LeftOut::Why::Unparsable: raise_error(e.parse); break;
    case LeftOut::Why::DoesNotFit:
      raise(PyExc_ValueError, "pedestals calibration " + pedestals_path + " does not fit " + e.place.name() + ": " +
                                  e.correction.detail);
      break;
  }
  if (!is_ordinary_error()) return nullptr;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

// The tick of the export: on the calling thread, about every TICK_INTERVAL. Takes the interpreter
// lock, calls `on_left_out` for the events left out since the last tick and `progress` (each if
// given; progress about every PROGRESS_INTERVAL, and at the end) and checks for signals; an
// exception there is kept and cancels the export.
class Ticker {
 public:
  Ticker(PyObject* progress, PyObject* on_left_out, std::string pedestals_path, PyThreadState*& thread)
      : progress_(progress), on_left_out_(on_left_out), pedestals_path_(std::move(pedestals_path)), thread_(thread) {}

  bool left_out(std::span<const LeftOut> events) {
    PyEval_RestoreThread(thread_);
    // No C++ exception may leave with the lock held: guarded makes it the kept Python exception.
    Ref done = Ref::steal(guarded([&]() -> PyObject* {
      for (const LeftOut& e : events) {
        Ref exception = Ref::steal(left_out_exception(e, pedestals_path_));
        Ref r = Ref::steal(exception ? PyObject_CallFunction(on_left_out_, "KO",
                                                             static_cast<unsigned long long>(e.index), exception.get())
                                     : nullptr);
        if (!r) return nullptr;
      }
      Py_RETURN_NONE;
    }));
    if (!done) keep_exception();
    thread_ = PyEval_SaveThread();
    return static_cast<bool>(done);
  }

  bool operator()(std::uint64_t done, std::uint64_t total) {
    PyEval_RestoreThread(thread_);
    bool go_on = true;
    const auto now = std::chrono::steady_clock::now();
    last_signals_ = now;
    if (progress_ != nullptr && (done == total || now - last_progress_ >= PROGRESS_INTERVAL)) {
      last_progress_ = now;
      Ref r = Ref::steal(PyObject_CallFunction(progress_, "KK", static_cast<unsigned long long>(done),
                                               static_cast<unsigned long long>(total)));
      go_on = static_cast<bool>(r);
    }
    if (go_on && check_signals() != 0) go_on = false;
    if (!go_on) keep_exception();
    thread_ = PyEval_SaveThread();
    return go_on;
  }

  // The signal handlers alone, between two events (see SignalsDuringExport), unless the tick has
  // just run them.
  bool signals() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_signals_ < TICK_INTERVAL) return true;
    last_signals_ = now;
    PyEval_RestoreThread(thread_);
    const bool go_on = check_signals() == 0;
    if (!go_on) keep_exception();
    thread_ = PyEval_SaveThread();
    return go_on;
  }

  // The lock held: makes the kept exception pending again.
  PyObject* raise() {
    PyErr_Restore(type_.release(), value_.release(), tb_.release());
    return nullptr;
  }

 private:
  void keep_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    tb_ = Ref::steal(tb);
  }

  PyObject* progress_;
  PyObject* on_left_out_;
  std::string pedestals_path_;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_signals_ = last_progress_;
  PyThreadState*& thread_;
  Ref type_, value_, tb_;
};

// Ctrl-C between the events the calling thread works on: the tick only comes between its tasks,
// which can take longer than a Ctrl-C should wait. A handler that raises stops the export
// (Interrupted), its exception kept for the ticker to raise.
class SignalsDuringExport final : public InterruptionCheck {
 public:
  explicit SignalsDuringExport(Ticker& ticker) : InterruptionCheck(RELEASED_LOCK_INTERVAL), ticker_(ticker) {}
  ~SignalsDuringExport() = default;

 private:
  void check() override {
    if (!ticker_.signals()) throw Interrupted{};
  }
  Ticker& ticker_;
};

PyObject* export_csv_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* arg[7];
    if (!bind_args("export_csv()",
                   {"acq", "indices", "out_dir", "pedestals_correction", "workers", "progress", "on_left_out"}, 4, args,
                   nargs, kwnames, arg))
      return nullptr;
    const Acquisition* handle = acquisition_handle(arg[0]);
    if (handle == nullptr) {
      PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'Acquisition'", Py_TYPE(arg[0])->tp_name);
      return prefix_argument_error("acq");
    }
    std::vector<std::uint64_t> indices;
    if (!to_indices(arg[1], indices)) return nullptr;
    const std::size_t indices_count = indices.size();
    std::filesystem::path out_dir;
    if (!to_path(arg[2], "out_dir", out_dir)) return nullptr;
    if (!PyBool_Check(arg[3])) {
      PyErr_Format(PyExc_TypeError, "expected bool, got %s", Py_TYPE(arg[3])->tp_name);
      return prefix_argument_error("pedestals_correction");
    }
    const bool pedestals_correction = arg[3] == Py_True;
    ExportOptions options;
    if (!to_workers(arg[4], options.workers)) return nullptr;
    PyObject* progress = arg[5] == Py_None ? nullptr : arg[5];
    if (progress != nullptr && !PyCallable_Check(progress)) {
      PyErr_Format(PyExc_TypeError, "expected a callable or None, got %s", Py_TYPE(progress)->tp_name);
      return prefix_argument_error("progress");
    }
    PyObject* on_left_out = arg[6] == Py_None ? nullptr : arg[6];
    if (on_left_out != nullptr && !PyCallable_Check(on_left_out)) {
      PyErr_Format(PyExc_TypeError, "expected a callable or None, got %s", Py_TYPE(on_left_out)->tp_name);
      return prefix_argument_error("on_left_out");
    }
    // From here on the Python object is not used: the export works on its own copy of the handle.
    const Acquisition acquisition = *handle;

    std::string pedestals_path = absolute_text(acquisition.path() / "pedestals_calibration");

    Outcome outcome;
    PyThreadState* thread = PyEval_SaveThread();
    Ticker ticker(progress, on_left_out, std::move(pedestals_path), thread);
    options.tick = std::ref(ticker);
    options.tick_interval = TICK_INTERVAL;
    if (on_left_out != nullptr) options.left_out = [&ticker](std::span<const LeftOut> events) {
      return ticker.left_out(events);
    };
    // Nothing may leave this block by exception while the lock is released: C++ failures are
    // kept and turned into Python exceptions only after the lock is taken back.
    try {
      SignalsDuringExport signals(ticker);
      run_export(acquisition, std::move(indices), std::move(out_dir), pedestals_correction, options, outcome);
    } catch (const Interrupted&) {
      outcome.summary.cancelled = true;
    } catch (const std::bad_alloc&) {
      outcome.out_of_memory = true;
    } catch (const std::exception& e) {
      try {
        outcome.internal_failure = e.what();
      } catch (...) {
        outcome.out_of_memory = true;
      }
    } catch (...) {
      outcome.internal_failure.emplace();
    }
    PyEval_RestoreThread(thread);

    if (outcome.out_of_memory) return PyErr_NoMemory();
    if (outcome.internal_failure) {
      if (outcome.internal_failure->empty()) return raise_internal("unknown internal failure");
      return raise_internal(*outcome.internal_failure);
    }
    if (const auto* e = std::get_if<MetadataError>(&outcome.error)) return raise_error(*e);
    if (const auto* e = std::get_if<ExportError>(&outcome.error)) return raise_error(*e);
    // The progress or on_left_out callback raised, or a signal handler did (KeyboardInterrupt).
    if (outcome.summary.cancelled) return ticker.raise();
    // The export completed, with what it could: say what it could not do.
    const std::string pedestals_warning = "pedestal correction was not applied: " + outcome.pedestals_not_applied;
    if (!outcome.pedestals_not_applied.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, pedestals_warning.c_str(), 1) < 0)
      return nullptr;
    if (outcome.summary.left_out > 0 &&
        PyErr_WarnEx(PyExc_RuntimeWarning, left_out_text(outcome.summary, indices_count).c_str(), 1) < 0)
      return nullptr;
    Py_RETURN_NONE;
  });
}

}  // namespace

PyMethodDef EXPORT_CSV_DEF = {
    "export_csv", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(export_csv_fn)),
    METH_FASTCALL | METH_KEYWORDS,
    "export_csv(acq, indices, out_dir, pedestals_correction, *, workers=None, progress=None, on_left_out=None)\n--\n\n"};

}  // namespace tavroacq::py
