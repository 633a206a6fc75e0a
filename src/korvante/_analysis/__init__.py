"""Analysis: what a network holds and how networks differ, beside `korvante._io` and
`korvante._draw`.

Comparisons of two networks (diff), checks of a network's content (checks), and edits: a part
of a network, two merged, nodes renumbered, link lengths (edit).

Imports: `korvante._network`, `korvante._tables` and below; never `_io`, `_draw` or `_cli`.
The convenience methods (`NetworkDiff.explore`) import the drawing module in one line when
called.
"""
