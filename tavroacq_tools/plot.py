"""One event's waveforms as a matplotlib figure: what `tavroacq plot` draws.

    from tavroacq_tools.plot import event_figure
    event_figure(tavroacq.Acquisition("data/run_7"), 5, channels=[0, 2], pedestals=True).savefig("event.png")

Up to 16 channels are drawn as lines (one colour each, a legend); more as a heat map of channel
against time whose colour scale carries the unit, readable for the 96 channels of an orra96 board.
Needs matplotlib (`pip install tavroacq[plot]`), imported on the first call. The figure is drawn
without pyplot, so no display or interactive backend is involved.
"""

EXTRA = "pip install tavroacq[plot]"
MAX_LINES = 16  # more channels than this are drawn as a heat map unless lines are asked for


def _matplotlib():
    try:
        from matplotlib.figure import Figure
    except ImportError as e:
        raise ImportError(f"plotting needs matplotlib, which is not installed: {EXTRA}") from e
    return Figure


def _text(text):
    """Text from the acquisition for a figure: escaped as the command line shows it, and `$`
    escaped, which matplotlib would take for the start of mathematics."""
    from tavroacq_tools.cli.core import shown
    return shown(text, 120).replace("$", r"\$")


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


def broken_at_gaps(x, y):
    """(x, y) as float arrays with a NaN point wherever x does not go on by one step (a window of
    the ring that was not read lies between), so that a line breaks there instead of joining the
    windows on either side."""
    import numpy as np
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    gaps = np.flatnonzero(np.diff(x) != 1) + 1
    if len(gaps) == 0:
        return x, y
    return np.insert(x, gaps, np.nan), np.insert(y, gaps, np.nan)


def value_label(pedestals):
    return "sample value, pedestals subtracted (ADC counts)" if pedestals else "sample value (ADC counts)"


def axis_label(curves):
    with_time = {c[4] for c in curves}
    return ("time index" if with_time == {True} else "sample position" if with_time == {False}
            else "time index (sample position for channels without a time axis)")


def event_figure(acq, index, channels=None, pedestals=False, style=None):
    """A matplotlib Figure of event `index`. `style`: "lines" (one line per channel, window
    boundaries dotted, a legend) or "heatmap" (channel against time, a colour scale); by default
    lines for up to 16 channels and a heat map for more. `channels`: the channels to draw (default
    every channel with samples). `pedestals=True` subtracts the pedestals calibration as the CSV
    export does (and raises as `Acquisition.arrays` does when there is none). The title names the
    run, the board and the event. IndexError past the last event."""
    from tavroacq_tools.cli.core import model_text, run_name
    Figure = _matplotlib()
    batch = acq.arrays(index, index + 1, pedestals=pedestals)
    if len(batch["event"]) == 0:
        raise IndexError(f"event {index} is past the last event: {run_name(acq)} holds {len(acq)} events")
    curves = channel_curves(batch, channels)
    if style is None:
        style = "heatmap" if len(curves) > MAX_LINES else "lines"
    if style not in ("lines", "heatmap"):
        raise ValueError(f"style must be 'lines' or 'heatmap', not {style!r}")

    # The heat map's margins are fixed (no legend to fit): a layout engine would cost a second or
    # so of drawing under PyPy.
    figure = Figure(figsize=(10, 5), dpi=100, layout="constrained" if style == "lines" else None)
    ax = figure.add_subplot()
    if style == "heatmap":
        _heat_map(figure, ax, curves, pedestals)
    else:
        _lines(ax, curves)
        ax.set_ylabel(value_label(pedestals))
    ax.set_xlabel(axis_label(curves))
    ax.set_title(_text(f"{run_name(acq)}: {model_text(acq)} board, event {index}"), pad=14)
    return figure


def _lines(ax, curves):
    """Every channel in one LineCollection (one artist, whatever the number of channels), broken
    at gaps between windows; window boundaries dotted, labelled when every channel read the same
    windows."""
    import numpy as np
    from matplotlib.collections import LineCollection
    from matplotlib.lines import Line2D
    import matplotlib

    palette = matplotlib.colormaps["tab10" if len(curves) <= 10 else "tab20" if len(curves) <= 20 else "viridis"]
    colours = [palette(k if len(curves) <= 20 else k / max(1, len(curves) - 1)) for k in range(len(curves))]
    segments, drawn = [], set()
    for (c, x, y, boundaries, _, _), colour in zip(curves, colours):
        for b in boundaries:
            if b not in drawn:
                drawn.add(b)
                ax.axvline(b, color="0.6", linestyle=":", linewidth=0.9, zorder=0)
        segments.append(np.column_stack(broken_at_gaps(x, y)))
    if segments:
        ax.add_collection(LineCollection(segments, colors=colours, linewidths=0.9))
        ax.autoscale_view()
    if curves and len({(tuple(b), tuple(w)) for _, _, _, b, _, w in curves}) == 1:
        _, x, _, boundaries, _, labels = curves[0]
        if len(labels) == len(boundaries) + 1 and len(labels) <= 64:
            edges = [x[0]] + list(boundaries) + [x[-1]]
            for label, lo, hi in zip(labels, edges, edges[1:]):
                ax.text((lo + hi) / 2, 1.0, f"window {label}" if len(labels) <= 8 else str(label),
                        transform=ax.get_xaxis_transform(), ha="center", va="bottom", fontsize="x-small", color="0.4")
    if 0 < len(curves) <= MAX_LINES:
        handles = [Line2D([], [], color=colour, linewidth=0.9, label=f"channel {c[0]}")
                   for c, colour in zip(curves, colours)]
        ax.legend(handles=handles, fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1), borderaxespad=0)
    ax.margins(x=0.01)


def _heat_map(figure, ax, curves, pedestals):
    """Channel against time: one row per channel from the lowest to the highest drawn (rows of
    channels not drawn, and times a channel did not read, left blank), the value as colour."""
    import matplotlib
    import numpy as np
    from matplotlib.ticker import MaxNLocator

    if not curves:
        return
    first = min(c[0] for c in curves)
    rows = max(c[0] for c in curves) - first + 1
    width = int(max(max(c[1]) for c in curves if len(c[1]))) + 1
    image = np.full((rows, width), np.nan, dtype=np.float32)
    for c, x, y, _, _, _ in curves:
        image[c - first, np.asarray(x, dtype=np.int64)] = y
    cmap = matplotlib.colormaps["viridis"].copy()
    cmap.set_bad("white")  # NaN: no sample there
    shown = ax.imshow(image, aspect="auto", interpolation="nearest", origin="lower", cmap=cmap,
                      extent=(-0.5, width - 0.5, first - 0.5, first + rows - 0.5))
    ax.set_ylabel("channel")
    ax.yaxis.set_major_locator(MaxNLocator(integer=True))
    # Room on the right for the colour scale's numbers and unit.
    figure.subplots_adjust(left=0.07, right=0.915, bottom=0.1, top=0.9)
    figure.colorbar(shown, ax=ax, label=value_label(pedestals), pad=0.015, fraction=0.04)
