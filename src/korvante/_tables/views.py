"""Text and HTML views of tables: aligned columns with their types and the first and last rows.

A file's text is shown, never obeyed: control characters in values and names are escaped as
repr writes them, so that none reaches a terminal and each row stays one line.
"""

from __future__ import annotations

import html
import math
from collections.abc import Collection
from typing import TYPE_CHECKING, Any

from .strings import StringColumn

if TYPE_CHECKING:
    from .table import Table

PREVIEW_ROWS = 10  # a longer table shows its first and last PREVIEW_ROWS // 2 rows
MAX_CELL = 32


# The control characters (C0, DEL and C1), each to its escape as repr writes it ("\n", "\x1b",
# "\x9b").
CONTROL_ESCAPES = {code: repr(chr(code))[1:-1]
                   for code in (*range(0x20), *range(0x7F, 0xA0))}


def printable(text: str) -> str:
    """The text with its control characters escaped: ESC ] 0 ; ... BEL sets a terminal's title,
    ESC [ 2 J clears its screen, a line feed or a carriage return makes or overwrites a line."""
    return text.translate(CONTROL_ESCAPES)


def counted(count: int, noun: str) -> str:
    """The count and its noun: "1 link", "2 links"."""
    return f"{count} {noun}{'' if count == 1 else 's'}"


def type_label(table: Table, name: str) -> str:
    column = table.column(name)
    if isinstance(column, StringColumn):
        size = table._field(name).max_size
        return "str" if size is None else f"str[{size}]"
    return str(column.dtype)


def cell_text(value: Any) -> str:
    if isinstance(value, float):
        text = repr(value) if math.isfinite(value) else str(value)
    else:
        text = printable(str(value))
    return text if len(text) <= MAX_CELL else text[: MAX_CELL - 1] + "…"


def preview_rows(table: Table, limit: int) -> list[list[str] | None]:
    """The cells of the rows shown, with None where rows are left out."""
    rows = len(table)
    if rows <= limit:
        shown = [range(rows)]
    else:
        shown = [range(limit // 2), range(rows - limit // 2, rows)]
    result: list[list[str] | None] = []
    for part in shown:
        if result:
            result.append(None)
        if len(part) == 0:
            continue
        piece = table.slice(part.start, len(part))
        columns = [piece[name].tolist() for name in table.column_names]
        result.extend([cell_text(c[i]) for c in columns] for i in range(len(part)))
    return result


def aligned(rows: list[list[str]], right: Collection[int] = ()) -> list[str]:
    """Rows of cells as lines, each column as wide as its widest cell (the `right` ones aligned
    to the right)."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  ".join(cell.rjust(w) if i in right else cell.ljust(w)
                      for i, (cell, w) in enumerate(zip(row, widths))).rstrip() for row in rows]


def aligned_lines(table: Table, limit: int) -> list[str]:
    """The header, the types and the rows of a table."""
    names = table.column_names
    grid = [[printable(n) for n in names], [type_label(table, n) for n in names]]
    grid += [cells if cells is not None else ["…"] * len(names)
             for cells in preview_rows(table, limit)]
    return aligned(grid)


def table_text(table: Table) -> str:
    shape = f"{len(table)} rows, {len(table.column_names)} columns"
    if not table.column_names:
        return f"korvante.Table: {shape}"
    return "\n".join([f"korvante.Table: {shape}", *aligned_lines(table, PREVIEW_ROWS)])


def table_html(table: Table) -> str:
    names = table.column_names
    head = "".join(
        f"<th>{html.escape(printable(n))}<br>"
        f"<small>{html.escape(type_label(table, n))}</small></th>" for n in names
    )
    body = []
    for cells in preview_rows(table, PREVIEW_ROWS):
        if cells is None:
            body.append(f"<tr><td colspan='{max(len(names), 1)}'>…</td></tr>")
        else:
            body.append("<tr>" + "".join(f"<td>{html.escape(c)}</td>" for c in cells) + "</tr>")
    return (
        f"<div><small>korvante.Table: {len(table)} rows, {len(names)} columns</small>"
        f"<table><thead><tr>{head}</tr></thead><tbody>{''.join(body)}</tbody></table></div>"
    )
