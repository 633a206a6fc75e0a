"""Network: a network file's node and link tables, header values and lookup tables, built from any
tables and written as a network file."""

from __future__ import annotations

import enum
import html
import os
from collections.abc import Sequence
from typing import IO, TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

from _korvante import _NetworkCore

from .. import _native
from .._tables.convert import network_table
from .._tables.strings import StringColumn
from .._tables.table import Field, Table, frozen
from .._tables.views import printable
from .outputs import replace_file
from .sources import str_path, write_target
from .threads import thread_count

if TYPE_CHECKING:
    import geopandas
    import networkx
    import scipy.sparse

    from .._draw.explore import MapView

LOOKUP_SHAPE = (9, 99)


class Keep(enum.Enum):
    """The default of ``Network.replace``'s arguments: the part is kept as it is."""

    KEEP = "KEEP"

    def __repr__(self) -> str:
        return "KEEP"


KEEP = Keep.KEEP


def lookup_table(values: Any, name: str) -> npt.NDArray[np.float64]:
    """A (9, 99) float64 lookup table of the caller's, as a read-only copy; None gives zeros."""
    if values is None:
        return frozen(np.zeros(LOOKUP_SHAPE))
    try:
        table = np.array(values, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be a (9, 99) array of numbers: {error}") from None
    if table.shape != LOOKUP_SHAPE:
        raise ValueError(f"{name} must have shape (9, 99) (got {table.shape})")
    return frozen(table)


MAX_ZONES = 2**32 - 1  # the header holds the zone count as an unsigned 32-bit number


def final_header(banner: str | None, run_id: str | None, zones: int | None,
                 left_drive: bool) -> tuple[str, str, int, bool]:
    """The header values as the file will hold them: the engine's defaults, and its two
    normalisations of the banner and the run id (the second applied as the file is built).

    A value the file cannot hold is the caller's mistake, and a ValueError or TypeError names
    its argument."""
    for name, text in (("banner", banner), ("run_id", run_id)):
        if text is not None and not isinstance(text, str):
            raise TypeError(f"{name} must be a str or None (got {type(text).__name__})")
    if zones is not None:
        if not isinstance(zones, (int, np.integer)) or isinstance(zones, (bool, np.bool_)):
            raise TypeError(f"zones must be an int or None (got {type(zones).__name__})")
        if not 0 <= zones <= MAX_ZONES:
            raise ValueError(f"zones={zones} is not a zone count, which is from 0 to {MAX_ZONES}")
        zones = int(zones)
    if banner is not None and not banner.rstrip().rstrip("\0").startswith("NET"):
        raise ValueError(f"banner={banner!r} is not a banner, which begins with NET (such as "
                         f"'NET {banner}')")
    once = _NetworkCore.validate_schema([], [], banner, run_id, zones, left_drive)
    twice = _NetworkCore.validate_schema([], [], once.banner, once.run_id, once.zones,
                                         once.left_drive)
    return twice.banner, twice.run_id, twice.zones, twice.left_drive


class Network:
    """A network: its node and link tables, its header values and its two lookup tables.

    Read one with ``read_network``, or build one from any tables::

        Network(nodes, links, speed=speed, capacity=capacity, banner="NET my city")

    ``nodes`` and ``links`` may be pandas or polars DataFrames, pyarrow Tables, objects with
    ``__arrow_c_stream__``, korvante Tables or mappings of column name to array. The node
    number column is ``N`` and the link ends ``A`` and ``B`` (``node_id``, ``a_node`` and
    ``b_node`` name others); every other column becomes a field: integer, float and boolean
    columns numeric, string columns string. ``node_fields`` / ``link_fields`` declare the type
    and max_size of named columns (a string field's size otherwise comes from the table's own
    metadata, or from its longest value). A null in a numeric column is refused unless
    ``null_to_nan=True``, and one in a string column unless ``null_to_empty=True`` (pandas
    reads a blank cell of a CSV file as a null). Missing lookup tables are all zeros; the header defaults are the
    engine's ("NET PGM=KORVANTE VER=0.2.1", run id "KORVANTE", zones 0).
    """

    __slots__ = ("_nodes", "_links", "_banner", "_run_id", "_zones", "_left_drive", "_speed",
                 "_capacity")

    def __init__(
        self,
        nodes: Any,
        links: Any,
        *,
        speed: npt.ArrayLike | None = None,
        capacity: npt.ArrayLike | None = None,
        banner: str | None = None,
        run_id: str | None = None,
        zones: int | None = None,
        left_drive: bool = False,
        node_id: str = "N",
        a_node: str = "A",
        b_node: str = "B",
        node_fields: Sequence[Field] | None = None,
        link_fields: Sequence[Field] | None = None,
        null_to_nan: bool = False,
        null_to_empty: bool = False,
    ) -> None:
        self._build(nodes, links, speed, capacity, final_header(banner, run_id, zones, left_drive),
                    {"N": node_id}, {"A": a_node, "B": b_node}, node_fields, link_fields,
                    null_to_nan, null_to_empty, borrow=False)

    def _build(self, nodes: Any, links: Any, speed: npt.ArrayLike | None,
               capacity: npt.ArrayLike | None, header: tuple[str, str, int, bool],
               node_ids: dict[str, str], link_ends: dict[str, str],
               node_fields: Sequence[Field] | None, link_fields: Sequence[Field] | None,
               null_to_nan: bool, null_to_empty: bool, *, borrow: bool) -> None:
        self._set(
            network_table(nodes, side="node", structural=node_ids, declared=node_fields,
                          null_to_nan=null_to_nan, null_to_empty=null_to_empty, borrow=borrow),
            network_table(links, side="link", structural=link_ends, declared=link_fields,
                          null_to_nan=null_to_nan, null_to_empty=null_to_empty, borrow=borrow),
            *header,
            lookup_table(speed, "speed"),
            lookup_table(capacity, "capacity"),
        )

    @classmethod
    def _from_parts(cls, nodes: Table, links: Table, banner: str, run_id: str, zones: int,
                    left_drive: bool, speed: npt.NDArray[np.float64],
                    capacity: npt.NDArray[np.float64]) -> Network:
        network = object.__new__(cls)
        network._set(nodes, links, banner, run_id, zones, left_drive, speed, capacity)
        return network

    def _set(self, nodes: Table, links: Table, banner: str, run_id: str, zones: int,
             left_drive: bool, speed: npt.NDArray[np.float64],
             capacity: npt.NDArray[np.float64]) -> None:
        self._nodes, self._links = nodes, links
        self._banner, self._run_id, self._zones, self._left_drive = banner, run_id, zones, left_drive
        self._speed, self._capacity = speed, capacity

    # ---- contents -------------------------------------------------------------------------------

    @property
    def nodes(self) -> Table:
        return self._nodes

    @property
    def links(self) -> Table:
        return self._links

    @property
    def banner(self) -> str:
        return self._banner

    @property
    def run_id(self) -> str:
        return self._run_id

    @property
    def zones(self) -> int:
        return self._zones

    @property
    def left_drive(self) -> bool:
        return self._left_drive

    @property
    def speed(self) -> npt.NDArray[np.float64]:
        """The speed lookup table, (9, 99) float64, read-only."""
        return self._speed

    @property
    def capacity(self) -> npt.NDArray[np.float64]:
        """The capacity lookup table, (9, 99) float64, read-only."""
        return self._capacity

    def replace(
        self,
        *,
        nodes: Any = KEEP,
        links: Any = KEEP,
        speed: npt.ArrayLike | None | Keep = KEEP,
        capacity: npt.ArrayLike | None | Keep = KEEP,
        banner: str | None | Keep = KEEP,
        run_id: str | None | Keep = KEEP,
        zones: int | None | Keep = KEEP,
        left_drive: bool | Keep = KEEP,
        node_fields: Sequence[Field] | None = None,
        link_fields: Sequence[Field] | None = None,
        null_to_nan: bool = False,
        null_to_empty: bool = False,
    ) -> Network:
        """A new network with the given parts replaced, the others kept as they are.

        New tables and header values are checked as ``Network(...)`` checks them (``None``
        gives a header value's default, or a lookup table of zeros; ``null_to_nan`` and
        ``null_to_empty`` take nulls of the new tables as there). ``node_fields`` /
        ``link_fields`` declare fields as in ``Network(...)``, of the new table or else of the
        current one: ``replace(links=frame, link_fields=network.links.fields)`` keeps the
        declared string sizes of a frame that lost them (as polars does).
        """
        checked = final_header(None if banner is KEEP else banner,
                               None if run_id is KEEP else run_id,
                               None if zones is KEEP else zones,
                               False if left_drive is KEEP else left_drive)

        def table(side: str, new: Any, declared: Sequence[Field] | None,
                  structural: dict[str, str]) -> Table:
            current: Table = getattr(self, f"_{side}s")
            if new is KEEP and declared is None:
                return current
            return network_table(current if new is KEEP else new, side=side,
                                 structural=structural, declared=declared,
                                 null_to_nan=null_to_nan, null_to_empty=null_to_empty)

        return Network._from_parts(
            table("node", nodes, node_fields, {"N": "N"}),
            table("link", links, link_fields, {"A": "A", "B": "B"}),
            self._banner if banner is KEEP else checked[0],
            self._run_id if run_id is KEEP else checked[1],
            self._zones if zones is KEEP else checked[2],
            self._left_drive if left_drive is KEEP else checked[3],
            self._speed if speed is KEEP else lookup_table(speed, "speed"),
            self._capacity if capacity is KEEP else lookup_table(capacity, "capacity"),
        )

    # ---- writing --------------------------------------------------------------------------------

    def _write(self, path: str | None, threads: int | None) -> bytes | None:
        def columns(table: Table) -> list[Any]:
            return [
                (c.offsets, c.data) if isinstance(c := table.column(f.name), StringColumn) else c
                for f in table.fields
            ]

        def fields(table: Table) -> list[tuple[str, str, int | None]]:
            return [(f.name, f.type, f.max_size) for f in table.fields]

        return _native.write_network(
            path, self._banner, self._run_id, self._zones, self._left_drive,
            self._nodes._ids("N"), fields(self._nodes), columns(self._nodes),
            self._links._ids("A"), self._links._ids("B"), fields(self._links),
            columns(self._links), self._speed, self._capacity, thread_count(threads),
        )

    def write(self, path: str | os.PathLike[str] | IO[bytes], /, *,
              compression: str | None = "infer", threads: int | None = None) -> None:
        """Writes the network file; an existing file is replaced only by a complete new one (see
        the guide's "Where outputs go").

        ``path`` may also be a binary file object, or a URL written through fsspec; a path
        ending in .gz, .bz2, .xz or .zst is compressed (``compression`` names one, or None).
        ``threads``: the most threads the write uses at once (default: the usable cores); the
        bytes are the same with any.
        """
        local = write_target(path, compression, lambda: self.to_bytes(threads=threads))
        if local is not None:
            replace_file(str_path(local, "path"), lambda target: self._write(target, threads))

    def to_bytes(self, *, threads: int | None = None) -> bytes:
        """The network file's bytes (``threads`` as for ``write``)."""
        image = self._write(None, threads)
        assert image is not None
        return image

    def equals(self, other: Network) -> bool:
        """Same header values, lookup tables and tables (NaN equal to NaN)."""
        return (
            isinstance(other, Network)
            and (self._banner, self._run_id, self._zones, self._left_drive)
            == (other._banner, other._run_id, other._zones, other._left_drive)
            and np.array_equal(self._speed, other._speed, equal_nan=True)
            and np.array_equal(self._capacity, other._capacity, equal_nan=True)
            and self._nodes.equals(other._nodes)
            and self._links.equals(other._links)
        )

    def to_folder(self, path: str | os.PathLike[str], /, *,
                  format: Literal["csv", "parquet"] = "csv") -> None:
        """Writes a folder of the node and link tables (nodes.csv and links.csv, or
        nodes.parquet and links.parquet) and korvante.json, which keeps the header values, the
        lookup tables and the string sizes: ``read_folder`` gives back the same network file,
        byte for byte. An existing folder is replaced only by a complete new one. Parquet needs
        the ``arrow`` extra."""
        from .._io.folders import write_tables

        if format not in ("csv", "parquet"):
            raise ValueError(f"format must be 'csv' or 'parquet' (got {format!r})")
        write_tables(self, str_path(path, "path"), format)

    # ---- editing --------------------------------------------------------------------------------

    def subnetwork(self, *, nodes: npt.ArrayLike | None = None,
                   bbox: Sequence[float] | None = None, polygon: Any = None,
                   keep: Literal["inside", "touching"] = "inside", x: str | None = None,
                   y: str | None = None) -> Network:
        """The part of the network around the chosen nodes: chosen by number (``nodes``), by a
        bounding box ``(xmin, ymin, xmax, ymax)`` or by a shapely (Multi)Polygon (boundaries
        included), with the coordinates found as ``to_geopandas`` finds them.

        ``keep="inside"`` keeps the links with both ends chosen; ``keep="touching"`` those with
        at least one, and their other end nodes too. Header values, lookup tables, fields and
        row order are kept.
        """
        from .._analysis.edit import subnetwork

        return subnetwork(self, nodes=nodes, bbox=bbox, polygon=polygon, keep=keep, x=x, y=y)

    def renumber(self, mapping: Any = None, *,
                 start: int | None = None) -> tuple[Network, Table]:
        """The network with new node numbers, and a table of the ``old`` and ``new`` numbers.

        The zones, the nodes 1 to ``zones``, keep their numbers unless a mapping names them.
        Without a mapping, the other distinct node numbers get ``start, start + 1, ...`` in
        table order (``start`` is ``zones + 1`` unless given, and may not fall among the
        zones); with one (a dict ``{old: new}`` or a table of two columns, old then new), the
        numbers it gives, one to one. The link ends follow; each must be a node.
        """
        from .._analysis.edit import renumber

        return renumber(self, mapping, start=start)

    def link_lengths(self, *, x: str | None = None, y: str | None = None,
                     units: Literal["m", "km"] = "m",
                     geographic: bool | None = None) -> npt.NDArray[np.float64]:
        """The straight length of each link between its end nodes, in metres or kilometres.

        Longitude/latitude coordinates give great-circle lengths (on the sphere of the Earth's
        mean radius), others Euclidean ones, the coordinates taken as metres. Coordinates are
        longitude/latitude when their fields are named so (LON/LAT, LONGITUDE/LATITUDE) or when
        every value lies within -180..180 and -90..90; ``geographic`` says so instead. A link
        with an end that is not a node, or without finite coordinates, gets NaN.
        """
        from .._analysis.edit import link_lengths

        return link_lengths(self, x=x, y=y, units=units, geographic=geographic)

    # ---- maps -----------------------------------------------------------------------------------

    def to_geopandas(self, *, x: str | None = None, y: str | None = None, crs: Any = None
                     ) -> tuple[geopandas.GeoDataFrame, geopandas.GeoDataFrame]:
        """The nodes as points and the links as straight lines between their end nodes: two
        GeoDataFrames with every column of the tables and a ``geometry`` column.

        ``x`` and ``y`` name the numeric node fields holding the coordinates; left out, they are
        found under the common names (X/Y, XCOORD/YCOORD, X_COORD/Y_COORD, LON/LAT,
        LONGITUDE/LATITUDE, in any case). ``crs`` is set on both frames as geopandas takes it
        (for example ``"EPSG:4326"``). A link end is found by node number; when a number is
        repeated in the node table, its first row counts. A link with an end that is not a node,
        or whose node has no finite coordinates, gets an empty line, and a UserWarning gives
        the count; likewise a node without finite coordinates gets an empty point. Needs the
        ``geo`` extra.
        """
        from .._io.gis_write import to_geopandas

        return to_geopandas(self, x=x, y=y, crs=crs, stacklevel=3)

    def explore(self, /, column: str | None = None, *, x: str | None = None,
                y: str | None = None, cmap: Any = None, vmin: float | None = None,
                vmax: float | None = None, categories: int = 10,
                connectors: Literal["show", "thin", "hide"] = "show",
                width: int | str | None = None, title: str | None = None) -> MapView:
        """An interactive map of the links, to pan, zoom and hover; see ``korvante.explore``."""
        from .._draw.explore import explore

        return explore(self, column, x=x, y=y, cmap=cmap, vmin=vmin, vmax=vmax,
                       categories=categories, connectors=connectors, width=width, title=title)

    # ---- routing --------------------------------------------------------------------------------

    def to_networkx(self, *, weight: str | None = None, attributes: bool = True,
                    crs: Any = None) -> networkx.MultiDiGraph:
        """A ``networkx.MultiDiGraph``: one node per node number with its fields, and one edge
        per link, in order, with its fields; needs the ``graph`` extra.

        ``weight`` names a numeric link field copied also as the edge attribute "weight" (it
        wins over a field of that name). ``attributes=False`` leaves the fields out. A link end
        missing from the node table becomes a node without attributes. ``crs``, the coordinate
        reference system of the node coordinates as ``to_geopandas`` takes it, is kept as the
        graph attribute "crs", where osmnx's ``graph_to_gdfs`` and ``nearest_nodes`` look for
        it (with the coordinates in node fields named ``x`` and ``y``).
        """
        from .._io.graph import to_networkx

        return to_networkx(self, weight=weight, attributes=attributes, crs=crs)

    def to_csgraph(self, weight: str,
                   /) -> tuple[scipy.sparse.csr_array, npt.NDArray[np.int32]]:
        """The network as a sparse matrix for ``scipy.sparse.csgraph``, and the node numbers of
        its rows; needs the ``graph`` extra.

        Entry (i, j) is the smallest ``weight`` (a numeric link field, NaN refused) of the links
        from node ``node_ids[i]`` to node ``node_ids[j]``. ``node_ids`` holds every node number
        of the node table and of the link ends, sorted, so ``np.searchsorted(node_ids, n)`` is
        node n's row.
        """
        from .._io.graph import to_csgraph

        return to_csgraph(self, weight)

    # ---- display --------------------------------------------------------------------------------

    def _summary(self) -> list[tuple[str, str]]:
        def describe(table: Table) -> str:
            names = ", ".join(printable(name) for name in table.column_names)
            return f"{len(table)} rows: {names}"

        return [
            ("banner", repr(self._banner)),
            ("run_id", repr(self._run_id)),
            ("zones", str(self._zones)),
            ("left_drive", str(self._left_drive)),
            ("nodes", describe(self._nodes)),
            ("links", describe(self._links)),
        ]

    def __repr__(self) -> str:
        lines = [f"  {key}: {value}" for key, value in self._summary()]
        return "\n".join(["korvante.Network", *lines])

    def _repr_html_(self) -> str:
        rows = "".join(
            f"<tr><th style='text-align:left'>{key}</th><td style='text-align:left'>"
            f"{html.escape(value)}</td></tr>"
            for key, value in self._summary()
        )
        return f"<div><b>korvante.Network</b><table>{rows}</table></div>"


def write_network(
    path: str | os.PathLike[str] | IO[bytes],
    /,
    nodes: Any,
    links: Any,
    *,
    speed: npt.ArrayLike | None = None,
    capacity: npt.ArrayLike | None = None,
    banner: str | None = None,
    run_id: str | None = None,
    zones: int | None = None,
    left_drive: bool = False,
    node_id: str = "N",
    a_node: str = "A",
    b_node: str = "B",
    node_fields: Sequence[Field] | None = None,
    link_fields: Sequence[Field] | None = None,
    null_to_nan: bool = False,
    null_to_empty: bool = False,
    compression: str | None = "infer",
    threads: int | None = None,
) -> None:
    """The same as ``Network(nodes, links, ...).write(path)``, with the same options.

    The tables are checked and converted as ``Network`` does, but not copied into memory of the
    network's own: the network lives only for the write, which copies them as it begins.
    """
    network = object.__new__(Network)
    network._build(nodes, links, speed, capacity, final_header(banner, run_id, zones, left_drive),
                   {"N": node_id}, {"A": a_node, "B": b_node}, node_fields, link_fields,
                   null_to_nan, null_to_empty, borrow=True)
    network.write(path, compression=compression, threads=threads)
