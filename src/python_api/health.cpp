// Facts about a run that the command line's health check needs from the core and cannot learn
// from the public API: which index records point past the end of their data file, and how the
// board's parser reads the settings in `params`. Two private module functions, not in __all__:
//
//   _chunk_health(acq)    one tuple per chunk: (events, data_bytes, index_bytes, past_end,
//                         first_past_end, last_past_end), the last two None when past_end is 0
//   _settings_check(acq)  (family or None, why the model is not supported or None,
//                         [(key, default, expected, found, used)], [keys no setting reads])
//
// `expected` is "unsigned" (a non-negative integer) or "hex text" (hexadecimal digits in a
// string); `found` is None for a setting absent from params, else the kind of its value:
// "unsigned", "negative", "float", "text", "bool", "null", "sequence" or "mapping"; `used` says
// whether the parser takes the value (else it takes the default).
#include <string>
#include <string_view>

#include "acquisition/chunk_summary.h"
#include "common/number_text.h"
#include "parsing/dispatch.h"
#include "python_api/acquisition_object.h"
#include "python_api/args.h"
#include "python_api/exceptions.h"
#include "python_api/py_acquisition.h"
#include "python_api/registry.h"

namespace tavroacq::py {
namespace {

AcquisitionState* acquisition_arg(const char* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* obj = nullptr;
  if (!bind_args(callable, {"acq"}, args, nargs, kwnames, &obj)) return nullptr;
  if (acquisition_handle(obj) == nullptr) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'Acquisition'", Py_TYPE(obj)->tp_name);
    prefix_argument_error("acq");
    return nullptr;
  }
  return state_of(obj);
}

PyObject* optional_index(bool present, std::uint64_t value) {
  if (!present) return Ref::borrow(Py_None).release();
  return PyLong_FromUnsignedLongLong(value);
}

PyObject* chunk_health_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    AcquisitionState* s = acquisition_arg("_chunk_health()", args, nargs, kwnames);
    if (s == nullptr) return nullptr;
    auto table = summarize_chunks(s->handle);
    if (!table) return raise_error(table.error());
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(table->size())));
    if (!list) return nullptr;
    Py_ssize_t k = 0;
    for (const ChunkSummary& c : *table) {
      Ref first = Ref::steal(optional_index(c.past_end > 0, c.first_past_end));
      Ref last = Ref::steal(first ? optional_index(c.past_end > 0, c.last_past_end) : nullptr);
      PyObject* row = last ? Py_BuildValue("(KKKKOO)", static_cast<unsigned long long>(c.events),
                                           static_cast<unsigned long long>(c.data_bytes),
                                           static_cast<unsigned long long>(c.index_bytes),
                                           static_cast<unsigned long long>(c.past_end), first.get(), last.get())
                           : nullptr;
      if (row == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), k++, row);
    }
    return list.release();
  });
}

const char* kind_name(const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::Null: return "null";
    case YamlValue::Kind::Bool: return "bool";
    case YamlValue::Kind::UInt: return "unsigned";
    case YamlValue::Kind::Int: return "negative";
    case YamlValue::Kind::Float: return "float";
    case YamlValue::Kind::String: return "text";
    case YamlValue::Kind::Sequence: return "sequence";
    case YamlValue::Kind::Mapping: return "mapping";
  }
  return "unknown";
}

// Whether the parser takes `v` for the setting rather than its default (SettingInfo::read's rule).
bool takes(const SettingInfo& info, const YamlValue& v) {
  if (info.kind == SettingKind::Unsigned) return v.kind == YamlValue::Kind::UInt;
  if (v.kind != YamlValue::Kind::String) return false;
  std::string_view text = v.text;
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto digits = parse_digits(text, 16, UINT64_MAX);
  return digits && digits->fits;
}

PyObject* settings_check_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    AcquisitionState* s = acquisition_arg("_settings_check()", args, nargs, kwnames);
    if (s == nullptr) return nullptr;
    const Params& params = s->params;
    auto family = select_family(params.model);
    if (!family) {
      Ref why = str(family.error().detail);
      Ref empty = Ref::steal(why ? PyList_New(0) : nullptr);
      Ref unknown = Ref::steal(empty ? PyList_New(0) : nullptr);
      if (!unknown) return nullptr;
      return PyTuple_Pack(4, Py_None, why.get(), empty.get(), unknown.get());
    }
    const std::vector<SettingInfo> infos = family_settings(*family);
    Ref settings = Ref::steal(PyList_New(0));
    if (!settings) return nullptr;
    for (const SettingInfo& info : infos) {
      const YamlValue* v = params.find(info.key);
      Ref key = str(info.key);
      Ref found = !key ? Ref() : v ? str(kind_name(*v)) : Ref::borrow(Py_None);
      const char* expected = info.kind == SettingKind::Unsigned ? "unsigned" : "hex text";
      Ref row = Ref::steal(found ? Py_BuildValue("(OKsOO)", key.get(),
                                                 static_cast<unsigned long long>(info.default_value), expected,
                                                 found.get(), v && takes(info, *v) ? Py_True : Py_False)
                                 : nullptr);
      if (!row || PyList_Append(settings.get(), row.get()) < 0) return nullptr;
    }
    Ref unknown = Ref::steal(PyList_New(0));
    if (!unknown) return nullptr;
    for (const auto& [key, value] : params.additional) {
      bool read = false;
      for (const SettingInfo& info : infos) read = read || info.key == key;
      if (read) continue;
      Ref text = str(key);
      if (!text || PyList_Append(unknown.get(), text.get()) < 0) return nullptr;
    }
    Ref name = str(family_name(*family));
    if (!name) return nullptr;
    return PyTuple_Pack(4, name.get(), Py_None, settings.get(), unknown.get());
  });
}

}  // namespace

PyMethodDef CHUNK_HEALTH_DEF = {
    "_chunk_health", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(chunk_health_fn)),
    METH_FASTCALL | METH_KEYWORDS,
    "_chunk_health(acq)\n--\n\n"
    "Per chunk: (events, data_bytes, index_bytes, past_end, first_past_end, last_past_end), the\n"
    "records that reach past the end of the chunk's data file. For the command line's checks."};

PyMethodDef SETTINGS_CHECK_DEF = {
    "_settings_check", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(settings_check_fn)),
    METH_FASTCALL | METH_KEYWORDS,
    "_settings_check(acq)\n--\n\n"
    "(family, unsupported, settings, unknown_keys): how the board's parser reads params. For the\n"
    "command line's checks."};

}  // namespace tavroacq::py
