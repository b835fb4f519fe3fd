"""One event's waveforms as a matplotlib figure: what `tavroacq plot` draws.

    from tavroacq_tools.plot import event_figure
    event_figure(tavroacq.Acquisition("data/run_7"), 5, channels=[0, 2], pedestals=True).savefig("event.png")

Needs matplotlib (`pip install tavroacq[plot]`), imported on the first call. The figure is drawn
without pyplot, so no display or interactive backend is involved.
"""

EXTRA = "pip install tavroacq[plot]"


def _matplotlib():
    try:
        from matplotlib.figure import Figure
    except ImportError as e:
        raise ImportError(f"plotting needs matplotlib, which is not installed: {EXTRA}") from e
    return Figure


def channel_curves(batch, channels=None):
    """(channel, x, y, boundaries, has_time, window labels) per channel to draw, from a one-event batch of
    `Acquisition.arrays`: the samples against their time index, or against their position for a
    channel without a time axis; `boundaries` are the x positions where a window ends and the
    next begins. `channels=None`: every channel with samples; a listed channel that the event
    does not have, or that has no samples, raises ValueError."""
    counts = batch["sample_counts"][0]
    if channels is None:
        channels = [c for c in range(len(counts)) if counts[c] > 0]
    curves = []
    for c in channels:
        if c >= len(counts) or counts[c] == 0:
            filled = ", ".join(str(k) for k in range(len(counts)) if counts[k] > 0) or "none"
            raise ValueError(f"channel {c} has no samples in this event (channels with samples: {filled})")
        n = int(counts[c])
        y = batch["data"][0, c, :n]
        has_time = int(batch["time_counts"][0, c]) == n
        x = batch["time"][0, c, :n].astype(float) if has_time else list(range(n))
        windows = int(batch["label_counts"][0, c])
        per_window = n // windows if windows else n
        # Halfway between a window's last sample and the next window's first.
        boundaries = [(x[k - 1] + x[k]) / 2 for k in range(per_window, n, per_window)] if per_window else []
        labels = [int(v) for v in batch["window_labels"][0, c, :windows]]
        curves.append((c, x, y, boundaries, has_time, labels))
    return curves


def event_figure(acq, index, channels=None, pedestals=False):
    """A matplotlib Figure of event `index`: one line per channel (`channels`, default every channel
    with samples), window boundaries dotted, a legend, and a title naming the run, the board and the
    event. `pedestals=True` subtracts the pedestals calibration as the CSV export does (and raises
    as `Acquisition.arrays` does when there is none). IndexError past the last event."""
    Figure = _matplotlib()
    batch = acq.arrays(index, index + 1, pedestals=pedestals)
    if len(batch["event"]) == 0:
        raise IndexError(f"event {index} is past the last event: {acq.name} holds {len(acq)} events")
    curves = channel_curves(batch, channels)
    model = acq.params.get("model", "?") if isinstance(acq.params, dict) else "?"

    figure = Figure(figsize=(10, 5), dpi=100, layout="constrained")
    ax = figure.add_subplot()
    drawn = set()
    for c, x, y, boundaries, _, _ in curves:
        for b in boundaries:
            if b not in drawn:
                drawn.add(b)
                ax.axvline(b, color="0.6", linestyle=":", linewidth=0.9, zorder=0)
        ax.plot(x, y, linewidth=0.9, label=f"channel {c}")
    # When every channel drawn read the same windows at the same places, each window's label is
    # written at the top of its span.
    if curves and len({(tuple(b), tuple(w)) for _, _, _, b, _, w in curves}) == 1:
        _, x, _, boundaries, _, labels = curves[0]
        if len(labels) == len(boundaries) + 1 and len(labels) <= 64:
            edges = [x[0]] + list(boundaries) + [x[-1]]
            for label, lo, hi in zip(labels, edges, edges[1:]):
                ax.text((lo + hi) / 2, 1.0, f"window {label}" if len(labels) <= 8 else str(label),
                        transform=ax.get_xaxis_transform(), ha="center", va="bottom", fontsize="x-small", color="0.4")
    with_time = {c[4] for c in curves}
    ax.set_xlabel("time index" if with_time == {True} else "sample position" if with_time == {False}
                  else "time index (sample position for channels without a time axis)")
    ax.set_ylabel("sample value, pedestals subtracted" if pedestals else "sample value (ADC counts)")
    ax.set_title(f"{acq.name}: {model} board, event {index}", pad=14)
    if curves:
        ax.legend(fontsize="small", ncol=max(1, -(-len(curves) // 16)), loc="upper left", bbox_to_anchor=(1.01, 1),
                  borderaxespad=0)
    ax.margins(x=0.01)
    return figure
