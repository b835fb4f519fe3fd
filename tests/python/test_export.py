"""export_csv: argument handling, outcomes, and the files read back with the csv module and
checked number by number against the parsed (and pedestal-corrected) events."""

import csv
import math
import os
import random
import struct
import subprocess
import sys
import threading
import warnings
from decimal import Decimal
from pathlib import Path

import pytest

import tavroacq
from acqwriter import write_acquisition, write_metadata, write_misc
from packets import be, brisav1_packet, random_telkv3_packet

# --- acquisitions -------------------------------------------------------------------------------


TELKV3 = {"model": "telkv3", "channels": 4, "windows": 8, "samples": 4}


def telkv3_acquisition(root, name="run12", n_events=7, seed=1, params=TELKV3, misc=None):
    rng = random.Random(seed)
    layouts = [
        ([0, 2], [[6, 7, 0, 1], [7, 0, 1, 2]]),   # both wrapped, shifted by one window
        ([1], [[3, 4]]),
        ([0, 1, 3], [[5, 6], [0, 1], [6, 7]]),     # a wrapped channel and a rising one
        ([2], [[0]]),
    ]
    events = []
    for i in range(n_events):
        channels, labels = layouts[i % len(layouts)]
        events.append(random_telkv3_packet(rng, channels, labels, params["samples"]))
    return write_acquisition(root / name, params, [events[:4], events[4:]], misc=misc)


# --- what the files must hold -------------------------------------------------------------------


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def rounded_sample(x):
    """roundf(x * 10) / 10 in 32-bit arithmetic; None for NaN."""
    t = f32(x * 10.0)
    if math.isnan(t):
        return None
    if not math.isinf(t):
        t = math.copysign(math.floor(abs(t) + 0.5), t)
    return f32(t / 10.0)


def shortest_text(v):
    """The shortest positional text that reads back as the float32 `v`."""
    if math.isinf(v):
        return "-inf" if v < 0 else "inf"
    for digits in range(1, 10):
        s = f"{v:.{digits}g}"
        if f32(float(s)) == v:
            break
    text = format(Decimal(s), "f")
    return "-0" if v == 0 and math.copysign(1, v) < 0 else text


def merged_labels(window_labels):
    """The merged window order of an event, step by step as the layout defines it."""
    seqs = [list(s) for s in window_labels if s]
    merged = []
    while any(seqs):
        live = [s for s in seqs if s]
        wrapped = [s for s in live if s[-1] < s[0]]
        rising = [s for s in live if s[0] < s[-1]]
        cands = []
        if wrapped and rising:
            cands = [s[0] for s in wrapped if s[0] not in rising[0]]
        if not cands:
            cands = [s[0] for s in live]
        e = min(cands)
        if not merged or merged[-1] != e:
            merged.append(e)
        seqs = [s for s in seqs if s]
        for s in seqs:
            if s[0] == e:
                s.pop(0)
    return merged


def corrected(event, table, samples):
    """The event's samples minus the pedestal table, in 32-bit arithmetic."""
    data = []
    for c, x in enumerate(event["data"]):
        labels = event["window_labels"][c]
        data.append([f32(v - f32(table[c][labels[j // samples]][j % samples])) for j, v in enumerate(x)]
                    if labels and x else list(x))
    return dict(event, data=data)


def check_cell(text, expected, where):
    if expected is None:
        assert text == "", where
        return
    assert "e" not in text.replace("inf", ""), where
    assert text == shortest_text(expected), where
    assert f32(float(text)) == expected, where


def check_file(path, events, samples, timing=False):
    """Reads `path` with the csv module and checks it holds exactly `events` (dicts as
    parsed_event returns them), in order."""
    with open(path, newline="") as f:
        text = f.read()
    assert text.endswith("\n") and "\r" not in text
    rows = list(csv.reader(text.splitlines()))
    group = 4 if timing else 3
    chans = sorted({c for ev in events for c, x in enumerate(ev["data"]) if x})
    header = ["acq_num", "evt_num"]
    for c in chans:
        header += [f"windnum_ch{c}", f"data_ch{c}", f"time_ch{c}"] + ([f"timing_ch{c}"] if timing else [])
    assert rows[0] == header
    body = rows[1:]
    at = 0
    for e, ev in enumerate(events):
        order = merged_labels(ev["window_labels"])
        block = body[at:at + len(order) * samples]
        assert len(block) == len(order) * samples, f"event {e}"
        at += len(block)
        for r, row in enumerate(block):
            assert len(row) == 2 + group * len(chans)
            assert row[:2] == ["0", str(e)], f"event {e} row {r}"
        for p, c in enumerate(chans):
            x = ev["data"][c]
            start = order.index(ev["window_labels"][c][0]) * samples if x else 0
            for r, row in enumerate(block):
                cells = row[2 + group * p:2 + group * (p + 1)]
                k = r - start
                where = f"event {e} channel {c} row {r}"
                if not x or not 0 <= k < len(x):
                    assert cells == [""] * group, where
                    continue
                w = k // samples
                check_cell(cells[0], float(ev["window_labels"][c][w]), where)
                check_cell(cells[1], rounded_sample(x[k]), where)
                check_cell(cells[2], float(ev["time"][c][k]), where)
                if timing:
                    check_cell(cells[3], f32(ev["timing"][c][w]), where)
    assert at == len(body)


def csv_files(out):
    return sorted(p.name for p in Path(out).iterdir())


def prepared(tmp_path, **acquisition):
    """A telkv3 acquisition named run12, its Acquisition object and an empty output directory."""
    path = telkv3_acquisition(tmp_path, **acquisition)
    out = tmp_path / "out"
    out.mkdir()
    return path, tavroacq.Acquisition(path), out


# --- tests --------------------------------------------------------------------------------------


def test_exports_one_file_and_returns_none(tmp_path):
    _, acq, out = prepared(tmp_path)
    assert tavroacq.export_csv(acq, [0, 1, 2], out, False) is None
    assert csv_files(out) == ["run12 (chunk 0).csv"]
    check_file(out / "run12 (chunk 0).csv", [acq.parsed_event(i) for i in (0, 1, 2)], TELKV3["samples"])


def test_every_number_read_back(tmp_path):
    _, acq, out = prepared(tmp_path, n_events=9)
    indices = [8, 0, 3, 3, 5, 1, 7, 2, 6, 4]
    tavroacq.export_csv(acq, indices=indices, out_dir=str(out), pedestals_correction=False)
    check_file(out / "run12 (chunk 0).csv", [acq.parsed_event(i) for i in indices], TELKV3["samples"])


# 32-bit timing values beside 2**24: the float32 of each is written with its fewest significant
# digits (1400666113 is the float 1400666112, written 1400666100).
WIDE_TIMING = [16777215, 16777216, 16777217, 33554431, 33554438, 124432768, 187701936, 1400666113, 2147483647,
               2147483648, 2801796096, 4294967295]
BRISAV1_EXPORTS = [
    # settings beside the defaults, per event its sub-packets (channel, timing, label, samples),
    # cells the file must hold
    ({"channels": 3},
     [[(1, 5, 7, [10, 11, 12, 13]), (0, 3, 2, [5, 6, 7, 8]), (1, 6, 8, [1, 2, 3, 4])],
      [(2, 70000, 9, [9, 9, 9, 9]), (2, 70001, 10, [4095, 0, 1, 2])]],
     set()),
    ({"channels": 2, "timing_mask": 0xFFFF, "timing_shift": 16},
     [[(k % 2, t, k, [k + 1, 2, 3, 4]) for k, t in enumerate(WIDE_TIMING[i:i + 4])] for i in range(0, 12, 4)],
     {"1400666100", "187701940", "2801796000", "124432770", "16777216", "4294967300"}),
]


@pytest.mark.parametrize("settings, events, cells", BRISAV1_EXPORTS,
                         ids=["small timing values", "32-bit timing values"])
def test_brisav1_timing_columns_read_back(tmp_path, settings, events, cells):
    params = {"model": "brisav2_evalr1", "windows": 64, "samples": 4, **settings}
    shift = settings.get("timing_shift", 12)
    packets_ = [brisav1_packet(subs, timing_shift=shift) for subs in events]
    acq = tavroacq.Acquisition(write_acquisition(tmp_path / "b", params, [packets_]))
    out = tmp_path / "out"
    out.mkdir()
    tavroacq.export_csv(acq, range(len(events)), out, False)
    parsed = [acq.parsed_event(i) for i in range(len(events))]
    written = sorted(t for subs in events for _, t, _, _ in subs)
    assert sorted(t for ev in parsed for ch in ev["timing"] for t in ch) == written
    check_file(out / "b (chunk 0).csv", parsed, 4, timing=True)
    with open(out / "b (chunk 0).csv") as f:
        assert f.readline().rstrip("\n").split(",")[2:6] == ["windnum_ch0", "data_ch0", "time_ch0", "timing_ch0"]
        assert cells <= {cell for line in f for cell in line.rstrip("\n").split(",")}


def pedestal_table(channels, windows, samples):
    return [[[round((c * 100 + w * 10 + j) * 0.37 - 20, 3) for j in range(samples)] for w in range(windows)]
            for c in range(channels)]


@pytest.mark.parametrize("channels, blob, left_out, warning", [
    (4, lambda table: {"data": table, "n": 3}, [], None),
    # Channel 3 has no pedestals: the events that use it (2 and 6) are left out.
    (3, lambda table: [table], [2, 6],
     "2 of 8 events were left out of the CSV files (indices 2, 6); event 2 does not fit the pedestal table (event 2 "
     "(chunk 0, record 2): channel 3 has no pedestals: the table holds 3 channels)"),
], ids=["table covers every event", "records that do not fit are left out"])
def test_pedestal_correction_read_back(tmp_path, channels, blob, left_out, warning):
    table = pedestal_table(channels, 8, 4)
    _, acq, out = prepared(tmp_path, n_events=8, misc={"pedestals_calibration": blob(table)})
    reported = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tavroacq.export_csv(acq, list(range(8)), out, True, on_left_out=lambda i, e: reported.append((i, e)))
    assert [(w.category, str(w.message)) for w in caught] == ([(RuntimeWarning, warning)] if warning else [])
    # As arrays(pedestals=True) would raise it: a ValueError naming the file, the event and the reason.
    assert [(i, type(e)) for i, e in reported] == [(i, ValueError) for i in left_out]
    for i, e in reported:
        assert str(e).startswith(f"pedestals calibration {acq.path}/pedestals_calibration does not fit event {i} "
                                 "(chunk "), str(e)
        assert str(e).endswith("): channel 3 has no pedestals: the table holds 3 channels"), str(e)
    t32 = [[[f32(v) for v in w] for w in c] for c in table]
    want = [corrected(acq.parsed_event(i), t32, 4) for i in range(8) if i not in left_out]
    check_file(out / "run12 (chunk 0).csv", want, 4)


@pytest.mark.parametrize("blob, reason", [
    ("absent", "the acquisition has no pedestals calibration file"),
    ("not gzip", "the pedestals calibration file is not one valid gzip member"),
    ("None", "the pedestals calibration file holds None"),
    ("directory", "the pedestals calibration file could not be read: Is a directory (os error 21)"),
])
def test_pedestals_that_cannot_be_had_leave_the_export_uncorrected(tmp_path, blob, reason):
    path = telkv3_acquisition(tmp_path)
    if blob == "not gzip":
        write_misc(path, "pedestals_calibration", None, raw=b"plain bytes")
    elif blob == "None":
        write_misc(path, "pedestals_calibration", None)
    elif blob == "directory":
        (path / "pedestals_calibration").mkdir()
    acq = tavroacq.Acquisition(path)
    outs = []
    for flag in (True, False):
        out = tmp_path / f"out_{flag}"
        out.mkdir()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            tavroacq.export_csv(acq, [0, 1, 2, 3], out, flag)
        # Said once, and only when the correction was asked for.
        assert [(w.category, str(w.message)) for w in caught] == (
            [(RuntimeWarning, "pedestal correction was not applied: " + reason)] if flag else [])
        outs.append((out / "run12 (chunk 0).csv").read_bytes())
    assert outs[0] == outs[1]
    check_file(tmp_path / "out_True" / "run12 (chunk 0).csv", [acq.parsed_event(i) for i in range(4)], 4)


def test_files_of_a_thousand_events(tmp_path):
    rng = random.Random(3)
    events = [random_telkv3_packet(rng, [0], [[i % 8]], 4) for i in range(2500)]
    acq = tavroacq.Acquisition(write_acquisition(tmp_path / "run12", TELKV3, [events[:1700], events[1700:]]))
    out = tmp_path / "out"
    out.mkdir()
    tavroacq.export_csv(acq, range(2500), out, False)
    assert csv_files(out) == [f"run12 (chunk {k}).csv" for k in range(3)]
    for k in range(3):
        ids = range(1000 * k, min(1000 * (k + 1), 2500))
        check_file(out / f"run12 (chunk {k}).csv", [acq.parsed_event(i) for i in ids], 4)


@pytest.mark.parametrize("flag", [True, False])
def test_empty_indices(tmp_path, flag):
    path, acq, out = prepared(tmp_path, misc={"pedestals_calibration": {"data": pedestal_table(4, 8, 4)}})
    write_metadata(path, dict(TELKV3, model="nonexistent"))
    assert tavroacq.export_csv(acq, [], out, flag) is None
    assert tavroacq.export_csv(acq, (), str(out), flag) is None
    assert csv_files(out) == []


def test_signature_and_no_description():
    import inspect

    assert str(inspect.signature(tavroacq.export_csv)) == \
        "(acq, indices, out_dir, pedestals_correction, *, workers=None, progress=None, on_left_out=None)"
    assert not tavroacq.export_csv.__doc__


def test_argument_errors(tmp_path):
    path, acq, out = prepared(tmp_path)
    cases = [
        ((str(path), [0], out, False), TypeError, "argument 'acq'"),
        ((path, [0], out, False), TypeError, "argument 'acq'"),
        ((acq, "012", out, False), TypeError, "argument 'indices'"),
        ((acq, 5, out, False), TypeError, "argument 'indices'"),
        ((acq, [0, 1.5], out, False), TypeError, "argument 'indices'"),
        ((acq, [0, -1], out, False), OverflowError, None),
        ((acq, [2**64], out, False), OverflowError, None),
        ((acq, [0], 5, False), TypeError, "argument 'out_dir'"),
        ((acq, [0], out, 1), TypeError, "argument 'pedestals_correction'"),
        ((acq, [0], out, None), TypeError, "argument 'pedestals_correction'"),
        # Arguments are converted in order: the first bad one is reported.
        (("nope", "012", 5, 1), TypeError, "argument 'acq'"),
        ((acq, [-1], 5, 1), OverflowError, None),
        ((acq, [0], 5, 1), TypeError, "argument 'out_dir'"),
    ]
    keyword_cases = [
        ({"workers": 0}, ValueError, "workers must be at least 1"),
        ({"workers": -2}, ValueError, "workers must be at least 1"),
        ({"workers": -2**64}, ValueError, "workers must be at least 1"),
        ({"workers": 1.0}, TypeError, "argument 'workers'"),
        ({"workers": True}, TypeError, "argument 'workers'"),
        ({"progress": 5}, TypeError, "argument 'progress'"),
        # The keywords are converted after the four arguments.
        ({"workers": 0, "pedestals_correction": 1}, TypeError, "argument 'pedestals_correction'"),
    ]
    for kwargs, exc, text in keyword_cases:
        args = {"acq": acq, "indices": [0], "out_dir": out, "pedestals_correction": False}
        with pytest.raises(exc) as info:
            tavroacq.export_csv(**dict(args, **kwargs))
        if text:
            assert str(info.value).startswith(text), (kwargs, str(info.value))
    with pytest.raises(TypeError, match="positional"):
        tavroacq.export_csv(acq, [0], out, False, 2)
    # Beyond 64 bits is as many workers as there may be, not an overflow.
    (tmp_path / "many").mkdir()
    tavroacq.export_csv(acq, [0], tmp_path / "many", False, workers=2**64)
    assert len(csv_files(tmp_path / "many")) == 1
    for args, exc, text in cases:
        with pytest.raises(exc) as info:
            tavroacq.export_csv(*args)
        if text:
            assert str(info.value).startswith(text), (args, str(info.value))
    with pytest.raises(TypeError, match=r"export_csv\(\)"):
        tavroacq.export_csv(acq, [0], out)
    with pytest.raises(TypeError, match=r"export_csv\(\)"):
        tavroacq.export_csv(acq, [0], out, False, extra=1)
    assert csv_files(out) == []


def test_failures_raise_after_the_lock_is_taken_back(tmp_path):
    path, acq, out = prepared(tmp_path)

    with pytest.raises(Exception) as info:
        tavroacq.export_csv(acq, [0], tmp_path / "missing", False)
    assert type(info.value).__name__ == "ExportError"
    assert type(info.value).__module__ == "acquisition"
    assert info.value.args == ("Could not export: invalid path",)
    assert not (tmp_path / "missing").exists()

    write_metadata(path, dict(TELKV3, model="Telkv3"))
    with pytest.raises(Exception) as info:
        tavroacq.export_csv(acq, [0], out, False)
    assert info.value.args == ("Could not export: error occurred while parsing",)

    (path / "metadata.yml").write_text("params: [unclosed\n")
    with pytest.raises(Exception) as info:
        tavroacq.export_csv(acq, [0], out, True)
    assert type(info.value).__name__ == "MetadataError"
    assert info.value.args == ("Could not process metadata: failed to serialized",)
    assert csv_files(out) == []


def test_internal_failure_is_not_an_exception(tmp_path):
    path = telkv3_acquisition(tmp_path)
    # A directory whose name is not UTF-8, reached through the listing: it has no name to give.
    os.rename(path, os.fsencode(str(tmp_path)) + b"/run\xff")
    (acq,) = tavroacq.list_acquisitions(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(BaseException) as info:
        tavroacq.export_csv(acq, [0], out, False)
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "invalid acquisition name"
    assert csv_files(out) == []
    os.rename(os.fsencode(str(tmp_path)) + b"/run\xff", path)
    # The interpreter is in a sound state afterwards.
    tavroacq.export_csv(tavroacq.Acquisition(path), [0], out, False)
    assert csv_files(out) == ["run12 (chunk 0).csv"]


def test_exports_in_parallel_threads(tmp_path):
    acq = tavroacq.Acquisition(telkv3_acquisition(tmp_path, n_events=8))
    errors = []

    def work(k):
        try:
            out = tmp_path / f"out{k}"
            out.mkdir()
            for _ in range(5):
                tavroacq.export_csv(acq, list(range(8)) * 40, out, False)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    want = (tmp_path / "out0" / "run12 (chunk 0).csv").read_bytes()
    assert all((tmp_path / f"out{k}" / "run12 (chunk 0).csv").read_bytes() == want for k in range(3))
    check_file(tmp_path / "out0" / "run12 (chunk 0).csv", [acq.parsed_event(i) for i in list(range(8)) * 40], 4)


# With two window header words each window gives S + 1 samples but S rows: channel 0's nine
# samples do not fit the six rows of its three windows.
BAD_CHANNEL_PARAMS = dict(TELKV3, samples=2, n_window_headers=2)


def bad_channel_packet():
    windows = [[label << 1, 1 << 1, 2 << 1, 3 << 1] for label in (3, 4, 5)]
    return be([0, 0, 0] + [w for win in windows for w in win] + [0])


def test_bad_channel_line_goes_to_file_descriptor_1(tmp_path):
    path = write_acquisition(tmp_path / "odd", BAD_CHANNEL_PARAMS, [[bad_channel_packet()]])
    out = tmp_path / "out"
    out.mkdir()
    script = (
        "import sys, tavroacq\n"
        "print('before', flush=True)\n"
        f"tavroacq.export_csv(tavroacq.Acquisition({str(path)!r}), [0, 0], {str(out)!r}, False)\n"
        "print('after')\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    assert run.stdout == "before\nBad channel 0 at Event 0\nBad channel 0 at Event 1\nafter\n"
    assert (out / "odd (chunk 0).csv").read_text() == (
        "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n" + "0,0,,,\n" * 6 + "0,1,,,\n" * 6
    )
