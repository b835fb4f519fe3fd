import sys
from pathlib import Path

# The acquisition writer lives beside this directory.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

# Playwright does not install under PyPy: the browser tests run from the CPython venv, and start
# the event display's server under both interpreters themselves.
collect_ignore = ["test_view_browser.py"] if sys.implementation.name == "pypy" else []
