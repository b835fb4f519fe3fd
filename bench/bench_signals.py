"""Ctrl-C in long calls, under whichever interpreter runs this script:

- from SIGINT (sent by this process to a child running the call) to KeyboardInterrupt in the child,
  the worst of several sends at moments spread over the call: acq[a:b] over 60,000 small events,
  and arrays, iterate and export_csv over full orra96 events (target <= 100 ms each). A call that
  takes less than MIN_WHOLE (arrays and iterate, once the batch pool is warm) runs that many times
  in a row, as a loop over batches would: a signal sent after a single short call had ended would
  land outside it and prove nothing;
- what the signal checks cost: acq[a:b] over 60,000 small events with this module against the same
  module built without them (scripts/build-variant, -DTAVROACQ_SIGNAL_CHECKS=OFF), each in its
  own child with the cycle collector paused (its pauses, hundreds of ms on PyPy, would drown the
  figure), timed in pairs back to back: the median ratio, over 1 (target <= 2 %).

    .venv/pypy/bin/python bench/bench_signals.py [--json PATH]
    (after scripts/build; builds the variant into build/no-signal-checks-<interpreter> first)
"""

import argparse
import json
import math
import os
import platform
import random
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import acqwriter  # noqa: E402
import packets  # noqa: E402
from figures import Figures  # noqa: E402

FIGURES = Figures("bench_signals")
ORRA96 = {"model": "orra96", "channels": 96, "windows": 64, "samples": 64}  # 4096 samples a channel
TELKV3 = {"model": "telkv3", "channels": 4, "windows": 256, "samples": 2}
SENDS = 7  # per call
MIN_WHOLE = 0.4  # s: a call is repeated in a row until it takes this long

# Runs the named call each time it reads a line, and answers with the time it ended and how.
CHILD = r"""
import gc, json, os, sys, time, warnings
import tavroacq
warnings.simplefilter("ignore")
root = sys.argv[1]
small = tavroacq.Acquisition(os.path.join(root, "small"))
orra = tavroacq.Acquisition(os.path.join(root, "orra"))
out = os.path.join(root, "out")

def drain(iterable):
    for _ in iterable:
        pass

calls = {
    "acq[a:b] over 60,000 small events": lambda: small[0:60_000],
    "arrays over 100 full orra96 events": lambda: orra.arrays(0, 100),
    "iterate(10) over 200 full orra96 events": lambda: drain(orra.iterate(10, entry_stop=200)),
    "export_csv of 200 full orra96 events": lambda: tavroacq.export_csv(orra, range(200), out, False, workers=1),
}
for name in calls:  # once each: imports, and PyPy's JIT
    calls[name]()
print(json.dumps(list(calls)), flush=True)
for line in sys.stdin:
    name, times, quiet = line.rstrip("\n").split("\t")
    if quiet == "1":  # the collector's pauses (hundreds of ms on PyPy) left out of the timing
        gc.collect()
        gc.disable()
    start = time.monotonic()
    try:
        for _ in range(int(times)):
            calls[name]()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    end = time.monotonic()
    gc.enable()
    print(json.dumps([outcome, start, end]), flush=True)
"""


def make_acquisitions(root):
    rng = random.Random(5)
    small = [packets.telkv3_packet([(c, k % 256, [k % 4096, c]) for c in range(4)], samples=2) for k in range(60_000)]
    acqwriter.write_acquisition(root / "small", TELKV3, chunks=[small])
    full, _ = packets.orra96_random(rng, ORRA96)
    orra = acqwriter.write_acquisition(root / "orra", ORRA96, chunks=[[full]])
    acqwriter.write_chunk(orra, 0, data=full, records=[(0, len(full))] * 200)
    (root / "out").mkdir()


class Child:
    def __init__(self, root, pythonpath=None):
        env = dict(os.environ)
        if pythonpath:
            env["PYTHONPATH"] = str(pythonpath)
        self.process = subprocess.Popen([sys.executable, "-c", CHILD, str(root)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=env)
        self.calls = json.loads(self.process.stdout.readline())

    def start(self, name, times=1, quiet=False):
        self.process.stdin.write(f"{name}\t{times}\t{int(quiet)}\n")
        self.process.stdin.flush()

    def result(self):
        return json.loads(self.process.stdout.readline())

    def run(self, name, times=1, quiet=False):
        self.start(name, times, quiet)
        outcome, start, end = self.result()
        assert outcome == "finished", outcome
        return end - start

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def latencies(child, name):
    """SIGINT to KeyboardInterrupt, in ms, for sends spread over the first half of the call (the
    call repeated until it takes MIN_WHOLE); also the time of one call, and the repetitions."""
    once = min(child.run(name) for _ in range(3))
    times = max(1, math.ceil(MIN_WHOLE / once))
    whole = child.run(name, times)
    found = []
    for k in range(SENDS):
        child.start(name, times)
        time.sleep(whole * (0.05 + 0.45 * k / (SENDS - 1)))
        sent = time.monotonic()
        child.process.send_signal(signal.SIGINT)
        outcome, _, end = child.result()
        assert outcome == "KeyboardInterrupt", (name, outcome)
        found.append((end - sent) * 1e3)
    return once, times, found


def check_cost(root):
    """acq[a:b] with the signal checks over the same call without them, in percent."""
    name = platform.python_implementation().lower()
    variant = f"no-signal-checks-{name}"
    built = subprocess.run([str(ROOT / "scripts" / "build-variant"), sys.executable, variant,
                            "-DTAVROACQ_SIGNAL_CHECKS=OFF", "-DCMAKE_BUILD_TYPE=Release"], capture_output=True, text=True)
    if built.returncode != 0:
        sys.exit(built.stdout[-3000:] + built.stderr[-3000:])
    with_checks, without = Child(root), Child(root, ROOT / "build" / variant)
    call = with_checks.calls[0]
    # Pairs run back to back, in alternating order, see the same load (the machine is shared): the
    # median of the pairs' ratios is steadier than either side's best.
    pairs = []
    for k in range(21):
        first, second = (with_checks, without) if k % 2 == 0 else (without, with_checks)
        a, b = first.run(call, quiet=True), second.run(call, quiet=True)
        pairs.append((a, b) if first is with_checks else (b, a))
    with_checks.close()
    without.close()
    ratios = sorted(a / b for a, b in pairs)
    return ratios[len(ratios) // 2], min(a for a, _ in pairs), min(b for _, b in pairs)


report = FIGURES.report


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", help="also write the figures to this file as JSON")
    args = parser.parse_args()
    print(f"{platform.python_implementation()} {platform.python_version()}:")
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        make_acquisitions(root)
        child = Child(root)
        for name in child.calls:
            once, times, found = latencies(child, name)
            repeated = f" x {times} in a row" if times > 1 else ""
            report(f"SIGINT to KeyboardInterrupt, {name}", max(found), "ms", ("<=", 100),
                   f"   (call {once * 1e3:.0f} ms{repeated}; median {sorted(found)[len(found) // 2]:.1f} ms)")
        child.close()
        ratio, with_checks, without = check_cost(root)
        report("signal checks, share of acq[a:b] time (60,000 small events)", (ratio - 1) * 100, "%", ("<=", 2),
               f"   (median of 21 pairs; best {with_checks * 1e3:.0f} ms / {without * 1e3:.0f} ms)")
    FIGURES.write(args.json)


if __name__ == "__main__":
    main()
