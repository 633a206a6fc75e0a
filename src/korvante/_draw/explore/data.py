"""What a map page holds: the nodes and links as compact typed arrays, in base64.

Node coordinates are quantised to 16 bits over the network's extent; each link is the rows of
its two end nodes and one byte naming its colour in the page's palette (at most 256 entries).
Links come in drawing order, the last on top. The fields the hover shows are stored as small
integers wherever that is exact (integers, and decimals of up to three places, as offsets from
the least value), strings as a table of distinct values and a code per row, anything else as
float64; they are taken in order until FIELD_BYTES is spent, so that a million links with many
fields still make a page of a few tens of megabytes, and the page names the fields left out.
"""

from __future__ import annotations

import base64
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ..._tables.strings import StringColumn
from ..colours import Distinct, distinct

if TYPE_CHECKING:
    from ..._tables.table import Column, Rows

Json = dict[str, Any]
QUANTA = 65535
# The bytes of field values a page holds at most (before base64).
FIELD_BYTES = 6_000_000
# Decimal places tried when storing a numeric field as integers.
DECIMALS = range(4)


def typed(values: npt.NDArray[Any]) -> Json:
    """A typed array for the page: its JavaScript type and its little-endian bytes in base64."""
    names = {"u1": "Uint8Array", "u2": "Uint16Array", "u4": "Uint32Array", "i4": "Int32Array",
             "f8": "Float64Array"}
    kind = f"{values.dtype.kind}{values.dtype.itemsize}"
    data = np.ascontiguousarray(values, dtype=values.dtype.newbyteorder("<"))
    return {"type": names[kind], "base64": base64.b64encode(data.tobytes()).decode("ascii")}


def smallest_unsigned(largest: int) -> type[np.unsignedinteger[Any]]:
    for dtype in (np.uint8, np.uint16, np.uint32):
        if largest <= np.iinfo(dtype).max:
            return dtype
    raise OverflowError(f"{largest} does not fit 32 bits")


def codes(values: npt.NDArray[Any], count: int) -> npt.NDArray[Any]:
    """Non-negative integers below ``count`` in the narrowest unsigned type."""
    return values.astype(smallest_unsigned(max(count - 1, 0)))


def quantised(values: npt.NDArray[np.float64], low: float, high: float) -> npt.NDArray[np.uint16]:
    span = high - low
    if span <= 0:
        return np.zeros(len(values), dtype=np.uint16)
    return np.rint((values - low) * (QUANTA / span)).astype(np.uint16)


def nbytes(entry: Json) -> int:
    """The bytes of a field's arrays before base64, with its table of distinct strings."""
    arrays: list[str] = [value["base64"] for value in entry.values() if isinstance(value, dict)]
    texts: list[str] = entry["values"] if entry["kind"] == "text" else []
    return (sum(len(text) * 3 // 4 - text[-2:].count("=") for text in arrays)
            + sum(len(text.encode()) for text in texts))


def numeric_field(name: str, values: npt.NDArray[np.float64], rows: Rows) -> Json:
    """The values of the rows: integers (after scaling by 10**decimals) stored as offsets from
    the least, when that gives back every value exactly; float64 otherwise."""
    values = values[rows]
    if len(values) and np.isfinite(values).all():
        for decimals in DECIMALS:
            scale = 10.0 ** decimals
            whole = np.rint(values * scale)
            least, greatest = float(whole.min()), float(whole.max())
            if (greatest - least < 2 ** 32 and max(abs(least), abs(greatest)) < 2 ** 53
                    and np.array_equal(whole / scale if decimals else whole, values)):
                return {"name": name, "kind": "scaled", "base": least, "decimals": decimals,
                        "codes": typed(codes(whole - least, int(greatest - least) + 1))}
    return {"name": name, "kind": "float", "values": typed(values)}


def string_field(name: str, strings: StringColumn, rows: Rows,
                 found: Distinct | None = None) -> Json:
    """The distinct values, and the code of each row's value among them (``found``: the
    column's ``distinct``, when it is known already)."""
    values, inverse, _ = found if found is not None else distinct(strings)
    return {"name": name, "kind": "text",
            "values": [value.decode("utf-8", "replace") for value in values],
            "codes": typed(codes(inverse[rows], len(values)))}


def field(name: str, column: Column, rows: Rows, found: Distinct | None = None) -> Json:
    """A field's values at the rows, in their order, for the hover."""
    if isinstance(column, StringColumn):
        return string_field(name, column, rows, found)
    return numeric_field(name, np.asarray(column, dtype=np.float64), rows)


class FieldBudget:
    """Takes fields for the hover while their bytes fit, and remembers the ones left out."""

    def __init__(self, limit: int = FIELD_BYTES) -> None:
        self.left = limit
        self.omitted: list[str] = []

    def take(self, name: str, column: Column, rows: Rows,
             found: Distinct | None = None) -> Json | None:
        # Every row takes a byte at least: a field that cannot fit is not encoded at all.
        entry = field(name, column, rows, found) if len(rows) <= self.left else None
        size = nbytes(entry) if entry is not None else self.left + 1
        if size > self.left:
            self.omitted.append(name)
            return None
        self.left -= size
        return entry
