"""The health of an acquisition, for `check`, `info` and `ls`: what of it can be read, and what
looks wrong. Each finding says what was found and what it means for the reader of the run.

Errors are what loses data: events (or bytes, or a file) that exist and are never read or cannot
be read. Warnings are legal but probably not what the writer meant: settings the parser does not
read, or does not take because of their type, and empty chunks.

`quick` reads what `ls` reads (the directory listing, the sizes and records of the index files,
the parameters); `full` adds the auxiliary files and whether the pedestals fit the run.
"""

import difflib
import os
import pickle
import re
from typing import NamedTuple

import tavroacq
from tavroacq_tools.cli.core import AUXILIARY, brief, counted, describe, shape_text, shown, table_shape

ERROR, WARNING = "error", "warning"
CHUNK_FILE = re.compile(r"(0|[1-9][0-9]*)\.(bin|idx)")
GEOMETRY = ("model", "channels", "windows", "samples")


class Finding(NamedTuple):
    severity: str  # ERROR or WARNING
    code: str  # gap, past_end, partial_record, empty_chunk, unsupported_model, auxiliary, pedestals,
    #            unknown_setting, ignored_setting
    message: str  # what was found, and what it means for the reader
    events: int = 0  # events it makes unreadable


class Health(NamedTuple):
    indexed: int  # events the index files of the chunks that are read hold (len(acq))
    unreadable: int  # of those, the events that cannot be read or parsed
    after_gap: int  # events in chunks after a gap (or a partial index record), never read
    findings: list

    @property
    def lost(self):
        return self.unreadable + self.after_gap

    @property
    def errors(self):
        return [f for f in self.findings if f.severity == ERROR]

    @property
    def warnings(self):
        return [f for f in self.findings if f.severity == WARNING]

    def status(self):
        """One word: ok, warnings, or damaged (something is lost or cannot be read)."""
        return "damaged" if self.errors else "warnings" if self.warnings else "ok"

    def summary(self):
        total = self.indexed + self.after_gap
        if not self.lost:
            text = f"every one of the {counted(total, 'event')} can be read" if total else "no events"
        else:
            text = f"{total - self.lost:,} of {counted(total, 'event')} can be read, {self.lost:,} cannot"
        tally = [counted(len(self.errors), "error"), counted(len(self.warnings), "warning")]
        return f"{text} ({', '.join(tally)})"


def quick(acq, chunks=None):
    """The findings `ls` can afford: chunk files, index records, settings. `chunks`: the result of
    tavroacq._chunk_health(acq), when the caller has it already."""
    chunks = tavroacq._chunk_health(acq) if chunks is None else chunks
    path = os.fsdecode(acq.path)
    findings = []
    unreadable = partial = 0
    first = 0
    for k, (events, data_bytes, index_bytes, past_end, lo, hi) in enumerate(chunks):
        if past_end:
            if past_end == 1:
                records, verb, span = f"record {lo}", "points", f"event {first + lo}"
            elif past_end == hi - lo + 1:
                records, verb, span = f"records {lo} to {hi}", "point", f"events {first + lo} to {first + hi}"
            else:
                records, verb = f"{past_end:,} records between {lo} and {hi}", "point"
                span = f"{past_end:,} events between {first + lo} and {first + hi}"
            findings.append(Finding(
                ERROR, "past_end", f"chunk {k}: {records} of {k}.idx {verb} past the end of {k}.bin "
                                   f"({counted(data_bytes, 'byte')}): {span} cannot be read", past_end))
            unreadable += past_end
        if index_bytes % 8:
            findings.append(Finding(
                ERROR, "partial_record",
                f"chunk {k}: {k}.idx ends in a partial record ({index_bytes % 8} of 8 bytes): the event it was "
                "written for is never read (a run still being written looks so too)", 1))
            partial += 1
        if events == 0:
            if data_bytes:
                findings.append(Finding(
                    ERROR, "empty_chunk",
                    f"chunk {k} has no index records: the {counted(data_bytes, 'byte')} of {k}.bin are never read"))
            else:
                findings.append(Finding(WARNING, "empty_chunk", f"chunk {k} holds no events"))
        first += events
    after_gap = _gap(path, len(chunks), findings)
    settings = _settings(acq)
    if any(f.code == "unsupported_model" for f in settings):
        unreadable = first  # none parses
    return Health(first, unreadable, after_gap + partial, findings + settings)


def _gap(path, n, findings):
    """A finding for the chunk files numbered n and above (none is read: chunk n does not open);
    the events their index files hold."""
    present = {}
    try:
        names = os.listdir(path)
    except OSError:
        return 0
    for name in names:
        m = CHUNK_FILE.fullmatch(name)
        if m and int(m.group(1)) >= n:
            present.setdefault(int(m.group(1)), set()).add(m.group(2))
    if not present:
        return 0
    def size(name):
        try:
            return os.stat(os.path.join(path, name)).st_size
        except OSError:  # gone meanwhile
            return 0

    after = sorted(k for k in present if k > n)
    events = sum(size(f"{k}.idx") // 8 for k in after if "idx" in present[k])
    mine = present.get(n, set())
    missing = " and ".join(f"{n}.{kind}" for kind in ("bin", "idx") if kind not in mine)
    text = f"chunk {n} is missing ({missing} absent), so no chunk after it is read"
    if after:
        numbers = str(after[0]) if len(after) == 1 else f"{after[0]} to {after[-1]}"
        text += f": {counted(events, 'event')} in {counted(len(after), 'chunk')} after the gap ({numbers}) are never read"
    if "idx" in mine:
        records = size(f"{n}.idx") // 8
        events += records
        text += f"; nor are the {counted(records, 'record')} of {n}.idx"
    if "bin" in mine:
        text += f"; nor are the {counted(size(f'{n}.bin'), 'byte')} of {n}.bin"
    findings.append(Finding(ERROR, "gap", text, events))
    return events


KIND_TEXT = {"text": "a quoted text", "negative": "a negative number", "float": "not an integer",
             "bool": "a boolean", "null": "empty (null)", "sequence": "a list", "mapping": "a mapping",
             "unsigned": "an integer"}


def _number(n):
    return f"{n} (0x{n:X})" if n > 9 else str(n)


def _settings(acq):
    family, unsupported, settings, unknown = tavroacq._settings_check(acq)
    if family is None:
        return [Finding(ERROR, "unsupported_model", f"{shown(unsupported, 600)}: no event can be parsed")]
    params = acq.params if isinstance(acq.params, dict) else {}
    findings = []
    known = [s[0] for s in settings]
    for key, default, expected, found, used in settings:
        if found is None or used:
            continue
        wants = "a non-negative integer" if expected == "unsigned" else "hexadecimal digits in quotes"
        findings.append(Finding(
            WARNING, "ignored_setting",
            f"params.{key} is {KIND_TEXT.get(found, found)} ({brief(params.get(key), cells=5, width=60)}): the "
            f"{family} parser takes {wants} and uses its default {_number(default)} instead"))
    for key in unknown:
        near = difflib.get_close_matches(key, known + list(GEOMETRY), n=1, cutoff=0.7)
        hint = ""
        if near and near[0] in known:
            default = next(s[1] for s in settings if s[0] == near[0])
            unset = all(s[3] is None for s in settings if s[0] == near[0])
            hint = f"; did you mean {near[0]}?" + (f" (not set: it takes its default {_number(default)})" if unset else "")
        elif near:
            hint = f"; did you mean {near[0]}?"
        findings.append(Finding(
            WARNING, "unknown_setting",
            f"params.{shown(key, 80)} is not a setting of {family} boards: the parser does not read it{hint}"))
    return findings


def load_auxiliary(acq):
    """{property: ("absent", None) | ("loaded", value) | ("error", exception)} for the four
    auxiliary files."""
    out = {}
    for prop, file_name, _ in AUXILIARY:
        if not os.path.isfile(os.path.join(acq.path, file_name)):
            out[prop] = ("absent", None)
            continue
        try:
            out[prop] = ("loaded", getattr(acq, prop))
        except Exception as e:
            out[prop] = ("error", e)
    return out


def refused_by_restriction(error):
    return isinstance(error, pickle.UnpicklingError) and "trust_pickles=True" in str(error)


def pedestal_table(value):
    """Where the export looks for the table: under "data", or first in a list or tuple."""
    if isinstance(value, dict):
        return value.get("data", value.get(b"data"))
    if isinstance(value, (list, tuple)) and value:
        return value[0]
    return None


def full(acq, auxiliary=None, chunks=None):
    """Every finding: `quick`'s, then the auxiliary files (loaded unless `auxiliary`, the result
    of load_auxiliary, is given) and the fit of the pedestals to the run."""
    health = quick(acq, chunks)
    auxiliary = load_auxiliary(acq) if auxiliary is None else auxiliary
    findings = list(health.findings)
    for prop, file_name, _ in AUXILIARY:
        status, value = auxiliary[prop]
        if status != "error":
            continue
        if refused_by_restriction(value):
            findings.append(Finding(
                WARNING, "auxiliary", f"{file_name} names a class or function outside plain data ({describe(value)}): "
                                      "it loads only when trusted (--trust-pickles)"))
        else:
            findings.append(Finding(ERROR, "auxiliary", f"{file_name} does not load: {describe(value)}"))
    findings += _pedestals(acq, auxiliary["pedestals_calibration"], health.indexed - health.unreadable)
    return health._replace(findings=findings)


def _pedestals(acq, loaded, readable):
    status, value = loaded
    if status != "loaded":
        return []
    params = acq.params
    geometry = [params.get(k) for k in ("channels", "windows", "samples")]
    table = pedestal_table(value)
    if table is None:
        return [Finding(ERROR, "pedestals", "pedestals_calibration holds no table of pedestals (a dict with \"data\", "
                                            "or a list whose first item is the table): a corrected export writes "
                                            "raw samples")]
    dims, complete = table_shape(table)
    lows = [d[0] if isinstance(d, tuple) else d for d in dims]
    if complete and len(lows) >= 3 and all(isinstance(g, int) for g in geometry):
        short = [f"{name} ({have} of {want})" for name, have, want in zip(("channels", "windows", "samples"), lows,
                                                                            geometry) if have < want]
        if short:
            return [Finding(ERROR, "pedestals",
                            f"the pedestal table ({shape_text(dims)}) is smaller than the run's geometry "
                            f"({' x '.join(map(str, geometry))}) in {', '.join(short)}: a corrected export leaves "
                            "out the events that reach past it")]
    elif complete and len(lows) < 3:
        return [Finding(ERROR, "pedestals", f"the pedestal table has {len(lows)} levels ({shape_text(dims)}), not "
                                            "channel x window x sample: a corrected export writes raw samples")]
    if not readable:
        return []
    # The export reads the table with its own reader (plain values only): what it makes of the
    # first event that parses tells whether a corrected export can use the table.
    for first in range(min(len(acq), 50)):
        try:
            acq.arrays(first, first + 1)
        except Exception:  # this event does not read or parse (a finding of its own): the next one
            continue
        try:
            acq.arrays(first, first + 1, pedestals=True)
        except ValueError as e:
            return [Finding(ERROR, "pedestals", f"{describe(e)}: a corrected export cannot use the table")]
        return []
    return []
