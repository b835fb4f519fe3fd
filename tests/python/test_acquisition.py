"""The Acquisition class, its iterator and the module functions list_acquisitions/is_acquisition."""

import gc
import gzip
import inspect
import os
import pickle
import subprocess
import sys
from pathlib import Path

import pytest

import acqwriter
import packets
import tavroacq

PARAMS = {"model": "telkv3", "channels": 4, "windows": 64, "samples": 2}


def packet(k):
    """A parseable telkv3 packet whose content identifies `k`."""
    return packets.telkv3_packet([(k % 4, k % 256, [k % 4096, (k * 7) % 4096])], samples=2)


def labels_of(event):
    return [label for channel in event["window_labels"] for label in channel]


@pytest.fixture
def acq_dir(tmp_path):
    # Chunk sizes 3, 0 and 2: global events 3 and 4 are events 0 and 1 of chunk 2.
    chunks = [[packet(0), packet(1), packet(2)], [], [packet(3), packet(4)]]
    return acqwriter.write_acquisition(tmp_path / "run_7", PARAMS, chunks=chunks)


def test_constructor_accepts_str_and_path_alike(acq_dir):
    by_str = tavroacq.Acquisition(str(acq_dir) + "/")
    by_path = tavroacq.Acquisition(root=acq_dir)
    assert by_str.path == str(acq_dir) + "/"  # exactly as passed
    assert by_path.path == str(acq_dir)
    for acq in (by_str, by_path):
        assert acq.name == "run_7"
        assert len(acq) == 5 and acq.chunk_count == 3
        assert acq[4] == tavroacq.Acquisition(acq_dir).parsed_event(4)


def test_relative_path_and_nul(acq_dir, monkeypatch):
    monkeypatch.chdir(acq_dir.parent)
    acq = tavroacq.Acquisition("run_7")
    assert acq.path == "run_7" and acq.name == "run_7" and len(acq) == 5
    with pytest.raises(ValueError):  # the OS would cut the path at the NUL
        tavroacq.Acquisition("run_7\0/anything")
    assert tavroacq.is_acquisition(Path("run_7"))


def test_repr_says_what_the_acquisition_is(acq_dir, tmp_path, monkeypatch):
    assert repr(tavroacq.Acquisition(acq_dir)) == "<Acquisition 'run_7': telkv3, 5 events in 3 chunks>"

    class Run(tavroacq.Acquisition):
        pass

    assert repr(Run(acq_dir)) == "<Run 'run_7': telkv3, 5 events in 3 chunks>"
    # Nothing a repr shows may raise: a name that is not UTF-8 (the name property refuses it), a
    # model that holds control characters.
    odd = os.fsdecode(os.path.join(os.fsencode(tmp_path), b"run\xff"))
    acqwriter.write_acquisition(odd, dict(PARAMS, model="tel\tkv3"), chunks=[[packet(0)]])
    monkeypatch.chdir(odd)
    assert repr(tavroacq.Acquisition(".")) == "<Acquisition 'run\\\\xff': 'tel\\tkv3', 1 event in 1 chunk>"


PROPERTY_DOCS = {
    "is_valid": "Check if the folder is a valid acquisition.",
    "path": "Get the path to the acquisition directory.",
    "name": "Get the name of the acquisition.",
    "chunk_count": "Get the number of chunks in the acquisition",
    "metadata": "Read the metadata from the acquisition.",
    "params": "Get acquisition params.",
    "readout_metadata": "Read the readout metadata from the acquisition.",
    "pedestals_calibration": "Read pedestals calibration from the acquisition.",
    "adc_to_mv_calibration": "Read ADC to mV calibration from the acquisition.",
    "timing_calibration": "Read timing calibration from the acquisition.",
}


def test_docstrings(acq_dir):
    cls = tavroacq.Acquisition
    for name, doc in PROPERTY_DOCS.items():
        assert getattr(cls, name).__doc__ == doc, name
    assert cls.raw_event.__doc__ == "Fetch a raw event as `bytes`."
    assert cls.parsed_event.__doc__ == "Fetch a parsed event. Requires `tavrodaq` to be installed."
    acq = cls(acq_dir)
    assert acq.raw_event.__doc__ == cls.raw_event.__doc__
    assert type(iter(acq)).__doc__ == "Iterator over events in an acquisition"
    assert type(iter(acq)).__name__ == "IterEvents"
    assert cls.__doc__ and cls.__module__ == "tavroacq"
    assert tavroacq.list_acquisitions.__doc__ == "List all acquisitions in a directory."
    assert tavroacq.is_acquisition.__doc__ == "Check if a folder is a valid acquisition."
    signatures = [(acq.raw_event, "(index)"), (acq.parsed_event, "(index)"),
                  (tavroacq.list_acquisitions, "(root_dir, *, trust_pickles=False)"), (tavroacq.is_acquisition, "(path)")]
    for fn, signature in signatures:
        assert str(inspect.signature(fn)) == signature, fn


def test_properties_are_read_only_and_no_attribute_can_be_added(acq_dir):
    acq = tavroacq.Acquisition(acq_dir)
    for name in ("path", "name", "metadata", "raw_event", "other"):
        with pytest.raises(AttributeError):
            setattr(acq, name, 1)
    assert acq.path == str(acq_dir) and not hasattr(acq, "other")


def test_live_properties_follow_the_directory(acq_dir):
    acq = tavroacq.Acquisition(acq_dir)
    acqwriter.write_chunk(acq_dir, 3, [packet(5)])
    assert acq.chunk_count == 4 and len(acq) == 6 and acq.is_valid
    (acq_dir / "metadata.yml").unlink()
    assert not acq.is_valid
    assert labels_of(acq[5]) == [5]  # the stored parameters still parse


def test_metadata_and_params(acq_dir):
    acq = tavroacq.Acquisition(acq_dir)
    meta = acq.metadata
    assert meta is acq.metadata
    assert meta == {"params": PARAMS, "registers": {}}
    assert acq.params is meta["params"]
    meta["params"] = {"changed": True}  # callers' changes show through later accesses
    assert acq.params == {"changed": True}
    del meta["params"]
    with pytest.raises(KeyError) as info:
        acq.params
    assert info.value.args == ("params",)
    assert labels_of(acq[1]) == [1]  # parsing uses the parameters read at construction


def test_raw_event(acq_dir):
    acqwriter.write_chunk(acq_dir, 3, [b"\x01\x02", b""])
    acq = tavroacq.Acquisition(acq_dir)
    ev = acq.raw_event(5)
    assert list(ev) == ["rawdata", "pkg_num", "event_num"]
    assert ev == {"rawdata": b"\x01\x02", "pkg_num": 5, "event_num": 5}
    assert type(ev["rawdata"]) is bytes
    assert acq.raw_event(index=6)["rawdata"] == b""
    assert [acq.raw_event(i)["rawdata"] for i in range(5)] == [packet(i) for i in range(5)]
    assert acq.raw_event(True)["pkg_num"] == 1


def test_integer_subscripts(acq_dir):
    acq = tavroacq.Acquisition(acq_dir)

    class Index:
        def __index__(self):
            return 3

    cases = [(0, 0), (4, 4), (True, 1), (Index(), 3)]
    for key, expected in cases:
        assert labels_of(acq[key]) == [expected], key
    for key in (1.5, "1", None, 2**70):
        with pytest.raises(TypeError, match="^index must be an int or a slice$"):
            acq[key]
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        acq[5]
    with pytest.raises(IndexError, match="^index out of bounds$"):
        acq[-1]


def test_slices(acq_dir):
    acq = tavroacq.Acquisition(acq_dir)
    cases = [
        (slice(None), [0, 1, 2, 3, 4]),
        (slice(1, 5), [1, 2, 3, 4]),  # crosses the empty chunk
        (slice(0, 100), [0, 1, 2, 3, 4]),
        (slice(5, 2), []),
        (slice(7, 9), []),
        (slice(-2, None), [3, 4]),  # negative bounds clip like a sequence's
        (slice(-100, 2), [0, 1]),
        (slice(None, None, 2), [0, 2, 4]),
        (slice(1, None, 3), [1, 4]),
    ]
    for key, expected in cases:
        events = acq[key]
        assert type(events) is list, key
        assert [labels_of(e) for e in events] == [[i] for i in expected], key
        assert events == [acq.parsed_event(i) for i in expected], key
    for key in (slice(None, None, -1), slice(4, 0, -2)):
        with pytest.raises(IndexError, match="^index out of bounds$"):
            acq[key]
    with pytest.raises(ValueError):
        acq[::0]
    with pytest.raises(TypeError):
        acq["a":]


def test_slice_stops_at_the_first_failure(acq_dir):
    acqwriter.write_chunk(acq_dir, 3, [b"\x00"])  # event 5 does not parse
    acq = tavroacq.Acquisition(acq_dir)
    assert len(acq[0:5]) == 5
    with pytest.raises(Exception, match="^Failed to parse event: unexpected length of data$"):
        acq[3:6]


def drain(it):
    """Labels of every event `it` yields, and the messages of the exceptions it raises on the way."""
    labels, errors = [], []
    while True:
        try:
            labels.append(labels_of(next(it)))
        except StopIteration:
            return labels, errors
        except Exception as e:  # noqa: BLE001 - the loop goes on past a bad event
            errors.append((type(e).__name__, str(e), str(e.__cause__)))


def raised(call):
    """The exception `call` raises: its class name, message and the message of its cause."""
    with pytest.raises(Exception) as info:
        call()
    return type(info.value).__name__, str(info.value), str(info.value.__cause__)


def test_iteration_raises_on_a_bad_event_and_goes_on(tmp_path):
    events = [packet(0), packet(1), b"\x01", packet(3), packet(4)]
    acq = tavroacq.Acquisition(acqwriter.write_acquisition(tmp_path / "a", PARAMS, chunks=[events[:2], events[2:]]))
    labels, errors = drain(iter(acq))
    assert labels == [[0], [1], [3], [4]]
    assert errors == [raised(lambda: acq[2])]
    assert errors[0][:2] == ("ParsingError", "Failed to parse event: unexpected length of data")
    assert errors[0][2].startswith("event 2 (chunk 1, record 0: ")


def test_iteration_over_unreadable_and_unfinished_events(acq_dir):
    # Chunk 3's index claims an event past the end of its data file: the last chunk may still be
    # being written, so the iteration ends there quietly and picks the event up once it is whole.
    acqwriter.write_chunk(acq_dir, 3, [packet(5)], data=packet(5)[:3])
    acq = tavroacq.Acquisition(acq_dir)
    it = iter(acq)
    assert drain(it) == ([[i] for i in range(5)], [])
    assert drain(it) == ([], [])
    acqwriter.write_chunk(acq_dir, 3, [packet(5)])
    assert drain(it) == ([[5]], [])
    # In an earlier chunk the same event is an error acq[i] also raises, and the iteration goes on.
    acqwriter.write_chunk(acq_dir, 3, [packet(5)], data=packet(5)[:3])
    acqwriter.write_chunk(acq_dir, 4, [packet(6)])
    labels, errors = drain(iter(acq))
    assert labels == [[i] for i in range(5)] + [[6]]
    assert errors == [raised(lambda: acq[5])]
    assert errors[0][:2] == ("IndexError", "Index out of bounds") and errors[0][2].startswith("event 5 (chunk 3, record 0)")


def test_iteration_over_many_chunks_equals_the_slice(tmp_path):
    events = [packet(k) for k in range(3000)]
    chunks = acqwriter.split_into_chunks(events, 10)
    chunks.insert(5, [])  # an empty chunk is passed over
    acq = tavroacq.Acquisition(acqwriter.write_acquisition(tmp_path / "many", PARAMS, chunks=chunks))
    gc.collect()  # files left to the collector by earlier tests are closed now, not while counting
    before = acqwriter.open_fd_count()
    it = iter(acq)
    assert [e for e in it] == acq[:]
    assert acqwriter.open_fd_count() == before
    # Events appended to the last chunk and in a new chunk are picked up where the iteration ended.
    acqwriter.write_chunk(tmp_path / "many", len(chunks) - 1, chunks[-1] + [packet(3000)])
    acqwriter.write_chunk(tmp_path / "many", len(chunks), [packet(3001)])
    assert [labels_of(e) for e in it] == [[3000 % 256], [3001 % 256]]


def test_iterator_resumes_after_append(acq_dir):
    acq = tavroacq.Acquisition(acq_dir)
    it = iter(acq)
    assert iter(it) is it
    assert [labels_of(e) for e in it] == [[0], [1], [2], [3], [4]]
    with pytest.raises(StopIteration):
        next(it)
    acqwriter.write_chunk(acq_dir, 3, [packet(5), packet(6)])
    assert labels_of(next(it)) == [5]
    assert [labels_of(e) for e in it] == [[6]]


def test_iterator_constructor(acq_dir):
    acq = tavroacq.Acquisition(acq_dir)
    iter_events = type(iter(acq))
    assert not hasattr(tavroacq, "IterEvents")
    assert [labels_of(e) for e in iter_events(acq=acq)] == [[i] for i in range(5)]

    class Sub(tavroacq.Acquisition):
        pass

    sub = Sub(acq_dir)
    assert len(sub) == 5 and labels_of(sub[2]) == [2]
    assert len(list(iter_events(sub))) == 5


def test_misc_data(acq_dir):
    acq = tavroacq.Acquisition(acq_dir)
    assert acq.readout_metadata is None and acq.timing_calibration is None

    value = {"pedestals": [[1.5, 2.0]], "n": 3}
    acqwriter.write_misc(acq_dir, "pedestals_calibration", value)
    first, second = acq.pedestals_calibration, acq.pedestals_calibration
    assert first == value and second == value and first is not second

    acqwriter.write_misc(acq_dir, "adc_to_mv_calibration", [1, 2])  # written as adc2mv_calibration
    (acq_dir / "timing_calibration").write_bytes(gzip.compress(pickle.dumps("t")))
    assert acq.adc_to_mv_calibration == [1, 2] and acq.timing_calibration == "t"
    (acq_dir / "adc2mv_calibration").unlink()
    (acq_dir / "adc_to_mv_calibration").write_bytes(gzip.compress(pickle.dumps(1)))  # not its file name
    assert acq.adc_to_mv_calibration is None


GOOD_MISC = gzip.compress(pickle.dumps({"a": 1}))
# Files that are not one sound gzip member of a pickle: the property raises what gzip raises for
# them, unchanged; a pickle that does not read raises pickle's own exception when trusted, else
# pickle.UnpicklingError naming the file.
BROKEN_MISC = {
    "plain pickle": pickle.dumps({"a": 1}),
    "empty": b"",
    "one byte": b"\x1f",
    "header only": GOOD_MISC[:10],
    "truncated": GOOD_MISC[:-9],
    "bad CRC": GOOD_MISC[:-8] + bytes(4) + GOOD_MISC[-4:],
    "bad length": GOOD_MISC[:-4] + bytes(4),
    "garbage after": GOOD_MISC + b"junk",
    "bad method": GOOD_MISC[:2] + b"\x07" + GOOD_MISC[3:],
    "bad deflate": GOOD_MISC[:10] + b"\xff" * 20 + GOOD_MISC[-8:],
    "not a pickle": gzip.compress(b"not a pickle"),
    "truncated pickle": gzip.compress(pickle.dumps({"a": 1})[:-3]),
}


@pytest.mark.parametrize("trust", [False, True])
@pytest.mark.parametrize("case", BROKEN_MISC)
def test_misc_data_errors_are_the_libraries_own(acq_dir, case, trust):
    raw = BROKEN_MISC[case]
    (acq_dir / "timing_calibration").write_bytes(raw)
    with pytest.raises(Exception) as expected:
        pickle.loads(gzip.decompress(raw))
    with pytest.raises(Exception) as got:
        tavroacq.Acquisition(acq_dir, trust_pickles=trust).timing_calibration
    gzip_failed = case not in ("empty", "not a pickle", "truncated pickle")
    if not trust and not gzip_failed:
        assert type(got.value) is pickle.UnpicklingError and str(got.value).startswith("timing_calibration: ")
        return
    assert type(got.value) is type(expected.value)
    if case == "bad CRC":  # gzip's file reader also shows the two CRCs (CPython 3.11)
        assert str(got.value).startswith(str(expected.value))
    else:
        assert got.value.args == expected.value.args


def test_misc_data_directory(acq_dir):
    acq = tavroacq.Acquisition(acq_dir)
    (acq_dir / "pedestals_calibration").mkdir()
    with pytest.raises(OSError, match=r"^Could not read acquisition: Is a directory \(os error 21\)$"):
        acq.pedestals_calibration


def test_misc_data_permission_denied(acq_dir):
    acqwriter.write_misc(acq_dir, "readout_metadata", 1)
    (acq_dir / "readout_metadata").chmod(0)
    script = (
        "import sys, tavroacq\n"
        "try:\n"
        "    tavroacq.Acquisition(sys.argv[1]).readout_metadata\n"
        "except OSError as e:\n"
        "    print(type(e).__name__, e)\n"
    )
    cmd = [sys.executable, "-c", script, str(acq_dir)]
    if os.geteuid() == 0:
        # Root reads any file: run the check without the capabilities that override permissions.
        cmd = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-all", "--"] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert out.stdout == "OSError Could not read acquisition: Permission denied (os error 13)\n", out.stderr


def test_list_acquisitions(tmp_path):
    root = tmp_path / "root"
    acqwriter.write_acquisition(root / "good", PARAMS, chunks=[[packet(0)]])
    acqwriter.write_metadata(root / "no_registers", text="params: {model: telkv3, channels: 1, windows: 1, samples: 1}\n")
    (root / "plain_dir").mkdir()
    (root / "file").write_text("x")
    for arg in (root, str(root)):
        with pytest.warns(RuntimeWarning, match="no_registers"):
            found = tavroacq.list_acquisitions(arg)
        assert [a.path for a in found] == [str(root / "good")]
        assert type(found[0]) is tavroacq.Acquisition and len(found[0]) == 1
    assert tavroacq.list_acquisitions(root_dir=tmp_path / "missing") == []
    assert tavroacq.list_acquisitions(root / "file") == []
    with pytest.raises(Exception) as info:
        tavroacq.Acquisition(root / "no_registers")
    assert type(info.value).__name__ == "MetadataError"


def test_is_acquisition(tmp_path):
    acqwriter.write_acquisition(tmp_path / "acq", PARAMS)
    (tmp_path / "meta_dir" / "metadata.yml").mkdir(parents=True)
    (tmp_path / "dangling").mkdir()
    (tmp_path / "dangling" / "metadata.yml").symlink_to(tmp_path / "nowhere")
    (tmp_path / "file").write_text("x")
    cases = [("acq", True), ("meta_dir", True), ("dangling", False), ("file", False), ("missing", False)]
    for name, expected in cases:
        assert tavroacq.is_acquisition(tmp_path / name) is expected, name
        assert tavroacq.is_acquisition(path=str(tmp_path / name)) is expected, name


def test_raw_events_are_raw_event_over_a_range(tmp_path):
    """raw_events(a, b) is [raw_event(i) for i in range(len(acq))[a:b]], across chunk boundaries
    and empty chunks, with Python's slice rules for the bounds; an event whose bytes are not all
    in its data file raises what raw_event raises for it."""
    root = acqwriter.write_acquisition(tmp_path / "run", PARAMS)
    acqwriter.write_chunk(root, 0, [b"a" * 3, b"b" * 10, b"c" * 5])
    acqwriter.write_chunk(root, 1, [])
    acqwriter.write_chunk(root, 2, [b"d" * 7, b"e"])
    acq = tavroacq.Acquisition(root)
    for bounds in [(None, None), (1, 4), (2, None), (-2, None), (None, -4), (4, 2), (0, 100), (-100, 1), (5, 9)]:
        assert acq.raw_events(*bounds) == [acq.raw_event(i) for i in range(len(acq))[slice(*bounds)]], bounds
    assert acq.raw_events() == [acq.raw_event(i) for i in range(len(acq))]
    assert acq.raw_events(2) == acq.raw_events(2, None)
    assert acq.raw_events(entry_stop=2, entry_start=1) == [acq.raw_event(1)]
    acqwriter.write_chunk(root, 3, records=[(0, 1), (1, 50)], data=b"fg")  # the second points past its file
    with pytest.raises(IndexError) as raised:
        acq.raw_events(3)
    with pytest.raises(IndexError) as single:
        acq.raw_event(6)
    assert str(raised.value) == str(single.value) and str(raised.value.__cause__) == str(single.value.__cause__)
    assert acq.raw_events(3, 6) == [acq.raw_event(i) for i in range(3, 6)]
    for bad in [("a",), (None, 1.5), (0, 1, 2)]:
        with pytest.raises(TypeError):
            acq.raw_events(*bad)


def test_chunk_table(tmp_path):
    """One row per chunk that len() counts: (events, data bytes, index bytes, smallest, largest and
    summed event lengths as the records give them), read afresh on every call."""
    root = acqwriter.write_acquisition(tmp_path / "run", PARAMS)
    acqwriter.write_chunk(root, 0, [b"a" * 3, b"b" * 10, b"c" * 5])
    acqwriter.write_chunk(root, 1, [])
    acqwriter.write_chunk(root, 2, [b"d" * 7], index_tail=b"xyz")  # a partial record
    acqwriter.write_chunk(root, 4, [b"e"])  # after the gap at 3: not a chunk of the acquisition
    acq = tavroacq.Acquisition(root)
    table = acq.chunk_table()
    assert table == [(3, 18, 24, 3, 10, 18), (0, 0, 0, None, None, 0), (1, 7, 11, 7, 7, 7)]
    assert sum(row[0] for row in table) == len(acq) and len(table) == acq.chunk_count
    acqwriter.write_chunk(root, 3, [b"f" * 2, b"g" * 40])
    assert acq.chunk_table()[3:] == [(2, 42, 16, 2, 40, 42), (1, 1, 8, 1, 1, 1)]
    assert tavroacq.Acquisition(tmp_path / "run").chunk_table.__doc__.startswith("One tuple per chunk, in order: ")
    with pytest.raises(TypeError):
        acq.chunk_table(0)
