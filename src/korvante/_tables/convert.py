"""Any table a caller holds, turned into the node or link Table of a network.

Accepted: a korvante Table, a pandas DataFrame, a polars DataFrame, a pyarrow Table, any object
with ``__arrow_c_stream__``, or a mapping of column name to array, list, pandas or polars Series
or Arrow array. Every column is checked against what a network file can hold, and refused with
an error that names the column and the first offending row; no value is changed silently.
"""

from __future__ import annotations

import numbers
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from decimal import Decimal
from typing import Any

import numpy as np
import numpy.typing as npt

from .. import _native
from .optional import loaded
from .strings import StringColumn, concat
from .table import MAX_SIZE_KEY, PANDAS_ATTRS_KEY, Field, Table, owned, repeated

MAX_ID = 2**31 - 1
EXACT_INTEGER = 2**53  # the largest magnitude below which float64 holds every integer
MAX_STRING_BYTES = 255


@dataclass
class SourceColumn:
    """One column as the caller's library holds it, before any check."""

    name: str
    kind: str  # "int", "uint", "float", "bool", "string", "null" or "other"
    type_name: str
    values: npt.NDArray[Any] | None = None
    strings: StringColumn | None = None
    nulls: npt.NDArray[np.bool_] | None = None
    max_size: int | None = None  # a size declared along with the data
    bad_utf8_row: int = -1
    owned: bool = False  # the memory of a korvante Table: immutable, never copied
    rows: int = field(default=0)

    def __post_init__(self) -> None:
        if self.strings is not None:
            self.rows = len(self.strings)
        elif self.values is not None:
            self.rows = len(self.values)
        elif self.nulls is not None:
            self.rows = len(self.nulls)


def quoted(name: str) -> str:
    """The name between double quotation marks, escaped as the engine's messages escape it."""
    escapes = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
    out = []
    for char in name:
        if char in escapes:
            out.append(escapes[char])
        elif char.isprintable():
            out.append(char)
        else:
            out.append(f"\\u{{{ord(char):x}}}")
    return '"' + "".join(out) + '"'


def first(mask: npt.NDArray[np.bool_]) -> int:
    return int(np.flatnonzero(mask)[0])


# ---- reading the caller's columns ---------------------------------------------------------------

NUMPY_KINDS = {"i": "int", "u": "uint", "f": "float", "b": "bool"}


def numpy_column(name: str, array: npt.NDArray[Any]) -> SourceColumn:
    if array.ndim != 1:
        return SourceColumn(name, "other", f"a {array.ndim}-dimensional array")
    kind = NUMPY_KINDS.get(array.dtype.kind)
    if kind is not None:
        return SourceColumn(name, kind, str(array.dtype), values=array)
    if array.dtype.kind in "OUT":
        return object_column(name, array.tolist() if array.dtype.kind == "U" else array)
    return SourceColumn(name, "other", str(array.dtype))


def object_column(name: str, items: Sequence[Any] | npt.NDArray[Any]) -> SourceColumn:
    """Python objects: str values make a string column, numbers a numeric one. None and pandas'
    NA are nulls, and so is NaN among strings (pandas' missing value); among numbers NaN is a
    number. An empty sequence is numeric (a string field can be declared)."""
    if len(items) == 0:
        return SourceColumn(name, "float", "empty", values=np.zeros(0))
    offsets, data, bad = _native.encode_strings(items)
    if bad < 0:
        return SourceColumn(name, "string", "str", strings=StringColumn(offsets, data))
    na = getattr(loaded("pandas"), "NA", None)
    nulls = np.fromiter((v is None or v is na for v in items), dtype=bool, count=len(items))
    present = [v for v, missing in zip(items, nulls) if not missing]
    strings = [isinstance(v, str) for v in present]
    if any(strings) and all(s or is_nan(v) for s, v in zip(strings, present)):
        nulls |= np.fromiter((is_nan(v) for v in items), dtype=bool, count=len(items))
        offsets, data, bad = _native.encode_strings(["" if m else v for v, m in zip(items, nulls)])
        if bad >= 0:
            # A str that UTF-8 cannot hold (a lone surrogate) is reported like bytes that are not
            # UTF-8; the column keeps its length so that the report names the row.
            offsets, data = np.zeros(len(items) + 1, dtype=np.int64), np.zeros(0, dtype=np.uint8)
        return SourceColumn(name, "string", "str", strings=StringColumn(offsets, data),
                            nulls=nulls, bad_utf8_row=bad)
    if not present:
        return SourceColumn(name, "null", "null", nulls=nulls)
    if all(is_number(v) for v in present):
        return python_numbers(name, [0 if missing else v for v, missing in zip(items, nulls)],
                              nulls)
    odd = next((v for v in present if not (isinstance(v, str) or is_number(v))), None)
    if odd is None:
        return SourceColumn(name, "other", "a mix of str and numbers")
    return SourceColumn(name, "other", f"Python objects such as {type(odd).__name__}")


def python_numbers(name: str, items: Sequence[Any], nulls: npt.NDArray[np.bool_]) -> SourceColumn:
    """Python numbers (nulls given as 0). Integers and booleans take NumPy's integer or boolean
    dtype; any other mix stays objects, to be checked one by one, since NumPy would round an
    integer beyond 2**53 among floats, and a long double or a Decimal to float64, silently."""
    values = np.array(items)
    kind = NUMPY_KINDS.get(values.dtype.kind) if values.dtype.kind in "iub" else None
    if kind is None:
        values, kind = np.array(items, dtype=object), "float"
    return SourceColumn(name, kind, "Python numbers", values=values,
                        nulls=nulls if nulls.any() else None)


def is_number(value: Any) -> bool:
    """A Python int, float, Decimal or Fraction, or a NumPy number (the first two tested first:
    an abstract base class is slow to test against)."""
    return type(value) in (float, int) or isinstance(value, (numbers.Real, Decimal))


def is_nan(value: Any) -> bool:
    return isinstance(value, float) and value != value


def arrow_columns(exported: object) -> list[SourceColumn]:
    """Columns read through the Arrow C data interface, from a stream or an array capsule pair."""
    columns = []
    for name, kind, values, offsets, data, nulls, fmt, bad_utf8, meta in _native.import_arrow(
        exported
    ):
        size = (meta or {}).get(MAX_SIZE_KEY)
        columns.append(
            SourceColumn(
                name,
                kind,
                arrow_type_name(fmt),
                values=values,
                strings=None if offsets is None else StringColumn(offsets, data),
                nulls=nulls,
                max_size=int(size) if size is not None and size.isdigit() else None,
                bad_utf8_row=bad_utf8,
            )
        )
    return columns


ARROW_TYPES = {
    "c": "int8", "s": "int16", "i": "int32", "l": "int64", "C": "uint8", "S": "uint16",
    "I": "uint32", "L": "uint64", "e": "float16", "f": "float32", "g": "float64", "b": "bool",
    "u": "utf8", "U": "large_utf8", "vu": "utf8_view", "n": "null", "z": "binary",
    "Z": "large_binary", "vz": "binary_view", "tdD": "date32", "tdm": "date64",
}


def arrow_type_name(fmt: str) -> str:
    if fmt in ARROW_TYPES:
        return ARROW_TYPES[fmt]
    if fmt.startswith("ts"):
        return "timestamp"
    if fmt.startswith("d:"):
        precision, scale, *bits = fmt[2:].split(",")
        return f"decimal{bits[0] if bits else 128}({precision}, {scale})"
    if fmt.startswith("+"):
        return "nested (list, struct or map)"
    return f"Arrow format {fmt!r}"


def pandas_column(name: str, series: Any) -> SourceColumn:
    pd = loaded("pandas")
    assert pd is not None
    dtype = series.dtype
    if isinstance(dtype, np.dtype) and dtype.kind != "O":
        return numpy_column(name, series.to_numpy())
    if isinstance(dtype, pd.ArrowDtype) or (isinstance(dtype, pd.StringDtype)
                                            and dtype.storage == "pyarrow"):
        return arrow_series(name, series)
    if isinstance(dtype, (pd.StringDtype, pd.CategoricalDtype)) or dtype == object:
        return object_column(name, series.to_numpy(dtype=object))
    numpy_dtype = getattr(dtype, "numpy_dtype", None)  # the nullable Int, UInt, Float, boolean
    if numpy_dtype is not None and numpy_dtype.kind in NUMPY_KINDS:
        nulls = series.isna().to_numpy()
        values = series.to_numpy(dtype=numpy_dtype, na_value=0)
        return SourceColumn(name, NUMPY_KINDS[numpy_dtype.kind], str(dtype), values=values,
                            nulls=nulls if nulls.any() else None)
    return SourceColumn(name, "other", str(dtype))


def arrow_series(name: str, series: Any) -> SourceColumn:
    """A pandas column stored by Arrow, read through Arrow without Python objects."""
    pa = loaded("pyarrow")
    if pa is None:  # pandas would have imported it to hold the column
        return object_column(name, series.to_numpy(dtype=object))
    return arrow_column(name, pa.chunked_array(pa.array(series)).__arrow_c_stream__())


def arrow_column(name: str, exported: object) -> SourceColumn:
    """The one column of an exported Arrow array or stream, under the name the caller gave it
    (a mapping's key), also in the error of a malformed one: the name inside an exported array
    is often empty."""
    try:
        (column,) = arrow_columns(exported)
    except ValueError as error:
        head, separator, what = str(error).rpartition('" is malformed: ')
        if not (separator and head.startswith('Arrow column "')):
            raise
        raise ValueError(f'Arrow column "{name}" is malformed: {what}') from None
    column.name = name
    return column


def mapping_value(name: str, value: Any) -> SourceColumn:
    pd = loaded("pandas")
    if isinstance(value, np.ndarray):
        return numpy_column(name, value)
    if pd is not None and isinstance(value, pd.Series):
        return pandas_column(name, value)
    if pd is not None and isinstance(value, pd.api.extensions.ExtensionArray):  # pd.array(...)
        return pandas_column(name, pd.Series(value, copy=False))
    if hasattr(value, "__arrow_c_stream__"):
        return arrow_column(name, value.__arrow_c_stream__())
    if hasattr(value, "__arrow_c_array__"):
        return arrow_column(name, value.__arrow_c_array__())
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence):
        return SourceColumn(name, "other", f"{type(value).__name__} (not a column of values)")
    return object_column(name, list(value))


def source_columns(data: Any, argument: str) -> list[SourceColumn]:
    """The caller's table as columns, with the string sizes it declares."""
    pd = loaded("pandas")
    if isinstance(data, Table):
        return [table_column(data, name) for name in data.column_names]
    if pd is not None and isinstance(data, pd.DataFrame):
        # By position: a repeated name (refused below, with every other table's) would make
        # data[name] a frame.
        columns = [pandas_column(column_name(name, argument), data.iloc[:, i])
                   for i, name in enumerate(data.columns)]
        sizes = data.attrs.get(PANDAS_ATTRS_KEY) or {}
        for column in columns:
            column.max_size = sizes.get(column.name)
        return columns
    if isinstance(data, Mapping):
        return [mapping_value(column_name(n, argument), v) for n, v in data.items()]
    if hasattr(data, "__arrow_c_stream__"):
        return arrow_columns(data.__arrow_c_stream__())
    raise TypeError(
        f"{argument} must be a table: a pandas or polars DataFrame, a pyarrow Table, an object "
        f"with __arrow_c_stream__, a korvante Table or a mapping of column names to arrays "
        f"(got {type(data).__name__})"
    )


def column_name(name: Any, argument: str) -> str:
    if not isinstance(name, str):
        raise TypeError(f"{argument} has a column named {name!r}; column names must be str")
    return name


def table_column(table: Table, name: str) -> SourceColumn:
    column = table.column(name)
    if isinstance(column, StringColumn):
        return SourceColumn(name, "string", "str", strings=column,
                            max_size=table._max_sizes.get(name))
    values = numpy_column(name, column)
    values.owned = True
    return values


# ---- checks and conversions ---------------------------------------------------------------------

def identifier_values(column: SourceColumn, label: str) -> npt.NDArray[np.int32]:
    """An identifier column as int32: whole numbers from 1 to 2147483647, no nulls."""
    if column.kind not in ("int", "uint", "float"):
        raise TypeError(f"{label} holds identifiers, which must be integers (got {column.type_name})")
    if column.nulls is not None and column.nulls.any():
        raise ValueError(f"{label} has a null in row {first(column.nulls)}; identifiers cannot be null")
    values = exact_numbers(column, label)
    if column.kind == "float":
        broken = ~np.isfinite(values) | (values != np.round(values))
        if broken.any():
            row = first(broken)
            raise ValueError(f"{label} holds {values[row].item()!r} in row {row}; identifiers "
                             "must be whole numbers")
    out_of_range = (values < 1) | (values > MAX_ID)
    if out_of_range.any():
        row = first(out_of_range)
        raise ValueError(f"{label} holds {values[row].item()!r} in row {row}; identifiers must be "
                         f"from 1 to {MAX_ID}")
    return values.astype(np.int32, copy=False)


def numeric_values(column: SourceColumn, label: str, null_to_nan: bool) -> npt.NDArray[np.float64]:
    """A numeric field as float64: every value held exactly, nulls NaN only when asked for."""
    nulls = column.nulls if column.nulls is not None and column.nulls.any() else None
    if nulls is not None and not null_to_nan:
        raise ValueError(f"{label} has a null in row {first(nulls)}; pass null_to_nan=True to "
                         "store nulls as NaN")
    if column.kind == "null":
        return np.full(column.rows, np.nan)
    values = exact_numbers(column, label)
    result = values.astype(np.float64, copy=False)
    if nulls is not None:
        result = result.copy() if result is values else result
        result[nulls] = np.nan
    return result


def exact_numbers(column: SourceColumn, label: str) -> npt.NDArray[Any]:
    """The numbers of a column, refused at the first non-null one that float64 cannot hold
    exactly: an integer of magnitude beyond 2**53 (one bound for every integer input, even
    where float64 happens to hold the value, as it holds 2**60), a long double, or a Python
    number such as a Decimal that float64 would round. Python numbers come as float64; float16
    and float32 widen exactly."""
    values = column.values
    assert values is not None
    if values.dtype == object:
        inexact = ~np.fromiter(map(held_exactly, values), dtype=bool, count=len(values))
    elif column.kind in ("int", "uint"):
        inexact = (values > EXACT_INTEGER) | (values < -EXACT_INTEGER)
    elif column.kind == "float" and values.dtype.itemsize > 8:
        with np.errstate(over="ignore"):
            inexact = (values.astype(np.float64) != values) & ~np.isnan(values)
    else:
        return values
    if column.nulls is not None:
        inexact &= ~column.nulls
    if inexact.any():
        row = first(inexact)
        raise ValueError(f"{label} holds {shown(values[row])} in row {row}, which float64 cannot "
                         "hold exactly")
    return values.astype(np.float64) if values.dtype == object else values


def held_exactly(value: Any) -> bool:
    """Whether float64 holds a Python number as it is (NaN counts as held)."""
    if type(value) is float:
        return True
    if isinstance(value, numbers.Integral):
        return -EXACT_INTEGER <= int(value) <= EXACT_INTEGER
    try:
        as_float = float(value)
    except (OverflowError, ValueError):  # a Fraction beyond float64, a signalling NaN
        return False
    return bool(as_float == value or (as_float != as_float and value != value))


def shown(value: Any) -> str:
    """A refused number as a message shows it: an integer in full, any other with its type,
    since a long double 0.1 or a Decimal 0.1 is not the float 0.1."""
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, np.floating):
        return f"the long double {value}"
    return repr(value)


def string_values(column: SourceColumn, label: str, max_size: int | None,
                  null_to_empty: bool) -> tuple[StringColumn, int]:
    """A string field and its max_size: UTF-8, every value within the size, nulls empty only
    when asked for."""
    strings = column.strings
    assert strings is not None
    if column.nulls is not None and column.nulls.any():
        if not null_to_empty:
            raise ValueError(f"{label} has a null in row {first(column.nulls)}; pass "
                             "null_to_empty=True to store nulls as empty strings")
        strings = emptied(strings, column.nulls)
    if column.bad_utf8_row >= 0:
        raise ValueError(f"{label} holds bytes that are not UTF-8 in row {column.bad_utf8_row}")
    lengths = strings.lengths()
    limit = max_size if max_size is not None else MAX_STRING_BYTES
    too_long = lengths > limit
    if too_long.any():
        row = first(too_long)
        rule = (f"more than its max_size {max_size}" if max_size is not None
                else f"string values take at most {MAX_STRING_BYTES} bytes")
        raise ValueError(f"{label} holds a value of {lengths[row]} bytes (UTF-8) in row {row}, "
                         f"{rule}")
    widest = int(lengths.max()) if len(lengths) else 0
    return strings, max_size if max_size is not None else max(widest, 1)


def emptied(strings: StringColumn, nulls: npt.NDArray[np.bool_]) -> StringColumn:
    """The strings with every null row empty: Arrow lets a null row keep bytes."""
    if not strings.lengths()[nulls].any():
        return strings
    rows = np.where(nulls, len(strings), np.arange(len(strings)))  # row len(strings) is ""
    return concat([strings, StringColumn.from_texts([""])]).take(rows)


def check_field_name(name: str, label: str, reserved: Sequence[str]) -> None:
    if not name:
        raise ValueError(f"{label}: field names must not be empty")
    if "=" in name or "\0" in name:
        raise ValueError(f'{label}: field names must not contain "=" or NUL')
    if name in reserved:
        raise ValueError(f"{label} has the name of a structural column of the table; rename it "
                         "or leave it out")


# The columns an error lists at most.
MAX_LISTED = 12


def network_table(
    data: Any,
    *,
    side: str,
    structural: Mapping[str, str],
    declared: Sequence[Field] | None,
    null_to_nan: bool,
    null_to_empty: bool = False,
    borrow: bool = False,
) -> Table:
    """The node table (side "node", structural {"N": source name}) or the link table (side
    "link", {"A": ..., "B": ...}) of a network, from any table the caller holds.

    With borrow, the caller's memory is not copied: the table views it, for a network that
    lives only as long as a call that copies it (write_network)."""
    argument = f"{side}s"
    columns = source_columns(data, argument)
    names = [c.name for c in columns]
    twice = repeated(names)
    if twice is not None:
        raise ValueError(f"{argument} has the column {twice!r} twice")
    by_name = {c.name: c for c in columns}
    rows = {c.rows for c in columns if c.kind != "other"}  # the others are refused below
    if len(rows) > 1:
        raise ValueError(f"the columns of {argument} differ in length: {sorted(rows)}")

    out: dict[str, Any] = {}
    for target, source in structural.items():
        if source not in by_name:
            # A table of another tool names its ids otherwise (node, a, b, from, to): its
            # columns are listed, to pick from.
            raise ValueError(
                f"{argument} has no column {source!r} for the structural column {target!r}"
                + ("" if source != target else
                   f"; name another with {STRUCTURAL_OPTION[target]}= (the columns of "
                   f"{argument} are {', '.join(map(repr, names[:MAX_LISTED])) or 'none'}"
                   f"{', ...' if len(names) > MAX_LISTED else ''}; korvante.read_folder "
                   "finds common names such as node, a and b itself)"))
        out[target] = own(identifier_values(by_name[source], f"{side} column {quoted(source)}"),
                          by_name[source], borrow)

    declared_fields = {f.name: f for f in declared or ()}
    unknown = [n for n in declared_fields if n not in by_name]
    if unknown:
        raise ValueError(f"{side}_fields declares {unknown[0]!r}, which {argument} does not have")
    max_sizes: dict[str, int] = {}
    for column in columns:
        if column.name in structural.values():
            continue
        label = f"{side} column {quoted(column.name)}"
        check_field_name(column.name, label, list(structural))
        wanted = declared_fields.get(column.name)
        if wanted is not None and wanted.type == "string" and (
                column.type_name == "empty" or column.kind == "null"):
            # No values to tell the type by: a string field of empty strings (and nulls).
            column.kind, column.strings = "string", StringColumn.from_lengths(
                np.zeros(column.rows, dtype=np.int64), np.zeros(0, dtype=np.uint8))
        if column.kind == "string":
            if wanted is not None and wanted.type == "numeric":
                raise TypeError(f"{label} is declared numeric but holds strings")
            size = wanted.max_size if wanted is not None else column.max_size
            out[column.name], max_sizes[column.name] = string_values(column, label, size,
                                                                     null_to_empty)
        elif column.kind in ("int", "uint", "float", "bool", "null"):
            if wanted is not None and wanted.type == "string":
                raise TypeError(f"{label} is declared string but holds {column.type_name} values")
            out[column.name] = own(numeric_values(column, label, null_to_nan), column, borrow)
        elif column.type_name.startswith("decimal"):
            raise TypeError(f"{label} has type {column.type_name}, whose values float64 holds "
                            "only approximately; cast the column to float64 to store it rounded")
        else:
            raise TypeError(f"{label} has type {column.type_name}; a network file holds numeric "
                            "and string fields only")
    return Table._make(out, max_sizes=max_sizes, structural=list(structural),
                       rows=rows.pop() if rows else 0)


def own(result: npt.NDArray[Any], column: SourceColumn, borrow: bool) -> npt.NDArray[Any]:
    """A converted column as the network's own memory: an array the conversion made is kept,
    the caller's memory is copied once unless nothing can write to it (so that an edit of the
    caller's arrays never reaches the network). Borrowed, the caller's memory is viewed by an
    array of the table's own, which the table makes read-only, not the caller's array."""
    if column.owned or column.values is None or not np.may_share_memory(result, column.values):
        return result
    return result.view() if borrow else owned(result)


STRUCTURAL_OPTION = {"N": "node_id", "A": "a_node", "B": "b_node"}
