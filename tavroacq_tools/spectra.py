"""Histograms of pulse features, filled batch by batch in bounded memory, and their figures: one
spectrum per channel (or all overlaid), one feature against another, and the difference of a
feature between two channels (for cfd_time, the timing resolution of the pair).

    from tavroacq_tools.spectra import Spectrum, spectra_figure
    spectra = {c: Spectrum(bins=200, range=(0, 1200)) for c in (0, 1)}
    for table in acq.iterate_features(polarity="negative"):
        for c, s in spectra.items():
            s.fill(table["amplitude"][:, c])
    spectra_figure(spectra, "amplitude", title=acq.name).savefig("spectrum.png")

numpy is imported on first use; the figures need matplotlib (`pip install tavroacq[plot]`), imported
on the first figure and drawn without pyplot.
"""

from tavroacq_tools.plot import _matplotlib

UNITS = {"baseline": "ADC counts", "noise": "ADC counts", "amplitude": "ADC counts", "peak_time": "samples",
         "cfd_time": "samples", "rise_time": "samples", "integral": "ADC counts × samples", "tot": "samples"}


def label(feature):
    """An axis label: the feature and its unit."""
    unit = UNITS.get(feature)
    return f"{feature} ({unit})" if unit else feature


class Spectrum:
    """Counts of one quantity in `bins` equal bins over `range` (lo, hi): values below lo and at or
    above hi are counted as under- and overflow, NaN apart; the mean and RMS are those of the
    values inside the range. Without a range, the first fill that holds finite values sets it
    from their extent."""

    def __init__(self, bins=100, range=None):
        import numpy as np
        if int(bins) < 1:
            raise ValueError(f"bins must be at least 1, not {bins!r}")
        if range is not None and not float(range[0]) < float(range[1]):
            raise ValueError(f"range must be (lo, hi) with lo < hi, not {range!r}")
        self.bins = int(bins)
        self.range = None if range is None else (float(range[0]), float(range[1]))
        self.counts = np.zeros(self.bins, dtype=np.int64)
        self.underflow = self.overflow = self.nan = 0
        self._sum = self._sum2 = 0.0

    def fill(self, values):
        import numpy as np
        values = np.asarray(values, dtype=np.float64).ravel()
        finite = values[~np.isnan(values)]
        self.nan += values.size - finite.size
        if self.range is None:
            real = finite[np.isfinite(finite)]
            if real.size == 0:
                self.underflow += int((finite < 0).sum())
                self.overflow += int((finite > 0).sum())
                return self
            lo, hi = float(real.min()), float(real.max())
            pad = 0.05 * (hi - lo) if hi > lo else max(1.0, abs(lo) * 0.05)
            self.range = (lo - pad, hi + pad)
        lo, hi = self.range
        inside = finite[(finite >= lo) & (finite < hi)]
        self.underflow += int((finite < lo).sum())
        self.overflow += int((finite >= hi).sum())
        self.counts += np.histogram(inside, bins=self.bins, range=self.range)[0]
        self._sum += float(inside.sum())
        self._sum2 += float((inside * inside).sum())
        return self

    @property
    def entries(self):
        return int(self.counts.sum())

    @property
    def mean(self):
        return self._sum / self.entries if self.entries else float("nan")

    @property
    def rms(self):
        """The standard deviation of the values in range (ROOT's "RMS")."""
        if not self.entries:
            return float("nan")
        return max(0.0, self._sum2 / self.entries - self.mean ** 2) ** 0.5

    def edges(self):
        import numpy as np
        return np.linspace(self.range[0], self.range[1], self.bins + 1) if self.range else np.zeros(0)

    def legend(self):
        text = f"entries {self.entries}, mean {self.mean:.4g}, RMS {self.rms:.4g}"
        apart = [f"{n} {what}" for n, what in ((self.underflow, "under"), (self.overflow, "over"), (self.nan, "NaN"))
                 if n]
        return text + (f" ({', '.join(apart)})" if apart else "")


def _step(ax, spectrum, name, log):
    edges = spectrum.edges()
    if edges.size:
        ax.stairs(spectrum.counts, edges, label=f"{name}: {spectrum.legend()}", linewidth=1.1)
    else:
        ax.plot([], [], label=f"{name}: {spectrum.legend()}")
    if log:
        ax.set_yscale("log")


def spectra_figure(spectra, feature, *, log=False, overlay=False, title=None, xlabel=None):
    """A matplotlib Figure of `spectra` ({channel: Spectrum}, or {name: Spectrum} for other
    quantities such as the difference of two channels): one panel per spectrum, or one panel with
    all overlaid; each legend gives the entries, mean and RMS and counts the under- and overflow
    and NaN."""
    Figure = _matplotlib()
    channels = list(spectra)
    panels = 1 if overlay else max(1, len(channels))
    cols = 1 if panels == 1 else 2
    rows = -(-panels // cols)
    figure = Figure(figsize=(6.5 * cols, 3.2 * rows + 0.6), dpi=100, layout="constrained")
    axes = figure.subplots(rows, cols, squeeze=False).ravel()
    highest = [0] * panels
    for k, c in enumerate(channels):
        panel = 0 if overlay else k
        _step(axes[panel], spectra[c], c if isinstance(c, str) else f"channel {c}", log)
        highest[panel] = max(highest[panel], int(spectra[c].counts.max(initial=0)))
    for ax, top in zip(axes, highest):  # room above the highest bin for the legend
        ax.set_ylim(*((0.5, max(1, top) * 10) if log else (0, max(1, top) * 1.3)))
    for ax in axes[:panels]:
        ax.set_xlabel(xlabel or label(feature))
        ax.set_ylabel("entries per bin")
        ax.legend(fontsize="small", loc="upper right")
    for ax in axes[panels:]:
        ax.set_visible(False)
    if title:
        figure.suptitle(title)
    return figure


class Spectrum2D:
    """Counts of pairs (x, y) in bins over (x range, y range); pairs with a NaN, or outside either
    range, are counted apart."""

    def __init__(self, bins=(100, 100), range=((0, 1), (0, 1))):
        import numpy as np
        self.bins = (int(bins[0]), int(bins[1]))
        self.range = tuple((float(lo), float(hi)) for lo, hi in range)
        self.counts = np.zeros(self.bins, dtype=np.int64)
        self.outside = self.nan = 0

    def fill(self, x, y):
        import numpy as np
        x, y = np.asarray(x, dtype=np.float64).ravel(), np.asarray(y, dtype=np.float64).ravel()
        known = ~(np.isnan(x) | np.isnan(y))
        self.nan += int((~known).sum())
        x, y = x[known], y[known]
        (xlo, xhi), (ylo, yhi) = self.range
        inside = (x >= xlo) & (x < xhi) & (y >= ylo) & (y < yhi)
        self.outside += int((~inside).sum())
        self.counts += np.histogram2d(x[inside], y[inside], bins=self.bins, range=self.range)[0].astype(np.int64)
        return self


def versus_figure(spectrum, x_feature, y_feature, *, log=False, title=None):
    """A matplotlib Figure of a Spectrum2D: y_feature against x_feature, counts as colours."""
    import numpy as np
    Figure = _matplotlib()
    from matplotlib.colors import LogNorm
    figure = Figure(figsize=(7, 5.5), dpi=100, layout="constrained")
    ax = figure.add_subplot()
    counts = np.ma.masked_equal(spectrum.counts.T, 0)
    (xlo, xhi), (ylo, yhi) = spectrum.range
    image = ax.pcolormesh(np.linspace(xlo, xhi, spectrum.bins[0] + 1), np.linspace(ylo, yhi, spectrum.bins[1] + 1),
                          counts, norm=LogNorm() if log else None, cmap="viridis")
    figure.colorbar(image, ax=ax, label="entries per bin")
    ax.set_xlabel(label(x_feature))
    ax.set_ylabel(label(y_feature))
    ax.set_title(title or f"{int(spectrum.counts.sum())} entries ({spectrum.outside} outside the ranges, "
                          f"{spectrum.nan} with NaN)", fontsize="medium")
    return figure
