"""Networks from GIS layers: road lines (and, if there is one, a layer of node points) as
GeoDataFrames, or read from any file pyogrio reads."""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, Any, Union

import numpy as np
import numpy.typing as npt

from .._network.coords import COMMON_PAIRS
from .._network.network import Network
from .._network.sources import (
    Source,
    compression_of,
    decompressed,
    file_name,
    file_object_bytes,
    is_file_object,
    is_url,
    local_path,
    path_bytes,
    str_path,
)
from .._tables.optional import import_optional
from . import sidecar
from .gis_files import METADATA_KEY, METADATA_VERSION, layer_file
from .ids import SOURCE_ID, link_end_columns, node_id_column, numbered

if TYPE_CHECKING:
    import geopandas
    import pandas

Points = npt.NDArray[np.float64]  # (n, 2) x and y
Labels = npt.NDArray[np.intp]

GEOMETRY_TYPES = ("Point", "LineString", "LinearRing", "Polygon", "MultiPoint", "MultiLineString",
                  "MultiPolygon", "GeometryCollection")
LINESTRING = 1


def from_geopandas(links: geopandas.GeoDataFrame, nodes: geopandas.GeoDataFrame | None = None,
                   /, *, snap: float = 0.0, node_id: str | None = None, a_node: str | None = None,
                   b_node: str | None = None, renumber: bool = False) -> Network:
    """A network from a GeoDataFrame of LineStrings (a link each, A at the start, B at the end),
    and optionally one of node Points; needs the ``geo`` extra.

    The links' other columns become link fields, the nodes' node fields (geometries and the
    CRS are not kept). The link ends come from columns when the links have them: named by
    ``a_node`` and ``b_node``, or found under a common name (A/B, a_node/b_node, from/to,
    from_node/to_node, from_node_id/to_node_id, init_node/term_node, u/v, in any case).
    Otherwise, with a node layer, each line end is matched to the node point at the same
    coordinates (or, with ``snap``, to the nearest within that distance); without one, nodes
    are made at the line ends, numbered 1, 2, ... in order of first appearance, with fields
    ``x`` and ``y``, ends within ``snap`` of each other being one node. The node number column
    is named by ``node_id`` or found as N, node, node_id or id (rows are numbered 1, 2, ...
    when there is none); a node layer without coordinate columns gets ``x`` and ``y`` from its
    points. Node ids that are not whole numbers from 1 to 2**31-1 (OpenStreetMap ids, text)
    are refused unless ``renumber=True``, which numbers the nodes 1, 2, ... in order of first
    appearance and keeps the original id in the node field ``source_id``.
    """
    gpd = import_optional("geopandas", "from_geopandas()")
    for frame, argument in ((links, "links"), (nodes, "nodes")):
        if frame is not None and not isinstance(frame, gpd.GeoDataFrame):
            raise TypeError(f"{argument} must be a geopandas GeoDataFrame, not "
                            f"{type(frame).__name__}")
    snap = snap_distance(snap)
    link_frame = attributes(links)
    starts, ends = line_ends(links)
    end_columns = link_end_columns(list(link_frame.columns), a_node, b_node, "links")
    # Node numbers made here (at line ends, or for a node layer's rows) need no renumbering.
    generated = end_columns is None
    if nodes is None:
        if node_id is not None:
            raise ValueError("node_id= names a column of the node layer, and there is none")
        node_frame, a_ids, b_ids, id_name = nodes_at_line_ends(link_frame, end_columns, starts,
                                                               ends, snap)
    else:
        node_frame = attributes(nodes)
        points = node_points(nodes)
        id_name = node_id_column(list(node_frame.columns), node_id, "nodes") or "N"
        generated = id_name not in node_frame
        if generated:
            if end_columns is not None:
                raise ValueError(f"the links name their ends in {end_columns[0]!r} and "
                                 f"{end_columns[1]!r}, but the nodes have no id column under a "
                                 "common name (N, node, node_id or id, in any case); name it "
                                 "with node_id=")
            node_frame.insert(0, id_name, np.arange(1, len(node_frame) + 1))
        if end_columns is None:
            rows_a, rows_b = matched_ends(points, starts, ends, snap)
            ids = node_frame[id_name].to_numpy()
            a_ids, b_ids = ids[rows_a], ids[rows_b]
        else:
            a_ids, b_ids = (link_frame[c].to_numpy() for c in end_columns)
        if not has_coordinates(node_frame):
            node_frame["x"], node_frame["y"] = points[:, 0], points[:, 1]
    a_name, b_name = end_columns or ("A", "B")
    node_ids, (a_numbers, b_numbers), source = numbered(
        node_frame[id_name].to_numpy(), [np.asarray(a_ids), np.asarray(b_ids)],
        renumber=renumber and not generated,
        labels=[f"the node column {id_name!r}", f"the link column {a_name!r}",
                f"the link column {b_name!r}"])
    node_frame[id_name] = node_ids
    if source is not None:
        if SOURCE_ID in node_frame:
            raise ValueError(f"the nodes have a column {SOURCE_ID!r}, where renumber=True keeps "
                             "the original ids; rename it first")
        node_frame.insert(1, SOURCE_ID, source)
    link_frame = link_frame.drop(columns=[c for c in (a_name, b_name) if c in link_frame])
    link_frame.insert(0, a_name, a_numbers)
    link_frame.insert(1, b_name, b_numbers)
    return Network(node_frame, link_frame, node_id=id_name, a_node=a_name, b_node=b_name)


def snap_distance(snap: Any) -> float:
    try:
        value = float(snap)
    except (TypeError, ValueError):
        raise TypeError(f"snap must be a distance (a number), not {type(snap).__name__}") from None
    if not 0.0 <= value < float("inf"):
        raise ValueError(f"snap must be a finite distance of 0 or more (got {snap!r})")
    return value


def attributes(frame: geopandas.GeoDataFrame) -> pandas.DataFrame:
    """The frame's columns without its geometry, as a plain DataFrame (a copy, with attrs)."""
    pd = import_optional("pandas", "from_geopandas()")
    plain = pd.DataFrame(frame.drop(columns=[frame.geometry.name]), copy=True)
    # A named index (osmnx's osmid, or u, v and key) holds ids: it becomes columns.
    result: pandas.DataFrame = plain.reset_index(
        drop=all(name is None for name in plain.index.names))
    result.attrs = dict(frame.attrs)
    return result


def geometry_types(frame: geopandas.GeoDataFrame, wanted: int, layer: str, advice: str) -> Any:
    """The frame's geometries, each checked to be of the wanted type and not empty."""
    shapely = import_optional("shapely", "from_geopandas()")
    geometries = frame.geometry.to_numpy()
    types = shapely.get_type_id(geometries)
    wrong = (types != wanted) | shapely.is_empty(geometries)
    if wrong.any():
        row = int(np.flatnonzero(wrong)[0])
        kind = ("no geometry" if types[row] < 0 else f"an empty {GEOMETRY_TYPES[types[row]]}"
                if shapely.is_empty(geometries[row]) else f"a {GEOMETRY_TYPES[types[row]]}")
        raise ValueError(f"{layer} row {row} has {kind}; {advice} ({int(wrong.sum())} such "
                         "rows in all)")
    return geometries


def line_ends(links: geopandas.GeoDataFrame) -> tuple[Points, Points]:
    """The first and last point of every line."""
    shapely = import_optional("shapely", "from_geopandas()")
    lines = geometry_types(links, LINESTRING, "links",
                           "links must be LineStrings (split MultiLineStrings with explode())")
    coords = shapely.get_coordinates(lines)
    offsets = np.zeros(len(lines) + 1, dtype=np.intp)
    np.cumsum(shapely.get_num_coordinates(lines), out=offsets[1:])
    return coords[offsets[:-1]], coords[offsets[1:] - 1]


def node_points(nodes: geopandas.GeoDataFrame) -> Points:
    shapely = import_optional("shapely", "from_geopandas()")
    points = geometry_types(nodes, 0, "nodes", "nodes must be Points")
    result: Points = shapely.get_coordinates(points)
    return result


def has_coordinates(frame: pandas.DataFrame) -> bool:
    names = {str(name).lower() for name in frame.columns}
    return any(x in names and y in names for x, y in COMMON_PAIRS)


def same_points(points: Points) -> Labels:
    """A label per point, equal for points with equal coordinates, in order of first appearance."""
    bits = np.ascontiguousarray(points + 0.0).view(np.uint64)  # + 0.0 makes -0.0 equal to 0.0
    order = np.lexsort((bits[:, 1], bits[:, 0]))
    ordered = bits[order]
    starts = np.ones(len(points), dtype=bool)
    starts[1:] = np.any(ordered[1:] != ordered[:-1], axis=1)
    return first_appearance_labels(order, np.cumsum(starts) - 1)


def first_appearance_labels(order: Labels, sorted_labels: Labels) -> Labels:
    """Labels renamed 0, 1, ... by the position of each label's first point."""
    labels = np.empty(len(order), dtype=np.intp)
    labels[order] = sorted_labels
    if not len(labels):
        return labels
    first = np.full(int(labels.max()) + 1, len(labels), dtype=np.intp)
    np.minimum.at(first, labels, np.arange(len(labels)))
    rank = np.empty(len(first), dtype=np.intp)
    rank[np.argsort(first)] = np.arange(len(first))
    result: Labels = rank[labels]
    return result


def snapped_points(points: Points, snap: float) -> Labels:
    """A label per point, equal for points joined by a chain of gaps of at most ``snap``."""
    labels = same_points(points)
    if snap == 0.0 or not len(points):
        return labels
    shapely = import_optional("shapely", "from_geopandas(snap=)")
    firsts = np.full(int(labels.max()) + 1, -1, dtype=np.intp)
    firsts[labels[::-1]] = np.arange(len(labels) - 1, -1, -1)
    distinct = shapely.points(points[firsts])
    near, other = shapely.STRtree(distinct).query(distinct, predicate="dwithin", distance=snap)
    group = np.arange(len(distinct))
    while True:  # each round joins neighbours; rounds are as many as the longest chain
        lowest = group.copy()
        np.minimum.at(lowest, near, group[other])
        lowest = lowest[lowest]
        if np.array_equal(lowest, group):
            break
        group = lowest
    return first_appearance_labels(np.arange(len(points)), group[labels])


def interleaved(starts: Points, ends: Points) -> Points:
    """Every line's start then its end: the order in which nodes first appear."""
    both = np.empty((2 * len(starts), 2))
    both[0::2], both[1::2] = starts, ends
    return both


def nodes_at_line_ends(link_frame: pandas.DataFrame, end_columns: tuple[str, str] | None,
                       starts: Points, ends: Points, snap: float
                       ) -> tuple[pandas.DataFrame, Any, Any, str]:
    """Nodes made at the line ends: one per distinct end id, or else per distinct point (points
    within snap being one); each at its first end's coordinates."""
    pd = import_optional("pandas", "from_geopandas()")
    points = interleaved(starts, ends)
    if end_columns is not None:
        a, b = (link_frame[c].to_numpy() for c in end_columns)
        ids = np.empty(2 * len(a), dtype=np.result_type(a.dtype, b.dtype))
        ids[0::2], ids[1::2] = a, b
        _, first = np.unique(ids, return_index=True)
        first = np.sort(first)
        frame = pd.DataFrame({"N": ids[first], "x": points[first, 0], "y": points[first, 1]})
        return frame, a, b, "N"
    labels = snapped_points(points, snap)
    count = int(labels.max()) + 1 if len(labels) else 0
    first = np.full(count, -1, dtype=np.intp)
    first[labels[::-1]] = np.arange(len(labels) - 1, -1, -1)
    frame = pd.DataFrame({"N": np.arange(1, count + 1), "x": points[first, 0],
                          "y": points[first, 1]})
    return frame, labels[0::2] + 1, labels[1::2] + 1, "N"


def matched_ends(points: Points, starts: Points, ends: Points, snap: float
                 ) -> tuple[Labels, Labels]:
    """The node row at each line's start and end: the point at the same coordinates (its first
    row), or with snap the nearest within that distance."""
    both = interleaved(starts, ends)
    if snap == 0.0:
        labels = same_points(np.concatenate([points, both]))
        node_of = np.full(int(labels.max()) + 1 if len(labels) else 0, -1, dtype=np.intp)
        node_of[labels[: len(points)][::-1]] = np.arange(len(points) - 1, -1, -1)
        rows = node_of[labels[len(points):]]
    else:
        shapely = import_optional("shapely", "from_geopandas(snap=)")
        tree = shapely.STRtree(shapely.points(points))
        found, nearest = tree.query_nearest(shapely.points(both), max_distance=snap)
        # Every equally near point is listed, in the index's order: the first in the node
        # layer's row order is taken.
        order = np.lexsort((nearest, found))
        firsts = order[np.unique(found[order], return_index=True)[1]]
        rows = np.full(len(both), -1, dtype=np.intp)
        rows[found[firsts]] = nearest[firsts]
    missing = rows < 0
    if missing.any():
        at = int(np.flatnonzero(missing)[0])
        where = "within snap=" + repr(snap) if snap else "at"
        raise ValueError(f"links row {at // 2} {'starts' if at % 2 == 0 else 'ends'} at "
                         f"({float(both[at, 0])!r}, {float(both[at, 1])!r}), and no node point is "
                         f"{where} that point ({int(missing.sum())} such line ends in all); give "
                         "snap= or end columns (a_node=, b_node=)")
    return rows[0::2], rows[1::2]


# ---- files --------------------------------------------------------------------------------------

def read_gis(source: Source, /, *, compression: str | None = "infer",
             nodes_layer: str | None = None, links_layer: str | None = None, snap: float = 0.0,
             node_id: str | None = None, a_node: str | None = None, b_node: str | None = None,
             renumber: bool = False) -> Network:
    """A network from a GIS file that pyogrio reads (GeoPackage, GeoJSON, FlatGeobuf,
    Shapefile, ...); needs the ``geo`` extra.

    ``source`` is a path, a bytes-like object holding the file, or a binary file object; a
    path ending in .gz, .bz2, .xz or .zst is decompressed (``compression`` names one, or None
    for none), and a URL such as ``s3://`` is read through fsspec.

    The links are the layer ``links_layer``, else the layer named "links", else the file's one
    layer of lines; the nodes are ``nodes_layer``, else the layer named "nodes" if there is
    one. The pair of files that ``export_gis`` writes for GeoJSON and FlatGeobuf is read by
    the path given to it (``city.geojson`` for ``city.nodes.geojson`` and
    ``city.links.geojson``). The other options are those of ``from_geopandas``. A GeoPackage
    that ``export_gis`` wrote gives back the network's header values (banner, run id, zone
    count, driving side) and lookup tables, which it keeps in its metadata.
    """
    pyogrio = import_optional("pyogrio", "read_gis()")
    with warnings.catch_warnings():
        # GDAL reads bytes under a name of its own, without the .gpkg that it then warns of.
        warnings.filterwarnings("ignore", "File /vsimem/.* non conformant file extension",
                                RuntimeWarning)
        sources = layer_sources(pyogrio, source, compression, nodes_layer, links_layer)
        frames = {name: pyogrio.read_dataframe(data, layer=layer)
                  for name, (data, layer) in sources.items()}
        header = kept_header(pyogrio, *sources["links"])
    network = from_geopandas(frames["links"], frames.get("nodes"), snap=snap, node_id=node_id,
                             a_node=a_node, b_node=b_node, renumber=renumber)
    return network.replace(**header) if header else network


def kept_header(pyogrio: Any, data: GisData, layer: str | None) -> dict[str, Any]:
    """The header values and lookup tables that export_gis keeps in a GeoPackage's metadata,
    as keywords of Network.replace; none for another file."""
    metadata = pyogrio.read_info(data, layer=layer).get("dataset_metadata") or {}
    if METADATA_KEY not in metadata:
        return {}
    where = "the korvante metadata of the GIS file"
    return sidecar.header_options(sidecar.parsed(metadata[METADATA_KEY], METADATA_KEY,
                                                 METADATA_VERSION, where))


GisData = Union[str, bytes]  # what pyogrio reads: a local file's path, or a file's bytes


def gis_data(source: Any, compression: str | None) -> tuple[str, GisData | None]:
    """The source's name for messages, and what pyogrio reads of it (None when no file is at
    the path)."""
    if is_file_object(source, "read"):
        return file_name(source) or "the source", file_object_bytes(source, compression)
    if isinstance(source, (str, os.PathLike)):
        path = local_path(str_path(source, "source"))
        return path, path_data(path, compression)
    try:
        view = memoryview(source)
    except TypeError:
        raise TypeError("source must be a path (str or os.PathLike), a bytes-like object or a "
                        f"binary file object holding a GIS file, not {type(source).__name__}"
                        ) from None
    return "the source", decompressed(view.tobytes(), compression_of(None, compression))


def path_data(path: str, compression: str | None) -> GisData | None:
    """A local file's path as it is; the bytes of a compressed file or of a URL."""
    kind = compression_of(path, compression)
    if kind is None and not is_url(path):
        return path if os.path.exists(path) else None
    try:
        data = path_bytes(path)
    except FileNotFoundError:
        return None
    return decompressed(data, kind)


def layer_sources(pyogrio: Any, source: Any, compression: str | None, nodes_layer: str | None,
                  links_layer: str | None) -> dict[str, tuple[GisData, str | None]]:
    """What to read for the links, and for the nodes if there are any, each with its layer. A
    path that is not there may name the pair of files export_gis writes (NAME.nodes.EXT,
    NAME.links.EXT)."""
    name, data = gis_data(source, compression)
    if data is None:
        return pair_sources(name, compression)
    layers = pyogrio.list_layers(data)
    names = [str(layer) for layer in layers[:, 0]]
    types = {str(layer): str(kind or "") for layer, kind in layers}

    def chosen(given: str | None, option: str) -> str | None:
        if given is not None and given not in names:
            raise ValueError(f"{name} has no layer {given!r} ({option}=); its layers are "
                             f"{', '.join(map(repr, names))}")
        return given

    links = chosen(links_layer, "links_layer")
    if links is None:
        lines = [n for n in names if "LineString" in types[n]]
        links = "links" if "links" in names else lines[0] if len(lines) == 1 else None
        if links is None:
            raise ValueError(f"cannot tell which layer of {name} holds the links; name it with "
                             f"links_layer= (its layers are {', '.join(map(repr, names))})")
    nodes = chosen(nodes_layer, "nodes_layer")
    if nodes is None and "nodes" in names and links != "nodes":
        nodes = "nodes"
    sources: dict[str, tuple[GisData, str | None]] = {"links": (data, links)}
    if nodes is not None:
        sources["nodes"] = (data, nodes)
    return sources


def pair_sources(path: str, compression: str | None) -> dict[str, tuple[GisData, str | None]]:
    """The pair of files export_gis writes for GeoJSON and FlatGeobuf, named by the path given
    to it; the nodes' file may be missing."""
    links = path_data(layer_file(path, "links"), compression)
    if links is None:
        raise FileNotFoundError(f"no file {path}")
    nodes = path_data(layer_file(path, "nodes"), compression)
    return {"links": (links, None), **({"nodes": (nodes, None)} if nodes is not None else {})}
