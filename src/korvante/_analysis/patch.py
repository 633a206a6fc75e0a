"""Patches: the edits that turn one network into another, as data to store, review and apply.

A patch holds what a comparison sees (header values, lookup-table cells, field declarations, and
node and link rows added, removed or changed), each changed value beside the value it replaces,
so that applying it can check that the network it meets is the one it was made against. Rows are
addressed by key (``N``; ``A``, ``B``) and, where a key repeats, by their place among the rows of
that key, as ``diff`` pairs them. The edits are held in columns, so that a patch of a hundred
thousand edits is made, applied and compared with whole-array NumPy operations; the file format
is in patch_json, applying in patch_apply and comparing patches in conflicts.
"""

from __future__ import annotations

import os
from collections import Counter
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, Union, overload

import numpy as np
import numpy.typing as npt

from .._network.read import as_network
from .._tables.keys import KEY_COLUMNS, Groups, KeyCodec, Positions, TableName
from .._tables.strings import StringColumn, concat
from .._tables.table import Column, Field, Table
from .._tables.views import counted

if TYPE_CHECKING:
    from .._draw.explore import MapView
    from .._network.network import Network
    from .._network.sources import Source
    from .diff import NetworkDiff, TableDiff
    from .patch_apply import ApplyReport, OnMismatch

SET, ADD, REMOVE = 0, 1, 2
ACTIONS = ("set", "add", "remove")
TABLES: tuple[TableName, ...] = ("nodes", "links")
LOOKUPS = ("speed", "capacity")
HEADER_NAMES = ("banner", "run_id", "zones", "left_drive")
HeaderValue = Union[str, int, bool]
# A field as the patch expects it before and after: None where the field is absent. A string
# field without max_size is one of any size.
Declaration = tuple[Union[Field, None], Union[Field, None]]


@dataclass(frozen=True, eq=False)
class Values:
    """Values that a table's edits give, all numbers or all strings: one per edit and field,
    ordered by edit, then field."""

    edit: Positions  # the edit each value belongs to
    field: Positions  # the field, as its place in TableEdits.fields
    value: Column  # float64 array or StringColumn

    @classmethod
    def of(cls, edit: npt.ArrayLike, field: npt.ArrayLike, value: Column) -> Values:
        edits = np.asarray(edit, dtype=np.intp)
        fields = np.asarray(field, dtype=np.intp)
        order = np.lexsort((fields, edits))
        if len(order) and bool(np.all(order == np.arange(len(order)))):
            return cls(edits, fields, value)
        return cls(edits[order], fields[order], taken(value, order))

    @classmethod
    def empty(cls, strings: bool) -> Values:
        nothing = np.zeros(0, dtype=np.intp)
        return cls(nothing, nothing, no_strings() if strings else np.zeros(0))

    def __len__(self) -> int:
        return len(self.edit)

    def take(self, rows: Positions, edits: Positions | None = None) -> Values:
        """The values at the given rows, with their edits renumbered through ``edits``."""
        edit = self.edit[rows] if edits is None else edits[self.edit[rows]]
        return Values(edit, self.field[rows], taken(self.value, rows))

    def equals(self, other: Values) -> bool:
        return (np.array_equal(self.edit, other.edit) and np.array_equal(self.field, other.field)
                and same_column(self.value, other.value))


@dataclass(frozen=True, eq=False)
class TableEdits:
    """The edits of one table, in the patch's order.

    Edit i addresses the row with key ``keys[...][i]`` (a negative node number is provisional:
    applying gives it a free number) that is the ``nth[i]``-th (from 0) of the rows holding that
    key, and sets values of it, adds it or removes it (``action``). ``declared`` holds each field
    the edits use or the patch changes, as the patch expects it before and after; ``new_*``
    hold the values set or added, ``old_*`` the values expected before (optional for a set,
    none for an addition).
    """

    table: TableName
    keys: dict[str, npt.NDArray[np.int32]]
    nth: npt.NDArray[np.int32]
    action: npt.NDArray[np.uint8]
    declared: dict[str, Declaration]
    new_numbers: Values
    new_strings: Values
    old_numbers: Values
    old_strings: Values

    @classmethod
    def empty(cls, table: TableName) -> TableEdits:
        return cls(table, {name: np.zeros(0, dtype=np.int32) for name in KEY_COLUMNS[table]},
                   np.zeros(0, dtype=np.int32), np.zeros(0, dtype=np.uint8), {},
                   Values.empty(False), Values.empty(True), Values.empty(False),
                   Values.empty(True))

    @property
    def fields(self) -> tuple[str, ...]:
        return tuple(self.declared)

    def __len__(self) -> int:
        return len(self.nth)

    def counts(self) -> Counter[str]:
        found = np.bincount(self.action, minlength=len(ACTIONS))
        return Counter({name: int(found[i]) for i, name in enumerate(ACTIONS)})

    def values(self) -> tuple[Values, Values, Values, Values]:
        return self.new_numbers, self.new_strings, self.old_numbers, self.old_strings

    def equals(self, other: TableEdits) -> bool:
        return (self.declared == other.declared
                and all(np.array_equal(self.keys[k], other.keys[k]) for k in self.keys)
                and np.array_equal(self.nth, other.nth)
                and np.array_equal(self.action, other.action)
                and all(x.equals(y) for x, y in zip(self.values(), other.values())))


@dataclass(frozen=True, eq=False)
class Cells:
    """Lookup-table cells the patch sets: ``table`` 0 for speed, 1 for capacity; ``old`` is
    checked only where ``checked`` is true."""

    table: npt.NDArray[np.uint8]
    row: npt.NDArray[np.int64]
    column: npt.NDArray[np.int64]
    new: npt.NDArray[np.float64]
    old: npt.NDArray[np.float64]
    checked: npt.NDArray[np.bool_]

    def __len__(self) -> int:
        return len(self.table)

    def equals(self, other: Cells) -> bool:
        return (all(np.array_equal(getattr(self, k), getattr(other, k))
                    for k in ("table", "row", "column", "checked"))
                and same_column(self.new, other.new) and same_column(self.old, other.old))


class Patch:
    """The edits that turn one network into another: made by ``NetworkDiff.to_patch``, read by
    ``korvante.read_patch``, written by ``write``, applied by ``apply`` (or
    ``korvante.apply``), compared with others by ``korvante.conflicts``.

    A patch is false when it holds no edit. ``summary()`` counts its edits; the file it writes
    (see the guide) shows each of them, one a line.
    """

    __slots__ = ("_name", "_description", "_header", "_lookups", "_nodes", "_links")

    _name: str
    _description: str | None
    _header: dict[str, tuple[HeaderValue | None, HeaderValue]]
    _lookups: Cells
    _nodes: TableEdits
    _links: TableEdits

    def __init__(self) -> None:
        raise TypeError("korvante.Patch cannot be created directly; patches come from "
                        "korvante.diff(a, b).to_patch() and korvante.read_patch()")

    @classmethod
    def _make(cls, name: str, description: str | None,
              header: dict[str, tuple[HeaderValue | None, HeaderValue]], lookups: Cells,
              nodes: TableEdits, links: TableEdits) -> Patch:
        patch = object.__new__(cls)
        patch._name, patch._description = name, description
        patch._header, patch._lookups, patch._nodes, patch._links = header, lookups, nodes, links
        return patch

    @property
    def name(self) -> str:
        """The patch's name: how errors, reports and conflicts name it."""
        return self._name

    @property
    def description(self) -> str | None:
        return self._description

    def _edits(self, table: TableName) -> TableEdits:
        return self._nodes if table == "nodes" else self._links

    def __bool__(self) -> bool:
        return bool(self._header or len(self._lookups) or len(self._nodes) or len(self._links)
                    or any(old != new for t in TABLES for old, new in
                           self._edits(t).declared.values()))

    def summary(self) -> str:
        """A few lines of counts: header values, lookup cells, fields, rows of each table."""
        lines = [f"patch {self._name!r}" + ("" if self else ": no edits")]
        if self._description:
            lines.append(f"  {self._description}")
        if self._header:
            lines.append(f"  header: {', '.join(self._header)}")
        if len(self._lookups):
            cells = np.bincount(self._lookups.table, minlength=2)
            lines.append(f"  lookup tables: {counted(len(self._lookups), 'cell')} (" + ", ".join(
                f"{name} {cells[i]}" for i, name in enumerate(LOOKUPS) if cells[i]) + ")")
        for table in TABLES:
            edits = self._edits(table)
            changes = Counter(field_change(old, new) for old, new in edits.declared.values())
            fields = ", ".join(f"{changes[c]} {c}" for c in ("added", "removed", "retyped",
                                                              "resized") if changes[c])
            if fields:
                lines.append(f"  {table} fields: {fields}")
            if len(edits):
                counts = edits.counts()
                lines.append(f"  {table}: {counts['add']} added, {counts['remove']} removed, "
                             f"{counts['set']} changed")
        return "\n".join(lines)

    def __repr__(self) -> str:
        return f"korvante.Patch {self.summary()[len('patch '):]}"

    def equals(self, other: Patch) -> bool:
        """Same name, description and edits, every value the same to the bit."""
        return (isinstance(other, Patch) and self._name == other._name
                and self._description == other._description
                and header_equal(self._header, other._header)
                and self._lookups.equals(other._lookups)
                and self._nodes.equals(other._nodes) and self._links.equals(other._links))

    def to_json(self) -> str:
        """The patch as the text ``write`` writes (UTF-8 JSON, one line per edit)."""
        from .patch_json import patch_text

        return patch_text(self)

    @staticmethod
    def json_schema() -> dict[str, Any]:
        """The JSON Schema (draft 2020-12) of the file ``write`` writes, for editors and other
        tools; ``read_patch`` checks everything it describes, and more (see the guide)."""
        from .patch_json import json_schema

        return json_schema()

    def write(self, path: str | os.PathLike[str], /) -> None:
        """Writes the patch as JSON (see the guide for its format); an existing file is replaced
        only by a complete new one."""
        from .patch_json import write_patch

        write_patch(self, path)

    @overload
    def apply(self, base: Network | Source, /, *, on_mismatch: OnMismatch = ...,
              new_ids_from: int | None = ..., report: Literal[False] = ...) -> Network: ...

    @overload
    def apply(self, base: Network | Source, /, *, on_mismatch: OnMismatch = ...,
              new_ids_from: int | None = ...,
              report: Literal[True]) -> tuple[Network, ApplyReport]: ...

    def apply(self, base: Network | Source, /, *, on_mismatch: OnMismatch = "error",
              new_ids_from: int | None = None,
              report: bool = False) -> Network | tuple[Network, ApplyReport]:
        """The base with this patch applied; see ``korvante.apply``."""
        from .patch_apply import apply_patches

        return apply_patches(base, [self], on_mismatch, new_ids_from, report, stacklevel=2)

    def explore(self, base: Network | Source, /, column: str | None = None, *,
                x: str | None = None, y: str | None = None, width: int | str | None = None,
                title: str | None = None, on_mismatch: OnMismatch = "error") -> MapView:
        """An interactive map of what the patch changes on the base, coloured as the map of a
        comparison (added, removed, changed, unchanged); ``column``, ``x``, ``y`` and ``width``
        as for ``korvante.explore``, ``on_mismatch`` as for ``apply``. The title is the
        patch's name unless given."""
        from .diff import diff
        from .patch_apply import apply

        network = as_network(base, "base")
        scenario = apply(network, self, on_mismatch=on_mismatch)
        return diff(network, scenario).explore(column, x=x, y=y, width=width,
                                               title=self._name if title is None else title)


def field_change(old: Field | None, new: Field | None) -> str:
    """How a declaration changes: "added", "removed", "retyped", "resized" or "same"."""
    if old is None:
        return "added"
    if new is None:
        return "removed"
    if old.type != new.type:
        return "retyped"
    return "resized" if old.max_size != new.max_size else "same"


def header_equal(a: dict[str, tuple[HeaderValue | None, HeaderValue]],
                 b: dict[str, tuple[HeaderValue | None, HeaderValue]]) -> bool:
    # True == 1 in Python: compare the types too.
    return a.keys() == b.keys() and all(
        [(type(v), v) for v in a[k]] == [(type(v), v) for v in b[k]] for k in a)


# ---- columns ------------------------------------------------------------------------------------

def no_strings() -> StringColumn:
    return StringColumn(np.zeros(1, dtype=np.int64), np.zeros(0, dtype=np.uint8))


def taken(column: Column, rows: Positions) -> Column:
    return column.take(rows) if isinstance(column, StringColumn) else column[rows]


def same_column(a: Column, b: Column) -> bool:
    """Same values, numbers compared to the bit."""
    if isinstance(a, StringColumn) or isinstance(b, StringColumn):
        return isinstance(a, StringColumn) and isinstance(b, StringColumn) and a.equals(b)
    return np.array_equal(np.asarray(a, np.float64).view(np.uint64),
                          np.asarray(b, np.float64).view(np.uint64))


def joined_values(parts: list[Column], strings: bool) -> Column:
    if strings:
        return concat([p for p in parts if isinstance(p, StringColumn)] or [no_strings()])
    return np.concatenate([np.zeros(0), *[p for p in parts if isinstance(p, np.ndarray)]])


def occurrences(table: Table, side: TableName, repeats: bool) -> npt.NDArray[np.int32]:
    """Each row's place among the rows holding its key, from 0 (all 0 without ``repeats``)."""
    if not repeats:
        return np.zeros(len(table), dtype=np.int32)
    codec = KeyCodec.fit([table], KEY_COLUMNS[side])
    groups = Groups.of(codec.encode(table), codec.span)
    places = np.empty(len(table), dtype=np.int32)
    places[groups.order] = groups.occurrence()
    return places


# ---- a patch from a comparison ------------------------------------------------------------------

def patch_of(result: NetworkDiff, a: Network, b: Network, name: str,
             description: str | None) -> Patch:
    """The patch that turns a into b, holding every difference the comparison found."""
    if not isinstance(name, str) or not name:
        raise TypeError(f"name must be a non-empty str (got {name!r})")
    if description is not None and not isinstance(description, str):
        raise TypeError(f"description must be a str or None, not {type(description).__name__}")
    header = {n: (getattr(a, n), getattr(b, n)) for n in result.header["name"].tolist()}
    lookups = result.lookups
    cells = Cells(
        (lookups["table"] == "capacity").astype(np.uint8), np.asarray(lookups["row"]),
        np.asarray(lookups["column"]), np.asarray(lookups["new"]), np.asarray(lookups["old"]),
        np.ones(len(lookups), dtype=bool))
    return Patch._make(name, description, header, cells,
                       table_edits("nodes", a.nodes, b.nodes, result.nodes),
                       table_edits("links", a.links, b.links, result.links))


class Collected:
    """The values of one kind, gathered from several sources before they become Values."""

    def __init__(self, strings: bool) -> None:
        self.strings = strings
        self.edits: list[Positions] = []
        self.fields: list[Positions] = []
        self.values: list[Column] = []

    def add(self, edits: Positions, field: int | Positions, values: Column) -> None:
        self.edits.append(edits)
        self.fields.append(np.broadcast_to(np.asarray(field, dtype=np.intp), len(edits)))
        self.values.append(values)

    def result(self, renumbered: Positions) -> Values:
        edits = np.concatenate([np.zeros(0, dtype=np.intp), *self.edits]).astype(np.intp)
        fields = np.concatenate([np.zeros(0, dtype=np.intp), *self.fields]).astype(np.intp)
        return Values.of(renumbered[edits], fields, joined_values(self.values, self.strings))


def table_edits(side: TableName, a: Table, b: Table, found: TableDiff) -> TableEdits:
    """The edits of one table: b's rows with changed values (and values of fields that b adds
    or retypes), a's removed rows with their values, b's added rows with theirs."""
    before = {f.name: f for f in a.fields}
    after = {f.name: f for f in b.fields}
    fresh = [f.name for f in b.fields
             if f.name not in before or before[f.name].type != f.type]
    used: dict[str, None] = {}  # the fields the edits use, in order
    for name in [*after, *before]:
        if before.get(name) != after.get(name):
            used[name] = None

    counts = found.duplicates.to_numpy()
    places_a = occurrences(a, side, bool(np.any(counts["count_a"] > 1)))
    places_b = occurrences(b, side, bool(np.any(counts["count_b"] > 1)))

    # Changed rows of b: those with a changed value, and the matched rows whose value of a
    # field new to them is not the default (0, or "").
    changes = [found.numeric_changes, found.string_changes]
    changed_fields = [table["field"].tolist() for table in changes]
    for names_of in changed_fields:
        used.update(dict.fromkeys(names_of))
    matched = np.ones(len(b), dtype=bool)
    matched[found.added_rows] = False
    fresh_rows = {name: np.flatnonzero(matched & not_default(b.column(name))) for name in fresh}
    if len(found.removed):
        used.update(dict.fromkeys(before))
    if len(found.added):
        used.update(dict.fromkeys(after))
    used.update(dict.fromkeys(n for n, rows in fresh_rows.items() if len(rows)))
    names = sorted(used, key=[*after, *before].index)
    code = {name: i for i, name in enumerate(names)}

    set_rows = np.unique(np.concatenate([
        np.zeros(0, dtype=np.int64), *(np.asarray(t["row_b"]) for t in changes),
        *fresh_rows.values()])).astype(np.intp)
    removed = np.asarray(found.removed_rows, dtype=np.intp)
    added = np.asarray(found.added_rows, dtype=np.intp)
    key_names = KEY_COLUMNS[side]
    keys = {k: np.concatenate([b[k][set_rows], a[k][removed], b[k][added]]).astype(np.int32)
            for k in key_names}
    nth = np.concatenate([places_b[set_rows], places_a[removed], places_b[added]]).astype(np.int32)
    action = np.repeat(np.array([SET, REMOVE, ADD], dtype=np.uint8),
                       [len(set_rows), len(removed), len(added)])
    # Edits sorted by key, then place, then action, so that a patch made again after a small
    # change differs from the first by a few lines.
    sort_keys: list[npt.NDArray[Any]] = [action, nth, *(keys[k] for k in reversed(key_names))]
    order = np.lexsort(sort_keys)
    renumbered = np.empty(len(order), dtype=np.intp)
    renumbered[order] = np.arange(len(order))

    new = [Collected(False), Collected(True)]
    old = [Collected(False), Collected(True)]
    for kind, table in enumerate(changes):
        edits = np.searchsorted(set_rows, np.asarray(table["row_b"]))
        fields = np.array([code[n] for n in changed_fields[kind]], dtype=np.intp)
        new[kind].add(edits, fields, table.column("new"))
        old[kind].add(edits, fields, table.column("old"))
    for name, rows in fresh_rows.items():
        column = b.column(name)
        new[isinstance(column, StringColumn)].add(np.searchsorted(set_rows, rows), code[name],
                                                  taken(column, rows))
    start = len(set_rows)
    for field in a.fields if len(removed) else ():
        column = a.column(field.name)
        old[isinstance(column, StringColumn)].add(start + np.arange(len(removed)),
                                                  code[field.name], taken(column, removed))
    start += len(removed)
    for field in b.fields if len(added) else ():
        column = b.column(field.name)
        new[isinstance(column, StringColumn)].add(start + np.arange(len(added)),
                                                  code[field.name], taken(column, added))

    return TableEdits(
        side, {k: v[order] for k, v in keys.items()}, nth[order], action[order],
        {name: (before.get(name), after.get(name)) for name in names},
        new[0].result(renumbered), new[1].result(renumbered),
        old[0].result(renumbered), old[1].result(renumbered))


def not_default(column: Column) -> npt.NDArray[np.bool_]:
    """Where a column holds something other than a new field's value, 0.0 (to the bit) or ""."""
    if isinstance(column, StringColumn):
        result: npt.NDArray[np.bool_] = column.lengths() > 0
    else:
        result = np.asarray(column, dtype=np.float64).view(np.uint64) != 0
    return result


# ---- keys ---------------------------------------------------------------------------------------

def key_codes(table: TableName, keys: dict[str, npt.NDArray[np.int32]]) -> npt.NDArray[np.int64]:
    """One int64 per key that is the same in every patch and network: N, or A and B side by
    side (each below 2**31)."""
    if table == "nodes":
        return keys["N"].astype(np.int64)
    return keys["A"].astype(np.int64) << 31 | keys["B"].astype(np.int64)


def key_text(table: TableName, key: tuple[int, ...], nth: int = 0) -> str:
    """A row's key as messages show it: "N=5", "A=2, B=3", "A=2, B=3, nth=2"."""
    text = ", ".join(f"{name}={value}" for name, value in zip(KEY_COLUMNS[table], key))
    return text + (f", nth={nth + 1}" if nth else "")
