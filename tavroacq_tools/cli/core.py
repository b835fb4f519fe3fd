"""What the commands share: argument types, the safe display of text and values that come from an
acquisition, tables and counts, and the exit conventions.

Anything read from an acquisition (directory names, metadata keys and values, auxiliary files,
error details that quote them) may come from someone else: it goes through `shown` or `brief`
before it reaches the terminal, so a name cannot move the cursor or retitle the window, a name that
is not UTF-8 cannot stop a listing, and a value of shared rows or a huge integer cannot take the
machine's memory or time.
"""

import argparse
import math
import os
import sys
import unicodedata

import tavroacq

EXIT_OK = 0
EXIT_FAILED = 1  # the command failed, or found what it looks for (lost events)
EXIT_USAGE = 2  # bad arguments (argparse's own status)
INTERRUPTED = 130  # the shells' status for a process ended by SIGINT
TERMINATED = 143  # ... and by SIGTERM

# The auxiliary files: property, file name, and the short tag `ls` shows.
AUXILIARY = (
    ("readout_metadata", "readout_metadata", "readout"),
    ("pedestals_calibration", "pedestals_calibration", "pedestals"),
    ("timing_calibration", "timing_calibration", "timing"),
    ("adc_to_mv_calibration", "adc2mv_calibration", "adc2mv"),
)
EVENTS_PER_FILE = 1000  # what export_csv writes per file


class CommandError(Exception):
    """A failure the command reports in one line, exit status 1."""


class Terminated(BaseException):
    """SIGTERM (a batch system ending the job), raised as KeyboardInterrupt is for Ctrl-C: where
    the export checks for signals, which cancels it. A BaseException, so that no `except
    Exception` takes it for an error."""


def terminate(signum, frame):
    raise Terminated


# --- text from an acquisition ---------------------------------------------------------------------

_NAMED_ESCAPES = {"\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
# Characters that do not draw themselves: controls (C0, DEL, C1, whose escape sequences a terminal
# obeys), format characters (direction overrides that reorder what follows), line and paragraph
# separators, and lone surrogates (bytes that were not UTF-8, as the file system decoder keeps them).
_UNSHOWN = {"Cc", "Cf", "Cs", "Zl", "Zp"}


def _escape(ch):
    if ch in _NAMED_ESCAPES:
        return _NAMED_ESCAPES[ch]
    code = ord(ch)
    if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8, kept by surrogateescape
        return f"\\x{code - 0xDC00:02x}"
    if unicodedata.category(ch) in _UNSHOWN:
        return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"
    return ch


def shown(text, limit=None):
    """`text` (str or bytes, e.g. a file name) as it may be printed: control and format characters
    and bytes that are not UTF-8 as backslash escapes (a backslash itself doubled, so that every
    escape reads one way), at most `limit` characters of it."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "surrogateescape")
    elif not isinstance(text, str):
        text = str(text)
    more = 0
    if limit is not None and len(text) > limit:
        more, text = len(text) - limit, text[:limit]
    if not (text.isprintable() and "\\" not in text):
        text = "".join(_escape(ch) if not ch.isprintable() or ch == "\\" else ch for ch in text)
    return text + (f"... ({more:,} more characters)" if more else "")


def path_text(path):
    return shown(os.fspath(path))


# --- values from an acquisition -------------------------------------------------------------------

SEQUENCES = (list, tuple, set, frozenset)
# An integer of more bits is shown by its size: turning it into digits takes quadratic time (or
# raises, past the interpreter's own limit).
SHOWN_INT_BITS = 256


def int_text(value):
    bits = abs(value).bit_length()
    if bits <= SHOWN_INT_BITS:
        return str(value)
    return f"<int of about {int(bits * math.log10(2)) + 1:,} digits>"


def brief(value, cells=200, width=400):
    """A one-line text of `value` that visits at most `cells` elements of the containers in it and
    is at most about `width` characters long: containers show their first elements and how many
    there are, long texts their start, huge integers their size."""
    budget = [cells]
    text = _brief(value, budget, 0)
    return text if len(text) <= width else text[:width] + " ..."


def _brief(value, budget, depth):
    if value is None or isinstance(value, (bool, float)):
        return repr(value)
    if isinstance(value, int):
        return int_text(value)
    if isinstance(value, str):
        return shown(value, 200)
    if isinstance(value, (bytes, bytearray)):
        return f"<{len(value):,} bytes>"
    if isinstance(value, dict):
        return _brief_items(value, budget, depth, "{}", value.items(), pairs=True)
    if isinstance(value, (set, frozenset)):
        return _brief_items(value, budget, depth, "{}", value) if value else f"{type(value).__name__}()"
    if isinstance(value, (list, tuple)):
        return _brief_items(value, budget, depth, "[]" if isinstance(value, list) else "()", value)
    shape = getattr(value, "shape", None)
    if isinstance(shape, tuple):  # a numpy array
        return f"<{type(value).__name__} {getattr(value, 'dtype', '?')} of shape {shape_text(list(shape))}>"
    try:
        text = repr(value)
    except Exception as e:  # a trusted object's own repr: whatever it does, the listing goes on
        text = f"<{type(value).__name__}: repr failed: {type(e).__name__}>"
    return shown(text, 200)


def _brief_items(value, budget, depth, brackets, items, pairs=False):
    """The first items of a container while the budget lasts, then how many there are."""
    n = len(value)
    if depth >= 8 or budget[0] <= 0:
        return f"<{type(value).__name__} of {n:,} items>" if n else brackets
    parts = []
    for item in items:
        if budget[0] <= 0:
            break
        budget[0] -= 1
        if pairs:
            parts.append(f"{_brief(item[0], budget, depth + 1)}: {_brief(item[1], budget, depth + 1)}")
        else:
            parts.append(_brief(item, budget, depth + 1))
    if len(parts) < n:
        parts.append(f"... ({n:,} items)")
    trailing = "," if brackets == "()" and n == 1 else ""  # a one-item tuple reads as one
    return brackets[0] + ", ".join(parts) + trailing + brackets[1]


def jsonable(value, cells=100_000, depth=32):
    """`value` as JSON can hold it (keys as text), visiting at most `cells` elements and `depth`
    levels: what lies beyond, a huge integer, or a value of a type JSON does not know, is replaced
    by its `brief` text."""
    budget = [cells]
    return _jsonable(value, budget, depth)


def _jsonable(value, budget, depth):
    budget[0] -= 1
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return value if abs(value).bit_length() <= SHOWN_INT_BITS else int_text(value)
    if isinstance(value, float):
        return value if math.isfinite(value) else repr(value)
    if isinstance(value, (dict, list, tuple)):
        if depth <= 0 or len(value) > budget[0]:
            return brief(value, cells=20)
        if isinstance(value, dict):
            return {k if isinstance(k, str) else brief(k, cells=20): _jsonable(v, budget, depth - 1)
                    for k, v in value.items()}
        return [_jsonable(v, budget, depth - 1) for v in value]
    return brief(value, cells=20)


def table_shape(table, cells=100_000):
    """(dims, complete) of a nested table, walked level by level without flattening it: each level
    looks at every distinct row of the level above once (rows shared many times over, as a pickle's
    memo makes them, count once), and the walk stops after `cells` elements (complete False). A
    level of rows of different lengths is given as (shortest, longest). A numpy array gives its
    shape."""
    shape = getattr(table, "shape", None)
    if isinstance(shape, tuple):
        return [int(d) for d in shape], True
    dims, level, visited = [], [table], 0
    while level and all(isinstance(row, SEQUENCES) for row in level):
        lengths = {len(row) for row in level}
        dims.append(min(lengths) if len(lengths) == 1 else (min(lengths), max(lengths)))
        below, seen, leaves = [], set(), False
        for row in level:
            for item in row:
                visited += 1
                if visited > cells:
                    return dims, False
                if not isinstance(item, SEQUENCES):
                    leaves = True
                elif id(item) not in seen:
                    seen.add(id(item))
                    below.append(item)
        if leaves and below:  # rows and numbers side by side: no further level
            return dims, True
        level = below
    return dims, True


def shape_text(dims):
    return " x ".join(f"({d[0]} to {d[1]})" if isinstance(d, tuple) else str(d) for d in dims)


# --- errors ---------------------------------------------------------------------------------------


def describe(error):
    """'Type: message (CauseType: cause)' in one line: what failed and, from the cause, where. A
    YAML error names the file, line and column."""
    text = f"{type(error).__name__}: {_one_line(error)}"
    cause = error.__cause__
    if cause is not None:
        text += f" ({type(cause).__name__}: {_one_line(cause)})"
    return text


def _one_line(error):
    mark = getattr(error, "problem_mark", None)
    if mark is not None and getattr(error, "problem", None):  # yaml's MarkedYAMLError
        where = f"line {mark.line + 1}, column {mark.column + 1}"
        context = f" ({error.context})" if getattr(error, "context", None) else ""
        return shown(f"{where}: {error.problem}{context}", 2000)
    return shown(" ".join(str(error).split("\n")), 2000)


def open_failure(path, error):
    """Why an acquisition does not open, in one line; a YAML error names metadata.yml."""
    text = describe(error)
    if getattr(error, "problem_mark", None) is not None:
        text = f"{path_text(os.path.join(path, 'metadata.yml'))}: {text}"
    return text


# --- argument types: a bad value is argparse's usage line and error, exit status 2 ---------------


def whole_number(text, lowest, expected, highest=None):
    """An integer from `lowest` to `highest` (if given); else the usage error "expected <expected>,
    got '<text>'"."""
    try:
        value = int(text)
    except ValueError:
        value = lowest - 1
    if value < lowest or (highest is not None and value > highest):
        raise argparse.ArgumentTypeError(f"expected {expected}, got {text!r}")
    return value


def bounds(text, expected):
    """START:STOP, either side optional, as (start, stop) with None for a side left out; else the
    usage error "expected <expected>, got '<text>'"."""
    start, colon, stop = text.partition(":")
    try:
        if not colon:
            raise ValueError
        return tuple(int(v) if v.strip() else None for v in (start, stop))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected {expected}, got {text!r}") from None


def event_number(text):
    return whole_number(text, 0, "an event number (0, 1, ...)")


def event_range(text):
    """START:STOP, either side optional, as a Python slice of the events (negative counts from the end)."""
    return slice(*bounds(text, "START:STOP (e.g. 0:1000, 500:, :100)"))


def worker_count(text):
    return whole_number(text, 1, "a number of threads (1 or more)")


MAX_CHANNEL = 65535


def channel_list(text):
    """Channel numbers and ranges separated by commas: 0-3,8 is [0, 1, 2, 3, 8] (in the order
    given, each once)."""
    channels = []
    try:
        for part in text.split(","):
            first, dash, last = part.strip().partition("-")
            lo = int(first)
            hi = int(last) if dash else lo
            if not 0 <= lo <= hi <= MAX_CHANNEL or (first.strip() != first or last.strip() != last):
                raise ValueError
            channels.extend(range(lo, hi + 1))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected channel numbers and ranges separated by commas (e.g. 0-3,8), got {text!r}") from None
    return list(dict.fromkeys(channels))


# --- output ---------------------------------------------------------------------------------------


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


def counted(n, noun, plural=None):
    return f"{n:,} {noun if n == 1 else plural or noun + 's'}"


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


# --- acquisitions ---------------------------------------------------------------------------------


def open_run(path, trust_pickles=False):
    """The acquisition at `path`; a metadata.yml that is not YAML fails in one line that names the
    file, line and column."""
    try:
        return tavroacq.Acquisition(path, trust_pickles=trust_pickles)
    except Exception as e:
        if getattr(e, "problem_mark", None) is not None:
            raise CommandError(open_failure(path, e)) from None
        raise


def run_name(acq):
    """The acquisition's name as it may be printed (the module's `name` refuses one that is not
    UTF-8; its path still has it)."""
    return path_text(os.path.basename(os.path.normpath(os.fsdecode(acq.path))) or acq.path)


def model_of(acq):
    params = acq.params
    return params.get("model", "?") if isinstance(params, dict) else "?"


def model_text(acq):
    model = model_of(acq)
    return shown(model, 60) if isinstance(model, str) else brief(model, cells=5, width=60)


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
