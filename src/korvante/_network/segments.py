"""Links as straight segments between the coordinates of their end nodes, for maps and pictures."""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from .coords import coordinate_fields
from .network import Network

if TYPE_CHECKING:
    from .._tables.table import Floats


def node_positions(node_ids: npt.NDArray[np.int32], wanted: npt.NDArray[np.int32]) -> npt.NDArray[np.intp]:
    """The row of each wanted node number in the node table, -1 where there is none.

    A node number that appears more than once resolves to its first row: the stable sort keeps
    equal numbers in table order and ``searchsorted(side="left")`` finds the first of them.
    """
    order = np.argsort(node_ids, kind="stable")
    ordered = node_ids[order]
    found = np.searchsorted(ordered, wanted, side="left")
    inside = found < len(ordered)
    rows = np.full(len(wanted), -1, dtype=np.intp)
    matched = inside.copy()
    matched[inside] = ordered[found[inside]] == wanted[inside]
    rows[matched] = order[found[matched]]
    return rows


def require_network(network: object) -> None:
    if not isinstance(network, Network):
        raise TypeError(f"network must be a korvante.Network, not {type(network).__name__}; "
                        "read a file with korvante.read_network()")


@dataclass(frozen=True)
class Segments:
    """The node coordinates, each link's end coordinates (NaN where an end has none) and the
    rows of its end nodes in the node table (-1 where an end is not a node)."""

    x_name: str
    y_name: str
    node_x: Floats
    node_y: Floats
    x0: Floats
    y0: Floats
    x1: Floats
    y1: Floats
    rows_a: npt.NDArray[np.intp]
    rows_b: npt.NDArray[np.intp]

    @property
    def located_nodes(self) -> npt.NDArray[np.bool_]:
        """Nodes whose two coordinates are finite."""
        return np.isfinite(self.node_x) & np.isfinite(self.node_y)

    @property
    def drawable(self) -> npt.NDArray[np.bool_]:
        """Links whose four end coordinates are finite."""
        return (np.isfinite(self.x0) & np.isfinite(self.y0)
                & np.isfinite(self.x1) & np.isfinite(self.y1))


def link_segments(network: Network, x: str | None, y: str | None, *, consequence: str,
                  stacklevel: int) -> Segments:
    """Each link's segment, joined to its end nodes by node number, without a loop over rows.

    A UserWarning counts the links that cannot be placed (an end that is not a node, or a node
    without finite coordinates); ``consequence`` says what becomes of them, and ``stacklevel``
    points the warning at the caller's line.
    """
    require_network(network)
    nodes, links = network.nodes, network.links
    x_name, y_name = coordinate_fields(nodes, x, y)
    node_x = np.asarray(nodes[x_name], dtype=np.float64)
    node_y = np.asarray(nodes[y_name], dtype=np.float64)
    ids = nodes["N"]

    def ends(column: str) -> tuple[Floats, Floats, npt.NDArray[np.intp]]:
        rows = node_positions(ids, links[column])
        missing = rows < 0
        end_x, end_y = np.full(len(rows), np.nan), np.full(len(rows), np.nan)
        end_x[~missing], end_y[~missing] = node_x[rows[~missing]], node_y[rows[~missing]]
        return end_x, end_y, rows

    x0, y0, rows_a = ends("A")
    x1, y1, rows_b = ends("B")
    segments = Segments(x_name, y_name, node_x, node_y, x0, y0, x1, y1, rows_a, rows_b)
    unplaced = int(np.count_nonzero(~segments.drawable))
    if unplaced:
        not_a_node = int(np.count_nonzero((rows_a < 0) | (rows_b < 0)))
        warnings.warn(
            f"{unplaced:,} of {len(links):,} links have no straight line ({not_a_node:,} with an "
            f"end that is not a node, {unplaced - not_a_node:,} with an end node whose "
            f"{x_name!r} or {y_name!r} is not finite); {consequence}",
            UserWarning, stacklevel=stacklevel + 1,
        )
    return segments


def zone_connectors(network: Network) -> npt.NDArray[np.bool_]:
    """The links with an end that is a zone (the nodes 1 to the zone count): zone connectors,
    which carry a zone's trips onto the roads and often hold placeholder values (a capacity of
    49,500, a free-flow time of 0) that maps and pictures draw apart."""
    zones = network.zones
    a, b = network.links["A"], network.links["B"]
    return ((a >= 1) & (a <= zones)) | ((b >= 1) & (b <= zones))
