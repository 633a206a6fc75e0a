"""Interchange: networks to and from other formats and tools, beside `korvante._analysis` and
`korvante._draw`.

Folders of CSV or Parquet tables (folders, with the exact CSV of exact_csv and korvante.json of
sidecar, which GMNS folders share), GMNS folders (gmns), GIS files in and out (gis_read,
gis_write, and gis_files for how they are named), graphs for routing (graph), many files read
as one table (many), and the node ids of other tools' tables (ids).

Imports: `korvante._network`, `korvante._tables` and below; never `_analysis`, `_draw` or
`_cli`.
"""
