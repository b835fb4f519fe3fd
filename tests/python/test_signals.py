"""Ctrl-C during long calls: SIGINT sent from another process (this one) while a call runs in a
child must end that call with KeyboardInterrupt, while the call would still have been running, and
leave the objects usable. Every call that loops over events, chunks or directory entries, with the
interpreter lock held or not, and arrays/iterate with every library; also the first use of each
array library, whose import a Ctrl-C must not leave half done.

Each call is first run whole in the child to time it (D; on PyPy the second run, once its JIT has
compiled the call), on more events until D is at least a quarter of a second, many times the
interval of the checks: the signal goes out about D/4 into the next run, and KeyboardInterrupt must
come before 3/4 of D, so an interrupt heard only when the call returns fails. A send that the
machine delayed past the middle of the call proves nothing either way, and is tried again."""

import json
import os
import platform
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import acqwriter
import packets

CPYTHON = platform.python_implementation() == "CPython"
LIBRARIES = ["np", "ak"] + (["pd"] if CPYTHON else [])
CHUNKS = 10_000
LISTED = 600
PARAMS = {"model": "telkv3", "channels": 4, "windows": 256, "samples": 2}
PACKET = packets.telkv3_packet([(c, 3, [c, 7]) for c in range(4)], samples=2)
TESTS_DIR = str(Path(__file__).resolve().parent.parent)

CHILD = r"""
import gc, itertools, json, os, signal, sys, time, warnings
sys.path.insert(0, sys.argv[2])
import tavroacq

root = sys.argv[1]
many = tavroacq.Acquisition(os.path.join(root, "many"))  # a million small events in one chunk
chunky = tavroacq.Acquisition(os.path.join(root, "chunky"))  # 10,000 chunks of one event
libraries = json.loads(sys.argv[3])
out = os.path.join(root, "out")
warnings.simplefilter("ignore")

def drain(iterable):
    for _ in iterable:
        pass

def export(n):
    for name in os.listdir(out):
        os.unlink(os.path.join(out, name))
    tavroacq.export_csv(many, range(n), out, False, workers=1)

def shape(batch):  # events in a batch of any library
    if isinstance(batch, dict):
        return len(batch["event"])
    return int(batch["event"].nunique()) if hasattr(batch, "columns") else len(batch)

# name: (the call, a quick call afterwards that shows the objects still work, what it gives)
first_use = {f"first arrays(library={lib!r}), importing it": (lambda lib=lib: many.arrays(0, 3, library=lib),
                                                             lambda lib=lib: shape(many.arrays(0, 3, library=lib)), 3)
             for lib in libraries}
# name: (the call on the first n events, the call afterwards, what that gives). The calls over a
# fixed number of chunks or entries take the n they are given and leave it.
FIXED = {"raw_events over 10,000 chunks", "list_acquisitions over 600 entries"}
timed = {
    "acq[a:b]": (lambda n: many[0:n], lambda: len(many[7:10]), 3),
    "raw_events over 10,000 chunks": (lambda n: chunky.raw_events(), lambda: len(chunky.raw_events(5, 9)), 4),
    "iteration": (lambda n: drain(itertools.islice(many, n)), lambda: len(next(iter(many))["data"]), 4),
    "list_acquisitions over 600 entries": (lambda n: tavroacq.list_acquisitions(os.path.join(root, "listing")),
                                           lambda: len(tavroacq.list_acquisitions(os.path.join(root, "listing_small"))),
                                           2),
    "export_csv": (export, lambda: (export_small(), sorted(os.listdir(out)))[1], ["many (chunk 0).csv"]),
}
for lib in libraries:
    timed[f"arrays(library={lib!r})"] = (lambda n, lib=lib: many.arrays(0, n, library=lib),
                                          lambda lib=lib: shape(many.arrays(5, 8, library=lib)), 3)
    timed[f"iterate(library={lib!r})"] = (lambda n, lib=lib: drain(many.iterate(20_000, entry_stop=n, library=lib)),
                                           lambda lib=lib: [shape(b) for b in many.iterate(2, entry_stop=5, library=lib)],
                                           [2, 2, 1])
timed["features"] = (lambda n: many.features(0, n), lambda: len(many.features(5, 8)["event"]), 3)
timed["iterate_features"] = (lambda n: drain(many.iterate_features(20_000, entry_stop=n)),
                             lambda: [len(t["event"]) for t in many.iterate_features(2, entry_stop=5)], [2, 2, 1])

def whole_time(call, n):
    for _ in range(1 if sys.implementation.name == "cpython" else 2):  # PyPy: once its JIT has compiled it
        start = time.monotonic()
        call(n)
        whole = time.monotonic() - start
        gc.collect()
    return whole

def export_small():
    for name in os.listdir(out):
        os.unlink(os.path.join(out, name))
    tavroacq.export_csv(many, [0, 1], out, False)

def absorb_late_signal():
    # The parent says when it has sent the signal; one that comes after the call ended lands here,
    # and does nothing.
    previous = signal.signal(signal.SIGINT, lambda *received: None)
    try:
        sys.stdin.readline()
    finally:
        signal.signal(signal.SIGINT, previous)

def attempt(name, call, check, expected, whole):
    print(json.dumps(["ready", name, whole]), flush=True)
    start = time.monotonic()
    try:
        call()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except BaseException as e:
        outcome = f"{type(e).__name__}: {e}"
    end = time.monotonic()
    absorb_late_signal()
    try:
        after = check()
    except BaseException as e:
        after = f"{type(e).__name__}: {e}"
    print(json.dumps(["done", name, outcome, start, end, after, expected]), flush=True)

for name, (call, check, expected) in first_use.items():
    attempt(name, call, check, expected, None)
for name, (call, check, expected) in timed.items():
    n = 2_000
    while True:
        whole = whole_time(call, n)
        if whole >= 0.25 or name in FIXED or n == len(many):
            break
        n = min(len(many), int(n * max(2, 0.3 / max(whole, 0.001))))
    while True:
        attempt(name, lambda: call(n), check, expected, whole)
        if sys.stdin.readline().strip() != "again":
            break
        whole = whole_time(call, n)
print(json.dumps(["end"]), flush=True)
"""


def make_acquisitions(root):
    many = acqwriter.write_acquisition(root / "many", PARAMS)
    acqwriter.write_chunk(many, 0, data=PACKET, index=struct.pack("<II", 0, len(PACKET)) * 1_000_000)
    chunky = acqwriter.write_acquisition(root / "chunky", PARAMS, chunks=[[PACKET]])
    for n in range(1, CHUNKS):
        os.link(chunky / "0.bin", chunky / f"{n}.bin")
        os.link(chunky / "0.idx", chunky / f"{n}.idx")
    for listing, count in (("listing", LISTED), ("listing_small", 2)):
        for n in range(count):
            (root / listing / f"run{n}").mkdir(parents=True)
            os.link(many / "metadata.yml", root / listing / f"run{n}" / "metadata.yml")
    (root / "out").mkdir()


def test_ctrl_c_ends_every_long_call_and_leaves_it_usable(tmp_path):
    make_acquisitions(tmp_path)
    errors = open(tmp_path / "child-stderr.txt", "w+")
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(tmp_path), TESTS_DIR, json.dumps(LIBRARIES)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors, text=True)
    results = {}  # name: [outcome, started, ended, signal sent, the call afterwards, what it should give, D]
    try:
        for line in child.stdout:
            message = json.loads(line)
            if message[0] == "ready":
                _, name, whole = message
                # The first use of a library: its import takes a tenth of a second and more.
                time.sleep(whole / 4 if whole is not None else 0.02)
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                child.stdin.write("sent\n")
                child.stdin.flush()
            elif message[0] == "done":
                tries = results.get(message[1], [None, 0])[1] + 1
                results[message[1]] = [message[2:] + [sent, whole], tries]
                if whole is not None:
                    # Sent past the middle of the call: that proves nothing, so it runs again.
                    late = sent - message[3] > whole / 2 and tries < 3
                    child.stdin.write("again\n" if late else "next\n")
                    child.stdin.flush()
            else:
                break
    finally:
        child.kill()
        child.wait()
    errors.seek(0)
    # arrays and iterate per library, five calls, features and iterate_features, each first use
    assert len(results) == 2 * len(LIBRARIES) + 5 + 2 + len(LIBRARIES), (sorted(results), errors.read()[-3000:])
    for name, ((outcome, started, ended, after, expected, sent, whole), tries) in results.items():
        assert outcome == "KeyboardInterrupt", (name, outcome)
        assert after == expected, (name, after)
        if whole is not None:
            assert sent - started <= whole / 2, f"{name}: the signal could not be sent in time ({tries} tries)"
            assert ended - started < 0.75 * whole, (name, f"KeyboardInterrupt after {ended - started:.3f} s, "
                                                          f"the whole call takes {whole:.3f} s")
