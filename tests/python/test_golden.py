"""parsed_event, arrays (numpy, awkward, pandas) and export_csv against outputs recorded from an
earlier build (golden/outputs.json.gz, written by golden/record.py), for acquisitions of every
board family: the parsers and the batch code are compared with what they gave before, not only
with each other."""

import gzip
import json
import math
import platform
from pathlib import Path

import pytest

import tavroacq
from golden import record

PYPY = platform.python_implementation() == "PyPy"
GOLDEN = json.load(gzip.open(record.GOLDEN, "rt"))


def same(got, want, where):
    """Equal, NaN equal to NaN, with the first difference named."""
    if isinstance(want, float) and isinstance(got, float) and math.isnan(want):
        assert math.isnan(got), where
    elif isinstance(want, list) and isinstance(got, list):
        assert len(got) == len(want), f"{where}: length {len(got)} != {len(want)}"
        for k, (g, w) in enumerate(zip(got, want)):
            same(g, w, f"{where}[{k}]")
    elif isinstance(want, dict) and isinstance(got, dict):
        assert list(got) == list(want), f"{where}: keys {list(got)} != {list(want)}"
        for k in want:
            same(got[k], want[k], f"{where}[{k!r}]")
    else:
        assert got == want, f"{where}: {got!r} != {want!r}"


def as_json(value):
    """What the recording's JSON round trip made of a value (tuples become lists)."""
    return json.loads(json.dumps(value))


@pytest.mark.parametrize("k", range(len(GOLDEN["cases"])), ids=[c["name"] for c in GOLDEN["cases"]])
def test_outputs_as_recorded(tmp_path, k):
    c = record.decode_case(GOLDEN["cases"][k])
    want = GOLDEN["outputs"][k]
    acq = tavroacq.Acquisition(record.write(tmp_path / "acq", c))
    got = as_json(record.outputs(acq, c, tmp_path / "out", with_pandas=not PYPY))
    if PYPY:
        for ranges in want["arrays"].values():
            ranges.pop("pd")
    same(got, want, c["name"])
