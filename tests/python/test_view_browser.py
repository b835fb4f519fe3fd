"""`tavroacq view` in a real browser: the server started as a user starts it, once under PyPy and
once under CPython, and Debian's Chromium driven by Playwright (from the CPython venv only: this
file is not collected under PyPy, see conftest.py). A writer process appends events and a chunk
while the page follows the run. Screenshots go to build/view-tests/ for a person to look at.

The page's Content-Security-Policy forbids eval, so waits poll with page.evaluate."""

import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest
from playwright.sync_api import sync_playwright

import livewriter
from tavroacq_tools.cli.core import shown

ROOT = Path(__file__).resolve().parent.parent.parent
SHOTS = ROOT / "build" / "view-tests"
CHROMIUM = "/usr/bin/chromium"
INTERPRETERS = {"pypy": ROOT / ".venv/pypy/bin/python", "cpython": Path(sys.executable)}
HOSTILE = "run <script>alert(1)<\\script> <img src=x onerror=alert(2)>\x1b[2J\u202e"
EVENTS = 30  # in the run at the start, event CORRUPT among them, in chunks of CHUNK
CORRUPT = 5
CHUNK = 40


class Server:
    """`tavroacq view RUN` in a child process under `python`."""

    def __init__(self, python, run, *args):
        env = dict(os.environ, PYTHONUNBUFFERED="1")
        self.proc = subprocess.Popen([str(python), "-m", "tavroacq_tools", "view", str(run), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        line = self.proc.stdout.readline()
        found = re.search(r"(http://127\.0\.0\.1:(\d+)/)([\w-]+)/$", line)
        if not found:
            self.proc.kill()
            raise AssertionError(f"no address printed: {line!r} {self.proc.stderr.read()!r}")
        self.url = found.group(0)
        self.port, self.token = int(found.group(2)), found.group(3)

    def stop(self):
        self.proc.terminate()
        _, err = self.proc.communicate(timeout=30)
        assert self.proc.returncode == 143 and "Traceback" not in err, err


@pytest.fixture(scope="module")
def browser():
    with sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        yield b
        b.close()


@pytest.fixture(scope="module", params=list(INTERPRETERS))
def view(request, tmp_path_factory):
    """A telkv3 run of EVENTS events with pulses and a pedestals table (event CORRUPT does not
    parse), and a run with a hostile name and no pedestals, each served under the interpreter."""
    SHOTS.mkdir(parents=True, exist_ok=True)
    base = tmp_path_factory.mktemp(request.param)
    run = base / "run_1"
    livewriter.write(run, EVENTS, None, chunk_size=CHUNK, corrupt=[CORRUPT])
    hostile = base / HOSTILE
    livewriter.write(hostile, 3, None)
    (hostile / "pedestals_calibration").unlink()
    python = INTERPRETERS[request.param]
    servers = {"run": Server(python, run), "hostile": Server(python, hostile)}
    yield request.param, run, servers
    for s in servers.values():
        s.stop()


@pytest.fixture
def page(browser, view):
    """A page that may reach the server and nothing else (every other request is recorded and
    refused), and that records dialogs and script errors."""
    context = browser.new_context(viewport={"width": 1200, "height": 900})
    outside, problems = [], []
    ports = {s.port for s in view[2].values()}

    def route(r):
        parts = re.match(r"https?://([^/]+)", r.request.url)
        if parts and parts.group(1) in {f"127.0.0.1:{p}" for p in ports}:
            return r.continue_()
        outside.append(r.request.url)
        return r.abort()

    context.route("**/*", route)
    pg = context.new_page()
    pg.on("dialog", lambda d: (problems.append(f"dialog: {d.message}"), d.dismiss()))
    pg.on("pageerror", lambda e: problems.append(f"script error: {e}"))
    yield pg
    context.close()
    assert outside == [] and problems == []


def wait(pg, expression, timeout=20.0):
    """Polls `expression` in the page until it is true; its last value."""
    end = time.monotonic() + timeout
    while True:
        value = pg.evaluate(expression)
        if value or time.monotonic() > end:
            assert value, f"still false after {timeout} s: {expression}"
            return value
        time.sleep(0.03)


def open_view(pg, server, event=0):
    pg.goto(server.url)
    wait(pg, f"window.tavview && tavview.settled && tavview.shownEvent === {event}")


def shown_event(pg, event):
    """Waits until the page has painted all it was asked to, and event `event` last."""
    wait(pg, f"tavview.settled && tavview.shownEvent === {event}")
    return pg.text_content("#event-number")


# Counts, in each rectangle of the waves canvas, the pixels close to a colour (CSS pixels in, the
# canvas's own pixels counted).
INKED = """([rects, colour, tolerance]) => {
  const canvas = document.getElementById("waves");
  const ratio = canvas.width / canvas.clientWidth;
  const probe = document.createElement("canvas").getContext("2d");
  probe.fillStyle = colour;
  probe.fillRect(0, 0, 1, 1);
  const [r0, g0, b0] = probe.getImageData(0, 0, 1, 1).data;
  const ctx = canvas.getContext("2d");
  return rects.map(([x, y, w, h]) => {
    const img = ctx.getImageData(Math.round((x + 1) * ratio), Math.round((y + 1) * ratio),
                                 Math.round((w - 2) * ratio), Math.round((h - 2) * ratio)).data;
    let n = 0;
    for (let k = 0; k < img.length; k += 4) {
      const distance = Math.abs(img[k] - r0) + Math.abs(img[k + 1] - g0) + Math.abs(img[k + 2] - b0);
      if (distance < tolerance) n++;
    }
    return n;
  });
}"""


def inked(pg, channels_and_colours, tolerance=120):
    panels = {p["channel"]: p for p in pg.evaluate("tavview.panels")}
    out = {}
    for channel, colour in channels_and_colours:
        p = panels[channel]
        out[channel] = pg.evaluate(INKED, [[[p["x"], p["y"], p["w"], p["h"]]], colour, tolerance])[0]
    return out


def traces_drawn(pg):
    """Every drawn channel's panel holds a trace: at least a pixel per column of its width, in the
    trace's colour (or the colour of that channel in an overlaid plot)."""
    panels = pg.evaluate("tavview.panels")
    colours = pg.evaluate("tavview.colours")
    counts = inked(pg, [(p["channel"], colours[k]) for k, p in enumerate(panels)])
    widths = {p["channel"]: p["w"] for p in panels}
    return {c: n >= widths[c] * 0.5 for c, n in counts.items()}


def test_page_draws_every_selected_channel(page, view):
    interp, run, servers = view
    open_view(page, servers["run"])
    assert page.text_content("#run-name") == "run_1"
    assert page.text_content("#event-number") == "event 0"
    assert "telkv3 board" in page.text_content("#run-model")
    drawn = traces_drawn(page)
    assert drawn == {0: True, 1: True, 2: True, 3: True}
    assert "time index (samples)" in page.evaluate("tavview.axisLabels").lower()
    wait(page, "document.getElementById('event-facts').textContent.includes('packet')")
    assert re.fullmatch(r"· chunk 0, record 0 · pkg_num 0 · event_num 0 · packet \d+ bytes",
                        page.text_content("#event-facts"))
    page.click("#features-box summary")
    rows = page.eval_on_selector_all("#features tr", "rows => rows.map(r => r.textContent)")
    assert len(rows) == 6 and "amplitude" in rows[0] and "ADC counts" in rows[1]
    page.screenshot(path=str(SHOTS / f"{interp}-grid.png"), full_page=True)

    page.fill("#channels", "1,3")
    page.press("#channels", "Enter")
    wait(page, "tavview.panels.length === 2")
    assert traces_drawn(page) == {1: True, 3: True}
    page.select_option("#layout", "overlay")
    page.fill("#channels", "all")
    page.press("#channels", "Enter")
    wait(page, "tavview.panels.length === 4 && tavview.panels[0].overlay")
    assert traces_drawn(page) == {0: True, 1: True, 2: True, 3: True}
    page.screenshot(path=str(SHOTS / f"{interp}-overlay.png"), full_page=True)


def test_keys_step_and_zoom_holds(page, view):
    interp, run, servers = view
    open_view(page, servers["run"])
    page.keyboard.press("ArrowRight")
    assert shown_event(page, 1) == "event 1"
    page.keyboard.press("ArrowRight")
    page.keyboard.press("ArrowLeft")
    assert shown_event(page, 1) == "event 1"
    page.click("#prev")
    assert shown_event(page, 0) == "event 0"
    page.fill("#jump", "12")
    page.press("#jump", "Enter")
    assert shown_event(page, 12) == "event 12"

    # Drag across a quarter of channel 0's plot: every plot shows that time range, and keeps it
    # on the next event.
    full = page.evaluate("tavview.panels[0]")
    box = page.locator("#waves").bounding_box()
    y = box["y"] + full["y"] + full["h"] / 2
    page.mouse.move(box["x"] + full["x"] + full["w"] * 0.25, y)
    page.mouse.down()
    page.mouse.move(box["x"] + full["x"] + full["w"] * 0.5, y, steps=4)
    page.mouse.up()
    span = full["x1"] - full["x0"]
    zoomed = wait(page, f"tavview.panels[0].x1 - tavview.panels[0].x0 < {span} * 0.3 && tavview.panels")
    x0, x1 = zoomed[0]["x0"], zoomed[0]["x1"]
    assert abs(x0 - (full["x0"] + span * 0.25)) < span * 0.02 and abs(x1 - (full["x0"] + span * 0.5)) < span * 0.02
    assert all((p["x0"], p["x1"]) == (x0, x1) for p in zoomed)
    page.keyboard.press("ArrowRight")
    shown_event(page, 13)
    assert all((p["x0"], p["x1"]) == (x0, x1) for p in page.evaluate("tavview.panels"))
    assert all(traces_drawn(page).values())
    page.screenshot(path=str(SHOTS / f"{interp}-zoomed.png"), full_page=True)
    page.mouse.wheel(0, 200)  # the wheel over the canvas zooms time; the page does not scroll
    page.click("#reset-zoom")
    wait(page, f"tavview.panels[0].x0 === {full['x0']} && tavview.panels[0].x1 === {full['x1']}")


def test_an_event_that_does_not_parse_shows_its_error(page, view):
    interp, run, servers = view
    open_view(page, servers["run"])
    page.fill("#jump", str(CORRUPT))
    page.press("#jump", "Enter")
    wait(page, f"tavview.shownEvent === {CORRUPT} && document.body.dataset.eventState === 'error'")
    assert page.is_visible("#event-error")
    assert page.text_content("#event-error-text") == (f"event {CORRUPT} does not read: ParsingError: Failed to "
                                                      "parse event: unexpected length of data")
    assert page.text_content("#event-error-cause").startswith(f"cause: ValueError: event {CORRUPT} (chunk 0, "
                                                             f"record {CORRUPT}")
    page.screenshot(path=str(SHOTS / f"{interp}-corrupt.png"))
    page.keyboard.press("ArrowRight")  # and the page goes on
    wait(page, f"tavview.shownEvent === {CORRUPT + 1} && document.body.dataset.eventState === 'shown'")
    assert not page.is_visible("#event-error") and all(traces_drawn(page).values())


def test_pedestal_subtraction_on_and_off(page, view):
    interp, run, servers = view
    open_view(page, servers["run"])
    raw = page.evaluate("tavview.panels[0]")
    assert page.is_enabled("#pedestals") and raw["y0"] > 1000  # pulses over pedestals of about 2000
    page.check("#pedestals")
    wait(page, "tavview.panels[0].y0 < 500 && tavview.painted >= 2")
    assert "pedestals subtracted" in page.evaluate("tavview.axisLabels")
    page.uncheck("#pedestals")
    wait(page, "tavview.panels[0].y0 > 1000")


def test_live_counts_rate_and_histograms_follow_a_writer(page, view):
    """Events appended at 25 a second, filling the first chunk and a second one: the counts and the
    rate rise, "latest" follows the newest event, and the histograms take in the new events (the
    corrupt one counted as failed)."""
    interp, run, servers = view
    open_view(page, servers["run"])
    wait(page, f"tavview.status && tavview.status.events === {EVENTS} && tavview.hist && tavview.hist.histogram")
    assert page.text_content("#live-chunks") == "1" and page.text_content("#live-rate") == "0.0"
    page.check("#latest")
    shown_event(page, EVENTS - 1)
    added = 2 * CHUNK - EVENTS
    writer = subprocess.Popen([sys.executable, str(ROOT / "tests" / "livewriter.py"), str(run), "--rate", "25",
                               "--count", str(added), "--chunk-size", str(CHUNK)])
    try:
        wait(page, "Number(document.getElementById('live-events').textContent) > " + str(EVENTS))
        wait(page, "tavview.status.rate > 5 && Number(document.getElementById('live-rate').textContent) > 5")
        assert writer.wait(timeout=30) == 0
    finally:
        writer.kill()
    total = EVENTS + added
    wait(page, f"document.getElementById('live-events').textContent === '{total}'")
    assert page.text_content("#live-chunks") == "2"
    shown_event(page, total - 1)  # "latest" followed
    wait(page, f"tavview.hist.covered === {total}")
    hist = page.evaluate("tavview.hist")
    assert hist["failed"] == 1 and hist["filled"] == total - 1
    entries = [c["entries"] + c["nan"] for c in hist["histogram"]["channels"]]
    assert entries == [total - 1] * 4
    failed = page.text_content("#live-failed")
    assert failed.startswith(f"1 event failed to read, the last, event {CORRUPT}: ParsingError: Failed to parse")
    assert f"histograms over {total} of the run's {total} events" in page.text_content("#hist-summary")
    page.screenshot(path=str(SHOTS / f"{interp}-live.png"), full_page=True)


def test_a_hostile_run_name_is_shown_as_text(page, view):
    interp, run, servers = view
    open_view(page, servers["hostile"])
    assert page.text_content("#run-name") == shown(HOSTILE)
    assert page.title().startswith(shown(HOSTILE)[:80])
    assert page.evaluate("document.querySelectorAll('script').length") == 1
    assert page.evaluate("document.querySelectorAll('img').length") == 0
    assert not page.is_enabled("#pedestals")
    assert page.text_content("#pedestals-reason") == "(the run has no pedestals_calibration file)"
    page.screenshot(path=str(SHOTS / f"{interp}-hostile-name.png"))


def raw_request(server, target, host=None):
    """The status of a request sent as written, with no normalising of its path."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    conn.putrequest("GET", target, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", host or f"127.0.0.1:{server.port}")
    conn.endheaders()
    answer = conn.getresponse()
    body = answer.read()
    conn.close()
    return answer.status, body


def test_requests_outside_the_page_are_refused(page, view):
    interp, run, servers = view
    server = servers["run"]
    token = server.token
    assert raw_request(server, f"/{token}/")[0] == 200
    assert raw_request(server, f"/{token}/", host=f"localhost:{server.port}")[0] == 200
    for target, host, status in [
            ("/", None, 403), (f"/{token[:-1]}/", None, 403), ("/etc/passwd", None, 403),  # no token
            (f"/{token}/", "evil.example", 403), (f"/{token}/", f"evil.example:{server.port}", 403),  # rebinding
            (f"/{token}/", "127.0.0.1:1", 403),
            (f"/{token}/../../etc/passwd", None, 404), (f"/{token}//etc/passwd", None, 404),
            (f"/{token}/static/../../../../etc/passwd", None, 404), (f"/{token}/%2e%2e/%2e%2e/etc/passwd", None, 404),
            (f"/{token}/static/view.js/../../{ROOT}/README.md", None, 404), (f"/{token}/api/event/-1", None, 404),
            (f"http://127.0.0.1:{server.port}/etc/passwd", None, 404)]:
        got, body = raw_request(server, target, host)
        assert got == status and b"root:" not in body, (target, host, got)
    answer = page.goto(f"http://127.0.0.1:{server.port}/")  # the browser too
    assert answer.status == 403 and "token" in page.text_content("body")
