"""The pulse generator of the sample acquisitions: its truth is what later checks measure against,
so a pulse must peak where and as high as it says, over the baseline it was given."""

import random

import pytest

from pulses import Pulse, pulse_value, waveform


@pytest.mark.parametrize("pulse", [Pulse(10.0, 500.0), Pulse(3.3, -200.0, rise=0.5, decay=2.0),
                                   Pulse(1500.0, 300.0, rise=25.0, decay=300.0)])
def test_a_pulse_peaks_at_its_time_and_amplitude(pulse):
    assert pulse_value(pulse, pulse.time) == 0.0 and pulse_value(pulse, pulse.time - 1) == 0.0
    assert pulse_value(pulse, pulse.peak_time) == pytest.approx(pulse.amplitude)
    # Nowhere higher than its peak (lower, for a pulse that goes down).
    steps = [pulse.time + k * (pulse.rise + pulse.decay) / 200 for k in range(1, 2000)]
    assert max(abs(pulse_value(pulse, t)) for t in steps) <= abs(pulse.amplitude) * (1 + 1e-9)


def test_a_waveform_is_the_baseline_the_noise_and_the_pulses():
    baseline = [2000.0 + k for k in range(64)]
    pulses = [Pulse(10.0, 400.0), Pulse(40.0, 150.0, decay=2.0)]
    clean = waveform(64, pulses, baseline=baseline)
    assert clean[:11] == [round(b) for b in baseline[:11]]  # nothing before the first pulse
    assert clean == [round(b + sum(pulse_value(p, j) for p in pulses)) for j, b in enumerate(baseline)]
    noisy = waveform(64, pulses, baseline=baseline, noise=4.0, rng=random.Random(1))
    differences = [n - c for n, c in zip(noisy, clean)]
    assert 1.0 < (sum(d * d for d in differences) / 64) ** 0.5 < 8.0
    assert waveform(8, [Pulse(1.0, 5000.0)], baseline=800, high=1023)[3] == 1023  # clipped to the board's range
    with pytest.raises(ValueError):
        waveform(8, baseline=[0.0] * 7)
