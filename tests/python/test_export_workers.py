"""export_csv at scale: the same bytes whatever the number of workers, progress, cancellation by
the progress callback or Ctrl-C, no half-written file, and the warnings for what was left out."""

import os
import random
import subprocess
import sys
import threading
import warnings
from pathlib import Path

import pytest

import tavroacq
from acqwriter import write_acquisition, write_chunk, write_misc
from packets import telkv3_packet
from test_export import BAD_CHANNEL_PARAMS, bad_channel_packet, pedestal_table, telkv3_acquisition
from test_families import generated

WORKERS = [1, 2, None]


def files_of(out):
    return {p.name: p.read_bytes() for p in sorted(Path(out).iterdir())}


def family_acquisitions(root):
    """One acquisition per family (events of realistic shape) with a pedestal table that covers
    most of its events, and the indices to export: every event several times, one index beyond
    the end."""
    rows = []
    for family, models, params, events in generated(random.Random(4)):
        params = dict(params, model=models[0])
        c, w, s = params["channels"], params["windows"], params["samples"]
        table = [[[((ch * 7 + win * 3 + j) % 11) * 0.55 for j in range(s)] for win in range(w)]
                 for ch in range(max(c, 96))]
        path = write_acquisition(root / family, params, [[packet for packet, _ in events]],
                                 misc={"pedestals_calibration": {"data": table}})
        rows.append((family, path, list(range(len(events))) * 4 + [99]))
    return rows


def export_quietly(acq, indices, out, pedestals, **kwargs):
    out.mkdir()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        tavroacq.export_csv(acq, indices, out, pedestals, **kwargs)
    return files_of(out)


def test_same_files_whatever_the_workers(tmp_path):
    for family, path, indices in family_acquisitions(tmp_path):
        acq = tavroacq.Acquisition(path)
        for pedestals in (False, True):
            reference = export_quietly(acq, indices, tmp_path / f"{family}-{pedestals}-ref", pedestals, workers=1)
            assert len(reference) == 1 and len(next(iter(reference.values()))) > 100, family
            for workers in WORKERS[1:]:
                got = export_quietly(acq, indices, tmp_path / f"{family}-{pedestals}-{workers}", pedestals,
                                     workers=workers)
                assert got == reference, (family, pedestals, workers)


def test_same_files_over_many_files(tmp_path):
    acq = tavroacq.Acquisition(telkv3_acquisition(tmp_path, n_events=8))
    indices = [(i * 7) % 9 for i in range(3500)]  # index 8 is beyond the end
    reference = export_quietly(acq, indices, tmp_path / "ref", False)
    assert list(reference) == [f"run12 (chunk {k}).csv" for k in range(4)]
    for workers in (2, 3, 8):
        assert export_quietly(acq, indices, tmp_path / f"w{workers}", False, workers=workers) == reference


def test_bad_channel_lines_in_order_whatever_the_workers(tmp_path):
    # Event 0 has a channel whose nine samples do not fit its six rows; event 1 does not parse.
    path = write_acquisition(tmp_path / "odd", BAD_CHANNEL_PARAMS, [[bad_channel_packet(), b"\0"]])
    indices = [0, 1, 1, 0, 0] * 500
    outputs = {}
    for workers in WORKERS:
        out = tmp_path / f"out{workers}"
        out.mkdir()
        script = ("import tavroacq, warnings\n"
                  "warnings.simplefilter('ignore')\n"
                  f"tavroacq.export_csv(tavroacq.Acquisition({str(path)!r}), {indices!r}, {str(out)!r}, False, "
                  f"workers={workers!r})\n")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
        outputs[workers] = (run.stdout, files_of(out))
    # Per file, one line for every event written (event 1 is left out and does not count).
    kept = [indices[k:k + 1000].count(0) for k in range(0, len(indices), 1000)]
    assert outputs[1][0] == "".join(f"Bad channel 0 at Event {e}\n" for n in kept for e in range(n))
    assert outputs[2] == outputs[1] and outputs[None] == outputs[1]


def test_progress_counts_up_to_the_total_on_the_calling_thread(tmp_path):
    acq = tavroacq.Acquisition(telkv3_acquisition(tmp_path, n_events=8))
    for workers in WORKERS:
        calls = []
        out = tmp_path / f"out{workers}"
        out.mkdir()
        tavroacq.export_csv(acq, list(range(8)) * 700, out, False, workers=workers,
                            progress=lambda done, total: calls.append((done, total, threading.get_ident())))
        assert calls[-1][:2] == (5600, 5600)
        assert all(total == 5600 and thread == threading.get_ident() for _, total, thread in calls)
        assert [done for done, _, _ in calls] == sorted(done for done, _, _ in calls)
    calls = []
    tavroacq.export_csv(acq, [], tmp_path / "out1", False, progress=lambda *a: calls.append(a))
    assert calls == [(0, 0)]


def big_telkv3(root, name="big"):
    """One event of about 60 kB of CSV: a thousand of them make a file that takes a while."""
    params = {"model": "telkv3", "channels": 4, "windows": 256, "samples": 32}
    rng = random.Random(2)
    windows = [(ch, (1 + k) % 256, [rng.randrange(4096) for _ in range(32)]) for k in range(40) for ch in (0, 1, 3)]
    return write_acquisition(root / name, params, [[telkv3_packet(windows, 32)]])


def check_only_complete_files(out, reference):
    names = sorted(p.name for p in Path(out).iterdir())
    assert all(name.startswith("big (chunk ") for name in names), names  # no temporary file
    assert all((Path(out) / name).read_bytes() == reference for name in names), names
    return names


@pytest.mark.parametrize("workers", [1, 2])
def test_a_raising_progress_callback_stops_the_export(tmp_path, workers):
    acq = tavroacq.Acquisition(big_telkv3(tmp_path))
    ref = tmp_path / "ref"
    ref.mkdir()
    tavroacq.export_csv(acq, [0] * 1000, ref, False)
    reference = (ref / "big (chunk 0).csv").read_bytes()

    class Stop(Exception):
        pass

    stop = Stop("enough")
    calls = []

    def progress(done, total):
        calls.append(done)
        raise stop

    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(Stop) as info:
        tavroacq.export_csv(acq, [0] * 20000, out, False, workers=workers, progress=progress)
    assert info.value is stop and len(calls) == 1
    # The files before stay; the one in the making does not, nor do the later ones.
    assert len(check_only_complete_files(out, reference)) < 20


def test_ctrl_c_cancels_the_export(tmp_path):
    acq_path = big_telkv3(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    script = (
        "import os, signal, threading, tavroacq\n"
        "threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()\n"
        "try:\n"
        f"    tavroacq.export_csv(tavroacq.Acquisition({str(acq_path)!r}), [0] * 100000, {str(out)!r}, False)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted')\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert run.stdout == "interrupted\n", run.stderr
    ref = tmp_path / "ref"
    ref.mkdir()
    tavroacq.export_csv(tavroacq.Acquisition(acq_path), [0] * 1000, ref, False)
    assert len(check_only_complete_files(out, (ref / "big (chunk 0).csv").read_bytes())) < 100


def test_a_corrupt_event_is_left_out_with_a_warning_and_reported(tmp_path):
    path = telkv3_acquisition(tmp_path, n_events=8)
    acq = tavroacq.Acquisition(path)
    # Event 2 of the first chunk loses its trailing word: its length no longer parses.
    events = [acq.raw_event(i)["rawdata"] for i in range(4)]
    write_chunk(path, 0, [events[0], events[1], events[2][:-2], events[3]])
    indices = [0, 1, 2, 3, 2, 2, 5, 2, 2, 9, 4]  # and 9 is beyond the end

    def raised(i):  # what reading the event alone raises: type, message, cause
        try:
            acq[i]
        except Exception as e:
            return type(e).__name__, str(e), type(e.__cause__).__name__, str(e.__cause__)
        raise AssertionError(f"event {i} reads")

    for workers in WORKERS:
        out = tmp_path / f"out{workers}"
        out.mkdir()
        reported = []
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            tavroacq.export_csv(acq, indices, out, False, workers=workers,
                                on_left_out=lambda i, e: reported.append((i, threading.get_ident(), e)))
        # Every event left out, in the order of the indices, on the calling thread, each with what
        # acq[i] raises.
        assert [i for i, _, _ in reported] == [2, 2, 2, 2, 2, 9]
        assert {thread for _, thread, _ in reported} == {threading.get_ident()}
        for i, _, e in reported:
            assert (type(e).__name__, str(e), type(e.__cause__).__name__, str(e.__cause__)) == raised(i)
        # The warning as before, with the real reason of the first event (the cause's detail).
        assert [(w.category, str(w.message)) for w in caught] == [(
            RuntimeWarning, "6 of 11 events were left out of the CSV files (indices 2, 2, 2, 2, 2, ...); "
                            f"event 2 could not be parsed: unexpected length of data ({raised(2)[3]})")]
        # The file is the one the events that could be exported give, as before.
        kept = tmp_path / f"kept{workers}"
        kept.mkdir()
        tavroacq.export_csv(acq, [0, 1, 3, 5, 4], kept, False, workers=workers)
        assert files_of(out) == files_of(kept)


def test_on_left_out_that_raises_stops_the_export(tmp_path):
    acq = tavroacq.Acquisition(telkv3_acquisition(tmp_path, n_events=8))
    indices = [99] + list(range(8)) * 300  # 2401 events: three files, the first event past the end

    def stop(i, e):
        raise KeyError(i)

    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(KeyError, match="99"):
        tavroacq.export_csv(acq, indices, out, False, on_left_out=stop)
    assert not [f for f in out.iterdir() if f.name.endswith(".tmp")]
    with pytest.raises(TypeError, match="argument 'on_left_out': expected a callable or None, got int"):
        tavroacq.export_csv(acq, indices, out, False, on_left_out=3)


def test_a_corrupt_pedestals_file_warns_and_exports_uncorrected(tmp_path):
    path = telkv3_acquisition(tmp_path, misc={"pedestals_calibration": {"data": pedestal_table(4, 8, 4)}})
    blob = (path / "pedestals_calibration").read_bytes()
    write_misc(path, "pedestals_calibration", None, raw=blob[:-3])  # the gzip trailer cut short
    acq = tavroacq.Acquisition(path)
    plain = export_quietly(acq, range(7), tmp_path / "plain", False)
    out = tmp_path / "out"
    out.mkdir()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tavroacq.export_csv(acq, range(7), out, True)
    assert [(w.category, str(w.message)) for w in caught] == [(
        RuntimeWarning,
        "pedestal correction was not applied: the pedestals calibration file is not one valid gzip member")]
    assert files_of(out) == plain


def test_existing_files_and_links_of_the_name_are_replaced(tmp_path):
    acq = tavroacq.Acquisition(telkv3_acquisition(tmp_path))
    want = export_quietly(acq, [0, 1, 2], tmp_path / "ref", False)["run12 (chunk 0).csv"]
    out = tmp_path / "out"
    out.mkdir()
    target = tmp_path / "target.txt"
    target.write_text("kept")
    (out / "run12 (chunk 0).csv").symlink_to(target)
    tavroacq.export_csv(acq, [0, 1, 2], out, False)
    assert not (out / "run12 (chunk 0).csv").is_symlink()
    assert (out / "run12 (chunk 0).csv").read_bytes() == want and target.read_text() == "kept"
