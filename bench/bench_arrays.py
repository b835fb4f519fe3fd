"""Batches of events as arrays (Acquisition.arrays, iterate) and the event iterator, under
whichever interpreter runs this script. Each figure is measured in interleaved rounds beside what
it is compared against (the machine is shared: single runs swing by 2x), and each side's minimum
over the rounds is taken.

The four targets of the batch work:
- one full orra96 event, the two calls alternating: parsed_event(i) time / arrays(i, i + 1)
  time (>= 10); and parsed_event's time / the interpreter's own floor of building the same
  dictionary (bench/floor.py; at most what it was before: 0.50 under PyPy, 0.29 under CPython);
- 40 full orra96 events: arrays() time / the C++ parse of the same events into a batch with warm
  buffers (BM_orra96_batch_40 of build/bench/tavroacq_bench, run between the rounds; <= 2); beside
  it, under CPython, h5py reading the same float32 samples stored uncompressed, and numpy.load of
  a .npy (in the benchmarks' venv, bench/bench_venv.py);
- two threads each reading half of those 40 events with arrays: their speed-up over one thread
  reading all / the speed-up two busy processes get on this machine in the same rounds (each
  hashes a buffer with hashlib, in C under both interpreters; >= 0.9);
- 1,000 steps of iterate(step_size=10) over full orra96 events, holding no batch: the growth of
  resident memory after the first steps, in batches (< 2).

And, from before: 40 events against the floor of raw_event on each plus numpy arrays of the
result's shapes (<= 1.5); the memory a batch holds against its arrays' bytes (<= 1.2); 3,000
small telkv3 events against acq[:] (>= 5); for e in acq over 300 chunks against one chunk (>= 0.5).

    .venv/pypy/bin/python bench/bench_arrays.py [--json PATH] [--rounds N]
    (after bench/run has built the module and build/bench/tavroacq_bench; bench/run runs this)
"""

import argparse
import gc
import json
import platform
import random
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import acqwriter  # noqa: E402
import packets  # noqa: E402
import tavroacq  # noqa: E402
from bench_venv import bench_python  # noqa: E402
from figures import Figures  # noqa: E402
from floor import floor_arrays, floor_dict, paired_times  # noqa: E402

FIGURES = Figures("bench_arrays")
PYPY = platform.python_implementation() == "PyPy"
ORRA96 = {"model": "orra96", "channels": 96, "windows": 64, "samples": 64}  # 4096 samples a channel
TELKV3 = {"model": "telkv3", "channels": 4, "windows": 256, "samples": 2}
CPP_BENCH = ROOT / "build" / "bench" / "tavroacq_bench"
# parsed_event / floor before the batch work (orra96), which it must not exceed.
PARSED_FLOOR_BEFORE = 0.50 if PYPY else 0.29


def small_telkv3_packet(k):
    """3 header words, one window of 2 samples for each of the 4 channels, 1 footer: 32 bytes."""
    return packets.telkv3_packet([(c, k % 256, [k % 4096, c]) for c in range(4)], samples=2)


report = FIGURES.report


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def rounds(measures, n):
    """Runs the measures in turn, `n` rounds; per measure, the minimum of what it returned."""
    seen = {name: [] for name in measures}
    for _ in range(n):
        for name, measure in measures.items():
            gc.collect()
            seen[name].append(measure())
    return {name: min(values) for name, values in seen.items()}


# --- one full orra96 event --------------------------------------------------------------------


def one_event(acq, n_rounds):
    # Calls in a row, alternating as a loop that mixes the two makes them: the first arrays call
    # after parsed_event calls pays for whatever memory parsed_event left behind.
    t_parsed, t_arrays = paired_times([lambda: acq.parsed_event(0), lambda: acq.arrays(0, 1)],
                                      repeats=3 * n_rounds, calls=5)
    print(f"  one full orra96 event: parsed_event {min(t_parsed) * 1e3:.2f} ms, arrays {min(t_arrays) * 1e3:.3f} ms")
    report("parsed_event / arrays(i, i + 1), one full orra96 event", min(t_parsed) / min(t_arrays), "x", (">=", 10))
    reference = acq.parsed_event(0)
    arrays = floor_arrays(reference)
    assert floor_dict(arrays) == reference
    t_parsed, t_floor = paired_times([lambda: acq.parsed_event(0), lambda: floor_dict(arrays)],
                                     repeats=3 * n_rounds, calls=1)
    report("parsed_event / pure-Python floor, one full orra96 event", min(t_parsed) / min(t_floor), "x",
           ("<=", PARSED_FLOOR_BEFORE))


# --- 40 full orra96 events -----------------------------------------------------------------------


def cpp_batch_seconds():
    """One run of the C++ benchmark of 40 events parsed into a batch: the best of its short
    repetitions, in seconds per batch (the Python side is a best of a few calls too)."""
    if not CPP_BENCH.exists():
        sys.exit(f"{CPP_BENCH} is missing: bench/run builds it")
    run = subprocess.run([str(CPP_BENCH), "--benchmark_filter=^BM_orra96_batch_40$", "--benchmark_min_time=0.03",
                          "--benchmark_repetitions=5", "--benchmark_format=json"], capture_output=True, text=True,
                         check=True)
    rows = [b for b in json.loads(run.stdout)["benchmarks"]
            if b["name"].startswith("BM_orra96_batch_40") and b.get("run_type") == "iteration"]
    assert rows and all(b["time_unit"] == "ms" for b in rows), rows
    return min(b["real_time"] for b in rows) / 1e3


STORED_SIDE = """
import sys, time, h5py, numpy as np
npy, h5, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = np.load(npy)
with h5py.File(h5, "w") as f:
    f.create_dataset("data", data=data)  # contiguous, uncompressed
best = {"h5py": float("inf"), "npy": float("inf")}
for _ in range(repeats):
    t0 = time.perf_counter()
    with h5py.File(h5, "r") as f:
        f["data"][...]
    best["h5py"] = min(best["h5py"], time.perf_counter() - t0)
    t0 = time.perf_counter()
    np.load(npy)
    best["npy"] = min(best["npy"], time.perf_counter() - t0)
print(best["h5py"], best["npy"])
"""


def forty_events(acq, tmp, n_rounds):
    n = len(acq)
    batch = acq.arrays()
    shapes = {k: (v.shape, v.dtype) for k, v in batch.items()}
    measures = {"arrays": lambda: min(timed(acq.arrays) for _ in range(3)), "C++": cpp_batch_seconds}
    if not PYPY:  # the same samples read back from HDF5 and from .npy, in the benchmarks' venv
        npy, h5 = tmp / "samples.npy", tmp / "samples.h5"
        np.save(npy, batch["data"])
        python = bench_python("h5py")
        npy_times = []

        def stored():
            out = subprocess.run([str(python), "-c", STORED_SIDE, str(npy), str(h5), "3"], capture_output=True,
                                 text=True, check=True).stdout.split()
            npy_times.append(float(out[1]))
            return float(out[0])

        measures["h5py"] = stored
    del batch
    best = rounds(measures, n_rounds)
    detail = f"  40 full orra96 events ({shapes['data'][0][0] * 96 * 4096 * 4 / 1e6:.0f} MB of float32 samples): " \
             f"arrays {best['arrays'] * 1e3:.1f} ms, C++ parse into a warm batch {best['C++'] * 1e3:.1f} ms"
    if "h5py" in best:
        detail += f", h5py (uncompressed) {best['h5py'] * 1e3:.1f} ms, numpy.load {min(npy_times) * 1e3:.1f} ms"
    print(detail)
    report("arrays / C++ parse into warm buffers, 40 full orra96 events", best["arrays"] / best["C++"], "x", ("<=", 2))
    FIGURES.add("arrays, 40 full orra96 events", best["arrays"] * 1e3, "ms")
    if "h5py" in best:
        report("arrays / h5py reading the same samples, 40 full orra96 events", best["arrays"] / best["h5py"], "x")

    def floor():
        raws = [acq.raw_event(i) for i in range(n)]
        arrays = {k: np.full(shape, 1, dtype) for k, (shape, dtype) in shapes.items()}
        return raws, arrays

    t_arrays, t_floor = paired_times([acq.arrays, floor], repeats=2 * n_rounds, calls=1)
    report("arrays / floor of raw_event and filled arrays, 40 full orra96 events", min(t_arrays) / min(t_floor), "x",
           ("<=", 1.5))

    # Resident memory (batches are mappings of their own): earlier batches collected (PyPy frees
    # them only when it collects them) and the pool of freed blocks handed back, as the end of an
    # iteration does.
    for _ in range(3):
        gc.collect()
    list(acq.iterate(entry_start=0, entry_stop=0))
    before = resident_bytes()
    batch = acq.arrays()
    held = resident_bytes() - before
    nbytes = sum(v.nbytes for v in batch.values())
    report("bytes a batch holds / bytes of its arrays, 40 orra96 events", held / nbytes, "x", ("<=", 1.2))


# --- two threads against two processes -------------------------------------------------------------

HASHER = """
import hashlib, sys, time
buffer = bytes(range(256)) * (96 << 12)  # 24 MiB
for line in sys.stdin:
    t0 = time.perf_counter()
    for _ in range(2):
        hashlib.sha256(buffer).digest()
    print(t0, time.perf_counter(), flush=True)
"""


class Hashers:
    """Two processes that hash a buffer (in C) whenever told to; started once, kept waiting."""

    def __init__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", HASHER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       text=True) for _ in range(2)]

    def run(self, k):
        """Seconds from the first start to the last end of `k` processes hashing at once."""
        for p in self.procs[:k]:
            p.stdin.write("go\n")
            p.stdin.flush()
        spans = [tuple(map(float, p.stdout.readline().split())) for p in self.procs[:k]]
        return max(end for _, end in spans) - min(start for start, _ in spans)

    def close(self):
        for p in self.procs:
            p.stdin.close()
            p.wait()


def two_threads(acq, n_rounds):
    n = len(acq)
    half = n // 2

    def two():
        threads = [threading.Thread(target=acq.arrays, args=(0, half)), threading.Thread(target=acq.arrays, args=(half, n))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    hashers = Hashers()
    try:
        for _ in range(2):  # warm-up
            acq.arrays()
            two()
            hashers.run(2)
        best = rounds({"one thread": lambda: timed(acq.arrays), "two threads": lambda: timed(two),
                       "one process": lambda: hashers.run(1), "two processes": lambda: hashers.run(2)}, 4 * n_rounds)
    finally:
        hashers.close()
    threads = best["one thread"] / best["two threads"]
    processes = 2 * best["one process"] / best["two processes"]
    print(f"  two threads reading halves of 40 orra96 events: {threads:.2f} times one thread "
          f"({best['one thread'] * 1e3:.1f} / {best['two threads'] * 1e3:.1f} ms); two busy processes: "
          f"{processes:.2f} times one")
    FIGURES.add("two threads / one thread throughput, 40 orra96 events", threads, "x")
    FIGURES.add("two busy processes / one, this machine in the same rounds", processes, "x")
    report("thread speed-up / process speed-up, 40 orra96 events in two halves", threads / processes, "x", (">=", 0.9))


# --- resident memory of a long iteration ----------------------------------------------------------


def iteration_memory(tmp, full):
    """1,000 steps of iterate(10): 10,000 index records over 40 distinct packets of one data file,
    so that the acquisition stays small on disk."""
    distinct = 40
    records = [(k * len(full), len(full)) for k in range(distinct)]
    path = acqwriter.write_acquisition(tmp / "orra_long", ORRA96)
    acqwriter.write_chunk(path, 0, [full] * distinct, records=[records[k % distinct] for k in range(10_000)])
    acq = tavroacq.Acquisition(path)
    batch_bytes, base, peak = 0, 0, 0
    for step, batch in enumerate(acq.iterate(10)):
        if step == 20:  # after the first steps: the pool and the allocator have settled
            batch_bytes = sum(v.nbytes for v in batch.values())
            base = peak = resident_bytes()
        elif step > 20:
            peak = max(peak, resident_bytes())
        del batch
    assert step == 999, step
    growth = (peak - base) / batch_bytes
    print(f"  iterate(10) over full orra96 events, 1,000 steps: batches of {batch_bytes / 1e6:.1f} MB; resident "
          f"{base / 1e6:.0f} MB after 20 steps, at most {peak / 1e6:.0f} MB after")
    report("resident memory growth over 1,000 steps of iterate(10), in batches", growth, "batches", ("<=", 2))


# --- small events, many chunks ----------------------------------------------------------------------


def small_events(acq, n_rounds):
    n = len(acq)
    t_slice, t_arrays = paired_times([lambda: acq[:], lambda: acq.arrays()], repeats=2 * n_rounds, calls=1)
    print(f"  3,000 small telkv3 events: acq[:] {n / min(t_slice):,.0f} events/s, "
          f"arrays {n / min(t_arrays):,.0f} events/s")
    report("arrays / acq[:] events/s, 3,000 small telkv3 events", min(t_slice) / min(t_arrays), "x", (">=", 5))


def iteration(one_chunk, many_chunks, n_rounds):
    n = len(one_chunk)
    t_one, t_many = paired_times([lambda: [e for e in one_chunk], lambda: [e for e in many_chunks]],
                                 repeats=n_rounds, calls=1)
    print(f"  for e in acq: one chunk {n / min(t_one):,.0f} events/s, 300 chunks {n / min(t_many):,.0f} events/s")
    report("iteration events/s, 300 chunks / one chunk", min(t_one) / min(t_many), "x", (">=", 0.5))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", help="also write the figures to this file as JSON")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds per figure")
    args = parser.parse_args()
    print(f"{platform.python_implementation()} {platform.python_version()}:")
    rng = random.Random(3)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        full, _ = packets.orra96_random(rng, ORRA96)
        forty = tavroacq.Acquisition(acqwriter.write_acquisition(tmp / "orra40", ORRA96, chunks=[[full] * 40]))
        one_event(forty, args.rounds)
        forty_events(forty, tmp, args.rounds)
        two_threads(forty, args.rounds)
        iteration_memory(tmp, full)
        events = [small_telkv3_packet(k) for k in range(3000)]
        assert len(events[0]) == 32
        one_chunk = tavroacq.Acquisition(acqwriter.write_acquisition(tmp / "one", TELKV3, chunks=[events]))
        small_events(one_chunk, args.rounds)
        many = tavroacq.Acquisition(acqwriter.write_acquisition(tmp / "many", TELKV3,
                                                                chunks=acqwriter.split_into_chunks(events, 10)))
        iteration(one_chunk, many, args.rounds)
    FIGURES.write(args.json)


if __name__ == "__main__":
    main()
