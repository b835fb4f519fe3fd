"""Pulses of known truth, for the sample acquisitions of the demo and for the tests and
benchmarks of the pulse features. Two kinds.

Detector-like pulses (pure Python; the demo's runs). A pulse rises from the baseline at its
`time` and decays back, its peak `amplitude` above the baseline; a waveform is a baseline with
Gaussian noise, the pulses added, rounded to whole ADC counts and kept within the board's range:

    rng = random.Random(1)
    truth = Pulse(time=12.0, amplitude=400.0)
    values = waveform(32, [truth], baseline=2000.0, noise=4.0, rng=rng)   # 32 ints, a pulse near 12
    pulse_value(truth, 13.5)                                              # the noiseless pulse at t = 13.5

Times are in samples, counted from the waveform's first sample.

Gaussian pulses in whole runs (numpy; the pulse-features tests, measured against their truth
rather than against themselves). A pulse is a known shape (a Gaussian of width `width` samples)
of height `amplitude` placed at a known sub-sample time on a channel's time axis, on a flat
baseline, with Gaussian noise of known sigma. `sample` draws one set of waveforms; `batch` lays
waveforms out as `Acquisition.arrays(library="np")` does (for `tavroacq_tools.pulse_features`);
`write_run` writes whole acquisitions of any board family, the pulses spread over windows, window
boundaries and the wrap-around of the window ring, through the packet builders of
tests/packets.py and tests/acqwriter.py, optionally with a pedestal table added to the samples and
written beside them.

    rng = numpy.random.default_rng(7)
    run = write_run(tmp / "run", "orra96", events=20, rng=rng, snr=50)
    acq = tavroacq.Acquisition(run.path)
    f = acq.features()
    f["cfd_time"] - run.truth.cfd_time(0.5)     # the error of every channel, (events, channels)

The truth (`Truth`) holds per event and channel the pulse's time, height, width and sign, the
baseline and the noise sigma, and gives the exact constant-fraction time, rise time and time over
threshold of the noise-free pulse, and the noise limit of a constant-fraction time.
"""

import math
import random
from dataclasses import dataclass
from pathlib import Path
from typing import NamedTuple, Sequence

import numpy as np

import acqwriter
import packets


# --- detector-like pulses ---------------------------------------------------------------------

class Pulse(NamedTuple):
    time: float  # where the pulse starts to rise, in samples
    amplitude: float  # its peak above the baseline (negative for a pulse that goes down)
    rise: float = 1.0  # rise time constant, in samples
    decay: float = 4.0  # decay time constant, in samples

    @property
    def peak_time(self):
        """Where the pulse peaks: the maximum of (1 - exp(-u/rise)) * exp(-u/decay)."""
        return self.time + self.rise * math.log((self.rise + self.decay) / self.rise)


def _unit_peak(rise, decay):
    u = rise * math.log((rise + decay) / rise)
    return (1 - math.exp(-u / rise)) * math.exp(-u / decay)


def pulse_value(pulse, t):
    """The pulse at time `t`: 0 before it starts, `amplitude` at its peak."""
    u = t - pulse.time
    if u <= 0:
        return 0.0
    shape = (1 - math.exp(-u / pulse.rise)) * math.exp(-u / pulse.decay)
    return pulse.amplitude * shape / _unit_peak(pulse.rise, pulse.decay)


def waveform(n: int, pulses: Sequence[Pulse] = (), baseline=0.0, noise=0.0, rng=None, low=0, high=65535):
    """`n` samples: `baseline` (a number, or one value per sample, such as a board's pedestals)
    plus Gaussian noise of standard deviation `noise` plus every pulse, rounded and clipped to
    [low, high]. Each pulse is computed only where it is above a millionth of its peak."""
    rng = rng or random.Random()
    base = [float(baseline)] * n if isinstance(baseline, (int, float)) else [float(b) for b in baseline]
    if len(base) != n:
        raise ValueError(f"{len(base)} baseline values for {n} samples")
    values = [b + rng.gauss(0.0, noise) if noise else b for b in base]
    for p in pulses:
        start = max(0, math.floor(p.time) + 1)
        stop = min(n, math.ceil(p.time + p.rise + p.decay * 14) + 1)
        for j in range(start, stop):
            values[j] += pulse_value(p, j)
    return [min(high, max(low, round(v))) for v in values]


def random_pulse(rng, n, amplitude=(100.0, 800.0), rise=(0.6, 1.5), decay=(2.5, 6.0), margin=0.15):
    """A pulse at a random time within the middle of `n` samples (`margin` of them kept free at
    each end), of random amplitude, rise and decay within the given ranges."""
    return Pulse(time=rng.uniform(n * margin, n * (1 - margin) - 1), amplitude=rng.uniform(*amplitude),
                 rise=rng.uniform(*rise), decay=rng.uniform(*decay))


# --- Gaussian pulses with known truth, in whole runs ---------------------------------------------

def gaussian(dt, width):
    """The pulse shape: height 1 at dt = 0."""
    return np.exp(-0.5 * (dt / width) ** 2)


@dataclass
class Truth:
    """Per (event, channel): the pulse placed there (height 0 where there is none)."""
    time: np.ndarray       # of the peak, on the channel's time axis
    amplitude: np.ndarray  # above (positive) or below (negative) the baseline
    width: np.ndarray      # Gaussian sigma, in samples
    sign: np.ndarray       # +1 or -1
    baseline: np.ndarray
    noise: np.ndarray      # sigma of the Gaussian noise

    def cfd_time(self, fraction):
        return self.time - self.width * np.sqrt(2 * np.log(1 / fraction))

    def rise_time(self):
        return self.width * (math.sqrt(2 * math.log(10)) - math.sqrt(2 * math.log(10 / 9)))

    def tot(self, threshold):
        return 2 * self.width * np.sqrt(2 * np.log(self.amplitude / threshold))

    def cfd_noise_limit(self, fraction):
        """The noise sigma over the pulse's slope where it crosses `fraction` of its height."""
        d = self.width * np.sqrt(2 * np.log(1 / fraction))
        return self.noise / (self.amplitude * fraction * d / self.width ** 2)


def sample(times, truth, rng=None, bits=None):
    """The waveforms of pulses `truth` (arrays broadcast against times[..., 0]) at `times`
    (..., samples): floats, or whole numbers clipped to 0 .. 2**bits - 1 when `bits` is given."""
    expand = lambda a: np.asarray(a, dtype=float)[..., None]
    wave = expand(truth.baseline) + expand(truth.sign) * expand(truth.amplitude) * gaussian(
        times - expand(truth.time), expand(truth.width))
    if rng is not None:
        wave = wave + rng.normal(0.0, 1.0, wave.shape) * expand(truth.noise)
    if bits is not None:
        wave = np.clip(np.rint(wave), 0, 2 ** bits - 1)
    return wave


def draw(rng, shape, span, *, width=1.5, snr=50.0, amplitude=1000.0, baseline=500.0, sign=1, margin=6.0,
         noise=None):
    """Truth for `shape` channels: peak times uniform over span = (first, last) of the time axis,
    kept `margin` widths inside it; noise sigma `noise`, else amplitude / snr (0 when snr is
    None). Every quantity is a number or an array of `shape`."""
    lo, hi = span[0] + margin * width, span[1] - margin * width
    full = lambda v: np.broadcast_to(np.asarray(v, dtype=float), shape).copy()  # noqa: E731
    if noise is None:
        noise = 0.0 if snr is None else full(amplitude) / snr
    return Truth(time=rng.uniform(lo, hi, shape), amplitude=full(amplitude), width=full(width), sign=full(sign),
                 baseline=full(baseline), noise=full(noise))


def batch(waves, times, sample_counts=None, time_counts=None):
    """A dict shaped like Acquisition.arrays(library="np")'s: data float32 (events, channels,
    samples), time uint16 (events, channels, times) taken modulo 65536, and the counts."""
    waves = np.asarray(waves, dtype=np.float32)
    times = np.broadcast_to(np.asarray(times) % 65536, waves.shape).astype(np.uint16)
    full = np.full(waves.shape[:2], waves.shape[2], dtype=np.int64)
    return {"event": np.arange(waves.shape[0], dtype=np.int64), "data": waves, "time": times,
            "sample_counts": full.copy() if sample_counts is None else np.asarray(sample_counts, dtype=np.int64),
            "time_counts": full.copy() if time_counts is None else np.asarray(time_counts, dtype=np.int64)}


# ---- Board families: how each one carries a channel's windows.
#
# A layout gives the acquisition parameters, the window labels every channel reads in one event
# (consecutive labels from a random first one, wrapping round the ring), and the packet that holds
# given sample values. The time axis of a channel is the one the parser builds from its labels.


@dataclass
class Layout:
    params: dict
    bits: int
    windows: int                 # windows a channel reads per event
    channels: list               # the channels an event fills
    build: object                # build(labels, values) -> packet; both dicts by channel
    whole_ring: bool = False     # every channel reads the whole ring (skiv16, orra96)
    same_labels: bool = False    # every channel reads the same labels (window-major families)
    time_axis: object = None     # time_axis(labels, channel) -> list, when not set_time_axis's

    def labels(self, rng):
        w = self.params["windows"]
        def run(first):
            return [(first + k) % w for k in range(self.windows)]
        if self.same_labels:
            shared = run(int(rng.integers(w)))
            return {c: shared for c in self.channels}
        return {c: run(int(rng.integers(w))) for c in self.channels}

    def axis(self, labels, channel):
        if self.time_axis is not None:
            return self.time_axis(labels, channel)
        return packets.time_axis(labels, self.params["windows"], self.params["samples"])


def _split(values, s):
    return [list(map(int, values[k:k + s])) for k in range(0, len(values), s)]


def _telkv3(labels, values, params):
    s, chans = params["samples"], sorted(labels)
    wins = {c: _split(values[c], s) for c in chans}
    return packets.telkv3_event(params, [(c, labels[c][k], wins[c][k]) for k in range(len(labels[chans[0]]))
                                         for c in chans])[0]


def _window_major(builder):
    def build(labels, values, params):
        s, chans = params["samples"], sorted(labels)
        wins = {c: _split(values[c], s) for c in chans}
        return builder(params, [[(c, labels[c][k], wins[c][k]) for c in chans]
                                for k in range(len(labels[chans[0]]))])[0]
    return build


def _records(labels, values):
    return [(c, labels[c][0], list(map(int, values[c]))) for c in sorted(labels)]


def _skiv16(labels, values, params):
    return packets.skiv16_event(params, _records(labels, values))[0]


def _orra96(labels, values, params):
    per_chip = params["channels"] // 6
    records = dict((c, r) for c, *r in _records(labels, values))
    blocks = [(0xC0 | chip, [(c - chip * per_chip, *records[c]) for c in range(chip * per_chip, (chip + 1) * per_chip)])
              for chip in range(6)]
    return packets.orra96_event(params, blocks)[0]


def _vexoc(labels, values, params):
    per_chip, s = params["channels"] // 2, params["samples"]
    segments = []
    for chip in range(2):
        chans = [c for c in sorted(labels) if c // per_chip == chip]
        wins = {c: _split(values[c], s) for c in chans}
        n_windows = len(labels[chans[0]]) if chans else 0
        segments.append((chip, [(c % per_chip, labels[c][k], wins[c][k]) for k in range(n_windows) for c in chans]))
    return packets.vexoc_event(params, segments)[0]


def _dunlinv1(labels, values, params):
    s = params["samples"]
    wins = {c: _split(values[c], s) for c in labels}
    frames = [(g, [(labels[4 * g + ch][k], ch, wins[4 * g + ch][k]) for ch in range(4)])
              for k in range(len(labels[0])) for g in range(params["channels"] // 4)]
    return packets.dunlinv1_event(params, frames)[0]


def _brisav1(labels, values, params):
    s, chans = params["samples"], sorted(labels)
    wins = {c: _split(values[c], s) for c in chans}
    return packets.brisav1_event(params, [(c, 0x1000 + k, labels[c][k], wins[c][k])
                                          for k in range(len(labels[chans[0]])) for c in chans])[0]


def _layouts():
    def layout(params, bits, windows, channels, build, **kw):
        return Layout(params, bits, windows, channels, lambda lab, val: build(lab, val, params), **kw)
    t = {"channels": 4, "windows": 16, "samples": 16}
    orra = {"model": "orra96", "channels": 96, "windows": 4, "samples": 16}
    return {
        "telkv3": layout(dict(t, model="telkv3"), 12, 4, [0, 1, 2, 3], _telkv3),
        "vexv2": layout(dict(t, model="vexv2"), 12, 4, [0, 1, 2, 3], _telkv3),
        "telkv3s": layout(dict(t, model="telkv3s"), 13, 4, [0, 1, 2, 3], _window_major(packets.telkv3s_event),
                          same_labels=True),
        "morvanev3": layout(dict(t, model="morvanev3"), 12, 4, [0, 1, 2, 3], _window_major(packets.morvanev3_event),
                            same_labels=True),
        "brisav1": layout({"model": "brisav2_eval", "channels": 4, "windows": 64, "samples": 32}, 16, 2, [0, 1, 2, 3],
                          _brisav1, time_axis=lambda labels, c: list(range(32 * len(labels)))),
        "skiv16": layout({"model": "skiv16", "channels": 4, "windows": 4, "samples": 16}, 10, 4, [0, 1, 2, 3], _skiv16,
                         whole_ring=True),
        "orra96": layout(orra, 10, 4, list(range(96)), _orra96, whole_ring=True),
        "vexoc": layout({"model": "vexoc_vex", "channels": 8, "windows": 16, "samples": 16}, 12, 4, list(range(8)),
                        _vexoc),
        "dunlinv1": layout({"model": "dunlin", "channels": 8, "windows": 16, "samples": 16}, 16, 4, list(range(8)),
                           _dunlinv1, same_labels=True),
    }


LAYOUTS = _layouts()
FAMILIES = list(LAYOUTS)


@dataclass
class Run:
    path: Path
    params: dict
    truth: Truth                 # (events, channels)
    labels: list                 # per event, per channel its window labels
    times: np.ndarray            # (events, channels, samples): each channel's time axis
    pedestals: list = None       # the table added to the samples, when one was


# The samples at the start of a channel left free of the pulse: the default baseline range.
QUIET = 16


def write_run(path, family, events, rng, *, width=1.5, snr=50.0, amplitude=None, baseline=None, sign=1,
              pedestals=False, jagged=False, noise=None, coincident=False):
    """An acquisition of `family` whose every channel holds one pulse (see `draw`) after its first
    QUIET samples, written with the family's packet builder. Heights default to a third of the sample range and baselines sit
    where the pulse and its noise stay inside it. `pedestals`: a pedestal table of values up to
    a tenth of the range is added to the samples and written as the run's pedestals calibration.
    `jagged` (families whose channels read some windows, not the whole ring): each event holds a
    random subset of the channels, all reading a random number of windows (at least two); the
    truth of a channel an event lacks is NaN. `coincident`: the pulses of one event all peak at
    the same time (a particle crossing every channel), so that time differences between channels
    show the timing resolution."""
    lay = LAYOUTS[family]
    params, s = lay.params, lay.params["samples"]
    top = 2 ** lay.bits - 1
    if amplitude is None:
        amplitude = round(top / 3)
    if baseline is None:
        baseline = round(top / 2) if sign < 0 else round(top / 8)
    windows = params["windows"] if lay.whole_ring else lay.windows
    n_samples = windows * s
    channels = max(lay.channels) + 1 if family != "orra96" else packets.ORRA96_CHANNELS
    table = None
    if pedestals:
        spread = max(1, top // 10)
        table = [[[int(v) for v in rng.integers(0, spread, s)] for _ in range(params["windows"])]
                 for _ in range(channels)]

    truth = draw(rng, (events, channels), (QUIET, n_samples - 1), width=width, snr=snr, amplitude=amplitude,
                 baseline=baseline, sign=sign, noise=noise)
    if coincident:
        truth.time[:] = truth.time[:, :1]
    all_labels, times, chunk = [], np.zeros((events, channels, n_samples)), []
    for e in range(events):
        labels = lay.labels(rng)
        if jagged:
            keep = [c for c in lay.channels if rng.random() < 0.6] or [lay.channels[0]]
            if lay.same_labels:  # window-major families: every channel in every window
                keep = lay.channels
            n_windows = int(rng.integers(2, lay.windows + 1))
            labels = {c: labels[c][:n_windows] for c in keep}
            for c in set(lay.channels) - set(keep):
                truth.time[e, c] = truth.amplitude[e, c] = np.nan
        axis = {c: np.asarray(lay.axis(labels[c], c), dtype=float) for c in labels}
        values = {}
        for c in labels:
            times[e, c, :len(axis[c])] = axis[c]
            truth.time[e, c] = min(truth.time[e, c], len(axis[c]) - 1 - 6 * width)
            # The pulse is placed on the channel's own axis: its truth is shifted to that axis.
            truth.time[e, c] += axis[c][0]
            one = Truth(*(np.asarray(getattr(truth, f)[e, c]) for f in Truth.__dataclass_fields__))
            wave = sample(axis[c], one, rng, bits=None)
            if table is not None:
                wave = wave + np.concatenate([table[c][w] for w in labels[c]])
            values[c] = np.clip(np.rint(wave), 1, top)
        all_labels.append(labels)
        chunk.append(lay.build(labels, values))
    misc = {"pedestals_calibration": {"data": table}} if table is not None else None
    acqwriter.write_acquisition(path, params, chunks=[chunk], misc=misc)
    return Run(Path(path), params, truth, all_labels, times, table)
