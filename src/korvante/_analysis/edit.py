"""Everyday edits of a network: a part of it, two of them merged, its nodes renumbered, its link
lengths. Every step is a whole-array
NumPy operation, never a loop over rows."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from .._network.coords import coordinate_fields
from .._network.network import Network
from .._tables.convert import MAX_ID, identifier_values, numpy_column, quoted, source_columns
from .._tables.keys import KEY_COLUMNS, Codes, Groups, KeyCodec, TableName
from .._tables.optional import import_optional
from .._tables.strings import StringColumn, concat
from .._tables.table import Column, Floats, Rows, Table
from .diff import partners

Ids = npt.NDArray[np.int32]
Mask = npt.NDArray[np.bool_]

EARTH_RADIUS_M = 6_371_008.8  # the mean radius (IUGG), in metres


# ---- finding node rows --------------------------------------------------------------------------

def node_rows(ids: npt.NDArray[Any], wanted: npt.NDArray[Any]) -> Rows:
    """The row of each wanted node number in the node table (its first row when a number is
    repeated), -1 where there is none."""
    return node_finder(ids)(np.asarray(wanted))


def node_finder(ids: npt.NDArray[Any]) -> Callable[[npt.NDArray[Any]], Rows]:
    """A function giving rows of node numbers, as node_rows does, the lookup made once."""
    if not len(ids):
        return lambda wanted: np.full(len(wanted), -1, dtype=np.intp)
    low, high = int(ids.min()), int(ids.max())
    if low >= 0 and high <= 4 * len(ids) + 1024:
        # Node numbers are usually dense: a table indexed by number is one gather per lookup.
        table = np.full(high + 1, -1, dtype=np.intp)
        table[ids[::-1]] = np.arange(len(ids) - 1, -1, -1)  # the first row of a number wins

        def dense(wanted: npt.NDArray[Any]) -> Rows:
            if not len(wanted) or (int(wanted.min()) >= 0 and int(wanted.max()) <= high):
                result: Rows = table[wanted]
                return result
            rows = np.full(len(wanted), -1, dtype=np.intp)
            inside = (wanted >= 0) & (wanted <= high)
            rows[inside] = table[wanted[inside]]
            return rows

        return dense
    order = np.argsort(ids, kind="stable")
    ordered = ids[order]

    def sorted_search(wanted: npt.NDArray[Any]) -> Rows:
        rows = np.full(len(wanted), -1, dtype=np.intp)
        found = np.minimum(np.searchsorted(ordered, wanted), len(ordered) - 1)
        hit = ordered[found] == wanted
        rows[hit] = order[found[hit]]
        return rows

    return sorted_search


def is_node(ids: npt.NDArray[Any], wanted: npt.NDArray[Any]) -> Mask:
    result: Mask = node_rows(ids, wanted) >= 0
    return result


# ---- subnetworks --------------------------------------------------------------------------------

def coordinates(network: Network, x: str | None, y: str | None
                ) -> tuple[str, str, npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    x_name, y_name = coordinate_fields(network.nodes, x, y)
    return (x_name, y_name, np.asarray(network.nodes[x_name], dtype=np.float64),
            np.asarray(network.nodes[y_name], dtype=np.float64))


def chosen_nodes(network: Network, nodes: Any, bbox: Any, polygon: Any, x: str | None,
                 y: str | None) -> Mask:
    """The node rows that the one given choice selects."""
    given = [name for name, value in (("nodes", nodes), ("bbox", bbox), ("polygon", polygon))
             if value is not None]
    if len(given) != 1:
        raise TypeError("subnetwork() takes exactly one of nodes=, bbox= and polygon= "
                        f"(got {', '.join(given) or 'none'})")
    ids = network.nodes["N"]
    if nodes is not None:
        numbers = node_numbers(nodes, "nodes")
        missing = ~is_node(ids, numbers)
        if missing.any():
            raise ValueError(f"nodes= names {int(numbers[missing][0])}, which is not a node "
                             f"number of the network ({int(missing.sum())} such in all)")
        return is_node(numbers, ids)
    _, _, xs, ys = coordinates(network, x, y)
    if bbox is not None:
        try:
            xmin, ymin, xmax, ymax = (float(v) for v in bbox)
        except (TypeError, ValueError):
            raise TypeError("bbox must be four numbers (xmin, ymin, xmax, ymax), as "
                            f"GeoDataFrame.total_bounds gives them (got {bbox!r})") from None
        if not (xmin <= xmax and ymin <= ymax):
            raise ValueError(f"bbox {bbox!r} is empty: it must be (xmin, ymin, xmax, ymax) with "
                             "xmin <= xmax and ymin <= ymax")
        result: Mask = (xs >= xmin) & (xs <= xmax) & (ys >= ymin) & (ys <= ymax)
        return result
    shapely = import_optional("shapely", "subnetwork(polygon=)")
    if not isinstance(polygon, shapely.Geometry) or shapely.get_dimensions(polygon) != 2:
        raise TypeError(f"polygon must be a shapely Polygon or MultiPolygon, not "
                        f"{getattr(polygon, 'geom_type', type(polygon).__name__)}")
    located = np.isfinite(xs) & np.isfinite(ys)
    inside = np.zeros(len(xs), dtype=bool)
    # Nodes on the boundary count as inside, as they do for a bbox.
    inside[located] = shapely.intersects_xy(polygon, xs[located], ys[located])
    return inside


def node_numbers(values: Any, argument: str) -> npt.NDArray[np.int64]:
    """A list or array of node numbers, as whole numbers."""
    array = np.asarray(list(values) if isinstance(values, (set, frozenset)) else values)
    if array.ndim != 1 or (array.size and array.dtype.kind not in "iuf"):
        raise TypeError(f"{argument}= must be a list or array of node numbers")
    if array.dtype.kind == "f" and not np.all(array == np.round(array)):
        raise ValueError(f"{argument}= holds numbers that are not whole")
    return array.astype(np.int64)


def subnetwork(network: Network, *, nodes: Any = None, bbox: Any = None, polygon: Any = None,
               keep: Literal["inside", "touching"] = "inside", x: str | None = None,
               y: str | None = None) -> Network:
    if keep not in ("inside", "touching"):
        raise ValueError(f"keep must be 'inside' or 'touching' (got {keep!r})")
    node_mask = chosen_nodes(network, nodes, bbox, polygon, x, y)
    ids = network.nodes["N"]
    links = network.links
    chosen = ids[node_mask]
    a_in, b_in = is_node(chosen, links["A"]), is_node(chosen, links["B"])
    link_mask = a_in & b_in if keep == "inside" else a_in | b_in
    if keep == "touching":
        ends = np.concatenate([links["A"][link_mask], links["B"][link_mask]])
        node_mask = node_mask | is_node(ends, ids)
    return with_tables(network, network.nodes.take(np.flatnonzero(node_mask)),
                       links.take(np.flatnonzero(link_mask)))


def with_tables(network: Network, nodes: Table, links: Table) -> Network:
    """The network's header and lookup tables with new node and link tables."""
    return Network._from_parts(nodes, links, network.banner, network.run_id, network.zones,
                               network.left_drive, network.speed, network.capacity)


# ---- renumbering --------------------------------------------------------------------------------

def renumber(network: Network, mapping: Any = None, *,
             start: int | None = None) -> tuple[Network, Table]:
    ids = network.nodes["N"]
    zones = network.zones
    old = first_appearances(ids)
    # The zones (nodes 1 to the zone count) keep their numbers unless the mapping names them:
    # trip tables and skims are indexed by them.
    zone = (old >= 1) & (old <= zones)
    if mapping is None:
        if start is None:
            start = zones + 1
        if not isinstance(start, (int, np.integer)) or isinstance(start, bool):
            raise TypeError(f"start must be an int (got {type(start).__name__})")
        count = int(np.count_nonzero(~zone))
        if count and 1 <= start <= zones:
            raise ValueError(f"start={start} would number nodes among the zones 1 to {zones}, "
                             f"which keep their numbers; start at {zones + 1} or above")
        if not 1 <= start <= MAX_ID - max(count - 1, 0):
            raise ValueError(f"start={start} would number the {count:,} nodes beyond 1 to "
                             f"{MAX_ID}")
        new = old.copy()
        new[~zone] = np.arange(start, start + count, dtype=np.int32)
    else:
        old, new = mapping_columns(mapping)
        kept = first_appearances(ids[(ids >= 1) & (ids <= zones)])
        kept = kept[~is_node(old, kept)]
        if len(kept):
            taken = is_node(kept, new)
            if taken.any():
                number = int(new[taken][0])
                raise ValueError(f"the mapping gives a node the number {number}, which the zone "
                                 f"{number} keeps (the nodes 1 to {zones} keep their numbers "
                                 "unless the mapping names them)")
            old, new = np.concatenate([old, kept]), np.concatenate([new, kept])
        unmapped = ~is_node(old, ids)
        if unmapped.any():
            raise ValueError(f"the mapping has no new number for node {int(ids[unmapped][0])} "
                             f"({int(unmapped.sum())} node rows in all)")
    nodes = replace_ids(network.nodes, {"N": translate(old, new, ids)})
    links = network.links
    ends: dict[str, Ids] = {}
    for end in ("A", "B"):
        rows = node_rows(old, links[end])
        missing = rows < 0
        if missing.any():
            row = int(np.flatnonzero(missing)[0])
            raise ValueError(f"link row {row} has {end}={int(links[end][row])}, which "
                             + ("is not a node; renumbering needs every link end to be a node"
                                if mapping is None else "the mapping does not renumber"))
        ends[end] = new[rows]
    table = Table._make({"old": old, "new": new})
    return with_tables(network, nodes, replace_ids(links, ends)), table


def first_appearances(ids: Ids) -> Ids:
    """The distinct node numbers, in the order of their first row."""
    _, first = np.unique(ids, return_index=True)
    result: Ids = ids[np.sort(first)]
    return result


def translate(old: Ids, new: Ids, values: Ids) -> Ids:
    result: Ids = new[node_rows(old, values)]
    return result


def mapping_columns(mapping: Any) -> tuple[Ids, Ids]:
    """The old and new numbers of a mapping: a dict {old: new}, or a table of two columns."""
    if isinstance(mapping, Mapping) and not all(isinstance(k, str) for k in mapping):
        names = ["the mapping's keys", "the mapping's values"]
        pairs = list(mapping.items())
        columns = [numpy_column(name, np.asarray([pair[i] for pair in pairs]))
                   for i, name in enumerate(names)]
    else:
        columns = source_columns(mapping, "mapping")
        if len(columns) != 2:
            raise ValueError(f"mapping must be a dict or a table of two columns, old and new "
                             f"numbers (got {len(columns)} columns)")
        names = [f"the mapping's column {quoted(c.name)}" for c in columns]
    old, new = (identifier_values(c, name) for c, name in zip(columns, names))
    for values, name in ((old, names[0]), (new, names[1])):
        repeated = Groups.of(values.astype(np.uint64), 2**32).repeated()
        if len(repeated):
            raise ValueError(f"{name} hold {int(repeated[0])} twice; a renumbering maps one "
                             "number to one number")
    return old, new


def replace_ids(table: Table, ids: Mapping[str, Ids]) -> Table:
    columns = {name: ids.get(name, table.column(name)) for name in table.column_names}
    return Table._make(columns, max_sizes=table._max_sizes, structural=table._structural,
                       rows=len(table))


# ---- link lengths -------------------------------------------------------------------------------

GEOGRAPHIC_NAMES = {"lon", "lat", "longitude", "latitude"}


def link_lengths(network: Network, *, x: str | None = None, y: str | None = None,
                 units: Literal["m", "km"] = "m", geographic: bool | None = None
                 ) -> npt.NDArray[np.float64]:
    if units not in ("m", "km"):
        raise ValueError(f"units must be 'm' or 'km' (got {units!r})")
    x_name, y_name, xs, ys = coordinates(network, x, y)
    if geographic is None:
        geographic = is_geographic(x_name, y_name, xs, ys)
    ids, links = network.nodes["N"], network.links
    if not len(ids):
        return np.full(len(links), np.nan)
    find = node_finder(ids)
    rows_a, rows_b = find(links["A"]), find(links["B"])
    # A link end that is not a node reads the last node's coordinates, then gets NaN below.
    lengths = (great_circle(xs, ys, rows_a, rows_b) if geographic
               else euclidean(xs, ys, rows_a, rows_b))
    if len(links) and min(int(rows_a.min()), int(rows_b.min())) < 0:
        lengths[(rows_a < 0) | (rows_b < 0)] = np.nan
    if units == "km":
        lengths /= 1000.0
    return lengths


def is_geographic(x_name: str, y_name: str, xs: npt.NDArray[np.float64],
                  ys: npt.NDArray[np.float64]) -> bool:
    """Longitude and latitude by their names, or else by every value lying within their ranges."""
    if {x_name.lower(), y_name.lower()} <= GEOGRAPHIC_NAMES:
        return True
    finite = np.isfinite(xs) & np.isfinite(ys)
    if not finite.any():
        return False
    fx, fy = xs[finite], ys[finite]
    return bool(np.abs(fx).max() <= 180.0 and np.abs(fy).max() <= 90.0)


def euclidean(xs: Floats, ys: Floats, rows_a: Rows, rows_b: Rows) -> Floats:
    """Straight-line distances between node rows, worked in place (no hypot: its overflow
    guard costs a third of the time, and coordinates are far from overflowing)."""
    dx = xs[rows_b] - xs[rows_a]
    dy = ys[rows_b] - ys[rows_a]
    dx *= dx
    dy *= dy
    dx += dy
    return np.sqrt(dx, out=dx)


def great_circle(lon: Floats, lat: Floats, rows_a: Rows, rows_b: Rows) -> Floats:
    """Haversine distances in metres between node rows, on the sphere of the Earth's mean
    radius; the trigonometry of each node is worked once, not once per link end."""
    lam, phi = np.radians(lon), np.radians(lat)
    cos_phi = np.cos(phi)
    half = np.sin((phi[rows_b] - phi[rows_a]) * 0.5)
    half *= half
    across = np.sin((lam[rows_b] - lam[rows_a]) * 0.5)
    across *= across
    across *= cos_phi[rows_a]
    across *= cos_phi[rows_b]
    half += across
    np.minimum(half, 1.0, out=half)
    np.sqrt(half, out=half)
    np.arcsin(half, out=half)
    half *= 2.0 * EARTH_RADIUS_M
    return half


# ---- merging ------------------------------------------------------------------------------------

def merge(base: Network, other: Network, /, *,
          on_conflict: Literal["error", "first", "last"] = "error") -> Network:
    """The nodes and links of both networks: nodes matched by number, links by (A, B).

    A node or link in both with different values of a shared field is a conflict:
    ``on_conflict="error"`` refuses it, naming the first conflicting key; ``"first"`` keeps the
    base's values, ``"last"`` takes the other's. A key repeated within one network is matched
    by order of appearance, as ``diff`` matches it. The result holds the base's rows in their
    order, then the other's new rows in theirs. A field present in one network only is added
    (0, or "" for a string field, where the other has no value); a field that is numeric in one
    and string in the other is refused. Header values and lookup tables come from ``base``.
    """
    for value, argument in ((base, "base"), (other, "other")):
        if not isinstance(value, Network):
            raise TypeError(f"{argument} must be a korvante.Network, not {type(value).__name__}")
    if on_conflict not in ("error", "first", "last"):
        raise ValueError(f"on_conflict must be 'error', 'first' or 'last' (got {on_conflict!r})")
    nodes = merged_table("nodes", base.nodes, other.nodes, on_conflict)
    links = merged_table("links", base.links, other.links, on_conflict)
    return with_tables(base, nodes, links)


def merged_table(side: TableName, a: Table, b: Table, on_conflict: str) -> Table:
    """a's rows (b's values where on_conflict is "last"), then b's rows whose keys a lacks."""
    check_field_types(side, a, b)
    key_names = KEY_COLUMNS[side]
    codec = KeyCodec.fit([a, b], key_names)
    rows_a, rows_b = matched_rows(codec.encode(a), codec.encode(b), codec.span)
    taken = np.zeros(len(b), dtype=bool)
    taken[rows_b] = True
    new_b = np.flatnonzero(~taken)
    if on_conflict == "error":
        refuse_conflict(side, a, b, rows_a, rows_b)
    names = a.column_names + [n for n in b.column_names if n not in a]
    columns: dict[str, Column] = {}
    for name in names:
        ours = a.column(name) if name in a else None
        theirs = b.column(name) if name in b else None
        like = ours if ours is not None else theirs
        assert like is not None
        head = ours if ours is not None else default_column(like, len(a))
        tail = (picked(theirs, new_b, len(new_b) == len(b)) if theirs is not None
                else default_column(like, len(new_b)))
        if theirs is not None and len(rows_a) and (ours is None or on_conflict == "last"):
            head = overridden(head, theirs, rows_a, rows_b)
        columns[name] = joined_columns(head, tail)
    sizes = {n: max(a._max_sizes.get(n, 0), b._max_sizes.get(n, 0))
             for n in set(a._max_sizes) | set(b._max_sizes)}
    return Table._make(columns, max_sizes=sizes, structural=key_names,
                       rows=len(a) + len(new_b))


def matched_rows(codes_a: Codes, codes_b: Codes, span: int) -> tuple[Rows, Rows]:
    """The rows of a and b holding the same key for the same time (first, second, ...), in the
    order of a: the pairs diff compares."""
    if np.array_equal(codes_a, codes_b):  # a network merged with a copy of itself
        return np.arange(len(codes_a)), np.arange(len(codes_b))
    partner = partners(Groups.of(codes_a, span), Groups.of(codes_b, span), len(codes_a))
    rows_a = np.flatnonzero(partner >= 0)
    return rows_a, partner[rows_a]


def picked(column: Column, rows: Rows, every: bool) -> Column:
    """The rows of a column; the column itself when ``every`` says they are all its rows in
    order."""
    if every:
        return column
    return column.take(rows) if isinstance(column, StringColumn) else column[rows]


def every_row(rows: Rows, size: int) -> bool:
    """Whether the rows are 0, 1, ..., size - 1."""
    return len(rows) == size and bool(np.array_equal(rows, np.arange(size)))


def default_column(like: Column, rows: int) -> Column:
    """A column of default values (0, or "") of the kind of another."""
    if isinstance(like, StringColumn):
        return StringColumn(np.zeros(rows + 1, dtype=np.int64), np.zeros(0, dtype=np.uint8))
    return np.zeros(rows, dtype=like.dtype)


def overridden(column: Column, source: Column, rows: Rows, source_rows: Rows) -> Column:
    """The column with its values at ``rows`` taken from ``source`` at ``source_rows``."""
    if isinstance(column, StringColumn) and isinstance(source, StringColumn):
        index = np.arange(len(column))
        index[rows] = len(column) + source_rows
        return concat([column, source]).take(index)
    result = np.array(column)
    result[rows] = np.asarray(source)[source_rows]
    return result


def joined_columns(head: Column, tail: Column) -> Column:
    if isinstance(head, StringColumn) and isinstance(tail, StringColumn):
        return concat([head, tail]) if len(tail) else head
    return np.concatenate([np.asarray(head), np.asarray(tail)])


def check_field_types(side: TableName, a: Table, b: Table) -> None:
    types = {f.name: f.type for f in a.fields}
    for field in b.fields:
        if field.name in types and types[field.name] != field.type:
            raise TypeError(f"the {side[:-1]} field {field.name!r} is {types[field.name]} in base "
                            f"and {field.type} in other; convert one before merging")


def refuse_conflict(side: TableName, a: Table, b: Table, rows_a: Rows, rows_b: Rows) -> None:
    """Raises for the first row of a (in table order) whose partner in b differs in a field."""
    first: tuple[int, str] | None = None
    every_b = every_row(rows_b, len(b))
    for field in a.fields:
        if field.name not in b:
            continue
        differ = differing(a.column(field.name), b.column(field.name), rows_a, rows_b, every_b)
        if differ.any():
            at = int(np.flatnonzero(differ)[0])
            if first is None or at < first[0]:
                first = (at, field.name)
    if first is None:
        return
    at, name = first
    row = int(rows_a[at])
    key = ", ".join(f"{k}={int(a[k][row])}" for k in KEY_COLUMNS[side])
    old, new = (table.take([position])[name].tolist()[0]
                for table, position in ((a, row), (b, int(rows_b[at]))))
    raise ValueError(f"the {side[:-1]} {key} is in both networks with different values of "
                     f"{name!r} ({old!r} in base, {new!r} in other); pass on_conflict='first' "
                     "to keep the base's values or 'last' to take the other's")


def differing(a: Column, b: Column, rows_a: Rows, rows_b: Rows, every_b: bool) -> Mask:
    # Rows of a come in ascending order: all of them are every row.
    left, right = picked(a, rows_a, len(rows_a) == len(a)), picked(b, rows_b, every_b)
    if isinstance(left, StringColumn) and isinstance(right, StringColumn):
        left, right = left.compact(), right.compact()
        mask: Mask = left.lengths() != right.lengths()
        alike = np.flatnonzero(~mask) if mask.any() else None
        if alike is not None:
            left, right = left.take(alike), right.take(alike)
        # Values of equal lengths side by side share their offsets: a differing byte names its
        # row through them.
        owners = np.searchsorted(left.offsets, np.flatnonzero(left.data != right.data),
                                 side="right") - 1
        mask[owners if alike is None else alike[owners]] = True
        return mask
    x, y = np.asarray(left), np.asarray(right)
    result: Mask = (x != y) & ~(np.isnan(x) & np.isnan(y))
    return result
