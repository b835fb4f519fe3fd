// Builds the Python objects of a checked document in its build order, so that every part of an
// object exists before the object. Numbers are made where they are used; everything else once,
// and shared. numpy values are made by numpy.empty() of a shape and a descriptor of our own, then
// filled by copying the data in: numpy never reads a state the file wrote.
#include "python_api/value_builder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "python_api/lazy_cell.h"
#include "python_api/python_libs.h"

namespace tavroacq::py {

using pickle::Document;
using pickle::Kind;
using pickle::Object;
using pickle::TypeId;
using pickle::Value;

namespace {

// Keys of one set or dict that share a hash make every insertion compare with all the others: a
// file of n such keys costs n² comparisons. Honest data has a handful at most.
constexpr std::size_t MAX_EQUAL_HASHES = 64;
constexpr std::size_t HASH_CHECK_FROM = 2 * MAX_EQUAL_HASHES;

// The data of a numpy array, moved out of the document and exported (writable) through the
// buffer protocol; the array made over it keeps it alive.
struct OwnedData {
  PyObject_HEAD
  std::string* bytes;
};

int owned_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  std::string& bytes = *reinterpret_cast<OwnedData*>(self)->bytes;
  return PyBuffer_FillInfo(view, self, bytes.data(), static_cast<Py_ssize_t>(bytes.size()), 0, flags);
}

void owned_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<OwnedData*>(self)->bytes;
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot OWNED_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("Data of a numpy array read from an auxiliary file.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(owned_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(owned_getbuffer)},
    {0, nullptr},
};
PyType_Spec OWNED_SPEC = {"tavroacq.PickledData", sizeof(OwnedData), 0, Py_TPFLAGS_DEFAULT, OWNED_SLOTS};
LazyCell OWNED_CLASS;

PyObject* owned_data(std::string bytes) {
  PyObject* cls = OWNED_CLASS.get([] { return PyType_FromSpec(&OWNED_SPEC); });
  if (cls == nullptr) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  Ref owner = Ref::steal(new_instance(type));
  if (!owner) return nullptr;
  reinterpret_cast<OwnedData*>(owner.get())->bytes = new std::string(std::move(bytes));
  return owner.release();
}

class Builder {
 public:
  Builder(Document& doc, const char* file_name) : doc_(doc), file_(file_name), built_(doc.object_count(), nullptr) {}
  ~Builder() {
    for (PyObject* o : built_) Py_XDECREF(o);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  PyObject* run() {
#ifdef PYPY_VERSION
    if (!numbers_in_bulk()) return nullptr;
#endif
    for (const std::uint32_t index : doc_.build_order()) {
      if (built_[index] != nullptr) continue;  // made in bulk
      PyObject* made = make(doc_.object_at(index));
      if (made == nullptr) return nullptr;
      built_[index] = made;
    }
    return value(doc_.root());
  }

 private:
  // A value as a new reference: numbers made here, objects taken from what is built.
  PyObject* value(Value v) {
    switch (v.kind) {
      case Kind::None: Py_RETURN_NONE;
      case Kind::Bool: return PyBool_FromLong(v.bits != 0);
      case Kind::Int: return PyLong_FromLongLong(Document::integer(v));
      case Kind::Float: return PyFloat_FromDouble(Document::real(v));
      case Kind::Type: {
        PyObject* type = type_object(static_cast<TypeId>(v.bits));
        return type ? Ref::borrow(type).release() : nullptr;
      }
      default: return Ref::borrow(built_[v.index]).release();
    }
  }

  PyObject* make(const Object& o) {
    const std::string& t = o.text;
    const auto n = static_cast<Py_ssize_t>(t.size());
    switch (o.kind) {
      case Kind::Text: return PyUnicode_DecodeUTF8(t.data(), n, "surrogatepass");
      case Kind::Bytes: return PyBytes_FromStringAndSize(t.data(), n);
      case Kind::ByteArray: return PyByteArray_FromStringAndSize(t.data(), n);
      case Kind::BigInt:
        if (o.decimal) return PyLong_FromString(t.c_str(), nullptr, 10);
        return _PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(t.data()), t.size(), 1, 1);
      case Kind::List: return list(o);
      case Kind::Tuple: return tuple(o.items);
      case Kind::Set: return set(o, false);
      case Kind::FrozenSet: return set(o, true);
      case Kind::Dict: return dict(o, nullptr);
      case Kind::OrderedDict: {
        PyObject* type = ordered_dict_type();
        return type ? dict(o, type) : nullptr;
      }
      case Kind::Complex: return PyComplex_FromDoubles(Document::real(o.items[0]), Document::real(o.items[1]));
      case Kind::Slice: {
        Ref a = Ref::steal(value(o.items[0]));
        Ref b = Ref::steal(a ? value(o.items[1]) : nullptr);
        Ref c = Ref::steal(b ? value(o.items[2]) : nullptr);
        return c ? PySlice_New(a.get(), b.get(), c.get()) : nullptr;
      }
      case Kind::Range: return call_type(reinterpret_cast<PyObject*>(&PyRange_Type), o.items);
      case Kind::Date: case Kind::Time: case Kind::DateTime: case Kind::TimeDelta: case Kind::TimeZone:
        return datetime_value(o);
      case Kind::NumpyDtype: return dtype(o.text);
      case Kind::NumpyArray: return array(o);
      case Kind::NumpyScalar: return scalar(o);
      default: return PyErr_Format(PyExc_SystemError, "cannot build a value of kind %d", static_cast<int>(o.kind));
    }
  }

  PyObject* list(const Object& o) {
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(o.items.size())));
    if (!out) return nullptr;
    for (std::size_t k = 0; k < o.items.size(); ++k) {
      PyObject* item = value(o.items[k]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), item);
    }
    return out.release();
  }

  PyObject* tuple(std::span<const Value> items) {
    Ref out = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!out) return nullptr;
    for (std::size_t k = 0; k < items.size(); ++k) {
      PyObject* item = value(items[k]);
      if (item == nullptr) return nullptr;
      PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), item);
    }
    return out.release();
  }

  // Counts the hashes of a large container's keys; false (with UnpicklingError) when too many
  // are equal.
  bool hashes_spread(std::span<const Ref> keys, const Object& o, std::size_t stride) {
    if (keys.size() < HASH_CHECK_FROM) return true;
    // Texts and bytes hash with a key chosen at random for each process: a file cannot aim at it.
    bool randomized = true;
    for (std::size_t k = 0; k < o.items.size() && randomized; k += stride)
      randomized = o.items[k].kind == Kind::Text || o.items[k].kind == Kind::Bytes;
    if (randomized) return true;
    std::vector<Py_hash_t> hashes(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      hashes[k] = PyObject_Hash(keys[k].get());
      if (hashes[k] == -1 && PyErr_Occurred()) return false;
    }
    std::sort(hashes.begin(), hashes.end());
    std::size_t run = 1;
    for (std::size_t k = 1; k < hashes.size(); ++k) {
      run = hashes[k] == hashes[k - 1] ? run + 1 : 1;
      if (run > MAX_EQUAL_HASHES) {
        raise_unpickling_error(file_, "refusing a set or dict of more than " + std::to_string(MAX_EQUAL_HASHES) +
                                          " keys of the same hash (inserting them would take quadratic time)");
        return false;
      }
    }
    return true;
  }

  PyObject* set(const Object& o, bool frozen) {
    std::vector<Ref> keys;
    keys.reserve(o.items.size());
    for (const Value v : o.items) {
      keys.push_back(Ref::steal(value(v)));
      if (!keys.back()) return nullptr;
    }
    if (!hashes_spread(keys, o, 1)) return nullptr;
    Ref out = Ref::steal(PySet_New(nullptr));
    if (!out) return nullptr;
    for (const Ref& k : keys)
      if (PySet_Add(out.get(), k.get()) < 0) return nullptr;
    return frozen ? PyFrozenSet_New(out.get()) : out.release();
  }

  // A dict, or an instance of `type` (OrderedDict) filled by item assignment, in stream order.
  PyObject* dict(const Object& o, PyObject* type) {
    const std::size_t pairs = o.items.size() / 2;
    std::vector<Ref> keys;
    keys.reserve(pairs);
    for (std::size_t k = 0; k < pairs; ++k) {
      keys.push_back(Ref::steal(value(o.items[2 * k])));
      if (!keys.back()) return nullptr;
    }
    if (!hashes_spread(keys, o, 2)) return nullptr;
    Ref out = Ref::steal(type ? PyObject_CallNoArgs(type) : PyDict_New());
    if (!out) return nullptr;
    for (std::size_t k = 0; k < pairs; ++k) {
      Ref v = Ref::steal(value(o.items[2 * k + 1]));
      if (!v) return nullptr;
      const int rc = type ? PyObject_SetItem(out.get(), keys[k].get(), v.get())
                          : PyDict_SetItem(out.get(), keys[k].get(), v.get());
      if (rc < 0) return nullptr;
    }
    return out.release();
  }

  PyObject* call_type(PyObject* type, std::span<const Value> items) {
    Ref args = Ref::steal(tuple(items));
    return args ? PyObject_Call(type, args.get(), nullptr) : nullptr;
  }

  // date(y, m, d), time(h, mi, s, us, tz, fold=f), datetime(y, m, d, h, mi, s, us, tz, fold=f),
  // timedelta(d, s, us), timezone(offset[, name]): the fields were checked when read.
  PyObject* datetime_value(const Object& o) {
    const TypeId id = o.kind == Kind::Date ? TypeId::Date : o.kind == Kind::Time ? TypeId::Time
                      : o.kind == Kind::DateTime ? TypeId::DateTime : o.kind == Kind::TimeDelta ? TypeId::TimeDelta
                      : TypeId::TimeZone;
    Ref type = Ref::borrow(type_object(id));
    if (!type) return nullptr;
    if (o.kind != Kind::Time && o.kind != Kind::DateTime) return call_type(type.get(), o.items);
    // The last two items are fold and tzinfo; fold goes by keyword.
    const std::size_t fields = o.items.size() - 2;
    std::vector<Value> positional(o.items.begin(), o.items.begin() + static_cast<std::ptrdiff_t>(fields));
    positional.push_back(o.items.back());
    Ref args = Ref::steal(tuple(positional));
    Ref fold = Ref::steal(args ? value(o.items[fields]) : nullptr);
    Ref kwargs = Ref::steal(fold ? PyDict_New() : nullptr);
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "fold", fold.get()) < 0) return nullptr;
    return PyObject_Call(type.get(), args.get(), kwargs.get());
  }

#ifdef PYPY_VERSION
  // PyPy makes a Python object of every number the C API hands it, at a cost far above its own
  // lists of unboxed numbers. Lists and tuples of numbers of one kind (a pedestal table is
  // thousands of them) are made instead from two flat arrays, one of floats and one of integers,
  // each turned into one list in one call and then sliced.
  static constexpr std::size_t BULK_FROM = 8;

  static bool all_of(const Object& o, Kind kind) {
    for (const Value v : o.items)
      if (v.kind != kind) return false;
    return true;
  }

  bool numbers_in_bulk() {
    std::vector<double> reals;
    std::vector<std::int64_t> integers;
    std::vector<std::uint32_t> real_lists, integer_lists;
    for (const std::uint32_t index : doc_.build_order()) {
      const Object& o = doc_.object_at(index);
      if ((o.kind != Kind::List && o.kind != Kind::Tuple) || o.items.size() < BULK_FROM) continue;
      if (all_of(o, Kind::Float)) {
        real_lists.push_back(index);
        for (const Value v : o.items) reals.push_back(Document::real(v));
      } else if (all_of(o, Kind::Int)) {
        integer_lists.push_back(index);
        for (const Value v : o.items) integers.push_back(Document::integer(v));
      }
    }
    return sliced(reals, "d", real_lists) && sliced(integers, "q", integer_lists);
  }

  // One list of `values` through array(code, bytes), sliced into the objects `lists`.
  template <class T>
  bool sliced(const std::vector<T>& values, const char* code, const std::vector<std::uint32_t>& lists) {
    if (lists.empty()) return true;
    PyObject* array = array_type();
    if (array == nullptr) return false;
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                                     static_cast<Py_ssize_t>(values.size() * sizeof(T))));
    Ref type_code = bytes ? str(code) : Ref();
    Ref numbers = Ref::steal(type_code ? PyObject_CallFunctionObjArgs(array, type_code.get(), bytes.get(), nullptr)
                                       : nullptr);
    bytes = Ref();
    Ref flat = Ref::steal(numbers ? PySequence_List(numbers.get()) : nullptr);
    if (!flat) return false;
    numbers = Ref();
    Py_ssize_t start = 0;
    for (const std::uint32_t index : lists) {
      const Object& o = doc_.object_at(index);
      const auto end = start + static_cast<Py_ssize_t>(o.items.size());
      Ref part = Ref::steal(PyList_GetSlice(flat.get(), start, end));
      if (!part) return false;
      if (o.kind == Kind::Tuple) part = Ref::steal(PySequence_Tuple(part.get()));
      if (!part) return false;
      built_[index] = part.release();
      start = end;
    }
    return true;
  }
#endif

  // ---- numpy

  PyObject* numpy() {
    if (numpy_ == nullptr) numpy_ = numpy_module();
    return numpy_;
  }

  // numpy.dtype(descriptor), made once per descriptor of a document.
  PyObject* dtype(const std::string& descriptor) {
    auto it = dtypes_.find(descriptor);
    if (it != dtypes_.end()) return Ref::borrow(it->second.get()).release();
    PyObject* np = numpy();
    if (np == nullptr) return nullptr;
    Ref text = str(descriptor);
    Ref made = Ref::steal(text ? PyObject_CallMethod(np, "dtype", "O", text.get()) : nullptr);
    if (!made) return nullptr;
    PyObject* out = Ref::borrow(made.get()).release();
    dtypes_.emplace(descriptor, std::move(made));
    return out;
  }

  // numpy.empty(shape, dtype, order) with the data copied in.
  PyObject* filled(const std::string& descriptor, std::span<const Value> dims, bool fortran, const std::string& data) {
    PyObject* np = numpy();
    if (np == nullptr) return nullptr;
    Ref type = Ref::steal(dtype(descriptor));
    Ref shape = Ref::steal(type ? tuple(dims) : nullptr);
    if (!shape) return nullptr;
    Ref out = Ref::steal(PyObject_CallMethod(np, "empty", "OOs", shape.get(), type.get(), fortran ? "F" : "C"));
    if (!out) return nullptr;
    if (data.empty()) return out.release();
    Py_buffer view;
    if (PyObject_GetBuffer(out.get(), &view, PyBUF_WRITABLE | PyBUF_ANY_CONTIGUOUS) < 0) return nullptr;
    const bool fits = static_cast<std::size_t>(view.len) == data.size();
    if (fits) std::memcpy(view.buf, data.data(), data.size());
    PyBuffer_Release(&view);
    if (!fits) return PyErr_Format(PyExc_SystemError, "numpy array of %zd bytes for %zu bytes of data", view.len, data.size());
    return out.release();
  }

  PyObject* array(const Object& o) {
    const auto dims = std::span(o.items).subspan(1);
    const std::uint32_t data = o.items[0].index;
    if (doc_.object_at(data).text.size() >= OWN_DATA_FROM && uses(data) == 1) return over_data(o, dims);
    return filled(o.text, dims, o.fortran, doc_.object_at(data).text);
  }

  // Large data named by one array only move into it: numpy.frombuffer over an object that owns
  // them, reshaped. No copy, and half the memory.
  static constexpr std::size_t OWN_DATA_FROM = 1 << 16;

  std::uint32_t uses(std::uint32_t index) {
    if (uses_.empty()) {
      uses_.assign(doc_.object_count(), 0);
      for (const std::uint32_t i : doc_.build_order())
        for (const Value v : doc_.object_at(i).items)
          if (v.kind == Kind::Text || v.kind == Kind::Bytes || v.kind == Kind::ByteArray) ++uses_[v.index];
      const Value root = doc_.root();
      if (root.kind == Kind::Text || root.kind == Kind::Bytes || root.kind == Kind::ByteArray) ++uses_[root.index];
    }
    return uses_[index];
  }

  PyObject* over_data(const Object& o, std::span<const Value> dims) {
    PyObject* np = numpy();
    if (np == nullptr) return nullptr;
    // Each step only once the one before has succeeded.
    Ref type = Ref::steal(dtype(o.text));
    Ref shape = Ref::steal(type ? tuple(dims) : nullptr);
    Ref owner = Ref::steal(shape ? owned_data(doc_.release_text(o.items[0].index)) : nullptr);
    if (!owner) return nullptr;
    Ref flat = Ref::steal(PyObject_CallMethod(np, "frombuffer", "OO", owner.get(), type.get()));
    Ref reshape = Ref::steal(flat ? PyObject_GetAttrString(flat.get(), "reshape") : nullptr);
    Ref args = Ref::steal(reshape ? PyTuple_Pack(1, shape.get()) : nullptr);
    Ref kwargs = Ref::steal(args ? Py_BuildValue("{s:s}", "order", o.fortran ? "F" : "C") : nullptr);
    if (!kwargs) return nullptr;
    return PyObject_Call(reshape.get(), args.get(), kwargs.get());
  }

  // A numpy scalar: item () of a 0-d array holding the data.
  PyObject* scalar(const Object& o) {
    Ref zero_d = Ref::steal(filled(o.text, {}, false, doc_.object(o.items[0]).text));
    Ref empty = Ref::steal(zero_d ? PyTuple_New(0) : nullptr);
    return empty ? PyObject_GetItem(zero_d.get(), empty.get()) : nullptr;
  }

  // ---- classes as values

  // The class (borrowed), looked up once per document.
  PyObject* type_object(TypeId t) {
    Ref& cell = types_[static_cast<std::size_t>(t)];
    if (cell) return cell.get();
    const auto builtin = [](PyTypeObject& type) { return Ref::borrow(reinterpret_cast<PyObject*>(&type)); };
    switch (t) {
      case TypeId::Set: cell = builtin(PySet_Type); break;
      case TypeId::FrozenSet: cell = builtin(PyFrozenSet_Type); break;
      case TypeId::Bytes: cell = builtin(PyBytes_Type); break;
      case TypeId::ByteArray: cell = builtin(PyByteArray_Type); break;
      case TypeId::Complex: cell = builtin(PyComplex_Type); break;
      case TypeId::Slice: cell = builtin(PySlice_Type); break;
      case TypeId::Range: cell = builtin(PyRange_Type); break;
      case TypeId::OrderedDict: cell = Ref::borrow(ordered_dict_type()); break;
      case TypeId::NumpyDtype:
      case TypeId::NumpyArray: {
        PyObject* np = numpy();
        if (np != nullptr) cell = Ref::steal(PyObject_GetAttrString(np, t == TypeId::NumpyDtype ? "dtype" : "ndarray"));
        break;
      }
      case TypeId::Date: case TypeId::Time: case TypeId::DateTime: case TypeId::TimeDelta: case TypeId::TimeZone: {
        PyObject* module = datetime_module();
        const char* name = t == TypeId::Date ? "date" : t == TypeId::Time ? "time" : t == TypeId::DateTime ? "datetime"
                           : t == TypeId::TimeDelta ? "timedelta" : "timezone";
        if (module != nullptr) cell = Ref::steal(PyObject_GetAttrString(module, name));
        break;
      }
    }
    return cell.get();
  }

  Document& doc_;
  const char* file_;
  std::vector<std::uint32_t> uses_;  // how many parts of the value name each object
  std::vector<PyObject*> built_;
  PyObject* numpy_ = nullptr;  // borrowed from its process-wide cell
  std::array<Ref, static_cast<std::size_t>(TypeId::NumpyArray) + 1> types_;
  std::unordered_map<std::string, Ref> dtypes_;
};

}  // namespace

PyObject* raise_unpickling_error(const char* file_name, std::string_view message) {
  PyObject* type = unpickling_error_type();
  if (type == nullptr) return nullptr;
  const std::string text = std::string(file_name) + ": " + std::string(message);
  Ref msg = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
  if (msg) PyErr_SetObject(type, msg.get());
  return nullptr;
}

PyObject* build_values(Document& doc, const char* file_name) {
  Builder builder(doc, file_name);
  return builder.run();
}

}  // namespace tavroacq::py
