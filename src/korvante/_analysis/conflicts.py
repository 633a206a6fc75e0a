"""Patches checked against each other: the pairs of edits that do not commute.

Two edits conflict when applying them in one order differs from applying them in the other (or
fails in one of them). Edits are matched by what they address: a header value, a lookup cell, a
field, a row (key and place among the rows of its key). The rows of all patches are sorted
together once, so that only the few addresses that several patches edit are looked at one by
one. Rows of nodes added with provisional numbers never conflict: each patch's are its own.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, TypeVar

import numpy as np
import numpy.typing as npt

from .._network.read import as_network
from .._tables.keys import KEY_COLUMNS, TableName
from .diff import text_table
from .patch import (
    ADD,
    HEADER_NAMES,
    LOOKUPS,
    REMOVE,
    SET,
    TABLES,
    Patch,
    TableEdits,
    field_change,
    key_codes,
    key_text,
)
from .patch_apply import Call, apply_one, equal, first_new_id
from .patch_json import declaration_json, shown

if TYPE_CHECKING:
    from .._network.network import Network
    from .._network.sources import Source
    from .._tables.table import Table

COLUMNS = ("kind", "first", "second", "table", "key", "field", "first_value", "second_value")
Row = tuple[str, str, str, str, str, str, str, str]
Value = float | str
Item = TypeVar("Item")


@dataclass(frozen=True)
class Pair:
    """Two patches, the earlier one first, and how to write a conflict between them."""

    first: int
    second: int
    names: Sequence[str]

    @classmethod
    def of(cls, x: int, y: int, names: Sequence[str]) -> tuple[Pair, bool]:
        """The pair of patches x and y, and whether they were swapped to put the earlier first."""
        return (cls(x, y, names), False) if x < y else (cls(y, x, names), True)

    def row(self, kind: str, table: str, key: str, field: str, first: str, second: str,
            swapped: bool = False) -> Row:
        if swapped:
            first, second = second, first
        return (kind, self.names[self.first], self.names[self.second], table, key, field,
                first, second)


def same(x: Value, y: Value) -> bool:
    """Equal as diff compares values (NaN equal to NaN)."""
    if isinstance(x, float) and isinstance(y, float):
        return x == y or (x != x and y != y)
    return type(x) is type(y) and x == y


def conflicts(*patches: Patch, base: Network | Source | None = None) -> Table:
    """The pairs of edits of different patches that do not commute, as a Table of str columns:
    ``kind``, ``first`` and ``second`` (the patches' names, in the order given), ``table``,
    ``key``, ``field``, and ``first_value`` and ``second_value`` (what each patch does there).

    The kinds: "different-values" (both set one value, header value, lookup cell or field
    declaration to different values), "removed-changed" (one removes a row the other changes),
    "added-differently" (both add one key with different values), "added-edited" (one adds a row
    the other changes or removes), "field-removed" (one removes or retypes a field whose values
    the other writes), "node-removed" (one removes a node the other adds a link to). Two patches
    that change different fields of one row, set the same new value, or remove the same row do
    not conflict. With ``base``, each patch is also checked against it as ``apply`` checks: each
    mismatch is a row of kind "base-mismatch", with the value the patch expects as
    ``first_value`` and the value found as ``second_value`` (``second`` is empty).
    """
    for number, patch in enumerate(patches):
        if not isinstance(patch, Patch):
            raise TypeError(f"conflicts() takes korvante.Patch objects; argument {number + 1} is "
                            f"a {type(patch).__name__}")
    names = [patch.name for patch in patches]
    twice = next((name for i, name in enumerate(names) if name in names[:i]), None)
    if twice is not None:
        raise ValueError(f"two patches are named {twice!r}; conflicts name each patch by its "
                         "name, so names must differ")
    rows = [*header_conflicts(patches), *lookup_conflicts(patches)]
    for table in TABLES:
        rows += field_conflicts(patches, table)
        rows += row_conflicts(patches, table)
    rows += node_conflicts(patches)
    if base is not None:
        rows += base_mismatches(patches, as_network(base, "base"))
    return text_table(COLUMNS, rows)


def pairs_of(count: int) -> Iterator[tuple[int, int]]:
    return ((i, j) for i in range(count) for j in range(i + 1, count))


def header_conflicts(patches: Sequence[Patch]) -> list[Row]:
    names = [p.name for p in patches]
    rows = []
    for name in HEADER_NAMES:
        given = [(i, p._header[name][1]) for i, p in enumerate(patches) if name in p._header]
        for (i, x), (j, y) in pairs_of_items(given):
            if type(x) is not type(y) or x != y:
                rows.append(Pair(i, j, names).row("different-values", "header", "", name,
                                                  shown(x), shown(y)))
    return rows


def pairs_of_items(items: Sequence[Item]) -> Iterator[tuple[Item, Item]]:
    return ((items[i], items[j]) for i, j in pairs_of(len(items)))


def lookup_conflicts(patches: Sequence[Patch]) -> list[Row]:
    names = [p.name for p in patches]
    cells = [p._lookups for p in patches]
    owner = np.concatenate([np.zeros(0, np.intp), *(np.full(len(c), i) for i, c in
                                                    enumerate(cells))])
    code = np.concatenate([np.zeros(0, np.int64), *((c.table.astype(np.int64) * 1000 + c.row)
                                                   * 1000 + c.column for c in cells)])
    new = np.concatenate([np.zeros(0), *(c.new for c in cells)])
    rows = []
    for group in shared([code], owner):
        for x, y in ((group[i], group[j]) for i, j in pairs_of(len(group))):
            if not equal(new[x:x + 1], new[y:y + 1])[0]:
                table, rest = divmod(int(code[x]), 1_000_000)
                row, column = divmod(rest, 1000)
                rows.append(Pair(int(owner[x]), int(owner[y]), names).row(
                    "different-values", LOOKUPS[table], f"row {row}, column {column}", "",
                    shown(float(new[x])), shown(float(new[y]))))
    return rows


def shared(codes: Sequence[npt.NDArray[np.int64]],
           owner: npt.NDArray[np.intp]) -> Iterator[list[int]]:
    """The positions of each address (the codes side by side) that more than one entry holds,
    in the owners' order."""
    order = np.lexsort((owner, *reversed(codes)))
    starts = np.ones(len(order) + 1, dtype=bool)
    if len(order):
        change = np.zeros(len(order) - 1, dtype=bool)
        for code in codes:
            ordered = code[order]
            change |= ordered[1:] != ordered[:-1]
        starts[1:-1] = change
    starts = np.flatnonzero(starts)
    for start, stop in zip(starts[:-1].tolist(), starts[1:].tolist()):
        if stop - start > 1:
            yield order[start:stop].tolist()


# ---- fields -------------------------------------------------------------------------------------

def written(edits: TableEdits) -> set[str]:
    """The fields whose values a table's edits write."""
    codes = np.concatenate([edits.new_numbers.field, edits.new_strings.field])
    return {edits.fields[c] for c in np.unique(codes).tolist()}


def field_conflicts(patches: Sequence[Patch], table: TableName) -> list[Row]:
    """Declarations changed two ways, and fields removed (or retyped) by one patch whose values
    another writes. Only the fields that some patch changes are looked at pair by pair."""
    names = [p.name for p in patches]
    edits = [p._edits(table) for p in patches]
    changers: dict[str, list[int]] = {}
    for i, e in enumerate(edits):
        for name, (old, new) in e.declared.items():
            if old != new:
                changers.setdefault(name, []).append(i)
    rows = []
    for name, changing in changers.items():
        declared = [edits[i].declared[name][1] for i in changing]
        shown_new = [declaration_json(d) if d is not None else "no field" for d in declared]
        for (x, i), (y, j) in pairs_of_items(list(enumerate(changing))):
            if shown_new[x] != shown_new[y]:
                rows.append(Pair(i, j, names).row("different-values", table, "", name,
                                                  shown_new[x], shown_new[y]))
        for x, i in enumerate(changing):
            old, new = edits[i].declared[name]
            if new is not None and old is not None and old.type == new.type:
                continue  # resized, not removed nor retyped
            removed = "(removed)" if new is None else f"(retyped {shown_new[x]})"
            for j, other in enumerate(edits):
                if j != i and name in other.declared and field_change(
                        *other.declared[name]) == "same" and name in written(other):
                    pair, swapped = Pair.of(i, j, names)
                    rows.append(pair.row("field-removed", table, "", name, removed,
                                         "(values written)", swapped))
    return rows


# ---- rows ---------------------------------------------------------------------------------------

class EditValues:
    """The values of one patch's edits of one table, looked up edit by edit."""

    def __init__(self, edits: TableEdits) -> None:
        self.edits = edits

    def of(self, edit: int, new: bool) -> dict[str, Value]:
        """The new (or old) values of an edit, by field."""
        result: dict[str, Value] = {}
        sides = ((self.edits.new_numbers, self.edits.new_strings) if new
                 else (self.edits.old_numbers, self.edits.old_strings))
        for values in sides:
            start, stop = np.searchsorted(values.edit, [edit, edit + 1]).tolist()
            column = values.value
            found = (column[start:stop].tolist() if isinstance(column, np.ndarray)
                     else column.slice(start, stop).to_objects().tolist())
            for code, value in zip(values.field[start:stop].tolist(), found):
                result[self.edits.fields[code]] = value
        return result


def row_conflicts(patches: Sequence[Patch], table: TableName) -> list[Row]:
    names = [p.name for p in patches]
    edits = [p._edits(table) for p in patches]
    values = [EditValues(e) for e in edits]
    # Every edit of every patch, but for rows with provisional numbers.
    kept = [np.flatnonzero(np.all([e.keys[k] > 0 for k in KEY_COLUMNS[table]], axis=0))
            if len(e) else np.zeros(0, np.intp) for e in edits]
    owner = np.concatenate([np.zeros(0, np.intp), *(np.full(len(k), i) for i, k in
                                                    enumerate(kept))])
    edit = np.concatenate([np.zeros(0, np.intp), *kept])
    code = np.concatenate([np.zeros(0, np.int64), *(key_codes(table, e.keys)[k]
                                                   for e, k in zip(edits, kept))])
    nth = np.concatenate([np.zeros(0, np.int64), *(e.nth[k] for e, k in zip(edits, kept))])
    rows: list[Row] = []
    for group in shared([code, nth.astype(np.int64)], owner):
        for x, y in ((group[i], group[j]) for i, j in pairs_of(len(group))):
            i, j = int(owner[x]), int(owner[y])
            pair = Pair(i, j, names)
            ex, ey = int(edit[x]), int(edit[y])
            key = key_text(table, tuple(int(edits[i].keys[k][ex]) for k in KEY_COLUMNS[table]),
                           int(edits[i].nth[ex]))
            rows += row_pair(pair, table, key, (int(edits[i].action[ex]), values[i], ex),
                             (int(edits[j].action[ey]), values[j], ey))
    return rows


def row_pair(pair: Pair, table: str, key: str, x: tuple[int, EditValues, int],
             y: tuple[int, EditValues, int]) -> list[Row]:
    """The conflicts of two edits of one row by two patches."""
    (action_x, values_x, edit_x), (action_y, values_y, edit_y) = x, y
    actions = {action_x, action_y}
    if actions == {REMOVE}:
        return []
    new_x = values_x.of(edit_x, new=True) if action_x != REMOVE else {}
    new_y = values_y.of(edit_y, new=True) if action_y != REMOVE else {}
    if actions == {SET}:
        return [pair.row("different-values", table, key, name, shown(new_x[name]),
                         shown(new_y[name]))
                for name in new_x if name in new_y and not same(new_x[name], new_y[name])]
    if actions == {ADD}:
        return [pair.row("added-differently", table, key, name,
                         shown(new_x[name]) if name in new_x else "(no value)",
                         shown(new_y[name]) if name in new_y else "(no value)")
                for name in [*new_x, *(n for n in new_y if n not in new_x)]
                if name not in new_x or name not in new_y or not same(new_x[name], new_y[name])]
    if SET in actions:  # and a removal or an addition
        setter_first = action_x == SET
        other = action_y if setter_first else action_x
        kind = "removed-changed" if other == REMOVE else "added-edited"
        what = "(removed)" if other == REMOVE else "(added)"
        return [pair.row(kind, table, key, name, what, shown(value), swapped=setter_first)
                for name, value in (new_x if setter_first else new_y).items()]
    return [pair.row("added-edited", table, key, "", "(added)", "(removed)",
                     swapped=action_x != ADD)]


def node_conflicts(patches: Sequence[Patch]) -> list[Row]:
    """A node that one patch removes and another adds a link to."""
    names = [p.name for p in patches]
    rows = []
    for i, patch in enumerate(patches):
        nodes = patch._nodes
        removed = nodes.keys["N"][(nodes.action == REMOVE)]
        if not len(removed):
            continue
        for j, other in enumerate(patches):
            links = other._links
            if i == j or not len(links):
                continue
            for end in ("A", "B"):
                hits = np.flatnonzero((links.action == ADD) & np.isin(links.keys[end], removed))
                for edit in hits.tolist():
                    key = key_text("links", (int(links.keys["A"][edit]),
                                             int(links.keys["B"][edit])), int(links.nth[edit]))
                    pair, swapped = Pair.of(i, j, names)
                    rows.append(pair.row("node-removed", "links", key, end, "(node removed)",
                                         "(link added)", swapped))
    return rows


def base_mismatches(patches: Sequence[Patch], network: Network) -> list[Row]:
    rows = []
    for patch in patches:
        call = Call("skip", first_new_id(network, None), stacklevel=1)
        apply_one(network, patch, call)
        rows += [("base-mismatch", patch.name, "", m.table, m.key, m.field, m.expected, m.found)
                 for m, _ in call.met]
    return rows
