"""Pulse features (Acquisition.features, Acquisition.iterate_features, tavroacq_tools.pulse_features):
the C++ kernel against the NumPy reference of the same definitions over the batches of every
board family and over a batch of every awkward case, and against the known truth of simulated
pulses for its accuracy."""

import io
import platform
import threading

import numpy as np
import pytest

import acqwriter
import feature_reference as reference
import packets
import pulses
import tavroacq
from tavroacq_tools import pulse_features

PYPY = platform.python_implementation() == "PyPy"
FLOAT_NAMES = reference.NAMES[:-1]


def assert_same(got, expected, where, rtol=1e-9, atol=1e-7):
    """Every feature equal up to rounding, with NaN in the same places."""
    for name in reference.NAMES:
        g, e = got[name], expected[name]
        assert g.shape == e.shape, (where, name, g.shape, e.shape)
        if name == "saturated":
            assert g.dtype == bool and np.array_equal(g, e), (where, name)
            continue
        assert g.dtype == np.float64, (where, name)
        differ = np.isnan(g) != np.isnan(e)
        assert not differ.any(), (where, name, "NaN apart at", np.argwhere(differ)[:5].tolist())
        np.testing.assert_allclose(g, e, rtol=rtol, atol=atol, err_msg=f"{where}: {name}")


@pytest.fixture(scope="module")
def family_runs(tmp_path_factory):
    """Per family and pulse sign, a run of pulses with a pedestal table; the families whose
    channels read a few windows also as a jagged run (channels and window counts vary by event)."""
    root = tmp_path_factory.mktemp("families")
    rng = np.random.default_rng(20)
    runs = []
    for family in pulses.FAMILIES:
        for sign in (1, -1):
            name = f"{family}{sign:+d}"
            runs.append((name, sign, pulses.write_run(root / name, family, 5, rng, sign=sign, pedestals=True)))
        if not pulses.LAYOUTS[family].whole_ring:
            runs.append((f"{family} jagged", 1, pulses.write_run(root / f"{family}j", family, 8, rng, jagged=True)))
    return runs


def test_every_family_matches_the_reference_and_finds_its_pulses(family_runs):
    for name, sign, run in family_runs:
        acq = tavroacq.Acquisition(run.path)
        polarity = "positive" if sign > 0 else "negative"
        for pedestals in ([False, True] if run.pedestals else [False]):
            where = f"{name} pedestals={pedestals}"
            got = acq.features(polarity=polarity, pedestals=pedestals)
            batch = acq.arrays(pedestals=pedestals)
            assert got["event"].tolist() == batch["event"].tolist(), where
            expected = reference.features(batch, polarity=polarity)
            assert_same(got, expected, where)
            if pedestals != bool(run.pedestals):
                continue  # the pedestal pattern left in is noise far above the pulses' own
            # Every pulse is found near its place on the channel's own time axis (the window
            # ring wraps within every record of skiv16 and orra96, and at random elsewhere).
            channels = run.truth.time.shape[1]
            placed = ~np.isnan(run.truth.time)
            err = (got["cfd_time"][:, :channels] - run.truth.cfd_time(0.5))[placed]
            worst = np.abs(err).max()
            assert not np.isnan(err).any() and worst < 0.3, (where, worst)
            assert np.isnan(got["amplitude"][:, :channels][~placed]).all(), where


def edge_batch(rng, dtype):
    """30 events x 6 channels of 64 padded samples, one kind of trouble per channel; the 16-bit
    time axis wraps inside every channel (65500 + position), the first half of the events hold
    positive pulses and the second half negative ones."""
    events, channels, width = 30, 6, 64
    times = 65500 + np.arange(width)
    truth = pulses.draw(rng, (events, channels), (65516, 65500 + width - 1), snr=50)
    truth.sign[events // 2:] = -1
    truth.amplitude[:, 3] = truth.noise[:, 3] = 0         # 3: flat
    truth.amplitude[:, 5] = 2 * truth.noise[:, 5]         # 5: small pulses in the noise
    truth.time[::2, 4] = 65500.5                           # 4: the pulse starts before the samples,
    truth.time[1::2, 4] = 65500 + width - 1.5              #    or ends after them
    waves = pulses.sample(times, truth, rng)
    counts = np.full((events, channels), width, dtype=np.int64)
    time_counts = counts.copy()
    counts[:, 1] = rng.integers(0, width + 1, events)     # 1: jagged, some empty, the time axis
    time_counts[:, 1] = rng.integers(0, width + 1, events)  # shorter or longer than the samples
    counts[:, 2] = rng.choice([-5, 0, width + 1, 10 ** 12], events)  # 2: counts beyond the row
    time_counts[:, 2] = rng.choice([-1, width + 7, 10 ** 15], events)
    waves[np.arange(width) >= np.clip(counts, 0, width)[..., None]] = np.nan  # padding, as arrays() pads
    b = pulses.batch(waves, times, counts, time_counts)
    b["data"] = b["data"].astype(dtype)
    return b, truth


SETTINGS = [
    {},
    dict(polarity="negative"),
    dict(baseline=(2, 10)),
    dict(baseline=(-60, -40)),
    dict(baseline=(None, 8)),
    dict(baseline=(-5, 3)),  # empty for channels longer than 8 samples: every feature NaN
    dict(baseline=(60, None)),
    dict(fraction=0.2),
    dict(fraction=0.9, polarity="negative"),
    dict(threshold=0),
    dict(threshold=40.0),
    dict(threshold=1e9),  # no pulse anywhere: amplitudes, no times
    dict(integral=(3, 5)),
    dict(integral=(0, 0), polarity="negative"),
    dict(integral=(100, 10 ** 6)),
    dict(max_value=900.0),
]


def test_awkward_cases_match_the_reference():
    rng = np.random.default_rng(4)
    for dtype in (np.float32, np.float64):
        batch, truth = edge_batch(rng, dtype)
        for settings in SETTINGS:
            where = f"{dtype.__name__} {settings}"
            got = pulse_features(batch, **settings)
            assert_same(got, reference.features(batch, **settings), where)
            nan = {k: np.isnan(got[k]) for k in FLOAT_NAMES}
            times = nan["peak_time"] & nan["cfd_time"] & nan["rise_time"] & nan["tot"]
            if settings == dict(threshold=1e9):
                assert times.all() and not nan["amplitude"][:, [0, 3, 4, 5]].any(), where
            if settings == {}:
                # Each kind of trouble gives NaN where it should, and only there.
                clipped = np.clip(batch["sample_counts"], 0, 64)
                assert (nan["baseline"] == (clipped == 0)).all(), where
                assert times[:, 3].all() and (got["amplitude"][:, 3] == 0).all(), where  # no pulse at all
                assert not nan["amplitude"][:, [0, 3, 4, 5]].any(), where
                assert nan["cfd_time"][::2, 4].all() and nan["tot"][1::2, 4].all(), where  # cut pulses
                assert not nan["cfd_time"][:15, 0].any(), where  # the positive pulses
                # Times continue past the 16-bit wrap-around: the truth is on the unwrapped axis.
                polarity = np.where(truth.sign[:, 0] > 0, "positive", "negative")
                for p in ("positive", "negative"):
                    rows = polarity == p
                    err = pulse_features(batch, polarity=p)["cfd_time"][rows, 0] - truth.cfd_time(0.5)[rows, 0]
                    assert np.abs(err).max() < 0.3, (where, p)


def test_accuracy_against_the_truth(tmp_path):
    """10,080 Gaussian pulses of width 1.5 samples at a signal-to-noise ratio of 50, uniformly
    random in time over four windows that wrap round the ring, written as orra96 packets."""
    rng = np.random.default_rng(2026)
    run = pulses.write_run(tmp_path / "accuracy", "orra96", 105, rng, snr=50)
    acq = tavroacq.Acquisition(run.path)
    got = acq.features()
    truth = run.truth
    n = truth.time.size
    assert n >= 10_000
    # Pulses within three widths of the point where the ring wraps back to window 0.
    wrap = np.array([[16 * ((4 - labels[c][0]) % 4) for c in range(96)] for labels in run.labels])
    near = (np.abs(truth.time - wrap) < 4.5) & (wrap > 0)
    assert near.sum() > 500

    limit = truth.cfd_noise_limit(0.5).mean()
    err = got["cfd_time"] - truth.cfd_time(0.5)
    amp = got["amplitude"] / truth.amplitude - 1
    bias, rms = err.mean(), err.std()
    # The standard error of the bias is rms / 100 (about 0.0005 samples), that of the RMS about
    # 0.7 %: the bounds sit many standard errors from the figures measured (about -0.016, 1.05 and
    # +0.15 %), yet a constant-fraction time taken from the largest raw sample misses them.
    assert abs(bias) <= 0.03, bias
    assert rms <= 1.15 * limit, (rms, limit)
    assert abs(amp.mean()) <= 0.005, amp.mean()
    assert abs(err[near].mean()) <= 0.03 and err[near].std() <= 1.15 * limit
    assert np.abs(got["peak_time"] - truth.time).mean() < 0.06

    # The same crossing rule with the largest raw sample as the amplitude fails the bounds.
    batch = acq.arrays()
    raw = reference.features(batch, threshold=0)
    y = batch["data"].astype(float) - raw["baseline"][..., None]
    raw_max = y.max(axis=-1)
    crude = reference_cfd_with_amplitude(batch, raw["baseline"], raw_max)
    crude_err = crude - truth.cfd_time(0.5)
    assert abs(crude_err.mean()) > 0.03 or crude_err.std() > 1.15 * limit


def reference_cfd_with_amplitude(batch, baseline, amplitude):
    y = batch["data"].astype(float) - baseline[..., None]
    level = 0.5 * amplitude
    m = np.argmax(y, axis=-1)
    pos = np.arange(y.shape[-1])
    below = (y < level[..., None]) & (pos < m[..., None])
    i = y.shape[-1] - 1 - np.argmax(below[..., ::-1], axis=-1)
    lo = np.take_along_axis(y, i[..., None], -1)[..., 0]
    hi = np.take_along_axis(y, (i + 1)[..., None], -1)[..., 0]
    t = batch["time"].astype(float)
    ti = np.take_along_axis(t, i[..., None], -1)[..., 0]
    return ti + (level - lo) / (hi - lo)



def test_noise_free_pulses_equal_the_reference_to_float32_rounding():
    rng = np.random.default_rng(8)
    times = np.arange(64)
    for width, amplitude in [(1.5, 1000.0), (1.0, 37.0), (3.0, 20000.0)]:
        truth = pulses.draw(rng, (40, 8), (16, 63), width=width, amplitude=amplitude, snr=None)
        truth.sign[::2] = -1
        batch = pulses.batch(pulses.sample(times, truth), times)
        for polarity in ("positive", "negative"):
            rows = (truth.sign[:, 0] > 0) == (polarity == "positive")
            got = pulse_features(batch, polarity=polarity)
            # float32 samples carry a relative rounding of 6e-8: the features follow it.
            assert_same(got, reference.features(batch, polarity=polarity), (width, polarity), rtol=1e-6, atol=1e-6)
            # A Gaussian through the three samples around the peak is exact for Gaussian pulses.
            assert np.allclose(got["amplitude"][rows], amplitude, rtol=1e-5), (width, polarity)
            assert np.allclose(got["peak_time"][rows], truth.time[rows], atol=2e-3), (width, polarity)


SETTING_ERRORS = [
    (dict(fraction=0), "fraction must lie between 0 and 1"),
    (dict(fraction=1.0), "fraction must lie between 0 and 1"),
    (dict(fraction=float("nan")), "fraction must lie between 0 and 1"),
    (dict(baseline=(5, 5)), "baseline must be a range"),
    (dict(baseline=(10, 3)), "baseline must be a range"),
    (dict(baseline=(-3, -8)), "baseline must be a range"),
    (dict(baseline=(None, 0)), "baseline must be a range"),
    (dict(baseline=5), "baseline must be a range"),
    (dict(baseline=(1, 2, 3)), "baseline must be a range"),
    (dict(polarity="up"), 'polarity must be "positive" or "negative"'),
    (dict(polarity=None), 'polarity must be "positive" or "negative"'),
    (dict(threshold=-1), "threshold must be a finite number"),
    (dict(threshold=float("inf")), "threshold must be a finite number"),
    (dict(integral=(-1, 3)), "integral must be None or a pair"),
    (dict(integral=(3,)), "integral must be None or a pair"),
]


@pytest.mark.parametrize("settings,message", SETTING_ERRORS)
def test_wrong_settings_are_refused_before_anything_is_read(tmp_path, settings, message):
    # Reading this run would fail: the refusal comes first.
    path = acqwriter.write_acquisition(tmp_path / "a", {"model": "telkv3", "channels": 4, "windows": 8, "samples": 2},
                                       chunks=[[b"\x01\x02\x03"]])
    acq = tavroacq.Acquisition(path)
    with pytest.raises(Exception, match="^Failed to parse"):
        acq.features()
    for call in (lambda: acq.features(**settings), lambda: acq.iterate_features(**settings),
                 lambda: pulse_features({"data": np.zeros((1, 1, 4))}, **settings)):
        with pytest.raises(ValueError, match=message):
            call()


def test_argument_errors():
    batch = {"data": np.zeros((2, 3, 8), np.float32)}
    cases = [
        (lambda: pulse_features(batch, fraction="half"), TypeError, "argument 'fraction'"),
        (lambda: pulse_features(batch, baseline=("a", 3)), TypeError, "argument 'baseline'"),
        (lambda: pulse_features(batch, max_value=float("nan")), ValueError, "max_value must be a finite number"),
        (lambda: pulse_features(batch, widht=3), TypeError, "unexpected keyword argument 'widht'"),
        (lambda: pulse_features({"data": np.zeros((2, 3))}), ValueError, r"data must have shape \(events, channels"),
        (lambda: pulse_features({**batch, "sample_counts": np.zeros((2, 4))}), ValueError,
         "sample_counts has 2 events and 4 channels where data has 2 and 3"),
        (lambda: pulse_features({**batch, "time": np.full((2, 3, 8), 70000)}), ValueError, "time must hold whole numbers"),
        (lambda: tavroacq._pulse_features(batch["data"][:, :, ::2], np.zeros((2, 3, 4), np.uint16),
                                          np.zeros((2, 3), np.int64), np.zeros((2, 3), np.int64)),
         ValueError, "data must be a C-contiguous numpy array of float32 or float64"),
        (lambda: tavroacq._pulse_features(batch["data"], np.zeros((2, 3, 4), np.int16), np.zeros((2, 3), np.int64),
                                          np.zeros((2, 3), np.int64)), ValueError, "time must be a C-contiguous"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()


def test_every_library_holds_the_same_table(family_runs):
    _, _, run = next(r for r in family_runs if r[0] == "telkv3 jagged")
    acq = tavroacq.Acquisition(run.path)
    table = acq.features(2, 7, threshold=10)
    n, channels = 5, 4
    assert list(table) == ["event"] + reference.NAMES and table["event"].tolist() == [2, 3, 4, 5, 6]
    assert all(table[k].shape == (n, channels) for k in reference.NAMES)
    records = acq.features(entry_start=2, entry_stop=7, library="ak", threshold=10)
    assert records.fields == ["event"] + reference.NAMES and len(records) == n
    for name in ["event"] + reference.NAMES:
        assert np.array_equal(records[name].to_numpy(), table[name], equal_nan=True), name
    if PYPY:
        with pytest.raises(ImportError, match=r"pip install tavroacq\[pandas\]"):
            acq.features(library="pd")
        return
    frame = acq.features(2, 7, library="pd", threshold=10)
    assert list(frame.columns) == ["event", "channel"] + reference.NAMES and len(frame) == n * channels
    assert frame["event"].tolist() == [e for e in range(2, 7) for _ in range(channels)]
    assert frame["channel"].tolist() == list(range(channels)) * n
    for name in reference.NAMES:
        assert np.array_equal(frame[name].to_numpy(), table[name].ravel(), equal_nan=True), name


def test_iterate_features_gives_features_batch_by_batch(family_runs, tmp_path):
    _, _, run = next(r for r in family_runs if r[0] == "orra96+1")
    acq = tavroacq.Acquisition(run.path)
    whole = acq.features(1, None, pedestals=True, baseline=(2, 14), integral=(2, 4))
    for step in (1, 3, 100):
        parts = list(acq.iterate_features(step, entry_start=1, pedestals=True, baseline=(2, 14), integral=(2, 4)))
        assert [len(p["event"]) for p in parts] == [min(step, 4 - k) for k in range(0, 4, step)], step
        for name in ["event"] + reference.NAMES:
            assert np.array_equal(np.concatenate([p[name] for p in parts]), whole[name], equal_nan=True), (step, name)
    assert [len(b) for b in acq.iterate_features(2, library="ak")] == [2, 2, 1]
    assert list(acq.iterate_features(entry_start=5)) == []
    with pytest.raises(ValueError, match='errors must be "raise" or "skip"'):
        acq.iterate_features(errors="ignore")
    with pytest.raises(ValueError, match="step_size must be at least 1"):
        acq.iterate_features(0)
    # A bad event raises what iterate raises.
    bad = acqwriter.write_acquisition(tmp_path / "bad", run.params, chunks=[[b"\x01\x02\x03"]])
    with pytest.raises(Exception, match="^Failed to parse event"):
        next(tavroacq.Acquisition(bad).iterate_features(errors="raise"))


SATURATION = [
    # (family parameters, the largest sample they let a packet hold)
    ({"model": "telkv3"}, 4095),
    ({"model": "telkv3", "databitmask": 0x0FFF}, 2047),
    ({"model": "vexv2", "n_last_bits": 0, "databitmask": 0x0FFF}, 4095),
]


def test_saturation_follows_the_family_settings_and_sees_through_pedestals(tmp_path):
    for k, (settings, top) in enumerate(SATURATION):
        prm = {**settings, "channels": 4, "windows": 8, "samples": 4}
        values = [[10, 20, 30, 40], [10, top, 30, 40], [10, top - 1, 30, 40], [0, 0, 0, 0]]
        shift = settings.get("n_last_bits", 1)
        words = [0, 0, 0]
        for c, v in enumerate(values):
            words += [(c << 9) | (1 << 1)] + [x << shift for x in v]
        words += [0]
        table = [[[5.0] * 4] * 8] * 4
        path = acqwriter.write_acquisition(tmp_path / f"s{k}", prm, chunks=[[packets.be(words)]],
                                           misc={"pedestals_calibration": {"data": table}})
        acq = tavroacq.Acquisition(path)
        assert acq.arrays()["data"][0, 1, 1] == top, settings
        for pedestals in (False, True):
            got = acq.features(pedestals=pedestals)["saturated"][0].tolist()
            assert got == [False, True, False, False], (settings, pedestals)
    # dunlinv1 words are whole: only 65535 saturates.
    prm = {"model": "dunlin", "channels": 4, "windows": 4, "samples": 2}
    packet, _ = packets.dunlinv1_event(prm, [(0, [(0, 0, [65535, 1]), (0, 1, [65534, 1]), (0, 2, [1, 1]), (0, 3, [1, 1])])])
    acq = tavroacq.Acquisition(acqwriter.write_acquisition(tmp_path / "d", prm, chunks=[[packet]]))
    assert acq.features()["saturated"][0].tolist() == [True, False, False, False]
    # The caller's own arrays saturate only with a max_value.
    batch = acq.arrays()
    assert not pulse_features(batch)["saturated"].any()
    assert pulse_features(batch, max_value=65534)["saturated"][0].tolist() == [True, True, False, False]


def test_pulse_features_defaults_for_arrays_from_elsewhere():
    rng = np.random.default_rng(3)
    truth = pulses.draw(rng, (6, 2), (16, 47), snr=None)
    waves = np.rint(pulses.sample(np.arange(48), truth)).astype(np.int32)  # whole numbers, any dtype
    got = pulse_features({"data": waves})
    full = {"data": waves.astype(np.float64), "time": np.broadcast_to(np.arange(48, dtype=np.uint16), waves.shape),
            "sample_counts": np.full((6, 2), 48), "time_counts": np.full((6, 2), 48)}
    assert got["event"].tolist() == list(range(6))
    assert_same(got, reference.features(full), "defaults")
    assert pulse_features({"data": waves, "event": np.arange(10, 16)})["event"].tolist() == list(range(10, 16))


def test_threads_computing_halves_get_what_one_computes(family_runs):
    _, _, run = next(r for r in family_runs if r[0] == "orra96-1")
    acq = tavroacq.Acquisition(run.path)
    whole = acq.features(polarity="negative")
    results = {}

    def compute(k):
        results[k] = [acq.features(k * 2, k * 2 + 3 if k else 2, polarity="negative") for _ in range(20)]

    threads = [threading.Thread(target=compute, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, part in ((0, slice(0, 2)), (1, slice(2, 5))):
        for table in results[k]:
            for name in reference.NAMES:
                assert np.array_equal(table[name], whole[name][part], equal_nan=True), (k, name)


def test_spectra_count_every_value_once_and_draw():
    from tavroacq_tools.spectra import Spectrum, Spectrum2D, spectra_figure, versus_figure
    values = np.array([-1.0, 0.0, 0.5, 0.99, 1.0, 5.0, np.nan, np.inf, -np.inf])
    s = Spectrum(bins=2, range=(0, 1)).fill(values).fill(values[:3])
    assert s.counts.tolist() == [2, 3] and (s.underflow, s.overflow, s.nan) == (3, 3, 1)
    inside = np.array([0.0, 0.5, 0.99, 0.0, 0.5])
    assert s.mean == pytest.approx(inside.mean()) and s.rms == pytest.approx(inside.std())
    assert s.legend() == f"entries 5, mean {inside.mean():.4g}, RMS {inside.std():.4g} (3 under, 3 over, 1 NaN)"
    # Without a range, the first values with a finite extent set it.
    auto = Spectrum(bins=10).fill([np.nan]).fill([2.0, 4.0])
    assert auto.range[0] < 2.0 and auto.range[1] > 4.0 and auto.entries == 2 and auto.nan == 1
    with pytest.raises(ValueError, match="range must be"):
        Spectrum(range=(3, 3))
    pairs = Spectrum2D((2, 2), ((0, 2), (0, 2))).fill([0.5, 1.5, 3.0, np.nan], [0.5, 0.5, 1.0, 1.0])
    assert pairs.counts.tolist() == [[1, 0], [1, 0]] and (pairs.outside, pairs.nan) == (1, 1)
    for figure in (spectra_figure({0: s, 1: auto, 2: Spectrum()}, "amplitude"),
                   spectra_figure({"0 - 1": s}, "cfd_time", log=True, overlay=True), versus_figure(pairs, "a", "b")):
        figure.savefig(io.BytesIO(), format="png")
    assert [ax.get_xlabel() for ax in spectra_figure({0: s}, "integral").axes] == ["integral (ADC counts × samples)"]
