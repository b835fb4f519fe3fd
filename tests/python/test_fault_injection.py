"""Failure injection: the N-th host call of every public call fails with MemoryError, for every N
(tests/fault_injection.py, on the failure-injection build of the module), and what that build
covers: every host function the binding calls is either injected or listed as not injected."""

import os
import platform
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HEADER = ROOT / "src" / "python_api" / "fault_injection.h"


def code_of(text):
    """C++ source without its comments and string literals (raw ones included)."""
    text = re.sub(r'R"(\w*)\((.*?)\)\1"', '""', text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def test_every_host_function_the_binding_calls_is_injected_or_listed():
    header = HEADER.read_text()
    injected = set(re.findall(r"^#define (\w+)\(\.\.\.\) TAVROACQ_INJECT", header, flags=re.M))
    listed = header[header.index("#define TAVROACQ_NOT_INJECTED"):]
    listed = listed[:listed.index("\n\n")]
    not_injected = set(" ".join(re.findall(r'"([^"]*)"', listed)).split())
    assert injected and not_injected and not injected & not_injected
    called = {}
    for path in sorted((ROOT / "src" / "python_api").iterdir()):
        if path.suffix in (".cpp", ".h") and not path.name.startswith("fault_injection"):
            for name in re.findall(r"\b(_?Py[A-Za-z0-9_]*)\s*\(", code_of(path.read_text())):
                called.setdefault(name, path.name)
    unknown = {name: where for name, where in called.items() if name not in injected | not_injected}
    assert not unknown, f"host functions neither injected nor listed in {HEADER.name}: {unknown}"


def test_every_failure_of_the_host_raises_memory_error():
    name = platform.python_implementation().lower()
    build = subprocess.run([str(ROOT / "scripts" / "build-variant"), sys.executable, f"fault-injection-{name}",
                            "-DTAVROACQ_FAULT_INJECTION=ON", "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_FLAGS_DEBUG=-O0"],
                           capture_output=True, text=True)
    assert build.returncode == 0, build.stdout[-3000:] + build.stderr[-3000:]
    env = dict(os.environ, PYTHONPATH=str(ROOT / "build" / f"fault-injection-{name}"))
    run = subprocess.run([sys.executable, str(ROOT / "tests" / "fault_injection.py")], capture_output=True,
                         text=True, env=env, cwd=ROOT / "build", timeout=1800)
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stdout[-3000:]}\n{run.stderr[-5000:]}"
