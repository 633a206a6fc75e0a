"""Checks of a network's content that a file may pass and a model still stumble on.

The reader already refuses what the file format cannot hold; these checks find what it can hold
but a modeller rarely means: links to missing nodes, loops, repeated keys, NaN and infinite
values, empty tables. Each check is one pass of NumPy over a whole column.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from .._tables.convert import quoted
from .._tables.keys import KEY_COLUMNS, TableName, table_groups
from .._tables.table import Table, read_only
from .._tables.views import counted

if TYPE_CHECKING:
    from .._network.network import Network

SHOWN = 5  # rows a message shows; a finding always holds all of them
NOUNS: dict[TableName, str] = {"nodes": "node", "links": "link"}


@dataclass(frozen=True, eq=False, repr=False)
class Finding:
    """One problem found by ``validate``, with every row it concerns.

    ``code`` is stable and names the check (see the guide); ``table`` is "nodes" or "links";
    ``field`` names the field of a value check or a rule, else it is None; ``rows`` holds the
    positions of all the rows concerned, ascending, and ``keys`` their key columns (``N``;
    ``A``, ``B``).
    ``message`` counts the rows and shows the first few. A finding of node numbers that no row
    holds (``zone-missing``) has no rows, and its keys hold those numbers.
    """

    code: str
    message: str
    table: TableName
    field: str | None
    rows: npt.NDArray[np.int64]
    keys: Table

    @property
    def count(self) -> int:
        """How many rows (or, without rows, node numbers) the finding concerns."""
        return len(self.keys)

    def __repr__(self) -> str:
        return f"<Finding {self.code}: {self.message}>"


def findings(network: Network) -> Iterator[Finding]:
    """The findings of the checks of rows and values, in the order of their codes: an empty
    node table (``empty-table``), an empty link table, repeated node numbers
    (``duplicate-node``), links whose A or whose B is not a node (``missing-a-node``,
    ``missing-b-node``), links whose two ends are one node (``self-loop``), repeated (A, B)
    pairs (``duplicate-link``), then for each numeric field of the nodes and then of the links
    its NaN values (``nan-value``) and its infinite values (``infinite-value``)."""
    nodes, links = network.nodes, network.links
    tables: tuple[tuple[TableName, Table], ...] = (("nodes", nodes), ("links", links))
    for side, table in tables:
        if not len(table):
            yield finding("empty-table", side, table, np.zeros(0, dtype=np.int64),
                          f"the {NOUNS[side]} table has no rows")
    yield from repeated_keys("duplicate-node", "nodes", nodes, "node number")
    known = np.isin(links["A"], nodes["N"]), np.isin(links["B"], nodes["N"])
    for end, found in zip("AB", known):
        yield from flagged(f"missing-{end.lower()}-node", "links", links, ~found,
                           f"whose {end} is not a node")
    yield from flagged("self-loop", "links", links, links["A"] == links["B"],
                       "whose A and B are the same node")
    yield from repeated_keys("duplicate-link", "links", links, "(A, B) pair")
    for side, table in tables:
        for field in table.fields:
            column = table.column(field.name)
            if field.type != "numeric" or not isinstance(column, np.ndarray):
                continue
            if np.isfinite(column).all():
                continue
            name = quoted(field.name)
            yield from flagged("nan-value", side, table, np.isnan(column),
                               f"with NaN in {name}", field.name)
            yield from flagged("infinite-value", side, table, np.isinf(column),
                               f"with an infinite value in {name}", field.name)


def flagged(code: str, side: TableName, table: Table, mask: npt.NDArray[np.bool_], text: str,
            field: str | None = None, noun: str | None = None) -> Iterator[Finding]:
    """A finding of the rows where ``mask`` holds, if there are any, said as the number of rows
    with its noun (the table's, unless ``noun`` is given) and then ``text`` (which is never read
    as a template: it may hold a field's name)."""
    rows = np.flatnonzero(mask)
    if len(rows):
        yield finding(code, side, table, rows,
                      f"{counted(len(rows), noun or NOUNS[side])} {text}", field)


def repeated_keys(code: str, side: TableName, table: Table, key: str) -> Iterator[Finding]:
    """A finding of every row whose key other rows hold too."""
    _, groups = table_groups(table, side)
    rows = groups.repeated_rows()
    if len(rows):
        keys = len(groups.repeated())
        yield finding(code, side, table, rows,
                      f"{counted(len(rows), NOUNS[side])} share {counted(keys, key)}")


def finding(code: str, side: TableName, table: Table, rows: npt.NDArray[np.intp], text: str,
            field: str | None = None) -> Finding:
    keys = table.select(KEY_COLUMNS[side]).take(rows)
    positions = read_only(rows.astype(np.int64))
    return Finding(code, text + shown(keys, positions), side, field, positions, keys)


def shown(keys: Table, rows: npt.NDArray[np.int64]) -> str:
    """The first rows and their keys, as ``: rows 4 (A=7, B=2), 9 (A=8, B=8) and 3 more``."""
    if not len(rows):
        return ""
    first = keys.head(SHOWN).to_numpy()
    items = [
        f"{row} ({', '.join(f'{name}={values[i]}' for name, values in first.items())})"
        for i, row in enumerate(rows[:SHOWN].tolist())
    ]
    more = f" and {len(rows) - SHOWN} more" if len(rows) > SHOWN else ""
    return f": {'row' if len(rows) == 1 else 'rows'} {', '.join(items)}{more}"


def number_text(value: float) -> str:
    """A number as a modeller writes it: 80, not 80.0; 0.5 as it is."""
    number = float(value)
    return str(int(number)) if number.is_integer() and abs(number) < 1e15 else repr(number)
