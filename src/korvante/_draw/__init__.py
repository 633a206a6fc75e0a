"""Drawing: pictures and interactive maps of networks and of their comparisons.

The colours of links by a field, shared by both (colours), pictures with matplotlib (plot), and
the self-contained map page with its data, renderer script and style (explore).

Imports: `korvante._network`, `korvante._tables` and below, and `korvante._analysis` for what a
map draws of it (a comparison); never `_io` or `_cli`.
"""
