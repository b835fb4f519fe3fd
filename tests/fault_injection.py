"""Failure injection, in the spirit of SQLite's malloc tests: every public call of tavroacq on small
inputs (the leak check's cases, and arrays/iterate with every library), run again and again with
the N-th call the binding makes to the host (an object made, a call into Python) failing with
MemoryError, for N = 1, 2, 3, ... until a run makes fewer than N calls.

    scripts/build-variant .venv/cpython/bin/python fault-injection-cpython -DTAVROACQ_FAULT_INJECTION=ON \
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0
    PYTHONPATH=build/fault-injection-cpython .venv/cpython/bin/python tests/fault_injection.py [NAME_PART ...]

(tests/python/test_fault_injection.py does both.)

It needs the failure-injection build of the module (src/python_api/fault_injection.h) first on the
path. Each run where the failure was injected must raise MemoryError: not SystemError, not another
exception, not a result; no call of the host may be made while an exception is pending; and once
the sweep has reached past the last call, the call must give what it gave before the sweep (the
failures left nothing broken behind them). The sweep then runs again: open descriptors must not
change and, on CPython, neither may the reference counts of the call's arguments, and the
interpreter's allocated blocks must stop growing (beyond a little noise), so that no failure path
leaks. A crash ends the process: tests/python/test_fault_injection.py runs this script in a child
process.

Prints one line per case; exits 1 naming each case that broke a rule, 0 otherwise.
"""

import ctypes
import gc
import platform
import sys
import tempfile
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import leakcheck  # noqa: E402
import tavroacq  # noqa: E402

CPYTHON = platform.python_implementation() == "CPython"
LIB = ctypes.CDLL(tavroacq.__file__)  # its functions touch no Python object
if not hasattr(LIB, "tavroacq_fault_arm"):
    sys.exit(f"{tavroacq.__file__} is not the failure-injection build (see the docstring of this script)")
LIB.tavroacq_fault_arm.argtypes = [ctypes.c_longlong]
LIB.tavroacq_fault_calls.restype = ctypes.c_longlong
LIB.tavroacq_fault_pending_call.restype = ctypes.c_char_p

# A run may make a few more host calls than the one before (a cache it filled was dropped by a
# failure): the sweep goes on this far past the last count.
SLACK = 8
# Every one of the first EVERY calls fails in turn; past them, about EVERY more spread over the
# rest.
EVERY = 256
# A case that makes more calls than this is left out: a whole ECC block of errors makes hundreds
# of thousands (its paths are those of the ECC cases with a few errors added below).
MOST_CALLS = 20_000
# At most this many sweeps to tell a leak from caches that are still filling.
SWEEPS_FOR_LEAKS = 10


def comparable(value):
    """What a result is made of, for comparing the results of two runs."""
    if isinstance(value, (list, tuple)):
        return [comparable(v) for v in value]
    if isinstance(value, dict):
        return {k: comparable(v) for k, v in value.items()}
    module = type(value).__module__ or ""
    if module.startswith("numpy"):
        # repr: NaN (a feature that does not exist) equals itself there
        return ["numpy", str(value.dtype), value.shape, repr(value.tolist())] if hasattr(value, "shape") \
            else repr(value.item())
    if module.startswith("awkward"):
        return ["awkward", str(value.type), repr(value.to_list())]
    if module.startswith("pandas"):
        return ["pandas", repr(value.to_dict("list"))]
    if isinstance(value, tavroacq.Acquisition):
        return ["Acquisition", value.path]
    if value is None or isinstance(value, (bool, int, float, str, bytes, bytearray)):
        return value
    return type(value).__name__


def run(fn):
    try:
        return "ok", comparable(fn())
    except BaseException as e:
        if isinstance(e, KeyboardInterrupt):
            raise
        return type(e).__name__, str(e)


def sweep(fn):
    """Runs fn with the n-th host call failing for n = 1, 2, ...; returns the normal outcome, the
    most host calls a run made, and what broke a rule."""
    problems, runs = [], []
    n, most, stride = 0, 0, 1
    while True:
        n += stride
        if n == EVERY:
            LIB.tavroacq_fault_arm(0)
            run(fn)
            stride = max(1, LIB.tavroacq_fault_calls() // EVERY)
        LIB.tavroacq_fault_arm(n)
        outcome = run(fn)
        fired, calls = LIB.tavroacq_fault_fired(), LIB.tavroacq_fault_calls()
        pending = LIB.tavroacq_fault_pending_call().decode()
        LIB.tavroacq_fault_arm(0)
        most = max(most, calls)
        if pending:
            problems.append(f"call {n} failing: {pending} was called with an exception pending")
        if fired:
            runs.append((n, outcome))
        elif n > most + SLACK:
            normal = outcome
            break
    for n, outcome in runs:
        if outcome[0] != "MemoryError":
            problems.append(f"call {n} failing: {outcome[0]}: {str(outcome[1])[:300]}")
    return normal, most, problems


def check(name, fn, watched):
    LIB.tavroacq_fault_arm(0)
    before_sweep = run(fn)
    if LIB.tavroacq_fault_calls() > MOST_CALLS:
        print(f"{name:<42} {LIB.tavroacq_fault_calls():5d} host calls: left out", flush=True)
        return []
    normal, most, problems = sweep(fn)
    if normal != before_sweep:
        problems.append(f"after the sweep: {str(normal)[:200]}, before it: {str(before_sweep)[:200]}")
    sweep(fn)  # what the first sweep cached
    before = leakcheck.snapshot(watched)
    # A leak on a failure path grows with every sweep; the interpreter's caches and free lists (and
    # numpy's) fill over a few sweeps and stop.
    for _ in range(SWEEPS_FOR_LEAKS):
        blocks = sys.getallocatedblocks() if CPYTHON else 0
        sweep(fn)
        leakcheck.collect()
        growth = sys.getallocatedblocks() - blocks if CPYTHON else 0
        if growth <= 32 + most // 4:
            break
    else:
        problems.append(f"allocated blocks grew by {growth} over each of {SWEEPS_FOR_LEAKS} sweeps of {most} runs")
    after = leakcheck.snapshot(watched)
    if after["fds"] != before["fds"]:
        problems.append(f"open descriptors {before['fds']} -> {after['fds']}")
    if CPYTHON and after["refs"] != before["refs"]:
        problems.append(f"argument reference counts {before['refs']} -> {after['refs']}")
    print(f"{name:<42} {most:5d} host calls  normally {normal[0]}", flush=True)
    return [f"{name}: {p}" for p in problems]


def more_cases(root):
    """arrays and iterate with every library (pandas where it installs), and ECC blocks with few
    errors."""
    acq = tavroacq.Acquisition(leakcheck.build(root / "more")[0])
    cases = []
    for library in ["np", "ak"] + (["pd"] if CPYTHON else []):
        cases.append((f"arrays(library={library})", lambda lib=library: acq.arrays(0, 3, library=lib), [acq]))
        cases.append((f"iterate(2, library={library})",
                      lambda lib=library: list(acq.iterate(2, entry_stop=3, library=lib)), [acq]))
    clean = bytes(tavroacq.ecc_correct(bytes(leakcheck.BLOCK + 2)))
    flipped = bytearray(clean)
    flipped[100] ^= 0x04
    flipped[2000] ^= 0x11
    flipped = bytes(flipped)
    cases += [
        ("ecc_check(clean block)", lambda: tavroacq.ecc_check(clean), [clean]),
        ("ecc_check(two errors)", lambda: tavroacq.ecc_check(flipped), [flipped]),
        ("ecc_check(two errors, bytearray)", lambda: tavroacq.ecc_check(bytearray(flipped)), [flipped]),
        ("ecc_check(two errors, memoryview)", lambda: tavroacq.ecc_check(memoryview(flipped)), [flipped]),
        ("ecc_correct(two errors)", lambda: tavroacq.ecc_correct(flipped), [flipped]),
    ]
    return cases


def main():
    only = sys.argv[1:]
    print(f"fault injection: {platform.python_implementation()} {platform.python_version()}, {tavroacq.__file__}",
          flush=True)
    failures = []
    with tempfile.TemporaryDirectory(prefix="faultinjection") as tmp, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cases = leakcheck.cases(Path(tmp)) + more_cases(Path(tmp))
        for name, fn, watched in cases:
            if only and not any(part in name for part in only):
                continue
            failures += check(name, fn, watched)
            gc.collect()
    if failures:
        print("FAILED: " + "\nFAILED: ".join(failures), file=sys.stderr)
        sys.exit(1)
    print("fault injection: every failure raised MemoryError")


if __name__ == "__main__":
    main()
