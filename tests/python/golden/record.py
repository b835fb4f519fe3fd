"""Records the golden outputs that test_golden.py compares against: for a set of acquisitions of
every board family (packets, settings, pedestal tables, events that do not parse), what
parsed_event, arrays (numpy, awkward, pandas) and export_csv give. The file holds the inputs too,
so the test rebuilds the same acquisitions whatever the packet builders become.

    .venv/cpython/bin/python tests/python/golden/record.py   # writes tests/python/golden/outputs.json.gz

Recorded once, from a build known to be right, before the parsers or the batch code change;
rerun only on purpose (and say why in the commit). Run under CPython: pandas has no PyPy build.
"""

import base64
import gzip
import json
import random
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent))  # acqwriter, packets
sys.path.insert(0, str(HERE.parent))  # test_families

import packets  # noqa: E402
from packets import be, le  # noqa: E402

GOLDEN = HERE / "outputs.json.gz"


def case(name, params, chunks, pedestals=None):
    return {"name": name, "params": params, "chunks": chunks, "pedestals": pedestals}


def table(channels, windows, samples, seed):
    rng = random.Random(seed)
    return [[[rng.randrange(-64, 64) / 8 for _ in range(samples)] for _ in range(windows)] for _ in range(channels)]


def family_cases():
    """The hand-worked events of test_families, under each of the first two model strings of a
    family, and smaller random events of every family's usual shape, two chunks each."""
    from test_families import BRISA, TELK, VEXOC, WORKED
    out = []
    for family, models, prm, packet, _ in WORKED:
        for model in models[:2]:
            out.append(case(f"{family} worked {model}", {"model": model, **prm}, [[packet]]))
    rng = random.Random(11)
    p = lambda c, w, s: {"channels": c, "windows": w, "samples": s}  # noqa: E731
    generated = [
        (TELK, p(4, 256, 8), [packets.telkv3_random(rng, p(4, 256, 8), n, [0, 1, 3]) for n in (6, 1, 4)]),
        (("telkv3s",), p(4, 64, 4), [packets.telkv3s_random(rng, p(4, 64, 4), n) for n in (5, 63, 1)]),
        (("morvanev3",), p(3, 64, 4), [packets.morvanev3_random(rng, p(3, 64, 4), n) for n in (5, 63, 1)]),
        (BRISA, p(5, 64, 4), [packets.brisav1_random(rng, p(5, 64, 4), n) for n in (20, 7, 64)]),
        (("skiv16",), p(16, 4, 4), [packets.skiv16_random(rng, p(16, 4, 4)) for _ in range(3)]),
        (("orra96",), p(96, 2, 4), [packets.orra96_random(rng, p(96, 2, 4)) for _ in range(2)]),
        (VEXOC, p(8, 32, 4), [packets.vexoc_random(rng, p(8, 32, 4), n) for n in (5, 1, 3)]),
        (("dunlin",), p(8, 32, 4), [packets.dunlinv1_random(rng, p(8, 32, 4), n) for n in (5, 1, 3)]),
    ]
    for models, prm, events in generated:
        packets_ = [e for e, _ in events]
        out.append(case(f"{models[0]} random", {"model": models[0], **prm}, [packets_[:1], packets_[1:]]))
    return out


def edge_cases():
    rng = random.Random(23)
    out = []

    # orra96 with 12 channels: chip 6 names channels 12 and 13 (samples, no time axis), chip 1
    # twice (its channels collect both records), and a record whose labels wrap the ring.
    prm = {"channels": 12, "windows": 4, "samples": 2}
    rec = lambda ch, first: (ch, first, [rng.randrange(1024) for _ in range(8)])  # noqa: E731
    a, _ = packets.orra96_event(prm, [(0x41, [rec(0, 3), rec(1, 0)]), (0x46, [rec(0, 1), rec(1, 2)]),
                                      (0x41, [rec(1, 2), rec(0, 0)])])
    b, _ = packets.orra96_event(prm, [(0x40, [rec(1, 1), rec(0, 0)])])
    only_footer = b"\0\0"
    out.append(case("orra96 12 channels, repeated and high chips", {"model": "orra96", **prm},
                    [[a, only_footer], [b, b"\x01\x02\x03", a]], pedestals=table(12, 4, 2, 1)))
    # The same channel records read with settings: two header words, no footer, chip bits moved.
    prm2 = {"model": "orra96", "channels": 12, "windows": 2, "samples": 3, "n_window_headers": 2,
            "n_window_footers": 0, "num_chips": 3, "data_mask": 0xFFFF, "n_chip_footers": 1}
    words = lambda ch, first: le([(ch << 8) | first, 0x5555] + [rng.randrange(65536) for _ in range(6)])  # noqa: E731
    block = lambda chip, chs: bytes([chip]) + b"".join(words(c, f) for c, f in chs) + b"\x07"  # noqa: E731
    c = block(0, [(0, 1), (1, 0), (2, 1), (3, 0)]) + block(2, [(3, 1), (2, 1), (1, 0), (0, 0)]) + b"\0\0"
    out.append(case("orra96 settings", prm2, [[c, c]]))
    # orra96 with more channels than it has entries: every event fails after its blocks are read.
    out.append(case("orra96 97 channels", {"model": "orra96", "channels": 97, "windows": 4, "samples": 2},
                    [[only_footer]]))

    # skiv16: a channel in two records, one channel in none; a packet of the wrong length.
    prm = {"channels": 4, "windows": 3, "samples": 2}
    recs = [(2, 1, [1, 2, 3, 4, 5, 6]), (0, 2, [7] * 6), (2, 0, [9, 8, 7, 6, 5, 4]), (1, 2, [0] * 6)]
    s1, _ = packets.skiv16_event(prm, recs)
    s2, _ = packets.skiv16_random(rng, prm)
    out.append(case("skiv16 repeated channel", {"model": "skiv16", **prm}, [[s1, s2, s1[:-1], s2]],
                    pedestals=table(4, 3, 2, 2)))

    # telkv3 with two header words per window (one more sample per window than S), and events
    # whose channels differ.
    prm = {"model": "telkv3", "channels": 4, "windows": 16, "samples": 3, "n_window_headers": 2}
    def telk(chs, n):
        words = [0, 0, 0]
        for k in range(n):
            ch = chs[k % len(chs)]
            words += [(ch << 9) | ((k % 16) << 1)] + [rng.randrange(8192) for _ in range(4)]
        return be(words + [0])
    out.append(case("telkv3 two window headers", prm, [[telk([1, 3], 4), telk([0], 4)], [telk([0, 1, 2, 3], 8), telk([2], 3)]]))
    prm = {"model": "telkv3", "channels": 4, "windows": 8, "samples": 2}
    ok, _ = packets.telkv3_random(rng, {"channels": 4, "windows": 8, "samples": 2}, 5, [0, 2])
    out.append(case("telkv3 with pedestals and a bad event", prm, [[ok, ok[:-1], ok], [b"", ok]],
                    pedestals=table(4, 8, 2, 3)))
    small = table(4, 2, 2, 4)  # labels 0 and 1 only: most events do not fit it
    out.append(case("telkv3 pedestals that do not fit", prm, [[ok, packets.telkv3_packet([(1, 1, [5, 6])], 2)]],
                    pedestals=small))

    # brisav1: sub-packets with all-zero samples (skipped), a broken segment, channels out of order.
    prm = {"channels": 3, "windows": 64, "samples": 4}
    subs = [(2, 0x2005, 3, [1, 2, 3, 4]), (0, 0x2004, 1, [5, 6, 7, 8]), (2, 0x2006, 4, [9, 9, 9, 9])]
    good = packets.brisav1_packet(subs)
    zero = packets.brisav1_packet([(1, 0x2000, 0, [0, 0, 0, 0])])
    broken = be([1, 2, 3, 0xFA5A])
    out.append(case("brisav1 skipped sub-packets", {"model": "brisav2_evalr1", **prm},
                    [[good + zero + broken + good, zero, good[:-2] + be([0xFA5A])]]))

    # vexoc: segments with headers only, windows interleaved across channels, a failing segment.
    prm = {"channels": 8, "windows": 8, "samples": 2}
    v = be([0x0000, 0, 0, 0xFFFF, 0x1000, 0, 0, 0x0105, 1, 2, 0x0003, 3, 4, 0x0107, 5, 6, 0xFFFF,
            0x0000, 0, 0, 0x0302, 7, 8, 0xFFFF])
    out.append(case("vexoc header-only segments", {"model": "vexoc_vex", **prm}, [[v, v[:-4] + be([0xFFFF, 0xFFFF])]]))

    # dunlinv1: a final frame two words short, a channel in several frames, groups out of order.
    prm = {"channels": 8, "windows": 8, "samples": 2}
    frame = lambda g, recs: [g, 1, 2, 3, 4, 5, 6] + [w for r in recs for w in r] + [0xDEAD, 0xBEEF]  # noqa: E731
    f1 = frame(1, [[3, 2, 10, 11], [4, 0, 12, 13], [5, 2, 14, 15], [6, 3, 16, 17]])
    f0 = frame(0, [[1, 1, 20, 21], [2, 1, 22, 23], [7, 0, 24, 25], [0, 3, 26, 27]])
    d = be(f1 + f0 + [0, 0])
    out.append(case("dunlinv1 frames", {"model": "dunlin", **prm}, [[d, be(f1 + f0[:-2] + [0, 0]), be(f1)]]))

    # telkv3s and morvanev3: packets whose length gives fewer channels than the settings.
    prm = {"channels": 4, "windows": 16, "samples": 3}
    t3, _ = packets.telkv3s_event(prm, [[(0, 2, [1, 2, 3]), (1, 2, [4, 5, 6])], [(1, 3, [7, 8, 9]), (0, 3, [1, 1, 1])]])
    t4, _ = packets.telkv3s_random(rng, prm, 5)
    out.append(case("telkv3s layouts", {"model": "telkv3s", **prm}, [[t3, t4, t3 + b"\0\0"]]))
    m3, _ = packets.morvanev3_event(prm, [[(2, 5, [1, 2, 3])], [(2, 6, [4, 5, 6])], [(3, 7, [7, 8, 9])]])
    m4, _ = packets.morvanev3_random(rng, prm, 7)
    out.append(case("morvanev3 layouts", {"model": "morvanev3", **prm}, [[m3, m4]], pedestals=table(4, 16, 3, 5)))

    out.append(case("unsupported model", {"model": "brisav1", "channels": 1, "windows": 1, "samples": 1}, [[b"\0\0"]]))
    return out


def all_cases():
    return family_cases() + edge_cases()


# --- writing the acquisitions and reading what the module gives -----------------------------------


def encode_cases(cases):
    return [dict(c, chunks=[[base64.b64encode(p).decode() for p in chunk] for chunk in c["chunks"]]) for c in cases]


def decode_case(c):
    return dict(c, chunks=[[base64.b64decode(p) for p in chunk] for chunk in c["chunks"]])


def write(root, c):
    import acqwriter
    misc = {"pedestals_calibration": {"data": c["pedestals"]}} if c["pedestals"] is not None else None
    return acqwriter.write_acquisition(Path(root), c["params"], chunks=c["chunks"], misc=misc)


def failure(e, path):
    """An exception as the comparison sees it: type, message and its cause's text, with the
    acquisition's path taken out."""
    cause = e.__cause__
    text = lambda x: str(x).replace(str(path), "<acq>")  # noqa: E731
    return {"error": [type(e).__name__, text(e), None if cause is None else [type(cause).__name__, text(cause)]]}


def attempt(fn, path):
    try:
        return fn()
    except Exception as e:  # noqa: BLE001  (every exception is an output)
        return failure(e, path)


def plain_numpy(batch):
    return {k: {"dtype": str(v.dtype), "shape": list(v.shape), "values": v.tolist()} for k, v in batch.items()}


def plain_pandas(frame):
    return {"columns": list(frame.columns), "dtypes": [str(t) for t in frame.dtypes],
            "values": {k: frame[k].tolist() for k in frame.columns}}


def ranges(n, parsed):
    """The ranges read as batches: all events, and the stretches between events that fail."""
    out = [[None, None]]
    bad = [i for i, p in enumerate(parsed) if isinstance(p, dict) and "error" in p]
    if bad:
        edges = [-1] + bad + [n]
        out += [[a + 1, b] for a, b in zip(edges, edges[1:]) if b > a + 1]
    return out


def csv_export(acq, n, out_dir, pedestals):
    """{file name: content} and the standard-output lines of export_csv of every event."""
    import os
    import warnings
    import tavroacq
    out_dir.mkdir(parents=True)
    with tempfile.TemporaryFile() as captured:
        saved = os.dup(1)
        sys.stdout.flush()
        os.dup2(captured.fileno(), 1)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                result = attempt(lambda: tavroacq.export_csv(acq, list(range(n)), out_dir, pedestals), acq.path)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        captured.seek(0)
        stdout = captured.read().decode()
    files = {f.name: f.read_text() for f in sorted(out_dir.iterdir())}
    return {"result": result, "files": files, "stdout": stdout}


def outputs(acq, c, tmp, with_pandas):
    """Everything recorded for one acquisition."""
    import tavroacq  # noqa: F401
    n = len(acq)
    path = acq.path
    parsed = [attempt(lambda i=i: acq.parsed_event(i), path) for i in range(n)]
    flags = [False, True] if c["pedestals"] is not None else [False]
    out = {"parsed": parsed, "arrays": {}, "csv": {}}
    for ped in flags:
        for start, stop in ranges(n, parsed):
            key = f"{start}:{stop}:{int(ped)}"
            got = {"np": attempt(lambda: plain_numpy(acq.arrays(start, stop, pedestals=ped)), path),
                   "ak": attempt(lambda: acq.arrays(start, stop, library="ak", pedestals=ped).to_list(), path)}
            if with_pandas:
                got["pd"] = attempt(lambda: plain_pandas(acq.arrays(start, stop, library="pd", pedestals=ped)), path)
            out["arrays"][key] = got
        out["csv"][str(int(ped))] = csv_export(acq, n, Path(tmp) / f"csv{int(ped)}", ped)
    return out


def main():
    import platform
    import tavroacq
    assert platform.python_implementation() == "CPython", "record under CPython (pandas)"
    cases = all_cases()
    recorded = []
    with tempfile.TemporaryDirectory() as tmp:
        for k, c in enumerate(cases):
            acq = tavroacq.Acquisition(write(Path(tmp) / f"{k}" / "acq", c))
            recorded.append(outputs(acq, c, Path(tmp) / f"out{k}", with_pandas=True))
    text = json.dumps({"cases": encode_cases(cases), "outputs": recorded}, separators=(",", ":"))
    with open(GOLDEN, "wb") as f, gzip.GzipFile(fileobj=f, mode="wb", mtime=0) as z:
        z.write(text.encode())
    print(f"{len(cases)} acquisitions recorded into {GOLDEN} ({GOLDEN.stat().st_size:,} bytes)")


if __name__ == "__main__":
    main()
