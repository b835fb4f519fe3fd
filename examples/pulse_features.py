"""Pulse features of every channel: a table per batch over the whole run, the amplitude spectrum
of each channel, and the timing resolution of a pair of channels; the spectra drawn into a
picture when a file name is given (needs matplotlib: pip install tavroacq[plot]).

    python examples/pulse_features.py ACQUISITION [SPECTRUM.png]
"""

import platform
import sys

import numpy as np

import tavroacq
from tavroacq_tools.spectra import Spectrum, spectra_figure


def main(argv):
    acq = tavroacq.Acquisition(argv[0])
    corrected = acq.pedestals_calibration is not None

    # numpy: a dict of (events, channels) arrays, NaN where a quantity does not exist.
    table = acq.features(0, 100, pedestals=corrected)
    print("np:", {k: v.shape for k, v in table.items() if k in ("event", "amplitude", "cfd_time")})
    found = ~np.isnan(table["cfd_time"])
    print(f"np: {found.sum()} of {found.size} channels hold a pulse above 5 x their noise")

    # awkward: one record per event; pandas: one row per event and channel.
    try:
        records = acq.features(0, 100, library="ak", pedestals=corrected)
        print("ak:", len(records), "records, fields", records.fields[:4], "...")
    except ImportError as e:
        print("ak:", e)
    try:
        frame = acq.features(0, 100, library="pd", pedestals=corrected)
        print("pd:", len(frame), "rows;", "mean amplitude by channel:",
              frame.groupby("channel")["amplitude"].mean().round(1).tolist())
    except ImportError as e:
        print(f"pd ({platform.python_implementation()}):", e)

    # The whole run batch by batch in bounded memory: one amplitude spectrum per channel and the
    # constant-fraction time difference of channels 0 and 1.
    channels = table["amplitude"].shape[1]
    spectra = {c: Spectrum(bins=120) for c in range(channels)}
    difference = Spectrum(bins=100, range=(-1, 1))
    events = 0
    for batch in acq.iterate_features(500, pedestals=corrected):
        events += len(batch["event"])
        for c, spectrum in spectra.items():
            spectrum.fill(batch["amplitude"][:, c])
        if channels > 1:
            difference.fill(batch["cfd_time"][:, 0] - batch["cfd_time"][:, 1])
    print(f"iterate_features: {events} events, pedestals subtracted: {corrected}")
    for c, spectrum in spectra.items():
        print(f"channel {c} amplitude: {spectrum.legend()}")
    if channels > 1:
        print(f"cfd_time(0) - cfd_time(1): {difference.legend()} samples")

    if len(argv) > 1:
        figure = spectra_figure(spectra, "amplitude", title=f"{acq.name}: amplitude spectra of {events} events"
                                + (", pedestals subtracted" if corrected else ""))
        figure.savefig(argv[1])
        print("spectra drawn into", argv[1])


if __name__ == "__main__":
    main(sys.argv[1:])
