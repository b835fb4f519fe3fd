"""The pulse features in plain NumPy, for the tests and the benchmarks: the same definitions as the
C++ kernel (README, "Pulse features"), written as a careful user would write them over a batch of
`Acquisition.arrays(library="np")`: whole-array operations on (events, channels, samples), no
Python loop over events or channels. The tests compare the kernel with it; the benchmarks time
the kernel against it.

    features(batch, max_value=None, polarity="positive", baseline=(0, 16), fraction=0.5,
             threshold=None, integral=None) -> {name: (events, channels) array}
"""

import numpy as np

NAMES = ["baseline", "noise", "amplitude", "peak_time", "cfd_time", "rise_time", "integral", "tot", "saturated"]


def _bound(value, n, absent):
    """One slice bound per channel of n samples, clipped as Python clips it."""
    if value is None:
        return absent
    if value >= 0:
        return np.minimum(value, n)
    return np.maximum(n + value, 0)


def _take(a, i):
    """a[..., i[...]] with i clipped into the last axis (the caller masks what it should not use)."""
    return np.take_along_axis(a, np.clip(i, 0, a.shape[-1] - 1)[..., None], axis=-1)[..., 0]


def features(batch, max_value=None, polarity="positive", baseline=(0, 16), fraction=0.5, threshold=None,
             integral=None):
    x = np.asarray(batch["data"], dtype=np.float64)
    t = np.asarray(batch["time"])
    _, _, S = x.shape
    T = t.shape[-1]
    n = np.clip(np.asarray(batch["sample_counts"]), 0, S)
    nt = np.clip(np.asarray(batch["time_counts"]), 0, T)
    pos = np.arange(S)
    valid = pos < n[..., None]
    nan = np.full(n.shape, np.nan)

    saturated = np.zeros(n.shape, bool)
    if max_value is not None:
        saturated = ((x >= max_value) & valid).any(-1)

    b0 = _bound(baseline[0], n, np.zeros_like(n))
    b1 = np.maximum(b0, _bound(baseline[1], n, n))
    in_base = (pos >= b0[..., None]) & (pos < b1[..., None])
    k = in_base.sum(-1)
    has = (n > 0) & (k > 0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(in_base, x, 0).sum(-1) / k
        noise = np.sqrt(np.where(in_base, (x - mean[..., None]) ** 2, 0).sum(-1) / k)
    mean, noise = np.where(has, mean, np.nan), np.where(has, noise, np.nan)

    y = x - mean[..., None] if polarity == "positive" else mean[..., None] - x
    m = np.argmax(np.where(valid, y, -np.inf), axis=-1)
    a, b, c = _take(y, m - 1), _take(y, m), _take(y, m + 1)
    interior = (m > 0) & (m + 1 < n)
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        # A Gaussian through the three samples around the peak where both neighbours are above a
        # quarter of it, else a parabola.
        gauss = interior & (b > 0) & (a >= 0.25 * b) & (c >= 0.25 * b)
        la, lc = np.log(a / b), np.log(c / b)
        den_g = la + lc
        d_g = np.where(den_g < 0, 0.5 * (la - lc) / den_g, 0.0)
        h_g = np.where(den_g < 0, b * np.exp(-0.25 * (la - lc) * d_g), b)
        den_p = a - 2 * b + c
        d_p = np.where(den_p < 0, 0.5 * (a - c) / den_p, 0.0)
        h_p = np.where(den_p < 0, b - 0.25 * (a - c) * d_p, b)
    offset = np.where(gauss, d_g, np.where(interior, d_p, 0.0))
    amplitude = np.where(has, np.where(gauss, h_g, np.where(interior, h_p, b)), np.nan)

    if integral is None:
        w0, w1 = b1, n
    else:
        w0, w1 = np.maximum(m - integral[0], 0), np.minimum(m + integral[1] + 1, n)
    in_window = (pos >= w0[..., None]) & (pos < w1[..., None])
    charge = np.where(has & (w1 > w0), np.where(in_window, y, 0).sum(-1), np.nan)

    level_thr = 5 * noise if threshold is None else np.full(n.shape, float(threshold))
    pulse = has & (amplitude >= level_thr) & (amplitude > 0)

    # The time axis continued past its 16-bit wrap-around from each channel's first value.
    first = t[..., :1].astype(np.int64)
    tu = (first + ((t.astype(np.int64) - first) & 0xFFFF)).astype(np.float64)

    def time_at(i, frac):
        ok = (i >= 0) & (i < nt) & ((frac == 0) | (i + 1 < nt))
        ti, tj = _take(tu, i), _take(tu, i + 1)
        with np.errstate(invalid="ignore"):
            return np.where(ok, np.where(frac == 0, ti, ti + frac * (tj - ti)), np.nan)

    ym = b

    def leading(level):
        below = (y < level[..., None]) & (pos < m[..., None]) & valid
        i = S - 1 - np.argmax(below[..., ::-1], axis=-1)
        found = below.any(-1) & (ym >= level)
        lo, hi = _take(y, i), _take(y, i + 1)
        with np.errstate(invalid="ignore", divide="ignore"):
            frac = np.where(found, (level - lo) / (hi - lo), 0.0)
        return np.where(found, time_at(i, frac), np.nan)

    def trailing(level):
        below = (y < level[..., None]) & (pos > m[..., None]) & valid
        i = np.argmax(below, axis=-1)
        found = below.any(-1) & (ym >= level)
        hi, lo = _take(y, i - 1), _take(y, i)
        with np.errstate(invalid="ignore", divide="ignore"):
            frac = np.where(found, (hi - level) / (hi - lo), 0.0)
        return np.where(found, time_at(i - 1, frac), np.nan)

    with np.errstate(invalid="ignore"):
        peak_time = np.where(offset >= 0, time_at(m, offset), time_at(m - 1, 1 + offset))
        out = {
            "baseline": mean,
            "noise": noise,
            "amplitude": amplitude,
            "peak_time": np.where(pulse, peak_time, np.nan),
            "cfd_time": np.where(pulse, leading(fraction * amplitude), np.nan),
            "rise_time": np.where(pulse, leading(0.9 * amplitude) - leading(0.1 * amplitude), np.nan),
            "integral": charge,
            "tot": np.where(pulse, trailing(level_thr) - leading(level_thr), np.nan),
            "saturated": saturated,
        }
    return out
