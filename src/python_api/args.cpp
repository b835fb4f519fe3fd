/*
 * Binds fast-call and tp_new arguments to named parameter slots, converts integer, flag and
 * sequence arguments with range checks, and takes the `trust_pickles` keyword out of constructor
 * arguments. bind_optional_args fills `out` from the positionals and then from the keywords,
 * refusing surplus, unknown and duplicated arguments; bind_args then checks that the required
 * leading slots are filled. bind_tuple_args flattens tp_new's tuple and dict into the fast-call
 * layout before binding. Conversion failures go through prefix_argument_error, so a TypeError
 * names its argument; `out` needs one slot per name.
 */
#include "python_api/args.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "python_api/exceptions.h"

namespace tavroacq::py {

bool bind_args(const char* callable, std::initializer_list<const char*> names, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // Every name is required and may be given by position.
  return bind_args(callable, names, names.size(), args, nargs, kwnames, out);
}

bool bind_args(const char* callable, std::initializer_list<const char*> names, std::size_t positional,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // The required count is also the positional limit. Example: names {a, b, c} with positional 1:
  // f(1, c=2) gives out = {1, null, 2}, while f(c=2) fails with "missing required argument 'a'
  // (pos 1)".
  const auto required = static_cast<Py_ssize_t>(positional);
  if (!bind_optional_args(callable, names, required, args, nargs, kwnames, out)) return false;
  Py_ssize_t slot = 0;
  for (const char* name : names) {
    // Only the first `required` slots are checked; the keyword-only ones may stay null.
    if (slot == required) break;
    if (out[slot] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s missing required argument '%s' (pos %zd)", callable, name, slot + 1);
      return false;
    }
    ++slot;
  }
  return true;
}

bool bind_optional_args(const char* callable, std::initializer_list<const char*> names, Py_ssize_t positional,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const auto n = static_cast<Py_ssize_t>(names.size());
  if (nargs > positional) {
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional argument%s but %zd %s given", callable, positional,
                 positional == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  // Every slot is written, so the slots past nargs start null; the duplicate check below relies on
  // this.
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // In the fast-call layout, keyword value k follows the positionals at args[nargs + k].
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // A key that cannot be encoded fails with its exception pending.
    const char* kw = PyUnicode_AsUTF8(key);
    if (kw == nullptr) return false;
    Py_ssize_t slot = 0;
    for (const char* name : names) {
      if (std::strcmp(name, kw) == 0) break;
      ++slot;
    }
    // The scan ran past the last name, so no parameter has this keyword.
    if (slot == n) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'", callable, kw);
      return false;
    }
    // A filled slot was already bound by position or by an earlier keyword.
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "argument for %s given by name ('%s') and position (%zd)", callable, kw,
                   slot + 1);
      return false;
    }
    out[slot] = args[nargs + k];
  }
  return true;
}

bool choice_text(PyObject* obj, std::string_view& out) {
  out = {};
  // A null or non-str value succeeds with empty text; the caller then raises its own error naming
  // the value.
  if (obj == nullptr || !PyUnicode_Check(obj)) return true;
  const char* text = PyUnicode_AsUTF8(obj);
  // The comma expression stores the text and returns true.
  if (text != nullptr) return out = text, true;
  // An error that is_ordinary_error does not accept stays pending, and the call returns false.
  if (!is_ordinary_error()) return false;
  PyErr_Clear();  // not UTF-8 (lone surrogates)
  return true;
}

bool errors_arg(PyObject* obj, bool& skip) {
  if (obj == nullptr) return true;
  std::string_view name;
  // An unreadable str leaves `name` empty and so reaches the ValueError, which shows the object's
  // repr.
  if (!choice_text(obj, name)) return false;
  if (name == "raise") skip = false;
  else if (name == "skip") skip = true;
  else {
    PyErr_Format(PyExc_ValueError, "errors must be \"raise\" or \"skip\", not %R", obj);
    return false;
  }
  return true;
}

PyObject* prefix_argument_error(const char* name) {
  // Any pending error other than a TypeError stays untouched.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing makes `value` an exception instance whose str() is its message.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), traceback = Ref::steal(tb);
  // Without a value, the message is the prefix alone.
  if (!v) return raise(t.get(), std::string("argument '") + name + "': ");
  Ref text = Ref::steal(PyObject_Str(v.get()));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) return nullptr;  // that failure (memory) replaces the TypeError
  return raise(t.get(), std::string("argument '") + name + "': " + utf8);
}

namespace {

// The object's integer value (its __index__), or null with the error, a TypeError prefixed with
// the argument's name.
Ref as_index(PyObject* obj, const char* name) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) prefix_argument_error(name);
  return index;
}

}  // namespace

bool to_u64(PyObject* obj, const char* name, std::uint64_t& out) {
  Ref index = as_index(obj, name);
  if (!index) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // Negative or over 64 bits raises OverflowError, which is not a TypeError, so the prefix call
  // leaves it as it is.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_argument_error(name);
    return false;
  }
  out = v;
  return true;
}

bool to_count(PyObject* obj, const char* name, std::uint64_t& out) {
  Ref index = as_index(obj, name);
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // A -1 with no overflow and an error pending is a failed conversion, not the value -1.
  if (v == -1 && overflow == 0 && PyErr_Occurred()) return false;
  // Positive overflow saturates: 2**70 gives UINT64_MAX. Negative overflow falls to the ValueError
  // below.
  if (overflow > 0) {
    out = UINT64_MAX;
    return true;
  }
  if (overflow < 0 || v < 1) {
    PyErr_Format(PyExc_ValueError, "%s must be at least 1", name);
    return false;
  }
  out = static_cast<std::uint64_t>(v);
  return true;
}

// Bind fast-call style arguments from the tuple/dict form of tp_new.
bool bind_tuple_args(const char* callable, std::initializer_list<const char*> names, PyObject* args,
                     PyObject* kwargs, PyObject** out) {
  std::vector<PyObject*> flat;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  // The positional values are borrowed from the tuple, which the caller keeps alive.
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  Ref kwnames;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    // Keys and values come in the same dict order, so key k matches value flat[nargs + k].
    // Example: f(1, x=2) gives flat {1, 2}, nargs 1, kwnames ("x",).
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyTuple_SET_ITEM steals a reference, so the key gets its own reference first.
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), k++, key);
      flat.push_back(value);
    }
  }
  return bind_args(callable, names, flat.data(), nargs, kwnames.get(), out);
}

namespace {

bool trust_pickles_value(PyObject* value, bool& out) {
  if (!PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected bool, got %s", Py_TYPE(value)->tp_name);
    prefix_argument_error(TRUST_PICKLES);
    return false;
  }
  // Only True and False are accepted; 1 or 0 raise TypeError.
  out = value == Py_True;
  return true;
}

}  // namespace

// Takes `trust_pickles` out of constructor keywords: `rest` is null or the other keywords.
bool take_trust_pickles(PyObject* kwargs, bool& trust, Ref& rest) {
  PyObject* value = nullptr;
  if (kwargs != nullptr) {
    Ref key = str(TRUST_PICKLES);
    if (!key) return false;
    value = PyDict_GetItemWithError(kwargs, key.get());
    // A null result without an error means the key is absent.
    if (value == nullptr && PyErr_Occurred()) return false;
  }
  if (value == nullptr) {
    // Without the flag, `rest` borrows the caller's keywords unchanged (null when there were
    // none).
    rest = Ref::borrow(kwargs);
    return true;
  }
  if (!trust_pickles_value(value, trust)) return false;
  // The copy leaves the caller's dict intact while `rest` lacks the flag.
  rest = Ref::steal(PyDict_Copy(kwargs));
  return rest && PyDict_DelItemString(rest.get(), TRUST_PICKLES) == 0;
}

// Takes `trust_pickles` out of fast-call keywords: `rest` and `rest_kwnames` hold the arguments
// without it.
bool take_trust_pickles(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool& trust,
                        std::vector<PyObject*>& rest, Ref& rest_kwnames) {
  // The kept keyword values are appended after the positionals, in the order of `names`, which
  // keeps the fast-call layout.
  rest.assign(args, args + nargs);
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  std::vector<PyObject*> names;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    // A name that is not a str never matches the flag.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, TRUST_PICKLES) == 0) {
      if (!trust_pickles_value(args[nargs + k], trust)) return false;
      continue;
    }
    names.push_back(name);
    rest.push_back(args[nargs + k]);
  }
  // With no keywords left, `rest_kwnames` keeps its prior value.
  if (names.empty()) return true;
  rest_kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!rest_kwnames) return false;
  for (std::size_t k = 0; k < names.size(); ++k) {
    Py_INCREF(names[k]);
    PyTuple_SET_ITEM(rest_kwnames.get(), static_cast<Py_ssize_t>(k), names[k]);
  }
  return true;
}

bool to_u16(PyObject* obj, const char* name, std::uint16_t& out) {
  std::uint64_t v = 0;
  if (!to_u64(obj, name, v)) return false;
  // Range is checked after to_u64, so 70000 raises this OverflowError and -1 raises to_u64's own.
  if (v > 0xFFFF) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert to a 16-bit unsigned integer");
    return false;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool element_to_u8(PyObject* item, const char* name, std::uint8_t& out) {
  Ref index = as_index(item, name);
  if (!index) return false;
  int overflow = 0;
  const long v = PyLong_AsLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) {
    prefix_argument_error(name);
    return false;
  }
  // Example: 256, or -1 (no pending error, only v < 0), both raise this OverflowError.
  if (overflow != 0 || v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, "int out of range for an unsigned 8-bit integer (0 to 255)");
    return false;
  }
  out = static_cast<std::uint8_t>(v);
  return true;
}

bool sequence_to_bytes(PyObject* obj, const char* name, Py_ssize_t expected, std::vector<std::uint8_t>& out) {
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence", Py_TYPE(obj)->tp_name);
    prefix_argument_error(name);
    return false;
  }
  // A failure to take the length is prefixed only when it is a TypeError.
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    prefix_argument_error(name);
    return false;
  }
  // A length mismatch is a ValueError, left without the prefix.
  if (expected >= 0 && n != expected) {
    PyErr_Format(PyExc_ValueError, "expected a sequence of length %zd (got %zd)", expected, n);
    return false;
  }
  // Clearing first leaves only this sequence's bytes, since sequence_items appends.
  out.clear();
  return sequence_items(obj, n, name, out,
                        [name](PyObject* item, std::uint8_t& byte) { return element_to_u8(item, name, byte); });
}

}  // namespace tavroacq::py
