"""`tavroacq features` and `tavroacq hist`, run as a user runs them: the table against
Acquisition.features, in CSV and .npz; the spectra as images; events left out counted and listed
(exit status 1 unless --allow-missing); no file replaced without --overwrite; wrong settings refused
before anything is read."""

import csv
import math
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import acqwriter
import pulses
import tavroacq

FEATURES = ("baseline", "noise", "amplitude", "peak_time", "integral", "cfd_time", "rise_time", "tot", "saturated")


def tavroacq_cmd(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "tavroacq_tools", *map(str, args)], capture_output=True, text=True,
                          timeout=300, cwd=cwd)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """A telkv3 run of 250 events with pulses (pedestals written beside it), and a copy whose
    events 40 and 41 do not parse."""
    root = tmp_path_factory.mktemp("features")
    run = pulses.write_run(root / "pulses", "telkv3", 250, np.random.default_rng(5), noise=8, pedestals=True)
    broken = root / "broken"
    acqwriter.write_acquisition(broken, tavroacq.Acquisition(run.path).params)
    acq = tavroacq.Acquisition(run.path)
    raws = [r["rawdata"] for r in acq.raw_events()]
    raws[40] = raws[41] = b"\x01\x02\x03"
    acqwriter.write_chunk(broken, 0, raws)
    return run.path, broken


def test_features_table_in_csv_and_npz(runs, tmp_path):
    path, _ = runs
    expected = tavroacq.Acquisition(path).features(10, 200, pedestals=True, polarity="positive", baseline=(0, 8),
                                                   fraction=0.3)
    for name in ("table.csv", "table.npz"):
        out = tmp_path / name
        done = tavroacq_cmd("features", path, "--events", "10:200", "--pedestals", "--baseline", "0:8",
                            "--fraction", "0.3", "--step", "64", "-o", out)
        assert done.returncode == 0, done.stderr
        assert "features of 190 events x 4 channels of pulses written to" in done.stdout
        if name.endswith(".npz"):
            with np.load(out) as got:
                assert sorted(got.files) == sorted(("event",) + FEATURES)
                for key in ("event",) + FEATURES:
                    np.testing.assert_array_equal(got[key], expected[key], err_msg=key)
        else:
            with open(out) as f:
                rows = list(csv.reader(f))
            assert rows[0] == ["event", "channel", *FEATURES]
            assert len(rows) == 1 + 190 * 4
            for row in rows[1::37]:
                event, channel = int(row[0]), int(row[1])
                k = event - 10
                for f, text in zip(FEATURES, row[2:]):
                    want = float(expected[f][k, channel])
                    got = float(text)
                    assert (math.isnan(got) and math.isnan(want)) or got == pytest.approx(want, rel=1e-8, abs=1e-9), \
                        (event, channel, f, text, want)


def test_events_left_out_are_counted_and_listed(runs, tmp_path):
    _, broken = runs
    out = tmp_path / "t.npz"
    done = tavroacq_cmd("features", broken, "-o", out)
    assert done.returncode == 1
    assert "features of 248 events x 4 channels" in done.stdout
    assert "2 left out: events 40 to 41: ParsingError" in done.stdout
    assert "2 events left out (--allow-missing accepts that)" in done.stderr
    with np.load(out) as got:
        assert 40 not in got["event"] and len(got["event"]) == 248
    done = tavroacq_cmd("hist", broken, "--allow-missing", "-o", tmp_path / "h.png")
    assert done.returncode == 0, done.stderr
    assert "2 left out" in done.stdout


def test_no_file_is_replaced_without_overwrite_and_bad_settings_write_nothing(runs, tmp_path):
    path, _ = runs
    out = tmp_path / "t.csv"
    out.write_text("mine")
    done = tavroacq_cmd("features", path, "-o", out)
    assert done.returncode == 1 and "is in the way: add --overwrite" in done.stderr
    assert out.read_text() == "mine"
    assert tavroacq_cmd("features", path, "--overwrite", "-o", out).returncode == 0
    assert out.read_text().startswith("event,channel,baseline")
    for args, words in ((["--fraction", "1.5"], "fraction"), (["--baseline", "5:5"], "baseline"),
                        (["--threshold", "-1"], "threshold")):
        other = tmp_path / "other.csv"
        done = tavroacq_cmd("features", path, *args, "-o", other)
        assert done.returncode == 1 and words in done.stderr, (args, done.stderr)
        assert not other.exists()
        assert list(tmp_path.glob(".tavroacq-*")) == []
    for args in (["--integral", "3", "-o", out], ["--fraction", "x", "-o", out], ["-o", tmp_path / "t.txt"]):
        assert tavroacq_cmd("features", path, *args).returncode == 2, args


def test_hist_draws_every_kind_of_spectrum(runs, tmp_path):
    path, _ = runs
    acq = tavroacq.Acquisition(path)
    table = acq.features()
    cases = [
        ("channels.png", ["--channels", "0,2-3", "--bins", "40"]),
        ("overlay.svg", ["--feature", "cfd_time", "--overlay", "--log", "--range", "0:1000"]),
        ("versus.png", ["--feature", "amplitude", "--vs", "cfd_time"]),
        ("diff.png", ["--feature", "cfd_time", "--diff", "0", "1", "--bins", "60"]),
    ]
    for name, args in cases:
        out = tmp_path / name
        done = tavroacq_cmd("hist", path, *args, "-o", out)
        assert done.returncode == 0, (name, done.stderr)
        assert f"of 250 events of pulses drawn into" in done.stdout
        assert out.stat().st_size > 10_000, name
    assert ET.parse(tmp_path / "overlay.svg").getroot().tag.endswith("svg")
    # The difference's spectrum holds every event where both channels have a time.
    both = ~np.isnan(table["cfd_time"][:, 0]) & ~np.isnan(table["cfd_time"][:, 1])
    from tavroacq_tools.spectra import Spectrum
    spectrum = Spectrum(60).fill(table["cfd_time"][both, 0] - table["cfd_time"][both, 1])
    assert spectrum.entries == both.sum()
    for args, words in ((["--channels", "9"], "no channel 9"), (["--diff", "0", "7"], "no channel 7")):
        done = tavroacq_cmd("hist", path, *args, "-o", tmp_path / "x.png")
        assert done.returncode == 1 and words in done.stderr, (args, done.stderr)
    assert tavroacq_cmd("hist", path, "--vs-range", "0:1", "-o", tmp_path / "x.png").returncode == 2
