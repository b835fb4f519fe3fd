"""The CPython venv of the comparison libraries that the development venvs do not hold
(.venv/bench-cpython: pandas for bench_export, h5py for bench_arrays), created on first use, each
package installed when first asked for, at the version pinned in constraints.txt."""

import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH_VENV = ROOT / ".venv" / "bench-cpython"


def bench_python(*packages):
    """The bench venv's interpreter, with `packages` (import names equal to package names)."""
    python = BENCH_VENV / "bin" / "python"
    if not python.exists():
        base = getattr(sys, "_base_executable", None) or shutil.which("python3")
        subprocess.run([base, "-m", "venv", str(BENCH_VENV)], check=True)
    missing = [p for p in packages
               if subprocess.run([str(python), "-c", f"import {p}"], capture_output=True).returncode != 0]
    if missing:
        pip = subprocess.run([str(python), "-m", "pip", "install", "-q", "--only-binary=:all:",
                              "-c", str(ROOT / "constraints.txt"), *missing], capture_output=True, text=True)
        if pip.returncode != 0:
            sys.exit(f"could not install {' '.join(missing)} into {BENCH_VENV}:\n{pip.stdout}{pip.stderr}")
    return python
