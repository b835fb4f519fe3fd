"""Every script under examples/ runs, as a user would run it, against generated sample
acquisitions, and prints what it is there to show."""

import csv
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import sample_acquisitions  # noqa: E402


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    return sample_acquisitions.write_samples(tmp_path_factory.mktemp("samples"))


def run(script, *args):
    done = subprocess.run([sys.executable, str(EXAMPLES / script), *map(str, args)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, f"{script} failed:\n{done.stdout}{done.stderr}"
    assert done.stderr == "", f"{script} wrote to stderr:\n{done.stderr}"
    return done.stdout


def data_rows(directory):
    """The CSV rows of every file in `directory` (file order), without header and evt_num."""
    rows = []
    for f in sorted(Path(directory).iterdir()):
        with open(f, newline="") as fh:
            rows += [r[2:] for r in list(csv.reader(fh))[1:]]
    return rows


def test_each_example_shows_its_task(root, tmp_path):
    run_1, orra_1 = root / "run_1", root / "orra_1"
    cases = [
        ("open_and_list.py", [root],
         ["run_1: 1200 events in 3 chunks, board telkv3", "orra_1: 2 events in 1 chunks, board orra96",
          "notes is not an acquisition: Invalid path"]),
        ("metadata_and_calibrations.py", [run_1],
         ["'trigger_delay': 12", "readout metadata: {'operator': 'demo'", "pedestals: 4 channels x 8 windows x 16",
          "timing calibration: None"]),
        ("raw_and_parsed_events.py", [run_1, 7],
         ["event 7: 280 bytes", "channel 3: windows [7, 0], 32 samples", "past the end: Index out of bounds"]),
        ("slicing_and_iteration.py", [run_1], ["1200 events", "first 100 events: 12800 samples"]),
        ("arrays_for_analysis.py", [run_1],
         ["np: {'event': (100,), 'data': (100, 4, 32)", "ak: 100 events of", "pd",
          "iterate: 1200 events in batches of 500, pedestals subtracted: True"]),
        ("export_csv.py", [run_1, tmp_path / "csv"],
         ["pedestals_correction=False: ['run_1 (chunk 0).csv', 'run_1 (chunk 1).csv']",
          "pedestals_correction=True"]),
        ("ecc_check_and_repair.py", [orra_1],
         ["event 0: 0 words in error", "event 1: 2 words in error", "bit 2, corrected", "detected only",
          "after ecc_correct: 1 words in error", "syndrome [1, 0, 0, 0], parity 1, bit 10"]),
    ]
    for script, args, expected in cases:
        out = run(script, *args)
        for text in expected:
            assert text in out, f"{script}: {text!r} missing from:\n{out}"
    # The corrected export differs from the raw one wherever a sample was written.
    raw, corrected = data_rows(tmp_path / "csv" / "raw"), data_rows(tmp_path / "csv" / "with_pedestals")
    assert len(raw) == len(corrected) == 1200 * 32
    assert raw[0][1] != corrected[0][1]


def test_parallel_export_writes_what_one_export_writes(root, tmp_path):
    out = run("parallel_export.py", root / "run_1", tmp_path / "parallel", 3)
    assert "events\nfiles:" in out, out
    run("export_csv.py", root / "run_1", tmp_path / "single")
    files = sorted((tmp_path / "parallel").iterdir())
    assert [f.name for f in files] == sorted(f.name for f in (tmp_path / "single" / "with_pedestals").iterdir())
    assert all(f.read_bytes() == (tmp_path / "single" / "with_pedestals" / f.name).read_bytes() for f in files)


def test_demo_tours_every_task_and_keeps_its_runs_for_the_next_commands(tmp_path):
    """The demo once printed the folder of sample runs it had just deleted: they stay, and the
    three commands it suggests run on them."""
    out = run("demo.py", tmp_path / "demo")
    for step in ["open and list", "metadata and calibrations", "raw and parsed events", "slicing and iteration",
                 "CSV export", "ECC check and repair"]:
        assert f"== {step}" in out, step
    tail = out.split("\nThe sample acquisitions stay in ", 1)[1].splitlines()
    assert tail[0].startswith(f"{tmp_path / 'demo'}. Try next")
    commands = [line.strip() for line in tail[1:]]
    assert len(commands) == 3 and all(c.startswith("tavroacq ") for c in commands), tail
    for command in commands:
        args = shlex.split(command, comments=True)[1:]
        done = subprocess.run([sys.executable, "-m", "tavroacq_tools", *args], capture_output=True, text=True,
                              timeout=300, cwd=tmp_path)
        assert done.returncode == 0, f"{command}:\n{done.stdout}{done.stderr}"
    assert (tmp_path / "orra_1.png").stat().st_size > 10_000


README = EXAMPLES.parent / "README.md"


def test_the_readme_quick_start_runs_as_written(tmp_path):
    """Its Python block, then its shell block, in a directory where build/demo holds the sample
    runs that scripts/demo leaves there."""
    section = README.read_text().split("\n## Quick start\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```(\w+)\n(.*?)```", section, re.S)
    assert [lang for lang, _ in blocks] == ["python", "sh"]
    assert sum(len(code.strip().splitlines()) for _, code in blocks) <= 15
    sample_acquisitions.write_samples(tmp_path / "build" / "demo")
    python = subprocess.run([sys.executable, "-c", blocks[0][1]], capture_output=True, text=True, timeout=300,
                            cwd=tmp_path)
    assert python.returncode == 0, python.stderr
    assert 100 < float(python.stdout) < 1000  # the mean pulse height
    env = dict(os.environ, PATH=os.pathsep.join([str(Path(sys.executable).parent), os.environ["PATH"]]))
    shell = subprocess.run(["bash", "-euo", "pipefail", "-c", blocks[1][1]], capture_output=True, text=True,
                           timeout=300, cwd=tmp_path, env=env)
    assert shell.returncode == 0, shell.stdout + shell.stderr
    assert "run_1" in shell.stdout and "ok: every one of the 1,200 events can be read" in shell.stdout
    for made in ["event.png", "orra_1.png", "run_1 (chunk 0).csv", "run_1 (chunk 1).csv"]:
        assert (tmp_path / made).stat().st_size > 1000, made


def test_pulse_features_example_draws_the_spectra(tmp_path):
    import numpy as np

    import pulses
    pulses.write_run(tmp_path / "pulses", "telkv3", 600, np.random.default_rng(3), noise=10, pedestals=True,
                     coincident=True)
    out = run("pulse_features.py", tmp_path / "pulses", tmp_path / "spectra.png")
    for text in ["np: {'event': (100,), 'amplitude': (100, 4), 'cfd_time': (100, 4)}",
                 "np: 400 of 400 channels hold a pulse", "ak: 100 records",
                 "iterate_features: 600 events, pedestals subtracted: True", "channel 3 amplitude: entries 600",
                 "cfd_time(0) - cfd_time(1): entries", "spectra drawn into"]:
        assert text in out, f"{text!r} missing from:\n{out}"
    assert (tmp_path / "spectra.png").stat().st_size > 10_000
