"""tavroacq plot RUN EVENT -o FILE: one event's waveforms drawn into a PNG or SVG file."""

from pathlib import Path

from tavroacq_tools.cli.core import CommandError, channel_list, event_number, path_text

NAME = "plot"
HELP = "draw one event's waveforms into a PNG or SVG file (needs tavroacq[plot])"
DESCRIPTION = (
    "Up to 16 channels: sample value against time index (sample position for a channel without a time axis), one "
    "line per channel, broken where windows of the ring were not read, window boundaries dotted. More channels: a "
    "heat map of channel against time with a colour scale. --channels picks channels (e.g. 0-3,8); --lines or "
    "--heatmap picks the drawing.")


def add_arguments(p):
    p.add_argument("run", metavar="RUN")
    p.add_argument("event", metavar="EVENT", type=event_number)
    p.add_argument("--channels", type=channel_list, metavar="LIST",
                   help="channel numbers and ranges, e.g. 0-3,8 (default: every channel with samples)")
    style = p.add_mutually_exclusive_group()
    style.add_argument("--lines", dest="style", action="store_const", const="lines",
                       help="one line per channel, however many")
    style.add_argument("--heatmap", dest="style", action="store_const", const="heatmap",
                       help="a heat map of channel against time, however few")
    p.add_argument("--pedestals", action="store_true", help="subtract the pedestals calibration")
    p.add_argument("-o", "--output", required=True, metavar="FILE", help="FILE.png or FILE.svg")


def check_arguments(args, parser):
    if Path(args.output).suffix.lower() not in (".png", ".svg"):
        parser.error(f"argument -o/--output: {args.output!r} is neither a .png nor a .svg file")


def run(args):
    from tavroacq_tools import plot
    from tavroacq_tools.cli.core import open_run
    try:
        figure = plot.event_figure(open_run(args.run), args.event, channels=args.channels, pedestals=args.pedestals,
                                   style=args.style)
    except ImportError as e:  # names the extra to install
        raise CommandError(str(e)) from None
    figure.savefig(args.output)
    print(f"wrote {path_text(args.output)}")
    return 0
