"""One acquisition on Dask: its CSV export spread over a dask.distributed cluster, and its events
as a dask.bag of array batches.

    from dask.distributed import Client
    from tavroacq_tools.dask import arrays, export_csv
    export_csv(Client("scheduler:8786"), tavroacq.Acquisition("/shared/run_7"), range(n), "/shared/out", True)
    batches = arrays(tavroacq.Acquisition("/shared/run_7"), 1000, library="ak")

Every worker must see the acquisition and the output directory under the same paths (a shared file
system): `Acquisition` objects travel by path. Needs `pip install tavroacq[dask]`.
"""

import os
import re
import shutil
import tempfile
import threading
import warnings

EVENTS_PER_FILE = 1000
EXTRA = "pip install tavroacq[dask]"
# The two warnings of tavroacq.export_csv: what was left out, and pedestals not applied.
LEFT_OUT = re.compile(r"(\d+) of \d+ events? (?:was|were) left out of the CSV files \((?:index|indices) "
                      r"([\d, .]+)\); event \d+ (.*)", re.S)
PEDESTALS = "pedestal correction was not applied: "
FIRST_LEFT_OUT = 5
CHUNK_NAME = re.compile(r"(.*) \(chunk (\d+)\)\.csv", re.S)

# warnings.catch_warnings is process-wide: the exports of one worker process take turns (each
# already runs on every core of its machine).
_CATCHING = threading.Lock()


def _distributed():
    try:
        import distributed
    except ImportError as e:
        raise ImportError(f"tavroacq_tools.dask needs dask.distributed: {EXTRA}") from e
    return distributed


def arrays(acq, step_size=1000, *, library="np", pedestals=False):
    """A `dask.bag.Bag` with one element per batch of `step_size` events, in order: element k is
    `acq.arrays(k * step_size, (k + 1) * step_size, library=library, pedestals=pedestals)`, so that
    `.compute()` gives the list of batches that `list(acq.iterate(step_size, library=library,
    pedestals=pedestals))` gives. The events are counted here, when the bag is made; each batch
    is read where it is computed. Arguments are checked (and refused) as `acq.iterate` checks them."""
    try:
        import dask.bag
    except ImportError as e:
        raise ImportError(f"tavroacq_tools.dask needs dask: {EXTRA}") from e
    acq.iterate(step_size, library=library, pedestals=pedestals)  # refuses what iterate refuses
    n = len(acq)
    starts = list(range(0, n, step_size))
    if not starts:
        return dask.bag.from_sequence([], npartitions=1)
    ranges = dask.bag.from_sequence([(s, min(s + step_size, n)) for s in starts], partition_size=1)
    return ranges.map(_batch, acq, library, pedestals)


def _batch(bounds, acq, library, pedestals):
    return acq.arrays(bounds[0], bounds[1], library=library, pedestals=pedestals)


def export_csv(client, acq, indices, out_dir, pedestals_correction, *, files_per_task=1):
    """Exports like `tavroacq.export_csv(acq, indices, out_dir, pedestals_correction)`, in tasks
    of `files_per_task` whole files of 1000 events on the `dask.distributed` client's workers:
    the same files, names and bytes ("<name> (chunk k).csv" holds indices[1000k : 1000k + 1000]),
    the same exceptions, and its warnings issued once here as that one call would issue them.
    Tasks write into a hidden directory of `out_dir` and move finished files into place: a file
    that cannot be moved (its name taken by a directory, say) raises the OSError of the move.
    Each task exports with every core of its worker's machine. "Bad channel" lines go to the
    workers' standard output. When a task fails, the files of the tasks after it are removed, so
    that the files left are those that one call would have finished."""
    _distributed()
    if isinstance(files_per_task, bool) or not isinstance(files_per_task, int) or files_per_task < 1:
        raise ValueError("files_per_task must be a positive integer")
    if not isinstance(indices, (range, list, tuple)):
        indices = list(indices)
    per_task = EVENTS_PER_FILE * files_per_task
    starts = range(0, len(indices), per_task) if len(indices) else [0]
    futures = [client.submit(_export_part, acq, indices[s:s + per_task], out_dir, pedestals_correction,
                             s // EVENTS_PER_FILE, pure=False) for s in starts]
    _distributed().wait(futures)
    results = []
    for k, future in enumerate(futures):
        if future.status == "error":
            for later in futures[k + 1:]:
                if later.status == "finished":
                    for name in later.result()[0]:
                        try:
                            os.unlink(os.path.join(out_dir, name))
                        except FileNotFoundError:
                            pass
            future.result()  # raises the task's exception
        results.append(future.result())
    for message in _merged_warnings([messages for _, messages in results], len(indices)):
        warnings.warn(message, RuntimeWarning, stacklevel=2)


def _export_part(acq, indices, out_dir, pedestals_correction, first_file):
    """On a worker: exports `indices` into a hidden directory of `out_dir`, then moves the files
    into place with their numbers counted from `first_file`. Returns their names and the
    messages of the warnings the export issued."""
    import tavroacq

    try:
        staging = tempfile.mkdtemp(prefix=".tavroacq-dask-", dir=out_dir)
    except OSError:
        # The output directory is missing or closed: the export says so as one call would.
        tavroacq.export_csv(acq, indices, out_dir, pedestals_correction)
        raise
    try:
        with _CATCHING, warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", RuntimeWarning)
            tavroacq.export_csv(acq, indices, staging, pedestals_correction)
        names = []
        for name in sorted(os.listdir(staging), key=lambda n: int(CHUNK_NAME.fullmatch(n).group(2))):
            stem, k = CHUNK_NAME.fullmatch(name).groups()
            final = f"{stem} (chunk {first_file + int(k)}).csv"
            os.replace(os.path.join(staging, name), os.path.join(out_dir, final))
            names.append(final)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return names, [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


def _merged_warnings(per_task, total):
    """The warnings one export call would issue, from those of its tasks in file order."""
    pedestals = next((m for messages in per_task for m in messages if m.startswith(PEDESTALS)), None)
    left_out, first, reason = 0, [], None
    for messages in per_task:
        for m in messages:
            found = LEFT_OUT.fullmatch(m)
            if found:
                left_out += int(found.group(1))
                first += [int(i) for i in found.group(2).split(", ") if i != "..."]
                if reason is None:
                    reason = found.group(3)
    out = [pedestals] if pedestals else []
    if left_out:
        first = first[:FIRST_LEFT_OUT]
        shown = ", ".join(map(str, first)) + (", ..." if left_out > len(first) else "")
        out.append(f"{left_out} of {total} event{'' if total == 1 else 's'} {'was' if left_out == 1 else 'were'} "
                   f"left out of the CSV files ({'index' if left_out == 1 else 'indices'} {shown}); "
                   f"event {first[0]} {reason}")
    return out
