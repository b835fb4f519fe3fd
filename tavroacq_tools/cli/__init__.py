"""The `tavroacq` command: a look at acquisitions from the shell, their health, and their export.

    tavroacq ls DIR                           the acquisitions under DIR (or the run DIR), one line each
    tavroacq info RUN [--json] [--trust-pickles]
    tavroacq check RUN [--json] [--strict] [--trust-pickles]
    tavroacq show RUN EVENT [--raw]           one event per channel, or its packet in hex
    tavroacq export RUN OUT_DIR [--events START:STOP] [--pedestals] [--workers N] [--overwrite] [--allow-missing]
    tavroacq ecc RUN [--events START:STOP]    orra96: words in error per event
    tavroacq plot RUN EVENT [--channels 0-3,8] [--lines|--heatmap] [--pedestals] -o FILE.png|FILE.svg
    tavroacq features RUN [--events A:B] [--pedestals] [--polarity positive|negative] [--baseline A:B]
                          [--fraction F] [--threshold T] [--integral BEFORE:AFTER] -o FILE.csv|FILE.npz
    tavroacq hist RUN [--feature F] [--channels 0,3-5] [--bins N] [--range LO:HI] [--log] [--overlay]
                      [--vs FEATURE | --diff A B] [feature settings as for features] -o FILE.png|FILE.svg
    tavroacq view RUN [--host 127.0.0.1] [--port 0] [--pedestals] [--open] [feature settings as for features]

`python -m tavroacq_tools` runs the same. Exit status: 0 on success, 1 when the command failed or
found lost events (one line on standard error says why), 2 for bad arguments, 130 after Ctrl-C and
143 after SIGTERM (an export then removes its unfinished file).

One module per command, each with NAME, HELP, DESCRIPTION, add_arguments(parser) and run(args)
(returning the exit status); `core` holds what they share. A new command is a new module named in
COMMANDS.
"""

import argparse
import os
import sys

import tavroacq
from tavroacq_tools.cli import check, core, ecc, export, features, hist, info, ls, plot, show, view

COMMANDS = (ls, info, check, show, export, ecc, plot, features, hist, view)


def build_parser():
    parser = argparse.ArgumentParser(
        prog="tavroacq", description="A look at waveform-digitizer acquisitions, their health, and their export "
                                     "to CSV.",
        epilog="Exit status: 0 success, 1 failure (or events lost), 2 bad arguments, 130 interrupted (Ctrl-C), "
               "143 terminated (SIGTERM). 'tavroacq COMMAND --help' tells more.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {tavroacq.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for module in COMMANDS:
        p = commands.add_parser(module.NAME, help=module.HELP, description=getattr(module, "DESCRIPTION", module.HELP))
        p.set_defaults(module=module, parser=p)
        module.add_arguments(p)
    return parser


def _escaping_streams():
    # Text the commands did not escape themselves still never stops them: a character the
    # terminal's encoding lacks is written as an escape.
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors="backslashreplace")
        except (AttributeError, ValueError):
            pass


def main(argv=None):
    _escaping_streams()
    parser = build_parser()
    args = parser.parse_args(argv)
    check_arguments = getattr(args.module, "check_arguments", None)
    if check_arguments is not None:
        check_arguments(args, args.parser)
    try:
        return args.module.run(args)
    except (KeyboardInterrupt, core.Terminated) as e:
        stopped = "interrupted" if isinstance(e, KeyboardInterrupt) else "terminated"
        print(f"tavroacq {args.command}: {stopped}" + getattr(args.module, "STOPPED", ""), file=sys.stderr)
        return core.INTERRUPTED if isinstance(e, KeyboardInterrupt) else core.TERMINATED
    except BrokenPipeError:
        # The reader went away (`tavroacq show --raw RUN 0 | head`): quietly, as other tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return core.EXIT_FAILED
    except core.CommandError as e:
        print(f"tavroacq {args.command}: {e}", file=sys.stderr)
        return core.EXIT_FAILED
    except Exception as e:  # the module's errors: what failed and where, in one line
        print(f"tavroacq {args.command}: {core.describe(e)}", file=sys.stderr)
        return core.EXIT_FAILED
    except BaseException as e:
        if type(e).__name__ != "InternalError":
            raise
        # The module's broken assumption (a bug, or a directory name that is not UTF-8).
        print(f"tavroacq {args.command}: {core.describe(e)}", file=sys.stderr)
        return core.EXIT_FAILED
