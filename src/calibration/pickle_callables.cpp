// The names a stream may refer to, and what REDUCE and BUILD do with them. Plain data accepts the
// four callables Python's pickler writes for sets, frozen sets and bytes below protocol 4; Python
// values add the standard types an auxiliary file holds (numpy's are in pickle_numpy.cpp). Every
// argument is checked to be what the pickler writes; nothing the stream names is ever called.
#include <algorithm>
#include <array>
#include <bit>

#include "calibration/pickle_machine.h"

namespace tavroacq::pickle {

namespace {

struct Name {
  std::string_view module, name;
  Value value;
};

constexpr Value type_value(TypeId t) { return Value{Kind::Type, 0, static_cast<std::uint64_t>(t)}; }
constexpr Value callable_value(Callable c) { return Value{Kind::Global, 0, static_cast<std::uint64_t>(c)}; }

// What the pickler writes, module by module. `builtins` stands for __builtin__ too in streams
// below protocol 3 (Python maps the Python 2 names only there), and copyreg for copy_reg.
constexpr std::array PLAIN_NAMES = {
    Name{"builtins", "set", type_value(TypeId::Set)},
    Name{"builtins", "frozenset", type_value(TypeId::FrozenSet)},
    Name{"builtins", "bytes", type_value(TypeId::Bytes)},
    Name{"_codecs", "encode", callable_value(Callable::Encode)},
};

constexpr std::array VALUE_NAMES = {
    Name{"builtins", "bytearray", type_value(TypeId::ByteArray)},
    Name{"builtins", "complex", type_value(TypeId::Complex)},
    Name{"builtins", "slice", type_value(TypeId::Slice)},
    Name{"builtins", "range", type_value(TypeId::Range)},
    Name{"builtins", "xrange", type_value(TypeId::Range)},  // __builtin__ only, below protocol 3
    Name{"copyreg", "_reconstructor", callable_value(Callable::Reconstructor)},
    Name{"collections", "OrderedDict", type_value(TypeId::OrderedDict)},
    Name{"datetime", "date", type_value(TypeId::Date)},
    Name{"datetime", "time", type_value(TypeId::Time)},
    Name{"datetime", "datetime", type_value(TypeId::DateTime)},
    Name{"datetime", "timedelta", type_value(TypeId::TimeDelta)},
    Name{"datetime", "timezone", type_value(TypeId::TimeZone)},
    // numpy 2 renamed numpy.core to numpy._core; files of either are read.
    Name{"numpy.core.multiarray", "_reconstruct", callable_value(Callable::NumpyReconstruct)},
    Name{"numpy._core.multiarray", "_reconstruct", callable_value(Callable::NumpyReconstruct)},
    Name{"numpy.core.multiarray", "scalar", callable_value(Callable::NumpyScalar)},
    Name{"numpy._core.multiarray", "scalar", callable_value(Callable::NumpyScalar)},
    Name{"numpy.core.numeric", "_frombuffer", callable_value(Callable::NumpyFromBuffer)},
    Name{"numpy._core.numeric", "_frombuffer", callable_value(Callable::NumpyFromBuffer)},
    Name{"numpy", "dtype", type_value(TypeId::NumpyDtype)},
    Name{"numpy", "ndarray", type_value(TypeId::NumpyArray)},
};

// A name as it may appear in a message: printable ASCII kept, everything else escaped, cut short.
std::string printable(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (const char ch : s.substr(0, 120)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') out.push_back(ch);
    else out += std::string{'\\', 'x', HEX[c >> 4], HEX[c & 15]};
  }
  if (s.size() > 120) out += "...";
  return out;
}

const char* type_name(TypeId t) {
  switch (t) {
    case TypeId::Set: return "set";
    case TypeId::FrozenSet: return "frozenset";
    case TypeId::Bytes: return "bytes";
    case TypeId::ByteArray: return "bytearray";
    case TypeId::Complex: return "complex";
    case TypeId::Slice: return "slice";
    case TypeId::Range: return "range";
    case TypeId::OrderedDict: return "collections.OrderedDict";
    case TypeId::Date: return "datetime.date";
    case TypeId::Time: return "datetime.time";
    case TypeId::DateTime: return "datetime.datetime";
    case TypeId::TimeDelta: return "datetime.timedelta";
    case TypeId::TimeZone: return "datetime.timezone";
    case TypeId::NumpyDtype: return "numpy.dtype";
    case TypeId::NumpyArray: return "numpy.ndarray";
  }
  return "?";
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::None: return "None";
    case Kind::Bool: return "bool";
    case Kind::Int: case Kind::BigInt: return "int";
    case Kind::Float: return "float";
    case Kind::Text: return "str";
    case Kind::Bytes: return "bytes";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Set: return "set";
    case Kind::FrozenSet: return "frozenset";
    case Kind::Dict: return "dict";
    case Kind::ByteArray: return "bytearray";
    case Kind::Complex: return "complex";
    case Kind::Slice: return "slice";
    case Kind::Range: return "range";
    case Kind::OrderedDict: return "OrderedDict";
    case Kind::Date: return "date";
    case Kind::Time: return "time";
    case Kind::DateTime: return "datetime";
    case Kind::TimeDelta: return "timedelta";
    case Kind::TimeZone: return "timezone";
    case Kind::Type: return "class";
    case Kind::NumpyDtype: return "numpy.dtype";
    case Kind::NumpyArray: return "numpy.ndarray";
    case Kind::NumpyScalar: return "numpy scalar";
    case Kind::Global: return "function";
  }
  return "?";
}

bool is_sequence(Kind k) { return k == Kind::List || k == Kind::Tuple || k == Kind::Set || k == Kind::FrozenSet; }
bool is_number(Kind k) { return k == Kind::Int || k == Kind::Float || k == Kind::Bool; }

// The argument list of a call, described for a refusal: "set() of a str".
std::string call_of(std::string_view callable, std::span<const Value> a) {
  std::string out = std::string(callable) + "()";
  if (a.empty()) return out + " without arguments";
  out += " of ";
  for (std::size_t i = 0; i < a.size() && i < 4; ++i) {
    if (i > 0) out += ", ";
    out += std::string("a ") + kind_name(a[i].kind);
  }
  return out;
}

constexpr int DAYS_IN_MONTH[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Status Reader::text_arg(Value v, std::string_view what, std::string_view& out) {
  if (v.kind != Kind::Text || object(v).long_text) return refuse(Error::Reference, std::string(what));
  out = object(v).text;
  return {};
}

Status Reader::int_arg(Value v, std::string_view what, std::int64_t& out) {
  if (v.kind == Kind::Bool || v.kind == Kind::Int) {
    out = static_cast<std::int64_t>(v.bits);
    return {};
  }
  return refuse(Error::Reference, std::string(what));
}

// "latin1" (and, where Python's writers use it, "latin-1") as the name of an encoding.
bool Reader::latin1_name(Value v, bool dash_too) const {
  if (v.kind != Kind::Text || object(v).long_text) return false;
  const std::string& name = object(v).text;
  return name == "latin1" || (dash_too && name == "latin-1");
}

// The bytes of a text whose code points are all below 256, as `kind` (Bytes or ByteArray).
Status Reader::encode_latin1(Value text_value, Kind kind, Value& out) {
  const Object& text = object(text_value);
  if (!text.latin1) return fail(Error::Malformed);  // Python's UnicodeEncodeError
  TextBuilder t = text_builder();
  if (text.long_text) {
    t.long_text = true;
  } else {
    t.content.reserve(text.text.size());
    Utf8Check check;
    for (const char c : text.text) {
      const std::int32_t cp = check.feed(static_cast<std::uint8_t>(c));
      if (cp >= 0) t.add_byte(static_cast<std::uint8_t>(cp));
    }
  }
  PICKLE_TRY(charge(t.content.capacity() > 15 ? t.content.capacity() : 0));
  t.charged = t.content.capacity();
  PICKLE_TRY(push_text(kind, std::move(t)));
  return pop(out);
}

Status Reader::global(std::string_view module, std::string_view name) {
  // Python 3 maps the Python 2 module names only in streams below protocol 3.
  std::string_view canonical = module;
  if (proto_ < 3 && module == "__builtin__") canonical = "builtins";
  if (proto_ < 3 && module == "copy_reg") canonical = "copyreg";
  const bool python2_only = name == "xrange";
  for (const Name& n : PLAIN_NAMES)
    if (n.module == canonical && n.name == name) return push(n.value);
  if (values())
    for (const Name& n : VALUE_NAMES)
      if (n.module == canonical && n.name == name && (!python2_only || module == "__builtin__")) return push(n.value);
  return refuse(Error::Reference, "to load global '" + printable(module) + "." + printable(name) + "'");
}

Status Reader::reduce() {
  Value args, callable;
  PICKLE_TRY(pop(args));
  PICKLE_TRY(pop(callable));
  if (callable.kind != Kind::Global && callable.kind != Kind::Type) return fail(Error::Malformed);  // not callable
  if (args.kind != Kind::Tuple) return refuse(Error::Reference, "a call whose arguments are not a tuple");
  Value out;
  PICKLE_TRY(apply(callable, args, out));
  return push(out);
}

// `callable` applied to the tuple `args`, as the pickler's REDUCE means it.
Status Reader::apply(Value callable, Value args, Value& out) {
  // The arguments are copied: building the result may move the arena.
  const std::vector<Value> a = object(args).items;
  if (callable.kind == Kind::Type) return apply_type(static_cast<TypeId>(callable.bits), a, out);
  switch (static_cast<Callable>(callable.bits)) {
    case Callable::Encode: {
      // How the pickler writes bytes below protocol 3: a text of code points below 256.
      if (a.size() != 2 || a[0].kind != Kind::Text || !latin1_name(a[1], values()))
        return refuse(Error::Reference, "_codecs.encode() of anything but a text and \"latin1\"");
      return encode_latin1(a[0], Kind::Bytes, out);
    }
    case Callable::Reconstructor: {
      // copyreg._reconstructor(cls, base, state) of a plain type is base(state).
      if (a.size() != 3 || a[0].kind != Kind::Type || a[1].kind != Kind::Type || a[0].bits != a[1].bits)
        return refuse(Error::Reference, "copyreg._reconstructor of anything but a plain type");
      const auto type = static_cast<TypeId>(a[0].bits);
      const bool plain = type == TypeId::Set || type == TypeId::FrozenSet || type == TypeId::Bytes ||
                         type == TypeId::ByteArray || type == TypeId::Complex || type == TypeId::Slice ||
                         type == TypeId::Range;
      if (!plain) return refuse(Error::Reference, std::string("copyreg._reconstructor for ") + type_name(type));
      return apply_type(type, std::span(a).subspan(2), out);
    }
    case Callable::NumpyReconstruct: return numpy_reconstruct(a, out);
    case Callable::NumpyScalar: return numpy_scalar(a, out);
    case Callable::NumpyFromBuffer: return numpy_from_buffer(a, out);
  }
  return fail(Error::Malformed);
}

// A class called with `a`, for the arguments the pickler gives it.
Status Reader::apply_type(TypeId type, std::span<const Value> a, Value& out) {
  const auto refused = [&] { return refuse(Error::Reference, call_of(type_name(type), a)); };
  switch (type) {
    case TypeId::Set:
    case TypeId::FrozenSet: {
      // set(list) below protocol 4; other sequences the file holds are read alike, never a size
      // or a range, so that a few bytes cannot ask for any amount of memory.
      const Kind kind = type == TypeId::Set ? Kind::Set : Kind::FrozenSet;
      if (a.size() != 1 || (values() ? !is_sequence(a[0].kind) : a[0].kind != Kind::List)) {
        if (!(values() && a.empty())) return refused();
        return build(kind, {}, out);
      }
      const std::vector<Value> elements = object(a[0]).items;
      return build(kind, elements, out);
    }
    case TypeId::Bytes:
    case TypeId::ByteArray: {
      const Kind kind = type == TypeId::Bytes ? Kind::Bytes : Kind::ByteArray;
      TextBuilder t = text_builder();
      if (a.empty()) {
        PICKLE_TRY(push_text(kind, std::move(t)));
        return pop(out);
      }
      // bytearray(text, "latin-1") below protocol 3.
      if (values() && type == TypeId::ByteArray && a.size() == 2 && a[0].kind == Kind::Text && latin1_name(a[1], true))
        return encode_latin1(a[0], kind, out);
      // A copy of bytes the file holds; never a size, so that a few bytes cannot ask for any
      // amount of memory.
      if (!values() || a.size() != 1 || (a[0].kind != Kind::Bytes && a[0].kind != Kind::ByteArray)) return refused();
      t.content = object(a[0]).text;
      PICKLE_TRY(charge(t.content.capacity() > 15 ? t.content.capacity() : 0));
      t.charged = t.content.capacity();
      PICKLE_TRY(push_text(kind, std::move(t)));
      return pop(out);
    }
    case TypeId::Complex: {
      if (a.size() > 2 || !std::all_of(a.begin(), a.end(), [](Value v) { return is_number(v.kind); })) return refused();
      double parts[2] = {0.0, 0.0};
      for (std::size_t i = 0; i < a.size(); ++i)
        parts[i] = a[i].kind == Kind::Float ? Document::real(a[i]) : static_cast<double>(Document::integer(a[i]));
      const Value re{Kind::Float, 0, std::bit_cast<std::uint64_t>(parts[0])};
      const Value im{Kind::Float, 0, std::bit_cast<std::uint64_t>(parts[1])};
      const Value both[] = {re, im};
      return build(Kind::Complex, both, out);
    }
    case TypeId::Slice: {
      if (a.empty() || a.size() > 3) return refused();
      // slice(stop) has no start and no step.
      const Value none{};
      const Value parts[] = {a.size() == 1 ? none : a[0], a.size() == 1 ? a[0] : a[1], a.size() == 3 ? a[2] : none};
      return build(Kind::Slice, parts, out);
    }
    case TypeId::Range: {
      const auto integer = [](Value v) { return v.kind == Kind::Int || v.kind == Kind::BigInt || v.kind == Kind::Bool; };
      if (a.empty() || a.size() > 3 || !std::all_of(a.begin(), a.end(), integer)) return refused();
      if (a.size() == 3 && a[2].kind != Kind::BigInt && a[2].bits == 0) return refuse(Error::Malformed, "range() with a step of 0");
      const Value zero{Kind::Int, 0, 0}, one{Kind::Int, 0, 1};
      const Value parts[] = {a.size() == 1 ? zero : a[0], a.size() == 1 ? a[0] : a[1], a.size() == 3 ? a[2] : one};
      return build(Kind::Range, parts, out);
    }
    case TypeId::OrderedDict: {
      // OrderedDict() then SETITEM(S), as its __reduce__ has it; or from a list of pairs.
      if (a.empty()) return build(Kind::OrderedDict, {}, out);
      if (a.size() != 1 || a[0].kind != Kind::List) return refused();
      std::vector<Value> items;
      for (const Value pair : object(a[0]).items) {
        if ((pair.kind != Kind::List && pair.kind != Kind::Tuple) || object(pair).items.size() != 2) return refused();
        items.insert(items.end(), object(pair).items.begin(), object(pair).items.end());
      }
      PICKLE_TRY(charge(items.capacity() * sizeof(Value)));
      return build(Kind::OrderedDict, items, out);
    }
    case TypeId::Date:
    case TypeId::Time:
    case TypeId::DateTime:
    case TypeId::TimeDelta:
    case TypeId::TimeZone:
      return apply_datetime(type, a, out);
    case TypeId::NumpyDtype: return numpy_dtype(a, out);
    case TypeId::NumpyArray: return refuse(Error::Reference, "numpy.ndarray() called directly");
  }
  return refused();
}

// The datetime types from the state their __reduce__ writes: a date, time or datetime from its
// packed bytes (and a time zone), a timedelta from its three numbers, a timezone from its offset
// (and name). The fields are checked here, so that the values are valid when they are built.
Status Reader::apply_datetime(TypeId type, std::span<const Value> a, Value& out) {
  const auto refused = [&] { return refuse(Error::Reference, call_of(type_name(type), a)); };
  const auto invalid = [&](const char* why) { return refuse(Error::Malformed, std::string(type_name(type)) + " " + why); };
  const auto num = [](std::int64_t v) { return Value{Kind::Int, 0, static_cast<std::uint64_t>(v)}; };
  if (type == TypeId::TimeDelta) {
    if (a.size() != 3) return refused();
    std::int64_t days, seconds, micros;
    if (!int_arg(a[0], "", days) || !int_arg(a[1], "", seconds) || !int_arg(a[2], "", micros)) return refused();
    // What timedelta's own state holds: normalized fields within their ranges.
    if (days < -999999999 || days > 999999999 || seconds < 0 || seconds >= 86400 || micros < 0 || micros >= 1000000)
      return invalid("out of range");
    const Value parts[] = {num(days), num(seconds), num(micros)};
    return build(Kind::TimeDelta, parts, out);
  }
  if (type == TypeId::TimeZone) {
    if (a.empty() || a.size() > 2 || a[0].kind != Kind::TimeDelta) return refused();
    if (a.size() == 2 && (a[1].kind != Kind::Text || object(a[1]).long_text)) return refused();
    const auto& offset = object(a[0]).items;  // days, seconds, microseconds
    const std::int64_t us = (Document::integer(offset[0]) * 86400 + Document::integer(offset[1])) * 1000000 +
                            Document::integer(offset[2]);
    if (us <= -86400LL * 1000000 || us >= 86400LL * 1000000) return invalid("offset not within a day");
    return build(Kind::TimeZone, a, out);
  }
  // date, time, datetime: (packed bytes) or (packed bytes, tzinfo).
  const std::size_t length = type == TypeId::Date ? 4 : type == TypeId::Time ? 6 : 10;
  const bool zone = type != TypeId::Date;
  if (a.empty() || a.size() > (zone ? 2u : 1u) || a[0].kind != Kind::Bytes || object(a[0]).text.size() != length)
    return refused();
  if (a.size() == 2 && a[1].kind != Kind::TimeZone && a[1].kind != Kind::None) return refused();
  const Value tz = a.size() == 2 ? a[1] : Value{};
  const auto* b = reinterpret_cast<const std::uint8_t*>(object(a[0]).text.data());
  std::vector<Value> parts;
  int fold = 0;
  if (type != TypeId::Time) {
    const std::int64_t year = b[0] * 256 + b[1];
    fold = b[2] >> 7;  // datetime keeps its fold in the month byte
    const std::int64_t month = b[2] & 0x7F, day = b[3];
    if (type == TypeId::Date && fold) return invalid("month out of range");
    if (year < 1 || year > 9999 || month < 1 || month > 12) return invalid("year or month out of range");
    const int last = DAYS_IN_MONTH[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    if (day < 1 || day > last) return invalid("day out of range");
    parts = {num(year), num(month), num(day)};
    b += 4;
  }
  if (type != TypeId::Date) {
    if (type == TypeId::Time) fold = b[0] >> 7;  // time keeps it in the hour byte
    const std::int64_t hour = b[0] & 0x7F, minute = b[1], second = b[2];
    const std::int64_t micro = (b[3] << 16) | (b[4] << 8) | b[5];
    if (hour > 23 || minute > 59 || second > 59 || micro > 999999) return invalid("time of day out of range");
    for (const std::int64_t v : {hour, minute, second, micro, std::int64_t{fold}}) parts.push_back(num(v));
    parts.push_back(tz);
  }
  return build(type == TypeId::Date ? Kind::Date : type == TypeId::Time ? Kind::Time : Kind::DateTime, parts, out);
}

// BUILD: only numpy's dtypes and arrays take a state, and only the state numpy writes; no class
// the program shares is ever given attributes.
Status Reader::op_build() {
  if (!values()) return refuse(Error::Reference, "BUILD");
  Value state, target;
  PICKLE_TRY(pop(state));
  PICKLE_TRY(pop(target));
  if (state.kind != Kind::Tuple) return refuse(Error::Reference, std::string("BUILD on a ") + kind_name(target.kind));
  const std::vector<Value> s = object(state).items;
  if (target.kind == Kind::NumpyDtype) {
    PICKLE_TRY(numpy_dtype_state(target, s));
    return push(target);
  }
  if (target.kind == Kind::NumpyArray) {
    // (version, shape, dtype, is_fortran, data), or without the version.
    const std::size_t k = s.size() == 5 ? 1 : 0;
    if ((s.size() != 5 && s.size() != 4) || s[k + 3].kind == Kind::List)
      return refuse(Error::Reference, "a numpy array of objects");
    if (k == 1 && (s[0].kind != Kind::Int || s[0].bits != 1)) return refuse(Error::Reference, "a numpy array state of another version");
    if (s[k + 2].kind != Kind::Bool) return refuse(Error::Reference, "a numpy array state without its order");
    PICKLE_TRY(numpy_array(target, s[k + 1], s[k], s[k + 2].bits != 0, s[k + 3]));
    PICKLE_TRY(native_order(target));
    return push(target);
  }
  return refuse(Error::Reference, std::string("BUILD on a ") + kind_name(target.kind));
}

}  // namespace tavroacq::pickle
