"""Row keys of node and link tables (``N``; ``A``, ``B``) as single integers, sorted and grouped.

A key of one or two int32 columns is folded into one uint64 code, so that sorting, matching and
finding repeats are single NumPy operations on one array. Codes are comparable between tables
only when one KeyCodec made them.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Literal

import numpy as np
import numpy.typing as npt

from .table import STRUCTURAL, Table

Codes = npt.NDArray[np.uint64]
Positions = npt.NDArray[np.intp]

TableName = Literal["nodes", "links"]
KEY_COLUMNS: dict[TableName, tuple[str, ...]] = {"nodes": STRUCTURAL["node"],
                                                 "links": STRUCTURAL["link"]}


@dataclass(frozen=True)
class KeyCodec:
    """Folds key columns into codes: each column minus its lowest value, in mixed radix.

    ``span`` is the number of distinct codes the ranges allow (at most 2**64, since each of the
    at most two int32 columns spans at most 2**32 values).
    """

    names: tuple[str, ...]
    lows: tuple[int, ...]
    spans: tuple[int, ...]

    @classmethod
    def fit(cls, tables: Sequence[Table], names: tuple[str, ...]) -> KeyCodec:
        """A codec for the key columns ``names`` of every table given."""
        lows, spans = [], []
        for name in names:
            columns = [table[name] for table in tables if len(table)]
            low = min((int(c.min()) for c in columns), default=0)
            high = max((int(c.max()) for c in columns), default=0)
            lows.append(low)
            spans.append(high - low + 1)
        return cls(names, tuple(lows), tuple(spans))

    @property
    def span(self) -> int:
        return math.prod(self.spans)

    def encode(self, table: Table) -> Codes:
        codes: Codes | None = None
        for name, low, span in zip(self.names, self.lows, self.spans):
            offset = np.subtract(table[name], low, dtype=np.int64).view(np.uint64)
            if codes is None:
                codes = offset
            else:
                codes *= np.uint64(span)
                codes += offset
        assert codes is not None
        return codes

    def decode(self, codes: Codes) -> dict[str, npt.NDArray[np.int32]]:
        """The key columns of the given codes, as int32 arrays."""
        columns: dict[str, npt.NDArray[np.int32]] = {}
        rest = codes
        for name, low, span in reversed(list(zip(self.names, self.lows, self.spans))):
            offset = (rest % np.uint64(span)).astype(np.int64)
            columns[name] = (offset + low).astype(np.int32)
            rest = rest // np.uint64(span)
        return {name: columns[name] for name in self.names}


@dataclass(frozen=True)
class Groups:
    """A table's key codes in sorted order, equal codes in their order of appearance."""

    order: Positions  # row positions, sorted by (code, position)
    codes: Codes  # the codes in that order
    first: Positions  # where each distinct code begins in the sorted order
    sizes: Positions  # how many rows hold each distinct code

    @classmethod
    def of(cls, codes: Codes, span: int) -> Groups:
        count = len(codes)
        if bool(np.all(codes[1:] >= codes[:-1])):
            # Files often hold their rows in key order already.
            order, ordered = np.arange(count), codes
        elif span * count <= 2**63:
            # Code and position packed in one integer: a plain sort, far quicker than a stable
            # argsort, gives the same order (sorting as int64 is quicker still than as uint64).
            packed = codes * np.uint64(count) + np.arange(count, dtype=np.uint64)
            packed.view(np.int64).sort()
            order = (packed % np.uint64(count)).astype(np.intp)
            ordered = (packed // np.uint64(count)).astype(np.uint64, copy=False)
        else:
            order = np.argsort(codes, kind="stable")
            ordered = codes[order]
        starts = np.ones(count, dtype=bool)
        np.not_equal(ordered[1:], ordered[:-1], out=starts[1:])
        first = np.flatnonzero(starts)
        sizes = np.diff(np.append(first, count))
        return cls(order, ordered, first, sizes)

    @property
    def distinct(self) -> Codes:
        return self.codes[self.first]

    def occurrence(self) -> Positions:
        """For each sorted position, how many earlier rows hold the same code."""
        return np.arange(len(self.codes)) - np.repeat(self.first, self.sizes)

    def repeated(self) -> Codes:
        """The codes held by more than one row."""
        return self.codes[self.first[self.sizes > 1]]

    def repeated_rows(self) -> Positions:
        """The positions, ascending, of every row whose code other rows hold too."""
        return np.sort(self.order[np.repeat(self.sizes > 1, self.sizes)])

    def count(self, codes: Codes) -> npt.NDArray[np.int64]:
        """How many rows hold each of the given codes."""
        distinct = self.distinct
        if not len(distinct):
            return np.zeros(len(codes), dtype=np.int64)
        at = np.minimum(np.searchsorted(distinct, codes), len(distinct) - 1)
        return np.where(distinct[at] == codes, self.sizes[at], 0).astype(np.int64)


def table_groups(table: Table, side: TableName) -> tuple[KeyCodec, Groups]:
    """The key groups of one node or link table."""
    codec = KeyCodec.fit([table], KEY_COLUMNS[side])
    return codec, Groups.of(codec.encode(table), codec.span)
