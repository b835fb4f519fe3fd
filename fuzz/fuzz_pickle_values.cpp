// Reads arbitrary bytes as a pickle of Python values, handed over in pieces of varying size, and
// checks what the binding relies on when it builds objects from a document: every object comes
// after its parts in the build order, nothing nests deeper than the limit, every numpy array's
// data are exactly its shape times its item size, descriptors are of the plain kinds, and the
// datetime fields are in range. A broken promise aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "calibration/pickle.h"
#include "piece_source.h"

namespace {

using namespace tavroacq;
using pickle::Kind;
using pickle::Value;

void require(bool ok) {
  if (!ok) std::abort();
}

bool is_object(Value v) {
  switch (v.kind) {
    case Kind::None: case Kind::Bool: case Kind::Int: case Kind::Float: case Kind::Type: return false;
    case Kind::Global: std::abort();
    default: return true;
  }
}

void check_descriptor(std::string_view d, std::uint64_t size) {
  require(d.size() >= 3 && std::string_view("<>|=").find(d[0]) != std::string_view::npos);
  require(std::string_view("biufcUSMm").find(d[1]) != std::string_view::npos);
  require(size >= 1 && size <= (std::uint64_t{1} << 30));
}

void check(const pickle::Document& doc) {
  const auto order = doc.build_order();
  std::vector<std::uint32_t> depth(doc.object_count(), 0);
  std::vector<bool> built(doc.object_count(), false);
  for (const std::uint32_t index : order) {
    const pickle::Object& o = doc.object_at(index);
    require(!built[index] && !o.pending && o.kind != Kind::Global);
    std::uint32_t d = 0;
    for (const Value v : o.items) {
      if (!is_object(v)) continue;
      require(built[v.index]);
      d = std::max(d, depth[v.index]);
    }
    depth[index] = d + 1;
    require(depth[index] <= 100);
    built[index] = true;
    switch (o.kind) {
      case Kind::NumpyDtype: check_descriptor(o.text, o.size); break;
      case Kind::NumpyArray: {
        check_descriptor(o.text, o.size);
        require(!o.items.empty() && o.items.size() <= 33);
        const auto& data = doc.object(o.items[0]);
        require(data.kind == Kind::Bytes || data.kind == Kind::ByteArray);
        unsigned __int128 bytes = o.size;
        for (std::size_t k = 1; k < o.items.size(); ++k) {
          require(o.items[k].kind == Kind::Int && static_cast<std::int64_t>(o.items[k].bits) >= 0);
          bytes *= o.items[k].bits;
        }
        require(bytes == data.text.size());
        break;
      }
      case Kind::NumpyScalar:
        check_descriptor(o.text, o.size);
        require(doc.object(o.items[0]).text.size() == o.size);
        break;
      case Kind::Date: case Kind::DateTime: {
        const auto month = pickle::Document::integer(o.items[1]), day = pickle::Document::integer(o.items[2]);
        require(pickle::Document::integer(o.items[0]) >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= 31);
        break;
      }
      case Kind::Complex: require(o.items.size() == 2 && o.items[0].kind == Kind::Float); break;
      case Kind::Slice: case Kind::Range: require(o.items.size() == 3); break;
      case Kind::Dict: case Kind::OrderedDict: require(o.items.size() % 2 == 0); break;
      default: break;
    }
  }
  if (is_object(doc.root())) require(!order.empty() && order.back() == doc.root().index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PieceSource source(std::span<const std::uint8_t>(data, size), 17);
  // Limits small enough that the fuzzer's memory cap is never what stops an input.
  pickle::ValueOptions options;
  options.limits.max_bytes = std::uint64_t{16} << 20;
  if (auto doc = pickle::read_values(source, options)) check(*doc);
  else (void)pickle::describe(doc.error());
  return 0;
}
