// A reader of Python's pickle format (protocols 0 to 5), iterative and memory-bounded, in two
// dialects: plain data (None, numbers, text, bytes, containers; what the pedestals loader reads)
// and Python values (plain data plus the few standard types and numpy values an acquisition's
// auxiliary files hold, each built only from validated parts). No class or function outside a
// fixed list is ever named into a value, and nothing the file says is ever called.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavroacq::pickle {

// Where the reader takes its bytes from: successive pieces of one stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next piece, valid until the next call; empty at the end of the stream; nullopt when the
  // source itself failed (the source keeps its own reason).
  virtual std::optional<std::span<const std::uint8_t>> next() = 0;
  // Writes the next bytes straight into `dst` (for long arguments, saving a copy): how many
  // (0 at the end of the stream), or nullopt when the source failed. A source that cannot
  // returns NOT_DIRECT and is read through next().
  static constexpr std::size_t NOT_DIRECT = ~std::size_t{0};
  virtual std::optional<std::size_t> read_into(std::span<std::uint8_t>) { return NOT_DIRECT; }
};

enum class Error : std::uint8_t {
  Source,       // the byte source failed
  Truncated,    // the stream ends inside an opcode, an argument or a frame, or before STOP
  Malformed,    // unknown opcode, bad argument, stack underflow, missing memo entry, wrong
                // operand, unhashable key or set element
  Reference,    // a class or function reference, or an object only a reference can build
  Unsupported,  // persistent ids and out-of-band buffers
  Trailing,     // bytes follow STOP
  TooLarge,     // the value needs more memory than the limit allows
  TooDeep,      // values nested deeper than the limit (Python values only)
  TooLong,      // an integer written with more digits than the limit (Python values only)
};

enum class Kind : std::uint8_t {
  None, Bool, Int, BigInt, Float, Text, Bytes, List, Tuple, Set, FrozenSet, Dict,
  // Python values only:
  ByteArray, Complex, Slice, Range, OrderedDict,
  Date, Time, DateTime, TimeDelta, TimeZone,
  Type,  // a class as a value (bits: its TypeId)
  NumpyDtype, NumpyArray, NumpyScalar,
  // Internal: a callable named by the stream; never part of a finished document.
  Global,
};

// The classes a Python-values document may hold as values.
enum class TypeId : std::uint8_t {
  Set, FrozenSet, Bytes, ByteArray, Complex, Slice, Range, OrderedDict,
  Date, Time, DateTime, TimeDelta, TimeZone, NumpyDtype, NumpyArray,
};

// A value: scalars inline, everything else an index into the document's objects.
//   Bool: bits 0 or 1; Int: bits is the int64; Float: bits is the double's bits; Type: bits is
//   the TypeId; every other kind except None: `index` names its object.
struct Value {
  Kind kind = Kind::None;
  std::uint32_t index = 0;
  std::uint64_t bits = 0;
};

// Texts and bytes of the plain-data dialect keep their content only up to this many bytes: longer
// ones are never compared. The Python-values dialect keeps every byte.
inline constexpr std::size_t SHORT_TEXT = 64;

// One object of a document. What each kind keeps:
//   Text: text (UTF-8; surrogates encoded as Python's "surrogatepass" does). Bytes, ByteArray:
//   text. BigInt: text, decimal digits with an optional "-" when `decimal`, else little-endian
//   two's complement bytes (plain data keeps neither). List, Tuple, Set, FrozenSet: items in
//   stream order; Dict, OrderedDict: key, value, key, value, ...; Complex: real, imaginary
//   (Float); Slice: start, stop, step; Range: start, stop, step (Int or BigInt); Date: year,
//   month, day; Time: hour, minute, second, microsecond, fold, tzinfo (None or TimeZone);
//   DateTime: year, month, day, hour, minute, second, microsecond, fold, tzinfo; TimeDelta: days,
//   seconds, microseconds; TimeZone: offset (TimeDelta) and, when named, its name (Text).
//   NumpyDtype: text is the descriptor numpy.dtype() reads ("<f8", "|S3", ">U2", "<M8[25s]") and
//   `size` the item size. NumpyArray: text and `size` as the dtype's at the array's making, items
//   [data (Bytes or ByteArray), dimension, dimension, ...], `fortran`. NumpyScalar: text and
//   `size` as the dtype's, items [data].
struct Object {
  Kind kind = Kind::None;
  std::vector<Value> items;
  std::string text;
  std::uint64_t size = 0;
  bool long_text = false;  // plain data: longer than SHORT_TEXT, content not kept
  bool latin1 = true;      // Text: every code point is below 256
  bool hashable = true;    // Tuple: every element is hashable
  bool decimal = false;    // BigInt: text holds decimal digits
  bool fortran = false;    // NumpyArray: data in Fortran order
  bool pending = false;    // NumpyArray made by numpy's _reconstruct, still waiting for its state
};

class Document {
 public:
  Value root() const { return root_; }
  const Object& object(Value v) const { return objects_[v.index]; }
  const Object& object_at(std::uint32_t index) const { return objects_[index]; }
  // The elements of a container (see Object for each kind's items).
  std::span<const Value> items(Value v) const { return objects_[v.index].items; }
  // The content of a Text or Bytes value, or nullopt when it was not kept.
  std::optional<std::string_view> text(Value v) const;
  // An Int or Float as the nearest 32-bit float.
  float number(Value v) const;
  // An Int's value; a Float's value.
  static std::int64_t integer(Value v) { return static_cast<std::int64_t>(v.bits); }
  static double real(Value v);
  bool boolean(Value v) const { return v.bits != 0; }
  std::size_t object_count() const { return objects_.size(); }
  // Moves the content of a Text, Bytes or ByteArray object out, for a consumer that has no more
  // use for it here (it is left empty).
  std::string release_text(std::uint32_t index) { return std::move(objects_[index].text); }

  // Python values only: the objects reachable from the root, each after everything it holds, so
  // that building them in this order finds every part already built.
  std::span<const std::uint32_t> build_order() const { return order_; }

 private:
  friend class Reader;
  std::vector<Object> objects_;
  std::vector<std::uint32_t> order_;
  Value root_;
};

struct Limits {
  // Bytes the reader may hold (values, objects, texts, stacks and memo entries)...
  std::uint64_t max_bytes = std::uint64_t{1} << 29;
  // ... plus this many for every byte of the stream read so far.
  std::uint64_t per_input_byte = 0;
};

// The plain-data reader's limit: 512 MiB, twice the values (16 bytes each) of the largest
// pedestal table accepted (PedestalsLimits).
inline constexpr Limits PLAIN_DATA_LIMITS{};

struct ValueOptions {
  // Values and their Python objects together may take twice the stream's size plus 64 MiB.
  Limits limits{std::uint64_t{64} << 20, 2};
  // Honest files nest a few levels; deeper values already break repr(), == and json.dumps.
  std::size_t max_depth = 100;
  // CPython's own limit on converting a text to an integer.
  std::size_t max_digits = 4300;
};

// Why a stream did not read, with enough to say so to a person.
struct Failure {
  Error error = Error::Malformed;
  std::uint64_t offset = 0;  // bytes of the stream read when it failed
  std::uint8_t opcode = 0;   // the opcode being run
  bool in_opcode = false;    // false: it failed between opcodes (at the end, or in the checks after STOP)
  std::string detail;        // what was refused, or which limit
};

// Reads one pickle of plain data from `source`; nothing may follow its STOP opcode. The only
// references accepted are the ones Python's own pickler writes for plain data at the older
// protocols, each only with the arguments it writes: builtins.set and builtins.frozenset applied
// to a list, builtins.bytes applied to nothing, and _codecs.encode applied to a text and "latin1"
// (written __builtin__ below protocol 3). Any other reference, or one of these used otherwise, is
// refused.
std::expected<Document, Error> read(ByteSource& source, const Limits& limits = PLAIN_DATA_LIMITS);

// Reads one pickle of Python values. Beyond plain data it accepts what Python's pickler and numpy
// 1.x and 2.x write for bytearray, complex, slice, range, collections.OrderedDict, the datetime
// types, numpy arrays and scalars of plain dtypes (numbers, fixed-width text and bytes, datetime64
// and timedelta64), numpy dtypes of those, and these classes as values. Bytes after STOP are
// ignored, as Python's unpickler ignores them.
std::expected<Document, Failure> read_values(ByteSource& source, const ValueOptions& options = {});

// A short English description of a failure ("pickle data was truncated", "refusing ...").
std::string describe(const Failure& failure);

}  // namespace tavroacq::pickle
