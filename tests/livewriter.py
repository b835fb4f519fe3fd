"""Appends events to an acquisition while a reader follows it, as a data-acquisition program does:
each packet's bytes first, then its index record, so that a record never points at data not yet
written.

    python tests/livewriter.py RUN --rate 10 --count 100 [--chunk-size 400] [--corrupt 7,9] [--distinct N]
                               [--log FILE]

starts RUN as a telkv3 acquisition with pulses if it has no metadata.yml, then appends `count`
events at a steady `rate` per second (each at its own due time, so that the rate holds on
average whatever a sleep oversleeps), starting a new chunk every `chunk-size` events. The events
numbered in --corrupt (counted from the first appended) are three bytes that do not parse. With
--distinct N, N events are made before the first is written and then written in turn (a fast
rate then costs no time making them). With --log, one line per event: its global index and the
wall-clock time (time.time()) just after its index record was written.
"""

import argparse
import random
import struct
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))
import acqwriter  # noqa: E402
import sample_acquisitions  # noqa: E402

TELKV3 = sample_acquisitions.TELKV3
CORRUPT = b"\x01\x02\x03"  # no board's packet: a telkv3 parser says "unexpected length of data"


def chunk_sizes(run):
    """{chunk number: events} of the chunks already in `run`."""
    return {int(p.stem): p.stat().st_size // 8 for p in Path(run).glob("*.idx") if p.stem.isdigit()}


def append_event(run, chunk, packet):
    """Appends `packet` to chunk `chunk` of `run`: its bytes, then its index record."""
    run = Path(run)
    data = run / f"{chunk}.bin"
    offset = data.stat().st_size if data.exists() else 0
    with open(data, "ab") as f:
        f.write(packet)
    with open(run / f"{chunk}.idx", "ab") as f:
        f.write(struct.pack("<II", offset, len(packet)))


class Telkv3Source:
    """telkv3 events with a pulse in every channel over the pedestals of a fixed table."""

    def __init__(self, seed=3):
        self.rng = random.Random(seed)
        self.table = sample_acquisitions.pedestals(self.rng)["data"]
        self.made = 0

    def new_run(self, run):
        acqwriter.write_acquisition(run, TELKV3, misc={"pedestals_calibration": {"data": self.table}})

    def __call__(self):
        self.made += 1
        return sample_acquisitions.telkv3_event(self.rng, self.made, self.table)


def write(run, count, rate, chunk_size=400, corrupt=(), log=None, source=None, packets=None):
    """Appends `count` events to `run` at `rate` per second (all at once for rate None). `packets`:
    a list of packets to cycle through instead of making new ones."""
    run = Path(run)
    source = source or Telkv3Source()
    if not (run / "metadata.yml").exists():
        source.new_run(run)
    sizes = chunk_sizes(run)
    chunk = max(sizes) if sizes else 0
    in_chunk = sizes.get(chunk, 0)
    first = sum(sizes.values())
    corrupt = set(corrupt)
    start = time.monotonic()
    for k in range(count):
        if rate:
            delay = start + k / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        if in_chunk >= chunk_size:
            chunk, in_chunk = chunk + 1, 0
        packet = CORRUPT if k in corrupt else packets[k % len(packets)] if packets else source()
        append_event(run, chunk, packet)
        in_chunk += 1
        if log is not None:
            log.write(f"{first + k} {time.time():.6f}\n")
            log.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("run")
    parser.add_argument("--rate", type=float, default=None)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--chunk-size", type=int, default=400)
    parser.add_argument("--corrupt", default="")
    parser.add_argument("--distinct", type=int, default=0)
    parser.add_argument("--log")
    args = parser.parse_args()
    corrupt = [int(v) for v in args.corrupt.split(",") if v]
    log = open(args.log, "w") if args.log else None
    try:
        source = Telkv3Source()
        packets = [source() for _ in range(args.distinct)] or None
        write(args.run, args.count, args.rate, args.chunk_size, corrupt, log, source=source, packets=packets)
    finally:
        if log:
            log.close()


if __name__ == "__main__":
    main()
