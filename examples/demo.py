"""A short tour of tavroacq on sample acquisitions generated on the spot: open and list, read
metadata and calibrations, raw and parsed events, slices and iteration, CSV export with and
without pedestals, and the ECC check and repair of orra96 events. Each step is one of the
examples beside this file. The sample acquisitions stay in ROOT afterwards, for the commands the
tour ends with.

    python examples/demo.py [ROOT]   (ROOT: where to write the samples; build/demo by default)
"""

import shutil
import sys
from pathlib import Path

import ecc_check_and_repair
import export_csv
import metadata_and_calibrations
import open_and_list
import raw_and_parsed_events
import sample_acquisitions
import slicing_and_iteration
import tavroacq


def tour(root):
    root = Path(root)
    sample_acquisitions.write_samples(root)
    run, orra = str(root / "run_1"), str(root / "orra_1")
    steps = [
        ("open and list", open_and_list, [str(root)]),
        ("metadata and calibrations", metadata_and_calibrations, [run]),
        ("raw and parsed events", raw_and_parsed_events, [run, "5"]),
        ("slicing and iteration", slicing_and_iteration, [run]),
        ("CSV export", export_csv, [run, str(root / "csv")]),
        ("ECC check and repair", ecc_check_and_repair, [orra]),
    ]
    print(f"tavroacq {tavroacq.__version__}: {', '.join(tavroacq.__all__)}")
    print(f"sample acquisitions in {root}")
    for title, example, args in steps:
        print(f"\n== {title} ({Path(example.__file__).name})")
        example.main(args)


def shell_path(path):
    """`path` as it may be typed here: relative when it lies below the current directory."""
    path = Path(path).resolve()
    try:
        text = str(path.relative_to(Path.cwd()))
    except ValueError:
        text = str(path)
    return text if all(c.isalnum() or c in "/._-+" for c in text) else "'" + text.replace("'", "'\\''") + "'"


def next_commands(root):
    """Three commands to try next, on the runs the tour leaves in `root`."""
    root = shell_path(root)
    return [f"tavroacq ls {root}", f"tavroacq check {root}/run_1",
            f"tavroacq plot {root}/orra_1 1 -o orra_1.png    # 96 channels as a heat map"]


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "build" / "demo")
    tour(root)
    scripts = Path(sys.executable).parent
    on_path = shutil.which("tavroacq") == str(scripts / "tavroacq")
    print(f"\nThe sample acquisitions stay in {shell_path(root)}. Try next"
          + ("" if on_path else f" (after `source {shell_path(scripts / 'activate')}`, which puts tavroacq on your PATH)")
          + ":")
    for command in next_commands(root):
        print(f"  {command}")


if __name__ == "__main__":
    main()
