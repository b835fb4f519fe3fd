"""tavroacq features RUN -o FILE: the pulse features of every channel of the events, as a CSV table
(one row per event and channel) or a .npz file (one array per feature), read batch by batch in
bounded memory, with the counting and the rules of `export`. Also the feature settings and the
batch loop that `hist` shares."""

import argparse
import math
import os
import signal
import sys
import tempfile
import time
import zipfile
from pathlib import Path

from tavroacq_tools.cli.core import CommandError, bounds, counted, duration_text, event_range, open_run, path_text, \
    run_name, terminate, whole_number
from tavroacq_tools.cli.export import LeftOut, Progress

NAME = "features"
HELP = "write the pulse features of every channel (baseline, noise, amplitude, times, ...) as CSV or .npz"
DESCRIPTION = (
    "Reduces each channel of the events to its pulse features (baseline, noise, amplitude, peak_time, integral, "
    "cfd_time, rise_time, tot, saturated; README, 'Pulse features') and writes them to FILE: a CSV table with one "
    "row per event and channel, or a .npz file with one array of (events, channels) per feature and 'event'. "
    "Events that cannot be read or parsed are left out and listed by reason; exit status 1 then, unless "
    "--allow-missing. An existing FILE is never replaced without --overwrite. The file appears whole or not at all.")
STOPPED = "; nothing was written"

FEATURES = ("baseline", "noise", "amplitude", "peak_time", "integral", "cfd_time", "rise_time", "tot", "saturated")


# --- settings shared with `hist` ------------------------------------------------------------------


def positions(text):
    """A:B, either side optional, as the (start, stop) of a slice of sample positions."""
    return bounds(text, "START:STOP of sample positions (e.g. 0:16, -32:)")


def around(text):
    """BEFORE:AFTER, two counts of samples."""
    before, colon, after = text.partition(":")
    try:
        if not colon:
            raise ValueError
        counts = (int(before), int(after))
        if min(counts) < 0:
            raise ValueError
        return counts
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected BEFORE:AFTER, two counts of samples (e.g. 4:12), got {text!r}") \
            from None


def number(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}")
    return value


def step_size(text):
    return whole_number(text, 1, "a number of events per batch (1 or more)")


def add_settings(p):
    """The events, the pedestals and the feature settings of Acquisition.features, as options."""
    p.add_argument("--events", type=event_range, metavar="START:STOP",
                   help="the events range(len)[START:STOP] (Python's slice rules; default: all)")
    p.add_argument("--pedestals", action="store_true", help="subtract the pedestals calibration first")
    add_feature_settings(p)
    p.add_argument("--step", type=step_size, default=1000, metavar="N", help="events read per batch (default 1000)")
    p.add_argument("--allow-missing", action="store_true",
                   help="exit status 0 even when events were left out (they are still listed)")


def add_feature_settings(p):
    """The settings of Acquisition.features, as options (shared with `view`)."""
    p.add_argument("--polarity", choices=("positive", "negative"), default="positive",
                   help="pulses above the baseline (default) or below it")
    p.add_argument("--baseline", type=positions, metavar="A:B",
                   help="sample positions of the baseline (default 0:16; -32: for the last 32)")
    p.add_argument("--fraction", type=number, metavar="F", help="constant fraction of cfd_time (default 0.5)")
    p.add_argument("--threshold", type=number, metavar="T",
                   help="ADC counts above the baseline a pulse must reach (default: 5 x each channel's noise)")
    p.add_argument("--integral", type=around, metavar="BEFORE:AFTER",
                   help="samples summed around the peak for 'integral' (default: all after the baseline range)")


def settings(args):
    out = {"polarity": args.polarity}
    for name in ("baseline", "fraction", "threshold", "integral"):
        if getattr(args, name) is not None:
            out[name] = getattr(args, name)
    return out


def check_settings(acq, args):
    """A wrong setting is refused before the run is read (features() of no events checks them)."""
    try:
        acq.features(0, 0, **settings(args))
    except ValueError as e:
        raise CommandError(str(e)) from None


def chosen(acq, args):
    """The events of --events, as a range."""
    indices = range(len(acq))
    return indices if args.events is None else indices[args.events]


def tables(acq, args, indices, progress, left_out):
    """The feature tables of the events `indices`, batch by batch; events that cannot be read or
    parsed go to `left_out`, in index order."""
    done = 0
    total = len(indices)
    for table in acq.iterate_features(args.step, entry_start=indices.start, entry_stop=indices.stop,
                                      pedestals=args.pedestals, errors="skip", **settings(args)):
        for index, error in zip(table["skipped"].tolist(), table["skipped_errors"]):
            left_out(index, error)
        done += len(table["event"]) + len(table["skipped"])
        progress(min(done, total), total)
        yield table


def report(acq, args, left_out, what):
    """The summary of what was left out, and the exit status."""
    left_out.print_summary(what)
    if left_out.count and not args.allow_missing:
        print(f"tavroacq {args.command}: {counted(left_out.count, 'event')} left out (--allow-missing accepts that)",
              file=sys.stderr)
        return 1
    return 0


# --- the files ------------------------------------------------------------------------------------


class CsvTable:
    """event,channel,<features>: one row per event and channel; NaN written as nan."""

    def __init__(self, file):
        self.file = file
        file.write(",".join(("event", "channel") + FEATURES) + "\n")

    def write(self, table):
        import numpy as np
        n, channels = table["amplitude"].shape
        columns = [np.repeat(table["event"], channels), np.tile(np.arange(channels), n)]
        columns += [table[f].reshape(-1) for f in FEATURES]
        rows = np.column_stack([c.astype(np.float64) for c in columns])
        formats = ["%d", "%d"] + ["%.9g"] * (len(FEATURES) - 1) + ["%d"]
        np.savetxt(self.file, rows, fmt=formats, delimiter=",")

    def close(self):
        pass


class NpzTable:
    """One .npy array per feature and "event" in a zip, as numpy.savez writes them; each array's
    rows are gathered in a file of their own as the batches come, so memory holds one batch."""

    def __init__(self, file, workdir):
        self.file, self.workdir = file, workdir
        self.parts = {}  # name -> (temporary file, dtype, columns)
        self.rows = 0

    def write(self, table):
        import numpy as np
        for name in ("event",) + FEATURES:
            values = np.ascontiguousarray(table[name])
            part = self.parts.get(name)
            if part is None:
                part = self.parts[name] = (open(os.path.join(self.workdir, name), "w+b"), values.dtype,
                                           values.shape[1:])
            elif values.shape[1:] != part[2]:
                raise CommandError(f"batches of {part[2][0]} and {values.shape[1]} channels cannot form one table")
            part[0].write(values.tobytes())
        self.rows += len(table["event"])

    def close(self):
        import numpy as np
        with zipfile.ZipFile(self.file, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
            for name in ("event",) + FEATURES:
                part = self.parts.get(name)
                if part is None:  # no event at all: empty arrays
                    part = (None, np.dtype(bool if name == "saturated" else "int64" if name == "event" else "float64"),
                            (0,) if name != "event" else ())
                temp, dtype, rest = part
                header = {"descr": np.lib.format.dtype_to_descr(dtype), "fortran_order": False,
                          "shape": (self.rows,) + tuple(rest)}
                with archive.open(f"{name}.npy", "w", force_zip64=True) as out:
                    np.lib.format.write_array_header_2_0(out, header)
                    if temp is not None:
                        temp.seek(0)
                        while piece := temp.read(1 << 24):
                            out.write(piece)
                        temp.close()


def add_arguments(p):
    p.add_argument("run", metavar="RUN")
    add_settings(p)
    p.add_argument("-o", "--output", required=True, metavar="FILE", help="FILE.csv or FILE.npz")
    p.add_argument("--overwrite", action="store_true", help="replace FILE if it exists")


def check_arguments(args, parser):
    if Path(args.output).suffix.lower() not in (".csv", ".npz"):
        parser.error(f"argument -o/--output: {args.output!r} is neither a .csv nor a .npz file")


def run(args):
    acq = open_run(args.run)
    output = Path(args.output)
    if os.path.lexists(output) and not args.overwrite:
        raise CommandError(f"{path_text(output)} is in the way: add --overwrite to replace it; nothing was written")
    if not output.parent.is_dir():
        raise CommandError(f"{path_text(output.parent)}: no such directory")
    check_settings(acq, args)
    signal.signal(signal.SIGTERM, terminate)
    start = time.monotonic()
    left_out = LeftOut(acq.path)
    events = channels = 0
    # Written beside FILE under a temporary name, renamed into place once whole.
    with tempfile.TemporaryDirectory(dir=output.parent, prefix=".tavroacq-features-") as workdir:
        partial = os.path.join(workdir, "table")
        with open(partial, "w" if output.suffix.lower() == ".csv" else "w+b") as file:
            writer = CsvTable(file) if output.suffix.lower() == ".csv" else NpzTable(file, workdir)
            indices = chosen(acq, args)
            progress = Progress(len(indices), f"features {run_name(acq)}", sys.stderr)
            try:
                for table in tables(acq, args, indices, progress, left_out):
                    writer.write(table)
                    events += len(table["event"])
                    channels = table["amplitude"].shape[1]
                writer.close()
            finally:
                progress.close()
        os.replace(partial, output)
    what = (f"features of {counted(events, 'event')} x {counted(channels, 'channel')} of {run_name(acq)} written to "
            f"{path_text(output)} ({duration_text(time.monotonic() - start)})")
    return report(acq, args, left_out, what)
