// The checks a Python-values document passes after its STOP, in one walk without recursion: no
// cycle, nesting within the depth limit, every numpy array given its state, and the arena plus the
// Python objects it becomes within the memory limit. The walk also gives the order in which the
// objects are built (each after its parts). And the English text of every failure.
#include <algorithm>
#include <cstdio>

#include "calibration/pickle_machine.h"

namespace tavroacq::pickle {

namespace {

bool is_object(Value v) {
  switch (v.kind) {
    case Kind::None: case Kind::Bool: case Kind::Int: case Kind::Float: case Kind::Type: case Kind::Global: return false;
    default: return true;
  }
}

// What the Python object of `o` takes, with the numbers it holds but not the objects it refers to
// (each of those is counted once, as itself): CPython's sizes on a 64-bit machine, rounded up.
std::uint64_t python_bytes(const Object& o) {
  constexpr std::uint64_t OBJECT = 64;      // header of a small object, or a boxed number
  constexpr std::uint64_t SLOT = 8;         // one reference in a list or tuple
  constexpr std::uint64_t HASHED = 48;      // one entry of a dict or set, with its share of the table
  constexpr std::uint64_t ORDERED = 56;     // the link an OrderedDict adds per entry
  constexpr std::uint64_t CONTAINER = 232;  // an empty set or dict with its first table
  const std::uint64_t n = o.items.size();
  std::uint64_t numbers = 0;
  for (const Value v : o.items) numbers += v.kind == Kind::Int || v.kind == Kind::Float ? 32 : 0;
  switch (o.kind) {
    case Kind::Text: case Kind::Bytes: case Kind::ByteArray: case Kind::BigInt: return OBJECT + o.text.size();
    case Kind::List: case Kind::Tuple: return OBJECT + SLOT * n + numbers;
    case Kind::Set: case Kind::FrozenSet: return CONTAINER + HASHED * n + numbers;
    case Kind::Dict: return CONTAINER + HASHED * (n / 2) + numbers;
    case Kind::OrderedDict: return CONTAINER + (HASHED + ORDERED) * (n / 2) + numbers;
    case Kind::NumpyArray: {
      // The array holds a copy of its data: the data's length.
      std::uint64_t count = o.size;
      for (std::size_t k = 1; k < o.items.size(); ++k) count *= o.items[k].bits;
      return 2 * OBJECT + count;
    }
    case Kind::NumpyScalar: return OBJECT + o.size;
    default: return OBJECT + numbers;
  }
}

}  // namespace

std::expected<void, Failure> Reader::finish_values(Document& doc, const ValueOptions& options, std::uint64_t consumed,
                                                   std::uint64_t arena_bytes) {
  const auto failed = [&](Error e, std::string detail) {
    return std::unexpected(Failure{e, consumed, 0, false, std::move(detail)});
  };
  doc.order_.clear();
  if (!is_object(doc.root_)) return {};
  // Per object: 0 not seen yet, ON_PATH while the walk is inside it, else 1 + its depth.
  constexpr std::uint32_t ON_PATH = ~std::uint32_t{0};
  std::vector<std::uint32_t> mark(doc.objects_.size(), 0);
  struct Frame {
    std::uint32_t object;
    std::uint32_t next;    // the next item to look at
    std::uint32_t deepest; // the largest depth of its parts so far
  };
  std::vector<Frame> path;
  path.reserve(16);
  path.push_back(Frame{doc.root_.index, 0, 0});
  mark[doc.root_.index] = ON_PATH;
  doc.order_.reserve(doc.objects_.size());
  std::uint64_t total = arena_bytes;
  const std::uint64_t limit = options.limits.max_bytes + options.limits.per_input_byte * consumed;
  const std::string too_deep = "values nested more than " + std::to_string(options.max_depth) + " deep";
  while (!path.empty()) {
    Frame& f = path.back();
    const Object& o = doc.objects_[f.object];
    while (f.next < o.items.size()) {
      const Value child = o.items[f.next++];
      if (!is_object(child)) continue;
      const std::uint32_t m = mark[child.index];
      if (m == ON_PATH) return failed(Error::TooDeep, "a value that holds itself (it would nest without end)");
      if (m == 0) {
        if (path.size() >= options.max_depth) return failed(Error::TooDeep, too_deep);
        mark[child.index] = ON_PATH;
        path.push_back(Frame{child.index, 0, 0});
        break;
      }
      f.deepest = std::max(f.deepest, m);
    }
    if (&path.back() != &f || f.next < o.items.size()) continue;
    // Every part is done: the object's own depth and size are known.
    if (o.pending) return failed(Error::Malformed, "a numpy array never given its state");
    const std::uint32_t depth = f.deepest + 1;
    if (depth > options.max_depth) return failed(Error::TooDeep, too_deep);
    total += python_bytes(o);
    if (total > limit) return failed(Error::TooLarge, "memory");
    mark[f.object] = depth;
    doc.order_.push_back(f.object);
    path.pop_back();
    if (!path.empty()) path.back().deepest = std::max(path.back().deepest, depth);
  }
  return {};
}

std::string describe(const Failure& failure) {
  std::string where;
  if (failure.in_opcode) {
    char buf[64];
    const unsigned op = failure.opcode;
    if (op >= 0x20 && op < 0x7f) std::snprintf(buf, sizeof buf, " (opcode '%c' at byte %llu)", op, static_cast<unsigned long long>(failure.offset));
    else std::snprintf(buf, sizeof buf, " (opcode 0x%02x at byte %llu)", op, static_cast<unsigned long long>(failure.offset));
    where = buf;
  }
  const std::string detail = failure.detail.empty() ? "" : ": " + failure.detail;
  switch (failure.error) {
    case Error::Source: return "the stream could not be read";
    case Error::Truncated: return "pickle data was truncated";
    case Error::Malformed: return "malformed pickle" + detail + where;
    case Error::Reference: return "refusing " + (failure.detail.empty() ? std::string("a reference to a class or function") : failure.detail);
    case Error::Unsupported: return "persistent IDs and out-of-band buffers are not supported" + where;
    case Error::Trailing: return "bytes follow the end of the pickle";
    case Error::TooLarge: return "the value needs more memory than the limit allows";
    case Error::TooDeep: return failure.detail;
    case Error::TooLong: return "an integer of more than " + failure.detail + " digits";
  }
  return "unknown failure";
}

}  // namespace tavroacq::pickle
