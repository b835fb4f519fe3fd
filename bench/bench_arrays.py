"""Batches of events as arrays (Acquisition.arrays, iterate) and the event iterator, under
whichever interpreter runs this script, each figure measured side by side with what it is
compared against:

- one full orra96 event: parsed_event(i) time / arrays(i, i + 1) time (target >= 10);
- 40 full orra96 events: arrays() time / the floor of getting the bytes into Python (raw_event
  on each event, results kept) and materialising numpy arrays of the result's shapes and types
  filled with a constant (target <= 1.5);
- 3,000 small telkv3 events (32 bytes) in one chunk: arrays() events/s / acq[:] events/s
  (target >= 5);
- for e in acq: events/s over 300 chunks of 10 events / events/s over one chunk of 3,000
  (target >= 0.5);
- memory a batch holds / the bytes of its arrays (target <= 1.2);
- two threads each reading half of 40 full orra96 events / one thread reading all (throughput,
  target >= 1.5).

    .venv/pypy/bin/python bench/bench_arrays.py [--json PATH]
    (after scripts/build, which runs scripts/setup first; bench/run does both)
"""

import argparse
import gc
import platform
import random
import sys
import tempfile
import threading
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import acqwriter  # noqa: E402
import packets  # noqa: E402
import tavroacq  # noqa: E402
from figures import Figures  # noqa: E402
from leakcheck import heap_bytes  # noqa: E402
from floor import paired_times  # noqa: E402

FIGURES = Figures("bench_arrays")
ORRA96 = {"model": "orra96", "channels": 96, "windows": 64, "samples": 64}  # 4096 samples a channel
TELKV3 = {"model": "telkv3", "channels": 4, "windows": 256, "samples": 2}


def small_telkv3_packet(k):
    """3 header words, one window of 2 samples for each of the 4 channels, 1 footer: 32 bytes."""
    return packets.telkv3_packet([(c, k % 256, [k % 4096, c]) for c in range(4)], samples=2)


def best(times):
    return min(times)


report = FIGURES.report


def one_event(acq):
    """parsed_event(0) against arrays(0, 1), side by side."""
    # Five calls in a row, as a loop over events makes them: the first after parsed_event pays for
    # the fresh memory parsed_event left behind.
    t_parsed, t_arrays = paired_times([lambda: acq.parsed_event(0), lambda: acq.arrays(0, 1)], repeats=9, calls=5)
    print(f"  one full orra96 event: parsed_event {best(t_parsed) * 1e3:.2f} ms, arrays {best(t_arrays) * 1e3:.2f} ms")
    report("parsed_event / arrays, one full orra96 event", best(t_parsed) / best(t_arrays), "x", (">=", 10))


def forty_events(acq):
    n = len(acq)
    shapes = {k: (v.shape, v.dtype) for k, v in acq.arrays().items()}

    def floor():
        raws = [acq.raw_event(i) for i in range(n)]
        arrays = {k: np.full(shape, 1, dtype) for k, (shape, dtype) in shapes.items()}
        return raws, arrays

    t_arrays, t_floor = paired_times([lambda: acq.arrays(), floor], repeats=11, calls=1)
    print(f"  40 full orra96 events: arrays {best(t_arrays) * 1e3:.1f} ms, floor {best(t_floor) * 1e3:.1f} ms")
    report("arrays / floor, 40 full orra96 events", best(t_arrays) / best(t_floor), "x", ("<=", 1.5))

    for _ in range(3):  # PyPy frees the blocks of earlier batches only when it collects them
        gc.collect()
    before = heap_bytes()
    batch = acq.arrays()
    held = heap_bytes() - before
    nbytes = sum(v.nbytes for v in batch.values())
    report("bytes a batch holds / bytes of its arrays, 40 orra96 events", held / nbytes, "x", ("<=", 1.2))
    del batch

    half = n // 2

    def two_threads():
        threads = [threading.Thread(target=acq.arrays, args=(0, half)), threading.Thread(target=acq.arrays, args=(half, n))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    t_one, t_two = paired_times([lambda: acq.arrays(), two_threads], repeats=11, calls=1)
    report("two threads / one thread throughput, 40 orra96 events", best(t_one) / best(t_two), "x", (">=", 1.5))


def small_events(acq):
    n = len(acq)
    t_slice, t_arrays = paired_times([lambda: acq[:], lambda: acq.arrays()], repeats=11, calls=1)
    print(f"  3,000 small telkv3 events: acq[:] {n / best(t_slice):,.0f} events/s, "
          f"arrays {n / best(t_arrays):,.0f} events/s")
    report("arrays / acq[:] events/s, 3,000 small telkv3 events", best(t_slice) / best(t_arrays), "x", (">=", 5))


def iteration(one_chunk, many_chunks):
    n = len(one_chunk)
    t_one, t_many = paired_times([lambda: [e for e in one_chunk], lambda: [e for e in many_chunks]], repeats=7, calls=1)
    print(f"  for e in acq: one chunk {n / best(t_one):,.0f} events/s, 300 chunks {n / best(t_many):,.0f} events/s")
    report("iteration events/s, 300 chunks / one chunk", best(t_one) / best(t_many), "x", (">=", 0.5))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", help="also write the figures to this file as JSON")
    args = parser.parse_args()
    print(f"{platform.python_implementation()} {platform.python_version()}:")
    rng = random.Random(3)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        full, _ = packets.orra96_random(rng, ORRA96)
        one_event(tavroacq.Acquisition(acqwriter.write_acquisition(tmp / "orra1", ORRA96, chunks=[[full]])))
        forty_events(tavroacq.Acquisition(acqwriter.write_acquisition(tmp / "orra40", ORRA96, chunks=[[full] * 40])))
        events = [small_telkv3_packet(k) for k in range(3000)]
        assert len(events[0]) == 32
        one_chunk = tavroacq.Acquisition(acqwriter.write_acquisition(tmp / "one", TELKV3, chunks=[events]))
        small_events(one_chunk)
        many = tavroacq.Acquisition(acqwriter.write_acquisition(tmp / "many", TELKV3,
                                                                chunks=acqwriter.split_into_chunks(events, 10)))
        iteration(one_chunk, many)
    FIGURES.write(args.json)


if __name__ == "__main__":
    main()
