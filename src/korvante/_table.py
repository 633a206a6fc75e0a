"""Table: the columns of a network table (or of a result built from one), ready for any consumer.

Identifier columns are int32 and numeric columns float64 NumPy arrays; string columns are packed
UTF-8 (see StringColumn). Every array is read-only and shared, never copied, on the way to NumPy,
Arrow, polars and pandas; only pandas without pyarrow gets its strings as Python objects.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, Union

import numpy as np
import numpy.typing as npt

from . import _native
from ._format import table_html, table_text
from ._optional import import_optional
from ._strings import StringColumn

if TYPE_CHECKING:
    import pandas
    import polars
    import pyarrow

Column = Union[npt.NDArray[Any], StringColumn]
FieldType = Literal["numeric", "string"]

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


def read_only(array: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """A read-only view (the caller's array object keeps its own flags)."""
    view = array.view()
    view.flags.writeable = False
    return view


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
        """A table over the given columns, taken as they are (the caller has checked them)."""
        table = object.__new__(cls)
        table._columns = {
            name: column if isinstance(column, StringColumn) else read_only(column)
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
        """The rows at the given positions, in their order."""
        positions = np.asarray(rows, dtype=np.intp)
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
        """Every column as a NumPy array: identifiers and numbers without a copy, strings as
        object arrays of str."""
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
        shared, not copied."""
        pl = import_optional("polars", "Table.to_polars()")
        result: polars.DataFrame = pl.DataFrame(self)
        return result

    def to_pandas(self) -> pandas.DataFrame:
        """A ``pandas.DataFrame``; needs the ``pandas`` extra.

        Identifier and numeric columns are shared, not copied; string columns get pandas' string
        dtype backed by Arrow when pyarrow is installed (Python objects otherwise). The declared
        max_size of each string field is kept in ``df.attrs["korvante.max_size"]``, so that a
        network built from the frame declares the same sizes.
        """
        pd = import_optional("pandas", "Table.to_pandas()")
        try:
            import pyarrow  # noqa: F401
        except ImportError:
            frame = pd.DataFrame(self.to_numpy(), copy=False)
        else:
            frame = self.to_arrow().to_pandas(split_blocks=True)
        frame.attrs[PANDAS_ATTRS_KEY] = dict(self._max_sizes)
        result: pandas.DataFrame = frame
        return result

    # ---- display --------------------------------------------------------------------------------

    def __repr__(self) -> str:
        return table_text(self)

    def _repr_html_(self) -> str:
        return table_html(self)
