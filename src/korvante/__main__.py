"""`python -m korvante` runs the `korvante` command."""

import sys

from ._cli.main import main

sys.exit(main())
