"""Cost of the auxiliary-file properties, under whichever interpreter runs this script.

Reading a calibration through the restricted unpickler, and with trust_pickles=True, side by side
with `pickle.loads(gzip.decompress(file.read_bytes()))` of the same file in Python (the floor:
what the properties did before they checked anything); target: at most 1.5 times the floor. Then a
gzip bomb of 4 GiB: the time until the property refuses it and how far the peak resident size
grew meanwhile (the cap is 512 MiB of decompressed pickle).

    .venv/pypy/bin/python bench/bench_misc_data.py [--json PATH]
    (after scripts/build, which runs scripts/setup first; bench/run does both)
"""

import argparse
import gzip
import pickle
import platform
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import acqwriter  # noqa: E402
import tavroacq  # noqa: E402
from figures import Figures  # noqa: E402
from floor import paired_times  # noqa: E402

FIGURES = Figures("bench_misc_data")
PARAMS = {"model": "telkv3", "channels": 4, "windows": 64, "samples": 2}
MIB = 1 << 20

CALIBRATIONS = {
    # (what, object, calls per timing)
    "pedestal table 4 x 64 x 32": ({"data": [[[float((c + w + s) % 50) for s in range(32)] for w in range(64)]
                                             for c in range(4)], "unit": "adc"}, 50),
    "readout metadata dict": ({"run": 7, "boards": [{"id": i, "serial": f"B{i:04}", "delays": [0.5] * 8,
                                                     "mask": b"\xff" * 4, "channels": {0, 1, 2, 3}}
                                                    for i in range(16)]}, 200),
    "pedestal table 96 x 64 x 64": ([[[float(s) for s in range(64)] for w in range(64)] for c in range(96)], 3),
}


def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) // 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", help="also write the figures to this file as JSON")
    args = parser.parse_args()
    print(f"{platform.python_implementation()} {platform.python_version()}: auxiliary files")
    with tempfile.TemporaryDirectory() as tmp:
        path = acqwriter.write_acquisition(Path(tmp) / "run", PARAMS)
        plain = tavroacq.Acquisition(path)
        trusted = tavroacq.Acquisition(path, trust_pickles=True)
        for what, (value, calls) in CALIBRATIONS.items():
            acqwriter.write_misc(path, "pedestals_calibration", value)
            file = path / "pedestals_calibration"
            assert plain.pedestals_calibration == trusted.pedestals_calibration == value
            times = paired_times([lambda: plain.pedestals_calibration, lambda: trusted.pedestals_calibration,
                                  lambda: pickle.loads(gzip.decompress(file.read_bytes()))], repeats=11, calls=calls)
            best = [min(t) * 1e6 for t in times]
            median = [statistics.median(t) * 1e6 for t in times]
            print(f"  {what} ({file.stat().st_size:,} bytes gzipped), us per read, best / median of 11:")
            for label, b, m in zip(("restricted", "trusted", "floor"), best, median):
                print(f"    {label:<12} {b:10.1f} / {m:10.1f}")
            for label, b in zip(("restricted", "trusted"), best):
                ratio = b / best[2]
                print(f"    {label} / floor {ratio:6.2f}")
                FIGURES.add(f"{label} / floor, {what}", ratio, "ratio", ("<=", 1.5))
            FIGURES.add(f"restricted, {what}", best[0], "us")

        acqwriter.write_misc(path, "readout_metadata", None, raw=acqwriter.gzip_repeat(b"\x80\x04", bytes(MIB), 4096))
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak resident size to the current one
        base = status("VmRSS:")
        t0 = time.perf_counter()
        try:
            plain.readout_metadata
            raise SystemExit("the gzip bomb was not refused")
        except OSError as e:
            assert "decompresses to more than 512 MiB" in str(e), e
        took = time.perf_counter() - t0
        grew = status("VmHWM:") - base
        print(f"  gzip bomb of 4 GiB (4 MB gzipped): refused in {took:.2f} s, peak resident size +{grew} MiB")
        FIGURES.add("gzip bomb 4 GiB: time to refuse", took, "s")
        FIGURES.add("gzip bomb 4 GiB: peak resident growth", grew, "MiB", ("<=", 1024))
    FIGURES.write(args.json)


if __name__ == "__main__":
    main()
