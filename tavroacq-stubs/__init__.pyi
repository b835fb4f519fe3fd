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
from numpy.typing import NDArray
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

_NumpyFeatures = Dict[str, NDArray[Any]]
"""What ``Acquisition.features(library="np")`` returns: ``"event"`` (int64, n) and, each of shape
n x C (C the batch's channel entries, as in ``arrays``), ``"baseline"``, ``"noise"``,
``"amplitude"``, ``"peak_time"``, ``"cfd_time"``, ``"rise_time"``, ``"integral"``, ``"tot"``
(float64, NaN where the quantity does not exist) and ``"saturated"`` (bool). The README's "Pulse
features" gives the definitions, units and when each is NaN."""
_Polarity = Literal["positive", "negative"]
_Range = Tuple[Optional[SupportsIndex], Optional[SupportsIndex]]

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

    Example::

        acq = tavroacq.Acquisition("data/run_7")   # <Acquisition 'run_7': telkv3, 5000 events in 5 chunks>
        len(acq), acq.chunk_count, acq.params["model"]   # (5000, 5, 'telkv3')
        acq[0]["data"][2][:4]                             # channel 2's first samples of event 0
    """

    def __new__(cls, root: _PathArg, *, trust_pickles: bool = False) -> Self:
        """Open the acquisition directory ``root`` (``str`` or ``pathlib.Path``; no ``~``
        expansion). ``trust_pickles``: unpickle the auxiliary files without restriction."""
    def __repr__(self) -> str:
        """``<Acquisition 'run_7': telkv3, 5000 events in 5 chunks>``: the name, the model and a
        count from one walk of the chunks (as ``len`` makes). Never raises for what it reads: a
        name that is not UTF-8 is shown with escapes, an unreadable count as "events unknown"."""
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

        ``index`` is the global event index (0 to ``len(self) - 1``). Returns ``{"rawdata": bytes,
        "pkg_num": index, "event_num": index}``. Raises ``IndexError`` "Index out of bounds" past
        the last event or when the event's index record points past the end of its data file,
        ``FileNotFoundError`` "Invalid path" when a chunk file cannot be read, ``OverflowError``
        for a negative ``index``.

        Example::

            acq.raw_event(7)["rawdata"][:4]    # b'\x00\x00\x00\x00'
        """
    def parsed_event(self, index: SupportsIndex) -> ParsedEvent:
        """Fetch a parsed event. Requires `tavrodaq` to be installed.

        The same as ``self[index]``: a dictionary of per-channel lists (see ``ParsedEvent``).
        Raises as ``raw_event`` does, and ``ParsingError`` "Failed to parse event: ..." when the
        board model is not supported or the packet does not parse (its ``__cause__`` names the
        event, its chunk, record, length and byte offset).

        Example::

            event = acq.parsed_event(7)
            event["data"][0][:3], event["window_labels"][0], event["time"][0][:3]
        """
    def raw_events(self, entry_start: _Bound = None, entry_stop: _Bound = None) -> List[RawEvent]:
        """Raw events range(len(self))[entry_start:entry_stop] as a list of what raw_event gives,
        read with one walk of the chunks.

        The bounds follow Python's slice rules (None, negative, past the end). Raises as
        ``raw_event`` does for the first event that cannot be read.

        Example::

            [len(e["rawdata"]) for e in acq.raw_events(100, 103)]   # [280, 280, 280]
        """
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
    @overload
    def features(self, entry_start: _Bound = None, entry_stop: _Bound = None, *, library: Literal["np"] = "np",
                 pedestals: bool = False, polarity: _Polarity = "positive", baseline: _Range = (0, 16),
                 fraction: float = 0.5, threshold: Optional[float] = None,
                 integral: Optional[Tuple[SupportsIndex, SupportsIndex]] = None) -> _NumpyFeatures:
        """Pulse features of every channel of the events range(len(self))[entry_start:entry_stop],
        from the batch ``arrays(entry_start, entry_stop, pedestals=pedestals)`` reads (its range
        rules, pedestal subtraction and exceptions).

        ``polarity``: "negative" for pulses below the baseline (amplitudes, integrals stay
        positive). ``baseline``: the (start, stop) sample positions of each channel averaged for
        its baseline, as a slice takes them (negative from the end, None open, clipped).
        ``fraction``: of the amplitude, for ``cfd_time``, between 0 and 1. ``threshold``: ADC
        counts above the baseline a pulse must reach for its times (default 5 x the channel's
        noise). ``integral``: (before, after) samples around the peak sample to sum (default every
        sample after the baseline range). ``library``: a dict of numpy arrays ("np"), an
        ``awkward.Array`` of one record per event ("ak"), or a ``pandas.DataFrame`` of one row
        per event and channel with columns ``event``, ``channel`` and the features ("pd").

        Raises ValueError naming the setting for a fraction outside (0, 1), a baseline range empty
        or reversed for every channel length, an unknown polarity, a negative or infinite
        threshold or a negative integral count, before anything is read.

        Example::

            table = acq.features(polarity="negative", baseline=(0, 32))
            good = ~np.isnan(table["cfd_time"][:, 0]) & ~np.isnan(table["cfd_time"][:, 1])
            resolution = np.std(table["cfd_time"][good, 0] - table["cfd_time"][good, 1])
        """
    @overload
    def features(self, entry_start: _Bound = None, entry_stop: _Bound = None, *, library: Literal["ak"],
                 pedestals: bool = False, polarity: _Polarity = "positive", baseline: _Range = (0, 16),
                 fraction: float = 0.5, threshold: Optional[float] = None,
                 integral: Optional[Tuple[SupportsIndex, SupportsIndex]] = None) -> awkward.Array: ...
    @overload
    def features(self, entry_start: _Bound = None, entry_stop: _Bound = None, *, library: Literal["pd"],
                 pedestals: bool = False, polarity: _Polarity = "positive", baseline: _Range = (0, 16),
                 fraction: float = 0.5, threshold: Optional[float] = None,
                 integral: Optional[Tuple[SupportsIndex, SupportsIndex]] = None) -> pandas.DataFrame: ...
    @overload
    def iterate_features(self, step_size: SupportsIndex = 1000, *, entry_start: _Bound = None,
                         entry_stop: _Bound = None, library: Literal["np"] = "np", pedestals: bool = False,
                         errors: _Errors = "raise", polarity: _Polarity = "positive",
                         baseline: _Range = (0, 16), fraction: float = 0.5, threshold: Optional[float] = None,
                         integral: Optional[Tuple[SupportsIndex, SupportsIndex]] = None) -> Iterator[_NumpyFeatures]:
        """The pulse features of batches of at most step_size events, each as features() gives it,
        read batch by batch as ``iterate`` reads them (memory bounded by one batch). ``errors``
        is handed to the batch reading."""
    @overload
    def iterate_features(self, step_size: SupportsIndex = 1000, *, entry_start: _Bound = None,
                         entry_stop: _Bound = None, library: Literal["ak"], pedestals: bool = False,
                         errors: _Errors = "raise", polarity: _Polarity = "positive",
                         baseline: _Range = (0, 16), fraction: float = 0.5, threshold: Optional[float] = None,
                         integral: Optional[Tuple[SupportsIndex, SupportsIndex]] = None) -> Iterator[awkward.Array]: ...
    @overload
    def iterate_features(self, step_size: SupportsIndex = 1000, *, entry_start: _Bound = None,
                         entry_stop: _Bound = None, library: Literal["pd"], pedestals: bool = False,
                         errors: _Errors = "raise", polarity: _Polarity = "positive",
                         baseline: _Range = (0, 16), fraction: float = 0.5, threshold: Optional[float] = None,
                         integral: Optional[Tuple[SupportsIndex, SupportsIndex]] = None
                         ) -> Iterator[pandas.DataFrame]: ...
    def chunk_table(self) -> List[Tuple[int, int, int, Optional[int], Optional[int], int]]:
        """One tuple per chunk, in order: ``(events, data_bytes, index_bytes, smallest_event,
        largest_event, event_bytes)``, read with one walk of the chunks (those ``len`` counts).

        ``events`` is the number of whole records of the index file, ``data_bytes`` and
        ``index_bytes`` the sizes of the chunk's two files, and the last three the smallest and
        largest event length the records give (None for a chunk without events) and their sum.
        Records are not checked against the data file (``tavroacq check RUN`` does). Raises
        ``FileNotFoundError`` "Invalid path" when a chunk file cannot be sized or read.

        Example::

            acq.chunk_table()[0]    # (400, 112000, 3200, 280, 280, 112000)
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

    Returns an ``Acquisition`` (opened with ``trust_pickles``) for each entry of ``root_dir`` that
    opens, in directory order. Never raises for file-system reasons: an entry that holds
    ``metadata.yml`` but does not open is left out with a ``RuntimeWarning`` naming the entry and
    the reason; a ``root_dir`` that cannot be listed gives an empty list.

    Example::

        for acq in tavroacq.list_acquisitions("data"):
            print(acq.name, len(acq))
    """

def is_acquisition(path: _PathArg) -> bool:
    """Check if a folder is a valid acquisition.

    True when ``path`` is a directory holding ``metadata.yml``; the file is not read.

    Example::

        tavroacq.is_acquisition("data/run_7")    # True
    """

def export_csv(
    acq: Acquisition,
    indices: Sequence[SupportsIndex],
    out_dir: _PathArg,
    pedestals_correction: bool,
    *,
    workers: Optional[SupportsIndex] = None,
    progress: Optional[Callable[[int, int], object]] = None,
    on_left_out: Optional[Callable[[int, BaseException], object]] = None,
) -> None:
    """Write the events at ``indices`` as CSV files of at most 1000 events into ``out_dir``.

    ``acq``: an ``Acquisition``. ``indices``: any sequence of non-negative event indices, in file
    order (repetitions and indices past the end allowed; not a ``str``). ``out_dir``: an existing
    directory. ``pedestals_correction``: ``True`` subtracts the pedestals calibration (without a
    usable table the samples are written raw, with a warning). ``workers``: the threads that read,
    parse and format (default: every CPU this process may use; ``ValueError`` "workers must be at
    least 1" for 0 or a negative number, a number beyond the maximum taken as it). ``progress``: called as
    ``progress(events_done, events_total)`` on the calling thread about every 0.2 s and at the end.
    ``on_left_out``: called as ``on_left_out(index, exception)`` on the calling thread, in the
    order of ``indices``, for every event left out (one that cannot be read or parsed raises what
    ``acq[index]`` raises; one that does not fit the pedestal table a ``ValueError`` naming the
    file and the reason), before the last ``progress`` call. Files are named
    "<acquisition name> (chunk k).csv" and replace files of that name. Returns None. The events
    left out and pedestals not applied are also reported with one ``RuntimeWarning`` each.

    Raises ``MetadataError`` when ``metadata.yml`` no longer reads; ``ExportError`` "Could not
    export: ..." with "invalid path" (``out_dir`` missing), "file access was denied", "unknown"
    (another system error, such as ``out_dir`` below a regular file), "error occurred while
    parsing" (unsupported board model), "error occurred while exporting as csv" (a failed write) or
    "error occurred while accessing acquisition" (an event changed during the export); whatever
    ``progress`` or ``on_left_out`` raises, and ``KeyboardInterrupt``, stop the export and
    propagate (the files finished before stay whole); ``TypeError`` for an argument of the wrong
    type, ``OverflowError`` for a negative index.

    Example::

        lost = []
        tavroacq.export_csv(acq, range(len(acq)), "out", True, workers=4,
                            on_left_out=lambda i, e: lost.append((i, e.__cause__)))
    """

def syndrome(data: SupportsIndex) -> List[int]:
    """The four check sums ``[s0, s1, s2, s3]`` of a 16-bit word.

    ``data``: 0 to 65535 (``OverflowError`` outside). Each sum is the parity of the word's bits
    that its check covers; all four are 0 for a word without error.

    Example::

        tavroacq.syndrome(0x0400)    # [1, 0, 0, 0]
    """

def global_parity(data: SupportsIndex) -> int:
    """The parity (0 or 1) of all sixteen bits of a word.

    ``data``: 0 to 65535 (``OverflowError`` outside).

    Example::

        tavroacq.global_parity(0x0400)    # 1
    """

def syndrome_to_index(s: Sequence[SupportsIndex]) -> Optional[int]:
    """The bit index a syndrome of four values points at, or None.

    ``s``: any sequence of four integers 0-255 (``ValueError`` for another length,
    ``OverflowError`` for a value outside); None when it points at no bit of the word.

    Example::

        tavroacq.syndrome_to_index([1, 0, 0, 0])    # 10
    """

def ecc_check(raw_bytes: _Buffer) -> List[Tuple[int, int, int, int, int, int]]:
    """One ``(offset, position, word, corrected, bit, correctable)`` per erroneous word.

    ``raw_bytes``: a raw orra96 event (bytes, bytearray, memoryview or a sequence of ints 0-255;
    not ``str``) of an accepted size (``ValueError`` naming them otherwise; see docs/ecc.md).
    The tuples come in buffer order: the word's offset in its channel's samples, its byte
    position in the buffer, the word as stored, the word corrected, the bit flipped and whether
    it is correctable (0 for two flipped bits). The channels are checked in parallel.

    Example::

        for offset, position, word, corrected, bit, correctable in tavroacq.ecc_check(raw):
            print(f"word at byte {position}: bit {bit}" + ("" if correctable else " and another"))
    """

def ecc_correct(raw_bytes: _Buffer) -> bytearray:
    """A copy of the raw orra96 event with every correctable word repaired.

    ``raw_bytes`` as for ``ecc_check``, never changed. Words with two flipped bits stay as they
    are. Raises ``ValueError`` for a buffer of a size that is not accepted.

    Example::

        fixed = tavroacq.ecc_correct(acq.raw_event(0)["rawdata"])
        tavroacq.ecc_check(fixed)    # only the words with two flipped bits remain
    """
