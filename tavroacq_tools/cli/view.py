"""tavroacq view RUN: an event display in the browser that follows the run while it is written."""

import signal
import threading

from tavroacq_tools.cli.core import CommandError, open_run, run_name, shown, terminate, whole_number
from tavroacq_tools.cli.features import add_feature_settings, check_settings, settings

NAME = "view"
HELP = "an event display in the browser, following the run while it is written"
DESCRIPTION = (
    "Serves a page that shows the run's events one at a time (every channel's waveform, as one plot per channel "
    "or overlaid, with zoom; the event's facts and pulse features), steps through them with the arrow keys or "
    "follows the newest, and shows the run's event count, chunk count and event rate live, with per-channel "
    "histograms of a pulse feature filled as the run grows. The server binds 127.0.0.1 (--host to change it) on a "
    "free port (--port to choose it) and prints the address to open, which holds a random token: a request "
    "without it is refused. It only reads the run. Ctrl-C or SIGTERM stops it.")
STOPPED = "; the server has stopped"


def add_arguments(p):
    p.add_argument("run", metavar="RUN")
    p.add_argument("--host", default="127.0.0.1",
                   help="the address to listen on (default 127.0.0.1: this machine only; 0.0.0.0 for every "
                        "address, reachable by anyone who has the printed address)")
    p.add_argument("--port", type=port_number, default=0, help="the port (default 0: a free one)")
    p.add_argument("--pedestals", action="store_true",
                   help="subtract the pedestals calibration: the page starts with it, and the histograms are "
                        "filled with it")
    p.add_argument("--open", action="store_true", help="open the page in the default browser")
    add_feature_settings(p)


def port_number(text):
    return whole_number(text, 0, "a port number from 0 to 65535", 65535)


def run(args):
    from tavroacq_tools.view.server import ViewServer
    acq = open_run(args.run)
    check_settings(acq, args)
    signal.signal(signal.SIGTERM, terminate)
    try:
        server = ViewServer(acq, args.host, args.port, pedestals=args.pedestals, settings=settings(args))
    except OSError as e:
        raise CommandError(f"cannot listen on {shown(args.host)} port {args.port}: {shown(e.strerror or e)}") from None
    try:
        if args.pedestals and not server.pedestals_usable:
            raise CommandError(f"--pedestals: {shown(server.pedestals_reason)} (leave it out for raw samples)")
        print(f"tavroacq view: {run_name(acq)} at {server.url}", flush=True)
        print("Ctrl-C stops the server.", flush=True)
        if args.open:
            import webbrowser
            threading.Thread(target=webbrowser.open, args=(server.url,), daemon=True).start()
        server.serve_forever(poll_interval=0.25)
    finally:
        server.close()
    return 0
