#include "python_api/misc_decode.h"

#include "python_api/lazy_cell.h"

namespace tavroacq::py {
namespace {

// Runs with CAP (bytes) set in its globals; `decode` is what the binding calls.
//
// find_class sees names as the file wrote them, before pickle's own mapping of Python 2 names,
// so protocols 0 to 2 arrive as __builtin__, copy_reg and xrange. The list holds what Python's
// pickler writes for plain values at any protocol, and what numpy 1.x and 2.x write for arrays,
// scalars and dtypes; numpy is imported only when the file names it.
constexpr const char* DECODER_SOURCE = R"py(
import gzip
import io
import pickle
import zlib


def _value(obj):
    return lambda: obj


def _from_module(module, name):
    def resolve():
        import importlib
        return getattr(importlib.import_module(module), name)
    return resolve


def _numpy_core(submodule, name):
    # numpy 2 renamed numpy.core to numpy._core: either spelling resolves to the installed numpy's
    # function, without the deprecation warning the old name gives.
    def resolve():
        import importlib
        try:
            module = importlib.import_module("numpy._core." + submodule)
        except ImportError:
            module = importlib.import_module("numpy.core." + submodule)
        return getattr(module, name)
    return resolve


def _latin1_encode(obj, encoding):
    # How the pickler writes bytes at protocols 0 to 2; no other codec is looked up.
    import _codecs
    if encoding not in ("latin1", "latin-1"):
        raise pickle.UnpicklingError(f"refusing _codecs.encode with encoding {encoding!r}")
    return _codecs.encode(obj, encoding)


_PLAIN_TYPES = (set, frozenset, bytes, bytearray, complex, slice, range)

# What the pickler passes to the constructors of the sized types: data the file holds (a list,
# a tuple, a text or bytes). A size or a range would let a few bytes of pickle ask for any amount
# of memory (bytearray(10**12), set(range(10**12))), so they are refused.
_SIZED = (set, frozenset, bytes, bytearray)
_FROM_FILE = (list, tuple, str, bytes, bytearray, set, frozenset)


def _check_sized(t, args):
    if t in _SIZED and args and not isinstance(args[0], _FROM_FILE):
        raise pickle.UnpicklingError(f"refusing {t.__name__}() of a {type(args[0]).__name__}: only data held "
                                     f"in the file is unpickled by default")


class _Constructor:
    """A plain type as find_class hands it out: calling it checks the arguments first."""

    def __init__(self, t):
        self.type = t

    def __call__(self, *args):
        _check_sized(self.type, args)
        return self.type(*args)


def _plain_type(t):
    return t.type if isinstance(t, _Constructor) else t


def _plain_reconstructor(cls, base, state):
    # copyreg._reconstructor calls base.__new__(cls, state) and base.__init__: plain types only.
    import copyreg
    cls, base = _plain_type(cls), _plain_type(base)
    if cls not in _PLAIN_TYPES or base not in _PLAIN_TYPES:
        raise pickle.UnpicklingError(f"refusing copyreg._reconstructor for {cls!r} and {base!r}")
    _check_sized(base, (state,))
    return copyreg._reconstructor(cls, base, state)


def _allowed():
    allowed = {}
    for t in _PLAIN_TYPES:
        # Only the sized types need their arguments checked; the others are handed out as they are.
        checked = _Constructor(t) if t in _SIZED else t
        allowed["builtins", t.__name__] = allowed["__builtin__", t.__name__] = _value(checked)
    allowed["__builtin__", "xrange"] = _value(range)
    allowed["_codecs", "encode"] = _value(_latin1_encode)
    allowed["copyreg", "_reconstructor"] = allowed["copy_reg", "_reconstructor"] = _value(_plain_reconstructor)
    allowed["collections", "OrderedDict"] = _from_module("collections", "OrderedDict")
    for name in ("date", "datetime", "time", "timedelta", "timezone"):
        allowed["datetime", name] = _from_module("datetime", name)
    for core in ("numpy.core", "numpy._core"):
        allowed[core + ".multiarray", "_reconstruct"] = _numpy_core("multiarray", "_reconstruct")
        allowed[core + ".multiarray", "scalar"] = _numpy_core("multiarray", "scalar")
        allowed[core + ".numeric", "_frombuffer"] = _numpy_core("numeric", "_frombuffer")
    allowed["numpy", "dtype"] = _from_module("numpy", "dtype")
    allowed["numpy", "ndarray"] = _from_module("numpy", "ndarray")
    return allowed


_ALLOWED = _allowed()


class PlainDataUnpickler(pickle.Unpickler):
    """Unpickles plain data: a global outside the allowed list is refused before it is imported."""

    def __init__(self, file, file_name):
        super().__init__(file)
        self.file_name = file_name

    def find_class(self, module, name):
        resolve = _ALLOWED.get((module, name))
        if resolve is None:
            raise pickle.UnpicklingError(
                f"{self.file_name}: refusing to load global '{module}.{name}': only plain data is "
                f"unpickled by default; if you trust this acquisition's files, open it with "
                f"Acquisition(path, trust_pickles=True)")
        return resolve()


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


def _gunzip(data, file_name):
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


def decode(data, file_name, trusted):
    raw = _gunzip(data, file_name)
    if trusted:
        return pickle.loads(raw)
    return PlainDataUnpickler(io.BytesIO(raw), file_name).load()
)py";

LazyCell DECODE;

PyObject* decoder() {
  return DECODE.get([]() -> PyObject* {
    Ref globals = Ref::steal(PyDict_New());
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    Ref cap = Ref::steal(PyLong_FromUnsignedLongLong(MAX_MISC_DATA_BYTES));
    Ref name = str("tavroacq");
    if (!globals || !builtins || !cap || !name || PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) < 0 ||
        PyDict_SetItemString(globals.get(), "__name__", name.get()) < 0 ||
        PyDict_SetItemString(globals.get(), "CAP", cap.get()) < 0)
      return nullptr;
    Ref code = Ref::steal(Py_CompileString(DECODER_SOURCE, "<tavroacq auxiliary-file decoder>", Py_file_input));
    if (!code) return nullptr;
    Ref done = Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (!done) return nullptr;
    PyObject* decode = PyDict_GetItemString(globals.get(), "decode");
    if (decode == nullptr) return raise(PyExc_SystemError, "the auxiliary-file decoder defines no decode");
    return Ref::borrow(decode).release();
  });
}

}  // namespace

PyObject* decode_misc_data(PyObject* compressed, const char* file_name, bool trusted) {
  PyObject* decode = decoder();
  if (decode == nullptr) return nullptr;
  Ref name = str(file_name);
  if (!name) return nullptr;
  return PyObject_CallFunctionObjArgs(decode, compressed, name.get(), trusted ? Py_True : Py_False, nullptr);
}

}  // namespace tavroacq::py
