"""Patches applied in order to a base network, each edit checked against what it finds.

An edit checks what it expects: a changed value finds its old value, an added row finds no row
at its place, a removed row finds its row (and the values the patch gives for it), a field is
declared as the patch expects, a removed node leaves no link pointing at it. An edit whose
result the network holds already is no mismatch: a value already at its new value, a row added
already with the same values, a field declared already as the patch declares it, a row or a
field that an earlier patch of the same call removed. So patches that commute (see
``conflicts``) apply one after the other in either order.

Each patch is checked whole before anything of it is applied, and builds new tables: nothing is
ever half applied.
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Literal, Union, overload

import numpy as np
import numpy.typing as npt

from .._network.network import Network, final_header
from .._network.read import as_network
from .._tables.convert import MAX_ID
from .._tables.keys import KEY_COLUMNS, Groups, KeyCodec, Positions, TableName
from .._tables.strings import StringColumn, concat
from .._tables.table import Column, Field, Table, frozen
from .diff import text_table
from .patch import (
    ADD,
    HEADER_NAMES,
    REMOVE,
    SET,
    TABLES,
    HeaderValue,
    Patch,
    TableEdits,
    Values,
    field_change,
    key_codes,
    key_text,
    taken,
)
from .patch_json import declaration_json, shown

if TYPE_CHECKING:
    from .._network.sources import Source

OnMismatch = Literal["error", "warn", "skip"]
MODES = ("error", "warn", "skip")
Keys = dict[str, npt.NDArray[np.int32]]


@dataclass(frozen=True)
class Mismatch:
    """What one edit found instead of what it expects."""

    patch: str
    table: str  # "nodes", "links", "header", "speed" or "capacity"
    key: str  # the row ("A=2, B=3"), the cell ("row 2, column 7"), or "" for a whole field
    field: str
    found: str
    expected: str

    def message(self) -> str:
        where = self.table + (f" {self.key}" if self.key else "")
        if self.field:
            where += (f", field {self.field!r}" if self.table in TABLES
                      else f" {self.field}")
        return f"patch {self.patch!r}: {where}: found {self.found}, expected {self.expected}"


class PatchMismatch(ValueError):
    """A patch does not find in the network what it expects.

    ``patch``, ``table``, ``key``, ``field``, ``found`` and ``expected`` describe the first
    mismatch (in the order header, lookup tables, fields, nodes, links); ``count`` is the
    number of mismatches of that patch.
    """

    def __init__(self, mismatch: Mismatch, count: int) -> None:
        more = f" (and {count - 1} more mismatch{'es' if count > 2 else ''})" if count > 1 else ""
        super().__init__(mismatch.message() + more)
        self.patch, self.table, self.key = mismatch.patch, mismatch.table, mismatch.key
        self.field, self.found, self.expected = mismatch.field, mismatch.found, mismatch.expected
        self.count = count


@dataclass(frozen=True, eq=False)
class ApplyReport:
    """What applying patches did besides their plain edits.

    ``new_ids``: the node number given to each provisional one (``patch``, ``provisional``,
    ``new``). ``mismatches``: each mismatch met with ``on_mismatch`` "warn" or "skip"
    (``patch``, ``table``, ``key``, ``field``, ``found``, ``expected``, and ``action``:
    "forced" when the patch's values were applied anyway, "skipped" when the edit was left out).
    """

    new_ids: Table
    mismatches: Table


@dataclass
class Call:
    """What one call of apply carries from patch to patch."""

    mode: OnMismatch
    next_id: int
    stacklevel: int
    removed_keys: dict[TableName, list[npt.NDArray[np.int64]]] = field(
        default_factory=lambda: {t: [] for t in TABLES})
    removed_fields: dict[TableName, set[str]] = field(
        default_factory=lambda: {t: set() for t in TABLES})
    added_fields: dict[TableName, set[str]] = field(
        default_factory=lambda: {t: set() for t in TABLES})
    new_ids: list[tuple[str, npt.NDArray[np.int32], npt.NDArray[np.int32]]] = field(
        default_factory=list)
    met: list[tuple[Mismatch, str]] = field(default_factory=list)

    def report(self) -> ApplyReport:
        names = [name for name, provisional, _ in self.new_ids for _ in range(len(provisional))]
        ids = Table._make({
            "patch": StringColumn.from_texts(names),
            "provisional": np.concatenate([np.zeros(0, np.int32),
                                           *(p for _, p, _ in self.new_ids)]),
            "new": np.concatenate([np.zeros(0, np.int32), *(n for _, _, n in self.new_ids)]),
        }, rows=len(names))
        mismatches = text_table(
            ("patch", "table", "key", "field", "found", "expected", "action"),
            [(m.patch, m.table, m.key, m.field, m.found, m.expected, action)
             for m, action in self.met])
        return ApplyReport(ids, mismatches)


class Check:
    """The mismatches of one patch, each with what the mode makes of it."""

    def __init__(self, patch: str, mode: OnMismatch) -> None:
        self.patch, self.mode = patch, mode
        self.found: list[tuple[Mismatch, str]] = []

    def add(self, table: str, key: str, field: str, found: str, expected: str,
            forcible: bool) -> bool:
        """Records a mismatch; whether the patch's edit is applied all the same (with "warn",
        where the edit can be)."""
        forced = self.mode == "warn" and forcible
        self.found.append((Mismatch(self.patch, table, key, field, found, expected),
                           "forced" if forced else "skipped"))
        return forced

    def settle(self, call: Call) -> None:
        """Raises for the first mismatch with "error"; warns of each with "warn"."""
        if not self.found:
            return
        if self.mode == "error":
            raise PatchMismatch(self.found[0][0], len(self.found))
        for mismatch, action in self.found:
            if self.mode == "warn":
                warnings.warn(f"{mismatch.message()}; "
                              + ("applied anyway" if action == "forced" else "not applied"),
                              UserWarning, stacklevel=call.stacklevel)
        call.met += self.found


# ---- the entry points ---------------------------------------------------------------------------

@overload
def apply(base: Network | Source, /, *patches: Patch, on_mismatch: OnMismatch = ...,
          new_ids_from: int | None = ..., report: Literal[False] = ...) -> Network: ...


@overload
def apply(base: Network | Source, /, *patches: Patch, on_mismatch: OnMismatch = ...,
          new_ids_from: int | None = ...,
          report: Literal[True]) -> tuple[Network, ApplyReport]: ...


def apply(base: Network | Source, /, *patches: Patch, on_mismatch: OnMismatch = "error",
          new_ids_from: int | None = None,
          report: bool = False) -> Network | tuple[Network, ApplyReport]:
    """The base network (a Network or a source to read) with the patches applied in the order
    given, each checked against the network it meets.

    ``on_mismatch``: "error" refuses a patch that does not find what it expects with a
    ``PatchMismatch`` naming the patch, the table, the key, the field, and the values found and
    expected (nothing is applied); "warn" applies the patch's values all the same, with a
    UserWarning per mismatch; "skip" leaves the rows (and fields, header values, cells) of
    those edits as they are. Nodes added with provisional (negative) numbers get the free
    numbers above the highest node of the base, or from ``new_ids_from``, in the order of the
    patches and then of their rows. ``report=True`` returns ``(network, ApplyReport)``.
    """
    return apply_patches(base, patches, on_mismatch, new_ids_from, report, stacklevel=2)


def apply_patches(base: Network | Source, patches: Sequence[Patch], on_mismatch: OnMismatch,
                  new_ids_from: int | None, report: bool,
                  stacklevel: int) -> Union[Network, tuple[Network, ApplyReport]]:
    """What apply does; ``stacklevel``: the frames from this function to the caller that its
    warnings name."""
    network = as_network(base, "base")
    for number, patch in enumerate(patches):
        if not isinstance(patch, Patch):
            raise TypeError(f"apply() takes korvante.Patch objects after the base; patch "
                            f"{number + 1} is a {type(patch).__name__}")
    if on_mismatch not in MODES:
        raise ValueError(f"on_mismatch must be 'error', 'warn' or 'skip' (got {on_mismatch!r})")
    # A warning is given three frames below this one (settle, apply_one, this).
    call = Call(on_mismatch, first_new_id(network, new_ids_from), stacklevel + 3)
    for patch in patches:
        network = apply_one(network, patch, call)
    return (network, call.report()) if report else network


def first_new_id(network: Network, new_ids_from: int | None) -> int:
    if new_ids_from is None:
        highest = [int(c.max()) for c in (network.nodes["N"], network.links["A"],
                                          network.links["B"]) if len(c)]
        return max(highest, default=0) + 1
    if isinstance(new_ids_from, bool) or not isinstance(new_ids_from, (int, np.integer)):
        raise TypeError(f"new_ids_from must be an int, not {type(new_ids_from).__name__}")
    if not 1 <= new_ids_from <= MAX_ID:
        raise ValueError(f"new_ids_from must be from 1 to {MAX_ID} (got {new_ids_from})")
    return int(new_ids_from)


def apply_one(network: Network, patch: Patch, call: Call) -> Network:
    check = Check(patch.name, call.mode)
    provisional, new = given_ids(network, patch, call)
    keys = {t: translated(patch._edits(t).keys, provisional, new) for t in TABLES}
    header = header_values(network, patch, check)
    speed, capacity = lookup_values(network, patch, check)
    plans = {t: TablePlan(getattr(network, t), patch._edits(t), keys[t], check, call)
             for t in TABLES}
    kept_nodes = nodes_kept(plans["nodes"], plans["links"], check)
    check.settle(call)
    nodes, links = plans["nodes"].table(kept_nodes), plans["links"].table()
    for plan in plans.values():
        plan.remember(call)
    banner, run_id, zones, left_drive = (header.get(name, getattr(network, name))
                                         for name in HEADER_NAMES)
    return Network._from_parts(nodes, links,
                               *final_header(str(banner), str(run_id), int(zones),
                                             bool(left_drive)), speed, capacity)


# ---- provisional numbers ------------------------------------------------------------------------

def given_ids(network: Network, patch: Patch, call: Call
              ) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.int32]]:
    """The provisional node numbers of the patch's added nodes, in order, and the free numbers
    they get: the next ones not used by the network or by the patch."""
    ids = patch._nodes.keys["N"]
    provisional = ids[(ids < 0) & (patch._nodes.action == ADD)]
    if not len(provisional):
        return provisional, provisional
    _, first = np.unique(provisional, return_index=True)
    provisional = provisional[np.sort(first)]
    links = patch._links.keys
    used = np.concatenate([network.nodes["N"], network.links["A"], network.links["B"], ids,
                           links["A"], links["B"]]).astype(np.int64)
    used = np.unique(used[used >= call.next_id])
    candidates = np.arange(call.next_id, call.next_id + len(provisional) + len(used))
    free = candidates[~np.isin(candidates, used)][:len(provisional)]
    if int(free[-1]) > MAX_ID:
        raise ValueError(f"patch {patch.name!r} adds {len(provisional)} nodes with provisional "
                         f"numbers, which free numbers from {call.next_id} would take beyond "
                         f"{MAX_ID}; pass a lower new_ids_from")
    call.next_id = int(free[-1]) + 1
    new = free.astype(np.int32)
    call.new_ids.append((patch.name, provisional, new))
    return provisional, new


def translated(keys: Keys, provisional: npt.NDArray[np.int32],
               new: npt.NDArray[np.int32]) -> Keys:
    """The keys with each provisional number (negative) replaced by its new number."""
    if not len(provisional) or not any(bool((column < 0).any()) for column in keys.values()):
        return keys
    order = np.argsort(provisional)
    result = {}
    for name, column in keys.items():
        negative = column < 0
        column = column.copy()
        column[negative] = new[order[np.searchsorted(provisional[order], column[negative])]]
        result[name] = column
    return result


# ---- header values and lookup cells -------------------------------------------------------------

def header_values(network: Network, patch: Patch, check: Check) -> dict[str, HeaderValue]:
    values: dict[str, HeaderValue] = {}
    for name, (old, new) in patch._header.items():
        current = getattr(network, name)
        if old is not None and current != old and current != new and not check.add(
                "header", "", name, shown(current), shown(old), True):
            continue
        values[name] = new
    return values


def lookup_values(network: Network, patch: Patch, check: Check
                  ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    cells = patch._lookups
    if not len(cells):
        return network.speed, network.capacity
    tables = np.stack([network.speed, network.capacity])
    current = tables[cells.table, cells.row, cells.column]
    bad = cells.checked & ~equal(current, cells.old) & ~equal(current, cells.new)
    applied = np.ones(len(cells), dtype=bool)
    for i in np.flatnonzero(bad).tolist():
        applied[i] = check.add(("speed", "capacity")[cells.table[i]],
                               f"row {cells.row[i]}, column {cells.column[i]}", "",
                               shown(float(current[i])), shown(float(cells.old[i])), True)
    tables[cells.table[applied], cells.row[applied], cells.column[applied]] = cells.new[applied]
    return frozen(tables[0].copy()), frozen(tables[1].copy())


# ---- values -------------------------------------------------------------------------------------

def equal(a: Column, b: Column) -> npt.NDArray[np.bool_]:
    """Where two columns hold the same values, as diff compares them (NaN equal to NaN)."""
    if isinstance(a, StringColumn) and isinstance(b, StringColumn):
        result: npt.NDArray[np.bool_] = a.to_objects() == b.to_objects()
        return result
    x, y = np.asarray(a), np.asarray(b)
    same: npt.NDArray[np.bool_] = (x == y) | (np.isnan(x) & np.isnan(y))
    return same


def default_column(like_strings: bool, rows: int) -> Column:
    """A new field's values: 0, or ""."""
    if like_strings:
        return StringColumn(np.zeros(rows + 1, dtype=np.int64), np.zeros(0, dtype=np.uint8))
    return np.zeros(rows)


def scalar(column: Column, i: int) -> float | str:
    if isinstance(column, StringColumn):
        value: str = column.take(np.array([i], dtype=np.intp)).to_objects()[0]
        return value
    return float(column[i])


def declaration_text(declared: Field | None) -> str:
    return "no field" if declared is None else declaration_json(declared)


def fits(have: Field | None, want: Field | None, exact: bool) -> bool:
    """Whether a field as the network has it is as a patch declares it: same type, and with
    ``exact`` the same max_size where the patch names one."""
    if have is None or want is None:
        return have is None and want is None
    return have.type == want.type and not (exact and want.max_size is not None
                                           and have.max_size != want.max_size)


class TablePlan:
    """One patch's edits of one table: checked against the table, then applied to it."""

    def __init__(self, table: Table, edits: TableEdits, keys: Keys, check: Check,
                 call: Call) -> None:
        self.current, self.edits, self.keys, self.check = table, edits, keys, check
        self.side: TableName = edits.table
        action = edits.action
        self.rows = located(table, self.side, keys, edits.nth)
        self.applied = np.ones(len(edits), dtype=bool)
        self.overwrite = np.zeros(len(edits), dtype=bool)
        self.fields, self.fresh, self.blocked = self.plan_fields(call)
        self.find_missing_rows(call)
        self.check_old_values()
        self.check_places_taken()
        self.check_added_rows(call)
        for values in (edits.new_numbers, edits.new_strings):
            if self.blocked and check.mode == "skip":
                self.applied[values.edit[self.is_blocked(values)]] = False
        self.removed = self.rows[self.applied & (action == REMOVE)]

    # ---- fields ---------------------------------------------------------------------------------

    def written_fields(self) -> set[str]:
        """The fields whose values the patch sets, adds, or checks before setting."""
        edits = self.edits
        codes = [edits.new_numbers.field, edits.new_strings.field]
        for values in (edits.old_numbers, edits.old_strings):
            codes.append(values.field[edits.action[values.edit] == SET])
        return {edits.fields[c] for c in np.unique(np.concatenate(codes)).tolist()}

    def plan_fields(self, call: Call) -> tuple[dict[str, Field], set[str], set[str]]:
        """The table's fields after the patch; those that start with default values; those
        whose values the patch cannot write."""
        side, check = self.side, self.check
        have = {f.name: f for f in self.current.fields}
        final = dict(have)
        fresh: set[str] = set()
        blocked: set[str] = set()
        written = self.written_fields()
        for name, (old, new) in self.edits.declared.items():
            current = have.get(name)
            change = field_change(old, new)

            def mismatch(forcible: bool, expected: Field | None = old) -> bool:
                return check.add(side, "", name, declaration_text(current),
                                 declaration_text(expected), forcible)

            if change == "same":
                if name in written and not fits(current, old, exact=False):
                    mismatch(False)
                    blocked.add(name)
            elif change == "removed":
                if current is None:
                    if name not in call.removed_fields[side]:
                        mismatch(False)
                elif fits(current, old, exact=True) or mismatch(True):
                    del final[name]
            else:
                assert new is not None
                if fits(current, new, exact=True) and not (current is not None
                                                           and fits(current, old, exact=True)):
                    continue  # declared already as the patch declares it
                if fits(current, old, exact=True) or mismatch(True):
                    final[name] = new
                    if current is None or current.type != new.type:
                        fresh.add(name)
                else:
                    blocked.add(name)
        return final, fresh, blocked

    def is_blocked(self, values: Values) -> npt.NDArray[np.bool_]:
        codes = [i for i, name in enumerate(self.edits.fields) if name in self.blocked]
        return np.isin(values.field, codes)

    # ---- rows -----------------------------------------------------------------------------------

    def key_of(self, edit: int) -> str:
        return key_text(self.side, tuple(int(self.keys[k][edit]) for k in KEY_COLUMNS[self.side]),
                        int(self.edits.nth[edit]))

    def find_missing_rows(self, call: Call) -> None:
        """Checks that the rows set and removed are there; a row removed by an earlier patch
        of the call is removed already."""
        action, rows = self.edits.action, self.rows
        missing = (action != ADD) & (rows < 0)
        gone = missing & (action == REMOVE)
        if gone.any():
            gone &= np.isin(key_codes(self.side, self.keys),
                            np.concatenate([np.zeros(0, np.int64), *call.removed_keys[self.side]]))
        for edit in np.flatnonzero(missing & ~gone).tolist():
            self.check.add(self.side, self.key_of(edit), "", "no such row",
                           "a row to " + ("change" if action[edit] == SET else "remove"), False)
        self.applied[missing] = False

    def compare(self, codes: Positions, rows: Positions,
                expected: Column) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.bool_]]:
        """For values of the given fields at the given rows: whether the field is in the table,
        of the values' kind and writable; and whether the table holds the expected value there
        (for values with a row)."""
        comparable = np.zeros(len(codes), dtype=bool)
        same = np.zeros(len(codes), dtype=bool)
        for code in np.unique(codes).tolist():
            name = self.edits.fields[code]
            if name not in self.current or name in self.blocked:
                continue
            column = self.current.column(name)
            if isinstance(column, StringColumn) != isinstance(expected, StringColumn):
                continue
            at = np.flatnonzero(codes == code)
            comparable[at] = True
            at = at[rows[at] >= 0]
            same[at] = equal(taken(column, rows[at]), taken(expected, at))
        return comparable, same

    def check_old_values(self) -> None:
        """Each old value given is the value found, or (of a set) the new value already."""
        edits = self.edits
        width = len(edits.fields)
        for old, new in ((edits.old_numbers, edits.new_numbers),
                         (edits.old_strings, edits.new_strings)):
            if not len(old):
                continue
            rows = self.rows[old.edit]
            comparable, same = self.compare(old.field, rows, old.value)
            bad = np.flatnonzero(comparable & (rows >= 0) & ~same)
            if len(bad) and len(new):
                codes = old.edit[bad] * width + old.field[bad]
                new_codes = new.edit * width + new.field
                where = np.minimum(np.searchsorted(new_codes, codes), len(new) - 1)
                _, done = self.compare(old.field[bad], rows[bad], taken(new.value, where))
                bad = bad[~(done & (new_codes[where] == codes))]
            for i in bad.tolist():
                edit, name = int(old.edit[i]), edits.fields[old.field[i]]
                if not self.check.add(self.side, self.key_of(edit), name,
                                      shown(scalar(self.current.column(name), int(rows[i]))),
                                      shown(scalar(old.value, i)), True):
                    self.applied[edit] = False

    def check_places_taken(self) -> None:
        """An added row finds no row at its place, unless that row holds its values already."""
        edits = self.edits
        taken_places = (edits.action == ADD) & (self.rows >= 0)
        if not taken_places.any():
            return
        differs = np.zeros(len(edits), dtype=bool)
        for new in (edits.new_numbers, edits.new_strings):
            comparable, same = self.compare(new.field, self.rows[new.edit], new.value)
            np.logical_or.at(differs, new.edit, ~(comparable & same))
        for edit in np.flatnonzero(taken_places).tolist():
            if not differs[edit]:
                self.applied[edit] = False  # added already
            elif self.check.add(self.side, self.key_of(edit), "", "a row with this key",
                                "none (the patch adds one)", True):
                self.overwrite[edit] = True
            else:
                self.applied[edit] = False

    def check_added_rows(self, call: Call) -> None:
        """An added row gives a value of each field the table had before the patch (but for
        fields that an earlier patch of the call added)."""
        edits = self.edits
        adds = np.flatnonzero((edits.action == ADD) & self.applied & ~self.overwrite)
        if not len(adds):
            return
        given = np.zeros((len(edits), len(edits.fields)), dtype=bool)
        for new in (edits.new_numbers, edits.new_strings):
            given[new.edit, new.field] = True
        code = {name: i for i, name in enumerate(edits.fields)}
        for name in self.fields:
            if name in self.fresh or name in call.added_fields[self.side] or name in self.blocked:
                continue
            lacking = adds if name not in code else adds[~given[adds, code[name]]]
            for edit in lacking.tolist():
                if not self.check.add(self.side, self.key_of(edit), name,
                                      "a field the added row gives no value of",
                                      "no such field", True):
                    self.applied[edit] = False

    # ---- the new table --------------------------------------------------------------------------

    def remember(self, call: Call) -> None:
        """What later patches of the call need to know: the rows and fields removed and the
        fields added."""
        removed = self.applied & (self.edits.action == REMOVE)
        call.removed_keys[self.side].append(key_codes(self.side, {
            k: v[removed] for k, v in self.keys.items()}))
        have = {f.name for f in self.current.fields}
        call.removed_fields[self.side] |= have - set(self.fields)
        call.added_fields[self.side] |= set(self.fields) - have

    def final_keys(self) -> Keys:
        """The key columns after the patch (without building the fields)."""
        adds = self.added()
        keep = self.kept(len(adds))
        return {k: np.concatenate([self.current[k], self.keys[k][adds]])[keep]
                for k in KEY_COLUMNS[self.side]}

    def added(self) -> Positions:
        return np.flatnonzero((self.edits.action == ADD) & self.applied & ~self.overwrite)

    def kept(self, adds: int) -> npt.NDArray[np.bool_]:
        keep = np.ones(len(self.current) + adds, dtype=bool)
        keep[self.removed] = False
        return keep

    def table(self, kept_rows: npt.NDArray[np.bool_] | None = None) -> Table:
        edits, current = self.edits, self.current
        n = len(current)
        adds = self.added()
        target = np.full(len(edits), -1, dtype=np.intp)
        changed = self.applied & ((edits.action == SET) | self.overwrite)
        target[changed] = self.rows[changed]
        target[adds] = n + np.arange(len(adds))
        keep = self.kept(len(adds))
        if kept_rows is not None:
            keep[:n] |= kept_rows
        every = bool(keep.all())
        columns: dict[str, Column] = {
            k: np.concatenate([current[k], self.keys[k][adds]]) if len(adds) else current[k]
            for k in KEY_COLUMNS[self.side]}
        sizes: dict[str, int] = {}
        code = {name: i for i, name in enumerate(edits.fields)}
        for name, declared in self.fields.items():
            strings = declared.type == "string"
            base = (default_column(strings, n) if name in self.fresh or name not in current
                    else current.column(name))
            values = edits.new_strings if strings else edits.new_numbers
            at = (np.flatnonzero((values.field == code[name]) & (target[values.edit] >= 0))
                  if name in code and name not in self.blocked else np.zeros(0, np.intp))
            columns[name] = written(base, len(adds), target[values.edit[at]],
                                    taken(values.value, at))
            if strings:
                sizes[name] = self.string_size(name, declared, columns[name], len(at) > 0)
        if not every:
            columns = {k: taken(c, np.flatnonzero(keep)) for k, c in columns.items()}
        return Table._make(columns, max_sizes=sizes, structural=KEY_COLUMNS[self.side],
                           rows=int(keep.sum()))

    def string_size(self, name: str, declared: Field, column: Column, written: bool) -> int:
        """The declared size of a string field, checked against its values where the patch
        wrote any or changed the size."""
        assert isinstance(column, StringColumn)
        lengths = column.lengths()
        widest = int(lengths.max()) if len(lengths) else 0
        size = declared.max_size if declared.max_size is not None else max(widest, 1)
        have = {f.name: f for f in self.current.fields}.get(name)
        if (written or have is None or have.max_size != size) and widest > size:
            row = int(np.argmax(lengths))
            raise ValueError(f"patch {self.check.patch!r}: {self.side} field {name!r} is "
                             f"string[{size}], but a value of it takes {widest} bytes: "
                             f"{column.take(np.array([row], dtype=np.intp)).to_objects()[0]!r}")
        return size


def written(base: Column, adds: int, targets: Positions, values: Column) -> Column:
    """The column with ``adds`` default rows after its own, and the values at the targets."""
    n = len(base)
    if not len(targets) and not adds:
        return base
    if isinstance(base, StringColumn):
        assert isinstance(values, StringColumn)
        index = np.concatenate([np.arange(n), np.full(adds, n)])
        index[targets] = n + 1 + np.arange(len(targets))
        return concat([base, StringColumn.from_texts([""]), values]).take(index)
    result = np.concatenate([np.asarray(base, dtype=np.float64), np.zeros(adds)])
    result[targets] = values
    return result


def located(table: Table, side: TableName, keys: Keys,
            nth: npt.NDArray[np.int32]) -> Positions:
    """The row of the table at each (key, place), -1 where there is none."""
    rows = np.full(len(nth), -1, dtype=np.intp)
    if not len(nth) or not len(table):
        return rows
    names = KEY_COLUMNS[side]
    wanted = Table._make(dict(keys), structural=names, rows=len(nth))
    codec = KeyCodec.fit([table, wanted], names)
    groups = Groups.of(codec.encode(table), codec.span)
    codes = codec.encode(wanted)
    at = np.searchsorted(groups.codes, codes) + nth
    inside = np.flatnonzero(at < len(groups.codes))
    found = inside[groups.codes[at[inside]] == codes[inside]]
    rows[found] = groups.order[at[found]]
    return rows


def nodes_kept(nodes: TablePlan, links: TablePlan, check: Check) -> npt.NDArray[np.bool_]:
    """Checks that no link points at a node the patch removes; the node rows kept all the same
    (with "skip")."""
    keep = np.zeros(len(nodes.current), dtype=bool)
    if not len(nodes.removed):
        return keep
    numbers = nodes.current["N"][nodes.removed]
    ends = links.final_keys()
    both = np.concatenate([ends["A"], ends["B"]])
    pointing = np.flatnonzero(np.isin(both, numbers))
    found, first = np.unique(both[pointing], return_index=True)
    for number, at in zip(found.tolist(), pointing[first].tolist()):
        row = at % len(ends["A"])
        link = key_text("links", (int(ends["A"][row]), int(ends["B"][row])))
        if not check.add("nodes", key_text("nodes", (number,)), "",
                         f"a link to the node ({link})", "none (the patch removes the node)",
                         True):
            keep[nodes.removed[numbers == number]] = True
    return keep
