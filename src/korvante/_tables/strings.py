"""String columns as Arrow lays them out: one buffer of UTF-8 bytes and int64 offsets into it."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from .. import _native

Offsets = npt.NDArray[np.int64]
Bytes = npt.NDArray[np.uint8]


def offsets_of(lengths: npt.NDArray[np.int64]) -> Offsets:
    """The offsets, from 0, of values of the given lengths in bytes."""
    offsets = np.zeros(len(lengths) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    return offsets


class StringColumn:
    """Value i is ``data[offsets[i]:offsets[i + 1]]``, decoded as UTF-8.

    The offsets need not start at 0, so a slice shares both buffers with the column it comes
    from. Both arrays are read-only: the column takes them over, and an edit could make the
    offsets point past the bytes that Arrow consumers read unchecked.
    """

    __slots__ = ("offsets", "data")

    def __init__(self, offsets: Offsets, data: Bytes) -> None:
        offsets.flags.writeable = False
        data.flags.writeable = False
        self.offsets = offsets
        self.data = data

    @classmethod
    def from_lengths(cls, lengths: npt.NDArray[np.int64], data: Bytes) -> StringColumn:
        return cls(offsets_of(lengths), data)

    @classmethod
    def from_texts(cls, texts: Sequence[str]) -> StringColumn:
        """A column of the given Python str values (for small tables made by the package)."""
        offsets, data, bad = _native.encode_strings(list(texts))
        if bad >= 0:
            raise ValueError(f"text {bad} cannot be encoded as UTF-8: {texts[bad]!r}")
        return cls(offsets, data)

    def __len__(self) -> int:
        return len(self.offsets) - 1

    def lengths(self) -> npt.NDArray[np.int64]:
        """Each value's length in bytes."""
        return np.diff(self.offsets)

    def to_objects(self) -> npt.NDArray[np.object_]:
        """An object array of str."""
        return _native.decode_strings(self.offsets, self.data)

    def slice(self, start: int, stop: int) -> StringColumn:
        return StringColumn(self.offsets[start : stop + 1], self.data)

    def take(self, rows: npt.NDArray[np.intp]) -> StringColumn:
        """The values at the given row positions, in their order (vectorised, one copy)."""
        starts = self.offsets[:-1][rows]
        lengths = self.offsets[1:][rows] - starts
        offsets = offsets_of(lengths)
        # Byte k of the result comes from data[starts[row] + (k - offsets[row])].
        sources = np.repeat(starts - offsets[:-1], lengths) + np.arange(int(offsets[-1]))
        return StringColumn(offsets, self.data[sources])

    def compact(self) -> StringColumn:
        """The same values in buffers that hold nothing else, with offsets from 0."""
        start, end = int(self.offsets[0]), int(self.offsets[-1])
        if start == 0 and end == len(self.data):
            return self
        return StringColumn(self.offsets - start, self.data[start:end].copy())

    def equals(self, other: StringColumn) -> bool:
        a, b = self.compact(), other.compact()
        return np.array_equal(a.offsets, b.offsets) and np.array_equal(a.data, b.data)


def concat(columns: Sequence[StringColumn]) -> StringColumn:
    """The values of several columns one after the other."""
    parts = [column.compact() for column in columns]
    lengths = np.concatenate([p.lengths() for p in parts]) if parts else np.zeros(0, np.int64)
    data = np.concatenate([p.data for p in parts]) if parts else np.zeros(0, np.uint8)
    return StringColumn.from_lengths(lengths, data)
