// The pickle machine: opcodes run on explicit value and mark stacks as in CPython's unpickler;
// nothing recurses, objects live in one indexed arena, and every byte kept is charged to a limit.
// The opcodes are small handlers chosen by a table (op_table); the text numbers and UTF-8 are in
// pickle_text, the input cursor in pickle_input.h. Longer than 400 lines because it is one class:
// the handlers work on the machine's private stacks, memo and limits.
#include "calibration/pickle.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <unordered_map>

#include "calibration/pickle_input.h"
#include "calibration/pickle_text.h"

namespace tavroacq::pickle {

namespace {

std::uint32_t float_bits(float f) { return std::bit_cast<std::uint32_t>(f); }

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

// The callables Python's pickler uses for plain data below protocol 4 (bits of a Global value).
enum Callable : std::uint32_t { SET, FROZEN_SET, BYTES, ENCODE };

}  // namespace

std::optional<std::string_view> Document::text(Value v) const {
  const Object& o = objects_[v.bits];
  if (o.long_text) return std::nullopt;
  return std::string_view(o.text);
}

float Document::number(Value v) const { return std::bit_cast<float>(v.bits); }

class Reader {
 public:
  Reader(ByteSource& source, const Limits& limits) : in_(source), limits_(limits) {}

  std::expected<Document, Error> run() {
    for (;;) {
      std::uint8_t op;
      PICKLE_TRY(in_.byte(op));
      if (op == STOP) return finish();
      PICKLE_TRY(step(op));
    }
  }

 private:
  // ---- memory accounting --------------------------------------------------------------------
  Status charge(std::uint64_t bytes) {
    used_ += bytes;
    if (used_ > limits_.max_bytes) return fail(Error::TooLarge);
    return {};
  }
  // Room for `extra` more elements, charging whatever capacity is added.
  template <class T>
  Status reserve_more(std::vector<T>& v, std::size_t extra) {
    const std::size_t need = v.size() + extra;
    if (need <= v.capacity()) return {};
    const std::size_t want = std::max({need, v.capacity() * 2, std::size_t{8}});
    PICKLE_TRY(charge(static_cast<std::uint64_t>(want - v.capacity()) * sizeof(T)));
    v.reserve(want);
    return {};
  }

  // ---- stack ----------------------------------------------------------------------------------
  // Items below the last mark belong to an unfinished construction and are out of reach.
  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

  Status push(Value v) {
    PICKLE_TRY(reserve_more(stack_, 1));
    stack_.push_back(v);
    return {};
  }
  Status pop(Value& out) {
    if (stack_.size() <= fence()) return fail(Error::Malformed);
    out = stack_.back();
    stack_.pop_back();
    return {};
  }
  // Removes the last mark; the items above it are stack_[mark…].
  Status pop_mark(std::size_t& mark) {
    if (marks_.empty()) return fail(Error::Malformed);
    mark = marks_.back();
    marks_.pop_back();
    return {};
  }

  // ---- objects --------------------------------------------------------------------------------
  Status new_object(Kind kind, Value& out) {
    if (objects_.size() >= std::numeric_limits<std::uint32_t>::max()) return fail(Error::TooLarge);
    PICKLE_TRY(reserve_more(objects_, 1));
    objects_.emplace_back();
    out = Value{kind, static_cast<std::uint32_t>(objects_.size() - 1)};
    return {};
  }
  Object& object(Value v) { return objects_[v.bits]; }

  bool hashable(Value v) const {
    switch (v.kind) {
      case Kind::List: case Kind::Dict: case Kind::Set: return false;
      case Kind::Tuple: return objects_[v.bits].hashable;
      default: return true;
    }
  }
  // A class or function reference never becomes part of a value.
  static Status storable(Value v) { return v.kind == Kind::Global ? fail(Error::Reference) : Status{}; }

  // A new container of `kind` holding `items`; for sets and frozen sets every element must be
  // hashable, for dicts every key (items as key, value, …).
  Status build(Kind kind, std::span<const Value> items, Value& out) {
    bool all_hashable = true;
    for (std::size_t i = 0; i < items.size(); ++i) {
      PICKLE_TRY(storable(items[i]));
      const bool h = hashable(items[i]);
      all_hashable = all_hashable && h;
      const bool must_hash = kind == Kind::Set || kind == Kind::FrozenSet || (kind == Kind::Dict && i % 2 == 0);
      if (must_hash && !h) return fail(Error::Malformed);
    }
    if (kind == Kind::Dict && items.size() % 2 != 0) return fail(Error::Malformed);
    PICKLE_TRY(new_object(kind, out));
    PICKLE_TRY(charge(items.size() * sizeof(Value)));
    Object& o = object(out);
    o.items.assign(items.begin(), items.end());
    o.hashable = kind == Kind::Tuple ? all_hashable : kind == Kind::FrozenSet;
    return {};
  }
  Status build_from_mark(Kind kind) {
    std::size_t mark;
    PICKLE_TRY(pop_mark(mark));
    Value v;
    PICKLE_TRY(build(kind, std::span(stack_).subspan(mark), v));
    stack_.resize(mark);
    return push(v);
  }
  Status build_from_top(Kind kind, std::size_t n) {
    if (stack_.size() < fence() + n) return fail(Error::Malformed);
    Value v;
    PICKLE_TRY(build(kind, std::span(stack_).subspan(stack_.size() - n), v));
    stack_.resize(stack_.size() - n);
    return push(v);
  }
  // Appends `items` to the container `target`, which must be of kind `kind`.
  Status extend(Value target, Kind kind, std::span<const Value> items) {
    if (target.kind != kind) return fail(Error::Malformed);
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
  Status extend_from_mark(Kind kind) {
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
  Status extend_from_top(Kind kind, std::size_t n) {
    if (stack_.size() <= fence() + n) return fail(Error::Malformed);
    const std::size_t first = stack_.size() - n;
    PICKLE_TRY(extend(stack_[first - 1], kind, std::span(stack_).subspan(first)));
    stack_.resize(first);
    return {};
  }

  // ---- scalars --------------------------------------------------------------------------------
  Status push_int(std::int64_t v) { return push(Value{Kind::Int, float_bits(static_cast<float>(v))}); }
  Status push_int_literal(const std::optional<IntLiteral>& lit) {
    if (!lit) return fail(Error::Malformed);
    if (!lit->fits) return push(Value{Kind::BigInt, 0});
    return push_int(lit->value);
  }
  Status push_float(double d) { return push(Value{Kind::Float, float_bits(static_cast<float>(d))}); }
  Status push_text(Kind kind, TextBuilder&& t) {
    Value v;
    PICKLE_TRY(new_object(kind, v));
    PICKLE_TRY(charge(t.content.capacity() > 15 ? t.content.capacity() : 0));
    Object& o = object(v);
    o.text = std::move(t.content);
    o.long_text = t.long_text;
    o.latin1 = t.latin1;
    return push(v);
  }

  // Two's-complement little-endian integer of `n` bytes (LONG1, LONG4), read as it streams.
  Status long_bytes(std::uint64_t n) {
    std::uint64_t low = 0, index = 0;
    bool high_zero = true, high_ones = true;  // bytes from the ninth on
    std::uint8_t last = 0, eighth = 0;
    PICKLE_TRY(in_.stream(n, [&](std::span<const std::uint8_t> piece) -> Status {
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
    if (!fits || ((eighth & 0x80) != 0) != negative) return push(Value{Kind::BigInt, 0});
    return push_int(static_cast<std::int64_t>(low));
  }

  // ---- strings --------------------------------------------------------------------------------
  Status utf8_text(std::uint64_t n) {
    TextBuilder t;
    Utf8Check check;
    PICKLE_TRY(in_.stream(n, [&](std::span<const std::uint8_t> piece) -> Status {
      for (const std::uint8_t b : piece) {
        const std::int32_t cp = check.feed(b);
        if (cp == Utf8Check::INVALID) return fail(Error::Malformed);
        if (cp >= 0x100) t.latin1 = false;
      }
      t.add_raw(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
      return {};
    }));
    if (!check.complete()) return fail(Error::Malformed);
    return push_text(Kind::Text, std::move(t));
  }
  Status raw_bytes(std::uint64_t n, Kind kind) {
    TextBuilder t;
    PICKLE_TRY(in_.stream(n, [&](std::span<const std::uint8_t> piece) -> Status {
      // Python 2 strings are decoded as ASCII, the unpickler's default.
      if (kind == Kind::Text && std::any_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b >= 0x80; }))
        return fail(Error::Malformed);
      t.add_raw(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
      return {};
    }));
    return push_text(kind, std::move(t));
  }
  // UNICODE: one line in raw-unicode-escape: latin-1 bytes, plus \uXXXX and \UXXXXXXXX escapes
  // after an odd run of backslashes.
  Status unicode_line() {
    TextBuilder t;
    std::uint64_t backslashes = 0;
    int hex_left = 0;
    std::uint32_t cp = 0;
    auto flush_backslashes = [&](std::uint64_t count) {
      for (std::uint64_t i = 0; i < count; ++i) t.add_code_point('\\');
    };
    PICKLE_TRY(in_.line([&](std::uint8_t b) -> Status {
      if (hex_left > 0) {
        const int d = digit_value(b);
        if (d >= 16) return fail(Error::Malformed);
        cp = cp * 16 + static_cast<std::uint32_t>(d);
        if (--hex_left == 0) {
          if (cp > 0x10FFFF) return fail(Error::Malformed);
          t.add_code_point(cp);
        }
        return {};
      }
      if (b == '\\') {
        ++backslashes;
        return {};
      }
      if ((b == 'u' || b == 'U') && backslashes % 2 == 1) {
        flush_backslashes(backslashes - 1);
        backslashes = 0;
        hex_left = b == 'u' ? 4 : 8;
        cp = 0;
        return {};
      }
      flush_backslashes(backslashes);
      backslashes = 0;
      t.add_code_point(b);
      return {};
    }));
    if (hex_left > 0) return fail(Error::Malformed);
    flush_backslashes(backslashes);
    return push_text(Kind::Text, std::move(t));
  }
  // STRING: a quoted, escaped Python 2 string on one line; decoded as ASCII.
  Status string_line() {
    TextBuilder t;
    EscapeDecoder decoder;
    std::optional<std::uint8_t> quote, pending;
    bool ok = true;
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
      // The last byte of the line is the closing quote: decode each byte one step late.
      if (pending && !decoder.feed(*pending, out)) return fail(Error::Malformed);
      pending = b;
      return {};
    }));
    if (!quote || !pending || *pending != *quote || !decoder.finish(out) || !ok) return fail(Error::Malformed);
    return push_text(Kind::Text, std::move(t));
  }

  // ---- references -----------------------------------------------------------------------------
  Status global(std::string_view module, std::string_view name) {
    // Python 3 maps the Python 2 module name only in streams below protocol 3.
    const bool builtins = module == "builtins" || (module == "__builtin__" && proto_ < 3);
    if (builtins && name == "set") return push(Value{Kind::Global, SET});
    if (builtins && name == "frozenset") return push(Value{Kind::Global, FROZEN_SET});
    if (builtins && name == "bytes") return push(Value{Kind::Global, BYTES});
    if (module == "_codecs" && name == "encode") return push(Value{Kind::Global, ENCODE});
    return fail(Error::Reference);
  }
  Status reduce() {
    Value args, callable;
    PICKLE_TRY(pop(args));
    PICKLE_TRY(pop(callable));
    if (callable.kind != Kind::Global) return fail(Error::Malformed);  // not callable
    if (args.kind != Kind::Tuple) return fail(Error::Reference);
    const std::vector<Value> a = object(args).items;
    Value v;
    switch (callable.bits) {
      case SET:
      case FROZEN_SET: {
        if (a.size() != 1 || a[0].kind != Kind::List) return fail(Error::Reference);
        const std::vector<Value> elements = object(a[0]).items;
        PICKLE_TRY(build(callable.bits == SET ? Kind::Set : Kind::FrozenSet, elements, v));
        return push(v);
      }
      case BYTES:
        if (!a.empty()) return fail(Error::Reference);
        return push_text(Kind::Bytes, TextBuilder{});
      case ENCODE: {
        if (a.size() != 2 || a[0].kind != Kind::Text || a[1].kind != Kind::Text) return fail(Error::Reference);
        const Object& enc = object(a[1]);
        if (enc.long_text || enc.text != "latin1") return fail(Error::Reference);
        const Object& text = object(a[0]);
        if (!text.latin1) return fail(Error::Malformed);  // Python's UnicodeEncodeError
        TextBuilder t;
        if (text.long_text) {
          t.long_text = true;
        } else {
          Utf8Check check;
          for (const char c : text.text) {
            const std::int32_t cp = check.feed(static_cast<std::uint8_t>(c));
            if (cp >= 0) t.add_byte(static_cast<std::uint8_t>(cp));
          }
        }
        return push_text(Kind::Bytes, std::move(t));
      }
      default:
        return fail(Error::Reference);
    }
  }

  // ---- memo -----------------------------------------------------------------------------------
  Status memo_put(std::uint64_t key) {
    if (stack_.size() <= fence()) return fail(Error::Malformed);
    auto [it, inserted] = memo_.try_emplace(key, stack_.back());
    if (!inserted) it->second = stack_.back();
    else PICKLE_TRY(charge(MEMO_ENTRY_BYTES));
    return {};
  }
  Status memo_get(std::uint64_t key) {
    const auto it = memo_.find(key);
    if (it == memo_.end()) return fail(Error::Malformed);
    return push(it->second);
  }
  Status text_key(std::uint64_t& key) {
    std::string& line = line_;
    PICKLE_TRY(in_.short_line(line));
    const auto lit = parse_int(line, false);
    if (!lit || !lit->fits || lit->value < 0) return fail(Error::Malformed);
    key = static_cast<std::uint64_t>(lit->value);
    return {};
  }
  template <std::size_t N>
  Status binary_size(std::uint64_t& out) {
    std::uint8_t b[N];
    PICKLE_TRY(in_.bytes(b, N));
    out = le_uint(b);
    return {};
  }
  // A 4-byte length that CPython reads as signed.
  Status signed_size(std::uint64_t& out) {
    PICKLE_TRY(binary_size<4>(out));
    if (out > 0x7FFFFFFF) return fail(Error::Malformed);
    return {};
  }

  // Reads an opcode's size or key argument: W little-endian bytes; W = -4, a 4-byte size CPython
  // reads as signed; W = 0, a decimal text line (the memo keys of protocol 0).
  template <int W>
  Status argument(std::uint64_t& n) {
    if constexpr (W < 0) return signed_size(n);
    else if constexpr (W == 0) return text_key(n);
    else return binary_size<W>(n);
  }

  // ---- the opcodes: one handler each, chosen by the table in step() ---------------------------
  Status op_mark() {
    PICKLE_TRY(reserve_more(marks_, 1));
    marks_.push_back(stack_.size());
    return {};
  }
  Status op_pop() {
    // Like CPython: an empty mark on top of the stack is what POP removes.
    if (!marks_.empty() && marks_.back() == stack_.size()) {
      marks_.pop_back();
      return {};
    }
    Value v;
    return pop(v);
  }
  Status op_pop_mark() {
    std::size_t mark;
    PICKLE_TRY(pop_mark(mark));
    stack_.resize(mark);
    return {};
  }
  Status op_dup() {
    if (stack_.size() <= fence()) return fail(Error::Malformed);
    return push(stack_.back());
  }
  template <Kind K, std::uint32_t BITS>
  Status op_constant() { return push(Value{K, BITS}); }
  Status op_int_line() {
    PICKLE_TRY(in_.short_line(line_));
    if (line_ == "00") return push(Value{Kind::Bool, 0});
    if (line_ == "01") return push(Value{Kind::Bool, 1});
    return push_int_literal(parse_int(line_, true));
  }
  Status op_long_line() {
    PICKLE_TRY(in_.short_line(line_));
    if (!line_.empty() && line_.back() == 'L') line_.pop_back();
    return push_int_literal(parse_int(line_, true));
  }
  Status op_binint() {
    std::uint64_t n;
    PICKLE_TRY(binary_size<4>(n));
    return push_int(static_cast<std::int32_t>(static_cast<std::uint32_t>(n)));
  }

  Status op_float_line() {
    PICKLE_TRY(in_.short_line(line_));
    const auto d = parse_float(line_);
    if (!d) return fail(Error::Malformed);
    return push_float(*d);
  }
  Status op_binfloat() {
    std::uint8_t b[8];
    PICKLE_TRY(in_.bytes(b, 8));
    std::uint64_t bits = 0;
    for (const std::uint8_t x : b) bits = (bits << 8) | x;  // big-endian
    return push_float(std::bit_cast<double>(bits));
  }

  template <Kind K, std::size_t N>
  Status op_build_top() { return build_from_top(K, N); }
  template <Kind K>
  Status op_build_mark() { return build_from_mark(K); }
  template <Kind K, std::size_t N>
  Status op_extend_top() { return extend_from_top(K, N); }
  template <Kind K>
  Status op_extend_mark() { return extend_from_mark(K); }

  Status op_memoize() { return memo_put(memo_.size()); }

  Status op_global() {
    std::string name;
    PICKLE_TRY(in_.short_line(line_));
    PICKLE_TRY(in_.short_line(name));
    return global(line_, name);
  }
  Status op_stack_global() {
    Value name, module;
    PICKLE_TRY(pop(name));
    PICKLE_TRY(pop(module));
    if (name.kind != Kind::Text || module.kind != Kind::Text) return fail(Error::Malformed);
    const Object& m = object(module);
    const Object& nm = object(name);
    if (m.long_text || nm.long_text) return fail(Error::Reference);
    return global(m.text, nm.text);
  }
  Status op_proto() {
    std::uint64_t n;
    PICKLE_TRY(binary_size<1>(n));
    if (n > HIGHEST_PROTOCOL) return fail(Error::Malformed);
    proto_ = static_cast<int>(n);
    return {};
  }
  Status op_frame() {
    // A frame only announces how many bytes follow; they must all be there.
    std::uint64_t n;
    PICKLE_TRY(binary_size<8>(n));
    const std::uint64_t end = in_.consumed() > ~n ? ~std::uint64_t{0} : in_.consumed() + n;
    frame_end_ = std::max(frame_end_, end);
    return {};
  }
  template <Error E>
  Status op_fail() { return fail(E); }
  // An opcode whose argument (see argument()) is all `then` needs.
  template <int W, Status (Reader::*then)(std::uint64_t)>
  Status op_sized() {
    std::uint64_t n;
    PICKLE_TRY(argument<W>(n));
    return (this->*then)(n);
  }
  Status push_size(std::uint64_t n) { return push_int(static_cast<std::int64_t>(n)); }
  template <Kind K>
  Status raw_bytes_of(std::uint64_t n) { return raw_bytes(n, K); }

  using Handler = Status (Reader::*)();
  struct OpEntry {
    std::uint8_t op;
    Handler handler;
  };
  // Every opcode and its handler; opcodes not listed are malformed input.
  static constexpr std::array<Handler, 256> op_table() {
    constexpr OpEntry entries[] = {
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
        {PROTO, &Reader::op_proto},
        {FRAME, &Reader::op_frame},
    };
    // Objects of arbitrary classes and extension registries are refused as references, persistent
    // ids and out-of-band buffers as unsupported.
    constexpr Op references[] = {BUILD, INST, OBJ, NEWOBJ, NEWOBJ_EX, EXT1, EXT2, EXT4, BYTEARRAY8};
    constexpr Op unsupported[] = {PERSID, BINPERSID, NEXT_BUFFER, READONLY_BUFFER};
    std::array<Handler, 256> table{};
    table.fill(&Reader::op_fail<Error::Malformed>);
    for (const OpEntry& e : entries) table[e.op] = e.handler;
    for (Op op : references) table[op] = &Reader::op_fail<Error::Reference>;
    for (Op op : unsupported) table[op] = &Reader::op_fail<Error::Unsupported>;
    return table;
  }

  Status step(std::uint8_t op) {
    static constexpr std::array<Handler, 256> TABLE = op_table();
    return (this->*TABLE[op])();
  }

  std::expected<Document, Error> finish() {
    Value root;
    PICKLE_TRY(pop(root));
    PICKLE_TRY(storable(root));
    const auto end = in_.at_end();
    if (!end) return std::unexpected(end.error());
    if (!*end) return std::unexpected(Error::Trailing);
    if (in_.consumed() < frame_end_) return std::unexpected(Error::Truncated);
    Document doc;
    doc.objects_ = std::move(objects_);
    doc.root_ = root;
    return doc;
  }

  Input in_;
  // The text argument of the current opcode, kept between opcodes: a protocol-0 float is often
  // longer than a string holds without the heap.
  std::string line_;
  Limits limits_;
  std::uint64_t used_ = 0;
  int proto_ = 0;
  std::uint64_t frame_end_ = 0;
  std::vector<Value> stack_;
  std::vector<std::size_t> marks_;
  std::vector<Object> objects_;
  std::unordered_map<std::uint64_t, Value> memo_;
};

std::expected<Document, Error> read(ByteSource& source, const Limits& limits) {
  return Reader(source, limits).run();
}

#undef PICKLE_TRY

}  // namespace tavroacq::pickle
