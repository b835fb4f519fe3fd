"""Cost of the auxiliary-file properties, under whichever interpreter runs this script.

Decoding: three honest files (a 96 x 64 x 64 pedestal table of floats as nested lists, the same
table as a float64 numpy array, a readout-metadata dict of 300 mixed values), each read through
the default decoder (the C++ pickle reader and its checked objects) and with trust_pickles=True,
side by side with `pickle.loads(gzip.decompress(file.read_bytes()))` of the same file in Python
(the floor: what an unchecked load costs). Targets: restricted / floor at most 1.5 under CPython
and 2 under PyPy. The files are written twice: gzipped as a writer would (level 6), and stored
(level 0), where gunzip is a copy and the figure is the decoding's alone.

Memory: the peak resident growth of reading each honest file (target: at most twice its
decompressed size plus 64 MiB) and each file of the tests' hostile table (target: at most
512 MiB); and a gzip bomb of 4 GiB (the cap is 512 MiB of decompressed pickle).

    .venv/pypy/bin/python bench/bench_misc_data.py [--json PATH]
    (after scripts/build, which runs scripts/setup first; bench/run does both)
"""

import argparse
import gzip
import pickle
import platform
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "python"))
import acqwriter  # noqa: E402
import tavroacq  # noqa: E402
from figures import Figures  # noqa: E402
from floor import paired_times  # noqa: E402
from test_hostile_pickles import HOSTILE  # noqa: E402

FIGURES = Figures("bench_misc_data")
PARAMS = {"model": "telkv3", "channels": 4, "windows": 64, "samples": 2}
MIB = 1 << 20
PYPY = platform.python_implementation() == "PyPy"
TARGET = 2.0 if PYPY else 1.5


def honest_files():
    rng = random.Random(7)
    table = [[[rng.uniform(1000, 3000) for s in range(64)] for w in range(64)] for c in range(96)]
    meta = {}
    for i in range(300):
        meta[f"key_{i}"] = [i, i * 1.5, f"text value {i}", None, True, {"nested": [i, i + 1]}][i % 6]
    import datetime
    meta["start"] = datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc)
    # (what, object, calls per timing)
    return {
        "pedestal table 96 x 64 x 64, nested lists": (table, 2),
        "pedestal table 96 x 64 x 64, float64 array": (np.array(table), 10),
        "readout metadata, 300 mixed values": (meta, 200),
    }


def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) / 1024


def peak_growth(fn):
    """MiB the peak resident size grows by while fn runs (its result dropped before returning)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident size to the current one
    base = status("VmRSS:")
    try:
        fn()
    except Exception:
        pass
    return status("VmHWM:") - base


def same(a, b):
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b)
    return a == b


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", help="also write the figures to this file as JSON")
    args = parser.parse_args()
    print(f"{platform.python_implementation()} {platform.python_version()}: auxiliary files")
    with tempfile.TemporaryDirectory() as tmp:
        path = acqwriter.write_acquisition(Path(tmp) / "run", PARAMS)
        plain = tavroacq.Acquisition(path)
        trusted = tavroacq.Acquisition(path, trust_pickles=True)
        file = path / "readout_metadata"
        for what, (value, calls) in honest_files().items():
            raw = pickle.dumps(value, protocol=4)
            for level in (6, 0):
                file.write_bytes(gzip.compress(raw, compresslevel=level))
                assert same(plain.readout_metadata, value) and same(trusted.readout_metadata, value)
                times = paired_times([lambda: plain.readout_metadata, lambda: trusted.readout_metadata,
                                      lambda: pickle.loads(gzip.decompress(file.read_bytes()))], repeats=11, calls=calls)
                best = [min(t) * 1e6 for t in times]
                median = [statistics.median(t) * 1e6 for t in times]
                name = f"{what}, gzip level {level}"
                print(f"  {name} ({file.stat().st_size:,} bytes in the file), us per read, best / median of 11:")
                for label, b, m in zip(("restricted", "trusted", "floor"), best, median):
                    print(f"    {label:<12} {b:10.1f} / {m:10.1f}")
                ratio = best[0] / best[2]
                print(f"    restricted / floor {ratio:6.2f} (target <= {TARGET:g})")
                FIGURES.add(f"restricted / floor, {name}", ratio, "ratio", ("<=", TARGET))
                FIGURES.add(f"restricted, {name}", best[0], "us")
            grew = peak_growth(lambda: plain.readout_metadata)
            bound = 2 * len(raw) / MIB + 64
            print(f"  {what}: peak resident growth {grew:.1f} MiB (target <= {bound:.1f})")
            FIGURES.add(f"peak growth, {what}", grew, "MiB", ("<=", bound))

        worst, worst_name = 0.0, ""
        for name, (raw, _) in HOSTILE.items():
            file.write_bytes(raw if raw[:2] == b"\x1f\x8b" else gzip.compress(raw))
            grew = peak_growth(lambda: plain.readout_metadata)
            if grew > worst:
                worst, worst_name = grew, name
        print(f"  hostile files ({len(HOSTILE)}): largest peak resident growth {worst:.1f} MiB ({worst_name})")
        FIGURES.add("peak growth, worst hostile file", worst, "MiB", ("<=", 512))

        file.write_bytes(acqwriter.gzip_repeat(b"\x80\x04", bytes(MIB), 4096))
        t0 = time.perf_counter()
        grew = peak_growth(lambda: plain.readout_metadata)
        took = time.perf_counter() - t0
        print(f"  gzip bomb of 4 GiB (4 MB gzipped): refused in {took:.2f} s, peak resident size +{grew:.0f} MiB")
        FIGURES.add("gzip bomb 4 GiB: time to refuse", took, "s")
        FIGURES.add("gzip bomb 4 GiB: peak resident growth", grew, "MiB", ("<=", 1024))
    FIGURES.write(args.json)


if __name__ == "__main__":
    main()
