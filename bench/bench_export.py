"""Throughput of export_csv (MB of CSV written per second, one worker) for an orra96 and a telkv3
acquisition, and on CPython the ratio to pandas DataFrame.to_csv writing the same tables; then
the export at scale: workers=2 against workers=1 measured side by side (full orra96 events, small
telkv3 events), and the growth of the peak resident memory per extra full orra96 event in one
file (children exporting N and 2N events).

    .venv/pypy/bin/python bench/bench_export.py [--json PATH]
    .venv/cpython/bin/python bench/bench_export.py [--json PATH]
    (after scripts/build, which runs scripts/setup first; bench/run does both)

The pandas side runs in a venv of its own, .venv/bench-cpython (bench/bench_venv.py), with the
pandas of constraints.txt, as a subprocess on the CSV files the export wrote.
"""

import argparse
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from bench_venv import bench_python  # noqa: E402
from figures import Figures  # noqa: E402

FIGURES = Figures("bench_export")


# --- acquisitions ---------------------------------------------------------------------------------
# The test writers are imported where they are used: the venv of the pandas run has no PyYAML.


def orra96_packet(rng, windows, samples, first_window):
    """Six chip blocks (a chip-number byte, 16 channel records, three footer bytes), then two
    footer bytes."""
    import packets
    n = windows * samples
    return b"".join(bytes([chip]) + b"".join(packets.channel_record(ch, first_window, [rng.randrange(1024) for _ in range(n)])
                                             for ch in range(16)) + b"\0\0\0"
                    for chip in range(6)) + b"\0\0"


def consecutive_telkv3_packet(rng, channels, windows_per_channel, samples, first_label):
    """Every channel reads `windows_per_channel` windows of consecutive labels from `first_label`."""
    import packets
    labels = [(first_label + k) % 256 for k in range(windows_per_channel)]
    return packets.random_telkv3_packet(rng, range(channels), [labels] * channels, samples)


def small_telkv3(root, n_events=100_000):
    """4 channels, one window of 2 samples each: 32-byte events, all different (an acquisition of a
    thousand events read a hundred times over would have the workers read the same few pages)."""
    import acqwriter

    rng = random.Random(6)
    params = {"model": "telkv3", "channels": 4, "windows": 256, "samples": 2}
    events = [consecutive_telkv3_packet(rng, 4, 1, 2, rng.randrange(256)) for _ in range(n_events)]
    assert all(len(e) == 32 for e in events)
    return acqwriter.write_acquisition(root / "telkv3_small", params, acqwriter.split_into_chunks(events, 25_000))


def make_acquisitions(root):
    import acqwriter

    rng = random.Random(5)
    orra_params = {"model": "orra96", "channels": 96, "windows": 32, "samples": 128}
    base = [orra96_packet(rng, 32, 128, 3) for _ in range(4)]
    orra = acqwriter.write_acquisition(root / "orra96_run", orra_params, [base * 3])
    tel_params = {"model": "telkv3", "channels": 4, "windows": 256, "samples": 32}
    events = [consecutive_telkv3_packet(rng, 4, 16, 32, rng.randrange(256)) for _ in range(3000)]
    tel = acqwriter.write_acquisition(root / "telkv3_run", tel_params, [events])
    return [("orra96", orra, 12), ("telkv3", tel, 3000)]


# --- measuring ------------------------------------------------------------------------------------


def time_export(tavroacq, path, n_events, out, repeats, workers=1):
    acq = tavroacq.Acquisition(path)
    best = cpu = float("inf")
    for _ in range(repeats):
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        t0, c0 = time.perf_counter(), time.process_time()
        tavroacq.export_csv(acq, range(n_events), out, False, workers=workers)
        best = min(best, time.perf_counter() - t0)
        cpu = min(cpu, time.process_time() - c0)
    files = sorted(out.iterdir())
    return best, cpu, sum(f.stat().st_size for f in files), files


def worker_ratios(tavroacq, root, orra, repeats):
    """workers=2 / workers=1 CSV throughput, the two runs alternating, best of `repeats` each."""
    small = small_telkv3(root)
    for family, path, indices in [("orra96", orra, [i % 12 for i in range(24)]),
                                  ("small telkv3", small, range(100_000))]:
        acq = tavroacq.Acquisition(path)
        best = {1: float("inf"), 2: float("inf")}
        out = root / "out_workers"
        for _ in range(repeats):
            for workers in (1, 2):
                shutil.rmtree(out, ignore_errors=True)
                out.mkdir()
                t0 = time.perf_counter()
                tavroacq.export_csv(acq, indices, out, False, workers=workers)
                best[workers] = min(best[workers], time.perf_counter() - t0)
        size = sum(f.stat().st_size for f in out.iterdir())
        ratio = best[1] / best[2]
        print(f"  {family:12s} {len(indices):6d} events  {size / 1e6:6.1f} MB CSV  workers=1 {size / 1e6 / best[1]:6.1f} MB/s"
              f"  workers=2 {size / 1e6 / best[2]:6.1f} MB/s  ratio {ratio:4.2f}", flush=True)
        FIGURES.add(f"export_csv workers=2, {family}", size / 1e6 / best[2], "MB/s")
        FIGURES.add(f"export_csv workers=2 / workers=1, {family}", ratio, "ratio", (">=", 1.7))


def machine_ceiling():
    """What two cores give here and now: the time of one busy process over that of two side by
    side, doubled (2.0 on two idle cores). A shared or loaded machine gives less, and so does the
    export."""
    busy = [sys.executable, "-c", "sum(range(20_000_000))"]
    t0 = time.perf_counter()
    subprocess.run(busy, check=True)
    one = time.perf_counter() - t0
    t0 = time.perf_counter()
    for p in [subprocess.Popen(busy), subprocess.Popen(busy)]:
        p.wait()
    two = time.perf_counter() - t0
    print(f"  two busy processes side by side: {2 * one / two:4.2f} times the work of one", flush=True)
    FIGURES.add("two busy processes / one, this machine now", 2 * one / two, "ratio")


MEMORY_CHILD = """
import resource, sys, tavroacq
acq = tavroacq.Acquisition(sys.argv[1])
tavroacq.export_csv(acq, [i % 12 for i in range(int(sys.argv[3]))], sys.argv[2], False)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def memory_growth(root, orra, n=40):
    """Peak RSS of a child exporting 2n full orra96 events into one file, less that of one
    exporting n, per extra event."""
    peaks = {}
    for count in (n, 2 * n):
        out = root / f"out_memory_{count}"
        out.mkdir()
        run = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(orra), str(out), str(count)],
                             check=True, capture_output=True, text=True)
        peaks[count] = int(run.stdout.split()[-1]) / 1024  # ru_maxrss is in KiB
        shutil.rmtree(out)
    growth = (peaks[2 * n] - peaks[n]) / n
    print(f"  peak RSS {peaks[n]:.0f} MB for {n} orra96 events in one file, {peaks[2 * n]:.0f} MB for {2 * n}: "
          f"{growth:.3f} MB per extra event", flush=True)
    FIGURES.add("peak RSS growth per extra orra96 event in one file", growth, "MB", ("<=", 0.2))


def pandas_side(files, repeats):
    """Runs in the bench venv: reads each CSV into a DataFrame and times to_csv of the same table."""
    import pandas as pd

    total = 0.0
    size = 0
    with tempfile.TemporaryDirectory() as tmp:
        for f in files:
            df = pd.read_csv(f)
            target = Path(tmp) / "pandas.csv"
            best = float("inf")
            for _ in range(repeats):
                t0 = time.perf_counter()
                df.to_csv(target, index=False)
                best = min(best, time.perf_counter() - t0)
            total += best
            size += target.stat().st_size
    print(f"{total} {size}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pandas", nargs="*", help=argparse.SUPPRESS)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--json", help="also write the figures to this file as JSON")
    args = parser.parse_args()
    if args.pandas is not None:
        pandas_side(args.pandas, args.repeats)
        return

    import tavroacq

    cpython = platform.python_implementation() == "CPython"
    print(f"export_csv on {platform.python_implementation()} {platform.python_version()}")
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as tmp:
        root = Path(tmp)
        for family, path, n_events in make_acquisitions(root):
            out = root / f"out_{family}"
            seconds, cpu, size, files = time_export(tavroacq, path, n_events, out, args.repeats)
            line = f"  {family:7s} {n_events:5d} events  {size / 1e6:6.1f} MB CSV  {seconds:6.3f} s  " \
                   f"{size / 1e6 / seconds:6.1f} MB/s ({size / 1e6 / cpu:6.1f} MB per CPU second)"
            if cpython:
                run = subprocess.run([str(bench_python("pandas")), __file__, "--repeats", str(args.repeats), "--pandas",
                                      *map(str, files)], check=True, capture_output=True, text=True)
                pd_seconds, pd_size = run.stdout.split()
                pd_seconds = float(pd_seconds)
                line += f"  pandas to_csv {pd_seconds:6.3f} s ({int(pd_size) / 1e6:.1f} MB): " \
                        f"{pd_seconds / seconds:5.1f}x faster"
            print(line, flush=True)
            FIGURES.add(f"export_csv, {family}", size / 1e6 / seconds, "MB/s")
            FIGURES.add(f"export_csv, {family}, per CPU second", size / 1e6 / cpu, "MB/s")
            if cpython:
                FIGURES.add(f"pandas to_csv time / export_csv time, {family}", pd_seconds / seconds, "ratio")
        print("export at scale")
        machine_ceiling()
        worker_ratios(tavroacq, root, root / "orra96_run", args.repeats)
        memory_growth(root, root / "orra96_run")
    FIGURES.write(args.json)


if __name__ == "__main__":
    main()
