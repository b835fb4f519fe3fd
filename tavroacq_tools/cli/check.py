"""tavroacq check RUN: what of an acquisition can be read, and what looks wrong."""

import json
import os

import tavroacq
from tavroacq_tools.cli import health
from tavroacq_tools.cli.core import counted, model_text, open_run, path_text, shown

NAME = "check"
HELP = "find what is lost, unreadable or suspicious in one acquisition"
DESCRIPTION = (
    "Checks the chunk files (a gap in their numbering, index records that point past the end of their data file, "
    "partial index records, empty chunks), the board model, the parser settings in metadata.yml (keys the parser "
    "does not read, values it does not take because of their type), the auxiliary files and the fit of the "
    "pedestals. Each finding says what it means for the reader. Exit status 0 when every event can be read "
    "(warnings listed), 1 when events or files are lost or unreadable; --strict makes warnings count too.")


def add_arguments(p):
    p.add_argument("run", metavar="RUN", help="the acquisition directory")
    p.add_argument("--json", action="store_true", help="print one JSON document instead")
    p.add_argument("--strict", action="store_true", help="exit status 1 for warnings too")
    p.add_argument("--trust-pickles", action="store_true",
                   help="unpickle the auxiliary files without restriction (they may then run code)")


def run(args):
    acq = open_run(args.run, trust_pickles=args.trust_pickles)
    chunks = tavroacq._chunk_health(acq)
    found = health.full(acq, chunks=chunks)
    failed = bool(found.errors or (args.strict and found.warnings))
    name = shown(os.path.basename(os.path.normpath(os.fsdecode(acq.path))))
    if args.json:
        print(json.dumps({
            "name": name, "path": path_text(os.path.abspath(acq.path)), "model": model_text(acq),
            "status": found.status(), "events_indexed": found.indexed, "events_readable": found.indexed - found.unreadable,
            "events_lost": found.lost, "summary": found.summary(), "exit_status": int(failed),
            "findings": [f._asdict() for f in found.findings]}, indent=2))
        return int(failed)
    print(f"{name}: {model_text(acq)} board, {counted(found.indexed, 'event')} indexed in "
          f"{counted(len(chunks), 'chunk')}")
    for f in found.findings:
        print(f"{f.severity}: {f.message}")
    print(f"{found.status()}: {found.summary()}")
    return int(failed)
