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

from .._network.network import Network
from .._network.outputs import replace_folder
from .._network.sources import local_folder, str_path
from .._tables.optional import import_optional
from .._tables.table import STRUCTURAL, Field, Table
from . import exact_csv, sidecar
from .ids import link_end_columns, no_link_ends, node_id_column, numbered_tables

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
    content = sidecar.description(network, FORMAT_KEY, FORMAT_VERSION) | {
        f"{side[:-1]}_fields": [sidecar.field_entry(table, f.name) for f in table.fields]
        for side, table in (("nodes", network.nodes), ("links", network.links))}

    def fill(folder: str) -> None:
        for (side, _), file in zip(SIDES, table_files(format)):
            table: Table = getattr(network, side)
            path = os.path.join(folder, file)
            if format == "csv":
                exact_csv.backend().write(path, table.column_names,
                                       [table.column(name) for name in table.column_names])
            else:
                parquet.write_table(table.to_arrow(), path)
        sidecar.write(folder, content)

    replace_folder(local_folder(target), fill, files=(*table_files(format), sidecar.FILE),
                   writer=f"a {FORMAT_NAMES[format]} export")


def folder_format(folder: str) -> TableFormat | None:
    """The format whose two tables the folder holds, if any."""
    for format in ("csv", "parquet"):
        if all(os.path.isfile(os.path.join(folder, f)) for f in table_files(format)):
            return format
    return None


def read_tables(folder: str, format: TableFormat, *, node_id: str | None = None,
                a_node: str | None = None, b_node: str | None = None, renumber: bool = False,
                zones: int | None = None, banner: str | None = None, run_id: str | None = None,
                left_drive: bool | None = None, null_to_nan: bool = False,
                null_to_empty: bool = False) -> Network:
    """The network of a folder of two tables. A folder with korvante.json (an export) is read as
    it was written; without one, the id columns are found under common names (see _idnames)
    unless named, and ids that are not node numbers need renumber. The header values given (not
    None) replace those of korvante.json or the defaults; ``null_to_nan`` and ``null_to_empty``
    read a null number or string (of a Parquet table) as NaN or an empty string."""
    content = sidecar.read(folder, FORMAT_KEY, FORMAT_VERSION, "a folder of tables")
    exported = bool(content) and not renumber
    tables = []
    for (side, structural), file in zip(SIDES, table_files(format)):
        path = os.path.join(folder, file)
        if not os.path.isfile(path):
            raise ValueError(f"{folder} has no {file}")
        declared = [Field(e["name"], e["type"], e.get("max_size"))
                    for e in content.get(f"{side[:-1]}_fields", [])]
        ids = id_columns(path, format, side, node_id, a_node, b_node)
        if format == "parquet":
            parquet = import_optional("pyarrow.parquet", "Parquet tables").read_table(path)
            data: dict[str, Any] = {name: parquet.column(name) for name in parquet.column_names}
        else:
            # Another tool's id columns are read as numbers or text, as they come, so that
            # text ids can be renumbered (or refused with the way to do it).
            data = csv_table(path, ids if exported else (), declared)
        tables.append((data, ids, declared))
    (nodes, (id_name,), node_fields), (links, (a_name, b_name), link_fields) = tables
    options = dict(node_id=id_name, a_node=a_name, b_node=b_name, node_fields=node_fields,
                   link_fields=link_fields, null_to_nan=null_to_nan, null_to_empty=null_to_empty,
                   **sidecar.header_options(content, zones=zones, banner=banner, run_id=run_id,
                                             left_drive=left_drive))
    if exported:
        return Network(nodes, links, **options)
    nodes, links = numbered_tables(nodes, links, (id_name, a_name, b_name), renumber=renumber,
                                   files=table_files(format))
    return Network(nodes, links, **options)


def id_columns(path: str, format: TableFormat, side: str, node_id: str | None,
               a_node: str | None, b_node: str | None) -> tuple[str, ...]:
    """The id columns of one table: N, or A and B, or as named, or under a common name."""
    if format == "parquet":
        names = import_optional("pyarrow.parquet", "Parquet tables").read_schema(path).names
    else:
        names = exact_csv.header(path)
    what = os.path.basename(path)
    if side == "nodes":
        found = node_id_column(names, node_id, what)
        if found is None:
            raise ValueError(f"{what} has no node id column under a common name (N, node, "
                             "node_id or id, in any case); name it with node_id=")
        return (found,)
    ends = link_end_columns(names, a_node, b_node, what)
    if ends is None:
        raise no_link_ends(what)
    return ends


def csv_table(path: str, structural: tuple[str, ...], declared: list[Field]) -> dict[str, Any]:
    """The columns of one CSV table: numbers where korvante.json says so (or every cell is one),
    text for string fields."""
    csv = exact_csv.backend()
    names = exact_csv.header(path)
    texts = csv.read(path, names, names)
    types = {field.name: field.type for field in declared}
    columns: dict[str, Any] = {}
    for name in names:
        kind = "numeric" if name in structural else types.get(name)
        if kind == "string":
            columns[name] = texts[name]
            continue
        values = (exact_csv.numbers_or_error(csv, texts[name], path, name) if kind == "numeric"
                  else csv.numbers(texts[name]))
        columns[name] = texts[name] if values is None else values
    return columns


def read_folder(path: str | os.PathLike[str], /, *, format: TableFormat | None = None,
                node_id: str | None = None, a_node: str | None = None, b_node: str | None = None,
                renumber: bool = False, zones: int | None = None, banner: str | None = None,
                run_id: str | None = None, left_drive: bool | None = None,
                null_to_nan: bool = False, null_to_empty: bool = False) -> Network:
    """A network from a folder of two tables: nodes.csv and links.csv, or nodes.parquet and
    links.parquet (``format`` says which when a folder holds both).

    With the korvante.json of ``Network.to_folder`` (or ``korvante export``) the network comes
    back as it was, to the byte. Another tool's folder is read too: the node id column is found
    under a common name (N, node, node_id, id, in any case) unless ``node_id`` names it, and the
    link ends likewise (A/B, a_node/b_node, from/to, from_node/to_node,
    from_node_id/to_node_id, init_node/term_node, u/v) unless ``a_node`` and ``b_node`` name
    them; ids that are not whole numbers from 1 to 2**31-1 need ``renumber=True`` (see
    ``from_geopandas``). ``zones``, ``banner``, ``run_id`` and ``left_drive`` set those header
    values, in place of korvante.json's or the defaults; ``null_to_nan`` and ``null_to_empty``
    read a null number or string of a Parquet table as NaN or an empty string.
    """
    folder = local_folder(str_path(path, "path"))
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"no folder {folder}" if not os.path.exists(folder)
                                else f"{folder} is not a folder")
    if format not in (None, "csv", "parquet"):
        raise ValueError(f"format must be 'csv' or 'parquet' (got {format!r})")
    found = format or folder_format(folder)
    if found is None:
        raise ValueError(f"{folder} holds no nodes and links tables (nodes.csv and links.csv, "
                         "or nodes.parquet and links.parquet)")
    return read_tables(folder, found, node_id=node_id, a_node=a_node, b_node=b_node,
                       renumber=renumber, zones=zones, banner=banner, run_id=run_id,
                       left_drive=left_drive, null_to_nan=null_to_nan,
                       null_to_empty=null_to_empty)
