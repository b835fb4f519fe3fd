"""tavroacq export RUN OUT_DIR: the events as CSV files, as export_csv writes them, with a count of
what was written and what was left out, and why."""

import os
import re
import signal
import sys
import time
import warnings
from pathlib import Path

import tavroacq
from tavroacq_tools.cli.core import EVENTS_PER_FILE, CommandError, counted, describe, duration_text, event_range, \
    open_run, path_text, run_name, shown, terminate, worker_count

NAME = "export"
HELP = "write events as CSV files (export_csv)"
DESCRIPTION = (
    "Writes the events as CSV files of 1000 events into OUT_DIR, as tavroacq.export_csv does, with a progress bar on "
    "a terminal (plain progress lines otherwise), then says how many events were written and which were left out, "
    "and why. Exit status 1 when any event was left out (the files written stay, each complete), unless "
    "--allow-missing. A file already in OUT_DIR is never replaced without --overwrite: the export then stops before "
    "writing anything. Ctrl-C cancels: the file being written is removed, the files finished before stay whole.")
STOPPED = "; the file being written was removed, the files finished before are whole"


def add_arguments(p):
    p.add_argument("run", metavar="RUN")
    p.add_argument("out_dir", metavar="OUT_DIR", help="an existing directory")
    p.add_argument("--events", type=event_range, metavar="START:STOP",
                   help="the events range(len)[START:STOP] (Python's slice rules; default: all); "
                        "write --events=-100: for a START below 0")
    p.add_argument("--pedestals", action="store_true", help="subtract the pedestals calibration")
    p.add_argument("--workers", type=worker_count, metavar="N", help="threads (default: every CPU)")
    p.add_argument("--overwrite", action="store_true", help="replace files of the same names in OUT_DIR")
    p.add_argument("--allow-missing", action="store_true",
                   help="exit status 0 even when events were left out (they are still listed)")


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


# The place an error's cause begins with: "event 7 (chunk 1, record 3): " or "event 7 (chunk 1,
# record 3: 48 bytes at byte offset 120 of /data/run/1.bin): ".
EVENT_PLACE = re.compile(r"event \d+ \(chunk (\d+), record \d+(?:: [^)]*)?\): ")
PAST_THE_END = re.compile(r"record \d+ of \S+ points to bytes \d+ to \d+ of (.+), which holds")


class LeftOut:
    """The `on_left_out` callable of export_csv: the events left out, grouped by reason (the same
    exception and the same cause but for its numbers; for a read error, the same chunk), each
    group keeping its indices as runs and the text of its first event's reason. Memory grows with
    the groups and runs, not with the events."""

    MAX_RUNS = 6  # runs of indices kept (and shown) per reason; the events of the others are counted

    def __init__(self, run_path):
        self.run_path = os.path.join(os.path.abspath(os.fsdecode(run_path)), "")
        self.count = 0
        self.groups = {}  # key -> Group

    class Group:
        def __init__(self, text):
            self.text, self.alike, self.runs, self.events, self.untold = text, True, [], 0, 0

    def __call__(self, index, error):
        self.count += 1
        key, text = self.reason(error)
        group = self.groups.get(key)
        if group is None:
            group = self.groups[key] = self.Group(text)
        elif group.alike and text != group.text:
            group.alike = False
        group.events += 1
        runs = group.runs
        if runs and index == runs[-1][1] + 1:
            runs[-1][1] = index
        elif len(runs) < self.MAX_RUNS:
            runs.append([index, index])
        else:
            group.untold += 1

    def reason(self, error):
        """(grouping key, text) of why an event was left out."""
        message = str(error)
        cause = error.__cause__
        detail = str(cause) if cause is not None else message
        place = EVENT_PLACE.search(detail)
        chunk = place.group(1) if place else None
        detail = (detail[place.end():] if place else detail).replace(self.run_path, "")
        read_error = isinstance(error, (IndexError, OSError))
        past_the_end = PAST_THE_END.match(detail)
        if past_the_end:
            text = f"records point past the end of {past_the_end.group(1)}"
        elif isinstance(error, ValueError) and cause is None:  # the pedestals do not fit the event
            text = f"does not fit the pedestal table: {detail}"
        else:
            text = f"{type(error).__name__}: {message}" + (f" ({detail})" if detail not in message else "")
        if read_error and chunk is not None:
            text += f" (chunk {chunk})"
        key = (type(error).__name__, re.sub(r"\d+", "#", message), chunk if read_error else None,
               re.sub(r"\d+", "#", detail))
        return key, shown(text, 300)

    def lines(self, limit=10):
        """One line per reason: 'events 3500 to 3999: records point past the end of 3.bin (chunk 3)'."""
        groups = sorted(self.groups.values(), key=lambda g: g.runs[0][0])
        out = []
        for g in groups[:limit]:
            numbers = ", ".join(str(a) if a == b else f"{a} to {b}" for a, b in g.runs)
            if g.untold:
                numbers += f" and {g.events - sum(b - a + 1 for a, b in g.runs):,} more"
            # Reasons alike but for their numbers: the first event's, as an example.
            text = g.text if g.alike else f"e.g. event {g.runs[0][0]}: {g.text}"
            out.append(f"{'event' if g.events == 1 else 'events'} {numbers}: {text}")
        if len(groups) > limit:
            rest = sum(g.events for g in groups[limit:])
            out.append(f"{counted(rest, 'more event')} for {counted(len(groups) - limit, 'other reason')}")
        return out

    def print_summary(self, summary):
        """`summary` (what was written), followed by what was left out, by reason."""
        reasons = self.lines()
        if len(reasons) == 1:
            print(f"{summary}; {self.count:,} left out: {reasons[0]}")
        elif reasons:
            print(f"{summary}; {self.count:,} left out:")
            for line in reasons:
                print(f"  {line}")
        else:
            print(summary)


def check_pedestals(acq, indices):
    """Stops before anything is written when the pedestals calibration cannot serve: no file, a
    file that cannot be read, or one whose table does not load (the export would write raw
    samples under the names of corrected ones)."""
    for i in indices[:50]:
        try:
            acq.arrays(i, i + 1)
        except Exception:  # this event does not read or parse: the export leaves it out and says why
            continue
        try:
            acq.arrays(i, i + 1, pedestals=True)
        except (OSError, ValueError) as e:
            if isinstance(e, ValueError) and "does not fit" in str(e):
                return  # a fault of some events, not of the table: they are left out and listed
            raise CommandError(f"{describe(e)}; nothing was written (leave out --pedestals for raw samples)") from None
        return


def run(args):
    acq = open_run(args.run)
    indices = range(len(acq))
    if args.events is not None:
        indices = indices[args.events]
    out = Path(args.out_dir)
    if not out.is_dir():
        raise CommandError(f"{path_text(out)}: no such directory")
    files = -(-len(indices) // EVENTS_PER_FILE)
    if not args.overwrite:
        for k in range(files):
            path = out / f"{acq.name} (chunk {k}).csv"
            if os.path.lexists(path):
                raise CommandError(f"{path_text(path)} is in the way: add --overwrite to replace the files of this "
                                   "export; nothing was written")
    if args.pedestals:
        check_pedestals(acq, indices)
    signal.signal(signal.SIGTERM, terminate)
    start = time.monotonic()
    progress = Progress(len(indices), f"export {run_name(acq)}", sys.stderr)
    left_out = LeftOut(acq.path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            tavroacq.export_csv(acq, indices, out, args.pedestals, workers=args.workers, progress=progress,
                                on_left_out=left_out)
        finally:
            progress.close()
    not_applied = []
    for w in caught:
        text = str(w.message)
        if text.startswith("pedestal correction was not applied"):
            not_applied.append(text)
        elif not (left_out.count and " left out of the CSV files " in text):  # listed below, by reason
            print(f"tavroacq export: warning: {shown(text, 2000)}", file=sys.stderr)
    written = len(indices) - left_out.count
    summary = (f"{counted(written, 'event')} of {run_name(acq)} written to {counted(files, 'CSV file')} in "
               f"{path_text(out)} ({duration_text(time.monotonic() - start)})")
    left_out.print_summary(summary)
    status = 0
    for text in not_applied:
        print(f"tavroacq export: {text}: the files hold raw samples", file=sys.stderr)
        status = 1
    if left_out.count and not args.allow_missing:
        print(f"tavroacq export: {counted(left_out.count, 'event')} of {len(indices):,} left out "
              "(--allow-missing accepts that)", file=sys.stderr)
        status = 1
    return status
