"""Type information for tavroacq, a C++ extension module (the module itself has no Python source).

Read-only access to acquisitions recorded from waveform-digitizer boards: listing and opening
acquisition directories, their metadata and calibrations, raw and parsed events, CSV export, and
the Hamming code that protects orra96 sample words.

Exceptions raised besides the built-in ones are classes that the module does not export by name:
``ParsingError`` ("Failed to parse event: ..."), ``MetadataError`` ("Could not process
metadata: ..."), ``ExportError`` ("Could not export: ...") and ``FullChunkError``, all derived
from ``Exception`` and with ``__module__`` "acquisition"; catch them with ``except Exception`` or
by ``type(e).__name__``.

Messages are fixed texts (code may match on them). What failed and where is the exception's
``__cause__`` (``raise ... from ...``): an ``OSError`` (or its subclass for the errno) carrying
``errno``, ``strerror`` and the full path as ``filename`` when a system call failed, otherwise a
``ValueError`` whose text names the file, the key path with line and column in ``metadata.yml``,
the event (global index, chunk, record, byte offset) or the model string found. The raised
``OSError`` itself keeps ``errno`` and ``filename`` None. Errors of ``yaml.safe_load``,
``gzip.decompress`` and ``pickle.loads`` propagate unchanged, without a cause.
"""

from pathlib import Path
from typing import (Any, Callable, Dict, Iterator, List, Optional, Sequence, SupportsIndex, Tuple, TypedDict, Union,
                    overload, type_check_only)

# awkward and pandas ship no type information: their classes read as Any.
import awkward  # type: ignore[import-untyped]
import pandas  # type: ignore[import-untyped]
from typing_extensions import Literal, Self, disjoint_base

__all__ = [
    "Acquisition",
    "list_acquisitions",
    "is_acquisition",
    "export_csv",
    "syndrome",
    "global_parity",
    "syndrome_to_index",
    "ecc_check",
    "ecc_correct",
]

__version__: str
"""The version of the installed module, for example "0.1.0"."""

_PathArg = Union[str, Path]
_Buffer = Union[bytes, bytearray, memoryview, Sequence[SupportsIndex]]

@type_check_only
class RawEvent(TypedDict):
    """What ``Acquisition.raw_event`` returns (keys in this order)."""

    rawdata: bytes
    """The event's packet exactly as stored in its chunk's data file."""
    pkg_num: int
    """The global event index asked for."""
    event_num: int
    """The global event index asked for."""

@type_check_only
class ParsedEvent(TypedDict):
    """A parsed event: one list per channel for each key (keys in this order).

    The outer lists have one element per channel of the record (``params["channels"]`` for
    most boards, always 96 for orra96); a channel the packet did not fill is an empty list.
    """

    data: List[List[float]]
    """Per channel, the samples (whole numbers 0-65535 before any pedestal correction)."""
    window_labels: List[List[int]]
    """Per channel, the label of each window read, in packet order (0-65535)."""
    time: List[List[int]]
    """Per channel, one time index per sample, ``samples`` values per window label (0-65535)."""
    timing: Optional[List[List[int]]]
    """brisav1 boards only: per channel, one 32-bit timing value per window; otherwise None."""
    ecc_errors: Optional[List[List[Tuple[int, int, int, int, int]]]]
    """orra96 boards only: 96 lists, empty after parsing (use ``ecc_check``); otherwise None."""

_Bound = Optional[SupportsIndex]
_NumpyBatch = Dict[str, Any]
"""What ``Acquisition.arrays(library="np")`` returns: ``"event"`` (int64, n), ``"data"``
(float32, n x C x S, NaN past a channel's samples), ``"time"`` (uint16, n x C x T),
``"window_labels"`` (uint16, n x C x W), for brisav1 ``"timing"`` (uint32, n x C x W), and
``"sample_counts"``, ``"time_counts"``, ``"label_counts"`` (int64, n x C), all numpy arrays; with
``errors="skip"`` also ``"skipped"`` (int64, k: the global indices left out) and
``"skipped_errors"`` (a list of the k exceptions, each as ``acq[i]`` raises it)."""
_Errors = Literal["raise", "skip"]

@disjoint_base
class Acquisition:
    """The Python wrapper around the core acquisition handle.

    ``Acquisition(root)`` opens the directory ``root`` (it must hold ``metadata.yml``) and reads
    the metadata; everything else is read from disk afresh on every call. Instances pickle by
    path: unpickling opens the acquisition again.

    The auxiliary-file properties unpickle plain data only (builtin values, ``OrderedDict``, the
    ``datetime`` types, numpy arrays) and raise ``pickle.UnpicklingError`` for a file naming any
    other global; ``trust_pickles=True`` unpickles without restriction, so the files may run
    code. Files larger than 512 MiB, or decompressing to more, raise ``OSError``.

    Raises ``FileNotFoundError`` "Invalid path" when ``root`` is not an acquisition directory,
    ``OSError`` "Could not read acquisition: failed to read metadata" when ``metadata.yml`` cannot
    be read or is not UTF-8, ``yaml.YAMLError`` when it is not YAML, ``MetadataError`` "Could not
    process metadata: failed to serialized" when it does not match the schema.
    """

    def __new__(cls, root: _PathArg, *, trust_pickles: bool = False) -> Self: ...
    @property
    def is_valid(self) -> bool:
        """Check if the folder is a valid acquisition."""
    @property
    def path(self) -> str:
        """Get the path to the acquisition directory."""
    @property
    def name(self) -> str:
        """Get the name of the acquisition.

        The final component of ``path``; for a path ending in ``.`` or ``..``, the final component
        of the directory it leads to.
        """
    @property
    def chunk_count(self) -> int:
        """Get the number of chunks in the acquisition"""
    @property
    def metadata(self) -> Any:
        """Read the metadata from the acquisition."""
    @property
    def params(self) -> Any:
        """Get acquisition params."""
    @property
    def readout_metadata(self) -> Any:
        """Read the readout metadata from the acquisition.

        The auxiliary-file properties give None when the file is absent; ``OSError`` "Could not read
        acquisition: <the system's text>" when it cannot be read; the exceptions of
        ``gzip.decompress`` and ``pickle.loads`` unchanged (``pickle.UnpicklingError`` for a refused
        global, see the class).
        """
    @property
    def pedestals_calibration(self) -> Any:
        """Read pedestals calibration from the acquisition."""
    @property
    def adc_to_mv_calibration(self) -> Any:
        """Read ADC to mV calibration from the acquisition."""
    @property
    def timing_calibration(self) -> Any:
        """Read timing calibration from the acquisition."""
    def raw_event(self, index: SupportsIndex) -> RawEvent:
        """Fetch a raw event as `bytes`.

        Raises ``IndexError`` "Index out of bounds" past the last event or when the event's index
        record points past the end of its data file, ``FileNotFoundError`` "Invalid path" when a
        chunk file cannot be read, ``OverflowError`` for a negative ``index``.
        """
    def parsed_event(self, index: SupportsIndex) -> ParsedEvent:
        """Fetch a parsed event. Requires `tavrodaq` to be installed.

        Raises as ``raw_event`` does, and ``ParsingError`` "Failed to parse event: ..." when the
        board model is not supported or the packet does not parse.
        """
    def raw_events(self, entry_start: _Bound = None, entry_stop: _Bound = None) -> List[RawEvent]:
        """Raw events range(len(self))[entry_start:entry_stop] as a list of what raw_event gives,
        read with one walk of the chunks."""
    @overload
    def arrays(self, entry_start: _Bound = None, entry_stop: _Bound = None, *, library: Literal["np"] = "np",
               pedestals: bool = False, errors: _Errors = "raise") -> _NumpyBatch:
        """Parsed events ``range(len(self))[entry_start:entry_stop]`` (Python's slice rules) as one batch
        of arrays, parsed in C++ with the interpreter lock released.

        ``library``: ``"np"`` a dict of numpy arrays (see ``_NumpyBatch``), ``"ak"`` an ``awkward.Array``
        of records ``event, data, window_labels, time`` (and ``timing`` for brisav1), ``"pd"`` a
        ``pandas.DataFrame`` with one row per sample (columns ``event, channel, window, time, data``
        and ``timing`` for brisav1). ``pedestals=True`` subtracts the pedestals calibration in 32-bit
        floats, as ``export_csv`` does. ``errors="skip"`` leaves out the events that cannot be read or
        parsed (or do not fit the pedestal table) and lists them: the dict's ``"skipped"`` and
        ``"skipped_errors"``, or the same two in ``.attrs`` of the awkward array or data frame.

        Raises, with ``errors="raise"``, what ``acq[i]`` raises for the first event that cannot be
        read or parsed (``ParsingError``, ``IndexError``, ``FileNotFoundError``; the event named in the
        ``__cause__``) and ``ValueError`` for an event the pedestal table does not fit; with
        ``pedestals=True`` ``FileNotFoundError`` without a pedestals file, its ``OSError`` when it
        cannot be read, ``ValueError`` when it does not load; with ``library="pd"`` ``ValueError``
        for a channel whose samples do not fit one row per sample; ``ImportError`` naming the extra
        to install when awkward or pandas is missing; ``ValueError`` for an unknown ``library`` or
        ``errors``, ``TypeError`` for bounds that are not integers or a ``pedestals`` that is not a
        bool.

        Example::

            batch = acq.arrays(0, 100, errors="skip")
            mean = numpy.nanmean(batch["data"], axis=2)       # (events, channels)
            for i, e in zip(batch["skipped"], batch["skipped_errors"]):
                print(i, e, e.__cause__)
        """
    @overload
    def arrays(self, entry_start: _Bound = None, entry_stop: _Bound = None, *, library: Literal["ak"],
               pedestals: bool = False, errors: _Errors = "raise") -> awkward.Array: ...
    @overload
    def arrays(self, entry_start: _Bound = None, entry_stop: _Bound = None, *, library: Literal["pd"],
               pedestals: bool = False, errors: _Errors = "raise") -> pandas.DataFrame: ...
    @overload
    def iterate(self, step_size: SupportsIndex = 1000, *, entry_start: _Bound = None, entry_stop: _Bound = None,
                library: Literal["np"] = "np", pedestals: bool = False,
                errors: _Errors = "raise") -> Iterator[_NumpyBatch]:
        """Batches of at most ``step_size`` parsed events over ``range(len(self))[entry_start:entry_stop]``
        (the range counted at the first batch), each as ``arrays()`` gives it.

        The iteration never sticks: with ``errors="raise"`` the ``next()`` that meets an event that
        cannot be had raises once (as ``arrays`` would), and the next call gives the batch's other
        events; with ``errors="skip"`` each batch lists what it left out. An event of the last chunk
        whose bytes are not all written yet ends the batch before it; the call that would start
        with it ends the iteration for now, and a later ``next()`` reads it once it is there.

        Raises ``ValueError`` "step_size must be at least 1" for 0 or a negative ``step_size`` (a
        ``step_size`` beyond 64 bits reads the whole range at once), and at the first ``next()`` what
        ``arrays`` raises for its arguments.

        Example::

            for batch in acq.iterate(1000, pedestals=True, errors="skip"):
                heights = batch["data"].max(axis=2)
        """
    @overload
    def iterate(self, step_size: SupportsIndex = 1000, *, entry_start: _Bound = None, entry_stop: _Bound = None,
                library: Literal["ak"], pedestals: bool = False, errors: _Errors = "raise") -> Iterator[awkward.Array]: ...
    @overload
    def iterate(self, step_size: SupportsIndex = 1000, *, entry_start: _Bound = None, entry_stop: _Bound = None,
                library: Literal["pd"], pedestals: bool = False,
                errors: _Errors = "raise") -> Iterator[pandas.DataFrame]: ...
    def chunk_table(self) -> List[Tuple[int, int, int, Optional[int], Optional[int], int]]:
        """One tuple per chunk, in order: ``(events, data_bytes, index_bytes, smallest_event,
        largest_event, event_bytes)``, read with one walk of the chunks (those ``len`` counts).

        ``events`` is the number of whole records of the index file, ``data_bytes`` and
        ``index_bytes`` the sizes of the chunk's two files, and the last three the smallest and
        largest event length the records give (None for a chunk without events) and their sum.
        Records are not checked against the data file. Raises ``FileNotFoundError`` "Invalid
        path" when a chunk file cannot be sized or read.
        """
    def __reduce__(self) -> Tuple[Callable[[str], Acquisition], Tuple[str]]: ...
    def __len__(self) -> int:
        """Raises ``FileNotFoundError`` "Invalid path" when an index file cannot be sized."""
    @overload
    def __getitem__(self, key: SupportsIndex, /) -> ParsedEvent: ...
    @overload
    def __getitem__(self, key: slice, /) -> List[ParsedEvent]:
        """Raises as ``parsed_event`` does; ``IndexError`` "index out of bounds" for a negative key
        or step; ``TypeError`` "index must be an int or a slice"."""
    def __iter__(self) -> Iterator[ParsedEvent]:
        """Parsed events in order. The iteration ends quietly at the end of the data as it stands
        and resumes there once events are appended; an event that exists but cannot be read or
        parsed raises what ``acq[i]`` raises, after the iterator has moved past it."""

def list_acquisitions(root_dir: _PathArg, *, trust_pickles: bool = False) -> List[Acquisition]:
    """List all acquisitions in a directory.

    Never raises for file-system reasons: an entry that holds ``metadata.yml`` but does not open
    is left out with a ``RuntimeWarning`` naming the entry and the reason.
    """

def is_acquisition(path: _PathArg) -> bool:
    """Check if a folder is a valid acquisition."""

def export_csv(
    acq: Acquisition,
    indices: Sequence[SupportsIndex],
    out_dir: _PathArg,
    pedestals_correction: bool,
    *,
    workers: Optional[SupportsIndex] = None,
    progress: Optional[Callable[[int, int], object]] = None,
) -> None:
    """Write the events at ``indices`` as CSV files of at most 1000 events into ``out_dir``, on
    ``workers`` threads (default: every CPU this process may use; ``ValueError`` "workers must be at
    least 1" for 0 or a negative number, a number beyond the maximum taken as it), calling
    ``progress(events_done, events_total)`` about every 0.2 s and at the end. Events left out and
    pedestals not applied are reported with ``RuntimeWarning``.

    Raises ``MetadataError`` when ``metadata.yml`` no longer reads; ``ExportError`` "Could not
    export: ..." with "invalid path" (``out_dir`` missing), "file access was denied", "unknown"
    (another system error, such as ``out_dir`` below a regular file), "error occurred while
    parsing" (unsupported board model), "error occurred while exporting as csv" (a failed write) or
    "error occurred while accessing acquisition" (an event changed during the export); whatever
    ``progress`` raises, and ``KeyboardInterrupt``, stop the export and propagate.
    """

def syndrome(data: SupportsIndex) -> List[int]:
    """The four check sums ``[s0, s1, s2, s3]`` of a 16-bit word."""

def global_parity(data: SupportsIndex) -> int:
    """The parity (0 or 1) of all sixteen bits of a word."""

def syndrome_to_index(s: Sequence[SupportsIndex]) -> Optional[int]:
    """The bit index a syndrome of four values points at, or None."""

def ecc_check(raw_bytes: _Buffer) -> List[Tuple[int, int, int, int, int, int]]:
    """One ``(offset, position, word, corrected, bit, correctable)`` per erroneous word."""

def ecc_correct(raw_bytes: _Buffer) -> bytearray:
    """A copy of the raw orra96 event with every correctable word repaired."""
