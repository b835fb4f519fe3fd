"""The event display's server side, under each interpreter: the histograms it fills (counts, NaN,
under- and overflow, binning kept), the rate it shows, how it follows a run being written (events
that fail, records written ahead of their data), the binary waveform answer against `arrays`, its
API's answers, and the `tavroacq view` command itself. What the page shows is tested in a real
browser by test_view_browser.py."""

import http.client
import json
import math
import re
import signal
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import acqwriter
import livewriter
import packets
import tavroacq
from tavroacq_tools.view import live
from tavroacq_tools.view.live import Follower, Histogram, Histograms, Rate
from tavroacq_tools.view.server import ViewServer, waveform_parts

TELKV3 = {"model": "telkv3", "channels": 4, "windows": 8, "samples": 16}
BASE = 100


def pulse_packet(amplitudes, labels=(0, 1)):
    """A telkv3 packet whose channel c holds a flat baseline of BASE and one symmetric peak of
    height amplitudes[c] above it (its two neighbours at half height) in the second window, where
    a parabola through the peak finds exactly that height; None leaves the channel out (no
    samples)."""
    n = TELKV3["samples"]
    windows = []
    for k, label in enumerate(labels):
        for ch, a in enumerate(amplitudes):
            if a is None:
                continue
            values = [BASE] * n
            if k == 1:
                values[7], values[8], values[9] = BASE + a // 2, BASE + a, BASE + a // 2
            windows.append((ch, label, values))
    return packets.telkv3_packet(windows, n)


def drain(follower):
    follower.look()
    while follower.fill_once():
        pass


def test_histogram_counts_values_nan_and_out_of_range_apart():
    """(value, where it is counted) over [0, 10) in 5 bins: the low edge is in, the high edge over."""
    cases = [(0.0, ("bin", 0)), (1.99, ("bin", 0)), (2.0, ("bin", 1)), (9.999, ("bin", 4)), (10.0, "over"),
             (1e300, "over"), (math.inf, "over"), (-1e-9, "under"), (-math.inf, "under"), (math.nan, "nan")]
    hist = Histogram(np, 2, 0.0, 10.0, 5)
    hist.fill(np.array([[v, 5.0] for v, _ in cases]))
    expected = np.zeros(5, dtype=int)
    for v, where in cases:
        if isinstance(where, tuple):
            expected[where[1]] += 1
    snap = hist.snapshot()
    ch0, ch1 = snap["channels"]
    assert ch0["counts"] == expected.tolist()
    assert (ch0["under"], ch0["over"], ch0["nan"]) == (2, 3, 1)
    assert ch0["entries"] == len(cases) - 1  # every value but the NaN
    assert ch1["counts"] == [0, 0, len(cases), 0, 0] and ch1["mean"] == 5.0 and ch1["rms"] == 0.0
    # A channel never filled: no mean rather than a NaN that JSON cannot carry.
    empty = Histogram(np, 1, 0, 1, 2).snapshot()["channels"][0]
    assert empty["mean"] is None and json.dumps(empty)

    # A feature without a value yet: its NaN are counted while the binning waits, not kept.
    clock = [0.0]
    hists = Histograms(np, clock=lambda: clock[0])
    for k in range(100):
        values = np.full((10, 3), np.nan)
        assert hists.add(10 * k, 10 * (k + 1), {"event": np.arange(10), "amplitude": values})
    assert hists.waiting["amplitude"] == [] and hists.snapshot("amplitude")["waiting_nan"] == 3000
    hists.add(1000, 1001, {"event": np.arange(1), "amplitude": np.array([[1.0, 2.0, np.nan]])})
    clock[0] += live.AUTO_WAIT
    hists.settle_waiting()
    h = hists.snapshot("amplitude")["histogram"]
    assert [(c["nan"], c["entries"]) for c in h["channels"]] == [(1000, 1), (1000, 1), (1001, 0)]


def test_histograms_over_a_run_keep_their_binning(tmp_path):
    """Amplitudes of known height through the real feature extraction: the user's bins get the
    counts they should, channels without samples count as NaN, the automatic binning taken from
    the first events is kept when later events fall outside it, and a reset starts at the run's end."""
    heights = [150, 450, 850, 1500]  # channel 3 above the range
    events = [pulse_packet(heights if k % 5 else heights[:2] + [None, 50]) for k in range(20)]  # every 5th: ch 2 empty
    acq = acqwriter.write_acquisition(tmp_path / "run", TELKV3, [events])
    clock = [0.0]
    follower = Follower(tavroacq.Acquisition(acq), clock=lambda: clock[0])
    hists = follower.hists
    hists.set_binning("amplitude", (100.0, 1000.0, 9))
    drain(follower)
    snap = hists.snapshot("amplitude")
    assert (snap["covered"], snap["filled"], snap["failed"], snap["binning"]) == (20, 20, 0, "user")
    channels = snap["histogram"]["channels"]
    assert channels[0]["counts"][0] == 20 and sum(channels[0]["counts"]) == 20
    assert channels[1]["counts"][3] == 20
    assert channels[2]["counts"][7] == 16 and channels[2]["nan"] == 4 and channels[2]["entries"] == 16
    assert (channels[3]["over"], channels[3]["under"]) == (16, 4)
    assert abs(channels[0]["mean"] - 150) < 1.5

    # Automatic binning: from the first events, then kept.
    hists.set_binning("amplitude", None)
    assert hists.snapshot("amplitude")["covered"] == 0  # filled again from the start
    drain(follower)
    assert hists.snapshot("amplitude")["waiting"]  # 20 events: fewer than the binning waits for ...
    clock[0] += live.AUTO_WAIT
    hists.settle_waiting()  # ... unless no more come for a while
    wide = [pulse_packet([2000, 2000, 2000, 2000])] * 5
    for packet in wide:
        livewriter.append_event(acq, 0, packet)
    drain(follower)
    snap = hists.snapshot("amplitude")
    h = snap["histogram"]
    assert snap["binning"] == "auto" and h["lo"] <= 50 and 1500 < h["hi"] < 2000
    assert [c["over"] for c in h["channels"]] == [5, 5, 5, 5]
    assert snap["covered"] == 25

    # Reset: empty, and filled from the events appended after it only.
    hists.reset(25)
    livewriter.append_event(acq, 0, wide[0])
    drain(follower)
    snap = hists.snapshot("amplitude")
    assert (snap["start"], snap["covered"], snap["filled"]) == (25, 26, 1)


def test_failed_events_and_records_ahead_of_their_data(tmp_path):
    """An event that does not parse is counted with its error and the others are filled; the
    newest event whose index record was written before its data is waited for, not counted as
    failed, unless its data never comes."""
    clock = [0.0]
    run = acqwriter.write_acquisition(tmp_path / "run", TELKV3, [[pulse_packet([300] * 4)] * 3])
    follower = Follower(tavroacq.Acquisition(run), clock=lambda: clock[0], poll=0.001)
    livewriter.append_event(run, 0, livewriter.CORRUPT)
    livewriter.append_event(run, 0, pulse_packet([300] * 4))
    drain(follower)
    status = follower.status()
    assert (status["events"], status["covered"], status["filled"], status["failed"]) == (5, 5, 4, 1)
    error = status["last_error"]
    assert error["event"] == 3 and error["type"] == "ParsingError"
    assert error["message"].startswith("Failed to parse event") and "event 3 (chunk 0, record 3" in error["cause"]

    # A record whose data is not there yet: waited for.
    packet = pulse_packet([300] * 4)
    size = (run / "0.bin").stat().st_size
    with open(run / "0.idx", "ab") as f:
        f.write(struct.pack("<II", size, len(packet)))
    drain(follower)
    assert follower.status()["failed"] == 1 and follower.status()["covered"] == 5
    clock[0] += live.RETRY_TAIL / 2
    with open(run / "0.bin", "ab") as f:
        f.write(packet)
    drain(follower)
    assert (follower.status()["covered"], follower.status()["filled"], follower.status()["failed"]) == (6, 5, 1)
    # ... unless it never comes.
    with open(run / "0.idx", "ab") as f:
        f.write(struct.pack("<II", size + 10 * len(packet), len(packet)))
    drain(follower)
    clock[0] += live.RETRY_TAIL + 1
    drain(follower)
    status = follower.status()
    assert (status["covered"], status["failed"], status["last_error"]["type"]) == (7, 2, "IndexError")


def test_a_filler_far_behind_goes_on_from_the_newest_events(tmp_path, monkeypatch):
    """Behind by more than BEHIND_BATCHES batches, the histograms skip to the run's last batch and
    count what they left out; a reset meanwhile is not undone by the skip."""
    monkeypatch.setattr(live, "MAX_BATCH", 10)
    monkeypatch.setattr(live, "BEHIND_BATCHES", 2)
    run = acqwriter.write_acquisition(tmp_path / "run", TELKV3, [[pulse_packet([300] * 4)] * 60])
    follower = Follower(tavroacq.Acquisition(run))
    drain(follower)
    status = follower.status()
    assert (status["covered"], status["skipped"], status["filled"]) == (60, 50, 10)
    assert not follower.hists.skip(0, 30) and follower.status()["skipped"] == 50


def test_rate_is_the_events_of_the_last_seconds():
    for rate in (10, 1000):
        r, t, n = Rate(), 0.0, 0
        for k in range(200):  # 20 s of looks every 0.1 s (give or take), the writer steady
            t = k * 0.1 + (0.013 * (k % 7))
            r.add(t, int(rate * t))
        assert abs(r.value() / rate - 1) < 0.03, (rate, r.value())
    r.add(t + live.RATE_WINDOW + 0.5, int(1000 * t))  # nothing for longer than the window
    r.add(t + live.RATE_WINDOW + 0.6, int(1000 * t))
    assert r.value() == 0
    r.add(t + 7, 10)  # the run was written anew: no negative rate
    assert r.value() == 0
    assert len(r.samples) <= live.RATE_WINDOW / 0.1 + 2


def decode(parts):
    """The waveform answer, read as the page reads it: [(samples, x or None)] per channel."""
    body = b"".join(bytes(p) for p in parts)
    assert body[:4] == b"TAVE"
    (length,) = struct.unpack_from("<I", body, 4)
    header = json.loads(body[8:8 + length])
    kind = np.dtype("<" + header["kind"])
    total = sum(header["samples"])
    samples = np.frombuffer(body, kind, total, 8 + length)
    at = 8 + length + -(-total * kind.itemsize // 4) * 4
    listed = sum(n for n, m in zip(header["samples"], header["time"]) if m == "list")
    times = np.frombuffer(body, "<u2", listed, at)
    assert at + listed * 2 == len(body)
    out, s, t = [], 0, 0
    for n, mode, start in zip(header["samples"], header["time"], header["start"]):
        x = None
        if mode == "list":
            x, t = times[t:t + n], t + n
        elif mode == "run":
            x = (start + np.arange(n)) % 65536
        out.append((samples[s:s + n], x))
        s += n
    return header, out


def test_waveform_answer_holds_the_event(tmp_path):
    """Decoded as the page decodes it, the answer holds every channel's samples and time index as
    `arrays` gives them: a jagged telkv3 event with skipped windows (times listed) and an empty
    channel, the same with pedestals (float samples), and a full orra96 event (times as runs, but
    for the channels without a time axis)."""
    rng = __import__("random").Random(4)
    jagged = packets.random_telkv3_packet(rng, [0, 1, 3], [[6, 1, 2], [0, 1, 2], [7, 0, 5]], 16)
    table = {"data": [[[float(w * 16 + s) / 4 for s in range(16)] for w in range(8)] for _ in range(4)]}
    telkv3 = acqwriter.write_acquisition(tmp_path / "t", TELKV3, [[jagged]], misc={"pedestals_calibration": table})
    orra96 = {"model": "orra96", "channels": 90, "windows": 32, "samples": 128}  # 90 to 95: no time axis
    orra = acqwriter.write_acquisition(tmp_path / "o", orra96, [[packets.orra96_random(rng, orra96)[0]]])
    for run, pedestals in ((telkv3, False), (telkv3, True), (orra, False)):
        batch = tavroacq.Acquisition(run).arrays(0, 1, pedestals=pedestals)
        header, channels = decode(waveform_parts(batch, 0, pedestals))
        assert header["kind"] == ("f4" if pedestals else "u2") and len(channels) == batch["data"].shape[1]
        for c, (samples, x) in enumerate(channels):
            n = batch["sample_counts"][0, c]
            np.testing.assert_array_equal(samples, batch["data"][0, c, :n], err_msg=f"{run.name} channel {c}")
            if batch["time_counts"][0, c] == n and n:
                np.testing.assert_array_equal(x, batch["time"][0, c, :n])
            else:
                assert x is None
        modes = set(header["time"])
        assert modes == ({"list", "run", "none"} if run == telkv3 else {"run", "none"})


@pytest.fixture
def server(tmp_path):
    events = [pulse_packet([200, 300, 400, 500]) for _ in range(4)]
    events[2] = livewriter.CORRUPT
    run = acqwriter.write_acquisition(tmp_path / "run", TELKV3, [events])
    srv = ViewServer(tavroacq.Acquisition(run), follow=False)
    thread = threading.Thread(target=srv.serve_forever, daemon=True)
    thread.start()
    yield srv
    srv.shutdown()
    srv.close()


def request(srv, path, method="GET", body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
    conn.request(method, f"/{srv.token}/{path}", body=body,
                 headers={"Host": f"127.0.0.1:{srv.port}", **(headers or {})})
    answer = conn.getresponse()
    data = answer.read()
    conn.close()
    kind = answer.getheader("Content-Type")
    return answer.status, json.loads(data) if kind == "application/json" else data


def test_api_answers(server):
    status, run = request(server, "api/run")
    assert status == 200 and run["name"] == "run" and run["model"] == "telkv3"
    assert run["pedestals"] == {"usable": False, "reason": "the run has no pedestals_calibration file", "on": False}
    status, body = request(server, "api/event/1")
    assert status == 200 and body[:4] == b"TAVE"
    status, body = request(server, "api/event/2")
    assert status == 422 and body["event"] == 2
    assert body["error"]["type"] == "ParsingError" and "record 2" in body["error"]["cause"]
    status, body = request(server, "api/event/4")
    assert status == 404 and "holds 4 events" in body["error"]["message"]
    assert request(server, "api/event/1?pedestals=1")[0] == 409
    status, facts = request(server, "api/facts/3")
    assert (facts["chunk"], facts["record"], facts["pkg_num"], facts["event_num"]) == (0, 3, 3, 3)
    assert facts["length"] == len(pulse_packet([0] * 4))
    assert [round(v) for v in facts["features"]["amplitude"]] == [200, 300, 400, 500]
    assert request(server, "api/facts/2")[1]["error"]["type"] == "ParsingError"
    for body, why in [({"feature": "amplitude", "lo": 5, "hi": 1}, "lo below hi"),
                      ({"feature": "amplitude", "lo": 0, "hi": 1, "bins": 0}, "bins must be"),
                      ({"feature": "amplitude", "lo": "x", "hi": 1}, "expected the numbers"),
                      ({"lo": 0, "hi": 1}, "no feature named")]:
        status, answer = request(server, "api/hist/binning", "POST", json.dumps(body))
        assert status == 400 and why in answer["error"]["message"], body
    assert request(server, "api/hist/binning", "POST", json.dumps({"feature": "amplitude", "lo": 0, "hi": 1000,
                                                                   "bins": 10}))[0] == 200
    assert request(server, "api/hist/reset", "POST", "{}", {"Origin": "http://evil.example"})[0] == 403
    assert request(server, "api/hist/reset", "POST", "x" * 5000)[0] == 413


def tavroacq_view(*args):
    return subprocess.Popen([sys.executable, "-m", "tavroacq_tools", "view", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_command_prints_its_address_and_stops_on_sigterm(tmp_path):
    run = acqwriter.write_acquisition(tmp_path / "run", TELKV3, [[pulse_packet([200] * 4)]])
    proc = tavroacq_view(run, "--port", "0", "--integral", "0:0")
    try:
        line = proc.stdout.readline()
        url = re.fullmatch(r"tavroacq view: run at (http://127\.0\.0\.1:(\d+)/([\w-]{20,})/)\n", line)
        assert url, line
        conn = http.client.HTTPConnection("127.0.0.1", int(url.group(2)), timeout=30)
        conn.request("GET", f"/{url.group(3)}/")
        answer = conn.getresponse()
        assert answer.status == 200 and b"static/view.js" in answer.read()
        # The feature settings reach the features shown: the peak sample alone is integrated.
        conn.request("GET", f"/{url.group(3)}/api/facts/0")
        assert json.loads(conn.getresponse().read())["features"]["integral"] == [200.0] * 4
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 143 and err == "tavroacq view: terminated; the server has stopped\n"

    # --pedestals without a table is refused before serving; a port out of range is a usage error.
    proc = tavroacq_view(run, "--pedestals")
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1 and out == ""
    assert err == "tavroacq view: --pedestals: the run has no pedestals_calibration file (leave it out for raw " \
                  "samples)\n"
    proc = tavroacq_view(run, "--fraction", "2")  # a wrong feature setting, refused before serving
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1 and out == "" and "fraction" in err
    proc = tavroacq_view(run, "--port", "70000")
    assert proc.communicate(timeout=60)[1].endswith("expected a port number from 0 to 65535, got '70000'\n")
    assert proc.returncode == 2
    help_text = subprocess.run([sys.executable, "-m", "tavroacq_tools", "view", "--help"], capture_output=True,
                               text=True, timeout=60).stdout
    assert "--host HOST" in help_text and "token" in help_text
