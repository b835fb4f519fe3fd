"""`tavroacq plot` of a full orra96 event (96 channels of 4096 samples), the whole command as a
user waits for it (interpreter start-up and the import of matplotlib included), drawn as the
default heat map and, for comparison, as 96 lines; and the heat map alone, in-process, as
`event_figure(...).savefig` costs it once matplotlib is loaded.

    .venv/pypy/bin/python bench/bench_plot.py [--json PATH]
    .venv/cpython/bin/python bench/bench_plot.py [--json PATH]
    (after scripts/build, which runs scripts/setup first; bench/run does both)
"""

import argparse
import random
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "examples"))
import acqwriter  # noqa: E402
import sample_acquisitions  # noqa: E402
from figures import Figures  # noqa: E402

FIGURES = Figures("bench_plot")
REPEATS = 3


def command_seconds(*args):
    """(wall, CPU) seconds of the command, the best of REPEATS each: CPU time (user and system) is
    the steadier of the two on a machine that others share."""
    wall = cpu = float("inf")
    for _ in range(REPEATS):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run([sys.executable, "-m", "tavroacq_tools", "plot", *map(str, args)], check=True,
                       stdout=subprocess.DEVNULL)
        wall = min(wall, time.perf_counter() - start)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = min(cpu, after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    return wall, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", help="write the figures here")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        run = acqwriter.write_acquisition(tmp / "orra", sample_acquisitions.ORRA96,
                                          [[sample_acquisitions.orra96_event(random.Random(5))]])
        heat_map = command_seconds(run, 0, "-o", tmp / "heat.png")
        lines = command_seconds(run, 0, "--lines", "-o", tmp / "lines.png")
        import tavroacq
        from tavroacq_tools.plot import event_figure
        acq = tavroacq.Acquisition(run)
        event_figure(acq, 0).savefig(tmp / "warm.png")  # matplotlib imported and warmed up
        start = time.perf_counter()
        for _ in range(REPEATS):
            event_figure(acq, 0).savefig(tmp / "again.png")
        in_process = (time.perf_counter() - start) / REPEATS
    print(f"  tavroacq plot, full orra96 event, start-up included: heat map {heat_map[0]:.2f} s "
          f"(CPU {heat_map[1]:.2f} s), 96 lines {lines[0]:.2f} s (CPU {lines[1]:.2f} s); event_figure + savefig in a "
          f"running process {in_process:.2f} s", flush=True)
    FIGURES.add("tavroacq plot of a full orra96 event (heat map), start-up included", heat_map[0], "s", ("<=", 3.0))
    FIGURES.add("tavroacq plot of a full orra96 event (heat map), CPU time", heat_map[1], "s", ("<=", 3.0))
    FIGURES.add("tavroacq plot --lines of a full orra96 event, start-up included", lines[0], "s")
    FIGURES.add("event_figure + savefig of a full orra96 event, in process", in_process, "s")
    FIGURES.write(args.json)


if __name__ == "__main__":
    main()
