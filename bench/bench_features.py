"""Pulse features (Acquisition.features, the kernel behind it) under whichever interpreter runs this
script, each figure measured side by side with what it is compared against:

- 40 full orra96 events: features() time / arrays() time (target <= 1.5: the extraction costs at
  most half the reading);
- the kernel alone on that batch (tavroacq_tools.pulse_features) against the NumPy reference of
  the same definitions written with whole-array operations (tests/feature_reference.py):
  reference time / kernel time (target >= 10);
- two threads each computing half of the 40 events with features(): their speed-up over one
  thread, as a share of the speed-up two busy processes get on the machine in the same run (each
  hashing a buffer in C) (target >= 0.9);
- accuracy over 10,080 simulated Gaussian pulses of width 1.5 samples at a signal-to-noise ratio
  of 50, at uniformly random times over windows that wrap round the ring (orra96 packets): the
  constant-fraction time's bias (target within +-0.03 samples) and RMS over the noise limit
  (target <= 1.15), and the amplitude's bias (target within +-0.5 %).

    .venv/pypy/bin/python bench/bench_features.py [--json PATH]
    (after scripts/build, which runs scripts/setup first; bench/run does both)
"""

import argparse
import hashlib
import multiprocessing
import platform
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import acqwriter  # noqa: E402
import feature_reference  # noqa: E402
import packets  # noqa: E402
import pulses  # noqa: E402
import tavroacq  # noqa: E402
from figures import Figures  # noqa: E402
from floor import paired_times  # noqa: E402
from tavroacq_tools import pulse_features  # noqa: E402

FIGURES = Figures("bench_features")
ORRA96 = {"model": "orra96", "channels": 96, "windows": 64, "samples": 64}  # 4096 samples a channel


report = FIGURES.report


def full_orra96_run(tmp):
    """40 full orra96 events, each channel holding a pulse on a baseline with noise (what the
    kernel meets in a real run: every channel crosses its thresholds)."""
    rng = np.random.default_rng(9)
    prm = {"channels": 96, "windows": 64, "samples": 64}
    n = 64 * 64
    events = []
    for _ in range(40):
        truth = pulses.draw(rng, (96,), (16, n - 1), amplitude=300.0, baseline=200.0, snr=50)
        waves = np.clip(np.rint(pulses.sample(np.arange(n), truth, rng)), 0, 1023).astype(int)
        blocks = [(0xC0 | chip, [(c, 0, waves[chip * 16 + c].tolist()) for c in range(16)]) for chip in range(6)]
        events.append(packets.orra96_event(prm, blocks)[0])
    return tavroacq.Acquisition(acqwriter.write_acquisition(tmp / "orra40", ORRA96, chunks=[events]))


def speed(acq):
    n = len(acq)
    t_features, t_arrays = paired_times([lambda: acq.features(), lambda: acq.arrays()], repeats=11, calls=1)
    print(f"  40 full orra96 events: features {min(t_features) * 1e3:.1f} ms, arrays {min(t_arrays) * 1e3:.1f} ms")
    report("features / arrays, 40 full orra96 events", min(t_features) / min(t_arrays), "x", ("<=", 1.5))

    batch = acq.arrays()
    samples = int(batch["sample_counts"].sum())
    kernel = lambda: pulse_features(batch)  # noqa: E731
    reference = lambda: feature_reference.features(batch)  # noqa: E731
    t_kernel, t_reference = paired_times([kernel, reference], repeats=5, calls=1)
    print(f"  kernel {min(t_kernel) * 1e3:.1f} ms ({samples * 4 / min(t_kernel) / 1e9:.2f} GB/s of float32 samples), "
          f"NumPy reference {min(t_reference) * 1e3:.0f} ms ({samples * 4 / min(t_reference) / 1e9:.2f} GB/s)")
    report("NumPy reference / kernel, 40 full orra96 events", min(t_reference) / min(t_kernel), "x", (">=", 10))

    half = n // 2

    def two_threads():
        threads = [threading.Thread(target=acq.features, args=(0, half)),
                   threading.Thread(target=acq.features, args=(half, n))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    # In interleaved rounds, each time's best: the machine is shared, and single runs swing.
    t_one, t_two, p_one, p_two = [min(ts) for ts in zip(*[
        (timed(lambda: acq.features()), timed(two_threads), timed(lambda: processes(1, 2)), timed(lambda: processes(2, 1)))
        for _ in range(9)])]
    threads_up, processes_up = t_one / t_two, p_one / p_two
    print(f"  speed-up of two threads {threads_up:.2f}, of two busy processes {processes_up:.2f}")
    report("two threads' speed-up / two processes', 40 orra96 events", threads_up / processes_up, "x", (">=", 0.9))


# What the busy processes hash, made before they are forked.
LOAD = b"\x5a" * (32 << 20)


def busy(times):
    """A CPU-bound load in C: hashing a buffer, four times `times` over (some 100 ms a time, so that
    starting the process counts for little)."""
    for _ in range(4 * times):
        hashlib.sha256(LOAD).digest()


def processes(count, times):
    """`count` forked processes, each hashing `times` over, started together and waited for."""
    workers = [multiprocessing.Process(target=busy, args=(times,)) for _ in range(count)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def accuracy(tmp):
    rng = np.random.default_rng(2026)
    run = pulses.write_run(tmp / "accuracy", "orra96", 105, rng, snr=50)
    got = tavroacq.Acquisition(run.path).features()
    truth = run.truth
    err = got["cfd_time"] - truth.cfd_time(0.5)
    limit = truth.cfd_noise_limit(0.5).mean()
    amp = got["amplitude"] / truth.amplitude - 1
    print(f"  {truth.time.size} pulses: cfd_time bias {err.mean():+.4f}, RMS {err.std():.4f} samples "
          f"(noise limit {limit:.4f}); amplitude bias {100 * amp.mean():+.3f} %")
    report("cfd_time bias, width 1.5, SNR 50", abs(err.mean()), "samples", ("<=", 0.03), detail=f"  ({err.mean():+.4f})")
    report("cfd_time RMS / noise limit", err.std() / limit, "x", ("<=", 1.15))
    report("amplitude bias", abs(100 * amp.mean()), "%", ("<=", 0.5), detail=f"  ({100 * amp.mean():+.3f} %)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", help="also write the figures to this file as JSON")
    args = parser.parse_args()
    print(f"{platform.python_implementation()} {platform.python_version()}:")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        speed(full_orra96_run(tmp))
        accuracy(tmp)
    FIGURES.write(args.json)


if __name__ == "__main__":
    main()
