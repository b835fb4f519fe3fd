// Argument handling for functions and methods called with the fast calling convention with
// keywords: binding positional and keyword arguments to parameter slots, and the "argument 'x': "
// prefix on conversion TypeErrors.
#pragma once

#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "common/interruption.h"
#include "python_api/py.h"

namespace tavroacq::py {

// Binds args/kwnames to the parameters `names` (all required), writing borrowed references into
// `out` (one slot per name). `callable` is how errors name the callee: "list_acquisitions()" or
// "Acquisition.raw_event()". Returns false with TypeError set on a missing, surplus, duplicated
// or unknown argument.
bool bind_args(const char* callable, std::initializer_list<const char*> names, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// The same, where only the first `positional` names are required (and may be given by position
// or by name); the rest are optional keyword-only parameters, left null when not given.
bool bind_args(const char* callable, std::initializer_list<const char*> names, std::size_t positional,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// As bind_args, but only the first `positional` parameters may be given by position (the rest by
// name only), and none is required: a parameter not given is left null in `out`.
bool bind_optional_args(const char* callable, std::initializer_list<const char*> names, Py_ssize_t positional,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// With a conversion error pending: a TypeError gets its message prefixed with
// "argument '<name>': "; any other error passes unchanged. Always returns nullptr.
PyObject* prefix_argument_error(const char* name);

// The text of a keyword that names a choice ("np", "skip", ...): `out` is empty for anything but
// a str, or for a str that is not UTF-8 (neither names a choice). False, with the exception
// pending, only when the conversion failed otherwise (MemoryError).
bool choice_text(PyObject* obj, std::string_view& out);

// The `errors` keyword: "raise" or "skip" (`skip` set; ValueError otherwise, false with the
// exception set). `skip` stays as it is when the keyword is absent (null).
bool errors_arg(PyObject* obj, bool& skip);

// Converts an integer-like object to an unsigned 64-bit value (OverflowError for negatives and
// values too large; TypeError, prefixed, for non-integers).
bool to_u64(PyObject* obj, const char* name, std::uint64_t& out);

// Converts an integer-like object to a count of at least 1: ValueError "<name> must be at least
// 1" for zero and negative values (never OverflowError), values beyond 64 bits taken as the
// largest; TypeError, prefixed, for non-integers.
bool to_count(PyObject* obj, const char* name, std::uint64_t& out);

// Converts an integer-like object to a 16-bit value (OverflowError above 65535).
bool to_u16(PyObject* obj, const char* name, std::uint16_t& out);

// One element of a byte sequence: an integer 0 to 255 (OverflowError outside).
bool element_to_u8(PyObject* item, const char* name, std::uint8_t& out);

// Converts the elements of a sequence of `expected` length (any length when negative) to bytes.
bool sequence_to_bytes(PyObject* obj, const char* name, Py_ssize_t expected, std::vector<std::uint8_t>& out);

// Appends the `n` items of the sequence `obj`, each converted by convert(item, T&), to `out`.
// The length is the object's own claim (__len__): room grows with the items actually read. False
// with the error set; a failure to fetch an item is prefixed with `fetch_name` when it is not null.
template <class T, class Convert>
bool sequence_items(PyObject* obj, Py_ssize_t n, const char* fetch_name, std::vector<T>& out, Convert convert) {
  out.reserve(out.size() + static_cast<std::size_t>(std::min<Py_ssize_t>(n, Py_ssize_t{1} << 16)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    interruption_point();  // a long sequence (export_csv's indices) takes a while
    Ref item = Ref::steal(PySequence_GetItem(obj, i));
    if (!item) {
      if (fetch_name != nullptr) prefix_argument_error(fetch_name);
      return false;
    }
    T value{};
    if (!convert(item.get(), value)) return false;
    out.push_back(value);
  }
  return true;
}

// The keyword-only `trust_pickles` flag of the constructor and of list_acquisitions: a bool.
inline constexpr const char* TRUST_PICKLES = "trust_pickles";

// Binds the tuple/dict arguments of tp_new as bind_args binds fast-call ones.
bool bind_tuple_args(const char* callable, std::initializer_list<const char*> names, PyObject* args,
                     PyObject* kwargs, PyObject** out);

// Takes the keyword-only bool `trust_pickles` out of constructor keywords: `rest` is null or the
// other keywords. False with TypeError, prefixed, for a value that is not a bool.
bool take_trust_pickles(PyObject* kwargs, bool& trust, Ref& rest);

// The same for fast-call keywords: `rest` and `rest_kwnames` hold the arguments without it.
bool take_trust_pickles(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool& trust,
                        std::vector<PyObject*>& rest, Ref& rest_kwnames);

}  // namespace tavroacq::py
