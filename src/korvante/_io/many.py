"""Many network files at once: one table per file, read in parallel threads (the reader releases
the interpreter lock), stacked into one table with the file each row came from; or a lazy dask
DataFrame of one partition per file, read where dask computes it."""

from __future__ import annotations

import os
import sys
from collections.abc import Iterable, Iterator, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack, contextmanager
from typing import TYPE_CHECKING, Any, Literal, Union, overload

import numpy as np
import numpy.typing as npt

from _korvante import KorvanteError

from .._network.read import NetworkInfo, check_output, convert, read_info, read_table
from .._network.sources import Source, engine_source, is_url, str_path
from .._network.threads import thread_count
from .._tables.optional import import_optional
from .._tables.strings import StringColumn, concat, offsets_of
from .._tables.table import STRUCTURAL, Field, Table

if TYPE_CHECKING:
    import dask.dataframe
    import pandas
    import polars
    import pyarrow

Sources = Union[Iterable[Union[str, "os.PathLike[str]"]], Mapping[str, Source]]
# The many-file readers' outputs: the table readers' ones, and a lazy dask DataFrame.
ManyOutput = Literal["pandas", "table", "polars", "arrow", "numpy", "dask"]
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
        pairs.append((str_path(source, "source"), source))
    return pairs


def split_threads(threads: int | None, files: int) -> tuple[int, int]:
    """Files read at once, and threads for each: their product stays within threads (default:
    the usable cores), so that files times slices of rows do not oversubscribe the cores."""
    total = thread_count(threads)
    workers = max(1, min(files, total))
    return workers, max(1, total // workers)


@contextmanager
def naming(label: str) -> Iterator[None]:
    """A reader's error raised with a note that names the file."""
    try:
        yield
    except KorvanteError as error:
        if sys.version_info >= (3, 11):
            error.add_note(f"while reading {label}")
        raise


def selected_fields(info: NetworkInfo, side: str, columns: Sequence[str] | None) -> list[Field]:
    fields = info.node_fields if side == "node" else info.link_fields
    return [f for f in fields if columns is None or f.name in columns]


def check_schemas(side: str, labels: list[str], schemas: list[list[Field]]) -> None:
    """Every file has the first one's fields (in any order) with the same types."""
    expected = {f.name: f.type for f in schemas[0]}
    if SOURCE in expected:
        raise ValueError(f"{labels[0]} has a {side} field named {SOURCE!r}, the name of the "
                         "column that tells each row's file; leave it out with columns=")
    hint = "; pass columns= to read the fields they share"
    for label, schema in zip(labels[1:], schemas[1:]):
        theirs = {f.name: f.type for f in schema}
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


def merged_fields(schemas: list[list[Field]]) -> list[Field]:
    """The first file's fields, each string field with the largest max_size any file declares
    for it."""
    sizes: dict[str, int] = {}
    for schema in schemas:
        for f in schema:
            if f.type == "string":
                sizes[f.name] = max(sizes.get(f.name, 1), f.max_size or 1)
    return [Field(f.name, f.type, sizes[f.name]) if f.type == "string" else f
            for f in schemas[0]]


class Stack:
    """The result's columns, made before the reads and filled by each file's thread with its
    rows (each file's place is known from its header): the copies run in parallel too, and a
    file's own table is freed as soon as it is copied."""

    def __init__(self, side: str, labels: list[str], counts: list[int],
                 fields: list[Field]) -> None:
        self.side, self.labels, self.fields = side, labels, fields
        self.starts = np.concatenate([[0], np.cumsum(counts, dtype=np.int64)])
        rows = int(self.starts[-1])
        self.numbers: dict[str, npt.NDArray[Any]] = {
            **{name: np.empty(rows, dtype=np.int32) for name in STRUCTURAL[side]},
            **{f.name: np.empty(rows) for f in self.fields if f.type == "numeric"},
        }
        self.strings: dict[str, dict[int, StringColumn]] = {
            f.name: {} for f in self.fields if f.type == "string"}
        self.sizes = {f.name: f.max_size or 1 for f in self.fields if f.type == "string"}
        self.encoded = [np.frombuffer(label.encode("utf-8"), dtype=np.uint8) for label in labels]
        widths = np.array([len(label) for label in self.encoded], dtype=np.int64)
        self.source_offsets = offsets_of(np.repeat(widths, counts))
        self.source_bytes = np.empty(int(widths @ np.array(counts)), dtype=np.uint8)

    def fill(self, file: int, table: Table) -> None:
        start, end = int(self.starts[file]), int(self.starts[file + 1])
        if len(table) != end - start:
            raise ValueError(f"{self.labels[file]} changed while it was read")
        for name, values in self.numbers.items():
            values[start:end] = table.column(name)
        for name, parts in self.strings.items():
            column = table.column(name)
            assert isinstance(column, StringColumn)
            parts[file] = column
        # The file's label, once for each of its rows.
        label, first = self.encoded[file], int(self.source_offsets[start])
        block = self.source_bytes[first:first + len(label) * (end - start)]
        block.reshape(end - start, len(label))[:] = label

    def table(self) -> Table:
        columns: dict[str, Any] = {SOURCE: StringColumn(self.source_offsets, self.source_bytes)}
        for name in [*STRUCTURAL[self.side], *(f.name for f in self.fields)]:
            if name in self.strings:
                parts = self.strings[name]
                columns[name] = concat([parts[file] for file in sorted(parts)])
            else:
                columns[name] = self.numbers[name]
        return Table._make(columns, max_sizes=self.sizes, structural=STRUCTURAL[self.side])


def headers(side: str, items: list[tuple[str, Source]], columns: Sequence[str] | None,
            compression: str | None = None) -> tuple[list[Field], list[int]]:
    """The fields the result has and each file's rows, from the headers alone: a fraction of a
    millisecond a file. Every file must have the first one's fields (check_schemas)."""
    infos = []
    for label, source in items:
        with naming(label):
            infos.append(read_info(source, compression=compression))
    schemas = [selected_fields(info, side, columns) for info in infos]
    check_schemas(side, [label for label, _ in items], schemas)
    counts = [info.node_count if side == "node" else info.link_count for info in infos]
    return merged_fields(schemas), counts


def read_many(side: str, sources: Sources, columns: Sequence[str] | None,
              threads: int | None, output: str, compression: str | None) -> Any:
    if output == "dask":
        return dask_frame(side, labelled(sources), columns, threads, compression)
    check_output(output)
    with ExitStack() as cleanup:
        # Each source opened once: a file object, a compressed file or a URL is unpacked here
        # into a temporary file, read twice below (the header, then the table) as a path.
        items = []
        for label, source in labelled(sources):
            with naming(label):
                found = cleanup.enter_context(engine_source(source, compression))
            items.append((label, engine_view(found)))
        return read_opened(side, items, columns, threads, output)


def engine_view(found: str | npt.NDArray[np.uint8]) -> Source:
    """What engine_source gave, as a source to read again without compression."""
    return found if isinstance(found, str) else found.data


def read_opened(side: str, items: list[tuple[str, Source]], columns: Sequence[str] | None,
                threads: int | None, output: str) -> Any:
    if not items:
        raise ValueError("no sources given")
    workers, per_file = split_threads(threads, len(items))
    fields, counts = headers(side, items, columns)
    stack = Stack(side, [label for label, _ in items], counts, fields)

    def read(file: int) -> None:
        label, source = items[file]
        with naming(label):
            table = read_table(source, side, columns, None, per_file)
        stack.fill(file, table)

    with ThreadPoolExecutor(max_workers=workers) as pool:
        list(pool.map(read, range(len(items))))
    return convert(stack.table(), output)


def dask_frame(side: str, pairs: list[tuple[str, Source]], columns: Sequence[str] | None,
               threads: int | None, compression: str | None) -> Any:
    """A lazy dask DataFrame of one partition per file. Its graph holds each file's path, label,
    rows and fields, never data: each partition is read where dask computes it, on a thread or
    a worker process of a cluster, which must see the files under the same paths. The columns
    and their types come from the headers; each partition's index continues the one before, as
    the other outputs number their rows."""
    dd = import_optional("dask.dataframe", "output='dask'")
    if not pairs:
        raise ValueError("no sources given")
    labels, paths = [], []
    for label, source in pairs:
        if not isinstance(source, (str, os.PathLike)):
            raise TypeError("output='dask' reads each file where its partition is computed, so "
                            f"each source must be a path (the source {label!r} is a "
                            f"{type(source).__name__})")
        path = str_path(source, "source")
        labels.append(label)
        paths.append(path if is_url(path) else os.path.abspath(path))
    fields, counts = headers(side, list(zip(labels, paths)), columns, compression)
    starts = np.concatenate([[0], np.cumsum(counts, dtype=np.int64)]).tolist()
    meta = Stack(side, labels[:1], [0], fields).table().to_pandas()
    # Known divisions let dask find a row's partition; a file without rows would repeat one.
    divisions = tuple(starts) if all(counts) else None
    if divisions is not None:
        divisions = (*divisions[:-1], divisions[-1] - 1)
    return dd.from_map(read_partition, labels, paths, starts[:-1], counts, meta=meta,
                       divisions=divisions, label=f"read-{side}s", enforce_metadata=False,
                       side=side, fields=fields, compression=compression,
                       threads=1 if threads is None else thread_count(threads))


def read_partition(label: str, path: str, start: int, count: int, *, side: str,
                   fields: list[Field], compression: str | None, threads: int,
                   columns: Sequence[str] | None = None) -> pandas.DataFrame:
    """One file's partition of dask_frame: its rows, numbered from start. The file must still
    have the rows and fields its header had when the frame was made. dask passes columns when
    it needs only some of them: only those fields are read."""
    pd = import_optional("pandas", "output='dask'")
    wanted = fields if columns is None else [f for f in fields if f.name in columns]
    names = [f.name for f in wanted]
    with naming(label):
        info = read_info(path, compression=compression)
        found = {f.name: f.type for f in selected_fields(info, side, names)}
        rows = info.node_count if side == "node" else info.link_count
        if found != {f.name: f.type for f in wanted} or rows != count:
            raise ValueError(f"{label} changed after the dask DataFrame was made (its fields or "
                             "its number of rows)")
        table = read_table(path, side, names, compression, threads)
    frame: pandas.DataFrame = labelled_table(label, table, side, wanted).to_pandas()
    frame.index = pd.RangeIndex(start, start + count)
    return frame if columns is None else frame[list(columns)]


def labelled_table(label: str, table: Table, side: str, fields: list[Field]) -> Table:
    """One file's table after a source column of its label, its fields in the given order and
    with their sizes, as Stack makes it for many files, without copying its columns."""
    encoded = np.frombuffer(label.encode("utf-8"), dtype=np.uint8)
    rows = len(table)
    source = StringColumn(np.arange(rows + 1, dtype=np.int64) * len(encoded),
                          np.tile(encoded, rows))
    names = [*STRUCTURAL[side], *(f.name for f in fields)]
    sizes = {f.name: f.max_size or 1 for f in fields if f.type == "string"}
    return Table._make({SOURCE: source, **{name: table.column(name) for name in names}},
                       max_sizes=sizes, structural=STRUCTURAL[side])


@overload
def read_links_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["pandas"] = ...,
                    compression: str | None = ...) -> pandas.DataFrame: ...
@overload
def read_links_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["table"],
                    compression: str | None = ...) -> Table: ...
@overload
def read_links_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["polars"],
                    compression: str | None = ...) -> polars.DataFrame: ...
@overload
def read_links_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["arrow"],
                    compression: str | None = ...) -> pyarrow.Table: ...
@overload
def read_links_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["numpy"],
                    compression: str | None = ...) -> dict[str, npt.NDArray[Any]]: ...
@overload
def read_links_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["dask"],
                    compression: str | None = ...) -> dask.dataframe.DataFrame: ...
def read_links_many(sources: Sources, /, columns: Sequence[str] | None = None, *,
                    threads: int | None = None, output: ManyOutput = "pandas",
                    compression: str | None = "infer") -> Any:
    """The link tables of many network files in one table, read in parallel threads.

    ``sources`` is a list of paths, or a mapping of labels to sources (paths or bytes). The
    result starts with a string column ``source``: the path as given, or the label; then
    ``A``, ``B`` and the fields (all, or the ones named in ``columns``). Every file must have
    the first file's fields with the same types (a clear error names the file and the field
    otherwise; ``columns=`` reads the fields they share). ``threads`` (default: the cores this
    process may use) is shared out: files read at once, at most one per file, times the threads
    each file is read with. ``output`` is "pandas" (the default, as for ``read_links``), "table"
    (a korvante Table), "polars", "arrow" or "numpy". Each source may be what ``read_info``
    takes, with ``compression`` applied to every one.

    ``output="dask"`` gives a lazy ``dask.dataframe.DataFrame`` of one partition per file (the
    ``dask`` extra), with the columns and types of the pandas output, taken from the headers;
    nothing else is read until it is computed. Each partition is read where dask computes it, a
    worker process of a cluster included, so each source must be a path that the workers see;
    ``threads`` is then the threads each partition's read uses (default 1: dask runs the
    partitions at once). An error of a file, raised when it is computed, names the file.
    """
    return read_many("link", sources, columns, threads, output, compression)


@overload
def read_nodes_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["pandas"] = ...,
                    compression: str | None = ...) -> pandas.DataFrame: ...
@overload
def read_nodes_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["table"],
                    compression: str | None = ...) -> Table: ...
@overload
def read_nodes_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["polars"],
                    compression: str | None = ...) -> polars.DataFrame: ...
@overload
def read_nodes_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["arrow"],
                    compression: str | None = ...) -> pyarrow.Table: ...
@overload
def read_nodes_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["numpy"],
                    compression: str | None = ...) -> dict[str, npt.NDArray[Any]]: ...
@overload
def read_nodes_many(sources: Sources, /, columns: Sequence[str] | None = ..., *,
                    threads: int | None = ..., output: Literal["dask"],
                    compression: str | None = ...) -> dask.dataframe.DataFrame: ...
def read_nodes_many(sources: Sources, /, columns: Sequence[str] | None = None, *,
                    threads: int | None = None, output: ManyOutput = "pandas",
                    compression: str | None = "infer") -> Any:
    """The node tables of many network files in one table, as ``read_links_many`` reads links
    (``source``, ``N``, then the fields)."""
    return read_many("node", sources, columns, threads, output, compression)
