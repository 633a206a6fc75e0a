"""`python -m korvante` runs the `korvante` command."""

import sys

from ._cli import main

sys.exit(main())
