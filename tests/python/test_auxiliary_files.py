"""The four auxiliary-file properties: plain data (builtin values, datetime, numpy) round-trips at
every pickle protocol, while a pickle naming anything else is refused without running it, unless
the acquisition is opened with trust_pickles=True."""

import collections
import datetime
import gzip
import pickle
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import acqwriter
import tavroacq

PARAMS = {"model": "telkv3", "channels": 4, "windows": 64, "samples": 2}
PROPERTIES = ("readout_metadata", "pedestals_calibration", "timing_calibration", "adc_to_mv_calibration")
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


@pytest.fixture
def acq_dir(tmp_path):
    return acqwriter.write_acquisition(tmp_path / "run", PARAMS)


def typed(x):
    """`x` with the type of every part spelled out, so {1: 1.0} and {1: 1} compare unequal."""
    if isinstance(x, dict):
        return type(x), [(typed(k), typed(v)) for k, v in x.items()]
    if isinstance(x, (list, tuple)):
        return type(x), [typed(v) for v in x]
    if isinstance(x, (set, frozenset)):
        return type(x), sorted(repr(typed(v)) for v in x)
    return type(x), x


table = [[[float(c + w + s) for s in range(2)] for w in range(3)] for c in range(2)]
UTC_PLUS_2 = datetime.timezone(datetime.timedelta(hours=2), "CEST")
PLAIN_VALUES = {
    # the shapes the test writer's fixtures store
    "pedestals dict": {"data": table, "unit": "adc"},
    "pedestals list": [table],
    "mixed dict": {"pedestals": [[1.5, 2.0]], "n": 3},
    "list": [1, 2],
    "text": "t",
    "int": 1,
    "none": None,
    "nested": {"a": [(1, 2.5, {3}, frozenset({"x"}))], "b": {b"\x00\xff": (True, None, -0.0)}, 7: [[[]]]},
    # every builtin value whose pickle names a global at some protocol
    "set": {1, 2.5, "three"},
    "frozenset": frozenset({(1, 2)}),
    "bytes": bytes(range(256)),
    "empty bytes": b"",
    "bytearray": bytearray(b"\x00ab"),
    "empty bytearray": bytearray(),
    "complex": [1 + 2j, complex(0, -1.5)],
    "slice": slice(1, None, -2),
    "range": range(3, 30, 7),
    "types as values": {"complex": complex, "slice": slice, "range": range},
    "big ints": [2**100, -(2**64), 10**40],
    "text beyond latin-1": "µs → ns ✓",
    "ordered dict": collections.OrderedDict([("b", 1), ("a", [2])]),
    "datetime": [datetime.datetime(2024, 5, 6, 7, 8, 9, 10), datetime.date(2020, 1, 1), datetime.time(1, 2, 3),
                 datetime.timedelta(days=-1, microseconds=5)],
    "aware datetime": [datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc),
                       datetime.datetime(2024, 1, 1, 12, tzinfo=UTC_PLUS_2)],
}


@pytest.mark.parametrize("trust", [False, True])
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_plain_values_round_trip(acq_dir, protocol, trust):
    acq = tavroacq.Acquisition(acq_dir, trust_pickles=trust)
    for name, value in PLAIN_VALUES.items():
        for prop in PROPERTIES:
            acqwriter.write_misc(acq_dir, prop, value, protocol)
            assert typed(getattr(acq, prop)) == typed(value), (name, prop)


NUMPY_VALUES = {
    "int16 2-d": np.arange(12, dtype=np.int16).reshape(3, 4),
    "float32": np.linspace(0, 1, 7, dtype=np.float32),
    "big-endian float64": np.array([1.5, -2.25], dtype=">f8"),
    "uint64": np.array([0, 2**64 - 1], dtype=np.uint64),
    "complex64": np.array([1j, 2 + 0.5j], dtype=np.complex64),
    "bool": np.array([True, False]),
    "Fortran order": np.asfortranarray(np.arange(6.0).reshape(2, 3)),
    "strided view": np.arange(20)[::3],
    "0-d": np.array(3.25),
    "empty": np.zeros((0, 4), dtype=np.int8),
    "unicode": np.array(["ab", "µ"]),
    "datetime64": np.array(["2024-01-01T00:00", "NaT"], dtype="datetime64[m]"),
    "bytes": np.array([b"ab", b"c"]),
    "timedelta64 of 25 s": np.array([1, 2], dtype="timedelta64[25s]"),
    "longdouble and complex256": [np.array([1.5], dtype=np.longdouble), np.array([1j], dtype=np.clongdouble)],
    "big-endian complex and text": [np.array([1 + 2j], dtype=">c16"), np.array(["ab"], dtype=">U2")],
    # Large data (moved into the array rather than copied), once and shared.
    "large, both orders": [np.arange(30000.0).reshape(150, 200), np.asfortranarray(np.arange(30000, dtype="<i4").reshape(100, 300))],
    "large, twice the same": [np.arange(20000, dtype=">u8")] * 2,
}
NUMPY_SCALARS = [np.float64(1.5), np.int32(-3), np.uint8(200), np.bool_(True), np.str_("ab"), np.complex64(1j),
                 np.datetime64("2020-01-01"), np.timedelta64(3, "ms"), np.dtype("f4"), np.dtype(">M8[25s]")]
# Records and objects, which could load arbitrary objects or lie about their layout: refused by
# default, naming the dtype.
NUMPY_REFUSED = {
    "structured array": (np.array([(1.5, 2), (3.0, 4)], dtype=[("x", "<f4"), ("n", "<u2")]), "'V6'"),
    "object array": (np.array([1, "a", None, {"k": (1, 2)}], dtype=object), "'O8'"),
    "record dtype": (np.dtype([("a", "<i8")]), "'V8'"),
    "void scalar": (np.zeros(1, dtype="V3")[0], "'V3'"),
}


def numpy_1x_names(data, protocol):
    """The same pickle as numpy 1.x writes it: numpy.core in place of numpy._core. From protocol
    4 on, the name is a string that carries its length, inside a frame of known length:
    pickletools.optimize writes the frames anew."""
    import pickletools
    new = data.replace(b"numpy._core.", b"numpy.core.")
    if protocol < 4:
        return new
    for sub in (b"multiarray", b"numeric"):
        old_len, name = len(b"numpy._core." + sub), b"numpy.core." + sub
        new = new.replace(b"\x8c" + bytes([old_len]) + name, b"\x8c" + bytes([len(name)]) + name)
    return pickletools.optimize(new)


def numpy_summary(x):
    if isinstance(x, list):
        return [numpy_summary(v) for v in x] + [len({id(v) for v in x})]
    if isinstance(x, np.ndarray):
        return ("ndarray", x.dtype, x.dtype.str, x.shape, x.flags.c_contiguous, x.flags.f_contiguous, x.flags.writeable,
                x.tolist())
    if isinstance(x, np.dtype):
        return (np.dtype, x.str)
    return (type(x), x)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_numpy_arrays_scalars_and_dtypes_round_trip(acq_dir, protocol):
    acq = tavroacq.Acquisition(acq_dir)
    for name, value in list(NUMPY_VALUES.items()) + [(repr(s), s) for s in NUMPY_SCALARS]:
        data = pickle.dumps(value, protocol=protocol)
        expected = numpy_summary(pickle.loads(data))  # numpy's own round trip (byte order and all)
        old = numpy_1x_names(data, protocol)
        assert b"numpy._core" not in old
        for spelling, raw in (("numpy 2", data), ("numpy 1.x", old)):
            acqwriter.write_misc(acq_dir, "readout_metadata", None, raw=gzip.compress(raw))
            with warnings.catch_warnings():
                warnings.simplefilter("error")  # numpy's warning for its old module names included
                assert numpy_summary(acq.readout_metadata) == expected, (name, spelling)
    for name, (value, dtype) in NUMPY_REFUSED.items():
        acqwriter.write_misc(acq_dir, "readout_metadata", value, protocol)
        with pytest.raises(pickle.UnpicklingError, match=f"^readout_metadata: refusing numpy.dtype\\({dtype}\\)"):
            acq.readout_metadata


def test_numpy_is_imported_only_for_a_file_that_names_it(acq_dir):
    acqwriter.write_misc(acq_dir, "readout_metadata", PLAIN_VALUES)
    acqwriter.write_misc(acq_dir, "timing_calibration", np.arange(3))
    script = (
        "import sys, tavroacq\n"
        "acq = tavroacq.Acquisition(sys.argv[1])\n"
        "acq.readout_metadata\n"
        "print('numpy' in sys.modules, end=' ')\n"
        "print(acq.timing_calibration.tolist(), 'numpy' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", script, str(acq_dir)], capture_output=True, text=True, timeout=120)
    assert out.stdout == "False [0, 1, 2] True\n", out.stderr


# --- pickles that run code ------------------------------------------------------------------------
# Each hostile pickle, when loaded, creates the file `marker`: its absence proves nothing ran.
# They are written by hand so that they name exactly the global of the row, at protocol 0 (text
# GLOBAL) and at protocol 4 (STACK_GLOBAL).


def text(s, protocol):
    if protocol == 0:
        return b"V" + s.encode("raw-unicode-escape") + b"\n"
    b = s.encode()
    return b"\x8c" + bytes([len(b)]) + b


def global_(module, name, protocol):
    if protocol == 0:
        return f"c{module}\n{name}\n".encode()
    return text(module, protocol) + text(name, protocol) + b"\x93"


def call(func, *args):
    return func + b"(" + b"".join(args) + b"tR"


def list_of(protocol, *items):
    return b"(" + b"".join(items) + b"l" if protocol == 0 else b"](" + b"".join(items) + b"e"


def framed(expr, protocol):
    return (b"\x80\x04" if protocol == 4 else b"") + expr + b"."


class Touch:
    """A class of this module whose unpickling creates the file its state names."""

    def __init__(self, path):
        self.path = path

    def __getstate__(self):
        return self.path

    def __setstate__(self, path):
        Path(path).touch()


HOSTILE = {
    "os.system": lambda m, p: call(global_("os", "system", p), text(f"touch {m}", p)),
    "subprocess.Popen": lambda m, p: call(global_("subprocess", "Popen", p), list_of(p, text("touch", p), text(m, p))),
    "builtins.eval": lambda m, p: call(global_("builtins", "eval", p), text(f"open({m!r}, 'w').close()", p)),
    "builtins.getattr": lambda m, p: call(
        call(global_("builtins", "getattr", p), call(global_("builtins", "__import__", p), text("os", p)), text("system", p)),
        text(f"touch {m}", p)),
}


def hostile_pickles(marker):
    """(global the pickle names first, pickle bytes) for every row and protocol."""
    for name, make in HOSTILE.items():
        for protocol in (0, 4):
            yield name, framed(make(str(marker), protocol), protocol)
    for protocol in PROTOCOLS:
        yield f"{__name__}.Touch", pickle.dumps(Touch(str(marker)), protocol=protocol)


def wait_for(marker, value):
    if isinstance(value, subprocess.Popen):
        value.wait(timeout=60)
    return marker.exists()


def test_pickles_naming_anything_else_are_refused_unless_trusted(acq_dir, tmp_path):
    marker = tmp_path / "marker"
    plain = tavroacq.Acquisition(acq_dir)
    trusted = tavroacq.Acquisition(acq_dir, trust_pickles=True)
    for name, raw in hostile_pickles(marker):
        for prop in PROPERTIES:
            acqwriter.write_misc(acq_dir, prop, None, raw=gzip.compress(raw))
            with pytest.raises(pickle.UnpicklingError) as info:
                getattr(plain, prop)
            message = str(info.value)
            assert f"'{name}'" in message and "trust_pickles=True" in message, (name, prop, message)
            assert acqwriter.MISC_FILES[prop] in message, message
            assert not marker.exists(), (name, prop)
        # Trusted, the very same file runs: the marker shows the refusal was what kept it out.
        assert wait_for(marker, trusted.readout_metadata), name
        marker.unlink()


REFUSED = object()


def test_allowed_callables_take_only_what_the_pickler_writes(acq_dir):
    """_codecs.encode, copyreg._reconstructor and the constructors of the plain types are allowed
    for what Python's pickler writes with them (bytes at protocols 0 to 2; the plain types; data
    the file holds) and nothing more."""
    def g(module, name):
        return global_(module, name, 0)

    pairs = b"((Va\nI1\ntl"  # [("a", 1)]
    rows = [  # (pickled expression, value when not trusted, value when trusted)
        (call(g("_codecs", "encode"), text("\xe9", 0), text("latin1", 0)), b"\xe9", b"\xe9"),
        (call(g("_codecs", "encode"), text("abc", 0), text("rot13", 0)), REFUSED, "nop"),
        (call(g("copy_reg", "_reconstructor"), g("__builtin__", "set"), g("__builtin__", "set"), b"(I1\nI2\nl"),
         {1, 2}, {1, 2}),
        (call(g("copy_reg", "_reconstructor"), g("collections", "OrderedDict"), g("collections", "OrderedDict"), pairs),
         REFUSED, collections.OrderedDict(a=1)),
        # The sized types are built from data the file holds, never from a size or a range: a few
        # bytes of pickle must not ask for any amount of memory.
        (call(g("__builtin__", "bytearray"), text("ab", 0), text("latin-1", 0)), bytearray(b"ab"), bytearray(b"ab")),
        (call(g("__builtin__", "set"), b"(I1\nI2\nl"), {1, 2}, {1, 2}),
        (call(g("__builtin__", "bytearray"), b"I5\n"), REFUSED, bytearray(5)),
        (call(g("__builtin__", "bytes"), b"I4\n"), REFUSED, bytes(4)),
        (call(g("__builtin__", "set"), call(g("__builtin__", "xrange"), b"I3\n")), REFUSED, {0, 1, 2}),
        (call(g("__builtin__", "frozenset"), call(g("builtins", "range"), b"I3\n")), REFUSED, frozenset({0, 1, 2})),
        (call(g("copy_reg", "_reconstructor"), g("__builtin__", "bytearray"), g("__builtin__", "bytearray"), b"I6\n"),
         REFUSED, bytearray(6)),
    ]
    plain = tavroacq.Acquisition(acq_dir)
    trusted = tavroacq.Acquisition(acq_dir, trust_pickles=True)
    for expr, expected, expected_trusted in rows:
        acqwriter.write_misc(acq_dir, "readout_metadata", None, raw=gzip.compress(framed(expr, 0)))
        if expected is REFUSED:
            with pytest.raises(pickle.UnpicklingError, match="^readout_metadata: refusing .*trust_pickles=True"):
                plain.readout_metadata
        else:
            assert typed(plain.readout_metadata) == typed(expected), expr
        assert typed(trusted.readout_metadata) == typed(expected_trusted), expr


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_trust_travels_with_pickling_and_listing(acq_dir, tmp_path, protocol):
    marker = tmp_path / "marker"
    acqwriter.write_misc(acq_dir, "readout_metadata", Touch(str(marker)), protocol)
    plain = tavroacq.Acquisition(acq_dir)
    trusted = tavroacq.Acquisition(acq_dir, trust_pickles=True)
    assert plain.__reduce__() == (tavroacq.Acquisition, (str(acq_dir),))
    for listed in tavroacq.list_acquisitions(acq_dir.parent), [pickle.loads(pickle.dumps(plain, protocol))]:
        with pytest.raises(pickle.UnpicklingError):
            listed[0].readout_metadata
    assert not marker.exists()
    for listed in (tavroacq.list_acquisitions(acq_dir.parent, trust_pickles=True),
                   [pickle.loads(pickle.dumps(trusted, protocol))]):
        copy = listed[0]
        assert type(copy) is tavroacq.Acquisition and copy.path == str(acq_dir)
        assert isinstance(copy.readout_metadata, Touch) and marker.exists()
        marker.unlink()


def test_trust_pickles_is_a_keyword_only_bool(acq_dir):
    for call_ in (lambda: tavroacq.Acquisition(acq_dir, True),
                  lambda: tavroacq.list_acquisitions(acq_dir.parent, True)):
        with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
            call_()
    for value in (1, None, "yes"):
        with pytest.raises(TypeError, match=f"^argument 'trust_pickles': expected bool, got {type(value).__name__}$"):
            tavroacq.Acquisition(acq_dir, trust_pickles=value)
        with pytest.raises(TypeError, match="^argument 'trust_pickles': "):
            tavroacq.list_acquisitions(acq_dir.parent, trust_pickles=value)
    assert tavroacq.Acquisition(root=acq_dir, trust_pickles=False).path == str(acq_dir)
    assert len(tavroacq.list_acquisitions(root_dir=acq_dir.parent, trust_pickles=False)) == 1


# --- random values --------------------------------------------------------------------------------
# Random values of every accepted kind, pickled at random protocols, must load as pickle.loads
# loads them: the same types, the same values (bit for bit), and the same sharing of objects.


def random_value(rng, depth=0, pool=None):
    pool = pool if pool is not None else []
    if pool and rng.random() < 0.1:
        return rng.choice(pool)  # the same object again: the pickle shares it through its memo
    leaf = depth > 3 or rng.random() < 0.55
    if leaf:
        value = rng.choice(LEAVES)(rng)
    else:
        n = rng.randrange(6)
        kind = rng.randrange(7)
        items = [random_value(rng, depth + 1, pool) for _ in range(n)]
        keys = [random_key(rng) for _ in range(n)]
        value = [list, tuple, lambda v: dict(zip(keys, v)), lambda v: collections.OrderedDict(zip(keys, v)),
                 lambda v: set(keys), lambda v: frozenset(keys), lambda v: slice(*(v[:3] or [None]))][kind](items)
    if isinstance(value, (list, dict, set, bytearray, np.ndarray, collections.OrderedDict)):
        pool.append(value)
    return value


def random_key(rng):
    return rng.choice([lambda r: r.randrange(-1000, 1000), lambda r: f"k{r.randrange(50)}", lambda r: r.random(),
                       lambda r: (r.randrange(5), "t"), lambda r: 2**70 + r.randrange(9), lambda r: None,
                       lambda r: datetime.date(2000, 1, 1 + r.randrange(28)), lambda r: frozenset({r.randrange(3)}),
                       lambda r: np.int16(r.randrange(100)), lambda r: bytes([r.randrange(256)])])(rng)


def random_array(rng):
    dtype = np.dtype(rng.choice(["<i1", "<u2", ">i4", "<i8", "<f2", ">f4", "<f8", "<c8", ">c16", "|b1", "<U3", ">U2",
                                 "|S4", "<M8[s]", ">m8[3ms]", "<M8[D]"]))
    shape = tuple(rng.randrange(4) for _ in range(rng.randrange(4)))
    raw = bytes(rng.randrange(256) for _ in range(dtype.itemsize * int(np.prod(shape, dtype=np.int64))))
    a = np.frombuffer(raw, dtype=dtype).reshape(shape).copy()
    if dtype.kind == "b":
        a = a.astype(bool)
    if dtype.kind == "U":
        a = np.array([chr(0x41 + rng.randrange(1000)) * rng.randrange(3) for _ in range(a.size)], dtype=dtype).reshape(shape)
    return np.asfortranarray(a) if rng.random() < 0.3 else a


LEAVES = [
    lambda r: None, lambda r: r.random() < 0.5, lambda r: r.randrange(-2**31, 2**31),
    lambda r: r.choice([2**63 - 1, -2**63, 2**64, -(2**100) - 7, 10**40 + 1, r.randrange(-10**30, 10**30)]),
    lambda r: r.choice([r.uniform(-1e300, 1e300), float("nan"), float("inf"), -0.0, 5e-324, r.random()]),
    lambda r: complex(r.random(), -r.random()),
    lambda r: "".join(chr(r.choice([0x41 + r.randrange(26), 0xe9, 0x3b1, 0x1f600, 0xd800])) for _ in range(r.randrange(70))),
    lambda r: bytes(r.randrange(256) for _ in range(r.randrange(70))),
    lambda r: bytearray(r.randrange(256) for _ in range(r.randrange(5))),
    lambda r: range(r.randrange(-5, 5), r.randrange(50), r.choice([1, 3, -2])),
    lambda r: datetime.datetime(1 + r.randrange(9999), 1 + r.randrange(12), 1 + r.randrange(28), r.randrange(24),
                                r.randrange(60), r.randrange(60), r.randrange(10**6), fold=r.randrange(2),
                                tzinfo=r.choice([None, datetime.timezone.utc, UTC_PLUS_2])),
    lambda r: datetime.time(r.randrange(24), r.randrange(60), fold=r.randrange(2)),
    lambda r: datetime.timedelta(days=r.randrange(-10**6, 10**6), microseconds=r.randrange(-10**9, 10**9)),
    random_array,
    lambda r: np.float32(r.random()), lambda r: np.int64(r.randrange(-10**12, 10**12)), lambda r: np.str_("µs"),
    lambda r: np.datetime64(r.randrange(10**9), "s"), lambda r: np.dtype(r.choice([">f8", "<U4", "|S2", "<m8[us]"])),
    lambda r: r.choice([set, frozenset, complex, range, slice, bytearray, collections.OrderedDict, datetime.date,
                        datetime.timezone, np.ndarray, np.dtype]),
]


def canonical(x):
    """Type and value of x and every part of it, bit for bit (NaN compares, numpy arrays by their
    dtype, order and bytes)."""
    t = type(x).__name__
    if isinstance(x, float):
        return t, repr(x), struct_bits(x)
    if isinstance(x, complex):
        return t, canonical(x.real), canonical(x.imag)
    if isinstance(x, np.ndarray):
        return t, x.dtype.str, x.shape, x.flags.c_contiguous, x.flags.f_contiguous, x.flags.writeable, x.tobytes("A")
    if isinstance(x, np.generic):
        return t, x.dtype.str, x.tobytes()
    if isinstance(x, (dict, collections.OrderedDict)):
        return t, [(canonical(k), canonical(v)) for k, v in x.items()]
    if isinstance(x, (list, tuple)):
        return t, [canonical(v) for v in x]
    if isinstance(x, (set, frozenset)):
        return t, sorted(repr(canonical(v)) for v in x)
    if isinstance(x, slice):
        return t, canonical(x.start), canonical(x.stop), canonical(x.step)
    if isinstance(x, (datetime.datetime, datetime.time)):
        return t, repr(x), x.fold
    return t, repr(x)


def struct_bits(x):
    import struct
    return struct.pack("<d", x)


def sharing(x, seen=None, out=None):
    """The pattern of shared mutable objects in x: for each one met, the index of its first meeting."""
    seen, out = ({}, []) if seen is None else (seen, out)
    if isinstance(x, (list, dict, set, bytearray, np.ndarray)):
        out.append(seen.setdefault(id(x), len(seen)))
        if id(x) in seen and out.count(seen[id(x)]) > 1:
            return out
    if isinstance(x, dict):
        for v in x.values():
            sharing(v, seen, out)
    elif isinstance(x, (list, tuple)):
        for v in x:
            sharing(v, seen, out)
    return out


def test_random_values_load_as_pickle_loads_them(acq_dir):
    import random

    rng = random.Random(20261213)
    acq = tavroacq.Acquisition(acq_dir)
    compared = 0
    for k in range(250):
        value = random_value(rng)
        protocol = rng.randrange(pickle.HIGHEST_PROTOCOL + 1)
        try:
            data = pickle.dumps(value, protocol=protocol)
        except AssertionError:  # PyPy's pickler fails on some empty numpy arrays at protocol 5
            continue
        acqwriter.write_misc(acq_dir, "readout_metadata", None, raw=gzip.compress(data))
        got, expected = acq.readout_metadata, pickle.loads(data)
        assert canonical(got) == canonical(expected), (k, protocol, value)
        assert sharing(got) == sharing(expected), (k, protocol, value)
        compared += 1
    assert compared > 200
