"""`python -m tavroacq_tools ...` runs the `tavroacq` command."""

import sys

from tavroacq_tools.cli import main

sys.exit(main())
