"""Reading network files: the header alone, the whole network, or one table straight into the
caller's library."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, get_args, overload

import numpy as np
import numpy.typing as npt

from .. import _native
from .._tables.convert import quoted
from .._tables.strings import StringColumn
from .._tables.table import STRUCTURAL, Field, Table, frozen, repeated
from .network import Network
from .sources import Source, engine_source
from .threads import thread_count

if TYPE_CHECKING:
    import pandas
    import polars
    import pyarrow

# What the table readers give: the one default is "pandas", the readers' first purpose being a
# table straight into the caller's library ("table" is the korvante Table, needing no extra).
Output = Literal["pandas", "table", "polars", "arrow", "numpy"]
OUTPUTS: tuple[str, ...] = get_args(Output)


def fields_of(items: list[tuple[str, str, int | None]]) -> tuple[Field, ...]:
    return tuple(Field(name, kind, size) for name, kind, size in items)  # type: ignore[arg-type]


@dataclass(frozen=True, eq=False)
class NetworkInfo:
    """What the header of a network file says, read without its node and link records."""

    banner: str
    run_id: str
    zones: int
    left_drive: bool
    node_count: int
    link_count: int
    node_fields: tuple[Field, ...]
    link_fields: tuple[Field, ...]
    speed: npt.NDArray[np.float64]
    capacity: npt.NDArray[np.float64]

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, NetworkInfo):
            return NotImplemented
        return all(
            np.array_equal(a, b, equal_nan=True) if isinstance(a, np.ndarray) else a == b
            for a, b in zip(vars(self).values(), vars(other).values())
        )

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return (
            f"NetworkInfo(banner={self.banner!r}, run_id={self.run_id!r}, zones={self.zones}, "
            f"left_drive={self.left_drive}, node_count={self.node_count}, "
            f"link_count={self.link_count}, node_fields={[f.name for f in self.node_fields]}, "
            f"link_fields={[f.name for f in self.link_fields]})"
        )


def read_info(source: Source, /, *, compression: str | None = "infer") -> NetworkInfo:
    """The header, the schemas and the lookup tables of a network file, at any file size.

    ``source`` is a path (``str`` or ``os.PathLike``), a bytes-like object holding a file, or a
    binary file object; paths ending in .gz, .bz2, .xz or .zst are decompressed (``compression``
    names one, or None for none), and URLs such as ``s3://`` are read through fsspec.
    """
    with engine_source(source, compression, header_only=True) as found:
        header = _native.read_header(found)
    return NetworkInfo(
        banner=header["banner"],
        run_id=header["run_id"],
        zones=header["zones"],
        left_drive=header["left_drive"],
        node_count=header["node_count"],
        link_count=header["link_count"],
        node_fields=fields_of(header["node_fields"]),
        link_fields=fields_of(header["link_fields"]),
        speed=frozen(header["speed"]),
        capacity=frozen(header["capacity"]),
    )


def field_selection(columns: Sequence[str] | None, side: str) -> list[str] | None:
    """The fields to read: None for all; structural names are always read, so they are dropped."""
    if columns is None:
        return None
    if isinstance(columns, str):
        raise TypeError(f"{side}_columns must be a list of field names, not one str")
    return [name for name in columns if name not in STRUCTURAL[side]]


def table_from_file(
    side: str, ids: dict[str, Any], fields: list[tuple[str, str, int | None]], columns: list[Any]
) -> Table:
    names = [name for name, _, _ in fields]
    for name in names:
        if name in STRUCTURAL[side]:
            raise ValueError(f"the {side} table's field {quoted(name)} has the name of a "
                             f"structural column; leave it out with {side}_columns=")
    twice = repeated(names)
    if twice is not None:
        raise ValueError(f"the {side} table's field {quoted(twice)} is declared twice; korvante "
                         "tables need unique column names")
    data: dict[str, Any] = dict(ids)
    for name, column in zip(names, columns):
        data[name] = StringColumn(*column) if isinstance(column, tuple) else column
    sizes = {name: size for name, _, size in fields if size is not None}
    return Table._make(data, max_sizes=sizes, structural=list(ids))


def read_network(
    source: Source,
    /,
    *,
    node_columns: Sequence[str] | None = None,
    link_columns: Sequence[str] | None = None,
    compression: str | None = "infer",
    threads: int | None = None,
) -> Network:
    """A whole network file, or only the named fields of each table (``[]`` keeps none).

    ``source`` and ``compression`` are those of ``read_info``.

    The structural columns (``N``; ``A``, ``B``) are always read. Identifier and numeric columns
    are NumPy arrays over the reader's own memory, strings packed as Arrow lays them out: nothing
    is copied on the way to NumPy, Arrow or polars. ``threads`` is the most threads the read
    uses at once (default: the cores this process may use); the result is the same with any.
    """
    with engine_source(source, compression) as found:
        read = _native.read_network(
            found,
            field_selection(node_columns, "node"),
            field_selection(link_columns, "link"),
            thread_count(threads),
        )
    nodes = table_from_file("node", {"N": read["node_ids"]}, read["node_fields"],
                            read["node_columns"])
    links = table_from_file("link", {"A": read["link_a"], "B": read["link_b"]},
                            read["link_fields"], read["link_columns"])
    return Network._from_parts(
        nodes, links, read["banner"], read["run_id"], read["zones"], read["left_drive"],
        frozen(read["speed"]), frozen(read["capacity"]),
    )


def as_network(value: Network | Source, argument: str) -> Network:
    """A Network as it is, or the network read from a path, a bytes-like object or a binary
    file object."""
    if isinstance(value, Network):
        return value
    if not isinstance(value, (str, os.PathLike)) and not hasattr(value, "read"):
        try:
            memoryview(value)
        except TypeError:
            raise TypeError(
                f"{argument} must be a korvante.Network, a path, a bytes-like object holding "
                f"a network file or a binary file object, not {type(value).__name__}"
            ) from None
    return read_network(value)


def read_table(source: Source, side: str, columns: Sequence[str] | None,
               compression: str | None, threads: int | None) -> Table:
    """One table of a file; the other is left out: its record's framing is checked (each row's
    length prefix and the row count), its values are not decoded."""
    with engine_source(source, compression) as found:
        read = _native.read_network(
            found,
            field_selection(columns, "node") if side == "node" else False,
            field_selection(columns, "link") if side == "link" else False,
            thread_count(threads),
        )
    if side == "node":
        return table_from_file("node", {"N": read["node_ids"]}, read["node_fields"],
                               read["node_columns"])
    return table_from_file("link", {"A": read["link_a"], "B": read["link_b"]},
                           read["link_fields"], read["link_columns"])


@overload
def read_nodes(source: Source, /, columns: Sequence[str] | None = ...,
               *, output: Literal["pandas"] = ..., compression: str | None = ...,
               threads: int | None = ...) -> pandas.DataFrame: ...


@overload
def read_nodes(source: Source, /, columns: Sequence[str] | None = ...,
               *, output: Literal["polars"], compression: str | None = ...,
               threads: int | None = ...) -> polars.DataFrame: ...


@overload
def read_nodes(source: Source, /, columns: Sequence[str] | None = ...,
               *, output: Literal["arrow"], compression: str | None = ...,
               threads: int | None = ...) -> pyarrow.Table: ...


@overload
def read_nodes(source: Source, /, columns: Sequence[str] | None = ...,
               *, output: Literal["numpy"], compression: str | None = ...,
               threads: int | None = ...) -> dict[str, npt.NDArray[Any]]: ...


@overload
def read_nodes(source: Source, /, columns: Sequence[str] | None = ...,
               *, output: Literal["table"], compression: str | None = ...,
               threads: int | None = ...) -> Table: ...


def read_nodes(source: Source, /, columns: Sequence[str] | None = None,
               *, output: Output = "pandas", compression: str | None = "infer",
               threads: int | None = None) -> Any:
    """The node table of a file (all fields, or the named ones) straight into ``output``:
    "pandas" (the default), "table" (a korvante Table), "polars", "arrow" (a pyarrow Table) or
    "numpy" (a dict of arrays). The link table is not decoded: of it, only each row's length
    prefix and the row count are checked. ``source`` and ``compression`` are those of
    ``read_info``."""
    check_output(output)
    return convert(read_table(source, "node", columns, compression, threads), output)


@overload
def read_links(source: Source, /, columns: Sequence[str] | None = ...,
               *, output: Literal["pandas"] = ..., compression: str | None = ...,
               threads: int | None = ...) -> pandas.DataFrame: ...


@overload
def read_links(source: Source, /, columns: Sequence[str] | None = ...,
               *, output: Literal["polars"], compression: str | None = ...,
               threads: int | None = ...) -> polars.DataFrame: ...


@overload
def read_links(source: Source, /, columns: Sequence[str] | None = ...,
               *, output: Literal["arrow"], compression: str | None = ...,
               threads: int | None = ...) -> pyarrow.Table: ...


@overload
def read_links(source: Source, /, columns: Sequence[str] | None = ...,
               *, output: Literal["numpy"], compression: str | None = ...,
               threads: int | None = ...) -> dict[str, npt.NDArray[Any]]: ...


@overload
def read_links(source: Source, /, columns: Sequence[str] | None = ...,
               *, output: Literal["table"], compression: str | None = ...,
               threads: int | None = ...) -> Table: ...


def read_links(source: Source, /, columns: Sequence[str] | None = None,
               *, output: Output = "pandas", compression: str | None = "infer",
               threads: int | None = None) -> Any:
    """The link table of a file straight into ``output``, as ``read_nodes`` does (the node
    table's framing checked only)."""
    check_output(output)
    return convert(read_table(source, "link", columns, compression, threads), output)


def check_output(output: object) -> None:
    if output not in OUTPUTS:
        raise ValueError(f"output must be one of {', '.join(map(repr, OUTPUTS))} (got {output!r})")


def convert(table: Table, output: str) -> Any:
    """The table as ``output`` asks (checked by check_output)."""
    if output == "table":
        return table
    conversions = {"pandas": table.to_pandas, "polars": table.to_polars, "arrow": table.to_arrow,
                   "numpy": table.to_numpy}
    return conversions[output]()
