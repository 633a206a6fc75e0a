"""Tables: the lowest layer of the package.

`Table` and `Field` (table), packed UTF-8 string columns as Arrow lays them out (strings), any
caller's table turned into a network table and checked column by column (convert), the text and
HTML views of tables (views), row keys folded into sortable codes (keys), and the optional
libraries with their minimum versions (optional).

Imports: the standard library, NumPy, `_korvante` and `korvante._native`, and optional
libraries inside the functions that need them; nothing else of the package.
"""
