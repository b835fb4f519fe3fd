"""tavroacq ecc RUN: the sample words in error of an orra96 run, per event."""

import tavroacq
from tavroacq_tools.cli.core import CommandError, counted, describe, event_range, model_of, model_text, open_run, \
    run_name

NAME = "ecc"
HELP = "ECC errors of an orra96 run, per event"
DESCRIPTION = ("For each event: the sample words with one flipped bit (corrected) and with two (detected only), "
               "then a summary.")


def add_arguments(p):
    p.add_argument("run", metavar="RUN")
    p.add_argument("--events", type=event_range, metavar="START:STOP", help="the events to check (default: all)")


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


def run(args):
    acq = open_run(args.run)
    if model_of(acq) != "orra96":
        raise CommandError(f"{run_name(acq)} is a {model_text(acq)} run: only orra96 boards protect their samples "
                           "with an error-correcting code")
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
