"""What an error says beyond its fixed message: the exception's __cause__ names what failed and
where (the file, the key, the event), while the message, the arguments and the attributes of the
exception itself stay exactly as they are."""

import builtins
import errno
import os
import traceback
import warnings

import pytest
import yaml

import acqwriter
import packets
import tavroacq

PACKET = packets.telkv3_packet([(1, 3, [5, 6])], samples=2)
N = len(PACKET)
# Line 3 holds channels, its value at column 13.
META = "params:\n  model: telkv3\n  channels: 4\n  windows: 64\n  samples: 2\nregisters:\n"


def run(tmp, metadata=META, events=(PACKET, PACKET), records=None):
    """An acquisition `tmp/run` of one chunk."""
    path = tmp / "run"
    acqwriter.write_metadata(path, text=metadata)
    acqwriter.write_chunk(path, 0, events, records=records)
    return path


def opening(**kw):
    return lambda tmp: lambda: tavroacq.Acquisition(run(tmp, **kw))


def reading(call, **kw):
    def setup(tmp):
        acq = tavroacq.Acquisition(run(tmp, **kw))
        return lambda: call(acq)

    return setup


def exporting(out, **kw):
    def setup(tmp):
        acq = tavroacq.Acquisition(run(tmp, **kw))
        (tmp / "file").write_text("x")
        return lambda: tavroacq.export_csv(acq, [0], tmp / out, False)

    return setup


def exporting_after_metadata_broke(tmp):
    acq = tavroacq.Acquisition(run(tmp))
    acqwriter.write_metadata(tmp / "run", text=MISSPELT)
    return lambda: tavroacq.export_csv(acq, [0], tmp, False)


def at_path(path):
    def setup(tmp):
        run(tmp)
        (tmp / "file").write_text("x")
        (tmp / "bare").mkdir()
        os.chdir(tmp)
        return lambda: tavroacq.Acquisition(path)

    return setup


def metadata_is_a_directory(tmp):
    path = run(tmp)
    (path / "metadata.yml").unlink()
    (path / "metadata.yml").mkdir()
    return lambda: tavroacq.Acquisition(path)


def misc_is_a_directory(tmp):
    acq = tavroacq.Acquisition(run(tmp))
    (tmp / "run" / "pedestals_calibration").mkdir()
    return lambda: acq.pedestals_calibration


MISSPELT = META.replace("channels", "chanels")
UNKNOWN_MODEL = META.replace("telkv3", "telkv33")
MODELS = "the accepted models are telkv3, telkv3s, morvanev3, brisav2_eval, brisav1_evalr2"

# id, setup(tmp) -> call, exception class name, message, cause: a list of parts of a ValueError's
# text, or (errno, file name) of an OSError. {t} is the test's directory, {d} the acquisition's.
CASES = [
    ("misspelt key", opening(metadata=MISSPELT), "MetadataError", "Could not process metadata: failed to serialized",
     ["{d}/metadata.yml: params: missing key `channels` in the mapping at line 2 column 3",
      "is `chanels` at line 3 column 3 a misspelling of it?"]),
    ("quoted number", opening(metadata=META.replace("channels: 4", 'channels: "4"')), "MetadataError",
     "Could not process metadata: failed to serialized",
     ['{d}/metadata.yml: params.channels: expected an unsigned 64-bit integer, found the string "4" at line 3 '
      "column 14"]),  # the quoted text's first character
    ("missing registers", opening(metadata=META.replace("registers:\n", "")), "MetadataError",
     "Could not process metadata: failed to serialized",
     ["{d}/metadata.yml: the document: missing key `registers` in the mapping at line 1 column 1"]),
    ("duplicate key", opening(metadata=META.replace("registers:", "  channels: 8\nregisters:")), "MetadataError",
     "Could not process metadata: failed to serialized",
     ["{d}/metadata.yml: params.channels: duplicate key at line 6 column 3 (first at line 3 column 3)"]),
    ("empty file", opening(metadata=""), "MetadataError", "Could not process metadata: failed to serialized",
     ["{d}/metadata.yml: the document is empty: expected a mapping with the keys `params` and `registers`"]),
    ("float", opening(metadata=META.replace("channels: 4", "channels: 4.0")), "MetadataError",
     "Could not process metadata: failed to serialized",
     ["{d}/metadata.yml: params.channels: expected an unsigned 64-bit integer, found the float 4.0 at line 3 "
      "column 13"]),
    ("metadata.yml not UTF-8", opening(metadata=META.encode().replace(b"telkv3", b"telkv3\xff")), "OSError",
     "Could not read acquisition: failed to read metadata",
     ["{d}/metadata.yml is not UTF-8 text: byte 0xff at line 2 column 16 is not valid UTF-8"]),
    ("metadata.yml a directory", metadata_is_a_directory, "OSError",
     "Could not read acquisition: failed to read metadata", (errno.EISDIR, "{d}/metadata.yml")),
    ("missing directory", at_path("missing"), "FileNotFoundError", "Invalid path", (errno.ENOENT, "{t}/missing")),
    ("a file, not a directory", at_path("file"), "FileNotFoundError", "Invalid path", (errno.ENOTDIR, "{t}/file")),
    ("missing metadata.yml", at_path("bare"), "FileNotFoundError", "Invalid path",
     (errno.ENOENT, "{t}/bare/metadata.yml")),
    ("a tilde is not expanded", at_path("~/x"), "FileNotFoundError", "Invalid path", (errno.ENOENT, "{t}/~/x")),
    ("unknown model", reading(lambda acq: acq[0], metadata=UNKNOWN_MODEL), "ParsingError",
     "Failed to parse event: data is from an unsupported board model",
     [f"event 0 (chunk 0, record 0: {N} bytes at byte offset 0 of {{d}}/0.bin): "
      'the board model "telkv33" (params.model) is not supported', MODELS]),
    ("unknown model, export", exporting(".", metadata=UNKNOWN_MODEL), "ExportError",
     "Could not export: error occurred while parsing",
     ['{d}/metadata.yml: the board model "telkv33" (params.model) is not supported', MODELS]),
    ("index record past the end of its data file", reading(lambda acq: acq[1], records=[(0, N), (N, 100)]),
     "IndexError", "Index out of bounds",
     [f"event 1 (chunk 0, record 1): record 1 of {{d}}/0.idx points to bytes {N} to {N + 100} of {{d}}/0.bin, "
      f"which holds {2 * N} bytes"]),
    ("the same, raw", reading(lambda acq: acq.raw_event(1), records=[(0, N), (N, 100)]), "IndexError",
     "Index out of bounds", ["record 1 of {d}/0.idx points to bytes"]),
    ("past the last event", reading(lambda acq: acq.parsed_event(5)), "IndexError", "Index out of bounds",
     ["event 5 is past the last event: {d} holds 2 events in 1 chunk"]),
    ("corrupt packet", reading(lambda acq: acq[0:2], events=(PACKET, b"\x01\x02\x03")), "ParsingError",
     "Failed to parse event: unexpected length of data",
     [f"event 1 (chunk 0, record 1: 3 bytes at byte offset {N} of {{d}}/0.bin): unexpected length of data"]),
    ("export, metadata.yml broken since", exporting_after_metadata_broke, "MetadataError",
     "Could not process metadata: failed to serialized", ["{d}/metadata.yml: params: missing key `channels`"]),
    ("missing output directory", exporting("nowhere"), "ExportError", "Could not export: invalid path",
     (errno.ENOENT, "{t}/nowhere/run (chunk 0).csv")),
    ("output path below a regular file", exporting("file/out"), "ExportError", "Could not export: unknown",
     (errno.ENOTDIR, "{t}/file/out/run (chunk 0).csv")),
    ("an auxiliary file that is a directory", misc_is_a_directory, "OSError",
     "Could not read acquisition: Is a directory (os error 21)", (errno.EISDIR, "{d}/pedestals_calibration")),
]


@pytest.fixture
def in_tmp(tmp_path):
    cwd = os.getcwd()
    yield tmp_path
    os.chdir(cwd)


@pytest.mark.parametrize("setup, name, message, cause", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_cause_says_what_and_where(in_tmp, setup, name, message, cause):
    call = setup(in_tmp)
    with pytest.raises(BaseException) as info:
        call()
    e = info.value
    # The exception itself is what it always was.
    assert type(e).__name__ == name and isinstance(e, Exception)
    if name in ("MetadataError", "ParsingError", "ExportError"):
        assert type(e).__module__ == "acquisition"
    else:
        assert type(e) is getattr(builtins, name)
    assert e.args == (message,) and str(e) == message
    if isinstance(e, OSError):
        assert e.errno is None and e.strerror is None and e.filename is None
    # ... raised from a cause that names what failed and where.
    assert e.__suppress_context__ is True
    c = e.__cause__
    places = {"t": str(in_tmp), "d": str(in_tmp / "run")}
    if isinstance(cause, list):
        assert type(c) is ValueError, repr(c)
        for part in cause:
            assert part.format(**places) in str(c), (part, str(c))
    else:
        err, filename = cause
        assert isinstance(c, OSError), repr(c)
        assert (c.errno, c.strerror, c.filename) == (err, os.strerror(err), filename.format(**places))
        assert type(c) is type(OSError(err, "x"))  # the subclass the errno calls for


def test_traceback_shows_the_cause(tmp_path):
    path = run(tmp_path, metadata=MISSPELT)
    try:
        tavroacq.Acquisition(path)
    except Exception as e:
        text = "".join(traceback.format_exception(type(e), e, e.__traceback__))
    assert "ValueError: " + str(path / "metadata.yml") + ": params: missing key `channels`" in text
    assert "The above exception was the direct cause of the following exception:" in text
    assert text.rstrip().endswith("MetadataError: Could not process metadata: failed to serialized")


def test_yaml_syntax_error_propagates_unchanged(tmp_path):
    path = run(tmp_path, metadata="params: [unclosed\n")
    with pytest.raises(yaml.YAMLError) as info:
        tavroacq.Acquisition(path)
    assert info.value.__cause__ is None
    try:
        yaml.safe_load("params: [unclosed\n")
    except yaml.YAMLError as direct:
        assert str(info.value) == str(direct)


def test_list_acquisitions_warns_once_per_entry_that_does_not_open(tmp_path):
    root = tmp_path / "root"
    run(root)  # root/run: good
    broken = {
        "misspelt": (MISSPELT, "MetadataError: Could not process metadata: failed to serialized (ValueError: "
                     "{r}/misspelt/metadata.yml: params: missing key `channels`"),
        "syntax": ("params: [unclosed\n", "ParserError: "),
        "not_utf8": (b"params: \xff\n", "OSError: Could not read acquisition: failed to read metadata (ValueError: "
                     "{r}/not_utf8/metadata.yml is not UTF-8 text"),
    }
    for name, (text, _) in broken.items():
        acqwriter.write_metadata(root / name, text=text)
    (root / "plain_dir").mkdir()
    (root / "file").write_text("x")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        found = tavroacq.list_acquisitions(root)
    assert [a.path for a in found] == [str(root / "run")]
    texts = sorted(str(w.message) for w in caught)
    assert all(w.category is RuntimeWarning for w in caught)
    assert len(texts) == len(broken), texts
    for name, (_, reason) in sorted(broken.items()):
        (text,) = [t for t in texts if t.startswith(f"skipped {root / name}: ")]
        assert reason.format(r=root) in text, text
    # Warnings made errors: the first one raises.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="skipped "):
            tavroacq.list_acquisitions(root)


def test_dot_and_dotdot_name_the_directory_they_lead_to(tmp_path, monkeypatch):
    path = run(tmp_path)
    (path / "sub").mkdir()
    monkeypatch.chdir(path)
    out = tmp_path / "out"
    out.mkdir()
    for arg in (".", "./", "sub/..", f"{path}/sub/..", f"{path}/."):
        acq = tavroacq.Acquisition(arg)
        assert (acq.name, acq.path) == ("run", arg)
    tavroacq.export_csv(tavroacq.Acquisition("."), [0], out, False)
    assert os.listdir(out) == ["run (chunk 0).csv"]
