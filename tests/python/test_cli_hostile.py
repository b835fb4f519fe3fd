"""The command line facing acquisitions that someone else wrote: names and metadata that would
drive the terminal, names that are not UTF-8, a pedestals table of shared rows whose flattening
takes gigabytes, integers too long to print, `$` in a plot title. Nothing of it may stop a
listing, reach the terminal raw, or take the machine's memory or time."""

import json
import os
import random
import resource
import subprocess
import sys
import time
from pathlib import Path

import pytest

import acqwriter
from tavroacq_tools.cli.core import brief, jsonable, shown, table_shape

EXAMPLES = Path(__file__).resolve().parent.parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import sample_acquisitions  # noqa: E402

PARAMS = sample_acquisitions.TELKV3


def tavroacq_cmd(*args, env=None, memory=None, timeout=120):
    """The command's (exit status, stdout bytes, stderr text); `memory`: a limit on its address
    space, in bytes."""
    def limit():
        if memory:
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    done = subprocess.run([sys.executable, "-m", "tavroacq_tools", *[os.fsencode(str(a)) for a in args]],
                          capture_output=True, timeout=timeout, env=env, preexec_fn=limit)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def one_event_run(path, registers=None, params=None):
    table = sample_acquisitions.pedestals(random.Random(2))["data"]
    events = [sample_acquisitions.telkv3_event(random.Random(1), 0, table)]
    return acqwriter.write_acquisition(path, params or PARAMS, [events], registers=registers)


@pytest.mark.parametrize("text, expected", [
    ("run_7", "run_7"),
    ("é ü 中", "é ü 中"),
    ("\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"),  # retitles the window, clears the screen
    ("line\nbreak\ttab\rreturn", "line\\nbreak\\ttab\\rreturn"),
    ("back\\slash", "back\\\\slash"),  # so that an escape reads one way only
    (b"bad\xffname", "bad\\xffname"),
    ("bad\udcffname", "bad\\xffname"),  # what os.listdir makes of that name
    ("csi\x9b31m", "csi\\x9b31m"),  # the one-byte control sequence introducer
    ("evil\u202etxt.exe", "evil\\u202etxt.exe"),  # right-to-left override
    ("para\u2029graph", "para\\u2029graph"),
])
def test_text_from_an_acquisition_is_shown_with_escapes(text, expected):
    assert shown(text) == expected


def test_values_are_described_within_bounds():
    """Each call visits a bounded number of cells and digits, however large the value."""
    huge = 10 ** 100_000
    deep = []
    for _ in range(100_000):
        deep = [deep]
    row = [0.5] * 2000
    shared = [[row] * 2000] * 2000  # 8e9 cells
    start = time.monotonic()
    assert brief(huge) == "<int of about 100,001 digits>"
    assert jsonable({"big": huge, "small": 2 ** 64}) == {"big": "<int of about 100,001 digits>", "small": 2 ** 64}
    assert brief(-huge).startswith("<int of about")
    assert len(brief(deep)) < 500 and len(json.dumps(jsonable(deep))) < 2000
    assert brief(shared).startswith("[[[0.5, 0.5,") and len(brief(shared)) < 500
    assert len(json.dumps(jsonable(shared))) < 2_000_000  # about 100,000 cells, then short descriptions
    assert table_shape(shared) == ([2000, 2000, 2000], True)
    assert table_shape([[[1, 2], [3]], [[4, 5]]]) == ([2, (1, 2), (1, 2)], True)
    assert table_shape([[0] * 10 for _ in range(10)], cells=50) == ([10, 10], False)
    assert brief({"k\x1b": "v\x07", 3: (1,)}) == "{k\\x1b: v\\x07, 3: (1,)}"
    assert time.monotonic() - start < 5


def test_ls_lists_every_run_whatever_its_name(tmp_path):
    root = tmp_path / "root"
    names = ["\x1b]0;pwned\x07\x1b[2J", "new\nline", "evil\u202etxt", "zz_last"]
    for name in names:
        one_event_run(root / name)
    one_event_run(os.fsdecode(os.path.join(os.fsencode(root), b"bad\xffname")))
    # A metadata error whose description quotes a key that holds a control sequence.
    acqwriter.write_metadata(root / "misspelt", text='params:\n  model: telkv3\n  "chan\\enels": 4\n  windows: 8\n'
                                                      '  samples: 16\nregisters: {}\n')
    for env in (None, dict(os.environ, PYTHONIOENCODING="ascii")):  # a terminal that knows ASCII only
        status, out, err = tavroacq_cmd("ls", root, env=env)
        assert status == 0 and err == "", err
        assert not any(b < 0x20 and b != 0x0A or b == 0x7F for b in out), out
        text = out.decode("ascii" if env else "utf-8")
        rows = [line.split()[0] for line in text.splitlines()[1:5]]
        assert rows == ["\\x1b]0;pwned\\x07\\x1b[2J", "evil\\u202etxt", "new\\nline", "zz_last"], text
        assert "bad\\xffname: does not open: its name is not UTF-8" in text
        assert "misspelt: does not open: MetadataError: " in text and "chan\\x1bnels" in text


def test_info_shows_metadata_keys_and_values_with_escapes(tmp_path):
    run = one_event_run(tmp_path / "run", registers={"key\x1b[31m": "value\x07\u202e", "nested": [[1] * 5] * 3})
    status, out, err = tavroacq_cmd("info", run)
    assert status == 0, err
    assert b"\x1b" not in out and b"\x07" not in out
    assert "  key\\x1b[31m  value\\x07\\u202e" in out.decode()
    report = json.loads(tavroacq_cmd("info", run, "--json")[1])
    assert report["registers"] == {"key\x1b[31m": "value\x07\u202e", "nested": [[1] * 5] * 3}  # JSON escapes them


def test_info_and_check_describe_a_table_of_shared_rows_without_flattening(tmp_path):
    """2000 x 2000 x 2000 cells, a few kB of pickle: each distinct row is looked at once."""
    run = one_event_run(tmp_path / "run")
    row = [0.5] * 2000
    acqwriter.write_misc(run, "pedestals_calibration", {"data": [[row] * 2000] * 2000})
    for args, expected in [(["info", run], b"pedestals_calibration: loads: dict, table of shape 2000 x 2000 x 2000"),
                           (["info", run, "--json"], b'"shape": [\n        2000,\n        2000,\n        2000\n'),
                           (["check", run], b"error: ValueError: pedestals calibration ")]:
        status, out, err = tavroacq_cmd(*args, memory=4 << 30, timeout=60)
        assert "MemoryError" not in err and status in (0, 1), err
        assert expected in out, out[-2000:]


def test_a_huge_integer_is_shown_by_its_size(tmp_path):
    """Both interpreters refuse to print an integer of more than 4300 digits (PyPy takes quadratic
    time below that); a pickle holds one in a few kB."""
    run = one_event_run(tmp_path / "run")
    acqwriter.write_misc(run, "readout_metadata", {10 ** 100_000: "huge key", "n": -(10 ** 5000)})
    start = time.monotonic()
    status, out, err = tavroacq_cmd("info", run, timeout=60)
    assert status == 0, err
    assert b"readout_metadata: loads: dict of 2 keys (<int of about 100,001 digits>, n)" in out
    status, out, err = tavroacq_cmd("info", run, "--json", timeout=60)
    assert status == 0, err
    keys = json.loads(out)["auxiliary_files"]["readout_metadata"]["keys"]
    assert keys == ["<int of about 100,001 digits>", "n"]
    assert time.monotonic() - start < 30


def test_a_dollar_in_a_run_name_stays_a_dollar_in_the_plot_title(tmp_path):
    run = one_event_run(tmp_path / "gain $x$ run")
    svg = tmp_path / "event.svg"
    status, out, err = tavroacq_cmd("plot", run, 0, "-o", svg)
    assert status == 0, err
    text = svg.read_text()
    assert "<!-- gain $x$ run: telkv3 board, event 0 -->" in text
    assert "Oblique" not in text  # mathematics would have drawn x in italics
