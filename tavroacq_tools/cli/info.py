"""tavroacq info RUN: metadata, chunks, event sizes, auxiliary files and health of one acquisition."""

import json
import os

from tavroacq_tools.cli import health
from tavroacq_tools.cli.core import AUXILIARY, brief, describe, disk_bytes, jsonable, model_text, open_run, \
    path_text, print_table, shape_text, shown, size_text, table_shape

NAME = "info"
HELP = "metadata, chunks, event sizes, auxiliary files and health of one acquisition"
MAX_KEYS = 1000  # of a dictionary loaded from an auxiliary file, listed


def add_arguments(p):
    p.add_argument("run", metavar="RUN", help="the acquisition directory")
    p.add_argument("--json", action="store_true", help="print one JSON document instead")
    p.add_argument("--trust-pickles", action="store_true",
                   help="unpickle the auxiliary files without restriction (they may then run code)")


def auxiliary_report(prop, file_name, loaded):
    entry = {"file": file_name}
    status, value = loaded
    entry["status"] = status
    if status == "error":
        entry["error"] = describe(value)
        if health.refused_by_restriction(value):
            entry["error"] += "; if you trust this acquisition's files, add --trust-pickles"
        return entry
    if status == "absent":
        return entry
    entry["type"] = type(value).__name__
    if isinstance(value, dict):
        keys = list(value)[:MAX_KEYS]
        entry["keys"] = [shown(k, 80) if isinstance(k, str) else brief(k, cells=5, width=80) for k in keys]
        if len(value) > MAX_KEYS:
            entry["keys_total"] = len(value)
    if prop == "pedestals_calibration":
        table = health.pedestal_table(value)
        if table is None:
            entry["shape"] = None
        else:
            dims, complete = table_shape(table)
            entry["shape"] = [list(d) if isinstance(d, tuple) else d for d in dims]
            if not complete:
                entry["shape_complete"] = False
    return entry


def info_report(acq):
    table = acq.chunk_table()
    metadata = acq.metadata
    events = sum(r[0] for r in table)
    sized = [r for r in table if r[0] > 0]
    auxiliary = health.load_auxiliary(acq)
    found = health.full(acq, auxiliary)
    return {
        "name": shown(os.path.basename(os.path.normpath(os.fsdecode(acq.path)))),
        "path": path_text(os.path.abspath(acq.path)),
        "model": model_text(acq),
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
        "auxiliary_files": {prop: auxiliary_report(prop, f, auxiliary[prop]) for prop, f, _ in AUXILIARY},
        "health": health_report(found),
    }


def health_report(found):
    return {"status": found.status(), "summary": found.summary(), "events_lost": found.lost,
            "findings": [{"severity": f.severity, "code": f.code, "message": f.message, "events": f.events}
                         for f in found.findings]}


def mapping_lines(title, mapping):
    print(f"{title}:")
    if not isinstance(mapping, dict) or not mapping:
        print(f"  {brief(mapping) if not isinstance(mapping, dict) else '(none)'}")
        return
    keys = [shown(k, 60) if isinstance(k, str) else brief(k, cells=5, width=60) for k in list(mapping)[:200]]
    width = max(len(k) for k in keys)
    for key, value in zip(keys, mapping.values()):
        print(f"  {key.ljust(width)}  {brief(value)}")
    if len(mapping) > len(keys):
        print(f"  ... ({len(mapping) - len(keys):,} more keys)")


def run(args):
    acq = open_run(args.run, trust_pickles=args.trust_pickles)
    report = info_report(acq)
    if args.json:
        print(json.dumps(report, indent=2))
        return 0
    print(f"{report['name']}: {report['model']} board, {report['events']} events in {len(report['chunks'])} chunks, "
          f"{size_text(report['size_bytes'])}")
    print(f"path: {report['path']}")
    mapping_lines("params", acq.metadata.get("params"))
    mapping_lines("registers", acq.metadata.get("registers"))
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
                dims = [tuple(d) if isinstance(d, list) else d for d in shape or []]
                text += f", table of shape {shape_text(dims)}" if shape else ", no table of pedestals"
                if entry.get("shape_complete") is False:
                    text += " (not every row checked)"
            elif "keys" in entry:
                keys = entry["keys"]
                total = entry.get("keys_total", len(keys))
                text += f" of {total} keys ({', '.join(keys[:8])}{', ...' if total > 8 else ''})"
        elif entry["status"] == "error":
            text = f"does not load: {entry['error']}"
        else:
            text = "absent"
        print(f"  {entry['file']}: {text}")
    print("chunks:")
    print_table(["CHUNK", "EVENTS", "DATA BYTES", "INDEX BYTES"],
                [[c["chunk"], c["events"], c["data_bytes"], c["index_bytes"]] for c in report["chunks"]])
    print("health:")
    for f in report["health"]["findings"]:
        print(f"  {f['severity']}: {f['message']}")
    print(f"  {report['health']['status']}: {report['health']['summary']}")
    return 0
