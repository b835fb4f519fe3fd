#include "python_api/acquisition_support.h"

#include <cstring>
#include <string>

#include "python_api/py_acquisition.h"
#include "python_api/misc_decode.h"
#include "python_api/args.h"
#include "python_api/exceptions.h"
#include "python_api/lazy_cell.h"
#include "python_api/parsing.h"
#include "python_api/python_libs.h"

namespace tavroacq::py {
namespace {

bool utf8_path(PyObject* text, std::filesystem::path& out) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) return false;
  // The operating system would silently cut the path at a NUL; refuse it as os.stat does.
  if (std::memchr(utf8, '\0', static_cast<std::size_t>(size)) != nullptr) {
    PyErr_SetString(PyExc_ValueError, "embedded null character in path");
    return false;
  }
  out = std::filesystem::path(std::string(utf8, static_cast<std::size_t>(size)));
  return true;
}

// A fetched event's bytes go straight into a new Python bytes object.
class BytesSink final : public ByteSink {
 public:
  Ref bytes;
  std::uint8_t* allocate(std::size_t len) override {
    bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len)));
    return bytes ? reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get())) : nullptr;
  }
};

}  // namespace

bool to_path(PyObject* obj, const char* arg_name, std::filesystem::path& out) {
  if (PyUnicode_Check(obj)) return utf8_path(obj, out);
  PyObject* path_type = pathlib_path();
  if (path_type == nullptr) return false;
  const int is_path = PyObject_IsInstance(obj, path_type);
  if (is_path < 0) return false;
  if (is_path == 0) {
    PyErr_Format(PyExc_TypeError, "expected str or pathlib.Path, got %s", Py_TYPE(obj)->tp_name);
    prefix_argument_error(arg_name);
    return false;
  }
  Ref text = Ref::steal(PyObject_Str(obj));
  return text && utf8_path(text.get(), out);
}

PyObject* load_misc_data(const Acquisition& acquisition, MiscDataKind kind, bool trusted) {
  // A larger file is refused unread (EFBIG): it could only decompress past the cap.
  auto blob = acquisition.misc_data(kind, MAX_MISC_DATA_BYTES);
  if (!blob) {
    if (blob.error() == AcquisitionError::Kind::NoSuchMiscData) Py_RETURN_NONE;
    return raise_error(blob.error());
  }
  return decode_misc_data(std::move(blob->bytes), misc_data_file_name(kind), trusted);
}

PyObject* parsed_event_at(EventFetcher& fetcher, const Params& params, std::uint64_t index) {
  VectorSink sink;
  EventPlace place;
  auto got = fetcher.fetch(index, sink, &place);
  if (!got) return raise_error(got.error());
  return parse_to_dict(params, std::move(sink.bytes), &fetcher.acquisition(), &place);
}

PyObject* raw_event_bytes(const Acquisition& acquisition, std::uint64_t index) {
  BytesSink sink;
  auto got = acquisition.get_into(index, sink);
  if (!got) return raise_error(got.error());
  return sink.bytes.release();  // a successful fetch has always allocated (or raised MemoryError)
}

PyObject* raw_event_dict(PyObject* bytes, std::uint64_t index) {
  // The keys are made once: raw_events builds a dictionary per event.
  static LazyCell rawdata, pkg_num, event_num;
  const auto key = [](LazyCell& cell, const char* text) {
    return cell.get([text] { return PyUnicode_InternFromString(text); });
  };
  Ref owned = Ref::steal(bytes);
  if (!owned) return nullptr;
  PyObject* k_rawdata = key(rawdata, "rawdata");
  PyObject* k_pkg_num = k_rawdata ? key(pkg_num, "pkg_num") : nullptr;
  PyObject* k_event_num = k_pkg_num ? key(event_num, "event_num") : nullptr;
  if (k_event_num == nullptr) return nullptr;
  Ref num = Ref::steal(PyLong_FromUnsignedLongLong(index));  // pkg_num and event_num are both the index
  if (!num) return nullptr;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || PyDict_SetItem(dict.get(), k_rawdata, owned.get()) < 0 ||
      PyDict_SetItem(dict.get(), k_pkg_num, num.get()) < 0 || PyDict_SetItem(dict.get(), k_event_num, num.get()) < 0)
    return nullptr;
  return dict.release();
}

namespace {

// CPython's cycle collector would pass over every event of a slice built so far again and again
// as the list grows (a slice of 60,000 small events took four times as long with it), each pass a
// pause that no Ctrl-C cuts short; the events cannot form cycles. Nothing else runs while a slice
// is built (the lock is held throughout), so the collector is paused for it and then left as it
// was. PyPy's collector works otherwise.
class CollectorPause {
#if !defined(PYPY_VERSION) && PY_VERSION_HEX >= 0x030A0000
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
#else
 public:
  CollectorPause() {}  // NOLINT: user-provided, so that a pause is not an unused variable
  ~CollectorPause() {}  // NOLINT
#endif
};

}  // namespace

PyObject* map_index_arg(const Acquisition& acquisition, const Params& params, PyObject* key) {
  // One walk of the chunks gives the event count and locates every event this call fetches.
  auto fetcher = EventFetcher::walk(acquisition);
  if (!fetcher) return raise_error(fetcher.error());
  const std::uint64_t count = fetcher->total();

  if (PySlice_Check(key)) {
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    const auto length = static_cast<Py_ssize_t>(std::min<std::uint64_t>(count, PY_SSIZE_T_MAX));
    PySlice_AdjustIndices(length, &start, &stop, step);
    if (start < 0 || stop < 0 || step < 0) return raise(PyExc_IndexError, "index out of bounds");
    const Py_ssize_t n = start < stop ? (stop - start - 1) / step + 1 : 0;
    // Grown event by event, not sized to n up front: n comes from the index files' sizes, and a
    // sparse index file claims millions of events of which the first may already fail.
    CollectorPause pause;
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (Py_ssize_t k = 0; k < n; ++k) {
      interruption_point();
      Ref event = Ref::steal(parsed_event_at(*fetcher, params, static_cast<std::uint64_t>(start + k * step)));
      if (!event || PyList_Append(list.get(), event.get()) < 0) return nullptr;
    }
    return list.release();
  }

  Ref index = Ref::steal(PyNumber_Index(key));
  long long i = index ? PyLong_AsLongLong(index.get()) : -1;
  if (!index || (i == -1 && PyErr_Occurred())) {
    // A key that is not an integer, or one too large. Running out of memory, or an interrupt in
    // the key's __index__, is no answer about the key: it reaches the caller as it is.
    if (!is_ordinary_error()) return nullptr;
    PyErr_Clear();
    return raise(PyExc_TypeError, "index must be an int or a slice");
  }
  if (i < 0) return raise(PyExc_IndexError, "index out of bounds");
  return parsed_event_at(*fetcher, params, static_cast<std::uint64_t>(i));
}

}  // namespace tavroacq::py
