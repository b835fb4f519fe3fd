"""`tavroacq view` measured in headless Chromium: the server runs under the interpreter that runs
this script, the browser (bench/view_browser.py) under CPython, where Playwright installs.

- a key press to the next full orra96 event (96 channels of 4096 samples) painted: median (target
  <= 50 ms) and 95th percentile (<= 100 ms), as the page measures it;
- an event appended to the run, from its index record written to the page showing it (or a newer
  one) in "latest" mode: the slowest of them (<= 1 s);
- the rate shown against a writer appending at a steady 10 and 1,000 events/s, averaged over the
  last 5 s of the writer's own log: the difference (<= 5 %);
- the server's resident memory between the 1,000th and the 10,000th event followed (a writer at
  1,000 events/s, the page in "latest" mode, the histograms filling) and stepped through (requests
  for every event in turn): the growth (<= 5 MB);
- four tabs open at once, three stepping through full orra96 events as fast as they can: the key
  press to paint in the fourth (median <= 50 ms, 95th percentile <= 100 ms).

    .venv/pypy/bin/python bench/bench_view.py [--json PATH]
    .venv/cpython/bin/python bench/bench_view.py [--json PATH]
    (after scripts/build, which runs scripts/setup first; bench/run does both)
"""

import argparse
import contextlib
import http.client
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "examples"))
import acqwriter  # noqa: E402
import livewriter  # noqa: E402
import sample_acquisitions  # noqa: E402
from figures import Figures  # noqa: E402

FIGURES = Figures("bench_view")
BROWSER_PYTHON = ROOT / ".venv/cpython/bin/python"
WRITER = ROOT / "tests/livewriter.py"
KEYS = 100
ORRA_EVENTS = 24


class Server:
    """`tavroacq view RUN` under this interpreter, in a child process."""

    def __init__(self, run):
        self.proc = subprocess.Popen([sys.executable, "-m", "tavroacq_tools", "view", str(run)],
                                     stdout=subprocess.PIPE, text=True)
        found = re.search(r"(http://127\.0\.0\.1:(\d+)/([\w-]+)/)$", self.proc.stdout.readline())
        self.url, self.port, self.token = found.group(1), int(found.group(2)), found.group(3)

    def rss_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) / 1024

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class Browser:
    def __init__(self):
        self.proc = subprocess.Popen([str(BROWSER_PYTHON), str(ROOT / "bench/view_browser.py")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def __call__(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the browser driver stopped at {command}")
        return json.loads(line)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self(quit=True)
        self.proc.wait(timeout=60)


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def key_figures(name, latencies):
    median, p95 = statistics.median(latencies), percentile(latencies, 0.95)
    print(f"  {name}: {len(latencies)} presses, median {median:.1f} ms, 95th percentile {p95:.1f} ms, "
          f"slowest {max(latencies):.1f} ms", flush=True)
    FIGURES.add(f"{name}: median", median, "ms", ("<=", 50))
    FIGURES.add(f"{name}: 95th percentile", p95, "ms", ("<=", 100))


def orra_run(tmp):
    rng = random.Random(5)
    distinct = [sample_acquisitions.orra96_event(rng) for _ in range(4)]
    events = [distinct[k % len(distinct)] for k in range(ORRA_EVENTS)]
    return acqwriter.write_acquisition(tmp / "orra", sample_acquisitions.ORRA96, [events])


def writer(run, rate, count, log, chunk_size=1000):
    return subprocess.Popen([str(BROWSER_PYTHON), str(WRITER), str(run), "--rate", str(rate), "--count", str(count),
                             "--chunk-size", str(chunk_size), "--distinct", "100", "--log", str(log)])


def logged(log):
    """[(event, time written)] from a writer's log."""
    return [(int(a), float(b)) for a, b in (line.split() for line in Path(log).read_text().splitlines())]


def key_presses(browser, server):
    browser(open=server.url)
    browser(keys=10)  # warm-up: the interpreter's JIT, the page's
    key_figures("key press to a full orra96 event painted", browser(keys=KEYS))
    timings = browser(eval=f"tavview.timings.slice(-{KEYS})")
    parts = {k: statistics.median(t[k] for t in timings) for k in ("fetch", "draw", "paint")}
    print(f"    medians: answer fetched {parts['fetch']:.1f} ms, drawn {parts['draw']:.1f} ms, painted "
          f"{parts['paint']:.1f} ms later", flush=True)


def cpu_seconds(pids):
    """The CPU time (user and system) the processes `pids` have used so far."""
    tick, total = os.sysconf("SC_CLK_TCK"), 0.0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:  # ended meanwhile
            continue
        total += (int(fields[11]) + int(fields[12])) / tick
    return total


def descendants(root):
    """The processes below `root` (the browser's, under its driver)."""
    parents = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                parents[int(pid)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
    found, frontier = set(), {root}
    while frontier:
        frontier = {pid for pid, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


def four_tabs(browser, server):
    # Four windows: tabs of one window in the background are throttled by the browser itself.
    browser(open=server.url, tabs=4, windows=True)
    browser(hammer=[1, 2, 3])
    time.sleep(2)
    before = [browser(eval="tavview.painted", tab=k) for k in (1, 2, 3)]
    chromium = descendants(browser.proc.pid)
    cpu = cpu_seconds([server.proc.pid]), cpu_seconds(chromium), time.monotonic()
    latencies = browser(keys=KEYS // 2, tab=0)
    cpu = [(cpu_seconds([server.proc.pid]) - cpu[0]) / (time.monotonic() - cpu[2]),
           (cpu_seconds(chromium) - cpu[1]) / (time.monotonic() - cpu[2])]
    after = [browser(eval="tavview.painted", tab=k) for k in (1, 2, 3)]
    key_figures("four tabs, three stepping as fast as they can: key press to paint in the fourth", latencies)
    print(f"    the three others painted {', '.join(str(b - a) for a, b in zip(before, after))} events meanwhile; "
          f"cores busy: the server {cpu[0]:.2f}, the browser {cpu[1]:.2f} (of {os.cpu_count()})", flush=True)


@contextlib.contextmanager
def following(browser, run, events=1):
    """A run of `events` events, served, and open in "latest" mode."""
    livewriter.write(run, events, None)
    server = Server(run)
    try:
        browser(open=server.url)
        browser(eval="(document.getElementById('latest').click(), true)")
        yield server
    finally:
        server.stop()


def appearance(browser, tmp):
    run = tmp / "appear"
    with following(browser, run, 10):
        log = tmp / "appear.log"
        w = writer(run, 4, 40, log)
        w.wait(timeout=60)
        time.sleep(1.5)
        paints = browser(eval="tavview.paintLog")
    delays = []
    for event, written in logged(log):
        shown = [p["at"] / 1000 for p in paints if p["event"] >= event]
        delays.append(min(shown) - written if shown else float("inf"))
    print(f"  an appended event on the page: median {statistics.median(delays) * 1e3:.0f} ms, slowest "
          f"{max(delays) * 1e3:.0f} ms after its index record ({len(delays)} events at 4 a second)", flush=True)
    FIGURES.add("an appended event shown, after its index record: slowest", max(delays), "s", ("<=", 1.0))


def rate_accuracy(browser, tmp):
    for rate in (10, 1000):
        run = tmp / f"rate{rate}"
        livewriter.write(run, 1, None)
        server = Server(run)
        try:
            browser(open=server.url)
            log = tmp / f"rate{rate}.log"
            w = writer(run, rate, int(rate * 9), log, chunk_size=2000)
            time.sleep(7.5)
            shown = float(browser(eval="Number(document.getElementById('live-rate').textContent.replace(/,/g, ''))"))
            read = time.time()
            w.wait(timeout=60)
        finally:
            server.stop()
        times = [t for _, t in logged(log)]
        written = sum(1 for t in times if read - 5 < t <= read) / 5
        error = abs(shown / written - 1) * 100
        print(f"  rate shown {shown:g}/s against {written:g}/s written over the last 5 s: {error:.1f} % off",
              flush=True)
        FIGURES.add(f"rate shown against a steady {rate:,} events/s written", error, "%", ("<=", 5))


def memory(browser, tmp):
    run = tmp / "memory"
    with following(browser, run) as server:
        log = tmp / "memory.log"
        w = writer(run, 1000, 10_000, log, chunk_size=2000)
        rss = {}
        while w.poll() is None or 10_000 not in rss:
            events = browser(eval="tavview.status.events")
            for mark in (1000, 10_000):
                if events >= mark and mark not in rss:
                    rss[mark] = server.rss_mb()
            time.sleep(0.05)
        followed = rss[10_000] - rss[1000]
        # Stepping: every event in turn, as the page asks for them, and on to the 20,000th (the run's
        # first 10,000 again) to show where the memory settles.
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
        host = {"Host": f"127.0.0.1:{server.port}"}
        stepped = {}
        for i in range(20_001):
            conn.request("GET", f"/{server.token}/api/event/{i % 10_000}", headers=host)
            conn.getresponse().read()
            if i in (1000, 10_000, 20_000):
                stepped[i] = server.rss_mb()
        conn.close()
    print(f"  server memory: {rss[1000]:.1f} MB at the 1,000th event followed, {rss[10_000]:.1f} MB at the 10,000th; "
          f"stepping: {stepped[1000]:.1f} MB at the 1,000th, {stepped[10_000]:.1f} MB at the 10,000th, "
          f"{stepped[20_000]:.1f} MB at the 20,000th", flush=True)
    FIGURES.add("server memory growth, 1,000th to 10,000th event followed", followed, "MB", ("<=", 5))
    FIGURES.add("server memory growth, 1,000th to 10,000th event stepped through", stepped[10_000] - stepped[1000],
                "MB", ("<=", 5))
    FIGURES.add("server memory growth, 10,000th to 20,000th event stepped through", stepped[20_000] - stepped[10_000],
                "MB", ("<=", 5))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", help="write the figures here")
    parser.add_argument("--only", nargs="+", choices=["keys", "tabs", "appear", "rate", "memory"])
    args = parser.parse_args()
    only = set(args.only or ["keys", "tabs", "appear", "rate", "memory"])
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        if only & {"keys", "tabs"}:
            server = Server(orra_run(tmp))
            try:
                for name, scenario in (("keys", key_presses), ("tabs", four_tabs)):
                    if name in only:
                        with Browser() as browser:
                            scenario(browser, server)
            finally:
                server.stop()
        for name, scenario in (("appear", appearance), ("rate", rate_accuracy), ("memory", memory)):
            if name in only:
                with Browser() as browser:
                    scenario(browser, tmp)
    FIGURES.write(args.json)


if __name__ == "__main__":
    main()
