"""Acquisition.arrays and Acquisition.iterate: batches of parsed events as numpy arrays, awkward
arrays and pandas data frames, compared with parsed_event for every board family."""

import math
import platform
import random
import threading

import numpy as np
import pytest

import acqwriter
import packets
import tavroacq
from test_acquisition import raised
from test_families import cases

PYPY = platform.python_implementation() == "PyPy"
FIELDS = [("data", "sample_counts", np.float32), ("time", "time_counts", np.uint16),
          ("window_labels", "label_counts", np.uint16)]


def family_acquisitions(tmp_path):
    """One acquisition per family row, every event in its own chunk (batches cross chunks)."""
    out = []
    for row, (family, models, prm, events) in enumerate(cases()):
        path = acqwriter.write_acquisition(tmp_path / f"{row}", {"model": models[0], **prm},
                                           chunks=[[packet] for packet, _ in events])
        out.append((f"{family} row {row}", tavroacq.Acquisition(path), prm, family == "brisav1"))
    return out


def check_numpy(batch, events, indices, timing, where):
    n = len(indices)
    assert batch["event"].dtype == np.int64 and batch["event"].tolist() == indices, where
    channels = max((len(e["data"]) for e in events), default=0)
    for key, counts_key, dtype in FIELDS:
        values, counts = batch[key], batch[counts_key]
        assert values.dtype == dtype and counts.dtype == np.int64, where
        width = max((len(ch) for e in events for ch in e[key]), default=0)
        assert values.shape == (n, channels, width) and counts.shape == (n, channels), (where, key)
        for k, ev in enumerate(events):
            for c in range(channels):
                expected = ev[key][c] if c < len(ev[key]) else []
                assert counts[k, c] == len(expected), (where, key, k, c)
                assert values[k, c, :len(expected)].tolist() == expected, (where, key, k, c)
                pad = values[k, c, len(expected):]
                assert (np.isnan(pad).all() if key == "data" else (pad == 0).all()), (where, key, k, c)
    if timing:
        got = batch["timing"]
        assert got.dtype == np.uint32 and got.shape == batch["window_labels"].shape, where
        for k, ev in enumerate(events):
            for c, values in enumerate(ev["timing"]):
                assert got[k, c, :len(values)].tolist() == values, (where, k, c)
    else:
        assert "timing" not in batch, where


def check_awkward(batch, events, indices, timing, where):
    import awkward as ak
    fields = ["event", "data", "window_labels", "time"] + (["timing"] if timing else [])
    assert batch.fields == fields and len(batch) == len(indices), where
    assert str(ak.type(batch.data).content) == "var * var * float32", where
    got = batch.to_list()
    for k, (i, ev) in enumerate(zip(indices, events)):
        expected = {"event": i, **{f: ev[f] for f in fields[1:]}}
        assert got[k] == expected, (where, k)


def long_rows(events, indices, samples):
    rows = []
    for i, ev in zip(indices, events):
        for c, values in enumerate(ev["data"]):
            for j, x in enumerate(values):
                row = [i, c, ev["window_labels"][c][j // samples], ev["time"][c][j], x]
                if ev["timing"] is not None:
                    row.append(ev["timing"][c][j // samples])
                rows.append(row)
    return rows


def check_pandas(acq, events, indices, samples, timing, where, **kwargs):
    if PYPY:
        with pytest.raises(ImportError, match=r"pip install tavroacq\[pandas\]"):
            acq.arrays(library="pd", **kwargs)
        return
    frame = acq.arrays(library="pd", **kwargs)
    assert list(frame.columns) == ["event", "channel", "window", "time", "data"] + (["timing"] if timing else []), where
    assert str(frame["data"].dtype) == "float32" and str(frame["time"].dtype) == "uint16", where
    assert frame.values.tolist() == long_rows(events, indices, samples), where


RANGES = [(None, None), (1, None), (None, -1), (-2, None), (-100, 2), (0, 100), (2, 1), (50, 60)]


def test_every_family_every_library_against_parsed_event(tmp_path):
    for where, acq, prm, timing in family_acquisitions(tmp_path):
        n = len(acq)
        for start, stop in RANGES:
            indices = list(range(n))[start:stop]
            events = [acq.parsed_event(i) for i in indices]
            at = f"{where} [{start}:{stop}]"
            check_numpy(acq.arrays(start, stop), events, indices, timing, at)
            check_awkward(acq.arrays(entry_start=start, entry_stop=stop, library="ak"), events, indices, timing, at)
            check_pandas(acq, events, indices, prm["samples"], timing, at, entry_start=start, entry_stop=stop)
        # Batches of every size give the same events as one batch.
        whole = acq.arrays()
        for step in (1, 2, 1000):
            parts = list(acq.iterate(step))
            assert [len(p["event"]) for p in parts] == [min(step, n - k) for k in range(0, n, step)], where
            assert np.concatenate([p["event"] for p in parts]).tolist() == whole["event"].tolist(), where


def test_regular_batches_hold_no_padding(tmp_path):
    rng = random.Random(5)
    prm = {"channels": 96, "windows": 8, "samples": 16}
    events = [packets.orra96_random(rng, prm)[0] for _ in range(3)]
    acq = tavroacq.Acquisition(acqwriter.write_acquisition(tmp_path / "o", {"model": "orra96", **prm}, chunks=[events]))
    batch = acq.arrays()
    assert batch["data"].shape == (3, 96, 128) and not np.isnan(batch["data"]).any()
    assert (batch["sample_counts"] == 128).all() and (batch["label_counts"] == 8).all()
    assert batch["window_labels"].shape == (3, 96, 8)


def test_empty_batches_keep_their_keys_and_types(tmp_path):
    for where, acq, _, _ in family_acquisitions(tmp_path)[:4]:
        batch = acq.arrays(5, 5)
        assert {k: (v.shape, v.dtype) for k, v in batch.items()} == {
            k: ((0,) if k == "event" else (0, 0) if k.endswith("counts") else (0, 0, 0), v.dtype)
            for k, v in batch.items()}, where
        assert len(acq.arrays(5, 5, library="ak")) == 0
        assert list(acq.iterate(entry_start=len(acq))) == []


def telkv3_acq(path, events, misc=None, chunks=None):
    prm = {"model": "telkv3", "channels": 4, "windows": 64, "samples": 2}
    return tavroacq.Acquisition(acqwriter.write_acquisition(path, prm, chunks=chunks or [events], misc=misc))


def packet(k, channel=None):
    c = k % 4 if channel is None else channel
    return packets.telkv3_packet([(c, k % 3, [k % 4096, (k * 7) % 4096])], samples=2)


def test_pedestals_subtracted_in_float32_as_the_export_does(tmp_path):
    table = [[[0.5 * c + w + 0.1 * s for s in range(2)] for w in range(3)] for c in range(4)]
    acq = telkv3_acq(tmp_path / "a", [packet(k) for k in range(12)], misc={"pedestals_calibration": {"data": table}})
    batch = acq.arrays(pedestals=True)
    for k in range(12):
        ev = acq.parsed_event(k)
        for c, values in enumerate(ev["data"]):
            labels = ev["window_labels"][c]
            expected = [np.float32(x) - np.float32(table[c][labels[j // 2]][j % 2]) for j, x in enumerate(values)]
            got = batch["data"][k, c, :len(values)]
            assert got.tolist() == [float(v) for v in expected], (k, c)
    raw = acq.arrays()["data"]
    assert not np.array_equal(raw, batch["data"], equal_nan=True)
    check_awkward(acq.arrays(library="ak", pedestals=True), [
        {**acq.parsed_event(k), "data": [[float(v) for v in row[:n]] for row, n in zip(batch["data"][k], batch["sample_counts"][k])]}
        for k in range(12)], list(range(12)), False, "pedestals")


def test_pedestals_never_give_raw_data_silently(tmp_path):
    small = [[[1.0, 2.0]] * 2] * 4  # labels 0 and 1 only
    acq = telkv3_acq(tmp_path / "a", [packet(0), packet(1), packet(2), packet(3)])
    with pytest.raises(FileNotFoundError, match="No pedestals calibration file: .*pedestals_calibration"):
        acq.arrays(pedestals=True)
    (tmp_path / "a" / "pedestals_calibration").mkdir()  # cannot be read as a file
    with pytest.raises(OSError) as info:
        acq.arrays(pedestals=True)
    assert info.value.__cause__.filename.endswith("pedestals_calibration")
    (tmp_path / "a" / "pedestals_calibration").rmdir()
    for content, why in [(b"not gzip", "it is not one valid gzip member"), (None, "the pickled object is None")]:
        acqwriter.write_misc(tmp_path / "a", "pedestals_calibration", content, raw=content)
        with pytest.raises(ValueError, match=f"pedestals_calibration does not load: {why}"):
            acq.arrays(pedestals=True)
    acqwriter.write_misc(tmp_path / "a", "pedestals_calibration", {"data": small})
    assert acq.arrays(0, 2, pedestals=True)["event"].tolist() == [0, 1]
    with pytest.raises(ValueError, match=r"does not fit event 2 \(chunk 0, record 2\)"):
        acq.arrays(pedestals=True)  # event 2 reads window label 2


def test_a_bad_event_raises_what_acq_i_raises(tmp_path):
    acq = telkv3_acq(tmp_path / "a", None, chunks=[[packet(0), packet(1)], [packet(2), b"\x01\x02\x03", packet(4)]])
    expected = raised(lambda: acq[3])
    assert expected[:2] == ("ParsingError", "Failed to parse event: unexpected length of data")
    assert expected[2].startswith("event 3 (chunk 1, record 1: 3 bytes at byte offset ")
    for call in (lambda: acq.arrays(), lambda: acq.arrays(1, library="ak"), lambda: list(acq.iterate(2))):
        assert raised(call) == expected
    assert acq.arrays(0, 3)["event"].tolist() == [0, 1, 2]
    batches = acq.iterate(3)
    assert next(batches)["event"].tolist() == [0, 1, 2]
    with pytest.raises(Exception, match="^Failed to parse event"):
        next(batches)
    # Events the index promises but the data file does not hold raise what acq[i] raises.
    acqwriter.write_chunk(tmp_path / "a", 1, [packet(2)], records=[(0, len(packet(2))), (0, 500)])
    expected = raised(lambda: acq[3])
    assert expected[:2] == ("IndexError", "Index out of bounds") and expected[2].startswith("event 3 (chunk 1, record 1)")
    assert raised(lambda: acq.arrays()) == expected
    # A model no parser serves fails on the first event, as parsed_event does; an empty range does not.
    nope = tavroacq.Acquisition(acqwriter.write_acquisition(
        tmp_path / "nope", {"model": "nope", "channels": 1, "windows": 1, "samples": 1}, chunks=[[packet(0)]]))
    with pytest.raises(Exception, match="^Failed to parse event: data is from an unsupported board model$"):
        nope.arrays()
    assert nope.arrays(1)["data"].shape == (0, 0, 0)


def test_long_form_refuses_samples_without_a_place(tmp_path):
    # orra96 with 12 channels: chip 6 names channels 12 and 13, which hold samples but no time axis.
    prm = {"channels": 12, "windows": 2, "samples": 2}
    rec = [(0, 0, [1, 2, 3, 4]), (1, 1, [5, 6, 7, 8])]
    good, _ = packets.orra96_event(prm, [(0x40, rec)])
    bad, _ = packets.orra96_event(prm, [(0x46, rec)])
    acq = tavroacq.Acquisition(acqwriter.write_acquisition(tmp_path / "o", {"model": "orra96", **prm}, chunks=[[good, bad]]))
    batch = acq.arrays()
    assert batch["sample_counts"][1, 12] == 4 and batch["time_counts"][1, 12] == 0 and batch["time"].shape == (2, 96, 4)
    if not PYPY:
        assert len(acq.arrays(0, 1, library="pd")) == 8
        with pytest.raises(ValueError, match="^event 1, channel 12: 4 samples, 2 window labels and 0 time values do not fit"):
            acq.arrays(library="pd")


def troubled_acq(path):
    """Events 0 to 7 in three chunks: event 1 does not parse, event 4's index record points past the
    end of its data file (chunk 1, not the last), and the pedestal table has no offsets for event
    7's channel 3 and label 1."""
    table = [[[0.5, 0.25]] * 3 for _ in range(4)]
    table[3] = [[0.5, 0.25], [], [0.5, 0.25]]
    acq = telkv3_acq(path, None, chunks=[[packet(0), b"\x01\x02\x03", packet(2)], [packet(3)], [packet(6), packet(7)]],
                     misc={"pedestals_calibration": {"data": table}})
    n = len(packet(3))
    acqwriter.write_chunk(path, 1, [packet(3), packet(5)], records=[(0, n), (0, 500), (n, n)])
    return acq


def exception_of(e):
    return type(e).__name__, str(e), str(e.__cause__)


def test_skip_leaves_out_what_cannot_be_had_and_lists_it(tmp_path):
    acq = troubled_acq(tmp_path / "a")
    good = [0, 2, 3, 5, 6, 7]
    expected = {i: raised(lambda i=i: acq[i]) for i in (1, 4)}
    assert expected[1][0] == "ParsingError" and expected[4][0] == "IndexError"
    batch = acq.arrays(errors="skip")
    check_numpy(batch, [acq.parsed_event(i) for i in good], good, False, "skip")
    assert batch["skipped"].dtype == np.int64 and batch["skipped"].tolist() == [1, 4]
    assert [exception_of(e) for e in batch["skipped_errors"]] == [expected[1], expected[4]]
    # The same with pedestals: event 7 does not fit the table, and arrays says so as it raises it.
    misfit = raised(lambda: acq.arrays(6, 8, pedestals=True))
    assert misfit[0] == "ValueError" and "does not fit event 7 (chunk 2, record 1)" in misfit[1]
    corrected = acq.arrays(pedestals=True, errors="skip")
    assert corrected["event"].tolist() == good[:-1] and corrected["skipped"].tolist() == [1, 4, 7]
    assert exception_of(corrected["skipped_errors"][2]) == misfit
    assert np.array_equal(corrected["data"][:5], acq.arrays(pedestals=True, errors="skip")["data"][:5], equal_nan=True)
    # awkward and pandas carry the two in their attrs; without errors="skip" nothing is added.
    events = acq.arrays(library="ak", errors="skip")
    assert events.event.tolist() == good and events.attrs["skipped"].tolist() == [1, 4]
    assert [exception_of(e) for e in events.attrs["skipped_errors"]] == [expected[1], expected[4]]
    if not PYPY:
        frame = acq.arrays(library="pd", errors="skip")
        assert sorted(set(frame["event"])) == good and frame.attrs["skipped"].tolist() == [1, 4]
    assert "skipped" not in acq.arrays(0, 1) and "skipped" not in acq.arrays(0, 1, library="ak").attrs
    clean = acq.arrays(5, 7, errors="skip")
    assert clean["event"].tolist() == [5, 6] and clean["skipped"].tolist() == [] and clean["skipped_errors"] == []


def test_iterate_raises_once_per_bad_event_and_goes_on(tmp_path):
    acq = troubled_acq(tmp_path / "a")
    expected = {i: raised(lambda i=i: acq[i]) for i in (1, 4)}
    got = []
    batches = acq.iterate(3)
    for _ in range(10):
        try:
            got.append(next(batches)["event"].tolist())
        except StopIteration:
            break
        except Exception as e:  # noqa: BLE001 - the iteration goes on past a bad event
            got.append(exception_of(e))
    # Each bad event raises once; the next call gives the other events of its batch.
    assert got == [expected[1], [0, 2], expected[4], [3, 5], [6, 7]]
    assert list(batches) == []
    skipping = [(b["event"].tolist(), b["skipped"].tolist()) for b in acq.iterate(3, errors="skip")]
    assert skipping == [([0, 2], [1]), ([3, 5], [4]), ([6, 7], [])]
    with_pedestals = [b["event"].tolist() for b in acq.iterate(4, pedestals=True, errors="skip", library="ak")]
    assert with_pedestals == [[0, 2, 3], [5, 6]]


def test_iterate_waits_for_an_event_still_being_written(tmp_path):
    path = tmp_path / "a"
    acq = telkv3_acq(path, None, chunks=[[packet(0), packet(1)], [packet(2)]])
    # Chunk 1's second event is indexed, its bytes not written yet.
    n = len(packet(2))
    acqwriter.write_chunk(path, 1, [packet(2)], records=[(0, n), (n, n)])
    for errors in ("raise", "skip"):
        batches = acq.iterate(2, errors=errors)
        assert [b["event"].tolist() for b in batches] == [[0, 1], [2]]
        assert list(batches) == [], errors  # tried again, still not there
        acqwriter.write_chunk(path, 1, [packet(2), packet(3)])
        assert [b["event"].tolist() for b in batches] == [[3]], errors
        acqwriter.write_chunk(path, 1, [packet(2)], records=[(0, n), (n, n)])
    # arrays reads what is there now: the event raises, or is skipped and listed.
    assert raised(lambda: acq.arrays())[0] == "IndexError"
    assert acq.arrays(errors="skip")["skipped"].tolist() == [3]


ARGUMENT_ERRORS = [
    (dict(library="xx"), ValueError, 'library must be "np", "ak" or "pd"'),
    (dict(errors="ignore"), ValueError, 'errors must be "raise" or "skip"'),
    (dict(errors=None), ValueError, 'errors must be'),
    (dict(library=None), ValueError, 'library must be'),
    (dict(pedestals=1), TypeError, "argument 'pedestals': expected bool"),
    (dict(entry_start="a"), TypeError, "argument 'entry_start'"),
    (dict(entry_stop=1.5), TypeError, "argument 'entry_stop'"),
    (dict(unknown=1), TypeError, "unexpected keyword argument 'unknown'"),
]


@pytest.mark.parametrize("kwargs,error,message", ARGUMENT_ERRORS)
def test_argument_errors(tmp_path, kwargs, error, message):
    acq = telkv3_acq(tmp_path / "a", [packet(0)])
    with pytest.raises(error, match=message):
        acq.arrays(**kwargs)
    with pytest.raises(error, match=message):
        next(acq.iterate(**kwargs))


def test_iterate_arguments(tmp_path):
    acq = telkv3_acq(tmp_path / "a", [packet(k) for k in range(10)])
    events = lambda it: [b["event"].tolist() for b in it]  # noqa: E731
    assert events(acq.iterate(4)) == [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]
    assert events(acq.iterate(step_size=3, entry_start=-5, entry_stop=9)) == [[5, 6, 7], [8]]
    assert [len(b) for b in acq.iterate(6, library="ak")] == [6, 4]
    for bad in (0, -5, -2**70):
        with pytest.raises(ValueError, match="^step_size must be at least 1$"):
            acq.iterate(bad)
    assert events(acq.iterate(2**70)) == [list(range(10))]
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        acq.iterate(1, 2)
    with pytest.raises(TypeError, match="takes 2 positional arguments"):
        acq.arrays(1, 2, "np")


def test_threads_reading_halves_get_what_one_reads(tmp_path):
    acq = telkv3_acq(tmp_path / "a", [packet(k) for k in range(4000)])
    whole = acq.arrays()
    results = {}

    def read(k, start, stop):
        results[k] = [acq.arrays(start, stop) for _ in range(5)]

    threads = [threading.Thread(target=read, args=(k, k * 2000, (k + 1) * 2000)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(2):
        for batch in results[k]:
            for key in whole:
                assert np.array_equal(batch[key], whole[key][k * 2000:(k + 1) * 2000], equal_nan=True), key


def test_arrays_are_writable_and_outlive_the_batch(tmp_path):
    acq = telkv3_acq(tmp_path / "a", [packet(k, channel=0) for k in range(5)])
    data = acq.arrays()["data"]
    data[0, 0, 0] = -1.0
    assert data[0, 0, 0] == -1.0 and data.base is not None
    assert math.isnan(acq.arrays()["data"][0, 1, 0])


LOOP_CHILD = """
acq = tavroacq.Acquisition(sys.argv[1])
def loop():
    for _ in range(60):
        for batch in acq.iterate(1):
            batch["data"][0, 0, 0]
print(json.dumps({"loop": measure(loop)}))
"""


POOL_CHILD = """
import gc, time
acq = tavroacq.Acquisition(sys.argv[1])
rss = lambda: _status("VmRSS:") / 1024
def dropped(it):  # the next batch, dropped and collected (PyPy frees it only then)
    batch = next(it)
    size = sum(v.nbytes for v in batch.values()) / 2**20
    del batch
    gc.collect()
    return size
it = acq.iterate(4)
size = dropped(it)
dropped(it)  # made in the memory of the first
kept = rss()  # the batches' memory, pooled for the next
assert next(it, None) is None
ended = rss()  # handed back: the iteration ended
it = acq.iterate(4)
dropped(it)
pooled = rss()
time.sleep(1.5)
print(json.dumps({"size": size, "at_end": kept - ended, "idle": pooled - rss()}))
"""


def test_freed_batch_memory_is_kept_for_the_next_and_then_handed_back(tmp_path):
    """The memory of freed batches stays for the next batch, and goes back to the system when the
    iteration ends, or a second after the last batch was made."""
    from test_hostile import run_child
    prm = {"channels": 96, "windows": 64, "samples": 64}
    full, _ = packets.orra96_random(random.Random(3), prm)
    path = acqwriter.write_acquisition(tmp_path / "o", {"model": "orra96", **prm}, chunks=[[full] * 8])
    got = run_child(POOL_CHILD, path)
    assert got["size"] > 9, got  # MiB per batch of four full events
    assert got["at_end"] > 0.5 * got["size"] and got["idle"] > 0.5 * got["size"], got


def test_a_loop_over_batches_stays_bounded(tmp_path):
    """240 batches of 2.3 MiB each (one full orra96 event): were they not collected as the loop
    goes (PyPy sees only the small objects that own them), the loop would take over 500 MiB."""
    from test_hostile import run_child
    prm = {"channels": 96, "windows": 64, "samples": 64}
    full, _ = packets.orra96_random(random.Random(2), prm)
    path = acqwriter.write_acquisition(tmp_path / "o", {"model": "orra96", **prm}, chunks=[[full] * 4])
    outcome, message, grew = run_child(LOOP_CHILD, path)["loop"]
    assert outcome == "ok" and grew < 200, (outcome, message, grew)
