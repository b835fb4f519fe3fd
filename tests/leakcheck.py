"""Calls every function and method of tavroacq many times, on success and on failure paths, and
checks that memory and open file descriptors stay flat.

    python tests/leakcheck.py [CALLS_PER_FUNCTION [NAME_PART ...]]     (default 100000, all)

With NAME_PART arguments only the functions whose names contain one of them are checked.

Per function: a warm-up, then two equal halves of calls. What a leak makes grow with the number
of calls must not grow over the second half: open descriptors (/proc/self/fd, exactly), the C/C++
heap (glibc mallinfo2), the resident size, and on CPython the interpreter's allocated blocks,
tracemalloc's traced bytes and the reference counts of every argument passed (exactly). A memory
figure counts as grown when it grew past its limit over the second half and still grew by half
that limit over the last quarter (for the allocated blocks: over each of the two quarters): a
leak grows steadily, while PyPy's JIT takes raw memory for tens of thousands of calls and then
stops. A memory figure that grew is measured again over four times the calls before it counts:
a leak grows with the calls, a cache that was still filling does not.

Prints one line of figures per function (growth over the second half); exits 1 naming each
function whose figures grew, 0 otherwise.
"""

import ctypes
import gc
import gzip
import os
import pickle
import platform
import sys
import tempfile
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import acqwriter  # noqa: E402
import packets  # noqa: E402
import tavroacq  # noqa: E402

CPYTHON = platform.python_implementation() == "CPython"
if CPYTHON:
    import tracemalloc

BLOCK = 131140


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


LIBC = ctypes.CDLL(None)
LIBC.mallinfo2.restype = MallInfo2


def heap_bytes():
    info = LIBC.mallinfo2()
    return info.uordblks + info.hblkhd  # bytes in use: small chunks plus mmapped ones


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def collect():
    for _ in range(3):
        gc.collect()


def snapshot(watched):
    collect()
    s = {"fds": acqwriter.open_fd_count(), "heap": heap_bytes(), "rss": rss_bytes()}
    if CPYTHON:
        s["blocks"] = sys.getallocatedblocks()
        s["traced"] = tracemalloc.get_traced_memory()[0]
        s["refs"] = [sys.getrefcount(o) for o in watched]
    return s


# --- fixtures ------------------------------------------------------------------------------------

PARAMS = {"model": "telkv3", "channels": 4, "windows": 64, "samples": 2}


def packet(k):
    return packets.telkv3_packet([(c, (k + c) % 64, [k % 4096, (k * 7) % 4096]) for c in range(4)], samples=2)


def build(root):
    root = Path(root)
    table = {"data": [[[float(s) for s in range(2)] for _ in range(64)] for _ in range(4)]}
    good = acqwriter.write_acquisition(
        root / "acqs" / "good", PARAMS, chunks=[[packet(0), packet(1)], [packet(2)]],
        misc={"pedestals_calibration": table, "readout_metadata": {"a": [1, 2.5, "x"]}})
    # Failure paths: an unparsable event, corrupt auxiliary files, broken and bombed metadata.
    acqwriter.write_chunk(good, 2, [b"\x01\x02\x03"])
    acqwriter.write_misc(good, "timing_calibration", None, raw=b"not gzip")
    acqwriter.write_misc(good, "adc2mv_calibration", None, raw=gzip.compress(b"\x80\x02cos\nsystem\n."))
    acqwriter.write_metadata(root / "acqs" / "bad_yaml", text="params: [unclosed\n")
    acqwriter.write_metadata(root / "acqs" / "no_params", text="registers: {}\n")
    acqwriter.write_metadata(root / "acqs" / "bad_utf8", text=b"params: \xff\n")
    acqwriter.write_metadata(root / "acqs" / "alias_bomb", text=acqwriter.alias_bomb_metadata(PARAMS, levels=6))
    bombed = acqwriter.write_acquisition(root / "bombed" / "run", PARAMS, chunks=[[packet(0)]])
    acqwriter.write_misc(bombed, "pedestals_calibration", None,
                         raw=acqwriter.gzip_repeat(b"\x80\x02](", b"K\x01" * 512, 64))
    unsupported = acqwriter.write_acquisition(root / "unsupported" / "run", {**PARAMS, "model": "nope"},
                                              chunks=[[packet(0)]])
    (good / "sub").mkdir()
    (root / "out").mkdir()
    (root / "file").write_text("x")
    # An event of 64 windows: its data and time lists are long enough for PyPy's array route.
    # One event of long lists, then 200 of them: batches of about 200 KiB, which PyPy must
    # collect as they go (their memory lives outside its heap).
    long_event = packets.telkv3_packet([(w % 4, w, [w, 2 * w]) for w in range(64)], samples=2)
    large = acqwriter.write_acquisition(root / "large" / "run", PARAMS, chunks=[[long_event], [long_event] * 200])
    # Auxiliary files of every kind of value beyond plain data, and one the decoder refuses late.
    import collections
    import datetime
    import numpy as np
    values = {"large": np.arange(20000.0), "order": np.arange(6, dtype=">i4").reshape(2, 3), "one": np.float32(1),
              "dtype": np.dtype("<M8[s]"), "when": datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc),
              "ordered": collections.OrderedDict(a=bytearray(b"x")), "keys": {k: k for k in range(200)},
              "misc": [1 + 2j, slice(1, 2), range(5), 2**100, frozenset({"x"}), set]}
    acqwriter.write_misc(large, "readout_metadata", values, protocol=2)
    acqwriter.write_misc(large, "adc2mv_calibration", values, protocol=5)
    acqwriter.write_misc(large, "timing_calibration", [values, np.array([None], dtype=object)])
    return good, bombed, unsupported, large


# Cases marked with a final "*" in their name cost milliseconds a call (PyYAML, files written):
# they run a tenth of the count.
def cases(root):
    good, bombed, unsupported, large = build(root)
    acq = tavroacq.Acquisition(good)
    dotdot = tavroacq.Acquisition(str(good / "sub") + "/..")  # named after its real path
    bombed_acq = tavroacq.Acquisition(bombed)
    trusted = tavroacq.Acquisition(good, trust_pickles=True)
    unsupported_acq = tavroacq.Acquisition(unsupported)
    large_acq = tavroacq.Acquisition(large)
    out = str(root / "out")
    acqs = str(root / "acqs")
    full = bytearray(BLOCK * 6 + 2)
    full[3] = 1
    full[BLOCK + 3: BLOCK + 5] = b"\x03\x00"
    full = bytes(full)
    small = bytes(BLOCK + 2)
    view = memoryview(small)
    word_list = [0x12, 0x34]
    import numpy as np
    kernel_arrays = [np.arange(48, dtype=np.float32).reshape(2, 3, 8), np.zeros((2, 3, 8), np.uint16),
                     np.full((2, 3), 8), np.full((2, 3), 5)]
    indices = [0, 1, 2, 3, 99]
    good_str = str(good)
    missing = str(root / "missing")
    bad_metadata = [str(root / "acqs" / n) for n in ("bad_yaml", "no_params", "bad_utf8", "alias_bomb")]
    slc = slice(0, 3)
    liar = type("Liar", (), {"__len__": lambda s: 1 << 40, "__getitem__": lambda s, i: 1 / 0})()

    def it():
        return list(iter(acq))

    def list_quietly(root, **kw):  # every broken entry warns
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return tavroacq.list_acquisitions(root, **kw)

    def stop(done, total):
        raise ValueError("stop")

    def export_quietly(*args):  # events left out, pedestals that do not load: the export warns
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return tavroacq.export_csv(*args)

    def next_past_end():
        i = iter(acq)
        for _ in range(4):
            next(i, None)

    def iterate_past_bad_events():  # each bad event raises once, then the iteration goes on
        batches = acq.iterate(2)
        for _ in range(4):
            try:
                next(batches, None)
            except MemoryError:
                raise
            except Exception:  # noqa: BLE001
                pass

    c = [
        # name, callable, arguments whose reference counts must not change
        ("Acquisition(str)*", lambda: tavroacq.Acquisition(good_str), [good_str]),
        ("Acquisition(Path)*", lambda: tavroacq.Acquisition(root=good), [good]),
        ("Acquisition(missing)", lambda: tavroacq.Acquisition(missing), [missing]),
        ("Acquisition(bad metadata)*", lambda: [tavroacq.Acquisition(p) for p in bad_metadata[:3]], bad_metadata),
        ("Acquisition(alias bomb)*", lambda: tavroacq.Acquisition(bad_metadata[3]), bad_metadata),
        ("Acquisition(bad args)", lambda: tavroacq.Acquisition(5), []),
        ("Acquisition(trust_pickles)*", lambda: tavroacq.Acquisition(good_str, trust_pickles=True), [good_str]),
        ("Acquisition(bad trust_pickles)", lambda: tavroacq.Acquisition(good_str, trust_pickles=1), [good_str]),
        ("pickle round trip*", lambda: pickle.loads(pickle.dumps(acq)), [acq]),
        ("pickle round trip (trusted)*", lambda: pickle.loads(pickle.dumps(trusted)), [trusted]),
        ("is_valid", lambda: acq.is_valid, [acq]),
        ("path", lambda: acq.path, [acq]),
        ("name", lambda: acq.name, [acq]),
        ("name (path ending in ..)", lambda: dotdot.name, [dotdot]),
        ("chunk_count", lambda: acq.chunk_count, [acq]),
        ("metadata", lambda: acq.metadata, [acq]),
        ("params", lambda: acq.params, [acq]),
        ("readout_metadata", lambda: acq.readout_metadata, [acq]),
        ("pedestals_calibration", lambda: acq.pedestals_calibration, [acq]),
        ("timing_calibration (corrupt)", lambda: acq.timing_calibration, [acq]),
        ("adc_to_mv_calibration (global)", lambda: acq.adc_to_mv_calibration, [acq]),
        ("adc_to_mv_calibration (global, trusted)", lambda: trusted.adc_to_mv_calibration, [trusted]),
        ("readout_metadata (trusted)", lambda: trusted.readout_metadata, [trusted]),
        ("readout_metadata (absent)", lambda: bombed_acq.readout_metadata, [bombed_acq]),
        ("readout_metadata (numpy, datetime, ...)", lambda: large_acq.readout_metadata, [large_acq]),
        ("adc_to_mv_calibration (same, protocol 5)", lambda: large_acq.adc_to_mv_calibration, [large_acq]),
        ("timing_calibration (numpy objects refused)", lambda: large_acq.timing_calibration, [large_acq]),
        ("len", lambda: len(acq), [acq]),
        ("raw_events", lambda: acq.raw_events(0, 3), [acq]),
        ("raw_events(whole run)", lambda: acq.raw_events(), [acq]),
        ("chunk_table", lambda: acq.chunk_table(), [acq]),
        ("chunk_table(bad args)", lambda: acq.chunk_table(1), [acq]),
        ("acq[i]", lambda: acq[1], [acq]),
        ("acq[slice]", lambda: acq[slc], [acq, slc]),
        ("acq[bad index]", lambda: acq[-1], [acq]),
        ("acq[beyond]", lambda: acq[50], [acq]),
        ("acq[str]", lambda: acq["x"], [acq]),
        ("acq[unparsable]", lambda: acq[3], [acq]),
        ("raw_event", lambda: acq.raw_event(2), [acq]),
        ("raw_event(beyond)", lambda: acq.raw_event(50), [acq]),
        ("parsed_event", lambda: acq.parsed_event(index=0), [acq]),
        ("parsed_event (long lists)", lambda: large_acq.parsed_event(0), [large_acq]),
        ("parsed_event(unparsable)", lambda: acq.parsed_event(3), [acq]),
        ("parsed_event(bad args)", lambda: acq.parsed_event(), [acq]),
        ("parsed_event (unsupported model)", lambda: unsupported_acq.parsed_event(0), [unsupported_acq]),
        ("iter", it, [acq]),
        ("arrays", lambda: acq.arrays(0, 3), [acq]),
        ("arrays(ak)", lambda: acq.arrays(0, 3, library="ak"), [acq]),
        ("arrays(pedestals)", lambda: acq.arrays(0, 3, pedestals=True), [acq]),
        ("arrays(unparsable)", lambda: acq.arrays(), [acq]),
        ("arrays(skip)", lambda: acq.arrays(errors="skip"), [acq]),
        ("arrays(ak, skip)", lambda: acq.arrays(library="ak", errors="skip"), [acq]),
        ("iterate (past bad events)", iterate_past_bad_events, [acq]),
        ("iterate (large batches)", lambda: [b["data"].sum() for b in large_acq.iterate(150)], [large_acq]),
        ("features", lambda: acq.features(0, 3), [acq]),
        ("features(ak, negative)*", lambda: acq.features(0, 3, library="ak", polarity="negative"), [acq]),
        ("features(pedestals)", lambda: acq.features(0, 3, pedestals=True, integral=(1, 2)), [acq]),
        ("features(unparsable)", lambda: acq.features(), [acq]),
        ("features(bad setting)", lambda: acq.features(baseline=(4, 2)), [acq]),
        ("iterate_features", lambda: [t["amplitude"].sum() for t in large_acq.iterate_features(150)], [large_acq]),
        ("_pulse_features", lambda: tavroacq._pulse_features(*kernel_arrays, max_value=10), kernel_arrays),
        ("_pulse_features(bad array)", lambda: tavroacq._pulse_features(word_list, *kernel_arrays[1:]), [word_list]),
        ("next past the end", next_past_end, [acq]),
        ("_chunk_health", lambda: tavroacq._chunk_health(large_acq), [large_acq]),
        ("_settings_check", lambda: (tavroacq._settings_check(acq), tavroacq._settings_check(unsupported_acq)),
         [acq, unsupported_acq]),
        ("list_acquisitions*", lambda: list_quietly(acqs), [acqs]),
        ("list_acquisitions(missing)", lambda: tavroacq.list_acquisitions(missing), [missing]),
        ("list_acquisitions(trust_pickles)*", lambda: list_quietly(acqs, trust_pickles=True), [acqs]),
        ("list_acquisitions(bad trust_pickles)", lambda: tavroacq.list_acquisitions(acqs, trust_pickles=None), [acqs]),
        ("is_acquisition", lambda: (tavroacq.is_acquisition(good_str), tavroacq.is_acquisition(missing)), [good_str]),
        ("export_csv*", lambda: export_quietly(acq, indices, out, False), [acq, indices, out]),
        ("export_csv(pedestals)*", lambda: export_quietly(acq, indices, out, True), [acq, indices, out]),
        ("export_csv(bombed pedestals)*", lambda: export_quietly(bombed_acq, [0], out, True), [bombed_acq, out]),
        ("export_csv(progress raises)", lambda: tavroacq.export_csv(acq, [0], out, False, progress=stop),
         [acq, out]),
        ("export_csv(missing dir)", lambda: tavroacq.export_csv(acq, indices, missing, False), [acq, indices]),
        ("export_csv(unsupported model)", lambda: tavroacq.export_csv(unsupported_acq, [0], out, False),
         [unsupported_acq]),
        ("export_csv(path ending in ..)", lambda: tavroacq.export_csv(dotdot, [0], out, False), [dotdot]),
        ("export_csv(bad args)", lambda: tavroacq.export_csv(acq, [-1], out, False), [acq]),
        ("export_csv(lying indices)", lambda: tavroacq.export_csv(acq, liar, out, False), [acq, liar]),
        ("syndrome", lambda: tavroacq.syndrome(word_list), [word_list]),
        ("syndrome(bad)", lambda: tavroacq.syndrome([1, 2, 3]), []),
        ("global_parity", lambda: tavroacq.global_parity(word_list), [word_list]),
        ("global_parity(bad)", lambda: tavroacq.global_parity("ab"), []),
        ("syndrome_to_index", lambda: tavroacq.syndrome_to_index([1, 0, 1, 0]), []),
        ("syndrome_to_index(bad)", lambda: tavroacq.syndrome_to_index(None), []),
        ("ecc_check(2 bytes)", lambda: tavroacq.ecc_check(b"\0\0"), []),
        ("ecc_check(one block)", lambda: tavroacq.ecc_check(small), [small]),
        ("ecc_check(six blocks)", lambda: tavroacq.ecc_check(full), [full]),
        ("ecc_check(refused size)", lambda: tavroacq.ecc_check(b"\0" * 5), []),
        ("ecc_check(list)", lambda: tavroacq.ecc_check([0, 0, 1]), []),
        ("ecc_correct(six blocks)", lambda: tavroacq.ecc_correct(full), [full]),
        ("ecc_correct(refused size)", lambda: tavroacq.ecc_correct(bytearray(7)), []),
        ("ecc_check(bytearray)", lambda: tavroacq.ecc_check(bytearray(small)), [small]),
        # One view for all calls: PyPy keeps about 900 bytes for every memoryview that reaches the
        # C API, whatever the function does with it.
        ("ecc_check(memoryview)", lambda: tavroacq.ecc_check(view), [view]),
    ]
    return c


# --- the check -----------------------------------------------------------------------------------

# Growth allowed over the second half of the calls: a fixed slack for allocator and collector
# noise, plus a part that grows with the count. On PyPy the C heap is the precise figure (each
# object the C API hands out or keeps has its malloc'ed counterpart there); its resident size
# also holds the collector's arenas and the JIT's code, which grow for a while in a pure-Python
# loop too (gzip.decompress + pickle.loads: 20 MiB over 150,000 calls), so only a large growth
# counts there.
def limits(half):
    return {
        "fds": 0,
        # PyPy's raw allocations also grow in steps of 512 KiB to 1 MiB now and then.
        "heap": (256 * 1024 if CPYTHON else 4 << 20) + half // 2,
        "rss": ((1 << 20) if CPYTHON else (64 << 20)) + half // 2,
        "blocks": 64 + half // 100,
        "traced": 64 * 1024 + half // 4,
    }


def grew_steadily(key, first, middle, last, limit):
    """Whether a figure that grew past its limit over the second half grew as a leak does."""
    if key == "fds":
        return True
    if key == "blocks":
        # CPython's count of allocated objects moves in bounded steps of up to a few hundred
        # (interpreter and numpy caches that fill at moments that depend on the hash seed; the
        # same steps after 3,000 and 30,000 calls): a leak grows in both quarters of the half.
        return middle - first > limit // 2 and last - middle > limit // 2
    return last - middle > limit // 2


def call(fn):
    try:
        fn()
    except Exception:
        pass
    except BaseException as e:  # the module's internal error
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise


def measure(fn, watched, half, warm):
    """Runs `fn` warm + half + half times; returns the figures' growth over the second half as a
    line and the figures that grew as a leak does, exact figures (descriptors, reference counts)
    apart from memory."""
    start = time.perf_counter()
    for _ in range(warm + half):
        call(fn)
    a = snapshot(watched)
    for _ in range(half // 2):
        call(fn)
    m = snapshot(watched)
    for _ in range(half - half // 2):
        call(fn)
    b = snapshot(watched)
    took = time.perf_counter() - start
    grew = {k: b[k] - a[k] for k in a if k != "refs"}
    limit = limits(half)
    exact, memory = [], []
    for k, v in grew.items():
        if v > limit[k] and grew_steadily(k, a[k], m[k], b[k], limit[k]):
            (exact if k == "fds" else memory).append(f"{k} +{v} (quarters +{m[k] - a[k]}, +{b[k] - m[k]})")
    if CPYTHON and a["refs"] != b["refs"]:
        exact.append(f"argument reference counts {a['refs']} -> {b['refs']}")
    figures = " ".join(f"{k}={v:+d}" for k, v in grew.items())
    return f"{warm + 2 * half:>7} calls {took:7.1f} s  {figures}", exact, memory


def run(count, only=()):
    failures = []
    with tempfile.TemporaryDirectory(prefix="leakcheck") as tmp:
        if CPYTHON:
            tracemalloc.start()
        for name, fn, watched in cases(Path(tmp)):
            if only and not any(part in name for part in only):
                continue
            half = max(1, (count // 10 if name.endswith("*") else count) // 2)
            line, exact, memory = measure(fn, watched, half, min(200, half))
            print(f"{name:<34} {line}", flush=True)
            if memory and not exact:
                # A leak grows with the number of calls; a cache of the interpreter that was still
                # filling (CPython's unpickling, for one, takes a few thousand calls to settle)
                # does not. Measured again over four times the calls, the calls so far as warm-up.
                half *= 4
                line, exact, memory = measure(fn, watched, half, 0)
                print(f"{name:<34} {line}  (measured again)", flush=True)
            if exact or memory:
                failures.append(f"{name}: grew over {half} calls: " + ", ".join(exact + memory))
    return failures


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    print(f"leakcheck: {platform.python_implementation()} {platform.python_version()}, "
          f"{count} calls per function (growth shown over the last {max(1, count // 2)})", flush=True)
    failures = run(count, sys.argv[2:])
    if failures:
        print("LEAK: " + "\nLEAK: ".join(failures), file=sys.stderr)
        sys.exit(1)
    print("leakcheck: memory and descriptors stayed flat")


if __name__ == "__main__":
    main()
