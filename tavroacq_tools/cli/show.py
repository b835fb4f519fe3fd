"""tavroacq show RUN EVENT: one event, its channels summed up, or its packet in hex."""

import sys

from tavroacq_tools.cli.core import event_number, event_place, model_text, open_run, print_table, run_name

NAME = "show"
HELP = "one event: its channels summed up, or its packet in hex"
DESCRIPTION = "Per channel of the parsed event: window labels, sample count, minimum, mean and maximum."


def add_arguments(p):
    p.add_argument("run", metavar="RUN")
    p.add_argument("event", metavar="EVENT", type=event_number, help="global event index (0, 1, ...)")
    p.add_argument("--raw", action="store_true", help="a hex dump of the event's packet instead")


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


def hex_dump(data, out):
    """hexdump -C: offset, 16 bytes in two groups of eight, the printable ones as text."""
    for offset in range(0, len(data), 16):
        row = data[offset:offset + 16]
        hexes = " ".join(f"{b:02x}" for b in row[:8]) + "  " + " ".join(f"{b:02x}" for b in row[8:])
        text = "".join(chr(b) if 32 <= b < 127 else "." for b in row)
        out.write(f"{offset:08x}  {hexes:<48}  |{text}|\n")
    out.write(f"{len(data):08x}\n")


def run(args):
    acq = open_run(args.run)
    if args.raw:
        hex_dump(acq.raw_event(args.event)["rawdata"], sys.stdout)
        return 0
    event = acq[args.event]
    raw_length = len(acq.raw_event(args.event)["rawdata"])
    place = event_place(acq.chunk_table(), args.event)
    where = f" (chunk {place[0]}, record {place[1]})" if place else ""
    print(f"{run_name(acq)} event {args.event}{where}: {model_text(acq)} board, {raw_length} bytes")
    rows = []
    for channel, (samples, labels) in enumerate(zip(event["data"], event["window_labels"])):
        if samples:
            rows.append([channel, label_runs(labels), len(samples), f"{min(samples):g}",
                         f"{sum(samples) / len(samples):.2f}", f"{max(samples):g}"])
        else:
            rows.append([channel, label_runs(labels), 0, "-", "-", "-"])
    print_table(["CHANNEL", "WINDOWS", "SAMPLES", "MIN", "MEAN", "MAX"], rows)
    return 0
