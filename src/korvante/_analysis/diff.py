"""Scenario comparison: how network b differs from network a, down to each value.

Rows are matched by key (``N`` for nodes, ``A`` and ``B`` for links); when a key is held by
several rows, the k-th of them in a is matched with the k-th in b. Everything is done with
sorting and gathering in NumPy, one operation over all rows at a time, so that comparing two
networks costs about as much as reading them.
"""

from __future__ import annotations

import math
import numbers
from collections import Counter
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, TypeVar

import numpy as np
import numpy.typing as npt

from .._network.read import as_network
from .._tables.keys import KEY_COLUMNS, Groups, KeyCodec, Positions, TableName
from .._tables.strings import StringColumn, concat
from .._tables.table import Column, Field, Floats, Table, read_only
from .._tables.views import counted

if TYPE_CHECKING:
    from .._draw.explore import MapView
    from .._network.network import Network
    from .._network.sources import Source
    from .patch import Patch

Scalar = TypeVar("Scalar", bound=np.generic)

HEADER_VALUES = ("banner", "run_id", "zones", "left_drive")
TEXT_HEADER_VALUES = ("banner", "run_id")
LOOKUP_TABLES = ("speed", "capacity")
SCHEMA_CHANGES = ("added", "removed", "type", "max_size")
# The most string bytes compared in one step: it bounds the index arrays that gathering builds.
CHUNK_BYTES = 1 << 24


@dataclass(frozen=True, eq=False)
class TableDiff:
    """How the node or the link table of b differs from that of a.

    ``added`` holds the rows of b that have no partner in a, ``removed`` the rows of a that have
    none in b, each with all its columns (``added_rows`` and ``removed_rows`` are their
    positions). ``numeric_changes`` and ``string_changes`` hold every value that differs between
    two matched rows, one row per value: the key columns, ``field``, ``old`` (a's value), ``new``
    (b's value), and the positions ``row_a`` and ``row_b``; ``old`` and ``new`` are float64 in
    the first and str in the second. ``duplicates`` holds each key that more than one row of a or
    of b holds, with those counts in ``count_a`` and ``count_b``. ``changed_rows`` counts the
    matched pairs with at least one changed value.
    """

    table: TableName
    added: Table
    removed: Table
    added_rows: npt.NDArray[np.int64]
    removed_rows: npt.NDArray[np.int64]
    numeric_changes: Table
    string_changes: Table
    duplicates: Table
    changed_rows: int

    def __bool__(self) -> bool:
        """Whether any row was added or removed or any value changed (repeated keys alone are
        no difference: they are matched in their order)."""
        return any(map(len, (self.added, self.removed, self.numeric_changes,
                             self.string_changes)))

    def summary(self) -> str:
        """One line: the counts of rows added, removed and changed, and of repeated keys."""
        if self:
            values = len(self.numeric_changes) + len(self.string_changes)
            text = (f"{len(self.added)} added, {len(self.removed)} removed, "
                    f"{self.changed_rows} changed ({counted(values, 'value')})")
        else:
            text = "same"
        if len(self.duplicates):
            text += f"; {counted(len(self.duplicates), 'key')} repeated"
        return f"{self.table}: {text}"


@dataclass(frozen=True, eq=False, repr=False)
class NetworkDiff:
    """How network b differs from network a; false exactly when nothing differs.

    ``header``: the header values that differ (``name``, ``old``, ``new``, as text).
    ``lookups``: the lookup table cells that differ (``table``, ``row``, ``column``, ``old``,
    ``new``; ``row`` and ``column`` index ``Network.speed`` / ``Network.capacity``).
    ``schema``: the fields added, removed, or declared with another type or max_size
    (``table``, ``field``, ``change``, ``old``, ``new``; a declaration reads ``numeric`` or
    ``string[SIZE]``, and is empty on the side that lacks the field). ``nodes`` and ``links``:
    a TableDiff each. ``atol`` and ``rtol`` are the tolerances the comparison used. Row order
    and field order are not compared.
    """

    header: Table
    lookups: Table
    schema: Table
    nodes: TableDiff
    links: TableDiff
    atol: float
    rtol: float
    _a: Network = field(repr=False)  # the networks compared, for the map
    _b: Network = field(repr=False)

    def __bool__(self) -> bool:
        return bool(len(self.header) or len(self.lookups) or len(self.schema) or self.nodes
                    or self.links)

    def summary(self) -> str:
        """A few lines of counts: header values, lookup cells, schema changes, rows."""
        title = "differences found" if self else "no differences"
        if self.atol or self.rtol:
            title += f" (atol={self.atol:g}, rtol={self.rtol:g})"
        cells = Counter(self.lookups["table"].tolist())
        lookups = ", ".join(f"{name} {cells[name]}" for name in LOOKUP_TABLES if cells[name])
        return "\n".join([
            title,
            f"  header: {header_summary(self.header)}",
            f"  lookup tables: {counted(len(self.lookups), 'cell')} ({lookups})"
            if lookups else "  lookup tables: same",
            f"  schema: {schema_summary(self.schema)}",
            f"  {self.nodes.summary()}",
            f"  {self.links.summary()}",
        ])

    def __repr__(self) -> str:
        return f"korvante.NetworkDiff: {self.summary()}"

    def explore(self, /, column: str | None = None, *, x: str | None = None,
                y: str | None = None, width: int | str | None = None,
                title: str | None = None) -> MapView:
        """An interactive map of the comparison; see ``korvante.explore``."""
        from .._draw.explore import explore_diff

        return explore_diff(self, self._a, self._b, column, x=x, y=y, width=width, title=title)

    def to_patch(self, *, name: str, description: str | None = None) -> Patch:
        """The edits that turn a into b, as a ``korvante.Patch``: every difference this
        comparison found (those within its tolerances are not differences), each changed value
        with its old value, and the values of the fields that b adds or retypes."""
        from .patch import patch_of

        return patch_of(self, self._a, self._b, name, description)


def header_summary(header: Table) -> str:
    """Each changed header value with its old and new value: "zones 0 → 3264"."""
    def shown(name: str, value: str) -> str:
        return repr(value) if name in TEXT_HEADER_VALUES else value
    return ", ".join(f"{name} {shown(name, old)} → {shown(name, new)}" for name, old, new in
                     zip(*(header[k].tolist() for k in ("name", "old", "new")))) or "same"


def schema_summary(schema: Table) -> str:
    tables, changes = schema["table"].tolist(), schema["change"].tolist()
    parts = []
    for side in KEY_COLUMNS:
        counts = Counter(c for t, c in zip(tables, changes) if t == side)
        if counts:
            listed = ", ".join(f"{counts[c]} {c}" for c in SCHEMA_CHANGES if counts[c])
            parts.append(f"{side} {listed}")
    return "; ".join(parts) or "same"


def diff(a: Network | Source, b: Network | Source, /, *, atol: float = 0.0,
         rtol: float = 0.0) -> NetworkDiff:
    """How network b differs from network a (each a Network, a path, a bytes-like object
    or a binary file object).

    Numeric values (fields and lookup cells) are equal when both are NaN, both the same
    infinity, or both finite with ``|old - new| <= atol + rtol * |new|``, as ``numpy.isclose``
    has it; the default tolerances of 0 ask for exact equality. Strings are compared byte for byte.
    """
    atol, rtol = tolerance(atol, "atol"), tolerance(rtol, "rtol")
    old, new = as_network(a, "a"), as_network(b, "b")
    return NetworkDiff(
        header=header_changes(old, new),
        lookups=lookup_changes(old, new, atol, rtol),
        schema=schema_changes(old, new),
        nodes=table_diff("nodes", old.nodes, new.nodes, atol, rtol),
        links=table_diff("links", old.links, new.links, atol, rtol),
        atol=atol,
        rtol=rtol,
        _a=old,
        _b=new,
    )


def tolerance(value: float, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    value = float(value)
    if not (math.isfinite(value) and value >= 0):
        raise ValueError(f"{name} must be a finite number of 0 or more (got {value})")
    return value


def differing(old: Floats, new: Floats, atol: float, rtol: float) -> Positions:
    """Where two float arrays differ: NaN equals NaN, an infinity only the same infinity, and
    the tolerances apply between finite values (an infinity would make any tolerance infinite)."""
    candidates = np.flatnonzero(old != new)
    x, y = old[candidates], new[candidates]
    same = np.isnan(x) & np.isnan(y)
    if atol or rtol:
        with np.errstate(over="ignore", invalid="ignore"):
            same |= (np.isfinite(x) & np.isfinite(y)
                     & (np.abs(x - y) <= atol + rtol * np.abs(y)))
    return candidates[~same]


def text_table(names: Sequence[str], rows: Sequence[Sequence[str]]) -> Table:
    """A small table of str columns from Python rows."""
    columns = {name: StringColumn.from_texts([row[i] for row in rows])
               for i, name in enumerate(names)}
    return Table._make(columns, rows=len(rows))


# ---- header, lookup tables and schemas ----------------------------------------------------------

def header_changes(old: Network, new: Network) -> Table:
    rows = [(name, str(getattr(old, name)), str(getattr(new, name)))
            for name in HEADER_VALUES if getattr(old, name) != getattr(new, name)]
    return text_table(("name", "old", "new"), rows)


def lookup_changes(old: Network, new: Network, atol: float, rtol: float) -> Table:
    cells, olds, news = [], [], []
    for name in LOOKUP_TABLES:
        x, y = getattr(old, name).ravel(), getattr(new, name).ravel()
        at = differing(x, y, atol, rtol)
        cells.append(at)
        olds.append(x[at])
        news.append(y[at])
    which = joined([np.full(len(at), i) for i, at in enumerate(cells)], np.intp)
    row, column = np.divmod(joined(cells, np.intp), old.speed.shape[1])
    return Table._make({
        "table": StringColumn.from_texts(LOOKUP_TABLES).take(which),
        "row": row.astype(np.int64),
        "column": column.astype(np.int64),
        "old": joined(olds, np.float64),
        "new": joined(news, np.float64),
    })


def declaration(declared: Field | None) -> str:
    if declared is None:
        return ""
    if declared.type == "numeric" or declared.max_size is None:
        return declared.type
    return f"string[{declared.max_size}]"


def schema_changes(old: Network, new: Network) -> Table:
    rows = []
    for side in KEY_COLUMNS:
        before = {f.name: f for f in getattr(old, side).fields}
        after = {f.name: f for f in getattr(new, side).fields}
        for name, declared in before.items():
            other = after.get(name)
            if other is None:
                change = "removed"
            elif other.type != declared.type:
                change = "type"
            elif other.max_size != declared.max_size:
                change = "max_size"
            else:
                continue
            rows.append((side, name, change, declaration(declared), declaration(other)))
        rows += [(side, name, "added", "", declaration(declared))
                 for name, declared in after.items() if name not in before]
    return text_table(("table", "field", "change", "old", "new"), rows)


# ---- rows ---------------------------------------------------------------------------------------

def joined(arrays: Sequence[npt.NDArray[Scalar]], dtype: type[Scalar]) -> npt.NDArray[Scalar]:
    """The arrays one after the other; an empty array of the dtype when there are none."""
    return np.concatenate([np.empty(0, dtype=dtype), *arrays]).astype(dtype, copy=False)


def partners(a: Groups, b: Groups, rows: int) -> Positions:
    """For each of the ``rows`` rows of a, the row of b holding the same key for the same
    time (first, second, ...), or -1."""
    if np.array_equal(a.codes, b.codes):
        in_a, in_b = a.order, b.order
    else:
        # The k-th row of b with a key pairs with the k-th of a, found k places after the
        # first row of a with that key, if a has that many.
        # A place past a's end is no partner: b repeats the key more often than a.
        at = np.searchsorted(a.codes, b.codes)
        if len(b.first) < len(b.codes):
            at += b.occurrence()
        inside = np.flatnonzero(at < len(a.codes))
        found = inside[a.codes[at[inside]] == b.codes[inside]]
        in_a, in_b = a.order[at[found]], b.order[found]
    partner = np.full(rows, -1, dtype=np.intp)
    partner[in_a] = in_b
    return partner


@dataclass(frozen=True)
class Pairs:
    """Matched rows: row ``rows_a[i]`` of a with row ``rows_b[i]`` of b, in the order of a."""

    rows_a: Positions
    rows_b: Positions
    all_of_a: bool  # rows_a is every row of a, so gathering a's columns can be skipped
    all_of_b: bool

    @classmethod
    def of(cls, partner: Positions, rows_b: int) -> Pairs:
        in_a = np.flatnonzero(partner >= 0)
        in_b = partner[in_a]
        return cls(in_a, in_b, len(in_a) == len(partner),
                   len(in_b) == rows_b and bool(np.all(in_b == np.arange(rows_b))))

    def old(self, column: npt.NDArray[Scalar]) -> npt.NDArray[Scalar]:
        return column if self.all_of_a else column[self.rows_a]

    def new(self, column: npt.NDArray[Scalar]) -> npt.NDArray[Scalar]:
        return column if self.all_of_b else column[self.rows_b]


def string_differences(old: StringColumn, new: StringColumn, pairs: Pairs) -> Positions:
    """The pairs whose strings differ, compared as bytes without making Python objects."""
    old_lengths, new_lengths = pairs.old(old.lengths()), pairs.new(new.lengths())
    differ = old_lengths != new_lengths
    alike = np.flatnonzero(~differ & (old_lengths > 0))
    # Pairs of equal lengths gathered side by side share their offsets, so a mismatching byte
    # names its pair through those offsets.
    ends = np.cumsum(old_lengths[alike])
    total = int(ends[-1]) if len(ends) else 0
    for chunk in np.split(alike, np.searchsorted(ends, np.arange(CHUNK_BYTES, total,
                                                                 CHUNK_BYTES))):
        x, y = old.take(pairs.rows_a[chunk]), new.take(pairs.rows_b[chunk])
        bad = np.flatnonzero(x.data != y.data)
        differ[chunk[np.searchsorted(x.offsets, bad, side="right") - 1]] = True
    return np.flatnonzero(differ)


@dataclass
class Changes:
    """The values that differ in the compared fields of one kind (numeric or string)."""

    strings: bool
    fields: list[str] = field(default_factory=list)
    at: list[Positions] = field(default_factory=list)  # the pairs, per field
    old: list[Column] = field(default_factory=list)
    new: list[Column] = field(default_factory=list)

    def add(self, name: str, at: Positions, old: Column, new: Column) -> None:
        if len(at):
            self.fields.append(name)
            self.at.append(at)
            self.old.append(old)
            self.new.append(new)

    def values(self, parts: list[Column], order: Positions) -> Column:
        if self.strings:
            return concat([p for p in parts if isinstance(p, StringColumn)]).take(order)
        return joined([p for p in parts if isinstance(p, np.ndarray)], np.float64)[order]

    def table(self, key_names: tuple[str, ...], a: Table, pairs: Pairs) -> Table:
        """The long form: one row per pair and field, in a's row order, then field order."""
        at = joined(self.at, np.intp)
        order = np.argsort(at, kind="stable")
        which = joined([np.full(len(p), i) for i, p in enumerate(self.at)], np.intp)[order]
        rows_a, rows_b = pairs.rows_a[at[order]], pairs.rows_b[at[order]]
        columns: dict[str, Column] = {name: a[name][rows_a] for name in key_names}
        columns["field"] = StringColumn.from_texts(self.fields).take(which)
        columns["old"] = self.values(self.old, order)
        columns["new"] = self.values(self.new, order)
        columns["row_a"] = rows_a.astype(np.int64)
        columns["row_b"] = rows_b.astype(np.int64)
        return Table._make(columns, rows=len(at))


def table_diff(side: TableName, a: Table, b: Table, atol: float, rtol: float) -> TableDiff:
    key_names = KEY_COLUMNS[side]
    codec = KeyCodec.fit([a, b], key_names)
    groups_a, groups_b = (Groups.of(codec.encode(t), codec.span) for t in (a, b))
    partner = partners(groups_a, groups_b, len(a))
    pairs = Pairs.of(partner, len(b))
    kept = np.zeros(len(b), dtype=bool)
    kept[pairs.rows_b] = True
    removed, added = np.flatnonzero(partner < 0), np.flatnonzero(~kept)

    types = {f.name: f.type for f in b.fields}
    numeric, strings = Changes(strings=False), Changes(strings=True)
    for compared in (f.name for f in a.fields if types.get(f.name) == f.type):
        x, y = a.column(compared), b.column(compared)
        if isinstance(x, StringColumn) and isinstance(y, StringColumn):
            at = string_differences(x, y, pairs)
            strings.add(compared, at, x.take(pairs.rows_a[at]), y.take(pairs.rows_b[at]))
        elif isinstance(x, np.ndarray) and isinstance(y, np.ndarray):
            old, new = pairs.old(x), pairs.new(y)
            at = differing(old, new, atol, rtol)
            numeric.add(compared, at, old[at], new[at])

    repeated = np.union1d(groups_a.repeated(), groups_b.repeated())
    duplicates: dict[str, Column] = dict(codec.decode(repeated))
    duplicates["count_a"] = groups_a.count(repeated)
    duplicates["count_b"] = groups_b.count(repeated)
    return TableDiff(
        table=side,
        added=b.take(added),
        removed=a.take(removed),
        added_rows=read_only(added.astype(np.int64)),
        removed_rows=read_only(removed.astype(np.int64)),
        numeric_changes=numeric.table(key_names, a, pairs),
        string_changes=strings.table(key_names, a, pairs),
        duplicates=Table._make(duplicates, rows=len(repeated)),
        changed_rows=len(np.unique(joined(numeric.at + strings.at, np.intp))),
    )
