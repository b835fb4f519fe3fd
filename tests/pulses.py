"""Waveforms with pulses of known truth, for the sample acquisitions of the demo and the tests.

A pulse rises from the baseline at its `time` and decays back, its peak `amplitude` above the
baseline; a waveform is a baseline with Gaussian noise, the pulses added, rounded to whole ADC
counts and kept within the board's range:

    rng = random.Random(1)
    truth = Pulse(time=12.0, amplitude=400.0)
    values = waveform(32, [truth], baseline=2000.0, noise=4.0, rng=rng)   # 32 ints, a pulse near 12
    pulse_value(truth, 13.5)                                              # the noiseless pulse at t = 13.5

Times are in samples, counted from the waveform's first sample.
"""

import math
import random
from typing import NamedTuple, Sequence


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
