"""Events as arrays: a dict of numpy arrays, an awkward array, a pandas data frame, and a loop
over batches.

    python examples/arrays_for_analysis.py ACQUISITION
"""

import platform
import sys

import numpy as np

import tavroacq


def main(argv):
    acq = tavroacq.Acquisition(argv[0])

    # numpy: shapes padded to the largest counts of the batch; the *_counts arrays say which
    # cells hold values (data past a channel's samples is NaN).
    batch = acq.arrays(0, 100)
    print("np:", {k: v.shape for k, v in batch.items()})
    print("np: mean of channel 0 over 100 events:", round(float(np.nanmean(batch["data"][:, 0])), 1))

    # awkward: the same events as nested lists of any length, no padding.
    try:
        events = acq.arrays(0, 100, library="ak")
        print("ak:", len(events), "events of", events.type.content)
    except ImportError as e:
        print("ak:", e)

    # pandas: one row per sample, with its window label and time index.
    try:
        frame = acq.arrays(0, 2, library="pd")
        print("pd:", len(frame), "rows, columns", list(frame.columns))
    except ImportError as e:
        print(f"pd ({platform.python_implementation()}):", e)

    # The whole acquisition in batches, pedestals subtracted when the acquisition has a table.
    corrected = acq.pedestals_calibration is not None
    n = 0
    for batch in acq.iterate(500, pedestals=corrected):
        n += len(batch["event"])
    print(f"iterate: {n} events in batches of 500, pedestals subtracted: {corrected}")


if __name__ == "__main__":
    main(sys.argv[1:])
