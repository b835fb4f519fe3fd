"""tavroacq hist RUN --feature F -o FILE: spectra of a pulse feature, filled batch by batch: one
histogram per channel (or overlaid), one feature against another (--vs), or the difference of a
feature between two channels (--diff; for cfd_time, the timing resolution of the pair)."""

import argparse
import sys
import time
from pathlib import Path

from tavroacq_tools.cli.core import CommandError, channel_list, counted, duration_text, open_run, path_text, \
    run_name, shown, whole_number
from tavroacq_tools.cli.export import LeftOut, Progress
from tavroacq_tools.cli.features import FEATURES, add_settings, check_settings, chosen, number, report, tables

NAME = "hist"
HELP = "draw spectra of a pulse feature into a PNG or SVG file (needs tavroacq[plot])"
DESCRIPTION = (
    "Histograms of one pulse feature (default amplitude) over the events: one panel per channel, or all in one with "
    "--overlay, each legend giving the entries, mean and RMS and counting the under- and overflow and NaN. --vs "
    "FEATURE draws the feature against another as a 2-D histogram; --diff A B the distribution of the feature's "
    "difference between channels A and B (for cfd_time, the timing resolution of the pair, its RMS). Without "
    "--range the first batch's values set it, then it is kept. Events left out are listed, as by 'export'.")


def value_range(text):
    lo, colon, hi = text.partition(":")
    try:
        if not colon:
            raise ValueError
        bounds = (number(lo), number(hi))
        if not bounds[0] < bounds[1]:
            raise ValueError
        return bounds
    except (ValueError, argparse.ArgumentTypeError):
        raise argparse.ArgumentTypeError(f"expected LO:HI with LO < HI (e.g. 0:1200), got {text!r}") from None


def bin_count(text):
    return whole_number(text, 1, "a number of bins from 1 to 100000", 100_000)


def add_arguments(p):
    p.add_argument("run", metavar="RUN")
    histogrammed = [f for f in FEATURES if f != "saturated"]
    p.add_argument("--feature", choices=histogrammed, default="amplitude", metavar="FEATURE",
                   help=f"what to histogram: {', '.join(histogrammed)} (default amplitude)")
    p.add_argument("--channels", type=channel_list, metavar="LIST",
                   help="channel numbers and ranges, e.g. 0,3-5 (default: every channel)")
    p.add_argument("--bins", type=bin_count, default=100, metavar="N", help="bins (default 100)")
    p.add_argument("--range", type=value_range, metavar="LO:HI", help="the histogram's range (default: from the "
                                                                       "first batch)")
    p.add_argument("--log", action="store_true", help="counts on a logarithmic scale")
    p.add_argument("--overlay", action="store_true", help="every channel in one panel")
    kind = p.add_mutually_exclusive_group()
    kind.add_argument("--vs", choices=histogrammed, metavar="FEATURE",
                      help="draw FEATURE (y) against --feature (x), the channels together")
    kind.add_argument("--diff", type=int, nargs=2, metavar=("A", "B"),
                      help="the feature of channel A minus that of channel B, event by event")
    p.add_argument("--vs-range", type=value_range, metavar="LO:HI", help="the range of the --vs feature")
    add_settings(p)
    p.add_argument("-o", "--output", required=True, metavar="FILE", help="FILE.png or FILE.svg")


def check_arguments(args, parser):
    if Path(args.output).suffix.lower() not in (".png", ".svg"):
        parser.error(f"argument -o/--output: {args.output!r} is neither a .png nor a .svg file")
    if args.diff is not None and min(args.diff) < 0:
        parser.error("argument --diff: expected two channel numbers")
    if args.vs_range is not None and args.vs is None:
        parser.error("argument --vs-range: only with --vs")


def padded(lo, hi):
    """A range around [lo, hi] with a twentieth of room on each side."""
    pad = 0.05 * (hi - lo) if hi > lo else max(1.0, abs(lo) * 0.05)
    return lo - pad, hi + pad


def extent(values):
    """(lo, hi) of the finite values, or None."""
    import numpy as np
    real = values[np.isfinite(values)]
    return (float(real.min()), float(real.max())) if real.size else None


class Channels:
    """Spectra of the feature, one per channel: the channels asked for, or every channel of the
    first batch."""

    def __init__(self, args):
        self.args, self.spectra = args, None

    def fill(self, table):
        from tavroacq_tools.spectra import Spectrum
        values = table[self.args.feature]
        if self.spectra is None:
            present = range(values.shape[1])
            wanted = self.args.channels if self.args.channels is not None else present
            missing = [c for c in wanted if c not in present]
            if missing:
                raise CommandError(f"the run has channels 0 to {len(present) - 1}; no channel {missing[0]}")
            self.spectra = {c: Spectrum(self.args.bins, self.args.range) for c in wanted}
        for c, spectrum in self.spectra.items():
            spectrum.fill(values[:, c])

    def figure(self, title):
        from tavroacq_tools.spectra import spectra_figure
        return spectra_figure(self.spectra or {}, self.args.feature, log=self.args.log, overlay=self.args.overlay,
                              title=title)


class Difference:
    """The spectrum of feature(A) - feature(B), event by event."""

    def __init__(self, args):
        from tavroacq_tools.spectra import Spectrum
        self.args = args
        self.a, self.b = args.diff
        self.spectrum = Spectrum(args.bins, args.range)

    def fill(self, table):
        values = table[self.args.feature]
        if max(self.a, self.b) >= values.shape[1]:
            raise CommandError(f"the run has channels 0 to {values.shape[1] - 1}; no channel {max(self.a, self.b)}")
        self.spectrum.fill(values[:, self.a] - values[:, self.b])

    def figure(self, title):
        from tavroacq_tools.spectra import UNITS, spectra_figure
        f = self.args.feature
        name = f"{f}({self.a}) - {f}({self.b})"
        unit = UNITS.get(f)
        return spectra_figure({name: self.spectrum}, f, log=self.args.log, title=title,
                              xlabel=f"{name}" + (f" ({unit})" if unit else ""))


class Versus:
    """A 2-D histogram of (--feature, --vs) over the chosen channels, its ranges from the options or
    from the first batch that has values."""

    def __init__(self, args):
        self.args, self.spectrum = args, None

    def fill(self, table):
        import numpy as np
        from tavroacq_tools.spectra import Spectrum2D
        channels = self.args.channels if self.args.channels is not None else range(table[self.args.feature].shape[1])
        x = table[self.args.feature][:, list(channels)]
        y = table[self.args.vs][:, list(channels)]
        if self.spectrum is None:
            xr = self.args.range or (padded(*extent(x)) if extent(x) else None)
            yr = self.args.vs_range or (padded(*extent(y)) if extent(y) else None)
            if xr is None or yr is None:
                return  # no value yet to set the ranges from
            self.spectrum = Spectrum2D((self.args.bins, self.args.bins), (xr, yr))
        self.spectrum.fill(np.ravel(x), np.ravel(y))

    def figure(self, title):
        from tavroacq_tools.spectra import Spectrum2D, versus_figure
        spectrum = self.spectrum or Spectrum2D((1, 1), ((0, 1), (0, 1)))
        return versus_figure(spectrum, self.args.feature, self.args.vs, log=self.args.log, title=title)


def run(args):
    acq = open_run(args.run)
    try:
        from tavroacq_tools.plot import _matplotlib
        _matplotlib()
    except ImportError as e:  # names the extra to install
        raise CommandError(str(e)) from None
    check_settings(acq, args)
    start = time.monotonic()
    indices = chosen(acq, args)
    spectra = Difference(args) if args.diff else Versus(args) if args.vs else Channels(args)
    left_out = LeftOut(acq.path)
    progress = Progress(len(indices), f"hist {run_name(acq)}", sys.stderr)
    events = 0
    try:
        for table in tables(acq, args, indices, progress, left_out):
            spectra.fill(table)
            events += len(table["event"])
    finally:
        progress.close()
    quantity = (f"{args.feature}({args.diff[0]}) - {args.feature}({args.diff[1]})" if args.diff else
                f"{args.feature} against {args.vs}" if args.vs else args.feature)
    title = shown(f"{acq.name}: {quantity}, " + (counted(events, "event") if events else "no event"),
                  200).replace("$", r"\$")
    spectra.figure(title).savefig(args.output)
    what = (f"{args.feature} of {counted(events, 'event')} of {run_name(acq)} drawn into {path_text(args.output)} "
            f"({duration_text(time.monotonic() - start)})")
    return report(acq, args, left_out, what)
