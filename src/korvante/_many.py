"""Many network files at once: one table per file, read in parallel threads (the reader releases
the interpreter lock), and the tables stacked into one with the file each row came from."""

from __future__ import annotations

import os
import sys
from collections.abc import Iterable, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING, Any, Literal, Union, overload

import numpy as np
import numpy.typing as npt

from _korvante import KorvanteError

from ._network import STRUCTURAL, Source, convert, read_network
from ._strings import StringColumn, concat
from ._table import Table

if TYPE_CHECKING:
    import pandas
    import polars
    import pyarrow

ManyOutput = Literal["table", "pandas", "polars", "arrow", "numpy"]
Sources = Union[Iterable[Union[str, "os.PathLike[str]"]], Mapping[str, Source]]
SOURCE = "source"


def labelled(sources: Sources) -> list[tuple[str, Source]]:
    """(label, source) pairs: a path is its own label, a mapping gives each source's label."""
    if isinstance(sources, (str, bytes, bytearray, memoryview, os.PathLike)):
        raise TypeError("sources must be a list of paths (or a mapping of labels to sources), "
                        "not one source")
    if isinstance(sources, Mapping):
        items = list(sources.items())
        odd = next((label for label, _ in items if not isinstance(label, str)), None)
        if odd is not None:
            raise TypeError(f"the labels of sources must be str (got {odd!r})")
        return items
    pairs: list[tuple[str, Source]] = []
    for source in sources:
        if not isinstance(source, (str, os.PathLike)):
            raise TypeError("a source in a list must be a path; give bytes-like sources in a "
                            f"mapping of labels to sources (got {type(source).__name__})")
        label = os.fspath(source)
        if not isinstance(label, str):
            raise TypeError("source must be a str path or an os.PathLike giving one, not a "
                            "bytes path")
        pairs.append((label, source))
    return pairs


def thread_count(threads: int | None, files: int) -> int:
    if threads is None:
        return max(1, min(files, os.cpu_count() or 1))
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be a whole number of at least 1 (got {threads!r})")
    return threads


def read_tables(side: str, items: list[tuple[str, Source]], columns: Sequence[str] | None,
                threads: int) -> list[Table]:
    node_columns = columns if side == "node" else []
    link_columns = columns if side == "link" else []

    def read(item: tuple[str, Source]) -> Table:
        label, source = item
        try:
            network = read_network(source, node_columns=node_columns, link_columns=link_columns)
        except KorvanteError as error:
            if sys.version_info >= (3, 11):
                error.add_note(f"while reading {label}")
            raise
        table: Table = getattr(network, f"{side}s")
        return table

    with ThreadPoolExecutor(max_workers=threads) as pool:
        return list(pool.map(read, items))


def check_schemas(side: str, labels: list[str], tables: list[Table]) -> None:
    """Every table has the first one's fields (in any order) with the same types."""
    expected = {f.name: f.type for f in tables[0].fields}
    if SOURCE in expected:
        raise ValueError(f"{labels[0]} has a {side} field named {SOURCE!r}, the name of the "
                         "column that tells each row's file; leave it out with columns=")
    hint = "; pass columns= to read the fields they share"
    for label, table in zip(labels[1:], tables[1:]):
        theirs = {f.name: f.type for f in table.fields}
        for name, kind in theirs.items():
            if name not in expected:
                raise ValueError(f"{label} has the {side} field {name!r}, which {labels[0]} "
                                 f"has not{hint}")
            if kind != expected[name]:
                raise ValueError(f"the {side} field {name!r} is {kind} in {label} but "
                                 f"{expected[name]} in {labels[0]}")
        missing = next((name for name in expected if name not in theirs), None)
        if missing is not None:
            raise ValueError(f"{label} has no {side} field {missing!r}, which {labels[0]} "
                             f"has{hint}")


def source_column(labels: list[str], rows: list[int]) -> StringColumn:
    """Each label repeated for its file's rows, written block by block (no Python loop over
    rows)."""
    encoded = [np.frombuffer(label.encode("utf-8"), dtype=np.uint8) for label in labels]
    lengths = np.array([len(e) for e in encoded], dtype=np.int64)
    data = np.empty(int(lengths @ np.array(rows, dtype=np.int64)), dtype=np.uint8)
    start = 0
    for label, count in zip(encoded, rows):
        end = start + len(label) * count
        data[start:end].reshape(count, len(label))[:] = label
        start = end
    return StringColumn.from_lengths(np.repeat(lengths, rows), data)


def stacked(side: str, labels: list[str], tables: list[Table]) -> Table:
    """The tables one after the other, after a column of the label of each row's file."""
    check_schemas(side, labels, tables)
    columns: dict[str, Any] = {SOURCE: source_column(labels, [len(t) for t in tables])}
    for name in tables[0].column_names:
        parts = [table.column(name) for table in tables]
        if isinstance(parts[0], StringColumn):
            columns[name] = concat(parts)  # type: ignore[arg-type]
        else:
            columns[name] = np.concatenate(parts)  # type: ignore[arg-type]
    # A string field keeps the largest max_size any file declares for it.
    sizes = {name: max(t._max_sizes[name] for t in tables) for name in tables[0]._max_sizes}
    return Table._make(columns, max_sizes=sizes, structural=STRUCTURAL[side])


def read_many(side: str, sources: Sources, columns: Sequence[str] | None,
              threads: int | None, output: str) -> Any:
    if output not in ("table", "pandas", "polars", "arrow", "numpy"):
        raise ValueError("output must be 'table', 'pandas', 'polars', 'arrow' or 'numpy' "
                         f"(got {output!r})")
    items = labelled(sources)
    if not items:
        raise ValueError("no sources given")
    tables = read_tables(side, items, columns, thread_count(threads, len(items)))
    table = stacked(side, [label for label, _ in items], tables)
    return table if output == "table" else convert(table, output)


@overload
def read_links_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["table"] = ...) -> Table: ...
@overload
def read_links_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["pandas"]) -> pandas.DataFrame: ...
@overload
def read_links_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["polars"]) -> polars.DataFrame: ...
@overload
def read_links_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["arrow"]) -> pyarrow.Table: ...
@overload
def read_links_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ...,
                    output: Literal["numpy"]) -> dict[str, npt.NDArray[Any]]: ...
def read_links_many(sources: Sources, /, columns: Sequence[str] | None = None, *,
                    threads: int | None = None, output: ManyOutput = "table") -> Any:
    """The link tables of many network files in one table, read in parallel threads.

    ``sources`` is a list of paths, or a mapping of labels to sources (paths or bytes). The
    result starts with a string column ``source``: the path as given, or the label; then
    ``A``, ``B`` and the fields (all, or the ones named in ``columns``). Every file must have
    the first file's fields with the same types (a clear error names the file and the field
    otherwise; ``columns=`` reads the fields they share). ``threads`` defaults to one per core,
    at most one per file. ``output`` is "table" (a korvante Table), "pandas", "polars", "arrow"
    or "numpy".
    """
    return read_many("link", sources, columns, threads, output)


@overload
def read_nodes_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["table"] = ...) -> Table: ...
@overload
def read_nodes_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["pandas"]) -> pandas.DataFrame: ...
@overload
def read_nodes_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["polars"]) -> polars.DataFrame: ...
@overload
def read_nodes_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["arrow"]) -> pyarrow.Table: ...
@overload
def read_nodes_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ...,
                    output: Literal["numpy"]) -> dict[str, npt.NDArray[Any]]: ...
def read_nodes_many(sources: Sources, /, columns: Sequence[str] | None = None, *,
                    threads: int | None = None, output: ManyOutput = "table") -> Any:
    """The node tables of many network files in one table, as ``read_links_many`` reads links
    (``source``, ``N``, then the fields)."""
    return read_many("node", sources, columns, threads, output)
