/*
 * Decodes a gzipped pickle from an auxiliary file into Python objects by one of two paths. Trusted
 * input goes to a small Python module, compiled once and cached in GUNZIP_MODULE, that gunzips
 * with a cap and calls pickle.loads. Untrusted input is first read with the interpreter lock
 * released: GzipSource feeds the gzip member to pickle::read_values. If the blob is not a single
 * gzip member, Python's gzip decompresses it and the plain pickle bytes are decoded again without
 * the lock. The resulting Outcome is then either raised as an error or turned into objects by
 * build_values.
 */
#include "python_api/misc_decode.h"

#include <optional>
#include <variant>

#include "calibration/gzip.h"
#include "calibration/pickle.h"
#include "python_api/lazy_cell.h"
#include "python_api/value_builder.h"
#include "python_api/without_gil.h"

namespace tavroacq::py {
namespace {

// Python code the binding calls, with CAP (bytes) set in its globals: gunzip with its output
// capped, raising gzip's and zlib's own exceptions for what is not gzip (the untrusted path comes
// here only for files its own single-member reader does not take), and the trusted path, which
// hands the result to pickle.loads.
constexpr const char* GUNZIP_SOURCE = R"py(
import gzip
import io
import pickle
import zlib

def _too_large(file_name):
    return OSError(f"Could not read acquisition: {file_name} decompresses to more than {CAP >> 20} MiB")

def _collect(pieces, file_name):
    # Stops at the first piece past the cap: a bomb costs at most the cap and one piece.
    out, size = [], 0
    for piece in pieces:
        size += len(piece)
        if size > CAP:
            raise _too_large(file_name)
        out.append(piece)
    return b"".join(out)

def _zlib_pieces(z, data):
    tail = data
    while not z.eof:
        piece = z.decompress(tail, 1 << 24)
        tail = z.unconsumed_tail
        if not piece and not tail:
            return  # the input ended before the stream did
        yield piece

def _gzip_pieces(data):
    # Growing reads: PyPy fills the n bytes of read(n) before decompressing into them.
    size = 1 << 16
    with gzip.GzipFile(fileobj=io.BytesIO(data)) as f:
        while True:
            piece = f.read(size)
            if not piece:
                return
            yield piece
            size = min(size * 2, 1 << 24)

def gunzip(data, file_name):
    # The usual file, one gzip member and nothing after it, takes zlib alone.
    z = zlib.decompressobj(16 + zlib.MAX_WBITS)
    try:
        raw = _collect(_zlib_pieces(z, data), file_name)
        if z.eof and not z.unused_data:
            return raw
    except zlib.error:
        pass
    raw = None  # the first pass's output goes before the second pass starts
    # Anything else (several members, padding, damage) goes through gzip's own reader, so that
    # the exceptions raised are gzip's.
    return _collect(_gzip_pieces(data), file_name)

def trusted(data, file_name):
    return pickle.loads(gunzip(data, file_name))
)py";

// Holds the globals dict of GUNZIP_SOURCE after it has run; the functions looked up later live in
// that dict.
LazyCell GUNZIP_MODULE;

// The globals of GUNZIP_SOURCE once run; `name` is one of its functions (borrowed).
PyObject* gunzip_function(const char* name) {
  // __builtins__ has to be present for the source's imports and builtins to resolve. CAP is set
  // from MAX_MISC_DATA_BYTES, so the Python path caps output at the same size as the C++ path.
  PyObject* globals = GUNZIP_MODULE.get([]() -> PyObject* {
    // Each step only once the one before has succeeded.
    Ref g = Ref::steal(PyDict_New());
    Ref builtins = Ref::steal(g ? PyImport_ImportModule("builtins") : nullptr);
    Ref cap = Ref::steal(builtins ? PyLong_FromUnsignedLongLong(MAX_MISC_DATA_BYTES) : nullptr);
    Ref module_name = cap ? str("tavroacq") : Ref();
    if (!module_name || PyDict_SetItemString(g.get(), "__builtins__", builtins.get()) < 0 ||
        PyDict_SetItemString(g.get(), "__name__", module_name.get()) < 0 ||
        PyDict_SetItemString(g.get(), "CAP", cap.get()) < 0)
      return nullptr;
    // Running the code with g as both globals and locals defines the functions in g, so they see
    // CAP as a global.
    Ref code = Ref::steal(Py_CompileString(GUNZIP_SOURCE, "<tavroacq auxiliary-file gunzip>", Py_file_input));
    if (!code) return nullptr;
    Ref done = Ref::steal(PyEval_EvalCode(code.get(), g.get(), g.get()));
    if (!done) return nullptr;
    return g.release();
  });
  if (globals == nullptr) return nullptr;
  Ref key = str(name);
  // The result is borrowed from the cached globals dict. A missing name with no error set is
  // turned into a SystemError, so a null return always carries an exception.
  PyObject* fn = key ? PyDict_GetItemWithError(globals, key.get()) : nullptr;  // borrowed
  if (fn == nullptr && !PyErr_Occurred())
    PyErr_Format(PyExc_SystemError, "the auxiliary-file gunzip defines no %s", name);
  return fn;
}

// The gzip member as the pickle reader's byte source; remembers why it failed.
class GzipSource final : public pickle::ByteSource {
 public:
  // The cap bounds the decompressed size; past it the member reports GzipError::TooLarge through
  // next or next_into.
  GzipSource(std::span<const std::uint8_t> blob, std::uint64_t cap) : member_(blob, cap) {}
  std::optional<std::span<const std::uint8_t>> next() override {
    auto piece = member_.next();
    if (!piece) {
      error_ = piece.error();
      return std::nullopt;
    }
    return *piece;
  }
  std::optional<std::size_t> read_into(std::span<std::uint8_t> dst) override {
    auto got = member_.next_into(dst);
    if (!got) {
      error_ = got.error();
      return std::nullopt;
    }
    return *got;
  }
  // Reads the member to its end (its CRC and length checked) after the pickle's STOP.
  bool drain() {
    // An empty piece marks the end of the member. A failed piece returns false and leaves its
    // reason in error_.
    for (;;) {
      auto piece = next();
      if (!piece) return false;
      if (piece->empty()) return true;
    }
  }
  std::optional<GzipError> error() const { return error_; }
  // Bytes left after the member (a second member, padding) make the blob not "gzip alone" even if
  // the pickle decoded.
  bool whole() const { return member_.unused_input() == 0; }

 private:
  GzipMember member_;
  std::optional<GzipError> error_;
};

class BytesSource final : public pickle::ByteSource {
 public:
  explicit BytesSource(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  // Hands over the whole span on the first call and an empty span afterwards, which the reader
  // takes as the end of input.
  std::optional<std::span<const std::uint8_t>> next() override { return std::exchange(rest_, {}); }

 private:
  std::span<const std::uint8_t> rest_;
};

// What decoding without the interpreter lock came to.
struct NotGzipAlone {};  // not one gzip member and nothing after it: Python's gzip decides
struct Decompressed {};  // decompressed past the cap
using Outcome = std::variant<pickle::Document, pickle::Failure, NotGzipAlone, Decompressed>;

Outcome outcome_of(std::expected<pickle::Document, pickle::Failure>&& doc) {
  if (!doc) return Outcome(std::in_place_type<pickle::Failure>, std::move(doc.error()));
  return Outcome(std::in_place_type<pickle::Document>, std::move(*doc));
}

Outcome decode_bytes(std::span<const std::uint8_t> bytes) {
  BytesSource source(bytes);
  return outcome_of(pickle::read_values(source));
}

Outcome decode_member(std::span<const std::uint8_t> blob) {
  GzipSource source(blob, MAX_MISC_DATA_BYTES);
  auto doc = pickle::read_values(source);
  // A stream that is not gzip is gzip's to report, even when the pickle failed first.
  const bool gzip_ok = (doc || doc.error().error != pickle::Error::Source) && source.drain() && source.whole();
  if (!gzip_ok) {
    // Output past the cap is reported directly as OSError rather than re-read by Python's gzip.
    if (source.error() == GzipError::TooLarge) return Decompressed{};
    return NotGzipAlone{};
  }
  return outcome_of(std::move(doc));
}

PyObject* raise_failure(const pickle::Failure& f, const char* file_name) {
  using pickle::Error;
  if (f.error == Error::Reference)
    return raise_unpickling_error(file_name, pickle::describe(f) +
                                                 ": only plain data is unpickled by default; if you trust this "
                                                 "acquisition's files, open it with Acquisition(path, trust_pickles=True)");
  if (f.error == Error::TooLarge) {
    const pickle::ValueOptions options;
    // The allowed size grows with how far the reader got: max_bytes plus per_input_byte for each
    // byte read before the failure. Shifting right by 20 states it in whole MiB, rounded down.
    const std::uint64_t limit = options.limits.max_bytes + options.limits.per_input_byte * f.offset;
    return raise_unpickling_error(
        file_name, "the value needs more than " + std::to_string(limit >> 20) +
                       " MiB of memory: at most twice the size of the pickle read (" + std::to_string(f.offset) +
                       " bytes) plus 64 MiB is allowed");
  }
  return raise_unpickling_error(file_name, pickle::describe(f));
}

}  // namespace

// blob is taken by value so its memory can be released here once a copy exists.
PyObject* decode_misc_data(std::vector<std::uint8_t> blob, const char* file_name, bool trusted) {
  Ref name = str(file_name);
  if (!name) return nullptr;
  if (trusted) {
    PyObject* decode = gunzip_function("trusted");
    Ref compressed = Ref::steal(decode ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(blob.data()),
                                                                   static_cast<Py_ssize_t>(blob.size()))
                                       : nullptr);
    if (!compressed) return nullptr;
    // The bytes object now holds the data, so the vector's buffer is freed before pickle.loads
    // builds the result.
    std::vector<std::uint8_t>().swap(blob);
    return PyObject_CallFunctionObjArgs(decode, compressed.get(), name.get(), nullptr);
  }
  std::optional<Outcome> outcome;
  // A false return from without_gil ends the call with null.
  if (!without_gil([&] { outcome.emplace(decode_member(blob)); })) return nullptr;
  if (std::holds_alternative<Decompressed>(*outcome))
    return PyErr_Format(PyExc_OSError, "Could not read acquisition: %s decompresses to more than %llu MiB", file_name,
                        static_cast<unsigned long long>(MAX_MISC_DATA_BYTES >> 20));
  if (std::holds_alternative<NotGzipAlone>(*outcome)) {
    // Several members, padding or damage: Python's gzip reads it or raises its own exception.
    PyObject* gunzip = gunzip_function("gunzip");
    Ref compressed = Ref::steal(gunzip ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(blob.data()),
                                                                   static_cast<Py_ssize_t>(blob.size()))
                                       : nullptr);
    if (!compressed) return nullptr;
    std::vector<std::uint8_t>().swap(blob);
    Ref raw = Ref::steal(PyObject_CallFunctionObjArgs(gunzip, compressed.get(), name.get(), nullptr));
    if (!raw) return nullptr;
    // The compressed copy is dropped before decoding so that it and the decoded values are not
    // held together.
    compressed = Ref();
    char* data = nullptr;
    Py_ssize_t size = 0;
    // data points into raw, which stays alive until the function returns, so the span stays valid
    // during decode_bytes.
    if (PyBytes_AsStringAndSize(raw.get(), &data, &size) < 0) return nullptr;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
    // decode_bytes only ever yields a Document or a Failure, so after this only those two
    // alternatives reach the checks below.
    if (!without_gil([&] { outcome = decode_bytes(bytes); })) return nullptr;
  }
  std::vector<std::uint8_t>().swap(blob);  // what is built next may need the memory
  if (const auto* failure = std::get_if<pickle::Failure>(&*outcome)) return raise_failure(*failure, file_name);
  // Every other alternative has returned by now, so outcome holds the Document.
  return build_values(std::get<pickle::Document>(*outcome), file_name);
}

}  // namespace tavroacq::py
