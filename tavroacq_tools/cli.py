"""The `tavroacq` command: a look at acquisitions from the shell, and their export.

    tavroacq ls DIR                           the acquisitions under DIR, one line each
    tavroacq info RUN [--json] [--trust-pickles]
    tavroacq show RUN EVENT [--raw]           one event per channel, or its packet in hex
    tavroacq export RUN OUT_DIR [--events START:STOP] [--pedestals] [--workers N]
    tavroacq ecc RUN [--events START:STOP]    orra96: words in error per event
    tavroacq plot RUN EVENT [--channels 0,5,7] [--pedestals] -o FILE.png|FILE.svg

`python -m tavroacq_tools` runs the same. Exit status: 0 on success, 1 when the command failed
(one line on standard error says why), 2 for bad arguments, 130 after Ctrl-C and 143 after
SIGTERM (an export then removes its unfinished file).
"""

import argparse
import json
import os
import pickle
import signal
import sys
import time
import warnings
from pathlib import Path

import tavroacq

# The auxiliary files: property, file name, and the short tag `ls` shows.
AUXILIARY = (
    ("readout_metadata", "readout_metadata", "readout"),
    ("pedestals_calibration", "pedestals_calibration", "pedestals"),
    ("timing_calibration", "timing_calibration", "timing"),
    ("adc_to_mv_calibration", "adc2mv_calibration", "adc2mv"),
)
EVENTS_PER_FILE = 1000  # what export_csv writes per file
INTERRUPTED = 130  # the shells' status for a process ended by SIGINT
TERMINATED = 143  # ... and by SIGTERM


class CommandError(Exception):
    """A failure the command reports in one line, exit status 1."""


def describe(error):
    """'Type: message (CauseType: cause)': what failed and, from the cause, where."""
    text = f"{type(error).__name__}: {error}"
    cause = error.__cause__
    if cause is not None:
        text += f" ({type(cause).__name__}: {cause})"
    return text


# --- argument types: a bad value is argparse's usage line and error, exit status 2 ---------------


def event_number(text):
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected an event number (0, 1, ...), got {text!r}")
    return value


def event_range(text):
    """START:STOP, either side optional, as a Python slice of the events (negative counts from the end)."""
    start, colon, stop = text.partition(":")
    try:
        if not colon:
            raise ValueError
        bounds = [int(v) if v.strip() else None for v in (start, stop)]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected START:STOP (e.g. 0:1000, 500:, :100), got {text!r}") from None
    return slice(*bounds)


def worker_count(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a number of threads (1 or more), got {text!r}")
    return value


def channel_list(text):
    try:
        channels = [int(v) for v in text.split(",")]
    except ValueError:
        channels = [-1]
    if any(c < 0 for c in channels):
        raise argparse.ArgumentTypeError(f"expected channel numbers separated by commas (e.g. 0,5,7), got {text!r}")
    return channels


# --- output helpers -------------------------------------------------------------------------------


def print_table(header, rows, out=None):
    """Columns aligned under `header`; numbers to the right."""
    out = out or sys.stdout
    rows = [[str(v) for v in row] for row in rows]
    widths = [max([len(h)] + [len(r[k]) for r in rows]) for k, h in enumerate(header)]
    numeric = [bool(rows) and all(r[k].replace(".", "", 1).isdigit() or r[k] == "-" for r in rows)
               for k in range(len(header))]

    def line(cells):
        return "  ".join(c.rjust(w) if num else c.ljust(w) for c, w, num in zip(cells, widths, numeric)).rstrip()

    print(line(header), file=out)
    for row in rows:
        print(line(row), file=out)


def counted(n, noun):
    return f"{n} {noun}{'s' * (n != 1)}"


def size_text(n):
    """Bytes in decimal units: 950 B, 12.3 kB, 4.5 MB, 1.2 GB."""
    for unit in ("B", "kB", "MB", "GB", "TB"):
        if n < 1000 or unit == "TB":
            return f"{n} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1000


def duration_text(seconds):
    if seconds < 10:
        return f"{seconds:.1f} s"
    seconds = int(round(seconds))
    if seconds < 60:
        return f"{seconds} s"
    if seconds < 3600:
        return f"{seconds // 60} min {seconds % 60:02d} s"
    return f"{seconds // 3600} h {seconds // 60 % 60:02d} min"


def label_runs(labels):
    """Window labels in packet order, runs of consecutive labels shortened: 5-8,0-1."""
    parts, k = [], 0
    while k < len(labels):
        j = k
        while j + 1 < len(labels) and labels[j + 1] == labels[j] + 1:
            j += 1
        parts.append(str(labels[k]) if j == k else f"{labels[k]}-{labels[j]}")
        k = j + 1
    return ",".join(parts) or "-"


def open_run(path, trust_pickles=False):
    return tavroacq.Acquisition(path, trust_pickles=trust_pickles)


def model_of(acq):
    params = acq.params
    return str(params.get("model", "?")) if isinstance(params, dict) else "?"


def disk_bytes(acq, table):
    """The bytes of the files the acquisition consists of: chunks, metadata, auxiliary files."""
    total = sum(row[1] + row[2] for row in table)
    for name in ["metadata.yml"] + [f for _, f, _ in AUXILIARY]:
        try:
            total += os.stat(os.path.join(acq.path, name)).st_size
        except OSError:
            pass
    return total


def event_place(table, index):
    """(chunk, record) of global event `index` by the chunk table, or None past the end."""
    for chunk, row in enumerate(table):
        if index < row[0]:
            return chunk, index
        index -= row[0]
    return None


# --- ls -------------------------------------------------------------------------------------------


def cmd_ls(args):
    root = Path(args.dir)
    if not root.is_dir():
        raise CommandError(f"{root}: not a directory")
    rows, broken = [], []
    for name in sorted(os.listdir(root)):
        path = root / name
        if not tavroacq.is_acquisition(path):
            continue
        try:
            acq = open_run(path)
            table = acq.chunk_table()
        except Exception as e:  # listed with the reason, not left out
            broken.append((name, describe(e)))
            continue
        aux = [tag for _, f, tag in AUXILIARY if os.path.isfile(path / f)]
        rows.append([name, model_of(acq), sum(r[0] for r in table), len(table), size_text(disk_bytes(acq, table)),
                     ",".join(aux) or "-"])
    if rows:
        print_table(["NAME", "MODEL", "EVENTS", "CHUNKS", "SIZE", "AUXILIARY"], rows)
    for name, reason in broken:
        print(f"{name}: does not open: {reason}")
    return 0


# --- info -----------------------------------------------------------------------------------------


def table_shape(table):
    """The shape of a nested table (numpy array, or lists and tuples of equal lengths), else None."""
    shape = getattr(table, "shape", None)
    if shape is not None:
        return list(shape)
    dims, level = [], [table]
    while all(isinstance(x, (list, tuple)) for x in level) and level:
        lengths = {len(x) for x in level}
        if len(lengths) != 1:
            return None  # ragged
        dims.append(lengths.pop())
        level = [y for x in level for y in x]
    return dims


def auxiliary_report(acq, prop, file_name):
    entry = {"file": file_name}
    if not os.path.isfile(os.path.join(acq.path, file_name)):
        entry["status"] = "absent"
        return entry
    try:
        value = getattr(acq, prop)
    except Exception as e:
        entry["status"] = "error"
        entry["error"] = describe(e)
        if isinstance(e, pickle.UnpicklingError):
            entry["error"] += "; if you trust this acquisition's files, add --trust-pickles"
        return entry
    entry["status"] = "loaded"
    entry["type"] = type(value).__name__
    if isinstance(value, dict):
        entry["keys"] = [str(k) for k in value]
    if prop == "pedestals_calibration":
        # Where the export looks for the table: under "data", or first in a list or tuple.
        table = None
        if isinstance(value, dict):
            table = value.get("data")
        elif isinstance(value, (list, tuple)) and value:
            table = value[0]
        entry["shape"] = table_shape(table) if table is not None else None
    return entry


def jsonable(value):
    """YAML and pickle values as JSON can hold them: keys as text, anything unknown as its str."""
    if isinstance(value, dict):
        return {str(k): jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


def info_report(acq):
    table = acq.chunk_table()
    metadata = acq.metadata
    events = sum(r[0] for r in table)
    sized = [r for r in table if r[0] > 0]
    return {
        "name": acq.name,
        "path": os.path.abspath(acq.path),
        "model": model_of(acq),
        "params": jsonable(metadata.get("params")),
        "registers": jsonable(metadata.get("registers")),
        "events": events,
        "size_bytes": disk_bytes(acq, table),
        "chunks": [{"chunk": k, "events": r[0], "data_bytes": r[1], "index_bytes": r[2]} for k, r in enumerate(table)],
        "event_bytes": {
            "smallest": min((r[3] for r in sized), default=None),
            "largest": max((r[4] for r in sized), default=None),
            "mean": sum(r[5] for r in sized) / events if events else None,
            "total": sum(r[5] for r in sized),
        },
        "auxiliary_files": {prop: auxiliary_report(acq, prop, f) for prop, f, _ in AUXILIARY},
    }


def mapping_lines(title, mapping):
    print(f"{title}:")
    if not isinstance(mapping, dict) or not mapping:
        print(f"  {mapping if not isinstance(mapping, dict) else '(none)'}")
        return
    width = max(len(str(k)) for k in mapping)
    for k, v in mapping.items():
        print(f"  {str(k).ljust(width)}  {v}")


def cmd_info(args):
    acq = open_run(args.run, trust_pickles=args.trust_pickles)
    report = info_report(acq)
    if args.json:
        print(json.dumps(report, indent=2))
        return 0
    print(f"{report['name']}: {report['model']} board, {report['events']} events in {len(report['chunks'])} chunks, "
          f"{size_text(report['size_bytes'])}")
    print(f"path: {report['path']}")
    mapping_lines("params", report["params"])
    mapping_lines("registers", report["registers"])
    sizes = report["event_bytes"]
    if report["events"]:
        print(f"event sizes: {sizes['smallest']} to {sizes['largest']} bytes, mean {sizes['mean']:.1f}, "
              f"{size_text(sizes['total'])} in all")
    else:
        print("event sizes: no events")
    print("auxiliary files:")
    for prop, entry in report["auxiliary_files"].items():
        if entry["status"] == "loaded":
            text = f"loads: {entry['type']}"
            if "shape" in entry:
                shape = entry["shape"]
                text += f", table of shape {' x '.join(map(str, shape))}" if shape else ", no table of pedestals"
            elif "keys" in entry:
                keys = entry["keys"]
                text += f" of {len(keys)} keys ({', '.join(keys[:8])}{', ...' if len(keys) > 8 else ''})"
        elif entry["status"] == "error":
            text = f"does not load: {entry['error']}"
        else:
            text = "absent"
        print(f"  {entry['file']}: {text}")
    print("chunks:")
    print_table(["CHUNK", "EVENTS", "DATA BYTES", "INDEX BYTES"],
                [[c["chunk"], c["events"], c["data_bytes"], c["index_bytes"]] for c in report["chunks"]])
    return 0


# --- show -----------------------------------------------------------------------------------------


def hex_dump(data, out):
    """hexdump -C: offset, 16 bytes in two groups of eight, the printable ones as text."""
    for offset in range(0, len(data), 16):
        row = data[offset:offset + 16]
        hexes = " ".join(f"{b:02x}" for b in row[:8]) + "  " + " ".join(f"{b:02x}" for b in row[8:])
        text = "".join(chr(b) if 32 <= b < 127 else "." for b in row)
        out.write(f"{offset:08x}  {hexes:<48}  |{text}|\n")
    out.write(f"{len(data):08x}\n")


def cmd_show(args):
    acq = open_run(args.run)
    if args.raw:
        hex_dump(acq.raw_event(args.event)["rawdata"], sys.stdout)
        return 0
    event = acq[args.event]
    raw_length = len(acq.raw_event(args.event)["rawdata"])
    place = event_place(acq.chunk_table(), args.event)
    where = f" (chunk {place[0]}, record {place[1]})" if place else ""
    print(f"{acq.name} event {args.event}{where}: {model_of(acq)} board, {raw_length} bytes")
    rows = []
    for channel, (samples, labels) in enumerate(zip(event["data"], event["window_labels"])):
        if samples:
            rows.append([channel, label_runs(labels), len(samples), f"{min(samples):g}",
                         f"{sum(samples) / len(samples):.2f}", f"{max(samples):g}"])
        else:
            rows.append([channel, label_runs(labels), 0, "-", "-", "-"])
    print_table(["CHANNEL", "WINDOWS", "SAMPLES", "MIN", "MEAN", "MAX"], rows)
    return 0


# --- export ---------------------------------------------------------------------------------------


class Progress:
    """The `progress` callable of export_csv: a tqdm bar (events/s, time left) on a terminal;
    elsewhere (a log file, a batch job), or without tqdm, a plain line at each tenth of the
    events, at most a minute apart, and one at the end."""

    PLAIN_EVERY = 60.0

    def __init__(self, total, label, stream):
        self.label, self.stream = label, stream
        self.start = self.last = time.monotonic()
        self.tenth = 0
        self.bar = None
        if stream.isatty():
            try:
                from tqdm import tqdm
            except ImportError:  # installed with tavroacq, but an export needs no bar to run
                print("tavroacq export: tqdm is not installed (pip install tqdm): "
                      "plain progress lines instead of a bar", file=stream)
                return
            try:
                width = os.get_terminal_size(stream.fileno()).columns
            except OSError:
                width = 0
            # A terminal that reports no width (some pseudo-terminals) would get an empty bar.
            size = {"dynamic_ncols": True} if width > 0 else {"ncols": 100}
            self.bar = tqdm(total=total, file=stream, unit=" events", unit_scale=True, desc=label, **size,
                            bar_format="{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} events "
                                       "[{elapsed}, {remaining} left, {rate_fmt}]")

    def __call__(self, done, total):
        if self.bar is not None:
            self.bar.update(done - self.bar.n)
            return
        now = time.monotonic()
        tenth = done * 10 // total if total else 10
        if done == total or tenth > self.tenth or now - self.last >= self.PLAIN_EVERY:
            self.tenth, self.last = tenth, now
            elapsed = now - self.start
            rate = done / elapsed if elapsed > 0 else 0.0
            percent = 100 * done // total if total else 100
            text = f"{self.label}: {done}/{total} events ({percent}%), {rate:.0f} events/s"
            if done < total:
                text += f", {duration_text((total - done) / rate)} left" if rate > 0 else ""
            else:
                text += f", done in {duration_text(elapsed)}"
            print(text, file=self.stream, flush=True)

    def close(self):
        if self.bar is not None:
            self.bar.close()


class Terminated(BaseException):
    """SIGTERM (a batch system ending the job), raised as KeyboardInterrupt is for Ctrl-C: where
    the export checks for signals, which cancels it. A BaseException, so that no `except
    Exception` takes it for an error."""


def terminate(signum, frame):
    raise Terminated


def cmd_export(args):
    acq = open_run(args.run)
    indices = range(len(acq))
    if args.events is not None:
        indices = indices[args.events]
    out = Path(args.out_dir)
    if not out.is_dir():
        raise CommandError(f"{out}: no such directory")
    signal.signal(signal.SIGTERM, terminate)
    start = time.monotonic()
    progress = Progress(len(indices), f"export {acq.name}", sys.stderr)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            tavroacq.export_csv(acq, indices, out, args.pedestals, workers=args.workers, progress=progress)
        finally:
            progress.close()
    for w in caught:
        print(f"tavroacq export: warning: {w.message}", file=sys.stderr)
    files = -(-len(indices) // EVENTS_PER_FILE)
    print(f"exported {counted(len(indices), 'event')} of {acq.name} into {counted(files, 'CSV file')} in {out} "
          f"({duration_text(time.monotonic() - start)})")
    return 0


# --- ecc ------------------------------------------------------------------------------------------


def raw_packets(acq, indices, step=1000):
    """(index, packet bytes or the exception raw_event raises) for each index of the range
    `indices`, read with one chunk walk per step of events; a step that fails is read again
    event by event, so that each bad event is told apart from the good ones around it."""
    for first in range(0, len(indices), step):
        part = indices[first:first + step]
        try:
            events = acq.raw_events(part.start, part.stop)
        except Exception:
            events = None
        if events is not None and len(events) == len(part):
            for i, event in zip(part, events):
                yield i, event["rawdata"]
            continue
        for i in part:
            try:
                yield i, acq.raw_event(i)["rawdata"]
            except Exception as e:
                yield i, e


def cmd_ecc(args):
    acq = open_run(args.run)
    model = model_of(acq)
    if model != "orra96":
        raise CommandError(f"{acq.name} is a {model} run: only orra96 boards protect their samples with an "
                           "error-correcting code")
    indices = range(len(acq))
    if args.events is not None:
        indices = indices[args.events]
    corrected = detected = with_errors = 0
    failed = []
    print("EVENT  CORRECTED  DETECTED-ONLY")
    for i, raw in raw_packets(acq, indices):
        try:
            if isinstance(raw, Exception):
                raise raw
            errors = tavroacq.ecc_check(raw)
        except Exception as e:  # one bad event is reported, the others still checked
            failed.append(i)
            print(f"{i:>5}  cannot be checked: {describe(e)}")
            continue
        c = sum(1 for e in errors if e[5])
        corrected += c
        detected += len(errors) - c
        with_errors += bool(errors)
        print(f"{i:>5}  {c:>9}  {len(errors) - c:>13}")
    print(f"{counted(len(indices), 'event')} checked, {with_errors} with errors: {counted(corrected, 'word')} "
          f"corrected, {detected} detected only (two bits flipped)"
          + (f", {len(failed)} could not be checked" if failed else ""))
    return 1 if failed else 0


# --- plot -----------------------------------------------------------------------------------------


def cmd_plot(args):
    from tavroacq_tools import plot
    try:
        figure = plot.event_figure(open_run(args.run), args.event, channels=args.channels, pedestals=args.pedestals)
    except ImportError as e:  # names the extra to install
        raise CommandError(str(e)) from None
    figure.savefig(args.output)
    print(f"wrote {args.output}")
    return 0


# --- the parser -----------------------------------------------------------------------------------


def build_parser():
    parser = argparse.ArgumentParser(
        prog="tavroacq", description="A look at waveform-digitizer acquisitions, and their export to CSV.",
        epilog="Exit status: 0 success, 1 failure, 2 bad arguments, 130 interrupted (Ctrl-C), "
               "143 terminated (SIGTERM). 'tavroacq COMMAND --help' tells more.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {tavroacq.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    parser.commands = {}  # name -> its parser, for errors found after parsing

    def command(name, handler, help, description=None):
        p = commands.add_parser(name, help=help, description=description or help)
        p.set_defaults(handler=handler)
        parser.commands[name] = p
        return p

    p = command("ls", cmd_ls, "list the acquisitions in a directory",
                "One line per acquisition in DIR: name, board model, events, chunks, size on disk and the auxiliary "
                "files present. An acquisition that does not open is listed with the reason.")
    p.add_argument("dir", metavar="DIR")

    p = command("info", cmd_info, "metadata, chunks, event sizes and auxiliary files of one acquisition")
    p.add_argument("run", metavar="RUN", help="the acquisition directory")
    p.add_argument("--json", action="store_true", help="print one JSON document instead")
    p.add_argument("--trust-pickles", action="store_true",
                   help="unpickle the auxiliary files without restriction (they may then run code)")

    p = command("show", cmd_show, "one event: its channels summed up, or its packet in hex",
                "Per channel of the parsed event: window labels, sample count, minimum, mean and maximum.")
    p.add_argument("run", metavar="RUN")
    p.add_argument("event", metavar="EVENT", type=event_number, help="global event index (0, 1, ...)")
    p.add_argument("--raw", action="store_true", help="a hex dump of the event's packet instead")

    p = command("export", cmd_export, "write events as CSV files (export_csv)",
                "Writes the events as CSV files of 1000 events into OUT_DIR, as tavroacq.export_csv does, with a "
                "progress bar on a terminal (plain progress lines otherwise). Ctrl-C cancels: the file being "
                "written is removed, the files finished before stay whole.")
    p.add_argument("run", metavar="RUN")
    p.add_argument("out_dir", metavar="OUT_DIR", help="an existing directory")
    p.add_argument("--events", type=event_range, metavar="START:STOP",
                   help="the events range(len)[START:STOP] (Python's slice rules; default: all); "
                        "write --events=-100: for a START below 0")
    p.add_argument("--pedestals", action="store_true", help="subtract the pedestals calibration")
    p.add_argument("--workers", type=worker_count, metavar="N", help="threads (default: every CPU)")

    p = command("ecc", cmd_ecc, "ECC errors of an orra96 run, per event",
                "For each event: the sample words with one flipped bit (corrected) and with two (detected only), "
                "then a summary.")
    p.add_argument("run", metavar="RUN")
    p.add_argument("--events", type=event_range, metavar="START:STOP", help="the events to check (default: all)")

    p = command("plot", cmd_plot, "draw one event's waveforms into a PNG or SVG file (needs tavroacq[plot])",
                "Sample value against time index (sample position for a channel without a time axis), one line per "
                "channel, window boundaries dotted.")
    p.add_argument("run", metavar="RUN")
    p.add_argument("event", metavar="EVENT", type=event_number)
    p.add_argument("--channels", type=channel_list, metavar="LIST",
                   help="e.g. 0,5,7 (default: every channel with samples)")
    p.add_argument("--pedestals", action="store_true", help="subtract the pedestals calibration")
    p.add_argument("-o", "--output", required=True, metavar="FILE", help="FILE.png or FILE.svg")
    return parser


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "plot" and Path(args.output).suffix.lower() not in (".png", ".svg"):
        parser.commands["plot"].error(f"argument -o/--output: {args.output!r} is neither a .png nor a .svg file")
    try:
        return args.handler(args)
    except (KeyboardInterrupt, Terminated) as e:
        stopped = "interrupted" if isinstance(e, KeyboardInterrupt) else "terminated"
        print(f"tavroacq {args.command}: {stopped}" + (
            "; the file being written was removed, the files finished before are whole" if args.command == "export"
            else ""), file=sys.stderr)
        return INTERRUPTED if isinstance(e, KeyboardInterrupt) else TERMINATED
    except BrokenPipeError:
        # The reader went away (`tavroacq show --raw RUN 0 | head`): quietly, as other tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except CommandError as e:
        print(f"tavroacq {args.command}: {e}", file=sys.stderr)
        return 1
    except Exception as e:  # the module's errors: what failed and where, in one line
        print(f"tavroacq {args.command}: {describe(e)}", file=sys.stderr)
        return 1
