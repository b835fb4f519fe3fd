"""Auxiliary files written by an attacker, read with the default (untrusted) decoding: each is
refused with pickle.UnpicklingError saying why (or loads to the value it honestly holds), in a
child process whose address space is capped, without the child dying, within the memory the
decoder promises, and leaving the process as it was (classes unchanged, later honest files load
to the same values)."""

import collections
import datetime
import gzip
import json
import os
import pickle
import subprocess
import sys
from pathlib import Path

import pytest

import acqwriter

TESTS_DIR = str(Path(__file__).resolve().parent.parent)
PARAMS = {"model": "telkv3", "channels": 4, "windows": 64, "samples": 2}
MIB = 1 << 20
# The most any hostile file below may add to the process's peak resident memory.
PEAK_MIB = 512


def text(s):
    b = s.encode()
    return b"\x8c" + bytes([len(b)]) + b


def glob(module, name):
    return f"c{module}\n{name}\n".encode()


def dtype(typestr, order="<", elsize=-1, fields=b"NNN", flags=0):
    """numpy.dtype(typestr) with the state numpy writes, or one that lies."""
    return (glob("numpy", "dtype") + text(typestr) + b"\x89\x88\x87R(K\x03" + text(order) + fields +
            b"J" + elsize.to_bytes(4, "little", signed=True) + b"J\xff\xff\xff\xffJ" + flags.to_bytes(4, "little") +
            b"tb")


RECONSTRUCT = glob("numpy.core.multiarray", "_reconstruct") + glob("numpy", "ndarray") + b"K\x00\x85C\x01b\x87R"


def array_state(shape, dtype_bytes, data):
    dims = b"".join(b"J" + d.to_bytes(4, "little", signed=True) for d in shape)
    return RECONSTRUCT + b"(K\x01(" + dims + b"t" + dtype_bytes + b"\x89" + b"B" + len(data).to_bytes(4, "little") + data + b"tb"


def framed(body, protocol=4):
    return bytes([0x80, protocol]) + body + b"."


def colliding_keys(n):
    """A dict of n integers that all hash alike (multiples of 2**61 - 1), written by hand: building
    it in Python would itself take quadratic time."""
    out = [b"}("]
    for k in range(1, n + 1):
        key = (k * (2**61 - 1)).to_bytes(10, "little", signed=True)
        out.append(b"\x8a\x0a" + key + b"K\x00")
    out.append(b"u")
    return framed(b"".join(out))


def nested_slices(depth):
    """slice(slice(slice(...))) `depth` deep, from a few kilobytes once compressed."""
    return framed(glob("builtins", "slice") + b"\x94" + b"h\x00" * (depth - 1) + b"N" + b"\x85R" * depth)


def attribute_build(module, name):
    """BUILD on a class, with a state that would set a class attribute: on PyPy, pickle's own
    unpickler sets it process-wide."""
    return framed(glob(module, name) + b"N}" + text("now") + b"K\x00s\x86b")


# name -> (pickle bytes or a gzip blob, what the message must contain; None: it loads)
HOSTILE = {
    # numpy trusts what a pickle says of its dtypes and arrays: each of these corrupted memory.
    "object dtype marked as plain bytes": (framed(array_state([1], dtype("O8", "|", flags=0), b"A" * 8)), "numpy.dtype('O8')"),
    "field outside the item": (framed(dtype("V8", "|", 8, fields=b"N(" + text("x") + b"t}" + text("x") + glob(
        "numpy", "dtype") + text("i8") + b"\x89\x88\x87RK@\x86s")), "numpy.dtype('V8')"),
    "ndarray with a negative offset": (framed(glob("numpy", "ndarray") + b"(K\x01\x85" + dtype("i8") + b"C\x08" + b"A" * 8 +
                                              b"J\xc0\xff\xff\xfftR"), "numpy.ndarray() called directly"),
    "text dtype larger than it says": (framed(array_state([1], dtype("U2", elsize=4096), b"A" * 8)), "item size"),
    "array data shorter than its shape": (framed(array_state([1000], dtype("f8"), b"A" * 8)), "shape times its item size"),
    "array of a void dtype": (framed(array_state([1], dtype("V4096", "|"), b"A" * 8)), "numpy.dtype('V4096')"),
    # Nesting that crashes CPython while the result is freed.
    "slices nested a million deep": (gzip.compress(nested_slices(10**6)), "needs more than"),
    "slices nested ten thousand deep": (gzip.compress(nested_slices(10**4)), "nested more than 100 deep"),
    "a list that holds itself": (framed(b"]\x94h\x00a"), "a value that holds itself"),
    # Many objects from few bytes, and lengths that lie.
    "EMPTY_SET repeated": (acqwriter.gzip_repeat(b"\x80\x04", b"\x8f" * MIB, 20), "needs more than"),
    "EMPTY_LIST repeated": (acqwriter.gzip_repeat(b"\x80\x04", b"]" * MIB, 20), "needs more than"),
    "BYTEARRAY8 claiming 2 GiB": (framed(b"\x96" + (2**31).to_bytes(8, "little") + b"abc", 5), "truncated"),
    "LONG of 4 million digits": (gzip.compress(b"L" + b"9" * 4_000_000 + b"L\n."), "more than 4300 digits"),
    "LONG of 4301 digits": (gzip.compress(b"L" + b"9" * 4301 + b"L\n."), "more than 4300 digits"),
    "keys of one hash": (gzip.compress(colliding_keys(20_000)), "keys of the same hash"),
    # Files that would change the process: BUILD on a class the program shares.
    "BUILD on datetime.datetime": (attribute_build("datetime", "datetime"), "BUILD on a class"),
    "BUILD on collections.OrderedDict": (attribute_build("collections", "OrderedDict"), "BUILD on a class"),
    "BUILD on set": (attribute_build("builtins", "set"), "BUILD on a class"),
    "BUILD on frozenset through the memo": (framed(glob("builtins", "frozenset") + b"\x94" + b"h\x00N}" + text("x") +
                                                   b"K\x00s\x86b0h\x00"), "BUILD on a class"),
    # Shared rows: a table of a trillion cells in a few bytes is a few objects, and loads as such.
    "shared rows": (gzip.compress(pickle.dumps([[[1.0] * 1000] * 1000] * 1000)), None),
}

HONEST = {
    "set": {1, 2, "three"},
    "ordered": collections.OrderedDict([("b", 1), ("a", [2])]),
    "when": datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc),
    "frozen": frozenset({(1, 2)}),
}

CHILD = r"""
import collections, datetime, json, os, pickle, resource, sys
sys.path.insert(0, sys.argv[1])
import tavroacq

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])

def classes():
    return {c.__name__: sorted(vars(c)) for c in (datetime.datetime, datetime.date, collections.OrderedDict, set, frozenset)}

root, headroom = sys.argv[2], int(sys.argv[3])
honest = tavroacq.Acquisition(os.path.join(root, "honest"))
before_value = repr(honest.readout_metadata)
before_classes = classes()
_, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (status("VmSize:") * 1024 + headroom * 2**20, hard))
results = {}
for name in sorted(os.listdir(os.path.join(root, "cases"))):
    acq = tavroacq.Acquisition(os.path.join(root, "cases", name))
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = status("VmRSS:")
    try:
        value = acq.readout_metadata
        outcome = ["ok", type(value).__name__ + " of " + str(len(value))]
        del value
    except BaseException as e:
        outcome = [type(e).__name__, str(e)[:400]]
    results[name] = outcome + [(status("VmHWM:") - base) // 1024]
results["after"] = [repr(honest.readout_metadata) == before_value, classes() == before_classes,
                    type(datetime.datetime.now()).__name__, repr(collections.OrderedDict(a=1))]
print(json.dumps(results))
"""


def test_hostile_files_are_refused_in_bounded_memory_and_change_nothing(tmp_path):
    acqwriter.write_acquisition(tmp_path / "honest", PARAMS, misc={"readout_metadata": HONEST})
    for name, (raw, _) in HOSTILE.items():
        case = acqwriter.write_acquisition(tmp_path / "cases" / name, PARAMS)
        blob = raw if raw[:2] == b"\x1f\x8b" else gzip.compress(raw)
        acqwriter.write_misc(case, "readout_metadata", None, raw=blob)
        assert len(blob) < MIB, name
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", CHILD, TESTS_DIR, str(tmp_path), str(2 * PEAK_MIB)],
                         capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode == 0, f"child died: {out.returncode}\n{out.stderr[-3000:]}"
    results = json.loads(out.stdout.strip().splitlines()[-1])
    assert results.pop("after") == [True, True, "datetime", "OrderedDict([('a', 1)])"]
    for name, (_, expected) in HOSTILE.items():
        outcome, message, grew = results[name]
        if expected is None:
            assert outcome == "ok", (name, outcome, message)
        else:
            assert outcome == "UnpicklingError", (name, outcome, message)
            assert message.startswith("readout_metadata: ") and expected in message, (name, message)
        assert grew < PEAK_MIB, (name, grew)


@pytest.mark.parametrize("trust", [False, True])
def test_honest_values_still_load_after_refusals(tmp_path, trust):
    """In this very process: a refused BUILD on a class leaves set, OrderedDict and datetime as they
    were, so another acquisition's honest file loads to the same value."""
    import tavroacq

    acqwriter.write_acquisition(tmp_path / "honest", PARAMS, misc={"readout_metadata": HONEST})
    hostile = acqwriter.write_acquisition(tmp_path / "hostile", PARAMS)
    honest = tavroacq.Acquisition(tmp_path / "honest", trust_pickles=trust)
    first = honest.readout_metadata
    for name in ("BUILD on set", "BUILD on datetime.datetime", "BUILD on collections.OrderedDict"):
        acqwriter.write_misc(hostile, "readout_metadata", None, raw=gzip.compress(HOSTILE[name][0]))
        with pytest.raises(pickle.UnpicklingError, match="BUILD on a class"):
            tavroacq.Acquisition(hostile).readout_metadata
    again = honest.readout_metadata
    assert again == first == HONEST and type(again["set"]) is set and type(again["ordered"]) is collections.OrderedDict
    assert not hasattr(datetime.datetime, "now") or callable(datetime.datetime.now)
