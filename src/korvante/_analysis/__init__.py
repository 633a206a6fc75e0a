"""Analysis: what a network holds and how networks differ, beside `korvante._io` and
`korvante._draw`.

Comparisons of two networks (diff), checks of a network's content (checks), edits: a part of a
network, two merged, nodes renumbered, link lengths (edit), and patches: a comparison as edits to
store (patch, patch_json), apply in order (patch_apply) and check against each other
(conflicts).

Imports: `korvante._network`, `korvante._tables` and below; never `_io`, `_draw` or `_cli`.
The convenience methods (`NetworkDiff.explore`) import the drawing module in one line when
called.
"""
