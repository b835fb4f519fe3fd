"""tavroacq ls DIR: the acquisitions in DIR, one line each (DIR itself when it is one)."""

import os
from pathlib import Path

import tavroacq
from tavroacq_tools.cli import health
from tavroacq_tools.cli.core import AUXILIARY, CommandError, model_text, open_failure, open_run, path_text, \
    print_table, shown, size_text

NAME = "ls"
HELP = "list the acquisitions in a directory"
DESCRIPTION = ("One line per acquisition in DIR (or for DIR itself when it is an acquisition): name, board model, "
               "events, chunks, size on disk, the auxiliary files present, and a one-word status from a quick check "
               "(ok; warnings; damaged: events are lost or cannot be read; 'tavroacq check RUN' tells what). An "
               "acquisition that does not open is listed with the reason.")


def add_arguments(p):
    p.add_argument("dir", metavar="DIR")


def is_acquisition(path):
    try:
        return tavroacq.is_acquisition(path)
    except ValueError:  # a name that is not UTF-8, which the module refuses: listed as not opening
        return os.path.isfile(os.path.join(path, "metadata.yml"))


def _row(path, name):
    """The table row of the acquisition at `path`."""
    acq = open_run(path)
    chunks = tavroacq._chunk_health(acq)
    status = health.quick(acq, chunks).status()
    size = sum(c[1] + c[2] for c in chunks)
    for file_name in ["metadata.yml"] + [f for _, f, _ in AUXILIARY]:
        try:
            size += os.stat(os.path.join(path, file_name)).st_size
        except OSError:
            pass
    aux = [tag for _, f, tag in AUXILIARY if os.path.isfile(os.path.join(path, f))]
    return [shown(name, 80), model_text(acq), sum(c[0] for c in chunks), len(chunks), size_text(size),
            ",".join(aux) or "-", status]


def run(args):
    root = Path(args.dir)
    if not root.is_dir():
        raise CommandError(f"{path_text(root)}: not a directory")
    if is_acquisition(root):  # a run itself: its own line
        entries = [(root, root.resolve().name or str(root))]
    else:
        entries = [(root / name, name) for name in sorted(os.listdir(root))]
    rows, broken = [], []
    for path, name in entries:
        if not is_acquisition(path):
            continue
        try:
            rows.append(_row(path, name))
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:  # one run that does not open (or worse) never stops the listing
            if isinstance(e, CommandError):
                reason = str(e)
            elif isinstance(e, UnicodeError):
                reason = "its name is not UTF-8, and tavroacq opens UTF-8 paths only"
            else:
                reason = open_failure(path, e)
            broken.append((name, reason))
    if rows:
        print_table(["NAME", "MODEL", "EVENTS", "CHUNKS", "SIZE", "AUXILIARY", "STATUS"], rows)
    for name, reason in broken:
        print(f"{shown(name, 80)}: does not open: {reason}")
    if not rows and not broken:
        print(f"no acquisitions in {path_text(root)} (an acquisition is a directory holding metadata.yml)")
    return 0
