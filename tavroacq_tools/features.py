"""Pulse features of waveforms that did not come from Acquisition.features: the same C++ kernel run
on the caller's own arrays (waveforms from elsewhere, or samples the caller corrected).

    import tavroacq_tools
    batch = acq.arrays(0, 100)
    batch["data"] *= gain                     # any correction of the caller's own
    table = tavroacq_tools.pulse_features(batch, polarity="negative", baseline=(0, 32))
    table["amplitude"]                        # (events, channels)

numpy is imported on the first call.
"""

SETTINGS = ("polarity", "baseline", "fraction", "threshold", "integral")


def pulse_features(batch, *, max_value=None, **settings):
    """The pulse features of every channel of `batch`, a dict shaped like
    Acquisition.arrays(library="np")'s: "data" (events, channels, samples), and optionally
    "sample_counts" (events, channels; default: every sample), "time" (events, channels, times,
    whole numbers 0 to 65535; default: each sample's position) with "time_counts", and "event".
    Samples of any real dtype are read as float32 or float64 (other dtypes as float64).

    Returns the dict Acquisition.features gives: "event" (the batch's, else 0 to events - 1) and
    baseline, noise, amplitude, peak_time, cfd_time, rise_time, integral, tot (float64) and
    saturated (bool, true where a sample reaches `max_value`; false everywhere without it), each
    of shape (events, channels). `settings` are those of Acquisition.features (polarity, baseline,
    fraction, threshold, integral), with the same defaults; a wrong one raises ValueError naming
    it before anything is computed."""
    import numpy as np

    import tavroacq

    unknown = sorted(set(settings) - set(SETTINGS))
    if unknown:
        raise TypeError(f"pulse_features() got an unexpected keyword argument {unknown[0]!r}")
    data = np.asarray(batch["data"])
    if data.dtype not in (np.float32, np.float64):
        data = data.astype(np.float64)
    data = np.ascontiguousarray(data)
    if data.ndim != 3:
        raise ValueError(f"data must have shape (events, channels, samples), not {data.shape}")
    events, channels, samples = data.shape
    counts = batch.get("sample_counts")
    counts = (np.full((events, channels), samples, dtype=np.int64) if counts is None
              else np.ascontiguousarray(counts, dtype=np.int64))
    time = batch.get("time")
    if time is None:
        time = np.ascontiguousarray(np.broadcast_to(np.arange(samples) % 65536, data.shape), dtype=np.uint16)
        time_counts = counts
    else:
        time = np.asarray(time)
        if time.dtype != np.uint16:
            if time.dtype.kind not in "iu" or (time.size and (time.min() < 0 or time.max() > 65535)):
                raise ValueError("time must hold whole numbers from 0 to 65535")
            time = time.astype(np.uint16)
        time = np.ascontiguousarray(time)
        time_counts = batch.get("time_counts")
        time_counts = (np.full((events, channels), time.shape[-1], dtype=np.int64) if time_counts is None
                       else np.ascontiguousarray(time_counts, dtype=np.int64))
    table = tavroacq._pulse_features(data, time, counts, time_counts, max_value=max_value, **settings)
    event = batch.get("event")
    event = np.arange(events, dtype=np.int64) if event is None else np.asarray(event)
    return {"event": event, **table}
