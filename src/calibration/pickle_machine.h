// The pickle machine, internal to the reader: opcodes run on explicit value and mark stacks as in
// CPython's unpickler; nothing recurses, objects live in one indexed arena, and every byte kept is
// charged to a limit. The opcodes are in pickle.cpp, the callables each dialect accepts (REDUCE
// and BUILD) in pickle_callables.cpp and pickle_numpy.cpp, the checks after STOP in
// pickle_document.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "calibration/pickle.h"
#include "calibration/pickle_input.h"
#include "calibration/pickle_text.h"

namespace tavroacq::pickle {

enum class Dialect : std::uint8_t { PlainData, PythonValues };

// The callables a stream may name (bits of a Global value). Classes are pushed as Type values.
enum class Callable : std::uint64_t {
  Encode,            // _codecs.encode
  Reconstructor,     // copyreg._reconstructor
  NumpyReconstruct,  // numpy.core.multiarray._reconstruct
  NumpyScalar,       // numpy.core.multiarray.scalar
  NumpyFromBuffer,   // numpy.core.numeric._frombuffer
};

class Reader {
 public:
  Reader(ByteSource& source, Dialect dialect, const Limits& limits) : in_(source), dialect_(dialect), limits_(limits) {}

  // Runs the stream to its STOP; the document holds the value unchecked (see finish_values).
  std::expected<Document, Failure> run();
  // Python values: the depth, memory and completeness checks over the finished document, and its
  // build order.
  static std::expected<void, Failure> finish_values(Document& doc, const ValueOptions& options, std::uint64_t consumed,
                                                    std::uint64_t arena_bytes);
  std::uint64_t consumed() const { return in_.consumed(); }
  std::uint64_t used() const { return used_; }
  void set_max_digits(std::size_t n) { max_digits_ = n; }

 private:
  // ---- failures -------------------------------------------------------------------------------
  // Remembers what was refused; the status carries only the kind.
  Status refuse(Error e, std::string detail) {
    detail_ = std::move(detail);
    return fail(e);
  }

  // ---- memory accounting ----------------------------------------------------------------------
  Status charge(std::uint64_t bytes) {
    used_ += bytes;
    if (used_ > limits_.max_bytes + limits_.per_input_byte * in_.consumed()) [[unlikely]] return too_large();
    return {};
  }
  Status too_large();
  // Room for `extra` more elements, charging whatever capacity is added.
  template <class T>
  Status reserve_more(std::vector<T>& v, std::size_t extra) {
    if (v.size() + extra <= v.capacity()) [[likely]] return {};
    return grow_vector(v, extra);
  }
  template <class T>
  [[gnu::noinline]] Status grow_vector(std::vector<T>& v, std::size_t extra) {
    const std::size_t need = v.size() + extra;
    const std::size_t want = std::max({need, v.capacity() * 2, std::size_t{8}});
    PICKLE_TRY(charge(static_cast<std::uint64_t>(want - v.capacity()) * sizeof(T)));
    v.reserve(want);
    return {};
  }
  bool values() const { return dialect_ == Dialect::PythonValues; }

  // ---- stack ----------------------------------------------------------------------------------
  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  Status push(Value v) {
    if (stack_.size() == stack_.capacity()) [[unlikely]] PICKLE_TRY(grow_vector(stack_, 1));
    stack_.push_back(v);
    return {};
  }
  Status pop(Value& out);
  Status pop_mark(std::size_t& mark);

  // ---- objects --------------------------------------------------------------------------------
  Status new_object(Kind kind, Value& out);
  Object& object(Value v) { return objects_[v.index]; }
  const Object& object(Value v) const { return objects_[v.index]; }
  bool hashable(Value v) const;
  Status storable(Value v);
  Status build(Kind kind, std::span<const Value> items, Value& out);
  Status build_from_mark(Kind kind);
  Status build_from_top(Kind kind, std::size_t n);
  Status extend(Value target, Kind kind, std::span<const Value> items);
  Status extend_from_mark(Kind kind);
  Status extend_from_top(Kind kind, std::size_t n);

  // ---- scalars and texts ----------------------------------------------------------------------
  Status push_int(std::int64_t v) { return push(Value{Kind::Int, 0, static_cast<std::uint64_t>(v)}); }
  Status push_float(double d);
  Status push_big_int(std::string digits_or_bytes, bool decimal);
  Status push_int_literal(std::string_view text);
  Status push_text(Kind kind, TextBuilder&& t);
  TextBuilder text_builder() const {
    TextBuilder t;
    t.keep_all = values();
    return t;
  }
  Status long_bytes(std::uint64_t n);
  Status utf8_text(std::uint64_t n);
  Status raw_bytes(std::uint64_t n, Kind kind);
  Status unicode_line();
  Status string_line();

  // ---- references (pickle_callables.cpp, pickle_numpy.cpp) ------------------------------------
  Status global(std::string_view module, std::string_view name);
  Status reduce();
  Status apply(Value callable, Value args, Value& out);
  Status apply_type(TypeId type, std::span<const Value> a, Value& out);
  Status apply_datetime(TypeId type, std::span<const Value> a, Value& out);
  Status op_build();
  // Python values: numpy.
  Status numpy_dtype(std::span<const Value> a, Value& out);
  Status numpy_dtype_state(Value dtype, std::span<const Value> state);
  Status numpy_array(Value target, Value dtype, Value shape, bool fortran, Value data);
  Status native_order(Value array);
  Status numpy_reconstruct(std::span<const Value> a, Value& out);
  Status numpy_scalar(std::span<const Value> a, Value& out);
  Status numpy_from_buffer(std::span<const Value> a, Value& out);
  // The text of a Text value, or a refusal naming `what` when the value is not a kept text.
  Status text_arg(Value v, std::string_view what, std::string_view& out);
  Status int_arg(Value v, std::string_view what, std::int64_t& out);
  bool latin1_name(Value v, bool dash_too) const;
  Status encode_latin1(Value text, Kind kind, Value& out);

  // ---- memo -----------------------------------------------------------------------------------
  Status memo_put(std::uint64_t key);
  Status memo_get(std::uint64_t key);
  Status text_key(std::uint64_t& key);
  template <std::size_t N>
  Status binary_size(std::uint64_t& out) {
    std::uint8_t b[N];
    PICKLE_TRY(in_.bytes(b, N));
    out = le_uint(b);
    return {};
  }
  Status signed_size(std::uint64_t& out);
  template <int W>
  Status argument(std::uint64_t& n) {
    if constexpr (W < 0) return signed_size(n);
    else if constexpr (W == 0) return text_key(n);
    else return binary_size<W>(n);
  }

  // ---- the opcodes (pickle.cpp) ---------------------------------------------------------------
  Status op_mark();
  Status op_pop();
  Status op_pop_mark();
  Status op_dup();
  template <Kind K, std::uint64_t BITS>
  Status op_constant() { return push(Value{K, 0, BITS}); }
  Status int_line();
  Status op_int_line();
  Status op_long_line();
  Status op_binint();
  Status op_float_line();
  Status op_binfloat();
  template <Kind K, std::size_t N>
  Status op_build_top() { return build_from_top(K, N); }
  template <Kind K>
  Status op_build_mark() { return build_from_mark(K); }
  template <Kind K, std::size_t N>
  Status op_extend_top() { return extend_from_top(K, N); }
  template <Kind K>
  Status op_extend_mark() { return extend_from_mark(K); }
  Status op_memoize() { return memo_put(memo_dense_.size() + memo_.size()); }
  Status op_global();
  Status op_stack_global();
  Status op_proto();
  Status op_frame();
  Status op_bytearray8();
  template <Error E>
  Status op_fail() { return fail(E); }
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
  static std::array<Handler, 256> op_table();
  Status step(std::uint8_t op);
  std::expected<Document, Failure> finish();
  Failure failure(Error e);

  Input in_;
  Dialect dialect_;
  // The text argument of the current opcode, kept between opcodes: a protocol-0 float is often
  // longer than a string holds without the heap.
  std::string line_;
  Limits limits_;
  std::uint64_t used_ = 0;
  std::size_t max_digits_ = SIZE_MAX;
  int proto_ = 0;
  std::uint8_t opcode_ = 0;
  std::uint64_t frame_end_ = 0;
  std::string detail_;
  std::vector<Value> stack_;
  std::vector<std::size_t> marks_;
  std::vector<Object> objects_;
  std::vector<Value> memo_dense_;
  std::unordered_map<std::uint64_t, Value> memo_;
};

}  // namespace tavroacq::pickle
