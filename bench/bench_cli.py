"""The `tavroacq` command: how long `tavroacq info` takes on an acquisition of 1,000 chunks (the
whole command, interpreter start-up included, as a user waits for it), and what `tavroacq export`
costs over calling export_csv directly, for an export of at least 10 s.

    .venv/pypy/bin/python bench/bench_cli.py [--json PATH]
    .venv/cpython/bin/python bench/bench_cli.py [--json PATH]
    (after scripts/build, which runs scripts/setup first; bench/run does both)

Both sides of the export run as child processes of the same interpreter, alternating, the best of
three each: the command with its standard error on a pseudo-terminal (so it draws its tqdm bar),
export_csv from a three-line script. The overhead is their difference over the direct export
less the interpreter's start-up (`python -c pass`, measured alongside), in wall time and, steadier
on a shared machine, in CPU time. Both export with one
worker, so that 10 s of export writes about a gigabyte of CSV rather than twice that; the output
is removed after each run.
"""

import argparse
import os
import pty
import resource
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import acqwriter  # noqa: E402
import packets  # noqa: E402
from figures import Figures  # noqa: E402

FIGURES = Figures("bench_cli")
PARAMS = {"model": "telkv3", "channels": 4, "windows": 256, "samples": 32}
REPEATS = 3
EXPORT_SECONDS = 12.0  # what the export is sized for, above the 10 s it must take at least
MIN_EXPORT_SECONDS = 10.5

DIRECT = """
import sys, tavroacq
acq = tavroacq.Acquisition(sys.argv[1])
tavroacq.export_csv(acq, range(len(acq)), sys.argv[2], False, workers=1)
"""


def distinct_events(n, rng):
    """Distinct telkv3 events of two windows on each of 4 channels."""
    return [packets.telkv3_packet([(ch, (k + w) % 256, [rng.randrange(4096) for _ in range(32)])
                                   for w in range(2) for ch in range(4)], 32) for k in range(n)]


def many_chunks(root, chunks=1000, per_chunk=100):
    """1,000 chunks of 100 events, with readout metadata and a pedestals table, as a run has them."""
    rng = random.Random(1)
    events = distinct_events(per_chunk, rng)
    path = acqwriter.write_acquisition(
        root / "many_chunks", PARAMS, [events] * chunks,
        misc={"readout_metadata": {"operator": "bench", "run": 1},
              "pedestals_calibration": {"data": [[[2000.0] * 32 for _ in range(256)] for _ in range(4)]}})
    return path


def long_export(root, n_events):
    """`n_events` events whose index records cycle over 1,000 distinct packets in one small data file."""
    path = root / "long_export"
    acqwriter.write_metadata(path, PARAMS)
    distinct = distinct_events(1000, random.Random(2))
    records = acqwriter.index_records(distinct)
    acqwriter.write_chunk(path, 0, records=[records[i % 1000] for i in range(n_events)], data=b"".join(distinct))
    return path


def wall(cmd, stderr=None):
    return timed(cmd, stderr)[0]


def timed(cmd, stderr=None):
    """(wall, CPU) seconds of the child `cmd`: CPU time (user and system) is the steadier of the two
    on a machine that others share."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=stderr)
    elapsed = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return elapsed, after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime


def on_terminal(cmd):
    """(wall, CPU) seconds of `cmd` with its standard error on a pseudo-terminal read as it writes."""
    leader, follower = pty.openpty()

    def drain():
        try:
            while os.read(leader, 65536):
                pass
        except OSError:
            pass

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        return timed(cmd, stderr=follower)
    finally:
        os.close(follower)
        reader.join()
        os.close(leader)


def command(*args):
    return [sys.executable, "-m", "tavroacq_tools", *map(str, args)]


def bench_info(root):
    path = many_chunks(root)
    best = min(wall(command("info", path)) for _ in range(5))
    best_json = min(wall(command("info", path, "--json")) for _ in range(5))
    print(f"  tavroacq info, 1,000 chunks: {best:.3f} s (--json {best_json:.3f} s), start-up included", flush=True)
    FIGURES.add("tavroacq info, 1,000 chunks", best, "s", ("<=", 1.0))
    FIGURES.add("tavroacq info --json, 1,000 chunks", best_json, "s", ("<=", 1.0))


def bench_export(root):
    out = root / "out"

    def fresh_out():
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        return out

    startup, startup_cpu = (min(t) for t in zip(*(timed([sys.executable, "-c", "pass"]) for _ in range(5))))
    # Enough events for an export of at least 10 s: grown until one direct export takes that long.
    n = 200_000
    while True:
        path = long_export(root, n)
        seconds = wall([sys.executable, "-c", DIRECT, path, fresh_out()]) - startup
        if seconds >= MIN_EXPORT_SECONDS:
            break
        shutil.rmtree(path)
        n = int(n * EXPORT_SECONDS / max(seconds, 0.1))
    direct = cli = (float("inf"), float("inf"))
    for _ in range(REPEATS):  # alternating, so that both sides see the machine's changing load alike
        direct = tuple(map(min, direct, timed([sys.executable, "-c", DIRECT, path, fresh_out()])))
        cli = tuple(map(min, cli, on_terminal(command("export", path, fresh_out(), "--workers", "1"))))
    csv_bytes = sum(f.stat().st_size for f in out.iterdir())
    shutil.rmtree(out)
    overhead = (cli[0] - direct[0]) / (direct[0] - startup)
    cpu_overhead = (cli[1] - direct[1]) / (direct[1] - startup_cpu)
    print(f"  export of {n} events ({csv_bytes / 1e9:.2f} GB of CSV), one worker, best of {REPEATS}, start-up of "
          f"{startup:.3f} s excluded: export_csv {direct[0] - startup:.2f} s, "
          f"tavroacq export {cli[0] - startup:.2f} s: "
          f"overhead {100 * overhead:+.1f}% (CPU time: {100 * cpu_overhead:+.1f}%)", flush=True)
    FIGURES.add("export_csv directly, one worker", direct[0] - startup, "s", (">=", 10))
    FIGURES.add("tavroacq export over export_csv - 1", overhead, "ratio", ("<=", 0.05))
    FIGURES.add("tavroacq export over export_csv - 1, CPU time", cpu_overhead, "ratio", ("<=", 0.05))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", help="write the figures here")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        bench_info(Path(tmp))
        bench_export(Path(tmp))
    FIGURES.write(args.json)


if __name__ == "__main__":
    main()
