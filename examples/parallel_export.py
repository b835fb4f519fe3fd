"""Export one large acquisition on every core with a progress line, or across the machines of a
dask.distributed cluster (every worker must see the acquisition and OUT_DIR under the same paths).

    python examples/parallel_export.py ACQUISITION OUT_DIR [WORKERS]
    python examples/parallel_export.py ACQUISITION OUT_DIR --dask SCHEDULER_ADDRESS

Either way the files are those of one plain export_csv call.
"""

import sys
from pathlib import Path

import tavroacq


def main(argv):
    acq = tavroacq.Acquisition(argv[0])
    out = Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)  # export_csv writes into an existing directory
    if len(argv) > 3 and argv[2] == "--dask":
        from dask.distributed import Client
        from tavroacq_tools.dask import export_csv

        with Client(argv[3]) as client:
            export_csv(client, acq, range(len(acq)), out, True)
    else:
        workers = int(argv[2]) if len(argv) > 2 else None  # None: every core this process may use

        def progress(done, total):
            print(f"\r{done}/{total} events", end="", flush=True)

        tavroacq.export_csv(acq, range(len(acq)), out, True, workers=workers, progress=progress)
        print()
    print("files:", sorted(f.name for f in out.iterdir()))


if __name__ == "__main__":
    main(sys.argv[1:])
