"""Table: the columns of a network table (or of a result built from one), ready for any consumer.

Identifier columns are int32 and numeric columns float64 NumPy arrays; string columns are packed
UTF-8 (see StringColumn). Every array is read-only and shared, never copied, on the way to NumPy,
Arrow and polars; pandas, which edits a frame's arrays in place, gets its own copy of the
numbers, and its strings as Python objects only without pyarrow.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, Union

import numpy as np
import numpy.typing as npt

from .. import _native
from .optional import import_optional
from .strings import StringColumn
from .views import table_html, table_text

if TYPE_CHECKING:
    import pandas
    import polars
    import pyarrow

Column = Union[npt.NDArray[Any], StringColumn]
Floats = npt.NDArray[np.float64]
Rows = npt.NDArray[np.intp]  # row positions
FieldType = Literal["numeric", "string"]
# The structural columns of each table, always its first: the node number, and a link's two ends.
STRUCTURAL = {"node": ("N",), "link": ("A", "B")}

# The Arrow field metadata key that keeps a string field's declared max_size, and the key of
# pandas' DataFrame.attrs that keeps them all.
MAX_SIZE_KEY = "korvante.max_size"
PANDAS_ATTRS_KEY = "korvante.max_size"


@dataclass(frozen=True)
class Field:
    """One field of a network table: its name, type and, for a string field, max_size.

    ``max_size`` is the most bytes (UTF-8) a value may take, 1 to 255; None for numeric fields,
    and for a string field whose size comes from its values when a network is built.
    """

    name: str
    type: FieldType
    max_size: int | None = None

    def __post_init__(self) -> None:
        if self.type not in ("numeric", "string"):
            raise ValueError(f"Field.type must be 'numeric' or 'string' (got {self.type!r})")
        if self.type == "numeric" and self.max_size is not None:
            raise ValueError("a numeric Field has no max_size")
        if self.max_size is not None and not 1 <= self.max_size <= 255:
            raise ValueError(f"Field.max_size must be within 1..255 (got {self.max_size})")


def repeated(names: Sequence[str]) -> str | None:
    """The first name given a second time, or None: a table's column names are unique."""
    seen: set[str] = set()
    for name in names:
        if name in seen:
            return name
        seen.add(name)
    return None


def read_only(array: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """A read-only view (the caller's array object keeps its own flags)."""
    view = array.view()
    view.flags.writeable = False
    return view


def frozen(array: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """The array itself, made read-only: for arrays a table takes over."""
    array.flags.writeable = False
    return array


def immutable(array: npt.NDArray[Any]) -> bool:
    """Whether nothing can write to the array's memory: neither it nor any array it views is
    writeable or can be made so, and the memory at the end (bytes, an Arrow buffer, the
    package's own storage) gives no writable buffer. This is NumPy's own rule for whether an
    array may be made writeable again, so a read-only view of a writable array, or a read-only
    array that owns its memory (its holder may set it writeable again), is not immutable."""
    base: Any = array
    while isinstance(base, np.ndarray):
        if base.flags.writeable or base.base is None or base.flags.owndata:
            return False
        base = base.base
    while isinstance(base, memoryview):
        if not base.readonly:
            return False
        base = base.obj
    try:
        return memoryview(base).readonly
    except TypeError:  # no buffer: memory only C code reaches, as a capsule's
        return True


def owned(array: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """The array as a table's own memory: kept when immutable, otherwise copied once."""
    return array if immutable(array) else frozen(array.copy())


def boolean_mask(mask: npt.ArrayLike, rows: int) -> npt.NDArray[np.bool_]:
    """A mask of booleans, one per row, from any array-like (a list, a NumPy array, a pandas,
    polars or pyarrow boolean Series or array); a null in it is refused."""
    values = np.asarray(mask)
    if values.ndim != 1:
        raise ValueError(f"mask must be one-dimensional (got {values.ndim} dimensions)")
    if values.dtype == object:
        # pandas, polars and pyarrow give their nulls as None or pandas.NA in an object array.
        kinds = np.fromiter((isinstance(v, (bool, np.bool_)) for v in values), dtype=bool,
                            count=len(values))
        if not kinds.all():
            row = int(np.flatnonzero(~kinds)[0])
            raise ValueError(f"mask holds {values[row]!r} in row {row}; a mask holds True or "
                             "False only (fill its nulls first)")
        values = values.astype(bool)
    if values.dtype != np.bool_:
        raise TypeError(f"mask must hold booleans (got {values.dtype}); take() takes row positions")
    if len(values) != rows:
        raise ValueError(f"mask has {len(values)} values but the table has {rows} rows")
    return values


def row_positions(rows: npt.ArrayLike, count: int) -> npt.NDArray[np.intp]:
    """Whole-number row positions, checked against a table of count rows; a negative position
    counts from the end, as in NumPy (-1 is the last row)."""
    positions = np.asarray(rows)
    if positions.ndim != 1:
        raise ValueError(f"take() needs a one-dimensional list of row positions (got "
                         f"{positions.ndim} dimensions)")
    if positions.size == 0:
        return np.zeros(0, dtype=np.intp)
    if positions.dtype == np.bool_:
        raise TypeError("take() takes row positions, not a boolean mask; use filter(mask) for "
                        "the rows where a mask is True")
    if positions.dtype.kind not in "iu":
        raise TypeError(f"row positions must be integers (got {positions.dtype}); a float "
                        "position is never rounded")
    outside = (positions >= count) | (positions < -count)
    if outside.any():
        at = int(np.flatnonzero(outside)[0])
        raise IndexError(f"row position {positions[at]} (at {at}) is out of range for a table of "
                         f"{count} rows")
    return positions.astype(np.intp, copy=False)


def pandas_strings(pd: Any, pa: Any) -> Any:
    """pyarrow's types_mapper giving pandas 2 the Arrow-backed string dtype with NaN for missing
    values, which pandas 3 takes by default (as ``str``); None on pandas 3.

    pandas 2.3 spells that dtype with ``na_value`` and warns on 2.2's name for it,
    "pyarrow_numpy", which 2.2 alone knows.
    """
    version = tuple(int(part) for part in pd.__version__.split(".")[:2])
    if version >= (3, 0):
        return None
    if version >= (2, 3):
        dtype = pd.StringDtype("pyarrow", na_value=np.nan)
    else:
        dtype = pd.StringDtype("pyarrow_numpy")
    return {pa.large_string(): dtype}.get


class Table:
    """The columns of one table: structural identifiers first (``N``; ``A``, ``B``), then fields.

    A Table is immutable. ``t["name"]`` gives a column as a NumPy array (strings as an object
    array of str); ``to_numpy()``, ``to_pandas()``, ``to_polars()`` and ``to_arrow()`` convert
    the whole table, and the Arrow PyCapsule interface lets pyarrow, polars and DuckDB read it
    directly, as many times as they like.
    """

    __slots__ = ("_columns", "_max_sizes", "_structural", "_rows")

    _columns: dict[str, Column]
    _max_sizes: dict[str, int]
    _structural: tuple[str, ...]
    _rows: int

    def __init__(self) -> None:
        raise TypeError(
            "korvante.Table cannot be created directly; tables come from read_network(), "
            "read_nodes(), read_links() and Network(...)"
        )

    @classmethod
    def _make(
        cls,
        columns: Mapping[str, Column],
        *,
        max_sizes: Mapping[str, int] | None = None,
        structural: Sequence[str] = (),
        rows: int | None = None,
    ) -> Table:
        """A table over the given columns, taken over as they are: the caller has checked them,
        and hands them over (each array is made read-only, and nothing else writes to it)."""
        table = object.__new__(cls)
        table._columns = {
            name: column if isinstance(column, StringColumn) else frozen(column)
            for name, column in columns.items()
        }
        table._max_sizes = dict(max_sizes or {})
        table._structural = tuple(structural)
        lengths = {len(column) for column in table._columns.values()}
        if rows is None:
            rows = lengths.pop() if lengths else 0
        if lengths - {rows}:
            raise ValueError("every column of a table must have the same length")
        table._rows = rows
        return table

    # ---- shape and schema ---------------------------------------------------------------------

    def __len__(self) -> int:
        return self._rows

    @property
    def num_rows(self) -> int:
        return self._rows

    @property
    def column_names(self) -> list[str]:
        """Every column, structural ones first."""
        return list(self._columns)

    @property
    def fields(self) -> tuple[Field, ...]:
        """The fields (every column but the structural ones), in order."""
        return tuple(self._field(name) for name in self._columns if name not in self._structural)

    def _field(self, name: str) -> Field:
        column = self._columns[name]
        if isinstance(column, StringColumn):
            return Field(name, "string", self._max_sizes.get(name))
        return Field(name, "numeric")

    def __contains__(self, name: object) -> bool:
        return name in self._columns

    def __iter__(self) -> Iterator[str]:
        return iter(self._columns)

    def _ids(self, name: str) -> npt.NDArray[np.int32]:
        """A structural identifier column."""
        column = self._columns[name]
        assert name in self._structural and isinstance(column, np.ndarray)
        return column

    def column(self, name: str) -> Column:
        """The stored column: a read-only NumPy array, or a StringColumn."""
        try:
            return self._columns[name]
        except KeyError:
            raise KeyError(
                f"no column {name!r}; the columns are {', '.join(map(repr, self._columns))}"
            ) from None

    def __getitem__(self, name: str) -> npt.NDArray[Any]:
        column = self.column(name)
        return column.to_objects() if isinstance(column, StringColumn) else column

    # ---- new tables from this one ---------------------------------------------------------------

    def select(self, names: Sequence[str]) -> Table:
        """The named columns, in the given order (no copy)."""
        if isinstance(names, str):
            raise TypeError("select() takes a list of column names, not one str")
        columns = {name: self.column(name) for name in names}
        return Table._make(
            columns,
            max_sizes={n: s for n, s in self._max_sizes.items() if n in columns},
            structural=[n for n in self._structural if n in columns],
            rows=self._rows,
        )

    def slice(self, offset: int = 0, length: int | None = None) -> Table:
        """Rows offset to offset + length (no copy)."""
        start, stop, _ = slice(offset, None if length is None else offset + length).indices(
            self._rows
        )
        stop = max(start, stop)
        columns = {
            name: column.slice(start, stop)
            if isinstance(column, StringColumn)
            else column[start:stop]
            for name, column in self._columns.items()
        }
        return Table._make(
            columns, max_sizes=self._max_sizes, structural=self._structural, rows=stop - start
        )

    def head(self, n: int = 5) -> Table:
        return self.slice(0, n)

    def take(self, rows: npt.ArrayLike) -> Table:
        """The rows at the given positions (whole numbers), in their order; a position may
        repeat, and a negative one counts from the end as in NumPy (-1 is the last row).

        A boolean mask, a float or a string is refused with a TypeError, a position outside
        the table with an IndexError: ``filter`` takes the rows where a mask is True.
        """
        return self._take(row_positions(rows, self._rows))

    def filter(self, mask: npt.ArrayLike) -> Table:
        """The rows where ``mask`` is True, in their order.

        ``mask`` holds one boolean per row: a list, a NumPy array, or a pandas, polars or
        pyarrow boolean Series or array, taken by position (a pandas index is not looked at).
        A mask of another length, of another type, or with a null is refused.
        """
        return self._take(np.flatnonzero(boolean_mask(mask, self._rows)))

    def _take(self, positions: npt.NDArray[np.intp]) -> Table:
        columns = {
            name: column.take(positions) if isinstance(column, StringColumn) else column[positions]
            for name, column in self._columns.items()
        }
        return Table._make(
            columns, max_sizes=self._max_sizes, structural=self._structural, rows=len(positions)
        )

    def equals(self, other: Table) -> bool:
        """Same columns, names, types, declared sizes and values (NaN equal to NaN)."""
        if not isinstance(other, Table) or self.fields != other.fields:
            return False
        if self.column_names != other.column_names or len(self) != len(other):
            return False
        for name, column in self._columns.items():
            theirs = other._columns[name]
            if isinstance(column, StringColumn) or isinstance(theirs, StringColumn):
                same = (isinstance(column, StringColumn) and isinstance(theirs, StringColumn)
                        and column.equals(theirs))
            else:
                same = column.dtype == theirs.dtype and np.array_equal(
                    column, theirs, equal_nan=column.dtype.kind == "f")
            if not same:
                return False
        return True

    # ---- conversions ----------------------------------------------------------------------------

    def to_numpy(self) -> dict[str, npt.NDArray[Any]]:
        """Every column as a NumPy array: identifiers and numbers as read-only views of the
        table's memory (no copy; ``.copy()`` gives an array to edit), strings as new object
        arrays of str."""
        return {name: self[name] for name in self._columns}

    def _arrow_parts(self) -> tuple[list[str], list[Any], list[dict[str, str] | None]]:
        names = list(self._columns)
        columns: list[Any] = []
        metadata: list[dict[str, str] | None] = []
        for name, column in self._columns.items():
            if isinstance(column, StringColumn):
                columns.append((column.offsets, column.data))
                size = self._max_sizes.get(name)
                metadata.append(None if size is None else {MAX_SIZE_KEY: str(size)})
            else:
                columns.append(np.ascontiguousarray(column))
                metadata.append(None)
        return names, columns, metadata

    def __arrow_c_schema__(self) -> object:
        """The Arrow schema as a PyCapsule (Arrow PyCapsule interface)."""
        return _native.arrow_schema(*self._arrow_parts())

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """A new Arrow stream of the whole table as a PyCapsule; each call gives a fresh one.

        ``requested_schema`` is accepted and ignored: the table has one layout.
        """
        return _native.arrow_stream(*self._arrow_parts())

    def to_arrow(self) -> pyarrow.Table:
        """A ``pyarrow.Table`` sharing this table's memory; needs the ``arrow`` extra."""
        pa = import_optional("pyarrow", "Table.to_arrow()")
        result: pyarrow.Table = pa.table(self)
        return result

    def to_polars(self) -> polars.DataFrame:
        """A ``polars.DataFrame``; needs the ``polars`` extra. Identifier and numeric columns are
        shared, not copied; string columns share their bytes, polars' index of them (a string
        view per value) made on the usable cores."""
        from .._network.threads import usable_cores

        pl = import_optional("polars", "Table.to_polars()")
        result: polars.DataFrame = pl.DataFrame(StringViews(self, usable_cores()))
        return result

    def to_pandas(self) -> pandas.DataFrame:
        """A ``pandas.DataFrame`` of its own, to edit with any pandas idiom (the table does not
        change); needs the ``pandas`` extra.

        Identifier (int32) and numeric (float64) columns are copied once, into writable memory:
        pandas writes into a frame's arrays in place, so it cannot share the table's read-only
        memory. String columns get pandas' string dtype backed by Arrow when pyarrow is
        installed (``str`` on pandas 3, ``string[pyarrow_numpy]``, the same dtype, on pandas
        2), sharing the table's bytes; without pyarrow they are Python objects (``str`` on
        pandas 3, ``object`` on pandas 2). The declared max_size of each string field is kept
        in ``df.attrs["korvante.max_size"]``, so that a network built from the frame declares
        the same sizes.
        """
        pd = import_optional("pandas", "Table.to_pandas()")
        try:
            import pyarrow as pa
        except ImportError:
            frame = pd.DataFrame({
                name: column.to_objects() if isinstance(column, StringColumn) else column.copy()
                for name, column in self._columns.items()
            }, copy=False)
        else:
            # pyarrow's default (no split_blocks) copies the numbers into writable blocks.
            frame = self.to_arrow().to_pandas(types_mapper=pandas_strings(pd, pa))
        frame.attrs[PANDAS_ATTRS_KEY] = dict(self._max_sizes)
        result: pandas.DataFrame = frame
        return result

    # ---- display --------------------------------------------------------------------------------

    def __repr__(self) -> str:
        return table_text(self)

    def _repr_html_(self) -> str:
        return table_html(self)


class StringViews:
    """A table as an Arrow stream whose string columns are string views over their bytes (the
    layout polars holds strings in, so that polars takes them without a copy), the views made
    on at most threads threads."""

    def __init__(self, table: Table, threads: int) -> None:
        self.table, self.threads = table, threads

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        return _native.arrow_stream(*self.table._arrow_parts(), self.threads)
