// The pickle machine's opcodes: one small handler each, chosen by a table (op_table). The text
// numbers and UTF-8 are in pickle_text, the input cursor in pickle_input.h, the callables in
// pickle_callables.cpp and pickle_numpy.cpp, the checks after STOP in pickle_document.cpp.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "calibration/pickle_machine.h"

namespace tavroacq::pickle {

namespace {

// Opcodes, named as Python's pickletools names them.
enum Op : std::uint8_t {
  MARK = '(', STOP = '.', POP = '0', POP_MARK = '1', DUP = '2', FLOAT = 'F', INT = 'I', BININT = 'J',
  BININT1 = 'K', LONG = 'L', BININT2 = 'M', NONE = 'N', PERSID = 'P', BINPERSID = 'Q', REDUCE = 'R',
  STRING = 'S', BINSTRING = 'T', SHORT_BINSTRING = 'U', UNICODE = 'V', BINUNICODE = 'X', APPEND = 'a',
  BUILD = 'b', GLOBAL = 'c', DICT = 'd', EMPTY_DICT = '}', APPENDS = 'e', GET = 'g', BINGET = 'h',
  INST = 'i', LONG_BINGET = 'j', LIST = 'l', EMPTY_LIST = ']', OBJ = 'o', PUT = 'p', BINPUT = 'q',
  LONG_BINPUT = 'r', SETITEM = 's', TUPLE = 't', EMPTY_TUPLE = ')', SETITEMS = 'u', BINFLOAT = 'G',
  // protocol 2
  PROTO = 0x80, NEWOBJ = 0x81, EXT1 = 0x82, EXT2 = 0x83, EXT4 = 0x84, TUPLE1 = 0x85, TUPLE2 = 0x86,
  TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89, LONG1 = 0x8a, LONG4 = 0x8b,
  // protocol 3
  BINBYTES = 'B', SHORT_BINBYTES = 'C',
  // protocol 4
  SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d, BINBYTES8 = 0x8e, EMPTY_SET = 0x8f, ADDITEMS = 0x90,
  FROZENSET = 0x91, NEWOBJ_EX = 0x92, STACK_GLOBAL = 0x93, MEMOIZE = 0x94, FRAME = 0x95,
  // protocol 5
  BYTEARRAY8 = 0x96, NEXT_BUFFER = 0x97, READONLY_BUFFER = 0x98,
};

constexpr int HIGHEST_PROTOCOL = 5;
// What one memo entry costs: hash node and bucket.
constexpr std::uint64_t MEMO_ENTRY_BYTES = 48;

bool dict_like(Kind k) { return k == Kind::Dict || k == Kind::OrderedDict; }

}  // namespace

std::optional<std::string_view> Document::text(Value v) const {
  const Object& o = objects_[v.index];
  if (o.long_text) return std::nullopt;
  return std::string_view(o.text);
}

float Document::number(Value v) const {
  return v.kind == Kind::Int ? static_cast<float>(integer(v)) : static_cast<float>(real(v));
}

double Document::real(Value v) { return std::bit_cast<double>(v.bits); }

// ---- stack and objects ------------------------------------------------------------------------

Status Reader::too_large() { return refuse(Error::TooLarge, "memory"); }

Status Reader::pop(Value& out) {
  if (stack_.size() <= fence()) return fail(Error::Malformed);
  out = stack_.back();
  stack_.pop_back();
  return {};
}

// Removes the last mark; the items above it are stack_[mark…].
Status Reader::pop_mark(std::size_t& mark) {
  if (marks_.empty()) return fail(Error::Malformed);
  mark = marks_.back();
  marks_.pop_back();
  return {};
}

Status Reader::new_object(Kind kind, Value& out) {
  if (objects_.size() >= std::numeric_limits<std::uint32_t>::max()) return refuse(Error::TooLarge, "objects");
  PICKLE_TRY(reserve_more(objects_, 1));
  objects_.emplace_back().kind = kind;
  out = Value{kind, static_cast<std::uint32_t>(objects_.size() - 1), 0};
  return {};
}

bool Reader::hashable(Value v) const {
  switch (v.kind) {
    case Kind::List: case Kind::Dict: case Kind::Set: case Kind::ByteArray: case Kind::Slice:
    case Kind::OrderedDict: case Kind::NumpyArray:
      return false;
    case Kind::Tuple: return objects_[v.index].hashable;
    default: return true;
  }
}

// A callable named by the stream never becomes part of a value; in plain data, neither does a class.
Status Reader::storable(Value v) {
  if (v.kind == Kind::Global) return refuse(Error::Reference, "a function as a value");
  if (v.kind == Kind::Type && !values()) return refuse(Error::Reference, "a class as a value");
  return {};
}

// A new container of `kind` holding `items`; for sets and frozen sets every element must be
// hashable, for dicts every key (items as key, value, …).
Status Reader::build(Kind kind, std::span<const Value> items, Value& out) {
  bool all_hashable = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PICKLE_TRY(storable(items[i]));
    const bool h = hashable(items[i]);
    all_hashable = all_hashable && h;
    const bool must_hash = kind == Kind::Set || kind == Kind::FrozenSet || (dict_like(kind) && i % 2 == 0);
    if (must_hash && !h) return fail(Error::Malformed);
  }
  if (dict_like(kind) && items.size() % 2 != 0) return fail(Error::Malformed);
  PICKLE_TRY(new_object(kind, out));
  PICKLE_TRY(charge(items.size() * sizeof(Value)));
  Object& o = object(out);
  o.items.assign(items.begin(), items.end());
  o.hashable = kind == Kind::Tuple ? all_hashable : kind == Kind::FrozenSet;
  return {};
}

Status Reader::build_from_mark(Kind kind) {
  std::size_t mark;
  PICKLE_TRY(pop_mark(mark));
  Value v;
  PICKLE_TRY(build(kind, std::span(stack_).subspan(mark), v));
  stack_.resize(mark);
  return push(v);
}

Status Reader::build_from_top(Kind kind, std::size_t n) {
  if (stack_.size() < fence() + n) return fail(Error::Malformed);
  Value v;
  PICKLE_TRY(build(kind, std::span(stack_).subspan(stack_.size() - n), v));
  stack_.resize(stack_.size() - n);
  return push(v);
}

// Appends `items` to the container `target`, which must be of kind `kind` (an OrderedDict takes
// what a dict takes).
Status Reader::extend(Value target, Kind kind, std::span<const Value> items) {
  if (target.kind != kind && !(kind == Kind::Dict && target.kind == Kind::OrderedDict)) return fail(Error::Malformed);
  for (std::size_t i = 0; i < items.size(); ++i) {
    PICKLE_TRY(storable(items[i]));
    const bool must_hash = kind == Kind::Set || (kind == Kind::Dict && i % 2 == 0);
    if (must_hash && !hashable(items[i])) return fail(Error::Malformed);
  }
  PICKLE_TRY(reserve_more(object(target).items, items.size()));
  auto& dst = object(target).items;
  dst.insert(dst.end(), items.begin(), items.end());
  return {};
}

// APPENDS, SETITEMS, ADDITEMS: the items above the last mark go into the object below it.
Status Reader::extend_from_mark(Kind kind) {
  std::size_t mark;
  PICKLE_TRY(pop_mark(mark));
  if (mark <= fence()) return fail(Error::Malformed);
  if (mark == stack_.size()) return {};  // nothing to add, as CPython does
  const auto items = std::span(stack_).subspan(mark);
  if (kind == Kind::Dict && items.size() % 2 != 0) return fail(Error::Malformed);
  PICKLE_TRY(extend(stack_[mark - 1], kind, items));
  stack_.resize(mark);
  return {};
}

// APPEND, SETITEM: the top `n` items go into the object below them.
Status Reader::extend_from_top(Kind kind, std::size_t n) {
  if (stack_.size() <= fence() + n) return fail(Error::Malformed);
  const std::size_t first = stack_.size() - n;
  PICKLE_TRY(extend(stack_[first - 1], kind, std::span(stack_).subspan(first)));
  stack_.resize(first);
  return {};
}

// ---- scalars ----------------------------------------------------------------------------------

Status Reader::push_float(double d) { return push(Value{Kind::Float, 0, std::bit_cast<std::uint64_t>(d)}); }

// An integer beyond 64 bits: plain data keeps only that it is one.
Status Reader::push_big_int(std::string content, bool decimal) {
  if (!values()) return push(Value{Kind::BigInt, 0, 0});
  Value v;
  PICKLE_TRY(new_object(Kind::BigInt, v));
  PICKLE_TRY(charge(content.capacity() > 15 ? content.capacity() : 0));
  object(v).text = std::move(content);
  object(v).decimal = decimal;
  return push(v);
}

// The argument of INT or LONG, as Python's int() reads it.
Status Reader::push_int_literal(std::string_view text) {
  const auto lit = parse_int(text, true);
  if (!lit) return fail(Error::Malformed);
  if (lit->fits) return push_int(lit->value);
  if (!values()) return push_big_int({}, true);
  // Kept as its decimal digits (with the sign); other bases and underscores are written out
  // for Python only when they fit, so a big one must be plain decimal here.
  std::string digits;
  std::size_t count = 0;
  for (const char c : text) {
    if (c == '-') digits.push_back(c);
    else if (c >= '0' && c <= '9') digits.push_back(c), ++count;
    else if (c == 'x' || c == 'X' || c == 'o' || c == 'O' || c == 'b' || c == 'B')
      return refuse(Error::Malformed, "an integer beyond 64 bits written in another base than 10");
  }
  if (count > max_digits_) return refuse(Error::TooLong, std::to_string(max_digits_));
  return push_big_int(std::move(digits), true);
}

Status Reader::push_text(Kind kind, TextBuilder&& t) {
  Value v;
  PICKLE_TRY(new_object(kind, v));
  const std::size_t capacity = t.content.capacity() > 15 ? t.content.capacity() : 0;
  PICKLE_TRY(charge(capacity > t.charged ? capacity - t.charged : 0));
  Object& o = object(v);
  o.text = std::move(t.content);
  o.long_text = t.long_text;
  o.latin1 = t.latin1;
  return push(v);
}

namespace {

// Makes room in `t` for `n` more bytes, charging the reader first; kept texts grow with what
// arrives, never with what a length says is coming.
template <class Charge>
Status grow(TextBuilder& t, std::size_t n, Charge&& charge) {
  if (!t.keep_all) return {};
  const std::size_t need = t.content.size() + n;
  if (need <= t.content.capacity()) return {};
  const std::size_t want = std::max(need, t.content.capacity() * 2);
  PICKLE_TRY(charge(want - std::max(t.charged, t.content.capacity())));
  t.content.reserve(want);
  t.charged = t.content.capacity();
  return {};
}

}  // namespace

// Two's-complement little-endian integer of `n` bytes (LONG1, LONG4), read as it streams.
Status Reader::long_bytes(std::uint64_t n) {
  std::uint64_t low = 0, index = 0;
  bool high_zero = true, high_ones = true;  // bytes from the ninth on
  std::uint8_t last = 0, eighth = 0;
  TextBuilder kept = text_builder();
  const auto charger = [this](std::uint64_t b) { return charge(b); };
  PICKLE_TRY(in_.stream(n, [&](std::span<const std::uint8_t> piece) -> Status {
    if (values()) {
      PICKLE_TRY(grow(kept, piece.size(), charger));
      kept.content.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
    for (const std::uint8_t b : piece) {
      if (index < 8) low |= std::uint64_t{b} << (8 * index);
      else high_zero = high_zero && b == 0x00, high_ones = high_ones && b == 0xFF;
      if (index == 7) eighth = b;
      last = b;
      ++index;
    }
    return {};
  }));
  if (n == 0) return push_int(0);
  const bool negative = (last & 0x80) != 0;
  if (n < 8) {
    if (negative) low |= ~std::uint64_t{0} << (8 * n);
    return push_int(static_cast<std::int64_t>(low));
  }
  const bool fits = n == 8 || (negative ? high_ones : high_zero);
  if (!fits || ((eighth & 0x80) != 0) != negative) return push_big_int(std::move(kept.content), false);
  return push_int(static_cast<std::int64_t>(low));
}

// ---- strings ----------------------------------------------------------------------------------

namespace {

// Checks a piece of UTF-8 text; false at an invalid byte. Runs of ASCII (most names and keys) are
// skipped eight bytes at a time.
bool check_utf8(std::span<const std::uint8_t> piece, Utf8Check& check, bool& latin1) {
  const std::uint8_t* p = piece.data();
  const std::size_t size = piece.size();
  for (std::size_t i = 0; i < size;) {
    if (check.complete()) {
      std::uint64_t word;
      while (i + 8 <= size && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ULL) == 0)) i += 8;
      while (i < size && p[i] < 0x80) ++i;
      if (i == size) break;
    }
    const std::int32_t cp = check.feed(p[i++]);
    if (cp == Utf8Check::INVALID) return false;
    if (cp >= 0x100) latin1 = false;
  }
  return true;
}

}  // namespace

Status Reader::utf8_text(std::uint64_t n) {
  TextBuilder t = text_builder();
  Utf8Check check;
  if (const auto all = in_.whole(n)) {
    if (!check_utf8(*all, check, t.latin1) || !check.complete()) return fail(Error::Malformed);
    t.add_raw(std::string_view(reinterpret_cast<const char*>(all->data()), all->size()));
    return push_text(Kind::Text, std::move(t));
  }
  const auto charger = [this](std::uint64_t b) { return charge(b); };
  PICKLE_TRY(in_.stream(n, [&](std::span<const std::uint8_t> piece) -> Status {
    if (!check_utf8(piece, check, t.latin1)) return fail(Error::Malformed);
    PICKLE_TRY(grow(t, piece.size(), charger));
    t.add_raw(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    return {};
  }));
  if (!check.complete()) return fail(Error::Malformed);
  return push_text(Kind::Text, std::move(t));
}

Status Reader::raw_bytes(std::uint64_t n, Kind kind) {
  TextBuilder t = text_builder();
  const auto ascii = [](std::span<const std::uint8_t> piece) {
    return std::none_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b >= 0x80; });
  };
  if (const auto all = in_.whole(n)) {
    if (kind == Kind::Text && !ascii(*all)) return fail(Error::Malformed);
    t.add_raw(std::string_view(reinterpret_cast<const char*>(all->data()), all->size()));
    return push_text(kind, std::move(t));
  }
  // Kept data (a numpy array's, mostly) are given their announced length at once when half of
  // what the limit still allows covers it, and read straight into place; a length that lies
  // costs no more than that.
  if (t.keep_all) {
    const std::uint64_t limit = limits_.max_bytes + limits_.per_input_byte * in_.consumed();
    const std::uint64_t first = std::min<std::uint64_t>(n, used_ < limit ? (limit - used_) / 2 : 0);
    PICKLE_TRY(charge(first));
    if (first == n && kind != Kind::Text) {
      Status read;
      const auto size = static_cast<std::size_t>(n);
      t.content.resize_and_overwrite(size, [&](char* p, std::size_t) {
        read = in_.read_to(reinterpret_cast<std::uint8_t*>(p), size);
        return read ? size : 0;
      });
      t.charged = t.content.capacity();
      PICKLE_TRY(read);
      return push_text(kind, std::move(t));
    }
    t.content.reserve(static_cast<std::size_t>(first));
    t.charged = t.content.capacity();
  }
  const auto charger = [this](std::uint64_t b) { return charge(b); };
  PICKLE_TRY(in_.stream(n, [&](std::span<const std::uint8_t> piece) -> Status {
    // Python 2 strings are decoded as ASCII, the unpickler's default.
    if (kind == Kind::Text && !ascii(piece)) return fail(Error::Malformed);
    PICKLE_TRY(grow(t, piece.size(), charger));
    t.add_raw(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    return {};
  }));
  return push_text(kind, std::move(t));
}

// UNICODE: one line in raw-unicode-escape: latin-1 bytes, plus \uXXXX and \UXXXXXXXX escapes
// after an odd run of backslashes.
Status Reader::unicode_line() {
  TextBuilder t = text_builder();
  std::uint64_t backslashes = 0;
  int hex_left = 0;
  std::uint32_t cp = 0;
  const auto charger = [this](std::uint64_t b) { return charge(b); };
  auto add = [&](std::uint32_t c) -> Status {
    PICKLE_TRY(grow(t, 4, charger));
    t.add_code_point(c);
    return {};
  };
  auto flush_backslashes = [&](std::uint64_t count) -> Status {
    for (std::uint64_t i = 0; i < count; ++i) PICKLE_TRY(add('\\'));
    return {};
  };
  PICKLE_TRY(in_.line([&](std::uint8_t b) -> Status {
    if (hex_left > 0) {
      const int d = digit_value(b);
      if (d >= 16) return fail(Error::Malformed);
      cp = cp * 16 + static_cast<std::uint32_t>(d);
      if (--hex_left == 0) {
        if (cp > 0x10FFFF) return fail(Error::Malformed);
        return add(cp);
      }
      return {};
    }
    if (b == '\\') {
      ++backslashes;
      return {};
    }
    if ((b == 'u' || b == 'U') && backslashes % 2 == 1) {
      PICKLE_TRY(flush_backslashes(backslashes - 1));
      backslashes = 0;
      hex_left = b == 'u' ? 4 : 8;
      cp = 0;
      return {};
    }
    PICKLE_TRY(flush_backslashes(backslashes));
    backslashes = 0;
    return add(b);
  }));
  if (hex_left > 0) return fail(Error::Malformed);
  PICKLE_TRY(flush_backslashes(backslashes));
  return push_text(Kind::Text, std::move(t));
}

// STRING: a quoted, escaped Python 2 string on one line; decoded as ASCII.
Status Reader::string_line() {
  TextBuilder t = text_builder();
  EscapeDecoder decoder;
  std::optional<std::uint8_t> quote, pending;
  bool ok = true;
  const auto charger = [this](std::uint64_t b) { return charge(b); };
  auto out = [&](std::uint8_t c) {
    if (c >= 0x80) ok = false;
    t.add_byte(c);
  };
  PICKLE_TRY(in_.line([&](std::uint8_t b) -> Status {
    if (!quote) {
      if (b != '\'' && b != '"') return fail(Error::Malformed);
      quote = b;
      return {};
    }
    PICKLE_TRY(grow(t, 2, charger));
    // The last byte of the line is the closing quote: decode each byte one step late.
    if (pending && !decoder.feed(*pending, out)) return fail(Error::Malformed);
    pending = b;
    return {};
  }));
  PICKLE_TRY(grow(t, 2, charger));
  if (!quote || !pending || *pending != *quote || !decoder.finish(out) || !ok) return fail(Error::Malformed);
  return push_text(Kind::Text, std::move(t));
}

// ---- memo -------------------------------------------------------------------------------------

// Keys 0, 1, 2, ... (what the pickler writes) go to a vector; any other key to a map.
Status Reader::memo_put(std::uint64_t key) {
  if (stack_.size() <= fence()) return fail(Error::Malformed);
  const Value v = stack_.back();
  if (key < memo_dense_.size()) {
    memo_dense_[key] = v;
    return {};
  }
  if (key == memo_dense_.size()) {
    PICKLE_TRY(reserve_more(memo_dense_, 1));
    memo_dense_.push_back(v);
    if (!memo_.empty()) memo_.erase(key);
    return {};
  }
  auto [it, inserted] = memo_.try_emplace(key, v);
  if (!inserted) it->second = v;
  else PICKLE_TRY(charge(MEMO_ENTRY_BYTES));
  return {};
}

Status Reader::memo_get(std::uint64_t key) {
  if (key < memo_dense_.size()) return push(memo_dense_[key]);
  const auto it = memo_.find(key);
  if (it == memo_.end()) return fail(Error::Malformed);
  return push(it->second);
}

Status Reader::text_key(std::uint64_t& key) {
  PICKLE_TRY(in_.short_line(line_));
  const auto lit = parse_int(line_, false);
  if (!lit || !lit->fits || lit->value < 0) return fail(Error::Malformed);
  key = static_cast<std::uint64_t>(lit->value);
  return {};
}

// A 4-byte length that CPython reads as signed.
Status Reader::signed_size(std::uint64_t& out) {
  PICKLE_TRY(binary_size<4>(out));
  if (out > 0x7FFFFFFF) return fail(Error::Malformed);
  return {};
}

// ---- the opcodes ------------------------------------------------------------------------------

Status Reader::op_mark() {
  PICKLE_TRY(reserve_more(marks_, 1));
  marks_.push_back(stack_.size());
  return {};
}

Status Reader::op_pop() {
  // Like CPython: an empty mark on top of the stack is what POP removes.
  if (!marks_.empty() && marks_.back() == stack_.size()) {
    marks_.pop_back();
    return {};
  }
  Value v;
  return pop(v);
}

Status Reader::op_pop_mark() {
  std::size_t mark;
  PICKLE_TRY(pop_mark(mark));
  stack_.resize(mark);
  return {};
}

Status Reader::op_dup() {
  if (stack_.size() <= fence()) return fail(Error::Malformed);
  return push(stack_.back());
}

// The line of INT or LONG; one past the line limit is an integer of too many digits.
Status Reader::int_line() {
  const Status s = in_.short_line(line_);
  if (!s && s.error() == Error::Malformed && values())
    return refuse(Error::TooLong, std::to_string(max_digits_));
  return s;
}

Status Reader::op_int_line() {
  PICKLE_TRY(int_line());
  if (line_ == "00") return push(Value{Kind::Bool, 0, 0});
  if (line_ == "01") return push(Value{Kind::Bool, 0, 1});
  return push_int_literal(line_);
}

Status Reader::op_long_line() {
  PICKLE_TRY(int_line());
  if (!line_.empty() && line_.back() == 'L') line_.pop_back();
  return push_int_literal(line_);
}

Status Reader::op_binint() {
  std::uint64_t n;
  PICKLE_TRY(binary_size<4>(n));
  return push_int(static_cast<std::int32_t>(static_cast<std::uint32_t>(n)));
}

Status Reader::op_float_line() {
  PICKLE_TRY(in_.short_line(line_));
  const auto d = parse_float(line_);
  if (!d) return fail(Error::Malformed);
  return push_float(*d);
}

Status Reader::op_binfloat() {
  std::uint8_t b[8];
  PICKLE_TRY(in_.bytes(b, 8));
  std::uint64_t bits = 0;
  for (const std::uint8_t x : b) bits = (bits << 8) | x;  // big-endian
  return push_float(std::bit_cast<double>(bits));
}

Status Reader::op_global() {
  std::string name;
  PICKLE_TRY(in_.short_line(line_));
  PICKLE_TRY(in_.short_line(name));
  return global(line_, name);
}

Status Reader::op_stack_global() {
  Value name, module;
  PICKLE_TRY(pop(name));
  PICKLE_TRY(pop(module));
  if (name.kind != Kind::Text || module.kind != Kind::Text) return fail(Error::Malformed);
  const Object& m = object(module);
  const Object& nm = object(name);
  if (m.long_text || nm.long_text) return refuse(Error::Reference, "a global with a long name");
  const std::string module_name = m.text;  // global() may add objects, moving the arena
  const std::string short_name = nm.text;
  return global(module_name, short_name);
}

Status Reader::op_proto() {
  std::uint64_t n;
  PICKLE_TRY(binary_size<1>(n));
  if (n > HIGHEST_PROTOCOL) return refuse(Error::Malformed, "protocol " + std::to_string(n));
  proto_ = static_cast<int>(n);
  return {};
}

Status Reader::op_frame() {
  // A frame only announces how many bytes follow; they must all be there.
  std::uint64_t n;
  PICKLE_TRY(binary_size<8>(n));
  const std::uint64_t end = in_.consumed() > ~n ? ~std::uint64_t{0} : in_.consumed() + n;
  frame_end_ = std::max(frame_end_, end);
  return {};
}

// BYTEARRAY8: a bytearray holding the bytes that follow (protocol 5, numpy's in-band buffers).
Status Reader::op_bytearray8() {
  if (!values()) return refuse(Error::Reference, "bytearray");
  std::uint64_t n;
  PICKLE_TRY(binary_size<8>(n));
  return raw_bytes(n, Kind::ByteArray);
}

std::array<Reader::Handler, 256> Reader::op_table() {
  struct OpEntry {
    std::uint8_t op;
    Handler handler;
  };
  const OpEntry entries[] = {
      {MARK, &Reader::op_mark},
      {POP, &Reader::op_pop},
      {POP_MARK, &Reader::op_pop_mark},
      {DUP, &Reader::op_dup},
      {NONE, &Reader::op_constant<Kind::None, 0>},
      {NEWTRUE, &Reader::op_constant<Kind::Bool, 1>},
      {NEWFALSE, &Reader::op_constant<Kind::Bool, 0>},
      {INT, &Reader::op_int_line},
      {LONG, &Reader::op_long_line},
      {BININT, &Reader::op_binint},
      {BININT1, &Reader::op_sized<1, &Reader::push_size>},
      {BININT2, &Reader::op_sized<2, &Reader::push_size>},
      {LONG1, &Reader::op_sized<1, &Reader::long_bytes>},
      {LONG4, &Reader::op_sized<-4, &Reader::long_bytes>},
      {FLOAT, &Reader::op_float_line},
      {BINFLOAT, &Reader::op_binfloat},
      {STRING, &Reader::string_line},
      {BINSTRING, &Reader::op_sized<-4, &Reader::raw_bytes_of<Kind::Text>>},
      {SHORT_BINSTRING, &Reader::op_sized<1, &Reader::raw_bytes_of<Kind::Text>>},
      {UNICODE, &Reader::unicode_line},
      {BINUNICODE, &Reader::op_sized<4, &Reader::utf8_text>},
      {SHORT_BINUNICODE, &Reader::op_sized<1, &Reader::utf8_text>},
      {BINUNICODE8, &Reader::op_sized<8, &Reader::utf8_text>},
      {BINBYTES, &Reader::op_sized<4, &Reader::raw_bytes_of<Kind::Bytes>>},
      {SHORT_BINBYTES, &Reader::op_sized<1, &Reader::raw_bytes_of<Kind::Bytes>>},
      {BINBYTES8, &Reader::op_sized<8, &Reader::raw_bytes_of<Kind::Bytes>>},
      {BYTEARRAY8, &Reader::op_bytearray8},
      {EMPTY_LIST, &Reader::op_build_top<Kind::List, 0>},
      {EMPTY_TUPLE, &Reader::op_build_top<Kind::Tuple, 0>},
      {EMPTY_DICT, &Reader::op_build_top<Kind::Dict, 0>},
      {EMPTY_SET, &Reader::op_build_top<Kind::Set, 0>},
      {LIST, &Reader::op_build_mark<Kind::List>},
      {TUPLE, &Reader::op_build_mark<Kind::Tuple>},
      {DICT, &Reader::op_build_mark<Kind::Dict>},
      {FROZENSET, &Reader::op_build_mark<Kind::FrozenSet>},
      {TUPLE1, &Reader::op_build_top<Kind::Tuple, 1>},
      {TUPLE2, &Reader::op_build_top<Kind::Tuple, 2>},
      {TUPLE3, &Reader::op_build_top<Kind::Tuple, 3>},
      {APPEND, &Reader::op_extend_top<Kind::List, 1>},
      {APPENDS, &Reader::op_extend_mark<Kind::List>},
      {SETITEM, &Reader::op_extend_top<Kind::Dict, 2>},
      {SETITEMS, &Reader::op_extend_mark<Kind::Dict>},
      {ADDITEMS, &Reader::op_extend_mark<Kind::Set>},
      {PUT, &Reader::op_sized<0, &Reader::memo_put>},
      {BINPUT, &Reader::op_sized<1, &Reader::memo_put>},
      {LONG_BINPUT, &Reader::op_sized<4, &Reader::memo_put>},
      {MEMOIZE, &Reader::op_memoize},
      {GET, &Reader::op_sized<0, &Reader::memo_get>},
      {BINGET, &Reader::op_sized<1, &Reader::memo_get>},
      {LONG_BINGET, &Reader::op_sized<4, &Reader::memo_get>},
      {GLOBAL, &Reader::op_global},
      {STACK_GLOBAL, &Reader::op_stack_global},
      {REDUCE, &Reader::reduce},
      {BUILD, &Reader::op_build},
      {PROTO, &Reader::op_proto},
      {FRAME, &Reader::op_frame},
  };
  // Objects of arbitrary classes and extension registries are refused as references, persistent
  // ids and out-of-band buffers as unsupported.
  const Op references[] = {INST, OBJ, NEWOBJ, NEWOBJ_EX, EXT1, EXT2, EXT4};
  const Op unsupported[] = {PERSID, BINPERSID, NEXT_BUFFER, READONLY_BUFFER};
  std::array<Handler, 256> table{};
  table.fill(&Reader::op_fail<Error::Malformed>);
  for (const OpEntry& e : entries) table[e.op] = e.handler;
  for (Op op : references) table[op] = &Reader::op_fail<Error::Reference>;
  for (Op op : unsupported) table[op] = &Reader::op_fail<Error::Unsupported>;
  return table;
}

Status Reader::step(std::uint8_t op) {
  static const std::array<Handler, 256> TABLE = op_table();
  opcode_ = op;
  return (this->*TABLE[op])();
}

Failure Reader::failure(Error e) {
  return Failure{e, in_.consumed(), opcode_, opcode_ != 0, std::move(detail_)};
}

std::expected<Document, Failure> Reader::run() {
  for (;;) {
    std::uint8_t op;
    if (auto s = in_.byte(op); !s) {
      opcode_ = 0;
      return std::unexpected(failure(s.error()));
    }
    if (op == STOP) {
      opcode_ = STOP;
      return finish();
    }
    if (auto s = step(op); !s) return std::unexpected(failure(s.error()));
  }
}

std::expected<Document, Failure> Reader::finish() {
  Value root;
  if (auto s = pop(root); !s) return std::unexpected(failure(s.error()));
  if (auto s = storable(root); !s) return std::unexpected(failure(s.error()));
  if (!values()) {
    const auto end = in_.at_end();
    if (!end) return std::unexpected(failure(end.error()));
    if (!*end) return std::unexpected(failure(Error::Trailing));
  }
  if (in_.consumed() < frame_end_) return std::unexpected(failure(Error::Truncated));
  Document doc;
  doc.objects_ = std::move(objects_);
  doc.root_ = root;
  return doc;
}

std::expected<Document, Error> read(ByteSource& source, const Limits& limits) {
  Reader reader(source, Dialect::PlainData, limits);
  auto doc = reader.run();
  if (!doc) return std::unexpected(doc.error().error);
  return std::move(*doc);
}

std::expected<Document, Failure> read_values(ByteSource& source, const ValueOptions& options) {
  Reader reader(source, Dialect::PythonValues, options.limits);
  reader.set_max_digits(options.max_digits);
  auto doc = reader.run();
  if (!doc) return doc;
  if (auto checked = Reader::finish_values(*doc, options, reader.consumed(), reader.used()); !checked)
    return std::unexpected(checked.error());
  return doc;
}

}  // namespace tavroacq::pickle
