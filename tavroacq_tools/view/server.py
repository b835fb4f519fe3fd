"""The event display's web server: the page, its static files and the run's data, nothing else.

Every URL starts with a random token (`http://127.0.0.1:PORT/TOKEN/`): anything local can reach
the loopback address, so a request without the token is refused, and so is one whose `Host` is
not the server's own address (a foreign name that resolves to 127.0.0.1, as DNS rebinding makes
it). The routes are a fixed table: no part of a request's path ever reaches the file system; the
static files are read from the package once, at start.

    /TOKEN/                  the page
    /TOKEN/static/NAME       its script and style sheet
    /TOKEN/api/run           the run: name, model, geometry, whether pedestals can be subtracted
    /TOKEN/api/status        live: events, chunks, rate, what the histograms cover, failures
    /TOKEN/api/event/N       event N's waveforms, binary (below), or its error as JSON
    /TOKEN/api/facts/N       event N's chunk, record, pkg_num, event_num, length and features
    /TOKEN/api/hist          one feature's histograms (?feature=amplitude)
    /TOKEN/api/hist/reset    POST: empty the histograms, fill them from the newest event on
    /TOKEN/api/hist/binning  POST {"feature", "lo", "hi", "bins"} or {"feature", "auto": true}

A waveform response is b"TAVE", the length of a JSON header (uint32), the header (padded with
spaces to a multiple of 4 bytes), then every channel's samples back to back, little-endian: uint16
for raw samples (whole numbers 0 to 65535), float32 with pedestals subtracted (header "kind" "u2"
or "f4"); then, from the next multiple of 4 bytes, the time indices (uint16) of the channels whose
header "time" is "list". The header's "samples" gives each channel's count; a channel's "time" is
"run" when its time index goes on by one from its "start" (modulo 65536), "none" when it has no
time axis (drawn against its sample positions). Threads serve the requests, one per connection; reading and feature
extraction release the interpreter lock, so a slow request holds up no other.
"""

import hmac
import http.server
import json
import math
import os
import secrets
import socket
import struct
import sys
from importlib import resources
from urllib.parse import parse_qs, urlsplit

from tavroacq_tools.view.features import features_of
from tavroacq_tools.view.live import MAX_BINS, Follower, error_text

STATIC = {  # URL name -> (package file, content type)
    "": ("index.html", "text/html; charset=utf-8"),
    "static/view.js": ("view.js", "text/javascript; charset=utf-8"),
    "static/view.css": ("view.css", "text/css; charset=utf-8"),
}
SECURITY_HEADERS = (
    # The page runs only its own script, loads nothing from elsewhere, and is not framed.
    ("Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                                "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"),
    ("X-Content-Type-Options", "nosniff"),
    ("Referrer-Policy", "no-referrer"),
    ("Cache-Control", "no-store"),
)
MAX_BODY = 4096  # bytes of a POST body
FEATURE_NAME_LIMIT = 64


def error_line(error):
    """`Type: message (CauseType: cause)`, unescaped (the page escapes what it shows)."""
    e = error_text(error)
    text = f"{e['type']}: {e['message']}"
    return text + (f" ({e['cause_type']}: {e['cause']})" if e["cause_type"] else "")


def pedestals_status(acq):
    """(usable, reason): whether the run's pedestals calibration can be subtracted, judged as the
    CSV export judges it (on the first event that reads), and why not."""
    try:
        table = acq.pedestals_calibration
    except Exception as e:
        return False, f"pedestals_calibration does not load: {error_line(e)}"
    if table is None:
        return False, "the run has no pedestals_calibration file"
    try:
        events = len(acq)
    except Exception:
        events = 0
    for first in range(min(events, 50)):
        try:
            acq.arrays(first, first + 1)
        except Exception:  # this event does not read: the next one tells
            continue
        try:
            acq.arrays(first, first + 1, pedestals=True)
        except (OSError, ValueError) as e:
            if isinstance(e, ValueError) and "does not fit" in str(e):
                return True, None  # a fault of some events, shown with them
            return False, f"the pedestal table cannot be used: {error_line(e)}"
        return True, None
    return True, None


def param_value(value):
    """A metadata value for the page: numbers and texts as they are, anything else briefly."""
    from tavroacq_tools.cli.core import brief
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, int):
        return value if abs(value) < 2 ** 53 else brief(value)
    return brief(value, cells=20, width=200)


def waveform_parts(batch, index, pedestals):
    """The binary response of a one-event batch of `Acquisition.arrays`, as a list of buffers to
    send one after the other. A full event (every channel with all its samples, as an orra96 event
    is) takes no masking, and time indices that go on by one travel as their first value."""
    import numpy as np
    counts = batch["sample_counts"][0]
    n = counts.tolist()
    data, time = batch["data"][0], batch["time"][0]
    width = data.shape[1] if data.ndim == 2 else 0
    full = all(k == width for k in n)
    within = None if full else np.arange(width)[None, :] < counts[:, None]  # (C, S): each channel's samples
    samples = data if full else data[within]
    has_time = (batch["time_counts"][0] == counts) & (counts > 0)
    if time.shape[1] >= width:
        time = time[:, :width]
    else:  # no channel has a whole time axis
        has_time[:] = False
        time = np.zeros((len(n), width), np.uint16)
    steps = np.diff(time, axis=1) == 1  # in uint16: 65535 to 0 is a step of one too, as the page draws it
    steady = has_time & (steps if full else steps | ~within[:, 1:]).all(axis=1)
    listed = has_time & ~steady
    modes = np.where(listed, "list", np.where(steady, "run", "none")).tolist()
    starts = np.where(steady, time[:, 0], 0).tolist() if width else [0] * len(n)
    times = time[(within if within is not None else True) & listed[:, None]] if listed.any() else np.zeros(0, np.uint16)
    # Samples before pedestal subtraction are whole numbers from 0 to 65535: two bytes each.
    kind = "f4" if pedestals else "u2"
    header = {"event": index, "samples": n, "kind": kind, "time": modes, "start": starts}
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 4)
    parts = [b"TAVE" + struct.pack("<I", len(text)) + text, _bytes_of(samples, "<" + kind)]
    if kind == "u2" and len(parts[1]) % 4:
        parts.append(b"\0\0")  # the time indices start on a multiple of 4 bytes
    parts.append(_bytes_of(times, "<u2"))
    return parts


def _bytes_of(array, dtype):
    """The bytes of `array` as `dtype` (C order), a view of its memory where it already is."""
    import numpy as np
    array = np.ascontiguousarray(array, dtype=dtype)
    return memoryview(array).cast("B") if array.size else b""


def allowed_hosts(host, port):
    """The `Host` values of requests meant for this server: its own address and, on the loopback,
    the usual names of it; on every address, the machine's own names and addresses."""
    names = {host.lower()}
    if host in ("", "0.0.0.0", "::"):
        names.discard(host)
        names |= {"127.0.0.1", "localhost", "::1", socket.gethostname().lower(), socket.getfqdn().lower()}
        try:
            names |= set(socket.gethostbyname_ex(socket.gethostname())[2])
        except OSError:
            pass
    elif host in ("127.0.0.1", "localhost", "::1"):
        names |= {"127.0.0.1", "localhost", "::1"}
    out = set()
    for name in names:
        shown = f"[{name}]" if ":" in name else name
        out.add(f"{shown}:{port}")
        if port == 80:
            out.add(shown)
    return out


def load_static():
    folder = resources.files("tavroacq_tools.view") / "static"
    return {route: ((folder / name).read_bytes(), kind) for route, (name, kind) in STATIC.items()}


class ViewServer(http.server.ThreadingHTTPServer):
    """The display of one acquisition at (host, port); `url` is what to open."""

    daemon_threads = True
    block_on_close = False  # keeps no list of the request threads

    def __init__(self, acq, host="127.0.0.1", port=0, pedestals=False, token=None, follow=True, settings=None):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        super().__init__((host, port), Handler)
        self.acq = acq
        self.token = token or secrets.token_urlsafe(18)
        self.port = self.server_address[1]
        self.hosts = allowed_hosts(host, self.port)
        shown_host = socket.gethostname() if host in ("", "0.0.0.0", "::") else host
        shown_host = f"[{shown_host}]" if ":" in shown_host else shown_host
        self.url = f"http://{shown_host}:{self.port}/{self.token}/"
        self.static = load_static()
        self.pedestals_usable, self.pedestals_reason = pedestals_status(acq)
        self.pedestals = pedestals and self.pedestals_usable
        self.settings = dict(settings or {})  # the keywords of Acquisition.features besides pedestals
        self.follower = Follower(acq, pedestals=self.pedestals, settings=self.settings)
        if follow:
            self.follower.start()

    def close(self):
        self.follower.stop()
        self.server_close()

    def handle_error(self, request, client_address):
        # A page closed mid-answer is no fault; anything else is said in one line, and the server
        # goes on.
        error = sys.exc_info()[1]
        if isinstance(error, (ConnectionError, TimeoutError)):
            return
        print(f"tavroacq view: a request failed: {error_line(error)}", file=sys.stderr, flush=True)

    def run_info(self):
        acq = self.acq
        params = acq.params if isinstance(acq.params, dict) else {}
        name = os.path.basename(os.path.normpath(os.fsdecode(acq.path))) or os.fsdecode(acq.path)
        return {"name": name, "path": os.fsdecode(acq.path),
                "model": param_value(params.get("model")),
                "params": {str(k): param_value(v) for k, v in list(params.items())[:32]},
                "pedestals": {"usable": self.pedestals_usable, "reason": self.pedestals_reason,
                              "on": self.pedestals},
                "features_on_pedestals": self.pedestals}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # connections kept open between the page's requests
    server_version = "tavroacq-view"
    sys_version = ""
    timeout = 120  # an idle connection's thread ends after this many seconds

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, format, *args):  # the terminal shows the URL, not every request
        pass

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    # --- answers ---------------------------------------------------------------------------------

    def send(self, status, body, kind, extra=()):
        """`body`: bytes, or a list of buffers sent one after the other."""
        parts = body if isinstance(body, list) else [body]
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(sum(len(p) for p in parts)))
        for name, value in SECURITY_HEADERS + tuple(extra):
            self.send_header(name, value)
        self.end_headers()
        for part in parts:
            self.wfile.write(part)

    def send_json(self, value, status=200):
        body = json.dumps(value, separators=(",", ":"), allow_nan=False).encode()
        self.send(status, body, "application/json")

    def refuse(self, status, text):
        self.send(status, (text + "\n").encode(), "text/plain; charset=utf-8")

    # --- routing ---------------------------------------------------------------------------------

    def dispatch(self, method):
        server = self.server
        host = (self.headers.get("Host") or "").strip().lower()
        if host not in server.hosts:
            return self.refuse(403, "refused: this server answers only requests addressed to it")
        if not self.path.startswith("/"):
            return self.refuse(404, "not found")
        parts = urlsplit(self.path)
        head, slash, rest = parts.path[1:].partition("/")
        if not hmac.compare_digest(head.encode(), server.token.encode()):
            return self.refuse(403, "refused: the address lacks the token that the server printed")
        if not slash:  # /TOKEN: the page's relative addresses need the slash
            return self.send(301, b"", "text/plain", [("Location", f"/{server.token}/")])
        try:
            query = parse_qs(parts.query, max_num_fields=8)
        except ValueError:
            return self.refuse(400, "too many query fields")
        if method == "POST":
            return self.post(rest)
        if rest in server.static:
            body, kind = server.static[rest]
            return self.send(200, body, kind)
        route, _, argument = rest.rpartition("/")
        try:
            if rest == "api/run":
                return self.send_json(server.run_info())
            if rest == "api/status":
                return self.send_json(server.follower.status())
            if rest == "api/hist":
                feature = query.get("feature", ["amplitude"])[0][:FEATURE_NAME_LIMIT]
                return self.send_json(_finite(server.follower.hists.snapshot(feature)))
            if route in ("api/event", "api/facts") and argument.isdigit() and argument.isascii():
                pedestals = query.get("pedestals", ["0"])[0] == "1"
                if pedestals and not server.pedestals_usable:
                    return self.send_json({"error": {"type": "pedestals", "message": server.pedestals_reason}}, 409)
                index = int(argument)
                return self.event(index, pedestals) if route == "api/event" else self.facts(index, pedestals)
        except (BrokenPipeError, ConnectionResetError):
            raise
        except Exception as e:  # a fault of ours: said to the page, the server goes on
            return self.send_json({"error": error_text(e)}, 500)
        return self.refuse(404, "not found")

    def post(self, rest):
        server = self.server
        origin = self.headers.get("Origin")
        if origin is not None and urlsplit(origin).netloc.lower() not in server.hosts:
            return self.refuse(403, "refused: a request from another site")
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if not 0 <= length <= MAX_BODY:
            self.close_connection = True
            if 0 < length <= 16 * MAX_BODY:
                self.rfile.read(length)  # read, so that the answer is not lost to a reset connection
            return self.refuse(413, "request body too large")
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            return self.refuse(400, "the body is not JSON")
        if not isinstance(body, dict):
            return self.refuse(400, "the body is not a JSON object")
        hists = server.follower.hists
        if rest == "api/hist/reset":
            hists.reset(server.follower.status()["events"])
            return self.send_json({"ok": True})
        if rest == "api/hist/binning":
            feature = body.get("feature")
            if not isinstance(feature, str) or not 0 < len(feature) <= FEATURE_NAME_LIMIT:
                return self.send_json({"error": {"type": "binning", "message": "no feature named"}}, 400)
            if body.get("auto"):
                hists.set_binning(feature, None)
                return self.send_json({"ok": True})
            binning = _binning(body)
            if isinstance(binning, str):
                return self.send_json({"error": {"type": "binning", "message": binning}}, 400)
            hists.set_binning(feature, binning)
            return self.send_json({"ok": True})
        return self.refuse(404, "not found")

    # --- the run's data --------------------------------------------------------------------------

    def event(self, index, pedestals):
        acq = self.server.acq
        events = len(acq)
        if index >= events:
            return self.send_json({"error": {"type": "IndexError", "message": f"there is no event {index}: the run "
                                             f"holds {events} events"}, "events": events}, 404)
        try:
            batch = acq.arrays(index, index + 1, pedestals=pedestals)
        except Exception as e:  # the event does not read or parse: the page shows why
            return self.send_json({"error": error_text(e), "event": index}, 422)
        if len(batch["event"]) == 0:
            return self.send_json({"error": {"type": "IndexError", "message": f"there is no event {index}"}}, 404)
        self.send(200, waveform_parts(batch, index, pedestals), "application/octet-stream")

    def facts(self, index, pedestals):
        from tavroacq_tools.cli.core import event_place
        acq = self.server.acq
        table = acq.chunk_table()
        place = event_place(table, index)
        if place is None:
            return self.send_json({"error": {"type": "IndexError", "message": f"there is no event {index}"}}, 404)
        out = {"event": index, "chunk": place[0], "record": place[1]}
        try:
            raw = acq.raw_event(index)
            out.update(pkg_num=raw["pkg_num"], event_num=raw["event_num"], length=len(raw["rawdata"]))
            del raw
        except Exception as e:
            out["raw_error"] = error_text(e)
        try:
            features = features_of(acq, index, index + 1, pedestals, self.server.settings)
            out["features"] = {name: [_number(v) for v in values[0]] for name, values in features.items()
                               if name != "event" and getattr(values, "ndim", 0) == 2}
        except Exception as e:
            out["error"] = error_text(e)
        self.send_json(out)


def _number(x):
    x = float(x)
    return x if math.isfinite(x) else None


def _finite(value):
    """JSON has no NaN: None in its place (the histograms' means of empty channels)."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_finite(v) for v in value]
    return value


def _binning(body):
    """(lo, hi, bins) from a request, or the text of what is wrong with it."""
    try:
        lo, hi, bins = float(body["lo"]), float(body["hi"]), body.get("bins", 100)
    except (KeyError, TypeError, ValueError):
        return "expected the numbers lo and hi"
    if not (math.isfinite(lo) and math.isfinite(hi) and lo < hi):
        return "the range must be finite with lo below hi"
    if isinstance(bins, bool) or not isinstance(bins, int) or not 1 <= bins <= MAX_BINS:
        return f"bins must be a whole number from 1 to {MAX_BINS}"
    return lo, hi, bins
