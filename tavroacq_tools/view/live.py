"""What the event display follows while a run is written: the event and chunk counts with the rate
of new events, and per-channel histograms of every pulse feature, filled on the server in batches
as events arrive.

Two threads, so that a slow batch of features never delays the count: `Follower.count_loop` asks
the run for its size every POLL seconds; `Follower.fill_loop` reads the events not yet in the
histograms and fills them. Everything they keep is bounded: the count samples of the last few
seconds, one histogram per feature and channel, and the values of the first events while the
automatic binning waits for them.
"""

import collections
import math
import threading
import time

from tavroacq_tools.view.features import features_of

POLL = 0.1  # seconds between two looks at the run's size
RATE_WINDOW = 5.0  # the rate is the events appended over the last this many seconds, per second
DEFAULT_BINS = 100
MAX_BINS = 10_000
AUTO_EVENTS = 50  # the automatic binning waits for this many events with a finite value ...
AUTO_WAIT = 3.0  # ... or this many seconds after the first one
BATCH_BYTES = 32 << 20  # the packet bytes read in one batch of the filler, about
MAX_BATCH = 2000  # events in one batch, at most
BEHIND_BATCHES = 20  # a filler this many batches behind the run skips ahead to its newest events
RETRY_TAIL = 2.0  # seconds an unreadable newest event is retried before it counts as failed


class Rate:
    """Events per second over the last RATE_WINDOW seconds, from (time, count) samples."""

    def __init__(self, window=RATE_WINDOW):
        self.window = window
        self.samples = collections.deque()

    def add(self, when, count):
        samples = self.samples
        if samples and count < samples[-1][1]:  # the run shrank (rewritten): start over
            samples.clear()
        samples.append((when, count))
        # Keep one sample at or before the window's start, so that the window is covered whole.
        while len(samples) > 2 and samples[1][0] <= when - self.window:
            samples.popleft()

    def value(self):
        if len(self.samples) < 2:
            return 0.0
        (t0, n0), (t1, n1) = self.samples[0], self.samples[-1]
        return (n1 - n0) / (t1 - t0) if t1 > t0 else 0.0


def nice_range(lo, hi):
    """A range around [lo, hi] with round ends and a little margin; a single value gets a range
    of its own size around it."""
    if not (math.isfinite(lo) and math.isfinite(hi)):
        return 0.0, 1.0
    if hi <= lo:
        half = max(abs(lo) * 0.05, 0.5)
        lo, hi = lo - half, hi + half
    margin = (hi - lo) * 0.05
    lo, hi = lo - margin, hi + margin
    step = 10.0 ** math.floor(math.log10(hi - lo)) / 10
    return math.floor(lo / step) * step, math.ceil(hi / step) * step


class Histogram:
    """One feature's histograms, one per channel: counts in `bins` equal bins over [lo, hi), the
    values below and at or above counted as under- and overflow, NaN counted apart."""

    def __init__(self, np, channels, lo, hi, bins):
        self.np, self.lo, self.hi, self.bins = np, float(lo), float(hi), int(bins)
        self.counts = np.zeros((channels, self.bins), dtype=np.int64)
        self.under = np.zeros(channels, dtype=np.int64)
        self.over = np.zeros(channels, dtype=np.int64)
        self.nan = np.zeros(channels, dtype=np.int64)
        self.sum = np.zeros(channels)  # of the values within the range, for the mean
        self.sum2 = np.zeros(channels)

    def grow(self, channels):
        np = self.np
        extra = channels - len(self.nan)
        if extra > 0:
            self.counts = np.vstack([self.counts, np.zeros((extra, self.bins), dtype=np.int64)])
            for name in ("under", "over", "nan"):
                setattr(self, name, np.concatenate([getattr(self, name), np.zeros(extra, dtype=np.int64)]))
            self.sum = np.concatenate([self.sum, np.zeros(extra)])
            self.sum2 = np.concatenate([self.sum2, np.zeros(extra)])

    def fill(self, values):
        """`values`: (n, channels) floats."""
        np = self.np
        values = np.asarray(values, dtype=np.float64)
        if values.ndim != 2:
            return
        self.grow(values.shape[1])
        nan = np.isnan(values)
        self.nan[:values.shape[1]] += nan.sum(axis=0)
        finite = ~nan
        under = finite & (values < self.lo)
        over = finite & (values >= self.hi)  # +inf too
        self.under[:values.shape[1]] += under.sum(axis=0)
        self.over[:values.shape[1]] += over.sum(axis=0)
        inside = finite & ~under & ~over
        channel = np.broadcast_to(np.arange(values.shape[1]), values.shape)[inside]
        x = values[inside]
        k = ((x - self.lo) * (self.bins / (self.hi - self.lo))).astype(np.int64)
        np.clip(k, 0, self.bins - 1, out=k)  # rounding at the top edge
        n = values.shape[1]
        self.counts[:n] += np.bincount(channel * self.bins + k, minlength=n * self.bins).reshape(n, self.bins)
        self.sum[:values.shape[1]] += np.bincount(channel, weights=x, minlength=values.shape[1])
        self.sum2[:values.shape[1]] += np.bincount(channel, weights=x * x, minlength=values.shape[1])

    def snapshot(self):
        inside = self.counts.sum(axis=1)
        with self.np.errstate(invalid="ignore", divide="ignore"):
            mean = self.sum / inside
            rms = self.np.sqrt(self.np.maximum(self.sum2 / inside - mean * mean, 0.0))
        return {
            "lo": self.lo, "hi": self.hi, "bins": self.bins,
            "channels": [{"counts": self.counts[c].tolist(), "under": int(self.under[c]), "over": int(self.over[c]),
                          "nan": int(self.nan[c]), "entries": int(inside[c] + self.under[c] + self.over[c]),
                          "mean": _number(mean[c]), "rms": _number(rms[c])}
                         for c in range(len(self.nan))],
        }


def _number(x):
    x = float(x)
    return x if math.isfinite(x) else None


class Histograms:
    """Every feature's histograms over the events [start, covered) of the run, and what happened
    to them: how many were filled, skipped (the filler fell behind) or failed to read.

    A feature's binning is the user's (`set_binning`), or else comes from its first AUTO_EVENTS
    events with a finite value, whose values wait until then; it is kept from then on. Every
    method takes the lock: the web server's threads read while the filler writes."""

    def __init__(self, np, clock=time.monotonic):
        self.np, self.clock = np, clock
        self.lock = threading.Lock()
        self.user_binning = {}  # feature -> (lo, hi, bins)
        self.features = []  # names, in the order features_of gives them
        self.version = 0  # moves with every change, so that pages fetch the histograms only then
        self.clear(0)

    def clear(self, start):
        """Empty every histogram; accumulate again from event `start`. Under the lock."""
        self.start = self.covered = start
        self.filled = self.skipped = self.failed = 0
        self.last_error = None
        self.hists = {}  # feature -> Histogram
        self.waiting = {}  # feature -> [arrays of values with a finite one], before the automatic binning
        self.waiting_nan = {}  # feature -> NaN per channel of the batches without a finite value
        self.waiting_events = {}
        self.first_wait = {}
        self.version += 1

    def reset(self, run_events):
        """Start over from the run's current end (the reset button)."""
        with self.lock:
            self.clear(max(self.covered, run_events))

    def set_binning(self, feature, binning):
        """`binning`: (lo, hi, bins), or None for the automatic one. The histograms are filled again
        from their start (every feature's, since they are read together)."""
        with self.lock:
            if binning is None:
                self.user_binning.pop(feature, None)
            else:
                self.user_binning[feature] = binning
            self.clear(self.start)

    def add(self, first, stop, table):
        """The features `table` of events [first, stop) (stop - first of them read, the others
        failed), filled in; `first` must be `covered`."""
        np = self.np
        with self.lock:
            if first != self.covered:  # reset or rebinned while the batch was read: dropped
                return False
            # Histograms of the measured quantities; a yes/no column (saturated) is shown per event only.
            names = [k for k, v in table.items()
                     if k != "event" and getattr(v, "ndim", 0) == 2 and v.dtype.kind == "f"]
            for name in names:
                if name not in self.features:
                    self.features.append(name)
                values = np.asarray(table[name], dtype=np.float64)
                hist = self.hists.get(name)
                if hist is None:
                    hist = self._binned(name, values)
                if hist is not None:
                    hist.fill(values)
            self.filled += len(table["event"])
            self.covered = stop
            self.version += 1
            return True

    def _binned(self, name, values):
        """The feature's histogram once its binning is known, filled with the values that waited
        for it; None while it waits (`values` kept)."""
        np = self.np
        if name in self.user_binning:
            hist = self.hists[name] = Histogram(np, values.shape[1], *self.user_binning[name])
            return hist
        waiting = self.waiting.setdefault(name, [])
        finite_events = int(np.isfinite(values).any(axis=1).sum())
        if finite_events:
            waiting.append(values)
        else:  # only NaN: counted, not kept (a feature that never exists must not fill the memory)
            nan, counts = self.waiting_nan.get(name, np.zeros(0, np.int64)), np.isnan(values).sum(axis=0)
            size = max(len(nan), len(counts))
            self.waiting_nan[name] = np.pad(nan, (0, size - len(nan))) + np.pad(counts, (0, size - len(counts)))
        self.waiting_events[name] = self.waiting_events.get(name, 0) + finite_events
        now = self.clock()
        if self.waiting_events[name] and name not in self.first_wait:
            self.first_wait[name] = now
        if self.waiting_events[name] < AUTO_EVENTS and (name not in self.first_wait
                                                         or now - self.first_wait[name] < AUTO_WAIT):
            return None
        self._settle(name)
        return None  # its values were filled from the waiting list, `values` among them

    def _settle(self, name):
        np = self.np
        waiting = self.waiting.pop(name)
        nan = self.waiting_nan.pop(name, None)
        channels = max([v.shape[1] for v in waiting] + [len(nan) if nan is not None else 0])
        finite = np.concatenate([v[np.isfinite(v)] for v in waiting] or [np.zeros(0)])
        lo, hi = nice_range(float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
        hist = self.hists[name] = Histogram(np, channels, lo, hi, DEFAULT_BINS)
        for v in waiting:
            hist.fill(v)
        if nan is not None:
            hist.nan[:len(nan)] += nan
        self.waiting_events.pop(name, None)
        self.first_wait.pop(name, None)

    def settle_waiting(self):
        """Bin the features whose first values waited AUTO_WAIT seconds with no new event coming."""
        with self.lock:
            now = self.clock()
            due = [n for n, t in self.first_wait.items() if now - t >= AUTO_WAIT]
            for name in due:
                self._settle(name)
            if due:
                self.version += 1

    def skip(self, first, stop):
        """Events [first, stop) left out (`first` must be `covered`)."""
        with self.lock:
            if first != self.covered:  # reset or rebinned meanwhile
                return False
            self.skipped += stop - first
            self.covered = stop
            self.version += 1
            return True

    def fail(self, index, error):
        with self.lock:
            if index != self.covered:
                return
            self.failed += 1
            self.last_error = dict(error_text(error), event=index)
            self.covered = index + 1
            self.version += 1

    def snapshot(self, feature):
        with self.lock:
            hist = self.hists.get(feature)
            binning = self.user_binning.get(feature)
            nan = self.waiting_nan.get(feature)
            out = {"feature": feature, "features": list(self.features), "version": self.version,
                   "binning": "user" if binning else "auto", "waiting": feature in self.waiting,
                   "waiting_nan": int(nan.sum()) if nan is not None else 0,
                   "histogram": hist.snapshot() if hist is not None else None}
            out.update(self.coverage())
            return out

    def coverage(self):
        return {"start": self.start, "covered": self.covered, "filled": self.filled, "skipped": self.skipped,
                "failed": self.failed, "last_error": self.last_error}


def error_text(error):
    """An exception as the page shows it: its type and message, and its cause's."""
    cause = error.__cause__
    return {"type": type(error).__name__, "message": str(error),
            "cause_type": type(cause).__name__ if cause is not None else None,
            "cause": str(cause) if cause is not None else None}


class Follower:
    """The two threads that follow the run: its count and rate, and the histograms."""

    def __init__(self, acq, pedestals=False, clock=time.monotonic, poll=POLL, settings=None):
        import numpy as np
        self.acq, self.pedestals, self.clock, self.poll = acq, pedestals, clock, poll
        self.settings = dict(settings or {})
        self.rate = Rate()
        self.hists = Histograms(np, clock)
        self.lock = threading.Lock()
        self.events = self.chunks = 0
        self.count_error = None
        self.changed = threading.Condition(self.lock)  # notified when the count moves
        self.stopping = threading.Event()
        self.threads = []
        self.retry_since = None  # (index, when): the newest event did not read, retried a while
        self.look()

    def start(self):
        for loop in (self.count_loop, self.fill_loop):
            t = threading.Thread(target=loop, name=f"tavroacq view {loop.__name__}", daemon=True)
            t.start()
            self.threads.append(t)

    def stop(self):
        self.stopping.set()
        with self.changed:
            self.changed.notify_all()
        for t in self.threads:
            t.join(timeout=5)

    def look(self):
        """The run's size now."""
        try:
            events, chunks = len(self.acq), self.acq.chunk_count
        except Exception as e:  # a chunk file replaced under us: the next look will do
            with self.lock:
                self.count_error = error_text(e)
            return
        now = self.clock()
        with self.changed:
            moved = events != self.events or chunks != self.chunks
            self.events, self.chunks, self.count_error = events, chunks, None
            self.rate.add(now, events)
            if moved:
                self.changed.notify_all()

    def status(self):
        with self.lock:
            out = {"events": self.events, "chunks": self.chunks, "rate": self.rate.value(),
                   "count_error": self.count_error}
        with self.hists.lock:
            out.update(self.hists.coverage(), hist_version=self.hists.version)
        return out

    def count_loop(self):
        while not self.stopping.wait(self.poll):
            self.look()

    def fill_loop(self):
        while not self.stopping.is_set():
            if not self.fill_once():
                self.hists.settle_waiting()
                with self.changed:
                    if not self.stopping.is_set():
                        self.changed.wait(self.poll * 5)

    def batch_size(self):
        """Events per batch: about BATCH_BYTES of packets, judged by the last chunk's mean."""
        try:
            table = self.acq.chunk_table()
            row = next((r for r in reversed(table) if r[0]), None)
            mean = row[5] / row[0] if row else 1
        except Exception:
            mean = 1
        return int(max(1, min(MAX_BATCH, BATCH_BYTES // max(mean, 1))))

    def fill_once(self):
        """Read and fill one batch of the events not yet in the histograms; False when nothing
        moved (none are new, or the newest is waited for)."""
        with self.lock:
            events = self.events
        hists = self.hists
        with hists.lock:
            covered = hists.covered
        if covered >= events:
            return False
        size = self.batch_size()
        if events - covered > BEHIND_BATCHES * size:  # far behind a fast writer: to its newest events
            if not hists.skip(covered, events - size):
                return True
            covered = events - size
        return self.fill_range(covered, min(events, covered + size))

    def fill_range(self, first, stop):
        """Events [first, stop): in one batch, or halved until the events that do not read stand
        alone (counted as failed, with their error)."""
        try:
            table = features_of(self.acq, first, stop, self.pedestals, self.settings)
        except Exception as e:
            if stop - first > 1:
                middle = (first + stop) // 2
                return self.fill_range(first, middle) and self.fill_range(middle, stop)
            return self.failed(first, e)
        if len(table["event"]) != stop - first:  # the run shrank under us: the next look will tell
            return False
        return self.hists.add(first, stop, table)

    def failed(self, index, error):
        """A single event that does not read. The newest ones may still be being written (an index
        record ahead of its data): retried for RETRY_TAIL seconds before they count."""
        now = self.clock()
        if isinstance(error, IndexError):
            if self.retry_since is None or self.retry_since[0] != index:
                self.retry_since = (index, now)
            if now - self.retry_since[1] < RETRY_TAIL:
                return False
        self.retry_since = None
        self.hists.fail(index, error)
        return True
