"""tavroacq_tools.dask on a real LocalCluster of two worker processes: the files, their bytes and
the warnings of one tavroacq.export_csv call; the batches of Acquisition.iterate as a bag."""

import platform
import sys
import warnings
from pathlib import Path

import pytest

import tavroacq
import tavroacq_tools.dask as tdask
from acqwriter import write_chunk, write_misc
from test_export import pedestal_table, telkv3_acquisition

PYPY = platform.python_implementation() == "PyPy"


def files_of(out):
    return {p.name: p.read_bytes() for p in sorted(Path(out).iterdir())}


def test_without_dask_the_error_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)
    with pytest.raises(ImportError, match=r"pip install tavroacq\[dask\]"):
        tdask.export_csv(None, None, [0], "out", False)
    monkeypatch.setitem(sys.modules, "dask.bag", None)
    with pytest.raises(ImportError, match=r"pip install tavroacq\[dask\]"):
        tdask.arrays(None)


@pytest.fixture(scope="module")
def client():
    """A client of two worker processes; None under PyPy, where dask.distributed has no wheels
    (psutil, msgpack): there each test checks that the call names the extra instead."""
    if PYPY:
        yield None
        return
    from dask.distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as c:
        yield c


def single_call(acq, indices, out, pedestals):
    out.mkdir()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tavroacq.export_csv(acq, indices, out, pedestals)
    return files_of(out), [(w.category, str(w.message)) for w in caught]


def test_same_files_and_warnings_as_one_call(tmp_path, client):
    path = telkv3_acquisition(tmp_path, n_events=8, misc={"pedestals_calibration": {"data": pedestal_table(3, 8, 4)}})
    acq = tavroacq.Acquisition(path)
    if client is None:
        with pytest.raises(ImportError, match=r"pip install tavroacq\[dask\]"):
            tdask.export_csv(client, acq, range(8), tmp_path, False)
        return
    events = [acq.raw_event(i)["rawdata"] for i in range(4)]
    write_chunk(path, 0, [events[0], events[1][:-2], events[2], events[3]])  # event 1 no longer parses
    # Events 2 and 6 use channel 3, which the pedestal table lacks; 8 and up are beyond the end.
    cases = [
        ("three files and a bit, with pedestals", [i % 10 for i in range(3210)], True, 1),
        ("two files per task", list(range(8)) * 400, True, 2),
        ("corrupt pedestals", range(7), True, 1),
        ("nothing to export", [], False, 1),
    ]
    for name, indices, pedestals, per_task in cases:
        if name == "corrupt pedestals":
            write_misc(path, "pedestals_calibration", None, raw=b"not gzip")
        want = single_call(acq, indices, tmp_path / f"{name} one", pedestals)
        out = tmp_path / f"{name} dask"
        out.mkdir()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            tdask.export_csv(client, acq, indices, out, pedestals, files_per_task=per_task)
        assert (files_of(out), [(w.category, str(w.message)) for w in caught]) == want, name


def test_failures_as_one_call(tmp_path, client):
    acq = tavroacq.Acquisition(telkv3_acquisition(tmp_path, n_events=8))
    if client is None:
        with pytest.raises(ImportError, match=r"pip install tavroacq\[dask\]"):
            tdask.export_csv(client, acq, range(8), tmp_path / "missing", False)
        return
    with pytest.raises(Exception) as info:
        tdask.export_csv(client, acq, range(8), tmp_path / "missing", False)
    assert type(info.value).__name__ == "ExportError" and info.value.args == ("Could not export: invalid path",)
    # The third file's name is taken by a directory: the first two stay, the later ones go.
    out = tmp_path / "out"
    out.mkdir()
    (out / "run12 (chunk 2).csv").mkdir()
    with pytest.raises(IsADirectoryError):
        tdask.export_csv(client, acq, [i % 8 for i in range(5500)], out, False)
    assert sorted(p.name for p in out.iterdir()) == [f"run12 (chunk {k}).csv" for k in range(3)]
    assert (out / "run12 (chunk 2).csv").is_dir()
    with pytest.raises(ValueError):
        tdask.export_csv(client, acq, range(8), out, False, files_per_task=0)


def same_batch(a, b):
    if isinstance(a, dict):  # numpy arrays by field
        import numpy as np
        return list(a) == list(b) and all(a[k].dtype == b[k].dtype and np.array_equal(a[k], b[k], equal_nan=a[k].dtype.kind == "f") for k in a)
    if hasattr(a, "equals"):  # pandas.DataFrame
        return a.equals(b)
    import awkward as ak
    return a.type == b.type and ak.to_list(a) == ak.to_list(b)


def test_arrays_are_the_batches_of_iterate(tmp_path, client):
    path = telkv3_acquisition(tmp_path, n_events=8, misc={"pedestals_calibration": {"data": pedestal_table(4, 8, 4)}})
    acq = tavroacq.Acquisition(path)
    if client is None:
        with pytest.raises(ImportError, match=r"pip install tavroacq\[dask\]"):
            tdask.arrays(acq, 3)
        return
    for step, library, pedestals in [(3, "np", False), (1000, "np", True), (2, "ak", True), (5, "pd", False)]:
        bag = tdask.arrays(acq, step, library=library, pedestals=pedestals)
        got = bag.compute()
        want = list(acq.iterate(step, library=library, pedestals=pedestals))
        assert len(got) == len(want) == bag.npartitions == -(-8 // step), (step, library)
        assert all(same_batch(g, w) for g, w in zip(got, want)), (step, library, pedestals)
    with pytest.raises(ValueError, match="step_size must be at least 1"):
        tdask.arrays(acq, 0)
