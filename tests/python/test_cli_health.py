"""The health of a run as `tavroacq check`, the status column of `ls` and the health section of
`info` report it, on copies of a sample run broken one way each: what each finding says, and the
exit status that follows (1 when events or files are lost or unreadable, warnings only with
--strict)."""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import acqwriter

EXAMPLES = Path(__file__).resolve().parent.parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import sample_acquisitions  # noqa: E402

PARAMS = "params:\n  model: telkv3\n  channels: 4\n  windows: 8\n  samples: 16\n"


def tavroacq_cmd(*args):
    return subprocess.run([sys.executable, "-m", "tavroacq_tools", *map(str, args)], capture_output=True, text=True,
                          timeout=300)


def copy_of(source, path, change):
    shutil.copytree(source, path)
    change(path)
    return path


def with_gap(run):
    """Chunks 0 to 5 of 400 events, 2.idx missing: 3 chunks (1,200 events) after the gap."""
    for k in (3, 4, 5):
        shutil.copy(run / "0.bin", run / f"{k}.bin")
        shutil.copy(run / "0.idx", run / f"{k}.idx")
    (run / "2.idx").unlink()


def truncated(run):
    """1.bin cut to 50,000 bytes of 112,000 (records 178 to 399 point past it), and 2.idx ends in
    three stray bytes."""
    data = (run / "1.bin").read_bytes()
    (run / "1.bin").write_bytes(data[:50_000])
    with open(run / "2.idx", "ab") as f:
        f.write(b"123")


def metadata(text):
    return lambda run: acqwriter.write_metadata(run, text=text)


def pedestals(obj):
    return lambda run: acqwriter.write_misc(run, "pedestals_calibration", obj)


def numpy_pedestals(run):
    """A table the export's own reader (plain values only) refuses."""
    import numpy as np
    acqwriter.write_misc(run, "pedestals_calibration", {"data": np.zeros((4, 8, 16))})


def empty_chunk(run):
    acqwriter.write_chunk(run, 3, [])


class Opaque:
    pass


# (name, how the copy is broken, exit status, ls status, fragments of the findings in order)
CASES = [
    ("healthy", lambda run: None, 0, "ok", ["ok: every one of the 1,200 events can be read (0 errors, 0 warnings)"]),
    ("gap", with_gap, 1, "damaged",
     ["error: chunk 2 is missing (2.idx absent), so no chunk after it is read: 1,200 events in 3 chunks after the gap "
      "(3 to 5) are never read; nor are the 112,000 bytes of 2.bin",
      "damaged: 800 of 2,000 events can be read, 1,200 cannot (1 error, 0 warnings)"]),
    ("truncated", truncated, 1, "damaged",
     ["error: chunk 1: records 178 to 399 of 1.idx point past the end of 1.bin (50,000 bytes): events 578 to 799 "
      "cannot be read",
      "error: chunk 2: 2.idx ends in a partial record (3 of 8 bytes): the event it was written for is never read",
      "damaged: 978 of 1,201 events can be read, 223 cannot (2 errors, 0 warnings)"]),
    ("settings", metadata(PARAMS + "  databitmsk: 0x0FFF\n  chanmask: '0x0600'\n  n_footers: -2\nregisters: {}\n"), 0,
     "warnings",
     ["warning: params.chanmask is a quoted text (0x0600): the telkv3 parser takes a non-negative integer and uses "
      "its default 1536 (0x600) instead",
      "warning: params.n_footers is a negative number (-2): the telkv3 parser takes a non-negative integer and uses "
      "its default 2 instead",
      "warning: params.databitmsk is not a setting of telkv3 boards: the parser does not read it; did you mean "
      "databitmask? (not set: it takes its default 8191 (0x1FFF))",
      "warnings: every one of the 1,200 events can be read (0 errors, 3 warnings)"]),
    ("model", metadata(PARAMS.replace("telkv3", "telkv4") + "registers: {}\n"), 1, "damaged",
     ['error: the board model "telkv4" (params.model) is not supported; the accepted models are telkv3, telkv3s,',
      "orra96, vexoc_vex, vexoc_telk, vexv2, dunlin: no event can be parsed",
      "damaged: 0 of 1,200 events can be read, 1,200 cannot"]),
    ("pedestals", pedestals({"data": [[[1.0] * 16] * 4] * 4}), 1, "ok",
     ["error: the pedestal table (4 x 4 x 16) is smaller than the run's geometry (4 x 8 x 16) in windows (4 of 8): a "
      "corrected export leaves out the events that reach past it"]),
    ("numpy pedestals", numpy_pedestals, 1, "ok",
     ["error: ValueError: pedestals calibration ", " does not load: ",
      ": a corrected export cannot use the table"]),
    ("auxiliary", lambda run: acqwriter.write_misc(run, "readout_metadata", None, raw=b"not gzip"), 1, "ok",
     ["error: readout_metadata does not load: "]),
    ("refused class", lambda run: acqwriter.write_misc(run, "timing_calibration", Opaque()), 0, "ok",
     ["warning: timing_calibration names a class or function outside plain data (UnpicklingError: ",
      "it loads only when trusted (--trust-pickles)"]),
    ("empty chunk", empty_chunk, 0, "warnings", ["warning: chunk 3 holds no events"]),
]


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    root = tmp_path_factory.mktemp("health")
    samples = sample_acquisitions.write_samples(root / "samples")
    for name, change, *_ in CASES:
        copy_of(samples / "run_1", root / "runs" / name.replace(" ", "_"), change)
    return root / "runs"


@pytest.mark.parametrize("name, status, ls_status, fragments", [(c[0], c[2], c[3], c[4]) for c in CASES],
                         ids=[c[0] for c in CASES])
def test_check_says_what_is_lost_and_what_it_means(runs, name, status, ls_status, fragments):
    run = runs / name.replace(" ", "_")
    done = tavroacq_cmd("check", run)
    assert done.returncode == status, done.stdout + done.stderr
    assert done.stderr == ""
    position = 0
    for fragment in fragments:  # in this order
        found = done.stdout.find(fragment, position)
        assert found >= 0, f"{fragment!r} not in (or out of order in)\n{done.stdout}"
        position = found + len(fragment)
    # --strict: warnings count too.
    strict = tavroacq_cmd("check", run, "--strict")
    assert strict.returncode == (1 if status or "warning:" in done.stdout else 0)
    # The same findings in info's health section, indented, and in --json for scripts.
    info = tavroacq_cmd("info", run)
    assert info.returncode == 0, info.stderr
    section = info.stdout.split("\nhealth:\n", 1)[1]
    assert section == "".join(f"  {line}\n" for line in done.stdout.splitlines()[1:])
    report = json.loads(tavroacq_cmd("check", run, "--json").stdout)
    assert report["exit_status"] == status
    assert [f"{f['severity']}: {f['message']}" for f in report["findings"]] == done.stdout.splitlines()[1:-1]
    # ls's status column: the quick part of the check (no auxiliary file is loaded).
    listed = tavroacq_cmd("ls", run)
    assert listed.returncode == 0 and listed.stdout.splitlines()[1].split()[-1] == ls_status, listed.stdout


def test_ls_lists_a_run_itself_and_says_when_there_is_none(runs, tmp_path):
    done = tavroacq_cmd("ls", runs / "healthy")
    assert done.returncode == 0
    assert done.stdout.splitlines()[1].split()[:4] == ["healthy", "telkv3", "1200", "3"]
    (tmp_path / "empty").mkdir()
    (tmp_path / "empty" / "notes").mkdir()
    done = tavroacq_cmd("ls", tmp_path / "empty")
    assert done.returncode == 0
    assert done.stdout == f"no acquisitions in {tmp_path / 'empty'} (an acquisition is a directory holding metadata.yml)\n"


def test_a_yaml_error_is_one_line_naming_the_file_line_and_column(runs, tmp_path):
    bad = copy_of(runs / "healthy", tmp_path / "root" / "bad",
                  metadata(PARAMS.replace("  windows", "    windows") + "registers: {}\n"))
    shutil.copytree(runs / "healthy", tmp_path / "root" / "good")
    where = f"{bad / 'metadata.yml'}: ScannerError: line 4, column 12: mapping values are not allowed here"
    listed = tavroacq_cmd("ls", tmp_path / "root")
    assert listed.returncode == 0
    assert listed.stdout.splitlines()[1].startswith("good ")  # the table is whole
    assert listed.stdout.splitlines()[-1] == f"bad: does not open: {where}"
    for command in ("info", "check"):
        done = tavroacq_cmd(command, bad)
        assert done.returncode == 1 and done.stdout == ""
        assert done.stderr == f"tavroacq {command}: {where}\n"
