"""A network as a folder of two tables and korvante.json: nodes.csv and links.csv, or
nodes.parquet and links.parquet, each table with its structural columns (N; A, B) first.

CSV numbers are written in their shortest exact form and Parquet keeps every value as it is, so a
folder read back gives the same network file, byte for byte. A folder written by another tool
(without korvante.json) is read too: CSV columns are then numeric when every non-blank cell is
a number, string otherwise.
"""

from __future__ import annotations

import os
from typing import Any, Literal

from . import _csvio, _sidecar
from ._network import Network
from ._optional import import_optional
from ._output import replace_folder
from ._table import STRUCTURAL, Field, Table

TableFormat = Literal["csv", "parquet"]
FORMAT_KEY, FORMAT_VERSION = "korvante_tables", 1
SIDES = (("nodes", STRUCTURAL["node"]), ("links", STRUCTURAL["link"]))
FORMAT_NAMES = {"csv": "CSV", "parquet": "Parquet"}


def table_files(format: TableFormat) -> tuple[str, str]:
    return f"nodes.{format}", f"links.{format}"


def write_tables(network: Network, target: str, format: TableFormat) -> None:
    """Writes the folder whole (beside the target, then renamed into its place); an existing
    folder is replaced only when it holds nothing but the files written here."""
    if format == "parquet":
        parquet = import_optional("pyarrow.parquet", "Parquet tables")
    content = _sidecar.description(network, FORMAT_KEY, FORMAT_VERSION) | {
        f"{side[:-1]}_fields": [_sidecar.field_entry(table, f.name) for f in table.fields]
        for side, table in (("nodes", network.nodes), ("links", network.links))}

    def fill(folder: str) -> None:
        for (side, _), file in zip(SIDES, table_files(format)):
            table: Table = getattr(network, side)
            path = os.path.join(folder, file)
            if format == "csv":
                _csvio.backend().write(path, table.column_names,
                                       [table.column(name) for name in table.column_names])
            else:
                parquet.write_table(table.to_arrow(), path)
        _sidecar.write(folder, content)

    replace_folder(target, fill, files=(*table_files(format), _sidecar.FILE),
                   writer=f"a {FORMAT_NAMES[format]} export")


def folder_format(folder: str) -> TableFormat | None:
    """The format whose two tables the folder holds, if any."""
    for format in ("csv", "parquet"):
        if all(os.path.isfile(os.path.join(folder, f)) for f in table_files(format)):
            return format
    return None


def read_tables(folder: str, format: TableFormat, *, zones: int | None = None,
                banner: str | None = None, run_id: str | None = None,
                left_drive: bool | None = None, null_to_nan: bool = False,
                null_to_empty: bool = False) -> Network:
    """The network of a folder of tables; the header values given (not None) replace those of
    korvante.json or the defaults. ``null_to_nan`` and ``null_to_empty`` read a null number or
    string (of a Parquet table) as NaN or an empty string."""
    content = _sidecar.read(folder, FORMAT_KEY, FORMAT_VERSION, "a folder of tables")
    tables = []
    for (side, structural), file in zip(SIDES, table_files(format)):
        path = os.path.join(folder, file)
        if not os.path.isfile(path):
            raise ValueError(f"{folder} has no {file}")
        declared = [Field(e["name"], e["type"], e.get("max_size"))
                    for e in content.get(f"{side[:-1]}_fields", [])]
        if format == "parquet":
            tables.append((import_optional("pyarrow.parquet", "Parquet tables").read_table(path),
                           declared))
        else:
            tables.append((csv_table(path, structural, declared), declared))
    (nodes, node_fields), (links, link_fields) = tables
    return Network(nodes, links, node_fields=node_fields, link_fields=link_fields,
                   null_to_nan=null_to_nan, null_to_empty=null_to_empty, **_sidecar.header_options(content, zones=zones, banner=banner,
                                             run_id=run_id, left_drive=left_drive))


def csv_table(path: str, structural: tuple[str, ...], declared: list[Field]) -> dict[str, Any]:
    """The columns of one CSV table: numbers where korvante.json says so (or every cell is one),
    text for string fields."""
    csv = _csvio.backend()
    names = _csvio.header(path)
    texts = csv.read(path, names, names)
    types = {field.name: field.type for field in declared}
    columns: dict[str, Any] = {}
    for name in names:
        kind = "numeric" if name in structural else types.get(name)
        if kind == "string":
            columns[name] = texts[name]
            continue
        values = (_csvio.numbers_or_error(csv, texts[name], path, name) if kind == "numeric"
                  else csv.numbers(texts[name]))
        columns[name] = texts[name] if values is None else values
    return columns
