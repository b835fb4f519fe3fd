"""The pulse features the event display shows and histograms, per channel of each event.

`features_of(acq, start, stop, pedestals)` is the display's one way to them: a dict of float
arrays of shape (n, channels) per feature, plus "event" (n,), for events range(len)[start:stop].
It raises what reading the events raises (a corrupt event, a record past the end of its file).
"""

import warnings

BASELINE = (0, 16)  # the samples of each channel that give its baseline and noise


def features_of(acq, start, stop, pedestals=False):
    """The features of events [start, stop) of `acq`: `Acquisition.features` where the module has
    it, else the stand-in below."""
    method = getattr(acq, "features", None)
    if method is not None:
        return method(start, stop, library="np", pedestals=pedestals)
    return _numpy_features(acq.arrays(start, stop, pedestals=pedestals))


# --- stand-in: while the module has no `features`, the few quantities the display needs, in numpy -
# Same definitions as the module's kernel for these five (positive polarity, baseline over the
# first 16 samples, a parabola through the largest sample and its two neighbours); NaN where a
# quantity does not exist. Delete it, and the branch above that calls it, once `features` exists.


def _numpy_features(batch):
    import numpy as np
    data = batch["data"]  # (n, C, S) float32, NaN past each channel's samples
    counts = batch["sample_counts"]
    n, channels = counts.shape
    nan = np.full((n, channels), np.nan)
    if data.ndim != 3 or data.shape[2] == 0:
        return {"event": batch["event"], "baseline": nan, "noise": nan.copy(), "amplitude": nan.copy(),
                "peak_time": nan.copy(), "integral": nan.copy()}
    lo, hi = BASELINE
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a channel without baseline samples: NaN
        baseline = np.nanmean(data[:, :, lo:hi], axis=2, dtype=np.float64)
        noise = np.nanstd(data[:, :, lo:hi], axis=2, dtype=np.float64)
    above = data - baseline[:, :, None].astype(np.float32)
    peak = np.argmax(np.where(np.isnan(above), -np.inf, above), axis=2)  # (n, C)
    rows, cols = np.indices(peak.shape)
    y1 = above[rows, cols, peak].astype(np.float64)
    y0 = above[rows, cols, np.maximum(peak - 1, 0)].astype(np.float64)
    y2 = above[rows, cols, np.minimum(peak + 1, data.shape[2] - 1)].astype(np.float64)
    curve = y0 - 2 * y1 + y2
    bend = (peak > 0) & (peak < counts - 1) & (curve < 0)  # a parabola with a top, inside the samples
    shift = np.zeros_like(y1)
    shift[bend] = 0.5 * (y0[bend] - y2[bend]) / curve[bend]
    amplitude = np.where(bend, y1 - 0.25 * (y0 - y2) * shift, y1)
    has_time = (batch["time_counts"] == counts) & (batch["time"].shape[2] > 0)
    at_peak = batch["time"][rows, cols, np.minimum(peak, max(batch["time"].shape[2] - 1, 0))] \
        if batch["time"].shape[2] else np.zeros_like(peak)
    peak_time = np.where(has_time, at_peak + shift, np.nan)
    integral = np.nansum(above[:, :, hi:], axis=2, dtype=np.float64)
    missing = (counts == 0) | np.isnan(baseline)
    for values in (amplitude, peak_time, integral):
        values[missing] = np.nan
    return {"event": batch["event"], "baseline": baseline, "noise": noise, "amplitude": amplitude,
            "peak_time": peak_time, "integral": integral}
