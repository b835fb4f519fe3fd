"""The `tavroacq` command, run as a user runs it (a child process) on generated acquisitions:
every command's output and exit status, bad arguments, the export against export_csv byte for
byte, its progress on a terminal and elsewhere, Ctrl-C, and the plots as images."""

import fcntl
import json
import os
import pty
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import warnings
import xml.etree.ElementTree as ET
from fractions import Fraction
from pathlib import Path

import pytest

import acqwriter
import tavroacq

EXAMPLES = Path(__file__).resolve().parent.parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import sample_acquisitions  # noqa: E402


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """run_1 (telkv3, 3 chunks of 400 events, readout metadata and pedestals), orra_1 (orra96, two
    events, the second with one correctable and one detected-only word), notes (no acquisition),
    broken (metadata with a misspelt key), foreign (an auxiliary file that names a class)."""
    root = sample_acquisitions.write_samples(tmp_path_factory.mktemp("samples"))
    acqwriter.write_metadata(root / "broken", text="params:\n  model: telkv3\n  chanels: 4\n  windows: 8\n"
                                                   "  samples: 16\nregisters: {}\n")
    foreign = acqwriter.write_acquisition(root / "foreign", sample_acquisitions.TELKV3, [[]])
    acqwriter.write_misc(foreign, "timing_calibration", Fraction(1, 3))
    return root


def tavroacq_cmd(*args, env=None, **kwargs):
    return subprocess.run([sys.executable, "-m", "tavroacq_tools", *map(str, args)], capture_output=True, text=True,
                          timeout=300, env=env, **kwargs)


def test_commands_say_what_they_show(root):
    """(arguments, exit status, lines or fragments expected on stdout, fragment expected on stderr)."""
    run_1, orra_1 = root / "run_1", root / "orra_1"
    cases = [
        (["ls", root], 0,
         [re.compile(r"^NAME +MODEL +EVENTS +CHUNKS +SIZE +AUXILIARY +STATUS$"),
          re.compile(r"^foreign +telkv3 +0 +1 +\d+ B +timing +warnings$"),  # an empty chunk
          re.compile(r"^orra_1 +orra96 +2 +1 +1\.6 MB +- +ok$"),
          re.compile(r"^run_1 +telkv3 +1200 +3 +347\.6 kB +readout,pedestals +ok$"),
          re.compile(r"^broken: does not open: MetadataError: Could not process metadata: failed to serialized "
                     r"\(ValueError: .*misspelling")], ""),
        (["info", run_1], 0,
         ["run_1: telkv3 board, 1200 events in 3 chunks, 347.6 kB", "  trigger_delay  12", "  gain           high",
          "event sizes: 280 to 280 bytes, mean 280.0, 336.0 kB in all",
          "  readout_metadata: loads: dict of 2 keys (operator, temperature_c)",
          "  pedestals_calibration: loads: dict, table of shape 4 x 8 x 16", "  timing_calibration: absent",
          "CHUNK  EVENTS  DATA BYTES  INDEX BYTES", "    2     400      112000         3200",
          "health:", "  ok: every one of the 1,200 events can be read (0 errors, 0 warnings)"], ""),
        (["info", root / "foreign"], 0,
         ["event sizes: no events", "  warning: chunk 0 holds no events",
          re.compile(r"timing_calibration: does not load: UnpicklingError: timing_calibration: refusing to load "
                     r"global 'fractions.Fraction'.*; "
                     r"if you trust this acquisition's files, add --trust-pickles")], ""),
        (["info", root / "foreign", "--trust-pickles"], 0, ["  timing_calibration: loads: Fraction"], ""),
        (["show", run_1, 7], 0,
         ["run_1 event 7 (chunk 0, record 7): telkv3 board, 280 bytes",
          "CHANNEL  WINDOWS  SAMPLES   MIN     MEAN   MAX"], ""),
        (["show", orra_1, 1], 0, ["orra_1 event 1 (chunk 0, record 1): orra96 board, 786842 bytes"], ""),
        (["ecc", orra_1], 0,
         ["EVENT  CORRECTED  DETECTED-ONLY", "    0          0              0", "    1          1              1",
          "2 events checked, 1 with errors: 1 word corrected, 1 detected only (two bits flipped)"], ""),
        (["ecc", orra_1, "--events", "1:"], 0,
         ["    1          1              1",
          "1 event checked, 1 with errors: 1 word corrected, 1 detected only (two bits flipped)"], ""),
        (["ecc", run_1], 1, [], "tavroacq ecc: run_1 is a telkv3 run: only orra96 boards protect their samples"),
        (["show", run_1, 1200], 1, [],
         "tavroacq show: IndexError: Index out of bounds (ValueError: event 1200 is past the last event: "),
        (["info", root / "notes"], 1, [], "tavroacq info: FileNotFoundError: Invalid path (FileNotFoundError: "),
        (["info", root / "broken"], 1, [], "tavroacq info: MetadataError: Could not process metadata"),
        (["ls", root / "nowhere"], 1, [], "tavroacq ls: " + str(root / "nowhere") + ": not a directory"),
        (["export", run_1, root / "nowhere"], 1, [], "no such directory"),
    ]
    for args, status, stdout, stderr in cases:
        done = tavroacq_cmd(*args)
        label = " ".join(map(str, args))
        assert done.returncode == status, f"{label}: exit {done.returncode}\n{done.stdout}{done.stderr}"
        lines = done.stdout.splitlines()
        for want in stdout:
            if isinstance(want, str):
                assert want in lines, f"{label}: no line {want!r} in\n{done.stdout}"
            else:
                assert any(want.search(line) for line in lines), \
                    f"{label}: nothing matches {want.pattern} in\n{done.stdout}"
        assert (stderr in done.stderr) if stderr else done.stderr == "", f"{label}: stderr\n{done.stderr}"
        assert "Traceback" not in done.stderr, label
    # A directory that holds no acquisition, and the acquisition list stays out of the way.
    assert "notes" not in tavroacq_cmd("ls", root).stdout


def test_ecc_reports_an_unreadable_event_and_checks_the_others(root, tmp_path):
    """Events are read a range at a time; an event whose bytes are not all in its data file is
    reported on its own line, the events around it are still checked, and the exit status is 1."""
    run = tmp_path / "orra_2"
    shutil.copytree(root / "orra_1", run)
    acqwriter.write_chunk(run, 1, records=[(0, 50)], data=b"x")
    done = tavroacq_cmd("ecc", run)
    assert done.returncode == 1, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[1:3] == ["    0          0              0", "    1          1              1"], done.stdout
    assert lines[3].startswith("    2  cannot be checked: IndexError: Index out of bounds"), done.stdout
    assert lines[4] == ("3 events checked, 1 with errors: 1 word corrected, 1 detected only (two bits flipped), "
                        "1 could not be checked"), done.stdout


def test_show_summarises_every_channel_of_the_parsed_event(root):
    acq = tavroacq.Acquisition(root / "orra_1")
    event = acq[1]
    rows = tavroacq_cmd("show", acq.path, 1).stdout.splitlines()[2:]
    assert len(rows) == 96
    for channel, row in enumerate(rows):
        number, windows, count, low, mean, high = row.split()
        samples, labels = event["data"][channel], event["window_labels"][channel]
        first = labels[0]  # the labels run from it round the ring of 32 windows
        assert (int(number), int(count)) == (channel, len(samples))
        assert windows == ("31" if first == 31 else f"{first}-31") + ("" if first == 0 else ",0" if first == 1
                                                                     else f",0-{first - 1}")
        assert (float(low), float(high)) == (min(samples), max(samples))
        assert float(mean) == pytest.approx(sum(samples) / len(samples), abs=0.005)


def test_show_raw_is_a_hex_dump_of_the_packet(root):
    acq = tavroacq.Acquisition(root / "run_1")
    lines = tavroacq_cmd("show", acq.path, 5, "--raw").stdout.splitlines()
    data = bytearray()
    for line in lines[:-1]:
        offset, rest = line.split("  ", 1)
        assert int(offset, 16) == len(data)
        hexes, text = rest.rsplit("  |", 1)
        row = bytes.fromhex(hexes.replace(" ", ""))
        assert text == "".join(chr(b) if 32 <= b < 127 else "." for b in row) + "|"
        data += row
    assert int(lines[-1], 16) == len(data)
    assert bytes(data) == acq.raw_event(5)["rawdata"]


def test_info_json_is_one_document_for_scripts(root):
    acq = tavroacq.Acquisition(root / "run_1")
    done = tavroacq_cmd("info", acq.path, "--json")
    assert done.returncode == 0 and done.stderr == ""
    report = json.loads(done.stdout)
    disk = sum(f.stat().st_size for f in Path(acq.path).iterdir())
    assert report["name"] == "run_1" and report["model"] == "telkv3" and report["events"] == 1200
    assert report["params"] == acq.params and report["registers"] == acq.metadata["registers"]
    assert report["size_bytes"] == disk
    assert report["chunks"] == [{"chunk": k, "events": 400, "data_bytes": 112000, "index_bytes": 3200}
                                for k in range(3)]
    assert report["event_bytes"] == {"smallest": 280, "largest": 280, "mean": 280.0, "total": 336000}
    assert report["auxiliary_files"] == {
        "readout_metadata": {"file": "readout_metadata", "status": "loaded", "type": "dict",
                             "keys": ["operator", "temperature_c"]},
        "pedestals_calibration": {"file": "pedestals_calibration", "status": "loaded", "type": "dict", "keys": ["data"],
                                  "shape": [4, 8, 16]},
        "timing_calibration": {"file": "timing_calibration", "status": "absent"},
        "adc_to_mv_calibration": {"file": "adc2mv_calibration", "status": "absent"},
    }
    foreign = json.loads(tavroacq_cmd("info", root / "foreign", "--json").stdout)
    assert foreign["event_bytes"] == {"smallest": None, "largest": None, "mean": None, "total": 0}
    assert foreign["auxiliary_files"]["timing_calibration"]["status"] == "error"
    assert report["health"] == {"status": "ok", "summary": "every one of the 1,200 events can be read (0 errors, "
                                                           "0 warnings)", "events_lost": 0, "findings": []}
    assert [(f["severity"], f["code"]) for f in foreign["health"]["findings"]] == [
        ("warning", "empty_chunk"), ("warning", "auxiliary")]


def csv_files(directory):
    return {f.name: f.read_bytes() for f in Path(directory).iterdir()}


@pytest.mark.parametrize("run, options, indices, pedestals", [
    ("run_1", [], slice(None), False),
    ("run_1", ["--events", "100:2500", "--pedestals", "--workers", "1"], slice(100, 2500), True),
    ("run_1", ["--events=-50:"], slice(-50, None), False),
    ("orra_1", ["--workers", "2"], slice(None), False),
])
def test_export_writes_what_export_csv_writes(root, tmp_path, run, options, indices, pedestals):
    acq = tavroacq.Acquisition(root / run)
    expected_dir, out = tmp_path / "expected", tmp_path / "out"
    expected_dir.mkdir()
    out.mkdir()
    selected = range(len(acq))[indices]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tavroacq.export_csv(acq, selected, expected_dir, pedestals)
    done = tavroacq_cmd("export", acq.path, out, *options)
    assert done.returncode == 0, done.stderr
    assert csv_files(out) == csv_files(expected_dir)
    files = len(csv_files(out))
    assert done.stdout.startswith(f"{len(selected):,} events of {run} written to {files} CSV file{'s' * (files > 1)} "
                                  f"in {out} ("), done.stdout
    # Not a terminal: plain progress lines, the last at 100%.
    progress = [line for line in done.stderr.splitlines() if line.startswith(f"export {run}: ")]
    assert progress and re.fullmatch(rf"export {run}: {len(selected)}/{len(selected)} events \(100%\), \d+ events/s, "
                                     r"done in [\d.]+ s", progress[-1]), done.stderr
    assert not caught and "warning" not in done.stderr


def test_export_never_passes_a_loss_off_as_success(root, tmp_path):
    """What a new user met: a pedestals file that fits no event replaced two good files by
    header-only ones and exited 0; a truncated chunk counted its lost events as exported."""
    run = tmp_path / "run"
    shutil.copytree(root / "run_1", run)
    out = tmp_path / "out"
    out.mkdir()
    assert tavroacq_cmd("export", run, out).returncode == 0
    good = csv_files(out)
    # One window per channel: every event reads two, so none fits.
    acqwriter.write_misc(run, "pedestals_calibration", {"data": [[[0.0] * 16]] * 4})
    done = tavroacq_cmd("export", run, out, "--pedestals")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (f"tavroacq export: {out / 'run (chunk 0).csv'} is in the way: add --overwrite to replace "
                           "the files of this export; nothing was written\n")
    assert csv_files(out) == good
    done = tavroacq_cmd("export", run, out, "--pedestals", "--overwrite")
    assert done.returncode == 1
    assert re.fullmatch(rf"0 events of run written to 2 CSV files in {re.escape(str(out))} \([\d.]+ s\); 1,200 left "
                        r"out: events 0 to 1199: e\.g\. event 0: does not fit the pedestal table: window label 1 of "
                        r"channel 0 is past the table's 1 window for that channel\n", done.stdout), done.stdout
    assert done.stderr.endswith("tavroacq export: 1,200 events of 1,200 left out (--allow-missing accepts that)\n")

    # A data file cut short: the events whose records point past its end are left out, and said so.
    (run / "1.bin").write_bytes((run / "1.bin").read_bytes()[:50_000])
    expected = tmp_path / "expected"
    expected.mkdir()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        tavroacq.export_csv(tavroacq.Acquisition(run), range(1200), expected, False)
    for options, status in [([], 1), (["--allow-missing"], 0)]:
        done = tavroacq_cmd("export", run, out, "--overwrite", *options)
        assert done.returncode == status, done.stderr
        assert re.fullmatch(r"978 events of run written to 2 CSV files in .* \([\d.]+ s\); 222 left out: events 578 to "
                            r"799: records point past the end of 1\.bin \(chunk 1\)\n", done.stdout), done.stdout
        assert ("222 events of 1,200 left out" in done.stderr) == (status == 1)
        assert csv_files(out) == csv_files(expected)  # the files written are whole

    # Asked for pedestals without a usable table: nothing is written (raw samples would pass for corrected ones).
    (run / "pedestals_calibration").unlink()
    shutil.rmtree(out)
    out.mkdir()
    done = tavroacq_cmd("export", run, out, "--pedestals")
    assert done.returncode == 1 and not list(out.iterdir())
    assert done.stderr.startswith("tavroacq export: FileNotFoundError: No pedestals calibration file: ")
    assert done.stderr.endswith("; nothing was written (leave out --pedestals for raw samples)\n")


def run_on_terminal(args, env=None):
    """Runs the command with its standard error on a pseudo-terminal; (exit status, what it wrote there)."""
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))  # 24 rows, 120 columns
    child = subprocess.Popen([sys.executable, "-m", "tavroacq_tools", *map(str, args)], stdout=subprocess.DEVNULL,
                             stderr=follower, env=env)
    os.close(follower)
    output = b""
    while True:
        ready, _, _ = select.select([leader], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the terminal closed with the child
            break
        if not chunk:
            break
        output += chunk
    os.close(leader)
    return child.wait(timeout=60), output.decode(errors="replace")


def test_export_on_a_terminal_shows_a_progress_bar(root, tmp_path):
    status, shown = run_on_terminal(["export", root / "run_1", tmp_path])
    assert status == 0, shown
    final = shown.replace("\r", "\n").splitlines()
    bar = [line for line in final if line.startswith("export run_1: 100%|")]
    assert bar and re.search(r"\| 1\.20k/1\.20k events \[[\d:]+, 00:00 left, [\d.]+k? events/s\]", bar[-1]), shown


def hidden_libraries(tmp_path, *names):
    """An environment in which importing any of `names` fails as it does when it is not installed."""
    shadow = tmp_path / "shadow"
    for name in names:
        (shadow / name).mkdir(parents=True)
        (shadow / name / "__init__.py").write_text(f'raise ModuleNotFoundError("No module named {name!r}")\n')
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(shadow)] + sys.path))


def test_a_missing_library_names_what_to_install(root, tmp_path):
    env = hidden_libraries(tmp_path, "matplotlib", "tqdm")
    done = tavroacq_cmd("plot", root / "run_1", 0, "-o", tmp_path / "event.png", env=env)
    assert done.returncode == 1
    assert done.stderr == ("tavroacq plot: plotting needs matplotlib, which is not installed: "
                           "pip install tavroacq[plot]\n")
    assert not (tmp_path / "event.png").exists()
    # Without tqdm the export still runs, with plain progress lines on the terminal.
    out = tmp_path / "out"
    out.mkdir()
    status, shown = run_on_terminal(["export", root / "run_1", out], env=env)
    assert status == 0, shown
    assert "tqdm is not installed (pip install tqdm): plain progress lines" in shown
    assert "export run_1: 1200/1200 events (100%)" in shown
    assert len(csv_files(out)) == 2


@pytest.mark.parametrize("signum, status, stopped", [(signal.SIGINT, 130, "interrupted"),
                                                     (signal.SIGTERM, 143, "terminated")])
def test_an_interrupted_export_leaves_no_partial_file(tmp_path, signum, status, stopped):
    # 600,000 events that do not parse, all in one 3-byte packet: some seconds of export with one
    # worker, files of headers only, little disk.
    n = 600_000
    acqwriter.write_metadata(tmp_path / "long", sample_acquisitions.TELKV3)
    acqwriter.write_chunk(tmp_path / "long", 0, records=[(0, 3)] * n, data=b"abc")
    out = tmp_path / "out"
    out.mkdir()
    child = subprocess.Popen([sys.executable, "-m", "tavroacq_tools", "export", str(tmp_path / "long"), str(out),
                              "--workers", "1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while not any(f.name.endswith(".tmp") for f in out.iterdir()):  # the export is under way
        assert child.poll() is None and time.monotonic() < deadline, "the export ended before it could be interrupted"
        time.sleep(0.01)
    child.send_signal(signum)
    stdout, stderr = child.communicate(timeout=120)
    assert child.returncode == status, stderr
    assert not any(f.name.endswith(".tmp") for f in out.iterdir()), sorted(f.name for f in out.iterdir())
    finished = csv_files(out)
    assert len(finished) < n // 1000, "the export was not cut short"
    # The files finished before stay, whole: a header line and no rows (no event parses).
    assert all(data.count(b"\n") == 1 for data in finished.values())
    assert "written to" not in stdout
    assert stderr.rstrip().endswith(f"tavroacq export: {stopped}; the file being written was removed, "
                                    "the files finished before are whole")


@pytest.mark.parametrize("args, message", [
    ([], "the following arguments are required: COMMAND"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
    (["ls"], "the following arguments are required: DIR"),
    (["ls", "a", "b"], "unrecognized arguments: b"),
    (["show", "run"], "the following arguments are required: EVENT"),
    (["show", "run", "-1"], "expected an event number"),
    (["show", "run", "x"], "argument EVENT: expected an event number (0, 1, ...), got 'x'"),
    (["export", "run", "out", "--events", "5"], "argument --events: expected START:STOP"),
    (["export", "run", "out", "--events", "a:b"], "argument --events: expected START:STOP"),
    (["export", "run", "out", "--workers", "0"], "argument --workers: expected a number of threads"),
    (["info", "run", "--jsn"], "unrecognized arguments: --jsn"),
    (["plot", "run", "0"], "the following arguments are required: -o/--output"),
    (["plot", "run", "0", "-o", "x.png", "--channels", "1,a"], "argument --channels: expected channel numbers"),
    (["plot", "run", "0", "-o", "x.png", "--channels", "3-1"], "argument --channels: expected channel numbers"),
    (["plot", "run", "0", "-o", "x.png", "--channels", "0-99999999"], "argument --channels: expected channel numbers"),
    (["plot", "run", "0", "-o", "x.png", "--lines", "--heatmap"], "not allowed with argument --lines"),
    (["plot", "run", "0", "-o", "x.pdf"], "argument -o/--output: 'x.pdf' is neither a .png nor a .svg file"),
])
def test_bad_arguments_give_the_usage_and_exit_status_2(args, message):
    done = tavroacq_cmd(*args)
    assert done.returncode == 2, done.stderr
    assert done.stdout == ""
    assert done.stderr.startswith("usage: tavroacq")
    assert message in done.stderr.splitlines()[-1]


def test_every_command_has_help_and_the_console_script_is_the_same_program(root):
    commands = ["ls", "info", "check", "show", "export", "ecc", "plot"]
    top = tavroacq_cmd("--help")
    assert top.returncode == 0 and all(f"    {c} " in top.stdout for c in commands), top.stdout
    for command in commands:
        done = tavroacq_cmd(command, "--help")
        assert done.returncode == 0 and done.stdout.startswith(f"usage: tavroacq {command} "), done.stdout
    script = Path(sys.executable).parent / "tavroacq"
    installed = subprocess.run([str(script), "ls", str(root)], capture_output=True, text=True, timeout=120)
    assert installed.returncode == 0 and installed.stdout == tavroacq_cmd("ls", root).stdout


# The line colours of the first channels (matplotlib's default cycle).
LINE_COLOURS = [(0x1F, 0x77, 0xB4), (0xFF, 0x7F, 0x0E), (0x2C, 0xA0, 0x2C), (0xD6, 0x27, 0x28)]


def colour_pixels(image, rgb):
    """Pixels of `image` (rows of RGB(A) floats 0-1) within a few levels of the colour `rgb`."""
    import numpy as np
    return int(np.all(np.abs(image[:, :, :3] * 255 - np.array(rgb)) < 8, axis=2).sum())


def test_plot_writes_a_png_or_svg_of_the_waveforms(root, tmp_path):
    import matplotlib.image
    png = tmp_path / "event.png"
    done = tavroacq_cmd("plot", root / "run_1", 5, "--pedestals", "-o", png)
    assert done.returncode == 0 and done.stdout == f"wrote {png}\n", done.stderr
    image = matplotlib.image.imread(png)
    assert image.shape[:2] == (500, 1000)
    for colour in LINE_COLOURS:  # one line per channel, each drawn over many pixels
        assert colour_pixels(image, colour) > 150

    svg = tmp_path / "event.svg"
    done = tavroacq_cmd("plot", root / "run_1", 5, "--channels", "1,3", "--pedestals", "-o", svg)
    assert done.returncode == 0, done.stderr
    text = svg.read_text()
    tree = ET.fromstring(text)
    assert tree.tag == "{http://www.w3.org/2000/svg}svg"
    # The channels as one collection of two paths, not an artist (with markers) per channel.
    groups = {g.get("id", ""): g for g in tree.iter(SVG + "g")}
    collections = [g for name, g in groups.items() if name.startswith("LineCollection")]
    assert len(collections) == 1 and len(collections[0].findall(SVG + "path")) == 2
    # Text is drawn as paths; each text stays as a comment beside them. The unit stays with the
    # pedestals subtracted.
    for words in ["run_1: telkv3 board, event 5", "channel 1", "channel 3", "window 5", "window 6", "time index",
                  "sample value, pedestals subtracted (ADC counts)"]:
        assert f"<!-- {words} -->" in text, words
    assert "<!-- channel 0 -->" not in text


SVG = "{http://www.w3.org/2000/svg}"


@pytest.mark.parametrize("run, options, heat_map", [
    ("orra_1", [], True),  # 96 channels: a heat map by default
    ("orra_1", ["--channels", "0-3,40"], False),
    ("orra_1", ["--channels", "0-30", "--lines"], False),
    ("run_1", ["--heatmap", "--pedestals"], True),
])
def test_plot_draws_many_channels_as_a_heat_map(root, tmp_path, run, options, heat_map):
    svg = tmp_path / "event.svg"
    done = tavroacq_cmd("plot", root / run, 1, *options, "-o", svg)
    assert done.returncode == 0, done.stderr
    text = svg.read_text()
    tree = ET.fromstring(text)
    images = list(tree.iter(SVG + "image"))
    collections = [g for g in tree.iter(SVG + "g") if g.get("id", "").startswith("LineCollection")]
    unit = "sample value, pedestals subtracted (ADC counts)" if "--pedestals" in options else "sample value (ADC counts)"
    assert f"<!-- {unit} -->" in text
    if heat_map:  # the map and its colour scale
        assert len(images) == 2 and "<!-- channel -->" in text
    else:
        assert not images and len(collections) == 1
        paths = len(collections[0].findall(SVG + "path"))
        assert paths == (5 if "--channels" in options and "0-3,40" in options else 31)


def test_plot_lines_break_where_windows_were_not_read(tmp_path):
    """Labels 5, 6, 0, 1 of a ring of 8 windows of 2 samples: time indices 0-3 and 6-9, with no
    samples at 4 and 5; the line does not join 3 to 6."""
    import numpy as np
    from packets import telkv3_packet
    from tavroacq_tools.plot import event_figure
    windows = [(0, label, [100 + label, 200 + label]) for label in (5, 6, 0, 1)]
    acq = tavroacq.Acquisition(acqwriter.write_acquisition(
        tmp_path / "ring", {"model": "telkv3", "channels": 1, "windows": 8, "samples": 2},
        [[telkv3_packet(windows, 2)]]))
    assert acq[0]["time"][0] == [0, 1, 2, 3, 6, 7, 8, 9]
    [collection] = event_figure(acq, 0).axes[0].collections
    [path] = collection.get_paths()
    x = path.vertices[:, 0]
    assert np.isnan(x[4]) and list(x[:4]) == [0, 1, 2, 3] and list(x[5:]) == [6, 7, 8, 9]


@pytest.mark.parametrize("args, message", [
    (["run_1", 5, "--channels", "4"], "ValueError: channel 4 has no samples in this event (channels with samples: "
                                      "0, 1, 2, 3)"),
    (["orra_1", 0, "--pedestals"], "FileNotFoundError: No pedestals calibration file: "),
    (["run_1", 1200], "IndexError: event 1200 is past the last event: run_1 holds 1200 events"),
])
def test_plot_refuses_what_it_cannot_draw(root, tmp_path, args, message):
    done = tavroacq_cmd("plot", root / args[0], *args[1:], "-o", tmp_path / "x.png")
    assert done.returncode == 1 and done.stderr.startswith(f"tavroacq plot: {message}"), done.stderr
    assert not (tmp_path / "x.png").exists()


def test_plot_axis_is_the_time_index_or_the_sample_position(tmp_path):
    """orra96 channels at or above `channels` have no time axis: they are drawn against position.
    (Three chips of 16 channels each make 48 channels; the packet holds six chip blocks.)"""
    from tavroacq_tools.plot import channel_curves
    params = dict(sample_acquisitions.ORRA96, channels=48, num_chips=3)
    acq = tavroacq.Acquisition(acqwriter.write_acquisition(
        tmp_path / "orra", params, [[sample_acquisitions.orra96_event(random.Random(3))]]))
    event = acq[0]
    curves = {c[0]: c for c in channel_curves(acq.arrays(0, 1), [0, 60])}
    for channel, has_time in [(0, True), (60, False)]:
        _, x, y, boundaries, timed, labels = curves[channel]
        assert timed is has_time
        assert list(x) == (event["time"][channel] if has_time else list(range(4096)))
        assert list(y) == event["data"][channel]
        assert labels == event["window_labels"][channel]
        assert boundaries == [(x[k - 1] + x[k]) / 2 for k in range(128, 4096, 128)]
