"""Imports the engine and prints what it is."""

import _korvante

print(_korvante.__doc__)
