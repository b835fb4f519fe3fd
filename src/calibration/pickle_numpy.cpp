// numpy values as numpy 1.x and 2.x pickle them, taken apart and checked: a dtype must be a plain
// number, fixed-width text or bytes, or a datetime64/timedelta64, with a byte order and no fields;
// an array's data must be exactly its shape times its item size. What is kept is a descriptor
// string of our own making ("<f8", "|S3", "<M8[25s]"), a shape and the bytes: numpy is never asked
// to interpret anything the file wrote.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <limits>

#include "calibration/pickle_machine.h"

namespace tavroacq::pickle {

namespace {

// The item sizes numpy pickles each kind with ('b1', 'i8', 'c16', ...); U and S are sized by the
// number that follows them, M and m are 8 bytes.
bool plain_size(char kind, std::uint64_t n) {
  switch (kind) {
    case 'b': return n == 1;
    case 'i': case 'u': return n == 1 || n == 2 || n == 4 || n == 8;
    case 'f': return n == 2 || n == 4 || n == 8 || n == 16;
    case 'c': return n == 8 || n == 16 || n == 32;
    case 'M': case 'm': return n == 8;
    case 'U': return n >= 1 && n <= (std::uint64_t{1} << 28);
    case 'S': return n >= 1 && n <= (std::uint64_t{1} << 30);
    default: return false;
  }
}

std::uint64_t item_size(char kind, std::uint64_t n) { return kind == 'U' ? 4 * n : n; }

// Kinds whose items are one byte, or bytes with no order: numpy writes their order as '|'.
bool orderless(char kind, std::uint64_t size) { return kind == 'S' || size == 1; }

constexpr std::array<std::string_view, 13> TIME_UNITS = {"Y", "M", "W", "D", "h", "m", "s",
                                                           "ms", "us", "ns", "ps", "fs", "as"};

std::string descriptor(char order, char kind, std::uint64_t n, std::string_view unit = {}) {
  std::string d;
  d.push_back(order);
  d.push_back(kind);
  d.append(std::to_string(n));
  if (!unit.empty()) {
    d.push_back('[');
    d.append(unit);
    d.push_back(']');
  }
  return d;
}

// A multiplication of sizes that refuses to overflow (numpy's own limit is far below 2^62).
bool times(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  constexpr std::uint64_t LIMIT = std::uint64_t{1} << 62;
  if (a != 0 && b > LIMIT / a) return false;
  out = a * b;
  return true;
}

constexpr std::size_t MAX_DIMENSIONS = 32;

}  // namespace

// numpy.dtype(typestr, align, copy): the type string alone fixes the kind and size; the byte
// order comes with the state (BUILD), native until then.
Status Reader::numpy_dtype(std::span<const Value> a, Value& out) {
  std::string_view typestr;
  if (a.empty() || a.size() > 3 || !text_arg(a[0], "", typestr) ||
      !std::all_of(a.begin() + 1, a.end(), [](Value v) { return v.kind == Kind::Bool || v.kind == Kind::Int; }))
    return refuse(Error::Reference, "numpy.dtype() of anything but a type string");
  const std::string shown = typestr.size() > 24 ? std::string(typestr.substr(0, 24)) + "..." : std::string(typestr);
  const auto refused = [&] {
    return refuse(Error::Reference, "numpy.dtype('" + shown + "') (numpy values are read for numbers, text, bytes "
                                        "and datetimes only)");
  };
  if (typestr.size() < 2) return refused();
  const char kind = typestr[0];
  std::uint64_t n = 0;
  const auto digits = typestr.substr(1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || !plain_size(kind, n)) return refused();
  PICKLE_TRY(new_object(Kind::NumpyDtype, out));
  Object& o = object(out);
  o.size = item_size(kind, n);
  o.text = descriptor(orderless(kind, o.size) ? '|' : '=', kind, n);
  return {};
}

// The state numpy writes for a dtype: (version, order, subarray, names, fields, item size,
// alignment, flags[, metadata]). Only a plain dtype's state is taken: no subarray, no fields; the
// flags and the alignment are not used.
Status Reader::numpy_dtype_state(Value dtype, std::span<const Value> s) {
  const auto refused = [&](std::string what) { return refuse(Error::Reference, "a numpy dtype " + what); };
  if (s.size() != 8 && s.size() != 9) return refused("state of another form");
  if (s[0].kind != Kind::Int || (s[0].bits != 3 && s[0].bits != 4)) return refused("state of another version");
  std::string_view order;
  if (!text_arg(s[1], "", order) || order.size() != 1 || std::string_view("<>|=").find(order[0]) == std::string_view::npos)
    return refused("byte order other than <, >, | and =");
  if (s[2].kind != Kind::None || s[3].kind != Kind::None || s[4].kind != Kind::None)
    return refused("with fields or a subarray (a record)");
  if (s[5].kind != Kind::Int) return refused("item size that is not an integer");
  const std::string current = object(dtype).text;
  const char kind = current[1];
  const std::uint64_t size = object(dtype).size;
  const auto elsize = static_cast<std::int64_t>(s[5].bits);
  if (elsize != -1 && static_cast<std::uint64_t>(elsize) != size) return refused("whose item size contradicts its type");
  char byte_order = order[0];
  if (orderless(kind, size)) byte_order = '|';
  else if (byte_order == '|') return refused("of several bytes without a byte order");
  std::string unit;
  if (s.size() == 9) {
    // Version 4: (metadata dict, (unit, count, 1, 1)) for datetimes, else the metadata dict.
    Value meta = s[8];
    Value time{};
    if ((kind == 'M' || kind == 'm') && meta.kind == Kind::Tuple && object(meta).items.size() == 2) {
      time = object(meta).items[1];
      meta = object(meta).items[0];
    }
    if (meta.kind != Kind::None && (meta.kind != Kind::Dict || !object(meta).items.empty()))
      return refused("with metadata");
    if (time.kind == Kind::Tuple) {
      const auto& t = object(time).items;
      if (t.size() != 4 || (t[0].kind != Kind::Bytes && t[0].kind != Kind::Text) || t[1].kind != Kind::Int ||
          t[2].kind != Kind::Int || t[3].kind != Kind::Int || t[2].bits != 1 || t[3].bits != 1)
        return refused("time unit of another form");
      const std::string& name = object(t[0]).text;
      const auto count = static_cast<std::int64_t>(t[1].bits);
      const bool known = std::find(TIME_UNITS.begin(), TIME_UNITS.end(), name) != TIME_UNITS.end();
      if (name != "generic" && (!known || count < 1 || count > std::numeric_limits<std::int32_t>::max()))
        return refused("time unit other than Y, M, W, D, h, m, s, ms, us, ns, ps, fs and as");
      if (name != "generic") unit = count == 1 ? name : std::to_string(count) + name;
    } else if (time.kind != Kind::None) {
      return refused("time unit of another form");
    }
  }
  const std::uint64_t n = kind == 'U' ? size / 4 : size;
  object(dtype).text = descriptor(byte_order, kind, n, unit);
  return {};
}

// Fills `target` (a NumpyArray object) from a dtype, a shape and the data, which must be exactly
// the shape's number of items times the item size. The dtype is copied in, so that a later state
// given to the dtype cannot change what the data is read as.
Status Reader::numpy_array(Value target, Value dtype, Value shape, bool fortran, Value data) {
  if (dtype.kind != Kind::NumpyDtype) return refuse(Error::Reference, "a numpy array without a plain dtype");
  if (shape.kind != Kind::Tuple) return refuse(Error::Reference, "a numpy array whose shape is not a tuple");
  if (data.kind != Kind::Bytes && data.kind != Kind::ByteArray)
    return refuse(Error::Reference, "a numpy array whose data are not bytes");
  const std::vector<Value> dims = object(shape).items;
  if (dims.size() > MAX_DIMENSIONS) return refuse(Error::Reference, "a numpy array of more than 32 dimensions");
  // The dimensions other than 0 must multiply within range even when one is 0, as numpy requires.
  std::uint64_t nonzero = 1;
  bool empty = false;
  for (const Value d : dims) {
    if (d.kind != Kind::Int || static_cast<std::int64_t>(d.bits) < 0)
      return refuse(Error::Reference, "a numpy array whose shape is not of non-negative integers");
    if (d.bits == 0) empty = true;
    else if (!times(nonzero, d.bits, nonzero)) return refuse(Error::Malformed, "a numpy array too large");
  }
  std::uint64_t bytes = 0;
  const std::uint64_t size = object(dtype).size;
  if (!times(empty ? 0 : nonzero, size, bytes) || bytes != object(data).text.size())
    return refuse(Error::Malformed, "a numpy array whose data are not its shape times its item size");
  PICKLE_TRY(charge((dims.size() + 1) * sizeof(Value)));
  const std::string desc = object(dtype).text;
  Object& o = object(target);
  o.text = desc;
  o.size = size;
  o.fortran = fortran;
  o.pending = false;
  o.items.clear();
  o.items.push_back(data);
  o.items.insert(o.items.end(), dims.begin(), dims.end());
  return {};
}

// numpy gives an array made from its state (not from a buffer) the native byte order, swapping its
// data: so does this, on a copy of the data (which the stream may share with other values).
Status Reader::native_order(Value array) {
  const char native = std::endian::native == std::endian::little ? '<' : '>';
  const std::string desc = object(array).text;
  if (desc[0] == '|' || desc[0] == '=' || desc[0] == native) return {};
  const char kind = desc[1];
  const std::uint64_t size = object(array).size;
  const std::uint64_t unit = kind == 'c' ? size / 2 : kind == 'U' ? 4 : size;
  TextBuilder t = text_builder();
  t.content = object(object(array).items[0]).text;
  PICKLE_TRY(charge(t.content.capacity()));
  t.charged = t.content.capacity();
  for (std::size_t at = 0; at + unit <= t.content.size(); at += unit)
    std::reverse(t.content.begin() + static_cast<std::ptrdiff_t>(at), t.content.begin() + static_cast<std::ptrdiff_t>(at + unit));
  Value data;
  PICKLE_TRY(push_text(Kind::Bytes, std::move(t)));
  PICKLE_TRY(pop(data));
  Object& o = object(array);
  o.items[0] = data;
  o.text[0] = '=';
  return {};
}

// numpy's _reconstruct(ndarray, (0,), b'b'): an empty array that BUILD then gives its state.
Status Reader::numpy_reconstruct(std::span<const Value> a, Value& out) {
  if (a.size() != 3 || a[0].kind != Kind::Type || static_cast<TypeId>(a[0].bits) != TypeId::NumpyArray ||
      a[1].kind != Kind::Tuple || (a[2].kind != Kind::Bytes && a[2].kind != Kind::Text))
    return refuse(Error::Reference, "numpy's _reconstruct of anything but numpy.ndarray");
  PICKLE_TRY(new_object(Kind::NumpyArray, out));
  object(out).pending = true;
  return {};
}

// numpy's scalar(dtype, data): one item of a plain dtype.
Status Reader::numpy_scalar(std::span<const Value> a, Value& out) {
  if (a.size() != 2 || a[0].kind != Kind::NumpyDtype) return refuse(Error::Reference, "a numpy scalar of an object dtype");
  if (a[1].kind != Kind::Bytes || object(a[1]).text.size() != object(a[0]).size)
    return refuse(Error::Malformed, "a numpy scalar whose data are not one item");
  PICKLE_TRY(new_object(Kind::NumpyScalar, out));
  PICKLE_TRY(charge(sizeof(Value)));
  const std::string desc = object(a[0]).text;
  Object& o = object(out);
  o.text = desc;
  o.size = object(a[0]).size;
  o.items.push_back(a[1]);
  return {};
}

// numpy's _frombuffer(buffer, dtype, shape, order) of protocol 5.
Status Reader::numpy_from_buffer(std::span<const Value> a, Value& out) {
  std::string_view order;
  if (a.size() != 4 || !text_arg(a[3], "", order) || (order != "C" && order != "F"))
    return refuse(Error::Reference, "numpy's _frombuffer of another form");
  const bool fortran = order == "F";  // before the arena grows: `order` points into it
  PICKLE_TRY(new_object(Kind::NumpyArray, out));
  return numpy_array(out, a[1], a[2], fortran, a[0]);
}

}  // namespace tavroacq::pickle
