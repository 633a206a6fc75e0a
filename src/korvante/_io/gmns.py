"""GMNS folders: the node.csv and link.csv tables of the open General Modeling Network format,
with what GMNS has no place for kept in korvante.json beside them.

korvante.json holds the header values, the two lookup tables, and each field's name, type,
declared max_size and GMNS column, so that ``from_gmns(to_gmns(network))`` gives back the same
network file, byte for byte. A GMNS folder written by another tool has no korvante.json: its
columns then become fields under their own names (or the caller's), numeric when every
non-blank cell is a number, and string otherwise.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .._network.coords import coordinate_fields
from .._network.network import Network
from .._network.outputs import replace_folder
from .._network.read import as_network
from .._network.sources import Source, local_folder, str_path
from .._tables.table import Column, Field, Table, repeated
from . import exact_csv, sidecar
from .ids import numbered_tables

NODE_FILE, LINK_FILE, ZONE_FILE, EXTRA_FILE = "node.csv", "link.csv", "zone.csv", sidecar.FILE
FORMAT_KEY, FORMAT_VERSION = "korvante_gmns", 1
NODE_ID, X_COORD, Y_COORD, ZONE_ID = "node_id", "x_coord", "y_coord", "zone_id"
# GMNS takes NaN and a blank cell as missing values, but not Python's "nan".
GMNS_NAN = "NaN"
LINK_ID, FROM_NODE, TO_NODE, DIRECTED = "link_id", "from_node_id", "to_node_id", "directed"
TRUE_TEXTS = {"true", "t", "yes", "y", "1", "1.0"}
FALSE_TEXTS = {"false", "f", "no", "n", "0", "0.0"}

Names = Mapping[str, str]


# ---- writing ------------------------------------------------------------------------------------

@dataclass
class Planned:
    """The CSV columns of one table, in order, and the korvante.json entry of each field."""

    names: list[str]
    columns: list[Column]
    fields: list[dict[str, Any]]


def to_gmns(
    network: Network | Source,
    folder: str | os.PathLike[str],
    /,
    *,
    x: str | None = None,
    y: str | None = None,
    node_names: Names | None = None,
    link_names: Names | None = None,
) -> None:
    """Writes a network (or a network file) as a GMNS folder: node.csv, link.csv, korvante.json,
    and zone.csv for a network with zones.

    node.csv has ``node_id``, ``x_coord`` and ``y_coord`` (the node fields named by ``x`` and
    ``y``, or found under common names; left out when the network has none), ``zone_id`` when
    the network has zones (the node's own number for the zones, the nodes 1 to ``zones``, NaN
    for the others; unless a field is named, or renamed, ``zone_id``), then the other node
    fields; zone.csv lists the ``zone_id`` of each zone node. A NaN is written ``NaN``, which
    GMNS reads as a missing value. link.csv has ``link_id`` (1, 2, ... unless a link field is named, or renamed,
    ``link_id``), ``from_node_id``, ``to_node_id``, ``directed`` (always true), then the other
    link fields. ``node_names`` and ``link_names`` map field names to GMNS column names, e.g.
    ``link_names={"distance": "length"}``.

    The folder is written whole or not at all (in a new folder beside it, then renamed). An
    existing folder is replaced, but only when it holds nothing but these three files; anything
    else at the path is refused and left as it is.
    """
    network = as_network(network, "network")
    target = local_folder(str_path(folder, "folder"))
    nodes = plan_nodes(network.nodes, x, y, node_names, network.zones)
    links = plan_links(network.links, link_names)
    zones = zone_nodes(network.nodes, network.zones) if ZONE_ID in nodes.names else None
    extra = sidecar.description(network, FORMAT_KEY, FORMAT_VERSION) | {
        "node_fields": nodes.fields,
        "link_fields": links.fields,
        "generated_link_id": not any(f["column"] == LINK_ID for f in links.fields),
        "generated_zone_id": zones is not None,
    }

    def fill(temporary: str) -> None:
        csv = exact_csv.backend()
        csv.write(os.path.join(temporary, NODE_FILE), nodes.names, nodes.columns, GMNS_NAN)
        csv.write(os.path.join(temporary, LINK_FILE), links.names, links.columns, GMNS_NAN)
        if zones is not None:
            csv.write(os.path.join(temporary, ZONE_FILE), [ZONE_ID], [zones])
        sidecar.write(temporary, extra)

    replace_folder(target, fill, files=(NODE_FILE, LINK_FILE, ZONE_FILE, EXTRA_FILE),
                   writer="a GMNS export")


def zone_nodes(nodes: Table, zones: int) -> npt.NDArray[np.int32]:
    """The numbers of the zone nodes (1 to the zone count) that the node table holds."""
    ids = nodes["N"]
    result: npt.NDArray[np.int32] = np.unique(ids[(ids >= 1) & (ids <= zones)])
    return result


def column_names(table: Table, names: Names | None, side: str,
                 fixed: Mapping[str, str]) -> dict[str, str]:
    """The GMNS column of each field: fixed ones, then the caller's names, else its own."""
    names = dict(names or {})
    fields = [f.name for f in table.fields]
    for name, column in names.items():
        if name not in fields:
            raise ValueError(f"{side}_names= renames {name!r}, which is not a {side} field; the "
                             f"{side} fields are {', '.join(map(repr, fields)) or 'none'}")
        if name in fixed:
            raise ValueError(f"{side}_names= renames the coordinate field {name!r}; coordinates "
                             f"are written as {X_COORD} and {Y_COORD}")
        if not isinstance(column, str) or not column:
            raise TypeError(f"{side}_names must map field names to non-empty str column names "
                            f"(got {column!r} for {name!r})")
    return {name: fixed.get(name) or names.get(name, name) for name in fields}


def unique_columns(names: list[str], file: str, side: str) -> None:
    twice = repeated(names)
    if twice is not None:
        raise ValueError(f"two columns of {file} would be named {twice!r}; rename a field "
                         f"with {side}_names=")


def plan_nodes(nodes: Table, x: str | None, y: str | None, names: Names | None,
               zones: int = 0) -> Planned:
    coordinates: dict[str, str] = {}
    try:
        x_name, y_name = coordinate_fields(nodes, x, y)
    except ValueError:
        if x is not None or y is not None:
            raise
    else:
        if x_name == y_name:
            raise ValueError(f"x and y name the same node field {x_name!r}")
        coordinates = {x_name: X_COORD, y_name: Y_COORD}
    columns = column_names(nodes, names, "node", coordinates)
    rest = [f.name for f in nodes.fields if f.name not in coordinates]
    planned = Planned(
        names=[NODE_ID, *(columns[name] for name in coordinates)],
        columns=[nodes.column("N"), *(nodes.column(name) for name in coordinates)],
        fields=[sidecar.field_entry(nodes, f.name, columns[f.name]) for f in nodes.fields],
    )
    if zones and ZONE_ID not in columns.values():  # the zones' own column, unless a field has it
        ids = nodes["N"]
        planned.names.append(ZONE_ID)
        planned.columns.append(np.where((ids >= 1) & (ids <= zones), ids, np.nan))
    planned.names += [columns[name] for name in rest]
    planned.columns += [nodes.column(name) for name in rest]
    unique_columns(planned.names, NODE_FILE, "node")
    return planned


def plan_links(links: Table, names: Names | None) -> Planned:
    columns = column_names(links, names, "link", {})
    # A field written as link_id comes first; otherwise the links are numbered 1, 2, ...
    id_field = next((name for name, column in columns.items() if column == LINK_ID), None)
    rest = [f.name for f in links.fields if f.name != id_field]
    ids = links.column(id_field) if id_field else np.arange(1, len(links) + 1)
    planned = Planned(
        names=[LINK_ID, FROM_NODE, TO_NODE, DIRECTED, *(columns[name] for name in rest)],
        columns=[ids, links.column("A"), links.column("B"), np.ones(len(links), dtype=bool),
                 *(links.column(name) for name in rest)],
        fields=[sidecar.field_entry(links, f.name, columns[f.name]) for f in links.fields],
    )
    unique_columns(planned.names, LINK_FILE, "link")
    return planned


# ---- reading ------------------------------------------------------------------------------------

def from_gmns(
    folder: str | os.PathLike[str],
    /,
    *,
    node_names: Names | None = None,
    link_names: Names | None = None,
    node_columns: Sequence[str] | None = None,
    link_columns: Sequence[str] | None = None,
    zones: int | None = None,
    banner: str | None = None,
    run_id: str | None = None,
    left_drive: bool | None = None,
    renumber: bool = False,
) -> Network:
    """A network from a GMNS folder: node.csv (``node_id`` and any other columns) and link.csv
    (``from_node_id``, ``to_node_id``, and ``directed``, ``link_id`` and any other columns).

    With the korvante.json that ``to_gmns`` writes, the network comes back as it was: header
    values, lookup tables, field names, order, types and string sizes. Otherwise every other
    column becomes a field: numeric when each non-blank cell is a number (a blank then being
    NaN), string otherwise. ``node_names`` and ``link_names`` map field names to GMNS columns as
    in ``to_gmns`` (``{"distance": "length"}`` reads the column length as the field distance);
    ``node_columns`` and ``link_columns`` keep only the named fields. A link whose ``directed``
    is false becomes two links, from-to and then to-from. ``zones``, ``banner``, ``run_id`` and
    ``left_drive`` set those header values, in place of korvante.json's or the defaults;
    without either, the zone count is that of the nodes whose ``zone_id`` is their own number,
    when they are the nodes 1 to their count. Node
    ids that are not whole numbers from 1 to 2**31-1 (text ids, OpenStreetMap ids) need
    ``renumber=True``, which numbers the nodes 1, 2, ... and keeps their ids in the node field
    ``source_id``.
    """
    path = local_folder(str_path(folder, "folder"))
    if not os.path.isdir(path):
        raise FileNotFoundError(f"no folder {path}" if not os.path.exists(path)
                                else f"{path} is not a folder")
    for file in (NODE_FILE, LINK_FILE):
        if not os.path.isfile(os.path.join(path, file)):
            raise ValueError(f"{path} is not a GMNS folder: it has no {file}")
    extra = sidecar.read(path, FORMAT_KEY, FORMAT_VERSION, "a GMNS folder")
    csv = exact_csv.backend()
    # The zone_id column that to_gmns adds is no field; another tool's is one.
    zone_column = [ZONE_ID] if extra.get("generated_zone_id") else []
    nodes = read_gmns_table(csv, os.path.join(path, NODE_FILE), "node", [NODE_ID], zone_column,
                            node_names, extra.get("node_fields", []), node_columns)
    generated = [LINK_ID] if extra.get("generated_link_id") else []
    links = read_gmns_table(csv, os.path.join(path, LINK_FILE), "link", [FROM_NODE, TO_NODE],
                            [DIRECTED, *generated], link_names, extra.get("link_fields", []),
                            link_columns)
    node_data, link_data = numbered_tables(nodes.data, links.data, (NODE_ID, FROM_NODE, TO_NODE),
                                           renumber=renumber, files=(NODE_FILE, LINK_FILE))
    network = Network(
        node_data, link_data, node_id=NODE_ID, a_node=FROM_NODE, b_node=TO_NODE,
        node_fields=nodes.declared, link_fields=links.declared,
        **sidecar.header_options(extra, zones=zones, banner=banner, run_id=run_id,
                                  left_drive=left_drive),
    )
    if zones is None and "zones" not in extra:
        found = zone_count(network, path)
        if found:
            network = network.replace(zones=found)
    if DIRECTED in links.optional:
        directed = directed_flags(csv.to_list(links.optional[DIRECTED]), path)
        network = both_ways(network, directed)
    return network


def zone_count(network: Network, folder: str) -> int:
    """The zone count that another tool's node.csv gives by its zone_id: a network file's zones
    are the nodes 1 to the zone count, each node its own zone. 0 when there is no such column
    or it gives no zone."""
    nodes = network.nodes
    if ZONE_ID not in nodes or nodes[ZONE_ID].dtype.kind != "f":  # none, or text
        return 0
    zone, ids = nodes[ZONE_ID], nodes["N"]
    marked = np.isfinite(zone)
    count = len(np.unique(ids[marked]))
    if not count:
        return 0
    if (zone[marked] == ids[marked]).all() and np.array_equal(np.unique(ids[marked]),
                                                             np.arange(1, count + 1)):
        return count
    warnings.warn(f"{os.path.join(folder, NODE_FILE)} gives zones by zone_id that are not the "
                  "nodes 1 to their count, each its own zone, as a network file numbers them: "
                  "the zone count is left at 0 (pass zones= to set it)", UserWarning,
                  stacklevel=3)
    return 0


@dataclass
class ReadTable:
    """One GMNS table as Network(...) takes it."""

    data: dict[str, Any]  # the structural columns under their GMNS names, then the fields
    declared: list[Field]  # the string fields whose max_size korvante.json gives
    optional: dict[str, Any]  # the optional GMNS columns present


def read_gmns_table(csv: exact_csv.Backend, path: str, side: str, required: list[str],
                    optional: list[str], names: Names | None, described: list[dict[str, Any]],
                    keep: Sequence[str] | None) -> ReadTable:
    file = os.path.basename(path)
    header = exact_csv.header(path)
    missing = [column for column in required if column not in header]
    if missing:
        raise ValueError(f"{path} is not a GMNS {side} table: it has no column {missing[0]!r}; "
                         f"its columns are {', '.join(map(repr, header))}")
    by_column = {entry["column"]: entry for entry in described}
    renamed = {column: name for name, column in (names or {}).items()}
    # The fields korvante.json describes in its order, then any others in the file's order.
    position = {entry["column"]: i for i, entry in enumerate(described)}
    field_columns = sorted((c for c in header if c not in required and c not in optional),
                           key=lambda c: position.get(c, len(position)))
    field_names = {c: renamed.get(c) or by_column.get(c, {}).get("name") or c
                   for c in field_columns}
    if keep is not None:
        if isinstance(keep, str):
            raise TypeError(f"{side}_columns must be a list of field names, not one str")
        unknown = [name for name in keep if name not in field_names.values()]
        if unknown:
            raise ValueError(f"{side}_columns names {unknown[0]!r}, which {file} does not have")
        field_columns = [c for c in field_columns if field_names[c] in keep]
    present = [c for c in optional if c in header]
    texts = csv.read(path, header, [*required, *present, *field_columns])

    data: dict[str, Any] = {}
    for column in required:  # ids: numbers, or text for renumbering (or its refusal)
        values = csv.numbers(texts[column])
        data[column] = texts[column] if values is None else values
    declared = []
    for column in field_columns:
        name, entry = field_names[column], by_column.get(column, {})
        if name in data:
            raise ValueError(f"two columns of {file} would be the field {name!r}")
        if entry.get("type") == "string":
            data[name] = texts[column]
            declared.append(Field(name, "string", entry.get("max_size")))
        elif entry.get("type") == "numeric":
            data[name] = exact_csv.numbers_or_error(csv, texts[column], file, column)
        else:
            values = csv.numbers(texts[column])
            data[name] = texts[column] if values is None else values
    return ReadTable(data, declared, {c: texts[c] for c in present})


def directed_flags(texts: list[str], folder: str) -> npt.NDArray[np.bool_]:
    meaning = {}
    for text in set(texts):
        key = text.strip().lower()
        if key not in TRUE_TEXTS | FALSE_TEXTS:
            row = texts.index(text)
            raise ValueError(f"{os.path.join(folder, LINK_FILE)} column {DIRECTED!r} holds "
                             f"{text!r} in row {row}; it must be true or false (or 1 or 0)")
        meaning[text] = key in TRUE_TEXTS
    if len(meaning) == 1:
        return np.full(len(texts), meaning.popitem()[1])
    return np.fromiter((meaning[text] for text in texts), dtype=bool, count=len(texts))


def both_ways(network: Network, directed: npt.NDArray[np.bool_]) -> Network:
    """Each link that is not directed followed by its reverse."""
    if directed.all():
        return network
    rows = np.repeat(np.arange(len(directed)), np.where(directed, 1, 2))
    reverse = np.zeros(len(rows), dtype=bool)
    reverse[1:] = rows[1:] == rows[:-1]
    links = network.links.take(rows)
    columns = {name: links.column(name) for name in links.column_names}
    a, b = links["A"], links["B"]
    columns["A"], columns["B"] = np.where(reverse, b, a), np.where(reverse, a, b)
    return network.replace(links=Table._make(columns, max_sizes=links._max_sizes,
                                             structural=("A", "B")))
